// The steps every macroblock decision variant shares: the start of a
// decision (lambdas and allowed modes), the best reference and direction of
// a searched partition, the context-adaptive Lagrange factor, the trial of
// one mode and the end of the decision.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "direct_mv.h"
#include "fatal.h"
#include "global.h"
#include "mode_decision.h"
#include "motion_search.h"
#include "q_offsets.h"
#include "rc_generic.h"
#include "rdopt.h"
#include "rdoq.h"
#include "slice.h"
#include "umhex.h"
#include "vlc.h"
#include "exit_codes.h"

namespace {

// Mode numbers of intra macroblocks. try_mb_mode_rd uses this to skip repeated inter trials, and
// finish_mb_mode_decision uses it to fill the intra map, so a new intra mode has to be listed here
// for both.
inline bool is_intra_mode(int mode) {
  return mode == MB_I4x4 || mode == MB_I16x16 || mode == MB_SI4x4 || mode == MB_I8x8 ||
         mode == MB_IPCM || mode == MB_DEPTH_INTRA_SKIP;
}

// Adds in 64 bits and caps at INT_MAX, so a ruled-out cost of INT_MAX plus 5 stays INT_MAX instead
// of wrapping to a negative number that would win a comparison. The lower end is not capped, so
// the sum must not fall below INT_MIN.
inline int saturated_sum(int64_t a, int64_t b) {
  const int64_t v = a + b;
  return v > INT_MAX ? INT_MAX : (int)v;
}

// QP 0 means lossless coding when the sequence flag allows it, so both conditions are needed. The
// B skip retry in try_mb_mode_rd is left out in that case.
inline bool lossless(const Macroblock* mb) {
  return mb->scaled_qp[0] == 0 && mb->p_Vid->lossless_qpprime_flag;
}

// The slice picks the row and the QP the column. The caller chooses between the current QP and the
// master QP of the decision, and the QP must be a valid column because it is not checked here.
inline const LambdaEntry& lambda_entry(const Macroblock* mb, int qp) {
  return mb->p_Vid->lambdas[decision_lambda_row(mb->cur_slice)][qp];
}

// The adaptive-lambda weight of the current QP; not above 0 counts as 1.
inline double adaptive_factor(const Macroblock* mb, double cost, double threshold) {
  // Costs under the threshold keep the plain lambda. Above it the factor grows with the square
  // root: with weight 1 and threshold 512, a cost of 2048 gives sqrt(4) = 2.
  if (cost < threshold) return 1.0;
  const double weight = lambda_entry(mb, mb->p_Vid->current_qp).adaptive_lambda_weight;
  // Written as a negated comparison so that a NaN weight also ends here. A zero weight would
  // otherwise divide by zero below.
  if (!(weight > 0)) return 1.0;
  return std::sqrt(cost / (weight * threshold));
}

// Reference cost of index r of list k with quarter-sample lambda L.
inline int64_t reference_cost(const Macroblock* mb, int list, int ref, int lambda) {
  const Slice* s = mb->cur_slice;
  // With one reference in the list no index is coded, so it costs nothing. The list offset selects
  // the field lists of a field macroblock.
  if (s->listXsize[mb->field_list_offset + list] <= 1) return 0;
  const VideoParams* p_Vid = mb->p_Vid;
  // An index beyond the table takes the bits of its last entry. A negative index is not caught, so
  // ref must be 0 or more.
  const int bits = ref < p_Vid->refbits_size ? p_Vid->refbits[ref] : p_Vid->refbits[p_Vid->refbits_size - 1];
  return (int64_t)lambda * bits;
}


inline bool same_mv(Mv a, Mv b) { return a.mv_x == b.mv_x && a.mv_y == b.mv_y; }

}  // namespace

// Luma weights of an explicit or depth-range weighted pair outside -128..127.
bool bipred_weights_out_of_range(const Macroblock* mb, int ref0, int ref1) {
  const Slice* s = mb->cur_slice;
  const bool weighted = (s->active_pps && s->active_pps->weighted_bipred_idc == 1) ||
                        s->depth_range_based_wp;
  // An unweighted pair, a missing reference or an index past the weight tables is reported as not
  // out of range, so it is not ruled out on these grounds. The sum check below therefore gets
  // valid table indices.
  if (!weighted || ref0 < 0 || ref1 < 0 || ref0 >= MAX_WP_REFS || ref1 >= MAX_WP_REFS)
    return false;
  return !bipred_weight_sum_in_range(mb, ref0, ref1);
}

