// Central records of the decoder: Decoder, InputParams, VideoParams, Slice
// and the records they own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cabac_contexts.h"
#include "level_limits.h"
#include "marking_command.h"
#include "mv_prediction.h"
#include "nalucommon.h"
#include "profiles.h"
#include "resample.h"
#include "sei_common.h"
#include "parsetcommon.h"
#include "picture_format.h"
#include "zartypes.h"

constexpr int MAX_CODED_FRAME_SIZE = 8000000;  // first size of the NalUnit and partition buffers
// The largest NAL unit a valid stream carries: a one-slice picture of the
// largest frame size of any level, each macroblock at its raw size (4:4:4,
// 14 bits: 1344 bytes), emulation prevention adding up to half. The buffers
// grow up to it as units need.
constexpr int MAX_NAL_UNIT_SIZE = LARGEST_MAX_FS * 1344 / 2 * 3 + 4096;
constexpr int MAX_NUM_VIEWS = 16;
constexpr int NUM_LAYERS = 2;  // 0 texture, 1 depth
constexpr int TEXTURE_LAYER = 0;
constexpr int DEPTH_LAYER = 1;
constexpr int MAX_LIST_SIZE = 33;
constexpr int MAX_REFERENCE_PICTURES = 32;
constexpr int MAXSPS = 32;
constexpr int MAXPPS = 256;
constexpr int MAXDPS = 32;
constexpr int MAX_PARTITIONS = 3;
constexpr int INITIAL_SLICE_LIST_SIZE = 16;
constexpr int SLICE_LIST_GROWTH = 16;
constexpr int REF_INTACT_HISTORY_SIZE = 17;
// Zero bytes kept after every payload and RBSP so that reads just past the
// end see zeros.
constexpr int RBSP_PADDING = 16;

enum SliceTypeCode { P_SLICE = 0, B_SLICE = 1, I_SLICE = 2, SP_SLICE = 3, SI_SLICE = 4 };

struct VideoParams;
struct Slice;
struct Macroblock;
struct StorablePicture;
struct FrameStore;
struct DecodedPictureBuffer;
struct AcquisitionInfo;
struct NeighbourPosition;  // mb_access.h
struct ConcealmentState;   // concealment.h

// ---------------------------------------------------------------- parameters

struct InputParams {
  char InputFile[FILE_NAME_SIZE];
  char OutputFileForTexture[FILE_NAME_SIZE];
  char OutputFileForDepth[FILE_NAME_SIZE];
  int WriteUV[NUM_LAYERS];  // keys WriteUVForTexture, WriteUVForDepth
  int OutputRecYUVFile;
  int FileFormat;  // 0 Annex B, 1 RTP
  int RefOffset;
  int POCScale;
  int DisplayDecParams;
  int ConcealMode;
  int RefPOCGap;
  int POCGap;
  int Silent;
  int IntraProfileDeblocking;
  int DecFrmNum;
  int DecodeAllLayers;
  char TextConfigFile[FILE_NAME_SIZE];
  char DepthConfigFile[FILE_NAME_SIZE];
  char CameraFile[FILE_NAME_SIZE];

  // Reference YUV file per layer and view index; empty: none.
  char ref_file_names[NUM_LAYERS][MAX_NUM_VIEWS][FILE_NAME_SIZE];

  PictureFormat output_format;  // cropped picture as written
  PictureFormat source_format;  // decoded picture size
};

// ---------------------------------------------------------------- parameter sets

constexpr int MAX_3DV_COMPONENTS = 2 * MAX_NUM_VIEWS;  // texture and depth per view
constexpr int NONLINEAR_DEPTH_MODEL_SIZE = 256;

// Multiview VUI extension of a subset SPS: per operation point.
struct MvcVuiParams {
  int vui_mvc_num_ops_minus1;  // -1 when absent
  byte* vui_mvc_temporal_id;
  int* vui_mvc_num_target_output_views_minus1;
  int** vui_mvc_view_id;
  byte* vui_mvc_timing_info_present_flag;
  int* vui_mvc_num_units_in_tick;
  int* vui_mvc_time_scale;
  byte* vui_mvc_fixed_frame_rate_flag;
  byte* vui_mvc_nal_hrd_parameters_present_flag;
  byte* vcl_hrd_parameters_present_flag;
  byte* vui_mvc_low_delay_hrd_flag;
  byte* vui_mvc_pic_struct_present_flag;
  HrdParams hrd;  // every HRD block of every operation point, the last one read
};

// Subset SPS (NAL unit type 15): the SPS part and the multiview extension.
// All arrays are owned; the anchor and non-anchor lists exist for views 1 and up.
struct SubsetSeqParamSet {
  SeqParamSet sps;
  int bit_equal_to_one;
  int has_depth;
  int num_views_minus1;  // -1 when the entry holds no extension
  int* view_id;
  int* num_anchor_refs_l0;
  int* num_anchor_refs_l1;
  int** anchor_ref_l0;
  int** anchor_ref_l1;
  int* num_non_anchor_refs_l0;
  int* num_non_anchor_refs_l1;
  int** non_anchor_ref_l0;
  int** non_anchor_ref_l1;
  int num_level_values_signalled_minus1;  // -1 when none
  int* level_idc;
  int* num_applicable_ops_minus1;
  int** applicable_op_temporal_id;
  int** applicable_op_num_target_views_minus1;
  int*** applicable_op_target_view_id;
  int** applicable_op_num_views_minus1;
  int mvc_vui_parameters_present_flag;
  int valid;
  MvcVuiParams MVCVUIParams;
};

