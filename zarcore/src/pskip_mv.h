// The P_Skip motion vector (H.264 8.4.1.1), shared by the encoder and the
// decoder. Each program gathers the neighbours A, B, C of the 16x16 block
// (C already replaced by D) and the motion records of the picture being
// coded; the macroblock's installed vector predictor gives the median case.
#pragma once

#include "mv_prediction.h"
#include "zartypes.h"

// (0, 0) when A or B is unavailable, or when A or B has list-0 reference 0
// with a zero vector (field/frame adjusted to the current macroblock: a frame
// neighbour of a field macroblock halves its vertical component and doubles
// its reference, a field neighbour of a frame macroblock does the opposite);
// otherwise the predicted vector of list 0, reference 0, for the 16x16 block.
Mv derive_p_skip_vector(const MvpMacroblock* mb, const MvpNeighbour nb[3],
                        const MotionRecord* const* motion);
