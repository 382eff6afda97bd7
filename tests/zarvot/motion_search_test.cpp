// Motion search: the start-up tables, the block-matching costs against
// per-sample sums over the model prediction, the full search against a
// brute-force scan, shifted pictures found by the partition searches, the
// search windows and the vector limits of the level.
#include "motion_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "global.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "q_matrix.h"
#include "ref_interp.h"
#include "search_bench.h"
#include "setup.h"
#include "slice.h"
#include "test_util.h"
#include "umhex.h"

namespace {

// A component of w x h samples (4:2:0 or 4:4:4 with chroma planes), its
// source planes, reference pictures with their sub-sample planes, one slice
// and its macroblocks with neighbours and the vector predictor.
class MeBench : public zartest::SearchBench {
 public:
  MeBench(int w, int h, int format = YUV420, int search_range = 8)
      : SearchBench(w, h, format, P_SLICE, 4, false) {
    inp->SearchRange = search_range;
    inp->SearchMode = -1;
    inp->RDOptimization = 1;
    inp->RestrictSearchRange = 2;
    inp->MDDistortion = 2;
    inp->ChromaMEWeight = 1;
    vid->max_dpb_frames = 4;
    // SearchRange counts full samples while the window is kept in quarter samples, so the default
    // range 8 gives -32..32 on both axes. A test that builds the bench with range 16 sees 64 as
    // its full reach.
    const int me_window = 4 * search_range;
    const int win[4] = {-me_window, me_window, -me_window, me_window};
    memcpy(vid->me_search_window, win, sizeof win);
    // These two denominators are repeated as the literals ld = 6 and cd = 5 where the weighted
    // costs are recomputed sample by sample. Change them together, or the expected predictions use
    // other shifts than the costs under test.
    slice->luma_log_weight_denom = 6;
    slice->chroma_log_weight_denom = 5;
  }
  // Runs before the base class destructor, so vid and inp still exist. It also runs on benches
  // whose test did not call init_module, such as the one that checks the search windows.
  ~MeBench() { free_motion_search_module(vid, inp); }

  void init_module() {
    // The limits come first because the size of the vector bit table depends on them: a horizontal
    // limit of 200 samples makes mvd_limit 800. Tests change inp before they call init_module,
    // because the metrics, table sizes and cost functions are picked from it here.
    update_mv_limits(vid, 0);
    Init_Motion_Search_Module(vid, inp);
  }

  // A reference picture; smooth pictures make the search landscape
  // single-minded, others are random.
  StorablePicture* picture(unsigned seed, bool smooth, bool blurred = false) {
    StorablePicture* p = add_picture();
    zartest::copy_chroma_mv_fields(vid, p);
    zartest::Lcg rng(seed);
    if (smooth)
      zartest::fill_smooth(p);
    else
      zartest::fill_random(p, rng, true);
    if (blurred) zartest::blur_luma(p);
    // The sub-sample planes are derived from the samples, so this has to follow both the fill and
    // the optional blur. A test that edits imgY afterwards must build the luma planes again, or
    // the costs would still see the old samples.
    zartest::build_reference_planes(vid, p);
    return p;
  }
  void use_weight_tables() {
    Slice* s = slice.get();
    get_mem3Dshort(&s->wp_weight, NUM_SLICE_LISTS, MAX_WP_REFS, 3);
    get_mem3Dshort(&s->wp_offset, NUM_SLICE_LISTS, MAX_WP_REFS, 3);
  }
};

// ---------------------------------------------------------------------------
// Start-up tables
// ---------------------------------------------------------------------------

TEST(MotionSearchTables, SpiralsVectorBitsAndReferenceBits) {
  {
    // A range of 0 would leave one position, (2 x 0 + 1) squared, yet the table is expected to
    // hold 9: the spiral covers at least the ring of radius 1.
    MeBench b(32, 32, YUV420, 0);
    b.init_module();
    ASSERT_EQ(b.vid->spiral_length, 9);
    // The exact order matters, not just the set of offsets: searches keep the earlier position on
    // equal cost. The half-sample and quarter-sample tables hold the same sequence multiplied by 2
    // and by 4.
    const int first[9][2] = {{0, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1},
                             {-1, 0}, {1, 0},  {-1, 1}, {1, 1}};
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(b.vid->spiral_search[i].mv_x, first[i][0]) << i;
      EXPECT_EQ(b.vid->spiral_search[i].mv_y, first[i][1]) << i;
      EXPECT_EQ(b.vid->spiral_hpel_search[i].mv_x, 2 * first[i][0]);
      EXPECT_EQ(b.vid->spiral_qpel_search[i].mv_y, 4 * first[i][1]);
    }
  }
  MeBench b(32, 32, YUV420, 16);
  b.init_module();
  // Range 16 gives a square of 33 x 33 = 1089 offsets.
  ASSERT_EQ(b.vid->spiral_length, 1089);
  // Every offset of the square once, rings in increasing order.
  std::vector<int> seen(33 * 33, 0);
  int ring = 0;
  for (int i = 0; i < 1089; ++i) {
    const Mv v = b.vid->spiral_search[i];
    const int r = std::max(std::abs(v.mv_x), std::abs(v.mv_y));
    EXPECT_GE(r, ring);
    ring = r;
    // This must abort rather than just report, because the next line uses the offset as an index.
    // With both components within 16, (-16, -16) maps to 0 and (16, 16) to 32 x 33 + 32 = 1088,
    // the last entry.
    ASSERT_LE(r, 16);
    ++seen[(v.mv_y + 16) * 33 + v.mv_x + 16];
  }
  for (int n : seen) EXPECT_EQ(n, 1);
  EXPECT_EQ(b.vid->mvd_limit, 511);
  // The pointer addresses the middle of its table, so negative differences are valid indices. The
  // lengths are those of signed Exp-Golomb codes: a difference of 4 has code number 7 or 8 and
  // takes 7 bits, one of 511 has 1021 or 1022 and takes 19. The sign makes no difference to the
  // length.
  const int* mvbits = b.vid->mvbits;
  EXPECT_EQ(mvbits[0], 1);
  for (int s : {1, -1}) {
    EXPECT_EQ(mvbits[s * 1], 3);
    EXPECT_EQ(mvbits[s * 2], 5);
    EXPECT_EQ(mvbits[s * 3], 5);
    EXPECT_EQ(mvbits[s * 4], 7);
    EXPECT_EQ(mvbits[s * 511], 19);
  }
  // Lookups beyond the table take its last entry.
  EXPECT_EQ(mv_bits(b.vid, 5000), 19);
  EXPECT_EQ(mv_bits(b.vid, -40000), 19);
  // Unsigned Exp-Golomb lengths: index 0 takes 1 bit, 1 and 2 take 3, 3 to 6 take 5, 7 to 14 take
  // 7, and 15 to 30 take 9, which is why index 30 is checked as the end of its group.
  const int refbits[16] = {1, 3, 3, 5, 5, 5, 5, 7, 7, 7, 7, 7, 7, 7, 7, 9};
  ASSERT_GE(b.vid->refbits_size, 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b.vid->refbits[i], refbits[i]) << i;
  EXPECT_EQ(b.vid->refbits[30], 9);
  EXPECT_TRUE(b.vid->reuse_fpel_dist_at_hpel && b.vid->reuse_hpel_dist_at_qpel);
  EXPECT_EQ(b.vid->md_dist_4x4, md_satd_4x4);
  EXPECT_EQ(b.vid->single_ref_cost[0], me_sad_single);
}

TEST(MotionSearchTables, WidenedVectorTableKeepsTrueLengths) {
  MeBench b(32, 32, YUV420, 16);
  // The limits are set in full samples and the table is indexed in quarter samples, so the larger
  // of the two, 200, gives 4 x 200 = 800. They must be set before init_module, which sizes the
  // table.
  b.inp->UseMVLimits = 1;
  b.inp->SetMVXLimit = 200;
  b.inp->SetMVYLimit = 100;
  b.init_module();
  ASSERT_EQ(b.vid->mvd_limit, 800);
  EXPECT_EQ(b.vid->mvbits[511], 19);
  // The length steps up here: 512 has code number 1023 or 1024 and needs 21 bits, where 511 still
  // fits in 19. A table that merely repeated its old last entry when widened would fail on this
  // line.
  EXPECT_EQ(b.vid->mvbits[512], 21);
  EXPECT_EQ(b.vid->mvbits[-800], 21);
  // 1200 lies beyond the 800 entries on each side, so the last entry's 21 bits are returned,
  // although a code for 1200 would itself take 23.
  EXPECT_EQ(mv_bits(b.vid, 1200), 21);
}

TEST(MotionSearchTables, ReuseFlagsAndCostLevelsFollowTheMetrics) {
  MeBench b(32, 32);
  // Three different metrics for the three stages: 0 is SAD, 1 is SSE and 2 is the Hadamard sum. A
  // cost can be carried from one stage to the next only if both measure the same thing, so both
  // reuse flags must come out false. The cost tables are indexed by stage: 0 integer, 1 half
  // sample, 2 quarter sample.
  b.inp->MEDistortionFPel = 0;
  b.inp->MEDistortionHPel = 1;
  b.inp->MEDistortionQPel = 2;
  b.inp->MDDistortion = 1;
  b.init_module();
  EXPECT_FALSE(b.vid->reuse_fpel_dist_at_hpel);
  EXPECT_FALSE(b.vid->reuse_hpel_dist_at_qpel);
  EXPECT_EQ(b.vid->single_ref_cost[1], me_sse_single);
  EXPECT_EQ(b.vid->me_dist_bipred_wp[2], me_satd_bipred_wp);
  EXPECT_EQ(b.vid->md_dist_8x8, md_sse_8x8);
}

// ---------------------------------------------------------------------------
// Distortions
// ---------------------------------------------------------------------------

// Sylvester Hadamard of order n applied as H D H^T.
int hadamard_sum(const std::vector<int>& d, int n) {
  // The matrix entry is -1 when the two indices share an odd number of set bits: h(3, 1) is -1 and
  // h(3, 3) is +1. This gives the matrix without building it recursively.
  auto h = [](int i, int j) { return __builtin_popcount(i & j) % 2 ? -1 : 1; };
  int s = 0;
  for (int u = 0; u < n; ++u)
    for (int v = 0; v < n; ++v) {
      int c = 0;
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) c += h(u, y) * d[y * n + x] * h(v, x);
      // The sum is left unscaled. Callers normalise it as the tested functions do, with (s + 1) >>
      // 1 for 4x4 and (s + 2) >> 2 for 8x8.
      s += std::abs(c);
    }
  return s;
}

TEST(MotionSearchDistortion, HadamardAndModeDecisionValues) {
  int16_t one4[16] = {}, one8[64] = {};
  // A single difference of 1 turns each transform coefficient into +1 or -1, wherever it lies. The
  // sums are therefore 16 and 64, which normalise to (16 + 1) >> 1 = 8 and (64 + 2) >> 2 = 16.
  one4[5] = 1;
  one8[27] = 1;
  EXPECT_EQ(satd_4x4(one4), 8);
  EXPECT_EQ(satd_8x8(one8), 16);
  zartest::Lcg rng(3);
  for (int t = 0; t < 20; ++t) {
    int16_t d4[16], d8[64];
    std::vector<int> v4(16), v8(64);
    int sad4 = 0, sse8 = 0;
    // The chained assignment gives the function under test and the reference sum the same value,
    // one as int16_t and one as int.
    for (int i = 0; i < 16; ++i) sad4 += std::abs(v4[i] = d4[i] = (int16_t)rng.next(-255, 255));
    for (int i = 0; i < 64; ++i) {
      v8[i] = d8[i] = (int16_t)rng.next(-255, 255);
      sse8 += v8[i] * v8[i];
    }
    EXPECT_EQ(satd_4x4(d4), (hadamard_sum(v4, 4) + 1) >> 1);
    EXPECT_EQ(satd_8x8(d8), (hadamard_sum(v8, 8) + 2) >> 2);
    // Mode decision costs are expressed in units of 1/32, hence the factor 32 on each plain sum.
    // The same scale is used by the block-matching costs in the tests below.
    EXPECT_EQ(md_sad_4x4(d4, 0), 32 * sad4);
    EXPECT_EQ(md_sse_8x8(d8, 0), 32 * sse8);
    EXPECT_EQ(md_satd_4x4(d4, 0), 32 * satd_4x4(d4));
    EXPECT_EQ(md_satd_8x8(d8, 0), 32 * satd_8x8(d8));
  }
}

