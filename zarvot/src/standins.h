// Stand-ins for the parts of the encoder that are not built yet.
//
// Every record and function below keeps the name and arguments of the code
// that will replace it; each group names what it waits for. A stand-in does
// the least the set-up and release need: nothing, a null result, or freeing a
// record that its caller allocated. When a group is built for real, its
// declarations move to their own header and the bodies leave standins.cpp.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bitstream.h"
#include "img_io.h"
#include "macroblock.h"
#include "nalucommon.h"
#include "parsetcommon.h"
#include "picture_format.h"
#include "zartypes.h"

// The quality measures and the run reports are built; their callers reach
// them through this header.
#include "img_dist.h"
#include "report.h"

struct VideoParams;
struct InputParams;
struct Picture;
struct DecodedPictureBuffer;
struct CodingOrderPlan;
struct CodingOrderFrame;
struct CodingStatistics;
struct AcquisitionInfo;
struct FramePlanes;
struct Slice;
struct BlockPartInfo;
struct Macroblock;
struct SliceDataPartition;
struct GenericRateControl;
struct QuadraticRateControl;
struct StorablePicture;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// Rate-distortion optimised quantisation: the candidate levels of one
// coefficient position (scaled is |coefficient x scale|, 64 bits wide).
struct RdoqCoeffCandidates {
  int32_t levels[3];
  int64_t scaled;
  double errors[3];
  int32_t count;
  int32_t list_pos;
  int32_t level;
  int32_t sign;
};

// SEI message set of a component.
struct SeiMessageSet {
  int initialised;
};

// Explicit sequence file: one record per picture block, a ring of
// frame_count records.
struct ExplicitFrame {
  int seq_number;
  int slice_type;
  int idr_picture;
  int reference;
};

struct ExplicitSeqInfo {
  int frame_count;
  ExplicitFrame* frames;
};

// Resampler between two picture sizes.
struct ResizeParams {
  int input_width, input_height;
  int output_width, output_height;
};

// Binary arithmetic coder of one data partition.
struct ArithEncodingEnvironment {
  VideoParams* p_Vid;
  uint32_t low;
  uint32_t range;
  uint32_t chunk;
  int32_t bits_left;
  uint32_t outstanding_chunks;
  int32_t pending_bytes;
  byte* out_buffer;
  int32_t* out_pos;
  int32_t bin_count;
  int32_t bin_octets;
};

// CABAC contexts of a slice.
struct BinContextModel {
  uint32_t count;
  uint8_t state;
  uint8_t MPS;
};
constexpr int NUM_MOTION_INFO_CONTEXTS = 137;
constexpr int NUM_TEXTURE_INFO_CONTEXTS = 1660;
struct MotionInfoContextSet {
  BinContextModel contexts[NUM_MOTION_INFO_CONTEXTS];
};
struct TextureInfoContextSet {
  BinContextModel contexts[NUM_TEXTURE_INFO_CONTEXTS];
};

// Per-slice records of the mode decision, the EPZS search and the RDOQ rate
// estimates; the slice layer allocates them zero-filled.
struct RdoWorkspace {
  int32_t initialised;
  // Read and written by the luminance-compensation trial of the slice coder:
  // a motion-vector copy of the decision and its saved form (mv_copy_size
  // bytes each; null until the mode decision allocates them), the two best
  // 8x8 partition records and the best QP.
  Mv* mv_copies[2];
  int32_t mv_copy_size;
  BlockPartInfo best8x8[2][4];
  int32_t best_qp;
};
struct EpzsState {
  int32_t initialised;
};
struct CabacRateEstimate {
  int32_t initialised;
};

// Template luminance compensation (the template module): the pending flag
// and the reference and current template sums that luminance-compensated
// prediction reads and clears. Collecting the sums ends the run: the module
// is not built.
struct StandinPiLCState {
  int32_t pending;
  uint32_t ref_sum, cur_sum;
};
StandinPiLCState* standin_PiLC_state();
int standin_PiLC_IsPending();
void standin_PiLC_ClearPending();
void standin_PiLC_CollectTemplateSums(imgpel** ref_plane, int ref_y, int ref_x, imgpel** cur_plane,
                                      int cur_y, int cur_x, int height, int width, int thickness);

