#include "base/quote.hpp"

#include <gtest/gtest.h>

namespace tovarek {
namespace {

TEST(Quote, EscapesOnlyWhatWouldNotPrint) {
  struct Case {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"09", R"("09")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string_view("\a\b\f\r\v\0\x1f\x7f", 8), R"("\a\b\f\r\v\x00\x1f\x7f")"},
      {"配置 ä €", R"("配置 ä €")"},          // printable UTF-8 stays as it is
      {"\xff\xfe", R"("\xff\xfe")"},          // not UTF-8
      {"\xe4\xb8", R"("\xe4\xb8")"},          // cut inside a character
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc2\x85|\xc2\xa0|\xe2\x80\x8b", R"("\u0085|\u00a0|\u200b")"},  // NEL, NBSP, ZWSP
      {"\xef\xbb\xbf", R"("\ufeff")"},                                  // byte-order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},                          // private use, plane 15
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                     // emoji prints
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace tovarek
