// EPZS patterns of a component, the per-slice EPZS state, the temporal
// scale table with the co-located vectors, and the settings lines.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "epzs.h"
#include "fatal.h"
#include "global.h"
#include "memalloc.h"
#include "slice.h"
#include "exit_codes.h"

namespace {

// Pattern point table: dx, dy, resume_index, resume_count.
constexpr int kPatternRows = 5;
// Number of used points in each row of kPatternTable. Shorter rows are padded with zero entries,
// so fill_EPZS_pattern must stop at this count.
constexpr int kRowLength[kPatternRows] = {4, 12, 12, 8, 12};
// Offsets are in quarter samples, so 4 is one full sample. The last two values tell the walk where
// to go on after it moves to that point. In row 0, moving through (0, 4) resumes at index 3 for 3
// points: (-4, 0), (0, 4) and (4, 0). The remaining point (0, -4) would lead back to the position
// just left.
constexpr int16_t kPatternTable[kPatternRows][12][4] = {
    {{0, 4, 3, 3}, {4, 0, 0, 3}, {0, -4, 1, 3}, {-4, 0, 2, 3}},
    {{0, 4, 7, 3}, {4, 4, 7, 5}, {4, 0, 1, 3}, {4, -4, 1, 5}, {0, -4, 3, 3}, {-4, -4, 3, 5},
     {-4, 0, 5, 3}, {-4, 4, 5, 5}},
    {{-4, 4, 10, 5}, {0, 8, 10, 8}, {0, 4, 10, 7}, {4, 4, 1, 5}, {8, 0, 1, 8}, {4, 0, 1, 7},
     {4, -4, 4, 5}, {0, -8, 4, 8}, {0, -4, 4, 7}, {-4, -4, 7, 5}, {-8, 0, 7, 8}, {-4, 0, 7, 7}},
    {{0, 8, 6, 5}, {4, 4, 0, 3}, {8, 0, 0, 5}, {4, -4, 2, 3}, {0, -8, 2, 5}, {-4, -4, 4, 3},
     {-8, 0, 4, 5}, {-4, 4, 6, 3}},
    {{0, 8, 6, 12}, {4, 4, 0, 12}, {8, 0, 0, 12}, {4, -4, 2, 12}, {0, -8, 2, 12}, {-4, -4, 4, 12},
     {-8, 0, 4, 12}, {-4, 4, 6, 12}, {0, 2, 6, 12}, {2, 0, 0, 12}, {0, -2, 2, 12}, {-2, 0, 4, 12}},
};

// Each pattern: table row, point count.
constexpr int kPatternOfIndex[EPZS_PATTERNS][2] = {{0, 4}, {1, 8}, {2, 12}, {3, 8}, {4, 12}, {3, 8}};

// Names by pattern index (the report's value slots).
constexpr char kPatternNames[EPZS_PATTERNS][20] = {"Diamond",       "Square",
                                                   "Extended Diamond", "Large Diamond",
                                                   "SBP Large Diamond", "PMVFAST"};
// Shifted by one against kPatternNames, because 0 means no second walk. Value d therefore names
// pattern d - 1, as in setup_EPZS_slice_state.
constexpr char kDualNames[7][20] = {"Disabled",      "Diamond",           "Square", "Extended Diamond",
                                    "Large Diamond", "SBP Large Diamond", "PMVFAST"};
constexpr char kFixedNames[3][20] = {"Disabled", "All P", "All P + B"};
constexpr char kOnOff[2][20] = {"Disabled", "Enabled"};
constexpr char kSubpelNames[2][20] = {"Full", "Basic"};

// Sample counts by block type.
constexpr int kBlockSamples[8] = {0, 256, 128, 128, 64, 32, 32, 16};

inline int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

// Scales are fixed point with 256 as one. Adding 128 rounds before the shift: 10 at scale 128
// gives (1280 + 128) >> 8 = 5. The clip keeps the result within 16 bits, since large scales can
// leave that range.
inline int16_t scale_component(int v, int s) {
  return (int16_t)clip3(-32768, 32767, (v * s + 128) >> 8);
}

inline Mv scale_vector(Mv v, int s) {
  return Mv{scale_component(v.mv_x, s), scale_component(v.mv_y, s)};
}

// The clip runs on the 64-bit value, before the cast, so a large product is not cut to its low 32
// bits first.
inline int32_t saturate(int64_t v) { return (int32_t)clip_distblk(v); }

bool is_mbaff_picture(const Slice* s) { return s->mb_aff_frame_flag != 0; }

// A missing picture counts as POC 0, so callers can pass list entries without testing them.
int picture_poc(const StorablePicture* p) { return p ? p->poc : 0; }

// POC of the picture being coded for a list (frame lists, top, bottom).
int current_poc(const StorablePicture* recon, int list) {
  // Lists 0 and 1 are the frame lists, 2 and 3 belong to the top field, 4 and 5 to the bottom
  // field. The tests run from the highest index down, so 4 must be checked before 2.
  if (!recon) return 0;
  if (list >= 4) return recon->bottom_poc;
  if (list >= 2) return recon->top_poc;
  return recon->poc;
}

// The cap of 32 matches the tables indexed by list entry, such as pairs[2][32]. A list without an
// array counts as empty.
int list_size(const Slice* s, int l) {
  if (!s->listX[l]) return 0;
  return std::clamp((int)s->listXsize[l], 0, 32);
}

}  // namespace

