// Rounding-offset lists, their file, their copy into the quantisation entries
// and adaptive rounding.
#include "q_offsets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "global.h"
#include "memalloc.h"
#include "q_matrix.h"
#include "test_util.h"

namespace {

using ::testing::ExitedWithCode;

using zartest::list_text;

// Fixture with an 8-bit 4:2:0 set-up, one rounding-offset set shared by the QPs and the built-in
// lists already loaded. Tests call the functions directly on quant_ and vid_, then look at the
// lists, the quantisation entries or the measure stores that those calls changed.
class OffsetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inp_->OutputBitDepthLuma = inp_->OutputBitDepthChroma = 8;
    // Has to be set before the lists are allocated, because it decides whether there is one set or
    // one set per QP. With 1, set 0 is the one in use, which is why most tests read list4(0, l)
    // although the macroblock QP is 28.
    inp_->AdaptRoundingFixed = 1;
    vid_->p_Inp = inp_.get();
    vid_->p_Quant = &quant_;
    vid_->colour_format = YUV420;
    vid_->MbWidthC = vid_->MbHeightC = 8;
    allocate_QMatrix(&quant_, inp_.get());
    alloc_offset_tables(&quant_, inp_.get());
    // Comes after the allocation since it writes into the lists. Tests that count from 682 or 342
    // rely on these values being there.
    set_default_qoffsets(&quant_, inp_.get());
    // Three planes are stored although the format is 4:2:0, so the same stores serve the 4:4:4
    // tests. They are indexed [plane][slot][row][column], with a 16x16 block of measures per slot.
    vid_->rounding_planes_4x4 = 3;
    vid_->rounding_planes_8x8 = 3;
    get_mem4Dint(&vid_->rounding_adjust_4x4, 3, MAX_MB_MODES, 16, 16);
    get_mem4Dint(&vid_->rounding_adjust_8x8, 3, MAX_MB_MODES, 16, 16);
    mb_.p_Vid = vid_.get();
    mb_.p_Inp = inp_.get();
    mb_.qp = 28;
  }
  // Both calls that take inp_ or the stores run here, while the unique_ptr members are still
  // alive; those are destroyed only after TearDown returns.
  void TearDown() override {
    release_quant_tables(&quant_);
    release_offset_tables(&quant_, inp_.get());
    free_mem4Dint(vid_->rounding_adjust_4x4);
    free_mem4Dint(vid_->rounding_adjust_8x8);
  }
  // Re-allocates the lists after a change of AdaptRoundingFixed.
  void realloc_lists() {
    // New lists need their values written again, so anything a test stored in them earlier does
    // not survive this call.
    alloc_offset_tables(&quant_, inp_.get());
    set_default_qoffsets(&quant_, inp_.get());
  }
  // Feeds text to the offset-file parser as if it had been read from disk. The buffer gets a
  // closing null that the passed length leaves out. Standard output is captured to keep the test
  // log short, and the flush moves buffered C output into the capture before it ends. Error
  // messages matched by EXPECT_EXIT come through standard error and are unaffected.
  void parse(const std::string& text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    testing::internal::CaptureStdout();
    parse_qoffset_file(&quant_, buf.data(), (int)text.size());
    fflush(stdout);
    testing::internal::GetCapturedStdout();
  }
  // Fills the 256 measures of one plane and slot with the same value, so the sum that reaches a
  // list position is simply the value times the number of blocks in the plane.
  void fill_store(int**** store, int plane, int slot, int value) {
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) store[plane][slot][y][x] = value;
  }
  // Returns the live list, not a copy, so tests also write through it. The set index is the QP
  // when AdaptRoundingFixed is 0, and 0 when one set is shared. Positions are in raster order, row
  // * 4 + column here and row * 8 + column in list8.
  int16_t* list4(int set, int l) { return quant_.qp_offset_lists_4x4[set][l]; }
  int16_t* list8(int set, int l) { return quant_.qp_offset_lists_8x8[set][l]; }

  std::unique_ptr<InputParams> inp_ = std::make_unique<InputParams>();
  std::unique_ptr<VideoParams> vid_ = std::make_unique<VideoParams>();
  QuantTables quant_{};
  Macroblock mb_{};
};

