// The slice layer: the Slice record with its data partitions, its per-slice
// set-up (header values, reference lists, motion arrays, writers and coder
// members) and its release, and the syntax-element-to-partition maps.
#pragma once

#include <cstdint>

#include "bitstream.h"
#include "intra_pred.h"
#include "macroblock.h"
#include "params.h"
#include "quant.h"
#include "standins.h"
#include "syntax_element_classes.h"
#include "zartypes.h"

struct VideoParams;
struct InputParams;
struct Picture;
struct StorablePicture;
struct DecodedPictureBuffer;
struct SeqParamSet;
struct PicParamSet;
struct DepthParamSet;
struct NalUnit;
struct Slice;
struct SliceDataPartition;
struct CodingSnapshot;
struct RdoWorkspace;
struct EpzsState;
struct CabacRateEstimate;

// --- Limits ---
constexpr int MAX_SLICE_LIST_ENTRIES = 33;  // entries of every listX array
constexpr int NUM_SLICE_LISTS = 6;          // lists 0, 1 and the four MBAFF field lists
constexpr int MAX_WP_REFS = 32;             // reference indices of the weight tables
constexpr int MAX_DATA_PARTITIONS = 3;
// Block-type slots of the motion trial arrays: one per internal macroblock
// type motion estimation writes, view synthesis (15) included.
constexpr int NUM_ME_BLOCK_TYPES = 16;
constexpr int NUM_CABAC_BLOCK_CATEGORIES = 22;
constexpr int MAX_VIEW_REORDER_COMMANDS = 3;  // inter-view and view-synthesis commands per list
// Room for the slice header (with its weight table, list modification and
// marking commands) in every partition buffer.
constexpr int SLICE_HEADER_RESERVE = 2048;

// --- Function members ---
typedef int (*SliceEndHookFn)();
typedef void (*MbStepFn)(Macroblock* mb);
typedef int (*MbQueryFn)(Macroblock* mb);
// Codes one 8x8 inter block into *cbp and *coded_bits by direction, list
// modes and reference indices; the block's coefficient cost (0 if dropped).
typedef int (*Block8x8ResidualFn)(Macroblock* mb, int* cbp, uint64_t* coded_bits, int block8x8,
                                  int pdir, const int modes[2], const int8_t refs[2]);
typedef void (*SetModesAndRefsFn)(Macroblock* mb, int mode);
struct ModeDecisionParams;
struct Best8x8Record;
typedef void (*Block8x8DecisionFn)(Macroblock* mb, ModeDecisionParams* params,
                                   Best8x8Record* record, int***** cof, int block8x8, int* cost);
