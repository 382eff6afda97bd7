// Intra 8x8 macroblocks: the four 8x8 luma blocks are decided and coded in
// turn, each predicted from the reconstruction of the blocks before it.
// Every block decider tries the nine 8x8 modes its neighbours allow (DC
// always; vertical, diagonal down-left and vertical-left with the row above;
// horizontal and horizontal-up with the left column; the rest with both and
// the corner), by full rate-distortion cost or by prediction cost, and
// leaves the chosen mode coded: levels in the Slice's coeff_lists,
// reconstruction in the picture, prediction in mb_prediction.
//
// Lambdas are the mode-decision lambdas in 1/32 units; costs are formed in
// 64 bits and saturated to DISTBLK_MAX. The coded form of a chosen mode is
// coded_intra_mode (intra_decide.h).
#pragma once

#include "zartypes.h"

struct Macroblock;
struct Slice;

// Rounding-adjustment slots of the 8x8 trials: the coder writes slot 13,
// the kept trial is held in slot 14.
constexpr int INTRA8X8_ROUNDING_SLOT = 13;
constexpr int INTRA8X8_KEPT_ROUNDING_SLOT = 14;

// The most probable mode of 8x8 block block8x8 (0..3, raster order): DC (2)
// when the left or upper neighbour is unusable (outside the picture or
// slice, or not intra under constrained intra prediction), else the smaller
// of their modes; neighbours inside the macroblock are read from the 8x8
// mode map, the others from the 4x4 mode map. Always DC in PSIP slices.
int intra8x8_most_probable_mode(Macroblock* mb, int block8x8);

// The macroblock loop: runs the Slice's intra8x8_block_decision on blocks
// 0..3 and returns the luma coded-block pattern (with jointly coded 4:4:4
// the patterns of planes 1 and 2 ORed in); *cost = 6 lambda + the block costs.
int decide_intra8x8_mb(Macroblock* mb, int lambda, distblk* cost);

// RD cost of coding block block8x8 with mode (its prediction error already
// in mb_pred_error): distortion + lambda x (mode, PSIP and coefficient bits);
// the distortion alone when it exceeds bound. The trial's coder state is
// put back from the workspace's snap_mb snapshot; *nonzero = the coder's
// result. The 4:4:4 form also codes planes 1 and 2 with joint coding and
// never returns early.
distblk compute_intra8x8_mode_rd_cost(Macroblock* mb, int* nonzero, int block8x8, int mode,
                                      int lambda, distblk bound, int most_probable_mode);
distblk compute_intra8x8_mode_rd_cost_444(Macroblock* mb, int* nonzero, int block8x8, int mode,
                                          int lambda, distblk bound, int most_probable_mode);

// Block deciders: return the coded result of the chosen mode (non-zero
// levels in plane 0), *cost its cost. RD forms keep the cheapest trial (the
// most probable mode wins equal costs); prediction-cost forms charge lambda
// (luma-only; 0 in the 4:4:4 form) for the most probable mode and 4 lambda
// for any other, plus the prediction distortion, ties keeping the earlier.
int choose_intra8x8_mode_rd(Macroblock* mb, int block8x8, int lambda, distblk* cost);
int choose_intra8x8_mode(Macroblock* mb, int block8x8, int lambda, distblk* cost);
int decide_intra8x8_block_rd_444(Macroblock* mb, int block8x8, int lambda, distblk* cost);
int decide_intra8x8_block_444(Macroblock* mb, int block8x8, int lambda, distblk* cost);

// Installs the Slice's intra8x8_mode_rd_cost_fn and intra8x8_block_decision
// by colour format (4:4:4 or not) and RDOptimization (0 or not); the slice
// set-up of the mode decision calls it.
void install_intra8x8_decision(Slice* slice);
