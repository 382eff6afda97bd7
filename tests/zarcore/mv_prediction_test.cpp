/*
 * Drives motion vector prediction through one fixture and compares the resulting vectors with
 * values worked out by hand. The fixture holds the motion rows, a reference table, a depth plane
 * and two disparity tables, and links them to one slice and one macroblock. A test first changes
 * these shared members, then stores the neighbours' motion, then calls the predictor through the
 * macroblock's function pointer. The disparity functions are also called directly, and the last
 * tests cover the choice of predictor and the MBAFF variant. Since the hooks are chosen at
 * installation, a changed slice flag needs a new install_mv_predictor call before it counts.
 */
#include "mv_prediction.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Stored motion of one neighbour; `avail` 0 leaves it out of the prediction
// although its record is filled all the same (and must not be read).
struct Nb {
  int avail;
  int ref;
  int x, y;
  int field = 0;
};

constexpr int kRows = 4, kCols = 8;

// GoogleTest builds a new fixture for each test, so changes to references, tables or depth do not
// leak into the next one. Within a test they persist, so a test that changes a member twice has to
// restore it itself.
struct Mvp : ::testing::Test {
  std::vector<MotionRecord> records = std::vector<MotionRecord>(kRows * kCols);
  std::vector<MotionRecord*> rows = std::vector<MotionRecord*>(kRows);
  MvpReference refs[2][4] = {};
  std::vector<imgpel> depth_plane = std::vector<imgpel>(32 * 32);
  std::vector<const imgpel*> depth_rows = std::vector<const imgpel*>(32);
  // Has no initialiser; SetUp writes all 512 entries before a test body runs.
  int32_t tables[2][256];
  DepthDisparitySource depth = {};
  MvpSlice slice = {};
  MvpMacroblock mb = {};
  MvpNeighbour nb[3] = {};

  // Static because the slice stores it as a plain function pointer next to an owner pointer, which
  // is cast back to the fixture here. A reference outside 0..3 returns false and leaves `out`
  // untouched; `list` is not checked and must be 0 or 1.
  static bool lookup(const void* owner, int list, int ref, MvpReference* out) {
    if (ref < 0 || ref >= 4) return false;
    *out = static_cast<const Mvp*>(owner)->refs[list][ref];
    return true;
  }

  void SetUp() override {
    // The row pointers refer into the storage of `records`, so that vector must not be resized
    // afterwards. The same holds for `depth_rows` and `depth_plane` below.
    for (int i = 0; i < kRows; ++i) rows[i] = records.data() + i * kCols;
    for (MotionRecord& m : records)
      m = MotionRecord{{nullptr, nullptr}, {-1, -1}, {{0, 0}, {0, 0}}, 0, 0};
    for (int i = 0; i < 32; ++i) depth_rows[i] = depth_plane.data() + i * 32;
    // The two lists get different tables so that a result tells which one was read: depth 60
    // becomes 120 through list 0 and -60 through list 1.
    for (int d = 0; d < 256; ++d) {
      tables[0][d] = d * 2;
      tables[1][d] = -d;
    }
    // View id 5 equals the one given to the slice below, which keeps depth-based prediction out of
    // a test until it sets another view id on the reference it uses.
    for (auto& list : refs)
      for (MvpReference& r : list) r = MvpReference{5, 0};  // all of the slice's own view
    depth = DepthDisparitySource{depth_rows.data(), 32, 32, {tables[0], tables[1]}, 256};
    slice = MvpSlice{0, 1, 5, lookup, this, &depth};
    mb.slice = &slice;
    mb.luma_x = 16;
    mb.luma_y = 16;
    // Comes last because the installation depends on the slice's flags, so the slice must be
    // filled and linked to the macroblock first.
    install_mv_predictor(&mb, 0);
  }

  // A at (1, 0), B at (0, 1), C at (0, 2) of the motion rows.
  void set_neighbours(const Nb& a, const Nb& b, const Nb& c, int list = 0) {
    const Nb* all[3] = {&a, &b, &c};
    // Each pair is column first, then row: A's {0, 1} is rows[1][0], B's {1, 0} is rows[0][1] and
    // C's {2, 0} is rows[0][2].
    const int pos[3][2] = {{0, 1}, {1, 0}, {2, 0}};
    // Only the motion of `list` is written, so a second call for the other list keeps the first
    // one's vectors. The `nb` entries are shared by both lists, however, and take availability and
    // field flag from the latest call.
    for (int n = 0; n < 3; ++n) {
      nb[n] = MvpNeighbour{all[n]->avail, all[n]->field, pos[n][0], pos[n][1]};
      MotionRecord& m = rows[pos[n][1]][pos[n][0]];
      m.ref_idx[list] = (int8_t)all[n]->ref;
      m.mv[list] = Mv{(int16_t)all[n]->x, (int16_t)all[n]->y};
    }
  }

