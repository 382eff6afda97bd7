// Bi-predictive search: the two-list full search and spiral refinement
// against brute-force scans, the iteration windows and the early stop of the
// block search, the sub-sample stages, the search weights and the partition
// cost from the search's vector sets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "epzs.h"
#include "global.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "motion_search.h"
#include "ref_interp.h"
#include "search_bench.h"
#include "setup.h"
#include "slice.h"
#include "test_util.h"

namespace {

// A 4:2:0 component with a B slice, its source plane, reference pictures
// with sub-sample planes and its macroblocks with neighbours and the vector
// predictor; bi-predictive search on for every block type.
class BiBench : public zartest::SearchBench {
 public:
  // Vectors are in quarter samples, so the window of -32 to 32 set here is SearchRange 8 times 4.
  // The two log denominators fix the default weights that the weight test expects.
  BiBench(int w, int h) : SearchBench(w, h, YUV420, B_SLICE, 2) {
    inp->SearchRange = 8;
    inp->SearchMode = -1;
    inp->RDOptimization = 1;
    inp->RestrictSearchRange = 2;
    inp->MDDistortion = 2;
    inp->BiPredMotionEstimation = 1;
    inp->BiPredSearch16x16 = inp->BiPredSearch16x8 = inp->BiPredSearch8x16 = inp->BiPredSearch8x8 = 1;
    inp->BiPredMESearchRange = 8;
    inp->BiPredMESubPel = 1;
    vid->max_dpb_frames = 2;
    const int win[4] = {-32, 32, -32, 32};
    memcpy(vid->me_search_window, win, sizeof win);
    slice->luma_log_weight_denom = 6;
    slice->chroma_log_weight_denom = 5;
  }
  ~BiBench() { free_motion_search_module(vid, inp); }

  // Kept apart from the constructor so that a test can still change inp first, as those that set
  // BiPredMERefinements or BiPredMESubPel do. The vector limits are updated before the module is
  // set up.
  void init_module() {
    update_mv_limits(vid, 0);
    Init_Motion_Search_Module(vid, inp);
  }

  // A random reference picture, blurred over 3 x 3 twice for a wider match
  // basin when asked.
  StorablePicture* picture(unsigned seed, bool blurred) {
    StorablePicture* p = add_picture();
    zartest::copy_chroma_mv_fields(vid, p);
    zartest::Lcg rng(seed);
    zartest::fill_random(p, rng, true);
    if (blurred) zartest::blur_luma(p);
    // Must follow the fill and the blur, because the sub-sample planes are derived from the luma
    // samples as they stand at this call.
    zartest::build_reference_planes(vid, p);
    return p;
  }
  // Gives the list a single picture, so reference index 0 is the one the searches use.
  void set_list(int list, StorablePicture* ref) { SearchBench::set_list(list, {ref}); }
  // The source: the average of the model predictions of r0 at v0 and r1 at v1.
  void source_from_pair(const StorablePicture* r0, Mv v0, const StorablePicture* r1, Mv v1) {
    // The models are sampled in quarter-sample coordinates, which is why positions are multiplied
    // by 4 below. At x = 3 with a horizontal vector of -5 the position is 12 - 5 = 7, three
    // quarters of the way from sample 1 to sample 2.
    const auto m0 = zarref::luma_model(r0->imgY, w_, h_);
    const auto m1 = zarref::luma_model(r1->imgY, w_, h_);
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x)
        source[0][y][x] = (imgpel)zarref::averaged_pair(m0.sample(4 * x + v0.mv_x, 4 * y + v0.mv_y),
                                                        m1.sample(4 * x + v1.mv_x, 4 * y + v1.mv_y));
  }
  // Loads the block's source samples as well, so the source plane has to be filled before this is
  // called. bx4 and by4 count 4x4 blocks inside the macroblock.
  BlockSearchContext context(int type, int mb_addr, int bx4, int by4) {
    BlockSearchContext bsc;
    init_block_search_context(mb(mb_addr), &bsc, type, 0, 0, bx4, by4);
    load_source_block(vid, &bsc);
    return bsc;
  }
};

