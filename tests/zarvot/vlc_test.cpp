// Bit writer, Exp-Golomb and CAVLC writers.
#include "vlc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"
#include "vlc_tables.h"

namespace {

using ::testing::ExitedWithCode;

using TestBuffer = zartest::BitBuffer;

std::string zeros(int n) { return std::string(n, '0'); }

// Exp-Golomb bits of a code number, built from its binary digits.
std::string expected_ue(uint64_t code_num) {
  // The 64-bit type keeps code_num + 1 from wrapping: 0xFFFFFFFF becomes 2^32, which has 33 digits
  // and so gets 32 leading zeros. For 7 the digits are 1000, and the result is 0001000.
  std::string digits;
  for (uint64_t v = code_num + 1; v; v >>= 1) digits.insert(digits.begin(), (v & 1) ? '1' : '0');
  return zeros(static_cast<int>(digits.size()) - 1) + digits;
}

// Gives the low n bits of v, highest bit first. With n = 0 the string is empty, which
// HeaderCodeVectors relies on for its unshifted pass; n must not exceed 64, the width of v.
std::string binary(uint64_t v, int n) {
  std::string s;
  for (int b = n - 1; b >= 0; --b) s += ((v >> b) & 1) ? '1' : '0';
  return s;
}

// Output on standard output is checked through standard error.
void stdout_to_stderr() {
  // Text still buffered in stdout has to leave through the old descriptor; flushed after dup2 it
  // would land in the standard error output that EXPECT_EXIT matches.
  fflush(stdout);
  dup2(2, 1);
}

// Follows a byte through the writer: 101 and then 10011 join to 10110011, which is 0xB3. Until the
// eighth bit arrives the bits sit right-aligned in current_byte, and free_bits counts the room
// left.
TEST(BitWriter, StoresAByteWhenItsEighthBitArrives) {
  TestBuffer t;
  SyntaxElementData se{};
  se.bit_pattern = 5;
  se.length = 3;
  write_code_to_bitstream(&se, &t.bs);
  EXPECT_EQ(t.bs.byte_pos, 0);
  EXPECT_EQ(t.bs.free_bits, 5);
  EXPECT_EQ(t.bs.current_byte, 5);
  se.bit_pattern = 0x13;
  se.length = 5;
  write_code_to_bitstream(&se, &t.bs);
  EXPECT_EQ(t.bs.byte_pos, 1);
  EXPECT_EQ(t.bs.free_bits, 8);
  EXPECT_EQ(t.data[0], 0xB3);
  // Lengths of zero and below write nothing, and write_bit_pattern still hands the length back
  // unchanged. The final bit string shows that neither call disturbed the stored byte.
  se.length = 0;
  write_code_to_bitstream(&se, &t.bs);
  se.length = -3;
  EXPECT_EQ(write_bit_pattern(&se, &t.bs), -3);
  EXPECT_EQ(t.bits(), "10110011");
}

// ue(v), se(v) and u(n) header forms, written from an empty buffer and after
// three bits so that codes straddle byte boundaries.
TEST(BitWriter, HeaderCodeVectors) {
  // The writer is bound to its arguments so that one loop can run all the forms; the expected
  // length is simply the size of the bit string.
  struct Case {
    std::function<int(Bitstream*)> write;
    std::string bits;
  };
  // The large values probe 32-bit limits. ue of 0xFFFFFFFF needs 65 bits, since code number plus
  // one is 2^32. se maps a positive v to code number 2v - 1 and the others to -2v, so -26 gives 52
  // and INT_MIN gives 2^32. Flags keep the lowest bit (3 gives 1, 2 gives 0), u(5) of 0x36 keeps
  // 10110, and u(40) pads its 32-bit value with eight zeros.
  const std::vector<Case> cases = {
      {[](Bitstream* b) { return write_ue_element("ue", 0, b); }, "1"},
      {[](Bitstream* b) { return write_ue_element("ue", 1, b); }, "010"},
      {[](Bitstream* b) { return write_ue_element("ue", 7, b); }, "0001000"},
      {[](Bitstream* b) { return write_ue_element("ue", 65534, b); }, expected_ue(65534)},
      {[](Bitstream* b) { return write_ue_element("ue", INT_MAX, b); },
       zeros(31) + "1" + zeros(31)},
      {[](Bitstream* b) { return write_ue_element("ue", 0xFFFFFFFEu, b); },
       zeros(31) + std::string(32, '1')},
      {[](Bitstream* b) { return write_ue_element("ue", 0xFFFFFFFFu, b); },
       zeros(32) + "1" + zeros(32)},
      {[](Bitstream* b) { return write_se_element("se", 0, b); }, "1"},
      {[](Bitstream* b) { return write_se_element("se", 1, b); }, "010"},
      {[](Bitstream* b) { return write_se_element("se", -1, b); }, "011"},
      {[](Bitstream* b) { return write_se_element("se", 2, b); }, "00100"},
      {[](Bitstream* b) { return write_se_element("se", -26, b); }, expected_ue(52)},
      {[](Bitstream* b) { return write_se_element("se", INT_MAX, b); },
       expected_ue(2ull * INT_MAX - 1)},
      {[](Bitstream* b) { return write_se_element("se", INT_MIN, b); },
       zeros(32) + "1" + zeros(31) + "1"},
      {[](Bitstream* b) { return write_flag_element("flag", 3, b); }, "1"},
      {[](Bitstream* b) { return write_flag_element("flag", 2, b); }, "0"},
      {[](Bitstream* b) { return write_bits_element(0, "u0", 0xFF, b); }, ""},
      {[](Bitstream* b) { return write_bits_element(5, "u5", 0x36, b); }, "10110"},
      {[](Bitstream* b) { return write_bits_element(32, "u32", 0x80000001u, b); },
       "1" + zeros(30) + "1"},
      {[](Bitstream* b) { return write_bits_element(40, "u40", 0xDEADBEEFu, b); },
       zeros(8) + binary(0xDEADBEEFu, 32)},
  };
  // The offset is also the length of the prefix: 0 writes no bits, 3 writes 101, so the same code
  // is then split differently over the bytes.
  for (int offset : {0, 3}) {
    for (size_t k = 0; k < cases.size(); ++k) {
      TestBuffer t;
      write_bits_element(offset, "pre", 0x5, &t.bs);
      const int length = cases[k].write(&t.bs);
      EXPECT_EQ(length, static_cast<int>(cases[k].bits.size())) << "case " << k;
      EXPECT_EQ(t.bits(), binary(0x5, offset) + cases[k].bits) << "case " << k;
    }
  }
}

TEST(BitWriter, LongPatternAndMappedCode) {
  TestBuffer t;
  SyntaxElementData se{};
  // The pattern is negative as an int32_t and shorter than the 36 bits asked for. The four extra
  // leading bits must come out as zeros, so the sign must not be extended into them.
  se.bit_pattern = static_cast<int32_t>(0xF0000001u);
  se.length = 36;
  write_syntax_element_bits(&se, &t.bs);
  EXPECT_EQ(t.bits(), zeros(4) + binary(0xF0000001u, 32));

  TestBuffer m;
  SyntaxElementData ms{};
  ms.value1 = 5;
  ms.value2 = 2;
  // The mapping receives value1 and value2 and returns length and info. Here 5 * 2 gives code
  // number 10; 11 is 1011 in binary, so the code is 0001011, with length 7 and info 3, the digits
  // after the leading one.
  ms.mapping = [](int v1, int v2, int* length, int* info) {
    compute_ue_code(v1 * v2, 0, length, info);
  };
  EXPECT_EQ(write_mapped_uvlc(&ms, "mapped", &m.bs), 7);
  EXPECT_EQ(ms.info, 3);
  EXPECT_EQ(m.bits(), expected_ue(10));
}

// The second argument has no effect on the result, as the 99 shows. info is code number plus one
// without its top bit: 6 gives 7, or 111, so the length is 5 and info is 3. INT_MAX gives exactly
// 2^31, hence 63 bits and info 0.
TEST(BitWriter, ComputeUeCode) {
  int length = 0, info = 0;
  compute_ue_code(0, 99, &length, &info);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(info, 0);
  compute_ue_code(6, 0, &length, &info);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(info, 3);
  compute_ue_code(INT_MAX, 0, &length, &info);
  EXPECT_EQ(length, 63);
  EXPECT_EQ(info, 0);
}

TEST(BitWriter, FillingTheBufferExactlyIsFine) {
  TestBuffer t(2);
  write_bits_element(16, "x", 0xABCD, &t.bs);
  // These seven bits stay in current_byte, so byte_pos may stand at 2, one past the last byte,
  // without an error. The size matters when a byte is stored, not when bits are collected.
  write_bits_element(7, "x", 0, &t.bs);
  EXPECT_EQ(t.bs.byte_pos, 2);
  EXPECT_EQ(t.bs.free_bits, 1);
}

// The same 23 bits as in the test above fit in two bytes; the 24th completes a third byte and ends
// the process with status 255. The second case overruns within a single 65-bit code. The buffers
// are built inside the statement because it runs in a child process.
TEST(BitWriterDeathTest, WritingPastTheBufferEndsTheRun) {
  EXPECT_EXIT(
      {
        TestBuffer t(2);
        write_bits_element(16, "x", 0xABCD, &t.bs);
        write_bits_element(7, "x", 0, &t.bs);
        write_flag_element("x", 1, &t.bs);
      },
      ExitedWithCode(255), "Bitstream buffer of 2 bytes is too small");
  EXPECT_EXIT(
      {
        TestBuffer t(3);
        write_ue_element("x", 0xFFFFFFFFu, &t.bs);
      },
      ExitedWithCode(255), "Bitstream buffer of 3 bytes is too small");
}

// --- Partition forms ---

struct PartitionWithPointer {
  // Writes through this form land in the stream that the test itself holds, so its bits can be
  // read back from there.
  Bitstream* bitstream;
};
// Holds the stream by value and not as its first member, so an adapter has to reach it by name and
// update the record's own copy.
struct PartitionWithRecord {
  int other;
  Bitstream bitstream;
};
// Carries what the macroblock adapters read: mb_type chooses between the two mappings, and the
// function pointers choose the tables.
struct FakeMb {
  int16_t mb_type;
  CbpCodeMapFn intra_cbp_code_map;
  CbpCodeMapFn inter_cbp_code_map;
};

// write_flag becomes 1 for elements whose type is not 0, except in the flag writers, which leave
// it alone. Skipping an element sets it too, although no bits are written.
TEST(PartitionWriters, WriteFlagFollowsTheElementClass) {
  struct Case {
    const char* name;
    std::function<void(SyntaxElementData*, Bitstream*)> write;
    bool sets_flag;
  };
  FakeMb mb{1, compute_cbp_code_intra, compute_cbp_code_inter};
  const std::vector<Case> cases = {
      {"ue", [](SyntaxElementData* s, Bitstream* b) { writeUe_CAVLC(s, b); }, true},
      {"se", [](SyntaxElementData* s, Bitstream* b) { writeSe_CAVLC(s, b); }, true},
      {"ue mb", [&](SyntaxElementData* s, Bitstream* b) { writeUeMb_CAVLC(&mb, s, b); }, true},
      {"se mb", [&](SyntaxElementData* s, Bitstream* b) { writeSeMb_CAVLC(&mb, s, b); }, true},
      {"fixed", [](SyntaxElementData* s, Bitstream* b) { writeFixedLength_CAVLC(s, b); }, true},
      {"intra mode", [](SyntaxElementData* s, Bitstream* b) { writeIntraNxNPredMode_CAVLC(s, b); },
       true},
      {"cbp", [&](SyntaxElementData* s, Bitstream* b) { writeCodedBlockPattern_CAVLC(&mb, s, b); },
       true},
      {"skip", [](SyntaxElementData* s, Bitstream* b) { skip_syntax_element(s, b); }, true},
      {"flag", [](SyntaxElementData* s, Bitstream* b) { writeFlag_CAVLC(s, b); }, false},
      {"mb flag", [&](SyntaxElementData* s, Bitstream* b) { writeMbFlag_CAVLC(&mb, s, b); }, false},
      {"inverted", [](SyntaxElementData* s, Bitstream* b) { writeInvertedFlag_CAVLC(s, b); },
       false},
  };
  for (const Case& c : cases) {
    for (int type : {0, 3}) {
      TestBuffer t;
      SyntaxElementData se{};
      se.type = type;
      // One pair of values has to suit all the writers: 1 is a valid coded block pattern as well
      // as a flag, and value2 is the bit count for the fixed-length writer.
      se.value1 = 1;
      se.value2 = 2;
      c.write(&se, &t.bs);
      EXPECT_EQ(t.bs.write_flag, (type != 0 && c.sets_flag) ? 1 : 0) << c.name << " " << type;
    }
  }
}

TEST(PartitionWriters, Codes) {
  struct Case {
    std::function<void(SyntaxElementData*, Bitstream*)> write;
    int value1, value2;
    std::string bits;
  };
  // value2 matters just for the fixed-length form, where -1 in 34 bits gives two zeros and then 32
  // ones. An intra mode of -1 is the single bit 1; other modes are a 0 and three bits, so 5 gives
  // 0101.
  const std::vector<Case> cases = {
      {[](SyntaxElementData* s, Bitstream* b) { writeUe_CAVLC(s, b); }, 3, 0, "00100"},
      {[](SyntaxElementData* s, Bitstream* b) { writeSe_CAVLC(s, b); }, -2, 0, "00101"},
      {[](SyntaxElementData* s, Bitstream* b) { writeSe_CAVLC(s, b); }, INT_MIN, 0,
       zeros(32) + "1" + zeros(31) + "1"},
      {[](SyntaxElementData* s, Bitstream* b) { writeFixedLength_CAVLC(s, b); }, 0x2D, 6, "101101"},
      {[](SyntaxElementData* s, Bitstream* b) { writeFixedLength_CAVLC(s, b); }, -1, 34,
       "00" + std::string(32, '1')},
      {[](SyntaxElementData* s, Bitstream* b) { writeFlag_CAVLC(s, b); }, 6, 0, "0"},
      {[](SyntaxElementData* s, Bitstream* b) { writeInvertedFlag_CAVLC(s, b); }, 0, 0, "1"},
      {[](SyntaxElementData* s, Bitstream* b) { writeInvertedFlag_CAVLC(s, b); }, 1, 0, "0"},
      {[](SyntaxElementData* s, Bitstream* b) { skip_syntax_element(s, b); }, 1, 0, ""},
      {[](SyntaxElementData* s, Bitstream* b) { writeIntraNxNPredMode_CAVLC(s, b); }, -1, 0, "1"},
      {[](SyntaxElementData* s, Bitstream* b) { writeIntraNxNPredMode_CAVLC(s, b); }, 0, 0, "0000"},
      {[](SyntaxElementData* s, Bitstream* b) { writeIntraNxNPredMode_CAVLC(s, b); }, 5, 0, "0101"},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    TestBuffer t;
    SyntaxElementData se{};
    se.value1 = cases[k].value1;
    se.value2 = cases[k].value2;
    // The stale length must be replaced by each writer, including the skip, which has to leave 0.
    se.length = 99;
    cases[k].write(&se, &t.bs);
    EXPECT_EQ(t.bits(), cases[k].bits) << "case " << k;
    EXPECT_EQ(se.length, static_cast<int>(cases[k].bits.size())) << "case " << k;
  }
}

// The adapters take any partition record with a `bitstream` member and fit
// function-pointer members of the shapes the slice installs them in.
TEST(PartitionWriters, PartitionAndMacroblockAdapters) {
  TestBuffer t;
  PartitionWithPointer by_pointer{&t.bs};
  // The stream is copied before anything is written, so this record starts from the empty state
  // and the later writes through by_pointer do not move its counters.
  PartitionWithRecord by_record{0, t.bs};
  FakeMb mb{9, compute_cbp_code_intra_other_format, compute_cbp_code_inter_other_format};

  // Assigning to typed pointers makes the compiler deduce the template arguments and checks the
  // signatures; a changed parameter list would stop the test from building.
  void (*ue)(SyntaxElementData*, PartitionWithPointer*) = writeUe_CAVLC;
  void (*ue_mb)(FakeMb*, SyntaxElementData*, PartitionWithPointer*) = writeUeMb_CAVLC;
  void (*cbp)(FakeMb*, SyntaxElementData*, PartitionWithPointer*) = writeCodedBlockPattern_CAVLC;
  int (*level)(SyntaxElementData*, PartitionWithPointer*, int) = writeLevelVlc0_CAVLC;
  int (*token)(SyntaxElementData*, PartitionWithRecord*) = writeCoeffToken_CAVLC;

  SyntaxElementData se{};
  se.type = 2;
  se.value1 = 1;
  ue(&se, &by_pointer);
  ue_mb(&mb, &se, &by_pointer);
  // Under mb_type 9 the intra mapping turns 47 into code number 0, so this element is the single
  // bit 1.
  se.value1 = 47;
  cbp(&mb, &se, &by_pointer);
  se.value1 = -1;
  level(&se, &by_pointer, 77);
  EXPECT_EQ(t.bits(),
            "010"
            "010"
            "1"
            "01");
  EXPECT_EQ(t.bs.write_flag, 1);

  se.value1 = 1;
  se.value2 = 1;
  // For writeCoeffToken_CAVLC the length is an input, the table number, and afterwards the code
  // length. Table 0 codes one coefficient that is a trailing one as 01, which leaves current_byte
  // at 1 with six bits free.
  se.length = 0;
  EXPECT_EQ(token(&se, &by_record), 2);
  EXPECT_EQ(by_record.bitstream.current_byte, 1);
  EXPECT_EQ(by_record.bitstream.free_bits, 6);
}

// Types 9, 12 and 13 go through the intra mapping, and 1, 8 and 10 through the inter mapping. The
// _other_format functions also take chroma bits, so 47 is valid there; the plain ones cover the
// luma bits alone. The same pattern gets different codes: 47 is code number 0 for type 9 and 12
// for type 8.
TEST(PartitionWriters, CodedBlockPattern) {
  struct Case {
    int mb_type;
    bool other_format;
    int cbp;
    int code_num;
  };
  const Case cases[] = {
      {9, true, 47, 0},  {13, true, 0, 3},  {12, true, 31, 1}, {1, true, 0, 0},  {10, true, 16, 1},
      {8, true, 47, 12}, {9, false, 15, 0}, {9, false, 0, 1},  {1, false, 0, 0}, {1, false, 15, 9},
  };
  for (const Case& c : cases) {
    FakeMb mb{static_cast<int16_t>(c.mb_type),
              c.other_format ? compute_cbp_code_intra_other_format : compute_cbp_code_intra,
              c.other_format ? compute_cbp_code_inter_other_format : compute_cbp_code_inter};
    TestBuffer t;
    SyntaxElementData se{};
    se.value1 = c.cbp;
    writeCodedBlockPattern_CAVLC(&mb, &se, &t.bs);
    EXPECT_EQ(t.bits(), expected_ue(c.code_num)) << c.mb_type << " " << c.cbp;
  }
}

// The plain mapping ends at 15, so 16 is already refused, and a negative pattern is refused as
// well. The message goes to standard output, hence the redirection inside the child process.
TEST(PartitionWritersDeathTest, InvalidCodedBlockPattern) {
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        int code[2];
        compute_cbp_code_inter(16, &code[0], &code[1]);
      },
      ExitedWithCode(255), "cbp\\) not valid: \\(16\\)");
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        int code[2];
        compute_cbp_code_intra_other_format(-1, &code[0], &code[1]);
      },
      ExitedWithCode(255), "cbp\\) not valid: \\(-1\\)");
}

