// Plain per-sample models of H.264 inter prediction (8.4.2.2 sample
// interpolation with clamped sample coordinates, 8.4.2.3 weighting) that the
// interpolation kernels, the decoder's fetches and the encoder's sub-sample
// planes are compared with.
#pragma once

#include <algorithm>

namespace zarref {

inline int clip_to(int v, int max_value) { return std::clamp(v, 0, max_value); }
inline int six_tap(int a, int b, int c, int d, int e, int f) {
  return a - 5 * b + 20 * c + 20 * d - 5 * e + f;
}

// Luma sample interpolation, one sample at a time; integer sample
// coordinates are clamped to the w x h plane p (rows of row pointers).
template <typename Plane>
struct LumaModel {
  Plane p;
  int w, h;
  int max_value = 255;
  int G(int x, int y) const { return p[std::clamp(y, 0, h - 1)][std::clamp(x, 0, w - 1)]; }
  int b1(int x, int y) const {
    return six_tap(G(x - 2, y), G(x - 1, y), G(x, y), G(x + 1, y), G(x + 2, y), G(x + 3, y));
  }
  int h1(int x, int y) const {
    return six_tap(G(x, y - 2), G(x, y - 1), G(x, y), G(x, y + 1), G(x, y + 2), G(x, y + 3));
  }
  int b(int x, int y) const { return clip_to((b1(x, y) + 16) >> 5, max_value); }
  int hh(int x, int y) const { return clip_to((h1(x, y) + 16) >> 5, max_value); }
  int j(int x, int y) const {
    const int j1 =
        six_tap(h1(x - 2, y), h1(x - 1, y), h1(x, y), h1(x + 1, y), h1(x + 2, y), h1(x + 3, y));
    return clip_to((j1 + 512) >> 10, max_value);
  }
  // The sample at quarter-sample position (qx, qy).
  int sample(int qx, int qy) const {
    const int x = qx >> 2, y = qy >> 2, fx = qx & 3, fy = qy & 3;
    auto avg = [](int u, int v) { return (u + v + 1) >> 1; };
    switch (fx * 4 + fy) {
      case 0: return G(x, y);
      case 1: return avg(G(x, y), hh(x, y));       // d
      case 2: return hh(x, y);                     // h
      case 3: return avg(G(x, y + 1), hh(x, y));   // n
      case 4: return avg(G(x, y), b(x, y));        // a
      case 5: return avg(b(x, y), hh(x, y));       // e
      case 6: return avg(hh(x, y), j(x, y));       // i
      case 7: return avg(hh(x, y), b(x, y + 1));   // p
      case 8: return b(x, y);                      // b
      case 9: return avg(b(x, y), j(x, y));        // f
      case 10: return j(x, y);                     // j
      case 11: return avg(j(x, y), b(x, y + 1));   // q
      case 12: return avg(G(x + 1, y), b(x, y));   // c
      case 13: return avg(b(x, y), hh(x + 1, y));  // g
      case 14: return avg(j(x, y), hh(x + 1, y));  // k
      default: return avg(hh(x + 1, y), b(x, y + 1));  // r
    }
  }
};
template <typename Plane>
LumaModel<Plane> luma_model(Plane p, int w, int h, int max_value = 255) {
  return LumaModel<Plane>{p, w, h, max_value};
}

// Chroma sample interpolation at integer position (xi, yi) plus (xf / sx,
// yf / sy) of the w x h plane p (eighths by default), coordinates clamped.
template <typename Plane>
int chroma_sample(Plane p, int w, int h, int xi, int yi, int xf, int yf, int sx = 8, int sy = 8) {
  auto at = [&](int x, int y) { return (int)p[std::clamp(y, 0, h - 1)][std::clamp(x, 0, w - 1)]; };
  const int total = sx * sy;
  return ((sx - xf) * (sy - yf) * at(xi, yi) + xf * (sy - yf) * at(xi + 1, yi) +
          (sx - xf) * yf * at(xi, yi + 1) + xf * yf * at(xi + 1, yi + 1) + total / 2) /
         total;
}

// Explicit one-list weighting (log_denom below 1: no rounding, shifted left
// by its negation) and two-list weighting with the given shift.
inline int weighted_sample(int s, int weight, int offset, int log_denom, int max_value = 255) {
  const int v = log_denom >= 1 ? (s * weight + (1 << (log_denom - 1))) >> log_denom
                               : (s * weight) * (1 << -log_denom);
  return clip_to(v + offset, max_value);
}
inline int weighted_pair(int s0, int s1, int w0, int w1, int offset, int shift,
                         int max_value = 255) {
  return clip_to(((s0 * w0 + s1 * w1 + (1 << (shift - 1))) >> shift) + offset, max_value);
}
inline int averaged_pair(int s0, int s1) { return (s0 + s1 + 1) >> 1; }

}  // namespace zarref
