// The encoder's arithmetic coder, its context sets and their
// initialisation, and the cabac_init_idc estimate.
#include "cabac.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "biariencode.h"
#include "fatal.h"
#include "global.h"
#include "memalloc.h"
#include "exit_codes.h"

namespace {

// Bit 26 of low lies just above the 16-bit chunk that take_chunk reads from bits 10 to 25. The
// inline coders test the same position with a literal 1u << 26, so the two must stay equal.
constexpr uint32_t kCarry = 1u << 26;

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

[[noreturn]] void buffer_overflow(const ArithEncodingEnvironment* env) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "Bitstream buffer of %d bytes is too small for the coded data", env->buffer_size);
  fatal_error(fatal_message_buffer, EXIT_STOPPED);
}

// The position is checked before each store, so a full buffer ends the program without a write
// past its end. out_pos is the caller's own counter and moves with every byte.
inline void put_byte(ArithEncodingEnvironment* env, uint32_t value) {
  if (*env->out_pos >= env->buffer_size) buffer_overflow(env);
  env->out_buffer[(*env->out_pos)++] = static_cast<byte>(value);
}

// pending_bytes is the number of bytes held in chunk minus one: 3 means four bytes, sent highest
// first, and -1 means none, so the loop does not run.
void write_out_chunk(ArithEncodingEnvironment* env) {
  for (int i = env->pending_bytes; i >= 0; --i) put_byte(env, (env->chunk >> (8 * i)) & 0xff);
  env->pending_bytes = -1;
  // Whole groups of eight bins move to bin_octets: 29 bins add 3 octets and leave 5, and
  // accumulate_bin_count gets back 5 + 8 * 3 = 29.
  if (env->bin_count > 7) {
    env->bin_octets += env->bin_count >> 3;
    env->bin_count &= 7;
  }
  env->chunk = 0;
}

// A full chunk is written before the new word goes in, not after. The newest word therefore stays
// in memory, where propagate_carry can still add one to it.
inline void put_chunk_word(ArithEncodingEnvironment* env, uint32_t x) {
  if (env->pending_bytes >= 3) write_out_chunk(env);
  env->pending_bytes += 2;
  env->chunk = (env->chunk << 16) + x;
}

inline void put_chunk_byte(ArithEncodingEnvironment* env, uint32_t x) {
  if (env->pending_bytes == 3) write_out_chunk(env);
  env->pending_bytes += 1;
  env->chunk = (env->chunk << 8) + x;
}

// Once a later word shows that no carry will reach them, the held-back words go out as 0xffff.
// This must happen before that later word is stored, or the output order breaks.
void release_outstanding(ArithEncodingEnvironment* env) {
  while (env->outstanding_chunks > 0) {
    if (env->pending_bytes >= 3) write_out_chunk(env);
    env->pending_bytes += 2;
    env->chunk = (env->chunk << 16) + 0xffff;
    --env->outstanding_chunks;
  }
}

// Intra slices have a single column of initial values, so cabac_init_idc is not read for them.
int slice_column(const Slice* slice) {
  const bool intra = slice->slice_type == I_SLICE || slice->slice_type == SI_SLICE;
  return cabac_init_column(intra, intra ? 0 : slice->cabac_init_idc);
}

// ---------------------------------------------------------------------------
// cabac_init_idc estimate
// ---------------------------------------------------------------------------

// Probability of a 0 bin by extended state k (k < 64: MPS 0, state 63 - k;
// k >= 64: MPS 1, state k - 64), its log2 and log2 of its odds.
struct EntropyTables {
  double p0[128];
  double log2_p0[128];
  double log2_odds[128];
};
EntropyTables g_entropy;

// p[s] falls geometrically from 0.5 at state 0 to 0.01875 at state 63. The extended index runs
// from p0 = 0.98125 at k = 0 through 0.5 at 63 and 64 to 0.01875 at 127, so p0[127 - k] is the
// probability of a 1 bin; estimate_context_model_cost relies on this symmetry.
void build_entropy_tables() {
  double p[64];
  const double alpha = std::pow(0.01875 / 0.5, 1.0 / 63);
  for (int s = 0; s < 64; ++s) p[s] = std::round(0.5 * std::pow(alpha, s) * 1e6) / 1e6;
  for (int k = 0; k < 128; ++k) {
    const double p0 = k < 64 ? 1.0 - p[63 - k] : p[k - 64];
    g_entropy.p0[k] = p0;
    g_entropy.log2_p0[k] = std::log2(p0);
    g_entropy.log2_odds[k] = std::log2(p0 / (1.0 - p0));
  }
}

