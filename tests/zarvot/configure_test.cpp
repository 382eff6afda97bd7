// Encoder configuration: command line and passes, derived formats, the
// corrections and checks, the ViewSynCfg and NonlinearDepthModel texts, the
// depth histogram test and the slice-group file.
#include "configure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "configfile.h"
#include "setup.h"
#include "test_util.h"

namespace {

using ::testing::ExitedWithCode;
using Args = std::vector<std::string>;

using zartest::read_text;
using zartest::write_text;

void write_bytes(const std::string& path, size_t count, unsigned char value) {
  write_text(path, std::string(count, (char)value));
}

// Runs in a fresh folder that holds the two default files of the fixture.
class ConfigureTest : public ::testing::Test {
 protected:
  // Copies the default configuration files into the new folder and then makes it the working
  // directory, because Configure opens the defaults by bare name. The relative names that the
  // tests write and pass resolve there too, so tests cannot disturb each other or the source tree.
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_dir_ = cwd;
    dir_ = zartest::make_temp_dir("zarvot_configure");
    ASSERT_FALSE(dir_.empty());
    const std::string data = std::string(ZAR_SOURCE_DIR) + "/tests/zarvot/data/";
    for (const char* name : {"encoder_texture.cfg", "encoder_depth.cfg"}) {
      const std::string text = read_text(data + name);
      ASSERT_FALSE(text.empty()) << name;
      write_text(dir_ + "/" + name, text);
    }
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // Fills the global p_Enc that configure, tex and dep reach. It is allocated anew for each
    // test, so a test starts with no settings from an earlier one.
    alloc_encoder(&p_Enc);
  }

  // Frees the four records before p_Enc, since they are reached through it. The working directory
  // is changed back before the folder is removed, so the process is not left standing in a deleted
  // directory.
  void TearDown() override {
    free_video_params(p_Enc->p_Vid);
    free_video_params(p_Enc->p_VidDepth);
    release_input_params(p_Enc->p_Inp);
    release_input_params(p_Enc->p_InpDepth);
    free(p_Enc);
    p_Enc = nullptr;
    ASSERT_EQ(chdir(old_dir_.c_str()), 0);
    zartest::remove_dir(dir_);
  }

  // Runs one Configure pass as the program start would, with the program name at index 0, which is
  // why argument numbers in the error messages count from 1. The pass number chooses the matching
  // video and input records: 0 is texture, 1 is depth.
  static void configure(const Args& args, int pass) {
    std::vector<std::string> strings = {"zarvot"};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the elements of strings, so that vector must be complete before this
    // loop and must outlive the Configure call.
    for (std::string& s : strings) argv.push_back(s.data());
    // The closing null follows the argv convention of C. It is not part of the argument count,
    // which is taken from strings.
    argv.push_back(nullptr);
    Configure(pass ? p_Enc->p_VidDepth : p_Enc->p_Vid, pass ? p_Enc->p_InpDepth : p_Enc->p_Inp,
              (int)strings.size(), argv.data(), pass);
  }

  // Texture pass, then (linked as in the start-up) the depth pass.
  static void configure_both(const Args& args) {
    // The order matters: the depth pass takes over values that the texture pass has already
    // derived, such as the counted frames, and it finds them through the links set in between.
    // Both passes get the same arguments and pick out their own switches.
    configure(args, 0);
    link_components(p_Enc);
    configure(args, 1);
  }

  static void configure_up_to(const Args& args, int pass) {
    // A depth check can be reached only if the texture pass accepts the same arguments, so a depth
    // case must not break a texture rule. A texture case stops after its own pass, so the depth
    // pass cannot supply the expected message.
    if (pass)
      configure_both(args);
    else
      configure(args, 0);
  }

  // Valid from SetUp to TearDown. The record is rewritten by each configure call, so read the
  // values before the next call.
  static InputParams* tex() { return p_Enc->p_Inp; }
  static InputParams* dep() { return p_Enc->p_InpDepth; }

  std::string old_dir_;
  std::string dir_;
};

// --- Command line ---

TEST_F(ConfigureTest, VersionsAndUsageEndTheRun) {
  // EXPECT_EXIT runs the statement in a child process. The exit ends only the child, and whatever
  // it did to the records is not seen by the lines that follow.
  EXPECT_EXIT(configure({"-v"}, 0), ExitedWithCode(0), "");
  EXPECT_EXIT(configure({"-V"}, 0), ExitedWithCode(0), "");
  // The third argument is a regular expression searched for in the child's stderr, so the usage
  // text has to go there and not to stdout. Brackets in a plain pattern need escaping, as in the
  // check after this one.
  EXPECT_EXIT(configure({"-h"}, 0), ExitedWithCode(0), "Supported video file formats");
  // First argument -h with more arguments, and -h among the scanned ones.
  EXPECT_EXIT(configure({"-h", "-f"}, 0), ExitedWithCode(0), "zarvot \\[-h\\]");
  EXPECT_EXIT(configure({"-p", "QPISlice=30", "-help"}, 0), ExitedWithCode(0), "## Options");
  // The usage names the default files and the depth switches with their places.
  for (const char* text :
       {"defaults to\n            encoder_texture.cfg", "encoder_depth.cfg in local directory",
        "-depd :", "Only as the third argument,\n            directly after -d",
        "-depf :", "-depp :"})
    EXPECT_EXIT(configure({"-h"}, 0), ExitedWithCode(0), zartest::literal(text)) << text;
}

// Runs both passes, because some switches are read by one of them only: a missing -depf file
// passes the texture pass unnoticed and ends the run in the depth pass.
TEST_F(ConfigureTest, CommandLineErrors) {
  struct Case {
    Args args;
    const char* message;
  };
  // In the last case the name ends at the first '=' and the second one is left where a number is
  // expected, so the message concerns the value and not the name.
  const Case cases[] = {
      {{"foo"},
       "Error in command line: 'foo' (argument 1) is not a switch; expected -f <file>, "
       "-p <name=value>, -depf <file>, -depp <name=value> or -h."},
      {{"-p", "QPISlice=30", "-x"}, "unknown switch '-x' (argument 3); expected -f <file>"},
      {{"-p", "QPISlice=30", "-v"}, "'-v' (argument 3) is read only as the single argument."},
      {{"-f"}, "Error in command line: the switch '-f' (argument 1) needs a file name."},
      {{"-p", "QPISlice=30", "-depf"}, "the switch '-depf' (argument 3) needs a file name."},
      {{"-d"}, "the switch '-d' (argument 1) needs a file name."},
      {{"-f", "missing.cfg"}, "Cannot open configuration file missing.cfg."},
      {{"-depf", "missing.cfg"}, "Cannot open configuration file missing.cfg."},  // depth pass
      {{"-d", "missing.cfg"}, "Cannot open configuration file missing.cfg."},
      {{"-f", "encoder_texture.cfg", "-d", "x.cfg"},
       "'-d' (argument 3) is read only as the first argument: -d <file> [-depd <file>]."},
      {{"-depd", "x.cfg"},
       "'-depd' (argument 1) is read only as the third argument, directly after -d <file>."},
      {{"-p", "QPISlice==3"}, "Expected numerical value for Parameter of QPISlice"},
  };
  // An exit status keeps only the low eight bits, so exit code 300 arrives as 300 - 256 = 44. The
  // expected code is masked in the same way.
  for (const Case& c : cases)
    EXPECT_EXIT(configure_both(c.args), ExitedWithCode(300 & 255), zartest::literal(c.message))
        << c.args[0];
}

