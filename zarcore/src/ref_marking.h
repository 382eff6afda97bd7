// Reference picture marking and frame-store bookkeeping that both programs
// run on their own buffer records: the short-term and long-term reference
// sets of a view, unmarking, the sliding window, the memory management
// control operations, IDR marking of the current picture, field pairing and
// the insertion of frames and fields into a frame store.
//
// The records are described by an adapter R with these members:
//   Picture, FrameStore, Buffer    the program's record types
//   marked(p), set_mark(p, on)     the picture's "used for reference" mark
//   original_reference(fs)         the reference bits as stored (int&)
//   used_count(b)                  occupied frame stores (unsigned&)
//   short_term_count(b), long_term_count(b)  entries of fs_ref / fs_ltref (unsigned&)
//   max_long_term_frame_idx(b, p)  MaxLongTermFrameIdx of p's view (int&)
//   first_field_store(b)           the frame store holding a first field that
//                                  waits for its second, or null
//   release_reference_data(p)      frees what only a reference needs
//   note(MarkingNote, pic_num)     reports a command that found nothing
// and records with these members: a picture's structure, frame_num,
// pic_num, long_term_pic_num, long_term_frame_idx, is_long_term, poc,
// top_poc, bottom_poc, frame_poc, view_id, frame, top_field and
// bottom_field; a frame store's is_used, is_reference and is_long_term (bit
// 1 the top, bit 2 the bottom field), frame_num, frame_num_wrap,
// long_term_frame_idx, poc, is_output, view_id, frame, top_field and
// bottom_field; a buffer's fs, fs_ref, fs_ltref, size and num_ref_frames.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "fatal.h"
#include "marking_command.h"
#include "exit_codes.h"

// Picture structures.
constexpr int REF_FRAME = 0;
constexpr int REF_TOP_FIELD = 1;
constexpr int REF_BOTTOM_FIELD = 2;

// Commands that found no picture to act on; each program decides what to say.
enum MarkingNote {
  MARKING_SHORT_TERM_NOT_FOUND,       // operation 1
  MARKING_LONG_TERM_FRAME_NOT_FOUND,  // operation 3 on a frame
  MARKING_LONG_TERM_FIELD_NOT_FOUND,  // operation 3 on a field
  MARKING_LONG_TERM_INDEX_DIFFERS,    // operation 3 gives a field another index than its partner's
};

template <class R>
struct RefMarking {
  using Picture = typename R::Picture;
  using FrameStore = typename R::FrameStore;
  using Buffer = typename R::Buffer;

  // Frame store bit of a field structure: 1 top, 2 bottom.
  static int field_bit(int structure) { return structure == REF_BOTTOM_FIELD ? 2 : 1; }
  static Picture* field_of(const FrameStore* fs, int bit) {
    return bit == 2 ? fs->bottom_field : fs->top_field;
  }

  // ---------------------------------------------------------------- reference sets

  static bool is_short_term(const Picture* p) { return p && R::marked(p) && !p->is_long_term; }
  static bool is_long_term(const Picture* p) { return p && R::marked(p) && p->is_long_term; }

  // The frame, or a present field, of the frame store is a short-term
  // (long-term) reference.
  static bool holds_short_term(const FrameStore* fs) {
    return (fs->is_used == 3 && is_short_term(fs->frame)) ||
           ((fs->is_used & 1) && is_short_term(fs->top_field)) ||
           ((fs->is_used & 2) && is_short_term(fs->bottom_field));
  }
  static bool holds_long_term(const FrameStore* fs) {
    return (fs->is_used == 3 && is_long_term(fs->frame)) ||
           ((fs->is_used & 1) && is_long_term(fs->top_field)) ||
           ((fs->is_used & 2) && is_long_term(fs->bottom_field));
  }
  // Any part of the frame store is still used for reference.
  static bool used_for_reference(const FrameStore* fs) {
    if (fs->is_reference) return true;
    return (fs->is_used == 3 && fs->frame && R::marked(fs->frame)) ||
           ((fs->is_used & 1) && fs->top_field && R::marked(fs->top_field)) ||
           ((fs->is_used & 2) && fs->bottom_field && R::marked(fs->bottom_field));
  }
  // The frame of the store is a short-term (long-term) reference frame.
  static bool short_term_frame(const FrameStore* fs) {
    return fs->is_used == 3 && is_short_term(fs->frame);
  }
  static bool long_term_frame(const FrameStore* fs) {
    return fs->is_used == 3 && is_long_term(fs->frame);
  }

