// Vector bulk decoders for x86, chosen at run time: SSSE3 takes 16 characters a step, AVX2 32.
//
// Each step classifies the characters by their two nibbles: a table lookup on the low nibble and
// one on the high nibble each give a set of bits, and a byte is in the alphabet exactly when the
// two sets share none. The same high nibble (with "/" moved to a slot of its own) picks the
// offset that turns a character into its value. Multiply-adds then pack four 6-bit values into
// three bytes per 32-bit lane, and a shuffle closes the gaps.
//
// In place: a step loads its whole block before it stores, and its store (wider than the bytes it
// produces) starts at the output position, which is never above the block's start; so it only
// overwrites input already read. When the store would reach past the input consumed, we leave
// the rest to the narrower decoders.
//
// Windows gives a stack aligned to 16 bytes only, and GCC there would spill 256-bit values with
// aligned moves. The AVX2 step therefore passes no vector to an out-of-line call and keeps few
// enough live values to stay in registers.

#include "base/base64_bulk.hpp"

#ifdef TOVAREK_BASE64_X86

#include <immintrin.h>

#define TOVAREK_TARGET(isa) __attribute__((target(isa)))
#define TOVAREK_ALWAYS_INLINE inline __attribute__((always_inline))

namespace tovarek::base64_detail {
namespace {

// Bits by low nibble and by high nibble; a byte is in the alphabet when they share none.
#define TOVAREK_LOW_NIBBLE_CLASSES \
  0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A
#define TOVAREK_HIGH_NIBBLE_CLASSES \
  0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10
// Offset from character to value by high nibble; slot 1 is "/" (0x2F), whose "+" neighbours in
// the same nibble need another offset.
#define TOVAREK_VALUE_OFFSETS 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0
// After the multiply-adds each 32-bit lane holds its three bytes, low byte first.
#define TOVAREK_PACK_ORDER 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1

constexpr int kPairWeights = 0x01400140;  // first * 64 + second, for each pair of values
constexpr int kQuadWeights = 0x00011000;  // first pair * 4096 + second pair

// Counted in a loop rather than with a bit scan: a branch the CPU predicts (text broken into lines
// of one width puts the break at the same place each time) lets it load the next block at once,
// where the bit scan would make it wait for this block's classification. Half again as fast on
// text in 76-column lines.
inline std::size_t goodGroupsBefore(unsigned badMask) {
  std::size_t groups = 0;
  for (; (badMask & 0xF) == 0; badMask >>= 4) ++groups;
  return groups;
}

TOVAREK_TARGET("ssse3")
TOVAREK_ALWAYS_INLINE __m128i valuesSsse3(__m128i chars, unsigned& badMask) {
  const __m128i nibble = _mm_set1_epi8(0x2F);  // doubles as "/"
  const __m128i high = _mm_and_si128(_mm_srli_epi32(chars, 4), nibble);
  const __m128i low = _mm_and_si128(chars, nibble);
  const __m128i bad =
      _mm_and_si128(_mm_shuffle_epi8(_mm_setr_epi8(TOVAREK_LOW_NIBBLE_CLASSES), low),
                    _mm_shuffle_epi8(_mm_setr_epi8(TOVAREK_HIGH_NIBBLE_CLASSES), high));
  badMask =
      ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128()))) & 0xFFFFu;
  const __m128i slot = _mm_add_epi8(_mm_cmpeq_epi8(chars, nibble), high);
  return _mm_add_epi8(chars, _mm_shuffle_epi8(_mm_setr_epi8(TOVAREK_VALUE_OFFSETS), slot));
}

TOVAREK_TARGET("ssse3")
TOVAREK_ALWAYS_INLINE void storeSsse3(unsigned char* to, __m128i values) {
  const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(kPairWeights));
  const __m128i lanes = _mm_madd_epi16(pairs, _mm_set1_epi32(kQuadWeights));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                   _mm_shuffle_epi8(lanes, _mm_setr_epi8(TOVAREK_PACK_ORDER)));
}

TOVAREK_TARGET("avx2")
TOVAREK_ALWAYS_INLINE __m256i valuesAvx2(__m256i chars, unsigned& badMask) {
  const __m256i nibble = _mm256_set1_epi8(0x2F);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi32(chars, 4), nibble);
  const __m256i low = _mm256_and_si256(chars, nibble);
  const __m256i bad = _mm256_and_si256(
      _mm256_shuffle_epi8(_mm256_setr_epi8(TOVAREK_LOW_NIBBLE_CLASSES, TOVAREK_LOW_NIBBLE_CLASSES),
                          low),
      _mm256_shuffle_epi8(
          _mm256_setr_epi8(TOVAREK_HIGH_NIBBLE_CLASSES, TOVAREK_HIGH_NIBBLE_CLASSES), high));
  badMask =
      ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bad, _mm256_setzero_si256())));
  const __m256i slot = _mm256_add_epi8(_mm256_cmpeq_epi8(chars, nibble), high);
  return _mm256_add_epi8(
      chars,
      _mm256_shuffle_epi8(_mm256_setr_epi8(TOVAREK_VALUE_OFFSETS, TOVAREK_VALUE_OFFSETS), slot));
}

TOVAREK_TARGET("avx2")
TOVAREK_ALWAYS_INLINE void storeAvx2(unsigned char* to, __m256i values) {
  const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(kPairWeights));
  const __m256i lanes = _mm256_madd_epi16(pairs, _mm256_set1_epi32(kQuadWeights));
  const __m256i packed =
      _mm256_shuffle_epi8(lanes, _mm256_setr_epi8(TOVAREK_PACK_ORDER, TOVAREK_PACK_ORDER));
  // Twelve bytes sit at the bottom of each 128-bit half; bring the two runs together.
  _mm256_storeu_si256(
      reinterpret_cast<__m256i*>(to),
      _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7)));
}

}  // namespace

TOVAREK_TARGET("ssse3") Cursor bulkSsse3(unsigned char* text, std::size_t size, Cursor at) {
  while (size - at.in >= 16) {
    unsigned badMask;
    const __m128i values =
        valuesSsse3(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at.in)), badMask);
    if (badMask == 0) {
      storeSsse3(text + at.out, values);
      at.in += 16;
      at.out += 12;
      continue;
    }
    const std::size_t groups = goodGroupsBefore(badMask);
    if (at.in + 4 * groups - at.out < 16) break;
    storeSsse3(text + at.out, values);
    at.in += 4 * groups;
    at.out += 3 * groups;
    if (!skipLineBreaksBetweenGroups(text, size, at)) return at;
  }
  return bulkScalar(text, size, at);
}

TOVAREK_TARGET("avx2") Cursor bulkAvx2(unsigned char* text, std::size_t size, Cursor at) {
  while (size - at.in >= 32) {
    unsigned badMask;
    const __m256i values =
        valuesAvx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at.in)), badMask);
    if (badMask == 0) {
      storeAvx2(text + at.out, values);
      at.in += 32;
      at.out += 24;
      continue;
    }
    const std::size_t groups = goodGroupsBefore(badMask);
    if (at.in + 4 * groups - at.out < 32) break;
    storeAvx2(text + at.out, values);
    at.in += 4 * groups;
    at.out += 3 * groups;
    if (!skipLineBreaksBetweenGroups(text, size, at)) return at;
  }
  return bulkSsse3(text, size, at);
}

}  // namespace tovarek::base64_detail

#endif
