// The low-complexity mode decision (RDOptimization 0): the motion stage
// prices 16x16, 16x8, 8x16 and the 8x8 partitions by their motion costs,
// B direct by its prediction cost lowered by 16 lambda, then intra 8x8,
// intra 4x4 and intra 16x16 by their block costs; only the cheapest mode is
// coded, here, and the decision applies itself (nothing trial-writes).
#include "rd_mode_fast.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "direct_mv.h"
#include "fatal.h"
#include "global.h"
#include "image.h"
#include "inter_residual.h"
#include "intra8x8_decide.h"
#include "intra_decide.h"
#include "md_partition8x8.h"
#include "mode_decision.h"
#include "motion_search.h"
#include "q_offsets.h"
#include "rc_generic.h"
#include "rdopt.h"
#include "slice.h"
#include "standins.h"
#include "vlc.h"
#include "exit_codes.h"

namespace {

inline bool is_intra_mode(int mode) {
  return mode == MB_I4x4 || mode == MB_I16x16 || mode == MB_SI4x4 || mode == MB_I8x8 ||
         mode == MB_IPCM || mode == MB_DEPTH_INTRA_SKIP;
}

// True only when the macroblock's whole 4x4 square of blocks lies inside the map, so a caller may
// touch all 16 entries after one test. A map that was not allocated gives false, and callers then
// skip it or use DC_PRED.
inline bool map_covers(const VideoParams* p_Vid, byte** map, const Macroblock* mb) {
  return map && mb->blk4_y >= 0 && mb->blk4_x >= 0 && mb->blk4_y + 4 <= p_Vid->height_in_blocks &&
         mb->blk4_x + 4 <= p_Vid->width_in_blocks;
}

// Marks a macroblock without intra 4x4 or 8x8 modes as DC in its own list and in the picture map.
// Neighbours predict their intra modes from that map, so stale modes of a trial would put their
// prediction off.
inline void fill_dc_modes(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  memset(mb->coded_intra4x4_modes, DC_PRED, 16);
  if (map_covers(p_Vid, p_Vid->intra4x4_mode_map, mb))
    for (int j = 0; j < 4; ++j)
      memset(&p_Vid->intra4x4_mode_map[mb->blk4_y + j][mb->blk4_x], DC_PRED, 4);
}

// field_list_offset selects the frame lists or, for a field macroblock of an MBAFF frame, those of
// its parity. A negative index means no reference and gives null; a non-negative one is not
// checked against the list length, so it must be a valid index of that list.
inline StorablePicture* list_entry(const Macroblock* mb, int list, int ref) {
  if (ref < 0) return nullptr;
  StorablePicture** l = mb->cur_slice->listX[mb->field_list_offset + list];
  return l ? l[ref] : nullptr;
}

// Luma levels and runs of the four luma 8x8 blocks in the slice's working
// coefficient array.
constexpr size_t kLumaLevelInts = 4 * 4 * 2 * 65;
// The size grows with the chroma format: with chroma_blocks8x8 equal to 2 it is 6 * 4 * 2 * 65 =
// 3120 ints. It is used for a single memcpy from the first element, so the array behind the
// pointers must be contiguous.
inline size_t ac_level_ints(const VideoParams* p_Vid) {
  return (size_t)(4 + p_Vid->chroma_blocks8x8) * 4 * 2 * 65;
}
constexpr size_t kDcLevelInts = 3 * 2 * 18;

// MBAFF: a B direct macroblock without residual would be the skipped
// bottom of a skipped pair whose field flag the neighbours imply otherwise.
bool direct_skip_changes_pair_field(Macroblock* mb) {
  const int cbp = mb->cbp;
  // The field-flag test has to see the macroblock as it would be when skipped, without residual.
  // The real pattern is put back before returning, so the caller notices no change.
  mb->cbp = 0;
  const bool mismatch = mbaff_inferred_field_flag_mismatch(mb);
  mb->cbp = cbp;
  return mismatch;
}

// What one pass of the fast 8x8-partition decision collected.
struct PartitionPass {
  // The two direct costs stand for a whole macroblock only once direct_blocks is 4; after a pass
  // that stopped early they are partial and must not be used.
  int direct_t4 = 0, direct_t8 = 0, direct_blocks = 0;
  bool complete = false;  // every block found a usable sub-mode
};

// Runs the sub-mode choice for the four 8x8 blocks with one transform size, filling that size's
// own record and coefficient store so that both passes can be compared afterwards. The caller
// clears the matching tried flag first.
void decide_partitions_fast(Macroblock* mb, ModeDecisionParams* params, bool t8,
                            PartitionPass* pass) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  RdoWorkspace* rdo = s->p_RDO;
  Best8x8Record* record = t8 ? rdo->tr_8x8 : rdo->tr4x4;
  const uint8_t* tried = t8 ? &mb->p8x8_tried_t8 : &mb->p8x8_tried_t4;
  reset_best_partition8x8(p_Vid, record);
  mb->luma_transform_size_8x8_flag = t8 ? 1 : 0;
  for (int b = 0; b < 4; ++b) {
    int cost = 0;
    choose_partition8x8_modes_fast(mb, params, record, t8 ? rdo->b8_cof_t8[b] : rdo->b8_cof_t4[b],
                                   &pass->direct_blocks, b, &pass->direct_t4, &cost,
                                   &pass->direct_t8, t8 ? 1 : 0);
    // Leaving here keeps complete false, and the caller then prices this transform size at INT_MAX
    // instead of reading a partial total from the record.
    if (!*tried) return;
    record_b8_info(p_Vid->block8x8info, MB_P8x8, b, record);
  }
  pass->complete = true;
}