bool same(Mv a, Mv b) { return a.mv_x == b.mv_x && a.mv_y == b.mv_y; }
// The low two bits hold the quarter-sample fraction, for negative components too: -4 & 3 is 0,
// while -5 & 3 is 3.
bool full_sample(Mv v) { return (v.mv_x & 3) == 0 && (v.mv_y & 3) == 0; }

// ---------------------------------------------------------------------------
// Two-list searches of one list
// ---------------------------------------------------------------------------

TEST(BipredFullSearch, MatchesABruteForceScanOfTheSpiral) {
  BiBench b(96, 96);
  b.init_module();
  StorablePicture* r[2] = {b.picture(201, false), b.picture(202, false)};
  b.set_list(0, r[0]);
  b.set_list(1, r[1]);
  b.random_source(203);
  // Macroblock 14 lies in the middle of a picture six macroblocks wide, so even the largest
  // window, 8 samples around a centre one sample off, stays inside the picture.
  Macroblock* m = b.mb(14);  // (32, 32)
  install_motion_search_fns(m);
  // The tests below call the function directly; this ties that function to the pointer the block
  // search goes through.
  ASSERT_EQ(m->bipred_integer_search, search_full_integer_bipred);
  // The centre is a multiple of 4 in both components, so every candidate is a full-sample vector.
  // The fixed vector is not, so the other list's prediction comes from sub-sample positions.
  const Mv pred_s{5, -7}, pred_f{-3, 2}, ctr{4, -4}, fixed{-6, 9};
  for (int list : {0, 1})
    for (int type : {1, 3, 6})
      for (int lambda : {0, 9})
        for (int range : {32, 16, 3}) {
          BlockSearchContext bsc = b.context(type, 14, 0, 0);
          Mv v = ctr;
          const distblk got =
              search_full_integer_bipred(m, list, &pred_s, &pred_f, &v, &fixed, &bsc, range, DISTBLK_MAX, lambda);
          // The range is in quarter samples and is cut down to whole ones. 32 gives 8 and 17 x 17
          // = 289 candidates, 16 gives 9 x 9 = 81, and 3 gives 0, which leaves the centre alone.
          const int n = (2 * (range >> 2) + 1) * (2 * (range >> 2) + 1);
          const int* bits = b.vid->mvbits;
          // The same for every candidate, so it cannot change the winner, but it is part of the
          // returned cost. The differences can be negative, here -6 - (-3) = -3, so mvbits has to
          // be valid on both sides of zero.
          const int fixed_bits = bits[fixed.mv_x - pred_f.mv_x] + bits[fixed.mv_y - pred_f.mv_y];
          int64_t best = DISTBLK_MAX;
          Mv best_v = ctr;
          for (int i = 0; i < n; ++i) {
            const Mv s = b.vid->spiral_search[i];
            // Spiral entries are unit steps; times 4 they become full-sample steps around the
            // centre.
            const Mv c{(int16_t)(ctr.mv_x + 4 * s.mv_x), (int16_t)(ctr.mv_y + 4 * s.mv_y)};
            // Passing DISTBLK_MAX makes the scan price each candidate in full. The search may give
            // up on a candidate early, yet has to end with the same minimum.
            const int64_t cost =
                (int64_t)lambda * (bits[c.mv_x - pred_s.mv_x] + bits[c.mv_y - pred_s.mv_y] + fixed_bits) +
                me_sad_bipred(r[list], r[1 - list], &bsc, DISTBLK_MAX, bsc.pos_qpel_x + c.mv_x,
                              bsc.pos_qpel_y + c.mv_y, bsc.pos_qpel_x + fixed.mv_x, bsc.pos_qpel_y + fixed.mv_y);
            // Strictly less, so among equal costs the candidate earliest in the spiral wins. The
            // vector is compared exactly, so the visiting order matters as well as the minimum.
            if (cost < best) {
              best = cost;
              best_v = c;
            }
          }
          ASSERT_EQ(got, best) << "list " << list << " type " << type << " lambda " << lambda << " range " << range;
          ASSERT_TRUE(same(v, best_v)) << v.mv_x << "," << v.mv_y << " vs " << best_v.mv_x << "," << best_v.mv_y;
          // A budget below every candidate comes back with the centre.
          Mv w = ctr;
          EXPECT_EQ(search_full_integer_bipred(m, list, &pred_s, &pred_f, &w, &fixed, &bsc, range, 5, lambda), 5);
          EXPECT_TRUE(same(w, ctr));
        }
}

