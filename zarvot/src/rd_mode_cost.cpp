// Rate-distortion cost of one macroblock mode: the mode is coded in full,
// its bits counted by the real writers and the coder put back; the best
// candidate is kept in the slice's workspace. I_PCM and the inter-view
// 8x8 coder belong here.
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "fatal.h"
#include "global.h"
#include "intra8x8_decide.h"
#include "intra_decide.h"
#include "mode_decision.h"
#include "motion_search.h"
#include "q_offsets.h"
#include "rd_distortion.h"
#include "rdopt.h"
#include "slice.h"
#include "sp_coding.h"

namespace {

inline bool is_intra_mode(int mode) {
  return mode == MB_I4x4 || mode == MB_I16x16 || mode == MB_SI4x4 || mode == MB_I8x8 ||
         mode == MB_IPCM || mode == MB_DEPTH_INTRA_SKIP;
}

// Bits of the Exp-Golomb code of n.
inline int ue_length(int n) {
  // Starts with the single bit of n = 0 and adds two bits per halving of n + 1: n = 3 goes 4, 2, 1
  // and costs 5 bits.
  int len = 1;
  for (unsigned v = (unsigned)n + 1; v > 1; v >>= 1) len += 2;
  return len;
}

inline bool lossless(const Macroblock* mb) {
  return mb->scaled_qp[0] == 0 && mb->p_Vid->lossless_qpprime_flag;
}

// A skip that really is one: every P skip, a B skip without residual.
inline bool really_skipped(const Macroblock* mb) {
  // A B macroblock of type MB_COPY with a nonzero cbp still carries residual, so it has to go
  // through the syntax writer and cannot be priced as part of a skip run.
  return mb->mb_type == MB_COPY &&
         (mb->cur_slice->slice_type != B_SLICE || mb->cbp == 0);
}

// The 4x4 mode rows of a picture map at the macroblock, when inside.
inline bool map_covers(const VideoParams* p_Vid, byte** map, const Macroblock* mb) {
  return map && mb->blk4_y >= 0 && mb->blk4_x >= 0 && mb->blk4_y + 4 <= p_Vid->height_in_blocks &&
         mb->blk4_x + 4 <= p_Vid->width_in_blocks;
}

}  // namespace

// Follows the MBAFF inference order: left neighbour, then upper one, then frame coding. Stepping
// back by mb_addr yields the array start only if mb is itself the element at that index.
uint8_t neighbour_field_flag(Macroblock* mb) {
  Macroblock* array = mb - mb->mb_addr;
  if (mb->nb_available[NB_A]) return array[mb->nb_addr[NB_A]].is_field_mb;
  if (mb->nb_available[NB_B]) return array[mb->nb_addr[NB_B]].is_field_mb;
  return 0;
}

// Only the first vector of all_mv is tested. It runs before the modes are set, so that vector must
// already be in place when the skip mode is costed.
bool mbaff_skip_vector_out_of_range(const Macroblock* mb) {
  const Slice* s = mb->cur_slice;
  return s->mb_aff_frame_flag && !mb->is_field_mb && s->slice_type == P_SLICE &&
         is_mv_out_of_range(mb->p_Vid, &s->all_mv[0][0][0][0][0]);
}

// Applies to the bottom macroblock of a pair, the one with an odd address. With both skipped no
// field flag is sent, so a field pair beside an available left frame pair would be inferred as
// frame: 0 against 1 is a mismatch. The macroblock's own mode is not tested here; the caller does
// that.
bool mbaff_inferred_field_flag_mismatch(Macroblock* mb) {
  const Slice* s = mb->cur_slice;
  const bool b_slice = s->slice_type == B_SLICE;
  return s->mb_aff_frame_flag && (!b_slice || mb->cbp == 0) && (mb->mb_addr & 1) && mb->prev_mb &&
         mb->prev_mb->mb_type == MB_COPY && (!b_slice || mb->prev_mb->cbp == 0) &&
         neighbour_field_flag(mb) != mb->is_field_mb;
}

