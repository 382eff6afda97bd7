/*
 * Builds the inter prediction of a block in three steps: pick a vector for each list in use, read
 * the block it points to into a 16 x 16 work block, then copy, average or weight the work blocks
 * into the slice's mb_prediction. The luma, chroma and 4:4:4 entry points share the vector lookup,
 * the reference lookup and the final combination, and differ in how they fetch samples. Luma
 * fetching also depends on luminance-compensation state held outside these functions, so template
 * sums are collected before the fetch that uses them. Missing references, vectors or planes end in
 * a fatal error instead of a fallback.
 */
#include "mc_prediction.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "global.h"
#include "interpolation.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "motion_search.h"
#include "slice.h"
#include "standins.h"
#include "weighting.h"
#include "exit_codes.h"

namespace {

// A 16 x 16 work block and its rows.
struct WorkBlock {
  imgpel samples[16 * 16];
  imgpel* rows[16];
  WorkBlock() { set_stride(16); }
  // The row pointers point into the object's own samples, so a copied block would still read and
  // write the original's storage.
  WorkBlock(const WorkBlock&) = delete;
  WorkBlock& operator=(const WorkBlock&) = delete;
  // Repacks the rows without moving samples. With stride 4, row 3 starts at sample 12, which is
  // where the chroma fetchers write it.
  void set_stride(int stride) {
    for (int r = 0; r < 16; ++r) rows[r] = samples + stride * r;
  }
};

// Does not return, so callers can use a pointer right after their check. The text goes into the
// shared fatal message buffer.
[[noreturn]] void bad_prediction_input(const char* what, int list, int ref) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "motion-compensated prediction: %s (list %d, reference index %d)", what, list, ref);
  fatal_error(fatal_message_buffer, EXIT_INTERNAL);
}

// The reference picture of list `list` of the macroblock.
StorablePicture* reference_of(const Macroblock* mb, int list, int ref) {
  const Slice* s = mb->cur_slice;
  // The field offset selects the lists of a field macroblock: with offset 4, list 1 reads
  // listX[5]. An error message reports this shifted index, not the caller's list.
  const int l = mb->field_list_offset + list;
  if (l < 0 || l >= NUM_SLICE_LISTS || ref < 0 || ref >= MAX_SLICE_LIST_ENTRIES || !s->listX[l] ||
      !s->listX[l][ref])
    bad_prediction_input("no reference picture", l, ref);
  return s->listX[l][ref];
}

// The bi-predictive search switch of a block mode (the 8x8 switch for
// every sub-partition mode).
bool bipred_search_on(const VideoParams* p_Vid, int mode) {
  if (mode >= MB_SUB_8x8 && mode <= MB_SUB_4x4) return p_Vid->bipred_search_flags[MB_SUB_8x8] != 0;
  // The range test comes before the array access, so a mode outside both ranges answers false
  // without touching the flags.
  return mode >= MB_16x16 && mode < MB_SUB_8x8 && p_Vid->bipred_search_flags[mode] != 0;
}

// Whether the block takes its vectors from the bi-predictive search sets.
bool uses_bipred_vectors(const Macroblock* mb, int direction, const int modes[2],
                         const int8_t refs[2], int bipred) {
  // The search sets are used only when a search iteration is named, both lists predict from
  // reference 0 and both modes have the search enabled. If one condition fails, both lists fall
  // back to all_mv; the two sources are not mixed within a block.
  return bipred != 0 && refs[0] == 0 && refs[1] == 0 && direction == 2 &&
         bipred_search_on(mb->p_Vid, modes[0]) && bipred_search_on(mb->p_Vid, modes[1]);
}