// The direct costs of the macroblock by transform size, as direct_mb_cost
// forms them.
void direct_costs_of_mb(Macroblock* mb, int* cost_t4, int* cost_t8) {
  // c8 is handed to all four calls and ends as the 8x8 total, while the 4x4 costs come back block
  // by block. Those are summed in 64 bits, so large costs are clamped to INT_MAX at the end rather
  // than wrapping.
  int c8 = 0;
  int64_t sum4 = 0;
  for (int b = 0; b < 4; ++b) {
    const int c4 = direct_block8x8_cost(mb, b, &c8);
    // One unusable block makes direct unusable for the whole macroblock at both sizes;
    // settle_direct_candidate gives up on INT_MAX.
    if (c4 == INT_MAX || c8 == INT_MAX) {
      *cost_t4 = *cost_t8 = INT_MAX;
      return;
    }
    sum4 += c4;
  }
  *cost_t4 = sum4 > INT_MAX ? INT_MAX : (int)sum4;
  *cost_t8 = c8;
}

// The reference pictures of the macroblock's motion records from their
// indices, and no luminance compensation.
void settle_motion_pictures(Macroblock* mb) {
  // Must follow store_mb_motion, because the pictures are looked up from the reference indices in
  // these records. Only B slices have a second list; blocks with a negative index get a null
  // picture.
  MotionRecord** motion = mb->p_Vid->recon_picture->mv_info;
  const int lists = mb->cur_slice->slice_type == B_SLICE ? 2 : 1;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      MotionRecord& m = motion[mb->blk4_y + j][mb->blk4_x + i];
      for (int list = 0; list < lists; ++list)
        m.ref_pic[list] = list_entry(mb, list, m.ref_idx[list]);
      m.lc_flag = mb->alc_flag;
    }
}

// Luma (and, in 4:4:4 coded jointly, both other planes) of the picture at
// the macroblock into or out of the workspace scratch.
void copy_intra_reconstruction(Macroblock* mb, bool into_scratch) {
  VideoParams* p_Vid = mb->p_Vid;
  StorablePicture* picture = p_Vid->recon_picture;
  // The scratch holds a single macroblock from column 0, whereas the picture side is addressed at
  // the macroblock's position. It keeps the intra 8x8 reconstruction while later intra trials
  // overwrite the picture.
  imgpel*** scratch = mb->cur_slice->p_RDO->fast_intra_rec;
  imgpel** planes[3] = {picture->active_plane, nullptr, nullptr};
  const int count = mb->cur_slice->joint_444 ? 3 : 1;
  if (count == 3) planes[1] = picture->imgUV[0], planes[2] = picture->imgUV[1];
  for (int p = 0; p < count; ++p) {
    if (into_scratch)
      copy_samples_16x16(scratch[p], planes[p] + mb->luma_y, 0, mb->luma_x);
    else
      copy_samples_16x16(planes[p] + mb->luma_y, scratch[p], mb->luma_x, 0);
  }
}

