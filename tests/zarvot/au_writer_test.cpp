// Access-unit writing: the NAL unit order of one access unit (prefix units,
// partitions, views and components), the delimiter and repetition rules of
// the header writers, the depth parameter set id ring, camera values,
// disparity tables, the per-picture view set-up, view synthesis and the SP
// level files.
#include "au_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "memalloc.h"
#include "test_util.h"
#include "view_synthesis.h"

namespace {

using ::testing::ExitedWithCode;
using Bytes = std::vector<byte>;

// What the nal_writer received.
struct Written {
  // start_code keeps the length of the start code prefix in bytes, not the code itself. The
  // payload is a copy of the unit's buffer, because the slice writer releases its units before a
  // test looks at them.
  int type, ref, view_id, start_code;
  unsigned non_idr, anchor, inter_view;
  Bytes payload;
};
// Shared by the tests of this program, so a test that looks at it has to clear it first or it
// would also see the units of the test before.
std::vector<Written> written;

// Stands in for the byte stream writer through vid->nal_writer. The result is the unit's size in
// bits, which the statistics are built from: prefix, one header byte and payload, so a unit with a
// 4-byte prefix and one payload byte gives 8 * (4 + 1 + 1) = 48.
int record_unit(VideoParams *, NalUnit *n) {
  written.push_back({n->nal_unit_type, n->nal_reference_idc, (int)n->view_id,
                     n->startcodeprefix_len, n->non_idr_flag, n->anchor_pic_flag,
                     n->inter_view_flag, Bytes(n->buf, n->buf + n->len)});
  return 8 * (n->startcodeprefix_len + 1 + (int)n->len);
}

std::vector<int> types() {
  std::vector<int> t;
  for (const Written &w : written) t.push_back(w.type);
  return t;
}

// An Encoder of the test's own, installed as p_Enc while it lives.
struct EncoderScope {
  Encoder enc{};
  // Initialised before the constructor body replaces p_Enc, so it holds the outer encoder and the
  // destructor can put it back.
  Encoder *saved = p_Enc;
  EncoderScope() { p_Enc = &enc; }
  ~EncoderScope() { p_Enc = saved; }
};

struct Component {
  // One texture or depth component with everything its VideoParams refers to. make_unique
  // value-initialises the large structures, so settings a test does not name are zero. vid points
  // into this object's own members, which is why a Component has to stay where it was built.
  std::unique_ptr<InputParams> inp = std::make_unique<InputParams>();
  std::unique_ptr<VideoParams> vid = std::make_unique<VideoParams>();
  std::unique_ptr<SeiMessageSet> sei = std::make_unique<SeiMessageSet>();  // nothing pending
  CodingStatistics stats{};
  DecodedPictureBuffer dpb{};
  CodingOrderFrame cof{};
  CodingOrderPicture cop{};
  // cop.slice_types points here, so assigning this field changes the slice type of the coded
  // picture that the header writers look at.
  int slice_type_of_cop = I_SLICE;
  // A picture without slices. With it as chosen_frame_picture, a call of write_picture_nal_units
  // leaves just the header units in the record.
  Picture empty{};

  explicit Component(int views = 1) {
    vid->p_Inp = inp.get();
    vid->p_Stats = &stats;
    vid->p_SEI = sei.get();
    vid->p_Dpb = &dpb;
    vid->nal_writer = record_unit;
    vid->coding_order_frame = &cof;
    vid->colour_format = YUV420;
    vid->BitDepthY = vid->BitDepthC = 8;
    vid->chroma_pad_x = 16;
    vid->chroma_pad_y = 9;
    vid->MbWidthC = vid->MbHeightC = 8;
    cof.frame_pic = &cop;
    cop.slice_count = 1;
    cop.slice_types = &slice_type_of_cop;
    inp->NumOfViews = views;
    for (int v = 0; v < MAX_NUM_VIEWS; ++v) inp->view_ids[v] = v;
    vid->chosen_frame_picture = &empty;
    // Zero is a valid file descriptor, so the zeroed fields have to be set to -1 to mean that no
    // reconstruction file is open.
    for (int &fd : vid->recon_fd) fd = -1;
  }
  // The body runs before the members are destroyed, so vid and what it points to are still alive
  // here.
  ~Component() { release_all_parameter_sets(vid.get()); }

