// Block-matching costs of the motion searches (read straight from the
// reference's sub-sample planes) and the mode decision's distortions of
// ready difference blocks.
#include <algorithm>
#include <cstdlib>

#include "fatal.h"
#include "global.h"
#include "mbuffer.h"
#include "motion_search.h"
#include "slice.h"
#include "exit_codes.h"

namespace {

enum class Metric { Sad, Sse };

template <Metric M>
inline int measure(int d) {
  if constexpr (M == Metric::Sad)
    return d < 0 ? -d : d;
  else
    return d * d;
}

// Row 0 of a luma reference block at quarter-sample position (x, y), the
// integer start held to the plane's padding; rows are plane[row + r].
struct RefRows {
  imgpel** plane;
  int row, col;
  const imgpel* at(int r) const { return plane[row + r] + col; }
};

inline RefRows luma_rows(const StorablePicture* ref, int x, int y) {
  return {ref->active_subpel_planes[y & 3][x & 3],
          std::clamp(y >> 2, -IMG_PAD_Y, ref->luma_block_limit_y),
          std::clamp(x >> 2, -IMG_PAD_X, ref->luma_block_limit_x)};
}

inline RefRows chroma_rows(const StorablePicture* ref, int c, int x, int y) {
  return {ref->imgUV_sub[c][y & ref->chroma_mv_mask_y][x & ref->chroma_mv_mask_x],
          std::clamp(y >> ref->chroma_mv_shift_y, -ref->chroma_pad_y, ref->chroma_block_limit_y),
          std::clamp(x >> ref->chroma_mv_shift_x, -ref->chroma_pad_x, ref->chroma_block_limit_x)};
}

void check_planes(const StorablePicture* ref, bool chroma) {
  if (!ref || !ref->active_subpel_planes)
    fatal_error("motion search: the reference has no sub-sample planes", EXIT_INTERNAL);
  if (chroma && (!ref->imgUV_sub || ref->chroma_subpel_x == 0))
    fatal_error("motion search: the reference has no chroma sub-sample planes", EXIT_INTERNAL);
}

// Predicted sample forms: prediction of sample i from rows a (searched) and
// b (fixed).
struct Plain {
  int operator()(const imgpel* a, const imgpel*, int i) const { return a[i]; }
};
struct Weighted {
  int w, round, denom, offset, max;
  int operator()(const imgpel* a, const imgpel*, int i) const {
    return std::clamp(((w * a[i] + round) >> denom) + offset, 0, max);
  }
};
struct Average {
  int operator()(const imgpel* a, const imgpel* b, int i) const { return (a[i] + b[i] + 1) >> 1; }
};
struct WeightedPair {
  int ws, wf, round2, shift, offset, max;
  int operator()(const imgpel* a, const imgpel* b, int i) const {
    return std::clamp(((ws * a[i] + wf * b[i] + round2) >> shift) + offset, 0, max);
  }
};

inline int wp_round(int denom) { return denom > 0 ? 1 << (denom - 1) : 0; }

// The sample form of a component (0 luma, 1 Cb, 2 Cr) of a search context.
template <typename Form>
Form make_form(const BlockSearchContext* bsc, int comp);
template <>
Plain make_form<Plain>(const BlockSearchContext*, int) {
  return {};
}
template <>
Average make_form<Average>(const BlockSearchContext*, int) {
  return {};
}
template <>
Weighted make_form<Weighted>(const BlockSearchContext* bsc, int comp) {
  const Slice* s = bsc->currSlice;
  const VideoParams* v = bsc->p_Vid;
  const int denom = comp == 0 ? s->luma_log_weight_denom : s->chroma_log_weight_denom;
  return {bsc->wp_weight[comp], wp_round(denom), denom, bsc->wp_offset[comp],
          v->max_sample_value[comp == 0 ? 0 : 1]};
}
template <>
WeightedPair make_form<WeightedPair>(const BlockSearchContext* bsc, int comp) {
  const Slice* s = bsc->currSlice;
  const VideoParams* v = bsc->p_Vid;
  const int denom = s->luma_log_weight_denom;
  if (comp == 0)
    return {bsc->bi_weight_search, bsc->bi_weight_fixed, 2 * wp_round(denom), denom + 1,
            bsc->bi_offset, v->max_sample_value[0]};
  return {bsc->bi_weight_search_cr[comp - 1], bsc->bi_weight_fixed_cr[comp - 1],
          2 * wp_round(denom), denom + 1, bsc->bi_offset_cr[comp - 1], v->max_sample_value[1]};
}

// GCC unrolls short fixed-count loops before it vectorises them, which
// leaves scalar code; the row loops below are kept as loops for it.
#if defined(__GNUC__) && !defined(__clang__)
#define ZAR_VECTOR_LOOP _Pragma("GCC unroll 1")
#else
#define ZAR_VECTOR_LOOP
#endif

// Sum over one row of W samples (W 0: width samples). A compile-time width
// lets the compiler turn the loop into whole-vector operations.
template <int W, Metric M, typename Form>
inline int row_sum(const imgpel* o, const imgpel* a, const imgpel* b, int width, const Form& f) {
  const int n = W > 0 ? W : width;
  int s = 0;
  ZAR_VECTOR_LOOP
  for (int i = 0; i < n; ++i) s += measure<M>(o[i] - f(a, b, i));
  return s;
}

// Luma rows of a W-wide block. Every term is non-negative, so the running
// sum passes the limit at some point exactly when the full sum does: the
// budget checks (after every row, or every four rows of 4-wide blocks)
// only end the work early. 4-wide blocks gather the predicted samples of
// four rows (every form's value is a sample) next to the original's
// consecutive rows, so that they are summed 16 at a time.
template <int W, Metric M, typename Form>
inline bool luma_sum(const imgpel* o, const RefRows& ra, const RefRows& rb, int w, int h,
                     const Form& f, int64_t limit, int64_t* sum) {
  int64_t s = 0;
  if constexpr (W == 4) {
    constexpr int rows = 16 / W;
    for (int r = 0; r < h; r += rows, o += 16) {
      imgpel p[16];
      for (int k = 0; k < rows; ++k) {
        const imgpel* a = ra.at(r + k);
        const imgpel* b = rb.at(r + k);
        ZAR_VECTOR_LOOP
        for (int i = 0; i < W; ++i) p[k * W + i] = (imgpel)f(a, b, i);
      }
      s += row_sum<16, M>(o, p, p, 16, Plain{});
      if (limit < s) return false;
    }
  } else {
    for (int r = 0; r < h; ++r, o += w) {
      s += row_sum<W, M>(o, ra.at(r), rb.at(r), w, f);
      if (limit < s) return false;
    }
  }
  *sum = s;
  return true;
}

// SAD / SSE over luma rows (budget after every row), then each chroma
// plane with the chroma weight (budget after each plane). fixed is null
// for single-reference forms.
template <Metric M, typename Form>
distblk block_cost(const StorablePicture* ref, const StorablePicture* fixed,
                   const BlockSearchContext* bsc, distblk budget, int x, int y, int fx, int fy) {
  check_planes(ref, bsc->use_chroma != 0);
  if (fixed) check_planes(fixed, bsc->use_chroma != 0);
  const int64_t limit = budget >> 5;
  const int w = bsc->block_width, h = bsc->block_height;
  const Form fl = make_form<Form>(bsc, 0);
  const RefRows ra = luma_rows(ref, x, y);
  const RefRows rb = fixed ? luma_rows(fixed, fx, fy) : ra;
  int64_t s = 0;
  const imgpel* o = bsc->orig_block[0];
  bool within;
  switch (w) {
    case 16:
      within = luma_sum<16, M>(o, ra, rb, w, h, fl, limit, &s);
      break;
    case 8:
      within = luma_sum<8, M>(o, ra, rb, w, h, fl, limit, &s);
      break;
    case 4:
      within = h % 4 == 0 ? luma_sum<4, M>(o, ra, rb, w, h, fl, limit, &s)
                          : luma_sum<0, M>(o, ra, rb, w, h, fl, limit, &s);
      break;
    default:
      within = luma_sum<0, M>(o, ra, rb, w, h, fl, limit, &s);
      break;
  }
  if (!within) return budget;
  if (!bsc->use_chroma) return clip_distblk(32 * s);
  const int cw = bsc->chroma_block_width, ch = bsc->chroma_block_height;
  for (int c = 0; c < 2; ++c) {
    const Form fc = make_form<Form>(bsc, c + 1);
    const RefRows ca = chroma_rows(ref, c, x, y);
    const RefRows cb = fixed ? chroma_rows(fixed, c, fx, fy) : ca;
    const imgpel* oc = bsc->orig_block[c + 1];
    int64_t t = 0;
    for (int r = 0; r < ch; ++r, oc += cw) t += row_sum<0, M>(oc, ca.at(r), cb.at(r), cw, fc);
    s += (int64_t)bsc->chroma_weight * t;
    if (limit < s) return budget;
  }
  return clip_distblk(32 * s);
}

// One-dimensional Hadamard butterflies of n values at stride st.
inline void hadamard4(int* v, int st) {
  const int a0 = v[0] + v[3 * st], a1 = v[st] + v[2 * st];
  const int a2 = v[st] - v[2 * st], a3 = v[0] - v[3 * st];
  v[0] = a0 + a1;
  v[2 * st] = a0 - a1;
  v[st] = a3 + a2;
  v[3 * st] = a3 - a2;
}

inline void hadamard8(int* v, int st) {
  int t[8];
  for (int i = 0; i < 4; ++i) {
    t[i] = v[i * st] + v[(i + 4) * st];
    t[i + 4] = v[i * st] - v[(i + 4) * st];
  }
  int u[8];
  for (int g = 0; g < 8; g += 4) {
    u[g] = t[g] + t[g + 2];
    u[g + 1] = t[g + 1] + t[g + 3];
    u[g + 2] = t[g] - t[g + 2];
    u[g + 3] = t[g + 1] - t[g + 3];
  }
  for (int i = 0; i < 8; i += 2) {
    v[i * st] = u[i] + u[i + 1];
    v[(i + 1) * st] = u[i] - u[i + 1];
  }
}

// Sums of the absolute values of the Hadamard transform of a 4x4 or 8x8
// difference block, rounded as the cost measures use them.
inline int hadamard_sum_4x4(const int16_t* diff) {
  int m[16];
  for (int i = 0; i < 16; ++i) m[i] = diff[i];
  for (int r = 0; r < 4; ++r) hadamard4(m + 4 * r, 1);
  for (int c = 0; c < 4; ++c) hadamard4(m + c, 4);
  int s = 0;
  for (int i = 0; i < 16; ++i) s += std::abs(m[i]);
  return (s + 1) >> 1;
}

inline int hadamard_sum_8x8(const int16_t* diff) {
  int m[64];
  for (int i = 0; i < 64; ++i) m[i] = diff[i];
  for (int r = 0; r < 8; ++r) hadamard8(m + 8 * r, 1);
  for (int c = 0; c < 8; ++c) hadamard8(m + c, 8);
  int s = 0;
  for (int i = 0; i < 64; ++i) s += std::abs(m[i]);
  return (s + 2) >> 2;
}

// Hadamard over T x T tiles of the luma block; budget after every tile.
template <int T, typename Form>
inline distblk satd_tiles(const BlockSearchContext* bsc, const RefRows& ra, const RefRows& rb,
                          const Form& f, distblk budget) {
  const int64_t limit = budget >> 5;
  const int w = bsc->block_width, h = bsc->block_height;
  int16_t diff[T * T];
  int64_t s = 0;
  for (int ty = 0; ty < h; ty += T)
    for (int tx = 0; tx < w; tx += T) {
      for (int r = 0; r < T; ++r) {
        const imgpel* o = bsc->orig_block[0] + (ty + r) * w + tx;
        const imgpel* a = ra.at(ty + r) + tx;
        const imgpel* b = rb.at(ty + r) + tx;
        for (int i = 0; i < T; ++i) diff[r * T + i] = (int16_t)(o[i] - f(a, b, i));
      }
      s += T == 8 ? hadamard_sum_8x8(diff) : hadamard_sum_4x4(diff);
      if (limit < s) return budget;
    }
  return clip_distblk(32 * s);
}

// Hadamard over 4x4 tiles, or 8x8 tiles with transform_8x8_check; no chroma.
template <typename Form>
distblk satd_cost(const StorablePicture* ref, const StorablePicture* fixed,
                  const BlockSearchContext* bsc, distblk budget, int x, int y, int fx, int fy) {
  check_planes(ref, false);
  if (fixed) check_planes(fixed, false);
  const Form f = make_form<Form>(bsc, 0);
  const RefRows ra = luma_rows(ref, x, y);
  const RefRows rb = fixed ? luma_rows(fixed, fx, fy) : ra;
  return bsc->transform_8x8_check ? satd_tiles<8>(bsc, ra, rb, f, budget)
                                  : satd_tiles<4>(bsc, ra, rb, f, budget);
}

}  // namespace

