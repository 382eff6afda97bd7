#include "cabac.h"
#include "cpu_clones.h"

#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "mb_access.h"
#include "vlc.h"

// ---------------------------------------------------------------- engine

namespace {
// Bytes past the end of the partition that refills may take before the
// slice counts as damaged; a valid slice reads at most three.
constexpr int CABAC_OVERRUN_BYTES = 8;
}  // namespace

void start_arithmetic_decoder(ArithDecodingEnvironment* dep, byte* buffer, int first_byte,
                              int* byte_pos, int length) {
  dep->buffer = buffer;
  dep->byte_pos_ref = byte_pos;
  dep->length = length;
  *byte_pos = first_byte;
  const uint32_t b0 = first_byte < length ? buffer[first_byte] : 0;
  dep->value = b0;
  *byte_pos = first_byte + 1;
  dep->bits_left = 0;
  cabac_refill(dep);  // the two bytes after the first
  dep->range = 510;
  dep->bits_left = 15;
}

BinContextModel cabac_next_model[2][128];
uint8_t cabac_lps_by_quarter[4][64];

namespace {

struct NextModelTable {
  NextModelTable() {
    for (int state = 0; state < 64; ++state)
      for (int mps = 0; mps < 2; ++mps) {
        BinContextModel& after_mps = cabac_next_model[0][2 * state + mps];
        after_mps.state = cabac_next_state_mps[state];
        after_mps.MPS = (uint8_t)mps;
        BinContextModel& after_lps = cabac_next_model[1][2 * state + mps];
        after_lps.state = cabac_next_state_lps[state];
        after_lps.MPS = (uint8_t)(state == 0 ? 1 - mps : mps);
      }
    for (int q = 0; q < 4; ++q)
      for (int state = 0; state < 64; ++state)
        cabac_lps_by_quarter[q][state] = cabac_range_lps[state][q];
  }
};
const NextModelTable next_model_table;

}  // namespace