// The vector rows [4x4 row][4x4 column] of a list, reference and block mode.
Mv** vector_rows(const Macroblock* mb, bool from_bipred, int bipred, int list, int ref, int mode) {
  const Slice* s = mb->cur_slice;
  if (ref < 0 || ref >= s->list_capacity || mode < 0 || mode >= NUM_ME_BLOCK_TYPES)
    bad_prediction_input("no vectors for the block", list, ref);
  // Iterations count from 1 while the sets count from 0, so bipred 2 reads bipred_mv[1]. Callers
  // must pass a nonzero bipred whenever from_bipred is true.
  Mv***** set = from_bipred ? (s->bipred_mv ? s->bipred_mv[bipred - 1] : nullptr) : s->all_mv;
  if (!set) bad_prediction_input("no vectors for the block", list, ref);
  return set[list][ref][mode];
}

// Weighted prediction of a block of `direction`: every block with explicit
// weights or depth-range weights, two-list blocks with implicit ones.
bool weighted(const Slice* s, int direction) {
  // Without all three weight tables the block falls back to plain copying or averaging, whatever
  // the slice's flag says.
  if (!s->wp_weight || !s->wp_offset || !s->wbp_weight) return false;
  const int mode = s->weighted_prediction_flag;
  return mode == 1 || s->depth_range_based_wp || (mode == 2 && direction == 2);
}

// The blocks of the lists into the rows at column `col` of dst (component
// c of the weight tables); `weights` chosen once by the caller.
void combine_blocks(const Slice* s, imgpel** dst, int col, int height, int width, int direction,
                    imgpel** block0, imgpel** block1, const int8_t refs[2], bool weights, int c,
                    int log_denom, int max_value) {
  if (direction == 2) {
    if (!weights) {
      average_blocks(dst, block0, block1, height, width, col);
      return;
    }
    const int r0 = refs[0], r1 = refs[1];
    // The two offsets are averaged with halves rounded up: 3 and 4 give (3 + 4 + 1) >> 1 = 4,
    // while -3 and -4 give -3.
    const int offset = (s->wp_offset[0][r0][c] + s->wp_offset[1][r1][c] + 1) >> 1;
    // The bi-predictive weights depend on the pair of references, hence the two indices. The shift
    // is one larger than for a single list because two weighted samples are summed.
    weight_blocks_bi(dst, block0, block1, height, width, col, s->wbp_weight[0][r0][r1][c],
                     s->wbp_weight[1][r0][r1][c], offset, log_denom + 1, max_value);
    return;
  }
  // A direction other than 1 or 2 is treated as list 0.
  const int list = direction == 1 ? 1 : 0;
  imgpel** block = list ? block1 : block0;
  if (!weights) {
    copy_rows(dst, height, width, col, block);
    return;
  }
  const int r = refs[list];
  weight_block_uni(dst, height, width, col, block, s->wp_weight[list][r][c],
                   s->wp_offset[list][r][c], log_denom, max_value);
}

// Looks only at the lists the direction uses, since the other reference index may hold no valid
// value. Negative indices have already been refused by vector_rows when this runs.
void check_weight_indices(const int8_t refs[2], int direction) {
  for (int l = 0; l < 2; ++l)
    if ((direction == 2 || direction == l) && refs[l] >= MAX_WP_REFS)
      bad_prediction_input("reference index beyond the weight tables", l, refs[l]);
}

inline int luma_clip(const VideoParams* p_Vid) {
  return p_Vid->max_sample_value_cur > 0 ? p_Vid->max_sample_value_cur : p_Vid->max_sample_value[0];
}

// Luminance compensation needs the template rows above and columns left of
// both blocks inside their pictures; the sums are then collected.
void collect_luminance_templates(Macroblock* mb, int x, int y, Mv v, int width, int height,
                                 StorablePicture* ref) {
  // Positions are in quarter samples, so the limit of 16 stands for the four whole samples of
  // template needed above and to the left. A block at x = 12 starts at column 3 and is left out.
  const int rx = x + v.mv_x, ry = y + v.mv_y;
  if (rx < 16 || ry < 16 || x < 16 || y < 16 || ry + 4 * height > 4 * ref->size_y ||
      rx + 4 * width > 4 * ref->size_x)
    return;
  // A block too near the border is skipped quietly, but missing planes for a block that qualifies
  // are fatal.
  if (!ref->imgY_sub || !mb->p_Vid->recon_picture)
    bad_prediction_input("no sub-sample planes for luminance compensation", 0, 0);
  // The reference side is read at the vector's sub-sample phase, the current side at whole samples
  // of the picture being reconstructed.
  standin_PiLC_CollectTemplateSums(ref->imgY_sub[ry & 3][rx & 3], ry >> 2, rx >> 2,
                                   mb->p_Vid->recon_picture->imgY, y >> 2, x >> 2, height, width,
                                   4);
}

