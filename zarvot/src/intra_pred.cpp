// Intra luma prediction: neighbour samples of 4x4, 8x8 and 16x16 blocks
// (frame and MBAFF forms), the 8x8 reference filter, the builders of every
// mode and the residual of a chosen 4x4 or 8x8 prediction.
#include "intra_pred.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "global.h"
#include "params.h"
#include "slice.h"
#include "standins.h"

namespace {

constexpr int kLumaMbSize[2] = {16, 16};

inline int tap3(int a, int b, int c) { return (a + 2 * b + c + 2) >> 2; }
inline int tap2(int a, int b) { return (a + b + 1) >> 1; }

// Looks up (xN, yN); 1 when the neighbour is available and, under
// constrained intra prediction, intra coded.
inline int usable_neighbour(Macroblock* mb, int xN, int yN, NeighbourPosition* pos) {
  VideoParams* p_Vid = mb->p_Vid;
  p_Vid->get_neighbour_position_fn(mb, xN, yN, kLumaMbSize, pos);
  if (!pos->available) return 0;
  if (mb->p_Inp->UseConstrainedIntraPred && !p_Vid->intra_block[pos->nb_mb_addr]) return 0;
  return 1;
}

inline imgpel sample_at(imgpel** img, const NeighbourPosition& pos) {
  return img[pos.y_in_pic][pos.x_in_pic];
}

// Blocks whose above-right samples are coded after them.
inline bool up_right_coded_later_4x4(int bx, int by) { return bx == 4 && (by == 4 || by == 12); }
inline bool up_right_coded_later_8x8(int bx, int by) { return bx == 8 && by == 8; }

// The 4x4 or 8x8 samples: corner, N above, N above-right, N left (one
// position per left row). Usable groups are read, the others substituted.
template <int N>
void fill_block_samples(imgpel* s, imgpel** img, imgpel mid, const NeighbourPosition& corner,
                        int corner_ok, const NeighbourPosition& up, int up_ok,
                        const NeighbourPosition& up_right, int up_right_ok,
                        const NeighbourPosition* left_rows, int left_ok) {
  if (up_ok)
    memcpy(s + 1, &img[up.y_in_pic][up.x_in_pic], N);
  else
    memset(s + 1, mid, N);
  if (up_right_ok)
    memcpy(s + 1 + N, &img[up_right.y_in_pic][up_right.x_in_pic], N);
  else
    memset(s + 1 + N, s[N], N);
  imgpel* left = s + 1 + 2 * N;
  if (left_ok) {
    for (int i = 0; i < N; ++i) left[i] = sample_at(img, left_rows[i]);
  } else {
    memset(left, mid, N);
  }
  s[0] = corner_ok ? sample_at(img, corner) : mid;
}

// Frame form: one lookup for the left column. Both forms return the
// corner's usability (the 8x8 filter needs it).
template <int N>
int gather_block_frame(Macroblock* mb, imgpel* s, int block_x, int block_y, bool up_right_later,
                       int* left_available, int* up_available, int* all_available) {
  const int bx = block_x & 15, by = block_y & 15;
  NeighbourPosition left, up, up_right, corner;
  const int left_ok = usable_neighbour(mb, bx - 1, by, &left);
  const int up_ok = usable_neighbour(mb, bx, by - 1, &up);
  const int up_right_ok = !up_right_later && usable_neighbour(mb, bx + N, by - 1, &up_right);
  const int corner_ok = usable_neighbour(mb, bx - 1, by - 1, &corner);

  NeighbourPosition rows[N];
  if (left_ok)
    for (int i = 0; i < N; ++i) {
      rows[i] = left;
      rows[i].y_in_pic = (int16_t)(left.y_in_pic + i);
    }
  VideoParams* p_Vid = mb->p_Vid;
  fill_block_samples<N>(s, p_Vid->recon_picture->active_plane, (imgpel)p_Vid->mid_sample_value_cur,
                        corner, corner_ok, up, up_ok, up_right, up_right_ok, rows, left_ok);
  *left_available = left_ok;
  *up_available = up_ok;
  *all_available = up_ok && left_ok && corner_ok;
  return corner_ok;
}

// MBAFF form: every left row looked up on its own. The left column counts
// only when every row of it is usable, so no unfilled position is read.
template <int N>
int gather_block_mbaff(Macroblock* mb, imgpel* s, int block_x, int block_y, bool up_right_later,
                       int* left_available, int* up_available, int* all_available) {
  const int bx = block_x & 15, by = block_y & 15;
  NeighbourPosition rows[N], up, up_right, corner;
  int left_ok = 1;
  for (int i = 0; i < N; ++i) left_ok &= usable_neighbour(mb, bx - 1, by + i, &rows[i]);
  const int up_ok = usable_neighbour(mb, bx, by - 1, &up);
  const int up_right_ok = !up_right_later && usable_neighbour(mb, bx + N, by - 1, &up_right);
  const int corner_ok = usable_neighbour(mb, bx - 1, by - 1, &corner);

  VideoParams* p_Vid = mb->p_Vid;
  fill_block_samples<N>(s, p_Vid->recon_picture->active_plane, (imgpel)p_Vid->mid_sample_value_cur,
                        corner, corner_ok, up, up_ok, up_right, up_right_ok, rows, left_ok);
  *left_available = left_ok;
  *up_available = up_ok;
  *all_available = up_ok && left_ok && corner_ok;
  return corner_ok;
}

// The plane the 16x16 gatherers read.
inline imgpel** plane_16x16(Macroblock* mb, int plane) {
  StorablePicture* pic = mb->p_Vid->recon_picture;
  return mb->cur_slice->joint_444 ? pic->img_planes[plane] : pic->active_plane;
}

void fill_mb_samples(imgpel* s, imgpel** img, imgpel mid, const NeighbourPosition& corner,
                     int corner_ok, const NeighbourPosition& up, int up_ok,
                     const NeighbourPosition* left_rows, int left_ok) {
  if (up_ok)
    memcpy(s + 1, &img[up.y_in_pic][up.x_in_pic], 16);
  else
    memset(s + 1, mid, 16);
  if (left_ok) {
    for (int i = 0; i < 16; ++i) s[17 + i] = sample_at(img, left_rows[i]);
  } else {
    memset(s + 17, mid, 16);
  }
  s[0] = corner_ok ? sample_at(img, corner) : mid;
}

// --- Builders shared by 4x4 and 8x8 (N = 4, 8): s[0] corner, s[1..2N]
// above and above-right, s[2N+1..3N] left ---

// The edge as one line: e[N-1-y] = P(-1,y), e[N] = P(-1,-1), e[N+1+x] = P(x,-1).
template <int N>
inline void edge_line(const imgpel* s, int* e) {
  const imgpel* left = s + 1 + 2 * N;
  for (int y = 0; y < N; ++y) e[N - 1 - y] = left[y];
  for (int i = 0; i <= 2 * N; ++i) e[N + i] = s[i];
}

template <int N, int kLeft, int kShift>
void build_dc(imgpel** pred, const imgpel* s, int left_available, int up_available) {
  int sum_up = 0, sum_left = 0;
  for (int i = 0; i < N; ++i) {
    sum_up += s[1 + i];
    sum_left += s[kLeft + i];
  }
  int dc;
  if (up_available && left_available)
    dc = (sum_up + sum_left + N) >> (kShift + 1);
  else if (up_available)
    dc = (sum_up + N / 2) >> kShift;
  else if (left_available)
    dc = (sum_left + N / 2) >> kShift;
  else
    dc = s[1];  // the mid sample value
  for (int y = 0; y < N; ++y) memset(pred[y], dc, N);
}

template <int N>
void build_vertical(imgpel** pred, const imgpel* s) {
  for (int y = 0; y < N; ++y) memcpy(pred[y], s + 1, N);
}

template <int N, int kLeft>
void build_horizontal(imgpel** pred, const imgpel* s) {
  for (int y = 0; y < N; ++y) memset(pred[y], s[kLeft + y], N);
}

template <int N>
void build_diag_down_left(imgpel** pred, const imgpel* s) {
  const imgpel* top = s + 1;
  imgpel d[2 * N - 1];
  for (int k = 0; k < 2 * N - 2; ++k) d[k] = (imgpel)tap3(top[k], top[k + 1], top[k + 2]);
  d[2 * N - 2] = (imgpel)((top[2 * N - 2] + 3 * top[2 * N - 1] + 2) >> 2);
  for (int y = 0; y < N; ++y) memcpy(pred[y], d + y, N);
}

template <int N>
void build_diag_down_right(imgpel** pred, const imgpel* s) {
  int e[3 * N + 1];
  edge_line<N>(s, e);
  imgpel f[2 * N];  // f[i]: three taps centred at e[i]
  for (int i = 1; i < 2 * N; ++i) f[i] = (imgpel)tap3(e[i - 1], e[i], e[i + 1]);
  for (int y = 0; y < N; ++y) memcpy(pred[y], f + N - y, N);
}

template <int N>
void build_vertical_right(imgpel** pred, const imgpel* s) {
  int e[3 * N + 1];
  edge_line<N>(s, e);
  imgpel f2[2 * N], f3[2 * N];  // two taps from e[i], three taps centred at e[i]
  for (int i = 0; i < 2 * N; ++i) f2[i] = (imgpel)tap2(e[i], e[i + 1]);
  f3[0] = 0;
  for (int i = 1; i < 2 * N; ++i) f3[i] = (imgpel)tap3(e[i - 1], e[i], e[i + 1]);
  for (int y = 0; y < N; ++y) {
    imgpel* row = pred[y];
    const int m = y >> 1;
    // Left of the edge start: the left column, two rows per column step.
    const imgpel* low = f3 + N + 1 - (y & 1) - 2 * m;
    for (int x = 0; x < m; ++x) row[x] = low[2 * x];
    memcpy(row + m, ((y & 1) ? f3 : f2) + N, N - m);
  }
}

template <int N>
void build_horizontal_down(imgpel** pred, const imgpel* s) {
  int e[3 * N + 1];
  edge_line<N>(s, e);
  imgpel f2[2 * N], f3[2 * N];
  for (int i = 0; i < 2 * N; ++i) f2[i] = (imgpel)tap2(e[i], e[i + 1]);
  f3[0] = 0;
  for (int i = 1; i < 2 * N; ++i) f3[i] = (imgpel)tap3(e[i - 1], e[i], e[i + 1]);
  for (int y = 0; y < N; ++y) {
    imgpel* row = pred[y];
    const int pairs_end = std::min(N, 2 * y + 2);  // even
    const imgpel* even = f2 + N - 1 - y;
    const imgpel* odd = f3 + N - y;
    for (int k = 0; 2 * k < pairs_end; ++k) {
      row[2 * k] = even[k];
      row[2 * k + 1] = odd[k];
    }
    // Right of the edge start: the row above, two columns per row step.
    for (int x = pairs_end; x < N; ++x) row[x] = f3[N - 1 + x - 2 * y];
  }
}

template <int N>
void build_vertical_left(imgpel** pred, const imgpel* s) {
  const imgpel* top = s + 1;
  constexpr int kTaps = 3 * N / 2;
  imgpel f2[kTaps], f3[kTaps];
  for (int k = 0; k < kTaps; ++k) {
    f2[k] = (imgpel)tap2(top[k], top[k + 1]);
    f3[k] = (imgpel)tap3(top[k], top[k + 1], top[k + 2]);
  }
  for (int y = 0; y < N; ++y) memcpy(pred[y], ((y & 1) ? f3 : f2) + (y >> 1), N);
}

template <int N>
void build_horizontal_up(imgpel** pred, const imgpel* s) {
  const imgpel* left = s + 1 + 2 * N;
  imgpel h[3 * N - 2];
  for (int j = 0; j < N - 1; ++j) h[2 * j] = (imgpel)tap2(left[j], left[j + 1]);
  for (int j = 0; j < N - 2; ++j) h[2 * j + 1] = (imgpel)tap3(left[j], left[j + 1], left[j + 2]);
  h[2 * N - 3] = (imgpel)((left[N - 2] + 3 * left[N - 1] + 2) >> 2);
  for (int z = 2 * N - 2; z < 3 * N - 2; ++z) h[z] = left[N - 1];
  for (int y = 0; y < N; ++y) memcpy(pred[y], h + 2 * y, N);
}

}  // namespace

