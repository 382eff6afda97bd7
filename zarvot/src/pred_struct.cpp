// Coding-order planning of a component: patterns, the frame ring and its
// extension, the per-view copies, the joint texture/depth order and the POC.
#include "pred_struct.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "global.h"
#include "view_config.h"
#include "exit_codes.h"

namespace {

// Sizes the running byte count is charged with.
constexpr int64_t FRAME_RECORD_BYTES = 104;
// These are accounting figures only. The callocs below size themselves with sizeof, so changing a
// constant here alters the reported memory, not what is allocated.
constexpr int64_t PICTURE_RECORD_BYTES = 24;
constexpr int64_t PICTURE_SLICE_BYTES = 20;
constexpr int64_t PATTERN_RECORD_BYTES = 16;
constexpr int64_t PATTERN_ENTRY_BYTES = 28;

// Shares fatal_message_buffer with the other error paths of the file. Callers rely on it not
// returning: they use the pointer they just tested without a further check.
[[noreturn]] void no_memory(const char* where) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "\nNot enough memory or error during memory allocation: %s()", where);
  fatal_error(fatal_message_buffer, CODING_ORDER_ALLOC_ERROR);
}

// A null counter switches the accounting off, so the allocation helpers can pass their `bytes`
// argument through untested.
void add_bytes(int64_t* bytes, int64_t n) {
  if (bytes) *bytes += n;
}

// Clearing the lowest set bit leaves 0 only for a power of two: 8 & 7 is 0, while 6 & 5 is 4. The
// n > 0 test keeps 0 from passing.
bool is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

// The base QP per slice type, to which fill_coding_order_frame adds the pattern entry's qp_offset.
// Slice types not named in a case take the SI value.
int configured_qp(const InputParams* p_Inp, int slice_type) {
  switch (slice_type) {
    case P_SLICE:
      return p_Inp->QPPSlice;
    case B_SLICE:
      return p_Inp->QPBSlice;
    case I_SLICE:
      return p_Inp->QPISlice;
    case SP_SLICE:
      return p_Inp->QPSPSlice;
    default:
      return p_Inp->QPSISlice;
  }
}

// With either period at 1 an intra frame is due at every coding index, so the pattern builders
// make a single one-frame pattern each instead of a full set.
bool single_period(const InputParams* p_Inp) {
  return p_Inp->idr_period == 1 || p_Inp->IntraPeriod == 1;
}

// calloc leaves every `entries` pointer null, so free_patterns can release an array whose patterns
// were only partly filled in.
GopPattern* alloc_patterns(int count, int64_t* bytes, const char* where) {
  GopPattern* patterns = (GopPattern*)calloc((size_t)count, sizeof(GopPattern));
  if (!patterns) no_memory(where);
  add_bytes(bytes, PATTERN_RECORD_BYTES * count);
  return patterns;
}

void alloc_entries(GopPattern* pattern, int frame_count, int64_t* bytes, const char* where) {
  pattern->frame_count = frame_count;
  pattern->entries = (PatternEntry*)calloc((size_t)frame_count, sizeof(PatternEntry));
  if (!pattern->entries) no_memory(where);
  add_bytes(bytes, PATTERN_ENTRY_BYTES * frame_count);
}

// `count` must be the number the array was allocated with, since each pattern owns its own entries
// array.
void free_patterns(GopPattern* patterns, int count) {
  if (!patterns) return;
  for (int j = 0; j < count; ++j) free(patterns[j].entries);
  free(patterns);
}

// Largest pattern that fits `available` frames; with prefer_pow2 only the
// largest pattern or one of a power-of-two frame count qualifies.
int choose_pattern(const GopPattern* patterns, int count, int available, int prefer_pow2) {
  // The arrays are scanned from the end because larger patterns sit at higher indices. With B
  // patterns of 1 to 8 frames and 5 available, the result is index 4 (5 frames), or index 3 (4
  // frames) when powers of two are preferred.
  for (int j = count - 1; j >= 0; --j) {
    if (patterns[j].frame_count > available) continue;
    if (prefer_pow2 && j != count - 1 && !is_power_of_two(patterns[j].frame_count)) continue;
    return j;
  }
  // Reached when nothing qualifies, for instance when `available` is below 1. Index 0 is the
  // one-frame pattern in both sets.
  return 0;
}

// --- B-frame patterns ---

void set_key_entry(const InputParams* p_Inp, PatternEntry* e, int n, int kind) {
  const int qp = p_Inp->QPPSlice, qb = p_Inp->QPBSlice;
  const bool b_key = p_Inp->BReferencePictures == 2;
  // The key frame is displayed last in its pattern: in one of 8 frames it has offset 7, and the
  // other frames fill offsets 0 to 6.
  e->disp_offset = n - 1;
  e->slice_type = b_key ? B_SLICE : P_SLICE;
  e->nal_reference_idc = 2;
  e->hierarchy_layer = 0;
  e->temporal_id = 0;
  e->random_access = 0;
  // The offset is later added to the QP of the entry's slice type. For kind 0 a B key frame thus
  // gets QPBSlice + (QPPSlice - QPBSlice), which is QPPSlice.
  e->qp_offset = b_key ? (kind == 0 ? qp - qb : qb - qp) : 0;
}

// Kind of the pattern of n frames. Without an explicit hierarchy (none was
// read) HierarchicalCoding 3 plans as 2 does.
int pattern_kind(const VideoParams* p_Vid, const InputParams* p_Inp, int n) {
  // The choice by size alone: 8 frames give the dyadic kind 2, 6 frames the two-layer kind 1, and
  // 3 frames the flat kind 0.
  const int plain = is_power_of_two(n) ? 2 : (n > 4 ? 1 : 0);
  switch (p_Inp->HierarchicalCoding) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return plain;
    default:
      // Kind 3 reads n - 1 entries of gop_structure, so without that table only a one-frame
      // pattern may go on to it, as it reads none.
      if (n > 1 && !(p_Vid && p_Vid->gop_structure)) return plain;
      // Outside low delay the explicit hierarchy describes only the full-length pattern. Shorter
      // ones, used to fill up to a forced intra frame, fall back to the size-based kind.
      return (p_Inp->LowDelay || n == p_Inp->NumberBFrames + 1) ? 3 : plain;
  }
}

// Flat pattern: after the key frame the rest are coded in display order. For 4 frames the display
// offsets in coding order are 3, 0, 1, 2. Entry 0 must already have been set by set_key_entry.
void build_kind0(const InputParams* p_Inp, GopPattern* g) {
  const int n = g->frame_count;
  const int type_x = p_Inp->PReplaceBSlice ? P_SLICE : B_SLICE;
  for (int k = 1; k < n; ++k) {
    PatternEntry* e = &g->entries[k];
    e->disp_offset = k - 1;
    e->slice_type = type_x;
    e->nal_reference_idc = (p_Inp->BReferencePictures == 1 && type_x == B_SLICE) ? 1 : 0;
    e->hierarchy_layer = 2;
    e->temporal_id = 1;
    // P frames standing in for B frames should still be coded at the B QP. As the P QP is the
    // base, the offset is the difference: with QPPSlice 28 and QPBSlice 30 it is 2.
    if (type_x == P_SLICE)
      e->qp_offset = p_Inp->QPBSlice - p_Inp->QPPSlice;
    else
      e->qp_offset = e->nal_reference_idc ? p_Inp->BRefPicQPOffset : 0;
  }
  g->layer_count = 1;
}