  // fs_ref (fs_ltref): the frame stores of the view holding a short-term
  // (long-term) reference, in storing order; the rest of the array null.
  static void collect_short_term(Buffer* b, int view_id) {
    R::short_term_count(b) = collect(b, b->fs_ref, view_id, holds_short_term);
  }
  static void collect_long_term(Buffer* b, int view_id) {
    R::long_term_count(b) = collect(b, b->fs_ltref, view_id, holds_long_term);
  }
  static void collect_both(Buffer* b, int view_id) {
    collect_short_term(b, view_id);
    collect_long_term(b, view_id);
  }

  // More references than max(num_ref_frames, 1) end the run.
  static void check_reference_count(Buffer* b) {
    if ((int64_t)R::short_term_count(b) + R::long_term_count(b) > reference_limit(b))
      fatal_error("Max. number of reference frames exceeded. Invalid stream.", EXIT_BITSTREAM);
  }
  // A short-term picture whose frame_num a short-term frame store already has
  // ends the run.
  static void check_duplicate_frame_num(Buffer* b, const Picture* p) {
    if (!R::marked(p) || p->is_long_term) return;
    for (unsigned i = 0; i < R::short_term_count(b); ++i)
      if ((int64_t)b->fs_ref[i]->frame_num == (int64_t)p->frame_num)
        fatal_error("duplicate frame_num in short-term reference picture buffer", EXIT_BITSTREAM);
  }

  // ---------------------------------------------------------------- unmarking

  // The frame store is no reference any more (its long-term marks stay).
  static void unmark(FrameStore* fs) {
    for (Picture* pic : present_parts(fs))
      if (pic) {
        R::set_mark(pic, false);
        R::release_reference_data(pic);
      }
    fs->is_reference = 0;
  }
  // The same, and no part is long-term any more.
  static void unmark_long_term(FrameStore* fs) {
    for (Picture* pic : present_parts(fs))
      if (pic) {
        R::set_mark(pic, false);
        pic->is_long_term = 0;
        R::release_reference_data(pic);
      }
    fs->is_reference = 0;
    fs->is_long_term = 0;
  }
  // One field (bit 1 top, 2 bottom) and the frame are no reference any more.
  static void unmark_field(FrameStore* fs, int bit, bool long_term) {
    for (Picture* pic : {field_of(fs, bit), fs->is_used == 3 ? fs->frame : nullptr})
      if (pic) {
        R::set_mark(pic, false);
        if (long_term) pic->is_long_term = 0;
        R::release_reference_data(pic);
      }
    fs->is_reference &= ~bit;
    if (long_term) fs->is_long_term &= ~bit;
    if (fs->is_reference == 0) {
      if (fs->is_long_term)
        unmark_long_term(fs);
      else
        unmark(fs);
    }
  }

  // ---------------------------------------------------------------- sliding window

  // The oldest short-term frame store of the picture's view leaves once the
  // view's references fill max(num_ref_frames, 1) (or more, in a damaged
  // stream); the picture is short-term.
  static void slide_window(Buffer* b, Picture* p) {
    if (R::short_term_count(b) > 0 &&
        (int64_t)R::short_term_count(b) + R::long_term_count(b) >= reference_limit(b)) {
      for (unsigned i = 0; i < R::used_count(b); ++i) {
        FrameStore* fs = b->fs[i];
        if (fs->view_id == p->view_id && fs->is_reference && !fs->is_long_term) {
          unmark(fs);
          break;
        }
      }
      collect_short_term(b, p->view_id);
    }
    p->is_long_term = 0;
  }

