// CABAC in the encoder: the binary arithmetic coder of a data partition, the
// two context sets of a slice with their initialisation, and the choice of
// cabac_init_idc from the context usage of earlier slices.
#pragma once

#include <cstdint>

#include "cabac_tables.h"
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

constexpr int NUM_MOTION_INFO_CONTEXTS = 137;
constexpr int NUM_TEXTURE_INFO_CONTEXTS = 1660;
struct MotionInfoContextSet {
  BinContextModel contexts[NUM_MOTION_INFO_CONTEXTS];
};
struct TextureInfoContextSet {
  BinContextModel contexts[NUM_TEXTURE_INFO_CONTEXTS];
};

// First entries of the context groups.
namespace mot {
constexpr int MB_TYPE_I = 0;        // bin 0: 0-2; later bins 4-8
constexpr int SKIP_P = 11;
constexpr int MB_TYPE_P = 15;       // 15-18; the intra suffix 19-21
constexpr int MB_TYPE_B = 22;       // bin 0: 22-24; later bins 26-28
constexpr int SKIP_B = 29;
constexpr int VSP_P = 44;
constexpr int VSP_DIRECT_B = 59;
constexpr int VSP_SKIP_B = 62;
constexpr int SUB_MB_TYPE_P = 66;
constexpr int SUB_MB_TYPE_B = 75;
constexpr int MVD_BIN0 = 84;        // horizontal 84, vertical 89
constexpr int MVD_LATER = 94;       // horizontal 94, vertical 99
constexpr int REF_IDX = 104;
constexpr int IVMP = 116;           // P 116, B 119
constexpr int DEPTH_INTRA_SKIP = 122;  // P 122, B 125, I 128
constexpr int ALC = 131;
constexpr int ALC_SKIP = 134;
}  // namespace mot
namespace tex {
constexpr int TRANSFORM_SIZE = 0;
constexpr int PREV_INTRA_MODE = 3;
constexpr int REM_INTRA_MODE = 4;
constexpr int CHROMA_INTRA_MODE = 5;
constexpr int CBP_LUMA = 9;
constexpr int CBP_CHROMA_BIN0 = 13;
constexpr int CBP_CHROMA_BIN1 = 17;
constexpr int CODED_BLOCK_FLAG = 21;  // rows of 4
constexpr int DELTA_QP = 109;
constexpr int LEVEL_FIRST = 113;      // rows of 5
constexpr int LEVEL_REST = 223;       // rows of 5
constexpr int FIELD_FLAG = 333;
constexpr int SIGNIFICANT_FRAME = 337;  // rows of 15
constexpr int SIGNIFICANT_FIELD = 667;
constexpr int LAST_FRAME = 997;
constexpr int LAST_FIELD = 1327;
constexpr int PSIP_FLAG = 1657;
constexpr int PSIP_VALUE = 1658;  // first bin; further bins 1659
}  // namespace tex

// --- Context sets ---
MotionInfoContextSet* create_contexts_MotionInfo();
TextureInfoContextSet* create_contexts_TextureInfo();
void free_contexts_MotionInfo(MotionInfoContextSet* contexts);
void free_contexts_TextureInfo(TextureInfoContextSet* contexts);

// The ctxIdx (or CABAC_FILLER) whose values an entry takes, and whether the
// entry is initialised in intra (I, SI) slices. Entries -2: special pairs
// (luminance compensation, PSIP), see init_slice_contexts.
int motion_context_ctxidx(int index, int column);
bool motion_context_initialised(int index, bool intra_slice);
int texture_context_ctxidx(int index, int column);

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
