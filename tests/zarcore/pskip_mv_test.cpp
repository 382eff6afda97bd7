// The P_Skip vector rule: the zero cases, the field/frame adjustment of the
// neighbours and the median case through the installed predictor.
#include "pskip_mv.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A neighbour: availability, field macroblock, list-0 reference and vector.
struct Nb {
  int avail;
  int field;
  int ref;
  int x, y;
};

struct PSkip : ::testing::Test {
  std::vector<MotionRecord> records = std::vector<MotionRecord>(4 * 8);
  std::vector<MotionRecord*> rows = std::vector<MotionRecord*>(4);
  MvpSlice slice = {};
  MvpMacroblock mb = {};
  MvpNeighbour nb[3] = {};

  void SetUp() override {
    for (int i = 0; i < 4; ++i) rows[i] = records.data() + i * 8;
    for (MotionRecord& m : records)
      m = MotionRecord{{nullptr, nullptr}, {-1, -1}, {{0, 0}, {0, 0}}, 0, 0};
    mb.slice = &slice;
    mb.luma_x = 16;
    mb.luma_y = 16;
  }
  // A at (0, 1), B at (1, 0), C at (2, 0) of the motion rows.
  Mv skip(const Nb& a, const Nb& b, const Nb& c, int mbaff = 0, int field_mb = 0) {
    mb.mb_field_flag = field_mb;
    install_mv_predictor(&mb, mbaff);
    const Nb* all[3] = {&a, &b, &c};
    const int pos[3][2] = {{0, 1}, {1, 0}, {2, 0}};
    for (int n = 0; n < 3; ++n) {
      nb[n] = MvpNeighbour{all[n]->avail, all[n]->field, pos[n][0], pos[n][1]};
      MotionRecord& m = rows[pos[n][1]][pos[n][0]];
      m.ref_idx[0] = (int8_t)all[n]->ref;
      m.mv[0] = Mv{(int16_t)all[n]->x, (int16_t)all[n]->y};
    }
    return derive_p_skip_vector(&mb, nb, rows.data());
  }
};

TEST_F(PSkip, ZeroCasesAndTheMedian) {
  struct Case {
    const char* what;
    Nb a, b, c;
    int mbaff, field_mb;
    int ex, ey;
  };
  // clang-format off
  const Case cases[] = {
      {"median of the three", {1, 0, 0, 4, 2}, {1, 0, 0, -6, 8}, {1, 0, 0, 10, -2}, 0, 0, 4, 2},
      {"top row: B unavailable", {1, 0, 0, 4, 2}, {0, 0, 0, -6, 8}, {0, 0, 0, 10, -2}, 0, 0, 0, 0},
      {"left column: A unavailable", {0, 0, 0, 4, 2}, {1, 0, 0, -6, 8}, {1, 0, 0, 10, -2}, 0, 0, 0, 0},
      {"A still on reference 0 though B moves", {1, 0, 0, 0, 0}, {1, 0, 0, 12, -8}, {1, 0, 0, 10, -2}, 0, 0, 0, 0},
      {"B still on reference 0", {1, 0, 0, 12, -8}, {1, 0, 0, 0, 0}, {1, 0, 0, 10, -2}, 0, 0, 0, 0},
      {"A still on reference 1: the median", {1, 0, 1, 0, 0}, {1, 0, 0, 12, -8}, {1, 0, 0, 10, -2}, 0, 0, 10, -2},
      {"A intra: the median", {1, 0, -1, 0, 0}, {1, 0, 0, 12, -8}, {1, 0, 0, 10, -2}, 0, 0, 10, -2},
      {"C unavailable takes part as it is given", {1, 0, 0, 2, 2}, {1, 0, 0, 12, -8}, {0, 0, 0, 9, 9}, 0, 0, 2, 0},
      // MBAFF: a frame neighbour of a field macroblock halves its vertical
      // component (toward zero) and doubles its reference ...
      {"field MB, frame A (0, 1) reads still", {1, 0, 0, 0, 1}, {1, 1, 0, 12, -8}, {1, 1, 0, 10, -2}, 1, 1, 0, 0},
      {"field MB, frame A (0, -1) reads still", {1, 0, 0, 0, -1}, {1, 1, 0, 12, -8}, {1, 1, 0, 10, -2}, 1, 1, 0, 0},
      {"field MB, frame A (0, 2) moves", {1, 0, 0, 0, 2}, {1, 1, 0, 12, -8}, {1, 1, 0, 12, -2}, 1, 1, 12, -2},
      // ... a field neighbour of a frame macroblock doubles it and halves the reference.
      {"frame MB, field A reference 1 reads reference 0", {1, 1, 1, 0, 0}, {1, 0, 0, 12, -8}, {1, 0, 0, 10, -2}, 1, 0, 0, 0},
      {"frame MB, field B (0, 1) moves", {1, 0, 0, 6, 6}, {1, 1, 0, 0, 1}, {1, 0, 0, 8, 8}, 1, 0, 6, 6},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Mv v = skip(c.a, c.b, c.c, c.mbaff, c.field_mb);
    EXPECT_EQ(v.mv_x, c.ex);
    EXPECT_EQ(v.mv_y, c.ey);
  }
}

}  // namespace
