/*
 * Replaces lost pictures on two paths. A jump in frame_num gets one stored reference frame per
 * missing number. A hole in the recorded order counts gets a non-reference picture, which waits in
 * a per-layer list until output reaches its place. Both paths set conceal_slice_type and the lists
 * in the shared ConcealmentState before they call fill_concealed, because motion_copy reads them
 * there. The fill is a plane copy, a motion-compensated prediction or grey, depending on
 * conceal_mode and on whether a source frame of equal size exists.
 */
#include "concealment.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "activation.h"
#include "mbuffer.h"
#include "mc.h"
#include "memalloc.h"
#include "output.h"

namespace {

// Each value other than DEPTH_LAYER counts as texture, so the result can index the per-layer
// arrays of the state.
int layer_index(int layer) { return layer == DEPTH_LAYER ? DEPTH_LAYER : TEXTURE_LAYER; }

// Creates the state on first use, so callers need no set-up call. The release functions read
// p_Vid->concealment directly instead, so that they do not create a state just to free it.
ConcealmentState* state_of(VideoParams* p_Vid) {
  if (!p_Vid->concealment) init_concealment_state(p_Vid);
  return p_Vid->concealment;
}

// A lost picture with nothing to conceal it from is grey.
void fill_grey(StorablePicture* p) {
  // The width is passed as a byte count, here and in the plane copies, which relies on imgpel
  // being one byte wide.
  for (int r = 0; r < p->luma_height; ++r) memset(p->luma_plane[r], 128, (size_t)p->luma_width);
  for (imgpel** plane : p->chroma_planes)
    if (plane)
      for (int r = 0; r < p->chroma_height; ++r) memset(plane[r], 128, (size_t)p->chroma_width);
}

void warn_no_reference(ConcealmentState* c, const StorablePicture* p) {
  if (c->no_reference_shown) return;
  c->no_reference_shown = true;
  printf("Warning: no decoded picture to conceal the lost picture of POC %d from: it is filled "
         "with 128 (shown once)\n",
         p->poc);
}

// Also compares which chroma planes exist. The plane copy applies the target's dimensions to both
// pictures, so a mismatch must be caught before it.
bool same_size(const StorablePicture* a, const StorablePicture* b) {
  return a->luma_width == b->luma_width && a->luma_height == b->luma_height &&
         a->chroma_width == b->chroma_width && a->chroma_height == b->chroma_height &&
         (a->chroma_planes[0] != nullptr) == (b->chroma_planes[0] != nullptr) &&
         (a->chroma_planes[1] != nullptr) == (b->chroma_planes[1] != nullptr);
}

// Every block intra: a concealed frame is no source of co-located motion.
void clear_motion(StorablePicture* p) {
  if (!p->motion_records) return;
  for (int j = 0; j < p->luma_height / 4; ++j)
    for (int i = 0; i < p->luma_width / 4; ++i) {
      MotionRecord* m = &p->motion_records[j][i];
      memset(m, 0, sizeof *m);
      // The zeroed record would hold reference index 0, which is a valid index; -1 marks both
      // lists as unused.
      m->ref_idx[0] = m->ref_idx[1] = -1;
    }
}

// Fills p from ref, or with 128 when there is no usable ref.
void fill_concealed(VideoParams* p_Vid, StorablePicture* ref, StorablePicture* p) {
  // A frame from before a change of size fails this test and is not used as a source, since new
  // pictures take the current dimensions of p_Vid.
  if (ref && same_size(ref, p)) {
    conceal_lost_frame(ref, p, p_Vid);
    return;
  }
  warn_no_reference(state_of(p_Vid), p);
  fill_grey(p);
  clear_motion(p);
}

void set_all_pocs(StorablePicture* p, int poc) {
  p->poc = p->top_poc = p->bottom_poc = p->frame_poc = poc;
}

// The values a concealed picture has of its layer, view and sequence.
void take_picture_values(VideoParams* p_Vid, StorablePicture* p, int layer, int view_id,
                         SeqParamSet* sps) {
  p->structure = FRAME;
  p->coded_as_frame = 1;
  p->concealed = 1;
  p->layer = layer;
  p->view_id = view_id;
  p->output_file = &p_Vid->out_files[layer][dpb_view_index(p_Vid, view_id)];
  // Without a parameter set the picture keeps the cropping values it was allocated with. If it is
  // then filled from a reference, conceal_lost_frame replaces the cropping with that of the
  // reference.
  if (sps) {
    p->sps = sps;
    p->frame_mbs_only_flag = sps->frame_mbs_only_flag;
    p->frame_cropping_flag = sps->frame_cropping_flag;
    p->frame_crop_left_offset = (int)sps->frame_cropping_rect_left_offset;
    p->frame_crop_right_offset = (int)sps->frame_cropping_rect_right_offset;
    p->frame_crop_top_offset = (int)sps->frame_cropping_rect_top_offset;
    p->frame_crop_bottom_offset = (int)sps->frame_cropping_rect_bottom_offset;
  }
}

StorablePicture* new_concealed_frame(VideoParams* p_Vid) {
  charge_picture_work(p_Vid, p_Vid->FrameSizeInMbs);
  return alloc_decoding_picture_dec(p_Vid, FRAME, p_Vid->width, p_Vid->height,
                                    p_Vid->chroma_width, p_Vid->chroma_height);
}

// The frame of the last frame store, in buffer order, of a short-term
// reference frame of the view.
StorablePicture* last_short_term_frame(const DecodedPictureBuffer* p_Dpb, int view_id) {
  // The test comes before the decrement, so the index runs from used_count - 1 down to 0, and an
  // empty buffer gives no pass although i is unsigned.
  for (unsigned int i = p_Dpb->used_count; i-- > 0;) {
    const FrameStore* fs = p_Dpb->fs[i];
    if (fs->is_used == 3 && fs->is_reference == 3 && !fs->is_long_term && fs->frame &&
        !fs->frame->non_existing && fs->view_id == view_id)
      return fs->frame;
  }
  return nullptr;
}

// Stricter than last_short_term_frame, as the frame itself must also be marked as reference. A
// source frame can therefore be found while the lists built with this test stay empty; motion_copy
// covers that case.
bool is_short_term_frame(const FrameStore* fs, int view_id) {
  return fs->is_used == 3 && fs->is_reference == 3 && !fs->is_long_term && fs->frame &&
         !fs->frame->non_existing && fs->view_id == view_id && fs->frame->marked_reference;
}

// Each node owns its picture, so both are freed. The head moves on before the free, which keeps
// the list valid at each step.
void drop_pending(ConcealmentState* c, int layer) {
  while (ConcealedPicture* node = c->pending_concealed[layer]) {
    c->pending_concealed[layer] = node->next;
    free_storable_picture_dec(node->picture);
    free(node);
  }
}

// Takes ownership of p. Nodes keep the order of the calls, and output_pending_concealed_frame
// looks at the head alone, so pictures should be appended in rising order count.
void append_pending(ConcealmentState* c, int layer, StorablePicture* p, int poc) {
  ConcealedPicture* node =
      (ConcealedPicture*)alloc_zeroed(1, sizeof(ConcealedPicture), "conceal: pending_concealed");
  node->picture = p;
  node->poc = poc;
  // Walking a pointer to the link, not to the node, lets an empty list take its first node without
  // a special case.
  ConcealedPicture** tail = &c->pending_concealed[layer];
  while (*tail) tail = &(*tail)->next;
  *tail = node;
}

// Motion copy of ref into p, block by block in raster order.
void motion_copy(VideoParams* p_Vid, ConcealmentState* c, StorablePicture* ref,
                 StorablePicture* p) {
  // Set for pictures made by conceal_non_ref_pictures, whose vectors are halved. The division
  // truncates toward zero: (7, -5) becomes (3, -2).
  const bool halve = c->conceal_slice_type == 1;
  for (int by = 0; by < p->luma_height / 4; ++by)
    for (int bx = 0; bx < p->luma_width / 4; ++bx) {
      const MotionRecord* src = &ref->motion_records[by][bx];
      Mv mv = src->mv[0];
      if (halve) mv = Mv{(int16_t)(mv.mv_x / 2), (int16_t)(mv.mv_y / 2)};
      // An intra block of ref has index -1 and takes entry 0. So does an index past the list: with
      // two entries, index 3 becomes 0.
      int ref_idx = src->ref_idx[0] < 0 ? 0 : src->ref_idx[0];
      if (ref_idx >= c->list_size[0]) ref_idx = 0;
      // With an empty list the block is predicted from ref itself, so source is not null.
      StorablePicture* source = c->list_size[0] > 0 ? c->list[0][ref_idx] : ref;
      MotionRecord* dst = &p->motion_records[by][bx];
      memset(dst, 0, sizeof *dst);
      dst->mv[0] = mv;
      dst->ref_idx[0] = (int8_t)ref_idx;
      dst->ref_pic[0] = source;
      // The zeroed record would otherwise name entry 0 of list 1. Prediction uses list 0 alone,
      // even when the picture is labelled a B picture.
      dst->ref_idx[1] = -1;
      predict_concealed_block(p_Vid, source, mv, 4 * bx, 4 * by, p);
    }
}

}  // namespace

