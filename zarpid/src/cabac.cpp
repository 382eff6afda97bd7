/*
 * Decodes the CABAC-coded syntax elements of a slice, from starting the arithmetic engine and
 * loading the contexts to the macroblock-level readers and raw I_PCM samples. A typical reader
 * derives a context increment from the left and upper neighbours, decodes bins that also adapt the
 * contexts, and leaves its result in se->value1. The readers share one engine and one set of
 * contexts, so they must run exactly in bitstream order. They also share previous_qp_delta, which
 * selects the first context of the next mb_qp_delta and is cleared by elements that imply no
 * delta.
 */
#include "cabac.h"
#include "cpu_clones.h"

#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "mb_access.h"
#include "vlc.h"
#include "exit_codes.h"

// ---------------------------------------------------------------- engine

namespace {
// Bytes past the end of the partition that refills may take before the
// slice counts as damaged; a valid slice reads at most three.
constexpr int CABAC_OVERRUN_BYTES = 8;
}  // namespace

// Keeps the byte_pos pointer, so the caller's position moves with later refills and must outlive
// the engine.
void start_arithmetic_decoder(ArithDecodingEnvironment* dep, byte* buffer, int first_byte,
                              int* byte_pos, int length) {
  dep->buffer = buffer;
  dep->byte_pos_ref = byte_pos;
  dep->length = length;
  *byte_pos = first_byte;
  // An empty partition starts from a zero byte instead of reading outside the buffer.
  const uint32_t b0 = first_byte < length ? buffer[first_byte] : 0;
  dep->value = b0;
  *byte_pos = first_byte + 1;
  dep->bits_left = 0;
  cabac_refill(dep);  // the two bytes after the first
  dep->range = 510;
  // Three bytes are loaded, 24 bits. Nine of them form the initial offset that is compared with
  // the range, and 15 are left.
  dep->bits_left = 15;
}

// The successor of a context model: the first index is 0 after the more probable symbol and 1
// after the less probable one, the second is 2 x state + MPS.
BinContextModel cabac_next_model[2][128];
// The less-probable-symbol ranges with the indices swapped, so that the quarter of the current
// range selects a row and the state a position in it.
uint8_t cabac_lps_by_quarter[4][64];

namespace {

// Fills both lookup tables from the basic state tables, so that one lookup yields the next state
// and MPS together.
struct NextModelTable {
  NextModelTable() {
    for (int state = 0; state < 64; ++state)
      for (int mps = 0; mps < 2; ++mps) {
        BinContextModel& after_mps = cabac_next_model[0][2 * state + mps];
        after_mps.state = cabac_next_state_mps[state];
        after_mps.MPS = (uint8_t)mps;
        BinContextModel& after_lps = cabac_next_model[1][2 * state + mps];
        after_lps.state = cabac_next_state_lps[state];
        // The MPS flips only in state 0, where both symbols are about equally likely. A less
        // probable symbol at state 0 with MPS 0 (index 0) thus leads to MPS 1.
        after_lps.MPS = (uint8_t)(state == 0 ? 1 - mps : mps);
      }
    for (int q = 0; q < 4; ++q)
      for (int state = 0; state < 64; ++state)
        cabac_lps_by_quarter[q][state] = cabac_range_lps[state][q];
  }
};
// Constructed during static initialisation, so the tables are ready once main runs. Static
// initialisers elsewhere must not decode bins.
const NextModelTable next_model_table;

}  // namespace

uint32_t cabac_refill_past_end(ArithDecodingEnvironment* dep, int pos) {
  // For a partition of 100 bytes, positions 100 to 108 still yield zero bytes and 109 ends the
  // run. The limit keeps damaged data from decoding zeros without end.
  if (pos > dep->length + CABAC_OVERRUN_BYTES || pos < 0)
    fatal_error("CABAC slice data runs past the end of its partition", EXIT_BITSTREAM);
  // The two bytes are tested separately, so the last byte of a partition of odd length is still
  // used, with a zero after it.
  const uint32_t b0 = pos < dep->length ? dep->buffer[pos] : 0;
  const uint32_t b1 = pos + 1 < dep->length ? dep->buffer[pos + 1] : 0;
  return (b0 << 8) | b1;
}

// ---------------------------------------------------------------- contexts

void set_context_from_init_values(int qp, BinContextModel* ctx, CabacInitPair pair) {
  const CabacContextState s = cabac_initial_state(qp, pair);
  ctx->state = s.state;
  ctx->MPS = s.mps;
}

// Sets the contexts from the slice QP and the initialisation column. Both must be known in the
// slice before the call, and it must come before the first bin is decoded.
void load_slice_contexts(Slice* currSlice) {
  const bool intra = currSlice->slice_type == I_SLICE || currSlice->slice_type == SI_SLICE;
  const int column = cabac_init_column(intra, currSlice->cabac_init_idc);
  const int qp = currSlice->qp;
  const CabacInitPair* motion = cabac_motion_context_pairs(column);
  BinContextModel* mot = currSlice->motion_contexts->models;
  // In intra slices the motion contexts they do not use are left unset.
  for (int i = 0; i < NUM_MOTION_CONTEXTS; ++i)
    if (!intra || cabac_motion_context_in_intra_slices(i))
      set_context_from_init_values(qp, &mot[i], motion[i]);
  const CabacInitPair* texture = cabac_texture_context_pairs(column);
  BinContextModel* tex = currSlice->texture_contexts->models;
  for (int i = 0; i < NUM_TEXTURE_CONTEXTS; ++i)
    set_context_from_init_values(qp, &tex[i], texture[i]);
  // The coefficient-reading state restarts with the contexts, so none of it carries over from the
  // slice before.
  currSlice->cabac_coeff_left = -1;
  currSlice->cabac_coeff_pos = 0;
}

