/*
 * Fills a slice's pred_weight, pred_offset and bipred_weight tables.
 * compute_weighted_prediction_params first settles the weights of single entries: depth ranges
 * replace them, and implicit mode then resets them to 32. Only after that does bipred_entry run,
 * because in explicit mode it copies the pair weights from pred_weight. Sets 0 and 1 serve the
 * frame lists; an MBAFF frame also gets sets 2 to 5, derived from the frame entries.
 */
#include "weighted_pred.h"

#include <climits>
#include <cmath>
#include <cstdlib>

#include "dist_scale.h"

namespace {

__extension__ typedef __int128 wide;

constexpr int kRefs = MAX_REFERENCE_PICTURES;

inline int bounded(int n) { return n < 0 ? 0 : (n > kRefs ? kRefs : n); }

StorablePicture* slice_picture(const Slice* s) {
  return s->dec_picture ? s->dec_picture : s->p_Vid->dec_picture;
}

// A depth value truncated toward zero, saturated to the int range.
int64_t truncate_depth(double v) {
  // A reference depth that is not a number becomes 0, which set_depth_range_wp_weights then skips
  // as a divisor.
  if (std::isnan(v)) return 0;
  if (v >= (double)INT_MAX) return INT_MAX;
  if (v <= (double)INT_MIN) return INT_MIN;
  return (int64_t)v;
}

// Fixed-point quotient 256 x / y with the rounding of the depth-range
// weights; y is not 0.
int64_t fixed_quotient(int64_t x, int64_t y, bool is_signed) {
  // The integer part q is rounded to nearest first, so the remainder r can be negative and the
  // second rounding follows its sign. For x = 200 and y = 300, q is 1 and r is -100, giving 256 +
  // (-25600 - 150) / 300 = 171.
  const int64_t h = y >> 1;
  const int64_t s = (is_signed && x < 0) ? -1 : 1;
  const int64_t q = (x + s * h) / y;
  const int64_t r = x - q * y;
  const int64_t t = r < 0 ? -1 : 1;
  return 256 * q + (256 * r + t * h) / y;
}

// Clamping happens in 128 bits, before the cast, so an oversized product saturates instead of
// wrapping.
int16_t limit_weight(wide v) { return (int16_t)(v <= -127 ? -127 : v >= 128 ? 128 : (int)v); }

void set_denominators_5(Slice* s) {
  // With a denominator of 5 the neutral weight is 1 << 5 = 32, the default used throughout, and 16
  // is half of it for rounding.
  s->luma_log2_weight_denom = s->chroma_log2_weight_denom = 5;
  s->wp_rnd_luma = s->wp_rnd_chroma = 16;
}

// Implicit weights of one pair (H.264 8.4.2.3.2); false when the pair falls
// back to 32 and 32 because the list-1 weight left [-64, 128].
bool implicit_weights(int current_poc, const StorablePicture* p0, const StorablePicture* p1,
                      int* w0, int* w1) {
  *w0 = *w1 = 32;
  // A missing picture keeps 32 and 32 but still returns true, so bipred_entry leaves the offsets
  // alone.
  if (!p0 || !p1) return true;
  return implicit_bipred_weights(current_poc, p0->poc, p1->poc,
                                 p0->is_long_term || p1->is_long_term, w0, w1);
}

// bipred_weight of list pair (set, set + 1) for entries i, j: explicit copy
// from the frame entries ei, ej, or implicit from the pair's order counts.
void bipred_entry(Slice* s, int set, int i, int j, int ei, int ej, bool implicit, int current_poc) {
  if (!implicit) {
    for (int c = 0; c < 3; ++c) {
      s->bipred_weight[set][i][j][c] = s->pred_weight[0][ei][c];
      s->bipred_weight[set + 1][i][j][c] = s->pred_weight[1][ej][c];
    }
    return;
  }
  int w0, w1;
  const bool kept = implicit_weights(current_poc, s->listX[set][i], s->listX[set + 1][j], &w0, &w1);
  for (int c = 0; c < 3; ++c) {
    s->bipred_weight[set][i][j][c] = w0;
    s->bipred_weight[set + 1][i][j][c] = w1;
    if (!kept) s->pred_offset[set][i][c] = s->pred_offset[set + 1][j][c] = 0;
  }
}

}  // namespace

