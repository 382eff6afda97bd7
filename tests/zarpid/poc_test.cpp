#include "poc.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "decoder.h"

namespace {

using ::testing::ExitedWithCode;

// One picture of a sequence: what its first slice says, and the counts it must get.
struct Pic {
  int idr, ref, frame_num, structure;  // structure: 0 frame, 1 top, 2 bottom
  int lsb_or_d0;                       // pic_order_cnt_lsb (type 0) or delta_pic_order_cnt[0]
  int delta;                           // delta_pic_order_cnt_bottom (type 0) or [1] (type 1)
  int mmco5, layer;
  int top, bottom, poc;  // expected; top/bottom only checked where set
};

struct Case {
  const char* name;
  int type;
  int log2_lsb_minus4;       // type 0
  std::vector<int> offsets;  // type 1 cycle
  int non_ref_offset, top_to_bottom;
  std::vector<Pic> pics;
};

constexpr int X = INT_MIN;  // not checked

class PocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vid_ = (VideoParams*)calloc(1, sizeof(VideoParams));
    slice_ = (Slice*)calloc(1, sizeof(Slice));
    sps_ = (SeqParamSet*)calloc(1, sizeof(SeqParamSet));
    slice_->p_Vid = vid_;
    slice_->active_sps = sps_;
    sps_->is_valid = 1;
    sps_->log2_max_frame_num_minus4 = 0;  // MaxFrameNum 16
  }
  void TearDown() override {
    MarkingCommand* m = slice_->marking_commands;
    while (m) {
      MarkingCommand* next = m->next;
      free(m);
      m = next;
    }
    free(sps_);
    free(slice_);
    free(vid_);
  }
  void set_mmco5(bool on) {
    while (slice_->marking_commands) {
      MarkingCommand* next = slice_->marking_commands->next;
      free(slice_->marking_commands);
      slice_->marking_commands = next;
    }
    if (!on) return;
    auto* five = (MarkingCommand*)calloc(1, sizeof(MarkingCommand));
    auto* end = (MarkingCommand*)calloc(1, sizeof(MarkingCommand));
    five->memory_management_control_operation = 5;
    five->next = end;
    slice_->marking_commands = five;
  }
  void run(const Pic& p) {
    slice_->idr_flag = p.idr;
    slice_->nal_reference_idc = p.ref ? 1 : 0;
    slice_->frame_num = (unsigned)p.frame_num;
    slice_->structure = p.structure;
    slice_->field_pic_flag = p.structure != 0;
    slice_->layer = p.layer;
    slice_->pic_order_cnt_lsb = (unsigned)p.lsb_or_d0;
    slice_->delta_pic_order_cnt_bottom = p.delta;
    slice_->delta_pic_order_cnt[0] = p.lsb_or_d0;
    slice_->delta_pic_order_cnt[1] = p.delta;
    set_mmco5(p.mmco5);
    compute_picture_order_count(vid_, slice_);
  }
  VideoParams* vid_ = nullptr;
  Slice* slice_ = nullptr;
  SeqParamSet* sps_ = nullptr;
};