// load_slice_contexts does not do this, so the start of a slice needs both calls.
void reset_previous_qp_delta(Slice* currSlice) { currSlice->previous_qp_delta = 0; }

// ---------------------------------------------------------------- partition reader and slice end

int readEndOfSlice_CABAC(Slice* currSlice, int end_test_allowed) {
  // Returns without consuming a bin. Otherwise a terminate bin is taken from the stream, so the
  // test must not be repeated for the same macroblock.
  if (!end_test_allowed) return 0;
  const int part = partition_of_element[currSlice->data_partition_mode ? 1 : 0][SE_MBTYPE];
  return decode_terminate_bin(&currSlice->partArr[part].engine) == 1;
}

// ---------------------------------------------------------------- binarisations

ZAR_BMI2_CLONES
int decode_bin(ArithDecodingEnvironment* dep, BinContextModel* ctx) {
  // CabacRegs works on a copy of the engine state. Without save() the next reader would start from
  // the old position and decode the same bins again.
  CabacRegs r(dep);
  const int bin = r.bin(ctx);
  r.save();
  return bin;
}

int read_exp_golomb_bypass(ArithDecodingEnvironment* dep, int k) {
  CabacRegs r(dep);
  const int v = r.exp_golomb_bypass(k);
  r.save();
  return v;
}

namespace {

// read_unary_eg3 on the registers.
[[gnu::always_inline]] inline int unary_eg3(CabacRegs& r, BinContextModel* first, int limit) {
  // The first bin has its own context. The bins 1, 1, 0 return 2.
  if (!r.bin(first)) return 0;
  BinContextModel* ctx = first + 1;
  int ones = 1;
  while (ones < 8) {
    if (!r.bin(ctx)) return ones;
    ++ones;
    // With limit 3 the second bin uses first + 1, the third first + 2, and those after it stay at
    // first + 3.
    if (ones == 2 || ones == limit) ++ctx;
  }
  // Eight ones are the longest prefix; the rest of the value follows as an Exp-Golomb suffix of
  // order 3 in bypass bins, so 8 is the smallest value that carries a suffix.
  return 8 + r.exp_golomb_bypass(3);
}

}  // namespace

int read_unary_eg3(ArithDecodingEnvironment* dep, BinContextModel* first, int limit) {
  CabacRegs r(dep);
  const int v = unary_eg3(r, first, limit);
  r.save();
  return v;
}

// ---------------------------------------------------------------- macroblock-level elements

namespace {

inline BinContextModel* mot_of(Macroblock* mb) { return mb->parent_slice->motion_contexts->models; }
inline BinContextModel* tex_of(Macroblock* mb) {
  return mb->parent_slice->texture_contexts->models;
}

// Unary value of the mb_qp_delta and PSIP kind: k ones give (k + 1) / 2,
// negated when k is even.
inline int signed_from_unary(int k) { return (k & 1) ? (k + 1) / 2 : -(k / 2); }

// The intra 16x16 / I_PCM suffix after a first bin of 1 (I slices, and the
// intra suffixes of P and B slices): 25 for I_PCM, else 1..24. b2 at c2,
// b3 at c3, b4 at c4 (only after b3 = 1), the last two bins at c5 and c6.
[[gnu::always_inline]] inline int read_intra_suffix(ArithDecodingEnvironment* dep, BinContextModel* c2, BinContextModel* c3,
                      BinContextModel* c4, BinContextModel* c5, BinContextModel* c6) {
  // I_PCM is signalled by a terminate bin, not by a context-coded one, so it is tested before the
  // other bins.
  if (decode_terminate_bin(dep)) return 25;
  // The type is built from three parts: 12 for coded luma, 0, 4 or 8 for chroma, and 0 to 3 for
  // the prediction mode. After a terminate bin of 0, the bins 1, 1, 0, 1, 0 give 1 + 12 + 4 + 2 +
  // 0 = 19.
  int v = 1 + 12 * decode_bin(dep, c2);
  if (decode_bin(dep, c3)) v += 4 + 4 * decode_bin(dep, c4);
  v += 2 * decode_bin(dep, c5);
  v += decode_bin(dep, c6);
  return v;
}

}  // namespace

void readFieldDecodingFlag_CABAC(Macroblock* mb, SyntaxElementData* se,
                                 ArithDecodingEnvironment* dep) {
  const Macroblock* mbs = mb->parent_slice->mb_data;
  // Works from the neighbour addresses and not from left_mb and upper_mb. Availability is tested
  // first, so mb_data is not indexed with the address of a missing neighbour.
  const int inc =
      cabac_field_flag_increment(mb->mb_avail_a && mbs[mb->mb_addr_a].mb_field_decoding_flag,
                                 mb->mb_avail_b && mbs[mb->mb_addr_b].mb_field_decoding_flag);
  se->context = inc;
  se->value1 = decode_bin(dep, &tex_of(mb)[tex_ctx::FIELD_FLAG + inc]);
}

