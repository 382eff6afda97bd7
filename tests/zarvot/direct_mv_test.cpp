// The P_Skip vector of the encoder's records and the validity test of a
// candidate mode.
#include "direct_mv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "direct_bench.h"
#include "mb_layer.h"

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
  // An MBAFF field macroblock's pair comes from its field list rows, in the
  // mode test and in the decision's test alike.
  s->wbp_weight[2][1][2][0] = s->wbp_weight[3][1][2][0] = 64;
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_16x16), 1);
  m->field_list_offset = 2;
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_16x16), 0);
  EXPECT_FALSE(bipred_weight_sum_in_range(m, 1, 2));
  m->field_list_offset = 0;
  EXPECT_TRUE(bipred_weight_sum_in_range(m, 1, 2));
  s->wbp_weight[2][1][2][0] = s->wbp_weight[3][1][2][0] = 32;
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

// ---------------------------------------------------------------- direct derivations

namespace direct {

// A B slice at POC 4 with list 0 {P0 (POC 0), LT (POC 2, long-term),
// BEYOND (POC 1)} of which two entries are active, and list 1 {P8 (POC 8)},
// the co-located picture. Macroblock 5 covers 4x4 rows and columns 4..7.
struct Temporal : ::testing::Test {
  DirectBench b{64, 48, B_SLICE};
  StorablePicture *p0, *lt, *beyond, *p8, *other;
  Macroblock* m;
  Slice* s;
  void SetUp() override {
    s = b.slice.get();
    m = b.mb(5);
    p0 = b.picture(1, 0);
    lt = b.picture(2, 2);
    lt->is_long_term = 1;
    beyond = b.picture(3, 1);
    p8 = b.picture(4, 8);
    other = b.picture(5, 6);
    b.set_list(0, {p0, lt, beyond});
    b.set_list(1, {p8});
    s->num_ref_idx_active[0] = 2;
    s->num_ref_idx_active[1] = 1;
    s->ThisPOC = 4;
    s->direct_spatial_mv_pred_flag = 0;
    compute_dist_scale_factors(s);
    // Co-located blocks, row 4: intra; P0 (8, -6); a picture not in list 0;
    // list 1 only, P0 (4, 4). Row 5: LT (7, -5); BEYOND; LT out of range.
    DirectBench::set_block(p8, 4, 5, 0, 0, p0, Mv{8, -6});
    DirectBench::set_block(p8, 4, 6, 0, 0, other, Mv{2, 2});
    DirectBench::set_block(p8, 4, 7, 1, 0, p0, Mv{4, 4});
    DirectBench::set_block(p8, 5, 4, 0, 1, lt, Mv{7, -5});
    DirectBench::set_block(p8, 5, 5, 0, 2, beyond, Mv{1, 1});
    DirectBench::set_block(p8, 5, 6, 0, 1, lt, Mv{0, 4000});
  }
  int dir(int i, int j) { return s->direct_pdir[m->blk4_y + i][m->blk4_x + j]; }
  int ref(int i, int j, int l) { return s->direct_ref_idx[m->blk4_y + i][m->blk4_x + j][l]; }
  Mv mv(int l, int i, int j) {
    return s->all_mv[l][std::max(ref(i, j, l), 0)][0][i][j];
  }
  void expect_block(int i, int j, int d, int r0, int r1, Mv v0, Mv v1) {
    SCOPED_TRACE(::testing::Message() << "block " << i << "," << j);
    EXPECT_EQ(dir(i, j), d);
    EXPECT_EQ(ref(i, j, 0), r0);
    EXPECT_EQ(ref(i, j, 1), r1);
    if (d < 0) return;
    EXPECT_EQ(mv(0, i, j).mv_x, v0.mv_x);
    EXPECT_EQ(mv(0, i, j).mv_y, v0.mv_y);
    EXPECT_EQ(mv(1, i, j).mv_x, v1.mv_x);
    EXPECT_EQ(mv(1, i, j).mv_y, v1.mv_y);
  }
};

TEST_F(Temporal, PerBlockRules) {
  derive_temporal_direct_mvs(m);
  expect_block(0, 0, 2, 0, 0, {0, 0}, {0, 0});     // co-located intra
  expect_block(0, 1, 2, 0, 0, {4, -3}, {-4, 3});   // factor 128
  expect_block(0, 2, -1, -1, -1, {}, {});          // reference not in list 0
  expect_block(0, 3, 2, 0, 0, {2, 2}, {-2, -2});   // list-1 motion of the co-located block
  expect_block(1, 0, 2, 1, 0, {7, -5}, {0, 0});    // long-term: copied, not scaled
  expect_block(1, 1, -1, -1, -1, {}, {});          // beyond the active references
  expect_block(1, 2, -1, -1, -1, {}, {});          // vector out of range
}

TEST_F(Temporal, EightByEightInferenceReadsTheCornerBlocks) {
  b.sps.direct_8x8_inference_flag = 1;
  derive_temporal_direct_mvs(m);
  // Quadrant 0 reads row 4, column 4 (intra); quadrant 1 row 4, column 7.
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      expect_block(i, j, 2, 0, 0, {0, 0}, {0, 0});
      expect_block(i, j + 2, 2, 0, 0, {2, 2}, {-2, -2});
    }
}