// The 4x4 chroma block at chroma position (bx, by) of a macroblock read in
// pieces of one vector each, 2 samples wide (2 rows in 4:2:0, 4 in 4:2:2):
// piece(column, row, rows, vector) reads the piece at (column, row) of the
// block.
template <typename Piece>
void for_chroma_pieces(const Macroblock* mb, int bx, int by, Mv** rows, Piece&& piece) {
  // Each chroma piece must use the vector of the luma 4x4 block it covers. In 4:2:0, by = 4 and j
  // = 2 give vector row 6 / 2 = 3; in 4:2:2, by = 12 gives 12 / 4 = 3. Columns are halved in both
  // formats.
  const int vertical = mb->p_Vid->MbHeightC == 16 ? 4 : 2;  // chroma rows per vector row
  for (int j = 0; j < 4; j += vertical)
    for (int i = 0; i < 4; i += 2)
      piece(i, j, vertical, rows[(by + j) / vertical][(bx + i) >> 1]);
}

}  // namespace

int chroma_field_offset(const Macroblock* mb, const StorablePicture* ref) {
  const VideoParams* p_Vid = mb->p_Vid;
  if (p_Vid->colour_format != YUV420) return 0;
  // A field macroblock takes its parity from its list offset, 2 for top and 4 for bottom; other
  // macroblocks take that of the picture, so a frame picture yields FRAME and no offset.
  const int parity = mb->field_list_offset == 2   ? TOP_FIELD
                     : mb->field_list_offset == 4 ? BOTTOM_FIELD
                                                  : p_Vid->structure;
  if (parity == FRAME || ref->structure == FRAME || ref->structure == parity) return 0;
  return parity == BOTTOM_FIELD ? 2 : -2;
}

void scale_block_luminance(const imgpel* src, imgpel* dst, int src_stride, int dst_stride,
                           int height, int width) {
  StandinPiLCState* st = standin_PiLC_state();
  imgpel* in[16];
  imgpel* out[16];
  // Rows past 16 are ignored because the row tables hold 16 entries; the same limit is passed to
  // the scaling call.
  for (int r = 0; r < height && r < 16; ++r) {
    in[r] = const_cast<imgpel*>(src) + (ptrdiff_t)src_stride * r;
    out[r] = dst + (ptrdiff_t)dst_stride * r;
  }
  apply_alc_scale(out, 0, in, 0, std::min(height, 16), width, st->ref_sum, st->cur_sum);
  // Each call shifts the shared sums down in place, so 4100 becomes 256. A further call without
  // new sums would start from the reduced values.
  st->ref_sum >>= 4;
  st->cur_sum >>= 4;
}

void fetch_luma_block(VideoParams*, imgpel* dst, int dst_stride, int x, int y, int width,
                      int height, StorablePicture* ref) {
  if (!ref->active_subpel_planes) bad_prediction_input("the reference has no sub-sample planes", 0, 0);
  // The low two bits choose one of 16 sub-sample planes and the rest give the whole position. This
  // also works for negative positions: x = -5 has phase 3 and column -2, which together make
  // -1.25.
  imgpel** plane = ref->active_subpel_planes[y & 3][x & 3];
  // Only the top left corner is clamped, so the limits must leave room for the full block below
  // and to the right. The phase is kept even when the corner moves.
  const int row = std::clamp(y >> 2, -IMG_PAD_Y, ref->luma_block_limit_y);
  const int col = std::clamp(x >> 2, -IMG_PAD_X, ref->luma_block_limit_x);
  // The pending state serves one block: it is cleared after scaling, so the next fetch is a plain
  // copy unless new sums were collected.
  if (standin_PiLC_IsPending()) {
    // The scaler gets one pointer and a stride instead of row pointers, so the plane's rows must
    // lie padded_width samples apart.
    scale_block_luminance(plane[row] + col, dst, ref->padded_width, dst_stride, height, width);
    standin_PiLC_ClearPending();
    return;
  }
  for (int r = 0; r < height; ++r) memcpy(dst + dst_stride * r, plane[row + r] + col, (size_t)width);
}

