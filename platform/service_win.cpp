#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/service.hpp"
#include "platform/service_control_win.hpp"

namespace tovarek::platform {
namespace {

// The SCM waits this long for the next report before it gives up on a pending start or stop.
// Start-up reaches the loop, and a stop the process's end, in milliseconds; the hints only need
// to cover a slow disk or a loaded machine.
constexpr DWORD kStartWaitHint = 30'000;
constexpr DWORD kStopWaitHint = 10'000;

struct Program {
  ProgramBody body = nullptr;
  int argc = 0;
  char** argv = nullptr;
};
Program program;

std::atomic<bool> asService{false};

// Reports come from the service's thread (start, running, stopped) and from the control
// handler on the dispatcher's thread (stop pending); nothing may follow the stopped report.
std::mutex statusMutex;
SERVICE_STATUS_HANDLE statusHandle = nullptr;
DWORD checkPoint = 0;
bool stopped = false;

void report(DWORD state, DWORD accepted, DWORD exitCode, DWORD specificCode, DWORD waitHint) {
  std::lock_guard lock(statusMutex);
  if (stopped || statusHandle == nullptr) return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = accepted;
  status.dwWin32ExitCode = exitCode;
  status.dwServiceSpecificExitCode = specificCode;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status.dwCheckPoint = pending ? ++checkPoint : 0;
  status.dwWaitHint = pending ? waitHint : 0;
  stopped = state == SERVICE_STOPPED;
  SetServiceStatus(statusHandle, &status);
}

// Runs on the dispatcher's thread, which must not be held up: it only passes the request on.
DWORD WINAPI onServiceControl(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Pending first: once the request is queued, the stopped report may come at any moment,
      // and it must be the last.
      report(SERVICE_STOP_PENDING, 0, NO_ERROR, 0, kStopWaitHint);
      queueStopRequest();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  // A service of its own process may register under any name; the SCM passes the real one.
  wchar_t unnamed[] = L"";
  const SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : unnamed, onServiceControl, nullptr);
  if (handle == nullptr) std::_Exit(1);
  {
    std::lock_guard lock(statusMutex);
    statusHandle = handle;
  }
  asService = true;
  report(SERVICE_START_PENDING, 0, NO_ERROR, 0, kStartWaitHint);
  program.body(program.argc, program.argv);
}

}  // namespace

void runProgram(int argc, char** argv, ProgramBody body) {
  program = {body, argc, argv};
  // The SCM's own handshake decides: the dispatcher connects only in a process that the SCM
  // started, and fails at once (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) in any other. Looking
  // for a console or for services.exe as the parent would misjudge a console program started
  // detached, from a scheduled task or by another service, and a parent's id can be reused.
  wchar_t unnamed[] = L"";
  SERVICE_TABLE_ENTRYW services[] = {{unnamed, serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(services)) {
    body(argc, argv);
  }
  // The dispatcher returns once the stopped report is made, and the service's thread ends the
  // process with its own status right after it: leave that to it.
  for (;;) Sleep(INFINITE);
}

bool runningAsService() { return asService.load(); }

void endProcess(int status) {
  if (asService.load()) {
    report(SERVICE_STOPPED, 0, status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR,
           status == 0 ? 0 : DWORD(status), 0);
  }
  std::_Exit(status);
}

void reportServiceRunning() {
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, NO_ERROR, 0, 0);
}

}  // namespace tovarek::platform
