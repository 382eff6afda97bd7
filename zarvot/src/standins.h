// Stand-ins for the parts of the encoder that are not built yet.
//
// Every record and function below keeps the name and arguments of the code
// that will replace it; each group names what it waits for. A stand-in does
// the least the set-up and release need: nothing, a null result, or freeing a
// record that its caller allocated. When a group is built for real, its
// declarations move to their own header and the bodies leave standins.cpp.
#pragma once

#include <cstdint>

#include "picture_format.h"
#include "zartypes.h"

struct VideoParams;
struct InputParams;
struct Picture;
struct DecodedPictureBuffer;
struct CodingOrderPlan;
struct AcquisitionInfo;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// Parameter-set records (common library): the members the set-up reads.
struct SeqParamSet {
  int is_valid;
  int profile_idc;
  int constrained_set0_flag, constrained_set1_flag, constrained_set2_flag, constrained_set3_flag;
  int level_idc;
  int seq_parameter_set_id;
  int chroma_format_idc;
  int force_yuv400;
  int bit_depth_luma_minus8, bit_depth_chroma_minus8;
  int log2_max_frame_num_minus4;
  int pic_order_cnt_type;
  int log2_max_pic_order_cnt_lsb_minus4;
  unsigned num_ref_frames;
  unsigned pic_width_in_mbs_minus1, pic_height_in_map_units_minus1;
  int frame_mbs_only_flag;
  int mb_adaptive_frame_field_flag;
  int separate_colour_plane_flag;
};

struct PicParamSet {
  int is_valid;
  unsigned pic_parameter_set_id, seq_parameter_set_id;
  int entropy_coding_mode_flag;
  int transform_8x8_mode_flag;
  int chroma_qp_index_offset, cb_qp_offset, cr_qp_offset;
  int deblocking_filter_control_present_flag;
  int constrained_intra_pred_flag;
};

// SEI message set of a component.
struct SeiMessageSet {
  int initialised;
};

// Resampler between two picture sizes.
struct ResizeParams {
  int input_width, input_height;
  int output_width, output_height;
};

// ---------------------------------------------------------------------------
// Functions
// ---------------------------------------------------------------------------

// Source picture files.
void open_source_file(SourceFile* sf);
void close_source_file(SourceFile* sf);
void select_frame_copy_function(VideoParams* p_Vid, PictureFormat* source, PictureFormat* output);
void AllocateFrameMemory(VideoParams* p_Vid, InputParams* p_Inp, PictureFormat* source);
void free_frame_memory(VideoParams* p_Vid);

// Picture resampling: initSampleResize fills a zero-filled record; the release
// frees the record itself (null allowed).
void initSampleResize(ResizeParams* resize, int input_width, int input_height, int output_width,
                      int output_height);
void freeSampleResize(ResizeParams* resize);

// Parameter-set records: releases active_sps and the PPS and DPS lists.
void release_all_parameter_sets(VideoParams* p_Vid);

// Acquisition information of the depth component.
int64_t get_mem_acquisition_info(AcquisitionInfo** info);
void init_acquisition_info(AcquisitionInfo* info);
void free_acquisition_info(AcquisitionInfo* info);

// Template luminance compensation.
void PiLC_Init();

// Encoder configuration (command line, both passes, checks).
void Configure(VideoParams* p_Vid, InputParams* p_Inp, int argc, char** argv, int pass);
void read_slice_group_config(VideoParams* p_Vid, InputParams* p_Inp);

// Profile and level conformance.
void check_level_limits(VideoParams* p_Vid, InputParams* p_Inp);

// Coding-order planning.
void set_poc_type1_params(VideoParams* p_Vid);
CodingOrderPlan* init_seq_structure(VideoParams* p_Vid, InputParams* p_Inp, int64_t* bytes);
void parse_3dv_coding_order(VideoParams* p_Vid, InputParams* p_Inp);
void free_seq_structure(CodingOrderPlan* plan);

