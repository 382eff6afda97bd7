// The encoder's records: the run (Encoder), the coding state of one component
// (VideoParams) with the sub-records it owns, pictures and source planes.
#pragma once

#include <cstdint>
#include <cstdio>

#include "3dv_acquisition.h"
#include "macroblock.h"
#include "marking_command.h"
#include "memalloc.h"
#include "mode_decision.h"
#include "motion_search.h"
#include "nalu.h"
#include "params.h"
#include "parset.h"
#include "picture_format.h"
#include "pred_struct.h"
#include "resample.h"
#include "sei.h"
#include "slice.h"
#include "standins.h"
#include "zartypes.h"

// Limits
constexpr int MAX_NUM_SLICES = 100;  // slices per picture; the hundredth ends the run
constexpr int MAX_RD_PASSES = 6;     // frame candidates with RDPictureDecision
constexpr int MAX_FIELD_PICS = 2;
constexpr int NUM_SLICE_TYPES = 5;    // 0 P, 1 B, 2 I, 3 SP, 4 SI
constexpr int NUM_LAMBDA_TYPES = 10;  // rows of the lambda tables (5: reference B)
constexpr int MAX_PPS = 256;
constexpr int MAX_DPS = 32;
constexpr int MAX_JOINT_ORDER = 2 * MAX_NUM_VIEWS;  // (component, view) entries of a frame
constexpr int PICTURE_LINE_SIZE = 1024;             // deferred picture-line buffer
constexpr int MAX_SAMPLE_BIT_DEPTH = 8;             // imgpel holds one byte

// Lagrange multipliers of one slice type at one QP.
struct LambdaEntry {
  double mode_decision_lambda;
  double motion_lambda[3];      // full, half, quarter sample
  int32_t motion_lambda_q5[3];  // the same times 32, rounded
  double adaptive_lambda_weight;
};

// Lambda tables whose QP index runs from -offset.
inline int64_t get_mem2Dolm(LambdaEntry*** array2D, int rows, int cols, int offset) {
  return zarmem::get_2d_offset(array2D, rows, cols, offset, "get_mem2Dolm");
}
inline void free_mem2Dolm(LambdaEntry** array2D, int offset) {
  zarmem::free_2d_offset(array2D, offset, "free_mem2Dolm");
}

enum SliceType { P_SLICE = 0, B_SLICE = 1, I_SLICE = 2, SP_SLICE = 3, SI_SLICE = 4 };
enum ColourFormat { YUV400 = 0, YUV420 = 1, YUV422 = 2, YUV444 = 3 };

struct Slice;
struct NalUnit;
struct FrameStore;
struct CodingOrderPlan;
struct CodingOrderFrame;
struct CodingOrderPicture;
struct GopStructureEntry;
struct GenericRateControl;
struct QuadraticRateControl;
struct WPXObject;
struct AcquisitionInfo;
struct DepthParamSet;

// --- Quality measures ---
struct MetricRecord {
  float value[3];
  float average[3];
  float average_by_type[NUM_SLICE_TYPES][3];
};

struct ViewMetrics {
  MetricRecord sse, sse_rgb, psnr, psnr_rgb, ssim, ssim_rgb, ms_ssim, ms_ssim_rgb;
};

struct DistortionTotals {
  int frame_count;
  MetricRecord sse, sse_rgb, psnr, psnr_rgb, ssim, ssim_rgb, ms_ssim, ms_ssim_rgb;
  int view_frame_count[MAX_NUM_VIEWS];
  ViewMetrics view_metrics[MAX_NUM_VIEWS];
};

// A picture format followed by the rows of planes 0, 1, 2.
struct FramePlanes {
  PictureFormat format;
  imgpel** planes[3];
};

