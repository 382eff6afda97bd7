// Intra 8x8 macroblock decision: the macroblock loop, the RD cost of one
// 8x8 mode, and the block deciders by RD cost and by prediction cost.
#include "intra8x8_decide.h"

#include <cstring>

#include "fatal.h"
#include "global.h"
#include "intra_decide.h"
#include "intra_pred.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mb_writers.h"
#include "params.h"
#include "rd_distortion.h"
#include "rdopt.h"
#include "slice.h"
#include "exit_codes.h"

namespace {

// A record cost at or above this value means the block cannot use its PSIP form: psip_bits then
// returns the cost itself as the rate, and decide_block_rd does not keep the DC trial.
constexpr int PSIP_COST_UNUSABLE = 0x7fff;
constexpr int kLumaMbSize[2] = {16, 16};

// Bit 0 of b8 is the column and bit 1 the row, so blocks run in raster order: b8 = 2 starts at (0,
// 8) and b8 = 3 at (8, 8).
inline int block_x0(int b8) { return 8 * (b8 & 1); }
inline int block_y0(int b8) { return 8 * (b8 >> 1); }

// Lambda is widened before the multiplication, so large bit counts do not overflow an int.
// Distortion carries a factor of 32 to match lambda's 1/32 units: an SSE of 10 (320) with lambda
// 64 and 5 bits costs 320 + 320 = 640.
inline int64_t rd_sum(int64_t distortion, int lambda, int64_t bits) {
  return distortion + (int64_t)lambda * bits;
}

// The modes the gathered neighbours allow.
inline bool mode_allowed(int mode, int left, int up, int all) {
  switch (mode) {
    case DC_PRED: return true;
    case VERT_PRED:
    case DIAG_DOWN_LEFT_PRED:
    case VERT_LEFT_PRED: return up != 0;
    case HOR_PRED:
    case HOR_UP_PRED: return left != 0;
    // The remaining directional modes read the left column, the upper row and the corner sample
    // between them, so left and up alone are not enough.
    default: return all != 0;
  }
}

// The 4x4 positions of block b8 in a mode map get mode.
void set_block_modes(byte** map, const Macroblock* mb, int b8, int mode) {
  // Without a mode map there is nothing to record, and callers need no test of their own.
  if (!map) return;
  // The map has one entry per 4x4 block, so an 8x8 block covers two by two entries; b8 = 3 starts
  // two rows down and two columns right of the macroblock's first entry.
  const int y = mb->blk4_y + 2 * (b8 >> 1), x = mb->blk4_x + 2 * (b8 & 1);
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i) map[y + j][x + i] = (byte)mode;
}

// Non-zero means usable: the left column, the row above, and both together with the corner.
struct Neighbours {
  int left, up, all;
};

// The 8x8 neighbour samples of plane 0 (and, with joint 4:4:4 coding, of
// planes 1 and 2, their plane made current while they are gathered).
Neighbours gather_block_neighbours(Macroblock* mb, int b8, bool planes12) {
  Slice* s = mb->cur_slice;
  Neighbours n{};
  s->gather_intra8x8_neighbours_fn(mb, 0, block_x0(b8), block_y0(b8), &n.left, &n.up, &n.all);
  if (planes12) {
    // Only plane 0's flags are returned and decide the modes for all planes; the ones gathered for
    // planes 1 and 2 are dropped.
    Neighbours ignored{};
    for (int k = 1; k <= 2; ++k) {
      set_current_colour_plane(mb->p_Vid, k);
      s->gather_intra8x8_neighbours_fn(mb, k, block_x0(b8), block_y0(b8), &ignored.left,
                                       &ignored.up, &ignored.all);
    }
    // Plane 0 must be current again before returning, because the callers go on with luma.
    set_current_colour_plane(mb->p_Vid, 0);
  }
  return n;
}

// Source rows of a plane from the block's first source row.
inline imgpel** block_source(Macroblock* mb, int plane, int b8) {
  VideoParams* v = mb->p_Vid;
  // Plane 0 is read through current_source_plane and the other planes through source_plane, so
  // only plane 0 depends on what that pointer is set to.
  imgpel** rows = plane == 0 ? v->current_source_plane : v->source_plane[plane];
  return rows + mb->src_luma_row + block_y0(b8);
}