// Two layers: first the odd display positions as reference frames, then the even ones as
// non-reference frames. For 8 frames the offsets in coding order are 7, then 1, 3, 5, then 0, 2,
// 4, 6.
void build_kind1(const InputParams* p_Inp, GopPattern* g) {
  const int n = g->frame_count;
  const int type_x = p_Inp->PReplaceBSlice ? P_SLICE : B_SLICE;
  // Counts the odd positions before the key frame: 3 for 8 frames (1, 3, 5) and 2 for 5 frames (1,
  // 3). With 2 frames it is 0 and only the second loop runs.
  const int h = (n - 1) / 2;
  int k = 1;
  for (int r = 0; r < h; ++r, ++k) {
    PatternEntry* e = &g->entries[k];
    e->disp_offset = 2 * r + 1;
    e->slice_type = type_x;
    e->nal_reference_idc = 1;
    e->hierarchy_layer = 1;
    e->temporal_id = 1;
    if (type_x == B_SLICE)
      e->qp_offset = p_Inp->HierarchyLevelQPEnable ? -1 : p_Inp->BRefPicQPOffset;
    else
      e->qp_offset = p_Inp->HierarchyLevelQPEnable ? 1 : 0;
  }
  // k carries on from the first loop, so the non-reference frames come after every reference frame
  // they lie between.
  for (int d = 0; k < n; ++k, d += 2) {
    PatternEntry* e = &g->entries[k];
    e->disp_offset = d;
    e->slice_type = type_x;
    e->nal_reference_idc = 0;
    e->hierarchy_layer = 2;
    e->temporal_id = 2;
    e->qp_offset = type_x == B_SLICE ? 0 : 2;
  }
  g->layer_count = 2;
}

// Dyadic pattern: each level codes the middles of the gaps left by the levels above it, so both
// neighbours of a frame are coded before it.
void build_kind2(const InputParams* p_Inp, GopPattern* g) {
  const int n = g->frame_count;
  const int type_x = p_Inp->PReplaceBSlice ? P_SLICE : B_SLICE;
  // Too short for a reference level between the key frame and the rest, so the frames are simply
  // coded in display order as non-reference frames.
  if (n <= 3) {
    for (int k = 1; k < n; ++k) {
      PatternEntry* e = &g->entries[k];
      e->disp_offset = k - 1;
      e->slice_type = type_x;
      e->nal_reference_idc = 0;
      e->hierarchy_layer = 2;
      e->temporal_id = 1;
      e->qp_offset = 0;
    }
    g->layer_count = 1;
    return;
  }
  // Rounded-up base-2 logarithm of the frame count: 8 frames give 3 levels below the key frame.
  int levels = 0;
  while ((1 << levels) < n) ++levels;
  g->layer_count = levels;
  int k = 1;
  for (int o = 1; o <= levels; ++o) {
    // For n = 8, level 1 starts at 3, level 2 at 1 with step 4 (1, 5), and level 3 at 0 with step
    // 2 (0, 2, 4, 6). Together with the key frame at 7 each display position is used once.
    const int first = (n - 1) >> o, step = n >> (o - 1);
    // Frames of the deepest level are not referenced by any other level, so they alone get
    // nal_reference_idc 0.
    const bool reference = o < levels;
    for (int m = 0; m < (1 << (o - 1)) && k < n; ++m, ++k) {
      PatternEntry* e = &g->entries[k];
      e->disp_offset = first + m * step;
      e->slice_type = type_x;
      e->nal_reference_idc = reference ? 1 : 0;
      e->hierarchy_layer = o;
      e->temporal_id = o;
      // With HierarchyLevelQPEnable, B offsets rise towards the deepest level: three levels give
      // -2, -1 and 0, so the frames others depend on are coded finer. The P variant counts up from
      // the key frame instead: 1, 2, 3.
      if (type_x == B_SLICE)
        e->qp_offset =
            p_Inp->HierarchyLevelQPEnable ? o - levels : (reference ? p_Inp->BRefPicQPOffset : 0);
      else
        e->qp_offset = p_Inp->HierarchyLevelQPEnable ? o : 0;
    }
  }
}

// The table's qp_value becomes an offset, added later to the configured QP of the slice type; it
// is not an absolute QP.
void copy_gop_entry(const GopStructureEntry* src, PatternEntry* e) {
  e->slice_type = src->slice_type;
  e->disp_offset = src->display_order;
  e->nal_reference_idc = src->reference_mark;
  e->qp_offset = src->qp_value;
  e->temporal_id = src->temporal_layer;
  // Layer 0 is left to key and intra entries, because bookkeep and the DisposableP branch
  // recognise a key frame by hierarchy_layer 0.
  e->hierarchy_layer = src->reference_mark ? 1 : 2;
  e->random_access = 0;
}

void build_kind3(const VideoParams* p_Vid, const InputParams* p_Inp, GopPattern* g) {
  const int n = g->frame_count;
  const GopStructureEntry* gop = p_Vid ? p_Vid->gop_structure : nullptr;
  int max_mark = 0;
  // In low delay the key frame is coded last as well as displayed last, so the table entries move
  // to the front. Otherwise the key frame is coded first and table entry k - 1 lands at position
  // k.
  if (p_Inp->LowDelay) {
    for (int k = 0; k < n - 1; ++k) {
      copy_gop_entry(&gop[k], &g->entries[k]);
      max_mark = std::max(max_mark, gop[k].reference_mark ? 1 : 0);
    }
    set_key_entry(p_Inp, &g->entries[n - 1], n, 3);
  } else {
    set_key_entry(p_Inp, &g->entries[0], n, 3);
    for (int k = 1; k < n; ++k) {
      copy_gop_entry(&gop[k - 1], &g->entries[k]);
      max_mark = std::max(max_mark, gop[k - 1].reference_mark ? 1 : 0);
    }
  }
  // One layer when the table marks no frame as a reference, two when at least one is marked.
  g->layer_count = 1 + max_mark;
}

// --- Planning ---

bool is_idr_frame(const CodingOrderFrame* f) { return f->idr_flag != 0; }

// Keeps the positions that the due tests measure from, in coding order (i) and in display order
// (d). It must run once for each planned frame, in coding order.
void bookkeep(CodingOrderPlan* plan, const CodingOrderFrame* f, int i) {
  const int d = f->display_index;
  if (is_idr_frame(f)) {
    // An IDR frame restarts every distance: random access, intra and SP alike.
    plan->last_ra_coded = plan->last_i_coded = plan->last_sp_coded = i;
    plan->last_ra_disp = plan->last_idr_disp = plan->last_i_disp = plan->last_sp_disp = d;
  } else if (f->slice_type == I_SLICE) {
    plan->last_i_coded = i;
    plan->last_i_disp = d;
    // Only intra frames flagged as random access points move this position. Frames planned as
    // KIND_INTRA have the flag cleared, so with AdaptiveIDRPeriod 1 they do not delay the next
    // IDR.
    if (f->random_access) {
      plan->last_ra_coded = i;
      plan->last_ra_disp = d;
    }
  } else if (f->slice_type == SP_SLICE || f->slice_type == SI_SLICE) {
    plan->last_sp_coded = i;
    plan->last_sp_disp = d;
  }
  // Lets DisposableP alternate: the next key frame may be made disposable only if the last one was
  // a reference.
  if (f->hierarchy_layer == 0) plan->last_key_nonref = (f->nal_reference_idc == 0);
}

