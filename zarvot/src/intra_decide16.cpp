// Intra 16x16 decisions and coders (by prediction distortion, by trial
// coding, 4:4:4) and the depth intra skip candidate.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "global.h"
#include "image.h"
#include "intra_decide.h"
#include "intra_pred.h"
#include "macroblock.h"
#include "mb_layer.h"
#include "mb_writers.h"
#include "params.h"
#include "rd_distortion.h"
#include "rdopt.h"
#include "slice.h"

namespace {

constexpr int kLumaMbSize[2] = {16, 16};

inline bool joint_444(const Macroblock* mb) { return mb->cur_slice->joint_444 != 0; }

// DC falls to the default case and needs no neighbour, so it stays a candidate at picture corners,
// while plane needs all three neighbours.
inline bool mode_usable(int mode, int left, int up, int corner) {
  switch (mode) {
    case VERT_PRED_16: return up;
    case HOR_PRED_16: return left;
    case PLANE_16: return left && up && corner;
    default: return true;
  }
}

// 32 x SSE of the trial reconstruction (bounded), blended with the
// view-synthesis distortion for depth with ViewSynRDO.
int64_t mb_luma_distortion(Macroblock* mb, distblk bound) {
  VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  imgpel** src = p_Vid->current_source_plane + mb->src_luma_row;
  imgpel** rec = p_Vid->recon_picture->active_plane + mb->luma_y;
  const int64_t sse = scaled_sse_16x16_bounded(src, rec, mb->luma_x, mb->luma_x, bound);
  // Plain SSE is the result unless both the option and a depth slice apply; the rest of the
  // function needs a texture picture and weights.
  if (!(p_Inp->ViewSynRDO && mb->cur_slice->is_depth)) return sse;
  const int tw = p_Inp->OriginalWidth, dw = p_Vid->width;
  const StorablePicture* texture =
      p_Vid->partner_picture ? p_Vid->partner_picture
                             : (p_Vid->partner_vid ? p_Vid->partner_vid->recon_picture : nullptr);
  // When texture and depth widths differ, the texture row is taken at twice the depth row: luma_y
  // 16 reads from texture row 32.
  const int tex_row = tw == dw ? mb->luma_y : 2 * mb->luma_y;
  imgpel** tex = texture && texture->imgY ? texture->imgY + tex_row : nullptr;
  const int64_t vsd = vsd_16x16_bounded(src, rec, tex, mb->luma_x, mb->luma_x, bound,
                                        p_Inp->vsd_scale, tw, dw);
  // Weighted mean with truncating division: SSE 800 at weight 1 and view-synthesis distortion 400
  // at weight 3 give 2000 / 4 = 500. A weight sum of zero falls back to SSE, which also avoids
  // dividing by zero.
  const int64_t weights = (int64_t)p_Inp->VSDWeight + p_Inp->SSEWeight;
  return weights > 0 ? (sse * p_Inp->SSEWeight + vsd * p_Inp->VSDWeight) / weights : sse;
}

// The kept levels and reconstruction of the best 16x16 mode.
struct Best16x16 {
  // The first index is the 4x4 block number, 4 x b8 + b4, so block 6 holds coeff_lists[1][2].
  int ac[16][2][18];
  int dc[2][18];
  imgpel recon[16][16];
};

// Must run before the next trial, because each trial overwrites the slice's level lists and the
// picture samples. The 16 in the row copy is a byte count, so it covers a row only while imgpel is
// one byte wide.
void keep_16x16(Slice* slice, imgpel** recon, int y, int x, Best16x16* best) {
  for (int b = 0; b < 16; ++b)
    for (int k = 0; k < 2; ++k)
      memcpy(best->ac[b][k], slice->coeff_lists[b >> 2][b & 3][k], sizeof best->ac[b][k]);
  for (int k = 0; k < 2; ++k)
    memcpy(best->dc[k], slice->dc_coeff_lists[0][k], sizeof best->dc[k]);
  for (int j = 0; j < 16; ++j) memcpy(best->recon[j], recon[y + j] + x, 16);
}

// Exact mirror of keep_16x16; a list added to one has to be added to the other.
void restore_16x16(Slice* slice, imgpel** recon, int y, int x, const Best16x16* best) {
  for (int b = 0; b < 16; ++b)
    for (int k = 0; k < 2; ++k)
      memcpy(slice->coeff_lists[b >> 2][b & 3][k], best->ac[b][k], sizeof best->ac[b][k]);
  for (int k = 0; k < 2; ++k)
    memcpy(slice->dc_coeff_lists[0][k], best->dc[k], sizeof best->dc[k]);
  for (int j = 0; j < 16; ++j) memcpy(recon[y + j] + x, best->recon[j], 16);
}

}  // namespace

