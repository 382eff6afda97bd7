// The slice header writer.
#include "header.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "fatal.h"
#include "global.h"
#include "parset.h"
#include "view_config.h"
#include "vlc.h"
#include "exit_codes.h"

namespace {

// Turns the state of one slice into the H.264 slice header syntax, with the multiview and 3D-video
// additions, and returns the number of bits written. write_slice_header picks the full or the
// predicted form, then appends the 3D-video tail and, for partitioned slices, the slice id of
// partition A. Both forms share the helpers for reference counts, list modification, weight table
// and reference marking. The calls append to one bitstream, so their order is the syntax order.
// Some results also stay in VideoParams, such as pic_order_cnt_lsb and the ready marks for header
// prediction.
constexpr int MAX_ACTIVE_REFS = 32;
// Longest marking list accepted, its closing 0 included. It turns a list that loops back on itself
// into a fatal error instead of endless writing.
constexpr int MAX_MARKING_COMMANDS = 1024;

bool is_intra_type(int slice_type) { return slice_type == I_SLICE || slice_type == SI_SLICE; }
bool is_p_type(int slice_type) { return slice_type == P_SLICE || slice_type == SP_SLICE; }

// Falls back to view 0 when the settings are null or the id is unknown, so callers need no check
// for a negative index. The upper end is not limited here; callers compare with MAX_NUM_VIEWS
// themselves.
int view_index_of(const InputParams* p_Inp, int view_id) {
  const int v = p_Inp ? lookup_view_index(p_Inp, view_id) : -1;
  return v < 0 ? 0 : v;
}

// The count the header gives for a list: never below 1 (a P or B slice
// without references still names one) and at most 32.
int active_count(const Slice* s, int list) {
  // The override syntax and the weight table both take their count from here, which keeps the
  // number of weight entries equal to the number of references announced. A stored 0 becomes 1, a
  // stored 40 becomes 32.
  return std::clamp<int>(s->num_ref_idx_active[list], 1, MAX_ACTIVE_REFS);
}

// Separately coded colour planes are each coded like a monochrome picture, hence 0 whatever
// chroma_format_idc says. A result of 0 drops the chroma part of the weight table.
int chroma_array_type(const SeqParamSet* sps) {
  return sps->separate_colour_plane_flag ? 0 : sps->chroma_format_idc;
}

// P and SP slices follow the flag of the active parameter set, B slices the value held in the
// slice, where just 1 sends a table.
bool weight_table_present(const Slice* s) {
  return (is_p_type(s->slice_type) && s->active_pps->weighted_pred_flag) ||
         (s->slice_type == B_SLICE && s->weighted_prediction_flag == 1);
}

// pic_order_cnt_lsb of the picture; stored in VideoParams.
void compute_poc_lsb(Slice* s) {
  VideoParams* p_Vid = s->p_Vid;
  const SeqParamSet* sps = s->active_sps;
  // Structure 2 is the bottom field; a frame and a top field both use the top count.
  const int poc = (s->structure == 2) ? p_Vid->bottompoc : p_Vid->toppoc;
  const int m = 1 << (sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
  // The % operator keeps the sign of a negative count, so m is added and the remainder taken
  // again. With m = 16, a count of -2 gives -2, then 14, and stays 14; a count of 18 gives 2, then
  // 18, then 2.
  p_Vid->pic_order_cnt_lsb = ((poc % m) + m) % m;
}

// Sends the reference counts of the slice when they differ from the defaults of the active
// parameter set. Both places store count minus one: a default of 3 stands for 4 references, so a
// slice with 4 writes the flag as 0, and one with 2 writes the flag as 1 and then the value 1.
int write_num_ref_idx_override(Slice* s, Bitstream* bs) {
  const PicParamSet* pps = s->active_pps;
  const bool b = s->slice_type == B_SLICE;
  const int n0 = active_count(s, 0), n1 = active_count(s, 1);
  // List 1 is compared for B slices alone, since its count in a P slice has no meaning and must
  // not force an override.
  const int override_flag = n0 != pps->num_ref_idx_l0_active_minus1 + 1 ||
                            (b && n1 != pps->num_ref_idx_l1_active_minus1 + 1);
  int bits = write_flag_element("SH: num_ref_idx_active_override_flag", override_flag, bs);
  if (override_flag) {
    // Once the flag is set, the syntax expects the list 0 count even if just list 1 differs.
    bits += write_ue_element("SH: num_ref_idx_l0_active_minus1", n0 - 1, bs);
    if (b) bits += write_ue_element("SH: num_ref_idx_l1_active_minus1", n1 - 1, bs);
  }
  return bits;
}

// The modification commands of one list as parallel arrays, with the element names to write them
// under. The pointers are borrowed from the slice. Entry j of idc decides which of the other two
// arrays holds the operand of command j.
struct TemporalCommands {
  const int* idc;
  const int* abs_diff;
  const int* long_term;
  const char* idc_name;
  const char* abs_name;
  const char* long_term_name;
};

TemporalCommands temporal_commands(const Slice* s, int list) {
  if (list == 0)
    return {s->remapping_of_pic_nums_idc_l0,  s->abs_diff_pic_num_minus1_l0,
            s->long_term_pic_idx_l0,          "SH: reordering_of_pic_nums_idc",
            "SH: abs_diff_pic_num_minus1_l0", "SH: long_term_pic_idx_l0"};
  return {s->remapping_of_pic_nums_idc_l1,  s->abs_diff_pic_num_minus1_l1,
          s->long_term_pic_idx_l1,          "SH: remapping_of_pic_num_idc",
          "SH: abs_diff_pic_num_minus1_l1", "SH: long_term_pic_idx_l1"};
}

// The temporal commands of a list up to (not including) the closing 3.
int write_temporal_group(const Slice* s, int list, Bitstream* bs) {
  const TemporalCommands c = temporal_commands(s, list);
  // Without a command array the group is empty; the caller still writes the closing 3.
  if (!c.idc) return 0;
  int bits = 0;
  for (int j = 0; j < s->reorder_buffer_entries; ++j) {
    const int idc = c.idc[j];
    // A stored 3 ends the group and is left to the caller, because a multiview header may put more
    // groups before the closing command. Other values outside 0 to 2 end it as well.
    if (idc < 0 || idc > 2) break;
    bits += write_ue_element(c.idc_name, idc, bs);
    // Command 2 names a long-term picture by its index; 0 and 1 carry a distance in picture
    // numbers, less one.
    if (idc == 2)
      bits += write_ue_element(c.long_term_name, c.long_term[j], bs);
    else
      bits += write_ue_element(c.abs_name, c.abs_diff[j], bs);
  }
  return bits;
}

// Writes the inter-view or the view-synthesis commands of one list, each with one operand from the
// same position in values. The group ends before the stored 3, or after MAX_VIEW_REORDER_COMMANDS
// entries if there is none.
int write_view_group(const int* idc, const int* values, const char* value_name, Bitstream* bs) {
  if (!idc || !values) return 0;
  int bits = 0;
  for (int j = 0; j < MAX_VIEW_REORDER_COMMANDS && idc[j] != 3; ++j) {
    bits += write_ue_element("SH: reordering_of_pic_nums_idc", idc[j], bs);
    bits += write_ue_element(value_name, values[j], bs);
  }
  return bits;
}

// Writes the header that borrows nothing from another one. The conditions mirror what the
// parameter sets tell a decoder to expect, so a field written under a different condition would
// shift the meaning of everything after it.
int write_full_header(Slice* s, Bitstream* bs) {
  VideoParams* p_Vid = s->p_Vid;
  const SeqParamSet* sps = s->active_sps;
  const PicParamSet* pps = s->active_pps;
  const int type = s->slice_type;
  int bits = 0;

  // First macroblock, slice type, parameter set, colour plane and frame number.
  const int first_mb = s->mb_aff_frame_flag ? s->start_mb_nr >> 1 : s->start_mb_nr;
  // In MBAFF frames the address counts macroblock pairs: a slice that starts at macroblock 48
  // writes 24.
  bits += write_ue_element("SH: first_mb_in_slice", first_mb, bs);
  bits += write_ue_element("SH: slice_type", slice_type_code(s), bs);
  bits += write_ue_element("SH: pic_parameter_set_id", pps->pic_parameter_set_id, bs);
  if (sps->separate_colour_plane_flag)
    bits += write_bits_element(2, "SH: colour_plane_id", s->colour_plane_id, bs);
  // The field width comes from the sequence parameter set. With log2_max_frame_num_minus4 = 0 the
  // decoder reads 4 bits, so the value has to lie in 0 to 15.
  bits += write_bits_element(sps->log2_max_frame_num_minus4 + 4, "SH: frame_num", s->frame_num, bs);
  const int field_pic_flag = s->structure != 0;
  if (!sps->frame_mbs_only_flag) {
    // Relies on code_frame_picture clearing fld_flag and code_field_pictures setting it before
    // their slices are coded.
    assert(field_pic_flag == p_Vid->fld_flag && "field_pic_flag == p_Vid->fld_flag");
    bits += write_flag_element("SH: field_pic_flag", field_pic_flag, bs);
    if (field_pic_flag) bits += write_flag_element("SH: bottom_field_flag", s->structure == 2, bs);
  }

  // IDR picture id and the picture order count fields.
  if (s->idr_flag) bits += write_ue_element("SH: idr_pic_id", p_Vid->frame_counter % 2, bs);
  // The bottom field difference belongs to frames; a field sends its own count.
  const int bottom_present = pps->bottom_field_pic_order_in_frame_present_flag && !field_pic_flag;
  if (sps->pic_order_cnt_type == 0) {
    compute_poc_lsb(s);
    bits += write_bits_element(sps->log2_max_pic_order_cnt_lsb_minus4 + 4, "SH: pic_order_cnt_lsb",
                               p_Vid->pic_order_cnt_lsb, bs);
    if (bottom_present)
      bits +=
          write_se_element("SH: delta_pic_order_cnt_bottom", p_Vid->delta_pic_order_cnt_bottom, bs);
  } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    // Type 1 derives the count from frame_num and sends just corrections to it; type 2 sends
    // nothing at all.
    bits += write_se_element("SH: delta_pic_order_cnt[0]", p_Vid->delta_pic_order_cnt[0], bs);
    if (bottom_present)
      bits += write_se_element("SH: delta_pic_order_cnt[1]", p_Vid->delta_pic_order_cnt[1], bs);
  }
  if (pps->redundant_pic_cnt_present_flag)
    bits += write_ue_element("SH: redundant_pic_cnt", p_Vid->redundant_coding ? 1 : 0, bs);

  // Direct mode, reference counts, list modification and weight table.
  if (type == B_SLICE)
    bits +=
        write_flag_element("SH: direct_spatial_mv_pred_flag", s->direct_spatial_mv_pred_flag, bs);
  if (!is_intra_type(type)) bits += write_num_ref_idx_override(s, bs);
  bits += s->p_Inp->NumOfViews > 1 ? write_ref_pic_list_3dv_reordering(s, bs)
                                   : write_ref_pic_list_reordering(s, bs);
  if (weight_table_present(s)) bits += write_pred_weight_table(s, bs);
  if (s->nal_reference_idc) {
    p_Vid->adaptive_ref_pic_buffering_flag = p_Vid->marking_commands != nullptr;
    bits += write_dec_ref_pic_marking(bs, p_Vid->marking_commands, s->idr_flag,
                                      p_Vid->no_output_of_prior_pics_flag,
                                      p_Vid->long_term_reference_flag);
  }

  // Marking, CABAC initialisation, QP and the SP/SI and deblocking fields.
  if (s->symbol_mode == 1 && !is_intra_type(type))
    bits += write_ue_element("SH: cabac_init_idc", s->cabac_init_idc, bs);
  // The parameter set stores its initial QP less 26. With pic_init_qp_minus26 = 2 the base is 28,
  // and a slice QP of 30 writes 2.
  bits += write_se_element("SH: slice_qp_delta", s->qp - (pps->pic_init_qp_minus26 + 26), bs);
  if (type == SP_SLICE)
    bits += write_flag_element("SH: sp_for_switch_flag", s->sp_for_switch_flag, bs);
  if (type == SP_SLICE || type == SI_SLICE)
    bits +=
        write_se_element("SH: slice_qs_delta", p_Vid->qpsp - (pps->pic_init_qs_minus26 + 26), bs);
  if (pps->deblocking_filter_control_present_flag) {
    bits +=
        write_ue_element("SH: disable_deblocking_filter_idc", s->disable_deblocking_filter_idc, bs);
    // Value 1 turns the filter off for the slice, so the syntax leaves the offsets out. Otherwise
    // they go out halved: 6 is written as 3.
    if (s->disable_deblocking_filter_idc != 1) {
      bits += write_se_element("SH: slice_alpha_c0_offset_div2", s->slice_alpha_c0_offset / 2, bs);
      bits += write_se_element("SH: slice_beta_offset_div2    ", s->slice_beta_offset / 2, bs);
    }
  }
  if (pps->num_slice_groups_minus1 > 0 && pps->slice_group_map_type >= 3 &&
      pps->slice_group_map_type <= 5) {
    const double map_units = (double)(sps->pic_width_in_mbs_minus1 + 1) *
                             (double)(sps->pic_height_in_map_units_minus1 + 1);
    // The width is the rounded-up logarithm of units / rate + 1 with an exact division, hence the
    // doubles. For 99 map units and a rate of 10, the argument is 10.9, its logarithm about 3.45,
    // and the field takes 4 bits. A decoder computes the same width for itself.
    const int n =
        (int)std::ceil(std::log2(map_units / (pps->slice_group_change_rate_minus1 + 1) + 1));
    bits +=
        write_bits_element(n, "SH: slice_group_change_cycle", p_Vid->slice_group_change_cycle, bs);
  }
  return bits;
}

// Writes the shorter form, in which a two-bit source field stands for a group of syntax elements:
// 0 means that the group follows in this header, another value leaves it out. Frame number, field
// flags and the direct mode flag are not sent in this form.
int write_predicted_header(Slice* s, Bitstream* bs) {
  VideoParams* p_Vid = s->p_Vid;
  const SeqParamSet* sps = s->active_sps;
  const PicParamSet* pps = s->active_pps;
  const int type = s->slice_type;
  assert(s->pre_slice_header_src != 0 && "currSlice->pre_slice_header_src!=0");
  int bits = write_ue_element("SH: first_mb_in_slice", s->start_mb_nr, bs);
  bits += write_ue_element("SH: slice_type", slice_type_code(s), bs);
  bits += write_ue_element("SH: pic_parameter_set_id", pps->pic_parameter_set_id, bs);
  bits += write_bits_element(2, "SH: pre_slice_header_src", s->pre_slice_header_src, bs);
  // The count is not written here, but VideoParams still receives it, as it does with a full
  // header.
  if (sps->pic_order_cnt_type == 0) compute_poc_lsb(s);
  if (!is_intra_type(type)) {
    bits += write_bits_element(2, "SH: pre_ref_lists_src", s->pre_ref_lists_src, bs);
    // Reference counts and list modification share one source field, so they are sent together or
    // not at all.
    if (s->pre_ref_lists_src == 0) {
      bits += write_num_ref_idx_override(s, bs);
      bits += s->p_Inp->NumOfViews > 1 ? write_ref_pic_list_3dv_reordering(s, bs)
                                       : write_ref_pic_list_reordering(s, bs);
    }
  }
  if (weight_table_present(s)) {
    bits +=
        write_bits_element(2, "SH: pre_pred_weight_table_src", s->pre_pred_weight_table_src, bs);
    if (s->pre_pred_weight_table_src == 0) bits += write_pred_weight_table(s, bs);
  }
  if (s->nal_reference_idc) {
    bits += write_bits_element(2, "SH: pre_dec_ref_pic_marking_src", s->pre_dec_ref_pic_marking_src,
                               bs);
    // Set whether or not the commands themselves are written below.
    p_Vid->adaptive_ref_pic_buffering_flag = p_Vid->marking_commands != nullptr;
    if (s->pre_dec_ref_pic_marking_src == 0)
      bits += write_dec_ref_pic_marking(bs, p_Vid->marking_commands, s->idr_flag,
                                        p_Vid->no_output_of_prior_pics_flag,
                                        p_Vid->long_term_reference_flag);
  }
  bits += write_se_element("SH: slice_qp_delta", s->qp - (pps->pic_init_qp_minus26 + 26), bs);
  return bits;
}

int write_3dv_tail(Slice* s, Bitstream* bs) {
  VideoParams* p_Vid = s->p_Vid;
  InputParams* p_Inp = s->p_Inp;
  const int v = view_index_of(p_Inp, s->view_id);
  int bits = 0;
  if (p_Inp->SliceHeaderPred && v < MAX_NUM_VIEWS)
    p_Vid->pred_slice_header_ready[v][s->is_depth ? 1 : 0] = 1;
  if (depth_based_mvp_flag_signalled(s))
    bits += write_flag_element("SH: depth_based_mvp_flag", s->depth_based_mvp_flag, bs);
  if (depth_range_based_wp_signalled(s))
    bits += write_flag_element("SH: depth_range_based_wp", s->depth_range_based_wp, bs);
  // A depth slice reads the acquisition settings of its own component, a texture slice those of
  // its partner, if there is one.
  const InputParams* depth_inp = s->is_depth ? p_Inp : p_Vid->partner_inp;
  // A tool counts as used when its flag was both written above and set. A set flag that was not
  // signalled must not bring in a parameter set id the decoder does not expect.
  const int mvp = depth_based_mvp_flag_signalled(s) && s->depth_based_mvp_flag;
  const int range_wp = depth_range_based_wp_signalled(s) && s->depth_range_based_wp;
  if (depth_inp && depth_inp->AcquisitionIdc != 1 && (mvp || range_wp) &&
      !is_intra_type(s->slice_type)) {
    const DepthParamSet* dps =
        s->is_depth ? s->active_dps
                    : (p_Vid->partner_vid ? p_Vid->partner_vid->active_dps : nullptr);
    // Without an active depth parameter set the id is written as 0, so the field itself stays in
    // place.
    bits += write_ue_element("SH: dep_parameter_set_id", dps ? dps->dep_parameter_set_id : 0, bs);
  }
  return bits;
}

}  // namespace

