// Residual drivers of inter macroblocks of 4:4:4 pictures coded with their
// three colour planes together: each plane is predicted with the
// macroblock's motion, coded like luma and loses its cheap residual on its
// own. Plane 0 keeps its pattern and coded blocks in the macroblock (or where
// the caller says), planes 1 and 2 in the slice's plane_cbp,
// plane_coded_block_bits and plane_coeff_cost; the macroblock's cbp ends as
// the union of the three patterns.
#include <cstring>

#include "global.h"
#include "image.h"
#include "inter_residual.h"
#include "mc_prediction.h"
#include "residual.h"
#include "slice.h"
#include "sp_coding.h"
#include "transform.h"

namespace {

constexpr int kPlanes = 3;

// The transform is bypassed in every plane when QP'Y is 0.
inline bool is_lossless(const Macroblock* mb) {
  return mb->p_Vid->lossless_qpprime_flag && mb->scaled_qp[0] == 0;
}

inline bool is_sp_like(const Slice* s) {
  return s->slice_type == SP_SLICE || s->slice_type == SI_SLICE;
}

// SI slices and the SP slices of a switching picture keep plane 0's residual.
inline bool keeps_plane0_residual(const Macroblock* mb) {
  const int type = mb->cur_slice->slice_type;
  return type == SI_SLICE || (type == SP_SLICE && mb->p_Vid->sp_switching_picture);
}

// Both list modes 0 outside B slices.
inline bool is_skipped_block(const Slice* s, const int modes[2]) {
  return modes[0] == 0 && modes[1] == 0 && s->slice_type != B_SLICE;
}

// Not split below 8x8.
inline bool is_one_piece(int pdir, const int modes[2]) {
  return ((pdir == 0 || pdir == 2) && modes[0] < 5) || ((pdir == 1 || pdir == 2) && modes[1] < 5);
}

inline uint64_t block8x8_bits(int b) { return (uint64_t)51 << (4 * b - 2 * (b & 1)); }

// Where one plane's pattern, coded-block set and coefficient cost go.
struct PlaneTarget {
  int* cbp;
  uint64_t* coded_bits;
  int* cost;
};

// The motion of one 8x8 block.
struct BlockMotion {
  int pdir;
  const int* modes;
  const int8_t* refs;
  int bipred;
};

// The prediction of an area of the current plane into mb_prediction[plane],
// source minus prediction into mb_pred_error[plane].
void predict_area(Macroblock* mb, int plane, int x, int y, int width, int height,
                  const BlockMotion& m) {
  Slice* s = mb->cur_slice;
  if (plane == 0)
    predict_luma_block(mb, x, y, width, height, m.pdir, m.modes, m.refs, m.bipred);
  else
    predict_plane_block_444(mb, plane - 1, x, y, width, height, m.pdir, m.modes, m.refs,
                            m.bipred);
  compute_block_residual(mb->p_Vid->current_source_plane + mb->src_luma_row + y,
                         s->mb_prediction[plane] + y, s->mb_pred_error[plane] + y, x,
                         mb->luma_x + x, width, height);
}

// The plane's prediction of an area as its reconstruction.
void copy_prediction(Macroblock* mb, int plane, int x, int y, int width, int height) {
  imgpel** recon = mb->p_Vid->recon_picture->img_planes[plane];
  imgpel** pred = mb->cur_slice->mb_prediction[plane];
  for (int j = 0; j < height; ++j)
    memcpy(recon[mb->luma_y + y + j] + mb->luma_x + x, pred[y + j] + x,
           (size_t)width * sizeof(imgpel));
}

inline void clear_block_lists(Slice* s, int plane, int b) {
  for (int k = 0; k < 4; ++k) {
    s->coeff_lists[4 * plane + b][k][0][0] = 0;
    s->coeff_lists[4 * plane + b][k][1][0] = 0;
  }
}

// Throws away the residual of block b of plane 1 or 2.
void drop_plane_block8x8(Macroblock* mb, int plane, const PlaneTarget& t, int b) {
  *t.cost = 0;
  *t.cbp &= ~(1 << b);
  *t.coded_bits &= ~block8x8_bits(b);
  clear_block_lists(mb->cur_slice, plane, b);
  copy_prediction(mb, plane, 8 * (b & 1), 8 * (b >> 1), 8, 8);
}

// Prediction and coding of block b in the current plane: the prediction is
// formed once for the whole block when `whole`, else once per 4x4 block.
void code_plane_block8x8(Macroblock* mb, int plane, const PlaneTarget& t, int b,
                         const BlockMotion& m, bool whole, bool skipped) {
  Slice* s = mb->cur_slice;
  const int x0 = 8 * (b & 1), y0 = 8 * (b >> 1);
  const bool lossless = is_lossless(mb);
  if (mb->luma_transform_size_8x8_flag) {
    predict_area(mb, plane, x0, y0, 8, 8, m);
    if (s->force_no_residual == 1 || skipped || is_sp_like(s)) return;
    if (mb->luma8x8_coder(mb, plane, b, t.cost, 0)) {
      *t.coded_bits |= block8x8_bits(b);
      *t.cbp |= 1 << b;
    }
    return;
  }
  if (whole) predict_area(mb, plane, x0, y0, 8, 8, m);
  const bool code =
      !skipped && !(s->force_no_residual == 1 && !lossless) && (plane == 0 || !is_sp_like(s));
  for (int y = y0; y < y0 + 8; y += 4)
    for (int x = x0; x < x0 + 8; x += 4) {
      if (!whole) predict_area(mb, plane, x, y, 4, 4, m);
      if (code && mb->luma4x4_coder(mb, plane, x, y, t.cost, 0)) {
        *t.coded_bits |= (uint64_t)1 << (y + (x >> 2));
        *t.cbp |= 1 << b;
      }
    }
}

// Block b in all three planes, each plane's cheap residual dropped on its
// own; returns plane 0's cost.
int code_block8x8_planes(Macroblock* mb, int* cbp, uint64_t* coded_bits, int b,
                         const BlockMotion& m, bool whole) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const bool skipped = is_skipped_block(s, m.modes);
  const bool thin = s->force_no_residual != 1 && !skipped && !is_lossless(mb);
  int cost0 = 0;
  s->plane_coeff_cost[0] = s->plane_coeff_cost[1] = 0;
  for (int plane = 0; plane < kPlanes; ++plane) {
    const PlaneTarget t = plane == 0 ? PlaneTarget{cbp, coded_bits, &cost0}
                                     : PlaneTarget{&s->plane_cbp[plane - 1],
                                                   &s->plane_coded_block_bits[plane - 1],
                                                   &s->plane_coeff_cost[plane - 1]};
    switch_colour_plane(p_Vid, plane);
    code_plane_block8x8(mb, plane, t, b, m, whole, skipped);
    if (plane > 0 && thin && *t.cost <= BLOCK8X8_DROP_COST) drop_plane_block8x8(mb, plane, t, b);
  }
  switch_colour_plane(p_Vid, 0);
  if (thin && cost0 <= BLOCK8X8_DROP_COST && !keeps_plane0_residual(mb))
    return drop_block8x8_residual(mb, cbp, coded_bits, b);
  return cost0;
}

