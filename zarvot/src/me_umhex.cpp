// UMHexagonS: predicted-cost driven hybrid integer search (cross, 5x5
// square, multi-level big hexagon, hexagon and diamond loops), the
// quarter-sample pattern refinement, the cost memory of earlier blocks and
// the adaptive search range.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "global.h"
#include "mb_access.h"
#include "memalloc.h"
#include "quant_common.h"
#include "slice.h"
#include "umhex.h"
#include "exit_codes.h"

namespace {

// Point sets in quarter samples, in search order (the diamond and the
// hexagon are shared with the simplified search).
constexpr int kBigHexagon[16][2] = {{0, 16},   {-8, 12},  {-16, 8},  {-16, 4}, {-16, 0}, {-16, -4},
                                    {-16, -8}, {-8, -12}, {0, -16},  {8, -12}, {16, -8}, {16, -4},
                                    {16, 0},   {16, 4},   {16, 8},   {8, 12}};
// One quarter sample left, down, right and up. The order settles ties, because a later point has
// to be strictly cheaper to replace the best.
constexpr int kQpelDiamond[4][2] = {{-1, 0}, {0, 1}, {1, 0}, {0, -1}};

// Bases of the four thresholds by block type.
constexpr int kStopBase[8] = {0, 750, 350, 350, 170, 80, 80, 40};
// Compared with the best cost after each big hexagon level; a cheaper block skips the remaining
// levels and both closing loops.
constexpr int kHexStopBase[8] = {0, 3000, 1500, 1500, 800, 400, 400, 200};
// Compared with the best cost that nearer references reached in the same picture column, to cut
// the search of farther ones short.
constexpr int kRefSkipBase[8] = {0, 300, 120, 120, 60, 30, 30, 15};
// A neighbour cost above this threshold makes the adaptive search range fall back to the full one.
constexpr int kDsrBase[8] = {0, 2200, 1000, 1000, 500, 250, 250, 120};

// For callers that cannot work without the state and use the result unchecked. Steps that tolerate
// a missing state read p_UMHex directly.
UmhexState* umhex_state(const VideoParams* p_Vid) {
  if (!p_Vid->p_UMHex) fatal_error("motion search: the UMHexagonS state is missing", EXIT_INTERNAL);
  return p_Vid->p_UMHex;
}

// One integer search: candidates inside the reach and not yet costed, a
// single or a two-reference cost.
struct HexSearch : UmhexSearchCore<HexSearch> {
  // Has to be set, together with reach, before clear_map or test runs.
  UmhexState* u;
  int reach;  // R: offsets below R full samples are tested