// ---------------------------------------------------------------- state

void init_concealment_state(VideoParams* p_Vid) {
  if (p_Vid->concealment) return;
  p_Vid->concealment =
      (ConcealmentState*)alloc_zeroed(1, sizeof(ConcealmentState), "init_concealment_state");
}

// The pending pictures and the store go first, because both are reached through the state. The
// pointer is cleared last, so a second call does nothing and a later state_of starts with a new
// state.
void release_concealment_state(VideoParams* p_Vid) {
  ConcealmentState* c = p_Vid->concealment;
  if (!c) return;
  for (int l = 0; l < NUM_LAYERS; ++l) drop_pending(c, l);
  free_concealment_store(p_Vid);
  free(c);
  p_Vid->concealment = nullptr;
}

// ---------------------------------------------------------------- frame_num gaps

void conceal_frame_num_gap(DecodedPictureBuffer* p_Dpb, Slice* currSlice) {
  // Stores a frame for each number after prev_ref_frame_num up to, but not including, the slice's
  // own. With max_frame_num 16, previous number 14 and current number 2, the loop makes 15, 0 and
  // 1. The slice's frame_num and order count deltas are changed on the way and put back at the
  // end.
  VideoParams* p_Vid = currSlice->p_Vid;
  ConcealmentState* c = state_of(p_Vid);
  const int layer = layer_index(currSlice->layer);
  // The fallback of 1 keeps the modulo below from dividing by zero.
  const unsigned int max_frame_num = p_Vid->max_frame_num > 0 ? (unsigned)p_Vid->max_frame_num : 1;
  const int saved_delta[2] = {currSlice->delta_pic_order_cnt[0], currSlice->delta_pic_order_cnt[1]};
  const unsigned int saved_frame_num = currSlice->frame_num;
  currSlice->delta_pic_order_cnt[0] = currSlice->delta_pic_order_cnt[1] = 0;
  const bool wrapped = p_Vid->conceal_wrapped_gap != 0;

  unsigned int n = (p_Vid->prev_ref_frame_num + 1) % max_frame_num;
  // A wrapped gap counts from 0 instead of from the previous reference number, and the order
  // counts start anew with it.
  if (wrapped) {
    n = 0;
    c->last_concealed_poc[layer] = 0;
    p_Vid->latest_ref_poc = -p_Vid->poc_gap;
  }
  const unsigned int target = saved_frame_num % max_frame_num;
  for (; n != target; n = (n + 1) % max_frame_num) {
    StorablePicture* p = new_concealed_frame(p_Vid);
    p_Vid->picture_in_store = p;  // released by the shut-down if the storing fails
    take_picture_values(p_Vid, p, layer, currSlice->view_id, currSlice->active_sps);
    p->pic_num = p->frame_num = (int)n;
    p->marked_reference = 1;
    p->is_long_term = 0;
    p->marking_commands = nullptr;
    currSlice->frame_num = n;
    // The sum is formed in 64 bits and capped, so a long run of gaps cannot overflow the order
    // count.
    p_Vid->latest_ref_poc =
        (int)std::min<int64_t>((int64_t)p_Vid->latest_ref_poc + p_Vid->ref_poc_gap, INT32_MAX);
    set_all_pocs(p, p_Vid->latest_ref_poc);

    // These must be set before the fill: 0 keeps the vectors at full length, and the empty lists
    // stop motion_copy from using entries left from an earlier picture when no lists are built.
    c->conceal_slice_type = 0;
    c->conceal_frame_num = (int)n;
    c->list_size[0] = c->list_size[1] = 0;
    // Looked up again for each missing number, because storing the previous concealed frame may
    // have changed the buffer.
    StorablePicture* ref = last_short_term_frame(p_Dpb, currSlice->view_id);
    if (ref && p_Vid->conceal_mode == 2)
      build_concealment_ref_lists(p_Dpb, P_SLICE, (int)p_Dpb->used_count, currSlice->view_id);
    fill_concealed(p_Vid, ref, p);
    // Set here as well because the grey fill does not set a slice type.
    p->slice_type = P_SLICE;

    // The flush must follow the fill, which still reads ref from the buffer. The frame is then
    // stored as an IDR picture of order count 0, and latest_ref_poc returns to 0 to match.
    if (wrapped) {
      p->slice_type = I_SLICE;
      p->idr_flag = 1;
      flush_dpb_frames(p_Dpb, currSlice->view_id);
      set_all_pocs(p, 0);
      p_Vid->latest_ref_poc = 0;
    }
    store_decoded_picture(p_Dpb, p);
    // The buffer has the picture now; clearing the pointer keeps the shut-down from releasing it a
    // second time.
    p_Vid->picture_in_store = nullptr;
    p_Vid->prev_ref_frame_num = n;
    // Moves each entry one place back, dropping the oldest, and enters 0 at the front for the
    // concealed frame.
    memmove(&currSlice->ref_intact_history[1], &currSlice->ref_intact_history[0],
            sizeof(int) * (REF_INTACT_HISTORY_SIZE - 1));
    currSlice->ref_intact_history[0] = 0;
  }
  currSlice->delta_pic_order_cnt[0] = saved_delta[0];
  currSlice->delta_pic_order_cnt[1] = saved_delta[1];
  currSlice->frame_num = saved_frame_num;
}

