/*
 * Packs the cropped part of a plane into output bytes and writes byte buffers to a descriptor,
 * looping over short writes.
 */
#include "sample_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

void pack_plane_samples(imgpel** rows, byte* dst, size_t dst_stride, int width, int height,
                        int bytes, int crop_left, int crop_right, int crop_top, int crop_bottom) {
  const int w = width - crop_left - crop_right;
  const int h = height - crop_top - crop_bottom;
  if (w <= 0 || h <= 0) return;
  for (int y = 0; y < h; ++y) {
    const imgpel* src = rows[crop_top + y] + crop_left;
    byte* d = dst + (size_t)y * dst_stride;
    if (bytes == 1) {
      memcpy(d, src, (size_t)w);
      continue;
    }
    // Zeroing the row first supplies the high bytes; the loop then sets only each sample's first
    // byte.
    memset(d, 0, (size_t)w * (size_t)bytes);
    for (int x = 0; x < w; ++x) d[(size_t)x * bytes] = src[x];
  }
}

bool write_all_bytes(int fd, const byte* data, size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, data, count);
    // An interrupted call wrote nothing, so it is repeated with the same pointer and count.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    count -= (size_t)n;
  }
  return true;
}
