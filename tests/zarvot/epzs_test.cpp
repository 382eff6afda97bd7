// EPZS search: patterns, window sets, thresholds and temporal scales of the
// slice state, co-located vectors, the searches walking to the minimum of a
// synthetic cost bowl (each position costed once), their early exits, the
// sub-sample refinement's stage rules, the settings lines, and shifted
// pictures found through the partition searches.
#include "epzs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "global.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mb_layer.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "motion_search.h"
#include "ref_interp.h"
#include "search_bench.h"
#include "setup.h"
#include "slice.h"
#include "test_util.h"

namespace {

// A 4:2:0 component of w x h samples with the EPZS defaults, reference
// pictures, one P slice with its EPZS state, and macroblocks with their
// neighbours and vector predictor.
class EpzsBench : public zartest::SearchBench {
 public:
  // The arguments after the size are stored as the encoder settings that a test can change before
  // start() or restart_slice(). Vectors are in quarter samples while search_range is in full
  // samples, so the window is four times the range: range 8 gives -32 to 32 on both axes.
  EpzsBench(int w, int h, int search_range = 8, int slice_type = P_SLICE)
      : SearchBench(w, h, YUV420, slice_type, 4) {
    inp->SearchRange = search_range;
    inp->SearchMode = 3;
    inp->RDOptimization = 1;
    inp->RestrictSearchRange = 2;
    inp->MDDistortion = 2;
    inp->ChromaMEWeight = 1;
    inp->BiPredMESearchRange = search_range;
    inp->EPZSPattern = 2;
    inp->EPZSDualRefinement = 3;
    inp->EPZSFixedPredictors = 2;
    inp->EPZSTemporal = 1;
    inp->EPZSSpatialMem = 1;
    inp->EPZSBlockType = 1;
    inp->EPZSMinThresScale = 0;
    inp->EPZSMaxThresScale = 2;
    inp->EPZSMedThresScale = 1;
    inp->EPZSSubPelME = 1;
    inp->EPZSSubPelMEBiPred = 1;
    inp->EPZSSubPelThresScale = 2;
    vid->BitDepthY = vid->BitDepthC = 8;
    vid->max_dpb_frames = 4;
    const int r = 4 * search_range;
    const int win[4] = {-r, r, -r, r};
    memcpy(vid->me_search_window, win, sizeof win);
    slice->num_ref_idx_active[0] = slice->num_ref_idx_active[1] = 4;
  }
  // The slice state goes first because its pattern pointers refer to the tables that
  // release_EPZS_patterns() is called on next. The motion search module is freed only if start()
  // ran, since a test such as the settings report builds a bench without starting it.
  ~EpzsBench() {
    Slice* s = slice.get();
    if (s->epzs_state) release_EPZS_slice_state(s);
    release_EPZS_patterns(vid);
    if (started_) free_motion_search_module(vid, inp);
  }

  // Motion search tables, patterns and the slice's EPZS state (after the
  // lists are set).
  void start() {
    update_mv_limits(vid, 0);
    Init_Motion_Search_Module(vid, inp);
    started_ = true;
    init_EPZS_patterns(vid);
    restart_slice();
  }
  // Builds the slice state afresh from the current settings, so a test changes inp and then calls
  // this to see the effect. The old state is released first, which makes a pointer obtained
  // earlier from st() stale; read st() again afterwards. The new state is zeroed before setup, and
  // the co-located vectors are scaled last, because they use the temporal scales of the slice.
  void restart_slice() {
    Slice* s = slice.get();
    if (s->epzs_state) release_EPZS_slice_state(s);
    s->epzs_state = (EpzsState*)alloc_zeroed(1, sizeof(EpzsState), "test: p_EPZS");
    setup_EPZS_slice_state(s);
    scale_EPZS_colocated_motion(s);
  }
  EpzsState* st() { return slice->epzs_state; }

  // Makes a reference picture whose POC fields all hold the same value and whose 4x4 blocks all
  // start with no motion (reference index -1 in both lists). Tests that need co-located motion
  // fill in single blocks afterwards, before start() scales them.
  StorablePicture* picture(int poc, unsigned seed = 0, bool blurred = false) {
    StorablePicture* p = add_picture();
    p->poc = p->top_poc = p->bottom_poc = p->frame_poc = poc;
    zartest::copy_chroma_mv_fields(vid, p);
    for (int j = 0; j < h_ / 4; ++j)
      for (int i = 0; i < w_ / 4; ++i) p->mv_info[j][i].ref_idx[0] = p->mv_info[j][i].ref_idx[1] = -1;
    zartest::Lcg rng(seed + 1);
    zartest::fill_random(p, rng, true);
    // Blurring has to come before the reference planes are built, so that the planes are derived
    // from the final luma samples.
    if (blurred) zartest::blur_luma(p);
    zartest::build_reference_planes(vid, p);
    return p;
  }
  // A context for block type `type` at (bx4, by4) of macroblock addr, with
  // its neighbours fetched as the driver does.
  BlockSearchContext context(int addr, int type, int list, int ref, int bx4 = 0, int by4 = 0) {
    BlockSearchContext bsc;
    Macroblock* m = mb(addr);
    init_block_search_context(m, &bsc, type, list, ref, bx4, by4);
    bsc.search_window = reference_search_window(vid, inp, ref, type);
    // Block offsets are given in units of 4 samples and the neighbour fetch takes samples, hence
    // the factor 4: bx4 = 2 becomes sample column 8.
    fetch_mvp_neighbours(m, bsc.block_neighbours, 4 * bx4, 4 * by4, bsc.block_width);
    return bsc;
  }