// --- Coding statistics of a component (slice-type index 0 P .. 4 SI) ---
struct CodingStatistics {
  float bitrate;
  int64_t bit_total;
  int64_t slice_bits;
  int64_t slice_bits_closed;
  int64_t emulation_bits;
  int32_t b8_direct_use[NUM_SLICE_TYPES][2];
  int64_t mode_use_transform[NUM_SLICE_TYPES][MAX_MB_MODES][2];
  int64_t intra_chroma_mode[4];
  int32_t b_frames;
  int32_t frames;
  int64_t qp_sum[NUM_SLICE_TYPES], qp_count[NUM_SLICE_TYPES];
  int32_t frame_count_by_type[NUM_SLICE_TYPES];
  int64_t bits_by_type[NUM_SLICE_TYPES];
  float bitrate_by_type[4];
  int64_t mode_use[NUM_SLICE_TYPES][MAX_MB_MODES];
  int64_t bit_use_mode[NUM_SLICE_TYPES][MAX_MB_MODES];
  int64_t bit_use_mb_type[NUM_SLICE_TYPES];
  int64_t bit_use_header[NUM_SLICE_TYPES];
  int64_t bit_use_cbp[NUM_SLICE_TYPES];
  int64_t bit_use_coeff_c[NUM_SLICE_TYPES];
  int64_t bit_use_coeff_y[NUM_SLICE_TYPES];
  int64_t bit_use_coeff_cb[NUM_SLICE_TYPES];
  int64_t bit_use_coeff_cr[NUM_SLICE_TYPES];
  int64_t bit_use_delta_quant[NUM_SLICE_TYPES];
  int64_t bit_use_stuffing[NUM_SLICE_TYPES];
  int32_t parameter_set_bits;  // non-VCL units: the stream start, then every picture's
  int64_t filler_bits;
  float view_bitrate[MAX_NUM_VIEWS];
  int64_t view_bits_by_type[MAX_NUM_VIEWS][NUM_SLICE_TYPES];
  int32_t view_nonvcl_bits[MAX_NUM_VIEWS];
  // Running counters of the picture coder and the stream start.
  int64_t filler_bits_closed;
  int32_t non_vcl_bits;
  int64_t extra_param_set_bits;
  int64_t view_bits[MAX_NUM_VIEWS];
  int64_t view_bits_closed[MAX_NUM_VIEWS];
  // Picture coder: bits of the slice being coded, and per view index the
  // picture's non-VCL bits and the filler bits with their value at the close
  // of the previous picture.
  int64_t slice_bit_counter;
  int64_t slice_bit_counter_mark;  // its value at the roll-back point of the slice
  int32_t view_picture_nvb[MAX_NUM_VIEWS];
  int64_t view_filler_bits[MAX_NUM_VIEWS];
  int64_t view_filler_bits_closed[MAX_NUM_VIEWS];
};

// --- Pictures ---
// One coding candidate (a frame of one rd pass, a field, the SI companion).
struct Picture {
  int32_t slice_count;
  int32_t bits;                   // 8 x the bytes of every data partition of every slice
  Slice* slices[MAX_NUM_SLICES];  // in coding order, owned until released after writing
  MetricRecord distortion;        // copy of the sse record taken when the picture was measured
  byte idr_flag;                  // of the coding-order picture
};

// Planes of one source frame (as read, or as coded after pre-processing).
struct SourcePlanes {
  PictureFormat format;
  int luma_width, luma_height;
  int chroma_width, chroma_height;
  imgpel** frame_planes[3];
  imgpel** top_planes[3];     // row views of the top field
  imgpel** bottom_planes[3];  // row views of the bottom field
};

// --- Reference picture buffer of a component ---
struct DecodedPictureBuffer {
  VideoParams* p_Vid;
  InputParams* p_Inp;
  FrameStore** fs;
  FrameStore** fs_ref;
  FrameStore** fs_ltref;
  int num_ref_frames;
  unsigned size;
  unsigned used_size, ref_frames_in_buffer, ltref_frames_in_buffer;
  int last_output_poc;
  int last_output_view;
  int num_inter_view_refs[2];
  FrameStore* fs_listinterview0[2];
  FrameStore* fs_listinterview1[2];
  int max_long_term_pic_idx;
  int init_done;
  FrameStore* last_picture;
};

// --- Weighted prediction passes (WPMCPrecision) ---
struct WpxReference {
  int32_t pic_num;
};

struct WPXObject {
  int32_t num_wp_ref_list[2];
  WpxReference wp_ref_list[2][32];
  int32_t* current_pass;   // one of the pass_method entries
  int32_t pass_method[3];  // 9 normal; 6, 7: offset -1 for reference index 1, 0
};

// --- Rate control of a component ---
struct GenericRateControl {
  int32_t in_first_field;
  int32_t field_picture;  // a field picture or field pair is being coded
  int32_t frame_kept;     // the frame candidate won over the field pair
  int32_t coarse_field_rc;
  int32_t header_bits, texture_bits;
  int32_t bu_header_bits, bu_texture_bits;
  int32_t gop_count;
  int32_t coded_b_frames;
  int64_t bu_mad_sum;
  int32_t* MADofMB;  // FrameSizeInMbs entries
  int64_t buffer_fullness;
  int64_t remaining_bits;
  int32_t mode3_p_bits, mode3_i_bits;
  int32_t mode3_b_bits[5];
  int32_t mode3_levels;
  int32_t mode3_b_counts[5];
  int32_t mode3_p_count, mode3_i_count;
};

