/*
 * Holds decoded pictures in frame stores until they are written in picture order and no longer
 * needed as references. Storing runs reference marking first, then either joins a second field to
 * its first or makes room and fills the store at used_count; stores from there on are empty and
 * get reused. Filling a store also splits a frame into fields or combines two fields into a frame,
 * with their motion. Freed pictures leave planes and motion arrays in a small pool that serves
 * later decoded pictures of equal size. A buffer must be initialised before pictures are stored,
 * and freeing one walks the stores of all layers, so slots are emptied before their pictures go.
 */
#include "mbuffer.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "activation.h"
#include "concealment.h"
#include "fatal.h"
#include "header.h"
#include "image.h"
#include "list_init.h"
#include "memalloc.h"
#include "output.h"
#include "parset.h"
#include "poc.h"
#include "snr.h"
#include "standins.h"
#include "exit_codes.h"

namespace {

// Any value other than DEPTH_LAYER counts as texture, so the result can index the per-layer arrays
// without a further check.
int layer_index(int layer) { return layer == DEPTH_LAYER ? DEPTH_LAYER : TEXTURE_LAYER; }

// Views of the active subset SPS, 1 without one.
int view_count(const VideoParams* p_Vid) {
  const SubsetSeqParamSet* sub = p_Vid->active_subset_sps;
  if (!sub || !sub->valid || sub->num_views_minus1 < 0) return 1;
  const int views = sub->num_views_minus1 + 1;
  // The clamp keeps the count within the per-view arrays: num_views_minus1 of 1 gives 2, and a
  // count above MAX_NUM_VIEWS gives MAX_NUM_VIEWS.
  return views < MAX_NUM_VIEWS ? views : MAX_NUM_VIEWS;
}

// The stored level size of an SPS; a size of 0 (a frame larger than the
// level's whole buffer) counts as 1.
int stored_level_size(const SeqParamSet* sps) {
  return sps->dpb_size_frames > 1 ? sps->dpb_size_frames : 1;
}

// Resizes an array of pointers and keeps its first old_size entries. realloc leaves the added tail
// uninitialised, so the loop sets it to null; T must therefore be a pointer type.
template <typename T>
void grow_array(T** array, unsigned int old_size, unsigned int new_size, const char* label) {
  T* grown = (T*)realloc(*array, sizeof(T) * new_size);
  if (!grown) exit_out_of_memory(label);
  for (unsigned int i = old_size; i < new_size; ++i) grown[i] = nullptr;
  *array = grown;
}

// The zeroed allocation would leave view_id 0, which is a real view; -1 marks a store that belongs
// to no view yet.
FrameStore* new_empty_frame_store() {
  FrameStore* f = alloc_frame_store_dec();
  f->view_id = -1;
  return f;
}

// Ends the run when the stream asks for more reference frames than the level's buffer holds. The
// comparison is made in 64 bits, so the two sides cannot be confused by differing signedness.
void check_ref_frames_fit(const SeqParamSet* sps) {
  if (stored_level_size(sps) < (int64_t)sps->num_ref_frames)
    fatal_error(
        "DPB size at specified level is smaller than the specified number of reference frames. "
        "This is not allowed.\n",
        EXIT_DPB_TOO_SMALL);
}

// A picture without an output file slot yields -1, the value the writers get for no descriptor.
int descriptor_of(const int* slot) { return slot ? *slot : -1; }

// Clears the owner's pointer before the release. Freeing a picture walks the frame stores to cut
// partner links, and that walk must not meet the picture being freed through this slot.
void free_picture_of(StorablePicture** slot) {
  StorablePicture* p = *slot;
  *slot = nullptr;
  free_storable_picture_dec(p);
}

// Entry idx of a list of the picture's first slice; null when there is none.
StorablePicture* first_slice_list_entry(const VideoParams* p_Vid, int list, int idx) {
  // The range test also covers a reference index of -1, so callers can pass the index of an unused
  // list and get null.
  if (idx < 0 || idx >= MAX_LIST_SIZE || !p_Vid->ppSliceList) return nullptr;
  const Slice* first = p_Vid->ppSliceList[0];
  if (!first || !first->listX[list]) return nullptr;
  return first->listX[list][idx];
}

// The reference of a field block for the combined frame: the field's own
// list copies when it has them, else the first slice's lists.
StorablePicture* field_list_entry(const VideoParams* p_Vid, const StorablePicture* field, int list,
                                  int idx) {
  if (idx < 0 || idx >= MAX_LIST_SIZE) return nullptr;
  // The size of list 0 decides for both lists, because copy_ref_lists_into_picture sets the two
  // sizes together.
  if (field->listXsize[0] > 0 && field->listX[list]) return field->listX[list][idx];
  return first_slice_list_entry(p_Vid, list, idx);
}

// Copies rows with separate steps and starts on each side, which serves both splitting and
// interleaving. With src_step 2 and src_first 1, source rows 1, 3, 5 go to rows 0, 1, 2 when
// dst_step is 1 and dst_first 0. The width is used as a byte count, so imgpel must be one byte
// wide.
void copy_plane_rows(imgpel** dst, imgpel** src, int rows, int width, int dst_step, int dst_first,
                     int src_step, int src_first) {
  for (int i = 0; i < rows; ++i)
    memcpy(dst[dst_first + i * dst_step], src[src_first + i * src_step], (size_t)width);
}

// Moves a 4x4-block index to the outer corner of its group of four: 0 and 1 give 0, 2 and 3 give
// 3, 4 and 5 give 4, 6 and 7 give 7. One corner block thus stands for its whole 8x8 block.
int rsd(int x) { return (x & 2) ? (x | 1) : (x & ~1); }

// Copies vectors and indices but leaves ref_pic alone: the same index can mean another picture in
// a field than in a frame, so each caller looks the picture up itself.
void copy_motion(MotionRecord* dst, const MotionRecord* src) {
  for (int l = 0; l < 2; ++l) {
    dst->mv[l] = src->mv[l];
    dst->ref_idx[l] = src->ref_idx[l];
  }
}

// Fills the motion of both fields from the frame. A field has half the rows, so row j of each
// field is taken from a frame row picked by how the covering macroblock was coded. Vectors and
// indices are copied as they are, without scaling.
void split_motion(VideoParams* p_Vid, StorablePicture* frame, StorablePicture* top,
                  StorablePicture* bottom) {
  if (!frame->motion_records || !top->motion_records || !bottom->motion_records) return;
  const int rows = frame->luma_height / 8;
  const int cols = frame->luma_width / 4;
  const int frame_rows = frame->luma_height / 4;
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < cols; ++i) {
      MotionRecord* t = &top->motion_records[j][i];
      MotionRecord* b = &bottom->motion_records[j][i];
      if (frame->MbaffFrameFlag && frame->motion.mb_field) {
        // Macroblock pairs are numbered two addresses at a time along a pair row. With 20
        // macroblocks per row, j = 6 and i = 9 give 2*20*1 + 2*2 + 1 = 45.
        const int addr = 2 * frame->PicWidthInMbs * (j / 4) + 2 * (i / 4) + ((j >> 1) & 1);
        // In a field-coded pair the upper four block rows hold the top field and the lower four
        // the bottom field. For j = 6 the top field reads row 8 + 2 = 10 and the bottom field row
        // 14.
        const int top_row = 8 * (j / 4) + (j % 4);
        const int bottom_row = top_row + 4;
        // The tests on the address and the lower row come before the reads they protect; a block
        // that fails them is handled as frame-coded below.
        if (addr < frame->PicSizeInMbs && frame->motion.mb_field[addr] && bottom_row < frame_rows) {
          copy_motion(t, &frame->motion_records[top_row][i]);
          copy_motion(b, &frame->motion_records[bottom_row][i]);
          for (int l = 0; l < 2; ++l) {
            // In an MBAFF picture the field macroblocks use their own lists: 2 and 3 for the top
            // field, 4 and 5 for the bottom field. An index of -1 gives null.
            t->ref_pic[l] = first_slice_list_entry(p_Vid, 2 + l, t->ref_idx[l]);
            b->ref_pic[l] = first_slice_list_entry(p_Vid, 4 + l, b->ref_idx[l]);
          }
          continue;
        }
      }
      // Frame-coded motion is subsampled to the corner blocks: j = 2 reads frame row 6 and i = 1
      // reads column 0, and both fields get the same record. As rsd can round up, row and column
      // are then held inside the picture.
      int row = 2 * rsd(j);
      int col = rsd(i);
      if (row >= frame_rows) row = frame_rows - 1;
      if (col >= cols) col = cols - 1;
      const MotionRecord* src = &frame->motion_records[row][col];
      copy_motion(t, src);
      copy_motion(b, src);
      for (int l = 0; l < 2; ++l) {
        // Both fields refer to the picture in the frame's own list 0 or 1, not to a single field
        // of it.
        StorablePicture* ref =
            src->ref_idx[l] == -1 ? nullptr : first_slice_list_entry(p_Vid, l, src->ref_idx[l]);
        t->ref_pic[l] = ref;
        b->ref_pic[l] = ref;
      }
    }
  }
}

