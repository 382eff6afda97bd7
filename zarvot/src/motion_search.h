// Interfaces of motion estimation and motion-compensated prediction: module
// set-up, fast-search states, sub-sample planes and chroma block fetches.
#pragma once

#include <cstdint>
#include <cstdio>

#include "epzs.h"
#include "mv_prediction.h"
#include "zartypes.h"

struct VideoParams;
struct InputParams;
struct Slice;
struct Macroblock;

// Search-mode states (umhex.h); init_global_buffers allocates the records,
// the search modules their arrays.
struct UmhexState;
struct SmpUmhexState;

// How far a search may move from its centre, in quarter samples (min_x and
// min_y are negative offsets, max_x and max_y positive ones).
struct SearchWindow {
  int32_t min_x, max_x, min_y, max_y;
};

struct BlockSearchContext;

// Fast full search tables of both lists and every reference index up to
// refs (max_dpb_frames at start-up). Per (list, ref) pair (index
// list * refs + ref): the table is filled for the macroblock, the window
// centre (relative; absolute x, y in search_center_padded), the spiral
// index of the zero vector (-1 when outside the window) and the window half
// width in full samples. BlockSAD holds, per pair, block type 1..7 and
// block 0..15 (index of its top-left 4x4 block, 4 x row + column), the
// 32-bit distortion at each of `positions` spiral positions.
struct FastFullSearchState {
  int32_t* search_setup_done;
  Mv* search_center;
  int32_t* search_center_padded;
  int32_t* pos_00;
  uint32_t* BlockSAD;
  int32_t* max_search_range;
  int32_t refs;
  int32_t positions;
};

// Block-matching costs (32 x distortion). Positions are absolute in the
// picture, in quarter samples; a cost whose running value passes the budget
// returns the budget.
typedef distblk (*SingleRefCostFn)(StorablePicture* ref, BlockSearchContext* bsc, distblk budget,
                                   int pos_x, int pos_y);
typedef distblk (*BipredCostFn)(StorablePicture* ref_search, StorablePicture* ref_fixed,
                                BlockSearchContext* bsc, distblk budget, int pos_x, int pos_y,
                                int fixed_x, int fixed_y);
// Mode-decision distortion of a ready 4x4 or 8x8 difference block (row after
// row); the budget is not used.
typedef distblk (*MdDistortionFn)(const int16_t* diff, distblk budget);

// One block search of one list and reference (on the caller's stack).
struct BlockSearchContext {
  VideoParams* p_Vid;
  int32_t pos_qpel_x, pos_qpel_y;  // block position in the picture, quarter samples
  int16_t block_type;              // 1..7
  int16_t block_width, block_height;
  int16_t chroma_block_width, chroma_block_height;
  int16_t mb_block_x, mb_block_y;  // block origin in the macroblock, 4x4 units
  int32_t pic_pos_x, pic_pos_y;    // luma samples
  int32_t pic_block_x, pic_block_y;
  int32_t chroma_pos_x, chroma_pos_y;
  int8_t search_list;
  int8_t search_ref;
  Mv search_mv[2];                    // per list: the centre, then the best vector
  MvpNeighbour block_neighbours[3];  // A, B, C (C replaced by D when unavailable)
  Slice* currSlice;
  SearchWindow search_window;
  imgpel orig_block[3][256];  // luma, then Cb and Cr with chroma; row after row
  int32_t use_chroma;
  int32_t chroma_weight;
  int32_t use_weights;
  int32_t transform_8x8_check;
  int16_t wp_weight[3], wp_offset[3];  // luma, Cb, Cr
  int16_t bi_weight_search, bi_weight_fixed, bi_offset;
  int16_t bi_weight_search_cr[2], bi_weight_fixed_cr[2], bi_offset_cr[2];
  int32_t hpel_candidates, qpel_candidates;
  int32_t bipred_iteration;
  SingleRefCostFn cost_single[3];  // full, half, quarter sample
  BipredCostFn cost_bipred[3];
};

// Chroma block fetch: destination of 16 samples, block position in chroma
// samples relative to the macroblock, the vector rows of the block mode in use,
// the reference picture and the chroma component.
typedef void (*FetchChromaBlockFn)(Macroblock* mb, imgpel* dst, int block_x, int block_y,
                                   Mv** mv_rows, StorablePicture* ref, int component);

// --- Module set-up and release ---
void Init_Motion_Search_Module(VideoParams* p_Vid, InputParams* p_Inp);
void free_motion_search_module(VideoParams* p_Vid, InputParams* p_Inp);
// Per macroblock: the four search members by SearchMode, and the fast full
// search's per-macroblock flags.
void install_motion_search_fns(Macroblock* mb);
void reset_fast_full_search_flags(VideoParams* p_Vid);

