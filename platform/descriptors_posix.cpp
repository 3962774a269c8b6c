#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>

#include "platform/descriptors.hpp"

namespace tovarek::platform {

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<std::size_t> descriptorsLeft() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  // Linux lists the descriptors in use here; the listing itself takes one for as long as it
  // is open, and shows it.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    if (errno == EMFILE || errno == ENFILE) return 0;
    return std::nullopt;
  }
  std::size_t inUse = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++inUse;
  }
  closedir(dir);
  if (inUse > 0) --inUse;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return inUse < soft ? soft - inUse : 0;
}

}  // namespace tovarek::platform
