// The shared CABAC tables: context initialisation, the probability-state
// tables, and the group maps, which together must reach every ctxIdx of the
// standard's offset tables (by element, block category and increment)
// exactly where its values are meant to be used.
#include "cabac_tables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

bool same(CabacInitPair a, CabacInitPair b) { return a.m == b.m && a.n == b.n; }

TEST(CabacInit, InitialStatesOfTheDocumentedPairs) {
  for (int qp : {-6, 0, 26, 51}) {
    const CabacContextState equi = cabac_initial_state(qp, {0, 64});
    EXPECT_EQ(equi.state, 0);
    EXPECT_EQ(equi.mps, 1);
    const CabacContextState low = cabac_initial_state(qp, {0, 0});
    EXPECT_EQ(low.state, 62);
    EXPECT_EQ(low.mps, 0);
  }
  // pre = 127 + floor(-1428 / 16) = 37
  const CabacContextState s = cabac_initial_state(51, {-28, 127});
  EXPECT_EQ(s.state, 26);
  EXPECT_EQ(s.mps, 0);
  // A negative QP counts as 0: pre = n.
  EXPECT_EQ(cabac_initial_state(-12, {-28, 100}).state, 100 - 64);
  // pre clipped to 1..126 at both ends, and the 63/64 boundary.
  EXPECT_EQ(cabac_initial_state(51, {-64, 10}).state, 62);
  EXPECT_EQ(cabac_initial_state(51, {64, 100}).state, 62);
  EXPECT_EQ(cabac_initial_state(0, {0, 63}).mps, 0);
  EXPECT_EQ(cabac_initial_state(0, {0, 63}).state, 0);
  EXPECT_EQ(cabac_initial_state(16, {1, 63}).mps, 1);
}

TEST(CabacInit, InitialStatesFollowThePlainFormulaForEveryPair) {
  for (int column = 0; column < CABAC_INIT_COLUMNS; ++column)
    for (int ctx = 0; ctx < CABAC_NUM_CTXIDX; ++ctx)
      for (int qp = 0; qp <= 51; ++qp) {
        const CabacInitPair p = cabac_init_pairs[column][ctx];
        const int product = p.m * qp;
        const int floor_div = product >= 0 ? product / 16 : -((-product + 15) / 16);
        int pre = p.n + floor_div;
        pre = pre < 1 ? 1 : pre > 126 ? 126 : pre;
        const CabacContextState s = cabac_initial_state(qp, p);
        ASSERT_EQ(s.mps, pre <= 63 ? 0 : 1) << column << " " << ctx << " " << qp;
        ASSERT_EQ(s.state, pre <= 63 ? 63 - pre : pre - 64) << column << " " << ctx << " " << qp;
      }
}

TEST(CabacStates, TransitionAndRangeTablesAreConsistent) {
  for (int s = 0; s < 63; ++s) {
    EXPECT_EQ(cabac_next_state_mps[s], s == 62 ? 62 : s + 1);
    EXPECT_LE(cabac_next_state_lps[s], s);
    if (s > 0) {
      EXPECT_GE(cabac_next_state_lps[s], cabac_next_state_lps[s - 1]);
    }
    for (int q = 0; q < 4; ++q) {
      if (q > 0) {
        EXPECT_GT(cabac_range_lps[s][q], cabac_range_lps[s][q - 1]);
      }
      if (s > 0) {
        EXPECT_LE(cabac_range_lps[s][q], cabac_range_lps[s - 1][q]);
      }
      // An LPS never takes the whole of the smallest range of its quarter.
      EXPECT_LT(cabac_range_lps[s][q], 256 + 64 * q);
    }
  }
  EXPECT_EQ(cabac_next_state_lps[0], 0);
  EXPECT_EQ(cabac_next_state_mps[63], 63);
  EXPECT_EQ(cabac_next_state_lps[63], 63);
  for (int q = 0; q < 4; ++q) EXPECT_EQ(cabac_range_lps[63][q], 2);
  // Spot values of rangeTabLPS (first, middle and last rows in use).
  EXPECT_EQ(cabac_range_lps[0][0], 128);
  EXPECT_EQ(cabac_range_lps[0][3], 240);
  EXPECT_EQ(cabac_range_lps[31][1], 35);
  EXPECT_EQ(cabac_range_lps[62][3], 9);
  EXPECT_EQ(cabac_next_state_lps[62], 38);
  EXPECT_EQ(cabac_next_state_lps[31], 24);
}

