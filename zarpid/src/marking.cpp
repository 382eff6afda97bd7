// Reference picture marking of a stored picture: IDR marking, the sliding
// window and the memory management control operations. Every step works on
// the frame stores of the picture's view only.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fatal.h"
#include "mbuffer.h"

namespace {

int layer_index(int layer) { return layer == DEPTH_LAYER ? DEPTH_LAYER : TEXTURE_LAYER; }

bool is_field(const StorablePicture* p) { return p->structure != FRAME; }

// picNumX of a command: CurrPicNum - (difference_of_pic_nums_minus1 + 1).
int pic_num_x(const StorablePicture* p, int difference_of_pic_nums_minus1) {
  const int64_t curr = is_field(p) ? 2 * (int64_t)p->frame_num + 1 : p->frame_num;
  const int64_t x = curr - ((int64_t)difference_of_pic_nums_minus1 + 1);
  return x < INT_MIN ? INT_MIN : (int)x;
}

int reference_limit(const DecodedPictureBuffer* p_Dpb) {
  return p_Dpb->num_ref_frames > 1 ? p_Dpb->num_ref_frames : 1;
}

// Drops the frame stores that an IDR picture with no_output_of_prior_pics_flag
// removes, without writing them; the kept ones stay in front in their order.
void drop_prior_pictures(DecodedPictureBuffer* p_Dpb, const StorablePicture* p) {
  const VideoParams* p_Vid = p_Dpb->p_Vid;
  const Slice* first = p_Vid->ppSliceList ? p_Vid->ppSliceList[0] : nullptr;
  const bool all_views =
      first && (first->svc_extension_flag == 0 || first->nal_unit_type == NALU_TYPE_3DV_EXT);
  std::vector<FrameStore*> kept, dropped;
  for (unsigned int i = 0; i < p_Dpb->used_count; ++i) {
    FrameStore* fs = p_Dpb->fs[i];
    (all_views || fs->view_id == p->view_id ? dropped : kept).push_back(fs);
  }
  unsigned int n = 0;
  for (FrameStore* fs : kept) p_Dpb->fs[n++] = fs;
  for (size_t i = 0; i < dropped.size(); ++i) {
    FrameStore* fresh = alloc_frame_store_dec();
    fresh->view_id = -1;
    p_Dpb->fs[n++] = fresh;
  }
  p_Dpb->used_count = (unsigned int)kept.size();
  for (unsigned int i = 0; i < p_Dpb->size; ++i) {
    p_Dpb->fs_ref[i] = nullptr;
    p_Dpb->fs_ltref[i] = nullptr;
  }
  p_Dpb->num_short_term_refs = p_Dpb->num_long_term_refs = 0;
  for (FrameStore* fs : dropped) free_frame_store_dec(fs);
}

// Field of a frame store that is a reference with the given pic_num: 1 top,
// 2 bottom, 0 none. short_term_only skips long-term fields.
int field_with_pic_num(const FrameStore* fs, int pic_num, bool short_term_only) {
  if ((fs->is_reference & 1) && !(short_term_only && (fs->is_long_term & 1)) && fs->top_field &&
      fs->top_field->pic_num == pic_num)
    return 1;
  if ((fs->is_reference & 2) && !(short_term_only && (fs->is_long_term & 2)) && fs->bottom_field &&
      fs->bottom_field->pic_num == pic_num)
    return 2;
  return 0;
}

void set_long_term(StorablePicture* pic, int idx, int long_term_pic_num) {
  pic->long_term_frame_idx = idx;
  pic->long_term_pic_num = long_term_pic_num;
  pic->is_long_term = 1;
}

}  // namespace

void handle_idr_marking(DecodedPictureBuffer* p_Dpb, StorablePicture* p) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  const int vidx = dpb_view_index(p_Vid, p->view_id);
  if (p->no_output_of_prior_pics_flag)
    drop_prior_pictures(p_Dpb, p);
  else
    flush_dpb_frames(p_Dpb, dpb_multiview(p_Vid) ? -1 : p->view_id);

  p_Dpb->pending_field_store = nullptr;
  rebuild_short_term_ref_list(p_Dpb, p->view_id);
  rebuild_long_term_ref_list(p_Dpb, p->view_id);
  p_Dpb->last_written_poc = INT_MIN;
  p_Dpb->last_written_view_id = -1;

  if (p->long_term_reference_flag) {
    p_Dpb->max_long_term_frame_idx[vidx] = 0;
    p->is_long_term = 1;
    p->long_term_frame_idx = 0;
  } else {
    p_Dpb->max_long_term_frame_idx[vidx] = -1;
    p->is_long_term = 0;
  }
}

