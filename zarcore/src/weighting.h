// Sample arithmetic of inter prediction on 16-wide blocks: copies, the
// bi-predictive average, explicit and implicit weighting, and luminance
// compensation by template sums. Destinations are rows with a column
// offset, sources blocks from column 0 (src_col where given).
#pragma once

#include <cstdint>

#include "zartypes.h"

// rows x width samples of src (from column 0) to dst at dst_col.
void copy_rows(imgpel** dst, int rows, int width, int dst_col, imgpel** src);

// v = s x weight, rounded and shifted by log_denom (shifted left when it is
// negative), plus offset, clipped to [0, max_value].
void weight_block_uni(imgpel** dst, int height, int width, int dst_col, imgpel** src, int weight,
                      int offset, int log_denom, int max_value);
// (s0 + s1 + 1) >> 1.
void average_blocks(imgpel** dst, imgpel** src0, imgpel** src1, int height, int width,
                    int dst_col);
// ((s0 w0 + s1 w1 + 2^(shift - 1)) >> shift) + offset, clipped.
void weight_blocks_bi(imgpel** dst, imgpel** src0, imgpel** src1, int height, int width,
                      int dst_col, int weight0, int weight1, int offset, int shift, int max_value);

// Luminance compensation of the block at src_col of src into dst at dst_col
// by the reference and current template sums: a copy when the sums agree
// after dropping their low four bits or the reference sum is 0, else every
// sample scaled by (cur_sum 2^15 + ref_sum / 2) / ref_sum (32 bits) in 64-bit
// arithmetic, rounded and limited to 255.
void apply_alc_scale(imgpel** dst, int dst_col, imgpel* const* src, int src_col, int height,
                     int width, uint32_t ref_sum, uint32_t cur_sum);
