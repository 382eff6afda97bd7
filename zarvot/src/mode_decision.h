// Interfaces of the mode decision: per-slice set-up, the decision members,
// Lagrange multipliers, loss-aware decision and distortion measures.
#pragma once

#include <cstdint>

#include "macroblock.h"
#include "sample_copy.h"
#include "zartypes.h"

struct VideoParams;
struct InputParams;
struct Slice;
struct Macroblock;
struct BlockPartInfo;

// Per-slice mode-decision workspace (owned by the Slice).
struct RdoWorkspace;
// Simulated decoders of the loss-aware decision.
struct LossSimState;

// --- Per-slice set-up and the decision members ---
// init_rdopt, release_rdopt and the coding snapshots: rdopt.h.

// RDOptimization 1 and 0 (the other variants: standins.h).
void choose_mb_mode_rd(Macroblock* mb);
void choose_mb_mode_fast_cost(Macroblock* mb);

// --- Restricted references (RestrictRefFrames) ---
// The macroblock's four entries of refresh_flags_8x8: RDOptimization 0 and 1
// forced_intra, 3 an intra 4x4 or 16x16 macroblock whose first pass was not
// intra; RDOptimization 2 writes nothing.
void mark_refresh_map(Macroblock* mb, int forced_intra, int first_pass_intra);
// After a picture: an I picture sets every age to 1; otherwise a refreshed
// 8x8 block resets to 1 and the others grow up to NumberReferenceFrames + 1.
void update_pixel_age_map(VideoParams* p_Vid, InputParams* p_Inp);
// 1 when every sample the trial vectors of partition `block` (block type
// 1..7) read from reference `ref` of `list` has an age above ref.
int is_reference_area_reliable(Macroblock* mb, int block, int list, int ref, int block_type);

// --- Common decision steps ---
// Lambdas and the modes a macroblock may try, for one decision.
struct ModeDecisionParams {
  double mode_lambda;
  int32_t mode_lambda_q5;
  double motion_lambdas[3];  // full, half, quarter sample
  int32_t motion_lambdas_q5[3];
  int16_t mode_allowed[MAX_MB_MODES];
  int16_t field_mb;
};
// intra_only: I or SI slice, or a macroblock the refresh forces to intra.
void start_mb_mode_decision(Macroblock* mb, ModeDecisionParams* params, int intra_only);
void restrict_modes_for_alc(Macroblock* mb, ModeDecisionParams* params);
// Selector 0 list 0, 1 list 1, 2 bi-prediction of best_ref, 3 and 4 the
// bi-predictive search iterations; block: the partition, block_type 1..7.
void evaluate_partition_prediction(Macroblock* mb, int selector, int block, int block_type,
                                   const ModeDecisionParams* params, int costs[5],
                                   int8_t best_ref[2]);
// Entries 3 and 4 of costs; (x, y): the partition's first 4x4 block.
void evaluate_bipred_search_costs(Macroblock* mb, int block_type, int block, int x, int y,
                                  const BlockPartInfo* info, const ModeDecisionParams* params,
                                  int costs[5]);
// The cheapest of the five costs (earlier ones win ties) into info; adds
// it to *sum (saturated).
void select_best_prediction_direction(const int costs[5], BlockPartInfo* info, int* sum);
void predict_adaptive_lambda_factor(Macroblock* mb);
void update_adaptive_lambda_factor(Macroblock* mb, int cost, int unused);
void scale_partition_lambdas(Macroblock* mb, const ModeDecisionParams* params, int lambdas[3]);
// Trial-codes `mode` (B 16x16 over its directions, both transform sizes)
// and keeps it when it is the best so far.
void try_mb_mode_rd(Macroblock* mb, const ModeDecisionParams* params, int16_t mode,
                    int16_t* early_skip);
// Closes the decision: QP, the RD store's cost, the intra map.
void finish_mb_mode_decision(Macroblock* mb);
int is_si_marked_mb(int** plane, int x, int y);
// The chroma intra modes to try and the neighbours' availability.
void prepare_chroma_intra_candidates(Macroblock* mb, const ModeDecisionParams* params, int* left,
                                     int* up, int* up_left, byte range[2]);

