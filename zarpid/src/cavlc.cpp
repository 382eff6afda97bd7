/*
 * Decodes CAVLC residual blocks: the coefficient token, trailing signs, levels, total zeros and
 * runs, in that order, since each element decides how later ones are read. Code tables become
 * two-level lookups at start-up, indexed by bits peeked from the stream. The block reader works on
 * a local copy of the bit position and writes it back when done. It also stores coefficient counts
 * per macroblock, from which the token table of neighbouring blocks is predicted. The
 * single-element readers share the same templates, while the two mapping functions at the end only
 * turn a code's length and info into level and run.
 */
#include "cavlc.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "fatal.h"
#include "mb_access.h"
#include "vlc.h"
#include "vlc_tables.h"
#include "exit_codes.h"

namespace {

// ---------------------------------------------------------------- bit access
//
// The readers below work on a Bitstream or on a LocalBits copy of its
// position: the block reader keeps the position in a local so that the
// coefficient stores cannot be taken to change it.

struct LocalBits {
  // The member names match those of Bitstream, which lets the templates accept either. The length
  // is in bytes, the position in bits.
  const byte* streamBuffer;
  int length;
  int bit_pos;
};

// 32 bits from bit position pos, most significant first; bytes at or past
// the data length read as zero (they are the RBSP padding).
template <class B>
inline uint32_t peek32(const B* bs, int pos) {
  const int at = pos >> 3;
  const byte* buf = bs->streamBuffer;
  uint64_t w;
  // Loading eight bytes at once is allowed only if all of them lie inside the data.
  if (at + 8 <= bs->length) {
    const byte* p = buf + at;
    w = ((uint64_t)p[0] << 56) | ((uint64_t)p[1] << 48) | ((uint64_t)p[2] << 40) |
        ((uint64_t)p[3] << 32) | ((uint64_t)p[4] << 24) | ((uint64_t)p[5] << 16) |
        ((uint64_t)p[6] << 8) | (uint64_t)p[7];
  } else {
    w = 0;
    // Five bytes are enough: 32 bits that start up to 7 bits into a byte span at most 39.
    for (int k = 0; k < 5; ++k)
      if (at + k < bs->length) w |= (uint64_t)buf[at + k] << (56 - 8 * k);
  }
  // The shift drops the bits before the position. For pos 13 the load starts at byte 1 and 5 bits
  // are dropped.
  return (uint32_t)((w << (pos & 7)) >> 32);
}

// Bits past length x 8 + 7 do not exist: a field that does not fit reads as
// all ones.
template <class B>
inline int64_t bit_bound(const B* bs) {
  return (int64_t)bs->length * 8 + 7;
}

// An n-bit field (0 <= n <= 31) at the position, which then advances by n.
template <class B>
inline int read_field(B* bs, int n) {
  // An empty field must return early, because the shift by 32 - n below would be undefined for n =
  // 0.
  if (n == 0) return 0;
  const int pos = bs->bit_pos;
  bs->bit_pos += n;
  // The position has already advanced by now, so a reader past the end still moves on. With 10
  // bytes the bound is 87: a field ending there is read with zero padding, one ending at 88 gives
  // all ones.
  if (pos + n > bit_bound(bs)) return (int)((1u << n) - 1);
  return (int)(peek32(bs, pos) >> (32 - n));
}

// level_prefix: zeros before the first 1; a bit past the bound counts as 1,
// and at most LEVEL_PREFIX_CAP zeros are taken. Advances past the prefix and
// its end bit.
static_assert(LEVEL_PREFIX_CAP <= 32, "one peek holds the longest prefix");
template <class B>
inline int read_level_prefix(B* bs) {
  const int pos = bs->bit_pos;
  const uint32_t w = peek32(bs, pos);
  // __builtin_clz is undefined for 0, so an all-zero window is counted as 32 zeros before the cap
  // applies.
  int zeros = w ? __builtin_clz(w) : 32;
  if (zeros > LEVEL_PREFIX_CAP) zeros = LEVEL_PREFIX_CAP;
  // Near the end only the bits up to the bound can be zeros, and past it the prefix is 0. The
  // position still moves by at least one bit. For the bits 0001 the result is 3 and the position
  // advances by 4.
  const int64_t left = bit_bound(bs) - pos;
  if (zeros > left) zeros = left > 0 ? (int)left : 0;
  bs->bit_pos = pos + zeros + 1;
  return zeros;
}

// ---------------------------------------------------------------- code lookup

// Two-level lookup of a prefix code by peeked bits: the first `first_bits`
// bits index the first level; longer codes continue in a sub-table.
struct VlcEntry {
  uint8_t len;       // code length; 0: no code, or a sub-table (sub_bits)
  uint8_t sub_bits;  // > 0: value is the offset of a sub-table of 2^sub_bits entries
  uint16_t value;
};

struct VlcLookup {
  // The entries begin with 2^first_bits first-level slots, and sub-tables are appended after them.
  // decode() needs a built table, since a first_bits of 0 would shift by 32.
  int first_bits = 0;
  std::vector<VlcEntry> entries;