TEST_F(Temporal, AWeightPairSummingTo128IsUnusable) {
  b.use_weights();
  s->weighted_prediction_flag = 1;
  s->wbp_weight[0][0][0][0] = 64;
  s->wbp_weight[1][0][0][0] = 64;
  derive_temporal_direct_mvs(m);
  expect_block(0, 0, -1, -1, -1, {}, {});
  expect_block(0, 1, -1, -1, -1, {}, {});
  expect_block(1, 0, 2, 1, 0, {7, -5}, {0, 0});  // pair (1, 0) sums to 64
  // Implicit weights do not test the pair.
  s->weighted_prediction_flag = 2;
  derive_temporal_direct_mvs(m);
  expect_block(0, 0, 2, 0, 0, {0, 0}, {0, 0});
}

// Spatial direct of macroblock 5: A (macroblock 4) list 0 ref 0 (6, 2), B
// (macroblock 1) list 0 ref 1 (10, 10) and list 1 ref 0 (3, 3), C
// (macroblock 2) list 0 ref 0 (-2, 4).
TEST_F(Temporal, SpatialStillColocatedBlockTakesZeroVectors) {
  s->direct_spatial_mv_pred_flag = 1;
  b.set_mb_motion(4, 0, 0, Mv{6, 2});
  b.set_mb_motion(1, 0, 1, Mv{10, 10});
  b.set_mb_motion(1, 1, 0, Mv{3, 3});
  b.set_mb_motion(2, 0, 0, Mv{-2, 4});
  DirectBench::set_block(p8, 4, 4, 0, 0, p0, Mv{1, -1});  // still
  DirectBench::set_block(p8, 4, 5, 0, 0, p0, Mv{2, 0});   // moving
  DirectBench::set_block(p8, 4, 6, 0, 1, lt, Mv{0, 0});   // list-0 reference 1: moving
  derive_spatial_direct_mvs(m);
  expect_block(0, 0, 2, 0, 0, {0, 0}, {0, 0});
  expect_block(0, 1, 2, 0, 0, {6, 4}, {3, 3});
  expect_block(0, 2, 2, 0, 0, {6, 4}, {3, 3});
  expect_block(3, 3, 2, 0, 0, {6, 4}, {3, 3});  // intra co-located: moving

  // Neither reference 0: no still test; a missing list gives direction 0 or 1.
  b.set_mb_motion(4, 0, 2, Mv{6, 2});
  b.set_mb_motion(2, 0, 2, Mv{-2, 4});
  b.set_mb_motion(1, 1, -1, Mv{0, 0});
  derive_spatial_direct_mvs(m);
  expect_block(0, 0, 0, 1, -1, {10, 10}, {0, 0});

  // No neighbour has a reference: (0, 0) with zero vectors everywhere.
  for (int a : {4, 1, 2}) b.set_mb_motion(a, 0, -1, Mv{0, 0});
  derive_spatial_direct_mvs(m);
  for (int i = 0; i < 4; ++i) expect_block(i, 3 - i, 2, 0, 0, {0, 0}, {0, 0});
}