void readSkipFlag_P_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  const int inc =
      cabac_skip_flag_increment(cabac_neighbour(mb->left_mb), cabac_neighbour(mb->upper_mb));
  se->context = inc;
  const int skipped = decode_bin(dep, &mot_of(mb)[mot_ctx::SKIP_P + inc]);
  // The stored value is inverted: 0 means skipped. peek_next_field_flag relies on this.
  se->value1 = !skipped;
  // A skipped macroblock sends no mb_qp_delta, so the next one must see a previous delta of 0.
  if (skipped) mb->parent_slice->previous_qp_delta = 0;
}

void readSkipFlag_B_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  const int inc =
      cabac_skip_flag_increment(cabac_neighbour(mb->left_mb), cabac_neighbour(mb->upper_mb));
  se->context = inc;
  const int skipped = decode_bin(dep, &mot_of(mb)[mot_ctx::SKIP_B + inc]);
  se->value1 = se->value2 = !skipped;
  if (skipped) mb->parent_slice->previous_qp_delta = 0;
}

void readMbType_I_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  BinContextModel* mot = mot_of(mb);
  const CabacNeighbour a = cabac_neighbour(mb->left_mb), b = cabac_neighbour(mb->upper_mb);
  // In SI slices a prefix bin comes first. A 0 means the SI type, value 0, and the ordinary intra
  // types then follow shifted up by one.
  const bool si = mb->parent_slice->slice_type == SI_SLICE;
  int offset = 0;
  if (si) {
    const int inc = cabac_mb_type_si_prefix_increment(a, b);
    se->context = inc;
    // The prefix uses the context positions of the P skip flag, an element that SI slices do not
    // read.
    if (!decode_bin(dep, &mot[mot_ctx::SKIP_P + inc])) {
      se->value1 = 0;
      return;
    }
    offset = 1;
  }
  // After the SI prefix only intra 4x4 neighbours count 0.
  auto not_4x4 = [](const Macroblock* n) { return n && n->mb_type != INTRA4x4; };
  const int inc =
      si ? not_4x4(mb->left_mb) + not_4x4(mb->upper_mb) : cabac_mb_type_i_increment(a, b);
  se->context = inc;
  // A 0 bin is the intra NxN type; a 1 leads to the suffix, which adds 1 to 25.
  if (!decode_bin(dep, &mot[mot_ctx::MB_TYPE_I + inc])) {
    se->value1 = offset;
    return;
  }
  BinContextModel* c = mot + mot_ctx::MB_TYPE_I_SUFFIX;
  se->value1 = offset + read_intra_suffix(dep, &c[0], &c[1], &c[2], &c[3], &c[4]);
}

void readMbType_P_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  BinContextModel* c = mot_of(mb) + mot_ctx::MB_TYPE_P;
  // The three-bin codes are 000 for type 1, 001 for 4, 011 for 2 and 010 for 3. Type 0 is not
  // produced here, since skipping has its own flag.
  if (!decode_bin(dep, &c[0])) {
    if (decode_bin(dep, &c[1]))
      se->value1 = decode_bin(dep, &c[3]) ? 2 : 3;
    else
      se->value1 = decode_bin(dep, &c[2]) ? 4 : 1;
    return;
  }
  // After a first bin of 1 the macroblock is intra: 6 for NxN, and 7 to 31 through the suffix.
  if (!decode_bin(dep, &c[3])) {
    se->value1 = 6;
    return;
  }
  BinContextModel* x = mot_of(mb) + mot_ctx::MB_TYPE_P_SUFFIX;
  se->value1 = 6 + read_intra_suffix(dep, &x[0], &x[1], &x[1], &x[2], &x[2]);
}

void readMbType_B_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  BinContextModel* mot = mot_of(mb);
  const int inc =
      cabac_mb_type_b_increment(cabac_neighbour(mb->left_mb), cabac_neighbour(mb->upper_mb));
  se->context = inc;
  if (!decode_bin(dep, &mot[mot_ctx::MB_TYPE_B + inc])) {
    se->value1 = 0;
    return;
  }
  // Bin 1, bin 2 after a bin 1 of 1, and all other bins.
  BinContextModel* c = mot + mot_ctx::MB_TYPE_B_LATER;
  // The short codes: 0 is type 0, and 10 followed by one bin gives 1 or 2.
  if (!decode_bin(dep, &c[0])) {
    se->value1 = 1 + decode_bin(dep, &c[2]);
    return;
  }
  // Four bins form a number that selects the rest: 0 to 7 are types 3 to 10 directly, 13 starts an
  // intra type, 14 and 15 are types 11 and 22, and 8 to 12 need one more bin.
  int bits = decode_bin(dep, &c[1]) << 3;
  bits |= decode_bin(dep, &c[2]) << 2;
  bits |= decode_bin(dep, &c[2]) << 1;
  bits |= decode_bin(dep, &c[2]);
  if (bits < 8) {
    se->value1 = bits + 3;
  } else if (bits == 13) {
    BinContextModel* x = mot + mot_ctx::MB_TYPE_P_SUFFIX;
    // The intra types follow the inter ones: 23 for NxN, and 24 to 48 with the suffix.
    if (!decode_bin(dep, &c[2]))
      se->value1 = 23;
    else
      se->value1 = 23 + read_intra_suffix(dep, &x[0], &x[1], &x[1], &x[2], &x[2]);
  } else if (bits == 14) {
    se->value1 = 11;
  } else if (bits == 15) {
    se->value1 = 22;
  } else {
    // With bits at 9 and a last bin of 1 the type is 12 + (2 | 1) = 15; the whole branch covers 12
    // to 21.
    se->value1 = 12 + (((bits - 8) << 1) | decode_bin(dep, &c[2]));
  }
}

