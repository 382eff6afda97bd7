/*
 * Allocates, releases and compares the sequence, picture and depth parameter-set records. Records
 * start zeroed, so is_valid is 0 and the comparisons return 0 until a caller fills the record and
 * marks it valid. Each release function also frees the heap data that its record owns. The SPS and
 * PPS comparisons check a governing flag, type or count first and look at the members that depend
 * on it only where they apply. Once that first check has passed, both records hold the same
 * governing value, so reading it from one of them is enough.
 */
#include "parsetcommon.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "3dv_acquisition.h"
#include "memalloc.h"

SeqParamSet* AllocSPS() {
  SeqParamSet* sps = (SeqParamSet*)calloc(1, sizeof(SeqParamSet));
  if (!sps) exit_out_of_memory("AllocSPS: SPS");
  return sps;
}

PicParamSet* AllocPPS() {
  PicParamSet* pps = (PicParamSet*)calloc(1, sizeof(PicParamSet));
  if (!pps) exit_out_of_memory("AllocPPS: PPS");
  pps->slice_group_id = nullptr;
  return pps;
}

DepthParamSet* AllocDPS() {
  DepthParamSet* dps = (DepthParamSet*)calloc(1, sizeof(DepthParamSet));
  if (!dps) exit_out_of_memory("AllocDPS: DPS");
  get_mem_acquisition_info(&dps->acquisition_info);
  // The defaults are written only if the acquisition info was actually created.
  if (dps->acquisition_info) init_acquisition_info(dps->acquisition_info);
  return dps;
}

void ReleaseSPS(SeqParamSet* sps) {
  assert(sps != NULL);
  free(sps);
}

void ReleasePPS(PicParamSet* pps) {
  assert(pps != NULL);
  // The map is owned by the record, so it must be a heap block of its own, not shared with another
  // PPS. It may be null, which free accepts. It goes first because the pointer is lost with the
  // record.
  free(pps->slice_group_id);
  free(pps);
}

void ReleaseDPS(DepthParamSet* dps) {
  assert(dps != NULL);
  // The acquisition info is reachable only through the record, so it has to be released before it.
  free_acquisition_info(dps->acquisition_info);
  free(dps);
}

