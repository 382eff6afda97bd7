// CABAC contexts as both programs use them: the layout of the two context
// sets of a slice (motion and texture), the pair each context starts from,
// the residual block types with their rows, and the rules that choose a
// bin's context from the neighbouring macroblocks and blocks (H.264
// 9.3.3.1.1, and the 3D-video flags of this system).
//
// The rules read no record of either program. Each program fills the small
// neutral records below from its own macroblocks; the rules are inline, so
// that a reader or writer costs the conditions it tests and no more.
#pragma once

#include <cstdint>

#include "cabac_tables.h"

// ---------------------------------------------------------------- layout

constexpr int CABAC_MOTION_CONTEXTS = 137;
constexpr int CABAC_TEXTURE_CONTEXTS = 1660;

// First entries of the motion context groups. Entries 3, 9, 10, 14, 25,
// 32, 33-43, 47-58, 65 and 110-115 serve no element.
namespace mot_ctx {
constexpr int MB_TYPE_I = 0;          // bin 0 + increment 0-2
constexpr int MB_TYPE_I_SUFFIX = 4;   // after the terminating bin: cbp luma, chroma (2), mode (2)
constexpr int SKIP_P = 11;            // + increment; in I and SI slices the SI prefix
constexpr int MB_TYPE_P = 15;         // bins 0-2: 15, 16, 17 or 18
constexpr int MB_TYPE_P_SUFFIX = 19;  // intra suffix of P and B slices: cbp luma, chroma, mode
constexpr int MB_TYPE_B = 22;         // bin 0 + increment 0-2
constexpr int MB_TYPE_B_LATER = 26;   // bin 1; bin 2 after a bin 1 of 1: 27; others 28
constexpr int SKIP_B = 29;
constexpr int VSP_P = 44;
constexpr int VSP_DIRECT_B = 59;
constexpr int VSP_SKIP_B = 62;
constexpr int SUB_MB_TYPE_P = 66;      // bins at 67, 69, 70
constexpr int SUB_MB_TYPE_B = 75;      // bin 0, bin 1, bin 2 after a bin 1 of 1, others: 75-78
constexpr int MVD_BIN0 = 84;           // horizontal 84 + increment, vertical 89 + increment
constexpr int MVD_LATER = 94;          // horizontal 94-97, vertical 99-102
constexpr int MVD_VERTICAL = 5;        // what the vertical component adds to both
constexpr int REF_IDX = 104;           // bin 0 + increment 0-3, bin 1 at 108, later bins 109
constexpr int IVMP = 116;              // rows of 3 by slice type (P, B)
constexpr int DEPTH_INTRA_SKIP = 122;  // rows of 3 by slice type (P, B, I)
constexpr int ALC = 131;
constexpr int ALC_SKIP = 134;
}  // namespace mot_ctx

// First entries of the texture context groups; the residual groups have 22
// rows, selected by block type (cabac_block_types).
namespace tex_ctx {
constexpr int TRANSFORM_SIZE = 0;
constexpr int PREV_INTRA_MODE = 3;
constexpr int REM_INTRA_MODE = 4;
constexpr int CHROMA_MODE = 5;  // bin 0 + increment; bins 1 and 2 at 8
constexpr int CBP_LUMA = 9;
constexpr int CBP_CHROMA_BIN0 = 13;
constexpr int CBP_CHROMA_BIN1 = 17;
constexpr int CODED_BLOCK_FLAG = 21;    // rows of 4
constexpr int DELTA_QP = 109;           // bin 0 + increment, bin 1 at 111, later bins 112
constexpr int LEVEL_FIRST = 113;        // rows of 5
constexpr int LEVEL_REST = 223;         // rows of 5
constexpr int FIELD_FLAG = 333;         // 336 serves no element
constexpr int SIGNIFICANT_FRAME = 337;  // rows of 15
constexpr int SIGNIFICANT_FIELD = 667;
constexpr int LAST_FRAME = 997;
constexpr int LAST_FIELD = 1327;
constexpr int PSIP_FLAG = 1657;
constexpr int PSIP_VALUE = 1658;  // first bin; further bins 1659
}  // namespace tex_ctx

