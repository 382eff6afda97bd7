// CAVLC residual blocks: the code-table readers against hand-built bit
// strings and against a plain search of the shared tables, levels with every
// escape, whole blocks against an independent writer, nC prediction, the
// partition choice, damaged blocks and the level/run mappings.
#include "cavlc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cavlc_writer.h"
#include "mb_access.h"
#include "parse_fixture.h"
#include "vlc.h"
#include "vlc_tables.h"

namespace {

using ::testing::ExitedWithCode;

using cavlctest::BitBuffer;
using cavlctest::BlockWriter;
using cavlctest::Bits;


// The stdout messages of the table misses are checked on stderr.
void to_stderr() { dup2(2, 1); }

// ---------------------------------------------------------------- coeff_token

struct TokenCase {
  int table;  // 0..3 nC classes, 4 chroma DC 4:2:0, 5 chroma DC 4:2:2
  const char* bits;
  int total, trailing;
};

// From the standard's coeff_token table, written out by hand.
const TokenCase token_cases[] = {
    {0, "1", 0, 0},          {0, "01", 1, 1},         {0, "001", 2, 2},
    {0, "000101", 1, 0},     {0, "00000111", 2, 0},   {0, "000100", 2, 1},
    {0, "00011", 3, 3},      {0, "000011", 4, 3},     {0, "0000 0000 0000 1000", 16, 3},
    {0, "0000 0000 0000 0100", 16, 0},                {0, "0000 0000 0000 001", 13, 1},
    {1, "11", 0, 0},         {1, "10", 1, 1},         {1, "011", 2, 2},
    {1, "001011", 1, 0},     {1, "0101", 3, 3},       {1, "0100", 4, 3},
    {1, "0000 0000 0001 10", 16, 1},                  {1, "0000 0000 0000 1", 15, 3},
    {1, "0000 0000 0001 11", 16, 0},
    {2, "1111", 0, 0},       {2, "1110", 1, 1},       {2, "1101", 2, 2},
    {2, "1100", 3, 3},       {2, "1011", 4, 3},       {2, "001111", 1, 0},
    {2, "0000 0000 01", 16, 0},                       {2, "0000 0000 10", 16, 3},
    {3, "000011", 0, 0},     {3, "000000", 1, 0},     {3, "000001", 1, 1},
    {3, "000100", 2, 0},     {3, "000110", 2, 2},     {3, "111111", 16, 3},
    {4, "01", 0, 0},         {4, "1", 1, 1},          {4, "001", 2, 2},
    {4, "000111", 1, 0},     {4, "000101", 3, 3},     {4, "0000000", 4, 3},
    {4, "000010", 4, 0},
    {5, "1", 0, 0},          {5, "01", 1, 1},         {5, "001", 2, 2},
    {5, "00001", 3, 3},      {5, "0001111", 1, 0},    {5, "0000 0000 100", 8, 3},
    {5, "0000 0000 0011 1", 8, 0},
};

TEST(CavlcCoeffToken, HandBuiltCodesOfEveryTable) {
  VideoParams vid{};
  for (const TokenCase& c : token_cases) {
    SCOPED_TRACE(testing::Message() << "table " << c.table << " bits " << c.bits);
    // The code is followed by bits that must not be taken.
    Bits b;
    b.s(c.bits).s("1010 0110 1");
    BitBuffer st(b);
    SyntaxElementData se{};
    if (c.table < 4) {
      se.value1 = c.table;
      readCoeffToken_CAVLC(&se, &st.bs);
    } else {
      vid.yuv_format = c.table == 4 ? 1 : 2;
      readCoeffTokenChromaDC_CAVLC(&vid, &se, &st.bs);
    }
    const int len = (int)Bits().s(c.bits).bits.size();
    EXPECT_EQ(se.value1, c.total);
    EXPECT_EQ(se.value2, c.trailing);
    EXPECT_EQ(se.len, len);
    EXPECT_EQ(st.bs.bit_pos, len);
  }
}

// Plain search of a (length, code) table on a 16-bit window, as the tables
// are defined: the entry whose code equals the window's top bits.
template <int N>
int plain_search(const VlcCode (&row)[N], uint32_t window16, int* len) {
  for (int v = 0; v < N; ++v) {
    const int l = row[v].length;
    if (l && (int)(window16 >> (16 - l)) == row[v].code) {
      *len = l;
      return v;
    }
  }
  return -1;
}

// A 16-bit window at a bit offset (0..7) of an 8-byte buffer, zeros after it.
struct WindowStream {
  byte data[8 + 16] = {};
  Bitstream bs{};
  void set(uint32_t w, int offset) {
    memset(data, 0, sizeof data);
    const uint32_t v = w << (16 - offset);
    data[0] = (byte)(v >> 24);
    data[1] = (byte)(v >> 16);
    data[2] = (byte)(v >> 8);
    data[3] = (byte)v;
    bs.streamBuffer = data;
    bs.length = 8;
    bs.bit_pos = offset;
  }
};

// Every 16-bit window that starts with a code decodes to that code.
TEST(CavlcTables, LookupAgreesWithPlainSearchOnEveryWindow) {
  VideoParams vid{};
  WindowStream st;
  for (uint32_t w = 0; w < 65536; ++w) {
    const int offset = (int)(w % 8);
    for (int t = 0; t < 5; ++t) {
      int expect_total = -1, expect_t1 = -1, len = 0;
      if (t < 3) {
        for (int t1 = 0; t1 < 4 && expect_total < 0; ++t1) {
          const int v = plain_search(coeff_token_codes[t][t1], w, &len);
          if (v >= 0) expect_total = v, expect_t1 = t1;
        }
      } else {
        for (int t1 = 0; t1 < 4 && expect_total < 0; ++t1) {
          const int v = t == 3 ? plain_search(coeff_token_chroma_dc_420[t1], w, &len)
                               : plain_search(coeff_token_chroma_dc_422[t1], w, &len);
          if (v >= 0) expect_total = v, expect_t1 = t1;
        }
      }
      if (expect_total < 0) continue;
      st.set(w, offset);
      SyntaxElementData se{};
      if (t < 3) {
        se.value1 = t;
        readCoeffToken_CAVLC(&se, &st.bs);
      } else {
        vid.yuv_format = t == 3 ? 1 : 2;
        readCoeffTokenChromaDC_CAVLC(&vid, &se, &st.bs);
      }
      ASSERT_EQ(se.value1, expect_total) << "table " << t << " window " << w;
      ASSERT_EQ(se.value2, expect_t1) << "table " << t << " window " << w;
      ASSERT_EQ(st.bs.bit_pos, offset + len) << "table " << t << " window " << w;
    }
    for (int row = 0; row < 15 + 3 + 7 + 7; ++row) {
      int len = 0, expect;
      if (row < 15)
        expect = plain_search(total_zeros_codes[row], w, &len);
      else if (row < 18)
        expect = plain_search(total_zeros_chroma_dc_420[row - 15], w, &len);
      else if (row < 25)
        expect = plain_search(total_zeros_chroma_dc_422[row - 18], w, &len);
      else
        expect = plain_search(run_before_codes[row - 25], w, &len);
      if (expect < 0) continue;
      st.set(w, offset);
      SyntaxElementData se{};
      if (row < 15) {
        se.value1 = row;
        readTotalZeros_CAVLC(&se, &st.bs);
      } else if (row < 25) {
        vid.yuv_format = row < 18 ? 1 : 2;
        se.value1 = row < 18 ? row - 15 : row - 18;
        readTotalZerosChromaDC_CAVLC(&vid, &se, &st.bs);
      } else {
        se.value1 = row - 25;
        readRunBefore_CAVLC(&se, &st.bs);
      }
      ASSERT_EQ(se.value1, expect) << "row " << row << " window " << w;
      ASSERT_EQ(se.len, len) << "row " << row << " window " << w;
      ASSERT_EQ(st.bs.bit_pos, offset + len) << "row " << row << " window " << w;
    }
  }
}

TEST(CavlcTables, HandBuiltTotalZerosAndRuns) {
  struct Case {
    int kind;  // 0 total_zeros 4x4, 1 chroma DC 4:2:0, 2 chroma DC 4:2:2, 3 run_before
    int row;   // value1 on entry
    const char* bits;
    int value;
  };
  const Case cases[] = {
      {0, 0, "1", 0},         {0, 0, "011", 1},        {0, 0, "0000 0000 1", 15},
      {0, 1, "111", 0},       {0, 1, "0000 00", 14},   {0, 14, "0", 0},
      {0, 14, "1", 1},        {0, 5, "0000 01", 0},    {1, 0, "1", 0},
      {1, 0, "000", 3},       {1, 2, "0", 1},          {2, 0, "1", 0},
      {2, 0, "00000", 7},     {2, 6, "1", 1},          {3, 0, "1", 0},
      {3, 0, "0", 1},         {3, 5, "000", 1},        {3, 6, "111", 0},
      {3, 6, "0000 0000 001", 14}, {3, 6, "0001", 7},
  };
  VideoParams vid{};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " row " << c.row << " bits " << c.bits);
    Bits b;
    b.s(c.bits).s("1100 1");
    BitBuffer st(b);
    SyntaxElementData se{};
    se.value1 = c.row;
    if (c.kind == 0) readTotalZeros_CAVLC(&se, &st.bs);
    if (c.kind == 1 || c.kind == 2) {
      vid.yuv_format = c.kind;
      readTotalZerosChromaDC_CAVLC(&vid, &se, &st.bs);
    }
    if (c.kind == 3) readRunBefore_CAVLC(&se, &st.bs);
    EXPECT_EQ(se.value1, c.value);
    EXPECT_EQ(st.bs.bit_pos, (int)Bits().s(c.bits).bits.size());
  }
}

