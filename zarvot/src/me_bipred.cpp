// Iterative bi-predictive search of a block: the vector of one list moves
// while the other list's vector stays fixed, alternately, in a window that
// halves with every iteration; the exhaustive two-list integer search, the
// two-list spiral refinement and the partition cost of the pairs found.
#include <algorithm>

#include "fatal.h"
#include "global.h"
#include "mb_layer.h"
#include "mc_prediction.h"
#include "motion_search.h"
#include "slice.h"
#include "standins.h"
#include "umhex.h"
#include "exit_codes.h"

namespace {

// Both tables are indexed by block type. Types 0 and 1 are both 16x16, and types 5 to 7 are the
// splits of an 8x8 block, so type 5 is 8 wide and 4 high.
constexpr int kBlockWidth[8] = {16, 16, 16, 8, 8, 8, 4, 4};
constexpr int kBlockHeight[8] = {16, 16, 8, 16, 8, 4, 8, 4};

inline int vector_bits(const VideoParams* p_Vid, const Mv& v, const Mv& pred) {
  return mv_bits_at(p_Vid->mvbits, p_Vid->mvd_limit, v.mv_x - pred.mv_x) +
         mv_bits_at(p_Vid->mvbits, p_Vid->mvd_limit, v.mv_y - pred.mv_y);
}

// Rounds each component to the nearest multiple of four quarter samples, with ties going up: 5
// becomes 4, 6 becomes 8 and -6 becomes -4.
inline Mv full_sample(Mv v) {
  return Mv{(int16_t)((v.mv_x + 2) & ~3), (int16_t)((v.mv_y + 2) & ~3)};
}

inline bool same(const Mv& a, const Mv& b) { return a.mv_x == b.mv_x && a.mv_y == b.mv_y; }

// Gives null while there is no reconstructed picture; the result is handed on unchecked to the
// predictor calls.
inline MotionRecord** motion_records_of(const Macroblock* mb) {
  const StorablePicture* picture = mb->p_Vid->recon_picture;
  return picture ? picture->mv_info : nullptr;
}

// One spiral stage of the two-list refinement around *v: candidates
// start .. end - 1 of `spiral`, priced against *best_cost; returns whether
// the vector moved.
void refine_stage(const VideoParams* p_Vid, BlockSearchContext* bsc, BipredCostFn cost_fn,
                  StorablePicture* ref_search, StorablePicture* ref_fixed, const Mv* spiral,
                  int start, int end, int lambda, int fixed_bits, const Mv& pred, Mv* v,
                  const Mv& fixed, distblk* best_cost) {
  const int px = bsc->pos_qpel_x, py = bsc->pos_qpel_y;
  const int fx = px + fixed.mv_x, fy = py + fixed.mv_y;
  // The centre is copied because every offset counts from the stage's starting vector; *v is
  // written only after the loop.
  const Mv c = *v;
  distblk min_cost = *best_cost;
  // Index 0 stands for the centre, so a final 0 leaves *v alone, whether the centre won or no
  // candidate beat the incoming cost.
  int best = 0;
  for (int i = start; i < end; ++i) {
    const Mv w{(int16_t)(c.mv_x + spiral[i].mv_x), (int16_t)(c.mv_y + spiral[i].mv_y)};
    const int64_t mc = (int64_t)lambda * (vector_bits(p_Vid, w, pred) + fixed_bits);
    // The vector rate alone can rule a candidate out before any samples are read. Otherwise the
    // cost function gets only what is left of the best cost. The block-matching costs return that
    // budget unchanged once they exceed it: with a best of 1000 and a rate of 300 the budget is
    // 700, the sum is 1000 again, and the strict comparison below rejects it.
    if (mc < min_cost) {
      const int64_t cost = mc + cost_fn(ref_search, ref_fixed, bsc, (distblk)(min_cost - mc),
                                        px + w.mv_x, py + w.mv_y, fx, fy);
      if (cost < min_cost) {
        min_cost = (distblk)cost;
        best = i;
      }
    }
  }
  if (best != 0) *v = Mv{(int16_t)(c.mv_x + spiral[best].mv_x), (int16_t)(c.mv_y + spiral[best].mv_y)};
  *best_cost = min_cost;
}

}  // namespace

