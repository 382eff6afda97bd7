// Steps of reference list construction that both programs take on their own
// frame-store and picture records. The records need the members named here:
// a frame store's frame, top_field, bottom_field, is_used and is_reference
// (bit 1 the top, bit 2 the bottom field), and a picture's is_long_term,
// pic_num and long_term_pic_num.
#pragma once

#include <utility>

// Field lists from a list of frame stores (H.264 8.2.4.2.5): fields taken
// alternately from the same parity as the current field and the opposite
// one, each the next in order that usable(store, bottom) accepts among the
// stores that hold a field of that parity; when one parity runs out the rest
// of the other follows. emit(field) appends and returns false when the list
// can take no more.
template <class FrameStore, class Usable, class Emit>
void alternate_parity_fields(FrameStore* const* stores, int count, bool bottom_first, Usable usable,
                             Emit emit) {
  int next[2] = {0, 0};  // top, bottom
  bool more = true;
  auto take = [&](int bottom) {
    for (; next[bottom] < count; ++next[bottom]) {
      FrameStore* fs = stores[next[bottom]];
      if ((fs->is_used & (bottom ? 2 : 1)) && usable(fs, bottom)) {
        ++next[bottom];
        more = emit(bottom ? fs->bottom_field : fs->top_field);
        return;
      }
    }
  };
  const int same = bottom_first ? 1 : 0;
  while (more && (next[0] < count || next[1] < count)) {
    take(same);
    if (more) take(1 - same);
  }
}

// The short-term reference picture with picture number pic_num among count
// frame stores, for list modification: in field decoding a field marked for
// reference, in frame decoding a frame with both fields marked that
// frame_ok(store) accepts; nullptr when there is none.
template <class FrameStore, class FrameOk>
auto find_short_term_reference(FrameStore* const* stores, unsigned count, bool field, int pic_num,
                               FrameOk frame_ok) -> decltype(stores[0]->frame) {
  for (unsigned i = 0; i < count; ++i) {
    FrameStore* fs = stores[i];
    if (!field) {
      if (fs->is_reference == 3 && fs->frame && !fs->frame->is_long_term &&
          fs->frame->pic_num == pic_num && frame_ok(fs))
        return fs->frame;
      continue;
    }
    if ((fs->is_reference & 1) && fs->top_field && !fs->top_field->is_long_term &&
        fs->top_field->pic_num == pic_num)
      return fs->top_field;
    if ((fs->is_reference & 2) && fs->bottom_field && !fs->bottom_field->is_long_term &&
        fs->bottom_field->pic_num == pic_num)
      return fs->bottom_field;
  }
  return nullptr;
}

// The same for a long-term picture number.
template <class FrameStore>
auto find_long_term_reference(FrameStore* const* stores, unsigned count, bool field,
                              int long_term_pic_num) -> decltype(stores[0]->frame) {
  for (unsigned i = 0; i < count; ++i) {
    FrameStore* fs = stores[i];
    if (!field) {
      if (fs->is_reference == 3 && fs->frame && fs->frame->is_long_term &&
          fs->frame->long_term_pic_num == long_term_pic_num)
        return fs->frame;
      continue;
    }
    if ((fs->is_reference & 1) && fs->top_field && fs->top_field->is_long_term &&
        fs->top_field->long_term_pic_num == long_term_pic_num)
      return fs->top_field;
    if ((fs->is_reference & 2) && fs->bottom_field && fs->bottom_field->is_long_term &&
        fs->bottom_field->long_term_pic_num == long_term_pic_num)
      return fs->bottom_field;
  }
  return nullptr;
}

// The MBAFF field lists of one frame list: frame j gives entries 2j and
// 2j + 1 of the top list as (top, bottom) and of the bottom list as
// (bottom, top); a missing field is replaced by missing(frame). At most
// capacity / 2 frames are taken; returns the size of the field lists.
template <class Picture, class Missing>
int mbaff_field_lists(Picture* const* frames, int count, int capacity, Picture** top_list,
                      Picture** bottom_list, Missing missing) {
  const int n = count < capacity / 2 ? count : capacity / 2;
  for (int j = 0; j < n; ++j) {
    Picture* f = frames[j];
    Picture* top = f && f->top_field ? f->top_field : missing(f);
    Picture* bottom = f && f->bottom_field ? f->bottom_field : missing(f);
    top_list[2 * j] = top;
    top_list[2 * j + 1] = bottom;
    bottom_list[2 * j] = bottom;
    bottom_list[2 * j + 1] = top;
  }
  return n > 0 ? 2 * n : 0;
}

// List 1 equal to list 0 with more than one entry starts with its second
// entry: the first two are swapped.
template <class Picture>
void swap_equal_list1(Picture** list0, int size0, Picture** list1, int size1) {
  if (size1 <= 1 || size1 != size0) return;
  for (int i = 0; i < size0; ++i)
    if (list0[i] != list1[i]) return;
  std::swap(list1[0], list1[1]);
}
