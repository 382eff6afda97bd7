// Weight tables of a slice before its macroblocks are decoded: explicit
// bi-predictive weights, implicit weights from picture order counts, the
// field tables of MBAFF frames and the weights that depth slices derive from
// the depth ranges of their pictures.
#pragma once

#include <cstdint>

#include "global.h"

// Completes pred_weight, pred_offset and bipred_weight for the slice (and
// the denominators where implicit or depth-range weights apply).
void compute_weighted_prediction_params(Slice* currSlice);

// Depth-range weights of every entry below each list's size: luma weight and
// offset from the z near and z far of the current and the reference picture,
// chroma the defaults. Entries with a degenerate depth range (a zero
// divisor) keep the default weight and offset 0.
void set_depth_range_wp_weights(Slice* currSlice, const int default_weights[3],
                                int16_t weights[2][MAX_REFERENCE_PICTURES][3],
                                int16_t offsets[2][MAX_REFERENCE_PICTURES][3]);