// The chosen mode's prediction into mb_prediction and source minus it into
// mb_pred_error, for one plane.
void form_block_residual(Macroblock* mb, int plane, int b8, int mode) {
  Slice* s = mb->cur_slice;
  const int y0 = block_y0(b8), x0 = block_x0(b8);
  // Row offsets are applied to the pointers here, while the two column offsets are passed on: the
  // picture column for the source and the column inside the macroblock for the prediction and
  // error arrays.
  compute_intra8x8_residual(block_source(mb, plane, b8), s->intra8x8_predictions[plane][mode],
                            s->mb_prediction[plane] + y0, s->mb_pred_error[plane] + y0,
                            mb->luma_x + x0, x0);
}

// The reconstruction rows of a plane of the picture being coded.
inline imgpel** recon_plane(Macroblock* mb, int plane) {
  StorablePicture* pic = mb->p_Vid->recon_picture;
  return plane == 0 ? pic->imgY : pic->imgUV[plane - 1];
}

// Saves the block's reconstruction from the picture, where the next trial will overwrite it. The 8
// is a byte count, so this copies eight samples only while imgpel is one byte wide.
void copy_recon_out(Macroblock* mb, int plane, int b8, imgpel** store) {
  imgpel** rec = recon_plane(mb, plane);
  for (int j = 0; j < 8; ++j)
    memcpy(store[j], rec[mb->luma_y + block_y0(b8) + j] + mb->luma_x + block_x0(b8), 8);
}

// The reverse of copy_recon_out: puts the saved reconstruction back so that later blocks are
// predicted from the kept mode and not from the last one tried.
void copy_recon_in(Macroblock* mb, int plane, int b8, imgpel** store) {
  imgpel** rec = recon_plane(mb, plane);
  for (int j = 0; j < 8; ++j)
    memcpy(rec[mb->luma_y + block_y0(b8) + j] + mb->luma_x + block_x0(b8), store[j], 8);
}

// The block's level lists (four (levels, runs) pairs of 65 entries).
void copy_level_set(int*** dst, int*** src) {
  // All 65 entries are copied however few levels there are, so both sides must have lists of at
  // least that length.
  for (int k = 0; k < 4; ++k)
    for (int t = 0; t < 2; ++t) memcpy(dst[k][t], src[k][t], 65 * sizeof(int));
}

// Where the best trial's levels wait while further modes overwrite coeff_lists; each block and
// plane has its own set.
inline int*** kept_levels(Slice* s, int b8, int plane) { return s->p_RDO->i8_cof[b8][0][plane]; }

// The block's rows of the 8x8 rounding adjustments from one slot to another.
void copy_rounding_rows(Macroblock* mb, int plane, int b8, int from, int to) {
  VideoParams* v = mb->p_Vid;
  // Without adaptive rounding, or without its 8x8 arrays, there is nothing to keep and the copy is
  // skipped.
  if (!v->adaptive_rounding || !v->rounding_adjust_8x8) return;
  int** src = v->rounding_adjust_8x8[plane][from];
  int** dst = v->rounding_adjust_8x8[plane][to];
  // Only the block's own 8x8 area moves, which leaves the adjustments of the other three blocks in
  // both slots untouched.
  for (int j = block_y0(b8); j < block_y0(b8) + 8; ++j)
    memcpy(dst[j] + block_x0(b8), src[j] + block_x0(b8), 8 * sizeof(int));
}

// The prediction of the kept mode into mb_prediction (no residual formed).
void keep_block_prediction(Macroblock* mb, int plane, int b8, int mode) {
  Slice* s = mb->cur_slice;
  // Predictions are stored per mode, so the winner's is still there after later trials have
  // replaced the contents of mb_prediction.
  imgpel** pred = s->intra8x8_predictions[plane][mode];
  for (int j = 0; j < 8; ++j)
    memcpy(s->mb_prediction[plane][block_y0(b8) + j] + block_x0(b8), pred[j], 8);
}