// ---------------------------------------------------------------- filling a lost frame

void conceal_lost_frame(StorablePicture* ref, StorablePicture* p, VideoParams* p_Vid) {
  // Expects ref and p to be of equal size, which the callers check with same_size. The descriptive
  // values come from ref, while order counts, frame_num and reference marking are left to the
  // caller.
  ConcealmentState* c = state_of(p_Vid);
  p->PicSizeInMbs = ref->PicSizeInMbs;
  p->PicWidthInMbs = ref->PicWidthInMbs;
  p->no_output_of_prior_pics_flag = ref->no_output_of_prior_pics_flag;
  p->long_term_reference_flag = ref->long_term_reference_flag;
  p->chroma_format_idc = ref->chroma_format_idc;
  p->frame_mbs_only_flag = ref->frame_mbs_only_flag;
  p->frame_cropping_flag = ref->frame_cropping_flag;
  p->frame_crop_left_offset = ref->frame_crop_left_offset;
  p->frame_crop_right_offset = ref->frame_crop_right_offset;
  p->frame_crop_top_offset = ref->frame_crop_top_offset;
  p->frame_crop_bottom_offset = ref->frame_crop_bottom_offset;
  p->qp = ref->qp;
  p->slice_qp_delta = ref->slice_qp_delta;
  p->slice_type = c->conceal_slice_type == 1 ? B_SLICE : P_SLICE;
  p->idr_flag = 0;
  p->adaptive_ref_pic_buffering_flag = 0;

  bool motion = p_Vid->conceal_mode == 2 && ref->motion_records && p->motion_records;
  // predict_concealed_block fills chroma for 4:2:0 only, so motion copy would leave the chroma of
  // larger formats unwritten. Format 0 has no chroma to fill and may pass.
  if (motion && ref->chroma_format_idc != 0 && ref->chroma_format_idc != 1) {
    motion = false;
    if (!c->frame_copy_shown) {
      c->frame_copy_shown = true;
      printf("ConcealMode 2 conceals 4:2:2 and 4:4:4 pictures by frame copy (shown once)\n");
    }
  }
  if (motion) {
    motion_copy(p_Vid, c, ref, p);
    return;
  }
  copy_concealment_planes(ref->luma_plane, ref->chroma_planes, p->luma_plane, p->chroma_planes,
                          p->luma_width, p->luma_height, p->chroma_width, p->chroma_height);
  // A plain copy brings no motion with it, so the records are reset rather than left as allocated.
  clear_motion(p);
}

