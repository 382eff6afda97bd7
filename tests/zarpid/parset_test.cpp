/*
 * Composes parameter sets from named syntax elements, passes them to the decoder's NAL unit
 * handlers, and checks the tables, active pointers and printed messages that result. Option
 * structs describe a valid set, the syntax builders write it out, and the refusal tests overwrite
 * one element by name. Further on, whole streams are split into NAL units and what was read is
 * compared with ffmpeg's trace or with an encoder's known settings. All of this works on one
 * VideoParams, whose tables must be set up before the first set is fed. Tests that need outside
 * tools or streams skip when these are absent.
 */
#include "parset.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "3dv_acquisition.h"
#include "cavlc_writer.h"
#include "decoder.h"
#include "nalu.h"
#include "scan_tables.h"
#include "test_util.h"

namespace {

using ::testing::ExitedWithCode;
using Bytes = std::vector<uint8_t>;
using cavlctest::Syntax;

// Pairs AllocNALU with ReleaseNALU, so that a unit is also released when an ASSERT leaves the test
// early.
struct NalDeleter {
  void operator()(NalUnit* n) const { ReleaseNALU(n); }
};
using NalPtr = std::unique_ptr<NalUnit, NalDeleter>;

// A NAL unit as the reader delivers it: header byte, then the RBSP.
NalPtr make_nal(int type, const Bytes& rbsp) {
  // Besides header and payload, the buffer gets RBSP_PADDING bytes that len does not count. The
  // header byte combines reference value 3 in bits 5 and 6 with the type: type 7 gives 96 + 7 =
  // 0x67.
  NalPtr n(AllocNALU((int)rbsp.size() + 1 + RBSP_PADDING));
  n->buf[0] = (uint8_t)((3 << 5) | type);
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes. Such a unit consists of its header alone and has len 1.
  if (!rbsp.empty()) memcpy(n->buf + 1, rbsp.data(), rbsp.size());
  n->len = (unsigned)rbsp.size() + 1;
  n->nal_unit_type = type;
  n->nal_reference_idc = 3;
  return n;
}

// ---------------------------------------------------------------- parameter-set scripts

bool frext(int profile) { return profile == 44 || profile >= 100; }

// The defaults describe a valid High profile set of 4 x 3 macroblocks, 64x48 samples, so that a
// test states just what it changes.
struct SpsOpts {
  int profile = 100, level = 30, id = 0, chroma = 1, cs3 = 0;
  int width_mbs = 4, height_map_units = 3, frame_mbs_only = 1;
  int poc_type = 0;
  std::vector<int> poc_cycle = {4, -2};
  bool scaling = false;
  bool crop = false;
  int crop_l = 0, crop_r = 0, crop_t = 0, crop_b = 0;
  bool vui = false, hrd = false;
  int cpb_cnt_minus1 = 1;
};

// Writes the elements in bitstream order, each under a name. The names matter beyond readability:
// the refusal tests use them to find the element they overwrite, and the readers' messages mention
// most of them.
Syntax sps_syntax(const SpsOpts& o) {
  Syntax s;
  s.u("profile_idc", 8, o.profile)
      .u("constrained_set0_flag", 1, 0)
      .u("constrained_set1_flag", 1, 0)
      .u("constrained_set2_flag", 1, 0)
      .u("constrained_set3_flag", 1, o.cs3)
      .u("constrained_set4_flag", 1, 0)
      .u("reserved_zero_3bits", 3, 0)
      .u("level_idc", 8, o.level)
      .ue("seq_parameter_set_id", o.id);
  // Chroma format, bit depths, the lossless flag and the scaling lists are sent only for profile
  // 44 and profiles from 100 up. For a set such as Baseline the reader has to supply these values
  // itself.
  if (frext(o.profile)) {
    s.ue("chroma_format_idc", o.chroma);
    if (o.chroma == 3) s.u("separate_colour_plane_flag", 1, 0);
    s.ue("bit_depth_luma_minus8", 0)
        .ue("bit_depth_chroma_minus8", 0)
        .u("lossless_qpprime_y_zero_flag", 1, 1)
        .u("seq_scaling_matrix_present_flag", 1, o.scaling);
    if (o.scaling) {
      // 4:4:4 has 12 scaling lists, six 4x4 and six 8x8; the other formats stop after two 8x8
      // lists. List 0 starts from 8 and adds -8, and reaching 0 at the first entry selects the
      // default list.
      for (int i = 0; i < (o.chroma == 3 ? 12 : 8); ++i) {
        if (i == 0) {
          s.u("seq_scaling_list_present_flag", 1, 1).se("delta_sl", -8);  // default list
        } else if (i == 6) {
          // The first delta takes the running value from 8 to 10 and the second takes it to 0. A
          // zero after the first entry ends the list, so all 64 entries become 10.
          s.u("seq_scaling_list_present_flag", 1, 1).se("delta_sl", 2).se("delta_sl", -10);
        } else {
          s.u("seq_scaling_list_present_flag", 1, 0);
        }
      }
    }
  }
  s.ue("log2_max_frame_num_minus4", 0).ue("pic_order_cnt_type", o.poc_type);
  if (o.poc_type == 0) s.ue("log2_max_pic_order_cnt_lsb_minus4", 2);
  if (o.poc_type == 1) {
    s.u("delta_pic_order_always_zero_flag", 1, 0)
        .se("offset_for_non_ref_pic", -1)
        .se("offset_for_top_to_bottom_field", 1)
        .ue("num_ref_frames_in_pic_order_cnt_cycle", (int64_t)o.poc_cycle.size());
    for (int v : o.poc_cycle) s.se("offset_for_ref_frame", v);
  }
  s.ue("num_ref_frames", 1)
      .u("gaps_in_frame_num_value_allowed_flag", 1, 0)
      .ue("pic_width_in_mbs_minus1", o.width_mbs - 1)
      .ue("pic_height_in_map_units_minus1", o.height_map_units - 1)
      .u("frame_mbs_only_flag", 1, o.frame_mbs_only);
  // The element exists only when field coding is possible; writing it regardless would shift
  // everything after it by one bit.
  if (!o.frame_mbs_only) s.u("mb_adaptive_frame_field_flag", 1, 1);
  s.u("direct_8x8_inference_flag", 1, 1).u("frame_cropping_flag", 1, o.crop);
  if (o.crop)
    s.ue("frame_crop_left_offset", o.crop_l)
        .ue("frame_crop_right_offset", o.crop_r)
        .ue("frame_crop_top_offset", o.crop_t)
        .ue("frame_crop_bottom_offset", o.crop_b);
  s.u("vui_parameters_present_flag", 1, o.vui);
  if (o.vui) {
    s.u("aspect_ratio_info_present_flag", 1, 0)
        .u("overscan_info_present_flag", 1, 0)
        .u("video_signal_type_present_flag", 1, 0)
        .u("chroma_loc_info_present_flag", 1, 0)
        .u("timing_info_present_flag", 1, 1)
        .u("num_units_in_tick", 32, 1)
        .u("time_scale", 32, 50)
        .u("fixed_frame_rate_flag", 1, 1)
        .u("nal_hrd_parameters_present_flag", 1, o.hrd);
    if (o.hrd) {
      s.ue("cpb_cnt_minus1", o.cpb_cnt_minus1).u("bit_rate_scale", 4, 1).u("cpb_size_scale", 4, 2);
      // Values differ from one schedule entry to the next, and cbr_flag alternates, so entries
      // read in the wrong order would show up.
      for (int i = 0; i <= o.cpb_cnt_minus1; ++i)
        s.ue("bit_rate_value_minus1", 100 + i)
            .ue("cpb_size_value_minus1", 200 + i)
            .u("cbr_flag", 1, i & 1);
      s.u("initial_cpb_removal_delay_length_minus1", 5, 23)
          .u("cpb_removal_delay_length_minus1", 5, 23)
          .u("dpb_output_delay_length_minus1", 5, 5)
          .u("time_offset_length", 5, 24);
    }
    s.u("vcl_hrd_parameters_present_flag", 1, 0);
    // This flag is present when at least one of the two HRD blocks is, and the VCL block is never
    // sent here.
    if (o.hrd) s.u("low_delay_hrd_flag", 1, 0);
    s.u("pic_struct_present_flag", 1, 0).u("bitstream_restriction_flag", 1, 0);
  }
  return s;
}

// With its defaults this gives a single slice group and 8x8 transforms. The two chroma offsets
// differ on purpose: -2 against 3 tells a second offset that was read from one that was copied
// from the first.
struct PpsOpts {
  int id = 0, sps_id = 0;
  int groups_minus1 = 0, map_type = 6;
  std::vector<int> group_ids = {0, 1, 1, 0};
  bool tail = true;  // transform_8x8_mode_flag and what follows
  int t8x8 = 1, scaling = 0;
  int chroma_offset = -2, second_offset = 3;
  int qp = 0;
};

Syntax pps_syntax(const PpsOpts& o) {
  Syntax s;
  s.ue("pic_parameter_set_id", o.id)
      .ue("seq_parameter_set_id", o.sps_id)
      .u("entropy_coding_mode_flag", 1, 1)
      .u("bottom_field_pic_order_in_frame_present_flag", 1, 0)
      .ue("num_slice_groups_minus1", o.groups_minus1);
  if (o.groups_minus1 > 0) {
    s.ue("slice_group_map_type", o.map_type);
    if (o.map_type == 6) {
      const int g = o.groups_minus1 + 1;
      // An id is coded with just enough bits for the number of groups: 2 groups take 1 bit, 3 or 4
      // take 2, and 5 to 8 take 3.
      const int bits = g > 4 ? 3 : (g > 2 ? 2 : 1);
      s.ue("pic_size_in_map_units_minus1", (int64_t)o.group_ids.size() - 1);
      for (int id : o.group_ids) s.u("slice_group_id", bits, id);
    } else if (o.map_type == 0) {
      for (int i = 0; i <= o.groups_minus1; ++i) s.ue("run_length_minus1", i);
    }
  }
  s.ue("num_ref_idx_l0_active_minus1", 2)
      .ue("num_ref_idx_l1_active_minus1", 1)
      .u("weighted_pred_flag", 1, 1)
      .u("weighted_bipred_idc", 2, 2)
      .se("pic_init_qp_minus26", o.qp)
      .se("pic_init_qs_minus26", 0)
      .se("chroma_qp_index_offset", o.chroma_offset)
      .u("deblocking_filter_control_present_flag", 1, 1)
      .u("constrained_intra_pred_flag", 1, 0)
      .u("redundant_pic_cnt_present_flag", 1, 0);
  // Leaving the tail out ends the RBSP right after redundant_pic_cnt_present_flag, which is a
  // valid shorter form of the set.
  if (o.tail) {
    s.u("transform_8x8_mode_flag", 1, o.t8x8).u("pic_scaling_matrix_present_flag", 1, o.scaling);
    if (o.scaling) {
      // There are six 4x4 lists, plus two 8x8 lists when the 8x8 transform is on. Only list 1 is
      // sent: 8 + 8 = 16 first, then steps of 3 up to 61 at entry 15.
      for (int i = 0; i < 6 + 2 * o.t8x8; ++i) {
        s.u("pic_scaling_list_present_flag", 1, i == 1);
        if (i == 1)
          for (int j = 0; j < 16; ++j) s.se("delta_sl", j == 0 ? 8 : 3);  // 16, 19, 22, ...
      }
    }
    s.se("second_chroma_qp_index_offset", o.second_offset);
  }
  return s;
}

// ---------------------------------------------------------------- fixture

// One element of a set given a bad value, and the message that refuses it.
struct Damage {
  // Name under which the syntax builder wrote the element; an element that is written repeatedly
  // is told apart by occurrence.
  const char* element;
  int64_t value;
  // Counted from 0 over the whole set, across loops and passes: with view_id, occurrence 1 is the
  // second view listed.
  int occurrence;
  const char* message;
};

// Holds one decoder state per test. Sets are fed through the same handlers a stream would use, and
// as the tables persist between calls, a test can feed a good set first and then check what a bad
// one does to it.
class ParsetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inp_ = InputParams{};
    alloc_video_params_dec(&vid_);
    vid_->p_Inp = &inp_;
    // The tables belong to the VideoParams and need it allocated first; tear-down goes the
    // opposite way.
    init_parameter_set_tables(vid_);
  }
  void TearDown() override {
    // Handling a depth subset SPS may have opened the camera log. It is closed here, and the null
    // keeps later clean-up from seeing a stale handle.
    if (vid_->camera_log) fclose(vid_->camera_log);
    vid_->camera_log = nullptr;
    free_parameter_set_tables(vid_);
    free_video_params_dec(vid_);
  }
  void feed(int type, const Bytes& rbsp) {
    // The unit is released when this function returns, so nothing that a handler stores may point
    // into its buffer.
    NalPtr n = make_nal(type, rbsp);
    switch (type) {
      case NALU_TYPE_SPS: handle_sps_nal_unit(vid_, n.get()); break;
      case NALU_TYPE_PPS: handle_pps_nal_unit(vid_, n.get()); break;
      case NALU_TYPE_SUB_SPS: handle_subset_sps_nal_unit(vid_, n.get()); break;
      case NALU_TYPE_DPS: handle_dps_nal_unit(vid_, n.get()); break;
      default: FAIL() << "type " << type;
    }
  }
  void feed(int type, const Syntax& s) { feed(type, s.rbsp()); }
  // Feeds and returns what the readers printed.
  std::string feed_captured(int type, const Bytes& rbsp) {
    // Output still pending in the stdio buffer would otherwise be flushed into the capture and be
    // taken for a message of the reader.
    fflush(stdout);
    testing::internal::CaptureStdout();
    feed(type, rbsp);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  // Feeds the set with the damage; the message must be printed. Returns the output.
  std::string feed_damaged(int type, Syntax set, const Damage& d) {
    // The set arrives by value, so the damage does not reach the caller's copy. Overwriting an
    // Exp-Golomb element may change its length; the RBSP is assembled afterwards, so the elements
    // behind it move along.
    set.set(d.element, d.value, d.occurrence);
    const std::string out = feed_captured(type, set.rbsp());
    EXPECT_NE(out.find(d.message), std::string::npos) << out;
    return out;
  }
  // The set with its identifier element at each of the values is refused by
  // a message that names the element.
  void expect_ids_refused(int type, const Syntax& set, const char* id_element,
                          std::initializer_list<int64_t> ids) {
    for (int64_t id : ids) {
      // Every identifier is tried on a fresh copy. Only the element's name is required in the
      // message, not its whole wording.
      Syntax s = set;
      s.set(id_element, id);
      const std::string out = feed_captured(type, s.rbsp());
      EXPECT_NE(out.find(id_element), std::string::npos) << out;
    }
  }

  InputParams inp_{};
  VideoParams* vid_ = nullptr;
};

