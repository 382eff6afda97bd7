// The interpolation kernels against the per-sample models of ref_interp.h:
// every luma fraction and chroma fraction, the block sizes the predictors
// use and others, inside, at and far beyond the plane edges.
#include "interpolation.h"

#include <gtest/gtest.h>

#include <vector>

#include "ref_interp.h"

namespace {

// A plane of w x h samples with a border of 0xEE that no fetch may read;
// rows of `stride` samples.
struct TestPlane {
  // The border surrounds the w x h samples on all four sides, eight samples deep by default. A 48
  // x 32 plane gets a stride of 64, and its sample (0, 0) lies at index 8 * 64 + 8 = 520 of data.
  TestPlane(int w, int h, unsigned seed, int border = 8) : w(w), h(h), stride(w + 2 * border) {
    data.assign((size_t)stride * (h + 2 * border), 0xEE);
    rows.resize((size_t)h);
    for (int y = 0; y < h; ++y) {
      rows[(size_t)y] = data.data() + (size_t)(y + border) * stride + border;
      for (int x = 0; x < w; ++x) {
        // The unsigned product wraps modulo 2^32, so a seed gives the same plane on every run. The
        // generator also advances on samples that end up flat.
        seed = seed * 1664525u + 1013904223u;
        // Runs of 0 and 255 next to noise give six-tap sums below 0 and above 255.
        const int band = (x / 5 + y / 3) % 4;
        // Bands are five columns by three rows and shift by one band every three rows. Row 0
        // starts with five samples of 0, then five of 255, then ten of noise taken from the top
        // byte of the seed.
        rows[(size_t)y][x] = (imgpel)(band == 0 ? 0 : band == 1 ? 255 : (int)(seed >> 24));
      }
    }
  }
  int w, h, stride;
  std::vector<imgpel> data;
  // These pointers lead into data, so its buffer must stay put while they are in use. A copied
  // plane would still point into the buffer of its source.
  std::vector<imgpel*> rows;
};

// Serves for positions too, where w and h hold x and y in whole samples and may be negative.
struct Size {
  int w, h;
};

TEST(LumaInterpolation, EveryFractionSizeAndPositionMatchesTheModel) {
  const TestPlane plane(48, 32, 7);
  // The fetch region is smaller than the plane: columns past max_x and rows
  // past max_y must not be read either.
  const int max_x = 40, max_y = 25;
  const Size sizes[] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8},
                        {4, 4},   {20, 20}, {12, 8}, {2, 2}, {1, 3}, {20, 1}};
  // The position (max_x - 15, max_y - 15) is (25, 10): a 16x16 block there ends exactly on the
  // last allowed column 40 and row 25, so only filter taps can reach past the edge.
  const Size positions[] = {{0, 0},   {13, 7},    {30, 14},   {-3, -2},  {max_x - 2, max_y - 1},
                            {-100, -100}, {100, -40}, {-30, 250}, {38, 0}, {2, 2},
                            {max_x - 15, max_y - 15}, {1, 20}};
  // 25 is the largest block side, 20, plus the five extra inputs a six-tap filter needs.
  std::vector<int> scratch(25 * 25);
  // The plane holds samples of 255, so a limit of 200 exposes a clip that ignores max_value.
  for (int max_value : {255, 200})
    for (int dy = 0; dy < 4; ++dy)
      for (int dx = 0; dx < 4; ++dx)
        for (const Size& sz : sizes)
          for (const Size& pos : positions) {
            // The model takes a width and height, the kernel the last valid indices, hence the +
            // 1.
            const auto model = zarref::luma_model(plane.rows.data(), max_x + 1, max_y + 1, max_value);
            imgpel out[20 * 24];
            // Quarter-sample units: whole position -3 with dx 1 gives qx = -11.
            const int qx = 4 * pos.w + dx, qy = 4 * pos.h + dy;
            interpolate_luma_block(plane.rows.data(), plane.stride, max_x, max_y, qx, qy, sz.w,
                                   sz.h, out, 24, scratch.data(), max_value);
            for (int y = 0; y < sz.h; ++y)
              for (int x = 0; x < sz.w; ++x) {
                const int expect = model.sample(qx + 4 * x, qy + 4 * y);
                // ADD_FAILURE does not leave the test, so the return below it stops after the
                // first mismatch instead of flooding the log.
                if (out[y * 24 + x] != expect) {
                  ADD_FAILURE() << "fraction (" << dx << ", " << dy << ") block " << sz.w << "x"
                                << sz.h << " at (" << pos.w << ", " << pos.h << ") max "
                                << max_value << " sample (" << x << ", " << y
                                << "): " << (int)out[y * 24 + x] << " != " << expect;
                  return;
                }
              }
          }
}

