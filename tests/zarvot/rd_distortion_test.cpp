// Distortion kernels of the mode decision: scaled SSE, the view-synthesis
// distortion at the same and at half resolution, and the weighted and
// saturated macroblock distortion.
#include "rd_distortion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "global.h"
#include "macroblock.h"
#include "params.h"
#include "slice.h"

namespace {

struct Plane {
  std::vector<imgpel> data;
  std::vector<imgpel*> rows;
  int width;
  Plane(int w, int h, imgpel v) : data((size_t)w * h, v), rows(h), width(w) {
    for (int y = 0; y < h; ++y) rows[y] = data.data() + (size_t)y * w;
  }
  imgpel** p() { return rows.data(); }
  void set_row(int y, std::initializer_list<int> v) {
    int x = 0;
    for (int s : v) rows[y][x++] = (imgpel)s;
  }
};

TEST(ScaledSse, BlocksAndTheBound) {
  Plane a(20, 16, 10), b(20, 16, 13);  // 9 per sample
  EXPECT_EQ(scaled_sse_4x4(a.p(), b.p(), 0, 0), 9 * 16 * 32);
  EXPECT_EQ(scaled_sse_8x8(a.p(), b.p(), 4, 2), 9 * 64 * 32);
  EXPECT_EQ(scaled_sse_16x16(a.p(), b.p(), 0, 4), 9 * 256 * 32);
  EXPECT_EQ(scaled_block_sse(a.p(), b.p(), 0, 0, 8, 20), 9u * 160 * 32);
  // One row is 144 unscaled: a bound of 32 x 200 stops after the second row.
  EXPECT_EQ(scaled_sse_16x16_bounded(a.p(), b.p(), 0, 0, 32 * 200), 32 * 200);
  EXPECT_EQ(scaled_sse_16x16_bounded(a.p(), b.p(), 0, 0, 32 * 9 * 256), 9 * 256 * 32);
  Plane white(16, 16, 255), black(16, 16, 0);
  EXPECT_EQ(scaled_sse_16x16(white.p(), black.p(), 0, 0), 255 * 255 * 256 * 32);
}

// Same resolution: g = (|T(x) - T(x+1)| + |T(x-1) - T(x)|) >> 1, edges use
// the edge sample twice; t = (dD x alpha) x g truncated toward zero.
TEST(ViewSynthesisDistortion, SameResolutionEdgesFlatTextureAndOtherRatios) {
  Plane tex(4, 4, 0), src(4, 4, 100), rec(4, 4, 0);
  for (int y = 0; y < 4; ++y) {
    tex.set_row(y, {10, 10, 30, 30});  // g = 0, 10, 10, 0
    rec.set_row(y, {95, 97, 105, 93});  // dD = 5, 3, -5, 7
  }
  // Per row: 0 + (int)7.5^2 + (int)(-12.5)^2 + 0 = 49 + 144.
  EXPECT_EQ(vsd_4x4(src.p(), rec.p(), tex.p(), 0, 0, 0.25, 4, 4), 4 * 193 * 32);
  Plane flat(4, 4, 77);
  EXPECT_EQ(vsd_4x4(src.p(), rec.p(), flat.p(), 0, 0, 0.25, 4, 4), 0);
  for (int tw : {3, 9, 12})
    EXPECT_EQ(vsd_4x4(src.p(), rec.p(), tex.p(), 0, 0, 0.25, tw, 4), 0) << tw;
  EXPECT_EQ(vsd_4x4(src.p(), rec.p(), nullptr, 0, 0, 0.25, 4, 4), 0);

  // 16x16 and 8x8 visit every row and column; the bounded form stops.
  Plane t16(16, 16, 0), s16(16, 16, 50), r16(16, 16, 48);  // dD = 2
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) t16.rows[y][x] = (imgpel)(x & 1 ? 20 : 0);  // g = 20 inside
  const int inner = 14 * 1600 + 2 * 400;  // t = 40 inside, 20 at the two edge columns
  EXPECT_EQ(vsd_16x16(s16.p(), r16.p(), t16.p(), 0, 0, 1.0, 16, 16), 16 * inner * 32);
  EXPECT_EQ(vsd_8x8(s16.p(), r16.p(), t16.p(), 8, 8, 1.0, 16, 16), 8 * (7 * 1600 + 400) * 32);
  EXPECT_EQ(vsd_16x16_bounded(s16.p(), r16.p(), t16.p(), 0, 0, 32 * inner, 1.0, 16, 16),
            32 * inner);
  EXPECT_EQ(vsd_16x16_bounded(s16.p(), r16.p(), t16.p(), 0, 0, DISTBLK_MAX, 1.0, 16, 16),
            16 * inner * 32);
}

