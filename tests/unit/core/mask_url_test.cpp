#include "core/mask_url.hpp"

#include <gtest/gtest.h>

#include "tests/unit/hostile_user_info.hpp"

namespace tovarek::core {
namespace {

TEST(MaskURL, CutsLongPathSegmentsAndQueryValues) {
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
  for (const auto& c : cases) EXPECT_EQ(maskURL(c.in), c.want ? c.want : c.in) << c.in;
}

TEST(MaskURL, NeverShowsAPiecePastedIntoAPassword) {
  for (const auto& c : hostile::urls(false)) {
    const std::string masked = maskURL(c.text);
    EXPECT_FALSE(hostile::showsPassword(masked, c.password)) << c.text << " -> " << masked;
  }
}

}  // namespace
}  // namespace tovarek::core