  // The marking of a reference picture without commands: the second field
  // of a pair (first_field, the store of its first field) whose first field
  // is long-term takes that index; any other second field keeps the marks;
  // a frame or first field runs the sliding window.
  static void mark_without_commands(Buffer* b, Picture* p, const FrameStore* first_field) {
    if (!first_field) {
      slide_window(b, p);
    } else if (first_field->is_long_term) {
      p->is_long_term = 1;
      p->long_term_frame_idx = first_field->long_term_frame_idx;
    }
  }

  // IDR marking of the current picture, after the buffer was emptied.
  static void mark_idr(Buffer* b, Picture* p, bool long_term_reference_flag) {
    R::max_long_term_frame_idx(b, p) = long_term_reference_flag ? 0 : -1;
    p->is_long_term = long_term_reference_flag ? 1 : 0;
    if (long_term_reference_flag) p->long_term_frame_idx = 0;
  }

  // ---------------------------------------------------------------- commands

  // picNumX: CurrPicNum - (difference_of_pic_nums_minus1 + 1), CurrPicNum
  // being frame_num for a frame and 2 frame_num + 1 for a field.
  static int pic_num_x(const Picture* p, int difference_of_pic_nums_minus1) {
    const int64_t f = (int64_t)p->frame_num;
    const int64_t curr = p->structure == REF_FRAME ? f : 2 * f + 1;
    const int64_t x = curr - ((int64_t)difference_of_pic_nums_minus1 + 1);
    return x < INT_MIN ? INT_MIN : (int)x;
  }

  // Runs and frees the command list at *head, each command leaving the list
  // once it is done. Returns whether operation 5 was among them; the caller
  // then calls restart_numbering and empties the view.
  static bool run_commands(Buffer* b, Picture* p, MarkingCommand** head) {
    bool reset = false;
    while (MarkingCommand* c = *head) {
      switch (c->memory_management_control_operation) {
        case 0:
          if (c->next)
            fatal_error("memory_management_control_operation = 0 not last operation in buffer",
                        EXIT_BITSTREAM);
          break;
        case 1:
          unmark_short_term_picture(b, p, c->difference_of_pic_nums_minus1);
          break;
        case 2:
          unmark_long_term_picture(b, p, c->long_term_pic_num);
          break;
        case 3:
          assign_long_term_frame_idx(b, p, c->difference_of_pic_nums_minus1,
                                     c->long_term_frame_idx);
          break;
        case 4:
          set_max_long_term_frame_idx(b, p, c->max_long_term_frame_idx_plus1);
          break;
        case 5:
          unmark_all_short_term(b, p);
          set_max_long_term_frame_idx(b, p, 0);
          reset = true;
          break;
        case 6:
          mark_current_long_term(b, p, c->long_term_frame_idx);
          check_reference_count(b);
          break;
        default:
          fatal_error("invalid memory_management_control_operation in buffer", EXIT_BITSTREAM);
      }
      *head = c->next;
      free(c);
    }
    return reset;
  }

  // After operation 5: frame_num and pic_num 0, the POCs relative to the
  // picture (a field's own POC 0).
  static void restart_numbering(Picture* p) {
    p->pic_num = 0;
    p->frame_num = 0;
    switch (p->structure) {
      case REF_TOP_FIELD:
        p->poc = p->top_poc = 0;
        break;
      case REF_BOTTOM_FIELD:
        p->poc = p->bottom_poc = 0;
        break;
      default:
        p->top_poc -= p->poc;
        p->bottom_poc -= p->poc;
        p->poc = p->top_poc < p->bottom_poc ? p->top_poc : p->bottom_poc;
        break;
    }
  }

