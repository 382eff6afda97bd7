// Intra 8x8 decision: the most probable mode from intra 4x4, 8x8, 16x16 and
// inter neighbours and from blocks inside the macroblock; the tie rules of
// the RD and the prediction-cost deciders, the kept trial's levels and
// reconstruction, the coded form of a mode; the macroblock loop's pattern
// and saturated cost.
#include "intra8x8_decide.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "global.h"
#include "intra_decide.h"
#include "intra_pred.h"
#include "memalloc.h"
#include "params.h"
#include "rdopt.h"
#include "slice.h"
#include "test_util.h"

namespace {

constexpr int kW = 3, kH = 2;  // macroblocks; the one under test is 4 (column 1, row 1)

class Intra8x8DecideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vid_.PicWidthInMbs = kW;
    vid_.FrameHeightInMbs = kH;
    vid_.FrameSizeInMbs = vid_.PicSizeInMbs = kW * kH;
    vid_.get_mb_position_fn = lookup_mb_xy;
    vid_.get_neighbour_position_fn = get_neighbour_position;
    vid_.p_Inp = &inp_;
    vid_.colour_format = YUV420;
    vid_.height_in_blocks = 4 * kH;
    vid_.width_in_blocks = 4 * kW;
    get_mem2D(&vid_.intra4x4_mode_map, 4 * kH, 4 * kW);
    get_mem2D(&vid_.intra8x8_mode_map, 4 * kH, 4 * kW);
    memset(vid_.intra4x4_mode_map[0], 0xFF, 16 * kW * kH);
    memset(vid_.intra8x8_mode_map[0], 0xFF, 16 * kW * kH);
    intra_block_.assign(kW * kH, 1);
    vid_.intra_block = intra_block_.data();
    get_mem2Dpel(&source_, 16 * kH, 16 * kW);
    get_mem2Dpel(&recon_.imgY, 16 * kH, 16 * kW);
    recon_.active_plane = recon_.imgY;
    vid_.recon_picture = &recon_;
    vid_.current_source_plane = source_;
    vid_.source_plane[0] = source_;
    for (int y = 0; y < 16 * kH; ++y)
      for (int x = 0; x < 16 * kW; ++x) source_[y][x] = (imgpel)((7 * x + 3 * y) & 255);

    slice_.p_Vid = &vid_;
    slice_.p_Inp = &inp_;
    slice_.slice_type = I_SLICE;
    slice_.p_RDO = &rdo_;
    get_mem4Dpel(&slice_.intra8x8_predictions, 3, 9, 16, 16);
    get_mem3Dpel(&slice_.mb_prediction, 3, 16, 16);
    get_mem3Dint(&slice_.mb_pred_error, 3, 16, 16);
    get_mem4Dint(&slice_.coeff_lists, 12, 4, 2, 65);
    for (int k = 0; k < 4; ++k) get_mem5Dint(&rdo_.i8_cof[k], 4, 3, 4, 2, 65);
    get_mem3Dpel(&rdo_.best_intra8x8_rec, 3, 8, 8);
    slice_.gather_intra8x8_neighbours_fn = all_neighbours;

    zartest::attach_macroblocks(mbs_, kW * kH, &vid_, &inp_, &slice_);
    for (Macroblock& m : mbs_) {
      m.mb_pos_x = (int16_t)(m.mb_addr % kW);
      m.mb_pos_y = (int16_t)(m.mb_addr / kW);
      m.blk4_x = (int16_t)(4 * m.mb_pos_x);
      m.blk4_y = (int16_t)(4 * m.mb_pos_y);
      m.luma_x = (int16_t)(16 * m.mb_pos_x);
      m.luma_y = m.src_luma_row = (int16_t)(16 * m.mb_pos_y);
    }
    mb_ = &mbs_[4];
    // Edge samples that make the nine predictions differ.
    for (int k = 0; k < 25; ++k) mb_->intra8x8_ref_samples[0][k] = (imgpel)(20 + 9 * k);
    compute_mb_neighbours(mb_);
    compute_mb_neighbours(&mbs_[0]);
  }
  void TearDown() override {
    free_mem2D(vid_.intra4x4_mode_map);
    free_mem2D(vid_.intra8x8_mode_map);
    free_mem2Dpel(source_);
    free_mem2Dpel(recon_.imgY);
    free_mem4Dpel(slice_.intra8x8_predictions);
    free_mem3Dpel(slice_.mb_prediction);
    free_mem3Dint(slice_.mb_pred_error);
    free_mem4Dint(slice_.coeff_lists);
    for (int k = 0; k < 4; ++k) free_mem5Dint(rdo_.i8_cof[k]);
    free_mem3Dpel(rdo_.best_intra8x8_rec);
  }

  // Every neighbour usable; the samples stay as they are.
  static void all_neighbours(Macroblock*, int, int, int, int* left, int* up, int* all) {
    *left = *up = *all = 1;
  }
  // The 4x4 mode map of the picture at 4x4 column x, row y.
  void set4(int x, int y, int mode) { vid_.intra4x4_mode_map[y][x] = (byte)mode; }
  void set8(int x, int y, int mode) { vid_.intra8x8_mode_map[y][x] = (byte)mode; }

  InputParams inp_{};
  VideoParams vid_{};
  Slice slice_{};
  RdoWorkspace rdo_{};
  StorablePicture recon_{};
  imgpel** source_ = nullptr;
  std::vector<int16_t> intra_block_;
  std::vector<Macroblock> mbs_;
  zartest::PositionTable positions_{kW, kH};
  Macroblock* mb_ = nullptr;
};

