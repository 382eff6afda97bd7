// Decoder-side arithmetic of H.264 written out from the standard's equations
// (scaling, inverse transforms, DC transforms), independent of the programs'
// own tables and transforms; both test programs and the kernel tests use it.
// Matrices are [row][column].
#pragma once

#include <cstdint>

namespace h264 {

// normAdjust4x4 and normAdjust8x8 values by QP % 6.
inline constexpr int kNorm4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                     {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
inline constexpr int kNorm8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26},
                                     {26, 23, 42, 24, 33, 31}, {28, 25, 45, 26, 35, 33},
                                     {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// Position classes of the level scales (8.5.9).
inline int class_4x4(int i, int j) {
  if (i % 2 == 0 && j % 2 == 0) return 0;
  if (i % 2 == 1 && j % 2 == 1) return 1;
  return 2;
}

inline int class_8x8(int i, int j) {
  if (i % 4 == 0 && j % 4 == 0) return 0;
  if (i % 2 == 1 && j % 2 == 1) return 1;
  if (i % 4 == 2 && j % 4 == 2) return 2;
  if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0)) return 3;
  if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0)) return 4;
  return 5;
}

inline int norm_adjust_4x4(int m, int i, int j) { return kNorm4[m][class_4x4(i, j)]; }
inline int norm_adjust_8x8(int m, int i, int j) { return kNorm8[m][class_8x8(i, j)]; }