// ---------------------------------------------------------------------------
// Functions
// ---------------------------------------------------------------------------

// Picture resampling: initSampleResize fills a zero-filled record; the release
// frees the record itself (null allowed).
void initSampleResize(ResizeParams* resize, int input_width, int input_height, int output_width,
                      int output_height);
void freeSampleResize(ResizeParams* resize);


// Template luminance compensation.
void PiLC_Init();

// Profile and level conformance.
void check_profile(InputParams* p_Inp);
void check_level_limits(VideoParams* p_Vid, InputParams* p_Inp);

// Explicit hierarchy and explicit sequence files.
void init_gop_structure(VideoParams* p_Vid, InputParams* p_Inp);
void parse_explicit_hierarchy(VideoParams* p_Vid, InputParams* p_Inp);
void free_gop_structure(VideoParams* p_Vid);
void open_explicit_sequence_file(VideoParams* p_Vid, InputParams* p_Inp);
void close_explicit_sequence_file(VideoParams* p_Vid);
// Fills the record at (frame_index mod frame_count); the stand-in reads nothing.
void ReadExplicitSeqFile(ExplicitSeqInfo* info, FILE* file, int frame_index);
void apply_explicit_frame(ExplicitFrame* frame, InputParams* p_Inp, CodingOrderFrame* cof,
                          int slice_count);

// Rate control.
void alloc_rate_control(VideoParams* p_Vid, InputParams* p_Inp);
void free_rate_control(VideoParams* p_Vid, InputParams* p_Inp);
void init_rc_sequence(VideoParams* p_Vid, InputParams* p_Inp);
void init_rc_gop(VideoParams* p_Vid, InputParams* p_Inp);
// Per macroblock: the QP of a macroblock (the stand-in keeps the current QP),
// and its header and texture bits (the stand-in only stores them).
struct Macroblock;
int compute_mb_rate_control_qp(Macroblock* mb, int prev_mb_addr);
void accumulate_mb_rate_bits(Macroblock* mb);

// Rate control of a picture and of the two fields of a pair.
void start_picture_rate_control(VideoParams* p_Vid, InputParams* p_Inp);
void start_rate_control_first_field(VideoParams* p_Vid, InputParams* p_Inp);
void start_rate_control_second_field(VideoParams* p_Vid, InputParams* p_Inp, int first_field_bits);

// Multi-pass picture decision; the stand-in codes pass 0 only.
void run_rd_picture_passes(VideoParams* p_Vid, InputParams* p_Inp);

// Slice groups: the maps of a picture and the slice loop's group starts. The
// stand-ins know one group that starts at macroblock 0.
void init_slice_group_maps(VideoParams* p_Vid, PicParamSet* pps, SeqParamSet* sps);
void find_first_mb_of_slice_groups(VideoParams* p_Vid);
int is_slice_group_finished(VideoParams* p_Vid, int group);
void advance_slice_group_start(VideoParams* p_Vid, int mb);
// The group of a macroblock, the next and the previous macroblock of its
// group (-1 past the end), the last macroblock of a group (-1 for none), the
// first macroblock not yet coded of a group (-1 when it is finished).
int get_slice_group_of_mb(VideoParams* p_Vid, int mb);
int get_next_mb_in_slice_group(VideoParams* p_Vid, int mb);
int get_previous_mb_in_slice_group(VideoParams* p_Vid, int mb);
int get_last_mb_in_slice_group(VideoParams* p_Vid, int group);
int get_first_mb_in_slice_group(VideoParams* p_Vid, int group);

// Deblocking of the reconstruction's planes.
void run_deblocking(VideoParams* p_Vid, imgpel** luma, imgpel*** chroma);

// Binary arithmetic coder and CABAC statistics.
void reset_picture_bin_count(VideoParams* p_Vid);
void convert_cabac_init_stats_frame_field(VideoParams* p_Vid, int field);

