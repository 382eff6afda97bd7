// The full rate-distortion mode decision (RDOptimization 1): the motion
// stage of the partition modes, then every allowed mode trial-coded for
// every chroma intra mode, the cheapest by J = D + lambda x R kept. The
// slice coder applies the result.
#include <climits>
#include <cstdio>

#include "fatal.h"
#include "direct_mv.h"
#include "global.h"
#include "mode_decision.h"
#include "motion_search.h"
#include "q_offsets.h"
#include "rdopt.h"
#include "slice.h"
#include "vlc.h"
#include "exit_codes.h"

namespace {

// The order in which the modes are tried (12: SI macroblocks); index 10 is
// the inter-view motion candidate.
constexpr byte kTryOrder[12] = {0, 1, 2, 3, 8, 10, 9, 12, 13, 14, 0, 15};
// The table's entry at this position is a filler: here the loop takes the mode from mb->mb_type
// instead, after the candidate's motion has been copied.
constexpr int kIvmpIndex = 10;
constexpr int kTryCount = 12;

// The 8x8-partition decision of the four blocks with one transform size.
void decide_partitions(Macroblock* mb, ModeDecisionParams* params, bool t8) {
  // The caller clears the tried flag of this transform size before the call, so a flag still zero
  // after a block's decision ends the loop, and the blocks from there on are not recorded in
  // block8x8info.
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  RdoWorkspace* rdo = s->p_RDO;
  Best8x8Record* record = t8 ? rdo->tr_8x8 : rdo->tr4x4;
  uint8_t* tried = t8 ? &mb->p8x8_tried_t8 : &mb->p8x8_tried_t4;
  // The record lives in the slice's workspace and still holds the previous macroblock's result, so
  // it is reset before the first block is decided.
  reset_best_partition8x8(p_Vid, record);
  mb->luma_transform_size_8x8_flag = t8 ? 1 : 0;
  for (int b = 0; b < 4; ++b) {
    int cost = 0;
    s->partition8x8_decision(mb, params, record, t8 ? rdo->b8_cof_t8[b] : rdo->b8_cof_t4[b], b,
                             &cost);
    if (!*tried) break;
    record_b8_info(p_Vid->block8x8info, MB_P8x8, b, record);
  }
}

}  // namespace

bool is_forced_intra_mb(const Macroblock* mb) {
  const Slice* s = mb->cur_slice;
  const VideoParams* p_Vid = mb->p_Vid;
  const int type = s->slice_type;
  if (type == I_SLICE || type == SI_SLICE) return true;
  // A slice without references (list 0, or both lists of a B slice) has no
  // inter mode to try.
  const int l0 = s->listXsize[mb->field_list_offset], l1 = s->listXsize[mb->field_list_offset + 1];
  // A B slice with an empty list 0 and two pictures in list 1 still gets inter modes; a P slice
  // with an empty list 0 does not, whatever l1 holds.
  if (l0 <= 0 && (type != B_SLICE || l1 <= 0)) return true;
  // The row is forced only while it differs from the previous refresh row, so a row that has not
  // advanced is not refreshed again.
  if ((type == P_SLICE || type == SP_SLICE) && mb->mb_pos_y == p_Vid->intra_refresh_row &&
      p_Vid->intra_refresh_row != p_Vid->previous_intra_refresh_row && mb->p_Inp->MbLineIntraUpdate)
    return true;
  return standin_is_random_intra_mb(const_cast<Macroblock*>(mb)) != 0;
}

