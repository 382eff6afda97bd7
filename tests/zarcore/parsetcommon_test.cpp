/*
 * Checks how parameter set records are allocated, released and compared. The comparison tests
 * start from two equal, valid records, change one thing and state whether the pair still counts as
 * equal. Equality here is selective: some members are left out altogether, and others count only
 * when a flag, type or count elsewhere in the record brings them into use. A result of 1 therefore
 * does not mean that two records are identical.
 */
#include "parsetcommon.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace {

// Looks at the raw bytes, padding included, so it holds only for memory cleared as a whole and not
// for a record whose members were merely set to zero one by one.
template <class T>
bool all_zero(const T& record) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&record);
  for (size_t i = 0; i < sizeof(T); ++i)
    if (p[i]) return false;
  return true;
}

TEST(ParameterSetRecords, AllocatedZeroedAndReleased) {
  SeqParamSet* sps = AllocSPS();
  EXPECT_TRUE(all_zero(*sps));
  ReleaseSPS(sps);
  PicParamSet* pps = AllocPPS();
  EXPECT_TRUE(all_zero(*pps));
  EXPECT_EQ(pps->slice_group_id, nullptr);
  ReleasePPS(pps);  // no slice-group map: nothing more to free
  pps = AllocPPS();
  // ReleasePPS frees this map, so it must come from the C heap and must not be freed again by the
  // test.
  pps->slice_group_id = (byte*)calloc(99, 1);
  ReleasePPS(pps);  // frees the map too
  DepthParamSet* dps = AllocDPS();
  // This record cannot pass the all-zero check, since it comes with its own acquisition record,
  // which ReleaseDPS has to be given along with it.
  EXPECT_EQ(dps->is_valid, 0);
  EXPECT_NE(dps->acquisition_info, nullptr);
  ReleaseDPS(dps);
}

// A valid SPS with POC type 1, frame cropping and field coding.
std::unique_ptr<SeqParamSet> base_sps() {
  // make_unique value-initialises the record, which zeroes a plain struct, so members not set
  // below start equal in both copies.
  auto s = std::make_unique<SeqParamSet>();
  s->is_valid = 1;
  s->profile_idc = 100;
  s->level_idc = 40;
  s->seq_parameter_set_id = 1;
  s->chroma_format_idc = 1;
  s->log2_max_frame_num_minus4 = 2;
  s->pic_order_cnt_type = 1;
  s->offset_for_non_ref_pic = -2;
  // Three offsets are in use, indices 0 to 2. A change at index 2 must therefore be noticed and
  // one at index 3 ignored.
  s->num_ref_frames_in_pic_order_cnt_cycle = 3;
  s->offset_for_ref_frame[0] = 2;
  s->offset_for_ref_frame[1] = 4;
  s->offset_for_ref_frame[2] = 6;
  s->num_ref_frames = 4;
  s->pic_width_in_mbs_minus1 = 10;
  s->pic_height_in_map_units_minus1 = 8;
  // Field coding is allowed and cropping is on, which brings the MBAFF flag and the crop offsets
  // into the comparison; the next test turns both off.
  s->frame_mbs_only_flag = 0;
  s->frame_cropping_flag = 1;
  s->frame_cropping_rect_bottom_offset = 4;
  s->vui_parameters_present_flag = 1;
  return s;
}

