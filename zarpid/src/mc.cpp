#include "mc.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fatal.h"
#include "memalloc.h"
#include "standins.h"

namespace {

constexpr int kMaxBlock = 20;                // template blocks: 16 + 4
constexpr int kPadStride = 32;               // edge-replicated copies
constexpr int kPadRows = kMaxBlock + 5;

inline int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }
inline int clip_pel(int v, int max_value) { return v < 0 ? 0 : (v > max_value ? max_value : v); }

// Unclipped 6-tap sum (1, -5, 20, 20, -5, 1) around p and p + s.
inline int tap6(const imgpel* p, ptrdiff_t s) {
  return (p[-2 * s] + p[3 * s]) - 5 * (p[-s] + p[2 * s]) + 20 * (p[0] + p[s]);
}
inline int tap6i(const int* p, ptrdiff_t s) {
  return (p[0] + p[5 * s]) - 5 * (p[s] + p[4 * s]) + 20 * (p[2 * s] + p[3 * s]);
}

// ---------------------------------------------------------------- eight-lane rows
//
// The common block widths (16, 8, 4, 2) run on eight 16-bit lanes: a row in
// chunks of up to eight samples (narrow chroma blocks several rows at a
// time), each load and store touching exactly the samples the scalar form
// touches. Every 16-bit sum below is bounded well
// inside the lane range (a 6-tap sum lies in [-2550, 10710], a chroma or
// weighted sum is checked before the lanes are used). Other widths take
// the scalar forms.

typedef uint8_t u8x8 __attribute__((vector_size(8)));
typedef int16_t i16x8 __attribute__((vector_size(16)));
typedef int32_t i32x8 __attribute__((vector_size(32)));
typedef int32_t i32x4 __attribute__((vector_size(16)));

template <int N>
using Width = std::integral_constant<int, N>;

