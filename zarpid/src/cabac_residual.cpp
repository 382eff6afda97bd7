// CABAC residual blocks: coded_block_flag with the per-macroblock bit sets
// of coded blocks, the significance map and the levels.
#include <cstring>

#include "cabac.h"
#include "cpu_clones.h"
#include "mb_access.h"

namespace {

inline int bit_of(int64_t bits, int n) { return (int)((bits >> n) & 1); }

// condN of a neighbouring block in another macroblock: the macroblock's
// rule, else the neighbour's bit. CABAC slices here are never partitioned
// (the slice start refuses them).
inline int missing_neighbour_flag(const Macroblock* mb) {
  // An absent neighbour has no stored bits to fall back on, so the rule's answer for a default
  // CabacNeighbour is taken directly as the flag.
  return cabac_coded_block_flag_by_macroblock(CabacNeighbour{}, mb->is_intra_mb, false);
}
inline int present_neighbour_flag(const Macroblock* mb, const Macroblock& n, int set, int bit,
                                  bool use_8x8) {
  // The rule answers from the macroblock alone. A result of 0 or more is the final flag; a
  // negative one means that the block's own stored bit has to be looked up.
  const int by_mb =
      cabac_coded_block_flag_by_macroblock(cabac_neighbour_of(n), mb->is_intra_mb, false);
  if (by_mb >= 0) return by_mb;
  return bit_of(use_8x8 ? n.cbf_bits_8x8[set] : n.cbf_bits[set], bit);
}
inline int neighbour_flag(const Macroblock* mb, const Macroblock* n, int set, int bit,
                          bool use_8x8) {
  return n ? present_neighbour_flag(mb, *n, set, bit, use_8x8) : missing_neighbour_flag(mb);
}
inline int neighbour_flag(const Macroblock* mb, int available, int mb_addr, int set, int bit,
                          bool use_8x8) {
  return available
             ? present_neighbour_flag(mb, mb->parent_slice->mb_data[mb_addr], set, bit, use_8x8)
             : missing_neighbour_flag(mb);
}
inline int neighbour_flag(const Macroblock* mb, const NeighbourPosition& p, int set, int bit,
                          bool use_8x8) {
  return neighbour_flag(mb, p.available, p.mb_addr, set, bit, use_8x8);
}

// Flags of a block of 4x4 units at (x, y) (grid units), bit base + x + 4y:
// neighbours inside the macroblock from its own bits, the others looked up.
// Returns a + 2b as the context increment.
int block_increment(Macroblock* mb, int grid, int set, int base, bool use_8x8, bool picture_lookup) {
  // Sample offsets become 4x4 units. At cur_block_x 8 and cur_block_y 4 the unit is x = 2, y = 1,
  // so the left neighbour is bit base + 5 and the upper one bit base + 2. Both must already be
  // decoded, because their bits are read from what earlier blocks stored.
  const int x = mb->cur_block_x >> 2, y = mb->cur_block_y >> 2;
  const int64_t own = use_8x8 ? mb->cbf_bits_8x8[set] : mb->cbf_bits[set];
  const int* size = mb->p_Vid->mb_size[grid];
  int a, b;
  // The installed neighbour function tells the two cases apart. This path needs no position
  // lookup: with a 16-sample width, the left macroblock's last column is (16 - 1) >> 2 = 3.
  if (mb->p_Vid->find_neighbour == get_neighbour_normal) {
    // Outside MBAFF the left and upper blocks are in A and B at the same row
    // and column: their last column and row.
    a = x > 0 ? bit_of(own, base + x - 1 + 4 * y)
              : neighbour_flag(mb, mb->mb_avail_a, mb->mb_addr_a, set,
                               base + ((size[0] - 1) >> 2) + 4 * y, use_8x8);
    b = y > 0 ? bit_of(own, base + x + 4 * (y - 1))
              : neighbour_flag(mb, mb->mb_avail_b, mb->mb_addr_b, set,
                               base + x + 4 * ((size[1] - 1) >> 2), use_8x8);
    return a + 2 * b;
  }
  // Only a block on the macroblock's left or upper edge pays for a lookup. The row found in the
  // neighbour may differ from the block's own, so the bit index uses p.x and p.y, which are in 4x4
  // units.
  if (x > 0) {
    a = bit_of(own, base + x - 1 + 4 * y);
  } else {
    NeighbourPosition p;
    if (picture_lookup)
      get_neighbour_4x4(mb, mb->cur_block_x - 1, mb->cur_block_y, size, &p);
    else
      get_neighbour_4x4_local(mb, mb->cur_block_x - 1, mb->cur_block_y, size, &p);
    a = neighbour_flag(mb, p, set, base + p.x + 4 * p.y, use_8x8);
  }
  if (y > 0) {
    b = bit_of(own, base + x + 4 * (y - 1));
  } else {
    NeighbourPosition p;
    if (picture_lookup)
      get_neighbour_4x4(mb, mb->cur_block_x, mb->cur_block_y - 1, size, &p);
    else
      get_neighbour_4x4_local(mb, mb->cur_block_x, mb->cur_block_y - 1, size, &p);
    b = neighbour_flag(mb, p, set, base + p.x + 4 * p.y, use_8x8);
  }
  return a + 2 * b;
}

// The mask uses the LUMA_8x8 numbering for any plane, since the caller picks the plane through the
// set it stores the mask in.
inline int64_t bits_8x8(const Macroblock* mb) {
  return (int64_t)cabac_coded_block_mask(
      LUMA_8x8, cabac_coded_block_bit(LUMA_8x8, mb->cur_block_x >> 2, mb->cur_block_y >> 2, false));
}

// Significance map: positions (scan order, counted from the type's first
// coefficient) of the significant coefficients; returns their number.
[[gnu::always_inline]] inline int read_significance(const Macroblock* mb, CabacRegs& r, int type,
                                                     int* pos) {
  const Slice* s = mb->parent_slice;
  const CabacBlockTypeInfo& info = cabac_block_types[type];
  // Field pictures and field macroblocks of a frame use separate contexts for both the
  // significance and the last bins.
  const bool field = s->structure != FRAME || mb->mb_field_decoding_flag;
  BinContextModel* tex = s->texture_contexts->models;
  BinContextModel* sig = tex + cabac_significance_context(type, field);
  BinContextModel* last = tex + cabac_last_context(type, field);
  // The final position has no bin of its own. If no last bin ends the map earlier, the coefficient
  // there must be significant and is added after the loop: with 16 coefficients the loop covers 0
  // to 14 and position 15 is inferred. The array pos therefore needs room for every coefficient of
  // the type.
  const int end = info.coefficients - 1;
  int* out = pos;
  if (cabac_is_8x8_type(type)) {
    // Positions of an 8x8 block share contexts through tables. The significance table depends on
    // field or frame coding, the last table does not.
    const uint8_t* sig_inc = cabac_significant_8x8_inc[field ? 1 : 0];
    for (int i = 0; i < end; ++i)
      if (r.bin(sig + sig_inc[i])) {
        *out++ = i;
        // A last bin follows only a significant coefficient, and a 1 ends the map at once.
        if (r.bin(last + cabac_last_8x8_inc[i])) return (int)(out - pos);
      }
  } else if (info.dc_shift) {
    // Chroma DC derives one increment from the position and the type's shift, and uses it for both
    // bins.
    const int shift = info.dc_shift;
    for (int i = 0; i < end; ++i) {
      const int inc = cabac_chroma_dc_increment(i, shift);
      if (r.bin(sig + inc)) {
        *out++ = i;
        if (r.bin(last + inc)) return (int)(out - pos);
      }
    }
  } else {
    // One context each per position: both pointers walk with the scan.
    BinContextModel* sig_at = sig + info.first;
    BinContextModel* last_at = last + info.first;
    for (int i = 0; i < end; ++i, ++sig_at, ++last_at)
      if (r.bin(sig_at)) {
        *out++ = i;
        if (r.bin(last_at)) return (int)(out - pos);
      }
  }
  *out++ = end;
  return (int)(out - pos);
}

// Runs the inlined version for callers that hold only the environment. Without save() the bins
// taken here would be decoded again by the next reader.
int read_significance(const Macroblock* mb, ArithDecodingEnvironment* dep, int type, int* pos) {
  CabacRegs r(dep);
  const int n = read_significance(mb, r, type, pos);
  r.save();
  return n;
}

// Levels of n significant coefficients, decoded from the last one back.
[[gnu::always_inline]] inline void read_levels(CabacRegs& r, BinContextModel* tex, int type, int n,
                                               int* level, int range_bits) {
  const CabacBlockTypeInfo& info = cabac_block_types[type];
  BinContextModel* first = tex + cabac_level_first_context(type);
  BinContextModel* rest = tex + cabac_level_rest_context(type);
  const int c2_max = info.level_cap;
  const int level_max = (1 << range_bits) - 1;
  // c1 selects the context of the first bin: it grows with each level of magnitude 1 and stays 0
  // once a larger level has been seen. c2 counts those larger levels and selects the context of
  // the remaining bins.
  int c1 = 1, c2 = 0;
  for (int k = n - 1; k >= 0; --k) {
    int v;
    if (!r.bin(first + cabac_level_first_increment(c1))) {
      v = 1;
      if (c1) ++c1;
    } else {
      BinContextModel* c = rest + cabac_level_rest_increment(c2, c2_max);
      // The magnitude is unary up to 15, with an Exp-Golomb suffix beyond. After the first bin,
      // the bins 1, 1, 0 give 4; thirteen ones give 15, to which the suffix is added.
      v = 2;
      while (v < 15 && r.bin(c)) ++v;
      if (v == 15) v += r.exp_golomb_bypass(0);
      c1 = 0;
      ++c2;
    }
    // Held to the coefficient range, as the CAVLC levels are.
    const int sign = r.bypass();
    if (v > level_max) v = sign ? level_max + 1 : level_max;
    level[k] = sign ? -v : v;
  }
}

void read_levels(ArithDecodingEnvironment* dep, BinContextModel* tex, int type, int n, int* level,
                 int range_bits) {
  CabacRegs r(dep);
  read_levels(r, tex, type, n, level, range_bits);
  r.save();
}

inline int range_bits_of(const Macroblock* mb, int type) {
  // These comparisons rely on the order of the block type constants: the chroma types form one
  // range, and everything from CB_16DC on uses the chroma depth.
  const bool chroma = (type >= CHROMA_DC && type <= CHROMA_DC_4x4) || type >= CB_16DC;
  const int depth = chroma ? mb->p_Vid->bitdepth_chroma : mb->p_Vid->bitdepth_luma;
  // Depths below 8 count as 8, so 8-bit video gives 15 range bits and 10-bit video 17.
  return 7 + (depth > 8 ? depth : 8);
}

}  // namespace

