// Macroblock record and the interfaces of macroblock coding: start, end and
// writing of a macroblock, quantisation and rounding tables, neighbour access.
#pragma once

#include <cstdint>

#include "mb_access.h"
#include "mv_prediction.h"
#include "zartypes.h"

struct VideoParams;
struct InputParams;
struct Slice;
struct Macroblock;

// Internal macroblock types (Macroblock::mb_type).
enum MbType : int16_t {
  MB_COPY = 0,  // P skip, B direct/skip
  MB_16x16 = 1,
  MB_16x8 = 2,
  MB_8x16 = 3,
  MB_SUB_8x8 = 4,  // per-8x8 block modes 4..7
  MB_SUB_8x4 = 5,
  MB_SUB_4x8 = 6,
  MB_SUB_4x4 = 7,
  MB_P8x8 = 8,
  MB_I4x4 = 9,
  MB_I16x16 = 10,
  MB_SI4x4 = 12,
  MB_I8x8 = 13,
  MB_IPCM = 14,
  MB_VSP = 15,
  MB_DEPTH_INTRA_SKIP = 16,
};
constexpr int I16MB = MB_I16x16;
constexpr int MAX_MB_MODES = 33;

// Mode, direction, references and bi-predictive iteration of one 8x8 block.
#pragma pack(push, 1)
struct BlockPartInfo {
  int8_t mode;
  int8_t pdir;    // -1 none, 0 list 0, 1 list 1, 2 both
  int8_t ref[2];  // reference index per list
  int8_t bipred;  // 0 none, 1 or 2: iteration of the bi-predictive search
};
#pragma pack(pop)
static_assert(sizeof(BlockPartInfo) == 5, "BlockPartInfo is five packed bytes");

typedef void (*CbpCodeMapFn)(int cbp, int* length, int* info);
typedef int (*Luma4x4CoderFn)(Macroblock* mb, int plane, int block_x, int block_y, int* coeff_cost,
                              int intra);
typedef int (*Luma16x16CoderFn)(Macroblock* mb, int plane);
typedef int (*Luma8x8CoderFn)(Macroblock* mb, int plane, int block8x8, int* coeff_cost, int intra);
typedef int (*ChromaCoderFn)(Macroblock* mb, int component, int chroma_cbp);
struct BlockSearchContext;
// Motion searches of a block: predictor, context, budget and the motion
// lambdas (one for the integer stage; full, half and quarter sample for the
// refinements). The bi-predictive forms update the searched vector in place.
typedef distblk (*IntegerSearchFn)(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc,
                                   distblk min_cost, int lambda);
typedef distblk (*SubpelSearchFn)(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc,
                                  distblk min_cost, const int* lambdas);
typedef distblk (*BipredIntegerSearchFn)(Macroblock* mb, int list, const Mv* pred_search,
                                         const Mv* pred_fixed, Mv* mv_search, const Mv* mv_fixed,
                                         BlockSearchContext* bsc, int range, distblk min_cost,
                                         int lambda);
typedef distblk (*BipredSubpelSearchFn)(Macroblock* mb, BlockSearchContext* bsc, int list,
                                        const Mv* pred_search, const Mv* pred_fixed,
                                        Mv* mv_search, const Mv* mv_fixed, distblk min_cost,
                                        const int* lambdas);

struct Macroblock {
  // Links and identity
  Slice* cur_slice;
  VideoParams* p_Vid;
  InputParams* p_Inp;
  int32_t mb_addr;
  int16_t mb_type;
  int16_t slice_nr;
  int32_t rolled_back;

  // Position
  int16_t mb_pos_x, mb_pos_y;
  int16_t blk4_x, blk4_y;
  int16_t luma_x, luma_y;
  int16_t chroma_x, chroma_y;
  int16_t src_luma_row, src_chroma_row;
  int16_t field_list_offset;
  int16_t syntax_block_x, syntax_block_y;

  // Neighbours: A left, B up, C up-right, D up-left
  int32_t force_neighbour_position;  // nonzero while deblocking; 2: extra MBAFF top edge
  int32_t nb_addr[4];
  uint8_t nb_available[4];
  Macroblock* mb_left;
  Macroblock* mb_up;
  Macroblock* prev_mb;

  // QP
  int16_t qp;
  int16_t chroma_qp[2];
  int16_t scaled_qp[3];
  int16_t sp_qp;
  int16_t prev_qp, prev_delta_qp;

  // Coded blocks
  int32_t cbp;
  uint64_t coded_block_bits;
  uint64_t coded_flag_bits[3];
  uint64_t coded_flag_bits_8x8[3];

  // Bit counters
  int32_t bits_total;
  uint16_t bits_header, bits_motion, bits_cbp, bits_delta_qp;
  int32_t bits_luma_coeff, bits_chroma_coeff, bits_cb_coeff, bits_cr_coeff;
  int32_t bits_stuffing;

