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
#include "exit_codes.h"

namespace {

// Macroblock size in luma samples, given to the neighbour lookups. CHROMA_AC is the one block type
// that uses the chroma size instead.
constexpr int kLuma16[2] = {16, 16};

// Steps back from a macroblock to element 0 of its array, so that neighbour addresses can be used
// as indices. It holds only while mb is the element at index mb_addr; a detached copy of a
// macroblock would give a pointer outside any array.
inline Macroblock* mb_array(Macroblock* mb) { return mb - mb->mb_addr; }

// The ref_idx writers get no macroblock argument and find theirs here, so current_mb_nr must
// already name the macroblock being written. When mb_data is null, the array of the current colour
// plane is used.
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
  // Construct this before the first bin of the element: the start count is taken here, and bins
  // coded earlier would be missing from the length. The partition is marked written even if the
  // writer then codes no bin.
  ElementScope(SliceDataPartition* dp, SyntaxElementData* se)
      : env_(&dp->encenv), se_(se), start_(arith_bits_so_far(&dp->encenv)) {
    dp->bitstream->write_flag = 1;
  }
  // Runs on each return path, so writers that leave early still report their length. An element
  // that coded nothing gets length 0. The SyntaxElementData must outlive the scope.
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

// The transform_size_8x8_flag a neighbour sent (0 when it sent none).
int sent_transform_flag(const Macroblock* n) {
  // luma_transform_size_8x8_flag can be set by decision without having been sent. A decoder sees
  // only sent flags, so the tests below reduce the stored value to what reached the stream.
  if (!n->luma_transform_size_8x8_flag) return 0;
  const int type = n->mb_type;
  // I_NxN types must be tested before the general intra test below, which would match them too and
  // return 0. They send the flag whenever 8x8 transforms are enabled.
  if (type == MB_I4x4 || type == MB_I8x8) return n->p_Inp->Transform8x8Mode != 0 ? 1 : 0;
  if (is_intra_type(type) || n->depth_intra_skip) return 0;
  // For the remaining inter types the flag was sent only under a condition on the coded block
  // pattern, which is checked again here.
  return transform_size_flag_follows_cbp(n) ? 1 : 0;
}

// A neighbouring macroblock (null: missing) as the context rules see it:
// the elements it coded, not the decisions it kept.
inline CabacNeighbour cabac_neighbour(const Macroblock* n) {
  if (!n) return CabacNeighbour{};
  CabacNeighbour c{};
  const int type = n->mb_type;
  c.available = true;
  // The skip, VSP, IVMP and depth-intra-skip fields read here are stored by the flag writers below
  // when the neighbour is coded. A writer that failed to store its flag would shift the contexts
  // of later macroblocks away from the decoder's.
  c.skip = n->skip_flag != 0;
  c.skip_or_direct = is_skip_or_direct(type);
  c.intra = is_intra_type(type);
  c.intra_nxn = type == MB_I4x4 || type == MB_I8x8;
  c.si = type == MB_SI4x4;
  c.pcm = type == MB_IPCM;
  c.transform_8x8 = sent_transform_flag(n) != 0;
  c.vsp_skip = n->vsp_flag != 0;
  c.vsp = type == MB_VSP;
  c.ivmp = n->ivmp_flag == 1;
  c.depth_intra_skip = n->depth_intra_skip != 0;
  c.alc = n->alc_flag == 1;
  // Only an intra macroblock that sent its chroma mode may contribute. For inter, I_PCM and
  // depth-intra-skip macroblocks chroma_intra_mode may hold a leftover decision, so 0 is used in
  // its place.
  c.chroma_mode = (int8_t)(c.intra && !c.pcm && !c.depth_intra_skip ? n->chroma_intra_mode : 0);
  c.cbp = n->cbp;
  return c;
}

// The bins of the intra mb_type suffix (I-slice mb_type): 0 I_NxN, 1-24
// Intra 16x16, 25 I_PCM; bin 0 is coded by the caller on its own context.
void encode_intra_suffix(ArithEncodingEnvironment* env, int value, BinContextModel* luma,
                         BinContextModel* chroma0, BinContextModel* chroma1,
                         BinContextModel* mode0, BinContextModel* mode1) {
  if (value == 0) return;
  // I_PCM is announced by a terminating bin of 1 and has no further mode bins. Values 1-24 send a
  // terminating 0 at the same place, which is how a decoder tells them apart.
  if (value == 25) {
    encode_terminate_bin(env, 1);
    return;
  }
  encode_terminate_bin(env, 0);
  // The value is 1 + pred + 4 * chroma + 12 * luma_cbp. For example 18 gives v = 17, so pred = 1,
  // chroma = 1 and luma_cbp = 1; after the terminating 0 the bins are 1, 1, 0, 0, 1.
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
// Indexed by the mb_type value. Bin i is bit count - 1 - i, so value 4, {6, 0b110001}, sends 1, 1,
// 0, 0, 0, 1. The codes are prefix-free, which is why 11, 22 and 23 break the numeric sequence;
// changing one entry can make another undecodable.
constexpr BBins kBMbTypeBins[24] = {
    {1, 0b0},       {3, 0b100},     {3, 0b101},     {6, 0b110000},  {6, 0b110001},
    {6, 0b110010},  {6, 0b110011},  {6, 0b110100},  {6, 0b110101},  {6, 0b110110},
    {6, 0b110111},  {6, 0b111110},  {7, 0b1110000}, {7, 0b1110001}, {7, 0b1110010},
    {7, 0b1110011}, {7, 0b1110100}, {7, 0b1110101}, {7, 0b1110110}, {7, 0b1110111},
    {7, 0b1111000}, {7, 0b1111001}, {6, 0b111111},  {6, 0b111101}};

// Same layout as the table above, indexed by sub_mb_type. Values 7-10 take six bins, while 11 and
// 12 take five under the separate prefix 1111.
constexpr BBins kBSubMbTypeBins[13] = {{1, 0b0},     {3, 0b100},    {3, 0b101},   {5, 0b11000},
                                       {5, 0b11001}, {5, 0b11010},  {5, 0b11011}, {6, 0b111000},
                                       {6, 0b111001}, {6, 0b111010}, {6, 0b111011}, {5, 0b11110},
                                       {5, 0b11111}};

[[noreturn]] void bad_block_type(int type) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "CABAC residual writer: block type %d has no contexts", type);
  fatal_error(fatal_message_buffer, EXIT_INTERNAL);
}

