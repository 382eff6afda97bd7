/*
 * Chooses an order for reference pictures and expresses it as list modification commands, which
 * code the difference between successive picture numbers and end with command 3. For P slices the
 * list is reset to empty commands, a POC sort picks the order and writes the commands, and
 * modify_ref_pic_list then applies them to the real list. The command arrays, the flags and
 * listXsize on the slice carry the state between these steps. The initial list and the picture
 * numbers must be ready beforehand, because commands are resolved against them.
 */
#include "list_modification.h"

#include <cstdio>

#include "fatal.h"
#include "mbuffer.h"
#include "ref_lists.h"
#include "exit_codes.h"

namespace {

struct Candidate {
  StorablePicture* pic;
  // Absolute POC difference to the current picture.
  int distance;
  // Smaller values sort first. In frame sorting it is -1 or 1; field sorting also packs the parity
  // into it.
  int direction;
};

int* commands_of(Slice* s, int list_index) {
  return list_index == 0 ? s->remapping_of_pic_nums_idc_l0 : s->remapping_of_pic_nums_idc_l1;
}
int* diffs_of(Slice* s, int list_index) {
  return list_index == 0 ? s->abs_diff_pic_num_minus1_l0 : s->abs_diff_pic_num_minus1_l1;
}
int* long_term_of(Slice* s, int list_index) {
  return list_index == 0 ? s->long_term_pic_idx_l0 : s->long_term_pic_idx_l1;
}
void set_flag(Slice* s, int list_index) {
  (list_index == 0 ? s->ref_pic_list_reordering_flag_l0 : s->ref_pic_list_reordering_flag_l1) = 1;
}

[[noreturn]] void internal_error(const char* what) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "zarvot: internal error: %s", what);
  fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
}

int current_coding_layer(const Slice* s) {
  const CodingOrderFrame* cof = s->p_Vid->coding_order_frame;
  // Without a coding-order entry the picture counts as layer 0.
  return cof ? cof->temporal_id : 0;
}

// Direction of a reference at poc from the current picture for the list:
// list 0 puts those before it first, list 1 those after it.
int direction_of(int poc, int current_poc, int list_index) {
  // An equal POC counts as after the current picture, so it gets 1 for list 0 and -1 for list 1.
  const int before = poc < current_poc ? -1 : 1;
  return list_index == 0 ? before : -before;
}

// Commands that name the pictures of `pics` in order, with picture numbers
// counted from curr_pic_num modulo max_pic_num; the list ends with 3.
void write_commands(Slice* s, int list_index, StorablePicture* const* pics, int count,
                    int curr_pic_num, int max_pic_num) {
  int* idc = commands_of(s, list_index);
  int* diff_minus1 = diffs_of(s, list_index);
  int* lt = long_term_of(s, list_index);
  int pred = curr_pic_num;
  for (int i = 0; i < count; ++i) {
    // Each number is coded relative to the previous one, not to the current picture. From 10, the
    // pictures 8 and 9 become "minus 2" (idc 0, value 1) and then "plus 1" (idc 1, value 0).
    const int diff = pics[i]->pic_num - pred;
    if (diff > 0) {
      idc[i] = 1;
      diff_minus1[i] = diff - 1;
    } else {
      idc[i] = 0;
      // A difference of 0 cannot be coded directly, as the stored value is one less. Subtracting
      // the full max_pic_num wraps round to the same number.
      diff_minus1[i] = diff == 0 ? max_pic_num - 1 : -diff - 1;
    }
    lt[i] = 0;
    pred = pics[i]->pic_num;
  }
  // The closing command takes one more entry, so the arrays need room for count + 1.
  idc[count] = 3;
  set_flag(s, list_index);
}

void sort_candidates(Candidate* c, int n, bool direction_first) {
  // Ties keep their buffer order because the sort is stable. For a current POC of 8 and frames at
  // 4, 6 and 12, direction first gives 6, 4, 12 for list 0 and 12, 6, 4 for list 1.
  stable_insertion_sort(c, c + n, [direction_first](const Candidate& x, const Candidate& y) {
    if (direction_first && x.direction != y.direction) return x.direction < y.direction;
    if (x.distance != y.distance) return x.distance < y.distance;
    return !direction_first && x.direction < y.direction;
  });
}

}  // namespace

void set_poc_list_reordering(Slice* s) {
  // Just installs the function; nothing is sorted yet. With the flags cleared,
  // encode_current_list_order is free to write commands.
  s->reorder_by_poc = reorder_lists_by_poc;
  s->ref_pic_list_reordering_flag_l0 = s->ref_pic_list_reordering_flag_l1 = 0;
}

