// Reference list modification: the command arrays of a slice, the base
// commands and the multiview / 3D-video commands, and the end check.
#include <cstdio>
#include <cstdlib>

#include "fatal.h"
#include "list_init.h"
#include "memalloc.h"
#include "ref_lists.h"
#include "standins.h"
#include "exit_codes.h"

namespace {

// Every value other than DEPTH_LAYER counts as texture, so the result is one of two indexes,
// usable for both layer_dpb and placeholder_picture.
int layer_of(int layer) { return layer == DEPTH_LAYER ? DEPTH_LAYER : TEXTURE_LAYER; }

// The slice's own buffer takes precedence; without one, the decoder's buffer for the slice's layer
// is searched.
DecodedPictureBuffer* slice_dpb(const Slice* s) {
  return s->p_Dpb ? s->p_Dpb : s->p_Vid->layer_dpb[layer_of(s->layer)];
}

// The entries start as 0, which is itself a command code and not the end code 3. A list of
// commands therefore ends where a 3 has been stored, or at the array's capacity.
int* alloc_commands(int count, const char* label) {
  int* a = (int*)calloc((size_t)count, sizeof(int));
  if (!a) exit_out_of_memory(label);
  return a;
}

[[noreturn]] void invalid_command() {
  fatal_error("Invalid remapping_of_pic_nums_idc command", EXIT_BITSTREAM);
}

// MaxPicNum and CurrPicNum of the slice.
void pic_num_bounds(const Slice* s, int* max_pic_num, int* curr_pic_num) {
  const VideoParams* p_Vid = s->p_Vid;
  // A field counts in units of fields: with max_frame_num 16 and frame_num 5 the results are 32
  // and 11, for a frame 16 and 5.
  const bool field = p_Vid->structure != FRAME;
  *max_pic_num = field ? 2 * p_Vid->max_frame_num : p_Vid->max_frame_num;
  *curr_pic_num = field ? 2 * (int)s->frame_num + 1 : (int)s->frame_num;
}

// Checks that a command's index lies in the active part of the list.
void check_insert_index(int active, const int* ref_idx) {
  // Inserting pushes the old last entry to position active, so active must stay below
  // MAX_LIST_SIZE for that spare slot. With 2 active references, commands at index 0 and 1 pass,
  // and a third one ends decoding.
  if (*ref_idx < 0 || *ref_idx >= active || active >= MAX_LIST_SIZE) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "reference list modification: command for index %d of %d active references", *ref_idx,
             active);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
}

// Number of commands the list's arrays hold, 0 when there are none.
int command_capacity(const Slice* s, int list) {
  // A capacity of 0 makes the command loops run zero times, so a list without arrays keeps its
  // initial order.
  return s->reordering_of_pic_nums_idc[list] ? s->reordering_buffer_size[list] : 0;
}

}  // namespace

// ---------------------------------------------------------------- command arrays

void free_ref_pic_list_reordering_buffer_dec(Slice* currSlice) {
  // Pointers and sizes are reset together, so a repeated call is harmless and command_capacity
  // reports 0 afterwards.
  for (int l = 0; l < 2; ++l) {
    free(currSlice->reordering_of_pic_nums_idc[l]);
    free(currSlice->abs_diff_pic_num_minus1[l]);
    free(currSlice->long_term_pic_idx[l]);
    free(currSlice->abs_diff_view_idx_minus1[l]);
    free(currSlice->vsp_ref_idx[l]);
    currSlice->reordering_of_pic_nums_idc[l] = nullptr;
    currSlice->abs_diff_pic_num_minus1[l] = nullptr;
    currSlice->long_term_pic_idx[l] = nullptr;
    currSlice->abs_diff_view_idx_minus1[l] = nullptr;
    currSlice->vsp_ref_idx[l] = nullptr;
    currSlice->reordering_buffer_size[l] = 0;
    currSlice->view_idx_buffer_size[l] = 0;
  }
}