uint32_t cabac_refill_past_end(ArithDecodingEnvironment* dep, int pos) {
  if (pos > dep->length + CABAC_OVERRUN_BYTES || pos < 0)
    fatal_error("CABAC slice data runs past the end of its partition", 500);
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

namespace {

// Initial pairs of every context position, per column, built once from the
// shared tables.
struct ContextPairs {
  CabacInitPair motion[CABAC_INIT_COLUMNS][NUM_MOTION_CONTEXTS];
  CabacInitPair texture[CABAC_INIT_COLUMNS][NUM_TEXTURE_CONTEXTS];
};

ContextPairs build_context_pairs() {
  ContextPairs t{};
  for (int col = 0; col < CABAC_INIT_COLUMNS; ++col) {
    CabacInitPair* m = t.motion[col];
    for (int i = 0; i < NUM_MOTION_CONTEXTS; ++i) m[i] = CABAC_FILLER_PAIR;
    for (int r = 0; r < 3; ++r)
      for (int p = 0; p < 11; ++p) {
        m[MOT_MB_TYPE + 11 * r + p] = cabac_pair_of(col, cabac_ctxidx_mb_type(col, r, p));
        m[MOT_VIEW_SYNTHESIS + 11 * r + p] =
            cabac_pair_of(col, cabac_ctxidx_view_synthesis(col, r, p));
      }
    for (int r = 0; r < 2; ++r) {
      for (int p = 0; p < CABAC_SUB_MB_TYPE_WIDTH; ++p)
        m[MOT_SUB_MB_TYPE + 9 * r + p] = cabac_pair_of(col, cabac_ctxidx_sub_mb_type(col, r, p));
      for (int p = 0; p < CABAC_MVD_WIDTH; ++p)
        m[MOT_MVD + 10 * r + p] = cabac_pair_of(col, cabac_ctxidx_mvd(col, r, p));
      for (int p = 0; p < CABAC_REF_IDX_WIDTH; ++p)
        m[MOT_REF_IDX + 6 * r + p] = cabac_pair_of(col, cabac_ctxidx_ref_idx(col, r, p));
    }
    for (int i = 0; i < 4; ++i) m[MOT_DELTA_QP + i] = cabac_pair_of(col, CTXIDX_MB_QP_DELTA + i);
    for (int i = 0; i < 3; ++i)
      m[MOT_FIELD + i] = cabac_pair_of(col, CTXIDX_MB_FIELD_DECODING_FLAG + i);
    if (col != CABAC_COLUMN_INTRA)
      for (int i = 0; i < 3; ++i) m[MOT_ALC + i] = m[MOT_ALC_SKIP + i] = cabac_alc_pairs[i];

    CabacInitPair* x = t.texture[col];
    for (int i = 0; i < NUM_TEXTURE_CONTEXTS; ++i) x[i] = CABAC_FILLER_PAIR;
    for (int i = 0; i < 3; ++i)
      x[TEX_TRANSFORM_8X8 + i] = cabac_pair_of(col, CTXIDX_TRANSFORM_SIZE_8X8_FLAG + i);
    x[TEX_INTRA_MODE] = cabac_pair_of(col, CTXIDX_PREV_INTRA_PRED_MODE_FLAG);
    x[TEX_INTRA_MODE + 1] = cabac_pair_of(col, CTXIDX_REM_INTRA_PRED_MODE);
    for (int i = 0; i < 4; ++i) {
      x[TEX_CHROMA_MODE + i] = cabac_pair_of(col, CTXIDX_INTRA_CHROMA_PRED_MODE + i);
      x[TEX_CBP + i] = cabac_pair_of(col, CTXIDX_CBP_LUMA + i);
      x[TEX_CBP + 4 + i] = cabac_pair_of(col, CTXIDX_CBP_CHROMA_BIN0 + i);
      x[TEX_CBP + 8 + i] = cabac_pair_of(col, CTXIDX_CBP_CHROMA_BIN1 + i);
    }
    for (int r = 0; r < CABAC_RESIDUAL_ROWS; ++r) {
      for (int p = 0; p < 4; ++p)
        x[TEX_CODED_BLOCK_FLAG + 4 * r + p] =
            cabac_pair_of(col, cabac_ctxidx_residual(CABAC_CODED_BLOCK_FLAG, r, p, false));
      for (int p = 0; p < 15; ++p) {
        x[TEX_SIGNIFICANT + 15 * r + p] =
            cabac_pair_of(col, cabac_ctxidx_residual(CABAC_SIGNIFICANT, r, p, false));
        x[TEX_SIGNIFICANT_FIELD + 15 * r + p] =
            cabac_pair_of(col, cabac_ctxidx_residual(CABAC_SIGNIFICANT, r, p, true));
        x[TEX_LAST + 15 * r + p] =
            cabac_pair_of(col, cabac_ctxidx_residual(CABAC_LAST_SIGNIFICANT, r, p, false));
        x[TEX_LAST_FIELD + 15 * r + p] =
            cabac_pair_of(col, cabac_ctxidx_residual(CABAC_LAST_SIGNIFICANT, r, p, true));
      }
      for (int p = 0; p < 5; ++p) {
        x[TEX_ABS_LEVEL_FIRST + 5 * r + p] =
            cabac_pair_of(col, cabac_ctxidx_residual(CABAC_ABS_LEVEL_FIRST, r, p, false));
        x[TEX_ABS_LEVEL_REST + 5 * r + p] =
            cabac_pair_of(col, cabac_ctxidx_residual(CABAC_ABS_LEVEL_REST, r, p, false));
      }
    }
    x[TEX_PSIP_FLAG] = x[TEX_PSIP_VALUE] = cabac_psip_pair(col, 0);
    x[TEX_PSIP_VALUE + 1] = cabac_psip_pair(col, 1);
  }
  return t;
}

const ContextPairs& context_pairs() {
  static const ContextPairs pairs = build_context_pairs();
  return pairs;
}

// Motion groups loaded only in P, SP and B slices.
inline bool inter_only_motion_context(int i) {
  return (i >= MOT_VIEW_SYNTHESIS && i < MOT_SUB_MB_TYPE) || (i >= MOT_IVMP && i < MOT_DEPTH_INTRA_SKIP) ||
         i >= MOT_ALC;
}

}  // namespace

void load_slice_contexts(Slice* currSlice) {
  const bool intra = currSlice->slice_type == I_SLICE || currSlice->slice_type == SI_SLICE;
  const int column = cabac_init_column(intra, currSlice->cabac_init_idc);
  const int qp = currSlice->qp;
  const ContextPairs& pairs = context_pairs();
  BinContextModel* mot = currSlice->motion_contexts->models;
  for (int i = 0; i < NUM_MOTION_CONTEXTS; ++i)
    if (!intra || !inter_only_motion_context(i))
      set_context_from_init_values(qp, &mot[i], pairs.motion[column][i]);
  BinContextModel* tex = currSlice->texture_contexts->models;
  for (int i = 0; i < NUM_TEXTURE_CONTEXTS; ++i)
    set_context_from_init_values(qp, &tex[i], pairs.texture[column][i]);
  currSlice->cabac_coeff_left = -1;
  currSlice->cabac_coeff_pos = 0;
}

void reset_previous_qp_delta(Slice* currSlice) { currSlice->previous_qp_delta = 0; }

// ---------------------------------------------------------------- partition reader and slice end

int readEndOfSlice_CABAC(Slice* currSlice, int end_test_allowed) {
  if (!end_test_allowed) return 0;
  const int part = partition_of_element[currSlice->data_partition_mode ? 1 : 0][2];
  return decode_terminate_bin(&currSlice->partArr[part].engine) == 1;
}

// ---------------------------------------------------------------- binarisations

ZAR_BMI2_CLONES
int decode_bin(ArithDecodingEnvironment* dep, BinContextModel* ctx) {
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
  if (!r.bin(first)) return 0;
  BinContextModel* ctx = first + 1;
  int ones = 1;
  while (ones < 8) {
    if (!r.bin(ctx)) return ones;
    ++ones;
    if (ones == 2 || ones == limit) ++ctx;
  }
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
int read_intra_suffix(ArithDecodingEnvironment* dep, BinContextModel* c2, BinContextModel* c3,
                      BinContextModel* c4, BinContextModel* c5, BinContextModel* c6) {
  if (decode_terminate_bin(dep)) return 25;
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
  const int a = mb->mb_avail_a ? mbs[mb->mb_addr_a].mb_field_decoding_flag != 0 : 0;
  const int b = mb->mb_avail_b ? mbs[mb->mb_addr_b].mb_field_decoding_flag != 0 : 0;
  se->context = a + b;
  se->value1 = decode_bin(dep, &mot_of(mb)[MOT_FIELD + a + b]);
}

void readSkipFlag_P_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  const int a = mb->left_mb && mb->left_mb->skip_flag == 0;
  const int b = mb->upper_mb && mb->upper_mb->skip_flag == 0;
  se->context = a + b;
  const int skipped = decode_bin(dep, &mot_of(mb)[MOT_MB_TYPE + 11 + a + b]);
  se->value1 = !skipped;
  if (skipped) mb->parent_slice->previous_qp_delta = 0;
}

void readSkipFlag_B_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  const int a = mb->left_mb && mb->left_mb->skip_flag == 0;
  const int b = mb->upper_mb && mb->upper_mb->skip_flag == 0;
  se->context = a + b;
  const int skipped = decode_bin(dep, &mot_of(mb)[MOT_MB_TYPE + 29 + a + b]);
  se->value1 = se->value2 = !skipped;
  if (skipped) mb->parent_slice->previous_qp_delta = 0;
}