// ---------------------------------------------------------------------------
// Names and the offset file
// ---------------------------------------------------------------------------

TEST(QOffsetNames, ThirtyExactNames) {
  for (int n = 0; n < OFFSET_LIST_COUNT; ++n) {
    // Starts at an impossible value so that a lookup that leaves it unset is noticed. The returned
    // index alone is ambiguous, since both tables use the same numbers; the size class tells 4x4
    // (0) from 8x8 (1).
    int size_class = -1;
    EXPECT_EQ(find_qoffset_name(qoffset_names_4x4[n], &size_class), n);
    EXPECT_EQ(size_class, 0);
    EXPECT_EQ(find_qoffset_name(qoffset_names_8x8[n], &size_class), n);
    EXPECT_EQ(size_class, 1);
  }
  EXPECT_STREQ(qoffset_names_4x4[9], "INTER4X4_LUMA_INTERP");
  EXPECT_STREQ(qoffset_names_8x8[3], "INTER8X8_LUMA_INTERP");
  EXPECT_STREQ(qoffset_names_8x8[5], "INTRA8X8_CHROMAU_INTRA");
  int size_class = 0;
  // A wrong case, a name cut short and a prefix paired with a suffix from another list must each
  // give -1, so the match is exact rather than by prefix or ignoring case.
  for (const char* bad : {"inter4x4_luma_interp", "INTRA4X4_LUMA", "INTER8X8_LUMA_INTRA"})
    EXPECT_EQ(find_qoffset_name(bad, &size_class), -1) << bad;
}

TEST_F(OffsetsTest, FileListsAreReadInFileOrder) {
  // Mixes the layouts the parser accepts: a comment line, CRLF line ends, commas between values, a
  // quoted name and an '=' on a line of its own.
  std::string text = "# offsets\r\n" + list_text("INTER4X4_CHROMAV_INTERB", 16, 0, ",");
  text += "\"INTRA8X8_CHROMAV_INTERB\"\r\n=\r\n";
  // The last value is 32767, the largest one accepted; the ones before it run from 500 to 562, so
  // a swapped or shifted position shows.
  for (int k = 0; k < 64; ++k) text += std::to_string(k == 63 ? 32767 : 500 + k) + "\r\n";
  parse(text);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(quant_.offset_lists_4x4[14][k], k);
  for (int k = 0; k < 63; ++k) EXPECT_EQ(quant_.offset_lists_8x8[12][k], 500 + k);
  EXPECT_EQ(quant_.offset_lists_8x8[12][63], 32767);
  // A list that the text does not name keeps its zeros. The parser fills offset_lists_*, and
  // set_default_qoffsets later carries them into the lists in use.
  EXPECT_EQ(quant_.offset_lists_4x4[0][0], 0);
}

