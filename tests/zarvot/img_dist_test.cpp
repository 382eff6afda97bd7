// Quality measures of the encoder: PSNR records and averages, SSIM and
// MS-SSIM against a plain transcription of their formulas, the MS-SSIM
// downsampling, the RGB conversion and the MS-SSIM size check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "global.h"
#include "img_dist.h"
#include "test_util.h"

namespace {

// A plane of rows that the measures can take as imgpel**.
struct Plane {
  int height, width;
  std::vector<imgpel> samples;
  // These pointers aim into samples, so a copied Plane still has the rows of its source. Moving
  // one is fine, as a moved vector keeps its buffer.
  std::vector<imgpel*> rows;
  Plane(int h, int w, int value = 0) : height(h), width(w), samples((size_t)h * w, (imgpel)value) {
    for (int y = 0; y < h; ++y) rows.push_back(&samples[(size_t)y * w]);
  }
  imgpel** p() { return rows.data(); }
  imgpel& at(int y, int x) { return samples[(size_t)y * width + x]; }
};

// Samples lie in base to base + spread - 1, which must fit an imgpel: base 40 with spread 160
// gives 40 to 199. The seed makes every run see the same plane.
Plane noisy(int h, int w, unsigned seed, int base = 0, int spread = 256) {
  Plane plane(h, w);
  zartest::Lcg rng{seed};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) plane.at(y, x) = (imgpel)(base + rng.next(0, spread - 1));
  return plane;
}

// b = a with a pseudo-random error of at most +-d per sample.
Plane distorted(Plane& a, unsigned seed, int d) {
  Plane b = a;
  // The copy brought along pointers into a's samples. Without rebuilding them, b.p() would hand
  // the encoder a itself, and each comparison would see identical planes.
  b.rows.clear();
  for (int y = 0; y < a.height; ++y) b.rows.push_back(&b.samples[(size_t)y * a.width]);
  zartest::Lcg rng{seed};
  // Clamping before the cast saturates: 250 with an error of +10 becomes 255, so the error near
  // the ends of the range can be smaller than the one drawn.
  for (auto& s : b.samples) s = (imgpel)std::clamp((int)s + rng.next(-d, d), 0, 255);
  return b;
}

// --- The formulas, transcribed plainly ---

using Grid = std::vector<std::vector<int>>;

Grid grid_of(Plane& p) {
  Grid g(p.height, std::vector<int>(p.width));
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) g[y][x] = p.at(y, x);
  return g;
}

enum Term { FULL, CONTRAST_STRUCTURE, LUMINANCE };

// Averages one term over windows of wh rows by ww columns, moved by step both ways. Windows that
// would cross the edge are skipped: 36 rows with window and step 8 start at 0, 8, 16 and 24,
// leaving rows 32 to 35 out. The window must fit the grid, or count stays 0 and the mean is 0 / 0.
float window_mean(const Grid& a, const Grid& b, int wh, int ww, int step, int L, Term term) {
  // For L = 255 these are 6.5025 and 58.5225. They keep the denominators above zero, so two
  // all-black windows give 1 and not 0 / 0.
  const float C1 = 0.0001f * (float)(L * L), C2 = 0.0009f * (float)(L * L);
  const int h = (int)a.size(), w = (int)a[0].size();
  double total = 0;
  int count = 0;
  for (int y0 = 0; y0 <= h - wh; y0 += step)
    for (int x0 = 0; x0 <= w - ww; x0 += step) {
      // Integer sums stay exact. The largest possible here, 128 squares of 255 in a 16x8 window,
      // is 8323200, which a float also holds exactly.
      long sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      for (int y = y0; y < y0 + wh; ++y)
        for (int x = x0; x < x0 + ww; ++x) {
          sa += a[y][x];
          sb += b[y][x];
          saa += a[y][x] * a[y][x];
          sbb += b[y][x] * b[y][x];
          sab += a[y][x] * b[y][x];
        }
      const float N = (float)(wh * ww);
      // The full measure divides by N, the separate terms by N - 1. A window of one sample would
      // therefore divide by zero there; the smallest one used is 2x2, giving 3.
      const float D = term == FULL ? N : N - 1;
      const float ma = sa / N, mb = sb / N;
      // Sum of squares minus sum times mean is the sum of squared deviations: samples 1 and 3 give
      // 10 - 4 * 2 = 2. The covariance follows the same pattern with the cross products.
      const float va = (saa - sa * ma) / D, vb = (sbb - sb * mb) / D, cov = (sab - sb * ma) / D;
      float v;
      if (term == FULL)
        v = (float)((double)(2 * cov + C2) * (double)(2 * ma * mb + C1) /
                    ((va + vb + C2) * (ma * ma + mb * mb + C1)));
      else if (term == CONTRAST_STRUCTURE)
        v = (2 * cov + C2) / (va + vb + C2);
      else
        v = (2 * ma * mb + C1) / (ma * ma + mb * mb + C1);
      total += v;
      ++count;
    }
  const float mean = (float)(total / count);
  // Rounding can lift the mean of identical planes just above 1, so that is snapped back. A mean
  // of 1.01 or more passes through unchanged and shows up as a mismatch.
  return mean >= 1.0f && mean < 1.01f ? 1.0f : mean;
}

