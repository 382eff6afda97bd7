// Scaling-matrix file reader, list completion and the per-picture scales.
#include "q_matrix.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "global.h"
#include "quant_common.h"
#include "test_util.h"

namespace {

using ::testing::ExitedWithCode;

// Shared fixture data for the whole suite. The video parameters hold raw pointers to the sibling
// members, so an instance has to stay where it was built; the unique_ptr members and the declared
// destructor already rule out copying and moving it.
struct QuantEnv {
  std::unique_ptr<InputParams> inp = std::make_unique<InputParams>();
  std::unique_ptr<VideoParams> vid = std::make_unique<VideoParams>();
  QuantTables quant{};
  ScalingMatrices qs{};
  SeqParamSet sps{};
  PicParamSet pps{};

  QuantEnv() {
    inp->OutputBitDepthLuma = inp->OutputBitDepthChroma = 8;
    vid->p_Inp = inp.get();
    vid->p_Quant = &quant;
    vid->p_QScale = &qs;
    vid->active_sps = &sps;
    vid->active_pps = &pps;
    // Both chroma format fields start at 4:2:0. The 4:4:4 tests below change only the one in the
    // sequence parameter set.
    vid->colour_format = YUV420;
    sps.chroma_format_idc = YUV420;
    // The found flags are not reached through any member here, so they outlive an environment.
    // Clearing them for each new one stops a list read by an earlier test from counting as
    // present.
    clear_qmatrix_found_flags();
  }
  // Runs also for tests that never allocated the tables, so the release has to accept the zeroed
  // struct that the member initialiser leaves.
  ~QuantEnv() { release_quant_tables(&quant); }
};

// Parses a copy of the text.
void parse(QuantEnv& env, const std::string& text) {
  // The parser takes a writable buffer, hence the copy of the constant text. The terminating zero
  // is appended but not counted in the length passed on.
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  parse_qmatrix_file(env.vid.get(), buf.data(), (int)text.size());
}

using zartest::list_text;

std::string write_temp(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + name;
  // Binary mode keeps line ends exactly as the test wrote them on every platform. The file stays
  // on disk until the caller removes it.
  FILE* f = fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  return path;
}

// Lets a test give the twelve separately named flags as one array. Indices 0 to 5 are the 4x4
// lists and 6 to 11 the 8x8 lists, so flags[7] enables INTER8X8_LUMA.
void set_list_flags(InputParams* p, const int flags[12]) {
  int* f[12] = {
      &p->ScalingListPresentFlag0, &p->ScalingListPresentFlag1,  &p->ScalingListPresentFlag2,
      &p->ScalingListPresentFlag3, &p->ScalingListPresentFlag4,  &p->ScalingListPresentFlag5,
      &p->ScalingListPresentFlag6, &p->ScalingListPresentFlag7,  &p->ScalingListPresentFlag8,
      &p->ScalingListPresentFlag9, &p->ScalingListPresentFlag10, &p->ScalingListPresentFlag11};
  for (int n = 0; n < 12; ++n) *f[n] = flags[n];
}

// ---------------------------------------------------------------------------
// Names and tokens
// ---------------------------------------------------------------------------

TEST(QMatrixNames, TwelveExactNames) {
  for (int n = 0; n < 6; ++n) {
    // Starts at a value that is neither size class, so a lookup that forgets to write its output
    // fails the first check.
    int size_class = -1;
    EXPECT_EQ(find_qmatrix_name(qmatrix_names_4x4[n], &size_class), n);
    EXPECT_EQ(size_class, 0);
    EXPECT_EQ(find_qmatrix_name(qmatrix_names_8x8[n], &size_class), n);
    EXPECT_EQ(size_class, 1);
  }
  EXPECT_STREQ(qmatrix_names_8x8[1], "INTER8X8_LUMA");
  EXPECT_STREQ(qmatrix_names_4x4[5], "INTER4X4_CHROMAV");
  int size_class = 0;
  // Near misses: wrong case, one letter short, a trailing blank and the empty string. The match
  // has to be exact, not by prefix.
  for (const char* bad : {"intra4x4_luma", "INTRA4X4_LUM", "INTRA4X4_LUMA ", ""})
    EXPECT_EQ(find_qmatrix_name(bad, &size_class), -1) << bad;
}

TEST(ListTokens, Separators) {
  struct Case {
    const char* text;
    // Each token is a pointer into the text and is read up to the next zero byte. Blanks and line
    // ends terminate a token, but a comma only starts a new one. So "1,2,3" yields three pointers
    // whose strings overlap, and a number reader stops at the comma by itself. Quotes protect
    // blanks but not commas, and an unclosed quote ends with its line.
    std::vector<std::string> tokens;  // as the number reader or the name lookup sees them
  } cases[] = {
      {"A = 1 2\t3", {"A", "=", "1", "2", "3"}},
      {"A=1", {"A=1"}},
      {"1,2,3", {"1,2,3", "2,3", "3"}},
      {"1, 2 ,3", {"1,", "2", "3"}},
      {"\"A B\" = \"4,5\"", {"A B", "=", "4,5", "5"}},
      {"\"\" x", {"", "x"}},
      {"A = 1 # 2 3\n4", {"A", "=", "1", "4"}},
      {"A = 1#2\r\n3", {"A", "=", "1", "3"}},
      {"A\r\n=\r\n7\r\n", {"A", "=", "7"}},
      {"\"open 1\n2", {"open 1", "2"}},
      {"  \n\t\r\n", {}},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    char* tokens[16];
    const int count = tokenise_list_text(buf.data(), (int)text.size(), tokens, 16);
    // Has to be fatal: a wrong count would make the loop below read pointers that were never set
    // or run past the expected tokens.
    ASSERT_EQ(count, (int)c.tokens.size()) << c.text;
    // Comparing a char pointer with a std::string compares the characters, not the addresses.
    for (int k = 0; k < count; ++k) EXPECT_EQ(tokens[k], c.tokens[k]) << c.text;
  }
}

TEST(ListTokens, TableIsBounded) {
  const std::string text = "7 7 7 7 7";
  char* tokens[5];
  std::string copy = text;
  // Five tokens do not fit four slots, and the result is -1 rather than a shortened count. A table
  // of exactly five slots is still enough.
  EXPECT_EQ(tokenise_list_text(copy.data(), (int)copy.size(), tokens, 4), -1);
  // The text is renewed because the first call was free to write into the buffer.
  copy = text;
  EXPECT_EQ(tokenise_list_text(copy.data(), (int)copy.size(), tokens, 5), 5);
}

// ---------------------------------------------------------------------------
// Parsing the matrix file
// ---------------------------------------------------------------------------

TEST(QMatrixFile, ListsInFileOrder) {
  // Every spelling has to put the values 1 to 16 into 4x4 list 4. The list given twice starts at
  // 50 the first time, so the check also shows that the later definition wins. In the last case
  // "+1" reads as 1 and "2x" as 2.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"blanks", list_text("INTER4X4_CHROMAU", 16, 1)},
      {"commas only", list_text("INTER4X4_CHROMAU", 16, 1, ",")},
      {"comma and blank", list_text("INTER4X4_CHROMAU", 16, 1, ", ")},
      {"quoted name", "\"INTER4X4_CHROMAU\" = 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"},
      {"comment",
       "# header\nINTER4X4_CHROMAU = 1 2 3 4 5 6 7 8 # row 1\n"
       "9 10 11 12 13 14 15 16 # the rest\n"},
      {"CR-LF", "INTER4X4_CHROMAU\r\n=\r\n1 2 3 4\r\n5 6 7 8\r\n9 10 11 12\r\n13 14 15 16\r\n"},
      {"given twice", list_text("INTER4X4_CHROMAU", 16, 50) + list_text("INTER4X4_CHROMAU", 16, 1)},
      {"signs and trailing characters",
       "INTER4X4_CHROMAU = +1 2x 3 4 5 6 7 8 9 10 11 12 13 14 15 16"},
  };
  for (const Case& c : cases) {
    QuantEnv env;
    // The parser prints progress to stdout. It is captured here only to keep it out of the test
    // log, and the text is dropped.
    testing::internal::CaptureStdout();
    parse(env, c.text);
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    for (int k = 0; k < 16; ++k)
      EXPECT_EQ(env.qs.file_lists_4x4[4][k], k + 1) << c.what << " " << k;
  }
}