// ---------------------------------------------------------------------------
// Start of a decision
// ---------------------------------------------------------------------------

int is_si_marked_mb(int** plane, int x, int y) {
  // Without a level plane nothing is marked. Otherwise all 256 luma positions must hold -16, and
  // the first other value ends the scan with 0.
  if (!plane) return 0;
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i)
      if (plane[y + j][x + i] != -16) return 0;
  return 1;
}

void start_mb_mode_decision(Macroblock* mb, ModeDecisionParams* params, int intra_only) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  InputParams* p_Inp = mb->p_Inp;
  const bool b_slice = s->slice_type == B_SLICE;
  int16_t* allowed = params->mode_allowed;
  // The array is cleared first because the code below sets just the modes it knows. sizeof works
  // here because mode_allowed is an array member, not a pointer.
  memset(allowed, 0, sizeof params->mode_allowed);

  mb->has_best_mode = 0;
  params->field_mb = (int16_t)(s->mb_aff_frame_flag && mb->is_field_mb);

  // Intra modes.
  const bool intra = p_Inp->DisableIntraInInter == 0 || intra_only;
  // Transform8x8Mode is stored as it is, so 1 and 2 both allow intra 8x8. Value 2 also removes
  // intra 4x4 in the next statement, as that mode needs the 4x4 transform.
  allowed[MB_I8x8] = (int16_t)(intra ? p_Inp->Transform8x8Mode : 0);
  allowed[MB_I4x4] = intra && p_Inp->Transform8x8Mode != 2 && !p_Inp->DisableIntra4x4;
  allowed[MB_I16x16] = intra && !p_Inp->DisableIntra16x16;
  allowed[MB_IPCM] = (int16_t)(intra ? p_Inp->EnableIPCM : 0);
  allowed[MB_SI4x4] = 0;

  // Inter modes.
  if (!intra_only) {
    allowed[0] = (int16_t)(b_slice ? p_Inp->BSliceDirect : p_Inp->PSliceSkip);
    // With this direct type, mode 0 is dropped in MBAFF frames and when the first list-1 picture
    // was coded as a frame while the current one is a field, or the reverse. Without such a
    // picture only the MBAFF condition counts.
    if (b_slice && p_Inp->DirectModeType == 0) {
      const StorablePicture* colocated =
          s->listX[1] && s->listXsize[1] > 0 ? s->listX[1][0] : nullptr;
      const bool frame = p_Vid->structure == 0;
      if (s->mb_aff_frame_flag ||
          (colocated && frame && !colocated->coded_frame) ||
          (colocated && !frame && colocated->coded_frame))
        allowed[0] = 0;
    }
    // Entry m - 1 belongs to block mode m: m = 1 is 16x16 and m = 7 is 4x4. B slices have their
    // own set of switches.
    const int keys[7] = {
        b_slice ? p_Inp->BSliceSearch16x16 : p_Inp->PSliceSearch16x16,
        b_slice ? p_Inp->BSliceSearch16x8 : p_Inp->PSliceSearch16x8,
        b_slice ? p_Inp->BSliceSearch8x16 : p_Inp->PSliceSearch8x16,
        b_slice ? p_Inp->BSliceSearch8x8 : p_Inp->PSliceSearch8x8,
        b_slice ? p_Inp->BSliceSearch8x4 : p_Inp->PSliceSearch8x4,
        b_slice ? p_Inp->BSliceSearch4x8 : p_Inp->PSliceSearch4x8,
        b_slice ? p_Inp->BSliceSearch4x4 : p_Inp->PSliceSearch4x4};
    for (int m = 1; m <= 4; ++m) allowed[m] = (int16_t)keys[m - 1];
    // Block sizes below 8x8 cannot be combined with the 8x8 transform, so modes 5 to 7 are off
    // when Transform8x8Mode 2 demands that transform.
    for (int m = 5; m <= 7; ++m) allowed[m] = keys[m - 1] && p_Inp->Transform8x8Mode != 2;
    // The 8x8 macroblock mode needs at least one permitted sub-block size. It must follow the two
    // loops above, since it reads their results.
    allowed[MB_P8x8] = allowed[4] || allowed[5] || allowed[6] || allowed[7];
    // Reads allowed[0] after the direct-mode test, so a B slice that lost mode 0 there loses this
    // mode as well.
    allowed[MB_VSP] = allowed[0] && s->vsp_available;
  }

  // RDOQ passes at another QP keep the mode of the master QP.
  if (s->use_rdo_quant && p_Inp->RDOQ_CP_Mode && p_Vid->current_qp != p_Vid->mode_decision_qp)
    restrict_modes_to_best(mb, params);

  // SI slices and switching SP pictures reach the primary picture's levels:
  // SI macroblocks or inter modes where the level plane holds them, intra 4x4
  // or 16x16 where the primary picture coded intra (a marked area).
  const bool to_targets =
      s->slice_type == SI_SLICE || (s->slice_type == SP_SLICE && p_Vid->sp_switching_picture);
  if (to_targets) {
    const bool marked = is_si_marked_mb(p_Vid->sp_levels, mb->luma_x, mb->luma_y) != 0;
    if (marked) {
      // A marked area discards all earlier choices. Intra 16x16 is switched on even against its
      // own switch if intra 4x4 is disabled, so the table cannot end up empty.
      memset(allowed, 0, sizeof params->mode_allowed);
      allowed[MB_I4x4] = !p_Inp->DisableIntra4x4;
      allowed[MB_I16x16] = !p_Inp->DisableIntra16x16 || !allowed[MB_I4x4];
    } else if (s->slice_type == SI_SLICE) {
      // An unmarked macroblock of an SI slice is left with a single mode.
      memset(allowed, 0, sizeof params->mode_allowed);
      allowed[MB_SI4x4] = 1;
    } else {
      // A switching SP picture keeps the searched inter modes but loses mode 0 and the intra
      // modes, because the area was not marked as intra.
      allowed[0] = 0;
      allowed[MB_I4x4] = allowed[MB_I16x16] = allowed[MB_SI4x4] = 0;
      allowed[MB_I8x8] = allowed[MB_IPCM] = 0;
    }
  }

  // Lambdas of the master QP.
  const LambdaEntry& e = lambda_entry(mb, p_Vid->mode_decision_qp);
  params->mode_lambda = e.mode_decision_lambda;
  // Fixed point with five fraction bits, rounded to nearest: 2.3 becomes 73.6 + 0.5, cut to 74.
  params->mode_lambda_q5 = (int32_t)(e.mode_decision_lambda * 32 + 0.5);
  for (int k = 0; k < 3; ++k) {
    params->motion_lambdas[k] = e.motion_lambda[k];
    params->motion_lambdas_q5[k] = e.motion_lambda_q5[k];
  }
  // The chroma vector offsets of field references: chroma_field_offset of
  // the prediction derives them per block.
  mb->chroma_intra_mode = 0;

  if (p_Inp->SearchMode == 1) {
    UMHEX_check_intra_neighbours(mb);
    UMHEX_set_qp_thresholds(p_Vid, p_Inp);
  }
}

