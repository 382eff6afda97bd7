// The shared marking cases through the decoder's buffer: each picture is
// numbered as its slices would be and stored with its commands; then the
// next picture's numbers and initial lists.
#include <gtest/gtest.h>

#include "list_init.h"
#include "list_test_util.h"
#include "marking_cases.h"
#include "mbuffer.h"

namespace {

class MarkingTableTest : public zartest::ListTest {
 protected:
  // The picture set-up of a picture: reference sets of its view and picture numbers.
  void number(int type, int structure, int frame_num, int poc) {
    current(type, structure, frame_num, poc, 32, 32);
    rebuild_short_term_ref_list(dpb(), 0);
    rebuild_long_term_ref_list(dpb(), 0);
    compute_pic_nums(slice_);
  }
  void store_case_picture(const marking_cases::Picture& c) {
    number(P_SLICE, c.structure, c.frame_num, c.poc);
    StorablePicture* p = picture(c.structure, c.poc, c.frame_num, c.reference);
    p->idr_flag = c.idr;
    p->long_term_reference_flag = c.long_term_reference_flag;
    for (const marking_cases::Command& m : c.commands) mmco(p, m.op, m.a, m.b);
    if (!c.commands.empty()) mmco(p, 0);
    store(p);
  }
};

TEST_F(MarkingTableTest, DecoderBufferGivesTheSharedResults) {
  for (const marking_cases::Case& c : marking_cases::cases()) {
    sps_->frame_mbs_only_flag = c.fields ? 0 : 1;
    make_dpb(16, c.num_ref_frames);
    for (const marking_cases::Picture& p : c.pictures) store_case_picture(p);
    number(c.b_slice ? B_SLICE : P_SLICE, c.structure, c.frame_num, c.poc);
    EXPECT_EQ(marking_cases::describe_buffer(
                  dpb()->fs, dpb()->used_count, c.structure != FRAME,
                  [](const StorablePicture* p) { return p->marked_reference != 0; }),
              c.buffer)
        << c.name;
    (c.b_slice ? init_ref_lists_b_slice : init_ref_lists_p_slice)(slice_);
    EXPECT_EQ(marking_cases::describe_lists(slice_->listX[0], slice_->listXsize[0],
                                            slice_->listX[1], slice_->listXsize[1], c.b_slice),
              c.lists)
        << c.name;
  }
}

}  // namespace
