// The slice coder: NAL unit types and header values of the slice partitions,
// the Lagrange multipliers, the luminance-compensation search settings, and
// whole pictures coded slice by slice (slice ends by SliceMode, MBAFF pairs,
// views) through the main loop.
#include "slice_loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fmo.h"
#include "image.h"
#include "main_loop.h"
#include "memalloc.h"
#include "mode_decision.h"
#include "nalu.h"
#include "pred_struct.h"
#include "rdopt.h"
#include "setup.h"
#include "decision_test_util.h"
#include "test_util.h"

namespace {

using ::testing::ExitedWithCode;

// ---------------------------------------------------------------------------
// NAL units of a slice
// ---------------------------------------------------------------------------

// A slice with three partitions of a component with one or more views.
struct NalBench {
  InputParams* inp;
  InputParams* partner_inp;
  VideoParams* vid;
  VideoParams partner_vid{};
  CodingOrderFrame cof{};
  std::unique_ptr<Slice> slice{new Slice()};
  SliceDataPartition parts[3]{};
  Bitstream bs[3]{};
  byte buffers[3][64]{};

  // The parameter structs come zeroed from calloc, so each setting a test does not touch is 0. The
  // defaults describe one view, no partner and one partition.
  NalBench() {
    inp = (InputParams*)calloc(1, sizeof(InputParams));
    partner_inp = (InputParams*)calloc(1, sizeof(InputParams));
    vid = (VideoParams*)calloc(1, sizeof(VideoParams));
    vid->p_Inp = inp;
    vid->coding_order_frame = &cof;
    inp->NumOfViews = 1;
    Slice* s = slice.get();
    s->p_Vid = vid;
    s->p_Inp = inp;
    s->partArr = parts;
    s->max_part_nr = 1;
    for (int k = 0; k < 3; ++k) {
      parts[k].slice = s;
      parts[k].bitstream = &bs[k];
      bs[k].buffer_size = sizeof buffers[k];
      bs[k].streamBuffer = buffers[k];
      bs[k].free_bits = 8;
    }
  }
  // Releases whatever units the partitions still hold. A test that releases a unit itself must
  // therefore clear the pointer, or it would be released twice.
  ~NalBench() {
    for (SliceDataPartition& p : parts) ReleaseNALU(p.nal_unit);
    free(vid);
    free(inp);
    free(partner_inp);
  }
  // View ids start at 10 so that an id cannot be mistaken for an index: three views with index 2
  // give view_id 12.
  void use_views(int views, int current_view_index) {
    inp->NumOfViews = views;
    for (int v = 0; v < views; ++v) inp->view_ids[v] = 10 + v;
    slice->view_id = vid->view_id = 10 + current_view_index;
  }
  // The category belongs to the texture component, which is the partner when the slice is depth.
  // Set slice->is_depth before calling this, since it selects the InputParams that receives the
  // value.
  void with_partner(int texture_compatibility) {
    vid->partner_vid = &partner_vid;
    vid->partner_inp = partner_inp;
    (slice->is_depth ? partner_inp : inp)->CompatibilityCategory = texture_compatibility;
  }
  NalUnit* unit(int k) { return parts[k].nal_unit; }
};

// One row of the table below: the slice's settings first, then the expected unit of each
// partition. The field order matters because the rows are positional initialisers.
struct TypeCase {
  const char* name;
  int views, view_index, depth, partner, compatibility;
  int idr, nal_reference_idc, partition_mode, written;  // written: bit k = partition k has data
  int start_mb;
  int type[3];  // -1: no unit
  int ref_idc;
  int start_code[3];
};

class NalUnitTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(NalUnitTypeTest, TypeReferenceIdcAndStartCodeFollowTheSlice) {
  const TypeCase& c = GetParam();
  NalBench b;
  Slice* s = b.slice.get();
  b.use_views(c.views, c.view_index);
  // Must precede with_partner, which reads is_depth to find the texture's parameters.
  s->is_depth = b.vid->is_depth = c.depth;
  if (c.partner) b.with_partner(c.compatibility);
  if (!c.partner) b.inp->CompatibilityCategory = c.compatibility;
  s->idr_flag = (int16_t)c.idr;
  s->nal_reference_idc = c.nal_reference_idc;
  s->partition_mode = (int16_t)c.partition_mode;
  s->max_part_nr = c.partition_mode ? 3 : 1;
  s->start_mb_nr = c.start_mb;
  // Unpacks the mask: 5 is binary 101, so partitions 0 and 2 have data and partition 1 must get no
  // unit.
  for (int k = 0; k < 3; ++k) b.bs[k].write_flag = (c.written >> k) & 1;

  fill_slice_nal_units(s, 0);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    // A partition expected to have no unit must leave a null pointer, not an empty unit.
    if (c.type[k] < 0) {
      EXPECT_EQ(b.unit(k), nullptr);
      continue;
    }
    ASSERT_NE(b.unit(k), nullptr);
    EXPECT_EQ(b.unit(k)->nal_unit_type, c.type[k]);
    EXPECT_EQ(b.unit(k)->nal_reference_idc, c.ref_idc);
    EXPECT_EQ(b.unit(k)->startcodeprefix_len, c.start_code[k]);
    EXPECT_EQ(b.unit(k)->forbidden_bit, 0);
    // Room for the partition's whole buffer after emulation prevention.
    EXPECT_GE(b.unit(k)->buf_capacity, (unsigned)emulation_prevention_capacity(64));
  }
}

// The rows fix three rules. A reference idc of 1 becomes 3 in a base-view IDR unit and 2 in other
// units. Types 2, 3 and 4 belong to partitions 0, 1 and 2. The four-byte start code goes only to
// partition 0 of a slice starting at macroblock 0; slices starting at 10 or 33 get three bytes.
INSTANTIATE_TEST_SUITE_P(
    Slices, NalUnitTypeTest,
    ::testing::Values(
        TypeCase{"SingleViewIdr", 1, 0, 0, 0, 0, 1, 1, 0, 1, 0, {5, -1, -1}, 3, {4, 0, 0}},
        TypeCase{"SingleViewReference", 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, {1, -1, -1}, 2, {4, 0, 0}},
        TypeCase{"SingleViewLaterSlice", 1, 0, 0, 0, 0, 0, 0, 0, 1, 10, {1, -1, -1}, 0, {3, 0, 0}},
        TypeCase{"NoDataNoUnit", 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, {-1, -1, -1}, 0, {0, 0, 0}},
        TypeCase{"DataPartitionsWithData", 1, 0, 0, 0, 0, 0, 2, 1, 5, 0, {2, -1, 4}, 2, {4, 0, 3}},
        TypeCase{"PartitionsOfALaterSlice", 1, 0, 0, 0, 0, 0, 1, 1, 7, 33, {2, 3, 4}, 2, {3, 3, 3}},
        TypeCase{"BaseViewIdrOfTwo", 2, 0, 0, 0, 0, 1, 1, 0, 1, 0, {5, -1, -1}, 3, {4, 0, 0}},
        TypeCase{"BaseViewOfTwo", 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, {1, -1, -1}, 0, {4, 0, 0}},
        TypeCase{"SecondViewOfAnIdrUnit", 2, 1, 0, 0, 0, 1, 1, 0, 1, 0, {20, -1, -1}, 2, {4, 0, 0}},
        TypeCase{"SecondViewCompatible", 2, 1, 0, 0, 1, 0, 1, 0, 1, 0, {21, -1, -1}, 2, {4, 0, 0}},
        TypeCase{"DepthOfTwoViews", 2, 0, 1, 1, 1, 1, 1, 0, 1, 0, {21, -1, -1}, 2, {4, 0, 0}},
        TypeCase{"DepthOfOneView", 1, 0, 1, 1, 0, 0, 0, 0, 1, 0, {21, -1, -1}, 0, {4, 0, 0}},
        TypeCase{"TextureWithPartner", 1, 0, 0, 1, 0, 0, 1, 0, 1, 0, {1, -1, -1}, 2, {4, 0, 0}},
        TypeCase{"TextureIdrWithPartner", 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, {5, -1, -1}, 3, {4, 0, 0}}),
    [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.name); });

