// EPZS integer-level searches: predictor lists from the neighbourhood, the
// memories and the co-located picture, the best two kept, pattern walks
// from the best and the second, and the adaptive early exits.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "epzs.h"
#include "fatal.h"
#include "global.h"
#include "mb_access.h"
#include "mb_layer.h"
#include "motion_search.h"
#include "slice.h"
#include "exit_codes.h"

namespace {

// Larger block type whose vector seeds the given type: types 2 and 3 use 1, type 4 uses 2, types 5
// and 6 use 4, type 7 uses 5.
constexpr int kParentType[8] = {1, 1, 1, 1, 2, 4, 4, 5};

inline bool is_zero(Mv v) { return v.mv_x == 0 && v.mv_y == 0; }
inline bool same(Mv a, Mv b) { return a.mv_x == b.mv_x && a.mv_y == b.mv_y; }
// Both components must differ by less than d quarter samples, so d = 12 means less than three full
// samples.
inline bool near_centre(Mv v, Mv c, int d) {
  return std::abs(v.mv_x - c.mv_x) < d && std::abs(v.mv_y - c.mv_y) < d;
}
inline Mv add(Mv a, int dx, int dy) { return Mv{(int16_t)(a.mv_x + dx), (int16_t)(a.mv_y + dy)}; }
// 256 stands for one, with rounding: 6 at scale 128 gives (768 + 128) >> 8 = 3. There is no clip
// here, just the cast to 16 bits.
inline int16_t scale16(int v, int s) { return (int16_t)((v * s + 128) >> 8); }
inline Mv scaled(Mv v, int s) { return Mv{scale16(v.mv_x, s), scale16(v.mv_y, s)}; }
inline distblk sat(int64_t v) { return clip_distblk(v); }

[[noreturn]] void missing(const char* what) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "EPZS search: %s", what);
  fatal_error(fatal_message_buffer, EXIT_INTERNAL);
}

EpzsState* state_of(const Macroblock* mb) {
  // Checks the tables that the searches use unconditionally. The optional ones, such as the vector
  // memory, are tested where they are needed.
  EpzsState* st = mb->cur_slice->epzs_state;
  if (!st || !st->visited || !st->predictors || !st->cost_memory) missing("the slice has no EPZS state");
  return st;
}

// Predictor list with a bound on its room.
struct PredictorList {
  // Borrowed from the slice's predictors pattern, so a list is valid until the next search fills
  // it again. Vectors beyond room are dropped silently.
  EpzsPoint* points;
  int count;
  int room;
  void put(Mv v) {
    if (count < room) {
      points[count].dx = v.mv_x;
      points[count].dy = v.mv_y;
      ++count;
    }
  }
  // The zero vector already opens the list through add_EPZS_spatial_predictors, so repeating it
  // would just use up room.
  void put_nonzero(Mv v) {
    if (!is_zero(v)) put(v);
  }
};

// Neighbour D of the block (the context keeps A, B and C, C already
// replaced by D when unavailable).
MvpNeighbour neighbour_d(Macroblock* mb, const BlockSearchContext* bsc) {
  static constexpr int kLuma[2] = {16, 16};
  NeighbourPosition pos{};
  // Looks up the sample one column left of and one row above the block's top-left corner.
  get_neighbour_4x4_position(mb, 4 * bsc->mb_block_x - 1, 4 * bsc->mb_block_y - 1, kLuma, &pos);
  MvpNeighbour nb[3] = {};
  if (pos.available) {
    nb[0].available = 1;
    // mb minus its own address is the start of the macroblock array, which the neighbour's address
    // then indexes.
    nb[0].mb_field = (mb - mb->mb_addr)[pos.nb_mb_addr].is_field_mb;
    nb[0].pos_x = pos.x_in_pic;
    nb[0].pos_y = pos.y_in_pic;
    // The filter works on three neighbours, so D travels in slot 0 and the other two stay
    // unavailable.
    if (mb->cur_slice->depth_based_mvp_flag && mb->p_Vid->recon_picture)
      filter_mvp_neighbours_by_reference_view(mb, nb, mb->p_Vid->recon_picture->mv_info,
                                              bsc->search_list, bsc->search_ref);
  }
  return nb[0];
}

}  // namespace

// ---------------------------------------------------------------------------
// Predictor builders
// ---------------------------------------------------------------------------