// Reflects about the edge sample without repeating it, so index n maps to n - 2. It reflects only
// once: halve reaches down to -2, which needs at least 3 samples in that direction. The smallest
// grid halved here has 4.
int mirror(int i, int n) { return i < 0 ? -i : i >= n ? 2 * n - 2 - i : i; }

// Filters along the rows, then down the columns, and truncates after each pass, so the order of
// the passes affects the result. Odd sizes round down, 9 to 4. The taps sum to 64, so the shift by
// 6 leaves flat areas unchanged.
Grid halve(const Grid& in) {
  const int h = (int)in.size(), w = (int)in[0].size();
  const int taps[6] = {1, 3, 28, 28, 3, 1};
  Grid rows(h, std::vector<int>(w / 2));
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < w / 2; ++i) {
      int s = 0;
      // The two taps of 28 fall on samples 2i and 2i + 1, which centres the filter between the
      // pair that output i replaces.
      for (int t = 0; t < 6; ++t) s += taps[t] * in[y][mirror(2 * i - 2 + t, w)];
      rows[y][i] = s >> 6;
    }
  Grid out(h / 2, std::vector<int>(w / 2));
  for (int x = 0; x < w / 2; ++x)
    for (int i = 0; i < h / 2; ++i) {
      int s = 0;
      for (int t = 0; t < 6; ++t) s += taps[t] * rows[mirror(2 * i - 2 + t, h)][x];
      out[i][x] = s >> 6;
    }
  return out;
}

// Takes the grids by value because each scale overwrites them. Contrast-structure counts at all
// five scales, luminance only at the last. A negative mean would make pow return NaN, so the
// planes compared have to be clearly correlated.
float ms_ssim_transcribed(Grid a, Grid b, int wh, int ww, int step) {
  const double weight[5] = {0.0448, 0.2856, 0.3001, 0.2363, 0.1333};
  float result = (float)pow(window_mean(a, b, wh, ww, step, 255, CONTRAST_STRUCTURE), weight[0]);
  for (int j = 1; j <= 4; ++j) {
    a = halve(a);
    b = halve(b);
    const int h = (int)a.size(), w = (int)a[0].size();
    // The cap starts again from the requested window at each scale. A 32x32 plane shrinks to 16,
    // 8, 4 and 2, so 8x8 windows become 4x4 and then 2x2.
    const int sh = std::min(wh, h), sw = std::min(ww, w);
    result *= (float)pow(window_mean(a, b, sh, sw, step, 255, CONTRAST_STRUCTURE), weight[j]);
    if (j == 4) result *= (float)pow(window_mean(a, b, sh, sw, step, 255, LUMINANCE), weight[4]);
  }
  return result;
}

// --- A component record for the measures ---

