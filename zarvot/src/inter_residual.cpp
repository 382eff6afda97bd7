// Luma and chroma residual drivers of inter macroblocks (4:2:0, 4:2:2 and
// the luma of every other format but joint 4:4:4).
#include "inter_residual.h"

#include <cassert>
#include <climits>
#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "global.h"
#include "mbuffer.h"
#include "mc_prediction.h"
#include "params.h"
#include "residual.h"
#include "slice.h"
#include "sp_coding.h"
#include "transform.h"
#include "exit_codes.h"

namespace {

// A luma QP of 0 is not enough by itself; the sequence flag must be on too. The drivers below use
// this to exempt a block from the cost-based drops and, with the 4x4 transform, from
// force_no_residual.
inline bool is_lossless(const Macroblock* mb) {
  return mb->p_Vid->lossless_qpprime_flag && mb->scaled_qp[0] == 0;
}

// Lossless blocks and those coded to the target levels of a switching pair
// keep every level.
inline bool keeps_levels(const Macroblock* mb) {
  return is_lossless(mb) || codes_to_target_levels(mb);
}

inline bool is_sp_like(const Slice* s) {
  return s->slice_type == SP_SLICE || s->slice_type == SI_SLICE;
}

// Both list modes 0 outside B slices.
inline bool is_skipped_block(const Slice* s, const int modes[2]) {
  return modes[0] == 0 && modes[1] == 0 && s->slice_type != B_SLICE;
}

// Not split below 8x8.
inline bool is_one_piece(int pdir, const int modes[2]) {
  // Only lists that pdir uses are tested, because an unused list has mode 0 and would pass as
  // "below 5". With pdir 0 and modes {5, 0} the result is false. A negative pdir also gives false.
  return ((pdir == 0 || pdir == 2) && modes[0] < 5) || ((pdir == 1 || pdir == 2) && modes[1] < 5);
}

// mb_pred_error[0] = source minus mb_prediction[0] over a luma area.
inline void luma_residual(Macroblock* mb, int x, int y, int width, int height) {
  Slice* s = mb->cur_slice;
  // Rows are selected by advancing the row pointers, columns by offsets: x inside the macroblock
  // buffers, luma_x + x inside the source picture.
  compute_block_residual(mb->p_Vid->current_source_plane + mb->src_luma_row + y,
                         s->mb_prediction[0] + y, s->mb_pred_error[0] + y, x, mb->luma_x + x, width,
                         height);
}

inline void predict_luma(Macroblock* mb, int x, int y, int size_x, int size_y, int pdir,
                         const int modes[2], const int8_t refs[2], int bipred) {
  // The prediction must come first, since the residual is taken from what it leaves in
  // mb_prediction[0]. Both stay in the slice buffers for the coders that follow.
  predict_luma_block(mb, x, y, size_x, size_y, pdir, modes, refs, bipred);
  luma_residual(mb, x, y, size_x, size_y);
}

// The prediction of a luma area as its reconstruction.
inline void copy_luma_prediction(Macroblock* mb, int x, int y, int width, int height) {
  imgpel** recon = mb->p_Vid->recon_picture->active_plane;
  imgpel** pred = mb->cur_slice->mb_prediction[0];
  for (int j = 0; j < height; ++j)
    memcpy(recon[mb->luma_y + y + j] + mb->luma_x + x, pred[y + j] + x,
           (size_t)width * sizeof(imgpel));
}

// 51 is binary 110011, a 2x2 group of 4x4 blocks in a raster of four per row. The shifts for b = 0
// to 3 are 0, 2, 8 and 10, so block 3 covers bits 10, 11, 14 and 15.
inline uint64_t block8x8_bits(int b) { return (uint64_t)51 << (4 * b - 2 * (b & 1)); }

inline void clear_block_lists(Slice* s, int b) {
  for (int k = 0; k < 4; ++k) {
    // Only the first entry of each list is zeroed; later entries keep their old contents.
    s->coeff_lists[b][k][0][0] = 0;
    s->coeff_lists[b][k][1][0] = 0;
  }
}

inline BlockPartInfo partition_info(Macroblock* mb, int b) {
  BlockPartInfo info;
  mb->cur_slice->get_block8x8_partition_info(mb, b, &info);
  return info;
}

// The 4x4 blocks of an 8x8 block through luma4x4_coder, into *cost.
void code_4x4_blocks(Macroblock* mb, int* cbp, uint64_t* coded_bits, int b, int* cost) {
  const int x0 = 8 * (b & 1), y0 = 8 * (b >> 1);
  // y is a multiple of 4, so y + (x >> 2) is the raster index of the 4x4 block: x = 12, y = 4
  // gives bit 7. One coded 4x4 block is enough to set the cbp bit of the whole 8x8 block.
  for (int y = y0; y < y0 + 8; y += 4)
    for (int x = x0; x < x0 + 8; x += 4)
      if (mb->luma4x4_coder(mb, 0, x, y, cost, 0)) {
        *coded_bits |= (uint64_t)1 << (y + (x >> 2));
        *cbp |= 1 << b;
      }
}

// The 8x8 block through luma8x8_coder, into *cost.
void code_8x8_block(Macroblock* mb, int* cbp, uint64_t* coded_bits, int b, int* cost) {
  if (mb->luma8x8_coder(mb, 0, b, cost, 0)) {
    *coded_bits |= block8x8_bits(b);
    *cbp |= 1 << b;
  }
}

}  // namespace

