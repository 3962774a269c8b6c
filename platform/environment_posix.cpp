/*
 * Copies the value getenv finds; a name holding a NUL counts as unset, since getenv would look up
 * only the part before it.
 */
#include <cstdlib>

#include "platform/environment.hpp"

namespace tovarek::platform {

std::string getEnv(std::string_view name) {
  const std::string key(name);
  if (key.find('\0') != std::string::npos) return {};
  const char* value = std::getenv(key.c_str());
  return value ? std::string(value) : std::string();
}

}  // namespace tovarek::platform
