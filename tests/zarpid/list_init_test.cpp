// Reference list initialisation: picture numbers, P and B lists of frames
// and fields, inter-view references, size limits and the MBAFF field lists.
#include "list_init.h"

#include <gtest/gtest.h>

#include <string>

#include "list_test_util.h"

using zartest::ListTest;

namespace {

// ---------------------------------------------------------------- views

TEST_F(ListTest, ViewOrderIndexAndInterViewCounts) {
  // Without an active subset SPS the index is 0 for whatever view_id is asked, and no inter-view
  // references are reported. These two checks must come before views(), which installs the subset
  // SPS.
  EXPECT_EQ(get_view_order_index(vid_, 5), 0);  // no subset SPS
  EXPECT_EQ(get_num_inter_view_refs(vid_, 1, 0, 0), 0);
  views(3);
  // The view_ids are made different from the order indices 0, 1, 2, so a lookup that confuses the
  // two gives a wrong answer here.
  view_ids_[0] = 4;
  view_ids_[1] = 7;
  view_ids_[2] = 9;
  // refs() takes the order index of the view, but the ids it stores are view_ids: index 1 is view
  // 7, which gets view 4 as its anchor reference for list 0.
  refs(1, true, 0, {4});
  refs(2, true, 1, {4, 7});
  refs(2, false, 0, {7});
  EXPECT_EQ(get_view_order_index(vid_, 4), 0);
  EXPECT_EQ(get_view_order_index(vid_, 9), 2);
  EXPECT_EQ(get_view_order_index(vid_, 5), -1);
  // The arguments after the view_id are the anchor flag and the list. View 7 has one anchor
  // reference in list 0 and no non-anchor one, so the next line expects 0.
  EXPECT_EQ(get_num_inter_view_refs(vid_, 7, 1, 0), 1);
  EXPECT_EQ(get_num_inter_view_refs(vid_, 7, 0, 0), 0);
  EXPECT_EQ(get_num_inter_view_refs(vid_, 9, 1, 1), 2);
  EXPECT_EQ(get_num_inter_view_refs(vid_, 9, 1, 0), 0);
  EXPECT_EQ(get_num_inter_view_refs(vid_, 9, 0, 0), 1);
  EXPECT_EQ(get_num_inter_view_refs(vid_, 4, 1, 0), 0);  // the base view has no table
  EXPECT_EQ(get_num_inter_view_refs(vid_, 5, 1, 0), 0);  // absent view
}

// ---------------------------------------------------------------- P frames

TEST_F(ListTest, PFrameShortTermByPicNumThenLongTermByIndex) {
  make_dpb(8, 6);
  store(idr(0));  // short-term, frame_num 0
  StorablePicture* a = frame(4, 1, true);
  // Operation 4 with value 3 allows the long-term indices 0 to 2. It has to come before operation
  // 6, which gives this frame index 2.
  mmco(a, 4, 3);
  mmco(a, 6, 2);  // long-term index 2
  store(a);
  StorablePicture* b = frame(8, 2, true);
  mmco(b, 6, 1);  // long-term index 1, stored after index 2
  store(b);
  store(frame(12, 3, true));
  store(frame(16, 4, true));
  store(frame(20, 5, true));
  current(P_SLICE, FRAME, 6, 24, 6);
  build(init_ref_lists_p_slice);
  // Short-term frames come first by falling picture number (frame_num 5, 4, 3, 0 at POC 20, 16,
  // 12, 0). The long-term frames follow by rising index: POC 8 has index 1 and POC 4 index 2,
  // although POC 4 was stored first.
  EXPECT_EQ(list(0), "20 16 12 0 8 4");
  EXPECT_EQ(slice_->listXsize[1], 0);
  EXPECT_EQ(slice_->listX[0][0]->pic_num, 5);
  EXPECT_EQ(slice_->listX[0][4]->long_term_pic_num, 1);
  // Six entries are filled; the rest of the array must hold the placeholder, not stale or null
  // pointers. List 1 is unused in a P slice, so it is placeholders from entry 0.
  EXPECT_TRUE(placeholders_from(0, 6));
  EXPECT_TRUE(placeholders_from(1, 0));
}

// The current frame_num is 1 and frame_num counts modulo 16, so larger stored numbers belong to
// the previous cycle: 14 becomes 14 - 16 = -2 and 15 becomes -1. Falling order is then 0, -1, -2,
// that is POC 8, 4, 0.
TEST_F(ListTest, PFramePicNumsWrapAroundMaxFrameNum) {
  make_dpb(4, 3);
  store(frame(0, 14, true));
  store(frame(4, 15, true));
  store(frame(8, 0, true));
  current(P_SLICE, FRAME, 1, 12, 3);
  build(init_ref_lists_p_slice);
  EXPECT_EQ(list(0), "8 4 0");
  EXPECT_EQ(slice_->listX[0][1]->pic_num, -1);
  EXPECT_EQ(dpb()->fs[0]->frame_num_wrap, -2);
}

// Three references are available but the active count is 1. The list keeps its first entry, and
// list(0, 2) deliberately reads one entry past the size to see that the cut entry was replaced by
// the placeholder.
TEST_F(ListTest, ActiveCountCutsTheListAndPlaceholdersFollow) {
  make_dpb(4, 3);
  store(idr(0));
  store(frame(4, 1, true));
  store(frame(8, 2, true));
  current(P_SLICE, FRAME, 3, 12, 1);
  build(init_ref_lists_p_slice);
  EXPECT_EQ(slice_->listXsize[0], 1);
  EXPECT_EQ(list(0, 2), "8 -");
  EXPECT_TRUE(placeholders_from(0, 1));
}

TEST_F(ListTest, IntraSlicesHaveEmptyListsAndKeepTheirEntries) {
  make_dpb(4, 3);
  store(idr(0));
  current(I_SLICE, FRAME, 1, 4, 1);
  slice_->listX[0][0] = nullptr;
  slice_->listXsize[0] = slice_->listXsize[1] = 5;
  build(init_ref_lists_i_slice);
  EXPECT_EQ(slice_->listXsize[0], 0);
  EXPECT_EQ(slice_->listXsize[1], 0);
  EXPECT_EQ(slice_->listX[0][0], nullptr);
  EXPECT_EQ(slice_->fs_listinterview0, nullptr);
}

// ---------------------------------------------------------------- B frames

TEST_F(ListTest, BFrameListsAroundTheCurrentPoc) {
  make_dpb(4, 3);
  store(idr(0));
  store(frame(16, 1, true));
  store(frame(4, 2, true));
  current(B_SLICE, FRAME, 3, 8, 3, 3);
  build(init_ref_lists_b_slice);
  // List 0 takes the POCs below 8 in falling order (4, 0) and then those above in rising order
  // (16). List 1 takes the same two groups the other way round.
  EXPECT_EQ(list(0), "4 0 16");
  EXPECT_EQ(list(1), "16 4 0");
}

// Both references precede POC 8, so both lists start out as "4 0". A list 1 with more than one
// entry that equals list 0 gets its first two entries exchanged. With one active entry the result
// is "0"; cutting first would leave a single entry, nothing to swap, and "4".
TEST_F(ListTest, BFrameEqualListsSwapTheFirstTwoOfListOne) {
  make_dpb(4, 3);
  store(idr(0));
  store(frame(4, 1, true));
  current(B_SLICE, FRAME, 2, 8, 2, 1);
  build(init_ref_lists_b_slice);
  EXPECT_EQ(list(0), "4 0");
  // Swapped before the cut to one entry.
  EXPECT_EQ(list(1), "0");
  EXPECT_TRUE(placeholders_from(1, 1));
}

// The long-term frames have POC 32 (index 2) and POC 2 (index 0), on both sides of the current POC
// 8. They are still ordered by index alone, 2 before 32, and stand in the same order behind the
// short-term part of either list.
TEST_F(ListTest, BFrameLongTermFramesEndBothLists) {
  make_dpb(6, 4);
  store(idr(0));
  StorablePicture* a = frame(32, 1, true);
  mmco(a, 4, 3);
  mmco(a, 6, 2);
  store(a);
  StorablePicture* b = frame(2, 2, true);
  mmco(b, 6, 0);
  store(b);
  store(frame(16, 3, true));
  current(B_SLICE, FRAME, 4, 8, 4, 4);
  build(init_ref_lists_b_slice);
  EXPECT_EQ(list(0), "0 16 2 32");
  EXPECT_EQ(list(1), "16 0 2 32");
}

TEST_F(ListTest, BFrameEqualPocsKeepTheirStoringOrder) {
  // Non-existing frames of a gap share one POC.
  make_dpb(8, 6);
  // frame_num 0 to 2 get POC 4 and 3 to 5 get POC 12, so there are three equal keys on each side
  // of POC 8. The sort must be stable for the order within each triple to be predictable.
  for (int fn = 0; fn < 6; ++fn) store(frame(fn < 3 ? 4 : 12, fn, true));
  current(B_SLICE, FRAME, 6, 8, 6, 6);
  build(init_ref_lists_b_slice);
  std::string nums0, nums1;
  for (int i = 0; i < 6; ++i) {
    nums0 += std::to_string(slice_->listX[0][i]->frame_num);
    nums1 += std::to_string(slice_->listX[1][i]->frame_num);
  }
  // The frame_num shows which frame is meant where the POC cannot. List 0 is the earlier triple
  // and then the later one, list 1 the reverse, each triple in storing order.
  EXPECT_EQ(nums0, "012345");
  EXPECT_EQ(nums1, "345012");
}

// ---------------------------------------------------------------- fields

class FieldListTest : public ListTest {
 protected:
  // Field pictures are possible only when frame_mbs_only_flag is 0, so the field tests change the
  // SPS before they store anything.
  void SetUp() override {
    ListTest::SetUp();
    sps_->frame_mbs_only_flag = 0;
  }
  // Stores a top field and then a bottom field with the same frame_num, the bottom one a POC
  // later. The two reference flags can differ, which leaves a frame with one usable field.
  void pair(int poc, int frame_num, bool top_ref = true, bool bottom_ref = true, int view = 0) {
    store(picture(TOP_FIELD, poc, frame_num, top_ref, view));
    store(picture(BOTTOM_FIELD, poc + 1, frame_num, bottom_ref, view));
  }
};

// Frames are visited by falling frame_num, taking fields in turn and starting with the parity of
// the current field. Frame 2 has no bottom field, so the first bottom comes from frame 1 (5b),
// then top 8t, bottom 1b, top 4t. The bottoms are used up and the remaining top 0t is appended.
TEST_F(FieldListTest, PBottomFieldAlternatesParitiesFromTheNewestFrame) {
  make_dpb(4, 3);
  pair(0, 0);
  pair(4, 1);
  store(picture(TOP_FIELD, 8, 2, true));  // first field of the current frame
  current(P_SLICE, BOTTOM_FIELD, 2, 9, 5);
  build(init_ref_lists_p_slice);
  EXPECT_EQ(list(0), "5b 8t 1b 4t 0t");
  // A field of the current parity has picture number 2 * frame_num_wrap + 1, one of the other
  // parity 2 * frame_num_wrap. So 5b has 2 * 1 + 1 = 3, 8t has 2 * 2 = 4 and 0t has 0.
  EXPECT_EQ(slice_->listX[0][0]->pic_num, 3);
  EXPECT_EQ(slice_->listX[0][1]->pic_num, 4);
  EXPECT_EQ(slice_->listX[0][4]->pic_num, 0);
}

// Each parity keeps its own position in the frame list. The top cursor takes 4t; the bottom cursor
// passes over frame_num 1, which has no bottom reference, and takes 1b; the top cursor then goes
// on to 0t.
TEST_F(FieldListTest, PTopFieldCursorsRunIndependently) {
  make_dpb(4, 3);
  pair(0, 0);
  pair(4, 1, true, false);  // the bottom field is no reference: two stores
  current(P_SLICE, TOP_FIELD, 2, 8, 4);
  build(init_ref_lists_p_slice);
  EXPECT_EQ(list(0), "4t 1b 0t");
  EXPECT_EQ(slice_->listX[0][0]->pic_num, 3);
}

// The long-term fields are alternated by the same rule, but as a separate group after all
// short-term fields. With index 0, the field of the current parity gets LongTermPicNum 2 * 0 + 1 =
// 1 and the other one 0.
TEST_F(FieldListTest, PFieldLongTermFieldsFollowTheShortTermOnes) {
  make_dpb(4, 3);
  StorablePicture* lt = idr(0);  // a long-term frame, split into its fields
  lt->long_term_reference_flag = 1;
  store(lt);
  pair(4, 1);
  current(P_SLICE, TOP_FIELD, 2, 8, 4);
  build(init_ref_lists_p_slice);
  EXPECT_EQ(list(0), "4t 5b 0t 1b");
  EXPECT_EQ(slice_->listX[0][2]->long_term_pic_num, 1);
  EXPECT_EQ(slice_->listX[0][3]->long_term_pic_num, 0);
}

// The frames are first ordered by POC around the current one, 4, 0, 16 for list 0 and 16, 4, 0 for
// list 1. Only then are their fields taken in turn, top first because the current field is a top
// field.
TEST_F(FieldListTest, BFieldListsByFrameStorePoc) {
  make_dpb(4, 3);
  pair(0, 0);
  pair(16, 1);
  pair(4, 2);
  current(B_SLICE, TOP_FIELD, 3, 8, 6, 6);
  build(init_ref_lists_b_slice);
  EXPECT_EQ(list(0), "4t 5b 0t 1b 16t 17b");
  EXPECT_EQ(list(1), "16t 17b 4t 5b 0t 1b");
}

// ---------------------------------------------------------------- inter-view references

TEST_F(ListTest, NonAnchorViewGetsTheBaseViewPictureAfterItsTemporalOnes) {
  // View 1 names view 0 as its non-anchor reference for list 0. View 0 has pictures at POC 0 and
  // POC 8, and only the one at the current POC 8 may enter; the temporal reference must be of view
  // 1 itself.
  views(2);
  refs(1, false, 0, {0});
  make_dpb(4, 2);
  store(inter_view(FRAME, 0, 0, 0));
  store(frame(0, 0, true, 1));
  store(inter_view(FRAME, 8, 1, 0));
  current(P_SLICE, FRAME, 1, 8, 3, 0, 1);
  build(init_ref_lists_p_slice_nonbase);
  EXPECT_EQ(list(0, -1, true), "1:0 0:8");
  EXPECT_EQ(slice_->num_interview_refs_l0, 1);
  ASSERT_NE(slice_->fs_listinterview0, nullptr);
  EXPECT_EQ(slice_->fs_listinterview0[0], dpb()->fs[2]);
  EXPECT_TRUE(placeholders_from(0, 2));
  // The flag is cleared in the frame store and the list built again, which shows that the builder
  // looks at the flag each time and not just at the view tables.
  dpb()->fs[2]->inter_view_flag[0] = 0;  // no longer an inter-view reference
  build(init_ref_lists_p_slice_nonbase);
  EXPECT_EQ(list(0, -1, true), "1:0");
}

// The table for list 0 names view 1 before view 0, yet the initial list has view 0 first because
// it was stored first. The table decides which views may enter, not their order.
TEST_F(ListTest, InterViewPicturesFollowTheStoringOrder) {
  views(3);
  refs(2, true, 0, {1, 0});
  refs(2, true, 1, {1});
  make_dpb(4, 2);
  store(inter_view(FRAME, 0, 0, 0));
  store(inter_view(FRAME, 0, 0, 1));
  current(B_SLICE, FRAME, 0, 0, 4, 4, 2);
  slice_->anchor_pic_flag = 1;
  build(init_ref_lists_b_slice_nonbase);
  EXPECT_EQ(list(0, -1, true), "0:0 1:0");
  EXPECT_EQ(list(1, -1, true), "1:0");
  EXPECT_EQ(slice_->num_interview_refs_l1, 1);
  // A non-anchor picture uses the non-anchor tables: none here.
  slice_->anchor_pic_flag = 0;
  build(init_ref_lists_b_slice_nonbase);
  EXPECT_EQ(slice_->listXsize[0], 0);
  EXPECT_EQ(slice_->num_interview_refs_l0, 0);
}

// The same slice is built with two settings of svc_extension_flag. With -1 it gets no inter-view
// entry, while flag 1 together with NAL unit type 21 brings in the picture of view 0.
TEST_F(ListTest, BaseSyntaxSlicesGetNoInterViewReferences) {
  views(2);
  refs(1, false, 0, {0});
  make_dpb(4, 2);
  store(inter_view(FRAME, 8, 0, 0));
  current(P_SLICE, FRAME, 0, 8, 1, 0, 1);
  slice_->svc_extension_flag = -1;
  build(init_ref_lists_p_slice_nonbase);
  EXPECT_EQ(slice_->listXsize[0], 0);
  slice_->svc_extension_flag = 1;  // 3D-video extension of NAL unit type 21
  slice_->nal_unit_type = 21;
  build(init_ref_lists_p_slice_nonbase);
  EXPECT_EQ(list(0, -1, true), "0:8");
}

// The subset SPS holds views 0 and 1, the slice claims view 6. The run ends with code 500, of
// which the process status keeps the low eight bits: 500 & 255 = 244.
TEST_F(ListTest, ViewMissingFromTheSubsetSpsEndsTheRun) {
  views(2);
  refs(1, false, 0, {0});
  make_dpb(4, 2);
  store(inter_view(FRAME, 8, 0, 0));
  current(P_SLICE, FRAME, 0, 8, 1, 0, 6);
  EXPECT_EXIT(build(init_ref_lists_p_slice_nonbase), testing::ExitedWithCode(500 & 255),
              "inter-view references of view_id 6: the view is not in the active subset SPS");
}

TEST_F(FieldListTest, InterViewFieldsAfterAFullFieldListStayInTheList) {
  // Sixteen stored frames and the current one need frame_num 0 to 16. Five bits give 32 values, so
  // nothing wraps; max_frame_num has to agree with the SPS field.
  sps_->log2_max_frame_num_minus4 = 1;
  vid_->max_frame_num = 32;
  views(3);
  refs(2, false, 0, {0, 1});
  make_dpb(16, 16);
  // Sixteen field pairs of view 2 already give 32 temporal fields, as many as the active count.
  // The two inter-view fields come on top of a full list.
  for (int fn = 0; fn < 16; ++fn) pair(4 * fn, fn, true, true, 2);
  store(inter_view(TOP_FIELD, 64, 0, 0));
  store(inter_view(TOP_FIELD, 64, 0, 1));
  current(P_SLICE, TOP_FIELD, 16, 64, 32, 0, 2);
  build(init_ref_lists_p_slice_nonbase);
  EXPECT_EQ(slice_->listXsize[0], 32);
  EXPECT_EQ(list(0, 2), "60t 61b");
  EXPECT_EQ(list(0, 32).find('-'), std::string::npos);
  // Both inter-view fields are counted although the list size stays at 32, and the entries from 32
  // on must be placeholders again.
  EXPECT_EQ(slice_->num_interview_refs_l0, 2);
  EXPECT_TRUE(placeholders_from(0, 32));
}

// View 0 has both fields of the same access unit in the buffer. A bottom field slice takes the
// bottom one alone, so a single entry is expected with two active.
TEST_F(FieldListTest, InterViewFieldOfTheSliceParity) {
  views(2);
  refs(1, false, 0, {0});
  make_dpb(4, 2);
  store(inter_view(TOP_FIELD, 8, 0, 0));
  store(inter_view(BOTTOM_FIELD, 9, 0, 0));
  current(P_SLICE, BOTTOM_FIELD, 0, 9, 2, 0, 1);
  build(init_ref_lists_p_slice_nonbase);
  EXPECT_EQ(list(0, -1, true), "0:9b");
}

// ---------------------------------------------------------------- concealment builder

TEST_F(ListTest, ConcealmentBuilderTakesFramesOfAnyView) {
  views(2);
  make_dpb(4, 2);
  store(frame(0, 0, true, 0));
  store(frame(4, 1, true, 0));
  current(P_SLICE, FRAME, 2, 8, 2, 0, 1);
  // build() is avoided here because it would rebuild the reference lists for view 1, the view of
  // the slice, and find no frames. The lists are left as view 0 filled them.
  rebuild_short_term_ref_list(dpb(), 0);  // the last view rebuilt
  rebuild_long_term_ref_list(dpb(), 0);
  // The regular builder drops the frames since their view differs from that of the slice.
  // init_lists_dec() takes the same frames without regard to the view, newest first.
  init_ref_lists_p_slice_nonbase(slice_);
  EXPECT_EQ(slice_->listXsize[0], 0);
  init_lists_dec(slice_);
  EXPECT_EQ(list(0, -1, true), "0:4 0:0");
  slice_->slice_type = I_SLICE;
  init_lists_dec(slice_);
  EXPECT_EQ(slice_->listXsize[0], 0);
}

// ---------------------------------------------------------------- MBAFF

TEST_F(FieldListTest, MbaffFieldListsInterleaveTheFieldsOfEachFrame) {
  make_dpb(4, 3);
  store(idr(0));
  store(frame(16, 1, true));
  // The frame lists are "0 16" for list 0 and "16 0" for list 1, the latter cut to one entry. They
  // differ, so no swap takes place.
  current(B_SLICE, FRAME, 2, 8, 2, 1);
  build(init_ref_lists_b_slice);
  build_mbaff_field_ref_lists(vid_, slice_);
  // Lists 2 and 3 are the field versions of list 0 and list 1 for top field macroblocks, 4 and 5
  // those for bottom field macroblocks. Each frame entry becomes two fields, so the sizes double:
  // 2 to 4 and 1 to 2.
  EXPECT_EQ(slice_->listXsize[2], 4);
  EXPECT_EQ(slice_->listXsize[4], 4);
  EXPECT_EQ(slice_->listXsize[3], 2);
  EXPECT_EQ(slice_->listXsize[5], 2);
  auto fields = [this](int l) {
    std::string s;
    for (int i = 0; i < slice_->listXsize[l]; ++i) {
      const StorablePicture* p = slice_->listX[l][i];
      if (!s.empty()) s += ' ';
      s += std::to_string(p->poc) + (p->structure == TOP_FIELD ? "t" : "b");
    }
    return s;
  };
  // Within each frame the field of the macroblock's own parity comes first: list 2 starts with 0t,
  // list 4 with 1b. The order of the frames is that of the frame list.
  EXPECT_EQ(fields(2), "0t 1b 16t 17b");
  EXPECT_EQ(fields(4), "1b 0t 17b 16t");
  EXPECT_EQ(fields(3), "16t 17b");
  EXPECT_EQ(fields(5), "17b 16t");
  for (int l = 2; l < 6; ++l) EXPECT_TRUE(placeholders_from(l, slice_->listXsize[l])) << l;
}

}  // namespace