constexpr int RC_MODEL_WINDOW = 21;

struct QuadraticRateControl {
  float bit_rate, frame_rate, prev_bit_rate;
  double gamma_p, beta_p;
  double target_buffer_level;
  double buffer_level_step;
  double avg_p_weight, avg_b_weight;
  double p_weight, b_weight;
  int32_t gop_initial_qp;
  int32_t gop_qp;
  int32_t current_qp;
  int32_t prev_qp;
  int32_t last_qp, prev_last_qp;
  int32_t last_p_frame_qp;
  int32_t avg_frame_qp;
  int32_t frame_qp, field_qp;
  int32_t frame_header_bits, field_header_bits;
  int32_t max_qp_change;
  int32_t qp_bd_offset;
  int32_t bu_qp_step;
  int32_t mbs_per_row;
  int32_t basic_units_per_frame;
  int32_t NumberofBasicUnit;
  int32_t coded_basic_units;
  int32_t bu_qp_sum;
  int32_t bu_header_avg, bu_header_estimate, prev_bu_header_avg;
  int32_t prev_header_bits;
  int32_t target_bits, field_target_bits, first_field_bits;
  int32_t upper_bound1, upper_bound2, lower_bound;
  int32_t p_frames_left, b_frames_left;
  int32_t gop_p_frames;
  int32_t coded_p_frames;
  int32_t gop_p_pictures;
  int32_t gop_p_qp_sum;
  int32_t gop_coded_b;
  int32_t gop_overdue;
  double model_x1, model_x2, p_model_x1, p_model_x2;
  double mad_c1, mad_c2, p_mad_c1, p_mad_c2;
  double current_mad, prev_mad, last_frame_mad;
  double remaining_mad_sq_sum;
  int32_t mad_window, rq_window;
  int64_t bit_count_mark;  // total remembered by the picture bit accounting (interlaced)
  int32_t channel_rate_raised;  // ChannelType 1: the rate has been raised
  double p_picture_mads[RC_MODEL_WINDOW];
  double picture_mads[RC_MODEL_WINDOW];
  double reference_mads[RC_MODEL_WINDOW];
  double qsteps[RC_MODEL_WINDOW];
  double rate_per_mad[RC_MODEL_WINDOW];
  double p_qsteps[RC_MODEL_WINDOW];
  double p_rate_per_mad[RC_MODEL_WINDOW];
  double* BUCFMAD;  // basic_units_per_frame entries each
  double* BUPFMAD;
  double* FCBUCFMAD;
  double* FCBUPFMAD;
};

typedef int (*RcComputeQpFn)(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl* quad,
                             GenericRateControl* gen, int first_field);
typedef void (*RcUpdatePictureFn)(VideoParams* p_Vid, InputParams* p_Inp,
                                  QuadraticRateControl* quad, GenericRateControl* gen, int bits);
typedef void (*RcUpdateModelFn)(VideoParams* p_Vid, InputParams* p_Inp, int bits);
typedef void (*RcInitPictureFn)(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl* quad,
                                GenericRateControl* gen, int whole_picture, int first_field,
                                int compute_target, float weight);

// --- Reconstructed pictures ---
// Per-macroblock modes of a picture, read by inter-view motion prediction:
// the macroblock type and its four 8x8 records, 22 packed bytes.
#pragma pack(push, 1)
struct MbModeInfo {
  int16_t mb_type;
  BlockPartInfo b8[4];
};
#pragma pack(pop)
static_assert(sizeof(MbModeInfo) == 22, "MbModeInfo is 22 packed bytes");
struct LossSimCopies;  // loss-aware decoder copies (RDOptimization 3)