TEST(BipredSubpelRefinement, MatchesABruteForceOfBothStages) {
  BiBench b(96, 96);
  b.init_module();
  StorablePicture* r[2] = {b.picture(211, false), b.picture(212, false)};
  b.set_list(0, r[0]);
  b.set_list(1, r[1]);
  b.random_source(213);
  Macroblock* m = b.mb(14);
  install_motion_search_fns(m);
  ASSERT_EQ(m->bipred_subpel_search, refine_subpel_spiral_bipred);
  // Indexed by stage: entry 1 prices the half-sample candidates and entry 2 the quarter-sample
  // ones. They differ so that using the wrong entry changes the cost.
  const int lambdas[3] = {0, 6, 3};
  const Mv pred_s{5, -7}, pred_f{-3, 2}, fixed{-6, 9};
  const int* bits = b.vid->mvbits;
  for (int list : {0, 1})
    for (int type : {1, 5}) {
      BlockSearchContext bsc = b.context(type, 14, 0, 0);
      // Prices one candidate from scratch with the lambda of the given stage, covering the bits of
      // both vectors although only c varies.
      auto cost_at = [&](Mv c, int stage) {
        const int lambda = lambdas[stage];
        return (int64_t)lambda * (bits[c.mv_x - pred_s.mv_x] + bits[c.mv_y - pred_s.mv_y] +
                                  bits[fixed.mv_x - pred_f.mv_x] + bits[fixed.mv_y - pred_f.mv_y]) +
               me_sad_bipred(r[list], r[1 - list], &bsc, DISTBLK_MAX, bsc.pos_qpel_x + c.mv_x, bsc.pos_qpel_y + c.mv_y,
                             bsc.pos_qpel_x + fixed.mv_x, bsc.pos_qpel_y + fixed.mv_y);
      };
      // With the budget DISTBLK_MAX the half-sample stage prices its centre
      // again; the quarter-sample stage reuses the half-sample cost (SAD at
      // every level).
      Mv c{8, -4};
      int64_t best = DISTBLK_MAX;
      Mv best_v = c;
      for (int i = 0; i < 9; ++i) {
        const Mv s = b.vid->spiral_hpel_search[i];
        const Mv w{(int16_t)(c.mv_x + s.mv_x), (int16_t)(c.mv_y + s.mv_y)};
        if (cost_at(w, 1) < best) best = cost_at(w, 1), best_v = w;
      }
      // The second stage is centred on the winner of the first, not on the starting vector.
      c = best_v;
      // Starts at 1 because entry 0 is the centre, whose cost is carried over. That carried cost
      // still contains the half-sample lambda of 6, while the eight new candidates are priced with
      // 3, so pricing the centre again could give a different result.
      for (int i = 1; i < 9; ++i) {
        const Mv s = b.vid->spiral_search[i];
        const Mv w{(int16_t)(c.mv_x + s.mv_x), (int16_t)(c.mv_y + s.mv_y)};
        if (cost_at(w, 2) < best) best = cost_at(w, 2), best_v = w;
      }
      Mv v{8, -4};
      const distblk got =
          refine_subpel_spiral_bipred(m, &bsc, list, &pred_s, &pred_f, &v, &fixed, DISTBLK_MAX, lambdas);
      EXPECT_EQ(got, best) << list << " " << type;
      EXPECT_TRUE(same(v, best_v)) << v.mv_x << "," << v.mv_y << " vs " << best_v.mv_x << "," << best_v.mv_y;
      // With an integer cost as budget that nothing beats the vector stays.
      Mv u{8, -4};
      EXPECT_EQ(refine_subpel_spiral_bipred(m, &bsc, list, &pred_s, &pred_f, &u, &fixed, 7, lambdas), 7);
      EXPECT_TRUE(same(u, Mv{8, -4}));
    }
}