class QualityTest : public ::testing::Test {
 protected:
  // Runs before each test, so no totals carry over. The zero fill gives averages and counts a zero
  // start and leaves the remaining pointers null.
  void SetUp() override {
    vid_ = (VideoParams*)calloc(1, sizeof(VideoParams));
    inp_ = (InputParams*)calloc(1, sizeof(InputParams));
    vid_->p_Inp = inp_;
    vid_->p_Dist = (DistortionTotals*)calloc(1, sizeof(DistortionTotals));
    vid_->p_Dist_recompute = (DistortionTotals*)calloc(1, sizeof(DistortionTotals));
    vid_->p_Stats = (CodingStatistics*)calloc(1, sizeof(CodingStatistics));
    for (int k = 0; k < 3; ++k) vid_->max_sample_value[k] = 255;
    inp_->NumOfViews = 1;
    inp_->SSIMOverlapSize = 1;
    inp_->Verbose = 1;
  }
  void TearDown() override {
    // The records are reached through vid_, so they are freed before it.
    free(vid_->p_Dist);
    free(vid_->p_Dist_recompute);
    free(vid_->p_Stats);
    free(vid_);
    free(inp_);
  }
  // The result borrows the row pointers of the given planes, which must outlive it. Null chroma
  // stands for a monochrome picture.
  FramePlanes planes(Plane* y, Plane* u, Plane* v, int colour_format) {
    FramePlanes f;
    zartest::set_format(&f.format, y->width, y->height, colour_format);
    f.planes[0] = y->p();
    f.planes[1] = u ? u->p() : nullptr;
    f.planes[2] = v ? v->p() : nullptr;
    return f;
  }
  VideoParams* vid_ = nullptr;
  InputParams* inp_ = nullptr;
};

TEST_F(QualityTest, PsnrOfMeanSquaredErrorOneAndOfIdenticalPlanes) {
  // Every luma sample off by one: SSE 25344, 10 log10(65025) dB.
  Plane y(144, 176, 100), y1(144, 176, 101), u(72, 88, 50), v(72, 88, 60);
  FramePlanes src = planes(&y, &u, &v, YUV420), rec = planes(&y1, &u, &v, YUV420);
  // The caller advances the counts before measuring, because the averages divide by a count that
  // already includes the current picture.
  vid_->p_Dist->frame_count = 1;
  vid_->slice_type = I_SLICE;
  vid_->p_Stats->frame_count_by_type[I_SLICE] = 1;
  DistortionTotals* d = vid_->p_Dist;
  compute_psnr(vid_, &src, &rec, &d->sse, &d->psnr);
  EXPECT_EQ(d->sse.value[0], 25344.0f);
  char text[16];
  snprintf(text, sizeof text, "%7.3f", d->psnr.value[0]);
  EXPECT_STREQ(text, " 48.131");
  EXPECT_EQ(d->psnr.value[1], 0.0f);  // identical: 0, not infinity
  EXPECT_EQ(d->psnr.average_by_type[I_SLICE][0], d->psnr.value[0]);

  // A second picture (P) with SSE 4 x 25344: the running averages.
  Plane y2(144, 176, 102);
  rec = planes(&y2, &u, &v, YUV420);
  d->frame_count = 2;
  vid_->slice_type = P_SLICE;
  vid_->p_Stats->frame_count_by_type[P_SLICE] = 1;
  compute_psnr(vid_, &src, &rec, &d->sse, &d->psnr);
  EXPECT_FLOAT_EQ(d->sse.average[0], (25344.0f + 4 * 25344.0f) / 2);
  // The average is taken over the decibel values: (48.131 + 42.110) / 2 is about 45.12, whereas
  // the PSNR of the averaged SSE would be about 44.15.
  EXPECT_FLOAT_EQ(d->psnr.average[0], (float)(10 * log10(65025.0) + 10 * log10(65025.0 / 4)) / 2);
  EXPECT_FLOAT_EQ(d->psnr.average_by_type[P_SLICE][0], d->psnr.value[0]);
  EXPECT_FLOAT_EQ(d->psnr.average_by_type[I_SLICE][0], (float)(10 * log10(65025.0)));
}

TEST_F(QualityTest, MonochromeMeasuresLumaOnly) {
  Plane y(32, 48, 10), y1(32, 48, 12);
  FramePlanes src = planes(&y, nullptr, nullptr, YUV400), rec = planes(&y1, nullptr, nullptr, YUV400);
  DistortionTotals* d = vid_->p_Dist;
  d->frame_count = 1;
  d->psnr.value[1] = d->psnr.value[2] = 7.0f;  // earlier values stay
  compute_psnr(vid_, &src, &rec, &d->sse, &d->psnr);
  EXPECT_EQ(d->sse.value[0], 4.0f * 32 * 48);
  EXPECT_EQ(d->psnr.value[1], 7.0f);
  EXPECT_EQ(d->psnr.value[2], 7.0f);
}

