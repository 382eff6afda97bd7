// The context and bypass bins of the arithmetic coder, inline for the
// syntax-element writers.
#pragma once

#include "cabac.h"
#include "global.h"

namespace cabac_detail {
// The out-of-line parts of the coder: a carry, and taking a 16-bit chunk.
void propagate_carry(ArithEncodingEnvironment* env);
void take_chunk(ArithEncodingEnvironment* env);
}  // namespace cabac_detail

// One bin with an adaptive context.
inline void encode_bin(ArithEncodingEnvironment* env, int bin, BinContextModel* ctx) {
  const uint32_t state = ctx->state;
  const uint32_t rlps = cabac_range_lps[state][(env->range >> 6) & 3];
  ++env->bin_count;
  ctx->count += env->p_Vid->cabac_count_flag;
  env->range -= rlps;
  if (bin == ctx->MPS) {
    ctx->state = cabac_next_state_mps[state];
    if (env->range >= 256) return;
    env->range <<= 1;
    if (--env->bits_left > 0) return;
  } else {
    env->low += env->range << env->bits_left;
    const int shift = cabac_renorm_shift[rlps >> 3];
    env->bits_left -= shift;
    env->range = rlps << shift;
    if (state == 0) ctx->MPS = (uint8_t)(ctx->MPS ^ 1);
    ctx->state = cabac_next_state_lps[state];
    if (env->low >= (1u << 26)) cabac_detail::propagate_carry(env);
    if (env->bits_left > 0) return;
  }
  cabac_detail::take_chunk(env);
}

// One equiprobable bin.
inline void encode_bypass_bin(ArithEncodingEnvironment* env, int bin) {
  --env->bits_left;
  ++env->bin_count;
  if (bin) {
    env->low += env->range << env->bits_left;
    if (env->low >= (1u << 26)) cabac_detail::propagate_carry(env);
  }
  if (env->bits_left == 0) cabac_detail::take_chunk(env);
}
