/*
 * Turns one macroblock's residual syntax into coefficients ready for the inverse transforms, with
 * one entry point per chroma format for each of the two entropy coders. Every entry point builds a
 * ResidualContext, reads the coded block pattern and QP, then luma, then whatever chroma the
 * format carries, which is the order of the bitstream. The pattern left in mb->cbp steers all
 * later steps: its low four bits select 8x8 luma blocks and its higher part selects chroma DC and
 * AC. The CAVLC and CABAC paths share the scan tables, value bounds, chroma DC scaling and chroma
 * AC block walk, and differ in how levels and positions are obtained. Only coded coefficients are
 * written, so the work arrays must be zero beforehand.
 */
#include "residual_read.h"

#include <cstring>

#include "cabac.h"
#include "cavlc.h"
#include "macroblock.h"
#include "mb_access.h"
#include "quant_common.h"
#include "recon.h"
#include "scan_tables.h"
#include "transform.h"
#include "vlc.h"

namespace {

// (column, row) of the 4:2:2 chroma DC levels in scan order.
constexpr byte chroma_dc_422_scan[8][2] = {{0, 0}, {0, 1}, {1, 0}, {0, 2},
                                           {0, 3}, {1, 1}, {1, 2}, {1, 3}};

// What one macroblock's residual reading works with.
struct ResidualContext {
  // The context is a per-macroblock snapshot: the pointers refer to decoder state that is not
  // owned here, and the other fields are derived once in make_context.
  Macroblock* mb;
  Slice* slice;
  VideoParams* vid;
  // Each scan entry is (column, row), so the x of a coefficient is entry [0] and its y is entry
  // [1], while the arrays are indexed [y][x].
  const byte (*scan4x4)[2];
  const byte (*scan8x8)[2];
  bool intra;
  // Inclusive bounds of a dequantised value. Plane 0 uses the luma pair; planes 1 and 2 use the
  // chroma pair, also in 4:4:4 where they are otherwise read like luma.
  int coeff_min, coeff_max;  // luma; chroma below
  int chroma_min, chroma_max;
  // 4x4 levels stored as read: lossless macroblocks, and SP/SI blocks, which
  // are reconstructed from their levels in the transform domain.
  bool raw_levels;
};

// P macroblocks of SP slices and SI macroblocks: reconstructed in the
// transform domain.
bool is_sp_block(const Macroblock* mb) {
  // Intra macroblocks of an SP slice take the ordinary path, and in an SI slice only the SI_MB
  // type is special.
  const int type = mb->parent_slice->slice_type;
  return (type == SP_SLICE && !mb->is_intra_mb) || (type == SI_SLICE && mb->mb_type == SI_MB);
}

ResidualContext make_context(Macroblock* mb) {
  ResidualContext c{};
  c.mb = mb;
  c.slice = mb->parent_slice;
  c.vid = mb->p_Vid;
  // Field scan applies to every macroblock of a field picture and to single field macroblocks
  // inside a frame picture, so the choice must be made per macroblock.
  const bool field = c.slice->structure != FRAME || mb->mb_field_decoding_flag;
  c.scan4x4 = field ? field_scan_4x4 : frame_scan_4x4;
  c.scan8x8 = field ? field_scan_8x8 : frame_scan_8x8;
  c.intra = mb->is_intra_mb != 0;
  // Bit depths below 8 count as 8. For 8-bit samples this gives 15 and the range -32768..32767;
  // for 10-bit samples it gives 17 and the range -131072..131071.
  const int luma_bits = 7 + (c.vid->bitdepth_luma > 8 ? c.vid->bitdepth_luma : 8);
  const int chroma_bits = 7 + (c.vid->bitdepth_chroma > 8 ? c.vid->bitdepth_chroma : 8);
  c.coeff_min = -(1 << luma_bits);
  c.coeff_max = (1 << luma_bits) - 1;
  c.chroma_min = -(1 << chroma_bits);
  c.chroma_max = (1 << chroma_bits) - 1;
  c.raw_levels = mb->is_lossless || is_sp_block(mb);
  return c;
}

// Dequantised coefficients beyond the range that a valid stream allows
// cannot occur; damaged data is held at the bounds so that the transforms
// stay in range.
inline int bounded(int64_t v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : (int)v; }

// The round and shift pair depends on the block kind: 8 and 4 for 4x4 blocks, 32 and 6 for 8x8
// blocks and 4:2:2 chroma DC, 0 and 5 for 4:2:0 chroma DC. Clamping happens before the value is
// narrowed to int, so a huge product cannot wrap.
inline int dequant(int level, int d, int qp_per, int round, int shift, int lo, int hi) {
  return bounded(dequantise(level, d, qp_per, round, shift), lo, hi);
}

// The returned row maps a syntax element type to an index into partArr, so the callers need not
// know whether the slice is split into data partitions.
inline const byte* partition_map(const Slice* s) {
  return partition_of_element[s->data_partition_mode ? 1 : 0];
}

// The plane's four counts of 8x8 block b8.
void clear_counts_8x8(Macroblock* mb, int plane, int b8) {
  // CAVLC chooses its coeff_token table from the counts of neighbouring blocks, so an uncoded
  // block must hold zero here or later blocks would be parsed with the wrong table. Counts are
  // indexed [row][column] in 4x4 units: b8 = 3 clears rows 2 and 3 of columns 2 and 3.
  byte(*counts)[4] = mb->p_Vid->total_coeff_counts[mb->mb_addr][plane];
  const int i = 2 * (b8 & 1), j = 2 * (b8 >> 1);
  counts[j][i] = counts[j][i + 1] = counts[j + 1][i] = counts[j + 1][i + 1] = 0;
}

void clear_counts_plane(Macroblock* mb, int plane) {
  memset(mb->p_Vid->total_coeff_counts[mb->mb_addr][plane], 0, sizeof(byte[4][4]));
}

// Runs after mb_qp_delta, because clearing cbp any earlier would change which syntax elements are
// read. A macroblock whose own data arrived can still lose its residual here when a neighbour's
// flag is passed on to it.
void note_lost_partition(ResidualContext& c, bool lost, bool damaged) {
  Macroblock* mb = c.mb;
  if (damaged) mb->mb_error_flag = 1;
  if (lost) mb->lost_partition_flag = 1;
  propagate_lost_partition_flag(mb);
  if (mb->lost_partition_flag) mb->cbp = 0;
}

// The 16 intra 16x16 DC levels of a plane at mb_coeffs[store][4 row][4 column],
// then their transform and scaling unless lossless.
void read_intra16x16_dc(ResidualContext& c, int block_type, int store_plane, int dc_plane) {
  // The two planes differ when colour planes are coded separately: the levels then go to plane 0
  // of the work array while dc_plane names the real colour plane.
  int levels[16], runs[16], count;
  readCoeff4x4_CAVLC(c.mb, block_type, 0, 0, levels, runs, &count);
  int** coeffs = c.slice->mb_coeffs[store_plane];
  // Each run counts the zeros before its level, so runs {0, 2} place the levels at scan positions
  // 0 and 3. Scaling the scan entry by 4 turns a position in the DC matrix into the top left
  // corner of a 4x4 block: entry (1, 2) lands in column 4, row 8.
  int pos = 0;
  for (int k = 0; k < count; ++k) {
    pos += runs[k];
    coeffs[4 * c.scan4x4[pos][1]][4 * c.scan4x4[pos][0]] = levels[k];
    ++pos;
  }
  if (!c.mb->is_lossless) inverse_intra16x16_dc(c.mb, dc_plane);
}

// coded_block_pattern, transform_size_8x8_flag and mb_qp_delta of a
// macroblock that is not intra 16x16; then the macroblock's QPs.
void read_cbp_and_qp(ResidualContext& c) {
  Macroblock* mb = c.mb;
  Slice* s = c.slice;
  const byte* pmap = partition_map(s);
  SyntaxElementData se{};

  // No pattern is parsed for these types and mb->cbp keeps its earlier value; in H.264 the intra
  // 16x16 macroblock type itself conveys the pattern. The QP delta is read even if that pattern is
  // zero, since the DC levels are coded regardless.
  if (mb->mb_type == I16MB || mb->mb_type == PCM_MB) {
    read_delta_qp(&se, mb, pmap, SE_DELTA_QUANT_INTRA);
    // Intra residual travels in partition B, so its absence marks the macroblock both as lost and
    // as damaged.
    if (s->data_partition_mode == 1)
      note_lost_partition(c, s->partition_b_missing, s->partition_b_missing);
    return;
  }

  const bool intra_nxn =
      mb->mb_type == INTRA4x4 || mb->mb_type == SI_MB || mb->mb_type == INTRA8x8;
  // The element type does double duty: it selects the data partition through pmap, and the
  // matching table maps the code number to a pattern, which differs between intra and inter.
  se.type = intra_nxn ? SE_CBP_INTRA : SE_CBP_INTER;
  se.element_mapping = intra_nxn ? s->map_cbp_intra : s->map_cbp_inter;
  se.value1 = 0;
  SliceDataPartition* dp = &s->partArr[pmap[se.type]];
  dp->element_reader(mb, &se, dp);
  // An earlier error mark is dropped only if the partition just read reports no error.
  if (!dp->bitstream->error_flag) mb->mb_error_flag = 0;
  mb->cbp = se.value1;

  const int t = mb->mb_type;
  // Without direct_8x8_inference_flag, direct prediction may use motion per 4x4 block, and an 8x8
  // transform would then straddle prediction edges.
  const bool b_direct = t == SKIP_OR_DIRECT && s->slice_type == B_SLICE &&
                        s->active_sps->direct_8x8_inference_flag;
  // The flag is present only if no partition is smaller than 8x8 and some luma block is coded.
  // With cbp = 16, which is chroma DC alone, nothing is read. When it is absent the field keeps
  // its value, which intra 8x8 macroblocks rely on because their flag comes earlier in the syntax.
  if ((t == INTER16x16 || t == INTER16x8 || t == INTER8x16 || b_direct ||
       mb->NoMbPartLessThan8x8Flag) &&
      t != INTRA8x8 && t != INTRA4x4 && (mb->cbp & 15) != 0 && s->transform_8x8_mode_flag) {
    SyntaxElementData flag{};
    flag.type = SE_CBP_INTER;  // the flag follows the inter coded_block_pattern
    flag.len = 1;
    SliceDataPartition* fdp = &s->partArr[pmap[flag.type]];
    readFixedLength_CAVLC(&flag, fdp->bitstream);
    if (!fdp->bitstream->error_flag) mb->mb_error_flag = 0;
    mb->luma_transform_size_8x8_flag = flag.value1;
  }

  // With an empty pattern the stream holds no mb_qp_delta, so reading one would consume bits of
  // the next element.
  if (mb->cbp != 0) {
    read_delta_qp(&se, mb, pmap, c.intra ? SE_DELTA_QUANT_INTRA : SE_DELTA_QUANT_INTER);
    // A missing partition C costs an inter macroblock its residual but does not mark it as
    // damaged, unlike a missing partition B for intra.
    if (s->data_partition_mode == 1) {
      if (c.intra)
        note_lost_partition(c, s->partition_b_missing, s->partition_b_missing);
      else
        note_lost_partition(c, s->partition_c_missing, false);
    }
  }
}

// The luma coefficients of one plane stored as luma: 8x8 or 4x4 blocks at
// the QP of scaled_qp[qp_plane], with the tables of table_plane.
void read_plane_blocks(ResidualContext& c, int plane, int table_plane, int qp_plane) {
  // qp_plane and table_plane are separate because a separately coded colour plane uses its own
  // scaling tables but the luma QP.
  Macroblock* mb = c.mb;
  Slice* s = c.slice;
  const int qp = mb->scaled_qp[qp_plane];
  const int qp_per = c.vid->qp_per_matrix[qp];
  const int qp_rem = c.vid->qp_rem_matrix[qp];
  if (mb->luma_transform_size_8x8_flag) {
    // The remainder picks the table and qp_per goes along to the reader, which applies it to each
    // level. The 8x8 reader fills mb_residual and the 4x4 reader fills mb_coeffs.
    const int(*d)[8] = c.intra ? s->dequant8x8_intra[table_plane][qp_rem]
                               : s->dequant8x8_inter[table_plane][qp_rem];
    read_luma_coeff_8x8_cavlc(mb, plane, d, qp_per, mb->cbp);
  } else {
    const int(*d)[4] = c.intra ? s->dequant4x4_intra[table_plane][qp_rem]
                               : s->dequant4x4_inter[table_plane][qp_rem];
    read_luma_coeff_4x4_cavlc(mb, plane, d, qp_per, mb->cbp);
  }
}

// Luma: the intra 16x16 DC, then the blocks.
void read_luma(ResidualContext& c) {
  Macroblock* mb = c.mb;
  Slice* s = c.slice;
  // The DC levels precede all other luma blocks in the stream. When the partition is lost they are
  // skipped, and as cbp was zeroed at the same time, the function ends by clearing the counts.
  const int colour_plane = s->colour_plane_id;
  if ((mb->mb_type == I16MB || mb->mb_type == PCM_MB) && !mb->lost_partition_flag)
    read_intra16x16_dc(c, CAVLC_LUMA_INTRA16x16DC, 0, colour_plane);
  set_mb_qp(mb, s->qp);
  if (mb->cbp != 0)
    read_plane_blocks(c, 0, colour_plane, 0);  // each separate plane takes QP'Y
  else
    clear_counts_plane(mb, 0);
}

// Chroma DC of 4:2:0 of one component from its 2x2 levels: transformed and
// scaled unless the macroblock is lossless or an SP/SI block.
void store_chroma_dc_420(ResidualContext& c, int uv, const int dc[4], bool smb) {
  Macroblock* mb = c.mb;
  Slice* s = c.slice;
  int** coeffs = s->mb_coeffs[1 + uv];
  // The levels are in raster order of the four 4x4 blocks: dc[1] belongs to the block at column 4
  // and dc[2] to the block at row 4. They stay untransformed here because lossless blocks have no
  // transform and SP/SI blocks are finished later from their levels.
  if (smb || mb->is_lossless) {
    coeffs[0][0] = dc[0];
    coeffs[0][4] = dc[1];
    coeffs[4][0] = dc[2];
    coeffs[4][4] = dc[3];
    return;
  }
  int f[4];
  hadamard_2x2(dc, f);
  const int qp = mb->scaled_qp[1 + uv];
  const int qp_per = c.vid->qp_per_matrix[qp];
  const int qp_rem = c.vid->qp_rem_matrix[qp];
  // All DC terms share the table entry of position (0, 0), since each is the DC coefficient of its
  // 4x4 block.
  const int d = c.intra ? s->dequant4x4_intra[1 + uv][qp_rem][0][0]
                        : s->dequant4x4_inter[1 + uv][qp_rem][0][0];
  coeffs[0][0] = dequant(f[0], d, qp_per, 0, 5, c.chroma_min, c.chroma_max);
  coeffs[0][4] = dequant(f[1], d, qp_per, 0, 5, c.chroma_min, c.chroma_max);
  coeffs[4][0] = dequant(f[2], d, qp_per, 0, 5, c.chroma_min, c.chroma_max);
  coeffs[4][4] = dequant(f[3], d, qp_per, 0, 5, c.chroma_min, c.chroma_max);
}

// Chroma DC of 4:2:0: the 2x2 levels of each component.
void read_chroma_dc_420(ResidualContext& c, bool smb) {
  Macroblock* mb = c.mb;
  for (int uv = 0; uv < 2; ++uv) {
    int levels[16], runs[16], count;
    int dc[4] = {0, 0, 0, 0};
    mb->chroma_component = uv;
    readCoeff4x4_CAVLC(mb, CAVLC_CHROMA_DC, 0, 0, levels, runs, &count);
    // Starting at -1 and adding run + 1 gives the index of each level: runs {1, 0} yield indices 1
    // and 2. Unvisited entries of dc stay zero.
    int index = -1;
    for (int k = 0; k < count; ++k) {
      index += runs[k] + 1;
      dc[index] = levels[k];
      // A coded DC marks all four blocks of the component, because each receives a DC term: Cb
      // takes bits 16 to 19 and Cr bits 20 to 23.
      mb->coded_block_bits[0] |= (int64_t)0xf << (16 + 4 * uv);
    }
    store_chroma_dc_420(c, uv, dc, smb);
  }
}

// Chroma DC of 4:2:2 of one component from its 4x2 levels, at QP + 3.
void store_chroma_dc_422(ResidualContext& c, int uv, const int (*m)[2]) {
  Macroblock* mb = c.mb;
  Slice* s = c.slice;
  VideoParams* v = c.vid;
  int** coeffs = s->mb_coeffs[1 + uv];
  // Lossless is the only raw case here, as SP and SI slices belong to the Extended profile, which
  // is limited to 4:2:0.
  if (mb->is_lossless) {
    for (int r = 0; r < 4; ++r)
      for (int col = 0; col < 2; ++col) coeffs[4 * r][4 * col] = m[r][col];
    return;
  }
  // The transform takes its input by column and gives its output by row, hence the transposed
  // copy: m[2][1] becomes columns[1][2].
  int columns[2][4], out[4][2];
  for (int r = 0; r < 4; ++r) {
    columns[0][r] = m[r][0];
    columns[1][r] = m[r][1];
  }
  const int* src[2] = {columns[0], columns[1]};
  int* dst[4] = {out[0], out[1], out[2], out[3]};
  inverse_chroma_dc_422(src, dst);
  // The standard scales 4:2:2 chroma DC at a QP three higher than the AC. With qp_chroma 30 and
  // 8-bit samples, where the offset is 0, the lookup uses 33, so both QP tables must extend past
  // the ordinary maximum.
  const int qp = mb->qp_chroma[uv] + 3 + v->QpBdOffsetC;
  const int qp_per = v->qp_per_matrix[qp];
  const int qp_rem = v->qp_rem_matrix[qp];
  const int d = c.intra ? s->dequant4x4_intra[1 + uv][qp_rem][0][0]
                        : s->dequant4x4_inter[1 + uv][qp_rem][0][0];
  for (int r = 0; r < 4; ++r)
    for (int col = 0; col < 2; ++col)
      coeffs[4 * r][4 * col] = dequant(out[r][col], d, qp_per, 32, 6, c.chroma_min, c.chroma_max);
}

// Chroma DC of 4:2:2: 2x4 levels per component.
void read_chroma_dc_422(ResidualContext& c) {
  Macroblock* mb = c.mb;
  for (int uv = 0; uv < 2; ++uv) {
    int levels[16], runs[16], count;
    int m[4][2] = {};  // [row][column]
    mb->chroma_component = uv;
    readCoeff4x4_CAVLC(mb, CAVLC_CHROMA_DC, 0, 0, levels, runs, &count);
    int index = -1;
    for (int k = 0; k < count; ++k) {
      // The scan is specific to the 2x4 shape: index 3 maps to column 0, row 2, so the level goes
      // to m[2][0] and ends up at row 8, column 0 of the component.
      index += runs[k] + 1;
      m[chroma_dc_422_scan[index][1]][chroma_dc_422_scan[index][0]] = levels[k];
      // Eight blocks per component: bits 16 to 23 for Cb and 24 to 31 for Cr. The 64-bit cast
      // matters because the Cr mask reaches the sign bit of an int.
      mb->coded_block_bits[0] |= (int64_t)0xff << (16 + 8 * uv);
    }
    store_chroma_dc_422(c, uv, m);
  }
}

// The chroma AC blocks of 4:2:0 and 4:2:2 in their coding order: read(uv, i,
// j, bit, put) reads block (i, j) (4x4 units of component uv), sets its bit
// of coded_block_bits[0] when coded and calls put(scan position, level) for
// each coefficient, which stores it dequantised.
template <typename ReadBlock>
void read_chroma_ac_blocks(ResidualContext& c, ReadBlock read) {
  Macroblock* mb = c.mb;
  Slice* s = c.slice;
  VideoParams* v = c.vid;
  const int per_component = v->chroma_blocks_per_component;
  // All 8x8 blocks of Cb come before those of Cr. With two per component, b8 = 3 gives uv = 1 and
  // row8 = 1, so its 4x4 blocks lie in rows 2 and 3 and use bits 28 to 31.
  for (int b8 = 0; b8 < v->chroma_blocks_8x8; ++b8) {
    const int uv = b8 > per_component - 1 ? 1 : 0;
    const int row8 = b8 - uv * per_component;
    // QP and table are chosen per component, since Cb and Cr can have different QP offsets and
    // scaling matrices.
    const int qp = mb->scaled_qp[1 + uv];
    const int qp_per = v->qp_per_matrix[qp];
    const int qp_rem = v->qp_rem_matrix[qp];
    const int(*d)[4] = c.intra ? s->dequant4x4_intra[1 + uv][qp_rem] : s->dequant4x4_inter[1 + uv][qp_rem];
    int** coeffs = s->mb_coeffs[1 + uv];
    mb->chroma_component = uv;
    for (int b4 = 0; b4 < 4; ++b4) {
      const int i = b4 & 1, j = 2 * row8 + (b4 >> 1);
      // The callback must pass positions of 1 and above: position 0 already holds the finished DC
      // term, and storing there would overwrite it.
      read(uv, i, j, 16 + 4 * b8 + b4, [&](int p, int level) {
        const int x = c.scan4x4[p][0], y = c.scan4x4[p][1];
        coeffs[4 * j + y][4 * i + x] =
            c.raw_levels ? level
                         : dequant(level, d[y][x], qp_per, 8, 4, c.chroma_min, c.chroma_max);
      });
    }
  }
}

// Chroma AC of 4:2:0 and 4:2:2, block by block in the chroma block order.
void read_chroma_ac(ResidualContext& c) {
  Macroblock* mb = c.mb;
  // The reader's block coordinates place chroma below the four luma rows, with Cb in columns 0 and
  // 1 and Cr in columns 2 and 3. Block (1, 0) of Cr is therefore passed as (3, 4).
  read_chroma_ac_blocks(c, [mb](int uv, int i, int j, int bit, auto put) {
    int levels[16], runs[16], count;
    readCoeff4x4_CAVLC(mb, CAVLC_CHROMA_AC, i + 2 * uv, j + 4, levels, runs, &count);
    if (count > 0) mb->coded_block_bits[0] |= (int64_t)1 << bit;
    // Starting at 0 and adding run + 1 makes a first run of 0 land on scan position 1, just after
    // the DC.
    int pos = 0;
    for (int k = 0; k < count; ++k) {
      pos += runs[k] + 1;
      put(pos, levels[k]);
    }
  });
}

// Chroma of 4:2:0 and 4:2:2 after luma.
void read_chroma(ResidualContext& c, int format) {
  Macroblock* mb = c.mb;
  // The chroma part of the pattern counts in steps of 16: 0 is none, 16 is DC only and 32 is DC
  // with AC. With cbp = 47, all luma blocks, DC and AC are read.
  if (mb->cbp > 15) {
    if (format == 1)
      read_chroma_dc_420(c, is_sp_block(mb));
    else
      read_chroma_dc_422(c);
  }
  if (mb->cbp > 31) {
    read_chroma_ac(c);
  } else {
    // Counts describe AC blocks only, so they are cleared even when DC levels were read, as with
    // cbp = 16.
    clear_counts_plane(mb, 1);
    clear_counts_plane(mb, 2);
  }
}

// The Cb and Cr planes of 4:4:4, each read like luma.
void read_planes_444(ResidualContext& c) {
  Macroblock* mb = c.mb;
  Slice* s = c.slice;
  // Entry 0 is a filler so that the plane number can index the table directly.
  static const int dc_types[3] = {0, CAVLC_CB_INTRA16x16DC, CAVLC_CR_INTRA16x16DC};
  for (int plane = 1; plane < 3; ++plane) {
    if ((mb->mb_type == I16MB || mb->mb_type == PCM_MB) && !mb->lost_partition_flag)
      read_intra16x16_dc(c, dc_types[plane], plane, plane);
    set_mb_qp(mb, s->qp);
    // The low four bits of cbp govern all three planes: an 8x8 block that is coded in luma is
    // parsed in Cb and Cr too.
    if (mb->cbp != 0)
      read_plane_blocks(c, plane, plane, plane);
    else
      clear_counts_plane(mb, plane);
  }
}

}  // namespace

