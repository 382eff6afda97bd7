// CAVLC residual blocks: nC prediction, coeff_token, trailing ones, levels,
// total_zeros and run_before, and the Exp-Golomb level/run mappings used on
// damaged partitions.
#pragma once

#include "global.h"

// Block types of readCoeff4x4_CAVLC.
enum CavlcBlockType : int {
  CAVLC_LUMA = 0,
  CAVLC_LUMA_INTRA16x16DC = 1,
  CAVLC_LUMA_INTRA16x16AC = 2,
  CAVLC_CB = 3,
  CAVLC_CB_INTRA16x16DC = 4,
  CAVLC_CB_INTRA16x16AC = 5,
  CAVLC_CHROMA_DC = 6,
  CAVLC_CHROMA_AC = 7,
  CAVLC_CR = 8,
  CAVLC_CR_INTRA16x16DC = 9,
  CAVLC_CR_INTRA16x16AC = 10,
};

// Reads one block. i, j: block column and row in the macroblock (chroma AC:
// column 0-1 Cb, 2-3 Cr, row 4 + chroma block row; DC blocks: 0, 0). Clears
// all 16 entries of levarr and runarr and fills the first ones (level k and
// the zeros before it), the coefficient count, and the block's
// total_coeff_counts entry.
// Coefficient k lies at scan offset runarr[0] + ... + runarr[k] + k, always
// inside the block.
void readCoeff4x4_CAVLC(Macroblock* currMB, int block_type, int i, int j, int levarr[16],
                        int runarr[16], int* number_coefficients);

// nC of the block with top-left sample (x, y); plane_type 0, 3 or 8.
int predict_nc_luma(Macroblock* currMB, int plane_type, int x, int y);
// nC of a chroma AC block of column i (0-3) and top chroma sample row y.
int predict_nc_chroma(Macroblock* currMB, int i, int y);

// value1 in: table 0..3 (nC classes); out: value1 TotalCoeff, value2
// TrailingOnes, len bits used. A code outside the table ends the run.
int readCoeffToken_CAVLC(SyntaxElementData* se, Bitstream* bs);
int readCoeffTokenChromaDC_CAVLC(VideoParams* p_Vid, SyntaxElementData* se, Bitstream* bs);
// value1 in: TotalCoeff - 1; out: total_zeros.
int readTotalZeros_CAVLC(SyntaxElementData* se, Bitstream* bs);
int readTotalZerosChromaDC_CAVLC(VideoParams* p_Vid, SyntaxElementData* se, Bitstream* bs);
// value1 in: min(zerosLeft - 1, 6); out: run_before.
int readRunBefore_CAVLC(SyntaxElementData* se, Bitstream* bs);
// inf out: the signed level (before the trailing-ones adjustment).
int readLevelVlc0_CAVLC(SyntaxElementData* se, Bitstream* bs);
int readLevelVlcN_CAVLC(SyntaxElementData* se, int suffix_length, Bitstream* bs);

// Longest level_prefix taken; a longer run of zeros is cut there (the bit
// after the cut counts as the prefix end).
constexpr int LEVEL_PREFIX_CAP = 32;

// element_mapping forms: an Exp-Golomb code (len, info) to level and run;
// len 1 ends the block (level 0). The run is not limited to the block: the
// caller must not place a coefficient past the block's last position.
void map_level_run_4x4(int len, int info, int* level, int* run);
void map_level_run_chroma_dc(int len, int info, int* level, int* run);