// A context for a block of type t at macroblock 0 sample (bx, by).
BlockSearchContext context_for(MeBench& b, int type, int mb_addr, int bx4, int by4) {
  BlockSearchContext bsc;
  // Block positions are given in units of 4 samples inside the macroblock, and the context is for
  // list 0, reference 0. The source block is loaded right after, so a test that changes the source
  // pictures must ask for a new context to be sure of seeing the change.
  init_block_search_context(b.mb(mb_addr), &bsc, type, 0, 0, bx4, by4);
  load_source_block(b.vid, &bsc);
  return bsc;
}

TEST(MotionSearchDistortion, SadStopsAfterTheRowThatPassesTheBudget) {
  MeBench b(48, 48);
  b.init_module();
  StorablePicture* ref = b.picture(1, false);
  b.set_list(0, {ref});
  b.source_from(ref, {0, 0});
  // Changes one sample in the first row of macroblock 4, which starts at (16, 16) in a picture
  // three macroblocks wide. The sign is chosen so that the result stays within 0..255, which keeps
  // the difference at exactly 11: 200 becomes 189, 50 becomes 61.
  b.source[0][16][16 + 3] = (imgpel)(b.source[0][16][16 + 3] > 128 ? b.source[0][16][19] - 11
                                                                     : b.source[0][16][19] + 11);
  BlockSearchContext bsc = context_for(b, 1, 4, 0, 0);
  // The true cost is 32 x 11 = 352. A budget of 320 is passed in the first row and comes back as
  // the result; 384 is not passed, so the real cost is returned. The position 64, 64 is sample
  // (16, 16) in quarter samples.
  EXPECT_EQ(me_sad_single(ref, &bsc, 320, 64, 64), 320);
  EXPECT_EQ(me_sad_single(ref, &bsc, 384, 64, 64), 32 * 11);
  EXPECT_EQ(me_sad_single(ref, &bsc, DISTBLK_MAX, 64, 64), 32 * 11);
  // The identical block costs nothing in every family.
  b.source_from(ref, {0, 0});
  bsc = context_for(b, 1, 4, 0, 0);
  for (SingleRefCostFn f : {me_sad_single, me_sse_single, me_satd_single, me_dc_removed_sad})
    EXPECT_EQ(f(ref, &bsc, DISTBLK_MAX, 64, 64), 0);
}

TEST(MotionSearchDistortion, DcRemovedSadIgnoresAConstantOffset) {
  MeBench b(48, 48);
  b.init_module();
  StorablePicture* ref = b.picture(2, false);
  b.set_list(0, {ref});
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 48; ++x)
      b.source[0][y][x] = (imgpel)std::clamp(ref->imgY[y][x] - 4, 0, 255);
  // Inside the tested macroblock the reference is raised to at least 4, so that subtracting 4
  // cannot clip at 0. A sample of 2 becomes 4 with source 0, and the difference is exactly 4
  // everywhere in the block.
  for (int y = 16; y < 32; ++y)
    for (int x = 16; x < 32; ++x) ref->imgY[y][x] = (imgpel)std::clamp((int)ref->imgY[y][x], 4, 255);
  for (int y = 16; y < 32; ++y)
    for (int x = 16; x < 32; ++x) b.source[0][y][x] = (imgpel)(ref->imgY[y][x] - 4);
  // The planes were built when the picture was made, before its samples were raised, so they have
  // to be rebuilt.
  build_luma_subpel_planes(b.vid, ref);
  for (int type : {1, 4, 7}) {
    BlockSearchContext bsc = context_for(b, type, 4, 0, 0);
    // The number of 4x4 blocks: 16 for type 1, 4 for type 4, 1 for type 7. A constant difference
    // of 4 is charged once per 4x4 block by the DC-removed cost and once per sample by the plain
    // SAD, so type 1 gives 32 x 4 x 16 = 2048 against 32768.
    const int blocks = bsc.block_width * bsc.block_height / 16;
    EXPECT_EQ(me_dc_removed_sad(ref, &bsc, DISTBLK_MAX, 64, 64), 32 * 4 * blocks) << type;
    EXPECT_EQ(me_sad_single(ref, &bsc, DISTBLK_MAX, 64, 64), 32 * 4 * 16 * blocks) << type;
  }
}

// The per-sample reference of one cost family.
struct Family {
  const char* name;
  // Each table row sets exactly one of the two function pointers. The test uses the null one to
  // tell one-reference from two-reference costs.
  SingleRefCostFn single;
  BipredCostFn bipred;
  int metric;  // 0 SAD, 1 SSE, 2 Hadamard
  bool weighted;
};

// Recomputes each cost from first principles and compares it for equality. The expected value
// takes predictions from the interpolation model sample by sample, applies weighting or averaging,
// forms the residual and sums it in the family's metric. Nothing in the expected value passes
// through the sub-sample planes built for the pictures, so an error in those planes shows up here
// as well.
TEST(MotionSearchDistortion, EveryFamilyMatchesASumOverTheModelPrediction) {
  const Family families[] = {
      {"sad", me_sad_single, nullptr, 0, false},      {"sad_wp", me_sad_single_wp, nullptr, 0, true},
      {"sse", me_sse_single, nullptr, 1, false},      {"sse_wp", me_sse_single_wp, nullptr, 1, true},
      {"satd", me_satd_single, nullptr, 2, false},    {"satd_wp", me_satd_single_wp, nullptr, 2, true},
      {"sad_bi", nullptr, me_sad_bipred, 0, false},   {"sad_bi_wp", nullptr, me_sad_bipred_wp, 0, true},
      {"sse_bi", nullptr, me_sse_bipred, 1, false},   {"sse_bi_wp", nullptr, me_sse_bipred_wp, 1, true},
      {"satd_bi", nullptr, me_satd_bipred, 2, false}, {"satd_bi_wp", nullptr, me_satd_bipred_wp, 2, true},
  };
  for (int format : {YUV420, YUV444}) {
    MeBench b(48, 48, format);
    b.inp->ChromaMEEnable = 1;
    // A weight other than 1 makes a missing or doubled chroma weight visible. The expected sum
    // repeats it as the literal 2.
    b.inp->ChromaMEWeight = 2;
    b.init_module();
    StorablePicture* ra = b.picture(11, false);
    StorablePicture* rb = b.picture(12, false);
    b.random_source(13);
    const auto ma = zarref::luma_model(ra->imgY, 48, 48);
    const auto mb = zarref::luma_model(rb->imgY, 48, 48);
    const int cw = b.vid->chroma_width, ch = b.vid->chroma_height;
    const int csx = format == YUV444 ? 4 : 8;  // chroma position units per chroma sample
    // With 4:4:4 chroma is interpolated like luma, in quarter samples. With 4:2:0 a luma
    // quarter-sample position is at the same time a chroma eighth-sample position: 33 splits into
    // chroma sample 4 and fraction 1. Shift and mask also split negative positions consistently,
    // -3 into sample -1 and fraction 5.
    auto chroma_sample = [&](const StorablePicture* p, int k, int X, int Y) {
      if (format == YUV444) return zarref::luma_model(p->imgUV[k], cw, ch).sample(X, Y);
      return zarref::chroma_sample(p->imgUV[k], cw, ch, X >> 3, Y >> 3, X & 7, Y & 7);
    };
    for (const Family& f : families)
      for (int type : {1, 3, 5, 6, 7})
        for (int t8 : {0, 1}) {
          // The 8x8 transform only makes sense for the Hadamard metric and for blocks of at least
          // 8x8, types 1 to 4. The other combinations would repeat a case or cut tiles larger than
          // the block.
          if (t8 && (f.metric != 2 || type > 4)) continue;
          // Types 3, 5, 6 and 7 are placed away from the macroblock corner, so that an error in
          // the block offset inside the macroblock is caught too.
          BlockSearchContext bsc = context_for(b, type, 4, type == 3 ? 2 : 0, type >= 5 ? 2 : 0);
          bsc.transform_8x8_check = t8;
          // Set by hand because ChromaMEEnable is on for the whole bench, while the expected
          // Hadamard sum below covers luma alone.
          bsc.use_chroma = f.metric != 2;
          const int lw = bsc.block_width, lh = bsc.block_height;
          // The weights are chosen to be uneven, so that swapped planes or swapped references
          // change the result. With luma denominator 6 unity is 64: a sample of 100 becomes (80 x
          // 100 + 32) >> 6 = 125, then 118 after the offset of -7.
          bsc.wp_weight[0] = 80, bsc.wp_offset[0] = -7;
          bsc.wp_weight[1] = 20, bsc.wp_offset[1] = 9;
          bsc.wp_weight[2] = 45, bsc.wp_offset[2] = -3;
          bsc.bi_weight_search = 40, bsc.bi_weight_fixed = 90, bsc.bi_offset = 5;
          bsc.bi_weight_search_cr[0] = 30, bsc.bi_weight_fixed_cr[0] = 34, bsc.bi_offset_cr[0] = -4;
          bsc.bi_weight_search_cr[1] = 70, bsc.bi_weight_fixed_cr[1] = 64, bsc.bi_offset_cr[1] = 2;
          const int ld = 6, cd = 5;
          // Inside (every fraction) and far outside the picture.
          for (int base : {0, 1, 2})
            for (int frac = 0; frac < 16; ++frac) {
              // The three bases are multiples of 4, so the fraction is exactly the one the loop
              // selects: x from the low two bits of frac and y from the next two. The second base
              // lies 100 samples to the left and 125 below, the third 225 to the right and 75
              // above, where the prediction depends wholly on border extension.
              const int dx = (base == 0 ? 4 : base == 1 ? -400 : 900) + (frac & 3);
              const int dy = (base == 0 ? -8 : base == 1 ? 500 : -300) + (frac >> 2);
              const int x = bsc.pos_qpel_x + dx, y = bsc.pos_qpel_y + dy;
              // The second reference gets a position of its own, derived from the first, so its
              // fraction usually differs. With dx = 4 and dy = -8 it is offset by (2, 3), which
              // would expose a cost that read both pictures at one position.
              const int fx = bsc.pos_qpel_x - dy / 3, fy = bsc.pos_qpel_y + dx / 2 + 1;
              auto pred = [&](int comp, int a, int bb) {
                const bool bi = f.bipred != nullptr;
                if (!f.weighted) return bi ? zarref::averaged_pair(a, bb) : a;
                const int denom = comp ? cd : ld;
                const int round = denom ? 1 << (denom - 1) : 0;
                if (!bi)
                  return std::clamp(((bsc.wp_weight[comp] * a + round) >> denom) + bsc.wp_offset[comp],
                                    0, 255);
                const int ws = comp ? bsc.bi_weight_search_cr[comp - 1] : bsc.bi_weight_search;
                const int wf = comp ? bsc.bi_weight_fixed_cr[comp - 1] : bsc.bi_weight_fixed;
                const int off = comp ? bsc.bi_offset_cr[comp - 1] : bsc.bi_offset;
                // The two-reference formula uses the luma denominator for the chroma planes as
                // well, unlike the one-reference branch above. Rounding is 2 x 32 = 64 and the
                // shift 7: luma samples 100 and 50 give (4000 + 4500 + 64) >> 7 = 66, then 71 with
                // the offset of 5.
                const int r2 = 2 * (ld ? 1 << (ld - 1) : 0);
                return std::clamp(((ws * a + wf * bb + r2) >> (ld + 1)) + off, 0, 255);
              };
              std::vector<int> diff((size_t)(lw * lh));
              for (int r = 0; r < lh; ++r)
                for (int i = 0; i < lw; ++i) {
                  // One full sample is four position units, hence 4 * i and 4 * r; the fraction of
                  // x and y is thus the same for the whole block.
                  const int a = ma.sample(x + 4 * i, y + 4 * r);
                  const int bb = mb.sample(fx + 4 * i, fy + 4 * r);
                  diff[(size_t)(r * lw + i)] = b.source[0][bsc.pic_pos_y + r][bsc.pic_pos_x + i] - pred(0, a, bb);
                }
              int64_t expect = 0;
              if (f.metric == 2) {
                // The transform runs on separate tiles and each tile is rounded on its own before
                // being added. Rounding the total once would give another value.
                const int n = t8 ? 8 : 4;
                for (int ty = 0; ty < lh; ty += n)
                  for (int tx = 0; tx < lw; tx += n) {
                    std::vector<int> tile((size_t)(n * n));
                    for (int r = 0; r < n; ++r)
                      for (int i = 0; i < n; ++i) tile[(size_t)(r * n + i)] = diff[(size_t)((ty + r) * lw + tx + i)];
                    expect += n == 8 ? (hadamard_sum(tile, 8) + 2) >> 2 : (hadamard_sum(tile, 4) + 1) >> 1;
                  }
              } else {
                for (int d : diff) expect += f.metric ? d * d : std::abs(d);
                const int cbw = bsc.chroma_block_width, cbh = bsc.chroma_block_height;
                // A chroma sample spans 8 units in 4:2:0 and 4 in 4:4:4, so stepping by this
                // amount keeps the same chroma fraction across the block.
                const int step = csx;  // position units per chroma sample
                for (int k = 0; k < 2; ++k) {
                  int64_t t = 0;
                  for (int r = 0; r < cbh; ++r)
                    for (int i = 0; i < cbw; ++i) {
                      const int a = chroma_sample(ra, k, x + step * i, y + step * r);
                      const int bb = chroma_sample(rb, k, fx + step * i, fy + step * r);
                      const int d = b.source[k + 1][bsc.chroma_pos_y + r][bsc.chroma_pos_x + i] -
                                    pred(k + 1, a, bb);
                      t += f.metric ? d * d : std::abs(d);
                    }
                  expect += 2 * t;
                }
              }
              const distblk got = f.single ? f.single(ra, &bsc, DISTBLK_MAX, x, y)
                                           : f.bipred(ra, rb, &bsc, DISTBLK_MAX, x, y, fx, fy);
              ASSERT_EQ(got, 32 * expect) << f.name << " format " << format << " type " << type
                                          << " t8 " << t8 << " at " << dx << ", " << dy;
              // A budget below the cost stops the function at the budget.
              if (expect > 2) {
                // Half the real cost, so the budget is sure to be passed: a sum of 1000 gives the
                // budget 32 x 500 = 16000. The function must return exactly that number, not the
                // partial sum it had reached, since callers compare the result with their best
                // cost.
                const distblk budget = (distblk)(32 * (expect / 2));
                const distblk stopped = f.single ? f.single(ra, &bsc, budget, x, y)
                                                 : f.bipred(ra, rb, &bsc, budget, x, y, fx, fy);
                ASSERT_EQ(stopped, budget) << f.name;
              }
            }
        }
  }
}