// --- Steps of the rate-distortion decisions ---
// I and SI slices, the refresh row, a slice without references, a random
// intra refresh.
bool is_forced_intra_mb(const Macroblock* mb);
// Motion search and direction of each partition of mode 1, 2 or 3 into the
// motion records and the partition table; the summed cost.
int search_partition_mode(Macroblock* mb, const ModeDecisionParams* params, int mode);
// The 8x8-partition decisions with the 8x8 and the 4x4 transform as
// Transform8x8Mode allows.
void decide_partition8x8_modes(Macroblock* mb, ModeDecisionParams* params);
// Chroma intra mode c is not tried: ChromaIntraDisable, or a neighbour it
// predicts from is missing.
bool chroma_intra_mode_skipped(const Macroblock* mb, int c, bool intra_only, int left, int up,
                               int up_left);
// Stops the encoder when the decision kept no candidate (exit 400).
void require_kept_mb_candidate(const Macroblock* mb, const char* decision);

// --- RDOptimization 2: the decision with early exits (it applies itself) ---
void choose_mb_mode_rd_fast(Macroblock* mb);
// The border test of the held-back intra pass: *flag = 1 when the activity
// across the top and left border (mb_border_activity) reaches the best
// mode's coefficient cost / 384.
void check_mb_border_activity(Macroblock* mb, int* flag);
// Sum of absolute differences of the macroblock's top row and left column
// (source) against the reconstructed samples above and left of them, luma
// and 8 + 8 samples of each chroma component, / 64; 0 in the last
// macroblock row or column and without the up or left neighbour.
double mb_border_activity(Macroblock* mb);

// --- Candidate modes: block modes, references and motion ---
struct Best8x8Record;
struct MotionRecord;
// The motion-stage cost record of the decisions without trial coding.
struct MbDecisionCosts {
  double cost_a, cost_b, cost_c;
  int32_t first;
  int32_t best;
  int32_t second;
  byte mode;
};
// Slice member set_modes_and_refs by slice type (I and SI, P and SP, B).
void set_modes_and_refs_for_blocks_i(Macroblock* mb, int mode);
void set_modes_and_refs_for_blocks_p(Macroblock* mb, int mode);
void set_modes_and_refs_for_blocks_b(Macroblock* mb, int mode);
// Slice member set_partition8x8_motion: the partition `block` (16x8, 8x16)
// or 8x8 block of `info` into the motion rows.
void set_partition8x8_motion_p(Macroblock* mb, MotionRecord** motion, const BlockPartInfo* info,
                               int block);
void set_partition8x8_motion_b(Macroblock* mb, MotionRecord** motion, const BlockPartInfo* info,
                               int block);
// Slice member link_partition8x8_mvs.
void link_partition8x8_mvs_p(Slice* slice, int table, int block, const BlockPartInfo* info);
void link_partition8x8_mvs_b(Slice* slice, int table, int block, const BlockPartInfo* info);
// The motion stage's form for the partitions of modes 1, 2 and 3 (pictures
// and vectors; the indices come with set_modes_and_refs).
void store_partition_motion(Macroblock* mb, int mode, const BlockPartInfo* info, int block);
// Writes info into row `mode` of the partition table: mode 1 every block,
// mode 2 blocks 2p and 2p+1, mode 3 blocks p and p+2, else block p.
void record_partition_info(BlockPartInfo (*table)[4], int mode, int partition,
                           const BlockPartInfo* info);
void record_b8_info(BlockPartInfo (*table)[4], int mode, int block, const Best8x8Record* record);
void init_best8x8_info(BlockPartInfo* info);
void init_mb_decision_costs(MbDecisionCosts* costs);
// Slice member store_mb_motion: the vectors of the macroblock's mode into
// the picture's motion records, unused lists cleared.
void store_mb_motion_p(Macroblock* mb);
void store_mb_motion_b(Macroblock* mb);
void store_mb_motion_none(Macroblock* mb);
// Before an 8x8-partition decision: costs INT_MAX, modes 255, patterns 0.
void reset_best_partition8x8(VideoParams* p_Vid, Best8x8Record* record);

