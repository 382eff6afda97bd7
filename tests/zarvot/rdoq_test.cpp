// Rate-distortion optimised quantisation: the candidate levels of a
// coefficient by its distance in quantisation steps, the error weights, the
// level bit costs, blocks whose only level costs too much, and the QP
// offsets of the passes.
#include "rdoq.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "cabac.h"
#include "cabac_tables.h"
#include "global.h"
#include "mb_access.h"
#include "mb_writers.h"
#include "memalloc.h"
#include "quant.h"
#include "slice.h"
#include "test_util.h"

namespace {

// One macroblock without neighbours, unit forward scales and no rounding
// offset, so that a coefficient is its own scaled value.
struct RdoqBench {
  std::unique_ptr<InputParams> inp = std::make_unique<InputParams>();
  std::unique_ptr<VideoParams> vid = std::make_unique<VideoParams>();
  Slice slice{};
  Macroblock mb{};
  CabacRateEstimate estimates[NUM_RDOQ_CATEGORIES]{};
  zartest::PositionTable positions{1, 1};
  QuantCoeffEntry entry_rows[8][8]{};
  QuantCoeffEntry* entries[8];
  int coef[8][8]{};
  int* rows[8];
  byte scan[64][2];  // raster order, (column, row)

  explicit RdoqBench(int n = 4) {
    vid->p_Inp = inp.get();
    vid->colour_format = YUV420;
    vid->chroma_dc_count = 4;
    vid->get_mb_position_fn = lookup_mb_xy;
    vid->get_neighbour_position_fn = get_neighbour_position;
    get_mem3Dint(&vid->nonzero_counts, 1, 4, 6);
    init_cabac_level_bit_costs(vid.get());
    slice.p_Vid = vid.get();
    slice.p_Inp = inp.get();
    slice.estBitsCabac = estimates;
    set_rdoq_norm_factors(&slice);
    mb.p_Vid = vid.get();
    mb.p_Inp = inp.get();
    mb.cur_slice = &slice;
    for (int i = 0; i < 8; ++i) {
      entries[i] = entry_rows[i];
      rows[i] = coef[i];
      for (QuantCoeffEntry& e : entry_rows[i]) e.scale = 1;
    }
    for (int k = 0; k < n * n; ++k) scan[k][0] = (byte)(k % n), scan[k][1] = (byte)(k / n);
  }
  ~RdoqBench() { free_mem3Dint(vid->nonzero_counts); }
};

// --- Candidate levels ---

enum class Preparer { cabac_4x4, cavlc_4x4, cabac_8x8, cavlc_8x8, cabac_chroma_dc };

struct CandidateCase {
  const char* name;
  Preparer preparer;
  int quarter_steps;  // the coefficient in quarter quantisation steps
  std::vector<int> levels;
};

const CandidateCase kCandidateCases[] = {
    {"0.25 steps", Preparer::cabac_4x4, 1, {0}},
    {"1.25 steps", Preparer::cabac_4x4, 5, {0, 1}},
    {"1.5 steps", Preparer::cabac_4x4, 6, {0, 1, 2}},
    {"2.25 steps", Preparer::cabac_4x4, 9, {0, 2}},
    {"0.25 steps, CAVLC", Preparer::cavlc_4x4, -1, {0}},
    {"1.25 steps, CAVLC", Preparer::cavlc_4x4, -5, {0, 1}},
    {"1.5 steps, CAVLC", Preparer::cavlc_4x4, 6, {0, 1, 2}},
    {"2.25 steps, CAVLC", Preparer::cavlc_4x4, 9, {0, 2}},
    {"1.25 steps, 8x8", Preparer::cabac_8x8, 5, {0, 1}},
    {"2.25 steps, 8x8", Preparer::cabac_8x8, -9, {0, 2}},
    {"1.25 steps, 8x8 CAVLC", Preparer::cavlc_8x8, 5, {0, 1}},
    {"1.5 steps, 8x8 CAVLC", Preparer::cavlc_8x8, 6, {0, 1, 2}},
    {"2.25 steps, 8x8 CAVLC", Preparer::cavlc_8x8, -9, {0, 1, 2}},
    {"1.5 steps, chroma DC", Preparer::cabac_chroma_dc, 6, {0, 1, 2}},
};

class RdoqCandidates : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(RdoqCandidates, LevelsErrorsAndSpan) {
  const CandidateCase& c = GetParam();
  const bool block_8x8 = c.preparer == Preparer::cabac_8x8 || c.preparer == Preparer::cavlc_8x8;
  RdoqBench b(block_8x8 ? 8 : 4);
  const int qp_per = 2, qp_rem = 3;  // QP 15
  const int q_bits = qp_per + (block_8x8 || c.preparer == Preparer::cabac_chroma_dc ? 16 : 15);
  const int64_t step = (int64_t)1 << q_bits;
  // The coefficient at raster position (0, 1), scan position 1.
  const int value = (int)(c.quarter_steps * step / 4);
  b.coef[0][1] = value;
  const double weight = block_8x8 ? rdoq_err_scale_8x8[qp_rem][1] / b.slice.rdoq_norm_8x8
                        : c.preparer == Preparer::cabac_chroma_dc
                            ? rdoq_err_scale_4x4[qp_rem][0] / b.slice.rdoq_norm_4x4
                            : rdoq_err_scale_4x4[qp_rem][1] / b.slice.rdoq_norm_4x4;