// ---------------------------------------------------------------- block readers

void read_luma_coeff_4x4_cavlc(Macroblock* currMB, int plane, const int (*d)[4], int qp_per,
                               int cbp) {
  Macroblock* mb = currMB;
  Slice* s = mb->parent_slice;
  const ResidualContext c = make_context(mb);
  // For these types the DC term was stored earlier, so each block begins at scan position 1 and
  // holds at most 15 coefficients.
  const bool ac_only = mb->mb_type == I16MB || mb->mb_type == PCM_MB;
  static const int types_4x4[3] = {CAVLC_LUMA, CAVLC_CB, CAVLC_CR};
  static const int types_ac[3] = {CAVLC_LUMA_INTRA16x16AC, CAVLC_CB_INTRA16x16AC,
                                  CAVLC_CR_INTRA16x16AC};
  const int block_type = ac_only ? types_ac[plane] : types_4x4[plane];
  const int start_scan = ac_only ? 1 : 0;
  const int lo = plane == 0 ? c.coeff_min : c.chroma_min;
  const int hi = plane == 0 ? c.coeff_max : c.chroma_max;
  int** coeffs = s->mb_coeffs[plane];

  for (int b8 = 0; b8 < 4; ++b8) {
    // The bit test uses the cbp argument, not the macroblock's field, so the caller decides which
    // blocks are parsed.
    if (!(cbp & (1 << b8))) {
      clear_counts_8x8(mb, plane, b8);
      continue;
    }
    for (int b4 = 0; b4 < 4; ++b4) {
      // Blocks are coded in quadrants, not in raster order: b8 = 1 with b4 = 2 gives i = 2, j = 1.
      const int i = 2 * (b8 & 1) + (b4 & 1), j = 2 * (b8 >> 1) + (b4 >> 1);
      int levels[16], runs[16], count;
      readCoeff4x4_CAVLC(mb, block_type, i, j, levels, runs, &count);
      // The first level with run 0 lands on start_scan. In an AC block, runs {0, 1} give positions
      // 1 and 3.
      int pos = start_scan - 1;
      for (int k = 0; k < count; ++k) {
        pos += runs[k] + 1;
        const int x = c.scan4x4[pos][0], y = c.scan4x4[pos][1];
        // Bits follow raster order, so block (3, 1) sets bit 7. Each plane read like luma has its
        // own word, whereas 4:2:0 and 4:2:2 chroma share word 0 from bit 16 upwards.
        mb->coded_block_bits[plane] |= (int64_t)1 << (4 * j + i);
        coeffs[4 * j + y][4 * i + x] =
            c.raw_levels ? levels[k] : dequant(levels[k], d[y][x], qp_per, 8, 4, lo, hi);
      }
    }
  }
}

