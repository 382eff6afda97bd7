// AVX2 kernels: luma interpolation and luma deblocking on sixteen 16-bit
// lanes. Built with -mavx2 and installed only on processors that have it;
// everything here has internal linkage, so no form built for AVX2 can stand
// in for a baseline one.
#if defined(ZAR_VECTOR_KERNELS) && defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels.h"

namespace {

typedef unsigned char pel;

inline int load32(const pel* p) {
  int v;
  memcpy(&v, p, 4);
  return v;
}

// ---------------------------------------------------------------- luma interpolation
//
// A register holds 16 samples: one row of a block 16 wide, two rows of 8 or
// four rows of 4 (R = 16 / W rows), rows s apart in the source.

template <int W>
inline __m128i load_bytes(const pel* p, ptrdiff_t s) {
  if constexpr (W == 16) {
    return _mm_loadu_si128((const __m128i*)p);
  } else if constexpr (W == 8) {
    return _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)p),
                              _mm_loadl_epi64((const __m128i*)(p + s)));
  } else {
    return _mm_setr_epi32(load32(p), load32(p + s), load32(p + 2 * s), load32(p + 3 * s));
  }
}

template <int W>
inline __m256i load_words(const pel* p, ptrdiff_t s) {
  return _mm256_cvtepu8_epi16(load_bytes<W>(p, s));
}

template <int W>
inline void store_bytes(pel* d, ptrdiff_t ds, __m128i v) {
  if constexpr (W == 16) {
    _mm_storeu_si128((__m128i*)d, v);
  } else if constexpr (W == 8) {
    _mm_storel_epi64((__m128i*)d, v);
    _mm_storel_epi64((__m128i*)(d + ds), _mm_unpackhi_epi64(v, v));
  } else {
    alignas(16) int w[4];
    _mm_store_si128((__m128i*)w, v);
    for (int k = 0; k < 4; ++k) memcpy(d + k * ds, &w[k], 4);
  }
}

// Lanes to samples, clipped to [0, 255], in lane order.
inline __m128i pack_words(__m256i v) {
  return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// Unrounded six-tap sums of taps `step` apart around p (in [-2550, 10710]).
template <int W>
inline __m256i tap6(const pel* p, ptrdiff_t step, ptrdiff_t s) {
  const __m256i a = _mm256_add_epi16(load_words<W>(p - 2 * step, s), load_words<W>(p + 3 * step, s));
  const __m256i b = _mm256_add_epi16(load_words<W>(p - step, s), load_words<W>(p + 2 * step, s));
  const __m256i c = _mm256_add_epi16(load_words<W>(p, s), load_words<W>(p + step, s));
  return _mm256_add_epi16(_mm256_sub_epi16(a, _mm256_mullo_epi16(b, _mm256_set1_epi16(5))),
                          _mm256_mullo_epi16(c, _mm256_set1_epi16(20)));
}

// A half sample from its sum: (sum + 16) >> 5, clipped.
inline __m128i round_half(__m256i sum) {
  return pack_words(_mm256_srai_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(16)), 5));
}

template <int W>
inline __m128i half_sample(const pel* p, ptrdiff_t step, ptrdiff_t s) {
  return round_half(tap6<W>(p, step, s));
}

// Positions of a kernel: horizontal or vertical half samples, alone or
// averaged with a full sample; the four diagonal averages; the centre, alone
// or averaged with a half sample.
enum LumaForm { HALF_H, HALF_V, DIAGONAL, CENTRE };