// --- Partition info ---

void get_block8x8_partition_info_i(Macroblock* mb, int b, BlockPartInfo* info) {
  // Intra and P slices share the list-0 form.
  get_block8x8_partition_info_p(mb, b, info);
}

void get_block8x8_partition_info_p(Macroblock* mb, int b, BlockPartInfo* info) {
  const BlockPartInfo& b8 = mb->b8[b];
  // mv_info is indexed in 4x4 units, so the reference index is read from the top-left 4x4 block of
  // the 8x8 block and stands for all of it.
  const MotionRecord& m =
      mb->p_Vid->recon_picture->mv_info[mb->blk4_y + 2 * (b >> 1)][mb->blk4_x + 2 * (b & 1)];
  info->mode = b8.mode;
  info->pdir = b8.pdir;
  info->ref[0] = m.ref_idx[0];
  info->ref[1] = 0;
  info->bipred = b8.bipred;
}

void get_block8x8_partition_info_b(Macroblock* mb, int b, BlockPartInfo* info) {
  const BlockPartInfo& b8 = mb->b8[b];
  const MotionRecord& m =
      mb->p_Vid->recon_picture->mv_info[mb->blk4_y + 2 * (b >> 1)][mb->blk4_x + 2 * (b & 1)];
  info->pdir = b8.pdir;
  info->bipred = b8.bipred;
  // A negative pdir gives mode 0, so block_list_modes yields 0 for both lists, and both references
  // become -1. For a one-directional block the unused list reports reference 0 instead of the
  // stored index: pdir 1 always gives ref[0] = 0.
  info->mode = b8.pdir < 0 ? 0 : b8.mode;
  info->ref[0] = b8.pdir < 0 ? -1 : b8.pdir == 1 ? 0 : m.ref_idx[0];
  info->ref[1] = b8.pdir < 0 ? -1 : b8.pdir == 0 ? 0 : m.ref_idx[1];
}

// --- Dropping ---

int drop_block8x8_residual(Macroblock* mb, int* cbp, uint64_t* coded_bits, int b) {
  // The cbp mask keeps the low six bits except bit b, so the two bits above the luma pattern
  // survive; for b = 2 it is 59.
  Slice* s = mb->cur_slice;
  *cbp &= 63 - (1 << b);
  *coded_bits &= ~block8x8_bits(b);
  clear_block_lists(s, b);
  copy_luma_prediction(mb, 8 * (b & 1), 8 * (b >> 1), 8, 8);
  // In SP and SI slices this has to follow the plain copy and the clearing of the lists, so that
  // what the requantisation writes is not overwritten by them.
  if (is_sp_like(s))
    for (int k = 0; k < 4; ++k)
      requantise_sp_prediction_4x4(mb, 0, 8 * (b & 1) + 4 * (k & 1), 8 * (b >> 1) + 4 * (k >> 1));
  // Callers add the return value to the macroblock's sum, so a dropped block counts as 0 there,
  // whatever it cost before.
  return 0;
}

