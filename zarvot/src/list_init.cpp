// Initial reference lists of a slice: picture numbers, the P and B list
// orders for frames and fields, the MBAFF field lists, the inter-view
// references of non-base views, the temporal direct scale factors and the
// picture-number look-ups of list modification.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dist_scale.h"
#include "fatal.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "ref_lists.h"
#include "slice.h"
#include "view_config.h"
#include "exit_codes.h"

namespace {

// Internal invariants stay checked in every build.
#define LIST_CHECK(cond)                                                                          \
  do {                                                                                            \
    if (!(cond)) {                                                                                \
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "%s:%d: assertion failed: %s", __FILE__, \
               __LINE__, #cond);                                                                  \
      fatal_error(fatal_message_buffer, EXIT_STOPPED);                                                      \
    }                                                                                             \
  } while (0)

// A slice without input parameters counts as single-view.
int views_of(const Slice* s) { return s->p_Inp ? s->p_Inp->NumOfViews : 1; }

// The slice's own buffer takes precedence over the one of the video. The result can be null, which
// the callers here test before use.
DecodedPictureBuffer* dpb_of(const Slice* s) {
  return s->p_Dpb ? s->p_Dpb : (s->p_Vid ? s->p_Vid->p_Dpb : nullptr);
}

// The frame store takes part in the slice's view.
bool of_slice_view(const Slice* s, const FrameStore* fs) {
  // With a single view the view_id is not compared at all, so its value need not be set.
  return views_of(s) == 1 || fs->view_id == s->view_id;
}

bool is_anchor_picture(const Slice* s) {
  const CodingOrderFrame* cof = s->p_Vid ? s->p_Vid->coding_order_frame : nullptr;
  return views_of(s) > 1 && cof && cof->anchor_pic_flag;
}

// Common start: six cleared lists of MAX_LIST_SIZE entries.
void start_lists(Slice* s) {
  // The inter-view counts belong to the buffer, not to the slice, so they are reset here to keep
  // those of an earlier slice from lingering.
  if (DecodedPictureBuffer* p_Dpb = dpb_of(s))
    p_Dpb->num_inter_view_refs[0] = p_Dpb->num_inter_view_refs[1] = 0;
  for (int i = 0; i < NUM_SLICE_LISTS; ++i) {
    if (!s->listX[i]) {
      s->listX[i] = (StorablePicture**)calloc(MAX_LIST_SIZE, sizeof(StorablePicture*));
      if (!s->listX[i]) exit_out_of_memory("init_dpb: currSlice->listX[i]");
    } else {
      // The arrays are kept and reused, so pointers left by an earlier list have to be wiped.
      memset(s->listX[i], 0, MAX_LIST_SIZE * sizeof(StorablePicture*));
    }
    s->listXsize[i] = 0;
  }
}

// Common end: lists 0 and 1 cut to the active sizes, null beyond.
void end_lists(Slice* s) {
  for (int l = 0; l < 2; ++l) {
    // The active count is an upper limit and does not pad the list: 5 initial entries with 3
    // active leave 3, while 2 entries with 4 active stay 2. A negative count acts as 0.
    s->listXsize[l] =
        (int8_t)std::min<int>(s->listXsize[l], std::max<int>(s->num_ref_idx_active[l], 0));
    for (int i = s->listXsize[l]; i < MAX_LIST_SIZE; ++i) s->listX[l][i] = nullptr;
  }
}

// A list holds at most this many initial entries.
constexpr int kListCapacity = MAX_LIST_SIZE - 1;

// Temporal references are listed in P slices of anchor pictures only when
// the configuration allows inter prediction there.
bool temporal_references_listed(const Slice* s) {
  // The rules below concern anchor pictures of multi-view streams; other pictures list their
  // temporal references unconditionally.
  if (!is_anchor_picture(s)) return true;
  const InputParams* p_Inp = s->p_Inp;
  if (p_Inp->InterPredictionAtAnchor == 1) return true;
  if (p_Inp->GradualViewRefresh == 1) {
    const int period = 4 * p_Inp->IntraPeriod;
    // With an IntraPeriod of 8 the period is 32, so POC 32 and 64 go without temporal references
    // and POC 16 has them. A period of 0 must not reach the modulo; then just POC 0 goes without.
    return period != 0 ? s->frame_poc % period != 0 : s->frame_poc != 0;
  }
  return false;
}

void swap_equal_list1(Slice* s) {
  ::swap_equal_list1(s->listX[0], s->listXsize[0], s->listX[1], s->listXsize[1]);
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
  // The configured count is limited before it bounds the loop over ids and the positions in list.
  n = std::clamp(n, 0, MAX_VIEW_REFS);
  *count = 0;
  for (unsigned i = 0; i < p_Dpb->used_size; ++i) {
    FrameStore* fs = p_Dpb->fs[i];
    // A candidate must hold both fields, be marked for inter-view use and belong to the same time
    // instant as the slice.
    if (fs->is_used != 3 || !fs->frame || !fs->inter_view_flag[0] ||
        fs->frame->frame_poc != s->frame_poc)
      continue;
    // The position comes from the configuration and not from the buffer order: with ids {2, 0},
    // the store of view 0 goes to list[1] even if it is found first.
    for (int j = 0; j < n; ++j)
      if (fs->view_id == ids[j]) {
        // A filled position means two stores of one view at the same POC, or a list the caller did
        // not clear.
        LIST_CHECK(list[j] == NULL);
        list[j] = fs;
        ++*count;
      }
  }
  // Each configured reference view must have been found, because a gap would leave a null entry
  // inside the list.
  LIST_CHECK(*count == n);
}

}  // namespace

