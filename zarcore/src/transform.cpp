// Integer transforms. A block is loaded into registers as rows of four
// 32-bit lanes, transposed so that one 1-D kernel transforms four rows at once,
// transposed back and transformed again (the columns), and stored: no branches,
// and source and destination may be the same since all loads come first.
#include "transform.h"

#include "kernels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(ZAR_SSE2)
#include <emmintrin.h>
#endif

namespace {

// Four 32-bit lanes in the GCC/Clang vector extension. Operators work lane by lane, and >> on
// these signed lanes is arithmetic, so the halvings in the kernels round down exactly as they do
// on plain ints: -1 >> 1 is -1.
typedef int v4 __attribute__((vector_size(16)));

// Going through memcpy lets p be any int address; a block may start at any column, so 16-byte
// alignment cannot be assumed.
inline v4 load4(const int* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store4(int* p, v4 v) { std::memcpy(p, &v, sizeof v); }

// Interleaves single lanes, then pairs. With a = a0 a1 a2 a3 and so on, t0 is a0 b0 a1 b1 and t2
// is c0 d0 c1 d1, so the new a is a0 b0 c0 d0, the first column. A second call restores the rows.
inline void transpose4(v4& a, v4& b, v4& c, v4& d) {
  const v4 t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const v4 t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const v4 t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const v4 t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  b = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  c = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// One-dimensional kernels, in place, on plain ints or on four lanes at once.
template <typename T>
inline void fwd4(T& x0, T& x1, T& x2, T& x3) {
  // All sums and differences are taken before x0 is overwritten, which is what allows working in
  // place. The outputs weight the inputs by 1 1 1 1, 2 1 -1 -2, 1 -1 -1 1 and 1 -2 2 -1; four
  // equal values v give 4v, 0, 0, 0.
  const T p03 = x0 + x3, p12 = x1 + x2;
  const T m03 = x0 - x3, m12 = x1 - x2;
  x0 = p03 + p12;
  x1 = m03 + m03 + m12;
  x2 = p03 - p12;
  x3 = m03 - m12 - m12;
}

template <typename T>
inline void inv4(T& x0, T& x1, T& x2, T& x3) {
  const T e = x0 + x2, f = x0 - x2;
  // Each half is cut to an integer before it is added, so moving a shift outside its sum would
  // change results. A lone x1 of 3 gives g = 1 and h = 3, hence the outputs 3, 1, -1, -3.
  const T g = (x1 >> 1) - x3, h = x1 + (x3 >> 1);
  x0 = e + h;
  x1 = f + g;
  x2 = f - g;
  x3 = e - h;
}

template <typename T>
inline void had4(T& x0, T& x1, T& x2, T& x3) {
  // The sign matrix is symmetric and applying it twice multiplies by 4, so this one kernel serves
  // the forward and the inverse Hadamard.
  const T p01 = x0 + x1, p23 = x2 + x3;
  const T m01 = x0 - x1, m23 = x2 - x3;
  x0 = p01 + p23;
  x1 = p01 - p23;
  x2 = m01 - m23;
  x3 = m01 + m23;
}

template <typename T>
inline void fwd8(T* x) {
  // Even outputs come from the sums of mirrored inputs, odd outputs from their differences. Eight
  // equal values v leave the differences at zero and give 8v in x[0] and 0 elsewhere.
  const T a0 = x[0] + x[7], a1 = x[1] + x[6], a2 = x[2] + x[5], a3 = x[3] + x[4];
  const T a4 = x[0] - x[7], a5 = x[1] - x[6], a6 = x[2] - x[5], a7 = x[3] - x[4];
  const T b0 = a0 + a3, b1 = a1 + a2, b2 = a0 - a3, b3 = a1 - a2;
  // (a4 >> 1) + a4 is one and a half times a4 with the half rounded down; the next three lines
  // form their 3/2 factors the same way.
  const T b4 = a5 + a6 + (a4 >> 1) + a4;
  const T b5 = a4 - a7 - (a6 >> 1) - a6;
  const T b6 = a4 + a7 - (a5 >> 1) - a5;
  const T b7 = a5 - a6 + (a7 >> 1) + a7;
  x[0] = b0 + b1;
  x[2] = b2 + (b3 >> 1);
  x[4] = b0 - b1;
  x[6] = (b2 >> 1) - b3;
  x[1] = b4 + (b7 >> 2);
  x[3] = b5 + (b6 >> 2);
  x[5] = b6 - (b5 >> 2);
  x[7] = (b4 >> 2) - b7;
}

template <typename T>
inline void inv8(T* x) {
  // The even inputs x[0], x[2], x[4], x[6] go through the same butterfly as the four inputs of
  // inv4.
  const T a0 = x[0] + x[4], a4 = x[0] - x[4];
  const T a2 = (x[2] >> 1) - x[6], a6 = x[2] + (x[6] >> 1);
  const T b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
  // The odd half reads x[1], x[3], x[5] and x[7] several times, so no output may be stored before
  // all the a and b terms exist.
  const T a1 = x[5] - x[3] - x[7] - (x[7] >> 1);
  const T a3 = x[1] + x[7] - x[3] - (x[3] >> 1);
  const T a5 = x[7] - x[1] + x[5] + (x[5] >> 1);
  const T a7 = x[3] + x[5] + x[1] + (x[1] >> 1);
  const T b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2);
  const T b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
  // Mirrored outputs share an even term and take the odd term with opposite signs. When only x[0]
  // is nonzero, all eight outputs equal it, which is what the DC shortcut in the add functions
  // relies on.
  x[0] = b0 + b7;
  x[1] = b2 + b5;
  x[2] = b4 + b3;
  x[3] = b6 + b1;
  x[4] = b6 - b1;
  x[5] = b4 - b3;
  x[6] = b2 - b5;
  x[7] = b0 - b7;
}

// Rows of a 4x4 block through a kernel, then its columns; then >> shift.
template <void (*K)(v4&, v4&, v4&, v4&)>
inline void separable4(const int* const* src, int** dst, int pos_y, int pos_x, int shift) {
  v4 r0 = load4(src[pos_y] + pos_x), r1 = load4(src[pos_y + 1] + pos_x);
  v4 r2 = load4(src[pos_y + 2] + pos_x), r3 = load4(src[pos_y + 3] + pos_x);
  transpose4(r0, r1, r2, r3);  // r_k: input k of each row
  // Rows must go before columns for the inverse, because its halvings round down. A lone 2 at row
  // 1, column 1 gives -1 at row 1, column 2 this way, but 0 if the columns went first.
  K(r0, r1, r2, r3);
  transpose4(r0, r1, r2, r3);  // r_k: row k, ready for the columns
  K(r0, r1, r2, r3);
  // The shift is arithmetic and applied once, after both passes. Only the forward Hadamard passes
  // 1; the other users pass 0 and keep the full sums.
  store4(dst[pos_y] + pos_x, r0 >> shift);
  store4(dst[pos_y + 1] + pos_x, r1 >> shift);
  store4(dst[pos_y + 2] + pos_x, r2 >> shift);
  store4(dst[pos_y + 3] + pos_x, r3 >> shift);
}

// An 8x8 block as lo[i] (columns 0-3) and hi[i] (columns 4-7) of each row i.
// Transposing swaps the two off-diagonal 4x4 quarters and transposes all four,
// after which lo[k] and hi[k] hold column k (rows 0-3 and 4-7).
inline void transpose8(v4* lo, v4* hi) {
  transpose4(lo[0], lo[1], lo[2], lo[3]);
  transpose4(hi[0], hi[1], hi[2], hi[3]);
  transpose4(lo[4], lo[5], lo[6], lo[7]);
  transpose4(hi[4], hi[5], hi[6], hi[7]);
  // A value at row 1, column 6 starts in hi[1] lane 2, moves to hi[2] lane 1 by the transposition
  // of its quarter, and lands in lo[6] lane 1 here: column 6, row 1. Calling the function twice
  // restores the block.
  for (int k = 0; k < 4; ++k) std::swap(lo[4 + k], hi[k]);
}

template <void (*K)(v4*)>
inline void separable8(const int* const* src, int** dst, int pos_y, int pos_x) {
  v4 lo[8], hi[8];
  for (int i = 0; i < 8; ++i) {
    lo[i] = load4(src[pos_y + i] + pos_x);
    hi[i] = load4(src[pos_y + i] + pos_x + 4);
  }
  transpose8(lo, hi);
  // One kernel call handles four lines, so each pass needs two: rows 0-3 in lo and rows 4-7 in hi
  // now, columns 0-3 and 4-7 after the second transposition.
  K(lo);
  K(hi);
  transpose8(lo, hi);
  K(lo);
  K(hi);
  for (int i = 0; i < 8; ++i) {
    store4(dst[pos_y + i] + pos_x, lo[i]);
    store4(dst[pos_y + i] + pos_x + 4, hi[i]);
  }
}

}  // namespace

void forward_transform_4x4(const int* const* src, int** dst, int pos_y, int pos_x) {
  separable4<fwd4<v4>>(src, dst, pos_y, pos_x, 0);
}

void inverse_transform_4x4(const int* const* src, int** dst, int pos_y, int pos_x) {
  separable4<inv4<v4>>(src, dst, pos_y, pos_x, 0);
}

void forward_transform_8x8(const int* const* src, int** dst, int pos_y, int pos_x) {
  separable8<fwd8<v4>>(src, dst, pos_y, pos_x);
}

void inverse_transform_8x8(const int* const* src, int** dst, int pos_y, int pos_x) {
  separable8<inv8<v4>>(src, dst, pos_y, pos_x);
}

void forward_hadamard_4x4(const int* const* src, int** dst) {
  // Two Hadamard passes in each direction multiply by 16; with the halving here, forward then
  // inverse returns 8 times the input, apart from the bit the shift may drop.
  separable4<had4<v4>>(src, dst, 0, 0, 1);
}

void inverse_hadamard_4x4(const int* const* src, int** dst) {
  separable4<had4<v4>>(src, dst, 0, 0, 0);
}

void hadamard_2x2(const int in[4], int out[4]) {
  // All four inputs are read before the first store, so in and out may be the same array. 1, 2, 3,
  // 4 becomes 10, -2, -4, 0, and a second call gives 4, 8, 12, 16.
  const int p0 = in[0] + in[1], m0 = in[0] - in[1];
  const int p1 = in[2] + in[3], m1 = in[2] - in[3];
  out[0] = p0 + p1;
  out[1] = m0 + m1;
  out[2] = p0 - p1;
  out[3] = m0 - m1;
}

void forward_chroma_dc_420(const int* const* rows, int out[4]) {
  // Each 4x4 block of the 8x8 area has its DC term in its top-left corner, hence the steps of
  // four. The terms are copied out; the coefficient rows are left unchanged.
  const int dc[4] = {rows[0][0], rows[0][4], rows[4][0], rows[4][4]};
  hadamard_2x2(dc, out);
}

namespace {

// y[i][j] of H4 * X * H2 for X given as two columns of four values.
inline void chroma_dc_422(const int* const* src, int y[4][2]) {
  // The first index is the column, as in src, so each had4 call runs down one column of X. The
  // loop after it forms the sum and difference of the two columns, which is the H2 factor.
  int v[2][4];
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 4; ++i) v[j][i] = src[j][i];
    had4(v[j][0], v[j][1], v[j][2], v[j][3]);
  }
  for (int i = 0; i < 4; ++i) {
    y[i][0] = v[0][i] + v[1][i];
    y[i][1] = v[0][i] - v[1][i];
  }
}

}  // namespace

