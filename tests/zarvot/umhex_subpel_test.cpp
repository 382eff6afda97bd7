// Sub-sample refinements of both UMHexagonS searches: the integer cost that
// the driver hands over stands for the centre only when the three levels
// use one metric; otherwise the centre is costed again at the quarter-sample
// level, so that a quarter-sample candidate can win against it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "global.h"
#include "motion_search.h"
#include "search_bench.h"
#include "slice.h"
#include "umhex.h"

namespace {

// Quarter-level costs by offset from the block position; offsets not in
// the table cost `other`. Every request is recorded.
std::map<std::pair<int, int>, distblk> g_costs;
distblk g_other;
std::vector<std::pair<int, int>> g_asked;

distblk table_cost(StorablePicture*, BlockSearchContext* bsc, distblk budget, int x, int y) {
  const std::pair<int, int> at{x - bsc->pos_qpel_x, y - bsc->pos_qpel_y};
  g_asked.push_back(at);
  const auto it = g_costs.find(at);
  const distblk c = it == g_costs.end() ? g_other : it->second;
  return c > budget ? budget : c;
}

// A P slice of one 32x32 frame with the motion-search tables of
// SearchRange 4, both UMHexagonS states and one (never read) reference.
struct RefineBench : zartest::SearchBench {
  RefineBench() : SearchBench(32, 32, YUV420, P_SLICE, 1, false) {
    inp->SearchRange = 4;
    inp->RDOptimization = 1;
    inp->SearchMode = 2;
    update_mv_limits(vid, 0);
    Init_Motion_Search_Module(vid, inp);
    vid->p_UMHexSMP = (SmpUmhexState*)calloc(1, sizeof(SmpUmhexState));
    smpUMHEX_init_thresholds(vid);
    smpUMHEX_get_mem(vid);
    vid->p_UMHex = (UmhexState*)calloc(1, sizeof(UmhexState));
    vid->p_UMHex->subpel_map = vid->p_UMHexSMP->subpel_map;  // one 7 x 7 map serves both
    set_list(0, {add_picture()});
  }
  ~RefineBench() {
    free(vid->p_UMHex);
    vid->p_UMHex = nullptr;
    smpUMHEX_release_mem(vid);
    free_motion_search_module(vid, inp);
  }
  Macroblock* mb() { return &mbs[0]; }
  BlockSearchContext context(int block_type, Mv v) const {
    BlockSearchContext bsc{};
    bsc.p_Vid = vid;
    bsc.block_type = (int16_t)block_type;
    bsc.pos_qpel_x = 64;
    bsc.pos_qpel_y = 64;
    bsc.search_list = 0;
    bsc.search_ref = 0;
    bsc.search_mv[0] = v;
    bsc.hpel_candidates = bsc.qpel_candidates = 9;
    bsc.cost_single[2] = table_cost;
    return bsc;
  }
};

enum class Refinement { UmhexPattern, SmpPattern, Smp16x16 };

// The integer result (8, 4), its predicted vector equal to it, its integer
// cost 1000, below every quarter-level cost. Quarter-level
// costs (all above the simplified search's early stops): the centre 20000,
// one position lower. Only with one metric on all levels does the handed
// cost stand for the centre and keep the integer result.
struct Case {
  const char* name;
  Refinement refinement;
  int block_type;
  int fpel_at_hpel, hpel_at_qpel;  // reuse flags
  std::pair<int, int> winner;      // quarter-level position that is lower
  Mv expected;
  distblk expected_cost;
};

TEST(UmhexRefinement, HandedIntegerCostStandsForTheCentreOnlyWithOneMetric) {
  const Case cases[] = {
      {"UMHex pattern, one metric", Refinement::UmhexPattern, 5, 1, 1, {9, 4}, {8, 4}, 1000},
      {"UMHex pattern, SATD at quarter level", Refinement::UmhexPattern, 5, 1, 0, {9, 4}, {9, 4}, 15000},
      {"UMHex pattern, SATD at half level", Refinement::UmhexPattern, 7, 0, 1, {8, 3}, {8, 3}, 15000},
      {"simplified pattern, one metric", Refinement::SmpPattern, 4, 1, 1, {9, 4}, {8, 4}, 1000},
      {"simplified pattern, SATD at quarter level", Refinement::SmpPattern, 4, 1, 0, {9, 4}, {9, 4}, 15000},
      {"simplified 16x16, one metric", Refinement::Smp16x16, 1, 1, 1, {10, 4}, {8, 4}, 1000},
      {"simplified 16x16, SATD at quarter level", Refinement::Smp16x16, 1, 1, 0, {10, 4}, {10, 4}, 15000},
      {"simplified 16x16, SATD at half level", Refinement::Smp16x16, 1, 0, 1, {8, 6}, {8, 6}, 15000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefineBench b;
    b.vid->reuse_fpel_dist_at_hpel = (int16_t)c.fpel_at_hpel;
    b.vid->reuse_hpel_dist_at_qpel = (int16_t)c.hpel_at_qpel;
    g_costs = {{{8, 4}, 20000}, {c.winner, 15000}};
    g_other = 30000;
    g_asked.clear();
    const Mv v{8, 4};
    BlockSearchContext bsc = b.context(c.block_type, v);
    const Mv pred = v;
    // The driver hands the integer cost over when the full- and half-sample
    // metrics agree, else 2^31 - 1.
    const distblk given = c.fpel_at_hpel ? 1000 : DISTBLK_MAX;
    const int lambdas[3] = {0, 0, 0};
    distblk cost = 0;
    switch (c.refinement) {
      case Refinement::UmhexPattern:
        cost = UMHEX_refine_subpel(b.mb(), &pred, &bsc, given, lambdas);
        break;
      case Refinement::SmpPattern:
        b.vid->p_UMHexSMP->parent_mv[0] = 8;
        b.vid->p_UMHexSMP->parent_mv[1] = 4;
        cost = smpUMHEX_refine_subpel(b.mb(), &pred, &bsc, given, lambdas);
        break;
      case Refinement::Smp16x16:
        cost = smpUMHEX_refine_subpel(b.mb(), &pred, &bsc, given, lambdas);
        break;
    }
    EXPECT_EQ(cost, c.expected_cost);
    EXPECT_EQ(bsc.search_mv[0].mv_x, c.expected.mv_x);
    EXPECT_EQ(bsc.search_mv[0].mv_y, c.expected.mv_y);
    const bool one_metric = c.fpel_at_hpel && c.hpel_at_qpel;
    ASSERT_FALSE(g_asked.empty());
    EXPECT_EQ(g_asked.front() == std::make_pair(8, 4), !one_metric)
        << "the centre is costed first exactly when the handed cost cannot stand for it";
  }
}

}  // namespace