  // The size fields are stored less one: 3 and 2 give 4 x 3 macroblocks, or 64 x 48 luma samples.
  // pps_list[0] and active_pps are the same object, so a repeated PPS is the active one.
  void add_parameter_sets() {
    SeqParamSet *sps = vid->active_sps = AllocSPS();
    sps->is_valid = 1;
    sps->profile_idc = 100;
    sps->level_idc = 40;
    sps->chroma_format_idc = 1;
    sps->frame_mbs_only_flag = 1;
    sps->pic_width_in_mbs_minus1 = 3;
    sps->pic_height_in_map_units_minus1 = 2;
    vid->pps_list[0] = AllocPPS();
    vid->pps_list[0]->is_valid = 1;
    vid->active_pps = vid->pps_list[0];
  }
  // Ties the two components together in both directions; is_depth is set on the argument alone,
  // which makes the caller the texture. The links are plain pointers without ownership, so both
  // components have to live as long as either is used.
  void link(Component &depth) {
    depth.vid->is_depth = 1;
    vid->partner_vid = depth.vid.get();
    vid->partner_inp = depth.inp.get();
    depth.vid->partner_vid = vid.get();
    depth.vid->partner_inp = inp.get();
  }
};

// ---------------------------------------------------------------------------
// The units of a picture
// ---------------------------------------------------------------------------

// A coded slice whose partitions hold one NAL unit each (type, nal_ref_idc);
// a partition of type 0 has no data.
struct FakeSlice {
  Slice slice{};
  SliceDataPartition parts[3]{};
  Bitstream streams[3]{};
  // The position in the list is the partition index, so {2, 0, 4} fills partitions 0 and 2 and
  // leaves partition 1 with a stream whose write_flag is 0 and a null nal_unit.
  FakeSlice(std::initializer_list<int> partition_types, int ref) {
    slice.partArr = parts;
    slice.max_part_nr = (int)partition_types.size();
    int k = 0;
    for (int type : partition_types) {
      parts[k].bitstream = &streams[k];
      streams[k].write_flag = type != 0;
      if (type) {
        NalUnit *n = parts[k].nal_unit = AllocNALU(8);
        n->nal_unit_type = type;
        n->nal_reference_idc = ref;
        // The first partition gets the 4-byte prefix and later ones 3 bytes, which shows up in the
        // bit counts: with one payload byte they measure 6 and 5 bytes.
        n->startcodeprefix_len = k == 0 ? 4 : 3;
        n->buf[0] = 0xAA;
        n->len = 1;
      }
      ++k;
    }
  }
  ~FakeSlice() {
    // Frees units that were not written. Empty partitions and those already released by the writer
    // hold null here, so ReleaseNALU has to accept a null pointer.
    for (SliceDataPartition &p : parts) ReleaseNALU(p.nal_unit);
  }
};

struct PictureOfSlices {
  Picture picture{};
  // Held by pointer because picture.slices and each slice's partArr store addresses inside the
  // FakeSlice; those must survive the vector growing.
  std::vector<std::unique_ptr<FakeSlice>> slices;
  void add(std::initializer_list<int> partition_types, int ref) {
    slices.push_back(std::make_unique<FakeSlice>(partition_types, ref));
    picture.slices[picture.slice_count++] = &slices.back()->slice;
  }
};

TEST(AccessUnitOrder, BaseTextureViewGetsAPrefixBeforeEveryPartition) {
  written.clear();
  Component tex(2);
  PictureOfSlices pic;
  pic.add({2, 0, 4}, 2);  // partitions A and C hold data, B does not
  pic.add({1}, 2);
  tex.vid->view_id = 0;
  // The flags are set at index 1 alone, matching the last argument of write_picture_slices below.
  // A prefix built from index 0 would carry zeros and fail the checks.
  tex.vid->non_idr_flag[1] = 1;
  tex.vid->anchor_pic_flag[1] = 1;
  tex.vid->inter_view_flag[1] = 1;
  tex.vid->temporal_id = 2;
  write_picture_slices(tex.vid.get(), &pic.picture, 1);
  ASSERT_EQ(types(), (std::vector<int>{14, 2, 14, 4, 14, 1}));
  // Prefixes stand at the even places of the record, each followed by the slice unit it belongs
  // to.
  for (size_t i = 0; i < written.size(); i += 2) {
    const Written &prefix = written[i];
    EXPECT_EQ(prefix.ref, 2) << i;  // the slice's nal_ref_idc
    EXPECT_EQ(prefix.start_code, 4);
    EXPECT_EQ(prefix.view_id, 0);
    EXPECT_EQ(prefix.non_idr, 1u);
    EXPECT_EQ(prefix.anchor, 1u);
    EXPECT_EQ(prefix.inter_view, 1u);
    EXPECT_TRUE(prefix.payload.empty());
  }
  // Every unit counts: 3 prefixes of 5 bytes and 3 slice units of 2 or 3 bytes
  // + 1.
  EXPECT_EQ(tex.stats.slice_bits, 8 * (3 * 5 + 6 + 5 + 6));
  // Prefixes and slices add up to 8 * (15 + 17) = 256 bits, and with two views the counter of view
  // 0 has to receive the same amount.
  EXPECT_EQ(tex.stats.view_bits[0], tex.stats.slice_bits);
  for (auto &s : pic.slices)
    for (const SliceDataPartition &p : s->parts) EXPECT_EQ(p.nal_unit, nullptr);  // released
  EXPECT_EQ(tex.vid->currentPicture, &pic.picture);
}

TEST(AccessUnitOrder, OtherViewsComponentsAndSingleViewsGetNoPrefix) {
  struct Case {
    int views, view_index, depth;
  };
  // The cases are the second texture view, the base view of the depth component and the base view
  // of a single-view stream. Each fails a different one of the conditions for a prefix: view 0,
  // texture, more than one view.
  for (const Case &c : {Case{2, 1, 0}, Case{2, 0, 1}, Case{1, 0, 0}}) {
    written.clear();
    Component comp(c.views);
    comp.vid->is_depth = c.depth;
    comp.vid->view_id = c.view_index;
    PictureOfSlices pic;
    pic.add({20}, 2);
    pic.add({20}, 2);
    write_picture_slices(comp.vid.get(), &pic.picture, 0);
    EXPECT_EQ(types(), (std::vector<int>{20, 20})) << c.views << c.view_index << c.depth;
    // The per-view counters are kept for multiview streams; with one view the counter stays 0
    // although slice_bits grows.
    EXPECT_EQ(comp.stats.view_bits[c.view_index], c.views > 1 ? comp.stats.slice_bits : 0);
  }
}

TEST(AccessUnitOrder, TexturePlusDepthAccessUnitsKeepOneDelimiterEach) {
  // Texture T0 T1 then depth D0 D1 of frames 0 and 1 (SendAUD 1): the
  // delimiter of frame 1 opens its access unit, nothing else repeats it.
  EncoderScope scope;
  written.clear();
  Component tex(2), dep(2);
  tex.link(dep);
  for (Component *c : {&tex, &dep}) c->inp->SendAUD = 1;
  for (int frame = 0; frame < 2; ++frame) {
    for (Component *c : {&tex, &dep})
      for (int view = 0; view < 2; ++view) {
        VideoParams *v = c->vid.get();
        v->frame_counter = frame;
        v->view_id = view;
        v->slice_type = frame ? P_SLICE : I_SLICE;
        PictureOfSlices pic;
        // Depth slices use type 21 and the second texture view type 20, while the base texture
        // view has an IDR slice (5) in frame 0 and a non-IDR slice (1) in frame 1.
        pic.add({c == &dep ? 21 : view ? 20 : (frame ? 1 : 5)}, 2);
        v->chosen_frame_picture = &pic.picture;
        write_picture_nal_units(v);
        // pic is destroyed at the end of this iteration, so the component goes back to its own
        // empty picture instead of keeping a dangling pointer.
        v->chosen_frame_picture = &c->empty;
      }
  }
  // Frame 0 yields the first five units and has no delimiter of its own. In frame 1 the delimiter
  // at index 5 comes before the prefix of the base view, and the other three pictures add none.
  EXPECT_EQ(types(), (std::vector<int>{14, 5, 20, 21, 21, 9, 14, 1, 20, 21, 21}));
  EXPECT_EQ(written[5].payload, Bytes{0x30});  // primary_pic_type 1 (P)
}

// ---------------------------------------------------------------------------
// Header units: delimiters and repetition
// ---------------------------------------------------------------------------

struct HeaderCase {
  const char *name;
  // inside means that an earlier picture has already opened the access unit of this frame, as the
  // texture has by the time its depth is written.
  int views, view_index, depth, inside;
  // The three resend and delimiter fields hold the configuration values themselves, not just on or
  // off; several of the cases differ in nothing but that value.
  int send_aud, resend_sps, resend_pps, open_gop;
  int frame_counter, idr, intra;
  std::vector<int> expected;
};

class HeaderUnitsTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderUnitsTest, WritesTheDueUnits) {
  const HeaderCase &c = GetParam();
  EncoderScope scope;
  written.clear();
  Component comp(c.views);
  comp.add_parameter_sets();
  VideoParams *v = comp.vid.get();
  InputParams *p = comp.inp.get();
  v->is_depth = c.depth;
  v->view_id = c.view_index;
  p->SendAUD = c.send_aud;
  p->ResendSPS = c.resend_sps;
  p->ResendPPS = c.resend_pps;
  p->EnableOpenGOP = c.open_gop;
  v->frame_counter = c.frame_counter;
  comp.cop.idr_flag = c.idr;
  comp.slice_type_of_cop = c.intra ? I_SLICE : P_SLICE;
  v->slice_type = (int16_t)comp.slice_type_of_cop;
  // access_unit_frame stores the frame counter plus one, so 0 can mean that no access unit is open
  // even at frame 0. For frame 3, a picture inside the unit sees 4, and a picture that opens it
  // sees 0.
  scope.enc.access_unit_frame = c.inside ? c.frame_counter + 1 : 0;
  comp.stats.non_vcl_bits = 1000;  // left by the stream start in the first picture
  comp.stats.parameter_set_bits = 1000;
  write_picture_nal_units(v);
  EXPECT_EQ(types(), c.expected);
  int bits = 0;
  // The same sum as in record_unit, computed again from the recorded units so that the statistics
  // are checked against what was really handed to the writer.
  for (const Written &w : written) bits += 8 * (w.start_code + 1 + (int)w.payload.size());
  // The total grows by what was written; the stream start is not counted twice.
  EXPECT_EQ(comp.stats.parameter_set_bits, 1000 + bits);
  if (written.empty()) {
    EXPECT_EQ(comp.stats.non_vcl_bits, 1000);
  }
  if (c.views > 1 && c.view_index == 1) {
    // This counter was not seeded with 1000, so it has to equal the bits of this one picture, or 0
    // when nothing was due.
    EXPECT_EQ(comp.stats.view_picture_nvb[1], bits);
  }
  // The frame is marked as open after the call even when no delimiter was written; otherwise a
  // later component of the same frame would write one in the middle of the access unit.
  EXPECT_EQ(scope.enc.access_unit_frame, c.frame_counter + 1);
}