// Luma distortion of a coded block: 32 x SSE, blended with the
// view-synthesis distortion in depth components with ViewSynRDO.
int64_t block_luma_distortion(Macroblock* mb, int b8) {
  VideoParams* v = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  const int row = mb->luma_y + block_y0(b8), x = mb->luma_x + block_x0(b8);
  imgpel** src = block_source(mb, 0, b8);
  imgpel** rec = v->recon_picture->imgY + row;
  int64_t sse = scaled_sse_8x8(src, rec, x, x);
  if (p_Inp->ViewSynRDO && mb->cur_slice->is_depth) {
    const int tw = p_Inp->OriginalWidth, dw = v->width;
    // The partner picture is preferred; failing that, the picture the partner coder is
    // reconstructing is used, and with neither the texture stays null.
    const StorablePicture* texture =
        v->partner_picture ? v->partner_picture
                           : (v->partner_vid ? v->partner_vid->recon_picture : nullptr);
    // A texture of another width than the depth picture is taken to have twice its rows: depth row
    // 24 then reads texture row 48.
    const int tex_row = tw == dw ? row : 2 * row;
    imgpel** tex = texture && texture->imgY ? texture->imgY + tex_row : nullptr;
    const int64_t vsd = vsd_8x8(src, rec, tex, x, x, p_Inp->vsd_scale, tw, dw);
    const int64_t weights = (int64_t)p_Inp->VSDWeight + p_Inp->SSEWeight;
    // A weighted mean of both distortions: with SSEWeight 1, VSDWeight 3, an SSE of 320 and a
    // synthesis distortion of 640 the result is (320 + 1920) / 4 = 560. Weights that sum to zero
    // leave the plain SSE and avoid a division by zero.
    if (weights > 0) sse = (p_Inp->SSEWeight * sse + p_Inp->VSDWeight * vsd) / weights;
  }
  return sse;
}

// Bits of the block's intra mode as written.
int mode_bits(Macroblock* mb, int b8, int mode, int most_probable_mode) {
  Slice* s = mb->cur_slice;
  SyntaxElementData se{};
  se.type = SE_INTRAPREDMODE;
  se.value1 = coded_intra_mode(mode, most_probable_mode);
  // The element is addressed by the first 4x4 block of the 8x8 block, so b8 = 2 gives 8.
  se.context = 4 * b8;
  // The length comes from really writing the element, which moves the entropy coder's state; the
  // cost functions therefore reload the snapshot after counting.
  s->write_intra_pred_mode(
      &se, coeff_partition(s, s->slice_type == B_SLICE ? SE_BFRAME : SE_INTRAPREDMODE));
  return se.length;
}

// Writes one PSIP element with the given writer and returns its length; value2 hands the writer
// the preceding value, or 0 when there is none.
int psip_element_bits(Macroblock* mb, SyntaxWriterFn writer, int value1, int value2) {
  SyntaxElementData se{};
  se.type = SE_INTRAPREDMODE;
  se.value1 = value1;
  se.value2 = value2;
  writer(mb, &se, coeff_partition(mb->cur_slice, SE_INTRAPREDMODE));
  return se.length;
}

// PSIP bits of a DC block with its PSIP flag set: its record, or the
// cost that marks it unusable.
int psip_bits(Macroblock* mb, int b8) {
  // The huge cost is returned as if it were a bit count, which prices the DC mode out without
  // writing anything.
  if (mb->psip_cost_8x8[b8] >= PSIP_COST_UNUSABLE) return mb->psip_cost_8x8[b8];
  Slice* s = mb->cur_slice;
  const int8_t* record = mb->p_Vid->psip_8x8[b8];
  // Entry 0 of the record is the flag and entries 1 to 8 are the values. Each value is written
  // with the one before it, except the first, which gets 0 because the flag is not a value.
  int bits = psip_element_bits(mb, s->write_psip_flag, record[0], 0);
  for (int i = 1; i <= 8; ++i)
    bits += psip_element_bits(mb, s->write_psip_value, record[i], i == 1 ? 0 : record[i - 1]);
  return bits;
}

// Coefficient bits of the block's planes (plane 0, or 0..2) as written.
int coefficient_bits(Macroblock* mb, int b8, int planes) {
  Slice* s = mb->cur_slice;
  static const int kinds[3] = {CAVLC_LUMA, CAVLC_CB, CAVLC_CR};
  int bits = 0;
  for (int p = 0; p < planes; ++p) {
    // CABAC writes the whole 8x8 block in one call, whereas CAVLC writes it as four 4x4 parts
    // whose lengths are added up.
    if (s->symbol_mode) {
      bits += put_block8x8_levels_cabac(mb, p, b8, 1);
    } else {
      for (int k = 0; k < 4; ++k) bits += s->write_coeff_4x4_cavlc(mb, kinds[p], b8, k, 0);
    }
  }
  return bits;
}

