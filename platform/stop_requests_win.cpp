#include <windows.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/service.hpp"
#include "platform/service_control_win.hpp"
#include "platform/stop_requests.hpp"

namespace tovarek::platform {

// The console calls its control handler, and the SCM its own, on a thread of its own. The
// handlers only mark the request and wake the loop; the loop does the rest.
struct StopRequests::State {
  explicit State(boost::asio::any_io_executor ex) : executor(ex), wake(ex) {
    wake.expires_at(boost::asio::steady_timer::time_point::max());
  }
  boost::asio::any_io_executor executor;
  boost::asio::steady_timer wake;
  std::atomic<bool> queued{false};
};

namespace {
std::atomic<StopRequests::State*> registered{nullptr};

BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;  // the system's default handling
  }
  if (!queueStopRequest()) return FALSE;
  // The loop ends the process; until then, hold. For a close, logoff or shutdown, returning
  // would let the system end the process at once, before the exit line is written and with a
  // status of its own choosing. For an interrupt, returning would send the handler's thread
  // through its own ending while the loop ends the process: under Wine that race now and then
  // catches the thread where it cannot be stopped, and the whole process is killed, its exit
  // status lost.
  Sleep(INFINITE);
  return TRUE;
}
}  // namespace

bool queueStopRequest() {
  auto* state = registered.load();
  if (state == nullptr) return false;
  if (!state->queued.exchange(true)) {
    boost::asio::post(state->executor, [state] { state->wake.cancel(); });
  }
  return true;
}

StopRequests::StopRequests(boost::asio::any_io_executor executor)
    : state_(std::make_unique<State>(executor)) {
  registered.store(state_.get());
  // A service's stop and shutdown come from the SCM. It takes no console handler: a service
  // gets CTRL_LOGOFF_EVENT whenever any user logs off, which must not stop it.
  if (runningAsService()) {
    reportServiceRunning();
  } else {
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
  }
}

StopRequests::~StopRequests() {
  if (!runningAsService()) SetConsoleCtrlHandler(onConsoleControl, FALSE);
  registered.store(nullptr);
}

boost::asio::awaitable<void> StopRequests::next() {
  while (!state_->queued.load()) {
    co_await state_->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace tovarek::platform
