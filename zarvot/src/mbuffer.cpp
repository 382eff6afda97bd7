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
#include "exit_codes.h"

// Each picture this buffer writes goes through this table: a stored frame, a picture that bypasses
// the buffer, or a frame whose first field has already left it. The table is not const, so other
// output functions can be installed.
DpbOutputFunctions dpb_output = {output_stored_frame, output_picture_directly,
                                 output_out_of_order_picture};

namespace {

// Does not return, so callers go on without a check of their own. The message is passed as an
// argument of "%s", which keeps a percent sign in it from being read as a format, and is cut at
// FATAL_MESSAGE_SIZE.
[[noreturn]] void stop(const char* message, int code) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "%s", message);
  fatal_error(fatal_message_buffer, code);
}

int number_of_views(const InputParams* p_Inp) { return p_Inp ? p_Inp->NumOfViews : 1; }

// Reconstruction file of a view id; -1 when the view has none.
int recon_fd_of_view(const VideoParams* p_Vid, int view_id) {
  // The index is checked against MAX_NUM_VIEWS as well as for being negative, because it addresses
  // the fixed array of files.
  const int x = lookup_view_index(p_Vid->p_Inp, view_id);
  return x >= 0 && x < MAX_NUM_VIEWS ? p_Vid->recon_fd[x] : -1;
}

void free_marking_commands(VideoParams* p_Vid) {
  release_marking_commands(&p_Vid->marking_commands);
}

// Values a field or a combined frame takes over from the picture it is made of.
void copy_picture_values(StorablePicture* dst, const StorablePicture* src) {
  // Sizes, marks and the structure are left out on purpose: alloc_storable_picture sets sizes and
  // structure, and the callers leave the marks to Marking::split_marks or Marking::combine_marks.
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
  // The pointer is taken over as it stands; release_storable_picture does not free what it points
  // to.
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
  // With separate colour planes each of the three is interpolated like luma; otherwise one call
  // handles the whole picture.
  if (p_Vid->p_Inp && p_Vid->p_Inp->SeparateColourPlane) {
    for (int plane = 0; plane < 3; ++plane) build_luma_subsample_planes(p_Vid, plane, p);
  } else {
    build_subsample_planes(p_Vid, p);
  }
}

// A picture of this kind needs interpolated planes even when it is no reference in its own view.
// With a single view the flags have no effect.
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
  // Motion may have been freed by free_reference_data, which leaves mv_info null; there is nothing
  // to split then.
  if (!frame->mv_info || !top->mv_info || !bottom->mv_info) return;
  const int rows = std::min(top->size_y / 4, bottom->size_y / 4);
  const int cols = std::min(frame->size_x / 4, top->size_x / 4);
  const int frame_rows = frame->size_y / 4;
  for (int i = 0; i < rows; ++i) {
    for (int k = 0; k < cols; ++k) {
      // Address of the top macroblock of the pair that covers this field block, as pairs are
      // numbered in macroblock-adaptive frames. With 20 macroblocks per row, i = 5 and k = 9 give
      // 2 * (1 * 20 + 2) = 44.
      const int mb_addr = 2 * ((i / 4) * pic_width_in_mbs + k / 4);
      const bool field_pair = frame->mb_aff_frame_flag && frame->mb_field &&
                              mb_addr < pic_width_in_mbs * (frame->size_y / 16) &&
                              frame->mb_field[mb_addr];
      MotionRecord& t = top->mv_info[i][k];
      MotionRecord& b = bottom->mv_info[i][k];
      if (field_pair) {
        // In a field pair the first four block rows belong to the top field and the next four to
        // the bottom field. For i = 5 the top field reads row 8 + 1 = 9 and the bottom field row
        // 13.
        const int row = 8 * (i / 4) + (i % 4);
        if (row + 4 >= frame_rows) continue;
        copy_motion_vectors(&t, frame->mv_info[row][k]);
        copy_motion_vectors(&b, frame->mv_info[row + 4][k]);
        t.field_motion = b.field_motion = 1;
        // The frame's own records learn their kind here too. This works through a const picture
        // because only the pointer to the records is const, not the records.
        if (2 * i + 1 < frame_rows)
          frame->mv_info[2 * i][k].field_motion = frame->mv_info[2 * i + 1][k].field_motion = 1;
      } else {
        // Both fields take the same vectors, from a corner block of each 8x8 area. Field rows 0
        // and 1 read frame row 0, rows 2 and 3 read frame row 6; columns 0 to 3 read columns 0, 0,
        // 3 and 3. The clamps keep small pictures inside the array.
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
    // Undoes the layout that split_motion reads for field pairs: in each group of eight rows, the
    // first four come from the top field. Row 13 is 5 within its group, so it takes bottom field
    // row 4 + 1 = 5.
    const StorablePicture* field = (j % 8) < 4 ? top : bottom;
    const int fj = 4 * (j / 8) + (j % 4);
    if (fj >= field_rows) continue;
    for (int i = 0; i < cols; ++i) {
      // The whole record is copied here, not only indices and vectors, and its field flag is set
      // afterwards so that the copy cannot overwrite it.
      frame->mv_info[j][i] = field->mv_info[fj][i];
      frame->mv_info[j][i].field_motion = 1;
    }
  }
  // All macroblocks are flagged as field macroblocks, to agree with the layout just written.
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
    // The test on *pos accepts the first candidate even if its POC is INT_MAX. Of equal POCs the
    // earliest store wins. Callers must judge by pos, not by the returned POC.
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
  // Stops after one removal because remove_frame_store shifts the later entries; callers repeat
  // the call until it returns false.
  for (unsigned i = 0; i < p_Dpb->used_size; ++i) {
    const FrameStore* fs = p_Dpb->fs[i];
    if (view_id >= 0 && fs->view_id != view_id) continue;
    if (fs->is_output && !Marking::used_for_reference(fs)) {
      remove_frame_store(p_Dpb, (int)i);
      return true;
    }
  }
  return false;
}

// Writes one store and drops it if it is no longer needed. A store that is still a reference stays
// in the buffer with is_output set, so a call does not always free a place.
void write_frame_store(DecodedPictureBuffer* p_Dpb, int pos, PictureFormat* output) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  FrameStore* fs = p_Dpb->fs[pos];
  dpb_output.stored_frame(p_Vid, fs, output, recon_fd_of_view(p_Vid, fs->view_id));
  fs->is_output = 1;
  // Order is checked only against the previous output of the same view, as pictures of several
  // views alternate. last_output_poc starts at INT_MIN, so a restarted sequence can begin with a
  // low POC.
  if (!p_Dpb->p_Inp->UseRedundantPicture && fs->poc <= p_Dpb->last_output_poc &&
      fs->view_id == p_Dpb->last_output_view)
    stop("output POC must be in ascending order", DPB_OUTPUT_ERROR);
  // Both values must be taken before the removal below, which resets the store's view_id to -1.
  p_Dpb->last_output_poc = fs->poc;
  p_Dpb->last_output_view = fs->view_id;
  if (!Marking::used_for_reference(fs)) remove_frame_store(p_Dpb, pos);
}