struct StorablePicture {
  int structure;  // 0 frame, 1 top field, 2 bottom field
  int poc, top_poc, bottom_poc, frame_poc;
  unsigned frame_num;
  int pic_num;
  int long_term_pic_num, long_term_frame_idx;
  int coding_layer;
  byte is_long_term;
  int used_for_reference;
  int is_output;
  int non_existing;
  int size_x, size_y, size_x_cr, size_y_cr;
  int padded_width, padded_height;
  int luma_block_limit_x, luma_block_limit_y;
  int chroma_block_limit_x, chroma_block_limit_y;
  int chroma_pad_y, chroma_pad_x;
  int coded_frame;
  int mb_aff_frame_flag;
  imgpel** imgY;
  imgpel**** imgY_sub;    // [4][4] quarter-sample planes
  imgpel*** imgUV;        // [2] chroma planes
  imgpel***** imgUV_sub;  // [2][vertical][horizontal] eighth-sample planes
  imgpel** img_planes[3];         // sample plane of each colour plane
  imgpel**** subpel_planes[3];    // and its sub-sample planes
  imgpel** active_plane;          // the colour plane being coded
  imgpel**** active_subpel_planes;
  MotionRecord** mv_info;  // [size_y / 4][size_x / 4]
  MotionRecord** mv_info_JV[3];
  byte* mb_field;  // per macroblock address
  byte* mb_field_JV[3];
  MbModeInfo* mb_mode_info;
  StorablePicture* top_field;
  StorablePicture* bottom_field;
  StorablePicture* frame;
  StorablePicture* other_layer_picture;
  // Copies taken when the picture is prepared.
  int chroma_format_idc;
  byte chroma_mv_mask_y, chroma_mv_mask_x;
  int chroma_mv_shift_y, chroma_mv_shift_x;
  int frame_mbs_only_flag;
  int frame_cropping_flag;
  int frame_crop_left_offset, frame_crop_right_offset;
  int frame_crop_top_offset, frame_crop_bottom_offset;
  int bit_depth_luma, bit_depth_chroma;
  CodingStatistics stats;
  int is_synthesized;
  int synthesis_view_id;
  int source_width, source_height, source_width_cr, source_height_cr;
  LossSimCopies* dec_copies;
  int has_dec_copies;
  int slice_type;
  byte nonlinear_depth_table[256];
  int depth_representation;
  int is_depth;
  int view_id;
  int inter_view_flag[2];
  int anchor_pic_flag[2];
  double translation, z_near, z_far;
  int jvf_pending;
  int subpel_built;  // the sub-sample planes are built from the current samples
  int chroma_subpel_y, chroma_subpel_x;  // positions per chroma plane in imgUV_sub (0: none)
  // Recorded by the slice coder: the list sizes of the last slice, the
  // view's VSPAtNonAnchor (0 for the first view) and the coding-order
  // frame's temporal level.
  int list_sizes[2];
  int vsp_at_non_anchor;
  int temporal_level;
  // Reconstruction output: the SPS's ForceYUV400 copy, and the resampler of a
  // reduced-resolution picture (resize_flag with a record) with its output sizes.
  int force_yuv400;
  int resize_flag;
  ResizeParams* resize;
  int resized_size_x, resized_size_y, resized_size_x_cr, resized_size_y_cr;
};

// One entry of the reference picture buffer: a frame and its two fields, or
// one field awaiting its partner. The bit masks: bit 0 top field, bit 1
// bottom field, 3 both (the frame).
struct FrameStore {
  int is_used;
  int is_reference;
  int is_long_term;
  int is_orig_reference;  // as marked when stored
  unsigned frame_num;
  int frame_num_wrap;
  int long_term_frame_idx;
  int is_output;
  int poc;
  StorablePicture* frame;
  StorablePicture* top_field;
  StorablePicture* bottom_field;
  int coding_layer;
  int view_id;  // -1 for a fresh frame store
  int inter_view_flag[2];
  int anchor_pic_flag[2];
};

typedef int (*NalWriterFn)(VideoParams* p_Vid, NalUnit* nalu);

// --- Coding state of one component ---
struct VideoParams {
  InputParams* p_Inp;
  SeiMessageSet* p_SEI;
  DistortionTotals* p_Dist;
  DistortionTotals* p_Dist_recompute;
  CodingStatistics* p_Stats;
  DecodedPictureBuffer* p_Dpb;
  QuantTables* p_Quant;
  ScalingMatrices* p_QScale;

  int is_depth;
  VideoParams* partner_vid;
  InputParams* partner_inp;

  // Parameter sets
  SeqParamSet* active_sps;
  PicParamSet* active_pps;
  DepthParamSet* active_dps;
  PicParamSet* pps_list[MAX_PPS];
  DepthParamSet* dps_list[MAX_DPS];

  // Output
  NalWriterFn nal_writer;
  FILE* f_annexb;
  FILE* f_rtp;
  uint16_t rtp_sequence_number;
  uint32_t rtp_timestamp;
  int primary_pic_type;
  int cabac_bin_count;
  // cabac_init_idc estimates (ContextInitMethod 1), [structure][slice type][bucket]
  int*** cabac_init_filled;
  int*** cabac_init_best;
  int cabac_stats_bucket_mbs;  // macroblocks per bucket
  int cabac_stats_buckets;
  int vcl_bytes_in_picture;
  int recon_fd[MAX_NUM_VIEWS];  // -1 when not open
  int pred_slice_header_ready[MAX_NUM_VIEWS][2];

