// Sums of squared errors of sample blocks.
#include <gtest/gtest.h>

#include <vector>

#include "memalloc.h"
#include "mode_decision.h"

namespace {

TEST(BlockSse, SumsSquaredDifferencesOverTheBlockAtItsOffsets) {
  imgpel** a = nullptr;
  imgpel** b = nullptr;
  get_mem2Dpel(&a, 4, 8);
  get_mem2Dpel(&b, 4, 8);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) {
      // Samples stay within 8 bits, at most 7 x 30 + 3 = 213.
      a[y][x] = (imgpel)(x * 30 + y);
      b[y][x] = (imgpel)(255 - x * 7);
    }
  int64_t expected = 0;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      // The unequal column offsets, 2 and 1, would expose swapped arguments. The first difference
      // is 60 - 248 = -188, so the sign must survive the subtraction.
      const int d = a[y][x + 2] - b[y][x + 1];
      expected += d * d;
    }
  EXPECT_EQ(block_sse(a, b, 2, 1, 3, 4), expected);
  EXPECT_EQ(block_sse(a, a, 0, 0, 4, 8), 0);
  // A block of zero rows sums to 0.
  EXPECT_EQ(block_sse(a, b, 0, 0, 0, 8), 0);
  free_mem2Dpel(a);
  free_mem2Dpel(b);
}

TEST(BlockSse, WideRowsDoNotOverflow) {
  const int cols = 70000;  // 70000 x 255^2 exceeds 32 bits
  std::vector<imgpel> zero(cols, 0), full(cols, 255);
  imgpel* a[2] = {zero.data(), zero.data()};
  imgpel* b[2] = {full.data(), full.data()};
  // One row gives 4,551,750,000, above the unsigned 32-bit limit of 4,294,967,295; 2LL keeps the
  // expected product in 64 bits.
  EXPECT_EQ(block_sse(a, b, 0, 0, 2, cols), 2LL * cols * 255 * 255);
}

}  // namespace