distblk decide_intra16x16_mode_fast(Macroblock* mb) {
  Slice* slice = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  // A flag left from an earlier decision of this address would pick the
  // PSIP prediction.
  mb->psip_flag_16x16 = 0;
  // DC is preset so that i16_mode is still defined when no mode beats the starting bound.
  mb->i16_mode = DC_PRED_16;
  distblk best = DISTBLK_MAX;
  int left, up, corner;
  slice->gather_intra16x16_neighbours_fn(mb, 0, &left, &up, &corner);
  const bool planes = slice->joint_444 != 0;
  // Each gather overwrites the same three flags, so with joint planes the mode tests below use
  // those of plane 2.
  if (planes)
    for (int plane = 1; plane <= 2; ++plane)
      slice->gather_intra16x16_neighbours_fn(mb, plane, &left, &up, &corner);
  for (int mode = 0; mode < 4; ++mode) {
    if (!intra16x16_mode_allowed(slice, mode) || !mode_usable(mode, left, up, corner)) continue;
    predict_intra16x16_mode(mb, 0, mode, left, up);
    // The best sum so far serves as the bound: a measure that stops early returns it, and the
    // strict comparison below then rejects the mode.
    int64_t d = slice->mb16x16_distortion(mb, p_Vid->current_source_plane,
                                          slice->intra16x16_predictions[0][mode], best);
    if (planes)
      for (int plane = 1; plane <= 2; ++plane) {
        predict_intra16x16_mode(mb, plane, mode, left, up);
        d += slice->mb16x16_distortion(mb, p_Vid->source_plane[plane],
                                       slice->intra16x16_predictions[plane][mode], best);
      }
    // Ties keep the lower mode number: sums of 900, 700 and 700 for modes 0, 1 and 2 select mode
    // 1.
    if (d < best) {
      best = clip_distblk(d);
      mb->i16_mode = (uint8_t)mode;
    }
  }
  return best;
}

distblk decide_intra16x16_by_cost(Macroblock* mb) {
  mb->luma_transform_size_8x8_flag = 0;
  return mb->cur_slice->intra16x16_fast_decision(mb);
}

int code_intra16x16_mb(Macroblock* mb, int) {
  mb->luma_transform_size_8x8_flag = 0;
  // The decision has to come first, since the coder gets no mode argument and depends on the
  // choice left in mb.
  mb->cur_slice->intra16x16_fast_decision(mb);
  return mb->luma16x16_coder(mb, 0);
}

int code_intra16x16_mb_444(Macroblock* mb, int) {
  Slice* slice = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  decide_intra16x16_by_cost(mb);
  int cbp = mb->luma16x16_coder(mb, 0);
  if (!joint_444(mb)) return cbp;
  for (int plane = 1; plane <= 2; ++plane) {
    switch_colour_plane(p_Vid, plane);
    slice->plane_cbp[plane - 1] = mb->luma16x16_coder(mb, plane);
  }
  // Plane 0 must be current again before returning, as callers continue with luma.
  switch_colour_plane(p_Vid, 0);
  // The planes share one pattern: if luma gives 0 and only plane 1 gives 15, all of them end up
  // with 15.
  cbp |= slice->plane_cbp[0] | slice->plane_cbp[1];
  slice->plane_cbp[0] = slice->plane_cbp[1] = cbp;
  return cbp;
}