TEST_F(PocTest, SequencesOfTheThreeTypes) {
  // clang-format off
  const std::vector<Case> cases = {
      {"type 0: lsb wraps both ways; non-reference pictures leave the state", 0, 0, {}, 0, 0,
       {{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0, 1, 1, 0, 14, 0, 0, 0, -2, -2, -2},    // 0 -> 14 is more than half: msb -16
        {0, 1, 1, 0, 6, 0, 0, 0, 6, 6, 6},        // back to msb 0
        {0, 1, 1, 0, 14, 0, 0, 0, 14, 14, 14},    // exactly half: msb stays
        {0, 1, 2, 0, 2, 0, 0, 0, 18, 18, 18},     // msb 16
        {0, 0, 3, 0, 12, 0, 0, 0, 12, 12, 12},    // 2 -> 12 is more than half: msb 0
        {0, 1, 3, 0, 6, 0, 0, 0, 22, 22, 22},     // against the reference lsb 2: msb 16
        {0, 1, 4, 0, 8, -3, 0, 0, 24, 21, 21}}},  // bottom from delta_pic_order_cnt_bottom
      {"type 0 fields", 0, 0, {}, 0, 0,
       {{1, 1, 0, 1, 0, 0, 0, 0, 0, X, 0},
        {0, 1, 0, 2, 1, 0, 0, 0, X, 1, 1},
        {0, 1, 1, 1, 4, 0, 0, 0, 4, X, 4},
        {0, 1, 1, 2, 5, 0, 0, 0, X, 5, 5}}},
      {"type 0: after operation 5 the layer restarts from the reduced top count", 0, 0, {}, 0, 0,
       {{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0, 1, 1, 0, 6, 0, 0, 0, 6, 6, 6},
        {0, 1, 1, 0, 14, 0, 0, 0, 14, 14, 14},
        {0, 1, 2, 0, 2, -2, 1, 0, 18, 16, 16},    // operation 5; reduced top 2
        {0, 1, 2, 0, 4, 0, 0, 1, 20, 20, 20},     // depth: the shared state, msb 16
        {0, 0, 3, 0, 3, 0, 0, 0, 3, 3, 3},        // texture, non-reference: from lsb 2, msb 0
        {0, 1, 3, 0, 12, 0, 0, 0, -4, -4, -4},    // still from lsb 2: 12 - 2 > 8, msb -16
        {0, 1, 4, 0, 14, 0, 0, 0, -2, -2, -2}}},  // back to the shared state
      {"type 1: cycles of two offsets, non-reference offset, frame_num wrap", 1, 0, {2, 3}, -1, 1,
       {{1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0},
        {0, 1, 1, 0, 0, 0, 0, 0, 2, 3, 2},
        {0, 1, 2, 0, 0, 0, 0, 0, 5, 6, 5},
        {0, 1, 3, 0, 1, -2, 0, 0, 8, 7, 7},     // 7 + delta[0]; bottom 8 + 1 - 2
        {0, 0, 4, 0, 0, 0, 0, 0, 6, 7, 6},      // absFrameNum 3, plus -1
        {0, 1, 15, 0, 0, 0, 0, 0, 37, 38, 37},  // absFrameNum 15: 7 cycles (35) + 2
        {0, 1, 0, 0, 0, 0, 0, 0, 40, 41, 40},   // wraps: absFrameNum 16
        {0, 1, 1, 1, 0, 0, 0, 0, 42, X, 42},    // top field
        {0, 1, 1, 2, 0, 0, 0, 0, X, 43, 43}}},  // bottom field: expected + offset + delta[0]
      {"type 1 after operation 5", 1, 0, {2, 3}, 0, 0,
       {{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0, 1, 5, 0, 0, 0, 1, 0, 12, 12, 12},
        {0, 1, 1, 0, 0, 0, 0, 0, 2, 2, 2}}},  // offset 0, not 16
      {"type 2: twice absFrameNum, less one without reference", 2, 0, {}, 0, 0,
       {{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0, 1, 3, 0, 0, 0, 0, 0, 6, 6, 6},
        {0, 0, 4, 0, 0, 0, 0, 0, 7, 7, 7},
        {0, 1, 4, 0, 0, 0, 0, 0, 8, 8, 8},
        {0, 1, 15, 1, 0, 0, 0, 0, 30, X, 30},
        {0, 1, 15, 2, 0, 0, 0, 0, X, 30, 30},
        {0, 1, 0, 0, 0, 0, 0, 0, 32, 32, 32}}},  // frame_num wraps
      {"type 2 after operation 5, per layer", 2, 0, {}, 0, 0,
       {{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0, 1, 5, 0, 0, 0, 1, 0, 10, 10, 10},
        {0, 1, 1, 0, 0, 0, 0, 1, 34, 34, 34},  // depth had no operation 5: frame_num wrapped
        {0, 1, 1, 0, 0, 0, 0, 0, 2, 2, 2}}},   // texture: offset 0
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    sps_->pic_order_cnt_type = c.type;
    sps_->log2_max_pic_order_cnt_lsb_minus4 = c.log2_lsb_minus4;
    sps_->num_ref_frames_in_pic_order_cnt_cycle = (unsigned)c.offsets.size();
    for (size_t i = 0; i < c.offsets.size(); ++i) sps_->offset_for_ref_frame[i] = c.offsets[i];
    sps_->offset_for_non_ref_pic = c.non_ref_offset;
    sps_->offset_for_top_to_bottom_field = c.top_to_bottom;
    for (size_t i = 0; i < c.pics.size(); ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      const Pic& p = c.pics[i];
      run(p);
      if (p.top != X) {
        EXPECT_EQ(slice_->top_poc, p.top);
      }
      if (p.bottom != X) {
        EXPECT_EQ(slice_->bottom_poc, p.bottom);
      }
      EXPECT_EQ(slice_->frame_poc, p.poc);
      EXPECT_EQ(slice_->current_poc, p.poc);
      EXPECT_EQ(vid_->latest_frame_poc, p.poc);
    }
  }
}

