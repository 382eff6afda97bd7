// Intra prediction kernels on the edge line of intra_kernels.h.
#include "intra_kernels.h"

#include "kernels.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// The weights 1, 2, 1 add up to 4 and the 2 rounds, so the result stays between the smallest and
// largest input and needs no clipping: 10, 20, 40 give (10 + 40 + 40 + 2) >> 2 = 23.
inline int tap3(int a, int b, int c) { return (a + 2 * b + c + 2) >> 2; }
inline int tap2(int a, int b) { return (a + b + 1) >> 1; }
inline int clip_sample(int v, int max_value) { return std::min(std::max(v, 0), max_value); }

// The byte count n equals the sample count because imgpel is one byte wide. The row offset is
// formed in ptrdiff_t, so y * stride is not limited to the range of int.
inline void store_rows(imgpel* dst, int stride, const imgpel* block, int n) {
  for (int y = 0; y < n; ++y) memcpy(dst + (ptrdiff_t)y * stride, block + y * n, (size_t)n);
}

// ---------------------------------------------------------------- 4x4

// One sample of each mode from the edge line with constant positions once
// unrolled: T(x) = p[x, -1] (T(-1) the corner), L(y) = p[-1, y] (L(-1) the
// corner). The block is formed locally, then stored row by row.
template <int Mode>
void kernel4(const imgpel* e, imgpel* dst, int stride, int dc) {
  auto T = [e](int x) { return (int)e[5 + x]; };
  auto L = [e](int y) { return (int)e[3 - y]; };
  imgpel block[16];
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      int v;
      if constexpr (Mode == 0) {
        v = T(x);
      } else if constexpr (Mode == 1) {
        v = L(y);
      } else if constexpr (Mode == 2) {
        v = dc;
      } else if constexpr (Mode == 3) {
        // The corner sample (3, 3) would need T(8), one past the 13-entry edge, so T(7) takes that
        // weight too and counts three times.
        v = (x == 3 && y == 3) ? (T(6) + 3 * T(7) + 2) >> 2
                               : (T(x + y) + 2 * T(x + y + 1) + T(x + y + 2) + 2) >> 2;
      } else if constexpr (Mode == 4) {
        // z runs from 1 to 7 and the taps cover e[0] to e[8]. Because the edge is one line through
        // the corner, the diagonal crosses from the left column to the row above without a special
        // case.
        const int z = 4 + x - y;
        v = (e[z - 1] + 2 * e[z] + e[z + 1] + 2) >> 2;
      } else if constexpr (Mode == 5) {
        // z tells which part of the edge the slanted line through the sample meets. Even z from 0
        // up falls between two upper samples, odd positive z is centred on one, -1 (x = 0, y = 1)
        // is centred on the corner, and -2 and -3 reach the left column. For x = 1, y = 2, z = 0
        // and c = 0, which averages the corner and T(0).
        const int z = 2 * x - y;
        const int c = x - (y >> 1);
        if (z >= 0 && (z & 1) == 0)
          v = (T(c - 1) + T(c) + 1) >> 1;
        else if (z > 0)
          v = (T(c - 2) + 2 * T(c - 1) + T(c) + 2) >> 2;
        else if (z == -1)
          v = (L(0) + 2 * L(-1) + T(0) + 2) >> 2;
        else
          v = (L(y - 1) + 2 * L(y - 2) + L(y - 3) + 2) >> 2;
      } else if constexpr (Mode == 6) {
        // This is mode 5 with x and y swapped and T and L swapped, so a change to one branch
        // normally needs its mirror in the other.
        const int z = 2 * y - x;
        const int c = y - (x >> 1);
        if (z >= 0 && (z & 1) == 0)
          v = (L(c - 1) + L(c) + 1) >> 1;
        else if (z > 0)
          v = (L(c - 2) + 2 * L(c - 1) + L(c) + 2) >> 2;
        else if (z == -1)
          v = (L(0) + 2 * L(-1) + T(0) + 2) >> 2;
        else
          v = (T(x - 1) + 2 * T(x - 2) + T(x - 3) + 2) >> 2;
      } else if constexpr (Mode == 7) {
        // c is at most 3 + 1 = 4, so the furthest sample read is T(6). Even rows use two taps and
        // odd rows three, and the start moves right by one every two rows.
        const int c = x + (y >> 1);
        v = (y & 1) ? (T(c) + 2 * T(c + 1) + T(c + 2) + 2) >> 2 : (T(c) + T(c + 1) + 1) >> 1;
      } else {
        // The left column ends at L(3), since L(4) would be e[-1]. So z = 5 gives L(3) the weight
        // of its absent neighbour, and a larger z is flat L(3). Below that, c + 2 stays within 3:
        // x = 1, y = 1 gives z = 3, c = 1 and reads L(1), L(2) and L(3).
        const int z = x + 2 * y;
        const int c = y + (x >> 1);
        if (z > 5)
          v = L(3);
        else if (z == 5)
          v = (L(2) + 3 * L(3) + 2) >> 2;
        else if (z & 1)
          v = (L(c) + 2 * L(c + 1) + L(c + 2) + 2) >> 2;
        else
          v = (L(c) + L(c + 1) + 1) >> 1;
      }
      block[4 * y + x] = (imgpel)v;
    }
  }
  store_rows(dst, stride, block, 4);
}

