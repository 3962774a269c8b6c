#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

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

// Whether the process that started this one runs services.exe. Every service process is
// started by the SCM, so a process whose parent is anything else is not one.
bool startedByServiceManager() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  // Unknown: let the dispatcher decide.
  if (snapshot == INVALID_HANDLE_VALUE) return true;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  bool found = false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      found = true;
      break;
    }
  }
  bool byServices = !found;
  if (found) {
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
      if (entry.th32ProcessID == parent) {
        byServices = _wcsicmp(entry.szExeFile, L"services.exe") == 0;
        break;
      }
    }
  }
  CloseHandle(snapshot);
  return byServices;
}

}  // namespace

void runProgram(int argc, char** argv, ProgramBody body) {
  program = {body, argc, argv};
  // The SCM's own handshake decides: the dispatcher connects only in a process that the SCM
  // started, and fails (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) in any other. The parent check
  // before it only keeps the dispatcher out of processes that cannot be services: under Wine
  // the dispatcher of a console program opens the control pipe of the service started last,
  // and while services are being started it can wait there, or take a pipe meant for another
  // service. The parent alone would not do: a console program started by services.exe in
  // some other way, or a reused process id, would pass it.
  wchar_t unnamed[] = L"";
  SERVICE_TABLE_ENTRYW services[] = {{unnamed, serviceMain}, {nullptr, nullptr}};
  if (!startedByServiceManager() || !StartServiceCtrlDispatcherW(services)) {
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
  // Not _Exit: the C runtime's is ExitProcess, which first waits for the loader lock and then
  // runs every DLL's detach code. A thread that is starting or ending at that moment (a name
  // lookup's), or loading a DLL, holds the exit up for as long as it takes. Terminating the
  // process waits for nothing and runs nothing; every log line has already been written
  // through, and the system cancels what is still pending.
  TerminateProcess(GetCurrentProcess(), UINT(status));
  std::_Exit(status);  // not reached
}

void reportServiceRunning() {
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, NO_ERROR, 0, 0);
}

}  // namespace tovarek::platform