// FORM HALF_H / HALF_V: A < 0 the half sample, else averaged with the full
// sample A columns (rows) on. DIAGONAL: the horizontal half of row A with
// the vertical half of column B. CENTRE: A 0 alone; 1, 2 averaged with the
// horizontal half of row B - 2 (b: B 2, s: B 3); 3, 4 with the vertical half
// of column A - 3 (h, m).
template <int W, LumaForm FORM, int A, int B>
void luma_block(const pel* src, ptrdiff_t ss, pel* dst, ptrdiff_t ds, int h) {
  constexpr int R = 16 / W;
  if constexpr (FORM == HALF_H || FORM == HALF_V) {
    constexpr bool hor = FORM == HALF_H;
    const ptrdiff_t step = hor ? 1 : ss;
    for (int r = 0; r < h; r += R) {
      const pel* s = src + r * ss;
      __m128i v = half_sample<W>(s, step, ss);
      if constexpr (A >= 0) v = _mm_avg_epu8(v, load_bytes<W>(s + A * step, ss));
      store_bytes<W>(dst + r * ds, ds, v);
    }
  } else if constexpr (FORM == DIAGONAL) {
    for (int r = 0; r < h; r += R) {
      const pel* s = src + r * ss;
      const __m128i b = half_sample<W>(s + A * ss, 1, ss);
      const __m128i v = half_sample<W>(s + B, ss, ss);
      store_bytes<W>(dst + r * ds, ds, _mm_avg_epu8(b, v));
    }
  } else {
    // t[k]: horizontal sums of the R rows from row r + k - 2.
    __m256i t[6];
    for (int k = 0; k < 6; ++k) t[k] = tap6<W>(src + (k - 2) * ss, 1, ss);
    const __m256i k01 = _mm256_set1_epi32((int)(uint16_t)1 | (int)((uint32_t)(uint16_t)-5 << 16));
    const __m256i k23 = _mm256_set1_epi32(20 | (20 << 16));
    const __m256i k45 = _mm256_set1_epi32((int)(uint16_t)-5 | (1 << 16));
    const __m256i round = _mm256_set1_epi32(512);
    for (int r = 0;;) {
      const __m256i lo = _mm256_add_epi32(
          _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(t[0], t[1]), k01),
                           _mm256_madd_epi16(_mm256_unpacklo_epi16(t[2], t[3]), k23)),
          _mm256_madd_epi16(_mm256_unpacklo_epi16(t[4], t[5]), k45));
      const __m256i hi = _mm256_add_epi32(
          _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(t[0], t[1]), k01),
                           _mm256_madd_epi16(_mm256_unpackhi_epi16(t[2], t[3]), k23)),
          _mm256_madd_epi16(_mm256_unpackhi_epi16(t[4], t[5]), k45));
      // (sum + 512) >> 10 lies in [-130, 465]: the packs keep it exactly.
      const __m256i j = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(lo, round), 10),
                                           _mm256_srai_epi32(_mm256_add_epi32(hi, round), 10));
      __m128i v = pack_words(j);
      [[maybe_unused]] const pel* s = src + r * ss;
      if constexpr (A == 1 || A == 2) v = _mm_avg_epu8(v, round_half(t[B]));
      if constexpr (A == 3 || A == 4) v = _mm_avg_epu8(v, half_sample<W>(s + (A - 3), ss, ss));
      store_bytes<W>(dst + r * ds, ds, v);
      r += R;
      if (r >= h) break;
      for (int k = 0; k < 6; ++k)
        t[k] = k + R <= 5 ? t[k + R] : tap6<W>(src + (r + k - 2) * ss, 1, ss);
    }
  }
}

template <LumaForm FORM, int A, int B, int DY, int DX>
void luma_mc_avx2(const pel* src, int ss, pel* dst, int ds, int w, int h, int* scratch,
                  int max_value) {
  if (max_value == 255 && h > 0) {
    switch (w) {
      case 16: return luma_block<16, FORM, A, B>(src, ss, dst, ds, h);
      case 8:
        if (h % 2 == 0) return luma_block<8, FORM, A, B>(src, ss, dst, ds, h);
        break;
      case 4:
        if (h % 4 == 0) return luma_block<4, FORM, A, B>(src, ss, dst, ds, h);
        break;
      default: break;
    }
  }
  kPortableLumaMc[DY][DX](src, ss, dst, ds, w, h, scratch, max_value);
}

// ---------------------------------------------------------------- luma deblocking

typedef int16_t v16 __attribute__((vector_size(32)));

inline v16 splat(int v) { return v16{} + (int16_t)v; }
inline v16 max16(v16 a, v16 b) { return (v16)_mm256_max_epi16((__m256i)a, (__m256i)b); }
inline v16 min16(v16 a, v16 b) { return (v16)_mm256_min_epi16((__m256i)a, (__m256i)b); }
inline v16 abs16(v16 v) { return (v16)_mm256_abs_epi16((__m256i)v); }
inline v16 clamp16(v16 v, v16 lo, v16 hi) { return min16(max16(v, lo), hi); }
inline bool any16(v16 m) { return !_mm256_testz_si256((__m256i)m, (__m256i)m); }

struct Limits {
  v16 alpha, beta, strong_limit, tc0[4];
};

Limits limits(int alpha, int beta, const uint8_t* tc0_row) {
  Limits l;
  l.alpha = splat(alpha);
  l.beta = splat(beta);
  l.strong_limit = splat((alpha >> 2) + 2);
  for (int b = 0; b < 4; ++b) l.tc0[b] = splat(tc0_row[b]);
  return l;
}

