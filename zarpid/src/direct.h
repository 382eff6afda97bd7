// Direct-mode motion of B macroblocks and sub-macroblocks: temporal scale
// factors, the co-located block, temporal and spatial derivation, and the
// 3D-video depth-based candidate. Results go into the motion records of the
// picture being decoded at the macroblock's 4x4 blocks.
#pragma once

#include <cstdint>

#include "global.h"

// Installs the slice member derive_direct_motion: derive_temporal_direct,
// derive_spatial_direct_8x8 or derive_spatial_direct_4x4 by the slice's
// direct_spatial_mv_pred_flag and the SPS direct_8x8_inference_flag.
void set_direct_deriver(Slice* currSlice);

// mv_scale of list sets 0 (and 2, 4 in MBAFF frames); nothing for spatial
// direct slices.
void compute_temporal_direct_scale(Slice* currSlice);

// Motion of every 8x8 block of the macroblock whose partition_mode is 0
// (direct sub-macroblocks of B_8x8).
void derive_temporal_direct(Macroblock* currMB);
void derive_spatial_direct_8x8(Macroblock* currMB);
void derive_spatial_direct_4x4(Macroblock* currMB);

// (k & 2) ? (k | 1) : (k & ~1): the outer corner block of k's 8x8 quadrant.
inline int corner_block_index(int k) { return (k & 2) ? (k | 1) : (k & ~1); }

// 1 when the co-located block of 4x4 position (x, y) (x = block_x + column,
// y = block_y_mbaff + row) moves: list1 is long-term, or the block's vector
// of reference 0 leaves -1..1. The 4x4 form reads list1 at (y, x); the 8x8
// form the co-located block of the corner position.
int is_colocated_moving(Macroblock* currMB, StorablePicture* list1, int x, int y);
int is_colocated_moving_8x8(Macroblock* currMB, StorablePicture* list1, int x, int y);

// Which co-located table is consulted: the general one (temporal direct with
// 8x8 inference and direct sub-macroblocks), the colZero form of 8x8
// inference, or list1 itself at (y, x) (the 4x4 forms).
enum ColocatedForm { COLOCATED_GENERAL = 0, COLOCATED_MOVING_8X8 = 1, COLOCATED_DIRECT = 2 };

// The co-located motion record of 4x4 position (x, y), corner-mapped by the
// caller where 8x8 inference applies. Never null: a missing co-located
// picture reads as an intra block.
const MotionRecord* colocated_motion(Macroblock* currMB, int x, int y, ColocatedForm form);

// Temporal direct motion of one 4x4 block from its co-located record into
// out (reference indices, pictures and vectors of both lists). full_matching:
// the co-located reference is also matched across frame and field and the
// vertical vector converted (0: pointer matching only, no conversion).
void temporal_direct_block(Macroblock* currMB, const MotionRecord* col, int full_matching,
                           MotionRecord* out);

// Spatial reference indices and predicted vectors of the macroblock
// (neighbours A, B, C of the 16x16 block).
void derive_direct_candidate(Macroblock* currMB, StorablePicture* picture, Mv* mv0, Mv* mv1,
                             int8_t* ref0, int8_t* ref1);
// The 3D-video candidate into skip_ref_idx and skip_mv; get_direct_candidate
// reads them back.
void derive_direct_candidate_depth(Macroblock* currMB);
void get_direct_candidate(Macroblock* currMB, Mv* mv0, Mv* mv1, int8_t* ref0, int8_t* ref1);

// Spatial direct motion of one block from the candidate (r0, r1, mvp0, mvp1)
// and its colZero decision into out.
void spatial_direct_block(Macroblock* currMB, int8_t r0, int8_t r1, Mv mvp0, Mv mvp1, int moving,
                          MotionRecord* out);
