// Intra luma prediction: neighbour samples of 4x4, 8x8 and 16x16 blocks
// (frame and MBAFF forms) fed to the shared kernels (intra_kernels.h) for
// the 8x8 filter and every mode, and the residual of a chosen 4x4 or 8x8
// prediction.
#include "intra_pred.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "global.h"
#include "intra_kernels.h"
#include "params.h"
#include "slice.h"
#include "standins.h"
#include "exit_codes.h"

namespace {

// Also right for planes 1 and 2 of jointly coded 4:4:4, which have the luma size.
constexpr int kLumaMbSize[2] = {16, 16};

// Looks up (xN, yN); 1 when the neighbour is available and, under
// constrained intra prediction, intra coded.
inline int usable_neighbour(Macroblock* mb, int xN, int yN, NeighbourPosition* pos) {
  VideoParams* p_Vid = mb->p_Vid;
  p_Vid->get_neighbour_position_fn(mb, xN, yN, kLumaMbSize, pos);
  // Must precede the intra_block test, which indexes by the neighbour's macroblock address.
  if (!pos->available) return 0;
  if (mb->p_Inp->UseConstrainedIntraPred && !p_Vid->intra_block[pos->nb_mb_addr]) return 0;
  return 1;
}

inline imgpel sample_at(imgpel** img, const NeighbourPosition& pos) {
  return img[pos.y_in_pic][pos.x_in_pic];
}

// Blocks whose above-right samples are coded after them.
inline bool up_right_coded_later_4x4(int bx, int by) { return bx == 4 && (by == 4 || by == 12); }
// Block (8, 8) would need samples from x 16, y 7, inside the macroblock to the right, which is not
// coded yet.
inline bool up_right_coded_later_8x8(int bx, int by) { return bx == 8 && by == 8; }

// The 4x4 or 8x8 samples: corner, N above, N above-right, N left (one
// position per left row). Usable groups are read, the others substituted.
template <int N>
void fill_block_samples(imgpel* s, imgpel** img, imgpel mid, const NeighbourPosition& corner,
                        int corner_ok, const NeighbourPosition& up, int up_ok,
                        const NeighbourPosition& up_right, int up_right_ok,
                        const NeighbourPosition* left_rows, int left_ok) {
  // The samples above are contiguous in one picture row, so a single position is enough to copy
  // all N.
  if (up_ok)
    memcpy(s + 1, &img[up.y_in_pic][up.x_in_pic], N);
  else
    memset(s + 1, mid, N);
  // Needs the row above to be in place already, because the substitute is its last sample s[N].
  // For N = 4, s[5] to s[8] repeat s[4], which is itself the mid value when the row above is
  // unusable.
  if (up_right_ok)
    memcpy(s + 1 + N, &img[up_right.y_in_pic][up_right.x_in_pic], N);
  else
    memset(s + 1 + N, s[N], N);
  // The left column follows the corner and 2N above samples: it starts at entry 9 for N = 4 and at
  // 17 for N = 8.
  imgpel* left = s + 1 + 2 * N;
  if (left_ok) {
    // Left samples lie in different picture rows, so each is read through its own position.
    for (int i = 0; i < N; ++i) left[i] = sample_at(img, left_rows[i]);
  } else {
    memset(left, mid, N);
  }
  s[0] = corner_ok ? sample_at(img, corner) : mid;
}

// Frame form: one lookup for the left column. Both forms return the
// corner's usability (the 8x8 filter needs it).
template <int N>
int gather_block_frame(Macroblock* mb, imgpel* s, int block_x, int block_y, bool up_right_later,
                       int* left_available, int* up_available, int* all_available) {
  // Offsets are reduced to the macroblock, so a block_x of 20 is treated as 4.
  const int bx = block_x & 15, by = block_y & 15;
  NeighbourPosition left, up, up_right, corner;
  const int left_ok = usable_neighbour(mb, bx - 1, by, &left);
  const int up_ok = usable_neighbour(mb, bx, by - 1, &up);
  // The coding order test comes first and skips the lookup, leaving up_right unfilled;
  // fill_block_samples reads it only when up_right_ok is set. For the 4x4 block at (4, 4) these
  // samples start at (8, 3), in the 8x8 quarter coded next.
  const int up_right_ok = !up_right_later && usable_neighbour(mb, bx + N, by - 1, &up_right);
  const int corner_ok = usable_neighbour(mb, bx - 1, by - 1, &corner);

  // Stays unfilled when the left is unusable, which is harmless only because fill_block_samples
  // checks left_ok before reading any row.
  NeighbourPosition rows[N];
  if (left_ok)
    for (int i = 0; i < N; ++i) {
      rows[i] = left;
      // In the frame form the left rows are consecutive picture rows, so adding i to the first one
      // replaces N - 1 lookups.
      rows[i].y_in_pic = (int16_t)(left.y_in_pic + i);
    }
  VideoParams* p_Vid = mb->p_Vid;
  // Both the samples and the mid value belong to the plane being coded at the moment, whichever
  // destination array the caller passed as s.
  fill_block_samples<N>(s, p_Vid->recon_picture->active_plane, (imgpel)p_Vid->mid_sample_value_cur,
                        corner, corner_ok, up, up_ok, up_right, up_right_ok, rows, left_ok);
  *left_available = left_ok;
  *up_available = up_ok;
  *all_available = up_ok && left_ok && corner_ok;
  // Returned apart from all_available, since that flag cannot tell a missing corner from a missing
  // side.
  return corner_ok;
}

// MBAFF form: every left row looked up on its own. The left column counts
// only when every row of it is usable, so no unfilled position is read.
template <int N>
int gather_block_mbaff(Macroblock* mb, imgpel* s, int block_x, int block_y, bool up_right_later,
                       int* left_available, int* up_available, int* all_available) {
  const int bx = block_x & 15, by = block_y & 15;
  // In MBAFF pictures the current and the left macroblock pair may differ in frame or field
  // coding, so neighbouring left rows can map to different macroblocks or to picture rows that are
  // not adjacent.
  NeighbourPosition rows[N], up, up_right, corner;
  int left_ok = 1;
  // The lookup runs for every row even after one has failed, and a single unusable row makes the
  // whole column count as unusable.
  for (int i = 0; i < N; ++i) left_ok &= usable_neighbour(mb, bx - 1, by + i, &rows[i]);
  const int up_ok = usable_neighbour(mb, bx, by - 1, &up);
  const int up_right_ok = !up_right_later && usable_neighbour(mb, bx + N, by - 1, &up_right);
  const int corner_ok = usable_neighbour(mb, bx - 1, by - 1, &corner);

  VideoParams* p_Vid = mb->p_Vid;
  fill_block_samples<N>(s, p_Vid->recon_picture->active_plane, (imgpel)p_Vid->mid_sample_value_cur,
                        corner, corner_ok, up, up_ok, up_right, up_right_ok, rows, left_ok);
  *left_available = left_ok;
  *up_available = up_ok;
  *all_available = up_ok && left_ok && corner_ok;
  return corner_ok;
}

// The plane the 16x16 gatherers read.
inline imgpel** plane_16x16(Macroblock* mb, int plane) {
  // Jointly coded 4:4:4 handles three planes in one macroblock pass, so the plane is picked by
  // number there instead of through active_plane.
  StorablePicture* pic = mb->p_Vid->recon_picture;
  return mb->cur_slice->joint_444 ? pic->img_planes[plane] : pic->active_plane;
}

// The 16x16 counterpart of fill_block_samples. There is no above-right group, so the left column
// starts at entry 17, right after the corner and the 16 above samples.
void fill_mb_samples(imgpel* s, imgpel** img, imgpel mid, const NeighbourPosition& corner,
                     int corner_ok, const NeighbourPosition& up, int up_ok,
                     const NeighbourPosition* left_rows, int left_ok) {
  if (up_ok)
    memcpy(s + 1, &img[up.y_in_pic][up.x_in_pic], 16);
  else
    memset(s + 1, mid, 16);
  if (left_ok) {
    for (int i = 0; i < 16; ++i) s[17 + i] = sample_at(img, left_rows[i]);
  } else {
    memset(s + 17, mid, 16);
  }
  // The corner is substituted on its own: it may be usable while a side is not, and the other way
  // round.
  s[0] = corner_ok ? sample_at(img, corner) : mid;
}

// The gathered samples (corner, kAbove above, N left) on the shared edge
// line of intra_kernels.h.
template <int N, int kAbove>
inline void to_edge_line(const imgpel* s, imgpel* e) {
  // Turns the array into one continuous line from the bottom left, round the corner, to the far
  // right. For N = 4 and kAbove = 8, left entries s[9] to s[12] land in e[3] down to e[0], and
  // s[0] to s[8] are copied to e[4] to e[12].
  const imgpel* left = s + 1 + kAbove;
  for (int y = 0; y < N; ++y) e[N - 1 - y] = left[y];
  memcpy(e + N, s, kAbove + 1);
}

// The exact inverse of to_edge_line, so a round trip changes nothing but what was done to the line
// in between.
template <int N, int kAbove>
inline void from_edge_line(const imgpel* e, imgpel* s) {
  imgpel* left = s + 1 + kAbove;
  for (int y = 0; y < N; ++y) left[y] = e[N - 1 - y];
  memcpy(s, e + N, kAbove + 1);
}

// Carries no corner bit; the 8x8 filter, which needs it, adds it itself.
inline unsigned edge_avail(int left_available, int up_available) {
  return (left_available ? INTRA_EDGE_LEFT : 0u) | (up_available ? INTRA_EDGE_UP : 0u);
}

// Valid only for buffers whose rows are evenly spaced, because the kernels address the whole block
// from pred[0] with this stride.
inline int row_stride(imgpel** pred) { return (int)(pred[1] - pred[0]); }

// A mode outside the predictor's range is a fault of the caller.
[[noreturn]] void invalid_mode(int mode) {
  // The text is formatted into the shared fatal message buffer, which fatal_error then receives.
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "intra prediction: mode %d is outside the predictor's range", mode);
  fatal_error(fatal_message_buffer, EXIT_STOPPED);
}