// Smallest POC of the unwritten frame stores of the view; false when none.
bool smallest_unwritten_poc(const DecodedPictureBuffer* p_Dpb, int view_id, int* poc) {
  // The caller's poc is written only when a store qualifies, so it must not be read after a false
  // result.
  bool found = false;
  for (unsigned int i = 0; i < p_Dpb->used_count; ++i) {
    const FrameStore* fs = p_Dpb->fs[i];
    if (fs->view_id != view_id || fs->is_output) continue;
    if (!found || fs->poc < *poc) *poc = fs->poc;
    found = true;
  }
  return found;
}

// The frame store of p's first field when p is the second field of a pair:
// the pending first field, or the first lone field of the opposite parity in
// p's view when the pending one is of another view; null otherwise.
FrameStore* first_field_of_pair(DecodedPictureBuffer* p_Dpb, const StorablePicture* p) {
  if (p->structure != TOP_FIELD && p->structure != BOTTOM_FIELD) return nullptr;
  // is_used is a bit mask: 1 for a top field, 2 for a bottom field, 3 for both. A top field
  // therefore looks for a store holding only a bottom field, and the other way round.
  const int wanted = p->structure == TOP_FIELD ? 2 : 1;
  FrameStore* pending = p_Dpb->pending_field_store;
  // With several views the fields of different views can interleave, so the pending store may
  // belong to another view. The search replaces pending_field_store with its find, and the pairing
  // test that follows works on that.
  if (!pending || pending->view_id != p->view_id) {
    for (unsigned int i = 0; i < p_Dpb->used_count; ++i) {
      FrameStore* fs = p_Dpb->fs[i];
      if (fs->view_id == p->view_id && fs->is_used == wanted) {
        p_Dpb->pending_field_store = fs;
        break;
      }
    }
  }
  pending = p_Dpb->pending_field_store;
  return Marking::is_second_field_of(pending, p) ? pending : nullptr;
}

// Makes room in a full buffer for the reference or non-reference picture p.
// False when p was written at once instead of being stored.
bool make_room(DecodedPictureBuffer* p_Dpb, StorablePicture* p) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  if (p_Vid->conceal_mode) conceal_non_ref_pictures(p_Dpb, 1);
  // One store that is already written and unreferenced is dropped first. When that succeeds the
  // loop below is not entered and no picture is written early.
  remove_unreferenced_frame(p_Dpb, p->view_id);
  if (p_Vid->conceal_mode) shift_concealment_poc_list(p_Dpb, p);

  // Every pass writes or removes one frame store, so the loop ends.
  while (p_Dpb->used_count == p_Dpb->size) {
    if (!p->marked_reference) {
      if (p_Dpb->used_count == 0) fatal_error("Cannot determine smallest POC, DPB empty.", EXIT_OUTPUT_ORDER);
      int smallest = 0;
      // A non-reference picture that precedes everything waiting in its view would be the next one
      // out, so it needs no store. With POCs 8 and 12 waiting, a picture of POC 6 is written at
      // once; one of POC 10 first lets 8 out, and if that store stays as a reference, 10 is below
      // 12 and is written directly.
      if (!smallest_unwritten_poc(p_Dpb, p->view_id, &smallest) || p->poc < smallest) {
        output_non_reference_picture(p_Vid, p, descriptor_of(p->output_file));
        return false;
      }
    }
    // A written frame that is still a reference keeps its store, so the buffer can remain full
    // after this call. The loop then goes on with the next smallest POC.
    if (output_smallest_poc_frame(p_Dpb, p->view_id)) continue;
    // Nothing of p's view is left to write: the frames of the other views
    // make the room, first those already written, then in POC order; when
    // nothing at all can be written the run ends with a message.
    if (remove_unreferenced_frame(p_Dpb, -1)) continue;
    output_smallest_poc_frame(p_Dpb, -1);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- views

bool dpb_multiview(const VideoParams* p_Vid) {
  // A base view picture is decoded under its plain SPS, whose profile is
  // not a multiview one; the stream's subset SPS still is.
  const SubsetSeqParamSet* sub = p_Vid->active_subset_sps;
  return is_multiview_profile(p_Vid->profile_idc) ||
         (sub && sub->valid && sub->sps.is_valid && is_multiview_profile(sub->sps.profile_idc));
}

// Turns a view_id into an index below MAX_NUM_VIEWS for the per-view arrays. A view the stream did
// not declare ends the run here instead of indexing outside them.
int dpb_view_index(VideoParams* p_Vid, int view_id) {
  const int v = get_view_order_index(p_Vid, view_id);
  if (v < 0 || v >= MAX_NUM_VIEWS) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "picture of view_id %d: the view is not in the active subset SPS", view_id);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  return v;
}

// ---------------------------------------------------------------- size

int compute_dpb_size_dec(const SeqParamSet* active_sps) {
  // The frame count is worked out from the level again, whereas compute_max_dpb_size_all_sps
  // relies on the dpb_size_frames already stored in each SPS.
  return dpb_frames(active_sps, level_dpb_frames(active_sps));
}

// Takes the largest need over all valid parameter sets, plain and subset, so that a buffer sized
// by it also suits the other views' SPS. It gives 0 when no set is valid, which init_dpb_dec
// raises to 1.
int compute_max_dpb_size_all_sps(VideoParams* p_Vid) {
  int largest = 0;
  auto consider = [&largest](const SeqParamSet* sps) {
    const int size = dpb_frames(sps, sps->dpb_size_frames);
    if (size > largest) largest = size;
  };
  for (int i = 0; i < MAXSPS; ++i) {
    if (p_Vid->sps_table[i].is_valid) consider(&p_Vid->sps_table[i]);
    const SubsetSeqParamSet* sub = &p_Vid->subset_sps_table[i];
    if (sub->valid && sub->sps.is_valid && sub->sps.seq_parameter_set_id >= 0 &&
        sub->sps.seq_parameter_set_id < MAXSPS)
      consider(&sub->sps);
  }
  return largest;
}

// ---------------------------------------------------------------- set-up and release