TEST(QMatrixFile, EightByEightListAndDots) {
  QuantEnv env;
  testing::internal::CaptureStdout();
  parse(env, list_text("INTER8X8_CHROMAV", 64, 100) + list_text("INTRA4X4_LUMA", 16, 3));
  fflush(stdout);
  // One dot is printed for each list read, whatever its size. The 8x8 list comes first in the
  // file, so the order of the lists is free.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "..");
  for (int k = 0; k < 64; ++k) EXPECT_EQ(env.qs.file_lists_8x8[5][k], 100 + k);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(env.qs.file_lists_4x4[0][k], 3 + k);
}

TEST(QMatrixFileDeathTest, SyntaxErrorsExit300) {
  std::string many;
  // One list is 18 tokens: the name, the equals sign and 16 values. 63 lists give 63 * 18 = 1134,
  // above the limit of 1000. Repeating a name is allowed, so the token limit is the only rule
  // broken.
  for (int k = 0; k < 63; ++k) many += list_text("INTRA4X4_LUMA", 16, 1);  // 1134 tokens
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"lower-case name", list_text("intra4x4_luma", 16, 1),
       "Parameter Name 'intra4x4_luma' not recognized"},
      {"missing '='", "INTRA4X4_LUMA 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",
       "'=' expected as the second token in each item"},
      {"'=' glued to the name", "INTRA4X4_LUMA= 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",
       "Parameter Name 'INTRA4X4_LUMA=' not recognized"},
      {"lone trailing name", list_text("INTRA4X4_LUMA", 16, 1) + "INTER4X4_LUMA\n",
       "'=' expected as the second token in each item"},
      {"not a number", "INTRA4X4_LUMA = 1 2 3 x4 5 6 7 8 9 10 11 12 13 14 15 16",
       "Expected numerical value for Parameter of INTRA4X4_LUMA, found 'x4'"},
      {"too few values", list_text("INTRA8X8_LUMA", 63, 1),
       "Expected 64 values for Parameter of INTRA8X8_LUMA, found 63"},
      {"too many values", list_text("INTRA4X4_LUMA", 17, 1), "Parameter Name '17' not recognized"},
      {"too many tokens", many, "more than 1000 tokens"},
  };
  for (const Case& c : cases) {
    // The statement runs in a child process, so the exit does not end the test program, and the
    // message is matched against its stderr. A process status keeps only the low eight bits, so
    // 300 arrives as 44. With 17 values the error names '17', because the parser takes the surplus
    // value for the name of the next item.
    EXPECT_EXIT(
        {
          QuantEnv env;
          parse(env, c.text);
        },
        ExitedWithCode(300 & 255), c.message)
        << c.what;
  }
}

