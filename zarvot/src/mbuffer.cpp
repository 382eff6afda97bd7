// The reference picture buffer of a component: pictures, frame stores,
// storage of frames and field pairs, reference marking and output order.
#include "mbuffer.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "level_limits.h"
#include "memalloc.h"
#include "output.h"
#include "parset.h"
#include "view_config.h"

DpbOutputFunctions dpb_output = {output_stored_frame, output_picture_directly,
                                 output_out_of_order_picture};

namespace {

[[noreturn]] void stop(const char* message, int code) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "%s", message);
  fatal_error(fatal_message_buffer, code);
}

int number_of_views(const InputParams* p_Inp) { return p_Inp ? p_Inp->NumOfViews : 1; }

// Reconstruction file of a view id; -1 when the view has none.
int recon_fd_of_view(const VideoParams* p_Vid, int view_id) {
  const int x = lookup_view_index(p_Vid->p_Inp, view_id);
  return x >= 0 && x < MAX_NUM_VIEWS ? p_Vid->recon_fd[x] : -1;
}

int field_bit(int structure) { return structure == TOP_FIELD ? 1 : 2; }

StorablePicture* field_of(const FrameStore* fs, int structure) {
  return structure == TOP_FIELD ? fs->top_field : fs->bottom_field;
}

void free_marking_commands(VideoParams* p_Vid) {
  release_marking_commands(&p_Vid->marking_commands);
}

// Values a field or a combined frame takes over from the picture it is made of.
void copy_picture_values(StorablePicture* dst, const StorablePicture* src) {
  dst->frame_num = src->frame_num;
  dst->coding_layer = src->coding_layer;
  dst->non_existing = src->non_existing;
  dst->chroma_format_idc = src->chroma_format_idc;
  dst->chroma_mv_mask_y = src->chroma_mv_mask_y;
  dst->chroma_mv_mask_x = src->chroma_mv_mask_x;
  dst->chroma_mv_shift_y = src->chroma_mv_shift_y;
  dst->chroma_mv_shift_x = src->chroma_mv_shift_x;
  dst->frame_mbs_only_flag = src->frame_mbs_only_flag;
  dst->frame_cropping_flag = src->frame_cropping_flag;
  dst->frame_crop_left_offset = src->frame_crop_left_offset;
  dst->frame_crop_right_offset = src->frame_crop_right_offset;
  dst->frame_crop_top_offset = src->frame_crop_top_offset;
  dst->frame_crop_bottom_offset = src->frame_crop_bottom_offset;
  dst->bit_depth_luma = src->bit_depth_luma;
  dst->bit_depth_chroma = src->bit_depth_chroma;
  dst->slice_type = src->slice_type;
  memcpy(dst->nonlinear_depth_table, src->nonlinear_depth_table, sizeof dst->nonlinear_depth_table);
  dst->depth_representation = src->depth_representation;
  dst->is_depth = src->is_depth;
  dst->view_id = src->view_id;
  for (int k = 0; k < 2; ++k) {
    dst->inter_view_flag[k] = src->inter_view_flag[k];
    dst->anchor_pic_flag[k] = src->anchor_pic_flag[k];
  }
  dst->translation = src->translation;
  dst->z_near = src->z_near;
  dst->z_far = src->z_far;
  dst->other_layer_picture = src->other_layer_picture;
  dst->force_yuv400 = src->force_yuv400;
  dst->resize_flag = src->resize_flag;
  dst->resize = src->resize;
  dst->resized_size_x = src->resized_size_x;
  dst->resized_size_y = src->resized_size_y;
  dst->resized_size_x_cr = src->resized_size_x_cr;
  dst->resized_size_y_cr = src->resized_size_y_cr;
}

// Sub-sample planes of a picture that other pictures predict from.
void build_reference_planes(VideoParams* p_Vid, StorablePicture* p) {
  if (p_Vid->p_Inp && p_Vid->p_Inp->SeparateColourPlane) {
    for (int plane = 0; plane < 3; ++plane) build_luma_subsample_planes(p_Vid, plane, p);
  } else {
    build_subsample_planes(p_Vid, p);
  }
}

bool is_inter_view_picture(const VideoParams* p_Vid, const StorablePicture* p) {
  return number_of_views(p_Vid->p_Inp) > 1 && (p->inter_view_flag[0] || p->inter_view_flag[1]);
}

// RS(x): x with bit 0 replaced by bit 1.
inline int rs(int x) { return (x & ~1) | ((x >> 1) & 1); }

void copy_motion_vectors(MotionRecord* dst, const MotionRecord& src) {
  for (int l = 0; l < 2; ++l) {
    dst->ref_idx[l] = src.ref_idx[l];
    dst->mv[l] = src.mv[l];
  }
}

// Field motion of a stored frame (only reference indices and vectors).
void split_motion(const StorablePicture* frame, StorablePicture* top, StorablePicture* bottom,
                  int pic_width_in_mbs) {
  if (!frame->mv_info || !top->mv_info || !bottom->mv_info) return;
  const int rows = std::min(top->size_y / 4, bottom->size_y / 4);
  const int cols = std::min(frame->size_x / 4, top->size_x / 4);
  const int frame_rows = frame->size_y / 4;
  for (int i = 0; i < rows; ++i) {
    for (int k = 0; k < cols; ++k) {
      const int mb_addr = 2 * ((i / 4) * pic_width_in_mbs + k / 4);
      const bool field_pair = frame->mb_aff_frame_flag && frame->mb_field &&
                              mb_addr < pic_width_in_mbs * (frame->size_y / 16) &&
                              frame->mb_field[mb_addr];
      MotionRecord& t = top->mv_info[i][k];
      MotionRecord& b = bottom->mv_info[i][k];
      if (field_pair) {
        const int row = 8 * (i / 4) + (i % 4);
        if (row + 4 >= frame_rows) continue;
        copy_motion_vectors(&t, frame->mv_info[row][k]);
        copy_motion_vectors(&b, frame->mv_info[row + 4][k]);
        t.field_motion = b.field_motion = 1;
        if (2 * i + 1 < frame_rows)
          frame->mv_info[2 * i][k].field_motion = frame->mv_info[2 * i + 1][k].field_motion = 1;
      } else {
        const int row = std::min(2 * rs(i), frame_rows - 1);
        const int col = std::min(rs(k), frame->size_x / 4 - 1);
        copy_motion_vectors(&t, frame->mv_info[row][col]);
        copy_motion_vectors(&b, frame->mv_info[row][col]);
        t.field_motion = b.field_motion = 0;
        if (2 * i + 1 < frame_rows)
          frame->mv_info[2 * i][k].field_motion = frame->mv_info[2 * i + 1][k].field_motion = 0;
      }
    }
  }
}

// The frame of a field pair gets the fields' motion laid out as field
// macroblock pairs.
void combine_motion(StorablePicture* frame, const StorablePicture* top,
                    const StorablePicture* bottom) {
  if (!frame->mv_info || !top->mv_info || !bottom->mv_info) return;
  const int rows = frame->size_y / 4;
  const int cols = std::min({frame->size_x, top->size_x, bottom->size_x}) / 4;
  const int field_rows = std::min(top->size_y, bottom->size_y) / 4;
  for (int j = 0; j < rows; ++j) {
    const StorablePicture* field = (j % 8) < 4 ? top : bottom;
    const int fj = 4 * (j / 8) + (j % 4);
    if (fj >= field_rows) continue;
    for (int i = 0; i < cols; ++i) {
      frame->mv_info[j][i] = field->mv_info[fj][i];
      frame->mv_info[j][i].field_motion = 1;
    }
  }
  if (frame->mb_field) {
    const int mbs = (frame->size_x / 16) * (frame->size_y / 16);
    memset(frame->mb_field, 1, (size_t)mbs);
  }
}

