// The bit buffer every writer of the encoder fills, and the record through
// which one syntax-element value reaches its writer.
#pragma once

#include <cstdint>

#include "zartypes.h"

// One output buffer: a data partition, a coding-state snapshot or an SEI
// message. The owner allocates `streamBuffer` and sets `buffer_size`.
// Bits are written most significant first; a byte is stored in `streamBuffer`
// as soon as its eighth bit arrives, so `byte_pos` counts complete bytes and
// the 8 - `free_bits` bits of the started byte wait right-aligned in
// `current_byte`. Bits written: 8 * byte_pos + 8 - free_bits.
struct Bitstream {
  int32_t buffer_size;    // bytes allocated for streamBuffer
  int32_t byte_pos;       // complete bytes in streamBuffer
  int32_t free_bits;      // free bits of the current byte, 1..8 (8: empty)
  int32_t mark_byte_pos;  // position saved when the current macroblock started
  int32_t mark_free_bits;
  int32_t skip_byte_pos;  // position saved after a pending skip run was written
  int32_t skip_free_bits;
  int32_t write_flag;  // set once macroblock data was written into the partition
  uint8_t current_byte;
  uint8_t mark_byte;
  uint8_t skip_byte;
  byte* streamBuffer;
};

// Turns (value1, value2) into the (length, info) of a universal code.
typedef void (*UvlcMappingFn)(int value1, int value2, int* length, int* info);

struct SyntaxElementData {
  int32_t type;  // syntax-element class; 0 marks a header element
  int32_t value1;
  int32_t value2;
  int32_t length;  // bits of the code after writing; a table selector on entry for some writers
  int32_t info;    // the bits of a universal code below its leading one
  int32_t bit_pattern;  // the bits to write, right-aligned
  int32_t context;      // CABAC context selector
  UvlcMappingFn mapping;
};
