#include "transform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "h264_reference.h"

namespace {

// A plane of T with row pointers.
template <typename T>
struct Plane {
  int height, width;
  std::vector<T> data;
  std::vector<T*> row_ptr;
  Plane(int h, int w, T fill = T()) : height(h), width(w), data((size_t)h * w, fill), row_ptr(h) {
    link();
  }
  Plane(const Plane& o) : height(o.height), width(o.width), data(o.data), row_ptr(o.height) {
    link();
  }
  Plane& operator=(const Plane&) = delete;
  void link() {
    for (int i = 0; i < height; ++i) row_ptr[i] = data.data() + (size_t)i * width;
  }
  T** rows() { return row_ptr.data(); }
  T& at(int y, int x) { return row_ptr[y][x]; }
};
using IntPlane = Plane<int>;

void fill_random(IntPlane& p, std::mt19937& rng, int lo, int hi) {
  std::uniform_int_distribution<int> d(lo, hi);
  for (int& v : p.data) v = d(rng);
}

// Samples outside the block at (y0, x0) of size n are unchanged.
void expect_outside_unchanged(IntPlane& after, IntPlane& before, int y0, int x0, int n) {
  for (int y = 0; y < after.height; ++y)
    for (int x = 0; x < after.width; ++x)
      if (y < y0 || y >= y0 + n || x < x0 || x >= x0 + n) {
        ASSERT_EQ(after.at(y, x), before.at(y, x)) << "outside the block at " << y << "," << x;
      }
}

// The standard integer basis matrices (the 8x8 one scaled by 8).
const int kCore4[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
const int kCore8[8][8] = {{8, 8, 8, 8, 8, 8, 8, 8},     {12, 10, 6, 3, -3, -6, -10, -12},
                          {8, 4, -4, -8, -8, -4, 4, 8}, {10, -3, -12, -6, 6, 12, 3, -10},
                          {8, -8, -8, 8, 8, -8, -8, 8}, {6, -12, 3, 10, -10, -3, 12, -6},
                          {4, -8, 8, -4, -4, 8, -8, 4}, {3, -6, 10, -12, 12, -10, 6, -3}};

// M * X * M^T over an n x n block (64-bit).
template <int N>
void matrix_forward(const int (&m)[N][N], IntPlane& x, int y0, int x0, int64_t out[N][N]) {
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      int64_t s = 0;
      for (int k = 0; k < N; ++k)
        for (int l = 0; l < N; ++l) s += (int64_t)m[i][k] * x.at(y0 + k, x0 + l) * m[j][l];
      out[i][j] = s;
    }
}

// The inverse transforms as H.264 writes them (each row, then each column), in place.
void reference_inverse_4x4(int d[4][4]) {
  int r[4][4];
  h264::inverse_4x4_core(d, r);
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) d[i][k] = r[i][k];
}

void reference_inverse_8x8(int d[8][8]) {
  int r[8][8];
  h264::inverse_8x8_core(d, r);
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 8; ++k) d[i][k] = r[i][k];
}

// ---------------------------------------------------------------- core transforms

TEST(CoreTransform, Forward4x4IsTheIntegerMatrixProduct) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    IntPlane p(12, 12);
    fill_random(p, rng, -255, 255);
    IntPlane before = p;
    int64_t expect[4][4];
    matrix_forward(kCore4, p, 4, 8, expect);
    IntPlane out = p;
    forward_transform_4x4(p.rows(), out.rows(), 4, 8);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) ASSERT_EQ(out.at(4 + i, 8 + j), expect[i][j]);
    expect_outside_unchanged(out, before, 4, 8, 4);
  }
}

TEST(CoreTransform, Forward8x8IsTheIntegerMatrixProductWhereNoShiftTruncates) {
  // With inputs that are multiples of 64 every intermediate shift is exact, so
  // the butterflies equal (M/8) X (M/8)^T with M the standard 8x8 basis.
  std::mt19937 rng(8);
  for (int trial = 0; trial < 100; ++trial) {
    IntPlane p(16, 16);
    fill_random(p, rng, -255, 255);
    for (int& v : p.data) v *= 64;
    IntPlane before = p;
    int64_t expect[8][8];
    matrix_forward(kCore8, p, 8, 0, expect);
    IntPlane out = p;
    forward_transform_8x8(p.rows(), out.rows(), 8, 0);
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) {
        ASSERT_EQ(expect[i][j] % 64, 0);
        ASSERT_EQ(out.at(8 + i, j), expect[i][j] / 64);
      }
    expect_outside_unchanged(out, before, 8, 0, 8);
  }
}