// --- Output and removal ---

// Smallest POC among the frame stores not yet written (of one view, or of
// every view with view_id -1); pos -1 when there is none.
int smallest_unwritten_poc(const DecodedPictureBuffer* p_Dpb, int view_id, int* pos) {
  int poc = INT_MAX;
  *pos = -1;
  for (unsigned i = 0; i < p_Dpb->used_size; ++i) {
    const FrameStore* fs = p_Dpb->fs[i];
    if (view_id >= 0 && fs->view_id != view_id) continue;
    if (!fs->is_output && (*pos < 0 || fs->poc < poc)) {
      poc = fs->poc;
      *pos = (int)i;
    }
  }
  return poc;
}

// Removes the first frame store that is written and no reference (of one
// view, or of every view with view_id -1); true when one went.
bool remove_unused_frame_store(DecodedPictureBuffer* p_Dpb, int view_id) {
  for (unsigned i = 0; i < p_Dpb->used_size; ++i) {
    const FrameStore* fs = p_Dpb->fs[i];
    if (view_id >= 0 && fs->view_id != view_id) continue;
    if (fs->is_output && !is_used_for_reference(fs)) {
      remove_frame_store(p_Dpb, (int)i);
      return true;
    }
  }
  return false;
}

void write_frame_store(DecodedPictureBuffer* p_Dpb, int pos, PictureFormat* output) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  FrameStore* fs = p_Dpb->fs[pos];
  dpb_output.stored_frame(p_Vid, fs, output, recon_fd_of_view(p_Vid, fs->view_id));
  fs->is_output = 1;
  if (!p_Dpb->p_Inp->UseRedundantPicture && fs->poc <= p_Dpb->last_output_poc &&
      fs->view_id == p_Dpb->last_output_view)
    stop("output POC must be in ascending order", DPB_OUTPUT_ERROR);
  p_Dpb->last_output_poc = fs->poc;
  p_Dpb->last_output_view = fs->view_id;
  if (!is_used_for_reference(fs)) remove_frame_store(p_Dpb, pos);
}

// Memory_management_control_operation 5 with several views: the view's
// pictures are written in POC order and those no longer needed leave; the
// other views keep theirs.
void flush_view(DecodedPictureBuffer* p_Dpb, int view_id, PictureFormat* output) {
  while (remove_unused_frame_store(p_Dpb, view_id)) {
  }
  int pos;
  smallest_unwritten_poc(p_Dpb, view_id, &pos);
  while (pos >= 0) {
    write_frame_store(p_Dpb, pos, output);
    smallest_unwritten_poc(p_Dpb, view_id, &pos);
  }
  p_Dpb->last_output_poc = INT_MIN;
  p_Dpb->last_output_view = 0;
}

// --- Marking helpers ---

void unmark_field(FrameStore* fs, int structure, bool long_term) {
  const int bit = field_bit(structure);
  for (StorablePicture* pic : {field_of(fs, structure), fs->frame})
    if (pic) {
      pic->used_for_reference = 0;
      if (long_term) pic->is_long_term = 0;
      free_reference_data(pic);
    }
  fs->is_reference &= ~bit;
  if (long_term) fs->is_long_term &= ~bit;
  if (fs->is_reference == 0) {
    if (fs->is_long_term)
      unmark_long_term_frame_store(fs);
    else
      unmark_frame_store(fs);
  }
}

// picNumX of memory_management_control_operation 1 and 3.
int pic_num_x(const StorablePicture* p, int difference_of_pic_nums_minus1) {
  const int curr = p->structure == FRAME ? p->pic_num : 2 * p->pic_num + 1;
  return curr - (difference_of_pic_nums_minus1 + 1);
}

void unmark_short_term_for_reference(DecodedPictureBuffer* p_Dpb, StorablePicture* p,
                                     int difference_of_pic_nums_minus1) {
  const int target = pic_num_x(p, difference_of_pic_nums_minus1);
  for (unsigned i = 0; i < p_Dpb->ref_frames_in_buffer; ++i) {
    FrameStore* fs = p_Dpb->fs_ref[i];
    if (p->structure == FRAME) {
      if (fs->is_reference == 3 && fs->is_long_term == 0 && fs->frame &&
          fs->frame->pic_num == target) {
        unmark_frame_store(fs);
        update_short_term_ref_list(p_Dpb);
        return;
      }
      continue;
    }
    for (int s : {TOP_FIELD, BOTTOM_FIELD}) {
      const int bit = field_bit(s);
      StorablePicture* f = field_of(fs, s);
      if ((fs->is_reference & bit) && !(fs->is_long_term & bit) && f && f->pic_num == target) {
        unmark_field(fs, s, false);
        update_short_term_ref_list(p_Dpb);
        return;
      }
    }
  }
  fprintf(stderr, "Warning: short-term reference picture %d for unmarking not found\n", target);
}

void unmark_long_term_for_reference(DecodedPictureBuffer* p_Dpb, StorablePicture* p,
                                    int long_term_pic_num) {
  for (unsigned i = 0; i < p_Dpb->ltref_frames_in_buffer; ++i) {
    FrameStore* fs = p_Dpb->fs_ltref[i];
    if (p->structure == FRAME) {
      if (fs->is_reference == 3 && fs->is_long_term == 3 && fs->frame &&
          fs->frame->long_term_pic_num == long_term_pic_num) {
        unmark_long_term_frame_store(fs);
        break;
      }
      continue;
    }
    bool done = false;
    for (int s : {TOP_FIELD, BOTTOM_FIELD}) {
      const int bit = field_bit(s);
      StorablePicture* f = field_of(fs, s);
      if ((fs->is_reference & bit) && (fs->is_long_term & bit) && f &&
          f->long_term_pic_num == long_term_pic_num) {
        unmark_field(fs, s, true);
        done = true;
        break;
      }
    }
    if (done) break;
  }
  update_long_term_ref_list(p_Dpb);
}

// Frees every long-term index idx but that of the frame store `keep`.
void unmark_long_term_frame_idx(DecodedPictureBuffer* p_Dpb, int idx, const FrameStore* keep) {
  for (unsigned i = 0; i < p_Dpb->ltref_frames_in_buffer; ++i) {
    FrameStore* fs = p_Dpb->fs_ltref[i];
    if (fs != keep && fs->long_term_frame_idx == idx) unmark_long_term_frame_store(fs);
  }
}

void mark_field_long_term(FrameStore* fs, int structure, int idx, int current_structure) {
  StorablePicture* f = field_of(fs, structure);
  f->is_long_term = 1;
  f->long_term_frame_idx = idx;
  f->long_term_pic_num = 2 * idx + (structure == current_structure ? 1 : 0);
  fs->is_long_term |= field_bit(structure);
  fs->long_term_frame_idx = idx;
  if (fs->is_long_term == 3 && fs->frame) {
    fs->frame->is_long_term = 1;
    fs->frame->long_term_frame_idx = fs->frame->long_term_pic_num = idx;
  }
}