// Codes that match no entry end the run with the table's message.
TEST(CavlcTables, CodesOutsideTheTablesEndTheRun) {
  enum Reader { kToken, kTokenChromaDc, kTotalZeros, kTotalZerosChromaDc, kRun };
  struct Miss {
    Reader reader;
    int value1;
    int yuv_format;
    const char* bits;
    const char* message;
  };
  const char* const zeros = "0000 0000 0000 0000";
  const Miss cases[] = {
      {kToken, 0, 1, zeros, "ERROR: failed to find NumCoeff/TrailingOnes"},
      // more trailing ones than coefficients in the 6-bit code
      {kToken, 3, 1, "000010", "ERROR: failed to find NumCoeff/TrailingOnes"},
      {kToken, 3, 1, "000111", "ERROR: failed to find NumCoeff/TrailingOnes"},
      {kTokenChromaDc, 0, 2, zeros, "ERROR: failed to find NumCoeff/TrailingOnes ChromaDC"},
      {kTotalZeros, 0, 1, zeros, "ERROR: failed to find Total Zeros !cdc"},
      // the 4:2:0 codes are complete: a row past them
      {kTotalZerosChromaDc, 3, 1, zeros, "ERROR: failed to find Total Zeros\n"},
      {kRun, 6, 1, zeros, "ERROR: failed to find Run"},
  };
  auto read = [](const Miss& m) {
    to_stderr();
    VideoParams vid{};
    vid.yuv_format = m.yuv_format;
    BitBuffer st(Bits().s(m.bits), false);
    SyntaxElementData se{};
    se.value1 = m.value1;
    switch (m.reader) {
      case kToken: readCoeffToken_CAVLC(&se, &st.bs); break;
      case kTokenChromaDc: readCoeffTokenChromaDC_CAVLC(&vid, &se, &st.bs); break;
      case kTotalZeros: readTotalZeros_CAVLC(&se, &st.bs); break;
      case kTotalZerosChromaDc: readTotalZerosChromaDC_CAVLC(&vid, &se, &st.bs); break;
      case kRun: readRunBefore_CAVLC(&se, &st.bs); break;
    }
  };
  for (const Miss& m : cases) {
    SCOPED_TRACE(testing::Message() << "reader " << m.reader << " bits " << m.bits);
    EXPECT_EXIT(read(m), ExitedWithCode(255), m.message);
  }
}

