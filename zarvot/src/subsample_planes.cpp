// Sub-sample reference planes: every quarter-sample luma plane and every
// fractional chroma plane of a reference picture, built once over the whole
// padded area in row passes, so that prediction and search read any
// fractional position as a plain block copy.
//
// Samples outside the padded area are its nearest samples, which are the
// picture's edge samples; every plane therefore holds, at every padded
// position, the interpolated value of the picture extended by its edges.
#include <algorithm>
#include <cstring>

#include "global.h"
#include "interpolation.h"
#include "mbuffer.h"
#include "motion_search.h"

namespace {

// Fills the margins of a plane (columns -pad_x .. -1 and w .. w + pad_x - 1,
// rows -pad_y .. -1 and h .. h + pad_y - 1) with its nearest samples.
void pad_plane(imgpel** p, int w, int h, int pad_x, int pad_y) {
  for (int y = 0; y < h; ++y) {
    imgpel* row = p[y];
    memset(row - pad_x, row[0], (size_t)pad_x);
    memset(row + w, row[w - 1], (size_t)pad_x);
  }
  const size_t span = (size_t)w + 2 * (size_t)pad_x;
  for (int y = -pad_y; y < 0; ++y) memcpy(p[y] - pad_x, p[0] - pad_x, span);
  for (int y = h; y < h + pad_y; ++y) memcpy(p[y] - pad_x, p[h - 1] - pad_x, span);
}

// (a + b + 1) >> 1 of two planes into d over the padded rows y0 .. y1 - 1 and
// columns x0 .. x1 - 1; b is read one column right (dx 1, the last column at
// itself) or one row down (dy 1, the last row at itself).
void average_planes(imgpel** d, imgpel** a, imgpel** b, int dx, int dy, int x0, int x1, int y0,
                    int y1) {
  for (int y = y0; y < y1; ++y) {
    imgpel* __restrict out = d[y] + x0;
    const imgpel* __restrict pa = a[y] + x0;
    const imgpel* __restrict pb = b[std::min(y + dy, y1 - 1)] + x0 + dx;
    const int n = x1 - x0 - dx;
    for (int x = 0; x < n; ++x) out[x] = (imgpel)quarter_sample_average(pa[x], pb[x]);
    if (dx) out[n] = (imgpel)quarter_sample_average(pa[n], pb[n - 1]);
  }
}

}  // namespace

