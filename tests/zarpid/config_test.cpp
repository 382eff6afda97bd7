/*
 * Runs the decoder's command-line and configuration parser and checks the resulting parameters,
 * the printed banner and the errors that end a run. The tests share a fixture that works in its
 * own scratch directory, so relative names such as decoder.cfg resolve there and a test writes its
 * files before it parses. Successful parses return the parameters and keep the console text for
 * searching. Fatal ones run in a death-test child, which is matched on exit status and on what
 * reaches standard error. The later tests cover the lists of reference files, partly through the
 * parser and partly by calling the list reader directly.
 */
#include "decoder_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace {

using ::testing::ExitedWithCode;
using Args = std::vector<std::string>;

// The constructor leans on member order: dir_ is declared before cwd_, so its path exists when
// cwd_ is built from it, and cwd_ is destroyed first. Swapping the two declarations would read a
// directory object that is not yet constructed.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() : cwd_(dir_.path()) {}

  // init_decoder_params on "zarpid" followed by the arguments; the console
  // output is kept in out_.
  InputParams Run(const Args& args, bool capture = true) {
    // storage owns the characters that argv points into. It has to be complete before the first
    // data() call, because a later insertion could move the strings and leave argv dangling.
    std::vector<std::string> storage = {"zarpid"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    // The terminating null follows the convention of main. It is not counted: the argument count
    // is taken from storage, not from argv.
    argv.push_back(nullptr);
    InputParams p;
    // Capturing redirects standard output away from the stream a death test matches, so RunToExit
    // passes false here and out_ then keeps its previous value.
    if (capture) testing::internal::CaptureStdout();
    init_decoder_params(&p, (int)storage.size(), argv.data());
    if (capture) out_ = testing::internal::GetCapturedStdout();
    return p;
  }
  // The same inside a death test: standard output joins standard error.
  void RunToExit(const Args& args) {
    // Flushing first sends text that is still buffered to the old standard output. After dup2 it
    // would land in standard error and mix with the message being matched.
    fflush(stdout);
    dup2(2, 1);
    Run(args, false);
  }

  zartest::ScratchDir dir_;
  zartest::ScopedCwd cwd_;
  std::string out_;
};

TEST_F(ConfigTest, BuiltInValuesWithoutAnyText) {
  // The scratch directory starts without a decoder.cfg, so no configuration text is parsed at all.
  // The expected values differ from those of a parsed but empty text: WriteUV[0] is 1 here and 0
  // in KeyDefaultsAndListing, DisplayDecParams 0 here and 1 there.
  const InputParams p = Run({});
  EXPECT_STREQ(p.InputFile, "test.264");
  EXPECT_STREQ(p.OutputFileForTexture, "test_text_dec.yuv");
  EXPECT_STREQ(p.OutputFileForDepth, "test_depth_dec.yuv");
  EXPECT_EQ(p.POCScale, 2);
  EXPECT_EQ(p.WriteUV[0], 1);
  EXPECT_EQ(p.WriteUV[1], 1);
  EXPECT_EQ(p.RefPOCGap, 2);
  EXPECT_EQ(p.POCGap, 2);
  EXPECT_EQ(p.DisplayDecParams, 0);
  EXPECT_NE(out_.find("----------------------------- Karvo 0.4 LOW_PROFILE"), std::string::npos);
  EXPECT_NE(out_.find(" Input H.264 bitstream                  : test.264 \n"), std::string::npos);
  EXPECT_NE(out_.find("POC must = frame# or field# for SNRs to be correct"), std::string::npos);
}

