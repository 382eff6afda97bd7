// Restricted references: the refresh flags a macroblock decision writes,
// the per-sample age map they turn into after each picture, and the samples
// the reliability test of a candidate vector reads for each fraction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "global.h"
#include "memalloc.h"
#include "mode_decision.h"
#include "slice.h"

namespace {

constexpr int kWidth = 64, kHeight = 48;  // 4 x 3 macroblocks

struct AgeBench {
  std::unique_ptr<InputParams, decltype(&free)> inp{(InputParams*)calloc(1, sizeof(InputParams)),
                                                    free};
  std::unique_ptr<VideoParams, decltype(&free)> vid{(VideoParams*)calloc(1, sizeof(VideoParams)),
                                                    free};
  Slice slice{};
  Macroblock mb{};

  AgeBench() {
    VideoParams* v = vid.get();
    v->p_Inp = inp.get();
    v->width = kWidth;
    v->height = kHeight;
    get_mem2D(&v->pixel_age, kHeight, kWidth);
    get_mem2D(&v->refresh_flags_8x8, kHeight / 8, kWidth / 8);
    get_mem5Dmv(&slice.all_mv, 2, 4, NUM_ME_BLOCK_TYPES, 4, 4);
    inp->NumberReferenceFrames = 3;
    slice.p_Vid = v;
    slice.p_Inp = inp.get();
    mb.cur_slice = &slice;
    mb.p_Vid = v;
    mb.p_Inp = inp.get();
  }
  ~AgeBench() {
    free_mem2D(vid->pixel_age);
    free_mem2D(vid->refresh_flags_8x8);
    free_mem5Dmv(slice.all_mv);
  }
  void at_macroblock(int x, int y) {
    mb.mb_pos_x = (int16_t)x, mb.mb_pos_y = (int16_t)y;
    mb.blk4_x = (int16_t)(4 * x), mb.blk4_y = (int16_t)(4 * y);
  }
  void picture(int slice_type) {
    vid->slice_type = (int16_t)slice_type;
    update_pixel_age_map(vid.get(), inp.get());
  }
  int age(int x, int y) const { return vid->pixel_age[y][x]; }
  void fill_ages(int value) {
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) vid->pixel_age[y][x] = (byte)value;
  }
  // Every 4x4 block of reference `ref`, block type t, takes vector v.
  void vector(int ref, int t, Mv v) {
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) slice.all_mv[0][ref][t][j][i] = v;
  }
};

TEST(RefreshMap, DecisionsMarkTheirFourBlocksByVariant) {
  AgeBench b;
  b.at_macroblock(2, 1);
  byte** flags = b.vid->refresh_flags_8x8;
  struct Case {
    int rdo, forced, first_pass_intra, mb_type;
    int expected;  // -1: nothing written
  } cases[] = {
      {0, 1, 0, MB_16x16, 1}, {0, 0, 1, MB_I4x4, 0}, {1, 1, 0, MB_I16x16, 1},
      {1, 0, 0, MB_I4x4, 0},  {3, 0, 0, MB_I4x4, 1}, {3, 0, 0, MB_I16x16, 1},
      {3, 0, 1, MB_I4x4, 0},  {3, 1, 0, MB_I8x8, 0}, {2, 1, 0, MB_I4x4, -1},
  };
  for (const Case& c : cases) {
    for (int y = 0; y < kHeight / 8; ++y)
      for (int x = 0; x < kWidth / 8; ++x) flags[y][x] = 7;
    b.inp->RDOptimization = c.rdo;
    b.mb.mb_type = (int16_t)c.mb_type;
    mark_refresh_map(&b.mb, c.forced, c.first_pass_intra);
    const int want = c.expected < 0 ? 7 : c.expected;
    for (int y = 0; y < kHeight / 8; ++y)
      for (int x = 0; x < kWidth / 8; ++x) {
        const bool own = (y == 2 || y == 3) && (x == 4 || x == 5);
        EXPECT_EQ(flags[y][x], own ? want : 7)
            << "RDOptimization " << c.rdo << " at " << x << "," << y;
      }
  }
}

TEST(RefreshMap, AgesStartAtOneAfterAnIPictureAndGrowToTheReferenceCountPlusOne) {
  AgeBench b;
  b.fill_ages(9);
  b.picture(I_SLICE);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) ASSERT_EQ(b.age(x, y), 1);

  // The 8x8 block at (1, 2) is refreshed by every P picture; the others age
  // up to NumberReferenceFrames + 1 and stay there.
  const int expected_others[] = {2, 3, 4, 4, 4};
  for (int n : expected_others) {
    b.vid->refresh_flags_8x8[2][1] = 1;
    b.picture(P_SLICE);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const bool refreshed = y / 8 == 2 && x / 8 == 1;
        ASSERT_EQ(b.age(x, y), refreshed ? 1 : n) << x << "," << y;
      }
  }
  // Refreshed no more, it ages like its neighbours.
  b.vid->refresh_flags_8x8[2][1] = 0;
  b.picture(B_SLICE);
  EXPECT_EQ(b.age(8, 16), 2);
  EXPECT_EQ(b.age(0, 0), 4);
}