void init_dpb_dec(VideoParams* p_Vid, DecodedPictureBuffer* p_Dpb) {
  const SeqParamSet* sps = p_Vid->active_sps;
  const int views = view_count(p_Vid);
  // A second set-up releases the old buffer first, with its pictures, so stored frames must have
  // been flushed before if they are still to be written.
  if (p_Dpb->initialised) free_dpb_dec(p_Dpb);

  int size = is_multiview_profile(p_Vid->profile_idc) ? compute_max_dpb_size_all_sps(p_Vid)
                                                      : compute_dpb_size_dec(sps);
  // Multiview streams share one buffer among all views and add two stores: 2 views of 4 frames
  // give 2*4 + 2 = 10.
  if (sps->profile_idc == MULTIVIEW_HIGH || sps->profile_idc == STEREO_HIGH ||
      is_3dv_profile(p_Vid->profile_idc))
    size = views * size + 2;
  // At least one store must exist, since a picture that is not written at once needs a slot even
  // when the level allows none.
  if (size < 1) size = 1;
  if (size > MAX_DPB_SIZE) size = MAX_DPB_SIZE;

  p_Dpb->p_Vid = p_Vid;
  p_Dpb->num_ref_frames = (int)sps->num_ref_frames;
  check_ref_frames_fit(sps);

  p_Dpb->size = (unsigned int)size;
  p_Dpb->used_count = 0;
  p_Dpb->pending_field_store = nullptr;
  p_Dpb->num_short_term_refs = 0;
  p_Dpb->num_long_term_refs = 0;
  // The fs array owns the frame stores and always has one in each slot. The two reference arrays
  // are only indexes into the same stores, so their entries are never freed through them.
  p_Dpb->fs = (FrameStore**)alloc_zeroed(p_Dpb->size, sizeof(FrameStore*), "init_dpb: p_Dpb->fs");
  p_Dpb->fs_ref =
      (FrameStore**)alloc_zeroed(p_Dpb->size, sizeof(FrameStore*), "init_dpb: p_Dpb->fs_ref");
  p_Dpb->fs_ltref =
      (FrameStore**)alloc_zeroed(p_Dpb->size, sizeof(FrameStore*), "init_dpb: p_Dpb->fs_ltref");
  for (unsigned int i = 0; i < p_Dpb->size; ++i) p_Dpb->fs[i] = new_empty_frame_store();
  // -1 stands for no long-term frame index being allowed yet, for each view separately.
  for (int v = 0; v < MAX_NUM_VIEWS; ++v) p_Dpb->max_long_term_frame_idx[v] = -1;

  const int layer = layer_index(p_Dpb->layer_id);
  // The old placeholder goes first and leaves its slot null. alloc_picture copies that slot into
  // the links of each new picture, so the new placeholder would otherwise point at a freed one; it
  // is linked to itself just after.
  free_picture_of(&p_Vid->placeholder_picture[layer]);
  StorablePicture* placeholder = alloc_storable_picture_dec(
      p_Vid, FRAME, p_Vid->width, p_Vid->height, p_Vid->chroma_width, p_Vid->chroma_height);
  placeholder->frame = placeholder->top_field = placeholder->bottom_field = placeholder;
  placeholder->layer = layer;
  p_Vid->placeholder_picture[layer] = placeholder;

  // With INT_MIN as the last written POC, the ascending-order check accepts the first picture even
  // when its POC is negative.
  p_Dpb->last_written_poc = INT_MIN;
  p_Dpb->last_written_view_id = -1;
  p_Vid->prev_pic_had_mmco5[layer] = 0;
  p_Dpb->initialised = 1;
  if (p_Vid->conceal_mode) alloc_concealment_store(p_Vid);
}

// Enlarges the buffer for a newly active SPS while the stored pictures stay where they are. It
// never shrinks: a smaller need only updates num_ref_frames.
void re_init_dpb(VideoParams* p_Vid, DecodedPictureBuffer* p_Dpb) {
  const SeqParamSet* sps = p_Vid->active_sps;
  const int views = view_count(p_Vid);
  int size = compute_dpb_size_dec(sps);
  if (is_multiview_profile(sps->profile_idc)) size = views * size + 2;
  if (size > MAX_DPB_SIZE) size = MAX_DPB_SIZE;
  p_Dpb->num_ref_frames = (int)sps->num_ref_frames;
  if (size <= (int)p_Dpb->size) return;
  check_ref_frames_fit(sps);
  const unsigned int old_size = p_Dpb->size;
  const unsigned int new_size = (unsigned int)size;
  grow_array(&p_Dpb->fs, old_size, new_size, "re_init_dpb: p_Dpb->fs");
  grow_array(&p_Dpb->fs_ref, old_size, new_size, "re_init_dpb: p_Dpb->fs_ref");
  grow_array(&p_Dpb->fs_ltref, old_size, new_size, "re_init_dpb: p_Dpb->fs_ltref");
  // The added slots receive their empty stores before size is raised, so the rule that every slot
  // below size holds a store is kept throughout.
  for (unsigned int i = old_size; i < new_size; ++i) p_Dpb->fs[i] = new_empty_frame_store();
  p_Dpb->size = new_size;
}

void free_dpb_dec(DecodedPictureBuffer* p_Dpb) {
  if (!p_Dpb) return;
  VideoParams* p_Vid = p_Dpb->p_Vid;
  const unsigned int size = p_Dpb->size;
  // Nothing scans this buffer while its frame stores go.
  p_Dpb->used_count = 0;
  p_Dpb->num_short_term_refs = 0;
  p_Dpb->num_long_term_refs = 0;
  p_Dpb->pending_field_store = nullptr;
  if (p_Dpb->fs) {
    for (unsigned int i = 0; i < size; ++i) {
      FrameStore* f = p_Dpb->fs[i];
      // The slot is emptied before its store is freed, for the same reason as in free_picture_of.
      p_Dpb->fs[i] = nullptr;
      free_frame_store_dec(f);
    }
  }
  free(p_Dpb->fs);
  // Only the arrays are freed here, as the stores they pointed to went with fs above.
  free(p_Dpb->fs_ref);
  free(p_Dpb->fs_ltref);
  p_Dpb->fs = p_Dpb->fs_ref = p_Dpb->fs_ltref = nullptr;
  p_Dpb->size = 0;
  p_Dpb->last_written_poc = INT_MIN;
  p_Dpb->last_written_view_id = -1;
  // The flag is saved before it is cleared because the concealment store exists only for a buffer
  // that was fully initialised.
  const bool was_initialised = p_Dpb->initialised != 0;
  p_Dpb->initialised = 0;
  // A zeroed buffer that was never initialised has no p_Vid, and then there is no placeholder or
  // concealment store to release.
  if (!p_Vid) return;
  if (was_initialised && p_Vid->conceal_mode) free_concealment_store(p_Vid);
  free_picture_of(&p_Vid->placeholder_picture[layer_index(p_Dpb->layer_id)]);
}

FrameStore* alloc_frame_store_dec() {
  return (FrameStore*)alloc_zeroed(1, sizeof(FrameStore), "alloc_frame_store: f");
}

// The store owns its frame and both fields. A null picture is accepted, as with a lone field or a
// progressive frame whose fields were never made.
void free_frame_store_dec(FrameStore* f) {
  if (!f) return;
  free_picture_of(&f->frame);
  free_picture_of(&f->top_field);
  free_picture_of(&f->bottom_field);
  free(f);
}

// ---------------------------------------------------------------- pictures

namespace {

// Sample planes and motion records of released pictures, kept for the next
// decoded pictures of their size: a decoded picture writes every sample and
// motion record before it is stored, so a reused block need not be cleared.
struct PooledBuffers {
  int luma_rows, luma_cols, chroma_rows, chroma_cols;
  int luma_pad_y, luma_pad_x, chroma_pad_y, chroma_pad_x;
  imgpel** luma;
  imgpel** chroma[2];  // null without chroma
  MotionRecord** motion;
  byte* mb_field;              // cleared when reused
  MbMotionSummary* summary;    // cleared when reused

