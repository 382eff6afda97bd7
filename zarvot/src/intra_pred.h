// Intra prediction of luma blocks (and of planes 1 and 2 of jointly coded
// 4:4:4): the neighbour samples of a 4x4, 8x8 or 16x16 block gathered from
// the reconstruction into the Macroblock's sample arrays, and the prediction
// of each mode built from those arrays into the Slice's per-mode buffers.
//
// Sample arrays (per plane): entry 0 the corner P(-1,-1); then the row above
// P(0..2N-1,-1) (the above-right half included; 16x16: P(0..15,-1) only);
// then the left column P(-1,0..N-1). 4x4: 1..4 above, 5..8 above-right,
// 9..12 left; 8x8: 1..8, 9..16, 17..24 (filtered); 16x16: 1..16, 17..32.
// Unusable samples hold the mid sample value; unusable above-right samples
// repeat the last above sample.
#pragma once

#include "zartypes.h"

struct Macroblock;

// Gatherers of a 4x4 or 8x8 block at sample offsets (block_x, block_y) in
// the macroblock (low four bits used): left usable, up usable, and up, left
// and corner all usable.
typedef void (*IntraBlockNeighboursFn)(Macroblock* mb, int plane, int block_x, int block_y,
                                       int* left_available, int* up_available, int* all_available);
// Gatherers of the 16x16 samples: left, up and corner usable.
typedef void (*IntraMbNeighboursFn)(Macroblock* mb, int plane, int* left_available,
                                    int* up_available, int* corner_available);

// Intra 4x4 and 8x8 modes.
enum IntraBlockMode {
  VERT_PRED = 0,
  HOR_PRED = 1,
  DC_PRED = 2,
  DIAG_DOWN_LEFT_PRED = 3,
  DIAG_DOWN_RIGHT_PRED = 4,
  VERT_RIGHT_PRED = 5,
  HOR_DOWN_PRED = 6,
  VERT_LEFT_PRED = 7,
  HOR_UP_PRED = 8,
};
// Intra 16x16 modes.
enum Intra16x16Mode {
  VERT_PRED_16 = 0,
  HOR_PRED_16 = 1,
  DC_PRED_16 = 2,
  PLANE_16 = 3,
};

// --- Neighbour samples ---
// The 4x4 and 8x8 gatherers read the reconstruction's active plane; plane
// only selects the destination array. The 16x16 gatherers read the plane
// given when the slice codes 4:4:4 planes together, else the active plane.
void gather_intra4x4_neighbours(Macroblock* mb, int plane, int block_x, int block_y,
                                int* left_available, int* up_available, int* all_available);
void gather_intra4x4_neighbours_mbaff(Macroblock* mb, int plane, int block_x, int block_y,
                                      int* left_available, int* up_available, int* all_available);
void gather_intra8x8_neighbours(Macroblock* mb, int plane, int block_x, int block_y,
                                int* left_available, int* up_available, int* all_available);
void gather_intra8x8_neighbours_mbaff(Macroblock* mb, int plane, int block_x, int block_y,
                                      int* left_available, int* up_available, int* all_available);
void gather_intra16x16_neighbours(Macroblock* mb, int plane, int* left_available, int* up_available,
                                  int* corner_available);
void gather_intra16x16_neighbours_mbaff(Macroblock* mb, int plane, int* left_available,
                                        int* up_available, int* corner_available);
// The reference sample filter of 8x8 prediction, in place on a 25-entry array.
void filter_intra8x8_neighbours(imgpel* samples, int corner_available, int up_available,
                                int left_available);

// --- Predictions ---
// Write intra4x4_predictions, intra8x8_predictions or intra16x16_predictions
// [plane][mode] of the macroblock's slice from the gathered samples. Only DC
// looks at the flags; callers ask only for modes whose samples are usable.
// In PSIP slices the DC of a block with its PSIP flag set is the PSIP
// prediction. A mode out of range ends the run (internal error, -1).
// block_x, block_y: the 4x4 block's offsets in the macroblock (for PSIP).
void predict_intra4x4_mode(Macroblock* mb, int plane, int mode, int block_x, int block_y,
                           int left_available, int up_available);
