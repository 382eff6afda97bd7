// Rate control: the start QP, GOP budgets, quantiser steps, the B-picture
// QP rules, the rate window, the channel-rate change and the degenerate
// inputs that must give defined values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "global.h"
#include "rc_generic.h"
#include "rc_quadratic.h"

namespace {

// One QCIF component at 30 frames per second with rate control set up.
struct RcBench {
  InputParams* inp;
  VideoParams* vid;
  CodingOrderFrame cof{};
  SeqParamSet sps{};
  bool started = false;

  RcBench() {
    inp = (InputParams*)calloc(1, sizeof(InputParams));
    vid = (VideoParams*)calloc(1, sizeof(VideoParams));
    vid->p_Inp = inp;
    inp->RateControlEnable = 1;
    inp->Bitrate = 64000;
    inp->BasicUnit = 99;
    inp->QPISlice = 24;
    inp->RCMaxQPChange = 4;
    inp->FramesToBeEncoded = 25;
    inp->RCISliceBitRatio = 1;
    inp->RCBSliceBitRatio0 = 0.5;
    inp->RCBoverPRatio = 0.45;
    inp->RCIoverPRatio = 3.8;
    size(176, 144);
    vid->frame_rate = 30;
    vid->rc_min_qp = 0;
    vid->rc_max_qp = 51;
    vid->coding_order_frame = &cof;
    sps.frame_mbs_only_flag = 1;
    vid->active_sps = &sps;
    vid->slice_type = I_SLICE;
  }
  ~RcBench() {
    if (started) free_rate_control(vid, inp);
    free(vid);
    free(inp);
  }
  RcBench(const RcBench&) = delete;
  RcBench& operator=(const RcBench&) = delete;

  void size(int width, int height) {
    vid->width = width, vid->height = height;
    vid->luma_size = width * height;
    vid->PicWidthInMbs = width / 16;
    vid->FrameSizeInMbs = width * height / 256;
  }
  void start() {
    alloc_rate_control(vid, inp);
    init_rc_sequence(vid, inp);
    started = true;
  }
  QuadraticRateControl* quad() { return vid->p_rc_quad; }
  GenericRateControl* gen() { return vid->p_rc_gen; }
  // The GOP set-up of an I picture at frame k.
  void gop_at(int k, bool idr) {
    vid->frame_counter = k;
    vid->slice_type = I_SLICE;
    cof.idr_flag = idr ? 1 : 0;
    init_rc_gop(vid, inp);
  }
  // The set-up of a P frame picture.
  void p_picture_setup() {
    vid->slice_type = P_SLICE;
    vid->frame_counter = 1;
    vid->basic_unit_size = inp->BasicUnit;
    quadratic_init_picture(vid, inp, quad(), gen(), 1, 0, 1, 1.0f);
  }
};

TEST(RateControlSequence, StartQpAndBasicUnits) {
  struct Case {
    int bitrate, width, height, initial_qp, basic_unit, mode;
    int qp, units, qp_step;
    RcComputeQpFn qp_function;
  };
  const Case cases[] = {
      // 64 kbit/s QCIF at 30 Hz: 0.084 bits per pixel.
      {64000, 176, 144, 0, 99, 0, 35, 1, 2, compute_qp_mode0},
      {64000, 176, 144, 0, 11, 0, 35, 9, 1, compute_qp_mode0},
      {64000, 176, 144, 0, 33, 1, 35, 3, 2, compute_qp_mode1},
      {300000, 176, 144, 0, 99, 2, 20, 1, 2, compute_qp_mode2},
      {1000000, 352, 288, 0, 396, 3, 25, 1, 2, compute_qp_mode3},
      {20000000, 640, 480, 0, 1200, 0, 20, 1, 2, compute_qp_mode0},
      {20000000, 640, 480, 0, 40, 0, 20, 30, 1, compute_qp_mode0},
      {64000, 176, 144, 30, 99, 0, 30, 1, 2, compute_qp_mode0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bitrate) + " bit/s at width " + std::to_string(c.width) +
                 ", BasicUnit " + std::to_string(c.basic_unit));
    RcBench b;
    b.size(c.width, c.height);
    b.inp->Bitrate = c.bitrate;
    b.inp->InitialQP = c.initial_qp;
    b.inp->BasicUnit = c.basic_unit;
    b.inp->RCUpdateMode = c.mode;
    b.start();
    EXPECT_EQ(b.inp->InitialQP, c.qp);
    EXPECT_EQ(b.quad()->basic_units_per_frame, c.units);
    EXPECT_EQ(b.quad()->bu_qp_step, c.qp_step);
    EXPECT_EQ(b.vid->rc_compute_qp, c.qp_function);
    b.gop_at(0, true);
    EXPECT_EQ(b.quad()->gop_initial_qp, c.qp);
    EXPECT_EQ(b.quad()->last_qp, c.qp - 1);
  }
}