// ---------------------------------------------------------------- levels

struct LevelCase {
  int suffix_length;
  const char* bits;
  int level;
};

// Prefix, suffix and sign bits as the standard lays them out.
const LevelCase level_cases[] = {
    {0, "1", 1},
    {0, "01", -1},
    {0, "001", 2},
    {0, "0000 0000 0000 01", -7},                       // prefix 13
    {0, "0000 0000 0000 001 0110", 11},                 // prefix 14: 8 + 3
    {0, "0000 0000 0000 001 0001", -8},                 // prefix 14: sign in the suffix
    {0, "0000 0000 0000 0001 0000 0000 0101", -18},     // prefix 15: 16 + 2, odd
    {0, "0000 0000 0000 0001 1111 1111 1110", 2063},    // prefix 15, largest positive
    {0, "0000 0000 0000 0000 1 0 0000 0000 0000", 2064},  // prefix 16: 13-bit suffix
    {0, "0000 0000 0000 0000 1 1 1111 1111 1111", -6159},
    {0, "0000 0000 0000 0000 01 00 0000 0000 0000", 6160},  // prefix 17
    {1, "1 0", 1},
    {1, "1 1", -1},
    {1, "0001 0", 4},                                   // prefix 3
    {1, "0000 0000 0000 001 1", -15},                   // prefix 14
    {1, "0000 0000 0000 0001 0000 0000 000 0", 16},     // prefix 15: 11 suffix bits + sign
    {1, "0000 0000 0000 0001 1111 1111 111 1", -2063},
    {1, "0000 0000 0000 0000 1 0000 0000 0000 0", 2064},  // prefix 16
    {2, "1 0 0", 1},
    {2, "1 1 1", -2},
    {2, "01 1 0", 4},
    {2, "0000 0000 0000 001 1 0", 30},                  // prefix 14
    {2, "0000 0000 0000 0001 0000 0000 000 1", -31},    // prefix 15: 15 << 1 + 1
    {3, "0001 11 0", 16},                               // (3 << 2) + 1 + 3
    {4, "1 000 1", -1},
    {4, "0000 0000 0000 0001 0000 0000 001 0", 122},    // (15 << 3) + 1 + 1
    {5, "001 1111 0", 48},
    {6, "1 11111 1", -32},
    {6, "0000 0000 0000 001 00000 0", 449},             // (14 << 5) + 1
    {6, "0000 0000 0000 0001 0000 0000 000 0", 481},    // (15 << 5) + 1
    {6, "0000 0000 0000 0000 1 0000 0000 0000 1", -2529},  // 2048 + 480 + 1
};

