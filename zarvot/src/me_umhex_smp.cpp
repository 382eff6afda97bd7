// Simplified UMHexagonS: fixed-threshold integer search (diamond, cross,
// hexagon, multi-level big hexagon, hexagon and diamond loops) without a
// map of visited positions, the 16x16 half/quarter spiral with early stops
// and the predictor-offset quarter-sample diamonds of smaller blocks.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "global.h"
#include "memalloc.h"
#include "slice.h"
#include "umhex.h"
#include "exit_codes.h"

// Right shift by block type that lowers the thresholds for the smaller partitions: with the set-up
// value 32000, type 1 compares against 32000, type 4 against 8000 and types 5 and 6 against 4000.
const int smp_thres_shift[8] = {0, 0, 1, 1, 2, 3, 3, 1};

namespace {

// Point sets in quarter samples, in search order.
constexpr int kBigHexagon[16][2] = {{-16, 0}, {16, 0},  {0, -16},  {0, 16},  {-16, -4}, {16, 4},
                                    {-16, 4}, {16, -4}, {-16, -8}, {16, 8},  {-16, 8},  {16, -8},
                                    {-8, -12}, {8, 12}, {-8, 12},  {8, -12}};
constexpr int kQpelDiamond[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};

// Ends in fatal_error when the state is missing. smpUMHEX_release_mem reads the pointer directly
// instead, because a missing state is acceptable there.
SmpUmhexState* smp_state(const VideoParams* p_Vid) {
  if (!p_Vid->p_UMHexSMP) fatal_error("motion search: the simplified UMHexagonS state is missing", EXIT_INTERNAL);
  return p_Vid->p_UMHexSMP;
}

// One integer search: candidates within r full samples of the centre on
// both axes (inclusive), a single or a two-reference cost.
struct SmpSearch : UmhexSearchCore<SmpSearch> {
  int r;

