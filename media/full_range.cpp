// The range widening of whole rows: SSE2 16 samples at a time (16-bit products that give the
// same results as the one-sample functions), the one-sample functions for the rest.
#include "media/full_range.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Zel::Media {
namespace {

#if defined(__SSE2__)
// Eight samples widened to 16 bits: luma ((t * 256 + 108) * 9539) >> 21 with t = y - 16 at
// least 0, which equals WidenLuma for every y (the test checks all 256).
__m128i WidenLuma8(__m128i samples) {
  const __m128i t = _mm_subs_epu16(samples, _mm_set1_epi16(16));
  const __m128i x = _mm_add_epi16(_mm_slli_epi16(t, 8), _mm_set1_epi16(108));
  return _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(9539)), 5);
}

// Chroma: x = (max(c, 15) - 128) * 256 - 55 in 16 bits, ((x * 4663 >> 16) + 12 >> 4) + 128,
// which equals WidenChroma for every c once packed to 0..255 (below 15 both give 0).
__m128i WidenChroma8(__m128i samples) {
  const __m128i c = _mm_max_epi16(samples, _mm_set1_epi16(15));
  // Adding 32713 subtracts 128 * 256 + 55 modulo 2^16, which the 16-bit lanes wrap to.
  const __m128i x = _mm_add_epi16(_mm_slli_epi16(c, 8), _mm_set1_epi16(32713));
  const __m128i h = _mm_mulhi_epi16(x, _mm_set1_epi16(4663));
  return _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(h, _mm_set1_epi16(12)), 4),
                       _mm_set1_epi16(128));
}

// Widens the whole 16-sample blocks of the row; returns how many samples it widened.
template <bool kLuma>
size_t WidenBlocks(const uint8_t* source, uint8_t* target, size_t count) {
  const __m128i zero = _mm_setzero_si128();
  size_t x = 0;
  for (; x + 16 <= count; x += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + x));
    const __m128i low = _mm_unpacklo_epi8(bytes, zero);
    const __m128i high = _mm_unpackhi_epi8(bytes, zero);
    const __m128i widened = kLuma ? _mm_packus_epi16(WidenLuma8(low), WidenLuma8(high))
                                  : _mm_packus_epi16(WidenChroma8(low), WidenChroma8(high));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + x), widened);
  }
  return x;
}
#else
template <bool kLuma>
size_t WidenBlocks(const uint8_t*, uint8_t*, size_t) {
  return 0;
}
#endif

template <bool kLuma>
void WidenRow(const uint8_t* source, uint8_t* target, size_t count) {
  for (size_t x = WidenBlocks<kLuma>(source, target, count); x < count; ++x) {
    target[x] = kLuma ? WidenLuma(source[x]) : WidenChroma(source[x]);
  }
}

}  // namespace

void WidenLumaRow(const uint8_t* source, uint8_t* target, size_t count) {
  WidenRow<true>(source, target, count);
}

void WidenChromaRow(const uint8_t* source, uint8_t* target, size_t count) {
  WidenRow<false>(source, target, count);
}

}  // namespace Zel::Media