// 3D-video extension of a subset SPS (profiles 138 and 139).
struct Sps3dvExtension {
  int valid;
  SubsetSeqParamSet* subset_sps;
  int depth_info_present_flag;
  int acquisition_idc;
  int camera_order[MAX_NUM_VIEWS];
  AcquisitionInfo* acquisition_info;  // owned, created when first read
  int texture_voidx_delta[MAX_NUM_VIEWS];
  int inloop_jvf_flag;
  int thres_for_jvf;
  int reduced_resolution;
  int slice_header_prediction;
  int inside_view_mvp;
  int nonlinear_depth_num;
  byte nonlinear_depth_model[NONLINEAR_DEPTH_MODEL_SIZE];
  int depth_intra_skip_prediction;
  int PSIP;
  int enable_alc_encoder_flag;
};

// ---------------------------------------------------------------- bit reading

struct Bitstream {
  int byte_pos;  // position of the arithmetic decoding engine
  int rbsp_bytes;
  int bit_pos;  // position of the VLC and fixed-length readers
  int length;   // RBSP bytes up to and including the stop bit; bound of every reader
  byte* streamBuffer;
  int buffer_size;  // bytes of streamBuffer, grown by load_rbsp; 0: a fixed buffer of the owner
  int error_flag;
};

struct ArithDecodingEnvironment {
  uint32_t range;
  uint32_t value;
  int32_t bits_left;
  byte* buffer;
  int* byte_pos_ref;
  int length;  // RBSP bytes of the partition: refills beyond them give zeros
};

struct BinContextModel {
  uint16_t state;
  uint8_t MPS;
};

// The sets in the shared layout (cabac_contexts.h).
constexpr int NUM_MOTION_CONTEXTS = CABAC_MOTION_CONTEXTS;
constexpr int NUM_TEXTURE_CONTEXTS = CABAC_TEXTURE_CONTEXTS;
struct MotionInfoContextSet {
  BinContextModel models[NUM_MOTION_CONTEXTS];
};
struct TextureInfoContextSet {
  BinContextModel models[NUM_TEXTURE_CONTEXTS];
};

struct SliceDataPartition;

struct SyntaxElementData {
  int type;  // syntax-element class 0..19
  int value1;
  int value2;
  int len;
  int inf;
  int bits;
  int context;
  void (*element_mapping)(int len, int inf, int* value1, int* value2);
  void (*element_reading)(Macroblock* currMB, SyntaxElementData* se,
                          ArithDecodingEnvironment* dep);
};

struct SliceDataPartition {
  Bitstream* bitstream;
  ArithDecodingEnvironment engine;
  int (*element_reader)(Macroblock* currMB, SyntaxElementData* se, SliceDataPartition* dp);
};

// ---------------------------------------------------------------- NAL units

struct NalUnitHeaderMvcExt {
  int non_idr_flag;
  int priority_id;
  int view_id;
  int temporal_id;
  int anchor_pic_flag;
  int inter_view_flag;
  int reserved_one_bit;
  int is_prefix_nal;
};

struct NalUnitHeader3dvExt {
  int view_idx;
  int depth_flag;
  int non_idr_flag;
  int temporal_id;
  int anchor_pic_flag;
  int inter_view_flag;
};

struct BitstreamFileOps {
  void (*open_file)(VideoParams* p_Vid, const char* name);
  void (*close_file)(VideoParams* p_Vid);
  int (*get_nal_unit)(VideoParams* p_Vid, NalUnit* nalu);
};

constexpr int ANNEXB_BUFFER_SIZE = 524288;

struct AnnexBReader {
  int BitStreamFile;  // low-level handle; -1 when closed
  byte* iobuffer;
  byte* iobufferread;
  int bytesinbuffer;
  int is_eof;
  int iIOBufferSize;
  int first_unit;
  int next_start_code_length;  // 0, 3 or 4
  byte* Buf;                   // work buffer, grown as units need
  int buf_size;
  int max_unit_size;  // longest unit taken (MAX_NAL_UNIT_SIZE)
};

// ---------------------------------------------------------------- slices

struct OldSlice {
  int field_pic_flag;
  unsigned int frame_num;
  int nal_ref_idc;
  unsigned int pic_order_cnt_lsb;
  int delta_pic_order_cnt_bottom;
  int delta_pic_order_cnt[2];
  byte bottom_field_flag;
  byte idr_flag;
  unsigned int idr_pic_id;
  int pps_id;
  int view_id;
  int inter_view_flag;
  int anchor_pic_flag;
  int layer;
};

struct StoredSliceHeader {
  int no_output_of_prior_pics_flag;
  int long_term_reference_flag;
  int adaptive_ref_pic_buffering_flag;
  MarkingCommand* marking_commands;
  int first_mb_in_slice;
  byte colour_plane_id;
  int frame_num;
  int field_pic_flag;
  byte bottom_field_flag;
  int structure;
  int MbaffFrameFlag;
  int idr_pic_id;
  int pic_order_cnt_lsb;
  int delta_pic_order_cnt_bottom;
  int delta_pic_order_cnt[2];
  int redundant_pic_cnt;
  int redundant_slice_ref_idx;
  byte direct_spatial_mv_pred_flag;
  byte num_ref_idx_active[2];
  int* abs_diff_view_idx_minus1[2];  // 3 entries each
  int ref_pic_list_reordering_flag[2];
  int* reordering_of_pic_nums_idc[2];  // MAX_LIST_SIZE entries each
  int* abs_diff_pic_num_minus1[2];
  int* long_term_pic_idx[2];
  short luma_log2_weight_denom;
  short chroma_log2_weight_denom;
  int*** pred_weight;  // [2][32][3]
  int*** pred_offset;  // [2][32][3]
  short wp_rnd_luma;
  short wp_rnd_chroma;
  int cabac_init_idc;
  int sp_for_switch_flag;
  int slice_qs_delta;
  int qs;
  byte disable_deblocking_filter_idc;
  byte slice_alpha_c0_offset;
  byte slice_beta_offset;
  int slice_group_change_cycle;
};