// ---------------------------------------------------------------------------
// Completing the enabled lists
// ---------------------------------------------------------------------------

TEST(QMatrixCheck, MissingAndOutOfRangeListsTakeDefaults) {
  QuantEnv env;
  std::string text = list_text("INTRA4X4_LUMA", 16, 1);                   // fine
  text += "INTRA4X4_CHROMAU = 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 255\n";  // 0 passes
  text += "INTRA4X4_CHROMAV = 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 256\n";
  text += "INTER4X4_LUMA = 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 -1\n";
  // Cut to 16 bits, 65537 would become 1 and look valid, so the range check has to see the value
  // before it is narrowed. The 20-digit number on the next line does not fit even 64 bits and must
  // be rejected too.
  text += "INTER4X4_CHROMAU = 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 65537\n";
  text += "INTER4X4_CHROMAV = 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 99999999999999999999\n";
  text += list_text("INTER8X8_LUMA", 64, 1);  // not enabled
  // Lists 1 and 2 carry the flags 2 and 3. List 2 still gets its default below, so a nonzero flag
  // other than 1 enables a list as well.
  const int flags[12] = {1, 2, 3, 1, 1, 1, 1, 0, 1, 0, 0, 0};
  set_list_flags(env.inp.get(), flags);
  testing::internal::CaptureStdout();
  parse(env, text);
  check_qmatrix_values(env.vid.get(), env.inp.get());
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();

  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(env.qs.file_lists_4x4[0][k], k + 1);
    EXPECT_EQ(env.qs.file_lists_4x4[1][k], k == 15 ? 255 : k);
    // Only the last of the 16 values was out of range, yet the whole list is replaced, not just
    // that entry.
    EXPECT_EQ(env.qs.file_lists_4x4[2][k], default_4x4_intra[k]);
    for (int n = 3; n < 6; ++n) EXPECT_EQ(env.qs.file_lists_4x4[n][k], default_4x4_inter[k]) << n;
  }
  for (int k = 0; k < 64; ++k) {
    EXPECT_EQ(env.qs.file_lists_8x8[0][k], default_8x8_intra[k]);  // enabled, not in the file
    EXPECT_EQ(env.qs.file_lists_8x8[1][k], k + 1);                 // not enabled: as read
    EXPECT_EQ(env.qs.file_lists_8x8[2][k], default_8x8_intra[k]);
  }
  EXPECT_NE(out.find("\nINTRA4X4_CHROMAV value exceed range. (Value must be 1 to 255)\n"
                     "Setting default values for this matrix."),
            std::string::npos);
  for (const char* name : {"INTER4X4_LUMA", "INTER4X4_CHROMAU", "INTER4X4_CHROMAV"})
    EXPECT_NE(out.find(std::string("\n") + name + " value exceed range."), std::string::npos);
  EXPECT_NE(out.find("\nINTRA8X8_LUMA matrix definition not found. Setting default values."),
            std::string::npos);
  EXPECT_NE(out.find("\nINTRA8X8_CHROMAU matrix definition not found."), std::string::npos);
  // A list that is not enabled causes no message, and neither does the list holding 0 and 255.
  EXPECT_EQ(out.find("INTER8X8_LUMA matrix"), std::string::npos);
  EXPECT_EQ(out.find("INTRA4X4_CHROMAU value"), std::string::npos);
}