  // value and length of the code at the top of w; length 0 when none matches.
  inline int decode(uint32_t w, int* len) const {
    // With first_bits 8 and a sub-table of 4 bits, the top 8 bits of w pick the slot and the next
    // 4 pick the entry counted from the slot's value.
    const VlcEntry* e = &entries[w >> (32 - first_bits)];
    if (e->sub_bits) e = &entries[e->value + ((w << first_bits) >> (32 - e->sub_bits))];
    *len = e->len;
    return e->value;
  }
};

struct CodeSpec {
  VlcCode code;
  uint16_t value;
};

// Expects prefix-free codes: if one code were the start of another, the later write would replace
// entries of the earlier one.
VlcLookup build_lookup(const std::vector<CodeSpec>& codes) {
  // Starting at 1 keeps first_bits above 0 even for an empty list, as decode() requires.
  int max_len = 1;
  for (const CodeSpec& c : codes) max_len = c.code.length > max_len ? c.code.length : max_len;
  VlcLookup t;
  // The first level is held to 256 entries, and only codes longer than 8 bits need a second step.
  t.first_bits = max_len < 8 ? max_len : 8;
  const int fb = t.first_bits;
  t.entries.assign((size_t)1 << fb, VlcEntry{0, 0, 0});
  // Short codes fill every first-level slot they prefix.
  for (const CodeSpec& c : codes) {
    const int len = c.code.length;
    if (len == 0 || len > fb) continue;
    // The code 01 of length 2 in an 8-bit level starts at 64 and fills slots 64 to 127, so that
    // whatever bits follow it, the lookup finds it.
    const int start = c.code.code << (fb - len);
    for (int k = 0; k < (1 << (fb - len)); ++k) t.entries[start + k] = VlcEntry{(uint8_t)len, 0, c.value};
  }
  // Long codes: one sub-table per first-level prefix, as wide as its longest code.
  for (int prefix = 0; prefix < (1 << fb); ++prefix) {
    int sub_bits = 0;
    for (const CodeSpec& c : codes)
      if (c.code.length > fb && (c.code.code >> (c.code.length - fb)) == prefix)
        sub_bits = c.code.length - fb > sub_bits ? c.code.length - fb : sub_bits;
    if (!sub_bits) continue;
    // An offset is kept rather than a pointer, because growing the vector may move its entries. It
    // has to fit the 16-bit value of the slot.
    const size_t offset = t.entries.size();
    t.entries.resize(offset + ((size_t)1 << sub_bits), VlcEntry{0, 0, 0});
    t.entries[prefix] = VlcEntry{0, (uint8_t)sub_bits, (uint16_t)offset};
    for (const CodeSpec& c : codes) {
      const int rest = c.code.length - fb;
      if (rest <= 0 || (c.code.code >> rest) != prefix) continue;
      // The bits after the first-level prefix are aligned to the top of the sub-table index. A
      // code of length 11 has 3 such bits; in a 5-bit sub-table they are shifted left by 2 and the
      // code fills 4 entries.
      const int start = (c.code.code & ((1 << rest) - 1)) << (sub_bits - rest);
      // The entry stores the full code length, including the first-level bits, so that the reader
      // can advance by it directly.
      for (int k = 0; k < (1 << (sub_bits - rest)); ++k)
        t.entries[offset + start + k] = VlcEntry{c.code.length, 0, c.value};
    }
  }
  return t;
}

// coeff_token values: TotalCoeff | TrailingOnes << 5.
template <int COLS>
VlcLookup coeff_token_lookup(const VlcCode (&table)[4][COLS]) {
  // Rows are trailing ones and columns total coefficients; entries of length 0 are not codes.
  // Total 5 with 2 trailing ones is stored as 5 | 2 << 5 = 69, which the readers split with & 31
  // and >> 5.
  std::vector<CodeSpec> codes;
  for (int t1 = 0; t1 < 4; ++t1)
    for (int tc = 0; tc < COLS; ++tc)
      if (table[t1][tc].length) codes.push_back({table[t1][tc], (uint16_t)(tc | t1 << 5)});
  return build_lookup(codes);
}

// The column number is the decoded value, which suits both the total_zeros and the run_before
// tables.
template <int COLS>
VlcLookup row_lookup(const VlcCode (&row)[COLS]) {
  std::vector<CodeSpec> codes;
  for (int v = 0; v < COLS; ++v)
    if (row[v].length) codes.push_back({row[v], (uint16_t)v});
  return build_lookup(codes);
}

// A total_zeros row n serves blocks with n + 1 coefficients; a full block codes no zeros and has
// no row. A run_before row n serves n + 1 zeros left, the last row also every larger number. The
// fourth coeff_token class has a fixed length and needs no lookup.
struct CavlcLookups {
  VlcLookup coeff_token[3];
  VlcLookup coeff_token_cdc[2];  // 4:2:0, 4:2:2
  VlcLookup total_zeros[15];
  VlcLookup total_zeros_cdc420[3];
  VlcLookup total_zeros_cdc422[7];
  VlcLookup run_before[7];