// ---------------------------------------------------------------------------
// Patterns
// ---------------------------------------------------------------------------

EpzsPattern* alloc_EPZSpattern(int point_count) {
  EpzsPattern* p = static_cast<EpzsPattern*>(alloc_zeroed(1, sizeof(EpzsPattern), "alloc_EPZSpattern: s"));
  // Negative counts become 0, while the array still gets one element so that no zero-sized block
  // is requested. The pattern owns its points array, and release_EPZSpattern frees both.
  p->point_count = std::max(0, point_count);
  p->points = static_cast<EpzsPoint*>(
      alloc_zeroed((size_t)std::max(1, point_count), sizeof(EpzsPoint), "alloc_EPZSpattern: s"));
  return p;
}

void release_EPZSpattern(EpzsPattern* pattern) {
  if (!pattern) return;
  // follow_pattern is not freed here: it refers to the pattern itself or to another one in the
  // shared table, which has its own release.
  free(pattern->points);
  free(pattern);
}

void fill_EPZS_pattern(EpzsPattern* pattern, int row, int ends_walk, int single_pass,
                       EpzsPattern* follow_pattern) {
  // Bounded by both the allocated points and the used points of the row, so neither array is
  // overrun.
  const int n = std::min(pattern->point_count, kRowLength[row]);
  for (int i = 0; i < n; ++i) {
    const int16_t* t = kPatternTable[row][i];
    pattern->points[i] = EpzsPoint{t[0], t[1], t[2], t[3]};
  }
  pattern->ends_walk = ends_walk;
  pattern->single_pass = single_pass;
  pattern->follow_pattern = follow_pattern;
}

// Must run before setup_EPZS_slice_state, which stops with a fatal error when the table is absent.
// The slice states borrow these patterns, so they have to outlive the searches.
int64_t init_EPZS_patterns(VideoParams* p_Vid) {
  p_Vid->epzs_patterns = static_cast<EpzsPattern**>(
      alloc_zeroed(EPZS_PATTERNS, sizeof(EpzsPattern*), "alloc_EPZSpattern: s"));
  EpzsPattern** p = p_Vid->epzs_patterns;
  for (int i = 0; i < EPZS_PATTERNS; ++i) p[i] = alloc_EPZSpattern(kPatternOfIndex[i][1]);
  // Patterns 0 to 3 end the walk as soon as a round brings no better position. Their follow
  // pattern is themselves, which keeps the pointer valid when the walk reads it before testing
  // ends_walk.
  for (int i = 0; i < 4; ++i) fill_EPZS_pattern(p[i], kPatternOfIndex[i][0], 1, 1, p[i]);
  // Patterns 4 and 5 hand over to the diamond when they stop improving. The diamond's single_pass
  // then allows one round of four points without recentring, and its ends_walk finishes the walk.
  for (int i = 4; i < 6; ++i) fill_EPZS_pattern(p[i], kPatternOfIndex[i][0], 0, 1, p[0]);
  return 0;
}

