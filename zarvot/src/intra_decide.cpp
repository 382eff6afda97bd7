// Intra block distortions, the mode rules shared by the intra decisions,
// the intra 4x4 block deciders (by trial coding and by prediction cost) and
// the intra 4x4 macroblock.
#include "intra_decide.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "global.h"
#include "image.h"
#include "intra_pred.h"
#include "mb_access.h"
#include "mb_writers.h"
#include "motion_search.h"
#include "params.h"
#include "q_offsets.h"
#include "rd_distortion.h"
#include "rdopt.h"
#include "residual.h"
#include "slice.h"
#include "transform.h"

namespace {

// Lies outside the modes 0 to 8. The same value also names the slot in which choose_rd keeps the
// best trial's rounding adjustments.
constexpr int kNoTrialMode = 9;
constexpr int kLumaMbSize[2] = {16, 16};

// Formed in 64 bits and then saturated, so a very large rate ends at the maximum cost instead of
// wrapping round.
inline distblk cost_of(int64_t distortion, int64_t lambda, int64_t rate) {
  return clip_distblk(distortion + lambda * rate);
}

// Row sums of |s - p| or (s - p)^2; after each row the bound test.
template <int N, bool Square>
distblk bounded_sum(imgpel** source, imgpel** prediction, int x, distblk bound) {
  // The bound carries the factor 32 of the returned costs while the sum does not. A bound of 1000
  // gives a limit of 31: a sum of 31 returns 992, and a sum of 32 returns the bound itself.
  const int64_t limit = bound >> 5;
  int64_t sum = 0;
  for (int j = 0; j < N; ++j) {
    const imgpel* s = source[j] + x;
    // The prediction block starts at column 0 of its rows; only the source is offset by x.
    const imgpel* p = prediction[j];
    int row = 0;
    for (int i = 0; i < N; ++i) {
      const int d = s[i] - p[i];
      row += Square ? d * d : std::abs(d);
    }
    sum += row;
    // Returning the bound means no better than the best so far, which is enough for callers that
    // accept only strictly lower costs.
    if (sum > limit) return bound;
  }
  return clip_distblk(32 * sum);
}

// Stores source minus prediction in raster order, N values to a row, as the Hadamard sums expect.
template <int N>
inline void block_difference(imgpel** source, imgpel** prediction, int x, int16_t* diff) {
  for (int j = 0; j < N; ++j) {
    const imgpel* s = source[j] + x;
    const imgpel* p = prediction[j];
    for (int i = 0; i < N; ++i) diff[N * j + i] = (int16_t)(s[i] - p[i]);
  }
}

inline bool intra_keys_apply(const Slice* slice) {
  const bool intra_slice = slice->slice_type == I_SLICE || slice->slice_type == SI_SLICE;
  return !(slice->p_Inp->IntraDisableInterOnly && intra_slice);
}

// Position of 4x4 block b4 of 8x8 block b8 in the macroblock (samples).
inline int block4x4_x(int b8, int b4) { return 4 * (2 * (b8 & 1) + (b4 & 1)); }
// Block b4 = 2 of b8 = 1 lies at x = 4 * (2 + 0) = 8 and y = 4 * (0 + 1) = 4.
inline int block4x4_y(int b8, int b4) { return 4 * (2 * (b8 >> 1) + (b4 >> 1)); }

// The 4x4 mode of neighbour (xN, yN): -1 when not usable, 2 for a
// macroblock that is not intra 4x4 or 8x8 (its map entry is negative). In
// SI slices an intra 4x4 macroblock does not use the modes of SI ones.
int neighbour_4x4_mode(Macroblock* mb, int xN, int yN) {
  VideoParams* p_Vid = mb->p_Vid;
  NeighbourPosition pos;
  get_neighbour_4x4_position(mb, xN, yN, kLumaMbSize, &pos);
  if (!pos.available) return -1;
  if (mb->p_Inp->UseConstrainedIntraPred && !p_Vid->intra_block[pos.nb_mb_addr]) return -1;
  // Subtracting the macroblock's own address gives the start of the array, so this relies on
  // macroblocks lying in one array in address order.
  if (mb->cur_slice->slice_type == SI_SLICE && mb->mb_type == MB_I4x4 &&
      (mb - mb->mb_addr)[pos.nb_mb_addr].mb_type == MB_SI4x4)
    return -1;
  const int mode = (int8_t)p_Vid->intra4x4_mode_map[pos.y_in_pic][pos.x_in_pic];
  // A negative entry counts as DC here and still takes part in the minimum, unlike the -1 of an
  // unusable neighbour, which forces DC for the whole block.
  return mode < 0 ? DC_PRED : mode;
}

// Modes the neighbours allow (bit per mode).
inline unsigned modes_by_neighbours(int left, int up, int all) {
  // All nine bits are set when the corner is usable too. With left and up but no corner, the three
  // modes that cross the corner stay off.
  if (all) return 0x1FF;
  unsigned m = 1u << DC_PRED;
  if (up) m |= (1u << VERT_PRED) | (1u << DIAG_DOWN_LEFT_PRED) | (1u << VERT_LEFT_PRED);
  if (left) m |= (1u << HOR_PRED) | (1u << HOR_UP_PRED);
  return m;
}

inline unsigned allowed_4x4_modes(const Slice* slice, int left, int up, int all) {
  // Neighbours and configuration keys both restrict the set. DC survives both, since no key in
  // intra4x4_mode_allowed excludes it, so the mask is never empty.
  unsigned m = modes_by_neighbours(left, up, all);
  for (int mode = 0; mode < 9; ++mode)
    if (!intra4x4_mode_allowed(slice, mode)) m &= ~(1u << mode);
  return m;
}

inline imgpel** source_rows(Macroblock* mb, int block_y) {
  return mb->p_Vid->current_source_plane + mb->src_luma_row + block_y;
}

// Kept data of the best 4x4 mode of a block.
struct Best4x4 {
  // The level list and its run list, 18 entries each, for plane 0.
  int levels[2][18];
  // The same pair for planes 1 and 2, indexed by plane - 1.
  int levels_444[2][2][18];
  imgpel recon[3][4][4];
  // The block's entry in nonzero_counts, which each trial's coding may change.
  int nonzero_count;
  int flags[3];
};

// As dst points to rows of 18 ints, sizeof dst[0] is a whole row, so each list behind pair must
// hold at least 18 entries.
void keep_levels(int** pair, int (*dst)[18]) {
  memcpy(dst[0], pair[0], sizeof dst[0]);
  memcpy(dst[1], pair[1], sizeof dst[1]);
}
void restore_levels(int** pair, const int (*src)[18]) {
  memcpy(pair[0], src[0], sizeof src[0]);
  memcpy(pair[1], src[1], sizeof src[1]);
}
// Four bytes are copied per row, which is four samples only while imgpel is one byte wide.
void keep_recon(imgpel** plane, int y, int x, imgpel (*dst)[4]) {
  for (int j = 0; j < 4; ++j) memcpy(dst[j], plane[y + j] + x, 4);
}
void restore_recon(imgpel** plane, int y, int x, const imgpel (*src)[4]) {
  for (int j = 0; j < 4; ++j) memcpy(plane[y + j] + x, src[j], 4);
}

// Records the chosen mode in the mode plane and the coded modes.
void record_4x4_mode(Macroblock* mb, int b8, int b4, int bx, int by, int mode, int mpm) {
  VideoParams* p_Vid = mb->p_Vid;
  // The map is indexed row first in 4x4 units, while bx and by are sample offsets in the
  // macroblock; by = 12 is three entries down.
  p_Vid->intra4x4_mode_map[mb->blk4_y + (by >> 2)][mb->blk4_x + (bx >> 2)] = (byte)mode;
  mb->coded_intra4x4_modes[4 * b8 + b4] = (int8_t)coded_intra_mode(mode, mpm);
}

// The rate of a 4x4 block's mode and levels in plane 0, the PSIP syntax
// included.
int block4x4_bits(Macroblock* mb, int b8, int b4, int mode, int mpm) {
  Slice* slice = mb->cur_slice;
  SyntaxElementData se{};
  se.type = SE_INTRAPREDMODE;
  se.value1 = coded_intra_mode(mode, mpm);
  se.context = 4 * b8 + b4;
  // The element is really written to learn its length, so the caller has to restore the coder's
  // state afterwards.
  slice->write_intra_pred_mode(&se, coeff_partition(slice, SE_INTRAPREDMODE));
  int64_t rate = se.length;
  const int k = 4 * b8 + b4;
  // PSIP syntax belongs to DC blocks with their flag set; other blocks are charged for the mode
  // and levels alone.
  if (slice->psip_enabled && mb->psip_flags_4x4[k] && mode == DC_PRED) {
    if (mb->psip_cost_4x4[k] >= 0x7FFF) {
      // An unusable record adds its own cost as if it were bits, which makes the DC mode very
      // unlikely to win.
      rate += mb->psip_cost_4x4[k];
    } else {
      // The PSIP flag and the four values (each value after the first with
      // the one before as context).
      const int8_t* record = mb->p_Vid->psip_4x4[k];
      SliceDataPartition* dp = coeff_partition(slice, SE_INTRAPREDMODE);
      for (int i = 0; i <= 4; ++i) {
        SyntaxElementData v{};
        v.type = SE_INTRAPREDMODE;
        v.value1 = record[i];
        // The flag and the first value have no preceding value and get 0; from the second value
        // on, the one before is passed.
        v.value2 = i <= 1 ? 0 : record[i - 1];
        (i == 0 ? slice->write_psip_flag : slice->write_psip_value)(mb, &v, dp);
        rate += v.length;
      }
    }
  }
  if (slice->symbol_mode)
    rate += put_block4x4_levels_cabac(mb, 0, b8, b4, 1);
  else
    rate += slice->write_coeff_4x4_cavlc(mb, CAVLC_LUMA, b8, b4, 0);
  // The sum is kept in 64 bits and limited to what the int return value can hold.
  return (int)std::min<int64_t>(rate, INT32_MAX);
}

// The luma distortion of a trial-coded 4x4 block: SSE x 32, blended with
// the view-synthesis distortion for depth with ViewSynRDO.
int64_t block4x4_distortion(Macroblock* mb, int bx, int by) {
  VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  imgpel** src = source_rows(mb, by);
  // active_plane follows the current colour plane, so the plane to be measured must be current
  // when this is called.
  imgpel** rec = p_Vid->recon_picture->active_plane + mb->luma_y + by;
  const int x = mb->luma_x + bx;
  int64_t sse = scaled_sse_4x4(src, rec, x, x);
  if (p_Inp->ViewSynRDO && mb->cur_slice->is_depth) {
    const int tw = p_Inp->OriginalWidth, dw = p_Vid->width;
    const StorablePicture* texture =
        p_Vid->partner_picture ? p_Vid->partner_picture
                               : (p_Vid->partner_vid ? p_Vid->partner_vid->recon_picture : nullptr);
    // If the texture width differs from the depth width, the texture row is double the depth row:
    // 20 becomes 40.
    const int tex_row = tw == dw ? mb->luma_y + by : 2 * (mb->luma_y + by);
    imgpel** tex = texture && texture->imgY ? texture->imgY + tex_row : nullptr;
    const int64_t vsd = vsd_4x4(src, rec, tex, x, x, p_Inp->vsd_scale, tw, dw);
    const int64_t weights = (int64_t)p_Inp->VSDWeight + p_Inp->SSEWeight;
    // Both distortions are averaged by their weights: an SSE of 320 with weight 1 and a synthesis
    // distortion of 640 with weight 1 give 480. A weight sum of zero keeps the SSE.
    if (weights > 0) sse = (p_Inp->SSEWeight * sse + p_Inp->VSDWeight * vsd) / weights;
  }
  return sse;
}

inline bool joint_444(const Macroblock* mb) { return mb->cur_slice->joint_444 != 0; }

// Predicts and forms the residual of mode in plane (the prediction into
// mb_prediction, the error into mb_pred_error).
void predict_4x4_residual(Macroblock* mb, int plane, int mode, int bx, int by, int left, int up) {
  Slice* slice = mb->cur_slice;
  // The prediction has to come first, as the residual below is taken against this mode's entry in
  // intra4x4_predictions.
  predict_intra4x4_mode(mb, plane, mode, bx, by, left, up);
  imgpel** src = (plane ? mb->p_Vid->source_plane[plane] : mb->p_Vid->current_source_plane) +
                 mb->src_luma_row + by;
  compute_intra4x4_residual(src, slice->intra4x4_predictions[plane][mode],
                            slice->mb_prediction[plane] + by, slice->mb_pred_error[plane] + by,
                            mb->luma_x + bx, bx);
}

// Gathers the 4x4 neighbours of planes 1 and 2 (4:4:4 joint coding).
void gather_chroma_planes_4x4(Macroblock* mb, int bx, int by) {
  VideoParams* p_Vid = mb->p_Vid;
  // Receives the flags of planes 1 and 2, which are not passed on; the modes allowed follow from
  // plane 0.
  int l, u, a;
  for (int plane = 1; plane <= 2; ++plane) {
    switch_colour_plane(p_Vid, plane);
    mb->cur_slice->gather_intra4x4_neighbours_fn(mb, plane, bx, by, &l, &u, &a);
  }
  // The caller continues with luma, so plane 0 is made current again.
  switch_colour_plane(p_Vid, 0);
}

// Codes the chosen mode of the block in planes 1 and 2 (4:4:4 joint).
void code_chroma_planes_4x4(Macroblock* mb, int mode, int bx, int by, int left, int up) {
  VideoParams* p_Vid = mb->p_Vid;
  for (int plane = 1; plane <= 2; ++plane) {
    switch_colour_plane(p_Vid, plane);
    // Predicts again for the chosen mode, because mb_pred_error may still hold the error of a
    // later trial.
    predict_4x4_residual(mb, plane, mode, bx, by, left, up);
    int coeff_cost = 0;
    // code_intra4x4_mb reads these flags after each block to set the coded-block pattern.
    mb->block_coded_flags[plane] = mb->luma4x4_coder(mb, plane, bx, by, &coeff_cost, 1);
  }
  switch_colour_plane(p_Vid, 0);
}

// Makes block b4 of 8x8 block b8 the current one and gathers its neighbours
// (with `planes` those of the chroma planes too): the block's position, most
// probable mode, left and up usable; returns the modes allowed.
inline unsigned start_4x4_block(Macroblock* mb, int b8, int b4, bool planes, int* bx, int* by,
                                int* mpm, int* left, int* up) {
  Slice* slice = mb->cur_slice;
  *bx = block4x4_x(b8, b4);
  *by = block4x4_y(b8, b4);
  // The current block indices are set before anything is predicted or coded, so that code reading
  // them from the macroblock sees this block.
  mb->cur_block8x8 = b8;
  mb->cur_block4x4 = 4 * b8 + b4;
  *mpm = intra4x4_most_probable_mode(mb, *bx, *by);
  mb->trial_intra_mode = kNoTrialMode;
  int all;
  slice->gather_intra4x4_neighbours_fn(mb, 0, *bx, *by, left, up, &all);
  if (planes) gather_chroma_planes_4x4(mb, *bx, *by);
  return allowed_4x4_modes(slice, *left, *up, all);
}

template <bool Full444>
int choose_rd(Macroblock* mb, int b8, int b4, int lambda, distblk* cost) {
  Slice* slice = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  // With Full444 false this is always false, so the luma-only form skips all work on planes 1 and
  // 2.
  const bool planes = Full444 && joint_444(mb);
  int bx, by, mpm, left, up;
  const unsigned allowed = start_4x4_block(mb, b8, b4, planes, &bx, &by, &mpm, &left, &up);
  const bool psip_dc_blocked = slice->psip_enabled && mb->psip_flags_4x4[4 * b8 + b4] &&
                               mb->psip_cost_4x4[4 * b8 + b4] >= 0x7FFF;

  int** pair = slice->coeff_lists[b8][b4];
  // Taken while plane 0 is current; the pointer is kept for the whole loop, although the plane is
  // switched inside it.
  imgpel** recon = p_Vid->recon_picture->active_plane;
  const int ry = mb->luma_y + by, rx = mb->luma_x + bx;
  const int ny = by >> 2;
  Best4x4 best;  // filled with the first mode tried
  distblk best_cost = DISTBLK_MAX;
  // -1 marks that no trial has been kept yet, which forces the first one to be stored whatever its
  // cost.
  int best_mode = -1;
  for (int m = 0; m < 9; ++m) {
    if (!(allowed >> m & 1)) continue;
    // A DC block whose PSIP record is unusable is passed over, but only while another mode is
    // allowed; if DC is the sole choice it is tried anyway, so at least one trial is made.
    if (m == DC_PRED && psip_dc_blocked && (allowed & ~(1u << DC_PRED))) continue;
    predict_4x4_residual(mb, 0, m, bx, by, left, up);
    int nonzero = 0;
    distblk j;
    mb->trial_intra_mode = (int16_t)m;  // the lossless coders' DPCM direction
    // The cost function codes planes 1 and 2 as well, so their prediction errors must be ready
    // before it is called.
    if (planes) {
      for (int plane = 1; plane <= 2; ++plane) {
        switch_colour_plane(p_Vid, plane);
        predict_4x4_residual(mb, plane, m, bx, by, left, up);
      }
      switch_colour_plane(p_Vid, 0);
    }
    j = slice->intra4x4_mode_rd_cost_fn(mb, &nonzero, bx, by, m, lambda, mpm, best_cost);
    // The first mode tried is kept even at the saturated cost.
    if (j < best_cost || best_mode < 0 || (j == best_cost && m == mpm)) {
      best_cost = j;
      best_mode = m;
      // The next trial reuses the same lists, picture samples and counts, so everything the winner
      // needs is copied out now.
      keep_levels(pair, best.levels);
      keep_recon(recon, ry, rx, best.recon[0]);
      // This table is indexed by column and then row of the 4x4 block, the reverse of the mode
      // map.
      best.nonzero_count = p_Vid->nonzero_counts[mb->mb_addr][bx >> 2][ny];
      best.flags[0] = nonzero;
      if (planes)
        for (int plane = 1; plane <= 2; ++plane) {
          keep_levels(slice->coeff_lists[4 * plane + b8][b4], best.levels_444[plane - 1]);
          keep_recon(p_Vid->recon_picture->img_planes[plane], ry, rx, best.recon[plane]);
          best.flags[plane] = mb->trial_block_coded_flags[plane];
        }
      if (p_Vid->adaptive_rounding && p_Vid->rounding_adjust_4x4)
        load_rounding_adjustments_4x4(p_Vid, p_Vid->rounding_adjust_4x4, kNoTrialMode, by, bx);
    }
  }
  *cost = best_cost;
  if (best_mode < 0) return 0;

  // Later blocks may derive their coding context from this count, so it must be the winner's and
  // not the last trial's.
  p_Vid->nonzero_counts[mb->mb_addr][bx >> 2][ny] = best.nonzero_count;
  record_4x4_mode(mb, b8, b4, bx, by, best_mode, mpm);
  restore_levels(pair, best.levels);
  restore_recon(recon, ry, rx, best.recon[0]);
  imgpel** pred = slice->intra4x4_predictions[0][best_mode];
  // mb_prediction holds the last mode tried; the winner's prediction is still in its per-mode
  // buffer.
  for (int j = 0; j < 4; ++j) memcpy(slice->mb_prediction[0][by + j] + bx, pred[j], 4);
  if (p_Vid->adaptive_rounding && p_Vid->rounding_adjust_4x4)
    save_rounding_adjustments_4x4(p_Vid, p_Vid->rounding_adjust_4x4, kNoTrialMode, by, bx);
  if (planes) {
    // Planes 1 and 2 are coded again with the chosen mode.
    mb->trial_intra_mode = (int16_t)best_mode;
    // This also leaves the final flags of both planes in block_coded_flags, which the trials did
    // not touch.
    code_chroma_planes_4x4(mb, best_mode, bx, by, left, up);
    mb->trial_intra_mode = kNoTrialMode;
  }
  return best.flags[0];
}

template <bool Is444>
int choose_by_prediction(Macroblock* mb, int b8, int b4, int lambda, distblk* cost) {
  Slice* slice = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const bool planes = Is444 && joint_444(mb);
  int bx, by, mpm, left, up;
  const unsigned allowed = start_4x4_block(mb, b8, b4, planes, &bx, &by, &mpm, &left, &up);
  imgpel** src = source_rows(mb, by);
  const int x = mb->luma_x + bx;

  distblk best = DISTBLK_MAX;
  int best_mode = DC_PRED;
  for (int m = 0; m < 9; ++m) {
    if (!(allowed >> m & 1)) continue;
    predict_intra4x4_mode(mb, 0, m, bx, by, left, up);
    // The most probable mode costs lambda in the luma-only form and nothing in the 4:4:4 form; any
    // other mode costs 4 lambda in both.
    const int64_t rate = m == mpm ? (Is444 ? 0 : lambda) : 4 * (int64_t)lambda;
    // If the charge alone reaches the best cost, no distortion can make the mode win, so the
    // measurement is skipped.
    if (rate >= best) continue;
    int64_t d = slice->block4x4_distortion(p_Vid, src, slice->intra4x4_predictions[0][m], x,
                                           clip_distblk(best - rate));
    if (planes)
      for (int plane = 1; plane <= 2 && rate + d < best; ++plane) {
        switch_colour_plane(p_Vid, plane);
        predict_intra4x4_mode(mb, plane, m, bx, by, left, up);
        d += slice->block4x4_distortion(p_Vid, p_Vid->source_plane[plane] + mb->src_luma_row + by,
                                        slice->intra4x4_predictions[plane][m], x,
                                        clip_distblk(best - rate - d));
        // Plane 0 has to be current again before the next mode is predicted in luma.
        switch_colour_plane(p_Vid, 0);
      }
    if (rate + d < best) {
      best = clip_distblk(rate + d);
      best_mode = m;
    }
  }
  *cost = best;

  // Clears any count left by earlier coding of this block before the chosen mode is coded.
  p_Vid->nonzero_counts[mb->mb_addr][bx >> 2][by >> 2] = 0;
  record_4x4_mode(mb, b8, b4, bx, by, best_mode, mpm);
  // mb_prediction and mb_pred_error were not filled during the search, so both are formed here for
  // the winner only.
  predict_4x4_residual(mb, 0, best_mode, bx, by, left, up);
  mb->trial_intra_mode = (int16_t)best_mode;
  // Selects the coders before luma4x4_coder is called below, after the trial mode has been set.
  select_mb_residual_coders(mb);
  int coeff_cost = 0;
  // The macroblock's coder: the transform-bypass one under lossless coding.
  const int flag = mb->luma4x4_coder(mb, 0, bx, by, &coeff_cost, 1);
  mb->block_coded_flags[0] = flag;
  if (planes) code_chroma_planes_4x4(mb, best_mode, bx, by, left, up);
  return flag;
}

}  // namespace

