/*
 * Checks two helpers for close frames: the text that describes a close code and its reason, and
 * the test for well-formed UTF-8. Both are plain tables of input and expected result, so a new
 * case is one more row.
 */
#include "link/ws/close_status.hpp"

#include <gtest/gtest.h>

namespace tovarek::ws {
namespace {

// The description in brackets appears only for codes that have one: 1012, 1013 and 4000 go
// without. The reason follows after a colon, and an empty reason leaves no colon behind.
TEST(CloseFailureText, NamesCodeDescriptionAndReason) {
  struct Case {
    std::uint16_t code;
    const char* reason;
    const char* want;
  } cases[] = {
      {1000, "", "websocket: close 1000 (normal)"},
      {1000, "done", "websocket: close 1000 (normal): done"},
      {1001, "", "websocket: close 1001 (going away)"},
      {1002, "", "websocket: close 1002 (protocol error)"},
      {1003, "", "websocket: close 1003 (unsupported data)"},
      {1005, "", "websocket: close 1005 (no status)"},
      {1006, "unexpected EOF", "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {1007, "", "websocket: close 1007 (invalid payload data)"},
      {1008, "", "websocket: close 1008 (policy violation)"},
      {1009, "", "websocket: close 1009 (message too big)"},
      {1010, "", "websocket: close 1010 (mandatory extension missing)"},
      {1011, "", "websocket: close 1011 (internal server error)"},
      {1012, "", "websocket: close 1012"},
      {1013, "later", "websocket: close 1013: later"},
      {4000, "custom", "websocket: close 4000: custom"},
  };
  for (const auto& c : cases) EXPECT_EQ(closeFailureText(c.code, c.reason), c.want);
}

// The accepted rows include the highest code point, U+10FFFF, and the refused ones start right
// behind it at U+110000. The last row has a lead byte followed by an ordinary character instead of
// a continuation byte.
TEST(IsValidUtf8, AcceptsWellFormedTextOnly) {
  struct Case {
    // A plain C string ends at its first zero byte, so a row cannot hold one inside its text.
    const char* text;
    bool want;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},                  // é
      {"\xE4\xB8\xAD\xE6\x96\x87", true},  // 中文
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
      {"\xEF\xBF\xBF", true},              // U+FFFF
      {"\x80", false},                     // lone continuation byte
      {"\xC0\xAF", false},                 // overlong '/'
      {"\xC1\xBF", false},                 // overlong
      {"\xE0\x80\xAF", false},             // overlong
      {"\xF0\x80\x80\xAF", false},         // overlong
      {"\xED\xA0\x80", false},             // surrogate U+D800
      {"\xED\xBF\xBF", false},             // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},         // beyond U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xC3", false},  // cut short
      {"\xE4\xB8", false},
      {"a\xC3(", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tovarek::ws