TEST_F(QualityTest, ViewRecordsKeepYuvAndRgbApart) {
  inp_->NumOfViews = 2;
  inp_->view_ids[0] = 0;
  inp_->view_ids[1] = 1;
  vid_->view_id = 1;
  Plane y(16, 16, 10), y1(16, 16, 11), c(8, 8, 128);
  FramePlanes src = planes(&y, &c, &c, YUV420), rec = planes(&y1, &c, &c, YUV420);
  DistortionTotals* d = vid_->p_Dist;
  d->frame_count = d->view_frame_count[1] = 1;
  compute_psnr(vid_, &src, &rec, &d->sse, &d->psnr);
  Plane y2(16, 16, 14);
  rec = planes(&y2, &c, &c, YUV420);
  compute_psnr(vid_, &src, &rec, &d->sse_rgb, &d->psnr_rgb);
  // An error of 1 on 256 samples gives 256, and the RGB call's error of 4 gives 16 * 256. The
  // first value must survive the second call.
  EXPECT_EQ(d->view_metrics[1].sse.value[0], 256.0f);
  EXPECT_EQ(d->view_metrics[1].sse_rgb.value[0], 16.0f * 256);
  EXPECT_EQ(d->view_metrics[0].sse.value[0], 0.0f);
}

TEST_F(QualityTest, SsimEqualsTheFormulaForEveryWindowStep) {
  Plane a = noisy(36, 44, 7), b = distorted(a, 9, 20);
  const Grid ga = grid_of(a), gb = grid_of(b);
  for (int step : {1, 3, 8}) {
    // The last round leaves a step of 8 in place, and the chroma check after the loop relies on
    // it.
    inp_->SSIMOverlapSize = step;
    const float got = compute_ssim_plane(vid_, inp_, a.p(), b.p(), 36, 44, 8, 8, 0);
    EXPECT_NEAR(got, window_mean(ga, gb, 8, 8, step, 255, FULL), 1e-6) << step;
    EXPECT_GT(got, 0.0f);
    EXPECT_LT(got, 1.0f);
  }
  // Chroma windows of 8 x 16 (4:2:2).
  EXPECT_NEAR(compute_ssim_plane(vid_, inp_, a.p(), b.p(), 36, 44, 16, 8, 1),
              window_mean(ga, gb, 16, 8, 8, 255, FULL), 1e-6);
  EXPECT_EQ(compute_ssim_plane(vid_, inp_, a.p(), a.p(), 36, 44, 8, 8, 0), 1.0f);
}

TEST_F(QualityTest, MsSsimEqualsTheFormulaOverFiveScales) {
  // 176x144 works on 176x144, 88x72, 44x36, 22x18 and 11x9 with 8x8 windows;
  // 40x34 cuts the windows of its last scales to 5x4 and 2x2.
  struct Case {
    // Height comes first, so {34, 40, 1} is the 40x34 picture.
    int h, w, step;
  } cases[] = {{144, 176, 4}, {34, 40, 1}, {32, 32, 2}};
  for (const Case& c : cases) {
    inp_->SSIMOverlapSize = c.step;
    Plane a = noisy(c.h, c.w, 3, 40, 160), b = distorted(a, 5, 12);
    const float got = compute_ms_ssim_plane(vid_, inp_, a.p(), b.p(), c.h, c.w, 8, 8, 0);
    EXPECT_NEAR(got, ms_ssim_transcribed(grid_of(a), grid_of(b), 8, 8, c.step), 2e-6)
        << c.w << "x" << c.h;
    EXPECT_EQ(compute_ms_ssim_plane(vid_, inp_, a.p(), a.p(), c.h, c.w, 8, 8, 0), 1.0f);
  }
}