void code_ipcm_mb(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  mark_intra_sp_levels(mb);
  StorablePicture* picture = p_Vid->recon_picture;
  imgpel** source = p_Vid->current_source_plane + mb->src_luma_row;
  imgpel** recon = picture->active_plane + mb->luma_y;
  // Copying the source over the reconstruction gives this candidate an exact picture, so it
  // competes on its rate.
  copy_samples_16x16(recon, source, mb->luma_x, mb->luma_x);
  if (p_Vid->colour_format != YUV400 && !mb->p_Inp->SeparateColourPlane)
    for (int uv = 0; uv < 2; ++uv)
      copy_sample_rows(picture->imgUV[uv] + mb->chroma_y, p_Vid->source_plane[1 + uv] + mb->src_chroma_row,
                       mb->chroma_x, mb->chroma_x, p_Vid->MbWidthC, p_Vid->MbHeightC);
  // I_PCM counts as 16 coefficients in every 4x4 block when neighbouring blocks choose their
  // coefficient tables, although no coefficients were coded.
  if (p_Vid->nonzero_counts) {
    int** counts = p_Vid->nonzero_counts[mb->mb_addr];
    for (int x = 0; x < 4; ++x)
      for (int y = 0; y < 4 + p_Vid->chroma_blocks8x8; ++y) counts[x][y] = 16;
  }
}

void code_ivmp_partition8x8_mb(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  // The patterns are cleared first because the residual coder receives pointers to them and is
  // called once per 8x8 block.
  mb->cbp = 0;
  mb->coded_block_bits = 0;
  s->plane_cbp[0] = s->plane_cbp[1] = 0;
  s->plane_coded_block_bits[0] = s->plane_coded_block_bits[1] = 0;
  int sum = 0;
  for (int b = 0; b < 4; ++b) {
    BlockPartInfo info;
    s->get_block8x8_partition_info(mb, b, &info);
    // One mode per prediction list, 0 for a list that is not used: pdir 0 fills the first entry, 1
    // the second and 2 both.
    const int modes[2] = {info.pdir != 1 ? info.mode : 0,
                          info.pdir == 1 || info.pdir == 2 ? info.mode : 0};
    sum += s->code_inter_block8x8_residual_fn(mb, &mb->cbp, &mb->coded_block_bits, b, info.pdir,
                                              modes, info.ref);
  }
  // When the four blocks together score 5 or less, the luma residual is dropped: the low four cbp
  // bits and the low 16 coded block bits are cleared. The prediction must then replace the
  // reconstruction, or the picture would contain a residual that is not sent. Lossless macroblocks
  // are exempt because they may not lose any of it.
  if (sum <= 5 && !lossless(mb)) {
    mb->cbp &= 0xFFFFF0;
    mb->coded_block_bits &= 0xFF0000;
    imgpel** pred = s->mb_prediction[0];
    imgpel** recon = mb->p_Vid->recon_picture->active_plane + mb->luma_y;
    copy_samples_16x16(recon, pred, mb->luma_x, 0);
  }
}

