/*
 * Words the JSON syntax errors, searches string content for bytes that can't simply be copied, and
 * converts escapes and UTF-8 to code points and back. The functions share no state and fit
 * together through positions and sizes: findSpecial gives the place where plain content stops,
 * readSpecial turns an escape or non-ASCII character there into a code point and an input length,
 * and encodeUtf8 writes a code point as bytes. readSpecial relies on escapes having been checked
 * beforehand, but judges UTF-8 itself.
 */
#include "base/json_syntax.hpp"

#include <cassert>
#include <cstdio>

#include "base/hex_digit.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovarek::json::syntax {
namespace {

// The byte as a one-character literal in single quotes. Bytes outside printable ASCII are shown
// escaped, so a diagnostic never carries raw control bytes or a partial UTF-8 sequence.
std::string quoteChar(char c) {
  // The quote and the backslash are printable, so without their own cases the range test below
  // would show them unescaped.
  switch (c) {
    case '\'':
      return R"('\'')";
    case '\\':
      return R"('\\')";
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    case '\b':
      return R"('\b')";
    case '\f':
      return R"('\f')";
    default:
      break;
  }
  // Where char is signed, a byte such as 0xe9 is negative and would print as ffffffe9; as unsigned
  // it gives '\xe9', which fits buf with its terminator.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string{'\'', c, '\''};
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
  return buf;
}

// InLiteral has no text of its own here because invalidCharacter words that case itself, with the
// literal and the expected byte.
std::string_view context(Where where) {
  switch (where) {
    case Where::BeginValue:
      return "looking for beginning of value";
    case Where::BeginKey:
      return "looking for beginning of object key string";
    case Where::AfterKey:
      return "after object key";
    case Where::AfterPair:
      return "after object key:value pair";
    case Where::AfterElement:
      return "after array element";
    case Where::AfterTop:
      return "after top-level value";
    case Where::InString:
      return "in string literal";
    case Where::InEscape:
      return "in string escape code";
    case Where::InHexEscape:
      return "in \\u hexadecimal character escape";
    case Where::InNumber:
      return "in numeric literal";
    case Where::AfterDot:
      return "after decimal point in numeric literal";
    case Where::InExponent:
      return "in exponent of numeric literal";
    case Where::InLiteral:
      break;
  }
  return "in literal";
}

bool isContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), 0 when it is ill-formed.
// Overlong forms, surrogates and code points above U+10FFFF are ill-formed.
std::size_t wellFormedUtf8(const unsigned char* p, const unsigned char* end, char32_t& cp) {
  const unsigned char c = p[0];
  const std::ptrdiff_t avail = end - p;
  // Lead bytes 0x80 to 0xc1 match no branch: they are continuation bytes, or could only start an
  // overlong form. cp is written only on success.
  if (c >= 0xc2 && c <= 0xdf) {
    if (avail < 2 || !isContinuation(p[1])) return 0;
    cp = (char32_t{c} & 0x1f) << 6 | (p[1] & 0x3f);
    return 2;
  }
  if (c >= 0xe0 && c <= 0xef) {
    if (avail < 3) return 0;
    // The second byte's range does the extra checks: e0 a0 80 is U+0800, the first code point
    // needing three bytes, and ed 9f bf is U+D7FF, the last before the surrogates.
    const unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = c == 0xed ? 0x9f : 0xbf;
    if (p[1] < lo || p[1] > hi || !isContinuation(p[2])) return 0;
    cp = (char32_t{c} & 0x0f) << 12 | (char32_t{p[1]} & 0x3f) << 6 | (p[2] & 0x3f);
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (avail < 4) return 0;
    // Likewise f0 90 80 80 is U+10000 and f4 8f bf bf is U+10FFFF, the two ends of the four-byte
    // range.
    const unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;
    if (p[1] < lo || p[1] > hi || !isContinuation(p[2]) || !isContinuation(p[3])) return 0;
    cp = (char32_t{c} & 0x07) << 18 | (char32_t{p[1]} & 0x3f) << 12 | (char32_t{p[2]} & 0x3f) << 6 |
         (p[3] & 0x3f);
    return 4;
  }
  return 0;
}

// Four hex digits at p, all before end.
bool readHex4(const char* p, const char* end, char32_t& value) {
  if (end - p < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = hexDigitValue(p[i]);
    if (v < 0) return false;
    value = value << 4 | static_cast<char32_t>(v);
  }
  return true;
}

}  // namespace