// --- Distortion measures ---

distblk sad_4x4_bounded(VideoParams*, imgpel** source, imgpel** prediction, int x, distblk bound) {
  return bounded_sum<4, false>(source, prediction, x, bound);
}
distblk sse_4x4_bounded(VideoParams*, imgpel** source, imgpel** prediction, int x, distblk bound) {
  return bounded_sum<4, true>(source, prediction, x, bound);
}
// The bound is ignored: the transform needs the whole block, so the full sum is always returned.
distblk satd_4x4_bounded(VideoParams*, imgpel** source, imgpel** prediction, int x, distblk) {
  int16_t diff[16];
  block_difference<4>(source, prediction, x, diff);
  // The factor 32 brings the sum to the same scale as lambda and as the SAD and SSE measures.
  return clip_distblk(32 * (int64_t)satd_4x4(diff));
}
distblk measure_block8x8_sad(VideoParams*, imgpel** source, imgpel** prediction, int x,
                             distblk bound) {
  return bounded_sum<8, false>(source, prediction, x, bound);
}
distblk measure_block8x8_sse(VideoParams*, imgpel** source, imgpel** prediction, int x,
                             distblk bound) {
  return bounded_sum<8, true>(source, prediction, x, bound);
}
distblk measure_block8x8_satd(VideoParams*, imgpel** source, imgpel** prediction, int x, distblk) {
  int16_t diff[64];
  block_difference<8>(source, prediction, x, diff);
  return clip_distblk(32 * (int64_t)satd_8x8(diff));
}

