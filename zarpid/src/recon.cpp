/*
 * Combines prediction and residual into samples, using the slice's macroblock buffers, which are
 * indexed by plane and by offset inside the macroblock. Ordinary transform blocks go straight into
 * the picture, while lossless, SP and most per-partition blocks are built in mb_reconstruction and
 * then copied out. 4x4 blocks take their coefficients from mb_coeffs and 8x8 blocks from
 * mb_residual, already scaled. The prediction of a block must therefore be complete before its
 * reconstruction, and the intra 16x16 DC step has to run before the 4x4 blocks that use its
 * results.
 */
#include "recon.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "quant_common.h"
#include "transform.h"

namespace {

inline imgpel** picture_plane(const Slice* s, int plane) {
  const StorablePicture* p = s->dec_picture;
  return plane == 0 ? p->luma_plane : p->chroma_planes[plane - 1];
}

typedef int Ints4 __attribute__((vector_size(16)));

// Four lanes at a time (size 4, 8 or 16).
inline bool block_is_zero(int** rows, int joff, int ioff, int size) {
  // Bits are ORed, not added, so that levels such as 5 and -5 cannot cancel out.
  Ints4 any = {};
  for (int j = 0; j < size; ++j) {
    const int* r = rows[joff + j] + ioff;
    for (int i = 0; i < size; i += 4) {
      Ints4 v;
      // memcpy because a row at offset ioff need not be aligned to 16 bytes.
      memcpy(&v, r + i, sizeof v);
      any |= v;
    }
  }
  uint64_t w[2];
  memcpy(w, &any, sizeof w);
  return (w[0] | w[1]) == 0;
}

// Running sums of the levels v along the prediction direction into r.
void dpcm(int** v, int** r, int joff, int ioff, int width, int height, int mode) {
  // Each level is read before its sum is stored, so v and r may be the same buffer. Levels 3, -1,
  // 0, 2 become 3, 2, 2, 4.
  if (mode == 0) {
    for (int i = 0; i < width; ++i) {
      int sum = 0;
      for (int j = 0; j < height; ++j) r[joff + j][ioff + i] = sum += v[joff + j][ioff + i];
    }
  } else if (mode == 1) {
    for (int j = 0; j < height; ++j) {
      int sum = 0;
      for (int i = 0; i < width; ++i) r[joff + j][ioff + i] = sum += v[joff + j][ioff + i];
    }
  } else if (v != r) {
    // Reached for modes other than 0 and 1, where the levels already are the residual. With v
    // equal to r there is nothing to move, and memcpy must not be given overlapping ranges.
    for (int j = 0; j < height; ++j)
      memcpy(r[joff + j] + ioff, v[joff + j] + ioff, (size_t)width * sizeof(int));
  }
}

// prediction + residual (shift 0) or prediction + ((residual + 32) >> 6), clipped.
inline void add_block(Slice* s, int plane, int ioff, int joff, int width, int height, int shift) {
  const int max_value = s->p_Vid->max_sample_value[plane];
  reconstruct_block_samples(&s->mb_reconstruction[plane][joff], &s->mb_prediction[plane][joff],
                            &s->mb_residual[plane][joff], ioff, ioff, width, height, max_value,
                            shift);
}

// One 4x4 transform block (coefficients at (ioff, joff) of the plane's
// mb_coeffs) with its prediction to dst (row pointers at the block's first
// row, column dst_x); an all-zero block copies the prediction.
inline void transform_add_4x4_to(Slice* s, int plane, int ioff, int joff, imgpel** dst, int dst_x) {
  // dst_x is separate from ioff because dst may be the picture: with pix_x 32 and ioff 8, the
  // prediction is read at column 8 and the result written at column 40.
  int** coeffs = s->mb_coeffs[plane];
  imgpel** pred = &s->mb_prediction[plane][joff];
  if (block_is_zero(coeffs, joff, ioff, 4))
    copy_sample_rows_of<4>(dst, pred, dst_x, ioff, 4);
  else
    inverse_transform_add_4x4(dst, pred, &coeffs[joff], ioff, dst_x,
                              s->p_Vid->max_sample_value[plane]);
}

// The same for an 8x8 block, its coefficients in mb_residual.
inline void transform_add_8x8_to(Slice* s, int plane, int ioff, int joff, imgpel** dst, int dst_x) {
  int** res = s->mb_residual[plane];
  imgpel** pred = &s->mb_prediction[plane][joff];
  if (block_is_zero(res, joff, ioff, 8))
    copy_sample_rows_of<8>(dst, pred, dst_x, ioff, 8);
  else
    inverse_transform_add_8x8(dst, pred, &res[joff], ioff, dst_x,
                              s->p_Vid->max_sample_value[plane]);
}

// 4x4 chroma blocks of one component in their coding order.
constexpr int kChromaBlocks[8][2] = {{0, 0}, {4, 0}, {0, 4},  {4, 4},
                                     {0, 8}, {4, 8}, {0, 12}, {4, 12}};

}  // namespace

