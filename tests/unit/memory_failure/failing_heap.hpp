#pragma once
// This test program's global allocation functions (and aligned_alloc, which Asio uses), replaced
// so that allocations on a marked thread fail at will: the heap running out where the test
// chooses.

#include <cstddef>

namespace failing_heap {

// Allocations on the calling thread follow the settings below; other threads' never fail.
void markThisThread();

void failNothing();
// Only allocations of exactly `size` bytes fail.
void failAllocationsOf(std::size_t size);
void failEverything();

}  // namespace failing_heap