void readSubMbType_P_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  BinContextModel* c = mot_of(mb) + mot_ctx::SUB_MB_TYPE_P;
  // The codes are 1 for type 0, 00 for 1, 011 for 2 and 010 for 3.
  if (decode_bin(dep, &c[1]))
    se->value1 = 0;
  else if (!decode_bin(dep, &c[3]))
    se->value1 = 1;
  else
    se->value1 = decode_bin(dep, &c[4]) ? 2 : 3;
}

void readSubMbType_B_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  BinContextModel* c = mot_of(mb) + mot_ctx::SUB_MB_TYPE_B;
  // The code grows with the type: 0 gives 0, 10x gives 1 or 2, 110xx gives 3 to 6, 1110xx gives 7
  // to 10 and 1111x gives 11 or 12. The bins 1, 1, 1, 0, 1, 0 thus give 7 + 2 + 0 = 9.
  if (!decode_bin(dep, &c[0])) {
    se->value1 = 0;
    return;
  }
  if (!decode_bin(dep, &c[1])) {
    se->value1 = 1 + decode_bin(dep, &c[3]);
    return;
  }
  if (decode_bin(dep, &c[2])) {
    if (decode_bin(dep, &c[3])) {
      se->value1 = 11 + decode_bin(dep, &c[3]);
      return;
    }
    int v = 7 + 2 * decode_bin(dep, &c[3]);
    se->value1 = v + decode_bin(dep, &c[3]);
    return;
  }
  int v = 3 + 2 * decode_bin(dep, &c[3]);
  se->value1 = v + decode_bin(dep, &c[3]);
}

void readTransformSize8x8Flag_CABAC(Macroblock* mb, SyntaxElementData* se,
                                    ArithDecodingEnvironment* dep) {
  const int inc =
      cabac_transform_size_increment(cabac_neighbour(mb->left_mb), cabac_neighbour(mb->upper_mb));
  se->context = inc;
  se->value1 = decode_bin(dep, &tex_of(mb)[tex_ctx::TRANSFORM_SIZE + inc]);
}

void readIntraNxNPredMode_CABAC(Macroblock* mb, SyntaxElementData* se,
                                ArithDecodingEnvironment* dep) {
  BinContextModel* tex = tex_of(mb);
  // A set flag means the predicted mode is used and returns -1, which no explicit mode can equal.
  if (decode_bin(dep, &tex[tex_ctx::PREV_INTRA_MODE])) {
    se->value1 = -1;
    return;
  }
  BinContextModel* c = &tex[tex_ctx::REM_INTRA_MODE];
  // The remaining mode is sent with its lowest bit first: the bins 1, 1, 0 give 3.
  int v = decode_bin(dep, c);
  v |= decode_bin(dep, c) << 1;
  v |= decode_bin(dep, c) << 2;
  se->value1 = v;
}

void readChromaIntraPredMode_CABAC(Macroblock* mb, SyntaxElementData* se,
                                   ArithDecodingEnvironment* dep) {
  BinContextModel* c = tex_of(mb) + tex_ctx::CHROMA_MODE;
  const int inc =
      cabac_chroma_mode_increment(cabac_neighbour(mb->left_mb), cabac_neighbour(mb->upper_mb));
  se->context = inc;
  int v = 0;
  // A unary code cut off at 3: 0, 10, 110 and 111 give 0 to 3. Only the first bin depends on the
  // neighbours.
  if (decode_bin(dep, &c[inc])) {
    v = 1;
    if (decode_bin(dep, &c[3])) v += 1 + decode_bin(dep, &c[3]);
  }
  se->value1 = v;
}