void readMbType_I_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  BinContextModel* mot = mot_of(mb);
  const bool si = mb->parent_slice->slice_type == SI_SLICE;
  int offset = 0;
  if (si) {
    const int a = mb->left_mb && mb->left_mb->mb_type != SI_MB;
    const int b = mb->upper_mb && mb->upper_mb->mb_type != SI_MB;
    se->context = a + b;
    if (!decode_bin(dep, &mot[MOT_MB_TYPE + 11 + a + b])) {
      se->value1 = 0;
      return;
    }
    offset = 1;
  }
  const Macroblock* l = mb->left_mb;
  const Macroblock* u = mb->upper_mb;
  const int a = l && l->mb_type != INTRA4x4 && (si || l->mb_type != INTRA8x8);
  const int b = u && u->mb_type != INTRA4x4 && (si || u->mb_type != INTRA8x8);
  se->context = a + b;
  if (!decode_bin(dep, &mot[MOT_MB_TYPE + a + b])) {
    se->value1 = offset;
    return;
  }
  se->value1 = offset + read_intra_suffix(dep, &mot[4], &mot[5], &mot[6], &mot[7], &mot[8]);
}

void readMbType_P_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  BinContextModel* mot = mot_of(mb) + MOT_MB_TYPE;
  if (!decode_bin(dep, &mot[15])) {
    if (decode_bin(dep, &mot[16]))
      se->value1 = decode_bin(dep, &mot[18]) ? 2 : 3;
    else
      se->value1 = decode_bin(dep, &mot[17]) ? 4 : 1;
    return;
  }
  if (!decode_bin(dep, &mot[18])) {
    se->value1 = 6;
    return;
  }
  se->value1 = 6 + read_intra_suffix(dep, &mot[19], &mot[20], &mot[20], &mot[21], &mot[21]);
}