namespace {

// Starts the candidate list, so it must run before the other builders, which append. The result
// counts missing sides from 0 to 3: left, above, and the upper corners together. The integer and
// grid searches use 3 to pick the extended window.
int add_EPZS_spatial_predictors(const EpzsState* st, Macroblock* mb, const BlockSearchContext* bsc,
                                int list, int list_offset, int ref,
                                const MotionRecord* const* motion, PredictorList* out) {
  const Slice* s = mb->cur_slice;
  const bool mbaff = s->mb_aff_frame_flag != 0;
  const bool field_mb = list_offset != 0;
  const MvpNeighbour nbs[4] = {bsc->block_neighbours[0], bsc->block_neighbours[1],
                               bsc->block_neighbours[2], neighbour_d(mb, bsc)};
  static constexpr Mv kSubstitute[4] = {{12, 0}, {0, 12}, {-12, 0}, {0, -12}};
  const int (*scale)[32] = st->temporal_scale[std::clamp(list + list_offset, 0, 5)];
  const int r_ref = std::clamp(ref, 0, 31);
  bool gone[4];
  // Resets a list left over from an earlier use and puts the zero vector first.
  out->count = 0;
  out->put(Mv{0, 0});
  for (int n = 0; n < 4; ++n) {
    const MvpNeighbour& nb = nbs[n];
    if (!nb.available || !motion) {
      gone[n] = true;
      out->put(kSubstitute[n]);
      continue;
    }
    const MotionRecord& rec = motion[nb.pos_y][nb.pos_x];
    int r = rec.ref_idx[list];
    if (mbaff) {
      // Field lists hold two fields per frame, so a frame neighbour's index 1 corresponds to field
      // index 2, and field index 3 goes back to frame index 1.
      if (field_mb && !nb.mb_field) r *= 2;
      else if (!field_mb && nb.mb_field) r >>= 1;
    }
    gone[n] = r == -1;
    if (r < 0) {
      out->put(Mv{0, 0});
      continue;
    }
    // Stretches the neighbour's vector from its own reference to the searched one, using the POC
    // distances in the scale table.
    Mv v = scaled(rec.mv[list], scale[r_ref][std::min(r, 31)]);
    if (mbaff) {
      // Field lines are twice as far apart as frame lines, so the vertical part is halved for a
      // field macroblock and doubled for a frame one.
      if (field_mb && !nb.mb_field) v.mv_y = (int16_t)((v.mv_y + 1) >> 1);
      else if (!field_mb && nb.mb_field) v.mv_y = (int16_t)(v.mv_y * 2);
    }
    out->put(v);
  }
  // The two upper corners count as one side, missing when neither has a usable vector.
  return (gone[0] ? 1 : 0) + (gone[1] ? 1 : 0) + (gone[2] && gone[3] ? 1 : 0);
}

void add_EPZS_spatial_memory_predictors(const EpzsState* st, const BlockSearchContext* bsc,
                                        int list_index, int ref, int ref_width4,
                                        PredictorList* out) {
  // The memory exists just when the spatial memory setting is on, and it holds a limited number of
  // references.
  if (!st->vector_memory || list_index < 0 || list_index >= 6 || ref < 0 ||
      ref >= st->vector_memory_refs)
    return;
  Mv** vm = st->vector_memory[list_index][ref][bsc->block_type - 1];
  const int bw4 = bsc->block_width >> 2, bh4 = bsc->block_height >> 2;
  const int x = bsc->pic_block_x, cols = st->vector_memory_columns;
  if (x >= cols) return;
  // Vectors are stored at a block's top-left position, so stepping back by the block's own width
  // lands on the left neighbour of the same size.
  if (x > 0 && x - bw4 >= 0) out->put_nonzero(vm[bsc->mb_block_y][x - bw4]);
  // A block in the top row reads the rows kept from the macroblock above. For a height of two 4x4
  // rows, row 0 reads row 2 of the upper macroblock, and row 2 reads row 0 of its own.
  const int row = (bsc->mb_block_y > 0 ? bsc->mb_block_y : 4) - bh4;
  if (row < 0) return;
  out->put_nonzero(vm[row][x]);
  if (x + bw4 < ref_width4 && x + bw4 < cols) out->put_nonzero(vm[row][x + bw4]);
}

struct TemporalFlags {
  bool right, below, left, up;
};

TemporalFlags get_EPZS_temporal_availability(const Macroblock* mb, const StorablePicture* refpic,
                                             const BlockSearchContext* bsc) {
  const int bx = 4 * bsc->mb_block_x, by = 4 * bsc->mb_block_y;
  const int bw = bsc->block_width, bh = bsc->block_height;
  const int W = refpic->size_x / 16, H = refpic->size_y / 16;
  bool edge;
  if (by == 0)
    edge = bw + bx == 16;
  else if (bx >= 8)
    edge = bw + bx == 16;
  else if (by == 8)
    edge = bw == 16;
  else
    edge = bw + bx == 8;
  TemporalFlags f;
  // Blocks marked as edge need a macroblock to the right inside the picture; the others have one
  // of their own to look at.
  f.right = edge ? mb->mb_pos_x < W - 1 : true;
  // Fails just for blocks that touch the lower side of a macroblock in the last macroblock row.
  f.below = !(bh + by == 16 && mb->mb_pos_y >= H - 1);
  f.left = bsc->block_neighbours[0].available != 0;
  f.up = bsc->block_neighbours[1].available != 0;
  return f;
}

void add_EPZS_temporal_predictors(const Macroblock* mb, const StorablePicture* refpic,
                                  const EpzsState* st, const BlockSearchContext* bsc,
                                  PredictorList* out, int64_t stop, int64_t centre_cost) {
  const EpzsColocated* co = st->colocated;
  if (!co) return;
  const int list = bsc->search_list, flo = mb->field_list_offset;
  // Field offset 0 reads the frame plane, 2 the top field plane and any other value the bottom
  // field plane. The field planes are null unless the sequence allows field macroblocks, hence the
  // test that follows.
  Mv** src = flo == 0 ? co->frame_mv[list] : (flo == 2 ? co->top_mv[list] : co->bottom_mv[list]);
  if (!src) return;
  const int rows = flo == 0 ? co->height / 4 : co->height / 8, cols = co->width / 4;
  // The stored vectors aim at reference 0, so they are rescaled to the reference being searched.
  const int s = st->temporal_scale[std::clamp(list + flo, 0, 5)][std::clamp((int)bsc->search_ref, 0, 31)][0];
  const int y = bsc->pic_block_y, x = bsc->pic_block_x;
  auto take = [&](int yy, int xx) {
    // Positions outside the plane are skipped, as are vectors that scale to zero.
    if (yy >= 0 && xx >= 0 && yy < rows && xx < cols) out->put_nonzero(scaled(src[yy][xx], s));
  };
  take(y, x);
  // The surrounding eight positions are tried just when the centre costs more than the stop
  // threshold and the reference is one of the first two. Otherwise the block's own position has to
  // do.
  if (!(stop < centre_cost && bsc->search_ref < 2)) return;
  const TemporalFlags f = get_EPZS_temporal_availability(mb, refpic, bsc);
  const int bw4 = bsc->block_width >> 2, bh4 = bsc->block_height >> 2;
  if (f.left) {
    take(y, x - 1);
    if (f.up) take(y - 1, x - 1);
    if (f.below) take(y + bh4, x - 1);
  }
  if (f.up) take(y - 1, x);
  if (f.right) {
    take(y, x + bw4);
    if (f.up) take(y - 1, x + bw4);
    if (f.below) take(y + bh4, x + bw4);
  }
  if (f.below) take(y + bh4, x);
}

// The stored offsets are relative, so the ring is laid around the search centre. Points outside
// the window are refused later by the engine.
void add_EPZS_window_predictors(Mv ctr, const EpzsPattern* set, PredictorList* out) {
  for (int i = 0; i < set->point_count; ++i) out->put(add(ctr, set->points[i].dx, set->points[i].dy));
}

void add_EPZS_blocktype_predictors(const Slice* s, const EpzsState* st,
                                   const BlockSearchContext* bsc, PredictorList* out) {
  const int list = bsc->search_list, ref = bsc->search_ref, type = bsc->block_type;
  const int y = bsc->mb_block_y, x = bsc->mb_block_x, parent = kParentType[type];
  Mv***** all = s->all_mv;
  // Type 1 has no larger type to borrow from. For types 4 to 7 the parent is not type 1, so the
  // type 1 vector is added too.
  if (type != 1) {
    out->put_nonzero(all[list][ref][parent][y][x]);
    if (parent != 1) out->put_nonzero(all[list][ref][1][y][x]);
  }
  // Vectors found for the previous reference and for reference 0 are stretched to this one. This
  // counts on references being searched in ascending order, so that those entries already belong
  // to this block. At ref 1 both would be the same vector, hence the inner test.
  if (ref > 0) {
    out->put_nonzero(scaled(all[list][ref - 1][type][y][x], st->temporal_scale[list][ref][ref - 1]));
    if (ref > 1) out->put_nonzero(scaled(all[list][0][type][y][x], st->temporal_scale[list][ref][0]));
  }
}

void add_EPZS_blocktype_predictors_sub8x8(const Slice* s, const EpzsState* st,
                                          const BlockSearchContext* bsc, PredictorList* out) {
  const int list = bsc->search_list, ref = bsc->search_ref, type = bsc->block_type;
  const int y = bsc->mb_block_y, x = bsc->mb_block_x, parent = kParentType[type];
  Mv***** all = s->all_mv;
  out->put_nonzero(all[list][ref][parent][y][x]);
  // Frame pictures skip the vectors of other references for these small blocks. Duplicates, such
  // as a type 1 vector equal to the parent's, cost nothing because the engine refuses a visited
  // position.
  if (ref > 0 && s->structure != FRAME) {
    out->put_nonzero(scaled(all[list][ref - 1][type][y][x], st->temporal_scale[list][ref][ref - 1]));
    if (ref > 1) out->put_nonzero(scaled(all[list][0][type][y][x], st->temporal_scale[list][ref][0]));
  }
  out->put_nonzero(all[list][ref][1][y][x]);
}

}  // namespace

