// EPZS motion search (SearchMode 3): point patterns of a component, the
// per-slice state (thresholds, temporal scales, visit map, predictor list,
// window sets, cost and vector memories, co-located vectors), the integer
// searches and the sub-sample refinements.
#pragma once

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "macroblock.h"
#include "zartypes.h"

struct VideoParams;
struct InputParams;
struct Slice;
struct Macroblock;
struct BlockSearchContext;

// A pattern point (offset in quarter samples and where the next iteration
// resumes when it wins) or a predictor-list entry (the vector in dx, dy).
struct EpzsPoint {
  int16_t dx, dy;
  int32_t resume_index;
  int32_t resume_count;
};

struct EpzsPattern {
  int32_t point_count;
  EpzsPoint* points;
  int32_t ends_walk;    // 1: the walk ends when this pattern stops moving
  int32_t single_pass;  // loaded on a switch to this pattern: one pass, no centre moves
  EpzsPattern* follow_pattern;
};

constexpr int EPZS_PATTERNS = 6;

// Co-located vectors per 4x4 block, per list (field arrays only in MBAFF).
struct EpzsColocated {
  int32_t mbaff;
  int32_t width, height;  // luma samples
  Mv** frame_mv[2];       // [height / 4][width / 4]
  Mv** top_mv[2];         // [height / 8][width / 4]
  Mv** bottom_mv[2];
};

struct EpzsState {
  VideoParams* p_Vid;
  int16_t mark;  // visit stamp of the current search
  int32_t thres_med[8], thres_max[8], thres_min[8], thres_subpel[8];
  int32_t temporal_scale[6][32][32];  // 1/256 units: [list][target ref][source ref]
  int16_t** visited;                  // [visited_size][visited_size]
  int32_t visited_size;
  Mv***** vector_memory;  // [6][refs][7][4][width / 4]; EPZSSpatialMem only
  int32_t vector_memory_refs;
  int32_t vector_memory_columns;
  distblk*** cost_memory;         // [lists][7][(width + 16) / 4]
  distblk*** bipred_cost_memory;  // same shape; BiPredMotionEstimation only
  int32_t cost_memory_lists;
  int32_t cost_memory_columns;
  EpzsPattern* search_pattern;
  EpzsPattern* dual_pattern;
  EpzsPattern* predictors;
  EpzsPattern* window_set;
  EpzsPattern* extended_window_set;
  EpzsColocated* colocated;  // EPZSTemporal only
};

// --- Patterns and slice state ---
int64_t init_EPZS_patterns(VideoParams* p_Vid);
void release_EPZS_patterns(VideoParams* p_Vid);
EpzsPattern* alloc_EPZSpattern(int point_count);
void release_EPZSpattern(EpzsPattern* pattern);
void fill_EPZS_pattern(EpzsPattern* pattern, int row, int ends_walk, int single_pass,
                       EpzsPattern* follow_pattern);
EpzsColocated* alloc_EPZScolocated(int width, int height, int mbaff);
void release_EPZScolocated(EpzsColocated* store);
void build_EPZS_window_predictors(int search_range, EpzsPattern* set, int extended);
int64_t setup_EPZS_slice_state(Slice* slice);
void scale_EPZS_colocated_motion(Slice* slice);
void release_EPZS_slice_state(Slice* slice);
// narrow: 1 the statistics-file form, 0 the banner form.
void print_EPZS_settings(InputParams* p_Inp, FILE* out, int narrow);

// Points a window set can hold for a search range (extended or not).
int EPZS_window_point_count(int search_range, int extended);
// The thresholds of the state for the component's settings (64-bit
// products, saturated).
void compute_EPZS_thresholds(EpzsState* state, const VideoParams* p_Vid, const InputParams* p_Inp);
// (16384 + |td / 2|) / td applied to tb, clipped; 256 for td 0.
int EPZS_distance_scale(int tb, int td);
// The stop threshold from the cost memory row of the block's list and type.
distblk compute_EPZS_stop_threshold(const EpzsState* state, const distblk* memory_row,
                                    const BlockSearchContext* bsc, int64_t lambda2);

// --- Integer searches ---
// The driver installs them as the Macroblock members of the same types.
std::remove_pointer_t<IntegerSearchFn> search_EPZS_integer, search_EPZS_integer_sub8x8,
    search_EPZS_grid, search_EPZS_grid_sub8x8;
std::remove_pointer_t<BipredIntegerSearchFn> search_EPZS_integer_bipred, search_EPZS_grid_bipred;

// --- Sub-sample refinements ---
distblk refine_EPZS_subpel(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc,
                           distblk min_cost, const int* lambdas);
distblk refine_EPZS_subpel_bipred(Macroblock* mb, BlockSearchContext* bsc, int list,
                                  const Mv* pred_search, const Mv* pred_fixed, Mv* mv_search,
                                  const Mv* mv_fixed, distblk min_cost, const int* lambdas);
