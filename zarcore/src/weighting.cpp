/*
 * Builds predicted sample blocks by weighting one source, weighting or averaging two, scaling by a
 * ratio of two sums, or plain copying. The two weighting entry points go through the zar_kernels
 * table. Their portable versions first divert weights that change nothing to copy_rows and equal
 * weights to average_blocks, then use 16-bit lanes if weights_fit_lanes proves that no step can
 * overflow, and int arithmetic otherwise. Both routes must give identical samples. Destination
 * rows are entered at dst_col, while source row pointers already point at the block's first
 * sample, except in apply_alc_scale, which takes src_col.
 */
#include "weighting.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels.h"
#include "pel_lanes.h"

namespace {

using namespace zar_lanes;

inline int clip_pel(int v, int max_value) { return v < 0 ? 0 : (v > max_value ? max_value : v); }

// Whether 255 |w0| + 255 |w1| + round, shifted, plus |offset| stays below
// 2^15: then every step of a weighted sum fits a 16-bit lane.
inline bool weights_fit_lanes(int64_t w0, int64_t w1, int64_t round, int shift, int64_t offset,
                              int max_value) {
  if (shift < 0 || shift > 15 || max_value > kMaxSample) return false;
  // The sum is formed in 64 bits so that extreme weights cannot overflow the test itself. Weights
  // 64 and 64 with round 32 give 255 * 128 + 32 = 32672 and pass; 64 and 65 give at least 32895
  // and fail.
  const int64_t sum =
      255 * ((w0 < 0 ? -w0 : w0) + (w1 < 0 ? -w1 : w1)) + (round < 0 ? -round : round);
  return sum < 32768 && (sum >> shift) + (offset < 0 ? -offset : offset) < 32768;
}

}  // namespace

void weight_block_uni(imgpel** dst, int height, int width, int dst_col, imgpel** src, int weight,
                      int offset, int log_denom, int max_value) {
  zar_kernels.weight_uni(dst, height, width, dst_col, src, weight, offset, log_denom, max_value);
}

void portable_weight_uni(imgpel** dst, int height, int width, int dst_col, imgpel** src,
                         int weight, int offset, int log_denom, int max_value) {
  // (s w << k) is s (w << k): one multiplier for both forms.
  const int shift = log_denom >= 1 ? log_denom : 0;
  const int round = log_denom >= 1 ? 1 << (log_denom - 1) : 0;
  // A log_denom below 1 means a left shift by its negation, folded into the multiplier: weight 3
  // with log_denom -2 gives mul = 12, with shift and round both 0.
  const int64_t mul = log_denom >= 1 ? weight : (int64_t)weight * ((int64_t)1 << -log_denom);
  // A weight of 2^log_denom returns the sample itself, for example (32 s + 16) >> 5 = s. The
  // max_value condition ensures that clipping would not change it either.
  if (mul == (1 << shift) && offset == 0 && max_value >= kMaxSample) {
    copy_rows(dst, height, width, dst_col, src);  // the default weight
    return;
  }
  auto simd = [&](auto W) {
    const i16x8 hi = splat(max_value);
    for (int r = 0; r < height; ++r) {
      const imgpel* s = src[r];
      imgpel* d = dst[r] + dst_col;
      store_chunks<W()>(d, [&](int c, auto n) {
        constexpr int N = decltype(n)::value;
        // The casts to int16_t lose nothing, because this lambda runs only after weights_fit_lanes
        // has passed, which limits mul to 128 in magnitude.
        const i16x8 v =
            ((load_pels<N>(s + c) * (int16_t)mul + (int16_t)round) >> shift) + (int16_t)offset;
        return clamp_pels(v, hi);
      });
    }
  };
  // Same formula in int, with the left shift kept as a separate case. It serves weights too large
  // for the lanes and widths that by_width does not give to simd.
  auto generic = [&](int w) {
    for (int r = 0; r < height; ++r) {
      imgpel* d = dst[r] + dst_col;
      const imgpel* s = src[r];
      if (log_denom >= 1) {
        for (int c = 0; c < w; ++c)
          d[c] = (imgpel)clip_pel(((s[c] * weight + round) >> log_denom) + offset, max_value);
      } else {
        const int k = -log_denom;
        for (int c = 0; c < w; ++c)
          d[c] = (imgpel)clip_pel(((s[c] * weight) << k) + offset, max_value);
      }
    }
  };
  if (weights_fit_lanes(mul, 0, round, shift, offset, max_value))
    by_width(width, simd, generic);
  else
    generic(width);
}

namespace {

typedef uint8_t u8x16 __attribute__((vector_size(16)));

// (a + b + 1) >> 1 of N (at most 16) samples, byte by byte: (a | b) - ((a ^ b) >> 1).
#if defined(ZAR_SSE2)
// N samples into the low bytes of a register straight from memory (a copy
// through a wider stack slot would stall the load).
template <int N>
inline __m128i load_bytes(const imgpel* p) {
  if constexpr (N == 16) {
    return _mm_loadu_si128((const __m128i*)p);
  } else if constexpr (N == 8) {
    return _mm_loadl_epi64((const __m128i*)p);
  } else {
    RowBits<N> x;
    memcpy(&x, p, sizeof x);
    return _mm_cvtsi32_si128((int)x);
  }
}

template <int N>
inline void store_bytes(imgpel* p, __m128i v) {
  if constexpr (N == 16) {
    _mm_storeu_si128((__m128i*)p, v);
  } else if constexpr (N == 8) {
    _mm_storel_epi64((__m128i*)p, v);
  } else {
    const RowBits<N> x = (RowBits<N>)_mm_cvtsi128_si32(v);
    memcpy(p, &x, sizeof x);
  }
}
#endif

template <int N>
inline void average_pels_bytes(imgpel* d, const imgpel* a, const imgpel* b) {
#if defined(ZAR_SSE2)
  store_bytes<N>(d, _mm_avg_epu8(load_bytes<N>(a), load_bytes<N>(b)));
#else
  u8x16 x = {}, y = {};
  memcpy(&x, a, N);
  memcpy(&y, b, N);
  // Staying within a byte avoids the ninth bit of a + b. For 5 and 2 this is 7 - (7 >> 1) = 4, the
  // same as (5 + 2 + 1) >> 1.
  const u8x16 v = (x | y) - ((x ^ y) >> 1);
  memcpy(d, &v, N);
#endif
}

}  // namespace