// Places the entries of `pattern` at coding indices a + k.
void plan_pattern(InputParams* p_Inp, CodingOrderPlan* plan, GopPattern* pattern, int a, int kind) {
  for (int k = 0; k < pattern->frame_count; ++k) {
    // The frame ring is indexed by coding index modulo its length: with 9 frames, coding index 10
    // reuses slot 1. Whatever that slot held must no longer be needed.
    CodingOrderFrame* f = &plan->frames[(a + k) % plan->buffer_frames];
    // Filling comes before bookkeep, since the fill reads last_key_nonref as the previous key
    // frame left it.
    fill_coding_order_frame(p_Inp, plan, f, pattern, k, a, kind);
    bookkeep(plan, f, a + k);
  }
}

// The intra pattern a test picks with PreferDispOrder 1: scanning from the
// largest pattern that fits, the first whose first entry's display position
// p passes; its index + 1, or 0.
template <typename Test>
int scan_intra_patterns(const InputParams* p_Inp, const CodingOrderPlan* plan, int a, int w,
                        int whole, Test passes) {
  for (int j = plan->num_intra_patterns - 1; j >= 0; --j) {
    const GopPattern* g = &plan->intra_patterns[j];
    // In look-ahead (`whole`) a pattern only has to fit the sequence. When actually planning it
    // has to fit the w frames left in the window.
    if (whole ? a + g->frame_count > p_Inp->FramesToBeEncoded : g->frame_count > w) continue;
    // The position at which the intra frame will be displayed, not coded. With a = 1 and an intra
    // offset of 7 it is 8, which satisfies a period of 8.
    const int p = a + g->entries[0].disp_offset;
    // The index is raised by 1 so that 0 can mean "not due"; plan_intra_gop subtracts it again.
    if (passes(p)) return j + 1;
  }
  return 0;
}

// The first intra pattern of the sequence: pattern 1 without EnableIDRGOP
// and with IntraDelay, else pattern 0 (-1: chosen as any later one).
int first_intra_pattern(const InputParams* p_Inp, const CodingOrderPlan* plan) {
  if (p_Inp->EnableIDRGOP) return -1;
  if (p_Inp->intra_delay == 0) return 0;
  // The minimum covers the case where a period of 1 left only pattern 0.
  return std::min(1, plan->num_intra_patterns - 1);
}

// --- Views ---

bool lists_view(const int* refs, int count, int view_id) {
  // The clamp keeps a configured count beyond MAX_VIEW_REFS from reading past the reference array.
  count = std::clamp(count, 0, MAX_VIEW_REFS);
  for (int r = 0; r < count; ++r)
    if (refs[r] == view_id) return true;
  return false;
}

void fill_view_pictures(const InputParams* p_Inp, const CodingOrderPlan* plan,
                        CodingOrderFrame* f) {
  if (f->frame_pic) fill_coding_order_picture(p_Inp, f->frame_pic, f, 0, plan->slices_per_picture);
  if (f->top_pic) fill_coding_order_picture(p_Inp, f->top_pic, f, 0, plan->slices_per_picture);
  if (f->bottom_pic)
    fill_coding_order_picture(p_Inp, f->bottom_pic, f, 1, plan->slices_per_picture);
}

[[noreturn]] void bad_joint_order(const char* message) { fatal_error(message, CODING_ORDER_ERROR); }

}  // namespace

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

CodingOrderPicture* alloc_pic_struct(int slices_per_picture, int64_t* bytes) {
  // The slice-type array is sized once, here. slice_capacity records that size, and
  // fill_coding_order_picture caps later slice counts to it.
  CodingOrderPicture* p = (CodingOrderPicture*)calloc(1, sizeof(CodingOrderPicture));
  if (!p) no_memory("alloc_pic_struct");
  p->slice_types = (int*)calloc((size_t)slices_per_picture, sizeof(int));
  if (!p->slice_types) {
    // The half-built record is released first because no_memory does not come back.
    free(p);
    no_memory("alloc_pic_struct");
  }
  p->slice_count = p->slice_capacity = slices_per_picture;
  add_bytes(bytes, PICTURE_RECORD_BYTES + PICTURE_SLICE_BYTES * slices_per_picture);
  return p;
}

namespace {
void free_pic_struct(CodingOrderPicture* p) {
  if (!p) return;
  free(p->slice_types);
  free(p);
}
}  // namespace

CodingOrderFrame* alloc_frame_buffer(int count, int pic_interlace, int slices_per_picture,
                                     int64_t* bytes) {
  CodingOrderFrame* frames = (CodingOrderFrame*)calloc((size_t)count, sizeof(CodingOrderFrame));
  if (!frames) no_memory("alloc_frame_buffer");
  add_bytes(bytes, FRAME_RECORD_BYTES * count);
  for (int i = 0; i < count; ++i) {
    // pic_interlace 0 gives frame pictures only, 1 gives field pairs only, and other values give
    // both. Unused pointers stay null, which is why the fill code tests each one.
    if (pic_interlace != 1) frames[i].frame_pic = alloc_pic_struct(slices_per_picture, bytes);
    if (pic_interlace != 0) {
      frames[i].top_pic = alloc_pic_struct(slices_per_picture, bytes);
      frames[i].bottom_pic = alloc_pic_struct(slices_per_picture, bytes);
    }
  }
  return frames;
}

// Each record owns its three pictures, so no two records may share a picture pointer;
// copy_frame_to_view takes care to keep it that way.
void free_frame_buffer(CodingOrderFrame* frames, int count) {
  if (!frames) return;
  for (int i = 0; i < count; ++i) {
    free_pic_struct(frames[i].frame_pic);
    free_pic_struct(frames[i].top_pic);
    free_pic_struct(frames[i].bottom_pic);
  }
  free(frames);
}

// ---------------------------------------------------------------------------
// Patterns
// ---------------------------------------------------------------------------

void build_b_patterns(VideoParams* p_Vid, InputParams* p_Inp, CodingOrderPlan* plan,
                      int64_t* bytes) {
  // Pattern j has j + 1 frames, so NumberBFrames 7 gives patterns of 1 to 8 frames. choose_pattern
  // depends on this ascending order.
  plan->num_b_patterns = single_period(p_Inp) ? 1 : p_Inp->NumberBFrames + 1;
  plan->b_patterns = alloc_patterns(plan->num_b_patterns, bytes, "build_b_patterns");
  for (int j = 0; j < plan->num_b_patterns; ++j) {
    GopPattern* g = &plan->b_patterns[j];
    const int n = j + 1;
    alloc_entries(g, n, bytes, "build_b_patterns");
    const int kind = pattern_kind(p_Vid, p_Inp, n);
    switch (kind) {
      case 0:
        set_key_entry(p_Inp, &g->entries[0], n, 0);
        build_kind0(p_Inp, g);
        break;
      case 1:
        set_key_entry(p_Inp, &g->entries[0], n, 1);
        build_kind1(p_Inp, g);
        break;
      case 2:
        set_key_entry(p_Inp, &g->entries[0], n, 2);
        build_kind2(p_Inp, g);
        break;
      default:
        build_kind3(p_Vid, p_Inp, g);
        break;
    }
    // The kind builders may set a layer count of 1 or more even when there is nothing below the
    // key frame, so it is put back to 0 here.
    if (n == 1) g->layer_count = 0;
  }
}