// The ctxIdx whose values a context takes in a column (cabac_tables.h),
// CABAC_FILLER, or CABAC_OWN_PAIR for the contexts with values of their own
// (luminance compensation, PSIP).
constexpr int CABAC_OWN_PAIR = -2;
int cabac_motion_context_ctxidx(int index, int column);
int cabac_texture_context_ctxidx(int index, int column);

// The pair each context of a set starts from, by column.
const CabacInitPair* cabac_motion_context_pairs(int column);
const CabacInitPair* cabac_texture_context_pairs(int column);

// Motion contexts that I and SI slices initialise (the mb_type groups and
// the depth intra-skip flag); the others keep their states there. Every
// texture context is initialised in every slice.
constexpr bool cabac_motion_context_in_intra_slices(int index) {
  return index <= 32 || (index >= mot_ctx::DEPTH_INTRA_SKIP && index < mot_ctx::ALC);
}

// Where the row of a slice type starts in the groups with a row of 3 per
// slice type (IVMP, depth intra skip): row = slice type, 0 P, 1 B, 2 I. SP
// and SI slices would take rows 3 and 4 of the depth intra-skip group,
// which are the luminance-compensation groups.
constexpr int cabac_slice_type_row_offset(int slice_type) { return 3 * slice_type; }

// ---------------------------------------------------------------- residual block types

enum CabacBlockType {
  LUMA_16DC = 0,
  LUMA_16AC = 1,
  LUMA_8x8 = 2,
  LUMA_8x4 = 3,
  LUMA_4x8 = 4,
  LUMA_4x4 = 5,
  CHROMA_DC = 6,
  CHROMA_AC = 7,
  CHROMA_DC_2x4 = 8,
  CHROMA_DC_4x4 = 9,
  CB_16DC = 10,
  CB_16AC = 11,
  CB_8x8 = 12,
  CB_8x4 = 13,
  CB_4x8 = 14,
  CB_4x4 = 15,
  CR_16DC = 16,
  CR_16AC = 17,
  CR_8x8 = 18,
  CR_8x4 = 19,
  CR_4x8 = 20,
  CR_4x4 = 21,
};
constexpr int CABAC_BLOCK_TYPES = 22;

// Eight bytes, so that a lookup by type is a shift.
struct alignas(8) CabacBlockTypeInfo {
  int8_t flag_row;          // coded_block_flag and level rows
  int8_t significance_row;  // significance and last rows
  int8_t coefficients;
  int8_t first;      // scan position of the first coefficient (1 for AC blocks)
  int8_t level_cap;  // largest increment of the level bins after bin 0
  int8_t dc_shift;   // chroma DC of 4:2:2 (1) and of 16 coefficients (2): map pos >> shift
  int8_t coded;      // 0: numbered, but no block of the type is coded (8x4, 4x8)
};
inline constexpr CabacBlockTypeInfo cabac_block_types[CABAC_BLOCK_TYPES] = {
    {0, 0, 16, 0, 4, 0, 1},   {1, 1, 15, 1, 4, 0, 1},   {2, 2, 64, 0, 4, 0, 1},
    {3, 3, 32, 0, 4, 0, 0},   {3, 4, 32, 0, 4, 0, 0},   {4, 5, 16, 0, 4, 0, 1},
    {5, 6, 4, 0, 3, 0, 1},    {6, 7, 15, 1, 4, 0, 1},   {5, 6, 8, 0, 3, 1, 1},
    {5, 6, 16, 0, 3, 2, 1},   {10, 10, 16, 0, 4, 0, 1}, {11, 11, 15, 1, 4, 0, 1},
    {12, 12, 64, 0, 4, 0, 1}, {13, 13, 32, 0, 4, 0, 0}, {13, 14, 32, 0, 4, 0, 0},
    {14, 15, 16, 0, 4, 0, 1}, {16, 16, 16, 0, 4, 0, 1}, {17, 17, 15, 1, 4, 0, 1},
    {18, 18, 64, 0, 4, 0, 1}, {19, 19, 32, 0, 4, 0, 0}, {19, 20, 32, 0, 4, 0, 0},
    {20, 21, 16, 0, 4, 0, 1},
};