TEST(RateControlSequence, QuantiserSteps) {
  EXPECT_DOUBLE_EQ(qp_to_qstep(0), 0.625);
  EXPECT_DOUBLE_EQ(qp_to_qstep(24), 10.0);
  EXPECT_DOUBLE_EQ(qp_to_qstep(51), 224.0);
  struct Case {
    double step;
    int offset, qp;
  };
  const Case cases[] = {{10.0, 0, 24},     {0.5, 0, 0},       {500.0, 0, 51},
                        {224.0, 0, 51},    {0.65, 0, 0},      {0.66, 0, 1},
                        {500.0, 12, 58},   {NAN, 0, 51},      {NAN, 12, 63},
                        {INFINITY, 0, 51}, {-INFINITY, 6, 57}};
  for (const Case& c : cases)
    EXPECT_EQ(qstep_to_qp(c.step, c.offset), c.qp) << c.step << " offset " << c.offset;
  for (int qp = 0; qp <= 51; ++qp) EXPECT_EQ(qstep_to_qp(qp_to_qstep(qp), 0), qp);
}

// IDRPeriod 10 over 25 frames with one B picture between P pictures: the
// last, shorter period takes the five frames left.
TEST(RateControlGop, IdrPeriodsBudgetTheirPictures) {
  struct Step {
    int k;
    bool idr;
    int np, nb, gops;
  };
  struct Case {
    const char* name;
    int mode, idr_period;
    Step steps[4];
  };
  const Case cases[] = {
      {"IDRPeriod 10", 0, 10, {{0, true, 5, 4, 1}, {5, false, 5, 4, 1},
                               {10, true, 4, 5, 2}, {20, true, 2, 2, 3}}},
      {"IDRPeriod 0", 0, 0, {{0, true, 13, 13, 1}, {5, false, 13, 13, 1},
                             {10, true, 13, 13, 1}, {20, true, 13, 13, 1}}},
      {"RCUpdateMode 3 whatever IDRPeriod is", 3, 10, {{0, true, 13, 13, 1},
                                                       {5, false, 13, 13, 1},
                                                       {10, true, 13, 13, 1},
                                                       {20, true, 13, 13, 1}}},
  };
  for (const Case& c : cases) {
    RcBench b;
    b.inp->NumberBFrames = 1;
    b.inp->idr_period = c.idr_period;
    b.inp->RCUpdateMode = c.mode;
    b.start();
    for (const Step& s : c.steps) {
      SCOPED_TRACE(std::string(c.name) + " at frame " + std::to_string(s.k));
      b.gop_at(s.k, s.idr);
      EXPECT_EQ(b.quad()->p_frames_left, s.np);
      EXPECT_EQ(b.quad()->b_frames_left, s.nb);
      EXPECT_EQ(b.quad()->gop_p_frames, s.np);
      EXPECT_EQ(b.gen()->gop_count, s.gops);
      if (s.k == 0) {
        EXPECT_EQ(b.gen()->remaining_bits,
                  (int64_t)std::floor((s.np + s.nb + 1) * 64000.0 / 30 + 0.5));
      }
    }
    // The GOPs without P pictures keep the QP they started from.
    EXPECT_EQ(b.quad()->gop_initial_qp, 35);
    EXPECT_EQ(b.quad()->gop_qp, 35);
  }
}

