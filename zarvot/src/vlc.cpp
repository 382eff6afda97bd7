/*
 * Packs fixed-length, Exp-Golomb and CAVLC codes into a Bitstream, most significant bit first. A
 * writer turns the values of a syntax element into a length and a code, by arithmetic or from a
 * table, and hands them to put_bits, directly or through put_bits_wide. Completed bytes go to the
 * buffer, while the unfinished tail waits in current_byte with its room in free_bits. The residual
 * table writers read the element's length as a table selector and then overwrite it with the code
 * length, so a caller must set it again before reusing the element. The compute_ functions give
 * (length, info) pairs without writing. An impossible table entry or a full buffer ends the run.
 */
#include "vlc.h"

#include <bit>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "profiles.h"
#include "syntax_element_classes.h"
#include "vlc_tables.h"
#include "exit_codes.h"

namespace {

[[noreturn]] void bitstream_overflow(const Bitstream* bs) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "Bitstream buffer of %d bytes is too small for the coded data", bs->buffer_size);
  fatal_error(fatal_message_buffer, EXIT_STOPPED);
}

// An entry that no code table holds: message on standard error, exit -1.
[[noreturn]] __attribute__((format(printf, 1, 2))) void invalid_entry(const char* format, ...) {
  // Flushed first so that buffered normal output comes out ahead of the error message.
  fflush(stdout);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  terminate_process(EXIT_STOPPED);
}

// Appends the low n bits of value (0 <= n <= 32).
inline void put_bits(Bitstream* bs, uint32_t value, int n) {
  // free_bits runs from 1 to 8, so 0 to 7 bits are pending, right-aligned in current_byte.
  // Example: with 101 pending, the 7 bits 1100110 give acc 1011100110, full 1 and rest 2; the byte
  // 10111001 is stored and 10 stays pending.
  const int used = 8 - bs->free_bits;
  const int total = used + n;
  // Up to 7 + 32 = 39 bits meet here, which needs 64-bit arithmetic; it also keeps the shift by n
  // = 32 defined. The masks keep surplus high bits of either operand out of the neighbouring code.
  const uint64_t acc = (static_cast<uint64_t>(bs->current_byte & ((1u << used) - 1)) << n) |
                       (value & ((uint64_t{1} << n) - 1));
  const int full = total >> 3;
  const int rest = total & 7;
  if (full > 0) {
    // Tested before the first byte is stored, so a code that does not fit leaves the buffer
    // unchanged. The pending rest takes no room yet.
    if (bs->byte_pos > bs->buffer_size - full) bitstream_overflow(bs);
    byte* out = bs->streamBuffer + bs->byte_pos;
    for (int k = full - 1; k >= 0; --k) *out++ = static_cast<byte>(acc >> (rest + 8 * k));
    bs->byte_pos += full;
  }
  bs->current_byte = static_cast<uint8_t>(acc & ((1u << rest) - 1));
  // When the code ends on a byte boundary this gives 8, not 0; align_bitstream_with_one_bits
  // relies on 8 meaning aligned.
  bs->free_bits = 8 - rest;
}

// Appends the low n bits of code, any n; bits above bit 63 are zero.
inline void put_bits_wide(Bitstream* bs, uint64_t code, int n) {
  // The bits above the last 32 go first, in pieces of at most 32. A 65-bit code is written as 32,
  // 1 and 32 bits.
  while (n > 32) {
    const int k = n - 32 > 32 ? 32 : n - 32;
    const int shift = n - k;
    // Shifting a 64-bit value by 64 or more is undefined, so those leading zeros are supplied
    // explicitly.
    put_bits(bs, shift >= 64 ? 0 : static_cast<uint32_t>(code >> shift), k);
    n -= k;
  }
  if (n > 0) put_bits(bs, static_cast<uint32_t>(code), n);
}

inline void mark_written(const SyntaxElementData* se, Bitstream* bs) {
  if (se->type != SE_HEADER) bs->write_flag = 1;
}

// (length, info) of the Exp-Golomb code of a code number up to 2^32.
inline void ue_code(uint64_t code_num, int* length, int* info) {
  // The sum is 64 bits wide because code_num + 1 can exceed 32 bits. Example: code number 5 gives
  // v = 6 and i = 2, so length 5 and info 2, which put_uvlc writes as 00110.
  const uint64_t v = code_num + 1;
  const int i = std::bit_width(v) - 1;
  *length = 2 * i + 1;
  *info = static_cast<int>(static_cast<uint32_t>(v - (uint64_t{1} << i)));
}