// ---------------------------------------------------------------- blocks

void reconstruct_block_4x4(Macroblock* currMB, int plane, int ioff, int joff) {
  Slice* s = currMB->parent_slice;
  // Here the destination is macroblock-relative, so both columns are ioff.
  transform_add_4x4_to(s, plane, ioff, joff, &s->mb_reconstruction[plane][joff], ioff);
}

void reconstruct_block_4x4_lossless(Macroblock* currMB, int plane, int ioff, int joff) {
  add_block(currMB->parent_slice, plane, ioff, joff, 4, 4, 0);
}

void reconstruct_block_4x4_lossless_dpcm(Macroblock* currMB, int plane, int ioff, int joff) {
  Slice* s = currMB->parent_slice;
  // The levels in mb_coeffs stay as they are; only mb_residual receives the sums.
  dpcm(s->mb_coeffs[plane], s->mb_residual[plane], joff, ioff, 4, 4, currMB->dpcm_mode);
  add_block(s, plane, ioff, joff, 4, 4, 0);
}

void add_residual_8x8(int** residual, imgpel** reconstruction, imgpel** prediction, int max_value,
                      int column) {
  // Shift 6 removes the scale of the inverse transform with rounding: a residual of 100 adds (100
  // + 32) >> 6 = 2, so a sample of 254 is clipped to 255 at 8 bits.
  reconstruct_block_samples(reconstruction, prediction, residual, column, column, 8, 8, max_value,
                            6);
}

void add_residual_8x8_lossless(int** residual, imgpel** reconstruction, imgpel** prediction,
                               int max_value, int column) {
  reconstruct_block_samples(reconstruction, prediction, residual, column, column, 8, 8, max_value,
                            0);
}

void reconstruct_block_8x8(Macroblock* currMB, int plane, int ioff, int joff) {
  Slice* s = currMB->parent_slice;
  int** res = s->mb_residual[plane];
  imgpel** rec = &s->mb_reconstruction[plane][joff];
  imgpel** pred = &s->mb_prediction[plane][joff];
  const int max_value = s->p_Vid->max_sample_value[plane];
  // In a lossless macroblock mb_residual holds plain differences, so it must not reach the inverse
  // transform.
  if (currMB->is_lossless) {
    add_residual_8x8_lossless(&res[joff], rec, pred, max_value, ioff);
    return;
  }
  transform_add_8x8_to(s, plane, ioff, joff, rec, ioff);
}

void reconstruct_block_8x8_lossless_dpcm(Macroblock* currMB, int plane, int ioff, int joff) {
  Slice* s = currMB->parent_slice;
  int** res = s->mb_residual[plane];
  // The sums replace the levels in mb_residual, so running this twice on a block would accumulate
  // them twice.
  dpcm(res, res, joff, ioff, 8, 8, currMB->dpcm_mode);
  add_block(s, plane, ioff, joff, 8, 8, 0);
}

// ---------------------------------------------------------------- macroblock level

