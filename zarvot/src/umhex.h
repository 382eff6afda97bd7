// UMHexagonS (SearchMode 1) and simplified UMHexagonS (SearchMode 2): their
// states, the per-macroblock and per-block steps the mode decision and the
// search driver call, and the searches the driver installs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "macroblock.h"
#include "motion_search.h"
#include "zartypes.h"

struct VideoParams;
struct InputParams;
struct Macroblock;

// UMHexagonS state (VideoParams::p_UMHex). Costs are in the unit of the
// searches (32 x distortion + lambda x bits).
struct UmhexState {
  float beta_offset_full[8], beta_offset_stop[8];  // by block type 1..7
  int32_t size_block_type[8];  // range divisor by block type: 1 for 16x16, 2 for the others
  int32_t ref_scaled_valid;    // ref_scaled_mv holds a predictor
  int32_t stop_thres[8], hex_stop_thres[8], ref_skip_thres[8], dsr_thres[8];
  float hex_scale[8];
  // Full-sample positions costed by the integer search, [dy + half][dx + half]
  // in full samples from the centre ((2 half + 1) rows and columns).
  byte** search_map;
  int32_t search_map_half;
  byte** subpel_map;            // 7 x 7: [dy + 3][dx + 3] around the integer result
  distblk**** mb_ref_cost;      // [ref][block type 0..8][row 0..3][column 0..3] of the macroblock
  int32_t mb_ref_count;         // references of mb_ref_cost
  distblk*** pic_cost_l0;       // [block type 0..8][height / 4][width / 4]
  distblk*** pic_cost_l1;
  distblk** column_best_cost;   // [block type - 1][width / 4]
  distblk*** pic_cost_bipred_l0;  // with BiPredMotionEstimation only
  distblk*** pic_cost_bipred_l1;
  int32_t pic_rows4, pic_columns4;  // extent of the picture cost arrays
  int32_t predicted_sad;
  int32_t neighbour_sad[4];  // A, B, C, D
  int32_t bipred_mode;       // 1 while the bi-predictive search runs
  int32_t ref_scaled_mv[2];
  int32_t parent_mv[2];
  int32_t current_block_type;
  byte* flag_intra;  // per macroblock column (+1): the last macroblock there was intra
  int32_t intra_neighbour;
};

// Simplified UMHexagonS state (VideoParams::p_UMHexSMP).
struct SmpUmhexState {
  int32_t cross_thres_16x16;
  int32_t cross_thres;
  int32_t integer_stop_thres;
  int32_t subpel_skip_thres;
  int32_t subpel_stop_thres;
  byte** subpel_map;  // 7 x 7: [dy + 3][dx + 3] around the integer result
  int16_t parent_mv[2];
};

// Threshold shift by block type 0..7 of the simplified search.
extern const int smp_thres_shift[8];

// --- Shared by both searches ---
// Point sets in quarter samples, in search order.
inline constexpr int kUmhexDiamond[4][2] = {{-4, 0}, {4, 0}, {0, -4}, {0, 4}};
inline constexpr int kUmhexHexagon[6][2] = {{-8, 0}, {8, 0}, {-4, -8}, {4, 8}, {-4, 8}, {4, -8}};
// Parent block type of types 2..7.
inline constexpr int kUmhexParentType[8] = {0, 0, 1, 1, 2, 4, 4, 5};
// A vector component divided by 4 toward zero, times 4.
inline int umhex_rounded(int v) { return (v / 4) * 4; }

// lambda x the bits of the vector difference (dx, dy).
template <class Params>
inline int64_t umhex_mv_cost(const Params* p_Vid, int lambda, int dx, int dy) {
  return (int64_t)lambda * (mv_bits_at(p_Vid->mvbits, p_Vid->mvd_limit, dx) +
                            mv_bits_at(p_Vid->mvbits, p_Vid->mvd_limit, dy));
}
// The costs of one integer search of either form and its best so far: a
// single-reference cost, or with ref_fixed a two-reference cost with the
// fixed list's block at (fixed_x, fixed_y), whose motion cost is
// fixed_cost. Derived::test(x, y) applies the form's range and visit rules
// and calls cost_candidate.
template <class Derived>
struct UmhexSearchCore {
  const VideoParams* p_Vid;
  BlockSearchContext* bsc;
  StorablePicture* ref;
  StorablePicture* ref_fixed;  // bi-predictive search only
  int lambda;
  int pred_x, pred_y;
  int ctr_x, ctr_y;
  int64_t fixed_cost;
  int fixed_x, fixed_y;  // quarter samples
  distblk best;
  int best_x, best_y;