int CompareSPS(const SeqParamSet* a, const SeqParamSet* b) {
  // A missing or invalid record never compares equal, not even to itself.
  if (!a || !b || !a->is_valid || !b->is_valid) return 0;
  bool equal = a->profile_idc == b->profile_idc &&
               a->constrained_set0_flag == b->constrained_set0_flag &&
               a->constrained_set1_flag == b->constrained_set1_flag &&
               a->constrained_set2_flag == b->constrained_set2_flag &&
               a->level_idc == b->level_idc && a->seq_parameter_set_id == b->seq_parameter_set_id &&
               a->log2_max_frame_num_minus4 == b->log2_max_frame_num_minus4 &&
               a->pic_order_cnt_type == b->pic_order_cnt_type;
  if (!equal) return 0;
  // Only the members that belong to the picture order count type in use are compared. Type 2 has
  // none, so for it the check goes straight on.
  if (a->pic_order_cnt_type == 0) {
    if (a->log2_max_pic_order_cnt_lsb_minus4 != b->log2_max_pic_order_cnt_lsb_minus4) return 0;
  } else if (a->pic_order_cnt_type == 1) {
    if (a->delta_pic_order_always_zero_flag != b->delta_pic_order_always_zero_flag ||
        a->offset_for_non_ref_pic != b->offset_for_non_ref_pic ||
        a->offset_for_top_to_bottom_field != b->offset_for_top_to_bottom_field ||
        a->num_ref_frames_in_pic_order_cnt_cycle != b->num_ref_frames_in_pic_order_cnt_cycle)
      return 0;
    unsigned cycle = a->num_ref_frames_in_pic_order_cnt_cycle;
    // The count is limited to the array size: a count of 300 compares 256 offsets rather than
    // reading past offset_for_ref_frame.
    if (cycle > (unsigned)MAX_REF_FRAMES_IN_POC_CYCLE) cycle = MAX_REF_FRAMES_IN_POC_CYCLE;
    for (unsigned i = 0; i < cycle; ++i)
      if (a->offset_for_ref_frame[i] != b->offset_for_ref_frame[i]) return 0;
  }
  equal = a->num_ref_frames == b->num_ref_frames &&
          a->gaps_in_frame_num_value_allowed_flag == b->gaps_in_frame_num_value_allowed_flag &&
          a->pic_width_in_mbs_minus1 == b->pic_width_in_mbs_minus1 &&
          a->pic_height_in_map_units_minus1 == b->pic_height_in_map_units_minus1 &&
          a->frame_mbs_only_flag == b->frame_mbs_only_flag;
  if (!equal) return 0;
  // The adaptive frame/field flag has meaning only when field coding is allowed, so a difference
  // is ignored when frame_mbs_only_flag is set.
  if (!a->frame_mbs_only_flag && a->mb_adaptive_frame_field_flag != b->mb_adaptive_frame_field_flag)
    return 0;
  if (a->direct_8x8_inference_flag != b->direct_8x8_inference_flag ||
      a->frame_cropping_flag != b->frame_cropping_flag)
    return 0;
  // Without cropping the offsets are not in use, and leftover values in them must not make two
  // sets differ.
  if (a->frame_cropping_flag &&
      (a->frame_cropping_rect_left_offset != b->frame_cropping_rect_left_offset ||
       a->frame_cropping_rect_right_offset != b->frame_cropping_rect_right_offset ||
       a->frame_cropping_rect_top_offset != b->frame_cropping_rect_top_offset ||
       a->frame_cropping_rect_bottom_offset != b->frame_cropping_rect_bottom_offset))
    return 0;
  return a->vui_parameters_present_flag == b->vui_parameters_present_flag;
}

namespace {

// Compares only the members that the map type uses. The caller must already have found the slice
// group counts equal and above one, since only a's count is read here.
bool same_slice_group_map(const PicParamSet* a, const PicParamSet* b) {
  if (a->slice_group_map_type != b->slice_group_map_type) return false;
  // Counts beyond the arrays are clamped; equal counts were checked before.
  const unsigned groups = a->num_slice_groups_minus1;
  switch (a->slice_group_map_type) {
    case 0:
      // Each group has a run length, and groups is the count minus one, hence the <=: a value of 2
      // compares entries 0, 1 and 2.
      for (unsigned i = 0; i <= groups && i < (unsigned)MAX_SLICE_GROUPS; ++i)
        if (a->run_length_minus1[i] != b->run_length_minus1[i]) return false;
      return true;
    case 2:
      // The last group is the background left over by the rectangles and has no corners of its
      // own, hence the <: a value of 2 compares entries 0 and 1.
      for (unsigned i = 0; i < groups && i < (unsigned)MAX_SLICE_GROUPS; ++i)
        if (a->top_left[i] != b->top_left[i] || a->bottom_right[i] != b->bottom_right[i])
          return false;
      return true;
    // These three map types share the same two parameters, the direction flag and the change rate.
    case 3:
    case 4:
    case 5:
      return a->slice_group_change_direction_flag == b->slice_group_change_direction_flag &&
             a->slice_group_change_rate_minus1 == b->slice_group_change_rate_minus1;
    case 6:
      // Equal sizes must be established first, because the memcmp below takes its length from a
      // and reads that many bytes from both maps.
      if (a->pic_size_in_map_units_minus1 != b->pic_size_in_map_units_minus1) return false;
      // If either map is null, the two are equal only when both are, which also keeps null away
      // from memcmp.
      if (!a->slice_group_id || !b->slice_group_id) return a->slice_group_id == b->slice_group_id;
      return memcmp(a->slice_group_id, b->slice_group_id,
                    (size_t)a->pic_size_in_map_units_minus1 + 1) == 0;
    // Type 1 spreads the groups by a fixed formula and carries no further parameters, so equal
    // types are enough.
    default: return true;
  }
}

}  // namespace