// ---------------------------------------------------------------------------
// The block search
// ---------------------------------------------------------------------------

struct Call {
  // Holds the vectors by value, because the search goes on changing its own between calls. The
  // centre is the searched vector as it was on entry.
  int list, range;
  Mv centre, fixed, pred_search, pred_fixed;
  distblk budget;
};
std::vector<Call> g_calls;
size_t g_moving_calls;  // calls that move the searched vector right by a sample

// Stands in for the integer search. Its cost falls by 10 with each call, 990 then 980 and so on,
// so every call looks like an improvement and each budget can be traced to the call before it.
distblk recording_integer(Macroblock*, int list, const Mv* pred_search, const Mv* pred_fixed, Mv* v,
                          const Mv* fixed, BlockSearchContext*, int range, distblk budget, int) {
  // Logged before the move below, so the entry shows the centre that the caller passed in.
  g_calls.push_back({list, range, *v, *fixed, *pred_search, *pred_fixed, budget});
  if (g_calls.size() <= g_moving_calls) v->mv_x = (int16_t)(v->mv_x + 4);
  return (distblk)(1000 - 10 * (int)g_calls.size());
}
std::vector<int> g_subpel_lists;
// Moves the vector down by a quarter sample, which leaves a mark in the stored vectors that tells
// a refined list from one that was not.
distblk recording_subpel(Macroblock*, BlockSearchContext*, int list, const Mv*, const Mv*, Mv* v, const Mv*,
                         distblk, const int*) {
  g_subpel_lists.push_back(list);
  v->mv_y = (int16_t)(v->mv_y + 1);
  return 0;
}