// One slice being decoded. The header members are filled by the slice-header
// reader, the function members by the slice decoder installation.
struct Slice {
  VideoParams* p_Vid;
  InputParams* p_Inp;
  // Entropy coding mode the macroblock readers were installed for.
  int decoders_cabac;

  // NAL unit and header extension
  int nal_unit_type;
  unsigned int nal_reference_idc;
  int svc_extension_flag;  // -1 none, 0 MVC, 1 3D-video
  NalUnitHeaderMvcExt mvc_ext;
  NalUnitHeader3dvExt dv_ext;
  int view_id;
  int inter_view_flag;
  int anchor_pic_flag;
  int layer;
  int idr_flag;
  int temporal_id;
  int slice_type;  // folded: 0 P, 1 B, 2 I, 3 SP, 4 SI

  // slice header (the slice-header reader and parameter-set activation)
  SeqParamSet* active_sps;
  PicParamSet* active_pps;
  DepthParamSet* active_dps;
  DecodedPictureBuffer* p_Dpb;
  unsigned int idr_pic_id;
  int transform_8x8_mode_flag;
  int joint_444_coding;
  int top_poc;
  int bottom_poc;
  int frame_poc;
  unsigned int pic_order_cnt_lsb;
  int delta_pic_order_cnt_bottom;
  int delta_pic_order_cnt[2];
  int poc_msb;
  unsigned int abs_frame_num;
  int current_poc;
  int current_mb_addr;
  short slice_index;
  int MbaffFrameFlag;
  int direct_spatial_mv_pred_flag;
  int num_ref_idx_active[2];
  int qp;
  int slice_qp_delta;
  int qs;
  int slice_qs_delta;
  int cabac_init_idc;
  unsigned int frame_num;
  unsigned int field_pic_flag;
  byte bottom_field_flag;
  int structure;  // 0 frame, 1 top field, 2 bottom field
  int first_mb_in_slice;
  int end_mb_addr;
  int read_result;
  int colour_plane_id;
  unsigned int redundant_pic_cnt;
  int sp_for_switch_flag;
  unsigned int slice_group_change_cycle;
  int redundant_slice_ref_idx;
  int no_output_of_prior_pics_flag;
  int long_term_reference_flag;
  int adaptive_ref_pic_buffering_flag;
  int ref_pic_list_reordering_flag[2];
  // Modification commands per list; each array holds reordering_buffer_size
  // entries, the view-index array view_idx_buffer_size (0: no arrays).
  int* reordering_of_pic_nums_idc[2];
  int* abs_diff_pic_num_minus1[2];
  int* long_term_pic_idx[2];
  int* abs_diff_view_idx_minus1[2];
  int* vsp_ref_idx[2];
  int reordering_buffer_size[2];
  int view_idx_buffer_size[2];
  int depth_range_based_wp;
  int alc_enabled;
  int depth_based_mvp_flag;
  int header_prediction_allowed;
  int pre_slice_header_src;
  int pre_ref_lists_src;
  int pre_pred_weight_table_src;
  int pre_dec_ref_pic_marking_src;
  short disable_deblocking_filter_idc;
  short slice_alpha_c0_offset;  // doubled
  short slice_beta_offset;      // doubled
  int pic_parameter_set_id;
  int dep_parameter_set_id;
  int partition_b_missing;
  int partition_c_missing;
  short weighted_pred_flag;
  short weighted_bipred_idc;
  short luma_log2_weight_denom;
  short chroma_log2_weight_denom;
  short wp_rnd_luma;
  short wp_rnd_chroma;
  // 1 when no more slice data follows; CABAC tests only when end_test_allowed.
  int (*is_end_of_slice)(Slice* currSlice, int end_test_allowed);

  // Macroblock decoding members, installed per slice by install_slice_decoders
  // (and by the installers named beside them); null where a slice has none.
  void (*read_residual)(Macroblock* currMB);
  // Decodes one colour component into the plane rows of the picture; returns 1.
  int (*decode_mb_component)(Macroblock* currMB, int plane, imgpel** plane_rows,
                             StorablePicture* picture);
  void (*read_motion_data)(Macroblock* currMB);
  void (*read_macroblock)(Macroblock* currMB);
  void (*map_mb_type)(Macroblock* currMB);
  void (*set_depth_intra_skip_mode)(Macroblock* currMB);
  void (*chroma_intra_predictor)(Macroblock* currMB);
  // CAVLC coded_block_pattern mappings (installed with the picture set-up).
  void (*map_cbp_intra)(int len, int info, int* value1, int* value2);
  void (*map_cbp_inter)(int len, int info, int* value1, int* value2);
  void (*derive_direct_motion)(Macroblock* currMB);  // B slices only
  int (*can_inherit_texture_motion)(Macroblock* currMB);
  void (*inherit_texture_motion)(Macroblock* currMB);

  // data partitions
  int data_partition_mode;
  int max_part_nr;
  SliceDataPartition* partArr;

  // CABAC contexts
  MotionInfoContextSet* motion_contexts;
  TextureInfoContextSet* texture_contexts;

  // weighted prediction
  int*** pred_weight;       // [2][32][3]
  int*** pred_offset;       // [6][32][3]
  int**** bipred_weight;    // [6][32][32][3]