// Sixteen lines: v[0..7] hold p3 .. q3; v[1..6] get the filtered p2 .. q2.
// False when no line changes.
bool luma_filter(v16* v, v16 bs, const Limits& l) {
  const v16 p3 = v[0], p2 = v[1], p1 = v[2], p0 = v[3], q0 = v[4], q1 = v[5], q2 = v[6], q3 = v[7];
  const v16 d = q0 - p0, ad = abs16(d);
  const v16 filt = (bs != 0) & (ad < l.alpha) & (abs16(p1 - p0) < l.beta) & (abs16(q1 - q0) < l.beta);
  if (!any16(filt)) return false;
  const v16 ap = abs16(p2 - p0) < l.beta, aq = abs16(q2 - q0) < l.beta;
  const v16 tc0 = bs == 1 ? l.tc0[1] : (bs == 2 ? l.tc0[2] : l.tc0[3]);
  const v16 tc = tc0 - ap - aq;  // the masks are -1 where set
  const v16 delta = clamp16(((d << 2) + (p1 - q1) + 4) >> 3, -tc, tc);
  const v16 avg = (p0 + q0 + 1) >> 1;
  const v16 zero = {}, top = splat(255);
  v16 np0 = clamp16(p0 + delta, zero, top), nq0 = clamp16(q0 - delta, zero, top);
  v16 np1 = ap ? p1 + clamp16((p2 + avg - (p1 << 1)) >> 1, -tc0, tc0) : p1;
  v16 nq1 = aq ? q1 + clamp16((q2 + avg - (q1 << 1)) >> 1, -tc0, tc0) : q1;
  v16 np2 = p2, nq2 = q2;
  const v16 strong = filt & (bs == 4);
  if (any16(strong)) {
    const v16 small = ad < l.strong_limit;
    const v16 sp = ap & small, sq = aq & small;
    const v16 pq = p0 + q0;
    const v16 sp0 = sp ? (p2 + ((p1 + pq) << 1) + q1 + 4) >> 3 : ((p1 << 1) + p0 + q1 + 2) >> 2;
    const v16 sq0 = sq ? (q2 + ((q1 + pq) << 1) + p1 + 4) >> 3 : ((q1 << 1) + q0 + p1 + 2) >> 2;
    const v16 sp1 = sp ? (p2 + p1 + pq + 2) >> 2 : p1;
    const v16 sq1 = sq ? (q2 + q1 + pq + 2) >> 2 : q1;
    const v16 sp2 = sp ? ((p3 << 1) + p2 * 3 + p1 + pq + 4) >> 3 : p2;
    const v16 sq2 = sq ? ((q3 << 1) + q2 * 3 + q1 + pq + 4) >> 3 : q2;
    np0 = strong ? sp0 : np0;
    nq0 = strong ? sq0 : nq0;
    np1 = strong ? sp1 : np1;
    nq1 = strong ? sq1 : nq1;
    np2 = strong ? sp2 : p2;
    nq2 = strong ? sq2 : q2;
  }
  v[1] = filt ? np2 : p2;
  v[2] = filt ? np1 : p1;
  v[3] = filt ? np0 : p0;
  v[4] = filt ? nq0 : q0;
  v[5] = filt ? nq1 : q1;
  v[6] = filt ? nq2 : q2;
  return true;
}

inline v16 widen(__m128i b) { return (v16)_mm256_cvtepu8_epi16(b); }
inline __m128i narrow(v16 v) { return pack_words((__m256i)v); }

void deblock_luma_rows_avx2(pel* q0, ptrdiff_t across, ptrdiff_t, const uint8_t* strength, int,
                            int alpha, int beta, const uint8_t* tc0_row) {
  const v16 bs = widen(_mm_loadu_si128((const __m128i*)strength));
  if (!any16(bs)) return;
  v16 v[8];
  for (int k = 0; k < 8; ++k) v[k] = widen(_mm_loadu_si128((const __m128i*)(q0 + (k - 4) * across)));
  if (!luma_filter(v, bs, limits(alpha, beta, tc0_row))) return;
  for (int k = 1; k < 7; ++k) _mm_storeu_si128((__m128i*)(q0 + (k - 4) * across), narrow(v[k]));
}

