// Transform-domain quantisation of SP and SI macroblocks (flat scaling).
//
// An SP macroblock is reconstructed from coefficients: the prediction is
// transformed, the coded levels are added in the prediction's coefficient
// scale, and the sum is quantised again with the second quantiser QS. SI
// macroblocks and the macroblocks of switching SP pictures quantise the
// prediction alone with QS and add the levels as QS levels. The decoder
// reconstructs with these functions and the encoder codes with them, so
// both reach the same QS levels.
//
// Positions are (row, column) of a 4x4 coefficient block; QP values are
// 0..51 (8-bit samples). Products are formed in 64 bits before they are
// shifted; within the ranges of a valid stream every result fits 32 bits.
#pragma once

#include <cstdint>

#include "quant_common.h"

// Normalisation A of the prediction-domain levels: 16 where row and column
// are both even, 25 where both are odd, 20 elsewhere.
constexpr int sp_norm_4x4(int row, int col) {
  return ((row | col) & 1) == 0 ? 16 : ((row & col & 1) ? 25 : 20);
}

// The QS level of a coefficient: sign(v) x ((|v| x w + 2^(q - 1)) >> q),
// q = 15 + qs / 6, w the forward multiplier of the position.
constexpr int64_t sp_quantise(int64_t value, int qs, int row, int col) {
  const int bits = 15 + qs / 6;
  const int64_t mag =
      ((value < 0 ? -value : value) * quant_coef_classes_4x4[qs % 6][quant_class_4x4(row, col)] +
       ((int64_t)1 << (bits - 1))) >>
      bits;
  return value < 0 ? -mag : mag;
}

// The same for a 2x2 chroma DC term of 4:2:0: one more bit of shift.
constexpr int64_t sp_quantise_dc(int64_t value, int qs) {
  const int bits = 16 + qs / 6;
  const int64_t mag = ((value < 0 ? -value : value) * quant_coef_classes_4x4[qs % 6][0] +
                       ((int64_t)1 << (bits - 1))) >>
                      bits;
  return value < 0 ? -mag : mag;
}

// A QS level as a coefficient: level x v << qs / 6, v the level scale.
constexpr int64_t sp_dequantise(int64_t level, int qs, int row, int col) {
  return level * norm_adjust_4x4[qs % 6][quant_class_4x4(row, col)] * ((int64_t)1 << (qs / 6));
}

// A level coded at qp in the prediction's coefficient scale:
// (level x v x A << qp / 6) >> 6.
constexpr int64_t sp_level_value(int64_t level, int qp, int row, int col) {
  return (level * norm_adjust_4x4[qp % 6][quant_class_4x4(row, col)] * sp_norm_4x4(row, col) *
          ((int64_t)1 << (qp / 6))) >>
         6;
}

// The same for a 2x2 chroma DC term: (level x v x 16 << qp / 6) >> 5.
constexpr int64_t sp_dc_level_value(int64_t level, int qp) {
  return (level * norm_adjust_4x4[qp % 6][0] * 16 * ((int64_t)1 << (qp / 6))) >> 5;
}

// The QS level a coefficient is reconstructed from, given the prediction's
// coefficient p and the coded level: SP rule Q_QS(p + level at qp); SI rule
// (SI macroblocks, switching pictures) Q_QS(p) + level.
constexpr int64_t sp_reconstructed_level(int64_t p, int64_t level, int qp, int qs, int row, int col,
                                         bool si_rule) {
  if (si_rule) return sp_quantise(p, qs, row, col) + level;
  return sp_quantise(p + sp_level_value(level, qp, row, col), qs, row, col);
}
constexpr int64_t sp_reconstructed_dc_level(int64_t p, int64_t level, int qp, int qs,
                                            bool si_rule) {
  if (si_rule) return sp_quantise_dc(p, qs) + level;
  return sp_quantise_dc(p + sp_dc_level_value(level, qp), qs);
}