int drop_block8x8_residual_alc(Macroblock* mb, int* cbp, uint64_t* coded_bits, int b, int pdir,
                               const int modes[2], const int8_t refs[2], int bipred) {
  // The plain drop is enough without ALC, and also for mode 4 when its ALC flag is off, since
  // mb_prediction then holds a prediction made for the whole 8x8 block.
  if (!mb->alc_flag || (modes[0] == 4 && !mb->alc_mode_flags[4]))
    return drop_block8x8_residual(mb, cbp, coded_bits, b);
  *cbp &= 63 - (1 << b);
  *coded_bits &= ~block8x8_bits(b);
  clear_block_lists(mb->cur_slice, b);
  const int x0 = 8 * (b & 1), y0 = 8 * (b >> 1);
  if (mb->luma_transform_size_8x8_flag) {
    copy_luma_prediction(mb, x0, y0, 8, 8);
  } else {
    // Each 4x4 block is predicted again and copied at once, so its reconstruction is already final
    // when the next block is predicted.
    for (int y = y0; y < y0 + 8; y += 4)
      for (int x = x0; x < x0 + 8; x += 4) {
        predict_luma_block(mb, x, y, 4, 4, pdir, modes, refs, bipred);
        copy_luma_prediction(mb, x, y, 4, 4);
      }
  }
  return 0;
}

// --- 8x8 blocks ---

int code_inter_block8x8_residual(Macroblock* mb, int* cbp, uint64_t* coded_bits, int b, int pdir,
                                 const int modes[2], const int8_t refs[2]) {
  Slice* s = mb->cur_slice;
  const int x0 = 8 * (b & 1), y0 = 8 * (b >> 1);
  const int bipred = mb->b8[b].bipred;
  const bool lossless = is_lossless(mb);
  const bool skipped = is_skipped_block(s, modes);
  // Without 8x8 inference, the 4x4 blocks of a direct block in a B slice can have different
  // motion, so they are predicted one by one.
  const bool direct4x4 = modes[0] == 0 && modes[1] == 0 && s->slice_type == B_SLICE &&
                         !s->active_sps->direct_8x8_inference_flag;
  const bool one_piece = is_one_piece(pdir, modes);
  int cost = 0;

  // This must be set before the prediction choice below and before the drop, as both read it. Mode
  // 4 is thus compensated per 4x4 block exactly when the 4x4 transform is used.
  if (mb->alc_flag && modes[0] == 4) mb->alc_mode_flags[4] = !mb->luma_transform_size_8x8_flag;

  if (!mb->luma_transform_size_8x8_flag) {
    const bool per_block_alc = mb->alc_flag && mb->alc_mode_flags[modes[0]];
    // This condition and the next exclude each other, so a block is predicted either once as 8x8
    // or as four 4x4 pieces, not both. In the second case all four pieces are predicted before the
    // first is coded.
    if ((!mb->alc_flag || (modes[0] == 4 && !mb->alc_mode_flags[4])) && !direct4x4 && one_piece)
      predict_luma(mb, x0, y0, 8, 8, pdir, modes, refs, bipred);
    if (direct4x4 || !one_piece || per_block_alc)
      for (int y = y0; y < y0 + 8; y += 4)
        for (int x = x0; x < x0 + 8; x += 4)
          predict_luma(mb, x, y, 4, 4, pdir, modes, refs, bipred);
    if (!skipped && !(s->force_no_residual == 1 && !lossless))
      code_4x4_blocks(mb, cbp, coded_bits, b, &cost);
  } else {
    predict_luma(mb, x0, y0, 8, 8, pdir, modes, refs, bipred);
    if (s->force_no_residual != 1 && !skipped && !is_sp_like(s))
      code_8x8_block(mb, cbp, coded_bits, b, &cost);
  }

  // A block in which nothing was coded has cost 0 and also takes this path, which is how its
  // prediction gets into the reconstruction. A cost of 4 is dropped, 5 is kept.
  if (s->force_no_residual != 1 && !skipped && cost <= BLOCK8X8_DROP_COST && !keeps_levels(mb))
    return drop_block8x8_residual_alc(mb, cbp, coded_bits, b, pdir, modes, refs, bipred);
  return cost;
}