typedef void (*SliceStepFn)(Slice* slice);
typedef void (*ReorderByPocFn)(Slice* slice, StorablePicture** list, int n, int list_index);
// Writers: one syntax element of the macroblock into a partition; without the macroblock.
typedef void (*SyntaxWriterFn)(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
typedef void (*ElementWriterFn)(SyntaxElementData* se, SliceDataPartition* dp);
typedef int (*EmitMbSyntaxFn)(Macroblock* mb, int trial, int* texture_bits);
typedef int (*WriteMotionInfoFn)(Macroblock* mb);
typedef int (*PutMbLumaLevelsFn)(Macroblock* mb, int plane);
// The CAVLC residual_block writer (block type, 8x8 block, 4x4 block, parameter).
typedef int (*Coeff4x4CavlcWriterFn)(Macroblock* mb, int block_type, int block8x8, int block4x4,
                                     int param);
typedef void (*WriteCodedBlockFlagFn)(Macroblock* mb, ArithEncodingEnvironment* env, int block_type,
                                      int flag, TextureInfoContextSet* contexts);
typedef void (*Block8x8PartitionInfoFn)(Macroblock* mb, int mode, BlockPartInfo* info);
// Copies the vectors of an 8x8 block's chosen sub-mode into entry `table`
// of the workspace's b8_mv_links.
typedef void (*LinkPartition8x8MvsFn)(Slice* slice, int table, int block8x8,
                                      const BlockPartInfo* info);
// References, reference pictures and vectors of one partition or 8x8 block
// into the picture's motion rows.
typedef void (*SetPartition8x8MotionFn)(Macroblock* mb, MotionRecord** motion,
                                        const BlockPartInfo* info, int block8x8);
// Members of the mode decision.
// Intra 8x8 block deciders and the RD cost of one 8x8 mode (intra8x8_decide.h).
typedef int (*Intra8x8BlockDecisionFn)(Macroblock* mb, int block8x8, int lambda, distblk* cost);
typedef distblk (*Intra8x8ModeRdCostFn)(Macroblock* mb, int* nonzero, int block8x8, int mode,
                                        int lambda, distblk bound, int most_probable_mode);
// Intra block distortions: source rows from the block's first row at column
// x, prediction from row 0, column 0; the 16x16 form reads the macroblock's
// source position.
typedef distblk (*BlockDistortionFn)(VideoParams* p_Vid, imgpel** source, imgpel** prediction,
                                     int x, distblk bound);
typedef distblk (*Mb16x16DistortionFn)(Macroblock* mb, imgpel** source, imgpel** prediction,
                                       distblk bound);
// The intra 4x4 block deciders, the rate-distortion cost of one 4x4 mode,
// the intra 16x16 macroblock coders and the chroma intra members.
typedef int (*Intra4x4BlockDecisionFn)(Macroblock* mb, int b8, int b4, int lambda, distblk* cost);
typedef distblk (*Intra4x4RdCostFn)(Macroblock* mb, int* nonzero, int block_x, int block_y,
                                    int mode, int lambda, int predicted_mode, distblk bound);
typedef int (*Intra16x16MbFn)(Macroblock* mb, int lambda);
typedef void (*ChromaIntraPredictFn)(Macroblock* mb, int* up, int* left, int* corner);
typedef void (*ChromaIntraFastFn)(Macroblock* mb, int up, const int* left, int corner);
typedef void (*ChromaIntraCostFn)(Macroblock* mb, int lambda);
typedef distblk (*MbDistortionFn)(Macroblock* mb);
typedef void (*CodingSnapshotFn)(Macroblock* mb, CodingSnapshot* snapshot);

// One data partition of a slice.
struct SliceDataPartition {
  Slice* slice;
  VideoParams* p_Vid;
  InputParams* p_Inp;
  Bitstream* bitstream;
  NalUnit* nal_unit;  // made when the slice ends; null until then
  ArithEncodingEnvironment encenv;
  ArithEncodingEnvironment encenv_saved;  // state at the start of the current macroblock
};

// A kept macroblock decision: its cost, reconstruction, levels and motion.
struct RdStore {
  double rd_cost;
  double distortion, rate;
  imgpel*** recon;     // [3][16][16]
  int**** ac_levels;   // alloc_ac_coeff_levels
  int*** dc_levels;    // alloc_dc_coeff_levels
  Mv***** mv;          // [2][list_capacity][NUM_ME_BLOCK_TYPES][4][4]; null in I and SI slices
  byte** intra_modes;  // [height_blk][width_blk]
  byte*** refs;        // [2][4][4]; signed values, -1 where a list is not used
  // The decided macroblock's members.
  int16_t mb_type, decided_mode;
  int32_t cbp;
  uint64_t coded_block_bits;
  int16_t i16_offset;
  uint8_t i16_mode, chroma_intra_mode;
  int16_t qp, prev_qp, prev_delta_qp;
  int32_t delta_qp_present;
  uint8_t luma_transform_size_8x8_flag;
  BlockPartInfo b8[4];
  int8_t coded_intra4x4_modes[16], coded_intra8x8_modes[16];
  int8_t intra4x4_mode_rows[4][4];  // the picture's 4x4-mode rows of the macroblock
};

struct Slice {
  // Links
  VideoParams* p_Vid;
  InputParams* p_Inp;
  PicParamSet* active_pps;
  SeqParamSet* active_sps;
  DepthParamSet* active_dps;  // depth slices: the set the header names
  DecodedPictureBuffer* p_Dpb;

  // Slice header values
  int32_t qp;
  int16_t slice_type;
  int32_t frame_num;
  int32_t max_frame_num;
  int32_t frame_poc;
  int32_t ThisPOC;
  int16_t slice_nr;
  int32_t cabac_init_idc;
  int8_t colour_plane_id;
  int32_t joint_444;
  int32_t disable_thresholding;
  int32_t transform_8x8_mode;
  int32_t rdoq_cp_mv_pass;
  int32_t use_rdo_quant;
  int32_t rdoq_qp_num;
  int32_t rdoq_qp_offsets[9];  // QP offset of each RDOQ pass
  double rdoq_norm_4x4, rdoq_norm_8x8;  // error-weight divisors of the candidates
  int8_t num_ref_idx_active[2];
  int32_t is_depth;
  int32_t view_id;
  int32_t vsp_available;
  int32_t vsp_ref_idx[2];         // positions of the synthesised reference, -1 when absent
  int32_t inter_view_ref_idx[2];  // positions of the inter-view reference, -1 when absent
  int32_t depth_based_mvp_flag;
  double disparity_scale;
  // What the shared motion-vector predictor reads of the slice; its depth
  // and view values are refreshed at every macroblock start.
  MvpSlice mvp_slice;
  int32_t ivmp_enabled;
  int32_t slice_header_pred_enabled;
  int32_t pre_slice_header_src;
  int32_t pre_ref_lists_src;
  int32_t pre_pred_weight_table_src;
  int32_t pre_dec_ref_pic_marking_src;
  int32_t depth_intra_skip_enabled;
  int32_t psip_enabled;
  int32_t width_blk, height_blk;
  int32_t structure;
  int32_t mb_aff_frame_flag;
  int32_t start_mb_nr;
  int32_t max_part_nr;
  int32_t num_mb;
  uint8_t symbol_mode;
  int16_t partition_mode;
  int16_t idr_flag;
  int32_t frame_no;
  int32_t pic_size_in_mbs;
  int32_t num_blk8x8_uv;
  int32_t nal_reference_idc;
  int16_t bitdepth_luma, bitdepth_chroma;
  SliceDataPartition* partArr;
  MotionInfoContextSet* mot_ctx;
  TextureInfoContextSet* tex_ctx;
  int8_t direct_spatial_mv_pred_flag;
  int8_t disable_deblocking_filter_idc;
  // FilterOffsetA and FilterOffsetB: the header writes them halved.
  int8_t slice_alpha_c0_offset;
  int8_t slice_beta_offset;
  uint8_t depth_range_based_wp;
  uint8_t weighted_prediction_flag;
  int16_t list_capacity;
  int32_t sp_for_switch_flag;

  // Luminance compensation
  int32_t alc_enabled;
  int8_t alc_saved_modes[2][16];  // the macroblock's intra 4x4 and 8x8 modes
  Mv***** alc_mv_backup;          // a copy of all_mv, same shape
  int32_t alc_mv_backup_size;     // bytes
  int32_t alc_best_flag;
  int32_t alc_first_pass;
  byte alc_saved_flags[4];
  BlockPartInfo alc_saved_best8x8[2][4];
  uint64_t alc_saved_mb_words[2];

  // Weighted prediction (null unless a weighting key is set)
  int16_t luma_log_weight_denom, chroma_log_weight_denom;
  int16_t*** wp_weight;    // [6][32][3]
  int16_t*** wp_offset;    // [6][32][3], at the picture's bit depth
  int16_t**** wbp_weight;  // [6][32][32][3]

  // Reference lists (each listX entry is null or MAX_SLICE_LIST_ENTRIES pointers from malloc)
  StorablePicture** listX[NUM_SLICE_LISTS];
  int8_t listXsize[NUM_SLICE_LISTS];
  int32_t dist_scale_factor[3][MAX_SLICE_LIST_ENTRIES];  // lists 0/1, then the MBAFF top and bottom
                                                         // lists
  // List modification commands (null in I and SI slices)
  int* remapping_of_pic_nums_idc_l0;
  int* abs_diff_pic_num_minus1_l0;
  int* long_term_pic_idx_l0;
  int* remapping_of_pic_nums_idc_l1;
  int* abs_diff_pic_num_minus1_l1;
  int* long_term_pic_idx_l1;
  int32_t reorder_buffer_entries;  // entries of each temporal command array
  int* reordering_of_interview_num_idc[2];
  int* abs_diff_view_idx_minus1[2];
  int* reordering_of_vsp_num_idc[2];
  int* vsp_reorder_ref_idx[2];  // vsp_ref_idx of the view-synthesis commands
  int32_t ref_pic_list_reordering_flag_l0;
  int32_t ref_pic_list_reordering_flag_l1;
  int32_t inter_view_reordering_flag[2];

  // Rate-distortion workspace
  RdoWorkspace* p_RDO;
  EpzsState* epzs_state;
  EpzsState* alc_epzs_state;
  CabacRateEstimate* estBitsCabac;    // NUM_CABAC_BLOCK_CATEGORIES records
  Mv***** all_mv;                     // [2][list_capacity][NUM_ME_BLOCK_TYPES][4][4]
  Mv****** bipred_mv;                 // [2][2][list_capacity][NUM_ME_BLOCK_TYPES][4][4]
  Mv**** rdoq_cp_mv[2];               // [2][list_capacity][4][4]
  distblk*** rdoq_cp_cost[2];         // [2][list_capacity][4]
  // Direct-mode motion of B slices by picture 4x4 row (blk4_y) and column:
  // reference per list (-1: list not used) and direction (0 list 0, 1 list 1,
  // 2 both, DIRECT_UNUSABLE -1: direct prediction must not be used there).
  int8_t*** direct_ref_idx;  // [height_blk][width_blk][2]
  int8_t** direct_pdir;      // [height_blk][width_blk]
  imgpel**** intra4x4_predictions;    // [3][9][16][16]
  imgpel**** intra8x8_predictions;    // [3][9][16][16]
  imgpel**** intra16x16_predictions;  // [plane][mode][16][16], 5 modes
  imgpel*** mb_prediction;            // [plane][16][16]
  int*** mb_pred_error;               // [plane][16][16]
  int*** mb_residual;                 // [plane][16][16]
  int32_t mb_diff[16][16];            // luma source minus the decided prediction (rate control)
  int16_t force_no_residual;          // trial coding without any residual
  int**** coeff_lists;                // [8x8 block][4x4 block][0 levels, 1 runs][65]
  int*** dc_coeff_lists;              // [plane][0 levels, 1 runs][18]
  int** coef_block;                   // [16][16]
  int** dc_block;                     // [4][4]
  int**** i16_blocks4x4;              // [4][4][4][4]
  RdStore rd_store_rdoq;
  RdStore rd_store_rdoq_multi_qp;
  RdStore rd_store_top_frame;  // also the store of every macroblock outside MBAFF
  RdStore rd_store_bottom_frame;
  RdStore rd_store_top_field;
  RdStore rd_store_bottom_field;
  RdStore* rd_store_in_use;

  // Quantisers and level deciders (installed per slice by the quantiser selectors)
  BlockQuantiserFn quantise_4x4_fn;
  BlockQuantiserFn quantise_chroma_ac_fn;
  DcQuantiserFn quantise_dc4x4_fn;
  BlockQuantiserFn quantise_ac4x4_fn;
  BlockQuantiserFn quantise_8x8_fn;
  FourListQuantiserFn quantise_8x8_4list_fn;
  DcQuantiserFn quantise_chroma_dc_fn;
  BlockLevelDeciderFn rdoq_levels_4x4_fn;
  DcLevelDeciderFn rdoq_levels_dc4x4_fn;
  BlockLevelDeciderFn rdoq_levels_ac4x4_fn;
  DcLevelDeciderFn rdoq_levels_chroma_dc_fn;
  int32_t plane_cbp[2];                // coded block patterns of planes 1 and 2 (4:4:4)
  uint64_t plane_coded_block_bits[2];  // their coded-block sets
  int32_t plane_coeff_cost[2];         // their coefficient costs of the 8x8 block coded last

  // Run/level collector of the CABAC level writer
  int32_t cabac_levels[64];
  int32_t cabac_level_count;
  int32_t cabac_level_pos;

  // Table A
  SliceEndHookFn slice_end_hook;
  MbStepFn code_mb_luma_residual_fn;
  Block8x8ResidualFn code_inter_block8x8_residual_fn;
  MbStepFn code_mb_chroma_residual_fn;
  MbStepFn store_mb_motion;
  IntraBlockNeighboursFn gather_intra4x4_neighbours_fn;
  IntraBlockNeighboursFn gather_intra8x8_neighbours_fn;
  IntraMbNeighboursFn gather_intra16x16_neighbours_fn;
  ChromaIntraFastFn decide_chroma_intra_mode_fast_fn;
  ChromaIntraPredictFn predict_chroma_intra_modes_fn;
  MbStepFn derive_direct_mvs;
  Intra16x16MbFn intra16x16_mb_decision;
  MbQueryFn check_ivmp_candidate_fn;
  MbStepFn copy_ivmp_motion_fn;
  // Table B
  SetModesAndRefsFn set_modes_and_refs;
  MbStepFn apply_best_partition8x8;
  SliceStepFn build_ref_lists;
  Block8x8DecisionFn partition8x8_decision;
  // Table C
  SyntaxWriterFn write_mb_type;
  SyntaxWriterFn write_skip_flag;
  SyntaxWriterFn write_vsp_flag;
  SyntaxWriterFn write_vsp_direct_flag;
  SyntaxWriterFn write_ivmp_flag;
  SyntaxWriterFn write_depth_intra_skip_flag;
  SyntaxWriterFn write_psip_flag;
  SyntaxWriterFn write_psip_value;
  ElementWriterFn write_intra_pred_mode;
  ElementWriterFn write_sub_mb_type;
  ElementWriterFn write_ref_idx[NUM_SLICE_LISTS];
  WriteMotionInfoFn write_motion_info;
  EmitMbSyntaxFn emit_mb_syntax;
  SyntaxWriterFn write_mvd;
  SyntaxWriterFn write_cbp;
  SyntaxWriterFn write_delta_qp;
  SyntaxWriterFn write_chroma_intra_pred_mode;
  SyntaxWriterFn write_field_flag;
  SyntaxWriterFn write_transform_size_flag;
  PutMbLumaLevelsFn put_mb_luma_levels;
  Coeff4x4CavlcWriterFn write_coeff_4x4_cavlc;
  WriteCodedBlockFlagFn write_coded_block_flag;
  SyntaxWriterFn write_run_level_cabac;  // writeCoeffRunLevel_CABAC
  Block8x8PartitionInfoFn get_block8x8_partition_info;
  LinkPartition8x8MvsFn link_partition8x8_mvs;
  // Installed by the mode decision, the snapshot set-up and the list modification
  MbStepFn choose_mb_mode;
  MbStepFn apply_best_mb_decision_fn;
  // choose_mb_mode settles the QP and applies its decision itself; the slice
  // coder then applies none (apply_pending_mb_decision).
  int32_t decision_applies_itself;
  SetPartition8x8MotionFn set_partition8x8_motion;
  Intra4x4BlockDecisionFn intra4x4_block_decision;
  Intra8x8BlockDecisionFn intra8x8_block_decision;
  Intra4x4RdCostFn intra4x4_mode_rd_cost_fn;
  Intra8x8ModeRdCostFn intra8x8_mode_rd_cost_fn;
  ChromaIntraCostFn chroma_intra_decision;
  BlockDistortionFn block4x4_distortion;
  BlockDistortionFn block8x8_distortion;
  Mb16x16DistortionFn mb16x16_distortion;
  MbDistortionFn intra16x16_fast_decision;
  SliceStepFn set_lambdas;
  MbDistortionFn mb_distortion;
  CodingSnapshotFn load_coding_snapshot;
  CodingSnapshotFn save_coding_snapshot;
  ReorderByPocFn reorder_by_poc;
};

// --- Syntax-element-to-partition maps ---
// Entry 0 is always the all-zero table; entry 1 the data-partitioning table
// (partition_of_element, syntax_element_classes.h) while partitioned slices
// are made, else also the all-zero table. Indexed by partition_mode.
extern const uint8_t* syntax_element_partition[2];
inline const uint8_t* const syntax_element_partition_zero = partition_of_element[0];
inline const uint8_t* const syntax_element_partition_dp = partition_of_element[1];

// --- Allocation ---
// Bytes of each partition's stream buffer for the component's settings.
int slice_stream_buffer_size(const VideoParams* p_Vid, const InputParams* p_Inp);
Slice* malloc_slice(VideoParams* p_Vid, InputParams* p_Inp);
Slice* alloc_rd_pass_slice(VideoParams* p_Vid, InputParams* p_Inp);
int64_t init_rd_store(Slice* currSlice, RdStore* store);
void free_rd_store(RdStore* store);

// --- Set-up ---
void init_slice(VideoParams* p_Vid, Slice** currSlice, int start_mb_nr);
void init_slice_for_rd_pass(VideoParams* p_Vid, Slice** currSlice, int start_mb_nr);
void set_slice_type_functions(Slice* currSlice);
void set_cabac_writers(Slice* currSlice, const int8_t* list_sizes);
void set_cavlc_writers(Slice* currSlice, const int8_t* list_sizes);
// The residual coders and the remaining members of table A.
void install_residual_coders(Slice* currSlice);
void install_slice_coder_members(Slice* currSlice);

// Steps of the set-up, usable on their own.
// 3D-video slice-header prediction.
void init_slice_header_prediction(Slice* currSlice);
// EnableOpenGOP: drops the references from before the intra picture of POC intra_poc.
void cut_lists_at_open_gop(Slice* currSlice, int intra_poc);
// vsp_available, vsp_ref_idx and inter_view_ref_idx from the final lists.
void find_synthesis_references(Slice* currSlice);
// Entries a motion trial array needs per list for the slice's final lists.
int compute_list_capacity(const Slice* currSlice);
void alloc_motion_arrays(Slice* currSlice);
// The depth-based motion-vector prediction scale (0 when the camera values give none).
double compute_disparity_scale(const Slice* currSlice);

// List-modification buffers.
void alloc_ref_pic_list_reordering_buffer(Slice* currSlice);
void free_ref_pic_list_reordering_buffer(Slice* currSlice);
void alloc_inter_view_reordering_buffer(Slice* currSlice);
void free_inter_view_reordering_buffer(Slice* currSlice);
void alloc_vsp_reordering_buffer(Slice* currSlice);
void free_vsp_reordering_buffer(Slice* currSlice);

// --- Release ---
void release_slice(Slice* currSlice);
void release_slice_nal_units(Picture* picture);
void release_picture_slices(VideoParams* p_Vid, Picture* picture);