constexpr bool cabac_is_8x8_type(int type) {
  return type == LUMA_8x8 || type == CB_8x8 || type == CR_8x8;
}
constexpr bool cabac_is_chroma_dc_type(int type) {
  return type == CHROMA_DC || type == CHROMA_DC_2x4 || type == CHROMA_DC_4x4;
}
// The colour plane of a block type coded like luma: 0 luma (and chroma of
// 4:2:0 and 4:2:2), 1 Cb, 2 Cr of 4:4:4.
constexpr int cabac_block_type_plane(int type) {
  return type >= CR_16DC ? 2 : type >= CB_16DC ? 1 : 0;
}
// DC blocks of a luma-like plane (intra 16x16).
constexpr bool cabac_is_luma_dc_type(int type) {
  return type == LUMA_16DC || type == CB_16DC || type == CR_16DC;
}

// The bit of a block in its macroblock's coded-block mask: a luma-like DC
// block 0, a block at 4x4 position (x4, y4) of a luma-like plane 1 + x4 +
// 4 y4 (the Cb and Cr planes of 4:4:4 keep masks of their own), chroma DC
// 17 (Cb) or 18 (Cr), chroma AC 19 (Cb) or 35 (Cr) + x4 + 4 y4 on the
// chroma 4x4 grid.
constexpr int cabac_coded_block_bit(int type, int x4, int y4, bool cr) {
  if (cabac_is_luma_dc_type(type)) return 0;
  if (cabac_is_chroma_dc_type(type)) return cr ? 18 : 17;
  if (type == CHROMA_AC) return (cr ? 35 : 19) + x4 + 4 * y4;
  return 1 + x4 + 4 * y4;
}
// The bits a coded block sets from its bit: an 8x8 block those of its four
// 4x4 blocks.
constexpr uint64_t cabac_coded_block_mask(int type, int bit) {
  return (cabac_is_8x8_type(type) ? 0x33ull : 1ull) << bit;
}

// The coded_block_flag context of a block type, inc = condA + 2 condB from
// the left and upper block.
constexpr int cabac_coded_block_flag_context(int type, int inc) {
  return tex_ctx::CODED_BLOCK_FLAG + 4 * cabac_block_types[type].flag_row + inc;
}
// First significance and last contexts of a block type.
constexpr int cabac_significance_context(int type, bool field) {
  return (field ? tex_ctx::SIGNIFICANT_FIELD : tex_ctx::SIGNIFICANT_FRAME) +
         15 * cabac_block_types[type].significance_row;
}
constexpr int cabac_last_context(int type, bool field) {
  return (field ? tex_ctx::LAST_FIELD : tex_ctx::LAST_FRAME) +
         15 * cabac_block_types[type].significance_row;
}
// First contexts of the level bins of a block type: bin 0, later bins.
constexpr int cabac_level_first_context(int type) {
  return tex_ctx::LEVEL_FIRST + 5 * cabac_block_types[type].flag_row;
}
constexpr int cabac_level_rest_context(int type) {
  return tex_ctx::LEVEL_REST + 5 * cabac_block_types[type].flag_row;
}
// The significance (and last) increment of chroma DC of shift 1 or 2 at
// coefficient k.
constexpr int cabac_chroma_dc_increment(int k, int shift) {
  return (k >> shift) < 2 ? (k >> shift) : 2;
}
// The increments of the level bins: bin 0 from the levels of 1 so far (0
// once a larger level came), the later bins from the levels above 1 so far,
// up to the block type's level_cap.
constexpr int cabac_level_first_increment(int ones) { return ones < 4 ? ones : 4; }
constexpr int cabac_level_rest_increment(int greater, int cap) {
  return greater < cap ? greater : cap;
}