void readCodedBlockPattern_CABAC(Macroblock* mb, SyntaxElementData* se,
                                 ArithDecodingEnvironment* dep) {
  BinContextModel* tex = tex_of(mb);
  const Slice* s = mb->parent_slice;
  const int* luma = mb->p_Vid->mb_size[0];
  const int upper_cbp = cabac_cbp_luma_source(cabac_neighbour(mb->upper_mb));
  int left_cbp[2];
  int left_b8[2];
  if (mb->p_Vid->find_neighbour == get_neighbour_normal) {
    // Outside MBAFF both left 8x8 blocks lie in A (left_mb), in its right column.
    left_cbp[0] = left_cbp[1] = cabac_cbp_luma_source(cabac_neighbour(mb->left_mb));
    left_b8[0] = cabac_cbp_left_block(0);
    left_b8[1] = cabac_cbp_left_block(2);
  } else {
    // In MBAFF frames the two left 8x8 blocks can lie in different macroblocks of the neighbouring
    // pair, so each row is looked up on its own.
    for (int y = 0; y < 2; ++y) {
      NeighbourPosition p;
      get_neighbour_4x4(mb, -1, 8 * y, luma, &p);
      left_cbp[y] = p.available ? cabac_cbp_luma_source(cabac_neighbour_of(s->mb_data[p.mb_addr]))
                                : cabac_cbp_luma_source(CabacNeighbour{});
      left_b8[y] = cabac_cbp_left_block(p.available ? p.y : 0);
    }
  }
  CabacRegs r(dep);
  int cbp = 0;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) {
      const int b8 = x + 2 * y;
      // The bits decoded so far are passed along, because a block's left or upper neighbour can
      // lie inside this same macroblock. The order of the loops is therefore fixed.
      if (r.bin(&tex[tex_ctx::CBP_LUMA +
                     cabac_cbp_luma_increment(b8, cbp, upper_cbp, left_cbp[y], left_b8[y])]))
        cbp |= 1 << b8;
    }
  const int format = s->dec_picture->chroma_format_idc;
  // Only 4:2:0 and 4:2:2 carry a chroma pattern. One bin tells whether there is any, the second
  // chooses 16 or 32. Luma blocks 0 and 3 with 32 give 1 + 8 + 32 = 41.
  if (format != 0 && format != 3) {
    const CabacNeighbour a = cabac_neighbour(mb->left_mb), upper = cabac_neighbour(mb->upper_mb);
    if (r.bin(&tex[tex_ctx::CBP_CHROMA_BIN0 + cabac_cbp_chroma_increment(0, a, upper)]))
      cbp +=
          r.bin(&tex[tex_ctx::CBP_CHROMA_BIN1 + cabac_cbp_chroma_increment(1, a, upper)]) ? 32 : 16;
  }
  se->value1 = cbp;
  // With nothing coded no mb_qp_delta follows, so its context is cleared as for a skipped
  // macroblock.
  if (cbp == 0) mb->parent_slice->previous_qp_delta = 0;
  r.save();
}

ZAR_BMI2_CLONES
void readDeltaQp_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  Slice* s = mb->parent_slice;
  BinContextModel* c = tex_of(mb) + tex_ctx::DELTA_QP;
  CabacRegs r(dep);
  int value = 0;
  // The first bin's context depends on whether the macroblock decoded before had a nonzero delta.
  if (r.bin(&c[s->previous_qp_delta != 0])) {
    // The unary string stops one beyond the largest magnitude of a valid
    // mb_qp_delta, which the macroblock layer then refuses.
    const int max_ones = 2 * (26 + mb->p_Vid->QpBdOffsetY / 2);
    // At 8 bits max_ones is 52, so k ends at 53 at the most, which gives 27. One, two and three
    // ones give 1, -1 and 2.
    int k = 1;
    while (k <= max_ones && r.bin(&c[k == 1 ? 2 : 3])) ++k;
    value = signed_from_unary(k);
  }
  se->value1 = value;
  s->previous_qp_delta = value;
  r.save();
}

ZAR_BMI2_CLONES
void readRefIdx_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  Slice* s = mb->parent_slice;
  // value2 carries the list in; the index goes out in value1.
  const int list = se->value2;
  MotionRecord** motion = s->dec_picture->motion_records;
  const int* luma = mb->p_Vid->mb_size[0];
  NeighbourPosition nb[2];
  get_neighbour_4x4(mb, mb->cur_block_x - 1, mb->cur_block_y, luma, &nb[0]);
  get_neighbour_4x4(mb, mb->cur_block_x, mb->cur_block_y - 1, luma, &nb[1]);
  // Intra blocks carry reference -1 in the motion records.
  const bool mbaff_frame_mb = s->MbaffFrameFlag && !mb->mb_field_decoding_flag;
  int inc = 0;
  for (int k = 0; k < 2; ++k) {
    const NeighbourPosition& p = nb[k];
    if (!p.available) continue;
    const Macroblock* n = &s->mb_data[p.mb_addr];
    // Positions are in 4x4 blocks, so column 3, row 1 falls in 8x8 block 1.
    const int b8 = (p.x >> 1) + 2 * (p.y >> 1);
    CabacMotionNeighbour block{};
    block.available = true;
    // Skipped and direct neighbours sent no reference index. They add nothing to the context,
    // whatever index the motion record holds for them.
    block.no_ref_idx = n->mb_type == SKIP_OR_DIRECT ||
                       (n->partition_mode[b8] == 0 && n->partition_dir[b8] == 2);
    if (block.no_ref_idx) continue;
    // A field neighbour of a frame macroblock counts its references in fields, two per frame, so
    // its index is judged on a different scale.
    block.field = mbaff_frame_mb && n->mb_field_decoding_flag;
    block.ref_idx = motion[p.picture_y][p.picture_x].ref_idx[list];
    // The left neighbour adds 1 and the upper one 2.
    inc += cabac_ref_idx_condition(block, mbaff_frame_mb) << k;
  }
  se->context = inc;
  CabacRegs r(dep);
  BinContextModel* c = mot_of(mb) + mot_ctx::REF_IDX;
  int value = 0;
  if (r.bin(&c[inc])) {
    // The string stops one beyond the largest index of the list, which the
    // macroblock layer refuses.
    const int n = s->num_ref_idx_active[list];
    // The active count is capped at MAX_LIST_SIZE, so a long run of ones ends there. With four
    // active references the result is at most 4, one past the last index.
    const int limit = n < MAX_LIST_SIZE ? n : MAX_LIST_SIZE;
    value = 1;
    while (value < limit && r.bin(&c[value == 1 ? 4 : 5])) ++value;
  }
  se->value1 = value;
  r.save();
}

