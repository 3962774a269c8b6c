#include "platform/reserved_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace tovarek::platform {
namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;
constexpr std::size_t kStep = ReservedBuffer::kCommitStep;

// Appends `n` bytes of a pattern that tells each offset apart, the way a socket read would.
void appendPattern(ReservedBuffer& b, std::size_t n) {
  while (n > 0) {
    ASSERT_TRUE(b.prepare(1));
    const auto spare = b.spare();
    const std::size_t take = std::min(spare.size(), n);
    for (std::size_t i = 0; i < take; ++i) spare[i] = char((b.size() + i) * 7 % 251);
    b.commit(take);
    n -= take;
  }
}

bool holdsPattern(const ReservedBuffer& b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b.data()[i] != char(i * 7 % 251)) return false;
  }
  return true;
}

TEST(ReservedBuffer, CommitsMemoryOnlyAsBytesArrive) {
  const std::size_t before = ReservedBuffer::committedInProcess();
  {
    ReservedBuffer b;
    ASSERT_TRUE(b.reserve(256 * kMiB));  // what a peer may announce
    EXPECT_GE(b.capacity(), 256 * kMiB);
    EXPECT_EQ(b.committedMemory(), 0u);
    EXPECT_TRUE(b.spare().empty());
    const char* const start = b.data();

    // Reads of 64 KiB, as from a socket: memory stays within one step of the bytes held.
    for (int i = 0; i < 80; ++i) {
      ASSERT_TRUE(b.prepare(64 * 1024));
      ASSERT_GE(b.spare().size(), 64 * 1024u);
      std::memset(b.spare().data(), 'x', 64 * 1024);
      b.commit(64 * 1024);
      EXPECT_GE(b.committedMemory(), b.size());
      EXPECT_LE(b.committedMemory(), b.size() + kStep);
      EXPECT_EQ(ReservedBuffer::committedInProcess() - before, b.committedMemory());
    }
    EXPECT_EQ(b.size(), 5 * kMiB);
    EXPECT_EQ(b.data(), start);  // filling within the reservation never moves the bytes
  }
  EXPECT_EQ(ReservedBuffer::committedInProcess(), before);
}

TEST(ReservedBuffer, GrowsPastItsReservationKeepingTheBytes) {
  const struct {
    const char* name;
    std::size_t reserve;  // 0: none up front
    std::size_t fill;
  } cases[] = {
      {"no reservation", 0, 3 * kMiB + 5},
      {"a small one", 4096, 200000},
      {"outgrown by several steps", 100 * 1024, 5 * kMiB},
  };
  for (const auto& c : cases) {
    ReservedBuffer b;
    if (c.reserve > 0) {
      ASSERT_TRUE(b.reserve(c.reserve)) << c.name;
    }
    appendPattern(b, c.fill);
    EXPECT_EQ(b.size(), c.fill) << c.name;
    EXPECT_GE(b.capacity(), c.fill) << c.name;
    EXPECT_LE(b.committedMemory(), b.size() + kStep) << c.name;
    EXPECT_TRUE(holdsPattern(b)) << c.name;

    // A larger reservation after the fact keeps them too, and commits nothing new (a copy
    // commits only what the bytes need).
    const std::size_t committed = b.committedMemory();
    ASSERT_TRUE(b.reserve(b.capacity() * 4)) << c.name;
    EXPECT_LE(b.committedMemory(), committed) << c.name;
    EXPECT_GE(b.committedMemory(), b.size()) << c.name;
    EXPECT_TRUE(holdsPattern(b)) << c.name;
    appendPattern(b, 1000);  // and it goes on filling
    EXPECT_TRUE(holdsPattern(b)) << c.name;
  }
}

TEST(ReservedBuffer, NoRoomIsAnAnswerAndLeavesTheBufferAsItWas) {
  ReservedBuffer b;
  appendPattern(b, 10000);
  const std::size_t capacity = b.capacity();
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  // No system has this much address space; the first does not even round to pages.
  for (const std::size_t huge : {max, max / 2, std::size_t(1) << (sizeof(void*) * 8 - 2)}) {
    EXPECT_FALSE(b.reserve(huge)) << huge;
    EXPECT_FALSE(b.prepare(huge)) << huge;
    EXPECT_EQ(b.size(), 10000u);
    EXPECT_EQ(b.capacity(), capacity);
    EXPECT_TRUE(holdsPattern(b));
  }
  appendPattern(b, 100);  // still usable
  EXPECT_TRUE(holdsPattern(b));
}

TEST(ReservedBuffer, MovesHandOverTheBlock) {
  const std::size_t before = ReservedBuffer::committedInProcess();
  ReservedBuffer a;
  appendPattern(a, 5000);
  const char* const bytes = a.data();
  ReservedBuffer b(std::move(a));
  EXPECT_EQ(b.data(), bytes);
  EXPECT_EQ(b.size(), 5000u);
  EXPECT_EQ(a.size(), 0u);  // the moved-from buffer is empty and holds nothing
  EXPECT_EQ(a.committedMemory(), 0u);
  ReservedBuffer c;
  appendPattern(c, 100);
  c = std::move(b);  // c's own block is given back
  EXPECT_EQ(c.data(), bytes);
  EXPECT_TRUE(holdsPattern(c));
  EXPECT_EQ(ReservedBuffer::committedInProcess() - before, c.committedMemory());
  c = ReservedBuffer();
  EXPECT_EQ(ReservedBuffer::committedInProcess(), before);
}

}  // namespace
}  // namespace tovarek::platform
