// The classes of the slice-data syntax elements (the `type` of a syntax
// element record in both programs) and the data partition that carries each
// class: with data partitioning the intra residual goes to partition B, the
// inter residual to partition C and everything else to partition A.
#pragma once

#include <cstdint>

// Classes 1 and 19 carry no element.
enum SyntaxElementClass {
  SE_HEADER = 0,  // slice header elements (they mark no partition written)
  // mb_skip_run, mb_skip_flag, mb_type, sub_mb_type, mb_field_decoding_flag,
  // the transform_size_8x8_flag of intra NxN macroblocks, end_of_slice_flag
  // and the 3D-video flags
  SE_MBTYPE = 2,
  SE_REFFRAME = 3,
  SE_INTRAPREDMODE = 4,  // intra prediction modes, intra_chroma_pred_mode, PSIP data
  SE_MVD = 5,
  // coded_block_pattern, with the transform_size_8x8_flag that follows it
  SE_CBP_INTRA = 6,
  SE_LUM_DC_INTRA = 7,  // the first level pair of an intra luma block, and I_PCM samples
  SE_CHR_DC_INTRA = 8,
  SE_LUM_AC_INTRA = 9,  // the further level pairs of an intra luma block
  SE_CHR_AC_INTRA = 10,
  SE_CBP_INTER = 11,
  SE_LUM_DC_INTER = 12,
  SE_CHR_DC_INTER = 13,
  SE_LUM_AC_INTER = 14,
  SE_CHR_AC_INTER = 15,
  SE_DELTA_QUANT_INTER = 16,
  SE_DELTA_QUANT_INTRA = 17,
  SE_BFRAME = 18,  // the 8x8 levels and intra 8x8 modes of B slices under CABAC
};
constexpr int SE_IPCM = SE_LUM_DC_INTRA;
constexpr int NUM_SYNTAX_ELEMENT_CLASSES = 20;

// The partition of a class: [data partitioning][class].
inline constexpr uint8_t partition_of_element[2][NUM_SYNTAX_ELEMENT_CLASSES] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 2, 2, 2, 2, 0, 0, 0, 0},
};