// True for a P, SP or B texture slice of a non-base view in compatibility category 1 whose depth
// view is coded ahead of it. write_3dv_tail asks twice, for the flag and for the parameter set id,
// and relies on the same answer.
bool depth_based_mvp_flag_signalled(const Slice* s) {
  const VideoParams* p_Vid = s->p_Vid;
  const InputParams* p_Inp = s->p_Inp;
  if (s->is_depth || p_Inp->CompatibilityCategory != 1 || is_intra_type(s->slice_type))
    return false;
  const int v = lookup_view_index(p_Inp, s->view_id);
  const VideoParams* depth = p_Vid->partner_vid;
  // Index 0 is the base view and a negative index an unknown id; neither carries the flag.
  if (v <= 0 || !depth || !p_Vid->partner_inp) return false;
  // Positions in the joint order: the texture view and the depth view of the same id.
  const int dv = lookup_view_index(p_Vid->partner_inp, s->view_id);
  if (dv < 0) return false;
  // Both positions are looked up in the order held by the depth component. Depth at 2 and texture
  // at 3 gives true; depth at 4, or a position not found, gives false.
  const int depth_pos = find_coding_position(depth, 1, dv);
  const int texture_pos = find_coding_position(depth, 0, v);
  return depth_pos >= 0 && texture_pos >= 0 && depth_pos < texture_pos;
}