// --- Vector limits of the level (quarter, half, full sample pairs) ---
void update_mv_limits(VideoParams* p_Vid, int field);
void clip_mv_to_range(const VideoParams* p_Vid, int margin, Mv* v, int unit);
int is_mv_out_of_range(const VideoParams* p_Vid, const Mv* v);

// Bit length of a signed Exp-Golomb vector-difference component from the
// centred table, the difference held to +-mvd_limit.
inline int mv_bits_at(const int* mvbits, int mvd_limit, int d) {
  return mvbits[d < -mvd_limit ? -mvd_limit : (d > mvd_limit ? mvd_limit : d)];
}
int mv_bits(const VideoParams* p_Vid, int d);

// --- Block searches ---
void search_partition_motion(Macroblock* mb, int block_type, int block,
                             const int* motion_lambdas_q5);
void search_partition8x8_motion(Macroblock* mb, int block_type, int block8x8,
                                const int* motion_lambdas_q5);
distblk search_block_motion(Macroblock* mb, BlockSearchContext* bsc, int x, int y,
                            const int* motion_lambdas_q5);
void init_block_search_context(Macroblock* mb, BlockSearchContext* bsc, int block_type, int list,
                               int ref, int mb_block_x, int mb_block_y);
void free_block_search_context(BlockSearchContext* bsc);
void load_source_block(VideoParams* p_Vid, BlockSearchContext* bsc);
void load_block_search_weights(Slice* slice, BlockSearchContext* bsc, int with_chroma,
                               int list_index, int ref);
void clamp_search_center(const VideoParams* p_Vid, Mv original_centre, Mv* centre,
                         BlockSearchContext* bsc);
void store_block_motion(Macroblock* mb, MotionRecord** motion, Mv v, int list, int ref,
                        int width4, int height4, int row4, int column4);
// The window of a reference for a block type by RestrictSearchRange.
SearchWindow reference_search_window(const VideoParams* p_Vid, const InputParams* p_Inp, int ref,
                                     int block_type);

// Integer searches and sub-sample refinements (installed per macroblock).
distblk search_full_integer(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc,
                            distblk min_cost, int lambda);
distblk refine_subpel_spiral(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc,
                             distblk min_cost, const int* lambdas);

// Bi-predictive searches: the vector of the searched list moves, the other
// list's vector stays fixed (its reference is entry 0 of that list). Every
// search mode's integer form takes exactly these arguments (the macroblock's
// bipred_integer_search member): macroblock, searched list, predictors of
// the searched and the fixed list, searched vector (in: centre, out: best),
// fixed vector, context, range (quarter samples, (range >> 2) full samples
// to each side), budget and lambda.
distblk search_full_integer_bipred(Macroblock* mb, int list, const Mv* pred_search,
                                   const Mv* pred_fixed, Mv* mv_search, const Mv* mv_fixed,
                                   BlockSearchContext* bsc, int range, distblk min_cost,
                                   int lambda);
distblk refine_subpel_spiral_bipred(Macroblock* mb, BlockSearchContext* bsc, int list,
                                    const Mv* pred_search, const Mv* pred_fixed, Mv* mv_search,
                                    const Mv* mv_fixed, distblk min_cost, const int* lambdas);
// True where the bi-predictive search runs for a block type (1 16x16, 2
// 16x8, 3 8x16, 4 8x8): B slices with BiPredMotionEstimation and the block
// type's BiPredSearch key on.
bool bipred_search_for(const Macroblock* mb, int block_type);
// Entry ref of reference list `list` of the macroblock (its field lists in
// MBAFF field macroblocks); a missing picture ends with exit 600.
StorablePicture* search_reference(const Macroblock* mb, int list, int ref);
// The iterative two-list search of a block just searched in one list with
// reference 0 (pred: that search's predictor; x, y: block offset in the
// macroblock, samples); fills the slice's bipred_mv set of the block.
distblk search_block_bipred(Macroblock* mb, BlockSearchContext* bsc, const Mv* pred, int x, int y,
                            const int* motion_lambdas_q5);
// Bi-predictive weights of a searched list (the other list fixed).
void load_bipred_search_weights(Slice* slice, BlockSearchContext* bsc, int with_chroma,
                                int searched_list, int list_offset, int ref);

