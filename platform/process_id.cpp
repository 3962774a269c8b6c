/*
 * Widens the system's own process number to 64 bits, so that both platforms return one type.
 */
#include "platform/process_id.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tovarek::platform {

std::int64_t processId() {
#ifdef _WIN32
  return static_cast<std::int64_t>(GetCurrentProcessId());
#else
  return static_cast<std::int64_t>(::getpid());
#endif
}

}  // namespace tovarek::platform