// The per-field values differ between entries 0 and 1, so reading the wrong entry shows in every
// flag checked.
TEST(NalHeaderExtension, SeveralViewsCarryThePictureValuesOfTheField) {
  NalBench b;
  Slice* s = b.slice.get();
  b.use_views(3, 2);
  s->nal_reference_idc = 1;
  b.bs[0].write_flag = 1;
  VideoParams* v = b.vid;
  v->non_idr_flag[0] = 0, v->non_idr_flag[1] = 1;
  v->anchor_pic_flag[0] = 1, v->anchor_pic_flag[1] = 0;
  v->inter_view_flag[0] = 0, v->inter_view_flag[1] = 1;
  v->priority_id = 1;
  v->temporal_id = 3;

  fill_slice_nal_units(s, 1);  // bottom field: entry 1
  const NalUnit* n = b.unit(0);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->nal_unit_type, 20);
  EXPECT_EQ(n->non_idr_flag, 1u);
  EXPECT_EQ(n->anchor_pic_flag, 0u);
  EXPECT_EQ(n->inter_view_flag, 1u);
  EXPECT_EQ(n->priority_id, 1u);
  EXPECT_EQ(n->view_id, 12u);
  EXPECT_EQ(n->temporal_id, 3u);
  EXPECT_EQ(n->reserved_one_bit, 1);
  EXPECT_EQ(n->svc_extension_flag, 0);
  EXPECT_EQ(n->depth_flag, 0u);

  // The pointer is cleared after the release so that the partition can be filled again, this time
  // from entry 0, and the destructor finds only the new unit.
  ReleaseNALU(b.parts[0].nal_unit);
  b.parts[0].nal_unit = nullptr;
  fill_slice_nal_units(s, 0);
  EXPECT_EQ(b.unit(0)->non_idr_flag, 0u);
  EXPECT_EQ(b.unit(0)->anchor_pic_flag, 1u);
  EXPECT_EQ(b.unit(0)->inter_view_flag, 0u);
}

// The two components are given opposite categories: the texture's 1 must win over the depth's 0
// and give type 21.
TEST(NalHeaderExtension, DepthTakesTheTextureCompatibilityAndSetsDepthFlag) {
  NalBench b;
  Slice* s = b.slice.get();
  b.use_views(2, 1);
  s->is_depth = b.vid->is_depth = 1;
  b.with_partner(1);
  b.inp->CompatibilityCategory = 0;  // the depth component's own key does not count
  b.bs[0].write_flag = 1;
  b.vid->non_idr_flag[0] = 1;
  fill_slice_nal_units(s, 0);
  const NalUnit* n = b.unit(0);
  EXPECT_EQ(n->nal_unit_type, 21);
  EXPECT_EQ(n->svc_extension_flag, 1);
  EXPECT_EQ(n->depth_flag, 1u);
  EXPECT_EQ(n->view_id, 11u);
  EXPECT_EQ(n->non_idr_flag, 1u);
}

// The per-field flags in vid stay 0 here, so a non_idr_flag of 1 can only follow from the slice's
// idr_flag, and the anchor flag is taken from the coding order frame.
TEST(NalHeaderExtension, SingleViewDepthIsNotMarkedIdrWhenItIsNot) {
  NalBench b;
  Slice* s = b.slice.get();
  s->is_depth = b.vid->is_depth = 1;
  b.with_partner(0);
  b.bs[0].write_flag = 1;
  b.cof.anchor_pic_flag = 0;
  fill_slice_nal_units(s, 0);
  const NalUnit* n = b.unit(0);
  EXPECT_EQ(n->nal_unit_type, 21);
  EXPECT_EQ(n->non_idr_flag, 1u);
  EXPECT_EQ(n->reserved_one_bit, 1);
  EXPECT_EQ(n->depth_flag, 1u);

  ReleaseNALU(b.parts[0].nal_unit);
  b.parts[0].nal_unit = nullptr;
  // Both sources are switched together, and the two flags of the new unit must swap their values.
  s->idr_flag = 1;
  b.cof.anchor_pic_flag = 1;
  fill_slice_nal_units(s, 0);
  EXPECT_EQ(b.unit(0)->non_idr_flag, 0u);
  EXPECT_EQ(b.unit(0)->anchor_pic_flag, 1u);
}

TEST(NalHeaderExtension, OneViewWithoutPartnerCarriesNoExtension) {
  NalBench b;
  b.bs[0].write_flag = 1;
  // Nonzero picture values are set on purpose: with one view and no partner they must not reach
  // the unit, whose extension fields stay 0.
  b.vid->non_idr_flag[0] = 1;
  b.vid->priority_id = 1;
  fill_slice_nal_units(b.slice.get(), 0);
  const NalUnit* n = b.unit(0);
  EXPECT_EQ(n->nal_unit_type, 1);
  EXPECT_EQ(n->non_idr_flag, 0u);
  EXPECT_EQ(n->priority_id, 0u);
  EXPECT_EQ(n->reserved_one_bit, 0);
}

// ---------------------------------------------------------------------------
// Lagrange multipliers
// ---------------------------------------------------------------------------

struct LambdaBench {
  InputParams* inp;
  VideoParams* vid;
  std::unique_ptr<Slice> slice{new Slice()};
  LambdaBench() {
    inp = (InputParams*)calloc(1, sizeof(InputParams));
    vid = (VideoParams*)calloc(1, sizeof(VideoParams));
    vid->p_Inp = inp;
    vid->colour_format = YUV420;
    // The first index is a slice type, or 5 for a reference B slice; the second is the QP, 0 to
    // 51.
    get_mem2Dolm(&vid->lambdas, NUM_LAMBDA_TYPES, 52, 0);
    slice->p_Vid = vid;
    slice->p_Inp = inp;
    slice->bitdepth_luma = 8;
    slice->slice_type = P_SLICE;
  }
  ~LambdaBench() {
    free_mem2Dolm(vid->lambdas, 0);
    free(vid);
    free(inp);
  }
  const LambdaEntry& at(int j, int q) const { return vid->lambdas[j][q]; }
};

// The three motion lambdas belong to full, half and quarter sample search. SAD and Hadamard use
// the mode lambda as it is, SSE its square, so 91 becomes 8281. The q5 form is the value times 32:
// 91 * 32 = 2912.
TEST(Lambdas, TableWithoutRdoAndTheMotionLambdasOfEachMetric) {
  LambdaBench b;
  b.inp->MEDistortionFPel = 0;  // SAD
  b.inp->MEDistortionHPel = 1;  // SSE
  b.inp->MEDistortionQPel = 2;  // Hadamard
  set_lambdas_without_rdo(b.slice.get());
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(b.at(j, 12).mode_decision_lambda, 1.0) << j;
    EXPECT_EQ(b.at(j, 12).motion_lambda_q5[0], 32) << j;
    EXPECT_EQ(b.at(j, 0).mode_decision_lambda, 1.0) << j;  // below the table: its first entry
  }
  const LambdaEntry& top = b.at(2, 51);
  EXPECT_EQ(top.mode_decision_lambda, 91.0);
  EXPECT_EQ(top.motion_lambda[0], 91.0);
  EXPECT_EQ(top.motion_lambda_q5[0], 2912);
  EXPECT_EQ(top.motion_lambda[1], 8281.0);
  EXPECT_EQ(top.motion_lambda_q5[1], 264992);
  EXPECT_EQ(top.motion_lambda[2], 91.0);
  EXPECT_EQ(b.at(0, 30).mode_decision_lambda, 8.0);  // T[18]
}

TEST(Lambdas, ExplicitWeightsAndFixedValues) {
  LambdaBench b;
  b.inp->UseExplicitLambdaParams = 1;
  b.inp->LambdaWeightPSlice = 0.68;
  b.inp->LambdaWeightRefBSlice = 2.0;
  set_lambdas_without_rdo(b.slice.get());
  // The weight multiplies 2^((QP - 12) / 3), which is 64 at QP 30, and the table keeps the square
  // root of the product.
  EXPECT_NEAR(b.at(0, 30).mode_decision_lambda, std::sqrt(0.68 * 64), 1e-12);
  EXPECT_NEAR(b.at(5, 13).mode_decision_lambda, std::sqrt(2.0 * std::pow(2.0, 1.0 / 3)), 1e-12);
  // No weight was given for plain B slices, so row 1 comes out as 0 and no default replaces it.
  EXPECT_EQ(b.at(1, 30).mode_decision_lambda, 0.0);

  b.inp->UseExplicitLambdaParams = 2;
  b.inp->FixedLambdaISlice = 100.0;
  set_lambdas_without_rdo(b.slice.get());
  // A fixed value ignores the QP: the square root of 100 is 10 at QP 7 too, and 10 * 32 = 320 in
  // q5 form.
  EXPECT_EQ(b.at(2, 7).mode_decision_lambda, 10.0);
  EXPECT_EQ(b.at(2, 7).motion_lambda_q5[2], 320);
}