// DC of an N x N block: the N samples above at e[N+1..], the N left at e[0..N-1].
template <int N, int kShift>
int block_dc(const imgpel* e, unsigned avail, int dc_default) {
  const bool up = avail & INTRA_EDGE_UP, left = avail & INTRA_EDGE_LEFT;
  int sum_up = 0, sum_left = 0;
  // Both sides are summed before availability is looked at, so all these entries must be readable
  // even when their values are then ignored.
  for (int i = 0; i < N; ++i) {
    sum_up += e[N + 1 + i];
    sum_left += e[i];
  }
  // kShift must be log2 of N; two sides hold 2N samples, hence the extra shift and a rounding term
  // of N. With N = 4 and sums of 40 and 60, both sides give (100 + 4) >> 3 = 13, while the upper
  // side alone gives (40 + 2) >> 2 = 10.
  if (up && left) return (sum_up + sum_left + N) >> (kShift + 1);
  if (up) return (sum_up + N / 2) >> kShift;
  if (left) return (sum_left + N / 2) >> kShift;
  return dc_default;
}

// ---------------------------------------------------------------- 8x8

// Line builders for N x N blocks: each mode forms its filtered runs once
// and copies rows out of them.
template <int N>
void fill_dc(imgpel* dst, int stride, int dc) {
  for (int y = 0; y < N; ++y) memset(dst + (ptrdiff_t)y * stride, dc, N);
}

template <int N>
void build_vertical(imgpel* dst, int stride, const imgpel* e) {
  for (int y = 0; y < N; ++y) memcpy(dst + (ptrdiff_t)y * stride, e + N + 1, N);
}

template <int N>
void build_horizontal(imgpel* dst, int stride, const imgpel* e) {
  // The left column is stored bottom first, so row y takes entry N - 1 - y.
  for (int y = 0; y < N; ++y) memset(dst + (ptrdiff_t)y * stride, e[N - 1 - y], N);
}

template <int N>
void build_diag_down_left(imgpel* dst, int stride, const imgpel* e) {
  const imgpel* top = e + N + 1;
  // Samples with equal x + y are equal, so 2N - 1 values cover the block and row y is the run
  // starting at d[y]. The last value is formed apart because its third tap would be top[2N], past
  // the end of the edge.
  imgpel d[2 * N - 1];
  for (int k = 0; k < 2 * N - 2; ++k) d[k] = (imgpel)tap3(top[k], top[k + 1], top[k + 2]);
  d[2 * N - 2] = (imgpel)((top[2 * N - 2] + 3 * top[2 * N - 1] + 2) >> 2);
  for (int y = 0; y < N; ++y) memcpy(dst + (ptrdiff_t)y * stride, d + y, N);
}

