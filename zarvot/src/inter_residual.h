// Residual drivers of inter macroblocks: the luma of a macroblock and of
// its 8x8 blocks (prediction, residual, the macroblock's luma coders, the
// drop of cheap residual), the 8x8-transform choice and the 4:2:0 / 4:2:2
// chroma of every macroblock. The Slice members code_mb_luma_residual_fn,
// code_inter_block8x8_residual_fn, code_mb_chroma_residual_fn and
// get_block8x8_partition_info reach them (declarations in macroblock.h).
#pragma once

#include <cstdint>

#include "macroblock.h"

// Largest coefficient cost of an 8x8 block, and of a macroblock's luma,
// whose residual is dropped.
constexpr int BLOCK8X8_DROP_COST = 4;
constexpr int MB_LUMA_DROP_COST = 5;

// List modes of a partition record: list 0 takes the mode unless the
// direction is 1, list 1 when the direction is 1 or 2.
inline void block_list_modes(const BlockPartInfo& info, int modes[2]) {
  modes[0] = info.pdir != 1 ? info.mode : 0;
  modes[1] = info.pdir == 1 || info.pdir == 2 ? info.mode : 0;
}

// The luma 8x8 block of a chroma 4x4 block at chroma row block_y, column
// block_x (samples) of a 4:2:0 or 4:2:2 macroblock.
inline int chroma_block_to_block8x8(int is_422, int block_x, int block_y) {
  const int i = block_y >> 2, j = block_x >> 2;
  return is_422 ? 2 * (i >> 1) + j : 2 * i + j;
}

// Codes 8x8 block block8x8 whose prediction and residual are in the Slice
// buffers; the drop is drop_block8x8_residual. Returns its cost.
int code_block8x8_luma_residual(Macroblock* mb, int block8x8, const int modes[2]);
// Jointly coded 4:4:4: codes 8x8 block block8x8 of all three planes, each
// predicted as one piece; returns plane 0's cost (the other planes' costs
// are left in the slice's plane_coeff_cost).
int code_block8x8_residual_444(Macroblock* mb, int block8x8, int pdir, const int modes[2],
                               const int8_t refs[2]);
// Throw away an 8x8 block's residual: its cbp and coded-block bits, its
// level lists, and the prediction as its reconstruction. Return 0.
int drop_block8x8_residual(Macroblock* mb, int* cbp, uint64_t* coded_bits, int block8x8);
int drop_block8x8_residual_alc(Macroblock* mb, int* cbp, uint64_t* coded_bits, int block8x8,
                               int pdir, const int modes[2], const int8_t refs[2], int bipred);
// True when the 8x8 transform is to be used for block block8x8 (-1: all
// four); otherwise the 4x4 minus the 8x8 distortion goes to *cost.
bool decide_transform_size_8x8(Macroblock* mb, int block8x8, distblk* cost);
