// Reconstruction of the decoder: the coefficients the residual readers left
// in the slice's mb_coeffs / mb_residual and the prediction in mb_prediction
// become samples in mb_reconstruction and in the picture being decoded.
//
// Every sample written is clipped to the plane's sample range. A block whose
// coefficients are all zero skips its inverse transform and takes the
// prediction.
#pragma once

#include "global.h"
#include "sample_copy.h"

// Block reconstructors (the Macroblock's inverse_4x4 / inverse_8x8); (ioff,
// joff) is the block's sample offset in the macroblock. The result goes to
// mb_reconstruction only; the 4x4 and 8x8 transform blocks leave mb_residual as it is.
void reconstruct_block_4x4(Macroblock* currMB, int plane, int ioff, int joff);
// prediction + mb_residual, no transform.
void reconstruct_block_4x4_lossless(Macroblock* currMB, int plane, int ioff, int joff);
// Levels of mb_coeffs summed along the intra direction (dpcm_mode 0 down the
// columns, 1 along the rows, else as they are) into mb_residual, then added.
void reconstruct_block_4x4_lossless_dpcm(Macroblock* currMB, int plane, int ioff, int joff);
// 8x8 transform of mb_residual; lossless macroblocks add it as it is.
void reconstruct_block_8x8(Macroblock* currMB, int plane, int ioff, int joff);
void reconstruct_block_8x8_lossless_dpcm(Macroblock* currMB, int plane, int ioff, int joff);

// 8x8 sums over rows that already point at the block's first row.
void add_residual_8x8(int** residual, imgpel** reconstruction, imgpel** prediction, int max_value,
                      int column);
void add_residual_8x8_lossless(int** residual, imgpel** reconstruction, imgpel** prediction,
                               int max_value, int column);

// Inverse Hadamard and scaling of the 16 intra 16x16 DC levels of a plane,
// in place at mb_coeffs[plane][4m][4n].
void inverse_intra16x16_dc(Macroblock* currMB, int plane);
// Lossless intra 16x16 plane into mb_reconstruction (DPCM over 16x16).
void reconstruct_mb_16x16_lossless(Macroblock* currMB, int plane);
// DPCM of a lossless chroma component (uv 0 Cb, 1 Cr) into mb_residual:
// down the columns for vertical chroma prediction, along the rows otherwise.
void reconstruct_chroma_lossless_dpcm(Macroblock* currMB, int uv);

// SP and SI macroblocks, reconstructed in the transform domain from the
// coded levels in mb_coeffs (as read) and the prediction: one luma-type 4x4
// block into mb_reconstruction, and the coefficients of chroma component uv
// (4:2:0) rewritten into dequantised ones with the component's prediction
// cleared, for reconstruct_block_4x4 to finish. SI slices and switching SP
// pictures add the levels to the QS levels of the prediction; other SP
// slices add them to the prediction's coefficients before quantising.
void reconstruct_block_4x4_sp(Macroblock* currMB, int plane, int ioff, int joff);
void reconstruct_chroma_sp(Macroblock* currMB, int uv);

// Whole-macroblock reconstruction into the picture. smb: SP/SI
// transform-domain reconstruction.
void reconstruct_luma_mb_4x4(Macroblock* currMB, int plane, int smb);
void reconstruct_luma_mb_8x8(Macroblock* currMB, int plane);
// Luma (or the given 4:4:4 plane), then both chroma components of 4:2:0 and
// 4:2:2 pictures.
void reconstruct_inter_mb(Macroblock* currMB, int plane, int smb);
// The chroma part of reconstruct_inter_mb alone; the plane is ignored.
void reconstruct_chroma_mb(Macroblock* currMB, int plane, int smb);
// The 4x4 blocks of chroma component uv (0 Cb, 1 Cr) of a macroblock coded
// neither lossless nor SP, with their prediction straight into the picture.
void reconstruct_chroma_blocks(Macroblock* currMB, int uv);

// Luma of macroblocks with luminance compensation, partition by partition.
// Misuse prints a message and leaves the block unwritten.
void iTransformExLuma8(Macroblock* currMB, int plane, int smb, int q0, int q1, int q2, int q3);
void iTransformExLuma4(Macroblock* currMB, int plane, int smb, int joff, int ioff);
void iMBtrans4x4Ex(Macroblock* currMB, int plane, int smb, int joff, int ioff);
void reconstruct_luma_8x8_selected(Macroblock* currMB, int plane, int q0, int q1, int q2, int q3);

// Copies between row arrays whose pointers are at the blocks' first rows:
// sample_copy.h.

// 1 when a block of the given height at vertical position pos_y (quarter
// samples) reaches beyond the padded reference planes.
int is_block_outside_vertically(Macroblock* currMB, int pos_y, int height);