// Predicts a good cost from the neighbours' results. The row holds one cost per column, so on the
// first reference the current column and those to the right still carry the row above, while those
// to the left are already from this row.
distblk compute_EPZS_stop_threshold(const EpzsState* st, const distblk* row,
                                    const BlockSearchContext* bsc, int64_t lambda2) {
  const int type = bsc->block_type, col = bsc->pic_block_x, bw4 = bsc->block_width >> 2;
  const int cols = st->cost_memory_columns;
  // Without a usable neighbour the start value is the largest cost, and the maximum threshold then
  // decides.
  int64_t m = DISTBLK_MAX;
  if (bsc->block_neighbours[0].available && col - bw4 >= 0 && col - bw4 < cols)
    m = std::min<int64_t>(m, row[col - bw4]);
  if (bsc->block_neighbours[2].available && col + bw4 >= 0 && col + bw4 < cols)
    m = std::min<int64_t>(m, row[col + bw4]);
  if (bsc->block_neighbours[1].available && col >= 0 && col < cols) m = std::min<int64_t>(m, row[col]);
  // The smallest neighbour cost is kept between the thresholds and then raised a little. With
  // medium 8192, maximum 24576, lambda2 100 and a neighbour cost of 10000, t stays 10000 and the
  // result is ((90000 + 16384) >> 3) + 100 = 13398.
  int64_t t = std::max<int64_t>(st->thres_min[type], m);
  t = std::min<int64_t>(t, st->thres_max[type] + lambda2);
  t = std::max<int64_t>(t, st->thres_med[type] + lambda2);
  return sat(((9 * t + 2 * (int64_t)st->thres_med[type]) >> 3) + lambda2);
}