TEST(CoreTransform, InversesFollowTheStandardEquationsIncludingTruncation) {
  std::mt19937 rng(9);
  for (int trial = 0; trial < 300; ++trial) {
    IntPlane p(16, 16);
    fill_random(p, rng, -3000, 3000);
    if (trial % 3 == 0) fill_random(p, rng, -3, 3);  // small odd values make every shift truncate
    int ref4[4][4], ref8[8][8];
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) ref4[i][j] = p.at(4 + i, 12 + j);
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) ref8[i][j] = p.at(8 + i, 8 + j);
    reference_inverse_4x4(ref4);
    reference_inverse_8x8(ref8);
    IntPlane out4 = p, out8 = p;
    inverse_transform_4x4(p.rows(), out4.rows(), 4, 12);
    inverse_transform_8x8(p.rows(), out8.rows(), 8, 8);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) ASSERT_EQ(out4.at(4 + i, 12 + j), ref4[i][j]);
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) ASSERT_EQ(out8.at(8 + i, 8 + j), ref8[i][j]);
    expect_outside_unchanged(out4, p, 4, 12, 4);
    expect_outside_unchanged(out8, p, 8, 8, 8);
  }
}

TEST(CoreTransform, RowsAreTransformedBeforeColumns) {
  // A single coefficient at row 1, column 3; the two orders truncate differently
  // (columns first would give rows (0,-1,1,0), 0, 0, (-1,1,-1,1)).
  IntPlane p(4, 4);
  p.at(1, 3) = 1;
  inverse_transform_4x4(p.rows(), p.rows(), 0, 0);
  // Row 1 becomes (0, -1, 1, 0); column k then gives (v, v >> 1, -(v >> 1), -v).
  const int expect[4][4] = {{0, -1, 1, 0}, {0, -1, 0, 0}, {0, 1, 0, 0}, {0, 1, -1, 0}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(p.at(i, j), expect[i][j]) << i << "," << j;
}

TEST(CoreTransform, DcCases) {
  struct Case {
    int n;
    int value;
  };
  for (const Case c : {Case{4, 7}, Case{4, -3}, Case{8, 9}, Case{8, -255}}) {
    SCOPED_TRACE(testing::Message() << c.n << "x" << c.n << " value " << c.value);
    // A constant block gives n*n*v at (0,0) and nothing else.
    IntPlane p(c.n, c.n, c.value);
    if (c.n == 4)
      forward_transform_4x4(p.rows(), p.rows(), 0, 0);
    else
      forward_transform_8x8(p.rows(), p.rows(), 0, 0);
    for (int i = 0; i < c.n; ++i)
      for (int j = 0; j < c.n; ++j) EXPECT_EQ(p.at(i, j), i || j ? 0 : c.n * c.n * c.value);
    // A block holding only a DC value d gives d everywhere.
    IntPlane q(c.n, c.n);
    q.at(0, 0) = c.value;
    if (c.n == 4)
      inverse_transform_4x4(q.rows(), q.rows(), 0, 0);
    else
      inverse_transform_8x8(q.rows(), q.rows(), 0, 0);
    for (int v : q.data) EXPECT_EQ(v, c.value);
  }
}

TEST(CoreTransform, InPlaceEqualsSeparateDestination) {
  std::mt19937 rng(10);
  using Fn = void (*)(const int* const*, int**, int, int);
  const struct {
    const char* name;
    Fn fn;
  } fns[] = {{"fwd4", forward_transform_4x4},
             {"inv4", inverse_transform_4x4},
             {"fwd8", forward_transform_8x8},
             {"inv8", inverse_transform_8x8}};
  for (const auto& f : fns) {
    IntPlane p(16, 16);
    fill_random(p, rng, -500, 500);
    IntPlane separate = p, in_place = p;
    f.fn(p.rows(), separate.rows(), 8, 4);
    f.fn(in_place.rows(), in_place.rows(), 8, 4);
    EXPECT_EQ(separate.data, in_place.data) << f.name;
  }
}

TEST(CoreTransform, RoundTrip4x4IsExactWithTheBasisNorms) {
  // The inverse basis is orthogonal to the forward one with row norms 4 and 5
  // (rows 0, 2 and 1, 3): scaling coefficient (i, j) by 1600 / (n_i n_j) makes
  // forward then inverse exactly 1600 times the input.
  const int scale[2] = {20, 16};  // 1600 / (n_i n_j) = scale[i odd] * scale[j odd] / 4
  std::mt19937 rng(11);
  for (int trial = 0; trial < 200; ++trial) {
    IntPlane x(4, 4);
    fill_random(x, rng, -255, 255);
    IntPlane w = x;
    forward_transform_4x4(x.rows(), w.rows(), 0, 0);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) w.at(i, j) *= scale[i & 1] * scale[j & 1] / 4;
    inverse_transform_4x4(w.rows(), w.rows(), 0, 0);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(w.data[i], 1600 * x.data[i]);
  }
}

