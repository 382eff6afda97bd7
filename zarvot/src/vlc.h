// Fixed-length, Exp-Golomb and CAVLC writers.
//
// Every writer has a form that writes into a Bitstream. The partition forms
// also accept a slice-data partition record (any record with a member
// `bitstream`, embedded or a pointer) and write into its Bitstream, and the
// forms with a Macroblock or VideoParams first argument read the members they
// need from it, so they can be installed in the Slice writer members as they
// are. A partition form sets the Bitstream's `write_flag` when the element's
// `type` is not 0, except the one-bit writers.
#pragma once

#include <cstdint>
#include <type_traits>

#include "bitstream.h"

// A coded_block_pattern map: the (length, info) of the ue(v) code of the
// pattern's code number.
typedef void (*CbpCodeMapFn)(int cbp, int* length, int* info);

// Lengths above this mark a level that the profile cannot code.
constexpr int LEVEL_CODE_REFUSED = 65535;

// --- Core bit writers ---

// Writes the low `length` bits of `bit_pattern`; above 32 bits, length - 32
// zero bits and then all 32 bits. Nothing for a length of 0 or less.
void write_code_to_bitstream(SyntaxElementData* se, Bitstream* bs);
// The same, for raw PCM samples.
void write_syntax_element_bits(SyntaxElementData* se, Bitstream* bs);
// The same, returning `length`.
int write_bit_pattern(SyntaxElementData* se, Bitstream* bs);

// (length, info) of the ue(v) code of value, taken as an unsigned 32-bit code
// number; the second argument is ignored.
void compute_ue_code(int value, int unused, int* length, int* info);

// --- Header forms; the name labels the element and is not written ---
int write_ue_element(const char* name, uint32_t value, Bitstream* bs);
int write_se_element(const char* name, int value, Bitstream* bs);
int write_flag_element(const char* name, int value, Bitstream* bs);
int write_bits_element(int n, const char* name, uint32_t value, Bitstream* bs);
// Maps (value1, value2) through se->mapping, then writes the universal code.
int write_mapped_uvlc(SyntaxElementData* se, const char* name, Bitstream* bs);

// --- Partition forms (Bitstream target) ---
void writeUe_CAVLC(SyntaxElementData* se, Bitstream* bs);
void writeSe_CAVLC(SyntaxElementData* se, Bitstream* bs);
int writeFixedLength_CAVLC(SyntaxElementData* se, Bitstream* bs);  // value2 bits of value1
void writeFlag_CAVLC(SyntaxElementData* se, Bitstream* bs);
void writeInvertedFlag_CAVLC(SyntaxElementData* se, Bitstream* bs);
void skip_syntax_element(SyntaxElementData* se, Bitstream* bs);
// value1 -1: the predicted mode (one bit 1); else the remaining mode 0..7 in 4 bits.
void writeIntraNxNPredMode_CAVLC(SyntaxElementData* se, Bitstream* bs);
// coded_block_pattern (value1) as me(v): the intra map for internal types 9,
// 12 and 13, the inter map otherwise.
void writeCodedBlockPattern_CAVLC(int mb_type, CbpCodeMapFn intra_map, CbpCodeMapFn inter_map,
                                  SyntaxElementData* se, Bitstream* bs);

// CAVLC residual. coeff_token: value1 TotalCoeff, value2 TrailingOnes, length
// on entry the nC class 0..3. total_zeros: value1 total_zeros, length on entry
// TotalCoeff - 1. run_before: value1 the run, length on entry
// min(zerosLeft - 1, 6). An impossible entry ends the run with code -1.
int writeCoeffToken_CAVLC(SyntaxElementData* se, Bitstream* bs);
int writeCoeffTokenChromaDC_CAVLC(int chroma_format_idc, SyntaxElementData* se, Bitstream* bs);
int writeTotalZeros_CAVLC(SyntaxElementData* se, Bitstream* bs);
int writeTotalZerosChromaDC_CAVLC(int chroma_format_idc, SyntaxElementData* se, Bitstream* bs);
int writeRunBefore_CAVLC(SyntaxElementData* se, Bitstream* bs);
// One non-zero level (value1) with suffix length 0, or n = 1..6. A level that
// needs level_prefix above 15 is written only for profile_idc 44 or >= 100;
// otherwise nothing is written and length and result are LEVEL_CODE_REFUSED.
int writeLevelVlc0_CAVLC(SyntaxElementData* se, Bitstream* bs, int profile_idc);
int writeLevelVlcN_CAVLC(SyntaxElementData* se, int n, Bitstream* bs, int profile_idc);