class QMatrixSetup : public ::testing::Test {
 protected:
  // Runs the whole setup on the given file name and returns what it printed. Tests set their flags
  // in env_ before the call and inspect env_ after it.
  std::string run(const std::string& file) {
    // Copies at most one byte less than the field holds, which leaves the last byte for the
    // terminator.
    strncpy(env_.inp->QmatrixFile, file.c_str(), sizeof env_.inp->QmatrixFile - 1);
    testing::internal::CaptureStdout();
    setup_scaling_matrices(env_.vid.get(), env_.inp.get());
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  QuantEnv env_;
};

TEST_F(QMatrixSetup, WithoutMatricesNoFileIsRead) {
  env_.inp->ScalingMatrixPresentFlag = 0;
  env_.inp->ScalingListPresentFlag0 = 1;
  // A marker value. It survives only if the lists are neither read nor completed, even though list
  // 0 is enabled.
  env_.qs.file_lists_4x4[0][0] = 77;
  EXPECT_EQ(run("/nonexistent/qmatrix.cfg"), "");
  EXPECT_EQ(env_.qs.file_lists_4x4[0][0], 77);
  ASSERT_NE(env_.quant.qp_per_matrix, nullptr);
  // Eight-bit video has the QP indices 0 to 51. The tables hold quotient and remainder by 6, so
  // index 51 gives 8 and 3. They are filled even without scaling matrices.
  for (int i = 0; i < 52; ++i) {
    EXPECT_EQ(env_.quant.qp_per_matrix[i], i / 6);
    EXPECT_EQ(env_.quant.qp_rem_matrix[i], i % 6);
  }
  // Setup allocates the entries but does not compute them. They read as zero until the per-picture
  // functions run.
  EXPECT_EQ(env_.quant.quant_entries_4x4[2][1][51][3][3].scale, 0);
}

TEST_F(QMatrixSetup, UnreadableFileGivesDefaults) {
  env_.inp->ScalingMatrixPresentFlag = 1;
  env_.inp->ScalingListPresentFlag3 = 1;
  env_.inp->ScalingListPresentFlag7 = 2;
  // A stale flag that setup has to reset, as the loop at the end checks for all twelve lists.
  env_.qs.use_default_flags[3] = 1;
  const std::string out = run("/nonexistent/qmatrix.cfg");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // reason printed after "Error: " is left open.
  EXPECT_EQ(out.rfind("Parsing QMatrix file /nonexistent/qmatrix.cfg \nError: ", 0), 0u) << out;
  EXPECT_NE(out.find("\nProceeding with default values for all matrices."), std::string::npos);
  EXPECT_NE(out.find("\nINTER4X4_LUMA matrix definition not found. Setting default values."),
            std::string::npos);
  EXPECT_NE(out.find("\nINTER8X8_LUMA matrix definition not found."), std::string::npos);
  EXPECT_EQ(out.back(), '\n');
  // The lists hold 16-bit values, so 32 bytes cover 16 entries, and the 128 bytes below cover 64.
  EXPECT_EQ(memcmp(env_.qs.file_lists_4x4[3], default_4x4_inter, 32), 0);
  EXPECT_EQ(memcmp(env_.qs.file_lists_8x8[1], default_8x8_inter, 128), 0);
  for (int n = 0; n < 12; ++n) EXPECT_EQ(env_.qs.use_default_flags[n], 0);
}

TEST_F(QMatrixSetup, FileListsAndFreshFoundFlags) {
  env_.inp->ScalingMatrixPresentFlag = 3;
  env_.inp->ScalingListPresentFlag0 = 1;
  env_.inp->ScalingListPresentFlag1 = 1;
  const std::string path = write_temp(
      "qm_setup.cfg", list_text("INTRA4X4_LUMA", 16, 1) + list_text("INTRA4X4_CHROMAU", 16, 2));
  std::string out = run(path);
  // The exact text, with two dots for two lists, also shows that no missing-list or range message
  // was printed.
  EXPECT_EQ(out, "Parsing QMatrix file " + path + " ..\n");
  EXPECT_EQ(env_.qs.file_lists_4x4[1][0], 2);

  // A second component reading a file without list 1 does not count it as found.
  QuantEnv depth;
  strncpy(depth.inp->QmatrixFile,
          write_temp("qm_depth.cfg", list_text("INTRA4X4_LUMA", 16, 5)).c_str(),
          sizeof depth.inp->QmatrixFile - 1);
  depth.inp->ScalingMatrixPresentFlag = 1;
  // Only list 1 is enabled here while the file defines only list 0, so list 1 has to be reported
  // missing and take the intra default.
  depth.inp->ScalingListPresentFlag1 = 1;
  testing::internal::CaptureStdout();
  setup_scaling_matrices(depth.vid.get(), depth.inp.get());
  fflush(stdout);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("INTRA4X4_CHROMAU matrix definition not found."), std::string::npos);
  EXPECT_EQ(memcmp(depth.qs.file_lists_4x4[1], default_4x4_intra, 32), 0);
  remove(path.c_str());
  remove(depth.inp->QmatrixFile);
}

