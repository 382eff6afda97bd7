// Residual coders of 4x4 luma, intra 16x16 luma and chroma blocks, their
// transform-bypass forms and the per-macroblock selection of the coders.
#include "residual.h"

#include <algorithm>
#include <cstring>

#include "global.h"
#include "params.h"
#include "quant.h"
#include "quant_common.h"
#include "scan_tables.h"
#include "slice.h"
#include "sp_coding.h"
#include "transform.h"

// Codes the residual of luma and chroma blocks and writes the reconstructed samples.
// select_mb_residual_coders stores a set of coders in the Macroblock, and the drivers call through
// those members. A transform coder turns prediction error into coefficients, passes them to a
// quantiser held by the Slice to fill a level and run list, then inverse transforms the result and
// adds it to the prediction. The bypass coders list the samples, or their DPCM differences,
// directly. All share the Slice's coef_block, dc_block and mb_residual, so a later call may
// overwrite what an earlier one left there.
const byte cost_by_run_4x4[2][16] = {
    {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
};

namespace {

constexpr int INTRA_TYPE = 1;  // type index of the quantisation entries

// The result also serves as an array index: code_chroma_residual picks the intra (1) or inter (0)
// quantisation entries with it.
inline bool is_intra_mb_type(int t) {
  return t == MB_I4x4 || t == MB_I16x16 || t == MB_SI4x4 || t == MB_I8x8 || t == MB_IPCM ||
         t == MB_DEPTH_INTRA_SKIP;
}

// Scan entries are (column, row) pairs, so users index rows with entry [1] and columns with entry
// [0].
inline const byte (*scan_4x4(const Macroblock* mb))[2] {
  return mb->field_coded ? field_scan_4x4 : frame_scan_4x4;
}

// Stops at the first non-zero value. The transform coders use it to skip the transform of an empty
// block.
inline bool block_is_zero(int** rows, int y, int x, int height, int width) {
  for (int i = 0; i < height; ++i) {
    const int* r = rows[y + i] + x;
    for (int j = 0; j < width; ++j)
      if (r[j]) return false;
  }
  return true;
}

// memcpy counts bytes, so width stands for samples only as long as imgpel is one byte wide.
inline void copy_samples(imgpel** dst, int dst_y, int dst_x, imgpel** src, int y, int x, int height,
                         int width) {
  for (int i = 0; i < height; ++i) memcpy(dst[dst_y + i] + dst_x, src[y + i] + x, width);
}

// dst = the low byte of prediction + residual, no clipping (transform bypass).
inline void add_bypass_residual(imgpel** dst, int dst_y, int dst_x, imgpel** pred, int** res, int y,
                                int x, int height, int width) {
  for (int i = 0; i < height; ++i) {
    imgpel* d = dst[dst_y + i] + dst_x;
    const imgpel* p = pred[y + i] + x;
    const int* r = res[y + i] + x;
    for (int j = 0; j < width; ++j) d[j] = (imgpel)(p[j] + r[j]);
  }
}

// Residual DPCM of an area (mode 0 vertical: row differences, 1 horizontal:
// column differences) from src into dst (which may be src), and its inverse
// in place by running sums.
void dpcm_forward(int** src, int** dst, int y, int x, int height, int width, int mode) {
  if (mode == 0) {
    // Running from the last row up keeps the row above unmodified until it has been subtracted,
    // which is what lets dst be src. A column 5, 7, 7, 10 becomes 5, 2, 0, 3.
    for (int i = height - 1; i >= 0; --i)
      for (int j = 0; j < width; ++j)
        dst[y + i][x + j] = i ? src[y + i][x + j] - src[y + i - 1][x + j] : src[y][x + j];
  } else {
    // Columns run right to left for the same reason: the left neighbour must still hold its
    // original value.
    for (int i = 0; i < height; ++i)
      for (int j = width - 1; j >= 0; --j)
        dst[y + i][x + j] = j ? src[y + i][x + j] - src[y + i][x + j - 1] : src[y + i][x];
  }
}

void dpcm_inverse(int** rows, int y, int x, int height, int width, int mode) {
  if (mode == 0) {
    // Here the order is top down, because each row needs the already restored row above it: 5, 2,
    // 0, 3 sums back to 5, 7, 7, 10. Row 0 was stored undifferenced and stays as it is.
    for (int i = 1; i < height; ++i)
      for (int j = 0; j < width; ++j) rows[y + i][x + j] += rows[y + i - 1][x + j];
  } else {
    for (int i = 0; i < height; ++i)
      for (int j = 1; j < width; ++j) rows[y + i][x + j] += rows[y + i][x + j - 1];
  }
}

inline void copy_area(int** src, int** dst, int y, int x, int height, int width) {
  for (int i = 0; i < height; ++i) memcpy(dst[y + i] + x, src[y + i] + x, width * sizeof(int));
}

// Levels of a bypassed block: the non-zero values at scan positions
// [first, end) of the block at (y, x), limited to the CAVLC range when
// cap says so (the limited value is kept). Returns the level count.
int bypass_levels(int** rows, int y, int x, const byte (*scan)[2], int first, int end, int cap,
                  int* levels, int* runs) {
  // run counts the zeros since the last level. Scanned values 0, 0, 3, 0, -1 give levels 3, -1 and
  // runs 2, 1; zeros after the last level are not recorded.
  int run = 0, k = 0;
  for (int i = first; i < end; ++i) {
    int* v = &rows[y + scan[i][1]][x + scan[i][0]];
    if (*v == 0) {
      ++run;
      continue;
    }
    *v = std::clamp(*v, -cap, cap);
    levels[k] = *v;
    runs[k] = run;
    ++k;
    run = 0;
  }
  // A zero level ends the list, so levels needs room for end - first + 1 entries. An empty block
  // leaves just this terminator.
  levels[k] = 0;
  return k;
}

// With a non-zero symbol_mode (CABAC) the cap is INT32_MAX, which in practice leaves the levels
// unlimited.
inline int bypass_cap(const Macroblock* mb) {
  return mb->cur_slice->symbol_mode ? INT32_MAX : CAVLC_LEVEL_LIMIT;
}

// Bypassed levels have no quantisation error, so the adaptive rounding slots at the scanned
// positions are set to zero rather than left with values from an earlier block.
inline void clear_adjustments(int** adjust, int y, int x, const byte (*scan)[2], int first,
                              int end) {
  for (int i = first; i < end; ++i) adjust[y + scan[i][1]][x + scan[i][0]] = 0;
}

// Rounding-adjustment slot of the chroma of a macroblock.
inline int chroma_rounding_slot(const Macroblock* mb) {
  return mb->mb_type == MB_P8x8 && mb->luma_transform_size_8x8_flag ? 4 : mb->rounding_mode_class;
}

// Entry [0] of the pair is the level list and entry [1] the run list. Blocks are addressed by 8x8
// block first, then by 4x4 block within it.
inline int** coeff_list_pair(Slice* slice, int block8x8, int block4x4) {
  return slice->coeff_lists[block8x8][block4x4];
}

}  // namespace

// Separately coded colour planes are monochrome pictures: each takes QP'Y.
int luma_plane_qp(const Macroblock* mb, int plane) {
  if (mb->p_Vid->colour_format == YUV444 && !mb->cur_slice->joint_444) return mb->scaled_qp[0];
  return mb->scaled_qp[plane];
}

void dpcm_forward_8x8(int mode, int** src, int** dst, int r0, int c0) {
  dpcm_forward(src, dst, r0, c0, 8, 8, mode);
}

// Any non-zero trial_intra_mode selects the horizontal inverse, so the caller must call this only
// for modes 0 and 1, the ones that were differenced.
void dpcm_inverse_8x8(const Macroblock* mb, int** rows, int r0, int c0) {
  dpcm_inverse(rows, r0, c0, 8, 8, mb->trial_intra_mode ? 1 : 0);
}

// --- Selection ---

void select_mb_residual_coders(Macroblock* mb) {
  // Reads the slice type, the entropy mode and scaled_qp[0], so these must be set first, and the
  // selection must be repeated when one of them changes.
  const Slice* slice = mb->cur_slice;
  const VideoParams* p_Vid = mb->p_Vid;
  const Luma8x8CoderFn coder8x8 =
      slice->symbol_mode ? code_luma8x8_residual_cabac : code_luma8x8_residual_cavlc;
  const int switching = p_Vid->sp_switching_picture;
  // The SP and SI cases return before the bypass test, so macroblocks of those slices never get
  // the bypass coders, even at QP'Y 0. Their intra 16x16 and 8x8 luma still use the ordinary
  // transform coders.
  if (slice->slice_type == SP_SLICE && !switching) {
    mb->luma4x4_coder = code_luma4x4_residual_sp;
    mb->luma16x16_coder = code_luma16x16_residual;
    mb->luma8x8_coder = coder8x8;
    mb->chroma_coders[0] = mb->chroma_coders[1] = code_chroma_residual_sp;
    return;
  }
  // An SP slice reaches this test only in a switching picture, where it is coded like an SI slice.
  if (slice->slice_type == SI_SLICE || slice->slice_type == SP_SLICE) {
    mb->luma4x4_coder = code_luma4x4_residual_si;
    mb->luma16x16_coder = code_luma16x16_residual;
    mb->luma8x8_coder = coder8x8;
    mb->chroma_coders[0] = mb->chroma_coders[1] = code_chroma_residual_si;
    return;
  }
  // The transform is bypassed for every component when QP'Y is 0.
  if (p_Vid->lossless_qpprime_flag && mb->scaled_qp[0] == 0) {
    // One 8x8 bypass coder serves both entropy modes, so coder8x8 is not used here.
    mb->luma4x4_coder = code_luma4x4_residual_lossless;
    mb->luma16x16_coder = code_luma16x16_residual_lossless;
    mb->luma8x8_coder = code_luma8x8_residual_lossless;
    mb->chroma_coders[0] = mb->chroma_coders[1] = code_chroma_residual_lossless;
  } else {
    mb->luma4x4_coder = code_luma4x4_residual;
    mb->luma16x16_coder = code_luma16x16_residual;
    mb->luma8x8_coder = coder8x8;
    mb->chroma_coders[0] = mb->chroma_coders[1] = code_chroma_residual;
  }
}

// --- 4x4 luma ---

int code_luma4x4_residual(Macroblock* mb, int plane, int block_x, int block_y, int* coeff_cost,
                          int intra) {
  Slice* slice = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  imgpel** recon = p_Vid->recon_picture->active_plane;
  imgpel** pred = slice->mb_prediction[plane];
  int** pred_error = slice->mb_pred_error[plane];
  // The first index is the 8x8 block, offset by four per plane, and the second the 4x4 block
  // inside it. Block (12, 4) of plane 0 gives 1 + 0 = 1 and 1 + 2 = 3, so coeff_lists[1][3].
  int** pair = coeff_list_pair(slice, 4 * plane + (block_x >> 3) + 2 * (block_y >> 3),
                               ((block_x >> 2) & 1) + 2 * ((block_y >> 2) & 1));
  const int dst_y = mb->luma_y + block_y, dst_x = mb->luma_x + block_x;

  // A zero residual gives zero coefficients, so the prediction is the reconstruction. The list
  // must still be emptied, as it may hold levels of an earlier block; *coeff_cost is left
  // unchanged.
  if (block_is_zero(pred_error, block_y, block_x, 4, 4)) {
    pair[0][0] = 0;
    copy_samples(recon, dst_y, dst_x, pred, block_y, block_x, 4, 4);
    return 0;
  }
  const int qp = luma_plane_qp(mb, plane);
  // The quantiser request also carries the block position; these members keep it in the macroblock
  // as well, and must be set before the quantiser is called.
  mb->syntax_block_x = (int16_t)block_x;
  mb->syntax_block_y = (int16_t)block_y;

  int** coef = slice->coef_block;
  forward_transform_4x4(pred_error, coef, block_y, block_x);

  QuantRequest q;
  q.block_y = block_y;
  q.block_x = block_x;
  q.qp = qp;
  q.levels = pair[0];
  q.runs = pair[1];
  // The rows are advanced by block_y, as is coef in the quantiser call, so both are addressed with
  // rows 0 to 3 and columns from block_x. A null pointer means adaptive rounding is off.
  q.adjust_rows = p_Vid->adaptive_rounding
                      ? p_Vid->rounding_adjust_4x4[plane][mb->rounding_mode_class] + block_y
                      : nullptr;
  q.entries = p_Vid->p_Quant->quant_entries_4x4[plane][intra][qp];
  q.coeff_cost = coeff_cost;
  q.scan = scan_4x4(mb);
  q.cost_by_run = cost_by_run_4x4[slice->disable_thresholding != 0];
  q.block_category = LUMA_4x4;
  // coef goes from here straight into the inverse transform, so the quantiser must replace the
  // coefficients with their rescaled values, not just fill the lists.
  const int nonzero = slice->quantise_4x4_fn(mb, coef + block_y, &q);

  if (nonzero) {
    int** residual = slice->mb_residual[plane];
    inverse_transform_4x4(coef, residual, block_y, block_x);
    reconstruct_block_samples(recon + dst_y, pred + block_y, residual + block_y, block_x, dst_x, 4,
                              4, p_Vid->max_sample_value_cur, 6);
  } else {
    // No level survived quantisation: the block is reconstructed as pure prediction, just as the
    // decoder will do, and its list is marked empty.
    pair[0][0] = 0;
    copy_samples(recon, dst_y, dst_x, pred, block_y, block_x, 4, 4);
  }
  return nonzero;
}

// --- Intra 16x16 luma ---

int code_luma16x16_residual(Macroblock* mb, int plane) {
  Slice* slice = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  int** coef = slice->coef_block;
  int** dc = slice->dc_block;
  imgpel** pred = slice->intra16x16_predictions[plane][mb->i16_mode];

  // A depth intra skip macroblock carries no residual. Starting from zeros lets the rest of the
  // path run unchanged; the source is not read.
  if (mb->mb_type == MB_DEPTH_INTRA_SKIP) {
    for (int i = 0; i < 16; ++i) std::fill_n(coef[i], 16, 0);
  } else {
    // Only the prediction is chosen by plane here. The source comes from current_source_plane and
    // the output goes to active_plane, so the caller must have pointed both at this plane.
    compute_block_residual(p_Vid->current_source_plane + mb->src_luma_row, pred, coef, 0,
                           mb->luma_x, 16, 16);
  }
  for (int by = 0; by < 16; by += 4)
    for (int bx = 0; bx < 16; bx += 4) forward_transform_4x4(coef, coef, by, bx);
  // Collects the DC term of each 4x4 block; dc[1][2], for example, comes from coef[4][8].
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) dc[r][c] = coef[4 * r][4 * c];
  forward_hadamard_4x4(dc, dc);

  const int qp = luma_plane_qp(mb, plane);
  const QuantTables* tables = p_Vid->p_Quant;
  QuantCoeffEntry** entries = tables->quant_entries_4x4[plane][INTRA_TYPE][qp];
  const byte(*scan)[2] = scan_4x4(mb);
  int** dc_pair = slice->dc_coeff_lists[plane];
  // All 16 DC terms share the entry of position (0, 0), since each is the DC coefficient of its
  // block.
  const int nonzero_dc =
      slice->quantise_dc4x4_fn(mb, dc, qp, dc_pair[0], dc_pair[1], &entries[0][0], scan);
  if (nonzero_dc) {
    // The inverse Hadamard runs on the levels and the rescaling follows it, the order H.264
    // prescribes for this DC array. Swapping the two would change the rounding and make the
    // reconstruction drift from the decoder's.
    inverse_hadamard_4x4(dc, dc);
    const int64_t inverse = entries[0][0].inverse_scale;
    const int qp_per = tables->qp_per_matrix[qp];
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        coef[4 * r][4 * c] = (int)dequantise(dc[r][c], inverse, qp_per, 32, 6);
  } else {
    // coef still holds the unquantised DC values at these positions. They must be cleared, or the
    // inverse transform would add energy that was never coded.
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) coef[4 * r][4 * c] = 0;
  }

  int ac_cost = 0;  // intra 16x16 AC blocks are never eliminated
  QuantRequest q;
  q.qp = qp;
  q.entries = entries;
  q.coeff_cost = &ac_cost;
  q.scan = scan;
  q.cost_by_run = cost_by_run_4x4[slice->disable_thresholding != 0];
  q.block_category = LUMA_16AC;
  // Intra 16x16 has a rounding slot of its own, so rounding_mode_class is not consulted.
  int** adjust = p_Vid->adaptive_rounding ? p_Vid->rounding_adjust_4x4[plane][MB_I16x16] : nullptr;
  int result = 0;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      const int by = 4 * r, bx = 4 * c;
      mb->syntax_block_y = (int16_t)by;
      mb->syntax_block_x = (int16_t)bx;
      int** pair =
          coeff_list_pair(slice, 4 * plane + (c >> 1) + 2 * (r >> 1), (c & 1) + 2 * (r & 1));
      q.block_y = by;
      q.block_x = bx;
      q.levels = pair[0];
      q.runs = pair[1];
      q.adjust_rows = adjust ? adjust + by : nullptr;
      const int nonzero_ac = slice->quantise_ac4x4_fn(mb, coef + by, &q);
      // The luma pattern of intra 16x16 is all or nothing: AC levels in one 4x4 block set the bits
      // of all four 8x8 blocks, hence 15.
      if (nonzero_ac) result = 15;
      // A block without AC levels still needs the inverse transform when its DC term is non-zero.
      // A skipped block must be all zero in coef, because the reconstruction below adds the whole
      // 16x16 area.
      if (nonzero_ac || coef[by][bx]) inverse_transform_4x4(coef, coef, by, bx);
    }
  }

  reconstruct_block_samples(p_Vid->recon_picture->active_plane + mb->luma_y, pred, coef, 0,
                            mb->luma_x, 16, 16, p_Vid->max_sample_value_cur, 6);
  mark_intra_sp_levels(mb);
  return result;
}

