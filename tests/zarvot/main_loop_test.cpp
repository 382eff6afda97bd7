// The main loop over frames and (component, view) entries, the frame
// parameters and the shut-down, with a recording picture coder.
#include "main_loop.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pred_struct.h"
#include "setup.h"
#include "test_util.h"
#include "view_config.h"

namespace {

using ::testing::ExitedWithCode;

// A small IPPP configuration with `views` views (ids 0, 1, ..).
void fill_config(InputParams* p, const std::string& dir, const char* recon, int views) {
  // The frame size is fixed at 64x48. Tests call this again on an already filled configuration to
  // change the view count, and set ProfileIDC again afterwards for depth.
  zartest::small_config(p, dir, 64, 48, recon);
  p->NumOfViews = views;
  // View ids equal their index here, so tests can use a view id directly as an array index.
  for (int v = 0; v < views; ++v) p->view_ids[v] = v;
  p->FramesToBeEncoded = 6;
}

// What the picture coder saw at one call.
struct Visit {
  // The fields are copied when the picture coder is called, so they show what the loop had
  // prepared and not what the coder changes later.
  char component;  // 'T' or 'D'
  int view_id;
  int frame_counter;
  int frame_no;
  unsigned frame_num;
  int slice_type;
  int qp;
  // Read from coding_order_frame, the plan entry of this picture, while qp comes from the
  // component itself; the QP test compares the two.
  int planned_qp;
  int rate_control;
  int redundant_coding;
  int key_frame_num;
  int poc;
};

// Shared by the hook and the tests, and cleared in SetUp. Entries stand in call order, with both
// components mixed.
std::vector<Visit> g_visits;
// Called after recording; its result is the coder's result (1 when unset).
std::function<int(VideoParams*, InputParams*)> g_coder;

// Stands in for encode_frame through encode_frame_hook. It records first and runs g_coder
// afterwards, so a picture whose g_coder returns 0 still leaves a visit.
int recording_encode_frame(VideoParams* p_Vid, InputParams* p_Inp) {
  g_visits.push_back({p_Vid->is_depth ? 'D' : 'T', p_Vid->view_id, p_Vid->frame_counter,
                      p_Vid->frame_no, p_Vid->frame_num, p_Vid->slice_type, p_Vid->qp,
                      p_Vid->coding_order_frame->qp, p_Inp->RateControlEnable,
                      p_Vid->redundant_coding, p_Vid->key_frame_num, p_Vid->framepoc});
  return g_coder ? g_coder(p_Vid, p_Inp) : 1;
}

// Joins component and view id, so texture view 0 gives "T0" and depth view 1 gives "D1".
std::string label(const Visit& v) { return v.component + std::to_string(v.view_id); }

// Each test adjusts tex_ and dep_, calls set_up_components(), then run(), and reads g_visits.
// Configuration changes meant for the set-up must come before set_up_components().
class MainLoopTest : public zartest::EncoderTest {
 protected:
  void SetUp() override {
    EncoderTest::SetUp();
    fill_config(tex_, dir_, "rec.yuv", 1);
    fill_config(dep_, dir_, "depth.yuv", 1);
    dep_->ProfileIDC = 138;  // depth is coded in a 3D-video profile
    g_visits.clear();
    g_coder = nullptr;
    // From here on the loop calls the recorder in place of the real picture coder, so no picture
    // data is needed.
    encode_frame_hook = recording_encode_frame;
  }
  void TearDown() override {
    encode_frame_hook = encode_frame;
    // A g_coder lambda may hold references to locals of the finished test body, so it is dropped
    // here.
    g_coder = nullptr;
    EncoderTest::TearDown();
  }