distblk search_full_integer_bipred(Macroblock* mb, int list, const Mv* pred_search,
                                   const Mv* pred_fixed, Mv* mv_search, const Mv* mv_fixed,
                                   BlockSearchContext* bsc, int range, distblk min_cost,
                                   int lambda) {
  const VideoParams* p_Vid = mb->p_Vid;
  // The searched list uses the context's reference index, while the fixed list is always read at
  // reference 0.
  StorablePicture* ref_search = search_reference(mb, list, bsc->search_ref);
  StorablePicture* ref_fixed = search_reference(mb, 1 - list, 0);
  const int r = range >> 2;
  // A radius of r full samples allows as many candidates as a square of side 2r + 1 holds, capped
  // by the spiral table. A range of 16 quarter samples gives r = 4 and 81 candidates; a negative
  // range gives none, and then the vector and min_cost come back unchanged.
  const int n = r < 0 ? 0 : std::min((2 * r + 1) * (2 * r + 1), p_Vid->spiral_length);
  const Mv ctr = *mv_search;
  const Mv* spiral = p_Vid->spiral_qpel_search;  // full-sample offsets in quarter samples
  // The fixed vector's bits are the same for every candidate, but they are included so that the
  // cost covers the whole pair and can be compared when the two lists swap roles.
  const int fixed_bits = vector_bits(p_Vid, *mv_fixed, *pred_fixed);
  const int px = bsc->pos_qpel_x, py = bsc->pos_qpel_y;
  const int fx = px + mv_fixed->mv_x, fy = py + mv_fixed->mv_y;
  const BipredCostFn cost_fn = bsc->cost_bipred[0];
  int best = 0;
  for (int i = 0; i < n; ++i) {
    const Mv v{(int16_t)(ctr.mv_x + spiral[i].mv_x), (int16_t)(ctr.mv_y + spiral[i].mv_y)};
    const int64_t mc = (int64_t)lambda * (vector_bits(p_Vid, v, *pred_search) + fixed_bits);
    if (mc < min_cost) {
      const int64_t cost = mc + cost_fn(ref_search, ref_fixed, bsc, (distblk)(min_cost - mc),
                                        px + v.mv_x, py + v.mv_y, fx, fy);
      if (cost < min_cost) {
        min_cost = (distblk)cost;
        best = i;
      }
    }
  }
  // The vector moves only if a candidate other than the centre was strictly cheaper than the cost
  // passed in; on a tie the earlier candidate stays.
  if (best != 0)
    *mv_search = Mv{(int16_t)(ctr.mv_x + spiral[best].mv_x), (int16_t)(ctr.mv_y + spiral[best].mv_y)};
  return min_cost;
}

distblk refine_subpel_spiral_bipred(Macroblock* mb, BlockSearchContext* bsc, int list,
                                    const Mv* pred_search, const Mv* pred_fixed, Mv* mv_search,
                                    const Mv* mv_fixed, distblk min_cost, const int* lambdas) {
  const VideoParams* p_Vid = mb->p_Vid;
  StorablePicture* ref_search = search_reference(mb, list, bsc->search_ref);
  StorablePicture* ref_fixed = search_reference(mb, 1 - list, 0);
  const int fixed_bits = vector_bits(p_Vid, *mv_fixed, *pred_fixed);

  // Half-sample stage; a budget of DISTBLK_MAX prices the centre again.
  const int hstart = min_cost == DISTBLK_MAX ? 0 : p_Vid->reuse_fpel_dist_at_hpel ? 1 : 0;
  int hend = bsc->hpel_candidates;
  // When the integer cost is not reused, the centre still has to be priced with the half-sample
  // measure, so at least one candidate is kept even if none is configured.
  if (!p_Vid->reuse_fpel_dist_at_hpel && bsc->hpel_candidates <= 0) hend = 1;
  hend = std::min(hend, p_Vid->spiral_length);
  // Updates both *mv_search and min_cost, and the quarter-sample stage below starts from these.
  refine_stage(p_Vid, bsc, bsc->cost_bipred[1], ref_search, ref_fixed, p_Vid->spiral_hpel_search,
               hstart, hend, lambdas[1], fixed_bits, *pred_search, mv_search, *mv_fixed, &min_cost);

  // Quarter-sample stage.
  const int qstart = p_Vid->reuse_hpel_dist_at_qpel ? 1 : 0;
  // Without reuse the half-sample cost is dropped, and candidate 0 prices the centre afresh with
  // the quarter-sample measure and lambda, so costs of two different measures are never compared.
  distblk result = p_Vid->reuse_hpel_dist_at_qpel ? min_cost : DISTBLK_MAX;
  const int qend = std::min((int)bsc->qpel_candidates, p_Vid->spiral_length);
  refine_stage(p_Vid, bsc, bsc->cost_bipred[2], ref_search, ref_fixed, p_Vid->spiral_search, qstart,
               qend, lambdas[2], fixed_bits, *pred_search, mv_search, *mv_fixed, &result);
  return result;
}