ZAR_BMI2_CLONES
void readMvDifference_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  Slice* s = mb->parent_slice;
  // The low bit of value2 is the list and the rest the component, so 3 means list 1, vertical.
  const int list = se->value2 & 1;
  const int comp = se->value2 >> 1;
  const int* luma = mb->p_Vid->mb_size[0];
  NeighbourPosition nb[2];
  get_neighbour_4x4_local(mb, mb->cur_block_x - 1, mb->cur_block_y, luma, &nb[0]);
  get_neighbour_4x4_local(mb, mb->cur_block_x, mb->cur_block_y - 1, luma, &nb[1]);
  // The mvd of blocks that sent none is 0 in the record.
  const bool vertical_mbaff = comp == 1 && s->MbaffFrameFlag;
  int sum = 0;
  for (int k = 0; k < 2; ++k) {
    const NeighbourPosition& p = nb[k];
    if (!p.available) continue;
    const Macroblock* n = &s->mb_data[p.mb_addr];
    // For the vertical component in MBAFF frames the neighbour's difference is brought to the
    // units of this macroblock when one is field and the other frame coded.
    sum += cabac_mvd_contribution(n->mvd[list][p.y][p.x][comp], vertical_mbaff,
                                  mb->mb_field_decoding_flag != 0, n->mb_field_decoding_flag != 0);
  }
  const int inc = mot_ctx::MVD_VERTICAL * comp + cabac_mvd_increment(sum);
  se->context = inc;
  BinContextModel* mot = mot_of(mb);
  // The whole string on the registers.
  CabacRegs r(dep);
  if (!r.bin(&mot[mot_ctx::MVD_BIN0 + inc])) {
    r.save();
    se->value1 = 0;
    return;
  }
  const int magnitude =
      unary_eg3(r, &mot[mot_ctx::MVD_LATER + mot_ctx::MVD_VERTICAL * comp], 3) + 1;
  // The sign is a bypass bin and is sent only for nonzero values, which is why the zero case
  // returns earlier.
  se->value1 = r.bypass() ? -magnitude : magnitude;
  r.save();
}

// ---------------------------------------------------------------- 3D-video elements

int check_neighbours_vsp_skipped(Macroblock* mb) {
  // The macroblock's own flags are cleared before its skip elements are read, so nothing remains
  // from an earlier use of the record. A missing neighbour makes the result 0.
  mb->skip_flag = 0;
  mb->vsp_skip_flag = 0;
  mb->vsp_direct_flag = 0;
  return mb->left_mb && mb->upper_mb && mb->left_mb->vsp_skip_flag == 1 &&
         mb->upper_mb->vsp_skip_flag == 1;
}

void readVspFlag_P_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  const int inc =
      cabac_vsp_flag_increment(cabac_neighbour(mb->left_mb), cabac_neighbour(mb->upper_mb));
  se->context = inc;
  const int bin = decode_bin(dep, &mot_of(mb)[mot_ctx::VSP_P + inc]);
  // Inverted like the skip flags: a decoded 1 gives 0 and clears the delta context.
  se->value1 = !bin;
  if (bin) mb->parent_slice->previous_qp_delta = 0;
}

void readVspSkipFlag_B_CABAC(Macroblock* mb, SyntaxElementData* se,
                             ArithDecodingEnvironment* dep) {
  const int inc =
      cabac_vsp_flag_increment(cabac_neighbour(mb->left_mb), cabac_neighbour(mb->upper_mb));
  se->context = inc;
  const int bin = decode_bin(dep, &mot_of(mb)[mot_ctx::VSP_SKIP_B + inc]);
  se->value1 = se->value2 = !bin;
  if (bin) mb->parent_slice->previous_qp_delta = 0;
}

void readVspDirectFlag_B_CABAC(Macroblock* mb, SyntaxElementData* se,
                               ArithDecodingEnvironment* dep) {
  const int inc =
      cabac_vsp_direct_flag_increment(cabac_neighbour(mb->left_mb), cabac_neighbour(mb->upper_mb));
  se->context = inc;
  se->value1 = decode_bin(dep, &mot_of(mb)[mot_ctx::VSP_DIRECT_B + inc]);
  // This flag is stored as decoded, unlike the two readers above, so the delta context is cleared
  // on a value of 0.
  if (se->value1 == 0) mb->parent_slice->previous_qp_delta = 0;
}

void readIvmpFlag_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  const int inc =
      cabac_ivmp_flag_increment(cabac_neighbour(mb->left_mb), cabac_neighbour(mb->upper_mb));
  se->context = inc;
  // Selects the group of contexts that belongs to the slice type; the neighbour increment is added
  // within it.
  const int row = cabac_slice_type_row_offset(mb->parent_slice->slice_type);
  const int bin = decode_bin(dep, &mot_of(mb)[mot_ctx::IVMP + row + inc]);
  se->value1 = se->value2 = bin;
  mb->ivmp_flag = bin == 1;
}

void readAlcFlag_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  const int inc =
      cabac_alc_flag_increment(cabac_neighbour(mb->left_mb), cabac_neighbour(mb->upper_mb));
  se->context = inc;
  se->value1 = decode_bin(dep, &mot_of(mb)[mot_ctx::ALC + inc]);
}