TEST(CavlcLevels, EveryPrefixFormAndSuffixLength) {
  for (const LevelCase& c : level_cases) {
    SCOPED_TRACE(testing::Message() << "suffixLength " << c.suffix_length << " bits " << c.bits);
    Bits b;
    b.s(c.bits).s("1011");
    BitBuffer st(b);
    SyntaxElementData se{};
    if (c.suffix_length == 0)
      readLevelVlc0_CAVLC(&se, &st.bs);
    else
      readLevelVlcN_CAVLC(&se, c.suffix_length, &st.bs);
    const int len = (int)Bits().s(c.bits).bits.size();
    EXPECT_EQ(se.inf, c.level);
    EXPECT_EQ(se.len, len);
    EXPECT_EQ(st.bs.bit_pos, len);
  }
}

// A run of zeros past the cap is cut there: the bit after the cut ends the
// prefix, whatever it is, and the suffix of the capped prefix follows.
TEST(CavlcLevels, PrefixIsCappedOnLongZeroRuns) {
  Bits b;
  b.zeros(LEVEL_PREFIX_CAP + 1).s("1").zeros(LEVEL_PREFIX_CAP - 4).s("1");
  BitBuffer st(b);
  SyntaxElementData se{};
  readLevelVlc0_CAVLC(&se, &st.bs);
  // suffix of prefix - 3 bits: "1" followed by zeros, the sign bit clear
  EXPECT_EQ(st.bs.bit_pos, LEVEL_PREFIX_CAP + 1 + LEVEL_PREFIX_CAP - 3);
  EXPECT_GT(se.inf, 1 << 20);
}

// Past the data a prefix bit counts as 1 and a suffix reads as all ones.
TEST(CavlcLevels, ReadsPastTheDataAreBounded) {
  // one data byte of zeros: bound 15 bits
  Bits b;
  b.zeros(8);
  BitBuffer st(b, false);
  st.bs.bit_pos = 4;
  SyntaxElementData se{};
  readLevelVlc0_CAVLC(&se, &st.bs);
  EXPECT_EQ(se.inf, -((11 >> 1) + 1));  // prefix 11 from bit 4 to the bound, odd: negative
  EXPECT_EQ(st.bs.bit_pos, 16);
  st.bs.bit_pos = 0;
  readLevelVlcN_CAVLC(&se, 3, &st.bs);  // prefix 15, suffix and sign all ones
  EXPECT_EQ(se.inf, -((1 << 11) + (15 << 2) + 2047 - 2047));
}

// ---------------------------------------------------------------- whole blocks

// Block (0, 0) of the macroblock, for the death tests.
void read_block(Macroblock* m, int type) {
  int levels[16], runs[16], count;
  readCoeff4x4_CAVLC(m, type, 0, 0, levels, runs, &count);
}

class CavlcBlocks : public parsetest::ParseFixture {
 protected:
  // A w x h picture of one slice, every count 0.
  void make(int w = 2, int h = 2, int chroma_format = 1) {
    ParseFixture::make(w, h, P_SLICE, chroma_format);
  }
  Macroblock* at(int addr, int intra = 1) {
    Macroblock* m = ParseFixture::at(addr);
    m->is_intra_mb = intra;
    return m;
  }

