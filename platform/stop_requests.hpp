#pragma once
// The console's stop requests, interrupt and terminate, delivered as a queue with room for one:
// SIGINT and SIGTERM on POSIX; Ctrl+C, Ctrl+Break, closing the console window, logoff and
// shutdown on Windows; for a Windows service, the SCM's stop and shutdown controls instead. A
// request that arrives while one is already queued is dropped.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace tovarek::platform {

class StopRequests {
 public:
  // Registers for the requests; from here on they no longer have the system's default effect,
  // and a service tells the SCM that it runs and accepts stop.
  explicit StopRequests(boost::asio::any_io_executor executor);
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Completes when a request has been queued (at once if one already is).
  boost::asio::awaitable<void> next();

  struct State;  // the platform's own, defined beside its implementation

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tovarek::platform