// Pattern 0 is a lone intra frame. With IntraDelay d, pattern 1 puts d earlier-displayed frames
// after the intra frame, and pattern 2 also adds the B frames of the largest B pattern. Without
// delay, pattern 1 is the largest B pattern with an intra key frame. The B patterns must be built
// first.
void build_intra_patterns(InputParams* p_Inp, CodingOrderPlan* plan, int64_t* bytes) {
  const int d = p_Inp->intra_delay;
  if (single_period(p_Inp))
    plan->num_intra_patterns = 1;
  else if (d > 0)
    plan->num_intra_patterns = p_Inp->EnableIDRGOP ? 2 : 3;
  else
    plan->num_intra_patterns = p_Inp->EnableIDRGOP ? 1 : 2;
  plan->intra_patterns = alloc_patterns(plan->num_intra_patterns, bytes, "build_intra_patterns");

  PatternEntry intra{};
  intra.slice_type = I_SLICE;
  intra.nal_reference_idc = p_Inp->EnableOpenGOP ? 2 : 3;
  intra.random_access = 1;

  GopPattern* p0 = &plan->intra_patterns[0];
  alloc_entries(p0, 1, bytes, "build_intra_patterns");
  p0->entries[0] = intra;
  p0->layer_count = 0;
  if (plan->num_intra_patterns == 1) return;

  const GopPattern* largest = &plan->b_patterns[plan->num_b_patterns - 1];
  GopPattern* p1 = &plan->intra_patterns[1];
  if (d > 0) {
    alloc_entries(p1, d + 1, bytes, "build_intra_patterns");
    p1->entries[0] = intra;
    // The intra frame is coded first but displayed after the d frames that follow it in the
    // pattern.
    p1->entries[0].disp_offset = d;
    // Fills display offsets d - 1 down to 0 with B patterns turned back to front. For d = 3 and a
    // flat 3-frame pattern with offsets 2, 0, 1, the new offsets are 0, 2, 1, and the intra frame
    // sits at 3.
    int placed = 0, b = d - 1, k = 1;
    while (placed < d) {
      const GopPattern* g = &plan->b_patterns[choose_b_pattern(p_Inp, plan, d - placed)];
      for (int m = 0; m < g->frame_count && k <= d; ++m, ++k) {
        p1->entries[k] = g->entries[m];
        p1->entries[k].disp_offset = b - g->entries[m].disp_offset;
        p1->entries[k].random_access = 0;
      }
      p1->layer_count = g->layer_count;
      placed += g->frame_count;
      // Moves the mirror point below the frames just placed, so the next, shorter pattern fills
      // the display positions before them.
      b -= g->frame_count;
    }
    if (plan->num_intra_patterns == 3) {
      const int m = largest->frame_count;
      GopPattern* p2 = &plan->intra_patterns[2];
      // The d + 1 entries of pattern 1 plus the m - 1 entries of the largest B pattern without its
      // key frame.
      alloc_entries(p2, d + m, bytes, "build_intra_patterns");
      for (int k2 = 0; k2 <= d; ++k2) {
        p2->entries[k2] = p1->entries[k2];
        // Pattern 1 moves behind the m - 1 B frames in display order. With d = 3 and m = 8,
        // offsets 3, 0, 2, 1 become 10, 7, 9, 8, leaving 0 to 6 for the B frames.
        p2->entries[k2].disp_offset += m - 1;
      }
      for (int k2 = 1; k2 < m; ++k2) {
        p2->entries[d + k2] = largest->entries[k2];
        p2->entries[d + k2].random_access = 0;
      }
      p2->layer_count = std::max(p1->layer_count, largest->layer_count);
    }
  } else {
    alloc_entries(p1, largest->frame_count, bytes, "build_intra_patterns");
    for (int k = 0; k < largest->frame_count; ++k) {
      p1->entries[k] = largest->entries[k];
      p1->entries[k].random_access = 0;
    }
    p1->entries[0] = intra;
    // The intra frame takes over the key frame's display position, so the other entries keep their
    // offsets.
    p1->entries[0].disp_offset = largest->entries[0].disp_offset;
    p1->layer_count = largest->layer_count;
  }
}

int choose_b_pattern(const InputParams* p_Inp, const CodingOrderPlan* plan, int available) {
  return choose_pattern(plan->b_patterns, plan->num_b_patterns, available, p_Inp->PreferPowerOfTwo);
}

// ---------------------------------------------------------------------------
// Due tests
// ---------------------------------------------------------------------------

int is_idr_due(const InputParams* p_Inp, const CodingOrderPlan* plan, int a, int w, int whole) {
  const int period = p_Inp->idr_period;
  if (a == 0) {
    // Coding index 0 is always an IDR candidate. Without display-order planning the 1 is just a
    // yes; with it, the result names the largest intra pattern that fits.
    if (!p_Inp->PreferDispOrder) return 1;
    const int room = whole ? p_Inp->FramesToBeEncoded : w;
    for (int j = plan->num_intra_patterns - 1; j >= 0; --j)
      if (plan->intra_patterns[j].frame_count <= room) return j + 1;
    return 0;
  }
  // A period of 0 means the first frame is the only IDR frame.
  if (period == 0) return 0;
  const int min_distance = p_Inp->MinIDRDistance;
  if (!p_Inp->PreferDispOrder) {
    switch (p_Inp->AdaptiveIDRPeriod) {
      case 0:
        // Fixed grid in coding order: period 16 hits coding indices 16, 32 and so on, whatever was
        // planned in between.
        return a % period == 0;
      case 1: {
        const int dist = a - plan->last_ra_coded;
        // With an adaptive period the IDR frame is due at or after the period, so one that could
        // not be placed on time stays due. MinIDRDistance can only push it later.
        return dist >= period && dist >= min_distance;
      }
      default: {
        const int dist = a - std::max(plan->last_ra_coded, plan->last_i_coded);
        return dist >= period && dist >= min_distance;
      }
    }
  }
  // The same three rules, but applied to the display position the intra frame would get from each
  // pattern, so the choice of pattern and the due test are made together.
  return scan_intra_patterns(p_Inp, plan, a, w, whole, [&](int p) {
    switch (p_Inp->AdaptiveIDRPeriod) {
      case 0:
        return p % period == 0;
      case 1: {
        const int dist = p - plan->last_ra_disp;
        return dist >= period && dist >= min_distance;
      }
      default: {
        const int dist = p - std::max(plan->last_i_disp, plan->last_ra_disp);
        return dist >= period && dist >= min_distance;
      }
    }
  });
}