TEST(CompareSPS, WatchesTheActivationMembersOnly) {
  // Each entry changes one member of the second record. An `equal` of 1 marks a member the
  // comparison ignores, such as chroma format or bit depth, so callers cannot rely on it to notice
  // those changes.
  struct {
    const char* name;
    std::function<void(SeqParamSet*)> change;
    int equal;
  } cases[] = {
      {"identical", [](SeqParamSet*) {}, 1},
      {"constrained_set3_flag", [](SeqParamSet* s) { s->constrained_set3_flag = 1; }, 1},
      {"chroma format", [](SeqParamSet* s) { s->chroma_format_idc = 3; }, 1},
      {"bit depth", [](SeqParamSet* s) { s->bit_depth_luma_minus8 = 2; }, 1},
      {"VUI contents", [](SeqParamSet* s) { s->vui_seq_parameters.num_reorder_frames = 3; }, 1},
      {"offset beyond the cycle", [](SeqParamSet* s) { s->offset_for_ref_frame[3] = 9; }, 1},
      {"POC lsb size unused by type 1",
       [](SeqParamSet* s) { s->log2_max_pic_order_cnt_lsb_minus4 = 5; }, 1},
      {"profile", [](SeqParamSet* s) { s->profile_idc = 77; }, 0},
      {"constrained_set1_flag", [](SeqParamSet* s) { s->constrained_set1_flag = 1; }, 0},
      {"level", [](SeqParamSet* s) { s->level_idc = 41; }, 0},
      {"id", [](SeqParamSet* s) { s->seq_parameter_set_id = 2; }, 0},
      {"frame num size", [](SeqParamSet* s) { s->log2_max_frame_num_minus4 = 3; }, 0},
      {"POC type", [](SeqParamSet* s) { s->pic_order_cnt_type = 2; }, 0},
      {"offset in the cycle", [](SeqParamSet* s) { s->offset_for_ref_frame[2] = 7; }, 0},
      {"cycle length", [](SeqParamSet* s) { s->num_ref_frames_in_pic_order_cnt_cycle = 2; }, 0},
      {"non-ref offset", [](SeqParamSet* s) { s->offset_for_non_ref_pic = 0; }, 0},
      {"reference frames", [](SeqParamSet* s) { s->num_ref_frames = 5; }, 0},
      {"width", [](SeqParamSet* s) { s->pic_width_in_mbs_minus1 = 11; }, 0},
      {"MBAFF with fields", [](SeqParamSet* s) { s->mb_adaptive_frame_field_flag = 1; }, 0},
      {"direct inference", [](SeqParamSet* s) { s->direct_8x8_inference_flag = 1; }, 0},
      {"crop offset", [](SeqParamSet* s) { s->frame_cropping_rect_bottom_offset = 2; }, 0},
      {"VUI flag", [](SeqParamSet* s) { s->vui_parameters_present_flag = 0; }, 0},
      {"not valid", [](SeqParamSet* s) { s->is_valid = 0; }, 0},
  };
  for (const auto& c : cases) {
    // Both records are built anew for each case, so one change never carries over into the next.
    auto a = base_sps(), b = base_sps();
    c.change(b.get());
    EXPECT_EQ(CompareSPS(a.get(), b.get()), c.equal) << c.name;
    // The comparison has to be symmetric; swapping the arguments catches a check that looks at
    // only one record's flag or count.
    EXPECT_EQ(CompareSPS(b.get(), a.get()), c.equal) << c.name;
  }
}

TEST(CompareSPS, MembersBehindUnsetFlagsAreIgnored) {
  auto a = base_sps(), b = base_sps();
  // With type 0 on both sides the roles are reversed: the cycle offsets no longer count, but the
  // size of the POC lsb does.
  a->pic_order_cnt_type = b->pic_order_cnt_type = 0;
  b->offset_for_ref_frame[0] = 99;  // POC type 0 has no cycle
  EXPECT_EQ(CompareSPS(a.get(), b.get()), 1);
  b->log2_max_pic_order_cnt_lsb_minus4 = 3;
  EXPECT_EQ(CompareSPS(a.get(), b.get()), 0);
  a = base_sps(), b = base_sps();
  a->frame_mbs_only_flag = b->frame_mbs_only_flag = 1;
  a->frame_cropping_flag = b->frame_cropping_flag = 0;
  // The MBAFF flag is ignored once only frames are allowed, and the crop offset once cropping is
  // off, so two differing members still compare equal.
  b->mb_adaptive_frame_field_flag = 1;
  b->frame_cropping_rect_left_offset = 8;
  EXPECT_EQ(CompareSPS(a.get(), b.get()), 1);
  // A cycle count beyond the table compares only the table.
  a = base_sps(), b = base_sps();
  a->num_ref_frames_in_pic_order_cnt_cycle = b->num_ref_frames_in_pic_order_cnt_cycle = 1000;
  EXPECT_EQ(CompareSPS(a.get(), b.get()), 1);
}