  // Operation 1: the short-term picture picNumX of the view is no reference.
  static void unmark_short_term_picture(Buffer* b, Picture* p, int difference_of_pic_nums_minus1) {
    const int x = pic_num_x(p, difference_of_pic_nums_minus1);
    int bit = 0;
    if (FrameStore* fs = find_short_term(b, p, x, &bit)) {
      if (bit)
        unmark_field(fs, bit, false);
      else
        unmark(fs);
      collect_short_term(b, p->view_id);
      return;
    }
    R::note(MARKING_SHORT_TERM_NOT_FOUND, x);
  }

  // Operation 2: the long-term picture long_term_pic_num of the view is no
  // reference.
  static void unmark_long_term_picture(Buffer* b, Picture* p, int long_term_pic_num) {
    int bit = 0;
    if (FrameStore* fs = find_long_term(b, p, long_term_pic_num, &bit)) {
      if (bit)
        unmark_field(fs, bit, true);
      else
        unmark_long_term(fs);
    }
    collect_long_term(b, p->view_id);
  }

  // Operation 3: the short-term picture picNumX becomes long-term with the
  // index; whatever held the index before is no reference, but for the
  // other field of the same frame.
  static void assign_long_term_frame_idx(Buffer* b, Picture* p, int difference_of_pic_nums_minus1,
                                         int idx) {
    const int x = pic_num_x(p, difference_of_pic_nums_minus1);
    int bit = 0;
    FrameStore* found = find_short_term(b, p, x, &bit);
    if (!found)
      R::note(p->structure == REF_FRAME ? MARKING_LONG_TERM_FRAME_NOT_FOUND
                                        : MARKING_LONG_TERM_FIELD_NOT_FOUND,
              x);
    const bool keep_partner =
        found && bit && found->long_term_frame_idx == idx && (found->is_long_term & (3 ^ bit));
    unmark_long_term_frame_idx(b, p, idx, keep_partner ? found : nullptr);
    if (found && !bit) {
      for (Picture* pic : {found->frame, found->top_field, found->bottom_field})
        if (pic) {
          pic->is_long_term = 1;
          pic->long_term_frame_idx = pic->long_term_pic_num = idx;
        }
      found->is_long_term = 3;
      found->long_term_frame_idx = idx;
    } else if (found) {
      if (found->is_long_term && found->long_term_frame_idx != idx)
        R::note(MARKING_LONG_TERM_INDEX_DIFFERS, x);
      Picture* f = field_of(found, bit);
      f->is_long_term = 1;
      f->long_term_frame_idx = idx;
      f->long_term_pic_num = 2 * idx + (bit == field_bit(p->structure) ? 1 : 0);
      found->is_long_term |= bit;
      found->long_term_frame_idx = idx;
      if (found->is_long_term == 3 && found->frame) {
        found->frame->is_long_term = 1;
        found->frame->long_term_frame_idx = found->frame->long_term_pic_num = idx;
      }
    }
    collect_both(b, p->view_id);
  }

  // Operation 4 (and part of 5): MaxLongTermFrameIdx of the view; long-term
  // frame stores with a larger index are no reference.
  static void set_max_long_term_frame_idx(Buffer* b, Picture* p,
                                          int max_long_term_frame_idx_plus1) {
    const int max_idx = max_long_term_frame_idx_plus1 - 1;
    R::max_long_term_frame_idx(b, p) = max_idx;
    for (unsigned i = 0; i < R::long_term_count(b); ++i) {
      FrameStore* fs = b->fs_ltref[i];
      if (fs->view_id == p->view_id && fs->long_term_frame_idx > max_idx) unmark_long_term(fs);
    }
    collect_long_term(b, p->view_id);
  }

  // Operation 5 before the index limit: no short-term reference of the view is left.
  static void unmark_all_short_term(Buffer* b, Picture* p) {
    for (unsigned i = 0; i < R::short_term_count(b); ++i)
      if (b->fs_ref[i]->view_id == p->view_id) unmark(b->fs_ref[i]);
    collect_short_term(b, p->view_id);
  }

