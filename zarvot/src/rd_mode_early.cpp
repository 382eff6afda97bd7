// The rate-distortion decision with early exits (RDOptimization 2): skip or
// direct and 16x16 are trial-coded as soon as their vectors are known, a
// P macroblock whose 16x16 result is the skip stops there (EarlySkipEnable),
// and the intra modes can wait for a border test (SelectiveIntraEnable).
// The 3D-video candidates are never tried. The decision applies itself.
#include <climits>
#include <cstdlib>

#include "direct_mv.h"
#include "global.h"
#include "mb_access.h"
#include "mode_decision.h"
#include "q_offsets.h"
#include "rdopt.h"
#include "slice.h"
#include "slice_loop.h"
#include "vlc.h"

namespace {

// The order in which the modes are tried (12: SI macroblocks); the first
// five are the inter modes, the held-back intra pass takes the others.
constexpr byte kTryOrder[10] = {0, 1, 2, 3, 8, 10, 9, 12, 13, 14};
constexpr int kInterEntries = 5;
constexpr int kTryCount = 10;

inline bool p_like(const Slice* s) { return s->slice_type == P_SLICE || s->slice_type == SP_SLICE; }

// The 16x16 trial just kept left the skip: no coded residual, list-0
// reference 0 and the skip vector in the macroblock's first block.
bool is_16x16_trial_the_skip(Macroblock* mb) {
  const Slice* s = mb->cur_slice;
  if (!mb->has_best_mode || mb->decided_mode != MB_16x16 || mb->cbp != 0) return false;
  const MotionRecord& m = mb->p_Vid->recon_picture->mv_info[mb->blk4_y][mb->blk4_x];
  const Mv skip = s->all_mv[0][0][0][0][0];
  return m.ref_idx[0] == 0 && m.mv[0].mv_x == skip.mv_x && m.mv[0].mv_y == skip.mv_y;
}

// An early skip is coded as a skip only when a tried skip would have been
// accepted: the MBAFF skip-vector limits and the inferred field flag of a
// skipped pair.
bool early_skip_codable(Macroblock* mb) {
  return !mbaff_skip_vector_out_of_range(mb) && !mbaff_inferred_field_flag_mismatch(mb);
}

// The intra skipping of the main loop (SkipIntraInInterSlices).
bool intra_skipped(const Macroblock* mb, const ModeDecisionParams* params, int mode) {
  const Slice* s = mb->cur_slice;
  const int64_t lambda = params->mode_lambda_q5;
  const int64_t best = mb->decision_costs[0];
  if (s->joint_444)
    return mode >= 10 && mb->decided_mode <= 3 && mb->decided_cbp == 0 && s->plane_cbp[0] == 0 &&
           s->plane_cbp[1] == 0 && best < 5 * lambda;
  return mode >= 9 && mb->decided_mode <= 3 && mb->decided_cbp == 0 && best < 5 * lambda;
}

// Sum of absolute differences of n source samples from (x, y) of src,
// along the row (across) or down the column, against the reconstructed
// samples next to them; first: the neighbour of the first sample, for
// blocks of mb_size.
int border_sad(Macroblock* mb, imgpel** src, int x, int y, bool across, int n, imgpel** rec,
               const NeighbourPosition& first, const int mb_size[2]) {
  int d = 0;
  if (across) {
    const imgpel* r = &rec[first.y_in_pic][first.x_in_pic];
    for (int i = 0; i < n; ++i) d += std::abs((int)src[y][x + i] - (int)r[i]);
    return d;
  }
  // Each row of the left column has its own neighbour in MBAFF frames.
  for (int j = 0; j < n; ++j) {
    NeighbourPosition pos = first;
    if (j) mb->p_Vid->get_neighbour_position_fn(mb, -1, j, mb_size, &pos);
    d += std::abs((int)src[y + j][x] - (int)rec[pos.y_in_pic][pos.x_in_pic]);
  }
  return d;
}

}  // namespace

double mb_border_activity(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  const int width = p_Vid->PicWidthInMbs;
  const int height = width > 0 ? p_Vid->PicSizeInMbs / width : 0;
  if (mb->mb_pos_x >= width - 1 || mb->mb_pos_y >= height - 1) return 0;
  static constexpr int kLuma[2] = {16, 16};
  NeighbourPosition left, up;
  p_Vid->get_neighbour_position_fn(mb, -1, 0, kLuma, &left);
  p_Vid->get_neighbour_position_fn(mb, 0, -1, kLuma, &up);
  if (!left.available || !up.available) return 0;

  StorablePicture* picture = p_Vid->recon_picture;
  imgpel** src = p_Vid->current_source_plane;
  imgpel** rec = picture->active_plane;
  int64_t d = border_sad(mb, src, mb->luma_x, mb->src_luma_row, true, 16, rec, up, kLuma) +
              border_sad(mb, src, mb->luma_x, mb->src_luma_row, false, 16, rec, left, kLuma);
  if (p_Vid->colour_format != YUV400 && picture->imgUV) {
    // Eight samples of the top row and eight of the left column of each component.
    const int chroma[2] = {p_Vid->MbWidthC, p_Vid->MbHeightC};
    NeighbourPosition c_left, c_up;
    p_Vid->get_neighbour_position_fn(mb, -1, 0, chroma, &c_left);
    p_Vid->get_neighbour_position_fn(mb, 0, -1, chroma, &c_up);
    for (int uv = 0; uv < 2; ++uv) {
      imgpel** c_src = p_Vid->source_plane[1 + uv];
      imgpel** c_rec = picture->imgUV[uv];
      d += border_sad(mb, c_src, mb->chroma_x, mb->src_chroma_row, true, 8, c_rec, c_up, chroma) +
           border_sad(mb, c_src, mb->chroma_x, mb->src_chroma_row, false, 8, c_rec, c_left, chroma);
    }
  }
  return (double)d / 64;
}