TEST(BipredBlockSearch, IterationWindowsHalveAndAnUnchangedVectorStops) {
  // N refinements allow N + 1 searches, each with half the range of the one before. With two
  // refinements and only the first call moving, the second search leaves its vector alone and the
  // third never runs. With no call moving there are still two searches, so an unchanged first
  // vector does not end the loop before the other list has had its turn.
  struct Case {
    int refinements;
    size_t moving;
    std::vector<int> ranges;
  } cases[] = {{0, 99, {32}}, {2, 99, {32, 16, 8}}, {2, 1, {32, 16}}, {2, 0, {32, 16}}, {5, 99, {32, 16, 8, 4, 2, 1}}};
  for (int L : {0, 1})
    for (const Case& c : cases) {
      // A fresh bench for each case: the check at the end relies on the stored vectors of the
      // unused set still being zero.
      BiBench b(64, 64);
      b.inp->BiPredMERefinements = c.refinements;
      b.inp->BiPredMESubPel = 0;
      b.init_module();
      b.set_list(0, b.picture(221, false));
      b.set_list(1, b.picture(222, false));
      b.random_source(223);
      // The search starts with this list, holding the single-list vector of list L fixed.
      const int O = 1 - L;
      // Row 3 of the 4x4 blocks is the one just above the macroblock. Filling its whole width
      // gives the above and above-right neighbours the same vector, so the median predictor is
      // that vector whatever the left neighbour holds.
      for (int i = 0; i < 16; ++i) {  // the macroblock above predicts (-3, 6) in list O
        b.recon->mv_info[3][i].ref_idx[O] = 0;
        b.recon->mv_info[3][i].mv[O] = {-3, 6};
      }
      Macroblock* m = b.mb(5);  // (16, 16)
      install_motion_search_fns(m);
      // Has to come after install_motion_search_fns, which would otherwise overwrite the
      // recorders.
      m->bipred_integer_search = recording_integer;
      m->bipred_subpel_search = recording_subpel;
      g_calls.clear();
      g_subpel_lists.clear();
      g_moving_calls = c.moving;
      BlockSearchContext bsc = b.context(1, 5, 0, 0);
      bsc.search_list = (int8_t)L;
      bsc.search_mv[L] = {5, -2};
      const Mv pred{1, 1};
      const int lambdas[3] = {4, 4, 4};
      const distblk cost = search_block_bipred(m, &bsc, &pred, 0, 0, lambdas);
      ASSERT_EQ(g_calls.size(), c.ranges.size()) << "L " << L << " refinements " << c.refinements << " moving " << c.moving;
      // Replays the expected pair of vectors call by call. Rounding goes to the nearest multiple
      // of 4 with halves going up: 5 becomes 4, -2 becomes 0, -3 becomes -4 and 6 becomes 8.
      Mv v[2];
      v[L] = {4, 0};   // the rounded single-list vector
      v[O] = {-4, 8};  // the rounded predictor of list O
      for (size_t k = 0; k < g_calls.size(); ++k) {
        const Call& call = g_calls[k];
        // Even calls search list O and odd ones list L; the list not searched supplies the fixed
        // vector.
        const int searched = k % 2 ? L : O;
        EXPECT_EQ(call.list, searched) << k;
        EXPECT_EQ(call.range, c.ranges[k]) << k;
        // The first search has no limit; each later one gets the cost returned by its predecessor,
        // so call 1 is given 990.
        EXPECT_EQ(call.budget, k ? (distblk)(1000 - 10 * (int)k) : DISTBLK_MAX) << k;
        EXPECT_TRUE(same(call.centre, v[searched])) << k;
        EXPECT_TRUE(same(call.fixed, v[1 - searched])) << k;
        // Predictors stay with their list and are passed unrounded, although the starting vectors
        // are rounded. Only their roles swap from call to call.
        EXPECT_TRUE(same(call.pred_search, searched == L ? pred : Mv{-3, 6})) << k;
        EXPECT_TRUE(same(call.pred_fixed, searched == L ? Mv{-3, 6} : pred)) << k;
        // Repeats the recorder's move after the checks, so the next call is expected to see the
        // moved vector as its fixed one.
        if (k < c.moving) v[searched].mv_x = (int16_t)(v[searched].mv_x + 4);
      }
      // With the sub-sample stages off, the cost of the last integer search is the result: three
      // calls give 970.
      EXPECT_EQ(cost, (distblk)(1000 - 10 * (int)g_calls.size()));
      EXPECT_TRUE(g_subpel_lists.empty());  // BiPredMESubPel 0
      // Set 1 holds the pairs of list-0 searches, set 0 those of list 1, over
      // every 4x4 block; the other set is untouched.
      const int set = L == 0 ? 1 : 0;
      for (int l = 0; l < 2; ++l)
        for (int j = 0; j < 4; ++j)
          for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(same(b.slice->bipred_mv[set][l][0][1][j][i], v[l])) << l << j << i;
            EXPECT_TRUE(same(b.slice->bipred_mv[1 - set][l][0][1][j][i], Mv{0, 0}));
          }
    }
}

TEST(BipredBlockSearch, SubSampleStagesRefineTheLastSearchedListThenTheOther) {
  for (int subpel : {0, 1, 2})
    for (int disabled : {0, 1}) {
      BiBench b(64, 64);
      b.inp->BiPredMESubPel = subpel;
      b.inp->DisableSubpelME = disabled;
      // One refinement means two integer searches, so list 0, where the search starts from, is the
      // last one searched.
      b.inp->BiPredMERefinements = 1;
      b.init_module();
      b.set_list(0, b.picture(231, false));
      b.set_list(1, b.picture(232, false));
      b.random_source(233);
      Macroblock* m = b.mb(5);
      install_motion_search_fns(m);
      m->bipred_integer_search = recording_integer;
      m->bipred_subpel_search = recording_subpel;
      g_calls.clear();
      g_subpel_lists.clear();
      g_moving_calls = 99;
      BlockSearchContext bsc = b.context(3, 5, 2, 0);
      bsc.search_list = 0;
      const Mv pred{0, 0};
      const int lambdas[3] = {4, 4, 4};
      // The block offset is given in samples here, so 8 matches the 4x4 column 2 passed to context
      // above.
      search_block_bipred(m, &bsc, &pred, 8, 0, lambdas);
      ASSERT_EQ(g_calls.size(), 2u);  // list 1, then list 0
      std::vector<int> expect;
      // The list searched last is refined first, and the other one only at level 2.
      // DisableSubpelME switches both off whatever the level.
      if (!disabled && subpel >= 1) expect.push_back(0);
      if (!disabled && subpel == 2) expect.push_back(1);
      EXPECT_EQ(g_subpel_lists, expect) << subpel << " " << disabled;
      // The 8x16 block covers columns 2 and 3 only.
      for (int l = 0; l < 2; ++l)
        for (int j = 0; j < 4; ++j)
          for (int i = 0; i < 4; ++i) {
            const Mv v = b.slice->bipred_mv[1][l][0][3][j][i];
            if (i < 2) {
              EXPECT_TRUE(same(v, Mv{0, 0}));
              continue;
            }
            // List 0 is first in the expected order, so one refinement is enough to mark it; list
            // 1 is marked only when there were two.
            const bool refined = l == 0 ? expect.size() >= 1 : expect.size() == 2;
            // Each list was searched once and moved by one full sample from a zero start.
            EXPECT_EQ(v.mv_x, 4) << l;
            EXPECT_EQ(v.mv_y, refined ? 1 : 0) << l << " subpel " << subpel;
          }
    }
}