// Searches the one or two partitions of a 16x16, 16x8 or 8x16 mode in turn, keeps the motion of
// each and returns the summed cost. INT_MAX marks a mode without a usable P prediction.
int search_partition_mode(Macroblock* mb, const ModeDecisionParams* params, int mode) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const bool b_slice = s->slice_type == B_SLICE;
  const int parts = mode == MB_16x16 ? 1 : 2;
  int sum = 0;
  for (int p = 0; p < parts; ++p) {
    // Slot 0 is the list 0 cost and slots 3 and 4 belong to the bi-predictive search. Starting at
    // INT_MAX keeps a prediction that was never evaluated from winning.
    int costs[5] = {INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX};
    int8_t best_ref[2] = {0, 0};
    int lambdas[3];
    scale_partition_lambdas(mb, params, lambdas);
    search_partition_motion(mb, mode, p, lambdas);
    evaluate_partition_prediction(mb, 0, p, mode, params, costs, best_ref);
    // For a P slice this record is already final: the list 0 reference, and -1 for the unused list
    // 1.
    BlockPartInfo info{(int8_t)mode, 0, {best_ref[0], -1}, 0};
    if (b_slice) {
      evaluate_partition_prediction(mb, 1, p, mode, params, costs, best_ref);
      // The call with 2 needs both lists evaluated first, since it is handed the best_ref entries
      // those calls fill.
      evaluate_partition_prediction(mb, 2, p, mode, params, costs, best_ref);
      info.ref[0] = best_ref[0];
      info.ref[1] = best_ref[1];
      if (bipred_search_allowed(p_Vid, mode)) {
        // Offsets count 4x4 blocks: the second 8x16 partition starts at x = 2, which is 8 luma
        // samples in, and the second 16x8 partition at y = 2.
        const int x = mode == MB_8x16 && p == 1 ? 2 : 0;
        const int y = mode == MB_16x8 && p == 1 ? 2 : 0;
        evaluate_bipred_search_costs(mb, mode, p, x, y, &info, params, costs);
      } else {
        costs[3] = costs[4] = INT_MAX;
      }
      select_best_prediction_direction(costs, &info, &sum);
    } else {
      // Added in 64 bits and clamped: 2000 + INT_MAX would overflow an int, but here becomes
      // INT_MAX, which can't pass the strict comparison in choose_mb_mode_rd.
      const int64_t total = (int64_t)sum + costs[0];
      sum = total > INT_MAX ? INT_MAX : (int)total;
    }
    store_partition_motion(mb, mode, &info, p);
    record_partition_info(p_Vid->block8x8info, mode, p, &info);
    // The first partition's motion goes into the picture's motion field before the second is
    // searched, because the second's vector prediction may use it as a neighbour. The last
    // partition has no successor and skips this.
    if (p == 0 && mode != MB_16x16)
      s->set_partition8x8_motion(mb, p_Vid->recon_picture->mv_info, &info, p);
  }
  return sum;
}

// The 8x8 transform goes first and the 4x4 second. With Transform8x8Mode 1 both run, each keeping
// its own record, and the macroblock's transform flag was last set to 0 for the 4x4 pass. Mode 2
// runs only the 8x8 pass, mode 0 only the 4x4 one.
void decide_partition8x8_modes(Macroblock* mb, ModeDecisionParams* params) {
  const InputParams* p_Inp = mb->p_Inp;
  mb->p8x8_tried_t8 = 0;
  if (p_Inp->Transform8x8Mode) decide_partitions(mb, params, true);
  mb->p8x8_tried_t4 = 0;
  if (p_Inp->Transform8x8Mode != 2) decide_partitions(mb, params, false);
  mb->p_Vid->partition8x8_pass_flag = 0;
}

bool chroma_intra_mode_skipped(const Macroblock* mb, int c, bool intra_only, int left, int up,
                               int up_left) {
  const InputParams* p_Inp = mb->p_Inp;
  // Without chroma there is no mode to reject, and skipping the pass would also skip the luma
  // modes tried inside it.
  if (mb->p_Vid->colour_format == YUV400) return false;
  if (p_Inp->ChromaIntraDisable == 1 && c != 0 && !(intra_only && p_Inp->IntraDisableInterOnly))
    return true;
  // Mode 2 predicts from above, 1 from the left and 3 from both and the corner. With only the left
  // neighbour available, 0 and 1 stay while 2 and 3 are skipped.
  return (c == 2 && !up) || (c == 1 && !left) || (c == 3 && (!up || !left || !up_left));
}

void require_kept_mb_candidate(const Macroblock* mb, const char* decision) {
  if (mb->has_best_mode) return;
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "%s: no mode of macroblock %d can be coded with this configuration "
           "(intra modes, EnableIPCM and the search keys)",
           decision, mb->mb_addr);
  fatal_error(fatal_message_buffer, EXIT_PARAMETER);
}