// True for depth slices of the one profile tested when ordinary weighting is off. P and SP slices
// take that setting from the parameter set, B slices from the slice itself.
bool depth_range_based_wp_signalled(const Slice* s) {
  if (!s->is_depth || !s->active_sps || s->active_sps->profile_idc != ThreeDV_EXTEND_HIGH)
    return false;
  const PicParamSet* pps = s->active_pps;
  if (is_p_type(s->slice_type)) return pps && pps->weighted_pred_flag == 0;
  if (s->slice_type == B_SLICE) return s->weighted_prediction_flag == 0;
  return false;
}

// Codes 5 to 9 promise the decoder that the whole picture has slices of this one type; 0 to 4
// promise nothing. A P slice is written as 5 with a single view and as 0 with several.
int slice_type_code(const Slice* s) {
  if (s->slice_type < P_SLICE || s->slice_type > SI_SLICE)
    fatal_error("Picture Type not supported!", EXIT_UNSUPPORTED);
  return s->slice_type + (s->p_Inp->NumOfViews < 2 ? 5 : 0);
}

// Everything goes to the bitstream of partition 0. The slice_id at the end lets partitions B and
// C, which repeat it, be matched to this header; IDR pictures are not partitioned and take none.
int write_slice_header(Slice* s) {
  Bitstream* bs = s->partArr[0].bitstream;
  const bool predicted = s->slice_header_pred_enabled != 0;
  int bits = predicted ? write_predicted_header(s, bs) : write_full_header(s, bs);
  bits += write_3dv_tail(s, bs);
  // The partition A header ends the slice header.
  if (!predicted && s->partition_mode && !s->idr_flag)
    bits += write_ue_element("DPA: slice_id", s->slice_nr, bs);
  return bits;
}

