// The slice header writer, read back with a reader of the H.264 slice header
// syntax (with the multiview list modification), and the slice headers of a
// small single-view stream parsed by ffmpeg.
#include "header.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "global.h"
#include "memalloc.h"
#include "nalu.h"
#include "test_util.h"
#include "vlc.h"

namespace {

using ::testing::ExitedWithCode;

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

using Reader = zartest::BitReader;
using Fields = std::map<std::string, std::vector<long long>>;

// What the syntax depends on but the slice header itself does not carry: both parameter sets,
// whether the NAL unit is an IDR one, and its reference value. The sets are borrowed, so they must
// outlive the read.
struct ReadContext {
  const SeqParamSet* sps;
  const PicParamSet* pps;
  int idr;
  int nal_ref_idc;
};

// slice_header() of H.264 7.3.3, with the multiview modification commands
// (4 and 5 with abs_diff_view_idx_minus1, and 6 with a view-synthesis index).
Fields read_slice_header(Reader& r, const ReadContext& c) {
  Fields f;
  // Records a value under its name and hands it back, so one expression can both store an element
  // and steer the parse. Repeated elements append to the same vector and so keep their coding
  // order, across both lists and all references.
  auto put = [&](const char* name, long long v) {
    f[name].push_back(v);
    return v;
  };
  const SeqParamSet* sps = c.sps;
  const PicParamSet* pps = c.pps;
  put("first_mb_in_slice", r.ue());
  const int slice_type = (int)put("slice_type", r.ue()) % 5;
  put("pic_parameter_set_id", r.ue());
  if (sps->separate_colour_plane_flag) put("colour_plane_id", r.u(2));
  // The width comes from the SPS: with log2_max_frame_num_minus4 at 0 this is 4 bits. If writer
  // and SPS disagree on it, each later field is read from the wrong bit position.
  put("frame_num", r.u(sps->log2_max_frame_num_minus4 + 4));
  int field = 0;
  // field stays 0 when the SPS allows frames only. It is needed again below, where a field picture
  // carries no bottom POC delta.
  if (!sps->frame_mbs_only_flag) {
    field = (int)put("field_pic_flag", r.u(1));
    if (field) put("bottom_field_flag", r.u(1));
  }
  if (c.idr) put("idr_pic_id", r.ue());
  if (sps->pic_order_cnt_type == 0) {
    put("pic_order_cnt_lsb", r.u(sps->log2_max_pic_order_cnt_lsb_minus4 + 4));
    if (pps->bottom_field_pic_order_in_frame_present_flag && !field)
      put("delta_pic_order_cnt_bottom", r.se());
  }
  if (pps->redundant_pic_cnt_present_flag) put("redundant_pic_cnt", r.ue());
  // SP slices (3) follow the P syntax for references and weights. I (2) and SI (4) slices leave
  // both flags false and skip the list and weight parts.
  const bool p = slice_type == 0 || slice_type == 3, b = slice_type == 1;
  if (b) put("direct_spatial_mv_pred_flag", r.u(1));
  // The PPS defaults hold unless the override flag replaces them. The counts are kept because the
  // weight table below has one entry per active reference, so a wrong count would shift everything
  // after it.
  int n[2] = {pps->num_ref_idx_l0_active_minus1 + 1, pps->num_ref_idx_l1_active_minus1 + 1};
  if (p || b) {
    if (put("num_ref_idx_active_override_flag", r.u(1))) {
      n[0] = (int)put("num_ref_idx_l0_active_minus1", r.ue()) + 1;
      if (b) n[1] = (int)put("num_ref_idx_l1_active_minus1", r.ue()) + 1;
    }
  }
  if (p || b) {
    for (int list = 0; list < (b ? 2 : 1); ++list) {
      // Each list has its own flag, but both lists store under the same names. For a B slice the
      // first flag in the vector is list 0 and the second list 1, and the commands of list 1
      // follow those of list 0.
      if (!put("ref_pic_list_modification_flag", r.u(1))) continue;
      // Command 3 is the regular end of the list. The limit of 100 keeps a damaged header from
      // looping on and on.
      for (int k = 0; k < 100; ++k) {
        const int idc = (int)put("modification_idc", r.ue());
        if (idc == 3) break;
        if (idc == 0 || idc == 1) put("abs_diff_pic_num_minus1", r.ue());
        if (idc == 2) put("long_term_pic_num", r.ue());
        if (idc == 4 || idc == 5) put("abs_diff_view_idx_minus1", r.ue());
        if (idc == 6) put("vsp_ref_idx", r.ue());
      }
    }
  }
  // P and SP slices need only the PPS flag, while a B slice has a table only in explicit mode,
  // weighted_bipred_idc 1. Mode 2 derives its weights from POC distances and sends nothing.
  if ((p && pps->weighted_pred_flag) || (b && pps->weighted_bipred_idc == 1)) {
    // This is ChromaArrayType: with separate colour planes each plane is coded like luma, so even
    // a 4:4:4 picture has no chroma weights.
    const int chroma = sps->separate_colour_plane_flag ? 0 : sps->chroma_format_idc;
    put("luma_log2_weight_denom", r.ue());
    if (chroma) put("chroma_log2_weight_denom", r.ue());
    for (int list = 0; list < (b ? 2 : 1); ++list)
      for (int i = 0; i < n[list]; ++i) {
        if (put("luma_weight_flag", r.u(1))) {
          put("luma_weight", r.se());
          put("luma_offset", r.se());
        }
        // The test of chroma comes first so that no bit is consumed for monochrome or separate
        // planes. One flag covers both chroma components, which then send a weight and offset pair
        // each.
        if (chroma && put("chroma_weight_flag", r.u(1)))
          for (int k = 0; k < 2; ++k) {
            put("chroma_weight", r.se());
            put("chroma_offset", r.se());
          }
      }
  }
  // Marking is present only in reference pictures. An IDR picture has two plain flags in its
  // place, and other pictures may send a command list that ends with operation 0.
  if (c.nal_ref_idc) {
    if (c.idr) {
      put("no_output_of_prior_pics_flag", r.u(1));
      put("long_term_reference_flag", r.u(1));
    } else if (put("adaptive_ref_pic_marking_mode_flag", r.u(1))) {
      for (int k = 0; k < 100; ++k) {
        const int op = (int)put("memory_management_control_operation", r.ue());
        if (op == 0) break;
        // Operation 3 takes two operands, the picture difference and then the long-term index, so
        // it matches here and again two lines below. Operation 5 has no operand and matches none
        // of these tests.
        if (op == 1 || op == 3) put("difference_of_pic_nums_minus1", r.ue());
        if (op == 2) put("long_term_pic_num", r.ue());
        if (op == 3 || op == 6) put("long_term_frame_idx", r.ue());
        if (op == 4) put("max_long_term_frame_idx_plus1", r.ue());
      }
    }
  }
  if (pps->entropy_coding_mode_flag && slice_type != 2 && slice_type != 4)
    put("cabac_init_idc", r.ue());
  put("slice_qp_delta", r.se());
  if (slice_type == 3 || slice_type == 4) {
    if (slice_type == 3) put("sp_for_switch_flag", r.u(1));
    put("slice_qs_delta", r.se());
  }
  if (pps->deblocking_filter_control_present_flag) {
    // Value 1 turns the filter off and ends the element here. Values 0 and 2 are followed by the
    // two offsets.
    if (put("disable_deblocking_filter_idc", r.ue()) != 1) {
      put("slice_alpha_c0_offset_div2", r.se());
      put("slice_beta_offset_div2", r.se());
    }
  }
  // The reader is taken by reference and now stands on the first bit after the deblocking fields.
  // The partition and 3D tests go on from there to read slice_id or the tail.
  return f;
}

// ---------------------------------------------------------------------------
// A hand-built slice of a 176x144 4:2:0 picture
// ---------------------------------------------------------------------------

struct Bench {
  // Both parameter structs are zero-filled and owned by the bench, so a test sets only the fields
  // it cares about.
  InputParams* inp;
  VideoParams* vid;
  SeqParamSet sps{};
  PicParamSet pps{};
  // The slice holds pointers to the sets, partitions and streams inside this object, so a bench
  // must stay where it was built. The unique_ptr member and the declared destructor already rule
  // out copying and moving it.
  std::unique_ptr<Slice> slice{new Slice()};
  SliceDataPartition parts[3]{};
  Bitstream streams[3]{};
  std::vector<uint8_t> buffers[3];