// The intra 16x16 luma of the chosen mode: plane 0 and, coded jointly,
// planes 1 and 2, whose patterns are ORed into all three.
int code_chosen_intra16x16(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  int cbp = mb->luma16x16_coder(mb, 0);
  if (!s->joint_444) return cbp;
  for (int plane = 1; plane <= 2; ++plane) {
    switch_colour_plane(p_Vid, plane);
    s->plane_cbp[plane - 1] = mb->luma16x16_coder(mb, plane);
  }
  // The shared plane state has to point at luma again before returning, since the rest of the
  // decision works on plane 0.
  switch_colour_plane(p_Vid, 0);
  // The three planes share one pattern, so a plane with coefficients sets it for all: patterns 0,
  // 15 and 0 give 15 everywhere.
  cbp |= s->plane_cbp[0] | s->plane_cbp[1];
  s->plane_cbp[0] = s->plane_cbp[1] = cbp;
  return cbp;
}

}  // namespace

// Adds one case to the general test: with several views, a slice whose two reference lists are
// both empty has nothing to predict from, so the motion stage must be left out.
bool fast_decision_forced_intra(const Macroblock* mb) {
  if (is_forced_intra_mb(mb)) return true;
  const Slice* s = mb->cur_slice;
  return mb->p_Inp->NumOfViews > 1 && s->num_ref_idx_active[0] == 0 &&
         s->num_ref_idx_active[1] == 0;
}

// Lets B direct compete with the best motion mode. With costs 1000 (4x4) and 900 (8x8),
// Transform8x8Mode 1, modes 5 to 7 allowed and lambda 20, the price is 900 - 320 = 580; direct
// wins if the best so far is 580 or more, since ties go to direct.
void settle_direct_candidate(Macroblock* mb, const ModeDecisionParams* params,
                             FastDecisionState* state) {
  const InputParams* p_Inp = mb->p_Inp;
  const int16_t* allowed = params->mode_allowed;
  const int t4 = state->direct_cost_t4, t8 = state->direct_cost_t8;
  int64_t c;
  switch (p_Inp->Transform8x8Mode) {
    case 0:
      c = t4;
      break;
    case 2:
      c = t8;
      break;
    default:
      // The 8x8 cost is taken when it is lower, but also when one of modes 5, 6 and 7 is not
      // allowed: costs 700 (4x4) and 800 (8x8) with mode 6 off give 800.
      c = t8 < t4 || !(allowed[5] && allowed[6] && allowed[7]) ? t8 : t4;
      break;
  }
  // An unusable direct never wins, not even against a best of INT_MAX.
  if (c == INT_MAX) return;
  // The subtraction is done in 64 bits because a small cost and a large lambda could pass INT_MIN;
  // the result is clamped when it is stored.
  c -= 16 * (int64_t)params->mode_lambda_q5;
  if (c > state->min) return;
  const SeqParamSet* sps = mb->cur_slice->active_sps;
  const bool inference = sps && sps->direct_8x8_inference_flag;
  // H.264 permits the 8x8 transform for direct only with direct_8x8_inference_flag, so without it,
  // or without an active parameter set, the flag stays 0 whatever the costs say.
  mb->luma_transform_size_8x8_flag =
      inference && p_Inp->Transform8x8Mode != 0 && (p_Inp->Transform8x8Mode == 2 || t8 < t4) ? 1
                                                                                             : 0;
  state->min = c < INT_MIN ? INT_MIN : (int)c;
  state->decided_mode = MB_COPY;
}

// Breaks a tie between the two partition passes by measuring the residual of each pass's own saved
// prediction with its own transform size. If these sums are equal too, the 4x4 transform is kept.
bool prefer_transform8x8_on_tie(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  if (mb->p_Inp->Transform8x8Mode == 2) return true;
  const RdoWorkspace* rdo = mb->cur_slice->p_RDO;
  imgpel** source = p_Vid->current_source_plane + mb->src_luma_row;
  int64_t cost4 = 0, cost8 = 0;
  int16_t diff4[16], diff8[64];
  for (int b = 0; b < 4; ++b) {
    // Offsets are relative to the macroblock: block 3 starts at (8, 8), and its quarter q = 1 at
    // (12, 8). The predictions use them directly; the source needs the macroblock position added.
    const int x0 = 8 * (b & 1), y0 = 8 * (b >> 1);
    for (int q = 0; q < 4; ++q) {
      const int qx = x0 + 4 * (q & 1), qy = y0 + 4 * (q >> 1);
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
          diff4[4 * j + i] =
              (int16_t)(source[qy + j][mb->luma_x + qx + i] - rdo->tr4x4->pred[qy + j][qx + i]);
      cost4 += p_Vid->md_dist_4x4(diff4, INT_MAX);
    }
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i)
        diff8[8 * j + i] =
            (int16_t)(source[y0 + j][mb->luma_x + x0 + i] - rdo->tr_8x8->pred[y0 + j][x0 + i]);
    cost8 += p_Vid->md_dist_8x8(diff8, INT_MAX);
  }
  return cost8 < cost4;
}