// coded_block_pattern maps: ChromaArrayType 0 or 3, and 1 or 2 (other format).
void compute_cbp_code_intra(int cbp, int* length, int* info);
void compute_cbp_code_inter(int cbp, int* length, int* info);
void compute_cbp_code_intra_other_format(int cbp, int* length, int* info);
void compute_cbp_code_inter_other_format(int cbp, int* length, int* info);

// (length, info) of the universal code of a (level, run) pair, for pricing
// SP-slice levels: 4x4 blocks (run 0..15) and 2x2 chroma DC (run 0..3).
void compute_level_run_code_4x4(int level, int run, int* length, int* info);
void compute_level_run_code_chroma_dc(int level, int run, int* length, int* info);

// cabac_alignment_one_bit: completes the current byte with one bits, adds
// them to stuffing_counters[slice_type] (when given) and returns their number.
int align_bitstream_with_one_bits(int slice_type, Bitstream* bs, int64_t* stuffing_counters);

// Zeroes the 4 rows of 4 + chroma_blocks8x8 non-zero coefficient counts of
// one macroblock.
void clear_mb_nonzero_coeff_counts(int** mb_counts, int chroma_blocks8x8);

// Ends the run: PSIP elements have no CAVLC syntax.
[[noreturn]] void report_unsupported_psip_CAVLC(const char* element);

// --- Adapters to the encoder's records ---

template <class P>
concept SlicePartitionRecord = requires(P* p) {
  p->bitstream;
};

inline Bitstream* target_bitstream(Bitstream* bs) { return bs; }

template <SlicePartitionRecord P>
inline Bitstream* target_bitstream(P* dp) {
  if constexpr (std::is_pointer_v<decltype(dp->bitstream)>)
    return dp->bitstream;
  else
    return &dp->bitstream;
}

template <SlicePartitionRecord P>
inline void writeUe_CAVLC(SyntaxElementData* se, P* dp) {
  writeUe_CAVLC(se, target_bitstream(dp));
}
template <SlicePartitionRecord P>
inline void writeSe_CAVLC(SyntaxElementData* se, P* dp) {
  writeSe_CAVLC(se, target_bitstream(dp));
}
template <SlicePartitionRecord P>
inline int writeFixedLength_CAVLC(SyntaxElementData* se, P* dp) {
  return writeFixedLength_CAVLC(se, target_bitstream(dp));
}
template <SlicePartitionRecord P>
inline void writeFlag_CAVLC(SyntaxElementData* se, P* dp) {
  writeFlag_CAVLC(se, target_bitstream(dp));
}
template <SlicePartitionRecord P>
inline void writeInvertedFlag_CAVLC(SyntaxElementData* se, P* dp) {
  writeInvertedFlag_CAVLC(se, target_bitstream(dp));
}
template <SlicePartitionRecord P>
inline void skip_syntax_element(SyntaxElementData* se, P* dp) {
  skip_syntax_element(se, target_bitstream(dp));
}
template <SlicePartitionRecord P>
inline void writeIntraNxNPredMode_CAVLC(SyntaxElementData* se, P* dp) {
  writeIntraNxNPredMode_CAVLC(se, target_bitstream(dp));
}
template <SlicePartitionRecord P>
inline int writeCoeffToken_CAVLC(SyntaxElementData* se, P* dp) {
  return writeCoeffToken_CAVLC(se, target_bitstream(dp));
}
template <SlicePartitionRecord P>
inline int writeTotalZeros_CAVLC(SyntaxElementData* se, P* dp) {
  return writeTotalZeros_CAVLC(se, target_bitstream(dp));
}
template <SlicePartitionRecord P>
inline int writeRunBefore_CAVLC(SyntaxElementData* se, P* dp) {
  return writeRunBefore_CAVLC(se, target_bitstream(dp));
}
template <SlicePartitionRecord P>
inline int writeLevelVlc0_CAVLC(SyntaxElementData* se, P* dp, int profile_idc) {
  return writeLevelVlc0_CAVLC(se, target_bitstream(dp), profile_idc);
}
template <SlicePartitionRecord P>
inline int writeLevelVlcN_CAVLC(SyntaxElementData* se, int n, P* dp, int profile_idc) {
  return writeLevelVlcN_CAVLC(se, n, target_bitstream(dp), profile_idc);
}