void build_luma_subpel_planes(VideoParams* p_Vid, StorablePicture* picture) {
  imgpel** p00 = picture->active_plane;
  imgpel**** planes = picture->active_subpel_planes;
  if (!p00 || !planes || !p_Vid->subpel_tmp) return;
  const bool luma = p00 == picture->imgY;
  const int w = luma ? picture->size_x : picture->size_x_cr;
  const int h = luma ? picture->size_y : picture->size_y_cr;
  if (w <= 0 || h <= 0) return;
  const int max_value = p_Vid->max_sample_value_cur > 0 ? p_Vid->max_sample_value_cur : 255;
  const int x0 = -IMG_PAD_X, x1 = w + IMG_PAD_X;  // padded columns [x0, x1)
  const int y0 = -IMG_PAD_Y, y1 = h + IMG_PAD_Y;  // padded rows [y0, y1)
  int** tmp = p_Vid->subpel_tmp;

  pad_plane(p00, w, h, IMG_PAD_X, IMG_PAD_Y);

  // Horizontal half samples and their unrounded sums; the taps of the two
  // first and three last columns are held to the padded area.
  imgpel** b = planes[0][2];
  for (int y = y0; y < y1; ++y) {
    const imgpel* s = p00[y];
    int* __restrict t = tmp[y];
    imgpel* __restrict d = b[y];
    auto tap = [&](int x) {
      auto at = [&](int c) { return (int)s[std::clamp(c, x0, x1 - 1)]; };
      return luma_tap6(at(x - 2), at(x - 1), at(x), at(x + 1), at(x + 2), at(x + 3));
    };
    for (int x = x0; x < x0 + 2; ++x) t[x] = tap(x);
    for (int x = x0 + 2; x < x1 - 3; ++x)
      t[x] = luma_tap6(s[x - 2], s[x - 1], s[x], s[x + 1], s[x + 2], s[x + 3]);
    for (int x = x1 - 3; x < x1; ++x) t[x] = tap(x);
    for (int x = x0; x < x1; ++x) d[x] = (imgpel)luma_half_sample(t[x], max_value);
  }

  // Vertical half samples, and the centre ones from the unrounded sums; rows
  // held to the padded area.
  imgpel** v = planes[2][0];
  imgpel** j = planes[2][2];
  for (int y = y0; y < y1; ++y) {
    const imgpel* r[6];
    const int* q[6];
    for (int k = 0; k < 6; ++k) {
      const int yy = std::clamp(y - 2 + k, y0, y1 - 1);
      r[k] = p00[yy];
      q[k] = tmp[yy];
    }
    imgpel* __restrict dv = v[y];
    imgpel* __restrict dj = j[y];
    for (int x = x0; x < x1; ++x)
      dv[x] = (imgpel)luma_half_sample(
          luma_tap6(r[0][x], r[1][x], r[2][x], r[3][x], r[4][x], r[5][x]), max_value);
    for (int x = x0; x < x1; ++x)
      dj[x] = (imgpel)luma_centre_sample(
          luma_tap6(q[0][x], q[1][x], q[2][x], q[3][x], q[4][x], q[5][x]), max_value);
  }

  // Quarter samples: the average of the two nearest full and half samples.
  struct Quarter {
    int dy, dx;  // the plane
    int ay, ax, by, bx;  // its two sources
    int right, down;     // the second source one column right or one row down
  };
  static const Quarter kQuarters[12] = {
      {0, 1, 0, 0, 0, 2, 0, 0}, {1, 0, 0, 0, 2, 0, 0, 0}, {1, 1, 0, 2, 2, 0, 0, 0},
      {1, 2, 0, 2, 2, 2, 0, 0}, {2, 1, 2, 0, 2, 2, 0, 0}, {0, 3, 0, 2, 0, 0, 1, 0},
      {1, 3, 0, 2, 2, 0, 1, 0}, {2, 3, 2, 2, 2, 0, 1, 0}, {3, 0, 2, 0, 0, 0, 0, 1},
      {3, 1, 2, 0, 0, 2, 0, 1}, {3, 2, 2, 2, 0, 2, 0, 1}, {3, 3, 2, 0, 0, 2, 1, 0},
  };
  for (const Quarter& c : kQuarters) {
    if (c.dy == 3 && c.dx == 3) {
      // [0][2] one row down and [2][0] one column right.
      imgpel** d = planes[3][3];
      for (int y = y0; y < y1; ++y) {
        imgpel* __restrict out = d[y] + x0;
        const imgpel* __restrict pa = b[std::min(y + 1, y1 - 1)] + x0;
        const imgpel* __restrict pb = v[y] + x0 + 1;
        const int n = x1 - x0 - 1;
        for (int x = 0; x < n; ++x) out[x] = (imgpel)quarter_sample_average(pa[x], pb[x]);
        out[n] = (imgpel)quarter_sample_average(pa[n], pb[n - 1]);
      }
      continue;
    }
    average_planes(planes[c.dy][c.dx], planes[c.ay][c.ax], planes[c.by][c.bx], c.right, c.down, x0,
                   x1, y0, y1);
  }
}

void build_chroma_subpel_planes(VideoParams*, StorablePicture* picture) {
  if (!picture->imgUV_sub || picture->chroma_subpel_x != 8) return;
  const int w = picture->size_x_cr, h = picture->size_y_cr;
  const int pad_x = picture->chroma_pad_x, pad_y = picture->chroma_pad_y;
  if (w <= 0 || h <= 0) return;
  const int rows = picture->chroma_subpel_y;  // 8 eighths (4:2:0) or 4 quarters (4:2:2)
  const int x0 = -pad_x, x1 = w + pad_x, y0 = -pad_y, y1 = h + pad_y;
  for (int k = 0; k < 2; ++k) {
    imgpel**** planes = picture->imgUV_sub[k];
    imgpel** s = planes[0][0];
    pad_plane(s, w, h, pad_x, pad_y);
    for (int fy = 0; fy < rows; ++fy)
      for (int fx = 0; fx < 8; ++fx) {
        if (fx == 0 && fy == 0) continue;
        const ChromaWeights wt = chroma_weights(fx, rows == 8 ? fy : 2 * fy, 8, 8);
        imgpel** d = planes[fy][fx];
        for (int y = y0; y < y1; ++y) {
          const imgpel* __restrict a = s[y] + x0;
          const imgpel* __restrict c = s[std::min(y + 1, y1 - 1)] + x0;
          imgpel* __restrict out = d[y] + x0;
          const int n = x1 - x0 - 1;
          for (int x = 0; x < n; ++x)
            out[x] = (imgpel)chroma_bilinear(wt, a[x], a[x + 1], c[x], c[x + 1], 6);
          out[n] = (imgpel)chroma_bilinear(wt, a[n], a[n], c[n], c[n], 6);
        }
      }
  }
}