TEST_F(Temporal, MbaffSpatialVectorsOutOfRangeAreUnusable) {
  s->direct_spatial_mv_pred_flag = 1;
  b.set_mb_motion(4, 0, 1, Mv{0, 2100});
  b.set_mb_motion(1, 0, 1, Mv{0, 2100});
  b.set_mb_motion(2, 0, 1, Mv{0, 2100});
  derive_spatial_direct_mvs(m);  // frames: not range-checked
  expect_block(0, 0, 0, 1, -1, {0, 2100}, {0, 0});
  derive_spatial_direct_mvs_mbaff(m);
  expect_block(0, 0, -1, -1, -1, {}, {});
  BlockPartInfo cand[17][4] = {};
  EXPECT_EQ(is_mode_mv_valid(m, cand, MB_COPY), 0);
}

// ---------------------------------------------------------------- costs

TEST(SkipAndDirectCosts, PerfectPredictionsAndAnUnusableBlock) {
  DirectBench b(64, 48, P_SLICE);
  Slice* s = b.slice.get();
  Macroblock* m = b.mb(5);
  StorablePicture* ref = b.picture(7, 0);
  b.set_list(0, {ref});
  b.set_list(1, {ref});
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) b.source[0][y][x] = ref->imgY[y][x];
  EXPECT_EQ(p_skip_mb_cost(m, 100), -800);
  b.inp->Transform8x8Mode = 1;
  EXPECT_EQ(p_skip_mb_cost(m, 100), -800);
  b.source[0][m->luma_y + 3][m->luma_x + 9] += 2;  // SAD 2, 32 units each
  EXPECT_EQ(p_skip_mb_cost(m, 100), -800 + 64);
  b.inp->Transform8x8Mode = 0;

  s->slice_type = B_SLICE;
  for (int j = 0; j < 12; ++j)
    for (int i = 0; i < 16; ++i) {
      s->direct_pdir[j][i] = (int8_t)((i + j) % 3);
      s->direct_ref_idx[j][i][0] = s->direct_ref_idx[j][i][1] = 0;
    }
  EXPECT_EQ(direct_mb_cost(m), 64);
  int c8 = 0;
  EXPECT_EQ(direct_block8x8_cost(m, 0, &c8), 0);
  EXPECT_EQ(direct_block8x8_cost(m, 1, &c8), 64);  // the changed sample lies in block 1
  EXPECT_EQ(c8, 0);  // no 8x8 measure without the 8x8 transform
  b.inp->Transform8x8Mode = 1;
  EXPECT_EQ(direct_block8x8_cost(m, 1, &c8), 64);
  EXPECT_EQ(c8, 64);
  b.inp->Transform8x8Mode = 0;
  s->direct_pdir[m->blk4_y + 2][m->blk4_x + 3] = DIRECT_UNUSABLE;
  EXPECT_EQ(direct_mb_cost(m), INT_MAX);
  c8 = 5;
  EXPECT_EQ(direct_block8x8_cost(m, 3, &c8), INT_MAX);
  EXPECT_EQ(c8, INT_MAX);
}