// ---------------------------------------------------------------- neighbouring macroblocks

// The left (A) or upper (B) macroblock as the rules see it. The members
// other than `available` are read only when it is set; the coded values
// are 0 where the macroblock did not code the element.
struct CabacNeighbour {
  bool available;         // present in the slice
  bool skip;              // mb_skip_flag 1
  bool skip_or_direct;    // P_Skip, B_Skip, B_Direct_16x16 or a view-synthesis macroblock
  bool intra;             // coded in an intra mode (I_PCM included)
  bool intra_nxn;         // I_NxN: intra 4x4 or 8x8
  bool si;                // SI
  bool pcm;               // I_PCM
  bool transform_8x8;     // the transform_size_8x8_flag it coded
  bool vsp_skip;          // view-synthesis skip
  bool vsp;               // view-synthesis macroblock, skipped or direct
  bool ivmp;              // inter-view motion prediction flag 1
  bool depth_intra_skip;  // depth intra-skip macroblock
  bool alc;               // luminance compensation flag 1
  int8_t chroma_mode;     // the intra_chroma_pred_mode it coded
  int cbp;
};

// condA + condB of the one-bin elements.
constexpr int cabac_skip_flag_increment(const CabacNeighbour& a, const CabacNeighbour& b) {
  return (a.available && !a.skip) + (b.available && !b.skip);
}
constexpr int cabac_mb_type_i_increment(const CabacNeighbour& a, const CabacNeighbour& b) {
  return (a.available && !a.intra_nxn) + (b.available && !b.intra_nxn);
}
constexpr int cabac_mb_type_si_prefix_increment(const CabacNeighbour& a, const CabacNeighbour& b) {
  return (a.available && !a.si) + (b.available && !b.si);
}
constexpr int cabac_mb_type_b_increment(const CabacNeighbour& a, const CabacNeighbour& b) {
  return (a.available && !a.skip_or_direct) + (b.available && !b.skip_or_direct);
}
constexpr int cabac_transform_size_increment(const CabacNeighbour& a, const CabacNeighbour& b) {
  return (a.available && a.transform_8x8) + (b.available && b.transform_8x8);
}
// Inter macroblocks code no intra_chroma_pred_mode: their chroma_mode is 0.
constexpr int cabac_chroma_mode_increment(const CabacNeighbour& a, const CabacNeighbour& b) {
  auto cond = [](const CabacNeighbour& n) { return n.available && n.chroma_mode != 0 && !n.pcm; };
  return cond(a) + cond(b);
}
// mb_field_decoding_flag: the left and upper macroblock pairs, when
// available, are field pairs.
constexpr int cabac_field_flag_increment(bool left_pair_field, bool upper_pair_field) {
  return left_pair_field + upper_pair_field;
}

// The 3D-video flags.
constexpr int cabac_vsp_flag_increment(const CabacNeighbour& a, const CabacNeighbour& b) {
  return (a.available && !a.vsp_skip) + (b.available && !b.vsp_skip);
}
constexpr int cabac_vsp_direct_flag_increment(const CabacNeighbour& a, const CabacNeighbour& b) {
  return (a.available && a.vsp) + (b.available && b.vsp);
}
// A missing neighbour counts here.
constexpr int cabac_ivmp_flag_increment(const CabacNeighbour& a, const CabacNeighbour& b) {
  return (!a.available || !a.ivmp) + (!b.available || !b.ivmp);
}
constexpr int cabac_depth_intra_skip_increment(const CabacNeighbour& a, const CabacNeighbour& b) {
  return (a.available && !a.depth_intra_skip) + (b.available && !b.depth_intra_skip);
}
constexpr int cabac_alc_flag_increment(const CabacNeighbour& a, const CabacNeighbour& b) {
  return (a.available && a.alc) + (b.available && b.alc);
}