int satd_4x4(const int16_t* diff) { return hadamard_sum_4x4(diff); }
int satd_8x8(const int16_t* diff) { return hadamard_sum_8x8(diff); }

distblk me_sad_single(StorablePicture* ref, BlockSearchContext* bsc, distblk budget, int x, int y) {
  return block_cost<Metric::Sad, Plain>(ref, nullptr, bsc, budget, x, y, 0, 0);
}
distblk me_sad_single_wp(StorablePicture* ref, BlockSearchContext* bsc, distblk budget, int x,
                         int y) {
  return block_cost<Metric::Sad, Weighted>(ref, nullptr, bsc, budget, x, y, 0, 0);
}
distblk me_sse_single(StorablePicture* ref, BlockSearchContext* bsc, distblk budget, int x, int y) {
  return block_cost<Metric::Sse, Plain>(ref, nullptr, bsc, budget, x, y, 0, 0);
}
distblk me_sse_single_wp(StorablePicture* ref, BlockSearchContext* bsc, distblk budget, int x,
                         int y) {
  return block_cost<Metric::Sse, Weighted>(ref, nullptr, bsc, budget, x, y, 0, 0);
}
distblk me_satd_single(StorablePicture* ref, BlockSearchContext* bsc, distblk budget, int x,
                       int y) {
  return satd_cost<Plain>(ref, nullptr, bsc, budget, x, y, 0, 0);
}
distblk me_satd_single_wp(StorablePicture* ref, BlockSearchContext* bsc, distblk budget, int x,
                          int y) {
  return satd_cost<Weighted>(ref, nullptr, bsc, budget, x, y, 0, 0);
}
distblk me_sad_bipred(StorablePicture* ref_search, StorablePicture* ref_fixed,
                      BlockSearchContext* bsc, distblk budget, int x, int y, int fx, int fy) {
  return block_cost<Metric::Sad, Average>(ref_search, ref_fixed, bsc, budget, x, y, fx, fy);
}
distblk me_sad_bipred_wp(StorablePicture* ref_search, StorablePicture* ref_fixed,
                         BlockSearchContext* bsc, distblk budget, int x, int y, int fx, int fy) {
  return block_cost<Metric::Sad, WeightedPair>(ref_search, ref_fixed, bsc, budget, x, y, fx, fy);
}
distblk me_sse_bipred(StorablePicture* ref_search, StorablePicture* ref_fixed,
                      BlockSearchContext* bsc, distblk budget, int x, int y, int fx, int fy) {
  return block_cost<Metric::Sse, Average>(ref_search, ref_fixed, bsc, budget, x, y, fx, fy);
}
distblk me_sse_bipred_wp(StorablePicture* ref_search, StorablePicture* ref_fixed,
                         BlockSearchContext* bsc, distblk budget, int x, int y, int fx, int fy) {
  return block_cost<Metric::Sse, WeightedPair>(ref_search, ref_fixed, bsc, budget, x, y, fx, fy);
}
distblk me_satd_bipred(StorablePicture* ref_search, StorablePicture* ref_fixed,
                       BlockSearchContext* bsc, distblk budget, int x, int y, int fx, int fy) {
  return satd_cost<Average>(ref_search, ref_fixed, bsc, budget, x, y, fx, fy);
}
distblk me_satd_bipred_wp(StorablePicture* ref_search, StorablePicture* ref_fixed,
                          BlockSearchContext* bsc, distblk budget, int x, int y, int fx, int fy) {
  return satd_cost<WeightedPair>(ref_search, ref_fixed, bsc, budget, x, y, fx, fy);
}