void release_EPZS_patterns(VideoParams* p_Vid) {
  if (!p_Vid->epzs_patterns) return;
  for (int i = 0; i < EPZS_PATTERNS; ++i) release_EPZSpattern(p_Vid->epzs_patterns[i]);
  free(p_Vid->epzs_patterns);
  // Clearing the pointer makes a second call return at once and lets the slice setup detect the
  // missing table.
  p_Vid->epzs_patterns = nullptr;
}

// ---------------------------------------------------------------------------
// Window sets, thresholds, scales
// ---------------------------------------------------------------------------

namespace {

// Levels of the window sets: m + 1 with m = ((k + 1) >> 1) - 2, 2^k <= range^2.
int window_levels(int search_range) {
  // Squared in 64 bits so a large range cannot overflow. Range 16 gives 256, k = 8, m = 2 and so 3
  // levels. Ranges 0 to 2 give no level at all, and the window sets are then empty.
  const int64_t sq = (int64_t)search_range * search_range;
  int k = 0;
  while (k < 62 && ((int64_t)1 << (k + 1)) <= sq) ++k;
  const int m = ((k + 1) >> 1) - 2;
  return std::max(0, m + 1);
}

}  // namespace

// Each level is a ring of 8 points, with 12 more in the extended set. Range 16 has 3 levels, which
// gives 24 or 60 points.
int EPZS_window_point_count(int search_range, int extended) {
  return (extended ? 20 : 8) * window_levels(search_range);
}

// The set must have been allocated with EPZS_window_point_count for the same range and the same
// extended flag, because the points are written without a bound check.
void build_EPZS_window_predictors(int search_range, EpzsPattern* set, int extended) {
  const int levels = window_levels(search_range);
  int count = 0;
  auto put = [&](int x, int y) {
    set->points[count].dx = (int16_t)x;
    set->points[count].dy = (int16_t)y;
    ++count;
  };
  // Goes from the smallest ring to the largest. Range 16 yields distances 16, 32 and 64 in quarter
  // samples, that is 4, 8 and 16 full samples.
  for (int n = levels - 1; n >= 0; --n) {
    const int d = (4 * search_range) >> n;
    put(d, 0), put(d, d), put(0, d), put(-d, d), put(-d, 0), put(-d, -d), put(0, -d), put(d, -d);
    if (extended) {
      const int h = (12 * d + 4) >> 1;
      put(h, -d), put(h, 0), put(h, d), put(d, h), put(0, h), put(-d, h);
      put(-h, d), put(-h, 0), put(-h, -d), put(-d, -h), put(0, -h), put(d, -h);
    }
  }
  set->point_count = count;
}

void compute_EPZS_thresholds(EpzsState* st, const VideoParams* p_Vid, const InputParams* p_Inp) {
  // Brings the per-sample thresholds to the luma bit depth: factor 1 at 8 bits, 4 at 10 bits.
  const int64_t o = (int64_t)1 << std::max(0, p_Vid->BitDepthY - 8);
  double x = 0;
  // x is the chroma share per luma sample and stays 0 without chroma in the motion cost. The size
  // tests also keep the division away from zero. With 8-bit chroma planes of half width and half
  // height and weight 1, x is 0.25.
  if (p_Inp->ChromaMEEnable && p_Vid->width > 0 && p_Vid->height > 0)
    x = (double)((1 << std::max(0, p_Vid->BitDepthC - 8)) * p_Inp->ChromaMEWeight) *
        ((double)p_Vid->chroma_width * p_Vid->chroma_height) /
        ((double)p_Vid->width * p_Vid->height);
  // Cost allowance for n luma samples plus their chroma share, the latter rounded to nearest. With
  // x = 0.25 and 8-bit luma, n = 256 gives 64 + 256 = 320.
  auto term = [&](int64_t n) { return (int64_t)std::trunc(x * (double)n + 0.5) + o * n; };
  for (int t = 0; t < 8; ++t) {
    // With 8-bit luma, no chroma and scales of 1, type 1 gets a medium threshold of 256 * 32 =
    // 8192, a maximum of 24576 and a minimum of 2048.
    const int64_t n = kBlockSamples[t];
    st->thres_med[t] = saturate(term(n) * p_Inp->EPZSMedThresScale * 32);
    st->thres_max[t] = saturate(term(3 * n) * p_Inp->EPZSMaxThresScale * 32);
    st->thres_min[t] = saturate(term(n / 4) * p_Inp->EPZSMinThresScale * 32);
    st->thres_subpel[t] = saturate(term(n) * p_Inp->EPZSSubPelThresScale * 32);
  }
}

