// From NAL units to pictures: the picture-boundary rules, the dispatch of
// every unit type, data partitions, layers and views, the slice list, and
// the picture count of the conformance streams.
#include "slice_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cavlc_writer.h"
#include "decoder.h"
#include "dpb_test_util.h"
#include "test_util.h"

namespace {

using ::testing::ExitedWithCode;
using Bytes = std::vector<uint8_t>;
using cavlctest::Bits;
using cavlctest::nal_unit;

// ---------------------------------------------------------------- parameter sets and headers

struct SpsDesc {
  // The defaults describe a 64x64 progressive sequence. With frame_mbs_only 0 a map unit covers
  // two macroblock rows, so the same height of 4 then means a frame of 8 rows and fields of 4.
  int id = 0;
  int profile = 77;
  int width = 4;   // macroblocks
  int height = 4;  // map units
  int frame_mbs_only = 1;
  int mbaff = 0;
  int separate_planes = 0;  // profile 244 only
  int poc_type = 0;         // 0 or 2
};

// Returns the payload alone, without a NAL header, because the subset SPS continues the same bits
// with its multiview part. Fields that the syntax makes conditional are written under the same
// conditions here; one bit too many or too few would shift everything after it.
Bits sps_data(const SpsDesc& d) {
  Bits b;
  b.u(8, d.profile).u(8, 0).u(8, 30).ue(d.id);
  // The chroma format and the bit depths are present only for the high profiles. Chroma format 3
  // (4:4:4) is followed by the separate-planes flag, format 1 (4:2:0) is not.
  if (d.profile == 100 || d.profile == 128 || d.profile == 244) {
    b.ue(d.separate_planes ? 3 : 1);
    if (d.separate_planes) b.u(1, 1);
    b.ue(0).ue(0).u(1, 0).u(1, 0);  // bit depths, lossless, no scaling matrices
  }
  b.ue(0);      // log2_max_frame_num_minus4: 4-bit frame_num
  if (d.poc_type == 2)
    b.ue(2);
  else
    b.ue(0).ue(0);  // pic_order_cnt_type 0, 4-bit lsb
  b.ue(1).u(1, 0);  // one reference frame, no gaps
  b.ue(d.width - 1).ue(d.height - 1).u(1, d.frame_mbs_only);
  if (!d.frame_mbs_only) b.u(1, d.mbaff);
  // direct_8x8_inference is always 1 because the standard requires it as soon as frame_mbs_only is
  // 0.
  b.u(1, 1).u(1, 0).u(1, 0);  // direct_8x8_inference, no cropping, no VUI
  return b;
}

Bytes sps_unit(const SpsDesc& d) { return nal_unit(3, 7, sps_data(d)); }

// A subset SPS (profile 128) with the given views; every view after the
// first has view 0 as its only reference.
Bytes subset_sps_unit(SpsDesc d, const std::vector<int>& views) {
  // The descriptor was passed by value, so the caller's copy keeps its own profile.
  d.profile = 128;
  Bits b = sps_data(d);
  b.u(1, 1);  // bit_equal_to_one
  b.ue(views.size() - 1);
  for (int v : views) b.ue(v);
  // For each later view this writes one list-0 reference, the id of the first view, and no list-1
  // reference. With views {0, 1} each pass writes 1, 0, 0.
  for (int pass = 0; pass < 2; ++pass)  // anchor, then non-anchor references
    for (size_t i = 1; i < views.size(); ++i) b.ue(1).ue(views[0]).ue(0);
  b.ue(0).u(8, 30).ue(0).u(3, 0).ue(views.size() - 1);  // one level, one operation point
  // The operation point targets all the views, so their ids are listed once more, followed by the
  // number of views minus one.
  for (int v : views) b.ue(v);
  b.ue(views.size() - 1);
  b.u(1, 0).u(1, 0);  // no MVC VUI, no extension
  return nal_unit(3, 15, b);
}

// slice_header has to be given the same descriptor as the PPS that the slice names, since some of
// these flags decide which header fields exist.
struct PpsDesc {
  int id = 0;
  int sps_id = 0;
  int cabac = 0;
  int bottom_field_pic_order = 0;
  int redundant_pic_cnt_present = 0;
};

Bytes pps_unit(const PpsDesc& d) {
  Bits b;
  b.ue(d.id).ue(d.sps_id).u(1, d.cabac).u(1, d.bottom_field_pic_order);
  b.ue(0);               // one slice group
  b.ue(0).ue(0);         // one reference index per list
  b.u(1, 0).u(2, 0);     // no weighted prediction
  b.se(0).se(0).se(0);   // QP, QS, chroma offset
  // The first of these bits declares that slice headers carry no deblocking fields, which is why
  // slice_header writes none.
  b.u(1, 0).u(1, 0).u(1, d.redundant_pic_cnt_present);
  return nal_unit(3, 8, b);
}

struct SliceDesc {
  int first_mb = 0;
  int type = 7;  // I (all slices I)
  int pps = 0;
  int frame_num = 0;
  int field = 0;  // field_pic_flag, written when the SPS allows fields
  int bottom = 0;
  bool idr = false;
  int idr_pic_id = 0;
  int poc_lsb = 0;
  int delta_bottom = 0;
  int redundant_pic_cnt = 0;
  int ref_idc = 1;
  int mbs = -1;  // macroblocks its data covers; -1: up to the end of the picture
};

// The slice header for the given sets.
Bits slice_header(const SliceDesc& s, const SpsDesc& sps = {}, const PpsDesc& pps = {}) {
  Bits b;
  // frame_num takes four bits, as does the order-count lsb below, because sps_data declares those
  // widths. Tests therefore have to stay below 16.
  b.ue(s.first_mb).ue(s.type).ue(s.pps).u(4, s.frame_num);
  if (!sps.frame_mbs_only) {
    b.u(1, s.field);
    if (s.field) b.u(1, s.bottom);
  }
  if (s.idr) b.ue(s.idr_pic_id);
  if (sps.poc_type == 0) {
    b.u(4, s.poc_lsb);
    // delta_pic_order_cnt_bottom exists for frames only, since a field has no second field in the
    // same picture.
    if (pps.bottom_field_pic_order && !s.field) b.se(s.delta_bottom);
  }
  if (pps.redundant_pic_cnt_present) b.ue(s.redundant_pic_cnt);
  if (s.type % 5 == 0) b.u(1, 0).u(1, 0);  // P: no override, no modification
  // Reference pictures carry marking bits: two flags for an IDR picture, and one zero bit, meaning
  // the sliding window, for others. Pictures with ref_idc 0 have none.
  if (s.ref_idc) {
    if (s.idr)
      b.u(1, 0).u(1, 0);
    else
      b.u(1, 0);
  }
  if (pps.cabac && s.type % 5 != 2) b.ue(0);
  b.se(0);  // slice_qp_delta
  return b;
}

// Slice data that the decoder parses to its end: intra 16x16 DC macroblocks
// without residual in I slices (frame macroblock pairs in MBAFF frames), one
// skip run in P slices.
Bits slice_data(const SliceDesc& s, const SpsDesc& sps = {}) {
  Bits b;
  const bool mbaff = sps.mbaff && !s.field;
  // Counts the macroblocks of the picture that the slice belongs to. With the default 4x4 size
  // that is 16 for a progressive frame; with frame_mbs_only 0 it is 32 for a frame and 16 for a
  // field.
  const int picture = sps.width * sps.height * (2 - sps.frame_mbs_only) / (s.field ? 2 : 1);
  // In an MBAFF frame first_mb counts macroblock pairs, so it is doubled to compare with the
  // macroblock count.
  const int first = s.first_mb * (mbaff ? 2 : 1);
  const int n = s.mbs >= 0 ? s.mbs : picture - first;
  // For P slices the data is a single skip run. It covers n macroblocks and leaves nothing else to
  // parse.
  if (s.type % 5 != 2) return b.ue(n);
  for (int i = 0; i < n; ++i) {
    // The flag is written once per pair, before its top macroblock, and 0 makes it a frame pair.
    if (mbaff && (first + i) % 2 == 0) b.u(1, 0);  // mb_field_decoding_flag
    // Macroblock type 3, chroma mode 0, no QP change, then the single bit that codes an empty DC
    // block. That bit is right for each macroblock because no neighbour has coefficients, which
    // keeps the same code table selected.
    b.ue(3).ue(0).se(0).u(1, 1);                   // I_16x16_2_0_0
  }
  return b;
}

// The header and the data.
Bits slice_body(const SliceDesc& s, const SpsDesc& sps = {}, const PpsDesc& pps = {}) {
  Bits b = slice_header(s, sps, pps);
  return b.append(slice_data(s, sps));
}

Bytes slice_unit(const SliceDesc& s, const SpsDesc& sps = {}, const PpsDesc& pps = {}) {
  return nal_unit(s.ref_idc, s.idr ? 5 : 1, slice_body(s, sps, pps));
}

// The defaults describe a non-IDR, non-anchor picture of view 0 that other views may use. Tests
// set values that differ from what a slice without this header would get, so that its effect is
// visible.
struct ExtDesc {
  int non_idr = 1;
  int view_id = 0;
  int temporal_id = 0;
  int anchor = 0;
  int inter_view = 1;
};

// svc_extension_flag 0 and the 23 bits of the multiview header extension.
Bits mvc_extension(const ExtDesc& e) {
  Bits b;
  b.u(1, 0).u(1, e.non_idr).u(6, 0).u(10, e.view_id).u(3, e.temporal_id).u(1, e.anchor);
  b.u(1, e.inter_view).u(1, 1);
  return b;
}

Bytes extension_unit(int ref_idc, int type, const ExtDesc& e, const Bits& body) {
  Bits b = mvc_extension(e);
  b.append(body);
  return nal_unit(ref_idc, type, b);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The SPS goes first because the PPS refers to it by id.
Bytes stream_start(const SpsDesc& sps = {}, const PpsDesc& pps = {}) {
  return cat({sps_unit(sps), pps_unit(pps)});
}

// ---------------------------------------------------------------- a decoder run

class StreamRun {
 public:
  explicit StreamRun(const Bytes& stream, int all_layers = 0, int silent = 1) {
    zartest::write_file(dir_.file("s.264"), stream);
    params_ = new InputParams{};
    snprintf(params_->InputFile, sizeof params_->InputFile, "%s", dir_.file("s.264").c_str());
    params_->DecodeAllLayers = all_layers;
    params_->Silent = silent;
    params_->POCScale = 2;
    // The result is remembered so that the destructor does not drain or stop a decoder that failed
    // to start.
    started_ = start_decoder(params_) == 0;
  }
  // Pending pictures are drained while the decoder still exists. The parameters are deleted last
  // because the decoder was started with a pointer to them.
  ~StreamRun() {
    if (started_) {
      DecodedPicList holder{nullptr, params_};
      drain_decoder(&holder);
      stop_decoder();
    }
    delete params_;
  }
  VideoParams* vid() const { return p_Dec->p_Vid; }
  // One picture: 0 after it, 1 at the end of the stream.
  int next() {
    DecodedPicList holder{nullptr, params_};
    return decode_next_frame(&holder);
  }
  // The slice counts of every picture to the end.
  std::vector<int> pictures() {
    std::vector<int> counts;
    for (int r = 0; r == 0;) {
      // The call that reports the end of the stream can still deliver the last picture, so its
      // slice count is recorded before the loop tests the result. A count of 0 means that the
      // stream ended without a further slice.
      r = next();
      if (vid()->slice_count > 0) counts.push_back(vid()->slice_count);
    }
    return counts;
  }
  // The list belongs to the picture decoded last. Its entries have to be checked before next() is
  // called again.
  Slice* slice(int i) const { return vid()->ppSliceList[i]; }

 private:
  zartest::ScratchDir dir_;
  InputParams* params_ = nullptr;
  bool started_ = false;
};

std::string captured(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  // The decoder's output may still sit in the stdio buffer. Without the flush it could be missing
  // from the captured text.
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------- boundary rules

class Boundary : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&sps_, 0, sizeof sps_);
    memset(&pps_, 0, sizeof pps_);
    memset(&slice_, 0, sizeof slice_);
    // The slice gets real pointers to both sets because the comparison depends on their
    // order-count type and flags.
    slice_.active_sps = &sps_;
    slice_.active_pps = &pps_;
    slice_.nal_reference_idc = 1;
    slice_.frame_num = 3;
    slice_.pic_order_cnt_lsb = 6;
    slice_.view_id = 0;
    slice_.inter_view_flag = 1;
    memset(&old_, 0, sizeof old_);
    // The old parameters are taken from this very slice, so slice and record agree at the start.
    // Each case then changes only what its rule needs.
    store_old_slice_params(&slice_, &old_);
  }
  int boundary() {
    // The int merely supplies a non-null address that stands for an open picture. It is not a
    // StorablePicture and must not be read as one.
    return detect_picture_boundary(reinterpret_cast<StorablePicture*>(&picture_), &slice_, &old_);
  }
  SeqParamSet sps_;
  PicParamSet pps_;
  Slice slice_;
  OldSlice old_;
  int picture_ = 0;  // stands for the picture being collected
};