// Macroblock 4 spans 4x4 columns 4..7, rows 4..7; its left neighbour is
// macroblock 3 (columns 0..3), its upper one macroblock 1 (rows 0..3).
TEST_F(Intra8x8DecideTest, MostProbableModeFromNeighbours) {
  struct Case {
    const char* what;
    int block8x8;
    int left, up;      // modes in the neighbour's 4x4 map
    int inside;        // the 8x8 mode of the current macroblock's earlier blocks
    int constrained;   // UseConstrainedIntraPred with a non-intra left neighbour
    int expected;
  } cases[] = {
      {"intra 4x4 neighbours, the smaller", 0, 7, 5, 0, 0, 5},
      {"intra 4x4 left smaller", 0, 1, 8, 0, 0, 1},
      {"intra 16x16 or inter neighbour (DC in the map)", 0, 2, 6, 0, 0, 2},
      {"intra 8x8 neighbour (its mode in the 4x4 map)", 0, 4, 3, 0, 0, 3},
      {"left neighbour without a mode (-1)", 0, -1, 0, 0, 0, 2},
      {"upper neighbour without a mode (-1)", 0, 6, -1, 0, 0, 2},
      {"constrained intra: the left neighbour is not intra", 0, 0, 1, 0, 1, 2},
      {"block 1: left inside, up outside", 1, 0, 6, 7, 0, 6},
      {"block 1: inside mode smaller", 1, 0, 6, 3, 0, 3},
      {"block 2: up inside, left outside", 2, 8, 0, 4, 0, 4},
      {"block 3: both inside", 3, 0, 0, 5, 0, 5},
  };
  for (const Case& c : cases) {
    memset(vid_.intra4x4_mode_map[0], 0xFF, 16 * kW * kH);
    memset(vid_.intra8x8_mode_map[0], 0xFF, 16 * kW * kH);
    inp_.UseConstrainedIntraPred = c.constrained;
    intra_block_[3] = c.constrained ? 0 : 1;
    // The neighbour blocks the rule must read: A right of macroblock 3,
    // B at the bottom of macroblock 1. Around them, values that would
    // change the answer.
    for (int y = 4; y < 8; ++y) set4(3, y, c.left);
    for (int x = 4; x < 8; ++x) set4(x, 3, c.up);
    set4(2, 4, 0);
    set4(3, 2, 0);
    // Earlier blocks of the macroblock in the 8x8 map; the 4x4 map of the
    // macroblock holds a stale mode 0.
    for (int y = 4; y < 8; ++y)
      for (int x = 4; x < 8; ++x) {
        set8(x, y, c.inside);
        set4(x, y, 0);
      }
    EXPECT_EQ(intra8x8_most_probable_mode(mb_, c.block8x8), c.expected) << c.what;
  }
  // The picture's top-left macroblock has no neighbours; PSIP slices use DC.
  EXPECT_EQ(intra8x8_most_probable_mode(&mbs_[0], 0), 2);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 12; ++x) set4(x, y, 1);
  EXPECT_EQ(intra8x8_most_probable_mode(mb_, 0), 1);
  slice_.psip_enabled = 1;
  EXPECT_EQ(intra8x8_most_probable_mode(mb_, 0), 2);
}