// Splits the decision over two passes: the first keeps mode 0 and drops 1 to 8, the other does the
// opposite. Modes 9 to 15 are dropped in both. It can only remove modes, so it has to run after
// start_mb_mode_decision has filled the table.
void restrict_modes_for_alc(Macroblock* mb, ModeDecisionParams* params) {
  for (int m = 9; m <= 15; ++m) params->mode_allowed[m] = 0;
  if (mb->cur_slice->alc_first_pass)
    for (int m = 1; m <= 8; ++m) params->mode_allowed[m] = 0;
  else
    params->mode_allowed[0] = 0;
}

// ---------------------------------------------------------------------------
// Best reference and direction of a partition
// ---------------------------------------------------------------------------

void evaluate_partition_prediction(Macroblock* mb, int selector, int block, int block_type,
                                   const ModeDecisionParams* params, int costs[5],
                                   int8_t best_ref[2]) {
  // The selector also names the cost entry: 0 and 1 search one list each, 2 is the pair of their
  // best references, 3 and 4 are the two vector sets of the bi-predictive search. Selector 2 reads
  // best_ref, so the single lists come first.
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  const int lambda = params->motion_lambdas_q5[2];
  // Single-list reference costs use a quarter of the lambda when RDOptimization is 0. The
  // bi-predictive branches keep the full value.
  const int shifted = p_Inp->RDOptimization == 0 ? lambda >> 2 : lambda;

  if (selector == 0 || selector == 1) {
    const int list = selector;
    const int refs = s->listXsize[mb->field_list_offset + list];
    // With these SP settings, P and SP slices consider reference 0 alone.
    const bool first_only =
        (p_Inp->SP2_FRAMES || p_Inp->SP_output) && (s->slice_type == P_SLICE || s->slice_type == SP_SLICE);
    for (int r = 0; r < refs; ++r) {
      if (first_only && r > 0) break;
      // Under restricted references, list-0 indices above 0 are skipped unless RestrictRefFrames
      // is set and the referenced area is found reliable. Index 0 is exempt, so a candidate
      // remains.
      if (p_Vid->restrict_references && list == 0 && r != 0 &&
          !(p_Inp->RestrictRefFrames && is_reference_area_reliable(mb, block, 0, r, block_type)))
        continue;
      const int64_t ref_cost = mb->alc_flag ? 0 : reference_cost(mb, list, r, shifted);
      const int cost = saturated_sum(ref_cost, p_Vid->motion_cost[block_type][list][r][block]);
      // costs[list] is both input and output: the caller must preset it, and a reference has to be
      // strictly cheaper. On a tie the lower index stays. If nothing beats the preset value,
      // best_ref is left unchanged.
      if (cost < costs[list]) {
        costs[list] = cost;
        best_ref[list] = (int8_t)r;
      }
    }
    return;
  }
  if (selector == 2) {
    if (bipred_weights_out_of_range(mb, best_ref[0], best_ref[1])) {
      // INT_MAX takes the pair out of the running, since select_best_prediction_direction picks
      // the smallest cost.
      costs[2] = INT_MAX;
      return;
    }
    const int64_t refs_cost =
        reference_cost(mb, 0, best_ref[0], lambda) + reference_cost(mb, 1, best_ref[1], lambda);
    costs[2] = saturated_sum(refs_cost, cost_of_bipred_block(mb, block_type, block, best_ref, lambda));
    return;
  }
  // Both search sets use reference 0 in each list, whatever best_ref says. The last argument,
  // selector - 3, passes 0 for the first set and 1 for the second.
  const int entry = selector == 3 ? 3 : 4;
  if (bipred_weights_out_of_range(mb, 0, 0)) {
    costs[entry] = INT_MAX;
    return;
  }
  const int64_t refs_cost = reference_cost(mb, 0, 0, lambda) + reference_cost(mb, 1, 0, lambda);
  costs[entry] = saturated_sum(
      refs_cost, cost_of_bipred_search_block(mb, block_type, block, 0, 0, lambda, selector - 3));
}

