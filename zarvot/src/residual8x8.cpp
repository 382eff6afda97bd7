// Residual coders of 8x8 luma-type blocks (luma, and planes 1 and 2 of
// jointly coded 4:4:4): the 8x8 transform with one level list under CABAC,
// with four interleaved lists under CAVLC, and the transform bypass.
#include <algorithm>
#include <cstring>

#include "global.h"
#include "params.h"
#include "quant.h"
#include "residual.h"
#include "scan_tables.h"
#include "slice.h"
#include "transform.h"

const byte cost_by_run_8x8[2][64] = {
    {3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
     9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
};

namespace {

// The 8x8 scans regrouped for CAVLC: entry 16k + i is scan position 4i + k,
// so list k of the four-list quantisers reads positions k, k + 4, ..., k + 60.
struct InterleavedScans {
  byte frame[64][2];
  byte field[64][2];
  InterleavedScans() {
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 2; ++c) {
          frame[16 * k + i][c] = frame_scan_8x8[4 * i + k][c];
          field[16 * k + i][c] = field_scan_8x8[4 * i + k][c];
        }
  }
};
const InterleavedScans interleaved_scans;

inline const byte (*scan_8x8(const Macroblock* mb))[2] {
  return mb->field_coded ? field_scan_8x8 : frame_scan_8x8;
}

inline bool block_is_zero(int** rows, int y, int x) {
  for (int i = 0; i < 8; ++i) {
    const int* r = rows[y + i] + x;
    for (int j = 0; j < 8; ++j)
      if (r[j]) return false;
  }
  return true;
}

inline void copy_prediction(imgpel** recon, int dst_y, int dst_x, imgpel** pred, int y, int x) {
  for (int i = 0; i < 8; ++i) memcpy(recon[dst_y + i] + dst_x, pred[y + i] + x, 8 * sizeof(imgpel));
}

// The request of the block at (r0, c0) of plane p, without the level lists.
QuantRequest block_request(Macroblock* mb, int plane, int r0, int c0, int qp, int* coeff_cost,
                           int intra, const byte (*scan)[2]) {
  const VideoParams* p_Vid = mb->p_Vid;
  QuantRequest q;
  q.block_y = r0;
  q.block_x = c0;
  q.qp = qp;
  q.levels = nullptr;
  q.runs = nullptr;
  q.adjust_rows = p_Vid->adaptive_rounding
                      ? p_Vid->rounding_adjust_8x8[plane][mb->rounding_mode_class] + r0
                      : nullptr;
  q.entries = p_Vid->p_Quant->quant_entries_8x8[plane][intra ? 1 : 0][qp];
  q.coeff_cost = coeff_cost;
  q.scan = scan;
  q.cost_by_run = cost_by_run_8x8[mb->cur_slice->disable_thresholding != 0];
  q.block_category = LUMA_8x8;
  return q;
}

// Inverse transform of the dequantised block and reconstruction into the
// active plane, or the prediction alone when no level is left.
int finish_block(Macroblock* mb, int plane, int r0, int c0, int nonzero) {
  Slice* slice = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  imgpel** recon = p_Vid->recon_picture->active_plane;
  imgpel** pred = slice->mb_prediction[plane];
  const int dst_y = mb->luma_y + r0, dst_x = mb->luma_x + c0;
  if (!nonzero) {
    copy_prediction(recon, dst_y, dst_x, pred, r0, c0);
    return 0;
  }
  int** residual = slice->mb_residual[plane];
  inverse_transform_8x8(residual, residual, r0, c0);
  reconstruct_block_samples(recon + dst_y, pred + r0, residual + r0, c0, dst_x, 8, 8,
                            p_Vid->max_sample_value_cur, 6);
  return nonzero;
}

// The levels of a bypassed block in scan order: one list, or four lists
// (scan position n into list n mod 4) whose values are limited to the CAVLC
// range, the limited value kept for the reconstruction. The adaptive-
// rounding measures of the block are cleared. Returns 1 when a level is non-zero.
template <bool FourLists>
int bypass_levels_8x8(const Macroblock* mb, int** residual, int r0, int c0, int** adjust,
                      int*** lists, int* coeff_cost) {
  const byte(*scan)[2] = scan_8x8(mb);
  int runs[4] = {-1, -1, -1, -1};
  int counts[4] = {0, 0, 0, 0};
  int nonzero = 0;
  for (int n = 0; n < 64; ++n) {
    const int x = scan[n][0], y = scan[n][1];
    const int k = FourLists ? (n & 3) : 0;
    ++runs[k];
    if (adjust) adjust[r0 + y][c0 + x] = 0;
    int* v = &residual[r0 + y][c0 + x];
    if (*v == 0) continue;
    nonzero = 1;
    *coeff_cost += LARGE_LEVEL_COST;
    if (FourLists) *v = std::clamp(*v, -CAVLC_LEVEL_LIMIT, CAVLC_LEVEL_LIMIT);
    lists[k][0][counts[k]] = *v;
    lists[k][1][counts[k]] = runs[k];
    ++counts[k];
    runs[k] = -1;
  }
  for (int k = 0; k < (FourLists ? 4 : 1); ++k) lists[k][0][counts[k]] = 0;
  return nonzero;
}

}  // namespace