  void test(int x, int y) {
    // Coordinates are quarter samples and r is full samples. The shift drops the fraction, so with
    // r = 16 an offset of 67 still passes and 68 is rejected.
    if ((std::abs(x - ctr_x) >> 2) > r || (std::abs(y - ctr_y) >> 2) > r) return;
    // The vector cost comes first, so a candidate that already reaches the best on it alone never
    // pays for a distortion. Equality also loses, which keeps the earlier candidate.
    const int64_t mc = motion_cost(x, y);
    if (mc >= best) return;
    cost_candidate(x, y, mc);
  }
  // Up to r passes of the pattern around the best.
  template <size_t N>
  void loop(const int (&points)[N][2]) {
    // The qualifier is required: this member hides the base one of the same name.
    UmhexSearchCore::loop(points, r);
  }
  // Cross around b1, a hexagon pass, then every big-hexagon level around
  // the best after the hexagon pass.
  void coarse_stages() {
    // The cross centre is copied because a winning test moves best_x and best_y while the arms are
    // still being walked.
    const int bx = best_x, by = best_y;
    // Odd full-sample steps: r = 16 gives 1, 3 to 15, and r below 2 gives no cross.
    for (int i = 1; i <= r - 1; i += 2) {
      test(bx + 4 * i, by);
      test(bx - 4 * i, by);
      test(bx, by + 4 * i);
      test(bx, by - 4 * i);
    }
    pass(kUmhexHexagon);
    // Read again because the hexagon pass may have moved the best; all levels then share this
    // centre.
    const int cx = best_x, cy = best_y;
    // With r = 16 there are four levels, the last reaching 64 quarter samples along an axis; r
    // below 4 gives none. Points beyond r of the search centre are dropped by test.
    for (int level = 1; level <= r / 4; ++level)
      for (const auto& p : kBigHexagon) test(cx + level * p[0], cy + level * p[1]);
  }
};

// Steps of both integer searches after the centre; `scale` multiplies the
// best cost in the threshold tests (1 single, 8 / 4 bi-predictive).
void smp_stages(SmpSearch& h, const SmpUmhexState* st, int t, bool pred_nonzero, bool bipred) {
  const int s = smp_thres_shift[t & 7];
  const int64_t stop = st->integer_stop_thres >> s, cross = st->cross_thres >> s;
  // The factor applies to bi-prediction only, so a single search compares its plain cost both
  // times. The product is 64-bit to avoid overflow.
  auto scaled = [&](int64_t f) { return bipred ? f * (int64_t)h.best : (int64_t)h.best; };
  if (pred_nonzero) h.test(0, 0);
  // For type 1 with a best of 5000, a single search ends here after one diamond, while a
  // bi-predictive one compares 40000 with 32000 and goes on.
  if (scaled(8) < stop) {
    h.pass(kUmhexDiamond);
    return;
  }
  h.pass(kUmhexDiamond);
  // Type 1 has its own, unshifted and much lower limit (25600 against 224000), so it enters the
  // coarse stages sooner.
  if ((t == 1 && scaled(4) > st->cross_thres_16x16) || scaled(4) > cross) h.coarse_stages();
  // parent_mv is filled only for types from 2 up, so smpUMHEX_gather_predictors must have run for
  // this block first; otherwise an earlier block's parent would be tested.
  if (t >= 2) h.test(umhex_rounded(st->parent_mv[0]), umhex_rounded(st->parent_mv[1]));
  if (h.ctr_x != 0 || h.ctr_y != 0) {
    h.test(0, 0);
    h.pass(kUmhexDiamond);
  }
  // The factor is 4 here and 8 in the first test, so a type 1 bi-predictive best of 5000 passes
  // that one but now counts as 20000 and gets a single diamond instead of the loops.
  if (scaled(4) >= stop) {
    h.loop(kUmhexHexagon);
    h.loop(kUmhexDiamond);
  } else {
    h.pass(kUmhexDiamond);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

void smpUMHEX_init_thresholds(VideoParams* p_Vid) {
  // The values are for an unshifted block type; the searches scale them down when they read them.
  SmpUmhexState* st = smp_state(p_Vid);
  st->cross_thres_16x16 = 25600;
  st->cross_thres = 224000;
  st->integer_stop_thres = 32000;
  st->subpel_skip_thres = 32000;
  st->subpel_stop_thres = 12800;
}

int64_t smpUMHEX_get_mem(VideoParams* p_Vid) {
  return get_mem2D(&smp_state(p_Vid)->subpel_map, 7, 7);
}

void smpUMHEX_release_mem(VideoParams* p_Vid) {
  SmpUmhexState* st = p_Vid->p_UMHexSMP;
  if (!st) return;
  // The map goes before the structure that holds its pointer. Clearing the pointer afterwards
  // makes a second call return at once.
  if (st->subpel_map) free_mem2D(st->subpel_map);
  free(st);
  p_Vid->p_UMHexSMP = nullptr;
}

void smpUMHEX_gather_predictors(Macroblock* mb, int ref, int list, int row4, int column4,
                                int block_type, Mv***** trial_vectors) {
  if (block_type < 2) return;
  SmpUmhexState* st = smp_state(mb->p_Vid);
  // Takes the parent type's vector at the same 4x4 position and reference, so that type must
  // already have been searched.
  const Mv v = trial_vectors[list][ref][kUmhexParentType[block_type & 7]][row4][column4];
  st->parent_mv[0] = v.mv_x;
  st->parent_mv[1] = v.mv_y;
}

// ---------------------------------------------------------------------------
// Integer searches
// ---------------------------------------------------------------------------

distblk smpUMHEX_search_integer(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc,
                                distblk min_cost, int lambda) {
  const VideoParams* p_Vid = mb->p_Vid;
  const SmpUmhexState* st = smp_state(p_Vid);
  const int list = bsc->search_list;
  SmpSearch h{};
  h.start_single(mb, bsc, pred, lambda, list, min_cost);
  // Only max_x is read, so it limits both axes; 64 quarter samples give r = 16.
  h.r = bsc->search_window.max_x >> 2;
  smp_stages(h, st, bsc->block_type, pred->mv_x != 0 || pred->mv_y != 0, false);
  bsc->search_mv[list] = Mv{(int16_t)h.best_x, (int16_t)h.best_y};
  return h.best;
}

distblk smpUMHEX_search_integer_bipred(Macroblock* mb, int list, const Mv* pred_search,
                                       const Mv* pred_fixed, Mv* mv_search, const Mv* mv_fixed,
                                       BlockSearchContext* bsc, int range, distblk min_cost,
                                       int lambda) {
  const VideoParams* p_Vid = mb->p_Vid;
  const SmpUmhexState* st = smp_state(p_Vid);
  SmpSearch h{};
  h.start_bipred(mb, bsc, list, pred_search, pred_fixed, mv_search, mv_fixed, lambda);
  h.r = range >> 2;
  const int64_t cost =
      h.motion_cost(h.ctr_x, h.ctr_y) + h.distortion(h.ctr_x, h.ctr_y, DISTBLK_MAX);
  // When the centre does not beat min_cost, candidates still have to beat min_cost, and that value
  // is returned if none does.
  h.best = cost < min_cost ? (distblk)cost : min_cost;
  const bool pred_nonzero = pred_search->mv_x != 0 || pred_search->mv_y != 0 ||
                            pred_fixed->mv_x != 0 || pred_fixed->mv_y != 0;
  smp_stages(h, st, bsc->block_type, pred_nonzero, true);
  *mv_search = Mv{(int16_t)h.best_x, (int16_t)h.best_y};
  return h.best;
}

// ---------------------------------------------------------------------------
// Sub-sample refinement
// ---------------------------------------------------------------------------

distblk smpUMHEX_refine_subpel(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc,
                               distblk min_cost, const int* lambdas) {
  if (bsc->block_type < 2) return smpUMHEX_search_subpel_16x16(mb, pred, bsc, min_cost, lambdas[2]);
  return smpUMHEX_search_subpel_pattern(mb, pred, bsc, min_cost, lambdas[2]);
}

distblk smpUMHEX_search_subpel_16x16(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc,
                                     distblk min_cost, int lambda) {
  const VideoParams* p_Vid = mb->p_Vid;
  const SmpUmhexState* st = smp_state(p_Vid);
  const int list = bsc->search_list, t = bsc->block_type;
  const int s = smp_thres_shift[t & 7];
  StorablePicture* ref = search_reference(mb, list, bsc->search_ref);
  // A reference, so each stage moves the stored result and the next stage starts from it.
  Mv& v = bsc->search_mv[list];
  distblk best = min_cost;
  const int64_t stop = st->subpel_stop_thres >> s;

  // One stage over a spiral from `start`; the best index, 0 when none won.
  auto stage = [&](const Mv* spiral, int start, int end, bool bias) {
    const int cx = v.mv_x, cy = v.mv_y;
    int k = 0;
    end = std::min(end, p_Vid->spiral_length);
    for (int i = start; i < end; ++i) {
      const int x = cx + spiral[i].mv_x, y = cy + spiral[i].mv_y;
      const int64_t mc = umhex_mv_cost(p_Vid, lambda, x - pred->mv_x, y - pred->mv_y);
      if (mc >= best) continue;
      int64_t cost = mc + bsc->cost_single[2](ref, bsc, (distblk)(best - mc), bsc->pos_qpel_x + x,
                                              bsc->pos_qpel_y + y);
      // The zero-vector bonus, floored at 0: with lambda 100, a cost of 5000 becomes 3400 and one
      // of 1500 becomes 0.
      if (i == 0 && bias) cost = cost > 16 * (int64_t)lambda ? cost - 16 * (int64_t)lambda : 0;
      if (cost < best) {
        best = (distblk)cost;
        k = i;
      }
      if (best < stop) break;
    }
    if (k != 0) v = Mv{(int16_t)(cx + spiral[k].mv_x), (int16_t)(cy + spiral[k].mv_y)};
  };

  const bool bias = mb->p_Inp->RDOptimization == 0 && mb->cur_slice->slice_type != B_SLICE &&
                    bsc->search_ref == 0 && t == 1 && v.mv_x == 0 && v.mv_y == 0;
  // Both stages cost at the quarter-sample level: an integer cost of
  // another metric does not stand for the centre, which is costed again.
  const bool reuse = umhex_integer_cost_reusable(p_Vid);
  // Without reuse the centre must be costed again, so index 0 is included and at least one
  // candidate is kept even when hpel_candidates is 0.
  if (!reuse) best = DISTBLK_MAX;
  const int hstart = reuse ? 1 : 0;
  int hend = bsc->hpel_candidates;
  if (hstart == 0) hend = std::max(hend, 1);
  stage(p_Vid->spiral_hpel_search, hstart, hend, bias);

  // The quarter-sample stage is skipped only for a zero vector with a zero predictor and a cost
  // below the threshold.
  if (v.mv_x != 0 || v.mv_y != 0 || pred->mv_x != 0 || pred->mv_y != 0 ||
      best >= (st->subpel_skip_thres >> s)) {
    if (!p_Vid->reuse_hpel_dist_at_qpel) best = DISTBLK_MAX;
    stage(p_Vid->spiral_search, p_Vid->reuse_hpel_dist_at_qpel ? 1 : 0, bsc->qpel_candidates, false);
  }
  return best;
}

distblk smpUMHEX_search_subpel_pattern(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc,
                                       distblk min_cost, int lambda) {
  const SmpUmhexState* st = smp_state(mb->p_Vid);
  const int s = smp_thres_shift[bsc->block_type & 7];
  const Mv v = bsc->search_mv[bsc->search_list];
  // The remainder keeps its sign while the mask below does not: a difference of -5 gives -1 here
  // and 3 there. Both are 0 exactly for multiples of four.
  const int fx = (pred->mv_x - v.mv_x) % 4, fy = (pred->mv_y - v.mv_y) % 4;
  const int ux = (st->parent_mv[0] - v.mv_x) & 3, uy = (st->parent_mv[1] - v.mv_y) & 3;
  // A zero result with whole-sample predictor and parent offsets is final
  // below subpel_skip_thres.
  const bool whole = v.mv_x == 0 && v.mv_y == 0 && fx == 0 && fy == 0 && ux == 0 && uy == 0;
  // INT64_MIN is a limit no cost can fall below, which disables the early finish unless `whole`
  // holds.
  return umhex_refine_pattern(mb, pred, bsc, min_cost, lambda, st->subpel_map, kQpelDiamond, fx, fy,
                              whole ? (int64_t)(st->subpel_skip_thres >> s) : INT64_MIN,
                              st->subpel_stop_thres >> s);
}