// Checks the range before the table is indexed, and stops the encoder for a type without contexts.
// write_coded_block_flag calls it for this check alone and drops the result.
inline const CabacBlockTypeInfo& block_type_of(int type) {
  if (type < 0 || type >= CABAC_BLOCK_TYPES || !cabac_block_types[type].coded) bad_block_type(type);
  return cabac_block_types[type];
}

// A neighbouring 4x4 block: its macroblock (null when missing) and position.
struct NeighbourBlock {
  Macroblock* mb;
  int x, y;  // 4x4-block units in that macroblock
};

// xN and yN are sample offsets from the top-left corner of mb. Negative offsets reach other
// macroblocks, while an offset such as x = 3 stays inside mb, so the returned macroblock can be mb
// itself. mb_size selects the luma or the chroma grid.
NeighbourBlock neighbour_block(Macroblock* mb, int xN, int yN, const int mb_size[2]) {
  NeighbourPosition pos{};
  get_neighbour_4x4_position(mb, xN, yN, mb_size, &pos);
  if (!pos.available) return {nullptr, 0, 0};
  return {mb_array(mb) + pos.nb_mb_addr, pos.x_in_mb, pos.y_in_mb};
}

// The coded_block_flag condition of one neighbour; bits_8x8 reads the
// masks of 8x8 blocks.
int cbf_condition(Macroblock* mb, const NeighbourBlock& nb, int type, int mask, bool bits_8x8,
                  int current_intra) {
  // Data partitioning combined with constrained intra prediction changes how neighbours count for
  // an intra macroblock, so that state is passed on to the macroblock rule.
  const bool partitioned = mb->cur_slice->partition_mode && mb->p_Inp->UseConstrainedIntraPred;
  const int by_mb = cabac_coded_block_flag_by_macroblock(cabac_neighbour(nb.mb), current_intra,
                                                         partitioned && mb->is_intra_mb);
  // A result of 0 or more settles the condition without looking at block bits. A missing neighbour
  // has to be settled here, because the lines below dereference nb.mb.
  if (by_mb >= 0) return by_mb;
  // The bit is located from the neighbour's own block position but with the type of the current
  // block, so DC, AC and the different planes are compared like with like.
  const int bit = cabac_coded_block_bit(type, nb.x, nb.y, mb->p_Vid->current_chroma_component != 0);
  const uint64_t bits = bits_8x8 ? nb.mb->coded_flag_bits_8x8[mask] : nb.mb->coded_flag_bits[mask];
  return (int)((bits >> bit) & 1);
}

void write_coded_block_flag(Macroblock* mb, ArithEncodingEnvironment* env, int type, int flag,
                            TextureInfoContextSet* contexts, int mask, bool code_8x8) {
  block_type_of(type);
  // syntax_block_x and syntax_block_y are in samples and must be set by the caller for the current
  // block; the shift turns them into 4x4 units, so x = 12 becomes column 3.
  const int x4 = mb->syntax_block_x >> 2, y4 = mb->syntax_block_y >> 2;
  const int bit = cabac_coded_block_bit(type, x4, y4, mb->p_Vid->current_chroma_component != 0);
  const bool block_8x8 = cabac_is_8x8_type(type);
  // Without joint 4:4:4 coding an 8x8 block sends no flag: it counts as 1.
  if (block_8x8 && !code_8x8) flag = 1;
  // Only a set flag is recorded and nothing is cleared for a zero flag. A bit left over from an
  // earlier coding of this macroblock would stay set, so the masks must be zero before its first
  // block is written.
  if (flag) {
    mb->coded_flag_bits[mask] |= cabac_coded_block_mask(type, bit);
    if (block_8x8) mb->coded_flag_bits_8x8[mask] |= cabac_coded_block_mask(type, bit);
  }
  // This return has to come after the bits are recorded: later blocks use them for their own
  // contexts even though this block sends no flag.
  if (block_8x8 && !code_8x8) return;
  const int inc = coded_block_flag_increment(mb, type, mask, mb->intra_block_context ? 1 : 0);
  encode_bin(env, flag ? 1 : 0, &contexts->contexts[cabac_coded_block_flag_context(type, inc)]);
}

// ref_idx and mvd: the neighbouring 4x4 block of the block being written.
NeighbourBlock motion_neighbour(Macroblock* mb, int dx, int dy) {
  // With (-1, 0) or (0, -1) this is the sample just left of or just above the top-left corner of
  // the block. It may belong to an earlier partition of the same macroblock.
  return neighbour_block(mb, mb->syntax_block_x + dx, mb->syntax_block_y + dy, kLuma16);
}

