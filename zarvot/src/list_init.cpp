// Initial reference lists of a slice: picture numbers, the P and B list
// orders for frames and fields, the MBAFF field lists, the inter-view
// references of non-base views, the temporal direct scale factors and the
// picture-number look-ups of list modification.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dist_scale.h"
#include "fatal.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "ref_lists.h"
#include "slice.h"
#include "view_config.h"

namespace {

// Internal invariants stay checked in every build.
#define LIST_CHECK(cond)                                                                          \
  do {                                                                                            \
    if (!(cond)) {                                                                                \
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "%s:%d: assertion failed: %s", __FILE__, \
               __LINE__, #cond);                                                                  \
      fatal_error(fatal_message_buffer, -1);                                                      \
    }                                                                                             \
  } while (0)

int views_of(const Slice* s) { return s->p_Inp ? s->p_Inp->NumOfViews : 1; }

DecodedPictureBuffer* dpb_of(const Slice* s) {
  return s->p_Dpb ? s->p_Dpb : (s->p_Vid ? s->p_Vid->p_Dpb : nullptr);
}

// The frame store takes part in the slice's view.
bool of_slice_view(const Slice* s, const FrameStore* fs) {
  return views_of(s) == 1 || fs->view_id == s->view_id;
}

bool is_anchor_picture(const Slice* s) {
  const CodingOrderFrame* cof = s->p_Vid ? s->p_Vid->coding_order_frame : nullptr;
  return views_of(s) > 1 && cof && cof->anchor_pic_flag;
}

bool short_term_frame(const FrameStore* fs) {
  return fs->is_used == 3 && fs->frame && fs->frame->used_for_reference && !fs->frame->is_long_term;
}

bool long_term_frame(const FrameStore* fs) {
  return fs->is_used == 3 && fs->frame && fs->frame->used_for_reference && fs->frame->is_long_term;
}

// Common start: six cleared lists of MAX_LIST_SIZE entries.
void start_lists(Slice* s) {
  if (DecodedPictureBuffer* p_Dpb = dpb_of(s))
    p_Dpb->num_inter_view_refs[0] = p_Dpb->num_inter_view_refs[1] = 0;
  for (int i = 0; i < NUM_SLICE_LISTS; ++i) {
    if (!s->listX[i]) {
      s->listX[i] = (StorablePicture**)calloc(MAX_LIST_SIZE, sizeof(StorablePicture*));
      if (!s->listX[i]) exit_out_of_memory("init_dpb: currSlice->listX[i]");
    } else {
      memset(s->listX[i], 0, MAX_LIST_SIZE * sizeof(StorablePicture*));
    }
    s->listXsize[i] = 0;
  }
}

// Common end: lists 0 and 1 cut to the active sizes, null beyond.
void end_lists(Slice* s) {
  for (int l = 0; l < 2; ++l) {
    s->listXsize[l] =
        (int8_t)std::min<int>(s->listXsize[l], std::max<int>(s->num_ref_idx_active[l], 0));
    for (int i = s->listXsize[l]; i < MAX_LIST_SIZE; ++i) s->listX[l][i] = nullptr;
  }
}

void append(Slice* s, int l, StorablePicture* pic) {
  if (s->listXsize[l] < MAX_LIST_SIZE - 1) s->listX[l][s->listXsize[l]++] = pic;
}

// Temporal references are listed in P slices of anchor pictures only when
// the configuration allows inter prediction there.
bool temporal_references_listed(const Slice* s) {
  if (!is_anchor_picture(s)) return true;
  const InputParams* p_Inp = s->p_Inp;
  if (p_Inp->InterPredictionAtAnchor == 1) return true;
  if (p_Inp->GradualViewRefresh == 1) {
    const int period = 4 * p_Inp->IntraPeriod;
    return period != 0 ? s->frame_poc % period != 0 : s->frame_poc != 0;
  }
  return false;
}

// B frame lists: the short-term frames of the slice's view before the
// current POC (descending) and after it (ascending), list 0 before first and
// list 1 after first, then the long-term frames in both.
void list_b_frames(Slice* s, DecodedPictureBuffer* p_Dpb) {
  std::vector<StorablePicture*> before, after, long_term;
  for (unsigned i = 0; i < p_Dpb->ref_frames_in_buffer; ++i) {
    FrameStore* fs = p_Dpb->fs_ref[i];
    if (fs->view_id != s->view_id || !short_term_frame(fs)) continue;
    if (fs->frame->poc < s->ThisPOC)
      before.push_back(fs->frame);
    else if (fs->frame->poc > s->ThisPOC)
      after.push_back(fs->frame);
  }
  std::stable_sort(
      before.begin(), before.end(),
      [](const StorablePicture* a, const StorablePicture* b) { return a->poc > b->poc; });
  std::stable_sort(
      after.begin(), after.end(),
      [](const StorablePicture* a, const StorablePicture* b) { return a->poc < b->poc; });
  for (unsigned i = 0; i < p_Dpb->ltref_frames_in_buffer; ++i) {
    FrameStore* fs = p_Dpb->fs_ltref[i];
    if (fs->view_id == s->view_id && long_term_frame(fs)) long_term.push_back(fs->frame);
  }
  std::stable_sort(long_term.begin(), long_term.end(),
                   [](const StorablePicture* a, const StorablePicture* b) {
                     return a->long_term_pic_num < b->long_term_pic_num;
                   });
  for (StorablePicture* p : before) append(s, 0, p);
  for (StorablePicture* p : after) append(s, 0, p);
  for (StorablePicture* p : after) append(s, 1, p);
  for (StorablePicture* p : before) append(s, 1, p);
  for (StorablePicture* p : long_term) {
    append(s, 0, p);
    append(s, 1, p);
  }
}

void swap_equal_list1(Slice* s) {
  ::swap_equal_list1(s->listX[0], s->listXsize[0], s->listX[1], s->listXsize[1]);
}

void list_field_slice(Slice* s, DecodedPictureBuffer* p_Dpb, bool b_slice) {
  std::vector<FrameStore*> short_term, long_term;
  for (unsigned i = 0; i < p_Dpb->ref_frames_in_buffer; ++i) {
    FrameStore* fs = p_Dpb->fs_ref[i];
    if (!of_slice_view(s, fs)) continue;
    if (b_slice ? fs->is_used != 0 : fs->is_reference != 0) short_term.push_back(fs);
  }
  for (unsigned i = 0; i < p_Dpb->ltref_frames_in_buffer; ++i) {
    FrameStore* fs = p_Dpb->fs_ltref[i];
    if (b_slice || of_slice_view(s, fs)) long_term.push_back(fs);
  }
  std::stable_sort(long_term.begin(), long_term.end(),
                   [](const FrameStore* a, const FrameStore* b) {
                     return a->long_term_frame_idx < b->long_term_frame_idx;
                   });
  StorablePicture* fields[MAX_LIST_SIZE];
  int8_t n = 0;
  if (!b_slice) {
    std::stable_sort(short_term.begin(), short_term.end(),
                     [](const FrameStore* a, const FrameStore* b) {
                       return a->frame_num_wrap > b->frame_num_wrap;
                     });
    list_fields_from_frame_stores(short_term.data(), (int)short_term.size(), s->structure, fields,
                                  &n, false);
    for (int i = 0; i < n; ++i) append(s, 0, fields[i]);
    list_fields_from_frame_stores(long_term.data(), (int)long_term.size(), s->structure, fields, &n,
                                  true);
    for (int i = 0; i < n; ++i) append(s, 0, fields[i]);
    return;
  }
  std::vector<FrameStore*> before, after;
  for (FrameStore* fs : short_term) (fs->poc <= s->ThisPOC ? before : after).push_back(fs);
  std::stable_sort(before.begin(), before.end(),
                   [](const FrameStore* a, const FrameStore* b) { return a->poc > b->poc; });
  std::stable_sort(after.begin(), after.end(),
                   [](const FrameStore* a, const FrameStore* b) { return a->poc < b->poc; });
  for (int l = 0; l < 2; ++l) {
    std::vector<FrameStore*> order = l == 0 ? before : after;
    const std::vector<FrameStore*>& rest = l == 0 ? after : before;
    order.insert(order.end(), rest.begin(), rest.end());
    list_fields_from_frame_stores(order.data(), (int)order.size(), s->structure, fields, &n, false);
    for (int i = 0; i < n; ++i) append(s, l, fields[i]);
    list_fields_from_frame_stores(long_term.data(), (int)long_term.size(), s->structure, fields, &n,
                                  true);
    for (int i = 0; i < n; ++i) append(s, l, fields[i]);
  }
}

// Inter-view frame stores of list X at the view_id positions of the view
// configuration.
void build_inter_view_list(Slice* s, DecodedPictureBuffer* p_Dpb, int x, int list_index,
                           bool anchor, FrameStore* list[2], int* count) {
  const InputParams* p_Inp = s->p_Inp;
  int n;
  const int* ids;
  if (anchor) {
    n = list_index == 0 ? p_Inp->num_anchor_refs_l0[x] : p_Inp->num_anchor_refs_l1[x];
    ids = list_index == 0 ? p_Inp->anchor_ref_l0[x] : p_Inp->anchor_ref_l1[x];
  } else {
    n = list_index == 0 ? p_Inp->num_non_anchor_refs_l0[x] : p_Inp->num_non_anchor_refs_l1[x];
    ids = list_index == 0 ? p_Inp->non_anchor_ref_l0[x] : p_Inp->non_anchor_ref_l1[x];
  }
  n = std::clamp(n, 0, MAX_VIEW_REFS);
  *count = 0;
  for (unsigned i = 0; i < p_Dpb->used_size; ++i) {
    FrameStore* fs = p_Dpb->fs[i];
    if (fs->is_used != 3 || !fs->frame || !fs->inter_view_flag[0] ||
        fs->frame->frame_poc != s->frame_poc)
      continue;
    for (int j = 0; j < n; ++j)
      if (fs->view_id == ids[j]) {
        LIST_CHECK(list[j] == NULL);
        list[j] = fs;
        ++*count;
      }
  }
  LIST_CHECK(*count == n);
}

}  // namespace