void read_luma_coeff_8x8_cavlc(Macroblock* currMB, int plane, const int (*d)[8], int qp_per,
                               int cbp) {
  Macroblock* mb = currMB;
  Slice* s = mb->parent_slice;
  const ResidualContext c = make_context(mb);
  static const int types_4x4[3] = {CAVLC_LUMA, CAVLC_CB, CAVLC_CR};
  const int lo = plane == 0 ? c.coeff_min : c.chroma_min;
  const int hi = plane == 0 ? c.coeff_max : c.chroma_max;
  int** residual = s->mb_residual[plane];

  for (int b8 = 0; b8 < 4; ++b8) {
    if (!(cbp & (1 << b8))) {
      clear_counts_8x8(mb, plane, b8);
      continue;
    }
    const int x0 = 8 * (b8 & 1), y0 = 8 * (b8 >> 1);
    // CAVLC has no 8x8 block type: the 64 coefficients are dealt out in turn over four 4x4 blocks,
    // each with its own count.
    for (int b4 = 0; b4 < 4; ++b4) {
      const int i = 2 * (b8 & 1) + (b4 & 1), j = 2 * (b8 >> 1) + (b4 >> 1);
      int levels[16], runs[16], count;
      readCoeff4x4_CAVLC(mb, types_4x4[plane], i, j, levels, runs, &count);
      int pos = -1;
      for (int k = 0; k < count; ++k) {
        pos += runs[k] + 1;
        // Undoes the interleaving: position 2 of block b4 = 1 is position 9 of the 8x8 scan.
        const int scan = 4 * pos + b4;
        const int x = c.scan8x8[scan][0], y = c.scan8x8[scan][1];
        // 51 is binary 110011, a 2x2 group in the raster of 4x4 blocks, so one coefficient marks
        // the whole 8x8 block. For b8 = 3 the shift is 10, giving bits 10, 11, 14 and 15.
        mb->coded_block_bits[plane] |= (int64_t)51 << (4 * b8 - 2 * (b8 & 1));
        residual[y0 + y][x0 + x] =
            mb->is_lossless ? levels[k] : dequant(levels[k], d[y][x], qp_per, 32, 6, lo, hi);
      }
    }
  }
}

