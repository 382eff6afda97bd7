// Picture resampling: positions, filters, the two-times depth path, cropping and the
// 3x3 maximum filter of depth pictures.
#include "resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// Every sample takes the largest of its clamped 3x3 neighbourhood of the
// unfiltered plane: a bright corner sample lights the 2x2 corner block, an
// inner one its 3x3 block, and one-sample-wide planes clamp on both sides.
TEST(MaxFilter3x3, SpreadsEachMaximumOverItsNeighbourhood) {
  struct Case {
    int width, height;
    std::vector<int> bright;    // index y * width + x of a sample 200 (others 10)
    std::vector<int> expected;  // the filtered plane, row after row
  };
  const Case cases[] = {
      {4, 3, {0}, {200, 200, 10, 10, 200, 200, 10, 10, 10, 10, 10, 10}},
      {4, 3, {6}, {10, 200, 200, 200, 10, 200, 200, 200, 10, 200, 200, 200}},
      {1, 4, {3}, {10, 10, 200, 200}},
      {3, 1, {0, 2}, {200, 200, 200}},
  };
  for (const Case& c : cases) {
    std::vector<imgpel> samples(c.width * c.height, 10), scratch(c.width * c.height);
    for (int i : c.bright) samples[i] = 200;
    std::vector<imgpel*> rows;
    for (int y = 0; y < c.height; ++y) rows.push_back(samples.data() + y * c.width);
    max_filter_3x3(rows.data(), scratch.data(), c.width, c.height);
    EXPECT_EQ(std::vector<int>(samples.begin(), samples.end()), c.expected)
        << c.width << "x" << c.height;
  }
}

}  // namespace

