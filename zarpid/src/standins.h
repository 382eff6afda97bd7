// Stand-ins for decoder steps that are not built yet.
//
// Each function below takes the place of the step named in its comment and
// does the least the start-up, the picture loop and the shut-down need. When
// the real step is built, its caller switches to it and the stand-in leaves
// this header and standins.cpp.
//
// Records in global.h that carry only what is used so far and grow with the
// steps that fill them: Macroblock (macroblock layer), DecodedPictureBuffer
// and StorablePicture (reference picture buffer), SnrRecord (quality measures), ToneMapping (SEI
// messages), the BufferSet members qp_tables_ready, disparity_tables and the
// depth resamplers (dequantisation, camera parameters, resampling), and the
// flat MotionInfoContextSet / TextureInfoContextSet arrays (CABAC contexts).
#pragma once

#include <cstdint>

#include "global.h"

// flush_dpb of the reference picture buffer: writes out and empties the
// layer's buffer. Nothing is stored yet, so nothing is written.
void standin_flush_layer_dpb(VideoParams* p_Vid, int layer);

// Release of the reference picture buffer contents (free_dpb), of the
// concealment state and of the unpaired-field buffer; here the picture
// records that the picture set-up stand-in made.
void standin_release_decoding_state(VideoParams* p_Vid);

// Creation of the unpaired-field buffer.
void standin_init_decoding_state(VideoParams* p_Vid);

// exit_picture (picture completion): finishes the picture being decoded when
// a parameter set in use is replaced. No picture is decoded yet; the current
// picture is only let go (its record is released with the next picture).
void standin_exit_picture(VideoParams* p_Vid);

// The final report and the statistics files.
void standin_final_report(VideoParams* p_Vid);

// PiLC_InitNoBuffer of the template luminance-compensation module.
void standin_PiLC_InitNoBuffer();

// init_qp_process / init_qp_process_depth: the dequantisation tables of a buffer set.
int64_t standin_init_qp_tables(VideoParams* p_Vid, BufferSet* set);
void standin_free_qp_tables(BufferSet* set);

// Depth additions of init_global_buffers_depth: camera values and
// depth-to-disparity tables, and the depth resamplers (initSampleResize).
// Only the acquisition index of the active 3D-video SPS extension is taken.
int64_t standin_init_depth_tools(VideoParams* p_Vid, BufferSet* set);
void standin_free_depth_tools(BufferSet* set);

// The view-synthesis pictures of a buffer set (picture release of the
// reference picture buffer).
void standin_free_view_synthesis_pictures(BufferSet* set);

// The motion-compensation buffers of a slice.
void standin_alloc_mc_buffers(Slice* currSlice);
void standin_free_mc_buffers(Slice* currSlice);

// ---------------------------------------------------------------- slice header and activation

// get_view_order_index (picture set-up): position of view_id in the view list
// of the active subset SPS, searched from the last entry down; -1 when absent,
// 0 without an active subset SPS.
int standin_get_view_order_index(VideoParams* p_Vid, int view_id);

// alloc_ref_pic_list_reordering_buffer_dec / free_ref_pic_list_reordering_buffer_dec
// (reference list modification): the command arrays of a slice, list 0 for
// P, SP and B slices and list 1 for B slices (by current_slice_type), each of
// num_ref_idx_active + 1 entries; the view-index arrays take the same count,
// at least 3. The sizes are recorded in the slice.
void standin_alloc_ref_pic_list_reordering_buffer(Slice* currSlice);
void standin_free_ref_pic_list_reordering_buffer(Slice* currSlice);

// The four copy functions of slice-header prediction; nothing is copied yet.
void standin_copy_predicted_slice_header(Slice* currSlice, int source);
void standin_copy_predicted_ref_list_modification(Slice* currSlice, int source);
void standin_copy_predicted_pred_weight_table(Slice* currSlice, int source);
void standin_copy_predicted_dec_ref_pic_marking(Slice* currSlice, int source);

// The CABAC end-of-slice test and partition reader (CABAC readers); both
// report the end of the data.
int standin_cabac_end_of_slice(Slice* currSlice);
int standin_cabac_partition_element(Macroblock* currMB, SyntaxElementData* se,
                                    SliceDataPartition* dp);

// compute_max_dpb_size_all_sps (reference picture buffer): the largest DPB
// size over all valid SPS and subset SPS; a max_dec_frame_buffering above the
// level's size ends the run (500).
int standin_compute_max_dpb_size_all_sps(VideoParams* p_Vid);
// init_dpb_dec / re_init_dpb: mark the layer's buffer set up for the active
// SPS and take its num_ref_frames.
void standin_init_dpb(VideoParams* p_Vid, DecodedPictureBuffer* p_Dpb);
void standin_re_init_dpb(VideoParams* p_Vid, DecodedPictureBuffer* p_Dpb);

// ercInit / ercReset of error concealment.
void standin_erc_init(VideoParams* p_Vid, int width, int height, int on);
void standin_erc_reset(VideoParams* p_Vid, int mb_count, int segment_count, int width);

// Per-view camera values from the active depth parameter set or the SPS
// (camera parameters), and their copy into the stored frames of the order
// count latest_frame_poc (reference picture buffer).
void standin_compute_camera_values(VideoParams* p_Vid);
void standin_copy_camera_values_to_stored_frames(VideoParams* p_Vid);

// ---------------------------------------------------------------- pictures and slices

// parse_sei_nal_unit (SEI messages): the unit (header byte included) is skipped.
void standin_parse_sei_nal_unit(VideoParams* p_Vid, const byte* unit, int length);

// init_picture (picture set-up): the picture size from the slice's SPS, the
// picture still open finished, prev_ref_frame_num, the picture order count,
// latest_ref_poc and a new dec_picture with the slice's values. Frames and
// bottom fields are counted here, per layer and view order index, in the
// SnrRecord picture_count and in total_picture_count (picture completion
// counts them later). No frame_num gap handling, concealment, macroblock
// reset or header storing.
void standin_init_picture(VideoParams* p_Vid, Slice* currSlice, InputParams* p_Inp);

// prepare_picture_decoding (picture set-up) for the first slice of the list:
// the picture size, pending_pps swapped with the table entry of the slice's
// PPS, the slice's sets activated, frame_number cleared by an IDR picture,
// view_decoded cleared by a base texture picture, the picture-size members
// for its field_pic_flag, structure, and the slice-group maps. No
// MAX_NUM_SLICES test: the slice list is bounded where it is filled.
void standin_prepare_picture_decoding(VideoParams* p_Vid);

// prepare_slice_decoding (picture set-up): the slice's sets become the active
// ones; no lists are built. The modification command arrays are released as
// list modification does.
void standin_prepare_slice_decoding(VideoParams* p_Vid, Slice* currSlice);

// decode_slice_data (picture set-up): no macroblock is decoded.
void standin_decode_slice_data(Slice* currSlice, int read_result);

// finish_picture (picture completion): the picture record is released and
// the pointer becomes null; nothing is stored or written.
void standin_finish_picture(VideoParams* p_Vid, StorablePicture** picture);

// set_slice_scaling_matrices (dequantisation), install_slice_decoders (slice
// decoder installation), start_arithmetic_decoder (CABAC engine): nothing.
void standin_set_slice_scaling_matrices(Slice* currSlice);
void standin_install_slice_decoders(Slice* currSlice);
void standin_start_arithmetic_decoder(ArithDecodingEnvironment* engine, byte* buffer,
                                      int first_byte, int* byte_pos);