// --- CAVLC residual ---

TEST(CavlcResidual, CoeffTokenCodes) {
  struct Case {
    int table, total, ones;
    std::string bits;
  };
  // Table 3 is a fixed six-bit code: (total - 1) * 4 + ones, so 5 coefficients with 2 trailing
  // ones give 18, or 010010, and 16 with 3 give 63. An empty block takes the otherwise impossible
  // value 3, one coefficient with three trailing ones.
  const Case cases[] = {
      {3, 0, 0, "000011"}, {3, 16, 3, "111111"}, {3, 1, 0, "000000"},
      {3, 1, 1, "000001"}, {3, 5, 2, "010010"},  {0, 1, 1, "01"},
      {0, 0, 0, "1"},      {1, 0, 0, "11"},      {2, 16, 0, "0000000001"},
  };
  for (const Case& c : cases) {
    TestBuffer t;
    SyntaxElementData se{};
    se.value1 = c.total;
    se.value2 = c.ones;
    // The table number goes in through length, which the writer then replaces, so it has to be set
    // again for each element.
    se.length = c.table;
    EXPECT_EQ(writeCoeffToken_CAVLC(&se, &t.bs), static_cast<int>(c.bits.size()));
    EXPECT_EQ(t.bits(), c.bits);
  }
  TestBuffer t;
  SyntaxElementData se{};
  se.value1 = 4;
  se.value2 = 3;
  // The first argument is the chroma format: 1 allows up to 4 DC coefficients and 2 up to 8. Both
  // codes go into one buffer, so the string below also shows that they follow each other without a
  // gap.
  EXPECT_EQ(writeCoeffTokenChromaDC_CAVLC(1, &se, &t.bs), 7);
  se.value1 = 8;
  se.value2 = 0;
  EXPECT_EQ(writeCoeffTokenChromaDC_CAVLC(2, &se, &t.bs), 13);
  EXPECT_EQ(t.bits(),
            "0000000"
            "0000000000111");
}

