/*
 * Turns arbitrary bytes into escaped JSON or HTML text in one pass. Both public functions hand a
 * small escape callback to one shared loop, which decodes a code point, offers it to the callback
 * and writes it back as UTF-8 if the callback declines. Output is appended to the caller's string,
 * and no state outlives a call.
 */
#include "status/text_out.hpp"

#include <cstdint>
#include <cstdio>

namespace tovarek::status {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point that starts at `text[i]` and its length in bytes. An invalid sequence (a stray
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF, a sequence cut short)
// yields U+FFFD for its first byte alone, so that what follows is read afresh.
char32_t nextCodePoint(std::string_view text, std::size_t i, std::size_t& length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  length = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t cp;
  char32_t least;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; longer overlong
  // forms are caught by `least` below.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1Fu, least = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0Fu, least = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07u, least = 0x10000;
  } else {
    return kReplacement;
  }
  // The remaining size counts the lead byte too, so E2 82 at the end (2 left, need 2) is refused
  // before a byte past the text is read.
  if (text.size() - i <= need) return kReplacement;
  for (std::size_t k = 1; k <= need; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  // Raised only for a complete sequence; the earlier returns leave 1, so the caller steps over a
  // single byte.
  length = need + 1;
  return cp;
}

// U+20AC, for example, takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// `escape` returns true when it has written `cp` itself.
template <class Escape>
void appendValid(std::string& out, std::string_view text, Escape escape) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    const char32_t cp = nextCodePoint(text, i, length);
    if (!escape(out, cp)) appendUtf8(out, cp);
    i += length;
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  appendValid(out, text, [](std::string& o, char32_t cp) {
    switch (cp) {
      case '"':
        o += "\\\"";
        return true;
      case '\\':
        o += "\\\\";
        return true;
      case '\n':
        o += "\\n";
        return true;
      case '\t':
        o += "\\t";
        return true;
      default:
        break;
    }
    // No code point above U+2029 gets in here, so four hex digits do, and six characters plus the
    // terminator fit `buf`.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(cp));
      o += buf;
      return true;
    }
    return false;
  });
  out += '"';
}

void appendHtmlText(std::string& out, std::string_view text) {
  appendValid(out, text, [](std::string& o, char32_t cp) {
    switch (cp) {
      case '&':
        o += "&amp;";
        return true;
      case '<':
        o += "&lt;";
        return true;
      case '>':
        o += "&gt;";
        return true;
      case '"':
        o += "&#34;";
        return true;
      case '\'':
        o += "&#39;";
        return true;
      default:
        return false;
    }
  });
}

}  // namespace tovarek::status