TEST_F(ConfigTest, Precedence) {
  struct Case {
    const char* what;
    const char* decoder_cfg;  // null: no decoder.cfg
    Args args;
    const char* input_file;
    int silent;
    int poc_scale;
  };
  // Arguments take effect from left to right, and a text changes a value set earlier only if it
  // names the key. For "-i then -f without the key", decoder.cfg gives cfg.264, -i replaces it
  // with a.264, and extra.cfg sets only POCScale, which leaves a.264, 0 and 3. Rows that expect a
  // POCScale of 2 never name that key.
  const Case cases[] = {
      {"decoder.cfg without InputFile keeps the built-in name", "Silent = 1\n", {}, "test.264", 1, 2},
      {"decoder.cfg with InputFile", "InputFile = cfg.264\n", {}, "cfg.264", 0, 2},
      {"-i then -p keeps the name", nullptr, {"-i", "a.264", "-p", "Silent=1"}, "a.264", 1, 2},
      {"-p then -i keeps the name", nullptr, {"-p", "Silent=1", "-i", "a.264"}, "a.264", 1, 2},
      {"-d null keeps the built-in values", "InputFile = cfg.264\n", {"-d", "null", "-i", "a.264"}, "a.264", 0, 2},
      {"-d names the default file", "InputFile = cfg.264\n", {"-d", "other.cfg"}, "other.264", 0, 2},
      {"-f after decoder.cfg", "InputFile = cfg.264\nSilent = 1\n", {"-f", "extra.cfg"}, "cfg.264", 1, 3},
      {"-i then -f without the key keeps the name", "InputFile = cfg.264\n", {"-i", "a.264", "-f", "extra.cfg"}, "a.264", 0, 3},
      {"-i then -f naming the key", nullptr, {"-i", "a.264", "-f", "other.cfg"}, "other.264", 0, 2},
      {"-i then -p naming the key", nullptr, {"-i", "a.264", "-p", "InputFile=b.264"}, "b.264", 0, 2},
      {"-f then -i", "InputFile = cfg.264\n", {"-f", "extra.cfg", "-i", "a.264"}, "a.264", 0, 3},
      {"-F and -I", nullptr, {"-F", "extra.cfg", "-I", "b.264"}, "b.264", 0, 3},
      {"-s after -p", nullptr, {"-p", "POCScale=4", "-s"}, "test.264", 1, 4},
      {"-s before -p is kept", nullptr, {"-s", "-p", "POCScale=4"}, "test.264", 1, 4},
      {"-s before -p naming Silent", nullptr, {"-s", "-p", "Silent=0"}, "test.264", 0, 2},
      {"-p items are joined with a space", nullptr, {"-p", "POCScale=3", "Silent=1"}, "test.264", 1, 3},
      {"-p item split around '='", nullptr, {"-p", "POCScale", "=", "6", "Silent", "=1"}, "test.264", 1, 6},
      {"-p item with blanks", nullptr, {"-p", "POCScale = 5 Silent = 1"}, "test.264", 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one directory, so a decoder.cfg left by the previous row would be read by a
    // row that wants none. The result is ignored because the file may not exist.
    unlink("decoder.cfg");
    if (c.decoder_cfg) zartest::write_text("decoder.cfg", c.decoder_cfg);
    zartest::write_text("other.cfg", "InputFile = other.264\n");
    // The trailing comment also checks that text after '#' on a value line does not disturb the
    // value.
    zartest::write_text("extra.cfg", "POCScale = 3 # comment\n");
    const InputParams p = Run(c.args);
    EXPECT_STREQ(p.InputFile, c.input_file);
    EXPECT_EQ(p.Silent, c.silent);
    EXPECT_EQ(p.POCScale, c.poc_scale);
  }
}

TEST_F(ConfigTest, SwitchesMatchByPrefix) {
  // "-silent" is taken as -s and "-mprx" as -mpr, so extra letters after a switch are ignored. The
  // second run shows that upper case works too.
  InputParams p = Run({"-d", "null", "-silent", "-mprx", "1", "-n", "3"});
  EXPECT_EQ(p.Silent, 1);
  EXPECT_EQ(p.DecodeAllLayers, 1);
  EXPECT_EQ(p.DecFrmNum, 3);
  p = Run({"-d", "null", "-N", "7", "-MPR", "0"});
  EXPECT_EQ(p.DecFrmNum, 7);
  EXPECT_EQ(p.DecodeAllLayers, 0);
}

// Values given by switches survive a later parse unless it names their key.
TEST_F(ConfigTest, SwitchValuesSurviveLaterParses) {
  zartest::write_text("decoder.cfg", "DecFrmNum = 9\n");
  zartest::write_text("extra.cfg", "POCScale = 3\n");
  // DecFrmNum goes from 9 in decoder.cfg to 4 through -n, and then has to outlive two more parses,
  // the -p text and extra.cfg, neither of which names it. The -p items end where the next switch,
  // -f, begins.
  InputParams p = Run({"-i", "x.264", "-s", "-n", "4", "-mpr", "1", "-p", "OutputRecYUVFile=1",
                       "-f", "extra.cfg"});
  EXPECT_STREQ(p.InputFile, "x.264");
  EXPECT_EQ(p.Silent, 1);
  EXPECT_EQ(p.DecFrmNum, 4);
  EXPECT_EQ(p.DecodeAllLayers, 1);
  EXPECT_EQ(p.OutputRecYUVFile, 1);
  // Here the -p text does name the keys, so DecFrmNum goes 9, 4, 2. InputFile is back at its
  // built-in name because each Run fills a new parameter record.
  p = Run({"-n", "4", "-mpr", "1", "-p", "DecFrmNum=2", "DecodeAllLayers=0"});
  EXPECT_EQ(p.DecFrmNum, 2);
  EXPECT_EQ(p.DecodeAllLayers, 0);
  EXPECT_STREQ(p.InputFile, "test.264");
}

TEST_F(ConfigTest, KeyDefaultsAndListing) {
  // A file that holds only a comment still counts as a parsed text, so the defaults of the key
  // table apply to keys it does not name. The three file names and POCScale keep the same values
  // as without any text.
  zartest::write_text("decoder.cfg", "# nothing but a comment\n");
  const InputParams p = Run({});
  EXPECT_EQ(p.DisplayDecParams, 1);
  EXPECT_EQ(p.IntraProfileDeblocking, 1);
  EXPECT_EQ(p.WriteUV[0], 0);
  EXPECT_EQ(p.POCScale, 2);
  EXPECT_STREQ(p.InputFile, "test.264");
  EXPECT_STREQ(p.OutputFileForTexture, "test_text_dec.yuv");
  EXPECT_NE(out_.find("Decoder Parameters"), std::string::npos);
  EXPECT_NE(out_.find("Parameter POCScale = 2\n"), std::string::npos);
  EXPECT_NE(out_.find("Parameter CameraFile = \n"), std::string::npos);
  int rows = 0;
  // Map ends with a row whose name is null, and that row is not counted. A key added to the table
  // without raising NUM_DECODER_KEYS, or the reverse, fails here.
  for (const ConfigMapEntry* e = Map; e->name; ++e) ++rows;
  EXPECT_EQ(rows, NUM_DECODER_KEYS);
}

TEST_F(ConfigTest, EqualsSignsNeverOverflowTheJoinedText) {
  // The first '=' belongs to a valid assignment of "x", and the 1500 that follow are surplus. They
  // make one argument of 1520 characters in which nearly each character is a separate token.
  std::string item = "OutputFileForDepth=x";
  for (int i = 0; i < 1500; ++i) item += "=";
  // Each stray '=' item is an unknown name.
  EXPECT_EXIT(RunToExit({"-d", "null", "-p", item}), ExitedWithCode(300 & 255),
              "Parameter Name '=' not recognized\\.");
}

TEST_F(ConfigTest, CommandLineErrors) {
  struct Case {
    const char* what;
    Args args;
    int code;
    const char* message;
  };
  // One character more than a name buffer can hold beside its terminating zero, so this is the
  // shortest name that must be refused.
  const std::string long_name(FILE_NAME_SIZE, 'a');
  // The code column holds the value handed to exit, and the message column is a regular
  // expression, hence the doubled backslashes before brackets, bars and dots. The message only has
  // to occur somewhere in the output, so several rows give just the part that tells them apart.
  const Case cases[] = {
      {"-h", {"-h"}, 0, "Usage"},
      {"-h after -d", {"-d", "null", "-h"}, 0, "Usage"},
      {"-v alone", {"-v"}, -1, "Karvo 17 \\(FRExt\\): compiled"},
      {"-v with others", {"-d", "null", "-v"}, 300, "Error in command line: '-v' \\(argument 3\\) is read only as the single argument\\."},
      {"unknown switch", {"-x"}, 300, "Error in command line: unknown switch '-x' \\(argument 1\\); expected -f <file>, -p <name=value>, -i <file>, -s, -n <frames>, -mpr <0\\|1> or -h\\."},
      {"not a switch", {"-s", "a.264"}, 300, "Error in command line: 'a.264' \\(argument 2\\) is not a switch; expected -f <file>"},
      {"-d not first", {"-i", "a.264", "-d", "b.cfg"}, 300, "'-d' \\(argument 3\\) is read only as the first argument: -d <file> or -d null\\."},
      {"-d alone", {"-d"}, 300, "the switch '-d' \\(argument 1\\) needs a value\\."},
      {"-d missing file", {"-d", "missing.cfg"}, 300, "Cannot open configuration file missing.cfg\\."},
      {"-i last", {"-d", "null", "-i"}, 300, "Error in command line: the switch '-i' \\(argument 3\\) needs a value\\."},
      {"-f last", {"-f"}, 300, "the switch '-f' \\(argument 1\\) needs a value"},
      {"-n last", {"-n"}, 300, "the switch '-n' \\(argument 1\\) needs a value"},
      {"-mpr last", {"-s", "-mpr"}, 300, "the switch '-mpr' \\(argument 2\\) needs a value"},
      {"-p last", {"-p"}, 300, "the switch '-p' \\(argument 1\\) needs a value"},
      {"unknown key", {"-p", "Bogus=3"}, 300, "\n\tParsing error in config file: Parameter Name 'Bogus' not recognized\\.\n+Parsing error in config file: 1 parameter name not recognized\\."},
      {"unknown keys of every text", {"-f", "typo.cfg", "-p", "Silent=1", "-p", "Bogus=3"}, 300, "'POCScle' not recognized\\..*'Bogus' not recognized\\..*Parsing error in config file: 2 parameter names not recognized\\."},
      {"-n not a number", {"-n", "abc"}, 500, "init_conf: error reading from config file"},
      {"-mpr not a number", {"-mpr", "x"}, 500, "init_conf: error reading from config file"},
      {"-f missing file", {"-f", "missing.cfg"}, 300, "Cannot open configuration file missing.cfg."},
      {"-i name too long", {"-i", long_name}, 300, "bitstream file name longer than 254 characters"},
      {"value out of range", {"-p", "POCScale=11"}, 400, "Error in input parameter POCScale. Check configuration file. Value should be in \\[1, 10\\] range."},
      {"negative frame count", {"-n", "-1"}, 400, "Error in input parameter DecFrmNum. Check configuration file. Value should not be smaller than 0."},
      {"switch value out of range", {"-mpr", "2"}, 400, "Error in input parameter DecodeAllLayers"},
      {"syntax error", {"-p", "Silent 1 x"}, 300, "'=' expected"},
  };
  // Needed by the row on unknown keys in several texts. That row expects a count of 2, one name
  // from this file and one from the last -p, so parsing has to go on after the first unknown name
  // and fail only at the end.
  zartest::write_text("typo.cfg", "POCScle = 3\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A process status keeps only the low eight bits of the exit value: 300 arrives as 44, 400 as
    // 144, 500 as 244 and -1 as 255. Masking the expected code the same way makes the two
    // comparable.
    EXPECT_EXIT(RunToExit(c.args), ExitedWithCode(c.code & 255), c.message);
  }
}

// Without -d, decoder.cfg is read when it is there; one that is there but
// cannot be read, or names an unknown key, ends the run.
TEST_F(ConfigTest, BuiltInDefaultFile) {
  Run({});
  EXPECT_EQ(out_.find("Parsing Configfile decoder.cfg"), std::string::npos);
  // A directory of that name exists but cannot be read as text, which separates "absent", silently
  // accepted above, from "present but unreadable", which is fatal.
  ASSERT_EQ(mkdir("decoder.cfg", 0700), 0);
  EXPECT_EXIT(RunToExit({}), ExitedWithCode(300 & 255), "configuration file decoder.cfg\\.");
  // The directory has to go before the next step can create a regular file under the same name.
  ASSERT_EQ(rmdir("decoder.cfg"), 0);
  zartest::write_text("decoder.cfg", "Silent = 1\nSilnet = 1\n");
  EXPECT_EXIT(RunToExit({}), ExitedWithCode(300 & 255), "'Silnet' not recognized");
}

TEST_F(ConfigTest, ReferenceLists) {
  // An entry is the first word of a line, cut at a blank or at '#'. Lines that are empty, blank or
  // only a comment take up no index, so these seven lines give three names at indexes 0 to 2.
  zartest::write_text("tex.txt",
                      "# reference files\n"
                      "\n"
                      "   \t\r\n"
                      "name.yuv # view 0\n"
                      "\t second.yuv extra words\r\n"
                      "#third.yuv\n"
                      "third.yuv#no blank before the comment\n");
  zartest::write_text("dep.txt", "d0.yuv\n");
  const InputParams p = Run({"-d", "null", "-p", "TextConfigFile=tex.txt", "-p",
                             "DepthConfigFile=dep.txt", "-p", "DisplayDecParams=0"});
  // The first index selects the list: 0 is filled from TextConfigFile and 1 from DepthConfigFile.
  // An empty string marks the end of the names.
  EXPECT_STREQ(p.ref_file_names[0][0], "name.yuv");
  EXPECT_STREQ(p.ref_file_names[0][1], "second.yuv");
  EXPECT_STREQ(p.ref_file_names[0][2], "third.yuv");
  EXPECT_STREQ(p.ref_file_names[0][3], "");
  EXPECT_STREQ(p.ref_file_names[1][0], "d0.yuv");
  EXPECT_STREQ(p.ref_file_names[1][1], "");
  EXPECT_NE(out_.find(" Input reference file                   : second.yuv \n"), std::string::npos);
  EXPECT_NE(out_.find(" Input reference file                   : d0.yuv \n"), std::string::npos);

  // A missing list leaves the names empty.
  const InputParams q = Run({"-d", "null", "-p", "TextConfigFile=none.txt"});
  EXPECT_STREQ(q.ref_file_names[0][0], "");
}

TEST_F(ConfigTest, ReferenceListLimits) {
  // Zeroed names matter here, because the list reader is called without the parser and the check
  // for an empty third name relies on that slot having started empty.
  InputParams p{};
  // An overlong line is one line: its tail starts no entry.
  std::string overlong = "first.yuv" + std::string(3000, ' ') + "tail.yuv\nsecond.yuv\n";
  zartest::write_text("long_line.txt", overlong);
  read_reference_file_list(&p, "long_line.txt", 0);
  EXPECT_STREQ(p.ref_file_names[0][0], "first.yuv");
  EXPECT_STREQ(p.ref_file_names[0][1], "second.yuv");
  EXPECT_STREQ(p.ref_file_names[0][2], "");

  // Sixteen names fill indexes 0 to 15 of one list, so the last expected name is v15.yuv. One more
  // line is fatal rather than being dropped.
  std::string sixteen, seventeen;
  for (int i = 0; i < 16; ++i) {
    sixteen += 'v';
    sixteen += std::to_string(i);
    sixteen += ".yuv\n";
  }
  seventeen = sixteen;
  seventeen += "v16.yuv\n";
  zartest::write_text("sixteen.txt", sixteen);
  zartest::write_text("seventeen.txt", seventeen);
  InputParams q{};
  read_reference_file_list(&q, "sixteen.txt", 1);
  EXPECT_STREQ(q.ref_file_names[1][15], "v15.yuv");
  // The failing call runs in the child process, so whatever it does to q before exiting does not
  // reach this one.
  EXPECT_EXIT(read_reference_file_list(&q, "seventeen.txt", 1), ExitedWithCode(500 & 255),
              "names more than 16 files");

  // The two files sit on either side of the limit: FILE_NAME_SIZE - 1 characters leave room for
  // the terminating zero, FILE_NAME_SIZE do not.
  zartest::write_text("fits.txt", std::string(FILE_NAME_SIZE - 1, 'n') + "\n");
  zartest::write_text("too_long.txt", std::string(FILE_NAME_SIZE, 'n') + "\n");
  InputParams r{};
  read_reference_file_list(&r, "fits.txt", 0);
  EXPECT_EQ(strlen(r.ref_file_names[0][0]), (size_t)FILE_NAME_SIZE - 1);
  EXPECT_EXIT(read_reference_file_list(&r, "too_long.txt", 0), ExitedWithCode(500 & 255),
              "file name longer than 254 characters");
}

// The banner names the output file only when pictures are written.
TEST_F(ConfigTest, BannerNamesTheOutputFileOnlyWhenWritten) {
  const std::string line = " Output decoded YUV                     : dec.yuv \n";
  for (int write : {0, 1}) {
    Run({"-d", "null", "-p", "DisplayDecParams=0", "-p", "OutputFileForTexture=dec.yuv", "-p",
         "OutputRecYUVFile=" + std::to_string(write)});
    // The search result is compared with the flag, so a single check demands the line when write
    // is 1 and its absence when write is 0.
    EXPECT_EQ(out_.find(line) != std::string::npos, write == 1) << write;
    EXPECT_NE(out_.find(" Input H.264 bitstream "), std::string::npos);
  }
}

}  // namespace