void apply_sliding_window(DecodedPictureBuffer* p_Dpb, StorablePicture* p) {
  // The window holds Max(num_ref_frames, 1) frames of the view; its oldest
  // short-term frame of the same view leaves first.
  if (p_Dpb->num_short_term_refs > 0 &&
      (int64_t)p_Dpb->num_short_term_refs + p_Dpb->num_long_term_refs >= reference_limit(p_Dpb)) {
    for (unsigned int i = 0; i < p_Dpb->used_count; ++i) {
      FrameStore* fs = p_Dpb->fs[i];
      if (fs->is_reference && !fs->is_long_term && fs->view_id == p->view_id) {
        clear_reference_marking(fs);
        break;
      }
    }
    rebuild_short_term_ref_list(p_Dpb, p->view_id);
  }
  p->is_long_term = 0;
}

void apply_adaptive_marking(DecodedPictureBuffer* p_Dpb, StorablePicture* p) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  const int layer = layer_index(p->layer);
  const int view = p->view_id;
  p_Vid->prev_pic_had_mmco5[layer] = 0;

  // Each command stays on the picture until it is done: an exit while it
  // runs leaves it to the picture's release.
  while (MarkingCommand* cmd = p->marking_commands) {
    switch (cmd->memory_management_control_operation) {
      case 0:
        if (cmd->next)
          fatal_error("memory_management_control_operation = 0 not last operation in buffer", 500);
        break;
      case 1:
        mmco_unmark_short_term(p_Dpb, p, cmd->difference_of_pic_nums_minus1);
        rebuild_short_term_ref_list(p_Dpb, view);
        break;
      case 2:
        mmco_unmark_long_term(p_Dpb, p, cmd->long_term_pic_num);
        rebuild_long_term_ref_list(p_Dpb, view);
        break;
      case 3:
        mmco_short_to_long_term(p_Dpb, p, cmd->difference_of_pic_nums_minus1,
                                cmd->long_term_frame_idx);
        rebuild_short_term_ref_list(p_Dpb, view);
        rebuild_long_term_ref_list(p_Dpb, view);
        break;
      case 4:
        mmco_set_max_long_term_idx(p_Dpb, cmd->max_long_term_frame_idx_plus1, view);
        rebuild_long_term_ref_list(p_Dpb, view);
        break;
      case 5:
        for (unsigned int i = 0; i < p_Dpb->num_short_term_refs; ++i)
          if (p_Dpb->fs_ref[i]->view_id == view) clear_reference_marking(p_Dpb->fs_ref[i]);
        rebuild_short_term_ref_list(p_Dpb, view);
        mmco_set_max_long_term_idx(p_Dpb, 0, view);
        rebuild_long_term_ref_list(p_Dpb, view);
        p_Vid->prev_pic_had_mmco5[layer] = 1;
        break;
      case 6:
        mmco_mark_current_long_term(p_Dpb, p, cmd->long_term_frame_idx);
        rebuild_long_term_ref_list(p_Dpb, view);
        if ((int64_t)p_Dpb->num_long_term_refs + p_Dpb->num_short_term_refs >
            reference_limit(p_Dpb))
          fatal_error("Max. number of reference frames exceeded. Invalid stream.", 500);
        break;
      default:
        fatal_error("invalid memory_management_control_operation in buffer", 500);
    }
    p->marking_commands = cmd->next;
    free(cmd);
  }

  if (p_Vid->prev_pic_had_mmco5[layer]) {
    p->pic_num = p->frame_num = 0;
    switch (p->structure) {
      case TOP_FIELD:
        p->poc = p->top_poc = 0;
        break;
      case BOTTOM_FIELD:
        p->poc = p->bottom_poc = 0;
        break;
      default:
        p->top_poc -= p->poc;
        p->bottom_poc -= p->poc;
        p->poc = p->top_poc < p->bottom_poc ? p->top_poc : p->bottom_poc;
        break;
    }
    flush_dpb_frames(p_Dpb, view);
  }
}