// Codes one mode completely and returns 1 if it becomes the best, 0 if it is rejected. On 1 the
// decision costs and rate are updated, while the modes, coefficients and reconstruction still sit
// in the working state. store_best_mb_candidate has to save them before another mode is tried,
// since each trial overwrites that state.
int rd_cost_of_mb_mode(Macroblock* mb, int lambda, int16_t mode) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  RdoWorkspace* rdo = s->p_RDO;
  const int type = s->slice_type;
  // In these slices, unless symbol_mode is 1, skipped macroblocks are priced through the
  // Exp-Golomb code of a run, which changes how the rate is formed below.
  const bool rate_by_writer =
      (type == P_SLICE || type == B_SLICE || type == SP_SLICE) && s->symbol_mode != 1;

  // Early rejections.
  if (mode == MB_COPY && mbaff_skip_vector_out_of_range(mb)) return 0;
  // Without a finished 8x8 partition search for the current transform size there is no result to
  // apply.
  if (mode == MB_P8x8 &&
      (mb->luma_transform_size_8x8_flag ? !mb->p8x8_tried_t8 : !mb->p8x8_tried_t4))
    return 0;

  // Block modes, references and vectors.
  s->set_modes_and_refs(mb, mode);
  s->store_mb_motion(mb);

  // Luma (all planes in 4:4:4).
  distblk cost = 0;
  // There are two conventions here: the ordinary intra coders return the pattern, which is
  // assigned to cbp, while the inter and depth skip coders update the macroblock themselves.
  switch (mode) {
    case MB_I4x4:
    case MB_SI4x4:
      mb->cbp = code_intra4x4_mb(mb, lambda, &cost);
      break;
    case MB_I16x16:
      mb->cbp = s->intra16x16_mb_decision(mb, lambda);
      break;
    case MB_I8x8:
      mb->cbp = decide_intra8x8_mb(mb, lambda, &cost);
      break;
    case MB_IPCM:
      code_ipcm_mb(mb);
      break;
    case MB_DEPTH_INTRA_SKIP:
      code_depth_intra_skip_mb(mb);  // leaves its pattern in cbp
      break;
    case MB_P8x8:
      if (mb->ivmp_flag)
        code_ivmp_partition8x8_mb(mb);
      else
        s->apply_best_partition8x8(mb);
      break;
    default:  // 0..7, 15
      s->code_mb_luma_residual_fn(mb);
      break;
  }
  if (p_Inp->RateControlEnable) {
    // Intra 16x16 keeps one prediction per direction, so the chosen one is picked by i16_mode; the
    // other modes use the shared prediction buffer.
    imgpel** pred = mode == MB_I16x16 ? s->intra16x16_predictions[0][mb->i16_mode] : s->mb_prediction[0];
    copy_samples_16x16(rdo->rc_pred_luma, pred, 0, 0);
  }

  // Chroma.
  mb->i16_offset = 0;
  if (p_Vid->colour_format != YUV400 && p_Vid->active_sps->chroma_format_idc != 3 &&
      mode != MB_IPCM)
    s->code_mb_chroma_residual_fn(mb);
  if (mode == MB_I16x16)
    mb->i16_offset = (int16_t)(((mb->cbp & 15) ? 13 : 1) + ((mb->cbp >> 2) & 12) + mb->i16_mode);

  // Distortion.
  const distblk best_j = mb->decision_costs[0];
  const distblk d = p_Inp->RDOptimization == 3 && p_Vid->estimate_sim_distortion_fn
                        ? p_Vid->estimate_sim_distortion_fn(mb, 0, 16, mode, 0, best_j)
                        : s->mb_distortion(mb);
  // The rate can only add to the distortion, so a candidate already above the best cost cannot win
  // and the costly writing pass is skipped. An equal value goes on, since ties are settled later.
  if (d > best_j) return 0;
  // A lossless macroblock must reproduce the source, so any remaining difference disqualifies the
  // mode.
  if (lossless(mb) && d != 0) return 0;

  // Rate: the macroblock written through the writers, then the coder put back.
  s->save_coding_snapshot(mb, rdo->snap_mb);
  int rate = 0, coef_rate = 0;
  if (rate_by_writer && really_skipped(mb)) {
    // A skip costs only what it adds to the pending run code: going from 0 to 1 costs 3 - 1 = 2
    // bits, going from 1 to 2 costs 3 - 3 = 0.
    rate = ue_length(p_Vid->skip_run + 1) - ue_length(p_Vid->skip_run);
  } else {
    // The run is remembered because the trial write may change it. Its code length is subtracted
    // so that this rate has the same baseline as that of a skip, which also leaves out the bits
    // already owed for the run.
    const int run = p_Vid->skip_run;
    rate = s->emit_mb_syntax(mb, 1, &coef_rate);
    if (rate_by_writer) {
      rate -= ue_length(run);
      p_Vid->skip_run = run;
    }
  }
  // Has to follow every trial write, or the next candidate would start from a coder state changed
  // by this one.
  s->load_coding_snapshot(mb, rdo->snap_mb);

  // J = D + lambda x R in 64 bits.
  int64_t j64;
  // By default a rate of 0 is charged half a bit: with lambda 100 and distortion 1000 the cost is
  // 1050. Setting 1 takes the rate as it is, and setting 2 adds one bit to intra modes, which
  // works against them in close decisions.
  switch (p_Inp->ForceTrueRateRDO) {
    case 1:
      j64 = (int64_t)d + (int64_t)lambda * rate;
      break;
    case 2:
      j64 = (int64_t)d + (int64_t)lambda * (rate + (is_intra_mode(mb->mb_type) ? 1 : 0));
      break;
    default:
      j64 = rate > 0 ? (int64_t)d + (int64_t)lambda * rate : (int64_t)d + lambda / 2;
      break;
  }
  const distblk j = saturate_distortion(j64);

  // Skip bias: a 16x16 candidate far below a large skip distortion wins.
  if (p_Inp->BiasSkipRDO == 1 && type != I_SLICE && mode == MB_16x16 && mb->decided_mode == 0) {
    const int64_t best_d = mb->decision_costs[1];
    const int64_t area = (int64_t)p_Vid->MbWidthC * p_Vid->MbHeightC;
    if (best_d > 4 * (int64_t)d && best_d > (area + 128) * 4096)
      mb->decision_costs[0] = saturate_distortion((int64_t)j + 1);
  }

  // Decision: ties keep the earlier candidate, except a P skip outside the
  // High profiles.
  if (j >= mb->decision_costs[0]) {
    const bool skip_tie = type == P_SLICE && mode == MB_COPY && j == mb->decision_costs[0] &&
                          p_Inp->ProfileIDC < 100 && p_Inp->ProfileIDC != 44;
    if (!skip_tie) return 0;
  }

  // MBAFF: a skipped bottom macroblock of a skipped pair infers its field flag.
  if (mode == MB_COPY && mbaff_inferred_field_flag_mismatch(mb)) return 0;

  // Entry 0 is the full cost, 1 the distortion alone and 2 the share of the coefficient bits. The
  // early rejections and the skip bias of later calls read the first two, so they must be updated
  // together.
  mb->decision_costs[0] = j;
  mb->decision_costs[1] = d;
  mb->decision_costs[2] = saturate_distortion((int64_t)lambda * coef_rate);
  mb->decision_rate = rate;
  return 1;
}

