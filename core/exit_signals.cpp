#include "core/exit_signals.hpp"

#include "base/log.hpp"
#include "platform/service.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define TOVAREK_LEAK_CHECK_AT_EXIT 1
#endif
#endif

namespace tovarek::core {

boost::asio::awaitable<void> watchExitSignals(platform::StopRequests& queue) {
  co_await queue.next();
  logLine("[Tovarek] 收到退出信号");
  // The line went out with an unbuffered write. No destructors, no waiting for a print job or a
  // connection in progress: the request says stop now. A service tells the SCM it stopped.
#ifdef TOVAREK_LEAK_CHECK_AT_EXIT
  // This is the agent's only way out, and it skips the exit handlers where the leak checker
  // would run; so a sanitizer build checks here, while every task still holds what it owns.
  // A leak ends the process with the checker's own status instead of 0.
  __lsan_do_leak_check();
#endif
  platform::endProcess(0);
}

}  // namespace tovarek::core
