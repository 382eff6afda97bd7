// The encoder's texture and depth key tables on the shared configuration reader.
#include "configfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using zartest::literal;

// A row with a null name ends a table, so the walk needs no length. Table order and repeated names
// are kept, which the size, order and position tests below rely on.
std::vector<std::string> names_of(const ConfigMapEntry* map) {
  std::vector<std::string> names;
  for (const ConfigMapEntry* row = map; row->name; ++row) names.push_back(row->name);
  return names;
}

// Exact, case-sensitive search that returns the first match. It gives nullptr for an absent name,
// and the callers below dereference the result directly, so they must ask for keys the table has.
const ConfigMapEntry* row_of(const ConfigMapEntry* map, const std::string& name) {
  for (const ConfigMapEntry* row = map; row->name; ++row)
    if (name == row->name) return row;
  return nullptr;
}

// Index of a key in a name list, -1 when absent.
int index_of(const std::vector<std::string>& names, const std::string& key) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return (int)i;
  return -1;
}

// The two parameter images are globals shared by every test, while the record belongs to one test.
// SetUp therefore restores the images too, so that values parsed by one test cannot reach the
// next.
class KeyTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The allocation has to come before reset(), which writes through this pointer.
    record = new InputParams();
    reset();
  }
  void TearDown() override { delete record; }

  // Both images cleared and set to their defaults, the record cleared.
  void reset() {
    // Clearing comes before SetConfigDefaults, since the other order would wipe the defaults
    // again. Clearing with memset is valid as long as InputParams holds plain data and no members
    // with constructors.
    memset(&texture_param_image, 0, sizeof texture_param_image);
    memset(&depth_param_image, 0, sizeof depth_param_image);
    SetConfigDefaults(texture_key_map);
    SetConfigDefaults(depth_key_map);
    // The record stays all zero, without defaults, so a non-zero value seen in it later must have
    // been put there by a parse.
    memset(record, 0, sizeof *record);
  }

  // Parses the text with the pass's table and notes into `record`; returns
  // the console text (standard output, then standard error).
  std::string parse(int pass, const std::string& text) {
    // The parser takes a non-const character pointer, so it gets a private copy and the caller's
    // text stays untouched. The size passed along does not count the terminating zero.
    std::string buffer = text;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ParseConfigContent(record, key_map_of_pass(pass), buffer.data(), (int)buffer.size(), pass,
                       unknown_key_note_of_pass(pass));
    // Standard error is collected first but appended last. Both captures must be ended here,
    // because googletest allows one active capture per stream and the next parse() starts new
    // ones.
    const std::string err = testing::internal::GetCapturedStderr();
    return testing::internal::GetCapturedStdout() + err;
  }

  InputParams* record = nullptr;
};

TEST_F(KeyTableTest, TablesHaveTheirSizes) {
  // The terminating row is not counted, so the constants must equal the number of real keys.
  EXPECT_EQ(names_of(texture_key_map).size(), (size_t)TEXTURE_KEY_COUNT);
  EXPECT_EQ(names_of(depth_key_map).size(), (size_t)DEPTH_KEY_COUNT);
  EXPECT_EQ(names_of(texture_key_map).front(), "ProfileIDC");
  EXPECT_EQ(names_of(texture_key_map).back(), "SEI_DepthAcquisitionInfo");
  EXPECT_EQ(names_of(depth_key_map).back(), "SEIMessageText");
}