// ---------------------------------------------------------------------------
// Searches
// ---------------------------------------------------------------------------

TEST(MotionSearchFull, MatchesABruteForceScanOfTheSpiral) {
  MeBench b(96, 96, YUV420, 6);
  b.init_module();
  StorablePicture* ref = b.picture(21, false);
  b.set_list(0, {ref});
  b.random_source(22);
  Macroblock* m = b.mb(14);  // (32, 32)
  install_motion_search_fns(m);
  ASSERT_EQ(m->integer_search, search_full_integer);
  for (int type : {1, 2, 7})
    for (int lambda : {0, 4, 40}) {
      BlockSearchContext bsc = context_for(b, type, 14, 0, 0);
      // The bench sets RestrictSearchRange to 2, so the window keeps its full reach for each type.
      // This is what lets the scan below visit the same 169 positions whatever the type.
      bsc.search_window = reference_search_window(b.vid, b.inp, 0, type);
      const Mv pred{5, -7};
      const Mv ctr{4, -4};
      // search_mv carries the centre in and the best vector out, so it is set again for each
      // search. The centre is a whole-sample position, while the predictor is not, which makes the
      // vector bits differ around the centre.
      bsc.search_mv[0] = ctr;
      const distblk got = search_full_integer(m, &pred, &bsc, DISTBLK_MAX, lambda);
      int64_t best = DISTBLK_MAX;
      int best_i = 0;
      // 169 is (2 x 6 + 1) squared, for the range 6 given to the bench; change both together.
      for (int i = 0; i < 169; ++i) {
        const Mv s = b.vid->spiral_qpel_search[i];
        const int vx = ctr.mv_x + s.mv_x, vy = ctr.mv_y + s.mv_y;
        // Vector bits are multiplied by lambda without the factor 32 that distortions carry, so
        // lambda must already be in the cost's scale.
        const int64_t c = (int64_t)lambda * (b.vid->mvbits[vx - pred.mv_x] + b.vid->mvbits[vy - pred.mv_y]) +
                          me_sad_single(ref, &bsc, DISTBLK_MAX, bsc.pos_qpel_x + vx, bsc.pos_qpel_y + vy);
        // The strict comparison keeps the earliest spiral position on a tie. The search has to do
        // the same, or the vectors checked below could differ at equal cost.
        if (c < best) {
          best = c;
          best_i = i;
        }
      }
      EXPECT_EQ(got, best) << type << " " << lambda;
      EXPECT_EQ(bsc.search_mv[0].mv_x, ctr.mv_x + b.vid->spiral_qpel_search[best_i].mv_x);
      EXPECT_EQ(bsc.search_mv[0].mv_y, ctr.mv_y + b.vid->spiral_qpel_search[best_i].mv_y);
    }
}

TEST(MotionSearchFull, TiesKeepTheInnerPositionAndTheZeroBiasApplies) {
  MeBench b(64, 64, YUV420, 16);
  // The zero vector bias is tested with low complexity mode decision, RDOptimization 0; the bench
  // constructor sets 1.
  b.inp->RDOptimization = 0;
  b.init_module();
  StorablePicture* ref = b.picture(31, false);
  b.set_list(0, {ref});
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) ref->imgY[y][x] = b.source[0][y][x] = 90;
  build_luma_subpel_planes(b.vid, ref);
  Macroblock* m = b.mb(5);
  BlockSearchContext bsc = context_for(b, 1, 5, 0, 0);
  bsc.search_window = reference_search_window(b.vid, b.inp, 0, 1);
  const int lambda = 10;
  // A flat picture: every position costs its vector bits. The zero vector
  // of a P 16x16 block pays 16 lambda less: 20 bits pay 4, 14 bits pay 0.
  struct Case {
    Mv pred;
    int64_t cost;
  } cases[] = {{{300, 0}, 4 * lambda}, {{40, 0}, 0}};
  for (const Case& c : cases) {
    // The previous search has written its result here, so the centre is reset for each case. For
    // the predictor (300, 0) the zero vector costs 19 + 1 = 20 bits and pays 4; for (40, 0) it
    // costs 13 + 1 = 14, and the result stops at 0 instead of turning negative.
    bsc.search_mv[0] = {0, 0};
    EXPECT_EQ(search_full_integer(m, &c.pred, &bsc, DISTBLK_MAX, lambda), c.cost);
    EXPECT_EQ(bsc.search_mv[0].mv_x, 0);
    EXPECT_EQ(bsc.search_mv[0].mv_y, 0);
  }
  // Without the bias (a B slice) the vector bits decide; (4, 0) and (8, 0)
  // tie around the predictor (6, 0) and the inner ring wins.
  b.slice->slice_type = B_SLICE;
  const Mv pred{6, 0};
  bsc.search_mv[0] = {0, 0};
  // Both tied vectors differ from the predictor by 2 horizontally and 0 vertically, 5 + 1 bits.
  // The zero vector would need 7 + 1, so it loses once the bias is gone.
  EXPECT_EQ(search_full_integer(m, &pred, &bsc, DISTBLK_MAX, lambda), 6 * lambda);
  EXPECT_EQ(bsc.search_mv[0].mv_x, 4);
  EXPECT_EQ(bsc.search_mv[0].mv_y, 0);
}

int g_priced = 0;
distblk counting_cost(StorablePicture*, BlockSearchContext*, distblk budget, int, int) {
  // Counts calls and hands the budget back, so a position does not look better than the best cost
  // so far. The counter is global because the cost function is a plain pointer, and a test must
  // clear it before searching.
  ++g_priced;
  return budget;
}

TEST(MotionSearchFull, LuminanceCompensationCountIsBoundedByTheSpiral) {
  for (int range : {4, 1}) {
    MeBench b(64, 64, YUV420, range);
    b.init_module();
    StorablePicture* ref = b.picture(41, false);
    b.set_list(0, {ref});
    Macroblock* m = b.mb(5);
    m->alc_flag = 1;
    BlockSearchContext bsc = context_for(b, 1, 5, 0, 0);
    bsc.cost_single[0] = counting_cost;
    // A window of one full sample on each side, 9 positions. With range 4 the spiral holds 81
    // entries and the count must follow the window; with range 1 it holds just 9, and the search
    // must not read past them.
    bsc.search_window = {-4, 4, -4, 4};
    const Mv pred{0, 0};
    g_priced = 0;
    search_full_integer(m, &pred, &bsc, DISTBLK_MAX, 0);
    EXPECT_EQ(g_priced, 9) << "SearchRange " << range;  // offsets of at most one full sample
  }
}

TEST(MotionSearchSubpel, RefinementMovesAtMostOneStepPerStage) {
  MeBench b(96, 96, YUV420, 4);
  b.init_module();
  StorablePicture* ref = b.picture(51, true);
  b.set_list(0, {ref});
  b.source_from(ref, {0, 0});
  Macroblock* m = b.mb(14);
  const int lambdas[3] = {0, 0, 0};
  // Each component lies within 3 quarter samples of the start, the farthest a half-sample step of
  // 2 followed by a quarter-sample step of 1 can go: 3 = 2 + 1 and -3 = -2 - 1. The smooth picture
  // keeps the first step from being drawn to a false minimum.
  for (const Mv target : {Mv{1, 0}, Mv{-3, 2}, Mv{2, -2}, Mv{3, 3}}) {
    b.source_from(ref, target);
    BlockSearchContext bsc = context_for(b, 1, 14, 0, 0);
    bsc.search_mv[0] = {0, 0};
    const Mv pred{0, 0};
    const distblk integer = me_sad_single(ref, &bsc, DISTBLK_MAX, bsc.pos_qpel_x, bsc.pos_qpel_y);
    // The integer cost is passed as the cost of the starting vector. With all lambdas at 0 only
    // distortion counts, so reaching the true shift means a cost of exactly 0.
    const distblk cost = refine_subpel_spiral(m, &pred, &bsc, integer, lambdas);
    EXPECT_EQ(cost, 0);
    EXPECT_EQ(bsc.search_mv[0].mv_x, target.mv_x);
    EXPECT_EQ(bsc.search_mv[0].mv_y, target.mv_y);
  }
}