  // Padding has to match as well as size: the planes are later freed with the padding of the
  // picture that holds them, and a differing pad would give the wrong start address. Chroma sizes
  // are compared only when chroma is wanted.
  bool fits(int lr, int lc, int cr, int cc, const VideoParams* v, bool with_chroma) const {
    return luma_rows == lr && luma_cols == lc && luma_pad_y == v->luma_pad_y &&
           luma_pad_x == v->luma_pad_x && (chroma[0] != nullptr) == with_chroma &&
           (!with_chroma || (chroma_rows == cr && chroma_cols == cc &&
                             chroma_pad_y == v->chroma_pad_y && chroma_pad_x == v->chroma_pad_x));
  }
  // Leaves the pointers as they are, so the entry must be dropped from the pool right after, as
  // clear does by setting count to 0.
  void release() const {
    free_mem2DpelWithPad(luma, luma_pad_y, luma_pad_x);
    for (imgpel** c : chroma)
      if (c) free_mem2DpelWithPad(c, chroma_pad_y, chroma_pad_x);
    free_mem2Dmp(motion);
    free(mb_field);
    free(summary);
  }
};

// Entries below count own their buffers and those above are meaningless. The destructor releases
// what is left when the program ends.
struct PicturePool {
  static constexpr int kSize = 3;
  PooledBuffers entry[kSize];
  int count = 0;

  void clear() {
    for (int i = 0; i < count; ++i) entry[i].release();
    count = 0;
  }
  ~PicturePool() { clear(); }
};

// A single pool serves every VideoParams in the process, so blocks freed by one layer's buffer can
// be taken by another's.
PicturePool picture_pool;

// Monochrome is recognised by the format or by an empty chroma size; either is enough to leave the
// chroma planes out.
bool with_chroma(int chroma_format_idc, int chroma_width, int chroma_height) {
  return chroma_format_idc != 0 && chroma_width > 0 && chroma_height > 0;
}

// Gives the planes and motion records of p to the pool when it has room.
void pool_picture_buffers(StorablePicture* p) {
  PicturePool& pool = picture_pool;
  // Pictures with separate colour planes are left out, since they carry further motion arrays per
  // plane that an entry has no room for. A picture refused here is simply freed by the caller.
  if (pool.count >= PicturePool::kSize || !p->luma_plane || !p->motion_records ||
      p->separate_colour_plane_flag)
    return;
  const bool chroma = with_chroma(p->chroma_format_idc, p->chroma_width, p->chroma_height);
  if (chroma && (!p->chroma_planes[0] || !p->chroma_planes[1])) return;
  PooledBuffers& b = pool.entry[pool.count++];
  b.luma_rows = p->luma_height;
  b.luma_cols = p->luma_width;
  b.chroma_rows = p->chroma_height;
  b.chroma_cols = p->chroma_width;
  b.luma_pad_y = p->luma_pad_y;
  b.luma_pad_x = p->luma_pad_x;
  b.chroma_pad_y = p->chroma_pad_y;
  b.chroma_pad_x = p->chroma_pad_x;
  b.luma = p->luma_plane;
  b.chroma[0] = chroma ? p->chroma_planes[0] : nullptr;
  b.chroma[1] = chroma ? p->chroma_planes[1] : nullptr;
  b.motion = p->motion_records;
  b.mb_field = p->motion.mb_field;
  b.summary = p->mb_motion_summary;
  // Clearing the pointers hands ownership to the pool. free_storable_picture_dec goes on to free
  // whatever the picture still holds, and would otherwise release the pooled blocks as well.
  p->luma_plane = nullptr;
  if (chroma) p->chroma_planes[0] = p->chroma_planes[1] = nullptr;
  p->motion_records = nullptr;
  p->motion.mb_field = nullptr;
  p->mb_motion_summary = nullptr;
}

StorablePicture* alloc_picture(VideoParams* p_Vid, int structure, int luma_width, int luma_height,
                               int chroma_width, int chroma_height, bool reuse);

}  // namespace

// A pooled block still holds the samples of its former picture. Pictures that are not filled by
// decoding, such as the placeholder and the gap frames, are therefore built from new memory.
StorablePicture* alloc_storable_picture_dec(VideoParams* p_Vid, int structure, int luma_width,
                                            int luma_height, int chroma_width, int chroma_height) {
  return alloc_picture(p_Vid, structure, luma_width, luma_height, chroma_width, chroma_height,
                       false);
}

// Reuse is switched off for separate colour planes, matching pool_picture_buffers, which never
// takes such pictures in.
StorablePicture* alloc_decoding_picture_dec(VideoParams* p_Vid, int structure, int luma_width,
                                            int luma_height, int chroma_width, int chroma_height) {
  return alloc_picture(p_Vid, structure, luma_width, luma_height, chroma_width, chroma_height,
                       !p_Vid->separate_colour_plane_flag);
}

// Pooled blocks outlive the pictures and buffers they came from, so freeing the decoded picture
// buffer alone does not return this memory.
void release_picture_pool() { picture_pool.clear(); }

int pooled_picture_count() { return picture_pool.count; }

