// The CABAC syntax-element writers: binarisation, the context of each bin
// from the neighbouring macroblocks and blocks, and the bins into the
// partition's arithmetic coder.
#include "cabac_writers.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "biariencode.h"
#include "fatal.h"
#include "global.h"
#include "mb_writers.h"

namespace {

constexpr int kLuma16[2] = {16, 16};

inline Macroblock* mb_array(Macroblock* mb) { return mb - mb->mb_addr; }

inline Macroblock* current_macroblock(VideoParams* p_Vid) {
  Macroblock* array = p_Vid->mb_data ? p_Vid->mb_data : p_Vid->mb_data_JV[p_Vid->colour_plane_id];
  return array + p_Vid->current_mb_nr;
}

inline bool is_intra_type(int type) {
  return type == MB_I4x4 || type == MB_I16x16 || type == MB_SI4x4 || type == MB_I8x8 ||
         type == MB_IPCM || type == MB_DEPTH_INTRA_SKIP;
}
inline bool is_skip_or_direct(int type) { return type == MB_COPY || type == MB_VSP; }

// Measures the bits of one element and marks the partition written.
class ElementScope {
 public:
  ElementScope(SliceDataPartition* dp, SyntaxElementData* se)
      : env_(&dp->encenv), se_(se), start_(arith_bits_so_far(&dp->encenv)) {
    dp->bitstream->write_flag = 1;
  }
  ~ElementScope() { se_->length = (int)(arith_bits_so_far(env_) - start_); }
  ArithEncodingEnvironment* env() const { return env_; }

 private:
  ArithEncodingEnvironment* env_;
  SyntaxElementData* se_;
  int64_t start_;
};

inline BinContextModel* mctx(SliceDataPartition* dp, int index) {
  return &dp->slice->mot_ctx->contexts[index];
}
inline BinContextModel* tctx(SliceDataPartition* dp, int index) {
  return &dp->slice->tex_ctx->contexts[index];
}

// 1 when the neighbour exists and the condition holds.
template <class Pred>
inline int cond(const Macroblock* n, Pred p) {
  return n && p(n) ? 1 : 0;
}

// The bins of the intra mb_type suffix (I-slice mb_type): 0 I_NxN, 1-24
// Intra 16x16, 25 I_PCM; bin 0 is coded by the caller on its own context.
void encode_intra_suffix(ArithEncodingEnvironment* env, int value, BinContextModel* luma,
                         BinContextModel* chroma0, BinContextModel* chroma1,
                         BinContextModel* mode0, BinContextModel* mode1) {
  if (value == 0) return;
  if (value == 25) {
    encode_terminate_bin(env, 1);
    return;
  }
  encode_terminate_bin(env, 0);
  const int v = value - 1;
  const int pred = v % 4, chroma = (v / 4) % 3, luma_cbp = v / 12;
  encode_bin(env, luma_cbp, luma);
  encode_bin(env, chroma != 0, chroma0);
  if (chroma) encode_bin(env, chroma == 2, chroma1);
  encode_bin(env, pred >> 1, mode0);
  encode_bin(env, pred & 1, mode1);
}

// B mb_type bins after bin 0 (values 1-22) and the intra prefix (23).
struct BBins {
  uint8_t count;
  uint8_t bits;  // most significant first, bin 0 included
};
constexpr BBins kBMbTypeBins[24] = {
    {1, 0b0},       {3, 0b100},     {3, 0b101},     {6, 0b110000},  {6, 0b110001},
    {6, 0b110010},  {6, 0b110011},  {6, 0b110100},  {6, 0b110101},  {6, 0b110110},
    {6, 0b110111},  {6, 0b111110},  {7, 0b1110000}, {7, 0b1110001}, {7, 0b1110010},
    {7, 0b1110011}, {7, 0b1110100}, {7, 0b1110101}, {7, 0b1110110}, {7, 0b1110111},
    {7, 0b1111000}, {7, 0b1111001}, {6, 0b111111},  {6, 0b111101}};

constexpr BBins kBSubMbTypeBins[13] = {{1, 0b0},     {3, 0b100},    {3, 0b101},   {5, 0b11000},
                                       {5, 0b11001}, {5, 0b11010},  {5, 0b11011}, {6, 0b111000},
                                       {6, 0b111001}, {6, 0b111010}, {6, 0b111011}, {5, 0b11110},
                                       {5, 0b11111}};

// Context-block-type tables: coded_block_flag and level row, significance
// row, coefficients, first scan position.
struct BlockType {
  int8_t cbf_row;
  int8_t sig_row;
  int8_t coefficients;
  int8_t first;
};
constexpr BlockType kBlockTypes[22] = {
    {0, 0, 16, 0},   {1, 1, 15, 1},   {2, 2, 64, 0},   {-1, -1, 0, 0},  {-1, -1, 0, 0},
    {4, 5, 16, 0},   {5, 6, 4, 0},    {6, 7, 15, 1},   {5, 6, 8, 0},    {5, 6, 16, 0},
    {10, 10, 16, 0}, {11, 11, 15, 1}, {12, 12, 64, 0}, {-1, -1, 0, 0},  {-1, -1, 0, 0},
    {14, 15, 16, 0}, {16, 16, 16, 0}, {17, 17, 15, 1}, {18, 18, 64, 0}, {-1, -1, 0, 0},
    {-1, -1, 0, 0},  {20, 21, 16, 0}};

[[noreturn]] void bad_block_type(int type) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "CABAC residual writer: block type %d has no contexts", type);
  fatal_error(fatal_message_buffer, 600);
}