// ---------------------------------------------------------------------------
// Picture numbers
// ---------------------------------------------------------------------------

void update_pic_nums(Slice* s) {
  // List modification finds short-term pictures by pic_num, so the numbers have to be derived for
  // this slice's frame_num and structure before commands are written or resolved.
  DecodedPictureBuffer* p_Dpb = dpb_of(s);
  if (!p_Dpb || !p_Dpb->fs_ref) return;
  InitialRefLists::derive_picture_numbers(
      p_Dpb, s->structure, s->frame_num, s->max_frame_num,
      [s](const FrameStore* fs) { return of_slice_view(s, fs); });
}

// ---------------------------------------------------------------------------
// List builders
// ---------------------------------------------------------------------------

void list_fields_from_frame_stores(FrameStore** fs_list, int count, int structure,
                                   StorablePicture** list, int8_t* size, bool long_term) {
  // Counting starts at 0, so the fields are written from the start of list and replace what was
  // there.
  int n = 0;
  InitialRefLists::append_fields(fs_list, count, structure, long_term, list, &n, kListCapacity);
  *size = (int8_t)n;
}

void init_lists_i(Slice* s) {
  // The sizes alone are reset; the list arrays are neither allocated nor cleared, so readers must
  // go by listXsize.
  s->listXsize[0] = s->listXsize[1] = 0;
  if (DecodedPictureBuffer* p_Dpb = dpb_of(s))
    p_Dpb->num_inter_view_refs[0] = p_Dpb->num_inter_view_refs[1] = 0;
}

void init_lists_p(Slice* s) {
  start_lists(s);
  DecodedPictureBuffer* p_Dpb = dpb_of(s);
  // When temporal references are not allowed, the slice leaves here with an empty list 0 and the
  // inter-view references have to come from elsewhere.
  if (p_Dpb && p_Dpb->fs_ref && temporal_references_listed(s)) {
    auto in_view = [s](const FrameStore* fs) { return of_slice_view(s, fs); };
    const int n =
        s->structure == FRAME
            ? InitialRefLists::p_frames(p_Dpb, in_view, s->listX[0], kListCapacity)
            : InitialRefLists::p_fields(p_Dpb, in_view, s->structure, s->listX[0], kListCapacity);
    s->listXsize[0] = (int8_t)n;
  }
  s->listXsize[1] = 0;
  // Cutting comes last, since the size of list 0 must be set before it can be limited to the
  // active count.
  end_lists(s);
}

void init_lists_b(Slice* s) {
  start_lists(s);
  DecodedPictureBuffer* p_Dpb = dpb_of(s);
  // Unlike in P slices, temporal references are not withheld in anchor pictures here.
  if (p_Dpb && p_Dpb->fs_ref) {
    auto in_view = [s](const FrameStore* fs) { return of_slice_view(s, fs); };
    int n0 = 0, n1 = 0;
    if (s->structure == FRAME)
      InitialRefLists::b_frames(p_Dpb, in_view, s->ThisPOC, s->listX[0], &n0, s->listX[1], &n1,
                                kListCapacity);
    else
      InitialRefLists::b_fields(p_Dpb, in_view, s->structure, s->ThisPOC, s->listX[0], &n0,
                                s->listX[1], &n1, kListCapacity);
    s->listXsize[0] = (int8_t)n0;
    s->listXsize[1] = (int8_t)n1;
    // Works on the full initial lists, so it has to come after both sizes are set and before
    // end_lists cuts them; shortened lists could compare differently.
    swap_equal_list1(s);
  }
  end_lists(s);
}

