// EPZS sub-sample refinement: a half-sample cross, diagonal points by the
// best two directions, and a quarter-sample stage that is skipped or cut
// short when the half-sample result is already good.
#include <algorithm>

#include "epzs.h"
#include "fatal.h"
#include "global.h"
#include "motion_search.h"
#include "slice.h"
#include "exit_codes.h"

namespace {

// Offsets are in quarter samples, so a step of 2 is half a sample. Index 0 is the centre, 1 to 4
// the cross and 5 to 8 the diagonals. Entry 9 repeats entry 5 so that a range such as 8 to 10 can
// wrap round and take both diagonals on the left.
constexpr int16_t kHalf[10][2] = {{0, 0},  {-2, 0}, {0, 2},  {2, 0},   {0, -2},
                                  {-2, 2}, {2, 2},  {2, -2}, {-2, -2}, {-2, 2}};
// Must keep the same order as kHalf, because both tables are indexed through kExtra.
constexpr int16_t kQuarter[10][2] = {{0, 0},  {-1, 0}, {0, 1},  {1, 0},   {0, -1},
                                     {-1, 1}, {1, 1},  {1, -1}, {-1, -1}, {-1, 1}};
// Extra points by (best, second) index: first index and end (excluded).
constexpr int kExtra[5][5][2] = {
    {{0, 0}, {8, 10}, {5, 7}, {6, 8}, {7, 9}},
    {{8, 10}, {0, 0}, {5, 6}, {8, 10}, {8, 9}},
    {{5, 7}, {5, 6}, {0, 0}, {6, 7}, {5, 7}},
    {{6, 8}, {6, 8}, {6, 7}, {0, 0}, {7, 8}},
    {{7, 9}, {8, 9}, {7, 9}, {7, 8}, {0, 0}},
};

// Sums are kept in 64 bits and narrowed only here, when they go to a cost function or back to the
// caller.
inline distblk sat(int64_t v) { return clip_distblk(v); }
inline bool same(Mv a, Mv b) { return a.mv_x == b.mv_x && a.mv_y == b.mv_y; }
inline Mv moved(Mv v, const int16_t (*table)[2], int i) {
  return Mv{(int16_t)(v.mv_x + table[i][0]), (int16_t)(v.mv_y + table[i][1])};
}

[[noreturn]] void missing(const char* what) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "EPZS refinement: %s", what);
  fatal_error(fatal_message_buffer, EXIT_INTERNAL);
}

// Best and second of a stage with their offset indexes.
struct Ranked {
  // Both indexes refer to the stage's offset table, and index 0 also stands for a starting cost
  // that was handed in rather than measured.
  int64_t best_cost, second_cost;
  int best, second;
  bool has_second;
  // A new best pushes the old one down to second. Ties do not replace, so of two equal candidates
  // the earlier keeps its place. With best 500 at index 0, offering 450 at index 3 leaves best 3
  // and second 0.
  void offer(int64_t k, int i) {
    if (k < best_cost) {
      second_cost = best_cost;
      second = best;
      has_second = true;
      best_cost = k;
      best = i;
    } else if (k < second_cost) {
      second_cost = k;
      second = i;
      has_second = true;
    }
  }
};

// The extra points of the range for (best, second) around v at one level
// (1 half, 2 quarter sample); a lower cost replaces the best.
template <typename Cost>
void extra_points(const Cost& cost, Ranked& r, Mv v, const int16_t (*table)[2], int level,
                  int64_t lambda) {
  // With best 1 (left) and second 2 (positive y) the range is 5 to 6, which is the one diagonal
  // between them. With second 0 it is 8 to 10, both diagonals on the left. Equal indexes give an
  // empty range. The row is picked before the loop, so changing r.best inside it does no harm.
  const int* range = kExtra[r.best][r.second];
  for (int i = range[0]; i < range[1]; ++i) {
    const Mv c = moved(v, table, i);
    const int64_t m = cost.motion(c, lambda);
    // A vector that already costs as much as the best is dropped before its distortion is
    // measured. The cap passed on is what the distortion may still use up.
    if (m < r.best_cost) {
      const int64_t k = m + cost.dist(level, c, r.best_cost - m);
      if (k < r.best_cost) {
        r.best_cost = k;
        r.best = i;
      }
    }
  }
}

