// SEI units read by the decoder: the tone-mapping tables of the four models
// and their lifetime, the depth representation models, the printed
// acquisition values, and damaged units, each of which ends with a warning
// and leaves the decoder's state as it was.
#include "sei.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cavlc_writer.h"
#include "decoder.h"
#include "parset.h"

namespace {

using cavlctest::Bits;
using Bytes = std::vector<byte>;

// A payload's bytes: its bits, then a 1 and 0 bits when they end inside a byte.
Bytes payload_bytes(const Bits& b) {
  const bool aligned = b.size() % 8 == 0;
  Bytes out = b.bytes(!aligned);
  // The size of this vector becomes the payload size field in sei_unit, so it is cut to the bytes
  // the bits really take. A payload that ends on a byte boundary gets no stop bit: 24 bits stay 3
  // bytes.
  out.resize((size_t)b.length(!aligned));
  return out;
}

// An SEI unit (header byte included) of the messages, with the trailing bits.
Bytes sei_unit(const std::vector<std::pair<int, Bits>>& messages) {
  Bytes unit{0x06};
  for (const auto& [type, bits] : messages) {
    const Bytes payload = payload_bytes(bits);
    // Type and size share one coding: an FF byte for each full 255, then the remainder, which is
    // written even when it is 0. So 300 becomes FF 2D, and 255 would become FF 00.
    for (int v : {type, (int)payload.size()}) {
      for (; v >= 255; v -= 255) unit.push_back(0xFF);
      unit.push_back((byte)v);
    }
    unit.insert(unit.end(), payload.begin(), payload.end());
  }
  // The trailing bits come once, after the last message, and belong to no payload.
  unit.push_back(0x80);
  return unit;
}

// The fields that all four models share: id, a cancel bit of 0, repetition period, the two bit
// depths and the model number. The caller appends the values of the chosen model, whose widths may
// depend on the depths given here.
Bits tone_map_header(int id, int period, int coded_depth, int sei_depth, int model) {
  return Bits()
      .ue(id)
      .u(1, 0)
      .ue(period)
      .u(8, coded_depth)
      .u(8, sei_depth)
      .ue(model);
}

// Gives each test a decoder with empty parameter sets and no tone mapping. The tables hang off
// vid_, so they are set up after it is allocated and freed before it.
class SeiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alloc_video_params_dec(&vid_);
    init_parameter_set_tables(vid_);
    reset_tone_mapping(vid_);
  }
  void TearDown() override {
    free_parameter_set_tables(vid_);
    free_video_params_dec(vid_);
  }
  // Parses the unit; returns what was printed.
  std::string parse(const Bytes& unit) {
    // Flushing first keeps text that is still buffered from earlier output out of the capture,
    // since several tests compare the whole result with an exact string.
    fflush(stdout);
    testing::internal::CaptureStdout();
    parse_sei_nal_unit(unit.data(), (int)unit.size(), vid_);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  VideoParams* vid_ = nullptr;
};

// ---------------------------------------------------------------- tone mapping