// ---------------------------------------------------------------- SPS and PPS

TEST_F(ParsetTest, BaselineSpsKeepsItsDefaultsAndIsStoredWithItsSize) {
  SpsOpts o;
  // Profile 66 sends no chroma format or bit depths, so the values 1, 0 and 0 checked below come
  // from the reader. The same holds for matrix_coefficients 2, as the set has no VUI.
  o.profile = 66;
  o.id = 5;
  o.poc_type = 1;
  feed(NALU_TYPE_SPS, sps_syntax(o));
  const SeqParamSet& sps = vid_->sps_table[5];
  ASSERT_EQ(sps.is_valid, 1);
  EXPECT_EQ(sps.chroma_format_idc, 1);
  EXPECT_EQ(sps.bit_depth_luma_minus8, 0);
  EXPECT_EQ(sps.bit_depth_chroma_minus8, 0);
  EXPECT_EQ(sps.num_ref_frames_in_pic_order_cnt_cycle, 2u);
  EXPECT_EQ(sps.offset_for_ref_frame[1], -2);
  EXPECT_EQ(sps.vui_seq_parameters.matrix_coefficients, 2u);
  // A 64x48 frame takes 4608 bytes, and level 3 with 3110400 bytes would hold 675 of them; the
  // limit of 16 frames applies.
  EXPECT_EQ(sps.dpb_size_frames, 16);  // level 3 holds many 4x3-MB frames
  EXPECT_EQ(vid_->texture_seq_width, 64);
  EXPECT_EQ(vid_->texture_seq_height, 48);
  EXPECT_EQ(vid_->texture_seq_chroma_width, 32);
  EXPECT_EQ(vid_->texture_seq_chroma_height, 24);
  EXPECT_EQ(vid_->profile_idc, 66);
  EXPECT_EQ(vid_->chroma_array_type, 1);
  EXPECT_EQ(vid_->lossless_qpprime_flag, 0);
}

TEST_F(ParsetTest, ScalingListsTakeTheDefaultFlagAndRepeatTheLastValue) {
  SpsOpts o;
  // Turns on the two lists that sps_syntax sends: list 0, which selects the default matrix, and
  // list 6, the first 8x8 list, which stops after one value.
  o.scaling = true;
  feed(NALU_TYPE_SPS, sps_syntax(o));
  const SeqParamSet& sps = vid_->sps_table[0];
  ASSERT_EQ(sps.is_valid, 1);
  EXPECT_EQ(vid_->lossless_qpprime_flag, 1);
  EXPECT_EQ(sps.seq_scaling_list_present_flag[0], 1);
  EXPECT_EQ(sps.use_default_4x4_flag[0], 1);
  EXPECT_EQ(sps.seq_scaling_list_present_flag[6], 1);
  EXPECT_EQ(sps.use_default_8x8_flag[0], 0);
  for (int k = 0; k < 64; ++k) EXPECT_EQ(sps.scaling_list_8x8[0][k], 10) << k;

  // A PPS list of rising values lands in raster order through the zig-zag.
  PpsOpts p;
  p.scaling = 1;
  feed(NALU_TYPE_PPS, pps_syntax(p));
  const PicParamSet& pps = vid_->pps_table[0];
  ASSERT_EQ(pps.is_valid, 1);
  EXPECT_EQ(pps.pic_scaling_list_present_flag[1], 1);
  // Entry j of the coded list is 16 + 3j, and the table gives the raster position where it has to
  // be stored. Rising values make a wrong position visible, which a flat list would not.
  for (int j = 0; j < 16; ++j)
    EXPECT_EQ(pps.scaling_list_4x4[1][frame_scan_4x4_raster[j]], 16 + 3 * j);
}

TEST_F(ParsetTest, PpsEndingAfterRedundantPicCntTakesTheDefaults) {
  PpsOpts p;
  p.tail = false;
  p.id = 7;
  feed(NALU_TYPE_PPS, pps_syntax(p));
  const PicParamSet& pps = vid_->pps_table[7];
  ASSERT_EQ(pps.is_valid, 1);
  EXPECT_EQ(pps.transform_8x8_mode_flag, 0);
  // With no second offset in the set, the first one, -2, applies to both chroma components.
  EXPECT_EQ(pps.second_chroma_qp_index_offset, -2);
  EXPECT_EQ(pps.num_ref_idx_l0_active_minus1, 2);
  EXPECT_EQ(pps.weighted_bipred_idc, 2);
}