// Fast full search (SearchMode 0).
void InitializeFastFullIntegerSearch(VideoParams* p_Vid, InputParams* p_Inp);
void release_fast_full_search(VideoParams* p_Vid);
void compute_fast_full_sads(Macroblock* mb, BlockSearchContext* bsc, int list);
void sum_fast_full_block_sads(FastFullSearchState* state, int list, int ref, int positions);
distblk search_fast_full_integer(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc,
                                 distblk min_cost, int lambda);

// Partition costs: start_sum plus the vector-difference bits of the blocks
// of a rectangle (4x4 units, stepping by the block size); bi-prediction of
// a partition from the best single-list vectors of both lists (lambda x bits
// plus the mode-decision distortion).
int mv_bits_cost_of_block(Macroblock* mb, Mv** vectors, int list, int ref, int row4, int column4,
                          int rows4, int step_y4, int columns4, int step_x4, int start_sum);
distblk cost_of_bipred_block(Macroblock* mb, int block_type, int block, const int8_t refs[2],
                             int lambda);
// The same from the bi-predictive search vectors of bipred_mv[set] with
// references ref_l0 and ref_l1.
distblk cost_of_bipred_search_block(Macroblock* mb, int block_type, int block, int ref_l0,
                                    int ref_l1, int lambda, int set);

// --- Block-matching costs ---
distblk me_sad_single(StorablePicture* ref, BlockSearchContext* bsc, distblk budget, int x, int y);
distblk me_sad_single_wp(StorablePicture* ref, BlockSearchContext* bsc, distblk budget, int x,
                         int y);
distblk me_sse_single(StorablePicture* ref, BlockSearchContext* bsc, distblk budget, int x, int y);
distblk me_sse_single_wp(StorablePicture* ref, BlockSearchContext* bsc, distblk budget, int x,
                         int y);
distblk me_satd_single(StorablePicture* ref, BlockSearchContext* bsc, distblk budget, int x,
                       int y);
distblk me_satd_single_wp(StorablePicture* ref, BlockSearchContext* bsc, distblk budget, int x,
                          int y);
distblk me_dc_removed_sad(StorablePicture* ref, BlockSearchContext* bsc, distblk budget, int x,
                          int y);
distblk me_sad_bipred(StorablePicture* ref_search, StorablePicture* ref_fixed,
                      BlockSearchContext* bsc, distblk budget, int x, int y, int fx, int fy);
distblk me_sad_bipred_wp(StorablePicture* ref_search, StorablePicture* ref_fixed,
                         BlockSearchContext* bsc, distblk budget, int x, int y, int fx, int fy);
distblk me_sse_bipred(StorablePicture* ref_search, StorablePicture* ref_fixed,
                      BlockSearchContext* bsc, distblk budget, int x, int y, int fx, int fy);
distblk me_sse_bipred_wp(StorablePicture* ref_search, StorablePicture* ref_fixed,
                         BlockSearchContext* bsc, distblk budget, int x, int y, int fx, int fy);
distblk me_satd_bipred(StorablePicture* ref_search, StorablePicture* ref_fixed,
                       BlockSearchContext* bsc, distblk budget, int x, int y, int fx, int fy);
distblk me_satd_bipred_wp(StorablePicture* ref_search, StorablePicture* ref_fixed,
                          BlockSearchContext* bsc, distblk budget, int x, int y, int fx, int fy);

// Hadamard sums of a 4x4 / 8x8 difference block (row after row).
int satd_4x4(const int16_t* diff);
int satd_8x8(const int16_t* diff);
distblk md_sad_4x4(const int16_t* diff, distblk budget);
distblk md_sse_4x4(const int16_t* diff, distblk budget);
distblk md_satd_4x4(const int16_t* diff, distblk budget);
distblk md_sad_8x8(const int16_t* diff, distblk budget);
distblk md_sse_8x8(const int16_t* diff, distblk budget);
distblk md_satd_8x8(const int16_t* diff, distblk budget);
void install_md_block_distortion(VideoParams* p_Vid, const InputParams* p_Inp);

// --- Sub-sample planes and prediction ---
void build_luma_subpel_planes(VideoParams* p_Vid, StorablePicture* picture);
void build_chroma_subpel_planes(VideoParams* p_Vid, StorablePicture* picture);
void fetch_chroma_block_interpolated(Macroblock* mb, imgpel* dst, int block_x, int block_y,
                                     Mv** mv_rows, StorablePicture* ref, int component);
void fetch_chroma_block_from_planes(Macroblock* mb, imgpel* dst, int block_x, int block_y,
                                    Mv** mv_rows, StorablePicture* ref, int component);