TEST(CabacStates, RenormalisationShiftBringsEveryRlpsToRange) {
  for (int r = 2; r < 256; ++r) {
    const int shift = cabac_renorm_shift[r >> 3];
    if (r >= 6) {  // every rLPS the tables hold but the final state's 2
      EXPECT_GE(r << shift, 256) << r;
      EXPECT_LT(r << (shift - 1), 256) << r;
    }
  }
  EXPECT_EQ(cabac_renorm_shift[0], 6);  // rLPS 6 and 7
}

// Table 9-34: ctxIdxOffset of the residual elements by block-category range
// (frame-coded, field-coded), and Table 9-40: ctxBlockCatOffset.
struct ResidualOffsets {
  int group;
  int frame[6];  // cat < 5, cat 5, 5 < cat < 9, cat 9, 9 < cat < 13, cat 13
  int field[6];
};
const ResidualOffsets kResidualOffsets[] = {
    {CABAC_CODED_BLOCK_FLAG, {85, 1012, 460, 1012, 472, 1012}, {85, 1012, 460, 1012, 472, 1012}},
    {CABAC_SIGNIFICANT, {105, 402, 484, 660, 528, 718}, {277, 436, 776, 675, 820, 733}},
    {CABAC_LAST_SIGNIFICANT, {166, 417, 572, 690, 616, 748}, {338, 451, 864, 699, 908, 757}},
    {CABAC_ABS_LEVEL_FIRST, {227, 426, 952, 708, 982, 766}, {227, 426, 952, 708, 982, 766}},
};
const int kCatOffsetCbf[14] = {0, 4, 8, 12, 16, 0, 0, 4, 8, 4, 0, 4, 8, 8};
const int kCatOffsetSig[14] = {0, 15, 29, 44, 47, 0, 0, 15, 29, 0, 0, 15, 29, 0};
const int kCatOffsetAbs[14] = {0, 10, 20, 30, 39, 0, 0, 10, 20, 0, 0, 10, 20, 0};
const int kMaxNumCoeff[14] = {16, 15, 16, 4, 15, 64, 16, 15, 16, 64, 16, 15, 16, 64};

int offset_range(int cat) {
  return cat < 5 ? 0 : cat == 5 ? 1 : cat < 9 ? 2 : cat == 9 ? 3 : cat < 13 ? 4 : 5;
}