void forward_chroma_dc_422(const int* const* src, int** dst) {
  // The complete result is held in y before anything is stored, so dst may be the same array as
  // src.
  int y[4][2];
  chroma_dc_422(src, y);
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 4; ++i) dst[j][i] = y[i][j];
}

void inverse_chroma_dc_422(const int* const* src, int** dst) {
  int y[4][2];
  chroma_dc_422(src, y);
  // The output is indexed by row first, unlike the forward form, so dst needs four row pointers of
  // two values each. Fed with the forward result, this returns 8 times the original values: 4 from
  // H4 and 2 from H2.
  for (int i = 0; i < 4; ++i) {
    dst[i][0] = y[i][0];
    dst[i][1] = y[i][1];
  }
}

void compute_block_residual(const imgpel* const* source, const imgpel* const* prediction,
                            int** residual, int pos_x, int src_x, int width, int height) {
  for (int i = 0; i < height; ++i) {
    const imgpel* s = source[i] + src_x;
    const imgpel* p = prediction[i] + pos_x;
    int* r = residual[i] + pos_x;
    for (int j = 0; j < width; ++j) r[j] = (int)s[j] - (int)p[j];
  }
}

namespace {

// Eight 32-bit lanes, one for each sample of a p8. Where the target has no 32-byte registers, the
// compiler splits the operations.
typedef int v8 __attribute__((vector_size(32)));
typedef int16_t s8 __attribute__((vector_size(16)));
typedef uint8_t p8 __attribute__((vector_size(8)));

// Eight samples: prediction plus rounded residual, clipped in 32-bit lanes,
// then narrowed to samples like the scalar cast (the values are already in
// range when max_value is at most 255).
inline p8 reconstruct8(p8 pred, const v8& res, int round, int shift, int max_value) {
#if defined(ZAR_SSE2)
  // Only 255 can take this path, because the final pack has that upper limit built in; a smaller
  // max_value goes to the compare-and-select code below.
  if (max_value == 255) {
    // The saturating packs clip to [0, 255]: a sum beyond the 16-bit range
    // saturates on the same side of it.
    const __m128i zero = _mm_setzero_si128();
    __m128i p;
    std::memcpy(&p, &pred, sizeof pred);
    p = _mm_unpacklo_epi8(_mm_loadl_epi64(&p), zero);
    const __m128i count = _mm_cvtsi32_si128(shift);
    const __m128i r = _mm_set1_epi32(round);
    __m128i lo, hi;
    std::memcpy(&lo, &res, sizeof lo);
    std::memcpy(&hi, (const int*)&res + 4, sizeof hi);
    // The samples are widened a second time, to 32 bits, so that the addition to the residual
    // cannot saturate early. The shift count sits in a register because it is known only at run
    // time.
    lo = _mm_add_epi32(_mm_unpacklo_epi16(p, zero), _mm_sra_epi32(_mm_add_epi32(lo, r), count));
    hi = _mm_add_epi32(_mm_unpackhi_epi16(p, zero), _mm_sra_epi32(_mm_add_epi32(hi, r), count));
    // A sum of 40000 becomes 32767 here and 255 in the next pack; -40000 becomes -32768 and then
    // 0.
    const __m128i words = _mm_packs_epi32(lo, hi);
    const __m128i bytes = _mm_packus_epi16(words, words);
    p8 out;
    std::memcpy(&out, &bytes, sizeof out);
    return out;
  }
#endif
  const v8 zero = {}, hi = zero + max_value;
  v8 v = __builtin_convertvector(__builtin_convertvector(pred, s8), v8) + ((res + round) >> shift);
  // A vector comparison yields a mask for each lane, and ?: picks lane by lane.
  v = v < zero ? zero : v;
  v = v > hi ? hi : v;
  return __builtin_convertvector(__builtin_convertvector(v, s8), p8);
}

}  // namespace