void assign_long_term_frame_idx(DecodedPictureBuffer* p_Dpb, StorablePicture* p,
                                int difference_of_pic_nums_minus1, int idx) {
  const int target = pic_num_x(p, difference_of_pic_nums_minus1);
  FrameStore* found = nullptr;
  int found_structure = FRAME;
  for (unsigned i = 0; i < p_Dpb->ref_frames_in_buffer && !found; ++i) {
    FrameStore* fs = p_Dpb->fs_ref[i];
    if (p->structure == FRAME) {
      if (fs->is_reference == 3 && fs->is_long_term == 0 && fs->frame &&
          fs->frame->pic_num == target)
        found = fs;
      continue;
    }
    for (int s : {TOP_FIELD, BOTTOM_FIELD}) {
      const int bit = field_bit(s);
      StorablePicture* f = field_of(fs, s);
      if ((fs->is_reference & bit) && !(fs->is_long_term & bit) && f && f->pic_num == target) {
        found = fs;
        found_structure = s;
        break;
      }
    }
  }
  if (p->structure == FRAME) {
    unmark_long_term_frame_idx(p_Dpb, idx, nullptr);
  } else {
    // A long-term field of the same frame with this index stays.
    const bool sibling = found && found->long_term_frame_idx == idx &&
                         (found->is_long_term & (3 ^ field_bit(found_structure)));
    unmark_long_term_frame_idx(p_Dpb, idx, sibling ? found : nullptr);
  }
  if (!found) {
    printf("Warning: reference frame for long term marking not found\n");
  } else if (p->structure == FRAME) {
    StorablePicture* pics[3] = {found->frame, found->top_field, found->bottom_field};
    for (StorablePicture* pic : pics)
      if (pic) {
        pic->is_long_term = 1;
        pic->long_term_frame_idx = pic->long_term_pic_num = idx;
      }
    found->is_long_term = 3;
    found->long_term_frame_idx = idx;
  } else {
    mark_field_long_term(found, found_structure, idx, p->structure);
  }
  update_short_term_ref_list(p_Dpb);
  update_long_term_ref_list(p_Dpb);
}

void update_max_long_term_frame_idx(DecodedPictureBuffer* p_Dpb, int max_plus1) {
  p_Dpb->max_long_term_pic_idx = max_plus1 - 1;
  for (unsigned i = 0; i < p_Dpb->ltref_frames_in_buffer; ++i) {
    FrameStore* fs = p_Dpb->fs_ltref[i];
    if (fs->long_term_frame_idx > p_Dpb->max_long_term_pic_idx) unmark_long_term_frame_store(fs);
  }
  update_long_term_ref_list(p_Dpb);
}

void unmark_all_short_term(DecodedPictureBuffer* p_Dpb) {
  for (unsigned i = 0; i < p_Dpb->ref_frames_in_buffer; ++i) unmark_frame_store(p_Dpb->fs_ref[i]);
  update_short_term_ref_list(p_Dpb);
}

void mark_current_long_term(DecodedPictureBuffer* p_Dpb, StorablePicture* p, int idx) {
  // The first field of the pair keeps the index it already has.
  const FrameStore* first = p_Dpb->last_picture;
  const bool sibling = p->structure != FRAME && first && first->view_id == p->view_id &&
                       first->frame_num == (unsigned)p->pic_num && first->is_long_term &&
                       first->long_term_frame_idx == idx;
  unmark_long_term_frame_idx(p_Dpb, idx, sibling ? first : nullptr);
  p->is_long_term = 1;
  p->long_term_frame_idx = idx;
  update_long_term_ref_list(p_Dpb);
}

// The first step of storing: the picture's marks and view values from the component.
void take_component_values(DecodedPictureBuffer* p_Dpb, StorablePicture* p) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  const CodingOrderFrame* cof = p_Vid->coding_order_frame;
  p->used_for_reference = p_Vid->nal_reference_idc != 0;
  p->slice_type = p_Vid->slice_type;
  p->view_id = p_Vid->view_id;
  for (int k = 0; k < 2; ++k) {
    p->inter_view_flag[k] = p_Vid->inter_view_flag[k];
    p->anchor_pic_flag[k] = p_Vid->anchor_pic_flag[k];
  }
  p->coding_layer = cof ? cof->temporal_id : 0;
  p_Vid->last_has_mmco_5 = 0;
  p_Vid->last_pic_bottom_field = p->structure == BOTTOM_FIELD;
}

int current_view_index(const DecodedPictureBuffer* p_Dpb) {
  const VideoParams* p_Vid = p_Dpb->p_Vid;
  const int v = lookup_view_index(p_Dpb->p_Inp, p_Vid->view_id);
  if (v < 0) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "put_picture_into_dpb: view id %d is not among the configured views.", p_Vid->view_id);
    fatal_error(fatal_message_buffer, -1);
  }
  return v;
}

void check_duplicate_frame_num(const DecodedPictureBuffer* p_Dpb, const StorablePicture* p) {
  if (!p->used_for_reference || p->is_long_term) return;
  for (unsigned i = 0; i < p_Dpb->ref_frames_in_buffer; ++i)
    if (p_Dpb->fs_ref[i]->frame_num == p->frame_num)
      stop("duplicate frame_num in short-term reference picture buffer", DPB_STREAM_ERROR);
}

// Room for the picture, then a new frame store; null when the
// picture was written at once instead.
FrameStore* store_in_new_frame_store(DecodedPictureBuffer* p_Dpb, StorablePicture* p,
                                     PictureFormat* output, int v) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  if (p_Dpb->used_size == p_Dpb->size) remove_unused_frame_store(p_Dpb, -1);
  while (p_Dpb->used_size == p_Dpb->size) {
    if (!p->used_for_reference && !p->inter_view_flag[p->structure == BOTTOM_FIELD ? 1 : 0]) {
      if (p_Dpb->used_size == 0)
        stop("Cannot determine smallest POC, DPB empty.", DPB_OUTPUT_ERROR);
      int pos;
      const int poc = smallest_unwritten_poc(p_Dpb, -1, &pos);
      if (pos < 0 || p->poc < poc) {
        dpb_output.picture_directly(p_Vid, p, output, v < MAX_NUM_VIEWS ? p_Vid->recon_fd[v] : -1);
        return nullptr;
      }
    }
    output_next_dpb_frame(p_Dpb, output);
  }
  check_duplicate_frame_num(p_Dpb, p);
  FrameStore* fs = p_Dpb->fs[p_Dpb->used_size];
  insert_picture_into_frame_store(p_Vid, fs, p);
  p_Dpb->last_picture = nullptr;
  ++p_Dpb->used_size;
  update_short_term_ref_list(p_Dpb);
  update_long_term_ref_list(p_Dpb);
  check_reference_frame_count(p_Dpb);
  return fs;
}