// Maps 0, 1, -1, 2, -2 to 0, 1, 2, 3, 4. The widening matters for the lowest int, whose code
// number is 2^32.
inline uint64_t se_code_num(int value) {
  const int64_t v = value;
  return v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v);
}

// Writes the universal code given by se->length and se->info.
inline void put_uvlc(SyntaxElementData* se, Bitstream* bs) {
  // The length is odd, 2 * half + 1: half zeros, a one, then half info bits. The zeros need no
  // code of their own, since put_bits fills the unused high positions with them.
  const int half = se->length >> 1;
  const uint64_t code =
      (uint64_t{1} << half) | (static_cast<uint32_t>(se->info) & ((uint64_t{1} << half) - 1));
  // Holds the low 32 bits of the code; a 65-bit code has its leading one at bit 32, so the stream
  // is written from code and not from this field.
  se->bit_pattern = static_cast<int32_t>(static_cast<uint32_t>(code));
  if (se->length <= 32)
    put_bits(bs, static_cast<uint32_t>(code), se->length);
  else
    put_bits_wide(bs, code, se->length);
}

inline void put_code(SyntaxElementData* se, Bitstream* bs, int length, uint32_t code) {
  se->length = length;
  se->bit_pattern = static_cast<int32_t>(code);
  put_bits(bs, code, length);
  mark_written(se, bs);
}

inline bool long_level_escape_allowed(int profile_idc) {
  return is_high_class_profile(profile_idc);
}

// The level escape shared by both level writers: level_prefix 15 + i with a
// suffix of 12 + i bits, for the offset value d >= 2048.
inline int put_level_escape(SyntaxElementData* se, Bitstream* bs, int64_t d, int sign,
                            int profile_idc) {
  // Finds the smallest i for which d is below 4096 << i. d = 2048 to 4095 needs no extension, and
  // d = 4096 takes i = 1.
  int i = 0;
  while (d >= (int64_t{4096} << i)) ++i;
  if (i > 0 && !long_level_escape_allowed(profile_idc)) {
    // Returns before any bit is written, so the caller can detect the refusal and the stream is
    // still as it was.
    se->length = LEVEL_CODE_REFUSED;
    return LEVEL_CODE_REFUSED;
  }
  const int64_t base = int64_t{4096} << i;
  // The sum equals 2 * d + sign, and its highest set bit is bit 12 + i. In 28 + 2 * i bits that
  // leaves 15 + i leading zeros, the prefix, and 12 + i suffix bits ending in the sign. For d =
  // 2048 and a positive level the code is 4096 in 28 bits.
  const uint64_t code = static_cast<uint64_t>(base + (2 * d - base) + sign);
  se->length = 28 + 2 * i;
  se->bit_pattern = static_cast<int32_t>(static_cast<uint32_t>(code));
  put_bits_wide(bs, code, se->length);
  mark_written(se, bs);
  return se->length;
}

inline void cbp_code(const uint8_t* code_nums, int count, int cbp, int* length, int* info) {
  // Checked before the lookup, since cbp indexes code_nums directly.
  if (cbp < 0 || cbp >= count) invalid_entry("ERROR: (cbp) not valid: (%d)\n", cbp);
  ue_code(code_nums[cbp], length, info);
}

// Universal-code (length, info) of the pricing value n with the sign s.
inline void level_run_code(int64_t n, int sign, int* length, int* info) {
  // n is a positive even number from the pricing functions, so adding the sign selects the odd
  // neighbour without changing the length. Example: n = 6 gives i = 2, length 5 and info 2, or 3
  // for a negative level.
  int i = std::bit_width(static_cast<uint64_t>(n)) - 1;
  // Caps the length at 33 bits, so larger values of n do not raise the price further.
  if (i > 16) i = 16;
  *length = 2 * i + 1;
  *info = static_cast<int>(n - (int64_t{1} << i) + sign);
}

}  // namespace

// --- Core bit writers ---

void write_code_to_bitstream(SyntaxElementData* se, Bitstream* bs) {
  // The cast to unsigned first keeps a negative bit_pattern from being sign-extended into the
  // positions above bit 31.
  if (se->length > 0) put_bits_wide(bs, static_cast<uint32_t>(se->bit_pattern), se->length);
}

void write_syntax_element_bits(SyntaxElementData* se, Bitstream* bs) {
  write_code_to_bitstream(se, bs);
}

int write_bit_pattern(SyntaxElementData* se, Bitstream* bs) {
  write_code_to_bitstream(se, bs);
  return se->length;
}