// Nonlinear depth representation: maps a plane through the table of n
// points with deltas D (forward or backward).
void apply_nonlinear_depth_lut(imgpel** out, imgpel** in, int width, int height, int n,
                               const int8_t* D, int forward);

// The unregistered user data SEI unit: packed, 4-byte start code, for
// nal_writer; the caller releases it. The stand-in carries an empty RBSP.
NalUnit* build_user_data_sei_nal_unit(VideoParams* p_Vid);

// SEI messages.
void InitSEIMessages(VideoParams* p_Vid, InputParams* p_Inp);
void release_sei_messages(VideoParams* p_Vid);

// CABAC context tables.
void init_cabac_stats_and_entropy_tables(VideoParams* p_Vid, InputParams* p_Inp);
void free_cabac_stats(VideoParams* p_Vid);

// Input pre-processing and random intra refresh. The stand-in
// preprocess_input_frame copies input_source into coding_source.
void preprocess_input_frame(VideoParams* p_Vid, InputParams* p_Inp);
void advance_random_intra_window(VideoParams* p_Vid);
void RandomIntraInit(VideoParams* p_Vid, int width_in_mbs, int height_in_mbs, int window);
void free_random_intra(VideoParams* p_Vid);
int init_input_preprocessing(VideoParams* p_Vid, InputParams* p_Inp);
void free_input_preprocessing(VideoParams* p_Vid);

// Slice groups.
void release_slice_group_maps(VideoParams* p_Vid);

// Weighted prediction.
void wpxInitWPXObject(VideoParams* p_Vid);
void release_wpx_object(VideoParams* p_Vid);
void reset_wpx_object(VideoParams* p_Vid, InputParams* p_Inp);
void select_wp_estimators(VideoParams* p_Vid, InputParams* p_Inp, int force);
void clear_explicit_wp_tables(VideoParams* p_Vid, InputParams* p_Inp);

// Picture resampling of the reconstruction output: one plane cropped, then
// resampled to the record's output size (the stand-in repeats the nearest
// sample), and the 3x3 maximum filter of depth output (scratch: width x
// height bytes).
void crop_and_resample_plane(imgpel** in, imgpel** out, int plane, int is_depth,
                             ResizeParams* resize, int width, int height, int crop_left,
                             int crop_right, int crop_top, int crop_bottom);
void max_filter_3x3(imgpel** plane, imgpel* scratch, int width, int height);

// Nonlinear depth representation: the 256-entry mapping table of n points
// with deltas D (the stand-in gives the identity, as apply_nonlinear_depth_lut
// does).
void build_nonlinear_depth_lut(byte* table, int n, const int8_t* D, int forward);

// SEI messages of an access unit: the set-up steps before the payload is
// assembled, the assembly and the SEI NAL unit (the stand-ins write nothing;
// write_sei_nal_unit returns the count it is given).
void advance_subsequence_info(VideoParams* p_Vid);
void set_scene_info_values(VideoParams* p_Vid, int pending, int scene_id, int transition_type,
                           int second_scene_id);
void refresh_tone_mapping_sei(VideoParams* p_Vid);
void prepare_depth_acquisition_sei(VideoParams* p_Vid);
void reset_depth_representation_sei(VideoParams* p_Vid);
void assemble_sei_payload(VideoParams* p_Vid);
int write_sei_nal_unit(VideoParams* p_Vid, int bits);

// Joint view filtering of the reconstructed depth maps of an access unit
// (pictures by view index).
int apply_in_loop_joint_view_filter(VideoParams* p_Vid, StorablePicture** pictures);

// The macroblock engine's set-up and release calls (CABAC level bit costs,
// loss-aware decision, motion search), the two chroma block fetches, the
// merge of colour-plane pictures, the loss simulation and the pixel-age map
// are stand-ins too; they are declared
// in macroblock.h, mode_decision.h and motion_search.h and defined in
// standins.cpp.