  // Sequence values
  int log2_max_frame_num_minus4;
  int log2_max_pic_order_cnt_lsb_minus4;
  unsigned MaxFrameNum;
  unsigned MaxPicOrderCntLsb;
  int auto_crop_right, auto_crop_bottom;
  int lossless_qpprime_flag;  // the SPS's lossless_qpprime_y_zero_flag
  int level_index;
  int non_frext_profile;
  int num_ref_frames;
  int max_dpb_frames;  // the mode decision's maximal reference count
  int poc_step;
  float frame_rate;

  // Picture sizes
  int colour_format;
  int force_yuv400;
  int joint_444_coding;
  int width, height;
  int chroma_width, chroma_height;
  int padded_width, padded_height;
  int width_in_blocks, height_in_blocks;
  int original_width, original_height;
  int original_chroma_width, original_chroma_height;
  int luma_size, chroma_size;
  int PicWidthInMbs, FrameHeightInMbs, FrameSizeInMbs, PicHeightInMapUnits;
  int PicSizeInMbs;

  // Bit depths and sample ranges
  int BitDepthY, BitDepthC;
  int QpBdOffsetY, QpBdOffsetC;
  int MbWidthC, MbHeightC;
  int sample_scale[2];  // luma, chroma
  int lambda_bit_shift;
  byte mid_sample_value[4];  // Y, Cb, Cr, Y
  int max_sample_value[3];
  int max_sample_value_sq[3];
  int chroma_blocks8x8;
  int chroma_dc_count;
  int max_mb_bits;
  int chroma_qp_index_offset[2];  // Cb, Cr
  int rc_min_qp, rc_max_qp;

  // Chroma motion compensation
  int chroma_pad_x, chroma_pad_y;
  byte chroma_mv_mask_y, chroma_mv_mask_x;
  int chroma_mv_shift_y, chroma_mv_shift_x;
  int chroma_mv_adjust_y, chroma_mv_adjust_x;  // the shifts minus 2
  int padded_width_m8x8, padded_width_m4x4;    // width + 56, width + 60
  int padded_width_cr, padded_width_cr_x2, padded_width_cr_x4, padded_width_cr_m8;
  int me_search_window[4];  // min x, max x, min y, max y in quarter samples
  FetchChromaBlockFn fetch_chroma_block_fn;

  // Coding order and the current picture
  CodingOrderPlan* coding_order_plan;
  int joint_coding_order[MAX_JOINT_ORDER];
  CodingOrderFrame* coding_order_frame;
  int coding_order_ring_length;    // R of the plan (FrmStructBufferLength)
  int intra_period_beyond_window;  // IntraPeriod reaches beyond the planning window
  GopStructureEntry* gop_structure;  // explicit hierarchy, HierarchicalCoding 3
  ExplicitSeqInfo* explicit_seq_info;  // explicit sequence file: its frame records
  FILE* explicit_seq_file;

  // Picture order count
  int toppoc, bottompoc, framepoc;
  int last_idr_display_index;  // largest display index of a coded IDR frame
  int pic_order_cnt_type;
  int delta_pic_order_always_zero_flag;
  int offset_for_non_ref_pic;
  int offset_for_top_to_bottom_field;
  unsigned num_ref_frames_in_pic_order_cnt_cycle;
  int offset_for_ref_frame[1];
  int delta_pic_order_cnt[2];
  int delta_pic_order_cnt_bottom;
  int bottom_field_pic_order_in_frame_present_flag;
  unsigned FrameNumOffset, PreviousFrameNumOffset, PreviousFrameNum;
  int last_has_mmco_5;
  int ThisPOC;  // POC of the picture being coded (frame, top or bottom field)
  int frame_counter;
  int frame_no;
  int input_frame_no;
  int16_t slice_type;
  int qp;
  unsigned frame_num;
  int nal_reference_idc;
  int last_pic_was_ref;
  int average_frame_qp;
  int view_qp_base;
  int non_base_texture_view;
  int vsp_enabled;
  int key_frame_num;
  int open_gop_poc;
  int view_id;
  int subseq_base_layer;
  int last_subseq_start_frame;  // frame index of the last sub-sequence start
  int column_header_due;  // first line of the frame statistics file
  int jvf_enabled;        // depth: joint view filtering runs before or in the loop

  // Redundant pictures
  int redundant_position;
  int redundant_coding;
  int key_picture;
  int redundant_ref_distance;
  int redundant_pic_flag;

  // Resampling
  int resize_needed;
  ResizeParams* resize_for_output;
  int partner_resize_needed;
  ResizeParams* resize_to_partner;
  int reduced_resolution_depth;