void reconstruct_block_samples(imgpel** dest, const imgpel* const* prediction,
                               const int* const* residual, int pos_x, int dst_x, int width,
                               int height, int max_value, int shift) {
  // Shifting up and then down yields 0 for a shift of 0, where 1 << (shift - 1) would be
  // undefined; a shift of 6 gives 32.
  const int round = (1 << shift) >> 1;
  if (max_value <= 255 && width % 8 == 0) {
    for (int i = 0; i < height; ++i) {
      const imgpel* p = prediction[i] + pos_x;
      const int* r = residual[i] + pos_x;
      imgpel* d = dest[i] + dst_x;
      for (int j = 0; j < width; j += 8) {
        p8 pp;
        v8 rr;
        std::memcpy(&pp, p + j, sizeof pp);
        std::memcpy(&rr, r + j, sizeof rr);
        const p8 out = reconstruct8(pp, rr, round, shift, max_value);
        std::memcpy(d + j, &out, sizeof out);
      }
    }
    return;
  }
  // An odd height would leave a row without a partner, so it falls through to the scalar loop, as
  // do the other widths.
  if (max_value <= 255 && width == 4 && height % 2 == 0) {
    // Two rows of four in the eight lanes.
    for (int i = 0; i < height; i += 2) {
      p8 pp;
      v8 rr;
      std::memcpy(&pp, prediction[i] + pos_x, 4);
      std::memcpy((imgpel*)&pp + 4, prediction[i + 1] + pos_x, 4);
      std::memcpy(&rr, residual[i] + pos_x, 4 * sizeof(int));
      std::memcpy((int*)&rr + 4, residual[i + 1] + pos_x, 4 * sizeof(int));
      const p8 out = reconstruct8(pp, rr, round, shift, max_value);
      std::memcpy(dest[i] + dst_x, &out, 4);
      std::memcpy(dest[i + 1] + dst_x, (const imgpel*)&out + 4, 4);
    }
    return;
  }
  for (int i = 0; i < height; ++i) {
    const imgpel* p = prediction[i] + pos_x;
    const int* r = residual[i] + pos_x;
    imgpel* d = dest[i] + dst_x;
    for (int j = 0; j < width; ++j) {
      // The shift rounds down after the offset, so ties go upward: with a shift of 6, a residual
      // of 32 adds 1 and -32 adds 0, while -33 adds -1.
      const int v = (int)p[j] + ((r[j] + round) >> shift);
      d[j] = (imgpel)std::min(std::max(v, 0), max_value);
    }
  }
}