// Slices are grouped by their first macroblock: with 20 macroblocks per bucket, a slice starting
// at 60 uses bucket 3. The result is held within the allocated buckets.
int stats_bucket(const VideoParams* p_Vid, int start_mb_nr) {
  int b = p_Vid->cabac_stats_bucket_mbs > 0 ? start_mb_nr / p_Vid->cabac_stats_bucket_mbs : 0;
  if (b >= p_Vid->cabac_stats_buckets) b = p_Vid->cabac_stats_buckets - 1;
  return b < 0 ? 0 : b;
}

int structure_index(const Slice* slice) {
  return slice->structure >= 0 && slice->structure <= 2 ? slice->structure : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Arithmetic coder
// ---------------------------------------------------------------------------

namespace cabac_detail {

// Adds one to the last stored word and turns each held-back 0xffff into 0x0000: 0x1234 followed by
// two outstanding words becomes 0x1235, 0x0000, 0x0000. Nothing before that word changes, which is
// why bytes already written are final.
void propagate_carry(ArithEncodingEnvironment* env) {
  env->chunk += 1;
  while (env->outstanding_chunks > 0) {
    if (env->pending_bytes >= 3) write_out_chunk(env);
    env->chunk <<= 16;
    env->pending_bytes += 2;
    --env->outstanding_chunks;
  }
  env->low -= kCarry;
}

// Called when bits_left has dropped to zero or below. A word of 0xffff is only counted, because a
// later carry would ripple through it; any other word can absorb the carry and settles the ones
// waiting before it.
void take_chunk(ArithEncodingEnvironment* env) {
  const uint32_t x = (env->low >> 10) & 0xffff;
  // The ten bits below the chunk are still open and move up by 16, matched by the 16 added to
  // bits_left, so range << bits_left stays aligned with low.
  env->low = (env->low & 0x3ff) << 16;
  if (x == 0xffff) {
    ++env->outstanding_chunks;
  } else {
    release_outstanding(env);
    put_chunk_word(env, x);
  }
  env->bits_left += 16;
}

}  // namespace cabac_detail

void start_arithmetic_encoding(ArithEncodingEnvironment* env, byte* buffer, int32_t* byte_pos,
                               int32_t buffer_size) {
  // 510 << 17 is below 1 << 26, so no carry can arise before the first word is taken, while chunk
  // is still empty. The bin counters are not reset here.
  env->low = 0;
  env->range = 510;
  env->chunk = 0;
  env->bits_left = 17;
  env->outstanding_chunks = 0;
  env->pending_bytes = -1;
  env->out_buffer = buffer;
  env->out_pos = byte_pos;
  env->buffer_size = buffer_size;
}

// The bin 1 gets a fixed subrange of 2, which seven doublings bring back to 256. For a 0 the range
// is at least 254 after the subtraction, so one doubling is enough.
void encode_terminate_bin(ArithEncodingEnvironment* env, int bin) {
  ++env->bin_count;
  env->range -= 2;
  if (bin) {
    env->low += env->range << env->bits_left;
    if (env->low >= kCarry) cabac_detail::propagate_carry(env);
    env->bits_left -= 7;
    env->range = 256;
  } else {
    if (env->range >= 256) return;
    env->range <<= 1;
    --env->bits_left;
  }
  if (env->bits_left <= 0) cabac_detail::take_chunk(env);
}

// Expects a terminating bin of 1 just before, which leaves bits_left in 1..16 and so k in 0..15.
// The output is k + 2 bits of low, then a 1, then zeros up to the byte boundary; those zeros are
// counted as stuffing. The three branches differ in whether this fills one, two or three bytes.
void finish_arithmetic_encoding(Macroblock* mb, ArithEncodingEnvironment* env) {
  const int k = 16 - env->bits_left;
  const uint32_t low = env->low;
  int alignment;
  release_outstanding(env);
  if (k <= 5) {
    // With k = 2 the mask keeps the top four bits of the byte, 0x20 >> 2 = 0x08 puts the 1 below
    // them, and three alignment bits remain.
    put_chunk_byte(env, ((0xffu << (6 - k)) & (low >> 18)) + (0x20u >> k));
    write_out_chunk(env);
    alignment = 5 - k;
  } else if (k <= 13) {
    put_chunk_byte(env, (low >> 18) & 0xff);
    write_out_chunk(env);
    // At k = 6 the first byte already holds all eight bits of low, so the second is just the 1 and
    // seven zeros.
    put_byte(env, k == 6 ? 0x80u : (((0xffu << (14 - k)) & (low >> 10)) + (0x2000u >> k)) & 0xff);
    alignment = 13 - k;
  } else {
    put_chunk_word(env, (low >> 10) & 0xffff);
    write_out_chunk(env);
    put_byte(env, k == 14 ? 0x80u : (((0xffu << (22 - k)) & (low >> 2)) + (0x200000u >> k)) & 0xff);
    alignment = 21 - k;
  }
  if (mb) mb->bits_stuffing += alignment;
  env->bits_left = 8;
}

// Adds to the picture total, so it should run once per finished coder, after
// reset_picture_bin_count has started the picture.
void accumulate_bin_count(VideoParams* p_Vid, ArithEncodingEnvironment* env) {
  p_Vid->cabac_bin_count += env->bin_count + 8 * env->bin_octets;
}

void reset_picture_bin_count(VideoParams* p_Vid) { p_Vid->cabac_bin_count = 0; }
int get_picture_bin_count(VideoParams* p_Vid) { return p_Vid->cabac_bin_count; }

// ---------------------------------------------------------------------------
// Context sets
// ---------------------------------------------------------------------------

MotionInfoContextSet* create_contexts_MotionInfo() {
  auto* c = static_cast<MotionInfoContextSet*>(calloc(1, sizeof(MotionInfoContextSet)));
  if (!c) exit_out_of_memory("create_contexts_MotionInfo: enco_ctx");
  return c;
}
TextureInfoContextSet* create_contexts_TextureInfo() {
  auto* c = static_cast<TextureInfoContextSet*>(calloc(1, sizeof(TextureInfoContextSet)));
  if (!c) exit_out_of_memory("create_contexts_TextureInfo: enco_ctx");
  return c;
}
void free_contexts_MotionInfo(MotionInfoContextSet* contexts) { free(contexts); }
void free_contexts_TextureInfo(TextureInfoContextSet* contexts) { free(contexts); }

void init_context_state(int qp, BinContextModel* context, CabacInitPair pair) {
  const CabacContextState s = cabac_initial_state(qp, pair);
  context->state = s.state;
  context->MPS = s.mps;
  context->count = 0;
}

// Reads cabac_init_idc through slice_column, so select_cabac_init_idc has to run first. It also
// clears the bin counts, so the statistics of coded contexts must be taken before the next call.
void init_slice_contexts(Slice* slice) {
  const int column = slice_column(slice);
  const bool intra = column == CABAC_COLUMN_INTRA;
  const int qp = slice->qp;
  const CabacInitPair* motion = cabac_motion_context_pairs(column);
  BinContextModel* m = slice->mot_ctx->contexts;
  // In intra slices the motion contexts that such slices do not use keep their former contents.
  for (int i = 0; i < NUM_MOTION_INFO_CONTEXTS; ++i)
    if (!intra || cabac_motion_context_in_intra_slices(i)) init_context_state(qp, &m[i], motion[i]);
  const CabacInitPair* texture = cabac_texture_context_pairs(column);
  BinContextModel* x = slice->tex_ctx->contexts;
  for (int i = 0; i < NUM_TEXTURE_INFO_CONTEXTS; ++i) init_context_state(qp, &x[i], texture[i]);
}

// ---------------------------------------------------------------------------
// cabac_init_idc
// ---------------------------------------------------------------------------

void select_cabac_init_idc(Slice* slice) {
  if (slice->slice_type == I_SLICE || slice->slice_type == SI_SLICE) {
    slice->cabac_init_idc = 0;
    return;
  }
  const InputParams* p_Inp = slice->p_Inp;
  if (p_Inp->ContextInitMethod == 0) {
    slice->cabac_init_idc = p_Inp->FixedModelNumber;
    return;
  }
  const VideoParams* p_Vid = slice->p_Vid;
  slice->cabac_init_idc = 0;
  if (!p_Vid->cabac_init_filled || slice->slice_type > SP_SLICE) return;
  const int st = structure_index(slice);
  const int b = stats_bucket(p_Vid, slice->start_mb_nr);
  int* const* filled = p_Vid->cabac_init_filled[st];
  int* const* best = p_Vid->cabac_init_best[st];
  if (filled[slice->slice_type][b])
    slice->cabac_init_idc = best[slice->slice_type][b];
  else if (b > 0 && filled[slice->slice_type][b - 1])
    slice->cabac_init_idc = best[slice->slice_type][b - 1];
}

void init_cabac_stats_and_entropy_tables(VideoParams* p_Vid, InputParams* p_Inp) {
  const int mbs = p_Vid->FrameSizeInMbs > 0 ? p_Vid->FrameSizeInMbs : 1;
  int per_bucket = p_Inp->SliceMode == 1 ? p_Inp->SliceArgument : mbs;
  if (per_bucket <= 0) per_bucket = mbs;
  p_Vid->cabac_stats_bucket_mbs = per_bucket;
  // Rounded up so the last, shorter slice has a bucket: 99 macroblocks at 20 each give 5.
  p_Vid->cabac_stats_buckets = (mbs + per_bucket - 1) / per_bucket;
  get_mem3Dint(&p_Vid->cabac_init_filled, 3, 4, p_Vid->cabac_stats_buckets);
  get_mem3Dint(&p_Vid->cabac_init_best, 3, 4, p_Vid->cabac_stats_buckets);
  build_entropy_tables();
}

// The null pointers make the later select, store and convert calls skip the tables.
void free_cabac_stats(VideoParams* p_Vid) {
  if (p_Vid->cabac_init_filled) free_mem3Dint(p_Vid->cabac_init_filled);
  if (p_Vid->cabac_init_best) free_mem3Dint(p_Vid->cabac_init_best);
  p_Vid->cabac_init_filled = p_Vid->cabac_init_best = nullptr;
}

// Expected bits per bin if the adapted state s gives the true probabilities and the initial state
// k0 is used for coding: the cross entropy -(p0 * log2 q0 + p1 * log2 q1), rearranged to use the
// log odds. Contexts with few bins count less: 8 bins weigh 0.25, none weigh 0.
double estimate_context_model_cost(const BinContextModel* context, CabacInitPair pair, int qp) {
  if (qp < 0) qp = 0;
  const double w = context->count >= 32 ? 1.0 : context->count / 32.0;
  int k0 = pair.n + ((pair.m * qp) >> 4);
  k0 = k0 < 0 ? 0 : k0 > 127 ? 127 : k0;
  // Same index as the tables: state 10 becomes 53 with MPS 0 and 74 with MPS 1.
  const int s = context->MPS ? 64 + context->state : 63 - context->state;
  return -(g_entropy.p0[s] * g_entropy.log2_odds[k0] + g_entropy.log2_p0[127 - k0]) * w;
}

// Needs the contexts as the coded slice left them. On equal cost the lower idc wins, since only a
// strictly smaller cost replaces it.
int find_best_cabac_init_idc(Slice* slice) {
  if (slice->slice_type == I_SLICE || slice->slice_type == SI_SLICE) return 0;
  const int qp = slice->qp;
  double best_cost = 1e30;
  int best = 0;
  for (int idc = 0; idc <= 2; ++idc) {
    const int column = cabac_init_column(false, idc);
    const CabacInitPair* motion = cabac_motion_context_pairs(column);
    const CabacInitPair* texture = cabac_texture_context_pairs(column);
    double cost = 0;
    for (int i = 0; i < mot_ctx::ALC; ++i)
      cost += estimate_context_model_cost(&slice->mot_ctx->contexts[i], motion[i], qp);
    for (int i = 0; i < NUM_TEXTURE_INFO_CONTEXTS; ++i)
      cost += estimate_context_model_cost(&slice->tex_ctx->contexts[i], texture[i], qp);
    if (cost < best_cost) {
      best_cost = cost;
      best = idc;
    }
  }
  return best;
}

void store_best_cabac_init_idc(Slice* slice) {
  VideoParams* p_Vid = slice->p_Vid;
  if (slice->p_Inp->ContextInitMethod != 1 || !p_Vid->cabac_init_filled) return;
  if (slice->slice_type < 0 || slice->slice_type > SP_SLICE) return;  // no row for SI slices
  const int st = structure_index(slice);
  const int b = stats_bucket(p_Vid, slice->start_mb_nr);
  p_Vid->cabac_init_filled[st][slice->slice_type][b] = 1;
  p_Vid->cabac_init_best[st][slice->slice_type][b] = find_best_cabac_init_idc(slice);
}

// A field has half the macroblocks of a frame, so one field bucket stands for two frame buckets.
// Flags and choices are copied alike, so they stay in step.
void convert_cabac_init_stats_frame_field(VideoParams* p_Vid, int field) {
  if (!p_Vid->cabac_init_filled) return;
  const int n = p_Vid->cabac_stats_buckets;
  for (int*** a : {p_Vid->cabac_init_filled, p_Vid->cabac_init_best})
    for (int type = 0; type < 4; ++type) {
      if (field) {
        for (int j = 0; j < n; ++j) a[0][type][j] = a[1][type][j / 2];
      } else {
        // For n = 5, field buckets 0, 1 and 2 take frame buckets 0, 2 and 4; the rounded-up bound
        // keeps 2 * k below n.
        for (int k = 0; k < (n + 1) / 2; ++k) a[1][type][k] = a[0][type][2 * k];
      }
    }
}