namespace {

// coded_block_flag of 4:2:0 and 4:2:2 blocks: the context, and in `bit` the
// macroblock's bit of the block in cbf_bits[0]. Luma 8x8 blocks have no flag
// (nullptr): the bits of the four 4x4 blocks are given.
inline BinContextModel* coded_block_flag_context(Macroblock* mb, int type, int64_t* bit) {
  if (type == LUMA_8x8) {
    *bit = bits_8x8(mb);
    return nullptr;
  }
  const int x4 = mb->cur_block_x >> 2, y4 = mb->cur_block_y >> 2;
  const bool cr = mb->chroma_component != 0;
  int own_bit, inc;
  // A DC block has one bit for the whole macroblock, so its neighbours are the left and upper
  // macroblocks themselves, and a null pointer counts as a missing neighbour.
  if (type == LUMA_16DC || cabac_is_chroma_dc_type(type)) {
    own_bit = type == LUMA_16DC ? 0 : cabac_coded_block_bit(CHROMA_DC, 0, 0, cr);
    inc = neighbour_flag(mb, mb->left_mb, 0, own_bit, false) +
          2 * neighbour_flag(mb, mb->upper_mb, 0, own_bit, false);
  } else if (type == CHROMA_AC) {
    own_bit = cabac_coded_block_bit(CHROMA_AC, x4, y4, cr);
    inc = block_increment(mb, 1, 0, cabac_coded_block_bit(CHROMA_AC, 0, 0, cr), false, false);
  } else {
    // All remaining types share the luma 4x4 bits of set 0, whatever their transform.
    own_bit = cabac_coded_block_bit(LUMA_4x4, x4, y4, false);
    inc = block_increment(mb, 0, 0, cabac_coded_block_bit(LUMA_4x4, 0, 0, false), false, false);
  }
  *bit = (int64_t)1 << own_bit;
  return mb->parent_slice->texture_contexts->models + cabac_coded_block_flag_context(type, inc);
}

}  // namespace