  // Reads one block of the current macroblock and returns its coefficients
  // placed in scan order.
  std::vector<int> read(Macroblock* m, int type, int i, int j, int max_coeff, int* count) {
    int levels[16], runs[16];
    memset(levels, 0x55, sizeof levels);
    memset(runs, 0x55, sizeof runs);
    readCoeff4x4_CAVLC(m, type, i, j, levels, runs, count);
    std::vector<int> out((size_t)max_coeff, 0);
    int position = -1;
    for (int k = 0; k < *count; ++k) {
      position += runs[k] + 1;
      EXPECT_LT(position, max_coeff);
      if (position < max_coeff) out[(size_t)position] = levels[k];
    }
    for (int k = *count; k < max_coeff; ++k) {
      EXPECT_EQ(levels[k], 0);
      EXPECT_EQ(runs[k], 0);
    }
    return out;
  }
};

struct BlockCase {
  const char* name;
  int type;
  int chroma_format;
  int nc;  // neighbour counts (left and upper equal) giving the nC class
  std::vector<int> coeffs;
};

const BlockCase block_cases[] = {
    {"empty", CAVLC_LUMA, 1, 0, std::vector<int>(16, 0)},
    {"one trailing one at the end", CAVLC_LUMA, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1}},
    {"three trailing ones, no level", CAVLC_LUMA, 1, 2, {1, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"4 with 3 trailing ones: no +1", CAVLC_LUMA, 1, 4, {2, 0, -1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"first level 4 jumps to suffixLength 2", CAVLC_LUMA, 1, 0, {-7, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"growth up to 6", CAVLC_LUMA, 1, 0, {3000, -900, 400, -100, 50, -25, 13, 7, 4, 0, 0, 0, 0, 0, 0, 0}},
    {"thresholds exactly", CAVLC_LUMA, 1, 0, {1, 3, 4, 6, 7, 12, 13, 24, 25, 48, 49, 2, 0, 0, 0, 0}},
    {"large levels at every prefix escape", CAVLC_LUMA, 1, 8, {2063, -2064, 6159, -6160, 30000, -32768, 32767, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"more than 10 coefficients start at 1", CAVLC_LUMA, 1, 4, {5, 0, 4, 3, 2, 9, -2, 2, 2, 2, 3, 2, 0, 1, 0, 0}},
    {"11 coefficients start at 1", CAVLC_LUMA, 1, 2, {3, 2, 2, -2, 2, 2, 2, 2, 2, 0, 2, 2, 0, 0, 0, 0}},
    {"10 coefficients start at 0", CAVLC_LUMA, 1, 2, {3, 2, 2, -2, 2, 2, 2, 2, 0, 0, 2, 2, 0, 0, 0, 0}},
    {"suffixLength 5 holds at 48, grows at 49", CAVLC_LUMA, 1, 0, {20, 30, 49, 20, 48, 25, 13, 7, 4, 0, 0, 0, 0, 0, 0, 0}},
    {"all 16 nonzero", CAVLC_LUMA, 1, 8, {9, 8, 7, 6, 5, 4, 3, 2, 2, -3, 4, 1, 1, -1, 1, -1}},
    {"16x16 DC", CAVLC_LUMA_INTRA16x16DC, 1, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12}},
    {"15-coefficient AC, full", CAVLC_LUMA_INTRA16x16AC, 1, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, -15}},
    {"15-coefficient AC, last position", CAVLC_CB_INTRA16x16AC, 3, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}},
    {"Cr 4x4 of 4:4:4", CAVLC_CR, 3, 4, {0, 1, 0, 0, 0, 0, 0, -2, 0, 0, 0, 0, 0, 0, 0, 1}},
    {"chroma DC 4:2:0", CAVLC_CHROMA_DC, 1, -1, {0, -3, 0, 1}},
    {"chroma DC 4:2:0, full", CAVLC_CHROMA_DC, 1, -1, {5, -1, 1, 1}},
    {"chroma DC 4:2:2", CAVLC_CHROMA_DC, 2, -1, {0, 0, 2, 0, 0, -1, 0, 1}},
    {"chroma DC 4:2:2, full", CAVLC_CHROMA_DC, 2, -1, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"chroma AC", CAVLC_CHROMA_AC, 1, 3, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, -4, 0, 0, 0, 0}},
};