// Passes s[1] as the DC value for a macroblock with neither side usable. That works because the
// gatherers put the mid value there when the row above is unusable; arrays filled in another way
// must keep to this.
void predict_mb(int mode, imgpel** pred, const imgpel* s, int left_available, int up_available,
                int max_value) {
  imgpel e[kIntra16x16EdgeSize];
  to_edge_line<16, 16>(s, e);
  intra16x16_predict(mode, pred[0], row_stride(pred), e, edge_avail(left_available, up_available),
                     s[1], max_value);
}

}  // namespace

// --- Neighbour samples ---

void gather_intra4x4_neighbours(Macroblock* mb, int plane, int block_x, int block_y,
                                int* left_available, int* up_available, int* all_available) {
  // The offsets are masked here as well, since the coding order test compares exact positions
  // inside the macroblock.
  gather_block_frame<4>(mb, mb->intra4x4_ref_samples[plane], block_x, block_y,
                        up_right_coded_later_4x4(block_x & 15, block_y & 15), left_available,
                        up_available, all_available);
}

// Fills the same array in the same layout as the frame form, so the predictors need not know which
// of the two ran.
void gather_intra4x4_neighbours_mbaff(Macroblock* mb, int plane, int block_x, int block_y,
                                      int* left_available, int* up_available, int* all_available) {
  gather_block_mbaff<4>(mb, mb->intra4x4_ref_samples[plane], block_x, block_y,
                        up_right_coded_later_4x4(block_x & 15, block_y & 15), left_available,
                        up_available, all_available);
}