  CavlcLookups() {
    for (int n = 0; n < 3; ++n) coeff_token[n] = coeff_token_lookup(coeff_token_codes[n]);
    coeff_token_cdc[0] = coeff_token_lookup(coeff_token_chroma_dc_420);
    coeff_token_cdc[1] = coeff_token_lookup(coeff_token_chroma_dc_422);
    for (int n = 0; n < 15; ++n) total_zeros[n] = row_lookup(total_zeros_codes[n]);
    for (int n = 0; n < 3; ++n) total_zeros_cdc420[n] = row_lookup(total_zeros_chroma_dc_420[n]);
    for (int n = 0; n < 7; ++n) total_zeros_cdc422[n] = row_lookup(total_zeros_chroma_dc_422[n]);
    for (int n = 0; n < 7; ++n) run_before[n] = row_lookup(run_before_codes[n]);
  }
};

// Built once at start-up from the shared code tables (constant data).
const CavlcLookups lookups;

// Does not return, which is why the readers use their row or value without a further check after
// calling it.
[[noreturn]] void table_miss(const char* message) { exit_with_error(EXIT_STOPPED, "%s", message); }

// Decodes one code of the table at the bit position and advances past it.
template <class B>
inline int decode_code(const VlcLookup& t, B* bs, int* len, const char* miss_message) {
  const int value = t.decode(peek32(bs, bs->bit_pos), len);
  // A length of 0 would leave the position where it is and the value without meaning, so decoding
  // stops here.
  if (*len == 0) table_miss(miss_message);
  bs->bit_pos += *len;
  return value;
}

constexpr const char* MISS_COEFF_TOKEN = "ERROR: failed to find NumCoeff/TrailingOnes\n";
constexpr const char* MISS_COEFF_TOKEN_CDC = "ERROR: failed to find NumCoeff/TrailingOnes ChromaDC\n";
constexpr const char* MISS_TOTAL_ZEROS = "ERROR: failed to find Total Zeros !cdc\n";
constexpr const char* MISS_TOTAL_ZEROS_CDC = "ERROR: failed to find Total Zeros\n";
constexpr const char* MISS_RUN = "ERROR: failed to find Run\n";

// ---------------------------------------------------------------- block types

struct BlockTypeInfo {
  int8_t plane;       // counts plane; -1 none
  int8_t max_coeff;   // -1: chroma_dc_count
  int8_t se_intra;
  int8_t se_inter;
  int8_t nc_plane_type;  // -1 chroma DC table, 7 chroma AC, else predict_nc_luma's plane type
};

// The row number is the block_type argument, so the order must follow the CAVLC block constants.
// Plane 1 is used by both the Cb rows and chroma AC. Rows with 15 coefficients are AC blocks,
// whose DC coefficient is coded elsewhere.
constexpr BlockTypeInfo block_types[11] = {
    {0, 16, SE_LUM_AC_INTRA, SE_LUM_AC_INTER, 0},
    {0, 16, SE_LUM_DC_INTRA, SE_LUM_DC_INTRA, 0},
    {0, 15, SE_LUM_AC_INTRA, SE_LUM_AC_INTRA, 0},
    {1, 16, SE_LUM_AC_INTRA, SE_LUM_AC_INTER, 3},
    {1, 16, SE_LUM_DC_INTRA, SE_LUM_DC_INTRA, 3},
    {1, 15, SE_LUM_AC_INTRA, SE_LUM_AC_INTRA, 3},
    {-1, -1, SE_CHR_DC_INTRA, SE_CHR_DC_INTER, -1},
    {1, 15, SE_CHR_AC_INTRA, SE_CHR_AC_INTER, 7},
    {2, 16, SE_LUM_AC_INTRA, SE_LUM_AC_INTER, 8},
    {2, 16, SE_LUM_DC_INTRA, SE_LUM_DC_INTRA, 8},
    {2, 15, SE_LUM_AC_INTRA, SE_LUM_AC_INTRA, 8},
};

// Adds one neighbour's count to the sum; returns whether it is present.
inline int neighbour_count(const Macroblock* currMB, const NeighbourPosition& pix, int plane,
                           int column_offset, int* sum) {
  if (!pix.available) return 0;
  const Slice* slice = currMB->parent_slice;
  // Returning 1 without adding to the sum matters: the neighbour still counts as present, so the
  // other neighbour's count is halved.
  if (currMB->is_intra_mb && slice->data_partition_mode == 1 &&
      slice->active_pps->constrained_intra_pred_flag && !slice->intra_block[pix.mb_addr])
    return 1;  // an inter neighbour under constrained intra prediction counts as 0
  *sum += currMB->p_Vid->total_coeff_counts[pix.mb_addr][plane][pix.y][pix.x + column_offset];
  return 1;
}

// With both neighbours the result is the rounded mean, so 3 and 4 give (7 + 1) >> 1 = 4. With one
// it is that neighbour's count, with none 0.
inline int combine_nc(int present, int sum) { return present == 2 ? (sum + 1) >> 1 : sum; }

// Ends decoding without returning, so code after a limit check can rely on the value being in
// range.
[[noreturn]] void block_error(const char* what, int value, int limit) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "readCoeff4x4_CAVLC: %s %d exceeds the block's limit of %d", what, value, limit);
  fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
}

}  // namespace