  RdoqCoeffCandidates list[64]{};
  RdoqCoeffCandidates lists[4][16]{};
  const RdoqCoeffCandidates* at = &list[1];
  int k_start = 0, k_stop = 0, nonzero = -1;
  switch (c.preparer) {
    case Preparer::cabac_4x4:
      nonzero = prepare_level_candidates_4x4_cabac(&b.mb, b.rows, 0, qp_per, qp_rem, b.entries,
                                                   b.scan, list, 5, &k_start, &k_stop);
      break;
    case Preparer::cavlc_4x4:
      prepare_level_candidates_4x4_cavlc(&b.mb, b.rows, 0, qp_per, qp_rem, b.entries, b.scan,
                                         list, 5);
      break;
    case Preparer::cabac_8x8:
      nonzero = prepare_level_candidates_8x8_cabac(&b.mb, b.rows, 0, qp_per, qp_rem, b.entries,
                                                   b.scan, list, &k_start, &k_stop);
      break;
    case Preparer::cavlc_8x8:
      prepare_level_candidates_8x8_cavlc(&b.mb, b.rows, 0, qp_per, qp_rem, b.entries, b.scan,
                                         lists);
      at = &lists[0][1];
      break;
    case Preparer::cabac_chroma_dc: {
      // DC terms read rows[first][second]: scan position 1 is (0, 1).
      const byte dc_scan[4][2] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}};
      nonzero = prepare_level_candidates_chroma_dc_cabac(&b.mb, b.rows, qp_per, qp_rem,
                                                         &b.entry_rows[0][0], dc_scan, list,
                                                         &k_start, &k_stop);
      break;
    }
  }

  ASSERT_EQ(at->count, (int)c.levels.size());
  const int64_t scaled = value < 0 ? -(int64_t)value : value;
  EXPECT_EQ(at->scaled, scaled);
  for (int i = 0; i < at->count; ++i) {
    EXPECT_EQ(at->levels[i], c.levels[i]) << "candidate " << i;
    const double d = (double)(c.levels[i] * step - scaled);
    EXPECT_DOUBLE_EQ(at->errors[i], d * d * weight) << "candidate " << i;
  }
  // Scan position 0 holds no coefficient: the single candidate 0, no error.
  EXPECT_EQ(at[-1].count, 1);
  EXPECT_EQ(at[-1].errors[0], 0.0);
  if (nonzero >= 0) {
    const int several = at->count > 1 ? 1 : 0;
    EXPECT_EQ(nonzero, several);
    EXPECT_EQ(k_stop, several);
    EXPECT_EQ(k_start, at->count == 3 ? 1 : 0);
  } else {
    // CAVLC: the dead-zone level (no rounding offset: the lower level), sign, position.
    EXPECT_EQ(at->level, at->count > 1 ? (int)(scaled / step) : 0);
    EXPECT_EQ(at->sign, value < 0 ? -1 : 1);
    EXPECT_EQ(at->list_pos, at->count > 1 ? 1 : -1);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RdoqCandidates, ::testing::ValuesIn(kCandidateCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum((unsigned char)ch)) ch = '_';
                           return n;
                         });

