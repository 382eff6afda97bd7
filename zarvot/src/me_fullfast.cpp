// Fast full search: once per macroblock, list and reference the 4x4 block
// distortions at every position of a window around the 16x16 predictor,
// summed into every block type; block searches are table scans. Also the
// partition costs of bi-prediction from the best single-list vectors.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "global.h"
#include "mb_layer.h"
#include "mbuffer.h"
#include "mc_prediction.h"
#include "memalloc.h"
#include "motion_search.h"
#include "slice.h"
#include "exit_codes.h"

namespace {

// Rows are ordered by list, reference, type 1 to 7 and block 0 to 15. With two references, list 1,
// reference 0, type 7, block 5 is row (2 * 7 + 6) * 16 + 5 = 325. The stride is always the full
// allocated position count, even for references with a smaller window.
inline uint32_t* table_row(FastFullSearchState* st, int list, int ref, int type, int block) {
  const size_t row = (((size_t)list * st->refs + ref) * 7 + (type - 1)) * 16 + block;
  return st->BlockSAD + row * st->positions;
}

// The result is null while there is no reconstructed picture.
inline MotionRecord** motion_records_of(const Macroblock* mb) {
  const StorablePicture* picture = mb->p_Vid->recon_picture;
  return picture ? picture->mv_info : nullptr;
}

void bad_reference(int list, int ref) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "fast full search: no table for list %d, reference index %d", list, ref);
  fatal_error(fatal_message_buffer, EXIT_INTERNAL);
}

// The metric is a template argument, so the innermost sample loops hold no test for it.
template <bool Square>
inline uint32_t measure(int d) {
  if constexpr (Square)
    return (uint32_t)(d * d);
  else
    return (uint32_t)(d < 0 ? -d : d);
}

// Index 0 is luma, 1 and 2 are the chroma planes. With weight 40, shift 5, rounding 16 and offset
// 3, a sample of 100 becomes (4000 + 16) >> 5 = 125, plus 3 = 128, then is held between 0 and the
// maximum. When off, samples pass unchanged.
struct Weights {
  bool on;
  int w[3], o[3], round[3], denom[3], max[3];
  inline int apply(int c, int r) const {
    return on ? std::clamp(((w[c] * r + round[c]) >> denom[c]) + o[c], 0, max[c]) : r;
  }
};

// The 4x4 values of one position: the 16x16 luma block, then the chroma
// macroblock cut into a 4x4 grid of sub-blocks.
template <bool Square>
void position_values(const StorablePicture* ref, const imgpel (*org)[256], bool chroma, int cw,
                     int ch, int x, int y, const Weights& wt, uint32_t out[16]) {
  // The low two bits of each coordinate choose the sub-sample plane and the rest is the
  // full-sample position: y = 37 is phase 1 in row 9. It holds for negative values too, as -5
  // gives row -2 and phase 3.
  imgpel** plane = ref->active_subpel_planes[y & 3][x & 3];
  // Positions far outside the picture are pulled back to the padded border, so the reads below
  // start within the limits of the plane.
  const int row = std::clamp(y >> 2, -IMG_PAD_Y, ref->luma_block_limit_y);
  const int col = std::clamp(x >> 2, -IMG_PAD_X, ref->luma_block_limit_x);
  for (int k = 0; k < 16; ++k) out[k] = 0;
  for (int r = 0; r < 16; ++r) {
    const imgpel* a = plane[row + r] + col;
    const imgpel* o = org[0] + 16 * r;
    // Four sample rows share one row of sub-blocks. Row 6, for example, adds to out[4] to out[7].
    uint32_t* dst = out + 4 * (r >> 2);
    for (int b = 0; b < 4; ++b) {
      uint32_t s = 0;
      for (int i = 4 * b; i < 4 * b + 4; ++i) s += measure<Square>(o[i] - wt.apply(0, a[i]));
      dst[b] += s;
    }
  }
  if (!chroma) return;
  // For 8x8 chroma each sub-block is 2x2, so row 5, column 3 adds to out[4 * 2 + 1] = out[9].
  // Chroma thus lands on the luma block covering the same area, and later sums need no separate
  // chroma step.
  const int sw = cw / 4, sh = ch / 4;  // sub-block size
  for (int c = 0; c < 2; ++c) {
    imgpel** cp = ref->imgUV_sub[c][y & ref->chroma_mv_mask_y][x & ref->chroma_mv_mask_x];
    const int crow = std::clamp(y >> ref->chroma_mv_shift_y, -ref->chroma_pad_y, ref->chroma_block_limit_y);
    const int ccol = std::clamp(x >> ref->chroma_mv_shift_x, -ref->chroma_pad_x, ref->chroma_block_limit_x);
    for (int r = 0; r < ch; ++r) {
      const imgpel* a = cp[crow + r] + ccol;
      const imgpel* o = org[c + 1] + cw * r;
      for (int i = 0; i < cw; ++i) out[4 * (r / sh) + i / sw] += measure<Square>(o[i] - wt.apply(c + 1, a[i]));
    }
  }
}

}  // namespace