int EPZS_distance_scale(int tb, int td) {
  // Equal POCs would divide by zero, so the vector is left unscaled.
  if (td == 0) return 256;
  // Approximates 256 * tb / td in integers. For tb = 2 and td = 4, tx is 4096 and the result (8192
  // + 32) >> 6 = 128, one half. The clip limits the factor to between -8 and just under 8.
  const int tx = (16384 + std::abs(td / 2)) / td;
  return clip3(-2048, 2047, (tb * tx + 32) >> 6);
}

// ---------------------------------------------------------------------------
// Co-located store
// ---------------------------------------------------------------------------

EpzsColocated* alloc_EPZScolocated(int width, int height, int mbaff) {
  EpzsColocated* c =
      static_cast<EpzsColocated*>(alloc_zeroed(1, sizeof(EpzsColocated), "alloc_EPZScolocated: s"));
  c->mbaff = mbaff;
  c->width = width;
  c->height = height;
  for (int l = 0; l < 2; ++l) {
    // One vector per 4x4 block, with at least one row and column for tiny sizes.
    get_mem2Dmv(&c->frame_mv[l], std::max(1, height / 4), std::max(1, width / 4));
    // Field planes have half the rows of the frame plane. Without mbaff they stay null from the
    // zeroed allocation, and later code tests for that.
    if (mbaff) {
      get_mem2Dmv(&c->top_mv[l], std::max(1, height / 8), std::max(1, width / 4));
      get_mem2Dmv(&c->bottom_mv[l], std::max(1, height / 8), std::max(1, width / 4));
    }
  }
  return c;
}

void release_EPZScolocated(EpzsColocated* c) {
  if (!c) return;
  for (int l = 0; l < 2; ++l) {
    if (c->frame_mv[l]) free_mem2Dmv(c->frame_mv[l]);
    if (c->top_mv[l]) free_mem2Dmv(c->top_mv[l]);
    if (c->bottom_mv[l]) free_mem2Dmv(c->bottom_mv[l]);
  }
  free(c);
}

// ---------------------------------------------------------------------------
// Slice state
// ---------------------------------------------------------------------------