inline const BlockType& block_type_of(int type) {
  if (type < 0 || type >= 22 || kBlockTypes[type].cbf_row < 0) bad_block_type(type);
  return kBlockTypes[type];
}

inline bool is_dc_type(int type) {
  return type == 0 || type == 10 || type == 16 || type == 6 || type == 8 || type == 9;
}
inline bool is_chroma_dc_type(int type) { return type == 6 || type == 8 || type == 9; }
inline bool is_8x8_type(int type) { return type == 2 || type == 12 || type == 18; }

// A neighbouring 4x4 block: its macroblock (null when missing) and position.
struct NeighbourBlock {
  Macroblock* mb;
  int x, y;  // 4x4-block units in that macroblock
};

NeighbourBlock neighbour_block(Macroblock* mb, int xN, int yN, const int mb_size[2]) {
  NeighbourPosition pos{};
  get_neighbour_4x4_position(mb, xN, yN, mb_size, &pos);
  if (!pos.available) return {nullptr, 0, 0};
  return {mb_array(mb) + pos.nb_mb_addr, pos.x_in_mb, pos.y_in_mb};
}

// The transform_size_8x8_flag a neighbour sent (0 when it sent none).
int sent_transform_flag(const Macroblock* n) {
  if (!n->luma_transform_size_8x8_flag) return 0;
  const int type = n->mb_type;
  if (type == MB_I4x4 || type == MB_I8x8) return n->p_Inp->Transform8x8Mode != 0 ? 1 : 0;
  if (is_intra_type(type) || n->depth_intra_skip) return 0;
  return transform_size_flag_follows_cbp(n) ? 1 : 0;
}

// The coded-block bit position of a block (luma 4x4 grid, chroma DC and AC).
int coded_block_bit(const Macroblock* mb, int type, int x4, int y4) {
  if (type == 0 || type == 10 || type == 16) return 0;
  if (is_chroma_dc_type(type)) return 17 + mb->p_Vid->current_chroma_component;
  if (type == 7) return (mb->p_Vid->current_chroma_component ? 35 : 19) + x4 + 4 * y4;
  return 1 + x4 + 4 * y4;
}

inline uint64_t block_bits(int type, int bit) {
  return is_8x8_type(type) ? (0x33ull << bit) : (1ull << bit);
}

// The coded_block_flag condition of one neighbour.
int cbf_condition(Macroblock* mb, const NeighbourBlock& nb, int type, int mask, bool from_8x8) {
  if (!nb.mb) return mb->intra_block_context ? 1 : 0;
  const Macroblock* n = nb.mb;
  if (n->mb_type == MB_IPCM) return 1;
  const Slice* slice = mb->cur_slice;
  if (slice->partition_mode && mb->p_Inp->UseConstrainedIntraPred && mb->is_intra_mb &&
      !is_intra_type(n->mb_type))
    return 0;
  int bit;
  if (is_dc_type(type) && !is_chroma_dc_type(type)) {
    bit = 0;
  } else if (is_chroma_dc_type(type)) {
    bit = 17 + mb->p_Vid->current_chroma_component;
  } else if (type == 7) {
    bit = (mb->p_Vid->current_chroma_component ? 35 : 19) + nb.x + 4 * nb.y;
  } else {
    bit = 1 + nb.x + 4 * nb.y;
  }
  const uint64_t bits = from_8x8 ? n->coded_flag_bits_8x8[mask] : n->coded_flag_bits[mask];
  return (int)((bits >> bit) & 1);
}