void InitializeFastFullIntegerSearch(VideoParams* p_Vid, InputParams* p_Inp) {
  auto* st = static_cast<FastFullSearchState*>(
      alloc_zeroed(1, sizeof(FastFullSearchState), "InitializeFastFullIntegerSearch: p_Vid->p_ffast_me"));
  // At least one reference and a range of zero or more, so no table ends up with a size of zero.
  const int refs = std::max(1, p_Vid->max_dpb_frames);
  const int sr = std::max(0, p_Inp->SearchRange);
  st->refs = refs;
  // A square window: a range of 16 gives 33 * 33 = 1089 positions per row.
  st->positions = (2 * sr + 1) * (2 * sr + 1);
  // Two lists, seven block types and sixteen blocks for every reference. The size_t cast keeps the
  // product from being formed in int.
  const size_t rows = (size_t)2 * refs * 7 * 16;
  st->BlockSAD = static_cast<uint32_t*>(alloc_zeroed(rows * st->positions, sizeof(uint32_t),
                                                     "InitializeFastFullIntegerSearch: p_me_ffast->BlockSAD"));
  const size_t pairs = (size_t)2 * refs;
  st->search_setup_done = static_cast<int32_t*>(
      alloc_zeroed(pairs, sizeof(int32_t), "InitializeFastFullIntegerSearch: p_me_ffast->search_setup_done"));
  st->search_center = static_cast<Mv*>(
      alloc_zeroed(pairs, sizeof(Mv), "InitializeFastFullIntegerSearch: p_me_ffast->search_center"));
  // Two integers per list and reference, x then y.
  st->search_center_padded = static_cast<int32_t*>(alloc_zeroed(
      2 * pairs, sizeof(int32_t), "InitializeFastFullIntegerSearch: p_me_ffast->search_center_padded"));
  st->pos_00 = static_cast<int32_t*>(
      alloc_zeroed(pairs, sizeof(int32_t), "InitializeFastFullIntegerSearch: p_me_ffast->pos_00"));
  st->max_search_range = static_cast<int32_t*>(alloc_zeroed(
      pairs, sizeof(int32_t), "InitializeFastFullIntegerSearch: p_me_ffast->max_search_range"));
  // Reference 0 gets the full range. The others get half of it unless RestrictSearchRange is 2.
  // The rows are still allocated for the full range.
  for (int l = 0; l < 2; ++l)
    for (int r = 0; r < refs; ++r)
      st->max_search_range[l * refs + r] =
          (r == 0 || p_Inp->RestrictSearchRange == 2) ? sr : sr / 2;
  p_Vid->p_ffast_me = st;
}