// ---------------------------------------------------------------- nC

// get_neighbour_4x4 as far as the counts use it (availability, address, x
// and y); outside deblocking a sample inside the macroblock is in the
// macroblock itself.
inline void count_neighbour(Macroblock* currMB, int xN, int yN, const int mb_size[2],
                            NeighbourPosition* pix) {
  // Positions go from samples to 4x4 units, so sample (7, 4) is column 1, row 1. Positions outside
  // the macroblock, and any position during deblocking, take the general lookup.
  if (xN >= 0 && yN >= 0 && xN < mb_size[0] && yN < mb_size[1] && currMB->deblock_mode == 0) {
    pix->available = 1;
    pix->mb_addr = currMB->mb_addr;
    pix->x = (int16_t)(xN >> 2);
    pix->y = (int16_t)(yN >> 2);
    return;
  }
  get_neighbour_4x4(currMB, xN, yN, mb_size, pix);
}

// The arguments x and y are luma sample offsets of the block within its macroblock. Any plane type
// other than CAVLC_CB and CAVLC_CR reads the luma counts.
int predict_nc_luma(Macroblock* currMB, int plane_type, int x, int y) {
  const int plane = plane_type == CAVLC_CB ? 1 : plane_type == CAVLC_CR ? 2 : 0;
  const int* mb_size = currMB->p_Vid->mb_size[0];
  NeighbourPosition left, up;
  count_neighbour(currMB, x - 1, y, mb_size, &left);
  count_neighbour(currMB, x, y - 1, mb_size, &up);
  int sum = 0;
  int present = neighbour_count(currMB, left, plane, 0, &sum);
  present += neighbour_count(currMB, up, plane, 0, &sum);
  return combine_nc(present, sum);
}

int predict_nc_chroma(Macroblock* currMB, int i, int y) {
  const int format = currMB->parent_slice->dec_picture->chroma_format_idc;
  // These formats have no subsampled chroma blocks, so there is nothing to predict from.
  if (format == 3 || format == 0) return 0;
  const int* mb_size = currMB->p_Vid->mb_size[1];
  // Both chroma components share counts plane 1, Cb in columns 0 and 1 and Cr in columns 2 and 3.
  // For i = 3 the block starts at sample 4 with column offset 2; its left neighbour at sample 3 is
  // column 0, read as column 2.
  const int x = (i & 1) << 2;
  const int column_offset = 2 * (i >> 1);
  NeighbourPosition left, up;
  count_neighbour(currMB, x - 1, y, mb_size, &left);
  count_neighbour(currMB, x, y - 1, mb_size, &up);
  int sum = 0;
  int present = neighbour_count(currMB, left, 1, column_offset, &sum);
  present += neighbour_count(currMB, up, 1, column_offset, &sum);
  return combine_nc(present, sum);
}

