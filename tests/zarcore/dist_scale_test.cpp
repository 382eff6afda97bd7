#include <gtest/gtest.h>

#include "dist_scale.h"
#include "quant_common.h"

namespace {

// Factors worked by hand: halfway is 128, at the list-1 reference 256,
// rounding of negative products towards minus infinity, clipping of tb, td
// and the result, and a list-1 reference before the list-0 one.
TEST(DistanceScaleFactor, WorkedValues) {
  struct Case {
    int poc, poc0, poc1, factor;
  };
  const Case cases[] = {
      {2, 0, 4, 128},      {4, 0, 4, 256},  {0, 0, 4, 0},   {-1, 0, 3, -85}, {300, 0, 1, 1023},
      {-300, 0, 1, -1024}, {5, 10, 0, 128}, {1, 0, 500, 2}, {6, 4, 2, -256}, {3, 2, 10, 32},
  };
  for (const Case& c : cases) {
    int factor = 7;
    EXPECT_TRUE(distance_scale_factor(c.poc, c.poc0, c.poc1, &factor)) << c.poc << " " << c.poc0;
    EXPECT_EQ(factor, c.factor) << c.poc << " " << c.poc0 << " " << c.poc1;
  }
}

TEST(DistanceScaleFactor, EqualDistancesHaveNone) {
  int factor = 9999;
  EXPECT_FALSE(distance_scale_factor(3, 5, 5, &factor));
  EXPECT_FALSE(distance_scale_factor(-400, 200, 200, &factor));
  EXPECT_EQ(factor, 9999);
  EXPECT_EQ(clipped_poc_distance(0, 200), 127);
  EXPECT_EQ(clipped_poc_distance(200, 0), -128);
}

// Implicit weights worked by hand: halfway, a quarter of the way, the
// list-1 weight at its limit 128, and the fall-backs to 32 and 32 (long-term
// reference, equal distances, list-1 weight above 128 or below -64).
TEST(ImplicitBipredWeights, WorkedValues) {
  struct Case {
    int poc, poc0, poc1;
    bool long_term;
    int w0, w1;
    bool in_range;
  };
  const Case cases[] = {
      {2, 0, 4, false, 32, 32, true},   {1, 0, 4, false, 48, 16, true},
      {4, 0, 2, false, -64, 128, true}, {2, 0, 4, true, 32, 32, true},
      {3, 5, 5, false, 32, 32, true},   {10, 0, 1, false, 32, 32, false},
      {-5, 0, 1, false, 32, 32, false},
  };
  for (const Case& c : cases) {
    int w0 = 0, w1 = 0;
    EXPECT_EQ(implicit_bipred_weights(c.poc, c.poc0, c.poc1, c.long_term, &w0, &w1), c.in_range)
        << c.poc << " " << c.poc0 << " " << c.poc1;
    EXPECT_EQ(w0, c.w0) << c.poc << " " << c.poc0 << " " << c.poc1;
    EXPECT_EQ(w1, c.w1) << c.poc << " " << c.poc0 << " " << c.poc1;
  }
}

TEST(Dequantise, RoundingShiftsAndWidth) {
  EXPECT_EQ(dequantise(3, 13 * 16, 2, 8, 4), 156);
  EXPECT_EQ(dequantise(-3, 13 * 16, 2, 8, 4), -156);  // (-2496 + 8) >> 4 rounds down
  EXPECT_EQ(dequantise(5, 20 * 16, 3, 32, 6), 200);
  EXPECT_EQ(dequantise(7, 10 * 16, 1, 0, 5), 70);
  EXPECT_EQ(dequantise(-7, 10 * 16, 0, 0, 0), -1120);
  // Damaged levels: the product needs more than 32 bits.
  EXPECT_EQ(dequantise(1 << 20, 4000, 8, 8, 4), ((int64_t)4000 << 28) >> 4);
}

}  // namespace
