/*
 * Stands in for the program's global operator new and delete and for aligned_alloc, so that
 * allocations on marked threads can be made to fail. Each operator new ends in allocate, which
 * asks failsNow before it touches the heap; aligned_alloc asks it directly. The setting is one
 * atomic shared by the threads, the mark belongs to a single thread. Blocks come from malloc or
 * posix_memalign, and free takes both, so the deletes need neither size nor alignment.
 */
#include "failing_heap.hpp"

#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// 0: nothing fails; SIZE_MAX: everything; otherwise the one size that fails.
std::atomic<std::size_t> failing{0};
// Nothing clears the mark: it lasts as long as its thread, and failNothing only lifts the shared
// setting.
thread_local bool marked = false;

bool failsNow(std::size_t size) {
  if (!marked) return false;
  // Read once, so that both comparisons see the same setting even if another thread changes it
  // meanwhile.
  const std::size_t f = failing.load();
  return f == SIZE_MAX || (f != 0 && f == size);
}

void* allocate(std::size_t size, std::size_t align = 0) {
  if (failsNow(size)) return nullptr;
  // malloc(0) may return null, which allocateOrThrow would take for a failure; operator new owes a
  // real pointer even for zero bytes.
  if (size == 0) size = 1;
  if (align > alignof(std::max_align_t)) {
    void* p = nullptr;
    return ::posix_memalign(&p, align, size) == 0 ? p : nullptr;
  }
  return std::malloc(size);
}

void* allocateOrThrow(std::size_t size, std::size_t align = 0) {
  void* p = allocate(size, align);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace failing_heap {
void markThisThread() { marked = true; }
void failNothing() { failing = 0; }
void failAllocationsOf(std::size_t size) { failing = size; }
void failEverything() { failing = SIZE_MAX; }
}  // namespace failing_heap

// Asio takes the memory of its operations and coroutine frames with aligned_alloc, not new.
extern "C" void* aligned_alloc(std::size_t align, std::size_t size) {
  if (failsNow(size)) return nullptr;
  void* p = nullptr;
  // posix_memalign refuses alignments smaller than a pointer, so with 8-byte pointers a request
  // for 4 is raised to 8.
  return ::posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, size) == 0 ? p
                                                                                        : nullptr;
}

void* operator new(std::size_t n) { return allocateOrThrow(n); }
void* operator new[](std::size_t n) { return allocateOrThrow(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  return allocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
