// coded_block_pattern, transform size flag, mb_qp_delta and the coefficient
// levels of a macroblock.
#include "mb_writers.h"

#include "global.h"
#include "vlc.h"

namespace {

// CABAC block categories by plane.
constexpr int kCat16Dc[3] = {0, 10, 16};
constexpr int kCat16Ac[3] = {1, 11, 17};
constexpr int kCat8x8[3] = {2, 12, 18};
constexpr int kCat4x4[3] = {5, 15, 21};
// CAVLC block types by plane.
constexpr int kCavlcLuma[3] = {CAVLC_LUMA, CAVLC_CB, CAVLC_CR};
constexpr int kCavlc16Dc[3] = {CAVLC_LUMA_16DC, CAVLC_CB_16DC, CAVLC_CR_16DC};
constexpr int kCavlc16Ac[3] = {CAVLC_LUMA_16AC, CAVLC_CB_16AC, CAVLC_CR_16AC};

// Any plane other than 0 and 1 gets the Cr counter. The CABAC writers below add to it themselves,
// while the CAVLC residual writer keeps the counters on its own, so the CAVLC paths must not add
// their bits a second time.
inline int32_t* plane_counter(Macroblock* mb, int plane) {
  return plane == 0 ? &mb->bits_luma_coeff : plane == 1 ? &mb->bits_cb_coeff : &mb->bits_cr_coeff;
}

inline bool is_intra_block_mode(int block_mode) { return block_mode == 11 || block_mode == 13; }

// Hands the (level, run) pairs of one list to the CABAC level writer, the
// closing pair included, at most max_pairs pairs. first_class is the class of
// the first pair, next_class that of the others.
int put_pairs_cabac(Macroblock* mb, const int* levels, const int* runs, int max_pairs, int category,
                    int first_class, int next_class) {
  Slice* slice = mb->cur_slice;
  SyntaxElementData se{};
  se.context = category;
  int bits = 0;
  // The closing pair with level 0 is written too, so max_pairs is one more than the number of
  // coefficients. A list of levels 3, -1, 0 takes three calls: the first with first_class, the
  // other two with next_class.
  for (int k = 0; k < max_pairs; ++k) {
    se.type = k == 0 ? first_class : next_class;
    se.value1 = levels[k];
    se.value2 = runs[k];
    // The partition is looked up for each pair, because the first and later pairs may belong to
    // classes that the slice maps to different partitions.
    slice->write_run_level_cabac(mb, &se, coeff_partition(slice, se.type));
    bits += se.length;
    if (levels[k] == 0) break;
  }
  return bits;
}

// Sets the MB's nonzero counts to 0: only those of plane p in jointly coded
// 4:4:4, else all of them.
void clear_plane_counts(Macroblock* mb, int plane) {
  VideoParams* p_Vid = mb->p_Vid;
  int** counts = p_Vid->nonzero_counts[mb->mb_addr];
  // In joint 4:4:4 the planes are written one after another, so clearing everything would erase
  // the counts of planes already written. Plane 2, for example, clears rows 8 to 11 only.
  if (mb->cur_slice->joint_444) {
    for (int x = 0; x < 4; ++x)
      for (int y = 4 * plane; y < 4 * plane + 4; ++y) counts[x][y] = 0;
  } else {
    clear_mb_nonzero_coeff_counts(counts, p_Vid->chroma_blocks8x8);
  }
}

}  // namespace

bool transform_size_flag_follows_cbp(const Macroblock* mb) {
  if (mb->p_Inp->Transform8x8Mode == 0) return false;
  const Slice* slice = mb->cur_slice;
  const int type = mb->mb_type;
  int luma = mb->cbp & 15;
  // Cb and Cr are coded like luma here, so coefficients in either of them make the flag necessary
  // even when the luma pattern is 0.
  if (slice->joint_444) luma |= (slice->plane_cbp[0] | slice->plane_cbp[1]) & 15;

  // A direct macroblock takes part only when direct_8x8_inference_flag keeps its motion blocks
  // from being smaller than 8x8.
  const bool b_direct_8x8 = type == MB_COPY && slice->slice_type == B_SLICE &&
                            mb->p_Vid->active_sps->direct_8x8_inference_flag;
  const bool no_sub8x8 =
      (type >= MB_16x16 && type <= MB_8x16) || b_direct_8x8 || mb->no_sub8x8_partition;
  const bool intra_nxn = type == MB_I4x4 || type == MB_I8x8;
  if (no_sub8x8 && !intra_nxn && luma) return true;

  // Luminance-compensated inter macroblock without luma coefficients.
  if (mb->alc_flag && (mb->cbp & 15) == 0 && type >= MB_16x16 && type <= MB_P8x8) {
    if (type != MB_P8x8) return true;
    // One 8x8 block split into 8x4, 4x8 or 4x4 parts rules out the 8x8 transform for the whole
    // macroblock.
    for (int k = 0; k < 4; ++k)
      if (mb->b8[k].mode >= MB_SUB_8x4 && mb->b8[k].mode <= MB_SUB_4x4) return false;
    return true;
  }
  return false;
}