// The weight is log2(lambda + 1), with the quarter sample lambda taken from an entry at a lower
// QP. The expected values read the same table, so the test checks which entry is used and not the
// entry itself.
TEST(Lambdas, AdaptiveFactorReadsALowerQp) {
  LambdaBench b;
  b.inp->CtxAdptLagrangeMult = 1;
  set_lambdas_without_rdo(b.slice.get());
  // Without rate control QP 40 reads QP 36, QP 20 reads 14, QP 3 reads 0.
  EXPECT_DOUBLE_EQ(b.at(0, 40).adaptive_lambda_weight, std::log2(b.at(0, 36).motion_lambda[2] + 1));
  EXPECT_DOUBLE_EQ(b.at(0, 20).adaptive_lambda_weight, std::log2(b.at(0, 14).motion_lambda[2] + 1));
  EXPECT_DOUBLE_EQ(b.at(0, 3).adaptive_lambda_weight, std::log2(b.at(0, 0).motion_lambda[2] + 1));
  b.inp->RateControlEnable = 1;
  set_lambdas_without_rdo(b.slice.get());
  EXPECT_DOUBLE_EQ(b.at(0, 40).adaptive_lambda_weight, std::log2(b.at(0, 34).motion_lambda[2] + 1));
}

TEST(Lambdas, ChromaMotionEstimationScalesTheSadLevelsOfTheSliceType) {
  // At QP 12 the unscaled lambda is 1.0, or 32 in q5 form, so the expected values are the factors
  // themselves. They equal the samples per luma sample: 1.5 for 4:2:0, 2 for 4:2:2, 3 for 4:4:4
  // and 1 without chroma.
  struct Case {
    int format;
    int q5;
    double lambda;
  } cases[] = {{YUV420, 48, 1.5}, {YUV422, 64, 2.0}, {YUV444, 96, 3.0}, {YUV400, 32, 1.0}};
  for (const Case& c : cases) {
    LambdaBench b;
    b.vid->colour_format = c.format;
    b.inp->UpdateLambdaChromaME = 1;
    b.inp->ChromaMEEnable = 1;
    b.inp->MEDistortionHPel = 1;  // SSE levels stay
    b.slice->slice_type = B_SLICE;
    b.slice->nal_reference_idc = 1;  // reference B: row 5
    set_lambdas_without_rdo(b.slice.get());
    SCOPED_TRACE(c.format);
    EXPECT_EQ(b.at(5, 12).motion_lambda_q5[0], c.q5);
    EXPECT_EQ(b.at(5, 12).motion_lambda[2], c.lambda);
    EXPECT_EQ(b.at(5, 12).motion_lambda_q5[1], 32);
    EXPECT_EQ(b.at(1, 12).motion_lambda_q5[0], 32);  // the other rows stay
  }
  LambdaBench off;
  off.inp->UpdateLambdaChromaME = 1;  // without ChromaMEEnable nothing changes
  set_lambdas_without_rdo(off.slice.get());
  EXPECT_EQ(off.at(0, 12).motion_lambda_q5[0], 32);
}

// The mode lambda becomes 4 * 2 = 8. Full sample search uses SAD here and takes its square root,
// 2.828, whose q5 form 90.5 rounds to 91. Quarter sample search uses SSE and keeps 8, giving 256.
TEST(Lambdas, RescaledEntryDerivesItsMotionLambdas) {
  LambdaBench b;
  b.inp->MEDistortionQPel = 1;
  b.vid->lambdas[3][20].mode_decision_lambda = 4.0;
  rescale_lambda_entry(b.vid, 3, 20, 2.0);
  const LambdaEntry& e = b.at(3, 20);
  EXPECT_EQ(e.mode_decision_lambda, 8.0);
  EXPECT_DOUBLE_EQ(e.motion_lambda[0], std::sqrt(8.0));
  EXPECT_EQ(e.motion_lambda_q5[0], 91);
  EXPECT_EQ(e.motion_lambda[2], 8.0);
  EXPECT_EQ(e.motion_lambda_q5[2], 256);
}

// The limits for 4:2:0 at profile 77 and for 4:4:4 at profile 100 are the ones the I_PCM cap test
// below expects in the table.
TEST(Lambdas, MaximumLambdaByProfileAndChromaFormat) {
  struct Case {
    int profile, format;
    double expected;
  } cases[] = {
      {77, YUV420, 21290}, {100, YUV444, 10699}, {66, YUV400, 31536}, {110, YUV422, 15887}};
  for (const Case& c : cases) {
    LambdaBench b;
    b.inp->ProfileIDC = c.profile;
    b.vid->colour_format = c.format;
    double max_lambda = 0;
    compute_max_lambda(b.vid, &max_lambda);
    EXPECT_EQ(max_lambda, c.expected) << c.profile << " " << c.format;
  }
}

// Lambdas of the RD set-ups, read as the decision start reads them.
struct RdoLambdaBench : LambdaBench {
  // With Hadamard at both sub-sample levels no extra factor applies; the tests that change one of
  // the metrics expect a factor of 0.95.
  RdoLambdaBench() {
    inp->MEDistortionHPel = 2;  // Hadamard at half and quarter sample
    inp->MEDistortionQPel = 2;
    inp->ProfileIDC = 77;
  }
  double md(int j, int q) const { return at(j, q).mode_decision_lambda; }
  // Rounds to the nearest 1/32: 34.270 * 32 = 1096.6 gives 1097.
  int q5(int j, int q) const { return (int)(md(j, q) * 32 + 0.5); }
  // Sets the slice type in both the slice and vid so that the two agree, then fills the table.
  // Rows written by earlier calls on the same bench remain in it.
  void run(int slice_type, int nal_reference_idc = 0) {
    slice->slice_type = vid->slice_type = slice_type;
    slice->nal_reference_idc = nal_reference_idc;
    set_lambdas_for_rdo(slice.get());
  }
};

TEST(RdoLambdas, PSliceWithAndWithoutBFramesAndTheSkipFloor) {
  // 2^((28 - 12) / 3) is about 40.317; times the P factor 0.85 it gives the 34.270 checked below.
  const double base28 = std::pow(2.0, 16.0 / 3);
  RdoLambdaBench b;
  b.run(P_SLICE);
  EXPECT_NEAR(b.md(0, 28), 34.270, 5e-4);
  EXPECT_EQ(b.q5(0, 28), 1097);
  EXPECT_DOUBLE_EQ(b.at(0, 28).motion_lambda[2], std::sqrt(b.md(0, 28)));

  b.inp->MEDistortionQPel = 0;  // not Hadamard at both levels: 0.95
  b.run(P_SLICE);
  EXPECT_DOUBLE_EQ(b.md(0, 28), 0.95 * 0.85 * base28);
  b.inp->MEDistortionQPel = 2;

  // With B frames the P factor drops from 0.85 to 0.68, and a display_jump of 1 scales by 1 -
  // 0.05: 40.317 * 0.68 * 0.95 = 26.045.
  b.inp->NumberBFrames = 1;
  b.inp->display_jump = 1;
  b.run(P_SLICE);
  EXPECT_NEAR(b.md(0, 28), 26.045, 5e-4);

  // 0.05 x S above 0.5 halves P, I and SP lambdas, never more.
  b.inp->NumberBFrames = 0;
  // A jump of 10 reaches the 0.5 limit exactly, while 40 would subtract 2.0 and is held at 0.5, so
  // both must give the same lambda.
  for (int jump : {10, 40}) {
    b.inp->display_jump = jump;
    b.run(P_SLICE);
    EXPECT_DOUBLE_EQ(b.md(0, 28), 0.85 * base28 * 0.5) << jump;
    b.run(I_SLICE);
    EXPECT_DOUBLE_EQ(b.md(2, 28), 0.85 * base28 * 0.5) << jump;
    b.run(SP_SLICE);
    // At QP 28 the SP factor 16 / 12 = 1.33 lies below its lower limit, so 1.4 is used.
    EXPECT_DOUBLE_EQ(b.md(3, 28), 0.85 * base28 * 1.4 * 0.5) << jump;
  }
  // The SP factor t / 12 is a real division: QP 45 gives 33 / 12.
  b.inp->display_jump = 0;
  b.run(SI_SLICE);
  EXPECT_DOUBLE_EQ(b.md(4, 45), 0.85 * std::pow(2.0, 11.0) * (33.0 / 12));
}

