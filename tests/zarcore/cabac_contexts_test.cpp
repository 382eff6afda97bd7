// The context rules both programs share, on tables of neighbourhoods: the
// one-bin elements, coded_block_pattern, coded_block_flag, ref_idx and mvd,
// the coded-block bits of the block types, and the layout's bookkeeping.
#include "cabac_contexts.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

using Flag = bool CabacNeighbour::*;

// Value initialisation clears every field, so available is false and no flag is set.
CabacNeighbour missing() { return CabacNeighbour{}; }
// A present macroblock with the given flags set.
CabacNeighbour present(std::initializer_list<Flag> flags = {}, int cbp = 0, int chroma_mode = 0) {
  // Starts from the missing state and turns on only what is named, so an unlisted flag is false,
  // not unknown. Each Flag is a pointer to a bool member, which lets a table row name its flags
  // directly.
  CabacNeighbour n{};
  n.available = true;
  for (Flag f : flags) n.*f = true;
  n.cbp = cbp;
  n.chroma_mode = (int8_t)chroma_mode;
  return n;
}

// Carries both flags because different rules read them: the skip increment looks at skip, the B
// mb_type increment at skip_or_direct.
const CabacNeighbour kSkipped = present({&CabacNeighbour::skip, &CabacNeighbour::skip_or_direct});
const CabacNeighbour kIntra8x8 = present(
    {&CabacNeighbour::intra, &CabacNeighbour::intra_nxn, &CabacNeighbour::transform_8x8}, 0, 2);
// 47 is 15 for the four luma blocks plus 2 << 4 for AC chroma. The chroma mode is nonzero on
// purpose: the chroma mode increment must still not count an I_PCM neighbour.
const CabacNeighbour kPcm = present({&CabacNeighbour::intra, &CabacNeighbour::pcm}, 47, 1);
// Leaves skip unset, so this neighbour still counts towards the skip flag increment although it is
// a view synthesis skip.
const CabacNeighbour kVspSkip =
    present({&CabacNeighbour::skip_or_direct, &CabacNeighbour::vsp_skip, &CabacNeighbour::vsp});
const CabacNeighbour kVspDirect = present({&CabacNeighbour::skip_or_direct, &CabacNeighbour::vsp});
const CabacNeighbour kIvmpAlc = present({&CabacNeighbour::ivmp, &CabacNeighbour::alc});
const CabacNeighbour kDepthSkip =
    present({&CabacNeighbour::intra, &CabacNeighbour::depth_intra_skip, &CabacNeighbour::alc});

// Each increment is the number of neighbours, 0 to 2, that meet the element's condition, with left
// and upper weighing the same. Missing neighbours normally add nothing, but the IVMP rule counts
// every neighbour not flagged ivmp, so two missing ones give 2. The VSP flag rule counts present
// neighbours without vsp_skip, while the VSP direct rule counts those with vsp.
TEST(CabacRules, OneBinElementsOnATableOfNeighbourhoods) {
  struct Case {
    const char* what;
    CabacNeighbour a, b;
    int skip, mb_type_i, mb_type_b, transform, chroma, vsp, vsp_direct, ivmp, depth_skip, alc;
  };
  // clang-format off
  const Case cases[] = {
      {"both missing", missing(), missing(),            0, 0, 0, 0, 0, 0, 0, 2, 0, 0},
      {"two coded inter", present(), present(),         2, 2, 2, 0, 0, 2, 0, 2, 2, 0},
      {"skipped left, none above", kSkipped, missing(), 0, 1, 0, 0, 0, 1, 0, 2, 1, 0},
      {"intra 8x8 and I_PCM", kIntra8x8, kPcm,          2, 1, 2, 1, 1, 2, 0, 2, 2, 0},
      {"view synthesis skip, direct", kVspSkip, kVspDirect, 2, 2, 0, 0, 0, 1, 2, 2, 2, 0},
      {"IVMP, depth intra skip", kIvmpAlc, kDepthSkip,  2, 2, 2, 0, 0, 2, 0, 1, 1, 2},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Names the failing neighbourhood, since the ten checks below share one row.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cabac_skip_flag_increment(c.a, c.b), c.skip);
    EXPECT_EQ(cabac_mb_type_i_increment(c.a, c.b), c.mb_type_i);
    EXPECT_EQ(cabac_mb_type_b_increment(c.a, c.b), c.mb_type_b);
    EXPECT_EQ(cabac_transform_size_increment(c.a, c.b), c.transform);
    EXPECT_EQ(cabac_chroma_mode_increment(c.a, c.b), c.chroma);
    EXPECT_EQ(cabac_vsp_flag_increment(c.a, c.b), c.vsp);
    EXPECT_EQ(cabac_vsp_direct_flag_increment(c.a, c.b), c.vsp_direct);
    EXPECT_EQ(cabac_ivmp_flag_increment(c.a, c.b), c.ivmp);
    EXPECT_EQ(cabac_depth_intra_skip_increment(c.a, c.b), c.depth_skip);
    EXPECT_EQ(cabac_alc_flag_increment(c.a, c.b), c.alc);
  }
  // The SI prefix counts every neighbour but SI ones.
  EXPECT_EQ(cabac_mb_type_si_prefix_increment(present({&CabacNeighbour::si}), kPcm), 1);
  // The slice type picks the row: P, B and I, and SP and SI on the
  // luminance-compensation groups.
  EXPECT_EQ(mot_ctx::DEPTH_INTRA_SKIP + cabac_slice_type_row_offset(2), 128);
  EXPECT_EQ(mot_ctx::DEPTH_INTRA_SKIP + cabac_slice_type_row_offset(3), mot_ctx::ALC);
  EXPECT_EQ(mot_ctx::DEPTH_INTRA_SKIP + cabac_slice_type_row_offset(4), mot_ctx::ALC_SKIP);
  EXPECT_EQ(mot_ctx::IVMP + cabac_slice_type_row_offset(1), 119);
}

