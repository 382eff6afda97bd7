/*
 * Checks how a sample position around a macroblock is turned into a neighbour, first without MBAFF
 * and then with it. Outside MBAFF the work is split into picking the neighbour letter, computing
 * the four addresses and testing for the picture edge. With MBAFF one call takes the pair
 * addresses and availabilities, asks a callback whether a pair is field coded, and returns the
 * macroblock address and row. Its return value says whether such a neighbour exists at all, which
 * is separate from whether it is available.
 */
#include "neighbour_location.h"

#include <gtest/gtest.h>

namespace {

TEST(NeighbourLocation, SampleOutsideMbaff) {
  struct Case {
    int x, y, nb;
  };
  const Case cases[] = {{-1, -1, NEIGHBOUR_D},    {-1, 0, NEIGHBOUR_A},    {-1, 15, NEIGHBOUR_A},
                        {-1, 16, NEIGHBOUR_NONE}, {0, -1, NEIGHBOUR_B},    {15, -1, NEIGHBOUR_B},
                        {16, -1, NEIGHBOUR_C},    {16, 0, NEIGHBOUR_NONE}, {7, 7, NEIGHBOUR_OWN},
                        {3, 16, NEIGHBOUR_NONE}};
  for (const Case& c : cases) EXPECT_EQ(neighbour_of_sample(c.x, c.y, 16, 16), c.nb) << c.x << c.y;
  // Chroma of 4:2:0: an 8x8 grid.
  EXPECT_EQ(neighbour_of_sample(8, -1, 8, 8), NEIGHBOUR_C);
  // Row 8 is already below an 8-high block; with a height of 16 the same position would belong to
  // neighbour A.
  EXPECT_EQ(neighbour_of_sample(-1, 8, 8, 8), NEIGHBOUR_NONE);
}

TEST(NeighbourLocation, AddressesAndEdges) {
  int32_t a[4];
  // Without MBAFF the macroblock's own address is returned: 9 in a picture 4 wide has A = 9 - 1, B
  // = 9 - 4, C = B + 1 and D = B - 1.
  EXPECT_EQ(neighbour_addresses(9, 4, false, a), 9);
  EXPECT_EQ(a[NEIGHBOUR_A], 8);
  EXPECT_EQ(a[NEIGHBOUR_B], 5);
  EXPECT_EQ(a[NEIGHBOUR_C], 6);
  EXPECT_EQ(a[NEIGHBOUR_D], 4);
  // MBAFF, bottom macroblock 11 of pair 5 in a picture 3 pairs wide.
  EXPECT_EQ(neighbour_addresses(11, 3, true, a), 5);
  // With MBAFF the return value is the pair index, but the neighbours are addresses of top
  // macroblocks: A is pair 4, hence 8, and B is pair 5 - 3 = 2, hence 4.
  EXPECT_EQ(a[NEIGHBOUR_A], 8);
  EXPECT_EQ(a[NEIGHBOUR_B], 4);
  EXPECT_EQ(a[NEIGHBOUR_C], 6);
  EXPECT_EQ(a[NEIGHBOUR_D], 2);
  EXPECT_TRUE(neighbour_beyond_edge(NEIGHBOUR_A, true, false));
  EXPECT_TRUE(neighbour_beyond_edge(NEIGHBOUR_D, true, false));
  EXPECT_FALSE(neighbour_beyond_edge(NEIGHBOUR_B, true, true));
  EXPECT_TRUE(neighbour_beyond_edge(NEIGHBOUR_C, false, true));
  EXPECT_FALSE(neighbour_beyond_edge(NEIGHBOUR_C, true, false));
}

// Rows of H.264 Table 6-4 with pairs A = 6, B = 2, C = 4, D = 0 around the
// pair 8/9; the expected address is the pair's top plus the bottom offset,
// and yM is unmasked.
TEST(NeighbourLocation, MbaffPairsAndRows) {
  // Example from the second row: frame row 5 beside a field pair is odd, so it lies in the bottom
  // field macroblock 7 at row 5 >> 1 = 2.
  struct Case {
    int cur_field, cur_bottom, nb_field, x, y;
    int addr, y_m;
  };
  const Case cases[] = {
      {0, 0, 0, -1, -1, 1, -1}, {0, 0, 1, -1, 5, 7, 2},   {0, 1, 1, -1, -1, 7, 7},
      {0, 1, 0, -1, 5, 7, 5},   {0, 1, 1, -1, 4, 6, 10},  {0, 1, 0, 3, -1, 8, -1},
      {1, 0, 0, -1, -1, 1, -2}, {1, 0, 1, -1, -1, 0, -1}, {1, 0, 0, -1, 9, 7, 2},
      {1, 1, 0, -1, 9, 7, 3},   {1, 1, 1, -1, 9, 7, 9},   {1, 0, 0, 16, -1, 5, -2},
      {1, 1, 1, 16, -1, 5, -1}, {0, 0, 1, 3, -1, 3, -1},  {1, 1, 0, 3, 5, 9, 5},
  };
  const int32_t pairs[4] = {6, 2, 4, 0};
  const uint8_t available[4] = {1, 1, 1, 1};
  for (const Case& c : cases) {
    MbaffNeighbour nb;
    const bool field = c.nb_field != 0;
    // Asserted rather than expected, because the fields of `nb` are only meaningful after a
    // successful lookup.
    ASSERT_TRUE(locate_mbaff_neighbour(
        8 + c.cur_bottom, c.cur_field != 0, pairs, available, MBAFF_LOOKUP_DECODING, c.x, c.y, 16,
        16, [field](int) { return field; }, &nb));
    SCOPED_TRACE(testing::Message()
                 << c.cur_field << c.cur_bottom << c.nb_field << " (" << c.x << ", " << c.y << ")");
    EXPECT_EQ(nb.available, 1);
    EXPECT_EQ(nb.mb_addr, c.addr);
    EXPECT_EQ(nb.y_m, c.y_m);
  }
}

TEST(NeighbourLocation, MbaffNoneUnavailableAndDeblockingModes) {
  const int32_t pairs[4] = {6, 2, 4, 0};
  const uint8_t available[4] = {1, 0, 1, 1};
  auto field = [](int) { return true; };
  MbaffNeighbour nb;
  // These positions have no neighbour: the above-right of a bottom frame macroblock, below the
  // block, and to its right.
  EXPECT_FALSE(locate_mbaff_neighbour(9, false, pairs, available, 0, 16, -1, 16, 16, field, &nb));
  EXPECT_FALSE(locate_mbaff_neighbour(8, false, pairs, available, 0, 3, 16, 16, 16, field, &nb));
  EXPECT_FALSE(locate_mbaff_neighbour(8, false, pairs, available, 0, 16, 0, 16, 16, field, &nb));
  EXPECT_EQ(nb.available, 0);
  // Pair B is not available: its availability is passed on.
  ASSERT_TRUE(locate_mbaff_neighbour(8, false, pairs, available, 0, 3, -1, 16, 16, field, &nb));
  // The lookup itself succeeds, so callers have to test `available` as well as the return value.
  EXPECT_EQ(nb.available, 0);
  const uint8_t all[4] = {1, 1, 1, 1};
  ASSERT_TRUE(locate_mbaff_neighbour(8, false, pairs, all, 0, 3, -1, 16, 16, field, &nb));
  EXPECT_EQ(nb.mb_addr, 3);
  ASSERT_TRUE(locate_mbaff_neighbour(8, false, pairs, all, MBAFF_LOOKUP_FIELD_PAIR_TOP, 3, -1, 16,
                                     16, field, &nb));
  // The default lookup picks the bottom macroblock 3 of field pair B for a top frame macroblock;
  // this mode picks the top one, 2.
  EXPECT_EQ(nb.mb_addr, 2);
  ASSERT_TRUE(locate_mbaff_neighbour(8, false, pairs, all, MBAFF_LOOKUP_EXTRA_TOP_EDGE, 3, 0, 16,
                                     16, field, &nb));
  // In this mode row 0 is treated as the row above, hence pair B and y_m -1, while row 1 stays in
  // the current macroblock 8.
  EXPECT_EQ(nb.mb_addr, 3);
  EXPECT_EQ(nb.y_m, -1);
  ASSERT_TRUE(locate_mbaff_neighbour(8, false, pairs, all, MBAFF_LOOKUP_EXTRA_TOP_EDGE, 3, 1, 16,
                                     16, field, &nb));
  EXPECT_EQ(nb.mb_addr, 8);
}

}  // namespace