TEST(MsSsimDownsample, SixTapsWithMirroredEdgesAndIntegerHalves) {
  // One row of 7 samples (3 out), two rows high (1 out): the column pass of
  // two equal rows keeps the row pass's values.
  Plane in(2, 7);
  const int row[7] = {0, 64, 128, 192, 255, 10, 200};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 7; ++x) in.at(y, x) = (imgpel)row[x];
  // The fill value 77 differs from the expected 42, 155 and 136, so an output left unwritten is
  // noticed.
  Plane out(1, 3, 77);
  ms_ssim_downsample(in.p(), out.p(), 2, 7);
  // Output i uses samples 2i-2 .. 2i+3; -1 -> 1, -2 -> 2, 7 -> 5, 8 -> 4.
  auto tap = [&](int i) {
    const int idx[6] = {2 * i - 2, 2 * i - 1, 2 * i, 2 * i + 1, 2 * i + 2, 2 * i + 3};
    const int t[6] = {1, 3, 28, 28, 3, 1};
    int s = 0;
    for (int k = 0; k < 6; ++k) s += t[k] * row[idx[k] < 0 ? -idx[k] : idx[k] > 6 ? 12 - idx[k] : idx[k]];
    return s >> 6;
  };
  // The vertical pass over rows (mirror of 2 rows: -2 -> 2 is clamped to the
  // plane) of equal values v gives (64 v) >> 6 = v.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out.at(0, i), tap(i)) << i;
  // Pins the helper itself to a written-out sum, 2688 >> 6 = 42, so a wrong index in the lambda
  // cannot go unnoticed for the first output.
  EXPECT_EQ(tap(0), (1 * 128 + 3 * 64 + 28 * 0 + 28 * 64 + 3 * 128 + 1 * 192) >> 6);
}

TEST_F(QualityTest, RgbConversionMatchesTheStudioRangeTable) {
  struct Sample {
    int y, u, v, r, g, b;
  } table[] = {{16, 128, 128, 0, 0, 0},     {235, 128, 128, 255, 255, 255},
               {81, 90, 240, 254, 0, 0},    {145, 54, 34, 0, 255, 1},
               {41, 240, 110, 0, 0, 255},   {126, 128, 128, 128, 128, 128},
               {0, 0, 0, 0, 135, 0},        {255, 255, 255, 255, 125, 255}};
  const int n = (int)(sizeof table / sizeof table[0]);
  // 4:4:4 planes of one row; a 4:2:0 picture of 2 x 2 shares its chroma.
  Plane y(1, n), u(1, n), v(1, n);
  for (int i = 0; i < n; ++i) {
    y.at(0, i) = (imgpel)table[i].y;
    u.at(0, i) = (imgpel)table[i].u;
    v.at(0, i) = (imgpel)table[i].v;
  }
  inp_->OutputBitDepthLuma = 8;
  vid_->colour_format = YUV444;
  // The coefficients must be set before any conversion. The 4:2:0 picture further down reuses them
  // without a second call.
  set_yuv_to_rgb_coefficients(vid_, inp_);
  FramePlanes yuv = planes(&y, &u, &v, YUV444);
  Plane r(1, n), g(1, n), b(1, n);
  FramePlanes rgb = planes(&r, &g, &b, YUV444);
  convert_picture_to_rgb(vid_, &yuv, &rgb);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(r.at(0, i), table[i].r) << i;
    EXPECT_EQ(g.at(0, i), table[i].g) << i;
    EXPECT_EQ(b.at(0, i), table[i].b) << i;
  }
  EXPECT_EQ(rgb.format.colour_format, YUV444);
  EXPECT_EQ(rgb.format.colour_model, 1);

  Plane y2(2, 2, 81), u2(1, 1, 90), v2(1, 1, 240), r2(2, 2), g2(2, 2), b2(2, 2);
  vid_->colour_format = YUV420;
  FramePlanes yuv2 = planes(&y2, &u2, &v2, YUV420), rgb2 = planes(&r2, &g2, &b2, YUV420);
  convert_picture_to_rgb(vid_, &yuv2, &rgb2);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r2.samples[i], 254);
  // The output was described as 4:2:0 with chroma one sample wide. The conversion has to rewrite
  // the format, since R, G and B are all full size.
  EXPECT_EQ(rgb2.format.width[1], 2);
  EXPECT_EQ(rgb2.format.plane_size[2], 4);
}

TEST_F(QualityTest, VerboseZeroMeasuresNothing) {
  inp_->Verbose = 0;
  Plane y(16, 16, 10);
  FramePlanes src = planes(&y, nullptr, nullptr, YUV400);
  // The zero-filled vid_ has no reconstructed picture, so the call must return before it looks for
  // one.
  compute_coded_picture_quality(vid_, &src);
  EXPECT_EQ(vid_->p_Dist->psnr.average[0], 0.0f);
  EXPECT_EQ(vid_->p_Dist->sse.value[0], 0.0f);
}

