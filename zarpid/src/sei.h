// SEI messages of the decoder: the message loop of an SEI NAL unit, one
// reader per payload type, and the tone mapping that output pictures take.
#pragma once

#include "global.h"
#include "sei_common.h"

// Splits the unit (header byte included, emulation prevention removed) into
// messages and hands each payload to its reader. Damaged units end with a
// warning on standard error at the first message that leaves the unit.
void parse_sei_nal_unit(const byte* unit, int length, VideoParams* p_Vid);

// True when the unit holds a buffering period that names a valid sequence
// parameter set other than the active one: the picture being collected is
// decoded before the unit is read.
bool sei_unit_activates_other_sps(const byte* unit, int length, const VideoParams* p_Vid);

// The readers, each on its own copy of the payload.
void read_sei_buffering_period(const byte* payload, int size, VideoParams* p_Vid);
void read_sei_picture_timing(const byte* payload, int size, VideoParams* p_Vid);
void read_sei_pan_scan_rect(const byte* payload, int size, VideoParams* p_Vid);
void read_sei_recovery_point(const byte* payload, int size, VideoParams* p_Vid);
void read_sei_dec_ref_pic_marking_repetition(const byte* payload, int size, VideoParams* p_Vid);
void read_sei_spare_picture(const byte* payload, int size, VideoParams* p_Vid);
void read_sei_scene_info(const byte* payload, int size, VideoParams* p_Vid);
void read_sei_sub_seq_info(const byte* payload, int size, VideoParams* p_Vid);
void read_sei_sub_seq_layer_characteristics(const byte* payload, int size, VideoParams* p_Vid);
void read_sei_sub_seq_characteristics(const byte* payload, int size, VideoParams* p_Vid);
void read_sei_full_frame_freeze(const byte* payload, int size, VideoParams* p_Vid);
void read_sei_full_frame_snapshot(const byte* payload, int size, VideoParams* p_Vid);
void read_sei_progressive_refinement_start(const byte* payload, int size, VideoParams* p_Vid);
void read_sei_progressive_refinement_end(const byte* payload, int size, VideoParams* p_Vid);
void read_sei_motion_constrained_slice_group_set(const byte* payload, int size,
                                                 VideoParams* p_Vid);
void read_sei_film_grain_characteristics(const byte* payload, int size, VideoParams* p_Vid);
void read_sei_deblocking_filter_display_preference(const byte* payload, int size,
                                                   VideoParams* p_Vid);
void read_sei_stereo_video_info(const byte* payload, int size, VideoParams* p_Vid);
void read_sei_post_filter_hint(const byte* payload, int size, VideoParams* p_Vid);
void read_sei_tone_mapping(const byte* payload, int size, VideoParams* p_Vid);
void read_sei_frame_packing_arrangement(const byte* payload, int size, VideoParams* p_Vid);
void read_sei_multiview_acquisition_info(const byte* payload, int size, VideoParams* p_Vid);
void read_sei_depth_representation_info(const byte* payload, int size, VideoParams* p_Vid);

// Tone mapping: off (start-up), counting a picture against the repetition
// period, and the mapping of a plane through a table of `entries` values
// (samples beyond the table take its last entry).
void reset_tone_mapping(VideoParams* p_Vid);
void update_tone_mapping_repetition(VideoParams* p_Vid);
void apply_tone_mapping_lut(imgpel** destination, imgpel** source, const int* table, int entries,
                            int width, int height);
// The new picture takes the tone mapping in force (a copy of its table) and
// counts against the period; without one it has none.
void take_tone_mapping(VideoParams* p_Vid, StorablePicture* p);