void gather_intra8x8_neighbours(Macroblock* mb, int plane, int block_x, int block_y,
                                int* left_available, int* up_available, int* all_available) {
  imgpel* s = mb->intra8x8_ref_samples[plane];
  // The gatherer writes the flags through the caller's pointers, and the filter call below reads
  // them back, so this order must stay.
  const int corner_ok = gather_block_frame<8>(mb, s, block_x, block_y,
                                              up_right_coded_later_8x8(block_x & 15, block_y & 15),
                                              left_available, up_available, all_available);
  // The array holds filtered samples from here on. Filtering works in place, so running it a
  // second time without gathering again would smooth the samples twice.
  filter_intra8x8_neighbours(s, corner_ok, *up_available, *left_available);
}

void gather_intra8x8_neighbours_mbaff(Macroblock* mb, int plane, int block_x, int block_y,
                                      int* left_available, int* up_available, int* all_available) {
  // Only the lookup differs from the frame form; the filter and the array layout are shared.
  imgpel* s = mb->intra8x8_ref_samples[plane];
  const int corner_ok = gather_block_mbaff<8>(mb, s, block_x, block_y,
                                              up_right_coded_later_8x8(block_x & 15, block_y & 15),
                                              left_available, up_available, all_available);
  filter_intra8x8_neighbours(s, corner_ok, *up_available, *left_available);
}