void release_fast_full_search(VideoParams* p_Vid) {
  FastFullSearchState* st = p_Vid->p_ffast_me;
  // Nothing to do when the state was never created. The pointer is cleared at the end, so a second
  // call is harmless.
  if (!st) return;
  free(st->BlockSAD);
  free(st->search_setup_done);
  free(st->search_center);
  free(st->search_center_padded);
  free(st->pos_00);
  free(st->max_search_range);
  free(st);
  p_Vid->p_ffast_me = nullptr;
}

// The tables hold for one macroblock position only, so this has to run before searches move to
// another one. Only the flags are cleared, and each table is rebuilt by the first search that
// needs it.
void reset_fast_full_search_flags(VideoParams* p_Vid) {
  FastFullSearchState* st = p_Vid->p_ffast_me;
  if (st) memset(st->search_setup_done, 0, sizeof(int32_t) * 2 * (size_t)st->refs);
}

// Expects the type 7 rows (4x4) to be filled for the given positions. Each larger type is then
// built from smaller ones, so the order of the steps matters. Only the row of a partition's
// top-left 4x4 block is written, which is the row search_fast_full_integer looks up.
void sum_fast_full_block_sads(FastFullSearchState* st, int list, int ref, int positions) {
  uint32_t* s7[16];
  uint32_t* s6[16];
  uint32_t* s5[16];
  uint32_t* s4[16];
  for (int k = 0; k < 16; ++k) {
    s7[k] = table_row(st, list, ref, 7, k);
    s6[k] = table_row(st, list, ref, 6, k);
    s5[k] = table_row(st, list, ref, 5, k);
    s4[k] = table_row(st, list, ref, 4, k);
  }
  // Type 6 is 4 wide and 8 high, so a block is joined with the one below it, four indexes further
  // on.
  for (int k : {0, 1, 2, 3, 8, 9, 10, 11})
    for (int p = 0; p < positions; ++p) s6[k][p] = s7[k][p] + s7[k + 4][p];
  // Type 5 is 8 wide and 4 high, joining a block with its right neighbour.
  for (int k : {0, 2, 4, 6, 8, 10, 12, 14})
    for (int p = 0; p < positions; ++p) s5[k][p] = s7[k][p] + s7[k + 1][p];
  // The 8x8 sums reuse the type 6 pairs. Block 10 is s6[10] + s6[11], that is the 4x4 blocks 10,
  // 14, 11 and 15.
  for (int k : {0, 2, 8, 10})
    for (int p = 0; p < positions; ++p) s4[k][p] = s6[k][p] + s6[k + 1][p];
  // Type 3 (8x16) stacks two 8x8 blocks, while type 2 (16x8) below puts two side by side.
  for (int k : {0, 2}) {
    uint32_t* d = table_row(st, list, ref, 3, k);
    for (int p = 0; p < positions; ++p) d[p] = s4[k][p] + s4[k + 8][p];
  }
  for (int k : {0, 8}) {
    uint32_t* d = table_row(st, list, ref, 2, k);
    for (int p = 0; p < positions; ++p) d[p] = s4[k][p] + s4[k + 2][p];
  }
  // The 16x16 sum is the left and right 8x16 halves, so type 3 must be complete by now.
  uint32_t* d = table_row(st, list, ref, 1, 0);
  const uint32_t* a = table_row(st, list, ref, 3, 0);
  const uint32_t* b = table_row(st, list, ref, 3, 2);
  for (int p = 0; p < positions; ++p) d[p] = a[p] + b[p];
}

