// Motion search frame: start-up tables, the search members of a macroblock,
// the vector limits of the level, and the drivers that search one
// partition type over every list and reference.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "direct_mv.h"
#include "epzs.h"
#include "fatal.h"
#include "global.h"
#include "level_limits.h"
#include "mb_access.h"
#include "mb_layer.h"
#include "memalloc.h"
#include "motion_search.h"
#include "slice.h"
#include "timing.h"
#include "rdoq.h"
#include "umhex.h"
#include "exit_codes.h"

namespace {

// Block geometry by block type (type 0 has the geometry of type 1).
constexpr int kBlockWidth[8] = {16, 16, 16, 8, 8, 8, 4, 4};
// Width and height are read together, so type 2 is 16x8, type 3 is 8x16, type 5 is 8x4 and type 6
// is 4x8. Both tables must keep the same order.
constexpr int kBlockHeight[8] = {16, 16, 8, 16, 8, 4, 8, 4};

// The zero fill matters for the spiral tables: their entry 0 is never written afterwards and
// serves as the zero vector.
Mv* alloc_mv_table(int n, const char* label) {
  return static_cast<Mv*>(alloc_zeroed((size_t)n, sizeof(Mv), label));
}

// Null when there is no reconstructed picture yet; store_block_motion then returns without
// writing.
inline MotionRecord** motion_records_of(const Macroblock* mb) {
  const StorablePicture* picture = mb->p_Vid->recon_picture;
  return picture ? picture->mv_info : nullptr;
}


// Exp-Golomb length of an unsigned value.
int ue_bits(int64_t v) {
  // The loop counts how often v + 1 can be halved, which gives the prefix length n, and the code
  // takes 2n + 1 bits. For v = 0 that is 1 bit; for v = 3, x runs 4, 2, 1, so n = 2 and the length
  // is 5.
  int n = 0;
  for (int64_t x = v + 1; x > 1; x >>= 1) ++n;
  return 2 * n + 1;
}

// The EPZS integer search of a block type (SearchMode 3).
IntegerSearchFn epzs_integer_search_for(const InputParams* p_Inp, int block_type) {
  // Types 5 to 7 are the blocks smaller than 8x8 and have their own search functions. Both
  // partition drivers install the result before their loops, replacing the general choice made by
  // install_motion_search_fns.
  if (block_type > 4) return p_Inp->EPZSSubPelGrid ? search_EPZS_grid_sub8x8 : search_EPZS_integer_sub8x8;
  return p_Inp->EPZSSubPelGrid ? search_EPZS_grid : search_EPZS_integer;
}

// The EPZS cost memory of the block's list, type and column.
distblk epzs_distortion_memory(const Macroblock* mb, const BlockSearchContext* bsc) {
  const EpzsState* st = mb->cur_slice->epzs_state;
  const int l = bsc->search_list + mb->field_list_offset;
  // The list index includes the field offset, so a field macroblock can ask for a list beyond
  // those the memory was built for; that ends the run instead of reading out of bounds.
  if (!st || !st->cost_memory || l >= st->cost_memory_lists)
    fatal_error("motion search: the slice has no EPZS cost memory", EXIT_INTERNAL);
  const int col = std::clamp((int)bsc->pic_block_x, 0, st->cost_memory_columns - 1);
  return st->cost_memory[l][bsc->block_type - 1][col];
}

// Window, vector stores and source copy of one partition search.
void set_block_position(Macroblock* mb, BlockSearchContext* bsc, int mb_block_x, int mb_block_y) {
  // Derives every position of the block from its 4x4 offset in the macroblock. With luma_x = 32
  // and mb_block_x = 2 the block starts at sample 40, which is 4x4 column 10, quarter-sample
  // position 160 and, with chroma of half width, chroma sample 20. The source copy and the cost
  // functions rely on these, so call it again whenever the block moves.
  const VideoParams* p_Vid = mb->p_Vid;
  bsc->mb_block_x = (int16_t)mb_block_x;
  bsc->mb_block_y = (int16_t)mb_block_y;
  bsc->pic_pos_x = mb->luma_x + 4 * mb_block_x;
  bsc->pic_pos_y = mb->src_luma_row + 4 * mb_block_y;
  bsc->pic_block_x = bsc->pic_pos_x >> 2;
  bsc->pic_block_y = bsc->pic_pos_y >> 2;
  bsc->pos_qpel_x = bsc->pic_pos_x * 4;
  bsc->pos_qpel_y = bsc->pic_pos_y * 4;
  const int sx = p_Vid->MbWidthC == 16 ? 0 : 1, sy = p_Vid->MbHeightC == 16 ? 0 : 1;
  bsc->chroma_pos_x = bsc->pic_pos_x >> sx;
  bsc->chroma_pos_y = bsc->pic_pos_y >> sy;
}

void begin_timer(TimerTicks* t) { read_timer(t); }
void end_timer(VideoParams* p_Vid, const TimerTicks& start) {
  TimerTicks end;
  read_timer(&end);
  // One elapsed time goes into two sums, the running total and the one of the picture. Every
  // return path of the partition drivers has to pass here, or its time is lost.
  const TimerTicks d = timer_elapsed(start, end);
  p_Vid->me_time += d;
  p_Vid->me_time_picture += d;
}

}  // namespace

