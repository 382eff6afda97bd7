/*
 * Checks the profile_idc classifiers against one table for all values 0 to 255. A value without a
 * row must be unknown and, apart from the high-class test, belong to no class.
 */
#include "profiles.h"

#include <gtest/gtest.h>

namespace {

// The classes of every profile_idc 0..255.
TEST(Profiles, ClassesOfEveryValue) {
  struct Row {
    int idc;
    bool frext, high_class, bme, multiview, three_dv;
  };
  // 44 counts as high class although 99 does not, so that class is more than a lower bound. The
  // 3DV rows, 138 and 139, are multiview as well.
  const Row rows[] = {
      {44, true, true, false, false, false},  {66, false, false, true, false, false},
      {77, false, false, true, false, false}, {88, false, false, true, false, false},
      {100, true, true, false, false, false}, {110, true, true, false, false, false},
      {118, true, true, false, true, false},  {122, true, true, false, false, false},
      {128, true, true, false, true, false},  {138, true, true, false, true, true},
      {139, true, true, false, true, true},   {244, true, true, false, false, false},
  };
  for (int idc = 0; idc < 256; ++idc) {
    const Row* row = nullptr;
    for (const Row& r : rows)
      if (r.idc == idc) row = &r;
    SCOPED_TRACE(idc);
    EXPECT_EQ(is_known_profile(idc), row != nullptr);
    EXPECT_EQ(is_frext_profile(idc), row && row->frext);
    EXPECT_EQ(is_baseline_main_extended(idc), row && row->bme);
    EXPECT_EQ(is_multiview_profile(idc), row && row->multiview);
    EXPECT_EQ(is_3dv_profile(idc), row && row->three_dv);
    // Values without a row are skipped here because the high-class test also accepts unknown ones,
    // such as 101.
    if (row) {
      EXPECT_EQ(is_high_class_profile(idc), row->high_class);
    }
  }
  EXPECT_TRUE(is_high_class_profile(101));  // any value from High up
  EXPECT_FALSE(is_high_class_profile(99));
}

}  // namespace
