/*
 * Reads Exp-Golomb and fixed-length codes from a NAL unit payload addressed by bit position.
 * load_rbsp fills the buffer, pads it with zeros and resets the position; the readers then take
 * codes at bit_pos and advance it only on success. The two low-level readers keep no state and
 * return the code length or -1, and the mapping functions turn a length and its info bits into a
 * value. Readers that return the value itself give 0 on failure, while those that fill a
 * SyntaxElementData return -1.
 */
#include "vlc.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "nalu.h"
#include "vlc_tables.h"
#include "exit_codes.h"

namespace {

constexpr int MAX_PREFIX_ZEROS = 31;  // a prefix of 32 zeros has no 32-bit code number

// Bits count from the most significant end: position 10 is byte 1, shifted right by 7 - 2 = 5.
// There is no bounds check, so callers test the position first.
inline int bit_at(const byte* buffer, int64_t pos) {
  return (buffer[pos >> 3] >> (7 - (pos & 7))) & 1;
}

// The 64 bits of the eight bytes at p, the first byte most significant.
inline uint64_t load64_be(const byte* p) {
  return ((uint64_t)p[0] << 56) | ((uint64_t)p[1] << 48) | ((uint64_t)p[2] << 40) |
         ((uint64_t)p[3] << 32) | ((uint64_t)p[4] << 24) | ((uint64_t)p[5] << 16) |
         ((uint64_t)p[6] << 8) | (uint64_t)p[7];
}

// The statistic is skipped while no decoder exists, so the readers also work without one.
inline void add_used_bits(int n) {
  if (p_Dec) p_Dec->used_bits += n;
}

// len is 2 * zeros + 1, so len >> 1 recovers the prefix length. The code 00110 has len 5 and info
// 2, giving 4 + 2 - 1 = 5. A prefix of 31 zeros reaches 2^32 - 2, hence the 64-bit result.
inline int64_t code_number(int len, int info) {
  return ((int64_t)1 << (len >> 1)) + info - 1;
}

// The range check guards the table lookup, which relies on fatal_error not returning.
void map_cbp(const uint8_t* table, int rows, int len, int info, int* value1) {
  const int64_t code = code_number(len, info);
  if (code < 0 || code >= rows) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "coded_block_pattern: code number %lld out of range", (long long)code);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  *value1 = table[code];
}

}  // namespace

// Returns the whole code length, or -1 when the code is cut off or its prefix is too long. *info
// is written only on success.
int read_exp_golomb_code(const byte* buffer, int totbitoffset, int* info, int bytecount) {
  if (totbitoffset < 0 || bytecount <= 0) return -1;
  const int64_t end = (int64_t)bytecount * 8;
  // Codes of up to 57 bits from one window of eight bytes inside the data.
  const int64_t at = totbitoffset >> 3;
  // Shifting out up to 7 bits already consumed leaves at least 57 valid bits, just enough for 28
  // zeros, the marker bit and 28 info bits.
  if (at + 8 <= bytecount) {
    const uint64_t w = load64_be(buffer + at) << (totbitoffset & 7);
    // __builtin_clzll is undefined for 0, so an empty window counts as 64 zeros and goes to the
    // slow path.
    const int zeros = w ? __builtin_clzll(w) : 64;
    // For a window starting 00110, zeros is 2; shifting left by 3 drops prefix and marker, and
    // shifting right by 62 leaves info 2. Zero prefix bits are handled apart because a shift by 64
    // is undefined.
    if (zeros <= 28) {
      *info = zeros ? (int)((w << (zeros + 1)) >> (64 - zeros)) : 0;
      return 2 * zeros + 1;
    }
  }
  // Bit by bit for codes near the end of the data, where eight bytes cannot be loaded, and for
  // prefixes longer than 28 zeros.
  int64_t pos = totbitoffset;
  int zeros = 0;
  for (;;) {
    if (pos >= end) return -1;
    if (bit_at(buffer, pos)) break;
    if (++zeros > MAX_PREFIX_ZEROS) return -1;
    ++pos;
  }
  // The last info bit must lie in the data.
  if (pos + zeros >= end) return -1;
  int inf = 0;
  for (int i = 1; i <= zeros; ++i) inf = (inf << 1) | bit_at(buffer, pos + i);
  *info = inf;
  return 2 * zeros + 1;
}

// The bound is in bits here, whereas read_exp_golomb_code takes bytes. Asking for 0 bits succeeds
// with value 0; a refused read leaves *info alone.
int read_bits_at(const byte* buffer, int totbitoffset, int* info, int bitcount, int numbits) {
  if (totbitoffset < 0 || numbits < 0 || numbits > 32) return -1;
  if ((int64_t)totbitoffset + numbits > bitcount) return -1;
  // Up to 32 bits from one window of eight bytes inside the first bitcount bits.
  const int64_t at = totbitoffset >> 3;
  // 0 bits must avoid this path, since it would shift by 64. bitcount / 8 rounds down, so the
  // window covers only whole bytes within the bound.
  if (numbits > 0 && at + 8 <= bitcount / 8) {
    const uint64_t w = load64_be(buffer + at) << (totbitoffset & 7);
    *info = (int)(uint32_t)(w >> (64 - numbits));
    return numbits;
  }
  uint32_t v = 0;
  for (int i = 0; i < numbits; ++i) v = (v << 1) | (uint32_t)bit_at(buffer, (int64_t)totbitoffset + i);
  *info = (int)v;
  return numbits;
}