distblk measure_block16x16_sad(Macroblock* mb, imgpel** source, imgpel** prediction,
                               distblk bound) {
  // Unlike the 4x4 and 8x8 measures, which get rows already at the block, this one moves to the
  // macroblock's rows and column itself.
  return bounded_sum<16, false>(source + mb->src_luma_row, prediction, mb->luma_x, bound);
}
distblk measure_block16x16_sse(Macroblock* mb, imgpel** source, imgpel** prediction,
                               distblk bound) {
  return bounded_sum<16, true>(source + mb->src_luma_row, prediction, mb->luma_x, bound);
}

distblk measure_block16x16_satd(Macroblock* mb, imgpel** source, imgpel** prediction,
                                distblk bound) {
  // Sixteen 4x4 blocks of differences, raster order of blocks.
  int blocks[16][4][4];
  // Row pointers into the blocks, because the Hadamard transform takes an array of rows and works
  // on it in place.
  int* rows[16][4];
  for (int b = 0; b < 16; ++b)
    for (int r = 0; r < 4; ++r) rows[b][r] = blocks[b][r];
  imgpel** src = source + mb->src_luma_row;
  for (int y = 0; y < 16; ++y) {
    const imgpel* s = src[y] + mb->luma_x;
    const imgpel* p = prediction[y];
    // The sample at y = 5, x = 10 goes to block 1 * 4 + 2 = 6, row 1, column 2.
    for (int x = 0; x < 16; ++x) blocks[(y >> 2) * 4 + (x >> 2)][y & 3][x & 3] = s[x] - p[x];
  }
  const int64_t limit = bound >> 5;
  int64_t sum = 0;
  int dc[4][4];
  for (int b = 0; b < 16; ++b) {
    forward_hadamard_4x4(rows[b], rows[b]);
    int (*m)[4] = blocks[b];
    // The first coefficient is left out here, because the DC values of all sixteen blocks go
    // through a second transform below.
    sum += std::abs(m[0][1]) + std::abs(m[0][2]) + std::abs(m[0][3]);
    if (sum > limit) return bound;
    for (int r = 1; r < 4; ++r) {
      sum += std::abs(m[r][0]) + std::abs(m[r][1]) + std::abs(m[r][2]) + std::abs(m[r][3]);
      if (sum > limit) return bound;
    }
    // DC values are halved and arranged as the blocks lie in the macroblock, b >> 2 being the row
    // and b & 3 the column.
    dc[b >> 2][b & 3] = m[0][0] >> 1;
  }
  int* dc_rows[4] = {dc[0], dc[1], dc[2], dc[3]};
  forward_hadamard_4x4(dc_rows, dc_rows);
  for (int r = 0; r < 4; ++r) {
    // The transformed DC values join the same sum, so the limit that stopped the loop above still
    // applies.
    sum += std::abs(dc[r][0]) + std::abs(dc[r][1]) + std::abs(dc[r][2]) + std::abs(dc[r][3]);
    if (sum > limit) return bound;
  }
  return clip_distblk(32 * sum);
}