// Saves the working state of the candidate just accepted. Call it right after rd_cost_of_mb_mode
// returned 1, while the macroblock, slice and picture still hold that trial.
void store_best_mb_candidate(Macroblock* mb, int mode) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  RdoWorkspace* rdo = s->p_RDO;
  StorablePicture* picture = p_Vid->recon_picture;

  // The skip bias in rd_cost_of_mb_mode reads this value, so it must be current before the next
  // mode is costed.
  mb->decided_mode = (int16_t)mode;
  mb->decided_ivmp_flag = mb->ivmp_flag;
  mb->has_best_mode = 1;
  mb->decided_chroma_mode = mb->chroma_intra_mode;
  mb->decided_i16_offset = mb->i16_offset;
  mb->decided_i16_mode = mb->i16_mode;
  mb->decided_cbp = mb->cbp;
  s->alc_best_flag = mb->alc_flag;
  memcpy(rdo->best_b8_info, mb->b8, sizeof rdo->best_b8_info);

  // Intra modes of the candidate.
  memcpy(rdo->best_intra4x4_modes, mb->coded_intra4x4_modes, sizeof rdo->best_intra4x4_modes);
  memcpy(rdo->best_intra8x8_modes, mb->coded_intra8x8_modes, sizeof rdo->best_intra8x8_modes);
  // Four bytes in each of four rows are saved per map. If a map is absent or the macroblock does
  // not fit inside it, the workspace rows keep their earlier contents.
  byte** maps[2] = {p_Vid->intra4x4_mode_map, p_Vid->intra8x8_mode_map};
  for (int k = 0; k < 2; ++k)
    if (map_covers(p_Vid, maps[k], mb))
      for (int j = 0; j < 4; ++j)
        memcpy(rdo->best_intra_mode_rows[k][j], &maps[k][mb->blk4_y + j][mb->blk4_x], 4);

  // Reconstruction.
  copy_samples_16x16(rdo->best_rec[0], picture->active_plane + mb->luma_y, 0, mb->luma_x);
  if (p_Vid->colour_format != YUV400 && picture->imgUV)
    for (int uv = 0; uv < 2; ++uv)
      copy_sample_rows(rdo->best_rec[1 + uv], picture->imgUV[uv] + mb->chroma_y, 0, mb->chroma_x,
                       p_Vid->MbWidthC, p_Vid->MbHeightC);
  if (s->slice_type == SP_SLICE && !p_Vid->sp_switching_picture && rdo->best_sp_luma &&
      p_Vid->sp_levels) {
    for (int j = 0; j < 16; ++j)
      memcpy(rdo->best_sp_luma[j], &p_Vid->sp_levels[mb->luma_y + j][mb->luma_x], 16 * sizeof(int));
    if (p_Vid->sp_levels_chroma)
      for (int uv = 0; uv < 2; ++uv)
        for (int j = 0; j < p_Vid->MbHeightC; ++j)
          memcpy(rdo->best_sp_chroma[uv][j], &p_Vid->sp_levels_chroma[uv][mb->chroma_y + j][mb->chroma_x],
                 (size_t)p_Vid->MbWidthC * sizeof(int));
  }

  // Adaptive rounding of B skip and 16x16 candidates.
  if (p_Vid->adaptive_rounding && s->slice_type == B_SLICE && (mode == MB_COPY || mode == MB_16x16))
    load_rounding_adjustments_mb(p_Vid, mb->luma_transform_size_8x8_flag ? p_Vid->rounding_adjust_8x8
                                                                         : p_Vid->rounding_adjust_4x4,
                                 mode);

  // Coefficients: exchanged, not copied.
  if (s->slice_type != B_SLICE &&
      (mode == MB_COPY || mode == MB_VSP || mode == MB_DEPTH_INTRA_SKIP)) {
    // These modes have no coefficients in non-B slices, so the lists are not exchanged and still
    // hold those of an earlier candidate. The zero patterns are what marks them as not belonging
    // to this one.
    rdo->best_cbp = 0;
    rdo->best_coded_block_bits = 0;
    rdo->best_plane_cbp[0] = rdo->best_plane_cbp[1] = 0;
    rdo->best_plane_coded_block_bits[0] = rdo->best_plane_coded_block_bits[1] = 0;
    s->plane_coded_block_bits[0] = s->plane_coded_block_bits[1] = 0;
  } else {
    // After the exchange the slice's lists hold the previous best's coefficients, so the next
    // trial must not take them for its own. Calling this function twice for one candidate would
    // swap the old ones back.
    std::swap(rdo->best_cof_ac, s->coeff_lists);
    std::swap(rdo->best_cof_dc, s->dc_coeff_lists);
    rdo->best_cbp = mb->cbp;
    rdo->best_coded_block_bits = mb->coded_block_bits;
    for (int k = 0; k < 2; ++k) {
      rdo->best_plane_cbp[k] = s->plane_cbp[k];
      rdo->best_plane_coded_block_bits[k] = s->plane_coded_block_bits[k];
    }
  }
  mb->best_transform_8x8 = mb->luma_transform_size_8x8_flag;

  // Reference indices of the 16 blocks.
  MotionRecord** motion = picture->mv_info;
  // Only B slices use the second list; for the others its saved indices are left as they were.
  const int lists = s->slice_type == B_SLICE ? 2 : 1;
  for (int list = 0; list < lists; ++list)
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        rdo->best_ref[list][j][i] = motion[mb->blk4_y + j][mb->blk4_x + i].ref_idx[list];
}
