// Slice headers made bit by bit: the elements each slice kind reads, the
// three list-modification forms, the 3D-video elements, damaged values, and
// parameter-set activation with its reallocation rules.
#include "header.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "activation.h"
#include "cabac.h"
#include "cavlc_writer.h"
#include "decoder.h"
#include "dpb_test_util.h"
#include "list_init.h"
#include "mbuffer.h"
#include "parset.h"
#include "standins.h"
#include "vlc.h"

namespace {

using ::testing::ExitedWithCode;
using Bytes = std::vector<uint8_t>;
using cavlctest::Syntax;

// ---------------------------------------------------------------- fixture

class HeaderTest : public zartest::VideoParamsTest {
 public:
  // The base fixture goes first because malloc_slice_dec takes the input parameters and the
  // VideoParams that it creates.
  void SetUp() override {
    VideoParamsTest::SetUp();
    slice_ = malloc_slice_dec(inp_, vid_);
  }
  // Releases in the reverse order of creation: the slice's list-modification arrays while the
  // slice still points to them, then the slice, then the buffers that activation made for texture
  // and depth, and last the VideoParams that all of these calls rely on. Many tests call this
  // themselves between cases, so it must work whether or not anything was activated.
  void TearDown() override {
    free_ref_pic_list_reordering_buffer_dec(slice_);
    free_slice_dec(slice_);
    free_global_buffers_texture(vid_);
    free_global_buffers_depth(vid_);
    VideoParamsTest::TearDown();
  }

  // A valid 8-bit 4:2:0 SPS of 11 x 9 macroblocks, 4-bit frame_num and
  // pic_order_cnt_lsb, 4 reference frames.
  static void default_sps(SeqParamSet* s, int id) { zartest::frame_sps(s, id, 100, 11, 9, 4, 4); }
  // Fills the table entry in place and returns a pointer to it, so a test changes the SPS simply
  // by writing through the result. A second call with the same id clears the whole entry first and
  // drops such changes.
  SeqParamSet* sps(int id = 0) {
    default_sps(&vid_->sps_table[id], id);
    return &vid_->sps_table[id];
  }
  // The subset SPS entry of id with the same SPS part and, when views are
  // given, their view_ids.
  SeqParamSet* subset_sps(int id, std::vector<int> view_ids = {}, int layer = 0) {
    // The subset table is separate from the plain SPS table, so id 0 can exist in both. Which of
    // the two a PPS refers to is settled by the slice's svc_extension_flag, not by anything in the
    // PPS.
    SubsetSeqParamSet* sub = &vid_->subset_sps_table[id];
    default_sps(&sub->sps, id);
    sub->sps.profile_idc = 128;
    sub->sps.layer = layer;
    sub->valid = 1;
    // Without view_ids the view fields stay as the table's initialisation left them. With them,
    // the array belongs to the table entry from here on; the tests do not free it.
    if (!view_ids.empty()) {
      sub->num_views_minus1 = (int)view_ids.size() - 1;
      sub->view_id = (int*)calloc(view_ids.size(), sizeof(int));
      for (size_t i = 0; i < view_ids.size(); ++i) sub->view_id[i] = view_ids[i];
    }
    return &sub->sps;
  }
  // Sets only the validity and the two ids. The remaining fields keep the values of the
  // initialised table, which the tests take as defaults: CAVLC, one slice group, one active
  // reference per list and an initial QP of 26.
  PicParamSet* pps(int id = 0, int sps_id = 0) {
    PicParamSet* p = &vid_->pps_table[id];
    p->is_valid = 1;
    p->pic_parameter_set_id = (unsigned)id;
    p->seq_parameter_set_id = (unsigned)sps_id;
    return p;
  }

  void load(const Syntax& sh) {
    const Bytes b = sh.rbsp();
    load_rbsp(slice_->partArr[0].bitstream, b.data(), (int)b.size());
  }
  // Reads the header as a slice of NAL unit type `type`; returns the bits read.
  int read(const Syntax& sh, int type = 1, unsigned ref_idc = 1) {
    // The steps depend on each other. The start yields the PPS id, use_slice_parameter_sets turns
    // that id into the active PPS and SPS, and the remainder needs both to know which elements
    // follow and how long they are, such as the 4 bits of frame_num. The caller must set
    // svc_extension_flag and layer beforehand, since only the NAL type, the reference idc and the
    // IDR flag are set here.
    load(sh);
    slice_->nal_unit_type = type;
    slice_->nal_reference_idc = ref_idc;
    slice_->idr_flag = type == 5;
    read_slice_header_start(slice_);
    EXPECT_EQ(use_slice_parameter_sets(slice_), 1);
    read_slice_header_remainder(slice_);
    // Callers compare this position with the number of bits written. An element skipped, read
    // twice or read with a wrong length shows up here even if the stored values look right.
    return slice_->partArr[0].bitstream->bit_pos;
  }