  Bench() {
    inp = (InputParams*)calloc(1, sizeof(InputParams));
    vid = (VideoParams*)calloc(1, sizeof(VideoParams));
    vid->p_Inp = inp;
    inp->NumOfViews = 1;
    // append_parameter_sets writes these SPS values again as literals, so a change here must be
    // made there too or ffmpeg will parse the slice headers with other field widths.
    sps.profile_idc = 77;
    sps.level_idc = 30;
    sps.chroma_format_idc = 1;
    // frame_num gets 0 + 4 = 4 bits, so it can hold 0..15. The POC lsb below gets 2 + 4 = 6 bits
    // and wraps at 64.
    sps.log2_max_frame_num_minus4 = 0;
    sps.pic_order_cnt_type = 0;
    sps.log2_max_pic_order_cnt_lsb_minus4 = 2;
    sps.num_ref_frames = 3;
    // The sizes are stored minus one: (10 + 1) * 16 = 176 samples wide and (8 + 1) * 16 = 144
    // high.
    sps.pic_width_in_mbs_minus1 = 10;
    sps.pic_height_in_map_units_minus1 = 8;
    sps.frame_mbs_only_flag = 1;
    sps.direct_8x8_inference_flag = 1;
    pps.deblocking_filter_control_present_flag = 1;
    Slice* s = slice.get();
    s->p_Vid = vid;
    s->p_Inp = inp;
    s->active_sps = &sps;
    s->active_pps = &pps;
    s->partArr = parts;
    s->max_part_nr = 1;
    // Partition k writes through parts[k] to streams[k] and on into buffers[k]. Eight free bits
    // mean that no byte has been started, which reader() relies on for the bit count.
    for (int k = 0; k < 3; ++k) {
      buffers[k].assign(4096, 0);
      streams[k].buffer_size = 4096;
      streams[k].streamBuffer = buffers[k].data();
      streams[k].free_bits = 8;
      parts[k].bitstream = &streams[k];
      parts[k].slice = s;
    }
    s->qp = 28;
    s->slice_type = I_SLICE;
    s->idr_flag = 1;
    s->nal_reference_idc = 1;
    s->num_ref_idx_active[0] = s->num_ref_idx_active[1] = 1;
    // A denominator of 5 makes 1 << 5 = 32 the neutral weight, the value that make_weight_tables
    // fills in.
    s->luma_log_weight_denom = s->chroma_log_weight_denom = 5;
    s->bitdepth_luma = s->bitdepth_chroma = 8;
    s->view_id = 0;
  }
  ~Bench() {
    // The weight tables exist only in tests that called make_weight_tables, hence the null checks.
    // They must go before the members are destroyed, since the slice holds their pointers.
    Slice* s = slice.get();
    if (s->wp_weight) free_mem3Dshort(s->wp_weight);
    if (s->wp_offset) free_mem3Dshort(s->wp_offset);
    free(vid);
    free(inp);
  }
  Slice* s() { return slice.get(); }