void readMbType_B_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  BinContextModel* mot = mot_of(mb) + MOT_MB_TYPE;
  const int a = mb->left_mb && mb->left_mb->mb_type != SKIP_OR_DIRECT;
  const int b = mb->upper_mb && mb->upper_mb->mb_type != SKIP_OR_DIRECT;
  se->context = a + b;
  if (!decode_bin(dep, &mot[22 + a + b])) {
    se->value1 = 0;
    return;
  }
  if (!decode_bin(dep, &mot[26])) {
    se->value1 = 1 + decode_bin(dep, &mot[28]);
    return;
  }
  int bits = decode_bin(dep, &mot[27]) << 3;
  bits |= decode_bin(dep, &mot[28]) << 2;
  bits |= decode_bin(dep, &mot[28]) << 1;
  bits |= decode_bin(dep, &mot[28]);
  if (bits < 8) {
    se->value1 = bits + 3;
  } else if (bits == 13) {
    if (!decode_bin(dep, &mot[28]))
      se->value1 = 23;
    else
      se->value1 = 23 + read_intra_suffix(dep, &mot[19], &mot[20], &mot[20], &mot[21], &mot[21]);
  } else if (bits == 14) {
    se->value1 = 11;
  } else if (bits == 15) {
    se->value1 = 22;
  } else {
    se->value1 = 12 + (((bits - 8) << 1) | decode_bin(dep, &mot[28]));
  }
}

void readSubMbType_P_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  BinContextModel* c = mot_of(mb) + MOT_SUB_MB_TYPE;
  if (decode_bin(dep, &c[1]))
    se->value1 = 0;
  else if (!decode_bin(dep, &c[3]))
    se->value1 = 1;
  else
    se->value1 = decode_bin(dep, &c[4]) ? 2 : 3;
}

void readSubMbType_B_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  BinContextModel* c = mot_of(mb) + MOT_SUB_MB_TYPE + 9;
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
  const int a = mb->left_mb && mb->left_mb->luma_transform_size_8x8_flag;
  const int b = mb->upper_mb && mb->upper_mb->luma_transform_size_8x8_flag;
  se->context = a + b;
  se->value1 = decode_bin(dep, &tex_of(mb)[TEX_TRANSFORM_8X8 + a + b]);
}

void readIntraNxNPredMode_CABAC(Macroblock* mb, SyntaxElementData* se,
                                ArithDecodingEnvironment* dep) {
  BinContextModel* c = tex_of(mb) + TEX_INTRA_MODE;
  if (decode_bin(dep, &c[0])) {
    se->value1 = -1;
    return;
  }
  int v = decode_bin(dep, &c[1]);
  v |= decode_bin(dep, &c[1]) << 1;
  v |= decode_bin(dep, &c[1]) << 2;
  se->value1 = v;
}