  Mv predict(int ref, int bx, int by, int w, int h, int depth_based = 0, int list = 0) {
    // Starts from a value that no case expects, so a predictor that returns without writing its
    // output fails even where zero is the right answer.
    Mv out = {123, 456};
    mb.mv_predictor(&mb, nb, &out, ref, rows.data(), list, bx, by, w, h, depth_based);
    return out;
  }
};

::testing::AssertionResult same(const Mv& got, int x, int y) {
  // Returning an AssertionResult lets EXPECT_TRUE print both vectors on failure instead of just
  // "false".
  if (got.mv_x == x && got.mv_y == y) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got (" << got.mv_x << ", " << got.mv_y << "), expected (" << x << ", " << y << ")";
}

// ---------------------------------------------------------------- the H.264 rules

TEST_F(Mvp, RuleTable) {
  // Neighbours are written as {avail, ref, x, y}; `bx` and `by` are the block's offset inside the
  // macroblock and `ex`, `ey` the expected vector. The median is taken for x and y separately, so
  // the result need not be any neighbour's vector: in the first row median(1, 4, -3) = 1 comes
  // from A and B, C do not matter, while in "two have it" x = 5 comes from C and y = 1 from A.
  struct Case {
    const char* what;
    Nb a, b, c;
    int ref, bx, by, w, h;
    int ex, ey;
  };
  // clang-format off
  const Case cases[] = {
      {"median of three", {1, 0, 1, 5}, {1, 0, 4, -2}, {1, 0, -3, 7}, 0, 0, 0, 16, 16, 1, 5},
      {"only B has the reference", {1, 1, 10, 10}, {1, 0, 4, -2}, {1, 2, 8, 8}, 0, 0, 0, 16, 16, 4, -2},
      {"only C has the reference", {1, 1, 10, 10}, {1, 1, 9, 9}, {1, 0, -3, 7}, 0, 4, 4, 4, 4, -3, 7},
      {"two have it: median", {1, 0, 1, 1}, {1, 0, 9, 9}, {1, 1, 5, -5}, 0, 0, 0, 8, 8, 5, 1},
      {"only A available, other reference", {1, 3, 6, -6}, {0, 0, 50, 50}, {0, 0, 60, 60}, 0, 0, 0, 16, 16, 6, -6},
      {"only A available, same reference", {1, 2, 6, -6}, {0, 2, 50, 50}, {0, 2, 60, 60}, 2, 0, 0, 16, 16, 6, -6},
      {"nothing available", {0, 0, 7, 7}, {0, 0, 8, 8}, {0, 0, 9, 9}, 0, 0, 0, 16, 16, 0, 0},
      {"A unavailable counts as zero", {0, 1, 70, 70}, {1, 1, 4, 4}, {1, 1, 8, -8}, 0, 0, 0, 16, 16, 4, 0},
      {"unused list counts as zero", {1, -1, 50, 50}, {1, 1, 4, 4}, {1, 1, -2, 6}, 0, 0, 0, 16, 16, 0, 4},
      {"16x8 upper takes B", {1, 0, 1, 1}, {1, 0, 7, 7}, {1, 0, 3, 3}, 0, 0, 0, 16, 8, 7, 7},
      {"16x8 lower takes A though B matches", {1, 0, 1, 1}, {1, 0, 7, 7}, {1, 1, 3, 3}, 0, 0, 8, 16, 8, 1, 1},
      {"16x8 upper without B: one match", {1, 1, 1, 1}, {1, 1, 7, 7}, {1, 0, 3, 3}, 0, 0, 0, 16, 8, 3, 3},
      {"16x8 lower without A: median", {1, 1, 1, 1}, {1, 0, 7, 7}, {1, 0, 3, -3}, 0, 0, 8, 16, 8, 3, 1},
      {"8x16 left takes A", {1, 0, 1, 1}, {1, 0, 7, 7}, {1, 0, 3, 3}, 0, 0, 0, 8, 16, 1, 1},
      {"8x16 right takes C", {1, 0, 1, 1}, {1, 0, 7, 7}, {1, 0, 3, 3}, 0, 8, 0, 8, 16, 3, 3},
      {"8x16 right without C: one match", {1, 1, 1, 2}, {1, 0, 7, 7}, {1, 1, 3, 3}, 0, 8, 0, 8, 16, 7, 7},
      {"8x8 has no directional rule", {1, 0, 1, 1}, {1, 0, 7, 7}, {1, 0, 3, 3}, 0, 0, 0, 8, 8, 3, 3},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_neighbours(c.a, c.b, c.c);
    EXPECT_TRUE(same(predict(c.ref, c.bx, c.by, c.w, c.h), c.ex, c.ey));
  }
}