// ctxIdxInc values an element takes in a category: coded_block_flag 0-3;
// significance and last: levelListIdx 0 to maxNumCoeff - 2, mapped (8x8:
// Table 9-43; chroma DC: Min(idx / NumC8x8, 2) for 4:2:0 and 4:2:2);
// levels: bin 0 0-4, later bins 5-9 (chroma DC 5-8).
std::set<int> increments(int group, int cat, bool field, std::vector<int>* scan_pos) {
  std::set<int> incs;
  if (group == CABAC_CODED_BLOCK_FLAG) return {0, 1, 2, 3};
  if (group == CABAC_ABS_LEVEL_FIRST) return {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const int n = kMaxNumCoeff[cat];
  for (int idx = 0; idx <= n - 2; ++idx) {
    int inc = idx;
    if (cat == 3) {
      for (int num_c8x8 : {1, 2}) incs.insert(std::min(idx / num_c8x8, 2));
      continue;
    }
    if (n == 64)
      inc = group == CABAC_SIGNIFICANT ? cabac_significant_8x8_inc[field][idx]
                                       : cabac_last_8x8_inc[idx];
    incs.insert(inc);
    if (scan_pos) scan_pos->push_back(idx);
  }
  return incs;
}

// Where a residual ctxIdx must be found: (group, row, position).
struct Hit {
  int group, row, pos;
  bool field;
};

// Every ctxIdx of the residual syntax has exactly the map entries it should:
// for each category, element and increment, some row of the group serves the
// category and its position (the scan position in AC rows, the increment
// elsewhere) maps to offset + catOffset + inc; and every map result is such
// a ctxIdx.
TEST(CabacMaps, ResidualRowsReachEveryCtxIdxOfTheOffsetTables) {
  std::set<std::string> expected, mapped;
  for (const ResidualOffsets& ro : kResidualOffsets)
    for (int cat = 0; cat < 14; ++cat)
      for (int f = 0; f < 2; ++f) {
        const bool field = f == 1;
        const int* cat_offsets = ro.group == CABAC_CODED_BLOCK_FLAG ? kCatOffsetCbf
                                 : ro.group == CABAC_ABS_LEVEL_FIRST ? kCatOffsetAbs
                                                                      : kCatOffsetSig;
        const int base = (field ? ro.field : ro.frame)[offset_range(cat)] + cat_offsets[cat];
        for (int inc : increments(ro.group, cat, field, nullptr)) {
          if (ro.group == CABAC_ABS_LEVEL_FIRST && cat == 3 && inc == 9) continue;
          // bins 1 and later of the levels sit in their own group
          int group = ro.group, pos = inc;
          if (group == CABAC_ABS_LEVEL_FIRST && inc >= 5) {
            group = CABAC_ABS_LEVEL_REST;
            pos = inc - 5;
          }
          const bool ac = cat == 1 || cat == 4 || cat == 7 || cat == 11;
          if ((group == CABAC_SIGNIFICANT || group == CABAC_LAST_SIGNIFICANT) && ac) pos = inc + 1;
          const bool fielded = group == CABAC_SIGNIFICANT || group == CABAC_LAST_SIGNIFICANT;
          if (!fielded && field) continue;
          int rows_found = 0;
          for (int row = 0; row < CABAC_RESIDUAL_ROWS; ++row) {
            if (cabac_residual_row_category(group, row) != cat) continue;
            ++rows_found;
            EXPECT_EQ(cabac_ctxidx_residual(group, row, pos, field), base + inc)
                << "group " << group << " cat " << cat << " inc " << inc << " field " << field;
          }
          EXPECT_EQ(rows_found, 1) << "group " << group << " cat " << cat;
          expected.insert(std::to_string(group) + ":" + std::to_string(cat) + ":" +
                          std::to_string(pos) + ":" + std::to_string(field && fielded));
        }
      }
  // Every non-filler map entry is one of those expected.
  for (int group = 0; group <= CABAC_ABS_LEVEL_REST; ++group)
    for (int row = 0; row < CABAC_RESIDUAL_ROWS; ++row)
      for (int pos = 0; pos < cabac_residual_width(group); ++pos)
        for (int f = 0; f < 2; ++f) {
          const bool fielded = group == CABAC_SIGNIFICANT || group == CABAC_LAST_SIGNIFICANT;
          if (f && !fielded) continue;
          if (cabac_ctxidx_residual(group, row, pos, f == 1) == CABAC_FILLER) continue;
          mapped.insert(std::to_string(group) + ":" +
                        std::to_string(cabac_residual_row_category(group, row)) + ":" +
                        std::to_string(pos) + ":" + std::to_string(f));
        }
  EXPECT_EQ(mapped, expected);
}

// The macroblock-level groups: each position and the ctxIdx the syntax
// tables give it.
struct MbLevelEntry {
  const char* group;
  int column_kind;  // 0 intra column, 1 P/B columns
  int row, pos, ctx_idx;
};
int mapped_ctx(const std::string& group, int column, int row, int pos) {
  if (group == "mb_type") return cabac_ctxidx_mb_type(column, row, pos);
  if (group == "vsp") return cabac_ctxidx_view_synthesis(column, row, pos);
  if (group == "sub") return cabac_ctxidx_sub_mb_type(column, row, pos);
  if (group == "mvd") return cabac_ctxidx_mvd(column, row, pos);
  return cabac_ctxidx_ref_idx(column, row, pos);
}

TEST(CabacMaps, MacroblockGroupsTakeTheirCtxIdx) {
  std::vector<MbLevelEntry> entries;
  auto add = [&](const char* g, int kind, int row, std::vector<int> pos, int first) {
    for (size_t i = 0; i < pos.size(); ++i) entries.push_back({g, kind, row, pos[i], first + (int)i});
  };
  add("mb_type", 0, 0, {0, 1, 2, 4, 5, 6, 7, 8}, 3);       // I mb_type
  add("mb_type", 0, 1, {0, 1, 2}, 0);                      // SI prefix
  add("mb_type", 0, 1, {3, 4, 5, 6, 7, 8, 9, 10}, 3);      // SI suffix (not read)
  add("mb_type", 1, 1, {0, 1, 2}, 11);                     // P mb_skip_flag
  add("mb_type", 1, 1, {4, 5, 6, 7, 8, 9, 10}, 14);        // P mb_type and intra suffix
  add("mb_type", 1, 2, {0, 1, 2}, 27);                     // B mb_type bin 0
  add("mb_type", 1, 2, {4, 5, 6}, 30);                     // B mb_type later bins
  add("mb_type", 1, 2, {7, 8, 9}, 24);                     // B mb_skip_flag
  add("vsp", 1, 1, {0, 1, 2}, 11);
  add("vsp", 1, 2, {4, 5, 6}, 30);
  add("vsp", 1, 2, {7, 8, 9}, 24);
  add("sub", 1, 0, {1, 3, 4}, 21);
  add("sub", 1, 1, {0, 1, 2, 3}, 36);
  add("mvd", 1, 0, {0, 2, 3}, 40);
  add("mvd", 1, 1, {0, 1, 2, 3}, 43);
  add("mvd", 1, 0, {5, 7, 8}, 47);
  add("mvd", 1, 1, {5, 6, 7, 8}, 50);
  add("ref", 1, 0, {0, 1, 2, 3, 4, 5}, 54);
  const int widths[] = {CABAC_MB_TYPE_WIDTH, CABAC_MB_TYPE_WIDTH, CABAC_SUB_MB_TYPE_WIDTH,
                        CABAC_MVD_WIDTH, CABAC_REF_IDX_WIDTH};
  const char* groups[] = {"mb_type", "vsp", "sub", "mvd", "ref"};
  for (int g = 0; g < 5; ++g)
    for (int kind = 0; kind < 2; ++kind)
      for (int row = 0; row < 3; ++row)
        for (int pos = 0; pos < widths[g]; ++pos) {
          int want = CABAC_FILLER;
          for (const MbLevelEntry& e : entries)
            if (groups[g] == std::string(e.group) && e.column_kind == kind && e.row == row &&
                e.pos == pos)
              want = e.ctx_idx;
          for (int column = kind ? 1 : 0; column < (kind ? 4 : 1); ++column)
            EXPECT_EQ(mapped_ctx(groups[g], column, row, pos), want)
                << groups[g] << " column " << column << " row " << row << " pos " << pos;
        }
}

TEST(CabacMaps, EveryCtxIdxWithValuesIsReachable) {
  std::set<int> reached = {CTXIDX_TRANSFORM_SIZE_8X8_FLAG,     CTXIDX_TRANSFORM_SIZE_8X8_FLAG + 1,
                           CTXIDX_TRANSFORM_SIZE_8X8_FLAG + 2, CTXIDX_PREV_INTRA_PRED_MODE_FLAG,
                           CTXIDX_REM_INTRA_PRED_MODE};
  for (int k = 0; k < 4; ++k) {
    reached.insert(CTXIDX_MB_QP_DELTA + k);
    reached.insert(CTXIDX_INTRA_CHROMA_PRED_MODE + k);
    reached.insert(CTXIDX_CBP_LUMA + k);
    reached.insert(CTXIDX_CBP_CHROMA_BIN0 + k);
    reached.insert(CTXIDX_CBP_CHROMA_BIN1 + k);
  }
  for (int k = 0; k < 3; ++k) reached.insert(CTXIDX_MB_FIELD_DECODING_FLAG + k);
  for (int column = 0; column < 4; ++column)
    for (int row = 0; row < 3; ++row)
      for (int pos = 0; pos < 11; ++pos) {
        reached.insert(cabac_ctxidx_mb_type(column, row, pos));
        reached.insert(cabac_ctxidx_sub_mb_type(column, row, pos));
        reached.insert(cabac_ctxidx_mvd(column, row, pos));
        reached.insert(cabac_ctxidx_ref_idx(column, row, pos));
      }
  for (int group = 0; group <= CABAC_ABS_LEVEL_REST; ++group)
    for (int row = 0; row < CABAC_RESIDUAL_ROWS; ++row)
      for (int pos = 0; pos < 15; ++pos)
        for (bool field : {false, true}) reached.insert(cabac_ctxidx_residual(group, row, pos, field));
  reached.erase(CABAC_FILLER);
  // Unreached: the end_of_slice_flag (276) and the B intra suffix 33-35,
  // which the P entries of 18-20 serve.
  for (int ctx = 0; ctx < CABAC_NUM_CTXIDX; ++ctx) {
    const bool unreached = ctx == 276 || (ctx >= 33 && ctx <= 35);
    EXPECT_EQ(reached.count(ctx), unreached ? 0u : 1u) << ctx;
  }
  for (int column = 1; column < 4; ++column)
    for (int k = 0; k < 3; ++k)
      EXPECT_TRUE(same(cabac_init_pairs[column][33 + k], cabac_init_pairs[column][18 + k]));
}

TEST(CabacTables, ColumnsAndTheValuesTheyShare) {
  for (int ctx = 0; ctx < CABAC_NUM_CTXIDX; ++ctx) {
    EXPECT_EQ(cabac_ctxidx_has_pair(0, ctx), ctx != 276 && (ctx < 11 || ctx > 59)) << ctx;
    for (int column = 1; column < 4; ++column) EXPECT_EQ(cabac_ctxidx_has_pair(column, ctx), ctx != 276);
  }
  // One set of values for every slice type: ctxIdx 0-10 and 60-69.
  for (int ctx : {0, 5, 10, 60, 64, 69})
    for (int column = 1; column < 4; ++column)
      EXPECT_TRUE(same(cabac_init_pairs[column][ctx], cabac_init_pairs[0][ctx])) << ctx;
  // The Cb and Cr planes repeat the luma values; 8x8 coded_block_flag
  // repeats that of the 4x4 luma blocks.
  struct Rep {
    int first, count, source;
  };
  const Rep reps[] = {{460, 24, -1},  {484, 44, 105}, {528, 44, 105}, {572, 44, 166},
                      {616, 44, 166}, {660, 15, 402}, {675, 15, 436}, {690, 9, 417},
                      {699, 9, 451},  {708, 10, 426}, {718, 15, 402}, {733, 15, 436},
                      {748, 9, 417},  {757, 9, 451},  {766, 10, 426}, {776, 44, 277},
                      {820, 44, 277}, {864, 44, 338}, {908, 44, 338}, {952, 30, 227},
                      {982, 30, 227}, {1012, 4, 93},  {1016, 4, 93},  {1020, 4, 93}};
  for (int column = 0; column < 4; ++column)
    for (const Rep& r : reps)
      for (int i = 0; i < r.count; ++i) {
        const int src = r.source < 0 ? 85 + i % 12 : r.source + i;
        EXPECT_TRUE(same(cabac_init_pairs[column][r.first + i], cabac_init_pairs[column][src]))
            << column << " " << r.first + i;
      }
  // Spot values, one per table and column.
  struct Spot {
    int column, ctx, m, n;
  };
  const Spot spots[] = {
      {0, 3, 20, -15},    {1, 11, 23, 33},    {2, 12, 34, 0},     {3, 13, 14, 0},
      {1, 30, -46, 127},  {2, 31, -15, 101},  {3, 32, -2, 74},    {1, 24, 18, 64},
      {2, 26, 40, 0},     {3, 25, 20, 10},    {0, 70, 0, 11},     {1, 70, 0, 45},
      {2, 70, 13, 15},    {3, 70, 7, 34},     {0, 105, -7, 93},   {1, 105, -2, 85},
      {2, 105, -13, 103}, {3, 105, -4, 86},   {0, 166, 24, 0},    {1, 166, 11, 28},
      {2, 166, 4, 45},    {3, 166, 4, 39},    {0, 227, -3, 71},   {1, 227, -6, 76},
      {2, 227, -23, 112}, {3, 227, -24, 115}, {0, 277, -6, 93},   {1, 277, -13, 106},
      {2, 277, -21, 126}, {3, 277, -22, 127}, {0, 338, 15, 6},    {1, 338, 14, 11},
      {2, 338, 19, -6},   {3, 338, 17, -13},  {0, 399, 31, 21},   {1, 399, 12, 40},
      {2, 399, 25, 32},   {3, 399, 21, 33},   {0, 459, 14, 67},   {1, 459, 42, 62},
      {2, 459, 47, 57},   {3, 459, 20, 64},   {0, 1023, -30, 127}, {1, 1012, -3, 74},
  };
  for (const Spot& s : spots)
    EXPECT_TRUE(same(cabac_init_pairs[s.column][s.ctx], {(int8_t)s.m, (int8_t)s.n}))
        << s.column << " " << s.ctx;
}

TEST(CabacTables, DepthAndMultiviewPairs) {
  EXPECT_TRUE(same(cabac_alc_pairs[0], {14, 4}));
  EXPECT_TRUE(same(cabac_alc_pairs[1], {14, 27}));
  EXPECT_TRUE(same(cabac_alc_pairs[2], {10, 52}));
  EXPECT_TRUE(same(cabac_psip_pair(0, 0), {0, 64}));
  EXPECT_TRUE(same(cabac_psip_pair(0, 1), {0, 0}));
  for (int column = 1; column < 4; ++column)
    for (int which = 0; which < 2; ++which) EXPECT_TRUE(same(cabac_psip_pair(column, which), {0, 64}));
  EXPECT_TRUE(same(cabac_pair_of(2, CABAC_FILLER), CABAC_FILLER_PAIR));
}

TEST(CabacTables, EightByEightIncrements) {
  for (int f = 0; f < 2; ++f)
    for (int i = 0; i < 63; ++i) EXPECT_LE(cabac_significant_8x8_inc[f][i], 14);
  for (int i = 1; i < 63; ++i) EXPECT_GE(cabac_last_8x8_inc[i], cabac_last_8x8_inc[i - 1]);
  EXPECT_EQ(cabac_last_8x8_inc[62], 8);
  EXPECT_EQ(cabac_significant_8x8_inc[0][62], 12);
  EXPECT_EQ(cabac_significant_8x8_inc[1][62], 14);
}

}  // namespace