TEST_F(SeiTest, ToneMappingTablesOfTheFourModels) {
  std::vector<int> starts;
  for (int i = 0; i < 4; ++i) starts.push_back(64 * i);
  // With a target depth of 2 bits there are four output values, so four interval starts: 0, 64,
  // 128 and 192. A sample maps to the index of the last start not above it, which is why 63 gives
  // 0 and 64 gives 1.
  Bits intervals = tone_map_header(0, 1, 8, 2, 2);
  for (int s : starts) intervals.u(8, s);
  const struct {
    const char* name;
    Bits payload;
    // Linear from 10 to 20 is 255 * (i - 10) / 10 cut to an integer: 11 gives 25.5, stored as 25.
    // The sigmoid is 255 / (1 + exp(-6 * (i - 128) / 64)) rounded: 128 gives 127.5, stored as 128,
    // and 96 gives 255 / (1 + e^3), about 12. The pivot (100, 50) is joined by straight lines to
    // (0, 0) and (255, 255): 178 gives 50 + 78 * 205 / 155, about 153.
    std::vector<std::pair<int, int>> entries;  // index, value
  } cases[] = {
      {"linear", tone_map_header(0, 1, 8, 8, 0).u(32, 10).u(32, 20),
       {{0, 0}, {10, 0}, {11, 25}, {15, 127}, {19, 229}, {20, 255}, {255, 255}}},
      {"sigmoid", tone_map_header(0, 1, 8, 8, 1).u(32, 128).u(32, 64),
       {{0, 0}, {96, 12}, {128, 128}, {160, 243}, {255, 255}}},
      {"intervals", intervals, {{0, 0}, {63, 0}, {64, 1}, {191, 2}, {192, 3}, {255, 3}}},
      {"pivots", tone_map_header(0, 1, 8, 8, 3).u(16, 1).u(8, 100).u(8, 50),
       {{0, 0}, {50, 25}, {100, 50}, {178, 153}, {255, 255}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mapping stays in the decoder between messages, so each model starts from a reset and
    // cannot pass on the table of the one before.
    reset_tone_mapping(vid_);
    EXPECT_EQ(parse(sei_unit({{SEI_TONE_MAPPING, c.payload}})), "");
    const ToneMapping* tm = vid_->seiToneMapping;
    EXPECT_EQ(tm->tone_mapping_active, 1);
    EXPECT_EQ(tm->coded_data_bit_depth, 8);
    for (const auto& [i, v] : c.entries) EXPECT_EQ(tm->lut[i], v) << "entry " << i;
  }
}

TEST_F(SeiTest, ToneMappingLastsItsRepetitionPeriod) {
  ToneMapping* tm = vid_->seiToneMapping;
  // Another id is read and changes nothing; neither does a cancel.
  parse(sei_unit({{SEI_TONE_MAPPING, tone_map_header(1, 1, 8, 8, 0).u(32, 10).u(32, 20)}}));
  EXPECT_EQ(tm->tone_mapping_active, 0);
  // Period 0 covers a single picture, 1 lasts until something replaces it, and a larger number
  // covers that many pictures.
  const struct {
    int period;
    int pictures;  // pictures that take the mapping
  } cases[] = {{0, 1}, {3, 3}, {1, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period);
    reset_tone_mapping(vid_);
    parse(sei_unit({{SEI_TONE_MAPPING, tone_map_header(0, c.period, 8, 8, 0).u(32, 10).u(32, 20)}}));
    parse(sei_unit({{SEI_TONE_MAPPING, Bits().ue(0).u(1, 1)}}));  // cancel: still on
    int mapped = 0;
    // Six pictures are more than the period of 3, so that case also shows the mapping stopping.
    // Period 1 has to reach all six.
    for (int k = 0; k < 6; ++k) {
      // Zeroed for each picture, so a picture that takes no mapping keeps a null table and the
      // free below does nothing.
      StorablePicture p{};
      take_tone_mapping(vid_, &p);
      if (p.has_tone_mapping) {
        ++mapped;
        EXPECT_EQ(p.tone_mapping_lut_size, 256);
        EXPECT_EQ(p.tone_mapping_lut[15], 127);
        EXPECT_EQ(p.output_bit_depth, 8);
      }
      // A picture that took the mapping has a table of its own, and the test, standing in for the
      // picture's owner, releases it.
      free(p.tone_mapping_lut);
    }
    EXPECT_EQ(mapped, c.pictures);
  }
}

TEST(ToneMappingLut, SamplesBeyondTheTableTakeItsLastEntry) {
  const int table[4] = {9, 8, 7, 6};
  imgpel row[6] = {0, 1, 2, 3, 4, 255};
  imgpel out[6] = {};
  imgpel* src = row;
  imgpel* dst = out;
  // The table has 4 entries and the image is one row of 6 samples. Samples 4 and 255 both lie past
  // index 3 and take its value, 6.
  apply_tone_mapping_lut(&dst, &src, table, 4, 6, 1);
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{9, 8, 7, 6, 6, 6}));
  EXPECT_EQ(row[5], 255);  // the source keeps its samples
}