// ---------------------------------------------------------------------------
// Per-picture scales
// ---------------------------------------------------------------------------

class QuantTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The entries have to exist before compute() writes to them. A test that needs another bit
    // depth releases them and allocates again.
    allocate_QMatrix(&env_.quant, env_.inp.get());
    // Active lists unlike any default or flat list: list n holds 100 + 10 n + (k % 7).
    for (int n = 0; n < 6; ++n) {
      // k % 7 adds at most 6, less than the step of 10 between lists, so no two lists share a
      // value. A wrong list in force therefore shows at the first coefficient compared.
      for (int k = 0; k < 16; ++k) env_.qs.active_lists_4x4[n][k] = (int16_t)(100 + 10 * n + k % 7);
      for (int k = 0; k < 64; ++k) env_.qs.active_lists_8x8[n][k] = (int16_t)(200 + 10 * n + k % 7);
    }
  }
  void compute() {
    compute_quant_tables4x4(env_.vid.get());
    compute_quant_tables8x8(env_.vid.get());
  }
  // Checks the entries of (plane, type) at QP index i against a weight list (null: flat).
  void expect_weights(int size, int plane, int type, int i, const int16_t* w, const char* what) {
    // The base tables depend only on the remainder by 6. The quotient is not part of an entry, so
    // QP 28 and QP 4 hold the same numbers.
    const int m = i % 6;
    for (int r = 0; r < size; ++r)
      for (int c = 0; c < size; ++c) {
        const QuantCoeffEntry& e = size == 4 ? env_.quant.quant_entries_4x4[plane][type][i][r][c]
                                             : env_.quant.quant_entries_8x8[plane][type][i][r][c];
        const int q = size == 4 ? quant_coef_4x4[m][r][c] : quant_coef_8x8[m][r][c];
        const int d = size == 4 ? dequant_coef_4x4[m][r][c] : dequant_coef_8x8[m][r][c];
        // A flat list weighs 16 everywhere, which cancels the factor 16 below and leaves the
        // forward scale equal to the base coefficient.
        const int weight = w ? w[r * size + c] : 16;
        // Integer division, so the quotient is cut and not rounded. A failing assertion leaves
        // only this helper; callers go on unless they ask for HasFatalFailure().
        ASSERT_EQ(e.scale, q * 16 / weight)
            << what << " size " << size << " plane " << plane << " type " << type << " qp " << i;
        ASSERT_EQ(e.inverse_scale, weight * d)
            << what << " size " << size << " plane " << plane << " type " << type << " qp " << i;
      }
  }
  QuantEnv env_;
};

