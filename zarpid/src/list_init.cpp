/*
 * Fills a slice's initial reference picture lists from the decoded picture buffer. The slice type
 * selects an intra, P or B path; the P and B paths collect temporal references through
 * InitialRefLists, append inter-view references, then cut the lists to the active count and pad
 * them with the placeholder picture. The steps share listX and listXsize in the slice, and each
 * one continues from the size the previous one stored, so their order matters.
 * build_mbaff_field_ref_lists derives lists 2 to 5 from lists 0 and 1 and therefore has to run
 * after these are filled.
 */
#include "list_init.h"

#include <cstdio>
#include <cstdlib>

#include "fatal.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "ref_lists.h"
#include "exit_codes.h"

namespace {

// Any value other than DEPTH_LAYER counts as texture, so the result can index layer_dpb and
// placeholder_picture whatever the slice carries.
int layer_of(int layer) { return layer == DEPTH_LAYER ? DEPTH_LAYER : TEXTURE_LAYER; }

// The slice's own buffer takes precedence; the layer's buffer is used only when the slice has
// none.
DecodedPictureBuffer* slice_dpb(const Slice* s) {
  return s->p_Dpb ? s->p_Dpb : s->p_Vid->layer_dpb[layer_of(s->layer)];
}

StorablePicture* placeholder_of(const Slice* s) {
  return s->p_Vid->placeholder_picture[layer_of(s->layer)];
}

// A full list drops the picture without notice and leaves the size at MAX_LIST_SIZE.
void append(StorablePicture** list, int8_t* size, StorablePicture* p) {
  if (*size < MAX_LIST_SIZE) list[(*size)++] = p;
}

FrameStore** alloc_fs_array(const DecodedPictureBuffer* dpb, const char* label) {
  // At least one slot is requested, because calloc may return null for zero elements and that
  // would be taken for running out of memory.
  const size_t n = dpb->size > 0 ? dpb->size : 1;
  FrameStore** a = (FrameStore**)calloc(n, sizeof(FrameStore*));
  if (!a) exit_out_of_memory(label);
  return a;
}

// The field of a frame store with the given structure's parity.
StorablePicture* field_of(const FrameStore* fs, int structure) {
  return structure == BOTTOM_FIELD ? fs->bottom_field : fs->top_field;
}
// Matches the bits of is_used: 1 for the top field, 2 for the bottom field, 3 when both are
// present.
int parity_bit(int structure) { return structure == BOTTOM_FIELD ? 2 : 1; }

// ---------------------------------------------------------------- P, SP and B

// The frame stores of the slice's view, or of every view.
struct OfView {
  int view_id;
  bool any_view;
  bool operator()(const FrameStore* fs) const { return any_view || fs->view_id == view_id; }
};

// match_view false: the frames of every view the reference sets hold.
void p_temporal_lists(Slice* s, bool match_view) {
  DecodedPictureBuffer* dpb = slice_dpb(s);
  // match_view affects frames only; field slices are restricted to their own view in either case.
  const int n = s->structure != FRAME
                    ? InitialRefLists::p_fields(dpb, OfView{s->view_id, false}, s->structure,
                                                s->listX[0], MAX_LIST_SIZE)
                    : InitialRefLists::p_frames(dpb, OfView{s->view_id, !match_view}, s->listX[0],
                                                MAX_LIST_SIZE);
  s->listXsize[0] = (int8_t)n;
  s->listXsize[1] = 0;
}

void b_temporal_lists(Slice* s) {
  DecodedPictureBuffer* dpb = slice_dpb(s);
  int n0 = 0, n1 = 0;
  // Frames are ordered around frame_poc, fields around current_poc.
  if (s->structure == FRAME)
    InitialRefLists::b_frames(dpb, OfView{s->view_id, false}, s->frame_poc, s->listX[0], &n0,
                              s->listX[1], &n1, MAX_LIST_SIZE);
  else
    InitialRefLists::b_fields(dpb, OfView{s->view_id, false}, s->structure, s->current_poc,
                              s->listX[0], &n0, s->listX[1], &n1, MAX_LIST_SIZE);
  s->listXsize[0] = (int8_t)n0;
  s->listXsize[1] = (int8_t)n1;
}

void swap_equal_list1(Slice* s) {
  ::swap_equal_list1(s->listX[0], s->listXsize[0], s->listX[1], s->listXsize[1]);
}

// ---------------------------------------------------------------- common steps

void inter_view_step(Slice* s, int lists) {
  // Released before the early return below, so a slice that skips this step is left with null
  // arrays and zero counts rather than those of an earlier slice.
  free_inter_view_lists(s);
  if (s->svc_extension_flag != 0 && s->nal_unit_type != 21) return;
  DecodedPictureBuffer* dpb = slice_dpb(s);
  for (int l = 0; l < lists; ++l) {
    FrameStore** out = alloc_fs_array(
        dpb, l == 0 ? "init_lists: fs_listinterview0" : "init_lists: fs_listinterview1");
    int count = 0;
    append_inter_view_references(dpb, s->structure, l, out, &count, s->current_poc, s->view_id,
                                 s->anchor_pic_flag);
    // Inter-view pictures go after the temporal ones already in the list. Those beyond
    // MAX_LIST_SIZE are dropped here, yet the count stored below still covers every frame store
    // found.
    int8_t size = s->listXsize[l];
    for (int i = 0; i < count; ++i)
      append(s->listX[l], &size,
             s->structure == FRAME ? out[i]->frame : field_of(out[i], s->structure));
    s->listXsize[l] = size;
    if (l == 0) {
      // The slice now owns the array; free_inter_view_lists releases it.
      s->fs_listinterview0 = out;
      s->num_interview_refs_l0 = count;
    } else {
      s->fs_listinterview1 = out;
      s->num_interview_refs_l1 = count;
    }
  }
}

void limit_sizes_and_fill(Slice* s) {
  StorablePicture* placeholder = placeholder_of(s);
  for (int l = 0; l < 2; ++l) {
    int size = s->listXsize[l];
    const int active = s->num_ref_idx_active[l];
    // With 5 pictures found and 3 active, the size becomes 3 and entries from 3 on are overwritten
    // by the placeholder. With 2 found and 4 active, the size stays 2 and entries 2 and 3 are
    // placeholders.
    if (size > active) size = active;
    if (size < 0) size = 0;
    s->listXsize[l] = (int8_t)size;
    for (int i = size; i < MAX_LIST_SIZE; ++i) s->listX[l][i] = placeholder;
  }
}

void intra_lists(Slice* s) {
  free_inter_view_lists(s);
  s->listXsize[0] = s->listXsize[1] = 0;
}

void p_lists(Slice* s, bool frame_view_match) {
  p_temporal_lists(s, frame_view_match);
  // Only list 0 gets inter-view references; list 1 has size 0 and ends up filled with
  // placeholders.
  inter_view_step(s, 1);
  limit_sizes_and_fill(s);
}

void b_lists(Slice* s) {
  b_temporal_lists(s);
  // Has to come before inter_view_step so that the comparison sees temporal entries only.
  swap_equal_list1(s);
  inter_view_step(s, 2);
  limit_sizes_and_fill(s);
}

// The subset SPS table of the view's inter-view references; 0 entries when
// the view or the table is absent.
int inter_view_ref_table(VideoParams* p_Vid, int vidx, int anchor, int list, const int** refs) {
  *refs = nullptr;
  const SubsetSeqParamSet* sub = p_Vid->active_subset_sps;
  // The tables are indexed by view order index, not by view_id, and a negative index from a failed
  // lookup ends here as 0 entries.
  if (!sub || sub->num_views_minus1 < 0 || vidx < 0 || vidx > sub->num_views_minus1) return 0;
  const int* counts = anchor ? (list ? sub->num_anchor_refs_l1 : sub->num_anchor_refs_l0)
                             : (list ? sub->num_non_anchor_refs_l1 : sub->num_non_anchor_refs_l0);
  int** rows = anchor ? (list ? sub->anchor_ref_l1 : sub->anchor_ref_l0)
                      : (list ? sub->non_anchor_ref_l1 : sub->non_anchor_ref_l0);
  if (!counts || !rows || !rows[vidx] || counts[vidx] <= 0) return 0;
  *refs = rows[vidx];
  return counts[vidx];
}

}  // namespace