// ---------------------------------------------------------------------------
// The search engine shared by the six searches
// ---------------------------------------------------------------------------

namespace {

// Single-reference costs of one block.
struct SingleCost {
  StorablePicture* ref;
  BlockSearchContext* bsc;
  SingleRefCostFn fn;
  Mv pred;
  int64_t lambda;
  const int* mvbits;
  int limit;
  // Rate part: the bits for the difference from the predicted vector, weighted by lambda.
  int64_t motion(Mv v) const {
    return lambda * (mv_bits_at(mvbits, limit, v.mv_x - pred.mv_x) +
                     mv_bits_at(mvbits, limit, v.mv_y - pred.mv_y));
  }
  // cap is what remains of the cost to beat once the rate is paid. Vectors are relative, so the
  // block's own position is added here.
  distblk dist(Mv v, int64_t cap) const {
    return fn(ref, bsc, sat(cap), bsc->pos_qpel_x + v.mv_x, bsc->pos_qpel_y + v.mv_y);
  }
};

// Two-reference costs: the searched vector moves, the fixed one stays.
struct BipredCost {
  StorablePicture* ref_search;
  StorablePicture* ref_fixed;
  BlockSearchContext* bsc;
  BipredCostFn fn;
  Mv pred;
  Mv fixed;
  int64_t fixed_motion;
  int64_t lambda;
  const int* mvbits;
  int limit;
  // Includes the constant rate of the fixed vector, so totals cover both vectors and compare
  // fairly with the thresholds.
  int64_t motion(Mv v) const {
    return lambda * (mv_bits_at(mvbits, limit, v.mv_x - pred.mv_x) +
                     mv_bits_at(mvbits, limit, v.mv_y - pred.mv_y)) +
           fixed_motion;
  }
  distblk dist(Mv v, int64_t cap) const {
    return fn(ref_search, ref_fixed, bsc, sat(cap), bsc->pos_qpel_x + v.mv_x,
              bsc->pos_qpel_y + v.mv_y, bsc->pos_qpel_x + fixed.mv_x, bsc->pos_qpel_y + fixed.mv_y);
  }
};

// Keeps the best and the second-best vector of one search. The order of use is constructor,
// centre_cost, then evaluate for the predictors, then walk. The cost object is held by reference
// and must outlive the engine.
template <typename Cost>
struct Engine {
  const Cost& cost;
  EpzsState* st;
  Mv ctr;
  int wx, wy;
  int16_t** visited;
  int16_t mark;
  int64_t best_cost = DISTBLK_MAX, second_cost = DISTBLK_MAX;
  Mv best{0, 0}, second{0, 0};
  int improved = 0;

  Engine(const Cost& c, EpzsState* s, Mv centre, int max_x, int max_y) : cost(c), st(s), ctr(centre) {
    // Half the map's side, so that window offsets from -wx to wx stay inside it. A side of 132
    // gives 65.
    const int reach = (s->visited_size - 1) / 2;  // the map bounds the window
    wx = std::clamp(max_x, 0, reach);
    wy = std::clamp(max_y, 0, reach);
    visited = s->visited;
    // A new stamp per search makes the old cells stale without clearing the map. The 16-bit value
    // runs through the negative numbers before it comes back to 0.
    s->mark = (int16_t)(s->mark + 1);
    if (s->mark == 0) {
      // A wrapped stamp: no stale cell may match it.
      s->mark = 1;
      // Clears the map in one call, which relies on its rows lying in one continuous block.
      memset(&s->visited[0][0], 0, sizeof(int16_t) * (size_t)s->visited_size * (size_t)s->visited_size);
    }
    mark = s->mark;
    // The centre is costed by centre_cost, so predictors equal to it are refused from the start.
    visited[wy][wx] = mark;
  }