TEST_F(QuantTablesTest, FlatTables) {
  env_.sps.chroma_format_idc = YUV444;
  // A marker showing that computing the scales leaves the rounding offset of an entry alone.
  env_.quant.quant_entries_4x4[0][1][28][0][0].rounding_offset = 1234;
  compute();
  for (int i : {0, 5, 28, 51})
    for (int plane = 0; plane < 3; ++plane)
      for (int type = 0; type < 2; ++type) {
        expect_weights(4, plane, type, i, nullptr, "flat");
        expect_weights(8, plane, type, i, nullptr, "flat");
      }
  // 28 % 6 is 4, and the base coefficients there are 8192 and 16. The flat weight gives 8192 * 16
  // / 16 = 8192 and 16 * 16 = 256.
  EXPECT_EQ(env_.quant.quant_entries_4x4[0][1][28][0][0].scale, 8192);
  EXPECT_EQ(env_.quant.quant_entries_4x4[0][1][28][0][0].inverse_scale, 256);
  EXPECT_EQ(env_.quant.quant_entries_4x4[0][1][28][0][0].rounding_offset, 1234);
}

TEST_F(QuantTablesTest, EightByEightChromaOnlyIn444) {
  compute();  // 4:2:0
  expect_weights(8, 0, 0, 30, nullptr, "flat 4:2:0");
  // Outside 4:4:4 the 8x8 chroma entries are not computed and keep the zeros from allocation.
  EXPECT_EQ(env_.quant.quant_entries_8x8[1][1][30][0][0].scale, 0);
  EXPECT_EQ(env_.quant.quant_entries_8x8[2][0][30][7][7].inverse_scale, 0);
}

TEST_F(QuantTablesTest, DefaultTablesAtSeveralQps) {
  env_.sps.chroma_format_idc = YUV444;
  env_.sps.seq_scaling_matrix_present_flag = 1;
  for (int n = 0; n < 12; ++n) env_.sps.seq_scaling_list_present_flag[n] = 1;
  // Every list is present but marked to use its default, so the active lists filled in SetUp must
  // not show up in the result.
  for (int n = 0; n < 12; ++n) env_.qs.use_default_flags[n] = 1;
  compute();
  for (int i : {0, 17, 28, 51})
    for (int plane = 0; plane < 3; ++plane) {
      expect_weights(4, plane, 1, i, default_4x4_intra, "default");
      expect_weights(4, plane, 0, i, default_4x4_inter, "default");
      expect_weights(8, plane, 1, i, default_8x8_intra, "default");
      expect_weights(8, plane, 0, i, default_8x8_inter, "default");
    }
  // QP 28, DC of intra 4x4: 8192 * 16 / 6 and 6 * 16.
  EXPECT_EQ(env_.quant.quant_entries_4x4[0][1][28][0][0].scale, 21845);
  EXPECT_EQ(env_.quant.quant_entries_4x4[0][1][28][0][0].inverse_scale, 96);
}