// Sixteen lines of eight samples (p3 .. q3) to eight columns of sixteen and back.
void deblock_luma_columns_avx2(pel* q0, ptrdiff_t, ptrdiff_t along, const uint8_t* strength, int,
                               int alpha, int beta, const uint8_t* tc0_row) {
  const v16 bs = widen(_mm_loadu_si128((const __m128i*)strength));
  if (!any16(bs)) return;
  __m128i r[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm_loadl_epi64((const __m128i*)(q0 + i * along - 4));
  __m128i a[8], b[8], c[8];
  for (int i = 0; i < 8; ++i) a[i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
  for (int i = 0; i < 4; ++i) {
    b[2 * i] = _mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]);
    b[2 * i + 1] = _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]);
  }
  for (int h = 0; h < 2; ++h) {
    const int o = 4 * h;  // lines 0-7 then 8-15
    c[o + 0] = _mm_unpacklo_epi32(b[o + 0], b[o + 2]);  // columns 0, 1 of 8 lines
    c[o + 1] = _mm_unpackhi_epi32(b[o + 0], b[o + 2]);  // columns 2, 3
    c[o + 2] = _mm_unpacklo_epi32(b[o + 1], b[o + 3]);  // columns 4, 5
    c[o + 3] = _mm_unpackhi_epi32(b[o + 1], b[o + 3]);  // columns 6, 7
  }
  v16 v[8];
  for (int k = 0; k < 4; ++k) {
    v[2 * k] = widen(_mm_unpacklo_epi64(c[k], c[4 + k]));
    v[2 * k + 1] = widen(_mm_unpackhi_epi64(c[k], c[4 + k]));
  }
  if (!luma_filter(v, bs, limits(alpha, beta, tc0_row))) return;
  __m128i col[8];
  for (int k = 0; k < 8; ++k) col[k] = narrow(v[k]);
  for (int k = 0; k < 4; ++k) {
    a[2 * k] = _mm_unpacklo_epi8(col[2 * k], col[2 * k + 1]);      // lines 0-7
    a[2 * k + 1] = _mm_unpackhi_epi8(col[2 * k], col[2 * k + 1]);  // lines 8-15
  }
  for (int h = 0; h < 2; ++h) {
    b[4 * h + 0] = _mm_unpacklo_epi16(a[h], a[2 + h]);
    b[4 * h + 1] = _mm_unpackhi_epi16(a[h], a[2 + h]);
    b[4 * h + 2] = _mm_unpacklo_epi16(a[4 + h], a[6 + h]);
    b[4 * h + 3] = _mm_unpackhi_epi16(a[4 + h], a[6 + h]);
  }
  for (int h = 0; h < 2; ++h) {
    for (int j = 0; j < 2; ++j) {
      const __m128i lo = _mm_unpacklo_epi32(b[4 * h + j], b[4 * h + 2 + j]);
      const __m128i hi = _mm_unpackhi_epi32(b[4 * h + j], b[4 * h + 2 + j]);
      pel* d = q0 + (8 * h + 4 * j) * along - 4;
      _mm_storel_epi64((__m128i*)d, lo);
      _mm_storel_epi64((__m128i*)(d + along), _mm_unpackhi_epi64(lo, lo));
      _mm_storel_epi64((__m128i*)(d + 2 * along), hi);
      _mm_storel_epi64((__m128i*)(d + 3 * along), _mm_unpackhi_epi64(hi, hi));
    }
  }
}

// Both chroma planes' lines in the sixteen lanes: Cb in 0..7, Cr in 8..15,
// each half with its plane's limits.
struct PairLimits {
  v16 alpha, beta, tc;  // tc: tC0 + 1 of each lane's bS
};

// v[0..3] hold p1, p0, q0, q1; v[1], v[2] get p0, q0. False when no line changes.
bool chroma_filter(v16* v, v16 bs, const PairLimits& l) {
  const v16 p1 = v[0], p0 = v[1], q0 = v[2], q1 = v[3];
  const v16 d = q0 - p0;
  const v16 filt = (bs != 0) & (abs16(d) < l.alpha) & (abs16(p1 - p0) < l.beta) &
                   (abs16(q1 - q0) < l.beta);
  if (!any16(filt)) return false;
  const v16 strong = bs == 4;
  const v16 delta = clamp16(((d << 2) + (p1 - q1) + 4) >> 3, -l.tc, l.tc);
  const v16 zero = {}, top = splat(255);
  const v16 np0 = strong ? ((p1 << 1) + p0 + q1 + 2) >> 2 : clamp16(p0 + delta, zero, top);
  const v16 nq0 = strong ? ((q1 << 1) + q0 + p1 + 2) >> 2 : clamp16(q0 - delta, zero, top);
  v[1] = filt ? np0 : p0;
  v[2] = filt ? nq0 : q0;
  return true;
}

// Lanes 0..7 lo, 8..15 hi.
inline v16 halves(int lo, int hi) {
  return (v16)_mm256_set_m128i(_mm_set1_epi16((int16_t)hi), _mm_set1_epi16((int16_t)lo));
}