void alloc_ref_pic_list_reordering_buffer_dec(Slice* currSlice) {
  static const char* const kLabels[2][5] = {
      {"alloc_ref_pic_list_reordering_buffer: reordering_of_pic_nums_idc_l0",
       "alloc_ref_pic_list_reordering_buffer: abs_diff_pic_num_minus1_l0",
       "alloc_ref_pic_list_reordering_buffer: long_term_pic_idx_l0",
       "alloc_ref_pic_list_reordering_buffer: abs_diff_view_idx_minus1_l0",
       "alloc_ref_pic_list_reordering_buffer: vsp_ref_idx_l0"},
      {"alloc_ref_pic_list_reordering_buffer: reordering_of_pic_nums_idc_l1",
       "alloc_ref_pic_list_reordering_buffer: abs_diff_pic_num_minus1_l1",
       "alloc_ref_pic_list_reordering_buffer: long_term_pic_idx_l1",
       "alloc_ref_pic_list_reordering_buffer: abs_diff_view_idx_minus1_l1",
       "alloc_ref_pic_list_reordering_buffer: vsp_ref_idx_l1"}};
  // Arrays left from an earlier call are released first. This also leaves the lists that the slice
  // type does not use null and with size 0.
  free_ref_pic_list_reordering_buffer_dec(currSlice);
  const int type = currSlice->p_Vid->current_slice_type;
  const bool uses[2] = {type != I_SLICE && type != SI_SLICE, type == B_SLICE};
  for (int l = 0; l < 2; ++l) {
    if (!uses[l]) continue;
    // The extra entry leaves room for the end code after one command per active reference. With 4
    // active references both sizes are 5; with 1 active reference n is 2 and nv is 3.
    const int n = currSlice->num_ref_idx_active[l] + 1;
    // The view argument sits at its command's position: as long as the
    // command arrays, and never below 3.
    const int nv = n < 3 ? 3 : n;
    currSlice->reordering_of_pic_nums_idc[l] = alloc_commands(n, kLabels[l][0]);
    currSlice->abs_diff_pic_num_minus1[l] = alloc_commands(n, kLabels[l][1]);
    currSlice->long_term_pic_idx[l] = alloc_commands(n, kLabels[l][2]);
    currSlice->abs_diff_view_idx_minus1[l] = alloc_commands(nv, kLabels[l][3]);
    currSlice->vsp_ref_idx[l] = alloc_commands(n, kLabels[l][4]);
    currSlice->reordering_buffer_size[l] = n;
    currSlice->view_idx_buffer_size[l] = nv;
  }
}

// ---------------------------------------------------------------- searches

StorablePicture* find_short_term_picture(DecodedPictureBuffer* p_Dpb, int pic_num, int view_id) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  StorablePicture* p = find_short_term_reference(
      p_Dpb->fs_ref, p_Dpb->num_short_term_refs, p_Vid->structure != FRAME, pic_num,
      [view_id](const FrameStore* fs) { return view_id == -1 || fs->frame->view_id == view_id; });
  // The result for a missing picture is the placeholder, not null, so a caller recognises a failed
  // search by comparing pointers.
  return p ? p : p_Vid->placeholder_picture[layer_of(p_Dpb->layer_id)];
}

StorablePicture* find_long_term_picture(DecodedPictureBuffer* p_Dpb, int long_term_pic_num) {
  return find_long_term_reference(p_Dpb->fs_ltref, p_Dpb->num_long_term_refs,
                                  p_Dpb->p_Vid->structure != FRAME, long_term_pic_num);
}

StorablePicture* find_inter_view_picture(VideoParams*, Slice* currSlice, int view_id, int poc,
                                         int list_index) {
  FrameStore** candidates =
      list_index == 0 ? currSlice->fs_listinterview0 : currSlice->fs_listinterview1;
  const int count =
      list_index == 0 ? currSlice->num_interview_refs_l0 : currSlice->num_interview_refs_l1;
  if (!candidates) return nullptr;
  const int structure = currSlice->structure;
  for (int i = 0; i < count; ++i) {
    FrameStore* fs = candidates[i];
    // Several stores can pass this view test; the order count below decides between them.
    if (!fs || fs->view_id != view_id) continue;
    StorablePicture* p;
    // Bit 0 of is_used stands for the top field and bit 1 for the bottom field. A frame needs
    // both, hence the value 3, while a field slice accepts a store that holds just the field of
    // its own parity.
    if (structure == FRAME)
      p = fs->is_used == 3 ? fs->frame : nullptr;
    else if (structure == TOP_FIELD)
      p = (fs->is_used & 1) ? fs->top_field : nullptr;
    else
      p = (fs->is_used & 2) ? fs->bottom_field : nullptr;
    if (p && p->poc == poc) return p;
  }
  return nullptr;
}