  // Window and visit tests; marks the position.
  bool admit(Mv v) {
    const int ox = v.mv_x - ctr.mv_x, oy = v.mv_y - ctr.mv_y;
    // The borders belong to the window. A refused position is not marked, as it has no cell of its
    // own.
    if (ox < -wx || ox > wx || oy < -wy || oy > wy) return false;
    // The map moves with the centre: with wx = 64 and the centre at x = 10, a vector with x = 74
    // falls into column 128.
    int16_t& cell = visited[oy + wy][ox + wx];
    if (cell == mark) return false;
    cell = mark;
    return true;
  }

  int64_t centre_cost() {
    const int64_t m = cost.motion(ctr);
    // The inner minimum keeps the cap from going negative when the rate alone exceeds the largest
    // cost.
    const int64_t c = std::min<int64_t>(m + cost.dist(ctr, DISTBLK_MAX - std::min<int64_t>(m, DISTBLK_MAX)), DISTBLK_MAX);
    best_cost = c;
    best = ctr;
    second_cost = DISTBLK_MAX;
    second = Mv{0, 0};
    improved = 0;
    return c;
  }

  // One predictor of the list: 0 failed a test, 1 motion cost alone
  // reached the second, 2 costed.
  int evaluate(Mv v) {
    if (!admit(v)) return 0;
    const int64_t m = cost.motion(v);
    // Compared with the second cost, not the best, because a candidate between the two still
    // becomes the start of the second walk. The distinct result tells the caller that no
    // distortion was computed.
    if (m >= second_cost) return 1;
    const int64_t k = m + cost.dist(v, second_cost - m);
    if (k < best_cost) {
      // The old best moves down to second place, so both stay ordered. The flag improved is set
      // here and not in walk, which is what limits the callers to one extra walk.
      second_cost = best_cost;
      second = best;
      best_cost = k;
      best = v;
      improved = 1;
    } else if (k < second_cost) {
      second_cost = k;
      second = v;
      improved = 1;
    }
    return 2;
  }