  // Gives the views ids equal to their indices. Tests that must tell an id from an index overwrite
  // view_ids after this call.
  void use_views(int views, int view_id) {
    inp->NumOfViews = views;
    for (int v = 0; v < views; ++v) inp->view_ids[v] = v;
    slice->view_id = view_id;
  }
  // Fills the tables with neutral weights, so a test can change one entry and expect the flag of
  // that entry alone to be set. The indices are list, reference and component, with luma as
  // component 0.
  void make_weight_tables() {
    Slice* s = slice.get();
    get_mem3Dshort(&s->wp_weight, 6, 32, 3);
    get_mem3Dshort(&s->wp_offset, 6, 32, 3);
    for (int l = 0; l < 6; ++l)
      for (int r = 0; r < 32; ++r)
        for (int c = 0; c < 3; ++c) s->wp_weight[l][r][c] = 32;
  }
  // The bits of partition k, with the bits of the started byte.
  Reader reader(int k = 0) const {
    // The finished bytes are copied and the started byte is added with its bits moved to the top.
    // With 3 bits in it free_bits is 5, so it is shifted left by 5 and the length becomes 8 *
    // byte_pos + 3. The stream itself is untouched, so this can be called repeatedly.
    std::vector<uint8_t> data(buffers[k].begin(), buffers[k].begin() + streams[k].byte_pos);
    if (streams[k].free_bits < 8)
      data.push_back((uint8_t)(streams[k].current_byte << streams[k].free_bits));
    return Reader(data, 8 * streams[k].byte_pos + 8 - streams[k].free_bits);
  }
  // Writes the header, parses it back and checks that the returned bit count and the parsed length
  // both match the stream. The first check needs an empty stream, so a bench can be read once
  // unless its stream is reset. Headers with a tail or slice_id must be read by hand, as leftover
  // bits count as a failure.
  Fields read(int* header_bits = nullptr) {
    const int bits = write_slice_header(slice.get());
    EXPECT_EQ(bits, reader().left());
    Reader back = reader();
    Fields f = read_slice_header(back, {&sps, &pps, slice->idr_flag, slice->nal_reference_idc});
    if (header_bits) *header_bits = back.pos();
    EXPECT_EQ(back.left(), 0) << "bits after the header";
    return f;
  }
};

// For elements that must occur exactly once. A missing or repeated element adds a non-fatal
// failure that names it, and the test carries on with -9999, a value that none of the expectations
// use.
long long one(const Fields& f, const char* name) {
  auto it = f.find(name);
  if (it == f.end() || it->second.size() != 1) {
    ADD_FAILURE() << name << " not written once";
    return -9999;
  }
  return it->second[0];
}

// For elements that may repeat or be absent. An absent name gives an empty vector, so a test can
// check that something was not written.
std::vector<long long> all(const Fields& f, const char* name) {
  auto it = f.find(name);
  return it == f.end() ? std::vector<long long>{} : it->second;
}

// ---------------------------------------------------------------------------
// Full headers
// ---------------------------------------------------------------------------

TEST(SliceHeader, IdrSliceOfOneViewAlternatesIdrPicIdAndCarriesTheIdrMarking) {
  // Successive IDR pictures need different ids. The counters 0, 1 and 2 give 0, 1 and 0.
  for (int counter = 0; counter < 3; ++counter) {
    Bench b;
    b.vid->frame_counter = counter;
    // Above 63 on purpose: the 6-bit field keeps 70 - 64 = 6, and the same wrapped value must be
    // left in the picture's parameters.
    b.vid->toppoc = 70;
    b.vid->no_output_of_prior_pics_flag = 1;
    b.vid->long_term_reference_flag = 0;
    b.s()->qp = 31;
    const Fields f = b.read();
    EXPECT_EQ(one(f, "slice_type"), 7);
    EXPECT_EQ(one(f, "idr_pic_id"), counter % 2);
    EXPECT_EQ(one(f, "pic_order_cnt_lsb"), 70 % 64);
    EXPECT_EQ(b.vid->pic_order_cnt_lsb, 6);
    EXPECT_EQ(one(f, "no_output_of_prior_pics_flag"), 1);
    EXPECT_EQ(one(f, "long_term_reference_flag"), 0);
    // The delta is relative to 26 plus the PPS offset, which is 0 here: 31 - 26 = 5.
    EXPECT_EQ(one(f, "slice_qp_delta"), 5);
    EXPECT_EQ(one(f, "disable_deblocking_filter_idc"), 0);
  }
}

// With one view the code is the type plus 5, which promises that all slices of the picture share
// it. With several views the type is written as it is. slice_type_code only computes the value, so
// the loop can use the same bench without resetting its stream.
TEST(SliceHeader, MultiviewSlicesWriteThePlainSliceType) {
  Bench b;
  b.use_views(2, 0);
  b.s()->slice_type = I_SLICE;
  EXPECT_EQ(one(b.read(), "slice_type"), 2);
  EXPECT_EQ(slice_type_code(b.s()), 2);
  b.inp->NumOfViews = 1;
  for (int t = 0; t < 5; ++t) {
    b.s()->slice_type = (int16_t)t;
    EXPECT_EQ(slice_type_code(b.s()), t + 5);
  }
}

// Active reference counts against the PPS defaults. Both are given as real counts, and the test
// subtracts one where the syntax wants it.
struct OverrideCase {
  int slice_type;
  int active[2];
  int defaults[2];  // num_ref_idx_lX_active_minus1 + 1 of the PPS
  int expect_flag;
};

class OverrideTest : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(OverrideTest, FlagAndCountsFollowThePictureParameterSet) {
  const OverrideCase& c = GetParam();
  Bench b;
  Slice* s = b.s();
  s->slice_type = (int16_t)c.slice_type;
  // Neither IDR nor reference, so no marking or idr_pic_id comes into the header and only the
  // counts vary.
  s->idr_flag = 0;
  s->nal_reference_idc = 0;
  s->num_ref_idx_active[0] = (int8_t)c.active[0];
  s->num_ref_idx_active[1] = (int8_t)c.active[1];
  b.pps.num_ref_idx_l0_active_minus1 = (byte)(c.defaults[0] - 1);
  b.pps.num_ref_idx_l1_active_minus1 = (byte)(c.defaults[1] - 1);
  const Fields f = b.read();
  EXPECT_EQ(one(f, "num_ref_idx_active_override_flag"), c.expect_flag);
  if (c.expect_flag) {
    // A count of 0 is treated as 1, since the syntax stores the count minus one and could not
    // express it.
    EXPECT_EQ(one(f, "num_ref_idx_l0_active_minus1"), std::max(c.active[0], 1) - 1);
    if (c.slice_type == B_SLICE) {
      EXPECT_EQ(one(f, "num_ref_idx_l1_active_minus1"), std::max(c.active[1], 1) - 1);
    }
  } else {
    EXPECT_TRUE(all(f, "num_ref_idx_l0_active_minus1").empty());
  }
}

// The flag is expected only when a list that the slice type uses differs from its default. In the
// third case list 1 has 5 entries against 1, but a P slice has no list 1, so the flag stays 0. For
// the B slice with {2, 2} against {2, 1}, list 1 alone is enough to set it.
INSTANTIATE_TEST_SUITE_P(Counts, OverrideTest,
                         ::testing::Values(OverrideCase{P_SLICE, {1, 1}, {1, 1}, 0},
                                           OverrideCase{P_SLICE, {3, 1}, {1, 1}, 1},
                                           OverrideCase{P_SLICE, {2, 5}, {2, 1}, 0},
                                           OverrideCase{B_SLICE, {2, 1}, {2, 1}, 0},
                                           OverrideCase{B_SLICE, {2, 2}, {2, 1}, 1},
                                           OverrideCase{SP_SLICE, {4, 1}, {1, 1}, 1},
                                           // No reference: still one active entry.
                                           OverrideCase{P_SLICE, {0, 0}, {1, 1}, 0}));

TEST(SliceHeader, BSliceWritesDirectFlagCommandsWeightsAndMarking) {
  Bench b;
  Slice* s = b.s();
  VideoParams* v = b.vid;
  s->slice_type = B_SLICE;
  s->idr_flag = 0;
  s->frame_num = 9;
  s->direct_spatial_mv_pred_flag = 1;
  // Two entries against the PPS default of one force the override flag, and with it three weight
  // entries in all: two of list 0 and one of list 1.
  s->num_ref_idx_active[0] = 2;
  s->num_ref_idx_active[1] = 1;
  s->weighted_prediction_flag = 1;
  b.pps.weighted_bipred_idc = 1;
  b.make_weight_tables();
  // The changed entries are chosen to show order and grouping. Luma flags come out as 0, 1, 0 for
  // list 0 reference 0, list 0 reference 1 and list 1 reference 0. Changing just component 2 of
  // the last one still sends both chroma weights, 32 and 20.
  s->wp_weight[0][1][0] = 40;
  s->wp_offset[0][1][0] = -3;
  s->wp_weight[1][0][2] = 20;
  // Each command array ends with 3. List 0 sends command 1 with difference 0, and list 1 sends
  // command 2 with long-term picture 4, so the commands read back as 1, 3, 2, 3.
  int idc0[3] = {1, 3, 0}, diff0[3] = {0, 0, 0}, lt0[3] = {};
  int idc1[3] = {2, 3, 0}, diff1[3] = {}, lt1[3] = {4, 0, 0};
  s->reorder_buffer_entries = 3;
  s->ref_pic_list_reordering_flag_l0 = s->ref_pic_list_reordering_flag_l1 = 1;
  s->remapping_of_pic_nums_idc_l0 = idc0, s->abs_diff_pic_num_minus1_l0 = diff0;
  s->long_term_pic_idx_l0 = lt0;
  s->remapping_of_pic_nums_idc_l1 = idc1, s->abs_diff_pic_num_minus1_l1 = diff1;
  s->long_term_pic_idx_l1 = lt1;
  // The list is built from its end because each command points to the next. Written from unmark
  // on, it gives operations 1, 3, 0 and differences 2, 0, with long-term index 1 for operation 3.
  // The commands live on the stack and must last until read() returns.
  MarkingCommand end{0, 0, 0, 0, 0, nullptr};
  MarkingCommand to_long{3, 0, 0, 1, 0, &end};
  MarkingCommand unmark{1, 2, 0, 0, 0, &to_long};
  v->marking_commands = &unmark;
  const Fields f = b.read();
  EXPECT_EQ(one(f, "slice_type"), 6);
  EXPECT_EQ(one(f, "frame_num"), 9);
  EXPECT_EQ(one(f, "direct_spatial_mv_pred_flag"), 1);
  EXPECT_EQ(one(f, "num_ref_idx_active_override_flag"), 1);
  EXPECT_EQ(all(f, "ref_pic_list_modification_flag"), (std::vector<long long>{1, 1}));
  EXPECT_EQ(all(f, "modification_idc"), (std::vector<long long>{1, 3, 2, 3}));
  EXPECT_EQ(one(f, "long_term_pic_num"), 4);
  EXPECT_EQ(one(f, "luma_log2_weight_denom"), 5);
  EXPECT_EQ(one(f, "chroma_log2_weight_denom"), 5);
  EXPECT_EQ(all(f, "luma_weight_flag"), (std::vector<long long>{0, 1, 0}));
  EXPECT_EQ(all(f, "luma_weight"), (std::vector<long long>{40}));
  EXPECT_EQ(all(f, "luma_offset"), (std::vector<long long>{-3}));
  EXPECT_EQ(all(f, "chroma_weight_flag"), (std::vector<long long>{0, 0, 1}));
  EXPECT_EQ(all(f, "chroma_weight"), (std::vector<long long>{32, 20}));
  EXPECT_EQ(one(f, "adaptive_ref_pic_marking_mode_flag"), 1);
  EXPECT_EQ(v->adaptive_ref_pic_buffering_flag, 1);
  EXPECT_EQ(all(f, "memory_management_control_operation"), (std::vector<long long>{1, 3, 0}));
  EXPECT_EQ(all(f, "difference_of_pic_nums_minus1"), (std::vector<long long>{2, 0}));
  EXPECT_EQ(one(f, "long_term_frame_idx"), 1);
}

// The cases cover 4:2:0, monochrome, 4:4:4, and 4:4:4 with separate planes. The last must behave
// like monochrome although its chroma_format_idc is 3.
TEST(SliceHeader, WeightTableChromaFollowsChromaArrayType) {
  struct Case {
    int chroma_format_idc, separate_planes, expect_chroma;
  } cases[] = {{1, 0, 1}, {0, 0, 0}, {3, 0, 1}, {3, 1, 0}};
  for (const Case& c : cases) {
    Bench b;
    Slice* s = b.s();
    b.sps.chroma_format_idc = c.chroma_format_idc;
    b.sps.separate_colour_plane_flag = c.separate_planes;
    s->slice_type = P_SLICE;
    s->idr_flag = 0;
    s->nal_reference_idc = 0;
    b.pps.weighted_pred_flag = 1;
    b.make_weight_tables();
    // Differs from the neutral 32, so a writer that ignored the chroma format would have something
    // to send. Luma stays neutral and its flag must be 0 in each case.
    s->wp_weight[0][0][1] = 16;  // a chroma weight
    const Fields f = b.read();
    EXPECT_EQ(all(f, "chroma_log2_weight_denom").size(), (size_t)c.expect_chroma);
    EXPECT_EQ(all(f, "chroma_weight_flag").size(), (size_t)c.expect_chroma);
    EXPECT_EQ(one(f, "luma_weight_flag"), 0);
  }
}

// Odd negative offsets tell division from an arithmetic shift: -3 / 2 is -1 and -5 / 2 is -2,
// where a shift would give -2 and -3. In the last case the filter is off, so its expected offsets
// are not looked at.
TEST(SliceHeader, DeblockingOffsetsAreHalvedTowardZero) {
  struct Case {
    int idc, alpha, beta, expect_alpha, expect_beta;
  } cases[] = {{0, -3, 6, -1, 3}, {2, -12, -5, -6, -2}, {0, 12, 1, 6, 0}, {1, 4, 4, 0, 0}};
  for (const Case& c : cases) {
    Bench b;
    b.s()->disable_deblocking_filter_idc = (int8_t)c.idc;
    b.s()->slice_alpha_c0_offset = (int8_t)c.alpha;
    b.s()->slice_beta_offset = (int8_t)c.beta;
    const Fields f = b.read();
    EXPECT_EQ(one(f, "disable_deblocking_filter_idc"), c.idc);
    if (c.idc == 1) {
      EXPECT_TRUE(all(f, "slice_alpha_c0_offset_div2").empty());
    } else {
      EXPECT_EQ(one(f, "slice_alpha_c0_offset_div2"), c.expect_alpha);
      EXPECT_EQ(one(f, "slice_beta_offset_div2"), c.expect_beta);
    }
  }
}

TEST(SliceHeader, SpSliceWritesSwitchFlagAndQsDelta) {
  Bench b;
  b.s()->slice_type = SP_SLICE;
  b.s()->idr_flag = 0;
  b.s()->sp_for_switch_flag = 1;
  // The QS delta is taken from 26 plus the PPS offset: 30 - (26 + 1) = 3.
  b.vid->qpsp = 30;
  b.pps.pic_init_qs_minus26 = 1;
  const Fields f = b.read();
  EXPECT_EQ(one(f, "sp_for_switch_flag"), 1);
  EXPECT_EQ(one(f, "slice_qs_delta"), 3);
}

TEST(SliceHeader, FieldsOfFramesWithFieldCodingAndMbaff) {
  Bench b;
  b.sps.frame_mbs_only_flag = 0;
  b.pps.bottom_field_pic_order_in_frame_present_flag = 1;
  Slice* s = b.s();
  // An MBAFF frame halves first_mb_in_slice and carries the bottom delta.
  s->mb_aff_frame_flag = 1;
  // In an MBAFF frame the address counts macroblock pairs, so macroblock 44 starts pair 22.
  s->start_mb_nr = 44;
  b.vid->delta_pic_order_cnt_bottom = 1;
  Fields f = b.read();
  EXPECT_EQ(one(f, "first_mb_in_slice"), 22);
  EXPECT_EQ(one(f, "field_pic_flag"), 0);
  EXPECT_EQ(one(f, "delta_pic_order_cnt_bottom"), 1);
  // A bottom field uses the bottom POC and no bottom delta.
  Bench c;
  // A second bench is used because the stream of the first already holds a header.
  c.sps.frame_mbs_only_flag = 0;
  c.pps.bottom_field_pic_order_in_frame_present_flag = 1;
  c.s()->structure = 2;
  c.vid->fld_flag = 1;
  // The two POC values differ so that the lsb shows which one was used: 9 for the bottom field,
  // not 8.
  c.vid->toppoc = 8, c.vid->bottompoc = 9;
  f = c.read();
  EXPECT_EQ(one(f, "bottom_field_flag"), 1);
  EXPECT_EQ(one(f, "pic_order_cnt_lsb"), 9);
  EXPECT_TRUE(all(f, "delta_pic_order_cnt_bottom").empty());
}

TEST(SliceHeader, MarkingListWithoutEndStopsTheRun) {
  Bench b;
  b.s()->slice_type = P_SLICE;
  // The picture stays a reference picture and is no longer IDR, which is the one combination that
  // writes the command list.
  b.s()->idr_flag = 0;
  MarkingCommand unmark{1, 0, 0, 0, 0, nullptr};
  b.vid->marking_commands = &unmark;
  // The exit check runs the call in a child process, so the test itself goes on. The parent sees
  // only the low 8 bits of the exit status: 500 & 255 = 244.
  EXPECT_EXIT(write_slice_header(b.s()), ExitedWithCode(500 & 255), "Error encoding MMCO commands");
  // Operation 7 is beyond the last defined one, 6, so this covers an unknown command as well as a
  // list without an end.
  MarkingCommand bad{7, 0, 0, 0, 0, nullptr};
  b.vid->marking_commands = &bad;
  EXPECT_EXIT(write_slice_header(b.s()), ExitedWithCode(500 & 255), "Error encoding MMCO commands");
}

TEST(SliceHeader, UnknownSliceTypeStopsTheRun) {
  Bench b;
  // The valid types are 0..4, so 5 is the first value outside the range.
  b.s()->slice_type = 5;
  EXPECT_EXIT(slice_type_code(b.s()), ExitedWithCode(1), "Picture Type not supported!");
}

// ---------------------------------------------------------------------------
// Data partitions
// ---------------------------------------------------------------------------

TEST(SliceHeader, DataPartitionsCarrySliceIdColourPlaneAndRedundantCount) {
  Bench b;
  Slice* s = b.s();
  s->max_part_nr = 3;
  s->partition_mode = 1;
  // The slice must not be IDR, since IDR pictures write no slice_id even when partitioning is on.
  s->idr_flag = 0;
  s->nal_reference_idc = 0;
  s->slice_type = P_SLICE;
  s->slice_nr = 4;
  s->colour_plane_id = 2;
  b.sps.separate_colour_plane_flag = 1;
  b.pps.redundant_pic_cnt_present_flag = 1;
  b.vid->redundant_coding = 1;
  // Partition A: the header, then slice_id.
  const int bits = write_slice_header(s);
  Reader a = b.reader(0);
  Fields f = read_slice_header(a, {&b.sps, &b.pps, 0, 0});
  EXPECT_EQ(one(f, "colour_plane_id"), 2);
  EXPECT_EQ(one(f, "redundant_pic_cnt"), 1);
  // read_slice_header stops right after the header, so the next code is slice_id. The returned
  // count must include it, which the comparison with a.pos() checks.
  EXPECT_EQ(a.ue(), 4u);
  EXPECT_EQ(a.left(), 0);
  EXPECT_EQ(bits, a.pos());
  // Partitions B and C.
  for (int k = 1; k < 3; ++k) {
    // Partitions B and C repeat no header. They carry slice_id, the 2-bit colour plane and the
    // redundant picture count, in that order, so they can be matched to partition A.
    const int n = write_data_partition_slice_id(s, k);
    Reader r = b.reader(k);
    EXPECT_EQ(r.ue(), 4u);
    EXPECT_EQ(r.u(2), 2u);
    EXPECT_EQ(r.ue(), 1u);
    EXPECT_EQ(r.left(), 0);
    EXPECT_EQ(n, r.pos());
  }
}

TEST(SliceHeader, IdrPicturesOfPartitionedStreamsWriteNoSliceId) {
  Bench b;
  b.s()->partition_mode = 1;
  b.read();  // the reader sees nothing after the header
}

// ---------------------------------------------------------------------------
// Multiview and 3D video
// ---------------------------------------------------------------------------

TEST(SliceHeader, MultiviewListModificationFollowsTheReorderPattern) {
  // Each digit of the pattern names a source of commands: 0 temporal, 1 inter-view and 2 view
  // synthesis. The digits give the writing order, so "210" yields 6, 5, 0. Each source array has
  // its own 3 at the end, but the merged list must hold a single final 3.
  struct Case {
    const char* pattern;
    std::vector<long long> idc;
  } cases[] = {{"10", {5, 0, 3}}, {"01", {0, 5, 3}}, {"0", {0, 3}}, {"210", {6, 5, 0, 3}}};
  for (const Case& c : cases) {
    Bench b;
    b.use_views(2, 1);
    Slice* s = b.s();
    VideoParams* v = b.vid;
    s->slice_type = P_SLICE;
    s->idr_flag = 0;
    s->nal_reference_idc = 0;
    // Two active entries equal the PPS default of 1 + 1, so no override flag gets in the way.
    s->num_ref_idx_active[0] = 2;
    b.pps.num_ref_idx_l0_active_minus1 = 1;
    snprintf(v->reorder_pattern, sizeof v->reorder_pattern, "%s", c.pattern);
    int idc[3] = {0, 3, 0}, diff[3] = {1, 0, 0}, lt[3] = {};
    s->reorder_buffer_entries = 3;
    s->ref_pic_list_reordering_flag_l0 = 1;
    s->remapping_of_pic_nums_idc_l0 = idc, s->abs_diff_pic_num_minus1_l0 = diff;
    s->long_term_pic_idx_l0 = lt;
    int iv_idc[3] = {5, 3, 3}, iv_diff[3] = {0, 0, 0};
    s->inter_view_reordering_flag[0] = 1;
    s->reordering_of_interview_num_idc[0] = iv_idc, s->abs_diff_view_idx_minus1[0] = iv_diff;
    int vsp_idc[3] = {6, 3, 3}, vsp_ref[3] = {0, 0, 0};
    s->reordering_of_vsp_num_idc[0] = vsp_idc, s->vsp_reorder_ref_idx[0] = vsp_ref;
    v->vsp_enabled = 1;
    // The synthesis command is allowed only where the pattern asks for it, by marking the
    // synthesized view of view index 1 as ready.
    v->vs_ok[1] = strchr(c.pattern, '2') != nullptr;
    const Fields f = b.read();
    EXPECT_EQ(one(f, "slice_type"), 0);
    EXPECT_EQ(all(f, "modification_idc"), c.idc) << c.pattern;
  }
}

TEST(SliceHeader, ViewSynthesisAloneSetsTheModificationFlag) {
  Bench b;
  b.use_views(3, 2);
  b.inp->view_ids[1] = 2, b.inp->view_ids[2] = 1;  // view id 2 is view index 1
  Slice* s = b.s();
  // Neither the temporal nor the inter-view flag is set on this slice, so the modification flag
  // can come only from the synthesis command.
  s->slice_type = P_SLICE;
  s->idr_flag = 0;
  s->nal_reference_idc = 0;
  snprintf(b.vid->reorder_pattern, sizeof b.vid->reorder_pattern, "2");
  b.vid->vsp_enabled = 1;
  b.vid->vs_ok[1] = 1;
  int vsp_idc[3] = {6, 3, 3}, vsp_ref[3] = {1, 0, 0};
  s->reordering_of_vsp_num_idc[0] = vsp_idc, s->vsp_reorder_ref_idx[0] = vsp_ref;
  const Fields f = b.read();
  EXPECT_EQ(all(f, "modification_idc"), (std::vector<long long>{6, 3}));
  EXPECT_EQ(one(f, "vsp_ref_idx"), 1);
  // The view index, not the view id, selects the ready flag.
  Bench c;
  c.use_views(3, 2);
  c.inp->view_ids[1] = 2, c.inp->view_ids[2] = 1;
  c.s()->slice_type = P_SLICE;
  c.s()->idr_flag = 0;
  c.s()->nal_reference_idc = 0;
  c.vid->vsp_enabled = 1;
  c.vid->vs_ok[2] = 1;
  EXPECT_EQ(one(c.read(), "ref_pic_list_modification_flag"), 0);
}

// A texture component of two views and its depth partner, coded T0 D0 D1 T1.
struct ThreeDBench : Bench {
  // The depth component has parameters of its own next to the texture pair that Bench owns.
  InputParams* depth_inp;
  VideoParams* depth_vid;
  AcquisitionInfo info{};
  DepthParamSet dps{};
  ThreeDBench() {
    depth_inp = (InputParams*)calloc(1, sizeof(InputParams));
    depth_vid = (VideoParams*)calloc(1, sizeof(VideoParams));
    depth_vid->p_Inp = depth_inp;
    depth_vid->is_depth = 1;
    use_views(2, 1);
    depth_inp->NumOfViews = 2;
    depth_inp->view_ids[1] = 1;
    info.num_views = 2;
    depth_vid->ThreeDV_acquisition_info = &info;
    // The arrays are indexed by coding position. Positions 2 and 3 put the depth of view 1 before
    // its texture, which the texture needs to derive motion from depth.
    const int is_depth[4] = {0, 1, 1, 0}, index[4] = {0, 0, 1, 1};
    for (int p = 0; p < 4; ++p) {
      depth_vid->coding_position_is_depth[p] = is_depth[p];
      depth_vid->coding_position_view_index[p] = index[p];
    }
    // The components refer to each other in both directions. The slice belongs to the texture, and
    // its depth parameter set is reached through the depth partner.
    vid->partner_vid = depth_vid, vid->partner_inp = depth_inp;
    depth_vid->partner_vid = vid, depth_vid->partner_inp = inp;
    dps.dep_parameter_set_id = 5;
    depth_vid->active_dps = &dps;
    inp->CompatibilityCategory = 1;
    Slice* s = slice.get();
    s->slice_type = P_SLICE;
    s->idr_flag = 0;
    s->nal_reference_idc = 0;
  }
  // Frees only the depth pair. The base destructor runs afterwards and frees the texture pair,
  // while info and dps are plain members.
  ~ThreeDBench() {
    free(depth_vid);
    free(depth_inp);
  }
  // The header without its tail, then the tail's bits.
  Reader read_to_tail() {
    // read() cannot be used here because it reports bits after the header as a failure. The
    // returned reader stands on the first tail bit, or at the end if there is no tail.
    write_slice_header(slice.get());
    Reader r = reader();
    read_slice_header(r, {&sps, &pps, slice->idr_flag, slice->nal_reference_idc});
    return r;
  }
};

TEST(SliceHeader, TextureTailCarriesDepthBasedMvpFlagAndDepthParameterSet) {
  ThreeDBench b;
  b.s()->depth_based_mvp_flag = 1;
  EXPECT_TRUE(depth_based_mvp_flag_signalled(b.s()));
  Reader r = b.read_to_tail();
  EXPECT_EQ(r.u(1), 1u);  // depth_based_mvp_flag
  EXPECT_EQ(r.ue(), 5u);  // dep_parameter_set_id of the depth component's set
  EXPECT_EQ(r.left(), 0);
}

// Each case breaks one condition of the test above and leaves the rest in place. The flag itself
// stays set, so an empty tail must come from that condition and not from a zero value.
TEST(SliceHeader, TextureTailIsEmptyWhenTheFlagCannotBeSent) {
  struct Case {
    const char* name;
    int compatibility, view_id, slice_type, acquisition_idc;
    bool texture_first;
  } cases[] = {{"compatibility 0", 0, 1, P_SLICE, 0, false},
               {"base view", 1, 0, P_SLICE, 0, false},
               {"I slice", 1, 1, I_SLICE, 0, false},
               {"texture before depth", 1, 1, P_SLICE, 0, true}};
  for (const Case& c : cases) {
    ThreeDBench b;
    b.inp->CompatibilityCategory = c.compatibility;
    b.s()->view_id = c.view_id;
    b.s()->slice_type = (int16_t)c.slice_type;
    b.s()->depth_based_mvp_flag = 1;
    if (c.texture_first) {
      // Swaps the last two positions, so the texture of view 1 comes before its depth and has no
      // depth to use yet.
      b.depth_vid->coding_position_is_depth[2] = 0;  // T0 D0 T1 D1
      b.depth_vid->coding_position_is_depth[3] = 1;
    }
    // The predicate and the written bits are checked separately, so the two cannot drift apart
    // unnoticed.
    EXPECT_FALSE(depth_based_mvp_flag_signalled(b.s())) << c.name;
    Reader r = b.read_to_tail();
    EXPECT_EQ(r.left(), 0) << c.name;
  }
}

TEST(SliceHeader, DepthTailCarriesRangeWeightingWithoutWeightedPrediction) {
  ThreeDBench t;
  // The depth component's slice of view 1.
  Bench b;
  b.use_views(2, 1);
  b.sps.profile_idc = 139;
  b.vid->is_depth = 1;
  b.s()->is_depth = 1;
  b.s()->slice_type = P_SLICE;
  b.s()->idr_flag = 0;
  b.s()->nal_reference_idc = 0;
  b.s()->depth_range_based_wp = 1;
  // With value 2 the tail names the depth parameter set, 7, after the flag. With value 1, tested
  // further down, it ends after the flag.
  b.inp->AcquisitionIdc = 2;
  DepthParamSet dps{};
  dps.dep_parameter_set_id = 7;
  b.s()->active_dps = &dps;
  write_slice_header(b.s());
  Reader r = b.reader();
  read_slice_header(r, {&b.sps, &b.pps, 0, 0});
  EXPECT_EQ(r.u(1), 1u);  // depth_range_based_wp
  EXPECT_EQ(r.ue(), 7u);
  EXPECT_EQ(r.left(), 0);
  // With weighted prediction the flag is not sent.
  b.pps.weighted_pred_flag = 1;
  EXPECT_FALSE(depth_range_based_wp_signalled(b.s()));
  // With AcquisitionIdc 1 no set is named.
  Bench c;
  c.use_views(2, 1);
  c.sps.profile_idc = 139;
  c.s()->is_depth = 1;
  c.s()->slice_type = B_SLICE;
  c.s()->idr_flag = 0;
  c.s()->nal_reference_idc = 0;
  c.s()->depth_range_based_wp = 1;
  c.inp->AcquisitionIdc = 1;
  write_slice_header(c.s());
  Reader q = c.reader();
  read_slice_header(q, {&c.sps, &c.pps, 0, 0});
  EXPECT_EQ(q.u(1), 1u);
  EXPECT_EQ(q.left(), 0);
}

TEST(SliceHeader, HeaderWrittenEntryOfTheViewIndexIsSet) {
  Bench b;
  // View id 7 sits at index 2, so using the id as an index would miss the expected entry. The
  // second index separates depth (1) from texture (0), and the texture entry must stay clear.
  b.use_views(3, 7);
  b.inp->view_ids[2] = 7;
  b.inp->SliceHeaderPred = 1;
  b.vid->is_depth = 1;
  b.s()->is_depth = 1;
  write_slice_header(b.s());
  EXPECT_EQ(b.vid->pred_slice_header_ready[2][1], 1);
  EXPECT_EQ(b.vid->pred_slice_header_ready[2][0], 0);
}

// The header is read field by field because the predicted form leaves out parts that
// read_slice_header expects. Between pic_parameter_set_id and slice_qp_delta there are only the
// three 2-bit sources. After the delta nothing follows, although the PPS enables the deblocking
// fields.
TEST(SliceHeader, PredictedHeaderSkipsThePredictedParts) {
  Bench b;
  b.use_views(2, 1);
  Slice* s = b.s();
  s->slice_type = P_SLICE;
  s->idr_flag = 0;
  s->nal_reference_idc = 1;
  s->start_mb_nr = 3;
  s->mb_aff_frame_flag = 1;  // not halved in this form
  s->slice_header_pred_enabled = 1;
  s->pre_slice_header_src = 2;
  s->pre_ref_lists_src = 2;
  s->pre_dec_ref_pic_marking_src = 2;
  s->qp = 24;
  b.vid->toppoc = 12;
  const int bits = write_slice_header(s);
  Reader r = b.reader();
  EXPECT_EQ(r.ue(), 3u);  // first_mb_in_slice
  EXPECT_EQ(r.ue(), 0u);  // slice_type
  EXPECT_EQ(r.ue(), 0u);  // pic_parameter_set_id
  EXPECT_EQ(r.u(2), 2u);  // pre_slice_header_src
  EXPECT_EQ(r.u(2), 2u);  // pre_ref_lists_src: no override flag, no modification
  EXPECT_EQ(r.u(2), 2u);  // pre_dec_ref_pic_marking_src: no marking
  // 24 - 26 = -2: the QP delta is still sent when the other parts are predicted.
  EXPECT_EQ(r.se(), -2);  // slice_qp_delta
  EXPECT_EQ(r.left(), 0);
  EXPECT_EQ(bits, r.pos());
  EXPECT_EQ(b.vid->pic_order_cnt_lsb, 12);  // computed, not written
}

// ---------------------------------------------------------------------------
// ffmpeg's parse of a small stream
// ---------------------------------------------------------------------------

bool have_ffmpeg() { return system("command -v ffmpeg >/dev/null 2>&1") == 0; }

// One NAL unit with a 4-byte start code: the RBSP with its trailing bits.
void append_nal_unit(std::vector<uint8_t>& out, int nal_ref_idc, int type, Bitstream* bs) {
  // The trailing bits come first because they complete the last byte, and byte_pos then covers the
  // whole payload. Escaping follows, so no start code can appear inside the unit.
  write_rbsp_trailing_bits(bs);
  std::vector<byte> payload(emulation_prevention_capacity(bs->byte_pos) + 1);
  const int n = insert_emulation_prevention_bytes(payload.data(), bs->streamBuffer, bs->byte_pos);
  // The header byte joins the reference value and the type: 3 and 7 give (3 << 5) | 7 = 0x67. It
  // is added after the escaping, together with the start code.
  const uint8_t head[5] = {0, 0, 0, 1, (uint8_t)((nal_ref_idc << 5) | type)};
  out.insert(out.end(), head, head + 5);
  out.insert(out.end(), payload.begin(), payload.begin() + n);
}

// A slice NAL unit: the header and some slice data bits.
void append_slice(std::vector<uint8_t>& out, int nal_ref_idc, int type, Bitstream* bs) {
  // An arbitrary pattern stands in for macroblocks. The trace looks only at headers, so the data
  // need not be decodable.
  write_bits_element(16, "slice data", 0xA5A5, bs);
  append_nal_unit(out, nal_ref_idc, type, bs);
}

// Rewinds the stream for the next unit. The old bytes stay in the buffer but are not read, since
// readers and the NAL writer go by byte_pos.
void reset(Bitstream* bs) {
  bs->byte_pos = 0;
  bs->free_bits = 8;
  bs->current_byte = 0;
}

// Main profile SPS and PPS of the bench (frame_num 4 bits, POC lsb 6 bits).
void append_parameter_sets(std::vector<uint8_t>& out, Bench& b, Bitstream* bs) {
  reset(bs);
  // Main profile has no chroma format field in the SPS, and 4:2:0 is implied. The size and POC
  // literals repeat the values set in Bench().
  write_bits_element(8, "profile_idc", 77, bs);
  write_bits_element(8, "constraint flags", 0, bs);
  write_bits_element(8, "level_idc", 30, bs);
  write_ue_element("sps id", 0, bs);
  write_ue_element("log2_max_frame_num_minus4", 0, bs);
  write_ue_element("pic_order_cnt_type", 0, bs);
  write_ue_element("log2_max_pic_order_cnt_lsb_minus4", 2, bs);
  write_ue_element("max_num_ref_frames", 3, bs);
  write_flag_element("gaps", 0, bs);
  write_ue_element("width", 10, bs);
  write_ue_element("height", 8, bs);
  write_flag_element("frame_mbs_only_flag", 1, bs);
  write_flag_element("direct_8x8_inference_flag", 1, bs);
  write_flag_element("cropping", 0, bs);
  write_flag_element("vui", 0, bs);
  append_nal_unit(out, 3, 7, bs);
  reset(bs);
  write_ue_element("pps id", 0, bs);
  write_ue_element("sps id", 0, bs);
  write_flag_element("entropy_coding_mode_flag", 0, bs);
  write_flag_element("bottom_field_pic_order_in_frame_present_flag", 0, bs);
  write_ue_element("num_slice_groups_minus1", 0, bs);
  // The PPS takes its counts, weighting modes and QP offset from the bench, so a test must set
  // them before calling this function. Changes made later would not reach the stream.
  write_ue_element("num_ref_idx_l0_default_active_minus1", b.pps.num_ref_idx_l0_active_minus1, bs);
  write_ue_element("num_ref_idx_l1_default_active_minus1", b.pps.num_ref_idx_l1_active_minus1, bs);
  write_flag_element("weighted_pred_flag", b.pps.weighted_pred_flag, bs);
  write_bits_element(2, "weighted_bipred_idc", b.pps.weighted_bipred_idc, bs);
  write_se_element("pic_init_qp_minus26", b.pps.pic_init_qp_minus26, bs);
  write_se_element("pic_init_qs_minus26", 0, bs);
  write_se_element("chroma_qp_index_offset", 0, bs);
  write_flag_element("deblocking_filter_control_present_flag", 1, bs);
  write_flag_element("constrained_intra_pred_flag", 0, bs);
  write_flag_element("redundant_pic_cnt_present_flag", 0, bs);
  append_nal_unit(out, 3, 8, bs);
}

// ffmpeg's trace of every slice header: field name -> values in order.
std::vector<Fields> ffmpeg_slice_headers(const std::string& file, int* unread_units) {
  // The stream is copied, not transcoded. The trace_headers filter logs each syntax element, the
  // null output discards the packets, and 2>&1 brings the log, which goes to stderr, into the
  // pipe.
  const std::string cmd = "ffmpeg -nostdin -nostats -hide_banner -f h264 -i '" + file +
                          "' -c copy -bsf:v trace_headers -f null - 2>&1";
  std::vector<Fields> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[4096];
  bool in_slice = false;
  while (fgets(line, sizeof line, p)) {
    if (strstr(line, "Failed to read unit")) ++*unread_units;
    const char* tag = strstr(line, "[trace_headers @");
    if (!tag || !(tag = strchr(tag, ']'))) continue;
    // tag points to the closing bracket here, so two characters skip it and the space after it.
    const char* rest = tag + 2;
    // An element line starts with its bit position. Other lines are titles of units, so a slice
    // header title opens a new entry, and any other title ends collecting until the next one.
    if (!isdigit((unsigned char)rest[0])) {
      in_slice = strncmp(rest, "Slice Header", 12) == 0;
      if (in_slice) out.emplace_back();
      continue;
    }
    if (!in_slice) continue;
    std::istringstream in(rest);
    long long pos = 0, value = 0;
    std::string name, bits, eq;
    in >> pos >> name >> bits >> eq >> value;
    // Drops the index, so that luma_weight_l0_flag[0] and luma_weight_l0_flag[1] collect under one
    // name in coding order.
    const size_t bracket = name.find('[');
    if (bracket != std::string::npos) name.resize(bracket);
    // A line that does not have the form of position, name, bits, equals sign and value is left
    // out.
    if (eq == "=") out.back()[name].push_back(value);
  }
  pclose(p);
  return out;
}

TEST(SliceHeaderStream, FfmpegParsesTheHeadersOfIPAndBSlices) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  Bench b;
  // Set before the parameter sets are written, because these PPS flags decide whether the parser
  // expects weight tables in the P and B slices.
  b.pps.weighted_pred_flag = 1;
  b.pps.weighted_bipred_idc = 1;
  b.pps.num_ref_idx_l0_active_minus1 = 0;
  std::vector<uint8_t> stream;
  // Uses the second stream so that the slice stream is still empty for the first header.
  append_parameter_sets(stream, b, &b.streams[1]);
  Slice* s = b.s();
  VideoParams* v = b.vid;
  b.make_weight_tables();