namespace {

// Builds a picture around new or pooled buffers; everything outside those buffers starts zeroed.
// Callers pass the frame height also for a field, and it is halved here: 1088 rows become 544.
StorablePicture* alloc_picture(VideoParams* p_Vid, int structure, int luma_width, int luma_height,
                               int chroma_width, int chroma_height, bool reuse) {
  if (structure != FRAME) {
    luma_height /= 2;
    chroma_height /= 2;
  }
  const PooledBuffers* pooled = nullptr;
  PooledBuffers taken;
  if (reuse) {
    PicturePool& pool = picture_pool;
    const bool chroma = with_chroma(p_Vid->yuv_format, chroma_width, chroma_height);
    for (int i = 0; i < pool.count && !pooled; ++i) {
      if (!pool.entry[i].fits(luma_height, luma_width, chroma_height, chroma_width, p_Vid, chroma))
        continue;
      // The entry is copied out before the last one is moved into its place, so pooled must point
      // to this local copy and not into the array.
      taken = pool.entry[i];
      pool.entry[i] = pool.entry[--pool.count];
      pooled = &taken;
    }
    if (!pooled) pool.clear();  // blocks of another size are not wanted any more
  }
  StorablePicture* s =
      (StorablePicture*)alloc_zeroed(1, sizeof(StorablePicture), "alloc_storable_picture: s");
  const SeqParamSet* sps = p_Vid->active_sps;
  s->p_Vid = p_Vid;
  s->structure = structure;
  s->separate_colour_plane_flag = p_Vid->separate_colour_plane_flag;
  s->chroma_format_idc = p_Vid->yuv_format;
  // Without an active SPS the picture counts as progressive, and no field lists are made for it
  // below.
  s->frame_mbs_only_flag = sps ? sps->frame_mbs_only_flag : 1;
  s->sps = p_Vid->active_sps;
  s->luma_pad_x = p_Vid->luma_pad_x;
  s->luma_pad_y = p_Vid->luma_pad_y;
  s->chroma_pad_x = p_Vid->chroma_pad_x;
  s->chroma_pad_y = p_Vid->chroma_pad_y;

  // The padding was just taken from p_Vid, the same values that fits compared, so it also
  // describes the pooled planes.
  if (pooled) {
    s->luma_plane = pooled->luma;
    s->chroma_planes[0] = pooled->chroma[0];
    s->chroma_planes[1] = pooled->chroma[1];
    s->motion_records = pooled->motion;
  } else {
    get_mem2DpelWithPad(&s->luma_plane, luma_height, luma_width, s->luma_pad_y, s->luma_pad_x);
    if (with_chroma(s->chroma_format_idc, chroma_width, chroma_height))
      for (int c = 0; c < 2; ++c)
        get_mem2DpelWithPad(&s->chroma_planes[c], chroma_height, chroma_width, s->chroma_pad_y,
                            s->chroma_pad_x);
  }

  s->PicWidthInMbs = luma_width / 16;
  // Counts macroblocks of 256 samples in the halved height for a field: a 1920x1088 frame has
  // 8160, one of its fields 4080.
  s->PicSizeInMbs = luma_width * luma_height / 256;
  const int block_rows = luma_height / 4;
  const int block_cols = luma_width / 4;
  const size_t blocks = (size_t)block_rows * (size_t)block_cols;
  // Pooled motion records keep their old contents, in contrast to the side arrays below, which are
  // cleared.
  if (!pooled) get_mem2Dmp(&s->motion_records, block_rows, block_cols);
  // Reused side arrays are cleared as new ones are (cheaper than fresh pages).
  if (pooled && pooled->mb_field) {
    s->motion.mb_field = pooled->mb_field;
    memset(s->motion.mb_field, 0, blocks);
  } else {
    s->motion.mb_field = (byte*)alloc_zeroed(blocks, 1, "alloc_storable_picture: motion->mb_field");
  }
  if (pooled && pooled->summary) {
    s->mb_motion_summary = pooled->summary;
    memset(s->mb_motion_summary, 0, (size_t)s->PicSizeInMbs * sizeof(MbMotionSummary));
  } else {
    s->mb_motion_summary = (MbMotionSummary*)alloc_zeroed(
        (size_t)s->PicSizeInMbs, sizeof(MbMotionSummary), "get_memmd_dir: array1D");
  }
  if (s->separate_colour_plane_flag) {
    for (int c = 0; c < 3; ++c) {
      get_mem2Dmp(&s->plane_motion_records[c], block_rows, block_cols);
      s->plane_motion[c].mb_field =
          (byte*)alloc_zeroed(blocks, 1, "alloc_storable_picture: motion->mb_field");
    }
  }
  // The slice numbers are not pooled, so each picture gets its own array, which is freed with it.
  get_mem2Dshort(&s->mb_slice_number, luma_height / 16, luma_width / 16);

  s->luma_width = luma_width;
  s->luma_height = luma_height;
  s->chroma_width = chroma_width;
  s->chroma_height = chroma_height;
  s->luma_width_m1 = luma_width - 1;
  s->luma_height_m1 = luma_height - 1;
  s->chroma_width_m1 = chroma_width - 1;
  s->chroma_height_m1 = chroma_height - 1;
  // The stride spans the padding on both sides: a width of 1920 with a pad of 32 gives 1984.
  s->luma_stride = luma_width + 2 * s->luma_pad_x;
  s->chroma_stride = chroma_width + 2 * s->chroma_pad_x;
  s->luma_rows = luma_height + 2 * s->luma_pad_y;
  s->chroma_rows = chroma_height + 2 * s->chroma_pad_y;

  s->output_width = p_Vid->texture_seq_width;
  s->output_height = p_Vid->texture_seq_height;
  // The output chroma size follows the sampling: 4:2:0 halves both dimensions, 4:2:2 only the
  // width, 4:4:4 neither. Format 0 keeps the zeros from the allocation.
  switch (s->chroma_format_idc) {
    case 1:
      s->output_width_cr = s->output_width / 2;
      s->output_height_cr = s->output_height / 2;
      break;
    case 2:
      s->output_width_cr = s->output_width / 2;
      s->output_height_cr = s->output_height;
      break;
    case 3:
      s->output_width_cr = s->output_width;
      s->output_height_cr = s->output_height;
      break;
    default:
      break;
  }

  s->view_id = -1;
  StorablePicture* placeholder =
      p_Vid->placeholder_picture[layer_index(sps ? sps->layer : TEXTURE_LAYER)];
  // The links start at the layer's placeholder, so code that follows them before the picture is
  // split or combined finds a picture and not null. While the placeholder itself is being made the
  // slot is still empty.
  s->top_field = s->bottom_field = s->frame = placeholder;

  // Only fields of streams that allow interlaced coding keep list copies; combine_fields_to_frame
  // needs them to resolve the references of the first field.
  if (structure != FRAME && sps && !sps->frame_mbs_only_flag) {
    for (int l = 0; l < 2; ++l)
      s->listX[l] = (StorablePicture**)alloc_zeroed(MAX_LIST_SIZE, sizeof(StorablePicture*),
                                                    "alloc_storable_picture: s->listX[i]");
  }
  return s;
}

}  // namespace

// Offers the reusable buffers to the pool first, then cuts the pointers other structures hold to
// this picture, and frees what is left. The null tests matter because the pool may have taken some
// of the buffers.
void free_storable_picture_dec(StorablePicture* p) {
  if (!p) return;
  pool_picture_buffers(p);
  if (p->p_Vid) {
    unlink_partner_picture(p->p_Vid, p);
    // These slots do not own the picture, so they are cleared here and not freed through.
    for (StorablePicture*& kept : p->p_Vid->jvf_pictures)
      if (kept == p) kept = nullptr;
  }
  if (p->partner_picture && p->partner_picture->partner_picture == p)
    p->partner_picture->partner_picture = nullptr;
  if (p->luma_plane) free_mem2DpelWithPad(p->luma_plane, p->luma_pad_y, p->luma_pad_x);
  for (int c = 0; c < 2; ++c)
    if (p->chroma_planes[c])
      free_mem2DpelWithPad(p->chroma_planes[c], p->chroma_pad_y, p->chroma_pad_x);
  if (p->motion_records) free_mem2Dmp(p->motion_records);
  free(p->motion.mb_field);
  for (int c = 0; c < 3; ++c) {
    if (p->plane_motion_records[c]) free_mem2Dmp(p->plane_motion_records[c]);
    free(p->plane_motion[c].mb_field);
  }
  if (p->mb_slice_number) free_mem2Dshort(p->mb_slice_number);
  free(p->mb_motion_summary);
  free(p->tone_mapping_lut);
  for (int l = 0; l < 2; ++l) free(p->listX[l]);
  release_marking_commands(&p->marking_commands);
  free(p);
}

// A partner link can cross from one layer to the other, so the used stores of every layer are
// searched, together with the picture now being decoded. The picture p itself is skipped, as it is
// about to go.
void unlink_partner_picture(VideoParams* p_Vid, const StorablePicture* p) {
  auto clear = [p](StorablePicture* q) {
    if (q && q != p && q->partner_picture == p) q->partner_picture = nullptr;
  };
  for (int l = 0; l < NUM_LAYERS; ++l) {
    const DecodedPictureBuffer* dpb = p_Vid->layer_dpb[l];
    if (!dpb || !dpb->fs) continue;
    for (unsigned int i = 0; i < dpb->used_count; ++i) {
      FrameStore* fs = dpb->fs[i];
      if (!fs) continue;
      clear(fs->frame);
      clear(fs->top_field);
      clear(fs->bottom_field);
    }
  }
  clear(p_Vid->dec_picture);
}

// ---------------------------------------------------------------- storing

