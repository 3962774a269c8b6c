/*
 * Keeps a buffer's address range apart from its memory through VirtualAlloc: the range is reserved
 * with no access, made usable piece by piece, and given back whole.
 */
#include <windows.h>

#include "platform/reserved_buffer_detail.hpp"

namespace tovarek::platform::reserved_buffer_detail {

std::size_t pageSize() {
  static const std::size_t size = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return std::size_t(info.dwPageSize);
  }();
  return size;
}

char* reservePages(std::size_t bytes) {
  return static_cast<char*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS));
}

bool commitPages(char* at, std::size_t bytes) {
  return VirtualAlloc(at, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

// MEM_RELEASE demands the reservation's own base and a size of 0, so the size passed in goes
// unused.
void releasePages(char* base, std::size_t) { VirtualFree(base, 0, MEM_RELEASE); }

// A reservation cannot be extended in place here; the caller copies.
char* regrowPages(char*, std::size_t, std::size_t, std::size_t) { return nullptr; }

}  // namespace tovarek::platform::reserved_buffer_detail