template <int N>
void build_diag_down_right(imgpel* dst, int stride, const imgpel* e) {
  imgpel f[2 * N];  // f[i]: three taps centred at e[i]
  // f[0] would need e[-1]. It is only a filler: the last row starts at f + 1, so no row copies it.
  f[0] = 0;
  for (int i = 1; i < 2 * N; ++i) f[i] = (imgpel)tap3(e[i - 1], e[i], e[i + 1]);
  for (int y = 0; y < N; ++y) memcpy(dst + (ptrdiff_t)y * stride, f + N - y, N);
}

template <int N>
void build_vertical_right(imgpel* dst, int stride, const imgpel* e) {
  // f2[i] lies between e[i] and e[i + 1]. Index N is the corner in both arrays, so runs from N
  // onwards follow the row above and lower indices go down the left column.
  imgpel f2[2 * N], f3[2 * N];  // two taps from e[i], three taps centred at e[i]
  for (int i = 0; i < 2 * N; ++i) f2[i] = (imgpel)tap2(e[i], e[i + 1]);
  f3[0] = 0;
  for (int i = 1; i < 2 * N; ++i) f3[i] = (imgpel)tap3(e[i - 1], e[i], e[i + 1]);
  for (int y = 0; y < N; ++y) {
    imgpel* row = dst + (ptrdiff_t)y * stride;
    const int m = y >> 1;
    // Left of the edge start: the left column, two rows per column step.
    const imgpel* low = f3 + N + 1 - (y & 1) - 2 * m;
    // low is f3 + N + 1 - y, so the m leading samples step through the left column two entries at
    // a time. For N = 8, row 7 has m = 3 and takes f3[2], f3[4] and f3[6], then copies f3[8] to
    // f3[12].
    for (int x = 0; x < m; ++x) row[x] = low[2 * x];
    memcpy(row + m, ((y & 1) ? f3 : f2) + N, N - m);
  }
}

template <int N>
void build_horizontal_down(imgpel* dst, int stride, const imgpel* e) {
  imgpel f2[2 * N], f3[2 * N];
  for (int i = 0; i < 2 * N; ++i) f2[i] = (imgpel)tap2(e[i], e[i + 1]);
  f3[0] = 0;
  for (int i = 1; i < 2 * N; ++i) f3[i] = (imgpel)tap3(e[i - 1], e[i], e[i + 1]);
  for (int y = 0; y < N; ++y) {
    imgpel* row = dst + (ptrdiff_t)y * stride;
    // The limit is even and at most N, so writing samples in pairs cannot run past the row. For N
    // = 8, row 1 has a limit of 4: it takes f2[6], f3[7], f2[7], f3[8], and then f3[9] to f3[12]
    // from the row above.
    const int pairs_end = std::min(N, 2 * y + 2);  // even
    const imgpel* even = f2 + N - 1 - y;
    const imgpel* odd = f3 + N - y;
    for (int k = 0; 2 * k < pairs_end; ++k) {
      row[2 * k] = even[k];
      row[2 * k + 1] = odd[k];
    }
    // Right of the edge start: the row above, two columns per row step.
    for (int x = pairs_end; x < N; ++x) row[x] = f3[N - 1 + x - 2 * y];
  }
}

template <int N>
void build_vertical_left(imgpel* dst, int stride, const imgpel* e) {
  const imgpel* top = e + N + 1;
  // The last row starts at N / 2 - 1 and copies N values, which fits in 3N / 2: for N = 8 it uses
  // entries 3 to 10 of 12. The taps reach top[13] at most, inside the 16 upper samples.
  constexpr int kTaps = 3 * N / 2;
  imgpel f2[kTaps], f3[kTaps];
  for (int k = 0; k < kTaps; ++k) {
    f2[k] = (imgpel)tap2(top[k], top[k + 1]);
    f3[k] = (imgpel)tap3(top[k], top[k + 1], top[k + 2]);
  }
  for (int y = 0; y < N; ++y)
    memcpy(dst + (ptrdiff_t)y * stride, ((y & 1) ? f3 : f2) + (y >> 1), N);
}