// Copies the finished decision out of the macroblock, slice and picture into the store in use. It
// has to run after the residuals, motion and final type are settled, because it reads the live
// state and not the candidates.
void store_mb_decision_fast(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  RdStore* store = s->rd_store_in_use;
  if (!store) return;
  StorablePicture* picture = p_Vid->recon_picture;
  copy_samples_16x16(store->recon[0], picture->active_plane + mb->luma_y, 0, mb->luma_x);
  if (p_Vid->colour_format != YUV400 && picture->imgUV)
    for (int uv = 0; uv < 2; ++uv)
      copy_sample_rows(store->recon[1 + uv], picture->imgUV[uv] + mb->chroma_y, 0, mb->chroma_x,
                       p_Vid->MbWidthC, p_Vid->MbHeightC);
  store->decided_mode = mb->decided_mode;
  store->mb_type = mb->mb_type;
  store->i16_offset = mb->i16_offset;
  store->i16_mode = mb->i16_mode;
  store->chroma_intra_mode = mb->chroma_intra_mode;
  store->cbp = mb->cbp;
  store->coded_block_bits = mb->coded_block_bits;
  store->luma_transform_size_8x8_flag = mb->luma_transform_size_8x8_flag;
  // The QP state the pair's writing reinstates.
  store->qp = mb->qp;
  store->prev_qp = mb->prev_qp;
  store->prev_delta_qp = mb->prev_delta_qp;
  store->delta_qp_present = mb->delta_qp_present;
  // coeff_lists must hold the winner's levels by now; the swaps around the intra 4x4 trial see to
  // that when intra 8x8 wins.
  memcpy(&store->ac_levels[0][0][0][0], &s->coeff_lists[0][0][0][0],
         ac_level_ints(p_Vid) * sizeof(int));
  memcpy(&store->dc_levels[0][0][0], &s->dc_coeff_lists[0][0][0], kDcLevelInts * sizeof(int));
  memcpy(store->b8, mb->b8, sizeof store->b8);
  MotionRecord** motion = picture->mv_info;
  // Outside B slices the list-1 references in the store are not written and keep their former
  // content.
  const int lists = s->slice_type == B_SLICE ? 2 : 1;
  for (int list = 0; list < lists; ++list)
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        store->refs[list][j][i] = (byte)motion[mb->blk4_y + j][mb->blk4_x + i].ref_idx[list];
  memcpy(store->coded_intra4x4_modes, mb->coded_intra4x4_modes, 16);
  memcpy(store->coded_intra8x8_modes, mb->coded_intra8x8_modes, 16);
  byte** map4 =
      map_covers(p_Vid, p_Vid->intra4x4_mode_map, mb) ? p_Vid->intra4x4_mode_map : nullptr;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      store->intra4x4_mode_rows[j][i] =
          map4 ? (int8_t)map4[mb->blk4_y + j][mb->blk4_x + i] : (int8_t)DC_PRED;
}

