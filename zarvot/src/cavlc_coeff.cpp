// CAVLC residual_block writing and the nC prediction from neighbouring blocks.
#include <cstdio>

#include "fatal.h"
#include "global.h"
#include "mb_writers.h"
#include "vlc.h"
#include "vlc_tables.h"
#include "exit_codes.h"

namespace {

// Width and height in samples for the neighbour lookup. derive_luma_nc uses it for Cb and Cr as
// well, because luma-like chroma blocks lie in planes of luma size.
constexpr int kLumaSize[2] = {16, 16};

[[noreturn]] void invalid_block_type() {
  fatal_error("writeCoeff4x4_CAVLC: Invalid block type", EXIT_INTERNAL);
}

[[noreturn]] void level_not_codable(int level, int profile_idc) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "writeCoeff4x4_CAVLC: level %d has no code under profile_idc %d", level, profile_idc);
  fatal_error(fatal_message_buffer, EXIT_INTERNAL);
}

// Neighbours of an intra macroblock that are inter count as empty blocks when
// constrained intra prediction meets data partitioning.
inline bool inter_neighbours_count_zero(const Macroblock* mb) {
  const Slice* slice = mb->cur_slice;
  const PicParamSet* pps = mb->p_Vid->active_pps;
  return is_intra_mb_type_code(mb->mb_type) && pps != nullptr && pps->constrained_intra_pred_flag &&
         slice->max_part_nr > 1 && !slice->idr_flag;
}

// Count of a neighbour 4x4 block found by get_neighbour_4x4_position, or -1
// when the block is not available.
inline int neighbour_count(const Macroblock* mb, const NeighbourPosition& pos, int column_base,
                           int row_offset, bool inter_as_zero) {
  // Unavailable has to stay distinct from empty: combine_counts leaves a -1 out of the average but
  // averages a 0 in.
  if (!pos.available) return -1;
  const VideoParams* p_Vid = mb->p_Vid;
  // Blocks of the current macroblock are exempt, since derive_chroma_nc also looks up neighbours
  // that lie inside it.
  if (inter_as_zero && pos.nb_mb_addr != mb->mb_addr && p_Vid->intra_block[pos.nb_mb_addr] == 0)
    return 0;
  return p_Vid->nonzero_counts[pos.nb_mb_addr][column_base + pos.x_in_mb][pos.y_in_mb + row_offset];
}

// The mean is rounded up, so counts 3 and 4 give (3 + 4 + 1) >> 1 = 4. With one side missing the
// other is taken as it is, not halved.
inline int combine_counts(int na, int nb) {
  if (na >= 0 && nb >= 0) return (na + nb + 1) >> 1;
  if (na >= 0) return na;
  if (nb >= 0) return nb;
  return 0;
}

// What a block type selects.
struct BlockSelection {
  int* levels;
  int* runs;
  int max_coeff;
  int se_class;
  int32_t* counter;
  int nc_kind;    // 0 luma-like, 1 chroma AC, 2 chroma DC
  int luma_type;  // luma-like: the plane's type for the nC (0, 3, 8)
  int count_row;  // luma-like: first row of the plane's counts (0, 4, 8)
};

// Turns a block type into its coefficient lists, size, partition class, bit counter and nC rule.
// The pointers lead into the slice and the macroblock, so nothing here is owned, and adding to
// counter changes the macroblock.
BlockSelection select_block(Macroblock* mb, int block_type, int block8x8, int block4x4,
                            bool yuv444) {
  Slice* slice = mb->cur_slice;
  const bool intra = is_intra_mb_type_code(mb->mb_type);
  BlockSelection s{};
  int plane = 0;
  int kind;  // 0 4x4, 1 16x16 DC, 2 16x16 AC
  switch (block_type) {
    case CAVLC_LUMA:
    case CAVLC_CB:
    case CAVLC_CR:
      kind = 0;
      break;
    case CAVLC_LUMA_16DC:
    case CAVLC_CB_16DC:
    case CAVLC_CR_16DC:
      kind = 1;
      break;
    case CAVLC_LUMA_16AC:
    case CAVLC_CB_16AC:
    case CAVLC_CR_16AC:
      kind = 2;
      break;
    case CAVLC_CHROMA_DC: {
      // For chroma DC, block8x8 is the chroma plane, 0 or 1. Entry 0 is the luma DC list, hence
      // the added 1.
      int** pair = slice->dc_coeff_lists[1 + block8x8];
      s.levels = pair[0];
      s.runs = pair[1];
      s.max_coeff = mb->p_Vid->chroma_dc_count;
      s.se_class = intra ? SE_CHR_DC_INTRA : SE_CHR_DC_INTER;
      s.counter = &mb->bits_chroma_coeff;
      s.nc_kind = 2;
      return s;
    }
    case CAVLC_CHROMA_AC: {
      int** pair = slice->coeff_lists[block8x8][block4x4];
      s.levels = pair[0];
      s.runs = pair[1];
      s.max_coeff = 15;
      s.se_class = intra ? SE_CHR_AC_INTRA : SE_CHR_AC_INTER;
      s.counter = &mb->bits_chroma_coeff;
      s.nc_kind = 1;
      return s;
    }
    default:
      invalid_block_type();
  }
  // This holds only while the Cb types are numbered above the luma ones and the Cr types above
  // those. Chroma DC and AC have already returned.
  if (block_type >= CAVLC_CR)
    plane = 2;
  else if (block_type >= CAVLC_CB)
    plane = 1;
  if (plane != 0 && !yuv444) invalid_block_type();

  // Each plane takes four 8x8 entries, so block8x8 3 of plane 2 reads coeff_lists[11].
  int** pair =
      kind == 1 ? slice->dc_coeff_lists[plane] : slice->coeff_lists[4 * plane + block8x8][block4x4];
  s.levels = pair[0];
  s.runs = pair[1];
  // An AC block has 15 positions because its DC coefficient is coded in a block of its own.
  s.max_coeff = kind == 2 ? 15 : 16;
  s.se_class = kind == 0   ? (intra ? SE_LUM_AC_INTRA : SE_LUM_AC_INTER)
               : kind == 1 ? SE_LUM_DC_INTRA
                           : SE_LUM_AC_INTRA;
  s.counter = plane == 0   ? &mb->bits_luma_coeff
              : plane == 1 ? &mb->bits_cb_coeff
                           : &mb->bits_cr_coeff;
  s.nc_kind = 0;
  s.luma_type = plane == 0 ? CAVLC_LUMA : plane == 1 ? CAVLC_CB : CAVLC_CR;
  s.count_row = 4 * plane;
  return s;
}