  // IDR I slice.
  v->frame_counter = 1;
  v->toppoc = 0;
  s->qp = 30;
  s->slice_alpha_c0_offset = -4;
  s->slice_beta_offset = 2;
  write_slice_header(s);
  // The NAL reference value 3 differs from the slice's own 1, which does no harm: the header
  // syntax only asks whether it is zero.
  append_slice(stream, 3, 5, &b.streams[0]);

  // P slice with two references, a modification command, weights and marking.
  reset(&b.streams[0]);
  s->slice_type = P_SLICE;
  s->idr_flag = 0;
  s->frame_num = 1;
  v->toppoc = 4;
  // The PPS default is one entry, so the header must carry the override flag and a count.
  s->num_ref_idx_active[0] = 2;
  int idc[3] = {0, 3, 0}, diff[3] = {0, 0, 0}, lt[3] = {};
  s->reorder_buffer_entries = 3;
  s->ref_pic_list_reordering_flag_l0 = 1;
  s->remapping_of_pic_nums_idc_l0 = idc, s->abs_diff_pic_num_minus1_l0 = diff;
  s->long_term_pic_idx_l0 = lt;
  // Only reference 0 leaves the neutral weight, so the two luma flags read 1, 0.
  s->wp_weight[0][0][0] = 36;
  s->wp_offset[0][0][0] = 2;
  MarkingCommand end{0, 0, 0, 0, 0, nullptr};
  MarkingCommand unmark{1, 0, 0, 0, 0, &end};
  v->marking_commands = &unmark;
  s->disable_deblocking_filter_idc = 1;
  write_slice_header(s);
  append_slice(stream, 2, 1, &b.streams[0]);