void inverse_intra16x16_dc(Macroblock* currMB, int plane) {
  Slice* s = currMB->parent_slice;
  const VideoParams* p_Vid = currMB->p_Vid;
  // With separate colour planes the coefficients are in buffer 0 whatever the plane, while the
  // dequantisation factors below are still chosen by plane.
  int** coeffs = s->mb_coeffs[p_Vid->separate_colour_plane_flag ? 0 : plane];
  int m[4][4];
  int* rows[4] = {m[0], m[1], m[2], m[3]};
  int any = 0;
  // Gathers the first coefficient of each 4x4 block: m[2][1] comes from coeffs[8][4]. The results
  // go back to the same places.
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) any |= m[j][i] = coeffs[4 * j][4 * i];
  // Zero levels transform to zero, and the buffer already holds zeros there.
  if (!any) return;
  inverse_hadamard_4x4(rows, rows);
  // Separate colour planes are each coded as luma: QP'Y (there is no QP'C).
  const bool own_plane = p_Vid->separate_colour_plane_flag != 0;
  // The QP indexes the tables of the current buffer set, so it must lie between 0 and their length
  // minus 1.
  const int qp = currMB->scaled_qp[own_plane ? 0 : plane];
  const int qp_per = p_Vid->qp_per_matrix[qp];
  // All 16 values are position (0, 0) of their blocks, so they share that one factor. It is kept
  // in 64 bits for the product.
  const int64_t d = s->dequant4x4_intra[plane][p_Vid->qp_rem_matrix[qp]][0][0];
  // Damaged data is held at the coefficient bounds, as the residual reader does.
  const int depth = plane && !own_plane ? p_Vid->bitdepth_chroma : p_Vid->bitdepth_luma;
  // Depths of 8 or less give -32768 to 32767, and depth 10 gives -131072 to 131071.
  const int64_t hi = ((int64_t)1 << (7 + (depth > 8 ? depth : 8))) - 1, lo = -hi - 1;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const int64_t v = dequantise(m[j][i], d, qp_per, 32, 6);
      // Clamp in 64 bits before narrowing, since the cast to int could otherwise change the value.
      coeffs[4 * j][4 * i] = (int)(v < lo ? lo : v > hi ? hi : v);
    }
}

void reconstruct_mb_16x16_lossless(Macroblock* currMB, int plane) {
  Slice* s = currMB->parent_slice;
  dpcm(s->mb_coeffs[plane], s->mb_residual[plane], 0, 0, 16, 16, currMB->dpcm_mode);
  add_block(s, plane, 0, 0, 16, 16, 0);
}

void reconstruct_chroma_lossless_dpcm(Macroblock* currMB, int uv) {
  Slice* s = currMB->parent_slice;
  const VideoParams* p_Vid = currMB->p_Vid;
  // Mode 2 sums down the columns and every other mode along the rows; there is no unsummed case
  // here. Only mb_residual is filled, so adding the prediction is left to the caller.
  dpcm(s->mb_coeffs[1 + uv], s->mb_residual[1 + uv], 0, 0, p_Vid->mb_chroma_width,
       p_Vid->mb_chroma_height, currMB->chroma_pred_mode == 2 ? 0 : 1);
}

void reconstruct_luma_mb_4x4(Macroblock* currMB, int plane, int smb) {
  Slice* s = currMB->parent_slice;
  imgpel** rec = s->mb_reconstruction[plane];
  // Must come before the general lossless case: here the sums run over the full 16x16 block,
  // whereas the 4x4 routine would restart them at each block edge.
  if (currMB->is_lossless && currMB->mb_type == I16MB) {
    reconstruct_mb_16x16_lossless(currMB, plane);
  } else if (smb || currMB->is_lossless) {
    // smb takes precedence over lossless. The chosen function stays stored in the macroblock
    // afterwards.
    currMB->inverse_4x4 =
        smb ? reconstruct_block_4x4_sp : reconstruct_block_4x4_lossless_dpcm;
    // Quadrant by quadrant, four blocks in each: b8 = 1 and b4 = 2 is the block at ioff 8, joff 4.
    for (int b8 = 0; b8 < 4; ++b8)
      for (int b4 = 0; b4 < 4; ++b4)
        currMB->inverse_4x4(currMB, plane, 8 * (b8 & 1) + 4 * (b4 & 1),
                            8 * (b8 >> 1) + 4 * (b4 >> 1));
  } else if (block_is_zero(s->mb_coeffs[plane], 0, 0, 16)) {
    // With no coefficient in the whole macroblock, one 16x16 copy replaces sixteen block tests and
    // copies.
    copy_samples_16x16(&picture_plane(s, plane)[currMB->pix_y], s->mb_prediction[plane],
                       currMB->pix_x, 0);
    return;
  } else {
    // Straight into the picture: the whole prediction is already there.
    imgpel** pic = &picture_plane(s, plane)[currMB->pix_y];
    for (int joff = 0; joff < 16; joff += 4)
      for (int ioff = 0; ioff < 16; ioff += 4)
        transform_add_4x4_to(s, plane, ioff, joff, &pic[joff], currMB->pix_x + ioff);
    return;
  }
  // Only the lossless and SP branches get here, as they left their samples in mb_reconstruction;
  // the other two wrote the picture and returned.
  copy_samples_16x16(&picture_plane(s, plane)[currMB->pix_y], rec, currMB->pix_x, 0);
}

