// Interfaces of the mode decision: per-slice set-up, the decision members,
// Lagrange multipliers, loss-aware decision and distortion measures.
#pragma once

#include <cstdint>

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

void choose_mb_mode_rd(Macroblock* mb);
void choose_mb_mode_rd_fast(Macroblock* mb);
void choose_mb_mode_rd_loss_aware(Macroblock* mb);
void choose_mb_mode_fast_cost(Macroblock* mb);
void standin_finish_mb_mode_decision(Macroblock* mb);
void standin_restore_stored_mb_decision(Macroblock* mb);
void standin_settle_mb_qp(Macroblock* mb, int qp);
void standin_mark_refresh_map(Macroblock* mb, int row_flag, int intra_flag);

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

// --- Other steps ---
void standin_update_pixel_age_map(VideoParams* p_Vid, InputParams* p_Inp);

// Sum over a rows x cols block of the squared differences a - b; the blocks
// start at column a_x of the rows of a and column b_x of the rows of b.
int64_t block_sse(imgpel** a, imgpel** b, int a_x, int b_x, int rows, int cols);
