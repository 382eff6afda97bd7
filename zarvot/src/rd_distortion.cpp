// Distortion kernels of the mode decision.
#include "rd_distortion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "global.h"
#include "macroblock.h"
#include "mode_decision.h"
#include "params.h"
#include "slice.h"

namespace {

// Sums the squared differences of N sample pairs. The operands are widened to int before
// subtracting, so a negative difference squares correctly: 10 against 13 gives -3 and adds 9.
template <int N>
inline uint32_t row_sse(const imgpel* a, const imgpel* b) {
  uint32_t s = 0;
  for (int x = 0; x < N; ++x) {
    const int d = (int)a[x] - (int)b[x];
    s += (uint32_t)(d * d);
  }
  return s;
}

template <int N>
distblk scaled_sse(imgpel** a, imgpel** b, int a_x, int b_x) {
  // The worst case of 16 x 16 samples is 256 x 65025 = 16646400. Shifted left by 5 it is
  // 532684800, which still fits 32 bits, so the sum needs no saturation.
  uint32_t s = 0;  // at most 256 x 255^2
  for (int y = 0; y < N; ++y) s += row_sse<N>(a[y] + a_x, b[y] + b_x);
  return (distblk)(s << 5);
}

// |t| above this makes t x t exceed the cap alone.
constexpr double VSD_TERM_LIMIT = 46341.0;

// alpha x value truncated toward zero, kept where its square stays exact.
inline int64_t vsd_term(double product) {
  // The clamp has to come before the cast, because converting a double outside the int64_t range
  // is undefined. With each term held to 46341, the squares of 256 samples add up to about 5.5 x
  // 10^11, far inside 64 bits even after the scaling by 32.
  return (int64_t)std::clamp(product, -VSD_TERM_LIMIT, VSD_TERM_LIMIT);
}

// Unscaled VSD of one row of N depth samples at the same resolution.
template <int N>
int64_t vsd_row_full(const imgpel* src, const imgpel* rec, const imgpel* tex, int x0,
                     double alpha, int last) {
  int64_t s = 0;
  for (int x = 0; x < N; ++x) {
    // src and rec already point at the block, but tex points at the start of its picture row, so
    // only the texture is indexed with x0.
    const int c = x0 + x;
    const int left = std::max(c - 1, 0), right = std::min(c + 1, last);
    // Mean of the absolute steps to the right and left neighbours: texture samples 10, 20, 50 give
    // (30 + 10) >> 1 = 20 for the middle one. At a picture edge the clamped neighbour is the
    // sample itself, so that step counts as 0.
    const int g = (std::abs(tex[c] - tex[right]) + std::abs(tex[left] - tex[c])) >> 1;
    const int dd = (int)src[x] - (int)rec[x];
    const int64_t t = vsd_term((dd * alpha) * g);
    s += t * t;
  }
  return s;
}

// Same two steps as in vsd_row_full, but left unhalved. vsd_row_half makes up for it in its final
// shift.
inline int gradient(const imgpel* tex, int c, int last) {
  const int left = std::max(c - 1, 0), right = std::min(c + 1, last);
  return std::abs(tex[c] - tex[right]) + std::abs(tex[left] - tex[c]);
}

// Unscaled VSD of depth row y of an N x N block with depth of half the
// texture resolution; err holds reconstructed - source of the block.
template <int N>
int64_t vsd_row_half(const int (*err)[N], int y, imgpel** tex, int tex_x0, double alpha, int last) {
  // Neighbours of the depth error are clamped to the block, since err holds nothing outside it.
  // The texture gradients are clamped only at the picture edge.
  const int up = std::max(y - 1, 0), down = std::min(y + 1, N - 1);
  const imgpel* t0 = tex[2 * y];
  const imgpel* t1 = tex[2 * y + 1];
  int64_t s = 0;
  for (int x = 0; x < N; ++x) {
    const int l = std::max(x - 1, 0), r = std::min(x + 1, N - 1);
    const int c9 = 9 * err[y][x];
    // Interpolates the error at the four texture samples covered by one depth sample. The weights
    // 9, 3, 3 and 1 add up to 16, so a constant error of 2 gives 32 >> 4 = 2 at each of them.
    const int tl = (c9 + 3 * err[y][l] + 3 * err[up][x] + err[up][l]) >> 4;
    const int tr = (c9 + 3 * err[y][r] + 3 * err[up][x] + err[up][r]) >> 4;
    const int bl = (c9 + 3 * err[y][l] + 3 * err[down][x] + err[down][l]) >> 4;
    const int br = (c9 + 3 * err[y][r] + 3 * err[down][x] + err[down][r]) >> 4;
    const int c = tex_x0 + 2 * x;
    // The shift by 3 in the next statement both averages the four products and halves the
    // gradients. With an error of 2 and gradients of 40 the sum is 320, and 320 >> 3 = 40 equals
    // the error times the halved gradient 20.
    const int sum = tl * gradient(t0, c, last) + tr * gradient(t0, c + 1, last) +
                    bl * gradient(t1, c, last) + br * gradient(t1, c + 1, last);
    const int64_t t = vsd_term((sum >> 3) * alpha);
    s += t * t;
  }
  return s;
}

// 32 x VSD, or the bound once the unscaled sum after a row exceeds bound >> 5.
template <int N>
distblk vsd_block(imgpel** src, imgpel** rec, imgpel** tex, int src_x, int rec_x, double alpha,
                  int texture_width, int depth_width, bool bounded, distblk bound) {
  if (!tex) return 0;
  // Comparing unscaled sums avoids a multiplication per row and loses nothing: a bound of 3210
  // gives the limit 100, and the first sum above it, 101, scales to 3232, which is over the bound.
  const int64_t limit = (int64_t)(bound >> 5);
  int64_t total = 0;
  if (texture_width == depth_width) {
    for (int y = 0; y < N; ++y) {
      total += vsd_row_full<N>(src[y] + src_x, rec[y] + rec_x, tex[y], rec_x, alpha,
                               texture_width - 1);
      if (bounded && total > limit) return bound;
    }
  } else if (texture_width == 2 * depth_width) {
    // The whole error block is formed first because each row of the interpolation also reads the
    // rows above and below it.
    int err[N][N];
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x) err[y][x] = (int)rec[y][rec_x + x] - (int)src[y][src_x + x];
    for (int y = 0; y < N; ++y) {
      // Depth row y uses texture rows 2y and 2y + 1, so tex must provide 2N rows from the block's
      // first one, 32 for a 16 x 16 block.
      total += vsd_row_half<N>(err, y, tex, 2 * rec_x, alpha, texture_width - 1);
      if (bounded && total > limit) return bound;
    }
  }
  return saturate_distortion(total * 32);
}

}  // namespace

