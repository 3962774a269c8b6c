#include "core/exit_signals.hpp"

#include "base/log.hpp"
#include "platform/service.hpp"

namespace tovarek {

boost::asio::awaitable<void> watchExitSignals(platform::StopRequests& queue) {
  co_await queue.next();
  logLine("[Tovarek] 收到退出信号");
  // The line went out with an unbuffered write. No destructors, no waiting for a print job or a
  // connection in progress: the request says stop now. A service tells the SCM it stopped.
  platform::endProcess(0);
}

}  // namespace tovarek