void install_intra_distortion(Slice* slice, const InputParams* p_Inp) {
  switch (p_Inp->MDDistortion) {
    case 0:
      slice->block4x4_distortion = sad_4x4_bounded;
      slice->block8x8_distortion = measure_block8x8_sad;
      slice->mb16x16_distortion = measure_block16x16_sad;
      break;
    case 1:
      slice->block4x4_distortion = sse_4x4_bounded;
      slice->block8x8_distortion = measure_block8x8_sse;
      slice->mb16x16_distortion = measure_block16x16_sse;
      break;
    // Every setting other than 0 and 1 selects the Hadamard measures.
    default:
      slice->block4x4_distortion = satd_4x4_bounded;
      slice->block8x8_distortion = measure_block8x8_satd;
      slice->mb16x16_distortion = measure_block16x16_satd;
      break;
  }
}

void install_intra_decisions(Slice* slice) {
  const InputParams* p_Inp = slice->p_Inp;
  const bool yuv444 = slice->p_Vid->colour_format == YUV444;
  // Any non-zero RDOptimization selects the trial-coding deciders; zero selects those that compare
  // predictions.
  if (p_Inp->RDOptimization)
    slice->intra4x4_block_decision = yuv444 ? choose_intra4x4_modes_rd_444 : choose_intra4x4_modes_rd;
  else
    slice->intra4x4_block_decision = yuv444 ? choose_intra4x4_modes_444 : choose_intra4x4_modes;
  slice->intra4x4_mode_rd_cost_fn = yuv444 ? intra4x4_mode_rd_cost_444 : intra4x4_mode_rd_cost;
  slice->intra16x16_fast_decision = decide_intra16x16_mode_fast;
  slice->chroma_intra_decision =
      slice->mb_aff_frame_flag ? decide_chroma_intra_mode_by_cost_mbaff : decide_chroma_intra_mode_by_cost;
  // The prediction-cost deciders call these measures through the slice, so they have to be
  // installed before the first macroblock is decided.
  install_intra_distortion(slice, p_Inp);
}