inline BlockPartInfo partition_info(Macroblock* mb, int b) {
  BlockPartInfo info;
  mb->cur_slice->get_block8x8_partition_info(mb, b, &info);
  return info;
}

}  // namespace

int code_block8x8_residual_444(Macroblock* mb, int b, int pdir, const int modes[2],
                               const int8_t refs[2]) {
  const BlockMotion m{pdir, modes, refs, mb->b8[b].bipred};
  return code_block8x8_planes(mb, &mb->cbp, &mb->coded_block_bits, b, m, true);
}

int code_inter_block8x8_residual_444(Macroblock* mb, int* cbp, uint64_t* coded_bits, int b,
                                     int pdir, const int modes[2], const int8_t refs[2]) {
  const Slice* s = mb->cur_slice;
  const bool direct4x4 = modes[0] == 0 && modes[1] == 0 && s->slice_type == B_SLICE &&
                         !s->active_sps->direct_8x8_inference_flag;
  const BlockMotion m{pdir, modes, refs, mb->b8[b].bipred};
  return code_block8x8_planes(mb, cbp, coded_bits, b, m, !direct4x4 && is_one_piece(pdir, modes));
}

void code_mb_residual_444(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  const bool skip_mb = s->slice_type == P_SLICE && mb->mb_type == MB_COPY;
  const bool whole = skip_mb || mb->mb_type == MB_16x16;
  mb->cbp = 0;
  mb->coded_block_bits = 0;
  for (int k = 0; k < 2; ++k) {
    s->plane_cbp[k] = 0;
    s->plane_coded_block_bits[k] = 0;
  }

  int sum[kPlanes] = {0, 0, 0};
  for (int b = 0; b < 4; ++b) {
    const BlockPartInfo info = partition_info(mb, b);
    int modes[2];
    block_list_modes(info, modes);
    sum[0] += whole ? code_block8x8_residual_444(mb, b, info.pdir, modes, info.ref)
                    : code_inter_block8x8_residual_444(mb, &mb->cbp, &mb->coded_block_bits, b,
                                                       info.pdir, modes, info.ref);
    sum[1] += s->plane_coeff_cost[0];
    sum[2] += s->plane_coeff_cost[1];
  }

  // Each plane's residual goes when the whole plane costs too little.
  const bool lossless = is_lossless(mb);
  for (int plane = 0; plane < kPlanes; ++plane) {
    const bool drop = skip_mb || (sum[plane] <= MB_LUMA_DROP_COST && !lossless);
    if (drop && !(plane == 0 && keeps_plane0_residual(mb))) {
      int* cbp = plane == 0 ? &mb->cbp : &s->plane_cbp[plane - 1];
      uint64_t* bits = plane == 0 ? &mb->coded_block_bits : &s->plane_coded_block_bits[plane - 1];
      *cbp &= 0xFFFFF0;
      *bits &= 0xFF0000;
      copy_prediction(mb, plane, 0, 0, 16, 16);
      for (int b = 0; b < 4; ++b) clear_block_lists(s, plane, b);
      if (plane == 0 && s->slice_type == SP_SLICE)
        for (int k = 0; k < 16; ++k)
          requantise_sp_prediction_4x4(mb, 0, 4 * (k & 3), 4 * (k >> 2));
    }
    if (plane > 0) mb->cbp |= s->plane_cbp[plane - 1];
  }
}