// Depth with several views: the in-loop joint view filter over the access
// unit's reconstructions once the last view is stored.
void run_in_loop_view_filter(VideoParams* p_Vid, StorablePicture* p, int v) {
  InputParams* p_Inp = p_Vid->p_Inp;
  const int views = number_of_views(p_Inp);
  if (!p_Vid->is_depth || views <= 1 || !p_Inp->InLoopJVF || p_Vid->in_loop_jvf_threshold <= 0 ||
      v < 0 || v >= MAX_NUM_VIEWS)
    return;
  p_Vid->jvf_pictures[v] = p;
  if (v + 1 != views) return;
  // Only pictures still held by the buffer take part.
  const DecodedPictureBuffer* p_Dpb = p_Vid->p_Dpb;
  for (int i = 0; i < views && i < MAX_NUM_VIEWS; ++i) {
    StorablePicture* pic = p_Vid->jvf_pictures[i];
    bool held = pic == p;
    for (unsigned k = 0; k < p_Dpb->used_size && pic && !held; ++k)
      held = p_Dpb->fs[k]->frame == pic;
    if (!held) p_Vid->jvf_pictures[i] = nullptr;
  }
  standin_apply_in_loop_joint_view_filter(p_Vid, p_Vid->jvf_pictures);
  for (int i = 0; i < views && i < MAX_NUM_VIEWS; ++i) {
    StorablePicture* pic = p_Vid->jvf_pictures[i];
    if (!pic) continue;
    if (imgpel** copy = p_Vid->view_recon_luma_copy[i])
      for (int y = 0; y < std::min(pic->size_y, p_Vid->height); ++y)
        memcpy(copy[y], pic->imgY[y], (size_t)std::min(pic->size_x, p_Vid->width));
    pic->jvf_pending = 0;
    // Fields split before the filter take the filtered rows.
    StorablePicture* top = pic->top_field;
    StorablePicture* bottom = pic->bottom_field;
    if (top && bottom)
      for (int y = 0; y < top->size_y && 2 * y + 1 < pic->size_y; ++y) {
        memcpy(top->imgY[y], pic->imgY[2 * y], (size_t)pic->size_x);
        memcpy(bottom->imgY[y], pic->imgY[2 * y + 1], (size_t)pic->size_x);
      }
    if (pic->used_for_reference || is_inter_view_picture(p_Vid, pic)) {
      pic->subpel_built = 0;
      build_reference_planes(p_Vid, pic);
      for (StorablePicture* f : {top, bottom})
        if (f && f->used_for_reference) {
          f->subpel_built = 0;
          build_reference_planes(p_Vid, f);
        }
    }
    p_Vid->jvf_pictures[i] = nullptr;
  }
}

// A field: the second field of last_picture's pair, or a first field (that
// may stay alone).
void store_field_picture(DecodedPictureBuffer* p_Dpb, StorablePicture* p, PictureFormat* output,
                         int v, bool idr, bool adaptive) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  FrameStore* first = p_Dpb->last_picture;
  const int other = p->structure == TOP_FIELD ? 2 : 1;
  bool second =
      first && first->view_id == p->view_id && first->frame_num == (unsigned)p->pic_num &&
      first->is_used == other &&
      (p->used_for_reference ? first->is_orig_reference != 0 : first->is_orig_reference == 0);
  if (!second) p_Dpb->last_picture = nullptr;

  if (idr && v == 0)
    mark_idr_picture(p_Dpb, p, output);
  else if (p->used_for_reference && adaptive)
    apply_mmco_commands(p_Dpb, p, output);
  second = second && p_Dpb->last_picture == first;

  if (!idr && p->used_for_reference && !adaptive) {
    if (!second) {
      slide_reference_window(p_Dpb, p);
    } else if (first->is_long_term & other) {
      // The pair keeps the first field's long-term index.
      p->is_long_term = 1;
      p->long_term_frame_idx = first->long_term_frame_idx;
    }
  }

  if (second) {
    insert_picture_into_frame_store(p_Vid, first, p);
    p_Dpb->last_picture = nullptr;
    update_short_term_ref_list(p_Dpb);
    update_long_term_ref_list(p_Dpb);
    check_reference_frame_count(p_Dpb);
    return;
  }
  FrameStore* fs = store_in_new_frame_store(p_Dpb, p, output, v);
  p_Dpb->last_picture = fs;
}

}  // namespace

// ---------------------------------------------------------------------------
// Buffer set-up and release
// ---------------------------------------------------------------------------

int compute_dpb_size(VideoParams* p_Vid, const SeqParamSet* sps) {
  const InputParams* p_Inp = p_Vid->p_Inp;
  // A picture too large for its level still needs one frame store.
  int size = dpb_frames(sps, max_dpb_frames(sps));
  const int views = number_of_views(p_Inp);
  if (views > 1) {
    if (p_Inp->OutputWidth > 1900 && p_Inp->OutputHeight > 1000 && p_Inp->PicInterlace != 0)
      size += 2;
    else
      size = size * views + 2;
  }
  if (size < p_Inp->NumberReferenceFrames)
    stop(
        "DPB size at specified level is smaller than the specified number of reference frames. "
        "This is not allowed.\n",
        DPB_SIZE_ERROR);
  return size;
}

void init_dpb(VideoParams* p_Vid, DecodedPictureBuffer* p_Dpb) {
  const SeqParamSet* sps = p_Vid->active_sps;
  if (!sps) stop("init_dpb: no active sequence parameter set", -1);
  if (p_Dpb->init_done) release_dpb(p_Dpb);
  p_Dpb->p_Vid = p_Vid;
  p_Dpb->p_Inp = p_Vid->p_Inp;
  p_Dpb->num_ref_frames = (int)sps->num_ref_frames;
  p_Dpb->size = (unsigned)compute_dpb_size(p_Vid, sps);
  p_Dpb->used_size = 0;
  p_Dpb->last_picture = nullptr;
  p_Dpb->ref_frames_in_buffer = p_Dpb->ltref_frames_in_buffer = 0;
  p_Dpb->fs = (FrameStore**)calloc(p_Dpb->size, sizeof(FrameStore*));
  if (!p_Dpb->fs) exit_out_of_memory("init_dpb: p_Dpb->fs");
  p_Dpb->fs_ref = (FrameStore**)calloc(p_Dpb->size, sizeof(FrameStore*));
  if (!p_Dpb->fs_ref) exit_out_of_memory("init_dpb: p_Dpb->fs_ref");
  p_Dpb->fs_ltref = (FrameStore**)calloc(p_Dpb->size, sizeof(FrameStore*));
  if (!p_Dpb->fs_ltref) exit_out_of_memory("init_pb: p_Dpb->fs_ltref");
  for (unsigned i = 0; i < p_Dpb->size; ++i) p_Dpb->fs[i] = alloc_frame_store();
  for (int k = 0; k < 2; ++k) {
    p_Dpb->fs_listinterview0[k] = p_Dpb->fs_listinterview1[k] = nullptr;
    p_Dpb->num_inter_view_refs[k] = 0;
  }
  p_Dpb->last_output_poc = INT_MIN;
  p_Dpb->last_output_view = 0;
  p_Vid->last_has_mmco_5 = 0;
  p_Dpb->init_done = 1;
  fatal_error_empty_dpb = empty_dpb;
}

void release_dpb(DecodedPictureBuffer* p_Dpb) {
  if (p_Dpb->fs) {
    for (unsigned i = 0; i < p_Dpb->size; ++i) free_frame_store(p_Dpb->p_Vid, p_Dpb->fs[i]);
    free(p_Dpb->fs);
    p_Dpb->fs = nullptr;
  }
  free(p_Dpb->fs_ref);
  free(p_Dpb->fs_ltref);
  p_Dpb->fs_ref = p_Dpb->fs_ltref = nullptr;
  p_Dpb->size = p_Dpb->used_size = 0;
  p_Dpb->ref_frames_in_buffer = p_Dpb->ltref_frames_in_buffer = 0;
  p_Dpb->last_picture = nullptr;
  p_Dpb->last_output_poc = INT_MIN;
  for (int k = 0; k < 2; ++k) {
    p_Dpb->num_inter_view_refs[k] = 0;
    p_Dpb->fs_listinterview0[k] = p_Dpb->fs_listinterview1[k] = nullptr;
  }
  p_Dpb->last_output_view = 0;
  p_Dpb->init_done = 0;
  if (p_Dpb->p_Vid)
    for (StorablePicture*& pic : p_Dpb->p_Vid->jvf_pictures) pic = nullptr;
}

// ---------------------------------------------------------------------------
// Pictures and frame stores
// ---------------------------------------------------------------------------