std::string invalidCharacter(char c, Where where, std::string_view literal, char expected) {
  std::string text = "invalid character ";
  text += quoteChar(c);
  text += ' ';
  // With 'x' after "tru" this reads: invalid character 'x' in literal true (expecting 'e').
  if (where == Where::InLiteral) {
    text += "in literal ";
    text += literal;
    text += " (expecting ";
    text += quoteChar(expected);
    text += ')';
  } else {
    text += context(where);
  }
  return text;
}

std::string tooDeep() { return "nesting deeper than " + std::to_string(kMaxDepth) + " levels"; }

template <bool kStopAtHigh>
const char* findSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const auto special = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i low;
    if constexpr (kStopAtHigh) {
      // As signed bytes, 0x80..0xff are negative: one compare finds them and the control bytes.
      low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    } else {
      // SSE2 has no unsigned byte less-than. The minimum with 0x1f equals the byte only when it is
      // 0x1f or less, so 0x0a is flagged and 0x80 is not.
      low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
    }
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), low);
  };
  // Keys and most values are short: one look at the first 16 bytes mostly ends the search.
  if (end - p >= 16) {
    const int mask = _mm_movemask_epi8(special(p));
    // Bit i of the mask belongs to byte i, so the lowest set bit is the first match: mask 0x48
    // gives p + 3. The zero test must come first, as counting the zeros of 0 is undefined.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
  while (end - p >= 64) {
    const __m128i a = special(p), b = special(p + 16), c = special(p + 32), d = special(p + 48);
    // p stays at the start of the block, and the 16-byte loop below finds the exact byte in it.
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
    p += 64;
  }
  while (end - p >= 16) {
    const int mask = _mm_movemask_epi8(special(p));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  // With SSE2 at most 15 bytes are left here, too few for a full load that stays before end.
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (kStopAtHigh && c >= 0x80)) return p;
  }
  return end;
}
template const char* findSpecial<true>(const char*, const char*);
template const char* findSpecial<false>(const char*, const char*);

Special readSpecial(const char* p, const char* end) {
  Special s;
  if (*p != '\\') {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    s.size = wellFormedUtf8(u, reinterpret_cast<const unsigned char*>(end), s.cp);
    // Only one byte is consumed, so reading resumes at the very next one: e2 82 41 gives U+FFFD
    // twice and then a plain 'A'.
    if (s.size == 0) {
      s.cp = 0xfffd;
      s.size = 1;
      s.rewritten = true;
    }
    return s;
  }
  s.rewritten = true;
  if (const char c = shortEscape(p[1])) {
    s.cp = static_cast<unsigned char>(c);
    s.size = 2;
    return s;
  }
  // The call stands outside the assert because it also fills s.cp, which is needed when asserts
  // are compiled out.
  const bool checked = readHex4(p + 2, end, s.cp);  // the scanner has seen \u and four digits
  assert(checked);
  (void)checked;
  s.size = 6;
  if (s.cp >= 0xd800 && s.cp <= 0xdfff) {
    // The escape after this one may not have been checked yet: it pairs only when well-formed.
    char32_t low = 0;
    if (s.cp <= 0xdbff && end - p >= 12 && p[6] == '\\' && p[7] == 'u' &&
        readHex4(p + 8, end, low) && low >= 0xdc00 && low <= 0xdfff) {
      s.cp = 0x10000 + ((s.cp - 0xd800) << 10) + (low - 0xdc00);
      s.size = 12;
    } else {
      s.cp = 0xfffd;  // the next escape, if any, is read on its own
    }
  }
  return s;
}

// The thresholds must stay equal to those in encodeUtf8, so that a size computed here matches what
// is written there.
std::size_t utf8Size(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// out needs room for utf8Size(cp) bytes, and no terminator is added. U+20AC becomes e2 82 ac.
std::size_t encodeUtf8(char32_t cp, char* out) {
  auto* o = reinterpret_cast<unsigned char*>(out);
  if (cp < 0x80) {
    o[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    o[0] = static_cast<unsigned char>(0xc0 | cp >> 6);
    o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3f));
    return 2;
  }
  if (cp < 0x10000) {
    o[0] = static_cast<unsigned char>(0xe0 | cp >> 12);
    o[1] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3f));
    o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3f));
    return 3;
  }
  o[0] = static_cast<unsigned char>(0xf0 | cp >> 18);
  o[1] = static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3f));
  o[2] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3f));
  o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3f));
  return 4;
}

}  // namespace tovarek::json::syntax
