// Direct-mode arithmetic: MinPositive, the colZero test, temporal scaling
// with the long-term rule, and the choice of the co-located field or frame.
#include "direct_motion.h"

#include <gtest/gtest.h>

#include "dist_scale.h"

namespace {

TEST(DirectMotion, MinPositiveTakesTheSmallestPresentIndex) {
  struct Case {
    int a, b, c, expected;
  };
  for (const Case& k : {Case{-1, -1, -1, -1}, Case{2, -1, 1, 1}, Case{-1, 0, 3, 0},
                        Case{3, 3, -1, 3}, Case{-1, -1, 5, 5}, Case{4, 2, 0, 0}}) {
    EXPECT_EQ(direct_spatial_reference(k.a, k.b, k.c), k.expected) << k.a << k.b << k.c;
  }
}

TEST(DirectMotion, ColocatedStillTest) {
  struct Case {
    const char* what;
    int r0, r1;
    Mv m0, m1;
    int long_term, moves;
  };
  // clang-format off
  const Case cases[] = {
      {"list 0 reference 0, small vector", 0, -1, {1, -1}, {0, 0}, 0, 0},
      {"list 0 reference 0, vector 2 away", 0, -1, {2, 0}, {0, 0}, 0, 1},
      {"list 0 reference 1", 1, -1, {0, 0}, {0, 0}, 0, 1},
      {"list 1 only, reference 0, small", -1, 0, {9, 9}, {-1, 1}, 0, 0},
      {"list 1 only, vertical 2", -1, 0, {0, 0}, {0, -2}, 0, 1},
      {"both lists: list 0 decides", 1, 0, {0, 0}, {0, 0}, 0, 1},
      {"intra", -1, -1, {0, 0}, {0, 0}, 0, 1},
      {"long-term co-located picture", 0, -1, {0, 0}, {0, 0}, 1, 1},
  };
  // clang-format on
  for (const Case& c : cases) {
    const MotionRecord r{{nullptr, nullptr}, {(int8_t)c.r0, (int8_t)c.r1}, {c.m0, c.m1}, 0, 0};
    EXPECT_EQ(colocated_block_moves(&r, c.long_term), c.moves) << c.what;
  }
}

TEST(DirectMotion, TemporalScalingAndTheLongTermRule) {
  // Current picture at POC 4 between list-0 POC 0 and list-1 POC 8: the
  // factor is 128, so mvL0 = mvCol / 2 rounded and mvL1 = mvL0 - mvCol.
  int scale = 0;
  ASSERT_TRUE(distance_scale_factor(4, 0, 8, &scale));
  EXPECT_EQ(scale, 128);
  Mv mv0, mv1;
  scale_temporal_direct(scale, 0, Mv{9, -7}, &mv0, &mv1);
  EXPECT_EQ(mv0.mv_x, 5);  // (128 * 9 + 128) >> 8
  EXPECT_EQ(mv0.mv_y, -3);  // (128 * -7 + 128) >> 8, arithmetic shift
  EXPECT_EQ(mv1.mv_x, -4);
  EXPECT_EQ(mv1.mv_y, 4);
  // A long-term reference or the no-scaling mark copies the vector.
  for (int lt : {1, 0}) {
    scale_temporal_direct(lt ? 128 : DIRECT_NO_SCALING, lt, Mv{9, -7}, &mv0, &mv1);
    EXPECT_EQ(mv0.mv_x, 9);
    EXPECT_EQ(mv0.mv_y, -7);
    EXPECT_EQ(mv1.mv_x, 0);
    EXPECT_EQ(mv1.mv_y, 0);
  }
  // Field/frame: doubled, or halved toward zero.
  EXPECT_EQ(direct_vertical_adjust(Mv{3, -3}, 1).mv_y, -6);
  EXPECT_EQ(direct_vertical_adjust(Mv{3, -3}, -1).mv_y, -1);
  EXPECT_EQ(direct_vertical_adjust(Mv{3, -3}, 0).mv_y, -3);
}

TEST(DirectMotion, ColocatedFieldOrFrame) {
  struct Case {
    const char* what;
    ColocatedInputs in;
    int source;
  };
  // mbaff, field_mb, field_picture, frame_mbs_only, general, first_field_coded,
  // first_mbaff_coded, first_mb_field, first_other_structure_of_frame
  // clang-format off
  const Case cases[] = {
      {"frames only", {0, 0, 0, 1, 1, 1, 0, 0, 0}, COLOCATED_FIRST_ENTRY},
      {"frame from a frame", {0, 0, 0, 0, 1, 0, 0, 0, 0}, COLOCATED_FIRST_ENTRY},
      {"frame from a field pair", {0, 0, 0, 0, 1, 1, 0, 0, 0}, COLOCATED_NEARER_FIELD},
      {"frame from an MBAFF frame, temporal", {0, 0, 0, 0, 1, 0, 1, 0, 0}, COLOCATED_NEARER_FIELD},
      {"frame from an MBAFF frame, colZero", {0, 0, 0, 0, 0, 0, 1, 0, 0}, COLOCATED_FIRST_ENTRY},
      {"field from a field", {0, 0, 1, 0, 1, 0, 0, 0, 0}, COLOCATED_FIRST_ENTRY},
      {"field from the other field of a frame", {0, 0, 1, 0, 1, 0, 0, 0, 1}, COLOCATED_PARITY_FIELD},
      {"MBAFF frame MB, field pair", {1, 0, 0, 0, 1, 1, 0, 0, 0}, COLOCATED_NEARER_FIELD},
      {"MBAFF frame MB, field MB there", {1, 0, 0, 0, 0, 0, 1, 1, 0}, COLOCATED_NEARER_FIELD},
      {"MBAFF frame MB, frame MB there", {1, 0, 0, 0, 1, 0, 1, 0, 0}, COLOCATED_FIRST_ENTRY},
      {"MBAFF field MB", {1, 1, 0, 0, 1, 1, 0, 0, 0}, COLOCATED_FIRST_ENTRY},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(choose_colocated_source(c.in), c.source) << c.what;
  EXPECT_EQ(nearer_field_is_top(5, 4, 5), 0);
  EXPECT_EQ(nearer_field_is_top(4, 4, 5), 1);
  EXPECT_EQ(nearer_field_is_top(6, 4, 8), 0);  // a tie takes the bottom field
}

// The depth-based candidate: inter-view candidates first, then the first
// neighbour that uses a list, then reference 0.
TEST(DirectMotion, DepthBasedCandidate) {
  struct Case {
    const char* what;
    int candidate_ref[2];     // -1: no inter-view candidate in the list
    int neighbour_ref[3][2];  // -2: neighbour not available
    int ref[2];
    Mv mv[2];
  };
  // clang-format off
  const Case cases[] = {
      {"list 1 candidate only", {-1, 3}, {{0, 0}, {0, 0}, {0, 0}}, {-1, 3}, {{0, 0}, {31, 1}}},
      {"both candidates", {2, 0}, {{1, 1}, {1, 1}, {1, 1}}, {2, 0}, {{30, 0}, {31, 1}}},
      {"no candidate: first neighbour using a list", {-1, -1},
       {{-2, -2}, {-1, -1}, {4, -1}}, {4, -1}, {{2, 0}, {0, 0}}},
      {"no candidate: both lists of B", {-1, -1}, {{1, 2}, {3, 3}, {3, 3}}, {1, 2}, {{0, 0}, {0, 1}}},
      {"nothing at all", {-1, -1}, {{-2, -2}, {-1, -1}, {-2, -2}}, {0, 0}, {{0, 0}, {0, 0}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    MotionRecord records[3]{};
    for (int k = 0; k < 3; ++k)
      for (int l = 0; l < 2; ++l) {
        records[k].ref_idx[l] = (int8_t)(c.neighbour_ref[k][l] < 0 ? -1 : c.neighbour_ref[k][l]);
        records[k].mv[l] = Mv{(int16_t)(k * (l == 0 ? 1 : 0)), (int16_t)l};
      }
    int32_t ref[2];
    Mv mv[2];
    depth_based_direct_candidate(
        [&](int list, int* r, Mv* v) {
          *r = c.candidate_ref[list];
          *v = Mv{(int16_t)(30 + list), (int16_t)list};
        },
        [&](int k) -> const MotionRecord* {
          return c.neighbour_ref[k][0] == -2 ? nullptr : &records[k];
        },
        ref, mv);
    for (int l = 0; l < 2; ++l) {
      EXPECT_EQ(ref[l], c.ref[l]) << c.what << " list " << l;
      EXPECT_EQ(mv[l].mv_x, c.mv[l].mv_x) << c.what << " list " << l;
      EXPECT_EQ(mv[l].mv_y, c.mv[l].mv_y) << c.what << " list " << l;
    }
  }
}

}  // namespace