void reconstruct_luma_mb_8x8(Macroblock* currMB, int plane) {
  Slice* s = currMB->parent_slice;
  if (currMB->is_lossless) {
    for (int b8 = 0; b8 < 4; ++b8)
      reconstruct_block_8x8(currMB, plane, 8 * (b8 & 1), 8 * (b8 >> 1));
    // reconstruct_block_8x8 fills mb_reconstruction only, so the finished macroblock still has to
    // be copied to the picture.
    copy_samples_16x16(&picture_plane(s, plane)[currMB->pix_y], s->mb_reconstruction[plane],
                       currMB->pix_x, 0);
    return;
  }
  imgpel** pic = &picture_plane(s, plane)[currMB->pix_y];
  for (int b8 = 0; b8 < 4; ++b8) {
    const int ioff = 8 * (b8 & 1), joff = 8 * (b8 >> 1);
    transform_add_8x8_to(s, plane, ioff, joff, &pic[joff], currMB->pix_x + ioff);
  }
}

// An inter macroblock's luma without SP and lossless coding: the 8x8
// quadrants without coded coefficients (their coefficient rows are all zero)
// take the prediction, the others their transform blocks, straight into the picture.
void reconstruct_inter_luma(Macroblock* currMB, int plane) {
  Slice* s = currMB->parent_slice;
  imgpel** pic = &picture_plane(s, plane)[currMB->pix_y];
  imgpel** pred = s->mb_prediction[plane];
  const bool t8 = currMB->luma_transform_size_8x8_flag != 0;
  for (int q = 0; q < 4; ++q) {
    const int ioff = 8 * (q & 1), joff = 8 * (q >> 1);
    const int x = currMB->pix_x + ioff;
    // Bit q of cbp belongs to quadrant q, numbered in raster order. With cbp & 15 equal to 5,
    // quadrants 0 and 2 are transformed while 1 and 3 copy the prediction.
    if (!((currMB->cbp >> q) & 1)) {
      copy_sample_rows_of<8>(&pic[joff], &pred[joff], x, ioff, 8);
    } else if (t8) {
      transform_add_8x8_to(s, plane, ioff, joff, &pic[joff], x);
    } else {
      for (int b = 0; b < 4; ++b) {
        // Quadrant 3 with b = 1 gives i = 12, j = 8.
        const int i = ioff + 4 * (b & 1), j = joff + 4 * (b >> 1);
        transform_add_4x4_to(s, plane, i, j, &pic[j], currMB->pix_x + i);
      }
    }
  }
}

void reconstruct_inter_mb(Macroblock* currMB, int plane, int smb) {
  Slice* s = currMB->parent_slice;
  // SP macroblocks skip this shortcut and take the next branch even without coded luma, because
  // their prediction is itself transformed and requantised.
  if ((currMB->cbp & 15) != 0 && !smb && !currMB->is_lossless) {
    reconstruct_inter_luma(currMB, plane);
  } else if ((currMB->cbp & 15) != 0 || smb) {
    if (currMB->luma_transform_size_8x8_flag)
      reconstruct_luma_mb_8x8(currMB, plane);
    else
      reconstruct_luma_mb_4x4(currMB, plane, smb);
  } else {
    copy_samples_16x16(&picture_plane(s, plane)[currMB->pix_y], s->mb_prediction[plane],
                       currMB->pix_x, 0);
  }
  const int format = s->dec_picture->chroma_format_idc;
  // Only 4:2:0 and 4:2:2 have chroma handled here: monochrome has none, and 4:4:4 planes go
  // through the luma path by their plane number.
  if (format == 1 || format == 2) reconstruct_chroma_mb(currMB, plane, smb);
}