void gather_intra16x16_neighbours(Macroblock* mb, int plane, int* left_available, int* up_available,
                                  int* corner_available) {
  // The third flag is the corner alone, unlike the 4x4 and 8x8 gatherers, whose third flag
  // combines both sides and the corner.
  NeighbourPosition left, up, corner;
  const int left_ok = usable_neighbour(mb, -1, 0, &left);
  const int up_ok = usable_neighbour(mb, 0, -1, &up);
  const int corner_ok = usable_neighbour(mb, -1, -1, &corner);
  NeighbourPosition rows[16];
  // One lookup at row 0 stands for the column; the 16 positions step down the picture one row at a
  // time.
  if (left_ok)
    for (int i = 0; i < 16; ++i) {
      rows[i] = left;
      rows[i].y_in_pic = (int16_t)(left.y_in_pic + i);
    }
  // The samples come from the plane chosen by plane_16x16, and plane also selects the destination
  // array.
  fill_mb_samples(mb->intra16x16_ref_samples[plane], plane_16x16(mb, plane),
                  (imgpel)mb->p_Vid->mid_sample_value_cur, corner, corner_ok, up, up_ok, rows,
                  left_ok);
  *left_available = left_ok;
  *up_available = up_ok;
  *corner_available = corner_ok;
}

void gather_intra16x16_neighbours_mbaff(Macroblock* mb, int plane, int* left_available,
                                        int* up_available, int* corner_available) {
  NeighbourPosition rows[16], up, corner;
  const int corner_ok = usable_neighbour(mb, -1, -1, &corner);
  int left_ok = 1;
  // All 16 rows must be usable. Under constrained intra prediction one inter coded macroblock in
  // the left pair is enough to lose the column if any row maps to it.
  for (int i = 0; i < 16; ++i) left_ok &= usable_neighbour(mb, -1, i, &rows[i]);
  const int up_ok = usable_neighbour(mb, 0, -1, &up);
  fill_mb_samples(mb->intra16x16_ref_samples[plane], plane_16x16(mb, plane),
                  (imgpel)mb->p_Vid->mid_sample_value_cur, corner, corner_ok, up, up_ok, rows,
                  left_ok);
  *left_available = left_ok;
  *up_available = up_ok;
  *corner_available = corner_ok;
}

void filter_intra8x8_neighbours(imgpel* a, int corner_available, int up_available,
                                int left_available) {
  // The line holds 25 samples: 8 left, the corner and 16 above. The above-right half has no flag
  // of its own, as the gatherer has already substituted it where needed.
  imgpel e[kIntra8x8EdgeSize];
  to_edge_line<8, 16>(a, e);
  intra8x8_filter_edge(
      e, edge_avail(left_available, up_available) | (corner_available ? INTRA_EDGE_CORNER : 0u));
  // Writes the whole line back, so the caller's array keeps its layout with the filtered values in
  // it.
  from_edge_line<8, 16>(e, a);
}

// --- Builders ---

void predict_intra_block(int n, int mode, imgpel** pred, const imgpel* s, int left_available,
                         int up_available) {
  // Sized for 8x8; a 4x4 block fills only the first 13 entries.
  imgpel e[kIntra8x8EdgeSize];
  // Any size other than 4 is handled as 8, so s must then hold 25 entries. For 8x8 these are
  // expected to be filtered already, as no filtering happens here.
  if (n == 4) {
    to_edge_line<4, 8>(s, e);
    intra4x4_predict(mode, pred[0], row_stride(pred), e, edge_avail(left_available, up_available),
                     s[1]);
  } else {
    to_edge_line<8, 16>(s, e);
    intra8x8_predict(mode, pred[0], row_stride(pred), e, edge_avail(left_available, up_available),
                     s[1]);
  }
}

void predict_intra16x16_dc(imgpel** pred, const imgpel* s, int left_available, int up_available) {
  predict_mb(DC_PRED_16, pred, s, left_available, up_available, 255);
}

// Both side flags are passed as set without a check, so the caller must make sure that left, above
// and corner are all usable.
void predict_intra16x16_plane(imgpel** pred, const imgpel* s, int max_value) {
  predict_mb(PLANE_16, pred, s, 1, 1, max_value);
}

