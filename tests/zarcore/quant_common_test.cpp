// Default scaling lists and the quantisation constant tables.
#include "quant_common.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Zig-zag order of an n x n block as (row, column) pairs.
std::vector<std::pair<int, int>> zigzag(int n) {
  // s is the anti-diagonal, row + col. An n x n block has 2n - 1 of them, 7 for n = 4.
  std::vector<std::pair<int, int>> order;
  for (int s = 0; s < 2 * n - 1; ++s)
    for (int k = 0; k <= s; ++k) {
      // Even diagonals run up to the right, odd ones down to the left: s = 2 gives (2, 0), (1, 1),
      // (0, 2) and s = 1 gives (0, 1), (1, 0).
      const int row = (s % 2 == 0) ? s - k : k;
      const int col = s - row;
      // Past the main anti-diagonal k also yields cells outside the block. For n = 4 and s = 4,
      // (4, 0) is dropped and (3, 1) comes first.
      if (row < n && col < n) order.emplace_back(row, col);
    }
  return order;
}

TEST(DefaultScalingLists, RasterOrderOfTheStandardTables) {
  // The default lists in zig-zag order, as the standard lists them.
  static const int intra4[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
  static const int inter4[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
  static const int intra8[64] = {6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23,
                                 23, 23, 23, 23, 23, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27,
                                 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31, 31, 31, 31, 31,
                                 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
  static const int inter8[64] = {9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21,
                                 21, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 24, 24, 24, 24,
                                 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27,
                                 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};
  const auto z4 = zigzag(4), z8 = zigzag(8);
  // These two entries fix the walking direction. The default matrices are symmetric, so a
  // transposed order could pass the comparisons below unnoticed.
  ASSERT_EQ(z4[1], std::make_pair(0, 1));
  ASSERT_EQ(z4[3], std::make_pair(2, 0));
  // The tables under test are in raster order, so each list entry is looked up at row * 4 +
  // column: k = 3 is (2, 0), index 8, where the intra value is 20.
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(default_4x4_intra[z4[k].first * 4 + z4[k].second], intra4[k]) << k;
    EXPECT_EQ(default_4x4_inter[z4[k].first * 4 + z4[k].second], inter4[k]) << k;
  }
  for (int k = 0; k < 64; ++k) {
    EXPECT_EQ(default_8x8_intra[z8[k].first * 8 + z8[k].second], intra8[k]) << k;
    EXPECT_EQ(default_8x8_inter[z8[k].first * 8 + z8[k].second], inter8[k]) << k;
  }
}

TEST(QuantCoefficients, ForwardTimesInverseIsTheTransformGain) {
  // 4x4: quant x level scale x position norm = 2^21 within rounding.
  static const int norm4[3] = {16, 25, 20};
  // m is the QP remainder modulo 6. At m = 0, position (0, 0), the product is 13107 x 10 x 16 =
  // 2097120 against 2^21 = 2097152; the tolerance covers the rounding of the integer factors.
  for (int m = 0; m < 6; ++m)
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) {
        // The norm is a row factor times a column factor, 4 for an even index and 5 for an odd
        // one: 16 for both even, 25 for both odd, 20 for mixed.
        const int cls = quant_class_4x4(r, c);
        const double gain =
            (double)quant_coef_4x4[m][r][c] * dequant_coef_4x4[m][r][c] * norm4[cls];
        EXPECT_NEAR(gain / (1 << 21), 1.0, 0.002) << m << " " << r << " " << c;
      }
}

TEST(QuantCoefficients, PositionClassesOfTheExpandedTables) {
  // Rows of the 8x8 level scale at m = 0 and of the 4x4 ones at m = 5.
  static const int rows8[4][8] = {{20, 19, 25, 19, 20, 19, 25, 19},
                                  {19, 18, 24, 18, 19, 18, 24, 18},
                                  {25, 24, 32, 24, 25, 24, 32, 24},
                                  {19, 18, 24, 18, 19, 18, 24, 18}};
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      EXPECT_EQ(dequant_coef_8x8[0][r][c], rows8[r % 4][c]) << r << " " << c;
      EXPECT_EQ(dequant_coef_8x8[3][r][c], dequant_coef_8x8[3][c][r]);
      // This ties the expanded table to its class table but would also hold if both were wrong,
      // hence the literal values below.
      EXPECT_EQ(quant_coef_8x8[2][r][c], quant_coef_classes_8x8[2][quant_class_8x8(r, c)]);
    }
  EXPECT_EQ(quant_coef_8x8[0][2][2], 20972);
  EXPECT_EQ(quant_coef_8x8[5][0][6], 9118);
  EXPECT_EQ(dequant_coef_8x8[5][1][1], 32);
  EXPECT_EQ(dequant_coef_8x8[4][2][2], 51);
  static const int rows4[2][4] = {{18, 23, 18, 23}, {23, 29, 23, 29}};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(dequant_coef_4x4[5][r][c], rows4[r % 2][c]);
  EXPECT_EQ(quant_coef_4x4[0][0][0], 13107);
  EXPECT_EQ(quant_coef_4x4[0][1][1], 5243);
  // The same 5243 as at m = 0, (1, 1): there the level scale 16 meets norm 25, here 20 meets norm
  // 20, and both products are 400.
  EXPECT_EQ(quant_coef_4x4[4][0][1], 5243);
}

}  // namespace