 private:
  bool started_ = false;
};

// ---------------------------------------------------------------------------
// A synthetic cost: a quadratic bowl around a target position, the budget
// honoured, every costed position counted.
// ---------------------------------------------------------------------------

struct Bowl {
  // The target is absolute, that is, the block position plus the vector, because the cost
  // functions receive absolute coordinates and not vectors.
  int tx = 0, ty = 0;  // absolute quarter-sample position of the minimum
  int64_t base = 0;
  int64_t slope = 32;
  bool flat = false;
  std::map<std::pair<int, int>, int> calls;
  // Counts repeated visits too, so it can exceed the number of distinct positions in the map.
  int total() const {
    int n = 0;
    for (const auto& c : calls) n += c.second;
    return n;
  }
  // Returns 0 when nothing was costed, so a check for exactly 1 proves both that the search ran
  // and that no position was costed twice.
  int max_repeat() const {
    int n = 0;
    for (const auto& c : calls) n = std::max(n, c.second);
    return n;
  }
  // The visit is recorded before the cost is formed, so a position counts even when its cost is
  // later cut to the budget. With slope 32, a point 24 and 8 quarter samples from the target costs
  // base + 32 x (576 + 64) = base + 20480.
  distblk at(int x, int y) {
    ++calls[{x, y}];
    const int64_t dx = x - tx, dy = y - ty;
    const int64_t c = flat ? base : base + slope * (dx * dx + dy * dy);
    return clip_distblk(c);
  }
} g_bowl;

// A cost above the budget comes back as the budget itself, so a caller can only tell that the
// position is no better than what it already has.
distblk bowl_single(StorablePicture*, BlockSearchContext*, distblk budget, int x, int y) {
  const distblk c = g_bowl.at(x, y);
  return c > budget ? budget : c;
}
// The two last arguments, the position in the other picture, are ignored. The minimum therefore
// depends on the searched vector alone, and a search that passed the two positions in the wrong
// order would miss the target.
distblk bowl_bipred(StorablePicture*, StorablePicture*, BlockSearchContext*, distblk budget, int x,
                    int y, int, int) {
  const distblk c = g_bowl.at(x, y);
  return c > budget ? budget : c;
}

// Call this after context(), whose block position turns the target vector into an absolute one,
// and before any other change to the cost functions, since it overwrites the entries of both
// tables. It also resets the global bowl, so visit counts start from zero for each search, and
// stores the centre as the vector the search starts from.
void use_bowl(BlockSearchContext* bsc, Mv centre, Mv target, int64_t base) {
  g_bowl = Bowl{};
  g_bowl.tx = bsc->pos_qpel_x + target.mv_x;
  g_bowl.ty = bsc->pos_qpel_y + target.mv_y;
  g_bowl.base = base;
  for (auto& f : bsc->cost_single) f = bowl_single;
  for (auto& f : bsc->cost_bipred) f = bowl_bipred;
  bsc->search_mv[bsc->search_list] = centre;
}

// Uses count() and not the index operator, which would insert an entry for a position that was
// never costed.
bool costed(const BlockSearchContext& bsc, Mv v) {
  return g_bowl.calls.count({bsc.pos_qpel_x + v.mv_x, bsc.pos_qpel_y + v.mv_y}) != 0;
}

// ---------------------------------------------------------------------------
// Patterns and state
// ---------------------------------------------------------------------------

TEST(EpzsPatterns, SixPatternsFromThePointTable) {
  EpzsBench b(64, 64);
  b.start();
  EpzsPattern** p = b.vid->epzs_patterns;
  ASSERT_NE(p, nullptr);
  const int counts[6] = {4, 8, 12, 8, 12, 8};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(p[i]->point_count, counts[i]) << i;
    EXPECT_EQ(p[i]->single_pass, 1) << i;
    EXPECT_EQ(p[i]->ends_walk, i < 4 ? 1 : 0) << i;
    // The first four patterns follow themselves and end the walk, while the last two hand over to
    // pattern 0.
    EXPECT_EQ(p[i]->follow_pattern, i < 4 ? p[i] : p[0]) << i;
  }
  auto point = [&](int pattern, int i) {
    const EpzsPoint& q = p[pattern]->points[i];
    return std::vector<int>{q.dx, q.dy, q.resume_index, q.resume_count};
  };
  // The last two numbers are where the next round starts in the table and how many points it
  // takes, wrapping at the end. Index 3 with count 3 in the 4-point pattern means points 3, 0 and
  // 1, which leaves out point 2. In the 12-point pattern 2, index 10 with count 5 means 10, 11, 0,
  // 1 and 2.
  EXPECT_EQ(point(0, 0), (std::vector<int>{0, 4, 3, 3}));
  EXPECT_EQ(point(0, 3), (std::vector<int>{-4, 0, 2, 3}));
  EXPECT_EQ(point(1, 7), (std::vector<int>{-4, 4, 5, 5}));
  EXPECT_EQ(point(2, 0), (std::vector<int>{-4, 4, 10, 5}));
  EXPECT_EQ(point(2, 11), (std::vector<int>{-4, 0, 7, 7}));
  EXPECT_EQ(point(3, 4), (std::vector<int>{0, -8, 2, 5}));
  // A count of 12 in a 12-point pattern leaves nothing out.
  EXPECT_EQ(point(4, 9), (std::vector<int>{2, 0, 0, 12}));
  EXPECT_EQ(point(4, 11), (std::vector<int>{-2, 0, 4, 12}));
  EXPECT_EQ(point(5, 7), (std::vector<int>{-4, 4, 6, 3}));
  // Selected patterns: EPZSPattern 2, dual refinement 3.
  EXPECT_EQ(b.st()->search_pattern, p[2]);
  EXPECT_EQ(b.st()->dual_pattern, p[2]);
  b.inp->EPZSPattern = 5;
  // The two settings are numbered differently. EPZSPattern indexes the table directly, whereas
  // dual refinement n selects entry n - 1, because 0 is the disabled setting. So 1 gives p[0], 2
  // gives p[1] and the default 3 gives p[2].
  b.inp->EPZSDualRefinement = 1;
  b.restart_slice();
  EXPECT_EQ(b.st()->search_pattern, p[5]);
  EXPECT_EQ(b.st()->dual_pattern, p[0]);
  b.inp->EPZSDualRefinement = 2;
  b.restart_slice();
  EXPECT_EQ(b.st()->dual_pattern, p[1]);
}