void reconstruct_chroma_mb(Macroblock* currMB, int, int smb) {
  Slice* s = currMB->parent_slice;
  const VideoParams* p_Vid = currMB->p_Vid;
  const int w = p_Vid->mb_chroma_width;
  const int h = p_Vid->mb_chroma_height;
  // kChromaBlocks has eight entries, so chroma_blocks_per_component may be at most 2: 1 gives the
  // four blocks of an 8x8 component, 2 the eight of an 8x16 one.
  const int blocks = 4 * p_Vid->chroma_blocks_per_component;
  for (int uv = 0; uv < 2; ++uv) {
    const int pl = 1 + uv;
    imgpel** dst = &s->dec_picture->chroma_planes[uv][currMB->chroma_pix_y];
    // Tested before cbp, since the SP step has to process the prediction even when no chroma level
    // is coded.
    if (smb) {
      currMB->inverse_4x4 =
          currMB->is_lossless ? reconstruct_block_4x4_lossless : reconstruct_block_4x4;
      // Must run before the block loop: it rewrites the coefficients with the prediction folded in
      // and clears mb_prediction, so that adding the prediction later adds zero.
      reconstruct_chroma_sp(currMB, uv);
      for (int joff = 0; joff < h; joff += 4)
        for (int ioff = 0; ioff < w; ioff += 4) currMB->inverse_4x4(currMB, pl, ioff, joff);
      copy_sample_rows(dst, s->mb_reconstruction[pl], currMB->chroma_pix_x, 0, w, h);
    } else if (currMB->cbp < 16) {
      // The chroma bits of cbp lie above the four luma bits, so a value below 16 means no chroma
      // coefficients.
      copy_sample_rows(dst, s->mb_prediction[pl], currMB->chroma_pix_x, 0, w, h);
    } else {
      if (currMB->is_lossless) {
        // The lossless block routine reads mb_residual, but the levels are still in mb_coeffs.
        for (int j = 0; j < h; ++j)
          memcpy(s->mb_residual[pl][j], s->mb_coeffs[pl][j], (size_t)w * sizeof(int));
        for (int b = 0; b < blocks; ++b)
          reconstruct_block_4x4_lossless(currMB, pl, kChromaBlocks[b][0], kChromaBlocks[b][1]);
        copy_sample_rows(dst, s->mb_reconstruction[pl], currMB->chroma_pix_x, 0, w, h);
      } else {
        reconstruct_chroma_blocks(currMB, uv);
      }
    }
  }
}

void reconstruct_chroma_blocks(Macroblock* currMB, int uv) {
  Slice* s = currMB->parent_slice;
  const int blocks = 4 * currMB->p_Vid->chroma_blocks_per_component;
  imgpel** dst = &s->dec_picture->chroma_planes[uv][currMB->chroma_pix_y];
  for (int b = 0; b < blocks; ++b) {
    const int ioff = kChromaBlocks[b][0], joff = kChromaBlocks[b][1];
    // Each block tests its own coefficients, so uncoded blocks of a coded component simply copy
    // their prediction.
    transform_add_4x4_to(s, 1 + uv, ioff, joff, &dst[joff], currMB->chroma_pix_x + ioff);
  }
}

// ---------------------------------------------------------------- per partition

void reconstruct_luma_8x8_selected(Macroblock* currMB, int plane, int q0, int q1, int q2, int q3) {
  Slice* s = currMB->parent_slice;
  const int flags[4] = {q0, q1, q2, q3};
  for (int q = 0; q < 4; ++q) {
    // Quadrants that are not selected stay untouched in the picture, so the macroblock can be
    // finished over several calls.
    if (!flags[q]) continue;
    const int ioff = 8 * (q & 1), joff = 8 * (q >> 1);
    reconstruct_block_8x8(currMB, plane, ioff, joff);
    copy_samples_8x8(&picture_plane(s, plane)[currMB->pix_y + joff],
                     &s->mb_reconstruction[plane][joff], currMB->pix_x + ioff, ioff);
  }
}