// --- Dispatchers ---

void predict_intra4x4_mode(Macroblock* mb, int plane, int mode, int block_x, int block_y,
                           int left_available, int up_available) {
  // Checked before the mode is used as an index into the per-mode buffers; invalid_mode does not
  // return.
  if (mode < 0 || mode > HOR_UP_PRED) {
    invalid_mode(mode);
  }
  Slice* slice = mb->cur_slice;
  imgpel** pred = slice->intra4x4_predictions[plane][mode];
  // cur_block4x4 selects the flag, so it must already name the block at (block_x, block_y). Other
  // modes ignore the flag and take the ordinary path.
  if (mode == DC_PRED && slice->psip_enabled && mb->psip_flags_4x4[mb->cur_block4x4])
    standin_predict_psip_4x4(pred, mb, block_x, block_y);
  else
    predict_intra_block(4, mode, pred, mb->intra4x4_ref_samples[plane], left_available, up_available);
}

void predict_intra8x8_mode(Macroblock* mb, int plane, int mode, int left_available,
                           int up_available) {
  if (mode < 0 || mode > HOR_UP_PRED) {
    invalid_mode(mode);
  }
  // Works like the 4x4 dispatcher, with cur_block8x8 choosing the PSIP flag and the filtered 8x8
  // array as input.
  Slice* slice = mb->cur_slice;
  imgpel** pred = slice->intra8x8_predictions[plane][mode];
  if (mode == DC_PRED && slice->psip_enabled && mb->psip_flags_8x8[mb->cur_block8x8])
    standin_predict_psip_8x8(pred, mb);
  else
    predict_intra_block(8, mode, pred, mb->intra8x8_ref_samples[plane], left_available, up_available);
}

void predict_intra16x16_mode(Macroblock* mb, int plane, int mode, int left_available,
                             int up_available) {
  // Only four modes exist at this size, so the upper limit is PLANE_16 and not HOR_UP_PRED.
  if (mode < 0 || mode > PLANE_16) {
    invalid_mode(mode);
  }
  Slice* slice = mb->cur_slice;
  imgpel** pred = slice->intra16x16_predictions[plane][mode];
  // A depth intra skip macroblock gets the ordinary DC even when its PSIP flag is set.
  if (mode == DC_PRED_16 && slice->psip_enabled && mb->psip_flag_16x16 &&
      mb->mb_type != MB_DEPTH_INTRA_SKIP)
    standin_predict_psip_16x16(pred, mb);
  else
    predict_mb(mode, pred, mb->intra16x16_ref_samples[plane], left_available, up_available,
               mb->p_Vid->max_sample_value_cur);
}

// --- Residuals ---

namespace {

template <int N>
void block_residual(const imgpel* const* source, const imgpel* const* pred, imgpel** mb_pred,
                    int** mb_pred_error, int src_x, int block_x) {
  // The row pointers of source, mb_pred and mb_pred_error already start at the block, so only
  // columns need an offset. pred holds just this block and needs none.
  for (int j = 0; j < N; ++j) {
    const imgpel* src = source[j] + src_x;
    const imgpel* p = pred[j];
    imgpel* out_pred = mb_pred[j] + block_x;
    int* out_error = mb_pred_error[j] + block_x;
    memcpy(out_pred, p, N);
    // The error is signed: source 100 against prediction 120 stores -20. Adding mb_pred back to it
    // gives the source exactly.
    for (int i = 0; i < N; ++i) out_error[i] = src[i] - p[i];
  }
}

}  // namespace

// Touches only the 4x4 area at block_x, so the blocks of a macroblock can be stored one after
// another without disturbing each other.
void compute_intra4x4_residual(const imgpel* const* source, const imgpel* const* pred,
                               imgpel** mb_pred, int** mb_pred_error, int src_x, int block_x) {
  block_residual<4>(source, pred, mb_pred, mb_pred_error, src_x, block_x);
}

// The 8x8 form writes eight rows, so all the row arrays passed in must reach that far from the
// block's first row.
void compute_intra8x8_residual(const imgpel* const* source, const imgpel* const* pred,
                               imgpel** mb_pred, int** mb_pred_error, int src_x, int block_x) {
  block_residual<8>(source, pred, mb_pred, mb_pred_error, src_x, block_x);
}
