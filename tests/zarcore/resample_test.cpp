// The 3x3 maximum filter of depth pictures.
#include "resample.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Every sample takes the largest of its clamped 3x3 neighbourhood of the
// unfiltered plane: a bright corner sample lights the 2x2 corner block, an
// inner one its 3x3 block, and one-sample-wide planes clamp on both sides.
TEST(MaxFilter3x3, SpreadsEachMaximumOverItsNeighbourhood) {
  struct Case {
    int width, height;
    std::vector<int> bright;    // index y * width + x of a sample 200 (others 10)
    std::vector<int> expected;  // the filtered plane, row after row
  };
  const Case cases[] = {
      {4, 3, {0}, {200, 200, 10, 10, 200, 200, 10, 10, 10, 10, 10, 10}},
      {4, 3, {6}, {10, 200, 200, 200, 10, 200, 200, 200, 10, 200, 200, 200}},
      {1, 4, {3}, {10, 10, 200, 200}},
      {3, 1, {0, 2}, {200, 200, 200}},
  };
  for (const Case& c : cases) {
    std::vector<imgpel> samples(c.width * c.height, 10), scratch(c.width * c.height);
    for (int i : c.bright) samples[i] = 200;
    std::vector<imgpel*> rows;
    for (int y = 0; y < c.height; ++y) rows.push_back(samples.data() + y * c.width);
    max_filter_3x3(rows.data(), scratch.data(), c.width, c.height);
    EXPECT_EQ(std::vector<int>(samples.begin(), samples.end()), c.expected)
        << c.width << "x" << c.height;
  }
}

}  // namespace