  // Clears just the square that this search can touch: with a half size of 32 and reach 8, rows 24
  // to 40 and 17 bytes from column 24. Older marks outside it do no harm, since test refuses those
  // offsets. The centre is marked because its cost is taken separately.
  void clear_map() {
    const int h = u->search_map_half, r = std::min(reach, h);
    for (int j = h - r; j <= h + r; ++j) memset(u->search_map[j] + h - r, 0, (size_t)(2 * r + 1));
    u->search_map[h][h] = 1;
  }
  // Takes an absolute vector in quarter samples and turns its distance from the centre into full
  // samples for the map.
  void test(int x, int y) {
    const int dx = (x - ctr_x) >> 2, dy = (y - ctr_y) >> 2;
    // This bound also protects the map index: both searches cap reach at the map's half size.
    if (std::abs(dx) >= reach || std::abs(dy) >= reach) return;
    const int h = u->search_map_half;
    byte& cell = u->search_map[dy + h][dx + h];
    if (cell) return;
    const int64_t mc = motion_cost(x, y);
    // A point refused on its vector cost alone stays unmarked, so meeting it again costs just this
    // cheap check and no distortion.
    if (mc >= best) return;
    cell = 1;
    cost_candidate(x, y, mc);
  }
  void diamond() { pass(kUmhexDiamond); }
  // Up to reach passes of the pattern around the best.
  template <size_t N>
  void loop(const int (&points)[N][2]) {
    // The qualified name is needed because this one-argument loop hides the base class function of
    // the same name.
    UmhexSearchCore::loop(points, reach);
  }
};

// Thresholds of the cost's distance from the predicted cost.
struct CostBands {
  // The defaults matter: with p = 0, good is false and far is true for any non-negative cost, so a
  // block without a prediction goes through every coarse stage it is allowed.
  float b2 = 0, b3 = 0;
  int64_t p = 0;
  bool good(distblk best) const { return (float)(best - p) < (float)p * b3; }
  bool far(distblk best) const { return (float)p * b2 <= (float)(best - p); }
};

CostBands bands_of(const UmhexState* u, int t) {
  CostBands b;
  b.p = u->predicted_sad;
  if (b.p != 0) {
    // The margins shrink with the square of the predicted cost; the cast comes first so that the
    // square is formed in double. With q = 0.2 for type 1, b2 is 0.19 and b3 is 0.14: for p = 1000
    // a cost below about 1140 is good and one from about 1190 is far. Costs in between skip the
    // coarse patterns but still get the hexagon loop.
    const double q = u->hex_scale[t] / ((double)b.p * (double)b.p);
    b.b2 = (float)(q - u->beta_offset_full[t]);
    b.b3 = (float)(q - u->beta_offset_stop[t]);
  }
  return b;
}

// Cross, square and big hexagon (false: go to the finish), then the
// hexagon loop unless the cost became good.
bool coarse_stages(HexSearch& h, const CostBands& bands, int t, bool with_cross, int levels) {
  const UmhexState* u = h.u;
  const int R = h.reach;
  bool good = bands.good(h.best);
  if (good) return true;
  if (with_cross && bands.far(h.best)) {
    // The arms stay fixed on this point even when a better one turns up on the way.
    const int bx = h.best_x, by = h.best_y;
    // Steps of two full samples, with the vertical arm half as long: for R = 16 the horizontal
    // offsets are 1, 3, up to 15 and the vertical ones 1, 3, 5 and 7.
    for (int i = 1; i < R; i += 2) {
      h.test(bx + 4 * i, by);
      h.test(bx - 4 * i, by);
    }
    for (int i = 1; 2 * i < R; i += 2) {
      h.test(bx, by + 4 * i);
      h.test(bx, by - 4 * i);
    }
    good = bands.good(h.best);
    if (!good && bands.far(h.best)) {
      // The square and all hexagon levels share this centre, so an improvement inside the square
      // does not shift the hexagons.
      const int cx = h.best_x, cy = h.best_y;
      const Mv* spiral = h.p_Vid->spiral_qpel_search;
      const int n = std::min(25, h.p_Vid->spiral_length);
      // Starts at 1 because entry 0 is the centre, which has been costed already.
      for (int k = 1; k < n; ++k) h.test(cx + spiral[k].mv_x, cy + spiral[k].mv_y);
      good = bands.good(h.best);
      if (!good && bands.far(h.best)) {
        for (int level = 1; level <= levels; ++level) {
          // The points grow with the level: at level 3, (-8, 12) becomes (-24, 36), which is 6
          // full samples left and 9 down. Points beyond the reach are dropped by test.
          for (const auto& p : kBigHexagon) h.test(cx + level * p[0], cy + level * p[1]);
          if (h.best < u->hex_stop_thres[t]) return false;
        }
      }
    }
  }
  // The flag is still false after the big hexagon, so the loop follows whenever all levels ran
  // without an early return.
  if (!good) h.loop(kUmhexHexagon);
  return true;
}

// Picture cost arrays of a list (the bi-predictive pair while it runs).
distblk*** cost_array(const UmhexState* u, int list) {
  // The bi-predictive arrays are allocated only when BiPredMotionEstimation is 1, so the result
  // can be null.
  if (u->bipred_mode)
    return list == 1 ? u->pic_cost_bipred_l1 : u->pic_cost_bipred_l0;
  return list == 1 ? u->pic_cost_l1 : u->pic_cost_l0;
}

// For 3, 9 and 5 the inner terms are min 3 and min(9, 5) = 5, and their maximum 5 is the median.
inline int median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

}  // namespace

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

int64_t UMHEX_get_mem(VideoParams* p_Vid, InputParams* p_Inp) {
  // The state structure itself must already exist, zeroed, because the release function frees
  // whichever member pointers are not null. The return value is the number of bytes allocated.
  UmhexState* u = umhex_state(p_Vid);
  const int w4 = p_Vid->width / 4, h4 = p_Vid->height / 4;
  // In full samples. One map serves both searches, so it takes the larger range; the bi-predictive
  // one counts only if that search is enabled.
  const int half = std::max(0, std::max(p_Inp->SearchRange,
                                        p_Inp->BiPredMotionEstimation ? p_Inp->BiPredMESearchRange : 0));
  const int refs = std::max(1, p_Vid->max_dpb_frames);
  // One entry more than there are macroblock columns, because the up-right check in the last
  // column reads one further: a width of 352 has columns 0 to 21 and reads entry 22. That entry is
  // not written later and stays zero.
  int64_t bytes = p_Vid->width / 16 + 1;
  u->flag_intra = (byte*)alloc_zeroed((size_t)(p_Vid->width / 16 + 1), 1,
                                      "UMHEX_get_mem: p_UMHex->flag_intra");
  u->search_map_half = half;
  bytes += get_mem2D(&u->search_map, 2 * half + 1, 2 * half + 1);
  u->mb_ref_count = refs;
  bytes += get_mem4Ddistblk(&u->mb_ref_cost, refs, 9, 4, 4);
  u->pic_rows4 = h4;
  u->pic_columns4 = w4;
  bytes += get_mem3Ddistblk(&u->pic_cost_l0, 9, h4, w4);
  bytes += get_mem3Ddistblk(&u->pic_cost_l1, 9, h4, w4);
  bytes += get_mem2Ddistblk(&u->column_best_cost, 7, w4);
  bytes += get_mem2D(&u->subpel_map, 7, 7);
  if (p_Inp->BiPredMotionEstimation == 1) {
    bytes += get_mem3Ddistblk(&u->pic_cost_bipred_l0, 9, h4, w4);
    bytes += get_mem3Ddistblk(&u->pic_cost_bipred_l1, 9, h4, w4);
  }
  return bytes;
}