// coded_block_pattern luma bins: the pattern of a neighbouring macroblock
// as they read it, -1 where it sets no condition (missing, I_PCM).
constexpr int cabac_cbp_luma_source(const CabacNeighbour& n) {
  return n.available && !n.pcm ? n.cbp : -1;
}
// The luma bin of 8x8 block b8 (0-3): condA + 2 condB, `cbp` holding the
// bins of the blocks before it; `upper` the source of the macroblock above,
// `left` that of the one beside the block's row, left_b8 the index of its
// 8x8 block there (cabac_cbp_left_block).
constexpr int cabac_cbp_luma_increment(int b8, int cbp, int upper, int left, int left_b8) {
  const int b = (b8 >> 1) ? !((cbp >> (b8 - 2)) & 1) : upper >= 0 && !((upper >> (b8 + 2)) & 1);
  const int a = (b8 & 1) ? !((cbp >> (b8 - 1)) & 1) : left >= 0 && !((left >> left_b8) & 1);
  return a + 2 * b;
}
// The 8x8 block of the left macroblock that holds the 4x4 row y4 of it.
constexpr int cabac_cbp_left_block(int y4) { return 2 * (y4 >> 1) + 1; }
// The chroma bins (bin 0: any chroma coefficients; bin 1: AC ones).
constexpr int cabac_cbp_chroma_increment(int bin, const CabacNeighbour& a,
                                         const CabacNeighbour& b) {
  auto cond = [bin](const CabacNeighbour& n) {
    return n.available && (n.pcm || (bin == 0 ? n.cbp > 15 : (n.cbp >> 4) == 2));
  };
  return cond(a) + 2 * cond(b);
}

// coded_block_flag of a block in a neighbouring macroblock, where the
// macroblock decides: a missing one counts as the current macroblock's
// intra-ness (0 or 1), I_PCM as 1, an inter one beside an intra macroblock of a
// partitioned slice with constrained intra prediction as 0. -1: the block's
// own bit decides.
constexpr int cabac_coded_block_flag_by_macroblock(const CabacNeighbour& n, int current_intra,
                                                   bool constrained_partitioned) {
  if (!n.available) return current_intra;
  if (n.pcm) return 1;
  if (constrained_partitioned && current_intra && !n.intra) return 0;
  return -1;
}

// ---------------------------------------------------------------- neighbouring blocks

// The left or upper 4x4 block of the block whose ref_idx is coded.
struct CabacMotionNeighbour {
  bool available;
  bool no_ref_idx;  // skipped or direct (16x16 or its 8x8 block), or intra where ref_idx shows no -1
  bool field;       // a field macroblock (read for frame macroblocks of MBAFF frames)
  int ref_idx;      // in the list being coded; -1 where the list is unused or the block intra
};

// ref_idx: condN = the block sent a reference index above 0 (above 1 for a
// field neighbour of a frame macroblock in an MBAFF frame); the increment
// is condA + 2 condB.
constexpr int cabac_ref_idx_condition(const CabacMotionNeighbour& n, bool mbaff_frame_mb) {
  return n.available && !n.no_ref_idx && n.ref_idx > (mbaff_frame_mb && n.field ? 1 : 0);
}

// What a neighbouring block's mvd component (0 where it sent none)
// contributes: its magnitude, the vertical one in MBAFF frames doubled for
// a field neighbour of a frame macroblock and halved for a frame neighbour
// of a field macroblock.
constexpr int cabac_mvd_contribution(int mvd, bool vertical_mbaff, bool current_field,
                                     bool neighbour_field) {
  int v = mvd < 0 ? -mvd : mvd;
  if (vertical_mbaff) {
    if (!current_field && neighbour_field)
      v *= 2;
    else if (current_field && !neighbour_field)
      v /= 2;
  }
  return v;
}
// The increment of bin 0 from the sum of both contributions (the layout's
// second entry serves no element).
constexpr int cabac_mvd_increment(int sum) { return sum < 3 ? 0 : sum <= 32 ? 2 : 3; }