  // 3D video
  int* disparity_table[MAX_NUM_VIEWS][2];  // texture only: forward, backward
  StorablePicture* synthesis_picture[MAX_NUM_VIEWS];
  AcquisitionInfo* ThreeDV_acquisition_info;  // depth only
  // Depth: texture views coded before each depth view, and per position of
  // the joint coding order the component (1 depth) and its view number.
  int texture_voidx_delta[MAX_NUM_VIEWS];
  int coding_position_is_depth[MAX_JOINT_ORDER];
  int coding_position_view_index[MAX_JOINT_ORDER];
  NonlinearDepthPoints nonlinear_depth_model;  // the configuration's points (depth), else empty

  // Pictures and their buffers
  int frame_pic_count;
  StorablePicture** enc_frame_picture;  // MAX_RD_PASSES entries
  StorablePicture** enc_field_picture;  // MAX_FIELD_PICS entries
  Picture** frame_pic;
  Picture** field_pic;
  Picture* si_picture;
  int** sp_levels;          // [height][width] luma levels
  int*** sp_levels_chroma;  // [2][height][width]
  SourcePlanes coding_source;
  SourcePlanes input_source;
  SourcePlanes pulldown_source;
  SourcePlanes* view_input_source[MAX_NUM_VIEWS];  // depth with PreJVFMode, views >= 1
  imgpel** view_luma_copy[MAX_NUM_VIEWS];
  imgpel** view_recon_luma_copy[MAX_NUM_VIEWS];
  char* picture_line_buffer[MAX_NUM_VIEWS][2];
  int deferred_view_lines;
  int buffers_jvf_allocated;  // the per-view planes and line buffers exist
  byte** pixel_age;           // RestrictRefFrames: [height][width], pictures since refresh
  byte** refresh_flags_8x8;   // RestrictRefFrames: [height / 8][width / 8], refreshed now
  imgpel** field_assembly_planes[3];
  imgpel** redundant_primary_planes[3];
  int** subpel_tmp;  // padded by 18 rows and 32 columns
  FramePlanes rgb_source, rgb_reconstruction;
  FramePlanes measured_source, measured_reconstruction;
  WPXObject* pWPX;
  LossSimState* loss_sim;
  UmhexState* p_UMHex;
  SmpUmhexState* p_UMHexSMP;
  EpzsPattern** epzs_patterns;  // SearchMode 3: the EPZS_PATTERNS patterns
  GenericRateControl* p_rc_gen;
  QuadraticRateControl* p_rc_quad;
  ConcealSimPictureFn conceal_sim_picture_fn;
  EstimateSimDistortionFn estimate_sim_distortion_fn;

  // Per-picture buffers of init_img
  int**** rounding_adjust_4x4;  // AdaptiveRounding
  int**** rounding_adjust_8x8;
  int rounding_planes_4x4, rounding_planes_8x8;
  int adaptive_rounding;  // the picture's copy of AdaptiveRounding
  int rounding_weight;    // adaptive-rounding weight of the current slice
  int current_qp;         // QP of the macroblock being coded (RDOQ lambdas)
  // RDOQ costs of the level bins after the first, in 1/32768 bit, by the
  // cabac_bin_costs index of a 0 bin in the context and level - 2.
  int32_t cabac_level_bit_costs[128][25];
  int current_chroma_component;  // 0 Cb, 1 Cr: the chroma component being coded
  int8_t colour_plane_id;  // plane being coded with SeparateColourPlane
  BlockPartInfo (*block8x8info)[4];  // MAX_MB_MODES rows
  int partition8x8_pass_flag;        // an 8x8-partition decision is running
  Macroblock* mb_data;
  Macroblock* mb_data_JV[3];
  int16_t* intra_block;
  double* mb16x16_cost_frame;
  double last_mb16x16_cost;  // the cost the adaptive lambda last saw
  byte** intra4x4_mode_map;  // signed values (-1 none); [height_in_blocks][width_in_blocks]
  byte** intra8x8_mode_map;
  // Depth PSIP side information of the current macroblock's blocks: the
  // direction (0 rows, 1 columns), then one delta per line.
  int8_t psip_16x16[17];
  int8_t psip_8x8[4][9];
  int8_t psip_4x4[16][5];
  int*** nonzero_counts;   // [FrameSizeInMbs][4][chroma_blocks8x8 + 4]
  LambdaEntry** lambdas;   // [NUM_LAMBDA_TYPES][QP], QP from -QpBdOffsetY
  int16_t**** wp_weights;  // [3][2][NumberReferenceFrames][n]
  int16_t**** wp_offsets;
  int16_t***** bipred_weights;  // [3][2][refs][refs][n]
  int wp_table_count;           // n