// The prediction distortion of a mode by the slice's 8x8 measure (it may
// stop early at the bound).
distblk prediction_distortion(Macroblock* mb, int plane, int b8, int mode, int64_t bound) {
  Slice* s = mb->cur_slice;
  // The bound is worked out in 64 bits by the callers and has to be saturated before it is passed
  // as a distblk.
  return s->block8x8_distortion(mb->p_Vid, block_source(mb, plane, b8),
                                s->intra8x8_predictions[plane][mode], mb->luma_x + block_x0(b8),
                                clip_distblk(bound));
}

// After a block decision: the mode maps, the coded mode and the trial mode.
void record_chosen_mode(Macroblock* mb, int b8, int mode, int most_probable_mode) {
  VideoParams* v = mb->p_Vid;
  set_block_modes(v->intra8x8_mode_map, mb, b8, mode);
  mb->trial_intra_mode = (int16_t)mode;
  // An 8x8 block has one coded mode, stored at the index of its first 4x4 block: entries 0, 4, 8
  // and 12.
  mb->coded_intra8x8_modes[4 * b8] = (int8_t)coded_intra_mode(mode, most_probable_mode);
}

// RD block decision of the luma-only and the 4:4:4 forms.
int decide_block_rd(Macroblock* mb, int b8, int lambda, distblk* cost, bool form_444) {
  // Each allowed mode is predicted, coded and costed in turn. Whenever a trial wins, its levels,
  // reconstruction and rounding adjustments are saved, and after the loop they are put back, so
  // the winner need not be coded a second time.
  Slice* s = mb->cur_slice;
  RdoWorkspace* rdo = s->p_RDO;
  const bool joint = form_444 && s->joint_444;
  const int planes = joint ? 3 : 1;
  const int mpm = intra8x8_most_probable_mode(mb, b8);
  // 9 lies outside the modes 0 to 8 and stands for no mode under trial.
  mb->trial_intra_mode = 9;
  if (!form_444) mb->cur_block8x8 = b8;
  const Neighbours n = gather_block_neighbours(mb, b8, joint);
  // The PSIP flag is raised only when both the left column and the upper row are usable; the rate
  // and the DC test below depend on it.
  if (!form_444 && s->psip_enabled) mb->psip_flags_8x8[b8] = n.left && n.up;

  distblk best = DISTBLK_MAX;
  int chosen = DC_PRED, result = 0;
  int kept_flags[3] = {0, 0, 0};
  for (int mode = 0; mode <= HOR_UP_PRED; ++mode) {
    if (!mode_allowed(mode, n.left, n.up, n.all)) continue;
    // Every plane needs its prediction error in place before the cost function runs, since that
    // function codes all of them from mb_pred_error.
    for (int p = 0; p < planes; ++p) {
      predict_intra8x8_mode(mb, p, mode, n.left, n.up);
      form_block_residual(mb, p, b8, mode);
    }
    mb->trial_intra_mode = (int16_t)mode;
    int nonzero = 0;
    // The best cost so far is the bound, so a trial whose distortion alone exceeds it skips the
    // bit counting.
    const distblk j = s->intra8x8_mode_rd_cost_fn(mb, &nonzero, b8, mode, lambda, best, mpm);
    const bool psip_blocked = !form_444 && mode == DC_PRED && s->psip_enabled &&
                              mb->psip_flags_8x8[b8] &&
                              mb->psip_cost_8x8[b8] >= PSIP_COST_UNUSABLE;
    // A lower cost wins, and on a tie only the most probable mode may replace an earlier one. If
    // modes 0 and 4 both cost 900, mode 4 is kept when it is the most probable mode, otherwise
    // mode 0 stays.
    if (!(j < best || (j == best && mode == mpm)) || psip_blocked) continue;
    best = j;
    chosen = mode;
    result = nonzero;
    for (int p = 0; p < planes; ++p) {
      // Plane p's block b8 is at index 4 * p + b8 of coeff_lists, so the planes' blocks follow one
      // another in groups of four.
      copy_level_set(kept_levels(s, b8, p), s->coeff_lists[4 * p + b8]);
      copy_recon_out(mb, p, b8, rdo->best_intra8x8_rec[p]);
      copy_rounding_rows(mb, p, b8, INTRA8X8_ROUNDING_SLOT, INTRA8X8_KEPT_ROUNDING_SLOT);
    }
    if (joint)
      for (int k = 1; k <= 2; ++k) kept_flags[k] = mb->trial_block_coded_flags[k];
  }

  record_chosen_mode(mb, b8, chosen, mpm);
  // The working buffers now hold the last mode tried, which need not be the winner. Restoring the
  // reconstruction matters beyond this block, because the next one takes its neighbour samples
  // from it.
  for (int p = 0; p < planes; ++p) {
    copy_level_set(s->coeff_lists[4 * p + b8], kept_levels(s, b8, p));
    copy_rounding_rows(mb, p, b8, INTRA8X8_KEPT_ROUNDING_SLOT, INTRA8X8_ROUNDING_SLOT);
    copy_recon_in(mb, p, b8, rdo->best_intra8x8_rec[p]);
    keep_block_prediction(mb, p, b8, chosen);
  }
  // Only the kept trial's flags are published here; decide_intra8x8_mb reads them to build the
  // coded-block pattern.
  if (joint)
    for (int k = 1; k <= 2; ++k) mb->block_coded_flags[k] = kept_flags[k];
  *cost = best;
  return result;
}

}  // namespace