StorablePicture* search_reference(const Macroblock* mb, int list, int ref) {
  const Slice* s = mb->cur_slice;
  const int l = mb->field_list_offset + list;
  // The index ranges are tested before the pointers, because the later tests already read listX
  // with these indices.
  if (l < 0 || l >= NUM_SLICE_LISTS || ref < 0 || ref >= MAX_SLICE_LIST_ENTRIES || !s->listX[l] ||
      !s->listX[l][ref]) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "motion search: no reference picture (list %d, reference index %d)", l, ref);
    fatal_error(fatal_message_buffer, EXIT_INTERNAL);
  }
  return s->listX[l][ref];
}

bool bipred_search_for(const Macroblock* mb, int block_type) {
  const InputParams* p_Inp = mb->p_Inp;
  // Slice type and the general switch come first, so the keys of the block types have no effect
  // outside B slices. Types 5 to 7 fall to the default and are never searched bi-predictively.
  if (mb->cur_slice->slice_type != B_SLICE || !p_Inp->BiPredMotionEstimation) return false;
  switch (block_type) {
    case 1:
      return p_Inp->BiPredSearch16x16 != 0;
    case 2:
      return p_Inp->BiPredSearch16x8 != 0;
    case 3:
      return p_Inp->BiPredSearch8x16 != 0;
    case 4:
      return p_Inp->BiPredSearch8x8 != 0;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

int mv_bits(const VideoParams* p_Vid, int d) { return mv_bits_at(p_Vid->mvbits, p_Vid->mvd_limit, d); }

// Builds the tables in dependency order: the vector-difference limit fixes the size of mvbits, and
// the search range fixes the length of the spirals. The fast full search is set up last, after the
// spirals and cost functions exist.
void Init_Motion_Search_Module(VideoParams* p_Vid, InputParams* p_Inp) {
  const int sr = std::max(0, p_Inp->SearchRange);
  const int n_refs = std::max(0, p_Vid->max_dpb_frames);
  // A square of 2 x range + 1 positions per side, but at least 9, since the first ring is written
  // even for a range of 0 and would otherwise overrun the tables.
  const int positions = std::max(9, (2 * sr + 1) * (2 * sr + 1));
  // The small addend keeps a logarithm that comes out just under a whole number from being floored
  // one too low. With up to 15 references the result is 1 + 2 x 4 = 9, which gives 31 entries in
  // refbits.
  const int max_ref_bits =
      1 + 2 * (int)std::floor(std::log((double)std::max(16, n_refs + 1)) / std::log(2.0) + 1e-10);
  const int refbits_size = (1 << ((max_ref_bits >> 1) + 1)) - 1;
  // Sizes the difference table from the search range. For a range of 32, 8 x 32 + 13 = 269 needs 9
  // bits rounded up, so max_mv_bits is 21 and the limit is 2^10 - 1 = 1023.
  const int max_mv_bits =
      3 + 2 * (int)std::ceil(std::log(8.0 * sr + 13) / std::log(2.0) + 1e-10);
  int limit = (1 << (max_mv_bits >> 1)) - 1;
  // The configured limits are in full samples, hence the factor 4 to reach quarter samples. A
  // limit of 512 raises a table limit of 1023 to 2048.
  if (p_Inp->UseMVLimits)
    limit = std::max(limit, 4 * std::max(p_Inp->SetMVXLimit, p_Inp->SetMVYLimit));
  p_Vid->mvd_limit = limit;

  p_Vid->spiral_length = positions;
  p_Vid->spiral_search = alloc_mv_table(positions, "Init_Motion_Search_Module: p_Vid->spiral_search");
  p_Vid->spiral_hpel_search =
      alloc_mv_table(positions, "Init_Motion_Search_Module: p_Vid->spiral_hpel_search");
  p_Vid->spiral_qpel_search =
      alloc_mv_table(positions, "Init_Motion_Search_Module: p_Vid->spiral_qpel_search");
  // The table has limit entries for negative differences, one for zero and limit for positive
  // ones. Both signs can share a value: +3 maps to code number 5 and -3 to 6, and both take 5
  // bits.
  int* mvbits = static_cast<int*>(
      alloc_zeroed((size_t)(2 * limit + 1), sizeof(int), "Init_Motion_Search_Module: p_Vid->mvbits"));
  // The stored pointer aims at the middle of the allocation, so a signed difference indexes it
  // directly. To release it, mvd_limit must be subtracted again, so that member may not change
  // while the table lives.
  p_Vid->mvbits = mvbits + limit;
  p_Vid->refbits = static_cast<int*>(
      alloc_zeroed((size_t)refbits_size, sizeof(int), "Init_Motion_Search_Module: p_Vid->refbits"));
  p_Vid->refbits_size = refbits_size;
  p_Vid->motion_cost = nullptr;
  // Indexed by block type, list, reference and block within the macroblock. Without references it
  // stays null, and check_stores stops a search that would need it.
  if (n_refs) get_mem4Ddistblk(&p_Vid->motion_cost, 8, 2, n_refs, 4);

  // se(v) lengths of every entry, also beyond the search's own reach when
  // UseMVLimits widens the table.
  for (int i = 0; i <= limit; ++i)
    p_Vid->mvbits[i] = p_Vid->mvbits[-i] = ue_bits(i == 0 ? 0 : 2 * (int64_t)i - 1);
  for (int i = 0; i < refbits_size; ++i) p_Vid->refbits[i] = ue_bits(i);

  // Square spiral: ring l after ring l - 1; ring 1 even with SearchRange 0.
  int k = 1;
  // Stores one offset at three scales, so the same index k means the same number of steps in full,
  // half and quarter samples. Entry 0 is left alone as the zero vector.
  auto put = [&](int x, int y) {
    p_Vid->spiral_search[k] = {(int16_t)x, (int16_t)y};
    p_Vid->spiral_hpel_search[k] = {(int16_t)(2 * x), (int16_t)(2 * y)};
    p_Vid->spiral_qpel_search[k] = {(int16_t)(4 * x), (int16_t)(4 * y)};
    ++k;
  };
  // The first inner loop writes the top and bottom edges without corners, the second the left and
  // right edges with them. Ring l therefore adds 8 x l positions: ring 1 gives 2 + 6 = 8, and
  // together with the centre fills the 9 entries that the half and quarter sample stages start
  // with.
  for (int l = 1; l <= std::max(1, sr); ++l) {
    for (int i = -l + 1; i < l; ++i) {
      put(i, -l);
      put(i, l);
    }
    for (int i = -l; i <= l; ++i) {
      put(-l, i);
      put(l, i);
    }
  }

  // The integer cost can serve as the budget of the half-sample stage only if both measure the
  // same thing. That fails when the metrics differ, and also when ChromaMEEnable is 1, because
  // chroma then counts in the integer stage but is dropped for the refinement.
  p_Vid->reuse_fpel_dist_at_hpel =
      (int16_t)!(p_Inp->ChromaMEEnable == 1 || p_Inp->MEDistortionFPel != p_Inp->MEDistortionHPel);
  p_Vid->reuse_hpel_dist_at_qpel =
      (int16_t)!(p_Inp->ChromaMEEnable == 1 || p_Inp->MEDistortionHPel != p_Inp->MEDistortionQPel);
  install_md_block_distortion(p_Vid, p_Inp);
  const int metrics[3] = {p_Inp->MEDistortionFPel, p_Inp->MEDistortionHPel,
                          p_Inp->MEDistortionQPel};
  // Index 0 is the full, 1 the half and 2 the quarter sample stage, each with its own metric. Four
  // variants are kept per stage, so init_block_search_context can choose weighted or plain costs
  // without looking at the metric. Values other than 0 and 1 select the Hadamard costs.
  for (int i = 0; i < 3; ++i) {
    switch (metrics[i]) {
      case 0:
        p_Vid->single_ref_cost[i] = me_sad_single;
        p_Vid->me_dist_single_wp[i] = me_sad_single_wp;
        p_Vid->me_dist_bipred[i] = me_sad_bipred;
        p_Vid->me_dist_bipred_wp[i] = me_sad_bipred_wp;
        break;
      case 1:
        p_Vid->single_ref_cost[i] = me_sse_single;
        p_Vid->me_dist_single_wp[i] = me_sse_single_wp;
        p_Vid->me_dist_bipred[i] = me_sse_bipred;
        p_Vid->me_dist_bipred_wp[i] = me_sse_bipred_wp;
        break;
      default:
        p_Vid->single_ref_cost[i] = me_satd_single;
        p_Vid->me_dist_single_wp[i] = me_satd_single_wp;
        p_Vid->me_dist_bipred[i] = me_satd_bipred;
        p_Vid->me_dist_bipred_wp[i] = me_satd_bipred_wp;
        break;
    }
  }
  if (p_Inp->IntraProfile == 0 && p_Inp->SearchMode == 0) InitializeFastFullIntegerSearch(p_Vid, p_Inp);
  if (p_Inp->IntraProfile == 0 && p_Inp->SearchMode == 1 && p_Vid->p_UMHex)
    UMHEX_init_block_factors(p_Vid);
}

void free_motion_search_module(VideoParams* p_Vid, InputParams*) {
  // Undoes the shift made at set-up, since free needs the address that was allocated. This must
  // run while mvd_limit still has the value used then. The pointers are cleared so that a repeated
  // call does not release them twice.
  if (p_Vid->mvbits) free(p_Vid->mvbits - p_Vid->mvd_limit);
  p_Vid->mvbits = nullptr;
  free(p_Vid->spiral_search);
  free(p_Vid->spiral_hpel_search);
  free(p_Vid->spiral_qpel_search);
  free(p_Vid->refbits);
  p_Vid->spiral_search = p_Vid->spiral_hpel_search = p_Vid->spiral_qpel_search = nullptr;
  p_Vid->refbits = nullptr;
  if (p_Vid->motion_cost) free_mem4Ddistblk(p_Vid->motion_cost);
  p_Vid->motion_cost = nullptr;
  release_fast_full_search(p_Vid);
}

void install_motion_search_fns(Macroblock* mb) {
  const InputParams* p_Inp = mb->p_Inp;
  // The full-search bi-predictive functions are set first as defaults; modes -1 and the fast full
  // search keep them, while the other modes overwrite what they replace.
  mb->bipred_integer_search = search_full_integer_bipred;
  mb->bipred_subpel_search = refine_subpel_spiral_bipred;
  switch (p_Inp->SearchMode) {
    case -1:
      mb->integer_search = search_full_integer;
      mb->subpel_search = refine_subpel_spiral;
      break;
    case 1:
      mb->integer_search = UMHEX_search_integer;
      mb->subpel_search = UMHEX_refine_subpel;
      mb->bipred_integer_search = UMHEX_search_integer_bipred;
      break;
    case 2:
      mb->integer_search = smpUMHEX_search_integer;
      mb->subpel_search = smpUMHEX_refine_subpel;
      mb->bipred_integer_search = smpUMHEX_search_integer_bipred;
      break;
    case 3:
      mb->integer_search = p_Inp->EPZSSubPelGrid ? search_EPZS_grid : search_EPZS_integer;
      mb->subpel_search = p_Inp->EPZSSubPelME ? refine_EPZS_subpel : refine_subpel_spiral;
      mb->bipred_integer_search =
          p_Inp->EPZSSubPelGrid ? search_EPZS_grid_bipred : search_EPZS_integer_bipred;
      // Without this key mode 3 keeps the spiral refinement for bi-prediction, even if its
      // single-list refinement is the EPZS one.
      if (p_Inp->EPZSSubPelMEBiPred) mb->bipred_subpel_search = refine_EPZS_subpel_bipred;
      break;
    default:
      mb->integer_search = search_fast_full_integer;
      mb->subpel_search = refine_subpel_spiral;
      break;
  }
}

// ---------------------------------------------------------------------------
// Vector limits
// ---------------------------------------------------------------------------

void update_mv_limits(VideoParams* p_Vid, int field) {
  // level_idc of each level_index row.
  static constexpr int kLevelOfIndex[17] = {10, LEVEL_IDC_1B, 11, 12, 13, 20, 21, 22, 30,
                                            31, 32,           40, 41, 42, 42, 50, 51};
  // The clamp keeps the index inside the 17 table rows, so an out-of-range level_index takes the
  // nearest end.
  const int index = std::clamp(p_Vid->level_index, 0, 16);
  const LevelLimits* lim = find_level_limits(kLevelOfIndex[index]);
  const int r = lim ? lim->max_vmv_range : 512;
  // Rows are full, half and quarter samples, columns minimum and maximum. For r = 128 they are
  // -127..127, -256..255 and -512..511.
  int y[3][2] = {{-(r - 1), r - 1}, {-2 * r, 2 * r - 1}, {-4 * r, 4 * r - 1}};
  if (field)
    for (auto& p : y) {
      // The added 1 together with the arithmetic shift halves the minimum without going beyond
      // half the range: -512 becomes -256 and -127 becomes -63. The quarter-sample maximum 511
      // becomes 255.
      p[0] = (p[0] + 1) >> 1;
      p[1] = p[1] >> 1;  // a field's maximum stays inside the level's range
    }
  int x[3][2] = {{-2047, 2047}, {-4096, 4095}, {-8192, 8191}};
  const InputParams* p_Inp = p_Vid->p_Inp;
  // The configured limits are in full samples and shifted to the unit of each row, so 64 becomes
  // 256 in quarter samples. They can only narrow the level's range, and since they come after the
  // field halving, they are not halved themselves.
  if (p_Inp && p_Inp->UseMVLimits) {
    for (int u = 0; u < 3; ++u) {
      const int ly = p_Inp->SetMVYLimit << u, lx = p_Inp->SetMVXLimit << u;
      y[u][0] = std::max(y[u][0], -ly);
      y[u][1] = std::min(y[u][1], ly);
      x[u][0] = std::max(x[u][0], -lx);
      x[u][1] = std::min(x[u][1], lx);
    }
  }
  for (int u = 0; u < 3; ++u)
    for (int k = 0; k < 2; ++k) {
      p_Vid->mv_range_y[u][k] = y[u][k];
      p_Vid->mv_range_x[u][k] = x[u][k];
    }
}

void clip_mv_to_range(const VideoParams* p_Vid, int margin, Mv* v, int unit) {
  // The margin moves both ends inwards and must not be larger than half the range, because
  // std::clamp needs its lower bound not to exceed the upper one. The unit picks the row: 0 full,
  // 1 half, 2 quarter samples.
  v->mv_x = (int16_t)std::clamp((int)v->mv_x, p_Vid->mv_range_x[unit][0] + margin,
                                p_Vid->mv_range_x[unit][1] - margin);
  v->mv_y = (int16_t)std::clamp((int)v->mv_y, p_Vid->mv_range_y[unit][0] + margin,
                                p_Vid->mv_range_y[unit][1] - margin);
}

// Tests against the quarter-sample row, so the vector must be in that unit. The limits themselves
// still count as inside.
int is_mv_out_of_range(const VideoParams* p_Vid, const Mv* v) {
  return v->mv_x < p_Vid->mv_range_x[2][0] || v->mv_x > p_Vid->mv_range_x[2][1] ||
         v->mv_y < p_Vid->mv_range_y[2][0] || v->mv_y > p_Vid->mv_range_y[2][1];
}

// ---------------------------------------------------------------------------
// Block search context
// ---------------------------------------------------------------------------

void init_block_search_context(Macroblock* mb, BlockSearchContext* bsc, int block_type, int list,
                               int ref, int mb_block_x, int mb_block_y) {
  // Prepares what stays the same over lists and references. The search window, the source samples
  // and the weights are not filled here and have to be set before the cost functions run; the
  // drivers overwrite list and reference in their loops.
  VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  Slice* s = mb->cur_slice;
  bsc->p_Vid = p_Vid;
  bsc->currSlice = s;
  bsc->block_type = (int16_t)block_type;
  bsc->block_width = (int16_t)kBlockWidth[block_type];
  bsc->block_height = (int16_t)kBlockHeight[block_type];
  set_block_position(mb, bsc, mb_block_x, mb_block_y);
  bsc->search_list = (int8_t)list;
  bsc->search_ref = (int8_t)ref;
  bsc->search_mv[0] = bsc->search_mv[1] = Mv{0, 0};
  bsc->hpel_candidates = bsc->qpel_candidates = 9;
  bsc->bipred_iteration = 0;
  bsc->transform_8x8_check = 0;
  bsc->use_chroma = p_Inp->ChromaMEEnable;
  bsc->use_weights =
      p_Inp->UseWeightedReferenceME && (s->weighted_prediction_flag != 0 || p_Inp->DepthRangeBasedWP);
  if (p_Inp->ChromaMEEnable) {
    // Scales the luma size by the chroma size of a macroblock: with an 8x16 chroma macroblock, a
    // 4x8 luma block becomes 2x8.
    bsc->chroma_block_width = (int16_t)(bsc->block_width * p_Vid->MbWidthC / 16);
    bsc->chroma_block_height = (int16_t)(bsc->block_height * p_Vid->MbHeightC / 16);
    bsc->chroma_weight = p_Inp->ChromaMEWeight;
  } else {
    bsc->chroma_block_width = bsc->chroma_block_height = 0;
    bsc->chroma_weight = 0;
  }
  for (int c = 0; c < 3; ++c) {
    bsc->wp_weight[c] = 0;
    bsc->wp_offset[c] = 0;
  }
  // With implicit weighting the weights belong to pairs of references. A single-list search
  // therefore keeps the plain costs, while the bi-predictive one uses the weighted ones.
  const bool implicit = s->slice_type == B_SLICE && p_Vid->active_pps &&
                        p_Vid->active_pps->weighted_bipred_idc == 2;
  for (int i = 0; i < 3; ++i) {
    if (bsc->use_weights) {
      bsc->cost_bipred[i] = p_Vid->me_dist_bipred_wp[i];
      bsc->cost_single[i] = implicit ? p_Vid->single_ref_cost[i] : p_Vid->me_dist_single_wp[i];
    } else {
      bsc->cost_single[i] = p_Vid->single_ref_cost[i];
      bsc->cost_bipred[i] = p_Vid->me_dist_bipred[i];
    }
  }
}

void free_block_search_context(BlockSearchContext*) {}  // orig_block is part of the context

// Packs the block into orig_block with the block width as row stride, so row r begins at r x w.
// Positions and sizes must already be set in the context. The copy length counts bytes and so
// relies on samples of one byte.
void load_source_block(VideoParams* p_Vid, BlockSearchContext* bsc) {
  imgpel** src = p_Vid->current_source_plane;
  if (!src) fatal_error("motion search: there is no source picture", EXIT_INTERNAL);
  const int w = bsc->block_width, h = bsc->block_height;
  for (int r = 0; r < h; ++r)
    memcpy(bsc->orig_block[0] + r * w, src[bsc->pic_pos_y + r] + bsc->pic_pos_x, (size_t)w);
  if (!p_Vid->p_Inp->ChromaMEEnable) return;
  const int cw = bsc->chroma_block_width, ch = bsc->chroma_block_height;
  for (int c = 1; c < 3; ++c) {
    imgpel** plane = p_Vid->source_plane[c];
    if (!plane) fatal_error("motion search: the source picture has no chroma", EXIT_INTERNAL);
    for (int r = 0; r < ch; ++r)
      memcpy(bsc->orig_block[c] + r * cw, plane[bsc->chroma_pos_y + r] + bsc->chroma_pos_x,
             (size_t)cw);
  }
}

void load_block_search_weights(Slice* slice, BlockSearchContext* bsc, int with_chroma,
                               int list_index, int ref) {
  // Without weighting the zeros from the context set-up remain and the plain cost functions are in
  // use. With it, list_index must already include the field offset, and a missing table or bad
  // index ends the run.
  if (!bsc->use_weights) return;
  if (!slice->wp_weight || !slice->wp_offset || list_index < 0 || list_index >= NUM_SLICE_LISTS ||
      ref < 0 || ref >= MAX_WP_REFS)
    fatal_error("motion search: no weights for the searched reference", EXIT_INTERNAL);
  const int n = with_chroma ? 3 : 1;
  for (int c = 0; c < n; ++c) {
    bsc->wp_weight[c] = slice->wp_weight[list_index][ref][c];
    bsc->wp_offset[c] = slice->wp_offset[list_index][ref][c];
  }
}

void clamp_search_center(const VideoParams* p_Vid, Mv c0, Mv* centre, BlockSearchContext* bsc) {
  // Keeps the window within mvd_limit - 2 of the original centre c0, so differences stay inside
  // the bit table. With a limit of 1023, a window of +-128, c0.x = 1100 and a centre moved to 128,
  // the ends 0 and 256 become 79 and 256; the new centre is 167 and the window -88..88.
  const int R = p_Vid->mvd_limit - 2;
  SearchWindow& w = bsc->search_window;
  const int lo_x = std::clamp(centre->mv_x + w.min_x, c0.mv_x - R, c0.mv_x + R);
  const int hi_x = std::clamp(centre->mv_x + w.max_x, c0.mv_x - R, c0.mv_x + R);
  const int lo_y = std::clamp(centre->mv_y + w.min_y, c0.mv_y - R, c0.mv_y + R);
  const int hi_y = std::clamp(centre->mv_y + w.max_y, c0.mv_y - R, c0.mv_y + R);
  // If nothing is left in either direction, the else branch goes back to the original centre and
  // leaves the window unchanged. With c0.x = 2000 in the example above, both ends become 979, so
  // this happens.
  if (lo_x < hi_x && lo_y < hi_y) {
    centre->mv_x = (int16_t)((lo_x + hi_x) >> 1);
    centre->mv_y = (int16_t)((lo_y + hi_y) >> 1);
    w.min_x = lo_x - centre->mv_x;
    // Takes the shorter side, because the rounded-down centre can lie one nearer to the low end;
    // the spiral needs the same reach both ways.
    w.max_x = std::min(centre->mv_x - lo_x, hi_x - centre->mv_x);
    w.min_y = lo_y - centre->mv_y;
    w.max_y = std::min(centre->mv_y - lo_y, hi_y - centre->mv_y);
  } else {
    *centre = c0;
  }
}

void store_block_motion(Macroblock* mb, MotionRecord** motion, Mv v, int list, int ref,
                        int width4, int height4, int row4, int column4) {
  // Row and column count 4x4 blocks in the picture, not in the macroblock. Only the entry of the
  // given list is written, so the other list's motion in the same records survives.
  if (!motion) return;
  for (int j = row4; j < row4 + height4; ++j)
    for (int i = column4; i < column4 + width4; ++i) {
      MotionRecord& m = motion[j][i];
      m.ref_idx[list] = (int8_t)ref;
      m.mv[list] = v;
      m.lc_flag = mb->alc_flag;
    }
}

SearchWindow reference_search_window(const VideoParams* p_Vid, const InputParams* p_Inp, int ref,
                                     int block_type) {
  SearchWindow w{p_Vid->me_search_window[0], p_Vid->me_search_window[1],
                 p_Vid->me_search_window[2], p_Vid->me_search_window[3]};
  int div = 1;
  // Mode 1 halves the window for references after the first; mode 0 also halves it for block types
  // above 1. A window of +-128 for reference 1 and type 2 becomes +-32 in mode 0 and +-64 in mode
  // 1. Other values leave it whole. Division truncates towards zero, so both sides shrink alike.
  if (p_Inp->RestrictSearchRange == 1)
    div = ref >= 1 ? 2 : 1;
  else if (p_Inp->RestrictSearchRange == 0)
    div = (ref >= 1 ? 2 : 1) * std::min(block_type, 2);
  w.min_x /= div;
  w.max_x /= div;
  w.min_y /= div;
  w.max_y /= div;
  return w;
}

// ---------------------------------------------------------------------------
// Block and partition searches
// ---------------------------------------------------------------------------

distblk search_block_motion(Macroblock* mb, BlockSearchContext* bsc, int x, int y,
                            const int* motion_lambdas_q5) {
  // Runs one block against one reference: predictor, rounded centre, integer search, sub-sample
  // refinement, then the skip alternative. The vector goes to all_mv and the cost is returned. The
  // caller must have set list, reference, window and block position, since the window is used and
  // may be narrowed here.
  VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  Slice* s = mb->cur_slice;
  const int list = bsc->search_list, ref = bsc->search_ref, type = bsc->block_type;
  MotionRecord** motion = motion_records_of(mb);
  // Chroma takes part in the integer stage of every reference (the
  // refinement of the previous one may have dropped it).
  bsc->use_chroma = p_Inp->ChromaMEEnable;
  fetch_mvp_neighbours(mb, bsc->block_neighbours, x, y, bsc->block_width);
  if (s->depth_based_mvp_flag)
    filter_mvp_neighbours_by_reference_view(mb, bsc->block_neighbours, motion, list, ref);
  load_block_search_weights(s, bsc, p_Inp->ChromaMEEnable != 0, list + mb->field_list_offset, ref);
  // Blocks below 8x8 change position within one driver call, so their source is loaded here; the
  // drivers load types 1 to 4 once for all references.
  if (type >= 5) load_source_block(p_Vid, bsc);

  Mv pred{0, 0};
  if (p_Inp->SearchMode == 1) {
    UmhexState* u = p_Vid->p_UMHex;
    if (!u) fatal_error("motion search: the UMHexagonS state is missing", EXIT_INTERNAL);
    // The state is set before the call below, which computes the predictor itself in this mode;
    // the other modes go through mv_predictor.
    u->current_block_type = type;
    u->bipred_mode = 0;
    UMHEX_prepare_block(mb, &pred, motion, ref, list, x, y, bsc->block_width, bsc->block_height,
                        bsc);
  } else {
    if (p_Inp->SearchMode == 2)
      smpUMHEX_gather_predictors(mb, ref, list, y >> 2, x >> 2, type, s->all_mv);
    if (!mb->mvp.mv_predictor) fatal_error("motion search: no vector predictor is installed", EXIT_INTERNAL);
    mb->mvp.mv_predictor(&mb->mvp, bsc->block_neighbours, &pred, ref, motion, list, x, y,
                         bsc->block_width, bsc->block_height, s->depth_based_mvp_flag);
  }

  Mv& centre = bsc->search_mv[list];
  if (p_Inp->EPZSSubPelGrid) {
    centre = pred;
  } else {
    // Rounds to the nearest full sample, as the integer search steps in whole samples: 5 becomes
    // 4, 6 becomes 8 and -7 becomes -8. With EPZSSubPelGrid the quarter-sample predictor stays as
    // it is.
    centre.mv_x = (int16_t)((pred.mv_x + 2) & ~3);
    centre.mv_y = (int16_t)((pred.mv_y + 2) & ~3);
  }
  // Limits the centre to the window around zero, so that the zero vector can still be reached: a
  // centre of 300 with +-128 moves to 128, and the search spans 0..256. If that moved it,
  // clamp_search_center checks the distance from the old centre.
  if (p_Inp->RDOptimization == 0) {
    const Mv c0 = centre;
    const SearchWindow& w = bsc->search_window;
    centre.mv_x = (int16_t)std::clamp((int)centre.mv_x, w.min_x, w.max_x);
    centre.mv_y = (int16_t)std::clamp((int)centre.mv_y, w.min_y, w.max_y);
    if (centre.mv_x != c0.mv_x || centre.mv_y != c0.mv_y) clamp_search_center(p_Vid, c0, &centre, bsc);
  }
  clip_mv_to_range(p_Vid, 0, &centre, 2);

  distblk cost = mb->integer_search(mb, &pred, bsc, DISTBLK_MAX, motion_lambdas_q5[0]);
  // Chroma stays in the refinement only with value 2. This lasts in the context, which is why it
  // is set anew at the start of the next search.
  bsc->use_chroma = p_Inp->ChromaMEEnable == 2;

  StorablePicture* reference = search_reference(mb, list, ref);
  bool refine = !p_Inp->DisableSubpelME && !reference->is_synthesized;
  // For later references of frame pictures EPZS refines only promising results. With a remembered
  // distortion of 1000 an integer cost of 3499 is refined, one of 3500 is not.
  if (refine && p_Inp->SearchMode == 3 && ref != 0 && s->structure == FRAME)
    refine = 3.5 * (double)epzs_distortion_memory(mb, bsc) > (double)cost;
  if (refine) {
    // Passing the integer cost lets the refinement start from it; when the two stages are not
    // comparable, an unlimited budget makes it measure the start position again.
    const distblk budget = p_Vid->reuse_fpel_dist_at_hpel ? cost : DISTBLK_MAX;
    cost = mb->subpel_search(mb, &pred, bsc, budget, motion_lambdas_q5);
  }
  // Refinement may step past the level's limit after the first clip, so the final vector is
  // clipped again before it is stored.
  clip_mv_to_range(p_Vid, 0, &bsc->search_mv[list], 2);

  // Without rate-distortion decisions a 16x16 P block may take the P-skip
  // vector when its prediction costs less (for every reference).
  if (p_Inp->RDOptimization == 0 && type == 1 &&
      (s->slice_type == P_SLICE || s->slice_type == SP_SLICE)) {
    // The skip vector has to be derived before its cost is taken, and is then read from the entry
    // for list 0, reference 0 and type 0.
    derive_p_skip_mv(mb);
    const distblk skip = p_skip_mb_cost(mb, motion_lambdas_q5[2]);
    if (skip < cost) {
      cost = skip;
      bsc->search_mv[list] = s->all_mv[0][0][0][0][0];
    }
  }

  // Fills every 4x4 entry the block covers: a 16x8 block at y = 8 writes rows 2 and 3, columns 0
  // to 3. The drivers read the block's first entry back for the motion records.
  Mv*** trial = s->all_mv[list][ref];
  for (int j = y >> 2; j < (y + bsc->block_height) >> 2; ++j)
    for (int i = x >> 2; i < (x + bsc->block_width) >> 2; ++i) trial[type][j][i] = bsc->search_mv[list];

  // Runs last, after the single-list vector is stored, and leaves the returned cost as it was.
  if (ref == 0 && bipred_search_for(mb, type)) search_block_bipred(mb, bsc, &pred, x, y, motion_lambdas_q5);
  return cost;
}

namespace {

// Lists and references a partition search visits; checks the stores.
int lists_of(const Slice* s) { return s->slice_type == B_SLICE ? 2 : 1; }

void check_stores(const Macroblock* mb, int list, int ref) {
  const VideoParams* p_Vid = mb->p_Vid;
  const Slice* s = mb->cur_slice;
  // Guards the indexing that follows: the reference must fit both the cost table, sized by
  // max_dpb_frames, and the slice's vector store. The drivers call it before they touch either.
  if (!p_Vid->motion_cost || ref >= p_Vid->max_dpb_frames || ref >= s->list_capacity ||
      !s->all_mv) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "motion search: no cost or vector store for list %d, reference index %d", list, ref);
    fatal_error(fatal_message_buffer, EXIT_INTERNAL);
  }
}

// During such a trial, references from the view of the current picture are passed over. The
// drivers then write a very high cost for them and leave vectors and motion records untouched.
bool skipped_in_alc_trial(const Macroblock* mb, int list, int ref) {
  if (!mb->alc_flag) return false;
  const StorablePicture* r = search_reference(mb, list, ref);
  return mb->p_Vid->recon_picture && r->view_id == mb->p_Vid->recon_picture->view_id;
}

}  // namespace

