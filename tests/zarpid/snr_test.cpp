// The decoder's comparison with a reference file: the cropped picture from
// its left and top offsets, the frame index by order count across IDR
// pictures, a reference file that ends early, and the end-of-run report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <vector>

#include "dec_report.h"
#include "dpb_test_util.h"
#include "memalloc.h"
#include "snr.h"

namespace {

// Tests run as parallel processes (and in other build trees): the name
// carries the process id.
std::string temp_path(const char* name) {
  return ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
}

class SnrTest : public zartest::DpbTest {
 protected:
  void SetUp() override {
    DpbTest::SetUp();
    inp_->POCScale = 2;
    vid_->ref_poc_gap = 2;
    vid_->output_sample_bits = 8;
    sps_->vui_seq_parameters.matrix_coefficients = 2;  // YUV, as without a VUI
    for (int k = 0; k < 3; ++k) vid_->max_sample_value[k] = 255;
    get_mem2Dpel(&vid_->ref_frame_planes[0], vid_->height, vid_->width);
    get_mem2Dpel(&vid_->ref_frame_planes[1], vid_->chroma_height, vid_->chroma_width);
    get_mem2Dpel(&vid_->ref_frame_planes[2], vid_->chroma_height, vid_->chroma_width);
    // Output: 32x32 cropped by 4 columns left and 2 rows top and bottom.
    PictureFormat& f = inp_->output_format;
    f.width[0] = 28;
    f.height[0] = 28;
    f.width[1] = f.width[2] = 14;
    f.height[1] = f.height[2] = 14;
    path_ = temp_path("zarpid_snr_ref.yuv");
  }
  void TearDown() override {
    for (int k = 0; k < 3; ++k) free_mem2Dpel(vid_->ref_frame_planes[k]);
    if (fd_ != -1) close(fd_);
    unlink(path_.c_str());
    DpbTest::TearDown();
  }
  // A frame with samples f(plane, x, y) and the crop of the output format.
  StorablePicture* cropped_frame(int poc) {
    StorablePicture* p = frame(poc, 0, true);
    p->chroma_format_idc = 1;
    p->frame_cropping_flag = 1;
    p->frame_crop_left_offset = 2;  // 4 luma columns
    p->frame_crop_top_offset = 1;   // 2 luma rows
    p->frame_crop_bottom_offset = 1;
    for (int y = 0; y < p->luma_height; ++y)
      for (int x = 0; x < p->luma_width; ++x) p->luma_plane[y][x] = sample(0, x, y);
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < p->chroma_height; ++y)
        for (int x = 0; x < p->chroma_width; ++x) p->chroma_planes[c][y][x] = sample(1 + c, x, y);
    return p;
  }
  static imgpel sample(int plane, int x, int y) { return (imgpel)(plane * 50 + x * 7 + y * 3); }
  // Writes `frames` reference frames: the cropped samples plus error(k, x, y).
  template <class E>
  void write_reference(int frames, E error) {
    FILE* f = fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (int n = 0; n < frames; ++n)
      for (int k = 0; k < 3; ++k) {
        const int w = k ? 14 : 28, h = k ? 14 : 28;
        const int left = k ? 2 : 4, top = k ? 1 : 2;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) fputc(sample(k, x + left, y + top) + error(k, x, y), f);
      }
    fclose(f);
    fd_ = open(path_.c_str(), O_RDONLY);
  }
  std::string measure(StorablePicture* p) {
    update_frame_number_from_poc(vid_, p);
    ::testing::internal::CaptureStdout();
    find_snr(vid_, p, &fd_);
    return ::testing::internal::GetCapturedStdout();
  }
  std::string path_;
  int fd_ = -1;
};

TEST_F(SnrTest, CroppedPictureIsComparedFromItsLeftAndTopOffsets) {
  // Luma off by 2 in one row of 28, chroma U off by 1 everywhere, V exact.
  write_reference(1, [](int k, int, int y) { return k == 0 ? (y == 5 ? 2 : 0) : k == 1 ? 1 : 0; });
  StorablePicture* p = cropped_frame(0);
  EXPECT_EQ(measure(p), "");
  const SnrRecord& r = vid_->snr[0];
  EXPECT_FLOAT_EQ(r.psnr[0], (float)(10 * log10(65025.0 * 28 * 28 / (4.0 * 28))));
  EXPECT_FLOAT_EQ(r.psnr[1], (float)(10 * log10(65025.0)));
  EXPECT_EQ(r.psnr[2], 0.0f);  // identical
  EXPECT_EQ(r.psnr_average[0], r.psnr[0]);
  free_storable_picture_dec(p);
}