// Copies row by row through the row pointers, so the two pictures may differ in stride. A chroma
// plane missing on either side is skipped.
void copy_concealment_planes(imgpel** luma, imgpel** const chroma[2], imgpel** dst_luma,
                             imgpel** dst_chroma[2], int width, int height, int chroma_width,
                             int chroma_height) {
  for (int r = 0; r < height; ++r) memcpy(dst_luma[r], luma[r], (size_t)width);
  for (int k = 0; k < 2; ++k) {
    if (!chroma[k] || !dst_chroma[k]) continue;
    for (int r = 0; r < chroma_height; ++r)
      memcpy(dst_chroma[k][r], chroma[k][r], (size_t)chroma_width);
  }
}

// Writes one 4x4 luma block at sample (x, y) and, for 4:2:0, the matching 2x2 block in each chroma
// plane.
void predict_concealed_block(VideoParams* p_Vid, StorablePicture* ref, Mv mv, int x, int y,
                             StorablePicture* p) {
  ConcealmentState* c = state_of(p_Vid);
  imgpel block[4 * 4];
  // Vectors are in quarter samples, so the position is scaled by 4 first. For x = 8 and mv_x = 6
  // the result is 38, or 9.5 luma samples; the same 38 read as eighths is 4.75 chroma samples.
  fetch_luma_block_dec(ref, 4 * x + mv.mv_x, 4 * y + mv.mv_y, 4, 4, block, 4, p->luma_width - 1,
                       p->luma_height - 1, c->interpolation_scratch, 255, 128, nullptr);
  for (int r = 0; r < 4; ++r) memcpy(&p->luma_plane[y + r][x], &block[4 * r], 4);
  if (p->chroma_format_idc != 1 || !p->chroma_planes[0] || !p->chroma_planes[1] ||
      !ref->chroma_planes[0] || !ref->chroma_planes[1])
    return;
  // 4:2:0: luma quarter samples are chroma eighth samples.
  imgpel cb[16 * 2], cr[16 * 2];
  fetch_chroma_block(ref, 4 * x + mv.mv_x, 4 * y + mv.mv_y, 7, 7, p->chroma_width - 1,
                     p->chroma_height - 1, 2, 2, 3, 3, cb, cr, 128);
  // Rows of the fetched chroma blocks lie 16 entries apart, though only two samples of each are
  // used.
  for (int r = 0; r < 2; ++r) {
    memcpy(&p->chroma_planes[0][y / 2 + r][x / 2], &cb[16 * r], 2);
    memcpy(&p->chroma_planes[1][y / 2 + r][x / 2], &cr[16 * r], 2);
  }
}