  // motion compensation: 16x16 sample blocks (rows of 16) and the unclipped
  // 6-tap intermediates of the two-dimensional luma kernels (21x21)
  imgpel** mc_block_0;
  imgpel** mc_block_1;
  imgpel** mc_block_2;
  imgpel** mc_block_3;
  int** mc_interp_buffer;
  // Set per inter macroblock: vertical chroma offset (chroma eighth samples)
  // per list and reference of the other field parity (an entry for every
  // place of a list), and the vertical vector limit of the range warning.
  int8_t chroma_vector_adjustment[6][MAX_LIST_SIZE];
  int max_vertical_mv;
  // Temporal direct scale per list set (0 frame, 2 top-field, 4 bottom-field
  // macroblocks) and list-0 index; 9999: no scaling.
  int mv_scale[6][MAX_REFERENCE_PICTURES];

  // per-macroblock work arrays, [plane][row][column]
  imgpel*** mb_prediction;
  imgpel*** mb_reconstruction;
  int*** mb_residual;
  int*** mb_coeffs;

  int ref_intact_history[REF_INTACT_HISTORY_SIZE];  // newest first
  int decoded_mb_count;  // macroblocks of this slice decoded so far
  // List-0 positions of the synthesized reference and of the last inter-view
  // reference, list-1 position of the first synthesized one (picture set-up).
  int vsp_ref_present;
  int vsp_ref_idx_l0;
  int vsp_ref_idx_l1;
  int inter_view_ref_idx_l0;

  // macroblock layer: the current decoding buffers (those of the buffer set,
  // or of one colour plane) and the per-macroblock state of the slice
  Macroblock* mb_data;
  StorablePicture* dec_picture;
  byte* intra_block;         // intra flag per macroblock
  int** siblock;             // SI flag per macroblock, [mb row][mb column]
  byte** intra_pred_modes;   // per 4x4 block, [block row][block column]
  int mb_buffers_clean;      // mb_coeffs and mb_residual are all zero
  // While not clean: MB_DIRTY_KNOWN | the luma 8x8 quadrants (bits 0-3) |
  // chroma (MB_DIRTY_CHROMA, its rows from bit 8) that the last macroblock
  // wrote; 0: any part.
  int mb_dirty_parts;
  int all_refs_zero;         // the current P_8x8 macroblock is P_8x8ref0
  int skip_run_counter;      // CAVLC skipped macroblocks left in the run; -1: read the next run
  int ivmp_enabled;
  int psip_enabled;
  int psip_block_4x4;        // decoding-order index of the intra 4x4 block being predicted
  int psip_block_8x8;        // index of the intra 8x8 block being predicted
  int previous_qp_delta;     // mb_qp_delta of the previous macroblock (CABAC contexts)
  // CABAC residual block handed out pair by pair: levels in scan order, pairs
  // left (-1: the next call starts a block) and the read position.
  int cabac_coeff_levels[64];
  int cabac_coeff_left;
  int cabac_coeff_pos;
  // PSIP data of the current macroblock: per record the direction, then the shifts.
  int8_t psip_16x16[17];
  int8_t psip_8x8[4][9];
  int8_t psip_4x4[16][5];
  MvpSlice mvp_slice;        // what the shared motion-vector predictor reads of the slice

  StorablePicture** listX[6];
  int8_t listXsize[6];
  // Inter-view candidates of lists 0 and 1 in storing order (the buffer's
  // size entries), from list initialisation until modification has used them.
  FrameStore** fs_listinterview0;
  FrameStore** fs_listinterview1;
  int num_interview_refs_l0;
  int num_interview_refs_l1;
  void (*build_ref_lists)(Slice* currSlice);  // initial lists 0 and 1

  // dequantisation: the scaling lists in force (raster order) and the factors
  // normAdjust x list, [plane][QP % 6][row][column]
  const int* scaling_lists[12];
  int dequant4x4_intra[3][6][4][4];
  int dequant4x4_inter[3][6][4][4];
  int dequant8x8_intra[3][6][8][8];
  int dequant8x8_inter[3][6][8][8];

  MarkingCommand* marking_commands;
};

// ---------------------------------------------------------------- pictures

// Decoded picture buffer limits: 16 frames per view, plus 2 in the
// multiview profiles.
constexpr int MAX_DPB_FRAMES_PER_VIEW = 16;
constexpr int MAX_DPB_SIZE = MAX_DPB_FRAMES_PER_VIEW * MAX_NUM_VIEWS + 2;

enum PictureStructure { FRAME = 0, TOP_FIELD = 1, BOTTOM_FIELD = 2 };

// Per macroblock of a stored picture: what inter-view motion prediction reads.
struct MbMotionSummary {
  int16_t mb_type;
  int8_t b8mode[4];
  int8_t b8pdir[4];
};

struct PictureMotion {
  byte* mb_field;  // per macroblock address, 1 = field macroblock
};

