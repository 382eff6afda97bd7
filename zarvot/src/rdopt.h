// The slice's mode-decision workspace, the best 8x8-partition records and
// the coding snapshots that let a mode be written in full to count its bits
// and the entropy coder be put back exactly as it was.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitstream.h"
#include "cabac.h"
#include "macroblock.h"
#include "zartypes.h"

struct InputParams;
struct Slice;

// The macroblock's bit counters, bits_total to bits_stuffing, as one block.
struct MbBitCounters {
  int32_t bits_total;
  uint16_t bits_header, bits_motion, bits_cbp, bits_delta_qp;
  int32_t bits_luma_coeff, bits_chroma_coeff, bits_cb_coeff, bits_cr_coeff;
  int32_t bits_stuffing;
};

// What trial coding of a macroblock disturbs in the entropy coder.
struct CodingSnapshot {
  int partitions;                     // 3 with PartitionMode, else 1
  Bitstream* bitstream;               // [partitions]
  ArithEncodingEnvironment* encenv;   // [partitions]; CABAC only
  MotionInfoContextSet* mot_ctx;      // CABAC only
  TextureInfoContextSet* tex_ctx;     // CABAC only
  MbBitCounters bits;
  int16_t mv_diffs[2][4][4][2];
  uint64_t block_bits[3];
  uint64_t* cbp_bits_8x8;  // [3]; ProfileIDC 244 only
  int32_t frame_contexts_only;  // the field-scan contexts were not saved
};

// The best 8x8-partition decision with one transform size.
struct Best8x8Record {
  int total_cost;
  int cost_a[4];
  int cost_b[4];
  BlockPartInfo part[4];
  int cbp;
  int32_t coded_bits;
  int cost_count;
  // Joint 4:4:4: the patterns and coded 4x4 blocks of planes 1 and 2.
  int32_t plane_cbp[2];
  uint64_t plane_coded_bits[2];
  int** resid;        // [16][16]
  imgpel** pred;      // [16][16]
  imgpel*** pred_uv;  // [2][16][16]
  imgpel** rec;       // [16][16]
  imgpel*** rec_uv;   // [2][16][16]
  int** sp_levels;    // [16][16]: QS levels of the kept blocks of a primary SP picture
};

struct RdoWorkspace {
  Best8x8Record* tr4x4;
  Best8x8Record* tr_8x8;
  imgpel*** best_intra8x8_rec;  // [3][8][8]
  imgpel*** best_intra4x4_rec;  // [3][4][4]
  imgpel** rc_pred_luma;        // [16][16]
  imgpel*** best_rec;           // [3][16][16]
  imgpel*** fast_intra_rec;     // [3][16][16]: the intra 8x8 candidate of RDOptimization 0
  int** best_sp_luma;           // [16][16]; ProfileIDC 88 only
  int*** best_sp_chroma;        // [2][16][16]; ProfileIDC 88 only
  int**** best_cof_ac;
  int*** best_cof_dc;
  int** best_intra4x4_levels;  // levels and runs inside intra4x4_cof
  int**** intra4x4_cof;
  Mv**** b8_mv_links;  // [2][2][4][4]
  Mv**** b8_mv_copy;   // the same shape: the luminance-compensation copy
  int b8_mv_bytes;
  int***** cof_444;  // 2 planes; 4:4:4 coded jointly only
  int***** b8_cof_t8[4];  // Transform8x8Mode only
  int***** b8_cof_t4[4];
  int***** i8_cof[4];
  int** cof_444_plane1;
  int** cof_444_plane2;
  int best_cbp;
  int8_t best_ref[2][4][4];
  BlockPartInfo best_b8_info[4];
  CodingSnapshot* snap_fast;
  CodingSnapshot* snap_b8;
  CodingSnapshot* snap_mb;
  CodingSnapshot* snap_best;
  double lambda_factor;
  // Kept with the best candidate beside best_cbp: its coded-block bits, the
  // plane CBPs and coded-block bits of 4:4:4, its coded intra 4x4 and 8x8
  // modes and the picture's 4x4- and 8x8-mode rows of the macroblock.
  uint64_t best_coded_block_bits;
  int32_t best_plane_cbp[2];
  uint64_t best_plane_coded_block_bits[2];
  int8_t best_intra4x4_modes[16];
  int8_t best_intra8x8_modes[16];
  int8_t best_intra_mode_rows[2][4][4];
};

// Allocates the workspace members and the snapshots and installs the
// Slice's mode-decision members.
void init_rdopt(Slice* slice);
// Test seam: when set, init_rdopt installs run_inter_mb_decision_test_seam in
// every slice instead of the mode decision (tests code given inter modes with
// it): it runs this decision and keeps its result with store_best_mb_candidate
// unless the decision kept one itself.
extern void (*inter_mb_decision_test_seam)(Macroblock* mb);
void run_inter_mb_decision_test_seam(Macroblock* mb);
// Frees what init_rdopt allocated; the record itself stays.
void release_rdopt(Slice* slice);
CodingSnapshot* init_coding_state(const InputParams* p_Inp);
void free_coding_snapshot(CodingSnapshot* cs);
// Installs save_coding_snapshot and load_coding_snapshot.
void install_coding_snapshot_handlers(Slice* slice);

void save_coding_snapshot_none(Macroblock* mb, CodingSnapshot* cs);
void load_coding_snapshot_none(Macroblock* mb, CodingSnapshot* cs);
void save_coding_snapshot_cavlc(Macroblock* mb, CodingSnapshot* cs);
void load_coding_snapshot_cavlc(Macroblock* mb, CodingSnapshot* cs);
void save_coding_snapshot_cabac(Macroblock* mb, CodingSnapshot* cs);
void load_coding_snapshot_cabac(Macroblock* mb, CodingSnapshot* cs);
// Restores what an intra 4x4 luma trial (prediction mode and residual of
// plane 0) changes in a CABAC coder saved by save_coding_snapshot_cabac.
void load_luma4x4_trial_snapshot_cabac(Macroblock* mb, CodingSnapshot* cs);
