// Picture set-up, slice decoding and picture completion: border extension,
// the MBAFF row interleave, the console line, storing or keeping a picture,
// the no-reference marks, and whole streams through the picture loop
// (frame_num gaps, incomplete pictures, per-slice deblocking, output).
#include "image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cavlc_writer.h"
#include "decoder.h"
#include "dpb_test_util.h"
#include "mbuffer.h"
#include "output.h"
#include "test_util.h"
#include "timing.h"

namespace {

using ::testing::ExitedWithCode;
using Bytes = std::vector<uint8_t>;

// The flush moves text still in the C library's buffer into this capture, so that it cannot turn
// up in a later one.
std::string captured(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------- planes

TEST(PadPlaneBorders, EdgesAndCornersAreReplicated) {
  // Two columns and one row of border surround a 4 x 3 plane, so the stride is 4 + 2 * 2 = 8 and
  // the first sample is at index 1 * 8 + 2 = 10.
  const int w = 4, h = 3, px = 2, py = 1, stride = w + 2 * px;
  std::vector<imgpel> buf((size_t)stride * (h + 2 * py), 0);
  // Every sample of the plane has its own value, 10 * row + column + 1, so a border copied from
  // the wrong place shows up.
  imgpel* first = buf.data() + py * stride + px;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) first[r * stride + c] = (imgpel)(10 * r + c + 1);
  // The left border takes the row's first sample and the right border its last. The rows above and
  // below repeat the padded edge rows, so the corners get the corner samples: 1, 4, 21 and 24.
  pad_plane_borders(first, w, h, stride, px, py);
  const std::vector<std::vector<int>> want = {
      {1, 1, 1, 2, 3, 4, 4, 4},         {1, 1, 1, 2, 3, 4, 4, 4},
      {11, 11, 11, 12, 13, 14, 14, 14}, {21, 21, 21, 22, 23, 24, 24, 24},
      {21, 21, 21, 22, 23, 24, 24, 24},
  };
  for (int r = 0; r < h + 2 * py; ++r)
    for (int c = 0; c < stride; ++c)
      EXPECT_EQ(buf[(size_t)r * stride + c], want[r][c]) << r << "," << c;
}

// The first four rows hold one field and the last four the other. Afterwards the first field is on
// the even rows and the second on the odd ones: old row 1 goes to row 2 and old row 5 to row 3.
TEST(SwapMbPairRows, FieldRowsAreInterleaved) {
  const int width = 3, height = 4;
  std::vector<std::vector<imgpel>> store(2 * height, std::vector<imgpel>(8, 0));
  std::vector<imgpel*> rows;
  for (int i = 0; i < 2 * height; ++i) {
    for (int k = 0; k < width; ++k) store[i][2 + k] = (imgpel)i;
    // The block starts at column 2, so column 0 must come through unchanged.
    store[i][0] = 99;  // outside the block
    rows.push_back(store[i].data());
  }
  imgpel buffer[2 * 4 * 3];
  swap_mb_pair_rows(rows.data(), buffer, 2, width, height);
  for (int i = 0; i < height; ++i) {
    // Columns 2 and 4 are the first and last of the block, so a swap that is too narrow is
    // noticed.
    EXPECT_EQ(store[2 * i][2], i);
    EXPECT_EQ(store[2 * i + 1][4], height + i);
    EXPECT_EQ(store[2 * i][0], 99);
  }
}

TEST(SliceTypeCode, FramesAndFieldPairs) {
  // Each row gives the arguments of one or two calls. Lower case b in the result stands for a B
  // picture that is not used for reference.
  struct Case {
    int first_structure, first_type, first_idr, first_ref;
    int second_type;  // -1: a frame alone; else the bottom field's type
    int second_ref;
    const char* code;
  } cases[] = {
      {FRAME, I_SLICE, 1, 1, -1, 0, "IDR)    "},
      {FRAME, I_SLICE, 0, 1, -1, 0, " I )    "},
      {FRAME, B_SLICE, 0, 0, -1, 0, " b )    "},
      {FRAME, B_SLICE, 0, 1, -1, 0, " B )    "},
      {FRAME, SP_SLICE, 0, 1, -1, 0, "SP )    "},
      {TOP_FIELD, I_SLICE, 1, 1, P_SLICE, 1, "IDR| P )"},
      {TOP_FIELD, SI_SLICE, 0, 1, B_SLICE, 0, "SI | b )"},
  };
  for (const Case& c : cases) {
    // The buffer fits exactly eight characters and the terminator. Its old text shows that the
    // first call overwrites the code instead of adding to it, while the bottom field's call
    // continues what the top field left.
    char code[9] = "stale...";
    append_slice_type_code(code, c.first_structure, c.first_type, c.first_idr, c.first_ref);
    if (c.second_type >= 0)
      append_slice_type_code(code, BOTTOM_FIELD, c.second_type, 0, c.second_ref);
    EXPECT_STREQ(code, c.code);
  }
}

TEST(JointViewFilter, ThresholdFromTheBaseDepthQp) {
  // The values sit on both sides of each step: the threshold rises at 40, 43 and 46 and stays at 3
  // up to the highest QP, 51.
  const int qps[] = {39, 40, 41, 42, 43, 45, 46, 51};
  const int want[] = {0, 1, 1, 1, 2, 2, 3, 3};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(jvf_threshold_for_qp(qps[i]), want[i]) << qps[i];
}

// ---------------------------------------------------------------- completion

class Completion : public zartest::DpbTest {
 protected:
  void SetUp() override {
    DpbTest::SetUp();
    make_dpb(4, 2);
    alloc_unpaired_field_buffer(vid_);
    // finish_picture() compares the decoded macroblock count with this size, so the default of 4
    // in finish() stands for a complete picture.
    vid_->PicSizeInMbs = 4;
    inp_->POCScale = 2;  // the configuration's default
    // No deblocking: the notice of its stand-in would join the console lines.
    vid_->deblock_enable_mask = 0;
  }
  // mb_data may point to an array local to a test, so it is cleared before anything is freed. A
  // picture that was not stored is still in dec_picture and has to be freed here.
  void TearDown() override {
    vid_->mb_data = nullptr;
    free_storable_picture_dec(vid_->dec_picture);
    vid_->dec_picture = nullptr;
    free_unpaired_field_buffer(vid_);
    DpbTest::TearDown();
  }
  // Finishes p as the current picture with `mbs` decoded macroblocks.
  std::string finish(StorablePicture* p, int mbs = 4) {
    // finish_picture() takes the address of the pointer and sets it to null once the picture is
    // stored; a test can tell from it whether the picture was taken.
    vid_->dec_picture = p;
    vid_->decoded_mb_count = mbs;
    read_timer(&vid_->picture_start_time);
    return captured([&] { finish_picture(vid_, &vid_->dec_picture); });
  }
  // memset counts bytes, so this relies on samples of one byte. The borders are left alone, since
  // the border test needs to see them change.
  static void fill_luma(StorablePicture* p, int value) {
    for (int r = 0; r < p->luma_height; ++r) memset(p->luma_plane[r], value, (size_t)p->luma_width);
  }
};

// With three of four macroblocks nothing is printed, stored or counted, and the picture stays
// current. TearDown() frees it.
TEST_F(Completion, MissingMacroblocksKeepThePictureOpen) {
  StorablePicture* p = idr();
  EXPECT_EQ(finish(p, 3), "");
  EXPECT_EQ(vid_->dec_picture, p);
  EXPECT_EQ(dpb()->used_count, 0u);
  EXPECT_EQ(vid_->snr[0].picture_count, 0);
}

TEST_F(Completion, FrameIsStoredWithItsConsoleLine) {
  StorablePicture* p = idr();
  p->slice_type = I_SLICE;
  p->qp = 28;
  p->chroma_format_idc = 1;
  const std::string line = finish(p);
  EXPECT_EQ(vid_->dec_picture, nullptr);
  EXPECT_EQ(content(), "0r");
  // The fixed part of the line is compared literally. The seven characters after it are checked
  // only by length, with one more for the newline.
  const std::string head = "00000(IDR)        0     0    28                             4:2:0 ";
  ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
  EXPECT_EQ(line.size(), head.size() + 7 + 1);
  EXPECT_EQ(vid_->snr[0].picture_count, 1);
  EXPECT_EQ(vid_->total_picture_count, 1);
  EXPECT_EQ(vid_->frame_number, 1);  // the base view's frames

  // Silent: no line per picture; the picture still counts.
  inp_->Silent = 1;
  EXPECT_EQ(finish(frame(2, 1, true)), "");
  EXPECT_EQ(vid_->snr[0].picture_count, 2);
}

TEST_F(Completion, FieldPairPrintsOneLine) {
  // Field pictures are only possible when the SPS does not restrict the stream to frames.
  sps_->frame_mbs_only_flag = 0;
  StorablePicture* top = picture(TOP_FIELD, 0, 0, true);
  top->idr_flag = 1;
  top->slice_type = I_SLICE;
  // A field has half the macroblocks of the frame, so 2 makes it complete.
  vid_->PicSizeInMbs = 2;
  EXPECT_EQ(finish(top, 2), "");
  // The first field leaves its part of the code behind without printing; the second field
  // completes it and prints the one line for both. The picture count rises once for the pair.
  EXPECT_STREQ(vid_->slice_type_code, "IDR");
  StorablePicture* bottom = picture(BOTTOM_FIELD, 1, 0, true);
  bottom->slice_type = P_SLICE;
  const std::string line = finish(bottom, 2);
  EXPECT_EQ(line.compare(0, 14, "00000(IDR| P )"), 0) << line;
  EXPECT_EQ(vid_->snr[0].picture_count, 1);
}

TEST_F(Completion, ReferenceAndInterViewPicturesArePadded) {
  // Either use, as a reference or for inter-view prediction, requires the border. With neither,
  // the border keeps its initial 0.
  struct Case {
    bool reference;
    int inter_view;
    int border;
  } cases[] = {{true, 0, 77}, {false, 1, 77}, {false, 0, 0}};
  int poc = 0;
  for (const Case& c : cases) {
    StorablePicture* p = frame(poc, poc / 2, c.reference);
    poc += 2;
    p->inter_view_flag = c.inter_view;
    fill_luma(p, 77);
    finish(p);
    // The row pointers reach into the border, so negative indexes are valid here. The two samples
    // lie beyond opposite corners of the picture.
    EXPECT_EQ(p->luma_plane[-1][-1], c.border);
    EXPECT_EQ(p->luma_plane[p->luma_height][p->luma_width + 3], c.border);
  }
  EXPECT_EQ(dpb()->used_count, 3u);  // the non-reference pictures wait for output
}

TEST_F(Completion, ViewOutsideTheSubsetSpsIsRefused) {
  two_views(false);
  StorablePicture* p = frame(0, 0, true, 7);
  vid_->dec_picture = p;
  vid_->decoded_mb_count = 4;
  // The exit happens in a child process, so in the test itself the picture is still current and is
  // freed by TearDown(). Exit code 500 arrives as 500 & 255 = 244.
  EXPECT_EXIT(finish_picture(vid_, &vid_->dec_picture), ExitedWithCode(500 & 255),
              "view_id 7: the view is not in the active subset SPS");
}

TEST_F(Completion, MbaffFieldPairsBecomeFrameRows) {
  StorablePicture* p = frame(0, 0, true);
  p->MbaffFrameFlag = 1;
  // Each row is filled with its own number, so the checks below can tell where a row came from.
  for (int r = 0; r < 32; ++r) memset(p->luma_plane[r], r, 32);
  Macroblock mbs[4] = {};
  // In MBAFF order macroblocks 0 and 1 form the left pair and 2 and 3 the right one. The right
  // pair stays zero, which means frame coded.
  mbs[0].mb_field_decoding_flag = 1;  // the left pair is field coded
  vid_->mb_data = mbs;
  vid_->mb_chroma_width = vid_->mb_chroma_height = 8;
  vid_->dec_picture = p;
  convert_mbaff_field_pairs(vid_);
  for (int i = 0; i < 16; ++i) {
    // For i = 3, row 6 must hold old row 3 and row 7 old row 16 + 3 = 19. Columns 0 and 15 are the
    // edges of the left pair, and column 16 is the first of the right one.
    EXPECT_EQ(p->luma_plane[2 * i][0], i);
    EXPECT_EQ(p->luma_plane[2 * i + 1][15], 16 + i);
    EXPECT_EQ(p->luma_plane[2 * i][16], 2 * i);  // the frame pair keeps its rows
  }
  // The picture never went to the DPB, so the test frees it. Clearing the pointer keeps TearDown()
  // from freeing it again.
  vid_->dec_picture = nullptr;
  free_storable_picture_dec(p);
}

TEST_F(Completion, NoReferenceMarksBeforeTheRecoveryPoint) {
  Slice* s = malloc_slice_dec(inp_, vid_);
  s->p_Vid = vid_;
  s->slice_type = P_SLICE;
  StorablePicture* ref = frame(0, 0, true);
  // An entry after the list's size is left from an earlier slice: untouched.
  StorablePicture* stale = frame(0, 0, true);
  s->listX[0][0] = ref;
  s->listX[0][1] = vid_->placeholder_picture[TEXTURE_LAYER];
  s->listX[0][2] = stale;
  // Only two entries are valid; the third lies beyond the size, and its null current_plane proves
  // that it was not visited.
  s->listXsize[0] = 2;
  vid_->recovery_point_poc = 10;
  // POC 4 lies before the recovery point at 10 and 12 after it. The second pass also shows that
  // the mark on the placeholder is taken back, while the real reference is never marked.
  for (int poc : {4, 12}) {
    s->frame_poc = poc;
    mark_refs_before_random_access(s, vid_);
    EXPECT_EQ(vid_->placeholder_picture[TEXTURE_LAYER]->is_no_reference, poc < 10);
    EXPECT_EQ(ref->is_no_reference, 0);
    EXPECT_EQ(ref->current_plane, ref->luma_plane);
    EXPECT_EQ(stale->current_plane, nullptr);
  }
  // The list entries are cleared first, so the slice holds no pointers to the pictures freed next.
  s->listX[0][0] = s->listX[0][1] = s->listX[0][2] = nullptr;
  free_storable_picture_dec(ref);
  free_storable_picture_dec(stale);
  free_slice_dec(s);
}

// ---------------------------------------------------------------- streams

using cavlctest::Bits;
using cavlctest::nal_unit;

// A 2 x 2 macroblock baseline stream: 4-bit frame_num and POC lsb, one
// reference frame, CAVLC.
struct StreamDesc {
  // This value goes into the SPS and the next one into the PPS. picture_units() needs the same
  // description as stream_start(), because the slice header depends on it.
  int gaps_allowed = 0;
  int deblocking_control = 0;
};

Bytes stream_start(const StreamDesc& d) {
  Bits sps;
  // The zeros after the level are the SPS id, the frame_num length less 4, POC type 0 and the POC
  // lsb length less 4, which is where the 4-bit fields of the slices come from. The 1 after them
  // is the number of reference frames.
  sps.u(8, 66).u(8, 0).u(8, 30).ue(0).ue(0).ue(0).ue(0).ue(1).u(1, d.gaps_allowed);
  // Width and height are coded less one, so 1 and 1 mean 2 x 2 macroblocks, or 32 x 32 samples.
  // Frames only, no cropping and no VUI follow.
  sps.ue(1).ue(1).u(1, 1).u(1, 1).u(1, 0).u(1, 0);
  Bits pps;
  // The first flag after the two ids is 0 for CAVLC. One slice group, one reference per list and
  // no weighting keep the slice headers short.
  pps.ue(0).ue(0).u(1, 0).u(1, 0).ue(0).ue(0).ue(0).u(1, 0).u(2, 0).se(0).se(0).se(0);
  pps.u(1, d.deblocking_control).u(1, 0).u(1, 0);
  Bytes out = nal_unit(3, 7, sps);
  const Bytes p = nal_unit(3, 8, pps);
  out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct PictureDesc {
  bool idr = false;
  int frame_num = 0;
  int poc_lsb = 0;
  // Two IDR pictures in a row must differ in this id, or their slices would count as one picture.
  int idr_pic_id = 0;
  std::vector<int> slice_starts = {0};  // first_mb_in_slice of each slice
  std::vector<int> deblocking_idc;      // per slice, with deblocking control
  size_t lost_slices = 0;               // the last slices are not in the stream
};

// The slices of one picture: an IDR picture of intra 16x16 DC macroblocks
// without residual, or a P picture of skipped macroblocks.
Bytes picture_units(const PictureDesc& d, const StreamDesc& s) {
  Bytes out;
  for (size_t i = 0; i + d.lost_slices < d.slice_starts.size(); ++i) {
    const int first = d.slice_starts[i];
    // The end comes from the full list of starts, even if the next slice is lost. With starts 0
    // and 2 and one lost slice, only macroblocks 0 and 1 are written.
    const int end = i + 1 < d.slice_starts.size() ? d.slice_starts[i + 1] : 4;
    Bits b;
    b.ue(first).ue(d.idr ? 7 : 5).ue(0).u(4, d.frame_num);
    if (d.idr) b.ue(d.idr_pic_id);
    b.u(4, d.poc_lsb);
    if (!d.idr) b.u(1, 0).u(1, 0);  // no override, no modification
    // Reference marking: an IDR picture has two flags, for prior output and long-term use, while a
    // P picture has the single adaptive marking flag, here 0 for the sliding window.
    if (d.idr)
      b.u(1, 0).u(1, 0);
    else
      b.u(1, 0);
    b.se(0);
    // These elements are present only if the PPS announces them, and the two offsets only if the
    // filter is not switched off by idc 1.
    if (s.deblocking_control) {
      const int idc = i < d.deblocking_idc.size() ? d.deblocking_idc[i] : 0;
      b.ue(idc);
      if (idc != 1) b.se(0).se(0);
    }
    // An intra macroblock takes its type, chroma mode, QP change and one bit saying that no DC
    // coefficients follow. A P slice needs a single skip run over all its macroblocks.
    if (d.idr)
      for (int m = first; m < end; ++m) b.ue(3).ue(0).se(0).u(1, 1);  // I_16x16_2_0_0
    else
      b.ue(end - first);  // mb_skip_run
    // The reference value is not zero in either case, which is why the marking flags above have to
    // be present.
    const Bytes unit = nal_unit(d.idr ? 3 : 2, d.idr ? 5 : 1, b);
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

class StreamDecode : public ::testing::Test {
 protected:
  // The decoder is given a relative output name, so the test works inside the scratch directory to
  // keep the files there.
  void SetUp() override { cwd_ = std::make_unique<zartest::ScopedCwd>(dir_.path()); }
  void TearDown() override { cwd_.reset(); }

  // Opens the decoder on the stream; returns its console output through
  // `out` as the pictures are decoded.
  void start(const Bytes& stream) {
    zartest::write_file(dir_.file("s.264"), stream);
    params_ = InputParams{};
    snprintf(params_.InputFile, sizeof params_.InputFile, "%s", dir_.file("s.264").c_str());
    snprintf(params_.OutputFileForTexture, sizeof params_.OutputFileForTexture, "dec.yuv");
    params_.OutputRecYUVFile = 1;
    params_.POCScale = 2;
    // Tests that want concealment must set conceal_mode_ before calling start().
    params_.ConcealMode = conceal_mode_;
    ASSERT_EQ(start_decoder(&params_), 0);
  }
  // Decodes to the end and closes; the console output.
  std::string run_to_end() {
    return captured([&] {
      DecodedPicList holder{nullptr, &params_};
      // The loop goes on while the decoder returns 0; the limit of 100 calls ends a run that would
      // never finish.
      for (int guard = 0; guard < 100 && decode_next_frame(&holder) == 0; ++guard) {
      }
      // Pictures still waiting for output are written here, so this has to come before the decoder
      // is closed.
      drain_decoder(&holder);
      stop_decoder();
    });
  }
  size_t frames_written() {
    // The decoder derives this name from dec.yuv. A 4:2:0 frame of 32 x 32 samples takes 32 * 32 *
    // 3 / 2 = 1536 bytes, and the size must be a whole multiple of that.
    std::ifstream in(dir_.file("decV0.0000.yuv"), std::ios::binary);
    const Bytes f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(f.size() % (32 * 32 * 3 / 2), 0u);
    return f.size() / (32 * 32 * 3 / 2);
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  zartest::ScratchDir dir_;
  // Declared after dir_, so it is destroyed first and the working directory is left before the
  // scratch directory goes.
  std::unique_ptr<zartest::ScopedCwd> cwd_;
  InputParams params_{};
  int conceal_mode_ = 0;
};

Bytes cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(StreamDecode, PicturesAreStoredPrintedAndWritten) {
  StreamDesc s;
  PictureDesc idr;
  idr.idr = true;
  // Pictures of two, one and three slices show that a picture is finished once, after its last
  // slice, and not once per slice.
  idr.slice_starts = {0, 2};
  PictureDesc p1;
  p1.frame_num = 1;
  p1.poc_lsb = 2;
  PictureDesc p2 = p1;
  p2.frame_num = 2;
  p2.poc_lsb = 4;
  p2.slice_starts = {0, 1, 3};
  start(cat({stream_start(s), picture_units(idr, s), picture_units(p1, s), picture_units(p2, s)}));
  const std::string out = run_to_end();
  EXPECT_EQ(count(out, "00000(IDR)    "), 1u) << out;
  EXPECT_EQ(count(out, "( P )    "), 2u) << out;
  EXPECT_EQ(count(out, "incomplete"), 0u) << out;
  EXPECT_EQ(frames_written(), 3u);
}

TEST_F(StreamDecode, IncompletePictureIsDropped) {
  StreamDesc s;
  PictureDesc cut;
  cut.idr = true;
  cut.slice_starts = {0, 2};
  // Only macroblocks 0 and 1 arrive. The next picture has the same frame_num and POC, so its new
  // idr_pic_id is what marks it as another picture.
  cut.lost_slices = 1;  // the picture can never be completed
  PictureDesc next = cut;
  next.idr_pic_id = 1;
  next.lost_slices = 0;
  start(cat({stream_start(s), picture_units(cut, s), picture_units(next, s)}));
  const std::string out = run_to_end();
  EXPECT_EQ(count(out, "Warning: incomplete picture (frame_num 0, POC 0) is dropped\n"), 1u) << out;
  EXPECT_EQ(count(out, "00000(IDR)"), 1u) << out;
  EXPECT_EQ(frames_written(), 1u);
}

struct GapCase {
  int gaps_allowed;
  int conceal;
  bool inserted;
  size_t written;  // a non-existing frame is never written, a concealed one is
};

TEST_F(StreamDecode, FrameNumGaps) {
  // A stream that allows gaps has its gap frames inferred with concealment on too.
  const GapCase cases[] = {{1, 0, true, 3}, {1, 1, true, 3}, {0, 1, false, 4}};
  // The stream has frame_num 0, 1 and 3, so one frame is missing. Inferred, it brings the message
  // and leaves three frames in the output; concealed, it adds a fourth without the message.
  for (const GapCase& c : cases) {
    SCOPED_TRACE(c.gaps_allowed * 10 + c.conceal);
    StreamDesc s;
    s.gaps_allowed = c.gaps_allowed;
    PictureDesc idr;
    idr.idr = true;
    PictureDesc p1;
    p1.frame_num = 1;
    p1.poc_lsb = 2;
    PictureDesc p3 = p1;
    p3.frame_num = 3;
    p3.poc_lsb = 6;
    conceal_mode_ = c.conceal;
    start(
        cat({stream_start(s), picture_units(idr, s), picture_units(p1, s), picture_units(p3, s)}));
    const std::string out = run_to_end();
    EXPECT_EQ(count(out, "A gap in frame number is found, try to fill it.\n"), c.inserted ? 1u : 0u)
        << out;
    // Console lines appear only for pictures decoded from the stream, so there are three even when
    // four frames are written.
    EXPECT_EQ(count(out, "4:2:0"), 3u) << out;
    EXPECT_EQ(frames_written(), c.written);
  }
}

TEST_F(StreamDecode, UnintendedFrameNumGapEndsTheRun) {
  StreamDesc s;
  PictureDesc idr;
  idr.idr = true;
  PictureDesc p2;
  // frame_num goes from 0 to 2 while gaps are not allowed and concealment is off, so the decoder
  // gives up.
  p2.frame_num = 2;
  p2.poc_lsb = 4;
  start(cat({stream_start(s), picture_units(idr, s), picture_units(p2, s)}));
  auto decode_all = [&] {
    DecodedPicList holder{nullptr, &params_};
    while (decode_next_frame(&holder) == 0) {
    }
  };
  // Decoding takes place in the child; the parent's decoder is still open afterwards and is closed
  // below.
  EXPECT_EXIT(decode_all(), ExitedWithCode(100), "An unintentional loss of pictures occurs! Exit");
  stop_decoder();
}

TEST_F(StreamDecode, DeblockingPerSliceOnlyWithoutWholePictureSlices) {
  StreamDesc s;
  s.deblocking_control = 1;
  // Value 1 switches the filter off and 2 keeps it within the slice, so each slice can be filtered
  // alone. A 0 filters across slice edges and needs the whole picture, so one such slice is enough
  // to rule out filtering per slice.
  struct Case {
    std::vector<int> idc;
    int per_slice;
  } cases[] = {{{1, 2}, 1}, {{1, 0}, 0}, {{0, 0}, 0}};
  for (const Case& c : cases) {
    PictureDesc idr;
    idr.idr = true;
    idr.slice_starts = {0, 2};
    idr.deblocking_idc = c.idc;
    start(cat({stream_start(s), picture_units(idr, s)}));
    DecodedPicList holder{nullptr, &params_};
    // The single picture is decoded by one call, which returns 1 at the end of the stream. The
    // decoder stays open so that its state can be checked.
    captured([&] { EXPECT_EQ(decode_next_frame(&holder), 1); });
    EXPECT_EQ(p_Dec->p_Vid->deblock_per_slice, c.per_slice);
    if (c.per_slice) {
      // Each slice's macroblocks carry its slice number.
      EXPECT_EQ(p_Dec->p_Vid->mb_data[1].slice_number, 0);
      // The second slice starts at macroblock 2, so 1 and 2 lie on either side of the slice
      // boundary.
      EXPECT_EQ(p_Dec->p_Vid->mb_data[2].slice_number, 1);
    }
    // Each case opens the decoder anew, so it has to be drained and closed before the next one.
    captured([&] {
      drain_decoder(&holder);
      stop_decoder();
    });
  }
}

}  // namespace