INSTANTIATE_TEST_SUITE_P(
    AccessUnits, HeaderUnitsTest,
    ::testing::Values(
        HeaderCase{"FirstFrameWritesNoDelimiter", 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, {}},
        HeaderCase{"DelimiterOpensTheAccessUnit", 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, {9}},
        HeaderCase{"NoDelimiterInsideAnAccessUnit", 1, 0, 1, 1, 1, 0, 0, 0, 1, 0, 0, {}},
        HeaderCase{"SendAud2KeepsOnePerComponent", 1, 0, 1, 1, 2, 0, 0, 0, 1, 0, 0, {9}},
        HeaderCase{"ResendPpsWithDelimiter", 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, {9, 8}},
        HeaderCase{"ResendPpsInsideAnAccessUnit", 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 0, {8}},
        HeaderCase{"ResendPpsNotInTheFirstFrame", 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, {}},
        HeaderCase{"ResendSps2AtAnIdrPicture", 1, 0, 0, 0, 1, 2, 0, 0, 3, 1, 1, {9, 7, 8}},
        HeaderCase{"ResendSps2NotInTheFirstFrame", 1, 0, 0, 0, 1, 2, 0, 0, 0, 1, 1, {}},
        HeaderCase{"ResendSps2NotAtANonIdrI", 1, 0, 0, 0, 0, 2, 0, 0, 3, 0, 1, {}},
        HeaderCase{"ResendSps1AtAnIPicture", 1, 0, 0, 0, 0, 1, 0, 0, 3, 0, 1, {7, 8}},
        HeaderCase{"ResendSps3AtAnOpenGopI", 1, 0, 0, 0, 0, 3, 0, 1, 3, 0, 1, {7, 8}},
        HeaderCase{"ResendSps3NotAtAClosedGopI", 1, 0, 0, 0, 0, 3, 0, 0, 3, 0, 1, {}},
        HeaderCase{"MultiviewBaseViewDelimiter", 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, {9}},
        HeaderCase{"MultiviewSecondViewSendAud1", 2, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, {}},
        HeaderCase{"MultiviewSecondViewSendAud2", 2, 1, 0, 1, 2, 0, 0, 0, 1, 0, 0, {9}},
        HeaderCase{"MultiviewDepthBaseViewInside", 2, 0, 1, 1, 1, 0, 0, 0, 1, 0, 0, {}},
        HeaderCase{"MultiviewRepetition", 2, 0, 0, 0, 1, 2, 0, 0, 1, 1, 1, {9, 7, 15, 8}},
        HeaderCase{"MultiviewResendPps", 2, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, {8}}),
    [](const ::testing::TestParamInfo<HeaderCase> &info) { return std::string(info.param.name); });

TEST(HeaderUnits, DelimiterOfTheStreamStart) {
  Component tex, dep;
  tex.link(dep);
  for (int send : {0, 1, 2}) {
    // The second argument asks about the start of the stream, where the texture component comes
    // first: it writes the delimiter for 1 and 2, the depth component just for 2.
    tex.inp->SendAUD = dep.inp->SendAUD = send;
    EXPECT_EQ(access_unit_delimiter_due(tex.vid.get(), 1), send != 0) << send;
    EXPECT_EQ(access_unit_delimiter_due(dep.vid.get(), 1), send == 2) << send;
  }
}