template <int N>
void build_horizontal_up(imgpel* dst, int stride, const imgpel* e) {
  imgpel left[N];
  for (int y = 0; y < N; ++y) left[y] = e[N - 1 - y];
  // h is indexed by x + 2y, with two-tap values at even and three-tap values at odd positions. The
  // last row reads h[2N - 2] to h[3N - 3], which sets the size.
  imgpel h[3 * N - 2];
  for (int j = 0; j < N - 1; ++j) h[2 * j] = (imgpel)tap2(left[j], left[j + 1]);
  for (int j = 0; j < N - 2; ++j) h[2 * j + 1] = (imgpel)tap3(left[j], left[j + 1], left[j + 2]);
  // The slanted line runs off the bottom of the left column here: first the last sample is
  // weighted three times, then every later entry simply repeats it.
  h[2 * N - 3] = (imgpel)((left[N - 2] + 3 * left[N - 1] + 2) >> 2);
  for (int z = 2 * N - 2; z < 3 * N - 2; ++z) h[z] = left[N - 1];
  for (int y = 0; y < N; ++y) memcpy(dst + (ptrdiff_t)y * stride, h + 2 * y, N);
}

// The 8x8 filter's pieces (a: unfiltered, f: filtered). Left column a[0..7]
// (a[7] = p[-1, 0]), corner a[8], row above a[9..24].
inline void filter_corner(const imgpel* a, imgpel* f, unsigned avail) {
  if (!(avail & INTRA_EDGE_CORNER)) return;
  const bool up = avail & INTRA_EDGE_UP, left = avail & INTRA_EDGE_LEFT;
  // A missing neighbour's weight goes to the corner itself. With a corner of 100, an upper sample
  // of 60 and no left column, the result is (300 + 60 + 2) >> 2 = 90. With neither side the corner
  // keeps its value.
  if (up && left)
    f[8] = (imgpel)tap3(a[7], a[8], a[9]);
  else if (up)
    f[8] = (imgpel)((3 * a[8] + a[9] + 2) >> 2);
  else if (left)
    f[8] = (imgpel)((3 * a[8] + a[7] + 2) >> 2);
}

inline void filter_top(const imgpel* a, imgpel* f, unsigned avail) {
  if (!(avail & INTRA_EDGE_UP)) return;
  // Without a corner, the first sample takes the corner's weight as well. The last one, a[24], has
  // no right neighbour and does the same. The UP bit covers all 16 samples, so the above-right
  // half must already be filled in.
  f[9] =
      (imgpel)((avail & INTRA_EDGE_CORNER) ? tap3(a[8], a[9], a[10]) : (3 * a[9] + a[10] + 2) >> 2);
  for (int i = 10; i < 24; ++i) f[i] = (imgpel)tap3(a[i - 1], a[i], a[i + 1]);
  f[24] = (imgpel)((a[23] + 3 * a[24] + 2) >> 2);
}

inline void filter_left(const imgpel* a, imgpel* f, unsigned avail) {
  if (!(avail & INTRA_EDGE_LEFT)) return;
  // Index 7 is the top of the column, so its neighbours are the corner and a[6]. Index 0 is the
  // bottom, with nothing below it, and counts three times.
  f[7] =
      (imgpel)((avail & INTRA_EDGE_CORNER) ? tap3(a[8], a[7], a[6]) : (3 * a[7] + a[6] + 2) >> 2);
  for (int i = 1; i < 7; ++i) f[i] = (imgpel)tap3(a[i - 1], a[i], a[i + 1]);
  f[0] = (imgpel)((a[1] + 3 * a[0] + 2) >> 2);
}

}  // namespace

// ---------------------------------------------------------------- 4x4

