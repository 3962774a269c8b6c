#pragma once
// A connection's one-shot stop signal. The reader gives it when it ends; the heartbeat loop waits
// for it together with its next tick, on one timer, so giving it cuts the wait short at once.
// Giving it again, or after the heartbeat has gone, is harmless.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovarek {

class StopSignal {
 public:
  explicit StopSignal(boost::asio::any_io_executor executor) : timer_(executor) {}

  void give() {
    given_ = true;
    timer_.cancel();
  }
  bool given() const { return given_; }

  // Waits until `deadline` or the signal, whichever comes first; true for the signal.
  boost::asio::awaitable<bool> waitUntil(std::chrono::steady_clock::time_point deadline) {
    while (!given_ && std::chrono::steady_clock::now() < deadline) {
      timer_.expires_at(deadline);
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return given_;
  }

  void stop() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
  bool given_ = false;
};

}  // namespace tovarek