void search_partition_motion(Macroblock* mb, int block_type, int block,
                             const int* motion_lambdas_q5) {
  VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  Slice* s = mb->cur_slice;
  TimerTicks start;
  begin_timer(&start);
  // Offsets are in 4x4 units: block 1 of type 3 starts at column 2, block 1 of type 2 at row 2,
  // and a 16x16 block at 0.
  const int bx = block_type == 3 ? 2 * block : 0;
  const int by = block_type == 2 ? 2 * block : 0;
  if (s->rdoq_cp_mv_pass) {
    // Later RDOQ passes take the first pass's motion.
    const int w4 = block_type == 3 ? 2 : 4, h4 = block_type == 2 ? 2 : 4;
    MotionRecord** motion = motion_records_of(mb);
    for (int list = 0; list < lists_of(s); ++list)
      for (int ref = 0; ref < s->listXsize[list + mb->field_list_offset]; ++ref) {
        check_stores(mb, list, ref);
        const Mv v = fetch_stored_motion_cost(mb, &p_Vid->motion_cost[block_type][list][ref][block],
                                              ref, list, bx, by, block_type, block);
        store_block_motion(mb, motion, v, list, ref, w4, h4, mb->blk4_y + by, mb->blk4_x + bx);
      }
    end_timer(p_Vid, start);
    return;
  }
  BlockSearchContext bsc;
  init_block_search_context(mb, &bsc, block_type, 0, 0, bx, by);
  bsc.transform_8x8_check = p_Inp->Transform8x8Mode;
  if (p_Inp->SearchMode == 3) mb->integer_search = epzs_integer_search_for(p_Inp, block_type);
  // One load is enough, because the block keeps its position while lists and references change.
  load_source_block(p_Vid, &bsc);
  const int w4 = bsc.block_width >> 2, h4 = bsc.block_height >> 2;
  MotionRecord** motion = motion_records_of(mb);
  for (int list = 0; list < lists_of(s); ++list) {
    const int n = s->listXsize[list + mb->field_list_offset];
    for (int ref = 0; ref < n; ++ref) {
      check_stores(mb, list, ref);
      if (skipped_in_alc_trial(mb, list, ref)) {
        p_Vid->motion_cost[block_type][list][ref][block] = 0x3fffffff;
        continue;
      }
      bsc.search_list = (int8_t)list;
      bsc.search_ref = (int8_t)ref;
      // Set anew for each reference, since the search before may have narrowed the window around
      // its own centre.
      bsc.search_window = reference_search_window(p_Vid, p_Inp, ref, block_type);
      p_Vid->motion_cost[block_type][list][ref][block] =
          search_block_motion(mb, &bsc, 4 * bx, 4 * by, motion_lambdas_q5);
      store_block_motion(mb, motion, s->all_mv[list][ref][block_type][by][bx], list, ref, w4, h4,
                         mb->blk4_y + by, mb->blk4_x + bx);
    }
  }
  free_block_search_context(&bsc);
  end_timer(p_Vid, start);
}