StorablePicture* alloc_storable_picture(VideoParams* p_Vid, int structure, int size_x, int size_y,
                                        int size_x_cr, int size_y_cr) {
  const InputParams* p_Inp = p_Vid->p_Inp;
  StorablePicture* s = (StorablePicture*)calloc(1, sizeof(StorablePicture));
  if (!s) exit_out_of_memory("alloc_storable_picture: s");
  const CodingOrderFrame* cof = p_Vid->coding_order_frame;
  const bool reference = p_Vid->nal_reference_idc != 0 || (cof && cof->inter_view_flag);

  if (reference) {
    get_mem4DpelWithPadSeparately(&s->imgY_sub, 4, 4, size_y, size_x, IMG_PAD_Y, IMG_PAD_X);
    s->imgY = s->imgY_sub[0][0];
  } else {
    get_mem2DpelWithPad(&s->imgY, size_y, size_x, IMG_PAD_Y, IMG_PAD_X);
  }
  s->chroma_pad_x = p_Vid->chroma_pad_x;
  s->chroma_pad_y = p_Vid->chroma_pad_y;
  if (size_x_cr > 0 && size_y_cr > 0) {
    const bool subpel = reference && p_Vid->colour_format != YUV400 &&
                        (p_Inp->ChromaMCBuffer || p_Vid->joint_444_coding || p_Inp->YUVFormat == 3);
    if (subpel) {
      // Eighth-sample positions by chroma format: 4:2:0 8 x 8, 4:2:2 4 x 8, 4:4:4 4 x 4.
      s->chroma_subpel_y = p_Vid->colour_format == YUV420 ? 8 : 4;
      s->chroma_subpel_x = p_Vid->colour_format == YUV444 ? 4 : 8;
      get_mem5DpelWithPadSeparately(&s->imgUV_sub, 2, s->chroma_subpel_y, s->chroma_subpel_x,
                                    size_y_cr, size_x_cr, s->chroma_pad_y, s->chroma_pad_x);
      s->imgUV = (imgpel***)calloc(2, sizeof(imgpel**));
      if (!s->imgUV) exit_out_of_memory("alloc_storable_picture: s");
      for (int k = 0; k < 2; ++k) s->imgUV[k] = s->imgUV_sub[k][0][0];
    } else {
      get_mem3Dpel(&s->imgUV, 2, size_y_cr, size_x_cr);
    }
  }
  s->img_planes[0] = s->active_plane = s->imgY;
  s->subpel_planes[0] = s->active_subpel_planes = s->imgY_sub;
  if (s->imgUV)
    for (int k = 0; k < 2; ++k) {
      s->img_planes[k + 1] = s->imgUV[k];
      s->subpel_planes[k + 1] = s->imgUV_sub ? s->imgUV_sub[k] : nullptr;
    }

  const int rows4 = std::max(size_y / 4, 1), cols4 = std::max(size_x / 4, 1);
  get_mem2Dmp(&s->mv_info, rows4, cols4);
  s->mb_field = (byte*)calloc((size_t)rows4 * (size_t)cols4, 1);
  if (!s->mb_field) exit_out_of_memory("alloc_storable_picture: motion->mb_field");
  if (p_Inp->SeparateColourPlane)
    for (int k = 0; k < 3; ++k) {
      get_mem2Dmp(&s->mv_info_JV[k], rows4, cols4);
      s->mb_field_JV[k] = (byte*)calloc((size_t)rows4 * (size_t)cols4, 1);
      if (!s->mb_field_JV[k]) exit_out_of_memory("alloc_storable_picture: motion->mb_field");
    }
  const size_t mbs = (size_t)std::max(size_x / 16, 1) * (size_t)std::max(size_y / 16, 1);
  s->mb_mode_info = (MbModeInfo*)calloc(mbs, sizeof(MbModeInfo));
  if (!s->mb_mode_info) exit_out_of_memory("alloc_storable_picture: s");
  if (p_Inp->RDOptimization == 3) standin_alloc_picture_decoder_copies(s, p_Vid);

  s->structure = structure;
  s->coding_layer = cof ? cof->temporal_id : 0;
  s->size_x = size_x;
  s->size_y = size_y;
  s->size_x_cr = size_x_cr;
  s->size_y_cr = size_y_cr;
  s->padded_width = size_x + 2 * IMG_PAD_X;
  s->padded_height = size_y + 2 * IMG_PAD_Y;
  s->luma_block_limit_x = size_x + 2 * IMG_PAD_X - 16 - 1 - IMG_PAD_X;
  s->luma_block_limit_y = size_y + 2 * IMG_PAD_Y - 16 - 1 - IMG_PAD_Y;
  s->chroma_block_limit_x = size_x_cr + s->chroma_pad_x - p_Vid->MbWidthC - 1;
  s->chroma_block_limit_y = size_y_cr + s->chroma_pad_y - p_Vid->MbHeightC - 1;
  s->source_width = p_Vid->original_width;
  s->source_height = p_Vid->original_height;
  s->source_width_cr = p_Vid->original_chroma_width;
  s->source_height_cr = p_Vid->original_chroma_height;
  return s;
}

void free_reference_data(StorablePicture* p) {
  if (!p) return;
  if (p->imgY_sub)
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        if ((i || j) && p->imgY_sub[i][j]) {
          free_mem2DpelWithPad(p->imgY_sub[i][j], IMG_PAD_Y, IMG_PAD_X);
          p->imgY_sub[i][j] = nullptr;
        }
  if (p->imgUV_sub)
    for (int k = 0; k < 2; ++k)
      for (int i = 0; i < p->chroma_subpel_y; ++i)
        for (int j = 0; j < p->chroma_subpel_x; ++j)
          if ((i || j) && p->imgUV_sub[k][i][j]) {
            free_mem2DpelWithPad(p->imgUV_sub[k][i][j], p->chroma_pad_y, p->chroma_pad_x);
            p->imgUV_sub[k][i][j] = nullptr;
          }
  if (p->mv_info) {
    free_mem2Dmp(p->mv_info);
    p->mv_info = nullptr;
  }
  free(p->mb_field);
  p->mb_field = nullptr;
  for (int k = 0; k < 3; ++k) {
    if (p->mv_info_JV[k]) free_mem2Dmp(p->mv_info_JV[k]);
    p->mv_info_JV[k] = nullptr;
    free(p->mb_field_JV[k]);
    p->mb_field_JV[k] = nullptr;
  }
  p->subpel_built = 0;
}

void release_storable_picture(VideoParams*, StorablePicture* p) {
  if (!p) return;
  free_reference_data(p);
  if (p->imgY_sub)
    free_mem4DpelWithPadSeparately(p->imgY_sub, 16, IMG_PAD_Y, IMG_PAD_X);
  else if (p->imgY)
    free_mem2DpelWithPad(p->imgY, IMG_PAD_Y, IMG_PAD_X);
  if (p->imgUV_sub) {
    free_mem5DpelWithPadSeparately(p->imgUV_sub, 2 * p->chroma_subpel_y * p->chroma_subpel_x,
                                   p->chroma_pad_y, p->chroma_pad_x);
    free(p->imgUV);
  } else if (p->imgUV) {
    free_mem3Dpel(p->imgUV);
  }
  free(p->mb_mode_info);
  if (p->dec_copies || p->has_dec_copies) standin_free_picture_decoder_copies(p);
  free(p);
}

FrameStore* alloc_frame_store() {
  FrameStore* f = (FrameStore*)calloc(1, sizeof(FrameStore));
  if (!f) exit_out_of_memory("alloc_frame_store: f");
  f->view_id = -1;
  return f;
}