// A trial cost per mode; each trial leaves its mode in the block's first
// level and in its reconstruction, so the kept trial shows.
distblk g_costs[9];
int g_trials[9];
distblk table_rd_cost(Macroblock* mb, int* nonzero, int b8, int mode, int, distblk, int) {
  ++g_trials[mode];
  Slice* s = mb->cur_slice;
  s->coeff_lists[b8][0][0][0] = 100 + mode;
  s->coeff_lists[b8][0][0][1] = 0;
  imgpel** rec = mb->p_Vid->recon_picture->imgY;
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i)
      rec[mb->luma_y + 8 * (b8 >> 1) + j][mb->luma_x + 8 * (b8 & 1) + i] = (imgpel)(10 + mode);
  VideoParams* v = mb->p_Vid;
  if (v->adaptive_rounding)
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i)
        v->rounding_adjust_8x8[0][mb->rounding_mode_class][8 * (b8 >> 1) + j][8 * (b8 & 1) + i] =
            1000 + mode;
  *nonzero = mode & 1;
  return g_costs[mode];
}

TEST_F(Intra8x8DecideTest, RdDecisionTiesAndKeptTrial) {
  slice_.intra8x8_mode_rd_cost_fn = table_rd_cost;
  // The trials' rounding measures: the kept trial's come back into slot 13.
  vid_.adaptive_rounding = 1;
  get_mem4Dint(&vid_.rounding_adjust_8x8, 1, MAX_MB_MODES, 16, 16);
  mb_->rounding_mode_class = INTRA8X8_ROUNDING_SLOT;
  struct Case {
    const char* what;
    int left, up;  // neighbour modes: the most probable mode is the smaller
    distblk costs[9];
    int expected;
    int coded;  // its coded form
  } cases[] = {
      {"equal costs: the most probable mode wins though it comes later", 5, 6,
       {50, 50, 50, 50, 50, 50, 50, 50, 50}, 5, -1},
      {"equal lowest costs of two other modes: the earlier stays", 2, 2,
       {90, 90, 91, 40, 40, 95, 95, 95, 95}, 3, 2},
      {"the most probable mode ties the earlier best", 2, 2,
       {40, 60, 40, 60, 60, 60, 60, 60, 60}, 2, -1},
      {"a strictly cheaper mode beats the most probable", 8, 8,
       {70, 70, 70, 70, 70, 70, 70, 69, 70}, 7, 7},
      {"mode 5 with the most probable mode 2 is coded as 4", 2, 3,
       {70, 70, 70, 70, 70, 60, 70, 70, 70}, 5, 4},
  };
  for (const Case& c : cases) {
    for (int y = 4; y < 8; ++y) set4(3, y, c.left);
    for (int x = 4; x < 8; ++x) set4(x, 3, c.up);
    memcpy(g_costs, c.costs, sizeof g_costs);
    memset(g_trials, 0, sizeof g_trials);
    distblk cost = 0;
    const int result = choose_intra8x8_mode_rd(mb_, 0, 32, &cost);
    EXPECT_EQ(cost, c.costs[c.expected]) << c.what;
    EXPECT_EQ(result, c.expected & 1) << c.what;
    EXPECT_EQ(mb_->trial_intra_mode, c.expected) << c.what;
    EXPECT_EQ(mb_->coded_intra8x8_modes[0], c.coded) << c.what;
    for (int y = 4; y < 6; ++y)
      for (int x = 4; x < 6; ++x) EXPECT_EQ(vid_.intra8x8_mode_map[y][x], c.expected);
    // The kept trial's levels, reconstruction and prediction are back.
    EXPECT_EQ(slice_.coeff_lists[0][0][0][0], 100 + c.expected) << c.what;
    EXPECT_EQ(recon_.imgY[16][16], 10 + c.expected);
    EXPECT_EQ(recon_.imgY[23][23], 10 + c.expected);
    EXPECT_EQ(slice_.mb_prediction[0][3][4], slice_.intra8x8_predictions[0][c.expected][3][4]);
    for (int m = 0; m < 9; ++m) EXPECT_EQ(g_trials[m], 1) << "every mode tried once";
    EXPECT_EQ(vid_.rounding_adjust_8x8[0][INTRA8X8_ROUNDING_SLOT][0][0], 1000 + c.expected);
    EXPECT_EQ(vid_.rounding_adjust_8x8[0][INTRA8X8_ROUNDING_SLOT][7][7], 1000 + c.expected);
  }
  free_mem4Dint(vid_.rounding_adjust_8x8);
  vid_.rounding_adjust_8x8 = nullptr;
}