void mmco_unmark_short_term(DecodedPictureBuffer* p_Dpb, StorablePicture* p,
                            int difference_of_pic_nums_minus1) {
  const int x = pic_num_x(p, difference_of_pic_nums_minus1);
  for (unsigned int i = 0; i < p_Dpb->num_short_term_refs; ++i) {
    FrameStore* fs = p_Dpb->fs_ref[i];
    if (fs->view_id != p->view_id) continue;
    if (!is_field(p)) {
      if (fs->is_reference == 3 && fs->is_long_term == 0 && fs->frame && fs->frame->pic_num == x) {
        clear_reference_marking(fs);
        return;
      }
      continue;
    }
    const int bit = field_with_pic_num(fs, x, true);
    if (!bit) continue;
    (bit == 1 ? fs->top_field : fs->bottom_field)->marked_reference = 0;
    fs->is_reference &= 3 - bit;
    if (fs->is_used == 3 && fs->frame) fs->frame->marked_reference = 0;
    return;
  }
}

void mmco_unmark_long_term(DecodedPictureBuffer* p_Dpb, StorablePicture* p, int long_term_pic_num) {
  for (unsigned int i = 0; i < p_Dpb->num_long_term_refs; ++i) {
    FrameStore* fs = p_Dpb->fs_ltref[i];
    if (fs->view_id != p->view_id) continue;
    if (!is_field(p)) {
      if (fs->is_reference == 3 && fs->is_long_term == 3 && fs->frame &&
          fs->frame->long_term_pic_num == long_term_pic_num)
        clear_long_term_marking(fs);
      continue;
    }
    int bit = 0;
    if ((fs->is_reference & 1) && (fs->is_long_term & 1) && fs->top_field &&
        fs->top_field->long_term_pic_num == long_term_pic_num)
      bit = 1;
    else if ((fs->is_reference & 2) && (fs->is_long_term & 2) && fs->bottom_field &&
             fs->bottom_field->long_term_pic_num == long_term_pic_num)
      bit = 2;
    if (!bit) continue;
    StorablePicture* field = bit == 1 ? fs->top_field : fs->bottom_field;
    field->marked_reference = 0;
    field->is_long_term = 0;
    fs->is_reference &= 3 - bit;
    fs->is_long_term &= 3 - bit;
    if (fs->is_used == 3 && fs->frame) {
      fs->frame->marked_reference = 0;
      fs->frame->is_long_term = 0;
    }
    return;
  }
}

void mmco_short_to_long_term(DecodedPictureBuffer* p_Dpb, StorablePicture* p,
                             int difference_of_pic_nums_minus1, int long_term_frame_idx) {
  const int x = pic_num_x(p, difference_of_pic_nums_minus1);
  if (!is_field(p)) {
    unmark_long_term_frame_idx(p_Dpb, long_term_frame_idx, p->view_id);
    assign_long_term_index(p_Dpb, p, long_term_frame_idx, x);
    return;
  }
  int parity = 0;
  for (unsigned int i = 0; i < p_Dpb->num_short_term_refs && !parity; ++i) {
    const FrameStore* fs = p_Dpb->fs_ref[i];
    if (fs->view_id == p->view_id) parity = field_with_pic_num(fs, x, false);
  }
  if (!parity) fatal_error("field for long term marking not found", 200);
  const int64_t x2 = x < 0 ? (int64_t)x + 2 * (int64_t)p_Dpb->p_Vid->max_frame_num : x;
  for (unsigned int i = 0; i < p_Dpb->num_long_term_refs; ++i) {
    FrameStore* fs = p_Dpb->fs_ltref[i];
    if (fs->view_id != p->view_id || fs->long_term_frame_idx != long_term_frame_idx) continue;
    // The other field of the same frame keeps the index.
    if (fs->is_long_term == 3 || fs->is_long_term == parity || fs->frame_num != x2 / 2)
      clear_long_term_marking(fs);
  }
  assign_long_term_index(p_Dpb, p, long_term_frame_idx, x);
}