TEST_F(OffsetsTest, FileErrorsExit300) {
  std::string many;
  // Each list is 18 tokens: a name, '=' and 16 values. 111 lists would give 1998 tokens, so 112 is
  // the smallest number that passes the limit of 2000.
  for (int k = 0; k < 112; ++k) many += list_text("INTRA4X4_LUMA_INTRA", 16, 1);  // 2016 tokens
  // The message is a regular expression searched for in the standard error of the exiting process,
  // hence the escaped parentheses. 65537 would turn into 1 if it were cut to 16 bits before the
  // range check. With 17 values, the last one is read where the next name should stand, so it is
  // reported as an unknown name.
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"matrix name", list_text("INTRA4X4_LUMA", 16, 1),
       "quantization offset config file: Parameter Name 'INTRA4X4_LUMA' not recognized"},
      {"missing '='", "INTRA4X4_LUMA_INTRA 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",
       "quantization offset config file: '=' expected as the second token in each item"},
      {"not a number", "INTRA4X4_LUMA_INTRA = 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 q",
       "quantization offset file: Expected numerical value for Parameter of INTRA4X4_LUMA_INTRA, "
       "found 'q'"},
      {"negative", "INTRA4X4_LUMA_INTRA = 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 -1",
       "Value '-1' for Parameter of INTRA4X4_LUMA_INTRA is out of range \\(0 to 32767\\)"},
      {"beyond 16 bits", list_text("INTER8X8_LUMA_INTERB", 64, 65537),
       "Value '65537' for Parameter of INTER8X8_LUMA_INTERB is out of range"},
      {"too few values", list_text("INTER4X4_LUMA_INTERB", 15, 1),
       "Expected 16 values for Parameter of INTER4X4_LUMA_INTERB, found 15"},
      {"too many values", list_text("INTER4X4_LUMA_INTERB", 17, 1),
       "Parameter Name '17' not recognized"},
      {"too many tokens", many, "more than 2000 tokens"},
  };
  // Exit code 300 reaches the parent as 300 & 255 = 44, because a process status keeps the low
  // eight bits. Each parse runs in a child process, so a failing case leaves this fixture's tables
  // as they were.
  for (const Case& c : cases)
    EXPECT_EXIT(parse(c.text), ExitedWithCode(300 & 255), c.message) << c.what;
}

// ---------------------------------------------------------------------------
// Lists in use
// ---------------------------------------------------------------------------

TEST_F(OffsetsTest, BuiltInValues) {
  for (int l = 0; l < OFFSET_LIST_COUNT; ++l) {
    const int v4 = l < 3 ? 682 : 342;
    const int v8 = (l == 0 || l == 5 || l == 10) ? 682 : 342;
    for (int k = 0; k < 16; ++k) ASSERT_EQ(list4(0, l)[k], v4) << l;
    for (int k = 0; k < 64; ++k) ASSERT_EQ(list8(0, l)[k], v8) << l;
  }
}

TEST_F(OffsetsTest, FileValuesForEveryQpSetAndAbsentListsZero) {
  inp_->AdaptRoundingFixed = 0;
  inp_->OffsetMatrixPresentFlag = 1;
  // The lists are allocated anew after AdaptRoundingFixed changes to 0, giving a set per QP.
  // Parsing then has to come before set_default_qoffsets, which copies the parsed lists into those
  // sets.
  alloc_offset_tables(&quant_, inp_.get());
  parse(list_text("INTRA4X4_CHROMAU_INTERP", 16, 100) + list_text("INTER8X8_LUMA_INTERP", 64, 7));
  set_default_qoffsets(&quant_, inp_.get());
  for (int set : {0, 28, 51}) {
    for (int k = 0; k < 16; ++k) {
      EXPECT_EQ(list4(set, 4)[k], 100 + k);
      // Once a file is in use, a list it does not name is 0 and does not fall back to 682 or 342.
      EXPECT_EQ(list4(set, 0)[k], 0);
    }
    for (int k = 0; k < 64; ++k) {
      EXPECT_EQ(list8(set, 3)[k], 7 + k);
      EXPECT_EQ(list8(set, 4)[k], 0);
    }
  }
}

TEST_F(OffsetsTest, UnreadableFileFallsBackToBuiltInValues) {
  inp_->OffsetMatrixPresentFlag = 1;
  strcpy(inp_->QOffsetMatrixFile, "/nonexistent/q_offset.cfg");
  testing::internal::CaptureStdout();
  setup_rounding_offset_tables(vid_.get());
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  // rfind with start position 0 can match only at the beginning, so this checks how the output
  // starts; the text after "Error: " is left open.
  EXPECT_EQ(
      out.rfind("Parsing Quantization Offset Matrix file /nonexistent/q_offset.cfg \nError: ", 0),
      0u)
      << out;
  EXPECT_NE(out.find("\nProceeding with default values for all matrices.\n"), std::string::npos);
  // The flag is cleared on failure, which makes the following steps take the built-in values
  // instead of empty file lists.
  EXPECT_EQ(inp_->OffsetMatrixPresentFlag, 0);
  EXPECT_EQ(list4(0, 0)[0], 682);
  EXPECT_EQ(list8(0, 14)[63], 342);
}

