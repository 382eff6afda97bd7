/*
 * Checks the table of level limits and the functions that read it. Selected rows are compared with
 * expected numbers, then every possible level_idc is looked up and neighbouring rows are compared
 * for order. The lookup for a sequence parameter set also takes the profile and
 * constraint_set3_flag, which decide whether level_idc 11 means level 1b, stored under 9. Unknown
 * levels come back as null or -1 from the find and size functions, while the getMax functions end
 * the process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "level_limits.h"

namespace {

// Rows checked column by column against the published table.
TEST(LevelLimits, RowsOfTheTable) {
  // The cases are filled by position, so the order of these members must match the columns of the
  // rows below.
  struct Case {
    int level, mbps, fs, dpb_mbs, br, cpb, vmv, cr, mvs;
  };
  const Case cases[] = {
      {10, 1485, 99, 396, 64, 175, 64, 2, 0},
      {9, 1485, 99, 396, 128, 350, 64, 2, 0},
      {13, 11880, 396, 2376, 768, 2000, 128, 2, 0},
      {22, 20250, 1620, 8100, 4000, 4000, 256, 2, 0},
      {30, 40500, 1620, 8100, 10000, 10000, 256, 2, 32},
      {31, 108000, 3600, 18000, 14000, 14000, 512, 4, 16},
      {41, 245760, 8192, 32768, 50000, 62500, 512, 2, 16},
      {42, 522240, 8704, 34816, 50000, 62500, 512, 2, 16},
      {52, 2073600, 36864, 184320, 240000, 240000, 512, 2, 16},
      {60, 4177920, 139264, 696320, 240000, 240000, 8192, 2, 16},
      {61, 8355840, 139264, 696320, 480000, 480000, 8192, 2, 16},
      {62, 16711680, 139264, 696320, 800000, 800000, 8192, 2, 16},
  };
  for (const Case& c : cases) {
    const LevelLimits* l = find_level_limits(c.level);
    // A fatal assertion, because the following lines dereference the pointer.
    ASSERT_NE(l, nullptr) << c.level;
    EXPECT_EQ(l->level_idc, c.level);
    EXPECT_EQ(l->max_mbps, c.mbps) << c.level;
    EXPECT_EQ(l->max_fs, c.fs) << c.level;
    EXPECT_EQ(l->max_dpb_mbs, c.dpb_mbs) << c.level;
    EXPECT_EQ(l->max_br, c.br) << c.level;
    EXPECT_EQ(l->max_cpb, c.cpb) << c.level;
    EXPECT_EQ(l->max_vmv_range, c.vmv) << c.level;
    EXPECT_EQ(l->min_cr, c.cr) << c.level;
    EXPECT_EQ(l->max_mvs_per_2mb, c.mvs) << c.level;
  }
}

// Every level_idc value 0..255 is known exactly when it is one of the 20
// levels, and no level allows less than the one before it.
TEST(LevelLimits, KnownLevelsAndTheirOrder) {
  const int known[] = {9,  10, 11, 12, 13, 20, 21, 22, 30, 31,
                       32, 40, 41, 42, 50, 51, 52, 60, 61, 62};
  int found = 0;
  for (int idc = 0; idc < 256; ++idc) {
    const bool listed = std::find(std::begin(known), std::end(known), idc) != std::end(known);
    EXPECT_EQ(find_level_limits(idc) != nullptr, listed) << idc;
    found += listed;
  }
  // Counts the distinct values found in the list, so a duplicate in known would lower the sum and
  // fail here.
  EXPECT_EQ(found, 20);
  // Equal neighbours are allowed. Levels 9 and 10 share all sizes but the bit rate is 128 against
  // 64, so the row for 9 has to follow the row for 10. min_cr and max_mvs_per_2mb are left out
  // because they do not simply rise: min_cr is 2 at level 30, 4 at 31 and 2 again at 41.
  for (size_t i = 1; i < std::size(level_limits_table); ++i) {
    const LevelLimits& a = level_limits_table[i - 1];
    const LevelLimits& b = level_limits_table[i];
    EXPECT_LE(a.max_mbps, b.max_mbps) << b.level_idc;
    EXPECT_LE(a.max_fs, b.max_fs) << b.level_idc;
    EXPECT_LE(a.max_dpb_mbs, b.max_dpb_mbs) << b.level_idc;
    EXPECT_LE(a.max_br, b.max_br) << b.level_idc;
    EXPECT_LE(a.max_cpb, b.max_cpb) << b.level_idc;
    EXPECT_LE(a.max_vmv_range, b.max_vmv_range) << b.level_idc;
    EXPECT_LE(b.max_fs, LARGEST_MAX_FS);
  }
}

// Level 1b by constraint_set3_flag: only level_idc 11 in the profiles below
// High other than CAVLC 4:4:4 Intra.
TEST(LevelLimits, LevelOneBOfAnSps) {
  struct Case {
    int level, profile, set3, found_level;
    int64_t dpb_bytes;
  };
  // The byte counts are macroblocks times 384, the size of an 8-bit 4:2:0 macroblock (256 + 2 *
  // 64): 396 * 384 = 152064, and for level 62 it is 696320 * 384 = 267386880.
  const Case cases[] = {
      {11, 66, 1, 9, 152064},   {11, 77, 1, 9, 152064},  {11, 88, 1, 9, 152064},
      {11, 100, 1, 11, 345600}, {11, 44, 1, 11, 345600}, {11, 66, 0, 11, 345600},
      {9, 100, 0, 9, 152064},   {10, 66, 1, 10, 152064}, {62, 100, 1, 62, 267386880},
  };
  for (const Case& c : cases) {
    const LevelLimits* l = find_sps_level_limits(c.level, c.profile, c.set3);
    ASSERT_NE(l, nullptr) << c.level << " " << c.profile;
    EXPECT_EQ(l->level_idc, c.found_level) << c.level << " " << c.profile << " " << c.set3;
    EXPECT_EQ(level_max_dpb_bytes(c.level, c.profile, c.set3), c.dpb_bytes) << c.level;
  }
  EXPECT_EQ(find_sps_level_limits(53, 100, 0), nullptr);
  EXPECT_EQ(level_max_dpb_bytes(63, 100, 0), -1);
}

// The lookups of the encoder's level checks: every level of the table,
// 5.2 and 6 to 6.2 included; any other level_idc ends the run.
TEST(LevelLimits, LookupsOfTheLevelChecks) {
  for (const LevelLimits& l : level_limits_table) {
    EXPECT_EQ(getMaxFs(l.level_idc), l.max_fs) << l.level_idc;
    EXPECT_EQ(getMaxMBPS(l.level_idc), l.max_mbps) << l.level_idc;
    EXPECT_EQ(getMaxBR(l.level_idc), l.max_br) << l.level_idc;
  }
  EXPECT_EQ(getMaxBR(LEVEL_IDC_1B), 128);
  EXPECT_EQ(getMaxFs(62), 139264);
  for (int idc : {0, 14, 33, 53, 63}) {
    // The call runs in a child process, so the loop survives the exit. Only the low eight bits of
    // an exit status reach the parent, and 500 & 255 is 244.
    EXPECT_EXIT(getMaxFs(idc), ::testing::ExitedWithCode(500 & 255), "getMaxFs: Unknown LevelIdc");
    EXPECT_EXIT(getMaxMBPS(idc), ::testing::ExitedWithCode(500 & 255),
                "getMaxMBPS: Unknown LevelIdc");
    EXPECT_EXIT(getMaxBR(idc), ::testing::ExitedWithCode(500 & 255), "getMaxBR: Unknown LevelIdc");
  }
}

}  // namespace