TEST(ChromaInterpolation, EveryFractionOfBothGridsMatchesTheModel) {
  const TestPlane plane(24, 32, 11);
  const int max_x = 21, max_y = 29;
  const Size sizes[] = {{8, 8}, {4, 4}, {2, 2}, {8, 4}, {4, 8},  {2, 4},
                        {4, 2}, {8, 16}, {16, 16}, {3, 5}, {20, 20}, {1, 1}};
  // At (20, 0) a block two samples wide ends on max_x = 21, so the right-hand neighbour of its
  // last sample already lies outside the region. (0, 28) does the same for the bottom row.
  const Size positions[] = {{0, 0}, {5, 3}, {-3, -2}, {-60, -50}, {40, 30}, {20, 0}, {0, 28}};
  const struct {
    int shift_x, shift_y;
  } grids[] = {{3, 3}, {3, 2}};  // 4:2:0 eighths, 4:2:2 quarters vertically
  for (const auto& g : grids)
    for (int fy = 0; fy < (1 << g.shift_y); ++fy)
      for (int fx = 0; fx < (1 << g.shift_x); ++fx)
        for (const Size& sz : sizes)
          for (const Size& pos : positions) {
            imgpel out[20 * 20];
            interpolate_chroma_block(plane.rows.data(), plane.stride, max_x, max_y, pos.w, pos.h,
                                     fx, fy, g.shift_x, g.shift_y, sz.w, sz.h, out, 20);
            for (int y = 0; y < sz.h; ++y)
              for (int x = 0; x < sz.w; ++x) {
                // The model takes the number of fraction steps, 8 or 4, where the kernel takes its
                // log2.
                const int expect =
                    zarref::chroma_sample(plane.rows.data(), max_x + 1, max_y + 1, pos.w + x,
                                          pos.h + y, fx, fy, 1 << g.shift_x, 1 << g.shift_y);
                if (out[20 * y + x] != expect) {
                  ADD_FAILURE() << "grid " << g.shift_x << "," << g.shift_y << " fraction (" << fx
                                << ", " << fy << ") block " << sz.w << "x" << sz.h << " at ("
                                << pos.w << ", " << pos.h << ") sample (" << x << ", " << y << ")";
                  return;
                }
              }
          }
}