// ---------------------------------------------------------------- lists

void build_concealment_ref_lists(DecodedPictureBuffer* p_Dpb, int slice_type, int considered,
                                 int view_id) {
  // Only the first considered entries of the buffer are candidates, which lets a caller leave out
  // frames stored after its source. The lists are emptied first, so a return without candidates
  // leaves both sizes at 0.
  VideoParams* p_Vid = p_Dpb->p_Vid;
  ConcealmentState* c = state_of(p_Vid);
  memset(c->list, 0, sizeof c->list);
  c->list_size[0] = c->list_size[1] = 0;
  if (considered > (int)p_Dpb->used_count) considered = (int)p_Dpb->used_count;

  StorablePicture* found[MAX_DPB_SIZE];
  int count = 0;
  for (int i = 0; i < considered && count < MAX_DPB_SIZE; ++i)
    if (is_short_term_frame(p_Dpb->fs[i], view_id)) found[count++] = p_Dpb->fs[i]->frame;
  if (count == 0) return;

  // The list length follows num_ref_frames but stays between 1 and MAX_LIST_SIZE - 1, so a
  // parameter set with 0 reference frames still allows one entry.
  int limit = MAX_LIST_SIZE - 1;
  if (p_Vid->active_sps && (int)p_Vid->active_sps->num_ref_frames < limit)
    limit = (int)p_Vid->active_sps->num_ref_frames;
  if (limit < 1) limit = 1;

  if (slice_type != B_SLICE) {
    const int64_t max_frame_num = p_Vid->max_frame_num > 0 ? p_Vid->max_frame_num : 1;
    const int current = c->conceal_frame_num;
    // A number above the current one is taken to come from before the wrap. With a maximum of 16
    // and current number 1, frames 14, 15 and 0 count as -2, -1 and 0, so the list becomes 0, 15,
    // 14.
    auto wrapped = [&](const StorablePicture* p) {
      return p->frame_num > current ? p->frame_num - max_frame_num : (int64_t)p->frame_num;
    };
    std::stable_sort(found, found + count, [&](const StorablePicture* a, const StorablePicture* b) {
      return wrapped(a) > wrapped(b);
    });
    const int n = count < limit ? count : limit;
    std::copy(found, found + n, c->list[0]);
    c->list_size[0] = n;
    return;
  }

  // Before the concealed order count, nearest first; then after it, nearest first.
  const int split = c->last_concealed_poc[layer_index(p_Dpb->layer_id)];
  StorablePicture* before[MAX_DPB_SIZE];
  StorablePicture* after[MAX_DPB_SIZE];
  int nb = 0, na = 0;
  // A frame whose order count equals the split goes into neither group.
  for (int i = 0; i < count; ++i) {
    if (found[i]->poc < split)
      before[nb++] = found[i];
    else if (found[i]->poc > split)
      after[na++] = found[i];
  }
  std::stable_sort(before, before + nb,
                   [](const StorablePicture* a, const StorablePicture* b) { return a->poc > b->poc; });
  std::stable_sort(after, after + na,
                   [](const StorablePicture* a, const StorablePicture* b) { return a->poc < b->poc; });
  // With split 8 and order counts 2, 4, 12 and 16, list 0 is 4, 2, 12, 16 and list 1 is 12, 16, 4,
  // 2. A limit of 3 cuts both after the third entry.
  const int n = std::min(nb + na, limit);
  for (int i = 0; i < n; ++i) {
    c->list[0][i] = i < nb ? before[i] : after[i - nb];
    c->list[1][i] = i < na ? after[i] : before[i - na];
  }
  c->list_size[0] = c->list_size[1] = n;
  // If all frames lie on one side of the split, both lists come out the same. Swapping the first
  // two entries of list 1 makes them differ, which needs at least two entries.
  if (n > 1 && std::equal(c->list[0], c->list[0] + n, c->list[1]))
    std::swap(c->list[1][0], c->list[1][1]);
}