int ComparePPS(const PicParamSet* a, const PicParamSet* b) {
  if (!a || !b || !a->is_valid || !b->is_valid) return 0;
  if (a->pic_parameter_set_id != b->pic_parameter_set_id ||
      a->seq_parameter_set_id != b->seq_parameter_set_id ||
      a->entropy_coding_mode_flag != b->entropy_coding_mode_flag ||
      a->bottom_field_pic_order_in_frame_present_flag !=
          b->bottom_field_pic_order_in_frame_present_flag ||
      a->num_slice_groups_minus1 != b->num_slice_groups_minus1)
    return 0;
  // With a single slice group there is no map, so the map members are not looked at.
  if (a->num_slice_groups_minus1 > 0 && !same_slice_group_map(a, b)) return 0;
  if (a->num_ref_idx_l0_active_minus1 != b->num_ref_idx_l0_active_minus1 ||
      a->num_ref_idx_l1_active_minus1 != b->num_ref_idx_l1_active_minus1 ||
      a->weighted_pred_flag != b->weighted_pred_flag ||
      a->weighted_bipred_idc != b->weighted_bipred_idc ||
      a->pic_init_qp_minus26 != b->pic_init_qp_minus26 ||
      a->pic_init_qs_minus26 != b->pic_init_qs_minus26 ||
      a->chroma_qp_index_offset != b->chroma_qp_index_offset ||
      a->deblocking_filter_control_present_flag != b->deblocking_filter_control_present_flag ||
      a->constrained_intra_pred_flag != b->constrained_intra_pred_flag ||
      a->redundant_pic_cnt_present_flag != b->redundant_pic_cnt_present_flag ||
      a->transform_8x8_mode_flag != b->transform_8x8_mode_flag ||
      a->pic_scaling_matrix_present_flag != b->pic_scaling_matrix_present_flag)
    return 0;
  if (a->pic_scaling_matrix_present_flag) {
    // All twelve lists: a 4:4:4 set has six 8x8 lists. Unused lists are zero
    // on both sides. A list marked for the default matrix differs from an
    // explicit one with the same stored values.
    for (int i = 0; i < MAX_SCALING_LISTS; ++i) {
      if (a->pic_scaling_list_present_flag[i] != b->pic_scaling_list_present_flag[i]) return 0;
      // A list absent on both sides is skipped, and whatever its arrays hold does not count.
      if (!a->pic_scaling_list_present_flag[i]) continue;
      // Indices 0 to 5 are the 4x4 lists; 6 to 11 are the 8x8 lists, stored from 0, so list 7 is
      // scaling_list_8x8[1]. A nonzero memcmp means a difference. The stored values are compared
      // even when both sides are marked for the default matrix.
      if (i < 6) {
        if (a->use_default_4x4_flag[i] != b->use_default_4x4_flag[i] ||
            memcmp(a->scaling_list_4x4[i], b->scaling_list_4x4[i], sizeof(a->scaling_list_4x4[i])))
          return 0;
      } else {
        if (a->use_default_8x8_flag[i - 6] != b->use_default_8x8_flag[i - 6] ||
            memcmp(a->scaling_list_8x8[i - 6], b->scaling_list_8x8[i - 6],
                   sizeof(a->scaling_list_8x8[i - 6])))
          return 0;
      }
    }
  }
  return a->second_chroma_qp_index_offset == b->second_chroma_qp_index_offset;
}

int CompareDPS(const DepthParamSet* a, const DepthParamSet* b) {
  if (!a || !b || !a->is_valid || !b->is_valid) return 0;
  // The last test compares pointers, not the contents behind them, so two sets that each own their
  // acquisition info differ even if the values in it match.
  return a->dep_parameter_set_id == b->dep_parameter_set_id &&
         a->num_views_minus1 == b->num_views_minus1 && a->acquisition_info == b->acquisition_info;
}