TEST_F(ParsetTest, SliceGroupIdsAreReadWithTheWidthOfTheGroupCount) {
  struct Case {
    int groups_minus1;
    std::vector<int> ids;
  };
  // Covers both ends of each width: 2 groups with 1 bit, 3 and 4 groups with 2 bits, 5 and 8
  // groups with 3 bits. A wrong width would also misplace whatever follows, which the offset check
  // at the end of the loop detects.
  const Case cases[] = {{1, {0, 1, 1, 0, 1}},
                        {2, {2, 0, 1, 2}},
                        {3, {3, 3, 0}},
                        {4, {4, 0, 2, 1, 3, 4}},
                        {7, {7, 6, 5, 0}}};
  for (const Case& c : cases) {
    PpsOpts p;
    p.groups_minus1 = c.groups_minus1;
    p.group_ids = c.ids;
    feed(NALU_TYPE_PPS, pps_syntax(p));
    const PicParamSet& pps = vid_->pps_table[0];
    ASSERT_EQ(pps.is_valid, 1) << c.groups_minus1;
    ASSERT_EQ(pps.pic_size_in_map_units_minus1, c.ids.size() - 1);
    for (size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(pps.slice_group_id[i], c.ids[i]);
    EXPECT_EQ(pps.second_chroma_qp_index_offset, 3) << "the elements after the ids stay in step";
  }
}

TEST(DpbSize, FramesAndBytesByLevel) {
  struct Case {
    int level, profile, cs3, width_mbs, height_map_units, frame_mbs_only;
    int64_t bytes;
    int frames;
  };
  // The frame count is the level's byte limit divided by the frame size, rounded down and capped
  // at 16. For 11 x 9 macroblocks a frame has 38016 bytes: level 1b gives 152064 / 38016 = 4, and
  // level 1.1 gives 345600 / 38016 = 9.09, so 9.
  const Case cases[] = {
      {11, 66, 1, 11, 9, 1, 152064, 4},   // level 1b
      {11, 100, 1, 11, 9, 1, 345600, 9},  // not 1b for High
      {11, 44, 1, 11, 9, 1, 345600, 9},         {40, 100, 0, 120, 68, 1, 12582912, 4},
      {40, 100, 0, 120, 34, 0, 12582912, 4},  // interlaced: map units are field rows
      {30, 77, 0, 22, 18, 1, 3110400, 16},      {52, 100, 0, 120, 68, 1, 70778880, 16},
      {60, 100, 0, 240, 135, 1, 267386880, 16}, {61, 100, 0, 480, 270, 1, 267386880, 5},
      {62, 100, 0, 256, 135, 1, 267386880, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(level_max_dpb_bytes(c.level, c.profile, c.cs3), c.bytes) << c.level;
    // chroma_format_idc stays 0 here, yet the expected counts assume 3/2 bytes per luma sample:
    // luma alone would give 152064 / 25344 = 6 in the first case and not 4. The size therefore
    // does not depend on the chroma format.
    SeqParamSet sps{};
    sps.is_valid = 1;
    sps.level_idc = c.level;
    sps.profile_idc = c.profile;
    sps.constrained_set3_flag = c.cs3;
    sps.pic_width_in_mbs_minus1 = (unsigned)c.width_mbs - 1;
    sps.pic_height_in_map_units_minus1 = (unsigned)c.height_map_units - 1;
    // Without frame_mbs_only_flag a map unit covers two macroblock rows, so 34 units describe the
    // same 68 rows as in the progressive case and must give the same 4 frames.
    sps.frame_mbs_only_flag = c.frame_mbs_only;
    compute_sps_dpb_frames(&sps);
    EXPECT_EQ(sps.dpb_size_frames, c.frames) << c.level << " " << c.width_mbs;
  }
  // Levels that do not exist are reported as -1; it is the caller below that turns this into an
  // error.
  EXPECT_EQ(level_max_dpb_bytes(7, 100, 0), -1);
  EXPECT_EQ(level_max_dpb_bytes(53, 100, 0), -1);
}

// A set marked valid with no known level has no buffer size to work with, and the run ends. The
// expected status is 500 & 255 = 244, since only 8 bits of an exit code survive.
TEST(DpbSize, UnknownLevelOfAValidSetEndsTheRun) {
  SeqParamSet sps{};
  sps.is_valid = 1;
  sps.level_idc = 255;
  EXPECT_EXIT(compute_sps_dpb_frames(&sps), ExitedWithCode(500 & 255), "undefined level");
}

TEST_F(ParsetTest, SetOfAProfileOutsideTheListIsRefusedAndTheRunGoesOn) {
  // All of these are fed to the same table, whose entry 0 must stay invalid throughout. An
  // unsupported profile is reported and skipped, unlike the bit depth error below, which ends the
  // run.
  for (int profile : {83, 86, 134, 135, 0, 255}) {
    SpsOpts o;
    o.profile = profile;
    const std::string out = feed_captured(NALU_TYPE_SPS, sps_syntax(o).rbsp());
    EXPECT_NE(out.find("Invalid Profile IDC (" + std::to_string(profile) + ") encountered."),
              std::string::npos)
        << out;
    EXPECT_EQ(vid_->sps_table[0].is_valid, 0);
  }
}

// Does without the fixture and its tables, because the reader exits before a set could be stored.
// The exit happens in a child process, so the VideoParams is still freed here.
TEST(ParsetDeath, BitDepthAboveEightEndsTheRun) {
  InputParams inp{};
  VideoParams* vid = nullptr;
  alloc_video_params_dec(&vid);
  vid->p_Inp = &inp;
  Syntax s = sps_syntax(SpsOpts{});
  // Two bits above 8 make 10-bit luma, more than an 8-bit sample type can hold.
  s.set("bit_depth_luma_minus8", 2);
  NalPtr n = make_nal(NALU_TYPE_SPS, s.rbsp());
  EXPECT_EXIT(handle_sps_nal_unit(vid, n.get()), ExitedWithCode(500 & 255),
              "higher bit depth than imgpel");
  free_video_params_dec(vid);
}

TEST_F(ParsetTest, ReplacingTheActiveSpsDeactivatesItOnlyWhenItsContentDiffers) {
  feed(NALU_TYPE_SPS, sps_syntax(SpsOpts{}));
  vid_->active_sps = &vid_->sps_table[0];
  // Sending an identical set again is common in streams and must not disturb decoding, so the
  // active pointer has to survive it.
  feed(NALU_TYPE_SPS, sps_syntax(SpsOpts{}));
  EXPECT_EQ(vid_->active_sps, &vid_->sps_table[0]);
  SpsOpts wider;
  wider.width_mbs = 5;
  feed(NALU_TYPE_SPS, sps_syntax(wider));
  // A changed width makes the active pointer invalid for the pictures to come. The table already
  // holds the new set, with 5 macroblocks stored as 4.
  EXPECT_EQ(vid_->active_sps, nullptr);
  EXPECT_EQ(vid_->sps_table[0].pic_width_in_mbs_minus1, 4u);
}

TEST_F(ParsetTest, ReplacedActivePpsWithASliceGroupMapIsCopiedDeeply) {
  PpsOpts p;
  p.groups_minus1 = 2;
  p.group_ids = {2, 1, 0, 2, 1};
  feed(NALU_TYPE_PPS, pps_syntax(p));
  vid_->active_pps = &vid_->pps_table[0];
  feed(NALU_TYPE_PPS, pps_syntax(p));  // same content: stays active
  EXPECT_EQ(vid_->active_pps, &vid_->pps_table[0]);

  PpsOpts q = p;
  // Changes only the slice group ids, so the comparison of old and new set has to look at the
  // array contents and not just at the plain fields.
  q.group_ids = {0, 0, 1, 1, 2};
  feed(NALU_TYPE_PPS, pps_syntax(q));
  EXPECT_EQ(vid_->active_pps, nullptr);
  PicParamSet* pending = vid_->pending_pps;
  ASSERT_EQ(pending->is_valid, 1);
  ASSERT_NE(pending->slice_group_id, nullptr);
  // Two distinct arrays are required: if the kept set shared its array with the table, the new set
  // would overwrite it or free it.
  EXPECT_NE(pending->slice_group_id, vid_->pps_table[0].slice_group_id);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(pending->slice_group_id[i], p.group_ids[i]);
    EXPECT_EQ(vid_->pps_table[0].slice_group_id[i], q.group_ids[i]);
  }
  // Putting the kept set back hands its array to the table.
  store_pps_in_table(vid_, 0, pending);
  EXPECT_EQ(pending->slice_group_id, nullptr);
  EXPECT_EQ(vid_->pps_table[0].slice_group_id[0], 2);
}

TEST_F(ParsetTest, OutputFormatsFollowTheCroppingAndChromaFormat) {
  struct Case {
    int chroma, frame_mbs_only, write_uv, left, right, top, bottom;
    int out_w, out_h, out_cw, out_ch;
  };
  // Coded picture 64x48.
  const Case cases[] = {
      {1, 1, 0, 0, 4, 0, 4, 56, 40, 28, 20}, {1, 0, 0, 1, 0, 1, 0, 62, 44, 31, 22},
      {2, 1, 0, 0, 2, 0, 3, 60, 45, 30, 45}, {3, 1, 0, 1, 1, 1, 1, 62, 46, 62, 46},
      {0, 1, 0, 0, 3, 0, 5, 61, 43, 0, 0},   {0, 1, 1, 0, 3, 0, 5, 61, 43, 30, 21},
  };
  for (const Case& c : cases) {
    SeqParamSet sps{};
    sps.chroma_format_idc = c.chroma;
    sps.frame_mbs_only_flag = c.frame_mbs_only;
    sps.frame_cropping_flag = 1;
    sps.frame_cropping_rect_left_offset = (unsigned)c.left;
    sps.frame_cropping_rect_right_offset = (unsigned)c.right;
    sps.frame_cropping_rect_top_offset = (unsigned)c.top;
    sps.frame_cropping_rect_bottom_offset = (unsigned)c.bottom;
    inp_.WriteUV[0] = c.write_uv;
    vid_->width = 64;
    vid_->height = 48;
    // The coded chroma size is set by hand because no SPS was activated; it has to agree with the
    // chroma format of the case.
    vid_->chroma_width = c.chroma == 0 ? 0 : (c.chroma == 3 ? 64 : 32);
    vid_->chroma_height = c.chroma == 0 ? 0 : (c.chroma == 1 ? 24 : 48);
    vid_->bitdepth_luma = 8;
    vid_->bitdepth_chroma = c.chroma ? 8 : 0;
    PictureFormat out{}, src{};
    update_output_formats(&sps, vid_, &out, &src);
    EXPECT_EQ(out.width[0], c.out_w) << c.chroma;
    EXPECT_EQ(out.height[0], c.out_h) << c.chroma;
    // In 4:0:0 the output has no chroma unless WriteUV asks for it. Then the cropped luma size is
    // halved with rounding down: 61 x 43 gives 30 x 21.
    EXPECT_EQ(out.width[1], c.out_cw) << c.chroma;
    EXPECT_EQ(out.height[2], c.out_ch) << c.chroma;
    EXPECT_EQ(out.frame_size, c.out_w * c.out_h + 2 * c.out_cw * c.out_ch);
    EXPECT_EQ(src.width[0], 64);
    EXPECT_EQ(src.height[1], vid_->chroma_height);
    // The size is given twice, as 8 bits and as 1 byte per sample.
    EXPECT_EQ(src.pic_unit_size_on_disk, 8);
    EXPECT_EQ(src.pic_unit_size_shift3, 1);
    EXPECT_EQ(out.max_value[0], 255);
    EXPECT_EQ(out.colour_format, c.chroma);
  }
}

// ---------------------------------------------------------------- damaged SPS and PPS

TEST_F(ParsetTest, DamagedSequenceParameterSetsAreRefused) {
  // Switches on every optional part that a damaged element below belongs to, since an element that
  // is not in the set could not be overwritten. Set 3 is used so that a refused set cannot be
  // confused with entry 0.
  SpsOpts base;
  base.id = 3;
  base.scaling = true;
  base.poc_type = 1;
  base.crop = true;
  base.crop_r = 2;
  base.vui = true;
  base.hrd = true;
  // Covers the first value past a limit as well as values near 2^32, which would turn negative in
  // a signed 32-bit variable: 4294967294 would become -2 and slip past a check of the upper limit
  // alone. A right crop offset of 32 takes 64 columns, the whole width.
  const Damage cases[] = {
      {"chroma_format_idc", 4, 0, "chroma_format_idc 4 out of range"},
      {"delta_sl", 128, 0, "delta_sl 128 out of range"},
      {"delta_sl", -129, 1, "delta_sl -129 out of range"},
      {"log2_max_frame_num_minus4", 13, 0, "log2_max_frame_num_minus4 13 out of range"},
      {"pic_order_cnt_type", 3, 0, "pic_order_cnt_type 3 out of range"},
      {"num_ref_frames_in_pic_order_cnt_cycle", 256, 0, "cycle 256 out of range"},
      {"num_ref_frames_in_pic_order_cnt_cycle", 4294967294LL, 0, "out of range"},
      {"pic_width_in_mbs_minus1", 1055, 0, "exceeds the largest size"},
      {"pic_height_in_map_units_minus1", 1100, 0, "exceeds the largest size"},
      {"pic_width_in_mbs_minus1", 999, 0, "exceeds the largest size"},  // with height 3: fits
      {"frame_crop_right_offset", 32, 0, "leaves no picture area"},
      {"frame_crop_bottom_offset", 4294967290LL, 0, "leaves no picture area"},
      {"cpb_cnt_minus1", 32, 0, "cpb_cnt_minus1 32 out of range"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.element);
    // A good set is stored anew for every case and copied, so that each refusal is judged against
    // a known entry.
    feed(NALU_TYPE_SPS, sps_syntax(base));
    ASSERT_EQ(vid_->sps_table[3].is_valid, 1);
    SeqParamSet good = vid_->sps_table[3];
    Syntax s = sps_syntax(base);
    // Width 1000 is acceptable with the 3 rows of the base set, so the height is raised too; what
    // is refused is the product of 300000 macroblocks.
    if (std::string(d.element) == "pic_width_in_mbs_minus1" && d.value == 999)
      s.set("pic_height_in_map_units_minus1", 299);  // 1000 x 300 macroblocks
    const std::string out = feed_damaged(NALU_TYPE_SPS, s, d);
    EXPECT_NE(out.find("ignored"), std::string::npos) << out;
    EXPECT_EQ(CompareSPS(&vid_->sps_table[3], &good), 1) << "the stored set is kept";
  }
  // Identifiers out of range never reach the table.
  expect_ids_refused(NALU_TYPE_SPS, sps_syntax(base), "seq_parameter_set_id",
                     {32LL, 1000LL, 4294967294LL});
  // A set cut short before its VUI.
  Bytes cut = sps_syntax(base).rbsp();
  // Profile, flags and level take 3 bytes; the fourth holds the id 3 in 5 bits and the chroma
  // format 1 in 3. The set thus breaks off exactly between two elements.
  cut.resize(4);
  const std::string out = feed_captured(NALU_TYPE_SPS, cut);
  EXPECT_NE(out.find("ends before"), std::string::npos) << out;
  // An empty payload has no required message; this call just has to return.
  feed_captured(NALU_TYPE_SPS, Bytes{});
}

TEST_F(ParsetTest, DamagedPictureParameterSetsAreRefused) {
  // Three slice groups with explicit ids and a scaling list bring in every element that the cases
  // overwrite.
  PpsOpts base;
  base.id = 9;
  base.groups_minus1 = 2;
  base.scaling = 1;
  // Some values fit their code but not their meaning: a slice group id of 3 can be written in 2
  // bits, but there are only groups 0 to 2. Likewise 5000 is an allowed map size, but the RBSP is
  // far too short for 5001 ids. QP offsets of 26 and -27 would lead to 52 and -1.
  const Damage cases[] = {
      {"seq_parameter_set_id", 32, 0, "seq_parameter_set_id 32 out of range"},
      {"num_slice_groups_minus1", 8, 0, "num_slice_groups_minus1 8 out of range"},
      {"slice_group_map_type", 7, 0, "slice_group_map_type 7 out of range"},
      {"slice_group_id", 3, 2, "slice_group_id[i] 3 out of range"},
      {"pic_size_in_map_units_minus1", 139264, 0, "out of range"},
      {"pic_size_in_map_units_minus1", 5000, 0, "do not fit the RBSP"},
      {"num_ref_idx_l0_active_minus1", 32, 0, "num_ref_idx_l0_active_minus1 32 out of range"},
      {"num_ref_idx_l1_active_minus1", 4294967294LL, 0, "out of range"},
      {"weighted_bipred_idc", 3, 0, "weighted_bipred_idc 3 out of range"},
      {"pic_init_qp_minus26", 26, 0, "pic_init_qp_minus26 26 out of range"},
      {"pic_init_qs_minus26", -27, 0, "pic_init_qs_minus26 -27 out of range"},
      {"chroma_qp_index_offset", 13, 0, "chroma_qp_index_offset 13 out of range"},
      {"delta_sl", 300, 0, "delta_sl 300 out of range"},
      {"second_chroma_qp_index_offset", -13, 0, "second_chroma_qp_index_offset -13 out of range"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.element);
    feed(NALU_TYPE_PPS, pps_syntax(base));
    ASSERT_EQ(vid_->pps_table[9].is_valid, 1);
    PicParamSet good{};
    // A plain assignment would share the slice group array, which the next fed set may replace.
    // The deep copy needs a zeroed target and gives this test an array of its own, freed at the
    // end of the pass.
    copy_pps(&good, &vid_->pps_table[9]);
    feed_damaged(NALU_TYPE_PPS, pps_syntax(base), d);
    EXPECT_EQ(ComparePPS(&vid_->pps_table[9], &good), 1) << "the stored set is kept";
    free(good.slice_group_id);
  }
  expect_ids_refused(NALU_TYPE_PPS, pps_syntax(base), "pic_parameter_set_id",
                     {256LL, 4294967294LL});
  Bytes cut = pps_syntax(base).rbsp();
  // Two bytes end the set early; any message saying that it was ignored will do.
  cut.resize(2);
  EXPECT_NE(feed_captured(NALU_TYPE_PPS, cut).find("ignored"), std::string::npos);
}

// ---------------------------------------------------------------- subset SPS, 3D-video extension,
// DPS

// One acquisition element coded explicitly (prediction direction 2).
struct ElementSpec {
  // Chooses how the mantissa length is coded: nonzero sends prec, from which the length follows
  // for each value, and zero sends one fixed length for all views.
  int prec_mode = 1;
  int prec = 18;          // precision mode
  int mantissa_len = 20;  // fixed mode
  int exponent_size = 6;
  // Views before this one are not coded at all. The translation uses 1, since it is relative to
  // the camera before.
  int first_view = 0;
  bool equal = false;
  // Indexed by view number even when first_view is above 0, so the skipped entries must still be
  // there.
  std::vector<double> values;  // one per view
};

// The parts of one number as they are sent. len is the mantissa's bit count and is needed to write
// it, because in precision mode it varies with the value.
struct Coded {
  int sign, exponent, mantissa, len;
};

Coded code_value(const ElementSpec& e, double v) {
  Coded c{v < 0, 0, 0, 0};
  // Uses the decoder project's own encoding routine for the exponent, mantissa and length; the
  // sign is settled separately from v < 0.
  encode_acquisition_magnitude(v, e.prec_mode, e.prec, e.mantissa_len, e.exponent_size, &c.exponent,
                               &c.mantissa, &c.len);
  return c;
}

double coded_value(const ElementSpec& e, double v) {
  const Coded c = code_value(e, v);
  double r = 0;
  // Encodes and decodes a value to find what the reader should get from it. As rounding is then
  // the same on both sides, tests can compare doubles for equality; how close the result is to v
  // needs a separate check.
  decode_acquisition_form(c.sign, c.exponent, c.mantissa, e.exponent_size, e.prec_mode, e.prec,
                          e.mantissa_len, &r);
  return r;
}

void put_element(Syntax& s, const ElementSpec& e, int views) {
  // The flag is sent only when at least two views are coded: with 3 views starting from view 1 it
  // is present, with 2 views it is not.
  if (views - e.first_view >= 2) s.u("element_equal_flag", 1, e.equal);
  if (e.prec_mode)
    s.u("prec", 5, e.prec);
  else
    s.u("mantissa_len_minus1", 5, e.mantissa_len - 1);
  // With equal values only the first coded view is written and the reader copies it to the rest.
  const int last = e.equal ? e.first_view : views - 1;
  for (int i = e.first_view; i <= last; ++i) {
    const Coded c = code_value(e, e.values[i]);
    s.u("sign", 1, c.sign)
        .u("exponent", e.exponent_size, c.exponent)
        .u("mantissa", c.len, c.mantissa);
  }
}

// Depth ranges use a fixed mantissa length of 20 bits and a 7-bit exponent.
ElementSpec depth_range(std::vector<double> v) {
  ElementSpec e;
  e.prec_mode = 0;
  e.exponent_size = 7;
  e.values = std::move(v);
  return e;
}

// Camera values use precision mode and a 6-bit exponent, so an exponent field of 63 is all ones
// here, while depth ranges reach that at 127.
ElementSpec camera(std::vector<double> v, int first_view = 0) {
  ElementSpec e;
  e.first_view = first_view;
  e.values = std::move(v);
  return e;
}

// Describes a subset SPS of three views with depth and camera data. A test that changes views must
// give every per-view vector at least that many entries, as the builder indexes them without
// checking.
struct Subset3dv {
  int profile = 139, id = 1, views = 3;
  bool depth = true;
  int acquisition_idc = 1;
  std::vector<int> view_ids = {0, 2, 1};
  std::vector<int> camera_order = {1, 0, 2};
  std::vector<int> deltas = {1, 1, 1};
  ElementSpec near = depth_range({16, 20, 24});
  ElementSpec far = depth_range({128, 128, 256});
  ElementSpec focal = camera({1000.5, 1000.5, 1000.5});
  ElementSpec translation = camera({0, -1.5, 3.25}, 1);
  int alc = 1;
  std::vector<int> nonlinear = {10, 20};
};

Syntax subset_syntax(const Subset3dv& o) {
  SpsOpts so;
  so.profile = o.profile;
  so.id = o.id;
  // The pictures are 2 x 2 macroblocks, so 32x32 samples.
  so.width_mbs = 2;
  so.height_map_units = 2;
  Syntax s = sps_syntax(so);
  const int n = o.views;
  s.u("bit_equal_to_one", 1, 1).ue("num_views_minus1", n - 1);
  for (int i = 0; i < n; ++i) s.ue("view_id", o.view_ids[i]);
  // The first pass writes the anchor references and the second the non-anchor ones, under the same
  // element names. With three views, occurrences 0 and 1 of num_refs_l0 are anchor counts and
  // occurrence 2 is the first non-anchor count.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 1; i < n; ++i) {
      s.ue("num_refs_l0", 1).ue("ref_l0", o.view_ids[0]);
      s.ue("num_refs_l1", 0);
    }
  }
  s.ue("num_level_values_signalled_minus1", 0)
      .u("level_idc", 8, 30)
      .ue("num_applicable_ops_minus1", 0)
      .u("applicable_op_temporal_id", 3, 0)
      .ue("applicable_op_num_target_views_minus1", 0)
      .ue("applicable_op_target_view_id", 0)
      .ue("applicable_op_num_views_minus1", 0);
  // Only the two depth profiles carry this extension. Profile 139 adds the view order deltas and
  // the depth coding tools to what 138 sends.
  if (o.profile == 138 || o.profile == 139) {
    s.u("depth_info_present_flag", 1, o.depth);
    if (o.depth) {
      // The camera order is sent whenever depth is present, but near, far and camera values only
      // with a nonzero acquisition_idc.
      s.u("acquisition_idc", 2, o.acquisition_idc);
      for (int i = 0; i < n; ++i) s.ue("camera_order", o.camera_order[i]);
      if (o.acquisition_idc) {
        s.u("depth_near_flag", 1, 1).u("depth_far_flag", 1, 1);
        put_element(s, o.near, n);
        put_element(s, o.far, n);
        // Focal length x and translation are sent and the other three left out, so the reader has
        // to keep the five camera elements apart by their flags.
        s.u("focal_length_x_flag", 1, 1)
            .u("focal_length_y_flag", 1, 0)
            .u("principal_point_x_flag", 1, 0)
            .u("principal_point_y_flag", 1, 0)
            .u("translation_flag", 1, 1);
        put_element(s, o.focal, n);
        put_element(s, o.translation, n);
        if (o.profile == 139)
          for (int i = 0; i < n; ++i) s.ue("texture_voidx_delta", o.deltas[i]);
      }
      if (o.profile == 139) {
        s.u("inloop_jvf_flag", 2, 1).ue("thres_for_jvf", 5);
        s.u("reduced_resolution", 1, 0)
            .u("slice_header_prediction", 1, 1)
            .u("inside_view_mvp", 1, 1)
            .u("depth_intra_skip_prediction", 1, 0)
            .u("PSIP", 1, 1)
            .ue("nonlinear_depth_num", (int64_t)o.nonlinear.size());
        for (int c : o.nonlinear) s.ue("nonlinear_depth_coeff", c);
      }
    } else if (o.profile == 139) {
      // Without depth, profile 139 sends a single flag for luminance compensation in place of the
      // depth settings.
      s.u("enable_alc_encoder_flag", 1, o.alc);
    }
  }
  s.u("mvc_vui_parameters_present_flag", 1, 0).u("additional_extension2_flag", 1, 0);
  return s;
}