void load_bipred_search_weights(Slice* slice, BlockSearchContext* bsc, int with_chroma,
                                int searched_list, int list_offset, int ref) {
  // Neutral weights: with a denominator above 0 they make the weighted pair equal to the plain
  // rounded average. For a denominator of 5 both weights are 32, and samples 10 and 13 give (320 +
  // 416 + 32) >> 6 = 12, the same as (10 + 13 + 1) >> 1.
  if (!bsc->use_weights) {
    bsc->bi_weight_search = bsc->bi_weight_fixed = (int16_t)(1 << slice->luma_log_weight_denom);
    bsc->bi_offset = 0;
    if (with_chroma) {
      const int16_t w = (int16_t)(1 << slice->chroma_log_weight_denom);
      for (int k = 0; k < 2; ++k) {
        bsc->bi_weight_search_cr[k] = bsc->bi_weight_fixed_cr[k] = w;
        bsc->bi_offset_cr[k] = 0;
      }
    }
    return;
  }
  const int lo = list_offset;
  // The lists are used in pairs, lo and lo + 1, so both indices must be in range before the tables
  // are read.
  if (!slice->wbp_weight || !slice->wp_offset || lo < 0 || lo + 1 >= NUM_SLICE_LISTS || ref < 0 ||
      ref >= MAX_WP_REFS || (searched_list != 0 && searched_list != 1))
    fatal_error("bi-predictive search: no weights for the searched reference", EXIT_INTERNAL);
  int16_t**** wbp = slice->wbp_weight;
  int16_t*** off = slice->wp_offset;
  // The weight table is indexed by list, then by the list 0 reference, then by the list 1
  // reference. The searched reference therefore goes into the slot of its own list and 0 into the
  // other. The offset is the rounded mean of two entries, so 3 and 4 give 4.
  auto take = [&](int c, int16_t* ws, int16_t* wf, int16_t* o) {
    if (searched_list == 0) {
      *ws = wbp[lo][ref][0][c];
      *wf = wbp[lo + 1][ref][0][c];
      *o = (int16_t)((off[lo + 1][ref][c] + off[lo][ref][c] + 1) >> 1);
    } else {
      *ws = wbp[lo + 1][0][ref][c];
      *wf = wbp[lo][0][ref][c];
      *o = (int16_t)((off[lo + 1][0][c] + off[lo][0][c] + 1) >> 1);
    }
  };
  take(0, &bsc->bi_weight_search, &bsc->bi_weight_fixed, &bsc->bi_offset);
  if (with_chroma)
    for (int k = 0; k < 2; ++k)
      take(k + 1, &bsc->bi_weight_search_cr[k], &bsc->bi_weight_fixed_cr[k], &bsc->bi_offset_cr[k]);
}