  // Picture coding (frame, rd passes, field pair)
  SourceFrameBuffers source_frames;  // raw frame buffers of the source reader
  CodingOrderPicture* coding_picture;  // the picture (frame, top, bottom) being coded
  int structure;                       // 0 frame, 1 top field, 2 bottom field
  byte fld_flag;                       // the frame is coded, or kept, as a field pair
  int field_coding_flag;               // 1 while a field pair is coded
  int qpsp;                            // secondary QP of SP and SI pictures
  int sum_frame_qp;                    // macroblock QPs of the picture
  int ref_count_l0, ref_count_l1;      // list sizes of the picture's slices
  int intra_mb_count;
  int rd_pass;
  Picture* chosen_frame_picture;  // the frame Picture whose NAL units are written
  Picture* currentPicture;        // the Picture being coded or written
  StorablePicture* recon_picture;  // the reconstruction being coded
  StorablePicture* enc_plane_picture[3];  // per colour plane (SeparateColourPlane)
  int current_mb_nr;
  int skip_run;           // CAVLC: skipped macroblocks not yet written
  int skip_run_at_mark;   // the run pending at the roll-back point of the slice
  int cabac_count_flag;   // a macroblock is being written for the bitstream
  int16_t current_slice_nr;
  imgpel** source_plane[3];       // source planes the current picture is coded against
  imgpel** current_source_plane;  // the one of the colour plane in coding
  int max_sample_value_cur;       // of the colour plane in coding
  int mid_sample_value_cur;
  int chroma_height_frame;        // chroma height of a frame (fields halve chroma_height)
  int intra_refresh_row, previous_intra_refresh_row;
  int deblock_worse_flag;
  int rd_pass_deblocking_off;
  int sp_switching_picture;
  int sp_picture_counter;
  int view_coded_flag[MAX_NUM_VIEWS];  // the view can serve as a synthesis reference
  int mb_aff_frame_flag;
  MbPositionFn get_mb_position_fn;
  NeighbourPositionFn get_neighbour_position_fn;
  byte direct_mode_type;  // the picture's copy of DirectModeType
  int8_t disable_deblocking_filter_idc, alpha_c0_offset, beta_offset;  // the picture's
  MarkingCommand* marking_commands;
  int no_output_of_prior_pics_flag;   // IDR marking
  int long_term_reference_flag;
  int adaptive_ref_pic_buffering_flag;
  int last_pic_bottom_field;          // the last stored picture was a bottom field
  StorablePicture* jvf_pictures[MAX_NUM_VIEWS];  // depth: the in-loop filter's pictures by view index
  double in_loop_jvf_threshold;                  // 0: no in-loop filter for this access unit
  int wp_tables_ready;
  int wp_iteration_counter;
  int slice_group_change_cycle;
  int slice_group_start[MAX_SLICE_GROUPS];  // next macroblock of each slice group, -1: done
  int* MapUnitToSliceGroupMap;               // slice group of every map unit
  int* MBAmap;                               // slice group of every macroblock of the picture
  int PicSizeInMapUnits;
  int poc2_nonref_run;       // POC type 2: consecutive non-reference pictures
  int poc2_last_frame_no;
  int last_i_ref_frame_no, last_i_ref_frame_counter;  // last I reference picture
  int last_idr_ref_frame_no, last_idr_ref_frame_counter;

  // Rate control members (the records are p_rc_gen, p_rc_quad)
  RcComputeQpFn rc_compute_qp;
  RcUpdatePictureFn rc_update_picture;
  RcUpdateModelFn rc_update_model;
  RcInitPictureFn rc_init_picture;
  int basic_unit_size;
  int rc_mb_counter;
  int rc_mb_qp;
  int mb_header_bits, mb_texture_bits;
  byte mb_pair_written;  // an MBAFF pair is written after its frame/field decision
  byte mb_pair_field;    // the current MBAFF pair is coded as fields

  // Slice layer: the current slice; the NAL header values of the picture
  // (entry 0 frame or top field, 1 bottom field); the multiview and 3D-video
  // picture set-up the slices read; the values the slice header sets.
  Slice* currentSlice;
  int non_idr_flag[2];
  int anchor_pic_flag[2];
  int inter_view_flag[2];
  int priority_id;
  int temporal_id;
  StorablePicture* partner_picture;  // the partner component's picture of this view and time
  char reorder_pattern[5];           // the view's reordering text, "0" for the base view
  int vs_ok[MAX_NUM_VIEWS];          // by view index: a synthesised picture exists
  int depth_based_mvp_flag;          // the picture's
  int slice_header_pred;             // per-picture copies of the prediction keys
  int pred_slice_header_src;
  int pred_ref_lists_src;  // stays 0
  int pred_weight_table_src;
  int pred_dec_ref_pic_marking_src;
  int pic_order_cnt_lsb;

