#include "link/ws/inflater.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ws_test_frames.hpp"

namespace tovarek::ws {
namespace {

TEST(Inflater, ABombFailsAtTheLimitWithoutEverHoldingMore) {
  // 4 MiB of zeros deflate to a few kilobytes: the shape of a message that claims gigabytes.
  const std::string bomb = testing::deflateMessage(std::string(4 << 20, '\0'));
  ASSERT_LT(bomb.size(), 8000u);
  const std::size_t limit = 64 * 1024;  // whole pages, so the reservation can be exact
  Inflater inflater(limit);
  ByteBuffer out;
  Status st = Done{};
  std::string_view input = bomb;
  while (st && !input.empty()) {  // in pieces, as frames arrive
    st = inflater.inflate(input.substr(0, 100), out);
    input.remove_prefix(std::min<std::size_t>(100, input.size()));
    EXPECT_LE(out.size(), limit);
    EXPECT_LE(out.committedMemory(), limit);
  }
  if (st) st = inflater.finishMessage(out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "websocket: inflated message larger than 65536 bytes");
  EXPECT_EQ(out.size(), limit);
  EXPECT_EQ(out.view(), std::string(limit, '\0'));
}

}  // namespace
}  // namespace tovarek::ws
