// Sub-sample interpolation of H.264 inter prediction: the luma six-tap
// half-sample filter with its quarter-sample averages and the chroma
// bilinear filter, as per-sample arithmetic (for code that runs its own
// loops: whole-plane builders, view synthesis) and as block kernels.
//
// Samples outside a plane are its nearest edge samples: the block fetches
// read rows 0 .. max_y and columns 0 .. max_x of a plane of row pointers
// (rows plane_stride samples apart) and nothing beyond, whatever the position.
#pragma once

#include <cstddef>

#include "zartypes.h"

// ---------------------------------------------------------------- per sample

inline int clip_sample(int v, int max_value) { return v < 0 ? 0 : (v > max_value ? max_value : v); }

// Unrounded six-tap sum (1, -5, 20, 20, -5, 1) of a .. f.
inline int luma_tap6(int a, int b, int c, int d, int e, int f) {
  return (a + f) - 5 * (b + e) + 20 * (c + d);
}
// The six taps around p and p + step: p[-2 step] .. p[3 step].
template <typename T>
inline int luma_tap6_at(const T* p, ptrdiff_t step) {
  return luma_tap6(p[-2 * step], p[-step], p[0], p[step], p[2 * step], p[3 * step]);
}
// A half sample from its one-dimensional sum: (sum + 16) >> 5, clipped.
inline int luma_half_sample(int sum, int max_value) { return clip_sample((sum + 16) >> 5, max_value); }
// The centre half sample from the six-tap sum of unrounded sums:
// (sum + 512) >> 10, clipped.
inline int luma_centre_sample(int sum, int max_value) {
  return clip_sample((sum + 512) >> 10, max_value);
}
// A quarter sample: the rounded average of its two nearest samples.
inline int quarter_sample_average(int a, int b) { return (a + b + 1) >> 1; }

// Bilinear weights of a chroma position (fx, fy) in units of 1 / sx and 1 / sy
// horizontally and vertically; they sum to sx sy.
struct ChromaWeights {
  int w00, w10, w01, w11;
};
inline ChromaWeights chroma_weights(int fx, int fy, int sx, int sy) {
  return ChromaWeights{(sx - fx) * (sy - fy), fx * (sy - fy), (sx - fx) * fy, fx * fy};
}
// (w00 a + w10 b + w01 c + w11 d + 2^(shift - 1)) >> shift, with a .. d the
// samples at (x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1) and 2^shift the
// sum of the weights.
inline int chroma_bilinear(const ChromaWeights& w, int a, int b, int c, int d, int shift) {
  return (w.w00 * a + w.w10 * b + w.w01 * c + w.w11 * d + (1 << (shift - 1))) >> shift;
}

// One horizontally interpolated luma sample of a row at quarter-sample
// position q (taps clamped to columns 0 .. last): the full, quarter or half
// sample of the six-tap filter.
inline int luma_row_sample(const imgpel* row, int last, int q, int max_value) {
  const int x = q >> 2, f = q & 3;
  auto at = [&](int k) {
    const int c = x + k;
    return (int)row[c < 0 ? 0 : (c > last ? last : c)];
  };
  if (f == 0) return at(0);
  const int b = luma_half_sample(luma_tap6(at(-2), at(-1), at(0), at(1), at(2), at(3)), max_value);
  if (f == 2) return b;
  return quarter_sample_average(b, f == 1 ? at(0) : at(1));
}
// One horizontally interpolated chroma sample of a row at eighth-sample
// position e (columns clamped to 0 .. last).
inline int chroma_row_sample(const imgpel* row, int last, int e) {
  const int x = e >> 3, f = e & 7;
  auto at = [&](int c) { return (int)row[c < 0 ? 0 : (c > last ? last : c)]; };
  return (at(x) * (8 - f) + at(x + 1) * f + 4) >> 3;
}

// ---------------------------------------------------------------- blocks

// The largest block side the fetches take.
constexpr int kMaxInterpolatedBlock = 20;

// width x height luma samples (each at most kMaxInterpolatedBlock) at
// quarter-sample position (x, y) of a plane into dst (row stride
// dst_stride). scratch: (width + 5) x (height + 5) ints at least.
void interpolate_luma_block(const imgpel* const* plane, int plane_stride, int max_x, int max_y, int x, int y,
                            int width, int height, imgpel* dst, int dst_stride, int* scratch,
                            int max_value);

// width x height chroma samples (each at most kMaxInterpolatedBlock) at the
// integer position (xi, yi) plus the fraction (fx / 2^shift_x,
// fy / 2^shift_y) of a plane into dst (row stride dst_stride); shift_x +
// shift_y at most 6.
void interpolate_chroma_block(const imgpel* const* plane, int plane_stride, int max_x, int max_y, int xi, int yi,
                              int fx, int fy, int shift_x, int shift_y, int width, int height,
                              imgpel* dst, int dst_stride);
// The same block of both chroma planes (equal sizes and row strides), as two
// interpolate_chroma_block calls but with the choices made once.
void interpolate_chroma_pair(const imgpel* const* cb, const imgpel* const* cr, int plane_stride,
                             int max_x, int max_y, int xi, int yi, int fx, int fy, int shift_x,
                             int shift_y, int width, int height, imgpel* dst_cb, imgpel* dst_cr,
                             int dst_stride);
