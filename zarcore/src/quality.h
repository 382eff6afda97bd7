// Picture quality arithmetic shared by the encoder and the decoder: the sum
// of squared errors of two sample blocks and the PSNR of such a sum.
#pragma once

#include <cstdint>

#include "zartypes.h"

// Sum over rows y < rows and columns x < cols of (a[y][a_x + x] - b[y][b_x + x])^2.
int64_t block_sse(imgpel** a, imgpel** b, int a_x, int b_x, int rows, int cols);

// 10 log10(max_value_sq x samples / sse) in double, as float; 0 when sse is 0.
float psnr_from_sse(int max_value_sq, int64_t samples, float sse);