int write_cbp_and_delta_qp(Macroblock* mb) {
  Slice* slice = mb->cur_slice;
  SyntaxElementData se{};
  int bits = 0;

  const bool intra = is_intra_mb_type_code(mb->mb_type);
  // Intra 16x16 carries its coded block pattern inside mb_type, so neither the pattern nor the
  // transform size flag is written for it.
  if (mb->mb_type != MB_I16x16) {
    se.type = intra ? SE_CBP_INTRA : SE_CBP_INTER;
    se.value1 = mb->cbp;
    slice->write_cbp(mb, &se, coeff_partition(slice, se.type));
    mb->bits_cbp = (uint16_t)(mb->bits_cbp + se.length);
    bits += se.length;

    if (transform_size_flag_follows_cbp(mb)) {
      // Only the value changes; se keeps the class of the pattern, so the flag goes to the same
      // partition.
      se.value1 = mb->luma_transform_size_8x8_flag;
      slice->write_transform_size_flag(mb, &se, coeff_partition(slice, se.type));
      mb->bits_header = (uint16_t)(mb->bits_header + se.length);
      bits += se.length;
    }
  }

  if (mb->cbp != 0 || mb->mb_type == MB_I16x16) {
    // mb_qp_delta lies in [-(26 + QpBdOffsetY / 2), 25 + QpBdOffsetY / 2];
    // the decoder takes the QP modulo 52 + QpBdOffsetY.
    const int offset = mb->p_Vid->QpBdOffsetY;
    const int range = 52 + offset;
    // With an offset of 0, going from QP 50 to 2 gives -48, which is below -26 and becomes 4; the
    // decoder then computes (50 + 4) mod 52 = 2.
    int delta = mb->qp - mb->prev_qp;
    if (delta < -(26 + offset / 2))
      delta += range;
    else if (delta > 25 + offset / 2)
      delta -= range;
    se.type = intra ? SE_DELTA_QUANT_INTRA : SE_DELTA_QUANT_INTER;
    se.value1 = delta;
    slice->write_delta_qp(mb, &se, coeff_partition(slice, se.type));
    mb->bits_delta_qp = (uint16_t)(mb->bits_delta_qp + se.length);
    bits += se.length;
  }
  return bits;
}

// Under CAVLC the transform size plays no part, since the levels of an 8x8 block always lie in
// four 4x4 lists. CABAC with the 8x8 transform has a single list and a writer of its own.
int put_luma8x8_levels(Macroblock* mb, int plane, int block8x8, int block_mode, int transform_8x8) {
  Slice* slice = mb->cur_slice;
  int bits = 0;
  if (slice->symbol_mode) {
    const int intra = is_intra_block_mode(block_mode);
    if (transform_8x8) return put_block8x8_levels_cabac(mb, plane, block8x8, intra);
    for (int k = 0; k < 4; ++k) bits += put_block4x4_levels_cabac(mb, plane, block8x8, k, intra);
  } else {
    for (int k = 0; k < 4; ++k)
      bits += slice->write_coeff_4x4_cavlc(mb, kCavlcLuma[plane], block8x8, k, 0);
  }
  return bits;
}

