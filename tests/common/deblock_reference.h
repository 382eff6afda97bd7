// Plain per-sample transcription of the H.264 edge sample filters (the
// filtering of one set of samples p0..p3, q0..q3 across a block edge), for
// comparing the filter kernels with.
#pragma once

#include <cstdlib>

namespace deblock_reference {

// alpha' and beta' by indexA / indexB.
constexpr int kAlpha[52] = {0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
                            0,   0,   0,   4,   4,   5,   6,   7,   8,   9,   10,  12,  13,
                            15,  17,  20,  22,  25,  28,  32,  36,  40,  45,  50,  56,  63,
                            71,  80,  90,  101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
// The first 16 entries are 0 here and in kAlpha, and the sample tests are strict less-than, so an
// index below 16 turns filtering off.
constexpr int kBeta[52] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
                           0,  0,  0,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,
                           6,  6,  7,  7,  8,  8,  9,  9,  10, 10, 11, 11, 12,
                           12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
// tC0' by indexA for bS 1, 2, 3.
constexpr int kTc0[3][52] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1,
     1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 6, 6, 7, 8, 9, 10, 11, 13},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1,
     1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 5, 5, 6, 7, 8, 8, 10, 11, 12, 13, 15, 17},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1,
     1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 6, 6, 7, 8, 9, 10, 11, 13, 14, 16, 18, 20, 23, 25}};

// The bounds come first and the value last: Clip3(-2, 2, 5) gives 2.
inline int Clip3(int x, int y, int z) { return z < x ? x : (z > y ? y : z); }
inline int Clip1(int v) { return Clip3(0, 255, v); }

// Filters p[0..3] (p0 next to the edge) and q[0..3] in place with bS 0..4;
// chroma_style is chromaEdgeFlag with ChromaArrayType other than 3.
inline void filter_samples(int* p, int* q, int bS, int indexA, int indexB, bool chroma_style) {
  // Both indices must already be within 0..51; nothing here clamps them.
  const int alpha = kAlpha[indexA], beta = kBeta[indexB];
  const bool filterSamplesFlag = bS != 0 && std::abs(p[0] - q[0]) < alpha &&
                                 std::abs(p[1] - p[0]) < beta && std::abs(q[1] - q[0]) < beta;
  if (!filterSamplesFlag) return;
  const int ap = std::abs(p[2] - p[0]), aq = std::abs(q[2] - q[0]);
  // Results go into copies because the formulas below need unfiltered neighbours: pf[1] and qf[0],
  // for instance, both read the old p[0]. All four samples per side must exist, even for chroma.
  int pf[4] = {p[0], p[1], p[2], p[3]}, qf[4] = {q[0], q[1], q[2], q[3]};
  if (bS < 4) {
    // bS is 1..3 here, since 0 has already returned, so the row index is valid.
    const int tC0 = kTc0[bS - 1][indexA];
    // With bS 1 and indexA 40, tC0 is 4: tC is 5 for chroma, and 4 to 6 for luma depending on how
    // many sides are smooth.
    const int tC = chroma_style ? tC0 + 1 : tC0 + (ap < beta ? 1 : 0) + (aq < beta ? 1 : 0);
    // For p1 58, p0 60, q0 70, q1 72 and tC 6, delta is (40 - 14 + 4) >> 3 = 3, giving p0 63 and
    // q0 67.
    const int delta = Clip3(-tC, tC, (((q[0] - p[0]) << 2) + (p[1] - q[1]) + 4) >> 3);
    pf[0] = Clip1(p[0] + delta);
    qf[0] = Clip1(q[0] - delta);
    // The limit is tC0, not the widened tC. No Clip1 is needed: the unclipped target is an average
    // of samples, and limiting the step only keeps p1 closer to its old value.
    if (!chroma_style && ap < beta)
      pf[1] = p[1] + Clip3(-tC0, tC0, (p[2] + ((p[0] + q[0] + 1) >> 1) - (p[1] << 1)) >> 1);
    if (!chroma_style && aq < beta)
      qf[1] = q[1] + Clip3(-tC0, tC0, (q[2] + ((p[0] + q[0] + 1) >> 1) - (q[1] << 1)) >> 1);
  } else {
    // Each side chooses its filter separately, but both need a small step across the edge: alpha
    // 80 requires a difference below 22.
    if (!chroma_style && ap < beta && std::abs(p[0] - q[0]) < ((alpha >> 2) + 2)) {
      pf[0] = (p[2] + 2 * p[1] + 2 * p[0] + 2 * q[0] + q[1] + 4) >> 3;
      pf[1] = (p[2] + p[1] + p[0] + q[0] + 2) >> 2;
      pf[2] = (2 * p[3] + 3 * p[2] + p[1] + p[0] + q[0] + 4) >> 3;
    } else {
      pf[0] = (2 * p[1] + p[0] + q[1] + 2) >> 2;
    }
    if (!chroma_style && aq < beta && std::abs(p[0] - q[0]) < ((alpha >> 2) + 2)) {
      qf[0] = (p[1] + 2 * p[0] + 2 * q[0] + 2 * q[1] + q[2] + 4) >> 3;
      qf[1] = (p[0] + q[0] + q[1] + q[2] + 2) >> 2;
      qf[2] = (2 * q[3] + 3 * q[2] + q[1] + q[0] + p[0] + 4) >> 3;
    } else {
      qf[0] = (2 * q[1] + q[0] + p[1] + 2) >> 2;
    }
  }
  for (int i = 0; i < 4; ++i) {
    p[i] = pf[i];
    q[i] = qf[i];
  }
}

}  // namespace deblock_reference