int64_t setup_EPZS_slice_state(Slice* s) {
  VideoParams* p_Vid = s->p_Vid;
  const InputParams* p_Inp = s->p_Inp;
  EpzsState* st = s->epzs_state;
  // The record itself is created elsewhere. This function fills it and release_EPZS_slice_state
  // frees it.
  if (!st) fatal_error("setup_EPZS_slice_state: the slice has no EPZS record", EXIT_INTERNAL);
  int64_t bytes = 0;
  st->p_Vid = p_Vid;
  // The search engine advances the mark before using it, so the first search stamps its positions
  // with 2.
  st->mark = 1;
  compute_EPZS_thresholds(st, p_Vid, p_Inp);

  const int sr = std::max(0, p_Inp->SearchRange);
  st->window_set = alloc_EPZSpattern(EPZS_window_point_count(sr, 0));
  build_EPZS_window_predictors(sr, st->window_set, 0);
  st->extended_window_set = alloc_EPZSpattern(EPZS_window_point_count(sr, 1));
  build_EPZS_window_predictors(sr, st->extended_window_set, 1);
  // Upper bound on the candidates of one search. The 10 covers the zero vector, four neighbours
  // and up to four block type vectors. The spatial memory adds at most 3, the co-located picture
  // at most 9 and the window at most the extended set.
  const int room = 3 * (3 * p_Inp->EPZSTemporal + p_Inp->EPZSSpatialMem) +
                   st->extended_window_set->point_count + 10;
  st->predictors = alloc_EPZSpattern(room);

  const int width = std::max(16, p_Vid->width);
  // Six lists are needed when macroblocks may switch to field coding, because the searches index
  // by list plus a field offset of 2 or 4.
  st->cost_memory_lists = is_mbaff_picture(s) ? 6 : 2;
  st->cost_memory_columns = (width + 16) / 4;
  bytes += get_mem3Ddistblk(&st->cost_memory, st->cost_memory_lists, 7, st->cost_memory_columns);
  if (p_Inp->BiPredMotionEstimation)
    bytes += get_mem3Ddistblk(&st->bipred_cost_memory, st->cost_memory_lists, 7,
                              st->cost_memory_columns);
  int r = sr;
  if (p_Inp->BiPredMotionEstimation == 1) r = std::max(r, p_Inp->BiPredMESearchRange);
  // The window spans 4 * r quarter samples to both sides, which needs 8 * r + 1 cells. For r = 16
  // the side is 132, and the engine derives a reach of (132 - 1) / 2 = 65 from it, enough for 64.
  st->visited_size = 8 * std::max(0, r) + 4;
  bytes += get_mem2Dshort(&st->visited, st->visited_size, st->visited_size);
  if (p_Inp->EPZSSpatialMem) {
    st->vector_memory_refs = std::max(1, p_Vid->max_dpb_frames);
    st->vector_memory_columns = width / 4;
    // Indexed by list, reference, block type, row inside the macroblock and picture column. Four
    // rows are enough because later macroblock rows overwrite earlier ones.
    bytes += get_mem5Dmv(&st->vector_memory, 6, st->vector_memory_refs, 7, 4,
                         st->vector_memory_columns);
  }
  if (p_Inp->EPZSTemporal) {
    // The sequence flag decides on the field planes here. scale_EPZS_colocated_motion fills them
    // for pictures whose own flag is set as well.
    const int mbaff = s->active_sps ? s->active_sps->mb_adaptive_frame_field_flag : 0;
    st->colocated = alloc_EPZScolocated(width, std::max(16, p_Vid->height), mbaff);
  }
  EpzsPattern** patterns = p_Vid->epzs_patterns;
  if (!patterns) fatal_error("setup_EPZS_slice_state: the EPZS patterns are not set up", EXIT_INTERNAL);
  const int pattern = p_Inp->EPZSPattern;
  // A setting outside the table falls back to the diamond.
  st->search_pattern = patterns[pattern >= 0 && pattern < EPZS_PATTERNS ? pattern : 0];
  const int dual = p_Inp->EPZSDualRefinement;
  // Setting 2 selects pattern 1 and so on up to 6. Setting 1 is the diamond, and for 0 the
  // searches skip the second walk and do not use this pointer.
  st->dual_pattern = patterns[dual >= 2 && dual <= 6 ? dual - 1 : 0];
  // Counts what the get_mem calls report; the patterns and the co-located store are not part of
  // the sum.
  return bytes;
}

void release_EPZS_slice_state(Slice* s) {
  EpzsState* st = s->epzs_state;
  if (!st) return;
  // search_pattern and dual_pattern are left alone, since they point into the table that
  // release_EPZS_patterns frees.
  release_EPZSpattern(st->window_set);
  release_EPZSpattern(st->extended_window_set);
  release_EPZSpattern(st->predictors);
  if (st->cost_memory) free_mem3Ddistblk(st->cost_memory);
  if (st->bipred_cost_memory) free_mem3Ddistblk(st->bipred_cost_memory);
  if (st->visited) free_mem2Dshort(st->visited);
  if (st->vector_memory) free_mem5Dmv(st->vector_memory);
  release_EPZScolocated(st->colocated);
  free(st);
  s->epzs_state = nullptr;
}

// ---------------------------------------------------------------------------
// Temporal scales and co-located vectors
// ---------------------------------------------------------------------------