// --- Neighbour samples ---

void gather_intra4x4_neighbours(Macroblock* mb, int plane, int block_x, int block_y,
                                int* left_available, int* up_available, int* all_available) {
  gather_block_frame<4>(mb, mb->intra4x4_ref_samples[plane], block_x, block_y,
                        up_right_coded_later_4x4(block_x & 15, block_y & 15), left_available,
                        up_available, all_available);
}

void gather_intra4x4_neighbours_mbaff(Macroblock* mb, int plane, int block_x, int block_y,
                                      int* left_available, int* up_available, int* all_available) {
  gather_block_mbaff<4>(mb, mb->intra4x4_ref_samples[plane], block_x, block_y,
                        up_right_coded_later_4x4(block_x & 15, block_y & 15), left_available,
                        up_available, all_available);
}

void gather_intra8x8_neighbours(Macroblock* mb, int plane, int block_x, int block_y,
                                int* left_available, int* up_available, int* all_available) {
  imgpel* s = mb->intra8x8_ref_samples[plane];
  const int corner_ok = gather_block_frame<8>(mb, s, block_x, block_y,
                                              up_right_coded_later_8x8(block_x & 15, block_y & 15),
                                              left_available, up_available, all_available);
  filter_intra8x8_neighbours(s, corner_ok, *up_available, *left_available);
}

