// The separable integer transforms of H.264 and the two residual block helpers.
//
// Blocks live in arrays of row pointers; a block is addressed by its top row
// and left column. Every transform reads its whole input before it writes, so
// source and destination may be the same array. None of them scales or rounds
// except where noted: quantisation and the final (x + 32) >> 6 belong to the
// caller.
#pragma once

#include "zartypes.h"

// 4x4 forward core transform of the block at (pos_y, pos_x).
void forward_transform_4x4(const int* const* src, int** dst, int pos_y, int pos_x);
// 4x4 inverse core transform, without the final rounding shift.
void inverse_transform_4x4(const int* const* src, int** dst, int pos_y, int pos_x);
// 8x8 forward transform of the block at (pos_y, pos_x).
void forward_transform_8x8(const int* const* src, int** dst, int pos_y, int pos_x);
// 8x8 inverse transform, without the final rounding shift.
void inverse_transform_8x8(const int* const* src, int** dst, int pos_y, int pos_x);

// 4x4 Hadamard of the intra 16x16 luma DC terms (rows 0..3, columns 0..3);
// the forward form halves every result (arithmetic shift), the inverse does not scale.
void forward_hadamard_4x4(const int* const* src, int** dst);
void inverse_hadamard_4x4(const int* const* src, int** dst);

// 2x2 Hadamard of (c00, c01, c10, c11); it is its own inverse up to a factor 4.
void hadamard_2x2(const int in[4], int out[4]);
// Gathers the DC terms at (0,0), (0,4), (4,0), (4,4) of a 4:2:0 chroma
// component's coefficient rows and applies the 2x2 Hadamard.
void forward_chroma_dc_420(const int* const* rows, int out[4]);
// 4:2:2 chroma DC, Y = H4 * X * H2 with X four rows by two columns.
// Forward: input and output are two columns of four values ([column][row]).
void forward_chroma_dc_422(const int* const* src, int** dst);
// Inverse: input two columns of four ([column][row]), output four rows of two ([row][column]).
void inverse_chroma_dc_422(const int* const* src, int** dst);

// residual[i][pos_x + j] = source[i][src_x + j] - prediction[i][pos_x + j]; the row
// pointers already point at the block's first row.
void compute_block_residual(const imgpel* const* source, const imgpel* const* prediction,
                            int** residual, int pos_x, int src_x, int width, int height);
// dest[i][dst_x + j] = clip(0, max_value, pred[i][pos_x + j]
//                                         + ((residual[i][pos_x + j] + 2^(shift-1)) >> shift)).
// A shift of 0 adds the residual as it is.
void reconstruct_block_samples(imgpel** dest, const imgpel* const* prediction,
                               const int* const* residual, int pos_x, int dst_x, int width,
                               int height, int max_value, int shift);
// The inverse transform and the reconstruction in one step, the residual never
// stored: dest[i][dst_x + j] = clip(0, max_value, prediction[i][pos_x + j]
// + ((inverse transform of coeffs, at column pos_x)[i][j] + 32) >> 6). The row
// pointers already point at the block's first row.
void inverse_transform_add_4x4(imgpel** dest, const imgpel* const* prediction,
                               const int* const* coeffs, int pos_x, int dst_x, int max_value);
void inverse_transform_add_8x8(imgpel** dest, const imgpel* const* prediction,
                               const int* const* coeffs, int pos_x, int dst_x, int max_value);
