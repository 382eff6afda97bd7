// Intra mode decisions: the 4x4 block deciders and the intra 4x4
// macroblock, the intra 16x16 deciders and coders, depth intra skip, the
// chroma intra predictions with their mode choosers, and the intra block
// distortion measures. Costs are in the units of the q5 lambdas: every
// distortion is its sum times 32, J = D + lambda x R formed in 64 bits and
// saturated to the distblk maximum.
#pragma once

#include <cstdint>

#include "zartypes.h"

struct Macroblock;
struct Slice;
struct InputParams;
struct VideoParams;

// --- Distortion measures (sum x 32; an early stop returns the bound) ---
// 4x4 and 8x8: source rows from the block's first source row at column x,
// prediction rows from row 0, column 0.
distblk sad_4x4_bounded(VideoParams* p_Vid, imgpel** source, imgpel** prediction, int x,
                        distblk bound);
distblk sse_4x4_bounded(VideoParams* p_Vid, imgpel** source, imgpel** prediction, int x,
                        distblk bound);
// The 4x4 Hadamard sum; it never stops early.
distblk satd_4x4_bounded(VideoParams* p_Vid, imgpel** source, imgpel** prediction, int x,
                         distblk bound);
distblk measure_block8x8_sad(VideoParams* p_Vid, imgpel** source, imgpel** prediction, int x,
                             distblk bound);
distblk measure_block8x8_sse(VideoParams* p_Vid, imgpel** source, imgpel** prediction, int x,
                             distblk bound);
distblk measure_block8x8_satd(VideoParams* p_Vid, imgpel** source, imgpel** prediction, int x,
                              distblk bound);
// 16x16: the source sample (x, y) is source[src_luma_row + y][luma_x + x].
distblk measure_block16x16_sad(Macroblock* mb, imgpel** source, imgpel** prediction, distblk bound);
distblk measure_block16x16_sse(Macroblock* mb, imgpel** source, imgpel** prediction, distblk bound);
distblk measure_block16x16_satd(Macroblock* mb, imgpel** source, imgpel** prediction,
                                distblk bound);
// The Slice's block4x4_distortion, block8x8_distortion and
// mb16x16_distortion by MDDistortion (0 SAD, 1 SSE, else Hadamard).
void install_intra_distortion(Slice* slice, const InputParams* p_Inp);
// Every intra member of the mode decision: the 4x4 block decider and its
// rate-distortion cost, the fast 16x16 decision, the chroma cost chooser,
// and the distortions. For the slice set-up of the decision.
void install_intra_decisions(Slice* slice);

// --- Shared rules ---
// Whether the Intra4x4*Disable keys leave a 4x4 mode (IntraDisableInterOnly
// keeps every mode in I and SI slices).
bool intra4x4_mode_allowed(const Slice* slice, int mode);
// Whether the Intra16x16*Disable keys leave a 16x16 mode.
bool intra16x16_mode_allowed(const Slice* slice, int mode);
// The 4x4 mode of the block at luma sample (block_x, block_y) of the
// macroblock predicted from its neighbours A and B (2 when either is not
// available, always 2 in PSIP slices).
int intra4x4_most_probable_mode(Macroblock* mb, int block_x, int block_y);
// Offset of an intra 16x16 mb_type: 1 (13 with luma AC) + 4 x chroma pattern + mode.
int intra16x16_mb_type_offset(int cbp, int mode);
// The coded value of a 4x4 or 8x8 mode: -1 for the most probable mode, else
// its index among the other eight.
inline int coded_intra_mode(int mode, int most_probable) {
  return mode == most_probable ? -1 : mode < most_probable ? mode : mode - 1;
}

// --- Intra 4x4 ---
// Trial-codes one mode of the 4x4 block at luma sample (block_x, block_y)
// (the prediction and residual in mb_prediction and mb_pred_error) and
// returns J; *nonzero gets the coded flag. A distortion reaching bound is
// returned without rate.
distblk intra4x4_mode_rd_cost(Macroblock* mb, int* nonzero, int block_x, int block_y, int mode,
                              int lambda, int predicted_mode, distblk bound);
// The same for 4:4:4: with joint coding planes 1 and 2 are coded and counted
// too; no bound.
distblk intra4x4_mode_rd_cost_444(Macroblock* mb, int* nonzero, int block_x, int block_y, int mode,
                                  int lambda, int predicted_mode, distblk bound);
// Deciders of 4x4 block b4 of 8x8 block b8: choose, code and record the
// mode; return the plane-0 coded flag, *cost the chosen J (DISTBLK_MAX when
// no mode ran).
int choose_intra4x4_modes_rd(Macroblock* mb, int b8, int b4, int lambda, distblk* cost);
int choose_intra4x4_modes_rd_444(Macroblock* mb, int b8, int b4, int lambda, distblk* cost);
int choose_intra4x4_modes(Macroblock* mb, int b8, int b4, int lambda, distblk* cost);
int choose_intra4x4_modes_444(Macroblock* mb, int b8, int b4, int lambda, distblk* cost);
// The intra 4x4 macroblock through the Slice's intra4x4_block_decision:
// returns the luma coded-block pattern, *cost the total.
int code_intra4x4_mb(Macroblock* mb, int lambda, distblk* cost);

// --- Intra 16x16 and depth intra skip ---
// Sets i16_mode to the mode of least prediction distortion; returns it.
distblk decide_intra16x16_mode_fast(Macroblock* mb);
// Clears the 8x8 transform flag and runs the Slice's intra16x16_fast_decision.
distblk decide_intra16x16_by_cost(Macroblock* mb);
// The Slice's intra16x16_mb_decision: choose the mode and code the luma
// residual; return the luma pattern (the 4:4:4 form sets every plane's).
int code_intra16x16_mb(Macroblock* mb, int lambda);
int code_intra16x16_mb_rd(Macroblock* mb, int lambda);
int code_intra16x16_mb_444(Macroblock* mb, int lambda);
// Depth intra skip: derives the direction and codes the candidate; returns
// the pattern it leaves in cbp, DISTBLK_MAX when the candidate may not be used.
int code_depth_intra_skip_mb(Macroblock* mb);
// The depth intra skip direction from the two neighbour lines (16 samples
// each), their availability and the neighbours' 16x16 modes (4 when not
// intra 16x16).
int depth_intra_skip_direction(const imgpel* left, const imgpel* up, int left_available,
                               int up_available, int left_mode, int up_mode);

// --- Chroma ---
// Predictions of the four chroma modes of Cb and Cr into
// intra16x16_predictions[1 + component][mode]; the outputs (each may be
// null) get the availability above, left and above-left. With RDOptimization
// 0 the Slice's fast chooser picks the mode.
void predict_chroma_intra_modes(Macroblock* mb, int* up, int* left, int* corner);
void predict_chroma_intra_modes_mbaff(Macroblock* mb, int* up, int* left, int* corner);
// Least distortion: left holds the flags of the upper and lower halves.
void decide_chroma_intra_mode_fast(Macroblock* mb, int up, const int* left, int corner);
void decide_chroma_intra_mode_fast_mbaff(Macroblock* mb, int up, const int* left, int corner);
// Mode bits (ue(v) lengths) times lambda plus distortion; lambda: the third
// motion lambda of the decision (q5).
void decide_chroma_intra_mode_by_cost(Macroblock* mb, int lambda);
void decide_chroma_intra_mode_by_cost_mbaff(Macroblock* mb, int lambda);