// --- Rate-distortion cost of a mode ---
// Codes `mode` in full, counts its bits with the writers and restores the
// coder; 1 when J = D + lambda x R (lambda with 5 fractional bits) beats
// the best so far, which the macroblock's decision members then hold.
int rd_cost_of_mb_mode(Macroblock* mb, int lambda, int16_t mode);
// Keeps the mode rd_cost_of_mb_mode has just accepted in the workspace.
void store_best_mb_candidate(Macroblock* mb, int mode);
// I_PCM: the source as the reconstruction.
void code_ipcm_mb(Macroblock* mb);
// Mode 8 with the partner component's motion.
void code_ivmp_partition8x8_mb(Macroblock* mb);
// MBAFF: the field flag a skipped pair infers from the left, else upper pair.
uint8_t neighbour_field_flag(Macroblock* mb);
// The two refusals of a skip candidate in MBAFF frames: a frame macroblock
// of a P slice whose skip vector lies outside the vector limits, and a
// skipped bottom macroblock of a skipped pair whose inferred field flag
// differs from its own.
bool mbaff_skip_vector_out_of_range(const Macroblock* mb);
bool mbaff_inferred_field_flag_mismatch(Macroblock* mb);

// The bi-predictive search flag of a block type (sub-block types share the
// 8x8 one).
int bipred_search_allowed(const VideoParams* p_Vid, int block_type);
// An explicit or depth-range weighted pair (ref0, ref1) of the macroblock's
// lists whose weights sum outside -128..127 (bipred_weight_sum_in_range).
bool bipred_weights_out_of_range(const Macroblock* mb, int ref0, int ref1);

// --- Making the decision final ---
// Slice member apply_best_mb_decision_fn: the kept best candidate becomes
// the macroblock, its reconstruction and motion records.
void apply_best_mb_decision(Macroblock* mb);
void apply_best_mb_decision_sp(Macroblock* mb);
// MBAFF frames and multi-QP RDOQ: also into the slice's RD store.
void apply_best_mb_decision_keep(Macroblock* mb);
// Slice member apply_best_partition8x8: the stored 8x8-partition decision
// of the current transform size as the macroblock's coded content.
void apply_best_partition8x8_p(Macroblock* mb);
void apply_best_partition8x8_b(Macroblock* mb);
// A macroblock without coded residual (and any I_PCM one) takes the
// previous QP.
void settle_mb_qp(Macroblock* mb, int cbp);
void settle_final_mb_qp(Macroblock* mb);
// Reinstates the decision kept in the slice's RD store.
void restore_stored_mb_decision(Macroblock* mb);
// The trial vectors of the 8x8 blocks of tr_8x8 into b8_mv_links[table],
// and back.
void save_best8x8_mvs(Slice* slice, int table);
void restore_best8x8_mvs(Slice* slice, int table);

// --- Lagrange multipliers ---
// The lambda-table row a slice's decisions read: the slice type, or 5 for a
// B slice of a reference picture.
int decision_lambda_row(int slice_type, int nal_reference_idc);
int decision_lambda_row(const Slice* slice);
// Per-slice-type set-ups with RD optimisation (set_lambdas_for_rdo picks one).
void set_lambdas_p_slice(Slice* slice);
void set_lambdas_b_slice(Slice* slice);
void set_lambdas_i_slice(Slice* slice);
void set_lambdas_sp_si_slice(Slice* slice);
void set_lambdas_weighted(Slice* slice);
void set_lambdas_fixed(Slice* slice);

// --- Loss-aware decision with simulated decoders ---
typedef void (*ConcealSimPictureFn)(VideoParams* p_Vid, StorablePicture* picture, int decoder);
typedef int (*EstimateSimDistortionFn)(Macroblock* mb, int block, int size, int mode, int direction,
                                       distblk bound);
void conceal_sim_picture(VideoParams* p_Vid, StorablePicture* picture, int decoder);
int estimate_sim_distortion(Macroblock* mb, int block, int size, int mode, int direction,
                            distblk bound);
void standin_install_sim_concealment(VideoParams* p_Vid, int error_concealment);
void standin_install_sim_distortion(VideoParams* p_Vid, int distortion_estimation);
int64_t standin_alloc_loss_sim_state(VideoParams* p_Vid, InputParams* p_Inp);
void standin_free_loss_sim_state(VideoParams* p_Vid);
void standin_alloc_picture_decoder_copies(StorablePicture* picture, VideoParams* p_Vid);
void standin_free_picture_decoder_copies(StorablePicture* picture);
void standin_simulate_picture_losses(VideoParams* p_Vid, InputParams* p_Inp,
                                     StorablePicture* recon);

// Sum over a rows x cols block of the squared differences a - b; the blocks
// start at column a_x of the rows of a and column b_x of the rows of b.
int64_t block_sse(imgpel** a, imgpel** b, int a_x, int b_x, int rows, int cols);