TEST_F(Intra8x8DecideTest, RdDecisionWithoutNeighboursTriesDcOnly) {
  slice_.intra8x8_mode_rd_cost_fn = table_rd_cost;
  slice_.gather_intra8x8_neighbours_fn = gather_intra8x8_neighbours;
  vid_.mid_sample_value_cur = 128;
  for (distblk& c : g_costs) c = 10;
  memset(g_trials, 0, sizeof g_trials);
  distblk cost = 0;
  Macroblock* corner = &mbs_[0];
  choose_intra8x8_mode_rd(corner, 0, 32, &cost);
  for (int m = 0; m < 9; ++m) EXPECT_EQ(g_trials[m], m == 2 ? 1 : 0);
  EXPECT_EQ(corner->trial_intra_mode, 2);
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i) EXPECT_EQ(slice_.mb_prediction[0][j][i], 128);
}

// Prediction distortion by mode (found from the prediction buffer).
Slice* g_slice = nullptr;
distblk g_distortions[9];
distblk table_distortion(VideoParams*, imgpel**, imgpel** prediction, int, distblk) {
  for (int m = 0; m < 9; ++m)
    if (prediction == g_slice->intra8x8_predictions[0][m]) return g_distortions[m];
  return 0;
}
int g_coded_mode = -1;
int recording_coder(Macroblock* mb, int, int, int*, int) {
  g_coded_mode = mb->trial_intra_mode;
  return 1;
}

TEST_F(Intra8x8DecideTest, PredictionCostDecision) {
  g_slice = &slice_;
  slice_.block8x8_distortion = table_distortion;
  mb_->luma8x8_coder = recording_coder;
  for (int y = 4; y < 8; ++y) set4(3, y, 4);
  for (int x = 4; x < 8; ++x) set4(x, 3, 4);  // the most probable mode is 4
  const int lambda = 10;
  struct Case {
    const char* what;
    distblk d[9];
    int expected;
    int64_t cost;
  } cases[] = {
      // The most probable mode pays lambda, the others 4 lambda.
      {"30 cheaper distortion does not pay the rate", {500, 500, 500, 500, 520, 500, 500, 500, 500},
       4, 530},
      {"a cheaper total wins", {500, 500, 480, 500, 520, 500, 500, 500, 500}, 2, 520},
      {"equal totals keep the earlier mode", {500, 490, 490, 500, 530, 500, 500, 500, 500}, 1, 530},
      {"equal to the most probable: it stays (tried first)", {510, 510, 510, 510, 540, 510, 510, 510,
                                                              510}, 4, 550},
  };
  for (const Case& c : cases) {
    memcpy(g_distortions, c.d, sizeof g_distortions);
    g_coded_mode = -1;
    distblk cost = 0;
    EXPECT_EQ(choose_intra8x8_mode(mb_, 0, lambda, &cost), 1);
    EXPECT_EQ(cost, c.cost) << c.what;
    EXPECT_EQ(g_coded_mode, c.expected) << c.what;
    EXPECT_EQ(mb_->coded_intra8x8_modes[0], coded_intra_mode(c.expected, 4)) << c.what;
    // The chosen prediction and its error are the coder's input.
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(slice_.mb_prediction[0][j][i], slice_.intra8x8_predictions[0][c.expected][j][i]);
        ASSERT_EQ(slice_.mb_pred_error[0][j][i],
                  source_[16 + j][16 + i] - slice_.intra8x8_predictions[0][c.expected][j][i]);
      }
  }
}

// Block decisions by a table: block b returns flags[b] and costs costs[b].
int g_block_flags[4];
distblk g_block_costs[4];
int table_block_decision(Macroblock*, int b8, int, distblk* cost) {
  *cost = g_block_costs[b8];
  return g_block_flags[b8];
}

TEST_F(Intra8x8DecideTest, MacroblockLoopPatternAndSaturatedCost) {
  slice_.intra8x8_block_decision = table_block_decision;
  const int flags[4] = {1, 0, 0, 1};
  const distblk costs[4] = {100, 200, 300, 400};
  memcpy(g_block_flags, flags, sizeof flags);
  memcpy(g_block_costs, costs, sizeof costs);
  distblk cost = 0;
  EXPECT_EQ(decide_intra8x8_mb(mb_, 5, &cost), 9);
  EXPECT_EQ(cost, 6 * 5 + 1000);
  EXPECT_EQ(mb_->rounding_mode_class, 13);
  // A total past 32 bits saturates.
  for (distblk& c : g_block_costs) c = DISTBLK_MAX - 1;
  EXPECT_EQ(decide_intra8x8_mb(mb_, 1 << 20, &cost), 9);
  EXPECT_EQ(cost, DISTBLK_MAX);
}

}  // namespace
