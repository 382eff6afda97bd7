// Reference marking cases that the encoder's and the decoder's buffers both
// run: pictures stored in order (each after its slice numbered the
// references) with their marking commands, then the buffer they leave with
// the picture numbers and the initial lists of a next picture. The expected
// texts are the same for both programs.
#pragma once

#include <string>
#include <vector>

namespace marking_cases {

// One memory_management_control_operation: a is difference_of_pic_nums_minus1
// (1, 3), long_term_pic_num (2), max_long_term_frame_idx_plus1 (4) or
// long_term_frame_idx (6); b the long_term_frame_idx of operation 3.
struct Command {
  int op, a, b;
};

struct Picture {
  int structure;  // 0 frame, 1 top field, 2 bottom field
  int frame_num;
  int poc;
  bool reference;
  bool idr;
  bool long_term_reference_flag;
  std::vector<Command> commands;  // with commands the marking is adaptive
};

struct Case {
  const char* name;
  int num_ref_frames;
  bool fields;  // frame_mbs_only_flag 0
  std::vector<Picture> pictures;
  // The next picture: a P or B slice of this structure, frame_num and POC.
  bool b_slice;
  int structure, frame_num, poc;
  // The frame stores in storing order, "poc:" and per part F (frame), T or
  // B (field): "-" no reference, "s<PicNum>" short-term, "l<LongTermFrameIdx>
  // /<LongTermPicNum>" long-term (numbers only for the parts the next
  // picture numbers: frames of complete stores for a frame, fields for a
  // field).
  const char* buffer;
  // Initial list 0, and " | " list 1 for a B slice: POCs, t or b for a field.
  const char* lists;
};

constexpr int F = 0, T = 1, B = 2;

inline const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"SlidingWindowCountsLongTermFrames",
       2,
       false,
       {{F, 0, 0, true, true, true, {}}, {F, 1, 4, true, false, false, {}},
        {F, 2, 8, true, false, false, {}}},
       false, F, 3, 12,
       "0:Fl0/0 4:F- 8:Fs2",
       "8 0"},
      {"OperationOneUnmarksAFrame",
       4,
       false,
       {{F, 0, 0, true, true, false, {}}, {F, 1, 2, true, false, false, {}},
        {F, 2, 4, true, false, false, {}}, {F, 3, 6, true, false, false, {{1, 1, 0}}}},
       true, F, 4, 5,
       "0:Fs0 2:F- 4:Fs2 6:Fs3",
       "4 0 6 | 6 4 0"},
      {"OperationsThreeTwoAndFourOnFrames",
       5,
       false,
       {{F, 0, 0, true, true, true, {}},
        {F, 1, 2, true, false, false, {}},
        {F, 2, 4, true, false, false, {}},
        {F, 3, 6, true, false, false, {{4, 3, 0}, {3, 1, 1}, {3, 0, 2}}},
        {F, 4, 8, true, false, false, {{2, 0, 0}, {4, 2, 0}}},
        // Index 1 again: the frame that held it is no reference any more.
        {F, 5, 10, true, false, false, {{3, 1, 1}}}},
       false, F, 6, 12,
       "0:F- 2:F- 4:F- 6:Fl1/1 8:Fs4 10:Fs5",
       "10 8 6"},
      {"OperationSixTakesTheIndexFromItsHolder",
       3,
       false,
       {{F, 0, 0, true, true, true, {}}, {F, 1, 4, true, false, false, {{6, 0, 0}}}},
       false, F, 2, 8,
       "0:F- 4:Fl0/0",
       "4"},
      {"OperationFiveRestartsTheNumbersAndEmptiesTheBuffer",
       3,
       false,
       {{F, 0, 0, true, true, true, {}},
        {F, 1, 4, true, false, false, {}},
        {F, 2, 2, false, false, false, {}},
        {F, 2, 10, true, false, false, {{5, 0, 0}}},
        {F, 1, 4, true, false, false, {}}},
       false, F, 2, 8,
       "0:Fs0 4:Fs1",
       "4 0"},
      {"LongTermIndexLimits",
       4,
       false,
       {{F, 0, 0, true, true, true, {}},
        {F, 1, 2, true, false, false, {{4, 3, 0}, {6, 2, 0}}},
        {F, 2, 4, true, false, false, {}},
        {F, 3, 6, true, false, false, {{3, 0, 1}, {4, 2, 0}}}},
       true, F, 4, 3,
       "0:Fl0/0 2:F- 4:Fl1/1 6:Fs3",
       "6 0 4 | 0 6 4"},
      {"PictureNumbersWrapAroundMaxFrameNum",
       4,
       false,
       {{F, 14, 0, true, false, false, {}}, {F, 15, 2, true, false, false, {}},
        {F, 0, 4, true, false, false, {}}, {F, 1, 6, true, false, false, {}}},
       false, F, 2, 8,
       "0:Fs-2 2:Fs-1 4:Fs0 6:Fs1",
       "6 4 2 0"},
      // A reference frame of the B picture's own POC is in neither group.
      {"BFrameOfTheSamePocIsNotListed",
       2,
       false,
       {{F, 0, 0, true, true, false, {}}, {F, 1, 8, true, false, false, {}}},
       true, F, 2, 8,
       "0:Fs0 8:Fs1",
       "0 | 0"},
      {"NonReferencePicturesStayUnmarked",
       2,
       false,
       {{F, 0, 0, true, true, false, {}}, {F, 1, 4, true, false, false, {}},
        {F, 2, 2, false, false, false, {}}, {F, 2, 8, true, false, false, {}}},
       true, F, 3, 6,
       "0:F- 4:Fs1 2:F- 8:Fs2",
       "4 8 | 8 4"},
      // The second field of a long-term first field is long-term too; the
      // window slides for first fields only.
      {"SlidingWindowWithFields",
       2,
       true,
       {{T, 0, 0, true, true, true, {}},
        {B, 0, 1, true, false, false, {}},
        {T, 1, 4, true, false, false, {}},
        {B, 1, 5, true, false, false, {}},
        {T, 2, 8, true, false, false, {}},
        {B, 2, 9, true, false, false, {}}},
       false, T, 3, 12,
       "0:Tl0/1Bl0/0 4:T-B- 8:Ts5Bs4",
       "8t 9b 0t 1b"},
      {"OperationOneOnFields",
       3,
       true,
       {{T, 0, 0, true, true, false, {}},
        {B, 0, 1, true, false, false, {}},
        {T, 1, 4, true, false, false, {}},
        {B, 1, 5, true, false, false, {}},
        {T, 2, 8, true, false, false, {{1, 1, 0}}},
        {B, 2, 9, true, false, false, {{1, 1, 0}}}},
       true, T, 3, 6,
       "0:Ts1Bs0 4:T-B- 8:Ts5Bs4",
       "0t 1b 8t 9b | 8t 9b 0t 1b"},
      // Operation 3 on both fields of a frame keeps the first one's index;
      // operation 2 then unmarks one of them.
      {"OperationsThreeAndTwoOnFields",
       3,
       true,
       {{T, 0, 0, true, true, false, {}},
        {B, 0, 1, true, false, false, {}},
        {T, 1, 4, true, false, false, {}},
        {B, 1, 5, true, false, false, {}},
        {T, 2, 8, true, false, false, {{4, 3, 0}, {3, 2, 2}, {3, 1, 2}}},
        {B, 2, 9, true, false, false, {{2, 5, 0}}}},
       false, T, 3, 12,
       "0:Ts1Bs0 4:Tl2/5B- 8:Ts5Bs4",
       "8t 9b 0t 1b 4t"},
      {"OperationSixOnBothFieldsOfAFrame",
       3,
       true,
       {{T, 0, 0, true, true, false, {}},
        {B, 0, 1, true, false, false, {}},
        {T, 1, 4, true, false, false, {{4, 1, 0}, {6, 0, 0}}},
        {B, 1, 5, true, false, false, {{6, 0, 0}}}},
       false, T, 2, 8,
       "0:Ts1Bs0 4:Tl0/1Bl0/0",
       "0t 1b 4t 5b"},
  };
  return table;
}