void readAlcSkipFlag_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  const int inc =
      cabac_alc_flag_increment(cabac_neighbour(mb->left_mb), cabac_neighbour(mb->upper_mb));
  se->context = inc;
  se->value1 = decode_bin(dep, &mot_of(mb)[mot_ctx::ALC_SKIP + inc]);
}

void readDepthIntraSkipFlag_CABAC(Macroblock* mb, SyntaxElementData* se,
                                  ArithDecodingEnvironment* dep) {
  const int inc =
      cabac_depth_intra_skip_increment(cabac_neighbour(mb->left_mb), cabac_neighbour(mb->upper_mb));
  se->context = inc;
  const int row = cabac_slice_type_row_offset(mb->parent_slice->slice_type);
  const int bin = decode_bin(dep, &mot_of(mb)[mot_ctx::DEPTH_INTRA_SKIP + row + inc]);
  se->value1 = !bin;
  if (bin) mb->parent_slice->previous_qp_delta = 0;
}

namespace {

// One PSIP shift: unary at the two value contexts, stopped one beyond the
// largest magnitude a signed byte keeps (held to it).
int8_t read_psip_value(Macroblock* mb, ArithDecodingEnvironment* dep) {
  BinContextModel* c = tex_of(mb) + tex_ctx::PSIP_VALUE;
  int k = 0;
  while (k <= 254 && decode_bin(dep, &c[k == 0 ? 0 : 1])) ++k;
  // The loop can reach 255 ones, which would give 128 and not fit a signed byte, so it is held to
  // 127. 254 ones give -127.
  const int v = signed_from_unary(k);
  return (int8_t)(v > 127 ? 127 : v);
}

void read_psip_record(Macroblock* mb, ArithDecodingEnvironment* dep, int8_t* record, int count) {
  // Entry 0 is the flag and the values start at 1, so a record needs count + 1 entries. The values
  // are read whatever the flag says, which keeps the stream position right.
  record[0] = (int8_t)decode_bin(dep, &tex_of(mb)[tex_ctx::PSIP_FLAG]);
  for (int i = 1; i <= count; ++i) record[i] = read_psip_value(mb, dep);
}

inline bool psip_neighbour(Macroblock* mb, int x, int y, bool constrained) {
  NeighbourPosition p;
  mb->p_Vid->find_neighbour(mb, x, y, mb->p_Vid->mb_size[0], &p);
  if (!p.available) return false;
  // Under constrained intra prediction a neighbour counts only when it is marked as an intra
  // block.
  return !constrained || mb->parent_slice->intra_block[p.mb_addr];
}

}  // namespace

void readPsip16x16_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  Slice* s = mb->parent_slice;
  const bool constrained = s->active_pps->constrained_intra_pred_flag == 1;
  const bool both = psip_neighbour(mb, 0, -1, constrained) && psip_neighbour(mb, -1, 0, constrained);
  // psip_available holds the sixteen 4x4 blocks at 0 to 15, the 8x8 blocks at 16 to 19 and the
  // whole macroblock at 20.
  mb->psip_available[20] = both;
  // A record is present only for prediction mode 2 with both neighbours there. Testing anything
  // else would lose the position in the stream.
  if (mb->intra16x16_mode == 2 && both) read_psip_record(mb, dep, s->psip_16x16, 16);
  se->value1 = both;
}

void readPsip8x8_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  Slice* s = mb->parent_slice;
  for (int b = 0; b < 4; ++b) {
    // The position is in 4x4 blocks: block 3 is at (2, 2), so its left neighbour sample is (7, 8).
    const int x = 2 * (b & 1), y = b & 2;
    const bool both = psip_neighbour(mb, 4 * x - 1, 4 * y, false) &&
                      psip_neighbour(mb, 4 * x, 4 * y - 1, false);
    mb->psip_available[16 + b] = both;
    if (both && s->intra_pred_modes[mb->block_y + y][mb->block_x + x] == 2)
      read_psip_record(mb, dep, s->psip_8x8[b], 8);
  }
  se->value1 = 0;
}

void readPsip4x4_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  Slice* s = mb->parent_slice;
  const int* luma = mb->p_Vid->mb_size[0];
  for (int i = 0; i < 16; ++i) {
    // The index runs through the 4x4 blocks of one 8x8 block before the next: 6 is column 2, row
    // 1.
    const int x = 2 * ((i >> 2) & 1) + (i & 1);
    const int y = (i >> 3) * 2 + ((i >> 1) & 1);
    NeighbourPosition a, b;
    get_neighbour_4x4(mb, 4 * x - 1, 4 * y, luma, &a);
    get_neighbour_4x4(mb, 4 * x, 4 * y - 1, luma, &b);
    const bool both = a.available && b.available;
    mb->psip_available[i] = both;
    if (both && s->intra_pred_modes[mb->block_y + y][mb->block_x + x] == 2)
      read_psip_record(mb, dep, s->psip_4x4[i], 4);
  }
  se->value1 = 0;
}

// ---------------------------------------------------------------- I_PCM