TEST(ComponentOrder, DepthViewsFollowTheirTextureViews) {
  struct Case {
    std::vector<int> deltas;
    std::vector<int> index, is_depth;
  };
  // A delta is the number of texture views coded since the previous depth view. For {2, 0, 1} the
  // order is texture 0, texture 1, depth 0, depth 1, texture 2, depth 2. A delta of 0 at the start
  // puts a depth view before its texture.
  const Case cases[] = {
      {{1, 1}, {0, 0, 1, 1}, {0, 1, 0, 1}},
      {{0, 2}, {0, 0, 1, 1}, {1, 0, 0, 1}},
      {{0, 0}, {0, 1, 0, 1}, {1, 1, 0, 0}},
      {{2, 0, 1}, {0, 1, 0, 1, 2, 2}, {0, 0, 1, 1, 0, 1}},
      {{1}, {0, 0}, {0, 1}},
  };
  auto vid = std::make_unique<VideoParams>();
  for (const Case& c : cases) {
    build_component_order(vid.get(), c.deltas.data(), (int)c.deltas.size());
    // One structure serves all cases and may hold slots from a longer order, so the comparison
    // stops at the length expected.
    for (size_t k = 0; k < c.index.size(); ++k) {
      EXPECT_EQ(vid->component_index[k], c.index[k]) << "slot " << k;
      EXPECT_EQ(vid->component_is_depth[k], c.is_depth[k]) << "slot " << k;
    }
  }
}

TEST_F(ParsetTest, MultiviewSubsetSpsReadsNoThreeDimensionalExtension) {
  Subset3dv o;
  o.profile = 118;
  o.views = 2;
  // View ids that differ from the view indices show which of the two a field holds: references and
  // the returned first view are ids.
  o.view_ids = {3, 7};
  feed(NALU_TYPE_SUB_SPS, subset_syntax(o));
  const SubsetSeqParamSet& sub = vid_->subset_sps_table[1];
  ASSERT_EQ(sub.valid, 1);
  EXPECT_EQ(sub.num_views_minus1, 1);
  EXPECT_EQ(sub.view_id[1], 7);
  EXPECT_EQ(sub.num_anchor_refs_l0[1], 1);
  EXPECT_EQ(sub.anchor_ref_l0[1][0], 3);
  EXPECT_EQ(sub.num_non_anchor_refs_l1[1], 0);
  EXPECT_EQ(sub.level_idc[0], 30);
  EXPECT_EQ(sub.has_depth, 0);
  EXPECT_EQ(sub.sps.layer, 0);
  EXPECT_EQ(vid_->sps_3dv_ext_table[1].valid, 0);
  // Entry 0 is the base for predicting depth parameter sets and must not appear for a set without
  // the 3D-video extension.
  EXPECT_EQ(vid_->dps_table[0], nullptr);
  EXPECT_EQ(vid_->num_of_views, 2);
  EXPECT_EQ(vid_->texture_view_ids[1], 7);
  SubsetSeqParamSet* first = nullptr;
  EXPECT_EQ(find_first_valid_subset_sps(vid_, &first), 3);
  EXPECT_EQ(first, &vid_->subset_sps_table[1]);

  // A subset SPS of a single-view profile carries neither extension.
  SpsOpts plain;
  plain.id = 4;
  Syntax s = sps_syntax(plain);
  s.u("additional_extension2_flag", 1, 0);
  feed(NALU_TYPE_SUB_SPS, s);
  EXPECT_EQ(vid_->subset_sps_table[4].valid, 1);
  // A view count of -1 marks a set that has no multiview part, as distinct from 0, which would
  // mean one view.
  EXPECT_EQ(vid_->subset_sps_table[4].num_views_minus1, -1);
}

TEST_F(ParsetTest, TextureSubsetSpsOfTheExtendedProfileSetsLuminanceCompensation) {
  Subset3dv o;
  o.depth = false;
  o.view_ids = {0, 1, 2};
  feed(NALU_TYPE_SUB_SPS, subset_syntax(o));
  ASSERT_EQ(vid_->subset_sps_table[1].valid, 1);
  // The flag is sent only because depth is off. The second set, with the flag 0, must clear the
  // value again and not leave the earlier one standing.
  EXPECT_EQ(vid_->alc_enabled_in_sps, 1);
  EXPECT_EQ(vid_->subset_sps_table[1].has_depth, 0);
  EXPECT_EQ(vid_->texture_seq_width, 32);
  EXPECT_EQ(vid_->texture_view_ids[2], 2);
  ASSERT_NE(vid_->dps_table[0], nullptr);  // every 3D-video subset SPS renews the base set
  o.alc = 0;
  feed(NALU_TYPE_SUB_SPS, subset_syntax(o));
  EXPECT_EQ(vid_->alc_enabled_in_sps, 0);
}

TEST_F(ParsetTest, DepthSubsetSpsCarriesTheCameraValuesAndTheDepthSettings) {
  zartest::ScratchDir dir;
  // The log is opened while the subset SPS is handled, so its name has to be in place before the
  // set is fed.
  strcpy(inp_.CameraFile, dir.file("cameras.log").c_str());
  Subset3dv o;
  feed(NALU_TYPE_SUB_SPS, subset_syntax(o));
  const SubsetSeqParamSet& sub = vid_->subset_sps_table[1];
  const Sps3dvExtension& ext = vid_->sps_3dv_ext_table[1];
  ASSERT_EQ(sub.valid, 1);
  EXPECT_EQ(sub.has_depth, 1);
  EXPECT_EQ(sub.sps.layer, 1);
  EXPECT_EQ(ext.valid, 1);
  EXPECT_EQ(ext.subset_sps, &sub);
  EXPECT_EQ(ext.acquisition_idc, 1);
  EXPECT_EQ(ext.camera_order[0], 1);
  const AcquisitionInfo* info = ext.acquisition_info;
  EXPECT_EQ(info->num_views, 3);
  EXPECT_EQ(info->pred_direction, 2);
  for (int i = 0; i < 3; ++i) {
    // The exact comparison shows that the reader rebuilds what was coded, and the tolerance check
    // further down that the coding itself is close to the requested depth.
    EXPECT_EQ(info->depth_near_ae->reconstructed_value[i], coded_value(o.near, o.near.values[i]));
    EXPECT_EQ(info->depth_far_ae->reconstructed_value[i], coded_value(o.far, o.far.values[i]));
    EXPECT_EQ(info->focal_length_x_ae->reconstructed_value[i], coded_value(o.focal, 1000.5));
    EXPECT_NEAR(info->depth_near_ae->reconstructed_value[i], o.near.values[i], 1e-4);
  }
  // All three focal lengths are the same, yet each was sent; the flag reports how the values were
  // coded and not whether they agree.
  EXPECT_EQ(info->focal_length_x_ae->element_equal_flag, 0);
  // The translation is coded from view 1 on; view 0 is 0.
  EXPECT_EQ(info->translation_ae->reconstructed_value[0], 0);
  EXPECT_EQ(info->translation_ae->reconstructed_value[1], -1.5);
  EXPECT_EQ(info->translation_ae->reconstructed_value[2], 3.25);
  EXPECT_EQ(info->focal_length_y_ae->update_flag, 0);

  // The base of prediction is a copy of the extension's values.
  ASSERT_NE(vid_->dps_table[0], nullptr);
  EXPECT_EQ(vid_->dps_table[0]->acquisition_info->depth_far_ae->mantissa[2],
            info->depth_far_ae->mantissa[2]);
  // The contents match but the object must be another one, so that a later extension can be read
  // without changing the base of prediction.
  EXPECT_NE(vid_->dps_table[0]->acquisition_info, info);

  EXPECT_EQ(vid_->depth_coding_present, 1);
  EXPECT_EQ(vid_->depth_value_count, 256);
  EXPECT_EQ(vid_->depth_seq_width, 32);
  EXPECT_EQ(vid_->depth_seq_chroma_height, 16);
  EXPECT_EQ(vid_->depth_view_ids[1], 2);
  EXPECT_EQ(vid_->inloop_jvf_flag, 1);
  EXPECT_EQ(vid_->jvf_threshold, 5);
  EXPECT_EQ(vid_->slice_header_prediction, 1);
  EXPECT_EQ(vid_->inside_view_mvp, 1);
  EXPECT_EQ(vid_->PSIP, 1);
  EXPECT_EQ(vid_->nonlinear_depth_num, 2);
  // The two coefficients sent are stored from index 1 on, with a 0 before and after them.
  EXPECT_EQ(vid_->nonlinear_depth_model[0], 0);
  EXPECT_EQ(vid_->nonlinear_depth_model[1], 10);
  EXPECT_EQ(vid_->nonlinear_depth_model[2], 20);
  EXPECT_EQ(vid_->nonlinear_depth_model[3], 0);
  // Deltas of 1 alternate texture and depth: texture 0, depth 0, texture 1, depth 1 and so on.
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(vid_->component_is_depth[k], k % 2) << k;
    EXPECT_EQ(vid_->component_index[k], k / 2) << k;
  }

  // One camera log per run, with its header.
  ASSERT_NE(vid_->camera_log, nullptr);
  FILE* log = vid_->camera_log;
  // Feeding the set again must keep the same handle; a second open would start the log over and
  // lose its lines.
  feed(NALU_TYPE_SUB_SPS, subset_syntax(o));
  EXPECT_EQ(vid_->camera_log, log);
  // The header may still be in the stdio buffer, and the file is read below through a second
  // handle, which sees only what was flushed.
  fflush(log);
  FILE* f = fopen(inp_.CameraFile, "rb");
  ASSERT_NE(f, nullptr);
  char line[200] = {};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  fclose(f);
  EXPECT_STREQ(
      line,
      "#ViewNum    StartFrame   EndFrame  FocalLength        Position       CShift         "
      "ZNear           ZFar\n");
}