void propagate_lost_partition_flag(Macroblock* currMB) {
  Slice* s = currMB->parent_slice;
  // Under constrained intra prediction an intra macroblock uses no inter neighbours, so a loss in
  // them does not reach it.
  if (currMB->is_intra_mb && s->active_pps->constrained_intra_pred_flag) return;
  VideoParams* v = currMB->p_Vid;
  NeighbourPosition left, up;
  // The left and upper neighbours were decoded earlier and their flags are settled, so a loss can
  // travel on to the right and downwards from one macroblock to the next.
  v->find_neighbour(currMB, -1, 0, v->mb_size[0], &left);
  v->find_neighbour(currMB, 0, -1, v->mb_size[0], &up);
  if (left.available) currMB->lost_partition_flag |= s->mb_data[left.mb_addr].lost_partition_flag;
  if (up.available) currMB->lost_partition_flag |= s->mb_data[up.mb_addr].lost_partition_flag;
}

// ---------------------------------------------------------------- the four readers

namespace {

// The coefficient arrays receive this macroblock's values: they are cleared
// at the next macroblock's start whatever its decoding does.
ResidualContext start_residual(Macroblock* mb) {
  mb->parent_slice->mb_buffers_clean = 0;
  return make_context(mb);
}

}  // namespace

void read_residual_cavlc_400(Macroblock* currMB) {
  ResidualContext c = start_residual(currMB);
  read_cbp_and_qp(c);
  read_luma(c);
}

