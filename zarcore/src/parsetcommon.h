// Sequence, picture and depth parameter-set records with their allocation,
// release and comparison. The encoder fills them from its configuration; the
// decoder parses into them (and uses the members marked as read-side only).
#pragma once

#include <cstdint>

#include "zartypes.h"

constexpr int MAX_CPB_CNT = 32;  // schedules of an HRD block
constexpr int MAX_REF_FRAMES_IN_POC_CYCLE = 256;
constexpr int MAX_SLICE_GROUPS = 8;
constexpr int MAX_SCALING_LISTS = 12;  // 6 lists of 4x4, then 6 of 8x8

struct AcquisitionInfo;
struct VideoParams;

// Hypothetical reference decoder block (NAL and VCL copies in the VUI).
struct HrdParams {
  unsigned int cpb_cnt_minus1;  // 0..31
  unsigned int bit_rate_scale;
  unsigned int cpb_size_scale;
  unsigned int bit_rate_value_minus1[MAX_CPB_CNT];
  unsigned int cpb_size_value_minus1[MAX_CPB_CNT];
  unsigned int cbr_flag[MAX_CPB_CNT];
  unsigned int initial_cpb_removal_delay_length_minus1;
  unsigned int cpb_removal_delay_length_minus1;
  unsigned int dpb_output_delay_length_minus1;
  unsigned int time_offset_length;
};

struct VuiParams {
  int aspect_ratio_info_present_flag;
  unsigned int aspect_ratio_idc;
  unsigned int sar_width;
  unsigned int sar_height;
  int overscan_info_present_flag;
  int overscan_appropriate_flag;
  int video_signal_type_present_flag;
  unsigned int video_format;
  int video_full_range_flag;
  int colour_description_present_flag;
  unsigned int colour_primaries;
  unsigned int transfer_characteristics;
  unsigned int matrix_coefficients;
  int chroma_loc_info_present_flag;
  unsigned int chroma_sample_loc_type_top_field;
  unsigned int chroma_sample_loc_type_bottom_field;
  int timing_info_present_flag;
  unsigned int num_units_in_tick;
  unsigned int time_scale;
  int fixed_frame_rate_flag;
  int nal_hrd_parameters_present_flag;
  HrdParams nal_hrd;
  int vcl_hrd_parameters_present_flag;
  HrdParams vcl_hrd;
  int low_delay_hrd_flag;
  int pic_struct_present_flag;
  int bitstream_restriction_flag;
  int motion_vectors_over_pic_boundaries_flag;
  unsigned int max_bytes_per_pic_denom;
  unsigned int max_bits_per_mb_denom;
  unsigned int log2_max_mv_length_vertical;
  unsigned int log2_max_mv_length_horizontal;
  unsigned int num_reorder_frames;
  unsigned int max_dec_frame_buffering;
};

struct SeqParamSet {
  int is_valid;
  int profile_idc;
  int constrained_set0_flag;
  int constrained_set1_flag;
  int constrained_set2_flag;
  int constrained_set3_flag;
  int level_idc;
  int seq_parameter_set_id;
  int chroma_format_idc;
  int force_yuv400;  // copy of ForceYUV400; not written into the stream
  int seq_scaling_matrix_present_flag;
  int seq_scaling_list_present_flag[MAX_SCALING_LISTS];
  int bit_depth_luma_minus8;
  int bit_depth_chroma_minus8;
  int lossless_qpprime_flag;  // lossless_qpprime_y_zero_flag
  int log2_max_frame_num_minus4;
  int pic_order_cnt_type;
  int log2_max_pic_order_cnt_lsb_minus4;
  int delta_pic_order_always_zero_flag;
  int offset_for_non_ref_pic;
  int offset_for_top_to_bottom_field;
  unsigned int num_ref_frames_in_pic_order_cnt_cycle;
  int offset_for_ref_frame[MAX_REF_FRAMES_IN_POC_CYCLE];
  unsigned int num_ref_frames;
  int gaps_in_frame_num_value_allowed_flag;
  unsigned int pic_width_in_mbs_minus1;
  unsigned int pic_height_in_map_units_minus1;
  int frame_mbs_only_flag;
  int mb_adaptive_frame_field_flag;
  int direct_8x8_inference_flag;
  int frame_cropping_flag;
  unsigned int frame_cropping_rect_left_offset;
  unsigned int frame_cropping_rect_right_offset;
  unsigned int frame_cropping_rect_top_offset;
  unsigned int frame_cropping_rect_bottom_offset;
  int vui_parameters_present_flag;
  VuiParams vui_seq_parameters;
  int separate_colour_plane_flag;