int put_mb_luma_levels_cavlc(Macroblock* mb, int plane) {
  Slice* slice = mb->cur_slice;
  int bits = 0;
  // Blocks whose pattern bit is 0 are skipped below and store no count, so the counts must be 0
  // beforehand or later blocks would predict nC from stale values.
  clear_plane_counts(mb, plane);
  if (mb->mb_type == MB_I16x16) {
    // The DC list is written whatever the pattern says; the AC lists follow for all sixteen blocks
    // or for none.
    bits += slice->write_coeff_4x4_cavlc(mb, kCavlc16Dc[plane], 0, 0, 0);
    if (mb->cbp & 15)
      for (int b8 = 0; b8 < 4; ++b8)
        for (int b4 = 0; b4 < 4; ++b4)
          bits += slice->write_coeff_4x4_cavlc(mb, kCavlc16Ac[plane], b8, b4, 0);
    return bits;
  }
  for (int b8 = 0; b8 < 4; ++b8)
    if ((mb->cbp >> b8) & 1)
      bits += put_luma8x8_levels(mb, plane, b8, mb->b8[b8].mode, mb->luma_transform_size_8x8_flag);
  return bits;
}

int put_mb_luma_levels_cabac(Macroblock* mb, int plane) {
  Slice* slice = mb->cur_slice;
  int bits = 0;
  clear_plane_counts(mb, plane);
  if (mb->mb_type == MB_I16x16) {
    mb->intra_block_context = 1;
    // The level writer receives only the macroblock and the element, so the block position and the
    // intra flag travel in macroblock fields and must be set before each list.
    mb->syntax_block_x = mb->syntax_block_y = 0;
    int** dc = slice->dc_coeff_lists[plane];
    int block_bits =
        put_pairs_cabac(mb, dc[0], dc[1], 17, kCat16Dc[plane], SE_LUM_DC_INTRA, SE_LUM_DC_INTRA);
    if (mb->cbp & 15)
      for (int b8 = 0; b8 < 4; ++b8)
        for (int b4 = 0; b4 < 4; ++b4) {
          // Position in samples inside the macroblock: 8x8 block 3 with 4x4 block 2 gives x = 4 *
          // (2 + 0) = 8 and y = 4 * (2 + 1) = 12.
          mb->syntax_block_x = (int16_t)(4 * (2 * (b8 & 1) + (b4 & 1)));
          mb->syntax_block_y = (int16_t)(4 * (2 * (b8 >> 1) + (b4 >> 1)));
          int** ac = slice->coeff_lists[4 * plane + b8][b4];
          // The limit is 15 AC levels and the closing pair, since the DC level of each block has
          // gone into the DC list.
          block_bits += put_pairs_cabac(mb, ac[0], ac[1], 16, kCat16Ac[plane], SE_LUM_AC_INTRA,
                                        SE_LUM_AC_INTRA);
        }
    *plane_counter(mb, plane) += block_bits;
    return block_bits;
  }
  // No counter is updated on this path, because the 4x4 and 8x8 block writers add their bits
  // themselves.
  for (int b8 = 0; b8 < 4; ++b8)
    if ((mb->cbp >> b8) & 1)
      bits += put_luma8x8_levels(mb, plane, b8, mb->b8[b8].mode, mb->luma_transform_size_8x8_flag);
  return bits;
}

int put_block4x4_levels_cabac(Macroblock* mb, int plane, int block8x8, int block4x4, int intra) {
  int** pair = mb->cur_slice->coeff_lists[4 * plane + block8x8][block4x4];
  mb->syntax_block_x = (int16_t)(4 * (2 * (block8x8 & 1) + (block4x4 & 1)));
  mb->syntax_block_y = (int16_t)(4 * (2 * (block8x8 >> 1) + (block4x4 >> 1)));
  mb->intra_block_context = (uint8_t)(intra != 0);
  // The first pair goes out as the DC class and the rest as AC. The limit of 17 leaves room for
  // the closing pair after 16 levels.
  const int bits = put_pairs_cabac(mb, pair[0], pair[1], 17, kCat4x4[plane],
                                   intra ? SE_LUM_DC_INTRA : SE_LUM_DC_INTER,
                                   intra ? SE_LUM_AC_INTRA : SE_LUM_AC_INTER);
  *plane_counter(mb, plane) += bits;
  return bits;
}