template <int Mode>
void intra4x4_predict_mode(imgpel* dst, int stride, const imgpel* edge, unsigned avail,
                           int dc_default) {
  // Only mode 2 looks at avail and dc_default; for the other modes the 0 passed on is ignored by
  // kernel4.
  const int dc = Mode == 2 ? block_dc<4, 2>(edge, avail, dc_default) : 0;
  kernel4<Mode>(edge, dst, stride, dc);
}

// The header only declares the template, so other source files can link only to the modes
// instantiated here. A new mode needs a line here as well as a case in the dispatcher.
template void intra4x4_predict_mode<0>(imgpel*, int, const imgpel*, unsigned, int);
template void intra4x4_predict_mode<1>(imgpel*, int, const imgpel*, unsigned, int);
template void intra4x4_predict_mode<2>(imgpel*, int, const imgpel*, unsigned, int);
template void intra4x4_predict_mode<3>(imgpel*, int, const imgpel*, unsigned, int);
template void intra4x4_predict_mode<4>(imgpel*, int, const imgpel*, unsigned, int);
template void intra4x4_predict_mode<5>(imgpel*, int, const imgpel*, unsigned, int);
template void intra4x4_predict_mode<6>(imgpel*, int, const imgpel*, unsigned, int);
template void intra4x4_predict_mode<7>(imgpel*, int, const imgpel*, unsigned, int);
template void intra4x4_predict_mode<8>(imgpel*, int, const imgpel*, unsigned, int);

int intra4x4_predict(int mode, imgpel* dst, int stride, const imgpel* edge, unsigned avail,
                     int dc_default) {
  // Turning the run-time mode into a template argument here means the mode is tested once per
  // block and not once per sample.
  switch (mode) {
    case 0:
      intra4x4_predict_mode<0>(dst, stride, edge, avail, dc_default);
      return 0;
    case 1:
      intra4x4_predict_mode<1>(dst, stride, edge, avail, dc_default);
      return 0;
    case 2:
      intra4x4_predict_mode<2>(dst, stride, edge, avail, dc_default);
      return 0;
    case 3:
      intra4x4_predict_mode<3>(dst, stride, edge, avail, dc_default);
      return 0;
    case 4:
      intra4x4_predict_mode<4>(dst, stride, edge, avail, dc_default);
      return 0;
    case 5:
      intra4x4_predict_mode<5>(dst, stride, edge, avail, dc_default);
      return 0;
    case 6:
      intra4x4_predict_mode<6>(dst, stride, edge, avail, dc_default);
      return 0;
    case 7:
      intra4x4_predict_mode<7>(dst, stride, edge, avail, dc_default);
      return 0;
    case 8:
      intra4x4_predict_mode<8>(dst, stride, edge, avail, dc_default);
      return 0;
    default:
      return 1;
  }
}

// ---------------------------------------------------------------- 8x8

template <int Mode>
void intra8x8_predict_mode(imgpel* dst, int stride, const imgpel* edge, unsigned avail,
                           int dc_default) {
  // The edge is used as given. Where filtered samples are wanted, one of the intra8x8_filter_edge
  // functions has to run on the edge first.
  if constexpr (Mode == 0)
    build_vertical<8>(dst, stride, edge);
  else if constexpr (Mode == 1)
    build_horizontal<8>(dst, stride, edge);
  else if constexpr (Mode == 2)
    fill_dc<8>(dst, stride, block_dc<8, 3>(edge, avail, dc_default));
  else if constexpr (Mode == 3)
    build_diag_down_left<8>(dst, stride, edge);
  else if constexpr (Mode == 4)
    build_diag_down_right<8>(dst, stride, edge);
  else if constexpr (Mode == 5)
    build_vertical_right<8>(dst, stride, edge);
  else if constexpr (Mode == 6)
    build_horizontal_down<8>(dst, stride, edge);
  else if constexpr (Mode == 7)
    build_vertical_left<8>(dst, stride, edge);
  else
    build_horizontal_up<8>(dst, stride, edge);
}

