// Stand-ins for decoder steps that are not built yet.
//
// Each function below takes the place of the step named in its comment and
// does the least the start-up, the picture loop and the shut-down need. When
// the real step is built, its caller switches to it and the stand-in leaves
// this header and standins.cpp.
//
// Records in global.h that carry only what is used so far and grow with the
// steps that fill them: SnrRecord (quality measures), ToneMapping (SEI
// messages), the BufferSet members disparity_tables and the depth
// resamplers (camera parameters, resampling), and the
// flat MotionInfoContextSet / TextureInfoContextSet arrays (CABAC contexts).
#pragma once

#include <cstdint>

#include "global.h"

// Release of the concealment state and of the unpaired-field buffer; here
// the current picture when one is still open.
void standin_release_decoding_state(VideoParams* p_Vid);

// Creation of the unpaired-field buffer.
void standin_init_decoding_state(VideoParams* p_Vid);

// exit_picture (picture completion): finishes the picture being decoded when
// a parameter set in use is replaced, as standin_finish_picture does.
void standin_exit_picture(VideoParams* p_Vid);

// The final report and the statistics files.
void standin_final_report(VideoParams* p_Vid);

// PiLC_InitNoBuffer of the template luminance-compensation module.
void standin_PiLC_InitNoBuffer();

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
int standin_cabac_end_of_slice(Slice* currSlice, int end_test_allowed);
int standin_cabac_partition_element(Macroblock* currMB, SyntaxElementData* se,
                                    SliceDataPartition* dp);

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
// latest_ref_poc and a new dec_picture (alloc_storable_picture_dec) with the
// slice's values and its marking commands. Frames and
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

// finish_picture (picture completion): the picture is stored in its layer's
// buffer (store_decoded_picture) after its picture numbers are computed as
// compute_pic_nums does (reference list initialisation); no deblocking, no
// console line. The pointer becomes null.
void standin_finish_picture(VideoParams* p_Vid, StorablePicture** picture);

// install_slice_decoders (slice decoder installation), start_arithmetic_decoder
// (CABAC engine): nothing.
void standin_install_slice_decoders(Slice* currSlice);
void standin_start_arithmetic_decoder(ArithDecodingEnvironment* engine, byte* buffer,
                                      int first_byte, int* byte_pos);

// ---------------------------------------------------------------- macroblock layer

// set_coded_block_flag_reader (CABAC residual): no reader is installed yet.
void standin_set_coded_block_flag_reader(Macroblock* currMB, int chroma_format_idc);

// The CABAC readers of mb_qp_delta, the intra prediction modes and the I_PCM
// samples (CABAC readers). The element readers give 0, -1 (predicted mode)
// and 0 (DC chroma mode); the I_PCM reader reads nothing.
void standin_readDeltaQp_CABAC(Macroblock* currMB, SyntaxElementData* se,
                               ArithDecodingEnvironment* dep);
void standin_readIntraNxNPredMode_CABAC(Macroblock* currMB, SyntaxElementData* se,
                                        ArithDecodingEnvironment* dep);
void standin_readChromaIntraPredMode_CABAC(Macroblock* currMB, SyntaxElementData* se,
                                           ArithDecodingEnvironment* dep);
void standin_readIpcmSamples_CABAC(Slice* currSlice, SliceDataPartition* dp);

// ---------------------------------------------------------------- reference picture buffer

// output_frame_store (picture output): nothing is written; the frame store
// is marked written.
void standin_output_frame_store(VideoParams* p_Vid, FrameStore* fs, int descriptor);
// output_non_reference_picture (picture output): nothing is written; the
// picture, which the output owns, is released.
void standin_output_non_reference_picture(VideoParams* p_Vid, StorablePicture* p, int descriptor);
// update_frame_number_from_poc and find_snr (quality measures): nothing.
void standin_update_frame_number_from_poc(VideoParams* p_Vid, StorablePicture* p);
void standin_find_snr(VideoParams* p_Vid, StorablePicture* p, int* ref_file);
// pad_picture_borders (picture completion): the borders stay as they are.
void standin_pad_picture_borders(VideoParams* p_Vid, StorablePicture* p);
// compute_pic_nums (reference list initialisation) for the picture about to
// be stored: FrameNumWrap, PicNum and LongTermPicNum of the stored
// references of its view, from its frame_num and structure.
void standin_compute_pic_nums(DecodedPictureBuffer* p_Dpb, const StorablePicture* current);

// Error concealment steps the buffer calls with concealment on: nothing.
void standin_conceal_non_ref_pictures(DecodedPictureBuffer* p_Dpb, int diff);
void standin_shift_concealment_poc_list(DecodedPictureBuffer* p_Dpb, StorablePicture* p);
void standin_conceal_frame_from_dpb_entry(DecodedPictureBuffer* p_Dpb, int pos);
void standin_output_pending_concealed_frame(DecodedPictureBuffer* p_Dpb, int poc, int descriptor);
// The concealment frame store of VideoParams and the missing-POC marker.
void standin_alloc_concealment_store(VideoParams* p_Vid);
void standin_free_concealment_store(VideoParams* p_Vid);
void standin_clear_concealment_missing_poc(VideoParams* p_Vid);
