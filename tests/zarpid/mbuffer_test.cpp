// Decoded picture buffer: size, set-up, storing with field pairing and
// direct output, bumping, frame/field conversion, frame_num gaps.
#include "mbuffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "dpb_test_util.h"
#include "fatal.h"

using ::testing::ExitedWithCode;
using zartest::DpbTest;

namespace {

// ---------------------------------------------------------------- size

struct SizeCase {
  // Label of the row; the size test streams it after a mismatch, since its rows share one
  // EXPECT_EQ.
  const char* what;
  int level, profile, constrained_set3;
  int width_mbs, height_map_units, frame_mbs_only;
  int vui_frames;  // -1: no bitstream restriction
  int expected;
};

// Builds the smallest parameter set the size calculation can work on. The memset leaves the flags
// that are not set here at 0, so the VUI limit takes part only when vui_frames is 0 or more. The
// table gives real counts while the syntax elements hold the count minus 1, hence the
// subtractions.
SeqParamSet size_sps(const SizeCase& c) {
  SeqParamSet s;
  memset(&s, 0, sizeof s);
  s.is_valid = 1;
  s.level_idc = c.level;
  s.profile_idc = c.profile;
  s.constrained_set3_flag = c.constrained_set3;
  s.pic_width_in_mbs_minus1 = (unsigned)c.width_mbs - 1;
  s.pic_height_in_map_units_minus1 = (unsigned)c.height_map_units - 1;
  s.frame_mbs_only_flag = c.frame_mbs_only;
  if (c.vui_frames >= 0) {
    s.vui_parameters_present_flag = 1;
    s.vui_seq_parameters.bitstream_restriction_flag = 1;
    s.vui_seq_parameters.max_dec_frame_buffering = (unsigned)c.vui_frames;
  }
  return s;
}

// The expected values are the level's capacity in macroblocks divided by the frame size, rounded
// down and kept within 1 to 16. 1080p is 120 * 68 = 8160 macroblocks: level 4 holds 32768, which
// gives 4; level 5.1 holds 184320, which gives 22 and is capped to 16; level 1 holds 396, which
// gives 0 and is raised to 1. In the interlaced row 18 map units stand for 36 macroblock rows, so
// 8100 / (45 * 36) = 5.
TEST(DpbSize, FramesOfTheLevel) {
  const SizeCase cases[] = {
      {"1080p at level 4", 40, 100, 0, 120, 68, 1, -1, 4},
      {"1080p at level 5.1, capped", 51, 100, 0, 120, 68, 1, -1, 16},
      {"level 1b in Main", 11, 77, 1, 11, 9, 1, -1, 4},
      {"level 1.1 in High", 11, 100, 1, 11, 9, 1, -1, 9},
      {"interlaced map units count twice", 30, 100, 0, 45, 18, 0, -1, 5},
      {"VUI max_dec_frame_buffering", 30, 100, 0, 2, 2, 1, 3, 3},
      {"VUI max_dec_frame_buffering 0", 30, 100, 0, 2, 2, 1, 0, 1},
      {"frame larger than the level's buffer", 10, 66, 0, 120, 68, 1, -1, 1},
  };
  for (const SizeCase& c : cases) {
    const SeqParamSet s = size_sps(c);
    EXPECT_EQ(compute_dpb_size_dec(&s), c.expected) << c.what;
  }
}

// Level 4 holds 4 frames of this size, so a VUI value of 5 is refused rather than clipped. A
// process status keeps only its low 8 bits, so an exit code of 500 arrives as 500 & 255 = 244.
TEST(DpbSize, RefusedSizes) {
  SeqParamSet s = size_sps({"", 40, 100, 0, 120, 68, 1, 5, 0});
  EXPECT_EXIT(compute_dpb_size_dec(&s), ExitedWithCode(500 & 255),
              "max_dec_frame_buffering larger than MaxDpbSize");
  s = size_sps({"", 7, 100, 0, 2, 2, 1, -1, 0});
  EXPECT_EXIT(compute_dpb_size_dec(&s), ExitedWithCode(500 & 255), "undefined level");
}

// The maximum grows step by step in one table: invalid entries do not count, so the cleared table
// gives 0, and each later step adds an entry or changes one.
TEST_F(DpbTest, LargestSizeOverAllSequenceParameterSets) {
  memset(vid_->sps_table, 0, sizeof vid_->sps_table);
  EXPECT_EQ(compute_max_dpb_size_all_sps(vid_), 0);
  vid_->sps_table[3].is_valid = 1;
  vid_->sps_table[3].dpb_size_frames = 0;  // raised to 1
  EXPECT_EQ(compute_max_dpb_size_all_sps(vid_), 1);
  vid_->sps_table[1].is_valid = 1;
  vid_->sps_table[1].dpb_size_frames = 7;
  vid_->sps_table[1].vui_parameters_present_flag = 1;
  vid_->sps_table[1].vui_seq_parameters.bitstream_restriction_flag = 1;
  vid_->sps_table[1].vui_seq_parameters.max_dec_frame_buffering = 5;
  // The VUI value 5 replaces the set's own 7 and beats the 1 of entry 3.
  EXPECT_EQ(compute_max_dpb_size_all_sps(vid_), 5);
  SubsetSeqParamSet* sub = &vid_->subset_sps_table[2];
  sub->valid = 1;
  sub->sps.is_valid = 1;
  sub->sps.seq_parameter_set_id = 2;
  sub->sps.dpb_size_frames = 9;
  // The subset table is searched too; its entry has no VUI restriction, so its 9 counts as it is.
  EXPECT_EQ(compute_max_dpb_size_all_sps(vid_), 9);
  // 8 exceeds the 7 frames of its own set. That ends the run even though the overall maximum, 9,
  // would be larger.
  vid_->sps_table[1].vui_seq_parameters.max_dec_frame_buffering = 8;
  EXPECT_EXIT(compute_max_dpb_size_all_sps(vid_), ExitedWithCode(500 & 255),
              "max_dec_frame_buffering larger than MaxDpbSize");
}

// ---------------------------------------------------------------- set-up

TEST_F(DpbTest, SetUpForOneViewAndForSeveral) {
  make_dpb(3, 2);
  DecodedPictureBuffer* d = dpb();
  EXPECT_TRUE(d->initialised);
  EXPECT_EQ(d->size, 3u);
  EXPECT_EQ(d->used_count, 0u);
  EXPECT_EQ(d->num_ref_frames, 2);
  // INT_MIN lies below every other POC, so the ascending-order check cannot reject the first
  // picture written.
  EXPECT_EQ(d->last_written_poc, INT_MIN);
  EXPECT_EQ(d->last_written_view_id, -1);
  for (unsigned int i = 0; i < d->size; ++i) EXPECT_EQ(d->fs[i]->view_id, -1);
  // The placeholder is its own frame and its own top field, so code following these links from it
  // stays on a valid picture.
  StorablePicture* placeholder = vid_->placeholder_picture[TEXTURE_LAYER];
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(placeholder->frame, placeholder);
  EXPECT_EQ(placeholder->top_field, placeholder);

  // Two views of a multiview profile: views * size + 2.
  two_views_of_profile(true);
  make_dpb(3, 2);
  EXPECT_EQ(dpb()->size, 8u);
}

// Five reference frames against a level size of 4. The exit code is 1000 here, which arrives as
// 1000 & 255 = 232.
TEST_F(DpbTest, MoreReferenceFramesThanTheLevelHoldsIsRefused) {
  sps_->dpb_size_frames = 4;
  EXPECT_EXIT(make_dpb(4, 5), ExitedWithCode(1000 & 255),
              "DPB size at specified level is smaller than the specified number of reference "
              "frames");
}

// Checks that a second initialisation moves the stored frames into the larger buffer, and that a
// later, smaller requirement leaves the size alone.
TEST_F(DpbTest, EnlargingKeepsTheContentAndNeverShrinks) {
  make_dpb(2, 2);
  store(idr(0));
  store(frame(4, 1, true));
  // As the tests use it, this string lists the stores in buffer order: the POC, then r for a
  // short-term or l for a long-term reference, w once written, and t or b when only one field is
  // present. With true as second argument the view id comes first, as in 1:0.
  EXPECT_EQ(content(), "0r 4r");
  two_views(true);
  sps_->profile_idc = 118;
  re_init_dpb(vid_, dpb());  // 2 * 2 + 2
  EXPECT_EQ(dpb()->size, 6u);
  EXPECT_EQ(content(), "0r 4r");
  store(frame(2, 2, false));  // room now: stored, not written
  EXPECT_EQ(content(), "0r 4r 2");
  sps_->profile_idc = 100;
  sps_->vui_seq_parameters.max_dec_frame_buffering = 1;
  re_init_dpb(vid_, dpb());
  EXPECT_EQ(dpb()->size, 6u);
}

// ---------------------------------------------------------------- output order

TEST_F(DpbTest, NonReferencePicturesAndBumping) {
  make_dpb(2, 2);
  store(idr(0));
  store(frame(6, 1, true));
  EXPECT_EQ(content(), "0r 6r");
  // Full: POC 0 is written to make room; B 2 is then below every unwritten
  // frame and leaves at once, as does B 4.
  store(frame(2, 2, false));
  EXPECT_EQ(content(), "0rw 6r");
  // B 2 has left as well, yet this is still 0: direct output of a picture that was never stored
  // does not move last_written_poc.
  EXPECT_EQ(dpb()->last_written_poc, 0);
  store(frame(4, 2, false));
  EXPECT_EQ(content(), "0rw 6r");
  // The sliding window frees POC 0, which is already written: it goes.
  store(frame(12, 2, true));
  EXPECT_EQ(content(), "6r 12r");
  // B 8 is above POC 6: 6 is written first (bumping), then B 8 leaves.
  store(frame(8, 3, false));
  EXPECT_EQ(content(), "6rw 12r");
  EXPECT_EQ(dpb()->last_written_poc, 6);
  // POC 6 is still in the buffer as a reference but was written before, so the flush writes 12
  // alone.
  EXPECT_EQ(flush_order(), "12");
}

TEST_F(DpbTest, StoredPicturesLeaveInPocOrder) {
  make_dpb(4, 4);
  store(idr(0));
  store(frame(8, 1, true));
  store(frame(4, 2, true));
  store(frame(2, 3, false));
  EXPECT_EQ(content(), "0r 8r 4r 2");
  // Full and above POC 0: 0 is written but stays a reference, so 2 is
  // written next and leaves, which makes room for 6.
  store(frame(6, 3, false));
  EXPECT_EQ(content(), "0rw 8r 4r 6");
  EXPECT_EQ(dpb()->last_written_poc, 2);
  // 0 and 2 are already out; the rest leaves by POC, not in the stored order 8, 4, 6.
  EXPECT_EQ(flush_order(), "4 6 8");
}

TEST_F(DpbTest, NonReferencePictureBelowItsViewIsWrittenAtOnce) {
  two_views(false);
  make_dpb(3, 2);
  store(frame(0, 0, false, 1));
  store(frame(2, 0, false, 1));
  store(frame(4, 0, true, 0));
  EXPECT_EQ(content(TEXTURE_LAYER, true), "1:0 1:2 0:4r");
  // View 1 still has frames to write; view 0's picture is below its view.
  store(frame(1, 1, false, 0));
  // The comparison is made within view 0 alone: 1 is below its only unwritten POC, 4, so the
  // picture leaves directly although view 1 still holds POC 0.
  EXPECT_EQ(content(TEXTURE_LAYER, true), "1:0 1:2 0:4r");
  EXPECT_EQ(dpb()->last_written_poc, INT_MIN);
}

TEST_F(DpbTest, FullOfOtherViewsWritesTheirSmallestPoc) {
  two_views(false);
  make_dpb(2, 2);
  store(frame(4, 0, false, 1));
  store(frame(2, 0, false, 1));
  // Nothing of view 0 to write: view 1's POC 2 goes and makes room.
  store(frame(0, 0, true, 0));
  EXPECT_EQ(content(TEXTURE_LAYER, true), "1:4 0:0r");
  EXPECT_EQ(dpb()->last_written_poc, 2);
  EXPECT_EQ(dpb()->last_written_view_id, 1);
}

// Both stores end up holding long-term references, which the sliding window does not drop. Writing
// them frees no store, so the third frame finds neither room nor anything left to write.
TEST_F(DpbTest, FullOfLongTermFramesEndsWithAMessage) {
  make_dpb(2, 2);
  StorablePicture* first = idr(0);
  first->long_term_reference_flag = 1;
  store(first);
  StorablePicture* second = frame(2, 1, true);
  second->adaptive_ref_pic_buffering_flag = 1;
  second->marking_commands = (MarkingCommand*)calloc(1, sizeof(MarkingCommand));
  // Operation 6 marks the current picture itself as long-term, here with index 1, because the
  // first frame is long-term already.
  second->marking_commands->memory_management_control_operation = 6;
  second->marking_commands->long_term_frame_idx = 1;
  store(second);
  EXPECT_EQ(content(), "0l 2l");
  EXPECT_EXIT(store(frame(4, 2, true)), ExitedWithCode(150), "no frames for output available");
}

TEST_F(DpbTest, FlushWritesTheViewAndKeepsTheOthers) {
  two_views(false);
  make_dpb(4, 2);
  store(frame(8, 0, true, 0));
  store(frame(2, 0, true, 1));
  store(frame(4, 1, true, 0));
  flush_dpb_frames(dpb(), 0);  // 4 before 8, or the order check stops
  EXPECT_EQ(content(TEXTURE_LAYER, true), "1:2r");
  // Flushing also resets the order check, so the next picture may start again from a low POC.
  EXPECT_EQ(dpb()->last_written_poc, INT_MIN);
  // View id -1 stands for all views, so view 1's frame goes too.
  flush_dpb_frames(dpb(), -1);
  EXPECT_EQ(dpb()->used_count, 0u);
}

TEST_F(DpbTest, BufferErrors) {
  make_dpb(4, 1);
  EXPECT_EXIT(output_smallest_poc_frame(dpb(), 0), ExitedWithCode(150),
              "Cannot output frame, DPB empty.");
  store(frame(4, 1, false));
  DecodedPictureBuffer* d = dpb();
  // The remembered POC 10 belongs to view 0, the view of the stored frame, so writing its POC 4
  // would go backwards.
  d->last_written_poc = 10;
  d->last_written_view_id = 0;
  EXPECT_EXIT(output_smallest_poc_frame(d, 0), ExitedWithCode(150),
              "output POC must be in ascending order");
  d->fs[0]->is_used = 5;
  EXPECT_EXIT(remove_frame_store_dec(d, 0), ExitedWithCode(500 & 255), "invalid frame store type");
  // The failing call ran in the death test's child process, so this process still has the bad
  // value in the store; 3, both fields present, is put back.
  d->fs[0]->is_used = 3;
}

// Two separate limits: two short-term frames may not share a frame_num (both have 1 here), and the
// references may not outnumber num_ref_frames.
TEST_F(DpbTest, ReferenceErrors) {
  make_dpb(4, 4);
  store(frame(0, 1, true));
  EXPECT_EXIT(store(frame(2, 1, true)), ExitedWithCode(500 & 255),
              "duplicate frame_num in short-term reference picture buffer");
  make_dpb(4, 1);
  StorablePicture* lt = idr(0);
  lt->long_term_reference_flag = 1;
  store(lt);
  // One long-term frame fills num_ref_frames 1; the window finds no
  // short-term frame to drop.
  EXPECT_EXIT(store(frame(2, 1, true)), ExitedWithCode(500 & 255),
              "Max. number of reference frames exceeded. Invalid stream.");
}

// ---------------------------------------------------------------- fields

class FieldDpbTest : public DpbTest {
 protected:
  // The base set-up comes first because it provides sps_. The flag has to be 0 before a test calls
  // make_dpb, so that field pictures are allowed and stored frames are split into fields.
  void SetUp() override {
    DpbTest::SetUp();
    sps_->frame_mbs_only_flag = 0;
  }
};

TEST_F(FieldDpbTest, SecondFieldPairsWithTheFirst) {
  make_dpb(3, 2);
  store(picture(TOP_FIELD, 4, 1, true));
  EXPECT_EQ(content(), "4tr");
  // The store with a lone first field is remembered here until its second field arrives; after
  // pairing the pointer is null again.
  EXPECT_EQ(dpb()->pending_field_store, dpb()->fs[0]);
  store(picture(BOTTOM_FIELD, 5, 1, true));
  EXPECT_EQ(content(), "4r");
  const FrameStore* fs = dpb()->fs[0];
  // One bit per field: 1 for the top, 2 for the bottom, so 3 means both are present, and likewise
  // both are references in is_reference.
  EXPECT_EQ(fs->is_used, 3);
  EXPECT_EQ(fs->is_reference, 3);
  EXPECT_EQ(dpb()->pending_field_store, nullptr);
  ASSERT_NE(fs->frame, nullptr);
  // The combined frame takes the smaller field POC, min(4, 5) = 4.
  EXPECT_EQ(fs->frame->poc, 4);
  EXPECT_EQ(fs->frame->top_poc, 4);
  EXPECT_EQ(fs->frame->bottom_poc, 5);
  EXPECT_TRUE(fs->frame->marked_reference);
  EXPECT_EQ(fs->frame->coded_as_frame, 0);
  EXPECT_EQ(fs->frame->top_field, fs->top_field);
  EXPECT_EQ(fs->top_field->bottom_field, fs->bottom_field);
  EXPECT_EQ(fs->bottom_field->frame, fs->frame);
}

// The first two fields agree in frame_num and have opposite parity, but one is a reference and the
// other is not, so each takes a store of its own. The later pair shares the third store, which
// makes three.
TEST_F(FieldDpbTest, FieldsPairOnlyWithTheSameReferenceState) {
  make_dpb(3, 2);
  store(picture(TOP_FIELD, 4, 1, true));
  store(picture(BOTTOM_FIELD, 5, 1, false));
  EXPECT_EQ(content(), "4tr 5b");
  store(picture(TOP_FIELD, 8, 2, false));
  store(picture(BOTTOM_FIELD, 9, 2, false));  // non-reference fields pair too
  EXPECT_EQ(dpb()->used_count, 3u);
  EXPECT_EQ(dpb()->fs[2]->is_used, 3);
}

// The fields arrive as top 0, top 1, bottom 0, bottom 1. Each bottom field must find the store of
// its own view, not the one filled last.
TEST_F(FieldDpbTest, FieldOfAnotherViewBetweenTheTwoFields) {
  two_views_of_profile(true);
  make_dpb(3, 2);
  store(picture(TOP_FIELD, 4, 1, true, 0));
  store(picture(TOP_FIELD, 4, 1, true, 1));
  store(picture(BOTTOM_FIELD, 5, 1, true, 0));
  store(picture(BOTTOM_FIELD, 5, 1, true, 1));
  EXPECT_EQ(content(TEXTURE_LAYER, true), "0:4r 1:4r");
  EXPECT_EQ(dpb()->fs[0]->is_used, 3);
  EXPECT_EQ(dpb()->fs[1]->is_used, 3);
}

// Each luma row is filled with its own number and each motion vector is 10 * row + column, so a
// copied value tells where it came from.
TEST_F(FieldDpbTest, FrameSplitsIntoFieldsAndFieldsCombine) {
  make_dpb(3, 2);
  StorablePicture* f = frame(4, 1, true);
  for (int r = 0; r < f->luma_height; ++r) memset(f->luma_plane[r], r, (size_t)f->luma_width);
  for (int r = 0; r < f->chroma_height; ++r) memset(f->chroma_planes[1][r], 100 + r, 16);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) f->motion_records[r][c].mv[0].mv_x = (int16_t)(10 * r + c);
  store(f);
  const FrameStore* fs = dpb()->fs[0];
  ASSERT_NE(fs->top_field, nullptr);
  const StorablePicture* top = fs->top_field;
  const StorablePicture* bottom = fs->bottom_field;
  EXPECT_EQ(top->luma_height, 16);
  EXPECT_EQ(top->poc, 4);
  EXPECT_EQ(bottom->poc, 5);
  EXPECT_TRUE(top->coded_as_frame);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(top->luma_plane[i][7], 2 * i);
    EXPECT_EQ(bottom->luma_plane[i][31], 2 * i + 1);
  }
  EXPECT_EQ(bottom->chroma_planes[1][3][0], 100 + 7);
  // Field block (j, i) takes frame block (2 RSD(j), RSD(i)).
  EXPECT_EQ(top->motion_records[1][1].mv[0].mv_x, 0);      // frame (0, 0)
  // RSD(2) and RSD(3) are both 3, so field block (2, 3) reads frame row 2 * 3 = 6, column 3, which
  // holds 63. In the line above, RSD(1) is 0 and leads to frame block (0, 0).
  EXPECT_EQ(bottom->motion_records[2][3].mv[0].mv_x, 63);  // frame (6, 3)

  // The bottom field has the lower POC here, so taking the top field's POC for the frame would be
  // noticed.
  StorablePicture* t = picture(TOP_FIELD, 8, 2, true);
  StorablePicture* b = picture(BOTTOM_FIELD, 7, 2, true);
  for (int r = 0; r < 16; ++r) {
    memset(t->luma_plane[r], 10, 32);
    memset(b->luma_plane[r], 20, 32);
  }
  t->motion_records[1][2].mv[0].mv_x = 5;
  b->motion_records[1][2].mv[0].mv_x = 6;
  store(t);
  store(b);
  const StorablePicture* combined = dpb()->fs[1]->frame;
  ASSERT_NE(combined, nullptr);
  EXPECT_EQ(combined->poc, 7);  // the smaller field POC
  EXPECT_EQ(combined->top_poc, 8);
  EXPECT_EQ(combined->bottom_poc, 7);
  for (int r = 0; r < 32; ++r) EXPECT_EQ(combined->luma_plane[r][5], r % 2 ? 20 : 10);
  // Combining interleaves the motion rows: field row 1 goes to frame row 2 from the top field and
  // to row 3 from the bottom field. The column stays 2, without the RSD mapping used for
  // splitting.
  EXPECT_EQ(combined->motion_records[2][2].mv[0].mv_x, 5);
  EXPECT_EQ(combined->motion_records[3][2].mv[0].mv_x, 6);
}