// A decoded frame or field; also the placeholder picture of a layer.
struct StorablePicture {
  int structure;  // 0 frame, 1 top field, 2 bottom field
  int poc;
  int top_poc;
  int bottom_poc;
  int frame_poc;
  int frame_num;
  int is_recovery_frame;
  int pic_num;
  int long_term_pic_num;
  int long_term_frame_idx;
  int8_t is_long_term;
  int marked_reference;
  int is_output;
  int non_existing;
  int separate_colour_plane_flag;
  int luma_width;
  int luma_height;
  int chroma_width;
  int chroma_height;
  int luma_width_m1;
  int luma_height_m1;
  int chroma_width_m1;
  int chroma_height_m1;
  int coded_as_frame;
  int MbaffFrameFlag;
  int PicWidthInMbs;
  int PicSizeInMbs;
  int luma_pad_y;
  int luma_pad_x;
  int chroma_pad_y;
  int chroma_pad_x;
  imgpel** luma_plane;         // addressed from the first visible sample
  imgpel** chroma_planes[2];   // null for 4:0:0
  MotionRecord** motion_records;  // [luma_height / 4][luma_width / 4]
  MotionRecord** plane_motion_records[3];  // separate colour planes only
  PictureMotion motion;
  PictureMotion plane_motion[3];
  int16_t** mb_slice_number;  // [PicHeightInMbs][PicWidthInMbs]
  StorablePicture* top_field;
  StorablePicture* bottom_field;
  StorablePicture* frame;
  int slice_type;
  int idr_flag;
  int no_output_of_prior_pics_flag;
  int long_term_reference_flag;
  int adaptive_ref_pic_buffering_flag;
  int chroma_format_idc;
  int frame_mbs_only_flag;
  int frame_cropping_flag;
  int frame_crop_left_offset;
  int frame_crop_right_offset;
  int frame_crop_top_offset;
  int frame_crop_bottom_offset;
  int qp;
  int chroma_qp_offset[2];
  int slice_qp_delta;
  MarkingCommand* marking_commands;  // owned until the marking consumes it
  int concealed;
  int has_tone_mapping;
  int tone_mapped_bit_depth;
  int output_bit_depth;
  int tone_mapping_model_id;
  int* tone_mapping_lut;  // owned when has_tone_mapping
  int tone_mapping_lut_size;  // entries of tone_mapping_lut
  StorablePicture* partner_picture;  // other layer, same view and time
  int* output_file;                  // slot in VideoParams out_files
  int view_id;
  int layer;
  int inter_view_flag;
  int anchor_pic_flag;
  double focal_length;
  double camera_position;
  double z_near;
  double z_far;
  SeqParamSet* sps;
  int luma_stride;
  int chroma_stride;
  int luma_rows;
  int chroma_rows;
  imgpel** current_plane;
  int is_no_reference;
  int is_vsp_picture;
  int coding_type;  // 0 frame, 1 field, 3 MBAFF frame
  int upsample_depth;
  void* resampler;
  int output_width;
  int output_height;
  int output_width_cr;
  int output_height_cr;
  MbMotionSummary* mb_motion_summary;  // PicSizeInMbs entries
  // num_ref_idx_active of lists 0 and 1 when the last summary entry was
  // written, and a third value kept 0
  int summary_ref_idx_active[3];
  int nonlinear_depth_num;
  byte nonlinear_depth_model[NONLINEAR_DEPTH_MODEL_SIZE];
  int view_nonlinear_depth_num;
  byte view_nonlinear_depth_model[NONLINEAR_DEPTH_MODEL_SIZE];
  int8_t listXsize[2];
  StorablePicture** listX[2];  // MAX_LIST_SIZE entries; field pictures of interlaced streams
  int max_slice_id;  // highest slice_index of the picture's slices
  int deblocked_mbs;  // macroblocks 0 .. deblocked_mbs - 1 filtered while it was decoded
  // Owner, set at allocation; freeing the picture clears the links that
  // pictures of the other layer hold to it.
  VideoParams* p_Vid;
};

// One entry of the decoded picture buffer: a frame and/or its two fields.
// The bit fields hold bit 0 for the top field, bit 1 for the bottom field.
struct FrameStore {
  int is_used;
  int is_reference;
  int is_long_term;
  int was_reference;
  int frame_num;
  int is_recovery_frame;
  int frame_num_wrap;
  int long_term_frame_idx;
  int is_output;
  int poc;
  int conceal_reference;
  StorablePicture* frame;
  StorablePicture* top_field;
  StorablePicture* bottom_field;
  int* output_file;
  int view_id;
  int inter_view_flag[2];
  int anchor_pic_flag[2];
};

// Internal macroblock types (Macroblock::mb_type); 4..7 and 11 are
// partition modes of 8x8 blocks only.
enum MacroblockType {
  SKIP_OR_DIRECT = 0,
  INTER16x16 = 1,
  INTER16x8 = 2,
  INTER8x16 = 3,
  SUB8x8 = 4,
  SUB8x4 = 5,
  SUB4x8 = 6,
  SUB4x4 = 7,
  INTER8x8 = 8,
  INTRA4x4 = 9,
  I16MB = 10,
  INTRA_BLOCK = 11,
  SI_MB = 12,
  INTRA8x8 = 13,
  PCM_MB = 14,
  DEPTH_INTRA_SKIP = 15,
};

