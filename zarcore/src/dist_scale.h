// Distance scale factor of a picture between its two references, from the
// picture order counts: the temporal direct vectors and the implicit
// bi-prediction weights both use it.
#pragma once

#include <cstdlib>

// A picture order count difference clipped to [-128, 127].
constexpr int clipped_poc_distance(int from, int to) {
  const int d = to - from;
  return d < -128 ? -128 : d > 127 ? 127 : d;
}

// DistScaleFactor of a picture at poc between a list-0 reference at poc0 and
// a list-1 reference at poc1 into *factor; false, leaving *factor, when the
// two references lie at the same clipped distance (td = 0).
inline bool distance_scale_factor(int poc, int poc0, int poc1, int* factor) {
  const int td = clipped_poc_distance(poc0, poc1);
  if (td == 0) return false;
  const int tb = clipped_poc_distance(poc0, poc);
  const int tx = (16384 + std::abs(td / 2)) / td;
  const int scale = (tb * tx + 32) >> 6;
  *factor = scale < -1024 ? -1024 : scale > 1023 ? 1023 : scale;
  return true;
}