namespace {

using Plane = std::vector<std::vector<imgpel>>;

struct Rows {
  explicit Rows(Plane& p) {
    for (auto& r : p) rows.push_back(r.data());
  }
  std::vector<imgpel*> rows;
  imgpel** get() { return rows.data(); }
};

Plane random_plane(int width, int height, unsigned seed) {
  Plane p(height, std::vector<imgpel>(width));
  for (auto& row : p)
    for (imgpel& v : row) v = (imgpel)((seed = seed * 1103515245u + 12345u) >> 24);
  return p;
}

ResizeParams* make_resizer(int in_w, int in_h, int out_w, int out_h) {
  auto* r = (ResizeParams*)calloc(1, sizeof(ResizeParams));
  initSampleResize(r, in_w, in_h, out_w, out_h);
  return r;
}

// The two passes as one sum per output sample: rows first (scale 32), then
// columns, rounded and clipped.
Plane reference_resample(const Plane& in, int w, int h, const int* xpos, const int* ypos,
                         const int (*taps)[6]) {
  const int H = (int)in.size(), W = (int)in[0].size();
  Plane out(h, std::vector<imgpel>(w));
  for (int j = 0; j < h; ++j)
    for (int k = 0; k < w; ++k) {
      int sum = 0;
      for (int u = 0; u < 6; ++u) {
        const int y = std::clamp((ypos[j] >> 4) - 2 + u, 0, H - 1);
        int row = 0;
        for (int t = 0; t < 6; ++t)
          row += taps[xpos[k] & 15][t] * in[y][std::clamp((xpos[k] >> 4) - 2 + t, 0, W - 1)];
        sum += taps[ypos[j] & 15][u] * row;
      }
      out[j][k] = (imgpel)std::clamp((sum + 512) / 1024, 0, 255);
    }
  return out;
}

// Every position is the output sample centre mapped onto the input, in
// sixteenths and rounded: 16 ((j + 0.5) N / n - 0.5), chroma columns
// 16 ((j + 0.25) N / n - 0.25), in both directions and far beyond 2^31 / 16N.
TEST(Resample, PositionsMapOutputCentresOntoTheInput) {
  struct Case {
    int in_w, in_h, out_w, out_h;
  };
  const Case cases[] = {{100, 100, 200, 200}, {176, 144, 352, 288}, {64, 48, 80, 64},
                        {60, 40, 56, 40},     {1920, 1088, 1920, 1080}, {45, 30, 100, 70},
                        {12000, 2, 11998, 2}};
  for (const Case& c : cases) {
    ResizeParams* r = make_resizer(c.in_w, c.in_h, c.out_w, c.out_h);
    for (int chroma = 0; chroma < 2; ++chroma) {
      const int sh = chroma;
      const struct {
        const int* pos;
        int N, n;
        double q;
      } dims[] = {{r->x_positions[chroma], c.in_w >> sh, c.out_w >> sh, chroma ? 0.25 : 0.5},
                  {r->y_positions[chroma], c.in_h >> sh, c.out_h >> sh, 0.5}};
      for (const auto& d : dims)
        for (int j = 0; j < d.n; ++j) {
          const double ideal = 16 * ((j + d.q) * d.N / d.n - d.q);
          ASSERT_LE(std::abs(d.pos[j] - ideal), 0.5)
              << c.in_w << "x" << c.in_h << " to " << c.out_w << "x" << c.out_h << " chroma "
              << chroma << " output " << j;
        }
    }
    freeSampleResize(r);
  }
  // The first positions of the worked cases.
  ResizeParams* up = make_resizer(100, 100, 200, 200);
  EXPECT_EQ(std::vector<int>(up->x_positions[0], up->x_positions[0] + 4),
            (std::vector<int>{-4, 4, 12, 20}));
  EXPECT_EQ(std::vector<int>(up->x_positions[1], up->x_positions[1] + 3),
            (std::vector<int>{-2, 6, 14}));
  EXPECT_EQ(std::vector<int>(up->y_positions[1], up->y_positions[1] + 3),
            (std::vector<int>{-4, 4, 12}));
  EXPECT_EQ(up->is_downsampling, 0);
  freeSampleResize(up);
  ResizeParams* down = make_resizer(1920, 1088, 1920, 1080);
  EXPECT_EQ(std::vector<int>(down->y_positions[0], down->y_positions[0] + 5),
            (std::vector<int>{0, 16, 32, 48, 65}));
  EXPECT_EQ(down->x_positions[0][1919], 16 * 1919);
  EXPECT_EQ(down->is_downsampling, 1);
  freeSampleResize(down);
  freeSampleResize(nullptr);
}

// Both passes equal the per-sample sum, for texture (six taps) and depth
// sizes other than two times (two taps), enlarging and reducing, luma and
// chroma; a flat plane stays flat.
TEST(Resample, FiltersMatchThePerSampleSum) {
  struct Case {
    int in_w, in_h, out_w, out_h, depth;
  };
  const Case cases[] = {{32, 24, 48, 40, 0}, {48, 40, 32, 24, 0}, {32, 24, 48, 40, 1},
                        {40, 32, 34, 30, 1}, {24, 16, 24, 32, 0}, {32, 24, 64, 48, 0}};
  for (const Case& c : cases) {
    ResizeParams* r = make_resizer(c.in_w, c.in_h, c.out_w, c.out_h);
    for (int k = 0; k < 3; ++k) {
      const int sh = k ? 1 : 0;
      const int w = c.out_w >> sh, h = c.out_h >> sh;
      for (bool flat : {false, true}) {
        Plane in = random_plane(c.in_w >> sh, c.in_h >> sh, 7 + k);
        if (flat)
          for (auto& row : in) std::fill(row.begin(), row.end(), 77);
        Plane out(h, std::vector<imgpel>(w));
        Rows in_rows(in), out_rows(out);
        imgpel** ins[3] = {nullptr, nullptr, nullptr};
        imgpel** outs[3] = {nullptr, nullptr, nullptr};
        ins[k] = in_rows.get();
        outs[k] = out_rows.get();
        sampleResizeFrame(r, ins[0], ins[1], ins[2], outs[0], outs[1], outs[2], k, c.depth);
        const Plane want =
            flat ? Plane(h, std::vector<imgpel>(w, 77))
                 : reference_resample(in, w, h, r->x_positions[sh], r->y_positions[sh],
                                      c.depth ? kResizeTaps2 : kResizeTaps6);
        EXPECT_EQ(out, want) << c.in_w << "x" << c.in_h << " to " << c.out_w << "x" << c.out_h
                             << " depth " << c.depth << " plane " << k << " flat " << flat;
      }
    }
    freeSampleResize(r);
  }
}

// Depth enlarged exactly two times averages neighbours and repeats the last
// row and column; texture of the same sizes takes the six-tap filter.
TEST(Resample, DepthTwiceTheSizeAveragesNeighbours) {
  Plane in = {{10, 20}, {30, 40}};
  Plane out(4, std::vector<imgpel>(4));
  Rows in_rows(in), out_rows(out);
  ResizeParams* r = make_resizer(2, 2, 4, 4);
  sampleResizeFrame(r, in_rows.get(), nullptr, nullptr, out_rows.get(), nullptr, nullptr, 0, 1);
  EXPECT_EQ(out, (Plane{{10, 15, 20, 20}, {20, 25, 30, 30}, {30, 35, 40, 40}, {30, 35, 40, 40}}));
  sampleResizeFrame(r, in_rows.get(), nullptr, nullptr, out_rows.get(), nullptr, nullptr, 0, 0);
  EXPECT_EQ(out, reference_resample(in, 4, 4, r->x_positions[0], r->y_positions[0], kResizeTaps6));
  freeSampleResize(r);
}

// A cropped plane is resampled from its window; a window that is not the
// resampler's input size ends the run.
TEST(Resample, CropThenResample) {
  Plane in = random_plane(40, 30, 3);
  Plane window(24, std::vector<imgpel>(32));
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 32; ++x) window[y][x] = in[2 + y][6 + x];
  ResizeParams* r = make_resizer(32, 24, 48, 40);
  Plane out(40, std::vector<imgpel>(48)), want = out;
  Rows in_rows(in), window_rows(window), out_rows(out), want_rows(want);
  crop_and_resample_plane(in_rows.get(), out_rows.get(), 0, 0, r, 40, 30, 6, 2, 2, 4);
  sampleResizeFrame(r, window_rows.get(), nullptr, nullptr, want_rows.get(), nullptr, nullptr, 0,
                    0);
  EXPECT_EQ(out, want);
  EXPECT_EXIT(crop_and_resample_plane(in_rows.get(), out_rows.get(), 0, 0, r, 40, 30, 6, 2, 2, 3),
              testing::ExitedWithCode(244),
              "crop_and_resample_plane: the cropped plane 0 of 32x25 is not the resampler's "
              "input of 32x24");
  freeSampleResize(r);
}

TEST(Resample, SizesItCannotTake) {
  ResizeParams r{};
  EXPECT_EXIT(initSampleResize(&r, 64, 48, 80, 40), testing::ExitedWithCode(244),
              "initSampleResize: resampling 64x48 to 80x40 would grow one dimension and shrink "
              "the other");
  EXPECT_EXIT(initSampleResize(&r, 1, 48, 2, 96), testing::ExitedWithCode(244),
              "needs sizes of at least 2x2");
}

}  // namespace