void gather_intra8x8_neighbours_mbaff(Macroblock* mb, int plane, int block_x, int block_y,
                                      int* left_available, int* up_available, int* all_available) {
  imgpel* s = mb->intra8x8_ref_samples[plane];
  const int corner_ok = gather_block_mbaff<8>(mb, s, block_x, block_y,
                                              up_right_coded_later_8x8(block_x & 15, block_y & 15),
                                              left_available, up_available, all_available);
  filter_intra8x8_neighbours(s, corner_ok, *up_available, *left_available);
}

void gather_intra16x16_neighbours(Macroblock* mb, int plane, int* left_available, int* up_available,
                                  int* corner_available) {
  NeighbourPosition left, up, corner;
  const int left_ok = usable_neighbour(mb, -1, 0, &left);
  const int up_ok = usable_neighbour(mb, 0, -1, &up);
  const int corner_ok = usable_neighbour(mb, -1, -1, &corner);
  NeighbourPosition rows[16];
  if (left_ok)
    for (int i = 0; i < 16; ++i) {
      rows[i] = left;
      rows[i].y_in_pic = (int16_t)(left.y_in_pic + i);
    }
  fill_mb_samples(mb->intra16x16_ref_samples[plane], plane_16x16(mb, plane),
                  (imgpel)mb->p_Vid->mid_sample_value_cur, corner, corner_ok, up, up_ok, rows,
                  left_ok);
  *left_available = left_ok;
  *up_available = up_ok;
  *corner_available = corner_ok;
}