// Forward quantisation multipliers an encoder pairs with the level scales.
inline constexpr int kQuant4[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                                      {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
inline constexpr int kQuant8[6][6] = {
    {13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
    {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
    {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};

inline int quant_4x4(int m, int i, int j) { return kQuant4[m][class_4x4(i, j)]; }
inline int quant_8x8(int m, int i, int j) { return kQuant8[m][class_8x8(i, j)]; }

// Zig-zag and field scans: raster index (4 row + column) of scan position k.
inline constexpr int kZigzag4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
inline constexpr int kField4[16] = {0, 4, 1, 8, 12, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
// 8x8 zig-zag: raster index (8 row + column) of scan position k.
inline constexpr int kZigzag8[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// 8x8 field scan: raster index of scan position k.
inline constexpr int kField8[64] = {
    0,  8,  16, 1,  9,  24, 32, 17, 2,  25, 40, 48, 56, 33, 10, 3,  18, 41, 49, 57, 26, 11,
    4,  19, 34, 42, 50, 58, 27, 12, 5,  20, 35, 43, 51, 59, 28, 13, 6,  21, 36, 44, 52, 60,
    29, 14, 22, 37, 45, 53, 61, 30, 7,  15, 38, 46, 54, 62, 23, 31, 39, 47, 55, 63};
// 4:2:2 chroma DC: (row, column) of the 4x2 matrix c for level k.
inline constexpr int kChromaDc422[8][2] = {{0, 0}, {1, 0}, {0, 1}, {2, 0},
                                           {3, 0}, {1, 1}, {2, 1}, {3, 1}};

// Expands a (levels, runs) list, ended by a 0 level, into coefficients by a
// scan from position `first` on; `raster` gives the raster index per position.
inline void expand_levels(const int* levels, const int* runs, const int* raster, int first,
                          int* coefs) {
  int pos = first - 1;
  for (int k = 0; levels[k] != 0; ++k) {
    pos += runs[k] + 1;
    coefs[raster[pos]] = levels[k];
  }
}

// 8.5.12.1: scaling of a 4x4 block. With dc_given, d00 = c00.
inline void scale_4x4(const int c[4][4], int d[4][4], int qp, const int w[4][4], bool dc_given) {
  const int m = qp % 6, e = qp / 6;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const int64_t ls = (int64_t)w[i][j] * norm_adjust_4x4(m, i, j);
      if (dc_given && i == 0 && j == 0)
        d[i][j] = c[i][j];
      else if (qp >= 24)
        d[i][j] = (int)((c[i][j] * ls) * ((int64_t)1 << (e - 4)));
      else
        d[i][j] = (int)((c[i][j] * ls + ((int64_t)1 << (3 - e))) >> (4 - e));
    }
}

// 8.5.12.2: inverse 4x4 transform without the final rounding, rows first.
inline void inverse_4x4_core(const int d[4][4], int h[4][4]) {
  int f[4][4];
  for (int i = 0; i < 4; ++i) {
    const int e0 = d[i][0] + d[i][2], e1 = d[i][0] - d[i][2];
    const int e2 = (d[i][1] >> 1) - d[i][3], e3 = d[i][1] + (d[i][3] >> 1);
    f[i][0] = e0 + e3;
    f[i][1] = e1 + e2;
    f[i][2] = e1 - e2;
    f[i][3] = e0 - e3;
  }
  for (int j = 0; j < 4; ++j) {
    const int g0 = f[0][j] + f[2][j], g1 = f[0][j] - f[2][j];
    const int g2 = (f[1][j] >> 1) - f[3][j], g3 = f[1][j] + (f[3][j] >> 1);
    h[0][j] = g0 + g3;
    h[1][j] = g1 + g2;
    h[2][j] = g1 - g2;
    h[3][j] = g0 - g3;
  }
}

// 8.5.12.2 with the final (x + 32) >> 6.
inline void inverse_4x4(const int d[4][4], int r[4][4]) {
  int h[4][4];
  inverse_4x4_core(d, h);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r[i][j] = (h[i][j] + 32) >> 6;
}

// 8.5.10: intra 16x16 luma DC, c the 4x4 matrix of DC levels, w00 the weight
// of position (0,0).
inline void luma_dc(const int c[4][4], int dc[4][4], int qp, int w00) {
  static const int H[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
  int t[4][4] = {}, f[4][4] = {};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) t[i][j] += H[i][k] * c[k][j];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) f[i][j] += t[i][k] * H[k][j];
  const int64_t ls = (int64_t)w00 * norm_adjust_4x4(qp % 6, 0, 0);
  const int e = qp / 6;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      dc[i][j] = qp >= 36 ? (int)(f[i][j] * ls * ((int64_t)1 << (e - 6)))
                          : (int)((f[i][j] * ls + ((int64_t)1 << (5 - e))) >> (6 - e));
}

// 8.5.11.2: 4:2:0 chroma DC, c 2x2.
inline void chroma_dc_420(const int c[2][2], int dc[2][2], int qp, int w00) {
  const int f[2][2] = {
      {c[0][0] + c[0][1] + c[1][0] + c[1][1], c[0][0] - c[0][1] + c[1][0] - c[1][1]},
      {c[0][0] + c[0][1] - c[1][0] - c[1][1], c[0][0] - c[0][1] - c[1][0] + c[1][1]}};
  const int64_t ls = (int64_t)w00 * norm_adjust_4x4(qp % 6, 0, 0);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) dc[i][j] = (int)(((f[i][j] * ls) << (qp / 6)) >> 5);
}

// 8.5.11.2: 4:2:2 chroma DC, c 4 rows by 2 columns, qp_dc = QP'c + 3.
inline void chroma_dc_422(const int c[4][2], int dc[4][2], int qp_dc, int w00) {
  static const int A[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
  int t[4][2] = {}, f[4][2];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 4; ++k) t[i][j] += A[i][k] * c[k][j];
  for (int i = 0; i < 4; ++i) {
    f[i][0] = t[i][0] + t[i][1];
    f[i][1] = t[i][0] - t[i][1];
  }
  const int64_t ls = (int64_t)w00 * norm_adjust_4x4(qp_dc % 6, 0, 0);
  const int e = qp_dc / 6;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 2; ++j)
      dc[i][j] = qp_dc >= 36 ? (int)(f[i][j] * ls * ((int64_t)1 << (e - 6)))
                             : (int)((f[i][j] * ls + ((int64_t)1 << (5 - e))) >> (6 - e));
}

// 8.5.13.1: scaling of an 8x8 block.
inline void scale_8x8(const int c[8][8], int d[8][8], int qp, const int w[8][8]) {
  const int m = qp % 6, e = qp / 6;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      const int64_t ls = (int64_t)w[i][j] * norm_adjust_8x8(m, i, j);
      d[i][j] = qp >= 36 ? (int)(c[i][j] * ls * ((int64_t)1 << (e - 6)))
                         : (int)((c[i][j] * ls + ((int64_t)1 << (5 - e))) >> (6 - e));
    }
}

// One row or column of the 8x8 inverse transform (8.5.13.2).
inline void inverse_8(const int d[8], int out[8]) {
  const int a0 = d[0] + d[4], a4 = d[0] - d[4];
  const int a2 = (d[2] >> 1) - d[6], a6 = d[2] + (d[6] >> 1);
  const int b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
  const int a1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
  const int a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
  const int a5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
  const int a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
  const int b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2);
  const int b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
  out[0] = b0 + b7;
  out[1] = b2 + b5;
  out[2] = b4 + b3;
  out[3] = b6 + b1;
  out[4] = b6 - b1;
  out[5] = b4 - b3;
  out[6] = b2 - b5;
  out[7] = b0 - b7;
}

// 8.5.13.2 without the final rounding: rows first, then columns.
inline void inverse_8x8_core(const int d[8][8], int r[8][8]) {
  int g[8][8];
  for (int i = 0; i < 8; ++i) inverse_8(d[i], g[i]);
  for (int j = 0; j < 8; ++j) {
    int col[8], out[8];
    for (int i = 0; i < 8; ++i) col[i] = g[i][j];
    inverse_8(col, out);
    for (int i = 0; i < 8; ++i) r[i][j] = out[i];
  }
}

// 8.5.13.2 with the final (x + 32) >> 6.
inline void inverse_8x8(const int d[8][8], int r[8][8]) {
  inverse_8x8_core(d, r);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) r[i][j] = (r[i][j] + 32) >> 6;
}