void write_coded_block_flag(Macroblock* mb, ArithEncodingEnvironment* env, int type, int flag,
                            TextureInfoContextSet* contexts, int mask, bool code_8x8) {
  const BlockType& bt = block_type_of(type);
  const int x4 = mb->syntax_block_x >> 2, y4 = mb->syntax_block_y >> 2;
  const int bit = coded_block_bit(mb, type, x4, y4);
  const bool block_8x8 = is_8x8_type(type);
  // Without joint 4:4:4 coding an 8x8 block sends no flag: it counts as 1.
  if (block_8x8 && !code_8x8) flag = 1;
  if (flag) {
    mb->coded_flag_bits[mask] |= block_bits(type, bit);
    if (block_8x8) mb->coded_flag_bits_8x8[mask] |= block_bits(type, bit);
  }
  if (block_8x8 && !code_8x8) return;

  NeighbourBlock a, b;
  if (is_dc_type(type)) {
    a = neighbour_block(mb, -1, 0, kLuma16);
    b = neighbour_block(mb, 0, -1, kLuma16);
  } else if (type == 7) {
    const VideoParams* p_Vid = mb->p_Vid;
    const int chroma[2] = {p_Vid->MbWidthC, p_Vid->MbHeightC};
    a = neighbour_block(mb, mb->syntax_block_x - 1, mb->syntax_block_y, chroma);
    b = neighbour_block(mb, mb->syntax_block_x, mb->syntax_block_y - 1, chroma);
  } else {
    a = neighbour_block(mb, mb->syntax_block_x - 1, mb->syntax_block_y, kLuma16);
    b = neighbour_block(mb, mb->syntax_block_x, mb->syntax_block_y - 1, kLuma16);
  }
  const int ca = cbf_condition(mb, a, type, mask, block_8x8);
  const int cb = cbf_condition(mb, b, type, mask, block_8x8);
  encode_bin(env, flag ? 1 : 0,
             &contexts->contexts[tex::CODED_BLOCK_FLAG + 4 * bt.cbf_row + ca + 2 * cb]);
}

// ref_idx and mvd: the neighbouring 4x4 block of the block being written.
NeighbourBlock motion_neighbour(Macroblock* mb, int dx, int dy) {
  return neighbour_block(mb, mb->syntax_block_x + dx, mb->syntax_block_y + dy, kLuma16);
}

// Skip, direct, view-synthesis and intra blocks carry no motion syntax.
bool carries_motion(const Slice* slice, const NeighbourBlock& nb) {
  const Macroblock* n = nb.mb;
  if (!n || is_skip_or_direct(n->mb_type) || is_intra_type(n->mb_type)) return false;
  if (slice->slice_type == B_SLICE && n->mb_type == MB_P8x8 &&
      n->b8[(nb.y >> 1) * 2 + (nb.x >> 1)].mode == 0)
    return false;
  return true;
}

int ref_idx_condition(Macroblock* mb, const NeighbourBlock& nb, int list) {
  const Slice* slice = mb->cur_slice;
  if (!carries_motion(slice, nb)) return 0;
  const StorablePicture* picture = mb->p_Vid->recon_picture;
  if (!picture || !picture->mv_info) return 0;
  const Macroblock* n = nb.mb;
  const int ref = picture->mv_info[n->blk4_y + nb.y][n->blk4_x + nb.x].ref_idx[list];
  const bool scaled = slice->mb_aff_frame_flag && !mb->is_field_mb && n->is_field_mb;
  return ref > (scaled ? 1 : 0) ? 1 : 0;
}

int abs_mvd_of(Macroblock* mb, const NeighbourBlock& nb, int list, int component) {
  if (!carries_motion(mb->cur_slice, nb)) return 0;
  const Macroblock* n = nb.mb;
  int v = n->mvd[list][nb.y][nb.x][component];
  v = v < 0 ? -v : v;
  if (component == 1 && mb->cur_slice->mb_aff_frame_flag) {
    if (!mb->is_field_mb && n->is_field_mb) v *= 2;
    else if (mb->is_field_mb && !n->is_field_mb) v /= 2;
  }
  return v;
}