TEST(HeaderUnits, FieldPairWritesTwoAccessUnits) {
  EncoderScope scope;
  written.clear();
  Component comp;
  comp.add_parameter_sets();
  VideoParams *v = comp.vid.get();
  comp.inp->SendAUD = 1;
  comp.inp->ResendSPS = 1;
  v->frame_counter = 2;
  v->fld_flag = 1;
  v->slice_type = P_SLICE;
  comp.slice_type_of_cop = P_SLICE;
  CodingOrderPicture top{}, bottom{};
  int top_type = P_SLICE, bottom_type = I_SLICE;
  top.slice_count = bottom.slice_count = 1;
  top.slice_types = &top_type;
  bottom.slice_types = &bottom_type;
  comp.cof.top_pic = &top;
  comp.cof.bottom_pic = &bottom;
  PictureOfSlices first, second;
  first.add({1}, 2);
  second.add({1}, 2);
  Picture *fields[2] = {&first.picture, &second.picture};
  v->field_pic = fields;
  write_picture_nal_units(v);
  // The I second field repeats the parameter sets with its delimiter.
  EXPECT_EQ(types(), (std::vector<int>{9, 1, 9, 7, 8, 1}));
  // The fields are written top first, and structure is left at the one written last.
  EXPECT_EQ(v->structure, BOTTOM_FIELD);
}

// ---------------------------------------------------------------------------
// Depth parameter sets and camera values
// ---------------------------------------------------------------------------

unsigned read_ue(const Bytes &b) {
  size_t bit = 0;
  // Returns the next bit, starting from the most significant bit of byte 0. There is no end check,
  // so the payload has to begin with a complete code.
  auto next = [&]() {
    const int v = (b[bit / 8] >> (7 - bit % 8)) & 1;
    ++bit;
    return v;
  };
  int zeros = 0;
  while (next() == 0) ++zeros;
  // The 1 bit that ended the zeros is the leading bit of the value; as many bits as there were
  // zeros follow it. For 00100 that is two zeros, value 4, and a result of 3.
  unsigned value = 1;
  for (int i = 0; i < zeros; ++i) value = (value << 1) | (unsigned)next();
  return value - 1;
}

TEST(DepthParameterSets, IdsRunThroughTheRingAndKeepTheirValues) {
  EncoderScope scope;
  written.clear();
  Component tex(2), dep(2);
  tex.link(dep);
  AcquisitionInfo *info = nullptr;
  get_mem_acquisition_info(&info);
  init_acquisition_info(info);
  info->num_views = 2;
  dep.vid->ThreeDV_acquisition_info = info;
  for (int n = 0; n < 33; ++n) {
    // A new value for each set makes a stale one visible: when n 31 reuses id 1, the slot must
    // hold 131 and not the 100 written at n 0.
    info->focal_length_x_ae->value[0] = 100 + n;
    write_depth_parameter_set(tex.vid.get(), dep.vid.get());
    // The ring covers ids 1 to 31: n 0 gives 1, n 30 gives 31, and n 31 and 32 wrap to 1 and 2.
    // Thirty-three rounds are therefore enough to see slots being replaced.
    const int id = n % 31 + 1;
    ASSERT_EQ(written.back().type, NALU_TYPE_DPS);
    EXPECT_EQ(read_ue(written.back().payload), (unsigned)id) << n;
    ASSERT_NE(dep.vid->dps_list[id], nullptr);
    EXPECT_EQ(dep.vid->active_dps, dep.vid->dps_list[id]);
    EXPECT_EQ(dep.vid->dps_list[id]->acquisition_info->focal_length_x_ae->value[0], 100 + n);
  }
  EXPECT_EQ(written.size(), 33u);
  int bits = 0;
  for (const Written &w : written) bits += 8 * (w.start_code + 1 + (int)w.payload.size());
  // The units are charged to the depth component, although the call takes both components.
  EXPECT_EQ(dep.stats.parameter_set_bits, bits);
  EXPECT_EQ(tex.stats.parameter_set_bits, 0);
  free_acquisition_info(info);
  // The test owns info. The pointer is dropped once it is freed, so the component's destructor
  // does not meet released memory.
  dep.vid->ThreeDV_acquisition_info = nullptr;
}

TEST(CameraValues, TranslationsAreSumsOfNeighbouringDifferences) {
  Component tex(4), dep(4);
  tex.link(dep);
  tex.vid->width = 64;
  tex.inp->OriginalWidth = 64;
  // Half the texture width, which is what makes the camera scale of the depth component 32 / 64 =
  // 0.5.
  dep.vid->width = 32;
  for (int i = 0; i < 4; ++i) dep.inp->camera_order[i] = 3 - i;  // camera order 3, 2, 1, 0
  AcquisitionInfo *info = nullptr;
  get_mem_acquisition_info(&info);
  init_acquisition_info(info);
  // Each position after the first is the sum of its own difference and the one before: 1 + 0 = 1,
  // 2 + 1 = 3, 3 + 2 = 5. A running total would agree up to the third camera and give 6 for the
  // fourth, so four cameras are needed to tell them apart.
  const double diffs[4] = {0, 1, 2, 3};
  for (int i = 0; i < 4; ++i) {
    info->translation_ae->reconstructed_value[i] = diffs[i];
    info->focal_length_x_ae->reconstructed_value[i] = 100 + i;
    info->depth_near_ae->reconstructed_value[i] = 10 + i;
    info->depth_far_ae->reconstructed_value[i] = 200 + i;
  }
  dep.vid->ThreeDV_acquisition_info = info;
  load_camera_params_from_acquisition_info(tex.vid.get(), dep.vid.get());
  // Camera slot i holds view 3 - i.
  const double positions[4] = {0, 1, 3, 5};  // the fourth is not 0 + 1 + 2 + 3
  for (int i = 0; i < 4; ++i) {
    const int view = 3 - i;
    EXPECT_EQ(tex.vid->camera_translation[view], positions[i]) << i;
    EXPECT_EQ(tex.vid->camera_focal_length[view], 100 + i);
    EXPECT_EQ(tex.vid->camera_z_near[view], 10 + i);
    EXPECT_EQ(tex.vid->camera_z_far[view], 200 + i);
    // Focal lengths are in samples and shrink with the depth picture, so 100 becomes 50. The
    // translation below is a distance and keeps its value.
    EXPECT_EQ(dep.vid->camera_focal_length[view], (100 + i) * 0.5);
    EXPECT_EQ(dep.vid->camera_translation[view], positions[i]);
  }
  EXPECT_EQ(dep.vid->camera_scale, 0.5);
  EXPECT_EQ(tex.vid->camera_scale, 1.0);
  free_acquisition_info(info);
  dep.vid->ThreeDV_acquisition_info = nullptr;
}

// ---------------------------------------------------------------------------
// Disparity tables
// ---------------------------------------------------------------------------

