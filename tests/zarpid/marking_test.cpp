// Reference picture marking: IDR marking, the sliding window per view and
// the memory management control operations 0 to 6.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "decoder.h"
#include "dpb_test_util.h"
#include "mbuffer.h"

using ::testing::ExitedWithCode;
using zartest::DpbTest;

namespace {

class MarkingTest : public DpbTest {
 protected:
  // The first slice of the current picture, as IDR marking reads it.
  void first_slice(int svc_extension_flag, int nal_unit_type) {
    Slice*& s = vid_->ppSliceList[0];
    if (!s) s = malloc_slice_dec(inp_, vid_);
    s->svc_extension_flag = svc_extension_flag;
    s->nal_unit_type = nal_unit_type;
  }
  StorablePicture* long_term_idr() {
    StorablePicture* p = idr(0);
    p->long_term_reference_flag = 1;
    return p;
  }
};

// ---------------------------------------------------------------- sliding window

TEST_F(MarkingTest, SlidingWindowCountsLongTermFrames) {
  make_dpb(4, 2);
  store(long_term_idr());
  store(frame(4, 1, true));
  EXPECT_EQ(content(), "0l 4r");
  store(frame(8, 2, true));
  EXPECT_EQ(content(), "0l 4 8r");
}

TEST_F(MarkingTest, SlidingWindowStaysInItsView) {
  for (bool multiview : {true, false}) {
    two_views_of_profile(multiview);
    make_dpb(6, 2);
    store(frame(0, 0, true, 0));
    store(frame(0, 0, true, 1));
    store(frame(4, 1, true, 0));
    store(frame(4, 1, true, 1));
    store(frame(8, 2, true, 1));  // view 1's oldest goes, not view 0's
    EXPECT_EQ(content(TEXTURE_LAYER, true), "0:0r 1:0 0:4r 1:4r 1:8r") << multiview;
  }
}

TEST_F(MarkingTest, SlidingWindowOfNoReferenceFramesHoldsOne) {
  make_dpb(3, 0);
  store(idr(0));
  store(frame(4, 1, true));
  EXPECT_EQ(content(), "0 4r");
}

// ---------------------------------------------------------------- operations on frames

TEST_F(MarkingTest, OperationOneUnmarksAShortTermFrame) {
  make_dpb(6, 5);
  store(idr(0));
  store(frame(2, 1, true));
  store(frame(4, 2, true));
  StorablePicture* p = frame(6, 3, true);
  mmco(p, 1, 1);  // picNumX = 3 - 2 = 1
  mmco(p, 1, 9);  // names no picture: ignored
  store(p);
  EXPECT_EQ(content(), "0r 2 4r 6r");
  EXPECT_EQ(p->marking_commands, nullptr);
}

TEST_F(MarkingTest, OperationsTwoThreeAndFourOnLongTermFrames) {
  make_dpb(6, 5);
  store(long_term_idr());  // long-term index 0
  store(frame(2, 1, true));
  store(frame(4, 2, true));
  StorablePicture* p = frame(6, 3, true);
  mmco(p, 3, 1, 1);  // frame 1 becomes long-term index 1
  mmco(p, 3, 0, 2);  // frame 2 becomes long-term index 2
  store(p);
  EXPECT_EQ(content(), "0l 2l 4l 6r");
  EXPECT_EQ(dpb()->fs[1]->frame->long_term_pic_num, 1);
  EXPECT_EQ(dpb()->fs[2]->long_term_frame_idx, 2);

  StorablePicture* q = frame(8, 4, true);
  mmco(q, 2, 0);  // long-term pic num 0
  mmco(q, 4, 2);  // indices above 1 go
  store(q);
  EXPECT_EQ(content(), "0 2l 4 6r 8r");
  EXPECT_EQ(dpb()->max_long_term_frame_idx[0], 1);

  // Index 1 again: the frame that held it is unmarked first.
  StorablePicture* r = frame(10, 5, true);
  mmco(r, 3, 1, 1);  // frame 3 (POC 6)
  store(r);
  EXPECT_EQ(content(), "0 2 4 6l 8r 10r");
}

TEST_F(MarkingTest, OperationFiveEmptiesTheViewAndResetsTheCounts) {
  make_dpb(4, 3);
  store(long_term_idr());
  store(frame(4, 1, true));
  store(frame(2, 2, false));
  StorablePicture* p = frame(10, 3, true);  // top 10, bottom 11
  mmco(p, 5);
  store(p);
  EXPECT_TRUE(vid_->prev_pic_had_mmco5[TEXTURE_LAYER]);
  EXPECT_EQ(p->top_poc, 0);
  EXPECT_EQ(p->bottom_poc, 1);
  EXPECT_EQ(p->poc, 0);
  EXPECT_EQ(p->frame_poc, 10);
  EXPECT_EQ(p->frame_num, 0);
  EXPECT_EQ(p->pic_num, 0);
  EXPECT_EQ(content(), "0r");  // everything before was written and left
  EXPECT_EQ(dpb()->max_long_term_frame_idx[0], -1);
  EXPECT_EQ(dpb()->last_written_poc, INT_MIN);
  store(frame(4, 1, false));  // the next picture clears the flag
  EXPECT_FALSE(vid_->prev_pic_had_mmco5[TEXTURE_LAYER]);
}

TEST_F(MarkingTest, OperationSixMarksTheCurrentFrame) {
  make_dpb(4, 3);
  store(long_term_idr());
  StorablePicture* p = frame(4, 1, true);
  mmco(p, 6, 0);  // takes index 0 from the IDR frame
  store(p);
  EXPECT_EQ(content(), "0 4l");
  EXPECT_EQ(dpb()->fs[1]->long_term_frame_idx, 0);
}

TEST_F(MarkingTest, LongTermAssignmentThatFindsNothingWarns) {
  make_dpb(4, 3);
  store(idr(0));
  StorablePicture* p = frame(4, 1, true);
  mmco(p, 3, 5, 0);  // picNumX -5: no such frame
  testing::internal::CaptureStdout();
  store(p);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning: reference frame for long term marking not found\n");
  EXPECT_EQ(content(), "0r 4r");
}

TEST_F(MarkingTest, RefusedOperations) {
  make_dpb(4, 2);
  store(idr(0));
  StorablePicture* p = frame(4, 1, true);
  mmco(p, 0);
  mmco(p, 1, 0);
  EXPECT_EXIT(store(p), ExitedWithCode(500 & 255),
              "memory_management_control_operation = 0 not last operation in buffer");
  StorablePicture* q = frame(4, 1, true);
  mmco(q, 7);
  EXPECT_EXIT(store(q), ExitedWithCode(500 & 255),
              "invalid memory_management_control_operation in buffer");
  store(frame(2, 1, true));
  dpb()->num_ref_frames = 1;
  StorablePicture* r = frame(6, 2, true);
  mmco(r, 6, 0);
  EXPECT_EXIT(store(r), ExitedWithCode(500 & 255),
              "Max. number of reference frames exceeded. Invalid stream.");
  free_storable_picture_dec(p);
  free_storable_picture_dec(q);
  free_storable_picture_dec(r);
}

// ---------------------------------------------------------------- operations on fields

class FieldMarkingTest : public MarkingTest {
 protected:
  void SetUp() override {
    MarkingTest::SetUp();
    sps_->frame_mbs_only_flag = 0;
  }
  // A reference field pair of frame_num n, POCs 4n and 4n + 1.
  void field_pair(int n) {
    store(picture(TOP_FIELD, 4 * n, n, true));
    store(picture(BOTTOM_FIELD, 4 * n + 1, n, true));
  }
  // Picture numbers of the stored pair of frame_num n for a current top field.
  void number_for_top_field(int pos, int n) {
    dpb()->fs[pos]->top_field->pic_num = 2 * n + 1;
    dpb()->fs[pos]->bottom_field->pic_num = 2 * n;
  }
};

TEST_F(FieldMarkingTest, OperationOneUnmarksOneField) {
  make_dpb(4, 3);
  field_pair(1);
  number_for_top_field(0, 1);
  StorablePicture* p = picture(TOP_FIELD, 8, 2, true);
  mmco(p, 1, 1);  // CurrPicNum 5: picNumX 3, the top field of frame 1
  store(p);
  const FrameStore* fs = dpb()->fs[0];
  EXPECT_EQ(fs->is_reference, 2);
  EXPECT_FALSE(fs->top_field->marked_reference);
  EXPECT_TRUE(fs->bottom_field->marked_reference);
  EXPECT_FALSE(fs->frame->marked_reference);
}

TEST_F(FieldMarkingTest, OperationThreeKeepsThePartnerFieldLongTerm) {
  make_dpb(4, 3);
  field_pair(1);
  number_for_top_field(0, 1);
  StorablePicture* p = picture(TOP_FIELD, 8, 2, true);
  mmco(p, 3, 2, 2);  // picNumX 2: the bottom field of frame 1, index 2
  mmco(p, 3, 1, 2);  // picNumX 3: its top field, the same index
  testing::internal::CaptureStdout();
  store(p);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const FrameStore* fs = dpb()->fs[0];
  EXPECT_EQ(fs->is_long_term, 3);
  EXPECT_EQ(fs->long_term_frame_idx, 2);
  EXPECT_EQ(fs->top_field->long_term_pic_num, 5);  // same parity as the current field
  EXPECT_EQ(fs->bottom_field->long_term_pic_num, 4);
  EXPECT_TRUE(fs->frame->is_long_term);
  EXPECT_EQ(fs->frame->long_term_frame_idx, 2);
}

TEST_F(FieldMarkingTest, OperationTwoUnmarksOneLongTermField) {
  make_dpb(4, 3);
  field_pair(1);
  number_for_top_field(0, 1);
  StorablePicture* p = picture(TOP_FIELD, 8, 2, true);
  mmco(p, 3, 2, 0);
  mmco(p, 3, 1, 0);
  store(p);
  dpb()->fs[0]->top_field->long_term_pic_num = 0;  // for a current bottom field
  dpb()->fs[0]->bottom_field->long_term_pic_num = 1;
  StorablePicture* q = picture(BOTTOM_FIELD, 9, 2, true);
  mmco(q, 2, 1);  // the bottom field of frame 1
  store(q);
  const FrameStore* fs = dpb()->fs[0];
  EXPECT_EQ(fs->is_reference, 1);
  EXPECT_EQ(fs->is_long_term, 1);
  EXPECT_FALSE(fs->frame->is_long_term);
  EXPECT_EQ(dpb()->fs[1]->is_used, 3);  // q paired with p
}

TEST_F(FieldMarkingTest, OperationSixOnBothFieldsOfAFrame) {
  make_dpb(4, 3);
  StorablePicture* top = picture(TOP_FIELD, 4, 1, true);
  mmco(top, 6, 0);
  store(top);
  StorablePicture* bottom = picture(BOTTOM_FIELD, 5, 1, true);
  mmco(bottom, 6, 0);  // the first field of the same frame keeps index 0
  store(bottom);
  EXPECT_EQ(content(), "4l");
  EXPECT_EQ(dpb()->fs[0]->is_long_term, 3);
  EXPECT_TRUE(dpb()->fs[0]->frame->is_long_term);
}

TEST_F(FieldMarkingTest, LongTermFieldThatIsMissingEndsTheRun) {
  make_dpb(4, 3);
  field_pair(1);
  number_for_top_field(0, 1);
  StorablePicture* p = picture(TOP_FIELD, 8, 2, true);
  mmco(p, 3, 0, 0);  // picNumX 4: no such field
  EXPECT_EXIT(store(p), ExitedWithCode(200), "field for long term marking not found");
  free_storable_picture_dec(p);
}

// ---------------------------------------------------------------- IDR pictures

TEST_F(MarkingTest, IdrWithoutOutputDropsTheBaseViewOnly) {
  two_views_of_profile(true);
  make_dpb(3, 2);
  store(frame(0, 0, true, 0));
  store(frame(0, 0, true, 1));
  store(frame(4, 1, true, 0));
  store(frame(4, 1, true, 1));
  first_slice(-1, 5);  // a plain IDR unit of the base view
  StorablePicture* p = idr(8, 0);
  p->no_output_of_prior_pics_flag = 1;
  store(p);
  EXPECT_EQ(content(TEXTURE_LAYER, true), "1:0r 1:4r 0:8r");
  EXPECT_EQ(dpb()->last_written_poc, INT_MIN);  // nothing was written

  first_slice(0, 20);  // with the multiview header extension: all views go
  StorablePicture* q = idr(12, 0);
  q->no_output_of_prior_pics_flag = 1;
  store(q);
  EXPECT_EQ(content(TEXTURE_LAYER, true), "0:12r");
}

TEST_F(MarkingTest, IdrWritesThePriorPictures) {
  for (bool multiview : {true, false}) {
    two_views_of_profile(multiview);
    make_dpb(6, 2);
    store(frame(0, 0, true, 0));
    store(frame(0, 0, true, 1));
    store(frame(4, 1, false, 1));
    store(long_term_idr());
    // Multiview: every view is written and leaves; otherwise the base view.
    EXPECT_EQ(content(TEXTURE_LAYER, true), multiview ? "0:0l" : "1:0r 1:4 0:0l") << multiview;
    EXPECT_EQ(dpb()->max_long_term_frame_idx[0], 0);
  }
}

TEST_F(MarkingTest, IdrOfAnotherViewLeavesTheBufferAlone) {
  two_views_of_profile(true);
  make_dpb(3, 2);
  store(frame(0, 0, true, 0));
  store(frame(4, 1, true, 1));
  store(idr(8, 1));
  EXPECT_EQ(content(TEXTURE_LAYER, true), "0:0r 1:4r 1:8r");
}

}  // namespace