// ---------------------------------------------------------------------------
// Offsets into the quantisation entries
// ---------------------------------------------------------------------------

TEST_F(OffsetsTest, BuiltInOffsetsAtQp28) {
  struct Case {
    int slice_type, reference;
    int weight;
    int intra, inter;  // 4x4 values at QP 28; -1: left as it was
  } cases[] = {
      {I_SLICE, 1, 11, 682 << 8, -1},        {I_SLICE, 0, 21, 682 << 8, -1},
      {SI_SLICE, 1, 11, 682 << 8, -1},       {P_SLICE, 1, 12, 342 << 8, 342 << 8},
      {SP_SLICE, 0, 22, 342 << 8, 342 << 8}, {B_SLICE, 1, 13, 342 << 8, 342 << 8},
      {B_SLICE, 0, 23, 342 << 8, 342 << 8},
  };
  // Six different weights, so a mix-up of slice class or of reference and non-reference pictures
  // gives a wrong number instead of passing by chance.
  inp_->AdaptRndWFactorIRef = 11, inp_->AdaptRndWFactorPRef = 12, inp_->AdaptRndWFactorBRef = 13;
  inp_->AdaptRndWFactorINRef = 21, inp_->AdaptRndWFactorPNRef = 22, inp_->AdaptRndWFactorBNRef = 23;
  for (const Case& c : cases) {
    for (int p = 0; p < 3; ++p) {
      quant_.quant_entries_4x4[p][0][28][1][2].rounding_offset = -7;
      quant_.quant_entries_8x8[p][0][28][5][6].rounding_offset = -7;
    }
    vid_->slice_type = (int16_t)c.slice_type;
    vid_->nal_reference_idc = c.reference ? 2 : 0;
    vid_->rounding_weight = -1;
    // The 8x8 computation goes first, while the weight is still -1; the other way round, a weight
    // written by it could not be told from the one the 4x4 computation sets.
    compute_rounding_offsets8x8(vid_.get());
    EXPECT_EQ(vid_->rounding_weight, -1) << "the 8x8 computation leaves the weight";
    compute_rounding_offsets4x4(vid_.get());
    EXPECT_EQ(vid_->rounding_weight, c.weight) << c.slice_type;
    for (int p = 0; p < 3; ++p) {
      EXPECT_EQ(quant_.quant_entries_4x4[p][1][28][1][2].rounding_offset, c.intra) << c.slice_type;
      EXPECT_EQ(quant_.quant_entries_4x4[p][0][28][1][2].rounding_offset,
                c.inter < 0 ? -7 : c.inter);
      // At QP 28 the shift is 28 / 6 = 4 plus 4 for 4x4 blocks, hence 682 << 8. An 8x8 entry is
      // shifted by one more, because its quantiser drops one more bit.
      EXPECT_EQ(quant_.quant_entries_8x8[p][1][28][5][6].rounding_offset, c.intra << 1);
      EXPECT_EQ(quant_.quant_entries_8x8[p][0][28][5][6].rounding_offset,
                c.inter < 0 ? -7 : c.inter << 1);
    }
  }
  // One third and one sixth of the step 2^19 at QP 28.
  EXPECT_NEAR((682 << 8) / double(1 << 19), 1.0 / 3, 0.001);
}