  // Operation 6: the current picture becomes long-term with the index; the
  // first field of the same frame keeps it.
  static void mark_current_long_term(Buffer* b, Picture* p, int idx) {
    FrameStore* first = R::first_field_store(b);
    const bool keep_first = p->structure != REF_FRAME && first && first->view_id == p->view_id &&
                            first->is_used == (3 ^ field_bit(p->structure)) &&
                            (int64_t)first->frame_num == (int64_t)p->pic_num;
    unmark_long_term_frame_idx(b, p, idx, keep_first ? first : nullptr);
    p->is_long_term = 1;
    p->long_term_frame_idx = idx;
    collect_long_term(b, p->view_id);
  }

  // Every long-term frame store of the view with the index but `keep` is no
  // reference.
  static void unmark_long_term_frame_idx(Buffer* b, const Picture* p, int idx,
                                         const FrameStore* keep) {
    for (unsigned i = 0; i < R::long_term_count(b); ++i) {
      FrameStore* fs = b->fs_ltref[i];
      if (fs != keep && fs->view_id == p->view_id && fs->long_term_frame_idx == idx)
        unmark_long_term(fs);
    }
  }

  // ---------------------------------------------------------------- storing

  // The links of a frame and its two fields.
  static void link_fields(Picture* frame, Picture* top, Picture* bottom) {
    frame->frame = frame;
    frame->top_field = top;
    frame->bottom_field = bottom;
    top->frame = bottom->frame = frame;
    top->top_field = bottom->top_field = top;
    top->bottom_field = bottom->bottom_field = bottom;
  }

  // The fields split from a stored frame take its POCs and marks, the frame
  // store its long-term index.
  static void split_marks(FrameStore* fs, const Picture* frame, Picture* top, Picture* bottom) {
    top->poc = frame->top_poc;
    bottom->poc = frame->bottom_poc;
    for (Picture* f : {top, bottom}) {
      f->top_poc = frame->top_poc;
      f->bottom_poc = frame->bottom_poc;
      f->frame_poc = frame->frame_poc;
      R::set_mark(f, R::marked(frame));
      f->is_long_term = frame->is_long_term;
      f->long_term_frame_idx = frame->long_term_frame_idx;
    }
    fs->long_term_frame_idx = frame->long_term_frame_idx;
  }

  // The frame of a field pair: the smaller field POC (also the store's), a
  // reference when both fields are, long-term with the store's index when
  // both are long-term.
  static void combine_marks(FrameStore* fs, Picture* frame, Picture* top, Picture* bottom) {
    const int poc = top->poc < bottom->poc ? top->poc : bottom->poc;
    frame->poc = frame->frame_poc = fs->poc = poc;
    top->frame_poc = bottom->frame_poc = poc;
    frame->top_poc = top->top_poc = bottom->top_poc = top->poc;
    frame->bottom_poc = top->bottom_poc = bottom->bottom_poc = bottom->poc;
    R::set_mark(frame, R::marked(top) && R::marked(bottom));
    frame->is_long_term = top->is_long_term && bottom->is_long_term;
    if (frame->is_long_term) frame->long_term_frame_idx = fs->long_term_frame_idx;
  }

  // The store holds the first field of p's pair: same view and frame_num,
  // the opposite field alone, and both fields references or neither.
  static bool is_second_field_of(FrameStore* fs, const Picture* p) {
    if (!fs || p->structure == REF_FRAME || fs->view_id != p->view_id ||
        (int64_t)fs->frame_num != (int64_t)p->pic_num ||
        fs->is_used != (3 ^ field_bit(p->structure)))
      return false;
    const int orig = R::original_reference(fs);
    return R::marked(p) ? orig != 0 : orig == 0;
  }