// The refinement of one vector; Cost gives motion(v, lambda) and
// dist(level, v, cap). fixed_h and fixed_q are the fixed vector's motion
// costs of the bi-predictive form (0 for one list).
template <typename Cost>
int64_t refine(const Cost& cost, const VideoParams* p_Vid, const BlockSearchContext* bsc,
               const EpzsState* st, Mv* vp, Mv pred, int64_t given, const int* lambdas, bool bipred,
               int64_t fixed_h, int64_t fixed_q) {
  Mv v = *vp;
  const int64_t lh = lambdas[1], lq = lambdas[2];
  // The "good enough" limit of both stages, made of the threshold for this block type plus two
  // half-sample lambdas.
  const int64_t T = st->thres_subpel[bsc->block_type] + 2 * lh;
  const int reuse_f = p_Vid->reuse_fpel_dist_at_hpel, reuse_h = p_Vid->reuse_hpel_dist_at_qpel;

  // In the bi-predictive form the given cost includes the fixed vector's share. It is taken out
  // here so that candidates compare on the searched vector alone, and is added again on return.
  Ranked r{bipred ? given - fixed_h : given, DISTBLK_MAX, 0, 0, false};
  int start = reuse_f, n;
  if (bipred) {
    // The maximum means there is no usable cost for the centre, so the centre has to be measured
    // even when reuse is on.
    if (given == DISTBLK_MAX) start = 0;
    n = 5;
  } else {
    n = bsc->hpel_candidates;
    // When either reuse flag is off, at least the centre is tried. The upper bound of 5 leaves the
    // diagonals to extra_points, whose table has only five rows.
    if (!reuse_f || !reuse_h) n = std::max(n, 1);
    n = std::min(n, 5);
  }
  for (int i = start; i < n; ++i) {
    const Mv c = moved(v, kHalf, i);
    const int64_t m = cost.motion(c, lh);
    // Compared with the second, not the best, because the runner-up also steers the choice of
    // diagonals. With a second of 1000 and a motion cost of 120, the distortion gets a cap of 880.
    if (m < r.second_cost) r.offer(m + cost.dist(1, c, r.second_cost - m), i);
  }
  const bool at_pred = r.best == 0 && same(v, pred);
  // The block did not move and sits on its predictor, so a cost under the limit ends the search
  // without a quarter-sample stage.
  if (at_pred && r.best_cost < T) {
    *vp = v;
    return r.best_cost + fixed_h;
  }
  const bool extra = bipred ? bsc->hpel_candidates >= 9 : bsc->hpel_candidates > 8;
  if (extra && !at_pred && r.has_second && r.best < 5) extra_points(cost, r, v, kHalf, 1, lh);
  // From here the half-sample winner is the centre, and the quarter offsets count from it.
  if (r.best != 0) v = moved(v, kHalf, r.best);

  // Quarter-sample stage.
  const int count = bipred ? 5 : (r.best_cost >= T ? 5 : 1);
  Ranked q{r.best_cost, DISTBLK_MAX, 0, 0, false};
  if (!reuse_h) {
    // Leaves room for fixed_q, so that adding it on return gives at most DISTBLK_MAX when no
    // candidate is accepted.
    q.best_cost = DISTBLK_MAX - fixed_q;
    start = 0;
  } else {
    // Swaps the fixed vector's cost from the half-sample to the quarter-sample lambda. With a best
    // of 900, fixed_h 60 and fixed_q 50 this gives 910, and the return adds 50 to reach the true
    // total of 960.
    q.best_cost = bipred ? r.best_cost + fixed_h - fixed_q : r.best_cost;
    start = 1;
  }
  for (int i = start; i < count; ++i) {
    const Mv c = moved(v, kQuarter, i);
    const int64_t m = cost.motion(c, lq);
    if (m < q.second_cost) q.offer(m + cost.dist(2, c, q.second_cost - m), i);
  }
  // The diagonals are tried only while the cost is still above the limit, and not when the centre
  // won on the predictor itself.
  if (q.best_cost > T) {
    if (q.best == 0 && same(v, pred)) {
      *vp = v;
      return q.best_cost + fixed_q;
    }
    if (q.has_second) extra_points(cost, q, v, kQuarter, 2, lq);
  }
  if (q.best != 0) v = moved(v, kQuarter, q.best);
  *vp = v;
  return q.best_cost + fixed_q;
}