// --- Rules ---

bool intra4x4_mode_allowed(const Slice* slice, int mode) {
  if (!intra_keys_apply(slice)) return true;
  const InputParams* p_Inp = slice->p_Inp;
  if (p_Inp->Intra4x4ParDisable && (mode == VERT_PRED || mode == HOR_PRED)) return false;
  if (p_Inp->Intra4x4DiagDisable && (mode == DIAG_DOWN_LEFT_PRED || mode == DIAG_DOWN_RIGHT_PRED))
    return false;
  // Refuses the four modes numbered above diagonal down-right. DC is touched by none of the three
  // keys and is always allowed.
  if (p_Inp->Intra4x4DirDisable && mode > DIAG_DOWN_RIGHT_PRED) return false;
  return true;
}

bool intra16x16_mode_allowed(const Slice* slice, int mode) {
  if (!intra_keys_apply(slice)) return true;
  const InputParams* p_Inp = slice->p_Inp;
  if (p_Inp->Intra16x16ParDisable && (mode == VERT_PRED_16 || mode == HOR_PRED_16)) return false;
  if (p_Inp->Intra16x16PlaneDisable && mode == PLANE_16) return false;
  return true;
}

int intra4x4_most_probable_mode(Macroblock* mb, int block_x, int block_y) {
  // PSIP slices predict DC for each block without looking at the neighbours.
  if (mb->cur_slice->psip_enabled) return DC_PRED;
  const int a = neighbour_4x4_mode(mb, block_x - 1, block_y);
  const int b = neighbour_4x4_mode(mb, block_x, block_y - 1);
  // Left 7 and up 1 give 1; if either is -1 the result is DC, even when the other has a smaller
  // mode.
  return a < 0 || b < 0 ? DC_PRED : std::min(a, b);
}

