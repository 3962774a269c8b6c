#include "status/text_out.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovarek::status {
namespace {

std::string json(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

std::string html(std::string_view text) {
  std::string out;
  appendHtmlText(out, text);
  return out;
}

TEST(JsonString, EscapesWhatJsonForbidsAndReplacesWhatIsNotUtf8) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", R"("")"},
      {"dial tcp 10.0.0.5:9100: i/o timeout", R"("dial tcp 10.0.0.5:9100: i/o timeout")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"a\nb\tc\rd", R"("a\nb\tc\u000dd")"},
      {std::string_view("nul\0here", 8), R"("nul\u0000here")"},
      {"\x1b[2J\x7f", R"("\u001b[2J\u007f")"},
      // C1 controls and the separators that end a line in a script.
      {"\xc2\x85\xc2\x9b", R"("\u0085\u009b")"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      // Valid UTF-8 stays as it is.
      {"打印成功 \xc3\xa9 \xf0\x9f\x96\xa8", "\"打印成功 \xc3\xa9 \xf0\x9f\x96\xa8\""},
      // Each byte of what is not UTF-8 becomes U+FFFD, and what follows is read afresh.
      {"\xff", "\"\xef\xbf\xbd\""},
      {"a\x80z", "\"a\xef\xbf\xbdz\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // cut short at the end
      {"\xe2\x82z", "\"\xef\xbf\xbd\xef\xbf\xbdz\""},                // cut short before ASCII
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong '/'
      {"\xe0\x80\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // overlong '/'
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // > U+10FFFF
      {"\xc3\"", "\"\xef\xbf\xbd\\\"\""},  // a quote is never swallowed as a continuation
  };
  for (const auto& c : cases) EXPECT_EQ(json(c.in), c.out) << c.in;
}

TEST(HtmlText, WritesMarkupCharactersAsReferences) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"10.0.0.5:9100", "10.0.0.5:9100"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {R"(" onmouseover='x' a=&)", "&#34; onmouseover=&#39;x&#39; a=&amp;"},
      {"\xff<", "\xef\xbf\xbd&lt;"},
      {"\xe3\x81<", "\xef\xbf\xbd\xef\xbf\xbd&lt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(html(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tovarek::status