// ---------------------------------------------------------------- gaps and links

TEST_F(DpbTest, FrameNumGapIsFilledWithNonExistingFrames) {
  make_dpb(4, 2);
  store(idr(0));
  vid_->prev_ref_frame_num = 0;
  Slice* s = malloc_slice_dec(inp_, vid_);
  s->active_sps = sps_;
  s->p_Dpb = dpb();
  s->frame_num = 4;
  s->view_id = 0;
  s->delta_pic_order_cnt[0] = 3;
  s->top_poc = s->bottom_poc = s->frame_poc = 6;
  testing::internal::CaptureStdout();
  insert_gap_frames(vid_, s);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "A gap in frame number is found, try to fill it.\n");
  // The slice's own frame_num and POC delta must be as before the call, since its decoding
  // continues with them after the gap is filled.
  EXPECT_EQ(s->frame_num, 4u);
  EXPECT_EQ(s->delta_pic_order_cnt[0], 3);
  EXPECT_EQ(vid_->prev_ref_frame_num, 3u);
  // Frames 1, 2 and 3 in order; each went through the sliding window.
  const DecodedPictureBuffer* d = dpb();
  ASSERT_EQ(d->used_count, 4u);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(d->fs[i]->frame_num, i);
    EXPECT_TRUE(d->fs[i]->frame->non_existing);
    EXPECT_TRUE(d->fs[i]->is_output);
  }
  // The gap frames take POC 6 from the slice and count as written from the start. With two
  // reference frames allowed, 2 and 3 push out 0 and 1. Frame 0 stays because it still waits for
  // output; frame 1 stays because no later store has needed its room yet.
  EXPECT_EQ(content(), "0 6w 6rw 6rw");
  free_slice_dec(s);
}

