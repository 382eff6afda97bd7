#include "interpolation.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels.h"
#include "pel_lanes.h"

namespace {

using namespace zar_lanes;

constexpr int kPadStride = 32;  // edge-replicated copies
constexpr int kPadRows = kMaxInterpolatedBlock + 5;

inline int tap6(const imgpel* p, ptrdiff_t s) { return luma_tap6_at(p, s); }
inline int tap6i(const int* p, ptrdiff_t s) {
  return luma_tap6(p[0], p[s], p[2 * s], p[3 * s], p[4 * s], p[5 * s]);
}
inline int clip_pel(int v, int max_value) { return clip_sample(v, max_value); }

// ---------------------------------------------------------------- luma kernels
//
// Each kernel reads src (row stride ss) around the block's integer position:
// 2 rows and columns before it and 3 after it where its filters reach, and
// writes w x h samples to dst (row stride ds).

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
      store_chunks<W()>(d, [&](int c, auto n) {
        constexpr int N = decltype(n)::value;
        i16x8 v = half_pels(tap6_pels(s + c, 1, n), hi);
        if (OFF >= 0) v = average_pels(v, load_pels<N>(s + c + (OFF > 0 ? 1 : 0)));
        return v;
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
      store_chunks<W()>(d, [&](int c, auto n) {
        constexpr int N = decltype(n)::value;
        i16x8 v = half_pels(tap6_pels(s + c, ss, n), hi);
        if (OFF >= 0) v = average_pels(v, load_pels<N>(s + c + (OFF > 0 ? ss : 0)));
        return v;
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
      store_chunks<W()>(d, [&](int c, auto n) {
        const i16x8 b = half_pels(tap6_pels(sb + c, 1, n), hi);
        const i16x8 v = half_pels(tap6_pels(sh + c, ss, n), hi);
        return average_pels(b, v);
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
#if defined(ZAR_SSE2)
    i32x4 js[4];  // rows of 8 and 16: stored at once at the end
#endif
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
#if defined(ZAR_SSE2)
      if (w == 8 || w == 16) {
        js[c >> 2] = j;
        continue;
      }
      // Lanes in [0, 255]: the packs narrow them exactly.
      const __m128i words = _mm_packs_epi32((__m128i)j, (__m128i)j);
      const uint32_t bytes = (uint32_t)_mm_cvtsi128_si32(_mm_packus_epi16(words, words));
      memcpy(d + c, &bytes, 4);
#else
      for (int k = 0; k < 4; ++k) d[c + k] = (imgpel)j[k];
#endif
    }
#if defined(ZAR_SSE2)
    if (w == 16) {
      const __m128i lo = _mm_packs_epi32((__m128i)js[0], (__m128i)js[1]);
      const __m128i hi8 = _mm_packs_epi32((__m128i)js[2], (__m128i)js[3]);
      _mm_storeu_si128((__m128i*)d, _mm_packus_epi16(lo, hi8));
    } else if (w == 8) {
      const __m128i lo = _mm_packs_epi32((__m128i)js[0], (__m128i)js[1]);
      _mm_storel_epi64((__m128i*)d, _mm_packus_epi16(lo, lo));
    }
#endif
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

// ---------------------------------------------------------------- chroma kernels
//
// With weights summing to at most 64
// every sum stays below 2^15.

void interpolate_chroma_copy(const imgpel* src, int ss, imgpel* dst, int ds, int w, int h, int, int, int,
                             int, int) {
  auto rows = [&](auto W) {
    for (int r = 0; r < h; ++r) copy_pels(dst + ds * r, src + r * ss, W);
  };
  by_width(w, rows, rows);
}

inline bool chroma_lanes(int w00, int w10, int w01, int w11, int shift) {
  return w00 >= 0 && w10 >= 0 && w01 >= 0 && w11 >= 0 && w00 + w10 + w01 + w11 <= 64 &&
         shift >= 1 && shift <= 15;
}

// The generic form of the three interpolating kernels (zero weights drop out).
void chroma_rows(const imgpel* src, int ss, imgpel* dst, int ds, int w, int h, int w00, int w10, int w01,
                 int w11, int shift) {
  const int half = 1 << (shift - 1);
  for (int r = 0; r < h; ++r) {
    const imgpel* s = src + r * ss;
    const imgpel* n = s + ss;
    imgpel* d = dst + ds * r;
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
void chroma_2tap(const imgpel* src, int ss, ptrdiff_t step, imgpel* dst, int ds, int w, int h, int wa,
                 int wb, int shift) {
  auto simd = [&](auto W) {
    const i16x8 half = splat(1 << (shift - 1));
    for_lanes<W()>(h, [&](int r, auto n, int c, auto k) {
      constexpr int N = decltype(k)::value;
      const imgpel* s = src + r * ss + c;
      const i16x8 a = load_rows<N>([&](int i) { return s + i * ss; }, n);
      const i16x8 b = load_rows<N>([&](int i) { return s + i * ss + step; }, n);
      const i16x8 v = a * (int16_t)wa + b * (int16_t)wb;
      store_rows<N>([&](int i) { return dst + ds * (r + i) + c; }, n, (v + half) >> shift);
    });
  };
  auto generic = [&](int width) {
    if (step == 1)
      chroma_rows(src, ss, dst, ds, width, h, wa, wb, 0, 0, shift);
    else
      chroma_rows(src, ss, dst, ds, width, h, wa, 0, wb, 0, shift);
  };
  if (chroma_lanes(wa, wb, 0, 0, shift))
    by_width(w, simd, generic);
  else
    generic(w);
}

void interpolate_chroma_horizontal(const imgpel* src, int ss, imgpel* dst, int ds, int w, int h, int w00,
                                   int w10, int, int, int shift) {
  chroma_2tap(src, ss, 1, dst, ds, w, h, w00, w10, shift);
}

void interpolate_chroma_vertical(const imgpel* src, int ss, imgpel* dst, int ds, int w, int h, int w00,
                                 int, int w01, int, int shift) {
  chroma_2tap(src, ss, ss, dst, ds, w, h, w00, w01, shift);
}

void interpolate_chroma_2d(const imgpel* src, int ss, imgpel* dst, int ds, int w, int h, int w00, int w10,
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
      store_rows<N>([&](int i) { return dst + ds * (r + i) + c; }, n, (v + half) >> shift);
    });
  };
  auto generic = [&](int width) { chroma_rows(src, ss, dst, ds, width, h, w00, w10, w01, w11, shift); };
  if (chroma_lanes(w00, w10, w01, w11, shift))
    by_width(w, simd, generic);
  else
    generic(w);
}

// Both fractions of a block 16, 8 or 4 samples wide: each source row is
// filtered horizontally once (hx0 a + hx1 b), then two neighbouring rows
// vertically (vy0 top + vy1 bottom). The sum is the bilinear one (the weights
// are the products hx vy), with no rounding in between; it stays below 2^15.
template <int W>
void chroma_2d_separable(const imgpel* src, int ss, imgpel* dst, int ds, int h, int hx0, int hx1,
                         int vy0, int vy1, int shift) {
  const i16x8 half = splat(1 << (shift - 1));
  const int16_t a0 = (int16_t)hx0, a1 = (int16_t)hx1, b0 = (int16_t)vy0, b1 = (int16_t)vy1;
  constexpr int N = W >= 8 ? 8 : W;
  auto row = [&](const imgpel* p) { return load_pels<N>(p) * a0 + load_pels<N>(p + 1) * a1; };
  if constexpr (W >= 8) {
    for (int c = 0; c < W; c += 8) {
      i16x8 top = row(src + c);
      for (int r = 0; r < h; ++r) {
        const i16x8 bottom = row(src + (r + 1) * ss + c);
        store_pels<8>(dst + r * ds + c, (top * b0 + bottom * b1 + half) >> shift);
        top = bottom;
      }
    }
  } else {
    // Two rows of four in the eight lanes.
    i16x8 top = row(src);
    int r = 0;
    for (; r + 2 <= h; r += 2) {
      const i16x8 mid = row(src + (r + 1) * ss), bottom = row(src + (r + 2) * ss);
      const i16x8 upper = __builtin_shufflevector(top, mid, 0, 1, 2, 3, 8, 9, 10, 11);
      const i16x8 lower = __builtin_shufflevector(mid, bottom, 0, 1, 2, 3, 8, 9, 10, 11);
      store_rows<4>([&](int i) { return dst + (r + i) * ds; }, Width<2>{},
                    (upper * b0 + lower * b1 + half) >> shift);
      top = bottom;
    }
    if (r < h) store_pels<4>(dst + r * ds, (top * b0 + row(src + (r + 1) * ss) * b1 + half) >> shift);
  }
}

typedef void (*ChromaKernel)(const imgpel* src, int ss, imgpel* dst, int ds, int w, int h, int w00,
                             int w10, int w01, int w11, int shift);

// Copies the rows y0 - before .. y0 + rows - before - 1 and columns
// x0 - before .. x0 + cols - before - 1 of a plane into pad (row stride
// kPadStride), every coordinate clamped to the plane.
void replicate_edges(const imgpel* const* plane, int max_x, int max_y, int x0, int y0, int cols,
                     int rows, int before, imgpel* pad) {
  // Columns [0, lo) repeat plane column 0, [hi, cols) column max_x, and
  // [lo, hi) are the plane's own.
  const int64_t first = (int64_t)x0 - before;
  const int lo = (int)(first >= 0 ? 0 : -first < cols ? -first : cols);
  const int64_t inside_end = (int64_t)max_x + 1 - first;
  const int hi = (int)(inside_end < lo ? lo : inside_end > cols ? cols : inside_end);
  for (int r = 0; r < rows; ++r) {
    const int64_t yr = (int64_t)y0 - before + r;
    const imgpel* s = plane[yr < 0 ? 0 : (yr > max_y ? max_y : yr)];
    imgpel* d = pad + r * kPadStride;
    if (lo > 0) memset(d, s[0], (size_t)lo);
    if (hi > lo) memcpy(d + lo, s + first + lo, (size_t)(hi - lo));
    if (cols > hi) memset(d + hi, s[max_x], (size_t)(cols - hi));
  }
}

}  // namespace

const LumaMcKernel kPortableLumaMc[4][4] = {
    {interpolate_luma_x0_y0, horizontal_kernel<0>, horizontal_kernel<-1>, horizontal_kernel<1>},
    {vertical_kernel<0>, diagonal_kernel<0, 0>, centre_kernel_h<1>, diagonal_kernel<0, 1>},
    {vertical_kernel<-1>, centre_kernel_v<1>, centre_kernel_h<0>, centre_kernel_v<2>},
    {vertical_kernel<1>, diagonal_kernel<1, 0>, centre_kernel_h<2>, diagonal_kernel<1, 1>},
};

void portable_chroma_mc(const imgpel* src, int ss, imgpel* dst, int ds, int w, int h, int fx,
                        int fy, int shift_x, int shift_y) {
  const int sx = 1 << shift_x, sy = 1 << shift_y, shift = shift_x + shift_y;
  const ChromaWeights cw = chroma_weights(fx, fy, sx, sy);
  if (fx > 0 && fx < sx && fy > 0 && fy < sy && shift <= 6) {
    switch (w) {
      case 16: return chroma_2d_separable<16>(src, ss, dst, ds, h, sx - fx, fx, sy - fy, fy, shift);
      case 8: return chroma_2d_separable<8>(src, ss, dst, ds, h, sx - fx, fx, sy - fy, fy, shift);
      case 4: return chroma_2d_separable<4>(src, ss, dst, ds, h, sx - fx, fx, sy - fy, fy, shift);
      default: break;
    }
  }
  const ChromaKernel kernel = (fx == 0 && fy == 0) ? interpolate_chroma_copy
                              : fy == 0           ? interpolate_chroma_horizontal
                              : fx == 0           ? interpolate_chroma_vertical
                                                  : interpolate_chroma_2d;
  kernel(src, ss, dst, ds, w, h, cw.w00, cw.w10, cw.w01, cw.w11, shift);
}

void interpolate_luma_block(const imgpel* const* plane, int plane_stride, int max_x, int max_y, int x, int y,
                            int width, int height, imgpel* dst, int dst_stride, int* scratch,
                            int max_value) {
  const int dx = x & 3, dy = y & 3;
  const int xi = x >> 2, yi = y >> 2;
  const int left = dx ? 2 : 0, right = dx ? 3 : 0, top = dy ? 2 : 0, bottom = dy ? 3 : 0;
  const imgpel* src;
  int ss;
  imgpel pad[kPadRows * kPadStride];
  if (xi - left >= 0 && xi + width - 1 + right <= max_x && yi - top >= 0 &&
      yi + height - 1 + bottom <= max_y) {
    src = plane[yi] + xi;
    ss = plane_stride;
  } else {
    replicate_edges(plane, max_x, max_y, xi, yi, width + 5, height + 5, 2, pad);
    src = pad + 2 * kPadStride + 2;
    ss = kPadStride;
  }
  zar_kernels.luma_mc[dy][dx](src, ss, dst, dst_stride, width, height, scratch, max_value);
}

namespace {

// The chroma blocks of `count` planes of one size at one position: the edge
// test is made once for all of them.
void interpolate_chroma_planes(const imgpel* const* const* planes, imgpel* const* dsts, int count,
                               int plane_stride, int max_x, int max_y, int xi, int yi, int fx,
                               int fy, int shift_x, int shift_y, int width, int height,
                               int dst_stride) {
  const bool inside = xi >= 0 && xi + width <= max_x && yi >= 0 && yi + height <= max_y;
  const ChromaMcKernel kernel = zar_kernels.chroma_mc;
  imgpel pad[kPadRows * kPadStride];
  for (int c = 0; c < count; ++c) {
    const imgpel* src;
    int ss;
    if (inside) {
      src = planes[c][yi] + xi;
      ss = plane_stride;
    } else {
      replicate_edges(planes[c], max_x, max_y, xi, yi, width + 1, height + 1, 0, pad);
      src = pad;
      ss = kPadStride;
    }
    kernel(src, ss, dsts[c], dst_stride, width, height, fx, fy, shift_x, shift_y);
  }
}

}  // namespace

void interpolate_chroma_block(const imgpel* const* plane, int plane_stride, int max_x, int max_y, int xi, int yi,
                              int fx, int fy, int shift_x, int shift_y, int width, int height,
                              imgpel* dst, int dst_stride) {
  const imgpel* const* planes[1] = {plane};
  imgpel* const dsts[1] = {dst};
  interpolate_chroma_planes(planes, dsts, 1, plane_stride, max_x, max_y, xi, yi, fx, fy, shift_x,
                            shift_y, width, height, dst_stride);
}

void interpolate_chroma_pair(const imgpel* const* cb, const imgpel* const* cr, int plane_stride,
                             int max_x, int max_y, int xi, int yi, int fx, int fy, int shift_x,
                             int shift_y, int width, int height, imgpel* dst_cb, imgpel* dst_cr,
                             int dst_stride) {
  const imgpel* const* planes[2] = {cb, cr};
  imgpel* const dsts[2] = {dst_cb, dst_cr};
  interpolate_chroma_planes(planes, dsts, 2, plane_stride, max_x, max_y, xi, yi, fx, fy, shift_x,
                            shift_y, width, height, dst_stride);
}
