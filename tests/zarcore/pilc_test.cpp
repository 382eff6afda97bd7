// The template sums of luminance compensation and the module's two flags.
#include "pilc.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A 12x12 reference and current picture; the block is 4x4 at (4, 4), the
// templates 4 thick: 16 samples above it and 16 left of it.
struct Pictures {
  imgpel ref[12][12], cur[12][12];
  imgpel* ref_rows[12];
  imgpel* cur_rows[12];
  Pictures(int r, int c) {
    memset(ref, r, sizeof ref);
    memset(cur, c, sizeof cur);
    for (int y = 0; y < 12; ++y) {
      ref_rows[y] = ref[y];
      cur_rows[y] = cur[y];
    }
  }
  void collect() { PiLC_CollectTemplateSums(ref_rows, 4, 4, cur_rows, 4, 4, 4, 4, 4); }
};

TEST(TemplateSums, PairsFurtherApartThan30AreLeftOut) {
  PiLC_InitNoBuffer();
  const struct {
    int ref, cur, ref_sum, cur_sum;
  } cases[] = {{100, 100, 1 + 32 * 100, 1 + 32 * 100},  // identical templates
               {100, 130, 1 + 32 * 100, 1 + 32 * 130},  // 30 apart: counted
               {100, 131, 1, 1},                        // 31 apart: both sums stay 1
               {131, 100, 1, 1}};
  for (const auto& c : cases) {
    Pictures p(c.ref, c.cur);
    p.collect();
    EXPECT_EQ(PiLC_state()->ref_sum, c.ref_sum) << c.ref << " " << c.cur;
    EXPECT_EQ(PiLC_state()->cur_sum, c.cur_sum) << c.ref << " " << c.cur;
    EXPECT_EQ(PiLC_IsPending(), 1);
    PiLC_ClearPending();
  }
}

TEST(TemplateSums, OnlyTheTwoTemplatesAreRead) {
  Pictures p(100, 100);
  // The block itself and the corner above-left of it are not templates.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) p.cur[y][x] = p.cur[4 + y][4 + x] = 0;
  p.cur[3][4] = 110;  // in the top template
  p.cur[4][3] = 120;  // in the left template
  p.collect();
  EXPECT_EQ(PiLC_state()->ref_sum, 1 + 32 * 100);
  EXPECT_EQ(PiLC_state()->cur_sum, 1 + 30 * 100 + 110 + 120);
  PiLC_ClearPending();
}

TEST(TemplateSums, FlagsOfCollectionResetAndClear) {
  PiLC_InitNoBuffer();
  EXPECT_EQ(PiLC_IsPending(), 0);
  EXPECT_EQ(PiLC_TemplatesFilled(), 0);
  Pictures p(50, 60);
  p.collect();
  EXPECT_EQ(PiLC_TemplatesFilled(), 1);
  // A reset keeps the request but not the sums: nothing is pending.
  PiLC_ResetTemplates();
  EXPECT_EQ(PiLC_state()->requested, 1);
  EXPECT_EQ(PiLC_IsPending(), 0);
  p.collect();
  PiLC_ClearPending();
  EXPECT_EQ(PiLC_IsPending(), 0);
  EXPECT_EQ(PiLC_TemplatesFilled(), 0);
  // The buffers: 20 rows of 20 samples and 25 rows of 25 ints, each one block.
  EXPECT_EQ(PiLC_GetTemplatePlane()[19] - PiLC_GetTemplatePlane()[0], 19 * 20);
  EXPECT_EQ(PiLC_GetTemplateTable()[24] - PiLC_GetTemplateTable()[0], 24 * 25);
}

}  // namespace