void choose_mb_mode_rd(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  const bool b_slice = s->slice_type == B_SLICE;
  const bool intra_only = is_forced_intra_mb(mb);
  int best_motion_mode = mb->decided_mode;
  int best_motion_cost = INT_MAX;

  ModeDecisionParams params;
  start_mb_mode_decision(mb, &params, intra_only);
  if (mb->alc_flag) restrict_modes_for_alc(mb, &params);
  if (p_Vid->adaptive_rounding) clear_rounding_adjustments(p_Vid);
  if (s->mb_aff_frame_flag && p_Vid->nonzero_counts) clear_mb_nonzero_coeff_counts(p_Vid, mb->mb_addr);
  // Taken before any trial coding, so snap_mb holds the entropy coder as this macroblock found it.
  s->save_coding_snapshot(mb, s->p_RDO->snap_mb);
  const int16_t* allowed = params.mode_allowed;

  // Motion stage.
  if (!intra_only) {
    // Mode 0 is skip or direct: its motion is derived, not searched, and has to be in place before
    // the trial loop reaches it.
    if (allowed[0]) {
      if (b_slice)
        s->derive_direct_mvs(mb);
      else if (s->depth_based_mvp_flag)
        mb->alc_flag ? derive_p_skip_mv_interview_ref(mb) : derive_p_skip_motion_interview_pred(mb);
      else
        derive_p_skip_mv(mb);
    }
    if (allowed[MB_VSP]) {
      if (b_slice)
        setup_vsp_partitions_b(mb, p_Vid->block8x8info[MB_VSP]);
      else
        setup_vsp_partitions_p(mb, p_Vid->block8x8info[MB_VSP]);
    }
    if (p_Inp->CtxAdptLagrangeMult == 1) predict_adaptive_lambda_factor(mb);
    for (int mode = MB_16x16; mode <= MB_8x16; ++mode) {
      if (!allowed[mode]) continue;
      const int sum = search_partition_mode(mb, &params, mode);
      // The strict comparison leaves a tie with the mode searched earlier. The 8x8 partitions do
      // not compete here, so this loop sets best_motion_mode to 1, 2 or 3 at most.
      if (sum < best_motion_cost) {
        best_motion_mode = mode;
        best_motion_cost = sum;
        if (p_Inp->CtxAdptLagrangeMult == 1) update_adaptive_lambda_factor(mb, sum, 0);
      }
    }
    if (allowed[MB_P8x8]) decide_partition8x8_modes(mb, &params);
  }

  // Every allowed mode for every chroma intra mode.
  int left = 0, up = 0, up_left = 0;
  byte range[2];
  prepare_chroma_intra_candidates(mb, &params, &left, &up, &up_left, range);
  const bool has_chroma = p_Vid->colour_format != YUV400;
  int16_t early_skip = 0;
  for (int c = range[0]; c <= range[1]; ++c) {
    mb->chroma_intra_mode = (uint8_t)c;
    if (chroma_intra_mode_skipped(mb, c, intra_only, left, up, up_left)) continue;
    for (int index = 0; index < kTryCount; ++index) {
      int16_t mode;
      if (index == kIvmpIndex) {
        if (s->check_ivmp_candidate_fn(mb) == 1) {
          mb->ivmp_flag = 1;
          s->copy_ivmp_motion_fn(mb);
        }
        // A flag that is already positive also lets the candidate through; otherwise it is cleared
        // and the try is dropped.
        if (mb->ivmp_flag <= 0) {
          mb->ivmp_flag = 0;
          continue;
        }
        mode = mb->mb_type;
      } else {
        // Cleared for each ordinary mode so that the inter-view candidate's flag does not carry
        // over to the mode tried after it or to the next chroma mode.
        mb->ivmp_flag = 0;
        mode = kTryOrder[index];
        if (!allowed[mode]) continue;
      }
      if (has_chroma) mb->i16_mode = 0;

      // Intra modes after a cheap inter candidate.
      if (p_Inp->SkipIntraInInterSlices && !intra_only) {
        // The thresholds are multiples of lambda, computed in 64 bits. With a lambda of 320, a
        // best cost of 1599 passes the test against 5 lambda and 1600 does not. The test relies on
        // kTryOrder placing the inter modes before the intra ones.
        const int64_t lambda = params.mode_lambda_q5;
        const int64_t best = mb->decision_costs[0];
        if (s->joint_444) {
          // With jointly coded 4:4:4 all three planes must be without coefficients, and mode 9 is
          // still tried.
          if (mode >= 10 && best_motion_mode <= 3 && mb->decided_cbp == 0 && s->plane_cbp[0] == 0 &&
              s->plane_cbp[1] == 0 && best < 5 * lambda)
            continue;
        } else if (mode >= 9) {
          if (best_motion_mode <= 3 && mb->decided_cbp == 0 && best < 5 * lambda) continue;
          if (best_motion_mode == 0 && best < 6 * lambda) continue;
        }
      }

      try_mb_mode_rd(mb, &params, mode, &early_skip);
      if (s->is_depth && p_Inp->DISP && mode == MB_I16x16)
        try_mb_mode_rd(mb, &params, MB_DEPTH_INTRA_SKIP, &early_skip);
    }
  }
  require_kept_mb_candidate(mb, "choose_mb_mode_rd");
}