// A real search: the source is the average of list 0 at a full-sample
// vector and list 1 at a quarter-sample one; the single-list searches left
// the true vector of their list.
TEST(BipredBlockSearch, FindsTheVectorPairOfAnAveragedSource) {
  // Rounding leaves a as it is but turns c into (-4, 4). This difference is what separates the
  // results of the two starting lists below.
  const Mv a{8, -4}, c{-5, 2};
  for (int subpel : {0, 1, 2}) {
    BiBench b(64, 64);
    b.inp->BiPredMESubPel = subpel;
    b.init_module();  // one integer iteration: list O against list L
    // Blurred, because a search on unsmoothed random samples would have little slope to follow
    // from a full-sample vector to the true quarter-sample one.
    StorablePicture* r0 = b.picture(241, true);
    StorablePicture* r1 = b.picture(242, true);
    b.set_list(0, r0);
    b.set_list(1, r1);
    b.source_from_pair(r0, a, r1, c);
    Macroblock* m = b.mb(5);
    install_motion_search_fns(m);
    // With lambda 0 the distortion alone decides, so the zero predictor does not pull the result
    // away from the true pair.
    const int lambdas[3] = {0, 0, 0};
    const Mv pred{0, 0};
    // Both starting lists can share one bench because their results go to different sets.
    for (int L : {0, 1}) {
      BlockSearchContext bsc = b.context(1, 5, 0, 0);
      bsc.search_list = (int8_t)L;
      bsc.search_mv[L] = L ? c : a;
      search_block_bipred(m, &bsc, &pred, 0, 0, lambdas);
    }
    // The names give the set and then the list: s1 comes from the search that started at list 0,
    // s0 from the one that started at list 1.
    const Mv s1l0 = b.slice->bipred_mv[1][0][0][1][0][0], s1l1 = b.slice->bipred_mv[1][1][0][1][0][0];
    const Mv s0l0 = b.slice->bipred_mv[0][0][0][1][0][0], s0l1 = b.slice->bipred_mv[0][1][0][1][0][0];
    // From list 0: list 1 is searched, and refined, against the exact
    // list-0 vector.
    EXPECT_TRUE(same(s1l0, a)) << s1l0.mv_x << "," << s1l0.mv_y;
    // Without refinement c cannot be reached, so only the full-sample property is checked for
    // these three.
    if (subpel == 0) {
      for (Mv v : {s1l1, s0l0, s0l1}) EXPECT_TRUE(full_sample(v)) << v.mv_x << "," << v.mv_y;
    } else {
      EXPECT_TRUE(same(s1l1, c)) << s1l1.mv_x << "," << s1l1.mv_y;
    }
    // From list 1: list 1 stays at its rounded vector unless both lists are
    // refined.
    EXPECT_TRUE(same(s0l1, subpel < 2 ? Mv{-4, 4} : c)) << s0l1.mv_x << "," << s0l1.mv_y;
  }
}

