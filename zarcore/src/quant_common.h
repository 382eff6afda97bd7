// Quantisation constants shared by both programs: the default scaling lists,
// the level scale (dequantisation) factors and the forward quantisation
// multipliers of the 4x4 and 8x8 transforms.
//
// Every table is in raster order: [row][column], row the vertical and column
// the horizontal frequency. Scaling lists are read in zig-zag order from a
// stream; the reader maps them to raster order before using these tables.
#pragma once

#include <cstdint>

// QPc by qPI 0..51 (H.264 Table 8-15).
inline constexpr int8_t chroma_qp_table[52] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                               13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
                                               26, 27, 28, 29, 29, 30, 31, 32, 32, 33, 34, 34, 35,
                                               35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
// QPc by the chroma QP index qPI; negative indices are their own QPc.
constexpr int chroma_qp_of_index(int qpi) {
  return qpi < 0 ? qpi : chroma_qp_table[qpi > 51 ? 51 : qpi];
}
// The chroma QP of a luma QP and a chroma QP offset: qPI = qp + offset
// clipped to -qp_bd_offset_c..51.
constexpr int chroma_qp_of(int qp, int offset, int qp_bd_offset_c) {
  const int qpi = qp + offset;
  return chroma_qp_of_index(qpi < -qp_bd_offset_c ? -qp_bd_offset_c : qpi);
}

// Default scaling lists, 16 and 64 weights, raster order.
extern const int16_t default_4x4_intra[16];
extern const int16_t default_4x4_inter[16];
extern const int16_t default_8x8_intra[64];
extern const int16_t default_8x8_inter[64];

// Weight of a flat scaling list.
constexpr int FLAT_SCALING_WEIGHT = 16;

// Position classes of a coefficient. 4x4: 0 both coordinates even, 1 both
// odd, 2 otherwise. 8x8: 0 both multiples of 4, 1 both odd, 2 both 2 modulo 4,
// 3 one a multiple of 4 and the other odd, 4 one a multiple of 4 and the
// other 2 modulo 4, 5 otherwise.
constexpr int quant_class_4x4(int row, int col) {
  return ((row | col) & 1) == 0 ? 0 : ((row & col & 1) ? 1 : 2);
}
constexpr int quant_class_8x8(int row, int col) {
  if ((row & 3) == 0 && (col & 3) == 0) return 0;
  if ((row & 1) && (col & 1)) return 1;
  if ((row & 3) == 2 && (col & 3) == 2) return 2;
  if (((row & 3) == 0 && (col & 1)) || ((row & 1) && (col & 3) == 0)) return 3;
  if (((row & 3) == 0 && (col & 3) == 2) || ((row & 3) == 2 && (col & 3) == 0)) return 4;
  return 5;
}

// Level scale values by QP modulo 6 and position class (normAdjust4x4 and
// normAdjust8x8 of the standard).
inline constexpr int32_t norm_adjust_4x4[6][3] = {
    {10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23},
};
inline constexpr int32_t norm_adjust_8x8[6][6] = {
    {20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
    {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43},
};
// Forward multipliers by QP modulo 6 and position class.
inline constexpr int32_t quant_coef_classes_4x4[6][3] = {
    {13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
    {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559},
};
inline constexpr int32_t quant_coef_classes_8x8[6][6] = {
    {13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
    {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
    {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640},
};

// The same, expanded to every position: [QP modulo 6][row][column].
extern const int32_t (&quant_coef_4x4)[6][4][4];
extern const int32_t (&dequant_coef_4x4)[6][4][4];
extern const int32_t (&quant_coef_8x8)[6][8][8];
extern const int32_t (&dequant_coef_8x8)[6][8][8];

// A dequantised coefficient, (level x scale x 2^qp_per + round) >> shift in
// 64 bits; scale is the level scale times the scaling-list weight. 4x4
// blocks round with 8 and shift by 4; 8x8 blocks and the DC terms of intra
// 16x16 luma and 4:2:2 chroma with 32 and 6; 4:2:0 chroma DC terms with 0
// and 5.
constexpr int64_t dequantise(int64_t level, int64_t scale, int qp_per, int round, int shift) {
  return (level * scale * ((int64_t)1 << qp_per) + round) >> shift;
}