// Accepts a missing state and members that were not allocated. Clearing the pointer turns a second
// call, and the per-macroblock steps, into no-ops.
void UMHEX_release_mem(VideoParams* p_Vid, InputParams*) {
  UmhexState* u = p_Vid->p_UMHex;
  if (!u) return;
  free(u->flag_intra);
  if (u->search_map) free_mem2D(u->search_map);
  if (u->mb_ref_cost) free_mem4Ddistblk(u->mb_ref_cost);
  if (u->pic_cost_l0) free_mem3Ddistblk(u->pic_cost_l0);
  if (u->pic_cost_l1) free_mem3Ddistblk(u->pic_cost_l1);
  if (u->column_best_cost) free_mem2Ddistblk(u->column_best_cost);
  if (u->subpel_map) free_mem2D(u->subpel_map);
  if (u->pic_cost_bipred_l0) free_mem3Ddistblk(u->pic_cost_bipred_l0);
  if (u->pic_cost_bipred_l1) free_mem3Ddistblk(u->pic_cost_bipred_l1);
  free(u);
  p_Vid->p_UMHex = nullptr;
}

void UMHEX_init_block_factors(VideoParams* p_Vid) {
  static constexpr float kFull[8] = {0, 0.01f, 0.01f, 0.01f, 0.02f, 0.03f, 0.03f, 0.04f};
  static constexpr float kStop[8] = {0, 0.06f, 0.07f, 0.07f, 0.08f, 0.12f, 0.11f, 0.15f};
  UmhexState* u = umhex_state(p_Vid);
  // The stop offset exceeds the full offset for types 1 to 7, which keeps b3 below b2 and leaves a
  // middle band between good and far.
  for (int t = 0; t < 8; ++t) {
    u->beta_offset_full[t] = kFull[t];
    u->beta_offset_stop[t] = kStop[t];
    // Later used as a divisor: the adaptive range of types above 1 can be halved.
    u->size_block_type[t] = t <= 1 ? 1 : 2;
  }
}

// The per-macroblock steps of the mode decision do nothing without the
// state (IntraProfile codes no inter macroblock).
void UMHEX_set_qp_thresholds(VideoParams* p_Vid, InputParams* p_Inp) {
  UmhexState* u = p_Vid->p_UMHex;
  if (!u) return;
  // Keeps qp % 6 a valid table index and the factor g below between 0.1 and 1.
  const int qp = std::clamp(p_Inp->QPPSlice, 0, 51);
  const double d = p_Inp->UMHexScale * 0.1;
  // The width ratio is an integer division: 352 gives 2, so UMHexScale 10 yields e = 2, 5 yields
  // 1.5 and 0 yields 1, which switches the width dependence off.
  const float e = (float)((p_Vid->width / 176) * d + (1 - d));
  // The 8x8 tables exist only with the 8x8 transform; their flat values
  // otherwise.
  int s = quant_coef_8x8[qp % 6][0][0];
  const QuantTables* q = p_Vid->p_Quant;
  if (p_Inp->Transform8x8Mode && q && q->quant_entries_8x8)
    s = q->quant_entries_8x8[0][1][qp % 6][0][0].scale;
  // It is the divisor below and must not be zero.
  s = std::max(s, 1);
  // Doubles every six QP steps, and the scales follow. For QP 28 the shift is 19, m is 524288 and
  // m - m / 6 is 436907 before the integer division by s.
  const int64_t m = (int64_t)1 << (qp / 6 + 15);
  const float f = (float)((float)((m - m / 6) / s) / 22.44 * 2 * e * 256 * 32);
  u->hex_scale[7] = f;
  u->hex_scale[5] = u->hex_scale[6] = 128 * f;
  u->hex_scale[4] = 128 * 128 * f;
  u->hex_scale[2] = u->hex_scale[3] = 128.0f * 128 * 128 * f;
  u->hex_scale[1] = 128.0f * 128 * 128 * 128 * f;
  u->hex_scale[0] = 0;
  // Falls linearly from 1 at QP 0 to 0.1 at QP 51, so a higher QP lowers all four thresholds: with
  // e = 1 the stop threshold of type 1 drops from 24000 to about 2400.
  const float g = 1 - ((float)qp / 51) * 0.9f;
  for (int t = 1; t < 8; ++t) {
    u->stop_thres[t] = (int)(e * kStopBase[t] * g * 32);
    u->hex_stop_thres[t] = (int)(e * kHexStopBase[t] * g * 32);
    u->ref_skip_thres[t] = (int)(e * kRefSkipBase[t] * g * 32);
    u->dsr_thres[t] = (int)(e * kDsrBase[t] * g * 32);
  }
}