// ---------------------------------------------------------------- 3D-video messages

TEST_F(SeiTest, DepthRepresentationSetsTheModelsOfItsViews) {
  // View 1 only: type 3 with the points 5 and 9.
  parse(sei_unit({{SEI_DEPTH_REPRESENTATION_INFO,
                   Bits().ue(3).u(1, 0).ue(0).ue(1).ue(2).ue(5).ue(9)}}));
  const byte* m = vid_->view_nonlinear_depth_coeffs[1];
  // The points are stored from index 1, and entry 0 stays 0. The count of 2 checked below covers
  // only the points that were sent.
  EXPECT_EQ(Bytes(m, m + 4), (Bytes{0, 5, 9, 0}));
  EXPECT_EQ(vid_->depth_representation_type[1], 3);
  EXPECT_EQ(vid_->view_nonlinear_depth_num[1], 2);
  // View 0 is not named in the message and keeps the defaults, type 1 and no points.
  EXPECT_EQ(vid_->depth_representation_type[0], 1);
  EXPECT_EQ(vid_->view_nonlinear_depth_num[0], 0);
  // All views, another type: no points.
  parse(sei_unit({{SEI_DEPTH_REPRESENTATION_INFO, Bits().ue(1).u(1, 1).ue(0)}}));
  // View 1 held points until now, so it shows that the second message clears them; 15 is the
  // highest view id the parser accepts.
  for (int v : {0, 1, 15}) {
    EXPECT_EQ(vid_->depth_representation_type[v], 1);
    EXPECT_EQ(vid_->view_nonlinear_depth_num[v], 0);
    EXPECT_EQ(vid_->view_nonlinear_depth_coeffs[v][1], 0);
  }
}

TEST_F(SeiTest, MultiviewAcquisitionValuesArePrinted) {
  // Two views, one frame; z_near (fixed mantissa) and focal_length_x
  // (precision 18): 16 = 2^4 and 64 = 2^6, view 1's z_near 24 = 2^4 * 1.5.
  Bits b;
  b.u(1, 0).ue(1).ue(1);
  // Ten presence flags, one per parameter. Only 0 (z_near) and 4 (focal_length_x) are set, so each
  // view below carries just these two, in this order.
  for (int item = 0; item < 10; ++item) b.u(1, item == 0 || item == 4);
  for (int view = 0; view < 2; ++view) {
    // The exponent is stored with a bias of 31. With a 2-bit mantissa, view 1's value 2 is the
    // fraction 2 / 4, so 2^4 * 1.5 = 24.
    b.u(1, 1).u(1, 0).u(7, 4 + 31).u(5, 1).u(2, view ? 2 : 0);  // z_near, mantissa length 2
    // Here the mantissa length is not sent but follows from exponent and precision: 37 + 18 - 31 =
    // 24 bits. A different exponent would need a different width.
    b.u(1, 1).u(1, 0).u(6, 6 + 31).u(5, 18).u(24, 0);          // focal_length_x
  }
  EXPECT_EQ(parse(sei_unit({{SEI_MULTIVIEW_ACQUISITION_INFO, b}})),
            "z_near\nview0 (    0) 16.000000\nfocal_length_x\nview0 (    0) 64.000000\n"
            "z_near\nview1 (    0) 24.000000\nfocal_length_x\nview1 (    0) 64.000000\n");
}

// ---------------------------------------------------------------- the message loop

TEST_F(SeiTest, UnknownTypesAreSkippedByTheirSize) {
  // Type 300 (FF 2D) and type 5, then a recovery point.
  const Bytes unit = sei_unit({{300, Bits().u(24, 0xFFFFFF)},
                               {SEI_USER_DATA_UNREGISTERED, Bits().u(32, 0x12345678)},
                               {SEI_RECOVERY_POINT, Bits().ue(4).u(1, 1).u(1, 0).u(2, 0)}});
  EXPECT_EQ(Bytes(unit.begin(), unit.begin() + 3), (Bytes{0x06, 0xFF, 0x2D}));
  EXPECT_EQ(parse(unit), "");
  // The recovery point comes last, so it is found only if both messages before it were skipped by
  // exactly their sizes.
  EXPECT_EQ(vid_->recovery_point_pending, 1);
  EXPECT_EQ(vid_->recovery_frame_cnt, 4);
  // A unit of the trailing bits alone holds nothing.
  EXPECT_EQ(parse(Bytes{0x06, 0x80}), "");
}

