/*
 * Runs a comma-separated header list through forEachListElement and checks which elements reach
 * the callback, then checks which strings isToken accepts. The callback's return value steers the
 * walk: true asks for the next element, false ends it.
 */
#include "base/http_tokens.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovarek {
namespace {

std::vector<std::string> elements(std::string_view list) {
  std::vector<std::string> out;
  // Copies each view into a string and keeps returning true, so the walk reaches the end of the
  // list.
  forEachListElement(list, [&](std::string_view e) {
    out.emplace_back(e);
    return true;
  });
  return out;
}

TEST(ListElements, TrimsBlanksAndTabsAndSkipsEmptyElements) {
  struct Case {
    std::string_view list;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {" , ,\t", {}},
      {"chunked", {"chunked"}},
      {"gzip, chunked", {"gzip", "chunked"}},
      {"\tkeep-alive ,Upgrade\t", {"keep-alive", "Upgrade"}},
      {",,a,,", {"a"}},
      {"a b , c", {"a b", "c"}},
      // CR and LF are no blanks: a value holding them is not ours to clean up.
      {"a\r\n", {"a\r\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(elements(c.list), c.want) << '"' << c.list << '"';
}

TEST(ListElements, StopsWhenAskedAndSaysSo) {
  std::vector<std::string> seen;
  const bool finished = forEachListElement("a, b, c", [&](std::string_view e) {
    seen.emplace_back(e);
    return e != "b";
  });
  // The callback refuses at "b", so "c" is not delivered and the walk reports false; a walk that
  // runs out of elements reports true.
  EXPECT_FALSE(finished);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(forEachListElement("a, b", [](std::string_view) { return true; }));
}

TEST(Tokens, AreLettersDigitsAndTheListedMarks) {
  for (std::string_view t : {"websocket", "permessage-deflate", "x!#$%&'*+-.^_`|~9"}) {
    EXPECT_TRUE(isToken(t)) << t;
  }
  // An empty string is no token, so a caller needs no separate length check.
  for (std::string_view t : {"", "a b", "a,b", "a;b", "a=b", "\"a\"", "a/b", "é", "a\t"}) {
    EXPECT_FALSE(isToken(t)) << t;
  }
}

}  // namespace
}  // namespace tovarek
