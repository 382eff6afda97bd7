// The rate-distortion decision with early exits and the slice coder's
// application of a decision that applies itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "global.h"
#include "mode_decision.h"
#include "rdopt.h"
#include "slice.h"
#include "slice_loop.h"

namespace {

int g_applied = 0;
void count_apply(Macroblock*) { ++g_applied; }

// A macroblock of a P slice whose apply member counts its calls.
struct ApplyBench {
  std::unique_ptr<InputParams, decltype(&free)> inp{(InputParams*)calloc(1, sizeof(InputParams)), free};
  std::unique_ptr<VideoParams, decltype(&free)> vid{(VideoParams*)calloc(1, sizeof(VideoParams)), free};
  Slice slice{};
  RdoWorkspace rdo{};
  Macroblock mb{};
  ApplyBench() {
    vid->p_Inp = inp.get();
    slice.p_Vid = vid.get();
    slice.p_Inp = inp.get();
    slice.slice_type = P_SLICE;
    slice.p_RDO = &rdo;
    slice.apply_best_mb_decision_fn = count_apply;
    mb.cur_slice = &slice;
    mb.p_Vid = vid.get();
    mb.p_Inp = inp.get();
    mb.decided_mode = MB_I16x16;
    g_applied = 0;
  }
};

TEST(SelfApplyingDecision, SliceCoderAppliesOnlyADecisionThatDidNotApplyItself) {
  for (int itself = 0; itself < 2; ++itself) {
    ApplyBench b;
    b.slice.decision_applies_itself = itself;
    apply_pending_mb_decision(&b.mb);
    EXPECT_EQ(g_applied, itself ? 0 : 1) << "applies itself " << itself;
    // The QP settlement belongs to the application too.
    EXPECT_EQ(b.mb.delta_qp_present, itself ? 0 : 1) << "applies itself " << itself;
  }
}

}  // namespace