// The per-sample forms that plane builders and view synthesis use.
TEST(SampleInterpolation, RowSamplesAndWeightsMatchTheModels) {
  const TestPlane plane(40, 1, 3);
  const imgpel* row = plane.rows[0];
  const auto model = zarref::luma_model(plane.rows.data(), 40, 1);
  // The same q counts quarter samples for luma and eighths for chroma: q = 100 is luma sample 25
  // but chroma sample 12 plus 4/8.
  for (int q = -60; q < 4 * 40 + 60; ++q) {
    ASSERT_EQ(luma_row_sample(row, 39, q, 255), model.sample(q, 0)) << q;
    // The shift rounds down and the mask stays non-negative, so q = -5 splits into sample -1 and
    // fraction 3.
    ASSERT_EQ(chroma_row_sample(row, 39, q),
              zarref::chroma_sample(plane.rows.data(), 40, 1, q >> 3, 0, q & 7, 0))
        << q;
  }
  // Per-sample arithmetic of the plane builders on a step edge.
  EXPECT_EQ(luma_tap6(0, 0, 0, 255, 255, 255), 255 * 16);
  EXPECT_EQ(luma_half_sample(luma_tap6(255, 255, 0, 0, 255, 255), 255), 0);     // sum -2040
  // (10200 + 16) >> 5 is 319, which the clip brings down to 255.
  EXPECT_EQ(luma_half_sample(luma_tap6(0, 0, 255, 255, 0, 0), 255), 255);       // sum 10200
  EXPECT_EQ(luma_half_sample(luma_tap6(0, 0, 255, 255, 0, 0), 100), 100);
  // The centre sample has passed two filters with a gain of 32 each, so it is scaled by 1024 and
  // not by 32.
  EXPECT_EQ(luma_centre_sample(32 * 32 * 77, 255), 77);
  EXPECT_EQ(luma_centre_sample(-2550 * 20, 255), 0);
  EXPECT_EQ(quarter_sample_average(3, 4), 4);
  const ChromaWeights w = chroma_weights(4, 4, 8, 8);
  EXPECT_EQ(chroma_bilinear(w, 1, 2, 3, 5, 6), (16 * 11 + 32) >> 6);
  // Fractions 3/8 and 1/4 give the weights 5 * 3 = 15, 3 * 3 = 9, 5 * 1 = 5 and 3 * 1 = 3. Their
  // sum of 32 is why the shift below is 5.
  const ChromaWeights w2 = chroma_weights(3, 1, 8, 4);
  EXPECT_EQ(w2.w00 + w2.w10 + w2.w01 + w2.w11, 32);
  EXPECT_EQ(chroma_bilinear(w2, 10, 20, 30, 40, 5), (15 * 10 + 9 * 20 + 5 * 30 + 3 * 40 + 16) >> 5);
}

// Both planes at once give what each plane gives alone, inside the planes
// and across their edges, for the separable widths and the others.
TEST(ChromaInterpolation, PairEqualsTwoSingleBlocks) {
  // Different seeds make the noise differ between the planes, so a mix-up of Cb and Cr shows.
  // Equal sizes give the equal strides that the pair call relies on, as it takes only one.
  const TestPlane cb(24, 32, 5), cr(24, 32, 6);
  const int max_x = 21, max_y = 29;
  const Size sizes[] = {{8, 8}, {4, 4}, {2, 2}, {16, 16}, {4, 8}, {3, 5}};
  const Size positions[] = {{0, 0}, {5, 3}, {-3, -2}, {40, 30}};
  // Steps of 3 visit fractions 0, 3 and 6, which covers whole samples, a fraction in one direction
  // only, and both together.
  for (int fy = 0; fy < 8; fy += 3)
    for (int fx = 0; fx < 8; fx += 3)
      for (const Size& sz : sizes)
        for (const Size& pos : positions) {
          imgpel want_cb[16 * 16], want_cr[16 * 16], got_cb[16 * 16], got_cr[16 * 16];
          // The single-block kernel supplies the expected values here. It is compared with the
          // model in its own test, so a failure in this test alone points to the pair kernel.
          interpolate_chroma_block(cb.rows.data(), cb.stride, max_x, max_y, pos.w, pos.h, fx, fy,
                                   3, 3, sz.w, sz.h, want_cb, 16);
          interpolate_chroma_block(cr.rows.data(), cr.stride, max_x, max_y, pos.w, pos.h, fx, fy,
                                   3, 3, sz.w, sz.h, want_cr, 16);
          interpolate_chroma_pair(cb.rows.data(), cr.rows.data(), cb.stride, max_x, max_y, pos.w,
                                  pos.h, fx, fy, 3, 3, sz.w, sz.h, got_cb, got_cr, 16);
          for (int y = 0; y < sz.h; ++y)
            for (int x = 0; x < sz.w; ++x) {
              ASSERT_EQ(got_cb[16 * y + x], want_cb[16 * y + x])
                  << "Cb fraction (" << fx << ", " << fy << ") block " << sz.w << "x" << sz.h;
              ASSERT_EQ(got_cr[16 * y + x], want_cr[16 * y + x])
                  << "Cr fraction (" << fx << ", " << fy << ") block " << sz.w << "x" << sz.h;
            }
        }
}

}  // namespace