// Each block is read where the data ends after it and with further data
// behind it (the reader then takes its codes from whole windows).
TEST_F(CavlcBlocks, AgreeWithAnIndependentWriter) {
  for (const BlockCase& c : block_cases)
    for (int tail : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (tail ? ", data follows" : ", data ends"));
      make(2, 2, c.chroma_format);
      const int max_coeff = (int)c.coeffs.size();
      const bool chroma_ac = c.type == CAVLC_CHROMA_AC;
      const int plane = c.type >= CAVLC_CR ? 2 : c.type >= CAVLC_CB ? 1 : 0;
      // Macroblock 3 reads block (0, 0) (chroma AC: Cr column 2); its left and
      // upper neighbours carry the count nc.
      const int i = chroma_ac ? 2 : 0, j = chroma_ac ? 4 : 0;
      if (c.nc >= 0) {
        if (chroma_ac) {
          counts(2, 1)[0][3] = (byte)c.nc;
          counts(1, 1)[1][2] = (byte)c.nc;
        } else {
          counts(2, plane)[0][3] = (byte)c.nc;
          counts(1, plane)[3][0] = (byte)c.nc;
        }
      }
      const int table =
          c.nc < 0 ? 3 + c.chroma_format : c.nc < 2 ? 0 : c.nc < 4 ? 1 : c.nc < 8 ? 2 : 3;
      Bits bits = BlockWriter{table, max_coeff}.write(c.coeffs);
      const int block_bits = bits.size();
      if (tail) bits.u(40, 0x8123456789ull).u(40, 0xfedcba9876ull);
      load(bits);
      Macroblock* m = at(3);
      int count = -1;
      const std::vector<int> got = read(m, c.type, i, j, max_coeff, &count);
      EXPECT_EQ(got, c.coeffs);
      EXPECT_EQ(streams_[0].bit_pos, block_bits);
      int nonzero = 0;
      for (int v : c.coeffs) nonzero += v != 0;
      EXPECT_EQ(count, nonzero);
      if (c.type != CAVLC_CHROMA_DC) {
        const byte stored = chroma_ac ? counts(3, 1)[0][2] : counts(3, plane)[0][0];
        EXPECT_EQ(stored, nonzero);
      }
    }
}

// Two levels whose second is read with suffixLength 2 only because the first
// (3, raised to 4) moved it there.
TEST_F(CavlcBlocks, HandBuiltSuffixLengthJump) {
  make();
  load(Bits().s("0000 0111").s("00001").s("0001 0 1").s("111"));
  int count = 0;
  const std::vector<int> got = read(at(0), CAVLC_LUMA, 0, 0, 16, &count);
  std::vector<int> expect(16, 0);
  expect[0] = -7;
  expect[1] = 4;
  EXPECT_EQ(got, expect);
  EXPECT_EQ(streams_[0].bit_pos, 8 + 5 + 6 + 3);
}