void readChromaIntraPredMode_CABAC(Macroblock* mb, SyntaxElementData* se,
                                   ArithDecodingEnvironment* dep) {
  BinContextModel* c = tex_of(mb) + TEX_CHROMA_MODE;
  const Macroblock* l = mb->left_mb;
  const Macroblock* u = mb->upper_mb;
  const int a = l && l->chroma_pred_mode != 0 && l->mb_type != PCM_MB;
  const int b = u && u->chroma_pred_mode != 0 && u->mb_type != PCM_MB;
  se->context = a + b;
  int v = 0;
  if (decode_bin(dep, &c[a + b])) {
    v = 1;
    if (decode_bin(dep, &c[3])) v += 1 + decode_bin(dep, &c[3]);
  }
  se->value1 = v;
}

void readCodedBlockPattern_CABAC(Macroblock* mb, SyntaxElementData* se,
                                 ArithDecodingEnvironment* dep) {
  BinContextModel* c = tex_of(mb) + TEX_CBP;
  const Slice* s = mb->parent_slice;
  const int* luma = mb->p_Vid->mb_size[0];
  const Macroblock* u = mb->upper_mb;
  const int upper_cbp = u && u->mb_type != PCM_MB ? u->cbp : -1;  // -1: no condition
  int left_cbp[2];
  int left_bit[2];
  if (mb->p_Vid->find_neighbour == get_neighbour_normal) {
    // Outside MBAFF both left 8x8 blocks lie in A (left_mb), in its right column.
    const Macroblock* l = mb->left_mb;
    left_cbp[0] = left_cbp[1] = l && l->mb_type != PCM_MB ? l->cbp : -1;
    left_bit[0] = 1;
    left_bit[1] = 3;
  } else {
    for (int y = 0; y < 2; ++y) {
      NeighbourPosition p;
      get_neighbour_4x4(mb, -1, 8 * y, luma, &p);
      const Macroblock* n = p.available ? &s->mb_data[p.mb_addr] : nullptr;
      left_cbp[y] = n && n->mb_type != PCM_MB ? n->cbp : -1;
      left_bit[y] = 2 * (p.available ? p.y >> 1 : 0) + 1;
    }
  }
  CabacRegs r(dep);
  int cbp = 0;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) {
      const int b = y == 0 ? (upper_cbp >= 0 && !((upper_cbp >> (x + 2)) & 1))
                           : !((cbp >> x) & 1);
      const int a = x == 0 ? (left_cbp[y] >= 0 && !((left_cbp[y] >> left_bit[y]) & 1))
                           : !((cbp >> (2 * y)) & 1);
      if (r.bin(&c[a + 2 * b])) cbp |= 1 << (x + 2 * y);
    }
  const int format = s->dec_picture->chroma_format_idc;
  if (format != 0 && format != 3) {
    const Macroblock* l = mb->left_mb;
    const int a0 = l && (l->mb_type == PCM_MB || l->cbp > 15);
    const int b0 = u && (u->mb_type == PCM_MB || u->cbp > 15);
    if (r.bin(&c[4 + a0 + 2 * b0])) {
      const int a1 = l && (l->mb_type == PCM_MB || (l->cbp & ~15) == 32);
      const int b1 = u && (u->mb_type == PCM_MB || (u->cbp & ~15) == 32);
      cbp += r.bin(&c[8 + a1 + 2 * b1]) ? 32 : 16;
    }
  }
  se->value1 = cbp;
  if (cbp == 0) mb->parent_slice->previous_qp_delta = 0;
  r.save();
}