// --- Chroma ---

int code_chroma_residual(Macroblock* mb, int component, int chroma_cbp) {
  Slice* slice = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const QuantTables* tables = p_Vid->p_Quant;
  const int uv = 1 + component;
  const int width = p_Vid->MbWidthC, height = p_Vid->MbHeightC;
  const int is_422 = p_Vid->colour_format == YUV422;
  const int intra = is_intra_mb_type(mb->mb_type);
  int** pred_error = slice->mb_pred_error[uv];
  int** residual = slice->mb_residual[uv];
  int** dc = slice->dc_block;

  // The quantisers called below get no component argument, so the current one is recorded in p_Vid
  // before they run.
  p_Vid->current_chroma_component = component;
  const int qp = mb->chroma_qp[component] + p_Vid->QpBdOffsetC;
  // The cap applies to the AC blocks alone. With alc_flag set and qp 56, AC uses 51 while the DC
  // terms keep the QP derived from 56.
  const int ac_qp = mb->alc_flag ? std::min(qp, 51) : qp;

  for (int by = 0; by < height; by += 4)
    for (int bx = 0; bx < width; bx += 4) {
      // The output must be cleared even though the transform is skipped, as residual would
      // otherwise keep values of an earlier macroblock.
      if (block_is_zero(pred_error, by, bx, 4, 4)) {
        for (int i = 0; i < 4; ++i) std::fill_n(residual[by + i] + bx, 4, 0);
      } else {
        forward_transform_4x4(pred_error, residual, by, bx);
      }
    }

  // DC terms
  int** dc_pair = slice->dc_coeff_lists[uv];
  // Covers the same bits the AC loop sets one by one. In 4:2:0 Cb has bits 16 to 19 and Cr 20 to
  // 23; in 4:2:2 Cb has 16 to 23 and Cr 24 to 31.
  const uint64_t component_bits =
      is_422 ? (uint64_t)0xFF0000 << (8 * component) : (uint64_t)0xF0000 << (4 * component);
  int nonzero_dc;
  if (!is_422) {
    forward_chroma_dc_420(residual, dc[0]);
    nonzero_dc = slice->quantise_chroma_dc_fn(mb, dc, qp, dc_pair[0], dc_pair[1],
                                              &tables->quant_entries_4x4[uv][intra][qp][0][0],
                                              chroma_dc_scan_420);
    // The terms return to the block corners in raster order. The shift by 5 has no rounding
    // offset, unlike the 4:2:2 branch; both follow the standard and must match the decoder
    // exactly. The corners are rewritten even without DC levels, which removes the raw transform
    // values.
    int terms[4];
    hadamard_2x2(dc[0], terms);
    residual[0][0] = terms[0] >> 5;
    residual[0][4] = terms[1] >> 5;
    residual[4][0] = terms[2] >> 5;
    residual[4][4] = terms[3] >> 5;
  } else {
    // H.264 quantises the 4:2:2 DC terms at a QP raised by 3, so qp 30 gives 33 here, and the
    // tables must reach that far beyond the largest AC QP.
    const int qp_dc = mb->chroma_qp[component] + 3 + p_Vid->QpBdOffsetC;
    // dc is filled transposed, as two rows of four: dc[1][2] holds the corner residual[8][4]. The
    // inverse below delivers four rows of two, so terms is indexed the usual way round.
    for (int c = 0; c < 2; ++c)
      for (int r = 0; r < 4; ++r) dc[c][r] = residual[4 * r][4 * c];
    forward_chroma_dc_422(dc, dc);
    nonzero_dc = slice->quantise_chroma_dc_fn(mb, dc, qp_dc, dc_pair[0], dc_pair[1],
                                              &tables->quant_entries_4x4[uv][intra][qp_dc][0][0],
                                              chroma_dc_scan_422);
    int terms[4][2];
    int* term_rows[4] = {terms[0], terms[1], terms[2], terms[3]};
    inverse_chroma_dc_422(dc, term_rows);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 2; ++c) residual[4 * r][4 * c] = (terms[r][c] + 32) >> 6;
  }
  if (nonzero_dc) {
    // DC levels set the bits of every block of the component. The maximum keeps a pattern of 2
    // that the other component may already have produced.
    mb->coded_block_bits |= component_bits;
    chroma_cbp = std::max(chroma_cbp, 1);
  }

  // AC blocks
  const int blocks8x8 = p_Vid->chroma_blocks8x8 / 2;
  // Chroma lists follow the four luma entries: in 4:2:0 Cb uses 4 and Cr 5, in 4:2:2 Cb uses 4 and
  // 5 and Cr 6 and 7.
  const int first_list = 4 + component * blocks8x8;
  // Shared by all AC blocks of the component, so the elimination below is decided for the
  // component as a whole.
  int cost = 0;
  uint32_t marked = 0;  // bit 4j + k
  QuantRequest q;
  q.qp = ac_qp;
  q.entries = tables->quant_entries_4x4[uv][intra][ac_qp];
  q.coeff_cost = &cost;
  q.scan = scan_4x4(mb);
  q.cost_by_run = cost_by_run_4x4[slice->disable_thresholding != 0];
  q.block_category = CHROMA_AC;
  int** adjust =
      p_Vid->adaptive_rounding ? p_Vid->rounding_adjust_4x4[uv][chroma_rounding_slot(mb)] : nullptr;
  for (int j = 0; j < blocks8x8; ++j)
    for (int k = 0; k < 4; ++k) {
      const int bx = 4 * (k & 1), by = 4 * (k >> 1) + 8 * j;
      mb->syntax_block_x = (int16_t)bx;
      mb->syntax_block_y = (int16_t)by;
      int** pair = coeff_list_pair(slice, first_list + j, k);
      q.block_y = by;
      q.block_x = bx;
      q.levels = pair[0];
      q.runs = pair[1];
      q.adjust_rows = adjust ? adjust + by : nullptr;
      if (slice->quantise_chroma_ac_fn(mb, residual + by, &q)) {
        mb->coded_block_bits |= (uint64_t)1 << (16 + 4 * (component * blocks8x8 + j) + k);
        marked |= 1u << (4 * j + k);
      }
    }

  // A few small levels cost more bits than they are worth. By the cost table a single level 1 with
  // run 0 costs 3 and is dropped, while two of them cost 6 and stay. Under DisableThresholding one
  // level already costs 9, so nothing is dropped.
  if (marked && cost < CHROMA_AC_ELIMINATION_COST) {
    for (int j = 0; j < blocks8x8; ++j)
      for (int k = 0; k < 4; ++k) {
        if (!(marked & (1u << (4 * j + k)))) continue;
        const int bx = 4 * (k & 1), by = 4 * (k >> 1) + 8 * j;
        coeff_list_pair(slice, first_list + j, k)[0][0] = 0;
        // The corner already holds the reconstructed DC term, which is coded separately and must
        // survive the clearing of the AC coefficients.
        const int dc_value = residual[by][bx];
        for (int i = 0; i < 4; ++i) std::fill_n(residual[by + i] + bx, 4, 0);
        residual[by][bx] = dc_value;
      }
    marked = 0;
    // When DC levels exist, the whole mask was set for them and has to stay; otherwise the bits
    // came from the dropped AC blocks.
    if (!nonzero_dc) mb->coded_block_bits &= ~component_bits;
  } else if (marked) {
    chroma_cbp = 2;
  }

  bool any = false;
  for (int by = 0; by < height; by += 4)
    for (int bx = 0; bx < width; bx += 4) {
      // Rebuilds the 4j + k numbering of marked from the position: by 12, bx 4 gives 4 + 2 + 1 =
      // 7, which is j = 1, k = 3.
      const int bit = 4 * (by >> 3) + ((by >> 2) & 1) * 2 + (bx >> 2);
      if (residual[by][bx] || (marked & (1u << bit))) {
        inverse_transform_4x4(residual, residual, by, bx);
        any = true;
      }
    }
  imgpel** recon = p_Vid->recon_picture->imgUV[component];
  imgpel** pred = slice->mb_prediction[uv];
  if (any)
    reconstruct_block_samples(recon + mb->chroma_y, pred, residual, 0, mb->chroma_x, width, height,
                              p_Vid->max_sample_value[uv], 6);
  else
    copy_samples(recon, mb->chroma_y, mb->chroma_x, pred, 0, 0, height, width);
  return chroma_cbp;
}