// Half resolution: the error reconstructed - source is interpolated with
// 9, 3, 3, 1 and an arithmetic shift, so its sign changes the result.
TEST(ViewSynthesisDistortion, HalfResolutionInterpolatesTheError) {
  Plane tex(8, 8, 0);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) tex.rows[y][x] = (imgpel)(8 * x);  // G 8 at the edges, else 16
  Plane src(4, 4, 100), rec(4, 4, 100);
  rec.rows[0][0] = 99;
  // Depth samples (0,0), (0,1), (1,0), (1,1) give t = -6, -4, -3, -2.
  EXPECT_EQ(vsd_4x4(src.p(), rec.p(), tex.p(), 0, 0, 1.0, 8, 4), (36 + 16 + 9 + 4) * 32);
  rec.rows[0][0] = 101;
  EXPECT_EQ(vsd_4x4(src.p(), rec.p(), tex.p(), 0, 0, 1.0, 8, 4), 1 * 32);

  // A constant error over one texture edge: only the two depth columns
  // beside it count, s = 128 >> 3 = 16 each.
  Plane edge(8, 8, 0);
  for (int y = 0; y < 8; ++y) edge.set_row(y, {0, 0, 0, 0, 16, 16, 16, 16});
  Plane up(4, 4, 104);
  EXPECT_EQ(vsd_4x4(src.p(), up.p(), edge.p(), 0, 0, 0.5, 8, 4), 4 * 2 * 64 * 32);
}

TEST(ViewSynthesisDistortion, LargeTermsSaturateBelowTheNotAvailableValue) {
  Plane tex(16, 16, 0), src(16, 16, 255), rec(16, 16, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) tex.rows[y][x] = (imgpel)(x & 1 ? 255 : 0);
  EXPECT_EQ(vsd_16x16(src.p(), rec.p(), tex.p(), 0, 0, 1e12, 16, 16), DISTBLK_MAX - 1);
  EXPECT_EQ(vsd_16x16(src.p(), rec.p(), tex.p(), 0, 0, -1e12, 16, 16), DISTBLK_MAX - 1);
  EXPECT_EQ(vsd_16x16(src.p(), rec.p(), tex.p(), 0, 0, 10.0, 16, 16), DISTBLK_MAX - 1);
}

