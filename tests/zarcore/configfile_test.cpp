// Configuration reader: tokeniser, item storage, limits, listing and file loading.
#include "configfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fatal.h"

namespace {

// Tests a configuration reader that turns "Name = value" text into fields of a parameter struct. A
// map row ties a name to a field of one of two global images; the parser stores values through
// those rows and then copies the chosen image into the caller's record. Defaults therefore have to
// be set before parsing, and limits are checked on the images in a separate step afterwards.
// Errors that end the program are tested in child processes by exit status and message, while file
// loading reports failure with a null result and a text in fatal_message_buffer. The images are
// shared between tests, so the fixture resets them before each one.
struct TestParams {
  int Num;
  double Real;
  char Name[8];
  char InputFile[64];
  int QP;
  int Range;
  int Least;
  double RealRange;
  double RealLeast;
  int Free;
};

TestParams first_image;
TestParams second_image;

// A row gives name, target, type, default, kind of limit, lower and upper bound, and the byte size
// of a text field. The row with the null name ends the table. Row order matters to the tests:
// limits are checked and rows are listed in this order.
ConfigMapEntry test_map[] = {
    {"Num", &first_image.Num, CONFIG_INT, 3.9, CONFIG_NO_LIMIT, 0, 0, 0},
    {"Real", &first_image.Real, CONFIG_DOUBLE, 1.5, CONFIG_NO_LIMIT, 0, 0, 0},
    {"Name", first_image.Name, CONFIG_TEXT, 0, CONFIG_NO_LIMIT, 0, 0, sizeof first_image.Name},
    {"InputFile", first_image.InputFile, CONFIG_TEXT, 0, CONFIG_NO_LIMIT, 0, 0,
     sizeof first_image.InputFile},
    {"QP", &first_image.QP, CONFIG_INT, 24, CONFIG_QP_RANGE, 0, 51, 0},
    {"Range", &first_image.Range, CONFIG_INT, 1, CONFIG_RANGE, 1, 5, 0},
    {"Least", &first_image.Least, CONFIG_INT, 2, CONFIG_MIN, 2, 0, 0},
    {"RealRange", &first_image.RealRange, CONFIG_DOUBLE, 30, CONFIG_RANGE, 0, 480, 0},
    {"RealLeast", &first_image.RealLeast, CONFIG_DOUBLE, 2, CONFIG_MIN, 2, 0, 0},
    {"Free", &first_image.Free, CONFIG_INT, -7, CONFIG_NO_LIMIT, 0, 0, 0},
    {nullptr, nullptr, 0, 0, 0, 0, 0, 0},
};

// Uses the same name as a row of test_map but points into second_image, so a test can tell which
// image a value was stored in.
ConfigMapEntry second_map[] = {
    {"Num", &second_image.Num, CONFIG_INT, 99, CONFIG_NO_LIMIT, 0, 0, 0},
    {nullptr, nullptr, 0, 0, 0, 0, 0, 0},
};

}  // namespace

// ParseConfigContent is given no image pointer, only a flag, so the two images and their size
// reach it through this object.
const ConfigParamImages config_param_images = {&first_image, &second_image, sizeof(TestParams)};

namespace {

// Escapes a literal text for a death-test pattern.
std::string literal(const std::string& text) {
  // EXPECT_EXIT takes a regular expression. Unescaped, "[0, 51]" would stand for one character out
  // of a set; escaped as "\[0, 51\]" it matches the limits as printed.
  std::string out;
  for (char c : text) {
    if (strchr("\\^$.|?*+()[]{}", c)) out += '\\';
    out += c;
  }
  return out;
}

class ConfigReaderTest : public ::testing::Test {
 protected:
  // The images are cleared before the defaults are set, because SetConfigDefaults leaves text rows
  // alone: without the memset a Name from an earlier case would survive. Table-driven tests call
  // this again for each case.
  void SetUp() override {
    memset(&first_image, 0, sizeof first_image);
    memset(&second_image, 0, sizeof second_image);
    SetConfigDefaults(test_map);
    memset(&record, 0, sizeof record);
  }