void write_ref_idx(SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  Macroblock* mb = current_macroblock(dp->p_Vid);
  const int list = se->value2 & 1;
  const int a = ref_idx_condition(mb, motion_neighbour(mb, -1, 0), list);
  const int b = ref_idx_condition(mb, motion_neighbour(mb, 0, -1), list);
  const int ref = se->value1;
  ArithEncodingEnvironment* env = scope.env();
  se->context = a + 2 * b;
  if (ref == 0) {
    encode_bin(env, 0, mctx(dp, mot::REF_IDX + a + 2 * b));
    return;
  }
  encode_bin(env, 1, mctx(dp, mot::REF_IDX + a + 2 * b));
  encode_unary_bins(env, ref - 1, mctx(dp, mot::REF_IDX + 4), 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Binarisations
// ---------------------------------------------------------------------------

void encode_unary_bins(ArithEncodingEnvironment* env, int n, BinContextModel* first, int k) {
  if (n == 0) {
    encode_bin(env, 0, first);
    return;
  }
  encode_bin(env, 1, first);
  BinContextModel* rest = first + k;
  for (int i = 1; i < n; ++i) encode_bin(env, 1, rest);
  encode_bin(env, 0, rest);
}

void encode_exp_golomb_bypass(ArithEncodingEnvironment* env, unsigned value, int k) {
  while (value >= (1u << k)) {
    encode_bypass_bin(env, 1);
    value -= 1u << k;
    ++k;
  }
  encode_bypass_bin(env, 0);
  while (k--) encode_bypass_bin(env, (value >> k) & 1);
}

void encode_level_prefix_bins(ArithEncodingEnvironment* env, int v, BinContextModel* context) {
  const int ones = v < 13 ? v : 13;
  for (int i = 0; i < ones; ++i) encode_bin(env, 1, context);
  if (v <= 12)
    encode_bin(env, 0, context);
  else
    encode_exp_golomb_bypass(env, (unsigned)(v - 13), 0);
}

void encode_mvd_prefix_bins(ArithEncodingEnvironment* env, int v, BinContextModel* c0,
                            BinContextModel* c1, BinContextModel* c2, BinContextModel* c3) {
  BinContextModel* by_index[9] = {nullptr, c0, c1, c2, c3, c3, c3, c3, c3};
  const int ones = v < 8 ? v : 8;
  for (int i = 1; i <= ones; ++i) encode_bin(env, 1, by_index[i]);
  if (v <= 7)
    encode_bin(env, 0, by_index[v + 1]);
  else
    encode_exp_golomb_bypass(env, (unsigned)(v - 8), 3);
}

// ---------------------------------------------------------------------------
// Neighbours
// ---------------------------------------------------------------------------

void set_cabac_neighbour_mbs(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  NeighbourPosition left{}, up{};
  p_Vid->get_neighbour_position_fn(mb, -1, 0, kLuma16, &left);
  p_Vid->get_neighbour_position_fn(mb, 0, -1, kLuma16, &up);
  Macroblock* array = mb_array(mb);
  mb->mb_left = left.available ? array + left.nb_mb_addr : nullptr;
  mb->mb_up = up.available ? array + up.nb_mb_addr : nullptr;
}

int clear_skip_flags_check_neighbours(Macroblock* mb) {
  mb->skip_flag = mb->vsp_flag = 0;
  return mb->mb_left && mb->mb_up && mb->mb_left->vsp_flag && mb->mb_up->vsp_flag;
}

// ---------------------------------------------------------------------------
// Macroblock type, skip and 3D-video flags
// ---------------------------------------------------------------------------

void writeMbType_I_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  ArithEncodingEnvironment* env = scope.env();
  auto not_nxn = [](const Macroblock* n) { return n->mb_type != MB_I4x4 && n->mb_type != MB_I8x8; };
  const int a = cond(mb->mb_left, not_nxn), b = cond(mb->mb_up, not_nxn);
  se->context = a + b;
  const int v = se->value1;
  encode_bin(env, v != 0, mctx(dp, mot::MB_TYPE_I + a + b));
  encode_intra_suffix(env, v, mctx(dp, 4), mctx(dp, 5), mctx(dp, 6), mctx(dp, 7), mctx(dp, 8));
}

void writeMbType_P_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  (void)mb;
  ElementScope scope(dp, se);
  ArithEncodingEnvironment* env = scope.env();
  const int v = se->value1;
  if (v < 0) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "writeMbType_P_CABAC: negative macroblock type code %d", v);
    fatal_error(fatal_message_buffer, 1);
  }
  if (v == 0) return;
  const int base = mot::MB_TYPE_P;
  if (v <= 5) {
    encode_bin(env, 0, mctx(dp, base));
    if (v == 1 || v >= 4) {
      encode_bin(env, 0, mctx(dp, base + 1));
      encode_bin(env, v >= 4, mctx(dp, base + 2));
    } else {
      encode_bin(env, 1, mctx(dp, base + 1));
      encode_bin(env, v == 2, mctx(dp, base + 3));
    }
    return;
  }
  encode_bin(env, 1, mctx(dp, base));
  const int suffix = v - 6;
  encode_bin(env, suffix != 0, mctx(dp, base + 3));
  encode_intra_suffix(env, suffix, mctx(dp, base + 4), mctx(dp, base + 5), mctx(dp, base + 5),
                      mctx(dp, base + 6), mctx(dp, base + 6));
}

void writeMbType_B_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  ArithEncodingEnvironment* env = scope.env();
  auto counts = [](const Macroblock* n) { return !is_skip_or_direct(n->mb_type); };
  const int a = cond(mb->mb_left, counts), b = cond(mb->mb_up, counts);
  se->context = a + b;
  const int v = se->value1;
  const int base = mot::MB_TYPE_B;
  const BBins& bins = kBMbTypeBins[v >= 23 ? 23 : v < 0 ? 0 : v];
  for (int i = 0; i < bins.count; ++i) {
    const int bin = (bins.bits >> (bins.count - 1 - i)) & 1;
    BinContextModel* c;
    if (i == 0)
      c = mctx(dp, base + a + b);
    else if (i == 1)
      c = mctx(dp, base + 4);
    else if (i == 2)
      c = mctx(dp, ((bins.bits >> (bins.count - 2)) & 1) ? base + 5 : base + 6);
    else
      c = mctx(dp, base + 6);
    encode_bin(env, bin, c);
  }
  if (v < 23) return;
  // Intra suffix: bin 0 on the last B context, the rest as in P slices.
  const int suffix = v - 23;
  encode_bin(env, suffix != 0, mctx(dp, base + 6));
  encode_intra_suffix(env, suffix, mctx(dp, mot::MB_TYPE_P + 4), mctx(dp, mot::MB_TYPE_P + 5),
                      mctx(dp, mot::MB_TYPE_P + 5), mctx(dp, mot::MB_TYPE_P + 6),
                      mctx(dp, mot::MB_TYPE_P + 6));
}

