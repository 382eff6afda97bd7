// Reference list construction that both programs run on their own
// frame-store and picture records. The free steps need the members named
// here: a frame store's frame, top_field, bottom_field, is_used and
// is_reference (bit 1 the top, bit 2 the bottom field), and a picture's
// is_long_term, pic_num and long_term_pic_num. InitialLists<R> derives the
// picture numbers and the initial list orders over the reference sets of a
// buffer described by the adapter R of ref_marking.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "ref_marking.h"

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

// picNumLX of a modification command 0 (subtract) or 1 (add) from the
// prediction *pred, which it updates (H.264 8.2.4.3.1).
inline int modified_pic_num(int code, int abs_diff_minus1, int max_pic_num, int curr_pic_num,
                            int* pred) {
  int no_wrap;
  if (code == 0) {
    no_wrap = *pred - (abs_diff_minus1 + 1);
    if (no_wrap < 0) no_wrap += max_pic_num;
  } else {
    no_wrap = *pred + (abs_diff_minus1 + 1);
    if (no_wrap >= max_pic_num) no_wrap -= max_pic_num;
  }
  *pred = no_wrap;
  return no_wrap > curr_pic_num ? no_wrap - max_pic_num : no_wrap;
}

// Puts p at *ref_idx of a list of `active` entries (room for active + 1),
// shifting the entries from there one place on, and drops from the entries
// after it those that are null or that same(entry) finds to be p again
// (H.264 8.2.4.3.1 and 8.2.4.3.2). The caller checks
// 0 <= *ref_idx < active.
template <class Picture, class Same>
void insert_modified_entry(Picture** list, int active, int* ref_idx, Picture* p, Same same) {
  for (int c = active; c > *ref_idx; --c) list[c] = list[c - 1];
  list[(*ref_idx)++] = p;
  int n = *ref_idx;
  for (int c = *ref_idx; c <= active; ++c) {
    Picture* e = list[c];
    if (e && !same(e)) list[n++] = e;
  }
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

// Stable insertion sort of [first, last): the reference sets and lists it
// orders hold a few dozen entries at most.
template <class T, class Less>
void stable_insertion_sort(T* first, T* last, Less less) {
  for (T* i = first; i != last; ++i) {
    T v = *i;
    T* j = i;
    for (; j != first && less(v, *(j - 1)); --j) *j = *(j - 1);
    *j = v;
  }
}

// Picture numbers and the initial orders of lists 0 and 1 of a slice, from
// the frame stores fs_ref / fs_ltref of a buffer; in_view(fs) selects those
// of the slice's view. A list takes at most `capacity` pictures; equal keys
// keep their order in the buffer.
template <class R>
struct InitialLists {
  using M = RefMarking<R>;
  using Picture = typename R::Picture;
  using FrameStore = typename R::FrameStore;
  using Buffer = typename R::Buffer;

  // FrameNumWrap, PicNum and LongTermPicNum for a current picture of the
  // structure and frame_num: a frame numbers frames, a field the fields,
  // those of its own parity 2n + 1, the others 2n.
  template <class InView>
  static void derive_picture_numbers(Buffer* b, int structure, int64_t frame_num,
                                     int64_t max_frame_num, InView in_view) {
    auto wrap = [&](const FrameStore* fs) {
      const int64_t n = (int64_t)fs->frame_num;
      return (int)(n > frame_num ? n - max_frame_num : n);
    };
    if (structure == REF_FRAME) {
      for (unsigned i = 0; i < R::short_term_count(b); ++i) {
        FrameStore* fs = b->fs_ref[i];
        if (!in_view(fs) || !M::short_term_frame(fs)) continue;
        fs->frame_num_wrap = wrap(fs);
        fs->frame->pic_num = fs->frame_num_wrap;
      }
      for (unsigned i = 0; i < R::long_term_count(b); ++i) {
        FrameStore* fs = b->fs_ltref[i];
        if (in_view(fs) && M::long_term_frame(fs))
          fs->frame->long_term_pic_num = fs->frame->long_term_frame_idx;
      }
      return;
    }
    const int same = structure == REF_TOP_FIELD ? 1 : 2;
    for (unsigned i = 0; i < R::short_term_count(b); ++i) {
      FrameStore* fs = b->fs_ref[i];
      if (!in_view(fs) || !fs->is_reference) continue;
      fs->frame_num_wrap = wrap(fs);
      for (int bit : {1, 2})
        if ((fs->is_reference & bit) && M::field_of(fs, bit))
          M::field_of(fs, bit)->pic_num = 2 * fs->frame_num_wrap + (bit == same ? 1 : 0);
    }
    for (unsigned i = 0; i < R::long_term_count(b); ++i) {
      FrameStore* fs = b->fs_ltref[i];
      if (!in_view(fs)) continue;
      for (int bit : {1, 2})
        if ((fs->is_long_term & bit) && M::field_of(fs, bit)) {
          Picture* f = M::field_of(fs, bit);
          f->long_term_pic_num = 2 * f->long_term_frame_idx + (bit == same ? 1 : 0);
        }
    }
  }

  // P list of a frame: short-term frames by PicNum descending, then
  // long-term frames by LongTermPicNum ascending. Returns the size.
  template <class InView>
  static int p_frames(Buffer* b, InView in_view, Picture** list, int capacity) {
    int n = short_term_frames(b, in_view, list, 0, capacity);
    stable_insertion_sort(
        list, list + n, [](const Picture* x, const Picture* y) { return x->pic_num > y->pic_num; });
    return long_term_frames(b, in_view, list, n, capacity);
  }

  // B lists of a frame at POC poc: short-term frames before it by POC
  // descending and after it by POC ascending, list 0 those before first and
  // list 1 those after first (a frame of the same POC is in neither), then
  // the long-term frames by LongTermPicNum ascending in both.
  template <class InView>
  static void b_frames(Buffer* b, InView in_view, int poc, Picture** list0, int* size0,
                       Picture** list1, int* size1, int capacity) {
    std::vector<Picture*> before, after;
    for (unsigned i = 0; i < R::short_term_count(b); ++i) {
      FrameStore* fs = b->fs_ref[i];
      if (!in_view(fs) || !M::short_term_frame(fs)) continue;
      if (fs->frame->poc < poc)
        before.push_back(fs->frame);
      else if (fs->frame->poc > poc)
        after.push_back(fs->frame);
    }
    sort_by_poc(before.data(), before.size(), true);
    sort_by_poc(after.data(), after.size(), false);
    int n0 = 0, n1 = 0;
    for (Picture* p : before) append(list0, &n0, capacity, p);
    for (Picture* p : after) append(list0, &n0, capacity, p);
    for (Picture* p : after) append(list1, &n1, capacity, p);
    for (Picture* p : before) append(list1, &n1, capacity, p);
    *size0 = long_term_frames(b, in_view, list0, n0, capacity);
    *size1 = long_term_frames(b, in_view, list1, n1, capacity);
  }

  // P list of a field: the frame stores with a reference by FrameNumWrap
  // descending, then the long-term ones by LongTermFrameIdx ascending, each
  // giving its fields by the parity alternation.
  template <class InView>
  static int p_fields(Buffer* b, InView in_view, int structure, Picture** list, int capacity) {
    std::vector<FrameStore*> order;
    for (unsigned i = 0; i < R::short_term_count(b); ++i) {
      FrameStore* fs = b->fs_ref[i];
      if (in_view(fs) && fs->is_reference) order.push_back(fs);
    }
    stable_insertion_sort(order.data(), order.data() + order.size(),
                          [](const FrameStore* x, const FrameStore* y) {
                            return x->frame_num_wrap > y->frame_num_wrap;
                          });
    const std::vector<FrameStore*> long_term = long_term_stores(b, in_view);
    int n = 0;
    append_fields(order.data(), (int)order.size(), structure, false, list, &n, capacity);
    append_fields(long_term.data(), (int)long_term.size(), structure, true, list, &n, capacity);
    return n;
  }

  // B lists of a field at POC poc: the frame stores with a field, those not
  // after it by POC descending and those after it by POC ascending, list 0
  // the first group first and list 1 the second, each giving its short-term
  // fields by the parity alternation; then the long-term fields in both.
  template <class InView>
  static void b_fields(Buffer* b, InView in_view, int structure, int poc, Picture** list0,
                       int* size0, Picture** list1, int* size1, int capacity) {
    std::vector<FrameStore*> before, after;
    for (unsigned i = 0; i < R::short_term_count(b); ++i) {
      FrameStore* fs = b->fs_ref[i];
      if (in_view(fs) && fs->is_used) (fs->poc <= poc ? before : after).push_back(fs);
    }
    sort_by_poc(before.data(), before.size(), true);
    sort_by_poc(after.data(), after.size(), false);
    const std::vector<FrameStore*> long_term = long_term_stores(b, in_view);
    for (int l = 0; l < 2; ++l) {
      std::vector<FrameStore*> order = l == 0 ? before : after;
      const std::vector<FrameStore*>& rest = l == 0 ? after : before;
      order.insert(order.end(), rest.begin(), rest.end());
      int n = 0;
      Picture** list = l == 0 ? list0 : list1;
      append_fields(order.data(), (int)order.size(), structure, false, list, &n, capacity);
      append_fields(long_term.data(), (int)long_term.size(), structure, true, list, &n, capacity);
      *(l == 0 ? size0 : size1) = n;
    }
  }

  // Appends after entry *n the short-term (long-term) fields of the frame
  // stores by the parity alternation.
  static void append_fields(FrameStore* const* stores, int count, int structure, bool long_term,
                            Picture** list, int* n, int capacity) {
    if (*n >= capacity || count <= 0) return;
    alternate_parity_fields(
        stores, count, structure == REF_BOTTOM_FIELD,
        [long_term](const FrameStore* fs, int bottom) {
          const Picture* f = bottom ? fs->bottom_field : fs->top_field;
          return long_term ? M::is_long_term(f) : M::is_short_term(f);
        },
        [list, n, capacity](Picture* f) {
          list[(*n)++] = f;
          return *n < capacity;
        });
  }

 private:
  // Pictures or frame stores by POC, descending or ascending.
  template <class T>
  static void sort_by_poc(T* items, size_t count, bool descending) {
    if (descending)
      stable_insertion_sort(items, items + count,
                            [](const T x, const T y) { return x->poc > y->poc; });
    else
      stable_insertion_sort(items, items + count,
                            [](const T x, const T y) { return x->poc < y->poc; });
  }

  static void append(Picture** list, int* n, int capacity, Picture* p) {
    if (*n < capacity) list[(*n)++] = p;
  }

  template <class InView>
  static int short_term_frames(Buffer* b, InView in_view, Picture** list, int n, int capacity) {
    for (unsigned i = 0; i < R::short_term_count(b); ++i) {
      FrameStore* fs = b->fs_ref[i];
      if (in_view(fs) && M::short_term_frame(fs)) append(list, &n, capacity, fs->frame);
    }
    return n;
  }

  // Appends the long-term frames by LongTermPicNum ascending after entry n.
  template <class InView>
  static int long_term_frames(Buffer* b, InView in_view, Picture** list, int n, int capacity) {
    const int start = n;
    for (unsigned i = 0; i < R::long_term_count(b); ++i) {
      FrameStore* fs = b->fs_ltref[i];
      if (in_view(fs) && M::long_term_frame(fs)) append(list, &n, capacity, fs->frame);
    }
    stable_insertion_sort(list + start, list + n, [](const Picture* x, const Picture* y) {
      return x->long_term_pic_num < y->long_term_pic_num;
    });
    return n;
  }

  // The long-term frame stores by LongTermFrameIdx ascending.
  template <class InView>
  static std::vector<FrameStore*> long_term_stores(Buffer* b, InView in_view) {
    std::vector<FrameStore*> stores;
    for (unsigned i = 0; i < R::long_term_count(b); ++i)
      if (in_view(b->fs_ltref[i])) stores.push_back(b->fs_ltref[i]);
    stable_insertion_sort(stores.data(), stores.data() + stores.size(),
                          [](const FrameStore* x, const FrameStore* y) {
                            return x->long_term_frame_idx < y->long_term_frame_idx;
                          });
    return stores;
  }
};