TEST_F(QuantTablesTest, HighestQpIndexOfTheBitDepth) {
  // SetUp allocated for eight bits, 52 indices. The old tables are released first, and the new
  // depths have to be set before allocating, since they decide the size.
  release_quant_tables(&env_.quant);
  env_.inp->OutputBitDepthLuma = 8;
  // The larger of the two depths counts: 52 + 6 * (10 - 8) = 64 indices, so 63 is the last one.
  // Luma has eight bits here, yet its entries are checked at 63 as well.
  env_.inp->OutputBitDepthChroma = 10;  // 64 indices
  allocate_QMatrix(&env_.quant, env_.inp.get());
  env_.vid->QpBdOffsetC = 12;
  compute();
  expect_weights(4, 2, 0, 63, nullptr, "flat at 63");
  expect_weights(8, 0, 1, 63, nullptr, "flat at 63");
  EXPECT_EQ(env_.quant.qp_per_matrix[63], 10);
  EXPECT_EQ(env_.quant.qp_rem_matrix[63], 3);
}

// Lists in force by the standard's fall-back rules A (sequence level, and
// picture level without sequence matrices) and B (picture level over
// sequence matrices), with the one set of explicit lists the encoder writes
// into both parameter sets.
struct ReferenceLists {
  // One weight list for each of the twelve indices, null meaning flat. The pointers lead into the
  // default tables or the ScalingMatrices passed in, which has to outlive this struct.
  const int16_t* w[12];
};

// An independent model of the choice of lists, used to check the tables. It settles the sequence
// level first and then, if the picture has its own matrices, builds the picture level on top of
// that result.
ReferenceLists reference_lists(const ScalingMatrices& qs, bool seq, const int* seq_flags, bool pic,
                               const int* pic_flags) {
  auto deflt = [](int n) -> const int16_t* {
    if (n < 6) return n < 3 ? default_4x4_intra : default_4x4_inter;
    return (n % 2 == 0) ? default_8x8_intra : default_8x8_inter;
  };
  // The use-default flag counts only for a list that is flagged present, and then overrides its
  // active values.
  auto explicit_list = [&](int n) -> const int16_t* {
    if (qs.use_default_flags[n]) return deflt(n);
    return n < 6 ? qs.active_lists_4x4[n] : qs.active_lists_8x8[n - 6];
  };
  // The 4x4 lists of one prediction type are adjacent, while the 8x8 lists alternate intra and
  // inter. So list 2 falls back to 1, but list 10 falls back to 8 and that one to 6.
  auto previous = [](int n) { return n < 6 ? n - 1 : n - 2; };
  auto starts_chain = [](int n) { return n == 0 || n == 3 || n == 6 || n == 7; };
  ReferenceLists s{}, p{};
  // Ascending order matters: a list that falls back copies the entry of an earlier index, which
  // has to be settled already.
  for (int n = 0; n < 12; ++n) {
    if (!seq)
      s.w[n] = nullptr;  // flat
    else if (seq_flags[n])
      s.w[n] = explicit_list(n);
    else
      s.w[n] = starts_chain(n) ? deflt(n) : s.w[previous(n)];  // rule A
  }
  if (!pic) return s;
  // Example for lists 0 to 2 with sequence matrices on, where only list 0 is flagged in the
  // sequence and only list 1 in the picture: list 0 takes the sequence's explicit list, list 1 its
  // own, and list 2 copies list 1 of the picture, not of the sequence.
  for (int n = 0; n < 12; ++n) {
    if (pic_flags[n])
      p.w[n] = explicit_list(n);
    else if (!seq)
      p.w[n] = starts_chain(n) ? deflt(n) : p.w[previous(n)];  // rule A
    else
      p.w[n] = starts_chain(n) ? s.w[n] : p.w[previous(n)];  // rule B
  }
  return p;
}