void UMHEX_check_intra_neighbours(Macroblock* mb) {
  const int type = mb->cur_slice->slice_type;
  UmhexState* u = mb->p_Vid->p_UMHex;
  if (type == I_SLICE || type == SI_SLICE || !u) return;
  const int x = mb->luma_x, y = mb->luma_y, k = x / 16;
  // A single row of flags is enough in raster order: at column k, entry k - 1 already belongs to
  // the current row, while k and k + 1 still hold the row above. This relies on the flag being
  // stored after each macroblock.
  const byte* f = u->flag_intra;
  if (x == 0)
    u->intra_neighbour = y == 0 ? 0 : f[0];
  else if (y == 0)
    u->intra_neighbour = f[k - 1];
  else
    u->intra_neighbour = (f[k - 1] || f[k] || f[k + 1]) ? 1 : 0;
}

// Records the final decision for later neighbours. An intra macroblock in a P or B slice also has
// its cost memory zeroed, so costs left by its own rejected searches are not read as predictions.
void UMHEX_store_intra_flag(Macroblock* mb, int list_size) {
  const VideoParams* p_Vid = mb->p_Vid;
  UmhexState* u = p_Vid->p_UMHex;
  if (!u) return;
  const bool intra = mb->mb_type == MB_I4x4 || mb->mb_type == MB_I16x16;
  if (p_Vid->frame_counter > 0) u->flag_intra[mb->luma_x / 16] = intra ? 1 : 0;
  const int type = mb->cur_slice->slice_type;
  if (!intra || type == I_SLICE || type == SI_SLICE) return;
  // The costs of this macroblock's own blocks.
  const int y0 = mb->blk4_y, x0 = mb->blk4_x;
  // Keeps the 4x4 block of entries inside the picture arrays.
  if (y0 + 4 <= u->pic_rows4 && x0 + 4 <= u->pic_columns4)
    for (distblk*** a : {u->pic_cost_l0, u->pic_cost_l1})
      for (int t = 0; t < 9; ++t)
        for (int j = 0; j < 4; ++j)
          for (int i = 0; i < 4; ++i) a[t][y0 + j][x0 + i] = 0;
  // The list can be longer than the first dimension of the cost array.
  const int refs = std::min(list_size, u->mb_ref_count);
  for (int r = 0; r < refs; ++r)
    for (int t = 0; t < 9; ++t)
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) u->mb_ref_cost[r][t][j][i] = 0;
}

// ---------------------------------------------------------------------------
// Predictors
// ---------------------------------------------------------------------------