// Pictures shifted by known vectors are found exactly for every partition
// type.
TEST(MotionSearchDriver, ShiftedPicturesAreFoundForEveryPartitionType) {
  for (const Mv shift : {Mv{8, -12}, Mv{-5, 7}, Mv{14, 6}, Mv{-9, -3}}) {
    // Range 3 allows whole-sample steps up to 12 quarter samples. The component 14 lies beyond
    // that and is reachable only with the help of the sub-sample refinement.
    MeBench b(96, 96, YUV420, 3);
    b.init_module();
    update_mv_limits(b.vid, 0);
    StorablePicture* ref = b.picture(61, false, true);
    b.set_list(0, {ref});
    b.source_from(ref, shift);
    Macroblock* m = b.mb(14);
    install_motion_search_fns(m);
    for (int type = 1; type <= 7; ++type) {
      b.expect_partitions_found(m, type, shift);
      // A fatal assertion inside the helper only leaves the helper. Without this check the loop
      // would go on with the next type and bury the first failure under others.
      if (HasFatalFailure()) return;
      // Reads the last 4x4 block of the macroblock, so the vector must have been written over the
      // whole partition and not just at its corner.
      const MotionRecord& rec = b.recon->mv_info[m->blk4_y + 3][m->blk4_x + 3];
      EXPECT_EQ(rec.ref_idx[0], 0);
      EXPECT_EQ(rec.mv[0].mv_x, shift.mv_x);
    }
  }
}

TEST(MotionSearchDriver, LowComplexity16x16TakesThePSkipCostWhenStrictlyLower) {
  MeBench b(64, 64);
  b.init_module();
  StorablePicture* ref = b.picture(71, false);
  b.set_list(0, {ref});
  b.source_from(ref, Mv{0, 0});
  b.inp->SearchMode = -1;
  b.inp->RDOptimization = 0;
  // Replaces the pointer that init_module has set, so it must come after it. With SAD the skip
  // prediction of the identical picture has distortion 0, leaving only the lambda term.
  b.vid->md_dist_4x4 = md_sad_4x4;
  install_motion_search_fns(b.mb(5));
  // A perfect P-skip prediction costs -8 lambda, below the searched cost.
  const int lambdas[3] = {0, 0, 32};
  search_partition_motion(b.mb(5), 1, 0, lambdas);
  EXPECT_EQ(b.vid->motion_cost[1][0][0][0], -8 * 32);
  // At lambda 0 both cost 0: the searched cost stays.
  const int zero[3] = {0, 0, 0};
  search_partition_motion(b.mb(5), 1, 0, zero);
  EXPECT_EQ(b.vid->motion_cost[1][0][0][0], 0);
  const Mv v = b.slice->all_mv[0][0][1][0][0];
  EXPECT_EQ(v.mv_x, 0);
  EXPECT_EQ(v.mv_y, 0);
}

TEST(MotionSearchDriver, SearchWindowsByRestrictSearchRange) {
  // init_module is not needed here: the window is derived from the full window set in the bench
  // constructor. Mode 0 halves the reach for references after the first and again for types other
  // than 16x16, so 64 becomes 64 / 2 / 2 = 16 for reference 2, type 4. Mode 1 halves it for the
  // later references alone, and mode 2 leaves it.
  MeBench b(32, 32, YUV420, 16);
  struct Case {
    int restrict, ref, type, reach;
  } cases[] = {{0, 0, 1, 64}, {0, 0, 2, 32}, {0, 1, 1, 32}, {0, 2, 4, 16}, {0, 0, 7, 32},
               {1, 0, 4, 64}, {1, 1, 1, 32}, {1, 3, 7, 32}, {2, 0, 7, 64}, {2, 5, 2, 64}};
  for (const Case& c : cases) {
    b.inp->RestrictSearchRange = c.restrict;
    const SearchWindow w = reference_search_window(b.vid, b.inp, c.ref, c.type);
    EXPECT_EQ(w.max_x, c.reach) << c.restrict << " " << c.ref << " " << c.type;
    EXPECT_EQ(w.max_y, c.reach);
    EXPECT_EQ(w.min_x, -c.reach);
    EXPECT_EQ(w.min_y, -c.reach);
  }
}

// ---------------------------------------------------------------------------
// Vector limits
// ---------------------------------------------------------------------------

TEST(MotionVectorLimits, Level31FrameFieldAndConfiguredLimits) {
  MeBench b(32, 32);
  b.vid->level_index = 9;  // level 3.1
  update_mv_limits(b.vid, 0);
  // The first index is the unit, full, half or quarter sample, and the second the lower or upper
  // end. The vertical range of this level is -512 to +511.75 samples: -2048..2047 in quarter
  // samples, while the full-sample row stops at 511 on both sides.
  const int frame_y[3][2] = {{-511, 511}, {-1024, 1023}, {-2048, 2047}};
  const int x[3][2] = {{-2047, 2047}, {-4096, 4095}, {-8192, 8191}};
  for (int u = 0; u < 3; ++u)
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(b.vid->mv_range_y[u][k], frame_y[u][k]);
      EXPECT_EQ(b.vid->mv_range_x[u][k], x[u][k]);
    }
  // The second argument selects field vectors: the vertical range is halved and the horizontal one
  // stays.
  update_mv_limits(b.vid, 1);
  const int field_y[3][2] = {{-255, 255}, {-512, 511}, {-1024, 1023}};
  for (int u = 0; u < 3; ++u)
    for (int k = 0; k < 2; ++k) EXPECT_EQ(b.vid->mv_range_y[u][k], field_y[u][k]) << u << k;
  // Both components are outside: 9000 exceeds 8191 and -1025 is one below the field minimum of
  // -1024, which is still in force from the last update. Clipping moves each to its nearest bound.
  Mv v{9000, -1025};
  EXPECT_TRUE(is_mv_out_of_range(b.vid, &v));
  clip_mv_to_range(b.vid, 0, &v, 2);
  EXPECT_EQ(v.mv_x, 8191);
  EXPECT_EQ(v.mv_y, -1024);
  EXPECT_FALSE(is_mv_out_of_range(b.vid, &v));
  // The first number is a margin that pulls both ends inwards: with 2, the largest x becomes 8191
  // - 2 = 8189 and the smallest y -1024 + 2 = -1022. The last argument picks the quarter-sample
  // row of the range.
  clip_mv_to_range(b.vid, 2, &v, 2);
  EXPECT_EQ(v.mv_x, 8189);
  EXPECT_EQ(v.mv_y, -1022);

  // Level 1: the smallest rows.
  b.vid->level_index = 0;
  update_mv_limits(b.vid, 0);
  EXPECT_EQ(b.vid->mv_range_y[0][0], -63);
  EXPECT_EQ(b.vid->mv_range_y[2][1], 255);

  // UseMVLimits only tightens.
  b.vid->level_index = 9;
  b.inp->UseMVLimits = 1;
  // The limits are in full samples and are scaled per unit: 100, 200 and 400. The vertical setting
  // of 1000 is wider than the level's 511, so the level's own range stays in force.
  b.inp->SetMVXLimit = 100;
  b.inp->SetMVYLimit = 1000;
  update_mv_limits(b.vid, 0);
  EXPECT_EQ(b.vid->mv_range_x[0][0], -100);
  EXPECT_EQ(b.vid->mv_range_x[1][1], 200);
  EXPECT_EQ(b.vid->mv_range_x[2][1], 400);
  for (int u = 0; u < 3; ++u)
    for (int k = 0; k < 2; ++k) EXPECT_EQ(b.vid->mv_range_y[u][k], frame_y[u][k]);
  b.inp->SetMVYLimit = 50;
  // The update starts again from the level and the settings, so it can be called repeatedly with
  // changed values. Now 50 samples is the tighter bound, giving 200 in quarter samples, and a
  // vertical component of 300 is out of range.
  update_mv_limits(b.vid, 0);
  EXPECT_EQ(b.vid->mv_range_y[2][0], -200);
  EXPECT_EQ(b.vid->mv_range_y[2][1], 200);
  EXPECT_EQ(b.vid->mv_range_y[0][1], 50);
  Mv w{0, 300};
  EXPECT_TRUE(is_mv_out_of_range(b.vid, &w));
}

}  // namespace