TEST_F(SeiTest, BufferingPeriodOfAnotherSetWaitsForThePicture) {
  vid_->sps_table[0].is_valid = vid_->sps_table[1].is_valid = 1;
  vid_->active_sps = &vid_->sps_table[0];
  const auto unit = [](int id) { return sei_unit({{SEI_BUFFERING_PERIOD, Bits().ue(id)}}); };
  // Only set 1 is both valid and different from the active one. Set 0 is already active and set 2
  // is not valid, so neither makes the unit wait.
  EXPECT_TRUE(sei_unit_activates_other_sps(unit(1).data(), (int)unit(1).size(), vid_));
  EXPECT_FALSE(sei_unit_activates_other_sps(unit(0).data(), (int)unit(0).size(), vid_));
  EXPECT_FALSE(sei_unit_activates_other_sps(unit(2).data(), (int)unit(2).size(), vid_));
}

TEST_F(SeiTest, PictureTimingIsReadWithTheOnlySetBeforeActivation) {
  // No set is active here. The message can be read because set 3 is the only valid one, and its
  // VUI flag says that pic_struct is present.
  SeqParamSet* sps = &vid_->sps_table[3];
  sps->is_valid = 1;
  sps->vui_parameters_present_flag = 1;
  sps->vui_seq_parameters.pic_struct_present_flag = 1;
  // pic_struct 3: two clock timestamps, absent.
  EXPECT_EQ(parse(sei_unit({{SEI_PIC_TIMING, Bits().u(4, 3).u(1, 0).u(1, 0)}})), "");
  EXPECT_NE(parse(sei_unit({{SEI_PIC_TIMING, Bits().u(4, 9)}})).find("reserved pic_struct 9"),
            std::string::npos);
}