// Memory_management_control_operation 5 with several views: the view's
// pictures are written in POC order and those no longer needed leave; the
// other views keep theirs.
void flush_view(DecodedPictureBuffer* p_Dpb, int view_id, PictureFormat* output) {
  // Stores that are already written and unreferenced go first, so that only those with output
  // still due remain to be searched.
  while (remove_unused_frame_store(p_Dpb, view_id)) {
  }
  int pos;
  smallest_unwritten_poc(p_Dpb, view_id, &pos);
  // The position is searched again after each write, since a removal moves the entries behind it.
  // The loop ends because a written store is not found again.
  while (pos >= 0) {
    write_frame_store(p_Dpb, pos, output);
    smallest_unwritten_poc(p_Dpb, view_id, &pos);
  }
  // The numbering restarts after operation 5, so the next POC may be lower than the last one
  // written.
  p_Dpb->last_output_poc = INT_MIN;
  p_Dpb->last_output_view = 0;
}

// --- Marking ---

void mark_idr_picture(DecodedPictureBuffer* p_Dpb, StorablePicture* p, PictureFormat* output) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  // With the flag set, earlier pictures are thrown away without being written, and fresh empty
  // stores take their place. Otherwise empty_dpb writes them first.
  if (p_Vid->no_output_of_prior_pics_flag) {
    for (unsigned i = 0; i < p_Dpb->size; ++i) {
      free_frame_store(p_Vid, p_Dpb->fs[i]);
      p_Dpb->fs[i] = alloc_frame_store();
    }
    // These lists only borrow the stores just freed, so their entries must go before anything
    // reads them.
    for (unsigned i = 0; i < p_Dpb->size; ++i) p_Dpb->fs_ref[i] = p_Dpb->fs_ltref[i] = nullptr;
    p_Dpb->used_size = 0;
  } else {
    empty_dpb(p_Dpb, output);
  }
  p_Dpb->last_picture = nullptr;
  // The lists are gathered again from the buffer as it is now, before the new picture is marked.
  update_short_term_ref_list(p_Dpb);
  update_long_term_ref_list(p_Dpb);
  // POCs start over at an IDR picture, so the order check must forget the old ones.
  p_Dpb->last_output_poc = INT_MIN;
  p_Dpb->last_output_view = 0;
  Marking::mark_idr(p_Dpb, p, p_Vid->long_term_reference_flag != 0);
}