TEST_F(OffsetsTest, ListsOfEverySliceClassPlaneAndType) {
  // List l of either size holds 10 l + 1 (raster position k adds k) in every set.
  for (int l = 0; l < OFFSET_LIST_COUNT; ++l) {
    for (int k = 0; k < 16; ++k) list4(0, l)[k] = (int16_t)(10 * l + 1 + k);
    for (int k = 0; k < 64; ++k) list8(0, l)[k] = (int16_t)(10 * l + 1 + k);
  }
  // [class I, P, B][type inter, intra][plane]
  static const int lists4[3][2][3] = {
      {{-1, -1, -1}, {0, 1, 2}}, {{9, 10, 11}, {3, 4, 5}}, {{12, 13, 14}, {6, 7, 8}}};
  // Within a slice class and type the 8x8 list number rises by 5 per plane, where the 4x4 number
  // rises by 1.
  static const int lists8[3][2][3] = {
      {{-1, -1, -1}, {0, 5, 10}}, {{3, 8, 13}, {1, 6, 11}}, {{4, 9, 14}, {2, 7, 12}}};
  const int types[3] = {I_SLICE, P_SLICE, B_SLICE};
  for (int cls = 0; cls < 3; ++cls) {
    vid_->slice_type = (int16_t)types[cls];
    compute_rounding_offsets4x4(vid_.get());
    compute_rounding_offsets8x8(vid_.get());
    for (int type = 0; type < 2; ++type)
      for (int p = 0; p < 3; ++p) {
        if (lists4[cls][type][p] < 0) continue;
        for (int i : {0, 51}) {
          const int shift = i / 6;
          // Row 3, column 1 is raster position 13 of a 4x4 list, and row 6, column 2 is position
          // 50 of an 8x8 list. For inter, P slice, plane 1 at QP 51, list 10 gives (100 + 1 + 13)
          // << 12 and 8x8 list 8 gives (80 + 1 + 50) << 13.
          EXPECT_EQ(quant_.quant_entries_4x4[p][type][i][3][1].rounding_offset,
                    (10 * lists4[cls][type][p] + 1 + 13) << (shift + 4))
              << cls << type << p;
          EXPECT_EQ(quant_.quant_entries_8x8[p][type][i][6][2].rounding_offset,
                    (10 * lists8[cls][type][p] + 1 + 50) << (shift + 5))
              << cls << type << p;
        }
      }
  }
}

TEST_F(OffsetsTest, PerQpSetsOrOneSharedSet) {
  vid_->slice_type = P_SLICE;
  // With the shared set, the same 1000 appears at QP 10 shifted by 1 + 4 and at QP 40 shifted by 6
  // + 4; only the shift depends on the QP.
  list4(0, 9)[0] = 1000;  // fixed: the one set of every QP
  compute_rounding_offsets4x4(vid_.get());
  EXPECT_EQ(quant_.quant_entries_4x4[0][0][10][0][0].rounding_offset, 1000 << 5);
  EXPECT_EQ(quant_.quant_entries_4x4[0][0][40][0][0].rounding_offset, 1000 << 10);

  inp_->AdaptRoundingFixed = 0;
  realloc_lists();
  // Changes the set of QP 30 alone. QP 31 has the same shift, 5 + 4, so its 342 shows that the
  // neighbouring set was not touched.
  list4(30, 9)[0] = 1000;
  compute_rounding_offsets4x4(vid_.get());
  EXPECT_EQ(quant_.quant_entries_4x4[0][0][30][0][0].rounding_offset, 1000 << 9);
  EXPECT_EQ(quant_.quant_entries_4x4[0][0][31][0][0].rounding_offset, 342 << 9);
}

// ---------------------------------------------------------------------------
// Adaptive rounding
// ---------------------------------------------------------------------------

TEST_F(OffsetsTest, UpdateFoldsTheMeasuresOfTheMode) {
  vid_->slice_type = P_SLICE;
  fill_store(vid_->rounding_adjust_4x4, 0, MB_16x16, 1);
  update_rounding_offsets(&mb_, MB_16x16, 0);
  // The 256 measures fold onto 16 positions, so each position receives 16 of them. With the 8x8
  // transform below, 64 positions receive four each, and measures of 2 add 8.
  for (int k = 0; k < 16; ++k) EXPECT_EQ(list4(0, 9)[k], 342 + 16);  // inter P luma
  EXPECT_EQ(list4(0, 3)[0], 342);

  fill_store(vid_->rounding_adjust_8x8, 0, MB_I8x8, 2);
  update_rounding_offsets(&mb_, MB_I8x8, 1);
  for (int k = 0; k < 64; ++k) EXPECT_EQ(list8(0, 1)[k], 342 + 8);  // intra 8x8 of P slices
}