void mmco_set_max_long_term_idx(DecodedPictureBuffer* p_Dpb, int max_long_term_frame_idx_plus1,
                                int view_id) {
  const int vidx = dpb_view_index(p_Dpb->p_Vid, view_id);
  const int max_idx = max_long_term_frame_idx_plus1 - 1;
  p_Dpb->max_long_term_frame_idx[vidx] = max_idx;
  for (unsigned int i = 0; i < p_Dpb->num_long_term_refs; ++i) {
    FrameStore* fs = p_Dpb->fs_ltref[i];
    if (fs->view_id == view_id && fs->long_term_frame_idx > max_idx) clear_long_term_marking(fs);
  }
}

void mmco_mark_current_long_term(DecodedPictureBuffer* p_Dpb, StorablePicture* p,
                                 int long_term_frame_idx) {
  if (!is_field(p)) {
    unmark_long_term_frame_idx(p_Dpb, long_term_frame_idx, p->view_id);
  } else {
    const int opposite = p->structure == TOP_FIELD ? 2 : 1;
    for (unsigned int i = 0; i < p_Dpb->num_long_term_refs; ++i) {
      FrameStore* fs = p_Dpb->fs_ltref[i];
      if (fs->view_id != p->view_id || fs->long_term_frame_idx != long_term_frame_idx) continue;
      // The first field of the same frame keeps its index.
      const bool first_field = fs == p_Dpb->pending_field_store && fs->is_used == opposite &&
                               fs->frame_num == p->pic_num;
      if (!first_field) clear_long_term_marking(fs);
    }
  }
  p->is_long_term = 1;
  p->long_term_frame_idx = long_term_frame_idx;
}

void unmark_long_term_frame_idx(DecodedPictureBuffer* p_Dpb, int long_term_frame_idx, int view_id) {
  for (unsigned int i = 0; i < p_Dpb->num_long_term_refs; ++i) {
    FrameStore* fs = p_Dpb->fs_ltref[i];
    if (fs->view_id == view_id && fs->long_term_frame_idx == long_term_frame_idx)
      clear_long_term_marking(fs);
  }
}

void assign_long_term_index(DecodedPictureBuffer* p_Dpb, StorablePicture* p,
                            int long_term_frame_idx, int picNumX) {
  const int idx = long_term_frame_idx;
  if (!is_field(p)) {
    for (unsigned int i = 0; i < p_Dpb->num_short_term_refs; ++i) {
      FrameStore* fs = p_Dpb->fs_ref[i];
      if (fs->view_id != p->view_id || fs->is_reference != 3 || !fs->frame ||
          fs->frame->is_long_term || fs->frame->pic_num != picNumX)
        continue;
      fs->long_term_frame_idx = idx;
      set_long_term(fs->frame, idx, idx);
      if (fs->top_field && fs->bottom_field) {
        set_long_term(fs->top_field, idx, idx);
        set_long_term(fs->bottom_field, idx, idx);
      }
      fs->is_long_term = 3;
      return;
    }
    printf("Warning: reference frame for long term marking not found\n");
    return;
  }
  for (unsigned int i = 0; i < p_Dpb->num_short_term_refs; ++i) {
    FrameStore* fs = p_Dpb->fs_ref[i];
    if (fs->view_id != p->view_id) continue;
    const int bit = field_with_pic_num(fs, picNumX, true);
    if (!bit) continue;
    StorablePicture* field = bit == 1 ? fs->top_field : fs->bottom_field;
    if (fs->is_long_term && fs->long_term_frame_idx != idx)
      printf("Warning: assigning long_term_frame_idx different from other field\n");
    fs->long_term_frame_idx = idx;
    set_long_term(field, idx, field->structure == p->structure ? 2 * idx + 1 : 2 * idx);
    fs->is_long_term |= bit;
    if (fs->is_long_term == 3 && fs->frame) set_long_term(fs->frame, idx, idx);
    return;
  }
  printf("Warning: reference field for long term marking not found\n");
}