// The picture's marking commands; after operation 5 the picture's numbers
// and POCs restart and its view's earlier pictures are written.
void apply_mmco_commands(DecodedPictureBuffer* p_Dpb, StorablePicture* p, PictureFormat* output) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  // A false result means the commands held no operation 5; the marks are done and the numbering
  // goes on as before.
  if (!Marking::run_commands(p_Dpb, p, &p_Vid->marking_commands)) return;
  p_Vid->last_has_mmco_5 = 1;
  Marking::restart_numbering(p);
  // A lone field resets only the POC of its own parity. For a frame the values come from the
  // picture, after restart_numbering has changed them.
  switch (p->structure) {
    case TOP_FIELD:
      p_Vid->toppoc = 0;
      break;
    case BOTTOM_FIELD:
      p_Vid->bottompoc = 0;
      break;
    default:
      p->frame_poc = p->poc;
      p_Vid->toppoc = p->top_poc;
      p_Vid->bottompoc = p->bottom_poc;
      p_Vid->framepoc = p->poc;
      break;
  }
  p_Vid->ThisPOC = p->poc;
  // With one view the whole buffer can be emptied. With several, that would also write and unmark
  // pictures of the other views.
  if (number_of_views(p_Dpb->p_Inp) > 1)
    flush_view(p_Dpb, p_Vid->view_id, output);
  else
    empty_dpb(p_Dpb, output);
}

// The first step of storing: the picture's marks and view values from the component.
void take_component_values(DecodedPictureBuffer* p_Dpb, StorablePicture* p) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  const CodingOrderFrame* cof = p_Vid->coding_order_frame;
  // Storing depends on these values from here on: marking and the choice of direct output both
  // read used_for_reference, and the inter-view flags decide whether planes are built.
  p->used_for_reference = p_Vid->nal_reference_idc != 0;
  p->slice_type = p_Vid->slice_type;
  p->view_id = p_Vid->view_id;
  for (int k = 0; k < 2; ++k) {
    p->inter_view_flag[k] = p_Vid->inter_view_flag[k];
    p->anchor_pic_flag[k] = p_Vid->anchor_pic_flag[k];
  }
  p->coding_layer = cof ? cof->temporal_id : 0;
  // Cleared for each picture before its commands run; apply_mmco_commands sets it again if they
  // contain operation 5.
  p_Vid->last_has_mmco_5 = 0;
  p_Vid->last_pic_bottom_field = p->structure == BOTTOM_FIELD;
}

// An unknown view id ends the run, so callers get an index of 0 or more. It is not limited to
// MAX_NUM_VIEWS, which is why they test it before using recon_fd.
int current_view_index(const DecodedPictureBuffer* p_Dpb) {
  const VideoParams* p_Vid = p_Dpb->p_Vid;
  const int v = lookup_view_index(p_Dpb->p_Inp, p_Vid->view_id);
  if (v < 0) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "put_picture_into_dpb: view id %d is not among the configured views.", p_Vid->view_id);
    fatal_error(fatal_message_buffer, EXIT_STOPPED);
  }
  return v;
}