// ---------------------------------------------------------------------------
// Picture numbers
// ---------------------------------------------------------------------------

void update_pic_nums(Slice* s) {
  DecodedPictureBuffer* p_Dpb = dpb_of(s);
  if (!p_Dpb || !p_Dpb->fs_ref) return;
  const unsigned frame_num = (unsigned)s->frame_num;
  auto wrap = [&](const FrameStore* fs) {
    return fs->frame_num > frame_num ? (int)fs->frame_num - s->max_frame_num : (int)fs->frame_num;
  };
  if (s->structure == FRAME) {
    for (unsigned i = 0; i < p_Dpb->ref_frames_in_buffer; ++i) {
      FrameStore* fs = p_Dpb->fs_ref[i];
      if (!of_slice_view(s, fs) || !short_term_frame(fs)) continue;
      fs->frame_num_wrap = wrap(fs);
      fs->frame->pic_num = fs->frame_num_wrap;
    }
    for (unsigned i = 0; i < p_Dpb->ltref_frames_in_buffer; ++i) {
      FrameStore* fs = p_Dpb->fs_ltref[i];
      if (of_slice_view(s, fs) && long_term_frame(fs))
        fs->frame->long_term_pic_num = fs->frame->long_term_frame_idx;
    }
    return;
  }
  const int top_same = s->structure == TOP_FIELD ? 1 : 0;
  const int bottom_same = 1 - top_same;
  for (unsigned i = 0; i < p_Dpb->ref_frames_in_buffer; ++i) {
    FrameStore* fs = p_Dpb->fs_ref[i];
    if (!of_slice_view(s, fs) || !fs->is_reference) continue;
    fs->frame_num_wrap = wrap(fs);
    if ((fs->is_reference & 1) && fs->top_field)
      fs->top_field->pic_num = 2 * fs->frame_num_wrap + top_same;
    if ((fs->is_reference & 2) && fs->bottom_field)
      fs->bottom_field->pic_num = 2 * fs->frame_num_wrap + bottom_same;
  }
  for (unsigned i = 0; i < p_Dpb->ltref_frames_in_buffer; ++i) {
    FrameStore* fs = p_Dpb->fs_ltref[i];
    if (!of_slice_view(s, fs)) continue;
    if ((fs->is_long_term & 1) && fs->top_field)
      fs->top_field->long_term_pic_num = 2 * fs->top_field->long_term_frame_idx + top_same;
    if ((fs->is_long_term & 2) && fs->bottom_field)
      fs->bottom_field->long_term_pic_num = 2 * fs->bottom_field->long_term_frame_idx + bottom_same;
  }
}