void writeSkipFlag_P_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  auto not_skipped = [](const Macroblock* n) { return n->skip_flag == 0; };
  const int a = cond(mb->mb_left, not_skipped), b = cond(mb->mb_up, not_skipped);
  const int bin = mb->mb_type == MB_COPY && se->value1 == 0;
  encode_bin(scope.env(), bin, mctx(dp, mot::SKIP_P + a + b));
  mb->skip_flag = bin;
  se->context = a + b;
  se->value1 = 1 - bin;
}

void writeSkipFlag_B_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  auto not_skipped = [](const Macroblock* n) { return n->skip_flag == 0; };
  const int a = cond(mb->mb_left, not_skipped), b = cond(mb->mb_up, not_skipped);
  // A B_Skip macroblock has no residual in any plane.
  const Slice* slice = dp->slice;
  const int bin = mb->mb_type == MB_COPY && se->value1 == 0 && se->value2 == 0 &&
                  slice->plane_cbp[0] == 0 && slice->plane_cbp[1] == 0;
  encode_bin(scope.env(), bin, mctx(dp, mot::SKIP_B + a + b));
  mb->skip_flag = bin;
  se->context = a + b + 7;
  se->value1 = 1 - bin;
}

void writeVspFlag_P_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  auto no_vsp = [](const Macroblock* n) { return n->vsp_flag == 0; };
  const int a = cond(mb->mb_left, no_vsp), b = cond(mb->mb_up, no_vsp);
  encode_bin(scope.env(), se->value1 ? 1 : 0, mctx(dp, mot::VSP_P + a + b));
  mb->vsp_flag = se->value1 == 1;
  se->context = a + b;
}

void writeVspSkipFlag_B_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  auto no_vsp = [](const Macroblock* n) { return n->vsp_flag == 0; };
  const int a = cond(mb->mb_left, no_vsp), b = cond(mb->mb_up, no_vsp);
  encode_bin(scope.env(), se->value1 ? 1 : 0, mctx(dp, mot::VSP_SKIP_B + a + b));
  mb->vsp_flag = se->value1 == 1;
  se->context = a + b + 7;
}

void writeVspDirectFlag_B_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  auto vsp = [](const Macroblock* n) { return n->mb_type == MB_VSP; };
  const int a = cond(mb->mb_left, vsp), b = cond(mb->mb_up, vsp);
  encode_bin(scope.env(), se->value1 ? 1 : 0, mctx(dp, mot::VSP_DIRECT_B + a + b));
  se->context = a + b + 4;
}

void writeIvmpFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  const Slice* current = mb->p_Vid->currentSlice;
  if (current && current->slice_type != mb->cur_slice->slice_type) {
    exit_with_error(-1, "ERROR ivmp ctx\n");
  }
  const int t = mb->cur_slice->slice_type == B_SLICE ? 1 : 0;
  auto counts = [](const Macroblock* n) { return n == nullptr || n->ivmp_flag != 1; };
  const int a = counts(mb->mb_left) ? 1 : 0, b = counts(mb->mb_up) ? 1 : 0;
  const int bin = se->value1 == 1;
  encode_bin(scope.env(), bin, mctx(dp, mot::IVMP + 3 * t + a + b));
  mb->ivmp_flag = bin;
  se->context = a + b;
}

void writeDepthIntraSkipFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  const int type = mb->cur_slice->slice_type;
  const int t = type == B_SLICE ? 1 : (type == I_SLICE || type == SI_SLICE) ? 2 : 0;
  auto not_skipped = [](const Macroblock* n) { return n->depth_intra_skip == 0; };
  const int a = cond(mb->mb_left, not_skipped), b = cond(mb->mb_up, not_skipped);
  const int bin = se->value1 == 0;
  encode_bin(scope.env(), bin, mctx(dp, mot::DEPTH_INTRA_SKIP + 3 * t + a + b));
  mb->depth_intra_skip = bin;
  se->context = a + b;
  se->value1 = 1 - bin;
}

void writeAlcFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  auto alc = [](const Macroblock* n) { return n->alc_flag == 1; };
  const int a = cond(mb->mb_left, alc), b = cond(mb->mb_up, alc);
  encode_bin(scope.env(), se->value1 ? 1 : 0, mctx(dp, mot::ALC + a + b));
  se->context = a + b;
}

void writeAlcSkipFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  auto alc = [](const Macroblock* n) { return n->alc_flag == 1; };
  const int a = cond(mb->mb_left, alc), b = cond(mb->mb_up, alc);
  encode_bin(scope.env(), se->value1 ? 1 : 0, mctx(dp, mot::ALC_SKIP + a + b));
  se->context = a + b;
}

void writeFieldDecodingFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  Macroblock* array = mb_array(mb);
  const int a = mb->nb_available[NB_A] ? array[mb->nb_addr[NB_A]].is_field_mb : 0;
  const int b = mb->nb_available[NB_B] ? array[mb->nb_addr[NB_B]].is_field_mb : 0;
  encode_bin(scope.env(), se->value1 != 0, tctx(dp, tex::FIELD_FLAG + a + b));
  se->context = a + b;
}

void writeTransformSize8x8Flag_CABAC(Macroblock* mb, SyntaxElementData* se,
                                     SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  const int a = mb->mb_up ? sent_transform_flag(mb->mb_up) : 0;
  const int b = mb->mb_left ? sent_transform_flag(mb->mb_left) : 0;
  encode_bin(scope.env(), mb->luma_transform_size_8x8_flag ? 1 : 0,
             tctx(dp, tex::TRANSFORM_SIZE + a + b));
  se->context = a + b;
}

// ---------------------------------------------------------------------------
// Sub-macroblock types, references and motion vector differences
// ---------------------------------------------------------------------------

void writeSubMbType_P_CABAC(SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  ArithEncodingEnvironment* env = scope.env();
  const int v = se->value1;
  const int base = mot::SUB_MB_TYPE_P;
  if (v == 0) {
    encode_bin(env, 1, mctx(dp, base + 1));
    return;
  }
  encode_bin(env, 0, mctx(dp, base + 1));
  if (v == 1) {
    encode_bin(env, 0, mctx(dp, base + 3));
    return;
  }
  encode_bin(env, 1, mctx(dp, base + 3));
  encode_bin(env, v == 2, mctx(dp, base + 4));
}

void writeSubMbType_B_CABAC(SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  ArithEncodingEnvironment* env = scope.env();
  const int v = se->value1 < 0 ? 0 : se->value1 > 12 ? 12 : se->value1;
  const BBins& bins = kBSubMbTypeBins[v];
  const int base = mot::SUB_MB_TYPE_B;
  for (int i = 0; i < bins.count; ++i) {
    const int bin = (bins.bits >> (bins.count - 1 - i)) & 1;
    int c = base + 3;
    if (i == 0) c = base;
    else if (i == 1) c = base + 1;
    else if (i == 2) c = ((bins.bits >> (bins.count - 2)) & 1) ? base + 2 : base + 3;
    encode_bin(env, bin, mctx(dp, c));
  }
}

void writeRefIdx_P_CABAC(SyntaxElementData* se, SliceDataPartition* dp) { write_ref_idx(se, dp); }
void writeRefIdx_B_CABAC(SyntaxElementData* se, SliceDataPartition* dp) { write_ref_idx(se, dp); }

void writeMvDifference_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  ArithEncodingEnvironment* env = scope.env();
  const int list = se->value2 & 1, component = (se->value2 >> 1) & 1;
  const int s = abs_mvd_of(mb, motion_neighbour(mb, -1, 0), list, component) +
                abs_mvd_of(mb, motion_neighbour(mb, 0, -1), list, component);
  const int inc = s < 3 ? 0 : s <= 32 ? 2 : 3;
  se->context = inc;
  const int first = (component ? mot::MVD_BIN0 + 5 : mot::MVD_BIN0) + inc;
  const int later = component ? mot::MVD_LATER + 5 : mot::MVD_LATER;
  const int v = se->value1;
  const int magnitude = v < 0 ? -v : v;
  if (magnitude == 0) {
    encode_bin(env, 0, mctx(dp, first));
    return;
  }
  encode_bin(env, 1, mctx(dp, first));
  encode_mvd_prefix_bins(env, magnitude - 1, mctx(dp, later), mctx(dp, later + 1),
                         mctx(dp, later + 2), mctx(dp, later + 3));
  encode_bypass_bin(env, v < 0);
}

// ---------------------------------------------------------------------------
// Intra modes, coded_block_pattern, mb_qp_delta, PSIP
// ---------------------------------------------------------------------------

void writeIntraNxNPredMode_CABAC(SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  ArithEncodingEnvironment* env = scope.env();
  if (se->value1 == -1) {
    encode_bin(env, 1, tctx(dp, tex::PREV_INTRA_MODE));
    return;
  }
  encode_bin(env, 0, tctx(dp, tex::PREV_INTRA_MODE));
  for (int k = 0; k < 3; ++k) encode_bin(env, (se->value1 >> k) & 1, tctx(dp, tex::REM_INTRA_MODE));
}