inline int clip_sample(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Table 8-15: QPc by qPI (negative indices are their own QPc).
inline int chroma_qp(int qpi) {
  static const int high[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                               36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
  if (qpi < 30) return qpi;
  return high[(qpi > 51 ? 51 : qpi) - 30];
}

// 8.6.1 and 8.6.2: SP and SI decoding (8-bit, flat scaling). Levels c^r are
// the parsed transform coefficient levels; qs is QSY or QSc, qp QPY or QPc.
// A of 8.6.1.
inline int sp_a(int i, int j) {
  if (i % 2 == 0 && j % 2 == 0) return 16;
  if (i % 2 == 1 && j % 2 == 1) return 25;
  return 20;
}

inline int64_t sign_of(int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }
inline int64_t abs_of(int64_t v) { return v < 0 ? -v : v; }

// The forward core transform c = T p T^T of a 4x4 prediction block.
inline void forward_4x4(const int p[4][4], int c[4][4]) {
  static const int T[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
  int t[4][4] = {};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) t[i][j] += T[i][k] * p[k][j];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      c[i][j] = 0;
      for (int k = 0; k < 4; ++k) c[i][j] += t[i][k] * T[j][k];
    }
}

// The quantisation with QS of 8.6.1: sign(v) ((|v| LevelScale2 + 2^(14 + qs/6 + dc))
// >> (15 + qs/6 + dc)), dc 1 for the chroma DC terms.
inline int sp_quantise(int64_t v, int qs, int i, int j, int dc) {
  const int bits = 15 + qs / 6 + dc;
  return (int)(sign_of(v) * ((abs_of(v) * quant_4x4(qs % 6, i, j) + ((int64_t)1 << (bits - 1))) >> bits));
}

// c^s of one coefficient from the prediction's coefficient and its level:
// SP (8.6.1) adds the dequantised level before quantising, SI and switching
// pictures (8.6.2) add the level to the quantised prediction.
inline int sp_coefficient(int pred_coef, int level, int qp, int qs, bool si, int i, int j) {
  if (si) return sp_quantise(pred_coef, qs, i, j, 0) + level;
  const int64_t s = pred_coef + ((((int64_t)level * norm_adjust_4x4(qp % 6, i, j) * sp_a(i, j))
                                  << (qp / 6)) >> 6);
  return sp_quantise(s, qs, i, j, 0);
}

// A luma 4x4 block: samples u from the prediction and the levels.
inline void sp_luma_4x4(const int pred[4][4], const int cr[4][4], int qp, int qs, bool si,
                        int u[4][4]) {
  static const int flat[4][4] = {{16, 16, 16, 16}, {16, 16, 16, 16}, {16, 16, 16, 16},
                                 {16, 16, 16, 16}};
  int cp[4][4], c[4][4], d[4][4];
  forward_4x4(pred, cp);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) c[i][j] = sp_coefficient(cp[i][j], cr[i][j], qp, qs, si, i, j);
  scale_4x4(c, d, qs, flat, false);
  inverse_4x4(d, u);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) u[i][j] = clip_sample(u[i][j]);
}