// No max_value is needed: the rounded average of two samples never exceeds the larger one.
void average_blocks(imgpel** dst, imgpel** src0, imgpel** src1, int height, int width,
                    int dst_col) {
  auto simd = [&](auto W) {
    constexpr int N = W();
    for (int r = 0; r < height; ++r) average_pels_bytes<N>(dst[r] + dst_col, src0[r], src1[r]);
  };
  auto generic = [&](int w) {
    for (int r = 0; r < height; ++r) {
      imgpel* d = dst[r] + dst_col;
      const imgpel* a = src0[r];
      const imgpel* b = src1[r];
      for (int c = 0; c < w; ++c) d[c] = (imgpel)((a[c] + b[c] + 1) >> 1);
    }
  };
  by_width(width, simd, generic);
}

void weight_blocks_bi(imgpel** dst, imgpel** src0, imgpel** src1, int height, int width,
                      int dst_col, int weight0, int weight1, int offset, int shift,
                      int max_value) {
  zar_kernels.weight_bi(dst, src0, src1, height, width, dst_col, weight0, weight1, offset, shift,
                        max_value);
}

void portable_weight_bi(imgpel** dst, imgpel** src0, imgpel** src1, int height, int width,
                        int dst_col, int weight0, int weight1, int offset, int shift,
                        int max_value) {
  const int round = 1 << (shift - 1);
  // Equal weights of 2^(shift - 1) without offset are the plain average.
  if (weight0 == round && weight1 == round && offset == 0 && max_value >= kMaxSample) {
    // With shift 6 and both weights 32, (32 a + 32 b + 32) >> 6 reduces to (a + b + 1) >> 1.
    average_blocks(dst, src0, src1, height, width, dst_col);
    return;
  }
  auto simd = [&](auto W) {
    const i16x8 hi = splat(max_value);
    for (int r = 0; r < height; ++r) {
      const imgpel* a = src0[r];
      const imgpel* b = src1[r];
      imgpel* d = dst[r] + dst_col;
      store_chunks<W()>(d, [&](int c, auto n) {
        constexpr int N = decltype(n)::value;
        const i16x8 v = load_pels<N>(a + c) * (int16_t)weight0 +
                        load_pels<N>(b + c) * (int16_t)weight1 + (int16_t)round;
        // The offset is added after the shift, so it counts in whole sample steps and is not
        // scaled by the weights' denominator.
        return clamp_pels((v >> shift) + (int16_t)offset, hi);
      });
    }
  };
  auto generic = [&](int w) {
    for (int r = 0; r < height; ++r) {
      imgpel* d = dst[r] + dst_col;
      const imgpel* a = src0[r];
      const imgpel* b = src1[r];
      for (int c = 0; c < w; ++c)
        d[c] = (imgpel)clip_pel(((a[c] * weight0 + b[c] * weight1 + round) >> shift) + offset,
                                max_value);
    }
  };
  if (shift >= 1 && weights_fit_lanes(weight0, weight1, round, shift, offset, max_value))
    by_width(width, simd, generic);
  else
    generic(width);
}

void apply_alc_scale(imgpel** dst, int dst_col, imgpel* const* src, int src_col, int height,
                     int width, uint32_t ref_sum, uint32_t cur_sum) {
  const uint32_t sr = ref_sum, sc = cur_sum;
  // Sums that agree after dropping their low four bits count as equal brightness, so 1000 and 1007
  // give a plain copy. The zero test also keeps the division below from dividing by zero.
  if ((sr >> 4) == (sc >> 4) || sr == 0) {
    for (int r = 0; r < height; ++r) memcpy(dst[r] + dst_col, src[r] + src_col, (size_t)width);
    return;
  }
  // The ratio cur / ref in 15 fractional bits, rounded. Sums 1000 and 1500 give 49152, which turns
  // a sample of 100 into 150. The numerator must fit 32 bits; sums over 16x16 samples, at most
  // 65280, do.
  const uint32_t factor = ((sc << 15) + (sr >> 1)) / sr;
  for (int r = 0; r < height; ++r) {
    imgpel* d = dst[r] + dst_col;
    const imgpel* s = src[r] + src_col;
    for (int c = 0; c < width; ++c) {
      // A small ref_sum makes the factor large, so the product needs 64 bits. Nothing here is
      // negative, and only the upper limit has to be clipped.
      const uint64_t v = ((uint64_t)s[c] * factor + 16384) >> 15;
      d[c] = (imgpel)(v > 255 ? 255 : v);
    }
  }
}

void copy_rows(imgpel** dst, int rows, int width, int dst_col, imgpel** src) {
  // The generic lambda accepts a compile-time width as well as a run-time one, so it serves as
  // both arguments of by_width.
  auto each = [&](auto W) {
    for (int r = 0; r < rows; ++r) copy_pels(dst[r] + dst_col, src[r], W);
  };
  by_width(width, each, each);
}