TEST_F(QuantTablesTest, FallBackRulesForEveryFlagCombination) {
  // Each chain of lists (4x4 intra 0-2, 4x4 inter 3-5, 8x8 intra 6, 8, 10,
  // 8x8 inter 7, 9, 11) gets the same 3-bit patterns of sequence and picture
  // list flags; use-default flags vary with the combination.
  static const int chain[4][3] = {{0, 1, 2}, {3, 4, 5}, {6, 8, 10}, {7, 9, 11}};
  env_.sps.chroma_format_idc = YUV444;
  // Eight bits cover every case: one for each matrix flag and three for each level's list flags.
  // Combination 178 is binary 10110010: no sequence matrices, picture matrices on, sequence bits 4
  // and picture bits 5.
  for (int combo = 0; combo < 256; ++combo) {
    const bool seq = combo & 1, pic = combo & 2;
    const int seq_bits = (combo >> 2) & 7, pic_bits = (combo >> 5) & 7;
    env_.sps.seq_scaling_matrix_present_flag = seq;
    env_.pps.pic_scaling_matrix_present_flag = pic;
    for (int c = 0; c < 4; ++c)
      for (int j = 0; j < 3; ++j) {
        const int n = chain[c][j];
        env_.sps.seq_scaling_list_present_flag[n] = (seq_bits >> j) & 1;
        env_.pps.pic_scaling_list_present_flag[n] = (pic_bits >> j) & 1;
        // In every fifth combination one list of each three consecutive indices uses its default.
        // Combination 10 gives n + 2 divisible by 3, so lists 1, 4, 7 and 10.
        env_.qs.use_default_flags[n] = (combo % 5 == 0) && ((n + combo / 5) % 3 == 0);
      }
    compute();
    const ReferenceLists ref = reference_lists(env_.qs, seq, env_.sps.seq_scaling_list_present_flag,
                                               pic, env_.pps.pic_scaling_list_present_flag);
    const std::string what = "combination " + std::to_string(combo);
    // Two QP indices with different remainders, 0 and 5, are enough here, since the choice of list
    // does not depend on QP.
    for (int i : {0, 29}) {
      for (int n = 0; n < 6; ++n)
        expect_weights(4, n % 3, n < 3 ? 1 : 0, i, ref.w[n], what.c_str());
      // Maps an 8x8 list index to plane and type: list 9 is plane (9 - 6) / 2 = 1 and, being odd,
      // inter.
      for (int n = 6; n < 12; ++n)
        expect_weights(8, (n - 6) / 2, n % 2 == 0 ? 1 : 0, i, ref.w[n], what.c_str());
      // Stops at the first wrong combination. Without this the loop would go on and report a
      // failure for each later one.
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(QuantTablesTest, EightByEightOutside444UsesTheLumaListsOnly) {
  env_.sps.seq_scaling_matrix_present_flag = 1;
  env_.sps.seq_scaling_list_present_flag[6] = 1;
  // Intra luma has an explicit list and inter luma has none. List 7 starts its chain, so it falls
  // back to the default and not to list 6.
  env_.sps.seq_scaling_list_present_flag[7] = 0;
  compute();
  expect_weights(8, 0, 1, 20, env_.qs.active_lists_8x8[0], "explicit");
  expect_weights(8, 0, 0, 20, default_8x8_inter, "rule A");
  EXPECT_EQ(env_.quant.quant_entries_8x8[1][1][20][0][0].inverse_scale, 0);
}

TEST_F(QuantTablesTest, EmptyActiveListInForceIsAnInternalError) {
  env_.sps.seq_scaling_matrix_present_flag = 1;
  // The flag puts list 1 in force. The zero weight matters only because of that, as it would
  // become the divisor of the forward scale.
  env_.sps.seq_scaling_list_present_flag[1] = 1;
  env_.qs.active_lists_4x4[1][5] = 0;
  // The exit code 600 arrives as 600 & 255 = 88. The message has to name the index of the list.
  EXPECT_EXIT(compute_quant_tables4x4(env_.vid.get()), ExitedWithCode(600 & 255),
              "scaling list 1 in force holds the weight 0");
}

}  // namespace