  // Tests a ring of points around w, recentres on the best and repeats until a round changes
  // nothing. Each recentring comes from a lower cost or from a start that was not the best, so the
  // loop ends. It updates the best vector and leaves the second alone.
  void walk(const EpzsPattern* P, Mv start) {
    Mv w = start;
    int i = 0, r = P->point_count, b = 0, single = 0;
    for (;;) {
      for (int n = 0; n < r; ++n) {
        const EpzsPoint& p = P->points[i];
        const Mv c = add(w, p.dx, p.dy);
        if (admit(c)) {
          const int64_t m = cost.motion(c);
          if (m < best_cost) {
            const int64_t k = m + cost.dist(c, best_cost - m);
            if (k < best_cost) {
              best_cost = k;
              best = c;
              b = i;
            }
          }
        }
        // Wraps round, because a resumed round may begin near the end of the table. Diamond index
        // 3 with 3 points tests 3, 0 and 1.
        if (++i >= P->point_count) i = 0;
      }
      // A walk started from the second candidate goes on from the best after its first round, even
      // if that round found nothing better; b is then still 0.
      if (single == 0 && !same(best, w)) {
        w = best;
        r = P->points[b].resume_count;
        i = P->points[b].resume_index;
        continue;
      }
      const int ends = P->ends_walk;
      P = P->follow_pattern;
      i = 0;
      r = P->point_count;
      b = 0;
      // Read from the pattern that takes over. The diamond after patterns 4 and 5 therefore runs a
      // single round, and ends comes from the pattern just finished.
      single = P->single_pass;
      if (ends) break;
    }
  }
};

enum class Variant { Integer, IntegerSub8x8, Grid, GridSub8x8 };

template <Variant V>
distblk epzs_single_search(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc, int lambda) {
  constexpr bool sub8 = V == Variant::IntegerSub8x8 || V == Variant::GridSub8x8;
  constexpr bool grid = V == Variant::Grid || V == Variant::GridSub8x8;
  VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  Slice* s = mb->cur_slice;
  EpzsState* st = state_of(mb);
  const int list = bsc->search_list, ref = bsc->search_ref, type = bsc->block_type;
  const int flo = mb->field_list_offset;
  StorablePicture* refpic = search_reference(mb, list, ref);
  const int li = list + flo;
  // Checked before the memory is indexed with type - 1 and with the list including its field
  // offset.
  if (li >= st->cost_memory_lists || type < 1 || type > 7) missing("no cost memory for the block");
  const int col = std::clamp((int)bsc->pic_block_x, 0, st->cost_memory_columns - 1);
  distblk* row = st->cost_memory[li][type - 1];
  distblk& cell = row[col];
  // Copied before finish can overwrite the cell. Cells are kept by list and type but not by
  // reference, so for ref > 0 this is normally the block's best cost over the earlier references.
  const int64_t cellv = cell;
  const bool frame = s->structure == FRAME;
  const bool field_coding = s->structure != FRAME || mb->is_field_mb;
  const int64_t lambda2 = (sub8 ? 3 : 2) * (int64_t)lambda;
  const int64_t med = st->thres_med[type] + lambda2;
  EpzsPattern** patterns = p_Vid->epzs_patterns;

  const SingleCost cost{refpic,  bsc, bsc->cost_single[0], *pred, lambda, p_Vid->mvbits,
                        p_Vid->mvd_limit};
  // The incoming search_mv is the centre of the window, and the same slot receives the result.
  Engine<SingleCost> e(cost, st, bsc->search_mv[list], bsc->search_window.max_x,
                       bsc->search_window.max_y);
  const Mv ctr = e.ctr;
  // Stores the vector at the block's top-left position for add_EPZS_spatial_memory_predictors of
  // later blocks.
  auto remember = [&](Mv v) {
    if (p_Inp->EPZSSpatialMem && st->vector_memory && ref < st->vector_memory_refs &&
        bsc->pic_block_x < st->vector_memory_columns)
      st->vector_memory[li][ref][type - 1][bsc->mb_block_y][bsc->pic_block_x] = v;
  };
  // Ends a search without touching the cost memory. Exits that give up early use it, so their
  // costs do not feed the stop thresholds of later blocks.
  auto result = [&](Mv v, int64_t c) {
    remember(v);
    bsc->search_mv[list] = v;
    return sat(c);
  };
  auto finish = [&]() {
    // Reference 0 replaces the cost left by the row above, and later references replace it just
    // when cheaper, so the cell ends as the minimum over the references.
    if (ref == 0 || e.best_cost < cellv) cell = sat(e.best_cost);
    return result(e.best, e.best_cost);
  };

  const int64_t centre = e.centre_cost();
  // Early exit A: an older reference whose column already did better.
  if (ref > 0 && frame &&
      (cellv < std::min(centre, med) || (V == Variant::Grid && 8 * cellv < centre) ||
       (V == Variant::GridSub8x8 && 6 * cellv < centre)))
    return result(ctr, centre);
  // A centre below the medium threshold plus lambda2 is good enough, and no predictor is built.
  if (centre <= med) return finish();
  // On a synthesized reference the grid searches keep the centre and do no further search.
  if (grid && refpic->is_synthesized) return finish();

  // Computed while the row is still as earlier searches left it; finish changes the current
  // column.
  const int64_t stop = compute_EPZS_stop_threshold(st, row, bsc, lambda2);
  // Below half the stop threshold the centre wins outright. The grid variants record its cost, the
  // integer ones return without doing so.
  if (centre < (stop >> 1)) {
    if (grid) return finish();
    return result(ctr, centre);
  }

  // point_count of this pattern serves as capacity and is not changed, while the used length lives
  // in the local list.
  PredictorList preds{st->predictors->points, 0, st->predictors->point_count};
  const MotionRecord* const* motion =
      p_Vid->recon_picture ? p_Vid->recon_picture->mv_info : nullptr;
  const int missing_nb =
      add_EPZS_spatial_predictors(st, mb, bsc, list, flo, ref, motion, &preds);
  if (p_Inp->EPZSSpatialMem)
    add_EPZS_spatial_memory_predictors(st, bsc, li, ref, refpic->size_x / 4, &preds);
  if (!sub8) {
    if (p_Inp->EPZSTemporal && type < 5)
      add_EPZS_temporal_predictors(mb, refpic, st, bsc, &preds, stop, centre);
    // Setting 1 allows the window points in P slices, setting 2 in every slice type.
    const bool fixed = p_Inp->EPZSFixedPredictors == 2 ||
                       (p_Inp->EPZSFixedPredictors == 1 && s->slice_type == P_SLICE);
    // The window set is large, so it is added just when the centre costs more than three times the
    // stop threshold and the reference index is low. Field coding allows a third reference.
    if (3 * stop < centre &&
        ((ref < 2 && type < 4) || (ref == 0 && type == 4) || (field_coding && ref < 3)) && fixed) {
      // The wider set is for larger blocks whose neighbours all lack a usable vector, where little
      // else guides the search.
      const bool extended = type < 5 && missing_nb >= 3 && ref < (field_coding ? 2 : 1);
      add_EPZS_window_predictors(ctr, extended ? st->extended_window_set : st->window_set, &preds);
    }
  }
  // The first macroblock of the picture is left out. For later references the vectors of other
  // block types are added just when the centre costs more than twice the stop threshold.
  if ((ref == 0 || 2 * stop < centre) && mb->mb_addr != 0 && p_Inp->EPZSBlockType) {
    if (sub8)
      add_EPZS_blocktype_predictors_sub8x8(s, st, bsc, &preds);
    else
      add_EPZS_blocktype_predictors(s, st, bsc, &preds);
  }

  for (int i = 0; i < preds.count; ++i) {
    const int how = e.evaluate(Mv{preds.points[i].dx, preds.points[i].dy});
    // Gives up on this reference once an earlier one is known to be more than three times cheaper.
    if (V == Variant::GridSub8x8 && ref > 0 && frame && 3 * cellv < e.best_cost)
      return result(e.best, e.best_cost);
    // Small blocks stop at three quarters of the threshold. The integer variant skips this test
    // after a candidate refused on rate alone, since such a candidate cannot have changed the best
    // cost.
    if (sub8 && (how != 1 || V == Variant::GridSub8x8) && e.best_cost < ((3 * stop) >> 2))
      return result(e.best, e.best_cost);
  }
  if (V == Variant::Grid && ref > 0 && frame && 3 * cellv < e.best_cost)
    return result(e.best, e.best_cost);
  if (e.best_cost <= stop) return finish();

  // Pattern refinement.
  const int near = sub8 ? 12 : 10;
  const EpzsPattern* P = st->search_pattern;
  // Pattern 0 is the diamond and is kept as it is. Other settings adapt the pattern to the cost
  // and to the distance from the centre.
  if (p_Inp->EPZSPattern != 0) {
    // With a stop threshold of 13398 and a medium one of 8192, costs below 13398 + 12288 = 25686
    // count as low and get a small pattern.
    const bool low = e.best_cost < stop + ((3 * (int64_t)st->thres_med[type]) >> 1);
    if (sub8) {
      const bool diamond = low && ((V == Variant::GridSub8x8 && type == 7) || is_zero(e.best) ||
                                   near_centre(e.best, ctr, near));
      P = patterns[diamond ? 0 : 1];
    } else if (low) {
      P = patterns[is_zero(e.best) || near_centre(e.best, ctr, near) ? 0 : 1];
    } else {
      // At a high cost the configured pattern is kept for large blocks on the first reference and
      // for type 1 on any reference. The rest use the square.
      P = (type > 4 || (ref > 0 && type != 1)) ? patterns[1] : st->search_pattern;
    }
  }
  // Runner-up of the predictor stage. It may be the centre, when a single predictor beat it.
  const Mv second = e.second;
  e.walk(P, e.best);
  // Runs at most one more walk: improved is cleared before it, and walk does not set it again.
  for (;;) {
    // Early exit B.
    if (ref > 0 && frame &&
        (4 * cellv < e.best_cost || (3 * cellv < e.best_cost && cellv <= stop)))
      return result(e.best, e.best_cost);
    bool end = e.improved != 1 || e.best_cost <= stop || p_Inp->EPZSDualRefinement < 1;
    if (V == Variant::Integer) end = end || (s->slice_type != P_SLICE && type > 4);
    if (sub8) end = end || s->slice_type != P_SLICE;
    // The grid variants ask for more before walking again: the cost must exceed one and a half
    // times the threshold, and no earlier reference may be twice as good.
    if (grid) end = end || (ref > 0 && 2 * cellv <= e.best_cost) || e.best_cost <= ((3 * stop) >> 1);
    if (V == Variant::GridSub8x8) end = end || type == 7;
    if (end) break;
    e.improved = 0;
    // A best vector still at zero or at the centre suggests little motion, so a small pattern
    // replaces the configured one.
    const bool at_centre = is_zero(e.best) || same(e.best, ctr);
    const EpzsPattern* D = at_centre ? (near_centre(e.best, ctr, near) ? patterns[0] : patterns[1])
                                     : st->dual_pattern;
    // Positions seen in the first walk stay marked, so this one pays just for new ones.
    e.walk(D, second);
  }
  return finish();
}

template <bool grid>
distblk epzs_bipred_search(Macroblock* mb, int list, const Mv* pred_search, const Mv* pred_fixed,
                           Mv* mv_search, const Mv* mv_fixed, BlockSearchContext* bsc, int range,
                           int lambda) {
  VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  EpzsState* st = state_of(mb);
  const int ref = bsc->search_ref, type = bsc->block_type, flo = mb->field_list_offset;
  const int li = list + flo;
  // This memory is allocated just when bi-predictive motion estimation is enabled.
  if (!st->bipred_cost_memory || li >= st->cost_memory_lists || type < 1 || type > 7)
    missing("no bi-predictive cost memory for the block");
  StorablePicture* ref_search = search_reference(mb, list, ref);
  // The vector that stays fixed refers to entry 0 of the other list.
  StorablePicture* ref_fixed = search_reference(mb, 1 - list, 0);
  const int col = std::clamp((int)bsc->pic_block_x, 0, st->cost_memory_columns - 1);
  distblk* row = st->bipred_cost_memory[li][type - 1];
  const int64_t lambda2 = 4 * (int64_t)lambda;
  EpzsPattern** patterns = p_Vid->epzs_patterns;
  const int* mvbits = p_Vid->mvbits;
  const int limit = p_Vid->mvd_limit;
  // Constant for the whole search, so it is computed once and added to each candidate's rate.
  const int64_t fixed_motion =
      (int64_t)lambda * (mv_bits_at(mvbits, limit, mv_fixed->mv_x - pred_fixed->mv_x) +
                         mv_bits_at(mvbits, limit, mv_fixed->mv_y - pred_fixed->mv_y));
  const BipredCost cost{ref_search, ref_fixed, bsc,    bsc->cost_bipred[0], *pred_search,
                        *mv_fixed,  fixed_motion, lambda, mvbits,          limit};
  // The range limits both components alike. It is compared with vector offsets, so it is in
  // quarter samples, and the engine cuts it to what the visited map can hold.
  Engine<BipredCost> e(cost, st, *mv_search, range, range);
  const Mv ctr = e.ctr;
  auto finish = [&]() {
    // Later iterations leave the memory as the first one set it, so neighbouring blocks compare
    // against costs of the same stage.
    if (bsc->bipred_iteration == 0) row[col] = sat(e.best_cost);
    *mv_search = e.best;
    return sat(e.best_cost);
  };
  const int64_t centre = e.centre_cost();
  if (centre <= st->thres_med[type] + lambda2) return finish();
  const int64_t stop = compute_EPZS_stop_threshold(st, row, bsc, lambda2);

  PredictorList preds{st->predictors->points, 0, st->predictors->point_count};
  const MotionRecord* const* motion =
      p_Vid->recon_picture ? p_Vid->recon_picture->mv_info : nullptr;
  BlockSearchContext* b = bsc;
  const int8_t saved_list = b->search_list;
  // neighbour_d reads search_list from the context when it filters by reference view. The field is
  // changed for this call and must be restored right after it.
  b->search_list = (int8_t)list;  // the spatial predictors of the searched list
  add_EPZS_spatial_predictors(st, mb, bsc, list, flo, ref, motion, &preds);
  b->search_list = saved_list;
  // Unlike the single-reference search, each candidate is evaluated before the cost is tested
  // against the stop threshold.
  for (int i = 0; i < preds.count; ++i) e.evaluate(Mv{preds.points[i].dx, preds.points[i].dy});
  if (e.best_cost <= stop) return finish();

  const EpzsPattern* P = st->search_pattern;
  if (p_Inp->EPZSPattern != 0) {
    // The margin is twice the medium threshold here, against one and a half times in the
    // single-reference search.
    if (e.best_cost < stop + 2 * (int64_t)st->thres_med[type])
      P = patterns[is_zero(e.best) || near_centre(e.best, ctr, 12) ? 0 : 1];
    else
      P = (type > 5 || (ref > 0 && type != 1)) ? patterns[1] : st->search_pattern;
  }
  const Mv second = e.second;
  e.walk(P, e.best);
  // Types above 4 get no second walk. Since improved is cleared in the body, the loop runs at most
  // once.
  while (!(e.improved != 1 || type > 4 || e.best_cost <= stop || p_Inp->EPZSDualRefinement < 1)) {
    e.improved = 0;
    const bool at_centre = is_zero(e.best) || same(e.best, ctr);
    const EpzsPattern* D = at_centre ? (near_centre(e.best, ctr, 12) ? patterns[0] : patterns[1])
                                     : st->dual_pattern;
    e.walk(D, second);
  }
  (void)grid;
  return finish();
}

}  // namespace