TEST_F(Mvp, ListOneReadsItsOwnMotion) {
  // List 0 alone would give the median (2, 2). In list 1 only B has reference 0, so (20, 2) shows
  // that both the reference index and the vector were taken from list 1.
  set_neighbours({1, 0, 1, 1}, {1, 0, 2, 2}, {1, 0, 3, 3}, 0);
  set_neighbours({1, 1, 10, 1}, {1, 0, 20, 2}, {1, 1, 30, 3}, 1);
  EXPECT_TRUE(same(predict(0, 0, 0, 16, 16, 0, 1), 20, 2));
}

TEST_F(Mvp, SynthesisedReferenceGivesZero) {
  // Without this flag the three sets would give (5, 5), (6, 6) and (5, 5) for a 16x16 block, so
  // each zero below comes from the flag.
  refs[0][1].is_synthesized = 1;
  // clang-format off
  const Nb sets[][3] = {
      {{1, 1, 5, 5}, {1, 0, 2, 2}, {1, 0, 3, 3}},  // exactly one neighbour has the reference
      {{1, 1, 5, 5}, {1, 1, 6, 6}, {1, 1, 7, 7}},  // median
      {{1, 1, 5, 5}, {0, 0, 0, 0}, {0, 0, 0, 0}},  // only A
  };
  // clang-format on
  for (const auto& s : sets) {
    set_neighbours(s[0], s[1], s[2]);
    EXPECT_TRUE(same(predict(1, 0, 0, 16, 16, 0), 0, 0));
    // Repeats the check for a 16x8 block with the depth argument on. Reference 1 still has the
    // slice's own view id, so no disparity takes part.
    EXPECT_TRUE(same(predict(1, 0, 0, 16, 8, 1), 0, 0));
  }
}

// ---------------------------------------------------------------- depth-based prediction