  // Puts a frame or field into the frame store with its reference and
  // long-term bits; a frame is split into fields with split(fs), a second
  // field completes the frame with combine(fs). False for an unknown
  // structure (nothing is changed then).
  template <class Split, class Combine>
  static bool insert(FrameStore* fs, Picture* p, Split split, Combine combine) {
    int bits;
    switch (p->structure) {
      case REF_FRAME:
        fs->frame = p;
        bits = 3;
        break;
      case REF_TOP_FIELD:
        fs->top_field = p;
        bits = 1;
        break;
      case REF_BOTTOM_FIELD:
        fs->bottom_field = p;
        bits = 2;
        break;
      default:
        return false;
    }
    fs->is_used |= bits;
    if (R::marked(p)) {
      fs->is_reference |= bits;
      R::original_reference(fs) |= bits;
      if (p->is_long_term) {
        fs->is_long_term |= bits;
        fs->long_term_frame_idx = p->long_term_frame_idx;
      }
    }
    if (p->structure == REF_FRAME)
      split(fs);
    else if (fs->is_used == 3)
      combine(fs);
    else
      fs->poc = p->poc;
    fs->frame_num = p->pic_num;
    fs->is_output = p->is_output;
    return true;
  }

 private:
  static int reference_limit(const Buffer* b) {
    return b->num_ref_frames > 1 ? b->num_ref_frames : 1;
  }

  struct Parts {
    Picture* pic[3];
    Picture* const* begin() const { return pic; }
    Picture* const* end() const { return pic + 3; }
  };
  static Parts present_parts(const FrameStore* fs) {
    return {{(fs->is_used & 1) ? fs->top_field : nullptr,
             (fs->is_used & 2) ? fs->bottom_field : nullptr,
             fs->is_used == 3 ? fs->frame : nullptr}};
  }

  template <class Holds>
  static unsigned collect(Buffer* b, FrameStore** list, int view_id, Holds holds) {
    if (!list) return 0;
    unsigned n = 0;
    for (unsigned i = 0; i < R::used_count(b); ++i) {
      FrameStore* fs = b->fs[i];
      if (fs->view_id == view_id && holds(fs)) list[n++] = fs;
    }
    for (unsigned i = n; i < b->size; ++i) list[i] = nullptr;
    return n;
  }

  // The first frame store of p's view in the list whose frame (a frame
  // picture; *bit 0) or present field (a field picture; *bit its field bit)
  // the test accepts; null when none.
  template <class FrameTest, class FieldTest>
  static FrameStore* find(FrameStore** list, unsigned count, const Picture* p, FrameTest frame_test,
                          FieldTest field_test, int* bit) {
    for (unsigned i = 0; i < count; ++i) {
      FrameStore* fs = list[i];
      if (fs->view_id != p->view_id) continue;
      if (p->structure == REF_FRAME) {
        if (fs->frame && frame_test(fs)) {
          *bit = 0;
          return fs;
        }
        continue;
      }
      for (int k : {1, 2})
        if (field_of(fs, k) && field_test(fs, k)) {
          *bit = k;
          return fs;
        }
    }
    return nullptr;
  }

  // The short-term frame or field with picture number x.
  static FrameStore* find_short_term(Buffer* b, const Picture* p, int x, int* bit) {
    return find(
        b->fs_ref, R::short_term_count(b), p,
        [x](const FrameStore* fs) {
          return fs->is_reference == 3 && fs->is_long_term == 0 && fs->frame->pic_num == x;
        },
        [x](const FrameStore* fs, int k) {
          return (fs->is_reference & k) && !(fs->is_long_term & k) && field_of(fs, k)->pic_num == x;
        },
        bit);
  }

  // The long-term frame or field with long-term picture number n.
  static FrameStore* find_long_term(Buffer* b, const Picture* p, int n, int* bit) {
    return find(
        b->fs_ltref, R::long_term_count(b), p,
        [n](const FrameStore* fs) {
          return fs->is_reference == 3 && fs->is_long_term == 3 &&
                 fs->frame->long_term_pic_num == n;
        },
        [n](const FrameStore* fs, int k) {
          return (fs->is_reference & k) && (fs->is_long_term & k) &&
                 field_of(fs, k)->long_term_pic_num == n;
        },
        bit);
  }
};