// One macroblock of the picture being decoded.
struct Macroblock {
  Slice* parent_slice;
  VideoParams* p_Vid;
  int mb_addr;
  int16_t mb_x;
  int16_t mb_y;
  int block_x;
  int block_y;
  int block_y_mbaff;
  int pix_x;
  int pix_y;
  int chroma_pix_x;
  int chroma_pix_y;
  int cur_block_x;
  int cur_block_y;
  int qp;
  int qp_chroma[2];
  int scaled_qp[3];
  int is_lossless;
  int is_intra_mb;
  int chroma_component;
  int deblock_mode;  // 0 decoding; 1 deblocking; 2 second top edge of a frame MB under a field pair
  int16_t slice_number;
  int8_t mb_error_flag;
  int8_t lost_partition_flag;
  int16_t mb_qp_delta_value;
  int16_t field_list_base;  // 0 frame, 2 top field, 4 bottom field macroblock
  // What the deblocking reads of a decoded macroblock, on the first lines.
  int16_t mb_type;
  int16_t deblock_idc;
  int16_t deblock_alpha_offset;
  int16_t deblock_beta_offset;
  int8_t vsp_skip_flag;
  int mb_field_decoding_flag;
  int luma_transform_size_8x8_flag;
  int intra16x16_mode;
  int64_t coded_block_bits[3];
  Macroblock* upper_mb;
  Macroblock* left_mb;
  Macroblock* deblock_upper_mb;
  Macroblock* deblock_left_mb;
  int16_t mvd[2][4][4][2];  // [list][block row][block column][component]
  int cbp;
  int64_t cbf_bits[3];
  int64_t cbf_bits_8x8[3];
  int8_t partition_mode[4];
  int8_t partition_dir[4];
  int8_t dpcm_mode;
  int8_t chroma_pred_mode;
  int8_t skip_flag;
  int8_t depth_intra_skip_flag;
  int8_t vsp_direct_flag;
  int skip_ref_idx[2];
  Mv skip_mv[2];
  int vsp_synthesis_state;
  int psip_available[21];
  int ivmp_flag;
  int mb_addr_a, mb_addr_b, mb_addr_c, mb_addr_d;
  int mb_avail_a, mb_avail_b, mb_avail_c, mb_avail_d;
  int NoMbPartLessThan8x8Flag;
  void (*inverse_4x4)(Macroblock* mb, int plane, int x, int y);
  void (*inverse_8x8)(Macroblock* mb, int plane, int x, int y);
  int alc_flag;
  int alc_partition_flags[16];
  int alc_ref_idx;
  int alc_flag_coded;
  int8_t (*saved_ref_idx_reader)(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp,
                                 int sub_block_mode, int list);
  // The motion-vector predictor and the two depth-based disparity hooks, with
  // what the shared predictor reads of the macroblock.
  MvpMacroblock mvp;
  int (*coded_block_flag_reader)(Macroblock* mb, ArithDecodingEnvironment* engine, int block_type);
  int8_t (*ref_idx_reader)(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp,
                           int sub_block_mode, int list);
  int8_t mixedModeEdgeFlag;
};

// The reference picture buffer of one layer, shared by all its views.
struct DecodedPictureBuffer {
  VideoParams* p_Vid;
  int layer_id;
  FrameStore** fs;  // size entries; 0 .. used_count-1 in storing order
  unsigned int size;
  unsigned int used_count;
  FrameStore** fs_ref;    // short-term references of one view
  FrameStore** fs_ltref;  // long-term references of one view
  unsigned int num_short_term_refs;
  unsigned int num_long_term_refs;
  int last_written_poc;
  int last_written_view_id;
  int max_long_term_frame_idx[MAX_NUM_VIEWS];  // per view order index; -1 none allowed
  int num_ref_frames;
  int initialised;
  FrameStore* pending_field_store;  // first field waiting for its second
};

struct SnrRecord {
  int picture_count;
  float psnr[3];
  float psnr_first[3];
  float psnr_average[3];
};

// The tone mapping in force (tone-mapping SEI with tone_map_id 0).
struct ToneMapping {
  int tone_mapping_active;
  unsigned int tone_map_repetition_period;
  uint8_t coded_data_bit_depth;
  uint8_t sei_bit_depth;
  int model_id;
  unsigned int repetition_count;  // pictures started since the message
  byte lut[MAX_TONE_MAP_ENTRIES];  // indexed by the coded sample value
};

struct OutputPictureNode {
  int state;  // 0 free, 1 a picture is held
  int view_id;
  int layer;
  int poc;
  int colour_format;
  int structure;
  int bit_depth;
  byte* y;  // one allocation holding the three planes
  byte* u;
  byte* v;
  int width;
  int height;
  int luma_stride;
  int chroma_stride;
  size_t buffer_size;  // bytes allocated at y
  OutputPictureNode* next;
};

// What sized a layer's buffer set and reference picture buffer at their
// last allocation; any change asks for a new allocation.
struct BufferSizing {
  int pic_width_in_mbs_minus1;
  int pic_height_in_map_units_minus1;
  int frame_mbs_only_flag;
  int chroma_format_idc;
  int separate_colour_plane_flag;
  int dpb_size;
};

// The macroblock arrays of the current picture, held once per layer.
struct BufferSet {
  int allocated;
  int alloc_size;  // FrameSizeInMbs at allocation, -1 when nothing is allocated
  Macroblock* mb_data;
  Macroblock* mb_data_JV[3];
  byte* intra_block;
  byte* intra_block_JV[3];
  int16_t (*PicPos)[2];  // FrameSizeInMbs + 1 pairs of x, y
  byte** intra_pred_modes;
  byte** intra_pred_modes_JV[3];
  byte (*total_coeff_counts)[3][4][4];  // per macroblock, colour component and 4x4 block
  int** siblock;
  int** siblock_JV[3];
  imgpel** ref_frame_planes[3];
  int* qp_per_matrix;  // QP index / 6 and QP index % 6, qp_table_length entries
  int* qp_rem_matrix;
  int qp_table_length;
  // depth set only
  int*** disparity_tables[MAX_NUM_VIEWS];  // per view 1..15: 4 tables
  int disparity_tables_ready;
  imgpel*** depth_mb_scratch;  // [4][16][16]
  ResizeParams* depth_resampler;        // depth to texture size, for output
  ResizeParams* depth_resampler_alloc;  // depth to the texture size of the last allocation
  int reduced_resolution;
};

// ---------------------------------------------------------------- decoder state

struct VideoParams {
  InputParams* p_Inp;