// --- Transform bypass ---

int code_luma4x4_residual_lossless(Macroblock* mb, int plane, int block_x, int block_y,
                                   int* coeff_cost, int intra) {
  Slice* slice = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  int** residual = slice->mb_residual[plane];
  // The mode test counts only for intra blocks, since trial_intra_mode says nothing about an inter
  // block.
  const int dpcm = intra && (mb->trial_intra_mode == 0 || mb->trial_intra_mode == 1);
  if (dpcm)
    dpcm_forward(slice->mb_pred_error[plane], residual, block_y, block_x, 4, 4,
                 mb->trial_intra_mode);
  else
    copy_area(slice->mb_pred_error[plane], residual, block_y, block_x, 4, 4);

  int** pair = coeff_list_pair(slice, 4 * plane + (block_x >> 3) + 2 * (block_y >> 3),
                               ((block_x >> 2) & 1) + 2 * ((block_y >> 2) & 1));
  const byte(*scan)[2] = scan_4x4(mb);
  // The levels must be taken while residual still holds the differences. Values limited here are
  // written back, so the reconstruction uses exactly what is coded.
  const int count =
      bypass_levels(residual, block_y, block_x, scan, 0, 16, bypass_cap(mb), pair[0], pair[1]);
  *coeff_cost += count * LARGE_LEVEL_COST;
  if (p_Vid->adaptive_rounding)
    clear_adjustments(p_Vid->rounding_adjust_4x4[plane][mb->rounding_mode_class], block_y, block_x,
                      scan, 0, 16);

  // Turns the coded differences back into residual samples before the prediction is added.
  if (dpcm) dpcm_inverse(residual, block_y, block_x, 4, 4, mb->trial_intra_mode);
  add_bypass_residual(p_Vid->recon_picture->active_plane, mb->luma_y + block_y,
                      mb->luma_x + block_x, slice->mb_prediction[plane], residual, block_y, block_x,
                      4, 4);
  return count > 0;
}