namespace {

// Scale pair of one list-0 entry: for list 0 and for list 1.
struct ScalePair {
  // Factors with 256 as one, applied to the same co-located vector.
  int s0, s1;
};

struct ColocatedSource {
  const StorablePicture* pic;
  const StorablePicture* pic2;  // the second entry of the co-located list
  ScalePair pairs[2][32];       // by entry of list 0: for pic, for pic2
  int list0;                    // index of the group's list 0
  int entries;                  // entries of that list searched for references
};

// Reads temporal_scale of list0, so that table has to be filled first. For POCs 0 (reference), 2
// (current) and 4 (co-located), tb = 2 and td = 4 give sc = 128. With entry 0 as that reference,
// s0 becomes 128 and s1 becomes -128: half the motion back to the reference and half of it
// forward.
void fill_pairs(const Slice* s, const EpzsState* st, ColocatedSource* c, int cur, int list0) {
  const int n = list_size(s, list0);
  for (int j = 0; j < n; ++j) {
    const int tb = clip3(-128, 127, cur - picture_poc(s->listX[list0][j]));
    const StorablePicture* ps[2] = {c->pic, c->pic2};
    for (int k = 0; k < 2; ++k) {
      const int td = clip3(-128, 127, picture_poc(ps[k]) - picture_poc(s->listX[list0][j]));
      const int sc = EPZS_distance_scale(tb, td);
      c->pairs[k][j] = ScalePair{(st->temporal_scale[list0][k][j] * sc + 128) >> 8, sc - 256};
    }
  }
}

// The pair of a co-located block's list-0 reference among the searched
// entries; (256, 0) when it is not there.
ScalePair pair_of(const Slice* s, const ColocatedSource& c, int which, const StorablePicture* ref) {
  // Compares picture pointers, and the first match wins when a picture is listed twice. Without a
  // match the list-0 vector is kept unscaled and the list-1 vector becomes zero.
  for (int j = 0; j < c.entries; ++j)
    if (s->listX[c.list0][j] == ref) return c.pairs[which][j];
  return ScalePair{256, 0};
}

inline bool has_list0_reference(const MotionRecord& m) { return m.ref_idx[0] >= 0 && m.ref_pic[0]; }

// Row and column count 4x4 blocks. The source picture may be absent, without motion records or
// smaller than the store.
inline bool inside(const StorablePicture* p, int y, int x) {
  return p && p->mv_info && y >= 0 && x >= 0 && y < p->size_y / 4 && x < p->size_x / 4;
}

// Co-located vectors of one source into rows of out0, out1. row_of(y, x, p)
// gives the row of p's motion records holding the block's list-0 reference
// and, when another picture holds its vector, that picture and row.
template <typename RowMap>
void fill_from_source(const Slice* s, const ColocatedSource& c, Mv** out0, Mv** out1, int rows,
                      int cols, RowMap row_of, bool halve_frame_blocks) {
  const int l0_size = list_size(s, 0);
  auto fetch = [&](const StorablePicture* p, int y, int x, const MotionRecord** rec, Mv* v) {
    // The row map may leave these defaults alone, in which case reference and vector both come
    // from the block's own row.
    int ref_row = y, mv_row = y;
    const StorablePicture* mv_pic = nullptr;
    row_of(y, x, p, &ref_row, &mv_row, &mv_pic);
    if (!inside(p, ref_row, x)) return false;
    *rec = &p->mv_info[ref_row][x];
    *v = (*rec)->mv[0];
    // The record still supplies the reference, while a separate field picture supplies just the
    // vector.
    if (mv_pic && inside(mv_pic, mv_row, x)) *v = mv_pic->mv_info[mv_row][x].mv[0];
    return true;
  };
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // Zeroed first, so that each later continue leaves a usable zero vector instead of the value
      // of an earlier picture.
      out0[y][x] = out1[y][x] = Mv{0, 0};
      const MotionRecord* rec = nullptr;
      Mv v{0, 0};
      if (!fetch(c.pic, y, x, &rec, &v)) continue;
      int which = 0;
      // Intra blocks and blocks with list-1 motion alone give nothing usable, so the second entry
      // of the co-located list is tried at the same position.
      if (!has_list0_reference(*rec) && l0_size >= 2 && c.pic2) {
        which = 1;
        if (!fetch(c.pic2, y, x, &rec, &v)) continue;
      }
      if (!has_list0_reference(*rec)) continue;
      const ScalePair sp = pair_of(s, c, which, rec->ref_pic[0]);
      out0[y][x] = scale_vector(v, sp.s0);
      out1[y][x] = scale_vector(v, sp.s1);
      // The field planes hold motion in field lines, so vertical parts of frame blocks are halved
      // with rounding: 5 becomes 3 and -3 becomes -1.
      if (halve_frame_blocks && !rec->field_motion) {
        out0[y][x].mv_y = (int16_t)((out0[y][x].mv_y + 1) >> 1);
        out1[y][x].mv_y = (int16_t)((out1[y][x].mv_y + 1) >> 1);
      }
    }
}

}  // namespace