int code_intra16x16_mb_rd(Macroblock* mb, int lambda) {
  Slice* slice = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  RdoWorkspace* rdo = slice->p_RDO;
  mb->mb_type = MB_I16x16;
  mb->luma_transform_size_8x8_flag = 0;
  int left, up, corner;
  slice->gather_intra16x16_neighbours_fn(mb, 0, &left, &up, &corner);
  // The PSIP cost is counted only when both neighbours exist, and then only for DC.
  const bool psip_both = slice->psip_enabled && left && up;

  imgpel** recon = p_Vid->recon_picture->active_plane;
  Best16x16 best;  // filled with the first mode kept
  int64_t best_j = DISTBLK_MAX;
  int best_mode = -1, best_cbp = 0;
  for (int m = 0; m < 4; ++m) {
    if (!intra16x16_mode_allowed(slice, m) || !mode_usable(m, left, up, corner)) continue;
    predict_intra16x16_mode(mb, 0, m, left, up);
    mb->i16_mode = (uint8_t)m;
    const int cbp = mb->luma16x16_coder(mb, 0);
    const int64_t d = mb_luma_distortion(mb, clip_distblk(best_j));
    // Cheap rejection before any bits are counted: a mode must beat the best J by more than four
    // bits' worth on distortion alone. With best_j 10000 and lambda 500, a distortion of 8000 or
    // more is skipped.
    if (d >= best_j - 4 * (int64_t)lambda) continue;

    // Trial writing changes the coding state, so it is saved here and loaded back in both branches
    // below; every mode's rate thus starts from the same state.
    slice->save_coding_snapshot(mb, rdo->snap_best);
    mb->cbp = cbp;
    // The pattern and offset must be in place before get_mb_type_code, which sees only mb.
    mb->i16_offset = (int16_t)intra16x16_mb_type_offset(cbp, m);
    SyntaxElementData se{};
    se.type = SE_MBTYPE;
    se.value1 = get_mb_type_code(mb);
    slice->write_mb_type(mb, &se, coeff_partition(slice, SE_MBTYPE));
    int64_t rate = se.length;
    // A stored PSIP cost of 32767 or more is added as it stands, which makes the rate test below
    // reject DC.
    if (psip_both && m == DC_PRED_16)
      rate += mb->psip_cost_16x16 < 32767 ? write_psip_16x16(mb) : mb->psip_cost_16x16;
    // The levels are written only if the header bits alone still leave the mode ahead.
    if (d + rate * lambda < best_j && rate < 32767) {
      const int64_t texture = slice->put_mb_luma_levels(mb, 0);
      slice->load_coding_snapshot(mb, rdo->snap_best);
      // For example, distortion 6000, 5 header bits, 20 level bits and lambda 100 give J = 8500.
      const int64_t j = d + (rate + texture) * lambda;
      if (j < best_j) {
        best_j = j;
        best_mode = m;
        best_cbp = cbp;
        keep_16x16(slice, recon, mb->luma_y, mb->luma_x, &best);
      }
    } else {
      slice->load_coding_snapshot(mb, rdo->snap_best);
    }
  }
  if (best_mode < 0) {
    // Every mode measured above the bound: DC is always usable.
    best_mode = DC_PRED_16;
    predict_intra16x16_mode(mb, 0, best_mode, left, up);
    mb->i16_mode = (uint8_t)best_mode;
    best_cbp = mb->luma16x16_coder(mb, 0);
    keep_16x16(slice, recon, mb->luma_y, mb->luma_x, &best);
  }
  // The fields, levels and samples still belong to the last mode tried, which need not be the
  // winner, so all are set back to the best one.
  mb->i16_mode = (uint8_t)best_mode;
  mb->cbp = best_cbp;
  mb->i16_offset = (int16_t)intra16x16_mb_type_offset(best_cbp, best_mode);
  restore_16x16(slice, recon, mb->luma_y, mb->luma_x, &best);
  return best_cbp;
}

// --- Depth intra skip ---

