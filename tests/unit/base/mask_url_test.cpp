#include "base/mask_url.hpp"

#include <gtest/gtest.h>

#include "base/url.hpp"
#include "tests/unit/hostile_user_info.hpp"

namespace tovarek {
namespace {

// The start line's form.
TEST(MaskURL, RewrittenCutsLongPiecesAndHidesThePassword) {
  struct Case {
    std::string_view in;
    const char* want;  // nullptr: unchanged
  } cases[] = {
      {"", nullptr},
      {"WSS://Backend.Example:8443/ws/agent?tenant=t1&v=2#top",
       "wss://Backend.Example:8443/ws/agent?tenant=t1&v=2#top"},
      {"wss://h/ws/abcdefg", nullptr},
      {"wss://h/ws/abcdefgh", "wss://h/ws/abcd%2A%2A%2A%2A"},
      {"ws://h/ws/abcdefghij/x", "ws://h/ws/abcd%2A%2A%2A%2A/x"},
      {"ws://h//abcdefgh//", "ws://h//abcd%2A%2A%2A%2A//"},
      {"ws://h/abcd****", "ws://h/abcd%2A%2A%2A%2A"},  // cut to what it was: still escaped
      // Lengths are decoded bytes; a cut may split a character.
      {"wss://h/ws/%E4%B8%AD%E6%96%87%41", nullptr},
      {"wss://h/ws/中文中文", "wss://h/ws/%E4%B8%AD%E6%2A%2A%2A%2A"},
      {"wss://h/ws/%E4%B8%AD%E6%96%87%E4%B8%AD", "wss://h/ws/%E4%B8%AD%E6%2A%2A%2A%2A"},
      // Untouched paths are written as configured when that is a valid escaping.
      {"ws://h/a%2fb/[x]!*'(", nullptr},
      {"ws://h/abc%2fdefghijk", "ws://h/abc/defg%2A%2A%2A%2A"},  // split where decoded
      {"ws://h/a b", "ws://h/a%20b"},
      {"ws://h/abcdefgh/[x]", "ws://h/abcd%2A%2A%2A%2A/%5Bx%5D"},
      // User information.
      {"wss://user:secret@h/ws", "wss://user:%2A%2A%2A%2A@h/ws"},
      {"wss://user:s@h/ws", "wss://user:%2A%2A%2A%2A@h/ws"},
      {"wss://user:@h/ws", nullptr},
      {"wss://user@h/ws", nullptr},
      // Query: long values are cut, keys and short values stay as written; the fragment stays.
      {"wss://h/ws?token=abcdefghij&t=short&flag&k=&abcdefghij=1",
       "wss://h/ws?token=abcd%2A%2A%2A%2A&t=short&flag&k=&abcdefghij=1"},
      {"wss://h/ws?k=abcdefg&k2=%41bcdefg", nullptr},
      {"wss://h/ws?k=abcdefgh", "wss://h/ws?k=abcd%2A%2A%2A%2A"},
      {"wss://h/ws?k=a%20bcdefgh", "wss://h/ws?k=a+bc%2A%2A%2A%2A"},
      {"wss://h/ws?k=%zzabcdefgh", "wss://h/ws?k=%25zza%2A%2A%2A%2A"},
      {"wss://h/ws?", nullptr},
      // A bare item is measured whole: it may be a token.
      {"wss://h/ws?eyJhbGciOiJIUzI1NiJ9.e30&flag&abcdefg",
       "wss://h/ws?eyJh%2A%2A%2A%2A&flag&abcdefg"},
      {"wss://h/ws?%65yJhbGciOi", "wss://h/ws?eyJh%2A%2A%2A%2A"},
      // So is a fragment, cut decoded like the path.
      {"wss://h/ws#access_token=abcdefghijkl", "wss://h/ws#acce%2A%2A%2A%2A"},
      {"wss://h/ws#%E4%B8%AD%E6%96%87%E4%B8%AD", "wss://h/ws#%E4%B8%AD%E6%2A%2A%2A%2A"},
      {"wss://h/ws#abcdefg", nullptr},
      {"wss://[fe80::1%25eth0]:8443/", nullptr},
      // Text that does not parse is masked as far as its raw form shows the parts.
      {"ws://u:secret@h/%zz/abcdefghij?k=0123456789", "ws://u:xxxxx@h/%zz/abcd****?k=0123****"},
      {"ws://h/%zz", nullptr},
      // An '@' after the host: a password may hold the '/', '?' or '#' in front of it, so nothing
      // from "//" to the last '@' shows, whether the rest parses or not.
      {"wss://bob:9731?Kw7z@backend.example/ws", "wss://%2A%2A%2A%2A@backend.example/ws"},
      {"wss://bob:S3cr?etPass@backend.example/ws/abcdefghij",
       "wss://%2A%2A%2A%2A@backend.example/ws/abcd%2A%2A%2A%2A"},
      {"wss://h/ws?mail=a@b.example", "wss://%2A%2A%2A%2A@b.example"},
      {"wss://h/ws?mail=a@b c", "wss://%2A%2A%2A%2A@"},
      {"ws://u:S3cr?et@h/%zz/abcdefghij", "ws://xxxxx@h/%zz/abcd****"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(maskURL(c.in, URLMask::rewritten), c.want ? c.want : c.in) << c.in;
}

// The error texts' form.
TEST(MaskURL, AsWrittenHidesPasswordsAndLongPiecesOfAnyText) {
  struct Case {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"ws://u:secret@h:1/ws/abcdefghij/x?k=0123456789&s=ab&flag#frag0123456789",
       "ws://u:xxxxx@h:1/ws/abcd****/x?k=0123****&s=ab&flag#frag****"},
      // Bare query items are measured whole, like values; so are fragments.
      {"ws://h/?eyJhbGciOiJIUzI1NiJ9&abcdefg#abcdefg", "ws://h/?eyJh****&abcdefg#abcdefg"},
      // An '@' after the host: nothing from "//" to the last '@' shows.
      {"http://alice:S3cr?etPass@proxy.corp:3128", "http://xxxxx@proxy.corp:3128"},
      {"ws://h/ws?mail=a@b.example/abcdefghij", "ws://xxxxx@b.example/abcd****"},
      {"ws://u:@h/abcdefg", "ws://u:@h/abcdefg"},
      {"ws://u@h", "ws://u@h"},
      {"ws://h/%E4%B8%AD%E6%96%87", "ws://h/%E4****"},
      {"ws://h/ab%E4%B8%AD", "ws://h/ab****"},
      {"ws://h/a%20bcdefg", "ws://h/a%20****"},
      {"no url at all", "no u****"},
      {"h:1/abcdefgh", "h:1/abcd****"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskURL(c.in, URLMask::asWritten), c.want) << c.in;
}

TEST(MaskURL, NeverShowsAPiecePastedIntoAPassword) {
  for (const URLMask form : {URLMask::rewritten, URLMask::asWritten}) {
    for (const auto& c : hostile::urls(false)) {
      const std::string masked = maskURL(c.text, form);
      EXPECT_FALSE(hostile::showsPassword(masked, c.password)) << c.text << " -> " << masked;
    }
  }
}

// A password pasted without its host stands where the port belongs. Whatever is not all digits
// there is hidden as a password is, in both forms and in the parser's failure text.
TEST(MaskURL, APasswordInThePortsPlaceNeverShows) {
  struct Case {
    std::string_view in;
    const char* masked;  // both forms: a URL with such a port does not parse
    const char* error;
  } cases[] = {
      {"http://alice:PaSsWoRd99", "http://alice:xxxxx",
       R"(parse "http://alice:xxxxx": invalid port after host)"},
      {"ws://alice:PaSsWoRd99/ws", "ws://alice:xxxxx/ws",
       R"(parse "ws://alice:xxxxx/ws": invalid port after host)"},
      {"socks5://alice:PaSsWoRd99?x=1", "socks5://alice:xxxxx?x=1",
       R"(parse "socks5://alice:xxxxx?x=1": invalid port after host)"},
      // A password holding ':' loses every piece after the host's first ':'.
      {"http://alice:Pa:SsWoRd99", "http://alice:xxxxx",
       R"(parse "http://alice:xxxxx": invalid port after host)"},
      {"http://bob:pw@proxy.corp:PaSsWoRd99", "http://bob:xxxxx@proxy.corp:xxxxx",
       R"(parse "http://bob:xxxxx@proxy.corp:xxxxx": invalid port after host)"},
      {"ws://[::1]:PaSsWoRd99/", "ws://[::1]:xxxxx/",
       R"(parse "ws://[::1]:xxxxx/": invalid port after host)"},
      {"ws://[::1]PaSsWoRd99/", "ws://[::1]xxxxx/",
       R"(parse "ws://[::1]xxxxx/": invalid port after host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto parsed = parseURL(c.in);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
    EXPECT_EQ(maskURL(c.in, URLMask::rewritten), c.masked);
    EXPECT_EQ(maskURL(c.in, URLMask::asWritten), c.masked);
  }
  // A port of digits is no secret, however wrong.
  for (const std::string_view in : {"ws://alice:8080/ws", "http://h:99999", "ws://[::1]:0/"}) {
    EXPECT_EQ(maskURL(in, URLMask::asWritten), in);
  }
}

}  // namespace
}  // namespace tovarek