  // Modes
  BlockPartInfo b8[4];  // per 8x8 block, raster order
  int16_t i16_offset;
  int8_t coded_intra4x4_modes[16];
  int8_t coded_intra8x8_modes[16];
  uint8_t chroma_intra_mode;
  uint8_t i16_mode;
  uint8_t luma_transform_size_8x8_flag;
  uint8_t is_intra_mb;
  uint8_t is_field_mb;
  uint8_t field_coded;
  uint8_t no_sub8x8_partition;
  int16_t mvd[2][4][4][2];
  uint8_t final_write;
  uint8_t intra_block_context;
  int8_t deblock_params[3];  // disable_deblocking_filter_idc, alpha offset, beta offset

  // 3D-video
  int32_t skip_flag, vsp_flag;
  int32_t ivmp_flag;
  int32_t depth_intra_skip;
  int32_t psip_flags_4x4[16], psip_flags_8x8[4], psip_flag_16x16;
  int32_t alc_flag;
  int32_t alc_mode_flags[MAX_MB_MODES];
  int32_t alc_trial;    // 1 while a trial with luminance compensation runs
  int32_t alt_mv_flag;  // vectors come from block-type slot 9 of the slice's all_mv
  int32_t delta_qp_present;

  // Intra prediction, mode decision and motion search
  imgpel intra4x4_ref_samples[3][17];
  imgpel intra8x8_ref_samples[3][25];
  imgpel intra16x16_ref_samples[3][33];
  int16_t trial_intra_mode;
  int32_t cur_block8x8, cur_block4x4;
  int32_t psip_cost_16x16, psip_cost_8x8[4], psip_cost_4x4[16];
  int32_t block_coded_flags[3];
  int32_t trial_block_coded_flags[3];
  int32_t decision_costs[3];
  int16_t decided_mode;
  int32_t decision_rate;
  int32_t decided_ivmp_flag;
  int16_t decided_i16_offset;
  uint8_t decided_i16_mode;
  uint8_t decided_chroma_mode;
  int32_t decided_cbp;
  int32_t has_best_mode;
  uint8_t best_transform_8x8, p8x8_tried_t8, p8x8_tried_t4;
  int16_t rounding_mode_class;
  int32_t interview_skip_ref[2];
  Mv interview_skip_mv[2];
  uint64_t decision_state[2];

  // Save area of the luminance-compensation search
  struct AlcSave {
    void* epzs_state;
    int32_t mv_limits[4];
    int32_t search_mode;
    void* cost_fns[3];
    IntegerSearchFn integer_search;
    SubpelSearchFn subpel_search;
    int32_t disable_intra_in_inter;
  } alc_save;

  // Function members. The motion-vector predictor and its two depth hooks
  // (mv_predictor, depth_disparity_mean_hook, depth_disparity_corners_hook)
  // live in mvp with the values the shared predictor reads; begin_mb_coding
  // fills it and installs them.
  MvpMacroblock mvp;
  IntegerSearchFn integer_search;
  BipredSubpelSearchFn bipred_subpel_search;
  SubpelSearchFn subpel_search;
  BipredIntegerSearchFn bipred_integer_search;
  Luma4x4CoderFn luma4x4_coder;
  Luma16x16CoderFn luma16x16_coder;
  Luma8x8CoderFn luma8x8_coder;
  ChromaCoderFn chroma_coders[2];
  CbpCodeMapFn intra_cbp_code_map;
  CbpCodeMapFn inter_cbp_code_map;
};

// Quantisation entries of every plane (0 Y or the plane being coded, 1 Cb,
// 2 Cr), type (0 inter, 1 intra), QP index (QP + bit-depth QP offset, so 0 is
// the lowest QP) and position (row vertical, column horizontal frequency),
// and the rounding-offset lists (values in 1/2048 of the quantisation step).
struct QuantTables {
  QuantCoeffEntry***** quant_entries_4x4;  // [plane][type][qp][row][column]
  QuantCoeffEntry***** quant_entries_8x8;
  int32_t* qp_per_matrix;  // QP index / 6
  int32_t* qp_rem_matrix;  // QP index % 6
  int16_t** offset_lists_4x4;     // [list][raster position], as read from the offset file
  int16_t** offset_lists_8x8;
  int16_t*** qp_offset_lists_4x4;  // [QP set][list][raster position]: the lists in use
  int16_t*** qp_offset_lists_8x8;  // (one set with AdaptRoundingFixed)
};

// Scaling lists, raster order: as read from the matrix file (or their
// defaults), and in force as the parameter-set writer wrote them. Lists 0-5
// of either size; use_default_flags: 4x4 lists 0-5, then 8x8 lists 0-5.
struct ScalingMatrices {
  int16_t file_lists_4x4[6][16];
  int16_t file_lists_8x8[6][64];
  int16_t active_lists_4x4[6][16];
  int16_t active_lists_8x8[6][64];
  int16_t use_default_flags[12];
};

