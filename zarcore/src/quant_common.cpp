/*
 * Holds the default scaling weights and expands the small per-class factors, at compile time, into
 * tables indexed directly by QP modulo 6, row and column. The public names are references into
 * that one constant object.
 */
#include "quant_common.h"

const int16_t default_4x4_intra[16] = {
    6,  13, 20, 28,  //
    13, 20, 28, 32,  //
    20, 28, 32, 37,  //
    28, 32, 37, 42,
};

const int16_t default_4x4_inter[16] = {
    10, 14, 20, 24,  //
    14, 20, 24, 27,  //
    20, 24, 27, 30,  //
    24, 27, 30, 34,
};

// Symmetric, but not set by row + column alone as the 4x4 lists are: [0][2] is 13 while [1][1] is
// 11.
const int16_t default_8x8_intra[64] = {
    6,  10, 13, 16, 18, 23, 25, 27,  //
    10, 11, 16, 18, 23, 25, 27, 29,  //
    13, 16, 18, 23, 25, 27, 29, 31,  //
    16, 18, 23, 25, 27, 29, 31, 33,  //
    18, 23, 25, 27, 29, 31, 33, 36,  //
    23, 25, 27, 29, 31, 33, 36, 38,  //
    25, 27, 29, 31, 33, 36, 38, 40,  //
    27, 29, 31, 33, 36, 38, 40, 42,
};

const int16_t default_8x8_inter[64] = {
    9,  13, 15, 17, 19, 21, 22, 24,  //
    13, 13, 17, 19, 21, 22, 24, 25,  //
    15, 17, 19, 21, 22, 24, 25, 27,  //
    17, 19, 21, 22, 24, 25, 27, 28,  //
    19, 21, 22, 24, 25, 27, 28, 30,  //
    21, 22, 24, 25, 27, 28, 30, 32,  //
    22, 24, 25, 27, 28, 30, 32, 33,  //
    24, 25, 27, 28, 30, 32, 33, 35,
};

namespace {

// The class tables expanded to positions, built at compile time.
struct ExpandedTables {
  int32_t quant_4x4[6][4][4];
  int32_t dequant_4x4[6][4][4];
  int32_t quant_8x8[6][8][8];
  int32_t dequant_8x8[6][8][8];
};

constexpr ExpandedTables expand() {
  ExpandedTables t{};
  for (int m = 0; m < 6; ++m) {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) {
        // For m = 0, row 1, column 2 only one coordinate is odd, giving class 2: multiplier 8066
        // here and level scale 13 below.
        t.quant_4x4[m][r][c] = quant_coef_classes_4x4[m][quant_class_4x4(r, c)];
        t.dequant_4x4[m][r][c] = norm_adjust_4x4[m][quant_class_4x4(r, c)];
      }
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) {
        // For m = 0, row 2, column 5 no earlier class matches, giving class 5: 15481 and 24.
        t.quant_8x8[m][r][c] = quant_coef_classes_8x8[m][quant_class_8x8(r, c)];
        t.dequant_8x8[m][r][c] = norm_adjust_8x8[m][quant_class_8x8(r, c)];
      }
  }
  return t;
}

constexpr ExpandedTables kExpanded = expand();

}  // namespace

// Bound during constant initialisation, so static constructors elsewhere can already read the
// tables.
const int32_t (&quant_coef_4x4)[6][4][4] = kExpanded.quant_4x4;
const int32_t (&dequant_coef_4x4)[6][4][4] = kExpanded.dequant_4x4;
const int32_t (&quant_coef_8x8)[6][8][8] = kExpanded.quant_8x8;
const int32_t (&dequant_coef_8x8)[6][8][8] = kExpanded.dequant_8x8;
