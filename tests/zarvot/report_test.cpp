// Run reports: names of the summary files, the Sequence columns, the
// sequence type of the banner, the table header, a final report with
// Verbose 0, the failure of data.txt and the report-and-exit before set-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "global.h"
#include "report.h"
#include "test_util.h"

namespace {

// The expected names show the rule: the path goes up to the last slash of either kind, then the
// last extension goes. So "a.b.yuv" becomes "a.b", and the dot in "/a.dir/file" belongs to a
// directory and cuts nothing.
TEST(CvrLog, BaseNameAndFileName) {
  struct Case {
    const char* input;
    const char* base;
  } cases[] = {
      {"/seq/hall_1024x768.yuv", "hall_1024x768"},
      {"C:\\seq\\a.b.yuv", "a.b"},
      {"dir\\sub/x.yuv", "x"},
      {"noext", "noext"},
      {"/a.dir/file", "file"},
  };
  for (const Case& c : cases) {
    char base[FILE_NAME_SIZE];
    cvr_base_name(c.input, base, sizeof base);
    EXPECT_STREQ(base, c.base) << c.input;
  }
  const std::string dir = zartest::make_temp_dir("zarvot_cvr");
  char cwd[4096];
  // The log is looked up by a relative name, so the test works inside the temporary directory. The
  // old directory is kept because it must be current again before the temporary one is removed.
  ASSERT_EQ(getcwd(cwd, sizeof cwd), cwd);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  write_cvr_log("hall_1024x768", "rec.yuv", "Pelor 0.3 3DV", 0, 28, 123.5, 35.25, 40.5, 41.125, 1,
                2.5);
  // The second record has texture flag 0 and QP 7: the flag turns the "t" of the name into "d" and
  // the type line into Depth, and the QP is padded to two digits, "qp07".
  write_cvr_log("hall_1024x768", "rec.yuv", "Pelor 0.3 3DV", 1, 7, 1, 2, 3, 4, 0, 5);
  EXPECT_EQ(zartest::read_text("hall_1024x768_v0_qp28_t_cvr.log"),
            "SeqToken: hall_1024x768\nRecToken: rec.yuv\nViewId  : 0\nCoderTyp: Pelor 0.3 3DV\n"
            "Tex/Depz: Texture\nBasisQP : 28\nBit-rate: 123.500000\nPSNR-Y  : 35.250000\n"
            "PSNR-U  : 40.500000\nPSNR-V  : 41.125000\nEncTime : 2.500000\n");
  EXPECT_NE(zartest::read_text("hall_1024x768_v1_qp07_d_cvr.log").find("Tex/Depz: Depth\n"),
            std::string::npos);
  EXPECT_EQ(chdir(cwd), 0);
  zartest::remove_dir(dir);
}

TEST(SequenceColumn, LastCharactersRightAligned) {
  const char* name = "/a/very/long/path/to/the/sequence/foreman_cif_352x288.yuv";
  char cell[64];
  // The width and precision of 30 give a cell of fixed size, and last_characters moves the start
  // so that the end of the path survives. The text from "quence/" to ".yuv" is exactly 30
  // characters.
  snprintf(cell, sizeof cell, "%30.30s|", last_characters(name, 30));
  EXPECT_STREQ(cell, "quence/foreman_cif_352x288.yuv|");
  // A name shorter than the column comes back whole; its 9 characters leave 31 blanks on the left
  // of a 40 character cell.
  snprintf(cell, sizeof cell, "%40.40s|", last_characters("short.yuv", 40));
  EXPECT_EQ(std::string(cell), std::string(31, ' ') + "short.yuv|");
}

class BannerTest : public zartest::EncoderTest {
 protected:
  std::string banner_of(int b_frames, int verbose, int ssim, int views) {
    VideoParams* v = p_Enc->p_Vid;
    // The configuration is reset first and the arguments are written over it. Fields that it
    // leaves alone, such as the SP settings made by the test below, carry over from one call to
    // the next.
    zartest::small_config(tex_, dir_, 32, 32);
    tex_->Verbose = verbose;
    tex_->DistortionSSIM = ssim;
    tex_->NumOfViews = views;
    tex_->NumberBFrames = b_frames;
    if (!v->p_Stats) v->p_Stats = (CodingStatistics*)calloc(1, sizeof(CodingStatistics));
    v->p_Stats->b_frames = b_frames;
    // Descriptor 0 is a valid one, so a zeroed field would not mean "no file"; -1 does.
    for (int k = 0; k < MAX_NUM_VIEWS; ++k) v->recon_fd[k] = -1;
    v->colour_format = YUV420;
    v->width = v->height = 32;
    ::testing::internal::CaptureStdout();
    print_banner(v, tex_, v->p_Stats);
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(BannerTest, SequenceTypesAndTableHeaders) {
  std::string out = banner_of(1, 1, 0, 1);
  EXPECT_NE(out.find(" Sequence type                     : I-B-P-B-P (QP: I 28, P 30, B 0) \n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(std::string(79, '-') + "\nFrame     Bit/pic    QP   SnrY    SnrU    SnrV    "
                                            "Time(ms) MET(ms) Frm/Fld Ref  \n" +
                     std::string(79, '-') + "\n"),
            std::string::npos);
  out = banner_of(2, 2, 1, 2);
  EXPECT_NE(out.find(" I-B-B-P-B-B-P (QP: I 28, P 30, B 0) \n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(128, '-') + "\nFrame     View Bit/pic WP QP QL   SnrY    SnrU    "
                                             "SnrV   SsimY   SsimU   SsimV    Time(ms)"),
            std::string::npos)
      << out;
  out = banner_of(0, 0, 0, 1);
  EXPECT_EQ(out.find(" Freq. for encoded bitstream"), std::string::npos);
  EXPECT_NE(out.find(std::string(79, '-') + "\nEncoding. Please Wait.\n\n"), std::string::npos);
  tex_->SPPicturePeriodicity = 3;
  tex_->QPSPSlice = 31;
  tex_->QPSP2Slice = 32;
  out = banner_of(0, 1, 0, 1);
  EXPECT_NE(out.find(" I-P-P-SP-P (QP: I 28, P 30, SP (31, 32)) \n"), std::string::npos) << out;
  // The longest B pattern stays within 79 characters.
  out = banner_of(60, 1, 0, 1);
  const size_t at = out.find(" Sequence type                     : I-B");
  ASSERT_NE(at, std::string::npos);
  const std::string pattern = out.substr(at + 36, out.find(' ', at + 36) - at - 36);
  EXPECT_LE(pattern.size(), 79u) << pattern;
}

// A component record for the final report of a run that coded nothing.
class FinalReportTest : public zartest::EncoderTest {
 protected:
  void SetUp() override {
    // tex_ and dir_ come from the base fixture, so its set-up has to run before they are used
    // here.
    EncoderTest::SetUp();
    ASSERT_EQ(getcwd(cwd_, sizeof cwd_), cwd_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // The zeroed record is separate from the encoder's own, so counters and times start at 0
    // without any coding. The fixture owns it and frees it in TearDown, the inner records before
    // the outer one.
    vid_ = (VideoParams*)calloc(1, sizeof(VideoParams));
    vid_->p_Stats = (CodingStatistics*)calloc(1, sizeof(CodingStatistics));
    vid_->p_Dist = (DistortionTotals*)calloc(1, sizeof(DistortionTotals));
    vid_->p_Dist_recompute = (DistortionTotals*)calloc(1, sizeof(DistortionTotals));
    vid_->p_Inp = tex_;
    vid_->frame_rate = 30;
    zartest::small_config(tex_, dir_, 32, 32);
    snprintf(tex_->input_file[0].file_name, FILE_NAME_SIZE, "%s", "in_32x32.yuv");
  }
  void TearDown() override {
    free(vid_->p_Stats);
    free(vid_->p_Dist);
    free(vid_->p_Dist_recompute);
    free(vid_);
    EXPECT_EQ(chdir(cwd_), 0);
    EncoderTest::TearDown();
  }
  std::string report() {
    ::testing::internal::CaptureStdout();
    print_final_report(vid_, tex_, vid_->p_Stats);
    return ::testing::internal::GetCapturedStdout();
  }
  VideoParams* vid_ = nullptr;
  char cwd_[4096];
};

TEST_F(FinalReportTest, NothingCodedDividesByNothing) {
  // No picture, no time: rates and times per picture print 0.
  tex_->Verbose = 0;
  // Two frames are asked for although none was coded; a count other than 0 is what makes the
  // report write its data.txt row.
  tex_->FramesToBeEncoded = 2;
  const std::string out = report();
  EXPECT_NE(out.find(" Total encoding time for the seq.  : 0.000 sec ( 0.00 fps)\n\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("PSNR"), std::string::npos);
  EXPECT_NE(out.find(" Bit rate (kbit/s)  @ 30.00 Hz     :  0.00\n"), std::string::npos);
  EXPECT_EQ(zartest::read_text("in_32x32_v0_qp28_t_cvr.log"), "");  // Verbose 0: none
  EXPECT_NE(zartest::read_text("stats.dat").find(" Total Bitrate(kb/s)          :   0.00\n"),
            std::string::npos);
  const std::string data = zartest::read_text("data.txt");
  ASSERT_NE(data.rfind(' '), std::string::npos);
  EXPECT_EQ(data.substr(data.rfind(' ')), " 0.000\n");
  // FramesToBeEncoded 0: no data.txt row.
  tex_->FramesToBeEncoded = 0;
  // The second report must leave data.txt exactly as the first one left it, neither appended to
  // nor rewritten.
  report();
  EXPECT_EQ(zartest::read_text("data.txt"), data);
}

TEST_F(FinalReportTest, UnwritableDataFileEndsTheRun) {
  // A directory of that name cannot be opened for writing, whatever rights the user has, so the
  // failure does not depend on permissions.
  ASSERT_EQ(mkdir("data.txt", 0755), 0);
  // The report runs in a child process, so its exit does not end the test program. An exit status
  // keeps eight bits, so 500 arrives as 244.
  EXPECT_EXIT(report(), ::testing::ExitedWithCode(500 & 255), "Error open file data.txt");
}

TEST_F(FinalReportTest, UnwritableStatsFileEndsTheRun) {
  snprintf(tex_->StatsFile, sizeof tex_->StatsFile, "%s", "no_such_dir/stats.dat");
  EXPECT_EXIT(report(), ::testing::ExitedWithCode(500 & 255), "Error open file no_such_dir/stats.dat");
}

// The status -1 is seen as 255 in its eight bits. The encoder is allocated inside the child
// process, so p_Enc of the test program is not changed.
TEST(AbortWithReport, BeforeSetUpEndsWithMinusOne) {
  // The components exist but were never set up: nothing is released.
  EXPECT_EXIT(
      {
        alloc_encoder(&p_Enc);
        abort_with_report();
      },
      ::testing::ExitedWithCode(255), "");
}

}  // namespace