void gather_intra16x16_neighbours_mbaff(Macroblock* mb, int plane, int* left_available,
                                        int* up_available, int* corner_available) {
  NeighbourPosition rows[16], up, corner;
  const int corner_ok = usable_neighbour(mb, -1, -1, &corner);
  int left_ok = 1;
  for (int i = 0; i < 16; ++i) left_ok &= usable_neighbour(mb, -1, i, &rows[i]);
  const int up_ok = usable_neighbour(mb, 0, -1, &up);
  fill_mb_samples(mb->intra16x16_ref_samples[plane], plane_16x16(mb, plane),
                  (imgpel)mb->p_Vid->mid_sample_value_cur, corner, corner_ok, up, up_ok, rows,
                  left_ok);
  *left_available = left_ok;
  *up_available = up_ok;
  *corner_available = corner_ok;
}

void filter_intra8x8_neighbours(imgpel* a, int corner_available, int up_available,
                                int left_available) {
  imgpel f[25];
  memcpy(f, a, sizeof f);
  if (up_available) {
    // Above and above-right as one run.
    f[1] = (imgpel)(corner_available ? tap3(a[0], a[1], a[2]) : (3 * a[1] + a[2] + 2) >> 2);
    for (int i = 2; i < 16; ++i) f[i] = (imgpel)tap3(a[i - 1], a[i], a[i + 1]);
    f[16] = (imgpel)((a[15] + 3 * a[16] + 2) >> 2);
  }
  if (corner_available) {
    if (up_available && left_available)
      f[0] = (imgpel)tap3(a[17], a[0], a[1]);
    else if (up_available)
      f[0] = (imgpel)((3 * a[0] + a[1] + 2) >> 2);
    else if (left_available)
      f[0] = (imgpel)((3 * a[0] + a[17] + 2) >> 2);
  }
  if (left_available) {
    f[17] = (imgpel)(corner_available ? tap3(a[0], a[17], a[18]) : (3 * a[17] + a[18] + 2) >> 2);
    for (int i = 18; i < 24; ++i) f[i] = (imgpel)tap3(a[i - 1], a[i], a[i + 1]);
    f[24] = (imgpel)((a[23] + 3 * a[24] + 2) >> 2);
  }
  memcpy(a, f, sizeof f);
}

