// CABAC decoding: the arithmetic decoding engine of a partition, the context
// sets of a slice with their initialisation, and the readers of every
// macroblock-level and residual syntax element of CABAC slices.
//
// The engine keeps look-ahead bits below the comparison point of `value`
// (bits_left of them, 1..16 between operations) and refills 16 bits at a
// time. Refills past the partition's RBSP give zero bits; a slice whose bins
// run a few bytes further ends as damaged (500).
#pragma once

#include <cstdint>

#include "cabac_contexts.h"
#include "global.h"

// ---------------------------------------------------------------- neighbours

// A present neighbouring macroblock as the context rules of
// cabac_contexts.h see it. The members are those the readers fill; the
// values of a macroblock that did not code an element are 0.
[[gnu::always_inline]] inline CabacNeighbour cabac_neighbour_of(const Macroblock& n) {
  CabacNeighbour c{};
  const int type = n.mb_type;
  c.available = true;
  c.skip = n.skip_flag != 0;
  c.skip_or_direct = type == SKIP_OR_DIRECT;
  c.intra = n.is_intra_mb != 0;
  c.intra_nxn = type == INTRA4x4 || type == INTRA8x8;
  c.si = type == SI_MB;
  c.pcm = type == PCM_MB;
  c.transform_8x8 = n.luma_transform_size_8x8_flag != 0;
  c.vsp_skip = n.vsp_skip_flag == 1;
  c.vsp = n.vsp_skip_flag == 1 || n.vsp_direct_flag == 1;
  c.ivmp = n.ivmp_flag == 1;
  c.depth_intra_skip = n.depth_intra_skip_flag != 0;
  c.alc = n.alc_flag == 1;
  c.chroma_mode = n.chroma_pred_mode;
  c.cbp = n.cbp;
  return c;
}
// The same for a neighbour that may be missing (null).
[[gnu::always_inline]] inline CabacNeighbour cabac_neighbour(const Macroblock* n) {
  return n ? cabac_neighbour_of(*n) : CabacNeighbour{};
}

// ---------------------------------------------------------------- engine

void start_arithmetic_decoder(ArithDecodingEnvironment* dep, byte* buffer, int first_byte,
                              int* byte_pos, int length);
// The two refill bytes at a position at or past the end of the partition.
uint32_t cabac_refill_past_end(ArithDecodingEnvironment* dep, int pos);

// The context after a bin: [LPS decoded][2 x state + MPS] (filled at start-up
// from the state transition tables).
extern BinContextModel cabac_next_model[2][128];
// cabac_range_lps by (range >> 6) & 3, then state: entry (range & 0xc0) +
// state of the flat table (filled at start-up).
extern uint8_t cabac_lps_by_quarter[4][64];

// The engine's range, value and bits_left held in locals across a run of
// bins (save() writes them back), so that the context and coefficient stores
// between bins cannot make the compiler reload them.
struct CabacRegs {
  ArithDecodingEnvironment* dep;
  uint32_t range, value;
  int32_t bits_left;

  explicit CabacRegs(ArithDecodingEnvironment* d)
      : dep(d), range(d->range), value(d->value), bits_left(d->bits_left) {}
  void save() const {
    dep->range = range;
    dep->value = value;
    dep->bits_left = bits_left;
  }

  [[gnu::always_inline]] void refill() {
    const int pos = *dep->byte_pos_ref;
    uint32_t bits;
    if (pos + 2 <= dep->length)
      bits = ((uint32_t)dep->buffer[pos] << 8) | dep->buffer[pos + 1];
    else
      bits = cabac_refill_past_end(dep, pos);
    value = (value << 16) | bits;
    *dep->byte_pos_ref = pos + 2;
    bits_left += 16;
  }