int depth_intra_skip_direction(const imgpel* left, const imgpel* up, int left_available,
                               int up_available, int left_mode, int up_mode) {
  // With one line missing the other decides: only the upper gives 0, only the left gives 1,
  // neither gives 2. The samples are not read in these cases.
  if (!left_available) return up_available ? 0 : 2;
  if (!up_available) return 1;
  int nl = 0, nu = 0;
  // Counts the changes between the 15 adjacent sample pairs of each line; zero means a flat line.
  for (int k = 0; k < 15; ++k) {
    nl += left[k] != left[k + 1];
    nu += up[k] != up[k + 1];
  }
  // The line with more changes wins. On a tie the larger end-to-end difference decides: up 50 to
  // 80 against left 60 to 70 gives 0.
  auto count_rule = [&] {
    if (nl < nu) return 0;
    if (nl > nu) return 1;
    const int a = std::abs(up[0] - up[15]), b = std::abs(left[0] - left[15]);
    return a > b ? 0 : a < b ? 1 : 2;
  };
  // Two flat lines carry no structure, so agreeing neighbour modes decide first, then the larger
  // sample value: left 40 and up 60 give 0.
  if (nl == 0 && nu == 0) {
    if (up_mode == 0 && left_mode == 0) return 0;
    if (up_mode == 1 && left_mode == 1) return 1;
    return left[0] < up[0] ? 0 : left[0] > up[0] ? 1 : 2;
  }
  if (nl == 0) return 0;
  if (nu == 0) return 1;
  // Both lines vary: a neighbour that continues its own direction wins if the other does not, and
  // the counts settle conflicts or the lack of any hint.
  if (up_mode == 0) return left_mode == 1 ? count_rule() : 0;
  return left_mode == 1 ? 1 : count_rule();
}

int code_depth_intra_skip_mb(Macroblock* mb) {
  Slice* slice = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  NeighbourPosition pos_left, pos_up;
  p_Vid->get_neighbour_position_fn(mb, -1, 0, kLumaMbSize, &pos_left);
  p_Vid->get_neighbour_position_fn(mb, 0, -1, kLumaMbSize, &pos_up);
  mb->mb_type = MB_DEPTH_INTRA_SKIP;
  int left_ok, up_ok, corner_ok;
  slice->gather_intra16x16_neighbours_fn(mb, 0, &left_ok, &up_ok, &corner_ok);

  imgpel** rec = p_Vid->recon_picture->active_plane;
  imgpel up_line[16], left_line[16];
  for (int k = 0; k < 16; ++k) {
    // The 128 filler never affects the direction, because a missing line is handled before any
    // sample is compared.
    up_line[k] = up_ok ? rec[pos_up.y_in_pic][pos_up.x_in_pic + k] : (imgpel)128;
    left_line[k] = left_ok ? rec[pos_left.y_in_pic + k][pos_left.x_in_pic] : (imgpel)128;
  }
  // 4 equals neither direction tested, so such a neighbour gives no hint.
  auto neighbour_mode = [](const Macroblock* n) {
    return n && (n->mb_type == MB_I16x16 || n->mb_type == MB_DEPTH_INTRA_SKIP) ? (int)n->i16_mode
                                                                               : 4;
  };
  const int u = left_ok && up_ok ? neighbour_mode(mb->mb_up) : 4;
  const int l = left_ok && up_ok ? neighbour_mode(mb->mb_left) : 4;
  const int d = depth_intra_skip_direction(left_line, up_line, left_ok, up_ok, l, u);

  mb->i16_mode = (uint8_t)d;
  mb->cbp = 0;
  // The offset is formed for an empty pattern, before coding: direction 1 gives 1 + 0 + 1 = 2.
  mb->i16_offset = (int16_t)intra16x16_mb_type_offset(0, d);
  predict_intra16x16_mode(mb, 0, d, left_ok, up_ok);
  mb->cbp = mb->luma16x16_coder(mb, 0);
  // Permission for the vertical mode stands for both directions 0 and 1; without it only direction
  // 2 remains usable.
  const bool par_disabled = !intra16x16_mode_allowed(slice, VERT_PRED_16);
  if ((par_disabled && d <= 1) || (d == 0 && !up_ok) || (d == 1 && !left_ok)) mb->cbp = DISTBLK_MAX;
  return mb->cbp;
}