void set_depth_range_wp_weights(Slice* currSlice, const int default_weights[3],
                                int16_t weights[2][MAX_REFERENCE_PICTURES][3],
                                int16_t offsets[2][MAX_REFERENCE_PICTURES][3]) {
  for (int l = 0; l < 2; ++l) {
    const int n = bounded(currSlice->listXsize[l]);
    for (int e = 0; e < n; ++e)
      for (int c = 0; c < 3; ++c) {
        weights[l][e][c] = (int16_t)default_weights[c];
        offsets[l][e][c] = 0;
      }
  }
  const StorablePicture* cur = slice_picture(currSlice);
  const int D = currSlice->luma_log2_weight_denom;
  // The rounding term below shifts by 23 - D, so D must lie in 0 to 23.
  if (!cur || D < 0 || D > 23) return;
  const int64_t zfc = truncate_depth(cur->z_far), znc = truncate_depth(cur->z_near);
  const int64_t dc = zfc - znc;
  if (dc == 0) return;
  for (int l = 0; l < 2; ++l) {
    const int n = bounded(currSlice->listXsize[l]);
    for (int e = 0; e < n; ++e) {
      const StorablePicture* ref = currSlice->listX[l][e];
      if (!ref) continue;
      const int64_t zfr = truncate_depth(ref->z_far), znr = truncate_depth(ref->z_near);
      if (zfr == 0 || znr == 0) continue;
      const int64_t a = fixed_quotient(zfr - znr, zfr, false);
      const int64_t b = fixed_quotient(zfc, dc, false);
      const int64_t g = fixed_quotient(znc, znr, false);
      // a, b and g each carry a factor of 256, so their product is scaled by 2^24 and the shift
      // leaves the scale 2^D. With both ranges 50 to 100 and D = 5, 128 * 512 * 256 is 2^24 and
      // the weight is the neutral 32.
      const wide w = ((wide)g * b * a + ((wide)1 << (23 - D))) >> (24 - D);
      const int64_t eq = fixed_quotient(zfc - zfr, dc, true);
      const int64_t f = (256 * znc + (zfr >> 1)) / zfr;
      const wide o = ((wide)eq * f + 128) >> 8;
      weights[l][e][0] = limit_weight(w);
      offsets[l][e][0] = limit_weight(o);
    }
  }
}

void compute_weighted_prediction_params(Slice* currSlice) {
  Slice* s = currSlice;
  const PicParamSet* pps = s->active_pps;
  if (!pps) return;
  const bool depth_wp = s->layer == DEPTH_LAYER && s->depth_range_based_wp;
  const int n0 = bounded(s->num_ref_idx_active[0]);
  static const int kDefaults[3] = {32, 32, 32};

  if (s->slice_type == P_SLICE) {
    if (!depth_wp) return;
    set_denominators_5(s);
    int16_t wt[2][kRefs][3], of[2][kRefs][3];
    set_depth_range_wp_weights(s, kDefaults, wt, of);
    // wt and of are filled only up to listXsize, so entries beyond it must not be copied.
    const int n = n0 < bounded(s->listXsize[0]) ? n0 : bounded(s->listXsize[0]);
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < 3; ++c) {
        s->pred_weight[0][i][c] = wt[0][i][c];
        s->pred_offset[0][i][c] = of[0][i][c];
      }
    return;
  }
  if (s->slice_type != B_SLICE) return;

  const int idc = pps->weighted_bipred_idc;
  const int n1 = bounded(s->num_ref_idx_active[1]);
  if (depth_wp) {
    set_denominators_5(s);
    int16_t wt[2][kRefs][3], of[2][kRefs][3];
    // The copy below takes all kRefs entries, so those beyond the list sizes need defaults first.
    for (int l = 0; l < 2; ++l)
      for (int e = 0; e < kRefs; ++e)
        for (int c = 0; c < 3; ++c) {
          wt[l][e][c] = 32;
          of[l][e][c] = 0;
        }
    set_depth_range_wp_weights(s, kDefaults, wt, of);
    for (int l = 0; l < 2; ++l)
      for (int e = 0; e < kRefs; ++e)
        for (int c = 0; c < 3; ++c) {
          s->pred_weight[l][e][c] = wt[l][e][c];
          s->pred_offset[l][e][c] = of[l][e][c];
        }
  }
  if (idc == 2) {
    set_denominators_5(s);
    for (int l = 0; l < 2; ++l)
      for (int e = 0; e < kRefs; ++e)
        for (int c = 0; c < 3; ++c) {
          s->pred_weight[l][e][c] = 32;
          s->pred_offset[l][e][c] = 0;
        }
  }
  // With idc 0, depth-range weights go through the same copy as explicit ones.
  const bool explicit_copy = idc == 1 || (idc == 0 && depth_wp);
  if (!explicit_copy && idc != 2) return;
  const bool implicit = idc == 2;

  for (int i = 0; i < n0; ++i)
    for (int j = 0; j < n1; ++j) bipred_entry(s, 0, i, j, i, j, implicit, s->current_poc);

  if (!s->MbaffFrameFlag) return;
  // Each frame entry yields two field entries, so i >> 1 maps field entries 6 and 7 back to frame
  // entry 3.
  const int f0 = bounded(2 * n0), f1 = bounded(2 * n1);
  for (int set = 2; set <= 4; set += 2) {
    for (int i = 0; i < f0; ++i)
      for (int c = 0; c < 3; ++c) s->pred_offset[set][i][c] = s->pred_offset[0][i >> 1][c];
    for (int j = 0; j < f1; ++j)
      for (int c = 0; c < 3; ++c) s->pred_offset[set + 1][j][c] = s->pred_offset[1][j >> 1][c];
    const int poc = set == 2 ? s->top_poc : s->bottom_poc;
    for (int i = 0; i < f0; ++i)
      for (int j = 0; j < f1; ++j) bipred_entry(s, set, i, j, i >> 1, j >> 1, implicit, poc);
  }
}