int intra16x16_mb_type_offset(int cbp, int mode) {
  // Luma levels choose the base 13 over 1, the chroma part of cbp (bits 4 and 5) adds 4 per step,
  // and the mode adds 0 to 3. A cbp of 47 with mode 2 gives 13 + 8 + 2 = 23, and a cbp of 16 with
  // mode 0 gives 1 + 4 + 0 = 5.
  return ((cbp & 15) ? 13 : 1) + ((cbp >> 2) & 12) + mode;
}

// --- Intra 4x4 ---

distblk intra4x4_mode_rd_cost(Macroblock* mb, int* nonzero, int block_x, int block_y, int mode,
                              int lambda, int predicted_mode, distblk bound) {
  Slice* slice = mb->cur_slice;
  mb->trial_intra_mode = (int16_t)mode;
  int coeff_cost = 0;
  *nonzero = mb->luma4x4_coder(mb, 0, block_x, block_y, &coeff_cost, 1);
  const int64_t d = block4x4_distortion(mb, block_x, block_y);
  // Nothing has been entropy coded at this point, so the coder's state needs no restoring on this
  // path.
  if (d >= bound) return clip_distblk(d);
  mb->trial_intra_mode = kNoTrialMode;
  // Turns the sample offsets back into block numbers: (12, 4) gives b8 = 1 and b4 = 2 * 1 + 1 = 3.
  const int b8 = 2 * (block_y >> 3) + (block_x >> 3);
  const int b4 = 2 * ((block_y >> 2) & 1) + ((block_x >> 2) & 1);
  const int rate = block4x4_bits(mb, b8, b4, mode, predicted_mode);
  // When the CABAC loader is installed, the loader meant for luma 4x4 trials is called in its
  // place; other loaders are used as they are.
  if (slice->load_coding_snapshot == load_coding_snapshot_cabac)
    load_luma4x4_trial_snapshot_cabac(mb, slice->p_RDO->snap_mb);
  else
    slice->load_coding_snapshot(mb, slice->p_RDO->snap_mb);
  return cost_of(d, lambda, rate);
}