TEST_F(OffsetsTest, UpdateClipsAfterEveryAddition) {
  vid_->slice_type = B_SLICE;
  int** m = vid_->rounding_adjust_4x4[0][MB_16x8];
  // Position 0 goes from 342 to -658, is clipped to 0 and then reaches 500. Clipping only after
  // the last addition would give -158 and end at 0. Position 5 would reach 5342 and stops at 1024,
  // the upper limit.
  m[0][0] = -1000;  // raster order: (0,0) before (0,4), both position 0
  m[0][4] = 500;
  m[1][1] = 5000;  // position 5
  update_rounding_offsets(&mb_, MB_16x8, 0);
  EXPECT_EQ(list4(0, 12)[0], 500);
  EXPECT_EQ(list4(0, 12)[5], 1024);
  EXPECT_EQ(list4(0, 12)[1], 342);
}

TEST_F(OffsetsTest, UpdateListBySliceTypeAndTransform) {
  struct Case {
    int slice_type, mode, t8;
    int list;  // of the 4x4 (t8 0) or 8x8 lists
  } cases[] = {
      {SI_SLICE, MB_I8x8, 1, 0}, {I_SLICE, MB_I4x4, 0, 0}, {SP_SLICE, MB_I16x16, 0, 3},
      {B_SLICE, MB_I4x4, 0, 6},  {B_SLICE, MB_I8x8, 1, 2}, {I_SLICE, MB_16x16, 0, 9},
      {SI_SLICE, MB_P8x8, 1, 3}, {B_SLICE, MB_COPY, 1, 4}, {SP_SLICE, MB_8x16, 0, 9},
  };
  for (const Case& c : cases) {
    // Updates accumulate in the lists, so each case starts again from the built-in values. The
    // store is zeroed after the update for the same reason, as a later case may use the same mode.
    set_default_qoffsets(&quant_, inp_.get());
    vid_->slice_type = (int16_t)c.slice_type;
    fill_store(c.t8 ? vid_->rounding_adjust_8x8 : vid_->rounding_adjust_4x4, 0, c.mode, 1);
    update_rounding_offsets(&mb_, c.mode, c.t8);
    fill_store(c.t8 ? vid_->rounding_adjust_8x8 : vid_->rounding_adjust_4x4, 0, c.mode, 0);
    for (int l = 0; l < OFFSET_LIST_COUNT; ++l) {
      const int base = c.t8 ? (l == 0 || l == 5 || l == 10 ? 682 : 342) : (l < 3 ? 682 : 342);
      const int v = c.t8 ? list8(0, l)[0] : list4(0, l)[0];
      EXPECT_EQ(v, base + (l == c.list ? (c.t8 ? 4 : 16) : 0))
          << "slice " << c.slice_type << " mode " << c.mode << " list " << l;
    }
  }
}

TEST_F(OffsetsTest, PcmLeavesTheListsAlone) {
  fill_store(vid_->rounding_adjust_4x4, 0, MB_IPCM, 9);
  fill_store(vid_->rounding_adjust_8x8, 0, MB_IPCM, 9);
  // Runs through the five slice types with both transform flags. The stores hold 9, so any PCM
  // update would show in the lists.
  for (int slice_type = 0; slice_type < 5; ++slice_type) {
    vid_->slice_type = (int16_t)slice_type;
    update_rounding_offsets(&mb_, MB_IPCM, 0);
    update_rounding_offsets(&mb_, MB_IPCM, 1);
  }
  for (int l = 0; l < OFFSET_LIST_COUNT; ++l) {
    EXPECT_EQ(list4(0, l)[7], l < 3 ? 682 : 342);
    EXPECT_EQ(list8(0, l)[7], (l == 0 || l == 5 || l == 10) ? 682 : 342);
  }
}