// Damaged units: each ends with its warning; the decoder state stays.
TEST_F(SeiTest, DamagedUnitsEndWithAWarningAndChangeNothing) {
  // A valid active set and a small picture let each message be parsed as far as its damaged value.
  // Without them some cases could stop earlier, for another reason.
  SeqParamSet* sps = &vid_->sps_table[0];
  sps->is_valid = 1;
  sps->vui_parameters_present_flag = 1;
  sps->vui_seq_parameters.pic_struct_present_flag = 1;
  sps->frame_mbs_only_flag = 1;
  vid_->active_sps = sps;
  // Four macroblocks in all, so the single run in the "spare picture cut" case does not fill a
  // map. That payload is exactly 8 bits long, so no stop bit follows that could be read as more
  // data.
  vid_->PicWidthInMbs = 2;
  vid_->FrameHeightInMbs = 2;

  Bits acquisition_views;
  acquisition_views.u(1, 0).ue(16).ue(1);
  Bits acquisition_frames;
  acquisition_frames.u(1, 1).ue(100000);
  for (int item = 0; item < 10; ++item) acquisition_frames.u(1, item == 4);
  acquisition_frames.u(1, 0);  // values per frame: far more than the payload holds
  // A 1-bit target needs two interval starts, and a 12-bit coded depth widens each to 16 bits. The
  // table then has 4096 entries, so 100 fits and 5000 does not.
  Bits intervals = tone_map_header(0, 1, 12, 1, 2);
  intervals.u(16, 100).u(16, 5000);
  // Many values sit just past their limit, such as 16 spare pictures or a pivot of 16 for 4-bit
  // samples. The zeros(40) padding keeps those payloads long enough that the range check, not the
  // end of the data, gives the warning. The "cut" cases do the reverse: valid values, too few of
  // them. The first three units are raw bytes because their headers are broken, which sei_unit
  // cannot produce: in the first, size 16 is declared with one byte left.
  const struct {
    const char* name;
    Bytes unit;
    const char* warning;
  } cases[] = {
      {"payload past the end", Bytes{0x06, 0x06, 0x10, 0xAA}, "a payload runs past the end"},
      {"header past the end", Bytes{0x06, 0xFF, 0xFF}, "a message header runs past the end"},
      {"size past the end", Bytes{0x06, 0x06}, "a message header runs past the end"},
      {"pan-scan rectangles",
       sei_unit({{SEI_PAN_SCAN_RECT, Bits().ue(0).u(1, 0).ue(3).zeros(40)}}),
       "pan_scan_cnt_minus1 3 is out of range"},
      {"spare pictures", sei_unit({{SEI_SPARE_PIC, Bits().ue(0).u(1, 0).ue(16).zeros(40)}}),
       "num_spare_pics_minus1 16 is out of range"},
      {"spare picture area",
       sei_unit({{SEI_SPARE_PIC, Bits().ue(0).u(1, 0).ue(0).ue(0).ue(3)}}),
       "ref_area_indicator 3"},
      {"spare picture cut",
       sei_unit({{SEI_SPARE_PIC, Bits().ue(0).u(1, 0).ue(0).ue(0).ue(2).ue(0)}}),
       "spare picture ends before its last map"},
      {"sub-sequence layers", sei_unit({{SEI_SUB_SEQ_LAYER_CHARACTERISTICS, Bits().ue(256)}}),
       "num_sub_layers_minus1 256 is out of range"},
      {"referenced sub-sequences",
       sei_unit({{SEI_SUB_SEQ_CHARACTERISTICS, Bits().ue(0).ue(0).u(1, 0).u(1, 0).ue(1000)}}),
       "num_referenced_subseqs 1000 is out of range"},
      {"post-filter hint", sei_unit({{SEI_POST_FILTER_HINT, Bits().ue(16).ue(1).u(2, 0)}}),
       "filter_hint_size_y 16 is out of range"},
      {"film grain model values",
       sei_unit({{SEI_FILM_GRAIN_CHARACTERISTICS,
                  Bits().u(1, 0).u(2, 0).u(1, 0).u(2, 0).u(4, 0).u(3, 4).u(8, 0).u(3, 7)}}),
       "num_model_values_minus1 7 is out of range"},
      {"motion-constrained groups",
       sei_unit({{SEI_MOTION_CONSTRAINED_SLICE_GROUP_SET, Bits().ue(8)}}),
       "num_slice_groups_minus1 8 is out of range"},
      {"tone-map bit depth",
       sei_unit({{SEI_TONE_MAPPING, tone_map_header(0, 1, 13, 8, 0).u(32, 0).u(32, 9)}}),
       "bit depths 13 and 8 beyond 12"},
      {"tone-map range",
       sei_unit({{SEI_TONE_MAPPING, tone_map_header(0, 1, 8, 8, 0).u(32, 20).u(32, 20)}}),
       "max_value 20 is not above min_value 20"},
      {"sigmoid width",
       sei_unit({{SEI_TONE_MAPPING, tone_map_header(0, 1, 8, 8, 1).u(32, 128).u(32, 0)}}),
       "sigmoid_width 0"},
      {"interval beyond the table", sei_unit({{SEI_TONE_MAPPING, intervals}}),
       "start_of_coded_interval 5000 beyond the table"},
      {"pivots", sei_unit({{SEI_TONE_MAPPING, tone_map_header(0, 1, 8, 8, 3).u(16, 4095)}}),
       "num_pivots 4095 is out of range"},
      {"pivot beyond the coded range",
       sei_unit({{SEI_TONE_MAPPING, tone_map_header(0, 1, 4, 8, 3).u(16, 1).u(8, 16).u(8, 1)}}),
       "coded_pivot_value 16 beyond the table"},
      {"tone-map model", sei_unit({{SEI_TONE_MAPPING, tone_map_header(0, 1, 8, 8, 4)}}),
       "model_id 4 is not read"},
      {"tone map cut", sei_unit({{SEI_TONE_MAPPING, tone_map_header(0, 1, 8, 8, 0).u(32, 1)}}),
       "tone mapping ends before its last value"},
      {"depth representation views",
       sei_unit({{SEI_DEPTH_REPRESENTATION_INFO, Bits().ue(3).u(1, 0).ue(16)}}),
       "num_views_minus1 16 is out of range"},
      {"depth representation view id",
       sei_unit({{SEI_DEPTH_REPRESENTATION_INFO, Bits().ue(3).u(1, 0).ue(0).ue(16).ue(0)}}),
       "depth_representation_base_view_id 16 is out of range"},
      {"depth representation points",
       sei_unit({{SEI_DEPTH_REPRESENTATION_INFO, Bits().ue(3).u(1, 1).ue(0).ue(255).zeros(40)}}),
       "nonlinear_depth_num 255 is out of range"},
      {"depth representation point value",
       sei_unit({{SEI_DEPTH_REPRESENTATION_INFO, Bits().ue(3).u(1, 1).ue(0).ue(1).ue(256)}}),
       "nonlinear_depth_coeff 256 is out of range"},
      {"depth representation cut",
       sei_unit({{SEI_DEPTH_REPRESENTATION_INFO, Bits().ue(3).u(1, 1).ue(0).ue(8).ue(1)}}),
       "ends before nonlinear_depth_coeff"},
      {"acquisition views", sei_unit({{SEI_MULTIVIEW_ACQUISITION_INFO, acquisition_views}}),
       "num_views_minus1 16 is out of range"},
      {"acquisition frames", sei_unit({{SEI_MULTIVIEW_ACQUISITION_INFO, acquisition_frames}}),
       "num_frames 100000 is out of range"},
      {"buffering period set", sei_unit({{SEI_BUFFERING_PERIOD, Bits().ue(32)}}),
       "names no valid sequence parameter set (id 32)"},
      {"buffering period of an unknown set", sei_unit({{SEI_BUFFERING_PERIOD, Bits().ue(5)}}),
       "names no valid sequence parameter set (id 5)"},
      {"recovery frame count",
       sei_unit({{SEI_RECOVERY_POINT, Bits().ue(70000).u(1, 0).u(1, 0).u(2, 0)}}),
       "recovery_frame_cnt 70000 is out of range"},
      {"marking operation",
       sei_unit({{SEI_DEC_REF_PIC_MARKING_REPETITION, Bits().u(1, 0).ue(0).u(1, 1).ue(7)}}),
       "memory_management_control_operation 7"},
      {"picture structure", sei_unit({{SEI_PIC_TIMING, Bits().u(4, 9)}}),
       "reserved pic_struct 9"},
  };
  // The decoder is not reset between cases, so a change left behind by one unit would also show up
  // in the checks of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = parse(c.unit);
    EXPECT_NE(out.find(c.warning), std::string::npos) << out;
    // Searching backwards from position 0 can match only at the start, so the output must begin
    // with the warning and nothing may be printed before it.
    EXPECT_EQ(out.rfind("Warning: SEI: ", 0), 0u) << out;
    // The tone-map cases fail at different depths, some only after several values were accepted,
    // and none may leave a mapping switched on.
    EXPECT_EQ(vid_->seiToneMapping->tone_mapping_active, 0);
    EXPECT_EQ(vid_->recovery_point_pending, 0);
    EXPECT_EQ(vid_->active_sps, sps);
    for (int v = 0; v < MAX_NUM_VIEWS; ++v) {
      // Type 1 with no points is the initial state. It must hold for every view, including those
      // addressed by a message that set the all-views flag before failing.
      EXPECT_EQ(vid_->depth_representation_type[v], 1);
      EXPECT_EQ(vid_->view_nonlinear_depth_num[v], 0);
    }
  }
}

}  // namespace