void store_decoded_picture(DecodedPictureBuffer* p_Dpb, StorablePicture* p) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  const int vidx = dpb_view_index(p_Vid, p->view_id);
  const int layer = layer_index(p->layer);
  p_Vid->prev_pic_had_mmco5[layer] = 0;
  p_Vid->prev_pic_was_bottom_field = p->structure == BOTTOM_FIELD;
  // The marking counts and searches the references of p's view.
  rebuild_short_term_ref_list(p_Dpb, p->view_id);
  rebuild_long_term_ref_list(p_Dpb, p->view_id);

  // Only an IDR picture of the first view takes the IDR path; in other views an IDR picture with
  // marking commands goes through the adaptive branch.
  if (p->idr_flag && vidx == 0) {
    handle_idr_marking(p_Dpb, p);
    clear_concealment_poc_list(p_Dpb);
  } else if (p->marked_reference && p->adaptive_ref_pic_buffering_flag) {
    apply_adaptive_marking(p_Dpb, p);
  }
  // Commands that no marking step consumed go with the marking.
  release_marking_commands(&p->marking_commands);

  // Looked up after the marking above, so that the pair is judged on the stores as they stand now.
  FrameStore* first = first_field_of_pair(p_Dpb, p);
  if (p->marked_reference && !p->idr_flag && !p->adaptive_ref_pic_buffering_flag)
    Marking::mark_without_commands(p_Dpb, p, first);
  // A second field joins the store of its first and takes no new slot, so a full buffer is no
  // obstacle and nothing has to be written for it.
  if (first) {
    put_picture_into_frame_store(p_Vid, first, p);
    rebuild_short_term_ref_list(p_Dpb, p->view_id);
    rebuild_long_term_ref_list(p_Dpb, p->view_id);
    p_Dpb->pending_field_store = nullptr;
    return;
  }

  if (p_Vid->conceal_mode)
    for (unsigned int i = 0; i < p_Dpb->used_count; ++i)
      if (p_Dpb->fs[i]->is_reference) p_Dpb->fs[i]->conceal_reference = 1;
  // Its order count closes the step it fills, also when it is written at once.
  if (p_Vid->conceal_mode) record_concealment_poc(p_Dpb, p);

  // On false the picture has already gone to the output and must not be stored or touched again.
  if (p_Dpb->used_count == p_Dpb->size && !make_room(p_Dpb, p)) return;

  // The list is rebuilt because making room may have removed stores; the duplicate check should
  // see only those still present.
  if (p->marked_reference && !p->is_long_term) {
    rebuild_short_term_ref_list(p_Dpb, p->view_id);
    Marking::check_duplicate_frame_num(p_Dpb, p);
  }

  const unsigned int pos = p_Dpb->used_count;
  FrameStore* fs = p_Dpb->fs[pos];
  // The store is filled while it still lies outside the used range, so scans of the buffer during
  // the split or combine do not meet it half filled. used_count is raised afterwards.
  put_picture_into_frame_store(p_Vid, fs, p);
  if (p->idr_flag) clear_concealment_missing_poc(p_Dpb);
  // A lone field leaves its store open for the opposite field; a frame closes any open pair.
  p_Dpb->pending_field_store = p->structure == FRAME ? nullptr : fs;
  p_Dpb->used_count = pos + 1;
  rebuild_short_term_ref_list(p_Dpb, p->view_id);
  rebuild_long_term_ref_list(p_Dpb, p->view_id);
  Marking::check_reference_count(p_Dpb);
}

void put_picture_into_frame_store(VideoParams* p_Vid, FrameStore* fs, StorablePicture* p) {
  // From here the frame store owns the picture. Clearing this pointer keeps the shut-down from
  // releasing it a second time.
  if (p_Vid->picture_in_store == p) p_Vid->picture_in_store = nullptr;
  fs->view_id = p->view_id;
  fs->output_file = p->output_file;
  if (p->structure == FRAME) {
    // A whole frame sets the flags of both parities, while a field sets only its own, so the first
    // field's values survive the arrival of the second.
    fs->inter_view_flag[0] = fs->inter_view_flag[1] = p->inter_view_flag;
    fs->anchor_pic_flag[0] = fs->anchor_pic_flag[1] = p->anchor_pic_flag;
  } else if (p->structure == TOP_FIELD || p->structure == BOTTOM_FIELD) {
    const int part = p->structure == TOP_FIELD ? 0 : 1;
    fs->inter_view_flag[part] = p->inter_view_flag;
    fs->anchor_pic_flag[part] = p->anchor_pic_flag;
  }
  // The split and combine steps are passed in as callbacks, so Marking::insert decides which one a
  // store needs without depending on p_Vid.
  const bool done = Marking::insert(
      fs, p, [p_Vid](FrameStore* f) { split_frame_to_fields(p_Vid, f); },
      [p_Vid](FrameStore* f) { combine_fields_to_frame(p_Vid, f); });
  if (!done) fatal_error("p_Vid->structure not initialized", EXIT_STRUCTURE_UNSET);
  // A lone first field saves the current lists now, because by the time the pair is combined
  // ppSliceList describes the slices of the second field.
  if (p->structure != FRAME && fs->is_used != 3) copy_ref_lists_into_picture(p_Vid, p);
  fs->is_recovery_frame = p->is_recovery_frame;

  if (fs->is_used == 3) {
    update_frame_number_from_poc(p_Vid, p);
    const int v = get_view_order_index(p_Vid, p->view_id);
    const int layer = layer_index(p->layer);
    // The comparison with a reference file needs a complete frame, an open file for this layer and
    // view, and a run that is not silent.
    if (v >= 0 && v < MAX_NUM_VIEWS && p_Vid->ref_files[layer][v] != -1 && p_Vid->p_Inp &&
        p_Vid->p_Inp->Silent == 0)
      find_snr(p_Vid, fs->frame, &p_Vid->ref_files[layer][v]);
  }
}

void rebuild_short_term_ref_list(DecodedPictureBuffer* p_Dpb, int view_id) {
  Marking::collect_short_term(p_Dpb, view_id);
}

void rebuild_long_term_ref_list(DecodedPictureBuffer* p_Dpb, int view_id) {
  Marking::collect_long_term(p_Dpb, view_id);
}

// ---------------------------------------------------------------- removal and output

void remove_frame_store_dec(DecodedPictureBuffer* p_Dpb, int pos) {
  FrameStore* fs = p_Dpb->fs[pos];
  switch (fs->is_used) {
    case 3:
      free_picture_of(&fs->frame);
      free_picture_of(&fs->top_field);
      free_picture_of(&fs->bottom_field);
      break;
    case 2:
      free_picture_of(&fs->bottom_field);
      break;
    // A store with one field frees just that field, following the bit mask of is_used.
    case 1:
      free_picture_of(&fs->top_field);
      break;
    case 0:
      break;
    default:
      fatal_error("invalid frame store type", EXIT_BITSTREAM);
  }
  // The store object is kept for a later picture, so its marks are cleared here; otherwise they
  // would show on whatever is stored next.
  fs->is_used = 0;
  fs->is_reference = 0;
  fs->is_long_term = 0;
  fs->was_reference = 0;
  if (p_Dpb->pending_field_store == fs) p_Dpb->pending_field_store = nullptr;
  for (unsigned int i = (unsigned int)pos; i + 1 < p_Dpb->used_count; ++i)
    p_Dpb->fs[i] = p_Dpb->fs[i + 1];
  p_Dpb->fs[p_Dpb->used_count - 1] = fs;
  p_Dpb->used_count--;
}

// Removes at most one store, the first that is both written and unreferenced, and tells whether it
// did. Removal shifts the later positions, so callers repeat the call instead of going on with an
// old index.
int remove_unreferenced_frame(DecodedPictureBuffer* p_Dpb, int view_id) {
  for (unsigned int i = 0; i < p_Dpb->used_count; ++i) {
    const FrameStore* fs = p_Dpb->fs[i];
    if (view_id != -1 && fs->view_id != view_id) continue;
    if (fs->is_output && !Marking::used_for_reference(fs)) {
      remove_frame_store_dec(p_Dpb, (int)i);
      return 1;
    }
  }
  return 0;
}