void compute_ue_code(int value, int, int* length, int* info) {
  ue_code(static_cast<uint32_t>(value), length, info);
}

// --- Header forms ---

int write_ue_element(const char*, uint32_t value, Bitstream* bs) {
  SyntaxElementData se{};
  ue_code(value, &se.length, &se.info);
  put_uvlc(&se, bs);
  return se.length;
}

int write_se_element(const char*, int value, Bitstream* bs) {
  SyntaxElementData se{};
  ue_code(se_code_num(value), &se.length, &se.info);
  put_uvlc(&se, bs);
  return se.length;
}

int write_flag_element(const char*, int value, Bitstream* bs) {
  put_bits(bs, static_cast<uint32_t>(value) & 1, 1);
  return 1;
}

int write_bits_element(int n, const char*, uint32_t value, Bitstream* bs) {
  put_bits_wide(bs, value, n);
  return n;
}

int write_mapped_uvlc(SyntaxElementData* se, const char*, Bitstream* bs) {
  // The mapping must be set by the caller; it turns the two values into the length and info that
  // put_uvlc reads.
  se->mapping(se->value1, se->value2, &se->length, &se->info);
  put_uvlc(se, bs);
  return se->length;
}

// --- Partition forms ---

void writeUe_CAVLC(SyntaxElementData* se, Bitstream* bs) {
  ue_code(static_cast<uint32_t>(se->value1), &se->length, &se->info);
  put_uvlc(se, bs);
  mark_written(se, bs);
}

void writeSe_CAVLC(SyntaxElementData* se, Bitstream* bs) {
  ue_code(se_code_num(se->value1), &se->length, &se->info);
  put_uvlc(se, bs);
  mark_written(se, bs);
}

int writeFixedLength_CAVLC(SyntaxElementData* se, Bitstream* bs) {
  // A bit count of 0 or less writes nothing, yet the element still counts as written.
  se->bit_pattern = se->value1;
  se->length = se->value2;
  write_code_to_bitstream(se, bs);
  mark_written(se, bs);
  return se->length;
}

void writeFlag_CAVLC(SyntaxElementData* se, Bitstream* bs) {
  se->length = 1;
  se->bit_pattern = se->value1 & 1;
  put_bits(bs, static_cast<uint32_t>(se->bit_pattern), 1);
}

void writeInvertedFlag_CAVLC(SyntaxElementData* se, Bitstream* bs) {
  se->length = 1;
  se->bit_pattern = (se->value1 & 1) ^ 1;
  put_bits(bs, static_cast<uint32_t>(se->bit_pattern), 1);
}

// Records an element that costs no bits but still marks the partition as written to.
void skip_syntax_element(SyntaxElementData* se, Bitstream* bs) {
  se->length = 0;
  mark_written(se, bs);
}

void writeIntraNxNPredMode_CAVLC(SyntaxElementData* se, Bitstream* bs) {
  if (se->value1 == -1) {
    put_code(se, bs, 1, 1);
  } else {
    // The range matters because the top bit of the 4-bit code must be 0: a leading 1 is the
    // complete code of the predicted mode.
    assert(se->value1 >= 0 && se->value1 <= 7);
    put_code(se, bs, 4, static_cast<uint32_t>(se->value1) & 7);
  }
}

void writeCodedBlockPattern_CAVLC(int mb_type, CbpCodeMapFn intra_map, CbpCodeMapFn inter_map,
                                  SyntaxElementData* se, Bitstream* bs) {
  const bool intra = mb_type == 9 || mb_type == 12 || mb_type == 13;
  (intra ? intra_map : inter_map)(se->value1, &se->length, &se->info);
  put_uvlc(se, bs);
  mark_written(se, bs);
}

// --- CAVLC residual ---

int writeCoeffToken_CAVLC(SyntaxElementData* se, Bitstream* bs) {
  const int table = se->length, total = se->value1, ones = se->value2;
  // These ranges protect the table lookup below; more trailing ones than coefficients is
  // impossible.
  if (table < 0 || table > 3 || total < 0 || total > 16 || ones < 0 || ones > 3 || ones > total)
    invalid_entry("ERROR: (numcoeff,trailingones) not valid: vlc=%d (%d, %d)\n", table, total,
                  ones);
  if (table == 3) {
    put_code(se, bs, COEFF_TOKEN_FIXED_LENGTH,
             static_cast<uint32_t>(coeff_token_fixed_code(total, ones)));
  } else {
    const VlcCode c = coeff_token_codes[table][ones][total];
    // Length 0 marks a combination that has no code.
    if (c.length == 0)
      invalid_entry("ERROR: (numcoeff,trailingones) not valid: vlc=%d (%d, %d)\n", table, total,
                    ones);
    put_code(se, bs, c.length, c.code);
  }
  return se->length;
}