  // A search of reference search_ref of `list` from search_mv[list]; the
  // centre becomes the best when its cost, with the budget min_cost less
  // its motion cost, is below min_cost.
  void start_single(const Macroblock* mb, BlockSearchContext* b, const Mv* pred, int lam, int list,
                    distblk min_cost) {
    p_Vid = mb->p_Vid;
    bsc = b;
    ref = search_reference(mb, list, b->search_ref);
    lambda = lam;
    pred_x = pred->mv_x;
    pred_y = pred->mv_y;
    ctr_x = best_x = b->search_mv[list].mv_x;
    ctr_y = best_y = b->search_mv[list].mv_y;
    best = min_cost;
    const int64_t mc = motion_cost(ctr_x, ctr_y);
    if (mc < min_cost) {
      const int64_t cost = mc + distortion(ctr_x, ctr_y, (distblk)(min_cost - mc));
      if (cost < min_cost) best = (distblk)cost;
    }
  }
  // A bi-predictive search of `list` from mv_search, the other list's first
  // reference fixed at mv_fixed; the caller costs the centre.
  void start_bipred(const Macroblock* mb, BlockSearchContext* b, int list, const Mv* pred_search,
                    const Mv* pred_fixed, const Mv* mv_search, const Mv* mv_fixed, int lam) {
    p_Vid = mb->p_Vid;
    bsc = b;
    ref = search_reference(mb, list, b->search_ref);
    ref_fixed = search_reference(mb, list ^ 1, 0);
    lambda = lam;
    pred_x = pred_search->mv_x;
    pred_y = pred_search->mv_y;
    fixed_cost = umhex_mv_cost(p_Vid, lam, mv_fixed->mv_x - pred_fixed->mv_x,
                               mv_fixed->mv_y - pred_fixed->mv_y);
    fixed_x = b->pos_qpel_x + mv_fixed->mv_x;
    fixed_y = b->pos_qpel_y + mv_fixed->mv_y;
    ctr_x = best_x = mv_search->mv_x;
    ctr_y = best_y = mv_search->mv_y;
  }
  distblk distortion(int x, int y, distblk budget) const {
    const int px = bsc->pos_qpel_x + x, py = bsc->pos_qpel_y + y;
    if (ref_fixed) return bsc->cost_bipred[0](ref, ref_fixed, bsc, budget, px, py, fixed_x, fixed_y);
    return bsc->cost_single[0](ref, bsc, budget, px, py);
  }
  int64_t motion_cost(int x, int y) const {
    return umhex_mv_cost(p_Vid, lambda, x - pred_x, y - pred_y) + fixed_cost;
  }
  // (x, y), whose motion cost mc is below the best, becomes the best when
  // its cost is strictly lower.
  void cost_candidate(int x, int y, int64_t mc) {
    const int64_t cost = mc + distortion(x, y, (distblk)(best - mc));
    if (cost < best) {
      best = (distblk)cost;
      best_x = x;
      best_y = y;
    }
  }
  // The points around the best at the start of the pass.
  template <size_t N>
  void pass(const int (&points)[N][2]) {
    const int cx = best_x, cy = best_y;
    for (const auto& p : points) static_cast<Derived*>(this)->test(cx + p[0], cy + p[1]);
  }
  // Up to `passes` passes; ends after a pass that did not move the best.
  template <size_t N>
  void loop(const int (&points)[N][2], int passes) {
    for (int k = 0; k < passes; ++k) {
      const int cx = best_x, cy = best_y;
      pass(points);
      if (best_x == cx && best_y == cy) break;
    }
  }
};

// Whether the integer cost handed to a refinement that costs at the
// quarter-sample level may stand for the centre's cost there: only when
// the full-, half- and quarter-sample levels use one metric.
template <class Params>
inline bool umhex_integer_cost_reusable(const Params* p_Vid) {
  return p_Vid->reuse_fpel_dist_at_hpel && p_Vid->reuse_hpel_dist_at_qpel;
}

// --- UMHexagonS ---
int64_t UMHEX_get_mem(VideoParams* p_Vid, InputParams* p_Inp);
void UMHEX_release_mem(VideoParams* p_Vid, InputParams* p_Inp);
void UMHEX_init_block_factors(VideoParams* p_Vid);
// Per macroblock of a P, SP or B slice, at the start of its mode decision.
void UMHEX_set_qp_thresholds(VideoParams* p_Vid, InputParams* p_Inp);
void UMHEX_check_intra_neighbours(Macroblock* mb);
// Per macroblock at the close of its mode decision; list_size is the size
// of list field_list_offset.
void UMHEX_store_intra_flag(Macroblock* mb, int list_size);
// The block's predicted vector and, with UMHexDSR, its search window; the
// caller sets current_block_type and bipred_mode first.
void UMHEX_prepare_block(Macroblock* mb, Mv* pred, MotionRecord** motion, int ref, int list,
                         int block_x, int block_y, int block_width, int block_height,
                         BlockSearchContext* bsc);
void UMHEX_gather_predictors(Macroblock* mb, int ref, int list, int row4, int column4,
                             int block_type, Mv***** trial_vectors);
// --- Simplified UMHexagonS ---
void smpUMHEX_init_thresholds(VideoParams* p_Vid);
int64_t smpUMHEX_get_mem(VideoParams* p_Vid);
void smpUMHEX_release_mem(VideoParams* p_Vid);
void smpUMHEX_gather_predictors(Macroblock* mb, int ref, int list, int row4, int column4,
                                int block_type, Mv***** trial_vectors);

// --- The searches of both forms ---
// The driver installs them as the Macroblock members of the same types.
std::remove_pointer_t<IntegerSearchFn> UMHEX_search_integer, smpUMHEX_search_integer;
std::remove_pointer_t<BipredIntegerSearchFn> UMHEX_search_integer_bipred,
    smpUMHEX_search_integer_bipred;
std::remove_pointer_t<SubpelSearchFn> UMHEX_refine_subpel, smpUMHEX_refine_subpel;
// The quarter-sample pattern refinement of both forms around the integer
// result: the centre (when the handed cost cannot stand for it); unless the
// best is then below settle_below, the predictor offset (fx, fy) and up to
// three passes of `diamond` within 3 quarter samples, each position once,
// ending at once when the best drops below stop_below.
distblk umhex_refine_pattern(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc,
                             distblk min_cost, int lambda, byte** map,
                             const int (&diamond)[4][2], int fx, int fy, int64_t settle_below,
                             int64_t stop_below);
// Refinement stages, called with the quarter-sample lambda.
using UmhexSubpelStage = distblk(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc,
                                 distblk min_cost, int lambda);
UmhexSubpelStage UMHEX_search_subpel_pattern, smpUMHEX_search_subpel_16x16,
    smpUMHEX_search_subpel_pattern;