int readCodedBlockFlag_CABAC(Macroblock* mb, ArithDecodingEnvironment* dep, int type) {
  int64_t bit;
  BinContextModel* ctx = coded_block_flag_context(mb, type, &bit);
  // Without a context there is no bin to read and the block counts as coded. Bits are only ever
  // added here, so a bit left over from earlier would distort the contexts of later blocks.
  const int flag = ctx ? decode_bin(dep, ctx) : 1;
  if (flag) mb->cbf_bits[0] |= bit;
  return flag;
}

int readCodedBlockFlag444_CABAC(Macroblock* mb, ArithDecodingEnvironment* dep, int type) {
  const bool separate = mb->p_Vid->separate_colour_plane_flag != 0;
  if (cabac_is_chroma_dc_type(type) || type == CHROMA_AC)
    return readCodedBlockFlag_CABAC(mb, dep, type);
  // With separate colour planes, set 0 serves whichever plane is being decoded; otherwise each
  // plane has its own set.
  const int plane = separate ? 0 : cabac_block_type_plane(type);
  const bool eight = cabac_is_8x8_type(type);
  // An 8x8 block has no flag in this mode, but its four bits are still recorded for the contexts
  // of later blocks.
  if (eight && separate) {
    mb->cbf_bits[0] |= bits_8x8(mb);
    return 1;
  }
  int own_bit, inc;
  if (cabac_is_luma_dc_type(type)) {
    own_bit = cabac_coded_block_bit(type, 0, 0, false);
    NeighbourPosition a, b;
    const int* luma = mb->p_Vid->mb_size[0];
    // The DC flag looks at the macroblocks holding the samples left of and above the corner, and
    // reads bit 0 of the plane's set there.
    get_neighbour_4x4(mb, -1, 0, luma, &a);
    get_neighbour_4x4(mb, 0, -1, luma, &b);
    inc = neighbour_flag(mb, a, plane, 0, false) + 2 * neighbour_flag(mb, b, plane, 0, false);
  } else {
    own_bit = cabac_coded_block_bit(type, mb->cur_block_x >> 2, mb->cur_block_y >> 2, false);
    inc = block_increment(mb, 0, plane, cabac_coded_block_bit(LUMA_4x4, 0, 0, false), eight, true);
  }
  const int flag = decode_bin(
      dep, mb->parent_slice->texture_contexts->models + cabac_coded_block_flag_context(type, inc));
  if (flag) {
    // An 8x8 block is recorded in both sets: later 4x4 blocks consult cbf_bits, later 8x8 blocks
    // cbf_bits_8x8.
    if (eight) {
      mb->cbf_bits[plane] |= bits_8x8(mb);
      mb->cbf_bits_8x8[plane] |= bits_8x8(mb);
    } else {
      mb->cbf_bits[plane] |= (int64_t)1 << own_bit;
    }
  }
  return flag;
}

