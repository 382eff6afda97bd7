// The CAVLC code tables: every table is prefix-free, a lookup built from it
// decodes each code back to its indices, the valid combinations are exactly
// those that have codes, and the coded_block_pattern maps are inverse
// permutations.
#include "vlc_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Entry {
  int length;
  int code;
  int row;  // first index of the table (TrailingOnes or the table row)
  int col;  // second index (TotalCoeff, total_zeros or run_before)
};

struct Table {
  std::string name;
  std::vector<Entry> entries;  // the entries with a code
  int invalid_with_code = 0;   // combinations that must not have a code but do
  int valid_without_code = 0;  // combinations that must have a code but do not
};

template <int R, int C, class Valid>
Table collect(const std::string& name, const VlcCode (&t)[R][C], Valid valid) {
  Table table{name, {}};
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) {
      const bool has_code = t[r][c].length > 0;
      if (has_code) table.entries.push_back({t[r][c].length, t[r][c].code, r, c});
      if (has_code && !valid(r, c)) ++table.invalid_with_code;
      if (!has_code && valid(r, c)) ++table.valid_without_code;
    }
  return table;
}

// Tables indexed [row][value] are separate codes per row; `count` gives the
// number of values a row codes.
template <int R, int C, class Count>
void collect_rows(std::vector<Table>& out, const std::string& name, const VlcCode (&t)[R][C],
                  Count count) {
  for (int r = 0; r < R; ++r) {
    Table table{name + " row " + std::to_string(r), {}};
    for (int c = 0; c < C; ++c) {
      const bool has_code = t[r][c].length > 0;
      if (has_code) table.entries.push_back({t[r][c].length, t[r][c].code, r, c});
      if (has_code && c >= count(r)) ++table.invalid_with_code;
      if (!has_code && c < count(r)) ++table.valid_without_code;
    }
    out.push_back(table);
  }
}

std::vector<Table> all_tables() {
  std::vector<Table> tables;
  for (int k = 0; k < 3; ++k)
    tables.push_back(collect("coeff_token class " + std::to_string(k), coeff_token_codes[k],
                             [](int ones, int total) { return ones <= total; }));
  tables.push_back(collect("coeff_token chroma DC 4:2:0", coeff_token_chroma_dc_420,
                           [](int ones, int total) { return ones <= total; }));
  tables.push_back(collect("coeff_token chroma DC 4:2:2", coeff_token_chroma_dc_422,
                           [](int ones, int total) { return ones <= total; }));
  collect_rows(tables, "total_zeros", total_zeros_codes, [](int r) { return 16 - r; });
  collect_rows(tables, "total_zeros chroma DC 4:2:0", total_zeros_chroma_dc_420,
               [](int r) { return 4 - r; });
  collect_rows(tables, "total_zeros chroma DC 4:2:2", total_zeros_chroma_dc_422,
               [](int r) { return 8 - r; });
  collect_rows(tables, "run_before", run_before_codes, [](int r) { return r < 6 ? r + 2 : 15; });
  return tables;
}

TEST(VlcTables, ValidCombinationsAreExactlyThoseWithCodes) {
  for (const Table& t : all_tables()) {
    EXPECT_EQ(t.invalid_with_code, 0) << t.name;
    EXPECT_EQ(t.valid_without_code, 0) << t.name;
  }
}

// A lookup indexed by the next max_length bits, as a reader builds it: every
// slot covered by at most one code (prefix-free), and every code padded with
// any bits decodes to its own entry and length.
TEST(VlcTables, PrefixFreeAndDecodeBack) {
  for (const Table& t : all_tables()) {
    int max_length = 0;
    for (const Entry& e : t.entries) max_length = std::max(max_length, e.length);
    ASSERT_LE(max_length, 16) << t.name;
    std::vector<int> owner(size_t{1} << max_length, -1);
    bool clash = false;
    for (size_t k = 0; k < t.entries.size(); ++k) {
      const Entry& e = t.entries[k];
      ASSERT_LT(e.code, 1 << e.length) << t.name;
      const int shift = max_length - e.length;
      for (int pad = 0; pad < (1 << shift); ++pad) {
        int& slot = owner[(size_t(e.code) << shift) | pad];
        if (slot >= 0) clash = true;
        slot = static_cast<int>(k);
      }
    }
    EXPECT_FALSE(clash) << t.name << " is not prefix-free";
    for (size_t k = 0; k < t.entries.size(); ++k) {
      const Entry& e = t.entries[k];
      const int shift = max_length - e.length;
      for (int pad : {0, (1 << shift) - 1}) {
        const Entry& got = t.entries[owner[(size_t(e.code) << shift) | pad]];
        EXPECT_EQ(got.row, e.row) << t.name;
        EXPECT_EQ(got.col, e.col) << t.name;
        EXPECT_EQ(got.length, e.length) << t.name;
      }
    }
  }
}