TEST_F(KeyTableTest, DepthOrderDiffersOnlyWhereDescribed) {
  const std::vector<std::string> texture = names_of(texture_key_map);
  const std::vector<std::string> depth = names_of(depth_key_map);
  // Finds the first key in the depth table and expects the others right behind it in the given
  // order. ASSERT_GE returns from the lambda alone, which stops a missing first key (-1) from
  // being used as an index; the remaining groups are still checked.
  auto consecutive = [&](const std::vector<std::string>& keys) {
    int at = index_of(depth, keys[0]);
    ASSERT_GE(at, 0) << keys[0];
    for (size_t i = 1; i < keys.size(); ++i) EXPECT_EQ(depth[at + i], keys[i]) << keys[0];
  };
  consecutive({"GradualViewRefresh", "3DVCoding", "3DVCodingOrder", "DepthType"});
  consecutive({"MantissaLenDepthRange", "ViewSynRDO", "VSDWeight", "SSEWeight", "ViewSynCfg",
               "DepthBasedMVP", "SubPelOption"});
  consecutive({"TemporalImprovement", "PreJVFMode"});
  consecutive({"ThresholdForInLoopJVF", "IVMP", "DISP", "PSIP", "NonlinearDepth",
               "NonlinearDepthModel", "NonlinearDepthThreshold", "Log2MaxFNumMinus4"});
  consecutive({"RandomIntraMBRefresh", "DepthRangeBasedWP", "WeightedPrediction",
               "WeightedBiprediction", "WPMethod"});

  // Apart from the moved and the table-only keys both tables keep one order.
  const std::set<std::string> moved = {"3DVCoding", "3DVCodingOrder", "DepthBasedMVP",
                                       "DepthRangeBasedWP"};
  // These two sets must list every key that one table has and the other lacks. A key added to a
  // single table without an entry here makes the final comparison of the two orders fail.
  const std::set<std::string> texture_only = {"ThresholdForDMVP",        "SliceHeaderPred",
                                              "PredSliceHeaderSrc",      "PredRefListsSrc",
                                              "PredWeightTableSrc",      "PredDecRefPicMarkingSrc",
                                              "SEI_DepthAcquisitionInfo"};
  const std::set<std::string> depth_only = {"ViewSynRDO", "VSDWeight",      "SSEWeight",
                                            "ViewSynCfg", "IVMP",           "DISP",
                                            "PSIP",       "NonlinearDepth", "NonlinearDepthModel",
                                            "NonlinearDepthThreshold"};
  std::vector<std::string> t, d;
  for (const std::string& n : texture)
    if (!moved.count(n) && !texture_only.count(n)) t.push_back(n);
  for (const std::string& n : depth) {
    // Depth-only names are dropped here, while a texture-only name found in the depth table is
    // reported by the next check instead of being filtered silently.
    if (!moved.count(n) && !depth_only.count(n)) d.push_back(n);
    EXPECT_FALSE(texture_only.count(n)) << n;
  }
  for (const std::string& n : depth_only) EXPECT_EQ(index_of(texture, n), -1) << n;
  // What is left must match name by name, so both a missing key and two swapped keys are caught.
  EXPECT_EQ(t, d);
}