// read_block_cabac compares this pointer to choose its path, so it must be set before any block is
// read.
void set_coded_block_flag_reader(Macroblock* mb, int chroma_format_idc) {
  mb->coded_block_flag_reader =
      chroma_format_idc == 3 ? readCodedBlockFlag444_CABAC : readCodedBlockFlag_CABAC;
}

// Reads one whole block and returns its number of coefficients, 0 if it is not coded. On return
// level[k] belongs to scan position pos[k], in ascending order.
ZAR_BMI2_CLONES
int read_block_cabac(Macroblock* mb, ArithDecodingEnvironment* dep, int type, int* pos,
                     int* level) {
  CabacRegs r(dep);
  if (mb->coded_block_flag_reader == readCodedBlockFlag_CABAC) {
    // 4:2:0 and 4:2:2: the flag on the block's registers too.
    int64_t bit;
    BinContextModel* ctx = coded_block_flag_context(mb, type, &bit);
    if (ctx && !r.bin(ctx)) {
      // The flag's bin has been consumed even though the block is empty, so the registers are
      // written back here too.
      r.save();
      return 0;
    }
    mb->cbf_bits[0] |= bit;
  } else {
    // This reader advances the environment itself, which makes the registers loaded above stale.
    // They are reloaded before further use and must not be saved on the early return, as that
    // would move the decoder back.
    if (!mb->coded_block_flag_reader(mb, dep, type)) return 0;
    r = CabacRegs(dep);
  }
  const int n = read_significance(mb, r, type, pos);
  read_levels(r, mb->parent_slice->texture_contexts->models, type, n, level,
              range_bits_of(mb, type));
  r.save();
  return n;
}