// Each stage lowers one running minimum: motion modes and partitions first, then direct, in
// st.min; the intra candidates continue from it in best_j. Intra trials already write
// coefficients, modes and samples, so a leader that a later trial could overwrite is set aside and
// brought back if it wins. Inter residuals are coded only after the winner is known. The last part
// then derives the skip and publishes the result.
void choose_mb_mode_fast_cost(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  InputParams* p_Inp = mb->p_Inp;
  RdoWorkspace* rdo = s->p_RDO;
  StorablePicture* picture = p_Vid->recon_picture;
  const bool b_slice = s->slice_type == B_SLICE;
  const bool p_like = s->slice_type == P_SLICE || s->slice_type == SP_SLICE;
  const bool joint = s->joint_444 != 0;
  const bool chroma_420_422 = p_Vid->colour_format == YUV420 || p_Vid->colour_format == YUV422;
  const int t8_mode = p_Inp->Transform8x8Mode;
  const bool intra_only = fast_decision_forced_intra(mb);

  ModeDecisionParams params;
  start_mb_mode_decision(mb, &params, intra_only);
  if (p_Vid->adaptive_rounding) clear_rounding_adjustments(p_Vid);
  if (s->mb_aff_frame_flag && p_Vid->nonzero_counts)
    clear_mb_nonzero_coeff_counts(p_Vid, mb->mb_addr);
  s->save_coding_snapshot(mb, rdo->snap_mb);
  const int16_t* allowed = params.mode_allowed;
  const int lambda = params.mode_lambda_q5;

  // Intra 16x16 at INT_MAX doubles as the mark for "nothing chosen yet"; the check after the intra
  // 16x16 trial tells it from a real win by intra16_won.
  FastDecisionState st{INT_MAX, MB_I16x16, 0, INT_MAX, INT_MAX, false};
  // The MAD of the best candidate so far for rate control.
  auto rate_control_difference = [&](imgpel** prediction) {
    // Each call overwrites the last difference. The 16x16 to 8x16 modes and direct do not call
    // this when they take the lead; theirs is formed after their residual has been coded.
    if (p_Inp->RateControlEnable)
      compute_mb_difference(s->mb_diff, p_Vid->current_source_plane + mb->src_luma_row,
                            mb->luma_x, prediction);
  };
  mb->luma_transform_size_8x8_flag = 0;
  s->force_no_residual = 0;

  // Motion stage.
  if (!intra_only) {
    if (b_slice && allowed[0]) s->derive_direct_mvs(mb);
    if (p_Inp->CtxAdptLagrangeMult == 1) predict_adaptive_lambda_factor(mb);
    for (int mode = MB_16x16; mode <= MB_8x16; ++mode) {
      if (!allowed[mode]) continue;
      distblk cost = search_partition_mode(mb, &params, mode);
      uint8_t t8 = 0;
      if (t8_mode && cost != INT_MAX) {
        // The transform decision works on the macroblock's current modes, so they are set first.
        // It receives the cost by pointer, and the comparison below uses whatever value it leaves
        // there.
        s->set_modes_and_refs(mb, mode);
        t8 = decide_transform_size_8x8(mb, -1, &cost) ? 1 : 0;
      }
      // Strictly less, so at equal cost the earlier, larger partition stays: 16x16 at 2000 is not
      // replaced by 16x8 at 2000.
      if (cost < st.min) {
        st.decided_mode = mode;
        st.motion_t8 = t8;
        st.min = cost;
        if (p_Inp->CtxAdptLagrangeMult == 1) update_adaptive_lambda_factor(mb, cost, 0);
      }
    }

    PartitionPass pass8, pass4;
    if (allowed[MB_P8x8]) {
      s->save_coding_snapshot(mb, rdo->snap_fast);
      memset(&s->coeff_lists[0][0][0][0], 0, kLumaLevelInts * sizeof(int));
      // Each tried flag is cleared even when its pass is not run, so a pass left out reads as not
      // tried. The P8x8 case below relies on this before it falls back to the 4x4 transform.
      mb->p8x8_tried_t8 = 0;
      if (t8_mode) decide_partitions_fast(mb, &params, true, &pass8);
      mb->p8x8_tried_t4 = 0;
      if (t8_mode != 2) decide_partitions_fast(mb, &params, false, &pass4);
      const int cost8 = pass8.complete ? rdo->tr_8x8->total_cost : INT_MAX;
      const int cost4 = pass4.complete ? rdo->tr4x4->total_cost : INT_MAX;
      if (cost4 < st.min || cost8 < st.min) {
        st.decided_mode = MB_P8x8;
        // Only Transform8x8Mode 1 runs both passes, so only there is a tie a real choice. In the
        // other modes the pass left out costs INT_MAX and loses: in mode 0 a 4x4 cost of 4000
        // meets INT_MAX and the flag becomes 0.
        if (t8_mode == 1 && cost8 == cost4)
          st.motion_t8 = prefer_transform8x8_on_tie(mb) ? 1 : 0;
        else
          st.motion_t8 = cost8 < cost4 ? 1 : 0;
        st.min = st.motion_t8 ? cost8 : cost4;
        rate_control_difference(st.motion_t8 ? rdo->tr_8x8->pred : rdo->tr4x4->pred);
      }
      p_Vid->partition8x8_pass_flag = 0;
    }
    // Writes the skip vector that the skip test at the end of this function reads from all_mv.
    if (p_like) derive_p_skip_mv(mb);

    // The direct costs the partition passes collected, else measured.
    if (b_slice && allowed[0]) {
      const bool have_t8 = pass8.direct_blocks == 4;
      // The 8x8 pass gathers both direct costs, so it can stand in for a 4x4 pass that stopped
      // early or did not run. The reverse does not hold: with 8x8 transforms enabled and an
      // incomplete 8x8 pass, both costs are measured anew.
      const bool have_t4 = pass4.direct_blocks == 4 || have_t8;
      if ((t8_mode == 0 || have_t8) && (t8_mode == 2 || have_t4)) {
        st.direct_cost_t8 = have_t8 ? pass8.direct_t8 : INT_MAX;
        st.direct_cost_t4 = pass4.direct_blocks == 4 ? pass4.direct_t4 : pass8.direct_t4;
      } else {
        direct_costs_of_mb(mb, &st.direct_cost_t4, &st.direct_cost_t8);
      }
      st.direct_computed = true;
    }
  }
  mb->luma_transform_size_8x8_flag = st.motion_t8;

  // Chroma prediction (and with RDOptimization 0 the chroma mode).
  int up = 0, left = 0, corner = 0;
  if (chroma_420_422) s->predict_chroma_intra_modes_fn(mb, &up, &left, &corner);

  // B direct.
  if (st.direct_computed && !direct_skip_changes_pair_field(mb))
    settle_direct_candidate(mb, &params, &st);

  // Intra candidates. A losing trial puts back the transform flag of the
  // best candidate so far.
  int best_j = st.min;
  // Holds the leader's transform flag, since every intra trial sets the macroblock's flag to its
  // own. A trial that loses puts this value back, and the final coding starts from it.
  uint8_t best_t8 = mb->luma_transform_size_8x8_flag;
  int cbp = 0;
  bool swapped = false;
  // The intra 4x4 trial overwrites the patterns of the other two planes. These copies start with
  // the current values and take over those of intra 8x8 if it leads.
  int32_t kept_plane_cbp[2] = {s->plane_cbp[0], s->plane_cbp[1]};
  int8_t kept_modes8[16] = {};
  int8_t kept_rows8[4][4] = {};
  byte** map4 =
      map_covers(p_Vid, p_Vid->intra4x4_mode_map, mb) ? p_Vid->intra4x4_mode_map : nullptr;
  byte** map8 =
      map_covers(p_Vid, p_Vid->intra8x8_mode_map, mb) ? p_Vid->intra8x8_mode_map : nullptr;

  if (allowed[MB_I8x8]) {
    mb->luma_transform_size_8x8_flag = 1;
    mb->mb_type = MB_I8x8;
    distblk c8 = 0;
    const int cbp8 = decide_intra8x8_mb(mb, lambda, &c8);
    // Only a higher cost loses, so intra 8x8 takes a tie with the best inter mode, and intra 4x4
    // in turn takes a tie with intra 8x8. Intra 16x16 must be strictly cheaper: at 3000 against
    // 3000 it loses.
    if (c8 > best_j) {
      mb->luma_transform_size_8x8_flag = best_t8;
    } else {
      cbp = cbp8;
      kept_plane_cbp[0] = s->plane_cbp[0];
      kept_plane_cbp[1] = s->plane_cbp[1];
      if (allowed[MB_I4x4] && t8_mode != 2) {
        // Moves the intra 8x8 levels out of the way by exchanging pointers, as the 4x4 trial
        // writes into coeff_lists. If that trial loses, the second swap brings them back; if it
        // wins, they are simply left behind.
        std::swap(rdo->best_cof_ac, s->coeff_lists);
        swapped = true;
      }
      copy_intra_reconstruction(mb, true);
      // The 4x4 trial also replaces the mode list and the map entries, so both are kept here for
      // the case that intra 8x8 wins in the end.
      memcpy(kept_modes8, mb->coded_intra8x8_modes, 16);
      if (map8)
        for (int j = 0; j < 4; ++j) memcpy(kept_rows8[j], &map8[mb->blk4_y + j][mb->blk4_x], 4);
      rate_control_difference(s->mb_prediction[0]);
      best_j = c8;
      best_t8 = 1;
      st.decided_mode = MB_I8x8;
    }
  }

  // Intra 4x4, or in SI slices the SI macroblock with its 4x4 modes.
  if (allowed[MB_I4x4] || allowed[MB_SI4x4]) {
    const int16_t nxn = allowed[MB_SI4x4] ? MB_SI4x4 : MB_I4x4;
    mb->luma_transform_size_8x8_flag = 0;
    mb->mb_type = nxn;
    distblk c4 = 0;
    const int cbp4 = code_intra4x4_mb(mb, lambda, &c4);
    if (c4 > best_j) {
      mb->luma_transform_size_8x8_flag = best_t8;
      s->plane_cbp[0] = kept_plane_cbp[0];
      s->plane_cbp[1] = kept_plane_cbp[1];
      if (swapped) std::swap(rdo->best_cof_ac, s->coeff_lists);
    } else {
      cbp = cbp4;
      rate_control_difference(s->mb_prediction[0]);
      best_j = c4;
      best_t8 = 0;
      st.decided_mode = nxn;
    }
    swapped = false;
  }

  bool intra16_won = false;
  if (allowed[MB_I16x16]) {
    // The intra 16x16 decision may change this flag, which must survive unchanged if another mode
    // stays ahead.
    const uint8_t no_sub8x8 = mb->no_sub8x8_partition;
    const distblk c16 = decide_intra16x16_by_cost(mb);
    if (c16 < best_j) {
      rate_control_difference(s->intra16x16_predictions[0][mb->i16_mode]);
      best_j = c16;
      best_t8 = 0;
      st.decided_mode = MB_I16x16;
      mb->mb_type = MB_I16x16;
      // Coding waits for the win. As this is the last candidate, its levels and samples may now
      // replace those of the former leader.
      cbp = code_chosen_intra16x16(mb);
      intra16_won = true;
    } else {
      mb->luma_transform_size_8x8_flag = best_t8;
      mb->no_sub8x8_partition = no_sub8x8;
    }
  }
  if (st.decided_mode == MB_I16x16 && !intra16_won) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "choose_mb_mode_fast_cost: no mode of macroblock %d can be coded with this "
             "configuration (intra modes and the search keys)",
             mb->mb_addr);
    fatal_error(fatal_message_buffer, EXIT_PARAMETER);
  }
  mb->decision_costs[0] = best_j;

  // The decided mode coded.
  const int mode = st.decided_mode;
  mb->luma_transform_size_8x8_flag = best_t8;
  s->set_modes_and_refs(mb, mode);
  switch (mode) {
    case MB_P8x8:
      // With no coefficients in the 8x8 result the larger transform brings nothing, so the 4x4
      // result is used if that pass was tried. The flag has to be final before the best partition
      // is applied.
      if (mb->luma_transform_size_8x8_flag && rdo->tr_8x8->cbp == 0 && t8_mode != 2 &&
          mb->p8x8_tried_t4)
        mb->luma_transform_size_8x8_flag = 0;
      s->apply_best_partition8x8(mb);
      fill_dc_modes(mb);
      break;
    case MB_I8x8:
      // Puts the intra 8x8 modes back over those of a later trial. They go into the 4x4 list and
      // map as well, because neighbours with 4x4 blocks predict their modes from there.
      memcpy(mb->coded_intra4x4_modes, kept_modes8, 16);
      memcpy(mb->coded_intra8x8_modes, kept_modes8, 16);
      if (map8)
        for (int j = 0; j < 4; ++j) {
          memcpy(&map8[mb->blk4_y + j][mb->blk4_x], kept_rows8[j], 4);
          if (map4) memcpy(&map4[mb->blk4_y + j][mb->blk4_x], kept_rows8[j], 4);
        }
      // The picture may hold the samples of a losing 4x4 trial; without this copy, later
      // macroblocks would predict from the wrong reconstruction.
      copy_intra_reconstruction(mb, false);
      mb->cbp = cbp;
      if (joint) s->plane_cbp[0] = kept_plane_cbp[0], s->plane_cbp[1] = kept_plane_cbp[1];
      break;
    case MB_I4x4:
    case MB_SI4x4:
      // Nothing else needs restoring: this was the last trial to write levels, modes and samples,
      // since a losing intra 16x16 is only priced.
      mb->cbp = cbp;
      break;
    default:
      fill_dc_modes(mb);
      if (mode == MB_I16x16) {
        mb->cbp = cbp;
      } else {
        // The partition modes take the size chosen in the motion stage; direct keeps the one
        // settle_direct_candidate picked.
        if (mode >= MB_16x16 && mode <= MB_8x16) mb->luma_transform_size_8x8_flag = st.motion_t8;
        s->code_mb_luma_residual_fn(mb);
        rate_control_difference(s->mb_prediction[0]);
        if (mode == MB_COPY && mb->cbp == 0 &&
            (!joint || (s->plane_cbp[0] == 0 && s->plane_cbp[1] == 0)))
          mb->luma_transform_size_8x8_flag = 0;
      }
      break;
  }
  // Without luma coefficients no transform size is sent.
  if ((mb->cbp & 15) == 0 && mb->mb_type != MB_I4x4 && mb->mb_type != MB_I8x8)
    mb->luma_transform_size_8x8_flag = 0;

  // The first call came before a mode was chosen; this one runs with the final modes in place,
  // directly ahead of the chroma residual.
  if (chroma_420_422) s->predict_chroma_intra_modes_fn(mb, &up, &left, &corner);
  mb->i16_offset = 0;
  if (p_Vid->colour_format != YUV400 && p_Vid->active_sps->chroma_format_idc != 3)
    s->code_mb_chroma_residual_fn(mb);
  // An intra 16x16 macroblock carries its coded block pattern inside mb_type, so the offset can be
  // formed only after chroma coding has completed cbp.
  if (mode == MB_I16x16) mb->i16_offset = (int16_t)intra16x16_mb_type_offset(mb->cbp, mb->i16_mode);
  s->store_mb_motion(mb);
  settle_motion_pictures(mb);

  // A residual-free 16x16 block on the P-skip vector is sent as a skip.
  if (p_like && mode == MB_16x16 && mb->cbp == 0 &&
      (!joint || (s->plane_cbp[0] == 0 && s->plane_cbp[1] == 0)) &&
      !mbaff_skip_vector_out_of_range(mb) && !mbaff_inferred_field_flag_mismatch(mb)) {
    const MotionRecord& first = picture->mv_info[mb->blk4_y][mb->blk4_x];
    // The stored motion already equals what a skip would infer, so turning the macroblock into a
    // skip changes only its type, block modes and transform flag; the motion records and samples
    // stay valid.
    const Mv skip = s->all_mv[0][0][0][0][0];
    if (first.ref_idx[0] == 0 && first.mv[0].mv_x == skip.mv_x && first.mv[0].mv_y == skip.mv_y) {
      mb->luma_transform_size_8x8_flag = 0;
      mb->mb_type = MB_COPY;
      for (BlockPartInfo& b : mb->b8) b.mode = 0;
    }
  }

  // The decision as the slice coder and its neighbours read it.
  mb->decided_mode = mb->mb_type;
  mb->decided_cbp = mb->cbp;
  mb->decided_i16_mode = mb->i16_mode;
  mb->decided_i16_offset = mb->i16_offset;
  mb->decided_chroma_mode = mb->chroma_intra_mode;
  mb->best_transform_8x8 = mb->luma_transform_size_8x8_flag;
  // Must come after the decided fields above, because the store copies decided_mode along with the
  // rest.
  if (s->mb_aff_frame_flag || (p_Inp->UseRDOQuant && p_Inp->RDOQ_QP_Num > 1))
    store_mb_decision_fast(mb);
  if (p_Inp->RateControlEnable && p_Inp->RCUpdateMode <= 3) record_mb_mad(mb);
  if (p_Inp->RestrictRefFrames) mark_refresh_map(mb, intra_only, is_intra_mode(mb->mb_type));
  // mode is still the mode that was coded: a 16x16 block sent as a skip is passed as 16x16 here.
  if (p_Vid->adaptive_rounding) update_rounding_offsets(mb, mode, mb->luma_transform_size_8x8_flag);
}