// The buffer text of a case from a program's frame stores; marked(p) is the
// picture's reference mark.
template <class FrameStore, class Marked>
std::string describe_buffer(FrameStore* const* stores, unsigned count, bool field_numbers,
                            Marked marked) {
  std::string s;
  auto part = [&](char name, const auto* p, bool numbered) {
    s += name;
    if (!p || !marked(p)) {
      s += '-';
    } else if (p->is_long_term) {
      s += 'l';
      s += std::to_string(p->long_term_frame_idx);
      if (numbered) {
        s += '/';
        s += std::to_string(p->long_term_pic_num);
      }
    } else {
      s += 's';
      if (numbered) s += std::to_string(p->pic_num);
    }
  };
  for (unsigned i = 0; i < count; ++i) {
    const FrameStore* fs = stores[i];
    if (!s.empty()) s += ' ';
    s += std::to_string(fs->poc);
    s += ':';
    if (fs->is_used == 3 && (!field_numbers || !fs->top_field)) {
      part('F', fs->frame, !field_numbers);
      continue;
    }
    if (fs->is_used & 1) part('T', fs->top_field, field_numbers);
    if (fs->is_used & 2) part('B', fs->bottom_field, field_numbers);
  }
  return s;
}

// The list text of a case from a program's lists.
template <class Picture>
std::string describe_lists(Picture* const* list0, int size0, Picture* const* list1, int size1,
                           bool b_slice) {
  auto one = [](Picture* const* list, int size) {
    std::string s;
    for (int i = 0; i < size; ++i) {
      if (i) s += ' ';
      s += std::to_string(list[i]->poc);
      if (list[i]->structure == T) s += 't';
      if (list[i]->structure == B) s += 'b';
    }
    return s;
  };
  std::string s = one(list0, size0);
  if (b_slice) {
    s += " | ";
    s += one(list1, size1);
  }
  return s;
}

}  // namespace marking_cases