void compute_fast_full_sads(Macroblock* mb, BlockSearchContext* bsc, int list) {
  VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  Slice* s = mb->cur_slice;
  FastFullSearchState* st = p_Vid->p_ffast_me;
  const int ref = bsc->search_ref;
  if (!st || list < 0 || list > 1 || ref < 0 || ref >= st->refs) bad_reference(list, ref);
  const int idx = list * st->refs + ref;
  const int c = st->max_search_range[idx];
  // The window may be larger than the spiral table, whose length then sets the limit.
  const int positions = std::min((2 * c + 1) * (2 * c + 1), p_Vid->spiral_length);
  // Weights are looked up with the field offset added to the list, whereas the search tables use
  // the plain list number.
  const int li = list + mb->field_list_offset;
  StorablePicture* reference = search_reference(mb, list, ref);
  if (!reference->active_subpel_planes)
    fatal_error("fast full search: the reference has no sub-sample planes", EXIT_INTERNAL);

  // Weights.
  const PicParamSet* pps = p_Vid->active_pps;
  const bool p_like = s->slice_type == P_SLICE || s->slice_type == SP_SLICE;
  Weights wt{};
  // Weights count only if weighted search is switched on and the slice type has its own weighting
  // enabled, or DepthRangeBasedWP stands in for that.
  wt.on = p_Inp->UseWeightedReferenceME &&
          ((p_like && ((pps && pps->weighted_pred_flag) || p_Inp->DepthRangeBasedWP)) ||
           (s->slice_type == B_SLICE && ((pps && pps->weighted_bipred_idc) || p_Inp->DepthRangeBasedWP)));
  if (wt.on) {
    if (!s->wp_weight || !s->wp_offset || ref >= MAX_WP_REFS)
      fatal_error("fast full search: no weights for the searched reference", EXIT_INTERNAL);
    for (int k = 0; k < 3; ++k) {
      wt.w[k] = s->wp_weight[li][ref][k];
      wt.o[k] = s->wp_offset[li][ref][k];
      wt.denom[k] = k ? s->chroma_log_weight_denom : s->luma_log_weight_denom;
      // Half of the divisor, for rounding. A shift of zero needs none, and 1 << -1 would be
      // undefined.
      wt.round[k] = wt.denom[k] > 0 ? 1 << (wt.denom[k] - 1) : 0;
      wt.max[k] = p_Vid->max_sample_value[k ? 1 : 0];
    }
  }

  // Window centre from the 16x16 predictor, held inside the level limits.
  MotionRecord** motion = motion_records_of(mb);
  MvpNeighbour nb[3];
  // The predictor is that of the whole macroblock whatever block is being searched, so one table
  // can serve every block type.
  fetch_mvp_neighbours(mb, nb, 0, 0, 16);
  if (s->depth_based_mvp_flag) filter_mvp_neighbours_by_reference_view(mb, nb, motion, list, ref);
  if (!mb->mvp.mv_predictor) fatal_error("fast full search: no vector predictor is installed", EXIT_INTERNAL);
  Mv pred{0, 0};
  mb->mvp.mv_predictor(&mb->mvp, nb, &pred, ref, motion, list, 0, 0, 16, 16, s->depth_based_mvp_flag);
  // Rounds to a multiple of four, meaning full samples: 5 becomes 4, 6 becomes 8 and -3 becomes
  // -4.
  int cx = (pred.mv_x + 2) & ~3, cy = (pred.mv_y + 2) & ~3;
  // Keeps the zero vector inside the window, which the search for pos_00 further down relies on.
  // With a range of 16 the centre stays within -64 to 64.
  if (p_Inp->RDOptimization == 0) {
    cx = std::clamp(cx, -4 * c, 4 * c);
    cy = std::clamp(cy, -4 * c, 4 * c);
  }
  // Limits narrower than the window (UseMVLimits) leave it on their middle.
  auto inside = [](int v, int lo, int hi) { return lo <= hi ? std::clamp(v, lo, hi) : (lo + hi) / 2; };
  // The centre keeps a full window's distance from both limits. For limits of -512 and 508 and a
  // range of 16 it may lie between -448 and 444.
  cx = inside(cx, p_Vid->mv_range_x[2][0] + 4 * c, p_Vid->mv_range_x[2][1] - 4 * c);
  cy = inside(cy, p_Vid->mv_range_y[2][0] + 4 * c, p_Vid->mv_range_y[2][1] - 4 * c);
  st->search_center[idx] = Mv{(int16_t)cx, (int16_t)cy};
  // The same centre as a picture position in quarter samples, used for reading the reference.
  // search_center stays relative to the macroblock and is used to form vectors.
  const int px = cx + 4 * mb->luma_x, py = cy + 4 * mb->src_luma_row;
  st->search_center_padded[2 * idx] = px;
  st->search_center_padded[2 * idx + 1] = py;

  // Source macroblock.
  imgpel org[3][256];
  imgpel** src = p_Vid->current_source_plane;
  if (!src) fatal_error("fast full search: there is no source picture", EXIT_INTERNAL);
  // The length is in bytes, so this copies a whole row only with one-byte samples.
  for (int r = 0; r < 16; ++r) memcpy(org[0] + 16 * r, src[mb->src_luma_row + r] + mb->luma_x, 16);
  const bool chroma = bsc->use_chroma != 0;
  const int cw = p_Vid->MbWidthC, ch = p_Vid->MbHeightC;
  if (chroma) {
    // A chroma width or height below 4 would make the sub-block size zero, and position_values
    // divides by it.
    if (!reference->imgUV_sub || !p_Vid->source_plane[1] || !p_Vid->source_plane[2] || cw < 4 || ch < 4)
      fatal_error("fast full search: chroma planes are missing", EXIT_INTERNAL);
    for (int k = 1; k < 3; ++k)
      for (int r = 0; r < ch; ++r)
        memcpy(org[k] + cw * r, p_Vid->source_plane[k][mb->src_chroma_row + r] + mb->chroma_x, (size_t)cw);
  }

  // Stays -1 unless some position cancels the centre exactly. For a centre of (8, -4) that is the
  // spiral offset (-8, 4), where the resulting vector is zero.
  st->pos_00[idx] = -1;
  if (p_Inp->RDOptimization == 0)
    for (int p = 0; p < positions; ++p)
      if (p_Vid->spiral_qpel_search[p].mv_x == -cx && p_Vid->spiral_qpel_search[p].mv_y == -cy) {
        st->pos_00[idx] = p;
        break;
      }

  uint32_t* rows[16];
  for (int k = 0; k < 16; ++k) rows[k] = table_row(st, list, ref, 7, k);
  const bool square = p_Inp->MEDistortionFPel != 0;
  for (int p = 0; p < positions; ++p) {
    const int x = px + p_Vid->spiral_qpel_search[p].mv_x, y = py + p_Vid->spiral_qpel_search[p].mv_y;
    uint32_t v[16];
    if (square)
      position_values<true>(reference, org, chroma, cw, ch, x, y, wt, v);
    else
      position_values<false>(reference, org, chroma, cw, ch, x, y, wt, v);
    // Values arrive by block but are stored by position, so that a later block search reads one
    // continuous row.
    for (int k = 0; k < 16; ++k) rows[k][p] = v[k];
  }
  sum_fast_full_block_sads(st, list, ref, positions);
  // Set last, when the rows and the centre are both complete.
  st->search_setup_done[idx] = 1;
}

