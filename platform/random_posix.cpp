#include <sys/random.h>

#include <cerrno>

#include "platform/random.hpp"

namespace tovarek::platform {

bool randomBytes(void* data, std::size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    // Blocks only until the kernel's pool is first seeded at boot, which an agent started as a
    // service may meet; after that it never blocks.
    const ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= std::size_t(n);
  }
  return true;
}

}  // namespace tovarek::platform