// Writes one block in bitstream order: coeff_token, trailing signs, levels, total_zeros,
// run_before. The lists run from low to high frequency and are written from the end. An empty
// block still costs its coeff_token.
int write_residual_block(Macroblock* mb, int block_type, int block8x8, int block4x4, int param,
                         bool yuv444) {
  VideoParams* p_Vid = mb->p_Vid;
  const BlockSelection sel = select_block(mb, block_type, block8x8, block4x4, yuv444);
  const int* levels = sel.levels;
  const int* runs = sel.runs;

  // TotalCoeff, TrailingOnes, total_zeros.
  int total = 0, trailing = 0, zeros = 0;
  for (; total < sel.max_coeff && levels[total] != 0; ++total) {
    zeros += runs[total];
    if (levels[total] == 1 || levels[total] == -1) {
      if (trailing < 3) ++trailing;
    } else {
      // A larger level breaks the run, so just the ones at the high-frequency end count. Levels 1,
      // 4, -1, 1 give total 4 and trailing 2.
      trailing = 0;
    }
  }
  const int last = total - 1;

  Bitstream* bs = coeff_partition(mb->cur_slice, sel.se_class)->bitstream;
  SyntaxElementData se{};
  se.type = sel.se_class;
  int bits = 0;

  // coeff_token
  se.value1 = total;
  se.value2 = trailing;
  if (sel.nc_kind == 2) {
    bits += writeCoeffTokenChromaDC_CAVLC(p_Vid->colour_format, &se, bs);
  } else {
    int nc;
    if (sel.nc_kind == 1) {
      // param packs the column above the low four bits: 0x25 means column 2, row 5. Chroma rows
      // start at 4.
      const int i = param >> 4, j = param & 15;
      nc = derive_chroma_nc(mb, i, j);
      p_Vid->nonzero_counts[mb->mb_addr][i][j] = total;
    } else {
      const int x = 2 * (block8x8 & 1) + (block4x4 & 1);
      const int y = 2 * (block8x8 >> 1) + (block4x4 >> 1);
      nc = derive_luma_nc(mb, sel.luma_type, x, y);
      // Blocks coded later read this count as their left or upper neighbour, so an empty block has
      // to store its 0 too.
      p_Vid->nonzero_counts[mb->mb_addr][x][y + sel.count_row] = total;
    }
    se.length = coeff_token_class(nc);
    bits += writeCoeffToken_CAVLC(&se, bs);
  }

  if (total > 0) {
    // Trailing-ones signs, the last coefficient first.
    if (trailing > 0) {
      int code = 0;
      // One bit per sign, 1 for negative. Levels 4, -1, 1 give the bits 0 then 1, written as code
      // 1 with length 2.
      for (int k = last; k > last - trailing; --k) code = (code << 1) | (levels[k] < 0);
      se.value1 = code;
      se.value2 = trailing;
      bits += writeFixedLength_CAVLC(&se, bs);
    }

    // Remaining levels, highest frequency first.
    const int profile_idc = p_Vid->active_sps->profile_idc;
    int suffix_length = initial_level_suffix_length(total, trailing);
    const int first = last - trailing;
    for (int k = first; k >= 0; --k) {
      const int level = levels[k];
      const int magnitude = level < 0 ? -level : level;
      se.value1 = level;
      // With fewer than three trailing ones this level cannot be 1 or -1, so its magnitude goes
      // out one lower: 4 becomes 3 and -2 becomes -1.
      if (k == first && trailing < 3) se.value1 = level < 0 ? level + 1 : level - 1;
      const int len = suffix_length == 0
                          ? writeLevelVlc0_CAVLC(&se, bs, profile_idc)
                          : writeLevelVlcN_CAVLC(&se, suffix_length, bs, profile_idc);
      if (len == LEVEL_CODE_REFUSED) level_not_codable(level, profile_idc);
      bits += len;
      // The suffix length adapts to the true magnitude, not to the lowered value1.
      suffix_length = next_level_suffix_length(suffix_length, magnitude, k == first);
    }

    // total_zeros
    if (total < sel.max_coeff) {
      // A full block has no room for zeros and skips this element. The table index starts at 0 for
      // one coefficient.
      se.value1 = zeros;
      se.length = total - 1;
      bits += sel.nc_kind == 2 ? writeTotalZerosChromaDC_CAVLC(p_Vid->colour_format, &se, bs)
                               : writeTotalZeros_CAVLC(&se, bs);
    }

    // run_before, down to the second coefficient.
    int zeros_left = zeros;
    // Runs 0, 2, 1 make three zeros: the last coefficient writes 1, the second writes 2, then none
    // are left. The first coefficient's run is never written, as it is whatever remains.
    for (int k = last; k > 0 && zeros_left > 0; --k) {
      se.value1 = runs[k];
      // More than six zeros left share one table, so 9 left gives index 6 and 3 left gives index
      // 2.
      se.length = zeros_left - 1 < 6 ? zeros_left - 1 : 6;
      bits += writeRunBefore_CAVLC(&se, bs);
      zeros_left -= runs[k];
    }
  }

  *sel.counter += bits;
  return bits;
}

}  // namespace