uint32_t scaled_block_sse(imgpel** a, imgpel** b, int a_x, int b_x, int rows, int cols) {
  const int64_t s = 32 * block_sse(a, b, a_x, b_x, rows, cols);
  // A product of 4294967296 or more becomes 4294967295. Without the test the cast would wrap it to
  // a small value and a very poor block would look good.
  return s > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)s;
}

distblk scaled_sse_16x16(imgpel** a, imgpel** b, int a_x, int b_x) {
  return scaled_sse<16>(a, b, a_x, b_x);
}

distblk scaled_sse_16x16_bounded(imgpel** a, imgpel** b, int a_x, int b_x, distblk bound) {
  // A negative bound is mapped to the limit 0, because casting it to unsigned would give a huge
  // limit and the early exit would be lost. Any difference then returns the bound, while identical
  // blocks return 0.
  const uint32_t limit = bound < 0 ? 0u : (uint32_t)(bound >> 5);
  uint32_t s = 0;
  for (int y = 0; y < 16; ++y) {
    s += row_sse<16>(a[y] + a_x, b[y] + b_x);
    if (s > limit) return bound;
  }
  return (distblk)(s << 5);
}

distblk scaled_sse_8x8(imgpel** a, imgpel** b, int a_x, int b_x) {
  return scaled_sse<8>(a, b, a_x, b_x);
}

distblk scaled_sse_4x4(imgpel** a, imgpel** b, int a_x, int b_x) {
  return scaled_sse<4>(a, b, a_x, b_x);
}

distblk vsd_16x16(imgpel** src, imgpel** rec, imgpel** tex, int src_x, int rec_x, double alpha,
                  int texture_width, int depth_width) {
  return vsd_block<16>(src, rec, tex, src_x, rec_x, alpha, texture_width, depth_width, false, 0);
}