// Room for the picture, then a new frame store; null when the
// picture was written at once instead.
FrameStore* store_in_new_frame_store(DecodedPictureBuffer* p_Dpb, StorablePicture* p,
                                     PictureFormat* output, int v) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  // A store that is written and unreferenced can go without any output, so it is tried before a
  // picture is forced out.
  if (p_Dpb->used_size == p_Dpb->size) remove_unused_frame_store(p_Dpb, -1);
  // One pass may not be enough, as a written store that is still a reference keeps its place. If
  // nothing is left to write, output_next_dpb_frame ends the run.
  while (p_Dpb->used_size == p_Dpb->size) {
    if (!p->used_for_reference && !p->inter_view_flag[p->structure == BOTTOM_FIELD ? 1 : 0]) {
      if (p_Dpb->used_size == 0)
        stop("Cannot determine smallest POC, DPB empty.", DPB_OUTPUT_ERROR);
      int pos;
      const int poc = smallest_unwritten_poc(p_Dpb, -1, &pos);
      // A picture nobody predicts from need not be stored if it is next in output order. With POC
      // 4 and a smallest waiting POC of 6 it is written at once; with 2 waiting, that one goes
      // first and the loop tries again.
      if (pos < 0 || p->poc < poc) {
        dpb_output.picture_directly(p_Vid, p, output, v < MAX_NUM_VIEWS ? p_Vid->recon_fd[v] : -1);
        // The null result tells store_field_picture that there is no store in which a second field
        // could join this picture.
        return nullptr;
      }
    }
    output_next_dpb_frame(p_Dpb, output);
  }
  // Comes before the insertion, so the picture is compared with the stores already present and not
  // with itself.
  Marking::check_duplicate_frame_num(p_Dpb, p);
  // Stores in use fill the front of the array, so the entry at used_size is the first empty one.
  FrameStore* fs = p_Dpb->fs[p_Dpb->used_size];
  insert_picture_into_frame_store(p_Vid, fs, p);
  p_Dpb->last_picture = nullptr;
  ++p_Dpb->used_size;
  // The picture has to be in the buffer and counted before the lists are gathered, so that later
  // pictures of the view can refer to it.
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
  // Pictures are collected by view until the last one arrives. With three views, the calls for
  // views 0 and 1 return below and view 2 starts the filter.
  p_Vid->jvf_pictures[v] = p;
  if (v + 1 != views) return;
  // Only pictures still held by the buffer take part.
  const DecodedPictureBuffer* p_Dpb = p_Vid->p_Dpb;
  for (int i = 0; i < views && i < MAX_NUM_VIEWS; ++i) {
    StorablePicture* pic = p_Vid->jvf_pictures[i];
    // p itself is accepted without a search, because the insertion runs before used_size is raised
    // and the loop would miss it. The other pointers are only compared, not followed, as their
    // pictures may have been released.
    bool held = pic == p;
    for (unsigned k = 0; k < p_Dpb->used_size && pic && !held; ++k)
      held = p_Dpb->fs[k]->frame == pic;
    if (!held) p_Vid->jvf_pictures[i] = nullptr;
  }
  standin_apply_in_loop_joint_view_filter(p_Vid, p_Vid->jvf_pictures);
  for (int i = 0; i < views && i < MAX_NUM_VIEWS; ++i) {
    StorablePicture* pic = p_Vid->jvf_pictures[i];
    if (!pic) continue;
    // The copy is limited to the smaller of both sizes, since a picture may differ in size from
    // the component.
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
      // The planes were built when the picture was inserted, before the filter changed its luma.
      // The flag is cleared so that they are built again from the filtered samples.
      pic->subpel_built = 0;
      build_reference_planes(p_Vid, pic);
      for (StorablePicture* f : {top, bottom})
        if (f && f->used_for_reference) {
          f->subpel_built = 0;
          build_reference_planes(p_Vid, f);
        }
    }
    // The entry is dropped after use, so the next access unit starts without pointers to old
    // pictures.
    p_Vid->jvf_pictures[i] = nullptr;
  }
}

// A field: the second field of last_picture's pair, or a first field (that
// may stay alone).
void store_field_picture(DecodedPictureBuffer* p_Dpb, StorablePicture* p, PictureFormat* output,
                         int v, bool idr, bool adaptive) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  FrameStore* first = p_Dpb->last_picture;
  bool second = Marking::is_second_field_of(first, p);
  // The waiting field found no partner in this picture, so it stays alone and p is treated as a
  // first field.
  if (!second) p_Dpb->last_picture = nullptr;

  // Only view 0 clears the buffer. Doing it for a later view as well would remove the pictures
  // stored for the views before it.
  if (idr && v == 0)
    mark_idr_picture(p_Dpb, p, output);
  else if (p->used_for_reference && adaptive)
    apply_mmco_commands(p_Dpb, p, output);
  // Marking may have emptied the buffer and with it the store of the first field, which resets
  // last_picture. The field then needs a store of its own, so the pairing is tested again.
  second = second && p_Dpb->last_picture == first;

  // The first field's store is handed over for a second field, so that the marking can treat the
  // two as one frame.
  if (!idr && p->used_for_reference && !adaptive)
    Marking::mark_without_commands(p_Dpb, p, second ? first : nullptr);

  if (second) {
    // The pair shares one store, so used_size stays as it is and no room has to be made.
    insert_picture_into_frame_store(p_Vid, first, p);
    p_Dpb->last_picture = nullptr;
    update_short_term_ref_list(p_Dpb);
    update_long_term_ref_list(p_Dpb);
    check_reference_frame_count(p_Dpb);
    return;
  }
  FrameStore* fs = store_in_new_frame_store(p_Dpb, p, output, v);
  // Remembers the store for a possible second field. It is null when the field was written at
  // once, and the next field then starts a new pair.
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
  // With 4 frames from the level and 3 views this gives 4 * 3 + 2 = 14 stores. Large interlaced
  // pictures get just 2 more, here 6, which limits the memory.
  if (views > 1) {
    if (p_Inp->OutputWidth > 1900 && p_Inp->OutputHeight > 1000 && p_Inp->PicInterlace != 0)
      size += 2;
    else
      size = size * views + 2;
  }
  // The test runs on the enlarged size, so the extra stores for several views count towards the
  // reference frames.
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
  // A second set-up first releases the old stores, since the size may change with the parameter
  // set.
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
  // All stores exist from the start and are reused; adding a picture only fills the next one.
  // fs_ref and fs_ltref hold pointers to these same stores and own nothing.
  for (unsigned i = 0; i < p_Dpb->size; ++i) p_Dpb->fs[i] = alloc_frame_store();
  for (int k = 0; k < 2; ++k) {
    p_Dpb->fs_listinterview0[k] = p_Dpb->fs_listinterview1[k] = nullptr;
    p_Dpb->num_inter_view_refs[k] = 0;
  }
  p_Dpb->last_output_poc = INT_MIN;
  p_Dpb->last_output_view = 0;
  p_Vid->last_has_mmco_5 = 0;
  p_Dpb->init_done = 1;
  // Gives the fatal-error code a way to write the waiting pictures. empty_dpb returns at once
  // while init_done is 0, so it can be called at any time after this.
  fatal_error_empty_dpb = empty_dpb;
}