template void intra8x8_predict_mode<0>(imgpel*, int, const imgpel*, unsigned, int);
template void intra8x8_predict_mode<1>(imgpel*, int, const imgpel*, unsigned, int);
template void intra8x8_predict_mode<2>(imgpel*, int, const imgpel*, unsigned, int);
template void intra8x8_predict_mode<3>(imgpel*, int, const imgpel*, unsigned, int);
template void intra8x8_predict_mode<4>(imgpel*, int, const imgpel*, unsigned, int);
template void intra8x8_predict_mode<5>(imgpel*, int, const imgpel*, unsigned, int);
template void intra8x8_predict_mode<6>(imgpel*, int, const imgpel*, unsigned, int);
template void intra8x8_predict_mode<7>(imgpel*, int, const imgpel*, unsigned, int);
template void intra8x8_predict_mode<8>(imgpel*, int, const imgpel*, unsigned, int);

int intra8x8_predict(int mode, imgpel* dst, int stride, const imgpel* edge, unsigned avail,
                     int dc_default) {
  switch (mode) {
    case 0:
      intra8x8_predict_mode<0>(dst, stride, edge, avail, dc_default);
      return 0;
    case 1:
      intra8x8_predict_mode<1>(dst, stride, edge, avail, dc_default);
      return 0;
    case 2:
      intra8x8_predict_mode<2>(dst, stride, edge, avail, dc_default);
      return 0;
    case 3:
      intra8x8_predict_mode<3>(dst, stride, edge, avail, dc_default);
      return 0;
    case 4:
      intra8x8_predict_mode<4>(dst, stride, edge, avail, dc_default);
      return 0;
    case 5:
      intra8x8_predict_mode<5>(dst, stride, edge, avail, dc_default);
      return 0;
    case 6:
      intra8x8_predict_mode<6>(dst, stride, edge, avail, dc_default);
      return 0;
    case 7:
      intra8x8_predict_mode<7>(dst, stride, edge, avail, dc_default);
      return 0;
    case 8:
      intra8x8_predict_mode<8>(dst, stride, edge, avail, dc_default);
      return 0;
    default:
      return 1;
  }
}

void intra8x8_filter_edge(imgpel* edge, unsigned avail) {
  // Each output depends on unfiltered neighbours, so the filters read from a copy. Working
  // directly on edge would feed the new corner into the first upper and left samples. Running the
  // function twice on one edge smooths it twice.
  imgpel a[kIntra8x8EdgeSize];
  memcpy(a, edge, sizeof a);
  filter_corner(a, edge, avail);
  filter_top(a, edge, avail);
  filter_left(a, edge, avail);
}

void intra8x8_filter_edge_top(imgpel* edge, unsigned avail) {
  imgpel a[kIntra8x8EdgeSize];
  memcpy(a, edge, sizeof a);
  // The corner still blends with the left column when LEFT is set, so avail should describe the
  // whole edge and not just the side being filtered.
  filter_corner(a, edge, avail);
  filter_top(a, edge, avail);
}

void intra8x8_filter_edge_left(imgpel* edge, unsigned avail) {
  imgpel a[kIntra8x8EdgeSize];
  memcpy(a, edge, sizeof a);
  filter_corner(a, edge, avail);
  filter_left(a, edge, avail);
}

// ---------------------------------------------------------------- 16x16

template <int Mode>
void intra16x16_predict_mode(imgpel* dst, int stride, const imgpel* edge, unsigned avail,
                             int dc_default, int max_value) {
  if constexpr (Mode == 0) {
    build_vertical<16>(dst, stride, edge);
  } else if constexpr (Mode == 1) {
    build_horizontal<16>(dst, stride, edge);
  } else if constexpr (Mode == 2) {
    fill_dc<16>(dst, stride, block_dc<16, 4>(edge, avail, dc_default));
  } else {
    // The plane goes through the kernel table, so the level selected there decides which form
    // runs; the other modes are plain copies and fills.
    zar_kernels.intra16x16_plane(dst, stride, edge, max_value);
  }
}