TEST(RdoLambdas, IntraFactorOnlyAtTheCurrentQpWithRdoq) {
  const double base = std::pow(2.0, 16.0 / 3);
  RdoLambdaBench b;
  b.vid->qp = 28;
  b.run(I_SLICE);
  EXPECT_DOUBLE_EQ(b.md(2, 28), 0.85 * base);
  b.inp->UseRDOQuant = 1;
  b.run(I_SLICE);
  EXPECT_DOUBLE_EQ(b.md(2, 28), 0.57 * base);
  EXPECT_DOUBLE_EQ(b.md(2, 27), 0.85 * std::pow(2.0, 5.0));
  EXPECT_DOUBLE_EQ(b.md(2, 29), 0.85 * std::pow(2.0, 17.0 / 3));
}

TEST(RdoLambdas, ReferenceBSlicesFillRowFive) {
  const double base = std::pow(2.0, 16.0 / 3);
  RdoLambdaBench b;
  b.run(B_SLICE, 1);
  EXPECT_DOUBLE_EQ(b.md(5, 28), 0.85 * base);
  // Only the row of the current slice is filled, so the row of plain B slices still holds 0 at
  // this point.
  EXPECT_EQ(b.md(1, 28), 0.0);
  EXPECT_EQ(decision_lambda_row(b.slice.get()), 5);
  b.run(B_SLICE, 0);
  EXPECT_DOUBLE_EQ(b.md(1, 28), 0.85 * base);
  EXPECT_EQ(decision_lambda_row(B_SLICE, 0), 1);
  // Only B slices move to another row when they are references; an SP slice keeps its own.
  EXPECT_EQ(decision_lambda_row(SP_SLICE, 1), SP_SLICE);

  // Hierarchical layers: h = t / 6 (a real division) kept in 2..4, and the
  // reference factor of HierarchicalCoding 2 by the layer distance.
  GopPattern pattern{};
  // Three layers in all, so layer 1 is at distance 2 and layer 2 at distance 1. Each step of
  // distance takes 0.2 off the reference factor: 1 - 0.4 and 1 - 0.2.
  pattern.layer_count = 3;
  CodingOrderFrame frame{};
  frame.hierarchy_layer = 1;
  frame.pattern = &pattern;
  b.vid->coding_order_frame = &frame;
  b.inp->NumberBFrames = 3;
  b.inp->display_jump = 3;  // no scale on B rows
  b.inp->HierarchicalCoding = 2;
  b.run(B_SLICE, 1);
  EXPECT_DOUBLE_EQ(b.md(5, 28), 0.68 * base * (16.0 / 6) * (1 - 0.4));
  // Here t is 20 - 12 = 8, and 8 / 6 = 1.33 is raised to the lower limit 2.
  EXPECT_DOUBLE_EQ(b.md(5, 20), 0.68 * std::pow(2.0, 8.0 / 3) * 2.0 * (1 - 0.4));
  frame.hierarchy_layer = 2;
  b.run(B_SLICE, 1);
  // At QP 51 t is 39, and 39 / 6 = 6.5 is held at the upper limit 4.
  EXPECT_DOUBLE_EQ(b.md(5, 51), 0.68 * std::pow(2.0, 13.0) * 4.0 * (1 - 0.2));
  b.inp->HierarchicalCoding = 1;
  b.run(B_SLICE, 1);
  EXPECT_DOUBLE_EQ(b.md(5, 28), 0.68 * base * (16.0 / 6) * 0.8);
  b.run(B_SLICE, 0);
  // A B slice that is no reference gets the layer factor 16 / 6 but no reference factor.
  EXPECT_DOUBLE_EQ(b.md(1, 28), 0.68 * base * (16.0 / 6));
}

TEST(RdoLambdas, ExplicitWeightsFixedValuesAndTheIpcmCap) {
  RdoLambdaBench b;
  b.inp->UseExplicitLambdaParams = 1;
  b.inp->LambdaWeightPSlice = 0.5;
  b.inp->LambdaWeightRefBSlice = 2.0;
  b.inp->MEDistortionQPel = 1;  // SSE at quarter sample: 0.95, motion lambda = lambda x f
  b.inp->display_jump = 4;      // scale 0.8 on the mode lambdas of non-B rows only
  b.run(P_SLICE);
  // The scale is 1 - 0.05 * 4 = 0.8, so the mode lambda is 32 * 0.95 * 0.8 = 24.32, while the
  // motion lambda below leaves the scale out and stays at 30.4.
  EXPECT_DOUBLE_EQ(b.md(0, 30), 0.5 * 64 * 0.95 * 0.8);
  EXPECT_DOUBLE_EQ(b.at(0, 30).motion_lambda[2], 0.5 * 64 * 0.95);
  b.run(B_SLICE, 1);
  EXPECT_DOUBLE_EQ(b.md(5, 30), 2.0 * 64 * 0.95);

  b.inp->UseExplicitLambdaParams = 2;
  b.inp->FixedLambdaISlice = 1e6;
  b.run(I_SLICE);
  for (int q = 0; q <= 51; ++q) ASSERT_DOUBLE_EQ(b.md(2, q), 1e6 * 0.95) << q;
  b.inp->EnableIPCM = 1;
  b.run(I_SLICE);
  // The cap is applied before the metric factor, so the table holds 0.95 times the cap and not the
  // cap itself.
  for (int q = 0; q <= 51; ++q) ASSERT_EQ(b.md(2, q), 21290 * 0.95) << q;

  // The cap holds for the per-type set-ups too.
  b.inp->UseExplicitLambdaParams = 0;
  b.inp->MEDistortionQPel = 2;
  b.inp->display_jump = 0;
  b.inp->EnableIPCM = 0;
  b.run(SP_SLICE);
  // Establishes that the uncapped SP lambda is well above 10699; without this the cap check that
  // follows could pass with no cap at work.
  EXPECT_GT(b.md(3, 51), 20000.0);
  b.inp->ProfileIDC = 100;  // cap 10699 with 4:4:4 at High
  b.vid->colour_format = YUV444;
  b.inp->EnableIPCM = 1;
  b.run(SP_SLICE);
  EXPECT_EQ(b.md(3, 51), 10699.0);
  for (int q = 0; q <= 51; ++q) ASSERT_LE(b.md(3, q), 10699.0) << q;
}

TEST(BipredSearch, FlagsOnlyForBSlicesWithBipredictiveEstimation) {
  LambdaBench b;
  b.inp->BiPredSearch16x16 = 1, b.inp->BiPredSearch16x8 = 0;
  b.inp->BiPredSearch8x16 = 1, b.inp->BiPredSearch8x8 = 1;
  // A leftover value in an entry that no setting controls shows that the whole array is cleared,
  // not just the entries with a switch.
  b.vid->bipred_search_flags[7] = 5;
  b.vid->slice_type = B_SLICE;
  set_bipred_search_flags(b.vid);
  for (int k = 0; k < MAX_MB_MODES; ++k) EXPECT_EQ(b.vid->bipred_search_flags[k], 0) << k;
  b.inp->BiPredMotionEstimation = 1;
  set_bipred_search_flags(b.vid);
  // Entries 1 to 4 are the 16x16, 16x8, 8x16 and 8x8 switches in that order, and entry 0 stays 0;
  // only 16x8 was left off.
  const int expected[5] = {0, 1, 0, 1, 1};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(b.vid->bipred_search_flags[k], expected[k]) << k;
  // The flags were set by the previous call, so a P slice must clear them actively.
  b.vid->slice_type = P_SLICE;
  set_bipred_search_flags(b.vid);
  EXPECT_EQ(b.vid->bipred_search_flags[1], 0);
}