// Damaged blocks end the run with a message; nothing lands outside the block.
TEST_F(CavlcBlocks, DamagedBlocksEndTheRun) {
  struct Damage {
    const char* name;
    int type;
    Bits bits;
    const char* message;
  };
  const Damage cases[] = {
      {"16 coefficients in a 15-coefficient block", CAVLC_LUMA_INTRA16x16AC,
       Bits().code(coeff_token_codes[0][0][16]), "TotalCoeff 16 exceeds the block's limit of 15"},
      {"total_zeros past the 15-coefficient block", CAVLC_LUMA_INTRA16x16AC,
       Bits().code(coeff_token_codes[0][1][1]).s("0").code(total_zeros_codes[0][15]),
       "total_zeros 15 exceeds the block's limit of 14"},
      {"run_before past the zeros left", CAVLC_LUMA,
       Bits().code(coeff_token_codes[0][2][2]).s("00").code(total_zeros_codes[1][7])
           .code(run_before_codes[6][14]),
       "run_before 14 exceeds the block's limit of 7"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    make();
    load(d.bits);
    Macroblock* m = at(0);
    EXPECT_EXIT(
        read_block(m, d.type),
        ExitedWithCode(500 & 255), d.message);
  }
  make();
  Macroblock* m = at(0);
  EXPECT_EXIT(
      read_block(m, 11),
      ExitedWithCode(600 & 255), "readCoeff4x4_CAVLC: invalid block type");
  // 4:2:0 chroma DC holds at most 4: the 4:2:2 table's 5 do not fit
  make(2, 2, 1);
  vid_->yuv_format = 2;
  load(Bits().code(coeff_token_chroma_dc_422[0][5]));
  m = at(0);
  EXPECT_EXIT(
      read_block(m, CAVLC_CHROMA_DC),
      ExitedWithCode(500 & 255), "TotalCoeff 5 exceeds the block's limit of 4");
}

// A stream cut inside a block: the level ends at the data bound and the
// zeros after it are no total_zeros code.
TEST_F(CavlcBlocks, StreamEndingInsideABlock) {
  make();
  counts(1, 0)[3][0] = counts(2, 0)[0][3] = 16;  // nC 16: 6-bit code
  Bits b;
  b.zeros(8);
  buffers_[0] = b.bytes(false);
  streams_[0].streamBuffer = buffers_[0].data();
  streams_[0].length = 1;
  Macroblock* m = at(3);
  EXPECT_EXIT(
      (to_stderr(), read_block(m, CAVLC_LUMA)),
      ExitedWithCode(255), "ERROR: failed to find Total Zeros !cdc");
}

// A level past the coefficient range is held at its bound.
TEST_F(CavlcBlocks, LevelsAreBoundedByTheCoefficientRange) {
  for (int sign = 0; sign < 2; ++sign) {
    make();
    counts(1, 0)[3][0] = counts(2, 0)[0][3] = 8;
    // one coefficient: 6-bit code 000000, a capped prefix with its suffix,
    // total_zeros 0
    Bits b;
    b.s("000000").zeros(LEVEL_PREFIX_CAP + 1 + 7).s("1").zeros(20).u(1, sign).s("1");
    load(b);
    int count = 0;
    const std::vector<int> got = read(at(3), CAVLC_LUMA, 0, 0, 16, &count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(got[0], sign ? -32768 : 32767);
    EXPECT_EQ(streams_[0].bit_pos, (int)b.bits.size());
  }
}

// ---------------------------------------------------------------- nC

TEST_F(CavlcBlocks, NcFromTheNeighboursPresent) {
  make(2, 2);
  counts(2, 0)[0][3] = 5;   // left of macroblock 3, block (0, 0)
  counts(1, 0)[3][0] = 2;   // above
  counts(3, 0)[0][0] = 9;   // inside macroblock 3
  counts(3, 0)[1][1] = 100;
  EXPECT_EQ(predict_nc_luma(at(3), CAVLC_LUMA, 0, 0), (5 + 2 + 1) >> 1);
  EXPECT_EQ(predict_nc_luma(at(3), CAVLC_LUMA, 4, 0), (9 + 0 + 1) >> 1);  // upper: macroblock 1
  EXPECT_EQ(predict_nc_luma(at(3), CAVLC_LUMA, 8, 4), (100 + 0 + 1) >> 1);
  // macroblock 0: no neighbours
  counts(0, 0)[0][0] = 7;
  EXPECT_EQ(predict_nc_luma(at(0), CAVLC_LUMA, 0, 0), 0);
  EXPECT_EQ(predict_nc_luma(at(0), CAVLC_LUMA, 4, 0), 7);   // left only
  EXPECT_EQ(predict_nc_luma(at(0), CAVLC_LUMA, 0, 4), 7);   // upper only
  // planes of 4:4:4 are separate
  counts(2, 1)[0][3] = 6;
  counts(1, 2)[3][0] = 4;
  EXPECT_EQ(predict_nc_luma(at(3), CAVLC_CB, 0, 0), (6 + 0 + 1) >> 1);
  EXPECT_EQ(predict_nc_luma(at(3), CAVLC_CR, 0, 0), (0 + 4 + 1) >> 1);
}

TEST_F(CavlcBlocks, NcUnderConstrainedIntraWithPartitions) {
  make(2, 2);
  counts(2, 0)[0][3] = 6;
  counts(1, 0)[3][0] = 10;
  intra_block_[1] = 0;  // the upper neighbour is inter
  pps_->constrained_intra_pred_flag = 1;
  slice_->data_partition_mode = 1;
  // intra: the inter neighbour counts with 0
  EXPECT_EQ(predict_nc_luma(at(3, 1), CAVLC_LUMA, 0, 0), (6 + 0 + 1) >> 1);
  // inter macroblock, or one partition: the count is used
  EXPECT_EQ(predict_nc_luma(at(3, 0), CAVLC_LUMA, 0, 0), (6 + 10 + 1) >> 1);
  slice_->data_partition_mode = 0;
  EXPECT_EQ(predict_nc_luma(at(3, 1), CAVLC_LUMA, 0, 0), (6 + 10 + 1) >> 1);
}

TEST_F(CavlcBlocks, NcOfChromaAcBlocks) {
  for (int format = 1; format <= 2; ++format) {
    SCOPED_TRACE(format);
    make(2, 2, format);
    const int last_row = format == 1 ? 1 : 3;
    // Cb columns 0-1, Cr columns 2-3 of plane 1
    counts(2, 1)[0][1] = 3;         // Cb, left of column 0
    counts(2, 1)[0][3] = 11;        // Cr, left of column 2
    counts(1, 1)[last_row][0] = 5;  // Cb, above column 0
    counts(1, 1)[last_row][2] = 1;  // Cr, above column 2
    counts(3, 1)[0][0] = 20;        // Cb block 0 of the macroblock itself
    EXPECT_EQ(predict_nc_chroma(at(3), 0, 0), (3 + 5 + 1) >> 1);
    EXPECT_EQ(predict_nc_chroma(at(3), 2, 0), (11 + 1 + 1) >> 1);
    EXPECT_EQ(predict_nc_chroma(at(3), 1, 0), (20 + 0 + 1) >> 1);  // above: MB 1 column 1
    EXPECT_EQ(predict_nc_chroma(at(3), 0, 4), (0 + 20 + 1) >> 1);
  }
  make(2, 2, 3);
  counts(2, 1)[0][1] = 3;
  EXPECT_EQ(predict_nc_chroma(at(3), 0, 0), 0);
}

// The count lands at the block's own entry; chroma AC rows are counted from 4.
TEST_F(CavlcBlocks, CountsAreStoredPerBlock) {
  make(2, 2, 2);
  std::vector<int> ac(15, 0);
  ac[3] = 2;
  ac[5] = -1;
  load(BlockWriter{0, 15}.write(ac));
  int count = 0;
  read(at(0), CAVLC_CHROMA_AC, 3, 7, 15, &count);
  EXPECT_EQ(counts(0, 1)[3][3], 2);
  std::vector<int> luma(16, 0);
  luma[0] = 1;
  load(BlockWriter{0, 16}.write(luma));
  read(at(0), CAVLC_LUMA, 2, 1, 16, &count);
  EXPECT_EQ(counts(0, 0)[1][2], 1);
  // chroma DC keeps no count
  memset(counts_.data(), 0, counts_.size() * sizeof counts_[0]);
  load(BlockWriter{5, 8}.write({1, 0, 0, 0, 0, 0, 0, 0}));
  read(at(0), CAVLC_CHROMA_DC, 0, 0, 8, &count);
  for (byte c : counts_) EXPECT_EQ(c, 0);
}

// With three partitions intra residual comes from B and inter from C.
TEST_F(CavlcBlocks, PartitionFollowsTheElementType) {
  struct Case {
    int type;
    int intra;
    int partition;
  };
  const Case cases[] = {
      {CAVLC_LUMA, 1, 1},          {CAVLC_LUMA, 0, 2},        {CAVLC_LUMA_INTRA16x16DC, 0, 1},
      {CAVLC_LUMA_INTRA16x16AC, 1, 1}, {CAVLC_CHROMA_DC, 1, 1}, {CAVLC_CHROMA_DC, 0, 2},
      {CAVLC_CHROMA_AC, 0, 2},     {CAVLC_CR, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " intra " << c.intra);
    make();
    slice_->data_partition_mode = 1;
    // One trailing one, its sign and total_zeros 0 in the right partition,
    // empty blocks in the others.
    const bool dc = c.type == CAVLC_CHROMA_DC;
    const char* block = dc ? "1 1 1" : "01 1 1";
    for (int p = 0; p < 3; ++p) load(Bits().s(p == c.partition ? block : dc ? "01" : "1"), p);
    int count = -1;
    read(at(0, c.intra), c.type, 0, c.type == CAVLC_CHROMA_AC ? 4 : 0, dc ? 4 : 15, &count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(streams_[c.partition].bit_pos, (int)Bits().s(block).bits.size());
  }
}

// ---------------------------------------------------------------- level/run mappings

TEST(CavlcMappings, LevelRunFromExpGolombCodes) {
  struct Case {
    bool chroma_dc;
    int len, info;
    int level, run;
  };
  const Case cases[] = {
      {false, 1, 0, 0, 0},     {false, 3, 0, 1, 0},     {false, 3, 1, -1, 0},
      {false, 5, 2, 1, 2},     {false, 5, 1, -1, 1},    {false, 7, 0, 2, 0},
      {false, 7, 6, 1, 5},     {false, 9, 14, 4, 0},    {false, 9, 3, -2, 1},
      {false, 11, 34, 4, 1},   {false, 11, 31, -1, 15}, {false, 13, 0, 6, 0},
      {false, 63, 0x7fffffff, -((1 << 26) - 1 + (1 << 26)), 15},
      {true, 1, 0, 0, 0},      {true, 3, 1, -1, 0},     {true, 5, 0, 2, 0},
      {true, 5, 3, -1, 1},     {true, 7, 10, 3, 1},     {true, 7, 7, -1, 3},
      {true, 9, 0, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.chroma_dc ? "chroma DC" : "4x4") << " len " << c.len
                                    << " info " << c.info);
    int level = 99, run = 99;
    if (c.chroma_dc)
      map_level_run_chroma_dc(c.len, c.info, &level, &run);
    else
      map_level_run_4x4(c.len, c.info, &level, &run);
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(run, c.run);
  }
}

}  // namespace
