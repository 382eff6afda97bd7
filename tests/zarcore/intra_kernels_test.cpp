// Intra prediction kernels against the per-sample transcription of the
// standard: every mode of 4x4, 8x8 (with the edge filter), 16x16 and chroma
// 4:2:0 / 4:2:2 on random and extreme edges, every availability case of DC
// and of the 8x8 filter, the plane clip, strides, and modes out of range.
#include "intra_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "intra_reference.h"

namespace {

constexpr int kStride = 24;
constexpr imgpel kGuard = 0xA5;

// A destination of 24 x 20 guard samples; blocks go to (2, 1).
struct Dest {
  std::vector<imgpel> data = std::vector<imgpel>(kStride * 20, kGuard);
  imgpel* block() { return data.data() + kStride + 2; }
  int at(int x, int y) const { return data[(size_t)(1 + y) * kStride + 2 + x]; }
  // Every sample outside the w x h block still holds the guard.
  bool outside_untouched(int w, int h) const {
    for (int y = -1; y < 19; ++y)
      for (int x = -2; x < kStride - 2; ++x)
        if ((x < 0 || x >= w || y < 0 || y >= h) && at(x, y) != kGuard) return false;
    return true;
  }
};

// Edge samples of a w x h block (above: `above` samples) as both the
// reference's p(x, y) and the kernels' edge line.
struct Edge {
  int h = 4, above = 8;
  std::vector<int> top;   // x = -1 .. above - 1 at index x + 1
  std::vector<int> left;  // y = 0 .. h - 1
  int operator()(int x, int y) const { return y < 0 ? top[x + 1] : left[y]; }
  std::vector<imgpel> line() const {
    std::vector<imgpel> e(h + 1 + above);
    for (int y = 0; y < h; ++y) e[h - 1 - y] = (imgpel)left[y];
    for (int x = -1; x < above; ++x) e[h + 1 + x] = (imgpel)top[x + 1];
    return e;
  }
};

// Random, flat-extreme and steep edges by case number.
Edge make_edge(int h, int above, int kind, std::mt19937& rng) {
  Edge e;
  e.h = h;
  e.above = above;
  e.top.resize(above + 1);
  e.left.resize(h);
  for (int i = 0; i <= above; ++i) {
    const int x = i - 1;
    e.top[i] = kind == 0 ? (int)(rng() & 255) : kind == 1 ? 255 : (x < above / 2 ? 0 : 255);
  }
  for (int y = 0; y < h; ++y)
    e.left[y] = kind == 0 ? (int)(rng() & 255) : kind == 1 ? 0 : (y < h / 2 ? 255 : 0);
  return e;
}

unsigned avail_of(bool left, bool up, bool corner) {
  return (left ? INTRA_EDGE_LEFT : 0u) | (up ? INTRA_EDGE_UP : 0u) |
         (corner ? INTRA_EDGE_CORNER : 0u);
}

// ---------------------------------------------------------------- 4x4

TEST(IntraKernels, Every4x4ModeAndDcCaseMatchesTheStandard) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 60; ++trial) {
    const Edge edge = make_edge(4, 8, trial % 3, rng);
    const std::vector<imgpel> line = edge.line();
    for (int mode = 0; mode < 9; ++mode)
      for (int sides = 0; sides < 4; ++sides) {
        if (mode != 2 && sides != 3) continue;
        const bool left = sides & 1, up = sides & 2;
        Dest d;
        ASSERT_EQ(
            intra4x4_predict(mode, d.block(), kStride, line.data(), avail_of(left, up, true), 100),
            0);
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x)
            ASSERT_EQ(d.at(x, y), h264::intra_block(4, mode, edge, x, y, left, up, 100))
                << "trial " << trial << " mode " << mode << " sides " << sides << " at " << x << ","
                << y;
        ASSERT_TRUE(d.outside_untouched(4, 4)) << "mode " << mode;
      }
  }
}

// ---------------------------------------------------------------- 8x8