// Transform8x8Mode 1: the lower of the 4x4 and 8x8 sums, but the 8x8 sum
// whenever a 4x4 sub-partition search of the slice type is off.
TEST(SkipAndDirectCosts, TransformModeOneFollowsTheSubPartitionKeys) {
  DirectBench b(64, 48, B_SLICE);
  Slice* s = b.slice.get();
  Macroblock* m = b.mb(5);
  StorablePicture* ref = b.picture(7, 0);
  b.set_list(0, {ref});
  b.set_list(1, {ref});
  b.inp->MDDistortion = 2;
  install_md_block_distortion(b.vid, b.inp);
  for (int j = 0; j < 12; ++j)
    for (int i = 0; i < 16; ++i) {
      s->direct_pdir[j][i] = 0;
      s->direct_ref_idx[j][i][0] = 0;
      s->direct_ref_idx[j][i][1] = -1;
    }
  b.inp->BSliceSearch8x4 = b.inp->BSliceSearch4x8 = b.inp->BSliceSearch4x4 = 1;
  bool lower4 = false;
  for (unsigned seed = 1; seed < 40 && !lower4; ++seed) {
    zartest::Lcg rng(seed);
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x)
        b.source[0][y][x] = (imgpel)std::clamp(ref->imgY[y][x] + rng.next(-6, 6), 0, 255);
    b.inp->Transform8x8Mode = 1;
    int c8 = 0, s4 = 0;
    for (int k = 0; k < 4; ++k) s4 += direct_block8x8_cost(m, k, &c8);
    ASSERT_NE(c8, s4);
    lower4 = s4 < c8;
    EXPECT_EQ(direct_mb_cost(m), std::min(s4, c8));
    b.inp->BSliceSearch4x4 = 0;
    EXPECT_EQ(direct_mb_cost(m), c8);
    b.inp->BSliceSearch4x4 = 1;
    b.inp->Transform8x8Mode = 2;
    EXPECT_EQ(direct_mb_cost(m), c8);
    b.inp->Transform8x8Mode = 0;
    EXPECT_EQ(direct_mb_cost(m), s4);
  }
  EXPECT_TRUE(lower4) << "no source made the 4x4 sum the lower";
}

// ---------------------------------------------------------------- view synthesis

TEST(ViewSynthesisSetUp, DirectionsByTheListsHoldingTheReference) {
  DirectBench b(64, 48, B_SLICE);
  Slice* s = b.slice.get();
  Macroblock* m = b.mb(0);
  BlockPartInfo d[4];
  auto reset = [&]() {
    for (BlockPartInfo& e : d) e = BlockPartInfo{4, 2, {3, 3}, 2};
  };
  struct Case {
    int r0, r1, pdir, ref0, ref1;
  };
  for (const Case& c : {Case{-1, 1, 1, 3, 1}, Case{2, -1, 0, 2, 3}, Case{0, 1, 2, 0, 1}}) {
    reset();
    s->vsp_ref_idx[0] = c.r0;
    s->vsp_ref_idx[1] = c.r1;
    s->all_mv[1][std::max(c.r1, 0)][15][2][2] = Mv{5, 5};
    setup_vsp_partitions_b(m, d);
    for (const BlockPartInfo& e : d) {
      EXPECT_EQ(e.mode, MB_VSP);
      EXPECT_EQ(e.pdir, c.pdir);
      EXPECT_EQ(e.ref[0], c.ref0);
      EXPECT_EQ(e.ref[1], c.ref1);
      EXPECT_EQ(e.bipred, 0);  // also with both lists
    }
    EXPECT_EQ(s->all_mv[1][std::max(c.r1, 0)][15][2][2].mv_x, 0);
  }
  reset();
  s->vsp_ref_idx[0] = s->vsp_ref_idx[1] = -1;
  setup_vsp_partitions_b(m, d);
  EXPECT_EQ(d[2].mode, 4);

  s->slice_type = P_SLICE;
  setup_vsp_partitions_p(m, d);
  EXPECT_EQ(d[1].mode, 4);  // no view-synthesis reference: untouched
  s->vsp_ref_idx[0] = 1;
  s->all_mv[0][1][10][3][0] = Mv{1, 1};
  setup_vsp_partitions_p(m, d);
  for (const BlockPartInfo& e : d) {
    EXPECT_EQ(e.mode, MB_VSP);
    EXPECT_EQ(e.pdir, 0);
    EXPECT_EQ(e.ref[0], 1);
    EXPECT_EQ(e.bipred, 0);
  }
  EXPECT_EQ(s->all_mv[0][1][10][3][0].mv_x, 0);
}

