#include "resample.h"

#include <algorithm>
#include <cstddef>

void max_filter_3x3(imgpel** plane, imgpel* scratch, int width, int height) {
  for (int y = 0; y < height; ++y) {
    const imgpel* rows[3] = {plane[std::max(y - 1, 0)], plane[y],
                             plane[std::min(y + 1, height - 1)]};
    imgpel* out = scratch + (size_t)y * width;
    for (int x = 0; x < width; ++x) {
      const int left = std::max(x - 1, 0), right = std::min(x + 1, width - 1);
      imgpel m = 0;
      for (const imgpel* r : rows) m = std::max({m, r[left], r[x], r[right]});
      out[x] = m;
    }
  }
  for (int y = 0; y < height; ++y) std::copy_n(scratch + (size_t)y * width, width, plane[y]);
}