// The bS of line i (strength[2 i]) in lanes i and 8 + i, and the limits;
// false when no line has a bS.
bool pair_setup(const uint8_t* strength, const int* alpha, const int* beta,
                const uint8_t* const* tc0_rows, v16* bs, PairLimits* l) {
  const __m128i s = _mm_loadu_si128((const __m128i*)strength);
  *bs = widen(_mm_shuffle_epi8(s, _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 0, 2, 4, 6, 8, 10, 12, 14)));
  if (!any16(*bs)) return false;
  // A plane without filtering gets alpha 0: none of its lines passes.
  const bool on0 = alpha[0] != 0 && beta[0] != 0, on1 = alpha[1] != 0 && beta[1] != 0;
  l->alpha = halves(on0 ? alpha[0] : 0, on1 ? alpha[1] : 0);
  l->beta = halves(beta[0], beta[1]);
  const uint8_t *t0 = tc0_rows[0], *t1 = tc0_rows[1];
  l->tc = *bs == 1 ? halves(t0[1] + 1, t1[1] + 1)
                   : (*bs == 2 ? halves(t0[2] + 1, t1[2] + 1) : halves(t0[3] + 1, t1[3] + 1));
  return true;
}

void deblock_chroma_pair_rows_avx2(pel* const* q0, ptrdiff_t across, ptrdiff_t,
                                   const uint8_t* strength, const int* alpha, const int* beta,
                                   const uint8_t* const* tc0_rows) {
  v16 bs;
  PairLimits l;
  if (!pair_setup(strength, alpha, beta, tc0_rows, &bs, &l)) return;
  v16 v[4];
  for (int k = 0; k < 4; ++k) {
    const ptrdiff_t o = (k - 2) * across;
    v[k] = widen(_mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)(q0[0] + o)),
                                    _mm_loadl_epi64((const __m128i*)(q0[1] + o))));
  }
  if (!chroma_filter(v, bs, l)) return;
  for (int k = 1; k < 3; ++k) {
    const ptrdiff_t o = (k - 2) * across;
    const __m128i b = narrow(v[k]);
    _mm_storel_epi64((__m128i*)(q0[0] + o), b);
    _mm_storel_epi64((__m128i*)(q0[1] + o), _mm_unpackhi_epi64(b, b));
  }
}

void deblock_chroma_pair_columns_avx2(pel* const* q0, ptrdiff_t, ptrdiff_t along,
                                      const uint8_t* strength, const int* alpha, const int* beta,
                                      const uint8_t* const* tc0_rows) {
  v16 bs;
  PairLimits l;
  if (!pair_setup(strength, alpha, beta, tc0_rows, &bs, &l)) return;
  // Per plane: lines 0-3 and 4-7 of p1 p0 q0 q1, regrouped by sample.
  const __m128i by_sample = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  __m128i x[2], y[2];
  for (int c = 0; c < 2; ++c) {
    const pel* s = q0[c] - 2;
    const __m128i a = _mm_shuffle_epi8(
        _mm_setr_epi32(load32(s), load32(s + along), load32(s + 2 * along), load32(s + 3 * along)),
        by_sample);
    const __m128i b = _mm_shuffle_epi8(_mm_setr_epi32(load32(s + 4 * along), load32(s + 5 * along),
                                                      load32(s + 6 * along), load32(s + 7 * along)),
                                       by_sample);
    x[c] = _mm_unpacklo_epi32(a, b);  // p1 of lines 0-7, then p0
    y[c] = _mm_unpackhi_epi32(a, b);  // q0, then q1
  }
  v16 v[4];
  v[0] = widen(_mm_unpacklo_epi64(x[0], x[1]));
  v[1] = widen(_mm_unpackhi_epi64(x[0], x[1]));
  v[2] = widen(_mm_unpacklo_epi64(y[0], y[1]));
  v[3] = widen(_mm_unpackhi_epi64(y[0], y[1]));
  if (!chroma_filter(v, bs, l)) return;
  const __m128i p0 = narrow(v[1]), q0s = narrow(v[2]);
  alignas(16) uint16_t pairs[2][8];
  _mm_store_si128((__m128i*)pairs[0], _mm_unpacklo_epi8(p0, q0s));
  _mm_store_si128((__m128i*)pairs[1], _mm_unpackhi_epi8(p0, q0s));
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 8; ++i) memcpy(q0[c] + i * along - 1, &pairs[c][i], 2);
}

// ---------------------------------------------------------------- inverse transform

typedef int32_t v8 __attribute__((vector_size(32)));