int code_luma16x16_residual_lossless(Macroblock* mb, int plane) {
  Slice* slice = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  int** coef = slice->coef_block;
  imgpel** pred = slice->intra16x16_predictions[plane][mb->i16_mode];
  if (mb->mb_type == MB_DEPTH_INTRA_SKIP) {
    for (int i = 0; i < 16; ++i) std::fill_n(coef[i], 16, 0);
  } else {
    compute_block_residual(p_Vid->current_source_plane + mb->src_luma_row, pred, coef, 0,
                           mb->luma_x, 16, 16);
  }
  const int dpcm = mb->i16_mode <= 1;
  // The differences run over the whole 16x16 area, across 4x4 block borders, so they must be
  // formed before the split into blocks and undone only after all lists are filled.
  if (dpcm) dpcm_forward(coef, coef, 0, 0, 16, 16, mb->i16_mode);

  const byte(*scan)[2] = scan_4x4(mb);
  const int cap = bypass_cap(mb);
  // DC: the block corners, scanned over the 4x4 array of corners.
  int** dc_pair = slice->dc_coeff_lists[plane];
  int run = 0, k = 0;
  for (int i = 0; i < 16; ++i) {
    // The scan is applied to the 4x4 array of corners: an entry (column 1, row 0) reads
    // coef[0][4]. No Hadamard is applied in bypass, so the corner samples themselves are the DC
    // levels.
    int* v = &coef[4 * scan[i][1]][4 * scan[i][0]];
    if (*v == 0) {
      ++run;
      continue;
    }
    *v = std::clamp(*v, -cap, cap);
    dc_pair[0][k] = *v;
    dc_pair[1][k] = run;
    ++k;
    run = 0;
  }
  dc_pair[0][k] = 0;

  int result = 0;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      int** pair =
          coeff_list_pair(slice, 4 * plane + (c >> 1) + 2 * (r >> 1), (c & 1) + 2 * (r & 1));
      // Starts at scan position 1 because the corner went into the DC list; runs therefore count
      // from the first AC position.
      if (bypass_levels(coef, 4 * r, 4 * c, scan, 1, 16, cap, pair[0], pair[1])) result = 15;
    }

  if (dpcm) dpcm_inverse(coef, 0, 0, 16, 16, mb->i16_mode);
  add_bypass_residual(p_Vid->recon_picture->active_plane, mb->luma_y, mb->luma_x, pred, coef, 0, 0,
                      16, 16);
  mark_intra_sp_levels(mb);
  return result;
}

