#include <sys/mman.h>
#include <unistd.h>

#include "platform/reserved_buffer_detail.hpp"

namespace tovarek::platform::reserved_buffer_detail {

std::size_t pageSize() {
  static const std::size_t size = std::size_t(sysconf(_SC_PAGESIZE));
  return size;
}

char* reservePages(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

bool commitPages(char* at, std::size_t bytes) {
  return mprotect(at, bytes, PROT_READ | PROT_WRITE) == 0;
}

void releasePages(char* base, std::size_t reserved) { munmap(base, reserved); }

char* regrowPages(char* base, std::size_t reserved, std::size_t committed,
                  std::size_t newReserved) {
#ifdef __linux__
  // The committed pages are one mapping of their own; remapping it moves its page tables, not
  // its bytes. The room it gains is writable like it and is shut again at once.
  void* p = mremap(base, committed, newReserved, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return nullptr;
  char* moved = static_cast<char*>(p);
  mprotect(moved + committed, newReserved - committed, PROT_NONE);
  if (moved != base && reserved > committed) munmap(base + committed, reserved - committed);
  return moved;
#else
  (void)base;
  (void)reserved;
  (void)committed;
  (void)newReserved;
  return nullptr;
#endif
}

}  // namespace tovarek::platform::reserved_buffer_detail