  // One bin with an adaptive context, without data-dependent branches but
  // the refill test. The comparison takes the offset's top bits (value >>
  // bits_left, ready before the LPS range is), and both renormalisation
  // shifts are known before it ends: after an LPS the shift of the LPS
  // range (leading zeros), after an MPS at most one (the MPS range is
  // 128..510).
  [[gnu::always_inline]] int bin(BinContextModel* ctx) {
    const uint32_t state = ctx->state;
    const uint32_t mps = ctx->MPS;
    const uint32_t top = value >> bits_left;
    const uint32_t lps = (&cabac_lps_by_quarter[0][0])[(range & 0xc0) + state];
    const uint32_t r = range - lps;
    const int lps_shift = __builtin_clz(lps) - 23;
    const int mps_shift = (int)((r >> 8) ^ 1);
    // All ones when the offset lies below the MPS range (top < 2^25).
    const uint32_t mps_mask = (uint32_t)((int32_t)(top - r) >> 31);
    value -= (r << bits_left) & ~mps_mask;
    const int shift = (mps_shift & (int)mps_mask) | (lps_shift & ~(int)mps_mask);
    range = ((r & mps_mask) | (lps & ~mps_mask)) << shift;
    const uint32_t is_lps = mps_mask + 1;
    *ctx = cabac_next_model[is_lps][2 * state + mps];
    bits_left -= shift;
    if (bits_left <= 0) refill();
    return (int)(mps ^ is_lps);
  }

  [[gnu::always_inline]] int bypass() {
    if (--bits_left == 0) refill();
    const int64_t t = (int64_t)value - ((int64_t)range << bits_left);
    if (t < 0) return 0;
    value = (uint32_t)t;
    return 1;
  }

  // read_exp_golomb_bypass on the registers.
  int exp_golomb_bypass(int k) {
    int v = 0;
    while (k < 25 && bypass()) {
      v += 1 << k;
      ++k;
    }
    int suffix = 0;
    while (k-- > 0) suffix = (suffix << 1) | bypass();
    return v + suffix;
  }
};

inline void cabac_refill(ArithDecodingEnvironment* dep) {
  CabacRegs r(dep);
  r.refill();
  r.save();
}

// One bin of the macroblock-level elements: out of line, so that the many
// readers of a macroblock share one copy of the engine's code (the residual
// loops keep their own in registers through CabacRegs).
int decode_bin(ArithDecodingEnvironment* dep, BinContextModel* ctx);

inline int decode_bypass_bin(ArithDecodingEnvironment* dep) {
  CabacRegs r(dep);
  const int bin = r.bypass();
  r.save();
  return bin;
}

inline int decode_terminate_bin(ArithDecodingEnvironment* dep) {
  const uint32_t r = dep->range - 2;
  if ((int64_t)dep->value - ((int64_t)r << dep->bits_left) >= 0) return 1;
  if (r >= 256) {
    dep->range = r;
  } else {
    dep->range = r << 1;
    if (--dep->bits_left == 0) cabac_refill(dep);
  }
  return 0;
}

inline int count_arithmetic_bits_read(const ArithDecodingEnvironment* dep) {
  return *dep->byte_pos_ref * 8 - dep->bits_left;
}

// The partition's element_reader of CABAC slices: the element's reader on
// the partition's engine, its bit count in `len`.
inline int readPartitionElement_CABAC(Macroblock* currMB, SyntaxElementData* se,
                                      SliceDataPartition* dp) {
  ArithDecodingEnvironment* dep = &dp->engine;
  const int before = count_arithmetic_bits_read(dep);
  se->element_reading(currMB, se, dep);
  se->len = count_arithmetic_bits_read(dep) - before;
  return se->len;
}

// ---------------------------------------------------------------- contexts

void set_context_from_init_values(int qp, BinContextModel* ctx, CabacInitPair pair);
// Every context of the slice's sets for its type, cabac_init_idc and QP; the
// P/B-only groups keep their states in I and SI slices.
void load_slice_contexts(Slice* currSlice);
void reset_previous_qp_delta(Slice* currSlice);