// ---------------------------------------------------------------- inter-view candidates

// View 1 at POC 4 with list 0 {P0 of view 1, IV: view 0 at POC 4}.
TEST(InterviewCandidates, DisparityFromANeighbourOrZeroAndTheFallbacks) {
  DirectBench b(64, 48, P_SLICE);
  Slice* s = b.slice.get();
  Macroblock* m = b.mb(5);
  StorablePicture* p0 = b.picture(1, 0);
  StorablePicture* iv = b.picture(2, 4);
  p0->view_id = 1;
  iv->view_id = 0;
  b.set_list(0, {p0, iv});
  s->view_id = 1;
  s->ThisPOC = 4;
  b.inp->view_ids[0] = 0;
  DirectBench::set_block(iv, 5, 4, 0, 1, nullptr, Mv{12, -4});
  DirectBench::set_block(iv, 5, 5, 0, 0, nullptr, Mv{-8, 8});

  MvpNeighbour nb[3];
  fetch_mvp_neighbours(m, nb, 0, 0, 16);
  int ref = 9;
  Mv mv{};
  // No neighbour into view 0 and no depth: zero disparity, block (row 5, column 5).
  fetch_interview_motion_candidate(m, 7, 7, 0, 0, &ref, &mv, nb);
  EXPECT_EQ(ref, 0);
  EXPECT_EQ(mv.mv_x, -8);
  // A's disparity (-20, 0) moves the block five samples left: column 4.
  b.set_mb_motion(4, 0, 1, Mv{-20, 0});
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) b.recon->mv_info[4 + j][i].ref_pic[0] = iv;
  fetch_interview_motion_candidate(m, 7, 7, 0, 0, &ref, &mv, nb);
  EXPECT_EQ(ref, 1);
  EXPECT_EQ(mv.mv_x, 12);
  // The slice's own view, or no picture of that view at this POC: none.
  fetch_interview_motion_candidate(m, 7, 7, 0, 1, &ref, &mv, nb);
  EXPECT_EQ(ref, -1);
  iv->poc = 3;
  fetch_interview_motion_candidate(m, 7, 7, 0, 0, &ref, &mv, nb);
  EXPECT_EQ(ref, -1);

  // The P_Skip candidate falls back to the first neighbour with a list-0
  // reference (A here), then to reference 0.
  find_interview_skip_candidate(m);
  EXPECT_EQ(m->interview_skip_ref[0], 1);
  EXPECT_EQ(m->interview_skip_mv[0].mv_x, -20);
  EXPECT_EQ(m->interview_skip_ref[1], -1);
  derive_p_skip_motion_interview_pred(m);
  EXPECT_EQ(s->all_mv[0][1][0][3][3].mv_x, -20);
  b.set_mb_motion(4, 0, -1, Mv{0, 0});
  find_interview_skip_candidate(m);
  EXPECT_EQ(m->interview_skip_ref[0], 0);
  EXPECT_EQ(m->interview_skip_mv[0].mv_x, 0);
  // The inter-view found again takes precedence.
  iv->poc = 4;
  find_interview_skip_candidate(m);
  EXPECT_EQ(m->interview_skip_ref[0], 0);
  EXPECT_EQ(m->interview_skip_mv[0].mv_x, -8);

  // Depth-based direct candidates of both lists.
  s->slice_type = B_SLICE;
  b.set_list(1, {p0});
  select_depth_based_direct_refs(m);
  EXPECT_EQ(m->interview_skip_ref[0], 0);
  EXPECT_EQ(m->interview_skip_mv[0].mv_y, 8);
  EXPECT_EQ(m->interview_skip_ref[1], -1);
  derive_spatial_direct_mvs_depth(m);
  EXPECT_EQ(s->direct_pdir[m->blk4_y][m->blk4_x], 0);
  EXPECT_EQ(s->all_mv[0][0][0][1][2].mv_x, -8);
}

}  // namespace direct