// Rate-distortion optimised quantisation: candidate levels, the CABAC
// coded_block_flag estimate and the level decisions behind the level deciders
// of quant.h. The stand-ins give every position its dead-zone level.
struct Macroblock;
int prepare_level_candidates_4x4_cabac(Macroblock* mb, int** rows, int block_x, int qp_per,
                                       int qp_rem, QuantCoeffEntry** entries,
                                       const byte (*scan)[2], RdoqCoeffCandidates* candidates,
                                       int category, int* k_start, int* k_stop);
void prepare_level_candidates_4x4_cavlc(Macroblock* mb, int** rows, int block_x, int qp_per,
                                        int qp_rem, QuantCoeffEntry** entries,
                                        const byte (*scan)[2], RdoqCoeffCandidates* candidates,
                                        int category);
int prepare_level_candidates_dc4x4_cabac(Macroblock* mb, int** rows, int qp_per, int qp_rem,
                                         const QuantCoeffEntry* entry, const byte (*scan)[2],
                                         RdoqCoeffCandidates* candidates, int* k_start,
                                         int* k_stop);
void prepare_level_candidates_dc4x4_cavlc(Macroblock* mb, int** rows, int qp_per, int qp_rem,
                                          const QuantCoeffEntry* entry, const byte (*scan)[2],
                                          RdoqCoeffCandidates* candidates);
int prepare_level_candidates_chroma_dc_cabac(Macroblock* mb, int** rows, int qp_per, int qp_rem,
                                             const QuantCoeffEntry* entry, const byte (*scan)[2],
                                             RdoqCoeffCandidates* candidates, int* k_start,
                                             int* k_stop);
void prepare_level_candidates_chroma_dc_cavlc(Macroblock* mb, int** rows, int qp_per, int qp_rem,
                                              const QuantCoeffEntry* entry, const byte (*scan)[2],
                                              RdoqCoeffCandidates* candidates);
int prepare_level_candidates_8x8_cabac(Macroblock* mb, int** rows, int block_x, int qp_per,
                                       int qp_rem, QuantCoeffEntry** entries,
                                       const byte (*scan)[2], RdoqCoeffCandidates* candidates,
                                       int* k_start, int* k_stop);
// Scan position n goes to set n / 16, entry n % 16 (the scan is the interleaved one).
void prepare_level_candidates_8x8_cavlc(Macroblock* mb, int** rows, int block_x, int qp_per,
                                        int qp_rem, QuantCoeffEntry** entries,
                                        const byte (*scan)[2],
                                        RdoqCoeffCandidates (*candidates)[16]);
int estimate_coded_block_flag_cost(Macroblock* mb, int category);
void decide_levels_rdoq_cabac(Macroblock* mb, const RdoqCoeffCandidates* candidates, int* levels,
                              int category, double lambda, int k_start, int k_stop, int nonzero,
                              int est_cbp);
void decide_levels_rdoq_cavlc(Macroblock* mb, RdoqCoeffCandidates* candidates, int* levels,
                              int block_kind, int block8x8, int block4x4, int count,
                              double lambda);

// ---------------------------------------------------------------------------
// Called or installed by the slice layer
// ---------------------------------------------------------------------------

// CABAC context sets: zero-filled records.
MotionInfoContextSet* create_contexts_MotionInfo();
TextureInfoContextSet* create_contexts_TextureInfo();
void free_contexts_MotionInfo(MotionInfoContextSet* contexts);
void free_contexts_TextureInfo(TextureInfoContextSet* contexts);

// Binary arithmetic coder: the terminating bin (the stand-in ends the run).
void encode_terminate_bin(ArithEncodingEnvironment* env, int bin);
// CABAC context neighbours of a macroblock (the stand-in keeps mb_left and
// mb_up as the neighbour computation set them).
void set_cabac_neighbour_mbs(Macroblock* mb);
// Restart and flush of a partition's arithmetic coder around PCM samples
// (the stand-ins end the run); the flush adds its bits to the macroblock's
// bits_stuffing.
void start_arithmetic_encoding(ArithEncodingEnvironment* env, byte* buffer, int32_t* byte_pos);
void finish_arithmetic_encoding(Macroblock* mb, ArithEncodingEnvironment* env);
// Clears the macroblock's skip_flag and vsp_flag; 1 when its left and upper
// CABAC neighbours both exist and carry the view-synthesis flag (the
// stand-in already does what the CABAC writers' version does).
int clear_skip_flags_check_neighbours(Macroblock* mb);

