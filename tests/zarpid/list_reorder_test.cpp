// Reference list modification: the command arrays, the base commands 0 to
// 2, the inter-view commands 4 and 5, refused commands and the end check.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "list_init.h"
#include "list_test_util.h"

using ::testing::ExitedWithCode;
using zartest::ListTest;

namespace {

class ReorderTest : public ListTest {
 protected:
  // The commands of a list, each {code, argument}, closed by code 3.
  void commands(int l, std::vector<std::pair<int, int>> cmds) {
    if (!slice_->reordering_of_pic_nums_idc[l]) alloc_ref_pic_list_reordering_buffer_dec(slice_);
    ASSERT_LE((int)cmds.size() + 1, slice_->reordering_buffer_size[l]);
    slice_->ref_pic_list_reordering_flag[l] = 1;
    int pos = 0;
    for (const auto& [code, arg] : cmds) {
      slice_->reordering_of_pic_nums_idc[l][pos] = code;
      if (code == 0 || code == 1) slice_->abs_diff_pic_num_minus1[l][pos] = arg;
      if (code == 2) slice_->long_term_pic_idx[l][pos] = arg;
      if (code == 4 || code == 5) slice_->abs_diff_view_idx_minus1[l][pos] = arg;
      ++pos;
    }
    slice_->reordering_of_pic_nums_idc[l][pos] = 3;
  }
  // Three frames of view 0 (frame_num 15, 2 and 4 at POC 10, 20, 30) and a
  // long-term frame (index 0, POC 40); the current frame has frame_num 5.
  void frames_with_wrap() {
    make_dpb(6, 4);
    store(frame(10, 15, true));
    store(frame(20, 2, true));
    store(frame(30, 4, true));
    StorablePicture* lt = frame(40, 1, true);
    mmco(lt, 4, 1);
    mmco(lt, 6, 0);
    store(lt);
    current(P_SLICE, FRAME, 5, 50, 4);
    build(init_ref_lists_p_slice);
  }
  // Views 0, 1, 2: view 2's B picture at POC 8 with its temporal frame at
  // POC 0 and the inter-view frames of views 0 and 1 (stored in that order),
  // non-anchor references {1, 0} in both lists.
  void three_views() {
    views(3);
    refs(2, false, 0, {1, 0});
    refs(2, false, 1, {1, 0});
    make_dpb(4, 2);
    store(frame(0, 0, true, 2));
    store(inter_view(FRAME, 8, 1, 0));
    store(inter_view(FRAME, 8, 1, 1));
    current(B_SLICE, FRAME, 1, 8, 3, 3, 2);
    build(init_ref_lists_b_slice_nonbase);
  }
};

// ---------------------------------------------------------------- command arrays

TEST_F(ReorderTest, CommandArraysFollowTheSliceType) {
  struct Case {
    int type;
    bool l0, l1;
  };
  for (const Case& c :
       {Case{I_SLICE, false, false}, Case{SI_SLICE, false, false}, Case{P_SLICE, true, false},
        Case{SP_SLICE, true, false}, Case{B_SLICE, true, true}}) {
    vid_->current_slice_type = c.type;
    slice_->num_ref_idx_active[0] = 5;
    slice_->num_ref_idx_active[1] = 1;
    alloc_ref_pic_list_reordering_buffer_dec(slice_);
    EXPECT_EQ(slice_->reordering_of_pic_nums_idc[0] != nullptr, c.l0) << c.type;
    EXPECT_EQ(slice_->vsp_ref_idx[1] != nullptr, c.l1) << c.type;
    EXPECT_EQ(slice_->reordering_buffer_size[0], c.l0 ? 6 : 0);
    EXPECT_EQ(slice_->view_idx_buffer_size[0], c.l0 ? 6 : 0);
    EXPECT_EQ(slice_->reordering_buffer_size[1], c.l1 ? 2 : 0);
    EXPECT_EQ(slice_->view_idx_buffer_size[1], c.l1 ? 3 : 0);
    free_ref_pic_list_reordering_buffer_dec(slice_);
    EXPECT_EQ(slice_->reordering_of_pic_nums_idc[0], nullptr);
    EXPECT_EQ(slice_->abs_diff_view_idx_minus1[1], nullptr);
    EXPECT_EQ(slice_->reordering_buffer_size[0], 0);
  }
}

// ---------------------------------------------------------------- base commands

TEST_F(ReorderTest, ShortAndLongTermCommandsOnFrames) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> cmds;
    const char* expected;
  };
  const Case cases[] = {
      // 5 - 6 + 16 = 15, above CurrPicNum: picNum -1, frame_num 15.
      {"wrap below zero", {{0, 5}}, "10 30 20 40"},
      // then 15 + 3 - 16 = 2.
      {"wrap above max", {{0, 5}, {1, 2}}, "10 20 30 40"},
      {"long-term first", {{2, 0}}, "40 30 20 10"},
      {"already in place", {{0, 0}}, "30 20 10 40"},
      {"mixed", {{2, 0}, {0, 2}, {0, 2}}, "40 20 10 30"},
  };
  for (const Case& c : cases) {
    frames_with_wrap();
    EXPECT_EQ(list(0), "30 20 10 40");
    commands(0, c.cmds);
    apply_ref_list_reordering(slice_, 0);
    EXPECT_EQ(list(0), c.expected) << c.name;
    EXPECT_EQ(slice_->listXsize[0], 4);
    free_ref_pic_list_reordering_buffer_dec(slice_);
    flush_dpb_frames(dpb(), -1);
  }
}