void free_frame_store(VideoParams* p_Vid, FrameStore* fs) {
  if (!fs) return;
  release_storable_picture(p_Vid, fs->frame);
  release_storable_picture(p_Vid, fs->top_field);
  release_storable_picture(p_Vid, fs->bottom_field);
  free(fs);
}

void split_frame_into_fields(VideoParams* p_Vid, FrameStore* fs) {
  StorablePicture* frame = fs->frame;
  fs->poc = frame->poc;
  frame->frame = frame;
  if (frame->frame_mbs_only_flag || !p_Vid->active_sps || p_Vid->active_sps->frame_mbs_only_flag) {
    frame->top_field = frame->bottom_field = nullptr;
    if (frame->mv_info)
      for (int j = 0; j < frame->size_y / 4; ++j)
        for (int i = 0; i < frame->size_x / 4; ++i) frame->mv_info[j][i].field_motion = 0;
    return;
  }
  const int half = frame->size_y / 2, half_cr = frame->size_y_cr / 2;
  StorablePicture* fields[2];
  for (int k = 0; k < 2; ++k) {
    StorablePicture* f = fields[k] = alloc_storable_picture(
        p_Vid, k ? BOTTOM_FIELD : TOP_FIELD, frame->size_x, half, frame->size_x_cr, half_cr);
    for (int y = 0; y < half; ++y)
      memcpy(f->imgY[y], frame->imgY[2 * y + k], (size_t)frame->size_x);
    if (f->imgUV && frame->imgUV)
      for (int c = 0; c < 2; ++c)
        for (int y = 0; y < half_cr; ++y)
          memcpy(f->imgUV[c][y], frame->imgUV[c][2 * y + k], (size_t)frame->size_x_cr);
    copy_picture_values(f, frame);
    f->poc = k ? frame->bottom_poc : frame->top_poc;
    f->top_poc = frame->top_poc;
    f->bottom_poc = frame->bottom_poc;
    f->frame_poc = frame->frame_poc;
    f->used_for_reference = frame->used_for_reference;
    f->is_long_term = frame->is_long_term;
    f->long_term_frame_idx = frame->long_term_frame_idx;
    f->mb_aff_frame_flag = frame->mb_aff_frame_flag;
    f->coded_frame = 1;
    f->is_output = frame->is_output;
  }
  StorablePicture* top = fs->top_field = fields[0];
  StorablePicture* bottom = fs->bottom_field = fields[1];
  fs->long_term_frame_idx = top->long_term_frame_idx;
  frame->top_field = top;
  frame->bottom_field = bottom;
  top->frame = bottom->frame = frame;
  top->top_field = bottom->top_field = top;
  top->bottom_field = bottom->bottom_field = bottom;
  split_motion(frame, top, bottom, frame->size_x / 16);
  if (top->used_for_reference) build_reference_planes(p_Vid, top);
  if (bottom->used_for_reference) build_reference_planes(p_Vid, bottom);
}

void combine_fields_into_frame(VideoParams* p_Vid, FrameStore* fs) {
  StorablePicture* top = fs->top_field;
  StorablePicture* bottom = fs->bottom_field;
  StorablePicture* frame = alloc_storable_picture(p_Vid, FRAME, top->size_x, 2 * top->size_y,
                                                  top->size_x_cr, 2 * top->size_y_cr);
  for (int y = 0; y < top->size_y; ++y) {
    memcpy(frame->imgY[2 * y], top->imgY[y], (size_t)top->size_x);
    memcpy(frame->imgY[2 * y + 1], bottom->imgY[y], (size_t)top->size_x);
  }
  if (frame->imgUV && top->imgUV && bottom->imgUV)
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < top->size_y_cr; ++y) {
        memcpy(frame->imgUV[c][2 * y], top->imgUV[c][y], (size_t)top->size_x_cr);
        memcpy(frame->imgUV[c][2 * y + 1], bottom->imgUV[c][y], (size_t)top->size_x_cr);
      }
  copy_picture_values(frame, top);
  frame->poc = frame->frame_poc = std::min(top->poc, bottom->poc);
  top->frame_poc = bottom->frame_poc = frame->frame_poc;
  frame->top_poc = top->poc;
  frame->bottom_poc = bottom->poc;
  top->top_poc = bottom->top_poc = top->poc;
  top->bottom_poc = bottom->bottom_poc = bottom->poc;
  frame->used_for_reference = top->used_for_reference && bottom->used_for_reference;
  frame->is_long_term = top->is_long_term && bottom->is_long_term;
  if (frame->is_long_term) frame->long_term_frame_idx = fs->long_term_frame_idx;
  frame->coded_frame = 0;
  frame->is_output = top->is_output && bottom->is_output;
  fs->frame = frame;
  fs->poc = frame->poc;
  frame->frame = frame;
  frame->top_field = top;
  frame->bottom_field = bottom;
  top->frame = bottom->frame = frame;
  top->top_field = bottom->top_field = top;
  top->bottom_field = bottom->bottom_field = bottom;
  combine_motion(frame, top, bottom);
}

void insert_picture_into_frame_store(VideoParams* p_Vid, FrameStore* fs, StorablePicture* p) {
  const bool inter_view = is_inter_view_picture(p_Vid, p);
  if (p->used_for_reference || inter_view) build_reference_planes(p_Vid, p);
  switch (p->structure) {
    case FRAME:
      fs->frame = p;
      fs->is_used = 3;
      if (p->used_for_reference) {
        fs->is_reference = fs->is_orig_reference = 3;
        if (p->is_long_term) {
          fs->is_long_term = 3;
          fs->long_term_frame_idx = p->long_term_frame_idx;
        }
      }
      split_frame_into_fields(p_Vid, fs);
      for (int k = 0; k < 2; ++k) {
        fs->inter_view_flag[k] = p->inter_view_flag[k];
        fs->anchor_pic_flag[k] = p->anchor_pic_flag[k];
      }
      break;
    case TOP_FIELD:
    case BOTTOM_FIELD: {
      const int bit = field_bit(p->structure);
      const int k = p->structure == TOP_FIELD ? 0 : 1;
      (k ? fs->bottom_field : fs->top_field) = p;
      if (!fs->is_used)
        for (int j = 0; j < 2; ++j) {
          fs->inter_view_flag[j] = p->inter_view_flag[k];
          fs->anchor_pic_flag[j] = p->anchor_pic_flag[k];
        }
      fs->inter_view_flag[k] = p->inter_view_flag[k];
      fs->anchor_pic_flag[k] = p->anchor_pic_flag[k];
      fs->is_used |= bit;
      if (p->used_for_reference) {
        fs->is_reference |= bit;
        fs->is_orig_reference |= bit;
        if (p->is_long_term) {
          fs->is_long_term |= bit;
          fs->long_term_frame_idx = p->long_term_frame_idx;
        }
      }
      if (fs->is_used == 3) {
        combine_fields_into_frame(p_Vid, fs);
        if (fs->frame->used_for_reference || inter_view) build_reference_planes(p_Vid, fs->frame);
      } else {
        fs->poc = p->poc;
      }
      break;
    }
    default:
      stop("insert_picture_into_frame_store: invalid picture structure", DPB_STREAM_ERROR);
  }
  fs->frame_num = (unsigned)p->pic_num;
  fs->is_output = p->is_output;
  fs->view_id = p->view_id;
  fs->coding_layer = p->coding_layer;
  if (p->structure == FRAME)
    run_in_loop_view_filter(p_Vid, p, lookup_view_index(p_Vid->p_Inp, p->view_id));
}