// A macroblock at (0, 0) of a 16x16 picture with 4:2:0 chroma.
struct MbBench {
  std::unique_ptr<InputParams, decltype(&free)> inp{
      (InputParams*)calloc(1, sizeof(InputParams)), &free};
  std::unique_ptr<VideoParams, decltype(&free)> vid{
      (VideoParams*)calloc(1, sizeof(VideoParams)), &free};
  std::unique_ptr<StorablePicture, decltype(&free)> recon{
      (StorablePicture*)calloc(1, sizeof(StorablePicture)), &free};
  std::unique_ptr<StorablePicture, decltype(&free)> texture{
      (StorablePicture*)calloc(1, sizeof(StorablePicture)), &free};
  std::unique_ptr<Macroblock, decltype(&free)> mb{(Macroblock*)calloc(1, sizeof(Macroblock)),
                                                  &free};
  std::unique_ptr<Slice> slice{new Slice()};
  Plane src_y{16, 16, 0}, src_u{8, 8, 0}, src_v{8, 8, 0};
  Plane rec_y{16, 16, 0}, rec_u{8, 8, 0}, rec_v{8, 8, 0};
  Plane tex_y{16, 16, 0};
  imgpel** rec_uv[2];
  MbBench() {
    inp->WeightY = inp->WeightCb = inp->WeightCr = 1.0;
    vid->p_Inp = inp.get();
    vid->colour_format = YUV420;
    vid->width = 16;
    vid->MbWidthC = vid->MbHeightC = 8;
    vid->current_source_plane = vid->source_plane[0] = src_y.p();
    vid->source_plane[1] = src_u.p();
    vid->source_plane[2] = src_v.p();
    recon->imgY = rec_y.p();
    rec_uv[0] = rec_u.p(), rec_uv[1] = rec_v.p();
    recon->imgUV = rec_uv;
    vid->recon_picture = recon.get();
    texture->imgY = tex_y.p();
    slice->p_Vid = vid.get();
    slice->p_Inp = inp.get();
    mb->p_Vid = vid.get();
    mb->p_Inp = inp.get();
    mb->cur_slice = slice.get();
    install_mb_distortion(slice.get());
  }
  distblk run() { return slice->mb_distortion(mb.get()); }
};

TEST(MacroblockDistortion, WeightsBlendAndSaturatedSum) {
  MbBench b;
  for (auto& r : b.rec_y.rows) std::fill(r, r + 16, 2);  // luma SSE 4 x 256
  for (auto& r : b.rec_u.rows) std::fill(r, r + 8, 1);   // Cb 64
  for (auto& r : b.rec_v.rows) std::fill(r, r + 8, 3);   // Cr 9 x 64
  const int y = 4 * 256 * 32, u = 64 * 32, v = 9 * 64 * 32;
  EXPECT_EQ(b.run(), y + u + v);
  b.inp->WeightY = 0.5, b.inp->WeightCb = 2.0, b.inp->WeightCr = 0.0;
  EXPECT_EQ(b.run(), y / 2 + 2 * u);
  b.inp->SeparateColourPlane = 1;
  EXPECT_EQ(b.run(), y / 2);
  b.inp->SeparateColourPlane = 0;
  b.vid->colour_format = YUV400;
  EXPECT_EQ(b.run(), y / 2);

  // Depth with ViewSynRDO: texture width neither the depth width nor twice
  // it gives VSD 0, so luma = SSEWeight x S / (VSDWeight + SSEWeight).
  b.inp->WeightY = 1.0;
  b.slice->is_depth = 1;
  b.inp->ViewSynRDO = 1;
  b.inp->VSDWeight = 4, b.inp->SSEWeight = 1;
  b.inp->vsd_scale = 1.0;
  for (int r = 0; r < 16; ++r)
    for (int x = 0; x < 16; ++x) b.tex_y.rows[r][x] = (imgpel)(x & 1 ? 20 : 0);
  b.vid->partner_picture = b.texture.get();
  b.inp->OriginalWidth = 24;
  EXPECT_EQ(b.run(), y / 5);
  // Same width: V = 32 x 16 rows x (14 x 40^2 + 2 x 20^2) with dD = -2.
  b.inp->OriginalWidth = 16;
  const int64_t vsd = 32 * 16 * (14 * 1600 + 2 * 400);
  EXPECT_EQ(b.run(), (4 * vsd + y) / 5);

  // The weighted sum saturates below DISTBLK_MAX.
  b.slice->is_depth = 0;
  b.vid->colour_format = YUV420;
  for (auto& r : b.rec_y.rows) std::fill(r, r + 16, 255);
  for (auto& r : b.rec_u.rows) std::fill(r, r + 8, 255);
  b.inp->WeightY = b.inp->WeightCb = b.inp->WeightCr = 4.0;
  EXPECT_EQ(b.run(), DISTBLK_MAX - 1);
  b.inp->WeightCb = b.inp->WeightCr = 0.0;
  EXPECT_EQ(b.run(), 4 * 255 * 255 * 256 * 32);
}

}  // namespace
