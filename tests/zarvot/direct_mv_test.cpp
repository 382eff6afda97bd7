// The P_Skip vector of the encoder's records and the validity test of a
// candidate mode.
#include "direct_mv.h"

#include <gtest/gtest.h>

#include "direct_bench.h"

namespace {

using zartest::DirectBench;

Mv skip_vector_of(DirectBench& b, int addr) {
  Macroblock* m = b.mb(addr);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) b.slice->all_mv[0][0][0][j][i] = Mv{99, 99};
  derive_p_skip_mv(m);
  Mv** rows = b.slice->all_mv[0][0][0];
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(rows[j][i].mv_x, rows[0][0].mv_x);
      EXPECT_EQ(rows[j][i].mv_y, rows[0][0].mv_y);
    }
  return rows[0][0];
}

// Macroblock 5 of a 4 x 3 picture has A = 4, B = 1, C = 2; macroblock 1
// lies on the top row (A = 0).
TEST(PSkipVector, ZeroRulesAndTheMedianFromThePictureMotion) {
  DirectBench b;
  b.set_mb_motion(0, 0, 0, Mv{8, 4});
  b.set_mb_motion(1, 0, 0, Mv{8, 4});
  b.set_mb_motion(2, 0, 0, Mv{-4, 12});
  b.set_mb_motion(4, 0, 0, Mv{6, -2});

  Mv v = skip_vector_of(b, 5);  // median of (6, -2), (8, 4), (-4, 12)
  EXPECT_EQ(v.mv_x, 6);
  EXPECT_EQ(v.mv_y, 4);

  v = skip_vector_of(b, 1);  // top row: B unavailable although A moves
  EXPECT_EQ(v.mv_x, 0);
  EXPECT_EQ(v.mv_y, 0);

  b.set_mb_motion(4, 0, 0, Mv{0, 0});  // A still on reference 0, B moves
  v = skip_vector_of(b, 5);
  EXPECT_EQ(v.mv_x, 0);
  EXPECT_EQ(v.mv_y, 0);

  b.set_mb_motion(4, 0, 1, Mv{0, 0});  // A still on reference 1: the median again
  v = skip_vector_of(b, 5);
  EXPECT_EQ(v.mv_x, 0);
  EXPECT_EQ(v.mv_y, 4);
}

// ---------------------------------------------------------------- validity

struct ModeValid : ::testing::Test {
  BlockPartInfo cand[17][4] = {};
  void fill(int mode, BlockPartInfo p) {
    for (BlockPartInfo& e : cand[mode]) e = p;
  }
};

TEST_F(ModeValid, TransformSizeRuleAndVectorRanges) {
  DirectBench b;
  Macroblock* m = b.mb(5);
  Slice* s = b.slice.get();
  // Level 3.1 frame: quarter-sample ranges x -8192..8191, y -2048..2047.
  fill(MB_16x16, {MB_16x16, 0, {1, -1}, 0});
  s->all_mv[0][1][MB_16x16][3][3] = Mv{0, 2047};
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_16x16), 1);
  s->all_mv[0][1][MB_16x16][3][3] = Mv{0, 2048};
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_16x16), 0);
  // alt_mv_flag tests the vectors of slot 9 instead.
  m->alt_mv_flag = 1;
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_16x16), 1);
  s->all_mv[0][1][9][0][1] = Mv{-8193, 0};
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_16x16), 0);
  m->alt_mv_flag = 0;
  s->all_mv[0][1][MB_16x16][3][3] = Mv{0, 0};

  // A list not used is not read; list 1 of a list-1 partition is.
  fill(MB_16x8, {MB_16x8, 1, {0, 2}, 0});
  s->all_mv[0][0][MB_16x8][0][0] = Mv{0, 3000};
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_16x8), 1);
  s->all_mv[1][2][MB_16x8][2][0] = Mv{0, -2049};
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_16x8), 0);

  // Intra modes pass whatever the vectors.
  for (int mode : {MB_I4x4, MB_I16x16, MB_I8x8, MB_IPCM}) {
    fill(mode, {0, 0, {0, 2}, 0});
    EXPECT_EQ(is_mode_mv_valid(m, cand, mode), 1) << mode;
  }

  // 8x8 partitions: with the 8x8 transform only direct and 8x8 sub-modes;
  // each block's vectors are those of its sub-mode.
  cand[MB_P8x8][0] = {MB_SUB_8x8, 0, {0, -1}, 0};
  cand[MB_P8x8][1] = {MB_SUB_8x8, 0, {0, -1}, 0};
  cand[MB_P8x8][2] = {MB_SUB_8x8, 0, {0, -1}, 0};
  cand[MB_P8x8][3] = {MB_SUB_4x4, 0, {3, -1}, 0};
  m->luma_transform_size_8x8_flag = 1;
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_P8x8), 0);
  m->luma_transform_size_8x8_flag = 0;
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_P8x8), 1);
  s->all_mv[0][3][MB_SUB_4x4][3][2] = Mv{8192, 0};
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_P8x8), 0);
  s->all_mv[0][3][MB_SUB_4x4][3][2] = Mv{0, 0};
  cand[MB_P8x8][3] = {MB_SUB_8x8, 0, {3, -1}, 0};
  m->luma_transform_size_8x8_flag = 1;
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_P8x8), 1);
}