// Every row of a table points into its own image, at a field of its own, and a
// key that both tables have sets the same field with the same type and size.
TEST_F(KeyTableTest, RowsPointAtDistinctFieldsOfTheirImage) {
  struct Table {
    const ConfigMapEntry* map;
    const InputParams* image;
  };
  std::map<std::string, std::pair<size_t, const ConfigMapEntry*>> texture_rows;
  // The texture table has to come first: its pass fills texture_rows, against which the depth rows
  // are then compared.
  for (const Table& table : {Table{texture_key_map, &texture_param_image},
                             Table{depth_key_map, &depth_param_image}}) {
    const char* base = (const char*)table.image;
    std::map<size_t, std::string> field_owner;
    std::set<std::string> names;
    for (const ConfigMapEntry* row = table.map; row->name; ++row) {
      SCOPED_TRACE(row->name);
      // The insert reports false for a name already seen, so a key listed twice in one table fails
      // here.
      EXPECT_TRUE(names.insert(row->name).second);
      const char* target = (const char*)row->target;
      // Integer and floating-point rows take their width from the type; for the remaining types
      // the row's size field is the width in bytes.
      size_t width = row->type == CONFIG_INT      ? sizeof(int)
                     : row->type == CONFIG_DOUBLE ? sizeof(double)
                                                  : (size_t)row->size;
      ASSERT_GE(target, base);
      // The end of a field may coincide with the end of the image, hence less-or-equal. A row
      // pointing into the other table's image fails one of these two bounds.
      ASSERT_LE(target + width, base + sizeof(InputParams));
      // Offsets, unlike addresses, can be compared between the two images, because both have the
      // type InputParams.
      size_t offset = target - base;
      // If the offset is taken, emplace keeps the first owner and returns it, so the message can
      // name both keys.
      auto [it, fresh] = field_owner.emplace(offset, row->name);
      if (!fresh) {
        // The one permitted alias is InputFile1 and InputFile, and the string also fixes their
        // order: InputFile1 must be the earlier row.
        EXPECT_EQ(it->second + "/" + row->name, "InputFile1/InputFile");
      }
      if (table.map == texture_key_map) {
        texture_rows[row->name] = {offset, row};
      } else if (texture_rows.count(row->name)) {
        const auto& [t_offset, t_row] = texture_rows[row->name];
        EXPECT_EQ(offset, t_offset);
        EXPECT_EQ(row->type, t_row->type);
        EXPECT_EQ(row->size, t_row->size);
      }
    }
  }
  EXPECT_EQ((char*)row_of(texture_key_map, "InputFile")->target,
            texture_param_image.input_file[0].file_name);
  EXPECT_EQ(row_of(texture_key_map, "InputFile")->size, FILE_NAME_SIZE);
  EXPECT_EQ(row_of(depth_key_map, "NonlinearDepthModel")->size, 2047);
  EXPECT_EQ(row_of(texture_key_map, "3DVCodingOrder")->target,
            (void*)texture_param_image.ThreeDVCodingOrder);
  EXPECT_EQ(row_of(texture_key_map, "IDRPeriod")->target, (void*)&texture_param_image.idr_period);
}

TEST_F(KeyTableTest, DefaultsWithoutConfiguration) {
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    // Empty text assigns nothing, so the values checked below are the defaults, carried from the
    // image of this pass into the record.
    parse(pass, "");
    const InputParams& p = *record;
    EXPECT_EQ(p.ProfileIDC, 88);
    EXPECT_EQ(p.LevelIDC, 21);
    EXPECT_DOUBLE_EQ(p.FrameRate, 30.0);
    EXPECT_EQ(p.FramesToBeEncoded, 1);
    EXPECT_EQ(p.QPISlice, 24);
    EXPECT_EQ(p.QPPSlice, 24);
    EXPECT_EQ(p.QPBSlice, 24);
    EXPECT_EQ(p.SearchRange, 16);
    EXPECT_EQ(p.NumberReferenceFrames, 1);
    EXPECT_EQ(p.SourceWidth, 176);
    EXPECT_EQ(p.SourceHeight, 144);
    EXPECT_EQ(p.OutputWidth, 176);
    EXPECT_EQ(p.OriginalHeight, 144);
    EXPECT_EQ(p.YUVFormat, 1);
    EXPECT_EQ(p.SourceBitDepthLuma, 8);
    EXPECT_EQ(p.OutputBitDepthChroma, 8);
    EXPECT_DOUBLE_EQ(p.LambdaWeightPSlice, 0.68);
    EXPECT_EQ(p.VUI_time_scale, 60000);
    EXPECT_EQ(p.CompatibilityCategory, pass);  // the depth table's default is 1
  }
  // After the loop the record holds the result of the depth pass, so defaults of depth-only keys
  // can be checked here.
  EXPECT_EQ(record->ViewSynRDO, 1);
  EXPECT_EQ(record->VSDWeight, 4);
}

// Both keys write the same field, so the last line of the text decides. Trying both orders shows
// that the position of the rows in the table does not matter. The second text also covers a quoted
// value, whose space is kept and whose quotes are removed.
TEST_F(KeyTableTest, LaterInputFileNameWins) {
  parse(0, "InputFile1 = first.yuv\nInputFile = second.yuv\n");
  EXPECT_STREQ(record->input_file[0].file_name, "second.yuv");
  parse(0, "InputFile = \"a b.yuv\"\nInputFile1 = c.yuv\n");
  EXPECT_STREQ(record->input_file[0].file_name, "c.yuv");
}