TEST(ViewSynthesisScale, BaseScaleOfTheFirstViewSideFactorAndGradient) {
  LambdaBench b;
  // The struct comes from calloc, so the pointer is given free as its deleter; the default delete
  // would not match the allocation.
  std::unique_ptr<InputParams, decltype(&free)> texture(
      (InputParams*)calloc(1, sizeof(InputParams)), &free);
  texture->texture_gradient_ratio = 0.5;
  AcquisitionElement near_e{}, far_e{}, focal{}, translation{};
  near_e.value[0] = 1.0;
  far_e.value[0] = 2.0;  // 1 / zn - 1 / zf = 0.5
  focal.value[0] = 100.0;
  translation.value[1] = -10.0;
  translation.value[2] = 30.0;
  AcquisitionInfo info{};
  info.depth_near_ae = &near_e;
  info.depth_far_ae = &far_e;
  info.focal_length_x_ae = &focal;
  info.translation_ae = &translation;
  VideoParams* v = b.vid;
  InputParams* inp = b.inp;
  Slice* s = b.slice.get();
  v->ThreeDV_acquisition_info = &info;
  v->partner_inp = texture.get();
  s->is_depth = 1;
  inp->ViewSynRDO = 1;
  inp->NumOfViews = 2;
  inp->view_ids[0] = 4, inp->view_ids[1] = 6;
  inp->view_syn_positions[0] = 0, inp->view_syn_positions[1] = 2;  // C, R
  inp->view_syn_position_count = 2;
  inp->view_syn_weight = 2.0;

  s->view_id = 4;
  set_view_synthesis_scale(s);
  // Half the camera distance 10, times the inverse depth range 1 / 1 - 1 / 2 = 0.5, times the
  // focal length 100, over 255: about 0.98.
  const double base2 = 0.5 * 10.0 * 0.5 * 100.0 / 255;
  EXPECT_DOUBLE_EQ(inp->vsd_base_scale, base2);
  EXPECT_EQ(inp->vsd_side_factor, 1.0);
  EXPECT_DOUBLE_EQ(inp->vsd_scale, base2 * 2.0 * 0.5);  // no partner picture: gradient ratio

  // A later view keeps the base scale and has its own side.
  StorablePicture partner{};
  v->partner_picture = &partner;
  s->view_id = 6;
  // Changing the translation must have no effect now, since the base scale is recomputed only
  // while the first view, id 4, is coded.
  translation.value[1] = 99.0;
  set_view_synthesis_scale(s);
  EXPECT_DOUBLE_EQ(inp->vsd_base_scale, base2);
  // The second view lies on the right side and brings the side factor sqrt(0.5). With a partner
  // picture present the gradient ratio 0.5 drops out, leaving only the weight 2.0.
  EXPECT_DOUBLE_EQ(inp->vsd_scale, std::sqrt(0.5) * base2 * 2.0);

  inp->NumOfViews = 3;
  inp->view_ids[2] = 8;
  s->view_id = 4;
  translation.value[1] = -10.0;
  set_view_synthesis_scale(s);
  // With three views the distance is taken between the outer translations -10 and 30, which is 40,
  // and the result is halved once more, hence 0.25 in place of 0.5.
  EXPECT_DOUBLE_EQ(inp->vsd_base_scale, 0.5 * 40.0 * 0.25 * 100.0 / 255);

  inp->NumOfViews = 4;  // other view counts keep the value
  near_e.value[0] = 5.0;
  set_view_synthesis_scale(s);
  EXPECT_DOUBLE_EQ(inp->vsd_base_scale, 0.5 * 40.0 * 0.25 * 100.0 / 255);

  inp->ViewSynRDO = 0;
  // An impossible scale as a marker: with ViewSynRDO off the call must leave it untouched.
  inp->vsd_scale = -1;
  set_view_synthesis_scale(s);
  EXPECT_EQ(inp->vsd_scale, -1);
}

// ---------------------------------------------------------------------------
// Luminance-compensation trial
// ---------------------------------------------------------------------------

distblk dummy_cost(StorablePicture*, BlockSearchContext*, distblk, int, int) { return 0; }
// The bodies do not matter here. The tests only compare addresses, to see that the functions are
// swapped out for the trial and put back afterwards.
distblk dummy_integer(Macroblock*, const Mv*, BlockSearchContext*, distblk, int) { return 0; }
distblk dummy_subpel(Macroblock*, const Mv*, BlockSearchContext*, distblk, const int*) { return 0; }

TEST(AlcSearch, SettingsAreReplacedAndPutBack) {
  LambdaBench b;
  Macroblock mb{};
  mb.p_Vid = b.vid;
  mb.p_Inp = b.inp;
  mb.cur_slice = b.slice.get();
  mb.integer_search = dummy_integer;
  mb.subpel_search = dummy_subpel;
  for (SingleRefCostFn& f : b.vid->single_ref_cost) f = dummy_cost;
  const int window[4] = {-64, 64, -32, 32};
  memcpy(b.vid->me_search_window, window, sizeof window);
  // Mode 3 is the one in which the slice's EPZS state is exchanged as well; the next test covers a
  // mode where it is not.
  b.inp->SearchMode = 3;
  b.inp->DisableIntraInInter = 0;
  b.inp->AlcSearchRangeX = 8;
  b.inp->AlcSearchRangeY = 4;
  EpzsState normal{}, alc{};
  b.slice->epzs_state = &normal;
  b.slice->alc_epzs_state = &alc;

  setup_alc_search(&mb);
  EXPECT_EQ(b.inp->DisableIntraInInter, 1);
  for (SingleRefCostFn f : b.vid->single_ref_cost) EXPECT_EQ(f, me_dc_removed_sad);
  // The trial window is plus and minus the two search ranges, 8 across and 4 down, in the order
  // left, right, up, down.
  const int alc_window[4] = {-8, 8, -4, 4};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(b.vid->me_search_window[k], alc_window[k]);
  EXPECT_EQ(b.inp->SearchMode, -1);
  EXPECT_EQ(mb.integer_search, search_full_integer);
  EXPECT_EQ(mb.subpel_search, refine_subpel_spiral);
  EXPECT_EQ(b.slice->epzs_state, &alc);

  // Undoes setup_alc_search. The two calls work as a pair: inp and vid are changed in place, so
  // the saved values must come back before anything else reads them.
  restore_alc_search(&mb);
  EXPECT_EQ(b.inp->DisableIntraInInter, 0);
  for (SingleRefCostFn f : b.vid->single_ref_cost) EXPECT_EQ(f, dummy_cost);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(b.vid->me_search_window[k], window[k]);
  EXPECT_EQ(b.inp->SearchMode, 3);
  EXPECT_EQ(mb.integer_search, dummy_integer);
  EXPECT_EQ(mb.subpel_search, dummy_subpel);
  EXPECT_EQ(b.slice->epzs_state, &normal);
}

TEST(AlcSearch, EpzsStateStaysWithOtherSearchModes) {
  LambdaBench b;
  Macroblock mb{};
  mb.p_Vid = b.vid;
  mb.p_Inp = b.inp;
  mb.cur_slice = b.slice.get();
  // Any mode other than 3 would do. The state pointer must stay the same through both calls, and
  // the mode itself must still come back.
  b.inp->SearchMode = 1;
  EpzsState normal{}, alc{};
  b.slice->epzs_state = &normal;
  b.slice->alc_epzs_state = &alc;
  setup_alc_search(&mb);
  EXPECT_EQ(b.slice->epzs_state, &normal);
  restore_alc_search(&mb);
  EXPECT_EQ(b.slice->epzs_state, &normal);
  EXPECT_EQ(b.inp->SearchMode, 1);
}