// CABAC syntax-element writers: each stand-in ends the run.
void writeMbType_I_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeMbType_P_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeMbType_B_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeSkipFlag_P_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeSkipFlag_B_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeVspFlag_P_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeVspSkipFlag_B_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeVspDirectFlag_B_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeIvmpFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeDepthIntraSkipFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writePsipFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writePsipValue_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeMvDifference_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeCodedBlockPattern_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeDeltaQp_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeChromaIntraPredMode_CABAC(Macroblock* mb, SyntaxElementData* se,
                                    SliceDataPartition* dp);
void writeFieldDecodingFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeTransformSize8x8Flag_CABAC(Macroblock* mb, SyntaxElementData* se,
                                     SliceDataPartition* dp);
// The luminance-compensation flags of an inter and of a skipped P macroblock.
void writeAlcFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeAlcSkipFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
// Without the macroblock: the ref_idx writers reach it through the partition's slice.
void writeIntraNxNPredMode_CABAC(SyntaxElementData* se, SliceDataPartition* dp);
void writeSubMbType_P_CABAC(SyntaxElementData* se, SliceDataPartition* dp);
void writeSubMbType_B_CABAC(SyntaxElementData* se, SliceDataPartition* dp);
void writeRefIdx_P_CABAC(SyntaxElementData* se, SliceDataPartition* dp);
void writeRefIdx_B_CABAC(SyntaxElementData* se, SliceDataPartition* dp);
void writeCoeffRunLevel_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeCodedBlockFlag_CABAC(Macroblock* mb, ArithEncodingEnvironment* env, int block_type,
                               int flag, TextureInfoContextSet* contexts);
void writeCodedBlockFlag444_CABAC(Macroblock* mb, ArithEncodingEnvironment* env, int block_type,
                                  int flag, TextureInfoContextSet* contexts);

// Weighted prediction estimation: the stand-ins keep the default weights.
void wp_estimator_p(Slice* slice, int select);
void wp_estimator_b(Slice* slice);

// Reference list modification.
void set_poc_list_reordering(Slice* slice, int reference_reorder);
void reorder_p_list(Slice* slice);
void reorder_lists_for_wp(Slice* slice);
void init_view_list_modification(Slice* slice);
void modify_ref_pic_list(Slice* slice, int list);
void encode_current_list_order(Slice* slice, int* remapping_idc, int* abs_diff_pic_num_minus1,
                               int list);

// Explicit reference marking plans.
void mark_first_as_long_term(VideoParams* p_Vid, int long_term_idx);
void poc_based_ref_management(DecodedPictureBuffer* p_Dpb, unsigned frame_num);
void poc_based_ref_management_field_pic(DecodedPictureBuffer* p_Dpb, unsigned curr_pic_num);
void mvc_anchor_based_ref_management_frame_pic(DecodedPictureBuffer* p_Dpb, Slice* slice,
                                               unsigned frame_num);
void level_based_ref_management(VideoParams* p_Vid, unsigned frame_num);
void level_limit_ref_management(DecodedPictureBuffer* p_Dpb, unsigned frame_num);