ZAR_BMI2_CLONES
void readDeltaQp_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  Slice* s = mb->parent_slice;
  BinContextModel* c = mot_of(mb) + MOT_DELTA_QP;
  CabacRegs r(dep);
  int value = 0;
  if (r.bin(&c[s->previous_qp_delta != 0])) {
    // The unary string stops one beyond the largest magnitude of a valid
    // mb_qp_delta, which the macroblock layer then refuses.
    const int max_ones = 2 * (26 + mb->p_Vid->QpBdOffsetY / 2);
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
  const int list = se->value2;
  MotionRecord** motion = s->dec_picture->motion_records;
  const int* luma = mb->p_Vid->mb_size[0];
  NeighbourPosition nb[2];
  get_neighbour_4x4(mb, mb->cur_block_x - 1, mb->cur_block_y, luma, &nb[0]);
  get_neighbour_4x4(mb, mb->cur_block_x, mb->cur_block_y - 1, luma, &nb[1]);
  int inc = 0;
  for (int k = 0; k < 2; ++k) {
    const NeighbourPosition& p = nb[k];
    if (!p.available) continue;
    const Macroblock* n = &s->mb_data[p.mb_addr];
    if (n->mb_type == PCM_MB || (n->mb_type == SKIP_OR_DIRECT && s->slice_type == B_SLICE))
      continue;
    const int b8 = (p.x >> 1) + 2 * (p.y >> 1);
    if (n->partition_mode[b8] == 0 && n->partition_dir[b8] == 2) continue;
    const int ref = motion[p.picture_y][p.picture_x].ref_idx[list];
    const int above = s->MbaffFrameFlag && !mb->mb_field_decoding_flag && n->mb_field_decoding_flag;
    if (ref > above) inc += k == 0 ? 1 : 2;
  }
  se->context = inc;
  CabacRegs r(dep);
  BinContextModel* c = mot_of(mb) + MOT_REF_IDX;
  int value = 0;
  if (r.bin(&c[inc])) {
    // The string stops one beyond the largest index of the list, which the
    // macroblock layer refuses.
    const int n = s->num_ref_idx_active[list];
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
  const int list = se->value2 & 1;
  const int comp = se->value2 >> 1;
  const int* luma = mb->p_Vid->mb_size[0];
  NeighbourPosition nb[2];
  get_neighbour_4x4_local(mb, mb->cur_block_x - 1, mb->cur_block_y, luma, &nb[0]);
  get_neighbour_4x4_local(mb, mb->cur_block_x, mb->cur_block_y - 1, luma, &nb[1]);
  int sum = 0;
  for (int k = 0; k < 2; ++k) {
    const NeighbourPosition& p = nb[k];
    if (!p.available) continue;
    const Macroblock* n = &s->mb_data[p.mb_addr];
    int v = n->mvd[list][p.y][p.x][comp];
    if (v < 0) v = -v;
    if (comp == 1 && s->MbaffFrameFlag) {
      if (!mb->mb_field_decoding_flag && n->mb_field_decoding_flag)
        v *= 2;
      else if (mb->mb_field_decoding_flag && !n->mb_field_decoding_flag)
        v /= 2;
    }
    sum += v;
  }
  const int p = sum < 3 ? 0 : sum <= 32 ? 2 : 3;
  se->context = 5 * comp + p;
  BinContextModel* c = mot_of(mb) + MOT_MVD;
  // The whole string on the registers.
  CabacRegs r(dep);
  if (!r.bin(&c[5 * comp + p])) {
    r.save();
    se->value1 = 0;
    return;
  }
  const int magnitude = unary_eg3(r, &c[10 + 5 * comp], 3) + 1;
  se->value1 = r.bypass() ? -magnitude : magnitude;
  r.save();
}

// ---------------------------------------------------------------- 3D-video elements

int check_neighbours_vsp_skipped(Macroblock* mb) {
  mb->skip_flag = 0;
  mb->vsp_skip_flag = 0;
  mb->vsp_direct_flag = 0;
  return mb->left_mb && mb->upper_mb && mb->left_mb->vsp_skip_flag == 1 &&
         mb->upper_mb->vsp_skip_flag == 1;
}

void readVspFlag_P_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  const int a = mb->left_mb && mb->left_mb->vsp_skip_flag == 0;
  const int b = mb->upper_mb && mb->upper_mb->vsp_skip_flag == 0;
  se->context = a + b;
  const int bin = decode_bin(dep, &mot_of(mb)[MOT_VIEW_SYNTHESIS + 11 + a + b]);
  se->value1 = !bin;
  if (bin) mb->parent_slice->previous_qp_delta = 0;
}

