#include "base/quote.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace tovarek {
namespace {

struct Range {
  char32_t lo, hi;
};

// Code points that do not print, beyond the C0/C1 controls: separators other than the blank,
// format characters (bidi controls, zero-width characters, the byte-order mark, tags), private use
// and the non-characters of the BMP. Unassigned code points of the assigned planes print as
// themselves: keeping a table of them per Unicode version is not worth it for log texts.
constexpr Range kNotPrintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
    {0x40000, 0xDFFFF}, {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

// Decodes one UTF-8 sequence at the front of `s`. Returns the code point and its length, or a
// length of 0 when the bytes are not a valid sequence (overlong, surrogate, beyond U+10FFFF,
// truncated).
std::pair<char32_t, std::size_t> decodeUtf8(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t n;
  char32_t cp;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < n) return {0, 0};
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

bool isPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return false;
  if ((c & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  const auto it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), c,
                                   [](char32_t v, const Range& r) { return v < r.lo; });
  return it == std::begin(kNotPrintable) || c > std::prev(it)->hi;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const auto [cp, len] = decodeUtf8(text);
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const std::string_view raw = text.substr(0, len);
    text.remove_prefix(len);
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += char(cp);
      continue;
    }
    if (isPrintable(cp)) {
      out += raw;
      continue;
    }
    static constexpr std::string_view kControls = "\a\b\f\n\r\t\v", kLetters = "abfnrtv";
    if (const std::size_t i = kControls.find(char(cp)); cp < 0x20 && i != kControls.npos) {
      out += '\\';
      out += kLetters[i];
      continue;
    }
    if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      appendHex(out, cp, 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out += "\\U";
      appendHex(out, cp, 8);
    }
  }
  out += '"';
  return out;
}

}  // namespace tovarek