TEST_F(Mvp, DepthBasedMedianUsesTheDisparityForMissingReferences) {
  refs[0][2].view_id = 0;  // inter-view
  // 16x16 block of the macroblock at (16, 16): depth area (8..15, 8..15).
  depth_plane[8 * 32 + 8] = 40;
  // Through table 0 the corner value 60 becomes the disparity 120. The 250 inside the area would
  // give 500 if more than the corners were read.
  depth_plane[15 * 32 + 15] = 60;   // the largest corner
  depth_plane[10 * 32 + 10] = 250;  // interior, not a corner
  // With two matches, the third vector is replaced by the disparity (120, 0): the third row gives
  // median(5, 200, 120) = 120 and median(-7, 9, 0) = 0, the fourth median(5, 20, 120) = 20. With a
  // single match that neighbour's vector is returned and the disparity has no influence.
  struct Case {
    const char* what;
    Nb a, b, c;
    int ex, ey;
  };
  // clang-format off
  const Case cases[] = {
      {"no neighbour: three equal disparities", {0, 2, 1, 1}, {0, 2, 2, 2}, {0, 2, 3, 3}, 120, 0},
      {"one neighbour has it: that one", {1, 2, 5, -7}, {1, 0, 2, 2}, {0, 0, 0, 0}, 5, -7},
      {"two have it: median with the disparity", {1, 2, 5, -7}, {1, 2, 200, 9}, {1, 1, 3, 3}, 120, 0},
      {"two have it, small vectors", {1, 2, 5, -7}, {1, 2, 20, 9}, {1, 3, 3, 3}, 20, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_neighbours(c.a, c.b, c.c);
    EXPECT_TRUE(same(predict(2, 0, 0, 16, 16, 1), c.ex, c.ey));
  }
  // List 1 takes the second table (-d).
  set_neighbours({0, 2, 0, 0}, {0, 2, 0, 0}, {0, 2, 0, 0}, 1);
  // The view id is kept per list, so the change made to list 0 above does not make this reference
  // inter-view.
  refs[1][2].view_id = 0;
  EXPECT_TRUE(same(predict(2, 0, 0, 16, 16, 1, 1), -60, 0));
}

TEST_F(Mvp, DepthBasedPredictionOnlyWhereItApplies) {
  depth_plane[8 * 32 + 8] = 50;
  refs[0][2].view_id = 0;
  // Both methods give y = 4, so x alone separates them: C counts as 0 in the plain median,
  // median(4, 8, 0) = 4, and as the disparity 50 * 2 = 100 in the depth-based one, which gives 8.
  const Nb a = {1, 2, 4, 4}, b = {1, 2, 8, 6}, c = {0, 0, 0, 0};
  set_neighbours(a, b, c);
  // Plain median: C counts as zero.
  const int px = 4, py = 4;
  // Caller's flag off.
  EXPECT_TRUE(same(predict(2, 0, 0, 16, 16, 0), px, py));
  // Reference of the slice's own view.
  refs[0][2].view_id = 5;
  EXPECT_TRUE(same(predict(2, 0, 0, 16, 16, 1), px, py));
  refs[0][2].view_id = 0;
  EXPECT_TRUE(same(predict(2, 0, 0, 16, 16, 1), 8, 4));  // median(4, 8, 100), median(4, 6, 0)
  // Hook not installed (the slice has no depth-based prediction): never called.
  slice.depth_based_mvp_flag = 0;
  // Installing again clears the hooks to match the new flag. The call below still passes an
  // inter-view reference and the depth argument, yet gets the plain median.
  install_mv_predictor(&mb, 0);
  EXPECT_EQ(mb.depth_disparity_corners_hook, nullptr);
  EXPECT_TRUE(same(predict(2, 0, 0, 16, 16, 1), px, py));
}

TEST_F(Mvp, MissingDepthPictureGivesZeroDisparity) {
  refs[0][2].view_id = 0;
  depth_plane[8 * 32 + 8] = 50;
  depth.depth_rows = nullptr;  // depth of this view not coded yet
  set_neighbours({0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0});
  EXPECT_TRUE(same(predict(2, 0, 0, 16, 16, 1), 0, 0));
  // C is available but has another reference, so its (1, 1) must be replaced. Keeping it would
  // give y = median(9, -4, 1) = 1 instead of 0, and a disparity of 100 from the stored depth would
  // give x = 30 instead of 9.
  set_neighbours({1, 2, 9, 9}, {1, 2, 30, -4}, {1, 0, 1, 1});
  EXPECT_TRUE(same(predict(2, 0, 0, 16, 16, 1), 9, 0));  // median with (0, 0)
  // No picture depth at all, and no table for the list.
  slice.depth = nullptr;
  EXPECT_TRUE(same(predict(2, 0, 0, 16, 16, 1), 9, 0));
  slice.depth = &depth;
  depth.depth_rows = depth_rows.data();
  // Depth is readable again at this point, so the missing table is the only reason for the zero
  // disparity.
  depth.table[0] = nullptr;
  EXPECT_TRUE(same(predict(2, 0, 0, 16, 16, 1), 9, 0));
}

TEST_F(Mvp, CornerDisparity) {
  Mv out;
  // A 4x4 block takes its corners from a 2x2 area: all four of its samples.
  mb.luma_x = 16;
  mb.luma_y = 8;
  // One sample at a time is set to 77 and the others are cleared, so each of the four must be able
  // to supply the maximum by itself: 77 * 2 = 154.
  for (int k = 0; k < 4; ++k) {
    std::fill(depth_plane.begin(), depth_plane.end(), 0);
    const int y = 6 + k / 2, x = 10 + k % 2;  // ((8 + 4) >> 1, (16 + 4) >> 1) and its 2x2 area
    depth_plane[y * 32 + x] = 77;
    depth_disparity_from_corners(&mb, &out, 4, 4, 4, 4, tables[0]);
    EXPECT_TRUE(same(out, 154, 0)) << "sample " << k;
  }
  // 16x8 block at (0, 8): area x 8..15, y 8..11; only the corners count.
  std::fill(depth_plane.begin(), depth_plane.end(), 0);
  // Column 10, row 9 lies inside the area but on none of its corners, so the result stays at table
  // entry 0, which is 0.
  depth_plane[9 * 32 + 10] = 200;
  depth_disparity_from_corners(&mb, &out, 0, 8, 16, 8, tables[0]);
  EXPECT_TRUE(same(out, 0, 0));
  // Two corners are set now, and the larger one decides: max(30, 20) = 30, which the table turns
  // into 60.
  depth_plane[11 * 32 + 15] = 30;
  depth_plane[8 * 32 + 15] = 20;
  depth_disparity_from_corners(&mb, &out, 0, 8, 16, 8, tables[0]);
  EXPECT_TRUE(same(out, 60, 0));
  // Table entries are taken as signed 16-bit values.
  tables[0][30] = 70000;
  depth_disparity_from_corners(&mb, &out, 0, 8, 16, 8, tables[0]);
  EXPECT_TRUE(same(out, 70000 - 65536, 0));
  tables[0][30] = -5;
  depth_disparity_from_corners(&mb, &out, 0, 8, 16, 8, tables[0]);
  EXPECT_TRUE(same(out, -5, 0));
  // A depth value beyond the table gives zero.
  depth.table_size = 30;
  depth_disparity_from_corners(&mb, &out, 0, 8, 16, 8, tables[0]);
  EXPECT_TRUE(same(out, 0, 0));
}

TEST_F(Mvp, DepthAreaOutsideTheDepthPictureReadsItsEdge) {
  // An 8x8 depth picture under a macroblock at (16, 0): the area x 8..15 lies
  // beyond it and reads column 7.
  depth.depth_width = 8;
  depth.depth_height = 8;
  // Both right-hand corners are clamped to column 7, where rows 0 and 7 hold 11 and 13; the larger
  // gives 13 * 2 = 26. Rows are still 32 samples apart, so the 250 in column 8 is readable memory
  // and only the clamp keeps it out.
  depth_plane[0 * 32 + 7] = 11;
  depth_plane[7 * 32 + 7] = 13;
  depth_plane[0 * 32 + 8] = 250;  // beyond the picture: never read
  mb.luma_x = 16;
  mb.luma_y = 0;
  Mv out;
  depth_disparity_from_corners(&mb, &out, 0, 0, 16, 16, tables[0]);
  EXPECT_TRUE(same(out, 26, 0));
}

TEST_F(Mvp, MeanDisparity) {
  // The limit on the deviation is inclusive: at 12 the mean is still looked up, 112 * 2 = 224,
  // while at 12.5 the disparity falls to zero.
  struct Case {
    const char* what;
    int low, high;  // half of the 16 samples of an 8x8 block's area each
    int expect_x;
  };
  // clang-format off
  const Case cases[] = {
      {"uniform", 90, 90, 180},
      {"rounded mean", 10, 11, 22},             // 10.5 rounds to 11
      {"deviation exactly 12", 100, 124, 224},  // mean 112
      {"deviation above 12", 100, 125, 0},      // mean 113, deviation 12.5
  };
  // clang-format on
  mb.luma_x = 0;
  mb.luma_y = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Samples around the area are 255, so reading even one of them would move the mean away from
    // the expected value.
    std::fill(depth_plane.begin(), depth_plane.end(), 255);
    // 8x8 block at (8, 8): area x 4..7, y 4..7.
    for (int y = 4; y < 8; ++y)
      for (int x = 4; x < 8; ++x) depth_plane[y * 32 + x] = (imgpel)(y < 6 ? c.low : c.high);
    Mv out = {1, 1};
    depth_disparity_from_mean(&mb, &out, 8, 8, 8, 8, tables[0]);
    EXPECT_TRUE(same(out, c.expect_x, 0));
  }
  depth.depth_rows = nullptr;
  // A start value other than zero proves that the function writes zero when there is no depth,
  // rather than leaving its output alone.
  Mv out = {1, 1};
  depth_disparity_from_mean(&mb, &out, 8, 8, 8, 8, tables[0]);
  EXPECT_TRUE(same(out, 0, 0));
}

