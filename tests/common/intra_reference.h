// Intra prediction of H.264 written out per sample from the standard's
// equations (Intra_4x4, Intra_8x8 with its reference filter, Intra_16x16,
// chroma of 4:2:0 and 4:2:2), independent of the programs' kernels. Both
// test programs and the kernel tests compare against it.
//
// Neighbour samples come from a callable p(x, y) giving p[x, y] for y = -1
// (x = -1 .. 2N-1) or x = -1 (y = 0 .. N-1).
#pragma once

namespace h264 {

inline int intra_tap3(int a, int b, int c) { return (a + 2 * b + c + 2) >> 2; }
inline int intra_clip(int v, int max_value) { return v < 0 ? 0 : (v > max_value ? max_value : v); }

// DC of an n x n block (n = 4, 8, 16) from the n samples above and the n
// left ones that are available; dc_default without either.
template <class P>
int intra_dc(const P& p, int n, bool left, bool up, int dc_default = 128) {
  const int log2n = n == 4 ? 2 : n == 8 ? 3 : 4;
  int st = 0, sl = 0;
  for (int i = 0; i < n; ++i) {
    if (up) st += p(i, -1);
    if (left) sl += p(-1, i);
  }
  if (left && up) return (st + sl + n) >> (log2n + 1);
  if (up) return (st + n / 2) >> log2n;
  if (left) return (sl + n / 2) >> log2n;
  return dc_default;
}

// Intra_4x4 (n = 4) and Intra_8x8 (n = 8, from the filtered samples p')
// sample (x, y) of a mode 0..8. left, up: availability (DC only).
template <class P>
int intra_block(int n, int mode, const P& p, int x, int y, bool left, bool up,
                int dc_default = 128) {
  switch (mode) {
    case 0:  // Vertical
      return p(x, -1);
    case 1:  // Horizontal
      return p(-1, y);
    case 2:  // DC
      return intra_dc(p, n, left, up, dc_default);
    case 3:  // Diagonal_Down_Left
      if (x == n - 1 && y == n - 1) return (p(2 * n - 2, -1) + 3 * p(2 * n - 1, -1) + 2) >> 2;
      return (p(x + y, -1) + 2 * p(x + y + 1, -1) + p(x + y + 2, -1) + 2) >> 2;
    case 4:  // Diagonal_Down_Right
      if (x > y) return (p(x - y - 2, -1) + 2 * p(x - y - 1, -1) + p(x - y, -1) + 2) >> 2;
      if (x < y) return (p(-1, y - x - 2) + 2 * p(-1, y - x - 1) + p(-1, y - x) + 2) >> 2;
      return (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
    case 5: {  // Vertical_Right
      const int z = 2 * x - y;
      if (z >= 0 && z % 2 == 0) return (p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 1) >> 1;
      if (z >= 0)
        return (p(x - (y >> 1) - 2, -1) + 2 * p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 2) >>
               2;
      if (z == -1) return (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
      return (p(-1, y - 2 * x - 1) + 2 * p(-1, y - 2 * x - 2) + p(-1, y - 2 * x - 3) + 2) >> 2;
    }
    case 6: {  // Horizontal_Down
      const int z = 2 * y - x;
      if (z >= 0 && z % 2 == 0) return (p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 1) >> 1;
      if (z >= 0)
        return (p(-1, y - (x >> 1) - 2) + 2 * p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 2) >>
               2;
      if (z == -1) return (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
      return (p(x - 2 * y - 1, -1) + 2 * p(x - 2 * y - 2, -1) + p(x - 2 * y - 3, -1) + 2) >> 2;
    }
    case 7:  // Vertical_Left
      if (y % 2 == 0) return (p(x + (y >> 1), -1) + p(x + (y >> 1) + 1, -1) + 1) >> 1;
      return (p(x + (y >> 1), -1) + 2 * p(x + (y >> 1) + 1, -1) + p(x + (y >> 1) + 2, -1) + 2) >> 2;
    default: {  // Horizontal_Up
      const int z = x + 2 * y;
      if (z < 2 * n - 3 && z % 2 == 0)
        return (p(-1, y + (x >> 1)) + p(-1, y + (x >> 1) + 1) + 1) >> 1;
      if (z < 2 * n - 3)
        return (p(-1, y + (x >> 1)) + 2 * p(-1, y + (x >> 1) + 1) + p(-1, y + (x >> 1) + 2) + 2) >>
               2;
      if (z == 2 * n - 3) return (p(-1, n - 2) + 3 * p(-1, n - 1) + 2) >> 2;
      return p(-1, n - 1);
    }
  }
}

// The reference samples of Intra_8x8 before and after the filter: corner
// p[-1,-1], top p[0..15,-1], left p[-1,0..7].
struct Intra8x8Samples {
  int corner = 0;
  int top[16] = {};
  int left[8] = {};
  int operator()(int x, int y) const { return y < 0 ? (x < 0 ? corner : top[x]) : left[y]; }
};

// The reference sample filter of Intra_8x8 on samples whose missing
// above-right half is already substituted. corner, up, left: availability
// of p[-1,-1], of p[0..15,-1] and of p[-1,0..7].
inline Intra8x8Samples intra8x8_filter(const Intra8x8Samples& p, bool corner, bool up, bool left) {
  Intra8x8Samples f = p;
  if (up) {
    f.top[0] =
        corner ? intra_tap3(p.corner, p.top[0], p.top[1]) : (3 * p.top[0] + p.top[1] + 2) >> 2;
    for (int x = 1; x < 15; ++x) f.top[x] = intra_tap3(p.top[x - 1], p.top[x], p.top[x + 1]);
    f.top[15] = (p.top[14] + 3 * p.top[15] + 2) >> 2;
  }
  if (corner) {
    if (up && left)
      f.corner = intra_tap3(p.top[0], p.corner, p.left[0]);
    else if (up)
      f.corner = (3 * p.corner + p.top[0] + 2) >> 2;
    else if (left)
      f.corner = (3 * p.corner + p.left[0] + 2) >> 2;
  }
  if (left) {
    f.left[0] =
        corner ? intra_tap3(p.corner, p.left[0], p.left[1]) : (3 * p.left[0] + p.left[1] + 2) >> 2;
    for (int y = 1; y < 7; ++y) f.left[y] = intra_tap3(p.left[y - 1], p.left[y], p.left[y + 1]);
    f.left[7] = (p.left[6] + 3 * p.left[7] + 2) >> 2;
  }
  return f;
}

// Intra_16x16 sample (x, y) of a mode 0..3.
template <class P>
int intra_16x16(int mode, const P& p, int x, int y, bool left, bool up, int dc_default = 128,
                int max_value = 255) {
  switch (mode) {
    case 0:
      return p(x, -1);
    case 1:
      return p(-1, y);
    case 2:
      return intra_dc(p, 16, left, up, dc_default);
    default: {
      int h = 0, v = 0;
      for (int i = 0; i <= 7; ++i) {
        h += (i + 1) * (p(8 + i, -1) - p(6 - i, -1));
        v += (i + 1) * (p(-1, 8 + i) - p(-1, 6 - i));
      }
      const int a = 16 * (p(-1, 15) + p(15, -1));
      const int b = (5 * h + 32) >> 6, c = (5 * v + 32) >> 6;
      return intra_clip((a + b * (x - 7) + c * (y - 7) + 16) >> 5, max_value);
    }
  }
}

// Chroma sample (x, y) of a mode 0..3 (DC, horizontal, vertical, plane) in a
// w x h chroma macroblock (8x8 for 4:2:0, 8x16 for 4:2:2). left: the left
// samples of the rows of the sample's 4x4 block are available.
template <class P>
int intra_chroma(int mode, const P& p, int x, int y, int w, int h, bool left, bool up,
                 int dc_default = 128, int max_value = 255) {
  switch (mode) {
    case 0: {
      const int xo = x & ~3, yo = y & ~3;
      int st = 0, sl = 0;
      for (int i = 0; i < 4; ++i) {
        if (up) st += p(xo + i, -1);
        if (left) sl += p(-1, yo + i);
      }
      const int both = (st + sl + 4) >> 3, top = (st + 2) >> 2, lft = (sl + 2) >> 2;
      if ((xo == 0 && yo == 0) || (xo > 0 && yo > 0))
        return left && up ? both : up ? top : left ? lft : dc_default;
      if (xo > 0 && yo == 0) return up ? top : left ? lft : dc_default;
      return left ? lft : up ? top : dc_default;
    }
    case 1:
      return p(-1, y);
    case 2:
      return p(x, -1);
    default: {
      const int xcf = w == 16 ? 4 : 0, ycf = h == 16 ? 4 : 0;
      int hs = 0, vs = 0;
      for (int i = 0; i <= 3 + xcf; ++i) hs += (i + 1) * (p(4 + xcf + i, -1) - p(2 + xcf - i, -1));
      for (int i = 0; i <= 3 + ycf; ++i) vs += (i + 1) * (p(-1, 4 + ycf + i) - p(-1, 2 + ycf - i));
      const int a = 16 * (p(-1, h - 1) + p(w - 1, -1));
      const int b = ((w == 16 ? 5 : 34) * hs + 32) >> 6;
      const int c = ((h == 16 ? 5 : 34) * vs + 32) >> 6;
      return intra_clip((a + b * (x - 3 - xcf) + c * (y - 3 - ycf) + 16) >> 5, max_value);
    }
  }
}

}  // namespace h264