  // Parses a copy of the text and returns what it printed on standard
  // output; what it printed on standard error goes to err, the number of
  // unknown names to unknown.
  std::string parse(const std::string& text, int use_second = 0, UnknownKeyNote note = nullptr) {
    // The parser takes a writable character pointer and a length, so it works on a copy and the
    // caller's text stays as it was.
    std::string buffer = text;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    unknown =
        ParseConfigContent(&record, test_map, buffer.data(), (int)buffer.size(), use_second, note);
    // Both captures have to be ended here, since googletest allows only one open capture per
    // stream and the next parse() starts new ones.
    err = testing::internal::GetCapturedStderr();
    return testing::internal::GetCapturedStdout();
  }
  // The same inside a death test, which reads standard error itself.
  void parse_to_exit(const std::string& text) {
    std::string buffer = text;
    ParseConfigContent(&record, test_map, buffer.data(), (int)buffer.size(), 0);
  }

  // Receives the copy of the chosen image; the parser itself stores values in the images, through
  // the map rows.
  TestParams record;
  std::string err;
  int unknown = 0;
};

TEST_F(ConfigReaderTest, DefaultsTruncateIntegersAndLeaveTexts) {
  // Text rows have no default to apply, so a text already in the field must survive the call,
  // while 3.9 for the integer Num is cut to 3, not rounded to 4.
  strcpy(first_image.Name, "keep");
  SetConfigDefaults(test_map);
  EXPECT_EQ(first_image.Num, 3);
  EXPECT_EQ(first_image.Free, -7);
  EXPECT_DOUBLE_EQ(first_image.Real, 1.5);
  EXPECT_STREQ(first_image.Name, "keep");
}

// One input text and the fields expected in the record afterwards. For example, in Name = "a#b"
// Num = 2 the hash ends the quoted token at "a" and drops the rest of the line, so Num keeps its
// default 3. In "Bogus Num = 6 Other" the first name is reported and skipped alone because no '='
// follows it, and Other is not reported because a last token starts no item.
struct TokenCase {
  const char* label;
  const char* text;
  int num;
  const char* name;
  const char* input_file;
  double real;
  int unknown_reports;
};

// Defaults: Num 3, Name "", InputFile "", Real 1.5.
const TokenCase token_cases[] = {
    {"quoted name with a blank, then a comment", "InputFile = \"my file.yuv\" # the source\n", 3,
     "", "my file.yuv", 1.5, 0},
    {"tab inside quotes", "Name = \"a\tb\"", 3, "a\tb", "", 1.5, 0},
    {"empty quotes give an empty text", "Name = x Name = \"\"", 3, "", "", 1.5, 0},
    {"newline ends a quoted token", "Name = \"ab\nNum = 4", 4, "ab", "", 1.5, 0},
    {"hash inside quotes starts a comment", "Name = \"a#b\" Num = 2\nReal = 2", 3, "a", "", 2.0,
     0},
    {"comment directly after a value", "Num = 4# Num = 5\nReal = 0.25", 4, "", "", 0.25, 0},
    {"names ignore case", "num = 5 REAL = -2.5e1", 5, "", "", -25.0, 0},
    {"items span lines", "Num\n=\n9", 9, "", "", 1.5, 0},
    {"several items on one line", "Num = 1 Real = 0.5 Name = z", 1, "z", "", 0.5, 0},
    {"CR LF keeps CR in a text, a number still converts", "Name = abc\r\nNum = 7\r\n", 7, "abc\r",
     "", 1.5, 0},
    {"CR outside a token is skipped", "\r Num = 3\r", 3, "", "", 1.5, 0},
    {"partial number", "Num = 12abc Real = 2.5x", 12, "", "", 2.5, 0},
    {"item without blanks is one unknown token", "Num=10 Real = 3", 3, "", "", 3.0, 1},
    {"unknown item is one report", "Bogus = 1 Num = 6", 6, "", "", 1.5, 1},
    {"unknown item with its value on the next line", "Bogus =\n1\nNum = 6", 6, "", "", 1.5, 1},
    {"unknown names without '='", "Bogus Num = 6 Other", 6, "", "", 1.5, 1},
    {"unknown name and '=' as last tokens", "Num = 6 Bogus =", 6, "", "", 1.5, 1},
    {"last token never starts an item", "Num = 1 Name", 1, "", "", 1.5, 0},
    {"text key and '=' as last tokens clear the text", "Name = x Name =", 3, "", "", 1.5, 0},
    {"quote as last byte clears the text", "Name = x Name = \"", 3, "", "", 1.5, 0},
    {"empty text", "", 3, "", "", 1.5, 0},
    {"only comments", "# Num = 8\n  # Real = 9\n", 3, "", "", 1.5, 0},
};

TEST_F(ConfigReaderTest, TokeniserCases) {
  for (const TokenCase& c : token_cases) {
    // Googletest runs SetUp once per test, not per table row, so it is repeated by hand; otherwise
    // values of the previous case would pass for defaults.
    SetUp();
    std::string out = parse(c.text);
    SCOPED_TRACE(c.label);
    EXPECT_EQ(record.Num, c.num);
    EXPECT_STREQ(record.Name, c.name);
    EXPECT_STREQ(record.InputFile, c.input_file);
    EXPECT_DOUBLE_EQ(record.Real, c.real);
    size_t reports = 0;
    // Counts the messages by searching on from one past the last hit. The count must agree with
    // the parser's return value, which is checked separately below.
    for (size_t at = err.find("not recognized"); at != std::string::npos;
         at = err.find("not recognized", at + 1))
      ++reports;
    EXPECT_EQ(reports, (size_t)c.unknown_reports) << err;
    EXPECT_EQ(unknown, c.unknown_reports);
  }
}

TEST_F(ConfigReaderTest, ReportsUnknownKeyAndDotsPerItem) {
  std::string out = parse("Num = 1 Bogus = 2 Real = 3 Other = 4");
  // One dot is printed per recognised item: Num and Real give two, the unknown Bogus and Other
  // none.
  EXPECT_EQ(out, "..");
  EXPECT_EQ(err,
            "\n\tParsing error in config file: Parameter Name 'Bogus' not recognized."
            "\n\tParsing error in config file: Parameter Name 'Other' not recognized.");
  EXPECT_EQ(unknown, 2);
  EXPECT_DOUBLE_EQ(record.Real, 3.0);
  // A note says where a name belongs.
  parse("Bogus = 2 Other = 1", 0, [](const char* name) {
    // The text returned for Bogus is appended to its message; null for Other leaves that message
    // without an addition.
    return strcmp(name, "Bogus") == 0 ? "It belongs elsewhere." : nullptr;
  });
  EXPECT_EQ(err,
            "\n\tParsing error in config file: Parameter Name 'Bogus' not recognized. It belongs "
            "elsewhere.\n\tParsing error in config file: Parameter Name 'Other' not recognized.");
}

TEST_F(ConfigReaderTest, UnknownKeysEndTheRunOnRequest) {
  // A count of zero must simply return; if it ended the program, the test run itself would stop
  // here.
  EndOnUnknownConfigKeys(0, "texture");
  // An exit status keeps only the low eight bits, so code 300 is seen by the parent as 300 & 255 =
  // 44.
  EXPECT_EXIT(EndOnUnknownConfigKeys(1, "texture"), testing::ExitedWithCode(300 & 255),
              literal("\nParsing error in config file: 1 parameter name not recognized in the "
                      "texture configuration."));
  // With a null name the "in the ... configuration" part is dropped, and a count above one takes
  // the plural "names".
  EXPECT_EXIT(EndOnUnknownConfigKeys(3, nullptr), testing::ExitedWithCode(300 & 255),
              literal("\nParsing error in config file: 3 parameter names not recognized."));
}

TEST_F(ConfigReaderTest, CopiesImagesIntoRecord) {
  // Written directly, since the rows of test_map point only into first_image. The flag in
  // parse("", 1) selects which image is copied, so even an empty text brings 42 into the record.
  second_image.Num = 42;
  parse("Num = 5");
  EXPECT_EQ(record.Num, 5);
  EXPECT_EQ(record.Least, 2);  // untouched fields come from the image as well
  parse("", 1);
  EXPECT_EQ(record.Num, 42);
}

TEST_F(ConfigReaderTest, SecondImageRowsStoreIntoSecondImage) {
  // Sets second_image.Num to 99 first, so the 77 found later must come from the parsed text. The
  // map decides where a value is stored; the last argument decides which image is copied to the
  // record.
  SetConfigDefaults(second_map);
  std::string text = "Num = 77";
  // Captured only to keep the progress dots out of the test output; the text is thrown away.
  testing::internal::CaptureStdout();
  ParseConfigContent(&record, second_map, text.data(), (int)text.size(), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(second_image.Num, 77);
  EXPECT_EQ(first_image.Num, 3);
  EXPECT_EQ(record.Num, 77);
}

struct ParseErrorCase {
  const char* text;
  int code;
  const char* message;
};

// A number must start with digits the reader can convert and must fit: 99999999999 is beyond a
// 32-bit int and is refused, not cut. A missing value counts as an empty text, which is an error
// for a number although it is accepted for a text. "abcdefgh" needs nine bytes with its
// terminator, one more than Name has.
const ParseErrorCase parse_error_cases[] = {
    {"Num = abc", 300, " Parsing error: Expected numerical value for Parameter of Num, found 'abc'."},
    {"Real = x1", 300,
     " Parsing error: Expected numerical value for Parameter of Real, found 'x1'."},
    {"Real = nan", 300,
     " Parsing error: Expected numerical value for Parameter of Real, found 'nan'."},
    {"Num = 99999999999", 300,
     " Parsing error: Expected numerical value for Parameter of Num, found '99999999999'."},
    {"Num =", 300, " Parsing error: Expected numerical value for Parameter of Num, found ''."},
    {"Num 5", 300, " Parsing error in config file: '=' expected as the second token in each line."},
    {"Name = abcdefgh", 300, " Parsing error: Value of Parameter Name is longer than 7 characters."},
};

TEST_F(ConfigReaderTest, ParseErrorsEndTheProgram) {
  for (const ParseErrorCase& c : parse_error_cases) {
    SCOPED_TRACE(c.text);
    // The parse runs in a child process, so neither the exit nor the changes to the images reach
    // this loop, and no reset is needed between cases.
    EXPECT_EXIT(parse_to_exit(c.text), testing::ExitedWithCode(c.code & 255), literal(c.message));
  }
}

TEST_F(ConfigReaderTest, LongestTextFits) {
  // Seven characters and the terminator fill the eight bytes of Name exactly; this is the accepted
  // side of the limit tested in the error table.
  parse("Name = abcdefg");
  EXPECT_STREQ(record.Name, "abcdefg");
}

TEST_F(ConfigReaderTest, UnknownRowTypeEndsWithMinusOne) {
  int target = 0;
  // Type 7 matches no value type the parser handles. The exit code of -1 arrives as 255 after the
  // cut to eight bits.
  ConfigMapEntry bad_map[] = {{"Odd", &target, 7, 0, 0, 0, 0, 0}, {nullptr, nullptr, 0, 0, 0, 0, 0, 0}};
  std::string text = "Odd = 1";
  EXPECT_EXIT(ParseConfigContent(&record, bad_map, text.data(), (int)text.size(), 0),
              testing::ExitedWithCode(255),
              literal("Unknown value type in the map definition of configfile"));
}

TEST_F(ConfigReaderTest, TokenStoreIsBounded) {
  std::string ok;
  // Each round adds the two tokens x and y, and the comment line adds none, so CONFIG_MAX_TOKENS /
  // 2 rounds fill the store exactly. The "z" appended below is the token too many.
  for (int i = 0; i < CONFIG_MAX_TOKENS / 2; ++i) ok += "# c\nx y\n";
  parse(ok);  // exactly 10000 tokens
  EXPECT_NE(err.find("'x' not recognized"), std::string::npos);
  EXPECT_EXIT(parse_to_exit(ok + "z"), testing::ExitedWithCode(300 & 255),
              literal(" Parsing error in config file: more than 10000 tokens."));
}

// The offset extends the lower limit of QP downwards: with 12 the range [0, 51] becomes [-12, 51],
// so -12 passes and -13 fails. A null pointer leaves the limits of the row unchanged.
struct RangeCase {
  const char* label;
  const char* text;
  int qp_offset;  // -1: null pointer
  const char* message;  // null: accepted
};

const RangeCase range_cases[] = {
    {"QP at its upper limit", "QP = 51", 0, nullptr},
    {"QP above 51", "QP = 60", 0,
     "Error in input parameter QP. Check configuration file. Value should be in [0, 51] range."},
    {"negative QP without offset", "QP = -1", -1,
     "Error in input parameter QP. Check configuration file. Value should be in [0, 51] range."},
    {"10-bit luma admits -12", "QP = -12", 12, nullptr},
    {"10-bit luma refuses -13", "QP = -13", 12,
     "Error in input parameter QP. Check configuration file. Value should be in [-12, 51] range."},
    {"range lower edge", "Range = 1", 0, nullptr},
    {"range upper edge", "Range = 5", 0, nullptr},
    {"below range", "Range = 0", 0,
     "Error in input parameter Range. Check configuration file. Value should be in [1, 5] range."},
    {"above range", "Range = 6", 0,
     "Error in input parameter Range. Check configuration file. Value should be in [1, 5] range."},
    {"minimum reached", "Least = 2", 0, nullptr},
    {"below minimum", "Least = 1", 0,
     "Error in input parameter Least. Check configuration file. Value should not be smaller than "
     "2."},
    {"real range edge", "RealRange = 480", 0, nullptr},
    {"real above range", "RealRange = 480.5", 0,
     "Error in input parameter RealRange. Check configuration file. Value should be in [0.00, "
     "480.00] range."},
    {"real below minimum", "RealLeast = 1.9", 0,
     "Error in input parameter RealLeast. Check configuration file. Value should not be smaller "
     "than  2."},
    {"rows without limits are not checked", "Free = -100000 Name = zz", 0, nullptr},
    {"first failing row in table order", "Least = 0 QP = 99", 0,
     "Error in input parameter QP. Check configuration file. Value should be in [0, 51] range."},
};

TEST_F(ConfigReaderTest, LimitKinds) {
  for (const RangeCase& c : range_cases) {
    SetUp();
    // Parsing stores values outside their limits without complaint; only CheckConfigRanges refuses
    // them.
    parse(c.text);
    const int* offset = c.qp_offset < 0 ? nullptr : &c.qp_offset;
    SCOPED_TRACE(c.label);
    // Refused values are checked in a child process. Accepted ones are checked in the test process
    // itself, where a wrong refusal would end the whole run.
    if (c.message)
      EXPECT_EXIT(CheckConfigRanges(test_map, offset), testing::ExitedWithCode(400 & 255),
                  literal(c.message));
    else
      CheckConfigRanges(test_map, offset);
  }
}

TEST_F(ConfigReaderTest, DisplayListsEveryRow) {
  parse("Name = \"x y\"");
  testing::internal::CaptureStdout();
  int rows = DisplayConfigParams(test_map, "Test Parameters");
  std::string out = testing::internal::GetCapturedStdout();
  // Ten parameters, without the terminating row.
  EXPECT_EQ(rows, 10);
  const std::string stars(54, '*');
  const std::string head = stars + "\n*               Test Parameters                   *\n" + stars +
                           "\nParameter Num = 3\nParameter Real = 1.50\nParameter Name = x y\n"
                           "Parameter InputFile = \nParameter QP = 24\n";
  // Only the start of the listing is compared in full: reals have two decimals, and an empty text
  // leaves nothing after "= ". The search below then checks that Free, the last row, is followed
  // directly by the closing line of stars.
  EXPECT_EQ(out.substr(0, head.size()), head);
  EXPECT_NE(out.find("Parameter Free = -7\n" + stars + "\n"), std::string::npos);
}

class ConfigFileTest : public ::testing::Test {
 protected:
  // Creates a file of exactly the given size: blanks, with an item over the first eight bytes if
  // there is room, so the length does not change. EXPECT is used because the ASSERT macros return
  // without a value and cannot stand in a function that returns a string.
  std::string write_file(size_t bytes) {
    // mkstemp overwrites the six X in place, so the name has to be a writable array and not a
    // string literal.
    char name[] = "/tmp/zar_cfg_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    std::string content(bytes, ' ');
    if (bytes >= 8) content.replace(0, 8, "Num = 8\n");
    EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
    files.push_back(name);
    return name;
  }
  // Runs after a failed ASSERT too, so the temporary files are removed either way.
  void TearDown() override {
    for (const std::string& f : files) unlink(f.c_str());
  }
  std::vector<std::string> files;
};

TEST_F(ConfigFileTest, ReadsWholeFileTerminated) {
  std::string name = write_file(100000);  // the largest accepted size
  char* text = GetConfigFileContent(name.c_str());
  ASSERT_NE(text, nullptr);
  // The length is right only if a terminator follows the 100000 bytes read. The buffer belongs to
  // the caller, who releases it with free().
  EXPECT_EQ(strlen(text), 100000u);
  EXPECT_EQ(strncmp(text, "Num = 8\n", 8), 0);
  free(text);
}

TEST_F(ConfigFileTest, EmptyFileGivesEmptyText) {
  std::string name = write_file(0);
  char* text = GetConfigFileContent(name.c_str());
  // An empty file is no failure: it gives an allocated text of length zero, still to be freed,
  // whereas null is kept for errors.
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text[0], '\0');
  free(text);
}

TEST_F(ConfigFileTest, RefusesOversizedFile) {
  // One byte over the largest accepted size. The refusal returns null and leaves its message in
  // the buffer; it does not end the program.
  std::string name = write_file(100001);
  EXPECT_EQ(GetConfigFileContent(name.c_str()), nullptr);
  EXPECT_STREQ(fatal_message_buffer,
               ("Unreasonable Filesize 100001 reported by ftell for configuration file " + name + ".")
                   .c_str());
}

TEST_F(ConfigFileTest, MissingFileAndDirectory) {
  EXPECT_EQ(GetConfigFileContent("/nonexistent/zar.cfg"), nullptr);
  EXPECT_STREQ(fatal_message_buffer, "Cannot open configuration file /nonexistent/zar.cfg.");
  // A directory opens but cannot be read as text.
  EXPECT_EQ(GetConfigFileContent("/tmp"), nullptr);
  // Only the end of the message is compared, which leaves open at which step the directory was
  // refused.
  EXPECT_NE(strstr(fatal_message_buffer, "configuration file /tmp."), nullptr) << fatal_message_buffer;
}

TEST_F(ConfigFileTest, LongNameIsCutToTheMessageBuffer) {
  // The full message would have 31 + 413 + 1 = 445 characters. It must fill the buffer up to the
  // terminator, so FATAL_MESSAGE_SIZE can be at most 446 for this test to hold; a larger buffer
  // needs a longer name here.
  std::string name = "/nonexistent/" + std::string(400, 'n');
  EXPECT_EQ(GetConfigFileContent(name.c_str()), nullptr);
  EXPECT_EQ(strlen(fatal_message_buffer), (size_t)FATAL_MESSAGE_SIZE - 1);
}

}  // namespace