int write_data_partition_slice_id(Slice* s, int PartNo) {
  assert(PartNo > 0 && PartNo < s->max_part_nr && "PartNo > 0 && PartNo < currSlice->max_part_nr");
  // Covers builds where assert is compiled out: a number out of range writes nothing instead of
  // reading outside partArr.
  if (PartNo <= 0 || PartNo >= s->max_part_nr) return 0;
  Bitstream* bs = s->partArr[PartNo].bitstream;
  int bits = write_ue_element(PartNo == 1 ? "DPB: slice_id" : "DPC: slice_id", s->slice_nr, bs);
  if (s->active_sps->separate_colour_plane_flag)
    bits += write_bits_element(2, "DP: colour_plane_id", s->colour_plane_id, bs);
  if (s->active_pps->redundant_pic_cnt_present_flag)
    bits += write_ue_element("DP: redundant_pic_cnt", s->p_Vid->redundant_coding ? 1 : 0, bs);
  return bits;
}

int write_ref_pic_list_reordering(Slice* s, Bitstream* bs) {
  if (is_intra_type(s->slice_type)) return 0;
  int bits = 0;
  const int lists = s->slice_type == B_SLICE ? 2 : 1;
  for (int list = 0; list < lists; ++list) {
    const int flag =
        list == 0 ? s->ref_pic_list_reordering_flag_l0 : s->ref_pic_list_reordering_flag_l1;
    bits += write_flag_element(
        list == 0 ? "SH: ref_pic_list_reordering_flag_l0" : "SH: ref_pic_list_reordering_flag_l1",
        flag != 0, bs);
    if (!flag) continue;
    bits += write_temporal_group(s, list, bs);
    // A set flag without stored commands still gets this 3, which the decoder needs to leave its
    // loop.
    bits += write_ue_element(temporal_commands(s, list).idc_name, 3, bs);
  }
  return bits;
}