int put_block8x8_levels_cabac(Macroblock* mb, int plane, int block8x8, int intra) {
  Slice* slice = mb->cur_slice;
  // With the 8x8 transform all 64 levels share the list in entry 0, hence the limit of 65 pairs
  // further down.
  int** pair = slice->coeff_lists[4 * plane + block8x8][0];
  mb->syntax_block_x = (int16_t)(8 * (block8x8 & 1));
  mb->syntax_block_y = (int16_t)(8 * (block8x8 >> 1));
  mb->intra_block_context = (uint8_t)(intra != 0);
  // In B slices every pair has class SE_BFRAME, intra or not, so the whole list stays in one
  // partition.
  const bool b_slice = slice->slice_type == B_SLICE;
  const int first_class = b_slice ? SE_BFRAME : intra ? SE_LUM_DC_INTRA : SE_LUM_DC_INTER;
  const int next_class = b_slice ? SE_BFRAME : intra ? SE_LUM_AC_INTRA : SE_LUM_AC_INTER;
  const int bits =
      put_pairs_cabac(mb, pair[0], pair[1], 65, kCat8x8[plane], first_class, next_class);
  *plane_counter(mb, plane) += bits;
  return bits;
}

int put_mb_chroma_levels(Macroblock* mb) {
  Slice* slice = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  // The chroma part of the pattern starts at bit 4, so a value up to 15 means no chroma levels at
  // all.
  if (mb->cbp <= 15) return 0;
  // 4:4:4 chroma is coded like luma through the plane writers, and 4:0:0 has no chroma.
  if (p_Vid->colour_format != YUV420 && p_Vid->colour_format != YUV422) return 0;
  const bool intra = is_intra_mb_type_code(mb->mb_type);
  const int blocks8x8 = p_Vid->chroma_blocks8x8;  // 2 or 4
  int bits = 0;

  // DC
  if (slice->symbol_mode) {
    mb->intra_block_context = intra;
    const int category = p_Vid->colour_format == YUV420 ? 6 : 8;
    const int se_class = intra ? SE_CHR_DC_INTRA : SE_CHR_DC_INTER;
    for (int uv = 0; uv < 2; ++uv) {
      // The component goes through p_Vid because the element has no place for it; it must be set
      // before the levels of that component are written.
      p_Vid->current_chroma_component = uv;
      int** dc = slice->dc_coeff_lists[1 + uv];
      const int dc_bits = put_pairs_cabac(mb, dc[0], dc[1], p_Vid->chroma_dc_count + 1, category,
                                          se_class, se_class);
      mb->bits_chroma_coeff += dc_bits;
      bits += dc_bits;
    }
  } else {
    for (int uv = 0; uv < 2; ++uv)
      bits += slice->write_coeff_4x4_cavlc(mb, CAVLC_CHROMA_DC, uv, 0, 0);
  }

  // AC
  if ((mb->cbp >> 4) != 2) return bits;
  const int per_component = blocks8x8 / 2;
  // The 8x8 blocks are numbered Cb first, then Cr. In 4:2:2 each component has two, so block 7 is
  // component 1 with row_base 2; its 4x4 block 3 then lies at column 1, row 3.
  for (int b8 = 4; b8 < 4 + blocks8x8; ++b8) {
    const int uv = (b8 - 4) / per_component;
    const int row_base = 2 * ((b8 - 4) % per_component);
    for (int b4 = 0; b4 < 4; ++b4) {
      const int column = b4 & 1;
      const int row = row_base + (b4 >> 1);
      if (slice->symbol_mode) {
        p_Vid->current_chroma_component = uv;
        mb->syntax_block_x = (int16_t)(4 * column);
        mb->syntax_block_y = (int16_t)(4 * row);
        int** ac = slice->coeff_lists[b8][b4];
        const int se_class = intra ? SE_CHR_AC_INTRA : SE_CHR_AC_INTER;
        const int ac_bits = put_pairs_cabac(mb, ac[0], ac[1], 16, 7, se_class, se_class);
        mb->bits_chroma_coeff += ac_bits;
        bits += ac_bits;
      } else {
        // Packs component, column and row for the nC lookup: component 1, column 1, row 3 gives 16
        // * 3 + 4 + 3 = 55.
        const int identifier = 16 * (2 * uv + column) + 4 + row;
        bits += slice->write_coeff_4x4_cavlc(mb, CAVLC_CHROMA_AC, b8, b4, identifier);
      }
    }
  }
  return bits;
}
