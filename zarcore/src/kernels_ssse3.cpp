// SSSE3 kernels: chroma interpolation by byte-pair multiply-adds. Built with
// -mssse3 and installed only on processors that have it; everything here
// has internal linkage, so no form built for SSSE3 can stand in for a
// baseline one.
#if defined(ZAR_VECTOR_KERNELS) && defined(__x86_64__)

#include <tmmintrin.h>

#include <cstdint>
#include <cstring>

#include "kernels.h"

namespace {

typedef unsigned char pel;

inline uint32_t load32(const pel* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline uint16_t load16(const pel* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// The sample pairs (s[c], s[c + 1]) of a row, c = 0 .. W - 1, in the low
// 2W bytes (reading exactly columns 0 .. W).
template <int W>
inline __m128i row_pairs(const pel* s) {
  if constexpr (W == 8) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)s),
                             _mm_loadl_epi64((const __m128i*)(s + 1)));
  } else if constexpr (W == 4) {
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128((int)load32(s)), _mm_cvtsi32_si128((int)load32(s + 1)));
  } else {
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(load16(s)), _mm_cvtsi32_si128(load16(s + 1)));
  }
}

// Two rows' pairs in one register (W of 4 or 2).
template <int W>
inline __m128i join_rows(__m128i a, __m128i b) {
  if constexpr (W == 4)
    return _mm_unpacklo_epi64(a, b);
  else
    return _mm_unpacklo_epi32(a, b);
}

// Rows of W samples (W of 8: one row; 4 and 2: two rows, the first in the low bytes).
template <int W>
inline void store_out(pel* d, int ds, __m128i words) {
  const __m128i b = _mm_packus_epi16(words, words);
  if constexpr (W == 8) {
    _mm_storel_epi64((__m128i*)d, b);
  } else if constexpr (W == 4) {
    const uint64_t v = (uint64_t)_mm_cvtsi128_si64(b);
    memcpy(d, &v, 4);
    memcpy(d + ds, (const char*)&v + 4, 4);
  } else {
    const uint32_t v = (uint32_t)_mm_cvtsi128_si32(b);
    memcpy(d, &v, 2);
    memcpy(d + ds, (const char*)&v + 2, 2);
  }
}

template <int W>
void chroma_block(const pel* src, int ss, pel* dst, int ds, int h, __m128i k0, __m128i k1,
                  __m128i half, int shift) {
  const __m128i count = _mm_cvtsi32_si128(shift);
  if constexpr (W == 8) {
    __m128i top = row_pairs<8>(src);
    for (int r = 0; r < h; ++r) {
      const __m128i bottom = row_pairs<8>(src + (r + 1) * ss);
      const __m128i v = _mm_add_epi16(_mm_maddubs_epi16(top, k0), _mm_maddubs_epi16(bottom, k1));
      store_out<8>(dst + r * ds, ds, _mm_srl_epi16(_mm_add_epi16(v, half), count));
      top = bottom;
    }
  } else {
    __m128i top = row_pairs<W>(src);
    for (int r = 0; r < h; r += 2) {
      const __m128i mid = row_pairs<W>(src + (r + 1) * ss);
      const __m128i bottom = row_pairs<W>(src + (r + 2) * ss);
      const __m128i v = _mm_add_epi16(_mm_maddubs_epi16(join_rows<W>(top, mid), k0),
                                      _mm_maddubs_epi16(join_rows<W>(mid, bottom), k1));
      store_out<W>(dst + r * ds, ds, _mm_srl_epi16(_mm_add_epi16(v, half), count));
      top = bottom;
    }
  }
}

// Weights of at most 64 are signed bytes; a sum of one pair stays below
// 2^14 and the whole sum below 2^15.
void chroma_mc_ssse3(const pel* src, int ss, pel* dst, int ds, int w, int h, int fx, int fy,
                     int shift_x, int shift_y) {
  const int sx = 1 << shift_x, sy = 1 << shift_y, shift = shift_x + shift_y;
  const bool fits = shift_x >= 0 && shift_y >= 0 && shift <= 6 && shift >= 1;
  if (!fits || h <= 0 || (w != 8 && w != 4 && w != 2) || (w < 8 && (h & 1))) {
    portable_chroma_mc(src, ss, dst, ds, w, h, fx, fy, shift_x, shift_y);
    return;
  }
  const int w00 = (sx - fx) * (sy - fy), w10 = fx * (sy - fy), w01 = (sx - fx) * fy, w11 = fx * fy;
  const __m128i k0 = _mm_set1_epi16((int16_t)(w00 | (w10 << 8)));
  const __m128i k1 = _mm_set1_epi16((int16_t)(w01 | (w11 << 8)));
  const __m128i half = _mm_set1_epi16((int16_t)(1 << (shift - 1)));
  switch (w) {
    case 8: return chroma_block<8>(src, ss, dst, ds, h, k0, k1, half, shift);
    case 4: return chroma_block<4>(src, ss, dst, ds, h, k0, k1, half, shift);
    default: return chroma_block<2>(src, ss, dst, ds, h, k0, k1, half, shift);
  }
}

}  // namespace

void install_ssse3_kernels(ZarKernels* k) { k->chroma_mc = chroma_mc_ssse3; }

#endif