// Eight samples (the bytes of `bits` in memory order) to lanes and back;
// with SSE2 a single unpack and pack (the generic conversions take several).
inline i16x8 widen_pels(uint64_t bits) {
#if defined(__SSE2__)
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
#if defined(__SSE2__)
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

// ---------------------------------------------------------------- luma kernels
//
// Each kernel reads src (row stride ss) around the block's integer position:
// 2 rows and columns before it and 3 after it where its filters reach, and
// writes w x h samples to dst (row stride ds).

typedef void (*LumaKernel)(const imgpel* src, int ss, imgpel* dst, int ds, int w, int h,
                           int* scratch, int max_value);

inline void copy_pels(imgpel* __restrict d, const imgpel* __restrict s, int w) {
  memcpy(d, s, (size_t)w);
}
template <int N>
inline void copy_pels(imgpel* __restrict d, const imgpel* __restrict s, Width<N>) {
  memcpy(d, s, N);
}

void interpolate_luma_x0_y0(const imgpel* src, int ss, imgpel* dst, int ds, int w, int h, int*,
                            int) {
  auto rows = [&](auto W) {
    for (int r = 0; r < h; ++r) copy_pels(dst + r * ds, src + r * ss, W);
  };
  by_width(w, rows, rows);
}

// Horizontal half sample b; OFF 0: (G + b + 1) >> 1, 1: (H + b + 1) >> 1, -1: b.
template <int OFF>
void horizontal_kernel(const imgpel* src, int ss, imgpel* dst, int ds, int w, int h, int*,
                       int max_value) {
  const bool lanes = max_value <= kMaxSample;
  const i16x8 hi = splat(max_value);
  auto simd = [&](auto W) {
    for (int r = 0; r < h; ++r) {
      const imgpel* s = src + r * ss;
      imgpel* d = dst + r * ds;
      for_chunks<W()>([&](int c, auto n) {
        constexpr int N = decltype(n)::value;
        i16x8 v = half_pels(tap6_pels(s + c, 1, n), hi);
        if (OFF >= 0) v = average_pels(v, load_pels<N>(s + c + (OFF > 0 ? 1 : 0)));
        store_pels<N>(d + c, v);
      });
    }
  };
  auto generic = [&](int width) {
    for (int r = 0; r < h; ++r) {
      const imgpel* s = src + r * ss;
      imgpel* d = dst + r * ds;
      for (int c = 0; c < width; ++c) {
        const int b = clip_pel((tap6(s + c, 1) + 16) >> 5, max_value);
        d[c] = (imgpel)(OFF < 0 ? b : (b + s[c + (OFF > 0 ? 1 : 0)] + 1) >> 1);
      }
    }
  };
  if (lanes)
    by_width(w, simd, generic);
  else
    generic(w);
}

// Vertical half sample h; OFF 0: (G + h + 1) >> 1, 1: (M + h + 1) >> 1, -1: h.
template <int OFF>
void vertical_kernel(const imgpel* src, int ss, imgpel* dst, int ds, int w, int h, int*,
                     int max_value) {
  const bool lanes = max_value <= kMaxSample;
  const i16x8 hi = splat(max_value);
  auto simd = [&](auto W) {
    for (int r = 0; r < h; ++r) {
      const imgpel* s = src + r * ss;
      imgpel* d = dst + r * ds;
      for_chunks<W()>([&](int c, auto n) {
        constexpr int N = decltype(n)::value;
        i16x8 v = half_pels(tap6_pels(s + c, ss, n), hi);
        if (OFF >= 0) v = average_pels(v, load_pels<N>(s + c + (OFF > 0 ? ss : 0)));
        store_pels<N>(d + c, v);
      });
    }
  };
  auto generic = [&](int width) {
    for (int r = 0; r < h; ++r) {
      const imgpel* s = src + r * ss;
      const imgpel* n = s + (OFF > 0 ? ss : 0);
      imgpel* d = dst + r * ds;
      for (int c = 0; c < width; ++c) {
        const int v = clip_pel((tap6(s + c, ss) + 16) >> 5, max_value);
        d[c] = (imgpel)(OFF < 0 ? v : (v + n[c] + 1) >> 1);
      }
    }
  };
  if (lanes)
    by_width(w, simd, generic);
  else
    generic(w);
}

// Average of a horizontal half sample (row 0 or 1 below) and a vertical one
// (column 0 or 1 right): e, g, p, r.
template <int BROW, int HCOL>
void diagonal_kernel(const imgpel* src, int ss, imgpel* dst, int ds, int w, int h, int*,
                     int max_value) {
  const bool lanes = max_value <= kMaxSample;
  const i16x8 hi = splat(max_value);
  auto simd = [&](auto W) {
    for (int r = 0; r < h; ++r) {
      const imgpel* sb = src + (r + BROW) * ss;
      const imgpel* sh = src + r * ss + HCOL;
      imgpel* d = dst + r * ds;
      for_chunks<W()>([&](int c, auto n) {
        constexpr int N = decltype(n)::value;
        const i16x8 b = half_pels(tap6_pels(sb + c, 1, n), hi);
        const i16x8 v = half_pels(tap6_pels(sh + c, ss, n), hi);
        store_pels<N>(d + c, average_pels(b, v));
      });
    }
  };
  auto generic = [&](int width) {
    for (int r = 0; r < h; ++r) {
      const imgpel* sb = src + (r + BROW) * ss;
      const imgpel* sh = src + r * ss + HCOL;
      imgpel* d = dst + r * ds;
      for (int c = 0; c < width; ++c) {
        const int b = clip_pel((tap6(sb + c, 1) + 16) >> 5, max_value);
        const int v = clip_pel((tap6(sh + c, ss) + 16) >> 5, max_value);
        d[c] = (imgpel)((b + v + 1) >> 1);
      }
    }
  };
  if (lanes)
    by_width(w, simd, generic);
  else
    generic(w);
}

// Unclipped 6-tap sums of a row (taps `step` apart) into t: eight lanes at
// a time where at least eight are left, then one by one.
inline void tap6_ints(int* __restrict t, const imgpel* __restrict s, ptrdiff_t step, int n) {
  int c = 0;
  for (; c + 8 <= n; c += 8) {
    const i32x8 v = __builtin_convertvector(tap6_pels(s + c, step, Width<8>{}), i32x8);
    memcpy(t + c, &v, sizeof v);
  }
  for (; c < n; ++c) t[c] = tap6(s + c, step);
}

inline i32x4 load_ints(const int* p) {
  i32x4 v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Centre j of a row from the intermediates t (6 taps `step` apart, the
// first at t[c]); MODE 0: j, else (half + j + 1) >> 1 with half the rounded
// intermediate `half_at` after t[c]. Four 32-bit lanes for widths of 4, 8
// and 16.
template <int MODE>
inline void centre_row(imgpel* __restrict d, const int* __restrict t, ptrdiff_t step,
                       ptrdiff_t half_at, int w, int max_value) {
  int c = 0;
  if (w % 4 == 0 && max_value <= kMaxSample) {
    const i32x4 zero = {}, hi = zero + max_value;
    for (; c < w; c += 4) {
      const int* p = t + c;
      const i32x4 sum = (load_ints(p) + load_ints(p + 5 * step)) -
                        5 * (load_ints(p + step) + load_ints(p + 4 * step)) +
                        20 * (load_ints(p + 2 * step) + load_ints(p + 3 * step));
      i32x4 j = (sum + 512) >> 10;
      j = j < zero ? zero : j;
      j = j > hi ? hi : j;
      if (MODE != 0) {
        i32x4 half = (load_ints(p + half_at) + 16) >> 5;
        half = half < zero ? zero : half;
        half = half > hi ? hi : half;
        j = (half + j + 1) >> 1;
      }
      for (int k = 0; k < 4; ++k) d[c + k] = (imgpel)j[k];
    }
    return;
  }
  for (; c < w; ++c) {
    const int j = clip_pel((tap6i(t + c, step) + 512) >> 10, max_value);
    if (MODE == 0) {
      d[c] = (imgpel)j;
    } else {
      const int half = clip_pel((t[c + half_at] + 16) >> 5, max_value);
      d[c] = (imgpel)((half + j + 1) >> 1);
    }
  }
}

// Centre j from horizontal intermediates; MODE 0: j, 1: (b + j + 1) >> 1,
// 2: (s + j + 1) >> 1 (s the horizontal half sample one row down).
template <int MODE>
void centre_kernel_h(const imgpel* src, int ss, imgpel* dst, int ds, int w, int h, int* tmp,
                     int max_value) {
  for (int r = 0; r < h + 5; ++r) tap6_ints(tmp + r * w, src + (r - 2) * ss, 1, w);
  for (int r = 0; r < h; ++r)
    centre_row<MODE>(dst + r * ds, tmp + r * w, w, (MODE == 1 ? 2 : 3) * w, w, max_value);
}

// Centre j from vertical intermediates; MODE 1: (h + j + 1) >> 1,
// 2: (m + j + 1) >> 1 (m the vertical half sample one column right).
template <int MODE>
void centre_kernel_v(const imgpel* src, int ss, imgpel* dst, int ds, int w, int h, int* tmp,
                     int max_value) {
  const int tw = w + 5;
  for (int r = 0; r < h; ++r) tap6_ints(tmp + r * tw, src + r * ss - 2, ss, tw);
  for (int r = 0; r < h; ++r)
    centre_row<MODE>(dst + r * ds, tmp + r * tw, 1, MODE == 1 ? 2 : 3, w, max_value);
}

void interpolate_luma_x1_y0(const imgpel* s, int ss, imgpel* d, int ds, int w, int h, int* t,
                            int m) {
  horizontal_kernel<0>(s, ss, d, ds, w, h, t, m);
}
void interpolate_luma_x2_y0(const imgpel* s, int ss, imgpel* d, int ds, int w, int h, int* t,
                            int m) {
  horizontal_kernel<-1>(s, ss, d, ds, w, h, t, m);
}
void interpolate_luma_x3_y0(const imgpel* s, int ss, imgpel* d, int ds, int w, int h, int* t,
                            int m) {
  horizontal_kernel<1>(s, ss, d, ds, w, h, t, m);
}
void interpolate_luma_x0_y1(const imgpel* s, int ss, imgpel* d, int ds, int w, int h, int* t,
                            int m) {
  vertical_kernel<0>(s, ss, d, ds, w, h, t, m);
}
void interpolate_luma_x0_y2(const imgpel* s, int ss, imgpel* d, int ds, int w, int h, int* t,
                            int m) {
  vertical_kernel<-1>(s, ss, d, ds, w, h, t, m);
}
void interpolate_luma_x0_y3(const imgpel* s, int ss, imgpel* d, int ds, int w, int h, int* t,
                            int m) {
  vertical_kernel<1>(s, ss, d, ds, w, h, t, m);
}
void interpolate_luma_x1_y1(const imgpel* s, int ss, imgpel* d, int ds, int w, int h, int* t,
                            int m) {
  diagonal_kernel<0, 0>(s, ss, d, ds, w, h, t, m);
}
void interpolate_luma_x3_y1(const imgpel* s, int ss, imgpel* d, int ds, int w, int h, int* t,
                            int m) {
  diagonal_kernel<0, 1>(s, ss, d, ds, w, h, t, m);
}
void interpolate_luma_x1_y3(const imgpel* s, int ss, imgpel* d, int ds, int w, int h, int* t,
                            int m) {
  diagonal_kernel<1, 0>(s, ss, d, ds, w, h, t, m);
}
void interpolate_luma_x3_y3(const imgpel* s, int ss, imgpel* d, int ds, int w, int h, int* t,
                            int m) {
  diagonal_kernel<1, 1>(s, ss, d, ds, w, h, t, m);
}
void interpolate_luma_x2_y1(const imgpel* s, int ss, imgpel* d, int ds, int w, int h, int* t,
                            int m) {
  centre_kernel_h<1>(s, ss, d, ds, w, h, t, m);
}
void interpolate_luma_x2_y2(const imgpel* s, int ss, imgpel* d, int ds, int w, int h, int* t,
                            int m) {
  centre_kernel_h<0>(s, ss, d, ds, w, h, t, m);
}
void interpolate_luma_x2_y3(const imgpel* s, int ss, imgpel* d, int ds, int w, int h, int* t,
                            int m) {
  centre_kernel_h<2>(s, ss, d, ds, w, h, t, m);
}
void interpolate_luma_x1_y2(const imgpel* s, int ss, imgpel* d, int ds, int w, int h, int* t,
                            int m) {
  centre_kernel_v<1>(s, ss, d, ds, w, h, t, m);
}
void interpolate_luma_x3_y2(const imgpel* s, int ss, imgpel* d, int ds, int w, int h, int* t,
                            int m) {
  centre_kernel_v<2>(s, ss, d, ds, w, h, t, m);
}

// [dy][dx]
const LumaKernel kLumaKernels[4][4] = {
    {interpolate_luma_x0_y0, interpolate_luma_x1_y0, interpolate_luma_x2_y0,
     interpolate_luma_x3_y0},
    {interpolate_luma_x0_y1, interpolate_luma_x1_y1, interpolate_luma_x2_y1,
     interpolate_luma_x3_y1},
    {interpolate_luma_x0_y2, interpolate_luma_x1_y2, interpolate_luma_x2_y2,
     interpolate_luma_x3_y2},
    {interpolate_luma_x0_y3, interpolate_luma_x1_y3, interpolate_luma_x2_y3,
     interpolate_luma_x3_y3},
};

// ---------------------------------------------------------------- chroma kernels
//
// Destinations have a row stride of 16. With weights summing to at most 64
// every sum stays below 2^15.

void interpolate_chroma_copy(const imgpel* src, int ss, imgpel* dst, int w, int h, int, int, int,
                             int, int) {
  auto rows = [&](auto W) {
    for (int r = 0; r < h; ++r) copy_pels(dst + 16 * r, src + r * ss, W);
  };
  by_width(w, rows, rows);
}

inline bool chroma_lanes(int w00, int w10, int w01, int w11, int shift) {
  return w00 >= 0 && w10 >= 0 && w01 >= 0 && w11 >= 0 && w00 + w10 + w01 + w11 <= 64 &&
         shift >= 1 && shift <= 15;
}

// The generic form of the three interpolating kernels (zero weights drop out).
void chroma_rows(const imgpel* src, int ss, imgpel* dst, int w, int h, int w00, int w10, int w01,
                 int w11, int shift) {
  const int half = 1 << (shift - 1);
  for (int r = 0; r < h; ++r) {
    const imgpel* s = src + r * ss;
    const imgpel* n = s + ss;
    imgpel* d = dst + 16 * r;
    for (int c = 0; c < w; ++c) {
      int v = w00 * s[c] + half;
      if (w10) v += w10 * s[c + 1];
      if (w01) v += w01 * n[c];
      if (w11) v += w11 * n[c + 1];
      d[c] = (imgpel)(v >> shift);
    }
  }
}

// Two samples `step` apart, weighted by wa and wb.
void chroma_2tap(const imgpel* src, int ss, ptrdiff_t step, imgpel* dst, int w, int h, int wa,
                 int wb, int shift) {
  auto simd = [&](auto W) {
    const i16x8 half = splat(1 << (shift - 1));
    for_lanes<W()>(h, [&](int r, auto n, int c, auto k) {
      constexpr int N = decltype(k)::value;
      const imgpel* s = src + r * ss + c;
      const i16x8 a = load_rows<N>([&](int i) { return s + i * ss; }, n);
      const i16x8 b = load_rows<N>([&](int i) { return s + i * ss + step; }, n);
      const i16x8 v = a * (int16_t)wa + b * (int16_t)wb;
      store_rows<N>([&](int i) { return dst + 16 * (r + i) + c; }, n, (v + half) >> shift);
    });
  };
  auto generic = [&](int width) {
    if (step == 1)
      chroma_rows(src, ss, dst, width, h, wa, wb, 0, 0, shift);
    else
      chroma_rows(src, ss, dst, width, h, wa, 0, wb, 0, shift);
  };
  if (chroma_lanes(wa, wb, 0, 0, shift))
    by_width(w, simd, generic);
  else
    generic(w);
}

void interpolate_chroma_horizontal(const imgpel* src, int ss, imgpel* dst, int w, int h, int w00,
                                   int w10, int, int, int shift) {
  chroma_2tap(src, ss, 1, dst, w, h, w00, w10, shift);
}

void interpolate_chroma_vertical(const imgpel* src, int ss, imgpel* dst, int w, int h, int w00,
                                 int, int w01, int, int shift) {
  chroma_2tap(src, ss, ss, dst, w, h, w00, w01, shift);
}

void interpolate_chroma_2d(const imgpel* src, int ss, imgpel* dst, int w, int h, int w00, int w10,
                           int w01, int w11, int shift) {
  auto simd = [&](auto W) {
    const i16x8 half = splat(1 << (shift - 1));
    for_lanes<W()>(h, [&](int r, auto n, int c, auto k) {
      constexpr int N = decltype(k)::value;
      const imgpel* s = src + r * ss + c;
      const i16x8 v = load_rows<N>([&](int i) { return s + i * ss; }, n) * (int16_t)w00 +
                      load_rows<N>([&](int i) { return s + i * ss + 1; }, n) * (int16_t)w10 +
                      load_rows<N>([&](int i) { return s + (i + 1) * ss; }, n) * (int16_t)w01 +
                      load_rows<N>([&](int i) { return s + (i + 1) * ss + 1; }, n) * (int16_t)w11;
      store_rows<N>([&](int i) { return dst + 16 * (r + i) + c; }, n, (v + half) >> shift);
    });
  };
  auto generic = [&](int width) { chroma_rows(src, ss, dst, width, h, w00, w10, w01, w11, shift); };
  if (chroma_lanes(w00, w10, w01, w11, shift))
    by_width(w, simd, generic);
  else
    generic(w);
}

// ---------------------------------------------------------------- sources

void no_reference_block(imgpel* block, int stride, int w, int h, int fill_value) {
  printf("list[ref_frame] is equal to 'no reference picture' before RAP\n");
  for (int r = 0; r < h; ++r) memset(block + r * stride, fill_value, (size_t)w);
}

// The plane of ref that is predicted as luma, with its size and stride.
imgpel** luma_source_plane(const StorablePicture* ref, const Macroblock* mb, int* width,
                           int* height, int* stride) {
  imgpel** plane = ref->current_plane ? ref->current_plane : ref->luma_plane;
  const VideoParams* p_Vid = mb ? mb->p_Vid : nullptr;
  const int colour_plane = mb ? mb->parent_slice->colour_plane_id : 0;
  if (p_Vid && p_Vid->separate_colour_plane_flag && colour_plane > 0 && colour_plane < 3)
    plane = ref->chroma_planes[colour_plane - 1];
  if (plane == ref->luma_plane) {
    *width = ref->luma_width;
    *height = ref->luma_height;
    *stride = ref->luma_stride;
  } else {
    *width = ref->chroma_width;
    *height = ref->chroma_height;
    *stride = ref->chroma_stride;
  }
  return plane;
}

// Copies the rows y0 - before .. y0 + rows - before - 1 and columns
// x0 - before .. x0 + cols - before - 1 of a plane into pad (row stride
// kPadStride), every coordinate clamped to the plane.
void replicate_edges(imgpel* const* plane, int max_x, int max_y, int x0, int y0, int cols,
                     int rows, int before, imgpel* pad) {
  // Columns [0, lo) repeat plane column 0, [hi, cols) column max_x, and
  // [lo, hi) are the plane's own.
  const int64_t first = (int64_t)x0 - before;
  const int lo = (int)(first >= 0 ? 0 : -first < cols ? -first : cols);
  const int64_t inside_end = (int64_t)max_x + 1 - first;
  const int hi = (int)(inside_end < lo ? lo : inside_end > cols ? cols : inside_end);
  for (int r = 0; r < rows; ++r) {
    const imgpel* s = plane[clip3(0, max_y, y0 - before + r)];
    imgpel* d = pad + r * kPadStride;
    if (lo > 0) memset(d, s[0], (size_t)lo);
    if (hi > lo) memcpy(d + lo, s + first + lo, (size_t)(hi - lo));
    if (cols > hi) memset(d + hi, s[max_x], (size_t)(cols - hi));
  }
}

[[noreturn]] void bad_reference(int ref, int size, int list) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "motion compensation: reference index %d beyond the %d entries of list %d", ref, size,
           list);
  fatal_error(fatal_message_buffer, 500);
}

// The list entry of a partition's reference index.
StorablePicture* mc_reference(const Slice* s, int list_index, int ref) {
  int size = s->listXsize[list_index];
  if (size > MAX_REFERENCE_PICTURES) size = MAX_REFERENCE_PICTURES;
  if (ref < 0 || ref >= size || !s->listX[list_index][ref]) bad_reference(ref, size, list_index);
  return s->listX[list_index][ref];
}

// What a predictor needs of one list of the partition.
struct ListMotion {
  StorablePicture* ref;
  int ref_idx;
  int list_index;  // field_list_base + list
  int x;           // luma quarter-sample position
  int y;
};

ListMotion partition_motion(Macroblock* mb, StorablePicture* picture, int list, int i, int j) {
  Slice* s = mb->parent_slice;
  const MotionRecord* rec = &picture->motion_records[mb->block_y + j][mb->block_x + i];
  ListMotion m;
  m.list_index = mb->field_list_base + list;
  m.ref_idx = rec->ref_idx[list];
  m.ref = mc_reference(s, m.list_index, m.ref_idx);
  const Mv mv = rec->mv[list];
  check_mv_range(mv, s);
  m.x = (mb->block_x + i) * 16 + mv.mv_x;
  m.y = (mb->block_y_mbaff + j) * 16 + mv.mv_y;
  return m;
}

int luma_max_x(const StorablePicture* picture) { return picture->luma_width - 1; }
int luma_max_y(const Macroblock* mb, const StorablePicture* picture) {
  return (mb->mb_field_decoding_flag ? picture->luma_height / 2 : picture->luma_height) - 1;
}

// Luma block of one list into block (16 wide): fetched, or copied from the
// macroblock's view synthesis.
void predict_luma(Macroblock* mb, int plane, StorablePicture* picture, const ListMotion& m, int i,
                  int j, int w, int h, imgpel** block) {
  VideoParams* p_Vid = mb->p_Vid;
  if (m.ref->is_vsp_picture) {
    copy_block_rows(&p_Vid->vsp_buffer[0][0][0], 16, block, 4 * i, 4 * j, 4 * i + w, 4 * j + h, 0,
                    0);
    return;
  }
  fetch_luma_block_dec(m.ref, m.x, m.y, w, h, block[0], 16, luma_max_x(picture),
                       luma_max_y(mb, picture), mb->parent_slice->mc_interp_buffer[0],
                       p_Vid->max_sample_value[plane], p_Vid->dc_default_value[plane], mb);
}

// Chroma geometry of a partition: block size and offset in the macroblock.
struct ChromaPart {
  int w, h, x, y;
};

ChromaPart chroma_part(const VideoParams* p_Vid, int i, int j, int w, int h) {
  const bool full_w = p_Vid->mb_chroma_width == 16, full_h = p_Vid->mb_chroma_height == 16;
  return ChromaPart{full_w ? w : w / 2, full_h ? h : h / 2, full_w ? 4 * i : 2 * i,
                    full_h ? 4 * j : 2 * j};
}

bool has_chroma_blocks(const StorablePicture* picture) {
  return picture->chroma_format_idc == 1 || picture->chroma_format_idc == 2;
}

void predict_chroma(Macroblock* mb, StorablePicture* picture, const ListMotion& m, int i, int j,
                    const ChromaPart& cp, imgpel** cb, imgpel** cr) {
  VideoParams* p_Vid = mb->p_Vid;
  const Slice* s = mb->parent_slice;
  if (m.ref->is_vsp_picture) {
    copy_block_rows(&p_Vid->vsp_buffer[1][0][0], 16, cb, 2 * i, 2 * j, 2 * i + cp.w, 2 * j + cp.h,
                    0, 0);
    copy_block_rows(&p_Vid->vsp_buffer[2][0][0], 16, cr, 2 * i, 2 * j, 2 * i + cp.w, 2 * j + cp.h,
                    0, 0);
    return;
  }
  int y = m.y;
  if (picture->chroma_format_idc == 1) y += s->chroma_vector_adjustment[m.list_index][m.ref_idx];
  const int max_y =
      (mb->mb_field_decoding_flag ? picture->chroma_height / 2 : picture->chroma_height) - 1;
  fetch_chroma_block(m.ref, m.x, y, p_Vid->chroma_subpel_mask_x, p_Vid->chroma_subpel_mask_y,
                     picture->chroma_width - 1, max_y, cp.w, cp.h, p_Vid->chroma_shift_x,
                     p_Vid->chroma_shift_y, cb[0], cr[0], p_Vid->chroma_total_shift,
                     p_Vid->dc_default_value[1], p_Vid);
}

void require_vsp_inputs(const StorablePicture* depth, const StorablePicture* texture,
                        const int* table) {
  if (!depth || !texture || !table || !depth->luma_plane || !texture->luma_plane ||
      !texture->chroma_planes[0] || !texture->chroma_planes[1])
    fatal_error(
        "view synthesis prediction: the depth picture, a source view or the disparity table "
        "is missing",
        500);
}

void build_vsp_mb(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  StorablePicture* texture = p_Vid->vsp_left_texture ? p_Vid->vsp_left_texture
                                                     : p_Vid->vsp_right_texture;
  synthesize_vsp_mb(mb, p_Vid->other_layer_picture, texture, p_Vid->current_disparity_table);
  mb->vsp_synthesis_state = 2;
}

// Template path of luminance compensation; true when the template sums of
// the block were collected (the block is then in the template plane).
bool alc_collect_templates(Macroblock* mb, int plane, StorablePicture* picture, const ListMotion& m,
                           int i, int j, int w, int h) {
  VideoParams* p_Vid = mb->p_Vid;
  const bool usable = (mb->block_x + i) * 4 >= 4 && (mb->block_y + j) * 4 >= 4 && m.x - 16 >= 0 &&
                      m.y - 16 >= 0 && m.x + 4 * w <= 4 * m.ref->luma_width &&
                      m.y + 4 * h <= 4 * m.ref->luma_height;
  if (!usable) {
    if (mb->vsp_synthesis_state == 1) build_vsp_mb(mb);
    return false;
  }
  imgpel** tpl = standin_PiLC_GetTemplatePlane();
  if (mb->vsp_synthesis_state == 1) {
    StorablePicture* texture = p_Vid->vsp_left_texture ? p_Vid->vsp_left_texture
                                                       : p_Vid->vsp_right_texture;
    synthesize_vsp_block(mb, tpl, p_Vid->other_layer_picture, texture,
                         p_Vid->current_disparity_table, 4 * j, 4 * i, h, w);
    mb->vsp_synthesis_state = 2;
  } else {
    fetch_luma_block_dec(m.ref, m.x - 16, m.y - 16, w + 4, h + 4, tpl[0], kMaxBlock,
                         luma_max_x(picture), luma_max_y(mb, picture),
                         standin_PiLC_GetTemplateTable()[0], p_Vid->max_sample_value[plane],
                         p_Vid->dc_default_value[plane], mb);
  }
  standin_PiLC_CollectTemplateSums(tpl, 4, 4, picture->luma_plane, mb->pix_y + 4 * j,
                                   mb->pix_x + 4 * i, h, w, 4);
  return standin_PiLC_TemplatesFilled() != 0;
}

// Weight component and denominator of a plane: luma weights for luma and
// for separately coded colour planes, the chroma weights of the component
// for the Cb and Cr planes of a jointly coded 4:4:4 picture.
int weight_component(const Macroblock* mb, int plane) {
  return mb->p_Vid->separate_colour_plane_flag ? 0 : plane;
}
int log_denom_of(const Slice* s, int component) {
  return component == 0 ? s->luma_log2_weight_denom : s->chroma_log2_weight_denom;
}

bool depth_range_weights(const Slice* s) {
  return s->layer == DEPTH_LAYER && s->depth_range_based_wp;
}

}  // namespace

