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
  steps();
  const std::string out = ::testing::internal::GetCapturedStdout();
  fprintf(stderr, "[%s]", out.c_str());
  fflush(stderr);
  exit(0);
}

class StandinNotices : public ::testing::Test {
 protected:
  void SetUp() override {
    style_ = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vid_ = std::make_unique<VideoParams>();
    for (auto& s : slices_) s = std::make_unique<Slice>();
    for (auto& s : slices_) list_.push_back(s.get());
    vid_->ppSliceList = list_.data();
    vid_->slice_count = 2;
  }
  void TearDown() override { GTEST_FLAG_SET(death_test_style, style_); }
  void idc(int first, int second) {
    slices_[0]->disable_deblocking_filter_idc = (short)first;
    slices_[1]->disable_deblocking_filter_idc = (short)second;
  }
  std::unique_ptr<VideoParams> vid_;
  std::unique_ptr<Slice> slices_[2];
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
                const byte model[2] = {3, 4};
                standin_apply_nonlinear_depth_lut(nullptr, nullptr, 4, 4, 2, model, 0);
                standin_apply_nonlinear_depth_lut(nullptr, nullptr, 4, 4, 2, model, 0);
              }),
              ExitedWithCode(0),
              "^\\[nonlinear depth representation is not built yet: depth is written as "
              "decoded\n\\]$");
}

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

}  // namespace