  // parameter sets
  SeqParamSet* active_sps;
  PicParamSet* active_pps;
  SubsetSeqParamSet* active_subset_sps;
  Sps3dvExtension* active_sps_3dv_ext;
  DepthParamSet* active_dps;
  PicParamSet* pending_pps;
  SeqParamSet sps_table[MAXSPS];
  PicParamSet pps_table[MAXPPS];
  SubsetSeqParamSet subset_sps_table[MAXSPS];
  Sps3dvExtension sps_3dv_ext_table[MAXSPS];
  DepthParamSet* dps_table[MAXDPS];  // owned; entry 0 comes with the 3D-video subset SPS
  int lossless_qpprime_flag;         // of the SPS read last
  int alloc_width_mbs_minus1;
  int alloc_height_map_units_minus1;
  int alloc_dpb_size;
  int alloc_profile_idc;
  int alloc_width;
  int alloc_height;
  BufferSizing alloc_sizing[NUM_LAYERS];

  // picture geometry
  int width;
  int height;
  int chroma_width;
  int chroma_height;
  int PicWidthInMbs;
  int PicHeightInMapUnits;
  int FrameHeightInMbs;
  int FrameSizeInMbs;
  int PicSizeInMbs;
  int yuv_format;  // chroma format of the active SPS
  int chroma_array_type;
  int separate_colour_plane_flag;
  int profile_idc;
  int texture_seq_width;
  int texture_seq_height;
  int texture_seq_chroma_width;
  int texture_seq_chroma_height;
  int depth_seq_width;
  int depth_seq_height;
  int depth_seq_chroma_width;
  int depth_seq_chroma_height;
  int luma_pad_x;
  int luma_pad_y;
  int chroma_pad_x;
  int chroma_pad_y;

  // bit-depth values
  int bitdepth_luma;
  int bitdepth_chroma;
  int QpBdOffsetY;
  int QpBdOffsetC;
  int dc_default_value[3];
  int max_sample_value[3];
  int output_sample_bits;
  int mb_size[3][2];
  int mb_size_in_blocks[3][2];
  int mb_size_log2[3][2];
  int chroma_blocks_8x8;
  int chroma_dc_count;
  int chroma_blocks_per_component;
  int mb_chroma_width;
  int mb_chroma_height;
  int chroma_subpel_mask_x;
  int chroma_subpel_mask_y;
  int chroma_shift_x;
  int chroma_shift_y;
  int chroma_total_shift;

  // buffer sets and the current members switched between them
  BufferSet buffer_sets[NUM_LAYERS];
  Macroblock* mb_data;
  Macroblock* mb_data_JV[3];
  byte* intra_block;
  byte* intra_block_JV[3];
  int16_t (*PicPos)[2];
  byte** intra_pred_modes;
  byte** intra_pred_modes_JV[3];
  byte (*total_coeff_counts)[3][4][4];
  int** siblock;
  int** siblock_JV[3];
  imgpel** ref_frame_planes[3];
  BufferSet* current_buffer_set;
  int* qp_per_matrix;  // those of the current buffer set
  int* qp_rem_matrix;

  // reference picture buffers
  DecodedPictureBuffer* layer_dpb[NUM_LAYERS];
  DecodedPictureBuffer* p_Dpb_legacy;  // the two records as allocated
  StorablePicture* placeholder_picture[NUM_LAYERS];  // "no reference picture" of each layer
  int prev_pic_had_mmco5[NUM_LAYERS];  // the picture stored last carried operation 5
  int prev_pic_was_bottom_field;
  int no_output_of_prior_pics_flag;

  // slices of the current picture
  Slice** ppSliceList;
  int slice_list_capacity;
  int slice_count;
  Slice* pending_slice;
  int pending_slice_valid;
  OldSlice* old_slice;
  int current_slice_type;

  // slice-header state
  int structure;  // of the slice read last
  int PicHeightInMbs;
  int max_frame_num;
  int level_vertical_mv_range;
  int bitdepth_scale[2];  // 2^(bit depth - 8), luma and chroma
  unsigned int prev_ref_frame_num;
  int latest_ref_poc;
  unsigned int base_view_frame_num;
  int acquisition_idc;  // of the active 3D-video SPS extension

  // picture order count state, shared by the layers except where marked
  int prev_poc_msb;
  unsigned int prev_poc_lsb;
  int expected_poc;
  int64_t poc_cycle_cnt;
  int frame_num_in_poc_cycle;
  unsigned int prev_frame_num;
  int64_t frame_num_offset;
  int64_t expected_delta_per_poc_cycle;
  int latest_frame_poc;
  int64_t prev_frame_num_offset;
  // Per layer: the previous reference picture carried operation 5, and the
  // order-count lsb that it leaves for the next picture of the layer.
  int poc_after_mmco5[NUM_LAYERS];
  unsigned int poc_mmco5_lsb[NUM_LAYERS];

  // current picture
  StorablePicture* dec_picture;
  StorablePicture* picture_in_store;  // finished, not yet taken by a frame store
  StorablePicture* dec_picture_JV[3];  // separate colour planes; [0] is dec_picture
  int decoded_slice_count;  // slices decoded in the current picture
  int decoded_mb_count;     // sum of their macroblock counts
  int view_decoded[NUM_LAYERS][MAX_NUM_VIEWS];  // per view order index, in this access unit
  // Depth frames kept for the joint view filter of the access unit, per view
  // order index, and the flags of the access unit per layer and view.
  StorablePicture* jvf_pictures[MAX_NUM_VIEWS];
  int jvf_flags[NUM_LAYERS][MAX_NUM_VIEWS];
  int deblock_per_slice;  // the slices were deblocked one by one
  // Deblocking while a picture is decoded, a row and a macroblock behind (its
  // samples still in the cache): the picture, and the address the next
  // decoded macroblock must have for the filtering to go on (-1: stopped).
  StorablePicture* deblock_behind_picture;
  int deblock_behind_next;
  unsigned int recovery_point_frame_num;
  int recovery_frame_cnt;  // of the recovery point SEI
  // prev_ref_frame_num of each layer and view order index: the views and
  // layers number their frames each on their own.
  unsigned int view_prev_ref_frame_num[NUM_LAYERS][MAX_NUM_VIEWS];
  int view_frame_num_seen[NUM_LAYERS][MAX_NUM_VIEWS];  // the view had a picture
  TimerTicks picture_start_time;   // of the frame or top field
  TimerTicks total_decoding_time;  // timer units
  char slice_type_code[9];         // type column of the console line
  int output_frame_number;
  // Camera values per view order index.
  double focal_length[MAX_NUM_VIEWS];
  double camera_position[MAX_NUM_VIEWS];
  double z_near[MAX_NUM_VIEWS];
  double z_far[MAX_NUM_VIEWS];