// ---------------------------------------------------------------------------
// List builders
// ---------------------------------------------------------------------------

void list_fields_from_frame_stores(FrameStore** fs_list, int count, int structure,
                                   StorablePicture** list, int8_t* size, bool long_term) {
  auto qualifies = [long_term](const FrameStore* fs, int bottom) {
    const int bit = bottom ? 2 : 1;
    const StorablePicture* f = bottom ? fs->bottom_field : fs->top_field;
    if (!f || !f->used_for_reference) return false;
    return long_term ? (fs->is_long_term & bit) != 0 && f->is_long_term
                     : (fs->is_long_term & bit) == 0 && !f->is_long_term;
  };
  *size = 0;
  if (count <= 0) return;
  alternate_parity_fields(fs_list, count, structure == BOTTOM_FIELD, qualifies,
                          [list, size](StorablePicture* field) {
                            list[(*size)++] = field;
                            return *size < MAX_LIST_SIZE - 1;
                          });
}

void init_lists_i(Slice* s) {
  s->listXsize[0] = s->listXsize[1] = 0;
  if (DecodedPictureBuffer* p_Dpb = dpb_of(s))
    p_Dpb->num_inter_view_refs[0] = p_Dpb->num_inter_view_refs[1] = 0;
}

void init_lists_p(Slice* s) {
  start_lists(s);
  DecodedPictureBuffer* p_Dpb = dpb_of(s);
  if (p_Dpb && p_Dpb->fs_ref && temporal_references_listed(s)) {
    if (s->structure == FRAME) {
      std::vector<StorablePicture*> short_term, long_term;
      for (unsigned i = 0; i < p_Dpb->ref_frames_in_buffer; ++i) {
        FrameStore* fs = p_Dpb->fs_ref[i];
        if (fs->view_id == s->view_id && short_term_frame(fs)) short_term.push_back(fs->frame);
      }
      std::stable_sort(short_term.begin(), short_term.end(),
                       [](const StorablePicture* a, const StorablePicture* b) {
                         return a->pic_num > b->pic_num;
                       });
      for (unsigned i = 0; i < p_Dpb->ltref_frames_in_buffer; ++i) {
        FrameStore* fs = p_Dpb->fs_ltref[i];
        if (fs->view_id == s->view_id && long_term_frame(fs)) long_term.push_back(fs->frame);
      }
      std::stable_sort(long_term.begin(), long_term.end(),
                       [](const StorablePicture* a, const StorablePicture* b) {
                         return a->long_term_pic_num < b->long_term_pic_num;
                       });
      for (StorablePicture* p : short_term) append(s, 0, p);
      for (StorablePicture* p : long_term) append(s, 0, p);
    } else {
      list_field_slice(s, p_Dpb, false);
    }
  }
  s->listXsize[1] = 0;
  end_lists(s);
}

