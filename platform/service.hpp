#pragma once
// The program's life as a console program or, on Windows, as a service of the service control
// manager (SCM). Which one is detected, not configured: the same executable is both.

namespace tovarek::platform {

// The program: start-up and the supervision loop. It never returns; the process ends through
// endProcess.
using ProgramBody = void (*)(int argc, char** argv);

// Runs `body`: on Windows, when the SCM started the process, on the service's own thread while
// this thread serves the SCM's controls; otherwise, and always on POSIX, on this thread.
[[noreturn]] void runProgram(int argc, char** argv, ProgramBody body);

// True once runProgram has found the process started as a service.
bool runningAsService();

// Ends the process at once with `status`, closing nothing. A service first tells the SCM that it
// stopped: without error for status 0, else with the status as its service-specific error code,
// so the SCM records a failure and applies the service's recovery actions.
[[noreturn]] void endProcess(int status);

}  // namespace tovarek::platform