TEST_F(OffsetsTest, UpdateUsesTheSetOfTheMacroblockQp) {
  inp_->AdaptRoundingFixed = 0;
  realloc_lists();
  vid_->slice_type = P_SLICE;
  mb_.qp = 20;
  fill_store(vid_->rounding_adjust_4x4, 0, MB_16x16, 1);
  update_rounding_offsets(&mb_, MB_16x16, 0);
  // Only the set of the macroblock's QP moves; sets 21 and 0 still hold the built-in value.
  EXPECT_EQ(list4(20, 9)[0], 342 + 16);
  EXPECT_EQ(list4(21, 9)[0], 342);
  EXPECT_EQ(list4(0, 9)[0], 342);
}

TEST_F(OffsetsTest, UpdateOfChromaAndOf444Planes) {
  vid_->slice_type = P_SLICE;
  inp_->AdaptRndChroma = 1;
  // A decoy: with P8x8 and the 8x8 transform the chroma measures must come from slot 4. Reading
  // this slot would add 400 instead of 4.
  fill_store(vid_->rounding_adjust_4x4, 1, MB_P8x8, 100);  // not read with the 8x8 transform
  fill_store(vid_->rounding_adjust_4x4, 1, 4, 1);
  fill_store(vid_->rounding_adjust_4x4, 2, 4, 2);
  update_rounding_offsets(&mb_, MB_P8x8, 1);
  EXPECT_EQ(list4(0, 10)[5], 342 + 4);  // 8x8 chroma: each position four times
  EXPECT_EQ(list4(0, 11)[5], 342 + 8);

  vid_->colour_format = YUV422;
  // The 4:2:2 chroma block has 8 x 16 samples, that is eight 4x4 blocks, so each position receives
  // eight measures instead of four.
  vid_->MbHeightC = 16;
  fill_store(vid_->rounding_adjust_4x4, 1, MB_I4x4, 1);
  update_rounding_offsets(&mb_, MB_I4x4, 0);
  EXPECT_EQ(list4(0, 4)[0], 342 + 8);  // intra P chroma, 8 x 16 samples

  // Jointly coded 4:4:4: planes 1 and 2 into L + 1, L + 2 (4x4) and L + 5, L + 10 (8x8).
  set_default_qoffsets(&quant_, inp_.get());
  vid_->colour_format = YUV444;
  vid_->joint_444_coding = 1;
  for (int p = 0; p < 3; ++p) {
    // Each plane gets its own value, so the sums 16, 32, 48 for 4x4 and 4, 8, 12 for 8x8 show
    // which plane fed which list.
    fill_store(vid_->rounding_adjust_4x4, p, MB_16x16, p + 1);
    fill_store(vid_->rounding_adjust_8x8, p, MB_16x16, p + 1);
  }
  update_rounding_offsets(&mb_, MB_16x16, 0);
  update_rounding_offsets(&mb_, MB_16x16, 1);
  EXPECT_EQ(list4(0, 9)[0], 342 + 16);
  EXPECT_EQ(list4(0, 10)[0], 342 + 32);
  EXPECT_EQ(list4(0, 11)[0], 342 + 48);
  EXPECT_EQ(list8(0, 3)[0], 342 + 4);
  EXPECT_EQ(list8(0, 8)[0], 342 + 8);
  EXPECT_EQ(list8(0, 13)[0], 342 + 12);

  // Separate colour planes: the plane being coded moves the list.
  set_default_qoffsets(&quant_, inp_.get());
  vid_->joint_444_coding = 0;
  inp_->SeparateColourPlane = 1;
  vid_->colour_plane_id = 2;
  update_rounding_offsets(&mb_, MB_16x16, 0);
  update_rounding_offsets(&mb_, MB_16x16, 1);
  // The gain of 16 comes from plane 0 of the store, which still holds 1; plane 2 holds 3 and would
  // give 48. So colour_plane_id chooses the list, while the measures are read from plane 0.
  EXPECT_EQ(list4(0, 11)[0], 342 + 16);
  EXPECT_EQ(list4(0, 9)[0], 342);
  EXPECT_EQ(list8(0, 13)[0], 342 + 4);
}