// ---------------------------------------------------------------- element readers

namespace {

// The readers' work, inlined into the block reader.
template <class B>
inline void coeff_token(int table, B* bs, int* total, int* trailing, int* len) {
  if (table == 3) {
    // The upper bits hold the total minus 1 and the lower two the trailing ones. The value 5
    // (000101) means 2 coefficients with 1 trailing one. The value 3 would be 1 coefficient with 3
    // trailing ones, which cannot occur, and stands for an empty block.
    const int v = read_field(bs, COEFF_TOKEN_FIXED_LENGTH);
    *len = COEFF_TOKEN_FIXED_LENGTH;
    if (v == 3) {
      *total = *trailing = 0;
      return;
    }
    *total = (v >> 2) + 1;
    *trailing = v & 3;
    // 000010 and 000111 are not codes: more trailing ones than coefficients.
    if (*trailing > *total) table_miss(MISS_COEFF_TOKEN);
    return;
  }
  if (table < 0 || table > 3) table_miss(MISS_COEFF_TOKEN);
  const int v = decode_code(lookups.coeff_token[table], bs, len, MISS_COEFF_TOKEN);
  *total = v & 31;
  *trailing = v >> 5;
}

template <class B>
inline void coeff_token_chroma_dc(int yuv_format, B* bs, int* total, int* trailing,
                                  int* len) {
  // Only yuv_format 2 selects the 4:2:2 table; any other value uses the 4:2:0 one.
  const VlcLookup& t = lookups.coeff_token_cdc[yuv_format == 2 ? 1 : 0];
  const int v = decode_code(t, bs, len, MISS_COEFF_TOKEN_CDC);
  *total = v & 31;
  *trailing = v >> 5;
}

template <class B>
inline int total_zeros(int row, B* bs, int* len) {
  // The row is the number of coefficients minus 1, so the valid rows cover 1 to 15 coefficients.
  if (row < 0 || row >= 15) table_miss(MISS_TOTAL_ZEROS);
  return decode_code(lookups.total_zeros[row], bs, len, MISS_TOTAL_ZEROS);
}

template <class B>
inline int total_zeros_chroma_dc(int yuv_format, int row, B* bs, int* len) {
  const bool is422 = yuv_format == 2;
  if (row < 0 || row >= (is422 ? 7 : 3)) table_miss(MISS_TOTAL_ZEROS_CDC);
  const VlcLookup& t = is422 ? lookups.total_zeros_cdc422[row] : lookups.total_zeros_cdc420[row];
  return decode_code(t, bs, len, MISS_TOTAL_ZEROS_CDC);
}

template <class B>
inline int run_before(int row, B* bs, int* len) {
  // The caller must already have folded larger numbers of zeros into row 6.
  if (row < 0 || row > 6) table_miss(MISS_RUN);
  return decode_code(lookups.run_before[row], bs, len, MISS_RUN);
}

template <class B>
inline int level_vlc0(B* bs) {
  const int prefix = read_level_prefix(bs);
  int magnitude, negative;
  // Short prefixes carry magnitude and sign together: 2 gives 2, 3 gives -2, and 13 gives -7.
  if (prefix < 14) {
    magnitude = (prefix >> 1) + 1;
    negative = prefix & 1;
  } else if (prefix == 14) {
    // Prefix 14 continues at 8 with three magnitude bits and a sign bit, reaching 15. The suffix
    // 0101 gives -10.
    const int s = read_field(bs, 4);
    magnitude = 8 + ((s >> 1) & 7);
    negative = s & 1;
  } else {
    // prefix - 3 suffix bits; at most 29 under the prefix cap
    const int s = read_field(bs, prefix - 3);
    // The ranges join without a gap: prefix 15 covers 16 to 2063, and prefix 16 starts at 4096 -
    // 2032 = 2064.
    magnitude = (2048 << (prefix - 15)) - 2032 + (s >> 1);
    negative = s & 1;
  }
  return negative ? -magnitude : magnitude;
}

template <class B>
inline int level_vlcn(B* bs, int suffix_length) {
  const int prefix = read_level_prefix(bs);
  int magnitude;
  if (prefix < 15) {
    // Requires suffix_length of at least 1; the sign bit is read separately at the end. With
    // suffix_length 2, prefix 3 and suffix bit 1 the magnitude is 6 + 1 + 1 = 8.
    const int s = read_field(bs, suffix_length - 1);
    magnitude = (prefix << (suffix_length - 1)) + 1 + s;
  } else {
    const int s = read_field(bs, prefix - 4);
    // This continues directly after prefix 14, whose largest magnitude is 15 << (suffix_length -
    // 1). At prefix 15 the constants reduce to that value plus 1, with 11 suffix bits on top.
    magnitude = (1 << (prefix - 4)) + (15 << (suffix_length - 1)) + s - 2047;
  }
  return read_field(bs, 1) ? -magnitude : magnitude;
}

// A level read from one 32-bit window when the whole window lies in the
// data and the prefix is a short one (the common case); else the forms above.
template <class B>
inline int level_code(B* bs, int suffix_length) {
  const int pos = bs->bit_pos;
  // The full window must lie inside the data, because the end-of-data rules are applied only by
  // the slower readers.
  if (pos >= 0 && (int64_t)pos + 32 <= (int64_t)bs->length * 8) {
    const uint32_t w = peek32(bs, pos);
    const int prefix = w ? __builtin_clz(w) : 32;
    if (suffix_length == 0) {
      if (prefix < 14) {
        bs->bit_pos = pos + prefix + 1;
        const int magnitude = (prefix >> 1) + 1;
        return prefix & 1 ? -magnitude : magnitude;
      }
    } else if (prefix < 15) {
      // suffix_length - 1 suffix bits, then the sign bit
      const uint32_t bits = (w << (prefix + 1)) >> (32 - suffix_length);
      bs->bit_pos = pos + prefix + 1 + suffix_length;
      const int magnitude = (prefix << (suffix_length - 1)) + 1 + (int)(bits >> 1);
      return bits & 1 ? -magnitude : magnitude;
    }
  }
  // The position has not moved on this path, so the slower readers start again from the prefix.
  return suffix_length == 0 ? level_vlc0(bs) : level_vlcn(bs, suffix_length);
}

}  // namespace