int code_chroma_residual_lossless(Macroblock* mb, int component, int chroma_cbp) {
  Slice* slice = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const int uv = 1 + component;
  const int width = p_Vid->MbWidthC, height = p_Vid->MbHeightC;
  const int is_422 = p_Vid->colour_format == YUV422;
  int** residual = slice->mb_residual[uv];
  p_Vid->current_chroma_component = component;

  // Narrower than is_intra_mb_type: chroma DPCM is applied for these three intra types alone.
  const int intra_nxn =
      mb->mb_type == MB_I4x4 || mb->mb_type == MB_I16x16 || mb->mb_type == MB_I8x8;
  // Chroma modes 1 horizontal, 2 vertical; DPCM modes 0 vertical, 1 horizontal.
  const int dpcm_mode = mb->chroma_intra_mode == 1 ? 1 : 0;
  const int dpcm = intra_nxn && (mb->chroma_intra_mode == 1 || mb->chroma_intra_mode == 2);
  if (dpcm)
    dpcm_forward(slice->mb_pred_error[uv], residual, 0, 0, height, width, dpcm_mode);
  else
    copy_area(slice->mb_pred_error[uv], residual, 0, 0, height, width);

  const int cap = bypass_cap(mb);
  const uint64_t component_bits =
      is_422 ? (uint64_t)0xFF0000 << (8 * component) : (uint64_t)0xF0000 << (4 * component);
  // DC terms: (row, column) of the DC array in scan order.
  int** dc_pair = slice->dc_coeff_lists[uv];
  const byte(*dc_scan)[2] = is_422 ? chroma_dc_scan_422 : chroma_dc_scan_420;
  const int dc_count = is_422 ? 8 : 4;
  int run = 0, k = 0;
  for (int i = 0; i < dc_count; ++i) {
    // 4:2:0: term i at (4 (i >> 1), 4 (i & 1)); 4:2:2: (column, row) of the DC array.
    const int row = is_422 ? dc_scan[i][1] : (i >> 1);
    const int col = is_422 ? dc_scan[i][0] : (i & 1);
    // In 4:2:0, term 3 maps to row 1, column 1, and so to residual[4][4].
    int* v = &residual[4 * row][4 * col];
    if (*v == 0) {
      ++run;
      continue;
    }
    *v = std::clamp(*v, -cap, cap);
    dc_pair[0][k] = *v;
    dc_pair[1][k] = run;
    ++k;
    run = 0;
  }
  dc_pair[0][k] = 0;
  if (k) {
    mb->coded_block_bits |= component_bits;
    chroma_cbp = std::max(chroma_cbp, 1);
  }

  const byte(*scan)[2] = scan_4x4(mb);
  const int blocks8x8 = p_Vid->chroma_blocks8x8 / 2;
  int** adjust =
      p_Vid->adaptive_rounding ? p_Vid->rounding_adjust_4x4[uv][chroma_rounding_slot(mb)] : nullptr;
  // No cost is gathered and no block eliminated here, unlike in code_chroma_residual: every
  // non-zero sample stays a level.
  for (int j = 0; j < blocks8x8; ++j)
    for (int b = 0; b < 4; ++b) {
      const int bx = 4 * (b & 1), by = 4 * (b >> 1) + 8 * j;
      int** pair = coeff_list_pair(slice, 4 + component * blocks8x8 + j, b);
      if (bypass_levels(residual, by, bx, scan, 1, 16, cap, pair[0], pair[1])) {
        mb->coded_block_bits |= (uint64_t)1 << (16 + 4 * (component * blocks8x8 + j) + b);
        chroma_cbp = 2;
      }
      // Position 0 is left out, as it belongs to the DC terms.
      if (adjust) clear_adjustments(adjust, by, bx, scan, 1, 16);
    }

  // Must wait until the DC and AC lists of the whole component are complete, since the sums
  // replace the differences in place.
  if (dpcm) dpcm_inverse(residual, 0, 0, height, width, dpcm_mode);
  add_bypass_residual(p_Vid->recon_picture->imgUV[component], mb->chroma_y, mb->chroma_x,
                      slice->mb_prediction[uv], residual, 0, 0, height, width);
  return chroma_cbp;
}