struct DisparityFixture : ::testing::Test {
  Component tex{2}, dep{2};
  // The fill value -7 marks untouched tables. It lies outside the results these tests produce for
  // the usual translations, which run from 31 to 250 or from -31 to -250.
  std::vector<int> tables[2] = {std::vector<int>(256, -7), std::vector<int>(256, -7)};
  void SetUp() override {
    tex.link(dep);
    dep.inp->SourceBitDepthLuma = 8;
    tex.vid->disparity_table[1][0] = tables[0].data();
    tex.vid->disparity_table[1][1] = tables[1].data();
    InputParams *p = tex.inp.get();
    // The anchor and non-anchor reference lists differ in direction, so the table that gets filled
    // tells which of the two lists was used.
    p->num_anchor_refs_l0[1] = 1;  // anchor: forward only
    p->anchor_ref_l0[1][0] = 0;
    p->num_non_anchor_refs_l1[1] = 1;  // non-anchor: backward only
    p->non_anchor_ref_l1[1][0] = 0;
    VideoParams *v = tex.vid.get();
    // View 1 alone gets a focal length and a depth range, so the table must use the camera of the
    // current view; the reference contributes just its translation.
    v->camera_focal_length[1] = 100;
    v->camera_translation[0] = 0;
    v->camera_translation[1] = 10;
    v->camera_z_near[1] = 16;
    v->camera_z_far[1] = 128;
  }
  void TearDown() override {
    // The vectors are declared after the components and are destroyed first, so the pointers to
    // them have to go before the components are torn down.
    tex.vid->disparity_table[1][0] = tex.vid->disparity_table[1][1] = nullptr;
  }
};

TEST_F(DisparityFixture, AnchorTablesFollowTheForwardReference) {
  // The anchor flag is set on the depth component; the texture's own flag is still 0 here, and
  // would lead to the backward table.
  dep.cof.anchor_pic_flag = 1;
  build_disparity_tables(tex.vid.get());
  // 4 f t (v (1/Zn - 1/Zf) / 255 + 1/Zf): 31.25, 141.05, 250.
  EXPECT_EQ(tables[0][0], 31);
  EXPECT_EQ(tables[0][128], 141);
  EXPECT_EQ(tables[0][255], 250);
  EXPECT_EQ(tables[1][0], -7);  // no backward anchor reference: untouched
}

TEST_F(DisparityFixture, NonAnchorTablesFollowTheirOwnReferences) {
  dep.cof.anchor_pic_flag = 0;
  // Moving the camera to the other side turns the sign: 4 * 100 * -10 / 128 = -31.25, stored as
  // -31.
  tex.vid->camera_translation[1] = -10;
  build_disparity_tables(tex.vid.get());
  EXPECT_EQ(tables[0][0], -7);
  EXPECT_EQ(tables[1][0], -31);
  EXPECT_EQ(tables[1][255], -250);
}

TEST_F(DisparityFixture, HalvesAreRoundedAwayFromZero) {
  dep.cof.anchor_pic_flag = 1;
  // With the far plane at 128, entry 0 is exactly 4 * 80 * t / 128, or 2.5 for t 1. Rounding to
  // even would give 2, and adding 0.5 and rounding down would turn -2.5 into -2.
  tex.vid->camera_focal_length[1] = 80;
  for (double t : {1.0, -1.0}) {
    tex.vid->camera_translation[1] = t;
    build_disparity_tables(tex.vid.get());
    EXPECT_EQ(tables[0][0], t > 0 ? 3 : -3);  // 320 / 128 = 2.5
  }
}

// ---------------------------------------------------------------------------
// Per-picture set-up
// ---------------------------------------------------------------------------

TEST(PictureViewInfo, InLoopFilterThresholdFollowsTheQp) {
  Component dep(2);
  dep.vid->is_depth = 1;
  dep.inp->AcquisitionIdc = 1;
  dep.inp->InLoopJVF = 2;
  // Pairs of QP and expected threshold, placed on both sides of the steps at 40, 43 and 46.
  const int qps[][2] = {{39, 0}, {40, 1}, {42, 1}, {43, 2}, {45, 2}, {46, 3}};
  StorablePicture pic{};
  for (const auto &q : qps) {
    dep.vid->qp = q[0];
    // Set again in every round, because the call is also expected to clear the entry of the
    // current view.
    dep.vid->jvf_pictures[1] = &pic;
    set_picture_view_info(dep.vid.get(), &pic);
    EXPECT_EQ(dep.vid->in_loop_jvf_threshold, q[1]) << q[0];
    EXPECT_EQ(dep.vid->jvf_pictures[1], nullptr);
  }
  // Mode 1 takes the configured threshold as it is. The QP is still 46 from the loop, so deriving
  // it from the QP would give 3 instead of 7.
  dep.inp->InLoopJVF = 1;
  dep.inp->ThresholdForInLoopJVF = 7;
  set_picture_view_info(dep.vid.get(), &pic);
  EXPECT_EQ(dep.vid->in_loop_jvf_threshold, 7);
}