TEST_F(ParsetTest, DepthSubsetSpsWithoutCameraValuesStillSendsTheCameraOrder) {
  Subset3dv o;
  o.acquisition_idc = 0;
  // The reversed order differs from the default one, so leftovers of a default cannot pass the
  // checks.
  o.camera_order = {2, 1, 0};
  feed(NALU_TYPE_SUB_SPS, subset_syntax(o));
  const Sps3dvExtension& ext = vid_->sps_3dv_ext_table[1];
  ASSERT_EQ(vid_->subset_sps_table[1].valid, 1);
  EXPECT_EQ(ext.acquisition_idc, 0);
  EXPECT_EQ(ext.camera_order[0], 2);
  EXPECT_EQ(ext.camera_order[2], 0);
  // The elements after it stay in step.
  EXPECT_EQ(vid_->jvf_threshold, 5);
  EXPECT_EQ(vid_->nonlinear_depth_model[2], 20);
}

TEST_F(ParsetTest, ElementEqualCodesOnlyTheFirstView) {
  Subset3dv o;
  o.views = 4;
  // The vectors have to grow along with the view count. Near depth, focal length and translation
  // are sent once, while the far depth sends four values, so equal and unequal elements follow
  // each other.
  o.view_ids = {0, 1, 2, 3};
  o.camera_order = {0, 1, 2, 3};
  o.deltas = {1, 1, 1, 1};
  o.near = depth_range({16, 16, 16, 16});
  o.near.equal = true;
  o.far = depth_range({128, 129, 130, 131});
  o.focal = camera({900, 900, 900, 900});
  o.focal.equal = true;
  o.translation = camera({0, 7, 7, 7}, 1);
  o.translation.equal = true;  // views 2 and 3 copy view 1
  feed(NALU_TYPE_SUB_SPS, subset_syntax(o));
  ASSERT_EQ(vid_->subset_sps_table[1].valid, 1);
  const AcquisitionInfo* info = vid_->sps_3dv_ext_table[1].acquisition_info;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(info->depth_near_ae->reconstructed_value[i], coded_value(o.near, 16)) << i;
    EXPECT_EQ(info->focal_length_x_ae->reconstructed_value[i], coded_value(o.focal, 900)) << i;
    EXPECT_NEAR(info->depth_far_ae->reconstructed_value[i], 128 + i, 1e-3) << i;
  }
  EXPECT_EQ(info->translation_ae->reconstructed_value[0], 0);
  // The value 7 has an exact binary form, so no tolerance is needed. View 0 lies before the first
  // coded view and stays 0.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(info->translation_ae->reconstructed_value[i], 7) << i;
  EXPECT_EQ(info->depth_near_ae->element_equal_flag, 1);
  EXPECT_EQ(info->depth_far_ae->element_equal_flag, 0);
}

// Depth parameter sets: explicit and predicted.
Syntax dps_header(int id, int direction, int ref0, int ref1, int weight, int views) {
  Syntax s;
  // Direction 0 predicts from two sets with a weight, 1 from one set, and 2 codes the values
  // explicitly; the header carries just the references its direction needs. The element name is
  // spelled the way the reader's messages spell it.
  s.ue("dep_parameter_set_id", id).u("pre_direcion", 2, direction);
  if (direction <= 1) s.ue("ref_element_id0", ref0);
  if (direction == 0) s.ue("ref_element_id1", ref1).u("pred_weight0", 6, weight);
  s.ue("num_views_minus1", views - 1);
  return s;
}

// With vsp the camera part is sent with all its flags 0.
Syntax dps_explicit(int id, const ElementSpec& near, const ElementSpec& far, int views,
                    bool vsp = false) {
  // Direction 2 needs no reference or weight, hence the zeros, which the header leaves out.
  Syntax s = dps_header(id, 2, 0, 0, 0, views);
  s.u("depth_near_flag", 1, 1).u("depth_far_flag", 1, 1);
  put_element(s, near, views);
  put_element(s, far, views);
  s.u("vsp_param_flag", 1, vsp);
  if (vsp)
    for (int k = 0; k < 5; ++k) s.u("camera_flag", 1, 0);
  return s;
}

// Starts with a depth subset SPS already read. It fills entry 0, from which a depth parameter set
// takes the elements it does not send, so without it any such set would be refused.
class DepthParameterSetTest : public ParsetTest {
 protected:
  void SetUp() override {
    ParsetTest::SetUp();
    feed(NALU_TYPE_SUB_SPS, subset_syntax(base_));
    ASSERT_NE(vid_->dps_table[0], nullptr);
  }
  const AcquisitionElement* element(int id, int which) {
    // Looks the set up at each call. Feeding a set under the same id replaces the stored one, so a
    // pointer returned earlier must not be used after that.
    return acquisition_element(vid_->dps_table[id]->acquisition_info, which);
  }
  Subset3dv base_;
};

TEST_F(DepthParameterSetTest, ExplicitSetIsStoredUnderItsId) {
  const ElementSpec near = depth_range({10, 11, 12});
  const ElementSpec far = depth_range({300, 310, 320});
  feed(NALU_TYPE_DPS, dps_explicit(3, near, far, 3, true));
  ASSERT_NE(vid_->dps_table[3], nullptr);
  EXPECT_EQ(vid_->dps_table[3]->is_valid, 1);
  EXPECT_EQ(vid_->dps_table[3]->num_views_minus1, 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(element(3, ACQ_DEPTH_NEAR)->reconstructed_value[i],
              coded_value(near, near.values[i]));
    EXPECT_EQ(element(3, ACQ_DEPTH_FAR)->reconstructed_value[i], coded_value(far, far.values[i]));
  }
  // Camera elements flagged 0 are the base set's.
  EXPECT_EQ(element(3, ACQ_FOCAL_LENGTH_X)->reconstructed_value[1],
            element(0, ACQ_FOCAL_LENGTH_X)->reconstructed_value[1]);
  EXPECT_EQ(element(3, ACQ_FOCAL_LENGTH_X)->update_flag, 0);
  EXPECT_EQ(element(3, ACQ_DEPTH_NEAR)->update_flag, 1);

  // A replacement releases the old set; the active one is dropped.
  vid_->active_dps = vid_->dps_table[3];
  // Near and far change places, so a value from the old set cannot be mistaken for the new one.
  feed(NALU_TYPE_DPS, dps_explicit(3, far, near, 3));
  EXPECT_EQ(vid_->active_dps, nullptr);
  EXPECT_EQ(element(3, ACQ_DEPTH_NEAR)->reconstructed_value[0], coded_value(far, 300));
}

TEST_F(DepthParameterSetTest, OneReferencePredictsFlaggedElementsAndCopiesTheOthersFromTheBase) {
  feed(NALU_TYPE_DPS, dps_explicit(3, depth_range({10, 11, 12}), depth_range({300, 310, 320}), 3));
  ASSERT_NE(vid_->dps_table[3], nullptr);
  // Set 5 predicts from set 3, not from the base, so that the two sources give different results
  // in the checks below.
  Syntax s = dps_header(5, 1, 3, 0, 0, 3);
  s.u("depth_near_flag", 1, 1).u("depth_far_flag", 1, 0);
  s.u("element_equal_flag", 1, 0);
  // view 0 skipped, view 1 a new mantissa, view 2 a new exponent.
  s.u("element_skip_flag", 1, 1);
  s.u("element_skip_flag", 1, 0)
      .u("sign", 1, 0)
      .u("exponent_skip_flag", 1, 1)
      .se("mantissa_diff", 5);
  s.u("element_skip_flag", 1, 0)
      .u("sign", 1, 0)
      .u("exponent_skip_flag", 1, 0)
      .u("exponent", 7, element(3, ACQ_DEPTH_NEAR)->exponent[2] + 1)
      .se("mantissa_diff", 0);
  s.u("vsp_param_flag", 1, 0);
  feed(NALU_TYPE_DPS, s);
  ASSERT_NE(vid_->dps_table[5], nullptr);
  const AcquisitionElement* ref = element(3, ACQ_DEPTH_NEAR);
  const AcquisitionElement* got = element(5, ACQ_DEPTH_NEAR);
  EXPECT_EQ(got->reconstructed_value[0], ref->reconstructed_value[0]);
  EXPECT_EQ(got->exponent[1], ref->exponent[1]);
  EXPECT_EQ(got->mantissa[1], ref->mantissa[1] + 5);
  EXPECT_EQ(got->exponent[2], ref->exponent[2] + 1);
  EXPECT_EQ(got->reconstructed_value[2], 2 * ref->reconstructed_value[2]);
  // A predicted element sends no mantissa length, so it has to take over the length of its
  // reference.
  EXPECT_EQ(got->fixed_mantissa_len, ref->fixed_mantissa_len);
  // depth_far was not sent: it comes from the base set, not from set 3.
  EXPECT_EQ(element(5, ACQ_DEPTH_FAR)->reconstructed_value[2],
            element(0, ACQ_DEPTH_FAR)->reconstructed_value[2]);
}

TEST_F(DepthParameterSetTest, TwoReferencesMixTheirMantissasByTheWeight) {
  feed(NALU_TYPE_DPS, dps_explicit(2, depth_range({17, 21, 25}), depth_range({129, 130, 131}), 3));
  ASSERT_NE(vid_->dps_table[2], nullptr);
  // The references are set 0 with weight 48 and set 2 with the remaining 64 - 48 = 16. View 0 thus
  // lies a quarter of the way from 16 to 17, at about 16.25.
  Syntax s = dps_header(6, 0, 0, 2, 48, 3);
  s.u("depth_near_flag", 1, 1).u("depth_far_flag", 1, 0).u("element_equal_flag", 1, 0);
  for (int i = 0; i < 3; ++i) s.u("element_skip_flag", 1, 1);
  s.u("vsp_param_flag", 1, 0);
  feed(NALU_TYPE_DPS, s);
  ASSERT_NE(vid_->dps_table[6], nullptr);
  const AcquisitionElement* e0 = element(0, ACQ_DEPTH_NEAR);
  const AcquisitionElement* e2 = element(2, ACQ_DEPTH_NEAR);
  const AcquisitionElement* got = element(6, ACQ_DEPTH_NEAR);
  for (int i = 0; i < 3; ++i) {
    // Mixing mantissas gives a meaningful number only when both references share the exponent, so
    // the test makes sure of that first.
    ASSERT_EQ(e0->exponent[i], e2->exponent[i]);  // 16..31 share an exponent
    EXPECT_EQ(got->exponent[i], e0->exponent[i]);
    // Adding 32 before the shift by 6 rounds to the nearest value.
    EXPECT_EQ(got->mantissa[i], (48 * e0->mantissa[i] + 16 * e2->mantissa[i] + 32) >> 6) << i;
  }
  EXPECT_EQ(vid_->dps_table[6]->acquisition_info->pred_weight0, 48u);
}

// No base set exists yet, so elements that are flagged 0 would have no source. The set is well
// formed otherwise, and the refusal comes from the order alone.
TEST_F(ParsetTest, DepthParameterSetBeforeAnySubsetSpsIsRefused) {
  const std::string out = feed_captured(
      NALU_TYPE_DPS, dps_explicit(1, depth_range({1, 2}), depth_range({3, 4}), 2).rbsp());
  EXPECT_NE(out.find("before any 3D-video subset SPS"), std::string::npos) << out;
  EXPECT_EQ(vid_->dps_table[1], nullptr);
}

TEST_F(DepthParameterSetTest, DamagedDepthParameterSetsAreRefused) {
  const Damage cases[] = {
      {"dep_parameter_set_id", 32, 0, "dep_parameter_set_id 32 out of range"},
      {"pre_direcion", 3, 0, "pre_direcion 3 out of range"},
      {"num_views_minus1", 16, 0, "num_views_minus1 16 out of range"},
      {"mantissa_len_minus1", 30, 0, "mantissa_len 31 out of range"},
      {"exponent", 127, 0, "exponent 127 of view 0 is not allowed"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.element);
    feed_damaged(NALU_TYPE_DPS,
                 dps_explicit(4, depth_range({10, 11, 12}), depth_range({300, 310, 320}), 3), d);
    EXPECT_EQ(vid_->dps_table[4], nullptr);
  }
  // References must name stored sets.
  const std::pair<int, const char*> refs[] = {{9, "reference depth parameter set 9 does not exist"},
                                              {40, "ref_element_id0 40 out of range"}};
  for (const auto& [ref, message] : refs) {
    Syntax s = dps_header(4, 1, ref, 0, 0, 3);
    s.u("depth_near_flag", 1, 0).u("depth_far_flag", 1, 0).u("vsp_param_flag", 1, 0);
    const std::string out = feed_captured(NALU_TYPE_DPS, s.rbsp());
    EXPECT_NE(out.find(message), std::string::npos) << out;
    EXPECT_EQ(vid_->dps_table[4], nullptr);
  }
  // A predicted mantissa that leaves its range.
  Syntax s = dps_header(4, 1, 0, 0, 0, 3);
  s.u("depth_near_flag", 1, 1).u("depth_far_flag", 1, 0).u("element_equal_flag", 1, 0);
  s.u("element_skip_flag", 1, 0)
      .u("sign", 1, 0)
      .u("exponent_skip_flag", 1, 1)
      .se("mantissa_diff", -100000000);
  const std::string out = feed_captured(NALU_TYPE_DPS, s.rbsp());
  EXPECT_NE(out.find("does not fit"), std::string::npos) << out;
}