int intra8x8_most_probable_mode(Macroblock* mb, int b8) {
  VideoParams* v = mb->p_Vid;
  if (mb->cur_slice->psip_enabled) return DC_PRED;
  const int x0 = block_x0(b8), y0 = block_y0(b8);
  NeighbourPosition left{}, up{};
  get_neighbour_4x4_position(mb, x0 - 1, y0, kLumaMbSize, &left);
  get_neighbour_4x4_position(mb, x0, y0 - 1, kLumaMbSize, &up);
  // With constrained intra prediction a neighbour from a macroblock that is not intra counts as
  // missing, which leads to DC below.
  if (mb->p_Inp->UseConstrainedIntraPred) {
    if (left.available && !v->intra_block[left.nb_mb_addr]) left.available = 0;
    if (up.available && !v->intra_block[up.nb_mb_addr]) up.available = 0;
  }
  // Blocks 1 and 3 find their left neighbour, 2 and 3 their upper one, inside the macroblock.
  byte** left_map = (b8 & 1) ? v->intra8x8_mode_map : v->intra4x4_mode_map;
  byte** up_map = (b8 >> 1) ? v->intra8x8_mode_map : v->intra4x4_mode_map;
  // The cast turns map bytes of 128 and above into negative values, so an entry of 255 reads as -1
  // and is treated like an unavailable neighbour.
  const int mode_a = left.available ? (int8_t)left_map[left.y_in_pic][left.x_in_pic] : -1;
  const int mode_b = up.available ? (int8_t)up_map[up.y_in_pic][up.x_in_pic] : -1;
  if (mode_a < 0 || mode_b < 0) return DC_PRED;
  // Left mode 1 and upper mode 5 give 1; if either neighbour is missing the line above has already
  // returned DC.
  return mode_a < mode_b ? mode_a : mode_b;
}

int decide_intra8x8_mb(Macroblock* mb, int lambda, distblk* cost) {
  Slice* s = mb->cur_slice;
  if (!s->intra8x8_block_decision)
    fatal_error("decide_intra8x8_mb: the slice has no intra 8x8 block decision installed", EXIT_STOPPED);
  // The coders keep their rounding measures in the slot of mode 13, where
  // the deciders and the final rounding update look for them.
  mb->rounding_mode_class = INTRA8X8_ROUNDING_SLOT;
  int64_t total = 6 * (int64_t)lambda;
  int cbp = 0;
  if (s->joint_444) {
    // The block deciders set the flags of planes 1 and 2 only under joint coding, so both flags
    // and plane patterns start from zero here.
    s->plane_cbp[0] = s->plane_cbp[1] = 0;
    mb->block_coded_flags[0] = mb->block_coded_flags[1] = mb->block_coded_flags[2] = 0;
  }
  // The order is fixed: a block is predicted from the final reconstruction of the earlier ones, so
  // a decider must leave its block fully coded before the next starts.
  for (int b8 = 0; b8 < 4; ++b8) {
    distblk block_cost = 0;
    if (s->intra8x8_block_decision(mb, b8, lambda, &block_cost)) cbp |= 1 << b8;
    total += block_cost;
    if (s->joint_444)
      for (int k = 1; k <= 2; ++k)
        if (mb->block_coded_flags[k]) {
          // Levels in plane 1 or 2 set the block's bit even when luma has none. If block 0 is
          // empty in luma but coded in plane 1, cbp becomes 1 and so does plane_cbp[0].
          cbp |= (1 << b8) | s->plane_cbp[k - 1];
          s->plane_cbp[k - 1] = cbp;
        }
  }
  *cost = clip_distblk(total);
  return cbp;
}

