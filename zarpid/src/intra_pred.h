// Intra prediction of the decoder: 4x4 and 8x8 luma blocks, 16x16 macroblocks and the
// two chroma components of 4:2:0 and 4:2:2 macroblocks, each in an ordinary
// set and an MBAFF set that differ only in how left neighbours are found.
// Each gathers the neighbour samples and feeds the shared kernels
// (intra_kernels.h).
//
// Predictions go to the slice's mb_prediction. A mode whose neighbour
// samples are not usable (missing, or not intra under constrained intra
// prediction) means a damaged stream and ends the run (500).
#pragma once

#include "global.h"

// One 4x4 block at sample offset (ioff, joff) in the macroblock; block_x,
// block_y locate its mode in the picture's 4x4 grid. The mode is stored in
// dpcm_mode. 0 when predicted, 1 for a mode value above 8 (reported).
int build_intra4x4_prediction(Macroblock* currMB, int plane, int ioff, int joff, int block_x,
                              int block_y);
int build_intra4x4_normal(Macroblock* currMB, int plane, int ioff, int joff, int block_x,
                          int block_y);
int build_intra4x4_mbaff(Macroblock* currMB, int plane, int ioff, int joff, int block_x,
                         int block_y);

// The nine 4x4 predictors of each set; they return 0.
int build_intra4x4_vertical(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra4x4_horizontal(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra4x4_dc(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra4x4_diag_down_left(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra4x4_diag_down_right(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra4x4_vertical_right(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra4x4_horizontal_down(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra4x4_vertical_left(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra4x4_horizontal_up(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra4x4_vertical_mbaff(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra4x4_horizontal_mbaff(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra4x4_dc_mbaff(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra4x4_diag_down_left_mbaff(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra4x4_diag_down_right_mbaff(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra4x4_vertical_right_mbaff(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra4x4_horizontal_down_mbaff(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra4x4_vertical_left_mbaff(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra4x4_horizontal_up_mbaff(Macroblock* currMB, int plane, int ioff, int joff);

// One 8x8 block at sample offset (ioff, joff) (0 or 8) of the macroblock;
// its mode is stored in dpcm_mode. The neighbour samples are substituted
// where missing and filtered before use. A mode value above 8 ends the run
// (500). Returns 0.
int build_intra8x8_prediction(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra8x8_normal(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra8x8_mbaff(Macroblock* currMB, int plane, int ioff, int joff);

// The nine 8x8 predictors of each set; they return 0.
int build_intra8x8_vertical(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra8x8_horizontal(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra8x8_dc(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra8x8_diag_down_left(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra8x8_diag_down_right(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra8x8_vertical_right(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra8x8_horizontal_down(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra8x8_vertical_left(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra8x8_horizontal_up(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra8x8_vertical_mbaff(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra8x8_horizontal_mbaff(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra8x8_dc_mbaff(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra8x8_diag_down_left_mbaff(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra8x8_diag_down_right_mbaff(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra8x8_vertical_right_mbaff(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra8x8_horizontal_down_mbaff(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra8x8_vertical_left_mbaff(Macroblock* currMB, int plane, int ioff, int joff);
int build_intra8x8_horizontal_up_mbaff(Macroblock* currMB, int plane, int ioff, int joff);

// The whole 16x16 plane; 0 when predicted, 1 for a mode value above 3 (reported,
// the prediction is left as it was).
int build_intra16x16_prediction(Macroblock* currMB, int plane, int mode);
int build_intra16x16_normal(Macroblock* currMB, int plane, int mode);
int build_intra16x16_mbaff(Macroblock* currMB, int plane, int mode);

int build_intra16x16_vertical(Macroblock* currMB, int plane);
int build_intra16x16_horizontal(Macroblock* currMB, int plane);
int build_intra16x16_dc(Macroblock* currMB, int plane);
int build_intra16x16_plane(Macroblock* currMB, int plane);
int build_intra16x16_vertical_mbaff(Macroblock* currMB, int plane);
int build_intra16x16_horizontal_mbaff(Macroblock* currMB, int plane);
int build_intra16x16_dc_mbaff(Macroblock* currMB, int plane);
int build_intra16x16_plane_mbaff(Macroblock* currMB, int plane);

// Both chroma components with the macroblock's chroma_pred_mode (the slice's
// chroma_intra_predictor). A mode value above 3 ends the run (600).
void build_chroma_prediction(Macroblock* currMB);
void build_chroma_prediction_mbaff(Macroblock* currMB);

void build_chroma_dc(Macroblock* currMB);
void build_chroma_horizontal(Macroblock* currMB);
void build_chroma_vertical(Macroblock* currMB);
void build_chroma_plane(Macroblock* currMB);