namespace {

Mv g_centre;
distblk recording_search(Macroblock*, const Mv*, BlockSearchContext* bsc, distblk, int) {
  // Stands in for the integer search and stores the centre it was handed. It leaves search_mv
  // untouched and reports cost 0, so the driver proceeds as after an ordinary search.
  g_centre = bsc->search_mv[bsc->search_list];
  return 0;
}

TEST(MotionSearchDriver, CentreIsTheRoundedPredictorOrThePredictorOnTheSubSampleGrid) {
  MeBench b(64, 64);
  b.inp->DisableSubpelME = 1;
  b.init_module();
  StorablePicture* ref = b.picture(81, false);
  b.set_list(0, {ref});
  Macroblock* m = b.mb(5);  // (16, 16); the macroblock above holds (-2, 5)
  // Row 3 is the last row of 4x4 blocks of the macroblocks above, and 16 columns span the 64
  // sample width. The upper 16x8 partition takes the vector above as its predictor when that block
  // uses the same reference, here (-2, 5).
  for (int i = 0; i < 16; ++i) {
    b.recon->mv_info[3][i].ref_idx[0] = 0;
    b.recon->mv_info[3][i].mv[0] = {-2, 5};
  }
  const int lambdas[3] = {0, 0, 0};
  for (int grid : {0, 1}) {
    b.inp->EPZSSubPelGrid = grid;
    m->integer_search = recording_search;
    search_partition_motion(m, 2, 0, lambdas);
    // Rounded to whole samples, -2 becomes 0 and 5 becomes 4, that is ((v + 2) >> 2) x 4. With the
    // sub-sample grid the predictor goes in unchanged.
    EXPECT_EQ(g_centre.mv_x, grid ? -2 : 0);
    EXPECT_EQ(g_centre.mv_y, grid ? 5 : 4);
  }
}

TEST(MotionSearchDriver, ChromaCountsInTheIntegerStageOfEveryReference) {
  MeBench b(64, 64);
  b.inp->ChromaMEEnable = 1;
  b.inp->ChromaMEWeight = 1;
  // Without sub-sample refinement the stored cost is the one from the integer stage, which is the
  // value to be compared. The lambdas are 0, so it contains no vector bits.
  b.inp->DisableSubpelME = 1;
  b.init_module();
  StorablePicture* r0 = b.picture(91, false);
  StorablePicture* r1 = b.picture(92, false);
  b.set_list(0, {r0, r1});
  b.random_source(93);
  Macroblock* m = b.mb(5);
  install_motion_search_fns(m);
  const int lambdas[3] = {0, 0, 0};
  search_partition_motion(m, 1, 0, lambdas);
  for (int ref = 0; ref < 2; ++ref) {
    BlockSearchContext bsc = context_for(b, 1, 5, 0, 0);
    ASSERT_EQ(bsc.use_chroma, 1);
    const Mv v = b.slice->all_mv[0][ref][1][0][0];
    StorablePicture* r = ref ? r1 : r0;
    // Prices the found vector again with a context whose chroma flag has just been checked. The
    // reference picture is passed explicitly, so the context built for reference 0 serves both. If
    // the search had dropped chroma for the second reference, its stored cost would lack that
    // part.
    EXPECT_EQ(b.vid->motion_cost[1][0][ref][0],
              me_sad_single(r, &bsc, DISTBLK_MAX, bsc.pos_qpel_x + v.mv_x, bsc.pos_qpel_y + v.mv_y))
        << ref;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Fast full search and bi-predictive partition costs
// ---------------------------------------------------------------------------

namespace {

// Brute force of the fast search's shared window for one block: the first
// n spiral positions around the table's centre, vectors at mvd_limit - 1
// or more from the predictor skipped, ties to the earlier position.
std::pair<int64_t, Mv> brute_force_window(MeBench& b, BlockSearchContext& bsc, StorablePicture* ref,
                                          Mv ctr, Mv pred, int n, int lambda, bool square) {
  const int L = b.vid->mvd_limit - 1;
  int64_t best = DISTBLK_MAX;
  Mv best_v = ctr;
  for (int p = 0; p < n; ++p) {
    const Mv s = b.vid->spiral_qpel_search[p];
    const int vx = ctr.mv_x + s.mv_x, vy = ctr.mv_y + s.mv_y;
    // Keeps the differences inside the vector bit table on both sides, since the lookups below
    // index it directly. If every position were skipped, the centre would be returned with the
    // maximum cost.
    if (std::max(std::abs(vx - pred.mv_x), std::abs(vy - pred.mv_y)) >= L) continue;
    const SingleRefCostFn f = square ? me_sse_single : me_sad_single;
    const int64_t c = f(ref, &bsc, DISTBLK_MAX, bsc.pos_qpel_x + vx, bsc.pos_qpel_y + vy) +
                      (int64_t)lambda * (b.vid->mvbits[vx - pred.mv_x] + b.vid->mvbits[vy - pred.mv_y]);
    if (c < best) {
      best = c;
      best_v = {(int16_t)vx, (int16_t)vy};
    }
  }
  return {best, best_v};
}

// Partition sizes in 4x4 blocks, indexed by block type: type 2 is 4 x 2, or 16x8 samples, and type
// 5 is 2 x 1, or 8x4. The loops use them as steps, so that each partition of the macroblock is
// visited once.
constexpr int kWidth4[8] = {4, 4, 4, 2, 2, 2, 1, 1};
constexpr int kHeight4[8] = {4, 4, 2, 4, 2, 1, 2, 1};

TEST(FastFullSearch, MatchesFullSearchAndBruteForceForEveryBlockType) {
  for (int restrict : {0, 1, 2})
    for (int square : {0, 1})
      for (bool shifted : {false, true}) {
        MeBench b(96, 96, YUV420, 4);
        b.inp->ChromaMEEnable = shifted;  // chroma sub-blocks add to their luma blocks
        b.inp->SearchMode = 0;
        b.inp->RestrictSearchRange = restrict;
        b.inp->MEDistortionFPel = square;
        b.init_module();
        ASSERT_NE(b.vid->p_ffast_me, nullptr);
        std::vector<StorablePicture*> refs = {b.picture(101, false), b.picture(102, false, true),
                                              b.picture(103, false)};
        b.set_list(0, refs);
        if (shifted)
          b.source_from(refs[1], {-8, 4});
        else
          b.random_source(104);
        Macroblock* m = b.mb(14);
        install_motion_search_fns(m);
        ASSERT_EQ(m->integer_search, search_fast_full_integer);
        // The shared tables belong to one macroblock. Clearing the flags makes the first search of
        // each reference fill them; the other blocks and lambdas then read the same tables.
        reset_fast_full_search_flags(b.vid);
        FastFullSearchState* st = b.vid->p_ffast_me;
        for (int ref = 0; ref < 3; ++ref) {
          const int c = st->max_search_range[ref];
          // The table's radius in full samples: the first reference keeps 4, the others get 2
          // unless RestrictSearchRange is 2.
          EXPECT_EQ(c, ref == 0 || restrict == 2 ? 4 : 2);
          for (int type = 1; type <= 7; ++type)
            for (int by = 0; by < 4; by += kHeight4[type])
              for (int bx = 0; bx < 4; bx += kWidth4[type]) {
                BlockSearchContext bsc = context_for(b, type, 14, bx, by);
                // The context was built for reference 0. The fast search finds its tables by this
                // field, so it must be set before searching the later references.
                bsc.search_ref = (int8_t)ref;
                bsc.search_window = reference_search_window(b.vid, b.inp, ref, type);
                const Mv pred{(int16_t)(3 * ref - 2), 5};
                for (int lambda : {0, 30}) {
                  const distblk got = search_fast_full_integer(m, &pred, &bsc, DISTBLK_MAX, lambda);
                  const Mv found = bsc.search_mv[0];
                  // Read only after the search, because the first search for a reference is what
                  // sets the centre up. Each block of the macroblock shares it, whatever its own
                  // predictor.
                  const Mv ctr = st->search_center[ref];
                  const int r = std::max(bsc.search_window.max_x, bsc.search_window.max_y) >> 2;
                  // The block's window may be smaller than the table, never larger in effect: the
                  // smaller count wins. With restriction 0, reference 1 and type 2, the window
                  // reaches 1 sample, 9 positions, while the table holds 25, so the scan stops
                  // after 9. This works because the spiral is ordered by rings.
                  const int n = std::min((2 * r + 1) * (2 * r + 1), (2 * c + 1) * (2 * c + 1));
                  const auto [cost, v] = brute_force_window(b, bsc, refs[ref], ctr, pred, n, lambda, square);
                  ASSERT_EQ(got, cost) << "restrict " << restrict << " sse " << square << " chroma " << shifted << " ref " << ref
                                       << " type " << type << " block " << bx << by;
                  ASSERT_EQ(found.mv_x, v.mv_x);
                  ASSERT_EQ(found.mv_y, v.mv_y);
                  if (type == 1) {  // the full search over the same window agrees
                    BlockSearchContext full = bsc;
                    full.cost_single[0] = square ? me_sse_single : me_sad_single;
                    full.search_mv[0] = ctr;
                    // Turns the position count back into a window reach in quarter samples: 81
                    // gives 16, 25 gives 8 and 9 gives 4. The full search then covers the same
                    // square around the same centre.
                    const int w = 4 * (n == 81 ? 4 : n == 25 ? 2 : 1);
                    full.search_window = {-w, w, -w, w};
                    EXPECT_EQ(search_full_integer(m, &pred, &full, DISTBLK_MAX, lambda), got);
                    EXPECT_EQ(full.search_mv[0].mv_x, found.mv_x);
                    EXPECT_EQ(full.search_mv[0].mv_y, found.mv_y);
                  }
                }
              }
          const int positions = (2 * c + 1) * (2 * c + 1);
          EXPECT_EQ(positions, ref == 0 || restrict == 2 ? 81 : 25);
        }
        for (int ref = 0; ref < 3; ++ref) EXPECT_EQ(st->search_setup_done[ref], 1);
      }
}

TEST(FastFullSearch, WindowsOfTheReferences) {
  for (int restrict : {0, 1, 2}) {
    MeBench b(32, 32, YUV420, 16);
    b.inp->SearchMode = 0;
    b.inp->RestrictSearchRange = restrict;
    b.init_module();
    const FastFullSearchState* st = b.vid->p_ffast_me;
    ASSERT_EQ(st->positions, 1089);
    ASSERT_EQ(st->refs, 4);
    for (int l = 0; l < 2; ++l)
      for (int ref = 0; ref < 4; ++ref) {
        // The ranges of both lists lie in one array, list by list, with 4 references each. Reduced
        // references have radius 8, and (2 x 8 + 1) squared is 289.
        const int c = st->max_search_range[l * 4 + ref];
        EXPECT_EQ((2 * c + 1) * (2 * c + 1), ref == 0 || restrict == 2 ? 1089 : 289);
      }
  }
}

TEST(FastFullSearch, CentreSkipsAndFlags) {
  MeBench b(64, 64, YUV420, 1);
  b.inp->SearchMode = 0;
  b.init_module();
  StorablePicture* ref = b.picture(111, false);
  b.set_list(0, {ref});
  b.source_from(ref, {4, 8});  // the best match: one sample right, two down
  Macroblock* m = b.mb(5);
  for (int i = 0; i < 16; ++i) {  // the macroblock above holds (-2, 6)
    b.recon->mv_info[3][i].ref_idx[0] = 0;
    b.recon->mv_info[3][i].mv[0] = {-2, 6};
  }
  install_motion_search_fns(m);
  BlockSearchContext bsc = context_for(b, 1, 5, 0, 0);
  bsc.search_window = reference_search_window(b.vid, b.inp, 0, 1);
  FastFullSearchState* st = b.vid->p_ffast_me;
  reset_fast_full_search_flags(b.vid);
  // The vector above, (-2, 6), rounds to the whole-sample position (0, 8), which is the expected
  // centre. The window of one sample around it includes the true shift (4, 8).
  const Mv near{0, 8};
  search_fast_full_integer(m, &near, &bsc, DISTBLK_MAX, 0);
  EXPECT_EQ(st->search_center[0].mv_x, 0);
  EXPECT_EQ(st->search_center[0].mv_y, 8);
  EXPECT_EQ(st->search_setup_done[0], 1);
  reset_fast_full_search_flags(b.vid);
  EXPECT_EQ(st->search_setup_done[0], 0);
  // Centre (0, 8), window +-4: the candidate (4, y) is at mvd_limit - 1 from
  // a predictor at x = 4 - (mvd_limit - 1) and is skipped; one closer is not.
  const int L = b.vid->mvd_limit - 1;
  // With a limit of 511, L is 510. The predictor x = -506 puts the candidate x = 4 exactly 510
  // away and it is skipped; -505 puts it 509 away and it is found. The distant predictors do not
  // move the centre, which stays where the vector above has put it.
  for (int dist : {L, L - 1}) {
    const Mv pred{(int16_t)(4 - dist), 8};
    bsc.search_mv[0] = {0, 0};
    search_fast_full_integer(m, &pred, &bsc, DISTBLK_MAX, 0);
    if (dist == L)
      EXPECT_NE(bsc.search_mv[0].mv_x, 4);
    else
      EXPECT_EQ(bsc.search_mv[0].mv_x, 4);
  }
}

TEST(BipredPartitionCost, LambdaBitsPlusTheAveragedPredictionDistortion) {
  for (int md : {0, 2}) {
    MeBench b(64, 64);
    b.inp->MDDistortion = md;
    // Allows the 8x8 transform, so the expected Hadamard distortion is formed on 8x8 tiles for the
    // four block types tested.
    b.inp->Transform8x8Mode = 1;
    b.slice->slice_type = B_SLICE;
    b.init_module();
    StorablePicture* r0 = b.picture(121, false);
    StorablePicture* r1 = b.picture(122, false);
    b.set_list(0, {r0});
    b.set_list(1, {r1});
    b.random_source(123);
    Macroblock* m = b.mb(5);
    const auto m0 = zarref::luma_model(r0->imgY, 64, 64);
    const auto m1 = zarref::luma_model(r1->imgY, 64, 64);
    zartest::Lcg rng(124);
    for (int type : {1, 2, 3, 4})
      for (int block = 0; block < (type == 1 ? 1 : type == 4 ? 4 : 2); ++block) {
        for (int l = 0; l < 2; ++l)
          for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i)
              b.slice->all_mv[l][0][type][j][i] = {(int16_t)rng.next(-20, 20), (int16_t)rng.next(-20, 20)};
        const int8_t refs[2] = {0, 0};
        const int lambda = 7;
        const distblk got = cost_of_bipred_block(m, type, block, refs, lambda);
        // No neighbour carries motion: every predictor is (0, 0).
        const int w = type == 1 || type == 2 ? 16 : 8, h = type == 1 || type == 3 ? 16 : 8;
        const int ox = type == 3 ? 8 * block : type == 4 ? 8 * (block & 1) : 0;
        const int oy = type == 2 ? 8 * block : type == 4 ? 8 * (block >> 1) : 0;
        int64_t bits = 0;
        for (int l = 0; l < 2; ++l) {
          const Mv v = b.slice->all_mv[l][0][type][oy / 4][ox / 4];
          // With zero predictors the vector differences are the vectors themselves, so their
          // components index the bit table directly. The bits of both lists are added up.
          bits += b.vid->mvbits[v.mv_x] + b.vid->mvbits[v.mv_y];
        }
        std::vector<int> diff((size_t)(w * h));
        const Mv v0 = b.slice->all_mv[0][0][type][oy / 4][ox / 4];
        const Mv v1 = b.slice->all_mv[1][0][type][oy / 4][ox / 4];
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const int px = 16 + ox + x, py = 16 + oy + y;
            const int a = m0.sample(4 * px + v0.mv_x, 4 * py + v0.mv_y);
            const int c = m1.sample(4 * px + v1.mv_x, 4 * py + v1.mv_y);
            // The average is rounded up at one half: samples 10 and 13 give 12. Positions start at
            // 16 because macroblock 5 lies at (16, 16) in a picture four macroblocks wide.
            diff[(size_t)(y * w + x)] = b.source[0][py][px] - ((a + c + 1) >> 1);
          }
        int64_t dist = 0;
        for (int ty = 0; ty < h; ty += 8)
          for (int tx = 0; tx < w; tx += 8) {
            std::vector<int> tile(64);
            for (int y = 0; y < 8; ++y)
              for (int x = 0; x < 8; ++x) tile[(size_t)(y * 8 + x)] = diff[(size_t)((ty + y) * w + tx + x)];
            if (md == 0)
              for (int d : tile) dist += std::abs(d);
            else
              dist += (hadamard_sum(tile, 8) + 2) >> 2;
          }
        // Only the distortion carries the factor 32; the bits are multiplied by lambda as it is.
        // The reference indices add nothing to the expected cost.
        EXPECT_EQ(got, lambda * bits + 32 * dist) << "md " << md << " type " << type << " block " << block;
      }
  }
}

}  // namespace

namespace {

TEST(FastFullSearch, NarrowVectorLimitsKeepTheCentreOnTheirMiddle) {
  MeBench b(64, 64, YUV420, 8);
  b.inp->SearchMode = 0;
  b.inp->UseMVLimits = 1;
  // The limits of 2 and 3 samples are narrower than the search range of 8. To keep the whole
  // window inside, the horizontal centre would have to be at least -2 + 8 = 6 and at most 2 - 8 =
  // -6, which no value meets, so the centre is expected in the middle, at 0.
  b.inp->SetMVXLimit = 2;
  b.inp->SetMVYLimit = 3;
  b.init_module();
  StorablePicture* ref = b.picture(131, false);
  b.set_list(0, {ref});
  b.random_source(132);
  Macroblock* m = b.mb(5);
  install_motion_search_fns(m);
  reset_fast_full_search_flags(b.vid);
  BlockSearchContext bsc = context_for(b, 1, 5, 0, 0);
  bsc.search_window = reference_search_window(b.vid, b.inp, 0, 1);
  const Mv pred{0, 0};
  search_fast_full_integer(m, &pred, &bsc, DISTBLK_MAX, 0);
  EXPECT_EQ(b.vid->p_ffast_me->search_center[0].mv_x, 0);
  EXPECT_EQ(b.vid->p_ffast_me->search_center[0].mv_y, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// UMHexagonS (SearchMode 1) and simplified UMHexagonS (SearchMode 2)
// ---------------------------------------------------------------------------

namespace {

// The search state of SearchMode `mode` on a bench (and the module unless it
// is set up already), released before it.
struct UmhexOnBench {
  MeBench& b;
  UmhexOnBench(MeBench& bench, int mode, bool with_module = true) : b(bench) {
    // The mode and the state are in place before init_module runs. Pass with_module as false when
    // an earlier object has already set the module up on the same bench, so that it is not set up
    // twice.
    b.inp->SearchMode = mode;
    if (mode == 1) {
      b.vid->p_UMHex = (UmhexState*)alloc_zeroed(1, sizeof(UmhexState), "test: p_UMHex");
      EXPECT_GT(UMHEX_get_mem(b.vid, b.inp), 0);
    } else {
      b.vid->p_UMHexSMP = (SmpUmhexState*)alloc_zeroed(1, sizeof(SmpUmhexState), "test: p_UMHexSMP");
      smpUMHEX_init_thresholds(b.vid);
      EXPECT_EQ(smpUMHEX_get_mem(b.vid), 49 + 7 * (int64_t)sizeof(void*));
    }
    if (with_module) b.init_module();
  }
  ~UmhexOnBench() {
    // Both pointers are tested, whatever mode this object was built for. If two of these objects
    // are used one after the other on a bench, the first release must leave its pointer null, or
    // the second would free it again.
    if (b.vid->p_UMHex) UMHEX_release_mem(b.vid, b.inp);
    if (b.vid->p_UMHexSMP) smpUMHEX_release_mem(b.vid);
  }
  UmhexState* u() const { return b.vid->p_UMHex; }
  SmpUmhexState* smp() const { return b.vid->p_UMHexSMP; }
};

// Block-matching cost that records the offsets it is asked for (from the
// block position) and returns a fixed cost.
std::vector<Mv> g_costed;
distblk g_fixed_cost;
distblk recording_cost(StorablePicture*, BlockSearchContext* bsc, distblk, int x, int y) {
  // Positions arrive as absolute quarter-sample coordinates; subtracting the block position gives
  // the vector. The budget is ignored and the same cost returned each time, so with lambda 0 no
  // later position beats the first.
  g_costed.push_back(Mv{(int16_t)(x - bsc->pos_qpel_x), (int16_t)(y - bsc->pos_qpel_y)});
  return g_fixed_cost;
}

int widest_offset(const Mv centre) {
  // The larger of the horizontal and vertical distances from the centre, over the positions
  // recorded so far; 0 if nothing was recorded. Tests use it to tell which search patterns have
  // run, since the wide ones reach farther out.
  int w = 0;
  for (const Mv& v : g_costed) w = std::max({w, std::abs(v.mv_x - centre.mv_x), std::abs(v.mv_y - centre.mv_y)});
  return w;
}

}  // namespace

TEST(Umhex, QpThresholdsByWidthAndEqualWithAndWithoutThe8x8Transform) {
  struct Case {
    int width;
    float hex_scale7;
    int stop1, hex_stop1, ref_skip1, dsr1, stop7, dsr7;
  } cases[] = {{176, 38696.613f, 12141, 48564, 4856, 35614, 647, 1942},
               {352, 42566.277f, 13355, 53421, 5342, 39175, 712, 2136}};
  for (const Case& c : cases) {
    // Both variants are kept for each width and compared after the loop. The comparison is
    // bytewise, so the scales must be identical and not merely close: the 8x8 transform setting
    // must not enter the computation.
    float scale[2][8];
    int stop[2][8];
    for (int t8 : {0, 1}) {
      MeBench b(c.width, 32);
      UmhexOnBench on(b, 1);
      b.inp->QPPSlice = 28;
      b.inp->UMHexScale = 1;
      b.inp->Transform8x8Mode = t8;
      b.inp->OutputBitDepthLuma = b.inp->OutputBitDepthChroma = 8;
      QuantTables quant{};
      ScalingMatrices qs{};
      SeqParamSet sps{};
      PicParamSet pps{};
      // These point at objects on the stack of this iteration, which are destroyed before the
      // bench. They are set back to null below, so that nothing in the bench's teardown can follow
      // a dangling pointer.
      b.vid->p_Quant = &quant;
      b.vid->p_QScale = &qs;
      b.vid->active_sps = &sps;
      b.vid->active_pps = &pps;
      allocate_QMatrix(&quant, b.inp);
      if (t8) compute_quant_tables8x8(b.vid);  // without the 8x8 transform the tables stay empty
      UMHEX_set_qp_thresholds(b.vid, b.inp);
      const UmhexState* u = on.u();
      // The scale at width 352 is 1.1 times the one at 176. Smaller blocks are derived in steps of
      // 128, as the next checks show: type 5 from 7, 4 from 6, 2 from 4 and 1 from 3.
      EXPECT_NEAR(u->hex_scale[7], c.hex_scale7, 0.05) << c.width;
      EXPECT_FLOAT_EQ(u->hex_scale[5], 128 * u->hex_scale[7]);
      EXPECT_FLOAT_EQ(u->hex_scale[4], 128 * u->hex_scale[6]);
      EXPECT_FLOAT_EQ(u->hex_scale[2], 128 * u->hex_scale[4]);
      EXPECT_FLOAT_EQ(u->hex_scale[1], 128 * u->hex_scale[3]);
      EXPECT_EQ(u->stop_thres[1], c.stop1);
      EXPECT_EQ(u->hex_stop_thres[1], c.hex_stop1);
      EXPECT_EQ(u->ref_skip_thres[1], c.ref_skip1);
      EXPECT_EQ(u->dsr_thres[1], c.dsr1);
      EXPECT_EQ(u->stop_thres[7], c.stop7);
      EXPECT_EQ(u->dsr_thres[7], c.dsr7);
      memcpy(scale[t8], u->hex_scale, sizeof scale[t8]);
      memcpy(stop[t8], u->stop_thres, sizeof stop[t8]);
      release_quant_tables(&quant);
      b.vid->p_Quant = nullptr;
      b.vid->p_QScale = nullptr;
      b.vid->active_sps = nullptr;
      b.vid->active_pps = nullptr;
    }
    EXPECT_EQ(memcmp(scale[0], scale[1], sizeof scale[0]), 0) << c.width;
    EXPECT_EQ(memcmp(stop[0], stop[1], sizeof stop[0]), 0) << c.width;
  }
}

TEST(Umhex, IntraNeighboursAtCornerEdgesAndInside) {
  MeBench b(64, 48);  // 4 x 3 macroblocks
  UmhexOnBench on(b, 1);
  UmhexState* u = on.u();
  struct Case {
    int mb;
    std::vector<int> flags;  // flag_intra columns set
    int expected;
  } cases[] = {{0, {0, 1, 2, 3, 4}, 0},  // top-left corner: none
               {4, {0}, 1},   {4, {1}, 0},   // left edge: the column above only
               {2, {1}, 1},   {2, {2, 3}, 0},  // top edge: the left column only
               {6, {1}, 1},   {6, {2}, 1},   {6, {3}, 1}, {6, {0, 4}, 0}};
  for (const Case& c : cases) {
    memset(u->flag_intra, 0, 5);
    for (int k : c.flags) u->flag_intra[k] = 1;
    u->intra_neighbour = -1;
    // There is one flag per macroblock column: macroblock 6, in column 2, stores its own in entry
    // 2. The check therefore looks at its own column and the ones on either side, so entries 1, 2
    // and 3 count for macroblock 6 while 0 and 4 do not.
    UMHEX_check_intra_neighbours(b.mb(c.mb));
    EXPECT_EQ(u->intra_neighbour, c.expected) << "macroblock " << c.mb;
  }
  // I slices leave it alone; an intra macroblock of a later frame sets its
  // column and clears its own cost entries only.
  b.slice->slice_type = I_SLICE;
  u->intra_neighbour = -1;
  UMHEX_check_intra_neighbours(b.mb(6));
  EXPECT_EQ(u->intra_neighbour, -1);
  b.slice->slice_type = P_SLICE;
  b.vid->frame_counter = 1;
  // Fills the costs of 9 block types over the whole picture, 16 x 12 blocks of 4x4 samples, with a
  // value other than 0. Cleared and untouched entries can then be told apart.
  for (int t = 0; t < 9; ++t)
    for (int j = 0; j < 12; ++j)
      for (int i = 0; i < 16; ++i) u->pic_cost_l0[t][j][i] = u->pic_cost_l1[t][j][i] = 5;
  u->mb_ref_cost[0][1][2][3] = u->mb_ref_cost[1][1][2][3] = 7;
  Macroblock* m = b.mb(6);
  m->mb_type = MB_I16x16;
  UMHEX_store_intra_flag(m, 1);
  EXPECT_EQ(u->flag_intra[2], 1);
  EXPECT_EQ(u->pic_cost_l0[4][m->blk4_y + 3][m->blk4_x], 0);
  EXPECT_EQ(u->pic_cost_l1[8][m->blk4_y][m->blk4_x + 3], 0);
  EXPECT_EQ(u->pic_cost_l0[4][0][0], 5) << "the top-left macroblock keeps its costs";
  EXPECT_EQ(u->pic_cost_l0[4][m->blk4_y][m->blk4_x - 1], 5);
  EXPECT_EQ(u->mb_ref_cost[0][1][2][3], 0);
  EXPECT_EQ(u->mb_ref_cost[1][1][2][3], 7) << "only the references of the list size";
  m->mb_type = MB_16x16;
  UMHEX_store_intra_flag(m, 1);
  EXPECT_EQ(u->flag_intra[2], 0);
  // Without the state (IntraProfile) the macroblock steps do nothing.
  b.vid->p_UMHex = nullptr;
  UMHEX_check_intra_neighbours(m);
  UMHEX_set_qp_thresholds(b.vid, b.inp);
  UMHEX_store_intra_flag(m, 1);
  // Put back so that the destructor finds the state and releases it.
  b.vid->p_UMHex = u;
}

TEST(Umhex, PrepareBlockDirectionsAndAdaptiveRange) {
  MeBench b(96, 96, YUV420, 16);
  UmhexOnBench on(b, 1);
  UmhexState* u = on.u();
  b.inp->QPPSlice = 28;
  b.inp->UMHexScale = 1;
  UMHEX_set_qp_thresholds(b.vid, b.inp);
  Macroblock* m = b.mb(14);  // inside
  const int x4 = m->blk4_x, y4 = m->blk4_y;
  auto set = [&](int i, int j, int ref, Mv v) {
    MotionRecord& r = b.recon->mv_info[j][i];
    r.ref_idx[0] = (int8_t)ref;
    r.mv[0] = v;
  };
  // Neighbours A (left), B (above), C (above right), D (above left) of the
  // 16x16 block.
  struct Case {
    int ref_a, ref_b, ref_c;
    int w, h, x, y;
    Mv expected;
  } cases[] = {
      {0, 1, 1, 16, 16, 0, 0, {4, 8}},     // left only
      {1, 0, 1, 16, 16, 0, 0, {12, -4}},   // up only
      {1, 1, 0, 16, 16, 0, 0, {-8, 20}},   // up-right only
      {0, 0, 0, 16, 16, 0, 0, {4, 8}},     // median
      {0, 0, 0, 16, 8, 0, 0, {12, -4}},    // upper 16x8: up
      {0, 0, 0, 8, 16, 0, 0, {4, 8}},      // left 8x16: left
  };
  // A neighbour with reference 1 does not match the searched reference 0. If just one neighbour
  // matches, its vector is taken; if all three do, the median of each component: 4, 12, -8 gives 4
  // and 8, -4, 20 gives 8. The 16x8 and 8x16 cases show the directional rule taking precedence
  // over the median.
  for (const Case& c : cases) {
    set(x4 - 1, y4, c.ref_a, Mv{4, 8});
    set(x4, y4 - 1, c.ref_b, Mv{12, -4});
    set(x4 + c.w / 4, y4 - 1, c.ref_c, Mv{-8, 20});
    set(x4 - 1, y4 - 1, 1, Mv{0, 0});
    BlockSearchContext bsc;
    init_block_search_context(m, &bsc, c.w == 16 && c.h == 16 ? 1 : c.w == 16 ? 2 : 3, 0, 0, 0, 0);
    // The block type reaches the preparation through the shared state as well as through the
    // context, so it has to be set before each call.
    u->current_block_type = bsc.block_type;
    u->bipred_mode = 0;
    Mv pred{};
    UMHEX_prepare_block(m, &pred, b.recon->mv_info, 0, 0, c.x, c.y, c.w, c.h, &bsc);
    EXPECT_EQ(pred.mv_x, c.expected.mv_x) << c.ref_a << c.ref_b << c.ref_c << " " << c.w << "x" << c.h;
    EXPECT_EQ(pred.mv_y, c.expected.mv_y) << c.ref_a << c.ref_b << c.ref_c << " " << c.w << "x" << c.h;
  }

  // UMHexDSR: zero neighbours shrink the range to (SearchRange + 4) >> 3
  // unless a neighbour's cost passes dsr_thres; RestrictSearchRange divides.
  b.inp->UMHexDSR = 1;
  for (int i = x4 - 1; i <= x4 + 4; ++i) set(i, y4 - 1, 0, Mv{0, 0});
  set(x4 - 1, y4, 0, Mv{0, 0});
  struct Range {
    int restrict, ref, type, a_cost, reach;
  } ranges[] = {{2, 0, 1, 0, 4 * ((16 + 4) >> 3)},
                {2, 0, 1, 1 << 20, 64},
                {0, 1, 1, 1 << 20, 32},
                {0, 0, 2, 1 << 20, 32},
                {0, 1, 2, 1 << 20, 16},
                {1, 1, 2, 1 << 20, 32}};
  // With cost 0 on the left the range shrinks to (16 + 4) >> 3 = 2 samples, 8 quarter samples. A
  // cost of 1 << 20 passes the threshold and brings back the full 64, which is then halved for
  // later references and for smaller blocks as RestrictSearchRange demands.
  for (const Range& r : ranges) {
    b.inp->RestrictSearchRange = r.restrict;
    u->pic_cost_l0[r.type][y4][x4 - 1] = r.a_cost;
    BlockSearchContext bsc;
    init_block_search_context(m, &bsc, r.type, 0, r.ref, 0, 0);
    // A deliberately tiny window, so the checks can pass only if the preparation has written a new
    // one.
    bsc.search_window = SearchWindow{-1, 1, -1, 1};
    u->current_block_type = r.type;
    Mv pred{};
    UMHEX_prepare_block(m, &pred, b.recon->mv_info, r.ref, 0, 0, 0, 16, r.type == 1 ? 16 : 8, &bsc);
    EXPECT_EQ(bsc.search_window.max_x, r.reach) << r.restrict << " " << r.ref << " " << r.type;
    EXPECT_EQ(bsc.search_window.min_y, -r.reach);
    EXPECT_EQ(u->neighbour_sad[0], r.a_cost);
    // Restores the zero cost, so that the next row, which may use the same block type, starts from
    // the same state.
    u->pic_cost_l0[r.type][y4][x4 - 1] = 0;
  }
  // A neighbour vector widens the range to twice its largest component.
  b.inp->RestrictSearchRange = 2;
  set(x4 - 1, y4, 0, Mv{3 * 4, 0});
  BlockSearchContext bsc;
  init_block_search_context(m, &bsc, 1, 0, 0, 0, 0);
  u->current_block_type = 1;
  Mv pred{};
  UMHEX_prepare_block(m, &pred, b.recon->mv_info, 0, 0, 0, 0, 16, 16, &bsc);
  EXPECT_EQ(bsc.search_window.max_x, 4 * 16) << "2 x 12 quarter samples, capped by the range";
}

TEST(Umhex, ScaledPredictorsOfEarlierReferencesAndOfList1) {
  MeBench b(64, 64);
  UmhexOnBench on(b, 1);
  UmhexState* u = on.u();
  Macroblock* m = b.mb(5);
  Mv***** tv = b.slice->all_mv;
  tv[0][1][4][2][0] = Mv{6, -9};
  tv[0][0][4][2][0] = Mv{5, 3};
  tv[1][0][4][2][0] = Mv{8, -5};
  tv[0][2][2][2][0] = Mv{-7, 11};  // parent (16x8) of the 8x8 block, reference 2
  // The vector of the previous reference is stretched by the ratio of the distances, 3 / 2 for
  // reference 2. The division goes toward zero: -9 x 3 / 2 is -13.5 and becomes -13. The parent
  // vector comes from the next larger block type at the same reference and is taken unscaled.
  UMHEX_gather_predictors(m, 2, 0, 2, 0, 4, tv);
  EXPECT_EQ(u->ref_scaled_valid, 1);
  EXPECT_EQ(u->ref_scaled_mv[0], 9);  // 6 x 3 / 2
  EXPECT_EQ(u->ref_scaled_mv[1], -13);
  EXPECT_EQ(u->parent_mv[0], -7);
  EXPECT_EQ(u->parent_mv[1], 11);
  UMHEX_gather_predictors(m, 0, 0, 2, 0, 4, tv);
  EXPECT_EQ(u->ref_scaled_valid, 0) << "P slice, reference 0";
  // B slice, reference 0: the list-1 vector mirrored by the B position.
  CodingStatistics stats{};
  b.vid->p_Stats = &stats;
  b.inp->NumberBFrames = 2;
  b.slice->slice_type = B_SLICE;
  stats.b_frames = 4;  // k = 4 % 3 = 1
  UMHEX_gather_predictors(m, 0, 0, 2, 0, 4, tv);
  EXPECT_EQ(u->ref_scaled_valid, 1);
  EXPECT_EQ(u->ref_scaled_mv[0], -4);  // -(8 x 1) / 2
  EXPECT_EQ(u->ref_scaled_mv[1], 2);   // 5 / 2 toward zero
  // Field pictures scale from two indices back, by (ref / 2 + 1) / (ref / 2).
  b.slice->slice_type = P_SLICE;
  b.slice->structure = TOP_FIELD;
  // Reference 3 in a field picture uses the vector of reference 1. Here 3 / 2 is 1, so the factor
  // is (1 + 1) / 1 = 2 and (6, -9) becomes (12, -18). Reference 1 has nothing two indices back, so
  // no scaled predictor is available.
  UMHEX_gather_predictors(m, 3, 0, 2, 0, 4, tv);
  EXPECT_EQ(u->ref_scaled_valid, 1);
  EXPECT_EQ(u->ref_scaled_mv[0], 12);
  EXPECT_EQ(u->ref_scaled_mv[1], -18);
  UMHEX_gather_predictors(m, 1, 0, 2, 0, 4, tv);
  EXPECT_EQ(u->ref_scaled_valid, 0);
  // The statistics object is local to the test, so the pointer is cleared before it goes out of
  // scope.
  b.vid->p_Stats = nullptr;
}

TEST(Umhex, FourByFourBlocksRunNoCrossSquareOrBigHexagon) {
  MeBench b(96, 96, YUV420, 8);
  UmhexOnBench on(b, 1);
  b.inp->QPPSlice = 28;
  UMHEX_set_qp_thresholds(b.vid, b.inp);
  StorablePicture* ref = b.picture(3, false);
  b.set_list(0, {ref});
  Macroblock* m = b.mb(14);
  g_fixed_cost = 1 << 24;  // every position alike: the best stays at the centre
  for (int type : {4, 7}) {
    BlockSearchContext bsc;
    init_block_search_context(m, &bsc, type, 0, 0, 0, 0);
    bsc.search_window = reference_search_window(b.vid, b.inp, 0, type);
    bsc.cost_single[0] = recording_cost;
    const Mv centre{8, -4};
    bsc.search_mv[0] = centre;
    g_costed.clear();
    const Mv pred{8, -4};
    const distblk cost = UMHEX_search_integer(m, &pred, &bsc, DISTBLK_MAX, 0);
    EXPECT_EQ(cost, g_fixed_cost);
    EXPECT_EQ(bsc.search_mv[0].mv_x, centre.mv_x);
    // 8 quarter samples are two full samples, as far as the small patterns get from an unmoved
    // centre. For type 4 the cross runs out to 7 samples with R = 8, which makes the two cases
    // easy to tell apart.
    if (type == 7)
      EXPECT_LE(widest_offset(centre), 8) << "only diamonds and hexagons";
    else
      EXPECT_EQ(widest_offset(centre), 4 * 7) << "the cross reaches R - 1 full samples";
    // No position is costed twice.
    for (size_t i = 0; i < g_costed.size(); ++i)
      for (size_t j = i + 1; j < g_costed.size(); ++j)
        ASSERT_FALSE(g_costed[i].mv_x == g_costed[j].mv_x && g_costed[i].mv_y == g_costed[j].mv_y);
  }
}

TEST(SmpUmhex, ShiftTableAndTheEarlyStopOfA4x4Block) {
  const int expected[8] = {0, 0, 1, 1, 2, 3, 3, 1};
  for (int t = 0; t < 8; ++t) EXPECT_EQ(smp_thres_shift[t], expected[t]) << t;
  MeBench b(96, 96, YUV420, 8);
  UmhexOnBench on(b, 2);
  StorablePicture* ref = b.picture(3, false);
  b.set_list(0, {ref});
  Macroblock* m = b.mb(14);
  // A 4x4 block stops below 32000 >> 1 after the centre and one diamond;
  // just above, the cross and the big hexagon stay out (224000 >> 1).
  for (const distblk c : {15999, 16000, 112001}) {
    g_fixed_cost = c;
    BlockSearchContext bsc;
    init_block_search_context(m, &bsc, 7, 0, 0, 0, 0);
    bsc.search_window = reference_search_window(b.vid, b.inp, 0, 7);
    bsc.cost_single[0] = recording_cost;
    g_costed.clear();
    const Mv pred{0, 0};
    smpUMHEX_search_integer(m, &pred, &bsc, DISTBLK_MAX, 0);
    if (c < 16000)
      EXPECT_EQ(g_costed.size(), 5u);
    else if (c < 112000)
      EXPECT_LE(widest_offset(Mv{0, 0}), 8) << c;
    else
      EXPECT_EQ(widest_offset(Mv{0, 0}), 4 * 8) << "big hexagon level r / 4";
  }
}

TEST(UmhexSubpel, PatternStartsAtThePredictorOffsetAndSimplifiedStepsSkip) {
  MeBench b(96, 96, YUV420, 8);
  StorablePicture* ref = b.picture(3, false);
  b.set_list(0, {ref});
  Macroblock* m = b.mb(14);
  {
    UmhexOnBench on(b, 1);
    // Set by hand: the integer cost passed in counts for the starting point, so the first position
    // recorded is the predicted offset and not the centre.
    b.vid->reuse_fpel_dist_at_hpel = 1;
    BlockSearchContext bsc;
    init_block_search_context(m, &bsc, 5, 0, 0, 0, 0);
    bsc.cost_single[2] = recording_cost;
    bsc.search_mv[0] = Mv{8, 4};
    g_fixed_cost = 100;
    g_costed.clear();
    const Mv pred{13, 2};  // (5, -2) & 3 = (1, 2)
    UMHEX_search_subpel_pattern(m, &pred, &bsc, 100, 0);
    // The difference to the predictor, reduced to its sub-sample part, is added to the integer
    // vector: (8 + 1, 4 + 2) = (9, 6). The pattern must also stay less than one full sample from
    // the integer vector in both directions.
    ASSERT_FALSE(g_costed.empty());
    EXPECT_EQ(g_costed[0].mv_x, 9);
    EXPECT_EQ(g_costed[0].mv_y, 6);
    for (const Mv& v : g_costed) EXPECT_TRUE(std::abs(v.mv_x - 8) < 4 && std::abs(v.mv_y - 4) < 4);
    EXPECT_EQ(bsc.search_mv[0].mv_x, 8) << "equal costs keep the integer result";
  }
  // The first object has set the module up on this bench and has been destroyed with its scope, so
  // only the state of the simplified search is added here.
  UmhexOnBench on(b, 2, false);
  const int lambda = 10;
  // 16x16 P block at the zero vector: the 16 lambda bias only when the
  // half-sample stage starts at index 0; below subpel_skip_thres the
  // quarter-sample stage is skipped.
  for (int reuse : {0, 1}) {
    b.vid->reuse_fpel_dist_at_hpel = (int16_t)reuse;
    b.inp->RDOptimization = 0;
    BlockSearchContext bsc;
    init_block_search_context(m, &bsc, 1, 0, 0, 0, 0);
    bsc.cost_single[2] = recording_cost;
    g_fixed_cost = 20000;
    g_costed.clear();
    const Mv pred{0, 0};
    const distblk cost = smpUMHEX_search_subpel_16x16(m, &pred, &bsc, reuse ? 20000 : DISTBLK_MAX, lambda);
    // Without reuse the start position is priced again: 20000 plus 1 + 1 vector bits minus 16,
    // times lambda 10, is 19860. That is one call more, 9 instead of 8. With reuse the passed cost
    // stands without the bias.
    EXPECT_EQ(cost, reuse ? 20000 : 20000 + 2 * lambda - 16 * lambda) << reuse;
    EXPECT_EQ(g_costed.size(), reuse ? 8u : 9u) << "half-sample positions only";
    EXPECT_EQ(bsc.search_mv[0].mv_x, 0);
  }
  {
    b.vid->reuse_fpel_dist_at_hpel = 1;
    BlockSearchContext bsc;
    init_block_search_context(m, &bsc, 1, 0, 0, 0, 0);
    bsc.cost_single[2] = recording_cost;
    g_fixed_cost = 40000;  // at or above subpel_skip_thres: the quarter stage runs
    g_costed.clear();
    const Mv pred{0, 0};
    smpUMHEX_search_subpel_16x16(m, &pred, &bsc, 40000, lambda);
    // 8 half-sample positions plus 8 quarter-sample positions. The start is not priced because its
    // cost is reused.
    EXPECT_EQ(g_costed.size(), 16u);
  }
  // A smaller block at the zero vector whose predictor and parent are whole
  // samples away returns at once below subpel_skip_thres >> shift.
  for (const Mv parent : {Mv{4, -8}, Mv{5, 0}}) {
    on.smp()->parent_mv[0] = parent.mv_x;
    on.smp()->parent_mv[1] = parent.mv_y;
    BlockSearchContext bsc;
    init_block_search_context(m, &bsc, 4, 0, 0, 0, 0);
    bsc.cost_single[2] = recording_cost;
    g_fixed_cost = 7000;
    g_costed.clear();
    const Mv pred{8, -4};
    const distblk cost = smpUMHEX_search_subpel_pattern(m, &pred, &bsc, 7000, lambda);
    EXPECT_EQ(cost, 7000);
    // The parent (4, -8) is a whole-sample vector, so nothing is priced; (5, 0) is not, and the
    // pattern must run. In both cases the cost and the zero vector come out unchanged, as no
    // recorded position is better than 7000.
    EXPECT_EQ(g_costed.empty(), parent.mv_x == 4) << parent.mv_x;
    EXPECT_EQ(bsc.search_mv[0].mv_x, 0);
    EXPECT_EQ(bsc.search_mv[0].mv_y, 0);
  }
}

// Pictures shifted by known vectors are found exactly for every partition
// type by both searches, with and without the adaptive range. Sub-sample
// shifts: the UMHexagonS pattern of blocks below 8x16 moves three quarter
// samples at most from the integer result (met within a sample); the
// simplified refinement stops below its fixed thresholds (met within a
// quarter sample), and its 4x4 integer stage stops at any cost below 16000
// near the predictor.
TEST(UmhexSearch, ShiftedPicturesAreFoundForEveryPartitionType) {
  for (int mode : {1, 2})
    for (int dsr = 0; dsr <= (mode == 1); ++dsr)
      for (const Mv shift : {Mv{8, -12}, Mv{-12, 8}, Mv{-5, 7}, Mv{14, 6}, Mv{-9, -3}}) {
        MeBench b(96, 96, YUV420, 8);
        b.inp->UMHexDSR = dsr;
        b.inp->QPPSlice = 28;
        b.inp->UMHexScale = 1;
        UmhexOnBench on(b, mode);
        update_mv_limits(b.vid, 0);
        StorablePicture* ref = b.picture(61, false, true);
        b.set_list(0, {ref});
        b.source_from(ref, shift);
        Macroblock* m = b.mb(14);
        install_motion_search_fns(m);
        // With the adaptive range, neighbouring macroblocks moved half as
        // far: the range keeps (nearly) the whole window.
        for (int j = m->blk4_y - 1; j < m->blk4_y + 4 && dsr; ++j)
          for (int i = m->blk4_x - 1; i <= m->blk4_x + 4; ++i) {
            if (j >= m->blk4_y && i >= m->blk4_x) continue;  // this macroblock and its right
            MotionRecord& r = b.recon->mv_info[j][i];
            r.ref_idx[0] = 0;
            r.mv[0] = Mv{(int16_t)(shift.mv_x / 2), (int16_t)(shift.mv_y / 2)};
          }
        if (mode == 1) {
          UMHEX_check_intra_neighbours(m);
          UMHEX_set_qp_thresholds(b.vid, b.inp);
        }
        const int lambdas[3] = {0, 0, 0};
        for (int type = 1; type <= 7; ++type) {
          const bool whole = (shift.mv_x & 3) == 0 && (shift.mv_y & 3) == 0;
          if (mode == 2 && type == 7) continue;
          // An exact hit is demanded for whole-sample shifts, and for sub-sample ones only of the
          // first search with types 1 to 3. In the other cases the slack below applies, 4 or 1
          // quarter samples.
          const bool exact = whole || (mode == 1 && type < 4);
          const int parts = type == 1 ? 1 : type <= 3 ? 2 : 4;
          for (int p = 0; p < parts; ++p) {
            // Types 1 to 3 split the macroblock directly. Types 4 to 7 are searched through the
            // 8x8 driver, which is given one of the four 8x8 quarters and covers the smaller
            // blocks inside it.
            if (type <= 3)
              search_partition_motion(m, type, p, lambdas);
            else
              search_partition8x8_motion(m, type, p, lambdas);
            if (exact) {
              EXPECT_EQ(b.vid->motion_cost[type][0][0][p], 0)
                  << "mode " << mode << " dsr " << dsr << " type " << type << " part " << p;
            }
          }
          for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i) {
              const Mv v = b.slice->all_mv[0][0][type][j][i];
              const int slack = exact ? 0 : mode == 1 ? 4 : 1;
              ASSERT_LE(std::abs(v.mv_x - shift.mv_x), slack) << "mode " << mode << " type " << type << " shift " << shift.mv_x << "," << shift.mv_y << " got " << v.mv_x << "," << v.mv_y;
              ASSERT_LE(std::abs(v.mv_y - shift.mv_y), slack) << "mode " << mode << " type " << type;
            }
        }
      }
}

// The bi-predictive forms find the searched list's vector with the other
// list fixed at its own.
TEST(UmhexSearch, BipredFormsFindTheShiftedBlock) {
  for (int mode : {1, 2})
    for (const Mv shift : {Mv{12, -8}, Mv{-20, 16}}) {
      MeBench b(96, 96, YUV420, 8);
      b.inp->BiPredMotionEstimation = 1;
      b.inp->BiPredMESearchRange = 8;
      b.inp->QPPSlice = 28;
      UmhexOnBench on(b, mode);
      b.slice->slice_type = B_SLICE;
      StorablePicture* ref = b.picture(61, false, true);
      b.set_list(0, {ref});
      b.set_list(1, {ref});
      b.source_from(ref, shift);
      Macroblock* m = b.mb(14);
      if (mode == 1) UMHEX_set_qp_thresholds(b.vid, b.inp);
      for (int type : {1, 4}) {
        BlockSearchContext bsc;
        init_block_search_context(m, &bsc, type, 0, 0, 0, 0);
        load_source_block(b.vid, &bsc);
        // Both lists hold the same picture and the fixed vector is already the true shift, so its
        // prediction equals the source. The average of the two matches exactly when the searched
        // vector gets there as well, hence the expected cost of 0. The reach of 32 is the 8 sample
        // range in quarter samples, enough for the largest component, 20.
        const Mv pred{0, 0}, fixed = shift;
        Mv searched{0, 0};
        const distblk cost = mode == 1
            ? UMHEX_search_integer_bipred(m, 0, &pred, &pred, &searched, &fixed, &bsc, 32, DISTBLK_MAX, 0)
            : smpUMHEX_search_integer_bipred(m, 0, &pred, &pred, &searched, &fixed, &bsc, 32, DISTBLK_MAX, 0);
        EXPECT_EQ(cost, 0) << "mode " << mode << " type " << type;
        EXPECT_EQ(searched.mv_x, shift.mv_x) << "mode " << mode << " type " << type;
        EXPECT_EQ(searched.mv_y, shift.mv_y) << "mode " << mode << " type " << type;
        if (mode == 1) {
          // The integer search also records its best cost in the state, by block type and 4x4
          // position, so the stored value must agree with the one returned.
          EXPECT_EQ(on.u()->pic_cost_bipred_l0[type][m->blk4_y][m->blk4_x], 0);
        }
      }
    }
}
