// Residual reading of CAVLC and CABAC macroblocks by chroma format: coded_block_pattern,
// transform_size_8x8_flag of inter macroblocks, mb_qp_delta and all transform
// coefficients, dequantised as they are read.
//
// Where the coefficients land (slice work arrays, [plane][row][column] inside
// the macroblock):
// - mb_coeffs: 4x4 transform blocks at their positions (block at (bx, by),
//   coefficient (x, y) at row by + y, column bx + x), dequantised; the intra
//   16x16 DC terms and the chroma DC terms at the blocks' (0, 0) positions,
//   already transformed and scaled; raw levels for lossless macroblocks and
//   for the chroma DC of SP/SI macroblocks.
// - mb_residual: the 8x8 transform blocks, dequantised (raw when lossless).
// - coded_block_bits of the macroblock: the 4x4 blocks with coefficients.
#pragma once

#include "global.h"

// The read_residual targets of CAVLC slices.
void read_residual_cavlc_400(Macroblock* currMB);
void read_residual_cavlc_420(Macroblock* currMB);
void read_residual_cavlc_422(Macroblock* currMB);
void read_residual_cavlc_444(Macroblock* currMB);

// The read_residual targets of CABAC slices.
void read_residual_cabac_400(Macroblock* currMB);
void read_residual_cabac_420(Macroblock* currMB);
void read_residual_cabac_422(Macroblock* currMB);
void read_residual_cabac_444(Macroblock* currMB);

// The 4x4 or 8x8 luma blocks of one plane (0, or 1 and 2 of 4:4:4) whose
// cbp bits are set; d is the plane's dequantisation table at the QP's
// remainder. The counts of the blocks not read are cleared.
void read_luma_coeff_4x4_cavlc(Macroblock* currMB, int plane, const int (*d)[4], int qp_per,
                               int cbp);
void read_luma_coeff_8x8_cavlc(Macroblock* currMB, int plane, const int (*d)[8], int qp_per,
                               int cbp);

// ORs the lost-partition flags of the left and upper neighbours into the
// macroblock's own, unless it is intra under constrained intra prediction.
void propagate_lost_partition_flag(Macroblock* currMB);