// Unlike code_inter_block8x8_residual this does no prediction: the caller must have filled
// mb_prediction[0] and mb_pred_error[0] for the block. Results go straight into the macroblock's
// cbp and coded_block_bits.
int code_block8x8_luma_residual(Macroblock* mb, int b, const int modes[2]) {
  Slice* s = mb->cur_slice;
  const bool lossless = is_lossless(mb);
  const bool skipped = is_skipped_block(s, modes);
  int cost = 0;
  if (!mb->luma_transform_size_8x8_flag) {
    if (!skipped && !(s->force_no_residual == 1 && !lossless))
      code_4x4_blocks(mb, &mb->cbp, &mb->coded_block_bits, b, &cost);
  } else if (s->force_no_residual != 1 && !skipped) {
    if (is_sp_like(s))
      fatal_error("code_block8x8_luma_residual: the 8x8 transform in an SP or SI slice", EXIT_INTERNAL);
    code_8x8_block(mb, &mb->cbp, &mb->coded_block_bits, b, &cost);
  }
  if (s->force_no_residual != 1 && !skipped && cost <= BLOCK8X8_DROP_COST && !keeps_levels(mb))
    return drop_block8x8_residual(mb, &mb->cbp, &mb->coded_block_bits, b);
  return cost;
}

// --- Macroblock luma ---