void evaluate_bipred_search_costs(Macroblock* mb, int block_type, int block, int x, int y,
                                  const BlockPartInfo* info, const ModeDecisionParams* params,
                                  int costs[5]) {
  Slice* s = mb->cur_slice;
  int8_t refs[2] = {info->ref[0], info->ref[1]};
  // Compares the vectors of both lists at the partition's position (x, y). Two candidates count as
  // equal only if both pairs match.
  auto same_as = [&](Mv** a0, Mv** a1, Mv** b0, Mv** b1) {
    return same_mv(a0[y][x], b0[y][x]) && same_mv(a1[y][x], b1[y][x]);
  };
  Mv** first[2] = {s->bipred_mv[0][0][0][block_type], s->bipred_mv[0][1][0][block_type]};
  Mv** second[2] = {s->bipred_mv[1][0][0][block_type], s->bipred_mv[1][1][0][block_type]};
  // The search sets belong to reference 0, so the plain pair can be a duplicate of them only when
  // it uses reference 0 in both lists. With any other reference the comparison is skipped and the
  // first set is costed directly.
  if (refs[0] != 0 || refs[1] != 0) {
    evaluate_partition_prediction(mb, 3, block, block_type, params, costs, refs);
  } else {
    Mv** plain[2] = {s->all_mv[0][0][block_type], s->all_mv[1][0][block_type]};
    if (same_as(first[0], first[1], plain[0], plain[1]))
      costs[3] = INT_MAX;
    else
      evaluate_partition_prediction(mb, 3, block, block_type, params, costs, refs);
    // A second set equal to the plain pair would repeat the prediction already costed in entry 2,
    // so it is ruled out without another evaluation.
    if (same_as(second[0], second[1], plain[0], plain[1])) {
      costs[4] = INT_MAX;
      return;
    }
  }
  // The second set must also differ from the first to be worth costing.
  if (same_as(second[0], second[1], first[0], first[1]))
    costs[4] = INT_MAX;
  else
    evaluate_partition_prediction(mb, 4, block, block_type, params, costs, refs);
}