// ---------------------------------------------------------------- insertion

void move_short_term_to_index(Slice* currSlice, int list, int num_ref_idx_active, int pic_num,
                              int* ref_idx, int view_id) {
  StorablePicture** l = currSlice->listX[list];
  StorablePicture* p = find_short_term_picture(slice_dpb(currSlice), pic_num, view_id);
  // The index is checked before the list is touched, because insert_modified_entry writes at
  // *ref_idx.
  check_insert_index(num_ref_idx_active, ref_idx);
  // The predicate recognises the picture's older entry further down, which has to go. Inserting C
  // at index 0 of A B C gives C A B. Long-term entries are excluded first, as their pic_num does
  // not identify them.
  insert_modified_entry(l, num_ref_idx_active, ref_idx, p, [&](const StorablePicture* e) {
    return !(e->is_long_term || e->pic_num != pic_num || (view_id != -1 && e->view_id != view_id));
  });
}

void move_long_term_to_index(Slice* currSlice, int list, int num_ref_idx_active,
                             int long_term_pic_num, int* ref_idx, int view_id) {
  StorablePicture** l = currSlice->listX[list];
  // The search ignores view_id; the view narrows just the removal of the duplicate below.
  StorablePicture* p = find_long_term_picture(slice_dpb(currSlice), long_term_pic_num);
  // A missing picture enters as the placeholder, which the end check reports.
  if (!p) p = currSlice->p_Vid->placeholder_picture[layer_of(currSlice->layer)];
  check_insert_index(num_ref_idx_active, ref_idx);
  insert_modified_entry(l, num_ref_idx_active, ref_idx, p, [&](const StorablePicture* e) {
    return !(!e->is_long_term || e->long_term_pic_num != long_term_pic_num ||
             (view_id != -1 && e->view_id != view_id));
  });
}

// ---------------------------------------------------------------- commands

void apply_ref_list_reordering(Slice* currSlice, int list) {
  const int active = currSlice->num_ref_idx_active[list];
  const int capacity = command_capacity(currSlice, list);
  int max_pic_num, curr_pic_num;
  pic_num_bounds(currSlice, &max_pic_num, &curr_pic_num);
  // The prediction starts at the current picture number and is carried from one short-term command
  // to the next through &pred. From 10, code 0 with abs_diff_pic_num_minus1 0 selects 9, and a
  // following code 0 with 1 selects 7. Long-term commands leave it unchanged.
  int pred = curr_pic_num;
  int ref_idx = 0;
  // The capacity bounds the loop even if no end code was stored.
  for (int i = 0; i < capacity; ++i) {
    const int code = currSlice->reordering_of_pic_nums_idc[list][i];
    if (code == 3) break;
    if (code > 3 || code < 0) invalid_command();
    if (code < 2) {
      const int pic_num = modified_pic_num(code, currSlice->abs_diff_pic_num_minus1[list][i],
                                       max_pic_num, curr_pic_num, &pred);
      move_short_term_to_index(currSlice, list, active, pic_num, &ref_idx, currSlice->view_id);
    } else {
      move_long_term_to_index(currSlice, list, active, currSlice->long_term_pic_idx[list][i],
                              &ref_idx, currSlice->view_id);
    }
  }
  // The size becomes the active count even if the initial list was shorter or longer.
  currSlice->listXsize[list] = (int8_t)active;
}