distblk compute_intra8x8_mode_rd_cost(Macroblock* mb, int* nonzero, int b8, int mode, int lambda,
                                      distblk bound, int most_probable_mode) {
  Slice* s = mb->cur_slice;
  int coeff_cost = 0;
  *nonzero = mb->luma8x8_coder(mb, 0, b8, &coeff_cost, 1);
  // This must follow the coder call, which writes the reconstruction measured here.
  const int64_t distortion = block_luma_distortion(mb, b8);
  // No bits have been written yet, so leaving here needs no reload of the coder state.
  if (distortion > bound) return clip_distblk(distortion);
  mb->trial_intra_mode = 9;
  int64_t bits = mode_bits(mb, b8, mode, most_probable_mode);
  if (s->psip_enabled && mb->psip_flags_8x8[b8] && mode == DC_PRED) bits += psip_bits(mb, b8);
  bits += coefficient_bits(mb, b8, 1);
  // Undoes the state changes of the counting above so that the next trial starts from the same
  // point. The snapshot is only read here and must have been saved beforehand.
  s->load_coding_snapshot(mb, s->p_RDO->snap_mb);
  return clip_distblk(rd_sum(distortion, lambda, bits));
}

distblk compute_intra8x8_mode_rd_cost_444(Macroblock* mb, int* nonzero, int b8, int mode,
                                          int lambda, distblk, int most_probable_mode) {
  Slice* s = mb->cur_slice;
  VideoParams* v = mb->p_Vid;
  int coeff_cost = 0;
  *nonzero = mb->luma8x8_coder(mb, 0, b8, &coeff_cost, 1);
  int64_t distortion = block_luma_distortion(mb, b8);
  if (s->joint_444) {
    const int row = mb->luma_y + block_y0(b8), x = mb->luma_x + block_x0(b8);
    for (int k = 1; k <= 2; ++k) {
      // Making the plane current also points active_plane at its reconstruction, which the
      // distortion below reads.
      set_current_colour_plane(v, k);
      // The result goes into the trial flags, because this mode may still lose; decide_block_rd
      // copies them when the trial is kept.
      mb->trial_block_coded_flags[k] = mb->luma8x8_coder(mb, k, b8, &coeff_cost, 1);
      distortion += scaled_sse_8x8(block_source(mb, k, b8),
                                   v->recon_picture->active_plane + row, x, x);
    }
    set_current_colour_plane(v, 0);
  }
  mb->trial_intra_mode = 9;
  int64_t bits = mode_bits(mb, b8, mode, most_probable_mode);
  bits += coefficient_bits(mb, b8, s->joint_444 ? 3 : 1);
  s->load_coding_snapshot(mb, s->p_RDO->snap_mb);
  return clip_distblk(rd_sum(distortion, lambda, bits));
}

int choose_intra8x8_mode_rd(Macroblock* mb, int b8, int lambda, distblk* cost) {
  return decide_block_rd(mb, b8, lambda, cost, false);
}

int decide_intra8x8_block_rd_444(Macroblock* mb, int b8, int lambda, distblk* cost) {
  return decide_block_rd(mb, b8, lambda, cost, true);
}