void UMHEX_prepare_block(Macroblock* mb, Mv* pred, MotionRecord** motion, int ref, int list,
                         int block_x, int block_y, int block_width, int block_height,
                         BlockSearchContext* bsc) {
  // Derives the predicted vector from the neighbours, loads their costs and, with UMHexDSR,
  // replaces the search window. current_block_type must be set beforehand, as it selects the cost
  // plane and the threshold.
  const VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  const Slice* s = mb->cur_slice;
  UmhexState* u = umhex_state(p_Vid);
  distblk*** costs = cost_array(u, list);
  // Cleared up front because the bi-predictive search reads these even when no costs are loaded
  // below.
  for (int& n : u->neighbour_sad) n = 0;

  static constexpr int kLuma[2] = {16, 16};
  NeighbourPosition nb[4] = {};
  get_neighbour_4x4_position(mb, block_x - 1, block_y, kLuma, &nb[NB_A]);
  get_neighbour_4x4_position(mb, block_x, block_y - 1, kLuma, &nb[NB_B]);
  get_neighbour_4x4_position(mb, block_x + block_width, block_y - 1, kLuma, &nb[NB_C]);
  get_neighbour_4x4_position(mb, block_x - 1, block_y - 1, kLuma, &nb[NB_D]);
  if (block_y > 0) {
    // Inside the macroblock the up-right block may come later in coding order. An 8x8 block at (8,
    // 8) or a 4x4 block at (4, 4) loses it, while an 8x8 block at (0, 8) keeps it, since the
    // quadrant at (8, 0) is already done.
    const bool later = block_x < 8 ? (block_y == 8 ? block_width == 16 : block_x + block_width == 8)
                                   : block_x + block_width == 16;
    if (later) nb[NB_C].available = 0;
  }
  // The up-left neighbour stands in for a missing up-right one, as in H.264 vector prediction.
  if (!nb[NB_C].available) nb[NB_C] = nb[NB_D];
  for (NeighbourPosition& n : nb)
    if (!motion) n.available = 0;

  // Reference indices and vectors of A, B, C in the list.
  const Macroblock* array = mb - mb->mb_addr;
  const bool mbaff = s->mb_aff_frame_flag != 0;
  int refs[3], mvs[3][2];
  for (int n = 0; n < 3; ++n) {
    // An unavailable neighbour counts as a zero vector with an index that matches no reference.
    refs[n] = -1;
    mvs[n][0] = mvs[n][1] = 0;
    if (!nb[n].available) continue;
    const MotionRecord& r = motion[nb[n].y_in_pic][nb[n].x_in_pic];
    int ri = r.ref_idx[list];
    int vy = r.mv[list].mv_y;
    if (mbaff) {
      // The array start was found by stepping back mb_addr entries, so mb has to be an element of
      // the picture's macroblock array.
      const bool nb_field = array[nb[n].nb_mb_addr].is_field_mb != 0;
      // Brings the neighbour to the frame or field units of the current macroblock. For a frame
      // block a field neighbour with index 3 and vertical 5 becomes 1 and 10; the opposite case
      // doubles the index and halves the vector. Negative indices stay as they are.
      if (!mb->is_field_mb && nb_field) {
        ri = ri < 0 ? ri : ri >> 1;
        vy *= 2;
      } else if (mb->is_field_mb && !nb_field) {
        ri = ri < 0 ? ri : ri * 2;
        vy /= 2;
      }
    }
    refs[n] = ri;
    mvs[n][0] = r.mv[list].mv_x;
    mvs[n][1] = vy;
  }

  // Prediction direction: 0 median, 1 left, 2 up, 3 up-right.
  const bool a = refs[0] == ref, b = refs[1] == ref, c = refs[2] == ref;
  // If exactly one neighbour uses the same reference, its vector is taken alone; the shape rules
  // that follow can override this choice.
  int dir = 0;
  if (a && !b && !c)
    dir = 1;
  else if (!a && b && !c)
    dir = 2;
  else if (!a && !b && c)
    dir = 3;
  // Halves of a macroblock prefer one side: the left 8x16 takes the left neighbour and the right
  // one the up-right, the upper 16x8 takes the one above and the lower one the left. A different
  // reference there leaves the direction unchanged.
  if (block_width == 8 && block_height == 16) {
    if (block_x == 0) {
      if (a) dir = 1;
    } else if (c) {
      dir = 3;
    }
  } else if (block_width == 16 && block_height == 8) {
    if (block_y == 0) {
      if (b) dir = 2;
    } else if (a) {
      dir = 1;
    }
  }

  const int t = u->current_block_type;
  if (p_Inp->UMHexDSR || p_Inp->BiPredMotionEstimation) {
    if (!costs) fatal_error("motion search: the UMHexagonS cost memory is missing", EXIT_INTERNAL);
    auto sad_of = [&](const NeighbourPosition& n) {
      return n.available ? (int)costs[t][n.y_in_pic][n.x_in_pic] : 0;
    };
    u->neighbour_sad[0] = sad_of(nb[NB_A]);
    u->neighbour_sad[1] = sad_of(nb[NB_B]);
    u->neighbour_sad[3] = sad_of(nb[NB_D]);
    u->neighbour_sad[2] = nb[NB_C].available ? sad_of(nb[NB_C]) : u->neighbour_sad[3];
  }

  int p[2];
  for (int k = 0; k < 2; ++k) {
    switch (dir) {
      case 1: p[k] = mvs[0][k]; break;
      case 2: p[k] = mvs[1][k]; break;
      case 3: p[k] = mvs[2][k]; break;
      default:
        // With just the left neighbour present its vector is used directly; a median with two zero
        // vectors would turn 8, 0, 0 into 0.
        p[k] = nb[NB_B].available || nb[NB_C].available ? median3(mvs[0][k], mvs[1][k], mvs[2][k])
                                                        : mvs[0][k];
        break;
    }
  }
  pred->mv_x = (int16_t)p[0];
  pred->mv_y = (int16_t)p[1];

  if (p_Inp->UMHexDSR) {
    const int sr = p_Inp->SearchRange;
    const int available = (int)nb[NB_A].available + nb[NB_B].available + nb[NB_C].available;
    const int max_sad = std::max({u->neighbour_sad[0], u->neighbour_sad[1], u->neighbour_sad[2]});
    int r[2];
    for (int k = 0; k < 2; ++k) {
      // Too few neighbours to judge the motion, so the full range is kept.
      if (available < 2) {
        r[k] = sr;
        continue;
      }
      int m = 0, sum = 0;
      for (int n = 0; n < 3; ++n) {
        m = std::max(m, std::abs(mvs[n][k]));
        sum += std::abs(mvs[n][k]);
      }
      // Calm neighbours get a smaller base: for SearchRange 32 it is 4 when all vectors are zero,
      // 6 when their sum is below one full sample and 8 otherwise.
      const int base = sum == 0 ? (sr + 4) >> 3 : sum < 4 ? (3 * sr + 8) >> 4 : (sr + 2) >> 2;
      // m is in quarter samples but the range is in full ones, so 2 * m allows eight times the
      // longest neighbour vector: m = 10 gives 20, capped by the search range.
      r[k] = std::min(sr, std::max(2 * m, base));
      if (max_sad > u->dsr_thres[t]) r[k] = sr;
    }
    // Back to quarter samples; the larger component serves both axes, so the window is square.
    int r4 = 4 * std::max(r[0], r[1]);
    // Value 2 keeps the range, 1 halves it for references after the first, and other values also
    // halve it for types above 1. A range of 32 is 128 here; reference 1 with type 4 and setting 0
    // leaves 32, or 8 full samples.
    if (p_Inp->RestrictSearchRange != 2) {
      const int by_ref = ref == 0 ? 1 : 2;
      const int by_type = p_Inp->RestrictSearchRange == 1 ? 1 : u->size_block_type[t & 7];
      r4 /= by_ref * by_type;
    }
    bsc->search_window = SearchWindow{-r4, r4, -r4, r4};
  }
}