void apply_ref_list_modification_mvc(Slice* currSlice, int list, int** anchor_refs,
                                     int** non_anchor_refs, int view_id, int anchor_pic_flag,
                                     int poc, int list_index) {
  VideoParams* p_Vid = currSlice->p_Vid;
  const int active = currSlice->num_ref_idx_active[list];
  const int capacity = command_capacity(currSlice, list);
  // These values stand for no inter-view references. Unless the condition below replaces them,
  // codes 4 and 5 end in the fatal error.
  int vidx = -1;
  int max_view_idx = 0;
  if (currSlice->svc_extension_flag == 0 || currSlice->nal_unit_type == 21) {
    vidx = get_view_order_index(p_Vid, view_id);
    max_view_idx = get_num_inter_view_refs(p_Vid, view_id, anchor_pic_flag, list_index);
  }
  int max_pic_num, curr_pic_num;
  pic_num_bounds(currSlice, &max_pic_num, &curr_pic_num);
  int pred = curr_pic_num;
  // View indexes have a prediction of their own, separate from pred. Starting at -1 lets a first
  // code 5 with abs_diff_view_idx_minus1 0 select index 0.
  int view_pred = -1;
  int ref_idx = 0;
  for (int i = 0; i < capacity; ++i) {
    const int code = currSlice->reordering_of_pic_nums_idc[list][i];
    if (code == 3) break;
    if (code > 6 || code < 0) invalid_command();
    if (code < 2) {
      const int pic_num = modified_pic_num(code, currSlice->abs_diff_pic_num_minus1[list][i],
                                       max_pic_num, curr_pic_num, &pred);
      move_short_term_to_index(currSlice, list, active, pic_num, &ref_idx, view_id);
    } else if (code == 2) {
      move_long_term_to_index(currSlice, list, active, currSlice->long_term_pic_idx[list][i],
                              &ref_idx, view_id);
    } else if (code == 4 || code == 5) {
      // Each table has one row per view, selected by vidx, and a row lists the view ids that this
      // view may reference.
      int** table = anchor_pic_flag ? anchor_refs : non_anchor_refs;
      if (max_view_idx <= 0 || vidx < 0 || !table || !table[vidx]) {
        snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
                 "modification_of_pic_nums_idc %d in list %d: view_id %d has no inter-view "
                 "references",
                 code, list, view_id);
        fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
      }
      // The argument is read at the command's own position i, not at a count of view commands so
      // far. Without an entry there it counts as 0, a step of one.
      const int abs_diff =
          i < currSlice->view_idx_buffer_size[list] && currSlice->abs_diff_view_idx_minus1[list]
              ? currSlice->abs_diff_view_idx_minus1[list][i]
              : 0;
      int idx;
      // The index wraps around once. With 3 references, code 4 with a step of 1 goes from 0 to -1
      // and so to 2, and code 5 goes from 2 to 3 and so to 0.
      if (code == 4) {
        idx = view_pred - (abs_diff + 1);
        if (idx < 0) idx += max_view_idx;
      } else {
        idx = view_pred + (abs_diff + 1);
        if (idx >= max_view_idx) idx -= max_view_idx;
      }
      // One wrap may not be enough: with 2 references, code 5 with a step of 5 from index 0 gives
      // 5, then 3, which would read past the view's references.
      if (idx < 0 || idx >= max_view_idx) {
        snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
                 "abs_diff_view_idx_minus1 %d in list %d: inter-view index %d outside the %d "
                 "inter-view references",
                 abs_diff, list, idx, max_view_idx);
        fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
      }
      // The prediction is updated before the picture is searched, so later commands count from
      // this index even when the picture is absent.
      view_pred = idx;
      const int target_view = table[vidx][idx];
      StorablePicture* p = find_inter_view_picture(p_Vid, currSlice, target_view, poc, list_index);
      // An absent inter-view picture leaves the list and ref_idx as they are, so the next command
      // fills the same position. A missing short-term or long-term picture, by contrast, takes up
      // an entry with the placeholder.
      if (!p) continue;
      StorablePicture** l = currSlice->listX[list];
      check_insert_index(active, &ref_idx);
      // Pictures of other views can share the order count, and pictures of the same view differ in
      // it, so both must match for a duplicate.
      insert_modified_entry(l, active, &ref_idx, p, [&](const StorablePicture* e) {
        return e->view_id == target_view && e->poc == poc;
      });
    } else {
      const int v = get_view_order_index(p_Vid, currSlice->view_id);
      if (v < 0 || v >= MAX_NUM_VIEWS) {
        snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
                 "modification_of_pic_nums_idc 6 in list %d: view_id %d is not in the active "
                 "subset SPS",
                 list, currSlice->view_id);
        fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
      }
      check_insert_index(active, &ref_idx);
      StorablePicture** l = currSlice->listX[list];
      // Moving from the end down keeps entries from being overwritten before they are copied. With
      // 3 active entries A B C and ref_idx 1, the list becomes A, the new picture, B, while C
      // lands in the spare slot 3. No duplicate is removed here.
      for (int c = active; c > ref_idx; --c) l[c] = l[c - 1];
      l[ref_idx++] = standin_view_synthesis_reference(currSlice, v);
    }
  }
  currSlice->listXsize[list] = (int8_t)active;
}

