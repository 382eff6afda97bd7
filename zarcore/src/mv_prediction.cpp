// Motion-vector prediction: the median and directional rules of H.264 with the
// depth-based disparity candidates of 3D video, and the MBAFF form.
#include "mv_prediction.h"

#include <algorithm>
#include <cstdlib>

namespace {

enum { kA = 0, kB = 1, kC = 2, kMedian = 3 };

constexpr Mv kZeroMv = {0, 0};

// Clamps c between the smaller and the larger of a and b: for 7, -2, 3 it yields max(-2, min(7,
// 3)) = 3.
inline int median3(int a, int b, int c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

inline Mv median_mv(const Mv& a, const Mv& b, const Mv& c) {
  return Mv{(int16_t)median3(a.mv_x, b.mv_x, c.mv_x), (int16_t)median3(a.mv_y, b.mv_y, c.mv_y)};
}

// A neighbour's reference index and vector in list `list`. An unavailable
// neighbour has -1; a block that does not use the list (intra, or the other
// list only) contributes the zero vector whatever is stored.
struct NeighbourMotion {
  bool available;
  int ref;
  Mv mv;
};

inline NeighbourMotion neighbour_motion(const MvpNeighbour& n, const MotionRecord* const* motion,
                                        int list) {
  if (!n.available) return {false, -1, kZeroMv};
  const MotionRecord& m = motion[n.pos_y][n.pos_x];
  const int ref = m.ref_idx[list];
  return {true, ref, ref >= 0 ? m.mv[list] : kZeroMv};
}

// Exactly one neighbour with the reference names it, else the median; then the
// 8x16 and 16x8 partitions prefer their directional neighbour.
int choose_rule(const NeighbourMotion* nm, int ref, int bx, int by, int w, int h) {
  // An unavailable neighbour cannot match, whatever ref is asked for.
  bool match[3];
  for (int n = 0; n < 3; ++n) match[n] = nm[n].available && nm[n].ref == ref;
  int rule = kMedian;
  // The three bools add up to the number of matches, so once the sum is 1 and neither A nor B
  // matched, it must be C.
  if (match[kA] + match[kB] + match[kC] == 1) rule = match[kA] ? kA : (match[kB] ? kB : kC);
  // A matching directional neighbour replaces the choice made above even when several neighbours
  // match; without that match the earlier choice stands. For the right 8x16 partition with A and C
  // both matching, the count of 2 first gives the median, then C takes over.
  if (w == 8 && h == 16) {
    if (bx == 0) {
      if (match[kA]) rule = kA;
    } else if (match[kC]) {
      rule = kC;
    }
  } else if (w == 16 && h == 8) {
    if (by == 0) {
      if (match[kB]) rule = kB;
    } else if (match[kA]) {
      rule = kA;
    }
  }
  return rule;
}

// The co-located half-resolution depth area of a block. Positions beyond the
// depth picture read its nearest edge sample.
struct DepthArea {
  const imgpel* const* rows;
  int width, height;
  int x_begin, x_end, y_begin, y_end;  // end exclusive
  int table_size;
  int sample(int x, int y) const {
    return rows[std::clamp(y, 0, height - 1)][std::clamp(x, 0, width - 1)];
  }
};

// False when there is no depth picture or no table to read.
bool depth_area(const MvpMacroblock* mb, int bx, int by, int w, int h, const int32_t* table,
                DepthArea* area) {
  const DepthDisparitySource* d = mb->slice ? mb->slice->depth : nullptr;
  if (!d || !d->depth_rows || !table || d->depth_width <= 0 || d->depth_height <= 0 ||
      d->table_size <= 0)
    return false;
  area->rows = d->depth_rows;
  area->width = d->depth_width;
  area->height = d->depth_height;
  // Halving maps luma positions to the depth grid: luma_x 16 with bx 8 starts at column 12, and w
  // 8 covers columns 12 to 15.
  area->x_begin = (mb->luma_x + bx) >> 1;
  area->y_begin = (mb->luma_y + by) >> 1;
  // At least one sample each way keeps x_end - 1 from falling before x_begin and the divisor in
  // depth_disparity_from_mean from being zero.
  area->x_end = area->x_begin + std::max(w >> 1, 1);
  area->y_end = area->y_begin + std::max(h >> 1, 1);
  area->table_size = d->table_size;
  return true;
}

inline Mv disparity_of(const int32_t* table, int table_size, int depth) {
  // Depths past the end of the table give zero disparity instead of an out-of-range read. Only the
  // horizontal component is ever set.
  if (depth >= table_size) return kZeroMv;
  return Mv{(int16_t)table[depth], 0};
}

}  // namespace

void install_mv_predictor(MvpMacroblock* mb, int mbaff) {
  if (mbaff) {
    mb->mv_predictor = predict_mv_mbaff;
    return;
  }
  mb->mv_predictor = predict_mv;
  const bool depth_based = mb->slice && !mb->slice->is_depth && mb->slice->depth_based_mvp_flag;
  // Both hooks are written on each non-MBAFF call, so a macroblock record that is reused does not
  // keep the hooks of an earlier slice.
  mb->depth_disparity_corners_hook = depth_based ? depth_disparity_from_corners : nullptr;
  mb->depth_disparity_mean_hook = depth_based ? depth_disparity_from_mean : nullptr;
}

void predict_mv(const MvpMacroblock* mb, const MvpNeighbour* nb, Mv* pred, int ref,
                const MotionRecord* const* motion, int list, int bx, int by, int w, int h,
                int depth_based) {
  const MvpSlice* s = mb->slice;
  // The zero start means that without a lookup the reference counts as an ordinary one of the
  // slice's own view.
  MvpReference r = {0, 0};
  bool inter_view = false;
  if (s && s->reference_lookup && s->reference_lookup(s->reference_owner, list, ref, &r))
    inter_view = r.view_id != s->view_id;
  if (r.is_synthesized) {
    *pred = kZeroMv;
    return;
  }

  NeighbourMotion nm[3];
  for (int n = 0; n < 3; ++n) nm[n] = neighbour_motion(nb[n], motion, list);
  // A single match or a directional match settles the vector here, so depth is consulted only
  // where the median would be used.
  const int rule = choose_rule(nm, ref, bx, by, w, h);
  if (rule != kMedian) {
    *pred = nm[rule].mv;
    return;
  }

  if (depth_based && inter_view && mb->depth_disparity_corners_hook) {
    Mv cand[3];
    Mv disparity = kZeroMv;
    bool have_disparity = false;
    for (int n = 0; n < 3; ++n) {
      // A neighbour that really uses this reference keeps its own vector. The others, unavailable
      // ones included, take the block's disparity, where the plain median below would use the zero
      // vector or a vector to another reference.
      if (nm[n].available && nm[n].ref == ref) {
        cand[n] = nm[n].mv;
        continue;
      }
      // The disparity depends on the block and not on the neighbour, so the hook runs at most
      // once, and not at all when all three neighbours match.
      if (!have_disparity) {
        // No null check on s is needed: inter_view can be true only when s was non-null above.
        const int32_t* table = s->depth ? s->depth->table[list] : nullptr;
        mb->depth_disparity_corners_hook(mb, &disparity, bx, by, w, h, table);
        have_disparity = true;
      }
      cand[n] = disparity;
    }
    *pred = median_mv(cand[kA], cand[kB], cand[kC]);
    return;
  }

  // With B and C both missing, A is taken alone, because a median with two zero vectors would
  // cancel it: 8, 0, 0 gives 0. If either one is available, a missing neighbour enters the median
  // as zero.
  if (nm[kB].available || nm[kC].available)
    *pred = median_mv(nm[kA].mv, nm[kB].mv, nm[kC].mv);
  else
    *pred = nm[kA].mv;  // zero when A is unavailable too
}

void predict_mv_mbaff(const MvpMacroblock* mb, const MvpNeighbour* nb, Mv* pred, int ref,
                      const MotionRecord* const* motion, int list, int bx, int by, int w, int h,
                      int /*depth_based*/) {
  const bool cur_field = mb->mb_field_flag != 0;
  NeighbourMotion nm[3];
  // The conversion to the current macroblock's units must come before choose_rule, which compares
  // the neighbours' reference indices with ref directly.
  for (int n = 0; n < 3; ++n) {
    nm[n] = neighbour_motion(nb[n], motion, list);
    if (!nm[n].available) continue;
    const bool nb_field = nb[n].mb_field != 0;
    // A frame neighbour seen from a field macroblock: ref 1 with mv_y -7 becomes ref 2 with mv_y
    // -3. The division truncates toward zero, where a right shift would give -4.
    if (cur_field && !nb_field) {
      nm[n].ref *= 2;
      nm[n].mv.mv_y = (int16_t)(nm[n].mv.mv_y / 2);
    } else if (!cur_field && nb_field) {
      // The reverse case: field references 2 and 3 both become frame reference 1, and mv_y
      // doubles. An unused list's -1 stays negative in either conversion, so it cannot match a
      // valid ref.
      nm[n].ref >>= 1;
      nm[n].mv.mv_y = (int16_t)(nm[n].mv.mv_y * 2);
    }
  }
  const int rule = choose_rule(nm, ref, bx, by, w, h);
  if (rule != kMedian)
    *pred = nm[rule].mv;
  else if (nm[kB].available || nm[kC].available)
    *pred = median_mv(nm[kA].mv, nm[kB].mv, nm[kC].mv);
  else
    *pred = nm[kA].mv;
}

void depth_disparity_from_corners(const MvpMacroblock* mb, Mv* out, int bx, int by, int w, int h,
                                  const int32_t* table) {
  DepthArea a;
  if (!depth_area(mb, bx, by, w, h, table, &a)) {
    *out = kZeroMv;
    return;
  }
  // The ends are exclusive, so the last column and row are one less. A 16x16 block has an 8x8 area
  // and reads offsets 0 and 7; in an area one sample wide the corners coincide.
  const int xl = a.x_end - 1, yl = a.y_end - 1;
  const int d = std::max({a.sample(a.x_begin, a.y_begin), a.sample(xl, a.y_begin),
                          a.sample(a.x_begin, yl), a.sample(xl, yl)});
  *out = disparity_of(table, a.table_size, d);
}

void depth_disparity_from_mean(const MvpMacroblock* mb, Mv* out, int bx, int by, int w, int h,
                               const int32_t* table) {
  DepthArea a;
  if (!depth_area(mb, bx, by, w, h, table, &a)) {
    *out = kZeroMv;
    return;
  }
  const int count = (a.x_end - a.x_begin) * (a.y_end - a.y_begin);
  int sum = 0;
  for (int y = a.y_begin; y < a.y_end; ++y)
    for (int x = a.x_begin; x < a.x_end; ++x) sum += a.sample(x, y);
  // Adding half the count rounds to nearest: 16 samples with sum 1000 give 1008 / 16 = 63.
  const int mean = (sum + count / 2) / count;
  // The total deviation is compared with 12 * count, which avoids a second division: for 16
  // samples a total of 192 still uses the table, while 193 gives the zero vector.
  int deviation = 0;
  for (int y = a.y_begin; y < a.y_end; ++y)
    for (int x = a.x_begin; x < a.x_end; ++x) deviation += std::abs(a.sample(x, y) - mean);
  // Mean absolute deviation above 12, without rounding it.
  *out = deviation > 12 * count ? kZeroMv : disparity_of(table, a.table_size, mean);
}