// RCUpdateMode 3 budgets each picture type by the output frame rate: with
// FrameSkip 1 the 30 Hz source is coded at 15 Hz.
TEST(RateControlGop, TypeSharesUseTheOutputFrameRate) {
  RcBench b;
  b.inp->RCUpdateMode = 3;
  b.inp->FrameRate = 30;
  b.inp->FrameSkip = 1;
  b.vid->frame_rate = 15;
  b.start();
  b.gop_at(0, true);
  EXPECT_EQ(b.gen()->mode3_p_bits, (int)std::floor(64000.0 / 15 + 0.5));
  EXPECT_EQ(b.gen()->mode3_i_bits, 0);
  EXPECT_EQ(b.gen()->mode3_p_count, 25);
}

TEST(RateControlQp, BPicturesBetweenTheirPPictures) {
  struct Case {
    const char* name;
    int b_frames, basic_unit, last_qp, prev_last_qp;
    int qps[3];  // the first, second and third B picture between P pictures
  };
  const Case cases[] = {
      // M = 3 with equal QPs: every B picture two above.
      {"M 3, equal QPs", 3, 99, 30, 30, {32, 32, 32}},
      {"M 3, rising QPs", 3, 99, 34, 30, {32, 34, 36}},
      {"M 3, falling by 2M", 3, 99, 24, 30, {30, 28, 26}},
      {"M 3, falling far", 3, 99, 10, 30, {27, 25, 23}},
      {"M 1, equal QPs", 1, 99, 30, 30, {32, 32, 32}},
      {"M 1, falling QPs", 1, 99, 28, 33, {33, 33, 33}},
      {"M 1 per basic unit, equal QPs", 1, 11, 30, 30, {32, 32, 32}},
      {"M 1 per basic unit, rising QPs", 1, 11, 33, 30, {32, 32, 32}},
      // B pictures that no B frame count plans take the one-B rule.
      {"M 0", 0, 99, 30, 30, {32, 32, 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RcBench b;
    b.inp->NumberBFrames = c.b_frames;
    b.inp->BasicUnit = c.basic_unit;
    b.start();
    b.vid->slice_type = B_SLICE;
    b.vid->basic_unit_size = c.basic_unit;
    for (int k = 0; k < 3; ++k) {
      b.quad()->last_qp = c.last_qp;
      b.quad()->prev_last_qp = c.prev_last_qp;
      b.quad()->gop_coded_b = k;
      EXPECT_EQ(compute_qp_mode0(b.vid, b.inp, b.quad(), b.gen(), 0), c.qps[k]) << "B " << k + 1;
    }
  }
}

// The rate model after a P picture with the same MAD as the previous one,
// every entry at one step: in a window of two the older entry, off the
// fit, is dropped; a window of three drops only the entry beyond the
// residuals' spread.
TEST(RateControlModel, AWindowOfTwoKeepsOnlyTheNewestOffTheFit) {
  struct Case {
    int frames_coded;
    double x1;  // the newest Q x R / MAD alone, or the mean of all entries
  };
  const double q = qp_to_qstep(30);
  const Case cases[] = {{2, q * 1000.0 / 4}, {3, q * (1000.0 + 900) / (2 * 4)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames_coded) + " P pictures");
    RcBench b;
    b.start();
    QuadraticRateControl* quad = b.quad();
    // The older entries at the same step, with other rates per MAD.
    const double older[2] = {600.0 / 4, 900.0 / 4};
    for (int i = 0; i < c.frames_coded - 1; ++i) {
      quad->p_qsteps[i] = q;
      quad->p_rate_per_mad[i] = older[i];
    }
    quad->rq_window = c.frames_coded - 1;
    quad->coded_p_frames = c.frames_coded;
    quad->prev_mad = 4.0;
    quad->current_qp = 30;
    quad->p_picture_mads[0] = 4.0;
    b.vid->slice_type = P_SLICE;
    b.vid->basic_unit_size = 99;
    for (int i = 0; i < 99; ++i) b.gen()->MADofMB[i] = 4 * 256;
    b.gen()->texture_bits = 1000;
    updateRCModel(b.vid, b.inp, quad, b.gen());
    EXPECT_EQ(quad->rq_window, c.frames_coded);
    EXPECT_NEAR(quad->p_model_x1, c.x1, 1e-9 * c.x1);
    EXPECT_EQ(quad->p_model_x2, 0);
  }
}

TEST(RateControlModel, FlatPicturesStayOutOfTheModels) {
  RcBench b;
  b.start();
  QuadraticRateControl* quad = b.quad();
  b.vid->slice_type = P_SLICE;
  b.vid->basic_unit_size = 99;
  quad->coded_p_frames = 3;
  quad->rq_window = quad->mad_window = 2;
  quad->p_picture_mads[0] = 5.0;
  quad->p_qsteps[0] = 8.0;
  b.gen()->texture_bits = 700;  // MADofMB all 0: exactly predicted
  updateRCModel(b.vid, b.inp, quad, b.gen());
  EXPECT_EQ(quad->current_mad, 0);
  EXPECT_EQ(quad->rq_window, 2);
  EXPECT_EQ(quad->mad_window, 2);
  EXPECT_EQ(quad->p_qsteps[0], 8.0);
  EXPECT_EQ(quad->p_picture_mads[0], 5.0);
  EXPECT_EQ(quad->prev_mad, 1.0);

  // A basic unit whose predicted MADs are all 0 gets the floor budget and a
  // QP near the previous one.
  RcBench u;
  u.inp->BasicUnit = 11;
  u.start();
  quad = u.quad();
  u.gen()->gop_count = 2;
  u.vid->slice_type = P_SLICE;
  u.vid->frame_counter = 5;
  u.vid->basic_unit_size = 11;
  quad->NumberofBasicUnit = 5;
  quad->target_bits = 4000;
  quad->prev_qp = quad->avg_frame_qp = 30;
  quad->p_mad_c1 = 1.0;
  quad->p_model_x1 = 1000;
  const int qp = compute_qp_mode0(u.vid, u.inp, quad, u.gen(), 0);
  EXPECT_EQ(quad->remaining_mad_sq_sum, 0);
  EXPECT_EQ(qp, 29) << "previous QP less one step";
  EXPECT_EQ(quad->NumberofBasicUnit, 4);
}

TEST(RateControlModel, BasicUnitCountOutOfRangeIsReportedAndStoresNothing) {
  for (int left : {-1, 9, 12}) {
    SCOPED_TRACE(left);
    RcBench b;
    b.inp->BasicUnit = 11;
    b.start();
    QuadraticRateControl* quad = b.quad();
    b.vid->slice_type = P_SLICE;
    b.vid->basic_unit_size = 11;
    b.vid->framepoc = 14;
    quad->NumberofBasicUnit = left;
    b.gen()->bu_mad_sum = 11 * 256 * 3;
    ::testing::internal::CaptureStderr();
    updateRCModel(b.vid, b.inp, quad, b.gen());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Write into invalid memory in updateRCModel at frame 14, "
                   "p_quad->NumberofBasicUnit " + std::to_string(left) + "\n");
    for (int i = 0; i < 9; ++i) EXPECT_EQ(quad->BUCFMAD[i], 0) << i;
    EXPECT_EQ(quad->current_mad, 3.0);
  }
}