// The bound stands before alpha here but last in vsd_block. Both are arithmetic values that
// convert into each other, so the compiler may not report a swapped pair.
distblk vsd_16x16_bounded(imgpel** src, imgpel** rec, imgpel** tex, int src_x, int rec_x,
                          distblk bound, double alpha, int texture_width, int depth_width) {
  return vsd_block<16>(src, rec, tex, src_x, rec_x, alpha, texture_width, depth_width, true,
                       bound);
}

distblk vsd_8x8(imgpel** src, imgpel** rec, imgpel** tex, int src_x, int rec_x, double alpha,
                int texture_width, int depth_width) {
  return vsd_block<8>(src, rec, tex, src_x, rec_x, alpha, texture_width, depth_width, false, 0);
}

distblk vsd_4x4(imgpel** src, imgpel** rec, imgpel** tex, int src_x, int rec_x, double alpha,
                int texture_width, int depth_width) {
  return vsd_block<4>(src, rec, tex, src_x, rec_x, alpha, texture_width, depth_width, false, 0);
}

distblk measure_mb_distortion(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  const StorablePicture* recon = p_Vid->recon_picture;
  imgpel** src = p_Vid->current_source_plane + mb->src_luma_row;
  imgpel** rec = recon->imgY + mb->luma_y;
  // Held in 64 bits because the blend below multiplies it by a configured weight.
  int64_t luma = scaled_sse_16x16(src, rec, mb->luma_x, mb->luma_x);
  if (p_Inp->ViewSynRDO && mb->cur_slice->is_depth) {
    const int tw = p_Inp->OriginalWidth, dw = p_Vid->width;
    const StorablePicture* texture = p_Vid->partner_picture
                                         ? p_Vid->partner_picture
                                         : (p_Vid->partner_vid ? p_Vid->partner_vid->recon_picture
                                                               : nullptr);
    // A depth picture of half the width needs the doubled row, so depth row 16 starts at texture
    // row 32. vsd_block doubles the column itself, which is why the column is passed unscaled.
    const int tex_row = tw == dw ? mb->luma_y : 2 * mb->luma_y;
    imgpel** tex = texture && texture->imgY ? texture->imgY + tex_row : nullptr;
    const int64_t v = vsd_16x16(src, rec, tex, mb->luma_x, mb->luma_x, p_Inp->vsd_scale, tw, dw);
    // The blend is a weighted mean with truncating division: weights 1 and 3 with a VSD of 800 and
    // an SSE of 1600 give (800 + 4800) / 4 = 1400.
    const int64_t weights = (int64_t)p_Inp->VSDWeight + p_Inp->SSEWeight;
    // The configuration refuses both weights 0.
    if (weights > 0) luma = (p_Inp->VSDWeight * v + p_Inp->SSEWeight * luma) / weights;
  }
  // Both stay 0 for monochrome and for separately coded colour planes, so the total is then the
  // weighted luma alone.
  int64_t cb = 0, cr = 0;
  if (p_Vid->colour_format != YUV400 && !p_Inp->SeparateColourPlane) {
    const int h = p_Vid->MbHeightC, w = p_Vid->MbWidthC;
    cb = scaled_block_sse(p_Vid->source_plane[1] + mb->src_chroma_row,
                          recon->imgUV[0] + mb->chroma_y, mb->chroma_x, mb->chroma_x, h, w);
    cr = scaled_block_sse(p_Vid->source_plane[2] + mb->src_chroma_row,
                          recon->imgUV[1] + mb->chroma_y, mb->chroma_x, mb->chroma_x, h, w);
  }
  const double total = p_Inp->WeightCb * (double)cb + p_Inp->WeightY * (double)luma +
                       p_Inp->WeightCr * (double)cr;
  // The comparison is made in double before the conversion, since casting a total beyond the
  // integer range would be undefined.
  return total >= (double)DISTORTION_CAP ? (distblk)DISTORTION_CAP : (distblk)(int64_t)total;
}

// rd_cost_of_mb_mode reaches the measurement through this pointer, so it must be set before the
// first mode is costed, unless the estimator of RDOptimization 3 takes its place.
void install_mb_distortion(Slice* slice) { slice->mb_distortion = measure_mb_distortion; }
