#include "core/exit_signals.hpp"

#include <cstdlib>

#include "base/log.hpp"

namespace tovarek {

boost::asio::awaitable<void> watchExitSignals(platform::StopRequests& queue) {
  co_await queue.next();
  logLine("[Tovarek] 收到退出信号");
  // The line went out with an unbuffered write. No destructors, no waiting for a print job or a
  // connection in progress: the request says stop now.
  std::_Exit(0);
}

}  // namespace tovarek