void search_partition8x8_motion(Macroblock* mb, int block_type, int block8x8,
                                const int* motion_lambdas_q5) {
  VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  Slice* s = mb->cur_slice;
  TimerTicks start;
  begin_timer(&start);
  // Splits the 8x8 index into column and row in 4x4 units: block 1 starts at column 2, row 0, and
  // block 3 at column 2, row 2.
  const int ox = 2 * (block8x8 & 1), oy = 2 * (block8x8 >> 1);
  if (s->rdoq_cp_mv_pass) {
    // Later RDOQ passes take the first pass's motion, sub-block by sub-block.
    const int w4 = block_type == 4 || block_type == 5 ? 2 : 1;
    const int h4 = block_type == 4 || block_type == 6 ? 2 : 1;
    MotionRecord** motion = motion_records_of(mb);
    for (int list = 0; list < lists_of(s); ++list)
      for (int ref = 0; ref < s->listXsize[list + mb->field_list_offset]; ++ref) {
        check_stores(mb, list, ref);
        // The 8x8 block has one cost entry for all its sub-blocks, so the same address is passed
        // for every one of them.
        distblk* cost = &p_Vid->motion_cost[block_type][list][ref][block8x8];
        for (int j = oy; j < oy + 2; j += h4)
          for (int i = ox; i < ox + 2; i += w4) {
            const Mv v = fetch_stored_motion_cost(mb, cost, ref, list, i, j, block_type, block8x8);
            store_block_motion(mb, motion, v, list, ref, w4, h4, mb->blk4_y + j, mb->blk4_x + i);
          }
      }
    end_timer(p_Vid, start);
    return;
  }
  BlockSearchContext bsc;
  init_block_search_context(mb, &bsc, block_type, 0, 0, ox, oy);
  bsc.transform_8x8_check = p_Inp->Transform8x8Mode && block_type == 4;
  if (p_Inp->SearchMode == 3) mb->integer_search = epzs_integer_search_for(p_Inp, block_type);
  if (block_type == 4) load_source_block(p_Vid, &bsc);
  const int w4 = bsc.block_width >> 2, h4 = bsc.block_height >> 2;
  MotionRecord** motion = motion_records_of(mb);
  for (int list = 0; list < lists_of(s); ++list) {
    const int n = s->listXsize[list + mb->field_list_offset];
    for (int ref = 0; ref < n; ++ref) {
      check_stores(mb, list, ref);
      distblk& cost = p_Vid->motion_cost[block_type][list][ref][block8x8];
      if (skipped_in_alc_trial(mb, list, ref)) {
        cost = 0x3fffffff;
        continue;
      }
      bsc.search_list = (int8_t)list;
      bsc.search_ref = (int8_t)ref;
      // The entry collects the sum over the sub-blocks and must start at zero, as it still holds
      // the value of an earlier search.
      cost = 0;
      for (int j = oy; j < oy + 2; j += h4)
        for (int i = ox; i < ox + 2; i += w4) {
          // Moves the context to the sub-block; type 7 visits four positions, type 4 just one. The
          // source copy inside search_block_motion depends on this.
          set_block_position(mb, &bsc, i, j);
          bsc.search_window = reference_search_window(p_Vid, p_Inp, ref, block_type);
          // The sum is formed in 64 bits and then clipped, so several large costs cannot overflow
          // the stored type.
          cost = clip_distblk((int64_t)cost +
                              search_block_motion(mb, &bsc, 4 * i, 4 * j, motion_lambdas_q5));
          // Has to happen before the next sub-block, whose vector predictor is given these same
          // motion records.
          store_block_motion(mb, motion, s->all_mv[list][ref][block_type][j][i], list, ref, w4,
                             h4, mb->blk4_y + j, mb->blk4_x + i);
        }
      if (p_Inp->Transform8x8Mode == 1 && p_Inp->RDOQ_CP_MV && block_type == 4)
        keep_motion_of_8x8_block(mb, list, ref, block8x8);
    }
  }
  free_block_search_context(&bsc);
  end_timer(p_Vid, start);
}
