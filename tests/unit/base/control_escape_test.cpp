#include "base/control_escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovarek {
namespace {

// Viewers break a line at the separators and reorder text at the direction marks, so a close
// reason or an address could make a log line look like two, or show other text than it holds.
TEST(EscapeControlBytes, WritesSeparatorsAndDirectionMarksAsEscapes) {
  struct Case {
    std::string_view in;
    std::string_view shown;
  } cases[] = {
      {"a\xe2\x80\xa8"
       "b",
       R"(a\u2028b)"},  // line separator
      {"a\xe2\x80\xa9"
       "b",
       R"(a\u2029b)"},                                                  // paragraph separator
      {"\xe2\x80\x8e\xe2\x80\x8f", R"(\u200e\u200f)"},                  // LRM, RLM
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",  // LRE .. RLO
       R"(\u202a\u202b\u202c\u202d\u202e)"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",  // LRI .. PDI
       R"(\u2066\u2067\u2068\u2069)"},
      {"10.0.0.9\xe2\x80\xae"
       "0019:",
       R"(10.0.0.9\u202e0019:)"},
      // Their neighbours print and stay: ZWSP, dashes, the ellipsis, NNBSP, WJ, U+206A.
      {"\xe2\x80\x8b\xe2\x80\x93\xe2\x80\xa6\xe2\x80\xaf\xe2\x81\xa0\xe2\x81\xaa",
       "\xe2\x80\x8b\xe2\x80\x93\xe2\x80\xa6\xe2\x80\xaf\xe2\x81\xa0\xe2\x81\xaa"},
      // Cut short, the lead byte is no mark: it stays as it is, like any broken UTF-8.
      {"x\xe2\x80", "x\xe2\x80"},
      {"\xe2\x80\n", "\xe2\x80\\x0a"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControlBytes(c.in), c.shown) << c.shown;
}

TEST(OutsideText, CutsTheMiddleOfALongTextAndSaysHowMuchWasLeftOut) {
  const std::string address = "h" + std::string(20 << 20, 'a') + ".example";  // 20 MiB + 9
  const std::string shown = outsideText(address);
  EXPECT_EQ(shown.substr(0, 768), address.substr(0, 768));
  EXPECT_NE(shown.find("...[20970505 bytes left out]..."), std::string::npos) << shown.size();
  EXPECT_TRUE(shown.ends_with("aaaa.example"));
  EXPECT_LT(shown.size(), 1100u);

  EXPECT_EQ(outsideText(std::string(1024, 'x')), std::string(1024, 'x'));  // at the limit: whole
  EXPECT_EQ(outsideText("bye\n\xe2\x80\xa8"), R"(bye\x0a\u2028)");
}

TEST(OutsideText, NeverSplitsACharacterWhereItCuts) {
  // Three-byte characters across both cut points, whatever their alignment.
  for (std::size_t shift = 0; shift < 3; ++shift) {
    const std::string text = std::string(shift, '.') + [] {
      std::string s;
      for (int i = 0; i < 1000; ++i) s += "\xe6\x89\x93";  // 打
      return s;
    }();
    const std::string shown = outsideText(text, 100);
    const auto mark = shown.find("...[");
    ASSERT_NE(mark, std::string::npos);
    const std::string head = shown.substr(0, mark);
    const std::string tail = shown.substr(shown.find("]...") + 4);
    EXPECT_EQ(head.size() % 3, shift) << head;
    EXPECT_EQ(tail.size() % 3, 0u) << tail;
    const std::size_t left = std::stoul(shown.substr(mark + 4));
    EXPECT_EQ(head.size() + left + tail.size(), text.size());
  }
}

// The log's last resort when no memory can be had for a line.
TEST(EscapeControlBytesInto, WritesWhatFitsWholeAndNoMore) {
  struct Case {
    std::string_view in;
    std::size_t room;
    std::string_view out;
  } cases[] = {
      {"plain text", 64, "plain text"},
      {"plain text", 5, "plain"},
      {"ab\ncd", 4, "ab"},  // an escape that does not fit is left out whole
      {"ab\ncd", 6, "ab\\x0a"},
      {"\xe6\x89\x93\xe6\x89\x93", 4, "\xe6\x89\x93"},  // and so is a character
      {"x\xe2\x80\xa8", 7, "x\\u2028"},
  };
  for (const auto& c : cases) {
    std::string buf(c.room, '#');
    const std::size_t n = escapeControlBytesInto(c.in, buf.data(), c.room);
    EXPECT_EQ(buf.substr(0, n), c.out) << c.in << " in " << c.room;
  }
}

}  // namespace
}  // namespace tovarek