// Sets one value in each kind of saved state, saves, overwrites them all as a trial would, and
// restores. A value missed by either call keeps its overwritten content and fails its check.
TEST(AlcDecision, SavedStateComesBackAfterAWorseTrial) {
  LambdaBench b;
  Slice* s = b.slice.get();
  RdoWorkspace rdo{};
  s->p_RDO = &rdo;
  get_mem5Dmv(&s->all_mv, 2, 1, NUM_ME_BLOCK_TYPES, 4, 4);
  get_mem5Dmv(&s->alc_mv_backup, 2, 1, NUM_ME_BLOCK_TYPES, 4, 4);
  // The size in bytes of the whole array: 2 lists, 1 reference, all block types and 16 vectors for
  // each. It must match the dimensions allocated above, since it gives the extent of the backup.
  s->alc_mv_backup_size = (int32_t)(2 * NUM_ME_BLOCK_TYPES * 16 * sizeof(Mv));
  Best8x8Record tr4x4{}, tr_8x8{};
  rdo.tr4x4 = &tr4x4;
  rdo.tr_8x8 = &tr_8x8;
  get_mem4Dmv(&rdo.b8_mv_links, 2, 2, 4, 4);
  get_mem4Dmv(&rdo.b8_mv_copy, 2, 2, 4, 4);
  // 2 * 2 * 4 * 4 = 64 vectors of 4 bytes.
  rdo.b8_mv_bytes = 256;
  Macroblock mb{};
  mb.cur_slice = s;

  // The entries lie away from the start of their arrays, so saving only the first block or list
  // would be noticed.
  s->all_mv[1][0][3][2][1] = Mv{7, -3};
  rdo.b8_mv_links[1][1][3][2] = Mv{5, 5};
  mb.coded_intra4x4_modes[4] = 6;
  mb.coded_intra8x8_modes[1] = 3;
  mb.luma_transform_size_8x8_flag = 1;
  mb.p8x8_tried_t4 = 1;
  tr_8x8.part[2] = BlockPartInfo{5, 1, {0, 2}, 1};
  tr4x4.part[0] = BlockPartInfo{4, 0, {1, -1}, 0};
  mb.decision_state[1] = 0x1234;
  save_alc_decision(&mb);

  s->all_mv[1][0][3][2][1] = Mv{0, 0};
  rdo.b8_mv_links[1][1][3][2] = Mv{0, 0};
  mb.coded_intra4x4_modes[4] = 2;
  mb.coded_intra8x8_modes[1] = 2;
  mb.luma_transform_size_8x8_flag = 0;
  mb.p8x8_tried_t4 = 0;
  tr_8x8.part[2] = BlockPartInfo{};
  tr4x4.part[0] = BlockPartInfo{};
  mb.decision_state[1] = 0;
  restore_alc_decision(&mb);

  EXPECT_EQ(s->all_mv[1][0][3][2][1].mv_x, 7);
  EXPECT_EQ(s->all_mv[1][0][3][2][1].mv_y, -3);
  EXPECT_EQ(rdo.b8_mv_links[1][1][3][2].mv_x, 5);
  EXPECT_EQ(mb.coded_intra4x4_modes[4], 6);
  EXPECT_EQ(mb.coded_intra8x8_modes[1], 3);
  EXPECT_EQ(mb.luma_transform_size_8x8_flag, 1);
  EXPECT_EQ(mb.p8x8_tried_t4, 1);
  EXPECT_EQ(tr_8x8.part[2].mode, 5);
  EXPECT_EQ(tr_8x8.part[2].ref[1], 2);
  EXPECT_EQ(tr4x4.part[0].mode, 4);
  EXPECT_EQ(tr4x4.part[0].ref[0], 1);
  EXPECT_EQ(mb.decision_state[1], 0x1234u);
  // Only the arrays are freed; the workspace and the two block records live on the stack.
  free_mem5Dmv(s->all_mv);
  free_mem5Dmv(s->alc_mv_backup);
  free_mem4Dmv(rdo.b8_mv_links);
  free_mem4Dmv(rdo.b8_mv_copy);
}

// ---------------------------------------------------------------------------
// Whole pictures
// ---------------------------------------------------------------------------

// Luma of frame f at (x, y) (zero everywhere with a flat source); chroma
// 128 + f.
bool flat_source = false;
// The cast wraps modulo 256, and the gradient makes neighbouring samples and successive frames
// differ, so misplaced rows or columns show up in the comparison. Frame 1 at (2, 3) is 40 + 6 + 15
// + 1 = 62.
imgpel source_sample(int f, int x, int y) {
  return flat_source ? 0 : (imgpel)(f * 40 + 3 * x + 5 * y + 1);
}

// What a coded slice left for the picture writer.
struct CodedUnit {
  // Holds copies and no pointers, because the slices and their units are released right after the
  // picture is recorded.
  int view_id;
  int slice_nr;
  int start_mb;
  int num_mb;
  int rbsp_bytes;  // partition 0 before emulation prevention
  int type, ref_idc, start_code;
  unsigned non_idr_flag, priority_id, anchor_pic_flag, inter_view_flag, view;
  int reserved_one_bit;
  std::vector<byte> payload;
};
// The picture coder is called through a plain function pointer and cannot carry a fixture, so it
// reports through these globals. SetUp resets them before each test.
std::vector<CodedUnit> coded_units;
bool reconstruction_is_source = true;
std::vector<byte> mb_field_flags;

// Must run after the picture is coded and before its slices are released, as it reads their units
// and bitstreams. Only partition 0 is recorded.
void record_picture(VideoParams* v, const Picture* picture) {
  for (int i = 0; i < picture->slice_count; ++i) {
    const Slice* s = picture->slices[i];
    const NalUnit* n = s->partArr[0].nal_unit;
    // A slice that produced no unit is left out, so coded_units may hold fewer entries than the
    // picture has slices.
    if (!n) continue;
    CodedUnit u{};
    u.view_id = v->view_id;
    u.slice_nr = s->slice_nr;
    u.start_mb = s->start_mb_nr;
    u.num_mb = s->num_mb;
    u.rbsp_bytes = s->partArr[0].bitstream->byte_pos;
    u.type = n->nal_unit_type;
    u.ref_idc = n->nal_reference_idc;
    u.start_code = n->startcodeprefix_len;
    u.non_idr_flag = n->non_idr_flag;
    u.priority_id = n->priority_id;
    u.anchor_pic_flag = n->anchor_pic_flag;
    u.inter_view_flag = n->inter_view_flag;
    u.view = n->view_id;
    u.reserved_one_bit = n->reserved_one_bit;
    u.payload.assign(n->buf, n->buf + n->len);
    coded_units.push_back(u);
  }
  const StorablePicture* recon = v->enc_frame_picture[0];
  if (!recon) return;
  // P pictures are skipped copies of their reference (the stand-in decision).
  if (v->slice_type != P_SLICE)
    for (int y = 0; y < v->height; ++y)
      for (int x = 0; x < v->width; ++x)
        if (recon->imgY[y][x] != v->coding_source.frame_planes[0][y][x])
          reconstruction_is_source = false;
  // The field flags are meaningful for MBAFF pictures only; for others the vector keeps its
  // earlier content.
  if (v->mb_aff_frame_flag)
    mb_field_flags.assign(recon->mb_field, recon->mb_field + v->FrameSizeInMbs);
}

// The picture coder of the loop, up to the picture decision: what the slices
// made is recorded before the slices are released and the picture stored.
// The picture coder's start: the frame set up, read and preprocessed; false
// past the last frame.
bool read_frame(VideoParams* v, InputParams* inp) {
  // Clears the candidates of the previous picture, so that record_picture's null test refers to
  // this picture.
  for (int k = 0; k < MAX_RD_PASSES; ++k) v->enc_frame_picture[k] = nullptr;
  for (int k = 0; k < 3; ++k) v->source_plane[k] = v->coding_source.frame_planes[k];
  v->current_source_plane = v->source_plane[0];
  setup_frame_coding(v, inp);
  // The frame set-up has to come before the read. False here means there is no further frame and
  // makes both picture coders return 0.
  if (!read_input_frame(v)) return false;
  standin_preprocess_input_frame(v, inp);
  return true;
}

// Takes the place of encode_frame in the main loop: 1 for a coded picture, 0 when no frame was
// left. Recording sits between coding and release because the release destroys what is recorded.
int record_frame(VideoParams* v, InputParams* inp) {
  if (!read_frame(v, inp)) return 0;
  decide_and_code_picture(v);
  record_picture(v, v->chosen_frame_picture);
  release_coded_picture_slices(v);
  commit_coded_picture(v->p_Dpb);
  return 1;
}

// Exp-Golomb reading of the RBSP of a payload.
zartest::BitReader rbsp(const std::vector<byte>& payload) {
  // The inserted bytes must go first, otherwise the bit positions would shift after the first of
  // them.
  return zartest::BitReader(zartest::remove_emulation_prevention(payload));
}