TEST(CoreTransform, RoundTrip8x8RecoversTheSamples) {
  // Forward, scale coefficient (i, j) by K * 64 * 64 / (m_i m_j) with m the
  // squared row norms of the 8x8 basis, inverse: K times the input, up to the
  // truncations of both transforms.
  const double m[8] = {512, 578, 320, 578, 512, 578, 320, 578};
  const int K = 4096;
  std::mt19937 rng(12);
  int worst = 0;
  for (int trial = 0; trial < 300; ++trial) {
    IntPlane x(8, 8);
    fill_random(x, rng, 0, 255);
    IntPlane w = x;
    forward_transform_8x8(x.rows(), w.rows(), 0, 0);
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) {
        const double s = (double)K * 64 * 64 / (m[i] * m[j]);
        const double v = w.at(i, j) * s;
        w.at(i, j) = (int)(v < 0 ? v - 0.5 : v + 0.5);
      }
    inverse_transform_8x8(w.rows(), w.rows(), 0, 0);
    for (int i = 0; i < 64; ++i) {
      const int rec = (w.data[i] + K / 2) / K;
      worst = std::max(worst, std::abs(rec - x.data[i]));
    }
  }
  EXPECT_LE(worst, 1);
}

// ---------------------------------------------------------------- DC transforms

TEST(Hadamard, Forward4x4OfOnesAndMinusOnes) {
  for (int v : {1, -1}) {
    IntPlane p(4, 4, v);
    forward_hadamard_4x4(p.rows(), p.rows());
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p.data[i], i == 0 ? 8 * v : 0) << "value " << v;
  }
}

TEST(Hadamard, ForwardHalvesArithmeticallyAndInverseUndoesIt) {
  // H4 * H4 = 4 I, so inverse(forward(X)) = 16 X / 2 when the halving is exact
  // (every entry of H X H has the parity of the sum of X).
  std::mt19937 rng(13);
  for (int trial = 0; trial < 100; ++trial) {
    IntPlane x(4, 4);
    fill_random(x, rng, -2000, 2000);
    int sum = 0;
    for (int v : x.data) sum += v;
    if (sum & 1) x.at(3, 3) += 1;
    IntPlane y(4, 4);
    forward_hadamard_4x4(x.rows(), y.rows());
    inverse_hadamard_4x4(y.rows(), y.rows());
    for (int i = 0; i < 16; ++i) ASSERT_EQ(y.data[i], 8 * x.data[i]);
  }
  // An odd result is shifted toward minus infinity: a lone DC of -1 gives -1 everywhere.
  IntPlane p(4, 4);
  p.at(0, 0) = -1;
  forward_hadamard_4x4(p.rows(), p.rows());
  for (int v : p.data) EXPECT_EQ(v, -1);
}