// Rows become columns.
void transpose8x8(v8* r) {
  __m256i t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32((__m256i)r[i], (__m256i)r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32((__m256i)r[i], (__m256i)r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);      // columns 0 | 4 of four rows
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);  // 1 | 5
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);  // 2 | 6
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);  // 3 | 7
  }
  for (int k = 0; k < 4; ++k) {
    r[k] = (v8)_mm256_permute2x128_si256(u[k], u[4 + k], 0x20);
    r[k + 4] = (v8)_mm256_permute2x128_si256(u[k], u[4 + k], 0x31);
  }
}

// The one-dimensional inverse across the eight registers.
void inverse8(v8* x) {
  const v8 a0 = x[0] + x[4], a4 = x[0] - x[4];
  const v8 a2 = (x[2] >> 1) - x[6], a6 = x[2] + (x[6] >> 1);
  const v8 b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
  const v8 a1 = x[5] - x[3] - x[7] - (x[7] >> 1);
  const v8 a3 = x[1] + x[7] - x[3] - (x[3] >> 1);
  const v8 a5 = x[7] - x[1] + x[5] + (x[5] >> 1);
  const v8 a7 = x[3] + x[5] + x[1] + (x[1] >> 1);
  const v8 b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2);
  const v8 b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
  x[0] = b0 + b7;
  x[1] = b2 + b5;
  x[2] = b4 + b3;
  x[3] = b6 + b1;
  x[4] = b6 - b1;
  x[5] = b4 - b3;
  x[6] = b2 - b5;
  x[7] = b0 - b7;
}

// Rows first, then columns; the only-DC block is its prediction plus one
// value, which the portable form adds.
void transform_add_8x8_avx2(pel** dest, const pel* const* prediction, const int* const* coeffs,
                            int pos_x, int dst_x, int max_value) {
  v8 r[8];
  for (int i = 0; i < 8; ++i) memcpy(&r[i], coeffs[i] + pos_x, sizeof r[i]);
  v8 rest = r[0];
  rest[0] = 0;
  for (int i = 1; i < 8; ++i) rest |= r[i];
  if (max_value > 255 || _mm256_testz_si256((__m256i)rest, (__m256i)rest)) {
    portable_transform_add_8x8(dest, prediction, coeffs, pos_x, dst_x, max_value);
    return;
  }
  transpose8x8(r);
  inverse8(r);
  transpose8x8(r);
  inverse8(r);
  // The residual rounded and narrowed with saturation, added to the
  // prediction with saturation and clipped: the portable form's steps.
  const __m256i round = _mm256_set1_epi32(32), top = _mm256_set1_epi16((int16_t)max_value);
  for (int i = 0; i < 8; i += 2) {
    const __m256i a = _mm256_srai_epi32(_mm256_add_epi32((__m256i)r[i], round), 6);
    const __m256i b = _mm256_srai_epi32(_mm256_add_epi32((__m256i)r[i + 1], round), 6);
    const __m256i res = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
    const __m128i pred = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)(prediction[i] + pos_x)),
                                            _mm_loadl_epi64((const __m128i*)(prediction[i + 1] + pos_x)));
    const __m256i v = _mm256_min_epi16(_mm256_adds_epi16(res, _mm256_cvtepu8_epi16(pred)), top);
    const __m128i out = pack_words(v);
    _mm_storel_epi64((__m128i*)(dest[i] + dst_x), out);
    _mm_storel_epi64((__m128i*)(dest[i + 1] + dst_x), _mm_unpackhi_epi64(out, out));
  }
}

// ---------------------------------------------------------------- weighted prediction
//
// Sixteen samples of R = 16 / W rows of row pointers in a register, the
// products and sums in 32-bit lanes.

template <int W>
inline __m128i gather_rows(pel* const* rows, int r, int col) {
  if constexpr (W == 16) {
    return _mm_loadu_si128((const __m128i*)(rows[r] + col));
  } else if constexpr (W == 8) {
    return _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)(rows[r] + col)),
                              _mm_loadl_epi64((const __m128i*)(rows[r + 1] + col)));
  } else {
    return _mm_setr_epi32(load32(rows[r] + col), load32(rows[r + 1] + col),
                          load32(rows[r + 2] + col), load32(rows[r + 3] + col));
  }
}