distblk intra4x4_mode_rd_cost_444(Macroblock* mb, int* nonzero, int block_x, int block_y, int mode,
                                  int lambda, int predicted_mode, distblk) {
  Slice* slice = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  int coeff_cost = 0;
  *nonzero = mb->luma4x4_coder(mb, 0, block_x, block_y, &coeff_cost, 1);
  // Measured before the plane switches below, while active_plane still points at luma.
  int64_t d = block4x4_distortion(mb, block_x, block_y);
  const bool planes = joint_444(mb);
  const int b8 = 2 * (block_y >> 3) + (block_x >> 3);
  const int b4 = 2 * ((block_y >> 2) & 1) + ((block_x >> 2) & 1);
  if (planes)
    for (int plane = 1; plane <= 2; ++plane) {
      switch_colour_plane(p_Vid, plane);
      int cost = 0;
      // Stored as trial flags, since the mode may still lose to another one.
      mb->trial_block_coded_flags[plane] = mb->luma4x4_coder(mb, plane, block_x, block_y, &cost, 1);
      const int x = mb->luma_x + block_x;
      // Planes 1 and 2 add plain scaled SSE; the blend with synthesis distortion applies to luma
      // only.
      d += scaled_sse_4x4(p_Vid->source_plane[plane] + mb->src_luma_row + block_y,
                          p_Vid->recon_picture->img_planes[plane] + mb->luma_y + block_y, x, x);
      switch_colour_plane(p_Vid, 0);
    }
  mb->trial_intra_mode = kNoTrialMode;
  int64_t rate = block4x4_bits(mb, b8, b4, mode, predicted_mode);
  if (planes)
    for (int plane = 1; plane <= 2; ++plane) {
      // block4x4_bits has counted the mode and the luma levels, so only the levels of the two
      // other planes are added.
      if (slice->symbol_mode)
        rate += put_block4x4_levels_cabac(mb, plane, b8, b4, 1);
      else
        rate += slice->write_coeff_4x4_cavlc(mb, plane == 1 ? CAVLC_CB : CAVLC_CR, b8, b4, 0);
    }
  // The levels of all planes have been written by now, and one reload takes back everything the
  // trial did to the coder's state.
  slice->load_coding_snapshot(mb, slice->p_RDO->snap_mb);
  return cost_of(d, lambda, rate);
}