int is_intra_due(const InputParams* p_Inp, const CodingOrderPlan* plan, int a, int w, int whole) {
  // extend_coding_order asks for an IDR frame first, so this answer matters only where that test
  // has said no.
  if (a == 0) return 1;
  const int period = p_Inp->IntraPeriod;
  if (period == 0) return 0;
  if (!p_Inp->PreferDispOrder) {
    if (p_Inp->AdaptiveIntraPeriod == 1)
      return (a - std::max(plan->last_idr_disp, plan->last_i_coded)) % period == 0;
    return a % period == 0;
  }
  return scan_intra_patterns(p_Inp, plan, a, w, whole, [&](int p) { return p % period == 0; });
}

int is_sp_due(const InputParams* p_Inp, const CodingOrderPlan* plan, int a, int w, int whole) {
  const int period = p_Inp->SPPicturePeriodicity;
  if (period == 0) return 0;
  // Counts from the last SP, SI or IDR frame, since bookkeep moves last_sp_coded for all three.
  if (!p_Inp->PreferDispOrder) return (a - plan->last_sp_coded) % period == 0;
  return scan_intra_patterns(p_Inp, plan, a, w, whole,
                             [&](int p) { return (p - plan->last_sp_disp) % period == 0; });
}

int frames_until_forced_intra(const InputParams* p_Inp, const CodingOrderPlan* plan, int a,
                              int count) {
  // Nothing is planned during the look-ahead, so adaptive distances are measured from the last
  // frame actually planned. The result is 0 when frame a itself is due, and -1 when none of the
  // `count` frames is or `count` is not positive.
  for (int i = 0; i < count; ++i) {
    const int w = count - i;
    if (is_idr_due(p_Inp, plan, a + i, w, 1) || is_intra_due(p_Inp, plan, a + i, w, 1) ||
        is_sp_due(p_Inp, plan, a + i, w, 1))
      return i;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Extension
// ---------------------------------------------------------------------------

void fill_coding_order_picture(const InputParams* p_Inp, CodingOrderPicture* picture,
                               const CodingOrderFrame* frame, int is_bottom, int slice_count) {
  // Only the first field of a frame can be IDR; the bottom field is coded second and may refer to
  // it.
  picture->idr_flag = is_bottom ? 0 : frame->idr_flag;
  picture->nal_reference_idc = frame->nal_reference_idc;
  // At least one slice, and no more than the slice_types array can hold.
  picture->slice_count = std::min(std::max(slice_count, 1), picture->slice_capacity);
  int type = frame->slice_type;
  // Unless IntraBottom is set, the second field of an intra frame is predicted from the first. It
  // becomes B only when key frames are B frames too.
  if (is_bottom && type == I_SLICE && !p_Inp->IntraBottom)
    type = p_Inp->BReferencePictures == 2 ? B_SLICE : P_SLICE;
  for (int s = 0; s < picture->slice_count; ++s) picture->slice_types[s] = type;
}

void fill_coding_order_frame(InputParams* p_Inp, CodingOrderPlan* plan, CodingOrderFrame* f,
                             GopPattern* pattern, int k, int a, int kind) {
  const PatternEntry* e = &pattern->entries[k];
  f->slice_type = e->slice_type;
  f->random_access = e->random_access;
  f->hierarchy_layer = e->hierarchy_layer;
  f->qp_offset = e->qp_offset;
  f->temporal_id = e->temporal_id;
  // Pattern offsets count from the pattern's first coding index: a = 8 with offset 3 gives display
  // index 11.
  f->display_index = a + e->disp_offset;
  f->pattern_pos = k;
  f->pattern = pattern;

  if (a + k == 0) {
    f->slice_type = I_SLICE;
    f->idr_flag = 1;
    f->nal_reference_idc = 3;
  } else if (p_Inp->DisposableP && e->slice_type != I_SLICE && e->hierarchy_layer == 0) {
    // Every second key frame becomes non-reference. When the last one was a reference, this one
    // gets nal_reference_idc 0 and the extra QP offset; bookkeep then notes that, and the next one
    // keeps its own value.
    if (plan->last_key_nonref == 0) {
      f->nal_reference_idc = 0;
      f->qp_offset += p_Inp->DispPQPOffset;
    } else {
      f->nal_reference_idc = e->nal_reference_idc;
    }
    f->idr_flag = e->nal_reference_idc == 3;
  } else if (kind == KIND_INTRA && k == 0) {
    f->idr_flag = 0;
    f->nal_reference_idc = 2;
    f->random_access = 0;
  } else if (kind == KIND_SP && k == 0) {
    // SP periods reuse the intra patterns; only the slice type of the leading entry changes.
    f->slice_type = p_Inp->SI_FRAMES ? SI_SLICE : SP_SLICE;
    f->idr_flag = 0;
    f->nal_reference_idc = 2;
    f->random_access = 0;
  } else {
    f->idr_flag = e->nal_reference_idc == 3;
    f->nal_reference_idc = e->nal_reference_idc;
  }
  // Must follow the branches above, which may change both slice type and offset. With QPBSlice 30
  // and offset -2 the frame gets QP 28.
  f->qp = configured_qp(p_Inp, f->slice_type) + f->qp_offset;

  if (f->frame_pic) fill_coding_order_picture(p_Inp, f->frame_pic, f, 0, plan->slices_per_picture);
  if (f->top_pic) fill_coding_order_picture(p_Inp, f->top_pic, f, 0, plan->slices_per_picture);
  if (f->bottom_pic)
    fill_coding_order_picture(p_Inp, f->bottom_pic, f, 1, plan->slices_per_picture);
}

int plan_regular_gops(VideoParams*, InputParams* p_Inp, CodingOrderPlan* plan, int a, int s) {
  const int left = plan->frames_to_plan - s;
  const int forced = frames_until_forced_intra(p_Inp, plan, a, left);
  // Regular patterns may run only up to the next forced intra frame, or to the end of the window
  // if there is none.
  const int n = forced == -1 ? left : forced;
  if (n <= 0) {
    // Planning was asked for at a, yet the look-ahead finds an intra frame due there: its pattern
    // fits the sequence but not this window. It is left to the next extension.
    plan->stop_planning = 1;
    return 0;
  }
  int planned = 0;
  while (planned < n) {
    const int j = choose_b_pattern(p_Inp, plan, n - planned);
    // When only the window's end limits the run, a shorter pattern would break up the GOP for no
    // reason. With 8-frame patterns and 12 frames left, 8 are planned and 4 wait for the next
    // extension. At the sequence end or before a forced intra frame, short patterns are accepted.
    if (forced == -1 && a + n < plan->sequence_end && j != plan->num_b_patterns - 1) {
      plan->stop_planning = 1;
      break;
    }
    GopPattern* g = &plan->b_patterns[j];
    plan_pattern(p_Inp, plan, g, a + planned, KIND_REGULAR);
    planned += g->frame_count;
  }
  return planned;
}

int plan_intra_gop(VideoParams*, InputParams* p_Inp, CodingOrderPlan* plan, int a, int s, int r,
                   int kind) {
  int e = plan->frames_to_plan - s;
  // The search starts after the intra frame itself. If the next forced one is found at distance f
  // = 3 from a + 1, then e = 4 frames are free: this one and the three that follow.
  const int f = frames_until_forced_intra(p_Inp, plan, a + 1, e - 1);
  if (f != -1) e = f + 1;
  int j = a == 0 ? first_intra_pattern(p_Inp, plan) : -1;
  if (j < 0) {
    if (p_Inp->PreferDispOrder) {
      // r is the pattern index plus 1 from the due test, which has already checked that the
      // pattern fits.
      j = std::clamp(r - 1, 0, plan->num_intra_patterns - 1);
    } else {
      j = choose_pattern(plan->intra_patterns, plan->num_intra_patterns, e,
                         p_Inp->PreferPowerOfTwo);
      // As for regular patterns: if only the window is short, the pattern is postponed. Returning
      // 0 makes the caller's loop end with next_frame unchanged.
      if (f == -1 && a + e < plan->sequence_end && j != plan->num_intra_patterns - 1) {
        plan->stop_planning = 1;
        return 0;
      }
    }
  }
  GopPattern* g = &plan->intra_patterns[j];
  plan_pattern(p_Inp, plan, g, a, kind);
  return g->frame_count;
}

void extend_coding_order(VideoParams* p_Vid, InputParams* p_Inp, CodingOrderPlan* plan, int window,
                         int total) {
  // Planning more frames than the ring holds in one call would overwrite slots planned in the same
  // call.
  window = std::clamp(window, 1, plan->buffer_frames);
  int i = plan->next_frame;
  plan->frames_to_plan = std::min(window, total - i);
  // The flag is only ever set here. init_seq_structure clears it before the first extension.
  if (p_Vid && (total - i < p_Inp->IntraPeriod || window <= p_Inp->IntraPeriod))
    p_Vid->intra_period_beyond_window = 1;
  plan->stop_planning = 0;
  // Tells a window that ends early from one that reaches the end of the sequence, where short
  // patterns are wanted.
  plan->sequence_end = std::min(p_Inp->FramesToBeEncoded, total);
  int s = 0;
  while (!plan->stop_planning && s < plan->frames_to_plan) {
    const int w = plan->frames_to_plan - s;
    int planned;
    int r;
    // The order sets the precedence where several periods coincide: IDR, then intra, then SP. The
    // value of r is passed on because it may name the pattern.
    if ((r = is_idr_due(p_Inp, plan, i, w, 0)))
      planned = plan_intra_gop(p_Vid, p_Inp, plan, i, s, r, KIND_IDR);
    else if ((r = is_intra_due(p_Inp, plan, i, w, 0)))
      planned = plan_intra_gop(p_Vid, p_Inp, plan, i, s, r, KIND_INTRA);
    else if ((r = is_sp_due(p_Inp, plan, i, w, 0)))
      planned = plan_intra_gop(p_Vid, p_Inp, plan, i, s, r, KIND_SP);
    else
      planned = plan_regular_gops(p_Vid, p_Inp, plan, i, s);
    // A planner that postpones its pattern returns 0; without this exit the loop could not
    // advance.
    if (planned <= 0) break;
    i += planned;
    s += planned;
  }
  // The next call resumes here. This can be less than the requested window when a pattern was
  // postponed.
  plan->next_frame = i;
}

// ---------------------------------------------------------------------------
// Views
// ---------------------------------------------------------------------------

void copy_frame_to_view(const InputParams* p_Inp, const CodingOrderPlan* plan,
                        const CodingOrderFrame* base, CodingOrderFrame* v, int x) {
  // The structure assignment would replace the view's own picture pointers with those of the base
  // frame. Both records would then free the same pictures, so the pointers are saved and put back.
  CodingOrderPicture* pics[3] = {v->frame_pic, v->top_pic, v->bottom_pic};
  *v = *base;
  v->frame_pic = pics[0];
  v->top_pic = pics[1];
  v->bottom_pic = pics[2];

  const int views = std::clamp(p_Inp->NumOfViews, 1, MAX_NUM_VIEWS);
  v->base_slice_type = base->slice_type;
  v->view_id = p_Inp->view_ids[x];
  // Pictures of the other views keep the IDR flag of the base view but not its nal_reference_idc
  // of 3.
  if (x > 0 && base->idr_flag) v->nal_reference_idc = 2;
  // Anchor pictures exist only with several views: at IDR frames and at display positions on the
  // IntraPeriod grid. With IntraPeriod 8, display indices 8 and 16 are anchors. IntraPeriod is
  // tested first so that 0 does not reach the modulo.
  v->anchor_pic_flag =
      views > 1 &&
      (base->idr_flag || (p_Inp->IntraPeriod && base->display_index % p_Inp->IntraPeriod == 0));

  v->inter_view_flag = 0;
  // Only views later in the configured order can refer to this one. Anchor and non-anchor pictures
  // have separate reference lists, so the flag can differ from frame to frame.
  for (int y = x + 1; y < views && !v->inter_view_flag; ++y) {
    if (v->anchor_pic_flag)
      v->inter_view_flag =
          lists_view(p_Inp->anchor_ref_l0[y], p_Inp->num_anchor_refs_l0[y], v->view_id) ||
          lists_view(p_Inp->anchor_ref_l1[y], p_Inp->num_anchor_refs_l1[y], v->view_id);
    else
      v->inter_view_flag =
          lists_view(p_Inp->non_anchor_ref_l0[y], p_Inp->num_non_anchor_refs_l0[y], v->view_id) ||
          lists_view(p_Inp->non_anchor_ref_l1[y], p_Inp->num_non_anchor_refs_l1[y], v->view_id);
  }

  if (x > 0) {
    if (v->anchor_pic_flag) {
      const bool fwd = p_Inp->num_anchor_refs_l0[x] > 0, bwd = p_Inp->num_anchor_refs_l1[x] > 0;
      if (base->slice_type != B_SLICE) {
        if (fwd) {
          v->slice_type = bwd ? B_SLICE : P_SLICE;
        } else if (bwd) {
          snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
                   "View %d has backward but no forward anchor references; such anchor "
                   "pictures are not supported.",
                   v->view_id);
          fatal_error(fatal_message_buffer, VIEW_CONFIG_ERROR);
        }
      }
    } else if (p_Inp->num_non_anchor_refs_l0[x] > 0 && p_Inp->num_non_anchor_refs_l1[x] > 0) {
      v->slice_type = B_SLICE;
    }
  }
  // Comes last, since the pictures copy the slice type and nal_reference_idc adjusted above.
  fill_view_pictures(p_Inp, plan, v);
}

void replicate_coding_order_for_views(VideoParams*, InputParams* p_Inp, CodingOrderPlan* plan,
                                      int first, int end) {
  const int views = std::clamp(p_Inp->NumOfViews, 1, MAX_NUM_VIEWS);
  const int r = plan->buffer_frames;
  for (int i = std::max(first, 0); i < end; ++i) {
    const CodingOrderFrame* base = &plan->frames[i % r];
    // The views of one frame lie next to each other: with 3 views, ring slot 2 fills view_frames
    // 6, 7 and 8.
    for (int x = 0; x < views; ++x)
      copy_frame_to_view(p_Inp, plan, base, &plan->view_frames[(i % r) * views + x], x);
  }
}

// ---------------------------------------------------------------------------
// Set-up and release
// ---------------------------------------------------------------------------

CodingOrderPlan* init_seq_structure(VideoParams* p_Vid, InputParams* p_Inp, int64_t* bytes) {
  // Leaves room for the longest intra pattern, intra_delay + NumberBFrames + 1 frames, plus one.
  // With 7 B frames and no delay the ring has at least 9 slots, but never more than the sequence
  // has frames. The result is written back to the configuration.
  int r = std::max(p_Inp->NumberBFrames + p_Inp->intra_delay + 2, p_Inp->FrmStructBufferLength);
  r = std::max(std::min(r, p_Inp->FramesToBeEncoded), 1);
  p_Inp->FrmStructBufferLength = r;
  if (p_Vid) p_Vid->coding_order_ring_length = r;

  CodingOrderPlan* plan = (CodingOrderPlan*)calloc(1, sizeof(CodingOrderPlan));
  if (!plan) no_memory("init_seq_structure");
  add_bytes(bytes, (int64_t)sizeof(CodingOrderPlan));
  plan->buffer_frames = r;

  // Becomes the slice capacity of each picture, so it must be settled before the two
  // alloc_frame_buffer calls.
  plan->slices_per_picture = 1;
  if (p_Inp->SliceMode == 1 && p_Inp->SliceArgument > 0 && p_Vid)
    plan->slices_per_picture = std::max(p_Vid->FrameSizeInMbs / p_Inp->SliceArgument, 1);

  const int views = std::clamp(p_Inp->NumOfViews, 1, MAX_NUM_VIEWS);
  plan->pic_interlace = p_Inp->PicInterlace;
  plan->frames = alloc_frame_buffer(r, plan->pic_interlace, plan->slices_per_picture, bytes);
  plan->num_view_frames = r * views;
  plan->view_frames = alloc_frame_buffer(plan->num_view_frames, plan->pic_interlace,
                                         plan->slices_per_picture, bytes);

  plan->frames_to_plan = r;
  // This order is required: the intra patterns are assembled from the B patterns.
  build_b_patterns(p_Vid, p_Inp, plan, bytes);
  build_intra_patterns(p_Inp, plan, bytes);

  // The first pattern is planned whole; one longer than the sequence would
  // leave frames displayed inside the sequence uncoded.
  const int first = first_intra_pattern(p_Inp, plan);
  if (first > 0 && plan->intra_patterns[first].frame_count > p_Inp->FramesToBeEncoded) {
    // The message is formatted before the plan is released, because it reads the pattern's frame
    // count from it.
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "IntraDelay %d needs at least %d frames to be encoded (FramesToBeEncoded is %d).",
             p_Inp->intra_delay, plan->intra_patterns[first].frame_count, p_Inp->FramesToBeEncoded);
    free_seq_structure(plan);
    fatal_error(fatal_message_buffer, EXIT_PARAMETER);
  }

  if (p_Vid) p_Vid->intra_period_beyond_window = 0;
  extend_coding_order(p_Vid, p_Inp, plan, r, p_Inp->FramesToBeEncoded);
  // Only the frames just planned are copied, so next_frame is the end. With a single view
  // view_frames is allocated but not filled here.
  if (views > 1) replicate_coding_order_for_views(p_Vid, p_Inp, plan, 0, plan->next_frame);
  return plan;
}