// Must run once the slice's lists and the picture being coded are set and before its searches,
// since these read both the scales and the co-located planes.
void scale_EPZS_colocated_motion(Slice* s) {
  EpzsState* st = s->epzs_state;
  if (!st) return;
  const VideoParams* p_Vid = s->p_Vid;
  const StorablePicture* recon = p_Vid->recon_picture;
  const bool mbaff = is_mbaff_picture(s);
  const int lists = 2 + (mbaff ? 4 : 0);
  for (int l = 0; l < lists; ++l) {
    const int n = list_size(s, l);
    const int cur = current_poc(recon, l);
    for (int k = 0; k < n; ++k) {
      const int tb = clip3(-128, 127, cur - picture_poc(s->listX[l][k]));
      for (int j = 0; j < n; ++j) {
        const int td = clip3(-128, 127, cur - picture_poc(s->listX[l][j]));
        // Turns a vector pointing to entry j into one pointing to entry k. With the current POC at
        // 8 and entries at 6 and 4, [1][0] has tb = 4 and td = 2 and gives 512, twice the length.
        st->temporal_scale[l][k][j] = EPZS_distance_scale(tb, td);
      }
    }
  }
  EpzsColocated* co = st->colocated;
  // The scales are filled even when this returns, because the spatial and block type predictors
  // use them without the co-located store.
  if (!s->p_Inp->EPZSTemporal || !co || !recon) return;

  // B slices take the co-located picture from list 1, other slices from list 0.
  const int col_list = s->slice_type == B_SLICE ? 1 : 0;
  const int rows = co->height / 4, cols = co->width / 4;
  const bool frame_only = !s->active_sps || s->active_sps->frame_mbs_only_flag;
  const int structure = s->structure;
  const int active0 = std::max(0, (int)s->num_ref_idx_active[0]);

  // Group 0 stands for the frame lists, 1 for the top field and 2 for the bottom field. With a
  // single list entry pic2 repeats pic. The limit doubles for the field groups because one frame
  // reference yields two fields.
  auto source_of = [&](int group, ColocatedSource* c) {
    const int list0 = 2 * group, col = 2 * group + col_list;
    c->list0 = list0;
    c->pic = list_size(s, col) > 0 ? s->listX[col][0] : nullptr;
    c->pic2 = list_size(s, col) > 1 ? s->listX[col][1] : c->pic;
    const int limit = group == 0 ? active0 : 2 * active0;
    c->entries = std::min(list_size(s, list0), limit);
  };

  // Clearing before the test for a co-located picture keeps vectors of an earlier picture from
  // being reused when there is none.
  for (int l = 0; l < 2; ++l)
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) co->frame_mv[l][y][x] = Mv{0, 0};

  ColocatedSource c0{};
  source_of(0, &c0);
  if (!c0.pic) return;
  // When coding a field and the co-located entry is the opposite field of a coded frame, the field
  // of the same parity is taken instead and the other becomes the fallback.
  if (!frame_only && structure != FRAME && c0.pic->structure != structure && c0.pic->coded_frame &&
      c0.pic->frame) {
    const StorablePicture* f = c0.pic->frame;
    c0.pic = structure == TOP_FIELD ? f->top_field : f->bottom_field;
    c0.pic2 = structure == TOP_FIELD ? f->bottom_field : f->top_field;
  }
  // Has to follow the swap above, since the POCs of pic and pic2 enter the scales.
  fill_pairs(s, st, &c0, current_poc(recon, 0), 0);

  const int cur = recon->poc;
  if (frame_only || structure != FRAME) {
    fill_from_source(s, c0, co->frame_mv[0], co->frame_mv[1], rows, cols,
                     [](int, int, const StorablePicture*, int*, int*, const StorablePicture**) {},
                     false);
  } else {
    // Frame pictures of a sequence with field coding: field-coded source
    // blocks read the nearer field.
    fill_from_source(
        s, c0, co->frame_mv[0], co->frame_mv[1], rows, cols,
        [cur](int y, int x, const StorablePicture* p, int* rr, int* mr, const StorablePicture** mp) {
          // Frame-coded blocks keep the default rows and no separate vector picture.
          if (!inside(p, y, x) || !p->mv_info[y][x].field_motion) return;
          *rr = (y >> 1) + 4 * (y >> 3);
          *mr = y >> 1;
          const StorablePicture* top = p->top_field;
          const StorablePicture* bottom = p->bottom_field;
          if (top && bottom)
            *mp = std::abs(cur - top->poc) < std::abs(cur - bottom->poc) ? top : bottom;
        },
        false);
  }
  if (mbaff && co->top_mv[0]) {
    // Repeats the steps for the field lists, with the POC of the matching field as the current
    // one.
    for (int g = 1; g <= 2; ++g) {
      ColocatedSource cg{};
      source_of(g, &cg);
      if (!cg.pic) continue;
      fill_pairs(s, st, &cg, current_poc(recon, 2 * g), 2 * g);
      Mv*** out = g == 1 ? co->top_mv : co->bottom_mv;
      fill_from_source(s, cg, out[0], out[1], co->height / 8, cols,
                       [](int, int, const StorablePicture*, int*, int*, const StorablePicture**) {},
                       true);
    }
  }
  // Vertical components between field and frame motion.
  if (!frame_only && c0.pic->mv_info) {
    const StorablePicture* src = c0.pic;
    for (int y = 0; y < rows && y < src->size_y / 4; ++y)
      for (int x = 0; x < cols && x < src->size_x / 4; ++x) {
        const bool field_coded = src->mv_info[y][x].field_motion != 0;
        for (int l = 0; l < 2; ++l) {
          Mv& v = co->frame_mv[l][y][x];
          if (structure == FRAME && field_coded)
            v.mv_y = (int16_t)clip3(-32768, 32767, 2 * v.mv_y);
          else if (structure != FRAME && !field_coded)
            v.mv_y = (int16_t)((v.mv_y + 1) >> 1);
        }
      }
  }
}