// Multiview form of the list modification: up to three groups of commands share one closing 3 per
// list. The flag is set as soon as one group applies, and reorder_pattern gives the order of the
// groups.
int write_ref_pic_list_3dv_reordering(Slice* s, Bitstream* bs) {
  if (is_intra_type(s->slice_type)) return 0;
  const VideoParams* p_Vid = s->p_Vid;
  const int v = view_index_of(s->p_Inp, s->view_id);
  // The range test must stay in front of vs_ok[v], since view_index_of sets no upper limit.
  const bool vsp = p_Vid->vsp_enabled && v < MAX_NUM_VIEWS && p_Vid->vs_ok[v];
  int bits = 0;
  const int lists = s->slice_type == B_SLICE ? 2 : 1;
  for (int list = 0; list < lists; ++list) {
    const bool temporal =
        (list == 0 ? s->ref_pic_list_reordering_flag_l0 : s->ref_pic_list_reordering_flag_l1) != 0;
    const bool inter_view = s->inter_view_reordering_flag[list] != 0;
    const int flag = temporal || inter_view || vsp;
    bits += write_flag_element(
        list == 0 ? "SH: ref_pic_list_reordering_flag_l0" : "SH: ref_pic_list_reordering_flag_l1",
        flag, bs);
    if (!flag) continue;
    // The length is bounded because the pattern may fill its array without a terminating zero. The
    // pattern 201 writes view-synthesis, temporal and inter-view commands in that order; a digit
    // left out drops its group.
    const int length = (int)strnlen(p_Vid->reorder_pattern, sizeof(p_Vid->reorder_pattern));
    for (int k = 0; k < length; ++k) {
      switch (p_Vid->reorder_pattern[k]) {
        case '0':
          if (temporal) bits += write_temporal_group(s, list, bs);
          break;
        case '1':
          if (inter_view)
            bits += write_view_group(
                s->reordering_of_interview_num_idc[list], s->abs_diff_view_idx_minus1[list],
                list == 0 ? "SH: abs_diff_view_idx_minus1_l0" : "SH: abs_diff_view_idx_minus1_l1",
                bs);
          break;
        case '2':
          if (vsp)
            bits += write_view_group(s->reordering_of_vsp_num_idc[list],
                                     s->vsp_reorder_ref_idx[list], "SH: vsp_ref_idx", bs);
          break;
        default:  // the view configuration gives only 0, 1 and 2
          break;
      }
    }
    // The group writers stop before their stored 3, so this is the one that ends the list. An
    // earlier 3 would make the decoder miss the groups behind it.
    bits += write_ue_element("SH: reordering_of_pic_nums_idc", 3, bs);
  }
  return bits;
}

