/*
 * Copies the argc words of argv unchanged, without any conversion.
 */
#include "platform/command_line.hpp"

namespace tovarek::platform {

std::vector<std::string> commandLine(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace tovarek::platform
