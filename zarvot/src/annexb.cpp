/*
 * Writes one NAL unit as start code, header bytes and payload, in that order, then flushes; a
 * short write ends the run, so the returned bit count needs no error test.
 */
#include "annexb.h"

#include <cassert>
#include <cstdio>

#include "fatal.h"
#include "global.h"
#include "nalu.h"
#include "exit_codes.h"

namespace {

// A failed write of the byte stream ends the run at once, without the
// buffer flush of fatal_error.
void write_or_exit(const byte* data, size_t size, FILE* f) {
  if (size == 0) return;
  if (fwrite(data, 1, size, f) != size) {
    exit_with_error(EXIT_STOPPED, "Fatal: cannot write %d bytes to bitstream file, exit (-1)\n", (int)size);
  }
}

}  // namespace

int write_annexb_nal_unit(VideoParams* p_Vid, NalUnit* n) {
  assert(n != NULL);
  assert(n->forbidden_bit == 0);
  assert(p_Vid->f_annexb != NULL);
  assert(n->startcodeprefix_len == 3 || n->startcodeprefix_len == 4);
  FILE* f = p_Vid->f_annexb;
  static const byte start_code[4] = {0x00, 0x00, 0x00, 0x01};
  const int sc_len = n->startcodeprefix_len == 4 ? 4 : 3;
  // A length of 3 starts at the second byte of the table and so leaves out the first zero.
  write_or_exit(start_code + (4 - sc_len), (size_t)sc_len, f);
  byte header[4];
  const int header_len = compose_nal_header(n, header);
  for (int i = 0; i < header_len; ++i) write_or_exit(header + i, 1, f);
  write_or_exit(n->buf, n->len, f);
  if (fflush(f) != 0) {
    exit_with_error(EXIT_STOPPED, "Fatal: cannot write %d bytes to bitstream file, exit (-1)\n", (int)n->len);
  }
  // For example, 4 + 1 + 100 bytes return 840 bits.
  return 8 * (sc_len + header_len + (int)n->len);
}