// ---------------------------------------------------------------- non-reference pictures

void conceal_non_ref_pictures(DecodedPictureBuffer* p_Dpb, int left_out_steps) {
  // Looks for neighbours in the sorted record that lie further apart than poc_gap. With gap 2 and
  // counts 0, 2 and 6, the pair 2 and 6 yields a picture at 4. left_out_steps keeps that many
  // pairs at the end of the record out of the search.
  VideoParams* p_Vid = p_Dpb->p_Vid;
  if (p_Dpb->used_count == 0) return;
  ConcealmentState* c = state_of(p_Vid);
  const int layer = layer_index(p_Dpb->layer_id);
  int* pocs = c->pocs_in_dpb[layer];
  const int count = c->poc_count[layer];

  for (int i = 0; i + 1 + left_out_steps < count; ++i) {
    if ((int64_t)pocs[i + 1] - pocs[i] <= p_Vid->poc_gap) continue;
    const int64_t missing = (int64_t)pocs[i] + p_Vid->poc_gap;
    // The last concealed count acts as a floor: the record still shows the same hole on the next
    // call, and this test keeps the picture from being made twice. Counts beyond the int range are
    // skipped.
    if (missing <= c->last_concealed_poc[layer] || missing > INT32_MAX) continue;
    const int q = (int)missing;
    c->last_concealed_poc[layer] = q;

    // The picture concealed from: the last store of the wanted order count.
    const int64_t wanted = p_Vid->conceal_mode == 1 ? (int64_t)q - p_Vid->poc_gap
                                                    : (int64_t)q + p_Vid->poc_gap;
    // Mode 1 wants the count before the hole and other modes want the one after the missing
    // picture: for 4 with gap 2, that is 2 or 6. The match must be exact; without one, ref stays
    // null and the picture is filled with grey.
    int pos = -1;
    for (unsigned int k = p_Dpb->used_count; k-- > 0;) {
      const FrameStore* fs = p_Dpb->fs[k];
      if (fs->is_used == 3 && fs->frame && !fs->frame->non_existing && fs->poc == wanted) {
        pos = (int)k;
        break;
      }
    }
    StorablePicture* ref = pos >= 0 ? p_Dpb->fs[pos]->frame : nullptr;
    // The buffer was found not empty above, so entry 0 exists and can supply the view when there
    // is no source.
    const FrameStore* any = p_Dpb->fs[0];
    StorablePicture* p = new_concealed_frame(p_Vid);
    take_picture_values(p_Vid, p, layer, ref ? ref->view_id : any->view_id,
                        ref ? ref->sps : p_Vid->active_sps);
    set_all_pocs(p, q);
    p->marked_reference = 0;
    p->is_output = 0;

    // Makes the fill halve the vectors and label the picture a B picture.
    c->conceal_slice_type = 1;
    c->list_size[0] = c->list_size[1] = 0;
    if (ref) {
      c->conceal_frame_num = ref->frame_num + 1;
      // Passing pos + 1 limits the candidates to the source and the entries before it in the
      // buffer. The split used for sorting is last_concealed_poc, already set to q above.
      if (p_Vid->conceal_mode == 2)
        build_concealment_ref_lists(p_Dpb, B_SLICE, pos + 1, ref->view_id);
    }
    fill_concealed(p_Vid, ref, p);
    p->frame_num = p->pic_num = ref ? ref->frame_num : 0;
    // The picture does not enter the buffer; the pending list owns it until it is written or
    // dropped.
    append_pending(c, layer, p, q);
  }
}

