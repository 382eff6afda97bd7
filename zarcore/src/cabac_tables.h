// CABAC tables shared by the encoder and the decoder: the (m, n)
// initialisation pairs of every context index (ctxIdx 0-1023) in the four
// columns (I/SI slices, then cabac_init_idc 0, 1, 2), the pairs of the
// 3D-video contexts, the probability-state tables, the renormalisation
// shifts, the context initialisation and the maps from the position of a
// context in a program's context group to the ctxIdx whose values it takes.
//
// A map returns CABAC_FILLER for a position that no ctxIdx serves; such a
// context starts from CABAC_FILLER_PAIR, (0, 64).
#pragma once

#include <cstdint>

struct CabacInitPair {
  int8_t m;
  int8_t n;
};

constexpr int CABAC_NUM_CTXIDX = 1024;
constexpr int CABAC_INIT_COLUMNS = 4;
constexpr int CABAC_COLUMN_INTRA = 0;  // I and SI slices
constexpr int CABAC_FILLER = -1;
constexpr CabacInitPair CABAC_FILLER_PAIR = {0, 64};

// Column of a slice: intra (I or SI) slices take column 0, the others
// column 1 + cabac_init_idc.
constexpr int cabac_init_column(bool intra_slice, int cabac_init_idc) {
  return intra_slice ? CABAC_COLUMN_INTRA : 1 + cabac_init_idc;
}

// (m, n) by column and ctxIdx. Entries without values in a column (ctxIdx
// 11-59 of the intra column and ctxIdx 276, the end_of_slice_flag) hold
// (0, 0); cabac_ctxidx_has_pair tells them apart.
extern const CabacInitPair (&cabac_init_pairs)[CABAC_INIT_COLUMNS][CABAC_NUM_CTXIDX];
bool cabac_ctxidx_has_pair(int column, int ctx_idx);

// The pair of a map result in a column: filler positions give (0, 64).
inline CabacInitPair cabac_pair_of(int column, int ctx_idx) {
  return ctx_idx < 0 ? CABAC_FILLER_PAIR : cabac_init_pairs[column][ctx_idx];
}

// Probability-state tables: rangeTabLPS by state and (range >> 6) & 3, the
// next state after an MPS and after an LPS.
extern const uint8_t cabac_range_lps[64][4];
extern const uint8_t cabac_next_state_mps[64];
extern const uint8_t cabac_next_state_lps[64];
// Left shifts that bring an rLPS to 256 or more, by rLPS >> 3.
extern const uint8_t cabac_renorm_shift[32];

// The state of a context initialised from (m, n) at slice QP qp (a negative
// QP counts as 0).
struct CabacContextState {
  uint8_t state;  // 0..62
  uint8_t mps;    // 0 or 1
};
constexpr CabacContextState cabac_initial_state(int qp, CabacInitPair pair) {
  if (qp < 0) qp = 0;
  // An arithmetic right shift of a negative product rounds toward minus
  // infinity, as the initialisation requires.
  const int pre = pair.n + ((pair.m * qp) >> 4);
  if (pre <= 63) return {static_cast<uint8_t>(63 - (pre < 1 ? 1 : pre)), 0};
  return {static_cast<uint8_t>((pre > 126 ? 126 : pre) - 64), 1};
}

// ctxIdx of the single-row elements (the first context of each).
constexpr int CTXIDX_MB_QP_DELTA = 60;            // 4 contexts
constexpr int CTXIDX_INTRA_CHROMA_PRED_MODE = 64;  // 4
constexpr int CTXIDX_PREV_INTRA_PRED_MODE_FLAG = 68;
constexpr int CTXIDX_REM_INTRA_PRED_MODE = 69;
constexpr int CTXIDX_MB_FIELD_DECODING_FLAG = 70;  // 3
constexpr int CTXIDX_CBP_LUMA = 73;                // 4
constexpr int CTXIDX_CBP_CHROMA_BIN0 = 77;         // 4
constexpr int CTXIDX_CBP_CHROMA_BIN1 = 81;         // 4
constexpr int CTXIDX_TRANSFORM_SIZE_8X8_FLAG = 399;  // 3

