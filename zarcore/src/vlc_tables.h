// Code tables of the CAVLC residual syntax and the coded_block_pattern
// mapping, shared by the encoder's writers and the decoder's readers.
//
// Every variable-length table holds (length, code) pairs: the code is the
// value of its `length` bits, most significant bit first; a length of 0 marks
// a combination that has no code. A reader can build a lookup indexed by
// peeked bits from these arrays directly.
#pragma once

#include <cstdint>

struct VlcCode {
  uint8_t length;
  uint8_t code;
};

// coeff_token for the nC classes 0 <= nC < 2, 2 <= nC < 4, 4 <= nC < 8,
// indexed [class][TrailingOnes][TotalCoeff]. The class nC >= 8 is a 6-bit
// fixed-length code (see coeff_token_fixed_code).
extern const VlcCode coeff_token_codes[3][4][17];
// coeff_token of chroma DC blocks: nC = -1 (4:2:0) and nC = -2 (4:2:2),
// indexed [TrailingOnes][TotalCoeff].
extern const VlcCode coeff_token_chroma_dc_420[4][5];
extern const VlcCode coeff_token_chroma_dc_422[4][9];

// The nC class of a luma or 4:4:4 block, 3 for the fixed-length class.
constexpr int coeff_token_class(int nc) { return nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3; }

constexpr int COEFF_TOKEN_FIXED_LENGTH = 6;
// The 6-bit code of the class nC >= 8: 000011 for no coefficient, else
// (TotalCoeff - 1) << 2 | TrailingOnes.
constexpr int coeff_token_fixed_code(int total_coeff, int trailing_ones) {
  return total_coeff == 0 ? 3 : ((total_coeff - 1) << 2) | trailing_ones;
}

// total_zeros of 4x4 blocks (15 or 16 coefficients), indexed
// [TotalCoeff - 1][total_zeros].
extern const VlcCode total_zeros_codes[15][16];
// total_zeros of chroma DC blocks, indexed [TotalCoeff - 1][total_zeros].
extern const VlcCode total_zeros_chroma_dc_420[3][4];
extern const VlcCode total_zeros_chroma_dc_422[7][8];

// run_before, indexed [min(zerosLeft, 7) - 1][run_before].
extern const VlcCode run_before_codes[7][15];

// suffixLength of CAVLC levels: the first level after the trailing ones
// starts at 1 in blocks of more than 10 coefficients with fewer than 3
// trailing ones, else 0; it grows by one, up to 6, after each level whose
// magnitude exceeds the threshold of the current length, and becomes 2 when
// the first level exceeds 3.
inline constexpr int level_suffix_threshold[7] = {0, 3, 6, 12, 24, 48, 1 << 30};
constexpr int MAX_LEVEL_SUFFIX_LENGTH = 6;
constexpr int initial_level_suffix_length(int total_coeff, int trailing_ones) {
  return total_coeff > 10 && trailing_ones < 3 ? 1 : 0;
}
constexpr int next_level_suffix_length(int suffix_length, int magnitude, bool first_level) {
  if (suffix_length < MAX_LEVEL_SUFFIX_LENGTH && magnitude > level_suffix_threshold[suffix_length])
    ++suffix_length;
  return first_level && magnitude > 3 ? 2 : suffix_length;
}

// coded_block_pattern mapping of me(v). Index 0 is the intra table (Intra_4x4,
// Intra_8x8), index 1 the inter table. The _420_422 tables serve
// ChromaArrayType 1 and 2 (48 patterns), the _400_444 tables ChromaArrayType
// 0 and 3 (16 patterns).
constexpr int CBP_INTRA = 0;
constexpr int CBP_INTER = 1;
extern const uint8_t cbp_pattern_of_code_num_420_422[2][48];
extern const uint8_t cbp_code_num_of_pattern_420_422[2][48];
extern const uint8_t cbp_pattern_of_code_num_400_444[2][16];
extern const uint8_t cbp_code_num_of_pattern_400_444[2][16];