void reorder_lists_by_poc(Slice* s, StorablePicture** list, int n, int list_index) {
  DecodedPictureBuffer* dpb = s->p_Dpb;
  const InputParams* p_Inp = s->p_Inp;
  const int current_layer = current_coding_layer(s);
  Candidate c[MAX_LIST_SIZE];
  int count = 0;
  // Short-term frame references of the slice's view only.
  for (unsigned i = 0; i < dpb->ref_frames_in_buffer && count < MAX_LIST_SIZE; ++i) {
    FrameStore* fs = dpb->fs_ref[i];
    if (fs->view_id != s->view_id || fs->is_reference != 3 || !fs->frame ||
        fs->frame->is_long_term)
      continue;
    const int layer = fs->coding_layer;
    // Keeps a picture from referring to higher temporal layers. Layer 0 and lower layers pass, the
    // same layer passes only with method 0, and DisableTLRefReorder lifts the restriction.
    const bool level_ok = p_Inp->DisableTLRefReorder || layer == 0 || layer < current_layer ||
                          (layer == current_layer && p_Inp->TLRefReorderMethod == 0);
    if (!level_ok) continue;
    const int poc = fs->frame->poc;
    c[count++] = {fs->frame, poc > s->ThisPOC ? poc - s->ThisPOC : s->ThisPOC - poc,
                  direction_of(poc, s->ThisPOC, list_index)};
  }
  sort_candidates(c, count, true);
  const int size = count < n ? count : n;
  for (int i = 0; i < size; ++i) list[i] = c[i].pic;
  // The size is set on the slice even when list is a separate array, so a caller that may need the
  // old size has to save it.
  s->listXsize[list_index] = (int8_t)size;
  write_commands(s, list_index, list, size, s->frame_num, s->max_frame_num);
}

void reorder_lists_by_poc_field(Slice* s, StorablePicture** list, int n, int list_index) {
  DecodedPictureBuffer* dpb = s->p_Dpb;
  const bool bottom = s->structure == BOTTOM_FIELD;
  Candidate by_parity[2][MAX_LIST_SIZE];
  int counts[2] = {0, 0};
  Candidate all[2 * MAX_LIST_SIZE];
  int count = 0;
  for (unsigned i = 0; i < dpb->ref_frames_in_buffer; ++i) {
    FrameStore* fs = dpb->fs_ref[i];
    if (fs->view_id != s->view_id) continue;
    // The top field of the current frame has no bottom field yet.
    const bool top_only = bottom && fs->top_field && s->ThisPOC == fs->top_field->poc + 1;
    // While the bottom field of a frame is coded, its own top field may already serve as a
    // reference, but the bottom one must be left out.
    for (int b = 0; b < (top_only ? 1 : 2); ++b) {
      StorablePicture* f = b ? fs->bottom_field : fs->top_field;
      // Bit 1 of is_reference stands for the top field and bit 2 for the bottom field, so one
      // field of a frame can qualify without the other.
      if (!(fs->is_reference & (b ? 2 : 1)) || !f || f->is_long_term ||
          count >= 2 * MAX_LIST_SIZE)
        continue;
      all[count++] = {f, f->poc > s->ThisPOC ? f->poc - s->ThisPOC : s->ThisPOC - f->poc,
                      b ? 1 : 0};
      // Doubling leaves the low bit free for the parity: a preceding top field gets -2, a
      // preceding bottom field -1, following ones 2 and 3. The low bit reads back correctly for
      // the negative values too.
      all[count - 1].direction = direction_of(f->poc, s->ThisPOC, list_index) * 2 + b;
    }
  }
  // By distance, then direction; parity rides in the low bit of the direction.
  sort_candidates(all, count, false);
  for (int i = 0; i < count; ++i) {
    const int b = all[i].direction & 1;
    if (counts[b] < MAX_LIST_SIZE) by_parity[b][counts[b]++] = all[i];
  }
  int next[2] = {0, 0};
  int size = 0;
  const int same = bottom ? 1 : 0;
  const int cap = n < MAX_LIST_SIZE - 1 ? n : MAX_LIST_SIZE - 1;
  while (size < cap && (next[0] < counts[0] || next[1] < counts[1])) {
    // Takes fields in turn, beginning with the current parity, and goes on with the other once one
    // runs out. For a bottom field, bottoms B1, B2, B3 and top T1 give B1, T1, B2, B3.
    for (int b : {same, 1 - same})
      if (size < cap && next[b] < counts[b]) list[size++] = by_parity[b][next[b]++].pic;
  }
  s->listXsize[list_index] = (int8_t)size;
  // Field picture numbers run at twice the frame numbers, and 2 * frame_num + 1 is the current
  // field's own, matching modify_ref_pic_list.
  write_commands(s, list_index, list, size, 2 * s->frame_num + 1, 2 * s->max_frame_num);
}