// Mode decision members that the slice layer installs; each stand-in ends the run.
void store_mb_motion_p(Macroblock* mb);
void store_mb_motion_b(Macroblock* mb);
void store_mb_motion_none(Macroblock* mb);
void derive_temporal_direct_mvs(Macroblock* mb);
void derive_spatial_direct_mvs(Macroblock* mb);
void derive_spatial_direct_mvs_mbaff(Macroblock* mb);
void derive_spatial_direct_mvs_depth(Macroblock* mb);
int code_intra16x16_mb(Macroblock* mb);
int code_intra16x16_mb_rd(Macroblock* mb);
int code_intra16x16_mb_444(Macroblock* mb);
void set_modes_and_refs_for_blocks_i(Macroblock* mb, int mode);
void set_modes_and_refs_for_blocks_p(Macroblock* mb, int mode);
void set_modes_and_refs_for_blocks_b(Macroblock* mb, int mode);
void apply_best_partition8x8_p(Macroblock* mb);
void apply_best_partition8x8_b(Macroblock* mb);
void choose_partition8x8_modes_p(Macroblock* mb, int block8x8);
void choose_partition8x8_modes_b(Macroblock* mb, int block8x8);
void link_partition8x8_mvs_p(Macroblock* mb, int block8x8, int mode);
void link_partition8x8_mvs_b(Macroblock* mb, int block8x8, int mode);

// Depth PSIP prediction: the two-level prediction that replaces DC in the
// intra predictors of PSIP slices. Each stand-in ends the run.
void predict_psip_4x4(imgpel** prediction, Macroblock* mb, int block_x, int block_y);
void predict_psip_8x8(imgpel** prediction, Macroblock* mb);
void predict_psip_16x16(imgpel** prediction, Macroblock* mb);

// ---------------------------------------------------------------------------
// Called by the slice coding loop
// ---------------------------------------------------------------------------

// Binary arithmetic coder and CABAC contexts: the bin counters are reset
// and summed; select_cabac_init_idc gives 0; the context set-up and the
// statistics store do nothing.
void reset_encoded_bin_count(ArithEncodingEnvironment* env);
void accumulate_bin_count(VideoParams* p_Vid, ArithEncodingEnvironment* env);
void init_slice_contexts(Slice* slice);
void select_cabac_init_idc(Slice* slice);
void store_best_cabac_init_idc(Slice* slice);

// Rate control: slice-header bits, the MAD of a decided macroblock and the
// state copies of the MBAFF trials. The stand-ins do nothing.
void add_rate_control_bits(VideoParams* p_Vid, InputParams* p_Inp, int bits);
void record_mb_mad(Macroblock* mb);
void copy_rc_quadratic_state(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl* dst,
                             const QuadraticRateControl* src);
void copy_rc_generic_state(VideoParams* p_Vid, GenericRateControl* dst,
                           const GenericRateControl* src);

// Weighted prediction: the motion-compensated offsets of a reference slice
// (WPIterMC). The stand-in does nothing.
void collect_mc_wp_statistics(Slice* slice);

// Stand-in mode decision, until the real one lands: every macroblock is
// decided as I_PCM, its reconstruction being the source samples, which the
// macroblock layer then writes. init_rdopt installs standin_decide_pcm_mb as
// choose_mb_mode (and the set_lambdas member). The rd cost of the decision
// is 0; restoring a stored decision decides again; settle_mb_qp takes the
// QP; the lambda set-ups of the mode decision, the refresh map and the RDOQ
// offsets do nothing, and code_mb_rdoq decides, keeps and writes like the
// plain path.
void standin_decide_pcm_mb(Macroblock* mb);
// Stand-in decision of P slices, until motion estimation lands: every
// macroblock is P_Skip with a zero vector on list 0 reference 0, its
// reconstruction the motion-compensated prediction from that reference
// (I_PCM where the slice has no list 0 reference, in MBAFF frames and with
// separate colour planes). init_rdopt installs it for P slices.
void standin_decide_skip_mb(Macroblock* mb);
// When set, init_rdopt installs this decision in P and B slices instead of
// the two above (tests code given inter modes with it).
extern void (*standin_inter_mb_decision)(Macroblock* mb);

// Until the arithmetic coder and the CABAC writers land, the slice coder
// passes over CABAC pictures: the stand-in codes nothing, counts the rest of
// the picture as one slice and makes no NAL unit.
int standin_pass_over_cabac_slice(VideoParams* p_Vid, int coded_mbs_before);