// Pictures still waiting are freed without being written, so empty_dpb must run first if they are
// wanted. A second call does no harm, because pointers and sizes are reset.
void release_dpb(DecodedPictureBuffer* p_Dpb) {
  if (p_Dpb->fs) {
    for (unsigned i = 0; i < p_Dpb->size; ++i) free_frame_store(p_Dpb->p_Vid, p_Dpb->fs[i]);
    free(p_Dpb->fs);
    p_Dpb->fs = nullptr;
  }
  // Only the arrays are freed here; the stores they point to went with fs above.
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
  // These entries may point to pictures just released, so they are cleared to keep the view filter
  // from using them.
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
  // Decides once whether memory for interpolated planes is needed. The inter-view flag counts too,
  // since other views may predict from a picture that is no reference in its own.
  const bool reference = p_Vid->nal_reference_idc != 0 || (cof && cof->inter_view_flag);

  if (reference) {
    get_mem4DpelWithPadSeparately(&s->imgY_sub, 4, 4, size_y, size_x, IMG_PAD_Y, IMG_PAD_X);
    // imgY is the full-sample plane [0][0] of the set and not memory of its own, so it must not be
    // freed separately.
    s->imgY = s->imgY_sub[0][0];
  } else {
    get_mem2DpelWithPad(&s->imgY, size_y, size_x, IMG_PAD_Y, IMG_PAD_X);
  }
  s->chroma_pad_x = p_Vid->chroma_pad_x;
  s->chroma_pad_y = p_Vid->chroma_pad_y;
  if (size_x_cr > 0 && size_y_cr > 0) {
    // Interpolated chroma takes much memory, so it is allocated only for references and only when
    // chroma prediction uses stored planes.
    const bool subpel = reference && p_Vid->colour_format != YUV400 &&
                        (p_Inp->ChromaMCBuffer || p_Vid->joint_444_coding || p_Inp->YUVFormat == 3);
    if (subpel) {
      // Eighth-sample positions by chroma format: 4:2:0 8 x 8, 4:2:2 4 x 8, 4:4:4 4 x 4.
      s->chroma_subpel_y = p_Vid->colour_format == YUV420 ? 8 : 4;
      s->chroma_subpel_x = p_Vid->colour_format == YUV444 ? 4 : 8;
      get_mem5DpelWithPadSeparately(&s->imgUV_sub, 2, s->chroma_subpel_y, s->chroma_subpel_x,
                                    size_y_cr, size_x_cr, s->chroma_pad_y, s->chroma_pad_x);
      // This small array is a separate allocation, but its two entries point into imgUV_sub.
      // release_storable_picture therefore frees the array alone in this case.
      s->imgUV = (imgpel***)calloc(2, sizeof(imgpel**));
      if (!s->imgUV) exit_out_of_memory("alloc_storable_picture: s");
      for (int k = 0; k < 2; ++k) s->imgUV[k] = s->imgUV_sub[k][0][0];
    } else {
      get_mem3Dpel(&s->imgUV, 2, size_y_cr, size_x_cr);
    }
  }
  // Plane 0 is active at first. All of these are aliases, so code can switch planes without
  // copying and nothing is freed through them.
  s->img_planes[0] = s->active_plane = s->imgY;
  s->subpel_planes[0] = s->active_subpel_planes = s->imgY_sub;
  if (s->imgUV)
    for (int k = 0; k < 2; ++k) {
      s->img_planes[k + 1] = s->imgUV[k];
      s->subpel_planes[k + 1] = s->imgUV_sub ? s->imgUV_sub[k] : nullptr;
    }

  // At least one row and column is allocated, so pictures smaller than a block still have valid
  // arrays.
  const int rows4 = std::max(size_y / 4, 1), cols4 = std::max(size_x / 4, 1);
  get_mem2Dmp(&s->mv_info, rows4, cols4);
  s->mb_field = (byte*)calloc((size_t)rows4 * (size_t)cols4, 1);
  if (!s->mb_field) exit_out_of_memory("alloc_storable_picture: motion->mb_field");
  // Separately coded colour planes have their own motion, so each gets its own records and field
  // flags.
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
  // The last position where a 16-sample block, with one sample to spare, still lies inside the
  // padded picture. With a width of 176 and a pad of 32 it is 191: the block ends at 206 and the
  // last padded column is 207.
  s->luma_block_limit_x = size_x + 2 * IMG_PAD_X - 16 - 1 - IMG_PAD_X;
  s->luma_block_limit_y = size_y + 2 * IMG_PAD_Y - 16 - 1 - IMG_PAD_Y;
  // The same limit for chroma, with the chroma pad and the chroma macroblock size in place of the
  // 16.
  s->chroma_block_limit_x = size_x_cr + s->chroma_pad_x - p_Vid->MbWidthC - 1;
  s->chroma_block_limit_y = size_y_cr + s->chroma_pad_y - p_Vid->MbHeightC - 1;
  s->source_width = p_Vid->original_width;
  s->source_height = p_Vid->original_height;
  s->source_width_cr = p_Vid->original_chroma_width;
  s->source_height_cr = p_Vid->original_chroma_height;
  return s;
}

