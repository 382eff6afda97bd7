#include "list_init.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "fatal.h"
#include "memalloc.h"
#include "ref_lists.h"

namespace {

int layer_of(int layer) { return layer == DEPTH_LAYER ? DEPTH_LAYER : TEXTURE_LAYER; }

DecodedPictureBuffer* slice_dpb(const Slice* s) {
  return s->p_Dpb ? s->p_Dpb : s->p_Vid->layer_dpb[layer_of(s->layer)];
}

StorablePicture* placeholder_of(const Slice* s) {
  return s->p_Vid->placeholder_picture[layer_of(s->layer)];
}

// Stable, so that equal keys keep their order in the buffer.
template <typename T>
void stable_sort_with(T** a, int n, int (*cmp)(const void*, const void*)) {
  if (n > 1) std::stable_sort(a, a + n, [cmp](T* x, T* y) { return cmp(&x, &y) < 0; });
}

template <typename T>
int three_way(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

const StorablePicture* pic_at(const void* p) { return *(StorablePicture* const*)p; }
const FrameStore* fs_at(const void* p) { return *(FrameStore* const*)p; }

void append(StorablePicture** list, int8_t* size, StorablePicture* p) {
  if (*size < MAX_LIST_SIZE) list[(*size)++] = p;
}

FrameStore** alloc_fs_array(const DecodedPictureBuffer* dpb, const char* label) {
  const size_t n = dpb->size > 0 ? dpb->size : 1;
  FrameStore** a = (FrameStore**)calloc(n, sizeof(FrameStore*));
  if (!a) exit_out_of_memory(label);
  return a;
}

bool short_term_frame(const FrameStore* fs) {
  return fs->is_used == 3 && fs->frame && fs->frame->marked_reference && !fs->frame->is_long_term;
}
bool long_term_frame(const FrameStore* fs) {
  return fs->is_used == 3 && fs->frame && fs->frame->is_long_term;
}

// The field of a frame store with the given structure's parity.
StorablePicture* field_of(const FrameStore* fs, int structure) {
  return structure == BOTTOM_FIELD ? fs->bottom_field : fs->top_field;
}
int parity_bit(int structure) { return structure == BOTTOM_FIELD ? 2 : 1; }

// ---------------------------------------------------------------- P and SP

void p_frame_lists(Slice* s, bool match_view) {
  DecodedPictureBuffer* dpb = slice_dpb(s);
  StorablePicture** l0 = s->listX[0];
  int8_t n = 0;
  for (unsigned int i = 0; i < dpb->num_short_term_refs; ++i) {
    FrameStore* fs = dpb->fs_ref[i];
    if (short_term_frame(fs) && (!match_view || fs->frame->view_id == s->view_id))
      append(l0, &n, fs->frame);
  }
  stable_sort_with(l0, n, cmp_pic_num_desc);
  const int8_t lt_start = n;
  for (unsigned int i = 0; i < dpb->num_long_term_refs; ++i) {
    FrameStore* fs = dpb->fs_ltref[i];
    if (long_term_frame(fs) && (!match_view || fs->frame->view_id == s->view_id))
      append(l0, &n, fs->frame);
  }
  stable_sort_with(l0 + lt_start, n - lt_start, cmp_lt_pic_num_asc);
  s->listXsize[0] = n;
  s->listXsize[1] = 0;
}

void p_field_lists(Slice* s) {
  DecodedPictureBuffer* dpb = slice_dpb(s);
  FrameStore** fs_list0 = alloc_fs_array(dpb, "init_lists: fs_list0");
  FrameStore** fs_listlt = alloc_fs_array(dpb, "init_lists: fs_listlt");
  int n0 = 0;
  for (unsigned int i = 0; i < dpb->num_short_term_refs; ++i) {
    FrameStore* fs = dpb->fs_ref[i];
    if (fs->is_reference && fs->view_id == s->view_id) fs_list0[n0++] = fs;
  }
  stable_sort_with(fs_list0, n0, cmp_fs_frame_num_wrap_desc);
  int8_t size = 0;
  build_field_list_from_frames(s->structure, fs_list0, n0, s->listX[0], &size, 0);
  int nlt = 0;
  for (unsigned int i = 0; i < dpb->num_long_term_refs; ++i) {
    FrameStore* fs = dpb->fs_ltref[i];
    if (fs->view_id == s->view_id) fs_listlt[nlt++] = fs;
  }
  stable_sort_with(fs_listlt, nlt, cmp_fs_lt_frame_idx_asc);
  build_field_list_from_frames(s->structure, fs_listlt, nlt, s->listX[0], &size, 1);
  s->listXsize[0] = size;
  s->listXsize[1] = 0;
  free(fs_list0);
  free(fs_listlt);
}

// ---------------------------------------------------------------- B

void b_frame_lists(Slice* s) {
  DecodedPictureBuffer* dpb = slice_dpb(s);
  StorablePicture* before[MAX_LIST_SIZE];
  StorablePicture* after[MAX_LIST_SIZE];
  int8_t nb = 0, na = 0;
  for (unsigned int i = 0; i < dpb->num_short_term_refs; ++i) {
    FrameStore* fs = dpb->fs_ref[i];
    if (!short_term_frame(fs) || fs->frame->view_id != s->view_id) continue;
    if (fs->frame->poc <= s->frame_poc)
      append(before, &nb, fs->frame);
    else
      append(after, &na, fs->frame);
  }
  stable_sort_with(before, nb, cmp_pic_poc_desc);
  stable_sort_with(after, na, cmp_pic_poc_asc);
  int8_t n0 = 0, n1 = 0;
  for (int i = 0; i < nb; ++i) append(s->listX[0], &n0, before[i]);
  for (int i = 0; i < na; ++i) append(s->listX[0], &n0, after[i]);
  for (int i = 0; i < na; ++i) append(s->listX[1], &n1, after[i]);
  for (int i = 0; i < nb; ++i) append(s->listX[1], &n1, before[i]);
  const int8_t lt0 = n0, lt1 = n1;
  for (unsigned int i = 0; i < dpb->num_long_term_refs; ++i) {
    FrameStore* fs = dpb->fs_ltref[i];
    if (!long_term_frame(fs) || fs->frame->view_id != s->view_id) continue;
    append(s->listX[0], &n0, fs->frame);
    append(s->listX[1], &n1, fs->frame);
  }
  stable_sort_with(s->listX[0] + lt0, n0 - lt0, cmp_lt_pic_num_asc);
  stable_sort_with(s->listX[1] + lt1, n1 - lt1, cmp_lt_pic_num_asc);
  s->listXsize[0] = n0;
  s->listXsize[1] = n1;
}

void b_field_lists(Slice* s) {
  DecodedPictureBuffer* dpb = slice_dpb(s);
  FrameStore** fs_list0 = alloc_fs_array(dpb, "init_lists: fs_list0");
  FrameStore** fs_list1 = alloc_fs_array(dpb, "init_lists: fs_list1");
  FrameStore** fs_listlt = alloc_fs_array(dpb, "init_lists: fs_listlt");
  int nb = 0;
  for (unsigned int i = 0; i < dpb->num_short_term_refs; ++i) {
    FrameStore* fs = dpb->fs_ref[i];
    if (fs->is_used && fs->view_id == s->view_id && fs->poc <= s->current_poc) fs_list0[nb++] = fs;
  }
  stable_sort_with(fs_list0, nb, cmp_fs_poc_desc);
  int n = nb;
  for (unsigned int i = 0; i < dpb->num_short_term_refs; ++i) {
    FrameStore* fs = dpb->fs_ref[i];
    if (fs->is_used && fs->view_id == s->view_id && fs->poc > s->current_poc) fs_list0[n++] = fs;
  }
  stable_sort_with(fs_list0 + nb, n - nb, cmp_fs_poc_asc);
  for (int i = nb; i < n; ++i) fs_list1[i - nb] = fs_list0[i];
  for (int i = 0; i < nb; ++i) fs_list1[n - nb + i] = fs_list0[i];

  int8_t n0 = 0, n1 = 0;
  build_field_list_from_frames(s->structure, fs_list0, n, s->listX[0], &n0, 0);
  build_field_list_from_frames(s->structure, fs_list1, n, s->listX[1], &n1, 0);
  int nlt = 0;
  for (unsigned int i = 0; i < dpb->num_long_term_refs; ++i) {
    FrameStore* fs = dpb->fs_ltref[i];
    if (fs->view_id == s->view_id) fs_listlt[nlt++] = fs;
  }
  stable_sort_with(fs_listlt, nlt, cmp_fs_lt_frame_idx_asc);
  build_field_list_from_frames(s->structure, fs_listlt, nlt, s->listX[0], &n0, 1);
  build_field_list_from_frames(s->structure, fs_listlt, nlt, s->listX[1], &n1, 1);
  s->listXsize[0] = n0;
  s->listXsize[1] = n1;
  free(fs_list0);
  free(fs_list1);
  free(fs_listlt);
}

void swap_equal_list1(Slice* s) {
  ::swap_equal_list1(s->listX[0], s->listXsize[0], s->listX[1], s->listXsize[1]);
}

// ---------------------------------------------------------------- common steps

void inter_view_step(Slice* s, int lists) {
  free_inter_view_lists(s);
  if (s->svc_extension_flag != 0 && s->nal_unit_type != 21) return;
  DecodedPictureBuffer* dpb = slice_dpb(s);
  for (int l = 0; l < lists; ++l) {
    FrameStore** out = alloc_fs_array(
        dpb, l == 0 ? "init_lists: fs_listinterview0" : "init_lists: fs_listinterview1");
    int count = 0;
    append_inter_view_references(dpb, s->structure, l, out, &count, s->current_poc, s->view_id,
                                 s->anchor_pic_flag);
    int8_t size = s->listXsize[l];
    for (int i = 0; i < count; ++i)
      append(s->listX[l], &size,
             s->structure == FRAME ? out[i]->frame : field_of(out[i], s->structure));
    s->listXsize[l] = size;
    if (l == 0) {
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
  if (s->structure == FRAME)
    p_frame_lists(s, frame_view_match);
  else
    p_field_lists(s);
  inter_view_step(s, 1);
  limit_sizes_and_fill(s);
}

void b_lists(Slice* s) {
  if (s->structure == FRAME)
    b_frame_lists(s);
  else
    b_field_lists(s);
  swap_equal_list1(s);
  inter_view_step(s, 2);
  limit_sizes_and_fill(s);
}

// The subset SPS table of the view's inter-view references; 0 entries when
// the view or the table is absent.
int inter_view_ref_table(VideoParams* p_Vid, int vidx, int anchor, int list, const int** refs) {
  *refs = nullptr;
  const SubsetSeqParamSet* sub = p_Vid->active_subset_sps;
  if (!sub || sub->num_views_minus1 < 0 || vidx < 0 || vidx > sub->num_views_minus1) return 0;
  const int* counts = anchor ? (list ? sub->num_anchor_refs_l1 : sub->num_anchor_refs_l0)
                             : (list ? sub->num_non_anchor_refs_l1 : sub->num_non_anchor_refs_l0);
  int** rows = anchor ? (list ? sub->anchor_ref_l1 : sub->anchor_ref_l0)
                      : (list ? sub->non_anchor_ref_l1 : sub->non_anchor_ref_l0);
  if (!counts || !rows || !rows[vidx] || counts[vidx] <= 0) return 0;
  *refs = rows[vidx];
  return counts[vidx];
}

// FrameNumWrap, PicNum and LongTermPicNum for a current picture of the
// given structure, frame_num and view.
void compute_pic_nums_for(DecodedPictureBuffer* p_Dpb, int max_frame_num, int structure,
                          int frame_num, int view_id) {
  if (structure != FRAME) {
    const int top_bonus = structure == TOP_FIELD ? 1 : 0;
    const int bottom_bonus = 1 - top_bonus;
    for (unsigned int i = 0; i < p_Dpb->num_short_term_refs; ++i) {
      FrameStore* fs = p_Dpb->fs_ref[i];
      if (!fs->is_reference) continue;
      fs->frame_num_wrap =
          fs->frame_num > frame_num ? fs->frame_num - max_frame_num : fs->frame_num;
      if ((fs->is_reference & 1) && fs->top_field)
        fs->top_field->pic_num = 2 * fs->frame_num_wrap + top_bonus;
      if ((fs->is_reference & 2) && fs->bottom_field)
        fs->bottom_field->pic_num = 2 * fs->frame_num_wrap + bottom_bonus;
    }
    for (unsigned int i = 0; i < p_Dpb->num_long_term_refs; ++i) {
      FrameStore* fs = p_Dpb->fs_ltref[i];
      if ((fs->is_long_term & 1) && fs->top_field)
        fs->top_field->long_term_pic_num = 2 * fs->top_field->long_term_frame_idx + top_bonus;
      if ((fs->is_long_term & 2) && fs->bottom_field)
        fs->bottom_field->long_term_pic_num =
            2 * fs->bottom_field->long_term_frame_idx + bottom_bonus;
    }
    return;
  }
  for (unsigned int i = 0; i < p_Dpb->num_short_term_refs; ++i) {
    FrameStore* fs = p_Dpb->fs_ref[i];
    if (!short_term_frame(fs) || fs->frame->view_id != view_id) continue;
    fs->frame_num_wrap = fs->frame_num > frame_num ? fs->frame_num - max_frame_num : fs->frame_num;
    fs->frame->pic_num = fs->frame_num_wrap;
  }
  for (unsigned int i = 0; i < p_Dpb->num_long_term_refs; ++i) {
    FrameStore* fs = p_Dpb->fs_ltref[i];
    if (long_term_frame(fs)) fs->frame->long_term_pic_num = fs->frame->long_term_frame_idx;
  }
}

}  // namespace

// ---------------------------------------------------------------- views

int get_view_order_index(VideoParams* p_Vid, int view_id) {
  const SubsetSeqParamSet* sub = p_Vid->active_subset_sps;
  if (!sub || sub->num_views_minus1 < 0 || !sub->view_id) return 0;
  for (int i = sub->num_views_minus1; i >= 0; --i)
    if (sub->view_id[i] == view_id) return i;
  return -1;
}

int get_num_inter_view_refs(VideoParams* p_Vid, int view_id, int anchor, int list) {
  const SubsetSeqParamSet* sub = p_Vid->active_subset_sps;
  if (!sub || sub->num_views_minus1 < 0 || !sub->view_id) return 0;
  const int* refs;
  return inter_view_ref_table(p_Vid, get_view_order_index(p_Vid, view_id), anchor, list, &refs);
}

// ---------------------------------------------------------------- picture numbers

void compute_pic_nums(Slice* currSlice) {
  VideoParams* p_Vid = currSlice->p_Vid;
  const SeqParamSet* sps = p_Vid->active_sps;
  const int max_frame_num = sps ? 1 << (sps->log2_max_frame_num_minus4 + 4) : p_Vid->max_frame_num;
  compute_pic_nums_for(slice_dpb(currSlice), max_frame_num, currSlice->structure,
                       (int)currSlice->frame_num, currSlice->view_id);
}

bool pic_is_short_term_ref(const StorablePicture* p) {
  return p && p->marked_reference && !p->is_long_term;
}
bool pic_is_long_term_ref(const StorablePicture* p) {
  return p && p->marked_reference && p->is_long_term;
}

// ---------------------------------------------------------------- comparators

int cmp_pic_num_desc(const void* a, const void* b) {
  return three_way(pic_at(b)->pic_num, pic_at(a)->pic_num);
}
int cmp_lt_pic_num_asc(const void* a, const void* b) {
  return three_way(pic_at(a)->long_term_pic_num, pic_at(b)->long_term_pic_num);
}
int cmp_fs_frame_num_wrap_desc(const void* a, const void* b) {
  return three_way(fs_at(b)->frame_num_wrap, fs_at(a)->frame_num_wrap);
}
int cmp_fs_lt_frame_idx_asc(const void* a, const void* b) {
  return three_way(fs_at(a)->long_term_frame_idx, fs_at(b)->long_term_frame_idx);
}
int cmp_pic_poc_asc(const void* a, const void* b) {
  return three_way(pic_at(a)->poc, pic_at(b)->poc);
}
int cmp_pic_poc_desc(const void* a, const void* b) {
  return three_way(pic_at(b)->poc, pic_at(a)->poc);
}
int cmp_fs_poc_asc(const void* a, const void* b) { return three_way(fs_at(a)->poc, fs_at(b)->poc); }
int cmp_fs_poc_desc(const void* a, const void* b) {
  return three_way(fs_at(b)->poc, fs_at(a)->poc);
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

void build_field_list_from_frames(int structure, FrameStore** fs_list, int count,
                                  StorablePicture** list, int8_t* list_size, int long_term) {
  bool (*usable)(const StorablePicture*) = long_term ? pic_is_long_term_ref : pic_is_short_term_ref;
  alternate_parity_fields(
      fs_list, count, structure == BOTTOM_FIELD,
      [usable](const FrameStore* fs, int bottom) {
        return usable(bottom ? fs->bottom_field : fs->top_field);
      },
      [list, list_size](StorablePicture* field) {
        append(list, list_size, field);
        return true;  // a full list drops the rest
      });
}

void append_inter_view_references(DecodedPictureBuffer* p_Dpb, int structure, int list_index,
                                  FrameStore** out, int* count, int poc, int view_id, int anchor) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  *count = 0;
  const int vidx = get_view_order_index(p_Vid, view_id);
  if (vidx < 0) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "inter-view references of view_id %d: the view is not in the active subset SPS",
             view_id);
    fatal_error(fatal_message_buffer, 500);
  }
  const int* refs;
  const int num_refs = inter_view_ref_table(p_Vid, vidx, anchor, list_index, &refs);
  if (num_refs == 0) return;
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
        break;
      }
    }
  }
}

void build_mbaff_field_ref_lists(VideoParams* p_Vid, Slice* currSlice) {
  StorablePicture* placeholder = p_Vid->placeholder_picture[layer_of(currSlice->layer)];
  for (int l = 2; l < 6; ++l) {
    for (int i = 0; i < MAX_LIST_SIZE; ++i) currSlice->listX[l][i] = placeholder;
    currSlice->listXsize[l] = 0;
  }
  for (int l = 0; l < 2; ++l) {
    const int n = mbaff_field_lists(currSlice->listX[l], currSlice->listXsize[l], MAX_LIST_SIZE,
                                    currSlice->listX[2 + l], currSlice->listX[4 + l],
                                    [placeholder](StorablePicture*) { return placeholder; });
    currSlice->listXsize[2 + l] = currSlice->listXsize[4 + l] = (int8_t)n;
  }
}

void free_inter_view_lists(Slice* currSlice) {
  free(currSlice->fs_listinterview0);
  free(currSlice->fs_listinterview1);
  currSlice->fs_listinterview0 = currSlice->fs_listinterview1 = nullptr;
  currSlice->num_interview_refs_l0 = currSlice->num_interview_refs_l1 = 0;
}
