// Weight tables: implicit weights from picture order counts, explicit
// bi-predictive copies, the field tables of MBAFF frames and the depth-range
// weights of depth slices.
#include <gtest/gtest.h>

#include "inter_test_util.h"
#include "weighted_pred.h"

namespace {

using zartest::InterContext;

class WeightTest : public ::testing::Test {
 protected:
  WeightTest() : ctx(32, 32) {
    s = ctx.slice;
    s->slice_type = B_SLICE;
    for (int k = 0; k < 4; ++k) pics[k] = ctx.picture(FRAME);
  }
  InterContext ctx;
  Slice* s;
  StorablePicture* pics[4];
};

TEST_F(WeightTest, ImplicitWeightsFromOrderCounts) {
  ctx.pps.weighted_bipred_idc = 2;
  s->current_poc = 8;
  const struct {
    int poc0, poc1, long_term, w0, w1;
  } cases[] = {
      {4, 16, 0, 43, 21},  // td 12, tb 4, DistScaleFactor 85
      {4, 4, 0, 32, 32},   // same order count
      {4, 16, 1, 32, 32},  // long-term reference
      {0, 4, 0, 32, 32},   // list-1 weight beyond 128
      {16, 4, 0, 22, 42},  // td -12, tb -8, tx -1365, DistScaleFactor 171
  };
  for (const auto& c : cases) {
    pics[0]->poc = c.poc0;
    pics[1]->poc = c.poc1;
    pics[1]->is_long_term = (int8_t)c.long_term;
    ctx.set_list(0, {pics[0]});
    ctx.set_list(1, {pics[1]});
    s->num_ref_idx_active[0] = s->num_ref_idx_active[1] = 1;
    s->pred_offset[0][0][1] = 7;
    s->current_poc = c.poc0 == 0 ? 40 : 8;
    compute_weighted_prediction_params(s);
    for (int comp = 0; comp < 3; ++comp) {
      EXPECT_EQ(s->bipred_weight[0][0][0][comp], c.w0) << c.poc0 << " " << c.poc1;
      EXPECT_EQ(s->bipred_weight[1][0][0][comp], c.w1) << c.poc0 << " " << c.poc1;
    }
    EXPECT_EQ(s->pred_offset[0][0][1], 0);
    EXPECT_EQ(s->pred_weight[1][5][2], 32);
    EXPECT_EQ(s->luma_log2_weight_denom, 5);
    EXPECT_EQ(s->chroma_log2_weight_denom, 5);
    EXPECT_EQ(s->wp_rnd_luma, 16);
    EXPECT_EQ(s->wp_rnd_chroma, 16);
  }
}

TEST_F(WeightTest, ExplicitCopiesAndMbaffFieldTables) {
  s->MbaffFrameFlag = 1;
  s->num_ref_idx_active[0] = 2;
  s->num_ref_idx_active[1] = 1;
  for (int i = 0; i < 2; ++i)
    for (int c = 0; c < 3; ++c) {
      s->pred_weight[0][i][c] = 10 * i + c + 1;
      s->pred_offset[0][i][c] = -i - c;
      s->pred_weight[1][i][c] = 100 + c;
      s->pred_offset[1][i][c] = 5 + c;
    }
  ctx.pps.weighted_bipred_idc = 1;
  compute_weighted_prediction_params(s);
  EXPECT_EQ(s->bipred_weight[0][1][0][2], 13);
  EXPECT_EQ(s->bipred_weight[1][1][0][2], 102);
  for (int set : {2, 4}) {
    EXPECT_EQ(s->bipred_weight[set][3][1][0], 11);  // field entry 3 is frame entry 1
    EXPECT_EQ(s->bipred_weight[set + 1][3][1][1], 101);
    EXPECT_EQ(s->pred_offset[set][2][1], -2);
    EXPECT_EQ(s->pred_offset[set + 1][1][2], 7);
  }

  // Implicit: the field entries and the field's own order count.
  ctx.pps.weighted_bipred_idc = 2;
  s->current_poc = s->top_poc = 8;
  s->bottom_poc = 9;
  StorablePicture* f[4];
  for (int k = 0; k < 4; ++k) f[k] = ctx.picture(TOP_FIELD);
  f[0]->poc = 4;
  f[1]->poc = 5;
  f[2]->poc = 16;
  f[3]->poc = 17;
  ctx.set_list(0, {pics[0], pics[1]});
  ctx.set_list(1, {pics[2]});
  pics[0]->poc = 4;
  pics[1]->poc = 2;
  pics[2]->poc = 16;
  for (int set : {2, 4}) {
    ctx.set_list(set, {f[0], f[1], f[0], f[1]});
    ctx.set_list(set + 1, {f[2], f[3]});
  }
  compute_weighted_prediction_params(s);
  EXPECT_EQ(s->bipred_weight[0][0][0][0], 43);
  EXPECT_EQ(s->bipred_weight[2][0][0][0], 43);  // top: 8 between 4 and 16
  // bottom: 9 between 5 and 17: td 12, tb 4, the same 43 and 21
  EXPECT_EQ(s->bipred_weight[5][1][1][0], 21);
  // top, field 1 (poc 5) with field 0 of list 1 (poc 16): td 11, tb 3
  const int tx = (16384 + 5) / 11, dsf = (3 * tx + 32) >> 6;
  EXPECT_EQ(s->bipred_weight[3][1][0][0], dsf >> 2);
  EXPECT_EQ(s->bipred_weight[2][1][0][0], 64 - (dsf >> 2));
}

class DepthRangeTest : public WeightTest {
 protected:
  void ranges(double cur_near, double cur_far, double ref_near, double ref_far) {
    ctx.cur->z_near = cur_near;
    ctx.cur->z_far = cur_far;
    pics[0]->z_near = ref_near;
    pics[0]->z_far = ref_far;
  }
  void SetUp() override {
    s->slice_type = P_SLICE;
    s->layer = DEPTH_LAYER;
    s->depth_range_based_wp = 1;
    s->num_ref_idx_active[0] = 1;
    ctx.set_list(0, {pics[0]});
    ctx.set_list(1, {});
  }
};

TEST_F(DepthRangeTest, WeightsFromDepthRanges) {
  const struct {
    double cn, cf, rn, rf;
    int weight, offset;
  } cases[] = {
      {10, 100, 10, 100, 32, 0},       // the same range
      {10, 100, 20, 200, 16, -14},     // A 230, B 284, G 128; E -284, F 13
      {1000, 2000, 10, 100, 128, 128},  // G x B x A exceeds 32 bits
      {10.9, 100.7, 10.2, 100.3, 32, 0},  // values truncated to integers
      {10, 100, 10, 0, 32, 0},         // z far 0: default
      {10, 10, 10, 100, 32, 0},        // empty current range: default
      {10, 100, 0, 100, 32, 0},        // z near 0: default
  };
  for (const auto& c : cases) {
    ranges(c.cn, c.cf, c.rn, c.rf);
    s->pred_weight[0][0][1] = 77;
    compute_weighted_prediction_params(s);
    EXPECT_EQ(s->pred_weight[0][0][0], c.weight) << c.cn << " " << c.cf << " " << c.rn << " " << c.rf;
    EXPECT_EQ(s->pred_offset[0][0][0], c.offset) << c.cn << " " << c.cf << " " << c.rn << " " << c.rf;
    EXPECT_EQ(s->pred_weight[0][0][1], 32);
    EXPECT_EQ(s->pred_offset[0][0][2], 0);
    EXPECT_EQ(s->luma_log2_weight_denom, 5);
    EXPECT_EQ(s->wp_rnd_chroma, 16);
  }
}

TEST_F(DepthRangeTest, BSlicesCopyDepthWeightsIntoTheBiPredictiveTable) {
  s->slice_type = B_SLICE;
  s->num_ref_idx_active[1] = 1;
  ctx.set_list(1, {pics[1]});
  ranges(10, 100, 20, 200);
  pics[1]->z_near = 10;
  pics[1]->z_far = 100;
  compute_weighted_prediction_params(s);
  EXPECT_EQ(s->bipred_weight[0][0][0][0], 16);
  EXPECT_EQ(s->bipred_weight[1][0][0][0], 32);
  EXPECT_EQ(s->pred_offset[0][0][0], -14);
}

}  // namespace
