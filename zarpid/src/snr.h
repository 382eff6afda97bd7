// Comparison of decoded frames with a reference YUV file: the reference
// frame of a picture by its order count, and the PSNR of each component with
// running averages per layer and view.
#pragma once

#include <cstdint>

#include "global.h"

// Sets output_frame_number, the reference-file frame of picture p.
void update_frame_number_from_poc(VideoParams* p_Vid, StorablePicture* p);
// Measures frame p against the reference file *ref_file; a file that ends
// early is closed and *ref_file becomes -1.
void find_snr(VideoParams* p_Vid, StorablePicture* p, int* ref_file);
// width x height samples of bytes_per_sample bytes from buffer into plane.
void read_samples_into_plane(imgpel** plane, const byte* buffer, int width, int height,
                             int bytes_per_sample);
// Sum of squared differences of rows x columns samples, each plane from its
// column offset.
int64_t compute_plane_sse(imgpel** first, imgpel** second, int offset1, int offset2, int rows,
                          int columns);