TEST_F(ReorderTest, FieldCommandsCountInFieldPicNums) {
  sps_->frame_mbs_only_flag = 0;
  make_dpb(4, 3);
  store(picture(TOP_FIELD, 4, 1, true));
  store(picture(BOTTOM_FIELD, 5, 1, true));
  store(picture(TOP_FIELD, 8, 2, true));
  current(P_SLICE, BOTTOM_FIELD, 2, 9, 3);
  build(init_ref_lists_p_slice);
  EXPECT_EQ(list(0), "5b 8t 4t");
  // CurrPicNum 5: picNum 2 is the top field of frame_num 1.
  commands(0, {{0, 2}});
  apply_ref_list_reordering(slice_, 0);
  EXPECT_EQ(list(0), "4t 5b 8t");
  free_ref_pic_list_reordering_buffer_dec(slice_);
  // Then 2 + 1: picNum 3, the bottom field of frame_num 1.
  build(init_ref_lists_p_slice);
  commands(0, {{0, 2}, {1, 0}});
  apply_ref_list_reordering(slice_, 0);
  EXPECT_EQ(list(0), "4t 5b 8t");
  free_ref_pic_list_reordering_buffer_dec(slice_);
  build(init_ref_lists_p_slice);
  commands(0, {{1, 30}});  // 5 + 31 - 32 = 4: the current frame's top field
  apply_ref_list_reordering(slice_, 0);
  EXPECT_EQ(list(0), "8t 5b 4t");
}

TEST_F(ReorderTest, MissingPicturesEnterAsThePlaceholder) {
  frames_with_wrap();
  commands(0, {{0, 1}, {2, 7}});  // picNum 3 and long-term 7: neither exists
  apply_ref_list_reordering(slice_, 0);
  EXPECT_EQ(list(0), "- - 30 20");
  check_last_ref_list_entry(slice_, 0);  // the last active entry is a picture
  EXPECT_EQ(slice_->listXsize[0], 4);
  // The placeholder on the last active index is reported.
  free_ref_pic_list_reordering_buffer_dec(slice_);
  build(init_ref_lists_p_slice);
  slice_->num_ref_idx_active[0] = 2;
  commands(0, {{0, 0}, {2, 9}});
  apply_ref_list_reordering(slice_, 0);
  EXPECT_EQ(list(0), "30 -");
  EXPECT_EXIT(check_last_ref_list_entry(slice_, 0), ExitedWithCode(500 & 255),
              "RefPicList0\\[ num_ref_idx_l0_active_minus1 \\] is equal to 'no reference "
              "picture', invalid bitstream");
  vid_->stream_starts_without_idr = 1;
  testing::internal::CaptureStdout();
  check_last_ref_list_entry(slice_, 0);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "RefPicList0[ num_ref_idx_l0_active_minus1 ] is equal to 'no reference picture'\n");
  EXPECT_EQ(slice_->listXsize[0], 2);
}

TEST_F(ReorderTest, InvalidCommandCodesAreRefused) {
  frames_with_wrap();
  commands(0, {{4, 0}});
  EXPECT_EXIT(apply_ref_list_reordering(slice_, 0), ExitedWithCode(500 & 255),
              "Invalid remapping_of_pic_nums_idc command");
  slice_->reordering_of_pic_nums_idc[0][0] = 7;
  slice_->svc_extension_flag = 0;
  EXPECT_EXIT(modify_and_check_ref_lists_mvc(slice_, 50), ExitedWithCode(500 & 255),
              "Invalid remapping_of_pic_nums_idc command");
}

// ---------------------------------------------------------------- inter-view commands

