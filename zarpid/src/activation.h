// Parameter-set activation for a slice: the picture parameter set it names,
// the sequence parameter set of the slice's kind (plain or subset), the depth
// parameter set of 3D-video slices, and the entropy-mode readers.
#pragma once

#include "global.h"

// Activates the slice's PPS and SPS and copies them into the slice. Returns 1
// when the slice can be decoded; 0 (after a message) when the PPS or the SPS
// that it names is not valid, in which case nothing is activated and the
// slice is to be skipped.
int use_slice_parameter_sets(Slice* currSlice);
// The element readers of the slice's partitions, by the entropy coding of
// its active PPS.
void set_entropy_readers(Slice* currSlice);

// Makes sps the active SPS: geometry, bit depths, the buffer set and the
// reference picture buffer of its layer. A picture still being decoded is
// finished before anything changes.
void switch_active_sps(VideoParams* p_Vid, SeqParamSet* sps);

void use_slice_depth_param_set(Slice* currSlice);
void switch_active_dps(VideoParams* p_Vid, DepthParamSet* dps);

// The SPS of the slice's kind that pps names: from the SPS table for a slice
// without a NAL unit header extension, else the SPS part of the subset SPS.
// Null when that entry is not valid.
SeqParamSet* lookup_slice_sps(VideoParams* p_Vid, const Slice* currSlice, const PicParamSet* pps);

// Finishes the picture being decoded before other sets become active; a
// picture whose collected slices are still to be decoded stays (they activate
// their own sets again when they are decoded).
void finish_picture_for_new_sets(VideoParams* p_Vid);
// True when activating the sets the slice names would set the buffers up
// anew (another picture size, format or buffer size): such a slice cannot
// join the picture being collected, whose slices are decoded first.
bool slice_sets_resize_buffers(Slice* currSlice);

// Ends the run (500) when a picture of mbs macroblocks is larger than the
// input stream can code.
void check_picture_size_against_input(const VideoParams* p_Vid, int64_t mbs);

// Vertical motion-vector range in quarter samples for a level.
int level_vertical_mv_range(int level_idc);

// Fuzz builds end an input (exit 500) once the macroblocks it made (decoded,
// concealed with their pictures, filled into frame_num gaps) pass a fixed
// budget, so that each input stays cheap; the program itself has no such
// bound, since a few bytes can rightly code many skipped macroblocks.
#ifdef ZAR_FUZZ
void charge_macroblock_work(VideoParams* p_Vid, int64_t mbs);
void charge_picture_work(VideoParams* p_Vid, int64_t mbs);
#else
inline void charge_macroblock_work(VideoParams*, int64_t) {}
inline void charge_picture_work(VideoParams*, int64_t) {}
#endif