// Gives back what only prediction needs and keeps the full-sample planes, so the picture can still
// be written. Pointers are nulled, which allows a repeated call and a later
// release_storable_picture.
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
  // Tells later code that the interpolated planes no longer exist.
  p->subpel_built = 0;
}

void release_storable_picture(VideoParams*, StorablePicture* p) {
  if (!p) return;
  free_reference_data(p);
  // Just one of the two branches may run: where imgY_sub exists, imgY is part of it and would
  // otherwise be freed twice.
  if (p->imgY_sub)
    free_mem4DpelWithPadSeparately(p->imgY_sub, 16, IMG_PAD_Y, IMG_PAD_X);
  else if (p->imgY)
    free_mem2DpelWithPad(p->imgY, IMG_PAD_Y, IMG_PAD_X);
  if (p->imgUV_sub) {
    free_mem5DpelWithPadSeparately(p->imgUV_sub, 2 * p->chroma_subpel_y * p->chroma_subpel_x,
                                   p->chroma_pad_y, p->chroma_pad_x);
    // Only the array of two pointers is left, as the planes behind it were part of imgUV_sub.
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
  // View ids start at 0, so -1 keeps an empty store from matching any view.
  f->view_id = -1;
  return f;
}

// Frees the frame and both fields, since the store owns all three; missing ones are null and are
// skipped.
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
  // In progressive material nobody predicts from fields, so none are made and the motion is just
  // marked as frame motion.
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
    // Even frame rows go to the top field and odd ones to the bottom field: row 3 of the bottom
    // field is frame row 2 * 3 + 1 = 7.
    for (int y = 0; y < half; ++y)
      memcpy(f->imgY[y], frame->imgY[2 * y + k], (size_t)frame->size_x);
    if (f->imgUV && frame->imgUV)
      for (int c = 0; c < 2; ++c)
        for (int y = 0; y < half_cr; ++y)
          memcpy(f->imgUV[c][y], frame->imgUV[c][2 * y + k], (size_t)frame->size_x_cr);
    copy_picture_values(f, frame);
    f->mb_aff_frame_flag = frame->mb_aff_frame_flag;
    // Notes that the fields come from a picture coded as a frame; combine_fields_into_frame stores
    // 0 for the opposite case.
    f->coded_frame = 1;
    f->is_output = frame->is_output;
  }
  StorablePicture* top = fs->top_field = fields[0];
  StorablePicture* bottom = fs->bottom_field = fields[1];
  // Must come before the tests on used_for_reference below. The new fields start with that mark at
  // 0, and copy_picture_values does not set it.
  Marking::split_marks(fs, frame, top, bottom);
  Marking::link_fields(frame, top, bottom);
  split_motion(frame, top, bottom, frame->size_x / 16);
  if (top->used_for_reference) build_reference_planes(p_Vid, top);
  if (bottom->used_for_reference) build_reference_planes(p_Vid, bottom);
}

void combine_fields_into_frame(VideoParams* p_Vid, FrameStore* fs) {
  StorablePicture* top = fs->top_field;
  StorablePicture* bottom = fs->bottom_field;
  // The frame is an additional picture: both fields stay in the store, and all three are released
  // together.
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
  // Shared values come from the top field alone; marks, which may differ between the fields, are
  // merged by combine_marks.
  copy_picture_values(frame, top);
  Marking::combine_marks(fs, frame, top, bottom);
  frame->coded_frame = 0;
  // The frame counts as written only when both fields are.
  frame->is_output = top->is_output && bottom->is_output;
  fs->frame = frame;
  Marking::link_fields(frame, top, bottom);
  combine_motion(frame, top, bottom);
}