// --- Builders ---

void predict_intra4x4_dc(imgpel** pred, const imgpel* s, int left_available, int up_available) {
  build_dc<4, 9, 2>(pred, s, left_available, up_available);
}
void predict_intra4x4_diag_down_left(imgpel** pred, const imgpel* s) {
  build_diag_down_left<4>(pred, s);
}
void predict_intra4x4_diag_down_right(imgpel** pred, const imgpel* s) {
  build_diag_down_right<4>(pred, s);
}
void predict_intra4x4_vertical_right(imgpel** pred, const imgpel* s) {
  build_vertical_right<4>(pred, s);
}
void predict_intra4x4_horizontal_down(imgpel** pred, const imgpel* s) {
  build_horizontal_down<4>(pred, s);
}
void predict_intra4x4_vertical_left(imgpel** pred, const imgpel* s) {
  build_vertical_left<4>(pred, s);
}
void predict_intra4x4_horizontal_up(imgpel** pred, const imgpel* s) {
  build_horizontal_up<4>(pred, s);
}

void predict_intra8x8_horizontal(imgpel** pred, const imgpel* s) {
  build_horizontal<8, 17>(pred, s);
}
void predict_intra8x8_dc(imgpel** pred, const imgpel* s, int left_available, int up_available) {
  build_dc<8, 17, 3>(pred, s, left_available, up_available);
}
void predict_intra8x8_diag_down_left(imgpel** pred, const imgpel* s) {
  build_diag_down_left<8>(pred, s);
}
void predict_intra8x8_diag_down_right(imgpel** pred, const imgpel* s) {
  build_diag_down_right<8>(pred, s);
}
void predict_intra8x8_vertical_right(imgpel** pred, const imgpel* s) {
  build_vertical_right<8>(pred, s);
}
void predict_intra8x8_horizontal_down(imgpel** pred, const imgpel* s) {
  build_horizontal_down<8>(pred, s);
}
void predict_intra8x8_vertical_left(imgpel** pred, const imgpel* s) {
  build_vertical_left<8>(pred, s);
}
void predict_intra8x8_horizontal_up(imgpel** pred, const imgpel* s) {
  build_horizontal_up<8>(pred, s);
}

void predict_intra16x16_dc(imgpel** pred, const imgpel* s, int left_available, int up_available) {
  build_dc<16, 17, 4>(pred, s, left_available, up_available);
}

void predict_intra16x16_plane(imgpel** pred, const imgpel* s, int max_value) {
  const imgpel* top = s + 1;
  const imgpel* left = s + 17;
  int h = 8 * (top[15] - s[0]);
  int v = 8 * (left[15] - s[0]);
  for (int i = 0; i < 7; ++i) {
    h += (i + 1) * (top[8 + i] - top[6 - i]);
    v += (i + 1) * (left[8 + i] - left[6 - i]);
  }
  const int a = 16 * (left[15] + top[15]);
  const int b = (5 * h + 32) >> 6;
  const int c = (5 * v + 32) >> 6;
  for (int y = 0; y < 16; ++y) {
    imgpel* row = pred[y];
    int value = a + c * (y - 7) - 7 * b + 16;
    for (int x = 0; x < 16; ++x, value += b) row[x] = (imgpel)std::clamp(value >> 5, 0, max_value);
  }
}

// --- Dispatchers ---

void predict_intra4x4_mode(Macroblock* mb, int plane, int mode, int block_x, int block_y,
                           int left_available, int up_available) {
  if (mode < 0 || mode > HOR_UP_PRED) {
    printf("invalid prediction mode \n");
    return;
  }
  Slice* slice = mb->cur_slice;
  const imgpel* s = mb->intra4x4_ref_samples[plane];
  imgpel** pred = slice->intra4x4_predictions[plane][mode];
  switch (mode) {
    case VERT_PRED:
      build_vertical<4>(pred, s);
      break;
    case HOR_PRED:
      build_horizontal<4, 9>(pred, s);
      break;
    case DC_PRED:
      if (slice->psip_enabled && mb->psip_flags_4x4[mb->cur_block4x4])
        standin_predict_psip_4x4(pred, mb, block_x, block_y);
      else
        predict_intra4x4_dc(pred, s, left_available, up_available);
      break;
    case DIAG_DOWN_LEFT_PRED:
      predict_intra4x4_diag_down_left(pred, s);
      break;
    case DIAG_DOWN_RIGHT_PRED:
      predict_intra4x4_diag_down_right(pred, s);
      break;
    case VERT_RIGHT_PRED:
      predict_intra4x4_vertical_right(pred, s);
      break;
    case HOR_DOWN_PRED:
      predict_intra4x4_horizontal_down(pred, s);
      break;
    case VERT_LEFT_PRED:
      predict_intra4x4_vertical_left(pred, s);
      break;
    case HOR_UP_PRED:
      predict_intra4x4_horizontal_up(pred, s);
      break;
  }
}