// With numbits 32, a value of all ones also comes back as -1 and cannot be told from a failure.
int peek_bits_at(const byte* buffer, int totbitoffset, int bitcount, int numbits) {
  int value = 0;
  if (read_bits_at(buffer, totbitoffset, &value, bitcount, numbits) < 0) return -1;
  return value;
}

// bytecount must end at the byte that holds the stop bit; any position in an earlier byte
// therefore has data ahead. With a last byte of 10100000, bit 0 still has a set bit after it and
// gives 1, while bit 2 is the stop bit itself and gives 0.
int has_more_rbsp_data(const byte* buffer, int totbitoffset, int bytecount) {
  if (bytecount <= 0 || totbitoffset < 0) return 0;
  const int byteoffset = totbitoffset >> 3;
  if (byteoffset < bytecount - 1) return 1;
  if (byteoffset > bytecount - 1) return 0;  // past the last byte: nothing left
  const int bitoffset = 7 - (totbitoffset & 7);
  const int rest = buffer[byteoffset] & ((1 << (bitoffset + 1)) - 1);  // bits from the position on
  if (rest == 0) return 0;                     // already past the stop bit
  if (((rest >> bitoffset) & 1) == 0) return 1;  // the stop bit is still ahead
  // The bit at the position is set: it is the stop bit unless a later bit is set.
  return (rest & ((1 << bitoffset) - 1)) != 0;
}

// ---------------------------------------------------------------- element readers

int read_ue_element(const char*, Bitstream* bitstream) {
  int info = 0;
  const int len = read_exp_golomb_code(bitstream->streamBuffer, bitstream->bit_pos, &info,
                                       bitstream->length);
  // A failed read gives 0 without moving the position, which the caller cannot tell from a coded
  // 0.
  if (len < 0) return 0;
  bitstream->bit_pos += len;
  add_used_bits(len);
  int value = 0, unused = 0;
  map_ue(len, info, &value, &unused);
  return value;
}

int read_se_element(const char*, Bitstream* bitstream) {
  int info = 0;
  const int len = read_exp_golomb_code(bitstream->streamBuffer, bitstream->bit_pos, &info,
                                       bitstream->length);
  if (len < 0) return 0;
  bitstream->bit_pos += len;
  add_used_bits(len);
  int value = 0, unused = 0;
  map_se(len, info, &value, &unused);
  return value;
}

int read_bits_element(int numbits, const char*, Bitstream* bitstream) {
  int value = 0;
  // The bound lets a read run up to 7 bits past the data into the zero padding. With length 10 it
  // is 87: 8 bits at position 79 are accepted, at position 80 refused.
  const int bound = bitstream->length * 8 + 7;
  if (read_bits_at(bitstream->streamBuffer, bitstream->bit_pos, &value, bound, numbits) < 0)
    return 0;
  bitstream->bit_pos += numbits;
  add_used_bits(numbits);
  return value;
}

int read_signed_bits_element(int numbits, const char* name, Bitstream* bitstream) {
  const int value = read_bits_element(numbits, name, bitstream);
  if (numbits <= 0 || numbits >= 32) return value;
  // Flipping the sign bit and subtracting it extends the sign: 4 bits 1101 are 13, 13 ^ 8 = 5, and
  // 5 - 8 = -3. A 32-bit value already fills the int and returns earlier.
  const uint32_t sign = 1u << (numbits - 1);
  const uint32_t v = (uint32_t)value;
  return (int)((v ^ sign) - sign);
}

int read_flag_element(const char* name, Bitstream* bitstream) {
  return read_bits_element(1, name, bitstream);
}

// ---------------------------------------------------------------- SyntaxElementData readers

int readVlcElement_CAVLC(SyntaxElementData* sym, Bitstream* currStream) {
  // element_mapping must be set before the call. On failure len is left at -1 and the mapping is
  // not run.
  sym->len = read_exp_golomb_code(currStream->streamBuffer, currStream->bit_pos, &sym->inf,
                                  currStream->length);
  if (sym->len < 0) return -1;
  currStream->bit_pos += sym->len;
  add_used_bits(sym->len);
  sym->element_mapping(sym->len, sym->inf, &sym->value1, &sym->value2);
  return 1;
}

int readPartitionElement_CAVLC(Macroblock*, SyntaxElementData* sym, SliceDataPartition* dP) {
  return readVlcElement_CAVLC(sym, dP->bitstream);
}