// --- Quantisation and rounding tables ---
void setup_scaling_matrices(VideoParams* p_Vid, InputParams* p_Inp);
void setup_rounding_offset_tables(VideoParams* p_Vid);
void release_quant_tables(QuantTables* p_Quant);
void release_offset_tables(QuantTables* p_Quant, InputParams* p_Inp);
void compute_quant_tables4x4(VideoParams* p_Vid);
void compute_quant_tables8x8(VideoParams* p_Vid);
void compute_rounding_offsets4x4(VideoParams* p_Vid);
void compute_rounding_offsets8x8(VideoParams* p_Vid);
void select_quantisers_4x4(Slice* slice);
void select_quantisers_8x8(Slice* slice);
void select_quantisers_chroma(Slice* slice);

// --- Macroblock start and QP ---
// Makes element mb_addr of the picture's macroblock array current (*cur_mb)
// and starts it: position, roll-back point of a size-limited slice, previous
// macroblock and QP, function members, neighbours, cleared coding state.
// mb_field: the field decoding flag (0 outside MBAFF slices).
void begin_mb_coding(Slice* slice, Macroblock** cur_mb, int mb_addr, int mb_field);
void set_mb_position(Slice* slice, Macroblock* mb);
// chroma_qp and scaled_qp[1..2] from qp.
void derive_mb_chroma_qp(Macroblock* mb);
// After qp changed: scaled_qp, the chroma QPs and the residual coders.
void refresh_mb_qp_state(Macroblock* mb);
void reset_mb_coding_state(Macroblock* mb);

// --- Macroblock output, end and slice size ---
// Writes the macroblock; write_pending_eos: the CABAC end_of_slice_flag 0 of
// the macroblock before goes in front (not inside an MBAFF pair).
void emit_macroblock(Macroblock* mb, int write_pending_eos);
// Ends the macroblock by SliceMode: sets *end_of_slice to 1 when the slice
// ends after it (else leaves it) and *recode_mb to 1 when it was taken out
// of a full slice again, to be coded first in the next slice (else 0).
void end_mb_coding(Macroblock* mb, int* end_of_slice, int* recode_mb);
// 1 when a data partition holds more than SliceArgument bytes, counting
// extra_bits (a skip run still to be written) in the header partition.
int slice_exceeds_size(Slice* slice, int extra_bits);
// The CABAC end_of_slice_flag, into the macroblock-header partition.
void write_end_of_slice_flag(Slice* slice, int value);
// The picture statistics of a macroblock that stays in its slice.
void accumulate_mb_statistics(Macroblock* mb);
int emit_mb_syntax_intra(Macroblock* mb, int trial, int* texture_bits);
int emit_mb_syntax_p(Macroblock* mb, int trial, int* texture_bits);
int emit_mb_syntax_b(Macroblock* mb, int trial, int* texture_bits);

// --- Colour planes (positions and neighbours: mb_access.h) ---
void set_current_colour_plane(VideoParams* p_Vid, int plane);
void merge_colour_plane_pictures(VideoParams* p_Vid);

// --- Slice members of the macroblock coding (installed by the slice layer) ---
// Residual coders of a macroblock and of one 8x8 inter block.
void code_mb_residual_444(Macroblock* mb);
void code_mb_luma_residual(Macroblock* mb);
int code_inter_block8x8_residual_444(Macroblock* mb, int* cbp, uint64_t* coded_bits, int block8x8,
                                     int pdir, const int modes[2], const int8_t refs[2]);
int code_inter_block8x8_residual(Macroblock* mb, int* cbp, uint64_t* coded_bits, int block8x8,
                                 int pdir, const int modes[2], const int8_t refs[2]);
void code_mb_chroma_residual(Macroblock* mb);
// Inter-view motion prediction from the partner component.
int standin_check_ivmp_candidate(Macroblock* mb);
void standin_copy_ivmp_motion(Macroblock* mb);
int standin_check_ivmp_candidate_reduced(Macroblock* mb);
void standin_copy_ivmp_motion_reduced(Macroblock* mb);
// Macroblock-layer writers (the texture writers: mb_writers.h).
int write_motion_info_p(Macroblock* mb);
int write_motion_info_b(Macroblock* mb);
// Direction, mode and reference indices of 8x8 block block8x8 (the list
// modes: block_list_modes of inter_residual.h).
void get_block8x8_partition_info_i(Macroblock* mb, int block8x8, BlockPartInfo* info);
void get_block8x8_partition_info_p(Macroblock* mb, int block8x8, BlockPartInfo* info);
void get_block8x8_partition_info_b(Macroblock* mb, int block8x8, BlockPartInfo* info);