int write_pred_weight_table(Slice* s, Bitstream* bs) {
  const bool chroma = chroma_array_type(s->active_sps) != 0;
  int bits = write_ue_element("SH: luma_log_weight_denom", s->luma_log_weight_denom, bs);
  if (chroma)
    bits += write_ue_element("SH: chroma_log_weight_denom", s->chroma_log_weight_denom, bs);
  // The default weight is 1.0 in fixed point: a denominator of 5 gives 32. A reference with this
  // weight and offset 0 sends a flag of 0 and no values, which is also the result when the weight
  // arrays are null.
  const int luma_default = 1 << s->luma_log_weight_denom;
  const int chroma_default = 1 << s->chroma_log_weight_denom;
  // Offsets are held at the sample bit depth but sent on the 8-bit scale. At 10 bits the shift is
  // 2 and an offset of 12 is written as 3.
  const int luma_shift = std::max(s->bitdepth_luma - 8, 0);
  const int chroma_shift = std::max(s->bitdepth_chroma - 8, 0);
  const int lists = s->slice_type == B_SLICE ? 2 : 1;
  for (int list = 0; list < lists; ++list) {
    const int n = active_count(s, list);
    for (int i = 0; i < n; ++i) {
      int w[3], o[3];
      for (int c = 0; c < 3; ++c) {
        w[c] = s->wp_weight ? s->wp_weight[list][i][c] : (c ? chroma_default : luma_default);
        o[c] = s->wp_offset ? s->wp_offset[list][i][c] : 0;
      }
      const int luma_flag = w[0] != luma_default || o[0] != 0;
      bits += write_flag_element(list == 0 ? "SH: luma_weight_flag_l0" : "SH: luma_weight_flag_l1",
                                 luma_flag, bs);
      if (luma_flag) {
        bits += write_se_element(list == 0 ? "SH: luma_weight_l0" : "SH: luma_weight_l1", w[0], bs);
        bits += write_se_element(list == 0 ? "SH: luma_offset_l0" : "SH: luma_offset_l1",
                                 o[0] >> luma_shift, bs);
      }
      if (!chroma) continue;
      const int chroma_flag =
          w[1] != chroma_default || w[2] != chroma_default || o[1] != 0 || o[2] != 0;
      // One flag covers both chroma components: if just the first differs from the default, the
      // second is sent as well.
      bits += write_flag_element(list == 0 ? "chroma_weight_flag_l0" : "chroma_weight_flag_l1",
                                 chroma_flag, bs);
      if (chroma_flag)
        for (int c = 1; c < 3; ++c) {
          bits += write_se_element(list == 0 ? "chroma_weight_l0" : "chroma_weight_l1", w[c], bs);
          bits += write_se_element(list == 0 ? "chroma_offset_l0" : "chroma_offset_l1",
                                   o[c] >> chroma_shift, bs);
        }
    }
  }
  return bits;
}