TEST(RateControlPicture, TargetsWithoutWeightsOrLevelSteps) {
  // One budgeted P picture: the buffer level stays where it is.
  RcBench b;
  b.start();
  b.gop_at(0, true);
  rc_init_gop_budget(b.vid, b.inp, 1, 0);
  QuadraticRateControl* quad = b.quad();
  b.gen()->buffer_fullness = 3000;
  quad->gop_p_pictures = 1;
  quad->coded_p_frames = 1;
  quad->upper_bound2 = 1 << 30;
  quad->lower_bound = -(1 << 30);
  // No complexities yet: the target is the buffer-level term alone.
  quad->p_weight = quad->b_weight = 0;
  b.p_picture_setup();
  EXPECT_EQ(quad->buffer_level_step, 0);
  EXPECT_EQ(quad->target_buffer_level, 3000);
  EXPECT_EQ(quad->target_bits, (int)std::floor(64000.0f / 30.0f + 0.5));
}

// ChannelType 1: the rate rises by half once 58 P pictures are coded, and
// the budget grows once by the change over the pictures left, however
// often the picture is set up (field pairs, repeated passes).
TEST(RateControlPicture, ChannelRateRisesOnce) {
  RcBench b;
  b.inp->ChannelType = 1;
  b.start();
  b.gop_at(0, true);
  QuadraticRateControl* quad = b.quad();
  quad->p_frames_left = 10;
  quad->b_frames_left = 0;
  const int64_t before = b.gen()->remaining_bits;
  for (int coded : {57, 58, 58, 58, 59}) {
    quad->coded_p_frames = coded;
    b.p_picture_setup();
    EXPECT_EQ(quad->bit_rate, coded < 58 ? 64000.0f : 96000.0f) << coded;
  }
  EXPECT_EQ(b.gen()->remaining_bits - before, (int64_t)std::floor(10 * 32000.0f / 30.0f + 0.5));
  EXPECT_EQ(quad->prev_bit_rate, 96000.0f);
}