void check_last_ref_list_entry(Slice* currSlice, int list) {
  VideoParams* p_Vid = currSlice->p_Vid;
  const int active = currSlice->num_ref_idx_active[list];
  const int last = active - 1;
  StorablePicture* placeholder = p_Vid->placeholder_picture[layer_of(currSlice->layer)];
  // An initial list may hold fewer pictures than the active count: the rest
  // are the placeholder, never null. A base-syntax slice must end a modified
  // list in a picture; a multiview or 3D-video slice every list, so that a
  // picture of another view is never predicted from a missing one.
  for (int i = 0; i < active && i < MAX_LIST_SIZE; ++i)
    if (!currSlice->listX[list][i]) currSlice->listX[list][i] = placeholder;
  // With any other flag value, a list that was not modified skips the test of its last entry.
  const bool multiview = currSlice->svc_extension_flag == 0 || currSlice->svc_extension_flag == 1;
  // An active count of 0 gives last -1, and there is no entry to test.
  if (last >= 0 && last < MAX_LIST_SIZE &&
      (currSlice->ref_pic_list_reordering_flag[list] || multiview)) {
    const StorablePicture* e = currSlice->listX[list][last];
    // The pointer comparison works because failed searches and the filling loop above use the same
    // placeholder, that of the slice's layer.
    if (e == placeholder) {
      // A stream that began without an IDR picture may refer to pictures that were never received,
      // so it gets a message and decoding goes on.
      if (p_Vid->stream_starts_without_idr) {
        printf(
            list == 0
                ? "RefPicList0[ num_ref_idx_l0_active_minus1 ] is equal to 'no reference picture'\n"
                : "RefPicList1[ num_ref_idx_l1_active_minus1 ] is equal to 'no reference "
                  "picture'\n");
      } else {
        fatal_error(list == 0 ? "RefPicList0[ num_ref_idx_l0_active_minus1 ] is equal to 'no "
                                "reference picture', invalid bitstream"
                              : "RefPicList1[ num_ref_idx_l1_active_minus1 ] is equal to 'no "
                                "reference picture', invalid bitstream",
                    EXIT_BITSTREAM);
      }
    }
  }
  currSlice->listXsize[list] = (int8_t)active;
}

void modify_and_check_ref_lists_mvc(Slice* currSlice, int current_poc) {
  const int type = currSlice->slice_type;
  if (type != I_SLICE && type != SI_SLICE) {
    // Without an active subset SPS the tables passed on are null, and an inter-view command is
    // then rejected.
    const SubsetSeqParamSet* sub = currSlice->p_Vid->active_subset_sps;
    const int lists = type == B_SLICE ? 2 : 1;
    for (int l = 0; l < lists; ++l) {
      // Modification comes first, since it can move the placeholder into or out of the last active
      // position. The check also runs for unmodified lists, which still need their gaps filled and
      // their size set.
      if (currSlice->ref_pic_list_reordering_flag[l])
        apply_ref_list_modification_mvc(
            currSlice, l, sub ? (l ? sub->anchor_ref_l1 : sub->anchor_ref_l0) : nullptr,
            sub ? (l ? sub->non_anchor_ref_l1 : sub->non_anchor_ref_l0) : nullptr,
            currSlice->view_id, currSlice->anchor_pic_flag, current_poc, l);
      check_last_ref_list_entry(currSlice, l);
    }
  }
  free_ref_pic_list_reordering_buffer_dec(currSlice);
}