// A gap longer than the buffer: only the last frames of it are made, and the
// buffer ends as when every frame of the gap is stored one by one (texture:
// frame by frame, depth: one long gap).
TEST_F(DpbTest, LongFrameNumGapEndsAsWhenFilledFrameByFrame) {
  // Leaves room for frame_num 201 without wrapping round to 0.
  vid_->max_frame_num = 256;
  std::string frame_nums[NUM_LAYERS];
  testing::internal::CaptureStdout();
  for (int layer : {TEXTURE_LAYER, DEPTH_LAYER}) {
    make_dpb(4, 2, layer);
    store(idr(0), layer);
    store(frame(4, 1, false), layer);  // waits for output
    // Both layers use this one counter, so the depth pass has to start from 0 again after the
    // texture pass has left it at 200.
    vid_->prev_ref_frame_num = 0;
    Slice* s = malloc_slice_dec(inp_, vid_);
    s->active_sps = sps_;
    s->p_Dpb = dpb(layer);
    s->layer = layer;
    s->view_id = 0;
    s->top_poc = s->bottom_poc = s->frame_poc = 6;
    if (layer == TEXTURE_LAYER) {
      for (unsigned int n = 1; n <= 200; ++n) {
        // The previous call left prev_ref_frame_num at n - 1, so a slice numbered n + 1 misses
        // exactly frame n.
        s->frame_num = n + 1;
        insert_gap_frames(vid_, s);
      }
    } else {
      s->frame_num = 201;
      insert_gap_frames(vid_, s);
    }
    EXPECT_EQ(vid_->prev_ref_frame_num, 200u);
    for (unsigned int i = 0; i < dpb(layer)->used_count; ++i)
      frame_nums[layer] += std::to_string(dpb(layer)->fs[i]->frame_num) + " ";
    free_slice_dec(s);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(content(DEPTH_LAYER), content(TEXTURE_LAYER));
  // The gap frames all have POC 6, so the content strings alone could not tell 199 and 200 from
  // other gap frames.
  EXPECT_EQ(frame_nums[DEPTH_LAYER], frame_nums[TEXTURE_LAYER]);
  EXPECT_EQ(frame_nums[DEPTH_LAYER], "0 1 199 200 ");  // the IDR and the waiting frame stay
}

// The texture picture is linked from a stored depth picture and from the picture being decoded.
// Both links must be null once it is freed, or they would point to released memory.
TEST_F(DpbTest, FreeingAPictureClearsTheLinksToIt) {
  make_dpb(2, 2, TEXTURE_LAYER);
  make_dpb(2, 2, DEPTH_LAYER);
  sps_->layer = TEXTURE_LAYER;
  StorablePicture* texture = frame(0, 0, false);
  StorablePicture* depth = frame(0, 0, false);
  depth->layer = DEPTH_LAYER;
  texture->partner_picture = depth;
  depth->partner_picture = texture;
  store(texture, TEXTURE_LAYER);
  store(depth, DEPTH_LAYER);
  StorablePicture* current = frame(2, 1, false);
  current->partner_picture = texture;
  // The current picture is in neither buffer, so its link can be found only through dec_picture.
  vid_->dec_picture = current;
  flush_dpb_frames(dpb(TEXTURE_LAYER), -1);
  EXPECT_EQ(dpb(TEXTURE_LAYER)->used_count, 0u);
  EXPECT_EQ(dpb(DEPTH_LAYER)->fs[0]->frame->partner_picture, nullptr);
  EXPECT_EQ(current->partner_picture, nullptr);
  // Cleared before the picture is freed, so that the decoder does not keep a pointer to it.
  vid_->dec_picture = nullptr;
  free_storable_picture_dec(current);
}

}  // namespace