// ---------------------------------------------------------------- readers

int readEndOfSlice_CABAC(Slice* currSlice, int end_test_allowed);

void readFieldDecodingFlag_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
void readSkipFlag_P_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
void readSkipFlag_B_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
void readMbType_I_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
void readMbType_P_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
void readMbType_B_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
void readSubMbType_P_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
void readSubMbType_B_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
void readTransformSize8x8Flag_CABAC(Macroblock* mb, SyntaxElementData* se,
                                    ArithDecodingEnvironment* dep);
void readIntraNxNPredMode_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
void readChromaIntraPredMode_CABAC(Macroblock* mb, SyntaxElementData* se,
                                   ArithDecodingEnvironment* dep);
void readCodedBlockPattern_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
void readDeltaQp_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
// value2: the list; the unary string stops one beyond the largest index.
void readRefIdx_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
// value2: list + 2 * component.
void readMvDifference_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);

// 3D-video elements.
void readVspFlag_P_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
void readVspSkipFlag_B_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
void readVspDirectFlag_B_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
void readIvmpFlag_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
void readAlcFlag_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
void readAlcSkipFlag_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
void readDepthIntraSkipFlag_CABAC(Macroblock* mb, SyntaxElementData* se,
                                  ArithDecodingEnvironment* dep);
void readPsip16x16_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
void readPsip8x8_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
void readPsip4x4_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
// Clears the skip and VSP flags; 1 when both neighbours are VSP-skipped.
int check_neighbours_vsp_skipped(Macroblock* mb);

// k-th order Exp-Golomb in bypass bins; the prefix stops at k = 25, beyond
// every valid element.
int read_exp_golomb_bypass(ArithDecodingEnvironment* dep, int k);
// Unary prefix of up to eight bins with contexts first, first + 1, ... (see
// the mvd binarisation), then EG3.
int read_unary_eg3(ArithDecodingEnvironment* dep, BinContextModel* first, int limit);

// I_PCM samples after the terminating bin: the engine's whole look-ahead
// bytes are given back, the samples read into mb_coeffs, and byte_pos left
// at the next byte for the restart.
void readIpcmSamples_CABAC(Slice* currSlice, SliceDataPartition* dp);

// Field mode of a skipped top macroblock of an MBAFF pair: looks at the
// bottom macroblock's skip flag and field flag, restoring engine and
// contexts; 1 when the bottom macroblock is skipped too. se->value1 receives
// the field flag read (or the bottom macroblock's skip value).
int peek_next_field_flag_p(Slice* currSlice, SyntaxElementData* se, SliceDataPartition* dp);
int peek_next_field_flag_b(Slice* currSlice, SyntaxElementData* se, SliceDataPartition* dp);

// ---------------------------------------------------------------- residual

// Reads one residual block: coded_block_flag, significance map and levels.
// Returns the number of coefficients; pos[k] (scan position counted from
// the block type's first coefficient) and level[k] in scan order.
int read_block_cabac(Macroblock* mb, ArithDecodingEnvironment* dep, int block_type, int* pos,
                     int* level);
int readCodedBlockFlag_CABAC(Macroblock* mb, ArithDecodingEnvironment* dep, int block_type);
int readCodedBlockFlag444_CABAC(Macroblock* mb, ArithDecodingEnvironment* dep, int block_type);
int readSignificanceMap_CABAC(Macroblock* mb, ArithDecodingEnvironment* dep, int block_type,
                              int* coeff);
void readCoeffAbsLevels_CABAC(ArithDecodingEnvironment* dep, TextureInfoContextSet* tex,
                              int block_type, int* coeff);
// The run-level interface: one (level in value1, run in value2) pair per
// call, a level 0 ending the block; `context` carries the block type.
void readCoeffRunLevel_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep);
void set_coded_block_flag_reader(Macroblock* mb, int chroma_format_idc);