TEST_F(ReorderTest, InterViewCommandsWalkTheReferenceViews) {
  struct Case {
    const char* name;
    int list;
    std::vector<std::pair<int, int>> cmds;
    const char* expected;
  };
  const Case cases[] = {
      // Index 0 of the table {1, 0} is view 1, then view 0; a third wraps.
      {"code 5 thrice", 1, {{5, 0}, {5, 0}, {5, 0}}, "1:8 0:8 1:8"},
      {"code 4 twice", 0, {{4, 0}, {4, 0}}, "1:8 0:8 2:0"},
      {"code 5 skips one", 0, {{5, 1}}, "0:8 2:0 1:8"},
      {"temporal then view", 0, {{0, 0}, {5, 0}}, "2:0 1:8 0:8"},
  };
  for (const Case& c : cases) {
    three_views();
    EXPECT_EQ(list(0, -1, true), "2:0 0:8 1:8");
    commands(c.list, c.cmds);
    modify_and_check_ref_lists_mvc(slice_, 8);
    EXPECT_EQ(list(c.list, -1, true), c.expected) << c.name;
    EXPECT_EQ(slice_->reordering_of_pic_nums_idc[0], nullptr);
    free_inter_view_lists(slice_);
    flush_dpb_frames(dpb(), -1);
  }
}

TEST_F(ReorderTest, InterViewCommandWithoutAPictureChangesNothing) {
  views(3);
  refs(2, false, 0, {1, 0});
  make_dpb(4, 2);
  store(frame(0, 0, true, 2));
  store(frame(4, 1, true, 2));
  store(inter_view(FRAME, 8, 1, 0));  // view 1 has no picture at POC 8
  current(P_SLICE, FRAME, 2, 8, 3, 0, 2);
  build(init_ref_lists_p_slice_nonbase);
  EXPECT_EQ(list(0, -1, true), "2:4 2:0 0:8");
  commands(0, {{5, 0}, {5, 0}});  // view 1: nothing; then view 0 at index 0
  modify_and_check_ref_lists_mvc(slice_, 8);
  EXPECT_EQ(list(0, -1, true), "0:8 2:4 2:0");
}

TEST_F(ReorderTest, InterViewCommandsOutsideTheViewTablesAreRefused) {
  three_views();
  slice_->anchor_pic_flag = 1;  // no anchor references
  commands(0, {{5, 0}});
  EXPECT_EXIT(modify_and_check_ref_lists_mvc(slice_, 8), ExitedWithCode(500 & 255),
              "view_id 2 has no inter-view references");
  slice_->anchor_pic_flag = 0;
  slice_->abs_diff_view_idx_minus1[0][0] = 4;  // -1 + 5 - 2 = 2: past both
  EXPECT_EXIT(modify_and_check_ref_lists_mvc(slice_, 8), ExitedWithCode(500 & 255),
              "inter-view index 2 outside the 2 inter-view references");
  slice_->reordering_of_pic_nums_idc[0][0] = 4;  // -1 - 5 + 2 = -4
  EXPECT_EXIT(modify_and_check_ref_lists_mvc(slice_, 8), ExitedWithCode(500 & 255),
              "inter-view index -4 outside");
  // A 3D-video slice of another NAL unit type has no view commands.
  slice_->abs_diff_view_idx_minus1[0][0] = 0;
  slice_->svc_extension_flag = 1;
  slice_->nal_unit_type = 20;
  EXPECT_EXIT(modify_and_check_ref_lists_mvc(slice_, 8), ExitedWithCode(500 & 255),
              "has no inter-view references");
}

TEST_F(ReorderTest, EndCheckOfListOne) {
  three_views();
  slice_->num_ref_idx_active[1] = 4;  // one entry more than the candidates
  vid_->stream_starts_without_idr = 0;
  // An unmodified list of a base-syntax slice may be shorter than the active
  // count: the missing entries are the placeholder, never null.
  slice_->svc_extension_flag = -1;
  check_last_ref_list_entry(slice_, 1);
  EXPECT_EQ(slice_->listXsize[1], 4);
  EXPECT_EQ(slice_->listX[1][3], vid_->placeholder_picture[0]);
  // A multiview slice must end every list in a picture, a modified one as
  // well as the initial one.
  slice_->svc_extension_flag = 0;
  for (bool modified : {false, true}) {
    if (modified) commands(1, {});
    EXPECT_EXIT(modify_and_check_ref_lists_mvc(slice_, 8), ExitedWithCode(500 & 255),
                "RefPicList1\\[ num_ref_idx_l1_active_minus1 \\] is equal to 'no reference "
                "picture', invalid bitstream")
        << modified;
  }
  vid_->stream_starts_without_idr = 1;
  testing::internal::CaptureStdout();
  modify_and_check_ref_lists_mvc(slice_, 8);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "RefPicList1[ num_ref_idx_l1_active_minus1 ] is equal to 'no reference picture'\n");
  EXPECT_EQ(slice_->listXsize[1], 4);
}

}  // namespace