void read_residual_cavlc_420(Macroblock* currMB) {
  ResidualContext c = start_residual(currMB);
  read_cbp_and_qp(c);
  read_luma(c);
  const int format = c.slice->dec_picture->chroma_format_idc;
  if (format != 1) return;  // 4:4:4 with separate colour planes: luma only
  read_chroma(c, 1);
}

void read_residual_cavlc_422(Macroblock* currMB) {
  ResidualContext c = start_residual(currMB);
  read_cbp_and_qp(c);
  read_luma(c);
  read_chroma(c, 2);
}

void read_residual_cavlc_444(Macroblock* currMB) {
  ResidualContext c = start_residual(currMB);
  read_cbp_and_qp(c);
  read_luma(c);
  read_planes_444(c);
}

// ---------------------------------------------------------------- CABAC

namespace {

// Data partitioning is not combined with CABAC in H.264, so partition 0 holds the whole slice and
// its engine serves every element.
inline ArithDecodingEnvironment* cabac_engine(Slice* s) { return &s->partArr[0].engine; }

// coded_block_pattern, transform_size_8x8_flag and mb_qp_delta of a CABAC
// macroblock (4:2:0 also reads the flag of a luminance-compensated
// macroblock without luma coefficients).
void read_cbp_and_qp_cabac(ResidualContext& c, bool alc_rule) {
  Macroblock* mb = c.mb;
  Slice* s = c.slice;
  const byte* pmap = partition_map(s);
  SyntaxElementData se{};
  // As in the CAVLC reader, the pattern of these types is not parsed here and the QP delta is
  // always present.
  if (mb->mb_type == I16MB || mb->mb_type == PCM_MB) {
    read_delta_qp(&se, mb, pmap, SE_DELTA_QUANT_INTRA);
    return;
  }
  const bool intra_nxn =
      mb->mb_type == INTRA4x4 || mb->mb_type == SI_MB || mb->mb_type == INTRA8x8;
  se.type = intra_nxn ? SE_CBP_INTRA : SE_CBP_INTER;
  readCodedBlockPattern_CABAC(mb, &se, cabac_engine(s));
  mb->mb_error_flag = 0;
  mb->cbp = se.value1;

  const int t = mb->mb_type;
  const bool b_direct = t == SKIP_OR_DIRECT && s->slice_type == B_SLICE &&
                        s->active_sps->direct_8x8_inference_flag;
  bool read_flag = (t == INTER16x16 || t == INTER16x8 || t == INTER8x16 || b_direct ||
                    mb->NoMbPartLessThan8x8Flag) &&
                   t != INTRA8x8 && t != INTRA4x4 && (mb->cbp & 15) != 0 &&
                   s->transform_8x8_mode_flag;
  // Under this rule the flag is also read when no luma block is coded, unless an 8x8 partition is
  // split further. With cbp = 16, alc_flag set and INTER16x16, read_flag changes from false to
  // true.
  if (alc_rule && mb->alc_flag && (mb->cbp & 15) == 0 && s->transform_8x8_mode_flag) {
    bool small = false;
    // The range test relies on the modes from SUB8x4 to SUB4x4 being consecutive values; one such
    // partition is enough to leave the flag out.
    if (t == INTER8x8)
      for (int k = 0; k < 4; ++k) small |= mb->partition_mode[k] >= SUB8x4 && mb->partition_mode[k] <= SUB4x4;
    read_flag = read_flag || !small;
  }
  if (read_flag) {
    SyntaxElementData flag{};
    flag.type = SE_CBP_INTER;
    readTransformSize8x8Flag_CABAC(mb, &flag, cabac_engine(s));
    mb->luma_transform_size_8x8_flag = flag.value1;
  }
  if (mb->cbp != 0)
    read_delta_qp(&se, mb, pmap, c.intra ? SE_DELTA_QUANT_INTRA : SE_DELTA_QUANT_INTER);
}

void read_intra16x16_dc_cabac(ResidualContext& c, int block_type, int store_plane, int dc_plane) {
  // read_block_cabac delivers scan positions instead of runs, so no running sum is needed; n is
  // the number of pairs filled in.
  int pos[16], level[16];
  const int n = read_block_cabac(c.mb, cabac_engine(c.slice), block_type, pos, level);
  int** coeffs = c.slice->mb_coeffs[store_plane];
  for (int k = 0; k < n; ++k)
    coeffs[4 * c.scan4x4[pos[k]][1]][4 * c.scan4x4[pos[k]][0]] = level[k];
  if (!c.mb->is_lossless) inverse_intra16x16_dc(c.mb, dc_plane);
}

void read_luma_coeff_4x4_cabac(ResidualContext& c, int plane, const int (*d)[4], int qp_per) {
  Macroblock* mb = c.mb;
  ArithDecodingEnvironment* dep = cabac_engine(c.slice);
  const bool ac_only = mb->mb_type == I16MB || mb->mb_type == PCM_MB || mb->mb_type == DEPTH_INTRA_SKIP;
  static const int types_4x4[3] = {LUMA_4x4, CB_4x4, CR_4x4};
  static const int types_ac[3] = {LUMA_16AC, CB_16AC, CR_16AC};
  // DEPTH_INTRA_SKIP is handled as an AC-only type and takes LUMA_16AC whatever the plane.
  const int block_type = mb->mb_type == DEPTH_INTRA_SKIP ? LUMA_16AC
                         : ac_only                       ? types_ac[plane]
                                                         : types_4x4[plane];
  const int start_scan = ac_only ? 1 : 0;
  const int lo = plane == 0 ? c.coeff_min : c.chroma_min;
  const int hi = plane == 0 ? c.coeff_max : c.chroma_max;
  int** coeffs = c.slice->mb_coeffs[plane];
  for (int b8 = 0; b8 < 4; ++b8) {
    if (!(mb->cbp & (1 << b8))) continue;
    for (int b4 = 0; b4 < 4; ++b4) {
      const int i = 2 * (b8 & 1) + (b4 & 1), j = 2 * (b8 >> 1) + (b4 >> 1);
      // The block's sample position within the macroblock is set before each read, so it describes
      // the block being parsed.
      mb->cur_block_x = 4 * i;
      mb->cur_block_y = 4 * j;
      int pos[16], level[16];
      const int n = read_block_cabac(mb, dep, block_type, pos, level);
      // Blocks of the AC-only types leave coded_block_bits unchanged at this point.
      if (n && !ac_only) mb->coded_block_bits[plane] |= (int64_t)1 << (4 * j + i);
      for (int k = 0; k < n; ++k) {
        // Positions of an AC block count from its first AC coefficient, so a reported 0 means scan
        // position 1.
        const int p = pos[k] + start_scan;
        const int x = c.scan4x4[p][0], y = c.scan4x4[p][1];
        coeffs[4 * j + y][4 * i + x] =
            c.raw_levels ? level[k] : dequant(level[k], d[y][x], qp_per, 8, 4, lo, hi);
      }
    }
  }
}

void read_luma_coeff_8x8_cabac(ResidualContext& c, int plane, const int (*d)[8], int qp_per) {
  Macroblock* mb = c.mb;
  ArithDecodingEnvironment* dep = cabac_engine(c.slice);
  static const int types[3] = {LUMA_8x8, CB_8x8, CR_8x8};
  const int lo = plane == 0 ? c.coeff_min : c.chroma_min;
  const int hi = plane == 0 ? c.coeff_max : c.chroma_max;
  int** residual = c.slice->mb_residual[plane];
  for (int b8 = 0; b8 < 4; ++b8) {
    if (!(mb->cbp & (1 << b8))) continue;
    const int x0 = 8 * (b8 & 1), y0 = 8 * (b8 >> 1);
    mb->cur_block_x = x0;
    mb->cur_block_y = y0;
    // Here the 8x8 block is one unit of up to 64 coefficients in plain scan order, without the
    // four-way interleaving of CAVLC.
    int pos[64], level[64];
    const int n = read_block_cabac(mb, dep, types[plane], pos, level);
    // The 2x2 group mask again: b8 = 1 shifts it by 2, which sets bits 2, 3, 6 and 7.
    if (n) mb->coded_block_bits[plane] |= (int64_t)51 << (4 * b8 - 2 * (b8 & 1));
    for (int k = 0; k < n; ++k) {
      const int x = c.scan8x8[pos[k]][0], y = c.scan8x8[pos[k]][1];
      residual[y0 + y][x0 + x] =
          mb->is_lossless ? level[k] : dequant(level[k], d[y][x], qp_per, 32, 6, lo, hi);
    }
  }
}

// The blocks of one plane read like luma, at the QP of scaled_qp[qp_plane]
// with the tables of table_plane.
void read_plane_blocks_cabac(ResidualContext& c, int plane, int table_plane, int qp_plane) {
  Macroblock* mb = c.mb;
  Slice* s = c.slice;
  const int qp = mb->scaled_qp[qp_plane];
  const int qp_per = c.vid->qp_per_matrix[qp];
  const int qp_rem = c.vid->qp_rem_matrix[qp];
  if (mb->luma_transform_size_8x8_flag)
    read_luma_coeff_8x8_cabac(c, plane, c.intra ? s->dequant8x8_intra[table_plane][qp_rem]
                                                : s->dequant8x8_inter[table_plane][qp_rem],
                              qp_per);
  else
    read_luma_coeff_4x4_cabac(c, plane, c.intra ? s->dequant4x4_intra[table_plane][qp_rem]
                                                : s->dequant4x4_inter[table_plane][qp_rem],
                              qp_per);
}

void read_luma_cabac(ResidualContext& c) {
  Macroblock* mb = c.mb;
  Slice* s = c.slice;
  const int colour_plane = s->colour_plane_id;
  // There is no test for a lost partition and no clearing of counts on this path; an empty pattern
  // simply leaves the blocks unread.
  if (mb->mb_type == I16MB || mb->mb_type == PCM_MB)
    read_intra16x16_dc_cabac(c, LUMA_16DC, 0, colour_plane);
  set_mb_qp(mb, s->qp);
  // Each separately coded colour plane takes QP'Y.
  if (mb->cbp != 0) read_plane_blocks_cabac(c, 0, colour_plane, 0);
}

void read_chroma_cabac(ResidualContext& c, int format) {
  Macroblock* mb = c.mb;
  ArithDecodingEnvironment* dep = cabac_engine(c.slice);
  if (mb->cbp > 15) {
    for (int uv = 0; uv < 2; ++uv) {
      mb->chroma_component = uv;
      // Eight entries suffice for the larger case, the 2x4 DC block of 4:2:2; 4:2:0 has four at
      // most.
      int pos[8], level[8];
      if (format == 1) {
        int dc[4] = {0, 0, 0, 0};
        const int n = read_block_cabac(mb, dep, CHROMA_DC, pos, level);
        for (int k = 0; k < n; ++k) dc[pos[k]] = level[k];
        if (n) mb->coded_block_bits[0] |= (int64_t)0xf << (16 + 4 * uv);
        store_chroma_dc_420(c, uv, dc, is_sp_block(mb));
      } else {
        int m[4][2] = {};
        const int n = read_block_cabac(mb, dep, CHROMA_DC_2x4, pos, level);
        for (int k = 0; k < n; ++k)
          m[chroma_dc_422_scan[pos[k]][1]][chroma_dc_422_scan[pos[k]][0]] = level[k];
        if (n) mb->coded_block_bits[0] |= (int64_t)0xff << (16 + 8 * uv);
        store_chroma_dc_422(c, uv, m);
      }
    }
  }
  if (mb->cbp <= 31) return;
  // The component index is ignored because i and j are relative to the component, and
  // chroma_component has been set by the block walk before this is called.
  read_chroma_ac_blocks(c, [mb, dep](int, int i, int j, int bit, auto put) {
    mb->cur_block_x = 4 * i;
    mb->cur_block_y = 4 * j;
    int pos[16], level[16];
    const int n = read_block_cabac(mb, dep, CHROMA_AC, pos, level);
    if (n) mb->coded_block_bits[0] |= (int64_t)1 << bit;
    // The added 1 skips the DC position, which was filled from the separate DC block.
    for (int k = 0; k < n; ++k) put(pos[k] + 1, level[k]);
  });
}

}  // namespace