template <int W>
inline void scatter_rows(pel* const* rows, int r, int col, __m128i v) {
  if constexpr (W == 16) {
    _mm_storeu_si128((__m128i*)(rows[r] + col), v);
  } else if constexpr (W == 8) {
    _mm_storel_epi64((__m128i*)(rows[r] + col), v);
    _mm_storel_epi64((__m128i*)(rows[r + 1] + col), _mm_unpackhi_epi64(v, v));
  } else {
    alignas(16) int w[4];
    _mm_store_si128((__m128i*)w, v);
    for (int k = 0; k < 4; ++k) memcpy(rows[r + k] + col, &w[k], 4);
  }
}

// (pairs . weights + round) >> shift, + offset, as samples clipped to [0, 255];
// the pairs interleaved from a and b (16 samples each).
inline __m128i weigh_pairs(__m256i a, __m256i b, __m256i weights, __m256i round, __m128i shift,
                           __m256i offset) {
  const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), weights);
  const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), weights);
  const __m256i l = _mm256_add_epi32(_mm256_sra_epi32(_mm256_add_epi32(lo, round), shift), offset);
  const __m256i h = _mm256_add_epi32(_mm256_sra_epi32(_mm256_add_epi32(hi, round), shift), offset);
  // Saturation to 16 bits and then to bytes keeps the clip to [0, 255].
  return pack_words(_mm256_packs_epi32(l, h));
}

template <int W>
void weight_uni_rows(pel** dst, int height, int dst_col, pel** src, int weight, int offset,
                     int shift) {
  // s w as the pair (s, 0) . (w, 0).
  const __m256i weights = _mm256_set1_epi32((int)(uint16_t)weight);
  const __m256i round = _mm256_set1_epi32(shift > 0 ? 1 << (shift - 1) : 0);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i off = _mm256_set1_epi32(offset);
  const __m128i count = _mm_cvtsi32_si128(shift);
  for (int r = 0; r < height; r += 16 / W) {
    const __m256i s = _mm256_cvtepu8_epi16(gather_rows<W>(src, r, 0));
    scatter_rows<W>(dst, r, dst_col, weigh_pairs(s, zero, weights, round, count, off));
  }
}

template <int W>
void weight_bi_rows(pel** dst, pel** src0, pel** src1, int height, int dst_col, int weight0,
                    int weight1, int offset, int shift) {
  const __m256i weights = _mm256_set1_epi32((int)(uint16_t)weight0 | ((int)(uint16_t)weight1 << 16));
  const __m256i round = _mm256_set1_epi32(1 << (shift - 1));
  const __m256i off = _mm256_set1_epi32(offset);
  const __m128i count = _mm_cvtsi32_si128(shift);
  for (int r = 0; r < height; r += 16 / W) {
    const __m256i a = _mm256_cvtepu8_epi16(gather_rows<W>(src0, r, 0));
    const __m256i b = _mm256_cvtepu8_epi16(gather_rows<W>(src1, r, 0));
    scatter_rows<W>(dst, r, dst_col, weigh_pairs(a, b, weights, round, count, off));
  }
}

// The widths and heights the registers serve.
inline int lane_width(int width, int height) {
  if (height <= 0) return 0;
  if (width == 16) return 16;
  if (width == 8 && height % 2 == 0) return 8;
  if (width == 4 && height % 4 == 0) return 4;
  return 0;
}

inline bool fits16(int v) { return v >= -32768 && v <= 32767; }

void weight_uni_avx2(pel** dst, int height, int width, int dst_col, pel** src, int weight,
                     int offset, int log_denom, int max_value) {
  // Products of at most 255 x 2^15 and the offset keep the 32-bit sums exact.
  const int w = lane_width(width, height);
  if (max_value != 255 || w == 0 || log_denom < 0 || log_denom > 15 || !fits16(weight) ||
      !fits16(offset)) {
    portable_weight_uni(dst, height, width, dst_col, src, weight, offset, log_denom, max_value);
    return;
  }
  switch (w) {
    case 16: return weight_uni_rows<16>(dst, height, dst_col, src, weight, offset, log_denom);
    case 8: return weight_uni_rows<8>(dst, height, dst_col, src, weight, offset, log_denom);
    default: return weight_uni_rows<4>(dst, height, dst_col, src, weight, offset, log_denom);
  }
}

void weight_bi_avx2(pel** dst, pel** src0, pel** src1, int height, int width, int dst_col,
                    int weight0, int weight1, int offset, int shift, int max_value) {
  const int w = lane_width(width, height);
  if (max_value != 255 || w == 0 || shift < 1 || shift > 15 || !fits16(weight0) ||
      !fits16(weight1) || !fits16(offset)) {
    portable_weight_bi(dst, src0, src1, height, width, dst_col, weight0, weight1, offset, shift,
                       max_value);
    return;
  }
  switch (w) {
    case 16:
      return weight_bi_rows<16>(dst, src0, src1, height, dst_col, weight0, weight1, offset, shift);
    case 8:
      return weight_bi_rows<8>(dst, src0, src1, height, dst_col, weight0, weight1, offset, shift);
    default:
      return weight_bi_rows<4>(dst, src0, src1, height, dst_col, weight0, weight1, offset, shift);
  }
}

