// Slice groups of the encoder: the slice loop's group starts over the maps
// of a picture, the searches of a group, empty groups and the macroblock
// map of frames, fields and MBAFF frames.
#include "fmo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr int W = 4;
constexpr int H = 3;

class EncoderSliceGroups : public ::testing::Test {
 protected:
  void SetUp() override {
    vid_ = (VideoParams*)calloc(1, sizeof(VideoParams));
    vid_->PicWidthInMbs = W;
    vid_->PicHeightInMapUnits = H;
    vid_->PicSizeInMbs = W * H;
    vid_->slice_group_change_cycle = 1;
    sps_.frame_mbs_only_flag = 1;
  }
  void TearDown() override {
    release_slice_group_maps(vid_);
    free(vid_);
  }
  void init() {
    init_slice_group_maps(vid_, &pps_, &sps_);
    find_first_mb_of_slice_groups(vid_);
  }
  std::vector<int> mbs() const { return {vid_->MBAmap, vid_->MBAmap + vid_->PicSizeInMbs}; }
  // The slice loop with slices of up to n macroblocks: the macroblocks of
  // each slice in coding order.
  std::vector<std::vector<int>> slices(int n) {
    std::vector<std::vector<int>> out;
    for (int group = 0; group < MAX_SLICE_GROUPS; ++group)
      while (!is_slice_group_finished(vid_, group)) {
        std::vector<int> slice;
        int mb = get_first_mb_in_slice_group(vid_, group);
        for (int k = 0; k < n && mb >= 0; ++k) {
          slice.push_back(mb);
          if (k + 1 < n && get_next_mb_in_slice_group(vid_, mb) >= 0)
            mb = get_next_mb_in_slice_group(vid_, mb);
          else
            break;
        }
        advance_slice_group_start(vid_, slice.back());
        out.push_back(slice);
      }
    return out;
  }
  VideoParams* vid_ = nullptr;
  SeqParamSet sps_{};
  PicParamSet pps_{};
};

TEST_F(EncoderSliceGroups, OneGroupIsThePictureInScanOrder) {
  init();
  EXPECT_EQ(mbs(), std::vector<int>(W * H, 0));
  EXPECT_EQ(vid_->PicSizeInMapUnits, W * H);
  EXPECT_EQ(vid_->slice_group_start[0], 0);
  for (int g = 1; g < MAX_SLICE_GROUPS; ++g) EXPECT_TRUE(is_slice_group_finished(vid_, g)) << g;
  EXPECT_EQ(slices(5), (std::vector<std::vector<int>>{{0, 1, 2, 3, 4}, {5, 6, 7, 8, 9}, {10, 11}}));
}

TEST_F(EncoderSliceGroups, GroupsAreCodedOneAfterTheOther) {
  pps_.num_slice_groups_minus1 = 2;
  pps_.slice_group_map_type = 1;  // dispersed: 0 1 2 0 / 1 2 0 1 / 0 1 2 0
  init();
  EXPECT_EQ(get_slice_group_of_mb(vid_, 5), 2);
  EXPECT_EQ(get_next_mb_in_slice_group(vid_, 3), 6);
  EXPECT_EQ(get_next_mb_in_slice_group(vid_, 11), -1);
  EXPECT_EQ(get_previous_mb_in_slice_group(vid_, 6), 3);
  EXPECT_EQ(get_previous_mb_in_slice_group(vid_, 0), -1);
  EXPECT_EQ(get_last_mb_in_slice_group(vid_, 1), 9);
  EXPECT_EQ(get_last_mb_in_slice_group(vid_, 5), -1);
  EXPECT_EQ(slices(3),
            (std::vector<std::vector<int>>{{0, 3, 6}, {8, 11}, {1, 4, 7}, {9}, {2, 5, 10}}));
}

TEST_F(EncoderSliceGroups, AnEmptyGroupIsFinishedAtOnce) {
  byte ids[W * H] = {0, 0, 2, 2, 0, 0, 2, 2, 0, 0, 2, 2};  // group 1 has no macroblock
  pps_.num_slice_groups_minus1 = 2;
  pps_.slice_group_map_type = 6;
  pps_.pic_size_in_map_units_minus1 = W * H - 1;
  pps_.slice_group_id = ids;
  init();
  EXPECT_TRUE(is_slice_group_finished(vid_, 1));
  EXPECT_EQ(get_last_mb_in_slice_group(vid_, 1), -1);
  EXPECT_EQ(slices(12), (std::vector<std::vector<int>>{{0, 1, 4, 5, 8, 9}, {2, 3, 6, 7, 10, 11}}));
  pps_.slice_group_id = nullptr;
}

TEST_F(EncoderSliceGroups, MacroblocksOfFieldsAndFramesOnTheMapUnits) {
  pps_.num_slice_groups_minus1 = 1;
  pps_.slice_group_map_type = 4;            // raster scan
  pps_.slice_group_change_rate_minus1 = 4;  // map units 0..4 in group 0
  const std::vector<int> units = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1};
  sps_.frame_mbs_only_flag = 0;
  // A field: one macroblock per map unit.
  vid_->structure = 1;
  init();
  EXPECT_EQ(mbs(), units);
  // An MBAFF frame: both macroblocks of a pair on one map unit.
  vid_->structure = 0;
  vid_->PicSizeInMbs = 2 * W * H;
  sps_.mb_adaptive_frame_field_flag = 1;
  init();
  std::vector<int> pairs;
  for (int u : units) pairs.insert(pairs.end(), {u, u});
  EXPECT_EQ(mbs(), pairs);
  EXPECT_EQ(get_next_mb_in_slice_group(vid_, 8), 9);
  EXPECT_EQ(get_next_mb_in_slice_group(vid_, 9), -1);
  EXPECT_EQ(get_slice_group_of_mb(vid_, 10), 1);
  // A frame of a field sequence: a map unit covers two macroblock rows.
  sps_.mb_adaptive_frame_field_flag = 0;
  init();
  std::vector<int> rows;
  for (int y = 0; y < 2 * H; ++y)
    for (int x = 0; x < W; ++x) rows.push_back(units[(y / 2) * W + x]);
  EXPECT_EQ(mbs(), rows);
}

}  // namespace