// ---------------------------------------------------------------- views

int get_view_order_index(VideoParams* p_Vid, int view_id) {
  const SubsetSeqParamSet* sub = p_Vid->active_subset_sps;
  // Without a usable view table every view_id maps to index 0; -1 is returned only when a table
  // exists and lacks the view.
  if (!sub || sub->num_views_minus1 < 0 || !sub->view_id) return 0;
  // The search runs downwards, so a view_id listed twice yields its highest index.
  for (int i = sub->num_views_minus1; i >= 0; --i)
    if (sub->view_id[i] == view_id) return i;
  return -1;
}

int get_num_inter_view_refs(VideoParams* p_Vid, int view_id, int anchor, int list) {
  const SubsetSeqParamSet* sub = p_Vid->active_subset_sps;
  // Repeats the check of get_view_order_index, whose fallback index 0 would otherwise pick the
  // first view's row when view_id is absent.
  if (!sub || sub->num_views_minus1 < 0 || !sub->view_id) return 0;
  const int* refs;
  return inter_view_ref_table(p_Vid, get_view_order_index(p_Vid, view_id), anchor, list, &refs);
}

// ---------------------------------------------------------------- picture numbers

void compute_pic_nums(Slice* currSlice) {
  VideoParams* p_Vid = currSlice->p_Vid;
  const SeqParamSet* sps = p_Vid->active_sps;
  // A log2_max_frame_num_minus4 of 4 gives 1 << 8 = 256. The decoder's stored value serves when no
  // SPS is active.
  const int max_frame_num = sps ? 1 << (sps->log2_max_frame_num_minus4 + 4) : p_Vid->max_frame_num;
  InitialRefLists::derive_picture_numbers(slice_dpb(currSlice), currSlice->structure,
                                          currSlice->frame_num, max_frame_num,
                                          OfView{currSlice->view_id, false});
}

