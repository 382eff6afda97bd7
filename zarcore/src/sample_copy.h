// Copies of sample blocks between row arrays (a picture plane, a
// macroblock's prediction or reconstruction): rows of dst from column dst_x
// take the samples of the rows of src from column src_x.
#pragma once

#include <cstddef>
#include <cstring>

#include "zartypes.h"

// Rows of sixteen as two halves: prediction rows stored as halves (partitions
// eight wide) are then read without a stall on a wider load.
template <int W>
inline void copy_sample_rows_of(imgpel** dst, imgpel** src, int dst_x, int src_x, int height) {
  for (int j = 0; j < height; ++j) {
    if constexpr (W == 16) {
      memcpy(dst[j] + dst_x, src[j] + src_x, 8);
      memcpy(dst[j] + dst_x + 8, src[j] + src_x + 8, 8);
    } else {
      memcpy(dst[j] + dst_x, src[j] + src_x, W);
    }
  }
}

// A width x height block; the widths 16, 8 and 4 as fixed-size copies, not
// a library call per row.
inline void copy_sample_rows(imgpel** dst, imgpel** src, int dst_x, int src_x, int width,
                             int height) {
  switch (width) {
    case 16:
      copy_sample_rows_of<16>(dst, src, dst_x, src_x, height);
      return;
    case 8:
      copy_sample_rows_of<8>(dst, src, dst_x, src_x, height);
      return;
    case 4:
      copy_sample_rows_of<4>(dst, src, dst_x, src_x, height);
      return;
    default:
      for (int j = 0; j < height; ++j) memcpy(dst[j] + dst_x, src[j] + src_x, (size_t)width);
  }
}

inline void copy_samples_16x16(imgpel** dst, imgpel** src, int dst_x, int src_x) {
  copy_sample_rows_of<16>(dst, src, dst_x, src_x, 16);
}
inline void copy_samples_8x8(imgpel** dst, imgpel** src, int dst_x, int src_x) {
  copy_sample_rows_of<8>(dst, src, dst_x, src_x, 8);
}
inline void copy_samples_4x4(imgpel** dst, imgpel** src, int dst_x, int src_x) {
  copy_sample_rows_of<4>(dst, src, dst_x, src_x, 4);
}