TEST_F(ModeValid, WeightSumsAndDirectDirectionsInBSlices) {
  DirectBench b(64, 48, B_SLICE);
  Macroblock* m = b.mb(5);
  Slice* s = b.slice.get();
  for (int j = 0; j < 12; ++j)
    for (int i = 0; i < 16; ++i) {
      s->direct_pdir[j][i] = 2;
      s->direct_ref_idx[j][i][0] = s->direct_ref_idx[j][i][1] = 0;
    }
  fill(MB_16x16, {MB_16x16, 2, {1, 2}, 0});
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_COPY), 1);
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_16x16), 1);

  // One unusable 4x4 block of the macroblock rejects direct and view
  // synthesis, not the other modes; a block of the next macroblock does not.
  s->direct_pdir[m->blk4_y + 4][m->blk4_x] = DIRECT_UNUSABLE;
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_COPY), 1);
  s->direct_pdir[m->blk4_y + 3][m->blk4_x + 2] = DIRECT_UNUSABLE;
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_COPY), 0);
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_VSP), 0);
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_16x16), 1);
  s->direct_pdir[m->blk4_y + 3][m->blk4_x + 2] = 1;

  // Direct vectors are range-checked per block under its own reference.
  s->direct_ref_idx[m->blk4_y + 1][m->blk4_x + 1][0] = 2;
  s->all_mv[0][2][0][1][1] = Mv{0, 2100};
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_COPY), 0);
  s->all_mv[0][2][0][1][1] = Mv{0, 0};

  // Explicit weights: a pair summing to 128 (or below -128) is rejected, for
  // luma and each chroma component; 127 and -128 pass.
  b.use_weights();
  s->weighted_prediction_flag = 1;
  struct Case {
    int component, w0, w1, valid;
  };
  for (const Case& c : {Case{0, 64, 63, 1}, Case{0, 64, 64, 0}, Case{0, -64, -64, 1},
                        Case{0, -64, -65, 0}, Case{2, 100, 28, 0}, Case{1, 127, 0, 1}}) {
    SCOPED_TRACE(c.component * 1000 + c.w0 * 10 + c.w1);
    s->wbp_weight[0][1][2][c.component] = (int16_t)c.w0;
    s->wbp_weight[1][1][2][c.component] = (int16_t)c.w1;
    EXPECT_EQ(is_mode_mv_valid(m, cand, MB_16x16), c.valid);
    s->wbp_weight[0][1][2][c.component] = s->wbp_weight[1][1][2][c.component] = 32;
  }
  // 4:0:0 leaves the chroma weights out; a one-list partition has no pair;
  // implicit weights (flag 2) are not tested.
  s->wbp_weight[0][1][2][2] = 127;
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_16x16), 0);
  b.sps.chroma_format_idc = 0;
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_16x16), 1);
  b.sps.chroma_format_idc = 1;
  s->wbp_weight[0][1][2][0] = 127;
  fill(MB_16x16, {MB_16x16, 0, {1, 2}, 0});
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_16x16), 1);
  fill(MB_16x16, {MB_16x16, 2, {1, 2}, 0});
  s->weighted_prediction_flag = 2;
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_16x16), 1);
  s->weighted_prediction_flag = 1;
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_16x16), 0);
  // The pair of direct blocks, and P8x8 is not weight-tested.
  s->wbp_weight[0][0][0][0] = 100;
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_COPY), 0);
  fill(MB_P8x8, {MB_SUB_8x8, 2, {1, 2}, 0});
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_P8x8), 1);
}

TEST_F(ModeValid, PSlicesIgnoreTheDirectArrays) {
  DirectBench b;
  Macroblock* m = b.mb(5);
  Slice* s = b.slice.get();
  s->direct_pdir[m->blk4_y][m->blk4_x] = DIRECT_UNUSABLE;
  fill(MB_COPY, {0, 0, {0, -1}, 0});
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_COPY), 1);
  s->all_mv[0][0][0][2][2] = Mv{0, -2049};  // the skip vector out of range
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_COPY), 0);
}

}  // namespace