int choose_intra8x8_mode(Macroblock* mb, int b8, int lambda, distblk* cost) {
  Slice* s = mb->cur_slice;
  const int mpm = intra8x8_most_probable_mode(mb, b8);
  mb->trial_intra_mode = 9;
  mb->cur_block8x8 = b8;
  const Neighbours n = gather_block_neighbours(mb, b8, false);
  if (s->psip_enabled) mb->psip_flags_8x8[b8] = n.left && n.up;

  int64_t best = DISTBLK_MAX;
  int chosen = DC_PRED;
  // Any mode but the most probable one is charged four times as much, in place of counting real
  // bits.
  const int64_t mpm_rate = lambda, other_rate = 4 * (int64_t)lambda;
  // The most probable mode comes from the neighbours' modes and may need samples this block lacks,
  // so it is checked like the others. Trying it first gives the remaining modes a tight bound and
  // lets it win ties.
  if (mode_allowed(mpm, n.left, n.up, n.all)) {
    predict_intra8x8_mode(mb, 0, mpm, n.left, n.up);
    best = mpm_rate + prediction_distortion(mb, 0, b8, mpm, best - mpm_rate);
    chosen = mpm;
  }
  for (int mode = 0; mode <= HOR_UP_PRED; ++mode) {
    // Once the fixed charge alone reaches the best cost, no other mode can win: with lambda 100
    // and a best cost of 350, the charge of 400 rules them all out without predicting.
    if (mode == mpm || !mode_allowed(mode, n.left, n.up, n.all) || other_rate >= best) continue;
    predict_intra8x8_mode(mb, 0, mode, n.left, n.up);
    const int64_t c = other_rate + prediction_distortion(mb, 0, b8, mode, best - other_rate);
    if (c < best) {
      best = c;
      chosen = mode;
    }
  }

  record_chosen_mode(mb, b8, chosen, mpm);
  // Trials only compared predictions, so the residual is formed and coded once, for the winner.
  form_block_residual(mb, 0, b8, chosen);
  int coeff_cost = 0;
  *cost = clip_distblk(best);
  return mb->luma8x8_coder(mb, 0, b8, &coeff_cost, 1);
}

int decide_intra8x8_block_444(Macroblock* mb, int b8, int lambda, distblk* cost) {
  Slice* s = mb->cur_slice;
  VideoParams* v = mb->p_Vid;
  const bool joint = s->joint_444 != 0;
  const int planes = joint ? 3 : 1;
  const int mpm = intra8x8_most_probable_mode(mb, b8);
  mb->trial_intra_mode = 9;
  const Neighbours n = gather_block_neighbours(mb, b8, joint);

  int64_t best = DISTBLK_MAX;
  int chosen = DC_PRED;
  for (int mode = 0; mode <= HOR_UP_PRED; ++mode) {
    if (!mode_allowed(mode, n.left, n.up, n.all)) continue;
    // The most probable mode is free in this form, and c then grows plane by plane, so each plane
    // gets only what is left of the bound.
    int64_t c = mode == mpm ? 0 : 4 * (int64_t)lambda;
    for (int p = 0; p < planes; ++p) {
      predict_intra8x8_mode(mb, p, mode, n.left, n.up);
      c += prediction_distortion(mb, p, b8, mode, best - c);
    }
    if (c < best) {
      best = c;
      chosen = mode;
    }
  }
  set_block_modes(v->intra8x8_mode_map, mb, b8, chosen);
  mb->trial_intra_mode = (int16_t)chosen;

  int coeff_cost = 0;
  if (joint) {
    for (int k = 1; k <= 2; ++k) {
      mb->block_coded_flags[k] = 0;
      set_current_colour_plane(v, k);
      // The loop above left a prediction for every allowed mode in each plane, so the chosen one
      // can be used directly.
      form_block_residual(mb, k, b8, chosen);
      mb->trial_intra_mode = (int16_t)chosen;
      if (mb->luma8x8_coder(mb, k, b8, &coeff_cost, 1)) mb->block_coded_flags[k] = 1;
    }
    // Luma is coded last, with plane 0 current again, and its result is the return value.
    set_current_colour_plane(v, 0);
  }
  record_chosen_mode(mb, b8, chosen, mpm);
  form_block_residual(mb, 0, b8, chosen);
  *cost = clip_distblk(best);
  return mb->luma8x8_coder(mb, 0, b8, &coeff_cost, 1);
}

void install_intra8x8_decision(Slice* slice) {
  const bool yuv444 = slice->p_Vid->colour_format == YUV444;
  // The cost function is chosen by colour format alone; the two prediction-cost deciders do not
  // call it.
  slice->intra8x8_mode_rd_cost_fn =
      yuv444 ? compute_intra8x8_mode_rd_cost_444 : compute_intra8x8_mode_rd_cost;
  if (slice->p_Inp->RDOptimization == 0)
    slice->intra8x8_block_decision = yuv444 ? decide_intra8x8_block_444 : choose_intra8x8_mode;
  else
    slice->intra8x8_block_decision = yuv444 ? decide_intra8x8_block_rd_444 : choose_intra8x8_mode_rd;
}
