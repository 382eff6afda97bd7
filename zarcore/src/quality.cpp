// Picture quality arithmetic shared by the encoder and the decoder.
#include "quality.h"

#include <cmath>

int64_t block_sse(imgpel** a, imgpel** b, int a_x, int b_x, int rows, int cols) {
  int64_t total = 0;
  for (int y = 0; y < rows; ++y) {
    const imgpel* pa = a[y] + a_x;
    const imgpel* pb = b[y] + b_x;
    int x = 0;
    // 32-bit partial sums stay exact for up to 33025 samples (255^2 each).
    while (x < cols) {
      const int end = cols - x > 32768 ? x + 32768 : cols;
      uint32_t row_sum = 0;
      for (; x < end; ++x) {
        const int d = (int)pa[x] - (int)pb[x];
        row_sum += (uint32_t)(d * d);
      }
      total += row_sum;
    }
  }
  return total;
}

float psnr_from_sse(int max_value_sq, int64_t samples, float sse) {
  if (sse == 0.0f) return 0.0f;
  return (float)(10.0 * std::log10((double)max_value_sq * (double)samples / (double)sse));
}
