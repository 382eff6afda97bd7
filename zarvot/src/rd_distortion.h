// Distortion kernels of the mode decision: sums of squared differences
// scaled by 32 (the fixed-point scale of the q5 lambdas), the view-synthesis
// distortion of depth blocks, and the weighted macroblock distortion.
#pragma once

#include <cstdint>

#include "zartypes.h"

struct Macroblock;
struct Slice;

// 32 x SSE of a rows x cols block (columns a_x of a and b_x of b), saturated
// to the unsigned 32-bit range.
uint32_t scaled_block_sse(imgpel** a, imgpel** b, int a_x, int b_x, int rows, int cols);
distblk scaled_sse_16x16(imgpel** a, imgpel** b, int a_x, int b_x);
// The bound itself once, after a completed row, the unscaled sum exceeds
// bound >> 5.
distblk scaled_sse_16x16_bounded(imgpel** a, imgpel** b, int a_x, int b_x, distblk bound);
distblk scaled_sse_8x8(imgpel** a, imgpel** b, int a_x, int b_x);
distblk scaled_sse_4x4(imgpel** a, imgpel** b, int a_x, int b_x);

// 32 x view-synthesis distortion of an N x N depth block: source and
// reconstructed depth rows (columns src_x and rec_x), the texture rows that
// start at the texture row of the block's first row, the weight alpha, the
// texture width and the depth width. Texture and depth of the same width, or
// depth of half the width; any other ratio gives 0. Formed in 64 bits and
// saturated below DISTBLK_MAX, which stays "not available".
distblk vsd_16x16(imgpel** src, imgpel** rec, imgpel** tex, int src_x, int rec_x, double alpha,
                  int texture_width, int depth_width);
distblk vsd_16x16_bounded(imgpel** src, imgpel** rec, imgpel** tex, int src_x, int rec_x,
                          distblk bound, double alpha, int texture_width, int depth_width);
distblk vsd_8x8(imgpel** src, imgpel** rec, imgpel** tex, int src_x, int rec_x, double alpha,
                int texture_width, int depth_width);
distblk vsd_4x4(imgpel** src, imgpel** rec, imgpel** tex, int src_x, int rec_x, double alpha,
                int texture_width, int depth_width);

// The largest cost a distortion may reach: DISTBLK_MAX means "not available".
constexpr int64_t DISTORTION_CAP = (int64_t)DISTBLK_MAX - 1;
inline distblk saturate_distortion(int64_t v) {
  return v > DISTORTION_CAP ? (distblk)DISTORTION_CAP : (distblk)v;
}

// Weighted distortion of the macroblock's trial reconstruction against the
// source: luma (blended with the VSD for depth with ViewSynRDO) and chroma.
distblk measure_mb_distortion(Macroblock* mb);
// Installs the Slice member mb_distortion.
void install_mb_distortion(Slice* slice);