TEST(CavlcResidualDeathTest, ImpossibleEntriesEndTheRun) {
  struct Case {
    std::function<void()> write;
    const char* message;
  };
  // Returns a closure that holds copies of its arguments and creates the buffer when called, so
  // that all the work happens inside the death test's child process.
  auto call = [](auto fn, int v1, int v2, int length) {
    return [=]() {
      TestBuffer t;
      SyntaxElementData se{};
      se.value1 = v1;
      se.value2 = v2;
      se.length = length;
      fn(&se, &t.bs);
    };
  };
  // The writers are templates and cannot be passed to a generic parameter by name; these lambdas
  // fix their argument types.
  auto token = [](SyntaxElementData* s, Bitstream* b) { writeCoeffToken_CAVLC(s, b); };
  auto dc420 = [](SyntaxElementData* s, Bitstream* b) { writeCoeffTokenChromaDC_CAVLC(1, s, b); };
  auto dc400 = [](SyntaxElementData* s, Bitstream* b) { writeCoeffTokenChromaDC_CAVLC(0, s, b); };
  auto zeros4x4 = [](SyntaxElementData* s, Bitstream* b) { writeTotalZeros_CAVLC(s, b); };
  auto zeros422 = [](SyntaxElementData* s, Bitstream* b) {
    writeTotalZerosChromaDC_CAVLC(2, s, b);
  };
  auto run = [](SyntaxElementData* s, Bitstream* b) { writeRunBefore_CAVLC(s, b); };
  // Each entry breaks one limit. Tokens fail on more trailing ones than coefficients, more than 3
  // ones, more than 16 coefficients, or a fifth table. For total zeros, length is the coefficient
  // count minus one: row 14 means 15 coefficients, which leaves room for one zero, not two, and a
  // full block has no row 15. For runs, row 0 means one zero left, so a run of 2 is impossible.
  const std::vector<Case> cases = {
      {call(token, 1, 2, 0), "not valid: vlc=0 \\(1, 2\\)"},
      {call(token, 17, 0, 1), "not valid: vlc=1 \\(17, 0\\)"},
      {call(token, 1, 2, 3), "not valid: vlc=3 \\(1, 2\\)"},
      {call(token, 2, 4, 3), "not valid: vlc=3 \\(2, 4\\)"},
      {call(token, 2, 1, 4), "not valid: vlc=4 \\(2, 1\\)"},
      {call(dc420, 5, 0, 0), "\\(numcoeff,trailingones\\) not valid: \\(5, 0\\)"},
      {call(dc400, 1, 1, 0), "\\(numcoeff,trailingones\\) not valid: \\(1, 1\\)"},
      {call(zeros4x4, 16, 0, 0), "\\(TotalZeros\\) not valid: \\(16\\)"},
      {call(zeros4x4, 2, 0, 14), "\\(TotalZeros\\) not valid: \\(2\\)"},
      {call(zeros4x4, 0, 0, 15), "\\(TotalZeros\\) not valid: \\(0\\)"},
      {call(zeros422, 7, 0, 1), "\\(TotalZeros\\) not valid: \\(7\\)"},
      {call(run, 2, 0, 0), "\\(run\\) not valid: \\(2\\)"},
      {call(run, 15, 0, 6), "\\(run\\) not valid: \\(15\\)"},
      {call(run, 0, 0, 7), "\\(run\\) not valid: \\(0\\)"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          stdout_to_stderr();
          c.write();
        },
        ExitedWithCode(255), c.message);
  }
}