TEST(EpzsState, WindowSetsBySearchRange) {
  // Allocated for the larger, extended set so that the same storage can hold both sets in turn;
  // each build resets the point count.
  EpzsPattern* set = alloc_EPZSpattern(EPZS_window_point_count(16, 1));
  build_EPZS_window_predictors(16, set, 0);
  ASSERT_EQ(set->point_count, 24);
  int i = 0;
  // Range 16 is 64 quarter samples. The rings have radius 16, 32 and 64, doubling up to the window
  // edge, and 8 points on each of 3 rings give the 24 points.
  for (int d : {16, 32, 64}) {
    const int ring[8][2] = {{d, 0}, {d, d}, {0, d}, {-d, d}, {-d, 0}, {-d, -d}, {0, -d}, {d, -d}};
    for (const auto& q : ring) {
      EXPECT_EQ(set->points[i].dx, q[0]) << i;
      EXPECT_EQ(set->points[i].dy, q[1]) << i;
      ++i;
    }
  }
  build_EPZS_window_predictors(16, set, 1);
  ASSERT_EQ(set->point_count, 60);
  // The extended set has 20 points per ring: the same 8 as before, then 12 further out. For d = 16
  // the outer distance is (12 x 16 + 4) >> 1 = 98. Three rings of 20 make 60, so the third ring
  // starts at index 40 and its outer points at 48.
  const int first[20][2] = {{16, 0},   {16, 16},  {0, 16},   {-16, 16}, {-16, 0},
                            {-16, -16}, {0, -16},  {16, -16}, {98, -16}, {98, 0},
                            {98, 16},  {16, 98},  {0, 98},   {-16, 98}, {-98, 16},
                            {-98, 0},  {-98, -16}, {-16, -98}, {0, -98}, {16, -98}};
  for (int k = 0; k < 20; ++k) {
    EXPECT_EQ(set->points[k].dx, first[k][0]) << k;
    EXPECT_EQ(set->points[k].dy, first[k][1]) << k;
  }
  EXPECT_EQ(set->points[40].dx, 64);
  // 386 lies far beyond the window edge of 64, so the set itself is not clipped to the window.
  EXPECT_EQ(set->points[48].dx, 386);  // h = (12 * 64 + 4) >> 1
  EXPECT_EQ(set->points[59].dy, -386);
  release_EPZSpattern(set);
  // Ranges 0 and 1 leave no room for a ring, so both sets are empty, yet the predictor list keeps
  // its 22 entries and the visited map a side of 4 or 12.
  for (int range : {0, 1}) {
    EXPECT_EQ(EPZS_window_point_count(range, 0), 0);
    EXPECT_EQ(EPZS_window_point_count(range, 1), 0);
    EpzsBench b(32, 32, range);
    b.set_list(0, {b.picture(0)});
    b.start();
    EXPECT_EQ(b.st()->window_set->point_count, 0);
    EXPECT_EQ(b.st()->extended_window_set->point_count, 0);
    EXPECT_EQ(b.st()->predictors->point_count, 3 * (3 + 1) + 10);
    EXPECT_EQ(b.st()->visited_size, 8 * range + 4);
  }
}

TEST(EpzsState, ThresholdsOfTheDefaultsAndSaturatedProducts) {
  EpzsBench b(64, 64);
  b.set_list(0, {b.picture(0)});
  b.start();
  const EpzsState* st = b.st();
  // For a 16x16 block the median value is 1 x 256 x 32 = 8192. The maximum has a base three times
  // as large, so scale 2 gives 2 x 768 x 32 = 49152, and the sub-sample value is 2 x 256 x 32 =
  // 16384. A 4x4 block (type 7) has 16 samples and gets 16 x 32 = 512.
  EXPECT_EQ(st->thres_med[1], 8192);
  EXPECT_EQ(st->thres_max[1], 49152);
  EXPECT_EQ(st->thres_min[1], 0);
  EXPECT_EQ(st->thres_subpel[1], 16384);
  EXPECT_EQ(st->thres_med[7], 512);
  EXPECT_EQ(st->thres_med[0], 0);
  for (int t = 0; t < 8; ++t) EXPECT_EQ(st->thres_min[t], 0);
  b.inp->ChromaMEEnable = 1;
  b.inp->EPZSMinThresScale = 1;
  b.restart_slice();
  // Chroma weight 1 of 4:2:0 (one plane a quarter of luma): x = 1 / 4.
  EXPECT_EQ(b.st()->thres_med[1], (64 + 256) * 32);
  EXPECT_EQ(b.st()->thres_min[7], (1 + 4) * 32);
  // Products beyond 32 bits saturate instead of wrapping.
  b.inp->ChromaMEEnable = 0;
  // 256 x 32 x 2^20 is 2^33, too large for 32 bits. The negative scale checks the other end, where
  // the limit is -DISTBLK_MAX.
  b.inp->EPZSMedThresScale = 1 << 20;
  b.inp->EPZSMaxThresScale = -(1 << 20);
  b.restart_slice();
  EXPECT_EQ(b.st()->thres_med[1], DISTBLK_MAX);
  EXPECT_EQ(b.st()->thres_max[1], -DISTBLK_MAX);
}