// ---------------------------------------------------------------- intra prediction

// The plane's gradients from the edge as the portable form takes them, the
// sixteen samples of a row in two registers of 32-bit lanes.
void intra16x16_plane_avx2(pel* dst, int stride, const pel* edge, int max_value) {
  if (max_value > 255) {
    portable_intra16x16_plane(dst, stride, edge, max_value);
    return;
  }
  const pel* top = edge + 17;
  int h = 0, v = 0;
  for (int i = 0; i < 8; ++i) {
    h += (i + 1) * (top[8 + i] - top[6 - i]);
    v += (i + 1) * (edge[7 - i] - edge[9 + i]);
  }
  const int a = 16 * (edge[0] + top[15]);
  const int b = (5 * h + 32) >> 6;
  const int c = (5 * v + 32) >> 6;
  const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i bx_lo = _mm256_mullo_epi32(steps, _mm256_set1_epi32(b));
  const __m256i bx_hi = _mm256_add_epi32(bx_lo, _mm256_set1_epi32(8 * b));
  const __m256i dy = _mm256_set1_epi32(c);
  const __m256i top_value = _mm256_set1_epi16((int16_t)max_value);
  __m256i base = _mm256_set1_epi32(a - 7 * c - 7 * b + 16);
  for (int y = 0; y < 16; ++y) {
    const __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(base, bx_lo), 5);
    const __m256i hi = _mm256_srai_epi32(_mm256_add_epi32(base, bx_hi), 5);
    // Saturated to 16 bits, limited to max_value, then to bytes at 0.
    const __m256i w = _mm256_min_epi16(_mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8),
                                       top_value);
    _mm_storeu_si128((__m128i*)(dst + (ptrdiff_t)y * stride), pack_words(w));
    base = _mm256_add_epi32(base, dy);
  }
}

}  // namespace

void install_avx2_kernels(ZarKernels* k) {
  // [dy][dx], the full-sample copy staying portable.
  k->luma_mc[0][1] = luma_mc_avx2<HALF_H, 0, 0, 0, 1>;
  k->luma_mc[0][2] = luma_mc_avx2<HALF_H, -1, 0, 0, 2>;
  k->luma_mc[0][3] = luma_mc_avx2<HALF_H, 1, 0, 0, 3>;
  k->luma_mc[1][0] = luma_mc_avx2<HALF_V, 0, 0, 1, 0>;
  k->luma_mc[2][0] = luma_mc_avx2<HALF_V, -1, 0, 2, 0>;
  k->luma_mc[3][0] = luma_mc_avx2<HALF_V, 1, 0, 3, 0>;
  k->luma_mc[1][1] = luma_mc_avx2<DIAGONAL, 0, 0, 1, 1>;
  k->luma_mc[1][3] = luma_mc_avx2<DIAGONAL, 0, 1, 1, 3>;
  k->luma_mc[3][1] = luma_mc_avx2<DIAGONAL, 1, 0, 3, 1>;
  k->luma_mc[3][3] = luma_mc_avx2<DIAGONAL, 1, 1, 3, 3>;
  k->luma_mc[2][2] = luma_mc_avx2<CENTRE, 0, 0, 2, 2>;
  k->luma_mc[1][2] = luma_mc_avx2<CENTRE, 1, 2, 1, 2>;
  k->luma_mc[3][2] = luma_mc_avx2<CENTRE, 2, 3, 3, 2>;
  k->luma_mc[2][1] = luma_mc_avx2<CENTRE, 3, 0, 2, 1>;
  k->luma_mc[2][3] = luma_mc_avx2<CENTRE, 4, 0, 2, 3>;
  k->deblock_luma_rows = deblock_luma_rows_avx2;
  k->deblock_luma_columns = deblock_luma_columns_avx2;
  k->deblock_chroma_pair_rows = deblock_chroma_pair_rows_avx2;
  k->deblock_chroma_pair_columns = deblock_chroma_pair_columns_avx2;
  k->transform_add_8x8 = transform_add_8x8_avx2;
  k->weight_uni = weight_uni_avx2;
  k->weight_bi = weight_bi_avx2;
  k->intra16x16_plane = intra16x16_plane_avx2;
}

#endif