TEST_F(ParsetTest, DamagedSubsetSequenceParameterSetsAreRefused) {
  // Occurrences pick the place to damage. The exponents of near and far fill 0 to 5 for three
  // views, so 6 is the first focal length, where 63 is the reserved 6-bit value. Raising the third
  // delta to 2 makes the sum 1 + 1 + 2 = 4, more than the three texture views there are.
  const Damage cases[] = {
      {"num_views_minus1", 16, 0, "num_views_minus1 16 out of range"},
      {"view_id", 1024, 1, "view_id 1024 out of range"},
      {"view_id", 0, 1, "view_id 0 is given twice"},
      {"num_refs_l0", 3, 0, "num_anchor_refs_l0 3 out of range"},
      {"ref_l0", 5, 1, "anchor_ref_l0 5 of view 2 names no view"},
      {"num_refs_l0", 16, 2, "num_non_anchor_refs_l0 16 out of range"},
      {"num_level_values_signalled_minus1", 64, 0, "out of range"},
      {"num_applicable_ops_minus1", 1024, 0, "out of range"},
      {"num_applicable_ops_minus1", 900, 0, "do not fit the RBSP"},
      {"applicable_op_num_target_views_minus1", 1024, 0, "out of range"},
      {"bit_equal_to_one", 0, 0, "bit_equal_to_one is not equal to 1!"},
      {"camera_order", 1024, 2, "camera_order 1024 out of range"},
      {"mantissa_len_minus1", 31, 0, "mantissa_len 32 out of range"},
      {"exponent", 63, 6, "exponent 63 of view 0 is not allowed"},
      {"texture_voidx_delta", 4, 0, "texture_voidx_delta 4 out of range"},
      {"texture_voidx_delta", 2, 2, "texture_voidx_delta 2 out of range"},
      {"nonlinear_depth_num", 255, 0, "nonlinear_depth_num 255 out of range"},
      {"nonlinear_depth_coeff", 256, 1, "nonlinear_depth_coeff 256 out of range"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.element);
    feed(NALU_TYPE_SUB_SPS, subset_syntax(Subset3dv{}));
    ASSERT_EQ(vid_->subset_sps_table[1].valid, 1);
    // Both pointers refer to the entry that is about to be refused, so that the test sees the
    // active subset SPS being dropped with it.
    vid_->active_sps = &vid_->subset_sps_table[1].sps;
    vid_->active_subset_sps = &vid_->subset_sps_table[1];
    feed_damaged(NALU_TYPE_SUB_SPS, subset_syntax(Subset3dv{}), d);
    const SubsetSeqParamSet& sub = vid_->subset_sps_table[1];
    EXPECT_EQ(sub.valid, 0);
    EXPECT_EQ(sub.num_views_minus1, -1) << "nothing of a refused set is kept";
    EXPECT_EQ(vid_->active_subset_sps, nullptr);
  }
  // A refused SPS part leaves the entry as it was.
  feed(NALU_TYPE_SUB_SPS, subset_syntax(Subset3dv{}));
  // Errors are treated differently by place: one in the leading SPS part is found before the entry
  // is touched and keeps the old set, while one behind it clears the entry.
  Syntax s = subset_syntax(Subset3dv{});
  s.set("chroma_format_idc", 7);
  feed_captured(NALU_TYPE_SUB_SPS, s.rbsp());
  EXPECT_EQ(vid_->subset_sps_table[1].valid, 1);
}

// ---------------------------------------------------------------- streams against ffmpeg

std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // A command that cannot be started gives empty output, which callers see as no result. Standard
  // error is included only where the command redirects it.
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool have_tool(const char* name) {
  // Asks the shell whether the program is on the path, without running it.
  return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string conformance_dir() { return std::string(ZAR_CONFORMANCE_DIR); }

Bytes read_bytes(const std::string& path) {
  Bytes d;
  FILE* f = fopen(path.c_str(), "rb");
  // A file that cannot be read gives no bytes and in turn no NAL units, so the failure shows up in
  // the checks on the units.
  if (!f) return d;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) d.insert(d.end(), buf, buf + n);
  fclose(f);
  return d;
}

// NAL units of an Annex B stream, header byte first, emulation prevention removed.
std::vector<Bytes> split_annex_b(const Bytes& d) {
  std::vector<size_t> starts;
  // Written as i + 3 <= size because subtracting from an unsigned size would wrap around for a
  // stream shorter than 3 bytes.
  for (size_t i = 0; i + 3 <= d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  std::vector<Bytes> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    // A unit ends where the next 3-byte start code begins. If that code has a fourth, leading zero
    // byte, the zero stays at the end of this unit.
    const size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : d.size();
    if (end <= starts[k]) continue;
    Bytes u(d.begin() + (long)starts[k], d.begin() + (long)end);
    // The count starts at 1 to pass over the header byte. The bytes are compacted in place, and
    // the vector is then cut to the returned length.
    const int len = remove_emulation_prevention(u.data(), (int)u.size(), 1);
    if (len < 1) continue;
    u.resize((size_t)len);
    units.push_back(u);
  }
  return units;
}

using Fields = std::map<std::string, int64_t>;

struct TraceBlock {
  // True for an SPS, false for a PPS. The fields in raw keep their printed order, which the
  // rebuilding of scaling lists depends on.
  bool sps;
  std::vector<std::pair<std::string, int64_t>> raw;
};

// The SPS and PPS that ffmpeg's trace_headers prints: those of the packets,
// or those of the extradata when it stops before the first packet.
std::vector<TraceBlock> ffmpeg_parameter_sets(const std::string& path) {
  // Copies the stream without decoding and passes only NAL types 7 and 8, so a subset SPS, type
  // 15, is never printed. The trace goes to standard error and is redirected. The path stands in
  // single quotes and must not contain one.
  const std::string cmd =
      "ffmpeg -nostdin -nostats -hide_banner -loglevel info -f h264 -i '" + path +
      "' -c copy -bsf:v 'filter_units=pass_types=7-8,trace_headers' -f null - 2>&1";
  std::istringstream in(run_command(cmd));
  std::vector<TraceBlock> extradata, packets;
  std::vector<TraceBlock>* target = &extradata;
  TraceBlock* current = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("[trace_headers @ ");
    if (at == std::string::npos) continue;
    const size_t close = line.find("] ", at);
    if (close == std::string::npos) continue;
    const std::string text = line.substr(close + 2);
    if (text.rfind("Packet:", 0) == 0) {
      // Sets seen before the first packet come from the extradata and are usually printed again
      // with the packets; they are kept apart so that none is counted twice.
      target = &packets;
      current = nullptr;
    } else if (text == "Sequence Parameter Set" || text == "Picture Parameter Set") {
      target->push_back({text[0] == 'S', {}});
      // Points into the vector, which may move when it grows. That does no harm here, as the
      // pointer is set anew right after each insertion.
      current = &target->back();
    } else if (current && !text.empty() && isdigit((unsigned char)text[0])) {
      std::istringstream f(text);
      std::string pos, name, bits, eq;
      long long value;
      // A field line reads position, name, bits, "=", value. Lines starting with a digit that do
      // not have this form are passed over without ending the block.
      if (f >> pos >> name >> bits >> eq >> value && eq == "=")
        current->raw.push_back({name, value});
    } else {
      current = nullptr;
    }
  }
  return packets.empty() ? extradata : packets;
}

// ffmpeg's fields under the names of `ours` below: the HRD blocks prefixed
// "nal:" or "vcl:", the scaling lists rebuilt from their deltas in scan order.
Fields normalise(const TraceBlock& b) {
  // Walks the fields in order and keeps two pieces of state: the scaling list being rebuilt, with
  // list at -1 when there is none, and the prefix of the HRD block last announced.
  Fields out;
  std::string hrd;
  int list = -1, size = 0, j = 0, last = 8, next = 8;
  auto close_list = [&]() {
    if (list < 0) return;
    // A list that stops early repeats its last value, so the remaining entries are filled here. j
    // goes on from where the deltas ended.
    for (; j < size; ++j)
      out["scaling_list[" + std::to_string(list) + "][" + std::to_string(j) + "]"] = last;
    list = -1;
  };
  static const char* const kHrd[] = {"cpb_cnt_minus1",
                                     "bit_rate_scale",
                                     "cpb_size_scale",
                                     "bit_rate_value_minus1",
                                     "cpb_size_value_minus1",
                                     "cbr_flag",
                                     "initial_cpb_removal_delay_length_minus1",
                                     "cpb_removal_delay_length_minus1",
                                     "dpb_output_delay_length_minus1",
                                     "time_offset_length"};
  for (const auto& [name, value] : b.raw) {
    const std::string base = name.substr(0, name.find('['));
    if (base == "delta_scale") {
      if (list < 0 || j >= size) continue;
      // Adding 256 keeps the sum from going negative before the modulo. A result of 0 means stop:
      // from 8, a delta of -8 gives 0, last stays 8, and the whole list is recorded as 8.
      next = (int)((last + value + 256) % 256);
      last = next == 0 ? last : next;
      out["scaling_list[" + std::to_string(list) + "][" + std::to_string(j++) + "]"] = last;
      if (next == 0) close_list();
      continue;
    }
    // Any other field ends the list, including the present flag of the next one.
    close_list();
    // These have no counterpart in our structures: NAL header, trailing bits, reserved bits and
    // constraint_set5_flag.
    if (base == "forbidden_zero_bit" || base == "nal_ref_idc" || base == "nal_unit_type" ||
        base.rfind("rbsp_", 0) == 0 || base.rfind("reserved_", 0) == 0 ||
        base == "constraint_set5_flag")
      continue;
    // Both HRD blocks use the same field names, and the flag in front of a block tells which one
    // follows. The prefix keeps the second from overwriting the first.
    if (base == "nal_hrd_parameters_present_flag") hrd = "nal:";
    if (base == "vcl_hrd_parameters_present_flag") hrd = "vcl:";
    bool in_hrd = false;
    for (const char* h : kHrd) in_hrd |= base == h;
    out[(in_hrd ? hrd : "") + name] = value;
    if ((base == "seq_scaling_list_present_flag" || base == "pic_scaling_list_present_flag") &&
        value) {
      // Takes the list number from the brackets in the name; numbers below 6 are 4x4 lists with 16
      // entries, the others 8x8 lists with 64.
      list = atoi(name.c_str() + name.find('[') + 1);
      size = list < 6 ? 16 : 64;
      j = 0;
      last = next = 8;
    }
  }
  close_list();
  return out;
}

std::string idx(const char* name, int i) {
  return std::string(name) + "[" + std::to_string(i) + "]";
}

void hrd_fields(Fields& f, const std::string& p, const HrdParams& h) {
  f[p + "cpb_cnt_minus1"] = h.cpb_cnt_minus1;
  f[p + "bit_rate_scale"] = h.bit_rate_scale;
  f[p + "cpb_size_scale"] = h.cpb_size_scale;
  // The limit of 32 keeps the loop inside the arrays whatever the count field holds.
  for (unsigned i = 0; i <= h.cpb_cnt_minus1 && i < 32; ++i) {
    f[p + idx("bit_rate_value_minus1", (int)i)] = h.bit_rate_value_minus1[i];
    f[p + idx("cpb_size_value_minus1", (int)i)] = h.cpb_size_value_minus1[i];
    f[p + idx("cbr_flag", (int)i)] = h.cbr_flag[i];
  }
  f[p + "initial_cpb_removal_delay_length_minus1"] = h.initial_cpb_removal_delay_length_minus1;
  f[p + "cpb_removal_delay_length_minus1"] = h.cpb_removal_delay_length_minus1;
  f[p + "dpb_output_delay_length_minus1"] = h.dpb_output_delay_length_minus1;
  f[p + "time_offset_length"] = h.time_offset_length;
}

void list_fields(Fields& f, const int* flags, int count, const int (*l4)[16], const int (*l8)[64]) {
  for (int i = 0; i < count; ++i) {
    if (!flags[i]) continue;
    const int size = i < 6 ? 16 : 64;
    for (int j = 0; j < size; ++j) {
      // Our lists are stored in raster order, while the rebuilt ones are in scan order. Reading
      // through the scan table brings both into the same order; 8x8 lists are numbered from 6 but
      // stored from 0.
      const int v = i < 6 ? l4[i][frame_scan_4x4_raster[j]] : l8[i - 6][frame_scan_8x8_raster[j]];
      f["scaling_list[" + std::to_string(i) + "][" + std::to_string(j) + "]"] = v;
    }
  }
}