void read_residual_cabac_400(Macroblock* currMB) {
  ResidualContext c = start_residual(currMB);
  read_cbp_and_qp_cabac(c, false);
  read_luma_cabac(c);
}

void read_residual_cabac_420(Macroblock* currMB) {
  ResidualContext c = start_residual(currMB);
  // 4:2:0 is the only format that passes true and so may read the transform flag without coded
  // luma.
  read_cbp_and_qp_cabac(c, true);
  read_luma_cabac(c);
  if (c.slice->dec_picture->chroma_format_idc != 1) return;  // separate colour planes: luma only
  read_chroma_cabac(c, 1);
}

void read_residual_cabac_422(Macroblock* currMB) {
  ResidualContext c = start_residual(currMB);
  read_cbp_and_qp_cabac(c, false);
  read_luma_cabac(c);
  read_chroma_cabac(c, 2);
}

void read_residual_cabac_444(Macroblock* currMB) {
  ResidualContext c = start_residual(currMB);
  read_cbp_and_qp_cabac(c, false);
  read_luma_cabac(c);
  Macroblock* mb = c.mb;
  static const int dc_types[3] = {0, CB_16DC, CR_16DC};
  // Cb and Cr follow luma completely, each with its own DC and blocks, under the pattern and
  // transform size that were read once for the macroblock.
  for (int plane = 1; plane < 3; ++plane) {
    if (mb->mb_type == I16MB || mb->mb_type == PCM_MB)
      read_intra16x16_dc_cabac(c, dc_types[plane], plane, plane);
    set_mb_qp(mb, c.slice->qp);
    if (mb->cbp != 0) read_plane_blocks_cabac(c, plane, plane, plane);
  }
}
