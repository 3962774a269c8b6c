/*
 * Decodes Base64 in place by alternating two decoders that pass one Cursor between them. A bulk
 * decoder runs until something stops it, then decodeGroupExactly takes a single group and decides
 * whether the loop goes on. Only the exact decoder ends the decoding and fills in the result.
 * Encoding is a separate single pass into a string sized beforehand.
 */
#include "base/base64.hpp"

#include "base/base64_bulk.hpp"

namespace tovarek {
namespace base64_detail {
namespace {

// One group under the full rules, from `at` on: line breaks anywhere, pads, the end of the text
// and every fault with its offset. Returns true when a whole group of four was decoded and more
// may follow; false when the decoding has ended, with `result` filled in.
bool decodeGroupExactly(unsigned char* text, std::size_t size, Cursor& at, Base64Decoded& result) {
  unsigned char v[4];
  std::size_t i = at.in;
  for (std::size_t j = 0; j < 4; ++j) {
    i = skipLineBreaks(text, size, i);
    if (i == size) {
      // The end of the text is a clean finish only at a group boundary. "QUJDRA" ends after two
      // characters of its second group and fails with offset 6 - 2 = 4.
      if (j == 0) {
        result.size = at.out;
      } else {
        result.errorOffset = size - j;
      }
      return false;
    }
    const unsigned char c = text[i++];
    v[j] = kAlphabetValue[c];
    if (v[j] != kNotAlphabet) continue;
    // One character carries only 6 bits, less than a byte, so a pad needs at least two characters
    // before it.
    if (c != '=' || j < 2) {
      result.errorOffset = i - 1;
      return false;
    }
    if (j == 2) {  // "=" in third place needs a second one, past any line breaks
      i = skipLineBreaks(text, size, i);
      if (i == size) {
        result.errorOffset = size;
        return false;
      }
      if (text[i] != '=') {
        result.errorOffset = i - 1;
        return false;
      }
      ++i;
    }
    // Padding closes the text: only line breaks may follow it.
    i = skipLineBreaks(text, size, i);
    if (i < size) {
      result.errorOffset = i;
      return false;
    }
    // Leftover low bits of the last character are dropped, not checked.
    text[at.out] = static_cast<unsigned char>(v[0] << 2 | v[1] >> 4);
    if (j == 3) text[at.out + 1] = static_cast<unsigned char>(v[1] << 4 | v[2] >> 2);
    // j is the place of the first pad: "QQ==" stops at 2 and adds one byte, "QUI=" stops at 3 and
    // adds two.
    result.size = at.out + j - 1;
    return false;
  }
  text[at.out] = static_cast<unsigned char>(v[0] << 2 | v[1] >> 4);
  text[at.out + 1] = static_cast<unsigned char>(v[1] << 4 | v[2] >> 2);
  text[at.out + 2] = static_cast<unsigned char>(v[2] << 6 | v[3]);
  at = {i, at.out + 3};
  return true;
}

BulkDecoder fastestBulkDecoder() {
#ifdef TOVAREK_BASE64_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return bulkAvx2;
  if (__builtin_cpu_supports("ssse3")) return bulkSsse3;
#endif
  return bulkScalar;
}

}  // namespace

Cursor bulkScalar(unsigned char* text, std::size_t size, Cursor at) {
  while (size - at.in >= 4) {
    const unsigned a = kAlphabetValue[text[at.in]];
    const unsigned b = kAlphabetValue[text[at.in + 1]];
    const unsigned c = kAlphabetValue[text[at.in + 2]];
    const unsigned d = kAlphabetValue[text[at.in + 3]];
    // Alphabet values stay below 64, so one test of the top bit covers all four characters.
    if (((a | b | c | d) & 0x80) != 0) {
      // A break inside the group leaves the cursor where it is, and the loop ends there.
      if (skipLineBreaksBetweenGroups(text, size, at)) continue;
      break;
    }
    // "TWFu" has the values 19, 22, 5 and 46, which join to 0x4D616E, the bytes of "Man".
    const unsigned bits = a << 18 | b << 12 | c << 6 | d;
    text[at.out] = static_cast<unsigned char>(bits >> 16);
    text[at.out + 1] = static_cast<unsigned char>(bits >> 8);
    text[at.out + 2] = static_cast<unsigned char>(bits);
    at.in += 4;
    at.out += 3;
  }
  return at;
}

std::vector<NamedBulkDecoder> usableBulkDecoders() {
  std::vector<NamedBulkDecoder> all{{"scalar", bulkScalar}};
#ifdef TOVAREK_BASE64_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("ssse3")) all.push_back({"ssse3", bulkSsse3});
  if (__builtin_cpu_supports("avx2")) all.push_back({"avx2", bulkAvx2});
#endif
  return all;
}

Base64Decoded decodeInPlaceWith(BulkDecoder bulk, std::span<char> text) {
  auto* bytes = reinterpret_cast<unsigned char*>(text.data());
  Cursor at;
  Base64Decoded result;
  // Each further round has consumed a whole group, so the loop ends. Empty text ends in the first
  // round with size 0.
  do {
    at = bulk(bytes, text.size(), at);
  } while (decodeGroupExactly(bytes, text.size(), at, result));
  return result;
}

}  // namespace base64_detail

std::string Base64Decoded::errorText() const {
  if (!errorOffset) return {};
  return "illegal base64 data at input byte " + std::to_string(*errorOffset);
}

Base64Decoded decodeBase64InPlace(std::span<char> text) {
  // The CPU is asked once, on the first call; later calls reuse the choice.
  static const base64_detail::BulkDecoder bulk = base64_detail::fastestBulkDecoder();
  return base64_detail::decodeInPlaceWith(bulk, text);
}

std::string encodeBase64(std::span<const std::uint8_t> bytes) {
  using base64_detail::kAlphabet;
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.resize((bytes.size() + 2) / 3 * 4);
  char* o = out.data();
  std::size_t i = 0;
  for (; bytes.size() - i >= 3; i += 3) {
    const unsigned bits = unsigned{bytes[i]} << 16 | unsigned{bytes[i + 1]} << 8 | bytes[i + 2];
    *o++ = kAlphabet[bits >> 18];
    *o++ = kAlphabet[bits >> 12 & 63];
    *o++ = kAlphabet[bits >> 6 & 63];
    *o++ = kAlphabet[bits & 63];
  }
  // One or two bytes remain, and absent bits count as zero: "M" becomes "TQ==".
  if (const std::size_t left = bytes.size() - i; left > 0) {
    const unsigned bits = unsigned{bytes[i]} << 16 | (left == 2 ? unsigned{bytes[i + 1]} << 8 : 0);
    *o++ = kAlphabet[bits >> 18];
    *o++ = kAlphabet[bits >> 12 & 63];
    *o++ = left == 2 ? kAlphabet[bits >> 6 & 63] : '=';
    *o++ = '=';
  }
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  return encodeBase64(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace tovarek