distblk me_dc_removed_sad(StorablePicture* ref, BlockSearchContext* bsc, distblk budget, int x,
                          int y) {
  check_planes(ref, false);
  const int w = bsc->block_width, h = bsc->block_height;
  const RefRows ra = luma_rows(ref, x, y);
  const imgpel* org = bsc->orig_block[0];
  // Mean differences of the 4x4 sub-blocks (at most 4 x 4 of them).
  int e[4][4];
  int64_t dc = 0;
  for (int by = 0; by < h / 4; ++by)
    for (int bx = 0; bx < w / 4; ++bx) {
      int sr = 0, so = 0;
      for (int r = 0; r < 4; ++r) {
        const imgpel* a = ra.at(4 * by + r) + 4 * bx;
        const imgpel* o = org + (4 * by + r) * w + 4 * bx;
        for (int i = 0; i < 4; ++i) {
          sr += a[i];
          so += o[i];
        }
      }
      e[by][bx] = (sr >> 4) - (so >> 4);
      dc += std::abs(e[by][bx]);
    }
  const int64_t limit = budget >> 5;
  int64_t s = 0;
  for (int r = 0; r < h; ++r) {
    const imgpel* a = ra.at(r);
    const imgpel* o = org + r * w;
    const int* ek = e[r >> 2];
    int t = 0;
    for (int i = 0; i < w; ++i) t += std::abs(o[i] + ek[i >> 2] - a[i]);
    s += t;
    if (limit < s) return budget;
  }
  return clip_distblk(32 * (s + dc));
}