  // start of decoding and redundant pictures
  int recovery_point_pending;  // a recovery point SEI waits for its picture
  int decoding_started;
  int stream_starts_without_idr;
  int last_decoded_frame_num;  // frame_num of the last decoded picture, -1 before any
  int primary_refs_intact;
  int redundant_ref_intact;

  // The unit in nal_unit is still to be dispatched: the next slice read
  // starts with it instead of fetching.
  int nal_unit_held;

  // slice groups
  int* MapUnitToSliceGroupMap;
  int* MbToSliceGroupMap;
  int mb_to_slice_group_map_size;  // entries of MbToSliceGroupMap
  int num_slice_groups;
  int deblock_enable_mask;
  int recovery_point_poc;

  // concealment
  int conceal_mode;
  int conceal_wrapped_gap;  // the missing frame_num values wrap past MaxFrameNum
  int ref_poc_gap;
  int poc_gap;
  ConcealmentState* concealment;  // the state of concealment.cpp

  // quality and counters
  SnrRecord* snr;  // [layer * MAX_NUM_VIEWS + view index]
  int ref_offset;
  int frame_number;
  int non_ref_b_count;
  int total_picture_count;

  // files
  int out_files[NUM_LAYERS][MAX_NUM_VIEWS];
  int ref_files[NUM_LAYERS][MAX_NUM_VIEWS];
  FILE* camera_log;
  // Camera-log frame counter and the last halved texture POC (valid once a
  // texture picture was written).
  int camera_log_frame;
  int camera_log_half_poc;
  int camera_log_poc_seen;
  AnnexBReader* annex_b_reader;
  BitstreamFileOps* bitsfile;
  int rtp_file;
  int rtp_previous_sequence_number;  // -1 before the first packet
  NalUnit* nal_unit;
  int access_unit_started;
  int nal_units_in_access_unit;

  // output lists
  OutputPictureNode* output_lists[NUM_LAYERS];
  OutputPictureNode* current_output_list;
  // Picture output: the fields written without entering the buffer until
  // both are present, a recovery frame written since the start, and the
  // plane writer of the picture being written.
  FrameStore* unpaired_field_store;
  int recovery_point_seen;
  void (*write_plane)(imgpel** plane, byte* destination, int width, int height, int sample_bytes,
                      int crop_left, int crop_right, int crop_top, int crop_bottom,
                      int destination_stride);

  // view synthesis prediction: the synthesis of the current macroblock
  // (luma 16x16, Cb and Cr 8x8 in the top-left corner), the depth picture of
  // the current view, the two source textures and the disparity tables
  imgpel vsp_buffer[3][16][16];
  StorablePicture* other_layer_picture;
  StorablePicture* vsp_left_texture;
  StorablePicture* vsp_right_texture;
  int* current_disparity_table;
  int* current_disparity_table_l1;

  // 3D-video state
  int num_of_views;
  int texture_view_ids[MAX_NUM_VIEWS];
  int depth_view_ids[MAX_NUM_VIEWS];
  int depth_coding_present;
  int depth_value_count;
  int inloop_jvf_flag;
  int jvf_threshold;
  int slice_header_prediction;
  int inside_view_mvp;
  int depth_intra_skip_prediction;
  int PSIP;
  int nonlinear_depth_num;
  byte nonlinear_depth_model[NONLINEAR_DEPTH_MODEL_SIZE];
  int alc_enabled_in_sps;
  // Joint coding order: per position the view index and whether it is depth.
  int component_index[MAX_3DV_COMPONENTS];
  int component_is_depth[MAX_3DV_COMPONENTS];
  StoredSliceHeader* stored_headers;  // [view * 2 + layer]
  void* stored_header_arrays;         // one block holding the headers' arrays
  int64_t input_file_bytes;  // size of the bitstream file, 0 when not known
  int64_t fuzz_mb_work;      // macroblocks made so far (counted in fuzz builds)
  int** stored_header_available;      // [16][2]
  // Depth representation models of the SEI, per view identifier.
  int depth_representation_type[MAX_NUM_VIEWS];
  int view_nonlinear_depth_num[MAX_NUM_VIEWS];
  byte* view_nonlinear_depth_coeffs[MAX_NUM_VIEWS];  // 256 bytes each

  // SEI
  ToneMapping* seiToneMapping;

  // neighbour lookup of the current picture (frame or MBAFF forms, mb_access.h)
  void (*find_neighbour)(Macroblock* mb, int xN, int yN, const int mb_size[2],
                         NeighbourPosition* pix);
  void (*locate_mb)(VideoParams* p_Vid, int mb_addr, int16_t* x, int16_t* y);
};

struct Decoder {
  InputParams* p_Inp;
  VideoParams* p_Vid;
  int used_bits;
};

extern Decoder* p_Dec;

// Holder through which main receives the output-picture list.
struct DecodedPicList {
  OutputPictureNode* head;
  InputParams* p_Inp;
};