// Skip, direct, view-synthesis and intra blocks carry no motion syntax.
bool carries_motion(const Slice* slice, const NeighbourBlock& nb) {
  const Macroblock* n = nb.mb;
  if (!n || is_skip_or_direct(n->mb_type) || is_intra_type(n->mb_type)) return false;
  // In B slices an 8x8 block with mode 0 is direct and sent no motion of its own. The index comes
  // from the 4x4 position: x = 3, y = 1 gives 0 * 2 + 1 = block 1. In P slices the mode is not
  // examined.
  if (slice->slice_type == B_SLICE && n->mb_type == MB_P8x8 &&
      n->b8[(nb.y >> 1) * 2 + (nb.x >> 1)].mode == 0)
    return false;
  return true;
}

// The block as the ref_idx rule sees it.
CabacMotionNeighbour ref_idx_neighbour(Macroblock* mb, const NeighbourBlock& nb, int list) {
  const StorablePicture* picture = mb->p_Vid->recon_picture;
  if (!nb.mb || !picture || !picture->mv_info) return CabacMotionNeighbour{};
  const Macroblock* n = nb.mb;
  // The reference index is read from the reconstructed picture at the absolute 4x4 position, not
  // from the macroblock. Motion of the left and upper blocks must therefore be stored there before
  // this one is written, including that of earlier partitions of this macroblock.
  return {true, !carries_motion(mb->cur_slice, nb), n->is_field_mb != 0,
          picture->mv_info[n->blk4_y + nb.y][n->blk4_x + nb.x].ref_idx[list]};
}

// What a neighbouring block's mvd component adds to the sum.
int mvd_contribution(Macroblock* mb, const NeighbourBlock& nb, int list, int component) {
  // Covers a missing neighbour too, since carries_motion returns false for null. Stale mvd values
  // in skipped, direct or intra blocks are thereby kept out of the sum.
  if (!carries_motion(mb->cur_slice, nb)) return 0;
  const Macroblock* n = nb.mb;
  // Only the vertical component in an MBAFF slice needs the field or frame state of both
  // macroblocks, because vertical distances are measured in different line spacings there.
  return cabac_mvd_contribution(n->mvd[list][nb.y][nb.x][component],
                                component == 1 && mb->cur_slice->mb_aff_frame_flag,
                                mb->is_field_mb != 0, n->is_field_mb != 0);
}

void write_ref_idx(SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  Macroblock* mb = current_macroblock(dp->p_Vid);
  // Bit 0 of value2 is the reference list.
  const int list = se->value2 & 1;
  const bool mbaff_frame_mb = mb->cur_slice->mb_aff_frame_flag && !mb->is_field_mb;
  // The left block adds 1 and the upper block adds 2, giving an increment from 0 to 3 for the
  // first bin.
  const int inc = cabac_ref_idx_condition(
                      ref_idx_neighbour(mb, motion_neighbour(mb, -1, 0), list), mbaff_frame_mb) +
                  2 * cabac_ref_idx_condition(
                          ref_idx_neighbour(mb, motion_neighbour(mb, 0, -1), list), mbaff_frame_mb);
  const int ref = se->value1;
  ArithEncodingEnvironment* env = scope.env();
  se->context = inc;
  if (ref == 0) {
    encode_bin(env, 0, mctx(dp, mot_ctx::REF_IDX + inc));
    return;
  }
  // A non-zero index is unary over three kinds of context. For ref = 3 the bins are 1 on the
  // neighbour context, 1 on REF_IDX + 4, then 1 and 0 on REF_IDX + 5.
  encode_bin(env, 1, mctx(dp, mot_ctx::REF_IDX + inc));
  encode_unary_bins(env, ref - 1, mctx(dp, mot_ctx::REF_IDX + 4), 1);
}

}  // namespace

int coded_block_flag_increment(Macroblock* mb, int type, int mask, int current_intra) {
  NeighbourBlock a, b;
  // A macroblock has a single DC block of a given type, so the position inside the macroblock
  // plays no part and the neighbours are whole macroblocks.
  if (cabac_is_luma_dc_type(type) || cabac_is_chroma_dc_type(type)) {
    a = neighbour_block(mb, -1, 0, kLuma16);
    b = neighbour_block(mb, 0, -1, kLuma16);
  } else if (type == CHROMA_AC) {
    const VideoParams* p_Vid = mb->p_Vid;
    // For chroma AC, syntax_block_x and syntax_block_y count chroma samples. The lookup needs the
    // chroma macroblock size to know where the block leaves the macroblock.
    const int chroma[2] = {p_Vid->MbWidthC, p_Vid->MbHeightC};
    a = neighbour_block(mb, mb->syntax_block_x - 1, mb->syntax_block_y, chroma);
    b = neighbour_block(mb, mb->syntax_block_x, mb->syntax_block_y - 1, chroma);
  } else {
    a = neighbour_block(mb, mb->syntax_block_x - 1, mb->syntax_block_y, kLuma16);
    b = neighbour_block(mb, mb->syntax_block_x, mb->syntax_block_y - 1, kLuma16);
  }
  const bool bits_8x8 = cabac_is_8x8_type(type);
  // The left block weighs 1 and the upper block 2, so the result is 0 to 3 and the two neighbours
  // are not interchangeable.
  return cbf_condition(mb, a, type, mask, bits_8x8, current_intra) +
         2 * cbf_condition(mb, b, type, mask, bits_8x8, current_intra);
}

// ---------------------------------------------------------------------------
// Binarisations
// ---------------------------------------------------------------------------

