// Transform-domain reconstruction of SP and SI macroblocks: the prediction
// is transformed, combined with the coded levels (which the residual
// readers leave in mb_coeffs as they are) and quantised with QS; the
// samples come from those QS levels alone (sp_quant.h holds the
// arithmetic).
#include <algorithm>
#include <cstdint>

#include "recon.h"
#include "sp_quant.h"
#include "transform.h"

namespace {

// Coefficients beyond what a valid stream can hold are kept at the bounds
// of the residual readers, so that the transforms stay in range.
constexpr int64_t kCoefMin = -(1 << 15), kCoefMax = (1 << 15) - 1;
inline int bounded(int64_t v) { return (int)std::clamp(v, kCoefMin, kCoefMax); }

inline int clip_qp(int qp) { return std::clamp(qp, 0, 51); }

// Slices whose levels are QS levels: SI slices and switching SP pictures.
inline bool si_rule(const Slice* s) { return s->slice_type == SI_SLICE || s->sp_for_switch_flag; }

// A 4x4 block as an array of rows.
struct Block4x4 {
  int v[4][4];
  int* rows[4] = {v[0], v[1], v[2], v[3]};
};

}  // namespace

void reconstruct_block_4x4_sp(Macroblock* currMB, int plane, int ioff, int joff) {
  Slice* s = currMB->parent_slice;
  const bool si = si_rule(s);
  const int qp = clip_qp(currMB->qp), qs = clip_qp(s->qs);
  int** levels = s->mb_coeffs[plane];
  imgpel** pred = s->mb_prediction[plane];

  Block4x4 coef;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) coef.v[j][i] = pred[joff + j][ioff + i];
  forward_transform_4x4(coef.rows, coef.rows, 0, 0);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const int64_t qs_level =
          sp_reconstructed_level(coef.v[j][i], levels[joff + j][ioff + i], qp, qs, j, i, si);
      coef.v[j][i] = bounded(sp_dequantise(qs_level, qs, j, i));
    }

  // The prediction is inside the coefficients: the samples are the inverse
  // transform alone.
  static const imgpel zero_rows[4][4] = {};
  const imgpel* zero[4] = {zero_rows[0], zero_rows[1], zero_rows[2], zero_rows[3]};
  inverse_transform_add_4x4(&s->mb_reconstruction[plane][joff], zero, coef.rows, 0, ioff,
                            s->p_Vid->max_sample_value[plane]);
}

void reconstruct_chroma_sp(Macroblock* currMB, int uv) {
  Slice* s = currMB->parent_slice;
  const int pl = 1 + uv;
  const bool si = si_rule(s);
  const int qp = clip_qp(currMB->qp_chroma[uv]);
  const int offset = s->dec_picture->chroma_qp_offset[uv];
  const int qs = clip_qp(chroma_qp_of_index(std::clamp(s->qs + offset, 0, 51)));
  int** coeffs = s->mb_coeffs[pl];
  imgpel** pred = s->mb_prediction[pl];

  // The prediction's coefficients; the prediction itself is cleared, since
  // the blocks are reconstructed from the coefficients alone.
  int work[8][8];
  int* rows[8];
  for (int j = 0; j < 8; ++j) {
    rows[j] = work[j];
    for (int i = 0; i < 8; ++i) {
      work[j][i] = pred[j][i];
      pred[j][i] = 0;
    }
  }
  for (int joff = 0; joff < 8; joff += 4)
    for (int ioff = 0; ioff < 8; ioff += 4) forward_transform_4x4(rows, rows, joff, ioff);

  // DC: the 2x2 transform of the prediction's DC terms meets the DC levels
  // in their order.
  int dc_pred[4];
  forward_chroma_dc_420(rows, dc_pred);
  const int dc_levels[4] = {coeffs[0][0], coeffs[0][4], coeffs[4][0], coeffs[4][4]};
  int dc[4];
  for (int k = 0; k < 4; ++k)
    dc[k] = bounded(sp_dequantise(sp_reconstructed_dc_level(dc_pred[k], dc_levels[k], qp, qs, si),
                                  qs, 0, 0));

  // AC.
  for (int joff = 0; joff < 8; joff += 4)
    for (int ioff = 0; ioff < 8; ioff += 4)
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
          if (i == 0 && j == 0) continue;
          int& c = coeffs[joff + j][ioff + i];
          c = bounded(sp_dequantise(
              sp_reconstructed_level(work[joff + j][ioff + i], c, qp, qs, j, i, si), qs, j, i));
        }

  int terms[4];
  hadamard_2x2(dc, terms);
  coeffs[0][0] = bounded(terms[0] >> 1);
  coeffs[0][4] = bounded(terms[1] >> 1);
  coeffs[4][0] = bounded(terms[2] >> 1);
  coeffs[4][4] = bounded(terms[3] >> 1);
  s->mb_buffers_clean = 0;
}
