// Rate-distortion optimised quantisation (UseRDOQuant): the candidate levels
// of every coefficient, the rate models (CABAC bin costs from the live
// contexts, CAVLC code lengths), the two level deciders, and the macroblock
// passes at one or several QPs.
#pragma once

#include <cstdint>

#include "cabac_contexts.h"
#include "zartypes.h"

struct Macroblock;
struct Slice;
struct VideoParams;
struct QuantCoeffEntry;
struct ModeDecisionParams;
struct RdStore;

// The candidate levels of one coefficient position (scaled is
// |coefficient x scale|, 64 bits wide).
struct RdoqCoeffCandidates {
  int32_t levels[3];  // levels[0] is always 0
  int64_t scaled;
  double errors[3];   // weighted squared quantisation error of each candidate
  int32_t count;      // 1, 2 or 3
  int32_t list_pos;   // CAVLC: the scan position, -1 when count is 1
  int32_t level;      // CAVLC: the dead-zone level, 0 when count is 1
  int32_t sign;       // CAVLC: 1, 0 or -1
};

// Bin costs of one block category in 1/32768 bit, refreshed from the slice's
// contexts before each macroblock is decided.
struct CabacRateEstimate {
  int32_t significance[16][2];  // [context increment][bin]
  int32_t last[16][2];
  int32_t greater_one[5][2];  // first bin of coeff_abs_level_minus1
  int32_t level[5][2];        // its further bins
  int32_t level_zero_index[5];  // cabac_bin_costs index of a 0 bin per level context
  int32_t coded_block_flag[4][2];
};
static_assert(sizeof(CabacRateEstimate) == 97 * sizeof(int32_t), "97 ints per category");

constexpr int NUM_RDOQ_CATEGORIES = CABAC_BLOCK_TYPES;  // one per CABAC block type
constexpr int RDOQ_LEVEL_COLUMNS = 25;  // levels 2..26 in cabac_level_bit_costs

// Estimated cost of one bin in 1/32768 bit: index 64 + state for the most
// probable symbol, 63 - state for the other.
extern const int32_t cabac_bin_costs[128];
// Error weights by QP modulo 6 and raster position.
extern const int32_t (&rdoq_err_scale_4x4)[6][16];
extern const int32_t (&rdoq_err_scale_8x8)[6][64];

// The number of coefficients of a category less one (0 for an unknown one).
int rdoq_category_maxpos(int category);

// --- Set-up ---
// cabac_level_bit_costs of the VideoParams: [0-bin index][level - 2].
void init_cabac_level_bit_costs(VideoParams* p_Vid);
void set_rdoq_norm_factors(Slice* slice);
void build_rdoq_qp_offsets(Slice* slice);
// The QP of RDOQ pass `pass` of a macroblock at QP q: q plus the pass's
// offset, within -QpBdOffsetY .. 51.
int rdoq_pass_qp(const Slice* slice, int q, int pass);

// --- Candidates ---
// Coefficient rows, the block's column offset, QP / 6 and QP % 6, the
// forward scale and rounding offset per position (DC blocks: of position 0),
// the scan as (column, row) pairs (chroma DC: (row, column) into the DC
// rows). The CABAC members also set *k_start (the last position with three
// candidates; the caller sets 0) and *k_stop (the last with two or more) and
// return the number of positions with a non-zero candidate.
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
// List k takes scan positions 16k .. 16k + 15 (the scan interleaves the
// four CAVLC lists of an 8x8 block).
void prepare_level_candidates_8x8_cavlc(Macroblock* mb, int** rows, int block_x, int qp_per,
                                        int qp_rem, QuantCoeffEntry** entries,
                                        const byte (*scan)[2],
                                        RdoqCoeffCandidates (*candidates)[16]);

// --- CABAC rates ---
void estimate_cabac_block_bits(Macroblock* mb, int category);
void estimate_cbf_bits(Macroblock* mb, int category);
void estimate_significance_bits(Macroblock* mb, int category);
void estimate_level_bits(Macroblock* mb, int category);
// Cost of coded_block_flag 0 minus that of 1 for the current block
// (syntax_block_x, syntax_block_y).
int estimate_coded_block_flag_cost(Macroblock* mb, int category);
// The category's estimates of every level context and the level bit table
// for a level of 2 or more in level context ctx.
int cabac_level_cost(const VideoParams* p_Vid, const CabacRateEstimate* e, int ctx, int level);

// --- Level deciders ---
// Writes levels[0..maxpos] of the category.
void decide_levels_rdoq_cabac(Macroblock* mb, const RdoqCoeffCandidates* candidates, int* levels,
                              int category, double lambda, int k_start, int k_stop, int nonzero,
                              int est_cbp);
// The CAVLC bits of a block from its magnitudes and signs by scan position
// (block kinds of the CAVLC writer; nC is not read for chroma DC).
int estimate_cavlc_block_bits(const VideoParams* p_Vid, const int* levels, const int* signs,
                              int nc, int block_kind);
// Writes levels[0..count-1] and the block's entry of nonzero_counts.
void decide_levels_rdoq_cavlc(Macroblock* mb, RdoqCoeffCandidates* candidates, int* levels,
                              int block_kind, int block8x8, int block4x4, int count,
                              double lambda);
// Orders two candidate records by their scaled value, larger first.
bool compare_level_candidates(const RdoqCoeffCandidates& a, const RdoqCoeffCandidates& b);

// --- Macroblock passes ---
// Decides and writes the macroblock at the slice QP (RDOQ_QP_Num below 2)
// or at each QP of the slice's offsets, keeping the cheapest decision.
void code_mb_rdoq(Macroblock* mb);
void code_mb_rdoq_single_qp(Macroblock* mb);
void code_mb_rdoq_multi_qp(Macroblock* mb);
// The CABAC estimates of the categories the quantisers use.
void refresh_cabac_rate_estimates(Macroblock* mb);
// Later QP passes with RDOQ_CP_Mode: only the best mode so far.
void restrict_modes_to_best(Macroblock* mb, ModeDecisionParams* params);
// Later QP passes with RDOQ_CP_MV: the first pass's vector of a block (and,
// for 8x8 blocks with Transform8x8Mode 1, its cost into *cost), copied into
// the trial vectors of the block's w4 x h4 4x4 blocks from (block_x, block_y).
Mv fetch_stored_motion_cost(Macroblock* mb, distblk* cost, int ref, int list, int block_x,
                            int block_y, int block_type, int block8x8);
// The first pass's 8x8 vector and cost of a block, by the current transform size.
void keep_motion_of_8x8_block(Macroblock* mb, int list, int ref, int block8x8);
void copy_mb_rd_state(Macroblock* mb, RdStore* dst, const RdStore* src);