  void set_up_components() {
    // The qualified name calls the helper in zartest; without it this method would call itself.
    zartest::set_up_components();
    // Without 3D-video coding the loop must get a null depth configuration, although SetUp filled
    // one. run() passes dep_ on as it stands.
    if (!tex_->ThreeDVCoding) dep_ = nullptr;
  }
  void run() { run_encoding_loop(p_Enc->p_Vid, tex_, p_Enc->p_VidDepth, dep_); }
  // Shut-down and release as at the end of main; returns standard output.
  std::string finish() { return zartest::release_encoder(); }
  // The visits of frame i, in order.
  std::vector<Visit> frame(int i) const {
    // Filters by frame_counter and keeps the call order, which the order tests compare with the
    // expected labels.
    std::vector<Visit> out;
    for (const Visit& v : g_visits)
      if (v.frame_counter == i) out.push_back(v);
    return out;
  }
};

// ---------------------------------------------------------------------------
// Visiting order, frame_num and POC per access unit
// ---------------------------------------------------------------------------

struct OrderCase {
  const char* name;
  int texture_views;
  int depth_views;  // 0: no 3D-video coding
  // An empty string leaves the default order, all textures before all depths; otherwise T or D
  // followed by a view id, such as "T0D1T1D0".
  const char* coding_order;
  const char* expected;  // labels of one frame
};

class JointOrderTest : public MainLoopTest, public ::testing::WithParamInterface<OrderCase> {};

// Runs six frames per case and compares the label sequence of each frame with the expected one,
// together with frame number, POC and slice type.
TEST_P(JointOrderTest, VisitsEveryFrameInThePlannedOrder) {
  const OrderCase& c = GetParam();
  fill_config(tex_, dir_, "rec.yuv", c.texture_views);
  if (c.depth_views) {
    tex_->ThreeDVCoding = 1;
    snprintf(tex_->ThreeDVCodingOrder, sizeof tex_->ThreeDVCodingOrder, "%s", c.coding_order);
    fill_config(dep_, dir_, "depth.yuv", c.depth_views);
    dep_->ProfileIDC = 138;  // depth is coded in a 3D-video profile
  }
  set_up_components();
  // The ring (2 frames) is shorter than the run: it is extended while coding.
  ASSERT_LT(p_Enc->p_Vid->coding_order_plan->buffer_frames, tex_->FramesToBeEncoded);
  run();

  // Checked first, so that a missing or extra call ends the test before the per-frame comparison.
  ASSERT_EQ((int)g_visits.size(), 6 * (c.texture_views + c.depth_views));
  for (int i = 0; i < 6; ++i) {
    std::string labels;
    for (const Visit& v : frame(i)) {
      if (!labels.empty()) labels += ' ';
      labels += label(v);
      // IPPP: display order = coding order, every picture a reference, so
      // frame_num counts the frames and all views of a frame share it.
      EXPECT_EQ(v.frame_no, i) << label(v) << " frame " << i;
      EXPECT_EQ(v.frame_num, (unsigned)i) << label(v) << " frame " << i;
      // POC advances by 2 per frame, so frame 3 has POC 6 in each view and component.
      EXPECT_EQ(v.poc, 2 * i) << label(v);
      EXPECT_EQ(v.slice_type, i == 0 ? I_SLICE : P_SLICE) << label(v);
    }
    EXPECT_EQ(labels, c.expected) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, JointOrderTest,
    ::testing::Values(OrderCase{"TwoViewsTextureOnly", 2, 0, "", "T0 T1"},
                      OrderCase{"OneViewPerComponent", 1, 1, "", "T0 D0"},
                      OrderCase{"DefaultOrderTexturesFirst", 2, 2, "", "T0 T1 D0 D1"},
                      OrderCase{"Interleaved", 2, 2, "T0D0T1D1", "T0 D0 T1 D1"},
                      OrderCase{"DepthViewOneBeforeItsBase", 2, 2, "T0D1T1D0", "T0 D1 T1 D0"}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// Texture calls store a value that depends on the frame, and depth view 0 reads the entry of view
// 1. In the default order T0 T1 D0 D1 both textures have written by then, so frame 2 must show 21.
TEST_F(MainLoopTest, SliceHeaderAvailabilityIsCopiedBetweenComponents) {
  fill_config(tex_, dir_, "rec.yuv", 2);
  tex_->ThreeDVCoding = 1;
  fill_config(dep_, dir_, "depth.yuv", 2);
  dep_->ProfileIDC = 138;  // depth is coded in a 3D-video profile
  set_up_components();
  std::vector<int> seen_by_depth;
  g_coder = [&](VideoParams* v, InputParams*) {
    if (!v->is_depth)
      v->pred_slice_header_ready[lookup_view_index(tex_, v->view_id)][0] =
          10 * v->frame_counter + 1;
    else if (v->view_id == 0)
      seen_by_depth.push_back(v->pred_slice_header_ready[1][0]);
    // A result of 1 reports the picture as coded; 0 would count as a failed read.
    return 1;
  };
  run();
  EXPECT_EQ(seen_by_depth, (std::vector<int>{1, 11, 21, 31, 41, 51}));
}

// ---------------------------------------------------------------------------
// QP, rate control and frame_num per picture
// ---------------------------------------------------------------------------

TEST_F(MainLoopTest, NonBaseViewsAddTheirOffsetToTheFirstViewsBaseAndRunWithoutRateControl) {
  // View 0 leaves average QP 20 + frame and the other views leave 99. View 1 must therefore show
  // 20 + i + 3 = 23 + i; a base taken from the wrong view would bring in the 99.
  fill_config(tex_, dir_, "rec.yuv", 3);
  tex_->view_qp_offset[1] = 3;
  tex_->view_qp_offset[2] = -80;  // clipped to -QpBdOffsetY = 0
  set_up_components();
  // The set-up refuses rate control with several views; the loop's switch
  // is exercised on its own (RCUpdateMode 4: no records to update).
  tex_->RateControlEnable = 1;
  tex_->RCUpdateMode = 4;
  g_coder = [](VideoParams* v, InputParams*) {
    v->average_frame_qp = v->view_id == 0 ? 20 + v->frame_counter : 99;
    return 1;
  };
  run();
  // The last view coded ran with rate control off, so a 1 here shows that the loop put the setting
  // back.
  EXPECT_EQ(tex_->RateControlEnable, 1);
  tex_->RateControlEnable = 0;
  for (const Visit& v : g_visits) {
    const int i = v.frame_counter;
    const int expected[3] = {i == 0 ? 28 : 30, 23 + i, 0};
    EXPECT_EQ(v.qp, expected[v.view_id]) << label(v) << " frame " << i;
    EXPECT_EQ(v.planned_qp, v.qp) << "the final QP is written back";
    EXPECT_EQ(v.rate_control, v.view_id == 0 ? 1 : 0) << label(v);
  }
}

// Depth returns 0 at frame 2, so its frame_num 2 is given again to frame 3 and stays one behind
// from there. Texture keeps counting 0 to 5.
TEST_F(MainLoopTest, FailedReadRestoresOnlyThatComponentsFrameNum) {
  tex_->ThreeDVCoding = 1;
  set_up_components();
  g_coder = [](VideoParams* v, InputParams*) {
    return v->is_depth && v->frame_counter == 2 ? 0 : 1;
  };
  run();
  std::vector<unsigned> tex_nums, dep_nums;
  // The conditional picks one of the two vectors by reference, so the push goes into the
  // component's own list.
  for (const Visit& v : g_visits) (v.component == 'T' ? tex_nums : dep_nums).push_back(v.frame_num);
  EXPECT_EQ(tex_nums, (std::vector<unsigned>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(dep_nums, (std::vector<unsigned>{0, 1, 2, 2, 3, 4}));
}

// Depth has 3 frames and texture 6, so from frame 3 on the depth entries of the plan are passed
// over. A label such as "T03" is texture, view 0, frame 3.
TEST_F(MainLoopTest, EntriesDisplayedBeyondTheComponentsFramesAreSkipped) {
  tex_->ThreeDVCoding = 1;
  dep_->FramesToBeEncoded = 3;
  set_up_components();
  run();
  std::string labels;
  for (const Visit& v : g_visits) labels += label(v) + std::to_string(v.frame_counter) + " ";
  EXPECT_EQ(labels, "T00 D00 T01 D01 T02 D02 T03 T04 T05 ");
  // The skipped entries must not advance frame_num; it stays at the value of the last coded depth
  // picture, frame 2.
  EXPECT_EQ(p_Enc->p_VidDepth->frame_num, 2u);
}

// With an intra period of 2 the anchors are frames 0, 2 and 4. The update comes after the base
// view's call, so frame 2 still sees 0 and frame 3 is the first to see 2.
TEST_F(MainLoopTest, KeyFrameNumFollowsAnchorPicturesAndResetsAtIdr) {
  fill_config(tex_, dir_, "rec.yuv", 2);
  tex_->IntraPeriod = 2;
  tex_->FramesToBeEncoded = 5;
  set_up_components();
  run();
  std::vector<int> at_base;
  for (const Visit& v : g_visits)
    if (v.view_id == 0) at_base.push_back(v.key_frame_num);
  EXPECT_EQ(at_base, (std::vector<int>{0, 0, 0, 2, 2}));
  // No later picture would record the update of frame 4, so it is read from the component after
  // the run.
  EXPECT_EQ(p_Enc->p_Vid->key_frame_num, 4);
}

// With a primary GOP length of 2, frames 2 and 4 get a second call with redundant_coding set,
// right after the primary one. Frame 0 is coded once.
TEST_F(MainLoopTest, RedundantPicturesAreCodedASecondTime) {
  tex_->UseRedundantPicture = 1;
  tex_->PrimaryGOPLength = 2;
  tex_->FramesToBeEncoded = 5;
  set_up_components();
  run();
  std::string calls;
  for (const Visit& v : g_visits)
    calls += std::to_string(v.frame_counter) + (v.redundant_coding ? "r " : " ");
  EXPECT_EQ(calls, "0 1 2 2r 3 4 4r ");
}

// ---------------------------------------------------------------------------
// Orders the loop refuses
// ---------------------------------------------------------------------------

struct BadOrderCase {
  const char* name;
  // Texture view v is stored as v and depth view v as its complement ~v, so ~0 is -1 and the sign
  // tells the components apart.
  int order[4];
  const char* message;
};

class BadOrderTest : public MainLoopTest, public ::testing::WithParamInterface<BadOrderCase> {};

TEST_P(BadOrderTest, StopsBeforeTheFirstPicture) {
  fill_config(tex_, dir_, "rec.yuv", 2);
  tex_->ThreeDVCoding = 1;
  fill_config(dep_, dir_, "depth.yuv", 2);
  dep_->ProfileIDC = 138;  // depth is coded in a 3D-video profile
  set_up_components();
  // Overwritten after the set-up, which fills in a valid order. With a depth component present,
  // the loop takes the order from there; the texture-only test below changes the texture
  // component's copy.
  memcpy(p_Enc->p_VidDepth->joint_coding_order, GetParam().order, sizeof GetParam().order);
  // The run happens in a child process, so its exit does not end the test program. An exit status
  // keeps the low 8 bits, hence the mask, and the message is matched against standard error.
  EXPECT_EXIT(run(), ExitedWithCode(JOINT_ORDER_ERROR & 255), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, BadOrderTest,
    ::testing::Values(BadOrderCase{"UnknownViewId", {0, 5, ~0, ~1}, "texture view id 5"},
                      BadOrderCase{"ViewTwice", {0, ~1, ~0, ~1}, "depth view id 1 is named more"},
                      BadOrderCase{"ViewMissing", {0, ~1, ~0, ~7}, "depth view id 7"}),
    [](const ::testing::TestParamInfo<BadOrderCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(MainLoopTest, DepthEntryWithoutDepthComponentStops) {
  fill_config(tex_, dir_, "rec.yuv", 2);
  set_up_components();
  // ~0 names depth view 0, while dep_ is null because 3D-video coding is off.
  p_Enc->p_Vid->joint_coding_order[1] = ~0;
  EXPECT_EXIT(run(), ExitedWithCode(JOINT_ORDER_ERROR & 255), "no depth component");
}

// ---------------------------------------------------------------------------
// Shut-down
// ---------------------------------------------------------------------------

std::string last_lines(const std::string& text, int n) {
  // Steps over a final newline first, then goes back n newlines. For "a\nb\nc\n" and n = 2 the
  // result is "b\nc\n"; a text with fewer lines comes back whole.
  size_t pos = text.size();
  if (pos && text[pos - 1] == '\n') --pos;
  for (int k = 0; k < n && pos != std::string::npos; ++k) pos = text.rfind('\n', pos - 1);
  return pos == std::string::npos ? text : text.substr(pos + 1);
}

// The recording coder writes no bits, so the rate is 0.00 although pictures were visited.
TEST_F(MainLoopTest, ShutDownEndsWithTheClosingLines) {
  tex_->ThreeDVCoding = 1;
  set_up_components();
  run();
  const std::string out = finish();
  EXPECT_EQ(last_lines(out, 3), "Total Bit Rate (kbit/s)  @ 30.00 Hz     :  0.00\n" +
                                    std::string(103, '-') +
                                    "\nExit 3DV-Pelor 0.4 (LOW Profile) encoder ver\n");
}

// run() is left out on purpose: the picture count is zero at shut-down, and the rate must still
// print as 0.00.
TEST_F(MainLoopTest, ShutDownWithoutAnyPictureCodedReportsRateZero) {
  set_up_components();
  const std::string out = finish();
  EXPECT_NE(out.find("Total Bit Rate (kbit/s)  @ 30.00 Hz     :  0.00\n"), std::string::npos);
}

// The program itself: a short single-view run ends with the closing lines and 0.
TEST_F(MainLoopTest, ProgramRunEndsWithTheClosingLinesAndExitCodeZero) {
  // Three 4:2:0 pictures of 64 * 48 * 3 / 2 = 4608 bytes, matching the size and frame count on the
  // command line below.
  const std::string input = dir_ + "/in.yuv";
  FILE* f = fopen(input.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::vector<unsigned char> picture(64 * 48 * 3 / 2);
  for (int i = 0; i < 3; ++i) {
    // The pattern shifts by 13 per picture, so the three pictures differ.
    for (size_t k = 0; k < picture.size(); ++k) picture[k] = (unsigned char)(k * 7 + i * 13);
    ASSERT_EQ(fwrite(picture.data(), 1, picture.size(), f), picture.size());
  }
  fclose(f);
  // File names are relative to dir_ because of the cd, so ZAR_BIN_DIR must be an absolute path.
  // This run uses the real picture coder in a separate process, which the hook does not reach.
  const std::string command = "cd '" + dir_ + "' && " ZAR_BIN_DIR "/zarvot/zarvot -d /dev/null" +
                              " -p InputFile=in.yuv -p FramesToBeEncoded=3 -p SourceWidth=64" +
                              " -p SourceHeight=48 -p OutputFile=out.264 -p ReconFile1=rec.yuv" +
                              " -p RDOptimization=1" +
                              " > out.txt 2> err.txt";
  // Zero means that both the cd and the program succeeded, as the shell passes on the program's
  // exit code.
  ASSERT_EQ(system(command.c_str()), 0);
  FILE* out = fopen((dir_ + "/out.txt").c_str(), "rb");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  fclose(out);
  const std::string closing = last_lines(text, 3);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rate itself is left open because it depends on the coded bits.
  EXPECT_EQ(closing.rfind("Total Bit Rate (kbit/s)  @ 30.00 Hz     : ", 0), 0u) << closing;
  EXPECT_NE(closing.find("\n" + std::string(103, '-') +
                         "\nExit 3DV-Pelor 0.4 (LOW Profile) encoder ver\n"),
            std::string::npos)
      << closing;
}

struct RateCase {
  float frame_rate;
  int64_t bits;
  int64_t pictures;
  int views;
  float expected;
};

// The rate is bits * frame rate / (pictures / views) / 1000, with an integer quotient. For 100
// bits and 3 pictures in 2 views the quotient is 1, giving 3.0 and not 2.0; a zero quotient or no
// views gives 0.
TEST(ClosingBitRate, DividesByWholePicturesPerViewAndNeverByZero) {
  const RateCase cases[] = {
      {30.0f, 120000, 10, 1, 360.0f},  // one view
      {30.0f, 120000, 10, 2, 720.0f},  // texture + depth: 5 pictures per view
      {30.0f, 100, 3, 2, 3.0f},        // integer quotient 1
      {25.0f, 1000, 0, 1, 0.0f},       // nothing coded
      {25.0f, 1000, 1, 2, 0.0f},       // fewer pictures than views
      {25.0f, 1000, 4, 0, 0.0f},       // no views
  };
  for (const RateCase& c : cases)
    EXPECT_FLOAT_EQ(closing_bit_rate(c.frame_rate, c.bits, c.pictures, c.views), c.expected)
        << c.bits << " bits, " << c.pictures << " pictures, " << c.views << " views";
}

// Frames a source of n frames can give: coded frame k reads source frame
// k x (FrameSkip + 1); with 3:2 pulldown input frame m reads up to (4m + 3) / 5.
TEST(SourceFrames, CodedFramesOfSource) {
  // Source 4 with skip 2 reads frames 0 and 3, so 2 are coded. With pulldown, input frame 4 needs
  // source frame 19 / 5 = 3 and frame 5 needs 4, so 4 source frames give 5; adding skip 1 leaves
  // input frames 0, 2 and 4.
  struct {
    int source, skip, pulldown, coded;
  } cases[] = {{0, 0, 0, 0}, {-2, 0, 0, 0}, {1, 0, 0, 1},  {4, 0, 0, 4},
               {4, 1, 0, 2}, {5, 1, 0, 3},  {4, 2, 0, 2},  {1, 0, 1, 1},
               {4, 0, 1, 5}, {4, 0, 2, 5},  {8, 0, 1, 10}, {4, 1, 1, 3}};
  for (const auto& c : cases)
    EXPECT_EQ(coded_frames_of_source(c.source, c.skip, c.pulldown), c.coded)
        << c.source << " frames, FrameSkip " << c.skip << ", pulldown " << c.pulldown;
  // The result is limited to INT_MAX, so the calculation must not overflow on the way there.
  EXPECT_EQ(coded_frames_of_source(INT_MAX, 0, 1), INT_MAX);  // 5/4 of it does not fit
  EXPECT_EQ(coded_frames_of_source(INT_MAX, 0, 0), INT_MAX);
}

}  // namespace