int choose_intra4x4_modes_rd(Macroblock* mb, int b8, int b4, int lambda, distblk* cost) {
  return choose_rd<false>(mb, b8, b4, lambda, cost);
}
int choose_intra4x4_modes_rd_444(Macroblock* mb, int b8, int b4, int lambda, distblk* cost) {
  return choose_rd<true>(mb, b8, b4, lambda, cost);
}
int choose_intra4x4_modes(Macroblock* mb, int b8, int b4, int lambda, distblk* cost) {
  return choose_by_prediction<false>(mb, b8, b4, lambda, cost);
}
int choose_intra4x4_modes_444(Macroblock* mb, int b8, int b4, int lambda, distblk* cost) {
  return choose_by_prediction<true>(mb, b8, b4, lambda, cost);
}

int code_intra4x4_mb(Macroblock* mb, int lambda, distblk* cost) {
  Slice* slice = mb->cur_slice;
  // The trials of every block go back to the coder's state at the
  // macroblock's start, which is the state here.
  if (mb->p_Inp->RDOptimization && slice->p_RDO && slice->save_coding_snapshot)
    slice->save_coding_snapshot(mb, slice->p_RDO->snap_mb);
  slice->plane_cbp[0] = slice->plane_cbp[1] = 0;
  int64_t total = 0;
  int cbp = 0;
  for (int b8 = 0; b8 < 4; ++b8) {
    // Cleared for every 8x8 block so that flags from the previous one cannot mark this one as
    // coded.
    mb->block_coded_flags[0] = mb->block_coded_flags[1] = mb->block_coded_flags[2] = 0;
    // The fixed charge is made per 8x8 block, which comes to 24 lambda for the macroblock, against
    // 6 lambda for a whole 8x8 macroblock.
    int64_t block_cost = 6 * (int64_t)lambda;
    int luma = 0, planes = 0;
    for (int b4 = 0; b4 < 4; ++b4) {
      distblk c = 0;
      // Blocks are decided in coding order because each one is predicted from the reconstruction
      // its predecessors left in the picture.
      luma |= slice->intra4x4_block_decision(mb, b8, b4, lambda, &c);
      // The next decision overwrites these flags, so they are gathered after every 4x4 block.
      planes |= mb->block_coded_flags[1] | mb->block_coded_flags[2];
      block_cost += c;
    }
    // Saturated after each 8x8 block, so the total stays at the maximum once it is reached.
    total = std::min<int64_t>(total + block_cost, DISTBLK_MAX);
    if (luma) cbp |= 1 << b8;
    if (planes) {
      // Levels in plane 1 or 2 set the block's bit even if luma has none: with only b8 = 2 coded,
      // and only in plane 1, cbp and both plane patterns become 4.
      cbp |= (1 << b8) | slice->plane_cbp[0];
      slice->plane_cbp[0] = slice->plane_cbp[1] = cbp;
    }
  }
  *cost = clip_distblk(total);
  return cbp;
}
