// Slice groups: the seven map types on a 4 x 3 map, worked by hand from
// H.264 8.2.2.1 to 8.2.2.7, the macroblock map of 8.2.2.8 and the step to
// the next macroblock of a slice group.
#include "fmo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using ::testing::ExitedWithCode;
using Map = std::vector<int>;

constexpr int W = 4;
constexpr int H = 3;

class SliceGroups : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&sps_, 0, sizeof sps_);
    memset(&pps_, 0, sizeof pps_);
    memset(&slice_, 0, sizeof slice_);
    memset(&vid_, 0, sizeof vid_);
    sps_.pic_width_in_mbs_minus1 = W - 1;
    sps_.pic_height_in_map_units_minus1 = H - 1;
    sps_.frame_mbs_only_flag = 1;
    slice_.active_sps = &sps_;
    slice_.active_pps = &pps_;
    vid_.PicSizeInMbs = W * H;
  }
  void TearDown() override { free_slice_group_maps(&vid_); }
  Map units() {
    init_slice_groups(&vid_, &slice_);
    return Map(vid_.MapUnitToSliceGroupMap, vid_.MapUnitToSliceGroupMap + W * H);
  }
  Map mbs() const {
    return Map(vid_.MbToSliceGroupMap, vid_.MbToSliceGroupMap + vid_.mb_to_slice_group_map_size);
  }
  SeqParamSet sps_;
  PicParamSet pps_;
  Slice slice_;
  VideoParams vid_;
};

TEST(CeilLog2, BitsForValues) {
  const int want[][2] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}, {256, 8}};
  for (const auto& w : want) EXPECT_EQ(ceil_log2(w[0]), w[1]) << w[0];
}

TEST_F(SliceGroups, OneGroupIsAllZeroWhateverTheType) {
  for (int type = 0; type <= 6; ++type) {
    pps_.slice_group_map_type = (unsigned)type;
    pps_.run_length_minus1[0] = 1;
    EXPECT_EQ(units(), Map(W * H, 0)) << type;
    EXPECT_EQ(vid_.num_slice_groups, 1);
  }
}

TEST_F(SliceGroups, Interleaved) {
  pps_.num_slice_groups_minus1 = 2;
  pps_.slice_group_map_type = 0;
  pps_.run_length_minus1[0] = 1;  // runs of 2, 1 and 3 map units, repeated
  pps_.run_length_minus1[1] = 0;
  pps_.run_length_minus1[2] = 2;
  EXPECT_EQ(units(), (Map{0, 0, 1, 2, 2, 2, 0, 0, 1, 2, 2, 2}));
  EXPECT_EQ(vid_.num_slice_groups, 3);
  // A run longer than the map ends it.
  pps_.run_length_minus1[0] = 4000000000u;
  EXPECT_EQ(units(), Map(W * H, 0));
}

TEST_F(SliceGroups, Dispersed) {
  pps_.num_slice_groups_minus1 = 2;
  pps_.slice_group_map_type = 1;
  EXPECT_EQ(units(), (Map{0, 1, 2, 0,  //
                          1, 2, 0, 1,  //
                          0, 1, 2, 0}));
}

TEST_F(SliceGroups, ForegroundWithLeftOver) {
  pps_.num_slice_groups_minus1 = 2;
  pps_.slice_group_map_type = 2;
  pps_.top_left[0] = 5;  // (1,1) to (2,1)
  pps_.bottom_right[0] = 6;
  pps_.top_left[1] = 0;  // (0,0) to (1,2), under group 0
  pps_.bottom_right[1] = 9;
  EXPECT_EQ(units(), (Map{1, 1, 2, 2,  //
                          1, 0, 0, 2,  //
                          1, 1, 2, 2}));
}

TEST_F(SliceGroups, ForegroundRectangleOutsideTheMapIsRefused) {
  pps_.num_slice_groups_minus1 = 1;
  pps_.slice_group_map_type = 2;
  pps_.top_left[0] = 0;
  pps_.bottom_right[0] = W * H;  // one past the last map unit
  EXPECT_EXIT(units(), ExitedWithCode(500 & 255), "slice group 0: rectangle .* outside the map");
}

TEST_F(SliceGroups, BoxOut) {
  pps_.num_slice_groups_minus1 = 1;
  pps_.slice_group_map_type = 3;
  pps_.slice_group_change_rate_minus1 = 0;
  slice_.slice_group_change_cycle = 5;
  // Clockwise from (2,1): (2,1) (1,1) (1,0) (2,0) (3,0).
  EXPECT_EQ(units(), (Map{1, 0, 0, 0,  //
                          1, 0, 0, 1,  //
                          1, 1, 1, 1}));
  // Counter-clockwise from (1,1): (1,1) (1,2) (2,2) (2,1) (2,0).
  pps_.slice_group_change_direction_flag = 1;
  EXPECT_EQ(units(), (Map{1, 1, 0, 1,  //
                          1, 0, 0, 1,  //
                          1, 0, 0, 1}));
  // The box grows over the whole map, bounded at its edges.
  slice_.slice_group_change_cycle = 100;
  EXPECT_EQ(units(), Map(W * H, 0));
}