// Level decoding as the standard defines it, for checking the written codes.
struct DecodedLevel {
  // 64 bits are needed since the code is about twice the magnitude: INT_MAX maps to 2^32 - 4.
  int64_t level;
  int length;
};
DecodedLevel decode_level(const std::string& bits, int suffix_length) {
  int prefix = 0;
  while (bits[prefix] == '0') ++prefix;
  // The suffix usually has suffix_length bits. There are two exceptions: prefix 14 with suffix
  // length 0 carries 4 bits, and prefixes from 15 up carry prefix - 3.
  int suffix_size = suffix_length;
  if (prefix == 14 && suffix_length == 0) suffix_size = 4;
  if (prefix >= 15) suffix_size = prefix - 3;
  int64_t suffix = 0;
  for (int k = 0; k < suffix_size; ++k) suffix = suffix * 2 + (bits[prefix + 1 + k] - '0');
  // With suffix length 0, level 16 is prefix 15 and twelve zero bits: 15 + 0, plus the 15 added
  // below, is 30, and (30 + 2) / 2 is 16.
  int64_t code = (int64_t{std::min(15, prefix)} << suffix_length) + suffix;
  if (prefix >= 15 && suffix_length == 0) code += 15;
  // Each longer prefix starts where the previous one ends. Prefix 15 covers 4096 codes, so prefix
  // 16 adds 8192 - 4096 = 4096; without the subtraction the ranges would leave a gap.
  if (prefix >= 16) code += (int64_t{1} << (prefix - 3)) - 4096;
  // Even codes are positive and odd ones negative: 0 is 1, 1 is -1, 2 is 2. Level 0 has no code.
  const int64_t level = (code % 2 == 0) ? (code + 2) >> 1 : (-code - 1) >> 1;
  return {level, prefix + 1 + suffix_size};
}

// Suffix length 0 has a writer of its own, so n selects the function as well as the argument. type
// is 1 so that a successful write shows in write_flag.
int write_level(int n, int level, int profile, TestBuffer* t) {
  SyntaxElementData se{};
  se.type = 1;
  se.value1 = level;
  const int result = n == 0 ? writeLevelVlc0_CAVLC(&se, &t->bs, profile)
                            : writeLevelVlcN_CAVLC(&se, n, &t->bs, profile);
  // This holds for refused levels too: LEVEL_CODE_REFUSED is left in se.length, not just returned.
  EXPECT_EQ(result, se.length);
  return result;
}

// Code lengths around the escapes of every suffix length, under a Main and a
// High profile; a refused level writes nothing.
TEST(CavlcLevels, EscapeBoundaries) {
  struct Case {
    int n, level, length_main, length_high;
  };
  const int R = LEVEL_CODE_REFUSED;
  // For n of 1 or more, the short codes reach a magnitude of 15 << (n - 1) with 15 + n bits. Above
  // that comes the 28-bit escape, good for another 2048: for n = 6 the limits are 480 and 2528.
  // With n = 0, levels 8 to 15 take the 19-bit form first. Beyond the 28-bit escape Main refuses,
  // while High adds two bits per further prefix.
  const Case cases[] = {
      {0, 1, 1, 1},      {0, -1, 2, 2},     {0, 7, 13, 13},   {0, -7, 14, 14},   {0, 8, 19, 19},
      {0, -15, 19, 19},  {0, 16, 28, 28},   {0, -16, 28, 28}, {0, 2063, 28, 28}, {0, -2063, 28, 28},
      {0, 2064, R, 30},  {0, -2064, R, 30}, {0, 6159, R, 30}, {0, 6160, R, 32},  {0, 14351, R, 32},
      {0, 14352, R, 34}, {1, 15, 16, 16},   {1, -15, 16, 16}, {1, 16, 28, 28},   {1, 2063, 28, 28},
      {1, 2064, R, 30},  {2, 30, 17, 17},   {2, 31, 28, 28},  {2, 2078, 28, 28}, {2, 2079, R, 30},
      {3, 60, 18, 18},   {3, 61, 28, 28},   {4, 120, 19, 19}, {4, 121, 28, 28},  {5, 240, 20, 20},
      {5, 241, 28, 28},  {6, 480, 21, 21},  {6, 481, 28, 28}, {6, 2528, 28, 28}, {6, -2528, 28, 28},
      {6, 2529, R, 30},  {6, 1, 7, 7},      {6, -1, 7, 7},
  };
  for (const Case& c : cases) {
    for (int profile : {77, 100}) {
      TestBuffer t;
      const int expected = profile == 77 ? c.length_main : c.length_high;
      EXPECT_EQ(write_level(c.n, c.level, profile, &t), expected)
          << "n " << c.n << " level " << c.level << " profile " << profile;
      // A refusal has to leave the stream and write_flag as they were, so that a caller can still
      // write something else in its place.
      if (expected == R) {
        EXPECT_EQ(t.bits(), "");
        EXPECT_EQ(t.bs.write_flag, 0);
      } else {
        const DecodedLevel d = decode_level(t.bits(), c.n);
        EXPECT_EQ(d.level, c.level) << "n " << c.n;
        EXPECT_EQ(d.length, expected) << "n " << c.n;
      }
    }
  }
  TestBuffer t;
  // Profile 44 is below 77 in number but allows the longer prefixes, so the choice cannot rest on
  // a simple threshold.
  EXPECT_EQ(write_level(0, 2064, 44, &t), 30);
}

