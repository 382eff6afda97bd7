// Residual coders: transform, quantisation (through the Slice's quantiser
// members), level and run lists, and reconstruction of one block kind. The
// drivers reach them only through the Macroblock members that
// select_mb_residual_coders fills.
//
// Every coder works on the Slice's per-macroblock buffers: mb_pred_error
// (source minus prediction, formed by the caller), mb_prediction and
// intra16x16_predictions (the prediction), mb_residual, coef_block and
// dc_block (work areas), coeff_lists and dc_coeff_lists (the output lists).
// Luma-type blocks are reconstructed into the recon picture's active plane,
// chroma into its chroma planes.
#pragma once

#include "zartypes.h"

struct Macroblock;

// Coefficient cost of a level 1 by the run before it; row 1 (DisableThresholding)
// costs every level so that no block is ever eliminated.
extern const byte cost_by_run_4x4[2][16];
// Cost below which a chroma component's AC levels are dropped.
constexpr int CHROMA_AC_ELIMINATION_COST = 4;

// Fills the Macroblock's luma4x4_coder, luma16x16_coder, luma8x8_coder and
// chroma_coders members by slice type, transform bypass and QP, entropy mode.
void select_mb_residual_coders(Macroblock* mb);

// 4x4 luma block at (block_x, block_y) of plane: returns 1 when a level is
// non-zero; adds the block's cost to *coeff_cost.
int code_luma4x4_residual(Macroblock* mb, int plane, int block_x, int block_y, int* coeff_cost,
                          int intra);
// Intra 16x16 plane: returns 15 when an AC level is non-zero, else 0.
int code_luma16x16_residual(Macroblock* mb, int plane);
// One chroma component (0 Cb, 1 Cr) of 4:2:0 or 4:2:2: returns the chroma
// pattern (0 none, 1 DC only, 2 AC), at least the pattern given.
int code_chroma_residual(Macroblock* mb, int component, int chroma_cbp);

// Transform bypass: the residual samples (after the DPCM of vertical and
// horizontal intra prediction) are the levels; exact reconstruction.
int code_luma4x4_residual_lossless(Macroblock* mb, int plane, int block_x, int block_y,
                                   int* coeff_cost, int intra);
int code_luma16x16_residual_lossless(Macroblock* mb, int plane);
int code_chroma_residual_lossless(Macroblock* mb, int component, int chroma_cbp);

// The SP and SI coders are in sp_coding.h.

// 8x8 luma-type coders (plane, 8x8 block 0..3 in raster order): the 8x8
// transform with one level list in coeff_lists[4 plane + block][0] (CABAC)
// or four lists in entries 0..3, list k holding scan positions k, k + 4, ...
// (CAVLC), and the transform bypass (four lists under CAVLC with the
// macroblock's 8x8 transform flag set, else one). Each returns 1 when a
// level is non-zero and adds the block's cost to *coeff_cost.
int code_luma8x8_residual_cabac(Macroblock* mb, int plane, int block8x8, int* coeff_cost,
                                int intra);
int code_luma8x8_residual_cavlc(Macroblock* mb, int plane, int block8x8, int* coeff_cost,
                                int intra);
int code_luma8x8_residual_lossless(Macroblock* mb, int plane, int block8x8, int* coeff_cost,
                                   int intra);
// Coefficient cost of a level 1 of an 8x8 block by the run before it; row 1
// (DisableThresholding) as for 4x4 blocks.
extern const byte cost_by_run_8x8[2][64];

// Residual DPCM of lossless intra 8x8 blocks at (r0, c0): mode 0 (vertical)
// row differences, 1 (horizontal) column differences, from src into dst;
// the inverse, in place, sums along rows when the macroblock's
// trial_intra_mode is not 0, else down columns.
void dpcm_forward_8x8(int mode, int** src, int** dst, int r0, int c0);
void dpcm_inverse_8x8(const Macroblock* mb, int** rows, int r0, int c0);

// QP index of a luma-type plane: QP'Y for every separately coded colour
// plane, else the plane's own.
int luma_plane_qp(const Macroblock* mb, int plane);