void encode_unary_bins(ArithEncodingEnvironment* env, int n, BinContextModel* first, int k) {
  // Codes n ones and a closing zero. The first bin uses first and the later ones share first + k;
  // when n is 0 the closing zero is itself the first bin.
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
  // Each 1 of the prefix removes 2^k from the value and widens the suffix by one bit. For value 5
  // and k = 0 the loop removes 1 and 2, leaving 2 with k = 2, so the bins are 1, 1, 0 and then 1,
  // 0.
  while (value >= (1u << k)) {
    encode_bypass_bin(env, 1);
    value -= 1u << k;
    ++k;
  }
  encode_bypass_bin(env, 0);
  while (k--) encode_bypass_bin(env, (value >> k) & 1);
}

void encode_level_prefix_bins(ArithEncodingEnvironment* env, int v, BinContextModel* context) {
  // The unary part stops at 13 ones without a closing zero, and the remainder follows as bypass
  // bins. A level magnitude of 16 arrives as v = 14: thirteen ones, then Exp-Golomb of 1, which is
  // 1, 0, 0.
  const int ones = v < 13 ? v : 13;
  for (int i = 0; i < ones; ++i) encode_bin(env, 1, context);
  if (v <= 12)
    encode_bin(env, 0, context);
  else
    encode_exp_golomb_bypass(env, (unsigned)(v - 13), 0);
}

void encode_mvd_prefix_bins(ArithEncodingEnvironment* env, int v, BinContextModel* c0,
                            BinContextModel* c1, BinContextModel* c2, BinContextModel* c3) {
  // Slot 0 is a placeholder, because v leaves out the first mvd bin that the caller has coded. The
  // slots from 4 on share the last context.
  BinContextModel* by_index[9] = {nullptr, c0, c1, c2, c3, c3, c3, c3, c3};
  // v is the magnitude less 1. Up to 7 the closing zero uses slot v + 1, which stays within the
  // array. From 8 on there is no closing zero: a magnitude of 10 gives v = 9, so eight ones, then
  // 0, 0, 0, 1 in bypass.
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
  // Must run before the writers that read mb_left and mb_up; otherwise they would take their
  // contexts from stale pointers. A neighbour that is not available becomes null, which
  // cabac_neighbour accepts.
  VideoParams* p_Vid = mb->p_Vid;
  NeighbourPosition left{}, up{};
  p_Vid->get_neighbour_position_fn(mb, -1, 0, kLuma16, &left);
  p_Vid->get_neighbour_position_fn(mb, 0, -1, kLuma16, &up);
  Macroblock* array = mb_array(mb);
  mb->mb_left = left.available ? array + left.nb_mb_addr : nullptr;
  mb->mb_up = up.available ? array + up.nb_mb_addr : nullptr;
}

int cbp_luma_increment(Macroblock* mb, int b8, int cbp) {
  NeighbourBlock left{};
  // Only blocks 0 and 2 touch the left edge of the macroblock. For 1 and 3 the left block is
  // inside, so its state comes from the cbp argument. The row inside the neighbour is taken from
  // the lookup because it need not match the current row.
  if (!(b8 & 1)) left = neighbour_block(mb, -1, 8 * (b8 >> 1), kLuma16);
  return cabac_cbp_luma_increment(b8, cbp, cabac_cbp_luma_source(cabac_neighbour(mb->mb_up)),
                                  cabac_cbp_luma_source(cabac_neighbour(left.mb)),
                                  cabac_cbp_left_block(left.y));
}

int clear_skip_flags_check_neighbours(Macroblock* mb) {
  // Both flags are reset before the result is formed, so the macroblock counts as neither skipped
  // nor VSP until a flag writer stores a value. The result is 1 only if both neighbours exist and
  // both have vsp_flag set.
  mb->skip_flag = mb->vsp_flag = 0;
  return mb->mb_left && mb->mb_up && mb->mb_left->vsp_flag && mb->mb_up->vsp_flag;
}

// ---------------------------------------------------------------------------
// Macroblock type, skip and 3D-video flags
// ---------------------------------------------------------------------------

void writeMbType_I_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  ArithEncodingEnvironment* env = scope.env();
  const int inc =
      cabac_mb_type_i_increment(cabac_neighbour(mb->mb_left), cabac_neighbour(mb->mb_up));
  se->context = inc;
  const int v = se->value1;
  // Value 0 ends after this bin. The suffix writer then gets five distinct contexts, whereas P and
  // B slices share some of them.
  encode_bin(env, v != 0, mctx(dp, mot_ctx::MB_TYPE_I + inc));
  const int suffix = mot_ctx::MB_TYPE_I_SUFFIX;
  encode_intra_suffix(env, v, mctx(dp, suffix), mctx(dp, suffix + 1), mctx(dp, suffix + 2),
                      mctx(dp, suffix + 3), mctx(dp, suffix + 4));
}

void writeMbType_P_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  (void)mb;
  ElementScope scope(dp, se);
  ArithEncodingEnvironment* env = scope.env();
  const int v = se->value1;
  if (v < 0) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "writeMbType_P_CABAC: negative macroblock type code %d", v);
    fatal_error(fatal_message_buffer, EXIT_UNSUPPORTED);
  }
  // Code 0 sends no bin here; the element ends with length 0.
  if (v == 0) return;
  const int base = mot_ctx::MB_TYPE_P;
  // Inter codes are three bins: 1 is 0 0 0, 2 is 0 1 1, 3 is 0 1 0, and both 4 and 5 are 0 0 1.
  // The third bin takes its context from the second.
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
  // Intra codes start at 6: 6 is suffix 0, I_NxN, and 31 is suffix 25, I_PCM.
  const int suffix = v - 6;
  encode_bin(env, suffix != 0, mctx(dp, base + 3));
  const int later = mot_ctx::MB_TYPE_P_SUFFIX;
  // Both chroma bins share one context here and so do both prediction-mode bins, which is why the
  // same pointers are passed twice.
  encode_intra_suffix(env, suffix, mctx(dp, later), mctx(dp, later + 1), mctx(dp, later + 1),
                      mctx(dp, later + 2), mctx(dp, later + 2));
}