TEST_F(KeyTableTest, KeysOfTheOtherTableAreNotRecognised) {
  std::string out = parse(0, "ViewSynRDO = 0\n");
  EXPECT_NE(out.find("Parameter Name 'ViewSynRDO' not recognized. It belongs to the depth "
                     "configuration (-depp/-depf)."),
            std::string::npos);
  out = parse(1, "SliceHeaderPred = 1\n");
  EXPECT_NE(out.find("Parameter Name 'SliceHeaderPred' not recognized. It belongs to the texture "
                     "configuration (-p/-f)."),
            std::string::npos);
  // A name that neither table has gets no note, whatever its case.
  out = parse(0, "QPPSlce = 20\nivmp = 1\n");
  // The newline directly after the period proves that no note was added.
  EXPECT_NE(out.find("'QPPSlce' not recognized.\n"), std::string::npos) << out;
  // The name is echoed as typed, yet the note still finds IVMP, so that lookup ignores case.
  EXPECT_NE(out.find("'ivmp' not recognized. It belongs to the depth"), std::string::npos) << out;
  out = parse(1, "viewsynrdo = 0\n");
  // The exact comparison also rules out any warning on either stream. Since the default of
  // ViewSynRDO is 1, the 0 read next shows that the lower-case key was really stored.
  EXPECT_EQ(out, ".");
  EXPECT_EQ(record->ViewSynRDO, 0);
}

TEST_F(KeyTableTest, DepthPassCopiesTheDepthImage) {
  parse(0, "QPISlice = 30");
  EXPECT_EQ(record->QPISlice, 30);
  parse(1, "QPISlice = 31");
  EXPECT_EQ(record->QPISlice, 31);
  // The depth pass replaced the value in the record but left the texture image at 30, so the
  // passes do not overwrite each other's settings.
  EXPECT_EQ(texture_param_image.QPISlice, 30);
}

struct LimitCase {
  int pass;
  const char* text;
  // Lowers the bottom of the QP ranges: with 6, a QPISlice of -6 is accepted, with 0 it is
  // rejected, and RCMinQPBSlice = -7 falls just below [-6, 51].
  int qp_offset;
  int code;             // 0: accepted
  // Null for accepted cases, where it is never read.
  const char* message;
};

// Several pairs sit on either side of a limit, such as 8191 and 8192. DepthType and Precision are
// limited in the depth pass but not in the texture pass. A bit depth of 10 lies within [8, 14] and
// still ends with code 500, whereas 15 gives the range error 400.
const LimitCase limit_cases[] = {
    {0, "QPISlice = 60", 0, 400,
     "Error in input parameter QPISlice. Check configuration file. Value should be in [0, 51] "
     "range."},
    {0, "QPISlice = -6", 6, 0, nullptr},
    {0, "QPISlice = -6", 0, 400,
     "Error in input parameter QPISlice. Check configuration file. Value should be in [0, 51] "
     "range."},
    {1, "RCMinQPBSlice = -7", 6, 400,
     "Error in input parameter RCMinQPBSlice. Check configuration file. Value should be in [-6, "
     "51] range."},
    {0, "FrameRate = 480.5", 0, 400,
     "Error in input parameter FrameRate. Check configuration file. Value should be in [0.00, "
     "480.00] range."},
    {0, "FramesToBeEncoded = -2", 0, 400,
     "Error in input parameter FramesToBeEncoded. Check configuration file. Value should not be "
     "smaller than -1."},
    {0, "DepthType = 2", 0, 0, nullptr},
    {1, "DepthType = 2", 0, 400,
     "Error in input parameter DepthType. Check configuration file. Value should be in [0, 1] "
     "range."},
    {0, "Precision = 5", 0, 0, nullptr},
    {1, "Precision = 5", 0, 400,
     "Error in input parameter Precision. Check configuration file. Value should be in [1, 4] "
     "range."},
    {0, "NumberOfViews = 16", 0, 0, nullptr},
    {0, "NumberOfViews = 17", 0, 400,
     "Error in input parameter NumberOfViews. Check configuration file. Value should be in [1, 16] "
     "range."},
    {1, "NumberOfViews = 0", 0, 400,
     "Error in input parameter NumberOfViews. Check configuration file. Value should be in [1, 16] "
     "range."},
    {0, "SearchRange = 8191", 0, 0, nullptr},
    {0, "SearchRange = 8192", 0, 400,
     "Error in input parameter SearchRange. Check configuration file. Value should be in [0, 8191] "
     "range."},
    {1, "AlcSearchRangeY = 8192", 0, 400,
     "Error in input parameter AlcSearchRangeY. Check configuration file. Value should be in [0, "
     "8191] range."},
    {0, "SourceBitDepthLuma = 10", 12, 500,
     "Source picture has higher bit depth than imgpel data type"},
    {1, "OutputBitDepthChroma = 9", 0, 500,
     "Source picture has higher bit depth than imgpel data type"},
    {0, "SourceBitDepthLuma = 15", 0, 400,
     "Error in input parameter SourceBitDepthLuma. Check configuration file. Value should be in "
     "[8, 14] range."},
    {1, "VSDWeight = 0 SSEWeight = 1", 0, 0, nullptr},
    {1, "VSDWeight = 0 SSEWeight = 0", 0, 400,
     "Error in input parameter VSDWeight. Check configuration file. VSDWeight and SSEWeight should "
     "not both be 0."},
};