distblk search_block_bipred(Macroblock* mb, BlockSearchContext* bsc, const Mv* pred, int x, int y,
                            const int* motion_lambdas_q5) {
  VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  Slice* s = mb->cur_slice;
  const int type = bsc->block_type;
  if (!s->bipred_mv || type < 1 || type >= NUM_ME_BLOCK_TYPES || bsc->search_ref < 0 ||
      bsc->search_ref >= s->list_capacity || (bsc->search_list != 0 && bsc->search_list != 1))
    fatal_error("bi-predictive search: no vector store for the block", EXIT_INTERNAL);
  if (!mb->bipred_integer_search || !mb->bipred_subpel_search)
    fatal_error("bi-predictive search: no search is installed", EXIT_INTERNAL);
  // L is the list whose vector the caller already found, O the opposite one. The arrays pr and v
  // below are indexed by list number, not by role.
  const int L = bsc->search_list, O = 1 - L;
  // Results that started from list 0 go into set 1 and those from list 1 into set 0;
  // cost_of_bipred_search_block must be given the same set number to find them.
  const int set = L == 0 ? 1 : 0;
  const int w = bsc->block_width, h = bsc->block_height;
  MotionRecord** motion = motion_records_of(mb);

  // The neighbours have to be fetched, and filtered where depth-based prediction is on, before the
  // prediction for list O is made from them.
  fetch_mvp_neighbours(mb, bsc->block_neighbours, x, y, w);
  if (s->depth_based_mvp_flag)
    filter_mvp_neighbours_by_reference_view(mb, bsc->block_neighbours, motion, O, 0);
  Mv pr[2];
  pr[L] = *pred;
  pr[O] = Mv{0, 0};
  if (p_Inp->SearchMode == 1) {
    if (!p_Vid->p_UMHex) fatal_error("bi-predictive search: the UMHexagonS state is missing", EXIT_INTERNAL);
    p_Vid->p_UMHex->bipred_mode = 1;
    UMHEX_prepare_block(mb, &pr[O], motion, 0, O, x, y, w, h, bsc);
  } else {
    if (!mb->mvp.mv_predictor) fatal_error("bi-predictive search: no vector predictor is installed", EXIT_INTERNAL);
    mb->mvp.mv_predictor(&mb->mvp, bsc->block_neighbours, &pr[O], 0, motion, O, x, y, w, h,
                         s->depth_based_mvp_flag);
  }

  Mv v[2];
  if (p_Inp->SearchMode == 3 && p_Inp->EPZSSubPelGrid) {
    v[L] = bsc->search_mv[L];
    v[O] = pr[O];
  } else {
    // The integer search adds full-sample offsets to its centre, so rounding the start keeps all
    // its candidates on full-sample positions. The EPZS sub-sample grid case above keeps the
    // quarter-sample start instead.
    v[L] = full_sample(bsc->search_mv[L]);
    v[O] = full_sample(pr[O]);
  }

  // Integer iterations: list O first, then L, O, ... against the other.
  distblk cost = DISTBLK_MAX;
  bsc->bipred_iteration = 0;
  // Declared outside the loop because the sub-sample refinement needs to know which list was
  // searched last.
  int searched = O;
  for (;;) {
    searched = (bsc->bipred_iteration & 1) ? L : O;
    const int fixed = 1 - searched;
    // Reloaded in every iteration, since the searched and fixed weights change places with the
    // lists.
    load_bipred_search_weights(s, bsc, bsc->use_chroma, searched, mb->field_list_offset,
                               bsc->search_ref);
    // In quarter samples: a configured range of 16 gives 64, 32, 16 and so on, which the search
    // turns into radii of 16, 8 and 4.
    const int range = (p_Inp->BiPredMESearchRange * 4) >> bsc->bipred_iteration;
    const Mv before = v[searched];
    // The cost of the previous iteration is the bound for this one, so the vector moves only for a
    // strictly better pair.
    cost = mb->bipred_integer_search(mb, searched, &pr[searched], &pr[fixed], &v[searched],
                                     &v[fixed], bsc, range, cost, motion_lambdas_q5[0]);
    // An unmoved vector ends the alternation, but not in iteration 0, because list L has not yet
    // been tried against list O by then.
    if (bsc->bipred_iteration > 0 && same(v[searched], before)) break;
    // Allows at most BiPredMERefinements + 1 iterations; a setting of 0 searches list O alone.
    if (++bsc->bipred_iteration > p_Inp->BiPredMERefinements) break;
  }

  if (!p_Inp->DisableSubpelME && p_Inp->BiPredMESubPel) {
    const int S = searched, F = 1 - S;
    // The integer cost serves as the budget only if it may be reused; DISTBLK_MAX makes the
    // refinement price its centre again.
    distblk budget = p_Vid->reuse_fpel_dist_at_hpel ? cost : DISTBLK_MAX;
    load_bipred_search_weights(s, bsc, bsc->use_chroma, S, mb->field_list_offset, bsc->search_ref);
    cost = mb->bipred_subpel_search(mb, bsc, S, &pr[S], &pr[F], &v[S], &v[F], budget,
                                    motion_lambdas_q5);
    // With the value 2 the other list is refined as well, against the vector that has just been
    // refined.
    if (p_Inp->BiPredMESubPel == 2) {
      budget = p_Vid->reuse_hpel_dist_at_qpel ? cost : DISTBLK_MAX;
      load_bipred_search_weights(s, bsc, bsc->use_chroma, F, mb->field_list_offset,
                                 bsc->search_ref);
      cost = mb->bipred_subpel_search(mb, bsc, F, &pr[F], &pr[S], &v[F], &v[S], budget,
                                      motion_lambdas_q5);
    }
  }
  for (Mv& m : v) clip_mv_to_range(p_Vid, 0, &m, 2);

  // Both vectors are written to every 4x4 cell the block covers, so later readers can look up any
  // cell. An 8x16 block at x = 8, y = 0 fills columns 2 and 3 of rows 0 to 3.
  for (int l = 0; l < 2; ++l) {
    Mv** rows = s->bipred_mv[set][l][bsc->search_ref][type];
    for (int j = y >> 2; j < (y + h) >> 2; ++j)
      for (int i = x >> 2; i < (x + w) >> 2; ++i) rows[j][i] = v[l];
  }
  return cost;
}