// The filter on its own and every mode from its output, for every
// combination of corner, upper and left availability.
TEST(IntraKernels, Every8x8ModeFromTheFilteredEdgeMatchesTheStandard) {
  std::mt19937 rng(12);
  for (int trial = 0; trial < 40; ++trial) {
    const Edge edge = make_edge(8, 16, trial % 3, rng);
    for (int combo = 0; combo < 8; ++combo) {
      const bool corner = combo & 1, up = combo & 2, left = combo & 4;
      const unsigned avail = avail_of(left, up, corner);
      h264::Intra8x8Samples in;
      in.corner = edge(-1, -1);
      for (int x = 0; x < 16; ++x) in.top[x] = edge(x, -1);
      for (int y = 0; y < 8; ++y) in.left[y] = edge(-1, y);
      const h264::Intra8x8Samples want = h264::intra8x8_filter(in, corner, up, left);

      std::vector<imgpel> line = edge.line();
      intra8x8_filter_edge(line.data(), avail);
      ASSERT_EQ(line[8], want.corner) << "combo " << combo;
      for (int x = 0; x < 16; ++x) ASSERT_EQ(line[9 + x], want.top[x]) << "combo " << combo;
      for (int y = 0; y < 8; ++y) ASSERT_EQ(line[7 - y], want.left[y]) << "combo " << combo;

      // The one-sided forms: the corner and their own side, the rest as it was.
      const std::vector<imgpel> raw = edge.line();
      std::vector<imgpel> top_only = raw, left_only = raw;
      intra8x8_filter_edge_top(top_only.data(), avail);
      intra8x8_filter_edge_left(left_only.data(), avail);
      for (int i = 0; i < kIntra8x8EdgeSize; ++i) {
        EXPECT_EQ(top_only[i], i >= 8 ? line[i] : raw[i]) << "top form, entry " << i;
        EXPECT_EQ(left_only[i], i <= 8 ? line[i] : raw[i]) << "left form, entry " << i;
      }

      for (int mode = 0; mode < 9; ++mode) {
        Dest d;
        ASSERT_EQ(intra8x8_predict(mode, d.block(), kStride, line.data(), avail, 90), 0);
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x)
            ASSERT_EQ(d.at(x, y), h264::intra_block(8, mode, want, x, y, left, up, 90))
                << "trial " << trial << " combo " << combo << " mode " << mode << " at " << x << ","
                << y;
        ASSERT_TRUE(d.outside_untouched(8, 8)) << "mode " << mode;
      }
    }
  }
}

// ---------------------------------------------------------------- 16x16

TEST(IntraKernels, Every16x16ModeMatchesTheStandardAndPlaneClips) {
  std::mt19937 rng(13);
  for (int trial = 0; trial < 30; ++trial) {
    const Edge edge = make_edge(16, 16, trial % 3, rng);
    const std::vector<imgpel> line = edge.line();
    for (int max_value : {255, 200})
      for (int mode = 0; mode < 4; ++mode)
        for (int sides = 0; sides < 4; ++sides) {
          if (mode != 2 && sides != 3) continue;
          const bool left = sides & 1, up = sides & 2;
          Dest d;
          ASSERT_EQ(intra16x16_predict(mode, d.block(), kStride, line.data(),
                                       avail_of(left, up, true), 128, max_value),
                    0);
          for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
              ASSERT_EQ(d.at(x, y), h264::intra_16x16(mode, edge, x, y, left, up, 128, max_value))
                  << "trial " << trial << " mode " << mode << " max " << max_value << " at " << x
                  << "," << y;
          ASSERT_TRUE(d.outside_untouched(16, 16));
        }
  }
}

// ---------------------------------------------------------------- chroma

// Both heights; DC with every combination of the upper samples and the two
// left halves (MBAFF can split them).
TEST(IntraKernels, EveryChromaModeMatchesTheStandardIn420And422) {
  std::mt19937 rng(14);
  for (int height : {8, 16})
    for (int trial = 0; trial < 30; ++trial) {
      const Edge edge = make_edge(height, 8, trial % 3, rng);
      const std::vector<imgpel> line = edge.line();
      for (int mode = 0; mode < 4; ++mode)
        for (int sides = 0; sides < 8; ++sides) {
          if (mode != 0 && sides != 7) continue;
          const bool up = sides & 1, upper_left = sides & 2, lower_left = sides & 4;
          const unsigned avail = (up ? INTRA_EDGE_UP : 0u) | (upper_left ? INTRA_EDGE_LEFT : 0u) |
                                 (lower_left ? INTRA_EDGE_LEFT_LOWER : 0u) | INTRA_EDGE_CORNER;
          Dest d;
          ASSERT_EQ(
              intra_chroma_predict(mode, d.block(), kStride, line.data(), height, avail, 128, 255),
              0);
          for (int y = 0; y < height; ++y)
            for (int x = 0; x < 8; ++x) {
              const bool left = 2 * (y & ~3) >= height ? lower_left : upper_left;
              ASSERT_EQ(d.at(x, y), h264::intra_chroma(mode, edge, x, y, 8, height, left, up))
                  << "height " << height << " trial " << trial << " mode " << mode << " sides "
                  << sides << " at " << x << "," << y;
            }
          ASSERT_TRUE(d.outside_untouched(8, height));
        }
    }
}

TEST(IntraKernels, ModesOutOfRangeWriteNothing) {
  std::vector<imgpel> line(kIntra16x16EdgeSize, 50);
  Dest d;
  EXPECT_EQ(intra4x4_predict(9, d.block(), kStride, line.data(), 0, 128), 1);
  EXPECT_EQ(intra8x8_predict(-1, d.block(), kStride, line.data(), 0, 128), 1);
  EXPECT_EQ(intra16x16_predict(4, d.block(), kStride, line.data(), 0, 128, 255), 1);
  EXPECT_EQ(intra_chroma_predict(4, d.block(), kStride, line.data(), 8, 0, 128, 255), 1);
  EXPECT_TRUE(d.outside_untouched(0, 0));
}

}  // namespace
