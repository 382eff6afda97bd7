// The shared slice-group maps: the first unit of a box-out, the layouts of
// macroblocks on map units, and the map-type dispatch with its refusals.
// The decoder's tests work every map type by hand on the same builders.
#include "slice_group_map.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using ::testing::ExitedWithCode;

// With one map unit in group 0 the box-out's unit is the centre, rounded
// towards the top left clockwise and towards the bottom right otherwise.
TEST(SliceGroupMap, BoxOutStartsAtTheCentre) {
  const int sizes[][2] = {{1, 1}, {2, 2}, {4, 3}, {11, 9}, {11, 5}, {120, 68}};
  for (const auto& size : sizes) {
    const int w = size[0], h = size[1];
    for (int flag = 0; flag <= 1; ++flag) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " direction " << flag);
      PicParamSet pps{};
      pps.num_slice_groups_minus1 = 1;
      pps.slice_group_map_type = 3;
      pps.slice_group_change_direction_flag = flag;
      std::vector<int> map(w * h, -1);
      fill_map_unit_slice_group_map(map.data(), &pps, w, h, 1);
      std::vector<int> want(w * h, 1);
      want[((h - flag) / 2) * w + (w - flag) / 2] = 0;
      EXPECT_EQ(map, want);
    }
  }
}

TEST(SliceGroupMap, MacroblocksOnMapUnits) {
  const int units[] = {0, 1, 2, 3, 4, 5};  // 3 x 2 map units
  struct Case {
    int frame_mbs_only, field, mbaff;
    MapUnitLayout layout;
    std::vector<int> mbs;
  };
  const Case cases[] = {
      {1, 0, 0, MapUnitLayout::kOnePerUnit, {0, 1, 2, 3, 4, 5}},
      {0, 1, 1, MapUnitLayout::kOnePerUnit, {0, 1, 2, 3, 4, 5}},
      {0, 0, 1, MapUnitLayout::kPairs, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}},
      {0, 0, 0, MapUnitLayout::kRowPairs, {0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    const MapUnitLayout layout = map_unit_layout(c.frame_mbs_only, c.field, c.mbaff);
    EXPECT_EQ(layout, c.layout);
    std::vector<int> mbs(c.mbs.size(), -1);
    fill_mb_slice_group_map(mbs.data(), (int)mbs.size(), units, 3, layout);
    EXPECT_EQ(mbs, c.mbs);
  }
}

TEST(SliceGroupMap, MapsThatCannotBeBuiltAreRefused) {
  std::vector<int> map(12);
  PicParamSet pps{};
  pps.num_slice_groups_minus1 = 1;
  pps.slice_group_map_type = 6;  // no explicit map
  EXPECT_EXIT(fill_map_unit_slice_group_map(map.data(), &pps, 4, 3, 1), ExitedWithCode(500 & 255),
              "wrong pps->pic_size_in_map_units_minus1 for used SPS and FMO type 6");
  pps.slice_group_map_type = 7;
  EXPECT_EXIT(fill_map_unit_slice_group_map(map.data(), &pps, 4, 3, 1), ExitedWithCode(255),
              "Illegal slice_group_map_type 7 , exit");
  // With one group the type does not matter.
  pps.num_slice_groups_minus1 = 0;
  fill_map_unit_slice_group_map(map.data(), &pps, 4, 3, 1);
  EXPECT_EQ(map, std::vector<int>(12, 0));
}

}  // namespace