  Slice* slice_ = nullptr;
};

// The start of a slice header of the given coded slice_type.
Syntax start(int type, int first_mb = 0) {
  Syntax s;
  s.ue("first_mb_in_slice", first_mb).ue("slice_type", type).ue("pic_parameter_set_id", 0);
  return s;
}

// A non-IDR P slice with 4-bit frame_num and lsb, no override, no
// modification, no adaptive marking.
Syntax p_slice(int type = 0) {
  // The element names matter here: the damage tests look an element up by its name and replace its
  // value. The header ends with slice_qp_delta, so callers can append what follows it in the
  // syntax (SP elements, deblocking, slice group cycle, 3D-video elements). Weight tables and
  // cabac_init_idc come before it, and cases with those build the header themselves.
  Syntax s = start(type);
  s.u("frame_num", 4, 3).u("pic_order_cnt_lsb", 4, 6).u("num_ref_idx_override_flag", 1, 0);
  s.u("ref_pic_list_reordering_flag_l0", 1, 0).u("adaptive_ref_pic_buffering_flag", 1, 0);
  s.se("slice_qp_delta", 0);
  return s;
}

// ---------------------------------------------------------------- elements by slice kind

struct ElementCase {
  // One row of the table-driven test, used as the trace label when a check fails.
  const char* name;
  // Changes the default SPS and PPS before the header is read; null when the defaults will do.
  std::function<void(HeaderTest*, SeqParamSet*, PicParamSet*)> setup;
  std::function<Syntax()> syntax;
  // 5 makes the slice an IDR slice, which adds idr_pic_id and swaps the adaptive marking flag for
  // the two IDR marking flags.
  int nal_type;
  // With 0 the picture is no reference and its header carries no marking elements, so the syntax
  // of such a row must leave them out.
  unsigned ref_idc;
  // Runs after the header has been read and sees both the slice and the VideoParams, since some
  // values are mirrored in the latter.
  std::function<void(const Slice*, const VideoParams*)> check;
};

// Runs one ElementCase on a fresh fixture. The rows are lambdas without captures and no members of
// the fixture, so they reach its protected parts through the accessors below.
class HeaderElements : public HeaderTest {
 public:
  void run(const ElementCase& c) {
    SCOPED_TRACE(c.name);
    SeqParamSet* s = sps();
    PicParamSet* p = pps();
    // The setup comes after the default sets are written, so its changes stay, and before the
    // read, because activation works on the table entries as they are then.
    if (c.setup) c.setup(this, s, p);
    const Syntax sh = c.syntax();
    // Equal bit counts prove that exactly the elements of the row were consumed; the row's own
    // check then looks at where they ended up.
    EXPECT_EQ(read(sh, c.nal_type, c.ref_idc), sh.bits());
    c.check(slice_, vid_);
  }
  InputParams* inp() { return inp_; }
  Slice* slice() { return slice_; }
};

TEST_F(HeaderElements, EachSliceKindReadsItsElements) {
  const std::vector<ElementCase> cases = {
      {"P: override of list 0; list 1 is 0 even with a larger PPS default",
       [](HeaderTest*, SeqParamSet*, PicParamSet* p) {
         // The list 1 default of 4 entries is a trap: a P slice has no list 1, so its count must
         // come out as 0 and not be taken from the PPS. The list 0 default of 3 gives way to the
         // override.
         p->num_ref_idx_l0_active_minus1 = 2;
         p->num_ref_idx_l1_active_minus1 = 3;
         p->pic_init_qp_minus26 = -4;
       },
       [] {
         Syntax s = start(5);
         s.u("frame_num", 4, 3).u("pic_order_cnt_lsb", 4, 5).u("override", 1, 1);
         s.ue("num_ref_idx_l0_active_minus1", 1).u("mod l0", 1, 0).u("adaptive", 1, 0);
         // The QP adds up to 26 - 4 - 2 = 20, from the fixed base, pic_init_qp_minus26 and this
         // delta.
         s.se("slice_qp_delta", -2);
         return s;
       },
       1, 1,
       [](const Slice* s, const VideoParams* v) {
         EXPECT_EQ(s->slice_type, P_SLICE);
         EXPECT_EQ(v->current_slice_type, P_SLICE);
         // The coded value is the count minus 1, so 1 gives 2 entries.
         EXPECT_EQ(s->num_ref_idx_active[0], 2);
         EXPECT_EQ(s->num_ref_idx_active[1], 0);
         EXPECT_EQ(s->frame_num, 3u);
         EXPECT_EQ(s->pic_order_cnt_lsb, 5u);
         EXPECT_EQ(s->qp, 20);
         EXPECT_EQ(s->structure, 0);
         EXPECT_EQ(s->MbaffFrameFlag, 0);
       }},
      {"P without override takes the PPS default",
       [](HeaderTest*, SeqParamSet*, PicParamSet* p) { p->num_ref_idx_l0_active_minus1 = 2; },
       [] { return p_slice(); }, 1, 1,
       [](const Slice* s, const VideoParams*) {
         EXPECT_EQ(s->num_ref_idx_active[0], 3);
         EXPECT_EQ(s->num_ref_idx_active[1], 0);
       }},
      {"B: direct flag, both counts and a list-1 command", nullptr,
       [] {
         Syntax s = start(6);
         s.u("frame_num", 4, 2).u("pic_order_cnt_lsb", 4, 4).u("direct_spatial_mv_pred_flag", 1, 1);
         // Both counts follow the one override flag in a B slice: 0 and 2 are coded, for 1 and 3
         // entries.
         s.u("override", 1, 1).ue("l0", 0).ue("l1", 2);
         // List 0 is left alone while list 1 has one command, 0 with a difference of 4, and then
         // the closing 3. This shows that the second list is stored under index 1 and not appended
         // to the first.
         s.u("mod l0", 1, 0).u("mod l1", 1, 1).ue("idc", 0).ue("abs", 4).ue("end", 3);
         s.se("slice_qp_delta", 1);
         return s;
       },
       1, 0,
       [](const Slice* s, const VideoParams*) {
         EXPECT_EQ(s->slice_type, B_SLICE);
         EXPECT_EQ(s->direct_spatial_mv_pred_flag, 1);
         EXPECT_EQ(s->num_ref_idx_active[0], 1);
         EXPECT_EQ(s->num_ref_idx_active[1], 3);
         EXPECT_EQ(s->ref_pic_list_reordering_flag[0], 0);
         EXPECT_EQ(s->ref_pic_list_reordering_flag[1], 1);
         EXPECT_EQ(s->reordering_of_pic_nums_idc[1][0], 0);
         EXPECT_EQ(s->abs_diff_pic_num_minus1[1][0], 4);
         // The closing 3 is stored too, since it marks where the list of commands ends.
         EXPECT_EQ(s->reordering_of_pic_nums_idc[1][1], 3);
         // The row has reference idc 0, so no marking elements are read and no list of commands
         // arises.
         EXPECT_EQ(s->marking_commands, nullptr);
         EXPECT_EQ(s->qp, 27);
       }},
      {"SP reads sp_for_switch_flag and slice_qs_delta",
       [](HeaderTest*, SeqParamSet*, PicParamSet* p) { p->pic_init_qs_minus26 = 1; },
       [] {
         Syntax s = p_slice(3);
         s.u("sp_for_switch_flag", 1, 1).se("slice_qs_delta", -3);
         return s;
       },
       1, 1,
       [](const Slice* s, const VideoParams*) {
         EXPECT_EQ(s->slice_type, SP_SLICE);
         EXPECT_EQ(s->sp_for_switch_flag, 1);
         EXPECT_EQ(s->slice_qs_delta, -3);
         // As with the QP, the sum starts from 26: 26 + 1 - 3 = 24.
         EXPECT_EQ(s->qs, 24);
       }},
      {"SI reads only slice_qs_delta", nullptr,
       [] {
         Syntax s = start(9);
         // An SI slice predicts from no list, so neither the override flag nor a modification flag
         // is present and the marking flag follows the order count directly.
         s.u("frame_num", 4, 1).u("pic_order_cnt_lsb", 4, 2).u("adaptive", 1, 0);
         s.se("slice_qp_delta", 0).se("slice_qs_delta", 2);
         return s;
       },
       1, 1,
       [](const Slice* s, const VideoParams*) {
         EXPECT_EQ(s->slice_type, SI_SLICE);
         EXPECT_EQ(s->sp_for_switch_flag, 0);
         // 26 + 0 + 2 = 28; slice_qs_delta is read without the switch flag that an SP slice has
         // before it.
         EXPECT_EQ(s->qs, 28);
       }},
      {"IDR I slice: idr_pic_id and the IDR marking",
       [](HeaderTest* t, SeqParamSet*, PicParamSet*) {
         // Leaves traces of an earlier reference picture, so that the check can tell a reset by
         // the IDR slice from values that were 0 all along. The VideoParams is reached through the
         // slice because the fixture's own pointer is protected.
         static_cast<HeaderElements*>(t)->slice()->p_Vid->latest_ref_poc = 9;
         static_cast<HeaderElements*>(t)->slice()->p_Vid->prev_ref_frame_num = 7;
       },
       [] {
         Syntax s = start(7);
         s.u("frame_num", 4, 0).ue("idr_pic_id", 9).u("pic_order_cnt_lsb", 4, 0);
         s.u("no_output_of_prior_pics_flag", 1, 1).u("long_term_reference_flag", 1, 1);
         s.se("slice_qp_delta", 0);
         return s;
       },
       5, 3,
       [](const Slice* s, const VideoParams* v) {
         EXPECT_EQ(s->slice_type, I_SLICE);
         EXPECT_EQ(s->idr_pic_id, 9u);
         EXPECT_EQ(s->no_output_of_prior_pics_flag, 1);
         EXPECT_EQ(s->long_term_reference_flag, 1);
         // The flag is copied to the VideoParams as well as kept in the slice.
         EXPECT_EQ(v->no_output_of_prior_pics_flag, 1);
         EXPECT_EQ(v->prev_ref_frame_num, 0u);
         EXPECT_EQ(v->latest_ref_poc, 0);
       }},
      {"adaptive marking keeps the commands in stream order with the closing 0", nullptr,
       [] {
         Syntax s = start(0);
         s.u("frame_num", 4, 3).u("pic_order_cnt_lsb", 4, 6).u("override", 1, 0).u("mod", 1, 0);
         s.u("adaptive", 1, 1);
         // Each operation brings its own number of arguments: 1, 2, 4 and 6 have one, 3 has two
         // and 5 has none. A wrong count would make the next operation read an argument as its
         // code.
         s.ue("op", 1).ue("diff", 3).ue("op", 2).ue("ltpn", 1).ue("op", 3).ue("diff", 0);
         s.ue("ltfi", 1).ue("op", 4).ue("plus1", 2).ue("op", 6).ue("ltfi", 0).ue("op", 5);
         s.ue("op", 0).se("slice_qp_delta", 0);
         return s;
       },
       1, 2,
       [](const Slice* s, const VideoParams*) {
         EXPECT_EQ(s->adaptive_ref_pic_buffering_flag, 1);
         // Flattens the linked list into rows of the operation and all four argument fields.
         // Fields that an operation does not use are compared as well and must be 0, not leftovers
         // of the command before.
         std::vector<std::vector<int>> got;
         for (const MarkingCommand* m = s->marking_commands; m; m = m->next)
           got.push_back({m->memory_management_control_operation, m->difference_of_pic_nums_minus1,
                          m->long_term_pic_num, m->long_term_frame_idx,
                          m->max_long_term_frame_idx_plus1});
         // Seven rows for the six operations and the closing 0, in the order they were written.
         // Operation 6 has the argument 0, so its row differs from that of 5 only in the code.
         const std::vector<std::vector<int>> want = {
             {1, 3, 0, 0, 0}, {2, 0, 1, 0, 0}, {3, 0, 0, 1, 0}, {4, 0, 0, 0, 2},
             {6, 0, 0, 0, 0}, {5, 0, 0, 0, 0}, {0, 0, 0, 0, 0}};
         EXPECT_EQ(got, want);
       }},
      {"deblocking offsets are stored doubled",
       [](HeaderTest*, SeqParamSet*, PicParamSet* p) {
         p->deblocking_filter_control_present_flag = 1;
       },
       [] {
         Syntax s = p_slice();
         s.ue("disable_deblocking_filter_idc", 0).se("alpha", -3).se("beta", 2);
         return s;
       },
       1, 1,
       [](const Slice* s, const VideoParams*) {
         EXPECT_EQ(s->disable_deblocking_filter_idc, 0);
         // The elements are coded in halves: -3 and 2 become -6 and 4.
         EXPECT_EQ(s->slice_alpha_c0_offset, -6);
         EXPECT_EQ(s->slice_beta_offset, 4);
       }},
      {"disable_deblocking_filter_idc 1 reads no offsets",
       [](HeaderTest*, SeqParamSet*, PicParamSet* p) {
         p->deblocking_filter_control_present_flag = 1;
       },
       [] {
         Syntax s = p_slice();
         // Nothing follows the idc, so an attempt to read offsets would overrun the header and
         // break the bit count.
         s.ue("disable_deblocking_filter_idc", 1);
         return s;
       },
       1, 1,
       [](const Slice* s, const VideoParams*) {
         EXPECT_EQ(s->disable_deblocking_filter_idc, 1);
         EXPECT_EQ(s->slice_alpha_c0_offset, 0);
       }},
      {"without the PPS flag the idc and the offsets are 0",
       [](HeaderTest* t, SeqParamSet*, PicParamSet*) {
         // Values of an earlier slice are planted here, because the slice object is reused from
         // header to header. Without the PPS flag the reader has to write zeros instead of leaving
         // the fields untouched.
         Slice* s = static_cast<HeaderElements*>(t)->slice();
         s->disable_deblocking_filter_idc = 2;
         s->slice_alpha_c0_offset = 4;
         s->slice_beta_offset = 4;
       },
       [] { return p_slice(); }, 1, 1,
       [](const Slice* s, const VideoParams*) {
         EXPECT_EQ(s->disable_deblocking_filter_idc, 0);
         EXPECT_EQ(s->slice_alpha_c0_offset, 0);
         EXPECT_EQ(s->slice_beta_offset, 0);
       }},
      {"an intra profile forces idc 1 without IntraProfileDeblocking",
       [](HeaderTest*, SeqParamSet* s, PicParamSet* p) {
         // Profile 44 is intra-only by itself, with no constraint flag needed.
         s->profile_idc = 44;
         p->deblocking_filter_control_present_flag = 1;
       },
       [] {
         Syntax s = start(7);
         s.u("frame_num", 4, 1).u("pic_order_cnt_lsb", 4, 2).u("adaptive", 1, 0);
         // The idc and both offsets are still present in the header and have to be consumed,
         // although the check expects them to be replaced by 1, 0 and 0.
         s.se("slice_qp_delta", 0).ue("idc", 0).se("alpha", 2).se("beta", 2);
         return s;
       },
       1, 1,
       [](const Slice* s, const VideoParams*) {
         EXPECT_EQ(s->disable_deblocking_filter_idc, 1);
         EXPECT_EQ(s->slice_alpha_c0_offset, 0);
         EXPECT_EQ(s->slice_beta_offset, 0);
       }},
      {"the same header with IntraProfileDeblocking 1 keeps what it reads",
       [](HeaderTest* t, SeqParamSet* s, PicParamSet* p) {
         // Profile 110 counts as an intra profile only together with constrained_set3_flag. The
         // row therefore covers the second way to reach the intra rule, this time with the rule
         // switched off.
         s->profile_idc = 110;
         s->constrained_set3_flag = 1;
         p->deblocking_filter_control_present_flag = 1;
         static_cast<HeaderElements*>(t)->inp()->IntraProfileDeblocking = 1;
       },
       [] {
         Syntax s = start(7);
         s.u("frame_num", 4, 1).u("pic_order_cnt_lsb", 4, 2).u("adaptive", 1, 0);
         s.se("slice_qp_delta", 0).ue("idc", 0).se("alpha", 2).se("beta", 2);
         return s;
       },
       1, 1,
       [](const Slice* s, const VideoParams*) {
         EXPECT_EQ(s->disable_deblocking_filter_idc, 0);
         EXPECT_EQ(s->slice_alpha_c0_offset, 4);
         EXPECT_EQ(s->slice_beta_offset, 4);
       }},
      {"slice_group_change_cycle of 99 macroblocks at rate 1: 7 bits",
       [](HeaderTest*, SeqParamSet*, PicParamSet* p) {
         // The length of the element comes from the picture size: Ceil(Log2(99 / 1 + 1)) =
         // Ceil(Log2(100)) = 7 bits.
         p->num_slice_groups_minus1 = 1;
         p->slice_group_map_type = 4;
         p->slice_group_change_rate_minus1 = 0;
       },
       [] {
         Syntax s = p_slice();
         s.u("slice_group_change_cycle", 7, 99);
         return s;
       },
       1, 1,
       [](const Slice* s, const VideoParams*) { EXPECT_EQ(s->slice_group_change_cycle, 99u); }},
      {"slice_group_change_cycle at rate 2: 6 bits",
       [](HeaderTest*, SeqParamSet*, PicParamSet* p) {
         // At 2 map units per cycle, 99 units take 50 cycles, rounded up. The values 0 to 50 need
         // 6 bits, and the row writes the largest of them.
         p->num_slice_groups_minus1 = 1;
         p->slice_group_map_type = 3;
         p->slice_group_change_rate_minus1 = 1;
       },
       [] {
         Syntax s = p_slice();
         s.u("slice_group_change_cycle", 6, 50);
         return s;
       },
       1, 1,
       [](const Slice* s, const VideoParams*) { EXPECT_EQ(s->slice_group_change_cycle, 50u); }},
      {"pred_weight_table of a 4:0:0 stream reads no chroma elements",
       [](HeaderTest*, SeqParamSet* s, PicParamSet* p) {
         s->chroma_format_idc = 0;
         p->weighted_pred_flag = 1;
       },
       [] {
         Syntax s = start(0);
         s.u("frame_num", 4, 3).u("pic_order_cnt_lsb", 4, 6).u("override", 1, 1).ue("l0", 1);
         s.u("mod", 1, 0).ue("luma_log2_weight_denom", 5);
         // The first of the two references has explicit values, while the flag 0 of the second
         // asks for the defaults. Being 4:0:0, neither is followed by a chroma flag.
         s.u("flag", 1, 1).se("w", 40).se("o", -3).u("flag", 1, 0);
         s.u("adaptive", 1, 0).se("slice_qp_delta", 0);
         return s;
       },
       1, 1,
       [](const Slice* s, const VideoParams*) {
         EXPECT_EQ(s->weighted_pred_flag, 1);
         EXPECT_EQ(s->luma_log2_weight_denom, 5);
         // The rounding term is half of the weight's unit: 1 << (5 - 1) = 16. The unit itself, 1
         // << 5 = 32, is the default weight expected below.
         EXPECT_EQ(s->wp_rnd_luma, 16);
         EXPECT_EQ(s->pred_weight[0][0][0], 40);
         EXPECT_EQ(s->pred_offset[0][0][0], -3);
         EXPECT_EQ(s->pred_weight[0][1][0], 32);
         EXPECT_EQ(s->pred_offset[0][1][0], 0);
         // A P slice reads no weights for list 1. The last entry of that list still holds the
         // default, so the whole table is filled before the explicit values are read.
         EXPECT_EQ(s->pred_weight[1][31][0], 32);  // preset
       }},
      {"offsets of a 10-bit luma are scaled: 3 becomes 12",
       [](HeaderTest*, SeqParamSet* s, PicParamSet* p) {
         // Only luma gets 10 bits. Offsets are coded in 8-bit units and scaled by the extra depth,
         // so luma offsets are shifted by 2 and chroma offsets stay as they are.
         s->bit_depth_luma_minus8 = 2;
         p->weighted_pred_flag = 1;
       },
       [] {
         Syntax s = start(0);
         s.u("frame_num", 4, 3).u("pic_order_cnt_lsb", 4, 6).u("override", 1, 0).u("mod", 1, 0);
         s.ue("luma_log2_weight_denom", 0).ue("chroma_log2_weight_denom", 1);
         s.u("luma flag", 1, 1).se("w", 1).se("o", 3);
         // One chroma flag covers both components: the first weight and offset are for Cb, the
         // second pair for Cr.
         s.u("chroma flag", 1, 1).se("w", 2).se("o", 1).se("w", -1).se("o", 2);
         // The sum 26 - 36 = -10 is below 0 but within the lower bound of -12, which the 2 extra
         // luma bits give at 6 steps each.
         s.u("adaptive", 1, 0).se("slice_qp_delta", -36);  // QpBdOffsetY 12: qp -10 is allowed
         return s;
       },
       1, 1,
       [](const Slice* s, const VideoParams*) {
         EXPECT_EQ(s->pred_weight[0][0][0], 1);
         EXPECT_EQ(s->pred_offset[0][0][0], 12);
         EXPECT_EQ(s->pred_weight[0][0][1], 2);
         EXPECT_EQ(s->pred_offset[0][0][1], 1);
         EXPECT_EQ(s->pred_weight[0][0][2], -1);
         EXPECT_EQ(s->pred_offset[0][0][2], 2);
         // Half of the chroma unit: 1 << (1 - 1) = 1.
         EXPECT_EQ(s->wp_rnd_chroma, 1);
         EXPECT_EQ(s->qp, -10);
       }},
      {"separate colour planes: colour_plane_id, and no chroma weights",
       [](HeaderTest*, SeqParamSet* s, PicParamSet* p) {
         s->chroma_format_idc = 3;
         s->separate_colour_plane_flag = 1;
         p->weighted_pred_flag = 1;
       },
       [] {
         Syntax s = start(0);
         // The plane id stands before frame_num, and only in streams with separate planes. Each
         // plane is coded like a luma picture, so the weight table below has neither a chroma
         // denominator nor chroma flags.
         s.u("colour_plane_id", 2, 2);
         s.u("frame_num", 4, 3).u("pic_order_cnt_lsb", 4, 6).u("override", 1, 0).u("mod", 1, 0);
         s.ue("luma_log2_weight_denom", 1).u("luma flag", 1, 0);
         s.u("adaptive", 1, 0).se("slice_qp_delta", 0);
         return s;
       },
       1, 1,
       [](const Slice* s, const VideoParams*) {
         EXPECT_EQ(s->colour_plane_id, 2);
         EXPECT_EQ(s->joint_444_coding, 0);
       }},
      {"B with weighted_bipred_idc 1 reads both lists",
       [](HeaderTest*, SeqParamSet*, PicParamSet* p) { p->weighted_bipred_idc = 1; },
       [] {
         Syntax s = start(1);
         s.u("frame_num", 4, 3).u("pic_order_cnt_lsb", 4, 6).u("direct", 1, 0).u("override", 1, 0);
         s.u("mod l0", 1, 0).u("mod l1", 1, 0);
         s.ue("luma_log2_weight_denom", 2).ue("chroma_log2_weight_denom", 2);
         // The table runs through the whole of list 0 before list 1. Only the luma of list 1 has
         // explicit values here, so a mix-up of the lists would show in the two weights checked.
         s.u("l0 luma", 1, 0).u("l0 chroma", 1, 0).u("l1 luma", 1, 1).se("w", 5).se("o", 1);
         s.u("l1 chroma", 1, 0).se("slice_qp_delta", 0);
         return s;
       },
       1, 0,
       [](const Slice* s, const VideoParams*) {
         EXPECT_EQ(s->weighted_pred_flag, 1);
         EXPECT_EQ(s->weighted_bipred_idc, 1);
         EXPECT_EQ(s->pred_weight[1][0][0], 5);
         // The default for a denominator of 2 is 1 << 2 = 4.
         EXPECT_EQ(s->pred_weight[0][0][0], 4);
       }},
      {"B with weighted_bipred_idc 2 reads no table",
       [](HeaderTest*, SeqParamSet*, PicParamSet* p) { p->weighted_bipred_idc = 2; },
       [] {
         Syntax s = start(1);
         s.u("frame_num", 4, 3).u("pic_order_cnt_lsb", 4, 6).u("direct", 1, 0).u("override", 1, 0);
         s.u("mod l0", 1, 0).u("mod l1", 1, 0).se("slice_qp_delta", 0);
         return s;
       },
       1, 0,
       [](const Slice* s, const VideoParams*) {
         // The slice's weighted_bipred_idc reads 1 for the PPS values 1 and 2 alike, so this flag
         // is what separates explicit weights, where it is 1, from implicit ones, where no table
         // is in the header.
         EXPECT_EQ(s->weighted_pred_flag, 0);
         EXPECT_EQ(s->weighted_bipred_idc, 1);
       }},
      {"bottom field of a field sequence; up to 32 references",
       [](HeaderTest*, SeqParamSet* s, PicParamSet*) {
         // With frame_mbs_only_flag 0 the 9 map unit rows stand for 18 macroblock rows of a frame.
         // MBAFF is allowed by the SPS but cannot apply to a field, so MbaffFrameFlag must still
         // be 0.
         s->frame_mbs_only_flag = 0;
         s->mb_adaptive_frame_field_flag = 1;
       },
       [] {
         Syntax s = start(0, 98);
         s.u("frame_num", 4, 3).u("field_pic_flag", 1, 1).u("bottom_field_flag", 1, 1);
         // The coded 31 is the most a field may have, twice the limit of a frame.
         s.u("pic_order_cnt_lsb", 4, 7).u("override", 1, 1).ue("l0", 31).u("mod", 1, 0);
         s.u("adaptive", 1, 0).se("slice_qp_delta", 0);
         return s;
       },
       1, 1,
       [](const Slice* s, const VideoParams* v) {
         EXPECT_EQ(s->field_pic_flag, 1u);
         EXPECT_EQ(s->bottom_field_flag, 1);
         EXPECT_EQ(s->structure, 2);
         EXPECT_EQ(v->structure, 2);
         EXPECT_EQ(s->MbaffFrameFlag, 0);
         EXPECT_EQ(s->num_ref_idx_active[0], 32);
         EXPECT_EQ(v->FrameHeightInMbs, 18);
         EXPECT_EQ(v->PicHeightInMbs, 9);
         // A field has half of the rows: 9 * 11 = 99 macroblocks against 198 for the frame, which
         // makes address 98 the last one of this field.
         EXPECT_EQ(v->PicSizeInMbs, 99);
         EXPECT_EQ(v->FrameSizeInMbs, 198);
       }},
      {"MBAFF frame: the first pair address is doubled",
       [](HeaderTest*, SeqParamSet* s, PicParamSet*) {
         s->frame_mbs_only_flag = 0;
         s->mb_adaptive_frame_field_flag = 1;
       },
       [] {
         Syntax s = start(0, 98);
         s.u("frame_num", 4, 3).u("field_pic_flag", 1, 0).u("pic_order_cnt_lsb", 4, 7);
         s.u("override", 1, 0).u("mod", 1, 0).u("adaptive", 1, 0).se("slice_qp_delta", 0);
         return s;
       },
       1, 1,
       [](const Slice* s, const VideoParams* v) {
         EXPECT_EQ(s->MbaffFrameFlag, 1);
         // The slice keeps the coded number, which counts pairs: 98 is the last of the 99 pairs in
         // a frame of 198 macroblocks.
         EXPECT_EQ(s->first_mb_in_slice, 98);
         EXPECT_EQ(v->PicSizeInMbs, 198);
       }},
      {"POC type 0 with delta_pic_order_cnt_bottom",
       [](HeaderTest*, SeqParamSet*, PicParamSet* p) {
         p->bottom_field_pic_order_in_frame_present_flag = 1;
       },
       [] {
         Syntax s = start(0);
         // The bottom delta is present because the PPS flag is set and the slice is a frame; it
         // follows the lsb directly.
         s.u("frame_num", 4, 3).u("pic_order_cnt_lsb", 4, 6).se("delta_pic_order_cnt_bottom", -5);
         s.u("override", 1, 0).u("mod", 1, 0).u("adaptive", 1, 0).se("slice_qp_delta", 0);
         return s;
       },
       1, 1,
       [](const Slice* s, const VideoParams*) { EXPECT_EQ(s->delta_pic_order_cnt_bottom, -5); }},
      {"POC type 1 with both deltas",
       [](HeaderTest*, SeqParamSet* s, PicParamSet* p) {
         s->pic_order_cnt_type = 1;
         p->bottom_field_pic_order_in_frame_present_flag = 1;
       },
       [] {
         Syntax s = start(0);
         // The second delta depends on the same PPS flag as the bottom delta of type 0. No lsb is
         // written, and the check expects 0 for it.
         s.u("frame_num", 4, 3).se("delta_pic_order_cnt[0]", 3).se("delta_pic_order_cnt[1]", -1);
         s.u("override", 1, 0).u("mod", 1, 0).u("adaptive", 1, 0).se("slice_qp_delta", 0);
         return s;
       },
       1, 1,
       [](const Slice* s, const VideoParams*) {
         EXPECT_EQ(s->delta_pic_order_cnt[0], 3);
         EXPECT_EQ(s->delta_pic_order_cnt[1], -1);
         EXPECT_EQ(s->pic_order_cnt_lsb, 0u);
       }},
      {"POC type 1 with delta_pic_order_always_zero_flag reads no delta",
       [](HeaderTest*, SeqParamSet* s, PicParamSet*) {
         s->pic_order_cnt_type = 1;
         s->delta_pic_order_always_zero_flag = 1;
       },
       [] {
         Syntax s = start(0);
         s.u("frame_num", 4, 3);
         s.u("override", 1, 0).u("mod", 1, 0).u("adaptive", 1, 0).se("slice_qp_delta", 0);
         return s;
       },
       1, 1, [](const Slice* s, const VideoParams*) { EXPECT_EQ(s->delta_pic_order_cnt[0], 0); }},
      {"a redundant slice keeps the first list-0 difference plus 1",
       [](HeaderTest*, SeqParamSet*, PicParamSet* p) { p->redundant_pic_cnt_present_flag = 1; },
       [] {
         Syntax s = start(0);
         s.u("frame_num", 4, 3).u("pic_order_cnt_lsb", 4, 6).ue("redundant_pic_cnt", 1);
         s.u("override", 1, 0).u("mod", 1, 1).ue("idc", 0).ue("abs", 2).ue("end", 3);
         s.u("adaptive", 1, 0).se("slice_qp_delta", 0);
         return s;
       },
       1, 1,
       [](const Slice* s, const VideoParams*) {
         EXPECT_EQ(s->redundant_pic_cnt, 1u);
         // The coded difference is 2, hence 3. The value is taken from the first command of list
         // 0.
         EXPECT_EQ(s->redundant_slice_ref_idx, 3);
       }},
      {"CABAC: cabac_init_idc and the CABAC readers",
       [](HeaderTest*, SeqParamSet*, PicParamSet* p) { p->entropy_coding_mode_flag = 1; },
       [] {
         Syntax s = start(0);
         s.u("frame_num", 4, 3).u("pic_order_cnt_lsb", 4, 6).u("override", 1, 0).u("mod", 1, 0);
         // With CABAC the init idc is inserted before slice_qp_delta, so this header cannot be
         // made by appending to p_slice.
         s.u("adaptive", 1, 0).ue("cabac_init_idc", 2).se("slice_qp_delta", 0);
         return s;
       },
       1, 1,
       [](const Slice* s, const VideoParams*) {
         EXPECT_EQ(s->cabac_init_idc, 2);
         EXPECT_EQ(s->is_end_of_slice, &readEndOfSlice_CABAC);
         // Looking at partition 2 rather than 0 shows that the reader is set beyond the first
         // partition.
         EXPECT_EQ(s->partArr[2].element_reader, &readPartitionElement_CABAC);
       }},
      {"CAVLC readers", nullptr, [] { return p_slice(); }, 1, 1,
       [](const Slice* s, const VideoParams*) {
         EXPECT_EQ(s->cabac_init_idc, 0);
         EXPECT_EQ(s->is_end_of_slice, &readEndOfSlice_CAVLC);
         EXPECT_EQ(s->partArr[0].element_reader, &readPartitionElement_CAVLC);
       }},
  };
  // gtest has already called SetUp, so each round tears down first and sets up again, and gtest's
  // own TearDown matches the last SetUp. A fresh fixture keeps the PPS changes, the planted values
  // and the activated sets of one row from reaching the next.
  for (const ElementCase& c : cases) {
    TearDown();
    SetUp();
    run(c);
  }
}

// ---------------------------------------------------------------- list modification forms

struct FormCase {
  const char* name;
  // svc is the slice's svc_extension_flag: -1 for a NAL unit without an extension header, 0 for
  // MVC and 1 for 3D video. Together with the layer, 0 for texture and 1 for depth, it selects the
  // form.
  int nal_type, svc, layer;
  std::vector<std::pair<int, int>> commands;  // command, argument (-1: none)
  // Indexed like the commands, so {-1, 2} expects a view index of 2 at the second command and
  // checks nothing at the first.
  std::vector<int> view_idx;                  // per command position, -1: not set
  std::vector<int> vsp;
};

// The same command numbers carry different arguments in the three forms. A reader using the wrong
// form loses its place in the bits at once, so the bit count is the main check and the stored
// arrays confirm where each argument went.
TEST_F(HeaderTest, TheThreeModificationFormsReadTheirArguments) {
  const std::vector<FormCase> cases = {
      {"types 1 and 5: base form, commands 4 to 6 carry no argument",
       1,
       -1,
       0,
       {{4, -1}, {5, -1}, {6, -1}, {0, 1}, {3, -1}},
       {},
       {}},
      {"MVC header: MVC form", 20, 0, 0, {{4, 1}, {5, 0}, {2, 1}, {3, -1}}, {1, 0, -1}, {}},
      {"3D-video header, depth: MVC form, command 6 without argument",
       21,
       1,
       1,
       {{6, -1}, {4, 2}, {3, -1}},
       {-1, 2},
       {}},
      {"3D-video header, texture: 3D-video form, command 6 reads vsp_ref_idx",
       21,
       1,
       0,
       {{6, 1}, {1, 5}, {3, -1}},
       {},
       {1}},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // A slice without an extension header looks up the plain SPS table, the others the subset
    // table. Only the entry the case needs is filled, so a lookup in the wrong table fails as
    // well.
    if (c.svc == -1)
      sps();
    else
      subset_sps(0)->profile_idc = 138;
    pps();
    // Has to follow SetUp, which makes a new slice, and come before read, which leaves these two
    // fields alone.
    slice_->svc_extension_flag = c.svc;
    slice_->layer = c.layer;
    Syntax s = start(0);
    // The coded 3 gives 4 references and room for 5 stored commands, the closing one included. The
    // first case uses exactly that many.
    s.u("frame_num", 4, 3).u("pic_order_cnt_lsb", 4, 6).u("override", 1, 1).ue("l0", 3);
    s.u("mod", 1, 1);
    for (auto [cmd, arg] : c.commands) {
      s.ue("idc", cmd);
      // Nothing at all is written for -1, whereas 0 is a real argument and is written.
      if (arg >= 0) s.ue("arg", arg);
    }
    s.u("adaptive", 1, 0).se("slice_qp_delta", 0);
    EXPECT_EQ(read(s, c.nal_type), s.bits());
    for (size_t i = 0; i < c.commands.size(); ++i) {
      EXPECT_EQ(slice_->reordering_of_pic_nums_idc[0][i], c.commands[i].first);
      const int cmd = c.commands[i].first;
      // Commands 0 and 1 store a picture number difference and command 2 a long-term index, each
      // at the position of its command and not packed together. The inter-view arguments are
      // compared separately below.
      if (cmd <= 1) {
        EXPECT_EQ(slice_->abs_diff_pic_num_minus1[0][i], c.commands[i].second);
      } else if (cmd == 2) {
        EXPECT_EQ(slice_->long_term_pic_idx[0][i], c.commands[i].second);
      }
    }
    for (size_t i = 0; i < c.view_idx.size(); ++i) {
      if (c.view_idx[i] >= 0) {
        EXPECT_EQ(slice_->abs_diff_view_idx_minus1[0][i], c.view_idx[i]);
      }
    }
    for (size_t i = 0; i < c.vsp.size(); ++i) EXPECT_EQ(slice_->vsp_ref_idx[0][i], c.vsp[i]);
  }
}

TEST_F(HeaderTest, AnInterViewCommandBeyondThreeNeedsLongerArrays) {
  // Five inter-view commands in a list of 5: the arrays hold num_ref_idx_active + 1.
  subset_sps(0);
  pps();
  slice_->svc_extension_flag = 0;
  Syntax s = start(0);
  s.u("frame_num", 4, 3).u("pic_order_cnt_lsb", 4, 6).u("override", 1, 1).ue("l0", 4);
  s.u("mod", 1, 1);
  // The view indices 0 to 4 differ, so an entry written to the wrong place would be noticed.
  for (int i = 0; i < 5; ++i) s.ue("idc", 5).ue("view", i);
  s.ue("end", 3).u("adaptive", 1, 0).se("slice_qp_delta", 0);
  EXPECT_EQ(read(s), s.bits());
  // Five commands and the closing 3 take 6 places.
  EXPECT_GE(slice_->view_idx_buffer_size[0], 6);
  EXPECT_EQ(slice_->abs_diff_view_idx_minus1[0][4], 4);
}

// ---------------------------------------------------------------- 3D-video elements

TEST_F(HeaderTest, ThreeDimensionalVideoElements) {
  struct Case {
    const char* name;
    // type is the coded slice type and view the view index within the active subset SPS. Whether
    // the flag is present in a texture slice depends on both, as the component order below differs
    // from view to view.
    int layer, acquisition_idc, view, type;
    // Says which of the two elements the header contains; the loop uses these both to write the
    // syntax and to derive the expected values.
    bool flag_read, id_read;
    // The expected alc_enabled. The SPS switch is on in each case, so the differences come from
    // the slice: 1 only for the P texture slice of view 1.
    int alc;
  };
  // Coding order T0 D0 D1 T1: view 1 codes its depth before its texture.
  const std::vector<Case> cases = {
      {"depth slice: depth_range_based_wp and dep_parameter_set_id", 1, 0, 0, 0, true, true, 0},
      {"depth slice with the camera values fixed in the SPS", 1, 1, 0, 0, true, false, 0},
      {"texture view 0, coded before its depth: no flag", 0, 0, 0, 0, false, false, 0},
      {"texture view 1, coded after its depth: depth_based_mvp_flag", 0, 0, 1, 0, true, true, 1},
      {"I slices read none", 0, 0, 1, 2, false, false, 0},
      {"B texture slice of view 1", 0, 0, 1, 1, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    SeqParamSet* s = subset_sps(0, {0, 1}, c.layer);
    s->profile_idc = 139;
    pps();
    vid_->num_of_views = 2;
    const int order[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};  // view, depth
    // These two tables give the coding order of the components. In view 0 the texture is at place
    // 0 and its depth at 1; in view 1 the depth is at 2 and the texture at 3, so only there can
    // texture rely on depth already decoded.
    for (int i = 0; i < 4; ++i) {
      vid_->component_index[i] = order[i][0];
      vid_->component_is_depth[i] = order[i][1];
    }
    // The depth buffer set takes the acquisition index of the active extension.
    vid_->sps_3dv_ext_table[0].valid = 1;
    vid_->sps_3dv_ext_table[0].acquisition_idc = c.acquisition_idc;
    vid_->acquisition_idc = c.acquisition_idc;
    vid_->alc_enabled_in_sps = 1;
    slice_->svc_extension_flag = 1;
    slice_->layer = c.layer;
    slice_->dv_ext.view_idx = c.view;
    Syntax sh = start(c.type);
    sh.u("frame_num", 4, 3).u("pic_order_cnt_lsb", 4, 6);
    if (c.type == B_SLICE) sh.u("direct", 1, 0);
    if (c.type != I_SLICE) sh.u("override", 1, 0).u("mod", 1, 0);
    if (c.type == B_SLICE) sh.u("mod l1", 1, 0);
    sh.u("adaptive", 1, 0).se("slice_qp_delta", 0);
    // The 3D-video elements close the header. An element that the case does not expect is not
    // written, so reading it anyway would run past the bits counted.
    if (c.flag_read) sh.u("flag", 1, 1);
    if (c.id_read) sh.ue("dep_parameter_set_id", 5);
    EXPECT_EQ(read(sh, 21), sh.bits());
    // Depth and texture slices keep their flag in different fields, although the bit sits in the
    // same place.
    const int flag = c.layer == 1 ? slice_->depth_range_based_wp : slice_->depth_based_mvp_flag;
    EXPECT_EQ(flag, c.flag_read ? 1 : 0);
    EXPECT_EQ(slice_->dep_parameter_set_id, c.id_read ? 5 : 0);
    EXPECT_EQ(slice_->alc_enabled, c.alc);
  }
}

// ---------------------------------------------------------------- damaged headers

struct Damage {
  // One damaged header. Unlike ElementCase there is nothing to check after the read, because the
  // process ends inside it.
  const char* name;
  std::function<void(SeqParamSet*, PicParamSet*)> setup;
  std::function<Syntax()> syntax;
  // A regular expression matched against the error output, which is why literal brackets are
  // escaped.
  const char* message;
  int nal_type = 1;
};

// Most cases use a value just past the limit, so that a bound shifted by one is noticed:
// slice_qp_delta 26, for example, makes 26 + 26 = 52 against a maximum of 51. Syntax is cut short
// after the bad element in several cases, since the reader should never get further.
TEST_F(HeaderTest, DamagedHeadersEndTheRun) {
  // Takes the plain P slice and replaces one element by name. The values are captured by copy, as
  // the header is built only later in the loop.
  auto with = [](const char* element, int64_t value) {
    return [element, value] {
      Syntax s = p_slice();
      s.set(element, value);
      return s;
    };
  };
  auto weighted = [](SeqParamSet*, PicParamSet* p) { p->weighted_pred_flag = 1; };
  // Gives the first reference an explicit luma weight and offset and leaves chroma at its
  // defaults, so one helper serves the denominator, the weight and the offset.
  auto weights = [](int denom, int w, int o) {
    return [denom, w, o] {
      Syntax s = start(0);
      s.u("frame_num", 4, 3).u("pic_order_cnt_lsb", 4, 6).u("override", 1, 0).u("mod", 1, 0);
      s.ue("luma_log2_weight_denom", denom).ue("chroma_log2_weight_denom", 0);
      s.u("flag", 1, 1).se("w", w).se("o", o).u("chroma", 1, 0);
      s.u("adaptive", 1, 0).se("slice_qp_delta", 0);
      return s;
    };
  };
  auto deblocking = [](SeqParamSet*, PicParamSet* p) {
    p->deblocking_filter_control_present_flag = 1;
  };
  // Both offsets are always written. For idc 3 they go unread, because the idc is refused first.
  auto filter = [](int idc, int alpha, int beta) {
    return [idc, alpha, beta] {
      Syntax s = p_slice();
      s.ue("idc", idc).se("alpha", alpha).se("beta", beta);
      return s;
    };
  };
  // The list mixes operations and their arguments in stream order: {6, 4, 0} is operation 6 with
  // the long-term index 4, followed by the closing 0.
  auto marking = [](std::vector<int> ops) {
    return [ops] {
      Syntax s = start(0);
      s.u("frame_num", 4, 3).u("pic_order_cnt_lsb", 4, 6).u("override", 1, 0).u("mod", 1, 0);
      s.u("adaptive", 1, 1);
      for (int op : ops) s.ue("op/arg", op);
      s.se("slice_qp_delta", 0);
      return s;
    };
  };
  // The two parameters test different limits: (16, 0) has too many references and no commands, (1,
  // 3) has 2 references and one command more than they allow.
  auto modification = [](int refs_minus1, int commands) {
    return [refs_minus1, commands] {
      Syntax s = start(0);
      s.u("frame_num", 4, 3).u("pic_order_cnt_lsb", 4, 6).u("override", 1, 1).ue("l0", refs_minus1);
      s.u("mod", 1, 1);
      for (int i = 0; i < commands; ++i) s.ue("idc", 0).ue("abs", 0);
      s.ue("end", 3).u("adaptive", 1, 0).se("slice_qp_delta", 0);
      return s;
    };
  };
  std::vector<int> many_ops;
  // Each command is operation 1 with a difference of 0. As many as the limit are written and then
  // the closing 0, which counts as an entry too and is the one beyond the limit.
  for (int i = 0; i < MAX_MARKING_COMMANDS; ++i) many_ops.insert(many_ops.end(), {1, 0});
  many_ops.push_back(0);

  const std::vector<Damage> cases = {
      {"slice_type 10", nullptr, with("slice_type", 10), "slice_type 10 out of range \\[0, 9\\]"},
      {"pic_parameter_set_id 256", nullptr, with("pic_parameter_set_id", 256),
       "pic_parameter_set_id 256 out of range"},
      {"first_mb_in_slice beyond 99 macroblocks", nullptr, with("first_mb_in_slice", 99),
       "first_mb_in_slice 99 out of range for a picture of 99 macroblocks"},
      {"first_mb_in_slice of an MBAFF frame counts pairs",
       [](SeqParamSet* s, PicParamSet*) {
         // An MBAFF frame of 198 macroblocks has 99 pairs, numbered 0 to 98. 99 would be a valid
         // macroblock address but is one past the last pair, while the message still gives the
         // size in macroblocks.
         s->frame_mbs_only_flag = 0;
         s->mb_adaptive_frame_field_flag = 1;
       },
       [] {
         Syntax s = start(0, 99);
         s.u("frame_num", 4, 3).u("field_pic_flag", 1, 0).u("pic_order_cnt_lsb", 4, 7);
         s.u("override", 1, 0).u("mod", 1, 0).u("adaptive", 1, 0).se("slice_qp_delta", 0);
         return s;
       },
       "first_mb_in_slice 99 out of range for a picture of 198"},
      {"colour_plane_id 3",
       [](SeqParamSet* s, PicParamSet*) {
         s->chroma_format_idc = 3;
         s->separate_colour_plane_flag = 1;
       },
       [] {
         // The id has 2 bits, so 3 can be coded although there are only three planes.
         Syntax s = start(0);
         s.u("colour_plane_id", 2, 3);
         return s;
       },
       "colour_plane_id 3 out of range \\[0, 2\\]"},
      {"17 references in a frame", nullptr, modification(16, 0),
       "num_ref_idx_l0_active_minus1 16 out of range \\[0, 15\\]"},
      {"a PPS default of 17 references in a frame",
       [](SeqParamSet*, PicParamSet* p) { p->num_ref_idx_l0_active_minus1 = 16; },
       [] { return p_slice(); }, "num_ref_idx_l0_active_minus1 16 out of range \\[0, 15\\]"},
      {"33 references in a field", [](SeqParamSet* s, PicParamSet*) { s->frame_mbs_only_flag = 0; },
       [] {
         // Without the MBAFF flag the sequence still allows fields. The coded 32 asks for 33
         // references, one more than the 32 a field may have.
         Syntax s = start(0);
         s.u("frame_num", 4, 3).u("field_pic_flag", 1, 1).u("bottom", 1, 0).u("lsb", 4, 6);
         s.u("override", 1, 1).ue("l0", 32);
         return s;
       },
       "num_ref_idx_l0_active_minus1 32 out of range \\[0, 31\\]"},
      {"more modification commands than references", nullptr, modification(1, 3),
       "more than 2 reference list modification commands in list 0"},
      {"abs_diff_pic_num_minus1 beyond MaxPicNum", nullptr,
       [] {
         Syntax s = start(0);
         s.u("frame_num", 4, 3).u("pic_order_cnt_lsb", 4, 6).u("override", 1, 0);
         // With a 4-bit frame_num the bound is 2 * 16 - 1 = 31, so 32 is the first difference
         // refused.
         s.u("mod", 1, 1).ue("idc", 1).ue("abs", 32);
         return s;
       },
       "abs_diff_pic_num_minus1 32 out of range \\[0, 31\\]"},
      {"luma_log2_weight_denom 8", weighted, weights(8, 0, 0),
       "luma_log2_weight_denom 8 out of range"},
      {"luma weight 128", weighted, weights(0, 128, 0),
       "luma_weight 128 out of range \\[-128, 127\\]"},
      {"luma offset -129", weighted, weights(0, 1, -129), "luma_offset -129 out of range"},
      {"disable_deblocking_filter_idc 3", deblocking, filter(3, 0, 0),
       "disable_deblocking_filter_idc 3 out of range \\[0, 2\\]"},
      {"slice_alpha_c0_offset_div2 7", deblocking, filter(0, 7, 0),
       "slice_alpha_c0_offset_div2 7 out of range \\[-6, 6\\]"},
      {"slice_beta_offset_div2 -7", deblocking, filter(0, 0, -7),
       "slice_beta_offset_div2 -7 out of range \\[-6, 6\\]"},
      {"slice_qp_delta beyond 51", nullptr, with("slice_qp_delta", 26),
       "slice_qp_delta makes slice_qp_y out of range"},
      {"slice_qp_delta that would wrap 32 bits", nullptr, with("slice_qp_delta", -2147483647),
       "slice_qp_delta makes slice_qp_y out of range"},
      {"slice_qs_delta beyond 51", nullptr,
       [] {
         Syntax s = p_slice(3);
         // An SP slice reaches the second sum: 26 + 0 + 26 = 52.
         s.u("sp_for_switch_flag", 1, 0).se("slice_qs_delta", 26);
         return s;
       },
       "slice_qs_delta makes slice_qs_y out of range"},
      {"memory_management_control_operation 7", nullptr, marking({7}),
       "memory_management_control_operation 7 out of range"},
      {"long_term_frame_idx beyond the reference frames", nullptr, marking({6, 4, 0}),
       "long_term_frame_idx 4 out of range \\[0, 3\\]"},
      {"endless marking commands", nullptr, marking(many_ops),
       "more than 256 memory_management_control_operation commands"},
      {"cabac_init_idc 3", [](SeqParamSet*, PicParamSet* p) { p->entropy_coding_mode_flag = 1; },
       [] {
         Syntax s = start(0);
         s.u("frame_num", 4, 3).u("pic_order_cnt_lsb", 4, 6).u("override", 1, 0).u("mod", 1, 0);
         s.u("adaptive", 1, 0).ue("cabac_init_idc", 3);
         return s;
       },
       "cabac_init_idc 3 out of range \\[0, 2\\]"},
      {"idr_pic_id 65536", nullptr,
       [] {
         Syntax s = start(7);
         s.u("frame_num", 4, 0).ue("idr_pic_id", 65536);
         return s;
       },
       "idr_pic_id 65536 out of range", 5},
      {"redundant_pic_cnt 128",
       [](SeqParamSet*, PicParamSet* p) { p->redundant_pic_cnt_present_flag = 1; },
       [] {
         Syntax s = start(0);
         s.u("frame_num", 4, 3).u("pic_order_cnt_lsb", 4, 6).ue("redundant_pic_cnt", 128);
         return s;
       },
       "redundant_pic_cnt 128 out of range \\[0, 127\\]"},
      {"slice_group_change_cycle above the map units",
       [](SeqParamSet*, PicParamSet* p) {
         // The 99 map units at 2 per cycle make 50 cycles. 51 still fits into the 6 bits of the
         // element, so only the range check can reject it.
         p->num_slice_groups_minus1 = 1;
         p->slice_group_map_type = 5;
         p->slice_group_change_rate_minus1 = 1;
       },
       [] {
         Syntax s = p_slice();
         s.u("slice_group_change_cycle", 6, 51);
         return s;
       },
       "slice_group_change_cycle 51 out of range \\[0, 50\\]"},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    SeqParamSet* s = sps();
    PicParamSet* p = pps();
    if (c.setup) c.setup(s, p);
    const Syntax sh = c.syntax();
    // The read runs in a child process, so the exit does not end the test and nothing it changes
    // reaches this fixture. Only the low 8 bits of an exit status survive, hence 500 & 255 = 244.
    EXPECT_EXIT(read(sh, c.nal_type), ExitedWithCode(500 & 255), c.message);
  }
}

// All cases share one fixture. That works because each EXPECT_EXIT reads in a child process, while
// the settings made between them stay in force for the cases that follow.
TEST_F(HeaderTest, DamagedThreeDimensionalAndPredictedHeaders) {
  // dep_parameter_set_id beyond the table.
  SeqParamSet* s = subset_sps(0, {0}, 1);
  s->profile_idc = 139;
  pps();
  slice_->svc_extension_flag = 1;
  slice_->layer = 1;
  Syntax sh = p_slice();
  // The two elements are appended to the plain P slice, as they follow everything else in a depth
  // slice. 32 is one past the highest id.
  sh.u("depth_range_based_wp", 1, 1).ue("dep_parameter_set_id", 32);
  EXPECT_EXIT(read(sh, 21), ExitedWithCode(500 & 255), "dep_parameter_set_id 32 out of range");

  // Predicted headers: a source of 0, and a source with no stored header.
  vid_->slice_header_prediction = 1;
  // The predicted form needs both switches: the one of the sequence in the VideoParams and this
  // one of the slice.
  slice_->header_prediction_allowed = 1;
  Syntax zero = start(0);
  // In the predicted form the 2-bit source comes right after the PPS id, in place of frame_num and
  // the elements after it.
  zero.u("pre_slice_header_src", 2, 0);
  EXPECT_EXIT(read(zero, 21), ExitedWithCode(500 & 255), "pre_slice_header_src 0");
  Syntax missing = start(0);
  missing.u("pre_slice_header_src", 2, 2);
  EXPECT_EXIT(read(missing, 21), ExitedWithCode(500 & 255),
              "pre_slice_header_src 2 names no header of this access unit");
  Syntax previous_view = start(0);
  previous_view.u("pre_slice_header_src", 2, 1);  // view 0 has no previous view
  // Stores a header for the access unit, so that this case fails because view 0 has no view before
  // it and not merely because nothing is stored.
  vid_->stored_header_available[0][0] = 1;
  EXPECT_EXIT(read(previous_view, 21), ExitedWithCode(500 & 255),
              "pre_slice_header_src 1 names no");
}

TEST_F(HeaderTest, PredictedFormReadsTheSourcesAndTheRest) {
  // A depth slice taking everything from the texture of its view (source 2).
  SeqParamSet* s = subset_sps(0, {0}, 1);
  s->profile_idc = 138;
  pps();
  vid_->slice_header_prediction = 1;
  vid_->stored_header_available[0][0] = 1;
  // A count that differs from the PPS default of 1, so the value checked below can only come from
  // the stored header.
  vid_->stored_headers[0].num_ref_idx_active[0] = 2;
  slice_->svc_extension_flag = 1;
  slice_->layer = 1;
  slice_->header_prediction_allowed = 1;
  Syntax sh = start(0);
  // Three sources of 2 bits each, for the header, the reference lists and the marking. With all of
  // them predicted, the slice codes only its QP delta itself: no frame_num, override or
  // modification flags.
  sh.u("pre_slice_header_src", 2, 2).u("pre_ref_lists_src", 2, 2);
  sh.u("pre_dec_ref_pic_marking_src", 2, 2).se("slice_qp_delta", 3);
  EXPECT_EQ(read(sh, 21), sh.bits());
  EXPECT_EQ(slice_->pre_slice_header_src, 2);
  EXPECT_EQ(slice_->pre_ref_lists_src, 2);
  EXPECT_EQ(slice_->num_ref_idx_active[0], 2);
  // The header contains no count of its own, so the arrays have to be sized after the copy: 2
  // entries and one more for the closing command.
  EXPECT_EQ(slice_->reordering_buffer_size[0], 3);  // allocated for the copied count
  EXPECT_EQ(slice_->pre_dec_ref_pic_marking_src, 2);
  EXPECT_EQ(slice_->qp, 29);
}

// ---------------------------------------------------------------- activation

TEST_F(HeaderTest, InvalidParameterSetsSkipTheSlice) {
  // The setups leave out one parameter set each, going down the chain of lookups from the PPS to
  // the SPS it names and to the subset SPS.
  struct Case {
    const char* name;
    std::function<void(HeaderTest*)> setup;
    int svc;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"PPS never received", [](HeaderTest*) {}, -1,
       "Trying to use an invalid (uninitialized) Picture Parameter Set with ID 0, expect the "
       "unexpected...\nThe slice is skipped.\n"},
      {"SPS never received", [](HeaderTest* t) { t->pps(0, 3); }, -1,
       "PicParset 0 references an invalid (uninitialized) Sequence Parameter Set with ID 3, "
       "expect the unexpected...\nThe slice is skipped.\n"},
      {"subset SPS never received", [](HeaderTest* t) { t->sps(0), t->pps(0, 0); }, 0,
       "PicParset 0 references an invalid (uninitialized) Subset Sequence Parameter Set with ID 0, "
       "expect the unexpected...\nThe slice is skipped.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.setup(this);
    slice_->svc_extension_flag = c.svc;
    // The helper read() is not used here, as it expects the activation to succeed and would go on
    // with the remainder.
    load(p_slice());
    read_slice_header_start(slice_);
    ::testing::internal::CaptureStdout();
    // 0 tells the caller to skip the slice; unlike a damaged element, an unknown set does not end
    // the run.
    EXPECT_EQ(use_slice_parameter_sets(slice_), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.message);
    // The lookups fail before anything is changed: no set is active, and the texture buffers are
    // not even allocated.
    EXPECT_EQ(vid_->active_sps, nullptr);
    EXPECT_EQ(vid_->active_pps, nullptr);
    EXPECT_EQ(vid_->buffer_sets[0].allocated, 0);
  }
}

TEST_F(HeaderTest, UnsupportedOrderCountSettingsEndTheRun) {
  SeqParamSet* s = sps();
  pps();
  load(p_slice());
  read_slice_header_start(slice_);
  // The limits are checked at activation, so the value can be put into the SPS after the start of
  // the header has been read. The exit codes are negative here: -1000 & 255 = 24 and -1011 & 255 =
  // 13.
  s->pic_order_cnt_type = 3;
  EXPECT_EXIT(use_slice_parameter_sets(slice_), ExitedWithCode(-1000 & 255),
              "pic_order_cnt_type != 1");
  // Type 1 gets past the first check, and only for that type does the length of the cycle matter.
  s->pic_order_cnt_type = 1;
  s->num_ref_frames_in_pic_order_cnt_cycle = 256;
  EXPECT_EXIT(use_slice_parameter_sets(slice_), ExitedWithCode(-1011 & 255),
              "num_ref_frames_in_pic_order_cnt_cycle too large");
}

TEST_F(HeaderTest, NewSetsFinishThePictureBeingDecoded) {
  // Both PPS entries name the same SPS, so the second activation below differs in the PPS alone
  // and shows that this is enough to end a picture.
  sps(0);
  pps(0, 0);
  pps(1, 0);
  load(p_slice());
  read_slice_header_start(slice_);
  // An assertion, because the picture below takes its size from the values that this activation
  // sets.
  ASSERT_EQ(use_slice_parameter_sets(slice_), 1);
  StorablePicture* picture = alloc_storable_picture_dec(vid_, FRAME, vid_->width, vid_->height,
                                                        vid_->chroma_width, vid_->chroma_height);
  vid_->dec_picture = picture;
  // A complete picture leaves nothing to conceal when it is finished.
  vid_->decoded_mb_count = picture->PicSizeInMbs;  // every macroblock decoded
  EXPECT_EQ(use_slice_parameter_sets(slice_), 1);  // the same sets: the picture goes on
  EXPECT_EQ(vid_->dec_picture, picture);
  slice_->pic_parameter_set_id = 1;  // another PPS
  EXPECT_EQ(use_slice_parameter_sets(slice_), 1);
  // The picture has been finished and is no longer the current one, so the test neither frees nor
  // uses its own pointer after this.
  EXPECT_EQ(vid_->dec_picture, nullptr);
  EXPECT_EQ(vid_->active_pps, &vid_->pps_table[1]);
  EXPECT_EQ(slice_->active_pps, &vid_->pps_table[1]);
}

// Tells kept buffers from new ones by a mark in the first macroblock. Comparing addresses would
// not do, since the allocator may hand out the same block again after a free.
class Activation : public HeaderTest {
 protected:
  // Activates SPS id (texture unless it is a depth subset SPS) and marks the
  // buffer set of its layer, so that a new allocation shows.
  void activate(SeqParamSet* s) {
    // Tests call this for the SPS they start from and switch_active_sps directly for the one they
    // examine; calling activate there would set the mark again and hide a reallocation.
    switch_active_sps(vid_, s);
    BufferSet* set = &vid_->buffer_sets[s->layer];
    ASSERT_TRUE(set->allocated);
    // With separate colour planes the macroblocks are in mb_data_JV and not in mb_data, so
    // whichever exists is marked.
    if (set->mb_data) set->mb_data[0].mb_addr = kMark;
    if (set->mb_data_JV[0]) set->mb_data_JV[0][0].mb_addr = kMark;
  }
  bool kept(int layer) const {
    const BufferSet* set = &vid_->buffer_sets[layer];
    // Picks the array in the same way as activate did. A set without any array counts as not kept.
    const Macroblock* mb = set->mb_data ? set->mb_data : set->mb_data_JV[0];
    return mb && mb[0].mb_addr == kMark;
  }
  // Far above the macroblock addresses of the small pictures used here, so it cannot come about by
  // itself.
  static constexpr int kMark = 4711;
};

TEST_F(Activation, SameSizeAndProfileKeepTheBuffers) {
  SeqParamSet* a = sps(0);
  SeqParamSet* b = sps(1);
  // A smaller number of reference frames sizes no buffer, but the picture buffer still has to take
  // it over. The counts of 2 and then 4 show that it is initialised again on both switches.
  b->num_ref_frames = 2;
  activate(a);
  switch_active_sps(vid_, b);
  EXPECT_TRUE(kept(0));
  EXPECT_EQ(vid_->active_sps, b);
  EXPECT_EQ(vid_->layer_dpb[0]->num_ref_frames, 2u);
  switch_active_sps(vid_, a);
  EXPECT_TRUE(kept(0));
  EXPECT_EQ(vid_->layer_dpb[0]->num_ref_frames, 4u);
}

TEST_F(Activation, ProfileChanges) {
  // 100 -> 118 at the same size: the buffer is re-initialised, nothing reallocated.
  SeqParamSet* a = sps(0);
  SeqParamSet* b = sps(1);
  b->profile_idc = 118;
  b->num_ref_frames = 3;
  activate(a);
  switch_active_sps(vid_, b);
  EXPECT_TRUE(kept(0));
  // The record of the profile follows even though nothing was allocated, since later switches
  // compare against it.
  EXPECT_EQ(vid_->alloc_profile_idc, 118);
  EXPECT_EQ(vid_->layer_dpb[0]->num_ref_frames, 3u);
  // 66 -> 100 at the same size: reallocated.
  SeqParamSet* c = sps(2);
  c->profile_idc = 66;
  // The mark is set anew here, so the result below depends only on the step from 66 to 100 and not
  // on the way to 66.
  activate(c);
  SeqParamSet* d = sps(3);
  switch_active_sps(vid_, d);
  EXPECT_FALSE(kept(0));
  EXPECT_EQ(vid_->alloc_profile_idc, 100);
}

TEST_F(Activation, EverythingThatSizesTheBuffersReallocates) {
  struct Case {
    const char* name;
    std::function<void(SeqParamSet*)> change;
  };
  const std::vector<Case> cases = {
      {"width", [](SeqParamSet* s) { s->pic_width_in_mbs_minus1 = 11; }},
      {"height", [](SeqParamSet* s) { s->pic_height_in_map_units_minus1 = 9; }},
      {"frame_mbs_only_flag", [](SeqParamSet* s) { s->frame_mbs_only_flag = 0; }},
      {"chroma format", [](SeqParamSet* s) { s->chroma_format_idc = 2; }},
      {"separate colour planes",
       [](SeqParamSet* s) {
         // The planes can be separate only in 4:4:4, so both fields change. This is also the case
         // in which kept() finds its macroblocks in the other array.
         s->chroma_format_idc = 3;
         s->separate_colour_plane_flag = 1;
       }},
      {"DPB size", [](SeqParamSet* s) { s->dpb_size_frames = 8; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The layer also serves as the index of the buffer set and of the recorded sizes: 0 for
    // texture with plain SPS entries, 1 for depth with subset entries.
    for (int layer : {0, 1}) {
      SCOPED_TRACE(layer ? "depth" : "texture");
      TearDown();
      SetUp();
      SeqParamSet* a = layer ? subset_sps(0, {}, 1) : sps(0);
      activate(a);
      SeqParamSet* b = layer ? subset_sps(1, {}, 1) : sps(1);
      // Holds the profile equal, so a reallocation can be due only to the change under test.
      b->profile_idc = a->profile_idc;
      c.change(b);
      switch_active_sps(vid_, b);
      EXPECT_FALSE(kept(layer));
      // The recorded sizes have to follow the new SPS; otherwise the next switch would be compared
      // with the old ones.
      EXPECT_EQ(vid_->alloc_sizing[layer].chroma_format_idc, b->chroma_format_idc);
      EXPECT_EQ(vid_->alloc_sizing[layer].frame_mbs_only_flag, b->frame_mbs_only_flag);
      EXPECT_EQ(vid_->current_buffer_set, &vid_->buffer_sets[layer]);
      EXPECT_EQ(vid_->FrameSizeInMbs, vid_->buffer_sets[layer].alloc_size);
    }
  }
  // A depth SPS of the same sizes keeps the depth buffers.
  TearDown();
  SetUp();
  // The counterpart to the cases above: without a change the depth buffers stay, so those
  // reallocations do not happen on every switch.
  activate(subset_sps(0, {}, 1));
  switch_active_sps(vid_, subset_sps(1, {}, 1));
  EXPECT_TRUE(kept(1));
}

TEST_F(Activation, TextureAndDepthKeepTheirOwnSets) {
  SeqParamSet* t = sps(0);
  SeqParamSet* d = subset_sps(1, {}, 1);
  // Depth is 5 macroblocks wide, 80 samples, against 11 and 176 for texture. With a shared set,
  // each switch between the two would have to reallocate.
  d->pic_width_in_mbs_minus1 = 4;
  activate(t);
  activate(d);
  // The VideoParams holds pointers into the set of the active layer, and activation redirects
  // them.
  EXPECT_EQ(vid_->mb_data, vid_->buffer_sets[1].mb_data);
  EXPECT_EQ(vid_->width, 80);
  switch_active_sps(vid_, t);
  // Both marks survive two changes of layer and size, because each SPS is compared with what its
  // own layer has allocated.
  EXPECT_TRUE(kept(0));
  EXPECT_TRUE(kept(1));
  EXPECT_EQ(vid_->mb_data, vid_->buffer_sets[0].mb_data);
  EXPECT_EQ(vid_->width, 176);
}

TEST_F(Activation, GeometryBitDepthsAndRanges) {
  SeqParamSet* a = sps(0);
  a->chroma_format_idc = 2;
  // 4 + 2 = 6 bits, so max_frame_num is 64.
  a->log2_max_frame_num_minus4 = 2;
  switch_active_sps(vid_, a);
  EXPECT_EQ(vid_->width, 176);
  EXPECT_EQ(vid_->height, 144);
  EXPECT_EQ(vid_->chroma_width, 88);
  // 4:2:2 halves the chroma width only: 88 x 144. The vertical chroma padding of 16 turns into 8
  // below, when the height is halved as well.
  EXPECT_EQ(vid_->chroma_height, 144);
  EXPECT_EQ(vid_->chroma_pad_y, 16);
  EXPECT_EQ(vid_->max_frame_num, 64);
  EXPECT_EQ(vid_->bitdepth_luma, 8);
  EXPECT_EQ(vid_->bitdepth_chroma, 8);
  EXPECT_EQ(vid_->chroma_array_type, 2);
  // Back to 4:2:0: the chroma padding follows.
  SeqParamSet* b = sps(1);
  switch_active_sps(vid_, b);
  EXPECT_EQ(vid_->chroma_height, 72);
  EXPECT_EQ(vid_->chroma_pad_y, 8);
  // 4:0:0 has no chroma.
  SeqParamSet* c = sps(2);
  c->chroma_format_idc = 0;
  switch_active_sps(vid_, c);
  EXPECT_EQ(vid_->chroma_width, 0);
  // A depth of 0 instead of 8 marks the absence of chroma, although the SPS still has a chroma bit
  // depth field.
  EXPECT_EQ(vid_->bitdepth_chroma, 0);

  // Pairs of a level_idc and the vertical range in quarter samples, chosen on both sides of each
  // step: 10 and 11, 20 and 21, 30 and 31. The numbers 25 and 99 are no defined levels; the first
  // falls into the band around it, the second gets 2048 and not the 32768 of levels 60 to 62.
  const std::vector<std::pair<int, int>> ranges = {
      {9, 256},   {10, 256},  {11, 512},   {20, 512},   {21, 1024}, {30, 1024}, {31, 2048},
      {51, 2048}, {52, 2048}, {60, 32768}, {62, 32768}, {25, 1024}, {99, 2048}};
  for (auto [level, range] : ranges) EXPECT_EQ(level_vertical_mv_range(level), range) << level;
  SeqParamSet* d = sps(3);
  d->level_idc = 31;
  switch_active_sps(vid_, d);
  EXPECT_EQ(vid_->level_vertical_mv_range, 2048);
}

TEST_F(Activation, DepthParameterSets) {
  // Puts a valid set into the table under its id. The table holds the pointer from then on, and
  // the test does not free it.
  auto dps = [this](int id) {
    DepthParamSet* d = AllocDPS();
    d->is_valid = 1;
    d->dep_parameter_set_id = id;
    vid_->dps_table[id] = d;
    return d;
  };
  DepthParamSet* two = dps(2);
  // Stays on for all the steps below, so only the acquisition index and the id decide what
  // happens.
  slice_->depth_range_based_wp = 1;
  slice_->dep_parameter_set_id = 2;
  vid_->acquisition_idc = 1;  // camera values fixed in the SPS: nothing happens
  use_slice_depth_param_set(slice_);
  EXPECT_EQ(vid_->active_dps, nullptr);
  vid_->acquisition_idc = 0;
  use_slice_depth_param_set(slice_);
  EXPECT_EQ(vid_->active_dps, two);
  // Taking a set into use also prepares the disparity tables of the depth buffer set, which is set
  // 1.
  EXPECT_EQ(vid_->buffer_sets[1].disparity_tables_ready, 1);
  // An invalid set leaves the set in force.
  slice_->dep_parameter_set_id = 3;
  ::testing::internal::CaptureStdout();
  // No set was stored under id 3. The call only prints its message and goes on, as opposed to an
  // id beyond the table, which ends the run while the header is read.
  use_slice_depth_param_set(slice_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Trying to use an invalid (uninitialized) Depth Range Parameter Set with ID 3, expect "
            "the unexpected...\n");
  EXPECT_EQ(vid_->active_dps, two);
  // Id 0 deactivates it.
  slice_->dep_parameter_set_id = 0;
  // Cleared by hand, because the earlier activation left it at 1 and the check below could not
  // otherwise tell that the tables are prepared again on the return to no active set.
  vid_->buffer_sets[1].disparity_tables_ready = 0;
  use_slice_depth_param_set(slice_);
  EXPECT_EQ(vid_->active_dps, nullptr);
  EXPECT_EQ(vid_->buffer_sets[1].disparity_tables_ready, 1);
}

}  // namespace