int readFixedLength_CAVLC(SyntaxElementData* sym, Bitstream* currStream) {
  // Here sym->len is an input, the number of bits to read, unlike in the Exp-Golomb reader, which
  // overwrites it.
  const int bound = currStream->length * 8 + 7;
  if (read_bits_at(currStream->streamBuffer, currStream->bit_pos, &sym->inf, bound, sym->len) < 0)
    return -1;
  sym->value1 = sym->inf;
  currStream->bit_pos += sym->len;
  add_used_bits(sym->len);
  return 1;
}

// A first bit of 1 means the predicted mode is used and is reported as -1. Otherwise three more
// bits carry the mode: 0101 gives value1 5 and len 4.
int readIntraNxNPredMode_CAVLC(SyntaxElementData* sym, Bitstream* currStream) {
  const int pos = currStream->bit_pos;
  const int byteoffset = pos >> 3;
  const int within = pos >= 0 && byteoffset < currStream->length;
  const int bit = within ? bit_at(currStream->streamBuffer, pos) : 0;
  if (bit) {
    sym->len = 1;
    sym->value1 = -1;
  } else if (within) {
    // The three mode bits may reach into the zero padding after the data.
    int inf = 0;
    for (int i = 1; i <= 3; ++i) inf = (inf << 1) | bit_at(currStream->streamBuffer, (int64_t)pos + i);
    sym->inf = inf;
    sym->value1 = inf;
    sym->len = 4;
  } else {
    sym->len = -1;
    return -1;
  }
  currStream->bit_pos += sym->len;
  add_used_bits(sym->len);
  return 1;
}

int readEndOfSlice_CAVLC(Slice* currSlice, int) {
  // The end is judged in the partition that carries macroblock types, since with data partitioning
  // each partition has its own bitstream and position.
  const int dp = partition_of_element[currSlice->data_partition_mode ? 1 : 0][SE_MBTYPE];
  const Bitstream* bs = currSlice->partArr[dp].bitstream;
  return has_more_rbsp_data(bs->streamBuffer, bs->bit_pos, bs->length) == 0;
}

// ---------------------------------------------------------------- mappings

void map_ue(int len, int info, int* value1, int*) {
  const int64_t code = code_number(len, info);
  *value1 = code > INT_MAX ? INT_MAX : (int)code;  // out of range of every element
}

void map_se(int len, int info, int* value1, int*) {
  const int64_t code = code_number(len, info);
  // Codes alternate in sign: 1, 2, 3, 4 become 1, -1, 2, -2, and 0 stays 0.
  const int64_t n = (code + 1) / 2;  // at most 2^31 - 1 for a 31-zero prefix
  *value1 = (int)((code & 1) ? n : -n);
}

void map_cbp_intra_with_chroma(int len, int info, int* value1, int*) {
  // 48 codes cover 16 luma patterns times 3 chroma states; the luma-only mappings below need just
  // the 16.
  map_cbp(cbp_pattern_of_code_num_420_422[CBP_INTRA], 48, len, info, value1);
}
void map_cbp_inter_with_chroma(int len, int info, int* value1, int*) {
  map_cbp(cbp_pattern_of_code_num_420_422[CBP_INTER], 48, len, info, value1);
}
void map_cbp_intra_luma_only(int len, int info, int* value1, int*) {
  map_cbp(cbp_pattern_of_code_num_400_444[CBP_INTRA], 16, len, info, value1);
}
void map_cbp_inter_luma_only(int len, int info, int* value1, int*) {
  map_cbp(cbp_pattern_of_code_num_400_444[CBP_INTER], 16, len, info, value1);
}

void load_rbsp(Bitstream* bitstream, const byte* rbsp, int count) {
  if (count < 0) count = 0;
  // A nonzero buffer_size marks a buffer that can grow, up to MAX_NAL_UNIT_SIZE. Zero means a
  // fixed buffer, which must hold MAX_CODED_FRAME_SIZE bytes. The padding has to fit within either
  // limit.
  const int limit = bitstream->buffer_size ? MAX_NAL_UNIT_SIZE : MAX_CODED_FRAME_SIZE;
  if (count > limit - RBSP_PADDING) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "load_rbsp: RBSP of %d bytes exceeds the stream buffer", count);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  if (bitstream->buffer_size && count + RBSP_PADDING > bitstream->buffer_size)
    grow_unit_buffer(&bitstream->streamBuffer, &bitstream->buffer_size, count + RBSP_PADDING);
  // memmove allows rbsp to overlap the stream buffer.
  if (count) memmove(bitstream->streamBuffer, rbsp, (size_t)count);
  // The padding goes in after the copy and before any reading, so reads slightly past the data see
  // zeros instead of leftovers from a previous unit.
  memset(bitstream->streamBuffer + count, 0, RBSP_PADDING);
  // The readers treat this length as the end of the data, and has_more_rbsp_data needs it to end
  // at the stop bit's byte, not at count.
  bitstream->length = find_rbsp_stop_bit(bitstream->streamBuffer, count);
  bitstream->rbsp_bytes = bitstream->length;
  bitstream->byte_pos = 0;
  bitstream->bit_pos = 0;
  bitstream->error_flag = 0;
}