// Maps the class through the slice's partition mode and stops the program if the slice lacks that
// partition. The returned pointer belongs to the slice.
SliceDataPartition* coeff_partition(Slice* slice, int se_class) {
  const int partition = syntax_element_partition[slice->partition_mode][se_class];
  if (partition >= slice->max_part_nr) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "Syntax element class %d maps to data partition %d of a slice with %d", se_class,
             partition, slice->max_part_nr);
    fatal_error(fatal_message_buffer, EXIT_INTERNAL);
  }
  return &slice->partArr[partition];
}

int writeCoeff4x4_CAVLC(Macroblock* mb, int block_type, int block8x8, int block4x4, int param) {
  return write_residual_block(mb, block_type, block8x8, block4x4, param, false);
}

int writeCoeff4x4_CAVLC_yuv444(Macroblock* mb, int block_type, int block8x8, int block4x4,
                               int param) {
  return write_residual_block(mb, block_type, block8x8, block4x4, param, true);
}

int derive_luma_nc(Macroblock* mb, int block_type, int block_x, int block_y) {
  int row_offset;
  switch (block_type) {
    case CAVLC_LUMA:
      row_offset = 0;
      break;
    case CAVLC_CB:
      row_offset = 4;
      break;
    case CAVLC_CR:
      row_offset = 8;
      break;
    default:
      invalid_block_type();
  }
  int** counts = mb->p_Vid->nonzero_counts[mb->mb_addr];
  const bool inter_as_zero = inter_neighbours_count_zero(mb);
  int na, nb;
  // Blocks inside the macroblock are always available.
  if (block_x > 0) {
    na = counts[block_x - 1][block_y + row_offset];
  } else {
    NeighbourPosition pos;
    get_neighbour_4x4_position(mb, -1, 4 * block_y, kLumaSize, &pos);
    na = neighbour_count(mb, pos, 0, row_offset, inter_as_zero);
  }
  if (block_y > 0) {
    nb = counts[block_x][block_y - 1 + row_offset];
  } else {
    NeighbourPosition pos;
    get_neighbour_4x4_position(mb, 4 * block_x, -1, kLumaSize, &pos);
    nb = neighbour_count(mb, pos, 0, row_offset, inter_as_zero);
  }
  return combine_counts(na, nb);
}

// Here i is the column over both chroma planes, two columns to a plane, and j the row counted from
// 4.
int derive_chroma_nc(Macroblock* mb, int i, int j) {
  VideoParams* p_Vid = mb->p_Vid;
  if (p_Vid->colour_format == YUV444) return 0;
  const int size[2] = {p_Vid->MbWidthC, p_Vid->MbHeightC};
  const int column_base = i & ~1;
  const bool inter_as_zero = inter_neighbours_count_zero(mb);
  NeighbourPosition a, b;
  // An odd column finds its left neighbour inside the macroblock, at sample 3; an even one looks
  // outside at -1.
  get_neighbour_4x4_position(mb, (i & 1) ? 3 : -1, 4 * (j - 4), size, &a);
  // 4 * j - 17 is the sample row just above the block: -1 for j = 4, and 3 for j = 5.
  get_neighbour_4x4_position(mb, (i & 1) * 4, 4 * j - 17, size, &b);
  const int na = neighbour_count(mb, a, column_base, 4, inter_as_zero);
  const int nb = neighbour_count(mb, b, column_base, 4, inter_as_zero);
  return combine_counts(na, nb);
}