int readSignificanceMap_CABAC(Macroblock* mb, ArithDecodingEnvironment* dep, int type,
                              int* coeff) {
  int pos[64];
  const int n = read_significance(mb, dep, type, pos);
  // Marks significant positions with 1 and clears the rest; readCoeffAbsLevels_CABAC then replaces
  // the marks by levels.
  memset(coeff, 0, sizeof(int) * (size_t)cabac_block_types[type].coefficients);
  for (int k = 0; k < n; ++k) coeff[pos[k]] = 1;
  return n;
}

void readCoeffAbsLevels_CABAC(ArithDecodingEnvironment* dep, TextureInfoContextSet* tex, int type,
                              int* coeff) {
  int index[64], level[64], n = 0;
  for (int i = 0; i < cabac_block_types[type].coefficients; ++i)
    if (coeff[i]) index[n++] = i;
  // The range is fixed at 15 bits here, whatever the bit depth.
  read_levels(dep, tex->models, type, n, level, 15);
  for (int k = 0; k < n; ++k) coeff[index[k]] = level[k];
}

void readCoeffRunLevel_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  Slice* s = mb->parent_slice;
  const int type = se->context;
  // A negative cabac_coeff_left means that no block is open. The first call decodes the whole
  // block, and each call then hands out one level with the zeros before it. Levels 5, 0, 0, -1
  // come out as (5, 0), (-1, 2) and finally (0, 0), which closes the block.
  if (s->cabac_coeff_left < 0) {
    s->cabac_coeff_left = 0;
    if (mb->coded_block_flag_reader(mb, dep, type)) {
      int pos[64], level[64];
      const int n = read_significance(mb, dep, type, pos);
      read_levels(dep, s->texture_contexts->models, type, n, level, range_bits_of(mb, type));
      memset(s->cabac_coeff_levels, 0, sizeof(int) * (size_t)cabac_block_types[type].coefficients);
      for (int k = 0; k < n; ++k) s->cabac_coeff_levels[pos[k]] = level[k];
      s->cabac_coeff_left = n;
    }
    s->cabac_coeff_pos = 0;
  }
  if (s->cabac_coeff_left == 0) {
    se->value1 = se->value2 = 0;
    s->cabac_coeff_left = -1;
    s->cabac_coeff_pos = 0;
    return;
  }
  int run = 0;
  // The scan needs no bound: cabac_coeff_left is above 0 here, so a nonzero level still lies
  // ahead.
  while (s->cabac_coeff_levels[s->cabac_coeff_pos] == 0) {
    ++run;
    ++s->cabac_coeff_pos;
  }
  se->value1 = s->cabac_coeff_levels[s->cabac_coeff_pos++];
  se->value2 = run;
  --s->cabac_coeff_left;
}