distblk search_fast_full_integer(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc,
                                 distblk min_cost, int lambda) {
  VideoParams* p_Vid = mb->p_Vid;
  FastFullSearchState* st = p_Vid->p_ffast_me;
  const int list = bsc->search_list, ref = bsc->search_ref;
  if (!st || list < 0 || list > 1 || ref < 0 || ref >= st->refs) bad_reference(list, ref);
  const int idx = list * st->refs + ref;
  // The larger side of the search window, converted from quarter to full samples, is used in both
  // directions.
  const int r = std::max(bsc->search_window.max_x, bsc->search_window.max_y) >> 2;
  const int c = st->max_search_range[idx];
  // Never more than compute_fast_full_sads filled in. A window of 8 in a table built for 16 scans
  // 17 * 17 = 289 positions.
  const int n = std::min((2 * r + 1) * (2 * r + 1), std::min((2 * c + 1) * (2 * c + 1), p_Vid->spiral_length));
  // Must come before search_center is read, since the build is what sets it.
  if (!st->search_setup_done[idx]) compute_fast_full_sads(mb, bsc, list);
  const uint32_t* V = table_row(st, list, ref, bsc->block_type, 4 * bsc->mb_block_y + bsc->mb_block_x);
  const Mv ctr = st->search_center[idx];
  // Vector differences of this size or more are skipped, which keeps the bit lookups inside the
  // table's limit.
  const int L = p_Vid->mvd_limit - 1;
  const int* mvbits = p_Vid->mvbits;
  const int lim = p_Vid->mvd_limit;
  int64_t best_cost = min_cost;
  // If no position beats min_cost, the result is the vector of position 0 while the returned cost
  // is still min_cost.
  int best = 0;
  // The zero vector becomes the starting point and its cost replaces min_cost, even if it is
  // higher. It is considered although it may lie beyond the n scanned positions, and it wins ties
  // because the scan needs a strictly lower cost.
  if (mb->p_Inp->RDOptimization == 0 && std::max(std::abs(pred->mv_x), std::abs(pred->mv_y)) < L &&
      st->pos_00[idx] >= 0) {
    best = st->pos_00[idx];
    best_cost = 32 * (int64_t)V[best] +
                (int64_t)lambda * (mv_bits_at(mvbits, lim, -pred->mv_x) + mv_bits_at(mvbits, lim, -pred->mv_y));
  }
  const Mv* spiral = p_Vid->spiral_qpel_search;
  for (int p = 0; p < n; ++p) {
    const int64_t d = 32 * (int64_t)V[p];
    // Vector bits can only add to the cost, so a position whose distortion alone reaches the best
    // is dropped without a lookup.
    if (d >= best_cost) continue;
    const int dx = ctr.mv_x + spiral[p].mv_x - pred->mv_x, dy = ctr.mv_y + spiral[p].mv_y - pred->mv_y;
    if (std::max(std::abs(dx), std::abs(dy)) >= L) continue;
    const int64_t cost = d + (int64_t)lambda * (mv_bits_at(mvbits, lim, dx) + mv_bits_at(mvbits, lim, dy));
    if (cost < best_cost) {
      best_cost = cost;
      best = p;
    }
  }
  bsc->search_mv[list] = Mv{(int16_t)(ctr.mv_x + spiral[best].mv_x), (int16_t)(ctr.mv_y + spiral[best].mv_y)};
  return clip_distblk(best_cost);
}

