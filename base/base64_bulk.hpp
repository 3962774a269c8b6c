#pragma once
// Inside the Base64 decoder: the bulk decoders that race through runs of clean groups, one per
// instruction set, and the decoder driven by a chosen one. Only the decoder, its tests, its fuzzer
// and its benchmark look in here; everyone else uses base/base64.hpp.
//
// A bulk decoder decodes whole groups of four alphabet characters, starting at a group boundary,
// stepping over line breaks between groups, and stops in front of the first group that holds any
// other byte (CR, LF, "=", a fault) or that would run past the end. The exact rule-by-rule decoder
// then takes that one group, so every offset it reports is the one the rules give, whatever the
// bulk decoder did before.
//
// In place: the output position never passes the input position, and a bulk decoder writes
// only over input it has already read; bytes from the returned input position on are untouched.

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "base/base64.hpp"

namespace tovarek::base64_detail {

struct Cursor {
  std::size_t in = 0;   // next input byte to read, at a group boundary
  std::size_t out = 0;  // next output byte to write; never above `in`
};

constexpr bool isLineBreak(unsigned char c) { return c == '\r' || c == '\n'; }

inline std::size_t skipLineBreaks(const unsigned char* text, std::size_t size, std::size_t i) {
  while (i < size && isLineBreak(text[i])) ++i;
  return i;
}

// Line breaks between two groups change nothing, so a bulk decoder may step over them and go on.
// Returns whether there were any.
inline bool skipLineBreaksBetweenGroups(const unsigned char* text, std::size_t size, Cursor& at) {
  const std::size_t from = at.in;
  at.in = skipLineBreaks(text, size, at.in);
  return at.in != from;
}

using BulkDecoder = Cursor (*)(unsigned char* text, std::size_t size, Cursor at);

inline constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each alphabet character; kNotAlphabet, with its top bit set, for every other byte.
inline constexpr unsigned char kNotAlphabet = 0xFF;
inline constexpr std::array<unsigned char, 256> kAlphabetValue = [] {
  std::array<unsigned char, 256> table{};
  table.fill(kNotAlphabet);
  for (unsigned char i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}();

Cursor bulkScalar(unsigned char* text, std::size_t size, Cursor at);
#if defined(__x86_64__) || defined(__i386__)
#define TOVAREK_BASE64_X86 1
Cursor bulkSsse3(unsigned char* text, std::size_t size, Cursor at);
Cursor bulkAvx2(unsigned char* text, std::size_t size, Cursor at);
#endif

struct NamedBulkDecoder {
  const char* name;
  BulkDecoder decode;
};

// Every bulk decoder this CPU can run, the portable one first and the one in use last.
std::vector<NamedBulkDecoder> usableBulkDecoders();

Base64Decoded decodeInPlaceWith(BulkDecoder bulk, std::span<char> text);

}  // namespace tovarek::base64_detail