// Every field of our SPS under ffmpeg's name.
Fields ours(const SeqParamSet& s, int lossless) {
  // Fields that the stream did not send may be entered too, since the comparison goes through
  // ffmpeg's names and ignores the rest. The names on the left must be exactly those ffmpeg
  // prints, which differ from ours in places, such as max_num_ref_frames.
  Fields f;
  f["profile_idc"] = s.profile_idc;
  f["constraint_set0_flag"] = s.constrained_set0_flag;
  f["constraint_set1_flag"] = s.constrained_set1_flag;
  f["constraint_set2_flag"] = s.constrained_set2_flag;
  f["constraint_set3_flag"] = s.constrained_set3_flag;
  f["constraint_set4_flag"] = s.constrained_set4_flag;
  f["level_idc"] = s.level_idc;
  f["seq_parameter_set_id"] = s.seq_parameter_set_id;
  f["chroma_format_idc"] = s.chroma_format_idc;
  f["separate_colour_plane_flag"] = s.separate_colour_plane_flag;
  f["bit_depth_luma_minus8"] = s.bit_depth_luma_minus8;
  f["bit_depth_chroma_minus8"] = s.bit_depth_chroma_minus8;
  // The lossless flag is kept in the VideoParams and not in the set, so the caller has to pass it
  // in.
  f["qpprime_y_zero_transform_bypass_flag"] = lossless;
  f["seq_scaling_matrix_present_flag"] = s.seq_scaling_matrix_present_flag;
  for (int i = 0; i < 12; ++i)
    f[idx("seq_scaling_list_present_flag", i)] = s.seq_scaling_list_present_flag[i];
  list_fields(f, s.seq_scaling_list_present_flag, 12, s.scaling_list_4x4, s.scaling_list_8x8);
  f["log2_max_frame_num_minus4"] = s.log2_max_frame_num_minus4;
  f["pic_order_cnt_type"] = s.pic_order_cnt_type;
  f["log2_max_pic_order_cnt_lsb_minus4"] = s.log2_max_pic_order_cnt_lsb_minus4;
  f["delta_pic_order_always_zero_flag"] = s.delta_pic_order_always_zero_flag;
  f["offset_for_non_ref_pic"] = s.offset_for_non_ref_pic;
  f["offset_for_top_to_bottom_field"] = s.offset_for_top_to_bottom_field;
  f["num_ref_frames_in_pic_order_cnt_cycle"] = s.num_ref_frames_in_pic_order_cnt_cycle;
  for (unsigned i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i)
    f[idx("offset_for_ref_frame", (int)i)] = s.offset_for_ref_frame[i];
  f["max_num_ref_frames"] = s.num_ref_frames;
  f["gaps_in_frame_num_allowed_flag"] = s.gaps_in_frame_num_value_allowed_flag;
  f["pic_width_in_mbs_minus1"] = s.pic_width_in_mbs_minus1;
  f["pic_height_in_map_units_minus1"] = s.pic_height_in_map_units_minus1;
  f["frame_mbs_only_flag"] = s.frame_mbs_only_flag;
  f["mb_adaptive_frame_field_flag"] = s.mb_adaptive_frame_field_flag;
  f["direct_8x8_inference_flag"] = s.direct_8x8_inference_flag;
  f["frame_cropping_flag"] = s.frame_cropping_flag;
  f["frame_crop_left_offset"] = s.frame_cropping_rect_left_offset;
  f["frame_crop_right_offset"] = s.frame_cropping_rect_right_offset;
  f["frame_crop_top_offset"] = s.frame_cropping_rect_top_offset;
  f["frame_crop_bottom_offset"] = s.frame_cropping_rect_bottom_offset;
  f["vui_parameters_present_flag"] = s.vui_parameters_present_flag;
  const VuiParams& v = s.vui_seq_parameters;
  f["aspect_ratio_info_present_flag"] = v.aspect_ratio_info_present_flag;
  f["aspect_ratio_idc"] = v.aspect_ratio_idc;
  f["sar_width"] = v.sar_width;
  f["sar_height"] = v.sar_height;
  f["overscan_info_present_flag"] = v.overscan_info_present_flag;
  f["overscan_appropriate_flag"] = v.overscan_appropriate_flag;
  f["video_signal_type_present_flag"] = v.video_signal_type_present_flag;
  f["video_format"] = v.video_format;
  f["video_full_range_flag"] = v.video_full_range_flag;
  f["colour_description_present_flag"] = v.colour_description_present_flag;
  f["colour_primaries"] = v.colour_primaries;
  f["transfer_characteristics"] = v.transfer_characteristics;
  f["matrix_coefficients"] = v.matrix_coefficients;
  f["chroma_loc_info_present_flag"] = v.chroma_loc_info_present_flag;
  f["chroma_sample_loc_type_top_field"] = v.chroma_sample_loc_type_top_field;
  f["chroma_sample_loc_type_bottom_field"] = v.chroma_sample_loc_type_bottom_field;
  f["timing_info_present_flag"] = v.timing_info_present_flag;
  f["num_units_in_tick"] = v.num_units_in_tick;
  f["time_scale"] = v.time_scale;
  f["fixed_frame_rate_flag"] = v.fixed_frame_rate_flag;
  f["nal_hrd_parameters_present_flag"] = v.nal_hrd_parameters_present_flag;
  hrd_fields(f, "nal:", v.nal_hrd);
  f["vcl_hrd_parameters_present_flag"] = v.vcl_hrd_parameters_present_flag;
  hrd_fields(f, "vcl:", v.vcl_hrd);
  f["low_delay_hrd_flag"] = v.low_delay_hrd_flag;
  f["pic_struct_present_flag"] = v.pic_struct_present_flag;
  f["bitstream_restriction_flag"] = v.bitstream_restriction_flag;
  f["motion_vectors_over_pic_boundaries_flag"] = v.motion_vectors_over_pic_boundaries_flag;
  f["max_bytes_per_pic_denom"] = v.max_bytes_per_pic_denom;
  f["max_bits_per_mb_denom"] = v.max_bits_per_mb_denom;
  f["log2_max_mv_length_horizontal"] = v.log2_max_mv_length_horizontal;
  f["log2_max_mv_length_vertical"] = v.log2_max_mv_length_vertical;
  f["max_num_reorder_frames"] = v.num_reorder_frames;
  f["max_dec_frame_buffering"] = v.max_dec_frame_buffering;
  return f;
}

Fields ours(const PicParamSet& p) {
  Fields f;
  f["pic_parameter_set_id"] = p.pic_parameter_set_id;
  f["seq_parameter_set_id"] = p.seq_parameter_set_id;
  f["entropy_coding_mode_flag"] = p.entropy_coding_mode_flag;
  f["bottom_field_pic_order_in_frame_present_flag"] =
      p.bottom_field_pic_order_in_frame_present_flag;
  f["num_slice_groups_minus1"] = p.num_slice_groups_minus1;
  f["slice_group_map_type"] = p.slice_group_map_type;
  for (int i = 0; i < 8; ++i) {
    f[idx("run_length_minus1", i)] = p.run_length_minus1[i];
    f[idx("top_left", i)] = p.top_left[i];
    f[idx("bottom_right", i)] = p.bottom_right[i];
  }
  f["slice_group_change_direction_flag"] = p.slice_group_change_direction_flag;
  f["slice_group_change_rate_minus1"] = p.slice_group_change_rate_minus1;
  f["pic_size_in_map_units_minus1"] = p.pic_size_in_map_units_minus1;
  // The array exists only for a set with explicit slice group ids.
  if (p.slice_group_id)
    for (unsigned i = 0; i <= p.pic_size_in_map_units_minus1; ++i)
      f[idx("slice_group_id", (int)i)] = p.slice_group_id[i];
  f["num_ref_idx_l0_default_active_minus1"] = p.num_ref_idx_l0_active_minus1;
  f["num_ref_idx_l1_default_active_minus1"] = p.num_ref_idx_l1_active_minus1;
  f["weighted_pred_flag"] = p.weighted_pred_flag;
  f["weighted_bipred_idc"] = p.weighted_bipred_idc;
  f["pic_init_qp_minus26"] = p.pic_init_qp_minus26;
  f["pic_init_qs_minus26"] = p.pic_init_qs_minus26;
  f["chroma_qp_index_offset"] = p.chroma_qp_index_offset;
  f["deblocking_filter_control_present_flag"] = p.deblocking_filter_control_present_flag;
  f["constrained_intra_pred_flag"] = p.constrained_intra_pred_flag;
  f["redundant_pic_cnt_present_flag"] = p.redundant_pic_cnt_present_flag;
  f["transform_8x8_mode_flag"] = p.transform_8x8_mode_flag;
  f["pic_scaling_matrix_present_flag"] = p.pic_scaling_matrix_present_flag;
  for (int i = 0; i < 12; ++i)
    f[idx("pic_scaling_list_present_flag", i)] = p.pic_scaling_list_present_flag[i];
  list_fields(f, p.pic_scaling_list_present_flag, 12, p.scaling_list_4x4, p.scaling_list_8x8);
  f["second_chroma_qp_index_offset"] = p.second_chroma_qp_index_offset;
  return f;
}

// Reads every parameter set of the stream through the handlers and compares
// each SPS and PPS with ffmpeg's reading of it.
void compare_with_ffmpeg(const std::string& path) {
  // Without a reference the loop below would compare nothing and pass, so an empty trace is a
  // failure.
  const std::vector<TraceBlock> reference = ffmpeg_parameter_sets(path);
  ASSERT_FALSE(reference.empty()) << "ffmpeg printed no parameter set for " << path;

  InputParams inp{};
  inp.DecodeAllLayers = 1;
  VideoParams* vid = nullptr;
  alloc_video_params_dec(&vid);
  vid->p_Inp = &inp;
  init_parameter_set_tables(vid);
  std::vector<std::pair<bool, Fields>> read;
  for (const Bytes& unit : split_annex_b(read_bytes(path))) {
    const int type = unit[0] & 0x1f;
    if (type != NALU_TYPE_SPS && type != NALU_TYPE_PPS && type != NALU_TYPE_SUB_SPS) continue;
    // The header is written anew with reference value 3; the original one contributes only its
    // type.
    NalPtr nal = make_nal(type, Bytes(unit.begin() + 1, unit.end()));
    SliceDataPartition* dp = load_parameter_set_rbsp(nal.get());
    if (type == NALU_TYPE_SPS) {
      // Reads the set twice, first into an object of its own for the field comparison and then
      // through the handler. Comparing the two shows that storing a set in the table loses
      // nothing.
      SeqParamSet* sps = AllocSPS();
      read_seq_parameter_set(vid, dp, sps);
      EXPECT_EQ(sps->is_valid, 1) << "SPS " << read.size();
      // The lossless flag has to be taken right after this read, because the next SPS overwrites
      // it.
      read.push_back({true, ours(*sps, vid->lossless_qpprime_flag)});
      handle_sps_nal_unit(vid, nal.get());
      if (sps->is_valid) {
        EXPECT_EQ(CompareSPS(sps, &vid->sps_table[sps->seq_parameter_set_id]), 1);
      }
      ReleaseSPS(sps);
    } else if (type == NALU_TYPE_PPS) {
      PicParamSet* pps = AllocPPS();
      InterpretPPS(vid, dp, pps);
      EXPECT_EQ(pps->is_valid, 1) << "PPS " << read.size();
      read.push_back({false, ours(*pps)});
      handle_pps_nal_unit(vid, nal.get());
      if (pps->is_valid) {
        EXPECT_EQ(ComparePPS(pps, &vid->pps_table[pps->pic_parameter_set_id]), 1);
      }
      ReleasePPS(pps);
    } else {
      // A subset SPS is checked for validity alone and does not enter the list, as the trace has
      // no counterpart and the positions would no longer match.
      int id = -1;
      read_subset_seq_parameter_set(vid, dp, &id);
      ASSERT_GE(id, 0);
      EXPECT_EQ(vid->subset_sps_table[id].valid, 1) << "subset SPS " << id;
    }
    free_partitions(dp, 1);
  }
  free_parameter_set_tables(vid);
  free_video_params_dec(vid);

  // The trace may list fewer sets than the stream holds, for instance when it has only extradata,
  // but never more. Sets are matched by position.
  ASSERT_LE(reference.size(), read.size());
  for (size_t k = 0; k < reference.size(); ++k) {
    // A different kind at the same position means the two lists have run apart, and further
    // comparison would be pointless.
    ASSERT_EQ(reference[k].sps, read[k].first) << "parameter set " << k;
    const Fields& mine = read[k].second;
    for (const auto& [name, value] : normalise(reference[k])) {
      auto it = mine.find(name);
      if (it == mine.end()) {
        // A field of ffmpeg that ours() lacks counts as a failure, so a newly printed element does
        // not go unnoticed.
        ADD_FAILURE() << "set " << k << ": no field " << name;
        continue;
      }
      EXPECT_EQ(it->second, value) << (reference[k].sps ? "SPS " : "PPS ") << k << ": " << name;
    }
  }
}

std::vector<std::string> conformance_streams() {
  std::vector<std::string> names;
  for (const char* sub : {"avc", "mvc"}) {
    const std::string dir = conformance_dir() + "/" + sub;
    DIR* d = opendir(dir.c_str());
    // A folder that does not exist adds no streams; the test further down turns an empty result
    // into a skip.
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".264") == 0)
        names.push_back(std::string(sub) + "/" + n);
    }
    closedir(d);
  }
  // readdir gives no particular order, and sorting keeps the order of the tests the same on every
  // machine.
  std::sort(names.begin(), names.end());
  return names;
}

class ConformanceParameterSets : public ::testing::TestWithParam<std::string> {};

TEST_P(ConformanceParameterSets, AgreeWithFfmpeg) {
  if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  compare_with_ffmpeg(conformance_dir() + "/" + GetParam());
}

INSTANTIATE_TEST_SUITE_P(Streams, ConformanceParameterSets,
                         ::testing::ValuesIn(conformance_streams()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, so slashes, dots and dashes are replaced.
                           std::string n = info.param;
                           for (char& c : n)
                             if (!isalnum((unsigned char)c)) c = '_';
                           return n;
                         });
// When the folder is empty the suite has no instance, which GoogleTest would otherwise report as a
// failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConformanceParameterSets);