TEST_F(SnrTest, ShortReferenceFileWarnsOnceAndStopsMeasuring) {
  write_reference(2, [](int, int x, int) { return x == 0 ? 1 : 0; });
  StorablePicture* p = cropped_frame(0);
  EXPECT_EQ(measure(p), "");
  vid_->snr[0].picture_count = 1;
  p->poc = 2;
  EXPECT_EQ(measure(p), "");
  const float y = vid_->snr[0].psnr[0];
  EXPECT_FLOAT_EQ(vid_->snr[0].psnr_average[0], y);
  vid_->snr[0].picture_count = 2;
  p->poc = 4;  // frame 2: beyond the file
  EXPECT_EQ(measure(p), "Warning: could not read from reconstructed file\n");
  EXPECT_EQ(fd_, -1);
  EXPECT_EQ(vid_->snr[0].psnr[0], y);
  p->poc = 6;
  EXPECT_EQ(measure(p), "");  // given up: no second warning
  EXPECT_FLOAT_EQ(vid_->snr[0].psnr_average[0], y);
  free_storable_picture_dec(p);
}

TEST_F(SnrTest, RgbFilesAreReadGreenBlueRed) {
  // matrix_coefficients 0: component 0 is the file's second plane, 1 the
  // third, 2 the first; the next frame starts where the file position ends.
  sps_->vui_seq_parameters.matrix_coefficients = 0;
  PictureFormat& f = inp_->output_format;
  f.width[0] = f.height[0] = f.width[1] = f.height[1] = f.width[2] = f.height[2] = 16;
  FILE* file = fopen(path_.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  for (int frame = 0; frame < 2; ++frame)
    for (int plane = 0; plane < 3; ++plane)
      for (int i = 0; i < 256; ++i) fputc(10 * (plane + 1) + frame, file);
  fclose(file);
  fd_ = open(path_.c_str(), O_RDONLY);
  StorablePicture* p = frame(0, 0, true);
  p->chroma_format_idc = 1;
  for (int frame = 0; frame < 2; ++frame) {
    for (int y = 0; y < 16; ++y) {
      memset(p->luma_plane[y], 20 + frame, 16);
      memset(p->chroma_planes[0][y], 30 + frame, 16);
      memset(p->chroma_planes[1][y], 10 + frame + (frame ? 1 : 0), 16);  // V of frame 1 off by 1
    }
    p->poc = 2 * frame;
    EXPECT_EQ(measure(p), "");
    EXPECT_EQ(vid_->snr[0].psnr[0], 0.0f) << frame;
    EXPECT_EQ(vid_->snr[0].psnr[1], 0.0f) << frame;
    EXPECT_FLOAT_EQ(vid_->snr[0].psnr[2], frame ? (float)(10 * log10(65025.0)) : 0.0f) << frame;
    vid_->snr[0].picture_count = frame + 1;
  }
  free_storable_picture_dec(p);
}

TEST_F(SnrTest, FrameIndexFollowsTheOrderCountAcrossIdrPictures) {
  StorablePicture* p = frame(0, 0, true);
  struct Step {
    int poc, frames, non_ref, want;
  } steps[] = {
      {0, 0, 0, 0}, {2, 1, 0, 1}, {4, 2, 0, 2},  // POCScale 2
      {0, 2, 1, 3},                              // an IDR after three frames
      {6, 3, 1, 6},
  };
  inp_->RefOffset = 5;
  vid_->ref_offset = 5;  // replaced at the first order count 0
  for (const Step& s : steps) {
    p->poc = s.poc;
    vid_->frame_number = s.frames;
    vid_->non_ref_b_count = s.non_ref;
    update_frame_number_from_poc(vid_, p);
    EXPECT_EQ(vid_->output_frame_number, s.want) << s.poc;
  }
  // Before any order count 0, RefOffset applies.
  vid_->ref_offset = 5;
  p->poc = 4;
  update_frame_number_from_poc(vid_, p);
  EXPECT_EQ(vid_->output_frame_number, 7);
  // A non-base view's order count 0 keeps the base view's offset.
  two_views(true);
  vid_->ref_offset = 3;
  vid_->frame_number = 9;
  p->view_id = 1;
  p->poc = 0;
  update_frame_number_from_poc(vid_, p);
  EXPECT_EQ(vid_->output_frame_number, 3);
  free_storable_picture_dec(p);
}

TEST(ReadSamples, MoreThanOneBytePerSampleIsRefused) {
  std::vector<imgpel> row(4);
  imgpel* rows[1] = {row.data()};
  const byte buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  read_samples_into_plane(rows, buffer, 4, 1, 1);
  EXPECT_EQ(row[3], 4);
  EXPECT_EXIT(read_samples_into_plane(rows, buffer, 4, 1, 2), ::testing::ExitedWithCode(500 & 255),
              "Source picture has higher bit depth than imgpel data type");
}

TEST(PlaneSse, ColumnOffsetsOfBothPlanes) {
  std::vector<imgpel> a = {1, 2, 3, 4, 5, 6}, b = {9, 1, 2, 3, 4, 9};
  imgpel* ra[1] = {a.data()};
  imgpel* rb[1] = {b.data()};
  EXPECT_EQ(compute_plane_sse(ra, rb, 0, 1, 1, 4), 0);
  EXPECT_EQ(compute_plane_sse(ra, rb, 0, 0, 1, 2), 64 + 1);
}

// The summary and the two statistics files, in a folder of their own.
class ReportTest : public zartest::DpbTest {
 protected:
  void SetUp() override {
    DpbTest::SetUp();
    char tmpl[] = "/tmp/zarpid_report_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(getcwd(cwd_, sizeof cwd_), cwd_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    snprintf(inp_->InputFile, sizeof inp_->InputFile, "%s", "a_rather_long_stream_name.264");
    vid_->width = 176;
    vid_->height = 144;
  }
  void TearDown() override {
    EXPECT_EQ(chdir(cwd_), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    DpbTest::TearDown();
  }
  std::string run() {
    ::testing::internal::CaptureStdout();
    report_decoding(vid_);
    return ::testing::internal::GetCapturedStdout();
  }
  static std::string text(const char* name) {
    FILE* f = fopen(name, "rb");
    if (!f) return "";
    std::string s;
    int c;
    while ((c = fgetc(f)) != EOF) s += (char)c;
    fclose(f);
    return s;
  }
  static std::string masked(std::string s) {
    // Date and time columns of the log row.
    const size_t at = s.find("|0.4/LOW_PROFILE| ");
    if (at != std::string::npos) s.replace(at + 18, 15, "MM/DD | HH:MM |");
    return s;
  }
  std::string dir_;
  char cwd_[4096];
};

TEST_F(ReportTest, SummaryAndFilesOfOneView) {
  SnrRecord& r = vid_->snr[0];
  r.picture_count = 4;
  r.psnr[0] = 30.5f;
  r.psnr[1] = 40.25f;
  r.psnr[2] = 41.0f;
  r.psnr_average[0] = 31.125f;
  r.psnr_average[1] = 40.5f;
  r.psnr_average[2] = 41.75f;
  vid_->frame_number = 3;
  vid_->non_ref_b_count = 1;
  PicParamSet pps = {};
  vid_->active_pps = &pps;
  const std::string out = run();
  EXPECT_EQ(out.substr(0, out.find(" Total decoding time")),
            "-------------------- Average SNR all frames ------------------------------\n"
            "SNR Y(dB)           : 31.1250\n"
            "SNR U(dB)           : 40.5000\n"
            "SNR V(dB)           : 41.7500\n");
  EXPECT_NE(out.find("[4 frm/"), std::string::npos) << out;
  EXPECT_NE(out.find(" Exit 3DV-Pelor  decoder, ver 0.4 (LOW_PROFILE) \n"
                     " Output status file                     : log.dec \n"),
            std::string::npos);
  const std::string row =
      "|0.4/LOW_PROFILE| MM/DD | HH:MM |a_rather_long_stream|  3 | 176x144 | 420 | CAVLC|"
      "0.0000|0.0000|0.0000|31.1250|40.5000|41.7500|\n";
  const std::string dashes = " " + std::string(115, '-');
  const std::string header =
      dashes + "\n" +
      "|  Decoder statistics. This file is made first time, later runs are appended               |\n" +
      dashes + " \n" +
      "|   ver  | Date  | Time  |    Sequence        |#Img| Format  | YUV |Coding|SNRY 1|SNRU 1|SNRV "
      "1|SNRY N|SNRU N|SNRV N|\n" +
      dashes + "\n";
  EXPECT_EQ(masked(text("log.dec")), header + row);
  // dataDec.txt: the last picture's and the average PSNR; the time per
  // picture divides by non_ref_b_count + frame_number - 1.
  const std::string data = text("dataDec.txt");
  EXPECT_EQ(data.substr(0, data.rfind(' ')),
            "  3  0  0 30.50 40.25 41.00 0.00 0.00 0.00     0 0.00 0.00 0.00     0 31.12 40.50 41.75 "
            "0.00 0.00 0.00     0");

  // A second run appends a row, no header.
  vid_->total_decoding_time = 0;
  run();
  const std::string log = masked(text("log.dec"));
  EXPECT_EQ(log.substr(0, header.size()), header);
  EXPECT_EQ(log.size(), header.size() + 2 * row.size());
  const std::string lines = text("dataDec.txt");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
}

TEST_F(ReportTest, NothingToDivideByGivesZeroTimePerPicture) {
  inp_->Silent = 1;
  const std::string out = run();
  EXPECT_EQ(out.substr(0, 76),
            "\n----------------------- Decoding Completed -------------------------------\n");
  EXPECT_NE(out.find("[0 frm/0  ms]"), std::string::npos) << out;
  const std::string data = text("dataDec.txt");
  EXPECT_EQ(data.substr(data.rfind(' ')), " 0.000\n");
}

TEST_F(ReportTest, UnwritableFilesEndTheRun) {
  ASSERT_EQ(mkdir("dataDec.txt", 0755), 0);  // a folder cannot be appended to
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(500 & 255),
              "Error open file dataDec.txt for appending");
  unlink("log.dec");  // written before the failure
  ASSERT_EQ(mkdir("log.dec", 0755), 0);
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(500 & 255), "Error open file log.dec for appending");
}

}  // namespace