// value1 carries the table number in and the total out, and value2 receives the trailing ones. The
// table is passed by value, so overwriting value1 does no harm.
int readCoeffToken_CAVLC(SyntaxElementData* se, Bitstream* bs) {
  coeff_token(se->value1, bs, &se->value1, &se->value2, &se->len);
  return 1;
}

int readCoeffTokenChromaDC_CAVLC(VideoParams* p_Vid, SyntaxElementData* se, Bitstream* bs) {
  coeff_token_chroma_dc(p_Vid->yuv_format, bs, &se->value1, &se->value2, &se->len);
  return 1;
}

// value1 holds the row on entry, the number of coefficients minus 1, and the number of zeros on
// return.
int readTotalZeros_CAVLC(SyntaxElementData* se, Bitstream* bs) {
  se->value1 = total_zeros(se->value1, bs, &se->len);
  return 1;
}

int readTotalZerosChromaDC_CAVLC(VideoParams* p_Vid, SyntaxElementData* se, Bitstream* bs) {
  se->value1 = total_zeros_chroma_dc(p_Vid->yuv_format, se->value1, bs, &se->len);
  return 1;
}

// value1 holds the row on entry, the zeros left minus 1 with a maximum of 6, and the run on
// return.
int readRunBefore_CAVLC(SyntaxElementData* se, Bitstream* bs) {
  se->value1 = run_before(se->value1, bs, &se->len);
  return 1;
}

int readLevelVlc0_CAVLC(SyntaxElementData* se, Bitstream* bs) {
  // The level readers report no length, so it is taken from the distance the position moved.
  const int start = bs->bit_pos;
  se->inf = level_vlc0(bs);
  se->len = bs->bit_pos - start;
  return 1;
}

int readLevelVlcN_CAVLC(SyntaxElementData* se, int suffix_length, Bitstream* bs) {
  const int start = bs->bit_pos;
  se->inf = level_vlcn(bs, suffix_length);
  se->len = bs->bit_pos - start;
  return 1;
}

// ---------------------------------------------------------------- one block