void fetch_plane_block_444(VideoParams*, imgpel* dst, int dst_stride, int x, int y, int width,
                           int height, StorablePicture* ref, int component) {
  // The value 4 identifies quarter-sample planes. Planes in eighths would be indexed wrongly by
  // the two-bit phases below.
  if (!ref->imgUV_sub || ref->chroma_subpel_x != 4)
    bad_prediction_input("the reference has no 4:4:4 sub-sample planes", component, 0);
  imgpel** plane = ref->imgUV_sub[component][y & 3][x & 3];
  const int row = std::clamp(y >> 2, -ref->chroma_pad_y, ref->chroma_block_limit_y);
  const int col = std::clamp(x >> 2, -ref->chroma_pad_x, ref->chroma_block_limit_x);
  for (int r = 0; r < height; ++r) memcpy(dst + dst_stride * r, plane[row + r] + col, (size_t)width);
}

void predict_luma_block(Macroblock* mb, int block_x, int block_y, int width, int height,
                        int direction, const int modes[2], const int8_t refs[2], int bipred) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  // Block positions are turned into quarter samples so that vectors can be added directly. With
  // luma_x 32 and block_x 8, x is 160; a vector of -3 gives 157, which is column 39 at phase 1.
  const int x = (mb->luma_x + block_x) * 4, y = (mb->src_luma_row + block_y) * 4;
  // This test sees the caller's modes, before ivmp_flag replaces them with entry 9 for the vector
  // lookup.
  const bool from_bipred = uses_bipred_vectors(mb, direction, modes, refs, bipred);
  const int mode[2] = {mb->ivmp_flag ? 9 : modes[0], mb->ivmp_flag ? 9 : modes[1]};
  WorkBlock blocks[2];
  for (int l = 0; l < 2; ++l) {
    if (direction != 2 && direction != l) continue;
    // One vector serves the whole block, taken from the 4x4 cell at its top left corner. Larger
    // blocks must therefore not span partitions with different vectors.
    const Mv v = vector_rows(mb, from_bipred, bipred, l, refs[l], mode[l])[block_y >> 2][block_x >> 2];
    StorablePicture* ref = reference_of(mb, l, refs[l]);
    // The sums must be collected before the fetch on the next line, because that fetch tests for
    // pending compensation and applies it.
    if (direction == 0 && mb->alc_flag) collect_luminance_templates(mb, x, y, v, width, height, ref);
    fetch_luma_block(p_Vid, blocks[l].samples, 16, x + v.mv_x, y + v.mv_y, width, height, ref);
  }
  // Luminance-compensated list-0 blocks bypass explicit weights.
  const bool weights = weighted(s, direction) && !(direction == 0 && mb->alc_flag);
  if (weights) check_weight_indices(refs, direction);
  combine_blocks(s, s->mb_prediction[0] + block_y, block_x, height, width, direction,
                 blocks[0].rows, blocks[1].rows, refs, weights, 0, s->luma_log_weight_denom,
                 luma_clip(p_Vid));
}