void readVspSkipFlag_B_CABAC(Macroblock* mb, SyntaxElementData* se,
                             ArithDecodingEnvironment* dep) {
  const int a = mb->left_mb && mb->left_mb->vsp_skip_flag == 0;
  const int b = mb->upper_mb && mb->upper_mb->vsp_skip_flag == 0;
  se->context = a + b;
  const int bin = decode_bin(dep, &mot_of(mb)[MOT_VIEW_SYNTHESIS + 29 + a + b]);
  se->value1 = se->value2 = !bin;
  if (bin) mb->parent_slice->previous_qp_delta = 0;
}

void readVspDirectFlag_B_CABAC(Macroblock* mb, SyntaxElementData* se,
                               ArithDecodingEnvironment* dep) {
  const Macroblock* l = mb->left_mb;
  const Macroblock* u = mb->upper_mb;
  const int a = l && (l->vsp_skip_flag == 1 || l->vsp_direct_flag == 1);
  const int b = u && (u->vsp_skip_flag == 1 || u->vsp_direct_flag == 1);
  se->context = a + b;
  se->value1 = decode_bin(dep, &mot_of(mb)[MOT_VIEW_SYNTHESIS + 26 + a + b]);
  if (se->value1 == 0) mb->parent_slice->previous_qp_delta = 0;
}

void readIvmpFlag_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  const int a = !mb->left_mb || mb->left_mb->ivmp_flag != 1;
  const int b = !mb->upper_mb || mb->upper_mb->ivmp_flag != 1;
  se->context = a + b;
  const int row = mb->parent_slice->slice_type;
  const int bin = decode_bin(dep, &mot_of(mb)[MOT_IVMP + 3 * row + a + b]);
  se->value1 = se->value2 = bin;
  mb->ivmp_flag = bin == 1;
}

void readAlcFlag_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  const int a = mb->left_mb && mb->left_mb->alc_flag == 1;
  const int b = mb->upper_mb && mb->upper_mb->alc_flag == 1;
  se->context = a + b;
  se->value1 = decode_bin(dep, &mot_of(mb)[MOT_ALC + a + b]);
}

void readAlcSkipFlag_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  const int a = mb->left_mb && mb->left_mb->alc_flag == 1;
  const int b = mb->upper_mb && mb->upper_mb->alc_flag == 1;
  se->context = a + b;
  se->value1 = decode_bin(dep, &mot_of(mb)[MOT_ALC_SKIP + a + b]);
}

void readDepthIntraSkipFlag_CABAC(Macroblock* mb, SyntaxElementData* se,
                                  ArithDecodingEnvironment* dep) {
  const int a = mb->left_mb && mb->left_mb->depth_intra_skip_flag == 0;
  const int b = mb->upper_mb && mb->upper_mb->depth_intra_skip_flag == 0;
  se->context = a + b;
  const int row = mb->parent_slice->slice_type;
  const int bin = decode_bin(dep, &mot_of(mb)[MOT_DEPTH_INTRA_SKIP + 3 * row + a + b]);
  se->value1 = !bin;
  if (bin) mb->parent_slice->previous_qp_delta = 0;
}

