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

// The bi-predictive weight pair of references (ref0, ref1) in the
// macroblock's list rows (its field rows in MBAFF field macroblocks) sums
// inside -128..127 for luma and, unless the sequence is 4:0:0, both chroma
// components; true without weight tables.
bool bipred_weight_sum_in_range(const Macroblock* mb, int ref0, int ref1);

struct StorablePicture;

// Direct-mode motion of a B macroblock into the slice's direct arrays (rows
// blk4_y.., columns blk4_x..) and its vectors into all_mv at block type 0,
// under each block's reference (0 for an unused list). The slice installs
// one at derive_direct_mvs by its direct mode, MBAFF and depth options.
void derive_temporal_direct_mvs(Macroblock* mb);
void derive_spatial_direct_mvs(Macroblock* mb);
void derive_spatial_direct_mvs_mbaff(Macroblock* mb);
void derive_spatial_direct_mvs_depth(Macroblock* mb);

// The direction rule of a block whose references are (ref0, ref1), both
// present, with explicit or depth-range weights: 2, or (weight pair out of
// range) references (-1, -1) in refs and DIRECT_UNUSABLE.
int8_t check_bipred_weight_sum(const Macroblock* mb, int8_t refs[2], int ref0, int ref1);

// 1 when the co-located block of picture 4x4 column x and row y (the row of
// the macroblock's source rows) moves, its colZeroFlag being 0; the 8x8 form
// reads the corner block of the quadrant. col_pic is the first entry of the
// macroblock's list 1.
int is_colocated_block_moving(Macroblock* mb, StorablePicture* col_pic, int x, int y);
int is_colocated_block_moving_8x8(Macroblock* mb, StorablePicture* col_pic, int x, int y);
// The outer corner block of x's 8x8 quadrant: x | 1 when x & 2, else x & ~1.
constexpr int corner4x4_index(int x) { return (x & 2) ? (x | 1) : (x & ~1); }

// 3D-video: the depth-based direct candidate of the macroblock into
// interview_skip_ref / interview_skip_mv of both lists.
void select_depth_based_direct_refs(Macroblock* mb);
// The inter-view motion candidate of list `list` for the block at (x, y)
// inside the macroblock, from the picture of view view_id at the current
// order count; out_ref -1 (zero vector) when there is none. nb: the
// neighbours A, B, C of the 16x16 block.
void fetch_interview_motion_candidate(Macroblock* mb, int x, int y, int list, int view_id,
                                      int* out_ref, Mv* out_mv, const MvpNeighbour* nb);

// --- Skip, direct and view-synthesis motion of the mode decision ---

// The inter-view P_Skip candidate into interview_skip_ref / _mv (list 0).
void find_interview_skip_candidate(Macroblock* mb);
// P_Skip motion of slices with depth-based prediction: from the inter-view
// candidate, or (luminance-compensation trial) the inter-view reference's
// predictor; the vector into all_mv of list 0, block type 0.
void derive_p_skip_motion_interview_pred(Macroblock* mb);
void derive_p_skip_mv_interview_ref(Macroblock* mb);
// Distortion of the 16x16 P_Skip prediction minus 8 lambda.
int p_skip_mb_cost(Macroblock* mb, int lambda);
// View-synthesis partitions of P and B slices: zero vectors at block type 10
// (P) or 15 (B) and the four 8x8 entries of `decision` (block mode 15; the
// caller passes row 15 of its per-mode partition table).
void setup_vsp_partitions_p(Macroblock* mb, BlockPartInfo* decision);
void setup_vsp_partitions_b(Macroblock* mb, BlockPartInfo* decision);
// Direct prediction distortion of 8x8 block `block8x8` (sum of 4x4
// measures; *cost8x8 grows by the 8x8 measure with the 8x8 transform), and
// of the macroblock by Transform8x8Mode; 2^31 - 1 where direct is unusable.
int direct_block8x8_cost(Macroblock* mb, int block8x8, int* cost8x8);
int direct_mb_cost(Macroblock* mb);