void UMHEX_gather_predictors(Macroblock* mb, int ref, int list, int row4, int column4,
                             int block_type, Mv***** trial_vectors) {
  const VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  const Slice* s = mb->cur_slice;
  UmhexState* u = umhex_state(p_Vid);
  const int t = block_type, parent = kUmhexParentType[t & 7];
  // The parent type has to be searched before its subdivisions for this reference, or the vector
  // read here is stale.
  if (t > 1) {
    const Mv v = trial_vectors[list][ref][parent][row4][column4];
    u->parent_mv[0] = v.mv_x;
    u->parent_mv[1] = v.mv_y;
  }
  u->ref_scaled_valid = 0;
  const bool frame = s->structure == FRAME;
  const int nb = p_Inp->NumberBFrames;
  const int coded_b = p_Vid->p_Stats ? p_Vid->p_Stats->b_frames : 0;
  const int k = nb ? coded_b % (nb + 1) : 0;
  if (list == 0) {
    const int prev = frame ? ref - 1 : ref - 2;  // the next nearer reference of the same parity
    if (prev >= 0) {
      // Stretches the nearer reference's vector by the distance ratio: for frame reference 2 the
      // ratio is 3 / 2, so 8 becomes 12. The check on prev keeps the divisor at 1 or more.
      const int num = frame ? ref + 1 : ref / 2 + 1, den = frame ? ref : ref / 2;
      const Mv v = trial_vectors[0][prev][t][row4][column4];
      u->ref_scaled_mv[0] = (int)((float)(v.mv_x * num) / (float)den);
      u->ref_scaled_mv[1] = (int)((float)(v.mv_y * num) / (float)den);
      u->ref_scaled_valid = 1;
    } else if (s->slice_type == B_SLICE) {
      // Mirrors the list 1 vector by the position among the B frames: with two B frames and k = 1,
      // a component of 8 becomes -8 * 1 / 2 = -4. As k is at most nb, the divisor stays positive.
      const Mv v = trial_vectors[1][0][t][row4][column4];
      const float den = (float)(nb - k + 1);
      u->ref_scaled_mv[0] = (int)(-(float)(v.mv_x * k) / den);
      u->ref_scaled_mv[1] = (int)(-(float)(v.mv_y * k) / den);
      u->ref_scaled_valid = 1;
    }
  }
  if (list == 0 && ref > 0) {
    const int r = frame ? ref - 1 : (ref >= 2 ? ref - 2 : 0);
    // The cost this block reached in the nearer reference serves as the prediction. Next to an
    // intra macroblock it is zero, which disables the good band.
    u->predicted_sad = u->intra_neighbour ? 0 : (int)u->mb_ref_cost[r][t][row4][column4];
  } else if (t < 2 || u->intra_neighbour) {
    u->predicted_sad = 0;
  } else {
    distblk*** a = list == 1 ? u->pic_cost_l1 : u->pic_cost_l0;
    // Half the cost stored for the parent partition at the same place.
    u->predicted_sad = (int)(a[parent][mb->blk4_y + row4][mb->blk4_x + column4] / 2);
  }
}

// ---------------------------------------------------------------------------
// Searches
// ---------------------------------------------------------------------------