distblk cost_of_bipred_search_block(Macroblock* mb, int block_type, int block, int ref_l0,
                                    int ref_l1, int lambda, int set) {
  VideoParams* p_Vid = mb->p_Vid;
  Slice* s = mb->cur_slice;
  // Types 5 to 7 lie inside an 8x8 partition, so `block` counts 8x8 blocks for them and the cost
  // covers all sub-blocks of that one.
  const int part = std::min(block_type, 4);
  const int per_row = part == 1 || part == 2 ? 1 : 2;
  const int parts = part == 1 ? 1 : part == 4 ? 4 : 2;
  if (block_type < 1 || block_type > 7 || block < 0 || block >= parts || set < 0 || set > 1 ||
      ref_l0 < 0 || ref_l1 < 0 || ref_l0 >= s->list_capacity || ref_l1 >= s->list_capacity ||
      !s->bipred_mv)
    fatal_error("partition cost: no bi-predictive search vectors for the block", EXIT_INTERNAL);
  const int pw = kBlockWidth[part] / 4, ph = kBlockHeight[part] / 4;  // rectangle in 4x4 units
  // Block 1 of a 16x8 split starts at column 0, row 2; block 3 of the 8x8 split starts at column
  // 2, row 2.
  const int c4 = (block % per_row) * pw, r4 = (block / per_row) * ph;
  const int sx = kBlockWidth[block_type] / 4, sy = kBlockHeight[block_type] / 4;
  Mv****** sets = s->bipred_mv;
  int bits = mv_bits_cost_of_block(mb, sets[set][0][ref_l0][block_type], 0, ref_l0, r4, c4, ph, sy,
                                   pw, sx, 0);
  // The list 0 bits go in as the last argument, and the result replaces them as the total for both
  // lists.
  bits = mv_bits_cost_of_block(mb, sets[set][1][ref_l1][block_type], 1, ref_l1, r4, c4, ph, sy, pw,
                               sx, bits);
  int64_t cost = (int64_t)lambda * bits;
  // All sub-blocks are predicted before any distortion is measured, because an 8x8 tile can span
  // more than one prediction block.
  for (int j = r4; j < r4 + ph; j += sy)
    for (int i = c4; i < c4 + pw; i += sx)
      predict_luma_block_for_cost(mb, 4 * i, 4 * j, 4 * sx, 4 * sy, block_type, block_type, ref_l0,
                                  ref_l1, set);
  // Tiles of 8x8 are used only if that transform is enabled and no block is smaller than 8x8;
  // otherwise the area is measured in 4x4 tiles.
  const int tile = mb->p_Inp->Transform8x8Mode && block_type <= 4 ? 8 : 4;
  const MdDistortionFn dist = tile == 8 ? p_Vid->md_dist_8x8 : p_Vid->md_dist_4x4;
  imgpel** src = p_Vid->current_source_plane;
  if (!dist || !src) fatal_error("partition cost: no distortion function or source picture", EXIT_INTERNAL);
  // Holds the larger tile. Rows are packed at the tile width, so a 4x4 tile fills just the first
  // 16 entries.
  int16_t diff[64];
  for (int ty = 4 * r4; ty < 4 * (r4 + ph); ty += tile)
    for (int tx = 4 * c4; tx < 4 * (c4 + pw); tx += tile) {
      for (int r = 0; r < tile; ++r) {
        // The source is addressed in picture coordinates and therefore needs the macroblock's
        // position, while the prediction is relative to the macroblock.
        const imgpel* o = src[mb->src_luma_row + ty + r] + mb->luma_x + tx;
        const imgpel* q = s->mb_prediction[0][ty + r] + tx;
        for (int i = 0; i < tile; ++i) diff[r * tile + i] = (int16_t)(o[i] - q[i]);
      }
      cost += dist(diff, DISTBLK_MAX);
    }
  // The sum is kept in 64 bits and limited to the cost type's range only here.
  return clip_distblk(cost);
}