void insert_picture_into_frame_store(VideoParams* p_Vid, FrameStore* fs, StorablePicture* p) {
  const bool inter_view = is_inter_view_picture(p_Vid, p);
  // The planes are built before the marking code runs, while the split and combine steps build
  // those of the pictures they create or leave it to this function.
  if (p->used_for_reference || inter_view) build_reference_planes(p_Vid, p);
  if (p->structure == FRAME) {
    for (int k = 0; k < 2; ++k) {
      fs->inter_view_flag[k] = p->inter_view_flag[k];
      fs->anchor_pic_flag[k] = p->anchor_pic_flag[k];
    }
  } else if (p->structure == TOP_FIELD || p->structure == BOTTOM_FIELD) {
    // A first field gives its flags to both parts.
    const int k = p->structure == TOP_FIELD ? 0 : 1;
    if (!fs->is_used)
      for (int j = 0; j < 2; ++j) {
        fs->inter_view_flag[j] = p->inter_view_flag[k];
        fs->anchor_pic_flag[j] = p->anchor_pic_flag[k];
      }
    // A second field then replaces only its own entry, so a pair whose fields differ keeps both
    // values.
    fs->inter_view_flag[k] = p->inter_view_flag[k];
    fs->anchor_pic_flag[k] = p->anchor_pic_flag[k];
  }
  fs->view_id = p->view_id;
  // Marking::insert decides what the store now holds and calls back when a frame has to be split
  // or a pair has become complete.
  const bool done = Marking::insert(
      fs, p, [p_Vid](FrameStore* f) { split_frame_into_fields(p_Vid, f); },
      [p_Vid](FrameStore* f) { combine_fields_into_frame(p_Vid, f); });
  if (!done) stop("insert_picture_into_frame_store: invalid picture structure", DPB_STREAM_ERROR);
  // is_used is 3 once both fields are present. The combined frame is new and has no interpolated
  // planes yet, though frame prediction may use it.
  if (p->structure != FRAME && fs->is_used == 3 && (fs->frame->used_for_reference || inter_view))
    build_reference_planes(p_Vid, fs->frame);
  fs->coding_layer = p->coding_layer;
  // Comes last because the filter also refreshes the split fields, which exist only after the
  // insertion. Field pictures do not take part.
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
  // Must precede the marking, which depends on the reference flag and view id set here.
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
    // The commands belong to this picture only; left in place, they would be run again for the
    // next one.
    free_marking_commands(p_Vid);
    return;
  }
  if (p->structure != FRAME) stop("put_picture_into_dpb: invalid picture structure", -1);

  // A first field that found no partner stays alone in its frame store.
  p_Dpb->last_picture = nullptr;
  // Room is made only after the marking, since commands or an IDR picture may free stores and save
  // an early output.
  if (idr && v == 0)
    mark_idr_picture(p_Dpb, p, output);
  else if (p->used_for_reference && adaptive)
    apply_mmco_commands(p_Dpb, p, output);
  free_marking_commands(p_Vid);
  // adaptive was read before the list was freed, so this test still knows whether there were
  // commands. An IDR picture has already been marked and needs no sliding window.
  if (!idr && p->used_for_reference && !adaptive) Marking::mark_without_commands(p_Dpb, p, nullptr);
  store_in_new_frame_store(p_Dpb, p, output, v);
}

void replace_stored_field_with_frame(DecodedPictureBuffer* p_Dpb, StorablePicture* p,
                                     PictureFormat* output) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  if (!p_Dpb->init_done)
    stop("replace_stored_field_with_frame: the picture buffer is not set up", -1);
  const int v = current_view_index(p_Dpb);
  take_component_values(p_Dpb, p);
  // The commands are dropped without being run; a long-term mark is taken over from the stored
  // field below instead.
  free_marking_commands(p_Vid);
  update_short_term_ref_list(p_Dpb);
  update_long_term_ref_list(p_Dpb);
  FrameStore* fs = nullptr;
  FrameStore* last = p_Dpb->last_picture;
  auto matches = [&](const FrameStore* f) {
    // Looks for a store with exactly one field, of the same view and frame number. The latest
    // store is tried first, then the rest of the buffer.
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
  // Keeps the long-term mark and index that the first field already holds, as the frame takes its
  // place.
  if (first->is_long_term && p->used_for_reference) {
    p->is_long_term = 1;
    p->long_term_frame_idx = first->long_term_frame_idx;
  }
  // The encoder may still point to this field, so its pointers are cleared before the memory is
  // released.
  if (p_Vid->enc_field_picture)
    for (int k = 0; k < MAX_FIELD_PICS; ++k)
      if (p_Vid->enc_field_picture[k] == first) p_Vid->enc_field_picture[k] = nullptr;
  release_storable_picture(p_Vid, first);
  // The store is made to look empty, so the insertion below treats the frame as a first picture
  // and not as a partner field. Its place in the buffer and used_size do not change.
  fs->top_field = fs->bottom_field = nullptr;
  fs->is_used = fs->is_reference = fs->is_orig_reference = fs->is_long_term = 0;
  insert_picture_into_frame_store(p_Vid, fs, p);
  // The store now holds a full frame, so no second field may join it.
  if (p_Dpb->last_picture == fs) p_Dpb->last_picture = nullptr;
  update_short_term_ref_list(p_Dpb);
  update_long_term_ref_list(p_Dpb);
  check_reference_frame_count(p_Dpb);
}