void code_mb_luma_residual(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  const bool skip_mb =
      s->slice_type == P_SLICE && (mb->mb_type == MB_COPY || mb->mb_type == MB_VSP);
  const bool t8 = mb->luma_transform_size_8x8_flag != 0;
  // The block coders only set bits or clear those of their own block, so everything has to start
  // from zero here.
  mb->cbp = 0;
  mb->coded_block_bits = 0;
  s->plane_cbp[0] = s->plane_cbp[1] = 0;
  s->plane_coded_block_bits[0] = s->plane_coded_block_bits[1] = 0;
  if (mb->alc_flag) {
    // The flag is on only with the 4x4 transform. With ALC, the 16x8 and 8x16 branches below,
    // which predict a whole partition at once, therefore run only with the 8x8 transform.
    if (mb->mb_type == MB_8x16) mb->alc_mode_flags[MB_8x16] = !t8;
    if (mb->mb_type == MB_16x8) mb->alc_mode_flags[MB_16x8] = !t8;
  }

  BlockPartInfo info[4];
  int modes[4][2];
  for (int b = 0; b < 4; ++b) {
    info[b] = partition_info(mb, b);
    block_list_modes(info[b], modes[b]);
  }

  if (skip_mb) {
    const int saved_alc = mb->alc_flag;
    // A skipped macroblock keeps ALC only if a VSP reference exists and its own reference is that
    // one or the inter-view one. Otherwise the flag is off just for the prediction call and is
    // restored right after it, so later users see the original value.
    if (s->alc_enabled && mb->alc_flag) {
      const int ref0 = info[0].ref[0];
      const bool compensate =
          s->vsp_ref_idx[0] >= 0 && (ref0 == s->vsp_ref_idx[0] || ref0 == s->inter_view_ref_idx[0]);
      if (!compensate) mb->alc_flag = 0;
    }
    predict_luma(mb, 0, 0, 16, 16, info[0].pdir, modes[0], info[0].ref, info[0].bipred);
    mb->alc_flag = saved_alc;
    copy_luma_prediction(mb, 0, 0, 16, 16);
    // Leaving here keeps the cbp and coded bits at zero; the prediction is the final luma.
    return;
  }

  int sum = 0;
  // With the 8x8 transform one 16x16 prediction serves all four blocks; with the 4x4 transform
  // each 8x8 block is predicted just before it is coded.
  if (mb->mb_type == MB_16x16 && !(mb->alc_flag && mb->alc_mode_flags[MB_16x16])) {
    if (t8) {
      predict_luma(mb, 0, 0, 16, 16, info[0].pdir, modes[0], info[0].ref, info[0].bipred);
      for (int b = 0; b < 4; ++b) sum += code_block8x8_luma_residual(mb, b, modes[b]);
    } else {
      for (int b = 0; b < 4; ++b) {
        predict_luma(mb, 8 * (b & 1), 8 * (b >> 1), 8, 8, info[b].pdir, modes[b], info[b].ref,
                     info[b].bipred);
        sum += code_block8x8_luma_residual(mb, b, modes[b]);
      }
    }
  } else if (mb->alc_flag && mb->mb_type == MB_16x8 && !mb->alc_mode_flags[MB_16x8]) {
    for (int half = 0; half < 2; ++half) {
      // The upper half consists of blocks 0 and 1, the lower of 2 and 3, so the motion of each
      // half is taken from its left block.
      const int b = 2 * half;
      predict_luma(mb, 0, 8 * half, 16, 8, info[b].pdir, modes[b], info[b].ref, info[b].bipred);
      sum += code_block8x8_luma_residual(mb, b, modes[b]);
      sum += code_block8x8_luma_residual(mb, b + 1, modes[b + 1]);
    }
  } else if (mb->alc_flag && mb->mb_type == MB_8x16 && !mb->alc_mode_flags[MB_8x16]) {
    for (int half = 0; half < 2; ++half) {
      // The left half consists of blocks 0 and 2, the right of 1 and 3, so the motion of each half
      // is taken from its upper block.
      predict_luma(mb, 8 * half, 0, 8, 16, info[half].pdir, modes[half], info[half].ref,
                   info[half].bipred);
      sum += code_block8x8_luma_residual(mb, half, modes[half]);
      sum += code_block8x8_luma_residual(mb, half + 2, modes[half + 2]);
    }
  } else {
    // Here the callee makes the prediction itself, as the pieces can be smaller than the partition
    // or differ from block to block.
    for (int b = 0; b < 4; ++b)
      sum += s->code_inter_block8x8_residual_fn(mb, &mb->cbp, &mb->coded_block_bits, b,
                                                info[b].pdir, modes[b], info[b].ref);
  }

  // A block that passed its own drop test costs at least 5, so a macroblock whose only remaining
  // block costs exactly 5 still loses its luma, while a sum of 6 keeps it.
  if (!mb->alc_flag && sum <= MB_LUMA_DROP_COST && !is_lossless(mb)) {
    // This clears the four luma bits of the cbp and the sixteen luma bits of the coded-block set,
    // leaving the bits for chroma above them.
    mb->cbp &= 0xFFFFF0;
    mb->coded_block_bits &= 0xFF0000;
    copy_luma_prediction(mb, 0, 0, 16, 16);
  }
}

// --- Transform size ---

