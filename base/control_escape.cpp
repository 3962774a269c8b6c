#include "base/control_escape.hpp"

namespace tovarek {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether the three bytes at the front of `s` are one of the separators or direction marks that
// make a viewer break or reorder a line: E2 80 8E/8F (U+200E/F), E2 80 A8-AE (U+2028-U+202E),
// E2 81 A6-A9 (U+2066-U+2069).
bool isLayoutMark(std::string_view s) {
  if (s.size() < 3 || static_cast<unsigned char>(s[0]) != 0xE2) return false;
  const auto b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
  if (b1 == 0x80) return b2 == 0x8E || b2 == 0x8F || (b2 >= 0xA8 && b2 <= 0xAE);
  return b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9;
}

// Walks `text` and hands each piece of the escaped form to `put`, which returns false to stop.
template <class Put>
void escapePieces(std::string_view text, Put&& put) {
  char esc[6];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      esc[0] = '\\', esc[1] = 'x', esc[2] = kHex[c >> 4], esc[3] = kHex[c & 15];
      if (!put(std::string_view(esc, 4))) return;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
      const auto low = static_cast<unsigned char>(text[++i]);
      esc[0] = '\\', esc[1] = 'u', esc[2] = '0', esc[3] = '0';
      esc[4] = kHex[low >> 4], esc[5] = kHex[low & 15];
      if (!put(std::string_view(esc, 6))) return;
    } else if (c == 0xE2 && isLayoutMark(text.substr(i))) {
      const char32_t cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
      i += 2;
      esc[0] = '\\', esc[1] = 'u';
      for (int k = 0; k < 4; ++k) esc[2 + k] = kHex[(cp >> (12 - 4 * k)) & 15];
      if (!put(std::string_view(esc, 6))) return;
    } else {
      // Plain bytes go out in runs, not one by one.
      std::size_t end = i + 1;
      while (end < text.size()) {
        const auto d = static_cast<unsigned char>(text[end]);
        if (d < 0x20 || d == 0x7F || d == 0xC2 || d == 0xE2) break;
        ++end;
      }
      if (!put(text.substr(i, end - i))) return;
      i = end - 1;
    }
  }
}

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string escapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escapePieces(text, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

std::size_t escapeControlBytesInto(std::string_view text, char* out, std::size_t room) {
  std::size_t used = 0;
  escapePieces(text, [&](std::string_view piece) {
    // A run of plain bytes may be taken in part, as long as no UTF-8 sequence is split.
    std::size_t n = piece.size();
    if (n > room - used) {
      if (piece[0] == '\\') return false;
      n = room - used;
      while (n > 0 && n < piece.size() && continuationByte(piece[n])) --n;
    }
    piece.copy(out + used, n);
    used += n;
    return n == piece.size();
  });
  return used;
}

std::string outsideText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return escapeControlBytes(text);
  std::size_t headEnd = limit * 3 / 4;
  std::size_t tailBegin = text.size() - (limit - headEnd);
  while (headEnd > 0 && continuationByte(text[headEnd])) --headEnd;
  while (tailBegin < text.size() && continuationByte(text[tailBegin])) ++tailBegin;
  std::string out = escapeControlBytes(text.substr(0, headEnd));
  out += "...[" + std::to_string(tailBegin - headEnd) + " bytes left out]...";
  out += escapeControlBytes(text.substr(tailBegin));
  return out;
}

}  // namespace tovarek
