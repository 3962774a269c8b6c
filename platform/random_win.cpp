/*
 * Fills the buffer in pieces of at most 1 GiB, because the system call takes a 32-bit length; a
 * piece that fails ends the loop with the earlier ones already written.
 */
#include <windows.h>

#include "platform/random.hpp"
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

namespace tovarek::platform {

bool randomBytes(void* data, std::size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    const ULONG chunk = size > 0x40000000u ? 0x40000000u : ULONG(size);
    if (BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    p += chunk;
    size -= chunk;
  }
  return true;
}

}  // namespace tovarek::platform
