// The common decision steps and the full rate-distortion decision: ties of
// references and prediction directions, the context-adaptive Lagrange
// factor, and, in real slices, forced-intra macroblocks that skip the
// motion stage and ChromaIntraDisable.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "global.h"
#include "mode_decision.h"
#include "rdopt.h"
#include "slice.h"
#include "stream_test_util.h"
#include "test_util.h"

namespace {

// A macroblock of a P slice with three list-0 references and the tables
// the steps read.
struct StepBench {
  std::unique_ptr<InputParams, decltype(&free)> inp{(InputParams*)calloc(1, sizeof(InputParams)), free};
  std::unique_ptr<VideoParams, decltype(&free)> vid{(VideoParams*)calloc(1, sizeof(VideoParams)), free};
  Slice slice{};
  RdoWorkspace rdo{};
  Macroblock mb{};
  // Bits charged for each reference index; indices 1 and 2 cost the same, which lets the tests
  // build ties.
  int refbits[4] = {1, 3, 3, 5};
  distblk costs[8][2][4][4] = {};
  // lists, refs and types are the pointer levels that make the flat costs array usable as
  // motion_cost. Tests write to costs, and the code under test reads the same storage through
  // types.
  distblk* lists[8][2][4];
  distblk** refs[8][2];
  distblk*** types[8];
  LambdaEntry entries[NUM_LAMBDA_TYPES][52] = {};
  LambdaEntry* rows[NUM_LAMBDA_TYPES];
  double cost_map[16] = {};

