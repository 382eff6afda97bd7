// Motion of the modes without a searched vector: the P_Skip vector, the
// validity test of a candidate mode, and the direct-mode marks of B slices.
#pragma once

#include <cstdint>

#include "macroblock.h"

struct Slice;

// Direction of a 4x4 block where direct prediction must not be used (the
// slice's direct_pdir holds it; every usable direction is 0, 1 or 2).
constexpr int8_t DIRECT_UNUSABLE = -1;
inline bool is_direct_usable(int8_t pdir) { return pdir >= 0; }

// The P_Skip vector of the macroblock into all 16 entries of the slice's
// all_mv of list 0, reference 0, block type 0.
void derive_p_skip_mv(Macroblock* mb);

// 1 when candidate mode `mode` may be coded: the 8x8 transform allows its
// sub-partitions, its vectors lie in the level's range, its bi-predictive
// weight pairs (explicit or depth-range weights, B slices) sum inside
// -128..127, and (B slices, modes 0 and 15) every 4x4 block of the
// macroblock has a usable direct direction. cand[mode][k]: the partition
// entry of 8x8 block k of that mode.
int is_mode_mv_valid(Macroblock* mb, const BlockPartInfo (*cand)[4], int mode);

// The bi-predictive weight pair of references (ref0, ref1) sums inside
// -128..127 for luma and, unless the sequence is 4:0:0, both chroma
// components; true without weight tables.
bool bipred_weight_sum_in_range(const Slice* s, int ref0, int ref1);
