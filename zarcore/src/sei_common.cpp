/*
 * Codes a number as a run of 0xFF bytes, each worth 255, closed by one byte below 255.
 */
#include "sei_common.h"

int write_sei_header_value(byte* out, int capacity, int value) {
  if (value < 0) return -1;
  const int n = sei_header_value_bytes(value);
  if (n > capacity) return -1;
  // 600 becomes FF FF 5A, and 255 becomes FF 00.
  for (int i = 0; i < n - 1; ++i) out[i] = 0xFF;
  out[n - 1] = (byte)(value % 255);
  return n;
}

bool read_sei_header_value(const byte* data, int length, int* pos, int* value) {
  int p = *pos;
  int v = 0;
  while (p < length && data[p] == 0xFF) {
    v += 255;
    ++p;
  }
  if (p >= length) return false;
  *value = v + data[p];
  *pos = p + 1;
  return true;
}