TEST(EpzsState, TemporalScalesAndClipping) {
  // The scale is the first distance over the second in units of 1/256: 2 over 4 gives 128. A zero
  // divisor yields 256, a factor of one, and results are clipped to -2048..2047, as with 127 over
  // 1, which would be 32512.
  EXPECT_EQ(EPZS_distance_scale(5, 0), 256);
  EXPECT_EQ(EPZS_distance_scale(-7, 0), 256);
  EXPECT_EQ(EPZS_distance_scale(2, 4), 128);
  EXPECT_EQ(EPZS_distance_scale(127, 1), 2047);
  EXPECT_EQ(EPZS_distance_scale(-128, 1), -2048);
  EpzsBench b(32, 32);
  b.recon->poc = 400;
  // POC differences 400 (clipped to 127), 2 and 0.
  b.set_list(0, {b.picture(0), b.picture(398), b.picture(400)});
  b.start();
  // The first reference index supplies the numerator and the second the divisor, so [0][1] is the
  // distance of reference 0 over that of reference 1.
  const auto& ts = b.st()->temporal_scale[0];
  EXPECT_EQ(ts[0][0], 256);
  EXPECT_EQ(ts[0][1], 2047);  // 127 / 2, clipped
  EXPECT_EQ(ts[1][0], 4);     // 2 / 127
  EXPECT_EQ(ts[1][1], 256);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(ts[k][2], 256) << k;  // td 0
}

TEST(EpzsState, ColocatedVectorsScaledToTheFirstReference) {
  EpzsBench b(32, 32);
  b.recon->poc = 8;
  StorablePicture* p1 = b.picture(4);
  StorablePicture* p2 = b.picture(0);
  StorablePicture* other = b.picture(-20);
  b.set_list(0, {p1, p2});
  // Limits the active references to the two listed pictures, so that the third picture counts as
  // one outside the list.
  b.slice->num_ref_idx_active[0] = 2;
  // Block (0, 0) of the co-located picture points 4 POCs back to p2,
  // block (0, 1) to a picture not in the list, block (0, 2) has no motion.
  p1->mv_info[0][0].ref_idx[0] = 0;
  p1->mv_info[0][0].ref_pic[0] = p2;
  p1->mv_info[0][0].mv[0] = {8, -4};
  p1->mv_info[0][1].ref_idx[0] = 0;
  p1->mv_info[0][1].ref_pic[0] = other;
  p1->mv_info[0][1].mv[0] = {6, 2};
  // Its fallback, block (0, 2) of p2, points to p2 itself (td 0).
  p2->mv_info[0][2].ref_idx[0] = 0;
  p2->mv_info[0][2].ref_pic[0] = p2;
  p2->mv_info[0][2].mv[0] = {-8, 12};
  // Must follow the motion set up above, because start() scales the co-located vectors once and
  // later edits to mv_info would not be seen.
  b.start();
  const EpzsColocated* co = b.st()->colocated;
  ASSERT_NE(co, nullptr);
  auto eq = [](Mv v, int x, int y) { return v.mv_x == x && v.mv_y == y; };
  // Pair of p2 with col p1: s = 512 (8 over 4), list 0: 128 x 512 / 256.
  EXPECT_TRUE(eq(co->frame_mv[0][0][0], 8, -4));
  EXPECT_TRUE(eq(co->frame_mv[1][0][0], 8, -4));
  // Not found: (256, 0).
  EXPECT_TRUE(eq(co->frame_mv[0][0][1], 6, 2));
  EXPECT_TRUE(eq(co->frame_mv[1][0][1], 0, 0));
  // col2 fallback with its own pair (td 0: s 256, list 0 factor from
  // temporal_scale[0][1][1] = 256).
  EXPECT_TRUE(eq(co->frame_mv[0][0][2], -8, 12));
  EXPECT_TRUE(eq(co->frame_mv[1][0][2], 0, 0));
  // Neither picture has motion at this block, so the vector is zero.
  EXPECT_TRUE(eq(co->frame_mv[0][0][3], 0, 0));
}

TEST(EpzsState, FieldCodedColocatedBlocksOfFramePictures) {
  EpzsBench b(32, 64);
  SeqParamSet sps{};
  sps.frame_mbs_only_flag = 0;
  // The slice only borrows this local, which is destroyed before the bench. The pointer is cleared
  // at the end of the test so that the bench's destructor never sees it dangling.
  b.slice->active_sps = &sps;
  b.recon->poc = 8;
  StorablePicture* p1 = b.picture(4);
  StorablePicture* p2 = b.picture(0);
  StorablePicture* top = b.picture(4);
  StorablePicture* bottom = b.picture(5);
  p1->top_field = top;
  p1->bottom_field = bottom;
  b.set_list(0, {p1, p2});
  b.slice->num_ref_idx_active[0] = 2;
  // Row 10 of column 1 was coded as a field: its reference is read at row
  // (10 >> 1) + 4 = 9, its vector at row 5 of the nearer field (the bottom
  // one, POC 5), and the vertical component is doubled.
  p1->mv_info[10][1].field_motion = 1;
  p1->mv_info[9][1].ref_idx[0] = 0;
  p1->mv_info[9][1].ref_pic[0] = p2;
  // A decoy: only the reference is taken from this row, so (100, 100) must not show up in the
  // result. The top field's (40, 40) below plays the same part, as POC 4 is further from the
  // current POC 8 than POC 5.
  p1->mv_info[9][1].mv[0] = {100, 100};
  bottom->mv_info[5][1].mv[0] = {8, -6};
  top->mv_info[5][1].mv[0] = {40, 40};
  // A frame-coded block keeps its own vector.
  p1->mv_info[4][2].ref_idx[0] = 0;
  p1->mv_info[4][2].ref_pic[0] = p2;
  p1->mv_info[4][2].mv[0] = {4, 6};
  b.start();
  const EpzsColocated* co = b.st()->colocated;
  EXPECT_EQ(co->frame_mv[0][10][1].mv_x, 8);
  // The field vector (8, -6) becomes (8, -12), since a field row spans two frame rows.
  EXPECT_EQ(co->frame_mv[0][10][1].mv_y, -12);
  EXPECT_EQ(co->frame_mv[0][4][2].mv_x, 4);
  EXPECT_EQ(co->frame_mv[0][4][2].mv_y, 6);
  p1->top_field = p1->bottom_field = nullptr;  // released as pictures of their own
  b.slice->active_sps = nullptr;
}