// An IDR picture empties the reference buffer, so it sends two flags instead of commands. Other
// pictures send one flag and, if a list exists, its commands up to and including the closing 0.
int write_dec_ref_pic_marking(Bitstream* bs, const MarkingCommand* commands, int idr_flag,
                              int no_output_of_prior_pics_flag, int long_term_reference_flag) {
  if (idr_flag) {
    int bits = write_flag_element("SH: no_output_of_prior_pics_flag",
                                  no_output_of_prior_pics_flag != 0, bs);
    bits += write_flag_element("SH: long_term_reference_flag", long_term_reference_flag != 0, bs);
    return bits;
  }
  int bits = write_flag_element("SH: adaptive_ref_pic_buffering_flag", commands != nullptr, bs);
  if (!commands) return bits;
  const MarkingCommand* c = commands;
  for (int k = 0;; ++k, c = c->next) {
    // The list must hold its own closing 0. Running off its end is fatal, because a decoder would
    // go on reading commands.
    if (!c || k >= MAX_MARKING_COMMANDS) fatal_error("Error encoding MMCO commands", EXIT_BITSTREAM);
    const int op = c->memory_management_control_operation;
    if (op < 0 || op > 6) fatal_error("Error encoding MMCO commands", EXIT_BITSTREAM);
    bits += write_ue_element("SH: memory_management_control_operation", op, bs);
    // Operands by command: 1 takes a number difference, 2 a long-term number, 3 a difference and
    // then a frame index, 4 a maximum index plus one, 6 a frame index; 0 and 5 take none. Command
    // 3 depends on these tests keeping their order.
    if (op == 1 || op == 3)
      bits += write_ue_element("SH: difference_of_pic_nums_minus1",
                               c->difference_of_pic_nums_minus1, bs);
    if (op == 2) bits += write_ue_element("SH: long_term_pic_num", c->long_term_pic_num, bs);
    if (op == 3 || op == 6)
      bits += write_ue_element("SH: long_term_frame_idx", c->long_term_frame_idx, bs);
    if (op == 4)
      bits +=
          write_ue_element("SH: max_long_term_pic_idx_plus1", c->max_long_term_frame_idx_plus1, bs);
    if (op == 0) break;
  }
  return bits;
}