TEST_F(OffsetsTest, StoreOperations) {
  int**** s = vid_->rounding_adjust_4x4;
  vid_->joint_444_coding = 1;
  inp_->Transform8x8Mode = 0;
  for (int p = 0; p < 3; ++p) {
    fill_store(s, p, 3, 30 + p);
    fill_store(s, p, ROUNDING_WORK_SLOT, 0);
  }
  // Copies the 4x4 block at row 4, column 8 from slot 3 to the working slot in the three planes,
  // because joint_444_coding is set. The zeros just below and to the right show that nothing more
  // is copied.
  load_rounding_adjustments_4x4(vid_.get(), s, 3, 4, 8);
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(s[p][ROUNDING_WORK_SLOT][4][8], 30 + p);
    EXPECT_EQ(s[p][ROUNDING_WORK_SLOT][7][11], 30 + p);
    EXPECT_EQ(s[p][ROUNDING_WORK_SLOT][8][8], 0);
    EXPECT_EQ(s[p][ROUNDING_WORK_SLOT][4][12], 0);
  }
  fill_store(s, 0, ROUNDING_WORK_SLOT, 5);
  save_rounding_adjustments_mb(vid_.get(), s, 6);
  EXPECT_EQ(s[0][6][15][15], 5);
  EXPECT_EQ(s[1][6][0][0], 0);  // plane 1's working slot held the loaded block only
  EXPECT_EQ(s[1][6][4][8], 31);
  save_rounding_adjustments_4x4(vid_.get(), s, 2, 12, 0);
  EXPECT_EQ(s[0][2][12][0], 5);
  EXPECT_EQ(s[0][2][11][0], 0);
  load_rounding_adjustments_mb(vid_.get(), s, 3);
  EXPECT_EQ(s[2][ROUNDING_WORK_SLOT][0][0], 32);

  // The four 8x8 blocks' sub-modes gather into slot 8.
  fill_store(s, 0, MB_P8x8, -1);
  fill_store(s, 0, 4, 4);
  fill_store(s, 0, 5, 5);
  fill_store(s, 0, 7, 7);
  // The first member is the sub-mode of each 8x8 block, and also the slot its quarter is copied
  // from. Block 1 has sub-mode 0, so the upper right quarter must keep the -1 written above.
  const BlockPartInfo b8[4] = {
      {4, 0, {0, 0}, 0}, {0, 0, {0, 0}, 0}, {5, 0, {0, 0}, 0}, {7, 0, {0, 0}, 0}};
  inp_->AdaptiveRounding = 1;
  collect_p8x8_rounding_adjustments(vid_.get(), inp_.get(), b8, s);
  EXPECT_EQ(s[0][MB_P8x8][0][0], 4);
  EXPECT_EQ(s[0][MB_P8x8][7][7], 4);
  EXPECT_EQ(s[0][MB_P8x8][0][8], -1);
  EXPECT_EQ(s[0][MB_P8x8][8][0], 5);
  EXPECT_EQ(s[0][MB_P8x8][15][15], 7);

  // The 8x8 store is cleared only when Transform8x8Mode is set. The 9 therefore has to outlast
  // both clearing calls and disappear once the mode is switched on.
  fill_store(vid_->rounding_adjust_8x8, 2, ROUNDING_WORK_SLOT, 9);
  clear_working_rounding_adjustments(vid_.get());
  EXPECT_EQ(s[2][ROUNDING_WORK_SLOT][0][0], 0);
  EXPECT_EQ(s[2][3][0][0], 32);
  EXPECT_EQ(vid_->rounding_adjust_8x8[2][ROUNDING_WORK_SLOT][0][0], 9);  // no 8x8 transform
  clear_rounding_adjustments(vid_.get());
  EXPECT_EQ(s[2][3][15][15], 0);
  EXPECT_EQ(vid_->rounding_adjust_8x8[2][ROUNDING_WORK_SLOT][0][0], 9);
  inp_->Transform8x8Mode = 1;
  clear_rounding_adjustments(vid_.get());
  EXPECT_EQ(vid_->rounding_adjust_8x8[2][ROUNDING_WORK_SLOT][0][0], 0);
}

}  // namespace