void writeChromaIntraPredMode_CABAC(Macroblock* mb, SyntaxElementData* se,
                                    SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  ArithEncodingEnvironment* env = scope.env();
  // An inter, PCM or intra-skipped neighbour sent no mode: it counts as 0.
  auto sent_nonzero = [](const Macroblock* n) {
    return is_intra_type(n->mb_type) && n->mb_type != MB_IPCM && !n->depth_intra_skip &&
           n->chroma_intra_mode != 0;
  };
  const int a = cond(mb->mb_left, sent_nonzero), b = cond(mb->mb_up, sent_nonzero);
  const int v = se->value1;
  se->context = a + b;
  encode_bin(env, v != 0, tctx(dp, tex::CHROMA_INTRA_MODE + a + b));
  if (v == 0) return;
  encode_bin(env, v != 1, tctx(dp, tex::CHROMA_INTRA_MODE + 3));
  if (v != 1) encode_bin(env, v != 2, tctx(dp, tex::CHROMA_INTRA_MODE + 3));
}

void writeCodedBlockPattern_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  ArithEncodingEnvironment* env = scope.env();
  const int cbp = se->value1;
  Macroblock* up = mb->mb_up;
  for (int b8 = 0; b8 < 4; ++b8) {
    const int bx = b8 & 1, by = b8 >> 1;
    int cond_b;
    if (by == 1) {
      cond_b = ((cbp >> (b8 - 2)) & 1) == 0;
    } else {
      cond_b = up && up->mb_type != MB_IPCM && ((up->cbp >> (b8 + 2)) & 1) == 0;
    }
    int cond_a;
    if (bx == 1) {
      cond_a = ((cbp >> (b8 - 1)) & 1) == 0;
    } else {
      const NeighbourBlock nb = neighbour_block(mb, -1, 8 * by, kLuma16);
      const int left_b8 = 2 * (nb.y >= 2 ? 1 : 0) + 1;
      cond_a = nb.mb && nb.mb->mb_type != MB_IPCM && ((nb.mb->cbp >> left_b8) & 1) == 0;
    }
    encode_bin(env, (cbp >> b8) & 1, tctx(dp, tex::CBP_LUMA + cond_a + 2 * cond_b));
  }
  const int cf = mb->p_Vid->colour_format;
  if (cf != YUV420 && cf != YUV422) return;
  auto chroma_any = [](const Macroblock* n) { return n->mb_type == MB_IPCM || n->cbp > 15; };
  auto chroma_ac = [](const Macroblock* n) {
    return n->mb_type == MB_IPCM || (n->cbp >> 4) == 2;
  };
  const int a0 = cond(mb->mb_left, chroma_any), b0 = cond(mb->mb_up, chroma_any);
  encode_bin(env, cbp > 15, tctx(dp, tex::CBP_CHROMA_BIN0 + a0 + 2 * b0));
  if (cbp > 15) {
    const int a1 = cond(mb->mb_left, chroma_ac), b1 = cond(mb->mb_up, chroma_ac);
    encode_bin(env, (cbp >> 4) == 2, tctx(dp, tex::CBP_CHROMA_BIN1 + a1 + 2 * b1));
  }
}

void writeDeltaQp_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  ArithEncodingEnvironment* env = scope.env();
  // The previous macroblock of the slice counts when it sent a non-zero
  // mb_qp_delta.
  const Macroblock* prev = mb->prev_mb;
  const bool sent = prev && prev->mb_type != MB_IPCM && !prev->depth_intra_skip &&
                    (prev->mb_type == MB_I16x16 || prev->cbp != 0);
  const int inc = sent && mb->prev_delta_qp != 0 ? 1 : 0;
  const int v = se->value1;
  const int mapped = v > 0 ? 2 * v - 1 : -2 * v;
  se->context = inc;
  if (mapped == 0) {
    encode_bin(env, 0, tctx(dp, tex::DELTA_QP + inc));
    return;
  }
  encode_bin(env, 1, tctx(dp, tex::DELTA_QP + inc));
  encode_unary_bins(env, mapped - 1, tctx(dp, tex::DELTA_QP + 2), 1);
}

void writePsipFlag_CABAC(Macroblock*, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  encode_bin(scope.env(), se->value1 ? 1 : 0, tctx(dp, tex::PSIP_FLAG));
}

void writePsipValue_CABAC(Macroblock*, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  const int v = se->value1;
  encode_unary_bins(scope.env(), v > 0 ? 2 * v - 1 : -2 * v, tctx(dp, tex::PSIP_VALUE), 1);
}

// ---------------------------------------------------------------------------
// Residual
// ---------------------------------------------------------------------------

