#include <cstdlib>

#include "platform/service.hpp"

namespace tovarek::platform {

void runProgram(int argc, char** argv, ProgramBody body) {
  body(argc, argv);
  std::_Exit(0);  // not reached: the body ends the process itself
}

bool runningAsService() { return false; }

void endProcess(int status) { std::_Exit(status); }

}  // namespace tovarek::platform
