// The shared marking cases through the encoder's buffer: each picture is
// numbered as its slice would and stored with its commands; then the next
// picture's numbers and initial lists.
#include <gtest/gtest.h>

#include <cstdlib>

#include "marking_cases.h"
#include "mbuffer.h"
#include "slice.h"
#include "test_util.h"

namespace {

// Output is reduced to setting the flag: no samples are written and the frame store keeps its
// pictures and their marking.
void keep_written(VideoParams*, FrameStore* fs, PictureFormat*, int) { fs->is_output = 1; }
// A picture handed to this callback belongs to it, so it is released here; nothing else in the
// fixture would free it.
void drop_direct(VideoParams* v, StorablePicture* p, PictureFormat*, int) {
  release_storable_picture(v, p);
}

struct Buffer : zartest::DpbComponent {
  Slice* slice;

  Buffer(int num_ref_frames, bool fields)
      : DpbComponent(num_ref_frames, 1, fields, {keep_written, drop_direct, drop_direct}) {
    init_dpb(vid, vid->p_Dpb);
    slice = (Slice*)calloc(1, sizeof(Slice));
    slice->p_Vid = vid;
    slice->p_Inp = inp;
    slice->p_Dpb = vid->p_Dpb;
    slice->max_frame_num = 16;
    // 32 active entries leave room for both fields of 16 frames, so the initial lists are not cut
    // short before they are compared.
    slice->num_ref_idx_active[0] = slice->num_ref_idx_active[1] = 32;
  }
  ~Buffer() {
    // The slice comes from calloc, so a list that was never allocated is null here, which free
    // accepts.
    for (StorablePicture** l : slice->listX) free(l);
    free(slice);
  }

  // The slice set-up of a picture: reference sets and picture numbers.
  void number(int structure, int frame_num, int poc) {
    vid->view_id = 0;
    slice->structure = structure;
    slice->frame_num = frame_num;
    slice->ThisPOC = slice->frame_poc = poc;
    // Both reference sets are refreshed before update_pic_nums, so the numbers are given to the
    // pictures that are references now, relative to the frame_num set just above.
    update_short_term_ref_list(dpb());
    update_long_term_ref_list(dpb());
    update_pic_nums(slice);
  }

  // Numbering comes first because commands 1, 2 and 3 name their targets by picture number,
  // counted from the picture being stored.
  void store(const marking_cases::Picture& c) {
    number(c.structure, c.frame_num, c.poc);
    StorablePicture* p =
        make_picture(c.structure, c.poc, (unsigned)c.frame_num, c.reference ? 1 : 0, 0);
    current.idr_flag = c.idr;
    vid->long_term_reference_flag = c.long_term_reference_flag;
    // tail holds the address of the link to fill next, so the first command and later ones are
    // appended alike and stay in order.
    MarkingCommand** tail = &vid->marking_commands;
    for (const marking_cases::Command& m : c.commands) {
      MarkingCommand* cmd = (MarkingCommand*)calloc(1, sizeof(MarkingCommand));
      cmd->memory_management_control_operation = m.op;
      // The meaning of a and b depends on the operation: for 3, a is the picture number difference
      // and b the long-term index. Operation 5 has no operand and falls to the default.
      switch (m.op) {
        case 1:
          cmd->difference_of_pic_nums_minus1 = m.a;
          break;
        case 2:
          cmd->long_term_pic_num = m.a;
          break;
        case 3:
          cmd->difference_of_pic_nums_minus1 = m.a;
          cmd->long_term_frame_idx = m.b;
          break;
        case 4:
          cmd->max_long_term_frame_idx_plus1 = m.a;
          break;
        case 6:
          cmd->long_term_frame_idx = m.a;
          break;
        default:
          break;
      }
      *tail = cmd;
      tail = &cmd->next;
    }
    // The zeroed command is operation 0, which ends a command list in H.264. Without commands the
    // list head is left as it is.
    if (!c.commands.empty()) *tail = (MarkingCommand*)calloc(1, sizeof(MarkingCommand));
    put_picture_into_dpb(dpb(), p, &inp->output_format);
  }
};

TEST(MarkingTable, EncoderBufferGivesTheSharedResults) {
  for (const marking_cases::Case& c : marking_cases::cases()) {
    Buffer b(c.num_ref_frames, c.fields);
    for (const marking_cases::Picture& p : c.pictures) b.store(p);
    // The picture after the last stored one is numbered but not stored, so the buffer and the
    // lists are seen as its slice would see them.
    b.number(c.structure, c.frame_num, c.poc);
    EXPECT_EQ(marking_cases::describe_buffer(
                  b.dpb()->fs, b.dpb()->used_size, c.structure != FRAME,
                  [](const StorablePicture* p) { return p->used_for_reference != 0; }),
              c.buffer)
        << c.name;
    b.slice->slice_type = (int16_t)(c.b_slice ? B_SLICE : P_SLICE);
    (c.b_slice ? init_lists_b : init_lists_p)(b.slice);
    EXPECT_EQ(marking_cases::describe_lists(b.slice->listX[0], b.slice->listXsize[0],
                                            b.slice->listX[1], b.slice->listXsize[1], c.b_slice),
              c.lists)
        << c.name;
  }
}

}  // namespace