TEST_F(Mvp, InstallPredictor) {
  // Hooks are expected only for a texture slice with the flag set; a depth slice gets null hooks
  // even when its flag is 1.
  struct Case {
    const char* what;
    int is_depth, flag, mbaff;
    MvPredictorFn predictor;
    bool hooks;
  };
  // clang-format off
  const Case cases[] = {
      {"texture with depth-based prediction", 0, 1, 0, predict_mv, true},
      {"texture without it", 0, 0, 0, predict_mv, false},
      {"depth slice", 1, 1, 0, predict_mv, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    slice.is_depth = c.is_depth;
    slice.depth_based_mvp_flag = c.flag;
    // Each hook starts with the other one's function, so an installation that skipped a hook would
    // fail whether a function or null is expected.
    mb.depth_disparity_corners_hook = depth_disparity_from_mean;  // stale values
    mb.depth_disparity_mean_hook = depth_disparity_from_corners;
    install_mv_predictor(&mb, c.mbaff);
    EXPECT_EQ(mb.mv_predictor, c.predictor);
    EXPECT_EQ(mb.depth_disparity_corners_hook, c.hooks ? depth_disparity_from_corners : nullptr);
    EXPECT_EQ(mb.depth_disparity_mean_hook, c.hooks ? depth_disparity_from_mean : nullptr);
  }
  // MBAFF leaves the hooks as they were.
  mb.depth_disparity_corners_hook = depth_disparity_from_mean;
  mb.depth_disparity_mean_hook = nullptr;
  install_mv_predictor(&mb, 1);
  EXPECT_EQ(mb.mv_predictor, predict_mv_mbaff);
  EXPECT_EQ(mb.depth_disparity_corners_hook, depth_disparity_from_mean);
  EXPECT_EQ(mb.depth_disparity_mean_hook, nullptr);
}

// ---------------------------------------------------------------- MBAFF

TEST_F(Mvp, MbaffScalesNeighboursOfTheOtherKind) {
  // SetUp installed the non-MBAFF predictor, so it has to be replaced before the cases run.
  install_mv_predictor(&mb, 1);
  // The fifth neighbour value is its field flag. For a frame macroblock a field neighbour's
  // reference is halved and its y doubled; for a field macroblock a frame neighbour's reference is
  // doubled and its y halved. Conversion comes before matching: in the second row A turns from
  // reference 1, y -5 into 2, -2 and so matches reference 2 together with C, giving median(3, 1,
  // 9) = 3 and median(-2, 2, 9) = 2.
  struct Case {
    const char* what;
    int cur_field;
    Nb a, b, c;
    int ref, by, h;
    int ex, ey;
  };
  // clang-format off
  const Case cases[] = {
      {"frame MB, field A: ref 3 -> 1, y -5 -> -10", 0, {1, 3, 7, -5, 1}, {1, 0, 2, 2}, {1, 0, 4, 4}, 1, 0, 16, 7, -10},
      {"field MB, frame A and B: refs doubled, y halved toward zero", 1, {1, 1, 3, -5}, {1, 0, 1, 5}, {1, 2, 9, 9, 1}, 2, 0, 16, 3, 2},
      {"field MB, frame A: y -5 -> -2", 1, {1, 0, 8, -5}, {1, 3, 1, 1, 1}, {1, 3, 1, 1, 1}, 0, 0, 16, 8, -2},
      {"frame MB, only a field A: converted A", 0, {1, 0, 5, -3, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, 5, 0, 16, 5, -6},
      {"same kind: unchanged", 1, {1, 1, 4, -3, 1}, {1, 0, 0, 0, 1}, {1, 0, 0, 0, 1}, 1, 0, 16, 4, -3},
      {"16x8 lower takes converted A", 1, {1, 0, 6, 7}, {1, 0, 1, 1}, {1, 0, 1, 1}, 0, 8, 8, 6, 3},
      {"nothing available", 1, {0, 0, 6, 7}, {0, 0, 1, 1}, {0, 0, 1, 1}, 0, 0, 16, 0, 0},
      {"median of converted vectors", 0, {1, 0, 1, -3, 1}, {1, 0, 5, 4}, {1, 0, 9, 1, 1}, 0, 0, 16, 5, 2},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mb.mb_field_flag = c.cur_field;
    set_neighbours(c.a, c.b, c.c);
    EXPECT_TRUE(same(predict(c.ref, 0, c.by, 16, c.h, 1), c.ex, c.ey));
  }
  // Neither the synthesised-reference rule nor depth-based prediction applies.
  refs[0][0] = MvpReference{0, 1};
  mb.mb_field_flag = 0;
  // All three neighbours are frame macroblocks like the current one, so nothing is converted and
  // A, the only one with reference 0, is returned as stored.
  set_neighbours({1, 0, 5, 5}, {1, 1, 1, 1}, {1, 1, 1, 1});
  EXPECT_TRUE(same(predict(0, 0, 0, 16, 16, 1), 5, 5));
}

}  // namespace