TEST_F(PocTest, Type0MsbFromTheEdgeCase) {
  // MaxPicOrderCntLsb 16: after a reference picture with lsb 14 and msb 0,
  // lsb 2 gives msb 16 and TopFieldOrderCnt 18.
  sps_->pic_order_cnt_type = 0;
  vid_->prev_poc_lsb = 14;
  vid_->prev_poc_msb = 0;
  run({0, 1, 1, 0, 2, 0, 0, 0, 18, 18, 18});
  EXPECT_EQ(slice_->poc_msb, 16);
  EXPECT_EQ(slice_->top_poc, 18);
}

TEST_F(PocTest, AbsFrameNumOfTypes1And2) {
  sps_->pic_order_cnt_type = 2;
  vid_->prev_frame_num = 3;
  run({0, 0, 4, 0, 0, 0, 0, 0, 7, 7, 7});
  EXPECT_EQ(slice_->abs_frame_num, 4u);
  sps_->pic_order_cnt_type = 1;
  sps_->num_ref_frames_in_pic_order_cnt_cycle = 0;  // no cycle: absFrameNum 0
  run({0, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(slice_->abs_frame_num, 0u);
}

TEST_F(PocTest, IdrWithFrameNumAboveZero) {
  for (int type : {1, 2}) {
    sps_->pic_order_cnt_type = type;
    EXPECT_EXIT(run({1, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0}), ExitedWithCode(-1020 & 255),
                "frame_num not equal to zero in IDR picture");
  }
  // Type 0 does not test it.
  sps_->pic_order_cnt_type = 0;
  run({1, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(slice_->frame_poc, 0);
}

TEST_F(PocTest, CountsBeyond32BitsEndTheRun) {
  // The bottom count of a type-0 frame with the largest delta.
  sps_->pic_order_cnt_type = 0;
  vid_->prev_poc_msb = 0x7ffffff0;
  vid_->prev_poc_lsb = 0;
  EXPECT_EXIT(run({0, 1, 1, 0, 0, INT_MAX, 0, 0, 0, 0, 0}), ExitedWithCode(500 & 255),
              "does not fit 32 bits");
  // Type 2 after many frame_num wraps.
  sps_->pic_order_cnt_type = 2;
  vid_->prev_frame_num_offset = (int64_t)1 << 30;
  vid_->prev_frame_num = 0;
  EXPECT_EXIT(run({0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}), ExitedWithCode(500 & 255),
              "does not fit 32 bits");
  // Type 1: cycles times a large cycle delta; the sum would wrap in 32 bits.
  sps_->pic_order_cnt_type = 1;
  sps_->num_ref_frames_in_pic_order_cnt_cycle = 2;
  sps_->offset_for_ref_frame[0] = INT_MAX;
  sps_->offset_for_ref_frame[1] = INT_MAX;
  vid_->prev_frame_num_offset = 0;
  EXPECT_EXIT(run({0, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0}), ExitedWithCode(500 & 255),
              "does not fit 32 bits");
}

}  // namespace