namespace {

inline int add_clipped(int pred, int r, int max_value) {
  return std::min(std::max(pred + ((r + 32) >> 6), 0), max_value);
}

#if defined(ZAR_SSE2)
// Eight samples (the low eight bytes of pred) plus ((r + 32) >> 6) of the
// residual lanes lo (samples 0-3) and hi (4-7), clipped to [0, max_value] for
// a max_value of at most 255; in the low eight bytes. The saturating packs and
// adds saturate on the side the clip goes to.
inline __m128i add_pels8(__m128i lo, __m128i hi, __m128i pred, __m128i max_value) {
  const __m128i round = _mm_set1_epi32(32);
  lo = _mm_srai_epi32(_mm_add_epi32(lo, round), 6);
  hi = _mm_srai_epi32(_mm_add_epi32(hi, round), 6);
  __m128i v = _mm_adds_epi16(_mm_packs_epi32(lo, hi), _mm_unpacklo_epi8(pred, _mm_setzero_si128()));
  // The last pack stops only at 255, so a smaller max_value has to be applied here. The signed
  // minimum leaves negative sums alone, and the pack raises them to 0.
  v = _mm_min_epi16(v, max_value);
  return _mm_packus_epi16(v, v);
}

inline __m128i to_m128(v4 v) {
  __m128i m;
  std::memcpy(&m, &v, sizeof m);
  return m;
}

// Row a fills bytes 0-3 and row b bytes 4-7, matching the lo and hi order of add_pels8. Exactly
// four bytes are read from each row.
inline __m128i load_pels4x2(const imgpel* a, const imgpel* b) {
  uint32_t x, y;
  std::memcpy(&x, a, 4);
  std::memcpy(&y, b, 4);
  return _mm_unpacklo_epi32(_mm_cvtsi32_si128((int)x), _mm_cvtsi32_si128((int)y));
}
#endif

}  // namespace