// Every level that a profile can code decodes back to itself; a Main-profile
// level is refused exactly when it needs level_prefix 16 or more.
TEST(CavlcLevels, RoundTrip) {
  // Dense up to 5000, which takes in the escape limits of each suffix length, then sparse, then
  // the top of int. INT_MIN is left out because its magnitude does not fit in an int.
  std::vector<int> levels;
  for (int v = 1; v <= 5000; ++v) levels.push_back(v);
  for (int v = 5000; v < 2000000; v += 997) levels.push_back(v);
  for (int v : {INT_MAX - 1, INT_MAX}) levels.push_back(v);
  for (int n = 0; n <= 6; ++n) {
    for (int magnitude : levels) {
      for (int level : {magnitude, -magnitude}) {
        // INT_MAX needs a prefix of 35, the one bit and 32 suffix bits, 68 in all, so 16 bytes
        // leave enough room.
        TestBuffer high(16);
        const int length = write_level(n, level, 100, &high);
        const DecodedLevel d = decode_level(high.bits(), n);
        ASSERT_EQ(d.level, level) << "n " << n;
        ASSERT_EQ(d.length, length) << "n " << n;
        TestBuffer main(16);
        const int main_length = write_level(n, level, 77, &main);
        // The prefix is counted from the High-profile bits, because a refused Main level has no
        // bits to look at.
        int prefix = 0;
        while (high.bits()[prefix] == '0') ++prefix;
        ASSERT_EQ(main_length, prefix > 15 ? LEVEL_CODE_REFUSED : length) << "n " << n;
      }
    }
  }
}

TEST(LevelRunPricing, CodeLengths) {
  struct Case {
    bool chroma_dc;
    int level, run, length, info;
  };
  // The sign does not change the length but sets the lowest bit of info: level 1 with run 0 gives
  // 3 and 0, level -1 gives 3 and 1. The same pair can cost less for chroma DC: level 2 without a
  // run takes 5 bits there.
  const Case cases[] = {
      {false, 1, 0, 3, 0},    {false, -1, 0, 3, 1},    {false, 1, 9, 9, 12},
      {false, 4, 0, 9, 14},   {false, 2, 2, 9, 4},     {false, 5, 0, 11, 0},
      {false, 1, 10, 11, 20}, {false, -2, 15, 13, 31}, {false, 5000, 0, 33, 94336},
      {true, 1, 0, 3, 0},     {true, 1, 1, 5, 2},      {true, 2, 0, 5, 0},
      {true, 3, 0, 7, 0},     {true, 1, 2, 7, 4},      {true, -1, 3, 7, 7},
  };
  for (const Case& c : cases) {
    int length = 0, info = 0;
    if (c.chroma_dc)
      compute_level_run_code_chroma_dc(c.level, c.run, &length, &info);
    else
      compute_level_run_code_4x4(c.level, c.run, &length, &info);
    EXPECT_EQ(length, c.length) << c.level << " " << c.run;
    EXPECT_EQ(info, c.info) << c.level << " " << c.run;
  }
  // Level 0 costs one bit and leaves info untouched, so the 77 must survive both calls.
  int length = 0, info = 77;
  compute_level_run_code_4x4(0, 3, &length, &info);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(info, 77);
  compute_level_run_code_chroma_dc(0, 1, &length, &info);
  EXPECT_EQ(info, 77);
}

// --- Other operations ---

struct FakeVp {
  // slice_type picks the stuffing counter in the alignment test, and nonzero_counts is indexed by
  // macroblock, row and column.
  int16_t slice_type;
  int colour_format;
  int*** nonzero_counts;
  int chroma_blocks8x8;
};

TEST(Alignment, OneBitsAndStuffingCount) {
  TestBuffer t;
  int64_t stuffing[5] = {0, 0, 0, 0, 0};
  FakeVp vp{2, 1, nullptr, 2};
  // Five bits leave three free, so the alignment adds 111, returns 3 and adds 3 to stuffing[2],
  // the entry for slice_type 2. On an aligned stream it adds nothing, not a whole byte.
  write_bits_element(5, "x", 0x15, &t.bs);
  EXPECT_EQ(align_bitstream_with_one_bits(&vp, &t.bs, stuffing), 3);
  EXPECT_EQ(t.bits(), "10101111");
  EXPECT_EQ(t.bs.byte_pos, 1);
  EXPECT_EQ(t.bs.free_bits, 8);
  EXPECT_EQ(stuffing[2], 3);
  EXPECT_EQ(align_bitstream_with_one_bits(&vp, &t.bs, stuffing), 0);
  EXPECT_EQ(t.bits(), "10101111");
  EXPECT_EQ(stuffing[2], 3);
  write_flag_element("x", 0, &t.bs);
  // A plain 0 may stand in place of the record, and the count then goes to entry 0.
  EXPECT_EQ(align_bitstream_with_one_bits(0, &t.bs, stuffing), 7);
  EXPECT_EQ(t.bits(),
            "10101111"
            "01111111");
  EXPECT_EQ(stuffing[0], 7);
}

TEST(NonzeroCounts, ClearsOneMacroblock) {
  // The seventh column and the two neighbouring macroblocks are guards: they are filled with 7 and
  // must keep it when macroblock 1 is cleared.
  int cells[3][4][6 + 1];
  int* rows[3][4];
  int** mbs[3];
  for (int mb = 0; mb < 3; ++mb) {
    for (int r = 0; r < 4; ++r) {
      rows[mb][r] = cells[mb][r];
      for (int c = 0; c < 7; ++c) cells[mb][r][c] = 7;
    }
    mbs[mb] = rows[mb];
  }
  FakeVp vp{2, 1, mbs, 2};
  clear_mb_nonzero_coeff_counts(&vp, 1);
  for (int mb = 0; mb < 3; ++mb)
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 7; ++c)
        EXPECT_EQ(cells[mb][r][c], (mb == 1 && c < 6) ? 0 : 7) << mb << " " << r << " " << c;
}

// These messages are matched without redirecting standard output, since they go to standard error.
// The empty macroblock is enough because both functions end the process.
TEST(PsipDeathTest, CavlcHasNoPsipSyntax) {
  TestBuffer t;
  SyntaxElementData se{};
  FakeMb mb{};
  EXPECT_EXIT(unsupported_psip_flag_CAVLC(&mb, &se, &t.bs), ExitedWithCode(255),
              "psip flag of depth prediction needs CABAC");
  EXPECT_EXIT(unsupported_psip_value_CAVLC(&mb, &se, &t.bs), ExitedWithCode(255),
              "psip value of depth prediction needs CABAC");
}

// --- Cross-check with an independent decoder ---
//
// All-intra CAVLC streams (Intra 16x16 and Intra 4x4 macroblocks with random
// residuals) are written with these writers and decoded by ffmpeg, which must
// report no error and give every picture. The residual contents are chosen so
// that every coeff_token, total_zeros and run_before code is used.