void portable_intra16x16_plane(imgpel* dst, int stride, const imgpel* edge, int max_value) {
  // top(x) = edge[17 + x], left(y) = edge[15 - y]; both reach the corner at -1.
  const imgpel* top = edge + 17;
  int h = 0, v = 0;
  // Differences are taken in pairs around column 7 and row 7, weighted 1 to 8 outwards; the last
  // pair uses the corner, top[-1] or edge[16].
  for (int i = 0; i < 8; ++i) {
    h += (i + 1) * (top[8 + i] - top[6 - i]);
    v += (i + 1) * (edge[7 - i] - edge[9 + i]);
  }
  // All three values are in units of 1/32 sample. a is 32 times the mean of the bottom-left and
  // top-right samples. An upper row rising by 1 per column gives h = 408 and b = (2040 + 32) >> 6
  // = 32, which is one sample per column.
  const int a = 16 * (edge[0] + top[15]);
  const int b = (5 * h + 32) >> 6;
  const int c = (5 * v + 32) >> 6;
  for (int y = 0; y < 16; ++y) {
    imgpel* row = dst + (ptrdiff_t)y * stride;
    // The plane equals a at x = 7, y = 7, so base steps back seven columns, and 16 rounds the
    // later shift by 5. With corner samples of 100 and 120, a is 3520 and the centre sample is
    // 3536 >> 5 = 110.
    const int base = a + c * (y - 7) - 7 * b + 16;
    // The slope can carry the plane below 0 or above max_value, so the clip must come before the
    // cast, which would otherwise wrap.
    for (int x = 0; x < 16; ++x) row[x] = (imgpel)clip_sample((base + b * x) >> 5, max_value);
  }
}

template void intra16x16_predict_mode<0>(imgpel*, int, const imgpel*, unsigned, int, int);
template void intra16x16_predict_mode<1>(imgpel*, int, const imgpel*, unsigned, int, int);
template void intra16x16_predict_mode<2>(imgpel*, int, const imgpel*, unsigned, int, int);
template void intra16x16_predict_mode<3>(imgpel*, int, const imgpel*, unsigned, int, int);

int intra16x16_predict(int mode, imgpel* dst, int stride, const imgpel* edge, unsigned avail,
                       int dc_default, int max_value) {
  switch (mode) {
    case 0:
      intra16x16_predict_mode<0>(dst, stride, edge, avail, dc_default, max_value);
      return 0;
    case 1:
      intra16x16_predict_mode<1>(dst, stride, edge, avail, dc_default, max_value);
      return 0;
    case 2:
      intra16x16_predict_mode<2>(dst, stride, edge, avail, dc_default, max_value);
      return 0;
    case 3:
      intra16x16_predict_mode<3>(dst, stride, edge, avail, dc_default, max_value);
      return 0;
    default:
      return 1;
  }
}

// ---------------------------------------------------------------- chroma

void intra_chroma_dc(imgpel* dst, int stride, const imgpel* edge, int height, unsigned avail,
                     int dc_default) {
  const imgpel* top = edge + height + 1;
  const bool up = avail & INTRA_EDGE_UP;
  // Sums of the four upper samples of each block column.
  int top_sum[2] = {0, 0};
  for (int k = 0; k < 4; ++k) {
    top_sum[0] += top[k];
    top_sum[1] += top[4 + k];
  }
  for (int y0 = 0; y0 < height; y0 += 4) {
    // The left samples of the block's own rows decide.
    const bool left = avail & (2 * y0 >= height ? INTRA_EDGE_LEFT_LOWER : INTRA_EDGE_LEFT);
    // These four samples sit beside rows y0 to y0 + 3. They are read even when left is false, so
    // the entries must exist.
    int sl = 0;
    for (int k = 0; k < 4; ++k) sl += edge[height - 1 - y0 - k];
    imgpel dcs[2];
    for (int bx = 0; bx < 2; ++bx) {
      const int st = top_sum[bx];
      int dc = dc_default;
      // The first block and the right-hand blocks below the top row average both sides. For height
      // 8 these are the two blocks on the main diagonal; for height 16 they are the first block
      // and three on the right. With neither side available, each branch leaves dc_default in
      // place.
      if ((bx == 0 && y0 == 0) || (bx > 0 && y0 > 0)) {
        if (up && left)
          dc = (st + sl + 4) >> 3;
        else if (up)
          dc = (st + 2) >> 2;
        else if (left)
          dc = (sl + 2) >> 2;
      } else if (bx > 0) {  // upper row, right block: upper samples first
        if (up)
          dc = (st + 2) >> 2;
        else if (left)
          dc = (sl + 2) >> 2;
      } else {  // left column below the first block: left samples first
        if (left)
          dc = (sl + 2) >> 2;
        else if (up)
          dc = (st + 2) >> 2;
      }
      dcs[bx] = (imgpel)dc;
    }
    imgpel row[8];
    memset(row, dcs[0], 4);
    memset(row + 4, dcs[1], 4);
    for (int y = 0; y < 4; ++y) memcpy(dst + (ptrdiff_t)(y0 + y) * stride, row, 8);
  }
}