distblk md_sad_4x4(const int16_t* d, distblk) {
  int s = 0;
  for (int i = 0; i < 16; ++i) s += std::abs(d[i]);
  return 32 * s;
}
distblk md_sse_4x4(const int16_t* d, distblk) {
  int64_t s = 0;
  for (int i = 0; i < 16; ++i) s += d[i] * d[i];
  return clip_distblk(32 * s);
}
distblk md_satd_4x4(const int16_t* d, distblk) { return clip_distblk(32 * (int64_t)satd_4x4(d)); }
distblk md_sad_8x8(const int16_t* d, distblk) {
  int64_t s = 0;
  for (int i = 0; i < 64; ++i) s += std::abs(d[i]);
  return clip_distblk(32 * s);
}
distblk md_sse_8x8(const int16_t* d, distblk) {
  int64_t s = 0;
  for (int i = 0; i < 64; ++i) s += d[i] * d[i];
  return clip_distblk(32 * s);
}
distblk md_satd_8x8(const int16_t* d, distblk) { return clip_distblk(32 * (int64_t)satd_8x8(d)); }

void install_md_block_distortion(VideoParams* p_Vid, const InputParams* p_Inp) {
  switch (p_Inp->MDDistortion) {
    case 0:
      p_Vid->md_dist_4x4 = md_sad_4x4;
      p_Vid->md_dist_8x8 = md_sad_8x8;
      break;
    case 1:
      p_Vid->md_dist_4x4 = md_sse_4x4;
      p_Vid->md_dist_8x8 = md_sse_8x8;
      break;
    default:
      p_Vid->md_dist_4x4 = md_satd_4x4;
      p_Vid->md_dist_8x8 = md_satd_8x8;
      break;
  }
}