TEST(ConformanceParameterSetsPresent, FolderOrSkip) {
  if (conformance_streams().empty())
    GTEST_SKIP() << "conformance streams not found at " << conformance_dir();
  // No streams at all is a skip, but a folder that is only partly filled fails here, so a shrunken
  // test run is noticed.
  EXPECT_GE(conformance_streams().size(), 80u);
}

struct X264Case {
  const char* name;
  const char* csp;
  int width, height, frames;
  const char* args;
};

// Each entry aims at another part of the sets: VUI fields, HRD, chroma formats, default and custom
// scaling lists, cropping and field coding. The name becomes the test name and may contain only
// letters, digits and underscores.
const X264Case kX264Cases[] = {
    {"baseline", "i420", 64, 48, 3, "--profile baseline"},
    {"main_vui", "i420", 64, 48, 4,
     "--profile main --bframes 2 --weightp 2 --sar 4:3 --overscan show --videoformat pal --range "
     "pc "
     "--colorprim bt709 --transfer bt709 --colormatrix bt709 --chromaloc 1"},
    {"high_hrd", "i420", 64, 48, 4,
     "--profile high --bitrate 300 --vbv-maxrate 400 --vbv-bufsize 800 --nal-hrd vbr"},
    {"high422", "i422", 64, 48, 2, "--profile high422 --output-csp i422"},
    {"high444_default_matrices", "i444", 64, 48, 2,
     "--profile high444 --output-csp i444 --cqm jvt"},
    {"custom_matrices", "i420", 64, 48, 2, "--cqmfile cqm.txt"},
    {"cropped", "i420", 60, 44, 2, "--crop-rect 2,2,4,2"},
    {"interlaced", "i420", 64, 48, 3, "--tff"},
    {"gray", "i400", 64, 48, 2, "--output-csp i400"},
};

// Found by GoogleTest through overloading; without it a parameter would be printed as raw bytes.
void PrintTo(const X264Case& c, std::ostream* os) { *os << c.name; }

class X264ParameterSets : public ::testing::TestWithParam<X264Case> {};

// Quantisation matrices whose neighbouring entries jump, so that the deltas wrap.
std::string custom_matrices() {
  std::string text;
  const char* names[] = {"INTRA4X4_LUMA", "INTRA4X4_CHROMAU", "INTRA4X4_CHROMAV",
                         "INTER4X4_LUMA", "INTER4X4_CHROMAU", "INTER4X4_CHROMAV",
                         "INTRA8X8_LUMA", "INTER8X8_LUMA"};
  for (int m = 0; m < 8; ++m) {
    const int n = m < 6 ? 4 : 8;
    text += std::string(names[m]) + " =\n";
    for (int i = 0; i < n * n; ++i)
      text += std::to_string((i * 37 + m * 11) % 255 + 1) +
              (i + 1 == n * n ? "\n\n" : (i % n == n - 1 ? ",\n" : ","));
  }
  return text;
}

TEST_P(X264ParameterSets, AgreeWithFfmpeg) {
  if (!have_tool("x264") || !have_tool("ffmpeg")) GTEST_SKIP() << "x264 or ffmpeg not installed";
  const X264Case& c = GetParam();
  zartest::ScratchDir dir;
  // Counts chroma samples in quarters of the luma size: 0, 2, 4 or 8. The frame is (4 + chroma) /
  // 4 times the luma, so 4:2:0 at 64x48 has 3072 * 6 / 4 = 4608 bytes.
  const int chroma =
      !strcmp(c.csp, "i400") ? 0 : (!strcmp(c.csp, "i420") ? 2 : (!strcmp(c.csp, "i422") ? 4 : 8));
  Bytes frames((size_t)c.width * c.height * (4 + chroma) / 4 * c.frames);
  // A fixed arithmetic pattern gives busy content that is the same in every run.
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = (uint8_t)((i * 7919) >> 3);
  zartest::write_file(dir.file("in.yuv"), frames);
  zartest::write_text(dir.file("cqm.txt"), custom_matrices());
  // Changing into the scratch directory lets the arguments name cqm.txt without a path. The file
  // is written for all cases, though just one refers to it.
  const std::string cmd = "cd '" + dir.path() + "' && x264 --quiet --input-csp " + c.csp +
                          " --input-res " + std::to_string(c.width) + "x" +
                          std::to_string(c.height) + " --frames " + std::to_string(c.frames) + " " +
                          c.args + " -o out.264 in.yuv >/dev/null 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  compare_with_ffmpeg(dir.file("out.264"));
}

INSTANTIATE_TEST_SUITE_P(Streams, X264ParameterSets, ::testing::ValuesIn(kX264Cases),
                         [](const ::testing::TestParamInfo<X264Case>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- the encoder's parameter sets

int env_int(const char* name, int fallback) {
  const char* v = getenv(name);
  // An unset variable takes the fallback, but text that is no number becomes 0, as atoi reports no
  // error.
  return v ? atoi(v) : fallback;
}

// A stream of the encoder made by tests/e2e/zarpid_parsets.sh from the sample
// generator's multiview set: ZAR_PARSET_STREAM names it, ZAR_PARSET_VIEWS and
// ZAR_PARSET_ACQUISITION give its view count and AcquisitionIdc. The values
// read must be those the configuration and the camera files give.
TEST(EncoderParameterSets, ReadBackTheValuesWritten) {
  const char* stream = getenv("ZAR_PARSET_STREAM");
  if (!stream) GTEST_SKIP() << "needs a stream of the encoder (tests/e2e/zarpid_parsets.sh)";
  const int views = env_int("ZAR_PARSET_VIEWS", 1);
  // A single view is coded without its view configuration file: AcquisitionIdc 0.
  const int acquisition = views > 1 ? env_int("ZAR_PARSET_ACQUISITION", 1) : 0;

  InputParams inp{};
  inp.DecodeAllLayers = 1;
  VideoParams* vid = nullptr;
  alloc_video_params_dec(&vid);
  vid->p_Inp = &inp;
  init_parameter_set_tables(vid);
  std::map<int, int> count;
  for (const Bytes& unit : split_annex_b(read_bytes(stream))) {
    const int type = unit[0] & 0x1f;
    NalPtr nal = make_nal(type, Bytes(unit.begin() + 1, unit.end()));
    // The handlers print when they refuse a set, so for a stream of our own encoder any output at
    // all is a failure. Other NAL types are counted but not handled.
    const std::string out = [&] {
      fflush(stdout);
      testing::internal::CaptureStdout();
      switch (type) {
        case NALU_TYPE_SPS: handle_sps_nal_unit(vid, nal.get()); break;
        case NALU_TYPE_PPS: handle_pps_nal_unit(vid, nal.get()); break;
        case NALU_TYPE_SUB_SPS: handle_subset_sps_nal_unit(vid, nal.get()); break;
        case NALU_TYPE_DPS: handle_dps_nal_unit(vid, nal.get()); break;
        default: break;
      }
      fflush(stdout);
      return testing::internal::GetCapturedStdout();
    }();
    EXPECT_EQ(out, "") << "NAL unit type " << type;
    ++count[type];
  }

  // Texture: the SPS (and with several views its subset SPS), 64x48.
  const SeqParamSet& sps = vid->sps_table[0];
  ASSERT_EQ(sps.is_valid, 1);
  EXPECT_EQ(sps.pic_width_in_mbs_minus1, 3u);
  EXPECT_EQ(sps.pic_height_in_map_units_minus1, 2u);
  EXPECT_EQ(sps.level_idc, 30);
  EXPECT_GE(count[NALU_TYPE_PPS], 2);
  // Every PPS in the table must refer to SPS 0 or 1, which are the ids this encoder configuration
  // uses.
  for (int id = 0; id < MAXPPS; ++id) {
    if (vid->pps_table[id].is_valid) {
      EXPECT_LE(vid->pps_table[id].seq_parameter_set_id, 1u);
    }
  }

  // Depth: a subset SPS of the 3D-video profile, 32x24 coded as 2x2 macroblocks.
  const SubsetSeqParamSet* depth = nullptr;
  const SubsetSeqParamSet* texture = nullptr;
  // Sorts the valid entries by has_depth. A single-view stream has no texture subset SPS, and that
  // pointer then stays null.
  for (int id = 0; id < MAXSPS; ++id) {
    const SubsetSeqParamSet& sub = vid->subset_sps_table[id];
    if (!sub.valid) continue;
    (sub.has_depth ? depth : texture) = &sub;
  }
  ASSERT_NE(depth, nullptr);
  EXPECT_EQ(depth->sps.profile_idc, 139);
  EXPECT_EQ(depth->sps.layer, 1);
  EXPECT_EQ(depth->sps.pic_width_in_mbs_minus1, 1u);
  EXPECT_EQ(depth->sps.pic_height_in_map_units_minus1, 1u);
  EXPECT_EQ(depth->sps.frame_cropping_flag, 1);
  ASSERT_EQ(depth->num_views_minus1, views - 1);
  if (views > 1) {
    ASSERT_NE(texture, nullptr);
    ASSERT_EQ(texture->num_views_minus1, views - 1);
  }
  for (const SubsetSeqParamSet* sub : {texture, depth}) {
    if (!sub) continue;
    for (int i = 0; i < views; ++i) EXPECT_EQ(sub->view_id[i], i);
    // Each view after the first predicts from the one before it.
    for (int i = 1; i < views; ++i) {
      ASSERT_EQ(sub->num_anchor_refs_l0[i], 1);
      EXPECT_EQ(sub->anchor_ref_l0[i][0], i - 1);
      ASSERT_EQ(sub->num_non_anchor_refs_l0[i], 1);
      EXPECT_EQ(sub->non_anchor_ref_l0[i][0], i - 1);
      EXPECT_EQ(sub->num_anchor_refs_l1[i], 0);
    }
  }
  const int depth_id = depth->sps.seq_parameter_set_id;
  const Sps3dvExtension& ext = vid->sps_3dv_ext_table[depth_id];
  ASSERT_EQ(ext.valid, 1);
  EXPECT_EQ(ext.depth_info_present_flag, 1);
  EXPECT_EQ(ext.acquisition_idc, acquisition);
  for (int i = 0; i < views; ++i) EXPECT_EQ(ext.camera_order[i], i);
  EXPECT_EQ(vid->num_of_views, views);

  // Every view is coded once as texture and once as depth.
  std::vector<int> seen(2 * views, 0);
  for (int k = 0; k < 2 * views; ++k) {
    ASSERT_LT(vid->component_index[k], views);
    // The first half of the vector counts texture views and the second half depth views: with two
    // views, depth view 1 is counted at index 3. The assertion before it keeps the index inside
    // the vector.
    ++seen[vid->component_is_depth[k] * views + vid->component_index[k]];
  }
  for (int k = 0; k < 2 * views; ++k) EXPECT_EQ(seen[k], 1) << k;

  // The camera values of the sample set: f = 64, principal point (32, 24),
  // depth range 16..128, cameras 1 apart (the translation is coded as the
  // distance to the camera before, from view 1 on).
  auto check_values = [&](const AcquisitionInfo* info, const char* where) {
    SCOPED_TRACE(where);
    for (int i = 0; i < views; ++i) {
      // The tolerance is relative, 1e-5 of the value, because the values are sent as rounded
      // floating-point numbers.
      EXPECT_NEAR(info->focal_length_x_ae->reconstructed_value[i], 64, 64 * 1e-5) << i;
      EXPECT_NEAR(info->focal_length_y_ae->reconstructed_value[i], 64, 64 * 1e-5) << i;
      EXPECT_NEAR(info->principal_point_x_ae->reconstructed_value[i], 32, 32 * 1e-5) << i;
      EXPECT_NEAR(info->principal_point_y_ae->reconstructed_value[i], 24, 24 * 1e-5) << i;
      EXPECT_NEAR(info->translation_ae->reconstructed_value[i], i ? 1 : 0, 1e-5) << i;
      EXPECT_NEAR(info->depth_near_ae->reconstructed_value[i], 16, 16 * 1e-5) << i;
      EXPECT_NEAR(info->depth_far_ae->reconstructed_value[i], 128, 128 * 1e-5) << i;
    }
    // The translation is coded from view 1 on, so the flag is sent from three views up, and the
    // equal camera distances then set it. With two views there is a single value and no flag.
    EXPECT_EQ(info->translation_ae->element_equal_flag, views > 2);
  };
  // With camera values in the subset SPS no separate depth parameter set is expected. A single
  // view takes neither branch, since its acquisition value is 0.
  if (acquisition != 0) {
    check_values(ext.acquisition_info, "subset SPS");
    ASSERT_NE(vid->dps_table[0], nullptr);
    check_values(vid->dps_table[0]->acquisition_info, "base depth parameter set");
    EXPECT_EQ(count[NALU_TYPE_DPS], 0);
  } else if (views > 1) {
    // The stream-start set of AcquisitionIdc 0 is the first of the ring and
    // codes no element: all seven are the base set's.
    ASSERT_EQ(count[NALU_TYPE_DPS], 1);
    ASSERT_NE(vid->dps_table[1], nullptr);
    const DepthParamSet* dps = vid->dps_table[1];
    EXPECT_EQ(dps->num_views_minus1, views - 1);
    ASSERT_NE(vid->dps_table[0], nullptr);
    for (int k = 0; k < NUM_ACQUISITION_ELEMENTS; ++k)
      for (int i = 0; i < views; ++i)
        EXPECT_EQ(
            acquisition_element(dps->acquisition_info, k)->reconstructed_value[i],
            acquisition_element(vid->dps_table[0]->acquisition_info, k)->reconstructed_value[i]);
  }

  free_parameter_set_tables(vid);
  free_video_params_dec(vid);
}

}  // namespace