TEST(PictureViewInfo, ViewValuesTablesAndThePartnerLink) {
  Component tex(2), dep(2);
  tex.link(dep);
  tex.inp->ThreeDVCoding = 1;
  tex.inp->DepthBasedMVP = 1;
  snprintf(tex.inp->ReorderAtAnchor[1], 5, "%s", "01");
  snprintf(tex.inp->ReorderAtNonAnchor[1], 5, "%s", "10");
  int forward[256] = {}, backward[256] = {};
  tex.vid->disparity_table[1][0] = forward;
  tex.vid->disparity_table[1][1] = backward;
  tex.vid->camera_z_near[1] = 3;
  tex.vid->camera_translation[1] = 4;
  // The depth picture of view 1 at frame_num 5, POC 10.
  FrameStore fs{};
  FrameStore *stores[1] = {&fs};
  StorablePicture depth{};
  // The partner is looked up by view, frame number and order count, so all three have to agree
  // with the values given to the texture below.
  depth.view_id = 1;
  depth.frame_num = 5;
  depth.frame_poc = 10;
  fs.frame = &depth;
  fs.is_used = 3;
  dep.dpb.fs = stores;
  dep.dpb.used_size = 1;
  VideoParams *v = tex.vid.get();
  v->view_id = 1;
  v->frame_num = 5;
  v->framepoc = 10;
  v->slice_type = P_SLICE;
  tex.cof.anchor_pic_flag = 1;
  StorablePicture pic{};
  set_picture_view_info(v, &pic);
  EXPECT_STREQ(v->reorder_pattern, "01");
  EXPECT_EQ(v->synthesis_disparity[0], forward);
  // Both tables are handed over, although the picture is a P picture.
  EXPECT_EQ(v->synthesis_disparity[1], backward);
  EXPECT_EQ(v->depth_based_mvp_flag, 1);
  EXPECT_EQ(v->partner_picture, &depth);
  EXPECT_EQ(pic.other_layer_picture, &depth);
  // The link goes both ways, so the stored depth picture can reach the texture picture as well.
  EXPECT_EQ(depth.other_layer_picture, &pic);
  EXPECT_EQ(pic.view_id, 1);
  EXPECT_EQ(pic.z_near, 3);
  EXPECT_EQ(pic.translation, 4);

  // An I picture of a non-anchor frame: no tables, the other pattern.
  tex.cof.anchor_pic_flag = 0;
  v->slice_type = I_SLICE;
  set_picture_view_info(v, &pic);
  EXPECT_STREQ(v->reorder_pattern, "10");
  EXPECT_EQ(v->synthesis_disparity[0], nullptr);
  EXPECT_EQ(v->depth_based_mvp_flag, 0);

  // The base texture view starts the access unit: the synthesis flags of
  // both components go.
  v->view_id = 0;
  v->vs_ok[1] = dep.vid->view_coded_flag[0] = 1;
  dep.vid->first_ref_frame_num[0] = 4;
  set_picture_view_info(v, &pic);
  EXPECT_STREQ(v->reorder_pattern, "0");
  EXPECT_EQ(v->vs_ok[1], 0);
  EXPECT_EQ(dep.vid->view_coded_flag[0], 0);
  // Frame number 0 can occur, so -1 is the value that says no first reference is known.
  EXPECT_EQ(dep.vid->first_ref_frame_num[0], -1);
  EXPECT_EQ(v->partner_picture, nullptr);
  // The tables and the frame store are local to this test and are gone before the components are
  // destroyed.
  tex.vid->disparity_table[1][0] = tex.vid->disparity_table[1][1] = nullptr;
  dep.dpb.fs = nullptr;
}

// ---------------------------------------------------------------------------
// View synthesis
// ---------------------------------------------------------------------------

struct SynthesisFixture : ::testing::Test {
  Component tex{3}, dep{3};
  void SetUp() override {
    tex.link(dep);
    tex.inp->ThreeDVCoding = 1;
    // Views 0, 1 and 2 stand at 0, 5 and 10, so view 1 has a neighbour on each side and view 0 has
    // two candidates on the same side.
    const double t[3] = {0, 5, 10};
    for (int i = 0; i < 3; ++i) {
      tex.vid->camera_translation[i] = t[i];
      tex.vid->view_coded_flag[i] = dep.vid->view_coded_flag[i] = 1;
    }
  }
};

TEST_F(SynthesisFixture, NearestCodedViewOnEachSide) {
  VideoParams *v = tex.vid.get();
  EXPECT_EQ(find_left_synthesis_view(v, 1), 0);
  EXPECT_EQ(find_right_synthesis_view(v, 1), 2);
  EXPECT_EQ(find_left_synthesis_view(v, 0), -1);
  // Views 1 and 2 are both to the right of view 0; the closer one, at distance 5, wins over the
  // one at 10.
  EXPECT_EQ(find_right_synthesis_view(v, 0), 1);
  v->camera_z_near[1] = -1;  // the sides swap
  EXPECT_EQ(find_left_synthesis_view(v, 1), 2);
  EXPECT_EQ(find_right_synthesis_view(v, 1), 0);
  v->camera_z_near[1] = 1;
  // The texture flag of view 2 stays set, so losing the depth alone is enough to rule the view
  // out, and no other view is left on that side.
  dep.vid->view_coded_flag[2] = 0;  // texture needs the depth of the reference view
  EXPECT_EQ(find_right_synthesis_view(v, 1), -1);
  tex.inp->ThreeDVCoding = 0;
  EXPECT_EQ(find_left_synthesis_view(v, 1), -1);
}

// A picture of one row pair: luma 10 x, chroma 10 x + 1.
StorablePicture *ramp_picture(VideoParams *v, int width) {
  StorablePicture *p = alloc_storable_picture(v, FRAME, width, 2, width / 2, 1);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < width; ++x) p->imgY[y][x] = (imgpel)(10 * x);
  // The second chroma plane is one higher than the first, so mixed-up planes would show.
  for (int k = 0; k < 2; ++k)
    for (int x = 0; x < width / 2; ++x) p->imgUV[k][0][x] = (imgpel)(10 * x + 1 + k);
  return p;
}

TEST_F(SynthesisFixture, WarpInterpolatesQuarterSamplesAlongTheRow) {
  VideoParams *v = tex.vid.get();
  StorablePicture *ref = ramp_picture(v, 16);
  StorablePicture *target = ramp_picture(v, 16);
  // Half the size of the 16 x 2 texture in both directions, so one depth sample serves a 2 x 2
  // block of luma.
  StorablePicture *depth = alloc_storable_picture(v, FRAME, 8, 1, 4, 1);
  int table[256] = {};
  struct Case {
    // Counted in quarter luma samples: 4 moves a whole sample, so position 4 reads sample 5, which
    // is 50. Disparity 1 reads position 4.25, and 42.5 is rounded up to 43.
    int disparity;
    int luma_at_4;  // luma sample 4 after the warp (ramp 10 x)
    // For disparity 2 the position is 4 * 4 + 2 = 18 eighths, or chroma sample 2.25. The ramp
    // gives 10 * 2.25 + 1 = 23.5 there, rounded to 24.
    int chroma_at_2;
  };
  // Chroma (ramp 10 x + 1): eighth-sample position g = 4 x + d of the luma row.
  for (const Case &c : {Case{0, 40, 21}, Case{4, 50, 26}, Case{2, 45, 24}, Case{1, 43, 22},
                        Case{3, 48, 25}, Case{8, 60, 31}, Case{-4, 30, 16}}) {
    for (int x = 0; x < 8; ++x) depth->imgY[0][x] = 1;
    table[1] = c.disparity;
    warp_reference_view(v, ref, depth, target, table, 256);
    EXPECT_EQ(target->imgY[0][4], c.luma_at_4) << c.disparity;
    EXPECT_EQ(target->imgY[1][4], c.luma_at_4) << c.disparity;
    EXPECT_EQ(target->imgUV[0][0][2], c.chroma_at_2) << c.disparity;
  }
  // The picture edge repeats its samples; depth is read at half the position.
  table[1] = 400;
  table[2] = 0;
  // Samples 0 to 3 select entry 2 and no shift, samples 4 to 7 select entry 1 and a shift of 400 /
  // 4 = 100 luma samples. Luma 7 and 8 therefore sit on the two sides of the border, as 7 / 2 is 3
  // and 8 / 2 is 4.
  for (int x = 0; x < 8; ++x) depth->imgY[0][x] = x < 4 ? 2 : 1;
  warp_reference_view(v, ref, depth, target, table, 256);
  EXPECT_EQ(target->imgY[0][7], 70);  // depth sample 3: no disparity
  EXPECT_EQ(target->imgY[0][8],
            150);  // depth sample 4: far right, the last sample
  // A depth sample beyond a small table takes its last entry.
  depth->imgY[0][0] = 200;
  // The depth value 200 is held to index 3, whose 4 quarters move by one sample: luma 0 then reads
  // sample 1, which is 10.
  int small[4] = {0, 0, 0, 4};
  warp_reference_view(v, ref, depth, target, small, 4);
  EXPECT_EQ(target->imgY[0][0], 10);
  for (StorablePicture *p : {ref, target, depth}) release_storable_picture(v, p);
}