  // Non-reference B slice.
  reset(&b.streams[0]);
  s->slice_type = B_SLICE;
  s->frame_num = 2;
  v->toppoc = 2;
  // Without a reference value no marking is written, although the command list of the P slice is
  // still attached.
  s->nal_reference_idc = 0;
  s->weighted_prediction_flag = 1;
  s->ref_pic_list_reordering_flag_l0 = 0;
  // Back to the PPS defaults, so the override flag must be 0.
  s->num_ref_idx_active[0] = 1;
  s->num_ref_idx_active[1] = 1;
  s->direct_spatial_mv_pred_flag = 1;
  s->disable_deblocking_filter_idc = 0;
  s->qp = 32;
  write_slice_header(s);
  append_slice(stream, 0, 1, &b.streams[0]);

  char name[] = "/tmp/zarvot_slice_header_XXXXXX";
  // mkstemp replaces the X characters in name, so the array must be writable, and the changed name
  // is what ffmpeg gets.
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, stream.data(), stream.size()), (ssize_t)stream.size());
  close(fd);
  int unread_units = 0;
  const std::vector<Fields> parsed = ffmpeg_slice_headers(name, &unread_units);
  // Removed before the checks on the parse, so a failure there leaves no file behind.
  unlink(name);
  // Fatal on purpose, since the code below indexes three entries. It also catches a popen failure,
  // which gives an empty result.
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(unread_units, 0);

  const Fields& i = parsed[0];
  EXPECT_EQ(one(i, "slice_type"), 7);
  EXPECT_EQ(one(i, "idr_pic_id"), 1);
  // 30 - 26 = 4, and the offsets -4 and 2 are halved to -2 and 1.
  EXPECT_EQ(one(i, "slice_qp_delta"), 4);
  EXPECT_EQ(one(i, "slice_alpha_c0_offset_div2"), -2);
  EXPECT_EQ(one(i, "slice_beta_offset_div2"), 1);

  const Fields& p = parsed[1];
  EXPECT_EQ(one(p, "slice_type"), 5);
  EXPECT_EQ(one(p, "frame_num"), 1);
  EXPECT_EQ(one(p, "pic_order_cnt_lsb"), 4);
  EXPECT_EQ(one(p, "num_ref_idx_active_override_flag"), 1);
  EXPECT_EQ(one(p, "num_ref_idx_l0_active_minus1"), 1);
  // ffmpeg puts the list into the name, unlike the reader above, which stores both lists under one
  // name.
  EXPECT_EQ(one(p, "ref_pic_list_modification_flag_l0"), 1);
  EXPECT_EQ(all(p, "modification_of_pic_nums_idc"), (std::vector<long long>{0, 3}));
  EXPECT_EQ(one(p, "luma_log2_weight_denom"), 5);
  EXPECT_EQ(all(p, "luma_weight_l0_flag"), (std::vector<long long>{1, 0}));
  EXPECT_EQ(one(p, "luma_weight_l0"), 36);
  EXPECT_EQ(one(p, "luma_offset_l0"), 2);
  EXPECT_EQ(one(p, "adaptive_ref_pic_marking_mode_flag"), 1);
  EXPECT_EQ(all(p, "memory_management_control_operation"), (std::vector<long long>{1, 0}));
  EXPECT_EQ(one(p, "disable_deblocking_filter_idc"), 1);

  const Fields& bf = parsed[2];
  EXPECT_EQ(one(bf, "slice_type"), 6);
  EXPECT_EQ(one(bf, "direct_spatial_mv_pred_flag"), 1);
  EXPECT_EQ(one(bf, "num_ref_idx_active_override_flag"), 0);
  // 32 - 26 = 6: the delta is relative to the PPS value, not to the QP of the slice before.
  EXPECT_EQ(one(bf, "slice_qp_delta"), 6);
}

}  // namespace
