// The low-complexity decision (RDOptimization 0): B direct against the best
// motion cost (ties, the unusable direct, the transform flag it takes), the
// forced-intra rule with several views, the transform size of equal
// 8x8-partition costs, and, in real streams with the 8x8 transform, no
// macroblock without luma residual but intra NxN carries the 8x8 flag.
#include "rd_mode_fast.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "global.h"
#include "memalloc.h"
#include "mode_decision.h"
#include "motion_search.h"
#include "rdopt.h"
#include "slice.h"
#include "stream_test_util.h"

namespace {

struct FastBench {
  std::unique_ptr<InputParams, decltype(&free)> inp{(InputParams*)calloc(1, sizeof(InputParams)),
                                                    free};
  std::unique_ptr<VideoParams, decltype(&free)> vid{(VideoParams*)calloc(1, sizeof(VideoParams)),
                                                    free};
  SeqParamSet sps{};
  Slice slice{};
  RdoWorkspace rdo{};
  Best8x8Record tr4{}, tr8{};
  Macroblock mb{};
  ModeDecisionParams params{};

  FastBench() {
    VideoParams* v = vid.get();
    v->p_Inp = inp.get();
    slice.p_Vid = v;
    slice.p_Inp = inp.get();
    slice.active_sps = &sps;
    slice.slice_type = B_SLICE;
    slice.p_RDO = &rdo;
    rdo.tr4x4 = &tr4;
    rdo.tr_8x8 = &tr8;
    mb.cur_slice = &slice;
    mb.p_Vid = v;
    mb.p_Inp = inp.get();
    params.mode_lambda_q5 = 32;
    for (int m = 0; m <= 8; ++m) params.mode_allowed[m] = 1;
  }
};

TEST(FastDecision, DirectLoweredBySixteenLambdaWinsTiesButNeverWhenUnusable) {
  struct Case {
    int t8_mode, inference, small_modes;
    int cost_t4, cost_t8, min;
    bool wins;
    int min_after, flag;  // flag: the transform flag after (it starts at 2)
  } cases[] = {
      // 4x4 transform: 1000 - 16 x 32 = 488.
      {0, 1, 1, 1000, INT_MAX, 488, true, 488, 0},
      {0, 1, 1, 1000, INT_MAX, 487, false, 487, 2},
      {0, 1, 1, 1000, INT_MAX, INT_MAX, true, 488, 0},
      // An unusable direct loses even against no motion cost at all.
      {0, 1, 1, INT_MAX, INT_MAX, INT_MAX, false, INT_MAX, 2},
      {2, 1, 0, 1000, INT_MAX, INT_MAX, false, INT_MAX, 2},
      // Transform8x8Mode 1: the cheaper size; its flag needs 8x8 inference.
      {1, 1, 1, 1000, 900, 388, true, 388, 1},
      {1, 0, 1, 1000, 900, 388, true, 388, 0},
      {1, 1, 1, 900, 1000, 388, true, 388, 0},
      {1, 1, 1, 900, 900, 388, true, 388, 0},
      // Without the sub-8x8 sub-modes the 8x8 cost counts even when higher.
      {1, 1, 0, 900, 1000, 388, false, 388, 2},
      {1, 1, 0, 900, 1000, 488, true, 488, 0},
      // Transform8x8Mode 2: the 8x8 cost and, with inference, the 8x8 flag.
      {2, 1, 1, 500, 1000, 488, true, 488, 1},
      {2, 0, 1, 500, 1000, 488, true, 488, 0},
  };
  for (const Case& c : cases) {
    FastBench b;
    b.inp->Transform8x8Mode = c.t8_mode;
    b.sps.direct_8x8_inference_flag = c.inference;
    for (int m = 5; m <= 7; ++m) b.params.mode_allowed[m] = (int16_t)c.small_modes;
    b.mb.luma_transform_size_8x8_flag = 2;
    FastDecisionState st{c.min, MB_16x16, 0, c.cost_t4, c.cost_t8, true};
    settle_direct_candidate(&b.mb, &b.params, &st);
    const std::string what = "Transform8x8Mode " + std::to_string(c.t8_mode) + ", costs " +
                             std::to_string(c.cost_t4) + "/" + std::to_string(c.cost_t8) +
                             " against " + std::to_string(c.min);
    EXPECT_EQ(st.decided_mode, c.wins ? MB_COPY : MB_16x16) << what;
    EXPECT_EQ(st.min, c.min_after) << what;
    EXPECT_EQ(b.mb.luma_transform_size_8x8_flag, c.flag) << what;
  }
}

TEST(FastDecision, TwoViewsWithEmptyListsCodeIntraOnly) {
  FastBench b;
  b.vid->intra_refresh_row = b.vid->previous_intra_refresh_row = 0;
  struct Case {
    int slice_type, views, active0, active1;
    bool intra;
  } cases[] = {
      {P_SLICE, 2, 0, 0, true},  {B_SLICE, 2, 0, 0, true},  {P_SLICE, 2, 1, 0, false},
      {B_SLICE, 2, 0, 1, false}, {P_SLICE, 1, 0, 0, false}, {I_SLICE, 1, 1, 1, true},
  };
  for (const Case& c : cases) {
    b.slice.slice_type = (int16_t)c.slice_type;
    b.inp->NumOfViews = c.views;
    // The lists themselves hold pictures; only the active counts are 0.
    b.slice.listXsize[0] = b.slice.listXsize[1] = 1;
    b.slice.num_ref_idx_active[0] = (int8_t)c.active0;
    b.slice.num_ref_idx_active[1] = (int8_t)c.active1;
    EXPECT_EQ(fast_decision_forced_intra(&b.mb), c.intra)
        << "slice type " << c.slice_type << ", views " << c.views << ", active " << c.active0 << "/"
        << c.active1;
  }
  // A slice whose lists are empty has nothing to predict from.
  b.inp->NumOfViews = 1;
  b.slice.slice_type = P_SLICE;
  b.slice.listXsize[0] = 0;
  EXPECT_TRUE(fast_decision_forced_intra(&b.mb));
}

TEST(FastDecision, EqualPartitionCostsTakeTheTransformWhosePredictionMeasuresLess) {
  FastBench b;
  imgpel** source = nullptr;
  get_mem2Dpel(&source, 16, 32);
  get_mem2Dpel(&b.tr4.pred, 16, 16);
  get_mem2Dpel(&b.tr8.pred, 16, 16);
  b.vid->current_source_plane = source;
  b.vid->md_dist_4x4 = md_satd_4x4;
  b.vid->md_dist_8x8 = md_satd_8x8;
  b.mb.luma_x = 16;
  b.mb.src_luma_row = 0;
  // The macroblock's source is a ramp; one prediction copies it, the other
  // is off by 3 in one 8x8 block.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) source[y][x] = (imgpel)(40 + 3 * x + 5 * y);
  auto fill = [&](imgpel** pred, bool off) {
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        pred[y][x] = (imgpel)(source[y][16 + x] + (off && y >= 8 && x < 8 ? 3 : 0));
  };
  b.inp->Transform8x8Mode = 1;
  fill(b.tr4.pred, true);
  fill(b.tr8.pred, false);
  EXPECT_TRUE(prefer_transform8x8_on_tie(&b.mb));
  fill(b.tr4.pred, false);
  fill(b.tr8.pred, true);
  EXPECT_FALSE(prefer_transform8x8_on_tie(&b.mb));
  // Equal measures keep the 4x4 transform; Transform8x8Mode 2 has no choice.
  fill(b.tr8.pred, false);
  EXPECT_FALSE(prefer_transform8x8_on_tie(&b.mb));
  b.inp->Transform8x8Mode = 2;
  fill(b.tr8.pred, true);
  EXPECT_TRUE(prefer_transform8x8_on_tie(&b.mb));
  free_mem2Dpel(source);
  free_mem2Dpel(b.tr4.pred);
  free_mem2Dpel(b.tr8.pred);
}

// --- Real streams ---

struct Seen {
  int macroblocks = 0, flagged = 0, residual_free = 0, bad = 0, direct = 0;
} g_seen;

// The decision as the slice coder runs it, then a look at the macroblock.
void watched_fast_decision(Macroblock* mb) {
  choose_mb_mode_fast_cost(mb);
  // The decision applied itself: the test hook must not apply it again.
  mb->has_best_mode = 1;
  mb->cur_slice->decision_applies_itself = 1;
  ++g_seen.macroblocks;
  g_seen.direct += mb->cur_slice->slice_type == B_SLICE && mb->mb_type == MB_COPY;
  const bool intra_nxn = mb->mb_type == MB_I4x4 || mb->mb_type == MB_I8x8;
  g_seen.flagged += mb->luma_transform_size_8x8_flag != 0;
  if ((mb->cbp & 15) == 0 && !intra_nxn) {
    ++g_seen.residual_free;
    g_seen.bad += mb->luma_transform_size_8x8_flag != 0;
  }
}

struct FlagCase {
  const char* name;
  std::vector<std::string> items;
  bool zarpid;
};

void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class FastDecisionStreams : public zartest::StreamTest,
                            public ::testing::WithParamInterface<FlagCase> {};

TEST_P(FastDecisionStreams, NoMacroblockWithoutLumaResidualCarriesThe8x8Flag) {
  require_ffmpeg();
  generate(64, 64, "420", 4, "in.yuv");
  const std::vector<std::string> items =
      zartest::with(zartest::with({"InputFile=in.yuv", "OutputFile=test.264", "ReconFile1=rec.yuv",
                                   "FramesToBeEncoded=4", "GenerateSEIMessage=0", "IntraPeriod=0",
                                   "RDOptimization=0", "SearchMode=0", "SearchRange=8",
                                   "ProfileIDC=100", "NumberBFrames=1", "NumberReferenceFrames=2"},
                                  zartest::size_items(64, 64)),
                    GetParam().items);
  ASSERT_TRUE(encode(items, watched_fast_decision, [] {
    if (FILE* f = fopen("seen.txt", "w")) {
      fprintf(f, "%d %d %d %d %d\n", g_seen.macroblocks, g_seen.flagged, g_seen.residual_free,
              g_seen.bad, g_seen.direct);
      fclose(f);
    }
  }));
  Seen s;
  std::istringstream in(read("seen.txt"));
  in >> s.macroblocks >> s.flagged >> s.residual_free >> s.bad >> s.direct;
  EXPECT_EQ(s.macroblocks, 4 * 16);
  EXPECT_GT(s.flagged, 0) << "no macroblock used the 8x8 transform";
  EXPECT_GT(s.residual_free, 0) << "no macroblock without luma residual";
  EXPECT_EQ(s.bad, 0) << "macroblocks without luma residual carry the 8x8 flag";
  EXPECT_GT(s.direct, 0) << "no B direct macroblock";
  expect_decoded_as_reconstruction("yuv420p", GetParam().zarpid, false);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FastDecisionStreams,
    ::testing::Values(FlagCase{"CavlcTransform8x8Mode2Temporal",
                               {"Transform8x8Mode=2", "SymbolMode=0", "DirectModeType=0"},
                               true},
                      FlagCase{"CabacTransform8x8Mode1Spatial",
                               {"Transform8x8Mode=1", "SymbolMode=1", "DirectModeType=1"},
                               false},
                      FlagCase{"CavlcTransform8x8Mode2MbaffFrames",
                               {"Transform8x8Mode=2", "SymbolMode=0", "DirectModeType=1",
                                "MbInterlace=3"},
                               true}),
    zartest::CaseName());

}  // namespace