int code_luma8x8_residual_cabac(Macroblock* mb, int plane, int block8x8, int* coeff_cost,
                                int intra) {
  Slice* slice = mb->cur_slice;
  const int r0 = 8 * (block8x8 >> 1), c0 = 8 * (block8x8 & 1);
  int** pair = slice->coeff_lists[4 * plane + block8x8][0];
  int** pred_error = slice->mb_pred_error[plane];
  if (block_is_zero(pred_error, r0, c0)) {
    pair[0][0] = 0;
    return finish_block(mb, plane, r0, c0, 0);
  }
  int** residual = slice->mb_residual[plane];
  forward_transform_8x8(pred_error, residual, r0, c0);
  QuantRequest q = block_request(mb, plane, r0, c0, luma_plane_qp(mb, plane), coeff_cost, intra,
                                 scan_8x8(mb));
  q.levels = pair[0];
  q.runs = pair[1];
  return finish_block(mb, plane, r0, c0, slice->quantise_8x8_fn(mb, residual + r0, &q));
}

int code_luma8x8_residual_cavlc(Macroblock* mb, int plane, int block8x8, int* coeff_cost,
                                int intra) {
  Slice* slice = mb->cur_slice;
  const int r0 = 8 * (block8x8 >> 1), c0 = 8 * (block8x8 & 1);
  int** residual = slice->mb_residual[plane];
  forward_transform_8x8(slice->mb_pred_error[plane], residual, r0, c0);
  const QuantRequest q =
      block_request(mb, plane, r0, c0, luma_plane_qp(mb, plane), coeff_cost, intra,
                    mb->field_coded ? interleaved_scans.field : interleaved_scans.frame);
  return finish_block(mb, plane, r0, c0,
                      slice->quantise_8x8_4list_fn(mb, residual + r0, &q,
                                                   slice->coeff_lists[4 * plane + block8x8]));
}

int code_luma8x8_residual_lossless(Macroblock* mb, int plane, int block8x8, int* coeff_cost,
                                   int intra) {
  Slice* slice = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const int r0 = 8 * (block8x8 >> 1), c0 = 8 * (block8x8 & 1);
  int*** lists = slice->coeff_lists[4 * plane + block8x8];
  int** residual = slice->mb_residual[plane];
  int** pred_error = slice->mb_pred_error[plane];
  const bool four_lists = !slice->symbol_mode && mb->luma_transform_size_8x8_flag;
  const bool dpcm = intra && (mb->trial_intra_mode == 0 || mb->trial_intra_mode == 1);
  if (dpcm)
    dpcm_forward_8x8(mb->trial_intra_mode, pred_error, residual, r0, c0);
  else
    for (int i = 0; i < 8; ++i)
      memcpy(residual[r0 + i] + c0, pred_error[r0 + i] + c0, 8 * sizeof(int));

  int** adjust = p_Vid->adaptive_rounding
                     ? p_Vid->rounding_adjust_8x8[plane][mb->rounding_mode_class]
                     : nullptr;
  const int nonzero = four_lists ? bypass_levels_8x8<true>(mb, residual, r0, c0, adjust, lists,
                                                           coeff_cost)
                                 : bypass_levels_8x8<false>(mb, residual, r0, c0, adjust, lists,
                                                            coeff_cost);

  if (dpcm) dpcm_inverse_8x8(mb, residual, r0, c0);
  imgpel** recon = p_Vid->recon_picture->active_plane;
  imgpel** pred = slice->mb_prediction[plane];
  for (int i = 0; i < 8; ++i) {
    imgpel* d = recon[mb->luma_y + r0 + i] + mb->luma_x + c0;
    const imgpel* p = pred[r0 + i] + c0;
    int* r = residual[r0 + i] + c0;
    for (int j = 0; j < 8; ++j) {
      r[j] += p[j];
      d[j] = (imgpel)r[j];
    }
  }
  return nonzero;
}
