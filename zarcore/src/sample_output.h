// Writing decoded and reconstructed pictures: the cropped samples of a plane
// packed into output bytes, and a write that retries until every byte is out.
#pragma once

#include <cstddef>

#include "zartypes.h"

// The samples of rows [crop_top, height - crop_bottom) and columns
// [crop_left, width - crop_right) into dst, one row every dst_stride bytes,
// as samples of `bytes` bytes each: the value in the first byte, further
// bytes 0 (little-endian). Nothing is written when the crop leaves no sample.
void pack_plane_samples(imgpel** rows, byte* dst, size_t dst_stride, int width, int height,
                        int bytes, int crop_left, int crop_right, int crop_top, int crop_bottom);

// All count bytes to fd, retrying partial and interrupted writes; false on
// an error or a write that makes no progress.
bool write_all_bytes(int fd, const byte* data, size_t count);