// ---------------------------------------------------------------------------
// Weights and partition cost
// ---------------------------------------------------------------------------

TEST(BipredSearchWeights, DefaultsWithoutWeightingAndTableEntriesWithIt) {
  BiBench b(32, 32);
  Slice* s = b.slice.get();
  BlockSearchContext bsc{};
  bsc.use_weights = 0;
  // Preset to a value that is none of the expected results, so a field the call fails to write
  // shows up.
  bsc.bi_weight_search = bsc.bi_weight_fixed = bsc.bi_offset = 99;
  for (int k = 0; k < 2; ++k) bsc.bi_weight_search_cr[k] = bsc.bi_weight_fixed_cr[k] = bsc.bi_offset_cr[k] = 99;
  for (int list : {0, 1}) {
    load_bipred_search_weights(s, &bsc, 1, list, 0, 0);
    // The default weight is one shifted by the denominator the bench sets: 1 << 6 = 64 for luma
    // and 1 << 5 = 32 for chroma.
    EXPECT_EQ(bsc.bi_weight_search, 64);
    EXPECT_EQ(bsc.bi_weight_fixed, 64);
    EXPECT_EQ(bsc.bi_offset, 0);
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(bsc.bi_weight_search_cr[k], 32);
      EXPECT_EQ(bsc.bi_weight_fixed_cr[k], 32);
      EXPECT_EQ(bsc.bi_offset_cr[k], 0);
    }
  }
  get_mem3Dshort(&s->wp_weight, NUM_SLICE_LISTS, MAX_WP_REFS, 3);
  get_mem3Dshort(&s->wp_offset, NUM_SLICE_LISTS, MAX_WP_REFS, 3);
  get_mem4Dshort(&s->wbp_weight, NUM_SLICE_LISTS, MAX_WP_REFS, MAX_WP_REFS, 3);
  // Each entry encodes its list and component, so a value read from the wrong place is
  // recognisable: 101 can only be list 1, first chroma component.
  for (int l = 0; l < NUM_SLICE_LISTS; ++l)
    for (int c = 0; c < 3; ++c) {
      s->wp_offset[l][0][c] = (int16_t)(10 * l + c);
      s->wbp_weight[l][0][0][c] = (int16_t)(100 * l + c);
    }
  s->wbp_weight[2][1][0][0] = 7;  // list 0 of the field lists at reference 1
  bsc.use_weights = 1;
  // Searching list 0 takes its weight from list 0 and the fixed weight from list 1. The offset is
  // the mean of both lists' offsets, rounded up.
  load_bipred_search_weights(s, &bsc, 1, 0, 0, 0);
  EXPECT_EQ(bsc.bi_weight_search, 0);
  EXPECT_EQ(bsc.bi_weight_fixed, 100);
  EXPECT_EQ(bsc.bi_offset, 5);  // (10 + 0 + 1) >> 1
  EXPECT_EQ(bsc.bi_weight_search_cr[1], 2);
  EXPECT_EQ(bsc.bi_weight_fixed_cr[0], 101);
  EXPECT_EQ(bsc.bi_offset_cr[1], 7);  // (12 + 2 + 1) >> 1
  // The list offset of 2 is added to both lists: searching list 1 reads list 3 for the searched
  // weight and list 2 for the fixed one. The chroma flag is 0 here.
  load_bipred_search_weights(s, &bsc, 0, 1, 2, 0);
  EXPECT_EQ(bsc.bi_weight_search, 300);
  EXPECT_EQ(bsc.bi_weight_fixed, 200);
  EXPECT_EQ(bsc.bi_offset, 25);  // (30 + 20 + 1) >> 1
  EXPECT_EQ(bsc.bi_offset_cr[1], 7);  // chroma left alone
  // Reference 1 in list 2 picks the single entry set to 7, which shows that the reference index
  // reaches the weight table.
  load_bipred_search_weights(s, &bsc, 0, 0, 2, 1);
  EXPECT_EQ(bsc.bi_weight_search, 7);
}