// ---------------------------------------------------------------- buffers

int64_t alloc_mc_buffers(Slice* currSlice) {
  int64_t bytes = 0;
  bytes += get_mem2Dpel(&currSlice->mc_block_0, 16, 16);
  bytes += get_mem2Dpel(&currSlice->mc_block_1, 16, 16);
  bytes += get_mem2Dpel(&currSlice->mc_block_2, 16, 16);
  bytes += get_mem2Dpel(&currSlice->mc_block_3, 16, 16);
  bytes += get_mem2Dint(&currSlice->mc_interp_buffer, 21, 21);
  return bytes;
}

void free_mc_buffers(Slice* currSlice) {
  if (currSlice->mc_interp_buffer) free_mem2Dint(currSlice->mc_interp_buffer);
  imgpel*** blocks[4] = {&currSlice->mc_block_0, &currSlice->mc_block_1, &currSlice->mc_block_2,
                         &currSlice->mc_block_3};
  for (imgpel*** b : blocks) {
    if (*b) free_mem2Dpel(*b);
    *b = nullptr;
  }
  currSlice->mc_interp_buffer = nullptr;
}

// ---------------------------------------------------------------- fetches

void fetch_luma_block_dec(StorablePicture* ref, int x, int y, int width, int height, imgpel* block,
                          int stride, int max_x, int max_y, int* scratch, int max_value,
                          int fill_value, Macroblock* mb) {
  if (ref->is_no_reference) {
    no_reference_block(block, stride, width, height, fill_value);
    return;
  }
  int pw, ph, ps;
  imgpel** plane = luma_source_plane(ref, mb, &pw, &ph, &ps);
  if (max_x > pw - 1) max_x = pw - 1;
  if (max_y > ph - 1) max_y = ph - 1;
  const int dx = x & 3, dy = y & 3;
  const int xi = x >> 2, yi = y >> 2;
  const int left = dx ? 2 : 0, right = dx ? 3 : 0, top = dy ? 2 : 0, bottom = dy ? 3 : 0;
  const imgpel* src;
  int ss;
  imgpel pad[kPadRows * kPadStride];
  if (xi - left >= 0 && xi + width - 1 + right <= max_x && yi - top >= 0 &&
      yi + height - 1 + bottom <= max_y) {
    src = plane[yi] + xi;
    ss = ps;
  } else {
    replicate_edges(plane, max_x, max_y, xi, yi, width + 5, height + 5, 2, pad);
    src = pad + 2 * kPadStride + 2;
    ss = kPadStride;
  }
  kLumaKernels[dy][dx](src, ss, block, stride, width, height, scratch, max_value);
}