void intra_chroma_horizontal(imgpel* dst, int stride, const imgpel* edge, int height) {
  for (int y = 0; y < height; ++y) memset(dst + (ptrdiff_t)y * stride, edge[height - 1 - y], 8);
}

void intra_chroma_vertical(imgpel* dst, int stride, const imgpel* edge, int height) {
  for (int y = 0; y < height; ++y) memcpy(dst + (ptrdiff_t)y * stride, edge + height + 1, 8);
}

void intra_chroma_plane(imgpel* dst, int stride, const imgpel* edge, int height, int max_value) {
  // top(x) = edge[height + 1 + x], left(y) = edge[height - 1 - y]; both reach the corner at -1.
  const imgpel* top = edge + height + 1;
  // A 16-high block has its centre row at 7 and not 3, and sums eight vertical pairs in place of
  // four; ycf carries both differences.
  const int ycf = height == 16 ? 4 : 0;
  int hsum = 0, vsum = 0;
  for (int i = 0; i < 4; ++i) hsum += (i + 1) * (top[4 + i] - top[2 - i]);
  // The last pair always ends at the corner: edge[0] - edge[8] for height 8, edge[0] - edge[16]
  // for height 16.
  for (int i = 0; i < 4 + ycf; ++i)
    vsum += (i + 1) * (edge[height - 5 - ycf - i] - edge[height - 3 - ycf + i]);
  // The factor follows the number of pairs, so that a slope of 1 per sample comes out as 32 either
  // way: four pairs sum to 60 and 34 * 60 = 2040, eight pairs sum to 408 and 5 * 408 = 2040.
  const int b = (34 * hsum + 32) >> 6;
  const int c = height == 16 ? (5 * vsum + 32) >> 6 : (34 * vsum + 32) >> 6;
  const int a = 16 * (edge[0] + top[7]);
  for (int y = 0; y < height; ++y) {
    imgpel* row = dst + (ptrdiff_t)y * stride;
    const int base = a - 3 * b + c * (y - 3 - ycf) + 16;
    for (int x = 0; x < 8; ++x) row[x] = (imgpel)clip_sample((base + b * x) >> 5, max_value);
  }
}

int intra_chroma_predict(int mode, imgpel* dst, int stride, const imgpel* edge, int height,
                         unsigned avail, int dc_default, int max_value) {
  // The numbering differs from the 16x16 luma modes: here 0 is DC and 2 is vertical, so mode
  // values cannot be passed between the two dispatchers.
  switch (mode) {
    case 0:
      intra_chroma_dc(dst, stride, edge, height, avail, dc_default);
      return 0;
    case 1:
      intra_chroma_horizontal(dst, stride, edge, height);
      return 0;
    case 2:
      intra_chroma_vertical(dst, stride, edge, height);
      return 0;
    case 3:
      intra_chroma_plane(dst, stride, edge, height, max_value);
      return 0;
    default:
      return 1;
  }
}