void output_next_dpb_frame(DecodedPictureBuffer* p_Dpb, PictureFormat* output) {
  if (p_Dpb->used_size == 0) stop("Cannot output frame, DPB empty.", DPB_OUTPUT_ERROR);
  int pos;
  // The search covers all views, so the smallest POC of the whole buffer goes first.
  smallest_unwritten_poc(p_Dpb, -1, &pos);
  if (pos < 0) stop("no frames for output available", DPB_OUTPUT_ERROR);
  write_frame_store(p_Dpb, pos, output);
}

void remove_frame_store(DecodedPictureBuffer* p_Dpb, int pos) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  FrameStore* fs = p_Dpb->fs[pos];
  // is_used has bit 0 for the top field and bit 1 for the bottom field. With 3 a combined frame
  // exists as well; its fields are null for progressive material, which the release accepts.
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
  // All marks are cleared because the same store object is used again for a later picture.
  fs->is_used = fs->is_reference = fs->is_long_term = fs->is_orig_reference = 0;
  fs->is_output = 0;
  fs->view_id = -1;
  if (p_Dpb->last_picture == fs) p_Dpb->last_picture = nullptr;
  // Later stores move up and the emptied one goes behind them, so order is kept and none is lost.
  // With A, B, C, D in use, removing position 1 gives A, C, D, B and a used_size of 3. The
  // reference lists are not touched here; callers gather them afterwards.
  for (unsigned i = (unsigned)pos; i + 1 < p_Dpb->used_size; ++i) p_Dpb->fs[i] = p_Dpb->fs[i + 1];
  p_Dpb->fs[p_Dpb->used_size - 1] = fs;
  --p_Dpb->used_size;
}

void empty_dpb(DecodedPictureBuffer* p_Dpb, PictureFormat* output) {
  // Makes the call harmless before set-up and after release, which matters when it runs from the
  // fatal-error code.
  if (!p_Dpb->init_done || !p_Dpb->fs) return;
  // All marks go first. Each write below then also removes its store, and that is what brings
  // used_size down to 0 and ends the loop.
  for (unsigned i = 0; i < p_Dpb->used_size; ++i) Marking::unmark(p_Dpb->fs[i]);
  while (remove_unused_frame_store(p_Dpb, -1)) {
  }
  while (p_Dpb->used_size) output_next_dpb_frame(p_Dpb, output);
  p_Dpb->last_picture = nullptr;
  update_short_term_ref_list(p_Dpb);
  update_long_term_ref_list(p_Dpb);
  // The next picture may start a new POC sequence, so no earlier value may take part in the order
  // check.
  p_Dpb->last_output_poc = INT_MIN;
  p_Dpb->last_output_view = 0;
}

// ---------------------------------------------------------------------------
// Marking and the reference lists of the current view
// ---------------------------------------------------------------------------

void EncoderRefRecords::note(MarkingNote note, int pic_num) {
  // Missing references only give a warning and coding goes on. A differing long-term index is
  // passed over in silence.
  switch (note) {
    case MARKING_SHORT_TERM_NOT_FOUND:
      fprintf(stderr, "Warning: short-term reference picture %d for unmarking not found\n",
              pic_num);
      break;
    case MARKING_LONG_TERM_FRAME_NOT_FOUND:
    case MARKING_LONG_TERM_FIELD_NOT_FOUND:
      printf("Warning: reference frame for long term marking not found\n");
      break;
    case MARKING_LONG_TERM_INDEX_DIFFERS:
      break;
  }
}

void update_short_term_ref_list(DecodedPictureBuffer* p_Dpb) {
  // The list covers the view being coded, so it has to be gathered again whenever view_id or the
  // buffer's content changes.
  Marking::collect_short_term(p_Dpb, p_Dpb->p_Vid->view_id);
}

void update_long_term_ref_list(DecodedPictureBuffer* p_Dpb) {
  Marking::collect_long_term(p_Dpb, p_Dpb->p_Vid->view_id);
}

void check_reference_frame_count(DecodedPictureBuffer* p_Dpb) {
  Marking::check_reference_count(p_Dpb);
}