namespace {

// One PSIP shift: unary at the two value contexts, stopped one beyond the
// largest magnitude a signed byte keeps (held to it).
int8_t read_psip_value(Macroblock* mb, ArithDecodingEnvironment* dep) {
  BinContextModel* c = tex_of(mb) + TEX_PSIP_VALUE;
  int k = 0;
  while (k <= 254 && decode_bin(dep, &c[k == 0 ? 0 : 1])) ++k;
  const int v = signed_from_unary(k);
  return (int8_t)(v > 127 ? 127 : v);
}

void read_psip_record(Macroblock* mb, ArithDecodingEnvironment* dep, int8_t* record, int count) {
  record[0] = (int8_t)decode_bin(dep, &tex_of(mb)[TEX_PSIP_FLAG]);
  for (int i = 1; i <= count; ++i) record[i] = read_psip_value(mb, dep);
}

inline bool psip_neighbour(Macroblock* mb, int x, int y, bool constrained) {
  NeighbourPosition p;
  mb->p_Vid->find_neighbour(mb, x, y, mb->p_Vid->mb_size[0], &p);
  if (!p.available) return false;
  return !constrained || mb->parent_slice->intra_block[p.mb_addr];
}

}  // namespace

void readPsip16x16_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  Slice* s = mb->parent_slice;
  const bool constrained = s->active_pps->constrained_intra_pred_flag == 1;
  const bool both = psip_neighbour(mb, 0, -1, constrained) && psip_neighbour(mb, -1, 0, constrained);
  mb->psip_available[20] = both;
  if (mb->intra16x16_mode == 2 && both) read_psip_record(mb, dep, s->psip_16x16, 16);
  se->value1 = both;
}

void readPsip8x8_CABAC(Macroblock* mb, SyntaxElementData* se, ArithDecodingEnvironment* dep) {
  Slice* s = mb->parent_slice;
  for (int b = 0; b < 4; ++b) {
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
  while (dep->bits_left >= 8) {
    dep->value >>= 8;
    dep->bits_left -= 8;
    --*dep->byte_pos_ref;
  }
  bs->bit_pos = bs->byte_pos * 8;
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i)
      currSlice->mb_coeffs[0][j][i] = read_bits_element(p_Vid->bitdepth_luma, "pcm_sample_luma", bs);
  if (currSlice->dec_picture->chroma_format_idc != 0 && !p_Vid->separate_colour_plane_flag) {
    for (int pl = 1; pl < 3; ++pl)
      for (int j = 0; j < p_Vid->mb_chroma_height; ++j)
        for (int i = 0; i < p_Vid->mb_chroma_width; ++i)
          currSlice->mb_coeffs[pl][j][i] =
              read_bits_element(p_Vid->bitdepth_chroma, "pcm_sample_chroma", bs);
  }
  bs->byte_pos = (bs->bit_pos + 7) / 8;
  // The macroblock after an I_PCM one takes the mb_qp_delta context of a
  // macroblock without delta.
  currSlice->previous_qp_delta = 0;
}

// ---------------------------------------------------------------- MBAFF field look-ahead

namespace {

int peek_next_field_flag(Slice* s, SyntaxElementData* se, SliceDataPartition* dp, bool b_slice) {
  const int top_addr = s->current_mb_addr;
  Macroblock* top = &s->mb_data[top_addr];
  Macroblock* bottom = &s->mb_data[top_addr + 1];
  s->current_mb_addr = top_addr + 1;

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
  const int saved_pos = *dep->byte_pos_ref;
  BinContextModel* mot = s->motion_contexts->models;
  BinContextModel saved_types[33], saved_field[4];
  memcpy(saved_types, mot + MOT_MB_TYPE, sizeof saved_types);
  memcpy(saved_field, mot + MOT_FIELD, sizeof saved_field);
  s->previous_qp_delta = 0;

  if (b_slice)
    readSkipFlag_B_CABAC(bottom, se, dep);
  else
    readSkipFlag_P_CABAC(bottom, se, dep);
  const bool skipped = se->value1 == 0;
  if (!skipped) {
    readFieldDecodingFlag_CABAC(bottom, se, dep);
    top->mb_field_decoding_flag = se->value1;
  }

  s->current_mb_addr = top_addr;
  *dep = saved_engine;
  *dep->byte_pos_ref = saved_pos;
  memcpy(mot + MOT_MB_TYPE, saved_types, sizeof saved_types);
  memcpy(mot + MOT_FIELD, saved_field, sizeof saved_field);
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