void predict_intra8x8_mode(Macroblock* mb, int plane, int mode, int left_available,
                           int up_available) {
  if (mode < 0 || mode > HOR_UP_PRED) {
    printf("invalid prediction mode \n");
    return;
  }
  Slice* slice = mb->cur_slice;
  const imgpel* s = mb->intra8x8_ref_samples[plane];
  imgpel** pred = slice->intra8x8_predictions[plane][mode];
  switch (mode) {
    case VERT_PRED:
      build_vertical<8>(pred, s);
      break;
    case HOR_PRED:
      predict_intra8x8_horizontal(pred, s);
      break;
    case DC_PRED:
      if (slice->psip_enabled && mb->psip_flags_8x8[mb->cur_block8x8])
        standin_predict_psip_8x8(pred, mb);
      else
        predict_intra8x8_dc(pred, s, left_available, up_available);
      break;
    case DIAG_DOWN_LEFT_PRED:
      predict_intra8x8_diag_down_left(pred, s);
      break;
    case DIAG_DOWN_RIGHT_PRED:
      predict_intra8x8_diag_down_right(pred, s);
      break;
    case VERT_RIGHT_PRED:
      predict_intra8x8_vertical_right(pred, s);
      break;
    case HOR_DOWN_PRED:
      predict_intra8x8_horizontal_down(pred, s);
      break;
    case VERT_LEFT_PRED:
      predict_intra8x8_vertical_left(pred, s);
      break;
    case HOR_UP_PRED:
      predict_intra8x8_horizontal_up(pred, s);
      break;
  }
}

void predict_intra16x16_mode(Macroblock* mb, int plane, int mode, int left_available,
                             int up_available) {
  if (mode < 0 || mode > PLANE_16) {
    printf("invalid prediction mode \n");
    return;
  }
  Slice* slice = mb->cur_slice;
  const imgpel* s = mb->intra16x16_ref_samples[plane];
  imgpel** pred = slice->intra16x16_predictions[plane][mode];
  switch (mode) {
    case VERT_PRED_16:
      build_vertical<16>(pred, s);
      break;
    case HOR_PRED_16:
      build_horizontal<16, 17>(pred, s);
      break;
    case DC_PRED_16:
      if (slice->psip_enabled && mb->psip_flag_16x16 && mb->mb_type != MB_DEPTH_INTRA_SKIP)
        standin_predict_psip_16x16(pred, mb);
      else
        predict_intra16x16_dc(pred, s, left_available, up_available);
      break;
    case PLANE_16:
      predict_intra16x16_plane(pred, s, mb->p_Vid->max_sample_value_cur);
      break;
  }
}

// --- Residuals ---

namespace {

template <int N>
void block_residual(const imgpel* const* source, const imgpel* const* pred, imgpel** mb_pred,
                    int** mb_pred_error, int src_x, int block_x) {
  for (int j = 0; j < N; ++j) {
    const imgpel* src = source[j] + src_x;
    const imgpel* p = pred[j];
    imgpel* out_pred = mb_pred[j] + block_x;
    int* out_error = mb_pred_error[j] + block_x;
    memcpy(out_pred, p, N);
    for (int i = 0; i < N; ++i) out_error[i] = src[i] - p[i];
  }
}

}  // namespace

void compute_intra4x4_residual(const imgpel* const* source, const imgpel* const* pred,
                               imgpel** mb_pred, int** mb_pred_error, int src_x, int block_x) {
  block_residual<4>(source, pred, mb_pred, mb_pred_error, src_x, block_x);
}

void compute_intra8x8_residual(const imgpel* const* source, const imgpel* const* pred,
                               imgpel** mb_pred, int** mb_pred_error, int src_x, int block_x) {
  block_residual<8>(source, pred, mb_pred, mb_pred_error, src_x, block_x);
}