// With small scaling-list weights an 8x8 scale times a coefficient passes
// 2^31: the scaled value and the errors stay exact.
TEST(RdoqCandidateErrors, ScaledValuesBeyond32Bits) {
  for (bool cavlc : {false, true}) {
    SCOPED_TRACE(cavlc);
    RdoqBench b(8);
    for (QuantCoeffEntry* row : b.entries)
      for (int x = 0; x < 8; ++x) row[x].scale = 200000;
    b.coef[0][1] = 16000;
    const int64_t scaled = 3200000000;  // 48828.125 steps of 2^16
    RdoqCoeffCandidates list[64]{};
    RdoqCoeffCandidates lists[4][16]{};
    const RdoqCoeffCandidates* at = &list[1];
    if (cavlc) {
      prepare_level_candidates_8x8_cavlc(&b.mb, b.rows, 0, 0, 0, b.entries, b.scan, lists);
      at = &lists[0][1];
    } else {
      int k_start = 0, k_stop = 0;
      prepare_level_candidates_8x8_cabac(&b.mb, b.rows, 0, 0, 0, b.entries, b.scan, list,
                                         &k_start, &k_stop);
    }
    EXPECT_EQ(at->scaled, scaled);
    const std::vector<int> levels =
        cavlc ? std::vector<int>{0, 48827, 48828} : std::vector<int>{0, 48828};
    ASSERT_EQ(at->count, (int)levels.size());
    const double weight = rdoq_err_scale_8x8[0][1] / b.slice.rdoq_norm_8x8;
    for (int i = 0; i < at->count; ++i) {
      EXPECT_EQ(at->levels[i], levels[i]);
      const double d = (double)(((int64_t)levels[i] << 16) - scaled);
      EXPECT_DOUBLE_EQ(at->errors[i], d * d * weight) << "candidate " << i;
    }
  }
}

// --- Tables ---

TEST(RdoqTables, FirstRowsOfTheErrorWeights) {
  const int32_t row4[16] = {25600, 27040, 25600, 27040, 27040, 25600, 27040, 25600,
                            25600, 27040, 25600, 27040, 27040, 25600, 27040, 25600};
  for (int k = 0; k < 16; ++k) EXPECT_EQ(rdoq_err_scale_4x4[0][k], row4[k]) << k;
  // Rows 0 and 1 of the 8x8 table: v^2 x n of classes 0, 3, 4, 3, ... and
  // 3, 1, 5, 1, ...
  const int32_t row8[16] = {6553600, 6677056, 6400000, 6677056, 6553600, 6677056, 6400000,
                            6677056, 6677056, 6765201, 6658560, 6765201, 6677056, 6765201,
                            6658560, 6765201};
  for (int k = 0; k < 16; ++k) EXPECT_EQ(rdoq_err_scale_8x8[0][k], row8[k]) << k;
  EXPECT_EQ(rdoq_err_scale_8x8[5][8 * 2 + 2], 58 * 58 * 6400);
}

TEST(RdoqTables, LevelBitCosts) {
  RdoqBench b;
  // A level context in state 10 with most probable symbol 0: a 0 bin has
  // index 74 (16653), a 1 bin index 53 (57406).
  const int zero = 74, z = 16653, o = 57406;
  ASSERT_EQ(cabac_bin_costs[zero], z);
  ASSERT_EQ(cabac_bin_costs[127 - zero], o);
  struct Case {
    int j, cost;
  };
  // j = level - 2: j ones and the terminating 0; from 13 on no 0 bin, and the
  // Exp-Golomb suffix of j - 13 counts 2g + 1.
  const Case cases[] = {{0, z}, {12, 12 * o + z}, {13, 13 * o + 1}, {24, 13 * o + 7}};
  for (const Case& c : cases) EXPECT_EQ(b.vid->cabac_level_bit_costs[zero][c.j], c.cost) << c.j;

  // Through the estimate of a category: levels up to 26 from the table,
  // 27 (j = 25, suffix of 12: g = 3) on the fly from the context's 1-bin cost.
  CabacRateEstimate e{};
  e.level_zero_index[2] = zero;
  e.level[2][0] = z;
  e.level[2][1] = 1000;
  EXPECT_EQ(cabac_level_cost(b.vid.get(), &e, 2, 26), 13 * o + 7);
  EXPECT_EQ(cabac_level_cost(b.vid.get(), &e, 2, 27), 13 * 1000 + 7);
  EXPECT_EQ(cabac_level_cost(b.vid.get(), &e, 2, 2), z);
}