// The record is sorted upward, so keeping its end drops the lowest counts. With a buffer size of 4
// and 7 counts, the highest 5 stay.
void shift_concealment_poc_list(DecodedPictureBuffer* p_Dpb, StorablePicture*) {
  ConcealmentState* c = state_of(p_Dpb->p_Vid);
  const int layer = layer_index(p_Dpb->layer_id);
  int& count = c->poc_count[layer];
  const int keep = std::min((int)p_Dpb->size + 1, MAX_DPB_SIZE);
  if (count <= keep) return;
  memmove(&c->pocs_in_dpb[layer][0], &c->pocs_in_dpb[layer][count - keep], sizeof(int) * (size_t)keep);
  count = keep;
}

void record_concealment_poc(DecodedPictureBuffer* p_Dpb, StorablePicture* p) {
  ConcealmentState* c = state_of(p_Dpb->p_Vid);
  const int layer = layer_index(p_Dpb->layer_id);
  // Frames inferred for a gap the stream allows: the order counts step over
  // them on purpose, and the record starts anew after them.
  if (p->non_existing) {
    c->poc_count[layer] = 0;
    return;
  }
  int* pocs = c->pocs_in_dpb[layer];
  int& count = c->poc_count[layer];
  // A full record gives up its lowest count to make room for the new one.
  if (count == MAX_DPB_SIZE) {
    memmove(&pocs[0], &pocs[1], sizeof(int) * (size_t)(count - 1));
    --count;
  }
  // Insertion from the end keeps the record sorted: adding 6 to 0, 4, 8 moves 8 up and puts 6 at
  // index 2. An equal count goes after the one already there.
  int at = count++;
  for (; at > 0 && pocs[at - 1] > p->poc; --at) pocs[at] = pocs[at - 1];
  pocs[at] = p->poc;
}

// Empties only the record of counts; pictures already pending and the floor for new ones stay as
// they are.
void clear_concealment_poc_list(DecodedPictureBuffer* p_Dpb) {
  ConcealmentState* c = state_of(p_Dpb->p_Vid);
  c->poc_count[layer_index(p_Dpb->layer_id)] = 0;
}