// mb_type and mb_skip_flag group, [3][11]: row 0 I-slice mb_type; row 1 the
// SI prefix (intra column) or the P mb_skip_flag and P mb_type with its intra
// suffix; row 2 B mb_type and B mb_skip_flag.
constexpr int CABAC_MB_TYPE_ROWS = 3, CABAC_MB_TYPE_WIDTH = 11;
int cabac_ctxidx_mb_type(int column, int row, int pos);
// 3D-video view-synthesis flags, [3][11], P and B columns only: row 1
// positions 0-2 the P flag (values of ctxIdx 11-13), row 2 positions 4-6 the
// B flag of a direct macroblock (ctxIdx 30-32) and 7-9 the B skip flag
// (ctxIdx 24-26), in contexts of their own.
int cabac_ctxidx_view_synthesis(int column, int row, int pos);
// sub_mb_type [2][9] (row 0 P, row 1 B), mvd [2][10] (row 0 bin 0, row 1
// the later bins; positions 0-4 horizontal, 5-9 vertical), ref_idx [2][6]
// (row 0 used): P and B columns only.
constexpr int CABAC_SUB_MB_TYPE_WIDTH = 9, CABAC_MVD_WIDTH = 10, CABAC_REF_IDX_WIDTH = 6;
int cabac_ctxidx_sub_mb_type(int column, int row, int pos);
int cabac_ctxidx_mvd(int column, int row, int pos);
int cabac_ctxidx_ref_idx(int column, int row, int pos);

// Residual groups, rows of 4 (coded_block_flag), 15 (significance and last
// flags) or 5 (level bins) contexts; 22 rows, selected by block type.
enum CabacResidualGroup {
  CABAC_CODED_BLOCK_FLAG = 0,
  CABAC_SIGNIFICANT = 1,
  CABAC_LAST_SIGNIFICANT = 2,
  CABAC_ABS_LEVEL_FIRST = 3,  // coeff_abs_level_minus1 bin 0
  CABAC_ABS_LEVEL_REST = 4,   // coeff_abs_level_minus1 bins 1 and later
};
constexpr int CABAC_RESIDUAL_ROWS = 22;
constexpr int cabac_residual_width(int group) {
  return group == CABAC_CODED_BLOCK_FLAG ? 4
         : group == CABAC_SIGNIFICANT || group == CABAC_LAST_SIGNIFICANT ? 15
                                                                          : 5;
}
// The block category (ctxBlockCat 0-13) that a row of a group serves, or -1.
// coded_block_flag and level rows: 0 luma DC, 1 luma AC, 2 luma 8x8, 4 luma
// 4x4, 5 chroma DC, 6 chroma AC, 10-12 and 14 the Cb plane, 16-18 and 20 the
// Cr plane. Significance and last rows: 0, 1, 2, 5 luma, 6 chroma DC, 7
// chroma AC, 10-12 and 15 Cb, 16-18 and 21 Cr.
int cabac_residual_row_category(int group, int row);
// ctxIdx of a position in a residual row (field: field-coded blocks, for
// the significance and last groups). In the rows of AC categories the
// position is the scan position, so position 0 is filler.
int cabac_ctxidx_residual(int group, int row, int pos, bool field);

// Depth and multiview contexts: the luminance-compensation pairs (every
// cabac_init_idc) and the PSIP pairs, [intra column][flag and first value
// bin, further value bins]. The inter-view motion prediction and depth
// intra-skip contexts start from the filler pair.
extern const CabacInitPair cabac_alc_pairs[3];
inline CabacInitPair cabac_psip_pair(int column, int which) {
  return column == CABAC_COLUMN_INTRA && which == 1 ? CabacInitPair{0, 0} : CABAC_FILLER_PAIR;
}

// Context increments of 8x8 blocks by scan position (0-62): the significance
// flag of frame and field blocks, and the last flag.
extern const uint8_t cabac_significant_8x8_inc[2][63];
extern const uint8_t cabac_last_8x8_inc[63];