void predict_luma_block_for_cost(Macroblock* mb, int block_x, int block_y, int width, int height,
                                 int mode0, int mode1, int ref0, int ref1, int iteration) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const int x = (mb->luma_x + block_x) * 4, y = (mb->src_luma_row + block_y) * 4;
  const int modes[2] = {mode0, mode1};
  const int8_t refs[2] = {(int8_t)ref0, (int8_t)ref1};
  WorkBlock blocks[2];
  for (int l = 0; l < 2; ++l) {
    // Passes iteration + 1 because vector_rows subtracts one, so iteration 0 reads the first
    // search set. Both lists are always fetched; there is no direction argument.
    const Mv v = vector_rows(mb, true, iteration + 1, l, refs[l], modes[l])[block_y >> 2][block_x >> 2];
    fetch_luma_block(p_Vid, blocks[l].samples, 16, x + v.mv_x, y + v.mv_y, width, height,
                     reference_of(mb, l, refs[l]));
  }
  // With two lists in use, explicit and implicit weights both apply, so a nonzero flag is enough
  // and no direction has to be tested.
  const bool weights = s->wp_weight && s->wp_offset && s->wbp_weight &&
                       (s->weighted_prediction_flag != 0 || s->depth_range_based_wp);
  if (weights) check_weight_indices(refs, 2);
  combine_blocks(s, s->mb_prediction[0] + block_y, block_x, height, width, 2, blocks[0].rows,
                 blocks[1].rows, refs, weights, 0, s->luma_log_weight_denom, luma_clip(p_Vid));
}

void predict_chroma_block(Macroblock* mb, int component, int block_x, int block_y, int direction,
                          const int modes[2], const int8_t refs[2], int bipred) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const bool from_bipred = uses_bipred_vectors(mb, direction, modes, refs, bipred);
  WorkBlock blocks[2];
  // The chroma fetchers write rows four samples apart, so the row pointers must be set to the same
  // stride before the blocks are combined.
  for (WorkBlock& b : blocks) b.set_stride(4);
  for (int l = 0; l < 2; ++l) {
    if (direction != 2 && direction != l) continue;
    // The fetcher gets the whole vector table instead of one vector, since a 4x4 chroma block can
    // cover several luma blocks with different motion.
    p_Vid->fetch_chroma_block_fn(mb, blocks[l].samples, block_x, block_y,
                                 vector_rows(mb, from_bipred, bipred, l, refs[l], modes[l]),
                                 reference_of(mb, l, refs[l]), component);
  }
  const bool weights = weighted(s, direction);
  if (weights) check_weight_indices(refs, direction);
  // Component 0 or 1 becomes index 1 or 2 here, because index 0 is luma in both the prediction and
  // the weight tables.
  combine_blocks(s, s->mb_prediction[component + 1] + block_y, block_x, 4, 4, direction,
                 blocks[0].rows, blocks[1].rows, refs, weights, component + 1,
                 s->chroma_log_weight_denom, p_Vid->max_sample_value[1]);
}

void predict_plane_block_444(Macroblock* mb, int component, int block_x, int block_y, int width,
                             int height, int direction, const int modes[2], const int8_t refs[2],
                             int bipred) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  // In 4:4:4 the chroma planes have luma resolution, so luma vectors apply in quarter samples
  // without rescaling.
  const int x = (mb->chroma_x + block_x) * 4, y = (mb->src_chroma_row + block_y) * 4;
  const bool from_bipred = uses_bipred_vectors(mb, direction, modes, refs, bipred);
  WorkBlock blocks[2];
  for (int l = 0; l < 2; ++l) {
    if (direction != 2 && direction != l) continue;
    const Mv v = vector_rows(mb, from_bipred, bipred, l, refs[l], modes[l])[block_y >> 2][block_x >> 2];
    fetch_plane_block_444(p_Vid, blocks[l].samples, 16, x + v.mv_x, y + v.mv_y, width, height,
                          reference_of(mb, l, refs[l]), component);
  }
  const bool weights = weighted(s, direction);
  if (weights) check_weight_indices(refs, direction);
  combine_blocks(s, s->mb_prediction[component + 1] + block_y, block_x, height, width, direction,
                 blocks[0].rows, blocks[1].rows, refs, weights, component + 1,
                 s->chroma_log_weight_denom, p_Vid->max_sample_value[1]);
}