distblk UMHEX_search_integer(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc,
                             distblk min_cost, int lambda) {
  VideoParams* p_Vid = mb->p_Vid;
  UmhexState* u = umhex_state(p_Vid);
  const Slice* s = mb->cur_slice;
  const int list = bsc->search_list, ref = bsc->search_ref, t = bsc->block_type;
  HexSearch h{};
  h.u = u;
  // The window is in quarter samples, the reach in full ones; the cap keeps offsets inside the
  // map.
  h.reach = std::min(bsc->search_window.max_x / 4, u->search_map_half);
  h.clear_map();
  // The centre, then the zero vector.
  h.start_single(mb, bsc, pred, lambda, list, min_cost);
  h.diamond();
  if (h.ctr_x != 0 || h.ctr_y != 0) {
    h.test(0, 0);
    h.diamond();
  }

  const bool frame = s->structure == FRAME;
  // Stops on a cheap block, or, for a farther reference of a frame picture, when a nearer one
  // already did well in this column while this one is above its threshold. Types start at 1, hence
  // the index t - 1.
  const bool early = h.best < u->stop_thres[t] ||
                     (ref > 0 && frame && h.best > u->stop_thres[t] &&
                      u->column_best_cost[t - 1][bsc->pic_block_x] < u->ref_skip_thres[t]);
  if (!early) {
    UMHEX_gather_predictors(mb, ref, list, bsc->mb_block_y, bsc->mb_block_x, t, s->all_mv);
    const CostBands bands = bands_of(u, t);
    if (t > 1) h.test(umhex_rounded(u->parent_mv[0]), umhex_rounded(u->parent_mv[1]));
    if (u->ref_scaled_valid) h.test(umhex_rounded(u->ref_scaled_mv[0]), umhex_rounded(u->ref_scaled_mv[1]));
    h.diamond();
    // Type 7 goes straight to the hexagon loop. Each hexagon level spans 4 full samples, so a
    // max_x of 128 gives 8 levels and reaches 32 full samples.
    if (coarse_stages(h, bands, t, t < 7, bsc->search_window.max_x / 16)) h.loop(kUmhexDiamond);
  }

  // Cost memory of the block.
  for (int j = 0; j < bsc->block_height / 4; ++j)
    for (int i = 0; i < bsc->block_width / 4; ++i) {
      const int row = bsc->mb_block_y + j, column = bsc->mb_block_x + i;
      // The picture memory of list 0 keeps reference 0 only, with the others in the per-reference
      // array. In list 1 each search overwrites the previous one's cost.
      if (list == 0) {
        if (ref < u->mb_ref_count) u->mb_ref_cost[ref][t][row][column] = h.best;
        if (ref == 0) u->pic_cost_l0[t][mb->blk4_y + row][mb->blk4_x + column] = h.best;
      } else {
        u->pic_cost_l1[t][mb->blk4_y + row][mb->blk4_x + column] = h.best;
      }
    }
  distblk& column_best = u->column_best_cost[t - 1][bsc->pic_block_x];
  // Reference 0 starts a new block and replaces the value left by the block above; later
  // references can only lower it.
  if (ref == 0 || h.best < column_best) column_best = h.best;
  bsc->search_mv[list] = Mv{(int16_t)h.best_x, (int16_t)h.best_y};
  return h.best;
}

distblk UMHEX_search_integer_bipred(Macroblock* mb, int list, const Mv* pred_search,
                                    const Mv* pred_fixed, Mv* mv_search, const Mv* mv_fixed,
                                    BlockSearchContext* bsc, int range, distblk min_cost,
                                    int lambda) {
  VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  UmhexState* u = umhex_state(p_Vid);
  const Slice* s = mb->cur_slice;
  const int t = bsc->block_type;
  HexSearch h{};
  // The core must be started before reach and the map are set up, as the centre cost below relies
  // on its vectors.
  h.start_bipred(mb, bsc, list, pred_search, pred_fixed, mv_search, mv_fixed, lambda);
  h.u = u;
  h.reach = std::min(range / 4, u->search_map_half);
  h.clear_map();

  h.best = min_cost;
  {
    const int64_t mc = h.motion_cost(h.ctr_x, h.ctr_y);
    // The centre gets the full remaining cost range as its limit, and replaces min_cost only if it
    // is cheaper.
    const int64_t cost = mc + h.distortion(h.ctr_x, h.ctr_y, clip_distblk(DISTBLK_MAX - mc));
    if (cost < min_cost) h.best = (distblk)cost;
  }
  h.diamond();
  if (h.ctr_x != 0 || h.ctr_y != 0) {
    h.test(0, 0);
    h.diamond();
  }

  if (h.best >= u->stop_thres[t]) {
    if (list == 0 && s->bipred_mv) {
      const int nb = p_Inp->NumberBFrames;
      const int coded_b = p_Vid->p_Stats ? p_Vid->p_Stats->b_frames : 0;
      const int k = nb ? coded_b % (nb + 1) : 0;
      const Mv v = s->bipred_mv[0][1][0][t][bsc->mb_block_y][bsc->mb_block_x];
      const float den = (float)(nb - k + 1);
      u->ref_scaled_mv[0] = (int)(-(float)(v.mv_x * k) / den);
      u->ref_scaled_mv[1] = (int)(-(float)(v.mv_y * k) / den);
      h.test(umhex_rounded(u->ref_scaled_mv[0]), umhex_rounded(u->ref_scaled_mv[1]));
    }
    // The smallest neighbour cost is the prediction, so UMHEX_prepare_block must have loaded them
    // for this block. One unavailable neighbour makes it zero and lets all coarse stages run.
    u->predicted_sad = std::min({u->neighbour_sad[0], u->neighbour_sad[1], u->neighbour_sad[2]});
    const CostBands bands = bands_of(u, t);
    h.diamond();
    if (coarse_stages(h, bands, t, true, p_Inp->SearchRange / 4)) h.loop(kUmhexDiamond);
  }

  distblk*** a = list == 0 ? u->pic_cost_bipred_l0 : u->pic_cost_bipred_l1;
  if (a)
    for (int j = 0; j < bsc->block_height / 4; ++j)
      for (int i = 0; i < bsc->block_width / 4; ++i)
        a[t][mb->blk4_y + bsc->mb_block_y + j][mb->blk4_x + bsc->mb_block_x + i] = h.best;
  *mv_search = Mv{(int16_t)h.best_x, (int16_t)h.best_y};
  return h.best;
}