// Writes the unwritten store with the smallest POC, of one view or of any. With a view given, 0
// means nothing of it is left; with -1 an empty result ends the run.
int output_smallest_poc_frame(DecodedPictureBuffer* p_Dpb, int view_id) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  if (p_Dpb->used_count == 0) fatal_error("Cannot output frame, DPB empty.", EXIT_OUTPUT_ORDER);
  int pos = -1;
  for (unsigned int i = 0; i < p_Dpb->used_count; ++i) {
    const FrameStore* fs = p_Dpb->fs[i];
    if ((view_id != -1 && fs->view_id != view_id) || fs->is_output) continue;
    // The strict comparison lets the earliest slot win between equal POCs.
    if (pos < 0 || fs->poc < p_Dpb->fs[pos]->poc) pos = (int)i;
  }
  if (pos < 0) {
    if (view_id != -1) return 0;
    fatal_error("no frames for output available", EXIT_OUTPUT_ORDER);
  }
  FrameStore* fs = p_Dpb->fs[pos];
  if (p_Vid->conceal_mode) {
    // Concealment runs before the write, so that substituted frames of lower POC come out ahead of
    // this one.
    if (p_Dpb->last_written_poc == 0) conceal_frame_from_dpb_entry(p_Dpb, pos);
    output_pending_concealed_frame(p_Dpb, fs->poc, descriptor_of(fs->output_file));
  }
  output_frame_store(p_Vid, fs, descriptor_of(fs->output_file));
  fs->is_output = 1;  // written, whatever the writer did
  // The order is checked within one view only, as two views may well share a POC. An equal POC in
  // the same view fails too.
  if (!p_Vid->conceal_mode && p_Dpb->last_written_poc >= fs->poc &&
      p_Dpb->last_written_view_id == fs->view_id)
    fatal_error("output POC must be in ascending order", EXIT_OUTPUT_ORDER);
  p_Dpb->last_written_poc = fs->poc;
  p_Dpb->last_written_view_id = fs->view_id;
  // A store still used for reference stays with is_output set, and remove_unreferenced_frame
  // collects it once its marking is gone.
  if (!Marking::used_for_reference(fs)) remove_frame_store_dec(p_Dpb, pos);
  return 1;
}

// Empties the buffer, or one view of it, in three steps: references are unmarked, stores already
// written are dropped, and the rest is written in POC order. Without the unmarking, written
// references would stay behind.
void flush_dpb_frames(DecodedPictureBuffer* p_Dpb, int view_id) {
  if (!p_Dpb || !p_Dpb->initialised || !p_Dpb->fs) return;
  if (p_Dpb->p_Vid->conceal_mode) conceal_non_ref_pictures(p_Dpb, 0);
  for (unsigned int i = 0; i < p_Dpb->used_count; ++i)
    if (view_id == -1 || p_Dpb->fs[i]->view_id == view_id) clear_reference_marking(p_Dpb->fs[i]);
  while (remove_unreferenced_frame(p_Dpb, view_id)) {
  }
  // For a single view the loop stops when the call returns 0. For -1 every written store is also
  // removed, since none is a reference any more, so used_count reaches 0.
  while (p_Dpb->used_count > 0 && output_smallest_poc_frame(p_Dpb, view_id)) {
  }
  // POCs may start again lower after a flush, for instance at an IDR picture, and the order check
  // must not compare them with the old sequence.
  p_Dpb->last_written_poc = INT_MIN;
  // A field written on its own is not left behind at the end.
  if (view_id == -1) flush_field_buffer(p_Dpb->p_Vid, -1);
}

// ---------------------------------------------------------------- unmarking

void clear_reference_marking(FrameStore* fs) { Marking::unmark(fs); }

// ---------------------------------------------------------------- frame and fields

void split_frame_to_fields(VideoParams* p_Vid, FrameStore* fs) {
  StorablePicture* frame = fs->frame;
  fs->poc = frame->poc;
  // A progressive stream never refers to single fields, so no copies are made and the store's
  // field pointers stay unset.
  if (frame->frame_mbs_only_flag) {
    frame->frame = frame;
    return;
  }
  // Two more pictures, set up and filled: the fuzz build counts them.
  charge_picture_work(p_Vid, p_Vid->FrameSizeInMbs);
  StorablePicture* top =
      alloc_storable_picture_dec(p_Vid, TOP_FIELD, frame->luma_width, frame->luma_height,
                                 frame->chroma_width, frame->chroma_height);
  StorablePicture* bottom =
      alloc_storable_picture_dec(p_Vid, BOTTOM_FIELD, frame->luma_width, frame->luma_height,
                                 frame->chroma_width, frame->chroma_height);
  fs->top_field = top;
  fs->bottom_field = bottom;

  copy_plane_rows(top->luma_plane, frame->luma_plane, top->luma_height, top->luma_width, 1, 0, 2,
                  0);
  copy_plane_rows(bottom->luma_plane, frame->luma_plane, bottom->luma_height, bottom->luma_width, 1,
                  0, 2, 1);
  for (int c = 0; c < 2; ++c) {
    if (!frame->chroma_planes[c] || !top->chroma_planes[c] || !bottom->chroma_planes[c]) continue;
    copy_plane_rows(top->chroma_planes[c], frame->chroma_planes[c], top->chroma_height,
                    top->chroma_width, 1, 0, 2, 0);
    copy_plane_rows(bottom->chroma_planes[c], frame->chroma_planes[c], bottom->chroma_height,
                    bottom->chroma_width, 1, 0, 2, 1);
  }

  Marking::split_marks(fs, frame, top, bottom);
  for (StorablePicture* f : {top, bottom}) {
    f->MbaffFrameFlag = frame->MbaffFrameFlag;
    f->chroma_format_idc = frame->chroma_format_idc;
    f->coding_type = frame->coding_type;
    f->layer = frame->layer;
    // View and output file come from the store, which put_picture_into_frame_store filled before
    // the split.
    f->view_id = fs->view_id;
    f->output_file = fs->output_file;
    f->coded_as_frame = 1;
    f->frame_num = frame->frame_num;
    f->non_existing = frame->non_existing;
    f->frame_mbs_only_flag = frame->frame_mbs_only_flag;
  }
  top->inter_view_flag = fs->inter_view_flag[0];
  bottom->inter_view_flag = fs->inter_view_flag[1];
  Marking::link_fields(frame, top, bottom);

  // Borders are extended only when the fields can be predicted from, since only motion
  // compensation reads beyond the picture edge.
  if (frame->marked_reference) {
    pad_picture_borders(p_Vid, top);
    pad_picture_borders(p_Vid, bottom);
  }
  // The motion comes last, after the fields have their marks and flags; it still needs the slice
  // lists of the picture just decoded.
  split_motion(p_Vid, frame, top, bottom);
}

// Interleaves two fields into a frame without touching motion. The top field fills rows 0, 2, 4
// and the bottom field rows 1, 3, 5.
void combine_field_planes(VideoParams* p_Vid, FrameStore* fs) {
  StorablePicture* top = fs->top_field;
  StorablePicture* bottom = fs->bottom_field;
  charge_picture_work(p_Vid, p_Vid->FrameSizeInMbs);
  // A frame already present in the store is filled again instead of being replaced. The height is
  // doubled because the allocation takes frame sizes.
  if (!fs->frame)
    fs->frame = alloc_storable_picture_dec(p_Vid, FRAME, top->luma_width, top->luma_height * 2,
                                           top->chroma_width, top->chroma_height * 2);
  StorablePicture* frame = fs->frame;

  copy_plane_rows(frame->luma_plane, top->luma_plane, top->luma_height, top->luma_width, 2, 0, 1,
                  0);
  copy_plane_rows(frame->luma_plane, bottom->luma_plane, bottom->luma_height, bottom->luma_width, 2,
                  1, 1, 0);
  for (int c = 0; c < 2; ++c) {
    if (!frame->chroma_planes[c] || !top->chroma_planes[c] || !bottom->chroma_planes[c]) continue;
    copy_plane_rows(frame->chroma_planes[c], top->chroma_planes[c], top->chroma_height,
                    top->chroma_width, 2, 0, 1, 0);
    copy_plane_rows(frame->chroma_planes[c], bottom->chroma_planes[c], bottom->chroma_height,
                    bottom->chroma_width, 2, 1, 1, 0);
  }

  Marking::combine_marks(fs, frame, top, bottom);
  frame->coded_as_frame = 0;
  frame->chroma_format_idc = top->chroma_format_idc;
  // Cropping, layer and frame number are taken from the top field alone, so both fields are
  // expected to agree on them.
  frame->frame_cropping_flag = top->frame_cropping_flag;
  if (frame->frame_cropping_flag) {
    frame->frame_crop_left_offset = top->frame_crop_left_offset;
    frame->frame_crop_right_offset = top->frame_crop_right_offset;
    frame->frame_crop_top_offset = top->frame_crop_top_offset;
    frame->frame_crop_bottom_offset = top->frame_crop_bottom_offset;
  }
  frame->layer = top->layer;
  frame->frame_num = top->frame_num;
  frame->frame_mbs_only_flag = top->frame_mbs_only_flag;
  Marking::link_fields(frame, top, bottom);
  if (top->marked_reference || bottom->marked_reference) pad_picture_borders(p_Vid, frame);
}