void writeMbType_B_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  ArithEncodingEnvironment* env = scope.env();
  const int inc =
      cabac_mb_type_b_increment(cabac_neighbour(mb->mb_left), cabac_neighbour(mb->mb_up));
  se->context = inc;
  const int v = se->value1;
  const int base = mot_ctx::MB_TYPE_B;
  const int later = mot_ctx::MB_TYPE_B_LATER;
  // Values from 23 up use the entry that holds the intra prefix, and negative values fall back to
  // entry 0.
  const BBins& bins = kBMbTypeBins[v >= 23 ? 23 : v < 0 ? 0 : v];
  for (int i = 0; i < bins.count; ++i) {
    const int bin = (bins.bits >> (bins.count - 1 - i)) & 1;
    BinContextModel* c;
    // The context of bin 2 depends on bin 1, which is bit count - 2. Value 1 is 1 0 0, so its last
    // bin uses later + 2; value 4 has a 1 in bin 1 and uses later + 1. Bins from 3 on use later +
    // 2.
    if (i == 0)
      c = mctx(dp, base + inc);
    else if (i == 1)
      c = mctx(dp, later);
    else if (i == 2)
      c = mctx(dp, ((bins.bits >> (bins.count - 2)) & 1) ? later + 1 : later + 2);
    else
      c = mctx(dp, later + 2);
    encode_bin(env, bin, c);
  }
  // Values 23 and up carry the I-slice type after the prefix: 23 is suffix 0 and 48 is suffix 25,
  // I_PCM.
  if (v < 23) return;
  // Intra suffix: bin 0 on the last B context, the rest as in P slices.
  const int suffix = v - 23;
  encode_bin(env, suffix != 0, mctx(dp, later + 2));
  const int p = mot_ctx::MB_TYPE_P_SUFFIX;
  encode_intra_suffix(env, suffix, mctx(dp, p), mctx(dp, p + 1), mctx(dp, p + 1), mctx(dp, p + 2),
                      mctx(dp, p + 2));
}

void writeSkipFlag_P_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  const int inc =
      cabac_skip_flag_increment(cabac_neighbour(mb->mb_left), cabac_neighbour(mb->mb_up));
  // The bin is 1 for a skipped macroblock. MB_COPY alone is not enough: with a non-zero value1 the
  // macroblock still has something to send and is coded as not skipped.
  const int bin = mb->mb_type == MB_COPY && se->value1 == 0;
  encode_bin(scope.env(), bin, mctx(dp, mot_ctx::SKIP_P + inc));
  // Stored for the macroblocks to the right and below, whose increments read it.
  mb->skip_flag = bin;
  se->context = inc;
  // Turns value1 round for the caller: 0 after a skip, 1 when the macroblock's other elements
  // follow.
  se->value1 = 1 - bin;
}

void writeSkipFlag_B_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  const int inc =
      cabac_skip_flag_increment(cabac_neighbour(mb->mb_left), cabac_neighbour(mb->mb_up));
  // A B_Skip macroblock has no residual in any plane.
  const Slice* slice = dp->slice;
  const int bin = mb->mb_type == MB_COPY && se->value1 == 0 && se->value2 == 0 &&
                  slice->plane_cbp[0] == 0 && slice->plane_cbp[1] == 0;
  encode_bin(scope.env(), bin, mctx(dp, mot_ctx::SKIP_B + inc));
  mb->skip_flag = bin;
  // The offset of 7 appears only in the reported context number; the bin itself was coded on
  // SKIP_B + inc.
  se->context = inc + 7;
  se->value1 = 1 - bin;
}

void writeVspFlag_P_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  const int inc =
      cabac_vsp_flag_increment(cabac_neighbour(mb->mb_left), cabac_neighbour(mb->mb_up));
  encode_bin(scope.env(), se->value1 ? 1 : 0, mctx(dp, mot_ctx::VSP_P + inc));
  // Kept for later macroblocks, both for their VSP increments and for
  // clear_skip_flags_check_neighbours.
  mb->vsp_flag = se->value1 == 1;
  se->context = inc;
}

void writeVspSkipFlag_B_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  const int inc =
      cabac_vsp_flag_increment(cabac_neighbour(mb->mb_left), cabac_neighbour(mb->mb_up));
  encode_bin(scope.env(), se->value1 ? 1 : 0, mctx(dp, mot_ctx::VSP_SKIP_B + inc));
  mb->vsp_flag = se->value1 == 1;
  se->context = inc + 7;
}

void writeVspDirectFlag_B_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  const int inc =
      cabac_vsp_direct_flag_increment(cabac_neighbour(mb->mb_left), cabac_neighbour(mb->mb_up));
  encode_bin(scope.env(), se->value1 ? 1 : 0, mctx(dp, mot_ctx::VSP_DIRECT_B + inc));
  se->context = inc + 4;
}

void writeIvmpFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  const Slice* current = mb->p_Vid->currentSlice;
  // The context row below depends on the slice type, so a macroblock whose slice disagrees with
  // the current slice stops the encoder instead of adapting the wrong row.
  if (current && current->slice_type != mb->cur_slice->slice_type) {
    exit_with_error(EXIT_STOPPED, "ERROR ivmp ctx\n");
  }
  const int inc =
      cabac_ivmp_flag_increment(cabac_neighbour(mb->mb_left), cabac_neighbour(mb->mb_up));
  const int row = cabac_slice_type_row_offset(mb->cur_slice->slice_type);
  const int bin = se->value1 == 1;
  encode_bin(scope.env(), bin, mctx(dp, mot_ctx::IVMP + row + inc));
  mb->ivmp_flag = bin;
  se->context = inc;
}

void writeDepthIntraSkipFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  const int inc =
      cabac_depth_intra_skip_increment(cabac_neighbour(mb->mb_left), cabac_neighbour(mb->mb_up));
  const int row = cabac_slice_type_row_offset(mb->cur_slice->slice_type);
  // The sense is inverted: value1 = 0 means skipped and codes a 1. Afterwards value1 is 0 for a
  // skip and 1 for anything else, as with the skip flags.
  const int bin = se->value1 == 0;
  encode_bin(scope.env(), bin, mctx(dp, mot_ctx::DEPTH_INTRA_SKIP + row + inc));
  mb->depth_intra_skip = bin;
  se->context = inc;
  se->value1 = 1 - bin;
}

void writeAlcFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  const int inc =
      cabac_alc_flag_increment(cabac_neighbour(mb->mb_left), cabac_neighbour(mb->mb_up));
  // Unlike the IVMP writer, this one does not store the flag in the macroblock, yet later
  // increments read alc_flag from there. The caller has to keep that field in step with value1.
  encode_bin(scope.env(), se->value1 ? 1 : 0, mctx(dp, mot_ctx::ALC + inc));
  se->context = inc;
}

void writeAlcSkipFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  const int inc =
      cabac_alc_flag_increment(cabac_neighbour(mb->mb_left), cabac_neighbour(mb->mb_up));
  encode_bin(scope.env(), se->value1 ? 1 : 0, mctx(dp, mot_ctx::ALC_SKIP + inc));
  se->context = inc;
}

void writeFieldDecodingFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  Macroblock* array = mb_array(mb);
  // The availability test guards the address, which is used as an index only when the neighbour
  // exists. These are the nb_addr neighbours, not mb_left and mb_up.
  const int inc =
      cabac_field_flag_increment(mb->nb_available[NB_A] && array[mb->nb_addr[NB_A]].is_field_mb,
                                 mb->nb_available[NB_B] && array[mb->nb_addr[NB_B]].is_field_mb);
  encode_bin(scope.env(), se->value1 != 0, tctx(dp, tex_ctx::FIELD_FLAG + inc));
  se->context = inc;
}

void writeTransformSize8x8Flag_CABAC(Macroblock* mb, SyntaxElementData* se,
                                     SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  const int inc =
      cabac_transform_size_increment(cabac_neighbour(mb->mb_left), cabac_neighbour(mb->mb_up));
  // The bin comes from the macroblock and not from se->value1; se receives only the context and
  // the length.
  encode_bin(scope.env(), mb->luma_transform_size_8x8_flag ? 1 : 0,
             tctx(dp, tex_ctx::TRANSFORM_SIZE + inc));
  se->context = inc;
}

// ---------------------------------------------------------------------------
// Sub-macroblock types, references and motion vector differences
// ---------------------------------------------------------------------------

