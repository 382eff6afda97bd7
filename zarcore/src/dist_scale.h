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

// Implicit bi-prediction weights (denominator 32) of a picture at poc
// between a list-0 reference at poc0 and a list-1 reference at poc1 into
// *w0 and *w1: 32 and 32 when either reference is long-term, the distances
// are equal or the list-1 weight leaves [-64, 128]; false in that last case.
inline bool implicit_bipred_weights(int poc, int poc0, int poc1, bool long_term, int* w0, int* w1) {
  *w0 = *w1 = 32;
  int scale;
  if (long_term || !distance_scale_factor(poc, poc0, poc1, &scale)) return true;
  const int weight1 = scale >> 2;
  if (weight1 < -64 || weight1 > 128) return false;
  *w1 = weight1;
  *w0 = 64 - weight1;
  return true;
}
