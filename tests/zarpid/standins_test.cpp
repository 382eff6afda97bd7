// The notices of the decoder's stand-ins: printed once per run, and only
// where the step they stand for would change the pictures.
#include "standins.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::ExitedWithCode;

// Runs `steps` in a fresh process (the notices are once per run) and ends it
// with its standard output written to standard error, for the matcher.
[[noreturn]] void report_output(const std::function<void()>& steps) {
  ::testing::internal::CaptureStdout();
  // The matcher of EXPECT_EXIT sees only standard error, so standard output is captured here and
  // passed on below once the steps are done.
  steps();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The brackets mark both ends of the output: with the anchored patterns an empty output must
  // match as "[]", and a notice printed twice fails.
  fprintf(stderr, "[%s]", out.c_str());
  fflush(stderr);
  // Ending here gives ExitedWithCode(0) its status; a death test whose statement returns counts as
  // failed.
  exit(0);
}

// Fixture with one VideoParams whose slice list points to two slices, all created anew for each
// test.
class StandinNotices : public ::testing::Test {
 protected:
  void SetUp() override {
    style_ = GTEST_FLAG_GET(death_test_style);
    // In this style each death test re-executes the test binary, so its child starts without
    // notices already printed by the parent process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vid_ = std::make_unique<VideoParams>();
    for (auto& s : slices_) s = std::make_unique<Slice>();
    for (auto& s : slices_) list_.push_back(s.get());
    // Taken only after both push_back calls, since growing the vector could move its storage.
    vid_->ppSliceList = list_.data();
    vid_->slice_count = 2;
  }
  // The flag is global to the process, so later tests would inherit the changed style.
  void TearDown() override { GTEST_FLAG_SET(death_test_style, style_); }
  void idc(int first, int second) {
    slices_[0]->disable_deblocking_filter_idc = (short)first;
    slices_[1]->disable_deblocking_filter_idc = (short)second;
  }
  std::unique_ptr<VideoParams> vid_;
  std::unique_ptr<Slice> slices_[2];
  // Borrowed pointers; slices_ owns the objects.
  std::vector<Slice*> list_;
  std::string style_;
};

TEST_F(StandinNotices, DepthOutputStepsOnlyWhenUsed) {
  // No nonlinear model: nothing to map, no notice.
  EXPECT_EXIT(report_output([&] {
                standin_apply_nonlinear_depth_lut(nullptr, nullptr, 4, 4, 0, nullptr, 0);
                StorablePicture* none[MAX_NUM_VIEWS] = {};
                standin_apply_joint_view_filter(vid_.get(), none);
              }),
              ExitedWithCode(0), "^\\[\\]$");
  EXPECT_EXIT(report_output([&] {
                // A non-null model with a count of 2 brings the notice; the second, identical call
                // must add nothing to it.
                const byte model[2] = {3, 4};
                standin_apply_nonlinear_depth_lut(nullptr, nullptr, 4, 4, 2, model, 0);
                standin_apply_nonlinear_depth_lut(nullptr, nullptr, 4, 4, 2, model, 0);
              }),
              ExitedWithCode(0),
              "^\\[nonlinear depth representation is not built yet: depth is written as "
              "decoded\n\\]$");
}

// The three functions share one notice: the first call prints it and the other two stay silent.
TEST_F(StandinNotices, SharedNoticeOfSeveralStandins) {
  EXPECT_EXIT(report_output([&] {
                standin_copy_predicted_slice_header(slices_[0].get(), 1);
                standin_copy_predicted_pred_weight_table(slices_[0].get(), 1);
                standin_copy_predicted_dec_ref_pic_marking(slices_[0].get(), 1);
              }),
              ExitedWithCode(0),
              "^\\[slice header prediction is not decoded yet: the predicted values are not "
              "copied\n\\]$");
}

// Which stand-ins leave the samples other than their step would: those make
// the run end with its own exit code.
TEST_F(StandinNotices, StandinsThatChangeSamplesAreRecorded) {
  Macroblock mb{};
  mb.p_Vid = vid_.get();
  // 48 = 3 * 4 * 4 bytes, so the cast below gives exactly one [3][4][4] entry and only index 0 is
  // valid.
  std::vector<byte> coeff_counts(48);
  vid_->total_coeff_counts = (byte(*)[3][4][4])coeff_counts.data();
  slices_[0]->p_Vid = vid_.get();
  Slice* s = slices_[0].get();
  StorablePicture picture{};
  StorablePicture* one[MAX_NUM_VIEWS] = {&picture};
  StorablePicture* none[MAX_NUM_VIEWS] = {};
  const byte model[2] = {3, 4};
  int ref = 0;
  Mv mv{};
  // The lambdas capture the locals above by reference, so those must outlive the loop that calls
  // them.
  const struct {
    const char* name;
    std::function<void()> call;
    bool changes;
  } cases[] = {
      {"PSIP 4x4", [&] { standin_build_intra4x4_psip(&mb, 0, 0, 0); }, true},
      {"PSIP 8x8", [&] { standin_build_intra8x8_psip(&mb, 0, 0, 0); }, true},
      {"PSIP 16x16", [&] { standin_build_intra16x16_psip(&mb, 0); }, true},
      {"depth intra skip", [&] { standin_derive_depth_intra_skip_mode(&mb); }, true},
      {"view synthesis reference", [&] { standin_view_synthesis_reference(s, 0); }, true},
      {"view synthesis skip", [&] { standin_set_vsp_skip_motion(&mb); }, true},
      {"slice header prediction", [&] { standin_copy_predicted_slice_header(s, 1); }, true},
      {"depth-based vector prediction",
       [&] { standin_get_depth_disparity_candidate(&mb, 0, 0, 0, 0, &ref, &mv, nullptr); }, true},
      {"IVMP", [&] { standin_test_ivmp_candidate_dec(&mb); }, true},
      {"joint view filter", [&] { standin_apply_joint_view_filter(vid_.get(), one); }, true},
      {"nonlinear depth",
       [&] { standin_apply_nonlinear_depth_lut(nullptr, nullptr, 4, 4, 2, model, 0); }, true},
      {"joint view filter without pictures",
       [&] { standin_apply_joint_view_filter(vid_.get(), none); }, false},
      {"no nonlinear model",
       [&] { standin_apply_nonlinear_depth_lut(nullptr, nullptr, 4, 4, 0, nullptr, 0); }, false},
      {"camera values", [&] { standin_compute_camera_values(vid_.get()); }, false},
  };
  for (const auto& c : cases) {
    // Cleared before each call, or a true result could carry over to the cases at the table's end
    // that expect false.
    clear_samples_changed_by_standin();
    // These calls run in the test process itself; the captured text is dropped because only the
    // record is checked.
    testing::internal::CaptureStdout();
    c.call();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(samples_changed_by_standin(), c.changes) << c.name;
  }
  // Leaves no record behind for tests that run later in the same process.
  clear_samples_changed_by_standin();
}

}  // namespace
