#include "base/url.hpp"

#include <gtest/gtest.h>

#include "base/mask_url.hpp"
#include "tests/unit/hostile_user_info.hpp"

namespace tovarek {
namespace {

// The parts that define a URL; raw forms are only hints for writing it out.
std::string describe(const URL& u) {
  std::string s = "scheme=" + u.scheme + " opaque=" + u.opaque;
  if (u.user) {
    s += " user=" + u.user->username;
    if (u.user->hasPassword) s += " password=" + u.user->password;
  }
  s += " host=" + u.host + " path=" + u.path;
  if (u.hasQuery) s += " query=" + u.rawQuery;
  s += " fragment=" + u.fragment;
  return s;
}

TEST(ParseURL, SplitsIntoPartsAndWritesBackAsGiven) {
  struct Case {
    std::string_view in;
    const char* parts;
    const char* written;  // nullptr: the input itself
  } cases[] = {
      {"", "scheme= opaque= host= path= fragment=", nullptr},
      {"WS://Host:8080/ws/a%20b?x=1&y=%zz#frag",
       "scheme=ws opaque= host=Host:8080 path=/ws/a b query=x=1&y=%zz fragment=frag",
       "ws://Host:8080/ws/a%20b?x=1&y=%zz#frag"},
      {"wss://h/p?", "scheme=wss opaque= host=h path=/p query= fragment=", nullptr},
      {"wss://h/p?#", "scheme=wss opaque= host=h path=/p query= fragment=", "wss://h/p?"},
      {"ws://h?a?b", "scheme=ws opaque= host=h path= query=a?b fragment=", nullptr},
      {"ws://h", "scheme=ws opaque= host=h path= fragment=", nullptr},
      {"ws://h/a%2Fb%41", "scheme=ws opaque= host=h path=/a/bA fragment=", nullptr},
      {"ws://h/a b", "scheme=ws opaque= host=h path=/a b fragment=", "ws://h/a%20b"},
      {"ws://h/ö[x]!*",
       "scheme=ws opaque= host=h path=/ö[x]!* fragment=", "ws://h/%C3%B6%5Bx%5D%21%2A"},
      {"ws://h/[x]!*", "scheme=ws opaque= host=h path=/[x]!* fragment=", nullptr},
      {"ws://user:pa%40ss@h/",
       "scheme=ws opaque= user=user password=pa@ss host=h path=/ fragment=", nullptr},
      {"ws://a@b@h/", "scheme=ws opaque= user=a@b host=h path=/ fragment=", "ws://a%40b@h/"},
      {"ws://u:@h/", "scheme=ws opaque= user=u password= host=h path=/ fragment=", nullptr},
      {"ws://@h/", "scheme=ws opaque= user= host=h path=/ fragment=", nullptr},
      {"ws://[fe80::1%25en0]:8080/",
       "scheme=ws opaque= host=[fe80::1%en0]:8080 path=/ fragment=", nullptr},
      {"ws://[fe80::1%25Local%20Area]/",
       "scheme=ws opaque= host=[fe80::1%Local Area] path=/ fragment=", nullptr},
      {"ws://[::ffff:1.2.3.4]:1/",
       "scheme=ws opaque= host=[::ffff:1.2.3.4]:1 path=/ fragment=", nullptr},
      {"ws://h:/", "scheme=ws opaque= host=h: path=/ fragment=", nullptr},
      {"ws://h%C3%A9llo/", "scheme=ws opaque= host=héllo path=/ fragment=", nullptr},
      {"ws://héllo/", "scheme=ws opaque= host=héllo path=/ fragment=", "ws://h%C3%A9llo/"},
      {"ws://a%25b/", "scheme=ws opaque= host=a%b path=/ fragment=", nullptr},
      {"mailto:a@b?s", "scheme=mailto opaque=a@b host= path= query=s fragment=", nullptr},
      {"localhost:8080", "scheme=localhost opaque=8080 host= path= fragment=", nullptr},
      {"http:/a", "scheme=http opaque= host= path=/a fragment=", nullptr},
      {"http:///a", "scheme=http opaque= host= path=/a fragment=", nullptr},
      {"//h/p", "scheme= opaque= host=h path=/p fragment=", nullptr},
      {"///p", "scheme= opaque= host= path=///p fragment=", nullptr},
      {"/p?q#f%20g", "scheme= opaque= host= path=/p query=q fragment=f g", nullptr},
      {"ws://h/#a#b", "scheme=ws opaque= host=h path=/ fragment=a#b", "ws://h/#a%23b"},
      {"*", "scheme= opaque= host= path=* fragment=", nullptr},
      // Written forms that would read back differently are escaped further.
      {"http:/%2F/x\"", "scheme=http opaque= host= path=///x\" fragment=", "http:/%2F/x%22"},
      {"a%3Ab c", "scheme= opaque= host= path=a:b c fragment=", "a%3Ab%20c"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error();
    EXPECT_EQ(describe(*u), c.parts) << c.in;
    const std::string written = u->string();
    EXPECT_EQ(written, c.written ? c.written : c.in) << c.in;
    auto again = parseURL(written);
    ASSERT_TRUE(again) << written << ": " << again.error();
    EXPECT_EQ(describe(*again), c.parts) << written;
    EXPECT_EQ(again->string(), written);
  }
}

TEST(ParseURL, AccessorsForTheConnection) {
  struct Case {
    std::string_view in;
    const char* hostname;
    const char* port;
    const char* requestURI;
  } cases[] = {
      {"ws://h", "h", "", "/"},
      {"ws://h:9000/a%2Fb?", "h", "9000", "/a%2Fb?"},
      {"ws://h/a b?x y#f", "h", "", "/a%20b?x y"},
      {"wss://[::1]:443/", "::1", "443", "/"},
      {"wss://[fe80::1%25eth0]/", "fe80::1%eth0", "", "/"},
      {"ws://h:/", "h", "", "/"},
      {"ws:x?q", "", "", "x?q"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->port(), c.port) << c.in;
    EXPECT_EQ(u->requestURI(), c.requestURI) << c.in;
  }
}

TEST(ParseURL, RejectsWithATextThatHidesSecrets) {
  struct Case {
    std::string_view in;
    const char* error;
  } cases[] = {
      {"ws://h/%zz", R"(parse "ws://h/%zz": invalid URL escape "%zz")"},
      {"ws://h/%4", R"(parse "ws://h/%4": invalid URL escape "%4")"},
      {"ws://h/a%", R"(parse "ws://h/a%": invalid URL escape "%")"},
      {"ws://h/#%g0", R"(parse "ws://h/#%g0": invalid URL escape "%g0")"},
      {"ws://h/a\nb", R"(parse "ws://h/a\nb": invalid control character in URL)"},
      {"ws://h/#\x7f", R"(parse "ws://h/#\x7f": invalid control character in URL)"},
      {std::string_view("ws://h\0/", 8),
       R"(parse "ws://h\x00/": invalid control character in URL)"},
      {"ws://h:80x/", R"(parse "ws://h:xxxxx/": invalid port after host)"},
      {"ws://h:-1/", R"(parse "ws://h:xxxxx/": invalid port after host)"},
      {"ws://a b/", R"(parse "ws://a b/": invalid character " " in host name)"},
      {"ws://a{b/", R"(parse "ws://a{b/": invalid character "{" in host name)"},
      {"ws://a%2eb/", R"(parse "ws://a%2eb/": invalid URL escape "%2e")"},
      {"ws://[::1/", R"(parse "ws://[::1/": missing ']' in host)"},
      {"ws://[::1]x/", R"(parse "ws://[::1]xxxxx/": invalid port after host)"},
      {"ws://[evil.com]/", R"(parse "ws://[evil.com]/": invalid IPv6 address "evil.com" in host)"},
      {"ws://[1.2.3.4]/", R"(parse "ws://[1.2.3.4]/": invalid IPv6 address "1.2.3.4" in host)"},
      {"ws://[1::2::3]/", R"(parse "ws://[1::2::3]/": invalid IPv6 address "1::2::3" in host)"},
      {"ws://[fe80::1%25a%2Fb]/", R"(parse "ws://[fe80::1%25a%2Fb]/": invalid URL escape "%2F")"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
      {"ws://us er@h/", R"(parse "ws://us er@h/": invalid userinfo)"},
      // Passwords, long path segments and long query values never show.
      {"ws://u:p%zzsecret@h/", R"(parse "ws://u:xxxxx@h/": invalid URL escape in password)"},
      {"ws://u:secretpw@h/%zz", R"(parse "ws://u:xxxxx@h/%zz": invalid URL escape "%zz")"},
      {"wss://h/ws/abcdefghij/%zz?key=0123456789&v=1#x%zz",
       R"(parse "wss://h/ws/abcd****/%zz?key=0123****&v=1": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error(), c.error);
  }
}

// The parser reads a pasted password up to its first '/', '?' or '#' as host, port or path. Either
// it finds the user information exactly, or unclearUserInfo marks all of it; and neither a parse
// error nor the masked text shows a piece of the password.
TEST(ParseURL, UserInformationIsFoundExactlyOrMarkedUnclear) {
  for (const auto& c : hostile::urls(false)) {
    SCOPED_TRACE(c.text);
    auto url = parseURL(c.text);
    if (const auto hidden = unclearUserInfo(c.text)) {
      EXPECT_EQ(hidden->first, c.head.size());
      EXPECT_EQ(hidden->second, c.head.size() + c.userInfo.size());
    } else if (url) {
      ASSERT_TRUE(url->user);
      EXPECT_EQ(url->user->username, c.user);
      EXPECT_EQ(url->user->password, c.password);
      EXPECT_EQ(url->host, c.host);
    }
    if (!url) {
      EXPECT_FALSE(hostile::showsPassword(url.error(), c.password)) << url.error();
    }
    const std::string masked = maskURL(c.text, URLMask::asWritten);
    EXPECT_FALSE(hostile::showsPassword(masked, c.password)) << masked;
  }
}

TEST(ParseURL, UnclearUserInformationTakesNothingQuotedIntoTheError) {
  struct Case {
    std::string_view in;
    const char* error;
  } cases[] = {
      {"http://alice:S3cr?etPass@proxy.corp:3128",
       R"(parse "http://xxxxx@proxy.corp:3128": invalid port after host)"},
      {"http://alice:S3cr#et/Pass@proxy.corp:3128",
       R"(parse "http://xxxxx@proxy.corp:3128": invalid port after host)"},
      {"ws://u/%zz@h/ws", R"(parse "ws://xxxxx@h/ws": invalid URL escape)"},
      {"ws://u a/x@h", R"(parse "ws://xxxxx@h": invalid character in host name)"},
      {"ws://[::1]x?@h", R"(parse "ws://xxxxx@h": invalid port after host)"},
      // An '@' in the path of a URL that fails elsewhere hides its authority too: it cannot be
      // told from a password.
      {"ws://h:80x/a@b", R"(parse "ws://xxxxx@b": invalid port after host)"},
      {"http://alice:pw@proxy.corp:31x8?a@", R"(parse "http://xxxxx@": invalid port after host)"},
      // Clear user information keeps the parser's whole story.
      {"http://alice:pw@proxy.corp:31x8",
       R"(parse "http://alice:xxxxx@proxy.corp:xxxxx": invalid port after host)"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error(), c.error);
  }
}

TEST(Escaping, QueryAndPathComponents) {
  EXPECT_EQ(queryEscape("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
  EXPECT_EQ(pathEscape("a b/c;d,e:f@g"), "a%20b%2Fc%3Bd%2Ce:f@g");
  EXPECT_EQ(queryUnescape("a+b%26%C3%A9").value(), "a b&é");
  EXPECT_EQ(pathUnescape("a+b%2F").value(), "a+b/");
  EXPECT_EQ(queryUnescape("a%2").error(), R"(invalid URL escape "%2")");
}

TEST(SplitHostPort, SplitsOrSaysWhy) {
  struct Case {
    std::string_view in;
    const char* host;
    const char* port;
    const char* error;
  } cases[] = {
      {"h:80", "h", "80", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", nullptr},
      {":80", "", "80", nullptr},
      {"h:", "h", "", nullptr},
      {"h", nullptr, nullptr, "address h: missing port in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"a:b:c", nullptr, nullptr, "address a:b:c: too many colons in address"},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"[a]b:80", nullptr, nullptr, "address [a]b:80: missing port in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
      {"[a[b]:80", nullptr, nullptr, "address [a[b]:80: unexpected '[' in address"},
      {"", nullptr, nullptr, "address : missing port in address"},
      {"[[::1]]:100", nullptr, nullptr, "address [[::1]]:100: missing port in address"},
      {"::1:100", nullptr, nullptr, "address ::1:100: too many colons in address"},
      {"[a]:1]", nullptr, nullptr, "address [a]:1]: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    if (c.error) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

}  // namespace
}  // namespace tovarek