// Motion cost of a candidate against the predicted vector.
struct VectorBits {
  Mv pred;
  const int* mvbits;
  int limit;
  // Each component is charged for its distance from the predictor, not for its own size.
  int64_t motion(Mv v, int64_t lambda) const {
    return lambda * (mv_bits_at(mvbits, limit, v.mv_x - pred.mv_x) +
                     mv_bits_at(mvbits, limit, v.mv_y - pred.mv_y));
  }
};

struct SingleLevels : VectorBits {
  StorablePicture* ref;
  BlockSearchContext* bsc;
  distblk dist(int level, Mv v, int64_t cap) const {
    // Vectors are relative to the block. Adding its quarter-sample position gives the place in the
    // reference.
    return bsc->cost_single[level](ref, bsc, sat(cap), bsc->pos_qpel_x + v.mv_x,
                                   bsc->pos_qpel_y + v.mv_y);
  }
};

// Only v varies between calls. The fixed vector and its reference stay the same for the whole
// refinement.
struct BipredLevels : VectorBits {
  StorablePicture* ref_search;
  StorablePicture* ref_fixed;
  BlockSearchContext* bsc;
  Mv fixed;
  distblk dist(int level, Mv v, int64_t cap) const {
    return bsc->cost_bipred[level](ref_search, ref_fixed, bsc, sat(cap), bsc->pos_qpel_x + v.mv_x,
                                   bsc->pos_qpel_y + v.mv_y, bsc->pos_qpel_x + fixed.mv_x,
                                   bsc->pos_qpel_y + fixed.mv_y);
  }
};

const EpzsState* state_of(const Macroblock* mb) {
  const EpzsState* st = mb->cur_slice->epzs_state;
  if (!st) missing("the slice has no EPZS state");
  return st;
}

}  // namespace

distblk refine_EPZS_subpel(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc,
                           distblk min_cost, const int* lambdas) {
  const VideoParams* p_Vid = mb->p_Vid;
  const int list = bsc->search_list;
  const SingleLevels cost{{*pred, p_Vid->mvbits, p_Vid->mvd_limit},
                          search_reference(mb, list, bsc->search_ref), bsc};
  // min_cost must belong to the vector now in search_mv[list], since it serves as the cost of the
  // centre. That vector is overwritten with the result.
  return sat(refine(cost, p_Vid, bsc, state_of(mb), &bsc->search_mv[list], *pred, min_cost,
                    lambdas, false, 0, 0));
}

distblk refine_EPZS_subpel_bipred(Macroblock* mb, BlockSearchContext* bsc, int list,
                                  const Mv* pred_search, const Mv* pred_fixed, Mv* mv_search,
                                  const Mv* mv_fixed, distblk min_cost, const int* lambdas) {
  const VideoParams* p_Vid = mb->p_Vid;
  // The fixed side is taken from the other list at reference index 0.
  const BipredLevels cost{{*pred_search, p_Vid->mvbits, p_Vid->mvd_limit},
                          search_reference(mb, list, bsc->search_ref),
                          search_reference(mb, 1 - list, 0), bsc, *mv_fixed};
  const int* mvbits = p_Vid->mvbits;
  const int limit = p_Vid->mvd_limit;
  // The fixed vector is measured against its own predictor. The bit count does not change during
  // the search, but it is weighted twice because the two stages use different lambdas.
  const int fixed_bits = mv_bits_at(mvbits, limit, mv_fixed->mv_x - pred_fixed->mv_x) +
                         mv_bits_at(mvbits, limit, mv_fixed->mv_y - pred_fixed->mv_y);
  return sat(refine(cost, p_Vid, bsc, state_of(mb), mv_search, *pred_search, min_cost, lambdas,
                    true, (int64_t)lambdas[1] * fixed_bits, (int64_t)lambdas[2] * fixed_bits));
}