void readCoeff4x4_CAVLC(Macroblock* currMB, int block_type, int i, int j, int levarr[16],
                        int runarr[16], int* number_coefficients) {
  if (block_type < 0 || block_type > 10)
    fatal_error("readCoeff4x4_CAVLC: invalid block type", EXIT_INTERNAL);
  const BlockTypeInfo& info = block_types[block_type];
  Slice* slice = currMB->parent_slice;
  VideoParams* p_Vid = currMB->p_Vid;
  const int max_coeff = info.max_coeff < 0 ? p_Vid->chroma_dc_count : info.max_coeff;
  // The syntax element type selects the data partition, and with it the bitstream, that the block
  // is read from.
  const int se_type = currMB->is_intra_mb ? info.se_intra : info.se_inter;
  Bitstream* stream =
      slice->partArr[partition_of_element[slice->data_partition_mode ? 1 : 0][se_type]].bitstream;
  // The copy has to be stored back on every normal return, including the one for an empty block.
  LocalBits local{stream->streamBuffer, stream->length, stream->bit_pos};
  LocalBits* bs = &local;

  byte* count_entry = nullptr;
  if (info.plane >= 0) {
    // Chroma AC blocks arrive with rows j from 4 on, hence j - 4. Chroma DC has no plane and
    // records no count.
    byte(*counts)[4][4] = p_Vid->total_coeff_counts[currMB->mb_addr];
    count_entry = block_type == CAVLC_CHROMA_AC ? &counts[1][j - 4][i] : &counts[info.plane][j][i];
    *count_entry = 0;
  }

  int total, trailing, len;
  if (block_type == CAVLC_CHROMA_DC) {
    coeff_token_chroma_dc(p_Vid->yuv_format, bs, &total, &trailing, &len);
  } else {
    // The row is converted to chroma samples, so j = 5 becomes 4. Prediction reads the counts of
    // the left and upper blocks, which must therefore have been decoded first.
    const int nc = block_type == CAVLC_CHROMA_AC ? predict_nc_chroma(currMB, i, 4 * j - 16)
                                                 : predict_nc_luma(currMB, info.nc_plane_type,
                                                                   4 * i, 4 * j);
    coeff_token(coeff_token_class(nc), bs, &total, &trailing, &len);
  }
  // The token tables allow 16 coefficients even for blocks that hold 15. Checking here keeps the
  // array indices below within the block.
  if (total > max_coeff) block_error("TotalCoeff", total, max_coeff);
  if (count_entry) *count_entry = (byte)total;

  // Index 0 is the lowest-frequency coefficient, and runarr[k] is the number of zeros directly
  // before levarr[k].
  memset(levarr, 0, 16 * sizeof(int));
  memset(runarr, 0, 16 * sizeof(int));
  *number_coefficients = total;
  if (total == 0) {
    // The token of an empty block has still been consumed.
    stream->bit_pos = local.bit_pos;
    return;
  }

  // Trailing ones: the first bit belongs to the highest coefficient.
  if (trailing) {
    // With 5 coefficients, 3 trailing ones and the sign bits 100, levarr[4] is -1 while levarr[3]
    // and levarr[2] are 1.
    const int signs = read_field(bs, trailing);
    for (int t = 0; t < trailing; ++t)
      levarr[total - 1 - t] = (signs >> (trailing - 1 - t)) & 1 ? -1 : 1;
  }

  // Remaining levels, highest first, bounded by the coefficient range.
  const int levels = total - trailing;
  if (levels > 0) {
    const int bit_depth = info.plane > 0 || block_type == CAVLC_CHROMA_DC ? p_Vid->bitdepth_chroma
                                                                          : p_Vid->bitdepth_luma;
    // One sign bit comes on top of these, so 8-bit video allows levels from -32768 to 32767.
    const int range_bits = 7 + (bit_depth > 8 ? bit_depth : 8);
    const int level_max = (1 << range_bits) - 1;
    const int level_min = -(1 << range_bits);
    int suffix_length = initial_level_suffix_length(total, trailing);
    for (int k = levels - 1; k >= 0; --k) {
      int level = level_code(bs, suffix_length);
      const bool first = k == levels - 1;
      // With fewer than 3 trailing ones, the next level cannot be 1 or -1, as it would have been a
      // trailing one itself. It is coded one closer to zero, so a coded 1 means 2 and a coded -1
      // means -2.
      if (first && trailing < 3) level += level > 0 ? 1 : -1;
      level = level > level_max ? level_max : level < level_min ? level_min : level;
      levarr[k] = level;
      const int magnitude = level < 0 ? -level : level;
      // The suffix length adapts to the level just stored, after the correction and the limit, so
      // these steps must come first.
      suffix_length = next_level_suffix_length(suffix_length, magnitude, first);
    }
  }

  int zeros_left = 0;
  // A full block has no room for zeros and no total_zeros code, so reading one would consume bits
  // of the next element.
  if (total < max_coeff) {
    zeros_left = block_type == CAVLC_CHROMA_DC
                     ? total_zeros_chroma_dc(p_Vid->yuv_format, total - 1, bs, &len)
                     : total_zeros(total - 1, bs, &len);
    // Blocks of 15 coefficients use the same tables as those of 16, so a code can ask for one zero
    // too many: with 1 coefficient the limit is 14, but the table reaches 15.
    if (zeros_left > max_coeff - total) block_error("total_zeros", zeros_left, max_coeff - total);
  }

  int k = total - 1;
  if (zeros_left > 0 && k > 0) {
    do {
      // Numbers of zeros from 1 to 6 have their own row and larger ones share row 6, so 10 zeros
      // left use row 6.
      const int run = run_before(zeros_left - 1 < 6 ? zeros_left - 1 : 6, bs, &len);
      // Row 6 does not depend on the exact number of zeros left, so its longer runs can exceed it.
      if (run > zeros_left) block_error("run_before", run, zeros_left);
      runarr[k] = run;
      zeros_left -= run;
      --k;
    } while (zeros_left != 0 && k != 0);
  }
  // The lowest coefficient has no run code and takes what remains. With 3 coefficients, 4 zeros
  // and the runs 1 and 0, runarr[0] becomes 3.
  runarr[k] = zeros_left;
  stream->bit_pos = local.bit_pos;
}