// The unnamed cost argument is ignored: the engine starts from the largest cost and measures the
// centre itself. The result is the cost, and the vector goes back through bsc->search_mv.
distblk search_EPZS_integer(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc, distblk,
                            int lambda) {
  return epzs_single_search<Variant::Integer>(mb, pred, bsc, lambda);
}

// For small blocks: no temporal or window predictors, a larger lambda allowance and an exit during
// the predictor loop.
distblk search_EPZS_integer_sub8x8(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc,
                                   distblk, int lambda) {
  return epzs_single_search<Variant::IntegerSub8x8>(mb, pred, bsc, lambda);
}

// The grid variant gives up sooner on later references, at 8 times the remembered cost for the
// centre and 3 times after the predictors.
distblk search_EPZS_grid(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc, distblk,
                         int lambda) {
  return epzs_single_search<Variant::Grid>(mb, pred, bsc, lambda);
}

// Joins the limits of the small blocks with those of the grid, and type 7 gets no second walk.
distblk search_EPZS_grid_sub8x8(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc, distblk,
                                int lambda) {
  return epzs_single_search<Variant::GridSub8x8>(mb, pred, bsc, lambda);
}

// mv_search is both the centre and the result, while mv_fixed is just read. A caller refining both
// vectors swaps their roles between calls.
distblk search_EPZS_integer_bipred(Macroblock* mb, int list, const Mv* pred_search,
                                   const Mv* pred_fixed, Mv* mv_search, const Mv* mv_fixed,
                                   BlockSearchContext* bsc, int range, distblk, int lambda) {
  return epzs_bipred_search<false>(mb, list, pred_search, pred_fixed, mv_search, mv_fixed, bsc,
                                   range, lambda);
}

// Takes its arguments as search_EPZS_integer_bipred does and likewise ignores the unnamed cost.
distblk search_EPZS_grid_bipred(Macroblock* mb, int list, const Mv* pred_search,
                                const Mv* pred_fixed, Mv* mv_search, const Mv* mv_fixed,
                                BlockSearchContext* bsc, int range, distblk, int lambda) {
  return epzs_bipred_search<true>(mb, list, pred_search, pred_fixed, mv_search, mv_fixed, bsc,
                                  range, lambda);
}