// Explicit hierarchy and explicit sequence files.
void init_gop_structure(VideoParams* p_Vid, InputParams* p_Inp);
void parse_explicit_hierarchy(VideoParams* p_Vid, InputParams* p_Inp);
void free_gop_structure(VideoParams* p_Vid);
void open_explicit_sequence_file(VideoParams* p_Vid, InputParams* p_Inp);
void close_explicit_sequence_file(VideoParams* p_Vid);

// Rate control.
void alloc_rate_control(VideoParams* p_Vid, InputParams* p_Inp);
void free_rate_control(VideoParams* p_Vid, InputParams* p_Inp);
void init_rc_sequence(VideoParams* p_Vid, InputParams* p_Inp);

// Quality measures.
void alloc_rgb_planes(VideoParams* p_Vid, InputParams* p_Inp);
void free_rgb_planes(VideoParams* p_Vid);
void set_yuv_to_rgb_coefficients(VideoParams* p_Vid, InputParams* p_Inp);

// Run reports.
void print_banner(VideoParams* p_Vid, InputParams* p_Inp, struct CodingStatistics* stats);
void print_3dv_banner(VideoParams* p_Vid, InputParams* p_Inp, struct CodingStatistics* stats);

// Main loop and shut-down. The shut-down stand-in releases both components
// in the order of the real one, without stream end, flush or reports.
void run_encoding_loop(VideoParams* p_Vid, InputParams* p_Inp, VideoParams* p_VidDepth,
                       InputParams* p_InpDepth);
void shutdown_encoder(VideoParams* p_Vid, InputParams* p_Inp, VideoParams* p_VidDepth,
                      InputParams* p_InpDepth);

// NAL output: returns the bits of the units written at the stream start.
int start_bitstream_output(VideoParams* p_Vid, InputParams* p_Inp);
void terminate_bitstream_output(VideoParams* p_Vid, InputParams* p_Inp);

// Parameter set writer: builds active_sps and the PPS list of the component.
void create_parameter_sets(VideoParams* p_Vid);

// SEI messages.
void InitSEIMessages(VideoParams* p_Vid, InputParams* p_Inp);
void release_sei_messages(VideoParams* p_Vid);

// CABAC context tables.
void init_cabac_stats_and_entropy_tables(VideoParams* p_Vid, InputParams* p_Inp);
void free_cabac_stats(VideoParams* p_Vid);

// Input pre-processing and random intra refresh.
void RandomIntraInit(VideoParams* p_Vid, int width_in_mbs, int height_in_mbs, int window);
void free_random_intra(VideoParams* p_Vid);
int init_input_preprocessing(VideoParams* p_Vid, InputParams* p_Inp);
void free_input_preprocessing(VideoParams* p_Vid);

// Slice groups and the slice layer.
void release_slice_group_maps(VideoParams* p_Vid);
void release_picture_slices(VideoParams* p_Vid, Picture* picture);

// Weighted prediction.
void wpxInitWPXObject(VideoParams* p_Vid);
void release_wpx_object(VideoParams* p_Vid);
void reset_wpx_object(VideoParams* p_Vid, InputParams* p_Inp);

// Decoded picture buffer and reconstruction output.
void init_dpb(VideoParams* p_Vid, DecodedPictureBuffer* p_Dpb);
void release_dpb(DecodedPictureBuffer* p_Dpb);
void release_storable_picture(VideoParams* p_Vid, StorablePicture* picture);
void alloc_unpaired_field_store(VideoParams* p_Vid);
void free_unpaired_field_store(VideoParams* p_Vid);

// The macroblock engine's set-up and release calls (quantisation and
// rounding tables, loss-aware decision, motion search) and the two chroma
// block fetches are stand-ins too; they are declared in macroblock.h,
// mode_decision.h and motion_search.h and defined in standins.cpp.