int writeCoeffTokenChromaDC_CAVLC(int chroma_format_idc, SyntaxElementData* se, Bitstream* bs) {
  const int total = se->value1, ones = se->value2;
  // Stays at length 0 when the counts are out of range or the format is neither 1 nor 2, so one
  // test below covers both cases.
  VlcCode c{0, 0};
  if (ones >= 0 && ones <= 3 && total >= 0) {
    if (chroma_format_idc == 1 && total <= 4)
      c = coeff_token_chroma_dc_420[ones][total];
    else if (chroma_format_idc == 2 && total <= 8)
      c = coeff_token_chroma_dc_422[ones][total];
  }
  if (c.length == 0)
    invalid_entry("ERROR: (numcoeff,trailingones) not valid: (%d, %d)\n", total, ones);
  put_code(se, bs, c.length, c.code);
  return se->length;
}

int writeTotalZeros_CAVLC(SyntaxElementData* se, Bitstream* bs) {
  const int row = se->length, zeros = se->value1;
  VlcCode c{0, 0};
  if (row >= 0 && row < 15 && zeros >= 0 && zeros < 16) c = total_zeros_codes[row][zeros];
  if (c.length == 0) invalid_entry("ERROR: (TotalZeros) not valid: (%d)\n", zeros);
  put_code(se, bs, c.length, c.code);
  return se->length;
}

int writeTotalZerosChromaDC_CAVLC(int chroma_format_idc, SyntaxElementData* se, Bitstream* bs) {
  const int row = se->length, zeros = se->value1;
  // As for the coefficient token, an unsupported format or an out-of-range index leaves length 0
  // and ends the run.
  VlcCode c{0, 0};
  if (row >= 0 && zeros >= 0) {
    if (chroma_format_idc == 1 && row < 3 && zeros < 4)
      c = total_zeros_chroma_dc_420[row][zeros];
    else if (chroma_format_idc == 2 && row < 7 && zeros < 8)
      c = total_zeros_chroma_dc_422[row][zeros];
  }
  if (c.length == 0) invalid_entry("ERROR: (TotalZeros) not valid: (%d)\n", zeros);
  put_code(se, bs, c.length, c.code);
  return se->length;
}

int writeRunBefore_CAVLC(SyntaxElementData* se, Bitstream* bs) {
  const int row = se->length, run = se->value1;
  VlcCode c{0, 0};
  if (row >= 0 && row < 7 && run >= 0 && run < 15) c = run_before_codes[row][run];
  if (c.length == 0) invalid_entry("ERROR: (run) not valid: (%d)\n", run);
  put_code(se, bs, c.length, c.code);
  return se->length;
}

int writeLevelVlc0_CAVLC(SyntaxElementData* se, Bitstream* bs, int profile_idc) {
  const int64_t level = se->value1;
  assert(level != 0);
  const int sign = level < 0;
  const int64_t mag = sign ? -level : level;
  if (mag < 8) {
    // The code is a single one after zeros: level 1 takes 1 bit, -1 takes 2, 2 takes 3 and -7
    // takes 14.
    put_code(se, bs, static_cast<int>(2 * mag - 1 + sign), 1);
  } else if (mag < 16) {
    // Fourteen zeros, a one and a 4-bit suffix whose last bit is the sign. Level -9 gives 16 + 2 +
    // 1 = 19 in 19 bits.
    put_code(se, bs, 19, static_cast<uint32_t>(16 + 2 * (mag - 8) + sign));
  } else {
    // The offset makes the first magnitude of this range, 16, map to 2048, the lowest value
    // put_level_escape accepts.
    return put_level_escape(se, bs, mag + 2032, sign, profile_idc);
  }
  return se->length;
}

int writeLevelVlcN_CAVLC(SyntaxElementData* se, int n, Bitstream* bs, int profile_idc) {
  assert(n >= 1 && n <= 6);
  const int64_t level = se->value1;
  assert(level != 0);
  const int sign = level < 0;
  const int64_t m = (sign ? -level : level) - 1;
  const int shift = n - 1;
  const int64_t escape = int64_t{15} << shift;
  if (m < escape) {
    // The prefix is m >> shift zeros and a one, followed by n suffix bits with the sign last.
    // Example: n = 3 and level -10 give m = 9, so length 3 + 2 + 1 = 6 and code 8 + 2 + 1 = 11,
    // written 001011.
    const int length = n + static_cast<int>(m >> shift) + 1;
    const uint32_t code =
        static_cast<uint32_t>((1 << n) + 2 * (m & ((int64_t{1} << shift) - 1)) + sign);
    put_code(se, bs, length, code);
    return se->length;
  }
  // The first m that does not fit the regular form becomes 2048, so the escape range starts
  // without a gap.
  return put_level_escape(se, bs, m - escape + 2048, sign, profile_idc);
}