// ---------------------------------------------------------------------------
// Searches
// ---------------------------------------------------------------------------

struct SearchForm {
  // The type is the block type the form is run with; it sets the block size and with it the
  // thresholds the search compares against.
  const char* name;
  IntegerSearchFn fn;
  int type;
};

const SearchForm kForms[] = {{"integer", search_EPZS_integer, 1},
                             {"integer8x8", search_EPZS_integer, 4},
                             {"integer_sub8x8", search_EPZS_integer_sub8x8, 7},
                             {"grid", search_EPZS_grid, 2},
                             {"grid_sub8x8", search_EPZS_grid_sub8x8, 5}};

TEST(EpzsSearch, EveryFormAndPatternWalksToTheMinimumCostingEachPositionOnce) {
  for (const SearchForm& f : kForms)
    for (int pattern = 0; pattern < 6; ++pattern)
      for (int dual : {0, 6}) {
        EpzsBench b(64, 64, 8);
        b.inp->EPZSPattern = pattern;
        b.inp->EPZSDualRefinement = dual;
        b.set_list(0, {b.picture(0)});
        b.recon->poc = 2;
        b.start();
        // The targets are full-sample vectors inside the window of -32 to 32, with (28, -32) right
        // on its edge. The base cost of 400000 is well above the largest threshold, 49152 for a
        // 16x16 block, so no early exit can hide a walk that stops short.
        for (const Mv target : {Mv{-20, 12}, Mv{28, -20}, Mv{8, 24}, Mv{28, -32}, Mv{4, 24}}) {
          // Large Diamond alone keeps the parity of (x + y) / 4.
          if (pattern == 3 && dual == 0 && ((target.mv_x + target.mv_y) / 4) % 2 != 0) continue;
          BlockSearchContext bsc = b.context(5, f.type, 0, 0);
          use_bowl(&bsc, {0, 0}, target, 400000);
          const Mv pred{0, 0};
          const distblk cost = f.fn(b.mb(5), &pred, &bsc, DISTBLK_MAX, 0);
          const std::string at = std::string(f.name) + " pattern " + std::to_string(pattern) +
                                 " dual " + std::to_string(dual) + " target " +
                                 std::to_string(target.mv_x) + "," + std::to_string(target.mv_y);
          EXPECT_EQ(bsc.search_mv[0].mv_x, target.mv_x) << at;
          EXPECT_EQ(bsc.search_mv[0].mv_y, target.mv_y) << at;
          EXPECT_EQ(cost, 400000) << at;
          EXPECT_EQ(g_bowl.max_repeat(), 1) << at;
        }
      }
}

TEST(EpzsSearch, MotionCostCountsAndEqualCostsKeepTheFirst) {
  EpzsBench b(64, 64, 8);
  b.set_list(0, {b.picture(0)});
  b.start();
  // A flat cost: every predictor ties with the centre, which stays.
  BlockSearchContext bsc = b.context(5, 1, 0, 0);
  use_bowl(&bsc, {8, -4}, {0, 0}, 300000);
  g_bowl.flat = true;
  const Mv pred{8, -4};
  EXPECT_EQ(search_EPZS_integer(b.mb(5), &pred, &bsc, DISTBLK_MAX, 0), 300000);
  EXPECT_EQ(bsc.search_mv[0].mv_x, 8);
  EXPECT_EQ(bsc.search_mv[0].mv_y, -4);
  // Shows that other candidates really were tried and lost the tie, and that the search did not
  // simply return its centre.
  EXPECT_GT(g_bowl.total(), 5);
  // With a lambda the cost adds lambda x the vector bits against pred.
  bsc = b.context(6, 1, 0, 0);
  use_bowl(&bsc, {0, 0}, {-20, 12}, 400000);
  const Mv zero{0, 0};
  const int lambda = 64;
  // One full sample away from the target costs at least 32 x 16 = 512 more, the price of eight
  // bits at lambda 64, so the vector bits do not pull the result off the target.
  const distblk cost = search_EPZS_integer(b.mb(6), &zero, &bsc, DISTBLK_MAX, lambda);
  EXPECT_EQ(bsc.search_mv[0].mv_x, -20);
  EXPECT_EQ(cost, 400000 + lambda * (mv_bits(b.vid, -20) + mv_bits(b.vid, 12)));
}

TEST(EpzsSearch, BipredFormsWalkToTheMinimumOfTheSearchedList) {
  for (int grid : {0, 1}) {
    EpzsBench b(64, 64, 8, B_SLICE);
    b.inp->BiPredMotionEstimation = 1;
    b.set_list(0, {b.picture(0)});
    b.set_list(1, {b.picture(4)});
    b.recon->poc = 2;
    b.start();
    for (int list : {0, 1}) {
      BlockSearchContext bsc = b.context(5, 1, 0, 0);
      use_bowl(&bsc, {0, 0}, {-12, 28}, 500000);
      Mv v{0, 0};
      const Mv fixed{4, 4}, pred{0, 0}, pred_fixed{4, 4};
      auto fn = grid ? search_EPZS_grid_bipred : search_EPZS_integer_bipred;
      // The result is written to v, not to the context's search_mv, and the vector of the other
      // list stays fixed. The context is built for list 0 in both rounds; the list argument
      // decides which side is searched.
      const distblk cost = fn(b.mb(5), list, &pred, &pred_fixed, &v, &fixed, &bsc, 32, DISTBLK_MAX, 0);
      EXPECT_EQ(v.mv_x, -12) << grid << list;
      EXPECT_EQ(v.mv_y, 28) << grid << list;
      EXPECT_EQ(cost, 500000);
      EXPECT_EQ(g_bowl.max_repeat(), 1);
      // The first iteration writes the bi-predictive cost memory.
      EXPECT_EQ(b.st()->bipred_cost_memory[list][0][bsc.pic_block_x], 500000);
    }
  }
}