// Fills the members of several map types at once, whatever `map_type` is, so a case can change one
// that its type does not use. The explicit map stays null and has to be supplied for type 6.
std::unique_ptr<PicParamSet> base_pps(unsigned map_type) {
  auto p = std::make_unique<PicParamSet>();
  p->is_valid = 1;
  p->pic_parameter_set_id = 2;
  p->seq_parameter_set_id = 1;
  // Stands for three slice groups, so run lengths 0 to 2 count, but only rectangles 0 and 1: the
  // last group has none of its own.
  p->num_slice_groups_minus1 = 2;
  p->slice_group_map_type = map_type;
  for (int i = 0; i < 3; ++i) {
    p->run_length_minus1[i] = (unsigned)(10 + i);
    p->top_left[i] = (unsigned)i;
    p->bottom_right[i] = (unsigned)(20 + i);
  }
  p->slice_group_change_rate_minus1 = 4;
  // Stands for six map units, the size of the `ids` array in SliceGroupMap.
  p->pic_size_in_map_units_minus1 = 5;
  p->num_ref_idx_l0_active_minus1 = 3;
  p->chroma_qp_index_offset = p->cb_qp_offset = -2;
  p->second_chroma_qp_index_offset = 1;
  p->transform_8x8_mode_flag = 1;
  p->pic_scaling_matrix_present_flag = 1;
  p->pic_scaling_list_present_flag[0] = 1;
  // The present flags list six 4x4 matrices first and then the 8x8 ones, so flag 10 belongs to
  // scaling_list_8x8[10 - 6], the list whose last value is set below.
  p->pic_scaling_list_present_flag[10] = 1;  // a 4:4:4 chroma 8x8 list
  p->scaling_list_4x4[0][5] = 20;
  p->scaling_list_8x8[4][63] = 30;
  return p;
}

// Wrapping the array in a struct makes `mb = ma` copy the ids, so the two maps have equal contents
// at different addresses.
struct SliceGroupMap {
  byte ids[6];
};

TEST(ComparePPS, FollowsTheSliceGroupMapTypeAndTheScalingLists) {
  // The map type decides which members count: run lengths for 0, rectangles for 2, change
  // direction and rate for 4 and 5. Scaling list values count only when their present flag is set,
  // so a change in list 0 is noticed and one in list 1 is not.
  struct {
    const char* name;
    unsigned map_type;
    std::function<void(PicParamSet*)> change;
    int equal;
  } cases[] = {
      {"identical", 0, [](PicParamSet*) {}, 1},
      {"run length", 0, [](PicParamSet* p) { p->run_length_minus1[2] = 0; }, 0},
      {"run length of no group", 0, [](PicParamSet* p) { p->run_length_minus1[3] = 7; }, 1},
      {"top left", 2, [](PicParamSet* p) { p->top_left[1] = 9; }, 0},
      {"last group has no rectangle", 2, [](PicParamSet* p) { p->bottom_right[2] = 0; }, 1},
      {"rectangles unused by type 0", 0, [](PicParamSet* p) { p->top_left[0] = 9; }, 1},
      {"change rate", 4, [](PicParamSet* p) { p->slice_group_change_rate_minus1 = 1; }, 0},
      {"change direction", 5, [](PicParamSet* p) { p->slice_group_change_direction_flag = 1; }, 0},
      {"map type", 0, [](PicParamSet* p) { p->slice_group_map_type = 1; }, 0},
      {"group count", 0, [](PicParamSet* p) { p->num_slice_groups_minus1 = 1; }, 0},
      {"ids", 1, [](PicParamSet* p) { p->pic_parameter_set_id = 3; }, 0},
      {"entropy mode", 1, [](PicParamSet* p) { p->entropy_coding_mode_flag = 1; }, 0},
      {"bottom field POC flag", 1,
       [](PicParamSet* p) { p->bottom_field_pic_order_in_frame_present_flag = 1; }, 0},
      {"reference count", 1, [](PicParamSet* p) { p->num_ref_idx_l0_active_minus1 = 0; }, 0},
      {"weighted bipred", 1, [](PicParamSet* p) { p->weighted_bipred_idc = 2; }, 0},
      {"init QP", 1, [](PicParamSet* p) { p->pic_init_qp_minus26 = 1; }, 0},
      {"chroma offset", 1, [](PicParamSet* p) { p->chroma_qp_index_offset = 0; }, 0},
      {"second chroma offset", 1, [](PicParamSet* p) { p->second_chroma_qp_index_offset = 0; }, 0},
      {"encoder cr offset", 1, [](PicParamSet* p) { p->cr_qp_offset = 5; }, 1},
      {"deblocking control", 1,
       [](PicParamSet* p) { p->deblocking_filter_control_present_flag = 1; }, 0},
      {"redundant pictures", 1, [](PicParamSet* p) { p->redundant_pic_cnt_present_flag = 1; }, 0},
      {"8x8 transform", 1, [](PicParamSet* p) { p->transform_8x8_mode_flag = 0; }, 0},
      {"4x4 list value", 1, [](PicParamSet* p) { p->scaling_list_4x4[0][5] = 21; }, 0},
      {"value of a list not present", 1, [](PicParamSet* p) { p->scaling_list_4x4[1][0] = 21; }, 1},
      {"4:4:4 8x8 list value", 1, [](PicParamSet* p) { p->scaling_list_8x8[4][63] = 31; }, 0},
      {"list present flag", 1, [](PicParamSet* p) { p->pic_scaling_list_present_flag[7] = 1; }, 0},
      {"default matrix flag", 1, [](PicParamSet* p) { p->use_default_4x4_flag[0] = 1; }, 0},
      {"not valid", 1, [](PicParamSet* p) { p->is_valid = 0; }, 0},
  };
  for (const auto& c : cases) {
    auto a = base_pps(c.map_type), b = base_pps(c.map_type);
    c.change(b.get());
    EXPECT_EQ(ComparePPS(a.get(), b.get()), c.equal) << c.name;
    EXPECT_EQ(ComparePPS(b.get(), a.get()), c.equal) << c.name;
  }
}