struct Coverage {
  int coeff_token[4][4][17] = {};     // [nC class][TrailingOnes][TotalCoeff]
  int chroma_dc_token[2][4][9] = {};  // [4:2:0, 4:2:2]
  // The first index is the coefficient count minus one, the second the number of zeros.
  int total_zeros[15][16] = {};
  // Indexed by chroma format minus one, then like total_zeros.
  int total_zeros_dc[2][7][8] = {};
  // The first index is zeros left minus one, capped at 6; the second is the run.
  int run_before[7][15] = {};
  int long_escapes = 0;  // levels with level_prefix > 15
};

// Produces random but valid streams: the choices come from the shared generator, each residual
// code used is counted in the shared Coverage, and coefficient counts are kept because later
// blocks choose their tables by them. It owns neither pointer, so both must outlive it.
class StreamWriter {
 public:
  StreamWriter(int chroma_format, int profile, std::mt19937* rng, Coverage* cov)
      : chroma_format_(chroma_format), profile_(profile), rng_(rng), cov_(cov) {}

  // Three by two macroblocks are enough to meet blocks with no neighbour, just a left one, just an
  // upper one, and both.
  static constexpr int kWidthMbs = 3, kHeightMbs = 2;

  // The parameter sets come first because the slices refer to them. Type 5 makes each picture an
  // IDR picture, decodable without the others.
  std::vector<uint8_t> stream(int frames) {
    std::vector<uint8_t> out;
    nal(&out, 7, [&](Bitstream* b) { sps(b); });
    nal(&out, 8, [&](Bitstream* b) { pps(b); });
    for (int f = 0; f < frames; ++f) nal(&out, 5, [&](Bitstream* b) { slice(b, f); });
    return out;
  }

 private:
  int chroma_format_, profile_;
  std::mt19937* rng_;
  Coverage* cov_;
  // Not cleared between pictures: a block reads its left and upper neighbours, and those have been
  // written earlier in the same picture.
  int luma_counts_[kHeightMbs * 4][kWidthMbs * 4];
  // Sized for 4:2:2, which has four rows of chroma blocks per macroblock; 4:2:0 uses two rows of
  // each, so the lower half stays unused.
  int chroma_counts_[2][kHeightMbs * 4][kWidthMbs * 2];

  // Gives 0 to n - 1, so n must be above zero.
  int rand(int n) { return static_cast<int>((*rng_)() % static_cast<unsigned>(n)); }

  void nal(std::vector<uint8_t>* out, int type, const std::function<void(Bitstream*)>& body) {
    // The writer ends the process when a buffer is full, so this one is far larger than the small
    // pictures need.
    TestBuffer rbsp(1 << 20);
    body(&rbsp.bs);
    write_flag_element("rbsp_stop_one_bit", 1, &rbsp.bs);
    // The copy loop below takes complete bytes only, so the last one has to be filled up.
    // free_bits is 8 on a boundary, where no padding is due.
    if (rbsp.bs.free_bits != 8) write_bits_element(rbsp.bs.free_bits, "align", 0, &rbsp.bs);
    for (uint8_t b : {0, 0, 0, 1}) out->push_back(b);
    out->push_back(static_cast<uint8_t>(0x60 | type));
    int zero_run = 0;
    for (int i = 0; i < rbsp.bs.byte_pos; ++i) {
      const uint8_t b = rbsp.data[i];
      // Two zeros followed by a byte of 0 to 3 could be taken for a start code, so a 3 goes in
      // between: 00 00 01 becomes 00 00 03 01. The run restarts there, and the byte itself is
      // counted again below.
      if (zero_run == 2 && b <= 3) {
        out->push_back(3);
        zero_run = 0;
      }
      out->push_back(b);
      zero_run = b == 0 ? zero_run + 1 : 0;
    }
  }

  void sps(Bitstream* b) {
    write_bits_element(8, "profile_idc", profile_, b);
    write_bits_element(8, "constraint_flags", 0, b);
    write_bits_element(8, "level_idc", 40, b);
    write_ue_element("seq_parameter_set_id", 0, b);
    // Lower profiles have no such fields and imply 4:2:0, so a writer for profile 66 must be built
    // with chroma format 1.
    if (profile_ >= 100) {
      write_ue_element("chroma_format_idc", chroma_format_, b);
      write_ue_element("bit_depth_luma_minus8", 0, b);
      write_ue_element("bit_depth_chroma_minus8", 0, b);
      write_flag_element("qpprime_y_zero_transform_bypass_flag", 0, b);
      write_flag_element("seq_scaling_matrix_present_flag", 0, b);
    }
    // Gives frame_num four bits, the width that slice() writes; the two have to change together.
    write_ue_element("log2_max_frame_num_minus4", 0, b);
    // With type 2 the output order is the decoding order, and the slice header needs no picture
    // order fields.
    write_ue_element("pic_order_cnt_type", 2, b);
    write_ue_element("max_num_ref_frames", 0, b);
    write_flag_element("gaps_in_frame_num_value_allowed_flag", 0, b);
    write_ue_element("pic_width_in_mbs_minus1", kWidthMbs - 1, b);
    write_ue_element("pic_height_in_map_units_minus1", kHeightMbs - 1, b);
    write_flag_element("frame_mbs_only_flag", 1, b);
    write_flag_element("direct_8x8_inference_flag", 1, b);
    write_flag_element("frame_cropping_flag", 0, b);
    write_flag_element("vui_parameters_present_flag", 0, b);
  }

  void pps(Bitstream* b) {
    write_ue_element("pic_parameter_set_id", 0, b);
    write_ue_element("seq_parameter_set_id", 0, b);
    // Zero selects CAVLC, the coding that the residual writers produce.
    write_flag_element("entropy_coding_mode_flag", 0, b);
    write_flag_element("bottom_field_pic_order_in_frame_present_flag", 0, b);
    write_ue_element("num_slice_groups_minus1", 0, b);
    write_ue_element("num_ref_idx_l0_default_active_minus1", 0, b);
    write_ue_element("num_ref_idx_l1_default_active_minus1", 0, b);
    write_flag_element("weighted_pred_flag", 0, b);
    write_bits_element(2, "weighted_bipred_idc", 0, b);
    write_se_element("pic_init_qp_minus26", 0, b);
    write_se_element("pic_init_qs_minus26", 0, b);
    write_se_element("chroma_qp_index_offset", 0, b);
    // Since this is 1, each slice header must contain disable_deblocking_filter_idc, which slice()
    // writes last.
    write_flag_element("deblocking_filter_control_present_flag", 1, b);
    write_flag_element("constrained_intra_pred_flag", 0, b);
    write_flag_element("redundant_pic_cnt_present_flag", 0, b);
  }

  void slice(Bitstream* b, int frame) {
    write_ue_element("first_mb_in_slice", 0, b);
    write_ue_element("slice_type", 7, b);
    write_ue_element("pic_parameter_set_id", 0, b);
    write_bits_element(4, "frame_num", 0, b);
    // Two IDR pictures in a row must have different ids, so the value alternates between 0 and 1.
    write_ue_element("idr_pic_id", frame & 1, b);
    write_flag_element("no_output_of_prior_pics_flag", 0, b);
    write_flag_element("long_term_reference_flag", 0, b);
    write_se_element("slice_qp_delta", 0, b);
    write_ue_element("disable_deblocking_filter_idc", 1, b);
    for (int y = 0; y < kHeightMbs; ++y)
      for (int x = 0; x < kWidthMbs; ++x) macroblock(b, x, y);
  }

