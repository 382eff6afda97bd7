/*
 * Checks the 4x4 and 8x8 coefficient scans for frame and field macroblocks. Each table exists as
 * (x, y) pairs and as raster indices, and the two forms must agree and cover the block exactly
 * once. Frame scans are then compared with a zig-zag built here, field scans with selected
 * entries.
 */
#include "scan_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// Zig-zag order built from its definition: anti-diagonals in turn, even ones
// walked up to the right, odd ones down to the left.
std::vector<std::pair<int, int>> zig_zag(int n) {
  std::vector<std::pair<int, int>> out;
  for (int d = 0; d < 2 * n - 1; ++d) {
    std::vector<std::pair<int, int>> cells;
    // x rises, so cells run from bottom left to top right. The bounds cut the diagonal to the
    // block: for n = 4 and d = 4, x goes from 1 to 3.
    for (int x = 0; x < n; ++x)
      if (d - x >= 0 && d - x < n) cells.push_back({x, d - x});
    // Odd diagonals run the other way: d = 1 becomes (1, 0), (0, 1).
    if (d % 2) std::reverse(cells.begin(), cells.end());
    out.insert(out.end(), cells.begin(), cells.end());
  }
  return out;
}

struct ScanCase {
  const char* name;
  const byte (*pairs)[2];
  const byte* raster;
  int size;
};

const ScanCase kScans[] = {
    {"frame 4x4", frame_scan_4x4, frame_scan_4x4_raster, 4},
    {"field 4x4", field_scan_4x4, field_scan_4x4_raster, 4},
    {"frame 8x8", frame_scan_8x8, frame_scan_8x8_raster, 8},
    {"field 8x8", field_scan_8x8, field_scan_8x8_raster, 8},
};

TEST(ScanTables, EveryScanVisitsEachPositionOnceAndRasterFormAgrees) {
  for (const ScanCase& c : kScans) {
    const int n = c.size * c.size;
    std::vector<int> seen(n, 0);
    for (int k = 0; k < n; ++k) {
      const int x = c.pairs[k][0], y = c.pairs[k][1];
      // A coordinate outside the block must stop the test here, since it would index past the end
      // of seen.
      ASSERT_LT(x, c.size) << c.name;
      ASSERT_LT(y, c.size) << c.name;
      EXPECT_EQ(c.raster[k], y * c.size + x) << c.name << " entry " << k;
      ++seen[y * c.size + x];
    }
    for (int i = 0; i < n; ++i) EXPECT_EQ(seen[i], 1) << c.name << " position " << i;
  }
}

TEST(ScanTables, FrameScansAreTheZigZag) {
  const auto z4 = zig_zag(4), z8 = zig_zag(8);
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(frame_scan_4x4[k][0], z4[k].first) << k;
    EXPECT_EQ(frame_scan_4x4[k][1], z4[k].second) << k;
  }
  for (int k = 0; k < 64; ++k) {
    EXPECT_EQ(frame_scan_8x8[k][0], z8[k].first) << k;
    EXPECT_EQ(frame_scan_8x8[k][1], z8[k].second) << k;
  }
}

TEST(ScanTables, FieldScansFavourTheVerticalDirection) {
  // Entries of the standard's field scans at their turning points.
  const int f4[][3] = {{1, 0, 1}, {2, 1, 0}, {4, 0, 3}, {8, 2, 0}, {12, 3, 0}, {15, 3, 3}};
  for (const auto& e : f4) {
    EXPECT_EQ(field_scan_4x4[e[0]][0], e[1]) << e[0];
    EXPECT_EQ(field_scan_4x4[e[0]][1], e[2]) << e[0];
  }
  const int f8[][3] = {{2, 0, 2},  {3, 1, 0},  {12, 0, 7}, {15, 3, 0}, {22, 4, 0},
                       {38, 6, 0}, {52, 7, 0}, {57, 6, 7}, {63, 7, 7}};
  for (const auto& e : f8) {
    EXPECT_EQ(field_scan_8x8[e[0]][0], e[1]) << e[0];
    EXPECT_EQ(field_scan_8x8[e[0]][1], e[2]) << e[0];
  }
}

}  // namespace