// Every unknown key of a pass is listed, with the other pass's switches for a
// key of the other table, and then the run ends.
TEST_F(ConfigureTest, UnknownKeysEndThePass) {
  // The first key is misspelt and the second is valid. The file is used to show that parsing goes
  // on after an unknown name, and that names from files and from the command line share one count.
  write_text("typo.cfg", "QPPSlce = 20\nQPISlice = 30\n");
  const std::string report = "\n\tParsing error in config file: Parameter Name ";
  struct Case {
    int pass;
    Args args;
    // Matched as one unbroken text together with the closing line, so an extra, missing or
    // reordered report fails the case. In the second case the -depp item must not appear, since
    // the texture pass skips it, and the split item 'QPBSlce', '=', '3' counts once: 3 names in
    // all.
    std::string listed;  // every report, in order
    std::string last;
  };
  const Case cases[] = {
      {0,
       {"-p", "QPPSlce=20"},
       report + "'QPPSlce' not recognized.",
       "1 parameter name not recognized in the texture configuration."},
      {0,
       {"-f", "typo.cfg", "-p", "IVMP=1", "-depp", "PSIP=1", "-p", "QPBSlce", "=", "3"},
       report + "'QPPSlce' not recognized." + report +
           "'IVMP' not recognized. It belongs to the depth configuration (-depp/-depf)." + report +
           "'QPBSlce' not recognized.",
       "3 parameter names not recognized in the texture configuration."},
      {1,
       {"-depp", "SliceHeaderPred=1", "-p", "IVMP=1", "-depp", "Bogus=2"},
       report + "'SliceHeaderPred' not recognized. It belongs to the texture configuration " +
           "(-p/-f)." + report + "'Bogus' not recognized.",
       "2 parameter names not recognized in the depth configuration."},
  };
  // Calls the single pass directly, even for depth. With configure_both the last case would
  // already end in the texture pass, where IVMP is itself an unknown name, and the depth report
  // would never be reached.
  for (const Case& c : cases)
    EXPECT_EXIT(configure(c.args, c.pass), ExitedWithCode(300 & 255),
                zartest::literal(c.listed + "\nParsing error in config file: " + c.last))
        << c.args[1];
}

// With no switches at all the default file is still required. The single argument -v is handled
// before any file is opened, so it works in a folder without one.
TEST_F(ConfigureTest, MissingDefaultFileEndsTheRun) {
  ASSERT_EQ(unlink("encoder_texture.cfg"), 0);
  EXPECT_EXIT(configure({}, 0), ExitedWithCode(300 & 255),
              "Cannot open configuration file encoder_texture.cfg");
  EXPECT_EXIT(configure({"-v"}, 0), ExitedWithCode(0), "");  // the versions need no file
}

// Which pass each switch reaches, and the order of files and items.
TEST_F(ConfigureTest, SwitchesReachTheirPass) {
  std::string texture = read_text("encoder_texture.cfg");
  std::string depth = read_text("encoder_depth.cfg");
  // A complete configuration with one line appended. The appended QPISlice has to win over any
  // earlier value in the same text, and -d can name this file in place of the default one.
  write_text("base.cfg", texture + "QPISlice = 20\n");
  write_text("dbase.cfg", depth + "QPISlice = 21\n");
  // Holds a single key on purpose: -f and -depf lay a file over the settings read so far, so keys
  // it does not mention keep their values.
  write_text("over.cfg", "QPISlice = 33\n");
  write_text("dover.cfg", "QPISlice = 44\n");

  struct Case {
    Args args;
    int texture_qp, depth_qp;
  };
  // The first row gives the values of the default files, 28 and 34, and the others show which side
  // moves. Files and items apply in command-line order and the last one wins: "-p QPISlice=30 -f
  // over.cfg" ends at 33, while the reverse order ends at 30.
  const Case cases[] = {
      {{}, 28, 34},
      {{"-p", "QPISlice=30"}, 30, 34},
      {{"-P", "QPISlice", "=", "31"}, 31, 34},  // three arguments, one item
      {{"-depp", "QPISlice=40"}, 28, 40},
      {{"-DEPP", "QPISlice=41"}, 28, 41},
      {{"-f", "over.cfg"}, 33, 34},
      {{"-F", "over.cfg"}, 33, 34},
      {{"-foo", "over.cfg"}, 33, 34},  // only the first two characters count
      {{"-depf", "dover.cfg"}, 28, 44},
      {{"-DEPF", "dover.cfg"}, 28, 44},
      {{"-d", "base.cfg"}, 20, 34},
      {{"-d", "base.cfg", "-depd", "dbase.cfg"}, 20, 21},
      {{"-d", "base.cfg", "-f", "over.cfg"}, 33, 34},
      {{"-d", "base.cfg", "-depd", "dbase.cfg", "-depf", "dover.cfg", "-p", "QPISlice=30"}, 30, 44},
      {{"-p", "QPISlice=30", "-f", "over.cfg"}, 33, 34},
      {{"-f", "over.cfg", "-p", "QPISlice=30"}, 30, 34},
      {{"-depp", "QPISlice=40", "-p", "QPISlice=30", "-depf", "dover.cfg"}, 30, 44},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    // The cases share one process and one pair of records, so this also shows that each pass
    // starts again from its defaults: the fourth row expects texture 28 although the row before it
    // set 31.
    configure_both(c.args);
    EXPECT_EQ(tex()->QPISlice, c.texture_qp) << label;
    EXPECT_EQ(dep()->QPISlice, c.depth_qp) << label;
    // Set by the pass number, whatever switches were given.
    EXPECT_EQ(p_Enc->p_Vid->is_depth, 0);
    EXPECT_EQ(p_Enc->p_VidDepth->is_depth, 1);
  }
}