void select_best_prediction_direction(const int costs[5], BlockPartInfo* info, int* sum) {
  int best = 0;
  // A strict comparison lets the lower entry win ties, so single-list prediction beats an equally
  // cheap pair. With costs 900, 850, 850, 870, 840 entry 4 wins.
  for (int k = 1; k < 5; ++k)
    if (costs[k] < costs[best]) best = k;
  *sum = saturated_sum(*sum, costs[best]);
  // Entries 3 and 4 are both direction 2 and differ in bipred: entry 3 gives pdir 2 with bipred 1,
  // entry 4 gives pdir 2 with bipred 2. Entries 0 to 2 map to themselves with bipred 0.
  info->pdir = (int8_t)(best <= 2 ? best : 2);
  info->bipred = (int8_t)(best <= 2 ? 0 : best - 2);
}

// ---------------------------------------------------------------------------
// Context-adaptive Lagrange multiplier
// ---------------------------------------------------------------------------

void predict_adaptive_lambda_factor(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  const double* map = p_Vid->mb16x16_cost_frame;
  const bool up = mb->nb_available[NB_B] && map;
  const bool left = mb->nb_available[NB_A] && map;
  // The start value is used when neither neighbour or no cost map is available. With both, the
  // average is taken: 600 above and 800 to the left give 700.5.
  double c = 512;
  if (up && left)
    c = (map[mb->mb_addr - p_Vid->PicWidthInMbs] + map[mb->mb_addr - 1] + 1) * 0.5;
  else if (up)
    c = map[mb->mb_addr - p_Vid->PicWidthInMbs];
  else if (left)
    c = map[mb->mb_addr - 1];
  p_Vid->last_mb16x16_cost = c;
  mb->cur_slice->p_RDO->lambda_factor = adaptive_factor(mb, c, 512);
}

void update_adaptive_lambda_factor(Macroblock* mb, int cost, int) {
  VideoParams* p_Vid = mb->p_Vid;
  p_Vid->last_mb16x16_cost = cost;
  // The stored cost is what predict_adaptive_lambda_factor later reads for the macroblocks to the
  // right and below. The threshold of the factor is 32 times the one used in the prediction.
  if (p_Vid->mb16x16_cost_frame) p_Vid->mb16x16_cost_frame[mb->mb_addr] = cost;
  mb->cur_slice->p_RDO->lambda_factor = adaptive_factor(mb, cost, 16384);
}

void scale_partition_lambdas(Macroblock* mb, const ModeDecisionParams* params, int lambdas[3]) {
  const bool adaptive = mb->p_Inp->CtxAdptLagrangeMult != 0;
  // lambda_factor is reduced once more by a square root and the result is truncated: a factor of 4
  // turns a lambda of 100 into 200. Without the adaptive option the lambdas are copied unchanged.
  const double scale = adaptive ? std::sqrt(mb->cur_slice->p_RDO->lambda_factor) : 1.0;
  for (int k = 0; k < 3; ++k)
    lambdas[k] = adaptive ? (int)(params->motion_lambdas_q5[k] * scale) : params->motion_lambdas_q5[k];
}

// ---------------------------------------------------------------------------
// Trial of one mode
// ---------------------------------------------------------------------------