void readIpcmSamples_CABAC(Slice* currSlice, SliceDataPartition* dp) {
  VideoParams* p_Vid = currSlice->p_Vid;
  ArithDecodingEnvironment* dep = &dp->engine;
  Bitstream* bs = dp->bitstream;
  // The engine reads ahead, so whole bytes it has not used are given back. With 15 bits left one
  // byte returns and 7 bits remain.
  while (dep->bits_left >= 8) {
    dep->value >>= 8;
    dep->bits_left -= 8;
    --*dep->byte_pos_ref;
  }
  // This relies on byte_pos_ref pointing at bs->byte_pos, which the loop above has just stepped
  // back.
  bs->bit_pos = bs->byte_pos * 8;
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i)
      currSlice->mb_coeffs[0][j][i] = read_bits_element(p_Vid->bitdepth_luma, "pcm_sample_luma", bs);
  // Separately coded planes carry one component per slice, so no chroma samples follow. At 8 bits
  // in 4:2:0 a macroblock takes 256 + 128 bytes.
  if (currSlice->dec_picture->chroma_format_idc != 0 && !p_Vid->separate_colour_plane_flag) {
    for (int pl = 1; pl < 3; ++pl)
      for (int j = 0; j < p_Vid->mb_chroma_height; ++j)
        for (int i = 0; i < p_Vid->mb_chroma_width; ++i)
          currSlice->mb_coeffs[pl][j][i] =
              read_bits_element(p_Vid->bitdepth_chroma, "pcm_sample_chroma", bs);
  }
  // Rounded up to a whole byte. The engine is not restarted here, so it must be started again at
  // this position before the next bin.
  bs->byte_pos = (bs->bit_pos + 7) / 8;
  // The macroblock after an I_PCM one takes the mb_qp_delta context of a
  // macroblock without delta.
  currSlice->previous_qp_delta = 0;
}

// ---------------------------------------------------------------- MBAFF field look-ahead

namespace {

// Looks ahead to the lower macroblock of an MBAFF pair for the field flag that the pair shares,
// then puts the engine and the saved contexts back so that the same bins are read again later.
// Returns 1 when the lower macroblock is skipped too, and the upper one's flag then stays as it
// was.
int peek_next_field_flag(Slice* s, SyntaxElementData* se, SliceDataPartition* dp, bool b_slice) {
  const int top_addr = s->current_mb_addr;
  Macroblock* top = &s->mb_data[top_addr];
  Macroblock* bottom = &s->mb_data[top_addr + 1];
  s->current_mb_addr = top_addr + 1;

  // The lower macroblock has not been started yet, so it gets the fields that the neighbour
  // derivation and the two readers need. It takes the upper one's field flag for the time being.
  bottom->parent_slice = s;
  bottom->p_Vid = top->p_Vid;
  bottom->mb_addr = top_addr + 1;
  bottom->slice_number = top->slice_number;
  bottom->mb_x = top->mb_x;
  bottom->mb_y = (int16_t)(top->mb_y + 1);
  bottom->block_x = top->block_x;
  bottom->block_y = 4 * bottom->mb_y;
  bottom->pix_x = top->pix_x;
  bottom->pix_y = 16 * bottom->mb_y;
  bottom->mb_field_decoding_flag = top->mb_field_decoding_flag;
  bottom->field_list_base = (int16_t)(s->MbaffFrameFlag && bottom->mb_field_decoding_flag ? 4 : 0);
  set_mb_neighbours(bottom);
  set_cabac_neighbours(bottom);

  ArithDecodingEnvironment* dep = &dp->engine;
  const ArithDecodingEnvironment saved_engine = *dep;
  // The engine holds only a pointer to its byte position, so copying the struct does not save the
  // position itself.
  const int saved_pos = *dep->byte_pos_ref;
  BinContextModel* mot = s->motion_contexts->models;
  BinContextModel* tex = s->texture_contexts->models;
  // The saved ranges must cover the contexts the skip and field flag readers adapt, or the later
  // real read would start from changed probabilities.
  BinContextModel saved_types[33], saved_field[3];
  memcpy(saved_types, mot + mot_ctx::MB_TYPE_I, sizeof saved_types);
  memcpy(saved_field, tex + tex_ctx::FIELD_FLAG, sizeof saved_field);
  // Not among the state put back below: it is still 0 after the peek.
  s->previous_qp_delta = 0;

  if (b_slice)
    readSkipFlag_B_CABAC(bottom, se, dep);
  else
    readSkipFlag_P_CABAC(bottom, se, dep);
  const bool skipped = se->value1 == 0;
  if (!skipped) {
    readFieldDecodingFlag_CABAC(bottom, se, dep);
    // This result is kept on purpose: the upper macroblock takes the field mode that the pair will
    // signal.
    top->mb_field_decoding_flag = se->value1;
  }

  s->current_mb_addr = top_addr;
  *dep = saved_engine;
  *dep->byte_pos_ref = saved_pos;
  memcpy(mot + mot_ctx::MB_TYPE_I, saved_types, sizeof saved_types);
  memcpy(tex + tex_ctx::FIELD_FLAG, saved_field, sizeof saved_field);
  // Derived again because the upper macroblock's field flag may have changed since the first
  // derivation.
  set_cabac_neighbours(bottom);
  return skipped ? 1 : 0;
}

}  // namespace

int peek_next_field_flag_p(Slice* currSlice, SyntaxElementData* se, SliceDataPartition* dp) {
  return peek_next_field_flag(currSlice, se, dp, false);
}

int peek_next_field_flag_b(Slice* currSlice, SyntaxElementData* se, SliceDataPartition* dp) {
  return peek_next_field_flag(currSlice, se, dp, true);
}
