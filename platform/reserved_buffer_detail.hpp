#pragma once
// The system calls behind ReservedBuffer, one set per platform. Not part of the module's
// interface. Sizes and addresses given to them are multiples of pageSize().

#include <cstddef>

namespace tovarek::platform::reserved_buffer_detail {

std::size_t pageSize();

// Address space for `bytes` that nothing may touch yet; nullptr when there is none.
char* reservePages(std::size_t bytes);
// Makes [at, at + bytes) of a reservation usable for reading and writing.
bool commitPages(char* at, std::size_t bytes);
// Gives back a whole reservation of `reserved` bytes, committed or not.
void releasePages(char* base, std::size_t reserved);

// Moves the first `committed` bytes of a reservation to the start of a larger one of
// `newReserved` bytes without copying them, and releases the old one. nullptr where the system
// cannot; the old reservation is then untouched.
char* regrowPages(char* base, std::size_t reserved, std::size_t committed, std::size_t newReserved);

}  // namespace tovarek::platform::reserved_buffer_detail