bool decide_transform_size_8x8(Macroblock* mb, int block8x8, distblk* cost) {
  VideoParams* p_Vid = mb->p_Vid;
  // With mode 2 nothing is measured, and neither *cost nor the slice buffers are touched.
  if (mb->p_Inp->Transform8x8Mode == 2) return true;
  assert(p_Vid->md_dist_4x4 && p_Vid->md_dist_8x8 &&
         "install_md_block_distortion installed md_dist_4x4 and md_dist_8x8");
  Slice* s = mb->cur_slice;
  int64_t cost4 = 0, cost8 = 0;
  const int first = block8x8 < 0 ? 0 : block8x8, last = block8x8 < 0 ? 3 : block8x8;
  int16_t diff8[64], diff4[16];
  for (int b = first; b <= last; ++b) {
    const BlockPartInfo info = partition_info(mb, b);
    int modes[2];
    block_list_modes(info, modes);
    const int x0 = 8 * (b & 1), y0 = 8 * (b >> 1);
    // This overwrites the shared prediction and residual buffers, so a caller cannot rely on
    // earlier contents of the measured blocks afterwards.
    predict_luma(mb, x0, y0, 8, 8, info.pdir, modes, info.ref, info.bipred);
    int** err = s->mb_pred_error[0];
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i) diff8[8 * j + i] = (int16_t)err[y0 + j][x0 + i];
    // The same residual is measured again as four 4x4 quadrants; quadrant 3 starts at diff8[36],
    // row 4 and column 4.
    for (int q = 0; q < 4; ++q) {
      const int qx = 4 * (q & 1), qy = 4 * (q >> 1);
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) diff4[4 * j + i] = diff8[8 * (qy + j) + qx + i];
      cost4 += p_Vid->md_dist_4x4(diff4, INT_MAX);
    }
    cost8 += p_Vid->md_dist_8x8(diff8, INT_MAX);
  }
  // A tie goes to the 4x4 transform. When the 8x8 transform wins, *cost stays unchanged.
  if (cost8 < cost4) return true;
  // The difference is added to the incoming cost and is at most 0 here: *cost 1000 with cost4 300
  // and cost8 340 becomes 960. The 64-bit sum is limited before it is narrowed to distblk.
  const int64_t total = (int64_t)*cost + (cost4 - cost8);
  *cost = (distblk)(total > INT_MAX ? INT_MAX : total);
  return false;
}

// --- Chroma ---

void code_mb_chroma_residual(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  Slice* s = mb->cur_slice;
  if (p_Vid->colour_format != YUV420 && p_Vid->colour_format != YUV422) return;
  const bool skip_mb =
      s->slice_type == P_SLICE && (mb->mb_type == MB_COPY || mb->mb_type == MB_VSP);
  const bool inter = mb->mb_type <= MB_P8x8 || mb->mb_type == MB_VSP;
  const int is_422 = p_Vid->colour_format == YUV422;
  const int width = p_Vid->MbWidthC, height = p_Vid->MbHeightC;

  BlockPartInfo info[4];
  int modes[4][2];
  if (inter)
    for (int b = 0; b < 4; ++b) {
      info[b] = partition_info(mb, b);
      block_list_modes(info[b], modes[b]);
    }

  int pattern = 0;
  for (int uv = 0; uv < 2; ++uv) {
    for (int y = 0; y < height; y += 4)
      for (int x = 0; x < width; x += 4) {
        if (inter) {
          // In 4:2:0 each chroma 4x4 block has its own luma 8x8 block. In 4:2:2 two stacked chroma
          // blocks share one: x = 4, y = 12 gives block 3, as does y = 8.
          const int b = chroma_block_to_block8x8(is_422, x, y);
          predict_chroma_block(mb, uv, x, y, info[b].pdir, modes[b], info[b].ref, info[b].bipred);
        } else {
          copy_intra_chroma_prediction_4x4(mb, uv + 1, x, y);
        }
      }
    imgpel** pred = s->mb_prediction[uv + 1];
    // Here any nonzero force_no_residual stops the coding, and the prediction becomes the
    // reconstruction. The pattern is left as it was.
    if (s->force_no_residual || skip_mb) {
      imgpel** recon = p_Vid->recon_picture->imgUV[uv];
      for (int j = 0; j < height; ++j)
        memcpy(recon[mb->chroma_y + j] + mb->chroma_x, pred[j], (size_t)width * sizeof(imgpel));
      continue;
    }
    compute_block_residual(p_Vid->source_plane[uv + 1] + mb->src_chroma_row, pred,
                           s->mb_pred_error[uv + 1], 0, mb->chroma_x, width, height);
    // The pattern from the first component is passed to the coder of the second, so the final
    // value covers both and the order matters.
    pattern = mb->chroma_coders[uv](mb, uv, pattern);
  }
  // The pattern is added, not ORed, so the chroma bits of cbp must still be 0: call this once per
  // macroblock, after the luma driver has reset cbp. A luma cbp of 15 with pattern 2 gives 47.
  mb->cbp += 16 * pattern;
}
