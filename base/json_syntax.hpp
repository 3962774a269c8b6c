#pragma once
// The pieces the JSON scanner (json_scanner.hpp) is built from, and those the record decoder uses
// to decode what it found: the nesting limit, the syntax error texts, the fast search through
// string content, and UTF-8 and escape reading.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovarek::json::syntax {

// Deeper documents are refused; the scanner keeps its own stack, so this bounds memory only.
inline constexpr std::size_t kMaxDepth = 10000;

// Where a reader stood when it met a byte it could not take.
enum class Where : std::uint8_t {
  BeginValue,
  BeginKey,
  AfterKey,
  AfterPair,
  AfterElement,
  AfterTop,
  InString,
  InEscape,
  InHexEscape,
  InNumber,
  AfterDot,
  InExponent,
  InLiteral,
};

// "invalid character 'x' looking for beginning of value". For InLiteral, `literal` is the word
// being read and `expected` the byte it needed.
std::string invalidCharacter(char c, Where where, std::string_view literal = {}, char expected = 0);
std::string tooDeep();

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The byte that a two-byte escape "\c" stands for, 0 when c does not form one (\u included).
inline char shortEscape(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
      return c;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// The first byte in [p, end) that is '"', '\\', a control byte or, with kStopAtHigh, a byte of
// 0x80 or above; `end` when there is none. Runs of plain content are skipped 64 bytes at a time.
template <bool kStopAtHigh>
const char* findSpecial(const char* p, const char* end);
extern template const char* findSpecial<true>(const char*, const char*);
extern template const char* findSpecial<false>(const char*, const char*);

// One escape sequence or one non-ASCII character inside string content.
struct Special {
  char32_t cp = 0;         // the code point it stands for (U+FFFD for a bad byte or lone surrogate)
  std::size_t size = 0;    // input bytes it takes
  bool rewritten = false;  // the decoded bytes differ from the input bytes
};

// Decodes the escape or non-ASCII character at p in string content the scanner has checked: *p
// is a byte >= 0x80, or the '\\' of a well-formed escape. A high surrogate escape directly
// followed by a low one forms one pair; any other surrogate, and every byte that does not start a
// well-formed UTF-8 sequence, reads as U+FFFD.
Special readSpecial(const char* p, const char* end);

// Writes cp as UTF-8 at out and returns the number of bytes (1 to 4).
std::size_t encodeUtf8(char32_t cp, char* out);
std::size_t utf8Size(char32_t cp);

}  // namespace tovarek::json::syntax