// ---------------------------------------------------------------------------
// Settings lines
// ---------------------------------------------------------------------------

void print_EPZS_settings(InputParams* p_Inp, FILE* out, int narrow) {
  // Values outside a name table show entry 0, so a bad index cannot read past the array.
  auto pick = [](int v, int n) { return v >= 0 && v < n ? v : 0; };
  const char* labels[8][2] = {
      {" EPZS Pattern                      : ", " EPZS Pattern                 : "},
      {" EPZS Dual Pattern                 : ", " EPZS Dual Pattern            : "},
      {" EPZS Fixed Predictors             : ", " EPZS Fixed Predictors        : "},
      {" EPZS Temporal Predictors          : ", " EPZS Temporal Predictors     : "},
      {" EPZS Spatial Predictors           : ", " EPZS Spatial Predictors      : "},
      {" EPZS Threshold Multipliers        : ", " EPZS Threshold Multipliers   : "},
      {" EPZS Subpel ME                    : ", " EPZS Subpel ME               : "},
      {" EPZS Subpel ME BiPred             : ", " EPZS Subpel ME BiPred        : "},
  };
  // Chooses between two widths of the same labels so the colons line up with the rest of the
  // report.
  const int f = narrow ? 1 : 0;
  fprintf(out, "%s%s\n", labels[0][f], kPatternNames[pick(p_Inp->EPZSPattern, EPZS_PATTERNS)]);
  fprintf(out, "%s%s\n", labels[1][f], kDualNames[pick(p_Inp->EPZSDualRefinement, 7)]);
  fprintf(out, "%s%s\n", labels[2][f], kFixedNames[pick(p_Inp->EPZSFixedPredictors, 3)]);
  fprintf(out, "%s%s\n", labels[3][f], kOnOff[p_Inp->EPZSTemporal ? 1 : 0]);
  fprintf(out, "%s%s\n", labels[4][f], kOnOff[p_Inp->EPZSSpatialMem ? 1 : 0]);
  // The order printed is medium, minimum, maximum, not ascending.
  fprintf(out, "%s(%d %d %d)\n", labels[5][f], p_Inp->EPZSMedThresScale, p_Inp->EPZSMinThresScale,
          p_Inp->EPZSMaxThresScale);
  fprintf(out, "%s%s\n", labels[6][f], kSubpelNames[p_Inp->EPZSSubPelME ? 1 : 0]);
  fprintf(out, "%s%s\n", labels[7][f], kSubpelNames[p_Inp->EPZSSubPelMEBiPred ? 1 : 0]);
}