// A luma bin adds 1 for an uncoded left block and 2 for an uncoded upper one; missing and I_PCM
// neighbours add 0. Blocks inside the macroblock come from the bins so far: for block 3, cbp 6 has
// bits 1 and 2 set, so both neighbours are coded and the result is 0. In the MBAFF row the left
// cbp 8 covers block 3 only, so looking at block 1 gives 1 + 2 = 3.
TEST(CabacRules, CodedBlockPatternBins) {
  struct Case {
    const char* what;
    int b8, cbp;  // bins so far
    CabacNeighbour upper, left;
    int left_b8, luma;
  };
  // clang-format off
  const Case cases[] = {
      {"top-left, no neighbours", 0, 0, missing(), missing(), 1, 0},
      {"top-left, neighbours without luma", 0, 0, present(), present(), 1, 3},
      {"top-left, upper block 2 coded", 0, 0, present({}, 4), present(), 1, 1},
      {"top-right, upper block 3 coded", 1, 0, present({}, 8), missing(), 1, 1},
      {"top-right, own block 0 coded", 1, 1, present(), missing(), 1, 2},
      {"bottom-left, left block 3 coded", 2, 0, missing(), present({}, 8), 3, 2},
      {"bottom-left, the block beside is 1 (MBAFF)", 2, 0, missing(), present({}, 8), 1, 3},
      {"bottom-right, blocks 1 and 2 coded", 3, 6, missing(), missing(), 1, 0},
      {"I_PCM neighbours", 0, 0, kPcm, kPcm, 1, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The upper source comes before the left one here, the reverse of the chroma function below.
    EXPECT_EQ(cabac_cbp_luma_increment(c.b8, c.cbp, cabac_cbp_luma_source(c.upper),
                                       cabac_cbp_luma_source(c.left), c.left_b8),
              c.luma)
        << c.what;
  }
  // Blocks 1 and 3 form the right-hand column of the left macroblock, the one touching the current
  // macroblock.
  EXPECT_EQ(cabac_cbp_left_block(0), 1);
  EXPECT_EQ(cabac_cbp_left_block(3), 3);
  // Chroma: bin 0 counts any chroma (or I_PCM), bin 1 AC chroma.
  EXPECT_EQ(cabac_cbp_chroma_increment(0, present({}, 16), present({}, 15)), 1);
  // The left cbp 16 has DC chroma only and adds 0; the upper 32 has AC chroma and adds 2. Any
  // separate base for bin 1 is not part of this result.
  EXPECT_EQ(cabac_cbp_chroma_increment(1, present({}, 16), present({}, 32)), 2);
  EXPECT_EQ(cabac_cbp_chroma_increment(1, kPcm, missing()), 1);
}

// The macroblock alone may settle the flag as 0 or 1; -1 means it cannot, and the neighbour's
// coded-block bits have to decide.
TEST(CabacRules, CodedBlockFlagOfNeighbouringMacroblocks) {
  struct Case {
    const char* what;
    CabacNeighbour n;
    bool intra, constrained_partitioned;
    int by_macroblock;
  };
  // A missing neighbour takes the value of the current macroblock's intra state. Constrained
  // partitions force 0 only when an inter neighbour sits beside an intra macroblock; the other
  // pairings still give -1.
  const Case cases[] = {
      {"missing beside intra", missing(), true, false, 1},
      {"missing beside inter", missing(), false, false, 0},
      {"I_PCM", kPcm, false, true, 1},
      {"inter beside intra, constrained partitions", present(), true, true, 0},
      {"inter beside inter, constrained partitions", present(), false, true, -1},
      {"intra beside intra", kIntra8x8, true, true, -1},
      {"inter beside intra", present(), true, false, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cabac_coded_block_flag_by_macroblock(c.n, c.intra, c.constrained_partitioned),
              c.by_macroblock)
        << c.what;
  // Contexts: the row of the type, then condA + 2 condB.
  EXPECT_EQ(cabac_coded_block_flag_context(LUMA_16DC, 3), 24);
  // condA + 2 condB runs from 0 to 3, so each row spans four contexts and row starts are multiples
  // of four from the group's base.
  EXPECT_EQ(cabac_coded_block_flag_context(LUMA_4x4, 1), tex_ctx::CODED_BLOCK_FLAG + 16 + 1);
  EXPECT_EQ(cabac_coded_block_flag_context(CR_4x4, 2), tex_ctx::CODED_BLOCK_FLAG + 80 + 2);
}

// Bit 0 is the 16x16 DC, bits 1 to 16 the 4x4 blocks in raster order, 17 and 18 the Cb and Cr DC,
// and AC blocks follow from 19 for Cb and 35 for Cr. Block (3, 2) is 1 + 2 * 4 + 3 = 12, and Cr AC
// block (1, 3) is 35 + 3 * 4 + 1 = 48.
TEST(CabacRules, CodedBlockBitsOfTheBlockTypes) {
  struct Case {
    int type, x4, y4;
    bool cr;
    int bit;
    // Must be 64 bits wide, as the Cr AC bits lie beyond bit 31.
    uint64_t mask;
  };
  const Case cases[] = {
      {LUMA_16DC, 0, 0, false, 0, 1},
      {CB_16DC, 0, 0, true, 0, 1},
      {LUMA_4x4, 3, 2, false, 12, 1u << 12},
      {LUMA_8x8, 2, 2, false, 11, 0x33ull << 11},
      {CR_8x8, 0, 2, false, 9, 0x33ull << 9},
      {CHROMA_DC, 0, 0, false, 17, 1u << 17},
      {CHROMA_DC_2x4, 0, 0, true, 18, 1u << 18},
      {CHROMA_AC, 1, 1, false, 24, 1u << 24},
      {CHROMA_AC, 1, 3, true, 48, 1ull << 48},
  };
  for (const Case& c : cases) {
    const int bit = cabac_coded_block_bit(c.type, c.x4, c.y4, c.cr);
    EXPECT_EQ(bit, c.bit) << c.type;
    // An 8x8 block marks all four 4x4 blocks it covers: 0x33 is bits 0, 1, 4 and 5, two neighbours
    // in each of two rows that are four bits apart.
    EXPECT_EQ(cabac_coded_block_mask(c.type, bit), c.mask) << c.type;
  }
  // Chroma DC of 4:2:2 maps coefficients 0-7 to increments 0 0 1 1 2 2 2 2.
  const int inc[8] = {0, 0, 1, 1, 2, 2, 2, 2};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(cabac_chroma_dc_increment(k, 1), inc[k]);
  // A count of 5 exceeds both caps, so the cap itself is returned; chroma DC has one context fewer
  // than the 4x4 luma blocks.
  EXPECT_EQ(cabac_level_rest_increment(5, cabac_block_types[CHROMA_DC].level_cap), 3);
  EXPECT_EQ(cabac_level_rest_increment(5, cabac_block_types[LUMA_4x4].level_cap), 4);
}

TEST(CabacRules, RefIdxAndMvdNeighbours) {
  struct RefCase {
    const char* what;
    CabacMotionNeighbour a, b;
    bool mbaff_frame_mb;
    int inc;
  };
  // The initialisers are presence, direct prediction, field macroblock and reference index.
  // direct2 holds index 2 to show that direct prediction overrides it.
  const CabacMotionNeighbour none{}, ref0{true, false, false, 0}, ref1{true, false, false, 1},
      field1{true, false, true, 1}, field2{true, false, true, 2}, direct2{true, true, false, 2};
  // A neighbour counts when its index is above 0, or above 1 for a field neighbour of an MBAFF
  // frame macroblock, because field indices number twice as many references. So field1 drops out
  // in the MBAFF row, leaving 2, and counts in the last row, giving 1 + 2 = 3.
  const RefCase refs[] = {
      {"missing", none, none, false, 0},
      {"references 0 and 1", ref0, ref1, false, 2},
      {"left 1, upper direct", ref1, direct2, false, 1},
      {"field neighbours of a frame macroblock", field1, field2, true, 2},
      {"field neighbours outside MBAFF", field1, field2, false, 3},
  };
  for (const RefCase& c : refs)
    EXPECT_EQ(cabac_ref_idx_condition(c.a, c.mbaff_frame_mb) +
                  2 * cabac_ref_idx_condition(c.b, c.mbaff_frame_mb),
              c.inc)
        << c.what;

  struct MvdCase {
    int mvd;
    bool vertical_mbaff, current_field, neighbour_field;
    int contribution;
  };
  // Magnitudes are summed, so the sign is dropped. Only the vertical component under MBAFF is
  // rescaled: a field neighbour of a frame macroblock doubles 7 to 14, a frame neighbour of a
  // field macroblock halves it to 3, and equal kinds keep 7.
  const MvdCase mvds[] = {{-7, false, false, true, 7},
                          {-7, true, false, true, 14},
                          {-7, true, true, false, 3},
                          {7, true, true, true, 7}};
  for (const MvdCase& c : mvds)
    EXPECT_EQ(cabac_mvd_contribution(c.mvd, c.vertical_mbaff, c.current_field, c.neighbour_field),
              c.contribution)
        << c.mvd << c.vertical_mbaff << c.current_field << c.neighbour_field;
  // The pairs straddle the thresholds: sums below 3 give 0, 3 to 32 give 2, larger ones 3. The
  // result skips 1 because it is a position in a context row, not a plain count.
  const int sums[][2] = {{0, 0}, {2, 0}, {3, 2}, {32, 2}, {33, 3}};
  for (const auto& s : sums) EXPECT_EQ(cabac_mvd_increment(s[0]), s[1]) << s[0];
}

TEST(CabacLayout, IntraSlicesKeepTheInterGroups) {
  for (int i = 0; i < CABAC_MOTION_CONTEXTS; ++i) {
    // Both ranges include their ends, so 33, 121 and 131 are the nearest contexts outside.
    const bool want = i <= 32 || (i >= 122 && i <= 130);
    EXPECT_EQ(cabac_motion_context_in_intra_slices(i), want) << i;
  }
  // Contexts of their own take their pairs in every column.
  for (int column = 1; column < CABAC_INIT_COLUMNS; ++column)
    for (int k = 0; k < 3; ++k) {
      // Column 0 is left out because it is the intra column; the others must all repeat the shared
      // pairs.
      const CabacInitPair p = cabac_motion_context_pairs(column)[mot_ctx::ALC_SKIP + k];
      EXPECT_EQ(p.m, cabac_alc_pairs[k].m);
      EXPECT_EQ(p.n, cabac_alc_pairs[k].n);
    }
  // With m = 0 the QP has no influence: n = 0 starts strongly biased towards bin value 0, whereas
  // 64 starts at equal probability. The intra column must therefore stay distinct from the others.
  EXPECT_EQ(cabac_texture_context_pairs(CABAC_COLUMN_INTRA)[tex_ctx::PSIP_VALUE + 1].n, 0);
  EXPECT_EQ(cabac_texture_context_pairs(1)[tex_ctx::PSIP_VALUE + 1].n, 64);
}

}  // namespace