// Accepts null. The counts stored in the plan must still match the arrays, as they drive the
// release loops.
void free_seq_structure(CodingOrderPlan* plan) {
  if (!plan) return;
  free_patterns(plan->b_patterns, plan->num_b_patterns);
  free_patterns(plan->intra_patterns, plan->num_intra_patterns);
  free_frame_buffer(plan->frames, plan->buffer_frames);
  free_frame_buffer(plan->view_frames, plan->num_view_frames);
  free(plan);
}

// ---------------------------------------------------------------------------
// Joint coding order
// ---------------------------------------------------------------------------

void parse_3dv_coding_order(VideoParams* p_Vid, InputParams* p_Inp) {
  const InputParams* texture = p_Vid->is_depth ? p_Vid->partner_inp : nullptr;
  // The texture component, or a depth component without a texture configuration, is coded alone,
  // so its order is simply its own view order.
  if (!texture) {
    const int views = std::clamp(p_Inp->NumOfViews, 0, MAX_NUM_VIEWS);
    for (int v = 0; v < views; ++v) p_Vid->joint_coding_order[v] = p_Inp->view_ids[v];
    return;
  }
  const InputParams* comps[2] = {texture, p_Inp};
  const int counts[2] = {std::clamp(texture->NumOfViews, 0, MAX_NUM_VIEWS),
                         std::clamp(p_Inp->NumOfViews, 0, MAX_NUM_VIEWS)};
  const char* text = texture->ThreeDVCodingOrder;
  const size_t text_size = sizeof(texture->ThreeDVCodingOrder);
  const size_t len = strnlen(text, text_size);

  int n = 0;
  // No order given: all texture views first, then all depth views. Depth ids are stored inverted,
  // so depth view 0 becomes -1 and cannot be confused with texture view 0.
  if (len == 0) {
    for (int c = 0; c < 2; ++c)
      for (int v = 0; v < counts[c]; ++v)
        p_Vid->joint_coding_order[n++] = c == 0 ? comps[0]->view_ids[v] : ~comps[1]->view_ids[v];
    return;
  }

  bool seen[2][MAX_NUM_VIEWS] = {};
  size_t pos = 0;
  while (pos < len) {
    // Lower-case letters are accepted. "T0D0T1D1" with view ids 0 and 1 in both components yields
    // 0, -1, 1, -2.
    const char letter = (char)toupper((unsigned char)text[pos]);
    if (letter != 'T' && letter != 'D')
      bad_joint_order("The format of joint coding order is invalid.\n");
    const int c = letter == 'T' ? 0 : 1;
    ++pos;
    if (pos >= len || !isdigit((unsigned char)text[pos])) {
      // pos has already moved past the letter, so it serves as the letter's position counted from
      // 1.
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
               "3DVCodingOrder: the letter %c at position %zu is not followed by a view index.",
               text[pos - 1], pos);
      bad_joint_order(fatal_message_buffer);
    }
    long index = 0;
    while (pos < len && isdigit((unsigned char)text[pos])) {
      // The value stops growing once it exceeds MAX_NUM_VIEWS, which prevents overflow on long
      // digit strings. It is then still too large for the range check below.
      if (index <= MAX_NUM_VIEWS) index = index * 10 + (text[pos] - '0');
      ++pos;
    }
    const char* comp_name = c == 0 ? "texture" : "depth";
    if (index >= counts[c]) {
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
               "3DVCodingOrder: %c%ld names a %s view that is not coded (%s views: %d).", letter,
               index, comp_name, comp_name, counts[c]);
      bad_joint_order(fatal_message_buffer);
    }
    // Checked before the array write: a view coded twice is refused here, and a view left out is
    // caught after the loop.
    if (seen[c][index]) {
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
               "3DVCodingOrder: %c%ld is named more than once.", letter, index);
      bad_joint_order(fatal_message_buffer);
    }
    if (n >= MAX_JOINT_ORDER) {
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "3DVCodingOrder: more than %d items.",
               MAX_JOINT_ORDER);
      bad_joint_order(fatal_message_buffer);
    }
    seen[c][index] = true;
    // The text gives view indices, while the order stores view ids, so the index is mapped through
    // the component's own list.
    const int id = comps[c]->view_ids[index];
    p_Vid->joint_coding_order[n++] = c == 0 ? id : ~id;
  }
  for (int c = 0; c < 2; ++c)
    for (int v = 0; v < counts[c]; ++v)
      if (!seen[c][v]) {
        snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
                 "3DVCodingOrder: %c%d is missing; every texture and depth view must be named "
                 "once.",
                 c == 0 ? 'T' : 'D', v);
        bad_joint_order(fatal_message_buffer);
      }
}