void writeCodedBlockFlag_CABAC(Macroblock* mb, ArithEncodingEnvironment* env, int block_type,
                               int flag, TextureInfoContextSet* contexts) {
  write_coded_block_flag(mb, env, block_type, flag, contexts, 0, false);
}

void writeCodedBlockFlag444_CABAC(Macroblock* mb, ArithEncodingEnvironment* env, int block_type,
                                  int flag, TextureInfoContextSet* contexts) {
  if (mb->p_Inp->SeparateColourPlane) {
    write_coded_block_flag(mb, env, block_type, flag, contexts, 0, false);
    return;
  }
  const int mask = block_type >= 16 ? 2 : block_type >= 10 ? 1 : 0;
  write_coded_block_flag(mb, env, block_type, flag, contexts, mask, true);
}

void writeSignificanceMap_CABAC(Macroblock* mb, ArithEncodingEnvironment* env, int block_type,
                                const int* levels, int n, TextureInfoContextSet* contexts) {
  const BlockType& bt = block_type_of(block_type);
  const bool field = mb->field_coded != 0;
  BinContextModel* sig = contexts->contexts + (field ? tex::SIGNIFICANT_FIELD : tex::SIGNIFICANT_FRAME) +
                         15 * bt.sig_row;
  BinContextModel* last =
      contexts->contexts + (field ? tex::LAST_FIELD : tex::LAST_FRAME) + 15 * bt.sig_row;
  const int coded = bt.coefficients - 1;  // the last position is never coded
  const bool block_8x8 = bt.coefficients == 64;
  const int dc_shift = block_type == 8 ? 1 : block_type == 9 ? 2 : 0;
  int seen = 0;
  for (int k = 0; k < coded; ++k) {
    const int pos = k + bt.first;
    int sig_inc, last_inc;
    if (block_8x8) {
      sig_inc = cabac_significant_8x8_inc[field ? 1 : 0][k];
      last_inc = cabac_last_8x8_inc[k];
    } else if (dc_shift) {
      sig_inc = last_inc = (k >> dc_shift) < 2 ? (k >> dc_shift) : 2;
    } else {
      sig_inc = last_inc = pos;
    }
    const int significant = levels[k] != 0;
    encode_bin(env, significant, sig + sig_inc);
    if (significant) {
      ++seen;
      const int is_last = seen == n;
      encode_bin(env, is_last, last + last_inc);
      if (is_last) return;
    }
  }
}

void writeCoeffAbsLevels_CABAC(Macroblock*, ArithEncodingEnvironment* env, int block_type,
                               const int* levels, int n, TextureInfoContextSet* contexts) {
  const BlockType& bt = block_type_of(block_type);
  BinContextModel* first = contexts->contexts + tex::LEVEL_FIRST + 5 * bt.cbf_row;
  BinContextModel* rest = contexts->contexts + tex::LEVEL_REST + 5 * bt.cbf_row;
  const int cap = is_chroma_dc_type(block_type) ? 3 : 4;
  int ones = 1, greater = 0;  // ones: 0 once a level above 1 was coded
  int left = n;
  for (int k = bt.coefficients - 1; k >= 0 && left > 0; --k) {
    const int level = levels[k];
    if (level == 0) continue;
    --left;
    const int magnitude = level < 0 ? -level : level;
    encode_bin(env, magnitude > 1, first + (ones < 4 ? ones : 4));
    if (magnitude > 1) {
      encode_level_prefix_bins(env, magnitude - 2, rest + (greater < cap ? greater : cap));
      ones = 0;
      ++greater;
    } else if (ones) {
      ++ones;
    }
    encode_bypass_bin(env, level < 0);
  }
}

void writeCoeffRunLevel_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  Slice* slice = dp->slice;
  const int type = se->context;
  const BlockType& bt = block_type_of(type);
  if (se->value1 != 0) {
    const int at = slice->cabac_level_pos + se->value2;
    if (se->value2 < 0 || at >= bt.coefficients)
      fatal_error("writeCoeffRunLevel_CABAC: a run leaves the block", 600);
    slice->cabac_levels[at] = se->value1;
    slice->cabac_level_pos = at + 1;
    ++slice->cabac_level_count;
    return;
  }
  ArithEncodingEnvironment* env = scope.env();
  TextureInfoContextSet* contexts = slice->tex_ctx;
  if (slice->cabac_level_count == 0) {
    slice->write_coded_block_flag(mb, env, type, 0, contexts);
  } else {
    slice->write_coded_block_flag(mb, env, type, 1, contexts);
    writeSignificanceMap_CABAC(mb, env, type, slice->cabac_levels, slice->cabac_level_count,
                               contexts);
    writeCoeffAbsLevels_CABAC(mb, env, type, slice->cabac_levels, slice->cabac_level_count,
                              contexts);
    memset(slice->cabac_levels, 0, sizeof(int32_t) * slice->cabac_level_pos);
  }
  slice->cabac_level_count = 0;
  slice->cabac_level_pos = 0;
}
