// The slice coder: one slice from its set-up through the macroblock loop to
// its NAL units, the MBAFF pair loop, the luminance-compensation trial of a
// macroblock and the Lagrange-multiplier set-ups the slice installs.
#pragma once

#include "global.h"

// --- Slices ---

// Codes one slice of slice group `slice_group`; coded_mbs_before: the
// macroblocks of the picture coded by the slices before. Returns the
// macroblocks of this slice and leaves the picture's current macroblock
// address at the last of them.
int encode_slice(VideoParams* p_Vid, int slice_group, int coded_mbs_before);
// The same for MBAFF frames, macroblock pair by pair.
int encode_slice_mbaff(VideoParams* p_Vid, int slice_group, int coded_mbs_before);

// Slice headers of every partition (and the CABAC start); returns their bits.
int begin_slice(Slice* currSlice, CodingStatistics* stats);
// Closes the slice whose last macroblock is currMB into its NAL units.
void finish_slice(Macroblock* currMB, int last_slice_of_picture, CodingStatistics* stats);
// One NalUnit per partition that holds data, with the NAL header values of
// the picture; field: 1 for a bottom field, else 0.
void fill_slice_nal_units(Slice* currSlice, int field);
// nal_unit_type of the slice's partition `partition`.
int slice_nal_unit_type(const Slice* currSlice, int partition);

void set_bipred_search_flags(VideoParams* p_Vid);
// The view-synthesis distortion scale of a depth slice (ViewSynRDO): the
// base scale from the first view's camera values, the side factor of the
// view and vsd_scale of the depth InputParams.
void set_view_synthesis_scale(Slice* currSlice);

// One MBAFF pair from its top address: the frame and field trials, the
// decision and the writing. Returns the macroblocks kept in the slice (0 or
// 2: a pair that does not fit a size-limited slice is taken out whole) and
// sets *end_of_slice when the slice ends with the pair.
int code_mbaff_pair(Slice* currSlice, Macroblock** currMB, int top_addr, int* end_of_slice);

// --- A macroblock's decision ---

// Mode decision with the luminance-compensation trials when the slice allows
// them, then apply_pending_mb_decision.
void try_luminance_compensation_mb(Macroblock* currMB);
// Makes the decision of choose_mb_mode final, exactly once: the QP
// settlement, the slice's apply_best_mb_decision_fn (which in MBAFF frames
// and multi-QP RDOQ also fills the RD store), the rate-control MAD and the
// refresh map. The decisions that apply themselves end with it.
void apply_mb_decision(Macroblock* currMB);
// The slice coder's step after choose_mb_mode in every path (plain,
// RDO-quantised, MBAFF trials): apply_mb_decision unless the slice's
// decision applied itself.
void apply_pending_mb_decision(Macroblock* currMB);
void save_alc_decision(Macroblock* currMB);
void restore_alc_decision(Macroblock* currMB);
// The search settings of the compensated trial, and their restoration.
void setup_alc_search(Macroblock* currMB);
void restore_alc_search(Macroblock* currMB);

// --- Lagrange multipliers (lambda.cpp) ---

// The set_lambdas members: with and without RD optimisation; both end with
// update_chroma_me_lambdas.
void set_lambdas_for_rdo(Slice* currSlice);
void set_lambdas_without_rdo(Slice* currSlice);
void update_chroma_me_lambdas(Slice* currSlice);
// Multiplies the mode-decision lambda of (slice-type index, qp) by factor
// and derives the motion lambdas from it.
void rescale_lambda_entry(VideoParams* p_Vid, int type_index, int qp, double factor);
// The largest lambda whose cost products stay within 32 bits.
void compute_max_lambda(VideoParams* p_Vid, double* max_lambda);