int joint_coding_order_length(const VideoParams* p_Vid, const InputParams* p_Inp) {
  const int own = std::clamp(p_Inp->NumOfViews, 0, MAX_NUM_VIEWS);
  // Matches what parse_3dv_coding_order writes: the own views alone, or texture views plus depth
  // views when a depth component has its texture configuration.
  if (!p_Vid->is_depth || !p_Vid->partner_inp) return own;
  return std::clamp(p_Vid->partner_inp->NumOfViews, 0, MAX_NUM_VIEWS) + own;
}

// ---------------------------------------------------------------------------
// Picture order count
// ---------------------------------------------------------------------------

void compute_frame_poc(VideoParams* p_Vid, InputParams* p_Inp, const CodingOrderFrame* frame) {
  // Counts two per frame from the last IDR frame in display order, so both fields can have a
  // value. Display index 5 after an IDR at 0 gives 10, or 20 with FrameSkip 1. A frame displayed
  // before that IDR gets a negative value.
  int top = frame->idr_flag ? 0 : 2 * (frame->display_index - p_Vid->last_idr_display_index);
  top *= p_Inp->FrameSkip + 1;
  p_Vid->toppoc = top;
  p_Vid->bottompoc = (p_Inp->PicInterlace || p_Inp->MbInterlace) ? top + 1 : top;
  p_Vid->framepoc = std::min(p_Vid->toppoc, p_Vid->bottompoc);
}

