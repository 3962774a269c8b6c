#include "base/sha1.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovarek {
namespace {

std::string hex(const Sha1Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

TEST(Sha1, StandardVectors) {
  struct Case {
    std::string input;
    const char* want;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
       "mnopqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      // Padding edges: 55 bytes fit one block with the length, 56 need a second, 64 is exact.
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(sha1(c.input)), c.want) << c.input.size();
}

TEST(Sha1, PiecewiseUpdatesMatchOneShot) {
  const std::string text(1000, 'x');
  for (std::size_t step : {1u, 3u, 63u, 64u, 65u, 999u}) {
    Sha1 s;
    for (std::size_t i = 0; i < text.size(); i += step)
      s.update(std::string_view(text).substr(i, step));
    EXPECT_EQ(hex(s.finish()), hex(sha1(text))) << step;
  }
}

}  // namespace
}  // namespace tovarek