// A payload holds no start code prefix (00 00 00, 00 00 01, 00 00 02) and
// each 00 00 03 is an emulation prevention byte before 00..03.
bool emulation_free(const std::vector<byte>& p) {
  // Looks at each byte that follows two zeros. 00 00 01 fails, 00 00 03 01 passes, and 00 00 03 04
  // fails because no byte was needed there. A 03 at the very end of the payload is accepted.
  for (size_t i = 2; i < p.size(); ++i) {
    if (p[i - 2] != 0 || p[i - 1] != 0) continue;
    if (p[i] <= 2) return false;
    if (p[i] == 3 && i + 1 < p.size() && p[i + 1] > 3) return false;
  }
  return true;
}

// The test's decision codes I macroblocks as I_PCM and P ones as skips.
class SliceLoopTest : public zartest::EncoderTest {
 protected:
  // The base set-up has to run before the configuration is written. Tests then change tex_ as they
  // need and call run, which reads the settings.
  void SetUp() override {
    inter_mb_decision_test_seam = zartest::decide_skip_mb;
    coded_units.clear();
    mb_field_flags.clear();
    reconstruction_is_source = true;
    flat_source = false;
    EncoderTest::SetUp();
    zartest::small_config(tex_, dir_, 176, 144);
    tex_->FramesToBeEncoded = 1;
    tex_->Verbose = 0;
    use_size(176, 144);
  }
  // The hook and the seam are globals, so they are put back here for tests that use other
  // fixtures, even if a test stopped early.
  void TearDown() override {
    encode_frame_hook = encode_frame;
    inter_mb_decision_test_seam = nullptr;
    EncoderTest::TearDown();
  }
  void use_size(int width, int height) {
    width_ = width, height_ = height;
    zartest::set_picture_size(tex_, width, height);
  }
  // View 0 keeps the id it was configured with; the others get their index as id.
  void use_views(int views) {
    tex_->NumOfViews = views;
    for (int v = 1; v < views; ++v) tex_->view_ids[v] = v;
  }
  // Writes the source file and codes it through the main loop.
  void run() {
    // If the source cannot be written, run returns at once, coded_units stays empty and the size
    // checks of the test fail.
    const std::string input = path("in.yuv");
    ASSERT_NO_FATAL_FAILURE(
        zartest::write_yuv420(input, tex_->FramesToBeEncoded, width_, height_, source_sample));
    code(input, record_frame);
  }
  // Codes the file through the main loop with the picture coder `coder`.
  void code(const std::string& input, int (*coder)(VideoParams*, InputParams*)) {
    // All views read the same file, so differences between their slices come from the view
    // handling and not from the content.
    for (int v = 0; v < tex_->NumOfViews; ++v) zartest::use_input_file(tex_, v, input);
    ::testing::internal::CaptureStdout();
    zartest::set_up_components();
    // The hook is in place only while the loop runs. Standard output is captured meanwhile to keep
    // the encoder's messages out of the test log.
    encode_frame_hook = coder;
    run_encoding_loop(p_Enc->p_Vid, tex_, nullptr, nullptr);
    encode_frame_hook = encode_frame;
    ::testing::internal::GetCapturedStdout();
  }
  // The slices of one picture (view id) in coding order.
  std::vector<CodedUnit> units_of_view(int view_id) const {
    std::vector<CodedUnit> out;
    for (const CodedUnit& u : coded_units)
      if (u.view_id == view_id) out.push_back(u);
    return out;
  }
  // The slices cover the picture without gap or overlap.
  void expect_contiguous(const std::vector<CodedUnit>& units, int mbs) {
    // Each slice must begin where the one before ended: a slice at 0 with 10 macroblocks requires
    // the next to start at 10, and the last must end at mbs.
    int next = 0;
    for (const CodedUnit& u : units) {
      EXPECT_EQ(u.start_mb, next);
      EXPECT_GT(u.num_mb, 0);
      // The header counts pairs with MBAFF, so a slice starting at macroblock 2 carries 1;
      // otherwise it carries the macroblock address itself.
      EXPECT_EQ(rbsp(u.payload).ue(), (unsigned)(u.start_mb >> (mb_aff_ ? 1 : 0)))
          << "first_mb_in_slice of slice " << u.slice_nr;
      next = u.start_mb + u.num_mb;
    }
    EXPECT_EQ(next, mbs);
  }

  int width_ = 0, height_ = 0;
  bool mb_aff_ = false;
};

TEST_F(SliceLoopTest, OneSlicePerPictureInTheBaseView) {
  tex_->FramesToBeEncoded = 2;
  run();
  ASSERT_EQ(coded_units.size(), 2u);
  const CodedUnit& idr = coded_units[0];
  EXPECT_EQ(idr.type, 5);
  EXPECT_EQ(idr.ref_idc, 3);
  EXPECT_EQ(idr.start_code, 4);
  // 176 x 144 is 11 x 9 = 99 macroblocks.
  EXPECT_EQ(idr.num_mb, 99);
  EXPECT_EQ(idr.reserved_one_bit, 0);  // no header extension with one view
  zartest::BitReader r = rbsp(idr.payload);
  EXPECT_EQ(r.ue(), 0u);  // first_mb_in_slice
  EXPECT_EQ(r.ue(), 7u);  // slice_type I (+5)
  const CodedUnit& p = coded_units[1];
  EXPECT_EQ(p.type, 1);
  EXPECT_EQ(p.ref_idc, 2);
  EXPECT_EQ(p.start_code, 4);
  zartest::BitReader rp = rbsp(p.payload);
  EXPECT_EQ(rp.ue(), 0u);
  EXPECT_EQ(rp.ue(), 5u);  // slice_type P (+5)
  EXPECT_LT(p.rbsp_bytes, 16);  // every P macroblock is skipped
  // Every I macroblock is I_PCM: 384 sample bytes each, and the reconstruction is the source.
  EXPECT_GT(idr.rbsp_bytes, 99 * 384);
  EXPECT_LT(idr.rbsp_bytes, 99 * 386 + 64);
  EXPECT_TRUE(reconstruction_is_source);
}

TEST_F(SliceLoopTest, PayloadsCarryEmulationPrevention) {
  flat_source = true;  // zero luma samples in every PCM macroblock
  run();
  ASSERT_EQ(coded_units.size(), 1u);
  const CodedUnit& u = coded_units[0];
  EXPECT_TRUE(emulation_free(u.payload));
  // The zero samples force extra bytes into the payload, so it must be longer than the RBSP; the
  // next check removes them and must arrive at the RBSP length again.
  EXPECT_GT((int)u.payload.size(), u.rbsp_bytes);
  EXPECT_EQ(rbsp(u.payload).bytes().size(), (size_t)u.rbsp_bytes);
}

TEST_F(SliceLoopTest, SliceMode1EndsEverySliceArgumentMacroblocks) {
  tex_->SliceMode = 1;
  tex_->SliceArgument = 10;
  run();
  const std::vector<CodedUnit> units = units_of_view(0);
  // 99 macroblocks in slices of 10 give nine full slices and a last one of 9.
  ASSERT_EQ(units.size(), 10u);
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(units[i].num_mb, i + 1 < units.size() ? 10 : 9) << i;
    EXPECT_EQ(units[i].type, 5);
    EXPECT_EQ(units[i].start_code, i == 0 ? 4 : 3) << i;
    EXPECT_EQ(units[i].slice_nr, (int)i);
  }
  expect_contiguous(units, 99);
}

TEST_F(SliceLoopTest, SliceMode2EndsBeforeTheMacroblockThatOverflows) {
  tex_->SliceMode = 2;
  tex_->SliceArgument = 1000;  // two I_PCM macroblocks of 385 bytes fit, three do not
  run();
  const std::vector<CodedUnit> units = units_of_view(0);
  // Two macroblocks take 770 bytes and a third would make 1155, so 99 macroblocks fill 49 slices
  // of two and one slice of a single macroblock.
  ASSERT_EQ(units.size(), 50u);
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_LE(units[i].rbsp_bytes, 1000) << i;
    EXPECT_EQ(units[i].num_mb, i + 1 < units.size() ? 2 : 1) << i;
  }
  expect_contiguous(units, 99);
  EXPECT_TRUE(reconstruction_is_source);
}