TEST_F(ConfigureTest, DepthPassAfterDefaultFileNamesItsOwnDefault) {
  write_text("base.cfg", read_text("encoder_texture.cfg"));
  // The passes are run by hand instead of through configure_both, so that the capture below holds
  // the output of the depth pass alone and text printed by the texture pass cannot satisfy the
  // checks.
  configure({"-d", "base.cfg"}, 0);
  link_components(p_Enc);
  ::testing::internal::CaptureStdout();
  configure({"-d", "base.cfg"}, 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // A -d without -depd replaces the texture file only. The depth pass must announce and parse its
  // own default rather than reuse base.cfg.
  EXPECT_NE(out.find("The config file for depth coding is not presented.\n"
                     "Default config file for depth(encoder_depth.cfg) is enabled"),
            std::string::npos);
  EXPECT_NE(out.find("Parsing Configfile encoder_depth.cfg"), std::string::npos);
}

TEST_F(ConfigureTest, ItemsAreJoinedWithASpace) {
  // Several items after one switch: each is read, also when split around '='.
  configure({"-p", "QPISlice=30", "QPPSlice=31"}, 0);
  EXPECT_EQ(tex()->QPISlice, 30);
  EXPECT_EQ(tex()->QPPSlice, 31);
  // Covers the places where a blank may fall around '=': on both sides, before it, and after it.
  // The pieces have to join into the same items as unsplit text.
  configure_both({"-p", "QPISlice", "=", "32", "QPPSlice", "=33", "-depp", "QPISlice=", "34"});
  EXPECT_EQ(tex()->QPISlice, 32);
  EXPECT_EQ(tex()->QPPSlice, 33);
  EXPECT_EQ(dep()->QPISlice, 34);
  // Far more '=' than the joined text has room for in a fixed margin: each
  // stray '=' item is an unknown name.
  EXPECT_EXIT(configure({"-p", "QPBSlice=25" + std::string(520, '=')}, 0),
              ExitedWithCode(300 & 255), zartest::literal("Parameter Name '=' not recognized."));
  // A quoted text value with blanks.
  configure({"-p", "OutputFile=\"out file.264\""}, 0);
  // The quotes mark the extent of the value and are not stored, while the blank between them is
  // kept.
  EXPECT_STREQ(tex()->OutputFile, "out file.264");
}

// --- Frame counts and 3:2 pulldown ---

TEST_F(ConfigureTest, FramesToBeEncodedMinusOneCountsTheFile) {
  struct Case {
    size_t file_size;
    Args extra;
    int frames;
  };
  // One 16x16 frame in 4:2:0: 256 luma bytes plus 2 * 64 chroma bytes gives 384.
  const size_t frame = 16 * 16 * 3 / 2;
  // The count is the whole frames left after the header and the skipped start frames. Half a frame
  // extra gives 2112 / 384 = 5.5, so 5; StartFrame=2 leaves 5 - 2 = 3. In 4:0:0 a frame is only
  // 256 bytes, so 1280 bytes are again 5 frames.
  const Case cases[] = {
      {5 * frame, {}, 5},
      {5 * frame + frame / 2, {}, 5},  // a partial frame does not count
      {5 * frame, {"-p", "StartFrame=2"}, 3},
      {100 + 5 * frame, {"-p", "InputHeaderLength=100"}, 5},
      {5 * 16 * 16, {"-p", "YUVFormat=0"}, 5},
  };
  for (const Case& c : cases) {
    write_bytes("seq.yuv", c.file_size, 128);
    Args args = {"-p", "InputFile=seq.yuv", "-p", "SourceWidth=16",
                 "-p", "SourceHeight=16",   "-p", "FramesToBeEncoded=-1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    configure(args, 0);
    EXPECT_EQ(tex()->FramesToBeEncoded, c.frames) << c.file_size;
    // Counting needs the file only for a moment. A handle of -1 afterwards shows that it was not
    // left open.
    EXPECT_EQ(tex()->input_file[0].handle, -1);
  }
  // 176x144 4:2:0 at 3,801,600 bytes (sparse): 100 frames.
  FILE* f = fopen("qcif.yuv", "wb");
  ASSERT_NE(f, nullptr);
  // Sets the length without writing any data, which is enough because the count comes from the
  // file size: a frame is 176 * 144 * 3 / 2 = 38016 bytes, and 3801600 / 38016 = 100.
  ASSERT_EQ(ftruncate(fileno(f), 3801600), 0);
  fclose(f);
  configure({"-p", "InputFile=qcif.yuv", "-p", "FramesToBeEncoded=-1"}, 0);
  EXPECT_EQ(tex()->FramesToBeEncoded, 100);
  // The depth pass takes the counted value.
  link_components(p_Enc);
  configure({"-p", "InputFile=qcif.yuv", "-p", "FramesToBeEncoded=-1"}, 1);
  EXPECT_EQ(dep()->FramesToBeEncoded, 100);
}

// An existing file with no whole frame and a file that is not there both end the run with code
// 500, seen as 500 - 256 = 244, so only the message tells them apart.
TEST_F(ConfigureTest, FrameCountErrors) {
  write_text("empty.yuv", "");
  EXPECT_EXIT(configure({"-p", "InputFile=empty.yuv", "-p", "FramesToBeEncoded=-1"}, 0),
              ExitedWithCode(500 & 255), "Not enough frames to encode \\(0\\)");
  EXPECT_EXIT(configure({"-p", "InputFile=none.yuv", "-p", "FramesToBeEncoded=-1"}, 0),
              ExitedWithCode(500 & 255), "Input file none.yuv does not exist");
}

// Pulldown scales counts and rate by 5/4: 8 frames become 10, IntraPeriod 4 becomes 5, IDRPeriod 8
// becomes 10 and 30 Hz becomes 37.5.
TEST_F(ConfigureTest, PulldownScalesOnce) {
  const Args args = {"-p",    "Enable32Pulldown=1", "-p", "FramesToBeEncoded=8",
                     "-p",    "IntraPeriod=4",      "-p", "IDRPeriod=8",
                     "-depp", "Enable32Pulldown=1"};
  configure_both(args);
  EXPECT_EQ(tex()->FramesToBeEncoded, 10);
  EXPECT_EQ(tex()->IntraPeriod, 5);
  EXPECT_EQ(tex()->idr_period, 10);
  EXPECT_DOUBLE_EQ(tex()->source_format.frame_rate, 37.5);
  // The switch is on for depth as well, but depth starts from the texture values that are already
  // scaled. Scaling them a second time would turn 10 frames into 12 and IntraPeriod 5 into 6.
  EXPECT_EQ(dep()->FramesToBeEncoded, 10);
  EXPECT_EQ(dep()->IntraPeriod, 5);
  EXPECT_EQ(dep()->idr_period, 10);
  EXPECT_DOUBLE_EQ(dep()->source_format.frame_rate, 37.5);
  // The FrameRate key keeps its configured value; the scaled rate is held in source_format alone.
  EXPECT_DOUBLE_EQ(dep()->FrameRate, 30.0);
}

// These keys must agree between the two components, so the depth record takes them from texture
// even where -depp gives its own value: LevelIDC ends at 31 and not 50, NumberBFrames at 1 and not
// 3.
TEST_F(ConfigureTest, DepthTakesTheTextureSequenceKeys) {
  configure_both({"-p", "FrameRate=25", "-p", "LevelIDC=31", "-p", "NumberBFrames=1", "-p",
                  "IntraPeriod=6", "-p", "FrameSkip=1", "-p", "ExplicitHierarchyFormat=b1r0",
                  "-depp", "LevelIDC=50", "-depp", "NumberBFrames=3"});
  EXPECT_DOUBLE_EQ(dep()->FrameRate, 25.0);
  EXPECT_EQ(dep()->LevelIDC, 31);
  EXPECT_EQ(dep()->NumberBFrames, 1);
  EXPECT_EQ(dep()->IntraPeriod, 6);
  EXPECT_EQ(dep()->FrameSkip, 1);
  EXPECT_STREQ(dep()->ExplicitHierarchyFormat, "b1r0");
  // Derived from the values taken over and not from the depth switches: (NumberBFrames + 1) *
  // (FrameSkip + 1) - 1 = 2 * 2 - 1 = 3. With the depth value of 3 B frames it would be 7.
  EXPECT_EQ(dep()->display_jump, 3);
  // With FrameSkip 1 every second frame is coded, so 25 Hz becomes 12.5 Hz.
  EXPECT_DOUBLE_EQ(dep()->output_format.frame_rate, 12.5);
}

// --- Picture formats ---

TEST_F(ConfigureTest, PictureFormats) {
  struct Case {
    Args args;
    int colour_format, force_yuv400;
    int source_chroma[2], output_chroma[2];
    // Bytes of one frame over all planes. For the default 176x144 in 4:2:0 that is 25344 + 2 * 88
    // * 72 = 38016.
    int source_frame_size, output_frame_size;
  };
  // ForceYUV400 changes only what is coded: the file still holds chroma, so the source frame stays
  // 38016 bytes while the output shrinks to the 25344 luma bytes. If the input is 4:0:0 already,
  // the flag is cleared. With resizing, 88x72 gives 6336 + 2 * 44 * 36 = 9504.
  const Case cases[] = {
      {{}, 1, 0, {88, 72}, {88, 72}, 38016, 38016},
      {{"-p", "ForceYUV400=1"}, 0, 1, {88, 72}, {0, 0}, 38016, 25344},
      {{"-p", "YUVFormat=0", "-p", "ForceYUV400=1"}, 0, 0, {0, 0}, {0, 0}, 25344, 25344},
      {{"-p", "YUVFormat=2", "-p", "ProfileIDC=122"}, 2, 0, {88, 144}, {88, 144}, 50688, 50688},
      {{"-p", "YUVFormat=3", "-p", "ProfileIDC=244"}, 3, 0, {176, 144}, {176, 144}, 76032, 76032},
      {{"-p", "SourceResize=1", "-p", "OutputWidth=88", "-p", "OutputHeight=72"},
       1,
       0,
       {88, 72},
       {44, 36},
       38016,
       9504},
  };
  for (const Case& c : cases) {
    configure(c.args, 0);
    const PictureFormat& s = tex()->source_format;
    const PictureFormat& o = tex()->output_format;
    const std::string label = c.args.empty() ? "defaults" : c.args[1];
    EXPECT_EQ(tex()->YUVFormat, c.colour_format) << label;
    EXPECT_EQ(tex()->ForceYUV400, c.force_yuv400) << label;
    EXPECT_EQ(s.colour_format, c.colour_format) << label;
    // The checks take width from one chroma plane and height from the other, swapped between
    // source and output, so both planes are covered without repeating each check.
    EXPECT_EQ(s.width[1], c.source_chroma[0]) << label;
    EXPECT_EQ(s.height[2], c.source_chroma[1]) << label;
    EXPECT_EQ(o.width[2], c.output_chroma[0]) << label;
    EXPECT_EQ(o.height[1], c.output_chroma[1]) << label;
    EXPECT_EQ(s.frame_size, c.source_frame_size) << label;
    EXPECT_EQ(o.frame_size, c.output_frame_size) << label;
    EXPECT_EQ(o.mb_width, o.width[0] / 16) << label;
    // Sample size in bytes: 8 bits >> 3 = 1. The peak value below follows from the same depth, 2^8
    // - 1 = 255, and its square is 65025.
    EXPECT_EQ(s.pic_unit_size_shift3, 1) << label;
    EXPECT_EQ(o.max_value[0], 255) << label;
    EXPECT_EQ(o.max_value_sq[1], 65025) << label;
  }
  // Without resizing the output size is the source size.
  configure({"-p", "OutputWidth=64"}, 0);
  // OutputWidth has no effect unless SourceResize is on, so 64 is overwritten by the source width.
  EXPECT_EQ(tex()->OutputWidth, 176);
  // 4:0:0 sets the chroma bit depths to 8.
  configure({"-p", "YUVFormat=0"}, 0);
  EXPECT_EQ(tex()->output_format.bit_depth[2], 8);
}

TEST_F(ConfigureTest, SizeFromTheFileName) {
  // A SourceWidth of 0 asks for the size to be read from the file name, and the frame rate is
  // taken from the name too. The original size has to be raised by hand, because the checks refuse
  // an original smaller than the coded 352x288.
  configure({"-p", "InputFile=clip_352x288_25ip.yuv", "-p", "SourceWidth=0", "-p",
             "OriginalWidth=352", "-p", "OriginalHeight=288"},
            0);
  EXPECT_EQ(tex()->SourceWidth, 352);
  EXPECT_EQ(tex()->SourceHeight, 288);
  EXPECT_DOUBLE_EQ(tex()->FrameRate, 25.0);
}

// --- Corrections ---

TEST_F(ConfigureTest, Corrections) {
  // Corrections repair a setting and let the run continue, unlike the checks further down, which
  // end it. They can therefore run in this process and be read back from the record.
  struct Case {
    Args args;
    std::function<void(const InputParams&)> check;
  };
  // Some rows hold both sides of a rule. An open GOP forces ReferenceReorder to 1 from 0 as well
  // as from 2. BiPredMotionEstimation is dropped when BiPredSearch16x16 is 0 but kept with an 8x8
  // search, and in the other direction switching it off clears BiPredSearch16x16.
  const Case cases[] = {
      {{"-p", "FrameRate=0"}, [](const InputParams& p) { EXPECT_DOUBLE_EQ(p.FrameRate, 30.0); }},
      {{"-p", "SliceMode=1", "-p", "MbInterlace=1", "-p", "SliceArgument=33"},
       [](const InputParams& p) {
         // MBAFF codes macroblocks in vertical pairs, so a slice length in macroblocks must be
         // even: 33 goes down to 32. A length of 1 is raised to 2 in the next row, since rounding
         // it down would leave an empty slice.
         EXPECT_EQ(p.SliceArgument, 32);
         // H.264 demands direct 8x8 inference for any sequence that is not made of frame
         // macroblocks only, so MBAFF and field coding both switch it on.
         EXPECT_EQ(p.DirectInferenceFlag, 1);
       }},
      {{"-p", "SliceMode=1", "-p", "MbInterlace=1", "-p", "SliceArgument=1"},
       [](const InputParams& p) { EXPECT_EQ(p.SliceArgument, 2); }},
      {{"-p", "PicInterlace=1", "-p", "DirectInferenceFlag=0"},
       [](const InputParams& p) { EXPECT_EQ(p.DirectInferenceFlag, 1); }},
      {{"-p", "WPMCPrecision=1", "-p", "WPMCPrecFullRef=1", "-p", "RDPictureDecision=1", "-p",
        "GenerateMultiplePPS=1", "-p", "NumberReferenceFrames=4", "-p", "PList0References=0", "-p",
        "BList0References=2", "-p", "BList1References=0"},
       [](const InputParams& p) {
         // The full-reference mode needs one more reference, so 4 becomes 5. A list size that was
         // set grows by one as well (2 to 3), while 0 stands for no separate limit and is replaced
         // by the new total of 5.
         EXPECT_EQ(p.NumberReferenceFrames, 5);
         EXPECT_EQ(p.PList0References, 5);
         EXPECT_EQ(p.BList0References, 3);
         EXPECT_EQ(p.BList1References, 5);
       }},
      {{"-p", "SetFirstAsLongTerm=1", "-p", "ReferenceReorder=1"},
       [](const InputParams& p) { EXPECT_EQ(p.ReferenceReorder, 0); }},
      {{"-p", "MbInterlace=1", "-p", "RDPictureDecision=1", "-p", "GenerateMultiplePPS=1"},
       [](const InputParams& p) { EXPECT_EQ(p.RDPictureDecision, 0); }},
      {{"-p", "EnableOpenGOP=1", "-p", "ReferenceReorder=0"},
       [](const InputParams& p) { EXPECT_EQ(p.ReferenceReorder, 1); }},
      {{"-p", "EnableOpenGOP=1", "-p", "ReferenceReorder=2"},
       [](const InputParams& p) { EXPECT_EQ(p.ReferenceReorder, 1); }},
      {{"-p", "BiPredMotionEstimation=1", "-p", "BiPredSearch16x16=0"},
       [](const InputParams& p) { EXPECT_EQ(p.BiPredMotionEstimation, 0); }},
      {{"-p", "BiPredMotionEstimation=1", "-p", "BiPredSearch8x8=1"},
       [](const InputParams& p) { EXPECT_EQ(p.BiPredMotionEstimation, 1); }},
      {{"-p", "BiPredMotionEstimation=0"},
       [](const InputParams& p) { EXPECT_EQ(p.BiPredSearch16x16, 0); }},
      {{"-p", "ChromaMEEnable=1", "-p", "ChromaMCBuffer=1", "-p", "YUVFormat=0"},
       [](const InputParams& p) { EXPECT_EQ(p.ChromaMEEnable, 0); }},
      {{"-p", "YUVFormat=3", "-p", "ProfileIDC=244", "-p", "ChromaMCBuffer=0"},
       [](const InputParams& p) { EXPECT_EQ(p.ChromaMCBuffer, 1); }},
      {{"-p", "SearchMode=1", "-p", "EPZSSubPelGrid=1"},
       [](const InputParams& p) { EXPECT_EQ(p.EPZSSubPelGrid, 0); }},
      {{"-p", "UseRDOQuant=1", "-p", "AdaptiveRounding=1", "-p", "RDOQ_CP_Mode=1"},
       [](const InputParams& p) {
         // Adaptive rounding and RDO quantization both decide how coefficients are rounded, so the
         // former is switched off. RDOQ_CP_Mode falls back to 0 here, where only a single QP is
         // tried.
         EXPECT_EQ(p.AdaptiveRounding, 0);
         EXPECT_EQ(p.RDOQ_QP_Num, 1);
         EXPECT_EQ(p.RDOQ_CP_Mode, 0);
       }},
      {{"-p", "UseRDOQuant=1", "-p", "MbInterlace=1"},
       [](const InputParams& p) { EXPECT_EQ(p.UseRDOQuant, 0); }},
      {{"-p", "UseRDOQuant=0", "-p", "RDOQ_QP_Num=5"},
       [](const InputParams& p) { EXPECT_EQ(p.RDOQ_QP_Num, 1); }},
      {{"-p", "RDPictureDecision=0", "-p", "RDPictureDeblocking=1"},
       [](const InputParams& p) {
         // With RDPictureDecision off there is nothing to choose between coded versions of a
         // picture, so one pass remains for each slice type and the related deblocking option is
         // cleared.
         EXPECT_EQ(p.RDPictureMaxPassPSlice, 1);
         EXPECT_EQ(p.RDPictureMaxPassBSlice, 1);
         EXPECT_EQ(p.RDPictureDeblocking, 0);
       }},
      {{"-p", "FrameSkip=2", "-p", "NumberBFrames=1", "-p", "NumberReferenceFrames=2"},
       [](const InputParams& p) { EXPECT_EQ(p.display_jump, 5); }},
  };
  for (const Case& c : cases) {
    configure(c.args, 0);
    // Assertions inside the lambdas report a line but not which row was running, so the trace adds
    // the row's first item. It takes args[1], so a row needs at least two arguments.
    SCOPED_TRACE(c.args[1]);
    c.check(*tex());
  }
  // The checked record is the pass's image for later parses.
  configure({"-p", "EnableOpenGOP=1"}, 0);
  // Looks at the shared image and not at the record of this pass: the image has to hold the
  // corrected value, or a later parse would start again from the uncorrected one.
  EXPECT_EQ(texture_param_image.ReferenceReorder, 1);
}

TEST_F(ConfigureTest, DepthCorrections) {
  configure_both({"-depp", "CompatibilityCategory=0", "-p", "3DVCoding=1"});
  EXPECT_EQ(dep()->ViewSynRDO, 0);
  // The original is 176x144, so a width of 100 matches neither 176 nor 88 and ViewSynRDO is
  // switched off.
  configure_both({"-depp", "SourceWidth=100"});  // neither equal to nor half the original
  EXPECT_EQ(dep()->ViewSynRDO, 0);
  configure_both({"-p", "SourceWidth=88", "-p", "SourceHeight=72", "-depp", "SourceWidth=88",
                  "-depp", "SourceHeight=72"});  // half the original size
  // No switch sets ViewSynRDO, so the 1 comes from the depth defaults. That makes the zeros above
  // the work of the correction.
  EXPECT_EQ(dep()->ViewSynRDO, 1);
  EXPECT_DOUBLE_EQ(dep()->view_syn_weight, 1.0);  // empty ViewSynCfg
}

// --- Checks: one exit per failing condition ---

TEST_F(ConfigureTest, FailingChecks) {
  struct Case {
    // The pass that must report the error. Depth rows first go through a complete texture pass
    // with the same arguments.
    int pass;
    Args args;
    // The code as given to exit, before the system cuts it to eight bits: 400 is seen as 144, 500
    // as 244 and -1000 as 24.
    int code;
    const char* message;
  };
  std::string many_points;
  // The loop includes the limit, so it writes one point more than the maximum: 255 points against
  // 254.
  for (int k = 0; k <= MAX_NONLINEAR_DEPTH_POINTS; ++k) many_points += "1;";
  // Each row must satisfy the checks that come before the one it aims at. The WPMCPrecFullRef row
  // sets RDPictureDecision and GenerateMultiplePPS so that the WPMCPrecision error does not come
  // first, and the 60000x60000 row raises the original size too. That picture has 3.6 thousand
  // million luma samples, beyond a signed 32-bit integer.
  const Case cases[] = {
      {0, {"-p", "QPISlice=60"}, 400, "Error in input parameter QPISlice"},
      {1, {"-depp", "QPISlice=-1"}, 400, "Error in input parameter QPISlice"},
      {0, {"-p", "WPMCPrecision=1"}, 400, "WPMCPrecision requires both RDPictureDecision=1"},
      {0,
       {"-p", "WPMCPrecision=1", "-p", "WPMCPrecFullRef=1", "-p", "RDPictureDecision=1", "-p",
        "GenerateMultiplePPS=1", "-p", "NumberReferenceFrames=16"},
       400,
       "WPMCPrecFullRef requires NumberReferenceFrames < 16"},
      {0,
       {"-p", "PicInterlace=1", "-p", "ReferenceReorder=2"},
       400,
       "ReferenceReorder = 2 is not supported with field encoding"},
      {0,
       {"-p", "MbInterlace=1", "-p", "ReferenceReorder=1"},
       400,
       "ReferenceReorder is not supported with MBAFF"},
      {0,
       {"-p", "MbInterlace=1", "-p", "PocMemoryManagement=1"},
       400,
       "PocMemoryManagement is not supported with MBAFF"},
      {0,
       {"-p", "SourceWidth=60000", "-p", "SourceHeight=60000", "-p", "OriginalWidth=60000", "-p",
        "OriginalHeight=60000"},
       400,
       "Source picture size 60000x60000 is too large"},
      {0, {"-p", "FramesToBeEncoded=0"}, 500, "Not enough frames to encode"},
      {0,
       {"-p", "IDRPeriod=4", "-p", "IntraDelay=4"},
       500,
       "IntraDelay cannot be larger than or equal to IDRPeriod"},
      {0,
       {"-p", "SourceWidth=0", "-p", "InputFile=plain.yuv"},
       500,
       "File name does not contain resolution information"},
      {0, {"-p", "CompatibilityCategory=1"}, 500, "3DV is disabled, please enable MVC-compatible"},
      {0, {"-p", "DepthBasedMVP=1"}, 500, "DepthBasedMVP cannot be applied when 3DV is disabled"},
      {0,
       {"-p", "SliceHeaderPred=1", "-p", "PredRefListsSrc=2"},
       500,
       "slice header prediction from same view cannot be applied"},
      {0,
       {"-p", "NumberOfViews=2", "-p", "PicInterlace=1"},
       500,
       "Unsupported field or field/frame adaptive picture in multi-view coding"},
      {0,
       {"-p", "RDOptimization=0", "-p", "MbInterlace=2"},
       500,
       "MB AFF is not compatible with non-rd-optimized coding"},
      {0, {"-p", "RDOptimization=2"}, 500, "Fast Mode Decision methods not supported"},
      {0, {"-p", "NumFramesInELayerSubSeq=1"}, 500, "Enhanced GOP is not properly supported yet"},
      {0, {"-p", "SparePictureOption=1"}, 500, "Only RTP output mode is compatible with spare"},
      {0,
       {"-p", "MbInterlace=1", "-p", "WeightedPrediction=1"},
       500,
       "Weighted prediction coding is not supported for MB AFF"},
      {0,
       {"-p", "OriginalWidth=100"},
       500,
       "The original resolution for texture shall be not smaller"},
      {0,
       {"-p", "3DVCoding=1", "-p", "RDOptimization=0"},
       500,
       "Current 3DV coding is built on high complexity RDO mode"},
      {0,
       {"-p", "3DVCoding=1", "-p", "SearchMode=1"},
       500,
       "Current 3DV coding is built on fast motion estimation with EPZS"},
      {0,
       {"-p", "RateControlEnable=1", "-p", "IntraPeriod=1", "-p", "RCUpdateMode=0"},
       500,
       "Use RCUpdateMode = 1 for all intra coding"},
      {0,
       {"-p", "RateControlEnable=1", "-p", "RCUpdateMode=1"},
       500,
       "Use RCUpdateMode = 1 only for all intra or all B-slice coding"},
      {0,
       {"-p", "RateControlEnable=1", "-p", "HierarchicalCoding=1", "-p", "RCUpdateMode=0"},
       500,
       "Use RCUpdateMode = 2 or 3 for hierarchical B-picture coding"},
      {0,
       {"-p", "RateControlEnable=1", "-p", "RCUpdateMode=3", "-p", "HierarchicalCoding=2", "-p",
        "NumberBFrames=2", "-p", "DirectModeType=1"},
       500,
       "Use NumberBFrames = 1, 3, 7, 15 or 31 for RCUpdateMode = 3 with HierarchicalCoding = 2"},
      {0,
       {"-p", "NumberBFrames=1", "-p", "BReferencePictures=1", "-p", "IDRPeriod=8", "-p",
        "PicOrderCntType=1"},
       -1000,
       "Stored B pictures combined with IDR pictures only supported"},
      {0,
       {"-p", "DirectModeType=0", "-p", "NumberReferenceFrames=1", "-p", "NumberBFrames=1"},
       -1000,
       "temporal direct needs at least 2 ref frames"},
      {0,
       {"-p", "SearchMode=0", "-p", "MEDistortionFPel=2"},
       500,
       "Only SAD and SSE distortion computation supported with Fast Full Search"},
      {0,
       {"-p", "RDOptimization=0", "-p", "MDDistortion=1"},
       500,
       "Please update MEDistortionQPel \\(2\\) and/or  MDDistortion\\(1\\)"},
      {0,
       {"-p", "RDOptimization=0", "-p", "DisableSubpelME=1"},
       500,
       "Please update MEDistortionFPel \\(0\\) and/or  MDDistortion\\(2\\)"},
      {0,
       {"-p", "Transform8x8Mode=1", "-p", "ProfileIDC=77"},
       500,
       "Transform8x8Mode may be used only with ProfileIDC 100 to 244"},
      {0,
       {"-p", "DisableIntra4x4=1", "-p", "DisableIntra16x16=1"},
       500,
       "At least one intra prediction mode needs to be enabled"},
      {0,
       {"-p", "ScalingMatrixPresentFlag=1", "-p", "ProfileIDC=88"},
       500,
       "ScalingMatrixPresentFlag may be used only with ProfileIDC 100 to 244"},
      {0, {"-p", "YUVFormat=2"}, 500, "YUV422 can be used only with ProfileIDC 122 or 244"},
      {0,
       {"-p", "YUVFormat=3", "-p", "ProfileIDC=122"},
       500,
       "YUV444 can be used only with ProfileIDC 244"},
      {0,
       {"-p", "NumberBFrames=1", "-p", "BiPredMotionEstimation=1", "-p", "BiPredMESearchRange=32"},
       500,
       "BiPredMESearchRange must be smaller or equal SearchRange"},
      {0, {"-p", "ChromaMEEnable=1"}, 500, "ChromaMCBuffer must be set to 1 if ChromaMEEnable"},
      {0, {"-p", "ProfileIDC=118"}, 500, "NumberOfViews must be more than one if ProfileIDC"},
      {0,
       {"-p", "UseRedundantPicture=1", "-p", "NumberBFrames=1"},
       500,
       "Redundant pictures cannot be used with B frames"},
      {0,
       {"-p", "UseRedundantPicture=1", "-p", "NumRedundantHierarchy=2"},
       500,
       "PrimaryGOPLength must be equal or greater than 2\\^NumRedundantHierarchy"},
      {0,
       {"-p", "UseRDOQuant=1", "-p", "RDOptimization=0"},
       500,
       "RDO Quantization not supported with low complexity RDO"},
      // Depth pass
      {1,
       {"-depp", "PreJVFMode=1"},
       500,
       "Without camera and depth range information, Pre-JVF cannot be enabled"},
      {1,
       {"-depp", "InLoopJVF=1"},
       500,
       "Without camera and depth range information, Inloop-JVF cannot be enabled"},
      {1,
       {"-depp", "SourceWidth=352"},
       500,
       "The original resolution for depth shall be not smaller than encoding resolution"},
      {1,
       {"-p", "SourceWidth=88", "-depp", "SourceWidth=176"},
       500,
       "The encoding resolution for depth shall be not larger than texture's"},
      {1, {"-depp", "ViewSynCfg=[CL;]"}, 1, "ViewSynCfg is incorrect"},
      {1,
       {"-depp", "NonlinearDepth=1", "-depp", "NonlinearDepthModel=" + many_points},
       400,
       "NonlinearDepthModel has more than 254 points"},
      // The 3D-video macroblock tools have no CAVLC syntax.
      {1, {"-depp", "IVMP=1", "-depp", "SymbolMode=0"}, 500, "IVMP needs CABAC"},
      {1, {"-depp", "DISP=1", "-depp", "SymbolMode=0"}, 500, "DISP needs CABAC"},
      {1, {"-depp", "PSIP=1", "-depp", "SymbolMode=0"}, 500, "PSIP needs CABAC: set SymbolMode = 1"},
      {0,
       {"-p", "AdaptiveLuminanceCompensation=1", "-p", "NumberOfViews=2", "-p", "SymbolMode=0"},
       500,
       "AdaptiveLuminanceCompensation needs CABAC"},
  };
  for (const Case& c : cases) {
    // These messages are used directly as regular expressions, without zartest::literal.
    // Parentheses and '^' in a row therefore have to be escaped, or the text will not match.
    EXPECT_EXIT(configure_up_to(c.args, c.pass), ExitedWithCode(c.code & 255), c.message)
        << c.args[1];
  }
}

// View synthesis of a non-base texture view (its skip and direct flags) has
// no CAVLC syntax either.
TEST_F(ConfigureTest, ViewSynthesisNeedsCabac) {
  // Two views, of which only the second turns view synthesis on, and only for its non-anchor
  // pictures. This is enough to need CABAC.
  write_text("views.cfg",
             "ViewCodingOrder 0-1\nViewId 0\nInputFile base.yuv\n"
             "ViewId 1\nInputFile view1.yuv\nQPOffset 0\nReorderAtAnchor 0\n"
             "ReorderAtNonAnchor 0\nFwdAnchorRefs 1 0\nBwdAnchorRefs 0\n"
             "FwdNonAnchorRefs 1 0\nBwdNonAnchorRefs 0\nVSPAtAnchor 0\nVSPAtNonAnchor 1\n");
  // SymbolMode must stay the last argument, since the second half of the test replaces it through
  // back().
  const Args args = {"-p", "NumberOfViews=2", "-p", "3DVConfigFile=views.cfg",
                     "-p", "3DVCoding=1",     "-p", "CompatibilityCategory=1",
                     "-p", "ProfileIDC=138",  "-p", "SymbolMode=0"};
  EXPECT_EXIT(configure(args, 0), ExitedWithCode(500 & 255),
              "View synthesis prediction \\(VSPAtAnchor, VSPAtNonAnchor\\) needs CABAC");
  Args cabac = args;
  cabac.back() = "SymbolMode=1";
  // The same configuration with nothing but the entropy coder changed is accepted, which shows
  // that CAVLC was the sole reason for the refusal above.
  configure(cabac, 0);
  // Index 1 is the second view of views.cfg, so the per-view value has arrived in its own slot.
  EXPECT_EQ(tex()->VSPAtNonAnchor[1], 1);
}

// The 3D-video macroblock tools pass with CABAC; luminance compensation of a
// single view does nothing and passes with CAVLC too.
TEST_F(ConfigureTest, CabacOnlyToolsPassWithCabac) {
  // FailingChecks refuses each of these tools with SymbolMode=0. Here the depth default of
  // SymbolMode is left alone, and the last check confirms that it is 1 by itself and was not the
  // result of a switch.
  configure_both({"-depp", "IVMP=1", "-depp", "DISP=1", "-depp", "PSIP=1"});
  EXPECT_EQ(dep()->PSIP, 1);
  EXPECT_EQ(dep()->SymbolMode, 1);
}
// Differs from the refused row in FailingChecks only in leaving out NumberOfViews=2, so the number
// of views decides whether CABAC is demanded.
TEST_F(ConfigureTest, SingleViewLuminanceCompensationPassesWithCavlc) {
  configure({"-p", "AdaptiveLuminanceCompensation=1", "-p", "SymbolMode=0"}, 0);
  EXPECT_EQ(tex()->SymbolMode, 0);
}

// The view configuration of a component is missing while the other names
// more views.
TEST_F(ConfigureTest, MissingViewConfigurationWhileDepthNamesMoreViews) {
  EXPECT_EXIT(configure_both({"-p", "3DVCoding=1", "-p", "NumberOfViews=2", "-p",
                              "3DVConfigFile=missing_views.cfg", "-depp", "NumberOfViews=2"}),
              ExitedWithCode(100 & 255), "could not be opened");
}

// --- ViewSynCfg ---

class TextParserTest : public ::testing::Test {
 protected:
  // The text parsers work on the input record alone, so no encoder or configuration file is
  // needed. The zeroed record gives defined values to fields a test does not set. Its tests parse
  // several texts into the same record, so each parse has to reset the previous result.
  void SetUp() override { p_ = (InputParams*)calloc(1, sizeof(InputParams)); }
  void TearDown() override { free(p_); }
  InputParams* p_ = nullptr;
};

TEST_F(TextParserTest, ViewSynCfg) {
  struct Case {
    const char* text;
    // Letters in the order they appear, stored as numbers: C is 0, L is 1 and R is 2. Case does
    // not matter.
    std::vector<int> positions;
    double weight;
  };
  // The weight is the root of 2 / n times the sum of 4 * w^2 * (1 - w) over the n kept numbers.
  // For 0.5 and 0.25 the terms are 0.5 and 0.1875, so the result is sqrt(0.6875), about 0.829; for
  // 0.5 alone it is 1.
  const double w1 = std::sqrt(2 * (4 * 0.25 * 0.5 + 4 * 0.0625 * 0.75) / 2);
  const double w2 = std::sqrt(2 * (4 * 0.25 * 0.5) / 1);
  // In the second row the 2 is dropped and must not count towards n either, or the weight would
  // differ from that of the first row.
  const Case cases[] = {
      {"[CLR;0.5 0.25]", {0, 1, 2}, w1},
      {"[[c l x r; 0.5, 2 0.25]", {0, 1, 2}, w1},  // x and 2 are not kept
      {"[;0.5]", {}, w2},
      {"L;0.5", {1}, w2},  // the brackets are optional
  };
  for (const Case& c : cases) {
    snprintf(p_->ViewSynCfg, sizeof p_->ViewSynCfg, "%s", c.text);
    parse_view_syn_config(p_);
    ASSERT_EQ(p_->view_syn_position_count, (int)c.positions.size()) << c.text;
    for (size_t k = 0; k < c.positions.size(); ++k)
      EXPECT_EQ(p_->view_syn_positions[k], c.positions[k]) << c.text;
    EXPECT_NEAR(p_->view_syn_weight, c.weight, 1e-12) << c.text;
  }
  // Exactly the maximum number of letters is still accepted; the test for malformed texts adds one
  // more and expects the run to end.
  std::string many(MAX_VIEW_SYN_POSITIONS, 'C');
  snprintf(p_->ViewSynCfg, sizeof p_->ViewSynCfg, "[%s;0.5]", many.c_str());
  parse_view_syn_config(p_);
  EXPECT_EQ(p_->view_syn_position_count, MAX_VIEW_SYN_POSITIONS);
}

TEST_F(TextParserTest, MalformedViewSynCfg) {
  // Each text leaves no usable number after the letters, either because the semicolon or the
  // numbers are missing or because none lies strictly between 0 and 1. In the last text both 0 and
  // 1 are excluded; each would add nothing to the sum.
  const char* const bad[] = {"[CL]", "[CL;]", "[CL; 2 3 -0.5]", "[CL;abc]", "[CL;0 1]"};
  for (const char* text : bad) {
    snprintf(p_->ViewSynCfg, sizeof p_->ViewSynCfg, "%s", text);
    EXPECT_EXIT(parse_view_syn_config(p_), ExitedWithCode(1), "ViewSynCfg is incorrect") << text;
  }
  std::string many(MAX_VIEW_SYN_POSITIONS + 1, 'R');
  snprintf(p_->ViewSynCfg, sizeof p_->ViewSynCfg, "[%s;0.5]", many.c_str());
  EXPECT_EXIT(parse_view_syn_config(p_), ExitedWithCode(1), "more than 64 view letters");
}

// --- NonlinearDepthModel ---

TEST_F(TextParserTest, NonlinearDepthModel) {
  struct Case {
    const char* text;
    std::vector<int> points;
  };
  // Numbers are limited to 0..255, so -5 becomes 0 and 300 becomes 255, and one too long for an
  // integer also ends at 255 instead of wrapping. Repeated separators and stray letters are
  // skipped without adding a point. The order is kept as written, not sorted.
  const Case cases[] = {
      {"0;64;128;255", {0, 64, 128, 255}},
      {"-5;300;12", {0, 255, 12}},
      {"  7 ;; 9 x 3", {7, 9, 3}},
      {"99999999999999999999", {255}},
      {"", {}},
  };
  for (const Case& c : cases) {
    snprintf(p_->NonlinearDepthModel, sizeof p_->NonlinearDepthModel, "%s", c.text);
    parse_nonlinear_depth_model(p_);
    const NonlinearDepthPoints& m = p_->nonlinear_depth_points;
    ASSERT_EQ(m.count, (int)c.points.size()) << c.text;
    // The points are stored from index 1, with a zero before the first and another after the last.
    // Code that looks up a point must add one to its position in the text.
    EXPECT_EQ(m.points[0], 0);
    for (size_t k = 0; k < c.points.size(); ++k) EXPECT_EQ(m.points[k + 1], c.points[k]) << c.text;
    EXPECT_EQ(m.points[m.count + 1], 0);
  }
  std::string text;
  for (int k = 0; k < MAX_NONLINEAR_DEPTH_POINTS; ++k) text += "1;";
  snprintf(p_->NonlinearDepthModel, sizeof p_->NonlinearDepthModel, "%s", text.c_str());
  parse_nonlinear_depth_model(p_);
  EXPECT_EQ(p_->nonlinear_depth_points.count, MAX_NONLINEAR_DEPTH_POINTS);
  // With 254 points the closing zero falls on index 255, so a full model takes 256 entries. This
  // is why one more point has to be refused.
  EXPECT_EQ(p_->nonlinear_depth_points.points[255], 0);
  // The text already ends in a semicolon, so these digits form a separate 255th point and do not
  // extend the last one.
  text += "2";
  snprintf(p_->NonlinearDepthModel, sizeof p_->NonlinearDepthModel, "%s", text.c_str());
  EXPECT_EXIT(parse_nonlinear_depth_model(p_), ExitedWithCode(400 & 255),
              "NonlinearDepthModel has more than 254 points");
}

TEST_F(ConfigureTest, NonlinearDepthModelReachesTheComponent) {
  configure_both({"-depp", "NonlinearDepth=1", "-depp", "NonlinearDepthModel=0;64;128;255"});
  EXPECT_EQ(p_Enc->p_VidDepth->nonlinear_depth_model.count, 4);
  // The fourth point is at index 4 because index 0 holds the leading zero.
  EXPECT_EQ(p_Enc->p_VidDepth->nonlinear_depth_model.points[4], 255);
  EXPECT_EQ(p_Enc->p_Vid->nonlinear_depth_model.count, 0);
  // Without NonlinearDepth the text is not read.
  configure_both({"-depp", "NonlinearDepthModel=0;64;128;255"});
  EXPECT_EQ(p_Enc->p_VidDepth->nonlinear_depth_model.count, 0);
}

// --- Depth histogram ---

TEST_F(ConfigureTest, DepthHistogram) {
  struct Case {
    const char* file;  // null: no file
    std::string content;
    int width, height, threshold;
    int nonlinear_after;
  };
  // NonlinearDepth is cleared when the mean sample is below the threshold: 100 against 150 clears
  // it, while 100 against 100 or 50 keeps it. In the short file the sum is divided by the 10 bytes
  // read, giving 200. Dividing by all 256 samples would give about 7 and wrongly clear it.
  const Case cases[] = {
      {"d.yuv", std::string(256, (char)100) + std::string(64, (char)255), 16, 16, 150, 0},
      {"d.yuv", std::string(256, (char)100), 16, 16, 100, 1},  // mean equal: stays on
      {"d.yuv", std::string(256, (char)100), 16, 16, 50, 1},
      {"d.yuv", std::string(10, (char)200), 16, 16, 150, 1},  // short file: the 10 bytes count
      {"d.yuv", std::string(10, (char)20), 16, 16, 150, 0},
      {"d.yuv", "", 16, 16, 150, 1},                        // nothing to average
      {"d.yuv", std::string(256, (char)0), 0, 16, 150, 1},  // empty plane
      {nullptr, "", 16, 16, 150, 1},
  };
  for (const Case& c : cases) {
    // Removes the file of the previous case; otherwise the row without a file would read old data.
    unlink("d.yuv");
    if (c.file) write_text(c.file, c.content);
    InputParams* p = dep();
    snprintf(p->input_file[0].file_name, sizeof p->input_file[0].file_name, "d.yuv");
    p->SourceWidth = c.width;
    p->SourceHeight = c.height;
    p->NonlinearDepthThreshold = c.threshold;
    // Set again for each case, because the function under test may have cleared it and never sets
    // it.
    p->NonlinearDepth = 1;
    test_depth_histogram(p);
    EXPECT_EQ(p->NonlinearDepth, c.nonlinear_after) << c.content.size() << " " << c.threshold;
  }
  // Through the depth pass.
  write_bytes("depth_176x144.yuv", 176 * 144, 10);
  configure_both({"-depp", "NonlinearDepth=1", "-depp", "NonlinearDepthThreshold=30", "-depp",
                  "NonlinearDepthModel=0;64"});
  // The mean of 10 lies below 30. The histogram test runs before the model text is read, so with
  // NonlinearDepth cleared the two points given are ignored and the count stays 0.
  EXPECT_EQ(dep()->NonlinearDepth, 0);
  EXPECT_EQ(p_Enc->p_VidDepth->nonlinear_depth_model.count, 0);
}

// --- Slice-group configuration file ---

class SliceGroupTest : public ConfigureTest {
 protected:
  // Configures first, because that call rewrites the whole record and would undo the fields set
  // after it. The value 1 for num_slice_groups_minus1 means two slice groups.
  void SetUp() override {
    ConfigureTest::SetUp();
    configure({}, 0);  // 176x144: 11 x 9 macroblocks
    tex()->num_slice_groups_minus1 = 1;
    snprintf(tex()->SliceGroupConfigFileName, sizeof tex()->SliceGroupConfigFileName, "sg.cfg");
  }
  // Sets the map type directly in the record and calls the reader by itself, so the tests do not
  // depend on how Configure decides to read the file. The previous sg.cfg is overwritten.
  void read(int type, const std::string& text) {
    write_text("sg.cfg", text);
    tex()->slice_group_map_type = type;
    read_slice_group_config(p_Enc->p_Vid, tex());
  }
};

TEST_F(SliceGroupTest, Type0RunLengths) {
  // One number is taken from each line and the rest of the line is ignored, so a file may carry
  // remarks. Two groups need two lines.
  read(0, "5 first group\n7\n");
  EXPECT_EQ(tex()->run_length_minus1[0], 5);
  EXPECT_EQ(tex()->run_length_minus1[1], 7);
  read(0, "3\r\n4\r\n");  // read again: the array is replaced
  EXPECT_EQ(tex()->run_length_minus1[1], 4);
}

TEST_F(SliceGroupTest, Type2Rectangles) {
  // Three groups but only two rectangles: the last group takes whatever the rectangles leave. The
  // file gives top_left and bottom_right in turn, so four lines are read.
  tex()->num_slice_groups_minus1 = 2;
  ::testing::internal::CaptureStderr();
  read(2, "0\n10\n20\n200\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(tex()->top_left[0], 0);
  EXPECT_EQ(tex()->bottom_right[0], 10);
  EXPECT_EQ(tex()->top_left[1], 20);
  // The map has 11 * 9 = 99 units, numbered 0 to 98. A corner at 200 causes a warning, yet the
  // value is stored as read and the run goes on.
  EXPECT_EQ(tex()->bottom_right[1], 200);
  EXPECT_NE(err.find("Warning: slice group # 1 bottom_right exceeds picture size"),
            std::string::npos);
  EXPECT_EQ(err.find("top_left exceeds"), std::string::npos);
}

// The warnings count the map units of the coded picture: 176x136 is coded
// as 11 x 9 macroblocks.
TEST_F(SliceGroupTest, Type2WarnsPastThePaddedMap) {
  tex()->OutputHeight = 136;
  // 136 is not a multiple of 16, so 8 rows of padding bring the coded height to 144 and the map to
  // 99 units. Counting from 136 alone would give 8 rows and 88 units, and the valid corner 98
  // would raise a warning.
  p_Enc->p_Vid->auto_crop_bottom = 8;
  struct Case {
    std::string text;
    const char* warning;  // null: none
  };
  // 98 is the last unit of the padded map and 99 the first one outside it, so the rows pin the
  // limit from both sides.
  const Case cases[] = {
      {"60\n98\n", nullptr},
      {"60\n99\n", "Warning: slice group # 0 bottom_right exceeds picture size"},
      {"99\n99\n", "Warning: slice group # 0 top_left exceeds picture size"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    read(2, c.text);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.warning)
      EXPECT_NE(err.find(c.warning), std::string::npos) << c.text;
    else
      EXPECT_EQ(err, "") << c.text;
  }
}

TEST_F(SliceGroupTest, Type6Map) {
  std::string text;
  // One id for each of the 99 map units, alternating between the two groups. Checking the last two
  // entries shows that the map is read to its end without a shift.
  for (int i = 0; i < 99; ++i) text += std::to_string(i % 2) + "\n";
  read(6, text);
  EXPECT_EQ(tex()->slice_group_id[0], 0);
  EXPECT_EQ(tex()->slice_group_id[97], 1);
  EXPECT_EQ(tex()->slice_group_id[98], 0);
}

TEST_F(SliceGroupTest, OtherTypesReadNoFile) {
  // Types 1 and 4 must return before the file name is looked at, so clearing the name would end
  // the run if they went further. The arrays stay null because nothing is read into them.
  tex()->SliceGroupConfigFileName[0] = '\0';
  read(1, "");
  read(4, "");
  EXPECT_EQ(tex()->run_length_minus1, nullptr);
  EXPECT_EQ(tex()->slice_group_id, nullptr);
}

TEST_F(SliceGroupTest, Errors) {
  struct Case {
    int type;
    std::string text;
    const char* message;
  };
  std::string map;
  for (int i = 0; i < 50; ++i) map += "1\n";
  // Corners are compared by column and row, not by number alone. With 11 units to a row, 20 is
  // column 9, row 1 and 12 is column 1, row 1, so the first lies to the right; 30 is column 8, row
  // 2 and 19 is column 8, row 1, so the first lies below. With two groups the permitted ids are 0
  // and 1.
  const Case cases[] = {
      {0, "5\n", "Error while reading slice group config file \\(line 2\\)"},
      {0, "5\nx\n", "\\(line 2\\)"},
      {0, "-1\n3\n", "\\(line 1\\)"},  // a negative run never advances
      {2, "0\n", "\\(line 2\\)"},
      {2, "20\n12\n", "the top_left of slice group # 0 lies right of or below its bottom_right"},
      {2, "30\n19\n", "the top_left of slice group # 0 lies right of or below its bottom_right"},
      {2, "200\n50\n", "the top_left of slice group # 0 lies right of or below"},
      {6, map, "\\(line 51\\)"},
      {6, "0\n2\n", "slice_group_id not allowed \\(line 2\\)"},
      {6, "0\n-1\n", "slice_group_id not allowed \\(line 2\\)"},
  };
  // Every case ends with the same code, so the message, mostly through its line number, shows
  // which rule stopped the run.
  for (const Case& c : cases)
    EXPECT_EXIT(read(c.type, c.text), ExitedWithCode(500 & 255), c.message) << c.text;

  // A one-character name is reported as no name given, with a message of its own, while a longer
  // name of a missing file gives the open error below.
  snprintf(tex()->SliceGroupConfigFileName, sizeof tex()->SliceGroupConfigFileName, "x");
  tex()->slice_group_map_type = 0;
  EXPECT_EXIT(read_slice_group_config(p_Enc->p_Vid, tex()), ExitedWithCode(500 & 255),
              "No slice group config file name specified");
  snprintf(tex()->SliceGroupConfigFileName, sizeof tex()->SliceGroupConfigFileName, "none.cfg");
  EXPECT_EXIT(read_slice_group_config(p_Enc->p_Vid, tex()), ExitedWithCode(500 & 255),
              "Error opening slice group file none.cfg");
}

}  // namespace
