// The sub-macroblock decision of the P8x8 mode: for each 8x8 block the
// sub-mode (direct in B slices, 8x8, 8x4, 4x8, 4x4), its references,
// direction and bi-predictive iteration, chosen by trial coding (the
// Slice's partition8x8_decision) or by prediction cost alone.
#pragma once

#include <cstdint>

struct Macroblock;
struct ModeDecisionParams;
struct Best8x8Record;
struct BlockPartInfo;

// Slice member partition8x8_decision of P and SP slices, and of B slices:
// block `block8x8` with the macroblock's transform size into `record`,
// its levels into `cof`; *cost takes each sub-mode's motion cost.
void choose_partition8x8_modes_p(Macroblock* mb, ModeDecisionParams* params,
                                 Best8x8Record* record, int***** cof, int block8x8, int* cost);
void choose_partition8x8_modes_b(Macroblock* mb, ModeDecisionParams* params,
                                 Best8x8Record* record, int***** cof, int block8x8, int* cost);
// The decision without trial coding: direct costs accumulate into
// *direct_cost (4x4 transform) and *direct_cost8x8, the direct blocks into
// *direct_blocks; both accumulators saturate at INT_MAX.
void choose_partition8x8_modes_fast(Macroblock* mb, ModeDecisionParams* params,
                                    Best8x8Record* record, int***** cof, int* direct_blocks,
                                    int block8x8, int* direct_cost, int* cost,
                                    int* direct_cost8x8, int transform_8x8);
// Trial-codes sub-mode `mode` of block `block8x8` with `info`; returns
// D + lambda x R (D alone once it reaches `bound`, INT_MAX for an unusable
// direct or bi-predictive candidate), the coefficient cost in *coeff_cost and
// the block's coded 4x4 bits in *coded_bits.
int rd_cost_of_partition8x8(Macroblock* mb, Best8x8Record* record, int* coeff_cost,
                            uint64_t* coded_bits, int lambda, int block8x8, int mode,
                            const BlockPartInfo* info, int bound);

// The sub_mb_type rate term of the fast decision: 0 with fewer than two
// references in the list of the direction, else refbits of the code times
// the quarter-sample lambda; then minus 1.
int sub_mode_rate_estimate(Macroblock* mb, int mode, int direction, int lambda);