TEST(Hadamard, Inverse4x4IsTheMatrixProduct) {
  const int H[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
  std::mt19937 rng(14);
  IntPlane x(4, 4);
  fill_random(x, rng, -1000, 1000);
  int64_t expect[4][4];
  matrix_forward(H, x, 0, 0, expect);  // H is symmetric: H X H^T = H X H
  IntPlane y(4, 4);
  inverse_hadamard_4x4(x.rows(), y.rows());
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(y.at(i, j), expect[i][j]);
}

TEST(ChromaDc, Hadamard2x2AndThe420Gather) {
  IntPlane c(8, 8, 1000);  // AC positions must not be read
  c.at(0, 0) = 5;
  c.at(0, 4) = 3;   // c01
  c.at(4, 0) = -2;  // c10
  c.at(4, 4) = 7;
  int out[4];
  forward_chroma_dc_420(c.rows(), out);
  const int expect[4] = {5 + 3 - 2 + 7, 5 - 3 - 2 - 7, 5 + 3 + 2 - 7, 5 - 3 + 2 + 7};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], expect[i]);
  int same[4] = {5, 3, -2, 7};
  hadamard_2x2(same, same);  // in place
  for (int i = 0; i < 4; ++i) EXPECT_EQ(same[i], expect[i]);
  hadamard_2x2(same, same);  // applied twice: 4 times the input
  const int back[4] = {20, 12, -8, 28};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(same[i], back[i]);
}

TEST(ChromaDc, The422TransformAndItsInverse) {
  // Single DC term at row 1, column 1 of the 4x2 array: Y = H4[:,1] * H2[1,:].
  IntPlane in(2, 4);  // [column][row]
  in.at(1, 1) = 1;
  IntPlane fwd(2, 4);
  forward_chroma_dc_422(in.rows(), fwd.rows());
  const int expect[4][2] = {{1, -1}, {1, -1}, {-1, 1}, {-1, 1}};
  for (int r = 0; r < 4; ++r)
    for (int col = 0; col < 2; ++col) EXPECT_EQ(fwd.at(col, r), expect[r][col]);

  // inverse(forward(X)) = H4 H4 X H2 H2 = 8 X, the result as four rows of two.
  std::mt19937 rng(15);
  IntPlane x(2, 4);
  fill_random(x, rng, -500, 500);
  IntPlane y = x;
  forward_chroma_dc_422(y.rows(), y.rows());  // in place
  IntPlane z(4, 2);
  inverse_chroma_dc_422(y.rows(), z.rows());
  for (int r = 0; r < 4; ++r)
    for (int col = 0; col < 2; ++col) EXPECT_EQ(z.at(r, col), 8 * x.at(col, r));
}

// ---------------------------------------------------------------- block helpers

TEST(BlockHelpers, ResidualUsesBothColumns) {
  Plane<imgpel> src(2, 40), pred(2, 24);
  for (int x = 0; x < 40; ++x) src.at(0, x) = src.at(1, x) = (imgpel)(200 + (x % 50));
  for (int x = 0; x < 24; ++x) pred.at(0, x) = pred.at(1, x) = (imgpel)(x * 10);
  IntPlane res(2, 24, 12345);
  compute_block_residual(src.rows(), pred.rows(), res.rows(), 4, 32, 8, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 24; ++x) {
      const int expect = x >= 4 && x < 12 ? src.at(y, 32 + x - 4) - pred.at(y, x) : 12345;
      EXPECT_EQ(res.at(y, x), expect) << y << "," << x;
    }
}

TEST(BlockHelpers, ReconstructRoundsShiftsAndClips) {
  struct Case {
    int pred, residual, max_value, shift, expect;
  };
  // clang-format off
  const Case cases[] = {
      {250, 640, 255, 6, 255},  // clipped above
      {3, -640, 255, 6, 0},     // clipped below
      {100, 31, 255, 6, 100},   // (31 + 32) >> 6 = 0
      {100, 32, 255, 6, 101},   // rounds up at one half
      {100, -32, 255, 6, 100},  // (-32 + 32) >> 6 = 0
      {100, -33, 255, 6, 99},   // floor of a negative
      {90, 20, 100, 0, 100},    // shift 0 adds as it is; smaller maximum
      {90, 2, 255, 1, 91},      // (2 + 1) >> 1
  };
  // clang-format on
  for (const Case& c : cases) {
    Plane<imgpel> pred(1, 8, (imgpel)c.pred), dest(1, 20, 77);
    IntPlane res(1, 8, c.residual);
    reconstruct_block_samples(dest.rows(), pred.rows(), res.rows(), 4, 10, 4, 1, c.max_value,
                              c.shift);
    for (int x = 0; x < 20; ++x)
      EXPECT_EQ(dest.at(0, x), x >= 10 && x < 14 ? c.expect : 77)
          << "pred " << c.pred << " residual " << c.residual << " column " << x;
  }
}