namespace {

// Only the DC term: the inverse transform (of either size) is that term in
// every position, so the block is its prediction plus one rounded value.
void add_dc(imgpel** dest, const imgpel* const* prediction, int pos_x, int dst_x, int n, int dc,
            int max_value) {
#if defined(ZAR_SSE2)
  if (max_value <= 255) {
    const int v = (dc + 32) >> 6;
    // The term is limited to 16 bits before the cast. A v of 40000 would otherwise wrap to -25536
    // and turn the block to 0 instead of max_value.
    const __m128i add = _mm_set1_epi16((int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v));
    const __m128i top = _mm_set1_epi16((int16_t)max_value), zero = _mm_setzero_si128();
    for (int i = 0; i < n; ++i) {
      __m128i p;
      // n is 4 or 8. A 4-wide block is loaded and stored as four bytes so that its neighbours are
      // neither read nor overwritten.
      if (n == 4) {
        uint32_t x;
        std::memcpy(&x, prediction[i] + pos_x, 4);
        p = _mm_cvtsi32_si128((int)x);
      } else {
        p = _mm_loadl_epi64((const __m128i*)(prediction[i] + pos_x));
      }
      __m128i w = _mm_min_epi16(_mm_adds_epi16(_mm_unpacklo_epi8(p, zero), add), top);
      w = _mm_packus_epi16(w, w);
      if (n == 4) {
        const uint32_t x = (uint32_t)_mm_cvtsi128_si32(w);
        std::memcpy(dest[i] + dst_x, &x, 4);
      } else {
        _mm_storel_epi64((__m128i*)(dest[i] + dst_x), w);
      }
    }
    return;
  }
#endif
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      dest[i][dst_x + j] = (imgpel)add_clipped(prediction[i][pos_x + j], dc, max_value);
}

inline bool only_dc(const v4* rows, int n) {
  v4 any = rows[0];
  // The DC lane is left out of the test, so a block of zeros also counts as DC only; add_dc then
  // adds (0 + 32) >> 6 = 0 and stores the clipped prediction.
  any[0] = 0;
  for (int i = 1; i < n; ++i) any |= rows[i];
  uint64_t w[2];
  std::memcpy(w, &any, sizeof w);
  return (w[0] | w[1]) == 0;
}

}  // namespace