void predict_intra8x8_mode(Macroblock* mb, int plane, int mode, int left_available,
                           int up_available);
void predict_intra16x16_mode(Macroblock* mb, int plane, int mode, int left_available,
                             int up_available);

// Builders of single modes: one prediction buffer (rows) from one sample array.
// One 4x4 or 8x8 (size) mode; DC without either side is the substituted
// (mid) value samples[1].
void predict_intra_block(int size, int mode, imgpel** pred, const imgpel* samples,
                         int left_available, int up_available);
template <int Size>
inline void predict_intra_block_dc(imgpel** pred, const imgpel* samples, int left_available,
                                   int up_available) {
  predict_intra_block(Size, DC_PRED, pred, samples, left_available, up_available);
}
// A mode whose samples are all usable.
template <int Size, int Mode>
inline void predict_intra_block_mode(imgpel** pred, const imgpel* samples) {
  predict_intra_block(Size, Mode, pred, samples, 1, 1);
}
inline constexpr auto& predict_intra4x4_dc = predict_intra_block_dc<4>;
inline constexpr auto& predict_intra4x4_diag_down_left = predict_intra_block_mode<4, DIAG_DOWN_LEFT_PRED>;
inline constexpr auto& predict_intra4x4_diag_down_right = predict_intra_block_mode<4, DIAG_DOWN_RIGHT_PRED>;
inline constexpr auto& predict_intra4x4_vertical_right = predict_intra_block_mode<4, VERT_RIGHT_PRED>;
inline constexpr auto& predict_intra4x4_horizontal_down = predict_intra_block_mode<4, HOR_DOWN_PRED>;
inline constexpr auto& predict_intra4x4_vertical_left = predict_intra_block_mode<4, VERT_LEFT_PRED>;
inline constexpr auto& predict_intra4x4_horizontal_up = predict_intra_block_mode<4, HOR_UP_PRED>;
inline constexpr auto& predict_intra8x8_horizontal = predict_intra_block_mode<8, HOR_PRED>;
inline constexpr auto& predict_intra8x8_dc = predict_intra_block_dc<8>;
inline constexpr auto& predict_intra8x8_diag_down_left = predict_intra_block_mode<8, DIAG_DOWN_LEFT_PRED>;
inline constexpr auto& predict_intra8x8_diag_down_right = predict_intra_block_mode<8, DIAG_DOWN_RIGHT_PRED>;
inline constexpr auto& predict_intra8x8_vertical_right = predict_intra_block_mode<8, VERT_RIGHT_PRED>;
inline constexpr auto& predict_intra8x8_horizontal_down = predict_intra_block_mode<8, HOR_DOWN_PRED>;
inline constexpr auto& predict_intra8x8_vertical_left = predict_intra_block_mode<8, VERT_LEFT_PRED>;
inline constexpr auto& predict_intra8x8_horizontal_up = predict_intra_block_mode<8, HOR_UP_PRED>;
void predict_intra16x16_dc(imgpel** pred, const imgpel* samples, int left_available,
                           int up_available);
// max_value: the largest sample value of the plane.
void predict_intra16x16_plane(imgpel** pred, const imgpel* samples, int max_value);

// --- Residuals of a chosen 4x4 or 8x8 prediction ---
// Copies the block's prediction into the macroblock prediction and stores
// source minus prediction in the macroblock prediction error. source: rows
// from the block's first source row; mb_pred, mb_pred_error: rows from the
// block's row in the macroblock; src_x: the block's source column; block_x:
// its column in the macroblock.
void compute_intra4x4_residual(const imgpel* const* source, const imgpel* const* pred,
                               imgpel** mb_pred, int** mb_pred_error, int src_x, int block_x);
void compute_intra8x8_residual(const imgpel* const* source, const imgpel* const* pred,
                               imgpel** mb_pred, int** mb_pred_error, int src_x, int block_x);