TEST_F(QualityTest, DeferredViewLinesGetEachViewsLumaPsnrAfterTheLastView) {
  inp_->NumOfViews = 2;
  inp_->view_ids[0] = 0;
  // The id differs from the view's index 1, so records and buffers are only found by looking the
  // id up in view_ids.
  inp_->view_ids[1] = 3;
  vid_->width = vid_->height = 16;
  Plane src0(16, 16, 50), rec0(16, 16, 51), src1(16, 16, 80), rec1(16, 16, 80);
  vid_->view_luma_copy[0] = src0.p();
  vid_->view_recon_luma_copy[0] = rec0.p();
  vid_->view_luma_copy[1] = src1.p();
  vid_->view_recon_luma_copy[1] = rec1.p();
  char a0[] = "first0", b0[] = "second0\n", a1[] = "first1", b1[] = "second1\n";
  vid_->picture_line_buffer[0][0] = a0;
  vid_->picture_line_buffer[0][1] = b0;
  vid_->picture_line_buffer[1][0] = a1;
  vid_->picture_line_buffer[1][1] = b1;
  vid_->view_id = 0;  // not the last view: nothing yet
  ::testing::internal::CaptureStdout();
  print_per_view_psnr(vid_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  vid_->view_id = 3;
  ::testing::internal::CaptureStdout();
  print_per_view_psnr(vid_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "first0  48.131 second0\nfirst1   0.000 second1\n");
  const DistortionTotals* d = vid_->p_Dist_recompute;
  // Each view counts as a frame of its own, so the overall average below is (48.131 + 0) / 2.
  EXPECT_EQ(d->frame_count, 2);
  EXPECT_EQ(d->view_frame_count[0], 1);
  EXPECT_EQ(d->view_metrics[0].sse.value[0], 256.0f);
  EXPECT_FLOAT_EQ(d->psnr.average[0], (float)(10 * log10(65025.0)) / 2);
  EXPECT_EQ(d->psnr.value[1], 0.0f);  // luma only
}

TEST(RunningAverage, CountsIncludeTheCurrentValue) {
  MetricRecord r = {};
  r.value[0] = 10;
  update_running_average(&r, 1);
  r.value[0] = 20;
  update_running_average(&r, 2);
  r.value[0] = 60;
  update_running_average(&r, 3);
  // The average runs 10, 15, then (15 * 2 + 60) / 3 = 30.
  EXPECT_FLOAT_EQ(r.average[0], 30.0f);
  update_average_by_type(&r, 1, B_SLICE);
  EXPECT_FLOAT_EQ(r.average_by_type[B_SLICE][0], 60.0f);
  update_running_average(&r, 0);  // nothing counted: unchanged
  EXPECT_FLOAT_EQ(r.average[0], 30.0f);
}

TEST(MsSsimSizes, PlanesBelow32SamplesAreRefused) {
  InputParams* p = (InputParams*)calloc(1, sizeof(InputParams));
  p->DistortionMS_SSIM = 1;
  // Exactly 32 is still accepted.
  zartest::set_format(&p->output_format, 64, 64, YUV420);  // chroma 32x32
  check_ms_ssim_plane_sizes(p);
  zartest::set_format(&p->output_format, 72, 40, YUV400);
  check_ms_ssim_plane_sizes(p);
  zartest::set_format(&p->output_format, 72, 40, YUV420);  // chroma 36x20
  // An exit status keeps only its low 8 bits, so 400 arrives as 144. The check exits in a child
  // process, which leaves p usable here.
  EXPECT_EXIT(check_ms_ssim_plane_sizes(p), ::testing::ExitedWithCode(400 & 255),
              "DistortionMS_SSIM needs planes of at least 32x32 samples; the chroma plane is 36x20");
  zartest::set_format(&p->output_format, 31, 64, YUV444);
  EXPECT_EXIT(check_ms_ssim_plane_sizes(p), ::testing::ExitedWithCode(400 & 255), "luma plane is 31x64");
  // The format is still the refused 31x64, so returning normally shows that the size only matters
  // while the measure is on.
  p->DistortionMS_SSIM = 0;
  check_ms_ssim_plane_sizes(p);
  free(p);
}

}  // namespace