TEST_F(SynthesisFixture, SynthesisNeedsTheDepthOfTheCurrentView) {
  VideoParams *v = tex.vid.get();
  v->width = 16;
  v->height = 2;
  v->chroma_width = 8;
  v->chroma_height = 1;
  v->view_id = 1;
  v->frame_num = 3;
  v->framepoc = 6;
  // Without view 2, view 0 on the left is the one remaining source, so the result depends on a
  // single reference.
  v->view_coded_flag[2] = dep.vid->view_coded_flag[2] = 0;
  // A table of zeros turns the warp into a plain copy, which lets the result be compared with the
  // ramp of the reference.
  int table[256] = {};
  v->synthesis_disparity[0] = table;
  EXPECT_EQ(synthesize_view_picture(v), 0);  // no partner picture

  StorablePicture *depth = alloc_storable_picture(v, FRAME, 8, 1, 4, 1);
  memset(depth->imgY[0], 0, 8);
  v->partner_picture = depth;
  EXPECT_EQ(synthesize_view_picture(v),
            0);  // the reference is not in the buffer

  StorablePicture *ref = ramp_picture(v, 16);
  // The reference has to be view 0 at the same frame number and order count as the current
  // picture; these three lines make the lookup succeed where the call above failed.
  ref->view_id = 0;
  ref->frame_num = 3;
  ref->frame_poc = 6;
  FrameStore fs{};
  fs.frame = ref;
  fs.is_used = 3;
  FrameStore *stores[1] = {&fs};
  tex.dpb.fs = stores;
  tex.dpb.used_size = 1;
  ASSERT_EQ(synthesize_view_picture(v), 1);
  StorablePicture *pic = v->synthesis_picture[1];
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ(v->vs_ok[1], 1);
  // The picture belongs to view 1, but this field names the view its samples were taken from.
  EXPECT_EQ(pic->synthesis_view_id, 0);
  EXPECT_EQ(pic->view_id, 1);
  EXPECT_EQ(pic->poc, 6);
  EXPECT_EQ(pic->is_synthesized, 1);
  for (int x = 0; x < 16; ++x) EXPECT_EQ(pic->imgY[1][x], 10 * x);
  EXPECT_EQ(v->synthesis_ref_texture[0], ref);

  // A depth picture of less than half the size is never read.
  StorablePicture *small = alloc_storable_picture(v, FRAME, 4, 1, 2, 1);
  v->partner_picture = small;
  // Still 1 from the successful call above. Clearing it makes the check below show that the failed
  // call did not set it.
  v->vs_ok[1] = 0;
  EXPECT_EQ(synthesize_view_picture(v), 0);
  EXPECT_EQ(v->vs_ok[1], 0);
  for (StorablePicture *p : {depth, ref, small, pic}) release_storable_picture(v, p);
  // The store still refers to the reference picture released in the line above, and both it and
  // the array are locals.
  tex.dpb.fs = nullptr;
}

// ---------------------------------------------------------------------------
// SP level files
// ---------------------------------------------------------------------------

struct SpFixture : ::testing::Test {
  Component comp;
  std::string dir;
  std::string out, in1, in2;
  void SetUp() override {
    dir = zartest::make_temp_dir("zarvot_sp");
    ASSERT_FALSE(dir.empty());
    out = dir + "/levels.bin";
    VideoParams *v = comp.vid.get();
    v->width = 4;
    v->height = 2;
    v->chroma_width = 2;
    v->chroma_height = 1;
    get_mem2Dint(&v->sp_levels, 2, 4);
    // Larger than the 2 x 1 chroma of the 4:2:0 set-up, so the 4:4:4 test can raise the chroma
    // size to 4 x 2 without a new allocation.
    get_mem3Dint(&v->sp_levels_chroma, 2, 2, 4);
    snprintf(comp.inp->SP_output_name, sizeof comp.inp->SP_output_name, "%s", out.c_str());
  }
  void TearDown() override {
    free_mem2Dint(comp.vid->sp_levels);
    free_mem3Dint(comp.vid->sp_levels_chroma);
    zartest::remove_dir(dir);
  }
  // Luma counts up from base and chroma counts down from -base, so a value tells its plane and
  // position. Base 1 gives luma 1 to 8, chroma -1, -2 in the first plane and -3, -4 in the second.
  // Just the first chroma row is filled, two samples wide.
  void fill(int base) {
    VideoParams *v = comp.vid.get();
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x) v->sp_levels[y][x] = base + 4 * y + x;
    for (int k = 0; k < 2; ++k)
      for (int x = 0; x < 2; ++x) v->sp_levels_chroma[k][0][x] = -(base + 2 * k + x);
  }
  Bytes file() {
    Bytes b;
    FILE *f = fopen(out.c_str(), "rb");
    if (!f) return b;
    int c;
    while ((c = fgetc(f)) != EOF) b.push_back((byte)c);
    fclose(f);
    return b;
  }
};