// Resets the floor and frees the pending pictures unwritten, but leaves the record of counts
// alone. The two go together: with the floor at 0, new pictures could otherwise be appended behind
// older ones with higher counts.
void clear_concealment_missing_poc(DecodedPictureBuffer* p_Dpb) {
  ConcealmentState* c = state_of(p_Dpb->p_Vid);
  const int layer = layer_index(p_Dpb->layer_id);
  c->last_concealed_poc[layer] = 0;
  drop_pending(c, layer);
}

// ---------------------------------------------------------------- output

void conceal_frame_from_dpb_entry(DecodedPictureBuffer* p_Dpb, int pos) {
  // Copies a stored frame into the separate concealment store, so the copy does not depend on the
  // buffer entry afterwards. An index out of range or an entry without a complete frame leaves the
  // store unchanged.
  VideoParams* p_Vid = p_Dpb->p_Vid;
  if (pos < 0 || pos >= (int)p_Dpb->used_count) return;
  StorablePicture* ref = p_Dpb->fs[pos]->frame;
  if (p_Dpb->fs[pos]->is_used != 3 || !ref) return;
  alloc_concealment_store(p_Vid);
  FrameStore* store = p_Vid->concealment->store;
  // The store's frame is reused between calls and replaced only when the size or the set of chroma
  // planes changes.
  if (store->frame && !same_size(store->frame, ref)) {
    free_storable_picture_dec(store->frame);
    store->frame = nullptr;
  }
  if (!store->frame) {
    store->frame = alloc_storable_picture_dec(p_Vid, FRAME, ref->luma_width, ref->luma_height,
                                              ref->chroma_width, ref->chroma_height);
    store->is_used = 3;
  }
  const int mode = p_Vid->conceal_mode;
  // Mode 2 is switched to 1 for this call to force a plane copy. No lists are built here, so
  // motion copy would work from whatever an earlier picture left in the state.
  if (mode == 2) p_Vid->conceal_mode = 1;
  if (same_size(store->frame, ref)) conceal_lost_frame(ref, store->frame, p_Vid);
  p_Vid->conceal_mode = mode;
}

// Writes at most one pending picture per call, and only if its count lies below poc and poc is
// more than poc_gap past the last written count. With gap 2, last written 2 and a picture pending
// at 4, a call with 6 writes it, while a call with 4 discards nothing and writes nothing.
void output_pending_concealed_frame(DecodedPictureBuffer* p_Dpb, int poc, int descriptor) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  ConcealmentState* c = state_of(p_Vid);
  const int layer = layer_index(p_Dpb->layer_id);
  // A reference to the list's own head pointer, so assigning to it unlinks the node.
  ConcealedPicture*& head = c->pending_concealed[layer];
  // A picture whose place has been written past is not written out of order.
  while (head && head->poc <= p_Dpb->last_written_poc) {
    ConcealedPicture* late = head;
    head = late->next;
    free_storable_picture_dec(late->picture);
    free(late);
  }
  if (!head || poc <= 0 || head->poc >= poc ||
      (int64_t)poc - p_Dpb->last_written_poc <= p_Vid->poc_gap)
    return;
  ConcealedPicture* node = head;
  // A temporary store wraps the picture for output_frame_store. It only borrows the picture, which
  // is freed below once it has been written.
  FrameStore fs{};
  fs.frame = node->picture;
  fs.is_used = 3;
  fs.view_id = node->picture->view_id;
  fs.output_file = node->picture->output_file;
  output_frame_store(p_Vid, &fs, descriptor);
  head = node->next;
  free_storable_picture_dec(node->picture);
  free(node);
}

void alloc_concealment_store(VideoParams* p_Vid) {
  ConcealmentState* c = state_of(p_Vid);
  if (!c->store) c->store = alloc_frame_store_dec();
}

// Clearing the pointer lets a repeated call return early, and lets alloc_concealment_store make a
// new store later.
void free_concealment_store(VideoParams* p_Vid) {
  ConcealmentState* c = p_Vid->concealment;
  if (!c || !c->store) return;
  free_frame_store_dec(c->store);
  c->store = nullptr;
}