// ---------------------------------------------------------------------------
// Storing and output
// ---------------------------------------------------------------------------

void put_picture_into_dpb(DecodedPictureBuffer* p_Dpb, StorablePicture* p, PictureFormat* output) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  if (!p_Dpb->init_done) stop("put_picture_into_dpb: the picture buffer is not set up", -1);
  const int v = current_view_index(p_Dpb);
  take_component_values(p_Dpb, p);
  // The lists of the view being coded (the slices of the picture built them too).
  update_short_term_ref_list(p_Dpb);
  update_long_term_ref_list(p_Dpb);
  const bool idr = p_Vid->currentPicture && p_Vid->currentPicture->idr_flag;
  // The slice header sets adaptive_ref_pic_buffering_flag when the picture has a
  // marking list; the list itself decides, so a stale flag never stops the window.
  const bool adaptive = p_Vid->marking_commands != nullptr;

  if (p->structure == TOP_FIELD || p->structure == BOTTOM_FIELD) {
    store_field_picture(p_Dpb, p, output, v, idr, adaptive);
    free_marking_commands(p_Vid);
    return;
  }
  if (p->structure != FRAME) stop("put_picture_into_dpb: invalid picture structure", -1);

  // A first field that found no partner stays alone in its frame store.
  p_Dpb->last_picture = nullptr;
  if (idr && v == 0)
    mark_idr_picture(p_Dpb, p, output);
  else if (p->used_for_reference && adaptive)
    apply_mmco_commands(p_Dpb, p, output);
  free_marking_commands(p_Vid);
  if (!idr && p->used_for_reference && !adaptive) slide_reference_window(p_Dpb, p);
  store_in_new_frame_store(p_Dpb, p, output, v);
}

void replace_stored_field_with_frame(DecodedPictureBuffer* p_Dpb, StorablePicture* p,
                                     PictureFormat* output) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  if (!p_Dpb->init_done)
    stop("replace_stored_field_with_frame: the picture buffer is not set up", -1);
  const int v = current_view_index(p_Dpb);
  take_component_values(p_Dpb, p);
  free_marking_commands(p_Vid);
  update_short_term_ref_list(p_Dpb);
  update_long_term_ref_list(p_Dpb);
  FrameStore* fs = nullptr;
  FrameStore* last = p_Dpb->last_picture;
  auto matches = [&](const FrameStore* f) {
    return f && (f->is_used == 1 || f->is_used == 2) && f->view_id == p->view_id &&
           f->frame_num == (unsigned)p->pic_num;
  };
  if (matches(last)) fs = last;
  for (unsigned i = 0; i < p_Dpb->used_size && !fs; ++i)
    if (matches(p_Dpb->fs[i])) fs = p_Dpb->fs[i];
  if (!fs) {
    // The first field was written at once (a non-reference picture in a full buffer).
    dpb_output.out_of_order_picture(p_Vid, p, output, v < MAX_NUM_VIEWS ? p_Vid->recon_fd[v] : -1);
    return;
  }
  StorablePicture* first = fs->is_used == 1 ? fs->top_field : fs->bottom_field;
  if (first->is_long_term && p->used_for_reference) {
    p->is_long_term = 1;
    p->long_term_frame_idx = first->long_term_frame_idx;
  }
  if (p_Vid->enc_field_picture)
    for (int k = 0; k < MAX_FIELD_PICS; ++k)
      if (p_Vid->enc_field_picture[k] == first) p_Vid->enc_field_picture[k] = nullptr;
  release_storable_picture(p_Vid, first);
  fs->top_field = fs->bottom_field = nullptr;
  fs->is_used = fs->is_reference = fs->is_orig_reference = fs->is_long_term = 0;
  insert_picture_into_frame_store(p_Vid, fs, p);
  if (p_Dpb->last_picture == fs) p_Dpb->last_picture = nullptr;
  update_short_term_ref_list(p_Dpb);
  update_long_term_ref_list(p_Dpb);
  check_reference_frame_count(p_Dpb);
}

void output_next_dpb_frame(DecodedPictureBuffer* p_Dpb, PictureFormat* output) {
  if (p_Dpb->used_size == 0) stop("Cannot output frame, DPB empty.", DPB_OUTPUT_ERROR);
  int pos;
  smallest_unwritten_poc(p_Dpb, -1, &pos);
  if (pos < 0) stop("no frames for output available", DPB_OUTPUT_ERROR);
  write_frame_store(p_Dpb, pos, output);
}

void remove_frame_store(DecodedPictureBuffer* p_Dpb, int pos) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  FrameStore* fs = p_Dpb->fs[pos];
  switch (fs->is_used) {
    case 3:
      release_storable_picture(p_Vid, fs->frame);
      release_storable_picture(p_Vid, fs->top_field);
      release_storable_picture(p_Vid, fs->bottom_field);
      break;
    case 2:
      release_storable_picture(p_Vid, fs->bottom_field);
      break;
    case 1:
      release_storable_picture(p_Vid, fs->top_field);
      break;
    case 0:
      break;
    default:
      stop("invalid frame store type", DPB_STREAM_ERROR);
  }
  fs->frame = fs->top_field = fs->bottom_field = nullptr;
  fs->is_used = fs->is_reference = fs->is_long_term = fs->is_orig_reference = 0;
  fs->is_output = 0;
  fs->view_id = -1;
  if (p_Dpb->last_picture == fs) p_Dpb->last_picture = nullptr;
  for (unsigned i = (unsigned)pos; i + 1 < p_Dpb->used_size; ++i) p_Dpb->fs[i] = p_Dpb->fs[i + 1];
  p_Dpb->fs[p_Dpb->used_size - 1] = fs;
  --p_Dpb->used_size;
}

void empty_dpb(DecodedPictureBuffer* p_Dpb, PictureFormat* output) {
  if (!p_Dpb->init_done || !p_Dpb->fs) return;
  for (unsigned i = 0; i < p_Dpb->used_size; ++i) unmark_frame_store(p_Dpb->fs[i]);
  while (remove_unused_frame_store(p_Dpb, -1)) {
  }
  while (p_Dpb->used_size) output_next_dpb_frame(p_Dpb, output);
  p_Dpb->last_picture = nullptr;
  update_short_term_ref_list(p_Dpb);
  update_long_term_ref_list(p_Dpb);
  p_Dpb->last_output_poc = INT_MIN;
  p_Dpb->last_output_view = 0;
}

// ---------------------------------------------------------------------------
// Marking
// ---------------------------------------------------------------------------

void mark_idr_picture(DecodedPictureBuffer* p_Dpb, StorablePicture* p, PictureFormat* output) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  if (p_Vid->no_output_of_prior_pics_flag) {
    for (unsigned i = 0; i < p_Dpb->size; ++i) {
      free_frame_store(p_Vid, p_Dpb->fs[i]);
      p_Dpb->fs[i] = alloc_frame_store();
    }
    for (unsigned i = 0; i < p_Dpb->size; ++i) p_Dpb->fs_ref[i] = p_Dpb->fs_ltref[i] = nullptr;
    p_Dpb->used_size = 0;
  } else {
    empty_dpb(p_Dpb, output);
  }
  p_Dpb->last_picture = nullptr;
  update_short_term_ref_list(p_Dpb);
  update_long_term_ref_list(p_Dpb);
  p_Dpb->last_output_poc = INT_MIN;
  p_Dpb->last_output_view = 0;
  if (p_Vid->long_term_reference_flag) {
    p_Dpb->max_long_term_pic_idx = 0;
    p->is_long_term = 1;
    p->long_term_frame_idx = 0;
  } else {
    p_Dpb->max_long_term_pic_idx = -1;
    p->is_long_term = 0;
  }
}