// A 4:2:0 chroma component (8x8 samples, 4x4 blocks in raster order):
// dc_r the 2x2 DC levels, ac_r[block] the levels of each block (its (0,0)
// unused).
inline void sp_chroma_420(const int pred[8][8], const int dc_r[2][2], const int ac_r[4][4][4],
                          int qp, int qs, bool si, int u[8][8]) {
  static const int flat[4][4] = {{16, 16, 16, 16}, {16, 16, 16, 16}, {16, 16, 16, 16},
                                 {16, 16, 16, 16}};
  int cp[4][4][4];
  for (int b = 0; b < 4; ++b) {
    int p[4][4];
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) p[i][j] = pred[4 * (b / 2) + i][4 * (b % 2) + j];
    forward_4x4(p, cp[b]);
  }
  // dcp = H [[b0, b1], [b2, b3]] H of the blocks' DC coefficients.
  const int m[2][2] = {{cp[0][0][0], cp[1][0][0]}, {cp[2][0][0], cp[3][0][0]}};
  const int dcp[2][2] = {{m[0][0] + m[0][1] + m[1][0] + m[1][1], m[0][0] - m[0][1] + m[1][0] - m[1][1]},
                         {m[0][0] + m[0][1] - m[1][0] - m[1][1], m[0][0] - m[0][1] - m[1][0] + m[1][1]}};
  int dcs[2][2], dc[2][2];
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      if (si) {
        dcs[i][j] = sp_quantise(dcp[i][j], qs, 0, 0, 1) + dc_r[i][j];
      } else {
        const int64_t v = dcp[i][j] + ((((int64_t)dc_r[i][j] * norm_adjust_4x4(qp % 6, 0, 0) *
                                         sp_a(0, 0)) << (qp / 6)) >> 5);
        dcs[i][j] = sp_quantise(v, qs, 0, 0, 1);
      }
    }
  chroma_dc_420(dcs, dc, qs, 16);
  for (int b = 0; b < 4; ++b) {
    int c[4][4], d[4][4], r[4][4];
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        c[i][j] = sp_coefficient(cp[b][i][j], ac_r[b][i][j], qp, qs, si, i, j);
    c[0][0] = dc[b / 2][b % 2];
    scale_4x4(c, d, qs, flat, true);
    inverse_4x4(d, r);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) u[4 * (b / 2) + i][4 * (b % 2) + j] = clip_sample(r[i][j]);
  }
}

}  // namespace h264