void copy_intra_chroma_prediction_4x4(Macroblock* mb, int plane, int block_x, int block_y) {
  Slice* s = mb->cur_slice;
  imgpel** src = s->intra16x16_predictions[plane][mb->chroma_intra_mode];
  for (int r = 0; r < 4; ++r)
    memcpy(s->mb_prediction[plane][block_y + r] + block_x, src[block_y + r] + block_x, 4);
}

void fetch_chroma_block_from_planes(Macroblock* mb, imgpel* dst, int block_x, int block_y,
                                    Mv** mv_rows, StorablePicture* ref, int component) {
  if (!ref->imgUV_sub || ref->chroma_subpel_x != 8)
    bad_prediction_input("the reference has no chroma sub-sample planes", component, 0);
  const int sy = ref->chroma_mv_shift_y, sx = ref->chroma_mv_shift_x;
  const int mask_y = ref->chroma_mv_mask_y, mask_x = ref->chroma_mv_mask_x;
  const int adjust = chroma_field_offset(mb, ref);
  imgpel**** planes = ref->imgUV_sub[component];
  for_chroma_pieces(mb, block_x, block_y, mv_rows, [&](int i, int j, int rows, Mv v) {
    // The shift makes room for the fraction below the whole column. With sx = 3, column 10 and a
    // vector of 5 give 85, which splits into column 10 and phase 5.
    const int xp = ((mb->chroma_x + block_x + i) << sx) + v.mv_x;
    const int col = std::clamp(xp >> sx, -ref->chroma_pad_x, ref->chroma_block_limit_x);
    // Every row is positioned and clamped on its own, so rows beyond the vertical limit repeat the
    // last permitted row.
    for (int r = j; r < j + rows; ++r) {
      const int yp = ((mb->src_chroma_row + block_y + r) << sy) + adjust + v.mv_y;
      const int row = std::clamp(yp >> sy, -ref->chroma_pad_y, ref->chroma_block_limit_y);
      const imgpel* s = planes[yp & mask_y][xp & mask_x][row] + col;
      dst[4 * r + i] = s[0];
      dst[4 * r + i + 1] = s[1];
    }
  });
}

void fetch_chroma_block_interpolated(Macroblock* mb, imgpel* dst, int block_x, int block_y,
                                     Mv** mv_rows, StorablePicture* ref, int component) {
  const VideoParams* p_Vid = mb->p_Vid;
  if (!ref->imgUV || ref->size_x_cr <= 0 || ref->size_y_cr <= 0)
    bad_prediction_input("the reference has no chroma planes", component, 0);
  // Each axis has its own precision: 4:2:2 uses eighths across but quarters down, since its chroma
  // is halved only horizontally.
  const int sx = p_Vid->MbWidthC == 16 ? 2 : 3;  // eighths of a chroma sample in 4:2:0 and 4:2:2
  const int sy = p_Vid->MbHeightC == 16 ? 2 : 3;
  const int adjust = chroma_field_offset(mb, ref);
  imgpel** plane = ref->imgUV[component];
  // The stride is taken from the distance between two row pointers because rows may be padded. A
  // plane with a single row has no second pointer, so its width is used.
  const int stride = ref->size_y_cr > 1 ? (int)(plane[1] - plane[0]) : ref->size_x_cr;
  for_chroma_pieces(mb, block_x, block_y, mv_rows, [&](int i, int j, int rows, Mv v) {
    const int xp = ((mb->chroma_x + block_x + i) << sx) + v.mv_x;
    const int yp = ((mb->src_chroma_row + block_y + j) << sy) + adjust + v.mv_y;
    // The position is passed unclamped and may be negative; the last valid column and row go with
    // it. For sy = 2, yp = 43 becomes row 10 with fraction 3.
    interpolate_chroma_block(plane, stride, ref->size_x_cr - 1, ref->size_y_cr - 1, xp >> sx,
                             yp >> sy, xp & ((1 << sx) - 1), yp & ((1 << sy) - 1), sx, sy, 2, rows,
                             dst + 4 * j + i, 4);
  });
}