void slide_reference_window(DecodedPictureBuffer* p_Dpb, StorablePicture* p) {
  const int limit = std::max(p_Dpb->num_ref_frames, 1);
  if ((int)p_Dpb->ref_frames_in_buffer == limit - (int)p_Dpb->ltref_frames_in_buffer) {
    const int view_id = p_Dpb->p_Vid->view_id;
    for (unsigned i = 0; i < p_Dpb->used_size; ++i) {
      FrameStore* fs = p_Dpb->fs[i];
      if (fs->view_id == view_id && fs->is_reference && !fs->is_long_term) {
        unmark_frame_store(fs);
        update_short_term_ref_list(p_Dpb);
        break;
      }
    }
  }
  p->is_long_term = 0;
}

void apply_mmco_commands(DecodedPictureBuffer* p_Dpb, StorablePicture* p, PictureFormat* output) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  while (MarkingCommand* c = p_Vid->marking_commands) {
    switch (c->memory_management_control_operation) {
      case 0:
        if (c->next)
          stop("memory_management_control_operation = 0 not last operation in buffer",
               DPB_STREAM_ERROR);
        break;
      case 1:
        unmark_short_term_for_reference(p_Dpb, p, c->difference_of_pic_nums_minus1);
        break;
      case 2:
        unmark_long_term_for_reference(p_Dpb, p, c->long_term_pic_num);
        break;
      case 3:
        assign_long_term_frame_idx(p_Dpb, p, c->difference_of_pic_nums_minus1,
                                   c->long_term_frame_idx);
        break;
      case 4:
        update_max_long_term_frame_idx(p_Dpb, c->max_long_term_frame_idx_plus1);
        break;
      case 5:
        unmark_all_short_term(p_Dpb);
        update_max_long_term_frame_idx(p_Dpb, 0);
        p_Vid->last_has_mmco_5 = 1;
        break;
      case 6:
        mark_current_long_term(p_Dpb, p, c->long_term_frame_idx);
        check_reference_frame_count(p_Dpb);
        break;
      default:
        stop("invalid memory_management_control_operation in buffer", DPB_STREAM_ERROR);
    }
    p_Vid->marking_commands = c->next;
    free(c);
  }
  if (!p_Vid->last_has_mmco_5) return;

  p->pic_num = 0;
  p->frame_num = 0;
  switch (p->structure) {
    case TOP_FIELD:
      p->poc = p->top_poc = 0;
      p_Vid->toppoc = 0;
      break;
    case BOTTOM_FIELD:
      p->poc = p->bottom_poc = 0;
      p_Vid->bottompoc = 0;
      break;
    default:
      p->top_poc -= p->poc;
      p->bottom_poc -= p->poc;
      p->poc = p->frame_poc = std::min(p->top_poc, p->bottom_poc);
      p_Vid->toppoc = p->top_poc;
      p_Vid->bottompoc = p->bottom_poc;
      p_Vid->framepoc = p->poc;
      break;
  }
  p_Vid->ThisPOC = p->poc;
  if (number_of_views(p_Dpb->p_Inp) > 1)
    flush_view(p_Dpb, p_Vid->view_id, output);
  else
    empty_dpb(p_Dpb, output);
}

void unmark_frame_store(FrameStore* fs) {
  StorablePicture* pics[3] = {(fs->is_used & 1) ? fs->top_field : nullptr,
                              (fs->is_used & 2) ? fs->bottom_field : nullptr,
                              fs->is_used == 3 ? fs->frame : nullptr};
  for (StorablePicture* pic : pics)
    if (pic) {
      pic->used_for_reference = 0;
      free_reference_data(pic);
    }
  fs->is_reference = 0;
}

void unmark_long_term_frame_store(FrameStore* fs) {
  StorablePicture* pics[3] = {(fs->is_used & 1) ? fs->top_field : nullptr,
                              (fs->is_used & 2) ? fs->bottom_field : nullptr,
                              fs->is_used == 3 ? fs->frame : nullptr};
  for (StorablePicture* pic : pics)
    if (pic) {
      pic->used_for_reference = 0;
      pic->is_long_term = 0;
      free_reference_data(pic);
    }
  fs->is_reference = 0;
  fs->is_long_term = 0;
}

int is_short_term_reference(const FrameStore* fs) {
  if (fs->is_used == 3 && fs->frame && fs->frame->used_for_reference && !fs->frame->is_long_term)
    return 1;
  if ((fs->is_used & 1) && fs->top_field && fs->top_field->used_for_reference &&
      !fs->top_field->is_long_term)
    return 1;
  if ((fs->is_used & 2) && fs->bottom_field && fs->bottom_field->used_for_reference &&
      !fs->bottom_field->is_long_term)
    return 1;
  return 0;
}

int is_long_term_reference(const FrameStore* fs) {
  if (fs->is_used == 3 && fs->frame && fs->frame->used_for_reference && fs->frame->is_long_term)
    return 1;
  if ((fs->is_used & 1) && fs->top_field && fs->top_field->used_for_reference &&
      fs->top_field->is_long_term)
    return 1;
  if ((fs->is_used & 2) && fs->bottom_field && fs->bottom_field->used_for_reference &&
      fs->bottom_field->is_long_term)
    return 1;
  return 0;
}

int is_used_for_reference(const FrameStore* fs) {
  if (fs->is_reference) return 1;
  if (fs->is_used == 3 && fs->frame && fs->frame->used_for_reference) return 1;
  if ((fs->is_used & 1) && fs->top_field && fs->top_field->used_for_reference) return 1;
  if ((fs->is_used & 2) && fs->bottom_field && fs->bottom_field->used_for_reference) return 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Reference lists of the current view
// ---------------------------------------------------------------------------

namespace {

// The current view's frame stores holding short-term (or long-term)
// references into list, the rest of its entries cleared; their count.
template <bool kLongTerm>
unsigned collect_view_references(const DecodedPictureBuffer* p_Dpb, FrameStore** list) {
  const int view_id = p_Dpb->p_Vid->view_id;
  unsigned j = 0;
  for (unsigned i = 0; i < p_Dpb->used_size; ++i) {
    FrameStore* fs = p_Dpb->fs[i];
    if (fs->view_id == view_id && (kLongTerm ? is_long_term_reference(fs) : is_short_term_reference(fs)))
      list[j++] = fs;
  }
  const unsigned count = j;
  while (j < p_Dpb->size) list[j++] = nullptr;
  return count;
}

}  // namespace

void update_short_term_ref_list(DecodedPictureBuffer* p_Dpb) {
  if (p_Dpb->fs_ref) p_Dpb->ref_frames_in_buffer = collect_view_references<false>(p_Dpb, p_Dpb->fs_ref);
}

void update_long_term_ref_list(DecodedPictureBuffer* p_Dpb) {
  if (p_Dpb->fs_ltref) p_Dpb->ltref_frames_in_buffer = collect_view_references<true>(p_Dpb, p_Dpb->fs_ltref);
}

void check_reference_frame_count(DecodedPictureBuffer* p_Dpb) {
  if ((int)(p_Dpb->ref_frames_in_buffer + p_Dpb->ltref_frames_in_buffer) >
      std::max(1, p_Dpb->num_ref_frames))
    stop("Max. number of reference frames exceeded. Invalid stream.", DPB_STREAM_ERROR);
}