TEST(EpzsSearch, CentreBelowTheMedianThresholdReturnsAtOnce) {
  EpzsBench b(64, 64, 8);
  b.set_list(0, {b.picture(0), b.picture(-2)});
  b.start();
  EpzsState* st = b.st();
  BlockSearchContext bsc = b.context(5, 1, 0, 0);
  // The centre is also the target, so its cost is exactly the base and equals the median
  // threshold, which shows that the exit includes equality.
  use_bowl(&bsc, {8, -4}, {8, -4}, 8192);  // thres_med + 2 x lambda 0
  // For reference 0 this lower old value must not matter: the search overwrites the cell with its
  // own cost of 8192.
  st->cost_memory[0][0][bsc.pic_block_x] = 777;
  const Mv pred{0, 0};
  EXPECT_EQ(search_EPZS_integer(b.mb(5), &pred, &bsc, DISTBLK_MAX, 0), 8192);
  EXPECT_EQ(g_bowl.total(), 1);
  EXPECT_EQ(st->cost_memory[0][0][bsc.pic_block_x], 8192);
  const Mv m = st->vector_memory[0][0][0][0][bsc.pic_block_x];
  EXPECT_EQ(m.mv_x, 8);
  EXPECT_EQ(m.mv_y, -4);

  // An older reference whose column did better returns the centre at once
  // and leaves the cell.
  bsc = b.context(5, 1, 0, 1);
  use_bowl(&bsc, {4, 4}, {-20, 12}, 400000);
  st->cost_memory[0][0][bsc.pic_block_x] = 100;
  // The centre (4, 4) is 24 and 8 quarter samples from the target, so its cost is 400000 + 20480 =
  // 420480, far above the 100 in the cell.
  EXPECT_EQ(search_EPZS_integer(b.mb(5), &pred, &bsc, DISTBLK_MAX, 0), 400000 + 32 * (24 * 24 + 8 * 8));
  EXPECT_EQ(g_bowl.total(), 1);
  EXPECT_EQ(bsc.search_mv[0].mv_x, 4);
  EXPECT_EQ(st->cost_memory[0][0][bsc.pic_block_x], 100);
}

TEST(EpzsSearch, GridExitOnEightTimesTheCellIsFormedIn64Bits) {
  EpzsBench b(64, 64, 8);
  b.set_list(0, {b.picture(0), b.picture(-2)});
  b.start();
  BlockSearchContext bsc = b.context(5, 1, 0, 1);
  use_bowl(&bsc, {0, 0}, {-20, 12}, 1000000000);
  // 8 x 300 000 000 wraps in 32 bits and would end the search on the centre.
  b.st()->cost_memory[0][0][bsc.pic_block_x] = 300000000;
  const Mv pred{0, 0};
  search_EPZS_grid(b.mb(5), &pred, &bsc, DISTBLK_MAX, 0);
  EXPECT_GT(g_bowl.total(), 1);
  // 8 x cell below the centre cost ends it.
  bsc = b.context(5, 1, 0, 1);
  use_bowl(&bsc, {0, 0}, {-20, 12}, 1000000000);
  // 8 x 100 000 000 = 800 000 000 is below the centre cost, so only the centre is costed.
  b.st()->cost_memory[0][0][bsc.pic_block_x] = 100000000;
  search_EPZS_grid(b.mb(5), &pred, &bsc, DISTBLK_MAX, 0);
  EXPECT_EQ(g_bowl.total(), 1);
}

TEST(EpzsSearch, MissingNeighboursGiveSubstitutesInsideTheWindow) {
  for (int range : {8, 2}) {
    EpzsBench b(64, 64, range);
    b.set_list(0, {b.picture(0)});
    b.start();
    BlockSearchContext bsc = b.context(0, 1, 0, 0);  // no neighbours
    use_bowl(&bsc, {0, 0}, {-28, 28}, 400000);
    const Mv pred{0, 0};
    search_EPZS_integer(b.mb(0), &pred, &bsc, DISTBLK_MAX, 0);
    // The substitutes lie 12 quarter samples, or 3 full samples, from the centre. Range 8 allows
    // 32 and they are costed; range 2 allows only 8 and they must be dropped. One comparison
    // covers both cases.
    for (const Mv v : {Mv{12, 0}, Mv{0, 12}, Mv{-12, 0}, Mv{0, -12}})
      EXPECT_EQ(costed(bsc, v), range == 8) << "range " << range << " " << v.mv_x << "," << v.mv_y;
  }
}

TEST(EpzsSearch, WrappedVisitStampClearsTheMap) {
  EpzsBench b(64, 64, 8);
  b.set_list(0, {b.picture(0)});
  b.start();
  EpzsState* st = b.st();
  for (int j = 0; j < st->visited_size; ++j)
    for (int i = 0; i < st->visited_size; ++i) st->visited[j][i] = 1;  // stale stamps
  // The next search advances the stamp from -1 to 0, the wrapped value, which must clear the map
  // and restart at 1. Without the clearing, the stale 1s would mark every position as visited and
  // the search could not leave its centre.
  st->mark = -1;
  BlockSearchContext bsc = b.context(5, 1, 0, 0);
  use_bowl(&bsc, {0, 0}, {-20, 12}, 400000);
  const Mv pred{0, 0};
  search_EPZS_integer(b.mb(5), &pred, &bsc, DISTBLK_MAX, 0);
  EXPECT_EQ(st->mark, 1);
  EXPECT_EQ(bsc.search_mv[0].mv_x, -20);
  EXPECT_EQ(bsc.search_mv[0].mv_y, 12);
}