// --- coded_block_pattern maps ---

void compute_cbp_code_intra(int cbp, int* length, int* info) {
  // The 16 patterns of this table cover cbp 0 to 15; the other-format maps accept 0 to 47.
  cbp_code(cbp_code_num_of_pattern_400_444[CBP_INTRA], 16, cbp, length, info);
}

void compute_cbp_code_inter(int cbp, int* length, int* info) {
  cbp_code(cbp_code_num_of_pattern_400_444[CBP_INTER], 16, cbp, length, info);
}

void compute_cbp_code_intra_other_format(int cbp, int* length, int* info) {
  cbp_code(cbp_code_num_of_pattern_420_422[CBP_INTRA], 48, cbp, length, info);
}

void compute_cbp_code_inter_other_format(int cbp, int* length, int* info) {
  cbp_code(cbp_code_num_of_pattern_420_422[CBP_INTER], 48, cbp, length, info);
}

// --- (level, run) pricing ---

void compute_level_run_code_4x4(int level, int run, int* length, int* info) {
  // max_level is the largest magnitude at each run that codes holds, so the zero-filled ends of
  // its rows are not used.
  static const int8_t max_level[16] = {4, 2, 2, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
  static const int8_t codes[4][10] = {
      {1, 3, 5, 9, 11, 13, 21, 23, 25, 27}, {7, 17, 19}, {15}, {29}};
  // run indexes the tables directly, so the caller must keep it in range.
  assert(run >= 0 && run < 16);
  if (level == 0) {
    *length = 1;
    // The one-bit code carries no info bits, and info is left unwritten.
    return;
  }
  const int sign = level < 0;
  const int64_t mag = sign ? -int64_t{level} : int64_t{level};
  // Table values give n up to 30, and the escape starts at 32, so the two ranges do not collide.
  // Level 1 at run 0 gives n = 2, length 3; level 5 at run 0 gives (1 * 16 + 0) * 2 = 32, length
  // 11.
  const int64_t n =
      mag <= max_level[run] ? codes[mag - 1][run] + 1 : ((mag - max_level[run]) * 16 + run) * 2;
  level_run_code(n, sign, length, info);
}

void compute_level_run_code_chroma_dc(int level, int run, int* length, int* info) {
  static const int8_t max_level[4] = {2, 1, 0, 0};
  static const int8_t codes[2][2] = {{1, 5}, {3}};
  assert(run >= 0 && run < 4);
  if (level == 0) {
    *length = 1;
    return;
  }
  const int sign = level < 0;
  const int64_t mag = sign ? -int64_t{level} : int64_t{level};
  // The same scheme with 4 runs: the table gives n = 2, 4 or 6, and the escape starts at 8, for
  // level 3 at run 0.
  const int64_t n =
      mag <= max_level[run] ? codes[mag - 1][run] + 1 : ((mag - max_level[run]) * 4 + run) * 2;
  level_run_code(n, sign, length, info);
}

// --- Other operations ---

int align_bitstream_with_one_bits(int slice_type, Bitstream* bs, int64_t* stuffing_counters) {
  if (bs->free_bits == 8) return 0;
  // Saved first because put_bits resets free_bits to 8. With 3 bits free, 111 is written and 3 is
  // returned.
  const int added = bs->free_bits;
  put_bits(bs, (1u << added) - 1, added);
  if (stuffing_counters != nullptr && slice_type >= 0 && slice_type < 5)
    stuffing_counters[slice_type] += added;
  return added;
}

void clear_mb_nonzero_coeff_counts(int** mb_counts, int chroma_blocks8x8) {
  const size_t row_bytes = static_cast<size_t>(4 + chroma_blocks8x8) * sizeof(int);
  // Cleared row by row through the pointers, so the rows need not be adjacent in memory.
  for (int row = 0; row < 4; ++row) memset(mb_counts[row], 0, row_bytes);
}

void report_unsupported_psip_CAVLC(const char* element) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "The %s of depth prediction needs CABAC entropy coding", element);
  fatal_error(fatal_message_buffer, EXIT_STOPPED);
}