TEST(RefreshMap, ReliabilityReadsTheSamplesOfTheInterpolationTaps) {
  AgeBench b;
  b.at_macroblock(1, 1);  // samples 16..31, 16..31
  // Reference 2 needs an age of 3. One young sample at (sx, sy) and the
  // 16x16 vector v: does the test see it?
  struct Case {
    Mv v;
    int sx, sy;
    bool seen;
  } cases[] = {
      // Integer vector: exactly the 16x16 samples.
      {{0, 0}, 16, 16, true},
      {{0, 0}, 31, 31, true},
      {{0, 0}, 15, 20, false},
      {{0, 0}, 32, 20, false},
      {{-8, 4}, 14, 17, true},  // moved by (-2, +1)
      {{-8, 4}, 30, 16, false},
      // Half sample horizontally: two columns to the left, three to the right.
      {{2, 0}, 14, 20, true},
      {{2, 0}, 13, 20, false},
      {{2, 0}, 34, 20, true},
      {{2, 0}, 35, 20, false},
      {{2, 0}, 20, 15, false},  // no row above
      // Quarter sample vertically: two rows above, three below.
      {{0, 1}, 20, 14, true},
      {{0, 3}, 20, 34, true},
      {{0, 3}, 20, 35, false},
      {{0, 1}, 14, 20, false},  // no column beside
      // A half fraction with another: the 6x6 window of each position.
      {{2, 1}, 14, 14, true},
      {{1, 2}, 34, 34, true},
      {{2, 2}, 13, 14, false},
      // Both fractions odd: the row (y + 1 for fy 3) and the column (x + 1
      // for fx 3) through each position, not the corners.
      {{1, 1}, 14, 16, true},
      {{1, 1}, 14, 14, false},
      {{1, 1}, 16, 14, true},
      {{3, 3}, 14, 17, true},
      {{3, 3}, 14, 16, false},
      {{3, 3}, 17, 14, true},
      {{3, 1}, 17, 14, true},
      {{3, 1}, 16, 14, false},
  };
  for (const Case& c : cases) {
    b.fill_ages(3);
    b.vid->pixel_age[c.sy][c.sx] = 2;
    b.vector(2, MB_16x16, c.v);
    EXPECT_EQ(is_reference_area_reliable(&b.mb, 0, 0, 2, MB_16x16), c.seen ? 0 : 1)
        << "vector (" << c.v.mv_x << "," << c.v.mv_y << "), young sample " << c.sx << "," << c.sy;
    // Reference 1 needs an age of 2 only.
    b.vector(1, MB_16x16, c.v);
    EXPECT_EQ(is_reference_area_reliable(&b.mb, 0, 0, 1, MB_16x16), 1);
  }
}

TEST(RefreshMap, ReliabilityChecksThePartitionsBlocksAndClampsAtThePictureEdge) {
  AgeBench b;
  b.at_macroblock(0, 0);
  b.fill_ages(2);
  // The young sample lies in the lower half of the macroblock.
  b.vid->pixel_age[10][3] = 1;
  b.vector(1, MB_16x8, Mv{0, 0});
  EXPECT_EQ(is_reference_area_reliable(&b.mb, 0, 0, 1, MB_16x8), 1);
  EXPECT_EQ(is_reference_area_reliable(&b.mb, 1, 0, 1, MB_16x8), 0);
  b.vector(1, MB_8x16, Mv{0, 0});
  EXPECT_EQ(is_reference_area_reliable(&b.mb, 0, 0, 1, MB_8x16), 0);
  EXPECT_EQ(is_reference_area_reliable(&b.mb, 1, 0, 1, MB_8x16), 1);
  b.vector(1, MB_SUB_4x4, Mv{0, 0});
  EXPECT_EQ(is_reference_area_reliable(&b.mb, 2, 0, 1, MB_SUB_4x4), 0);
  EXPECT_EQ(is_reference_area_reliable(&b.mb, 3, 0, 1, MB_SUB_4x4), 1);
  EXPECT_EQ(is_reference_area_reliable(&b.mb, 0, 0, 1, MB_SUB_4x4), 1);

  // Far outside the picture the clamped positions read its corner.
  b.fill_ages(2);
  b.vector(1, MB_16x16, Mv{-400, -400});
  EXPECT_EQ(is_reference_area_reliable(&b.mb, 0, 0, 1, MB_16x16), 1);
  b.vid->pixel_age[0][0] = 1;
  EXPECT_EQ(is_reference_area_reliable(&b.mb, 0, 0, 1, MB_16x16), 0);
  b.vector(1, MB_16x16, Mv{(int16_t)(4 * kWidth + 400), (int16_t)(4 * kHeight + 402)});
  EXPECT_EQ(is_reference_area_reliable(&b.mb, 0, 0, 1, MB_16x16), 1);
  b.vid->pixel_age[kHeight - 1][kWidth - 1] = 1;
  EXPECT_EQ(is_reference_area_reliable(&b.mb, 0, 0, 1, MB_16x16), 0);
}

}  // namespace
