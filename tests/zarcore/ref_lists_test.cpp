/*
 * Tests the reference list helpers on a small decoded picture buffer: alternating fields by
 * parity, finding pictures by number, splitting frame lists into field lists for MBAFF, and
 * swapping an equal list 1. The helpers accept the local Pic and Store types, so member names here
 * must match what they read. Each test builds its own Buffer, which lets it change marks freely.
 */
#include "ref_lists.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Pic {
  int id;
  int is_long_term;
  int pic_num;
  int long_term_pic_num;
  Pic* top_field;
  Pic* bottom_field;
};

// is_used and is_reference are bit masks: 1 for the top field, 2 for the bottom field, 3 for both.
struct Store {
  int is_used;
  int is_reference;
  Pic* frame;
  Pic* top_field;
  Pic* bottom_field;
};

// Four stores with both fields, store 2 holding only its top field.
struct Buffer {
  Pic frames[4], tops[4], bottoms[4];
  Store stores[4];
  Store* list[4];
  Buffer() {
    for (int i = 0; i < 4; ++i) {
      // Ids tell the pictures apart: 10i for the frame, +1 for its top and +2 for its bottom
      // field. Frame i has picture number i and its fields 2i and 2i + 1, so store 1 has fields 2
      // and 3.
      tops[i] = {10 * i + 1, 0, 2 * i, 0, nullptr, nullptr};
      bottoms[i] = {10 * i + 2, 0, 2 * i + 1, 0, nullptr, nullptr};
      frames[i] = {10 * i, 0, i, 0, &tops[i], &bottoms[i]};
      stores[i] = {3, 3, &frames[i], &tops[i], &bottoms[i]};
      list[i] = &stores[i];
    }
    // The frame and bottom pointers stay set, so a helper has to go by the marks and not by null
    // pointers.
    stores[2].is_used = stores[2].is_reference = 1;
  }
};

std::vector<int> fields(Buffer& b, bool bottom_first, size_t room) {
  std::vector<int> out;
  alternate_parity_fields(
      b.list, 4, bottom_first, [](const Store*, int) { return true; },
      [&out, room](Pic* p) {
        out.push_back(p->id);
        // Returning false ends the walk, so the field that fills the room is still stored. With
        // room 3 the ids are 1, 2, 11.
        return out.size() < room;
      });
  return out;
}

TEST(RefLists, FieldsAlternateParityAndFinishWithTheLongerParity) {
  Buffer b;
  // Store 2 has no bottom field, so 21 is followed by 32 from store 3. The bottoms are then used
  // up and the remaining top, 31, closes the list.
  EXPECT_EQ(fields(b, false, 99), (std::vector<int>{1, 2, 11, 12, 21, 32, 31}));
  EXPECT_EQ(fields(b, true, 99), (std::vector<int>{2, 1, 12, 11, 32, 21, 31}));
  EXPECT_EQ(fields(b, false, 3), (std::vector<int>{1, 2, 11}));
}

TEST(RefLists, PictureNumberSearches) {
  Buffer b;
  EXPECT_EQ(find_short_term_reference(b.list, 4, false, 3, [](const Store*) { return true; }),
            &b.frames[3]);
  EXPECT_EQ(find_short_term_reference(b.list, 4, false, 2, [](const Store*) { return true; }),
            nullptr);  // store 2 holds one field only
  EXPECT_EQ(find_short_term_reference(b.list, 4, false, 3, [](const Store*) { return false; }),
            nullptr);
  // Fields: the filter is for frames only; the bottom field of store 2 is not marked.
  EXPECT_EQ(find_short_term_reference(b.list, 4, true, 3, [](const Store*) { return false; }),
            &b.bottoms[1]);
  EXPECT_EQ(find_short_term_reference(b.list, 4, true, 4, [](const Store*) { return true; }),
            &b.tops[2]);
  EXPECT_EQ(find_short_term_reference(b.list, 4, true, 5, [](const Store*) { return true; }),
            nullptr);
  // The field keeps pic_num 2, but the long-term mark hides it from the short-term search; it is
  // now found by its long-term number 7.
  b.tops[1].is_long_term = 1;
  b.tops[1].long_term_pic_num = 7;
  EXPECT_EQ(find_short_term_reference(b.list, 4, true, 2, [](const Store*) { return true; }),
            nullptr);
  EXPECT_EQ(find_long_term_reference(b.list, 4, true, 7), &b.tops[1]);
  EXPECT_EQ(find_long_term_reference(b.list, 4, false, 7), nullptr);
}

TEST(RefLists, MbaffListsAndTheSwapOfEqualLists) {
  Buffer b;
  Pic* frames[3] = {&b.frames[0], nullptr, &b.frames[1]};
  Pic placeholder{99, 0, 0, 0, nullptr, nullptr};
  Pic* top[6];
  Pic* bottom[6];
  // Three frames would give six fields. Room for five holds two whole pairs, so the result is 4
  // and frames[1] is not reached. The null frame gets the placeholder for both parities.
  EXPECT_EQ(mbaff_field_lists(frames, 3, 5, top, bottom, [&](Pic*) { return &placeholder; }), 4);
  EXPECT_EQ(top[0], &b.tops[0]);
  EXPECT_EQ(top[1], &b.bottoms[0]);
  EXPECT_EQ(bottom[0], &b.bottoms[0]);
  EXPECT_EQ(bottom[1], &b.tops[0]);
  EXPECT_EQ(top[2], &placeholder);
  EXPECT_EQ(bottom[3], &placeholder);

  Pic* l0[3] = {&b.frames[0], &b.frames[1], &b.frames[2]};
  Pic* l1[3] = {&b.frames[0], &b.frames[1], &b.frames[2]};
  // List 1 equals list 0 and has more than one entry, so its first two entries change places.
  swap_equal_list1(l0, 3, l1, 3);
  EXPECT_EQ(l1[0], &b.frames[1]);
  EXPECT_EQ(l1[1], &b.frames[0]);
  swap_equal_list1(l0, 3, l1, 3);  // no longer equal
  EXPECT_EQ(l1[0], &b.frames[1]);
  swap_equal_list1(l0, 1, l1, 1);  // one entry
  EXPECT_EQ(l1[0], &b.frames[1]);
}

}  // namespace
