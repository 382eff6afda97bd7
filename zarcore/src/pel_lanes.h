// Eight 16-bit lanes of samples for the interpolation and weighting kernels
// (internal to zarcore).
//
// The common block widths (16, 8, 4, 2) run on eight 16-bit lanes: a row in
// chunks of up to eight samples (narrow blocks several rows at a time), each
// load and store touching exactly the samples the scalar form touches. The
// callers keep every 16-bit sum well inside the lane range (a 6-tap sum lies
// in [-2550, 10710], a chroma or weighted sum is checked before the lanes are
// used). Other widths take the scalar forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "zartypes.h"

#if defined(ZAR_SSE2)
#include <emmintrin.h>
#endif

namespace zar_lanes {

typedef uint8_t u8x8 __attribute__((vector_size(8)));
typedef int16_t i16x8 __attribute__((vector_size(16)));
typedef int32_t i32x8 __attribute__((vector_size(32)));
typedef int32_t i32x4 __attribute__((vector_size(16)));

template <int N>
using Width = std::integral_constant<int, N>;

// Eight samples (the bytes of `bits` in memory order) to lanes and back;
// with SSE2 a single unpack and pack (the generic conversions take several).
inline i16x8 widen_pels(uint64_t bits) {
#if defined(ZAR_SSE2)
  const __m128i v = _mm_loadl_epi64((const __m128i*)&bits);
  return (i16x8)_mm_unpacklo_epi8(v, _mm_setzero_si128());
#else
  u8x8 v;
  memcpy(&v, &bits, sizeof v);
  return __builtin_convertvector(v, i16x8);
#endif
}

// Lanes each in [0, 255].
inline uint64_t narrow_pels(i16x8 v) {
#if defined(ZAR_SSE2)
  uint64_t bits;
  _mm_storel_epi64((__m128i*)&bits, _mm_packus_epi16((__m128i)v, (__m128i)v));
  return bits;
#else
  const u8x8 b = __builtin_convertvector(v, u8x8);
  uint64_t bits;
  memcpy(&bits, &b, sizeof bits);
  return bits;
#endif
}

// N samples (N <= 8) into the first lanes; the other lanes are 0.
template <int N>
inline i16x8 load_pels(const imgpel* p) {
  uint64_t bits = 0;
  memcpy(&bits, p, N);
  return widen_pels(bits);
}

// The first N lanes, each in [0, 255], to samples.
template <int N>
inline void store_pels(imgpel* p, i16x8 v) {
  const uint64_t bits = narrow_pels(v);
  memcpy(p, &bits, N);
}

inline i16x8 splat(int v) { return i16x8{} + (int16_t)v; }

inline i16x8 clamp_pels(i16x8 v, i16x8 hi) {
  const i16x8 zero = {};
  v = v < zero ? zero : v;
  return v > hi ? hi : v;
}

inline i16x8 tap6_pels(const imgpel* p, ptrdiff_t s, auto n) {
  constexpr int N = decltype(n)::value;
  const i16x8 a = load_pels<N>(p - 2 * s) + load_pels<N>(p + 3 * s);
  const i16x8 b = load_pels<N>(p - s) + load_pels<N>(p + 2 * s);
  const i16x8 c = load_pels<N>(p) + load_pels<N>(p + s);
  return a - b * 5 + c * 20;
}

// (sum + 16) >> 5, clipped.
inline i16x8 half_pels(i16x8 sum, i16x8 hi) { return clamp_pels((sum + 16) >> 5, hi); }

inline i16x8 average_pels(i16x8 a, i16x8 b) { return (a + b + 1) >> 1; }

// f(column, Width<samples>) for the chunks of a row of W samples.
template <int W, typename F>
inline void for_chunks(F&& f) {
  if constexpr (W > 8) {
    for (int c = 0; c < W; c += 8) f(c, Width<8>{});
  } else {
    f(0, Width<W>{});
  }
}

// Sixteen lanes (two chunks, each lane in [0, 255]) to samples in one store:
// a consumer loading the sixteen at once then takes them from the store
// without a stall.
inline void store_pels16(imgpel* p, i16x8 lo, i16x8 hi) {
#if defined(ZAR_SSE2)
  _mm_storeu_si128((__m128i*)p, _mm_packus_epi16((__m128i)lo, (__m128i)hi));
#else
  store_pels<8>(p, lo);
  store_pels<8>(p + 8, hi);
#endif
}

// The lanes f(column, Width<samples>) of each chunk of a row of W samples
// stored at d; a row of sixteen in one store.
template <int W, typename F>
inline void store_chunks(imgpel* d, F&& f) {
  if constexpr (W == 16) {
    store_pels16(d, f(0, Width<8>{}), f(8, Width<8>{}));
  } else if constexpr (W > 8) {
    for (int c = 0; c < W; c += 8) store_pels<8>(d + c, f(c, Width<8>{}));
  } else {
    store_pels<W>(d, f(0, Width<W>{}));
  }
}

// Blocks narrower than eight samples fill the lanes with several rows: rows
// r .. r + n - 1 of W samples, row after row (at(k) the k-th row's first
// sample). The same packing serves loads and stores, so a lane keeps its
// sample whatever the byte order.
template <int W>
using RowBits =
    std::conditional_t<W == 4, uint32_t, std::conditional_t<W == 2, uint16_t, uint64_t>>;

template <int W, typename At>
inline i16x8 load_rows(At&& at, auto n) {
  if constexpr (W == 8) {
    return load_pels<8>(at(0));
  } else {
    uint64_t w = 0;
    for (int k = 0; k < (int)n; ++k) {
      RowBits<W> x;
      memcpy(&x, at(k), sizeof x);
      w |= (uint64_t)x << (8 * W * k);
    }
    return widen_pels(w);
  }
}

template <int W, typename At>
inline void store_rows(At&& at, auto n, i16x8 v) {
  if constexpr (W == 8) {
    store_pels<8>(at(0), v);
  } else {
    const uint64_t w = narrow_pels(v);
    for (int k = 0; k < (int)n; ++k) {
      const RowBits<W> x = (RowBits<W>)(w >> (8 * W * k));
      memcpy(at(k), &x, sizeof x);
    }
  }
}

// f(r, n, c, Width<N>) over a block of W x h samples: for W of 8 or more one
// row at a time in chunks of eight (n = 1, N = 8), else 8 / W rows at a time
// (n rows, a constant but for the last group; N = W, c = 0).
template <int W, typename F>
inline void for_lanes(int h, F&& f) {
  if constexpr (W >= 8) {
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < W; c += 8) f(r, Width<1>{}, c, Width<8>{});
  } else {
    constexpr int kRows = 8 / W;
    int r = 0;
    for (; r + kRows <= h; r += kRows) f(r, Width<kRows>{}, 0, Width<W>{});
    if (r < h) f(r, h - r, 0, Width<W>{});
  }
}

// simd(Width<w>) for the widths the lanes serve, else generic(w).
template <typename S, typename G>
inline void by_width(int w, S&& simd, G&& generic) {
  switch (w) {
    case 16: simd(Width<16>{}); return;
    case 8: simd(Width<8>{}); return;
    case 4: simd(Width<4>{}); return;
    case 2: simd(Width<2>{}); return;
    default: generic(w); return;
  }
}

// Lanes serve sample values up to 255.
constexpr int kMaxSample = 255;

inline void copy_pels(imgpel* __restrict d, const imgpel* __restrict s, int w) {
  memcpy(d, s, (size_t)w);
}
template <int N>
inline void copy_pels(imgpel* __restrict d, const imgpel* __restrict s, Width<N>) {
  memcpy(d, s, N);
}

}  // namespace zar_lanes
