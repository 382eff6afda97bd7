// Texture syntax of a macroblock: coded_block_pattern, transform_size_8x8_flag
// and mb_qp_delta, the coefficient levels of every colour plane under CAVLC
// and CABAC, and the CAVLC residual_block writer with its nC prediction.
//
// The residual coders leave their levels in the Slice as (level, run) lists
// ended by a level 0: coeff_lists[4 x plane + 8x8 block][4x4 block] (one 8x8
// list in entry 0 under CABAC with the 8x8 transform; chroma AC of 4:2:0 and
// 4:2:2 in blocks 4 and up), dc_coeff_lists[plane] (intra 16x16 DC, and the
// chroma DC of Cb in 1 and Cr in 2).
#pragma once

#include <cstdint>

struct Macroblock;
struct Slice;
struct SliceDataPartition;

// Block types of writeCoeff4x4_CAVLC.
enum CavlcBlockType {
  CAVLC_LUMA = 0,
  CAVLC_LUMA_16DC = 1,
  CAVLC_LUMA_16AC = 2,
  CAVLC_CB = 3,  // Cb coded like luma (4:4:4)
  CAVLC_CB_16DC = 4,
  CAVLC_CB_16AC = 5,
  CAVLC_CHROMA_DC = 6,
  CAVLC_CHROMA_AC = 7,
  CAVLC_CR = 8,  // Cr coded like luma (4:4:4)
  CAVLC_CR_16DC = 9,
  CAVLC_CR_16AC = 10,
};

// The data partition of a syntax-element class (the SyntaxElementData type)
// by the slice's partition map; a partition the slice does not have ends the
// run with code 600.
SliceDataPartition* coeff_partition(Slice* slice, int se_class);

// Intra macroblock types: 9, 10, 12, 13, 14 and 16.
inline bool is_intra_mb_type_code(int mb_type) {
  return mb_type == 9 || mb_type == 10 || mb_type == 12 || mb_type == 13 || mb_type == 14 ||
         mb_type == 16;
}

// --- CAVLC residual_block ---

// Writes one block (block type, 8x8 block or, for chroma DC, the component
// 0 Cb / 1 Cr, 4x4 block, chroma AC identifier 16 x (2 x component + column)
// + 4 + row) and stores its TotalCoeff for the nC of later blocks. Returns
// the bits written, also added to the block type's counter of the macroblock.
// The plain form knows block types 0, 1, 2, 6 and 7; the 4:4:4 form also the
// types of colour planes 1 and 2. Any other type ends the run with code 600;
// so does a level that the profile cannot code.
int writeCoeff4x4_CAVLC(Macroblock* mb, int block_type, int block8x8, int block4x4, int param);
int writeCoeff4x4_CAVLC_yuv444(Macroblock* mb, int block_type, int block8x8, int block4x4,
                               int param);

// Predicted coefficient count of the 4x4 block at (x, y) (4x4 units inside
// the macroblock) of the plane of block type 0, 3 or 8.
int derive_luma_nc(Macroblock* mb, int block_type, int block_x, int block_y);
// The same for a chroma AC block: component-column i (2 x component +
// column) and row j (4 + row inside the component).
int derive_chroma_nc(Macroblock* mb, int i, int j);

// --- Macroblock texture writers; each returns the bits written ---

// coded_block_pattern (not for intra 16x16), the transform size flag of
// non-intra-NxN macroblocks where it is present, and mb_qp_delta (when the
// pattern is not 0, and always for intra 16x16), wrapped into its range.
int write_cbp_and_delta_qp(Macroblock* mb);
// Whether write_cbp_and_delta_qp writes transform_size_8x8_flag.
[[gnu::pure]] bool transform_size_flag_follows_cbp(const Macroblock* mb);

// Levels of colour plane 0, 1 or 2 (luma-like coding).
int put_mb_luma_levels_cavlc(Macroblock* mb, int plane);
int put_mb_luma_levels_cabac(Macroblock* mb, int plane);
// Chroma DC and AC levels of 4:2:0 and 4:2:2.
int put_mb_chroma_levels(Macroblock* mb);
// The four 4x4 lists (or the 8x8 list under CABAC) of one 8x8 block.
int put_luma8x8_levels(Macroblock* mb, int plane, int block8x8, int block_mode, int transform_8x8);
// CABAC: one 4x4 block, and one 8x8 block, of a plane.
int put_block4x4_levels_cabac(Macroblock* mb, int plane, int block8x8, int block4x4, int intra);
int put_block8x8_levels_cabac(Macroblock* mb, int plane, int block8x8, int intra);