  // nC of a 4x4 block from its left and upper neighbours in a count grid.
  template <int H, int W>
  static int predicted_nc(const int (&grid)[H][W], int bx, int by) {
    const bool a = bx > 0, up = by > 0;
    // The mean is rounded up: counts of 3 and 4 predict 4. With a single neighbour its count is
    // used as it is.
    if (a && up) return (grid[by][bx - 1] + grid[by - 1][bx] + 1) >> 1;
    if (a) return grid[by][bx - 1];
    if (up) return grid[by - 1][bx];
    return 0;
  }

  std::vector<int> coefficients(int count) {
    std::vector<int> c(count, 0);
    const int density = rand(3);
    // Sparse, medium and dense blocks are equally likely, and the total can reach count, so empty
    // and full blocks both occur.
    const int total = density == 0 ? rand(4) : density == 1 ? rand(count / 2 + 1) : rand(count + 1);
    std::vector<int> order(count);
    for (int i = 0; i < count; ++i) order[i] = i;
    const int arrangement = rand(4);
    if (arrangement == 0) {  // both ends first: long runs of zeros
      // For 16 positions the order is 0, 15, 1, 14 and so on. Two coefficients then lie at 0 and
      // 15 with a run of 14 between them, the longest there is.
      for (int i = 0; i < count; ++i) order[i] = (i % 2) ? count - 1 - i / 2 : i / 2;
    } else if (arrangement == 1) {  // packed at the start: few zeros
      // Each swap trades one of the last chosen positions for one of the first free ones. With a
      // total of 5 and one gap, the coefficients sit at 0 to 3 and 5. The minimum keeps both
      // indices within the chosen and the free part.
      const int gaps = std::min({rand(3), count - total, total});
      for (int j = 0; j < gaps; ++j) std::swap(order[total - 1 - j], order[total + j]);
    } else {
      std::shuffle(order.begin(), order.end(), *rng_);
    }
    // Below profile 100 the longer escapes are refused, and 2063 is the largest level that the
    // shortest suffix lengths can still code.
    const int max_level = profile_ >= 100 ? 30000 : 2063;
    for (int k = 0; k < total; ++k) {
      const int r = rand(100);
      // Nearly half are of magnitude 1, which yields trailing ones; the wider ranges push the
      // suffix length up and reach the escapes. The last one ends exactly at max_level.
      int magnitude = r < 45   ? 1
                      : r < 70 ? 2 + rand(2)
                      : r < 88 ? 4 + rand(37)
                      : r < 96 ? 41 + rand(560)
                               : 601 + rand(max_level - 600);
      c[order[k]] = rand(2) ? magnitude : -magnitude;
    }
    return c;
  }

  // One residual block; nc is the predicted count, or -1 / -2 for chroma DC.
  int residual_block(Bitstream* b, const std::vector<int>& c, int nc) {
    const int max_coeff = static_cast<int>(c.size());
    std::vector<int> pos;
    for (int i = 0; i < max_coeff; ++i)
      if (c[i] != 0) pos.push_back(i);
    const int total = static_cast<int>(pos.size());
    int ones = 0;
    // Counts from the highest position down and stops at three or at the first other magnitude;
    // the ones beyond that are coded as ordinary levels.
    for (int k = total - 1; k >= 0 && ones < 3 && std::abs(c[pos[k]]) == 1; --k) ++ones;

    SyntaxElementData se{};
    se.type = 1;
    se.value1 = total;
    se.value2 = ones;
    if (nc < 0) {
      writeCoeffTokenChromaDC_CAVLC(chroma_format_, &se, b);
      ++cov_->chroma_dc_token[chroma_format_ - 1][ones][total];
    } else {
      // The predicted count selects the table: 0 and 1, 2 and 3, 4 to 7, and 8 or more, the last
      // being the fixed-length one.
      const int table = nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
      se.length = table;
      writeCoeffToken_CAVLC(&se, b);
      ++cov_->coeff_token[table][ones][total];
    }
    // An empty block consists of its token alone.
    if (total == 0) return 0;

    for (int k = 0; k < ones; ++k) {
      // Trailing ones need a sign bit only, set for negative ones, with the highest position
      // first.
      se.value1 = c[pos[total - 1 - k]] < 0;
      writeFlag_CAVLC(&se, b);
    }
    int suffix_length = (total > 10 && ones < 3) ? 1 : 0;
    for (int k = ones; k < total; ++k) {
      const int level = c[pos[total - 1 - k]];
      // With fewer than three trailing ones, the next level cannot be 1 or -1, or it would have
      // been counted among them. Its magnitude is therefore sent one smaller: 2 as 1, -3 as -2.
      se.value1 = (k == ones && ones < 3) ? (level > 0 ? level - 1 : level + 1) : level;
      const int length = suffix_length == 0 ? writeLevelVlc0_CAVLC(&se, b, profile_)
                                            : writeLevelVlcN_CAVLC(&se, suffix_length, b, profile_);
      EXPECT_NE(length, LEVEL_CODE_REFUSED);
      // Prefix 15 ends at 15 + 1 + 12 = 28 bits, so anything longer used a higher prefix.
      if (length > 28 && length != LEVEL_CODE_REFUSED) ++cov_->long_escapes;
      if (suffix_length == 0) suffix_length = 1;
      // Compares the real level, not the reduced one. After a first level of 4, the suffix length
      // goes from 0 to 1 and, as 4 is above 3, on to 2. A decoder repeats these steps, so any
      // difference would garble the levels that follow.
      if (std::abs(level) > (3 << (suffix_length - 1)) && suffix_length < 6) ++suffix_length;
    }

    // The zeros below the highest coefficient: two coefficients, the upper at 15, leave 14. A full
    // block can have none, so the element is left out.
    int zeros_left = pos[total - 1] + 1 - total;
    if (total < max_coeff) {
      se.value1 = zeros_left;
      se.length = total - 1;
      if (nc < 0) {
        writeTotalZerosChromaDC_CAVLC(chroma_format_, &se, b);
        ++cov_->total_zeros_dc[chroma_format_ - 1][total - 1][zeros_left];
      } else {
        writeTotalZeros_CAVLC(&se, b);
        ++cov_->total_zeros[total - 1][zeros_left];
      }
    }
    // Stops once no zeros are left, and gives the lowest coefficient no code, because its run is
    // whatever remains.
    for (int k = total - 1; k > 0 && zeros_left > 0; --k) {
      const int run = pos[k] - pos[k - 1] - 1;
      // From seven zeros upwards all counts share the last row.
      const int row = std::min(zeros_left - 1, 6);
      se.value1 = run;
      se.length = row;
      writeRunBefore_CAVLC(&se, b);
      ++cov_->run_before[row][run];
      zeros_left -= run;
    }
    return total;
  }