void reorder_p_list(Slice* s) {
  if (s->p_Inp->ReferenceReorder != 0 && s->slice_type == P_SLICE) {
    alloc_ref_pic_list_reordering_buffer(s);
    // The bound includes the entry after the last active one, so the commands are closed wherever
    // writing stops.
    for (int i = 0; i <= s->num_ref_idx_active[0]; ++i) {
      s->remapping_of_pic_nums_idc_l0[i] = 3;
      s->abs_diff_pic_num_minus1_l0[i] = 0;
      s->long_term_pic_idx_l0[i] = 0;
    }
    // The sort writes into this scratch array, so the initial list stays intact for the commands
    // to work on. Its size is overwritten, hence the saved copy.
    StorablePicture* order[MAX_LIST_SIZE] = {};
    const int8_t initial_size = s->listXsize[0];
    if (s->structure == FRAME)
      reorder_lists_by_poc(s, order, s->num_ref_idx_active[0], 0);
    else if (s->p_Inp->ReferenceReorder == 1)
      reorder_lists_by_poc_field(s, order, s->num_ref_idx_active[0], 0);
    if (s->listXsize[0] > 0) {
      // modify_ref_pic_list takes its length from the active count, so this must be set first. For
      // a field slice that was not sorted, the commands are still empty and the call merely trims
      // the list.
      s->num_ref_idx_active[0] = s->listXsize[0];
      modify_ref_pic_list(s, 0);
    } else {
      // No short-term reference to order by: the initial list stays.
      s->listXsize[0] = initial_size;
      s->ref_pic_list_reordering_flag_l0 = 0;
      s->remapping_of_pic_nums_idc_l0[0] = 3;
    }
  }
  // Also runs without reordering, so the active count never exceeds the pictures really listed.
  s->num_ref_idx_active[0] = s->listXsize[0];
}

void modify_ref_pic_list(Slice* s, int list_index) {
  const bool field = s->structure != FRAME;
  const int max_pic_num = field ? 2 * s->max_frame_num : s->max_frame_num;
  const int curr_pic_num = field ? 2 * s->frame_num + 1 : s->frame_num;
  const int active = s->num_ref_idx_active[list_index];
  const int* idc = commands_of(s, list_index);
  const int* diff_minus1 = diffs_of(s, list_index);
  const int* lt = long_term_of(s, list_index);
  StorablePicture** list = s->listX[list_index];
  if (!idc || !list) return;
  // The prediction moves from command to command, while curr_pic_num stays fixed for the whole
  // list.
  int pred = curr_pic_num;
  int ref_idx = 0;
  // The array length bounds the loop as well, in case no closing command is present.
  for (int i = 0; i < s->reorder_buffer_entries && idc[i] != 3; ++i) {
    if (idc[i] > 3 || idc[i] < 0) fatal_error("Invalid remapping_of_pic_nums_idc command", EXIT_BITSTREAM);
    // Inserting makes the list one entry longer for a moment, so active has to stay below
    // MAX_LIST_SIZE.
    if (ref_idx >= active || active >= MAX_LIST_SIZE)
      internal_error("list modification command beyond the active references");
    if (idc[i] < 2) {
      const int pic_num = modified_pic_num(idc[i], diff_minus1[i], max_pic_num, curr_pic_num, &pred);
      StorablePicture* p = lookup_short_term_picture(s, s->p_Dpb, pic_num);
      if (!p) internal_error("list modification names a short-term picture not in the buffer");
      // The predicate recognises the earlier occurrence of the inserted picture. The long-term
      // test is needed because a long-term picture may carry the same pic_num.
      insert_modified_entry(list, active, &ref_idx, p, [pic_num](const StorablePicture* e) {
        return !e->is_long_term && e->pic_num == pic_num;
      });
    } else {
      const int number = lt[i];
      StorablePicture* p = lookup_long_term_picture(s, s->p_Dpb, number);
      if (!p) internal_error("list modification names a long-term picture not in the buffer");
      insert_modified_entry(list, active, &ref_idx, p, [number](const StorablePicture* e) {
        return e->is_long_term && e->long_term_pic_num == number;
      });
    }
  }
  // The list takes the active length even if it was shorter before.
  s->listXsize[list_index] = (int8_t)active;
  for (int i = active; i < MAX_LIST_SIZE; ++i) list[i] = nullptr;
}

void encode_current_list_order(Slice* s, int* remapping_idc, int* abs_diff_pic_num_minus1,
                               int list_index) {
  // A set flag means the commands already exist, so they are not overwritten.
  if ((list_index == 0 ? s->ref_pic_list_reordering_flag_l0 : s->ref_pic_list_reordering_flag_l1))
    return;
  if (!remapping_idc || !abs_diff_pic_num_minus1) return;
  const int size = s->listXsize[list_index];
  // Equality fails too, because the closing command needs an entry of its own.
  if (size >= s->reorder_buffer_entries) internal_error("list order longer than its command arrays");
  int pred = s->frame_num;
  for (int i = 0; i < size; ++i) {
    // Counts in frame_num rather than pic_num. With 2 as the current number and 14 listed, the
    // difference of 12 is coded as idc 1, value 11.
    const int frame_num = (int)s->listX[list_index][i]->frame_num;
    const int diff = frame_num - pred;
    if (diff > 0) {
      remapping_idc[i] = 1;
      abs_diff_pic_num_minus1[i] = diff - 1;
    } else {
      remapping_idc[i] = 0;
      abs_diff_pic_num_minus1[i] = diff == 0 ? s->max_frame_num - 1 : -diff - 1;
    }
    pred = frame_num;
  }
  remapping_idc[size] = 3;
  set_flag(s, list_index);
}
