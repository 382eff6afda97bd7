// Rate control of a component: the generic layer (bit counters of the
// picture and the basic unit, the macroblock MADs, the buffer and the
// budget left) and the calls the encoder makes at the sequence, GOP,
// picture and macroblock. The quadratic model behind them is rc_quadratic.
// Everything here is a no-op while RCUpdateMode is 4.
#pragma once

#include <cstdint>

#include "zartypes.h"

struct VideoParams;
struct InputParams;
struct Macroblock;
struct GenericRateControl;

// --- Records ---

// The current generic and quadratic states, and the two spare copies of
// each when RDPictureDecision is set, MbInterlace is 2 or PicInterlace is 2;
// nothing with RCUpdateMode 4. The release frees the same and clears the
// pointers.
void alloc_rate_control(VideoParams* p_Vid, InputParams* p_Inp);
void free_rate_control(VideoParams* p_Vid, InputParams* p_Inp);
// Copies every field and FrameSizeInMbs entries of MADofMB; the destination
// keeps its own array.
void copy_rc_generic_state(VideoParams* p_Vid, GenericRateControl* dst,
                           const GenericRateControl* src);

// --- Sequence, GOP and picture ---

// The quadratic model's functions and start values (InitialQP 0 is chosen
// from the bits per pixel and written back).
void init_rc_sequence(VideoParams* p_Vid, InputParams* p_Inp);
// The budget of the GOP that an I picture starts (by RCUpdateMode and
// IDRPeriod: at every IDR picture, or once for the sequence).
void init_rc_gop(VideoParams* p_Vid, InputParams* p_Inp);
// Set-up and QP of a frame picture, of the first and of the second field of
// a pair (with the bits the first field took); each sets the picture QP
// (and, but for the second field, the coding-order frame's QP).
void start_picture_rate_control(VideoParams* p_Vid, InputParams* p_Inp);
void start_rate_control_first_field(VideoParams* p_Vid, InputParams* p_Inp);
void start_rate_control_second_field(VideoParams* p_Vid, InputParams* p_Inp, int first_field_bits);
// Repeated picture passes: back to the state of the picture start (copy 1)
// with the target weighted by `weight`; copy 2 keeps the kept candidate's
// state.
void reinit_picture_rate_control(VideoParams* p_Vid, InputParams* p_Inp, float weight);
void save_rate_control_state(VideoParams* p_Vid, InputParams* p_Inp);
void restore_rate_control_state(VideoParams* p_Vid, InputParams* p_Inp);

// --- Macroblocks ---

// The QP of a macroblock (`prev_mb_addr` its predecessor in the slice, -1
// for none): the picture QP, or at basic-unit level in P pictures the QP of
// the basic unit, decided when one has just been completed; clipped to
// [-QpBdOffsetY, 51].
int compute_mb_rate_control_qp(Macroblock* mb, int prev_mb_addr);
// The written macroblock's header and texture bits, stored in VideoParams
// and added to the picture's and the basic unit's counters.
void accumulate_mb_rate_bits(Macroblock* mb);
// Slice-header bits, counted as header bits of the picture and basic unit.
void add_rate_control_bits(VideoParams* p_Vid, InputParams* p_Inp, int bits);

// Source minus prediction of a 16x16 luma block: `source` rows from the
// macroblock's row, its column `source_x`; `prediction` rows from 0.
void compute_mb_difference(int32_t diff[16][16], imgpel** source, int source_x,
                           imgpel** prediction);
// Sum of the 256 absolute differences.
int compute_mb_mad(const int32_t diff[16][16]);
// The decided macroblock's MAD (from its slice's mb_diff) into MADofMB and
// the basic unit's sum.
void record_mb_mad(Macroblock* mb);
// Mean absolute difference of the picture: the MADofMB sum over
// FrameSizeInMbs x 256 samples.
double frame_mad(const VideoParams* p_Vid);
