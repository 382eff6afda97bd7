// Partition sizes of the macroblock and sub-macroblock types, in 4x4 blocks,
// by partition mode: 0 skip or direct (16x16), 1 16x16, 2 16x8, 3 8x16,
// 4 8x8, 5 8x4, 6 4x8, 7 4x4.
#pragma once

#include <cstdint>

inline constexpr int8_t partition_width_in_blocks[8] = {4, 4, 4, 2, 2, 2, 1, 1};
inline constexpr int8_t partition_height_in_blocks[8] = {4, 4, 2, 4, 2, 1, 2, 1};