void writeSubMbType_P_CABAC(SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  ArithEncodingEnvironment* env = scope.env();
  const int v = se->value1;
  const int base = mot_ctx::SUB_MB_TYPE_P;
  // The codes are 0 as 1, 1 as 0 0, 2 as 0 1 1 and 3 as 0 1 0, with a separate context for each
  // bin position.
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
  // Clamped to 0-12 so that the table index stays in range.
  const int v = se->value1 < 0 ? 0 : se->value1 > 12 ? 12 : se->value1;
  const BBins& bins = kBSubMbTypeBins[v];
  const int base = mot_ctx::SUB_MB_TYPE_B;
  for (int i = 0; i < bins.count; ++i) {
    const int bin = (bins.bits >> (bins.count - 1 - i)) & 1;
    int c = base + 3;
    // As for mb_type in B slices, bin 2 selects its context by the value of bin 1; bin 3 and later
    // share base + 3.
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
  // value2 packs the list in bit 0 and the component in bit 1, where 1 is vertical. Each component
  // has its own group of contexts, MVD_VERTICAL apart.
  const int list = se->value2 & 1, component = (se->value2 >> 1) & 1;
  const int inc =
      cabac_mvd_increment(mvd_contribution(mb, motion_neighbour(mb, -1, 0), list, component) +
                          mvd_contribution(mb, motion_neighbour(mb, 0, -1), list, component));
  se->context = inc;
  const int first = mot_ctx::MVD_BIN0 + mot_ctx::MVD_VERTICAL * component + inc;
  const int later = mot_ctx::MVD_LATER + mot_ctx::MVD_VERTICAL * component;
  const int v = se->value1;
  const int magnitude = v < 0 ? -v : v;
  if (magnitude == 0) {
    encode_bin(env, 0, mctx(dp, first));
    return;
  }
  // The sign is sent only for a non-zero value, in bypass after the magnitude. For v = -3 the bins
  // are 1 on the neighbour context, then 1, 1, 0 on the first three later contexts, then 1 for the
  // sign.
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
  // A value of -1 means that the predicted mode is used, so a single 1 is enough. Otherwise three
  // bits follow, lowest first and all on one context: mode 6 is sent as 0, 1, 1.
  if (se->value1 == -1) {
    encode_bin(env, 1, tctx(dp, tex_ctx::PREV_INTRA_MODE));
    return;
  }
  encode_bin(env, 0, tctx(dp, tex_ctx::PREV_INTRA_MODE));
  for (int k = 0; k < 3; ++k)
    encode_bin(env, (se->value1 >> k) & 1, tctx(dp, tex_ctx::REM_INTRA_MODE));
}

void writeChromaIntraPredMode_CABAC(Macroblock* mb, SyntaxElementData* se,
                                    SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  ArithEncodingEnvironment* env = scope.env();
  const int inc =
      cabac_chroma_mode_increment(cabac_neighbour(mb->mb_left), cabac_neighbour(mb->mb_up));
  const int v = se->value1;
  se->context = inc;
  // Truncated unary with a maximum of 3: 1 is 1 0, 2 is 1 1 0 and 3 is 1 1 1 without a closing
  // zero. Only the first bin depends on the neighbours.
  encode_bin(env, v != 0, tctx(dp, tex_ctx::CHROMA_MODE + inc));
  if (v == 0) return;
  encode_bin(env, v != 1, tctx(dp, tex_ctx::CHROMA_MODE + 3));
  if (v != 1) encode_bin(env, v != 2, tctx(dp, tex_ctx::CHROMA_MODE + 3));
}

void writeCodedBlockPattern_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  ArithEncodingEnvironment* env = scope.env();
  const int cbp = se->value1;
  // The whole cbp is passed for each block, because blocks 1-3 have neighbours inside this
  // macroblock and need their bits.
  for (int b8 = 0; b8 < 4; ++b8)
    encode_bin(env, (cbp >> b8) & 1, tctx(dp, tex_ctx::CBP_LUMA + cbp_luma_increment(mb, b8, cbp)));
  const int cf = mb->p_Vid->colour_format;
  if (cf != YUV420 && cf != YUV422) return;
  const CabacNeighbour a = cabac_neighbour(mb->mb_left), b = cabac_neighbour(mb->mb_up);
  // The chroma part sits above the four luma bits. A cbp of 31 has chroma 1 and sends 1, 0; a cbp
  // of 47 has chroma 2 and sends 1, 1; up to 15 a single 0 is sent.
  encode_bin(env, cbp > 15,
             tctx(dp, tex_ctx::CBP_CHROMA_BIN0 + cabac_cbp_chroma_increment(0, a, b)));
  if (cbp > 15)
    encode_bin(env, (cbp >> 4) == 2,
               tctx(dp, tex_ctx::CBP_CHROMA_BIN1 + cabac_cbp_chroma_increment(1, a, b)));
}

void writeDeltaQp_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  ArithEncodingEnvironment* env = scope.env();
  // The previous macroblock of the slice counts when it sent a non-zero
  // mb_qp_delta.
  const Macroblock* prev = mb->prev_mb;
  // Guards against a prev_delta_qp that was never transmitted. Intra 16x16 sends the element even
  // with cbp 0, while other types need a non-zero cbp.
  const bool sent = prev && prev->mb_type != MB_IPCM && !prev->depth_intra_skip &&
                    (prev->mb_type == MB_I16x16 || prev->cbp != 0);
  const int inc = sent && mb->prev_delta_qp != 0 ? 1 : 0;
  const int v = se->value1;
  // Maps signed values to unary counts: 1, -1, 2, -2 become 1, 2, 3, 4. A delta of -2 therefore
  // sends four ones and a zero, the first on the neighbour context, the second on DELTA_QP + 2 and
  // the rest on DELTA_QP + 3.
  const int mapped = v > 0 ? 2 * v - 1 : -2 * v;
  se->context = inc;
  if (mapped == 0) {
    encode_bin(env, 0, tctx(dp, tex_ctx::DELTA_QP + inc));
    return;
  }
  encode_bin(env, 1, tctx(dp, tex_ctx::DELTA_QP + inc));
  encode_unary_bins(env, mapped - 1, tctx(dp, tex_ctx::DELTA_QP + 2), 1);
}

void writePsipFlag_CABAC(Macroblock*, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  encode_bin(scope.env(), se->value1 ? 1 : 0, tctx(dp, tex_ctx::PSIP_FLAG));
}

void writePsipValue_CABAC(Macroblock*, SyntaxElementData* se, SliceDataPartition* dp) {
  ElementScope scope(dp, se);
  const int v = se->value1;
  // Uses the same signed mapping as mb_qp_delta, but no neighbour takes part: the first bin is on
  // PSIP_VALUE and the later ones on the context after it.
  encode_unary_bins(scope.env(), v > 0 ? 2 * v - 1 : -2 * v, tctx(dp, tex_ctx::PSIP_VALUE), 1);
}

// ---------------------------------------------------------------------------
// Residual
// ---------------------------------------------------------------------------

void writeCodedBlockFlag_CABAC(Macroblock* mb, ArithEncodingEnvironment* env, int block_type,
                               int flag, TextureInfoContextSet* contexts) {
  // Mask 0 holds the bits of all planes here, and 8x8 luma blocks send no flag.
  write_coded_block_flag(mb, env, block_type, flag, contexts, 0, false);
}

void writeCodedBlockFlag444_CABAC(Macroblock* mb, ArithEncodingEnvironment* env, int block_type,
                                  int flag, TextureInfoContextSet* contexts) {
  if (mb->p_Inp->SeparateColourPlane) {
    write_coded_block_flag(mb, env, block_type, flag, contexts, 0, false);
    return;
  }
  // In joint 4:4:4 coding each colour plane keeps its bits in its own mask, and 8x8 blocks do send
  // the flag. With separate planes the ordinary rule above applies.
  const int mask = cabac_block_type_plane(block_type);
  write_coded_block_flag(mb, env, block_type, flag, contexts, mask, true);
}