void fetch_chroma_block(StorablePicture* ref, int x, int y, int mask_x, int mask_y, int max_x,
                        int max_y, int width, int height, int shift_x, int shift_y, imgpel* cb,
                        imgpel* cr, int total_shift, int fill_value, VideoParams*) {
  if (ref->is_no_reference) {
    no_reference_block(cb, 16, width, height, fill_value);
    for (int r = 0; r < height; ++r) memset(cr + 16 * r, fill_value, (size_t)width);
    return;
  }
  if (max_x > ref->chroma_width - 1) max_x = ref->chroma_width - 1;
  if (max_y > ref->chroma_height - 1) max_y = ref->chroma_height - 1;
  const int fx = x & mask_x, fy = y & mask_y;
  const int xi = x >> shift_x, yi = y >> shift_y;
  const int sx = mask_x + 1, sy = mask_y + 1;
  const int w00 = (sx - fx) * (sy - fy), w10 = fx * (sy - fy), w01 = (sx - fx) * fy, w11 = fx * fy;
  auto kernel = (fx == 0 && fy == 0) ? interpolate_chroma_copy
                : fy == 0           ? interpolate_chroma_horizontal
                : fx == 0           ? interpolate_chroma_vertical
                                    : interpolate_chroma_2d;
  const bool inside = xi >= 0 && xi + width <= max_x && yi >= 0 && yi + height <= max_y;
  imgpel* dst[2] = {cb, cr};
  for (int c = 0; c < 2; ++c) {
    imgpel** plane = ref->chroma_planes[c];
    const imgpel* src;
    int ss;
    imgpel pad[kPadRows * kPadStride];
    if (inside) {
      src = plane[yi] + xi;
      ss = ref->chroma_stride;
    } else {
      replicate_edges(plane, max_x, max_y, xi, yi, width + 1, height + 1, 0, pad);
      src = pad;
      ss = kPadStride;
    }
    kernel(src, ss, dst[c], width, height, w00, w10, w01, w11, total_shift);
  }
}