TEST_F(SliceGroups, RasterScan) {
  pps_.num_slice_groups_minus1 = 1;
  pps_.slice_group_map_type = 4;
  pps_.slice_group_change_rate_minus1 = 1;  // 2 map units per cycle
  slice_.slice_group_change_cycle = 3;      // 6 map units in group 0
  EXPECT_EQ(units(), (Map{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1}));
  // With the direction flag the last units form group 0.
  slice_.slice_group_change_cycle = 2;
  pps_.slice_group_change_direction_flag = 1;
  EXPECT_EQ(units(), (Map{1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));
  slice_.slice_group_change_cycle = 50;  // more than the map: all of it
  EXPECT_EQ(units(), Map(W * H, 0));
}

TEST_F(SliceGroups, Wipe) {
  pps_.num_slice_groups_minus1 = 1;
  pps_.slice_group_map_type = 5;
  slice_.slice_group_change_cycle = 5;  // column by column
  EXPECT_EQ(units(), (Map{0, 0, 1, 1,  //
                          0, 0, 1, 1,  //
                          0, 1, 1, 1}));
  pps_.slice_group_change_direction_flag = 1;
  EXPECT_EQ(units(), (Map{1, 1, 1, 0,  //
                          1, 1, 0, 0,  //
                          1, 1, 0, 0}));
}

TEST_F(SliceGroups, Explicit) {
  byte ids[W * H] = {3, 2, 1, 0, 0, 1, 2, 3, 3, 3, 0, 0};
  pps_.num_slice_groups_minus1 = 3;
  pps_.slice_group_map_type = 6;
  pps_.pic_size_in_map_units_minus1 = W * H - 1;
  pps_.slice_group_id = ids;
  EXPECT_EQ(units(), (Map{3, 2, 1, 0, 0, 1, 2, 3, 3, 3, 0, 0}));
  pps_.pic_size_in_map_units_minus1 = W * H - 2;
  EXPECT_EXIT(units(), ExitedWithCode(500 & 255),
              "wrong pps->pic_size_in_map_units_minus1 for used SPS and FMO type 6");
  pps_.slice_group_id = nullptr;
}

TEST_F(SliceGroups, MacroblockMapByPictureKind) {
  pps_.num_slice_groups_minus1 = 1;
  pps_.slice_group_map_type = 4;
  slice_.slice_group_change_cycle = 5;  // map units 0..4 in group 0
  const Map map = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1};
  // Frames of a frame-only sequence and fields: one macroblock per map unit.
  EXPECT_EQ(units(), map);
  EXPECT_EQ(mbs(), map);
  sps_.frame_mbs_only_flag = 0;
  slice_.field_pic_flag = 1;
  units();
  EXPECT_EQ(mbs(), map);
  // MBAFF frame: both macroblocks of a pair take their map unit.
  slice_.field_pic_flag = 0;
  sps_.mb_adaptive_frame_field_flag = 1;
  units();
  Map pairs;
  for (int u : map) pairs.insert(pairs.end(), {u, u});
  EXPECT_EQ(mbs(), pairs);
  // Frame without MBAFF: a map unit covers two macroblock rows.
  sps_.mb_adaptive_frame_field_flag = 0;
  units();
  Map rows;
  for (int y = 0; y < 2 * H; ++y)
    for (int x = 0; x < W; ++x) rows.push_back(map[(y / 2) * W + x]);
  EXPECT_EQ(mbs(), rows);
}

TEST_F(SliceGroups, NextMacroblockOfTheGroup) {
  pps_.num_slice_groups_minus1 = 2;
  pps_.slice_group_map_type = 1;  // 0 1 2 0 / 1 2 0 1 / 0 1 2 0
  units();
  EXPECT_EQ(get_next_mb_in_slice_group_dec(&vid_, 0), 3);
  EXPECT_EQ(get_next_mb_in_slice_group_dec(&vid_, 3), 6);
  EXPECT_EQ(get_next_mb_in_slice_group_dec(&vid_, 6), 8);
  EXPECT_EQ(get_next_mb_in_slice_group_dec(&vid_, 8), 11);
  EXPECT_EQ(get_next_mb_in_slice_group_dec(&vid_, 11), -1);  // the last of group 0
  EXPECT_EQ(get_next_mb_in_slice_group_dec(&vid_, 10), -1);  // the last of group 2
  EXPECT_EQ(get_next_mb_in_slice_group_dec(&vid_, 1), 4);
  EXPECT_EQ(get_next_mb_in_slice_group_dec(&vid_, -1), -1);
  EXPECT_EQ(get_next_mb_in_slice_group_dec(&vid_, W * H), -1);
  // PicSizeInMbs larger than the map: the map bounds the search.
  vid_.PicSizeInMbs = 1000;
  EXPECT_EQ(get_next_mb_in_slice_group_dec(&vid_, 11), -1);
  free_slice_group_maps(&vid_);
  EXPECT_EQ(vid_.MbToSliceGroupMap, nullptr);
  EXPECT_EQ(get_next_mb_in_slice_group_dec(&vid_, 0), -1);
}

}  // namespace
