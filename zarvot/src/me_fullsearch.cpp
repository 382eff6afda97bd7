// Exhaustive integer-sample search over the spiral and the generic half- and
// quarter-sample refinement of one reference.
#include <algorithm>
#include <cstdlib>

#include "fatal.h"
#include "global.h"
#include "motion_search.h"
#include "slice.h"

namespace {

// The product is taken in 64 bits, so a large lambda cannot overflow an int.
inline int64_t vector_cost(const VideoParams* p_Vid, int lambda, int dx, int dy) {
  return (int64_t)lambda *
         (mv_bits_at(p_Vid->mvbits, p_Vid->mvd_limit, dx) +
          mv_bits_at(p_Vid->mvbits, p_Vid->mvd_limit, dy));
}

// The zero-vector bias of 16x16 P searches of reference 0 without RDO.
inline bool zero_bias(const Macroblock* mb, const BlockSearchContext* bsc) {
  return bsc->block_type == 1 && mb->p_Inp->RDOptimization == 0 &&
         mb->cur_slice->slice_type != B_SLICE && bsc->search_ref == 0;
}

}  // namespace

// Tests spiral offsets around search_mv, which the caller sets along with the window. When no
// candidate beats min_cost, it comes back unchanged and search_mv keeps its value.
distblk search_full_integer(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc,
                            distblk min_cost, int lambda) {
  const VideoParams* p_Vid = mb->p_Vid;
  StorablePicture* ref = search_reference(mb, bsc->search_list, bsc->search_ref);
  const int L = bsc->search_list;
  const Mv ctr = bsc->search_mv[L];
  const SearchWindow& w = bsc->search_window;
  int n;
  const bool alc = mb->alc_flag != 0;
  // Without alc the smaller side in full samples sets the count: 64 by 64 quarter samples give r =
  // 16 and 33 * 33 = 1089 candidates. With alc the larger side sets it unshifted, and the loop
  // drops points beyond either side.
  if (alc) {
    const int r = std::max(w.max_x, w.max_y);
    n = (2 * r + 1) * (2 * r + 1);
  } else {
    const int r = std::min(w.max_x, w.max_y) >> 2;
    n = (2 * r + 1) * (2 * r + 1);
  }
  n = std::clamp(n, 0, p_Vid->spiral_length);  // the table bounds every count
  const bool bias = zero_bias(mb, bsc);
  const int64_t bias_cost = 16 * (int64_t)lambda;
  const Mv* spiral = p_Vid->spiral_qpel_search;
  int best = 0;
  for (int i = 0; i < n; ++i) {
    if (alc && (std::abs(spiral[i].mv_x) > w.max_x || std::abs(spiral[i].mv_y) > w.max_y)) continue;
    const int vx = ctr.mv_x + spiral[i].mv_x, vy = ctr.mv_y + spiral[i].mv_y;
    int64_t mc = vector_cost(p_Vid, lambda, vx - pred->mv_x, vy - pred->mv_y);
    // The bias stops at zero to keep the vector cost non-negative: with lambda 4 it is 64, so a
    // cost of 100 becomes 36 and one of 40 becomes 0.
    if (bias && vx == 0 && vy == 0) mc = mc > bias_cost ? mc - bias_cost : 0;
    // A vector cost that already reaches the best total saves the distortion call; otherwise the
    // call gets the remaining budget. Ties keep the earlier candidate.
    if (mc < min_cost) {
      const distblk c = bsc->cost_single[0](ref, bsc, (distblk)(min_cost - mc),
                                            bsc->pos_qpel_x + vx, bsc->pos_qpel_y + vy);
      const int64_t cost = mc + c;
      if (cost < min_cost) {
        min_cost = (distblk)cost;
        best = i;
      }
    }
  }
  // Index 0 stands for a winning centre as well as for no winner, so entry 0 of the spiral has to
  // be the zero offset.
  if (best != 0)
    bsc->search_mv[L] = Mv{(int16_t)(ctr.mv_x + spiral[best].mv_x),
                           (int16_t)(ctr.mv_y + spiral[best].mv_y)};
  return min_cost;
}

distblk refine_subpel_spiral(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc,
                             distblk min_cost, const int* lambdas) {
  const VideoParams* p_Vid = mb->p_Vid;
  StorablePicture* ref = search_reference(mb, bsc->search_list, bsc->search_ref);
  const int L = bsc->search_list;
  // A reference into bsc: the half-sample winner written here becomes the centre of the
  // quarter-sample stage.
  Mv& v = bsc->search_mv[L];
  const int px = bsc->pos_qpel_x, py = bsc->pos_qpel_y;

  // Half-sample stage.
  {
    const int lambda = lambdas[1];
    // With reuse, min_cost already stands for the centre and entry 0 is skipped. Without it the
    // centre is costed again and has to beat min_cost like the others.
    const int start = p_Vid->reuse_fpel_dist_at_hpel ? 1 : 0;
    int end = bsc->hpel_candidates;
    if (!p_Vid->reuse_fpel_dist_at_hpel && bsc->hpel_candidates <= 0) end = 1;
    end = std::min(end, p_Vid->spiral_length);
    const bool bias = zero_bias(mb, bsc) && v.mv_x == 0 && v.mv_y == 0;
    const Mv* spiral = p_Vid->spiral_hpel_search;
    const Mv c = v;
    int best = 0;
    for (int i = start; i < end; ++i) {
      const int wx = c.mv_x + spiral[i].mv_x, wy = c.mv_y + spiral[i].mv_y;
      const int64_t mc = vector_cost(p_Vid, lambda, wx - pred->mv_x, wy - pred->mv_y);
      if (mc < min_cost) {
        int64_t cost = mc + bsc->cost_single[1](ref, bsc, (distblk)(min_cost - mc), px + wx, py + wy);
        if (i == 0 && bias) cost -= 16 * (int64_t)lambda;
        if (cost < min_cost) {
          min_cost = (distblk)cost;
          best = i;
        }
      }
    }
    if (best != 0)
      v = Mv{(int16_t)(c.mv_x + spiral[best].mv_x), (int16_t)(c.mv_y + spiral[best].mv_y)};
  }

  // Quarter-sample stage.
  const int lambda = lambdas[2];
  const int start = p_Vid->reuse_hpel_dist_at_qpel ? 1 : 0;
  // Without reuse the half-sample cost is dropped and the centre competes afresh, so the result
  // can exceed min_cost. At least one candidate is then needed to get a real cost.
  distblk result = p_Vid->reuse_hpel_dist_at_qpel ? min_cost : DISTBLK_MAX;
  const int end = std::min((int)bsc->qpel_candidates, p_Vid->spiral_length);
  const Mv* spiral = p_Vid->spiral_search;
  const Mv c = v;
  int best = 0;
  for (int i = start; i < end; ++i) {
    const int wx = c.mv_x + spiral[i].mv_x, wy = c.mv_y + spiral[i].mv_y;
    const int64_t mc = vector_cost(p_Vid, lambda, wx - pred->mv_x, wy - pred->mv_y);
    if (mc < result) {
      const int64_t cost =
          mc + bsc->cost_single[2](ref, bsc, (distblk)(result - mc), px + wx, py + wy);
      if (cost < result) {
        result = (distblk)cost;
        best = i;
      }
    }
  }
  if (best != 0)
    v = Mv{(int16_t)(c.mv_x + spiral[best].mv_x), (int16_t)(c.mv_y + spiral[best].mv_y)};
  return result;
}