TEST(ComparePPS, ExplicitMapsCompareEveryMapUnit) {
  SliceGroupMap ma = {{0, 1, 2, 0, 1, 2}}, mb = ma;
  auto a = base_pps(6), b = base_pps(6);
  // The records only borrow these stack arrays. Their unique_ptr deletes the record alone;
  // ReleasePPS would try to free the array.
  a->slice_group_id = ma.ids;
  b->slice_group_id = mb.ids;
  EXPECT_EQ(ComparePPS(a.get(), b.get()), 1);
  // Changes the last of the six units, which a loop stopping one short would miss.
  mb.ids[5] = 1;
  EXPECT_EQ(ComparePPS(a.get(), b.get()), 0);
  mb.ids[5] = 2;
  // Differing sizes are enough for a mismatch, although the first five ids still agree.
  b->pic_size_in_map_units_minus1 = 4;
  EXPECT_EQ(ComparePPS(a.get(), b.get()), 0);
  b->pic_size_in_map_units_minus1 = 5;
  b->slice_group_id = nullptr;
  EXPECT_EQ(ComparePPS(a.get(), b.get()), 0);
  // Without slice groups the map members are not looked at.
  a->num_slice_groups_minus1 = b->num_slice_groups_minus1 = 0;
  EXPECT_EQ(ComparePPS(a.get(), b.get()), 1);
}

TEST(CompareDPS, EqualContentsInSeparateRecordsDiffer) {
  DepthParamSet* a = AllocDPS();
  DepthParamSet* b = AllocDPS();
  a->is_valid = b->is_valid = 1;
  a->dep_parameter_set_id = b->dep_parameter_set_id = 3;
  a->num_views_minus1 = b->num_views_minus1 = 1;
  // The acquisition records are compared by address and not by content, so two separately
  // allocated sets never match.
  EXPECT_EQ(CompareDPS(a, b), 0);  // separate acquisition records
  // A shallow copy points to the same acquisition record as `a`, which is what makes the two
  // equal. It does not own that record, so only `a` and `b` are released at the end.
  DepthParamSet shared = *a;
  EXPECT_EQ(CompareDPS(a, &shared), 1);
  shared.num_views_minus1 = 2;
  EXPECT_EQ(CompareDPS(a, &shared), 0);
  // Each member is put back before the next is changed, so every mismatch has a single cause.
  shared.num_views_minus1 = 1;
  shared.dep_parameter_set_id = 4;
  EXPECT_EQ(CompareDPS(a, &shared), 0);
  shared.dep_parameter_set_id = 3;
  shared.is_valid = 0;
  EXPECT_EQ(CompareDPS(a, &shared), 0);
  ReleaseDPS(a);
  ReleaseDPS(b);
}

}  // namespace