// ---------------------------------------------------------------------------
// Sub-sample refinement
// ---------------------------------------------------------------------------

// Costs by level: the half- and quarter-sample calls counted apart.
struct LevelCounts {
  int half = 0, quarter = 0;
} g_levels;
// Counts its level and then passes the call on, so the bowl's own visit map covers these calls as
// well.
distblk bowl_half(StorablePicture* r, BlockSearchContext* b, distblk budget, int x, int y) {
  ++g_levels.half;
  return bowl_single(r, b, budget, x, y);
}
distblk bowl_quarter(StorablePicture* r, BlockSearchContext* b, distblk budget, int x, int y) {
  ++g_levels.quarter;
  return bowl_single(r, b, budget, x, y);
}

struct SubpelCase {
  const char* name;
  // The flags say whether the full-sample cost is reused at the half-sample stage and the
  // half-sample cost at the quarter-sample stage; a cleared flag adds one costing of the centre
  // there.
  int reuse_f, reuse_h;
  Mv v, pred, target;
  int64_t base;
  int half, quarter;  // costs per level
  Mv result;
};

TEST(EpzsSubpel, StageRules) {
  // T = thres_subpel[1] = 16384 with lambda 0.
  const SubpelCase cases[] = {
      // At the predictor, nothing better at half samples, below T: no quarter stage.
      {"AtPredictorBelowT", 1, 1, {8, 4}, {8, 4}, {8, 4}, 1000, 4, 0, {8, 4}},
      // Both reuse flags, below T after a half-sample move (the cross and
      // the two extra points of its best two): the quarter stage tests nothing.
      {"ReuseBelowT", 1, 1, {8, 4}, {0, 0}, {10, 4}, 1000, 6, 0, {10, 4}},
      // Without quarter reuse and below T: only the centre is re-costed.
      {"NoQuarterReuseBelowT", 1, 0, {8, 4}, {0, 0}, {10, 4}, 1000, 6, 1, {10, 4}},
      // Above T: the quarter cross, and an extra point finding the diagonal.
      {"AboveTQuarterDiagonal", 1, 1, {8, 4}, {0, 0}, {11, 3}, 100000, 6, 5, {11, 3}},
      // Without half reuse the centre is re-costed first.
      {"NoHalfReuse", 0, 1, {8, 4}, {8, 4}, {8, 4}, 1000, 5, 0, {8, 4}},
  };
  for (const SubpelCase& c : cases) {
    EpzsBench b(64, 64, 8);
    b.set_list(0, {b.picture(0)});
    b.start();
    // Written after start(), so that the refinement sees the values of the case whatever the
    // initialisation stored.
    b.vid->reuse_fpel_dist_at_hpel = (int16_t)c.reuse_f;
    b.vid->reuse_hpel_dist_at_qpel = (int16_t)c.reuse_h;
    BlockSearchContext bsc = b.context(5, 1, 0, 0);
    use_bowl(&bsc, c.v, c.target, c.base);
    // These replace two entries that use_bowl() has just filled, so they have to come after it.
    bsc.cost_single[1] = bowl_half;
    bsc.cost_single[2] = bowl_quarter;
    g_levels = LevelCounts{};
    const int lambdas[3] = {0, 0, 0};
    // With reuse the refinement receives the true centre cost. It is taken from the bowl directly,
    // so it does not enter the level counts. Without reuse the start is the maximum, and the
    // refinement has to cost the centre itself: 1 + 4 = 5 half-sample calls in the last case.
    const distblk start = c.reuse_f ? g_bowl.at(bsc.pos_qpel_x + c.v.mv_x, bsc.pos_qpel_y + c.v.mv_y)
                                    : DISTBLK_MAX;
    const distblk cost = refine_EPZS_subpel(b.mb(5), &c.pred, &bsc, start, lambdas);
    EXPECT_EQ(bsc.search_mv[0].mv_x, c.result.mv_x) << c.name;
    EXPECT_EQ(bsc.search_mv[0].mv_y, c.result.mv_y) << c.name;
    EXPECT_EQ(cost, c.base) << c.name;
    EXPECT_EQ(g_levels.half, c.half) << c.name;
    // In the diagonal case the half-sample stage ends at (10, 4), 64 above the base. The quarter
    // cross finds (11, 4) and (10, 3), both 32 above it, and the fifth call tests the corner
    // between them, (11, 3), which is the target.
    EXPECT_EQ(g_levels.quarter, c.quarter) << c.name;
  }
}

TEST(EpzsSubpel, BipredRefinementReachesTheQuarterSampleMinimum) {
  EpzsBench b(64, 64, 8, B_SLICE);
  b.inp->BiPredMotionEstimation = 1;
  b.set_list(0, {b.picture(0)});
  b.set_list(1, {b.picture(4)});
  b.start();
  BlockSearchContext bsc = b.context(5, 1, 0, 0);
  use_bowl(&bsc, {0, 0}, {-3, 1}, 200000);
  Mv v{0, 0};
  const Mv fixed{4, 0}, pred{0, 0}, pred_fixed{0, 0};
  // One lambda per level: full, half and quarter sample. Half and quarter differ, so the final
  // cost shows which one was charged last.
  const int lambdas[3] = {0, 8, 4};
  // The start cost holds distortion only, 200000 + 32 x (9 + 1) = 200320, without vector bits.
  const distblk start = g_bowl.at(bsc.pos_qpel_x, bsc.pos_qpel_y);
  const distblk cost =
      refine_EPZS_subpel_bipred(b.mb(5), &bsc, 0, &pred, &pred_fixed, &v, &fixed, start, lambdas);
  EXPECT_EQ(v.mv_x, -3);
  EXPECT_EQ(v.mv_y, 1);
  // Quarter lambda times the bits of both vectors.
  EXPECT_EQ(cost, 200000 + 4 * (mv_bits(b.vid, -3) + mv_bits(b.vid, 1) + mv_bits(b.vid, 4) +
                                mv_bits(b.vid, 0)));
}