TEST_F(Boundary, EachRuleOnItsOwn) {
  struct Case {
    const char* what;
    std::function<void(Slice&, SeqParamSet&, PicParamSet&, OldSlice&)> change;
    int new_picture;
  };
  const std::vector<Case> cases = {
      {"nothing differs", [](Slice&, SeqParamSet&, PicParamSet&, OldSlice&) {}, 0},
      {"pic_parameter_set_id", [](Slice& s, auto&, auto&, auto&) { s.pic_parameter_set_id = 1; }, 1},
      {"frame_num", [](Slice& s, auto&, auto&, auto&) { s.frame_num = 4; }, 1},
      {"field_pic_flag", [](Slice& s, auto&, auto&, auto&) { s.field_pic_flag = 1; }, 1},
      {"bottom_field_flag of two fields",
       [](Slice& s, auto&, auto&, OldSlice& o) {
         // Both sides are made fields first. Otherwise the difference in field_pic_flag alone
         // would start a new picture and hide the rule under test. The IDR and order-count cases
         // below prepare both sides for the same reason.
         s.field_pic_flag = 1;
         o.field_pic_flag = 1;
         s.bottom_field_flag = 1;
       },
       1},
      {"bottom_field_flag of frames", [](Slice& s, auto&, auto&, auto&) { s.bottom_field_flag = 1; },
       0},
      {"nal_ref_idc 1 and 2", [](Slice& s, auto&, auto&, auto&) { s.nal_reference_idc = 2; }, 0},
      {"nal_ref_idc 1 and 0", [](Slice& s, auto&, auto&, auto&) { s.nal_reference_idc = 0; }, 1},
      {"nal_ref_idc 0 and 3",
       [](Slice& s, auto&, auto&, OldSlice& o) {
         // A change of nal_ref_idc counts only when one of the two values is 0. 0 against 3 starts
         // a new picture, 1 against 2 does not.
         o.nal_ref_idc = 0;
         s.nal_reference_idc = 3;
       },
       1},
      {"idr_flag", [](Slice& s, auto&, auto&, auto&) { s.idr_flag = 1; }, 1},
      {"idr_pic_id of two IDR slices",
       [](Slice& s, auto&, auto&, OldSlice& o) {
         s.idr_flag = 1;
         o.idr_flag = 1;
         s.idr_pic_id = 1;
       },
       1},
      {"idr_pic_id of two non-IDR slices", [](Slice& s, auto&, auto&, auto&) { s.idr_pic_id = 1; },
       0},
      {"pic_order_cnt_lsb", [](Slice& s, auto&, auto&, auto&) { s.pic_order_cnt_lsb = 7; }, 1},
      {"delta bottom with the PPS flag",
       [](Slice& s, auto&, PicParamSet& p, auto&) {
         p.bottom_field_pic_order_in_frame_present_flag = 1;
         s.delta_pic_order_cnt_bottom = 1;
       },
       1},
      {"delta bottom without the PPS flag",
       [](Slice& s, auto&, auto&, auto&) { s.delta_pic_order_cnt_bottom = 1; }, 0},
      {"delta bottom of a field",
       [](Slice& s, auto&, PicParamSet& p, OldSlice& o) {
         // Even with the PPS flag set the delta is ignored in fields, whose headers do not carry
         // it.
         p.bottom_field_pic_order_in_frame_present_flag = 1;
         s.field_pic_flag = 1;
         o.field_pic_flag = 1;
         s.delta_pic_order_cnt_bottom = 1;
       },
       0},
      {"lsb under order-count type 2",
       [](Slice& s, SeqParamSet& q, auto&, auto&) {
         q.pic_order_cnt_type = 2;
         s.pic_order_cnt_lsb = 7;
       },
       0},
      {"delta_pic_order_cnt[0] under type 1",
       [](Slice& s, SeqParamSet& q, auto&, auto&) {
         q.pic_order_cnt_type = 1;
         s.delta_pic_order_cnt[0] = 2;
       },
       1},
      {"delta_pic_order_cnt[1] under type 1 with the PPS flag",
       [](Slice& s, SeqParamSet& q, PicParamSet& p, auto&) {
         q.pic_order_cnt_type = 1;
         p.bottom_field_pic_order_in_frame_present_flag = 1;
         s.delta_pic_order_cnt[1] = 2;
       },
       1},
      {"delta_pic_order_cnt[0] with delta_pic_order_always_zero_flag",
       [](Slice& s, SeqParamSet& q, auto&, auto&) {
         // The flag says that the deltas are absent from the slice header, so the value 2 must be
         // ignored although the order-count type is 1.
         q.pic_order_cnt_type = 1;
         q.delta_pic_order_always_zero_flag = 1;
         s.delta_pic_order_cnt[0] = 2;
       },
       0},
      {"view_id", [](Slice& s, auto&, auto&, auto&) { s.view_id = 1; }, 1},
      {"anchor_pic_flag", [](Slice& s, auto&, auto&, auto&) { s.anchor_pic_flag = 1; }, 1},
      {"inter_view_flag", [](Slice& s, auto&, auto&, auto&) { s.inter_view_flag = 0; }, 1},
      {"layer (a depth slice after a texture picture)",
       [](Slice& s, auto&, auto&, auto&) { s.layer = DEPTH_LAYER; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case changed the slice, the sets or the old record, so the fixture is rebuilt
    // before each case; otherwise a difference would carry over into the next one.
    SetUp();
    c.change(slice_, sps_, pps_, old_);
    EXPECT_EQ(boundary(), c.new_picture);
  }
  SetUp();
  EXPECT_EQ(detect_picture_boundary(nullptr, &slice_, &old_), 1);  // no picture yet
}

TEST_F(Boundary, StoredFieldsFollowTheSliceKind) {
  OldSlice fresh;
  // The initial record has to differ from any real slice, so that the first slice of a stream
  // opens a picture.
  init_old_slice(&fresh);
  EXPECT_EQ(detect_picture_boundary(reinterpret_cast<StorablePicture*>(&picture_), &slice_, &fresh),
            1);
  // A frame of type 2 keeps neither bottom_field_flag, idr_pic_id, the lsb
  // nor the deltas.
  fresh.bottom_field_flag = 9;
  // 9 differs from the slice's own values, which makes it visible whether a field was stored or
  // left alone.
  fresh.idr_pic_id = 9;
  sps_.pic_order_cnt_type = 2;
  slice_.bottom_field_flag = 1;
  slice_.idr_pic_id = 5;
  slice_.layer = DEPTH_LAYER;
  slice_.view_id = 3;
  slice_.anchor_pic_flag = 1;
  store_old_slice_params(&slice_, &fresh);
  EXPECT_EQ(fresh.bottom_field_flag, 9);
  EXPECT_EQ(fresh.idr_pic_id, 9u);
  // These two are the values set by init_old_slice. They remain because a slice of order-count
  // type 2 has neither an lsb nor deltas to store.
  EXPECT_EQ(fresh.pic_order_cnt_lsb, 4294967295u);
  EXPECT_EQ(fresh.delta_pic_order_cnt[0], 2147483647);
  EXPECT_EQ(fresh.layer, DEPTH_LAYER);
  EXPECT_EQ(fresh.view_id, 3);
  EXPECT_EQ(fresh.anchor_pic_flag, 1);
  EXPECT_EQ(fresh.frame_num, 3u);
  // An IDR bottom field of type 0 keeps them.
  sps_.pic_order_cnt_type = 0;
  slice_.idr_flag = 1;
  slice_.field_pic_flag = 1;
  store_old_slice_params(&slice_, &fresh);
  // Each of the three is now stored for its own reason: bottom_field_flag because the slice is a
  // field, idr_pic_id because it is IDR, and the lsb because the order-count type is 0.
  EXPECT_EQ(fresh.bottom_field_flag, 1);
  EXPECT_EQ(fresh.idr_pic_id, 5u);
  EXPECT_EQ(fresh.pic_order_cnt_lsb, 6u);
}

// ---------------------------------------------------------------- redundant slices

TEST(RedundantSlices, IntactFlags) {
  VideoParams vid{};
  Slice s{};
  // Starts with all past references intact, so each later 0 accounts for one change of a flag.
  for (int& h : s.ref_intact_history) h = 1;
  // Returns the flag for the primary picture first and the one for the redundant slice second.
  auto flags = [&]() {
    update_redundant_slice_flags(&vid, &s);
    return std::make_pair(vid.primary_refs_intact, vid.redundant_ref_intact);
  };
  s.slice_type = P_SLICE;
  s.num_ref_idx_active[0] = 2;
  EXPECT_EQ(flags(), std::make_pair(1, 1));
  s.ref_intact_history[2] = 0;  // beyond the active references
  EXPECT_EQ(flags(), std::make_pair(1, 1));
  s.ref_intact_history[1] = 0;
  EXPECT_EQ(flags(), std::make_pair(0, 1));
  s.slice_type = I_SLICE;  // an I slice has no references
  EXPECT_EQ(flags(), std::make_pair(1, 1));
  // 32 active references read only the 17 entries of the history.
  s.slice_type = P_SLICE;
  // 32 is more than the history can hold, so the scan has to be limited by the array and not by
  // the active count.
  s.num_ref_idx_active[0] = 32;
  for (int& h : s.ref_intact_history) h = 1;
  EXPECT_EQ(flags(), std::make_pair(1, 1));

  s.redundant_pic_cnt = 1;
  s.redundant_slice_ref_idx = 16;
  EXPECT_EQ(flags(), std::make_pair(1, 1));
  s.ref_intact_history[16] = 0;
  // The broken entry 16 is among the active references, yet the primary flag stays 1: a redundant
  // slice updates only its own flag.
  EXPECT_EQ(flags(), std::make_pair(1, 0));
  // Set back to 1 by hand, so the 0 expected below must come from the out-of-range index and not
  // from the previous call.
  vid.redundant_ref_intact = 1;
  s.redundant_slice_ref_idx = 2 * 16;  // beyond the history: not known to be intact
  EXPECT_EQ(flags(), std::make_pair(1, 0));
}

TEST(RedundantSlices, NoPictureToMark) {
  // A redundant slice first, while the primary references are broken: there
  // is no picture to give its type to.
  PpsDesc pps;
  pps.redundant_pic_cnt_present = 1;
  SliceDesc s;
  s.idr = true;
  s.redundant_pic_cnt = 1;
  StreamRun run(cat({stream_start({}, pps), slice_unit(s, {}, pps)}));
  // Set after the decoder has started and before the slice is read. The flag stays 0 because the
  // one slice of the stream is redundant and does not recompute it.
  run.vid()->primary_refs_intact = 0;
  EXPECT_EQ(run.next(), 1);
  EXPECT_EQ(run.vid()->slice_count, 1);
}

TEST(RedundantSlices, CopyOfTheLastPictureIsDropped) {
  PpsDesc pps;
  pps.redundant_pic_cnt_present = 1;
  SliceDesc idr;
  idr.idr = true;
  SliceDesc p;
  p.type = 5;
  p.frame_num = 1;
  p.poc_lsb = 2;
  SliceDesc copy = idr;  // a redundant copy of the IDR picture, after the next picture began
  copy.redundant_pic_cnt = 1;
  // The copy starts at macroblock 1 and the genuine second slice at 2, so the first macroblock of
  // slice 1 tells which of the two was kept.
  copy.first_mb = 1;
  SliceDesc p2 = p;
  p2.first_mb = 2;
  StreamRun run(cat({stream_start({}, pps), slice_unit(idr, {}, pps), slice_unit(p, {}, pps),
               slice_unit(copy, {}, pps), slice_unit(p2, {}, pps)}));
  // The copy neither adds a slice nor splits the P picture: the slice after it still joins the
  // slice before it, giving counts of 1 and 2.
  EXPECT_EQ(run.pictures(), (std::vector<int>{1, 2}));
  EXPECT_EQ(run.slice(1)->first_mb_in_slice, 2);
}

// ---------------------------------------------------------------- pictures of a stream

TEST(Pictures, SlicesJoinOrStartPictures) {
  SliceDesc a;
  a.idr = true;
  a.mbs = 8;
  SliceDesc b = a;
  b.first_mb = 8;
  b.mbs = -1;
  b.ref_idc = 2;  // 1 and 2: still one picture
  SliceDesc c;
  c.frame_num = 1;
  c.poc_lsb = 2;
  SliceDesc d = c;
  d.first_mb = 8;
  // frame_num is unchanged and the order-count lsb is not written under type 2, so the step from
  // reference to non-reference is what separates d from c.
  d.ref_idc = 0;  // 1 and 0: a new picture
  // Order counts of type 2 tell c and d apart (2 and 1) without a header field.
  SpsDesc sps;
  sps.poc_type = 2;
  StreamRun run(cat({stream_start(sps), slice_unit(a, sps), slice_unit(b, sps), slice_unit(c, sps),
                     slice_unit(d, sps)}));
  EXPECT_EQ(run.next(), 0);
  EXPECT_EQ(run.vid()->slice_count, 2);
  // A slice's end is the first macroblock of the slice after it; for the last slice it is the
  // picture size of 16.
  EXPECT_EQ(run.slice(0)->end_mb_addr, 8);
  EXPECT_EQ(run.slice(1)->end_mb_addr, 16);
  EXPECT_EQ(run.slice(1)->slice_index, 1);
  EXPECT_EQ(run.next(), 0);
  EXPECT_EQ(run.vid()->slice_count, 1);
  EXPECT_EQ(run.next(), 1);
  EXPECT_EQ(run.vid()->slice_count, 1);
  EXPECT_EQ(run.slice(0)->first_mb_in_slice, 8);
  // The last picture has only macroblocks 8 to 15 and is never completed.
  EXPECT_EQ(run.vid()->snr[0].picture_count, 2);
  EXPECT_EQ(run.vid()->last_decoded_frame_num, 1);
}

TEST(Pictures, ConsecutiveIdrPictures) {
  SliceDesc a;
  a.idr = true;
  SliceDesc b = a;
  b.idr_pic_id = 1;
  SliceDesc b2 = b;
  b2.first_mb = 4;
  // The copy is taken before b is cut to four macroblocks, so c still covers the whole picture.
  // Its header equals that of b, and only its start at macroblock 0, after b2 has begun at 4, can
  // open the third picture.
  SliceDesc c = b;  // nothing tells it apart from b but its first macroblock
  b.mbs = 4;
  StreamRun run(cat({stream_start(), slice_unit(a), slice_unit(b), slice_unit(b2), slice_unit(c)}));
  EXPECT_EQ(run.pictures(), (std::vector<int>{1, 2, 1}));
}

TEST(Pictures, SliceListGrowsBySixteen) {
  SpsDesc sps;
  // Eight by four macroblocks make 32, enough room for 17 slices with different starts.
  sps.width = 8;
  Bytes stream = stream_start(sps);
  for (int i = 0; i < 17; ++i) {
    SliceDesc s;
    s.idr = true;
    // Each slice holds data up to the end of the picture, but the next slice starts one macroblock
    // later. Its end address must follow that start and not the amount of data.
    s.first_mb = i;
    stream = cat({stream, slice_unit(s, sps)});
  }
  StreamRun run(stream);
  EXPECT_EQ(run.vid()->slice_list_capacity, 16);
  EXPECT_EQ(run.next(), 1);
  EXPECT_EQ(run.vid()->slice_count, 17);
  // The list starts with 16 entries and has grown by a further 16 for the seventeenth slice.
  // Slices collected before the growth must still be in place, which the loop below checks.
  EXPECT_EQ(run.vid()->slice_list_capacity, 32);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(run.slice(i)->end_mb_addr, i + 1);
  EXPECT_EQ(run.slice(16)->end_mb_addr, 32);
}

TEST(Pictures, MoreSlicesThanMacroblocksEndTheRun) {
  // Two slices of one macroblock each in a picture of one macroblock.
  SpsDesc sps;
  // A picture of one macroblock can hold one slice, so the second slice already exceeds the limit.
  sps.width = sps.height = 1;
  PpsDesc pps;
  pps.redundant_pic_cnt_present = 1;
  SliceDesc a;
  a.idr = true;
  SliceDesc b = a;
  // As a redundant copy the second slice may start at macroblock 0 again and still belong to the
  // same picture.
  b.redundant_pic_cnt = 1;
  StreamRun run(cat({stream_start(sps, pps), slice_unit(a, sps, pps), slice_unit(b, sps, pps)}));
  EXPECT_EXIT(run.next(), ExitedWithCode(200), "Maximum number of supported slices exceeded");
}

TEST(Pictures, LastSliceEndsAtThePictureSize) {
  struct Case {
    const char* what;
    int height, frame_mbs_only, mbaff, field;
    int end;
  };
  const Case cases[] = {
      {"progressive frame", 36, 1, 0, 0, 1620},
      {"MBAFF frame", 18, 0, 1, 0, 810},
      {"field", 18, 0, 1, 1, 810},
      {"frame of a field-capable sequence", 18, 0, 0, 0, 1620},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpsDesc sps;
    // 45 x 36 macroblocks make 1620. The interlaced cases reach the same frame size with 18 map
    // units. An MBAFF frame counts 810 pairs, and a field has 810 macroblocks of its own.
    sps.width = 45;
    sps.height = c.height;
    sps.frame_mbs_only = c.frame_mbs_only;
    sps.mbaff = c.mbaff;
    SliceDesc s;
    s.idr = true;
    s.field = c.field;
    StreamRun run(cat({stream_start(sps), slice_unit(s, sps)}));
    EXPECT_EQ(run.next(), 1);
    EXPECT_EQ(run.slice(0)->end_mb_addr, c.end);
  }
}

TEST(Pictures, FieldPairCountsOnce) {
  SpsDesc sps;
  sps.frame_mbs_only = 0;
  SliceDesc top;
  top.idr = true;
  top.field = 1;
  SliceDesc bottom = top;
  bottom.bottom = 1;
  // The second field of an IDR picture is coded as a plain unit of type 1. It has to pair with the
  // IDR top field in spite of the different idr_flag.
  bottom.idr = false;
  StreamRun run(cat({stream_start(sps), slice_unit(top, sps), slice_unit(bottom, sps)}));
  // Each field is returned as a picture of its own, while the pair adds a single frame to the
  // statistics.
  EXPECT_EQ(run.pictures(), (std::vector<int>{1, 1}));
  EXPECT_EQ(run.vid()->snr[0].picture_count, 1);
}

TEST(Pictures, DroppedFieldsLeaveTheFrameCountAlone) {
  SpsDesc sps;
  sps.frame_mbs_only = 0;
  SliceDesc idr;
  idr.idr = true;
  Bytes stream = cat({stream_start(sps), slice_unit(idr, sps)});
  // Forty non-reference fields of one macroblock each: every one is set up
  // and dropped unfinished when the next one starts.
  for (int i = 0; i < 40; ++i) {
    SliceDesc field;
    field.frame_num = 1;
    field.field = 1;
    // Every fourth field is a bottom field, so both runs of equal parity and changes of parity
    // occur among the dropped fields.
    field.bottom = i % 4 == 3;
    // Stays within 2..15, which fits the four bits of the lsb, and differs between neighbours (15
    // is followed by 2), so each field starts a new picture.
    field.poc_lsb = 2 + i % 14;
    field.ref_idc = 0;
    // A field has 16 macroblocks here; with one of them coded it can never be completed.
    field.mbs = 1;
    stream = cat({stream, slice_unit(field, sps)});
  }
  SliceDesc last;
  last.frame_num = 1;
  last.poc_lsb = 2;
  last.ref_idc = 0;
  stream = cat({stream, slice_unit(last, sps)});
  StreamRun run(stream);
  const std::string out = captured([&] { run.pictures(); });
  // The warning is expected although the run is silent, and it shows that unfinished fields really
  // were dropped.
  EXPECT_NE(out.find("Warning: incomplete picture"), std::string::npos);
  EXPECT_EQ(run.vid()->frame_number, 2);  // the two I frames
  EXPECT_EQ(run.vid()->snr[0].picture_count, 2);
}

TEST(Pictures, SilentRunsPrintNothingPerPicture) {
  SliceDesc idr;
  idr.idr = true;
  SliceDesc p;
  p.type = 5;
  p.frame_num = 1;
  p.poc_lsb = 2;
  const Bytes stream = cat({stream_start(), slice_unit(idr), slice_unit(p)});
  for (int silent : {1, 0}) {
    StreamRun run(stream, 0, silent);
    const std::string out = captured([&] { run.pictures(); });
    EXPECT_EQ(run.vid()->snr[0].picture_count, 2);
    if (silent) {
      // A silent run must write nothing at all; the other run shows that the same stream does
      // produce output.
      EXPECT_EQ(out, "");
    } else {
      // One line per picture, each ended by a newline.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
      EXPECT_EQ(out.back(), '\n');
    }
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  }
}

TEST(Pictures, DecodingStartsAtAnIdrPicture) {
  SliceDesc p;
  p.type = 5;
  p.frame_num = 3;
  SliceDesc idr;
  idr.idr = true;
  const Bytes stream = cat({stream_start(), slice_unit(p), slice_unit(idr)});
  {
    // Messages are switched on, so the absence of the warning means that the leading P slice was
    // skipped without one.
    StreamRun run(stream, 0, 0);
    std::string out = captured([&] { EXPECT_EQ(run.next(), 1); });
    EXPECT_EQ(out.find("Warning: Decoding does not start"), std::string::npos) << out;
    EXPECT_EQ(run.vid()->slice_count, 1);
    EXPECT_TRUE(run.slice(0)->idr_flag);
    EXPECT_EQ(run.vid()->stream_starts_without_idr, 0);
  }
  {
    // After a recovery point the non-IDR slice starts decoding, with a warning once.
    StreamRun run(stream, 0, 0);
    // Set by hand, as if a recovery point had been announced before the first slice. That lets
    // decoding begin at the P slice.
    run.vid()->recovery_point_pending = 1;
    std::string out = captured([&] { run.pictures(); });
    EXPECT_NE(out.find("Warning: Decoding does not start with an IDR picture.\n"),
              std::string::npos);
    // The first and the last occurrence are the same, so the warning was printed exactly once.
    EXPECT_EQ(out.find("Warning: Decoding does not start"),
              out.rfind("Warning: Decoding does not start"));
    EXPECT_EQ(run.vid()->stream_starts_without_idr, 1);
    EXPECT_EQ(run.vid()->recovery_point_pending, 0);
    EXPECT_EQ(run.vid()->snr[0].picture_count, 2);
  }
}

TEST(Pictures, NewSequenceParameterSetWaitsForThePicture) {
  // The same SPS id with 2x2 instead of 4x4 macroblocks. Activating it while the first picture is
  // open would change the size under slices already collected.
  SpsDesc small;
  small.width = small.height = 2;
  SliceDesc a;
  a.idr = true;
  a.mbs = 4;
  SliceDesc b = a;
  b.first_mb = 4;
  b.mbs = -1;
  SliceDesc next = a;
  next.idr_pic_id = 1;
  StreamRun run(cat({stream_start(), slice_unit(a), slice_unit(b), sps_unit(small), pps_unit({}),
               slice_unit(next, small)}));
  EXPECT_EQ(run.next(), 0);
  VideoParams* vid = run.vid();
  EXPECT_EQ(vid->slice_count, 2);
  EXPECT_EQ(vid->mb_to_slice_group_map_size, 16);  // made for the old size
  EXPECT_EQ(vid->sps_table[0].pic_width_in_mbs_minus1, 3u);
  // The new SPS ended the first picture. It was read but is held back, and the next call handles
  // it first; until then the table keeps the old width of 4, stored as 3.
  EXPECT_EQ(vid->nal_unit_held, 1);
  EXPECT_EQ(run.next(), 1);
  EXPECT_EQ(vid->sps_table[0].pic_width_in_mbs_minus1, 1u);
  // By now the held SPS has been applied and the map rebuilt for 2 x 2 = 4 units.
  EXPECT_EQ(vid->mb_to_slice_group_map_size, 4);
  EXPECT_EQ(vid->snr[0].picture_count, 2);
}

TEST(Pictures, ReplacedPpsServesItsPictureOnly) {
  // PPS 0 changes while its picture is collected; the next picture uses PPS 1
  // and the one after it PPS 0 again: that one must see the new PPS 0.
  PpsDesc first;
  PpsDesc changed = first;
  // The replacement keeps id 0 but adds a field to the slice header, so a slice parsed with the
  // wrong version reads different values.
  changed.redundant_pic_cnt_present = 1;
  PpsDesc other;
  other.id = 1;
  SliceDesc a;
  a.idr = true;
  SliceDesc b;
  b.type = 5;
  b.frame_num = 1;
  b.poc_lsb = 2;
  b.pps = 1;
  SliceDesc c = b;
  c.frame_num = 2;
  c.poc_lsb = 4;
  c.pps = 0;
  c.redundant_pic_cnt = 1;  // read only with the new PPS 0
  // A recognisable start. Together with the redundant count of 1 it shows that the header of c was
  // read with the replaced set.
  c.first_mb = 3;
  // The changed PPS comes right after the slice that uses the old one. The picture with PPS 1 in
  // between checks that the replacement is not lost when a different set is in use.
  StreamRun run(cat({stream_start({}, first), pps_unit(other), slice_unit(a), pps_unit(changed),
               slice_unit(b, {}, other), slice_unit(c, {}, changed)}));
  EXPECT_EQ(run.next(), 0);
  EXPECT_EQ(run.next(), 0);
  EXPECT_EQ(run.next(), 1);
  EXPECT_EQ(run.slice(0)->first_mb_in_slice, 3);
  EXPECT_EQ(run.slice(0)->redundant_pic_cnt, 1u);
  EXPECT_EQ(run.vid()->pps_table[0].redundant_pic_cnt_present_flag, 1);
}

// ---------------------------------------------------------------- data partitions

struct PartitionStream {
  static Bytes a(int frame_num, int first_mb, int slice_id, const PpsDesc& pps = {}) {
    SliceDesc s;
    s.type = 5;
    s.frame_num = frame_num;
    // Two order counts per frame. The lsb has four bits, so frame_num may go up to 7.
    s.poc_lsb = 2 * frame_num;
    s.first_mb = first_mb;
    Bits b = slice_header(s, {}, pps);
    b.ue(slice_id);
    b.append(slice_data(s));  // the skip run is in partition A
    return nal_unit(1, 2, b);
  }
  static Bytes bc(int type, int slice_id) {
    Bits b;
    // The byte after the id is filler. Skipped macroblocks need no residual, so nothing has to be
    // decoded from B or C.
    b.ue(slice_id).u(8, 0xa5);
    return nal_unit(1, type, b);
  }
  static Bytes idr() {
    SliceDesc s;
    s.idr = true;
    return slice_unit(s);
  }
};

TEST(Partitions, MatchingAndMissingPartitions) {
  using P = PartitionStream;
  struct Case {
    const char* what;
    Bytes units;
    int b_missing, c_missing;
    const char* message;
  };
  const Case cases[] = {
      {"A, B and C", cat({P::a(1, 0, 0), P::bc(3, 0), P::bc(4, 0)}), 0, 0, nullptr},
      {"A and C", cat({P::a(1, 0, 0), P::bc(4, 0)}), 1, 0, nullptr},
      {"A alone", P::a(1, 0, 0), 1, 1, nullptr},
      {"B of another slice", cat({P::a(1, 0, 0), P::bc(3, 1), P::bc(4, 0)}), 1, 1,
       "Waning: got a data partition B which does not match DP_A (DP loss!)\n"},
      {"C of another slice", cat({P::a(1, 0, 2), P::bc(3, 2), P::bc(4, 1)}), 0, 1,
       "Warning: got a data partition C which does not match DP_A(DP loss!)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Messages are switched on because the text is checked too. It is compared as printed,
    // spelling included.
    StreamRun run(cat({stream_start(), P::idr(), c.units}), 0, 0);
    std::string out = captured([&] {
      EXPECT_EQ(run.next(), 0);
      EXPECT_EQ(run.next(), 1);
    });
    const Slice* s = run.slice(0);
    EXPECT_EQ(s->data_partition_mode, 1);
    EXPECT_EQ(s->max_part_nr, 3);
    EXPECT_EQ(s->partition_b_missing, c.b_missing);
    EXPECT_EQ(s->partition_c_missing, c.c_missing);
    if (c.message) {
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
  }
}

TEST(Partitions, UnitAfterPartitionAReadsIntoItsOwnSlice) {
  using P = PartitionStream;
  SliceDesc s;
  s.type = 5;
  s.frame_num = 1;
  s.poc_lsb = 2;
  s.first_mb = 9;
  // While looking for B the decoder meets an ordinary slice of the same picture. That unit must
  // open a second slice and leave the first one, with its partition A, as it was.
  StreamRun run(cat({stream_start(), P::idr(), P::a(1, 0, 0), slice_unit(s)}));
  EXPECT_EQ(run.next(), 0);
  EXPECT_EQ(run.next(), 1);
  ASSERT_EQ(run.vid()->slice_count, 2);
  EXPECT_EQ(run.slice(0)->first_mb_in_slice, 0);
  EXPECT_EQ(run.slice(0)->data_partition_mode, 1);
  // The skip run of partition A covers all 16 macroblocks, but the slice ends where the next one
  // begins.
  EXPECT_EQ(run.slice(0)->end_mb_addr, 9);
  EXPECT_EQ(run.slice(1)->first_mb_in_slice, 9);
  EXPECT_EQ(run.slice(1)->data_partition_mode, 0);
}

TEST(Partitions, OrphanPartitionsAndCabac) {
  using P = PartitionStream;
  {
    // Without a preceding A the two partitions are discarded, each with a message, and the IDR
    // picture behind them still decodes.
    StreamRun run(cat({stream_start(), P::bc(3, 0), P::bc(4, 0), P::idr()}), 0, 0);
    std::string out = captured([&] { EXPECT_EQ(run.pictures(), std::vector<int>{1}); });
    EXPECT_NE(out.find("found data partition B without matching DP A, discarding\n"),
              std::string::npos);
    EXPECT_NE(out.find("found data partition C without matching DP A, discarding\n"),
              std::string::npos);
  }
  PpsDesc cabac;
  cabac.cabac = 1;
  StreamRun run(cat({stream_start({}, cabac), P::a(1, 0, 0, cabac)}));
  // Partition units may be used only with CAVLC, so the run ends. Exit code 500 is seen as 500 &
  // 255 = 244.
  EXPECT_EXIT(run.next(), ExitedWithCode(500 & 255),
              "received data partition with CABAC, this is not allowed");
}

// ---------------------------------------------------------------- unit types, layers and views

TEST(Dispatch, MessagesForUnitsThatAreNotDecoded) {
  SliceDesc idr;
  idr.idr = true;
  const Bytes units =
      cat({nal_unit(0, 12, Bytes{0xff, 0xff, 0x80}), nal_unit(0, 13, Bytes{0x80}),
           nal_unit(0, 0, Bytes{0x80}), nal_unit(0, 23, Bytes{0x80}), nal_unit(0, 9, Bytes{0x10}),
           nal_unit(0, 24, Bytes{0x80}), nal_unit(0, 20, Bytes{0x80}),
           nal_unit(0, 21, Bytes{0x80}), nal_unit(0, 15, Bytes{0x80}), nal_unit(0, 14, Bytes{0x80})});
  // The odd units stand between the parameter sets and the slice, so the one decoded picture also
  // shows that none of them disturbed the sets.
  const Bytes stream = cat({stream_start(), units, slice_unit(idr)});
  {
    StreamRun run(stream, 0, 0);
    std::string out = captured([&] { EXPECT_EQ(run.pictures(), std::vector<int>{1}); });
    // The reported length includes the one-byte NAL header: 4 for three filler bytes and 2 for a
    // single payload byte.
    for (const char* m :
         {"read_new_slice: Found NALU_TYPE_FILL, len 4\n",
          "Skipping these filling bits, proceeding w/ next NALU\n",
          "Found NALU type 13, len 2 undefined, ignore NALU, moving on\n",
          "Found NALU type 0, len 2 undefined, ignore NALU, moving on\n",
          "Found NALU type 23, len 2 undefined, ignore NALU, moving on\n",
          "Found SVC extension NALU (20). Ignoring.\n", "Found 3dv extension NALU (21). Ignoring.\n",
          "Found Subsequence SPS NALU. Ignoring.\n"})
      EXPECT_NE(out.find(m), std::string::npos) << m;
    // Types 9 and 24 are passed over without a message, unlike the undefined types above.
    EXPECT_EQ(out.find("type 9"), std::string::npos);
    EXPECT_EQ(out.find("type 24"), std::string::npos);
  }
  // The first run lives in its own block, so its decoder has stopped before this one starts.
  StreamRun quiet(stream, 0, 1);
  std::string out = captured([&] { quiet.pictures(); });
  EXPECT_EQ(out.find("Found"), std::string::npos) << out;
}

// Base view 0 with a prefix, view 1 in a type-20 unit and the depth of view 1
// in a type-21 unit with the multiview header.
Bytes two_view_stream() {
  SpsDesc sps;
  SpsDesc sub = sps;
  sub.id = 1;
  PpsDesc base_pps;
  PpsDesc view_pps;
  view_pps.id = 1;
  // PPS 1 refers to the subset SPS with id 1, so the view and the depth slices use another
  // sequence set than the base view.
  view_pps.sps_id = 1;
  SliceDesc base;
  base.idr = true;
  SliceDesc view = base;
  view.pps = 1;
  SliceDesc depth = view;
  depth.first_mb = 1;
  ExtDesc prefix;
  prefix.non_idr = 0;
  // A temporal id of 3 and an inter-view flag of 0 differ from what a slice without a prefix gets,
  // which reveals whether the prefix was applied.
  prefix.temporal_id = 3;
  prefix.anchor = 1;
  prefix.inter_view = 0;
  ExtDesc ext1 = prefix;
  ext1.view_id = 1;
  ext1.temporal_id = 0;
  ext1.inter_view = 1;
  return cat({sps_unit(sps), subset_sps_unit(sub, {0, 1}), pps_unit(base_pps), pps_unit(view_pps),
              extension_unit(1, 14, prefix, Bits()), slice_unit(base),
              extension_unit(1, 20, ext1, slice_body(view)),
              extension_unit(1, 21, ext1, slice_body(depth))});
}

TEST(Dispatch, ViewsAndLayersWithAllLayers) {
  // With all layers on, the subset SPS and the extension units are decoded. The same stream
  // without that option yields the base view alone.
  StreamRun run(two_view_stream(), 1);
  EXPECT_EQ(run.next(), 0);
  const Slice* base = run.slice(0);
  EXPECT_EQ(base->view_id, 0);
  EXPECT_EQ(base->svc_extension_flag, -1);
  EXPECT_EQ(base->temporal_id, 3);  // from the prefix
  EXPECT_EQ(base->anchor_pic_flag, 1);
  EXPECT_EQ(base->inter_view_flag, 0);
  EXPECT_EQ(base->layer, TEXTURE_LAYER);

  EXPECT_EQ(run.next(), 0);
  const Slice* view = run.slice(0);
  EXPECT_EQ(run.vid()->slice_count, 1);
  EXPECT_EQ(view->view_id, 1);
  // An extension slice with non_idr_flag 0 is recorded as an IDR unit. The type-21 unit further
  // down keeps its own type.
  EXPECT_EQ(view->nal_unit_type, NALU_TYPE_IDR);  // type 20 with non_idr_flag 0
  EXPECT_EQ(view->idr_flag, 1);
  EXPECT_EQ(view->layer, TEXTURE_LAYER);
  // The views of the texture layer and those of the depth layer use different picture buffers,
  // chosen by the layer and not by the view.
  EXPECT_EQ(view->p_Dpb, run.vid()->layer_dpb[TEXTURE_LAYER]);

  // Same view, frame_num, order count and sets: only the layer differs.
  EXPECT_EQ(run.next(), 1);
  const Slice* depth = run.slice(0);
  EXPECT_EQ(run.vid()->slice_count, 1);
  EXPECT_EQ(depth->first_mb_in_slice, 1);
  EXPECT_EQ(depth->nal_unit_type, NALU_TYPE_3DV_EXT);
  EXPECT_EQ(depth->layer, DEPTH_LAYER);
  EXPECT_EQ(depth->view_id, 1);
  EXPECT_EQ(depth->p_Dpb, run.vid()->layer_dpb[DEPTH_LAYER]);
  EXPECT_EQ(run.vid()->snr[0].picture_count, 1);
  EXPECT_EQ(run.vid()->snr[1].picture_count, 1);
  // The depth picture has macroblocks 1 to 15 only and is never completed.
  EXPECT_EQ(run.vid()->snr[MAX_NUM_VIEWS + 1].picture_count, 0);
  EXPECT_EQ(run.vid()->view_decoded[DEPTH_LAYER][1], 1);
}

TEST(Dispatch, ThreeDimensionalHeaderGivesTheLayer) {
  // Type-21 units with the 3D-video header: depth_flag chooses the layer.
  PpsDesc view_pps;
  view_pps.id = 1;
  view_pps.sps_id = 1;
  SliceDesc base;
  base.idr = true;
  SliceDesc ext = base;
  ext.pps = 1;
  auto unit_3dv = [&](int view_idx, int depth_flag, const SliceDesc& s) {
    Bits b;
    // The leading 1 selects the shorter 3D-video header: an 8-bit view index, depth flag, non-IDR
    // flag, 3-bit temporal id, anchor flag and inter-view flag. With the leading bit that makes 16
    // bits, one byte less than the multiview form.
    b.u(1, 1).u(8, view_idx).u(1, depth_flag).u(1, 0).u(3, 0).u(1, 1).u(1, 1);
    b.append(slice_body(s));
    return nal_unit(1, 21, b);
  };
  StreamRun run(cat({stream_start(), pps_unit(view_pps), slice_unit(base), unit_3dv(0, 1, ext),
                     unit_3dv(1, 0, ext)}),
                1);
  // The subset SPS of the extension units, as its reader would leave it.
  SubsetSeqParamSet* sub = &run.vid()->subset_sps_table[1];
  zartest::frame_sps(&sub->sps, 1, 138, 4, 4, 1, 4);
  sub->valid = 1;
  sub->num_views_minus1 = 1;
  // The unit header gives an index, and this table turns it into a view id: index 0 gives view 0
  // from the zeroed memory, index 1 gives view 1.
  sub->view_id = (int*)calloc(2, sizeof(int));
  sub->view_id[1] = 1;

  EXPECT_EQ(run.next(), 0);
  EXPECT_EQ(run.next(), 0);
  const Slice* depth = run.slice(0);
  EXPECT_EQ(depth->svc_extension_flag, 1);
  // Depth of view 0 comes before the texture of view 1. The layer follows depth_flag alone,
  // although both units have type 21.
  EXPECT_EQ(depth->layer, DEPTH_LAYER);
  EXPECT_EQ(depth->view_id, 0);
  EXPECT_EQ(depth->idr_flag, 1);
  EXPECT_EQ(depth->anchor_pic_flag, 1);
  EXPECT_EQ(depth->p_Dpb, run.vid()->layer_dpb[DEPTH_LAYER]);
  EXPECT_EQ(run.next(), 1);
  const Slice* texture = run.slice(0);
  EXPECT_EQ(texture->layer, TEXTURE_LAYER);
  EXPECT_EQ(texture->view_id, 1);
  EXPECT_EQ(run.vid()->snr[0].picture_count, 1);
  EXPECT_EQ(run.vid()->snr[MAX_NUM_VIEWS].picture_count, 1);
  EXPECT_EQ(run.vid()->snr[1].picture_count, 1);
}

TEST(Dispatch, BaseViewOnlyWithoutAllLayers) {
  StreamRun run(two_view_stream(), 0, 0);
  // Messages are on, and one picture with one slice remains: the units of the second view and its
  // depth are reported and skipped.
  std::string out = captured([&] { EXPECT_EQ(run.pictures(), std::vector<int>{1}); });
  EXPECT_NE(out.find("Found Subsequence SPS NALU. Ignoring.\n"), std::string::npos);
  EXPECT_NE(out.find("Found SVC extension NALU (20). Ignoring.\n"), std::string::npos);
  EXPECT_NE(out.find("Found 3dv extension NALU (21). Ignoring.\n"), std::string::npos);
  EXPECT_EQ(run.slice(0)->view_id, 0);
  EXPECT_EQ(run.slice(0)->anchor_pic_flag, 1);  // an IDR slice without a prefix
  // The prefix in this stream carries 0, so the value 1 shows that it was not applied in this
  // mode.
  EXPECT_EQ(run.slice(0)->inter_view_flag, 1);
}

TEST(Dispatch, EmptyStream) {
  StreamRun run(stream_start());
  // Parameter sets alone do not make a picture. The first call reports the end at once, with no
  // slice collected.
  EXPECT_EQ(run.next(), 1);
  EXPECT_EQ(run.vid()->slice_count, 0);
  EXPECT_EQ(run.vid()->total_picture_count, 0);
}

// ---------------------------------------------------------------- lost pictures

// An IDR picture, then a P picture of skipped macroblocks after a gap in
// frame_num in a stream that allows none: without concealment the run ends
// with exit 100 (the IDR picture written); with ConcealMode 1 the two lost
// frames are copies of the IDR picture, the P picture predicts from them,
// and the run writes all four and ends normally.
TEST(LostPictures, FrameNumGapWithAndWithoutConcealment) {
  SpsDesc sps;
  SliceDesc idr;
  idr.idr = true;
  Bits p;
  p.ue(0).ue(5).ue(0).u(4, 3).u(4, 6);  // first_mb, P, PPS 0, frame_num 3 (2 lost), POC lsb 6
  p.u(1, 0).u(1, 0).u(1, 0);             // no override, no modification, sliding window
  p.se(0);                               // slice_qp_delta
  p.ue(16);                              // every macroblock skipped
  zartest::ScratchDir dir;
  zartest::write_file(dir.file("gap.264"),
                      cat({stream_start(sps), slice_unit(idr, sps), nal_unit(1, 1, p)}));
  struct Case {
    int conceal_mode, exit_code;
    const char* message;
    int pictures;
  } cases[] = {{0, 100, "An unintentional loss of pictures occurs! Exit", 1},
               {1, 0, "", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conceal_mode);
    std::string input = dir.file("gap.264"), output = "OutputFileForTexture=" + dir.file("out");
    std::vector<std::string> args = {"zarpid", "-d", "null", "-p", "OutputRecYUVFile=1", "-p",
                                     "ConcealMode=" + std::to_string(c.conceal_mode), "-p",
                                     output, "-i", input, "-s"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // argv points into the strings of args, so args must not change from here on. The closing null
    // follows the convention for main.
    argv.push_back(nullptr);
    zartest::ScopedCwd cwd(dir.path());  // the run's report files go there too
    // The run takes place in a child process, but the files it writes remain for the checks below.
    // exit() turns the returned value into the status and flushes open files.
    EXPECT_EXIT(exit(zarpid_main((int)args.size(), argv.data())), ExitedWithCode(c.exit_code),
                c.message);
    std::ifstream written(dir.file("outV0.0000.yuv"), std::ios::binary);
    const Bytes frames((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    // One 64x64 frame in 4:2:0 with one byte per sample: 6144 bytes.
    const size_t frame = 64 * 64 * 3 / 2;
    // Fatal on purpose, since the comparison below indexes the buffer by frame and needs its full
    // size.
    ASSERT_EQ(frames.size(), c.pictures * frame);
    // Skipped macroblocks copy their reference, so the concealed frames and the P picture must all
    // equal the first frame byte for byte.
    for (int k = 1; k < c.pictures; ++k)
      EXPECT_TRUE(std::equal(frames.begin(), frames.begin() + (long)frame,
                             frames.begin() + (long)(k * frame)))
          << k;
  }
}

// ---------------------------------------------------------------- SP pictures

// An SP picture of skipped macroblocks over a flat IDR picture (128, QP 26):
// without levels the prediction is still requantised with QS 26, which takes
// a flat luma block of 128 to 127 and leaves the chroma at 128.
TEST(SpPictures, SkippedMacroblocksRequantiseTheirPrediction) {
  SpsDesc sps;
  // Profile 88 is the Extended profile, the one that allows SP slices.
  sps.profile = 88;
  SliceDesc idr;
  idr.idr = true;
  Bits sp;
  sp.ue(0).ue(8).ue(0).u(4, 1).u(4, 2);  // first_mb, SP, PPS 0, frame_num 1, POC lsb 2
  sp.u(1, 0).u(1, 0).u(1, 0);             // no override, no modification, sliding window
  sp.se(0).u(1, 0).se(0);                 // slice_qp_delta, sp_for_switch_flag, slice_qs_delta
  sp.ue(16);                              // every macroblock skipped
  zartest::ScratchDir dir;
  zartest::write_file(dir.file("sp.264"),
                      cat({stream_start(sps), slice_unit(idr, sps), nal_unit(1, 1, sp)}));
  std::string input = dir.file("sp.264"), output = "OutputFileForTexture=" + dir.file("out");
  std::vector<std::string> args = {"zarpid", "-d", "null", "-p", "OutputRecYUVFile=1",
                                   "-p", output, "-i", input, "-s"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  zartest::ScopedCwd cwd(dir.path());
  EXPECT_EXIT(exit(zarpid_main((int)args.size(), argv.data())), ExitedWithCode(0), "");
  std::ifstream written(dir.file("outV0.0000.yuv"), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(written)), {});
  const int luma = 64 * 64, frame = luma * 3 / 2;
  ASSERT_EQ((int)bytes.size(), 2 * frame);
  // DC prediction without neighbours gives 128, and with no residual that value spreads over the
  // whole IDR picture.
  for (int i = 0; i < frame; ++i) ASSERT_EQ((uint8_t)bytes[i], 128) << "IDR sample " << i;
  // A flat luma block of 128 has one coefficient, 16 * 128 = 2048. At QS 26 it quantises to (2048
  // * 10082 + 262144) >> 19 = 39, is scaled back to 39 * 13 * 16 = 8112, and (8112 + 32) >> 6 =
  // 127. Chroma DC is quantised over four blocks together, which happens to bring 128 back.
  for (int i = 0; i < frame; ++i)
    ASSERT_EQ((uint8_t)bytes[frame + i], i < luma ? 127 : 128) << "SP sample " << i;
}

// ---------------------------------------------------------------- conformance streams

struct Conformance {
  std::string file;
  std::string kind;
  int frames;
};

std::string conformance_dir() { return std::string(ZAR_CONFORMANCE_DIR); }

// Reads the tab-separated index while the tests are being registered. Column 0 is the file, column
// 1 the kind and column 7 the number of frames. An index that cannot be opened reads as empty.
std::vector<Conformance> conformance_streams() {
  std::vector<Conformance> out;
  std::ifstream index(conformance_dir() + "/INDEX.tsv");
  std::string line;
  // Skips the line with the column titles.
  std::getline(index, line);
  while (std::getline(index, line)) {
    std::istringstream in(line);
    std::vector<std::string> f;
    std::string field;
    while (std::getline(in, field, '\t')) f.push_back(field);
    // Short lines are dropped before column 7 is read, and so are kinds other than avc and mvc.
    if (f.size() < 8 || (f[1] != "avc" && f[1] != "mvc")) continue;
    out.push_back({f[0], f[1], atoi(f[7].c_str())});
  }
  if (out.empty()) out.push_back({"", "", 0});  // no streams: one case that skips
  return out;
}

// googletest finds this by argument type and shows the file name in its messages instead of the
// raw bytes of the struct.
void PrintTo(const Conformance& c, std::ostream* os) { *os << c.file; }

class ConformanceCount : public ::testing::TestWithParam<Conformance> {};

TEST_P(ConformanceCount, FramesOfTheBaseView) {
  const Conformance& c = GetParam();
  if (c.file.empty()) GTEST_SKIP() << "no conformance streams at " << conformance_dir();
  // Static so that the lambda below can use it without a capture. It outlives each test instance
  // and is therefore cleared at the start of every one.
  static InputParams p;
  memset(&p, 0, sizeof p);
  snprintf(p.InputFile, sizeof p.InputFile, "%s/%s", conformance_dir().c_str(), c.file.c_str());
  p.Silent = 1;
  // Starts the decoder and decodes to the end without stopping it, so the caller can still read
  // the statistics. Inside a death test the run is expected to exit the child process on its own.
  auto run = []() {
    ASSERT_EQ(start_decoder(&p), 0);
    DecodedPicList holder{nullptr, &p};
    while (decode_next_frame(&holder) == 0) {
    }
  };
  if (c.file == "avc/over_level_dpb.264") {
    // Its VUI asks for more frames than its level's buffer holds.
    EXPECT_EXIT(run(), ExitedWithCode(500 & 255), "max_dec_frame_buffering larger than MaxDpbSize");
    return;
  }
  // Their dependent pictures are predicted from list entries that are no
  // reference picture.
  const bool missing_references =
      c.file == "mvc/mvc_base.264" || c.file == "mvc/mvc_dep_before_base.264" ||
      c.file == "mvc/mvc_late_dependent.264" || c.file == "mvc/mvc_dependent_frame_num_gap.264";
  // Multiview streams run twice, first with the base view alone and then with all layers; other
  // streams run once. The base-view count has to be the same in both passes.
  for (int all_layers = 0; all_layers <= (c.kind == "mvc" ? 1 : 0); ++all_layers) {
    SCOPED_TRACE(all_layers);
    p.DecodeAllLayers = all_layers;
    if (all_layers && missing_references) {
      // The expected text is a regular expression, hence the escaped brackets. The failing run
      // happens in a child process, so there is no decoder to drain or stop here before going on.
      EXPECT_EXIT(run(), ExitedWithCode(500 & 255),
                  "RefPicList0\\[ num_ref_idx_l0_active_minus1 \\] is equal to 'no reference "
                  "picture', invalid bitstream");
      continue;
    }
    run();
    VideoParams* vid = p_Dec->p_Vid;
    EXPECT_EQ(vid->snr[0].picture_count, c.frames);
    if (all_layers) {
      // The second view: one picture per type-20 access unit.
      EXPECT_GT(vid->snr[1].picture_count, 0);
      EXPECT_LE(vid->snr[1].picture_count, c.frames);
    }
    DecodedPicList holder{nullptr, &p};
    // Each pass starts a new decoder, so this one is drained and stopped before the next begins.
    drain_decoder(&holder);
    stop_decoder();
  }
}

INSTANTIATE_TEST_SUITE_P(Conformance, ConformanceCount, ::testing::ValuesIn(conformance_streams()),
                         [](const ::testing::TestParamInfo<Conformance>& info) {
                           std::string name = info.param.file.empty() ? "none" : info.param.file;
                           // Test names may hold only letters, digits and underscores, so
                           // avc/over_level_dpb.264 becomes avc_over_level_dpb_264. The cast keeps
                           // isalnum defined for characters with a negative char value.
                           for (char& ch : name)
                             if (!isalnum((unsigned char)ch)) ch = '_';
                           return name;
                         });

TEST(ConformanceMessages, MultiviewStreamWithoutAllLayers) {
  const std::string file = conformance_dir() + "/mvc/mvc_display_ordering.264";
  FILE* f = fopen(file.c_str(), "rb");
  if (!f) GTEST_SKIP() << "no conformance stream " << file;
  fclose(f);
  static InputParams p;
  // Clearing the parameters leaves Silent and DecodeAllLayers at 0: messages are printed, and only
  // the base view is decoded.
  memset(&p, 0, sizeof p);
  snprintf(p.InputFile, sizeof p.InputFile, "%s", file.c_str());
  ASSERT_EQ(start_decoder(&p), 0);
  std::string out = captured([&] {
    DecodedPicList holder{nullptr, &p};
    while (decode_next_frame(&holder) == 0) {
    }
  });
  EXPECT_NE(out.find("Found Subsequence SPS NALU. Ignoring.\n"), std::string::npos);
  EXPECT_NE(out.find("Found SVC extension NALU (20). Ignoring.\n"), std::string::npos);
  // All eight base-view pictures are decoded although the units between them are skipped, and the
  // second view counts none.
  EXPECT_EQ(p_Dec->p_Vid->snr[0].picture_count, 8);
  EXPECT_EQ(p_Dec->p_Vid->snr[1].picture_count, 0);
  stop_decoder();
}

}  // namespace