  StepBench() {
    // Built from the inside out: each level stores the address of the level below, all within this
    // object, so the bench must not be moved.
    for (int t = 0; t < 8; ++t) {
      for (int l = 0; l < 2; ++l) {
        for (int r = 0; r < 4; ++r) lists[t][l][r] = costs[t][l][r];
        refs[t][l] = lists[t][l];
      }
      types[t] = refs[t];
    }
    for (int k = 0; k < NUM_LAMBDA_TYPES; ++k) rows[k] = entries[k];
    VideoParams* v = vid.get();
    v->p_Inp = inp.get();
    v->refbits = refbits;
    v->refbits_size = 4;
    v->motion_cost = types;
    v->lambdas = rows;
    // The QP selects the table entry, so a test has to set its weight in entries[P_SLICE][28].
    v->current_qp = 28;
    v->mb16x16_cost_frame = cost_map;
    v->PicWidthInMbs = 4;
    inp->RDOptimization = 1;
    inp->CtxAdptLagrangeMult = 1;
    slice.p_Vid = v;
    slice.p_Inp = inp.get();
    slice.slice_type = P_SLICE;
    slice.listXsize[0] = 3;
    slice.p_RDO = &rdo;
    mb.cur_slice = &slice;
    mb.p_Vid = v;
    mb.p_Inp = inp.get();
  }
};

// A reference costs its motion cost plus lambda times its bits. In the second case that is 500 +
// 32 = 532, 400 + 96 = 496 and 496 again, and the tie goes to index 1.
TEST(PredictionChoice, EqualCostsKeepTheLowerReference) {
  StepBench b;
  ModeDecisionParams params{};
  struct Case {
    int lambda;
    distblk motion[3];
    int best_ref;
    int cost;
  } cases[] = {
      {0, {500, 400, 400}, 1, 400},
      {32, {500, 400, 400}, 1, 400 + 96},   // index 1 and 2 cost 3 bits each
      {32, {500, 496, 400}, 2, 400 + 96},
      {32, {432, 400, 496}, 0, 432 + 32},   // 464 against 496
      // Saturated at INT_MAX, which is no cost: no reference is taken.
      {64, {INT_MAX - 10, INT_MAX - 10, INT_MAX - 10}, -1, INT_MAX},
  };
  for (const Case& c : cases) {
    // Entry 2 is the lambda that weighs the reference bits here; the other two stay 0.
    params.motion_lambdas_q5[2] = c.lambda;
    for (int r = 0; r < 3; ++r) b.costs[1][0][r][0] = c.motion[r];
    // Costs and references start as "none", which is what the saturated case must still show at
    // the end.
    int costs[5] = {INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX};
    int8_t best[2] = {-1, -1};
    evaluate_partition_prediction(&b.mb, 0, 0, 1, &params, costs, best);
    EXPECT_EQ(best[0], c.best_ref) << "lambda " << c.lambda;
    EXPECT_EQ(costs[0], c.cost) << "lambda " << c.lambda;
  }
  // A single reference costs no reference bits.
  b.slice.listXsize[0] = 1;
  params.motion_lambdas_q5[2] = 64;
  b.costs[1][0][0][0] = 300;
  int costs[5] = {INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX};
  int8_t best[2] = {-1, -1};
  evaluate_partition_prediction(&b.mb, 0, 0, 1, &params, costs, best);
  // With the bits charged, the result would be 300 + 64 = 364.
  EXPECT_EQ(costs[0], 300);
}

// The costs are ordered list 0, list 1, both lists, then two bi-predictive searches, which also
// give direction 2 but set bipred to 1 or 2. A later entry wins by being strictly lower.
TEST(PredictionChoice, EqualDirectionCostsPreferListZeroThenListOneThenBoth) {
  struct Case {
    int costs[5];
    int pdir, bipred, added;
  } cases[] = {
      {{5, 5, 5, 5, 5}, 0, 0, 5},
      {{6, 5, 5, 5, 5}, 1, 0, 5},
      {{6, 6, 5, 5, 5}, 2, 0, 5},
      {{6, 6, 6, 5, 5}, 2, 1, 5},
      {{6, 6, 6, 6, 5}, 2, 2, 5},
      {{INT_MAX, 7, INT_MAX, INT_MAX, INT_MAX}, 1, 0, 7},
  };
  for (const Case& c : cases) {
    // The -1 and 9 match no expected result, so a pass shows that direction and bipred were both
    // written.
    BlockPartInfo info{1, -1, {0, 0}, 9};
    // Starting from 100 shows that the cost is added to the sum and does not replace it.
    int sum = 100;
    select_best_prediction_direction(c.costs, &info, &sum);
    EXPECT_EQ(info.pdir, c.pdir);
    EXPECT_EQ(info.bipred, c.bipred);
    EXPECT_EQ(sum, 100 + c.added);
  }
  // The running sum saturates.
  const int big[5] = {INT_MAX - 3, INT_MAX, INT_MAX, INT_MAX, INT_MAX};
  // INT_MAX - 3 plus 10 would overflow an int, so the addition has to clamp.
  BlockPartInfo info{};
  int sum = 10;
  select_best_prediction_direction(big, &info, &sum);
  EXPECT_EQ(sum, INT_MAX);
}

// From the threshold upwards the factor is sqrt(cost / (weight x threshold)), below it 1. At 512
// with weight 4 that is sqrt(512 / 2048) = 0.5.
TEST(AdaptiveLambda, FactorsFromTheNeighboursCosts) {
  StepBench b;
  b.entries[P_SLICE][28].adaptive_lambda_weight = 4.0;
  // The first macroblock (no neighbours) predicts 512, not below 512.
  b.mb.mb_addr = 0;
  predict_adaptive_lambda_factor(&b.mb);
  EXPECT_DOUBLE_EQ(b.vid->last_mb16x16_cost, 512.0);
  EXPECT_DOUBLE_EQ(b.rdo.lambda_factor, std::sqrt(1.0 / 4.0));
  // Neighbours of mean 511.5: factor 1.
  b.mb.mb_addr = 5;
  // In a picture 4 macroblocks wide, address 5 has its left neighbour at 4 and its upper one at 1,
  // the two map entries filled next.
  b.mb.nb_available[NB_A] = b.mb.nb_available[NB_B] = 1;
  b.cost_map[4] = 511;
  b.cost_map[1] = 511;
  predict_adaptive_lambda_factor(&b.mb);
  // Both entries hold 511, yet 511.5 is expected, as (511 + 511 + 1) / 2 gives. That is still
  // below 512.
  EXPECT_DOUBLE_EQ(b.vid->last_mb16x16_cost, 511.5);
  EXPECT_DOUBLE_EQ(b.rdo.lambda_factor, 1.0);
  // Only the upper neighbour.
  b.mb.nb_available[NB_A] = 0;
  b.cost_map[1] = 2048;
  predict_adaptive_lambda_factor(&b.mb);
  EXPECT_DOUBLE_EQ(b.rdo.lambda_factor, std::sqrt(2048.0 / (4.0 * 512)));
  // The update after a search: 16384 is the threshold there.
  update_adaptive_lambda_factor(&b.mb, 16383, 0);
  EXPECT_DOUBLE_EQ(b.rdo.lambda_factor, 1.0);
  // The update also records the cost under the macroblock's own address, where later neighbours
  // look it up.
  EXPECT_DOUBLE_EQ(b.cost_map[5], 16383.0);
  update_adaptive_lambda_factor(&b.mb, 65536, 0);
  EXPECT_DOUBLE_EQ(b.rdo.lambda_factor, std::sqrt(65536.0 / (4.0 * 16384)));
  // A weight not above 0 gives factor 1.
  b.entries[P_SLICE][28].adaptive_lambda_weight = 0.0;
  // Back at address 0 the prediction is 512, which reaches the threshold, so the zero weight alone
  // decides the factor and must not be divided by.
  b.mb.mb_addr = 0;
  b.mb.nb_available[NB_B] = 0;
  predict_adaptive_lambda_factor(&b.mb);
  EXPECT_DOUBLE_EQ(b.rdo.lambda_factor, 1.0);
  // The partition searches use the square root of the factor.
  b.rdo.lambda_factor = 4.0;
  ModeDecisionParams params{};
  params.motion_lambdas_q5[0] = 10, params.motion_lambdas_q5[1] = 11, params.motion_lambdas_q5[2] = 13;
  int scaled[3];
  // The square root of 4 is 2, so each of the three lambdas doubles.
  scale_partition_lambdas(&b.mb, &params, scaled);
  EXPECT_EQ(scaled[0], 20);
  EXPECT_EQ(scaled[1], 22);
  EXPECT_EQ(scaled[2], 26);
}

// --- Forced intra and ChromaIntraDisable in real slices ---

struct Seen {
  // The forced counters cover refresh-row macroblocks of P slices, searched and others the
  // remaining P macroblocks, and the last two intra macroblocks of any slice type.
  int forced = 0, forced_searched = 0, forced_inter = 0;
  int searched = 0, others = 0;
  int intra = 0, chroma_nonzero = 0;
} g_seen;

constexpr distblk kSentinel = 123456789;

void watching_decision(Macroblock* mb) {
  VideoParams* v = mb->p_Vid;
  Slice* s = mb->cur_slice;
  // Planted before each decision: if the value is gone afterwards, the motion stage has written
  // its costs. Without planting it again, an earlier macroblock's search would count for this one.
  if (v->motion_cost) v->motion_cost[1][0][0][0] = kSentinel;
  choose_mb_mode_rd(mb);
  const bool refresh = s->slice_type == P_SLICE && mb->mb_pos_y == v->intra_refresh_row &&
                       v->intra_refresh_row != v->previous_intra_refresh_row;
  // Without a motion cost table, the macroblock counts as not searched.
  const bool searched = v->motion_cost && v->motion_cost[1][0][0][0] != kSentinel;
  // Intra modes are numbered from MB_I4x4 upwards, but MB_VSP lies in that range too and has to be
  // excluded.
  const bool intra = mb->decided_mode >= MB_I4x4 && mb->decided_mode != MB_VSP;
  if (refresh) {
    ++g_seen.forced;
    g_seen.forced_searched += searched;
    g_seen.forced_inter += !intra;
  } else if (s->slice_type == P_SLICE) {
    ++g_seen.others;
    g_seen.searched += searched;
  }
  if (intra) {
    ++g_seen.intra;
    g_seen.chroma_nonzero += mb->decided_chroma_mode != 0;
  }
}

// Passes the decision hook and a callback that writes the counts to run_encoder, then reads them
// back from seen.txt. The order written must match the order read.
Seen encode_watched(const std::string& dir, const std::vector<std::string>& items) {
  const std::vector<std::string> base = {
      "InputFile=in.yuv", "GenerateSEIMessage=0", "IntraPeriod=0", "SourceWidth=64", "SourceHeight=48",
      "OriginalWidth=64", "OriginalHeight=48", "OutputFile=test.264", "ReconFile1=rec.yuv",
      "FramesToBeEncoded=4", "SearchMode=0", "Transform8x8Mode=0", "SearchRange=8",
      "MbLineIntraUpdate=1", "SymbolMode=0"};
  zartest::run_encoder(dir, zartest::kStreamTestConfig, zartest::with(base, items), watching_decision, [] {
    if (FILE* f = fopen("seen.txt", "w")) {
      fprintf(f, "%d %d %d %d %d %d %d\n", g_seen.forced, g_seen.forced_searched,
              g_seen.forced_inter, g_seen.searched, g_seen.others, g_seen.intra,
              g_seen.chroma_nonzero);
      fclose(f);
    }
  });
  Seen s;
  std::istringstream in(zartest::read_text(dir + "/seen.txt"));
  in >> s.forced >> s.forced_searched >> s.forced_inter >> s.searched >> s.others >> s.intra >>
      s.chroma_nonzero;
  return s;
}

TEST(FullDecisionStreams, ForcedIntraRowsSkipTheMotionStageAndChromaIntraDisableKeepsDc) {
  const std::string dir = zartest::make_temp_dir("zarvot_rdfull");
  const std::string gen = "cd '" + dir + "' && " ZAR_BIN_DIR
                          "/tools/zargen yuv --width 64 --height 48 --format 420 --frames 4 "
                          "--out in.yuv >/dev/null";
  // Stops the test if the generator fails, as the encodes below have no input without it.
  ASSERT_EQ(system(gen.c_str()), 0);
  const Seen plain = encode_watched(dir, {});
  EXPECT_GT(plain.forced, 0);
  EXPECT_EQ(plain.forced_searched, 0) << "a refresh-row macroblock ran the motion stage";
  EXPECT_EQ(plain.forced_inter, 0);
  EXPECT_GT(plain.others, 0);
  // Equality requires a search for each P macroblock outside the refresh row; together with the
  // zero above, it shows that the sentinel tells both cases apart.
  EXPECT_EQ(plain.searched, plain.others) << "an inter macroblock skipped the motion stage";
  EXPECT_GT(plain.chroma_nonzero, 0) << "no intra macroblock used a chroma mode but DC";
  // The plain run used other chroma modes on the same input, so a count of 0 here comes from the
  // setting.
  const Seen dc = encode_watched(dir, {"ChromaIntraDisable=1"});
  EXPECT_GT(dc.intra, 0);
  EXPECT_EQ(dc.chroma_nonzero, 0);
  // Intra-only macroblocks with IntraDisableInterOnly try every chroma mode.
  const Seen inter_only = encode_watched(dir, {"ChromaIntraDisable=1", "IntraDisableInterOnly=1"});
  EXPECT_GT(inter_only.chroma_nonzero, 0);
  zartest::remove_dir(dir);
}

}  // namespace