// Completes a field pair: planes and marks first, then the motion. This way the frame can serve as
// a reference for later frame pictures.
void combine_fields_to_frame(VideoParams* p_Vid, FrameStore* fs) {
  combine_field_planes(p_Vid, fs);
  StorablePicture* frame = fs->frame;
  StorablePicture* top = fs->top_field;
  StorablePicture* bottom = fs->bottom_field;
  frame->view_id = fs->view_id;
  frame->output_file = fs->output_file;
  frame->coding_type = top->coding_type;

  if (!frame->motion_records || !top->motion_records || !bottom->motion_records) return;
  const int rows = top->luma_height / 4;
  const int cols = top->luma_width / 4;
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < cols; ++i) {
      for (int parity = 0; parity < 2; ++parity) {
        const StorablePicture* field = parity ? bottom : top;
        const MotionRecord* src = &field->motion_records[j][i];
        // Motion rows interleave like sample rows: row 3 of the top field goes to frame row 6 and
        // row 3 of the bottom field to row 7.
        MotionRecord* dst = &frame->motion_records[2 * j + parity][i];
        copy_motion(dst, src);
        // The first field resolves its indices in the lists it saved, while the second has none
        // saved and falls back to the slice lists still in force.
        for (int l = 0; l < 2; ++l)
          dst->ref_pic[l] = field_list_entry(p_Vid, field, l, src->ref_idx[l]);
      }
    }
  }
}

void copy_ref_lists_into_picture(VideoParams* p_Vid, StorablePicture* p) {
  if (p->structure == FRAME || !p->listX[0] || !p_Vid->ppSliceList) return;
  const Slice* first = p_Vid->ppSliceList[0];
  if (!first) return;
  for (int l = 0; l < 2; ++l) {
    // The size is brought into range before it is narrowed to int8_t, and it later decides whether
    // the copies are used.
    int size = first->listXsize[l];
    if (size < 0) size = 0;
    if (size > MAX_LIST_SIZE) size = MAX_LIST_SIZE;
    p->listXsize[l] = (int8_t)size;
    if (!p->listX[l] || !first->listX[l]) continue;
    // The whole array is copied whatever the size, so the slice's list must have MAX_LIST_SIZE
    // entries. The copies are plain pointers and do not own the pictures.
    memcpy(p->listX[l], first->listX[l], sizeof(StorablePicture*) * MAX_LIST_SIZE);
  }
}

// ---------------------------------------------------------------- frame_num gaps

void insert_gap_frames(VideoParams* p_Vid, Slice* currSlice) {
  // Fills missing frame numbers with frames that exist only for reference marking. The slice is
  // borrowed to compute their order counts, so its frame number and deltas are saved here and
  // restored at the end.
  printf("A gap in frame number is found, try to fill it.\n");
  // A missing limit becomes 1, which keeps the modulo operations below from dividing by zero.
  const unsigned int max_frame_num = p_Vid->max_frame_num > 0 ? (unsigned)p_Vid->max_frame_num : 1;
  const int saved_delta[2] = {currSlice->delta_pic_order_cnt[0], currSlice->delta_pic_order_cnt[1]};
  const unsigned int saved_frame_num = currSlice->frame_num;
  currSlice->delta_pic_order_cnt[0] = currSlice->delta_pic_order_cnt[1] = 0;
  const unsigned int target = saved_frame_num % max_frame_num;
  DecodedPictureBuffer* p_Dpb =
      currSlice->p_Dpb ? currSlice->p_Dpb : p_Vid->layer_dpb[layer_index(currSlice->layer)];
  const SeqParamSet* sps = currSlice->active_sps ? currSlice->active_sps : p_Vid->active_sps;

  // Gap frames are short-term references in a sliding window no longer than
  // the buffer: of a longer gap only the last ones can stay, and the earlier
  // ones change nothing that lasts (they are never written), so they are not
  // made; a damaged stream could otherwise ask for tens of thousands.
  unsigned int first = (p_Vid->prev_ref_frame_num + 1) % max_frame_num;
  // Adding max_frame_num before the subtraction keeps the unsigned value from wrapping. With a
  // limit of 16, a previous number of 14 and a target of 3, first is 15 and the gap is 4: frames
  // 15, 0, 1 and 2. A window of 2 moves first to 1, leaving frames 1 and 2.
  const unsigned int gap = (target + max_frame_num - first) % max_frame_num;
  const unsigned int window = p_Dpb && p_Dpb->size > 0 ? p_Dpb->size : 1;
  if (gap > window) first = (target + max_frame_num - window) % max_frame_num;

  for (unsigned int n = first; n != target; n = (n + 1) % max_frame_num) {
    charge_picture_work(p_Vid, p_Vid->FrameSizeInMbs);
    StorablePicture* pic = alloc_storable_picture_dec(p_Vid, FRAME, p_Vid->width, p_Vid->height,
                                                      p_Vid->chroma_width, p_Vid->chroma_height);
    p_Vid->picture_in_store = pic;  // released by the shut-down if the storing fails
    pic->coded_as_frame = 1;
    pic->pic_num = pic->frame_num = (int)n;
    pic->non_existing = 1;
    // Marking it as written keeps the frame from being chosen for output; it leaves the buffer as
    // soon as it is no longer a reference.
    pic->is_output = 1;
    pic->marked_reference = 1;
    // Without marking commands, storing the frame applies the default marking, which pushes out
    // older references as the missing frames would have done.
    pic->adaptive_ref_pic_buffering_flag = 0;
    pic->view_id = currSlice->view_id;
    pic->layer = currSlice->layer;
    currSlice->frame_num = n;
    // Types 1 and 2 derive the order count from the frame number, so it can be computed for a
    // missing frame. Type 0 needs a value coded in the slice header, so the slice's present counts
    // are copied instead.
    if (sps && sps->pic_order_cnt_type != 0) compute_picture_order_count(p_Vid, currSlice);
    pic->top_poc = currSlice->top_poc;
    pic->bottom_poc = currSlice->bottom_poc;
    pic->frame_poc = currSlice->frame_poc;
    pic->poc = currSlice->frame_poc;
    store_decoded_picture(p_Dpb, pic);
    p_Vid->picture_in_store = nullptr;
    // Moves on with every frame, so the next order count and the real slice afterwards see the gap
    // as filled up to n.
    p_Vid->prev_ref_frame_num = n;
  }
  currSlice->delta_pic_order_cnt[0] = saved_delta[0];
  currSlice->delta_pic_order_cnt[1] = saved_delta[1];
  currSlice->frame_num = saved_frame_num;
}