// ---------------------------------------------------------------- level/run mappings

namespace {

// Rows are for code lengths 3, 5, 7 and 9, and each entry is a magnitude and a run. A row uses 1,
// 2, 4 or 8 columns, as many as its info bits can select without the sign.
constexpr int8_t level_run_4x4[4][8][2] = {
    {{1, 0}},
    {{1, 1}, {1, 2}},
    {{2, 0}, {1, 3}, {1, 4}, {1, 5}},
    {{3, 0}, {2, 1}, {2, 2}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {4, 0}},
};
// Indexed by run: the largest magnitude the short codes give for that run, or 0 where they have
// none.
constexpr int8_t escape_base_4x4[16] = {4, 2, 2, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
constexpr int8_t level_run_chroma_dc[2][2][2] = {
    {{1, 0}, {0, 0}},
    {{2, 0}, {1, 1}},
};
constexpr int8_t escape_base_chroma_dc[4] = {2, 1, 0, 0};
// The longest code the Exp-Golomb reader gives (31 prefix zeros).
constexpr int MAX_EXP_GOLOMB_LENGTH = 63;

}  // namespace

void map_level_run_4x4(int len, int info, int* level, int* run) {
  // The limit keeps the shift in the escape branch at 26 or less, so it stays within an int.
  if (len > MAX_EXP_GOLOMB_LENGTH) len = MAX_EXP_GOLOMB_LENGTH;
  if (len <= 1) {
    *level = 0;
    *run = 0;
    return;
  }
  int magnitude;
  if (len <= 9) {
    // Length 5 with info 3 selects row 1, column 1, a magnitude of 1 after 2 zeros; the low bit
    // makes it -1.
    const int row = (len >> 1) - 1;
    const int column = (info >> 1) & 7;
    magnitude = level_run_4x4[row][column][0];
    *run = level_run_4x4[row][column][1];
  } else {
    *run = (info >> 1) & 15;
    // Escapes continue where the table ends. Length 11 with info 2 has run 1, and the magnitude is
    // 2 + 0 + 1 = 3, one more than the table's largest for that run.
    magnitude = escape_base_4x4[*run] + (info >> 5) + (1 << ((len >> 1) - 5));
  }
  *level = (info & 1) ? -magnitude : magnitude;
}

void map_level_run_chroma_dc(int len, int info, int* level, int* run) {
  if (len > MAX_EXP_GOLOMB_LENGTH) len = MAX_EXP_GOLOMB_LENGTH;
  if (len <= 1) {
    *level = 0;
    *run = 0;
    return;
  }
  int magnitude;
  // Only lengths 3 and 5 are in the table. Length 5 with info 2 gives level 1 after 1 zero.
  if (len <= 5) {
    const int row = (len >> 1) - 1;
    const int column = (info >> 1) & 1;
    magnitude = level_run_chroma_dc[row][column][0];
    *run = level_run_chroma_dc[row][column][1];
  } else {
    *run = (info >> 1) & 3;
    // There are two run bits here instead of four, so the magnitude starts at bit 3. Length 7 with
    // info 1 gives run 0 and 2 + 0 + 1 = 3, which the low bit turns into -3.
    magnitude = escape_base_chroma_dc[*run] + (info >> 3) + (1 << ((len >> 1) - 3));
  }
  *level = (info & 1) ? -magnitude : magnitude;
}