// Works out the order count a decoder would predict from frame_num under type 1, and stores the
// difference from the real one. Calls must follow coding order, since each leaves its frame number
// and offset for the next.
void compute_poc_type1_deltas(VideoParams* p_Vid, InputParams* p_Inp,
                              const CodingOrderFrame* frame) {
  // Sets toppoc, which the final difference needs.
  compute_frame_poc(p_Vid, p_Inp, frame);
  const bool non_ref = frame->nal_reference_idc == 0;
  int64_t frame_num = p_Vid->frame_num;
  int64_t offset;
  if (frame->idr_flag) {
    offset = 0;
    frame_num = 0;
  } else {
    // After a picture that reset the reference marking, numbering starts again from 0.
    if (p_Vid->last_has_mmco_5) p_Vid->PreviousFrameNumOffset = p_Vid->PreviousFrameNum = 0;
    // A frame_num smaller than the previous one means the counter has wrapped, so one more
    // MaxFrameNum is added to the running offset.
    offset = (int64_t)p_Vid->PreviousFrameNumOffset +
             ((int64_t)p_Vid->PreviousFrameNum > frame_num ? (int64_t)p_Vid->MaxFrameNum : 0);
  }
  // The cycle is limited to one entry, the only one set_poc_type1_params fills in.
  const int cycle = (int)std::min<unsigned>(p_Vid->num_ref_frames_in_pic_order_cnt_cycle, 1);
  int64_t abs_frame_num = cycle ? offset + frame_num : 0;
  // A non-reference frame is predicted from the reference frame before it, then shifted by
  // offset_for_non_ref_pic.
  if (non_ref && abs_frame_num > 0) --abs_frame_num;

  int64_t expected = 0;
  // This also guards the division: with a cycle of 0 abs_frame_num is 0 too. With offsets 4 and -2
  // for one B frame, a P frame at frame_num 1 expects 4, and the B frame at frame_num 2 expects 4
  // - 2 = 2. Both match their real counts, so the deltas are 0.
  if (abs_frame_num > 0) {
    int64_t per_cycle = 0;
    for (int k = 0; k < cycle; ++k) per_cycle += p_Vid->offset_for_ref_frame[k];
    const int64_t cycle_count = (abs_frame_num - 1) / cycle;
    const int64_t in_cycle = (abs_frame_num - 1) % cycle;
    expected = cycle_count * per_cycle;
    for (int k = 0; k <= in_cycle; ++k) expected += p_Vid->offset_for_ref_frame[k];
  }
  if (non_ref) expected += p_Vid->offset_for_non_ref_pic;

  p_Vid->delta_pic_order_cnt[0] = (int)(p_Vid->toppoc - expected);
  p_Vid->delta_pic_order_cnt[1] = 0;
  p_Vid->PreviousFrameNum = (unsigned)frame_num;
  p_Vid->PreviousFrameNumOffset = (unsigned)offset;
}

void set_poc_type1_params(VideoParams* p_Vid) {
  const InputParams* p_Inp = p_Vid->p_Inp;
  if (!p_Inp) return;
  p_Vid->pic_order_cnt_type = p_Inp->PicOrderCntType;
  const int interlaced = (p_Inp->PicInterlace || p_Inp->MbInterlace) ? 1 : 0;
  p_Vid->bottom_field_pic_order_in_frame_present_flag = interlaced;
  p_Vid->delta_pic_order_cnt_bottom = interlaced;
  p_Vid->offset_for_top_to_bottom_field = interlaced;
  p_Vid->delta_pic_order_always_zero_flag = 0;
  p_Vid->num_ref_frames_in_pic_order_cnt_cycle = 1;
  // With B frames used as references, each frame advances frame_num, so the expected step is a
  // single frame, 2.
  if (p_Inp->BReferencePictures == 1) {
    p_Vid->offset_for_non_ref_pic = 0;
    p_Vid->offset_for_ref_frame[0] = 2;
  } else {
    // Reference frames lie NumberBFrames + 1 frames apart. With 2 B frames the step is 6, and the
    // first B frame after a key frame is expected at 6 - 4 = 2, its true place.
    p_Vid->offset_for_non_ref_pic = -2 * p_Inp->NumberBFrames;
    p_Vid->offset_for_ref_frame[0] = 2 * p_Inp->NumberBFrames + 2;
  }
}

// ---------------------------------------------------------------------------
// Changes after planning
// ---------------------------------------------------------------------------

void change_frame_slice_type(InputParams* p_Inp, CodingOrderFrame* frame, int slice_type,
                             int slice_count) {
  // Set before the picture is refilled, since the slice types are taken from the frame. A
  // slice_count above the allocated capacity is cut to it.
  frame->slice_type = slice_type;
  if (frame->frame_pic) fill_coding_order_picture(p_Inp, frame->frame_pic, frame, 0, slice_count);
}