void inverse_transform_add_4x4(imgpel** dest, const imgpel* const* prediction,
                               const int* const* coeffs, int pos_x, int dst_x, int max_value) {
  v4 r[4];
  for (int i = 0; i < 4; ++i) r[i] = load4(coeffs[i] + pos_x);
  // This test has to precede the transform, while r still holds the coefficients and r[0][0] is
  // the DC term.
  if (only_dc(r, 4)) {
    add_dc(dest, prediction, pos_x, dst_x, 4, r[0][0], max_value);
    return;
  }
  transpose4(r[0], r[1], r[2], r[3]);
  inv4(r[0], r[1], r[2], r[3]);
  transpose4(r[0], r[1], r[2], r[3]);
  inv4(r[0], r[1], r[2], r[3]);
#if defined(ZAR_SSE2)
  if (max_value <= 255) {
    const __m128i hi = _mm_set1_epi16((int16_t)max_value);
    // Two rows are rebuilt in each step. Both prediction rows are loaded before either destination
    // row is stored, so predicting in place works when the columns agree.
    for (int i = 0; i < 4; i += 2) {
      const __m128i pred = load_pels4x2(prediction[i] + pos_x, prediction[i + 1] + pos_x);
      const __m128i out = add_pels8(to_m128(r[i]), to_m128(r[i + 1]), pred, hi);
      const uint32_t a = (uint32_t)_mm_cvtsi128_si32(out);
      const uint32_t b = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(out, 4));
      std::memcpy(dest[i] + dst_x, &a, 4);
      std::memcpy(dest[i + 1] + dst_x, &b, 4);
    }
    return;
  }
#endif
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      dest[i][dst_x + j] = (imgpel)add_clipped(prediction[i][pos_x + j], r[i][j], max_value);
}

void inverse_transform_add_8x8(imgpel** dest, const imgpel* const* prediction,
                               const int* const* coeffs, int pos_x, int dst_x, int max_value) {
  // The call goes through the zar_kernels table, so the implementation can be exchanged without
  // touching callers; a replacement must give the same samples as portable_transform_add_8x8.
  zar_kernels.transform_add_8x8(dest, prediction, coeffs, pos_x, dst_x, max_value);
}

void portable_transform_add_8x8(imgpel** dest, const imgpel* const* prediction,
                                const int* const* coeffs, int pos_x, int dst_x, int max_value) {
  v4 lo[8], hi[8];
  for (int i = 0; i < 8; ++i) {
    lo[i] = load4(coeffs[i] + pos_x);
    hi[i] = load4(coeffs[i] + pos_x + 4);
  }
  // only_dc skips lane 0 of the first row. In hi that lane is the coefficient at row 0, column 4,
  // not a DC term, so it needs its own check.
  if (only_dc(lo, 8) && only_dc(hi, 8) && hi[0][0] == 0) {
    add_dc(dest, prediction, pos_x, dst_x, 8, lo[0][0], max_value);
    return;
  }
  transpose8(lo, hi);
  inv8<v4>(lo);
  inv8<v4>(hi);
  transpose8(lo, hi);
  inv8<v4>(lo);
  inv8<v4>(hi);
#if defined(ZAR_SSE2)
  if (max_value <= 255) {
    const __m128i top = _mm_set1_epi16((int16_t)max_value);
    for (int i = 0; i < 8; ++i) {
      const __m128i pred = _mm_loadl_epi64((const __m128i*)(prediction[i] + pos_x));
      _mm_storel_epi64((__m128i*)(dest[i] + dst_x),
                       add_pels8(to_m128(lo[i]), to_m128(hi[i]), pred, top));
    }
    return;
  }
#endif
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) {
      dest[i][dst_x + j] = (imgpel)add_clipped(prediction[i][pos_x + j], lo[i][j], max_value);
      dest[i][dst_x + 4 + j] =
          (imgpel)add_clipped(prediction[i][pos_x + 4 + j], hi[i][j], max_value);
    }
}