// ---------------------------------------------------------------------------
// Driver and report
// ---------------------------------------------------------------------------

TEST(EpzsDriver, InstalledSearchesBySettingsAndBlockType) {
  EpzsBench b(64, 64, 3);
  StorablePicture* ref = b.picture(0, 61, true);
  b.set_list(0, {ref});
  b.start();
  Macroblock* m = b.mb(5);
  for (int grid : {0, 1}) {
    b.inp->EPZSSubPelGrid = grid;
    // The two settings change together, so the first round expects the plain integer search with
    // the spiral refinement and the second the grid search with the EPZS refinement.
    b.inp->EPZSSubPelME = grid;
    install_motion_search_fns(m);
    EXPECT_EQ(m->integer_search, grid ? search_EPZS_grid : search_EPZS_integer);
    EXPECT_EQ(m->subpel_search, grid ? refine_EPZS_subpel : refine_subpel_spiral);
    EXPECT_EQ(m->bipred_integer_search, grid ? search_EPZS_grid_bipred : search_EPZS_integer_bipred);
    // The 8x8 search of sub-8x8 types switches to the sub-8x8 form.
    const int lambdas[3] = {0, 0, 0};
    search_partition8x8_motion(m, 6, 0, lambdas);
    EXPECT_EQ(m->integer_search, grid ? search_EPZS_grid_sub8x8 : search_EPZS_integer_sub8x8);
    // A 16x16 search after the sub-8x8 one must put the general form back, so the installed
    // function depends on the latest call and not only on the settings.
    search_partition_motion(m, 1, 0, lambdas);
    EXPECT_EQ(m->integer_search, grid ? search_EPZS_grid : search_EPZS_integer);
  }
}

// Pictures shifted by known vectors are found by the EPZS searches for
// every partition type.
TEST(EpzsDriver, ShiftedPicturesAreFoundForEveryPartitionType) {
  // The shifts cover a full-sample vector (2 and -3 samples), a quarter-sample one and a
  // half-sample one (3.5 and 1.5 samples). All lie within the 16 quarter samples that range 4
  // allows.
  for (const Mv shift : {Mv{8, -12}, Mv{-5, 7}, Mv{14, 6}}) {
    EpzsBench b(96, 96, 4);
    StorablePicture* ref = b.picture(0, 61, true);
    b.set_list(0, {ref});
    b.start();
    b.source_from(ref, shift);
    // With 6 macroblocks per row, number 14 is at column 2, row 2, away from the picture borders.
    Macroblock* m = b.mb(14);
    install_motion_search_fns(m);
    for (int type = 1; type <= 7; ++type) {
      b.expect_partitions_found(m, type, shift);
      // A fatal assertion inside the helper only leaves the helper, so the test has to check for
      // it and stop here.
      if (HasFatalFailure()) return;
    }
  }
}

// Captures the report in memory. The buffer and its size are only final once the stream is closed,
// so fclose() comes before the string is made, and the buffer belongs to the caller, who frees it
// after the copy.
std::string settings_text(InputParams* p, int narrow) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  print_EPZS_settings(p, f, narrow);
  fclose(f);
  std::string s(buf, size);
  free(buf);
  return s;
}

TEST(EpzsReport, NarrowAndWideSettingsLines) {
  EpzsBench b(32, 32);
  // The three multipliers are printed in the order median, minimum, maximum, so the defaults 1, 0
  // and 2 give (1 0 2).
  EXPECT_EQ(settings_text(b.inp, 1),
            " EPZS Pattern                 : Extended Diamond\n"
            " EPZS Dual Pattern            : Extended Diamond\n"
            " EPZS Fixed Predictors        : All P + B\n"
            " EPZS Temporal Predictors     : Enabled\n"
            " EPZS Spatial Predictors      : Enabled\n"
            " EPZS Threshold Multipliers   : (1 0 2)\n"
            " EPZS Subpel ME               : Basic\n"
            " EPZS Subpel ME BiPred        : Basic\n");
  InputParams* p = b.inp;
  p->EPZSPattern = 5;
  p->EPZSDualRefinement = 0;
  p->EPZSFixedPredictors = 1;
  p->EPZSTemporal = 0;
  p->EPZSSpatialMem = 0;
  p->EPZSMedThresScale = 3;
  p->EPZSMinThresScale = 1;
  p->EPZSMaxThresScale = 4;
  p->EPZSSubPelME = 0;
  p->EPZSSubPelMEBiPred = 0;
  // The wide form pads the labels by five more columns; the names and values follow the same rules
  // as in the narrow form.
  EXPECT_EQ(settings_text(p, 0),
            " EPZS Pattern                      : PMVFAST\n"
            " EPZS Dual Pattern                 : Disabled\n"
            " EPZS Fixed Predictors             : All P\n"
            " EPZS Temporal Predictors          : Disabled\n"
            " EPZS Spatial Predictors           : Disabled\n"
            " EPZS Threshold Multipliers        : (3 1 4)\n"
            " EPZS Subpel ME                    : Full\n"
            " EPZS Subpel ME BiPred             : Full\n");
}

}  // namespace