void try_mb_mode_rd(Macroblock* mb, const ModeDecisionParams* params, int16_t mode,
                    int16_t* early_skip) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  RdoWorkspace* rdo = s->p_RDO;
  BlockPartInfo (*table)[4] = p_Vid->block8x8info;
  const bool b_slice = s->slice_type == B_SLICE;
  const bool direct8x8 = b_slice && s->active_sps && s->active_sps->direct_8x8_inference_flag;
  const int16_t* allowed = params->mode_allowed;

  // Transform8x8Mode 2 starts with the 8x8 transform where the partitioning permits it. Mode 0 in
  // B slices qualifies only with direct 8x8 inference, as direct vectors may otherwise change per
  // 4x4 block.
  mb->luma_transform_size_8x8_flag =
      p_Inp->Transform8x8Mode == 2 &&
      ((mode >= 1 && mode <= 3) || (mode == MB_P8x8 && allowed[4]) || (mode == 0 && direct8x8));
  // Has to follow the flag set above, because the mode setup may overrule it: intra 8x8 turns the
  // flag on and IPCM turns it off.
  s->set_modes_and_refs(mb, mode);
  s->force_no_residual = 0;
  // An inter mode does not depend on the chroma intra mode, so one trial at chroma mode 0 is
  // enough when the caller loops over the chroma modes.
  if (!p_Inp->FastCrIntraDecision && mb->chroma_intra_mode != 0 && !is_intra_mode(mode)) return;

  // The MAD of a new best candidate for rate control: the 8x8 partitions'
  // prediction from their record, any other from the trial.
  auto rate_control_difference = [&](const Best8x8Record* record) {
    if (!p_Inp->RateControlEnable) return;
    compute_mb_difference(s->mb_diff, p_Vid->current_source_plane + mb->src_luma_row, mb->luma_x,
                          record ? record->pred : rdo->rc_pred_luma);
  };
  auto keep_if_best = [&](const Best8x8Record* record) {
    // The cheap vector check comes first, so an invalid mode is not coded at all. The candidate is
    // stored only if the cost function accepts it, and the store follows directly while the
    // trial's data are still in place.
    if (!is_mode_mv_valid(mb, table, mode) ||
        !rd_cost_of_mb_mode(mb, params->mode_lambda_q5, mode))
      return false;
    rate_control_difference(record);
    store_best_mb_candidate(mb, mode);
    if (p_Inp->RDOptimization == 2 && (mode == 0 || mode == MB_VSP) && p_Inp->EarlySkipEnable &&
        mb->cbp == 0)
      *early_skip = 1;
    return true;
  };

  // B 16x16 goes over its prediction directions.
  const bool directions = mode == MB_16x16 && b_slice;
  const bool searched_16x16 = bipred_search_allowed(p_Vid, MB_16x16) != 0;
  // The counter runs over list 0, list 1, the plain pair and then the two search sets. It stops
  // after the plain pair if the bi-predictive search is off for 16x16. Other modes take one round.
  for (int ctr = 0;; ++ctr) {
    bool last = !directions;
    if (directions) {
      int8_t pdir, bipred = 0;
      switch (ctr) {
        case 0: pdir = 0; break;
        case 1: pdir = 1; break;
        case 2: pdir = 2; last = !p_Inp->BiPredMotionEstimation || !searched_16x16; break;
        case 3: pdir = 2; bipred = 1; break;
        case 4: pdir = 2; bipred = 2; last = true; break;
        default: fatal_error("invalid 'ctr16x16' value", EXIT_STOPPED);
      }
      for (int k = 0; k < 4; ++k) {
        table[MB_16x16][k].pdir = pdir;
        table[MB_16x16][k].bipred = bipred;
      }
    }
    // Both transform sizes with Transform8x8Mode 1.
    for (;;) {
      const Best8x8Record* record = mb->luma_transform_size_8x8_flag ? rdo->tr_8x8 : rdo->tr4x4;
      // The 8x8 partitions were decided separately for each transform size, so the table is
      // refilled from the matching record before every trial.
      if (mode == MB_P8x8 && !mb->ivmp_flag)
        for (int k = 0; k < 4; ++k) table[MB_P8x8][k] = record->part[k];
      keep_if_best(mode == MB_P8x8 ? record : nullptr);
      // With Transform8x8Mode 1 the first round uses the 4x4 transform, and modes whose partitions
      // are at least 8x8 get a second round with the 8x8 one. Intra 8x8 already has the flag set
      // and runs once.
      const bool second = p_Inp->Transform8x8Mode == 1 && !mb->luma_transform_size_8x8_flag &&
                          ((mode >= 1 && mode <= 3) || mode == MB_P8x8 || (mode == 0 && direct8x8));
      if (!second) {
        mb->luma_transform_size_8x8_flag = 0;
        break;
      }
      mb->luma_transform_size_8x8_flag = 1;
    }
    if (last) break;
  }

  // B skip: the same prediction once more without residual.
  if (b_slice && (mode == 0 || mode == MB_VSP) && !*early_skip && allowed[mode] && mb->cbp != 0 &&
      (mb->cbp & 15) != 15 && !p_Inp->DisableBSkipRDO && !lossless(mb)) {
    s->force_no_residual = 1;
    if (is_mode_mv_valid(mb, table, mode) && rd_cost_of_mb_mode(mb, params->mode_lambda_q5, mode)) {
      rate_control_difference(nullptr);
      // Without residual there are no rounding adjustments to keep, so the working ones are
      // cleared before the candidate is stored.
      if (p_Vid->adaptive_rounding) clear_working_rounding_adjustments(p_Vid);
      store_best_mb_candidate(mb, mode);
    }
    // The flag lives in the slice and would suppress the residual of later trials if it stayed
    // set.
    s->force_no_residual = 0;
  }

  if (p_Vid->adaptive_rounding && b_slice && (mode == 0 || mode == MB_16x16 || mode == MB_VSP))
    save_rounding_adjustments_mb(
        p_Vid, mb->best_transform_8x8 ? p_Vid->rounding_adjust_8x8 : p_Vid->rounding_adjust_4x4,
        mode);
}