  // Read side only; the encoder leaves these zero (its lists live in the
  // quantisation matrices).
  int constrained_set4_flag;
  int scaling_list_4x4[6][16];  // raster order
  int scaling_list_8x8[6][64];
  int use_default_4x4_flag[6];
  int use_default_8x8_flag[6];
  int dpb_size_frames;  // frames of the level's DPB, at most 16
  int layer;            // 0 texture, 1 depth
};

struct PicParamSet {
  int is_valid;
  unsigned int pic_parameter_set_id;
  unsigned int seq_parameter_set_id;
  int entropy_coding_mode_flag;
  int transform_8x8_mode_flag;
  int pic_scaling_matrix_present_flag;
  int pic_scaling_list_present_flag[MAX_SCALING_LISTS];
  // Filled by a reading program; the encoder writes its lists from the
  // quantisation matrices.
  int scaling_list_4x4[6][16];
  int scaling_list_8x8[6][64];
  int use_default_4x4_flag[6];
  int use_default_8x8_flag[6];
  int bottom_field_pic_order_in_frame_present_flag;
  unsigned int num_slice_groups_minus1;
  unsigned int slice_group_map_type;
  unsigned int run_length_minus1[MAX_SLICE_GROUPS];
  unsigned int top_left[MAX_SLICE_GROUPS];
  unsigned int bottom_right[MAX_SLICE_GROUPS];
  int slice_group_change_direction_flag;
  unsigned int slice_group_change_rate_minus1;
  unsigned int pic_size_in_map_units_minus1;
  byte* slice_group_id;  // one entry per map unit, owned; null without slice groups
  byte num_ref_idx_l0_active_minus1;
  byte num_ref_idx_l1_active_minus1;
  byte weighted_pred_flag;
  byte weighted_bipred_idc;
  int pic_init_qp_minus26;
  int pic_init_qs_minus26;
  int chroma_qp_index_offset;
  int cb_qp_offset;
  int cr_qp_offset;                   // written as second_chroma_qp_index_offset by the encoder
  int second_chroma_qp_index_offset;  // read side
  int deblocking_filter_control_present_flag;
  int constrained_intra_pred_flag;
  int redundant_pic_cnt_present_flag;
};

// One depth parameter set (NAL unit type 16).
struct DepthParamSet {
  int is_valid;
  int dep_parameter_set_id;  // 0..31
  int num_views_minus1;
  int source_frame_no;                // texture input_frame_no when the set was made
  AcquisitionInfo* acquisition_info;  // owned
};

// Zeroed records; out of memory ends the program.
SeqParamSet* AllocSPS();
PicParamSet* AllocPPS();
// Also creates the acquisition info with its element defaults.
DepthParamSet* AllocDPS();

// Free the record (and what it owns); the record must not be null.
void ReleaseSPS(SeqParamSet* sps);
void ReleasePPS(PicParamSet* pps);
void ReleaseDPS(DepthParamSet* dps);

// 1 when both records are valid and agree in every member that a decoder
// must watch when a set with an id in use arrives again, else 0.
int CompareSPS(const SeqParamSet* a, const SeqParamSet* b);
int ComparePPS(const PicParamSet* a, const PicParamSet* b);
// The acquisition info counts as equal only when it is the same record.
int CompareDPS(const DepthParamSet* a, const DepthParamSet* b);

// Releases the parameter-set lists and the active SPS of a component.
// Each program defines it over its own VideoParams.
void release_all_parameter_sets(VideoParams* p_Vid);