// Every block shape, odd heights and a width that is no multiple of four
// included, against the formula: residuals from far below to far above the
// sample range, shifts 0 and 6, the full and a smaller maximum; samples
// beside the block keep their values.
TEST(BlockHelpers, ReconstructEveryBlockShapeMatchesTheFormula) {
  std::mt19937 rng(99);
  const struct {
    int w, h;
  } shapes[] = {{4, 4},   {4, 8},  {4, 1}, {4, 3},  {8, 8}, {8, 4},
                {16, 16}, {16, 8}, {2, 2}, {12, 4}, {6, 5}};
  for (const auto& sh : shapes)
    for (int shift : {0, 6})
      for (int max_value : {255, 200}) {
        Plane<imgpel> pred(sh.h, 24), dest(sh.h, 40, 77);
        IntPlane res(sh.h, 24);
        for (int y = 0; y < sh.h; ++y)
          for (int x = 0; x < 24; ++x) pred.at(y, x) = (imgpel)(rng() & 0xff);
        fill_random(res, rng, -(1 << 20), 1 << 20);
        res.at(0, 3) = 1 << 30;
        res.at(sh.h - 1, 3 + sh.w - 1) = -(1 << 30);
        if (sh.w > 1) res.at(0, 4) = 3;
        reconstruct_block_samples(dest.rows(), pred.rows(), res.rows(), 3, 17, sh.w, sh.h,
                                  max_value, shift);
        for (int y = 0; y < sh.h; ++y)
          for (int x = 0; x < 40; ++x) {
            int expect = 77;
            if (x >= 17 && x < 17 + sh.w) {
              const int c = 3 + x - 17;
              const int v = pred.at(y, c) + ((res.at(y, c) + ((1 << shift) >> 1)) >> shift);
              expect = v < 0 ? 0 : v > max_value ? max_value : v;
            }
            ASSERT_EQ(dest.at(y, x), expect) << sh.w << "x" << sh.h << " shift " << shift
                                             << " max " << max_value << " at " << x << ", " << y;
          }
      }
}

// The fused inverse transform and reconstruction equals the transform
// followed by the rounded addition, for both sizes, coefficients from small
// to beyond the sample range, blocks with a DC term only or one AC term
// beside it, the full and a smaller maximum; samples beside the block keep
// their values.
TEST(BlockHelpers, FusedTransformAndAddEqualsTheTwoSteps) {
  std::mt19937 rng(5);
  for (int n : {4, 8})
    for (int max_value : {255, 200})
      for (int range : {64, 2000, 30000})
        for (int trial = 0; trial < 30; ++trial) {
          IntPlane coeffs(n, 12), res(n, 12);
          fill_random(coeffs, rng, -range, range);
          if (trial % 3 != 0) {  // the DC term alone, or with one AC term at the end
            for (int y = 0; y < n; ++y)
              for (int x = 2; x < 2 + n; ++x)
                if (y || x != 2) coeffs.at(y, x) = 0;
            const int k = 1 + (trial * 7) % (n * n - 1);  // any AC position
            if (trial % 3 == 2) coeffs.at(k / n, 2 + k % n) = 7;
          }
          Plane<imgpel> pred(n, 12), want(n, 24, 77), got(n, 24, 77);
          for (imgpel& v : pred.data) v = (imgpel)(rng() & 0xff);
          if (n == 4) {
            inverse_transform_4x4(coeffs.rows(), res.rows(), 0, 2);
            inverse_transform_add_4x4(got.rows(), pred.rows(), coeffs.rows(), 2, 13, max_value);
          } else {
            inverse_transform_8x8(coeffs.rows(), res.rows(), 0, 2);
            inverse_transform_add_8x8(got.rows(), pred.rows(), coeffs.rows(), 2, 13, max_value);
          }
          reconstruct_block_samples(want.rows(), pred.rows(), res.rows(), 2, 13, n, n, max_value,
                                    6);
          ASSERT_EQ(got.data, want.data)
              << n << "x" << n << " max " << max_value << " range " << range << " trial " << trial;
        }
}

}  // namespace