TEST_F(KeyTableTest, RangeTestOfEachPass) {
  for (const LimitCase& c : limit_cases) {
    // Without this, a rejected value from one case could remain in the image and fail the next
    // one.
    reset();
    parse(c.pass, c.text);
    SCOPED_TRACE(std::string(c.text) + (c.pass ? " (depth)" : " (texture)"));
    // A rejected case ends the process, so EXPECT_EXIT runs it in a child. Exit status keeps the
    // low eight bits, hence the mask: 400 becomes 144 and 500 becomes 244. The message is matched
    // as a regular expression and contains brackets and periods, so it goes through literal().
    // Accepted cases run in the test process itself.
    if (c.code)
      EXPECT_EXIT(check_key_ranges(c.pass, &c.qp_offset), testing::ExitedWithCode(c.code & 255),
                  literal(c.message));
    else
      check_key_ranges(c.pass, &c.qp_offset);
  }
}

TEST_F(KeyTableTest, DefaultsPassTheRangeTest) {
  // No parse is needed, as SetUp has already put the defaults into both images. A null offset is a
  // permitted argument.
  check_key_ranges(0, nullptr);
  check_key_ranges(1, nullptr);
}

TEST_F(KeyTableTest, ListingShowsEveryTextureRow) {
  parse(0, "OutputFile = out.264");
  testing::internal::CaptureStdout();
  // The listing reads through the table into the texture image, so it shows the OutputFile parsed
  // above next to untouched defaults.
  int rows = DisplayConfigParams(texture_key_map, "Encoder Parameters");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rows, TEXTURE_KEY_COUNT);
  EXPECT_NE(out.find("*               Encoder Parameters                   *\n"), std::string::npos);
  // The leading newline ties the match to the start of a line, and the run of four lines checks
  // the row order and the two decimals of a floating-point value.
  EXPECT_NE(out.find("\nParameter ProfileIDC = 88\nParameter IntraProfile = 0\n"
                     "Parameter LevelIDC = 21\nParameter FrameRate = 30.00\n"),
            std::string::npos);
  EXPECT_NE(out.find("\nParameter OutputFile = out.264\n"), std::string::npos);
  size_t lines = 0;
  for (char c : out) lines += c == '\n';
  // Each row takes exactly one line; the other four belong to the text around the rows, such as
  // the title.
  EXPECT_EQ(lines, (size_t)TEXTURE_KEY_COUNT + 4);
}

}  // namespace