void writeSignificanceMap_CABAC(Macroblock* mb, ArithEncodingEnvironment* env, int block_type,
                                const int* levels, int n, TextureInfoContextSet* contexts) {
  const CabacBlockTypeInfo& bt = block_type_of(block_type);
  const bool field = mb->field_coded != 0;
  BinContextModel* sig = contexts->contexts + cabac_significance_context(block_type, field);
  BinContextModel* last = contexts->contexts + cabac_last_context(block_type, field);
  const int coded = bt.coefficients - 1;  // the last position is never coded
  const bool block_8x8 = bt.coefficients == 64;
  const int dc_shift = bt.dc_shift;
  int seen = 0;
  for (int k = 0; k < coded; ++k) {
    // levels starts at the first coefficient the block type codes, so index 0 of a block that
    // leaves out DC is scan position bt.first. The context follows the scan position, not the
    // index.
    const int pos = k + bt.first;
    int sig_inc, last_inc;
    if (block_8x8) {
      sig_inc = cabac_significant_8x8_inc[field ? 1 : 0][k];
      last_inc = cabac_last_8x8_inc[k];
    } else if (dc_shift) {
      sig_inc = last_inc = cabac_chroma_dc_increment(k, dc_shift);
    } else {
      sig_inc = last_inc = pos;
    }
    const int significant = levels[k] != 0;
    encode_bin(env, significant, sig + sig_inc);
    if (significant) {
      ++seen;
      // n must be the exact number of non-zero levels, or the last flag lands in the wrong place.
      // Levels 5, 0, -1 with n = 2 send significant 1, last 0, significant 0, significant 1, last
      // 1. If the loop ends without a last flag of 1, the final position is implied to be
      // significant.
      const int is_last = seen == n;
      encode_bin(env, is_last, last + last_inc);
      if (is_last) return;
    }
  }
}

void writeCoeffAbsLevels_CABAC(Macroblock*, ArithEncodingEnvironment* env, int block_type,
                               const int* levels, int n, TextureInfoContextSet* contexts) {
  const CabacBlockTypeInfo& bt = block_type_of(block_type);
  BinContextModel* first = contexts->contexts + cabac_level_first_context(block_type);
  BinContextModel* rest = contexts->contexts + cabac_level_rest_context(block_type);
  int ones = 1, greater = 0;  // ones: 0 once a level above 1 was coded
  int left = n;
  // Levels are coded from the highest position down, against the order of the map, and the loop
  // stops once n non-zero levels have been sent.
  for (int k = bt.coefficients - 1; k >= 0 && left > 0; --k) {
    const int level = levels[k];
    if (level == 0) continue;
    --left;
    const int magnitude = level < 0 ? -level : level;
    // For levels 5, 0, -1 the -1 comes first: bin 0, then sign 1, and ones becomes 2. The 5 then
    // sends 1, the prefix bins 1, 1, 1, 0 for 5 - 2 = 3, and sign 0.
    encode_bin(env, magnitude > 1, first + cabac_level_first_increment(ones));
    if (magnitude > 1) {
      encode_level_prefix_bins(env, magnitude - 2,
                               rest + cabac_level_rest_increment(greater, bt.level_cap));
      // Once 0, ones stays 0 for the rest of the block, because only a non-zero count is
      // increased. From then on greater alone distinguishes the contexts of the remaining bins.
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
  const CabacBlockTypeInfo& bt = block_type_of(type);
  // Called once for each level and run, then once with level 0 to end the block. Until that
  // closing call the levels are only collected, since the flag and the map must precede them, and
  // the element length is 0.
  if (se->value1 != 0) {
    // value2 is the run of zeros before this level. With the position at 3 and a run of 2 the
    // level goes to index 5 and the next search starts at 6.
    const int at = slice->cabac_level_pos + se->value2;
    if (se->value2 < 0 || at >= bt.coefficients)
      fatal_error("writeCoeffRunLevel_CABAC: a run leaves the block", EXIT_INTERNAL);
    slice->cabac_levels[at] = se->value1;
    slice->cabac_level_pos = at + 1;
    ++slice->cabac_level_count;
    return;
  }
  ArithEncodingEnvironment* env = scope.env();
  TextureInfoContextSet* contexts = slice->tex_ctx;
  // A block without levels sends only a coded_block_flag of 0. Otherwise the order is flag, map,
  // levels, because a decoder needs the map to know how many levels follow.
  if (slice->cabac_level_count == 0) {
    slice->write_coded_block_flag(mb, env, type, 0, contexts);
  } else {
    slice->write_coded_block_flag(mb, env, type, 1, contexts);
    writeSignificanceMap_CABAC(mb, env, type, slice->cabac_levels, slice->cabac_level_count,
                               contexts);
    writeCoeffAbsLevels_CABAC(mb, env, type, slice->cabac_levels, slice->cabac_level_count,
                              contexts);
    // Runs skip positions without writing zeros, so old levels must be cleared before the next
    // block. Clearing up to cabac_level_pos is enough, because that is one past the last level
    // stored.
    memset(slice->cabac_levels, 0, sizeof(int32_t) * slice->cabac_level_pos);
  }
  // Reset for empty and coded blocks alike, so that the next block starts collecting at index 0.
  slice->cabac_level_count = 0;
  slice->cabac_level_pos = 0;
}