void init_lists_b(Slice* s) {
  start_lists(s);
  DecodedPictureBuffer* p_Dpb = dpb_of(s);
  if (p_Dpb && p_Dpb->fs_ref) {
    if (s->structure == FRAME)
      list_b_frames(s, p_Dpb);
    else
      list_field_slice(s, p_Dpb, true);
    swap_equal_list1(s);
  }
  end_lists(s);
}

void build_mbaff_field_lists(Slice* s) {
  for (int l = 2; l < NUM_SLICE_LISTS; ++l) {
    if (!s->listX[l]) {
      s->listX[l] = (StorablePicture**)calloc(MAX_LIST_SIZE, sizeof(StorablePicture*));
      if (!s->listX[l]) exit_out_of_memory("init_dpb: currSlice->listX[i]");
    }
    memset(s->listX[l], 0, MAX_LIST_SIZE * sizeof(StorablePicture*));
    s->listXsize[l] = 0;
  }
  for (int l = 0; l < 2; ++l) {
    if (!s->listX[l]) continue;
    const int n = mbaff_field_lists(s->listX[l], s->listXsize[l], MAX_LIST_SIZE, s->listX[2 + l],
                                    s->listX[4 + l], [](StorablePicture* frame) { return frame; });
    s->listXsize[2 + l] = s->listXsize[4 + l] = (int8_t)n;
  }
}