TEST(RateControlRecords, ModeFourHasNoRecordsAndCopiesKeepTheirArrays) {
  RcBench off;
  off.inp->RCUpdateMode = 4;
  off.start();
  EXPECT_EQ(off.gen(), nullptr);
  EXPECT_EQ(off.quad(), nullptr);
  EXPECT_EQ(off.vid->rc_compute_qp, nullptr);
  EXPECT_EQ(off.vid->rc_init_picture, nullptr);
  off.vid->qp = 27;
  start_picture_rate_control(off.vid, off.inp);
  add_rate_control_bits(off.vid, off.inp, 40);
  EXPECT_EQ(off.vid->qp, 27);

  RcBench b;
  b.inp->BasicUnit = 11;
  b.inp->RDPictureDecision = 1;
  b.start();
  ASSERT_NE(b.vid->p_rc_quad_copy1, nullptr);
  ASSERT_NE(b.vid->p_rc_gen_copy2, nullptr);
  b.quad()->BUCFMAD[8] = 7.5;
  b.quad()->target_bits = 1234;
  b.gen()->MADofMB[98] = 321;
  copy_rc_quadratic_state(b.vid, b.inp, b.vid->p_rc_quad_copy1, b.quad());
  copy_rc_generic_state(b.vid, b.vid->p_rc_gen_copy1, b.gen());
  EXPECT_NE(b.vid->p_rc_quad_copy1->BUCFMAD, b.quad()->BUCFMAD);
  EXPECT_EQ(b.vid->p_rc_quad_copy1->BUCFMAD[8], 7.5);
  EXPECT_EQ(b.vid->p_rc_quad_copy1->target_bits, 1234);
  EXPECT_NE(b.vid->p_rc_gen_copy1->MADofMB, b.gen()->MADofMB);
  EXPECT_EQ(b.vid->p_rc_gen_copy1->MADofMB[98], 321);
}

}  // namespace
