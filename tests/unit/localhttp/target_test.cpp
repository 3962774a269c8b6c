#include "localhttp/target.hpp"

#include <gtest/gtest.h>

namespace tovarek::localhttp {
namespace {

TEST(CleanPath, ResolvesSlashesAndDotSegmentsKeepingTheTrailingSlash) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"print", "/print"},
      {"/print", "/print"},
      {"//print", "/print"},
      {"/x/../print", "/print"},
      {"/./print", "/print"},
      {"/print/.", "/print"},
      {"/print/./", "/print/"},
      {"/print//", "/print/"},
      {"/print/", "/print/"},
      {"/..", "/"},
      {"/../../print", "/print"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/%2e%2e/print", "/%2e%2e/print"},  // escaped dots are a name, not a step up
      {"/...", "/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(PathMatches, DecodesEachSegmentAndMatchesWhole) {
  const struct {
    std::string_view path;
    bool match;
  } cases[] = {
      {"/print", true},    {"/%70rint", true},  {"/%70%72%69%6E%74", true},
      {"/print/", false},  {"/print/x", false}, {"/Print", false},
      {"/prin", false},    {"/printx", false},  {"/pr%2Fint", false},
      {"%2Fprint", false}, {"", false},         {"/", false},
      {"/print%", false},  {"/print%2", false}, {"//print", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pathMatches(c.path, "/print"), c.match) << c.path;
}

TEST(ParseTarget, SplitsTheFourFormsAndRefusesWhatNoRequestCarries) {
  using Form = RequestTarget::Form;
  const struct {
    std::string_view target;
    bool connect;
    std::optional<Form> form;
    std::string_view authority, path, query;
  } cases[] = {
      {"*", false, Form::Asterisk, "", "", ""},
      {"/health?probe=1", false, Form::Origin, "", "/health", "probe=1"},
      {"/a?b?c", false, Form::Origin, "", "/a", "b?c"},
      {"http://127.0.0.1:9110/print?x", false, Form::Absolute, "127.0.0.1:9110", "/print", "x"},
      {"http://127.0.0.1", false, Form::Absolute, "127.0.0.1", "", ""},
      {"HTTP://h?q", false, Form::Absolute, "h", "", "q"},
      {"127.0.0.1:9100", true, Form::Authority, "127.0.0.1:9100", "", ""},
      {"/print", true, Form::Origin, "", "/print", ""},
      {"print", false, std::nullopt, "", "", ""},
      {"http:print", false, std::nullopt, "", "", ""},
      {"1http://h/", false, std::nullopt, "", "", ""},
      {"http://a b/", false, std::nullopt, "", "", ""},
      {"/pr%zznt", false, std::nullopt, "", "", ""},
      {"/print%", false, std::nullopt, "", "", ""},
      {"/x?%zz", false, Form::Origin, "", "/x", "%zz"},  // the query is the handler's business
  };
  for (const auto& c : cases) {
    const auto t = parseTarget(c.target, c.connect);
    ASSERT_EQ(t.has_value(), c.form.has_value()) << c.target;
    if (!t) continue;
    EXPECT_EQ(t->form, *c.form) << c.target;
    EXPECT_EQ(t->authority, c.authority) << c.target;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->query, c.query) << c.target;
  }
}

TEST(Hosts, LoopbackNamesAndTheHostOfAnAuthority) {
  EXPECT_EQ(hostOfAuthority("127.0.0.1:9110"), "127.0.0.1");
  EXPECT_EQ(hostOfAuthority("[::1]:9110"), "[::1]");
  EXPECT_EQ(hostOfAuthority("user@LocalHost:1"), "LocalHost");
  EXPECT_EQ(hostOfAuthority("printers.example"), "printers.example");
  for (const auto host : {"127.0.0.1", "localhost", "LOCALHOST", "[::1]"}) {
    EXPECT_TRUE(isCanonicalLoopbackHost(host)) << host;
  }
  for (const auto host : {"", "127.0.0.2", "localhost.", "evil.test", "::1", "[::ffff:127.0.0.1]",
                          "127.0.0.1.nip.io"}) {
    EXPECT_FALSE(isCanonicalLoopbackHost(host)) << host;
  }
  for (const auto authority : {"127.0.0.1", "127.0.0.1:9110", "[::1]", "[::1]:9110",
                               "localhost:", "LOCALHOST:80", "user@127.0.0.1:1"}) {
    EXPECT_TRUE(isLoopbackAuthority(authority)) << authority;
  }
  for (const auto authority :
       {"", "[::1]evil.test", "[::1].evil.test", "[::1]:9110evil.test", "[::1]:9110]", "[::1",
        "127.0.0.1:80:80", "127.0.0.1:x", "localhost:9110.evil.test", "127.0.0.1@evil.test",
        "localhost evil.test", "[::1]@evil.test"}) {
    EXPECT_FALSE(isLoopbackAuthority(authority)) << authority;
  }
  EXPECT_TRUE(validHostValue("[fe80::1%25eth0]:80"));
  EXPECT_FALSE(validHostValue("a b"));
  EXPECT_FALSE(validHostValue("a/b"));
}

TEST(Escapes, ForLocationAndHtml) {
  const struct {
    std::string_view location, escaped;
  } locations[] = {
      {"/\xC3\xA9t\xC3\xA9", "/%C3%A9t%C3%A9"},
      {"/print?a=1&b=<2>", "/print?a=1&b=<2>"},
      {"/\\evil.test", "/%5Cevil.test"},
      {"//evil.test", "/%2Fevil.test"},
      {"//\\evil.test", "/%2F%5Cevil.test"},
      {"/a\\b/c?d\\e", "/a%5Cb/c?d%5Ce"},
      {"/a//b", "/a//b"},  // only a second slash at the very start names a host
  };
  for (const auto& l : locations) EXPECT_EQ(escapeLocation(l.location), l.escaped) << l.location;
  EXPECT_EQ(htmlEscape("/a?b=<\"x\">&'"), "/a?b=&lt;&#34;x&#34;&gt;&amp;&#39;");
}

}  // namespace
}  // namespace tovarek::localhttp