// ---------------------------------------------------------------- initial lists

void init_ref_lists_i_slice(Slice* currSlice) { intra_lists(currSlice); }
void init_ref_lists_i_slice_nonbase(Slice* currSlice) { intra_lists(currSlice); }
void init_ref_lists_p_slice(Slice* currSlice) { p_lists(currSlice, true); }
void init_ref_lists_p_slice_nonbase(Slice* currSlice) { p_lists(currSlice, true); }
void init_ref_lists_b_slice(Slice* currSlice) { b_lists(currSlice); }
void init_ref_lists_b_slice_nonbase(Slice* currSlice) { b_lists(currSlice); }

void init_lists_dec(Slice* currSlice) {
  switch (currSlice->slice_type) {
    case P_SLICE:
    case SP_SLICE:
      // Unlike init_ref_lists_p_slice, this accepts frames of every view; B slices keep to their
      // own view on both routes.
      p_lists(currSlice, false);
      break;
    case B_SLICE:
      b_lists(currSlice);
      break;
    default:
      intra_lists(currSlice);
      break;
  }
}

// Collects the frame stores of the same picture order count whose view is listed as a reference of
// view_id. The output follows buffer order, not the order of the reference table, and out must
// have room for p_Dpb->size entries.
void append_inter_view_references(DecodedPictureBuffer* p_Dpb, int structure, int list_index,
                                  FrameStore** out, int* count, int poc, int view_id, int anchor) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  *count = 0;
  const int vidx = get_view_order_index(p_Vid, view_id);
  if (vidx < 0) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "inter-view references of view_id %d: the view is not in the active subset SPS",
             view_id);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  const int* refs;
  const int num_refs = inter_view_ref_table(p_Vid, vidx, anchor, list_index, &refs);
  if (num_refs == 0) return;
  // inter_view_flag is kept per field; frames use entry 0, as top fields do.
  const int part = structure == BOTTOM_FIELD ? 1 : 0;
  for (unsigned int i = 0; i < p_Dpb->used_count && (unsigned)*count < p_Dpb->size; ++i) {
    FrameStore* fs = p_Dpb->fs[i];
    const StorablePicture* p;
    if (structure == FRAME)
      p = fs->is_used == 3 ? fs->frame : nullptr;
    else
      p = (fs->is_used & parity_bit(structure)) ? field_of(fs, structure) : nullptr;
    if (!p || !fs->inter_view_flag[part] || p->poc != poc) continue;
    for (int r = 0; r < num_refs; ++r) {
      if (refs[r] == fs->view_id) {
        out[(*count)++] = fs;
        // Stops at the first match so that a view repeated in the table adds the frame store only
        // once.
        break;
      }
    }
  }
}

void build_mbaff_field_ref_lists(VideoParams* p_Vid, Slice* currSlice) {
  StorablePicture* placeholder = p_Vid->placeholder_picture[layer_of(currSlice->layer)];
  for (int l = 2; l < 6; ++l) {
    // Fills all entries first, so those past the derived size hold the placeholder instead of
    // pictures from an earlier slice.
    for (int i = 0; i < MAX_LIST_SIZE; ++i) currSlice->listX[l][i] = placeholder;
    currSlice->listXsize[l] = 0;
  }
  for (int l = 0; l < 2; ++l) {
    // List 0 yields lists 2 and 4, list 1 yields lists 3 and 5; both lists of a pair get the same
    // size.
    const int n = mbaff_field_lists(currSlice->listX[l], currSlice->listXsize[l], MAX_LIST_SIZE,
                                    currSlice->listX[2 + l], currSlice->listX[4 + l],
                                    [placeholder](StorablePicture*) { return placeholder; });
    currSlice->listXsize[2 + l] = currSlice->listXsize[4 + l] = (int8_t)n;
  }
}

void free_inter_view_lists(Slice* currSlice) {
  free(currSlice->fs_listinterview0);
  free(currSlice->fs_listinterview1);
  // Clearing the pointers and counts makes a repeated call harmless, since free ignores null. The
  // pointers must be null or heap-allocated before the first call.
  currSlice->fs_listinterview0 = currSlice->fs_listinterview1 = nullptr;
  currSlice->num_interview_refs_l0 = currSlice->num_interview_refs_l1 = 0;
}