void fill_inter_view_lists(Slice* s) {
  LIST_CHECK(s->structure == FRAME);
  DecodedPictureBuffer* p_Dpb = dpb_of(s);
  if (!p_Dpb) return;
  for (int k = 0; k < 2; ++k) p_Dpb->fs_listinterview0[k] = p_Dpb->fs_listinterview1[k] = nullptr;
  p_Dpb->num_inter_view_refs[0] = p_Dpb->num_inter_view_refs[1] = 0;
  const int x = lookup_view_index(s->p_Inp, s->view_id);
  LIST_CHECK(x >= 0);
  const InputParams* p_Inp = s->p_Inp;
  const bool anchor = is_anchor_picture(s);
  const int n0 = anchor ? p_Inp->num_anchor_refs_l0[x] : p_Inp->num_non_anchor_refs_l0[x];
  const int n1 = anchor ? p_Inp->num_anchor_refs_l1[x] : p_Inp->num_non_anchor_refs_l1[x];
  if (n0)
    build_inter_view_list(s, p_Dpb, x, 0, anchor, p_Dpb->fs_listinterview0,
                          &p_Dpb->num_inter_view_refs[0]);
  if (n1)
    build_inter_view_list(s, p_Dpb, x, 1, anchor, p_Dpb->fs_listinterview1,
                          &p_Dpb->num_inter_view_refs[1]);
}

void compute_dist_scale_factors(Slice* s) {
  if (s->slice_type != B_SLICE || s->direct_spatial_mv_pred_flag) return;
  const int passes = s->mb_aff_frame_flag ? 3 : 1;
  for (int j = 0; j < passes; ++j) {
    int poc = s->ThisPOC;
    if (j > 0 && s->p_Vid) poc = j == 1 ? s->p_Vid->toppoc : s->p_Vid->bottompoc;
    const int l0 = j == 0 ? 0 : 2 * j, l1 = l0 + 1;
    for (int i = 0; i < MAX_LIST_SIZE; ++i) s->dist_scale_factor[j][i] = 9999;
    if (!s->listX[l0] || !s->listX[l1] || s->listXsize[l1] < 1 || !s->listX[l1][0]) continue;
    const int poc1 = s->listX[l1][0]->poc;
    for (int i = 0; i < s->listXsize[l0] && i < MAX_LIST_SIZE; ++i) {
      const StorablePicture* ref0 = s->listX[l0][i];
      if (!ref0) continue;
      distance_scale_factor(poc, ref0->poc, poc1, &s->dist_scale_factor[j][i]);
    }
  }
}

// ---------------------------------------------------------------------------
// Look-ups of list modification
// ---------------------------------------------------------------------------

StorablePicture* lookup_short_term_picture(Slice* s, DecodedPictureBuffer* p_Dpb, int pic_num) {
  return find_short_term_reference(p_Dpb->fs_ref, p_Dpb->ref_frames_in_buffer,
                                   s->structure != FRAME, pic_num,
                                   [s](const FrameStore* fs) { return fs->view_id == s->view_id; });
}

StorablePicture* lookup_long_term_picture(Slice* s, DecodedPictureBuffer* p_Dpb,
                                          int long_term_pic_num) {
  return find_long_term_reference(p_Dpb->fs_ltref, p_Dpb->ltref_frames_in_buffer,
                                  s->structure != FRAME, long_term_pic_num);
}