TEST_F(SpFixture, LevelsAreWrittenLittleEndianAndReadBackByPicture) {
  VideoParams *v = comp.vid.get();
  fill(1);
  write_sp_levels(v, comp.inp.get());
  fill(1000);
  write_sp_levels(v, comp.inp.get());
  const Bytes b = file();
  // Two pictures of 8 luma and 2 x 2 chroma levels, 4 bytes each: 48 bytes per picture. The first
  // picture's chroma thus begins at byte 32 and the second picture at byte 48.
  ASSERT_EQ(b.size(), 2u * 4u * (8 + 2 * 2));
  EXPECT_EQ(sp_level_picture_bytes(v), 48);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{1, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(Bytes(b.begin() + 32, b.begin() + 36), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));  // -1
  EXPECT_EQ(Bytes(b.begin() + 48, b.begin() + 52), (Bytes{0xE8, 0x03, 0, 0}));        // 1000

  // The first SP picture truncates the file.
  comp.vid->sp_picture_counter = 0;
  // With the counter back at 0 this replaces the two earlier pictures by one, holding base 1000;
  // the write after the check appends a picture with base 1, which becomes picture 1.
  write_sp_levels(v, comp.inp.get());
  EXPECT_EQ(file().size(), 48u);
  fill(1);
  write_sp_levels(v, comp.inp.get());

  // Reading: picture 1 from SP2_input_name2 (no switching period), with the
  // chroma sizes the writer uses.
  snprintf(comp.inp->SP2_input_name2, sizeof comp.inp->SP2_input_name2, "%s", out.c_str());
  // Overwrites the arrays so that the expected values must come from the file. Base 0 would leave
  // 7 and -3 where picture 1 holds 1 + 4 + 3 = 8 and -(1 + 2 + 1) = -4.
  fill(0);
  v->sp_picture_counter = 1;
  read_sp_levels(v, comp.inp.get());
  EXPECT_EQ(v->sp_picture_counter, 2);
  EXPECT_EQ(v->sp_levels[1][3], 8);
  EXPECT_EQ(v->sp_levels_chroma[1][0][1], -4);
}

TEST_F(SpFixture, ReaderSeeksWithTheChromaSizesOfTheFormat) {
  // 4:4:4: a picture is 4 x (8 + 2 x 8) bytes, not the 4:2:0 size.
  VideoParams *v = comp.vid.get();
  v->colour_format = YUV444;
  v->chroma_width = 4;
  v->chroma_height = 2;
  EXPECT_EQ(sp_level_picture_bytes(v), 96);
  for (int base : {10, 20, 30}) {
    fill(base);
    // The last chroma sample of each plane lies beyond what fill writes, so it proves that the
    // full 4 x 2 planes are stored; for base 30 the second plane holds 131.
    for (int k = 0; k < 2; ++k) v->sp_levels_chroma[k][1][3] = base + 100 + k;
    write_sp_levels(v, comp.inp.get());
  }
  EXPECT_EQ(file().size(), 3u * 96u);
  snprintf(comp.inp->SP2_input_name2, sizeof comp.inp->SP2_input_name2, "%s", out.c_str());
  fill(0);
  // Picture 2 starts at byte 192. Seeking with the 4:2:0 size of 48 would land on byte 96, the
  // start of picture 1, and read 20 instead of 30.
  v->sp_picture_counter = 2;
  read_sp_levels(v, comp.inp.get());
  EXPECT_EQ(v->sp_levels[0][0], 30);
  EXPECT_EQ(v->sp_levels_chroma[1][1][3], 131);
}

TEST_F(SpFixture, SwitchingPeriodSelectsTheInputFile) {
  VideoParams *v = comp.vid.get();
  const std::string first = dir + "/first.bin", second = dir + "/second.bin";
  for (const std::string *name : {&first, &second}) {
    snprintf(comp.inp->SP_output_name, sizeof comp.inp->SP_output_name, "%s", name->c_str());
    // Restarting the counter begins a new file under the new name, so each file holds three
    // pictures: bases 50 to 52 in the first and 90 to 92 in the second.
    v->sp_picture_counter = 0;
    for (int k = 0; k < 3; ++k) {
      fill((name == &first ? 50 : 90) + k);
      write_sp_levels(v, comp.inp.get());
    }
  }
  snprintf(comp.inp->SP2_input_name1, sizeof comp.inp->SP2_input_name1, "%s", first.c_str());
  snprintf(comp.inp->SP2_input_name2, sizeof comp.inp->SP2_input_name2, "%s", second.c_str());
  comp.inp->SPSwitchPeriod = 1;
  v->sp_picture_counter = 0;
  // The counter runs on across both files and also gives the position, so picture 1 comes from the
  // first file as 51, not as its opening 50.
  for (int want : {90, 51, 92}) {  // counter mod 2 >= 1 reads the first name
    read_sp_levels(v, comp.inp.get());
    EXPECT_EQ(v->sp_levels[0][0], want);
    // The first chroma level of the second plane is -(base + 2), which confirms that luma and
    // chroma were read from the same picture.
    EXPECT_EQ(v->sp_levels_chroma[1][0][0], -(want + 2));
  }
}

TEST_F(SpFixture, FailuresPrintTheirMessagesAndExit) {
  VideoParams *v = comp.vid.get();
  // The messages go to standard output: the child sends it to standard error
  // for the matcher.
  snprintf(comp.inp->SP2_input_name2, sizeof comp.inp->SP2_input_name2, "%s/missing", dir.c_str());
  // The call runs in a child process, so its exit leaves this test and the parent's picture
  // counter alone. exit(-1) reaches the parent as 255, the low eight bits.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        read_sp_levels(v, comp.inp.get());
      },
      ExitedWithCode(255), "Fatal: cannot open SP input file '.*/missing', exit \\(-1\\)");
  FILE *f = fopen(out.c_str(), "wb");
  // Five bytes are fewer than the 48 of a picture, so the file opens but the read comes up short.
  // Closing the file first makes sure the bytes are there before the child starts.
  fputs("short", f);
  fclose(f);
  snprintf(comp.inp->SP2_input_name2, sizeof comp.inp->SP2_input_name2, "%s", out.c_str());
  EXPECT_EXIT(
      {
        dup2(2, 1);
        read_sp_levels(v, comp.inp.get());
      },
      ExitedWithCode(255), "Fatal: cannot read in SP input file, exit \\(-1\\)");
  // The parent directories do not exist, so the file cannot be created for writing.
  snprintf(comp.inp->SP_output_name, sizeof comp.inp->SP_output_name, "%s/no/such/dir",
           dir.c_str());
  EXPECT_EXIT(
      {
        dup2(2, 1);
        write_sp_levels(v, comp.inp.get());
      },
      ExitedWithCode(255), "Fatal: cannot open SP output file '.*/no/such/dir', exit \\(-1\\)");
}

}  // namespace