// ---------------------------------------------------------------------------
// Partition costs
// ---------------------------------------------------------------------------

int mv_bits_cost_of_block(Macroblock* mb, Mv** vectors, int list, int ref, int row4, int column4,
                          int rows4, int step_y4, int columns4, int step_x4, int start_sum) {
  Slice* s = mb->cur_slice;
  MotionRecord** motion = motion_records_of(mb);
  if (!mb->mvp.mv_predictor) fatal_error("partition cost: no vector predictor is installed", EXIT_INTERNAL);
  const VideoParams* p_Vid = mb->p_Vid;
  // Starting from the caller's sum lets the bits of two lists be chained, as cost_of_bipred_block
  // does.
  int sum = start_sum;
  // Positions and steps are in 4x4 units. An 8x8 area at column 2 split into 4x8 blocks has
  // step_x4 1 and step_y4 2, so it visits columns 2 and 3 once each.
  for (int j = row4; j < row4 + rows4; j += step_y4)
    for (int i = column4; i < column4 + columns4; i += step_x4) {
      MvpNeighbour nb[3];
      // The predictor works in samples, hence the factor of four. It is fetched afresh for each
      // sub-block because the neighbours differ.
      fetch_mvp_neighbours(mb, nb, 4 * i, 4 * j, 4 * step_x4);
      if (s->depth_based_mvp_flag) filter_mvp_neighbours_by_reference_view(mb, nb, motion, list, ref);
      Mv p{0, 0};
      mb->mvp.mv_predictor(&mb->mvp, nb, &p, ref, motion, list, 4 * i, 4 * j, 4 * step_x4,
                           4 * step_y4, s->depth_based_mvp_flag);
      const Mv v = vectors[j][i];
      sum += mv_bits(p_Vid, v.mv_x - p.mv_x) + mv_bits(p_Vid, v.mv_y - p.mv_y);
    }
  return sum;
}