// total_zeros and run_before rows up to 6 use every bit string; the others
// leave only the strings next to the all-zero code unused.
TEST(VlcTables, CodeSpaceUse) {
  for (const Table& t : all_tables()) {
    double sum = 0;
    for (const Entry& e : t.entries) sum += 1.0 / (1 << e.length);
    const bool complete = t.name != "total_zeros row 0" && t.name != "run_before row 6" &&
                          t.name.rfind("coeff_token", 0) != 0;
    if (complete || t.name == "coeff_token chroma DC 4:2:0")
      EXPECT_DOUBLE_EQ(sum, 1.0) << t.name;
    else
      EXPECT_LT(sum, 1.0) << t.name;
  }
}

// A few codes as printed in the standard's tables.
TEST(VlcTables, SampleCodes) {
  struct Case {
    VlcCode got;
    const char* bits;
  };
  const Case cases[] = {
      {coeff_token_codes[0][0][0], "1"},
      {coeff_token_codes[0][3][16], "0000000000001000"},
      {coeff_token_codes[0][1][13], "000000000000001"},
      {coeff_token_codes[1][0][0], "11"},
      {coeff_token_codes[1][3][15], "0000000000001"},
      {coeff_token_codes[2][0][16], "0000000001"},
      {coeff_token_codes[2][3][8], "01101"},
      {coeff_token_chroma_dc_420[3][4], "0000000"},
      {coeff_token_chroma_dc_422[0][8], "0000000000111"},
      {coeff_token_chroma_dc_422[3][4], "000001"},
      {total_zeros_codes[0][15], "000000001"},
      {total_zeros_codes[2][0], "0101"},
      {total_zeros_chroma_dc_422[3][0], "110"},
      {run_before_codes[5][1], "000"},
      {run_before_codes[6][14], "00000000001"},
  };
  for (const Case& c : cases) {
    std::string bits;
    for (int b = c.got.length - 1; b >= 0; --b) bits += ((c.got.code >> b) & 1) ? '1' : '0';
    EXPECT_EQ(bits, c.bits);
  }
}

TEST(CbpTables, InversePermutations) {
  struct Pair {
    const uint8_t* pattern_of_code;
    const uint8_t* code_of_pattern;
    int size;
  };
  for (int kind : {CBP_INTRA, CBP_INTER})
    for (const Pair& t :
         {Pair{cbp_pattern_of_code_num_420_422[kind], cbp_code_num_of_pattern_420_422[kind], 48},
          Pair{cbp_pattern_of_code_num_400_444[kind], cbp_code_num_of_pattern_400_444[kind], 16}}) {
      std::vector<int> seen(t.size, 0);
      for (int code = 0; code < t.size; ++code) {
        const int cbp = t.pattern_of_code[code];
        ASSERT_LT(cbp, t.size);
        ++seen[cbp];
        EXPECT_EQ(t.code_of_pattern[cbp], code);
      }
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), t.size);
    }
  EXPECT_EQ(cbp_code_num_of_pattern_420_422[CBP_INTRA][47], 0);
  EXPECT_EQ(cbp_code_num_of_pattern_420_422[CBP_INTRA][0], 3);
  EXPECT_EQ(cbp_code_num_of_pattern_420_422[CBP_INTER][0], 0);
  EXPECT_EQ(cbp_code_num_of_pattern_420_422[CBP_INTER][16], 1);
  EXPECT_EQ(cbp_code_num_of_pattern_400_444[CBP_INTRA][15], 0);
  EXPECT_EQ(cbp_code_num_of_pattern_400_444[CBP_INTRA][0], 1);
}

}  // namespace
