#pragma once

// Sixteen bytes of a text at a time, where the processor has SSE2: loads and stores that need no
// alignment, and the mask of the bytes that a JSON text must escape (bit i stands for byte i).
// The vector registers need no saving, so a short text costs no more than its few steps.

#if defined(__SSE2__)
#include <emmintrin.h>

namespace llm::bytes16 {

inline __m128i load16(const char *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
inline void store16(char *d, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(d), v); }

// The bytes below 0x20, quotes and backslashes.
inline unsigned escapeMask16(__m128i v) {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}

} // namespace llm::bytes16
#endif