void build_mbaff_field_lists(Slice* s) {
  // The arrays may not exist yet, so they are created on demand, and they are cleared even if the
  // frame list they come from is missing.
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
    // List 0 feeds lists 2 and 4, and list 1 feeds lists 3 and 5. The entries are derived from the
    // present frame lists, so a later change to lists 0 or 1 calls for running this again.
    const int n = mbaff_field_lists(s->listX[l], s->listXsize[l], MAX_LIST_SIZE, s->listX[2 + l],
                                    s->listX[4 + l], [](StorablePicture* frame) { return frame; });
    s->listXsize[2 + l] = s->listXsize[4 + l] = (int8_t)n;
  }
}

void fill_inter_view_lists(Slice* s) {
  LIST_CHECK(s->structure == FRAME);
  DecodedPictureBuffer* p_Dpb = dpb_of(s);
  if (!p_Dpb) return;
  // build_inter_view_list stops at a position that is already filled, so the pointers of the
  // previous picture have to go first.
  for (int k = 0; k < 2; ++k) p_Dpb->fs_listinterview0[k] = p_Dpb->fs_listinterview1[k] = nullptr;
  p_Dpb->num_inter_view_refs[0] = p_Dpb->num_inter_view_refs[1] = 0;
  const int x = lookup_view_index(s->p_Inp, s->view_id);
  // The index selects the rows of the reference tables below, so an unknown view has to stop here.
  LIST_CHECK(x >= 0);
  const InputParams* p_Inp = s->p_Inp;
  const bool anchor = is_anchor_picture(s);
  const int n0 = anchor ? p_Inp->num_anchor_refs_l0[x] : p_Inp->num_non_anchor_refs_l0[x];
  const int n1 = anchor ? p_Inp->num_anchor_refs_l1[x] : p_Inp->num_non_anchor_refs_l1[x];
  // A direction without configured references is skipped and keeps the count of 0 set above.
  if (n0)
    build_inter_view_list(s, p_Dpb, x, 0, anchor, p_Dpb->fs_listinterview0,
                          &p_Dpb->num_inter_view_refs[0]);
  if (n1)
    build_inter_view_list(s, p_Dpb, x, 1, anchor, p_Dpb->fs_listinterview1,
                          &p_Dpb->num_inter_view_refs[1]);
}

void compute_dist_scale_factors(Slice* s) {
  // The factors serve temporal direct prediction, so other slices leave the table as it is.
  if (s->slice_type != B_SLICE || s->direct_spatial_mv_pred_flag) return;
  const int passes = s->mb_aff_frame_flag ? 3 : 1;
  for (int j = 0; j < passes; ++j) {
    int poc = s->ThisPOC;
    // Pass 0 uses the slice's own POC; in MBAFF frames passes 1 and 2 use the POC of the top and
    // the bottom field.
    if (j > 0 && s->p_Vid) poc = j == 1 ? s->p_Vid->toppoc : s->p_Vid->bottompoc;
    // Pass 0 reads lists 0 and 1, pass 1 lists 2 and 3, pass 2 lists 4 and 5, so in MBAFF frames
    // build_mbaff_field_lists has to run before this.
    const int l0 = j == 0 ? 0 : 2 * j, l1 = l0 + 1;
    // 9999 is the filler for indices without a reference; it also remains in the whole row when
    // list 1 is empty.
    for (int i = 0; i < MAX_LIST_SIZE; ++i) s->dist_scale_factor[j][i] = 9999;
    if (!s->listX[l0] || !s->listX[l1] || s->listXsize[l1] < 1 || !s->listX[l1][0]) continue;
    // Temporal direct prediction takes the first entry of list 1 as its backward reference, so one
    // POC serves the entire pass.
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
  // This compares view_id even with a single view, and it needs a non-null buffer.
  return find_short_term_reference(p_Dpb->fs_ref, p_Dpb->ref_frames_in_buffer,
                                   s->structure != FRAME, pic_num,
                                   [s](const FrameStore* fs) { return fs->view_id == s->view_id; });
}

StorablePicture* lookup_long_term_picture(Slice* s, DecodedPictureBuffer* p_Dpb,
                                          int long_term_pic_num) {
  // Long-term pictures are looked up by number alone, without a view test.
  return find_long_term_reference(p_Dpb->fs_ltref, p_Dpb->ltref_frames_in_buffer,
                                  s->structure != FRAME, long_term_pic_num);
}