// ---------------------------------------------------------------------------
// End of a decision
// ---------------------------------------------------------------------------

void finish_mb_mode_decision(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  settle_final_mb_qp(mb);

  RdStore* store = s->rd_store_in_use;
  if (store) {
    const bool b_slice = s->slice_type == B_SLICE;
    // In a P slice the mode number alone means skipped. In a B slice mode 0 may carry a residual,
    // so cbp must be 0 too.
    auto skipped = [&](const Macroblock* m) {
      return (m->mb_type == 0 || m->mb_type == MB_VSP) && (!b_slice || m->cbp == 0);
    };
    // When both macroblocks of an MBAFF pair are skipped, no field flag is sent and the decoder
    // infers it from the neighbours. If that differs from the tried coding, the choice cannot be
    // represented, and a cost of 1e30 makes it lose.
    const bool inferred_mismatch = s->mb_aff_frame_flag && (mb->mb_addr & 1) && mb->prev_mb &&
                                   skipped(mb) && skipped(mb->prev_mb) &&
                                   neighbour_field_flag(mb) != mb->is_field_mb;
    store->rd_cost = inferred_mismatch ? 1e30 : (double)mb->decision_costs[0];
    store->distortion = mb->decision_costs[1];
    store->rate = mb->decision_costs[2];
  }
  if (mb->p_Inp->SearchMode == 1)
    UMHEX_store_intra_flag(mb, s->listXsize[mb->field_list_offset]);
  // The map is kept for P and B slices, the ones that can mix intra and inter macroblocks under
  // constrained intra prediction.
  if (mb->p_Inp->UseConstrainedIntraPred && p_Vid->intra_block &&
      (s->slice_type == P_SLICE || s->slice_type == B_SLICE))
    p_Vid->intra_block[mb->mb_addr] = is_intra_mode(mb->mb_type) ? 1 : 0;
}

void prepare_chroma_intra_candidates(Macroblock* mb, const ModeDecisionParams* params, int* left,
                                     int* up, int* up_left, byte range[2]) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  // range holds the first and last chroma mode to try, both inclusive. The zeros set here leave
  // one round for pictures without jointly coded chroma.
  range[0] = range[1] = 0;
  *left = *up = *up_left = 0;
  if (p_Vid->colour_format == YUV400 || mb->p_Inp->SeparateColourPlane) return;
  s->predict_chroma_intra_modes_fn(mb, up, left, up_left);
  if (mb->p_Inp->FastCrIntraDecision) {
    // The predictions must exist before the fast decision picks one of them. The range then
    // shrinks to that mode; otherwise all four modes, 0 to 3, are tried.
    s->chroma_intra_decision(mb, params->motion_lambdas_q5[2]);
    range[0] = range[1] = mb->chroma_intra_mode;
  } else {
    range[1] = 3;
  }
}