// ---------------------------------------------------------------- sample arithmetic

namespace {

// Whether 255 |w0| + 255 |w1| + round, shifted, plus |offset| stays below
// 2^15: then every step of a weighted sum fits a 16-bit lane.
inline bool weights_fit_lanes(int64_t w0, int64_t w1, int64_t round, int shift, int64_t offset,
                              int max_value) {
  if (shift < 0 || shift > 15 || max_value > kMaxSample) return false;
  const int64_t sum =
      255 * ((w0 < 0 ? -w0 : w0) + (w1 < 0 ? -w1 : w1)) + (round < 0 ? -round : round);
  return sum < 32768 && (sum >> shift) + (offset < 0 ? -offset : offset) < 32768;
}

}  // namespace

void weight_block_uni(imgpel** dst, int height, int width, int dst_col, imgpel** src, int weight,
                      int offset, int log_denom, int max_value) {
  // (s w << k) is s (w << k): one multiplier for both forms.
  const int shift = log_denom >= 1 ? log_denom : 0;
  const int round = log_denom >= 1 ? 1 << (log_denom - 1) : 0;
  const int64_t mul = log_denom >= 1 ? weight : (int64_t)weight * ((int64_t)1 << -log_denom);
  if (mul == (1 << shift) && offset == 0 && max_value >= kMaxSample) {
    copy_rows(dst, height, width, dst_col, src);  // the default weight
    return;
  }
  auto simd = [&](auto W) {
    const i16x8 hi = splat(max_value);
    for (int r = 0; r < height; ++r) {
      const imgpel* s = src[r];
      imgpel* d = dst[r] + dst_col;
      for_chunks<W()>([&](int c, auto n) {
        constexpr int N = decltype(n)::value;
        const i16x8 v =
            ((load_pels<N>(s + c) * (int16_t)mul + (int16_t)round) >> shift) + (int16_t)offset;
        store_pels<N>(d + c, clamp_pels(v, hi));
      });
    }
  };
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

void average_blocks(imgpel** dst, imgpel** src0, imgpel** src1, int height, int width,
                    int dst_col) {
  auto simd = [&](auto W) {
    for (int r = 0; r < height; ++r) {
      const imgpel* a = src0[r];
      const imgpel* b = src1[r];
      imgpel* d = dst[r] + dst_col;
      for_chunks<W()>([&](int c, auto n) {
        constexpr int N = decltype(n)::value;
        store_pels<N>(d + c, average_pels(load_pels<N>(a + c), load_pels<N>(b + c)));
      });
    }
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
  const int round = 1 << (shift - 1);
  // Equal weights of 2^(shift - 1) without offset are the plain average.
  if (weight0 == round && weight1 == round && offset == 0 && max_value >= kMaxSample) {
    average_blocks(dst, src0, src1, height, width, dst_col);
    return;
  }
  auto simd = [&](auto W) {
    const i16x8 hi = splat(max_value);
    for (int r = 0; r < height; ++r) {
      const imgpel* a = src0[r];
      const imgpel* b = src1[r];
      imgpel* d = dst[r] + dst_col;
      for_chunks<W()>([&](int c, auto n) {
        constexpr int N = decltype(n)::value;
        const i16x8 v = load_pels<N>(a + c) * (int16_t)weight0 +
                        load_pels<N>(b + c) * (int16_t)weight1 + (int16_t)round;
        store_pels<N>(d + c, clamp_pels((v >> shift) + (int16_t)offset, hi));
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

void apply_alc_scale(imgpel** dst, int dst_col, int height, int width) {
  const StandinPiLCState* st = standin_PiLC_state();
  imgpel** tpl = standin_PiLC_GetTemplatePlane();
  const uint32_t sr = (uint32_t)st->ref_sum, sc = (uint32_t)st->cur_sum;
  if ((sr >> 4) == (sc >> 4) || sr == 0) {
    for (int r = 0; r < height; ++r) memcpy(dst[r] + dst_col, tpl[4 + r] + 4, (size_t)width);
    return;
  }
  const uint32_t factor = ((sc << 15) + (sr >> 1)) / sr;
  for (int r = 0; r < height; ++r) {
    imgpel* d = dst[r] + dst_col;
    const imgpel* s = tpl[4 + r] + 4;
    for (int c = 0; c < width; ++c) {
      const uint64_t v = ((uint64_t)s[c] * factor + 16384) >> 15;
      d[c] = (imgpel)(v > 255 ? 255 : v);
    }
  }
}

void copy_rows(imgpel** dst, int rows, int width, int dst_col, imgpel** src) {
  auto each = [&](auto W) {
    for (int r = 0; r < rows; ++r) copy_pels(dst[r] + dst_col, src[r], W);
  };
  by_width(width, each, each);
}

void copy_block_rows(const imgpel* src_plane, int src_stride, imgpel** dst, int x0, int y0, int x1,
                     int y1, int dx, int dy) {
  for (int y = y0; y < y1; ++y)
    memcpy(dst[dy + y - y0] + dx, src_plane + (ptrdiff_t)y * src_stride + x0, (size_t)(x1 - x0));
}

// ---------------------------------------------------------------- view synthesis

namespace {

// One luma sample of the texture row at quarter-sample position v, taps
// clamped to the row.
inline imgpel vsp_luma_sample(const imgpel* row, int width, int v) {
  const int xi = v >> 2, f = v & 3;
  auto at = [&](int k) { return (int)row[clip3(0, width - 1, xi + k)]; };
  if (f == 0) return (imgpel)at(0);
  const int b = clip3(0, 255, (20 * (at(0) + at(1)) - 5 * (at(-1) + at(2)) + at(-2) + at(3) + 16) >> 5);
  if (f == 1) return (imgpel)((b + at(0) + 1) >> 1);
  if (f == 2) return (imgpel)b;
  return (imgpel)((b + at(1) + 1) >> 1);
}

// Quarter-sample texture position of luma sample (x, y) by its depth.
inline int vsp_position(const StorablePicture* depth, const int* table, int x, int y) {
  const int d = depth->luma_plane[clip3(0, depth->luma_height - 1, y >> 1)]
                                 [clip3(0, depth->luma_width - 1, x >> 1)];
  return 4 * x + table[d];
}

void vsp_luma_rows(StorablePicture* depth, StorablePicture* texture, const int* table, int x0,
                   int y0, int w, int h, imgpel** dst) {
  for (int r = 0; r < h; ++r) {
    const int y = y0 + r;
    const imgpel* row = texture->luma_plane[clip3(0, texture->luma_height - 1, y)];
    for (int c = 0; c < w; ++c)
      dst[r][c] = vsp_luma_sample(row, texture->luma_width, vsp_position(depth, table, x0 + c, y));
  }
}

void vsp_chroma_mb(Macroblock* mb, StorablePicture* depth, StorablePicture* texture,
                   const int* table) {
  VideoParams* p_Vid = mb->p_Vid;
  const int cw = texture->chroma_width, ch = texture->chroma_height;
  for (int cy = 0; cy < 8; ++cy) {
    const int y = mb->pix_y + 2 * cy;
    const int row = clip3(0, ch - 1, y >> 1);
    const imgpel* cb = texture->chroma_planes[0][row];
    const imgpel* cr = texture->chroma_planes[1][row];
    for (int cx = 0; cx < 8; ++cx) {
      const int v = vsp_position(depth, table, mb->pix_x + 2 * cx, y);
      const int ci = v >> 3, g = v & 7;
      const int a = clip3(0, cw - 1, ci), b = clip3(0, cw - 1, ci + 1);
      const int u = (cb[a] * (8 - g) + cb[b] * g + 4) >> 3;
      const int w = (cr[a] * (8 - g) + cr[b] * g + 4) >> 3;
      p_Vid->vsp_buffer[1][cy][cx] = (imgpel)(u > 255 ? 255 : u);
      p_Vid->vsp_buffer[2][cy][cx] = (imgpel)(w > 255 ? 255 : w);
    }
  }
}

}  // namespace

void synthesize_vsp_mb(Macroblock* mb, StorablePicture* depth, StorablePicture* texture,
                       const int* table) {
  require_vsp_inputs(depth, texture, table);
  imgpel* rows[16];
  for (int r = 0; r < 16; ++r) rows[r] = mb->p_Vid->vsp_buffer[0][r];
  vsp_luma_rows(depth, texture, table, mb->pix_x, mb->pix_y, 16, 16, rows);
  vsp_chroma_mb(mb, depth, texture, table);
}

void synthesize_vsp_block(Macroblock* mb, imgpel** dst, StorablePicture* depth,
                          StorablePicture* texture, const int* table, int y_offset, int x_offset,
                          int height, int width) {
  require_vsp_inputs(depth, texture, table);
  vsp_luma_rows(depth, texture, table, mb->pix_x + x_offset - 4, mb->pix_y + y_offset - 4,
                width + 4, height + 4, dst);
  vsp_chroma_mb(mb, depth, texture, table);
}

// ---------------------------------------------------------------- predictors

void check_mv_range(Mv mv, Slice* currSlice) {
  const int picture = currSlice->p_Vid->frame_number;
  const int mb = currSlice->current_mb_addr;
  if (mv.mv_x > 8191 || mv.mv_x < -8192)
    fprintf(stderr,
            "WARNING! Horizontal motion vector %d is out of allowed range {-8192, 8191} in "
            "picture %d, macroblock %d\n",
            mv.mv_x, picture, mb);
  const int limit = currSlice->max_vertical_mv;
  if (mv.mv_y > limit - 1 || mv.mv_y < -limit)
    fprintf(stderr,
            "WARNING! Vertical motion vector %d is out of allowed range {%d, %d} in picture %d, "
            "macroblock %d\n",
            mv.mv_y, -limit, limit - 1, picture, mb);
}

void mc_uni(Macroblock* mb, int plane, StorablePicture* picture, int list, int i, int j, int width,
            int height) {
  Slice* s = mb->parent_slice;
  const ListMotion m = partition_motion(mb, picture, list, i, j);
  imgpel** pred = s->mb_prediction[plane] + 4 * j;
  bool compensated = false;
  if (mb->alc_flag && alc_collect_templates(mb, plane, picture, m, i, j, width, height)) {
    apply_alc_scale(pred, 4 * i, height, width);
    standin_PiLC_ClearPending();
    compensated = true;
  }
  if (!compensated) {
    predict_luma(mb, plane, picture, m, i, j, width, height, s->mc_block_0);
    copy_rows(pred, height, width, 4 * i, s->mc_block_0);
  }
  if (!has_chroma_blocks(picture)) return;
  const ChromaPart cp = chroma_part(mb->p_Vid, i, j, width, height);
  predict_chroma(mb, picture, m, i, j, cp, s->mc_block_0, s->mc_block_1);
  copy_rows(s->mb_prediction[1] + cp.y, cp.h, cp.w, cp.x, s->mc_block_0);
  copy_rows(s->mb_prediction[2] + cp.y, cp.h, cp.w, cp.x, s->mc_block_1);
}

void mc_uni_weighted(Macroblock* mb, int plane, StorablePicture* picture, int list, int i, int j,
                     int width, int height) {
  Slice* s = mb->parent_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const ListMotion m = partition_motion(mb, picture, list, i, j);
  const PicParamSet* pps = s->active_pps;
  const bool depth_wp = depth_range_weights(s);
  const bool p_slice = s->slice_type == P_SLICE || s->slice_type == SP_SLICE;
  const bool halved = mb->mb_field_decoding_flag && pps &&
                      ((p_slice && (pps->weighted_pred_flag || depth_wp)) ||
                       (s->slice_type == B_SLICE && (pps->weighted_bipred_idc == 1 || depth_wp)));
  const int r = halved ? m.ref_idx >> 1 : m.ref_idx;

  predict_luma(mb, plane, picture, m, i, j, width, height, s->mc_block_0);
  const int k = weight_component(mb, plane);
  weight_block_uni(s->mb_prediction[plane] + 4 * j, height, width, 4 * i, s->mc_block_0,
                   s->pred_weight[list][r][k], s->pred_offset[list][r][k], log_denom_of(s, k),
                   p_Vid->max_sample_value[plane]);
  if (!has_chroma_blocks(picture)) return;
  const ChromaPart cp = chroma_part(p_Vid, i, j, width, height);
  predict_chroma(mb, picture, m, i, j, cp, s->mc_block_0, s->mc_block_1);
  imgpel** blocks[2] = {s->mc_block_0, s->mc_block_1};
  for (int c = 1; c <= 2; ++c)
    weight_block_uni(s->mb_prediction[c] + cp.y, cp.h, cp.w, cp.x, blocks[c - 1],
                     s->pred_weight[list][r][c], s->pred_offset[list][r][c],
                     s->chroma_log2_weight_denom, p_Vid->max_sample_value[c]);
}

namespace {

// Both lists' blocks of a bi-predicted partition: luma in mc_block_0 and
// mc_block_1, combined by `combine` for the luma plane (component k) and
// then, after the chroma fetch (Cb in mc_block_0 and mc_block_1, Cr in
// mc_block_2 and mc_block_3), for Cb and Cr.
template <typename Combine>
void mc_bi(Macroblock* mb, int plane, StorablePicture* picture, int i, int j, int width, int height,
           Combine combine) {
  Slice* s = mb->parent_slice;
  const ListMotion m0 = partition_motion(mb, picture, 0, i, j);
  const ListMotion m1 = partition_motion(mb, picture, 1, i, j);
  predict_luma(mb, plane, picture, m0, i, j, width, height, s->mc_block_0);
  predict_luma(mb, plane, picture, m1, i, j, width, height, s->mc_block_1);
  combine(m0, m1, plane, weight_component(mb, plane), s->mb_prediction[plane] + 4 * j, 4 * i,
          height, width, s->mc_block_0, s->mc_block_1);
  if (!has_chroma_blocks(picture)) return;
  const ChromaPart cp = chroma_part(mb->p_Vid, i, j, width, height);
  predict_chroma(mb, picture, m0, i, j, cp, s->mc_block_0, s->mc_block_2);
  predict_chroma(mb, picture, m1, i, j, cp, s->mc_block_1, s->mc_block_3);
  combine(m0, m1, 1, 1, s->mb_prediction[1] + cp.y, cp.x, cp.h, cp.w, s->mc_block_0,
          s->mc_block_1);
  combine(m0, m1, 2, 2, s->mb_prediction[2] + cp.y, cp.x, cp.h, cp.w, s->mc_block_2,
          s->mc_block_3);
}

}  // namespace

void mc_bi_average(Macroblock* mb, int plane, StorablePicture* picture, int i, int j, int width,
                   int height) {
  mc_bi(mb, plane, picture, i, j, width, height,
        [](const ListMotion&, const ListMotion&, int, int, imgpel** dst, int col, int h, int w,
           imgpel** a, imgpel** b) { average_blocks(dst, a, b, h, w, col); });
}

void mc_bi_weighted(Macroblock* mb, int plane, StorablePicture* picture, int i, int j, int width,
                    int height) {
  Slice* s = mb->parent_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const bool implicit = s->active_pps && s->active_pps->weighted_bipred_idc == 2;
  const int set = implicit ? mb->field_list_base : 0;
  const bool halve = !implicit && mb->mb_field_decoding_flag;
  mc_bi(mb, plane, picture, i, j, width, height,
        [&](const ListMotion& m0, const ListMotion& m1, int bound_plane, int k, imgpel** dst,
            int col, int h, int w, imgpel** a, imgpel** b) {
          const int r0 = halve ? m0.ref_idx >> 1 : m0.ref_idx;
          const int r1 = halve ? m1.ref_idx >> 1 : m1.ref_idx;
          const int w0 = s->bipred_weight[set][r0][r1][k];
          const int w1 = s->bipred_weight[set + 1][r0][r1][k];
          const int offset = (s->pred_offset[set][r0][k] + s->pred_offset[set + 1][r1][k] + 1) >> 1;
          weight_blocks_bi(dst, a, b, h, w, col, w0, w1, offset, log_denom_of(s, k) + 1,
                           p_Vid->max_sample_value[bound_plane]);
        });
}

void motion_compensate_partition(Macroblock* mb, int plane, StorablePicture* picture, int pred_dir,
                                 int i, int j, int width, int height) {
  Slice* s = mb->parent_slice;
  if (mb->vsp_synthesis_state == 0) {
    const MotionRecord* rec = &picture->motion_records[mb->block_y + j][mb->block_x + i];
    for (int l = 0; l < 2; ++l) {
      if (pred_dir != 2 && pred_dir != l) continue;
      const StorablePicture* ref = mc_reference(s, mb->field_list_base + l, rec->ref_idx[l]);
      if (ref->is_vsp_picture) mb->vsp_synthesis_state = 1;
    }
  }
  if (mb->vsp_synthesis_state == 1 && !mb->alc_flag) build_vsp_mb(mb);

  const bool depth_wp = depth_range_weights(s);
  if (pred_dir == 2) {
    if (s->weighted_bipred_idc || depth_wp)
      mc_bi_weighted(mb, plane, picture, i, j, width, height);
    else
      mc_bi_average(mb, plane, picture, i, j, width, height);
    return;
  }
  const int list = pred_dir ? 1 : 0;
  if ((s->weighted_pred_flag || depth_wp) && !mb->alc_flag)
    mc_uni_weighted(mb, plane, picture, list, i, j, width, height);
  else
    mc_uni(mb, plane, picture, list, i, j, width, height);
}