// Forms with the Macroblock first; the macroblock is not read.
template <class MB, class Target>
inline void writeUeMb_CAVLC(MB*, SyntaxElementData* se, Target* t) {
  writeUe_CAVLC(se, target_bitstream(t));
}
template <class MB, class Target>
inline void writeSeMb_CAVLC(MB*, SyntaxElementData* se, Target* t) {
  writeSe_CAVLC(se, target_bitstream(t));
}
template <class MB, class Target>
inline void writeMbFlag_CAVLC(MB*, SyntaxElementData* se, Target* t) {
  writeFlag_CAVLC(se, target_bitstream(t));
}

template <class MB, class Target>
requires requires(MB* m) {
  m->mb_type;
  m->intra_cbp_code_map;
  m->inter_cbp_code_map;
}
inline void writeCodedBlockPattern_CAVLC(MB* mb, SyntaxElementData* se, Target* t) {
  writeCodedBlockPattern_CAVLC(mb->mb_type, mb->intra_cbp_code_map, mb->inter_cbp_code_map, se,
                               target_bitstream(t));
}

template <class MB, class Target>
[[noreturn]] inline void unsupported_psip_flag_CAVLC(MB*, SyntaxElementData*, Target*) {
  report_unsupported_psip_CAVLC("psip flag");
}
template <class MB, class Target>
[[noreturn]] inline void unsupported_psip_value_CAVLC(MB*, SyntaxElementData*, Target*) {
  report_unsupported_psip_CAVLC("psip value");
}

// Forms with VideoParams first: the colour format, slice type and count table
// come from its members.
template <class VP, class Target>
requires requires(VP* v) { v->colour_format; }
inline int writeCoeffTokenChromaDC_CAVLC(VP* p_Vid, SyntaxElementData* se, Target* t) {
  return writeCoeffTokenChromaDC_CAVLC(p_Vid->colour_format, se, target_bitstream(t));
}
template <class VP, class Target>
requires requires(VP* v) { v->colour_format; }
inline int writeTotalZerosChromaDC_CAVLC(VP* p_Vid, SyntaxElementData* se, Target* t) {
  return writeTotalZerosChromaDC_CAVLC(p_Vid->colour_format, se, target_bitstream(t));
}
template <class VP>
requires requires(VP* v) { v->slice_type; }
inline int align_bitstream_with_one_bits(VP* p_Vid, Bitstream* bs, int64_t* stuffing_counters) {
  return align_bitstream_with_one_bits(static_cast<int>(p_Vid->slice_type), bs, stuffing_counters);
}
template <class VP>
requires requires(VP* v) {
  v->nonzero_counts;
  v->chroma_blocks8x8;
}
inline void clear_mb_nonzero_coeff_counts(VP* p_Vid, int mb_nr) {
  clear_mb_nonzero_coeff_counts(p_Vid->nonzero_counts[mb_nr], p_Vid->chroma_blocks8x8);
}