  void macroblock(Bitstream* b, int mbx, int mby) {
    SyntaxElementData se{};
    se.type = 1;
    const bool intra16 = rand(2) == 0;
    int cbp_luma, cbp_chroma;
    if (intra16) {
      cbp_luma = rand(2) ? 15 : 0;
      cbp_chroma = rand(3);
      // For Intra 16x16 the type itself carries the coded block pattern: chroma 2 with luma gives
      // 1 + 2 + 8 + 12 = 23. That is why luma is all or nothing here, and why no separate pattern
      // is written below.
      se.value1 = 1 + 2 + 4 * cbp_chroma + (cbp_luma ? 12 : 0);  // DC prediction
      writeUe_CAVLC(&se, b);
    } else {
      se.value1 = 0;
      writeUe_CAVLC(&se, b);
      for (int k = 0; k < 16; ++k) {
        se.value1 = -1;  // the predicted mode, DC throughout
        writeIntraNxNPredMode_CAVLC(&se, b);
      }
      // The low four bits are one per 8x8 luma block, and the upper part is 0 to 2 for chroma.
      const int cbp = rand(48);
      cbp_luma = cbp & 15;
      cbp_chroma = cbp >> 4;
    }
    se.value1 = 0;
    writeUe_CAVLC(&se, b);  // intra_chroma_pred_mode: DC
    if (!intra16) {
      FakeMb mb{9, compute_cbp_code_intra_other_format, compute_cbp_code_inter_other_format};
      se.value1 = cbp_luma | (cbp_chroma << 4);
      writeCodedBlockPattern_CAVLC(&mb, &se, b);
    }
    if (intra16 || cbp_luma || cbp_chroma) {
      // The deltas add up over a slice. Six macroblocks move the quantiser by at most 18 from its
      // start at 26, which stays within the legal 0 to 51.
      se.value1 = rand(7) - 3;
      writeSe_CAVLC(&se, b);  // mb_qp_delta
    }
    // The luma DC block uses the prediction of the first 4x4 block, and its count is dropped: the
    // grid takes the counts from the loop below.
    if (intra16) residual_block(b, coefficients(16), predicted_nc(luma_counts_, mbx * 4, mby * 4));
    for (int blk = 0; blk < 16; ++blk) {
      // Blocks run in 8x8 groups, not in rows: block 6 lies in column 2, row 1. This order also
      // ensures that the left and upper neighbours are already counted.
      const int bx = mbx * 4 + (blk & 1) + ((blk >> 2) & 1) * 2;
      const int by = mby * 4 + ((blk >> 1) & 1) + (blk >> 3) * 2;
      int total = 0;
      if (cbp_luma & (1 << (blk >> 2)))
        total =
            residual_block(b, coefficients(intra16 ? 15 : 16), predicted_nc(luma_counts_, bx, by));
      // A block that is not coded stores 0, because its neighbours read the cell all the same.
      luma_counts_[by][bx] = total;
    }
    const int blocks = chroma_format_ == 1 ? 4 : 8;
    // DC is sent for 1 and 2, AC for 2 alone. Both components' DC blocks precede all the AC
    // blocks, and each has one coefficient per 4x4 block.
    if (cbp_chroma & 3)
      for (int comp = 0; comp < 2; ++comp) residual_block(b, coefficients(blocks), -1);
    for (int comp = 0; comp < 2; ++comp)
      for (int blk = 0; blk < blocks; ++blk) {
        const int bx = mbx * 2 + (blk & 1);
        const int by = mby * (blocks / 2) + (blk >> 1);
        int total = 0;
        if (cbp_chroma & 2)
          total = residual_block(b, coefficients(15), predicted_nc(chroma_counts_[comp], bx, by));
        chroma_counts_[comp][by][bx] = total;
      }
  }
};

// Writes the stream, decodes it with ffmpeg; returns ffmpeg's error output
// and the size of the decoded pictures.
std::string decode_with_ffmpeg(const std::vector<uint8_t>& stream, const char* pix_fmt,
                               size_t* decoded_bytes) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // files.
  const std::string base = ::testing::TempDir() + "vlc_cross_check_" + std::to_string(getpid());
  {
    // The inner scope closes the file, so that all the bytes are on disk before ffmpeg opens it.
    std::ofstream out(base + ".264", std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), stream.size());
  }
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i " + base +
                          ".264 -f rawvideo -pix_fmt " + pix_fmt + " -y " + base + ".yuv 2>" +
                          base + ".log";
  const int rc = std::system(cmd.c_str());
  std::string log = zartest::read_text(base + ".log");
  // An exit status without a message would otherwise look like success, since the caller just
  // checks that the text is empty.
  if (rc != 0) log += "ffmpeg exit status " + std::to_string(rc);
  *decoded_bytes = zartest::read_text(base + ".yuv").size();
  for (const char* ext : {".264", ".yuv", ".log"}) std::remove((base + ext).c_str());
  return log;
}

TEST(FfmpegCrossCheck, AllCavlcCodesDecode) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
  Coverage cov;
  // A fixed seed repeats the same random choices on each run. Both streams draw from this
  // generator, so a change to the number of draws or frames alters what is covered.
  std::mt19937 rng(20240601);
  const int frames = 150;
  struct Run {
    int chroma_format, profile;
    const char* pix_fmt;
    size_t frame_bytes;
  };
  // Six macroblocks make 1536 luma samples, so a picture takes 2304 bytes in 4:2:0 and 3072 in
  // 4:2:2.
  const size_t luma = 16 * 16 * StreamWriter::kWidthMbs * StreamWriter::kHeightMbs;
  // The two runs add to one Coverage: each fills its own half of the chroma DC tables, and only
  // profile 122 can give the long escapes.
  for (const Run& run : {Run{1, 66, "yuv420p", luma * 3 / 2}, Run{2, 122, "yuv422p", luma * 2}}) {
    StreamWriter writer(run.chroma_format, run.profile, &rng, &cov);
    size_t decoded = 0;
    const std::string errors = decode_with_ffmpeg(writer.stream(frames), run.pix_fmt, &decoded);
    EXPECT_TRUE(errors.empty()) << "profile " << run.profile << ": " << errors.substr(0, 400);
    // The size check catches pictures that were dropped without an error message.
    EXPECT_EQ(decoded, run.frame_bytes * frames) << "profile " << run.profile;
  }

  int missing = 0;
  // The total starts at ones, as a block cannot have more trailing ones than coefficients; the
  // combinations below that have no code.
  for (int t = 0; t < 4; ++t)
    for (int ones = 0; ones < 4; ++ones)
      for (int total = ones; total <= 16; ++total)
        if (!cov.coeff_token[t][ones][total]) {
          ++missing;
          ADD_FAILURE() << "coeff_token class " << t << " (" << total << ", " << ones << ")";
        }
  for (int f = 0; f < 2; ++f)
    for (int ones = 0; ones < 4; ++ones)
      for (int total = ones; total <= 4 * (f + 1); ++total)
        if (!cov.chroma_dc_token[f][ones][total]) {
          ++missing;
          ADD_FAILURE() << "chroma DC coeff_token " << f << " (" << total << ", " << ones << ")";
        }
  // Row r stands for r + 1 coefficients, which leave at most 15 - r zeros in a block of 16.
  for (int r = 0; r < 15; ++r)
    for (int z = 0; z < 16 - r; ++z)
      if (!cov.total_zeros[r][z]) {
        ++missing;
        ADD_FAILURE() << "total_zeros " << r << " " << z;
      }
  for (int f = 0; f < 2; ++f)
    for (int r = 0; r < 4 * (f + 1) - 1; ++r)
      for (int z = 0; z < 4 * (f + 1) - r; ++z)
        if (!cov.total_zeros_dc[f][r][z]) {
          ++missing;
          ADD_FAILURE() << "chroma DC total_zeros " << f << " " << r << " " << z;
        }
  // Row r below 6 means r + 1 zeros left, so runs of 0 to r + 1 exist; the last row goes up to 14.
  for (int r = 0; r < 7; ++r)
    for (int run = 0; run < (r < 6 ? r + 2 : 15); ++run)
      if (!cov.run_before[r][run]) {
        ++missing;
        ADD_FAILURE() << "run_before " << r << " " << run;
      }
  EXPECT_EQ(missing, 0);
  EXPECT_GT(cov.long_escapes, 0);
}

}  // namespace
