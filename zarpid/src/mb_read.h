// Macroblock parsing by slice type: skip runs and flags, mb_type and
// sub_mb_type, the field flag of MBAFF pairs, reference indices and motion
// vector differences with motion-vector prediction, and the motion of P skip
// macroblocks. The residual is read last, through the slice's read_residual.
#pragma once

#include <cstdint>

#include "global.h"
#include "mb_access.h"
#include "syntax_element_classes.h"

// The read_macroblock targets: I and SI, P and SP, B slices.
void read_macroblock_i_slice(Macroblock* currMB);
void read_macroblock_p_slice(Macroblock* currMB);
void read_macroblock_b_slice(Macroblock* currMB);

// The read_motion_data targets of P/SP and B slices.
void read_motion_info_p_slice(Macroblock* currMB);
void read_motion_info_b_slice(Macroblock* currMB);

// Reference-index readers (Macroblock member ref_idx_reader). An index
// outside the list size in force for the macroblock ends the run (500).
int8_t read_ref_idx(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp,
                    int sub_block_mode, int list);
int8_t read_ref_idx_one_bit(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp,
                            int sub_block_mode, int list);
int8_t read_ref_idx_zero(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp,
                         int sub_block_mode, int list);
int8_t read_ref_idx_alc(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp,
                        int sub_block_mode, int list);

// Reference indices of list `list` for the partitions of step_x x step_y
// 4x4 blocks; rows are the picture's motion rows from the macroblock's first.
void read_ref_idx_list(SyntaxElementData* se, SliceDataPartition* dp, Macroblock* mb,
                       MotionRecord** rows, int list, int step_y, int step_x);
// Motion vector differences of list `list`, added to the predicted vectors.
void read_mvd_list(SyntaxElementData* se, SliceDataPartition* dp, Macroblock* mb, int list,
                   int step_x, int step_y);

// Neighbours A, B, C, D (4x4-block positions) of the partition at luma
// (x, y) inside the macroblock with width w; C replaced by D when unavailable.
void get_mvp_neighbours(Macroblock* mb, NeighbourPosition block[4], int x, int y, int w);
// Reference indices of both lists of the neighbour block; -1 when unavailable.
void get_neighbour_ref_idx(const NeighbourPosition* nb, int* ref0, int* ref1,
                           MotionRecord** motion);

// Motion of a P skip macroblock (list 0, reference 0), cbp 0.
void derive_p_skip_motion(Macroblock* mb);
