/*
 * Allocates and frees NAL unit records, each owning a separate heap buffer.
 */
#include "nalucommon.h"

#include <cstdlib>

#include "memalloc.h"

NalUnit* AllocNALU(int size) {
  NalUnit* n = (NalUnit*)calloc(1, sizeof(NalUnit));
  if (!n) exit_out_of_memory("AllocNALU: n");
  if (size < 0) size = 0;
  // Requests at least one byte, so a null result can only mean failure.
  n->buf = (byte*)calloc(size > 0 ? (size_t)size : 1, 1);
  if (!n->buf) {
    free(n);
    exit_out_of_memory("AllocNALU: n->buf");
  }
  n->buf_capacity = (unsigned int)size;
  return n;
}

void ReleaseNALU(NalUnit* n) {
  if (!n) return;
  free(n->buf);
  free(n);
}
