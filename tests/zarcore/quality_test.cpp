// Sums of squared errors of sample blocks and their PSNR.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "memalloc.h"
#include "quality.h"

namespace {

TEST(BlockSse, SumsSquaredDifferencesOverTheBlockAtItsOffsets) {
  imgpel** a = nullptr;
  imgpel** b = nullptr;
  get_mem2Dpel(&a, 4, 8);
  get_mem2Dpel(&b, 4, 8);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) {
      a[y][x] = (imgpel)(x * 30 + y);
      b[y][x] = (imgpel)(255 - x * 7);
    }
  int64_t expected = 0;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      const int d = a[y][x + 2] - b[y][x + 1];
      expected += d * d;
    }
  EXPECT_EQ(block_sse(a, b, 2, 1, 3, 4), expected);
  EXPECT_EQ(block_sse(a, a, 0, 0, 4, 8), 0);
  EXPECT_EQ(block_sse(a, b, 0, 0, 0, 8), 0);
  free_mem2Dpel(a);
  free_mem2Dpel(b);
}

TEST(BlockSse, WideRowsDoNotOverflow) {
  const int cols = 70000;  // 70000 x 255^2 exceeds 32 bits
  std::vector<imgpel> zero(cols, 0), full(cols, 255);
  imgpel* a[2] = {zero.data(), zero.data()};
  imgpel* b[2] = {full.data(), full.data()};
  EXPECT_EQ(block_sse(a, b, 0, 0, 2, cols), 2LL * cols * 255 * 255);
}

TEST(PsnrFromSse, MeanSquaredErrorOneOfAQcifLumaPlaneAndTheZeroCase) {
  // 176x144 samples with SSE 25344 (MSE 1): 10 log10(255^2).
  EXPECT_NEAR(psnr_from_sse(255 * 255, 176 * 144, 25344.0f), 48.1308, 1e-4);
  char text[16];
  snprintf(text, sizeof text, "%7.3f", psnr_from_sse(255 * 255, 176 * 144, 25344.0f));
  EXPECT_STREQ(text, " 48.131");
  EXPECT_EQ(psnr_from_sse(255 * 255, 176 * 144, 0.0f), 0.0f);  // identical planes: 0, not inf
  // Sample counts beyond 32 bits times the peak stay exact in double.
  EXPECT_NEAR(psnr_from_sse(255 * 255, 4096 * 2304, 4096.0f * 2304.0f * 4.0f),
              10.0 * std::log10(65025.0 / 4.0), 1e-4);
}

}  // namespace