void iTransformExLuma8(Macroblock* currMB, int plane, int smb, int q0, int q1, int q2, int q3) {
  if (plane != 0) {
    printf("iTransformExLuma8: incorrect index of color plane!\n");
    return;
  }
  Slice* s = currMB->parent_slice;
  // One coded quadrant is enough to send all selected ones through the transform path; those with
  // only zero coefficients still end up as their prediction.
  if ((currMB->cbp & 15) != 0 || smb) {
    if (!currMB->luma_transform_size_8x8_flag) {
      printf("iTransformExLuma8: incorrect luma_transform_size_8x8_flag!\n");
      return;
    }
    reconstruct_luma_8x8_selected(currMB, plane, q0, q1, q2, q3);
    return;
  }
  // With no coded luma the transform size is irrelevant, so it is not checked and the prediction
  // is copied as it is.
  const int flags[4] = {q0, q1, q2, q3};
  for (int q = 0; q < 4; ++q) {
    if (!flags[q]) continue;
    const int ioff = 8 * (q & 1), joff = 8 * (q >> 1);
    copy_samples_8x8(&picture_plane(s, plane)[currMB->pix_y + joff], &s->mb_prediction[plane][joff],
                     currMB->pix_x + ioff, ioff);
  }
}

// joff comes before ioff here and in iMBtrans4x4Ex, the reverse of the block reconstructors. Both
// are ints, so the compiler does not notice a swap.
void iTransformExLuma4(Macroblock* currMB, int plane, int smb, int joff, int ioff) {
  if (plane != 0) {
    printf("iTransformExLuma4: incorrect index of color plane!\n");
    return;
  }
  if ((currMB->cbp & 15) != 0 || smb) {
    if (currMB->luma_transform_size_8x8_flag) {
      printf("iTransformExLuma4: incorrect luma_transform_size_8x8_flag!\n");
      return;
    }
    iMBtrans4x4Ex(currMB, plane, smb, joff, ioff);
    return;
  }
  Slice* s = currMB->parent_slice;
  copy_samples_4x4(&picture_plane(s, plane)[currMB->pix_y + joff], &s->mb_prediction[plane][joff],
                   currMB->pix_x + ioff, ioff);
}

void iMBtrans4x4Ex(Macroblock* currMB, int plane, int smb, int joff, int ioff) {
  if (currMB->is_lossless && currMB->mb_type == I16MB) {
    printf("iMBtrans4x4Ex: currMB->is_lossless or currMB->mb_type == I16MB! Is not supported!\n");
    return;
  }
  // This also covers the case above, so the first test only selects a more specific message.
  // Either way the picture is not written.
  if (smb || currMB->is_lossless) {
    printf("iMBtrans4x4Ex: smb or currMB->is_lossless! Is not supported!\n");
    return;
  }
  Slice* s = currMB->parent_slice;
  // The arguments change order here, to ioff before joff.
  reconstruct_block_4x4(currMB, plane, ioff, joff);
  copy_samples_4x4(&picture_plane(s, plane)[currMB->pix_y + joff],
                   &s->mb_reconstruction[plane][joff], currMB->pix_x + ioff, ioff);
}

// ---------------------------------------------------------------- copies and a test

int is_block_outside_vertically(Macroblock* currMB, int pos_y, int height) {
  const Slice* s = currMB->parent_slice;
  const int row = pos_y >> 2;
  const int picture_height = s->dec_picture->luma_height;
  // A field macroblock of an MBAFF frame refers to single fields, which have half the rows.
  const int last =
      (s->MbaffFrameFlag && currMB->mb_field_decoding_flag ? picture_height / 2 : picture_height) -
      1;
  const int pad = currMB->p_Vid->luma_pad_y;
  // The margins leave room for the interpolation filter, two rows above the block and three below.
  // With 288 rows, a pad of 32 and height 16, row 301 is the last one inside: 301 + 15 + 3 = 319 =
  // 287 + 32. At the top the limit is row -30.
  return row < 2 - pad || row > last + pad - height - 2;
}