TEST(BipredSearchPartitionCost, Type6Block1PricesTheTwo4x8SubBlocksOf8x8Block1) {
  for (int set : {0, 1}) {
    BiBench b(64, 64);
    // Selects plain absolute differences in place of the bench's setting, to match the sum
    // computed by hand below.
    b.inp->MDDistortion = 0;
    b.inp->Transform8x8Mode = 1;  // sub-8x8 types stay on 4x4 tiles
    b.init_module();
    StorablePicture* r0 = b.picture(251, false);
    StorablePicture* r1 = b.picture(252, false);
    b.set_list(0, r0);
    b.set_list(1, r1);
    b.random_source(253);
    Macroblock* m = b.mb(5);
    zartest::Lcg rng(254);
    // Every set, list, block type and position gets its own random vector, so reading the wrong
    // one would almost surely change the cost.
    for (int k = 0; k < 2; ++k)
      for (int l = 0; l < 2; ++l)
        for (int t = 0; t < NUM_ME_BLOCK_TYPES; ++t)
          for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i)
              b.slice->bipred_mv[k][l][0][t][j][i] = {(int16_t)rng.next(-30, 30), (int16_t)rng.next(-30, 30)};
    const int lambda = 11;
    const distblk got = cost_of_bipred_search_block(m, 6, 1, 0, 0, lambda, set);
    // Sub-blocks at 4x4 columns 2 and 3, rows 0..1; no neighbour carries
    // motion, so every predictor is (0, 0).
    const auto m0 = zarref::luma_model(r0->imgY, 64, 64);
    const auto m1 = zarref::luma_model(r1->imgY, 64, 64);
    int64_t bits = 0, sad = 0;
    for (int col = 2; col < 4; ++col) {
      // A 4x8 sub-block spans two rows of 4x4 blocks but has one vector, read here from its top
      // row.
      const Mv v0 = b.slice->bipred_mv[set][0][0][6][0][col];
      const Mv v1 = b.slice->bipred_mv[set][1][0][6][0][col];
      // With zero predictors the vector components are the differences themselves, so they index
      // the bit table directly, negative ones included.
      bits += b.vid->mvbits[v0.mv_x] + b.vid->mvbits[v0.mv_y] + b.vid->mvbits[v1.mv_x] + b.vid->mvbits[v1.mv_y];
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 4; ++x) {
          // Macroblock 5 starts at (16, 16), so column 2 begins at sample 24.
          const int px = 16 + 4 * col + x, py = 16 + y;
          const int p = zarref::averaged_pair(m0.sample(4 * px + v0.mv_x, 4 * py + v0.mv_y),
                                              m1.sample(4 * px + v1.mv_x, 4 * py + v1.mv_y));
          sad += std::abs(b.source[0][py][px] - p);
        }
    }
    // The distortion enters scaled by 32 while the rate is lambda times bits: 20 bits and a sum of
    // 100 would give 220 + 3200 = 3420.
    EXPECT_EQ(got, lambda * bits + 32 * sad) << "set " << set;
  }
}

TEST(BipredSearchInstall, SearchesBySearchMode) {
  BiBench b(32, 32);
  b.init_module();
  Macroblock* m = b.mb(0);
  // The install call reads SearchMode each time, so one macroblock can be switched between modes
  // without setting up the module again.
  for (int mode : {-1, 0, 5}) {
    b.inp->SearchMode = mode;
    install_motion_search_fns(m);
    EXPECT_EQ(m->bipred_integer_search, search_full_integer_bipred) << mode;
    EXPECT_EQ(m->bipred_subpel_search, refine_subpel_spiral_bipred) << mode;
  }
  // In this mode the sub-sample search depends on a switch of its own: the spiral refinement stays
  // in place until EPZSSubPelMEBiPred is set.
  b.inp->SearchMode = 3;
  b.inp->EPZSSubPelMEBiPred = 0;
  install_motion_search_fns(m);
  EXPECT_EQ(m->bipred_subpel_search, refine_subpel_spiral_bipred);
  b.inp->EPZSSubPelMEBiPred = 1;
  install_motion_search_fns(m);
  EXPECT_EQ(m->bipred_subpel_search, refine_EPZS_subpel_bipred);
}

}  // namespace
