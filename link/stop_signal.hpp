#pragma once
// A connection's one-shot stop signal. The reader raises it when it ends; the heartbeat loop waits
// for it together with its next tick, on one timer, so raising it cuts the wait short at once.
// Raising it again, or after the heartbeat has gone, is harmless.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "net/await.hpp"

namespace tovarek::link {

class StopSignal {
 public:
  explicit StopSignal(boost::asio::any_io_executor executor) : timer_(executor) {}

  // From now on every wait returns true at once, the one in progress included. `reason`, the
  // failure that ended the connection, is kept from the first raise that gives one.
  void raise(std::string reason = {}) {
    if (reason_.empty()) reason_ = std::move(reason);
    raised_ = true;
    timer_.cancel();
  }
  const std::string& reason() const { return reason_; }

  bool raised() const { return raised_; }

  // Waits until `deadline` or the signal, whichever comes first; true for the signal.
  boost::asio::awaitable<bool> waitUntil(std::chrono::steady_clock::time_point deadline) {
    while (!raised_ && std::chrono::steady_clock::now() < deadline) {
      timer_.expires_at(deadline);
      co_await timer_.async_wait(net::kAwait);
    }
    co_return raised_;
  }

 private:
  boost::asio::steady_timer timer_;
  bool raised_ = false;
  std::string reason_;
};

}  // namespace tovarek::link