// --- CABAC estimates ---

// The flags of position maxpos - 1 are free in every estimate, also where
// other positions share their context increment; the others cost their
// context's bins.
TEST(RdoqEstimates, FlagsOfTheLastCodedPositionAreFree) {
  struct Case {
    const char* name;
    int category;
    bool field;
    int free_sig, free_last;  // increments of position maxpos - 1
    int costed;               // an increment of other positions only
    int row;                  // significance and last row of the contexts
    int first;                // context of position 0
  };
  const Case cases[] = {
      {"luma 4x4", LUMA_4x4, false, 14, 14, 13, 5, 0},
      {"luma AC", LUMA_16AC, false, 13, 13, 12, 1, 1},
      {"chroma DC 4:2:0", CHROMA_DC, false, 2, 2, 1, 6, 0},
      {"chroma DC 4:2:2", CHROMA_DC_2x4, false, 2, 2, 1, 6, 0},
      {"luma 8x8", LUMA_8x8, false, cabac_significant_8x8_inc[0][62], cabac_last_8x8_inc[62], 0, 2, 0},
      {"luma 8x8, field", LUMA_8x8, true, cabac_significant_8x8_inc[1][62], cabac_last_8x8_inc[62], 0,
       2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RdoqBench b;
    std::unique_ptr<TextureInfoContextSet, void (*)(TextureInfoContextSet*)> contexts(
        create_contexts_TextureInfo(), free_contexts_TextureInfo);
    for (int i = 0; i < NUM_TEXTURE_INFO_CONTEXTS; ++i)
      contexts->contexts[i] = {0, (uint8_t)(1 + i % 62), (uint8_t)(i & 1)};
    b.slice.tex_ctx = contexts.get();
    b.mb.field_coded = c.field;
    CabacRateEstimate& e = b.estimates[c.category];
    for (auto& pair : e.significance) pair[0] = pair[1] = -1;
    for (auto& pair : e.last) pair[0] = pair[1] = -1;
    estimate_significance_bits(&b.mb, c.category);

    EXPECT_EQ(e.significance[c.free_sig][0], 0);
    EXPECT_EQ(e.significance[c.free_sig][1], 0);
    EXPECT_EQ(e.last[c.free_last][0], 0);
    EXPECT_EQ(e.last[c.free_last][1], 0);
    const int sig_base = c.field ? tex_ctx::SIGNIFICANT_FIELD : tex_ctx::SIGNIFICANT_FRAME;
    const int last_base = c.field ? tex_ctx::LAST_FIELD : tex_ctx::LAST_FRAME;
    for (int bin = 0; bin < 2; ++bin) {
      const BinContextModel& s = contexts->contexts[sig_base + 15 * c.row + c.first + c.costed];
      const BinContextModel& l = contexts->contexts[last_base + 15 * c.row + c.first + c.costed];
      EXPECT_EQ(e.significance[c.costed][bin], cabac_bin_costs[bin == s.MPS ? 64 + s.state
                                                                             : 63 - s.state]);
      EXPECT_EQ(e.last[c.costed][bin], cabac_bin_costs[bin == l.MPS ? 64 + l.state
                                                                    : 63 - l.state]);
    }
  }
}

// --- A level that costs too much ---

TEST(RdoqDecision, ExpensiveOnlyLevelLeavesTheBlockZero) {
  // One coefficient of 0.75 steps at scan position 3 (candidates 0 and 1):
  // level 1 cuts the error nine times, unless its bins cost more.
  struct Case {
    const char* name;
    bool cabac;
    int sig_cost;  // CABAC: the 1-bin of its significance flag
    int est_cbp;   // CABAC: coded_block_flag 0 minus 1
    double lambda;
    int level;
  };
  const Case cases[] = {
      {"CABAC, free bins", true, 0, 0, 1.0, 1},
      {"CABAC, dear significance", true, 100000, 0, 1.0, 0},
      {"CABAC, dearer empty block", true, 100000, 200000, 1.0, 1},
      {"CAVLC, whole-bit lambda", false, 0, 0, 1.0, 0},
      {"CAVLC, small lambda", false, 0, 0, 0.01, 1},
  };
  for (const Case& c : cases) {
    RdoqBench b;
    const int q_bits = 15;
    b.coef[0][3] = 3 << (q_bits - 2);
    b.vid->nonzero_counts[0][1][0] = 9;
    RdoqCoeffCandidates list[16]{};
    int levels[16];
    std::fill(levels, levels + 16, -7);
    if (c.cabac) {
      int k_start = 0, k_stop = 0;
      const int nonzero = prepare_level_candidates_4x4_cabac(&b.mb, b.rows, 0, 0, 0, b.entries,
                                                             b.scan, list, 5, &k_start, &k_stop);
      ASSERT_EQ(list[3].count, 2);
      b.estimates[5].significance[3][1] = c.sig_cost;
      decide_levels_rdoq_cabac(&b.mb, list, levels, 5, c.lambda, k_start, k_stop, nonzero,
                               c.est_cbp);
    } else {
      prepare_level_candidates_4x4_cavlc(&b.mb, b.rows, 0, 0, 0, b.entries, b.scan, list, 5);
      decide_levels_rdoq_cavlc(&b.mb, list, levels, CAVLC_LUMA, 0, 1, 16, c.lambda);
      EXPECT_EQ(b.vid->nonzero_counts[0][1][0], c.level) << c.name;
    }
    for (int k = 0; k < 16; ++k) EXPECT_EQ(levels[k], k == 3 ? c.level : 0) << c.name << " " << k;
  }

  // Every position single-candidate: CAVLC stores a count of 0.
  RdoqBench b;
  b.coef[1][1] = 1 << 12;
  b.vid->nonzero_counts[0][1][0] = 9;
  RdoqCoeffCandidates list[16]{};
  int levels[16];
  prepare_level_candidates_4x4_cavlc(&b.mb, b.rows, 0, 0, 0, b.entries, b.scan, list, 5);
  decide_levels_rdoq_cavlc(&b.mb, list, levels, CAVLC_LUMA, 0, 1, 16, 0.0);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(levels[k], 0) << k;
  EXPECT_EQ(b.vid->nonzero_counts[0][1][0], 0);
}

// --- QP passes ---

TEST(RdoqPasses, QpOffsetsBySliceTypeWithClipping) {
  struct Case {
    int slice_type, passes, qp;
    std::vector<int> qps;
  };
  const Case cases[] = {
      {P_SLICE, 2, 30, {30, 29}},
      {B_SLICE, 2, 30, {30, 31}},
      {P_SLICE, 9, 30, {30, 26, 27, 28, 29, 31, 32, 33, 34}},
      {B_SLICE, 9, 30, {30, 27, 28, 29, 31, 32, 33, 34, 35}},
      {B_SLICE, 9, 49, {49, 46, 47, 48, 50, 51, 51, 51, 51}},
      {P_SLICE, 9, 2, {2, 0, 0, 0, 1, 3, 4, 5, 6}},
      {I_SLICE, 3, 51, {51, 50, 51}},
  };
  for (const Case& c : cases) {
    RdoqBench b;
    b.inp->RDOQ_QP_Num = c.passes;
    b.slice.slice_type = (int16_t)c.slice_type;
    for (int& o : b.slice.rdoq_qp_offsets) o = 99;
    build_rdoq_qp_offsets(&b.slice);
    for (int i = 0; i < c.passes; ++i)
      EXPECT_EQ(rdoq_pass_qp(&b.slice, c.qp, i), c.qps[i]) << c.passes << " pass " << i;
    for (int i = c.passes; i < 9; ++i) EXPECT_EQ(b.slice.rdoq_qp_offsets[i], 0);
  }
}

}  // namespace
