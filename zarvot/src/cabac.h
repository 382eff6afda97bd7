// CABAC in the encoder: the binary arithmetic coder of a data partition, the
// two context sets of a slice with their initialisation, and the choice of
// cabac_init_idc from the context usage of earlier slices.
#pragma once

#include <cstdint>

#include "cabac_contexts.h"
#include "zartypes.h"

struct VideoParams;
struct InputParams;
struct Slice;
struct Macroblock;

// Binary arithmetic coder of one data partition. `low` holds 26 bits; 16
// output bits are taken from it at a time, and chunks equal to 0xffff are
// held back until no carry can reach them.
struct ArithEncodingEnvironment {
  VideoParams* p_Vid;
  uint32_t low;
  uint32_t range;
  uint32_t chunk;  // bytes taken from low that a carry can still change
  int32_t bits_left;
  uint32_t outstanding_chunks;
  int32_t pending_bytes;  // index of the highest byte held in chunk; -1 empty
  byte* out_buffer;
  int32_t* out_pos;
  int32_t buffer_size;  // bytes of out_buffer
  int32_t bin_count;
  int32_t bin_octets;
};

// One adaptive context.
struct BinContextModel {
  uint32_t count;  // bins coded while a macroblock was written for good
  uint8_t state;
  uint8_t MPS;
};

// The sets in the shared layout (cabac_contexts.h).
constexpr int NUM_MOTION_INFO_CONTEXTS = CABAC_MOTION_CONTEXTS;
constexpr int NUM_TEXTURE_INFO_CONTEXTS = CABAC_TEXTURE_CONTEXTS;
struct MotionInfoContextSet {
  BinContextModel contexts[NUM_MOTION_INFO_CONTEXTS];
};
struct TextureInfoContextSet {
  BinContextModel contexts[NUM_TEXTURE_INFO_CONTEXTS];
};

// --- Context sets ---
MotionInfoContextSet* create_contexts_MotionInfo();
TextureInfoContextSet* create_contexts_TextureInfo();
void free_contexts_MotionInfo(MotionInfoContextSet* contexts);
void free_contexts_TextureInfo(TextureInfoContextSet* contexts);

void init_context_state(int qp, BinContextModel* context, CabacInitPair pair);
void init_slice_contexts(Slice* slice);

// --- cabac_init_idc ---
void select_cabac_init_idc(Slice* slice);
void init_cabac_stats_and_entropy_tables(VideoParams* p_Vid, InputParams* p_Inp);
void free_cabac_stats(VideoParams* p_Vid);
double estimate_context_model_cost(const BinContextModel* context, CabacInitPair pair, int qp);
int find_best_cabac_init_idc(Slice* slice);
void store_best_cabac_init_idc(Slice* slice);
void convert_cabac_init_stats_frame_field(VideoParams* p_Vid, int field);

// --- Arithmetic coder ---
void start_arithmetic_encoding(ArithEncodingEnvironment* env, byte* buffer, int32_t* byte_pos,
                               int32_t buffer_size);
inline void reset_encoded_bin_count(ArithEncodingEnvironment* env) { env->bin_count = 0; }
void finish_arithmetic_encoding(Macroblock* mb, ArithEncodingEnvironment* env);
void accumulate_bin_count(VideoParams* p_Vid, ArithEncodingEnvironment* env);
void reset_picture_bin_count(VideoParams* p_Vid);
int get_picture_bin_count(VideoParams* p_Vid);
// Bits coded so far, up to a constant: the difference over an element is its cost.
inline int64_t arith_bits_so_far(const ArithEncodingEnvironment* env) {
  return 16 * (int64_t)env->outstanding_chunks + 8 * (int64_t)env->pending_bytes +
         8 * (int64_t)*env->out_pos - env->bits_left;
}

// The terminating bin (end_of_slice_flag, the I_PCM announcement). The
// context and bypass bins: biariencode.h.
void encode_terminate_bin(ArithEncodingEnvironment* env, int bin);