// The limit of 100 bytes is below one macroblock of 385. Since a slice cannot be empty, each one
// keeps its first macroblock and goes over the limit.
TEST_F(SliceLoopTest, SliceMode2KeepsAFirstMacroblockThatDoesNotFit) {
  tex_->SliceMode = 2;
  tex_->SliceArgument = 100;
  run();
  const std::vector<CodedUnit> units = units_of_view(0);
  ASSERT_EQ(units.size(), 99u);
  for (const CodedUnit& u : units) EXPECT_EQ(u.num_mb, 1);
  expect_contiguous(units, 99);
}

TEST_F(SliceLoopTest, SecondViewSlicesCarryTheMultiviewHeader) {
  use_views(2);
  tex_->FramesToBeEncoded = 2;
  run();
  // The views alternate within each frame: base and second view of frame 0, then base and second
  // view of frame 1.
  ASSERT_EQ(coded_units.size(), 4u);
  const CodedUnit& base = coded_units[0];
  EXPECT_EQ(base.view_id, 0);
  EXPECT_EQ(base.type, 5);
  EXPECT_EQ(base.ref_idc, 3);
  const CodedUnit& second = coded_units[1];
  EXPECT_EQ(second.view_id, 1);
  EXPECT_EQ(second.type, 20);
  EXPECT_EQ(second.ref_idc, 2);
  EXPECT_EQ(second.non_idr_flag, 0u);
  EXPECT_EQ(second.priority_id, 1u);
  EXPECT_EQ(second.anchor_pic_flag, 1u);
  EXPECT_EQ(second.view, 1u);
  EXPECT_EQ(second.reserved_one_bit, 1);
  EXPECT_EQ(coded_units[2].type, 1);
  // The base view unit carries no extension, so the field stays at 0.
  EXPECT_EQ(coded_units[2].priority_id, 0u);
  EXPECT_EQ(coded_units[3].type, 20);
  EXPECT_EQ(coded_units[3].non_idr_flag, 1u);
  EXPECT_EQ(coded_units[3].anchor_pic_flag, 0u);
}

class MbaffSliceLoopTest : public SliceLoopTest {
 protected:
  // 64 x 64 gives 16 macroblocks, or 8 pairs. mb_aff_ makes expect_contiguous halve the macroblock
  // address; each test chooses MbInterlace itself.
  void SetUp() override {
    SliceLoopTest::SetUp();
    use_size(64, 64);
    mb_aff_ = true;
  }
};

TEST_F(MbaffSliceLoopTest, EqualCostsCodeFieldPairs) {
  tex_->MbInterlace = 2;
  run();
  ASSERT_EQ(coded_units.size(), 1u);
  EXPECT_EQ(coded_units[0].num_mb, 16);
  ASSERT_EQ(mb_field_flags.size(), 16u);
  // I_PCM costs the same in both trials, so the tie decides, and it goes to the field pair.
  for (byte f : mb_field_flags) EXPECT_EQ(f, 1);
  EXPECT_TRUE(reconstruction_is_source);  // field pairs interleaved back into frame rows
  // The field trial doubles the reference count in the shared parameters; after the run it must be
  // back at 2.
  EXPECT_EQ(tex_->NumberReferenceFrames, 2);
}

TEST_F(MbaffSliceLoopTest, FramePairsOnlyWithMbInterlace3) {
  tex_->MbInterlace = 3;
  run();
  ASSERT_EQ(mb_field_flags.size(), 16u);
  for (byte f : mb_field_flags) EXPECT_EQ(f, 0);
  EXPECT_TRUE(reconstruction_is_source);
}

TEST_F(MbaffSliceLoopTest, SizeLimitedSlicesKeepPairsWhole) {
  // A pair takes 2 * 385 = 770 bytes and two would take 1540, so the 8 pairs give 8 slices. When
  // the limit is passed, the whole pair moves to the next slice.
  tex_->MbInterlace = 1;
  tex_->SliceMode = 2;
  tex_->SliceArgument = 1000;  // one pair of 770 bytes fits, two do not
  run();
  const std::vector<CodedUnit> units = units_of_view(0);
  ASSERT_EQ(units.size(), 8u);
  for (const CodedUnit& u : units) {
    EXPECT_EQ(u.num_mb, 2);
    EXPECT_LE(u.rbsp_bytes, 1000);
  }
  expect_contiguous(units, 16);
  EXPECT_TRUE(reconstruction_is_source);
}

TEST_F(MbaffSliceLoopTest, APairThatFitsNoSliceEndsTheRun) {
  tex_->MbInterlace = 1;
  tex_->SliceMode = 2;
  tex_->SliceArgument = 500;
  // At 500 bytes even the first pair of 770 does not fit, and unlike a single macroblock it ends
  // the encoder. EXPECT_EXIT runs this in a child process; the exit status keeps only the low 8
  // bits of 300, which is 44.
  EXPECT_EXIT(run(), ExitedWithCode(300 & 255),
              "Error encoding first MB with specified parameter, bits of current MB may be too "
              "big");
}

// The field trial of a pair sees list 0 doubled and the reference count
// doubled; both come back after the pair.
struct TrialRecord {
  int field;
  int list0;
  int reference_frames;
};
std::vector<TrialRecord> trial_records;

// Notes the settings before it decides, so the record shows what the trial was given. The decision
// itself is the same I_PCM one as in the other tests.
void recording_decision(Macroblock* mb) {
  trial_records.push_back(
      {mb->is_field_mb, mb->cur_slice->num_ref_idx_active[0], mb->p_Inp->NumberReferenceFrames});
  zartest::decide_pcm_mb(mb);
}

// Carries out by hand the steps that lead up to the first pair and then codes only that pair, so
// that the slice can be inspected directly before and after the call.
int code_one_pair(VideoParams* v, InputParams* inp) {
  if (!read_frame(v, inp)) return 0;
  v->coding_picture = v->coding_order_frame->frame_pic;
  v->structure = 0;
  v->PicSizeInMbs = v->FrameSizeInMbs;
  prepare_frame_picture(v, &v->enc_frame_picture[0]);
  Picture* picture = v->frame_pic[0];
  v->currentPicture = picture;
  picture->slice_count = 0;
  picture->idr_flag = 1;
  // The slice groups have to be mapped before their first macroblocks can be looked up, and both
  // must be done before the slice is set up.
  init_slice_group_maps(v, v->active_pps, v->active_sps);
  find_first_mb_of_slice_groups(v);

  init_slice(v, &v->currentSlice, 0);
  Slice* s = v->currentSlice;
  begin_slice(s, &v->recon_picture->stats);
  // Set once the slice has been begun, so that the pair is coded with exactly these values. Three
  // entries in list 0 make the doubling to 6 easy to tell apart.
  s->choose_mb_mode = recording_decision;
  s->num_ref_idx_active[0] = 3;
  Macroblock* mb = nullptr;
  int end_of_slice = 0;
  // Both macroblocks of the pair count as coded, and the two checks that follow make sure the
  // doubled values were taken back.
  EXPECT_EQ(code_mbaff_pair(s, &mb, 0, &end_of_slice), 2);
  EXPECT_EQ(s->num_ref_idx_active[0], 3);
  EXPECT_EQ(inp->NumberReferenceFrames, 2);
  release_coded_picture_slices(v);
  commit_coded_picture(v->p_Dpb);
  return 1;
}

TEST_F(MbaffSliceLoopTest, FieldTrialDoublesListZeroAndRestoresIt) {
  trial_records.clear();
  tex_->MbInterlace = 2;
  const std::string input = path("in.yuv");
  FILE* f = fopen(input.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // One 4:2:0 frame of 64 x 64 is 6144 bytes. The content does not matter here, only that the read
  // succeeds.
  for (int k = 0; k < 64 * 64 * 3 / 2; ++k) fputc(k & 0xFF, f);
  fclose(f);
  code(input, code_one_pair);

  // Two trials of two macroblocks each: records 0 and 1 come from the frame pair, records 2 and 3
  // from the field pair, where 3 entries become 6 and 2 reference frames become 4.
  ASSERT_EQ(trial_records.size(), 4u);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(trial_records[k].field, 0);
    EXPECT_EQ(trial_records[k].list0, 3);
    EXPECT_EQ(trial_records[k].reference_frames, 2);
    EXPECT_EQ(trial_records[2 + k].field, 1);
    EXPECT_EQ(trial_records[2 + k].list0, 6);
    EXPECT_EQ(trial_records[2 + k].reference_frames, 4);
  }
}

}  // namespace