distblk UMHEX_refine_subpel(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc,
                            distblk min_cost, const int* lambdas) {
  // Types up to 3 take both spiral stages; smaller blocks take the pattern with the quarter-sample
  // lambda alone.
  if (bsc->block_type <= 3) return refine_subpel_spiral(mb, pred, bsc, min_cost, lambdas);
  return UMHEX_search_subpel_pattern(mb, pred, bsc, min_cost, lambdas[2]);
}

// Moves a small diamond around the integer vector within 3 quarter samples per axis, marking
// costed points in the 7x7 map. The offset (fx, fy) has to lie in the same range, as it is used as
// an index without a check.
distblk umhex_refine_pattern(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc,
                             distblk min_cost, int lambda, byte** map,
                             const int (&diamond)[4][2], int fx, int fy, int64_t settle_below,
                             int64_t stop_below) {
  const VideoParams* p_Vid = mb->p_Vid;
  const int list = bsc->search_list;
  StorablePicture* ref = search_reference(mb, list, bsc->search_ref);
  const Mv v = bsc->search_mv[list];
  for (int j = 0; j < 7; ++j) memset(map[j], 0, 7);
  map[3][3] = 1;

  distblk best = min_cost;
  int best_x = v.mv_x, best_y = v.mv_y;
  auto cost_at = [&](int x, int y) {
    const int64_t mc = umhex_mv_cost(p_Vid, lambda, x - pred->mv_x, y - pred->mv_y);
    if (mc >= best) return;
    const int64_t cost = mc + bsc->cost_single[2](ref, bsc, (distblk)(best - mc),
                                                  bsc->pos_qpel_x + x, bsc->pos_qpel_y + y);
    if (cost < best) {
      best = (distblk)cost;
      best_x = x;
      best_y = y;
    }
  };
  // An integer cost of another metric does not stand for the centre.
  if (!umhex_integer_cost_reusable(p_Vid)) {
    best = DISTBLK_MAX;
    cost_at(v.mv_x, v.mv_y);
  }
  // A cost under settle_below keeps the starting vector without any further test.
  if (best >= settle_below) {
    if (fx || fy) {
      map[fy + 3][fx + 3] = 1;
      cost_at(v.mv_x + fx, v.mv_y + fy);
    }
    bool done = false;
    // Each pass recentres on the best point and ends the search if nothing improved; stop_below
    // can end it in the middle of a pass.
    for (int pass = 0; pass < 3 && !done; ++pass) {
      const int cx = best_x, cy = best_y;
      for (const auto& p : diamond) {
        const int x = cx + p[0], y = cy + p[1];
        const int dx = x - v.mv_x, dy = y - v.mv_y;
        if (std::abs(dx) >= 4 || std::abs(dy) >= 4 || map[dy + 3][dx + 3]) continue;
        map[dy + 3][dx + 3] = 1;
        cost_at(x, y);
        if (best < stop_below) {
          done = true;
          break;
        }
      }
      if (best_x == cx && best_y == cy) break;
    }
  }
  bsc->search_mv[list] = Mv{(int16_t)best_x, (int16_t)best_y};
  return best;
}

distblk UMHEX_search_subpel_pattern(Macroblock* mb, const Mv* pred, BlockSearchContext* bsc,
                                    distblk min_cost, int lambda) {
  const Mv v = bsc->search_mv[bsc->search_list];
  // Keeps the predictor's quarter-sample phase: for a prediction of 5 and a vector of 8, -3 & 3 is
  // 1, and the tested position 9 has the same fraction as 5.
  const int fx = (pred->mv_x - v.mv_x) & 3, fy = (pred->mv_y - v.mv_y) & 3;
  // No cost lies below INT64_MIN, so both early exits are switched off.
  return umhex_refine_pattern(mb, pred, bsc, min_cost, lambda, umhex_state(mb->p_Vid)->subpel_map,
                              kQpelDiamond, fx, fy, INT64_MIN, INT64_MIN);
}