distblk cost_of_bipred_block(Macroblock* mb, int block_type, int block, const int8_t refs[2],
                             int lambda) {
  // Width and height in samples by block type. Entry 0 only fills the slot, as type 0 is rejected
  // below.
  static constexpr int kW[8] = {16, 16, 16, 8, 8, 8, 4, 4};
  static constexpr int kH[8] = {16, 16, 8, 16, 8, 4, 8, 4};
  VideoParams* p_Vid = mb->p_Vid;
  Slice* s = mb->cur_slice;
  // Both references must be present, because the cost covers a prediction from the two lists
  // together.
  if (block_type < 1 || block_type > 7 || refs[0] < 0 || refs[1] < 0 ||
      refs[0] >= s->list_capacity || refs[1] >= s->list_capacity || !s->all_mv)
    fatal_error("partition cost: no vectors for the bi-predictive block", EXIT_INTERNAL);
  // Types 5 to 7 divide an 8x8 block, so their area is that of type 4 and only the step inside it
  // is smaller.
  const int part = std::min(block_type, 4);
  const int pw = kW[part] / 4, ph = kH[part] / 4;  // rectangle in 4x4 units
  const int per_row = 4 / pw;
  // For type 3, block 1, the area is 2 by 4 units with two per row, giving column 2, row 0. For
  // type 6, block 3, it is column 2, row 2, walked in steps of 1 across and 2 down.
  const int c4 = (block % per_row) * pw, r4 = (block / per_row) * ph;
  const int sx = kW[block_type] / 4, sy = kH[block_type] / 4;
  int bits = mv_bits_cost_of_block(mb, s->all_mv[0][refs[0]][block_type], 0, refs[0], r4, c4, ph,
                                   sy, pw, sx, 0);
  bits = mv_bits_cost_of_block(mb, s->all_mv[1][refs[1]][block_type], 1, refs[1], r4, c4, ph, sy,
                               pw, sx, bits);
  int64_t cost = (int64_t)lambda * bits;
  const int modes[2] = {block_type, block_type};
  // The whole area is predicted before any difference is taken, since an 8x8 tile below reads all
  // of its prediction at once.
  for (int j = r4; j < r4 + ph; j += sy)
    for (int i = c4; i < c4 + pw; i += sx)
      predict_luma_block(mb, 4 * i, 4 * j, 4 * sx, 4 * sy, 2, modes, refs, 0);
  // The 8x8 measure is limited to types up to 4, whose blocks are at least 8x8, so a tile does not
  // cross the edge between two vectors.
  const int tile = mb->p_Inp->Transform8x8Mode && block_type <= 4 ? 8 : 4;
  MdDistortionFn dist = tile == 8 ? p_Vid->md_dist_8x8 : p_Vid->md_dist_4x4;
  imgpel** src = p_Vid->current_source_plane;
  if (!dist || !src) fatal_error("partition cost: no distortion function or source picture", EXIT_INTERNAL);
  // Large enough for an 8x8 tile. Rows are packed at the tile width, so a 4x4 tile uses only the
  // first 16 entries.
  int16_t diff[64];
  for (int ty = 4 * r4; ty < 4 * (r4 + ph); ty += tile)
    for (int tx = 4 * c4; tx < 4 * (c4 + pw); tx += tile) {
      for (int r = 0; r < tile; ++r) {
        const imgpel* o = src[mb->src_luma_row + ty + r] + mb->luma_x + tx;
        const imgpel* q = s->mb_prediction[0][ty + r] + tx;
        for (int i = 0; i < tile; ++i) diff[r * tile + i] = (int16_t)(o[i] - q[i]);
      }
      cost += dist(diff, DISTBLK_MAX);
    }
  return clip_distblk(cost);
}
