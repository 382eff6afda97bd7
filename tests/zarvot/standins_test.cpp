// The configuration checks of options whose code is not built yet: the ones
// that would write another stream than the configured one end the run with
// a message naming what is missing; the others print their notice once.
#include "standins.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "params.h"

namespace {

using ::testing::ExitedWithCode;

// Each call builds a fresh object, so an option set for one case can't leak into the next.
std::unique_ptr<InputParams> plain_params() { return std::make_unique<InputParams>(); }

TEST(UnbuiltOptions, OptionsThatWouldChangeTheStreamAreRefused) {
  struct Case {
    // Changes just the options that trigger the refusal. Where two are set, the first is the
    // condition for the second: HierarchicalCoding = 3 is refused here with NumberBFrames = 1, but
    // accepted in the notice test, which leaves B pictures out.
    std::function<void(InputParams*)> set;
    // A regular expression searched for in the error output, so a fragment is enough and literal
    // parentheses need escaping.
    const char* message;
  };
  const Case cases[] = {
      {[](InputParams* p) { p->ExplicitSeqCoding = 1; },
       "explicit sequence coding .* is not built yet; set ExplicitSeqCoding = 0"},
      {[](InputParams* p) { p->NumberBFrames = 1, p->HierarchicalCoding = 3; },
       "explicit hierarchical coding .* set HierarchicalCoding = 0"},
      {[](InputParams* p) { p->UseRedundantPicture = 1; }, "set UseRedundantPicture = 0"},
      {[](InputParams* p) { p->NonlinearDepth = 1; }, "set NonlinearDepth = 0"},
      {[](InputParams* p) { p->DepthRangeBasedWP = 1; }, "set DepthRangeBasedWP = 0"},
      {[](InputParams* p) { p->RDOptimization = 3; },
       "the loss-aware mode decision \\(RDOptimization = 3\\) is not built yet; set "
       "RDOptimization = 0, 1 or 2"},
      {[](InputParams* p) { p->VSPAtNonAnchor[1] = 1; },
       "view synthesis prediction .* set VSPAtAnchor 0 and VSPAtNonAnchor 0 in the view "
       "configuration file"},
      {[](InputParams* p) { p->NumOfViews = 2, p->AdaptiveLuminanceCompensation = 1; },
       "luminance compensation .* set AdaptiveLuminanceCompensation = 0"},
      {[](InputParams* p) { p->IVMP = 1; },
       "inter-view motion prediction of depth .* set IVMP = 0"},
      {[](InputParams* p) { p->PSIP = 1; }, "depth PSIP prediction .* set PSIP = 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto p = plain_params();
    c.set(p.get());
    // The check runs in a child process, so its exit leaves this loop running. A check that
    // returns, another status or an unmatched message fails the case.
    EXPECT_EXIT(standin_check_unbuilt_options(p.get()), ExitedWithCode(255), c.message);
  }
}

// The refusal cases above run in child processes, so they can't use up a notice that this process
// has yet to print.
TEST(UnbuiltOptions, NoticesArePrintedOncePerRun) {
  auto p = plain_params();
  p->HierarchicalCoding = 3;  // no B pictures: no explicit hierarchy to follow
  p->WeightedPrediction = 1;
  p->ReferenceReorder = 1;
  p->InLoopJVF = 1;
  p->AdaptiveLuminanceCompensation = 1;  // one view: no inter-view luminance compensation
  p->RDOptimization = 2;
  ::testing::internal::CaptureStdout();
  // Called directly, so every setting above must be an accepted one: a refusal would end the whole
  // test program.
  standin_check_unbuilt_options(p.get());
  standin_check_unbuilt_options(p.get());
  const std::string out = ::testing::internal::GetCapturedStdout();
  for (const char* text :
       {"weighted prediction estimation is not built yet: the default weights are written",
        "joint view filtering (ProcessInput, PreJVFMode, InLoopJVF) are not built yet"}) {
    SCOPED_TRACE(text);
    const size_t first = out.find(text);
    // Must stop the test here: with npos, first + 1 wraps to 0 and the next search would start
    // from the beginning.
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(out.find(text, first + 1), std::string::npos);
  }
  EXPECT_EQ(out.find("multi-pass picture coding"), std::string::npos);
  // ReferenceReorder was set to 1 above, yet it must pass without a notice.
  EXPECT_EQ(out.find("ReferenceReorder"), std::string::npos);
  EXPECT_EQ(out.find("SEI messages"), std::string::npos);
}

}  // namespace