void check_mb_border_activity(Macroblock* mb, int* flag) {
  if (mb_border_activity(mb) >= (double)mb->decision_costs[2] / 384) *flag = 1;
}

void choose_mb_mode_rd_fast(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  const bool b_slice = s->slice_type == B_SLICE;
  const bool intra_only = is_forced_intra_mb(mb);
  const bool adaptive_lambda = p_Inp->CtxAdptLagrangeMult == 1;

  // Start; the trial of skip/direct and 16x16 is kept as J1, M1.
  ModeDecisionParams params;
  start_mb_mode_decision(mb, &params, intra_only);
  if (p_Vid->adaptive_rounding) clear_rounding_adjustments(p_Vid);
  if (s->mb_aff_frame_flag && p_Vid->nonzero_counts) clear_mb_nonzero_coeff_counts(p_Vid, mb->mb_addr);
  s->save_coding_snapshot(mb, s->p_RDO->snap_mb);
  const int16_t* allowed = params.mode_allowed;
  distblk kept_cost = INT_MAX;
  int16_t kept_mode = 0;
  int16_t early_skip = 0;

  // Motion stage.
  if (!intra_only) {
    if (b_slice && allowed[0]) {
      s->derive_direct_mvs(mb);
      mb->decided_mode = 0;
      mb->chroma_intra_mode = 0;
      mb->decision_costs[0] = INT_MAX;
      try_mb_mode_rd(mb, &params, 0, &early_skip);
    }
    // Without a 16x16 search the skip still needs its vector.
    if (p_like(s) && !allowed[MB_16x16]) derive_p_skip_mv(mb);
    if (adaptive_lambda) predict_adaptive_lambda_factor(mb);
    int best_motion_cost = INT_MAX;
    for (int mode = MB_16x16; mode <= MB_8x16 && !early_skip; ++mode) {
      if (!allowed[mode]) continue;
      const int sum = search_partition_mode(mb, &params, mode);
      if (mode == MB_16x16) {
        if (p_like(s)) mb->decision_costs[0] = INT_MAX;
        mb->chroma_intra_mode = 0;
        try_mb_mode_rd(mb, &params, MB_16x16, &early_skip);
        if (p_like(s)) {
          derive_p_skip_mv(mb);
          if (p_Inp->EarlySkipEnable && is_16x16_trial_the_skip(mb) && early_skip_codable(mb)) {
            early_skip = 1;
            mb->decided_mode = 0;
          }
        }
        kept_cost = mb->decision_costs[0];
        kept_mode = mb->decided_mode;
      }
      if (sum < best_motion_cost && !early_skip) {
        mb->decided_mode = (int16_t)mode;
        best_motion_cost = sum;
        if (adaptive_lambda) update_adaptive_lambda_factor(mb, sum, 0);
      }
    }
    if (!early_skip && allowed[MB_P8x8]) decide_partition8x8_modes(mb, &params);
  }

  if (!early_skip) {
    // The main loop starts from the kept trial.
    if (s->slice_type == I_SLICE || s->slice_type == SI_SLICE) {
      mb->decision_costs[0] = INT_MAX;
    } else {
      mb->decision_costs[0] = kept_cost;
      mb->decided_mode = kept_mode;
    }
    const bool hold_back_intra = p_Inp->SelectiveIntraEnable && !intra_only;
    const int entries = hold_back_intra ? kInterEntries : kTryCount;
    const bool has_chroma = p_Vid->colour_format != YUV400;
    int left = 0, up = 0, up_left = 0;
    byte range[2];
    prepare_chroma_intra_candidates(mb, &params, &left, &up, &up_left, range);
    for (int c = range[0]; c <= range[1]; ++c) {
      mb->chroma_intra_mode = (uint8_t)c;
      if (chroma_intra_mode_skipped(mb, c, intra_only, left, up, up_left)) continue;
      for (int index = 0; index < entries; ++index) {
        const int16_t mode = kTryOrder[index];
        if (!allowed[mode]) continue;
        if (has_chroma) mb->i16_mode = 0;
        if (p_Inp->SkipIntraInInterSlices && !intra_only && intra_skipped(mb, &params, mode))
          continue;
        try_mb_mode_rd(mb, &params, mode, &early_skip);
      }
    }

    // The held-back intra modes when the border does not look like an edge.
    const bool intra_slice = s->slice_type == I_SLICE || s->slice_type == SI_SLICE;
    if (!intra_slice && p_Inp->SelectiveIntraEnable && p_Inp->ProfileIDC < 100 &&
        p_Inp->ProfileIDC != 44) {
      int edge = 0;
      check_mb_border_activity(mb, &edge);
      if (!edge) {
        prepare_chroma_intra_candidates(mb, &params, &left, &up, &up_left, range);
        for (int c = range[0]; c <= range[1]; ++c) {
          mb->chroma_intra_mode = (uint8_t)c;
          if (chroma_intra_mode_skipped(mb, c, intra_only, left, up, up_left)) continue;
          for (int index = kInterEntries; index < kTryCount; ++index) {
            const int16_t mode = kTryOrder[index];
            if (p_Inp->SkipIntraInInterSlices && !intra_only && mb->decided_mode <= 3 &&
                mb->decided_cbp == 0)
              continue;
            if (allowed[mode]) try_mb_mode_rd(mb, &params, mode, &early_skip);
          }
        }
      }
    }
  }

  // The decision is applied here, once.
  require_kept_mb_candidate(mb, "choose_mb_mode_rd_fast");
  apply_mb_decision(mb);
}
