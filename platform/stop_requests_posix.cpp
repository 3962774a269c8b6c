#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/stop_requests.hpp"

namespace tovarek::platform {

// signal_set keeps at most one undelivered notification per signal number, which is the queue
// of one that we want.
struct StopRequests::State {
  explicit State(boost::asio::any_io_executor ex) : signals(ex, SIGINT, SIGTERM) {}
  boost::asio::signal_set signals;
};

StopRequests::StopRequests(boost::asio::any_io_executor executor)
    : state_(std::make_unique<State>(executor)) {}

StopRequests::~StopRequests() = default;

boost::asio::awaitable<void> StopRequests::next() {
  for (;;) {
    auto [ec, sig] =
        co_await state_->signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) co_return;
    if (ec == boost::asio::error::operation_aborted) co_return;
  }
}

}  // namespace tovarek::platform