  // Access units and the 3D-video picture set-up: the picture being written
  // continues an access unit another picture opened (no delimiter opens it);
  // the depth partner's first-reference frame numbers of lists 0 and 1
  // (written by list initialisation, -1 at a new access unit); the per-view
  // camera values by view index and the component's width over the
  // reference width; the current view's two disparity tables when view
  // synthesis applies; the reference pictures of the synthesis (texture and
  // depth, left and right side).
  int inside_access_unit;
  int first_ref_frame_num[2];
  double camera_focal_length[MAX_NUM_VIEWS];
  double camera_z_near[MAX_NUM_VIEWS];
  double camera_z_far[MAX_NUM_VIEWS];
  double camera_translation[MAX_NUM_VIEWS];
  double camera_scale;
  int* synthesis_disparity[2];
  StorablePicture* synthesis_ref_texture[2];
  StorablePicture* synthesis_ref_depth[2];

  // Reconstruction output: a field waiting for its partner.
  FrameStore* unpaired_field_store;

  // Slice coding loop: the restrict-references flag of the slice, the QP at
  // which mode decision reads its lambdas, the bi-predictive search flags per
  // block type, the bottom macroblock of an MBAFF pair being coded, the
  // single-reference block-matching costs of the full, half and quarter
  // sample search levels (me_dist_single), and the spare rate-control states of the MBAFF
  // frame (1) and field (2) trials (null unless rate control allocates them).
  int16_t restrict_references;
  int mode_decision_qp;
  int32_t bipred_search_flags[MAX_MB_MODES];
  byte mb_pair_bottom;
  SingleRefCostFn single_ref_cost[3];
  GenericRateControl* p_rc_gen_copy1;
  GenericRateControl* p_rc_gen_copy2;
  QuadraticRateControl* p_rc_quad_copy1;
  QuadraticRateControl* p_rc_quad_copy2;

  // Timing
  TimerTicks total_coding_time;
  TimerTicks view_coding_time[MAX_NUM_VIEWS];  // by view index
  TimerTicks me_time, me_time_picture;

  // Motion search tables of Init_Motion_Search_Module: the spiral of search
  // offsets in full-, half- and quarter-sample units, the bit lengths of
  // vector differences (centred, -mvd_limit .. mvd_limit) and of reference
  // indices, the partition costs [8][2][max_dpb_frames][4] (null without
  // references), the costs of the other search levels and forms, and the
  // vector limits of the level (full, half, quarter sample: min, max).
  Mv* spiral_search;
  Mv* spiral_hpel_search;
  Mv* spiral_qpel_search;
  int spiral_length;
  int* mvbits;
  int mvd_limit;
  int* refbits;
  int refbits_size;
  distblk**** motion_cost;
  SingleRefCostFn me_dist_single_wp[3];
  BipredCostFn me_dist_bipred[3];
  BipredCostFn me_dist_bipred_wp[3];
  int16_t reuse_fpel_dist_at_hpel, reuse_hpel_dist_at_qpel;
  MdDistortionFn md_dist_4x4, md_dist_8x8;
  int mv_range_x[3][2];
  int mv_range_y[3][2];
  FastFullSearchState* p_ffast_me;  // SearchMode 0
};

// The run: both components and the parameter-set id counters they share.
struct Encoder {
  InputParams* p_Inp;
  VideoParams* p_Vid;
  InputParams* p_InpDepth;
  VideoParams* p_VidDepth;
  int32_t next_sps_id;
  int32_t next_pps_id;
  int32_t next_dps_id;
  // Frame index + 1 of the access unit whose first picture has written its
  // units (0: none yet).
  int32_t access_unit_frame;
};

extern Encoder* p_Enc;

// Writes out and empties one component's reference picture buffer; fatal_error
// calls it for the texture and then the depth component. Null until the
// buffer code installs empty_dpb.
typedef void (*EmptyDpbFn)(DecodedPictureBuffer* p_Dpb, PictureFormat* output);
extern EmptyDpbFn fatal_error_empty_dpb;

// Macroblock position tables: texture (0) and depth (1), and the current one.
extern PicPos* pic_pos_tables[2];
extern PicPos* pic_pos;

// The operations on the picture and buffer records above: the buffer, the
// reconstruction output and the access-unit writer with the per-picture
// view set-up.
#include "mbuffer.h"
#include "output.h"
#include "au_writer.h"
