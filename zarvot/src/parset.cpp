/*
 * Turns the encoder configuration into sequence, picture and depth parameter sets, writes them as
 * bit syntax and wraps the result in NAL units. create_parameter_sets builds the structures and
 * stores them in VideoParams; the build_ functions then take the active or listed set, write it
 * into a temporary RBSP buffer and pack it. For depth, camera values pass through the acquisition
 * info, where they are put in sign, exponent and mantissa form and optionally predicted from an
 * earlier depth set, before a set is written. Identifier counters live in p_Enc and are shared by
 * the components. check_parameter_set_config ends the run on values the syntax could not carry.
 */
#include "parset.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "fatal.h"
#include "global.h"
#include "level_limits.h"
#include "memalloc.h"
#include "nalu.h"
#include "scan_tables.h"
#include "view_config.h"
#include "vlc.h"
#include "exit_codes.h"

namespace {

// A flat list for a component without quantisation matrices.
constexpr int16_t kFlatList[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                   16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                   16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                   16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

// Indexed by the same element number as acquisition_element, so the order must match the ACQ_
// constants. The names appear in the refusal message of check_parameter_set_config.
const char* const kElementNames[NUM_ACQUISITION_ELEMENTS] = {
    "focal_length_x", "focal_length_y", "principal_point_x", "principal_point_y",
    "translation",    "depth_near",     "depth_far"};

// The twelve keys are separate fields of the record, so a table of member pointers makes them
// addressable by list number. Index i must lie in 0..11, as nothing checks it here. Bit 0 of the
// returned value concerns the sequence set and bit 1 the picture set: a key of 3 asks for the list
// in both, 2 only in the picture set.
int scaling_list_key(const InputParams* p, int i) {
  static const int InputParams::*const keys[MAX_SCALING_LISTS] = {
      &InputParams::ScalingListPresentFlag0,  &InputParams::ScalingListPresentFlag1,
      &InputParams::ScalingListPresentFlag2,  &InputParams::ScalingListPresentFlag3,
      &InputParams::ScalingListPresentFlag4,  &InputParams::ScalingListPresentFlag5,
      &InputParams::ScalingListPresentFlag6,  &InputParams::ScalingListPresentFlag7,
      &InputParams::ScalingListPresentFlag8,  &InputParams::ScalingListPresentFlag9,
      &InputParams::ScalingListPresentFlag10, &InputParams::ScalingListPresentFlag11};
  return p->*keys[i];
}

// A Bitstream over an RBSP buffer; the RBSP stays below MAXRBSPSIZE.
Bitstream rbsp_bitstream(byte* rbsp) {
  // Zero initialisation puts the write position at byte 0; free_bits 8 says that the current byte
  // is still entirely unused. The stream only borrows the buffer, which must outlive it.
  Bitstream bs = {};
  bs.buffer_size = MAXRBSPSIZE - 1;
  bs.free_bits = 8;
  bs.streamBuffer = rbsp;
  return bs;
}

// The trailing bits complete the last byte, so byte_pos afterwards is the RBSP length in whole
// bytes. Nothing may be written to the stream after this call.
int finish_rbsp(Bitstream* bs) {
  write_rbsp_trailing_bits(bs);
  return bs->byte_pos;
}

// The caller gets a zeroed buffer of MAXRBSPSIZE bytes and hands it on to pack_parameter_set,
// which frees it. The label only serves the out-of-memory message, which ends the run, so the
// result needs no null check.
byte* alloc_rbsp(const char* label) {
  byte* rbsp = (byte*)calloc(MAXRBSPSIZE, 1);
  if (!rbsp) exit_out_of_memory(label);
  return rbsp;
}

// Takes ownership of rbsp and frees it once its bytes have been packed, so callers must not touch
// the buffer afterwards. The returned unit belongs to the caller. The four-byte start code is the
// form a byte stream needs in front of parameter sets.
NalUnit* pack_parameter_set(byte* rbsp, int len, int nal_unit_type) {
  NalUnit* n = AllocNALU(NONVCL_NALU_SIZE);
  pack_rbsp_into_nalu(rbsp, n, len, nal_unit_type, 3, 1);
  n->startcodeprefix_len = 4;
  free(rbsp);
  return n;
}

// The quantisation-matrix list i (0..5 4x4, 6..11 8x8) and its in-use copy.
void scaling_lists_of(VideoParams* p_Vid, int i, const int16_t** list, int16_t** in_use,
                      int16_t** use_default) {
  // Without quantisation matrices the list writer still needs targets for its in-use copy and
  // default flag. These statics are overwritten by each such call and their contents are not used
  // for anything.
  static int16_t scratch_in_use[64];
  static int16_t scratch_default;
  ScalingMatrices* q = p_Vid->p_QScale;
  if (!q) {
    *list = kFlatList;
    *in_use = scratch_in_use;
    *use_default = &scratch_default;
    return;
  }
  // The 8x8 arrays start again at 0, hence i - 6, while the default flags run through all twelve
  // lists. List 7, for example, is entry 1 of the 8x8 lists but flag 7.
  if (i < 6) {
    *list = q->file_lists_4x4[i];
    *in_use = q->active_lists_4x4[i];
  } else {
    *list = q->file_lists_8x8[i - 6];
    *in_use = q->active_lists_8x8[i - 6];
  }
  *use_default = &q->use_default_flags[i];
}

// Besides writing the list, this refreshes its in-use copy and may raise its default flag in
// p_QScale, because write_scaling_list stores what a decoder would end up with.
int write_scaling_list_number(VideoParams* p_Vid, int i, Bitstream* bs) {
  const int16_t* list;
  int16_t* in_use;
  int16_t* use_default;
  scaling_lists_of(p_Vid, i, &list, &in_use, &use_default);
  return write_scaling_list(list, in_use, i < 6 ? 16 : 64, use_default, bs);
}

// --- Acquisition information ---

bool same_coded_form(const AcquisitionElement* a, int i, const AcquisitionElement* b, int j) {
  // Compares the coded fields and not the doubles, so two values that round to the same sign,
  // exponent and mantissa count as equal and need not be sent again.
  return a->sign[i] == b->sign[j] && a->exponent[i] == b->exponent[j] &&
         a->mantissa[i] == b->mantissa[j];
}

// Codes one element: update and equal flags, then the differences against
// the references `ref0` and `ref1` (direction 0 or 1).
void predict_acquisition_element(AcquisitionElement* e, const AcquisitionElement* base,
                                 const AcquisitionElement* ref0, const AcquisitionElement* ref1,
                                 const AcquisitionInfo* info, int forced, int acquisition_idc) {
  // The sequence is fixed: encode each view, decide whether the element changed and whether all
  // views agree, then form the differences. The differences rely on the coded fields produced by
  // the first loop.
  const int views = std::clamp(info->num_views, 0, MAX_ACQUISITION_VIEWS);
  const int first = e->first_view;
  // With acquisition_idc 0 there is no base set to fall back on, so the element is always sent.
  // Otherwise the flag starts at 0 and is raised below by a forced call or by a difference from
  // the base.
  e->update_flag = acquisition_idc == 0;
  e->element_equal_flag = 1;
  for (int i = first; i < views; ++i) {
    const double v = e->value[i];
    // A NaN is given the negative sign; a negative zero compares as not below 0 and gets sign 0.
    // The sign is stored before the encoder call, which works on the same entry.
    e->sign[i] = v < 0 || std::isnan(v);
    encode_acquisition_element(e, i);
    decode_acquisition_element(e, i);
    // A missing base counts as a change. Once one view has raised the flag the remaining views are
    // no longer compared with the base, since the element is sent as a whole.
    if (forced)
      e->update_flag = 1;
    else if (!e->update_flag && (!base || !same_coded_form(e, i, base, i)))
      e->update_flag = 1;
    // Each later view is compared with the first coded one, never with its neighbour. A single
    // deviating view clears the flag, and then every view is written separately.
    if (i > first && !same_coded_form(e, i, e, first)) e->element_equal_flag = 0;
  }
  // An unchanged element keeps whatever differences it held before. That does no harm in a depth
  // parameter set, where write_acquisition_elements sends just a 0 flag for it.
  if (!e->update_flag) return;
  // When all views agree only the first is written, so only its differences are needed. The min
  // covers short view counts: with one view and first_view 1, last becomes 0 and the loop below
  // does not run.
  const int last = e->element_equal_flag ? std::min(first, views - 1) : views - 1;
  const int w = (int)info->pred_weight0;
  for (int i = first; i <= last; ++i) {
    // Direction 2 means no prediction: the coded values themselves are stored as differences. The
    // references are not read on this path, which is why the caller may pass any valid element.
    if (info->pred_direction == 2) {
      e->sign_diff[i] = e->sign[i];
      e->exponent_diff[i] = e->exponent[i];
      e->mantissa_diff[i] = e->mantissa[i];
      continue;
    }
    // The two weights add up to 64; adding 32 and shifting by 6 divides with rounding. Mantissas
    // 100 and 200 with w = 16 give (1600 + 9600 + 32) >> 6 = 175. With w = 64 the result is
    // exactly the mantissa of ref0. The 64-bit products keep large mantissas from overflowing.
    const int64_t predicted =
        ((int64_t)ref0->mantissa[i] * w + (int64_t)ref1->mantissa[i] * (64 - w) + 32) >> 6;
    e->mantissa_diff[i] = (int)(e->mantissa[i] - predicted);
    // Only the mantissa uses both references; exponent and sign are compared with ref0 alone.
    e->exponent_diff[i] = e->exponent[i] - ref0->exponent[i];
    e->sign_diff[i] = e->sign[i] - ref0->sign[i];
    const bool skip = e->mantissa_diff[i] == 0 && e->exponent_diff[i] == 0 && e->sign_diff[i] == 0;
    e->element_skip_flag[i] = skip;
    // The exponent flag is refreshed only for entries that are not skipped, matching
    // write_acquisition_element, which reads it only when the skip flag is 0.
    if (!skip) e->exponent_skip_flag[i] = e->exponent_diff[i] == 0;
  }
}

// Returns a pointer to a shared zero when the list is null or the frame lies past its end, so
// callers can dereference without a test. A negative frame is not caught; the callers here pass 0
// or more.
const double* per_frame_entry(const double* list, int frame, int entries) {
  static const double zero = 0;
  return list && frame < entries ? &list[frame] : &zero;
}

// The seven element values of camera-order slot i (0 when the slot names no
// coded view). `scale` is the texture's coded width over its original width.
void camera_values(const InputParams* dep, double scale, int frame,
                   double out[NUM_ACQUISITION_ELEMENTS][MAX_NUM_VIEWS]) {
  // Slots follow camera_order, not the view index, so the lookup translates each slot to the view
  // whose matrices and lists are read. Slots from NumOfViews upward are left unwritten in `out`.
  const int views = std::clamp(dep->NumOfViews, 0, MAX_NUM_VIEWS);
  int previous = -1;
  for (int i = 0; i < views; ++i) {
    const int k = lookup_view_index(dep, dep->camera_order[i]);
    // Clearing first gives defined zeros to slots without a coded view, and to the translation of
    // any slot that has no predecessor.
    for (int e = 0; e < NUM_ACQUISITION_ELEMENTS; ++e) out[e][i] = 0;
    if (k < 0) {
      // Forgetting the predecessor makes the translation of the next slot 0 as well, since it
      // would have no neighbour to be measured from.
      previous = -1;
      continue;
    }
    // Focal lengths and principal point are expressed in pixels, so they follow the change from
    // original to coded width. A focal length of 1000 for a 2048 wide original coded at 1024
    // becomes 500. The one width ratio is applied to all four values.
    const double(*K)[3] = dep->camera_intrinsic[k];
    out[ACQ_FOCAL_LENGTH_X][i] = K[0][0] * scale;
    out[ACQ_FOCAL_LENGTH_Y][i] = K[1][1] * scale;
    out[ACQ_PRINCIPAL_POINT_X][i] = K[0][2] * scale;
    out[ACQ_PRINCIPAL_POINT_Y][i] = K[1][2] * scale;
    const int n = dep->camera_list_entries;
    out[ACQ_DEPTH_NEAR][i] = *per_frame_entry(dep->z_near[k], frame, n);
    out[ACQ_DEPTH_FAR][i] = *per_frame_entry(dep->z_far[k], frame, n);
    // The coded translation is the step along x from the preceding slot, not an absolute position.
    // Positions 0, 5 and 12 yield 0, 5 and 7. The y and z components are not used.
    if (i > 0 && previous >= 0)
      out[ACQ_TRANSLATION][i] = *per_frame_entry(dep->camera_translation[k][0], frame, n) -
                                *per_frame_entry(dep->camera_translation[previous][0], frame, n);
    previous = k;
  }
}

// An original width of 0 or less means that no other size was configured, and the camera values
// then stay unscaled.
double texture_scale(int coded_width, int original_width) {
  return original_width > 0 ? (double)coded_width / original_width : 1.0;
}

// Entry of the per-frame lists for the frame, within the lists.
int camera_frame_index(const InputParams* dep, int input_frame_no) {
  // Only mode 2 has one entry per frame; the other modes read entry 0. Frames beyond the lists
  // keep using the last entry: with 10 entries, frame 25 reads entry 9. Empty lists give index 0,
  // which per_frame_entry answers with 0.
  if (dep->AcquisitionIdc != 2) return 0;
  return std::clamp(input_frame_no, 0, std::max(dep->camera_list_entries - 1, 0));
}

// Sets the precisions and view count of the component's acquisition info.
void set_acquisition_precisions(AcquisitionInfo* info, const InputParams* p_Inp) {
  // Must run before any value is encoded or tested, because these settings determine the coded
  // form. The camera elements are controlled by a precision, the depth range by a fixed mantissa
  // length. The configuration check calls this too, so that it tests under the same settings as
  // the coding.
  info->num_views = std::clamp(p_Inp->NumOfViews, 0, MAX_ACQUISITION_VIEWS);
  info->focal_length_x_ae->prec = p_Inp->PrecFocalLength;
  info->focal_length_y_ae->prec = p_Inp->PrecFocalLength;
  info->principal_point_x_ae->prec = p_Inp->PrecPrincipalPoint;
  info->principal_point_y_ae->prec = p_Inp->PrecPrincipalPoint;
  info->translation_ae->prec = p_Inp->PrecTranslation;
  info->depth_near_ae->fixed_mantissa_len = p_Inp->MantissaLenDepthRange;
  info->depth_far_ae->fixed_mantissa_len = p_Inp->MantissaLenDepthRange;
}

// The three-dimensional video extension's view order: texture_voidx_delta
// per depth view and the joint coding position tables.
void fill_coding_positions(VideoParams* p_Vid) {
  // Works in two passes: the joint coding order is first reduced to one count per depth view, then
  // the position tables are rebuilt from these counts. The tables therefore describe the order
  // that the transmitted counts express. Without acquisition info there are no positions and
  // everything is cleared.
  const AcquisitionInfo* info = p_Vid->ThreeDV_acquisition_info;
  const int views = info ? std::clamp(info->num_views, 0, MAX_NUM_VIEWS) : 0;
  const int positions = 2 * views;
  const int length = std::min(joint_coding_order_length(p_Vid, p_Vid->p_Inp), MAX_JOINT_ORDER);
  for (int d = 0; d < MAX_NUM_VIEWS; ++d) p_Vid->texture_voidx_delta[d] = 0;
  int depth_seen = 0, textures = 0;
  // Negative entries of the joint order stand for depth views, the others for texture views. Each
  // depth view records how many textures were passed since the previous depth view: the order T T
  // D T D D gives 2, 1, 0. Textures after the last depth view are not recorded.
  for (int p = 0; p < std::min(positions, length) && depth_seen < views; ++p) {
    if (p_Vid->joint_coding_order[p] < 0) {
      p_Vid->texture_voidx_delta[depth_seen++] = textures;
      textures = 0;
    } else {
      ++textures;
    }
  }
  // The whole table is cleared, not just the part in use, so that a smaller view count leaves no
  // old positions behind.
  for (int p = 0; p < MAX_JOINT_ORDER; ++p) {
    p_Vid->coding_position_is_depth[p] = 0;
    p_Vid->coding_position_view_index[p] = 0;
  }
  // Views are numbered in order of appearance, t counting textures and d depths. The counts 2, 1,
  // 0 produce T0 T1 D0 T2 D1 D2. Each loop also tests pos, so the tables are never filled past two
  // positions per view.
  int pos = 0, t = 0;
  for (int d = 0; d < views && pos < positions; ++d) {
    for (int k = 0; k < p_Vid->texture_voidx_delta[d] && pos < positions; ++k, ++pos) {
      p_Vid->coding_position_is_depth[pos] = 0;
      p_Vid->coding_position_view_index[pos] = t++;
    }
    if (pos < positions) {
      p_Vid->coding_position_is_depth[pos] = 1;
      p_Vid->coding_position_view_index[pos] = d;
      ++pos;
    }
  }
  // Whatever is left after the last depth view must be texture. For one view with depth first the
  // count is 0, so position 0 is D0 and this loop adds T0 at position 1.
  for (; pos < positions; ++pos) {
    p_Vid->coding_position_is_depth[pos] = 0;
    p_Vid->coding_position_view_index[pos] = t++;
  }
}

// All presence flags of the group come first, followed by the elements themselves, so the two
// loops cannot be merged. In the subset SPS flagged_by_update is false: every flag is 1 and every
// element is written. In a depth parameter set only the updated elements follow.
void write_acquisition_elements(const AcquisitionInfo* info, const int* indices, int count,
                                bool flagged_by_update, Bitstream* bs, int* bits) {
  static const char* const flag_names[NUM_ACQUISITION_ELEMENTS] = {
      "focal_length_x_flag",    "focal_length_y_flag", "principal_point_x_flag",
      "principal_point_y_flag", "translation_flag",    "depth_near_flag",
      "depth_far_flag"};
  for (int k = 0; k < count; ++k) {
    const AcquisitionElement* e = acquisition_element(info, indices[k]);
    *bits += write_flag_element(flag_names[indices[k]], flagged_by_update ? e->update_flag : 1, bs);
  }
  for (int k = 0; k < count; ++k) {
    const AcquisitionElement* e = acquisition_element(info, indices[k]);
    if (!flagged_by_update || e->update_flag)
      *bits += write_acquisition_element(e, info->num_views, bs, info->pred_direction);
  }
}

// The order within each table is the order in the bitstream. The depth range forms its own group
// because a depth parameter set places vsp_param_flag between the two groups.
constexpr int kDepthElements[2] = {ACQ_DEPTH_NEAR, ACQ_DEPTH_FAR};
constexpr int kCameraElements[5] = {ACQ_FOCAL_LENGTH_X, ACQ_FOCAL_LENGTH_Y, ACQ_PRINCIPAL_POINT_X,
                                    ACQ_PRINCIPAL_POINT_Y, ACQ_TRANSLATION};

// The multiview (and 3D-video) extension of a subset SPS.
int write_subset_extension(VideoParams* p_Vid, const SeqParamSet* sps, Bitstream* bs) {
  // Written directly after the ordinary SPS syntax when the set is a subset SPS. The returned bit
  // count covers the extension only. The depth fields depend on build_subset_sps_nal_unit having
  // filled the acquisition info and the texture counts just before.
  const InputParams* p_Inp = p_Vid->p_Inp;
  // At least one view, since the syntax stores the count minus one and that field is unsigned.
  const int views = std::clamp(p_Inp->NumOfViews, 1, MAX_NUM_VIEWS);
  int bits = 0;
  bits += write_flag_element("SPS: bit_equal_to_one", 1, bs);
  bits += write_ue_element("SPS: num_views_minus1", views - 1, bs);
  for (int v = 0; v < views; ++v) bits += write_ue_element("SPS: view_id", p_Inp->view_ids[v], bs);
  // View 0 is the base view and has no inter-view references, so the loop starts at 1. The clamped
  // count is used both for the count field and for the loop, which keeps the two in agreement and
  // within the arrays.
  for (int v = 1; v < views; ++v) {
    const int n0 = std::clamp(p_Inp->num_anchor_refs_l0[v], 0, MAX_VIEW_REFS);
    bits += write_ue_element("SPS: num_anchor_refs_l0", n0, bs);
    for (int j = 0; j < n0; ++j)
      bits += write_ue_element("SPS: anchor_ref_l0", p_Inp->anchor_ref_l0[v][j], bs);
    const int n1 = std::clamp(p_Inp->num_anchor_refs_l1[v], 0, MAX_VIEW_REFS);
    bits += write_ue_element("SPS: num_anchor_refs_l1", n1, bs);
    for (int j = 0; j < n1; ++j)
      bits += write_ue_element("SPS: anchor_ref_l1", p_Inp->anchor_ref_l1[v][j], bs);
  }
  // The non-anchor references need a loop of their own: the syntax lists the anchor references of
  // all views before the first non-anchor one.
  for (int v = 1; v < views; ++v) {
    const int n0 = std::clamp(p_Inp->num_non_anchor_refs_l0[v], 0, MAX_VIEW_REFS);
    bits += write_ue_element("SPS: num_non_anchor_refs_l0", n0, bs);
    for (int j = 0; j < n0; ++j)
      bits += write_ue_element("SPS: non_anchor_refs_l0", p_Inp->non_anchor_ref_l0[v][j], bs);
    const int n1 = std::clamp(p_Inp->num_non_anchor_refs_l1[v], 0, MAX_VIEW_REFS);
    bits += write_ue_element("SPS: num_non_anchor_refs_l1", n1, bs);
    for (int j = 0; j < n1; ++j)
      bits += write_ue_element("SPS: non_anchor_ref_l1", p_Inp->non_anchor_ref_l1[v][j], bs);
  }
  // Exactly one level value is signalled, with one operation point: temporal id 0 and a single
  // target view, number 0. The minus1 fields are 0 for that reason.
  bits += write_ue_element("SPS: num_level_values_signalled_minus1", 0, bs);
  bits += write_bits_element(8, "SPS: level_idc", (uint32_t)sps->level_idc, bs);
  bits += write_ue_element("SPS: num_applicable_ops_minus1", 0, bs);
  bits += write_bits_element(3, "SPS: applicable_op_temporal_id", 0, bs);
  bits += write_ue_element("SPS: applicable_op_num_target_views_minus1", 0, bs);
  bits += write_ue_element("SPS: applicable_op_target_view_id", 0, bs);
  bits += write_ue_element("SPS: applicable_op_num_views_minus1", 0, bs);

  if (is_3dv_profile(sps->profile_idc)) {
    bits += write_flag_element("SPS: depth_info_present_flag", p_Vid->is_depth, bs);
    if (p_Vid->is_depth) {
      const AcquisitionInfo* info = p_Vid->ThreeDV_acquisition_info;
      // The mode is announced even when it is 0, because it tells the reader whether camera values
      // follow here or arrive in depth parameter sets only.
      bits +=
          write_bits_element(2, "SPS: 3dv_acquisition_idx", (uint32_t)p_Inp->AcquisitionIdc, bs);
      for (int v = 0; v < views; ++v)
        bits += write_ue_element("SPS: camera_order", p_Inp->camera_order[v], bs);
      // The elements are sent in full, whatever their update flags say. build_subset_sps_nal_unit
      // has coded them with direction 2, so they are written as plain sign, exponent and mantissa
      // without any reference.
      if (p_Inp->AcquisitionIdc != 0 && info) {
        write_acquisition_elements(info, kDepthElements, 2, false, bs, &bits);
        write_acquisition_elements(info, kCameraElements, 5, false, bs, &bits);
        if (sps->profile_idc == ThreeDV_EXTEND_HIGH) {
          // These counts come from fill_coding_positions, which must have run since the last
          // change of the joint order.
          const int n = std::clamp(info->num_views, 0, MAX_NUM_VIEWS);
          for (int d = 0; d < n; ++d)
            bits += write_ue_element("SPS: texture_voidx_delta", p_Vid->texture_voidx_delta[d], bs);
        }
      }
    }
    if (sps->profile_idc == ThreeDV_EXTEND_HIGH) {
      if (!p_Vid->is_depth) {
        bits += write_flag_element("SPS: enable_alc_encoder_flag",
                                   p_Inp->AdaptiveLuminanceCompensation != 0, bs);
      } else {
        // Any difference in width or height from the texture component sets the flag. Without a
        // partner there is nothing to compare with and the flag stays 0.
        const VideoParams* tex = p_Vid->partner_vid;
        const int reduced =
            tex && (p_Vid->width != tex->width || p_Vid->height != tex->height) ? 1 : 0;
        bits += write_bits_element(2, "SPS: inloop_jvf_idc", (uint32_t)p_Inp->InLoopJVF, bs);
        // The threshold is in the syntax only for mode 1, so the reader must already know the mode
        // written just before it.
        if (p_Inp->InLoopJVF == 1)
          bits +=
              write_ue_element("SPS: thres_for_jvf", (uint32_t)p_Inp->ThresholdForInLoopJVF, bs);
        bits += write_flag_element("SPS: reduced_resolution", reduced, bs);
        bits += write_flag_element("SPS: slice_header_prediction", p_Inp->SliceHeaderPred != 0, bs);
        bits += write_flag_element("SPS: inside_view_mvp", p_Inp->IVMP != 0, bs);
        bits += write_flag_element("SPS: depth_intra_skip_prediction", p_Inp->DISP != 0, bs);
        bits += write_flag_element("SPS: PSIP", p_Inp->PSIP != 0, bs);
        const NonlinearDepthPoints* model = &p_Inp->nonlinear_depth_points;
        // The model's points are stored from index 1, so the loop runs 1..n and entry 0 is not
        // transmitted. The clamped n serves as both the field and the loop bound.
        const int n = std::clamp(model->count, 0, 254);
        bits += write_ue_element("SPS: nonlinear_depth_num", n, bs);
        for (int k = 1; k <= n; ++k)
          bits += write_ue_element("SPS: nonlinear_depth_point", model->points[k], bs);
      }
    }
  }

  // Repeats timing and HRD data for one operation point covering view 0. The timing part is always
  // marked present here, whatever timing_info_present_flag holds in the ordinary VUI.
  const VuiParams* vui = &sps->vui_seq_parameters;
  bits += write_flag_element("SPS: mvc_vui_parameters_present_flag",
                             sps->vui_parameters_present_flag, bs);
  if (sps->vui_parameters_present_flag) {
    bits += write_ue_element("SPS: vui_mvc_num_ops_minus1", 0, bs);
    bits += write_bits_element(3, "SPS: vui_mvc_temporal_id", 0, bs);
    bits += write_ue_element("SPS: vui_mvc_num_target_output_views_minus1", 0, bs);
    bits += write_ue_element("SPS: vui_mvc_view_id", 0, bs);
    bits += write_flag_element("SPS: vui_mvc_timing_info_present_flag", 1, bs);
    bits += write_bits_element(32, "SPS: vui_mvc_num_units_in_tick", vui->num_units_in_tick, bs);
    bits += write_bits_element(32, "SPS: vui_mvc_time_scale", vui->time_scale, bs);
    bits +=
        write_flag_element("SPS: vui_mvc_fixed_frame_rate_flag", vui->fixed_frame_rate_flag, bs);
    bits += write_flag_element("SPS: vui_mvc_nal_hrd_parameters_present_flag",
                               vui->nal_hrd_parameters_present_flag, bs);
    if (vui->nal_hrd_parameters_present_flag) bits += write_hrd_syntax(&vui->nal_hrd, bs);
    bits += write_flag_element("SPS: vui_mvc_vcl_hrd_parameters_present_flag",
                               vui->vcl_hrd_parameters_present_flag, bs);
    if (vui->vcl_hrd_parameters_present_flag) bits += write_hrd_syntax(&vui->vcl_hrd, bs);
    // One low-delay flag serves both HRD parts and exists only if at least one of them was
    // written.
    if (vui->nal_hrd_parameters_present_flag || vui->vcl_hrd_parameters_present_flag)
      bits += write_flag_element("SPS: vui_mvc_low_delay_hrd_flag", vui->low_delay_hrd_flag, bs);
    bits += write_flag_element("SPS: vui_mvc_pic_struct_present_flag", vui->pic_struct_present_flag,
                               bs);
  }
  if (is_3dv_profile(sps->profile_idc))
    bits += write_flag_element("SPS:video_src_info_present_flag", 1, bs);
  bits += write_flag_element("SPS: additional_extension2_flag", 0, bs);
  return bits;
}

// Formats into the shared fatal message buffer, cutting text that is too long, and ends the run
// with the given exit code. The format attribute lets the compiler check the arguments, and
// noreturn lets callers omit a return afterwards.
[[noreturn]] __attribute__((format(printf, 2, 3))) void refuse(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, format, args);
  va_end(args);
  fatal_error(fatal_message_buffer, code);
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

int take_next_dps_id() {
  // Identifiers cycle through 1..MAX_DPS_ID; 0 is left out because build_subset_sps_nal_unit uses
  // it for the base set. After MAX_DPS_ID comes 1 again, and a stored value out of range also
  // restarts at 1.
  int id = p_Enc->next_dps_id;
  if (id < 1 || id > MAX_DPS_ID) id = 1;
  p_Enc->next_dps_id = id + 1 > MAX_DPS_ID ? 1 : id + 1;
  return id;
}

// The frame number is taken from the texture component when there is one, because
// predict_acquisition_info measures distances against that same counter.
void init_dps_ids(DepthParamSet* dps, VideoParams* p_VidDepth, int id) {
  const VideoParams* tex = p_VidDepth->partner_vid ? p_VidDepth->partner_vid : p_VidDepth;
  dps->is_valid = 1;
  dps->dep_parameter_set_id = id;
  dps->num_views_minus1 = p_VidDepth->p_Inp->NumOfViews - 1;
  dps->source_frame_no = tex->input_frame_no;
}

// Fills the next slot in the cycle and makes it active. Earlier sets stay in dps_list as
// prediction candidates until their slot comes round again. The list owns the set; active_dps only
// points to it, and so does the returned pointer.
DepthParamSet* new_depth_parameter_set(VideoParams* p_VidDepth) {
  const int id = take_next_dps_id();
  if (p_VidDepth->dps_list[id]) {
    // Cleared before the release, as otherwise active_dps would point to freed memory.
    if (p_VidDepth->active_dps == p_VidDepth->dps_list[id]) p_VidDepth->active_dps = nullptr;
    ReleaseDPS(p_VidDepth->dps_list[id]);
  }
  DepthParamSet* dps = AllocDPS();
  init_dps_ids(dps, p_VidDepth, id);
  p_VidDepth->dps_list[id] = dps;
  p_VidDepth->active_dps = dps;
  return dps;
}

// Rebuilds all sets of the component from its configuration. Existing sets are released first, so
// pointers to them become invalid. The identifiers come from running counters in p_Enc, so sets
// created later receive new numbers. The SPS has to be complete before the picture sets, which
// take its identifier, size and reference count.
void create_parameter_sets(VideoParams* p_Vid) {
  InputParams* p_Inp = p_Vid->p_Inp;
  release_all_parameter_sets(p_Vid);

  SeqParamSet* sps = AllocSPS();
  fill_seq_parameter_set(sps, p_Vid, p_Enc->next_sps_id++);
  p_Vid->active_sps = sps;

  int first_offset, second_offset;
  // Profiles outside the high class have a single chroma offset key. The second offset is then
  // passed as 0, and GeneratePictureParameterSet uses the first one for Cr as well when the
  // profile is not a FRExt profile.
  if (is_high_class_profile(p_Inp->ProfileIDC)) {
    first_offset = p_Inp->CbQPOffset;
    second_offset = p_Inp->CrQPOffset;
  } else {
    first_offset = p_Inp->ChromaQPOffset;
    second_offset = 0;
  }
  if (p_Inp->GenerateMultiplePPS) {
    // One set per weighting mode, as pairs of weighted_pred_flag and weighted_bipred_idc: no
    // weighting, explicit for P and B, and explicit for P with implicit for B. The two weighting
    // keys are not consulted here. The first set, without weighting, becomes the active one.
    static const int weights[3][2] = {{0, 0}, {1, 1}, {1, 2}};
    for (int k = 0; k < 3; ++k) {
      p_Vid->pps_list[k] = AllocPPS();
      GeneratePictureParameterSet(p_Vid->pps_list[k], sps, p_Vid, p_Inp, p_Enc->next_pps_id++,
                                  weights[k][0], weights[k][1], first_offset, second_offset);
    }
  } else {
    p_Vid->pps_list[0] = AllocPPS();
    GeneratePictureParameterSet(p_Vid->pps_list[0], sps, p_Vid, p_Inp, p_Enc->next_pps_id++,
                                p_Inp->WeightedPrediction, p_Inp->WeightedBiprediction,
                                first_offset, second_offset);
  }
  p_Vid->active_pps = p_Vid->pps_list[0];

  // In the other modes no depth set is created here; build_subset_sps_nal_unit makes set 0. The
  // element tables are copied into the new set so that it can be compared with later.
  if (p_Vid->is_depth && p_Inp->AcquisitionIdc == 0) {
    DepthParamSet* dps = new_depth_parameter_set(p_Vid);
    if (p_Vid->ThreeDV_acquisition_info)
      copy_acquisition_element_tables(dps->acquisition_info, p_Vid->ThreeDV_acquisition_info);
  }
}

// Fills the whole SPS from the keys and from values already derived in p_Vid, which must therefore
// be set up first: POC and frame number lengths, POC offsets and the automatic cropping. The VUI
// comes last, because its limits are computed from the finished fields.
void fill_seq_parameter_set(SeqParamSet* sps, VideoParams* p_Vid, int sps_id) {
  InputParams* p_Inp = p_Vid->p_Inp;
  const int profile = p_Inp->ProfileIDC;
  const bool frext = is_frext_profile(profile);

  sps->is_valid = 1;
  sps->profile_idc = profile;
  sps->constrained_set0_flag = sps->constrained_set1_flag = sps->constrained_set2_flag = 0;
  sps->level_idc = p_Inp->LevelIDC;
  // Level 1b has no level number of its own outside the high-class profiles: it is sent as level
  // 11 with constraint flag 3. For all other cases that flag marks an intra-only FRExt profile.
  if (p_Inp->LevelIDC == LEVEL_IDC_1B && !is_high_class_profile(profile)) {
    sps->level_idc = 11;
    sps->constrained_set3_flag = 1;
  } else {
    sps->constrained_set3_flag = frext && p_Inp->IntraProfile ? 1 : 0;
  }
  sps->seq_parameter_set_id = sps_id;

  sps->bit_depth_luma_minus8 = p_Inp->OutputBitDepthLuma - 8;
  sps->bit_depth_chroma_minus8 = p_Inp->OutputBitDepthChroma - 8;
  // Stored in the component and not in the SPS; write_seq_parameter_set_rbsp picks it up from
  // there. Profiles other than the two listed switch lossless coding off, whatever the key says.
  p_Vid->lossless_qpprime_flag =
      (profile == HIGH444_PROFILE || profile == CAVLC444_INTRA_PROFILE) ? p_Inp->LosslessCoding : 0;

  sps->log2_max_frame_num_minus4 = p_Vid->log2_max_frame_num_minus4;
  sps->pic_order_cnt_type = p_Inp->PicOrderCntType;
  sps->log2_max_pic_order_cnt_lsb_minus4 = p_Vid->log2_max_pic_order_cnt_lsb_minus4;
  sps->delta_pic_order_always_zero_flag = p_Vid->delta_pic_order_always_zero_flag;
  sps->offset_for_non_ref_pic = p_Vid->offset_for_non_ref_pic;
  sps->offset_for_top_to_bottom_field = p_Vid->offset_for_top_to_bottom_field;
  sps->num_ref_frames_in_pic_order_cnt_cycle = p_Vid->num_ref_frames_in_pic_order_cnt_cycle;
  // The copy is bounded by the size of the source array, although the count itself is stored as
  // given. The writer applies its own limit before sending it.
  const unsigned cycle = std::min<unsigned>(p_Vid->num_ref_frames_in_pic_order_cnt_cycle,
                                            (unsigned)std::size(p_Vid->offset_for_ref_frame));
  for (unsigned k = 0; k < cycle; ++k)
    sps->offset_for_ref_frame[k] = p_Vid->offset_for_ref_frame[k];

  sps->num_ref_frames = (unsigned)p_Inp->NumberReferenceFrames & 0xFF;
  sps->gaps_in_frame_num_value_allowed_flag = 0;
  sps->frame_mbs_only_flag = !(p_Inp->PicInterlace || p_Inp->MbInterlace);
  sps->mb_adaptive_frame_field_flag = p_Inp->MbInterlace != 0;
  // With interlaced tools a map unit covers two macroblock rows. A height of 1080 plus 8 cropped
  // lines is 68 rows: progressive gives 68 - 1 = 67, interlaced 34 - 1 = 33. Width 1920 gives 120
  // - 1 = 119 either way.
  const int field_factor = 2 - sps->frame_mbs_only_flag;
  sps->pic_width_in_mbs_minus1 =
      (unsigned)(((p_Inp->OutputWidth + p_Vid->auto_crop_right) >> 4) - 1);
  sps->pic_height_in_map_units_minus1 =
      (unsigned)(((p_Inp->OutputHeight + p_Vid->auto_crop_bottom) >> 4) / field_factor - 1);
  sps->direct_8x8_inference_flag = p_Inp->DirectInferenceFlag;

  sps->chroma_format_idc = p_Inp->output_format.colour_format;
  sps->force_yuv400 = p_Inp->ForceYUV400;
  // Separate colour planes exist only in 4:4:4; for other formats the key is ignored.
  sps->separate_colour_plane_flag = sps->chroma_format_idc == 3 ? p_Inp->SeparateColourPlane : 0;

  for (int i = 0; i < MAX_SCALING_LISTS; ++i) sps->seq_scaling_list_present_flag[i] = 0;
  sps->seq_scaling_matrix_present_flag = 0;
  if (frext) {
    // Bit 0 of the key selects matrices in the SPS; GeneratePictureParameterSet looks at bit 1.
    sps->seq_scaling_matrix_present_flag = p_Inp->ScalingMatrixPresentFlag & 1;
    if (sps->seq_scaling_matrix_present_flag) {
      // There are six 4x4 lists, then two 8x8 lists, or six of them in 4:4:4. The 8x8 lists are
      // signalled only if the 8x8 transform is on; without it their flags stay 0.
      const int lists = sps->chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i)
        sps->seq_scaling_list_present_flag[i] =
            (i < 6 || p_Inp->Transform8x8Mode) ? scaling_list_key(p_Inp, i) & 1 : 0;
    }
  }

  // Cropping offsets are counted in chroma-sized steps, indexed by chroma format 0..3. With 4:2:0
  // the step is 2 luma samples each way, and vertically it doubles for interlaced coding. Eight
  // cropped lines thus become offset 4 in a progressive stream and 2 in an interlaced one.
  static const int crop_unit_x[4] = {1, 2, 2, 1};
  static const int crop_unit_y[4] = {1, 2, 1, 1};
  if (p_Vid->auto_crop_right == 0 && p_Vid->auto_crop_bottom == 0) {
    sps->frame_cropping_flag = 0;
  } else {
    const int cf = std::clamp(sps->chroma_format_idc, 0, 3);
    const int unit_x = crop_unit_x[cf];
    const int unit_y = crop_unit_y[cf] * field_factor;
    sps->frame_cropping_flag = 1;
    sps->frame_cropping_rect_left_offset = 0;
    sps->frame_cropping_rect_top_offset = 0;
    sps->frame_cropping_rect_right_offset = (unsigned)(p_Vid->auto_crop_right / unit_x);
    sps->frame_cropping_rect_bottom_offset = (unsigned)(p_Vid->auto_crop_bottom / unit_y);
    // An amount that is not a multiple of the unit cannot be expressed by the offsets, so the run
    // ends instead of cropping a different number of samples.
    if (p_Vid->auto_crop_right % unit_x)
      fatal_error("automatic frame cropping (width) not possible", EXIT_BITSTREAM);
    if (p_Vid->auto_crop_bottom % unit_y)
      fatal_error("automatic frame cropping (height) not possible", EXIT_BITSTREAM);
  }

  // RGB in 4:4:4 needs the VUI even if the key is off, because the colour information that
  // identifies it is carried there.
  const bool rgb444 = p_Inp->output_format.colour_model == 1 && sps->chroma_format_idc == 3;
  sps->vui_parameters_present_flag = rgb444 || p_Inp->EnableVUISupport;
  if (sps->vui_parameters_present_flag) fill_vui_parameters(sps, p_Inp);
}

// Copies the keys into the VUI and then, for RGB 4:4:4 input, overrides them. Call it only when
// the rest of the SPS is filled: the buffer limits depend on that.
void fill_vui_parameters(SeqParamSet* sps, InputParams* p_Inp) {
  VuiParams* v = &sps->vui_seq_parameters;
  v->aspect_ratio_info_present_flag = p_Inp->VUI_aspect_ratio_info_present_flag;
  v->aspect_ratio_idc = (unsigned)p_Inp->VUI_aspect_ratio_idc;
  v->sar_width = (unsigned)p_Inp->VUI_sar_width;
  v->sar_height = (unsigned)p_Inp->VUI_sar_height;
  v->overscan_info_present_flag = p_Inp->VUI_overscan_info_present_flag;
  v->overscan_appropriate_flag = p_Inp->VUI_overscan_appropriate_flag;
  v->video_signal_type_present_flag = p_Inp->VUI_video_signal_type_present_flag;
  v->video_format = (unsigned)p_Inp->VUI_video_format;
  v->video_full_range_flag = p_Inp->VUI_video_full_range_flag;
  v->colour_description_present_flag = p_Inp->VUI_colour_description_present_flag;
  v->colour_primaries = (unsigned)p_Inp->VUI_colour_primaries;
  v->transfer_characteristics = (unsigned)p_Inp->VUI_transfer_characteristics;
  v->matrix_coefficients = (unsigned)p_Inp->VUI_matrix_coefficients;
  v->chroma_loc_info_present_flag = p_Inp->VUI_chroma_location_info_present_flag;
  v->chroma_sample_loc_type_top_field = (unsigned)p_Inp->VUI_chroma_sample_loc_type_top_field;
  v->chroma_sample_loc_type_bottom_field = (unsigned)p_Inp->VUI_chroma_sample_loc_type_bottom_field;
  v->timing_info_present_flag = p_Inp->VUI_timing_info_present_flag;
  v->num_units_in_tick = (unsigned)p_Inp->VUI_num_units_in_tick;
  v->time_scale = (unsigned)p_Inp->VUI_time_scale;
  v->fixed_frame_rate_flag = p_Inp->VUI_fixed_frame_rate_flag;

  // Gathers the NAL and VCL key groups in one shape so that a single routine can fill both HRD
  // structures. The initialisers below are positional and must keep this member order.
  struct HrdKeys {
    int cpb_cnt_minus1, bit_rate_scale, cpb_size_scale, bit_rate_value_minus1,
        cpb_size_value_minus1, cbr_flag, initial_delay, removal_delay, output_delay, time_offset;
  };
  const HrdKeys nal = {p_Inp->VUI_nal_cpb_cnt_minus1,
                       p_Inp->VUI_nal_bit_rate_scale,
                       p_Inp->VUI_nal_cpb_size_scale,
                       p_Inp->VUI_nal_bit_rate_value_minus1,
                       p_Inp->VUI_nal_cpb_size_value_minus1,
                       p_Inp->VUI_nal_vbr_cbr_flag,
                       p_Inp->VUI_nal_initial_cpb_removal_delay_length_minus1,
                       p_Inp->VUI_nal_cpb_removal_delay_length_minus1,
                       p_Inp->VUI_nal_dpb_output_delay_length_minus1,
                       p_Inp->VUI_nal_time_offset_length};
  const HrdKeys vcl = {p_Inp->VUI_vcl_cpb_cnt_minus1,
                       p_Inp->VUI_vcl_bit_rate_scale,
                       p_Inp->VUI_vcl_cpb_size_scale,
                       p_Inp->VUI_vcl_bit_rate_value_minus1,
                       p_Inp->VUI_vcl_cpb_size_value_minus1,
                       p_Inp->VUI_vcl_vbr_cbr_flag,
                       p_Inp->VUI_vcl_initial_cpb_removal_delay_length_minus1,
                       p_Inp->VUI_vcl_cpb_removal_delay_length_minus1,
                       p_Inp->VUI_vcl_dpb_output_delay_length_minus1,
                       p_Inp->VUI_vcl_time_offset_length};
  auto fill_hrd = [](HrdParams* h, const HrdKeys& k) {
    // Clamping protects the fixed arrays. The configuration has one rate, size and CBR value per
    // group, so every buffer entry receives the same ones.
    h->cpb_cnt_minus1 = (unsigned)std::clamp(k.cpb_cnt_minus1, 0, MAX_CPB_CNT - 1);
    h->bit_rate_scale = (unsigned)k.bit_rate_scale;
    h->cpb_size_scale = (unsigned)k.cpb_size_scale;
    for (unsigned s = 0; s <= h->cpb_cnt_minus1; ++s) {
      h->bit_rate_value_minus1[s] = (unsigned)k.bit_rate_value_minus1;
      h->cpb_size_value_minus1[s] = (unsigned)k.cpb_size_value_minus1;
      h->cbr_flag[s] = (unsigned)k.cbr_flag;
    }
    h->initial_cpb_removal_delay_length_minus1 = (unsigned)k.initial_delay;
    h->cpb_removal_delay_length_minus1 = (unsigned)k.removal_delay;
    h->dpb_output_delay_length_minus1 = (unsigned)k.output_delay;
    h->time_offset_length = (unsigned)k.time_offset;
  };
  v->nal_hrd_parameters_present_flag = p_Inp->VUI_nal_hrd_parameters_present_flag;
  // Filled even when the present flag is 0; the writer then leaves the structure out.
  fill_hrd(&v->nal_hrd, nal);
  v->vcl_hrd_parameters_present_flag = p_Inp->VUI_vcl_hrd_parameters_present_flag;
  fill_hrd(&v->vcl_hrd, vcl);
  v->low_delay_hrd_flag = p_Inp->VUI_low_delay_hrd_flag;
  v->pic_struct_present_flag = p_Inp->VUI_pic_struct_present_flag;
  v->bitstream_restriction_flag = p_Inp->VUI_bitstream_restriction_flag;
  v->motion_vectors_over_pic_boundaries_flag = p_Inp->VUI_motion_vectors_over_pic_boundaries_flag;
  v->max_bytes_per_pic_denom = (unsigned)p_Inp->VUI_max_bytes_per_pic_denom;
  v->max_bits_per_mb_denom = (unsigned)p_Inp->VUI_max_bits_per_mb_denom;
  v->log2_max_mv_length_horizontal = (unsigned)p_Inp->VUI_log2_max_mv_length_horizontal;
  v->log2_max_mv_length_vertical = (unsigned)p_Inp->VUI_log2_max_mv_length_vertical;
  // Neither value may exceed what the level allows, and reordering may not exceed the buffering.
  // Keys of 16 and 8 with a limit of 4 frames give 4 and 4. Negative keys are raised to 0 before
  // the unsigned conversion.
  v->max_dec_frame_buffering =
      (unsigned)std::min(std::max(p_Inp->VUI_max_dec_frame_buffering, 0), max_dpb_frames(sps));
  v->num_reorder_frames =
      std::min((unsigned)std::max(p_Inp->VUI_num_reorder_frames, 0), v->max_dec_frame_buffering);

  // Has to follow the copies above, since it replaces them. matrix_coefficients 0 is the
  // standard's code for RGB samples, and 2 leaves primaries and transfer unspecified. All other
  // optional parts are switched off, so their configured values are not written.
  if (p_Inp->output_format.colour_model == 1 && sps->chroma_format_idc == 3) {
    printf("VUI: writing Sequence Parameter VUI to signal RGB format\n");
    v->aspect_ratio_info_present_flag = 0;
    v->overscan_info_present_flag = 0;
    v->video_signal_type_present_flag = 1;
    v->video_format = 2;
    v->video_full_range_flag = 1;
    v->colour_description_present_flag = 1;
    v->colour_primaries = 2;
    v->transfer_characteristics = 2;
    v->matrix_coefficients = 0;
    v->chroma_loc_info_present_flag = 0;
    v->timing_info_present_flag = 0;
    v->nal_hrd_parameters_present_flag = 0;
    v->vcl_hrd_parameters_present_flag = 0;
    v->pic_struct_present_flag = 0;
    v->bitstream_restriction_flag = 0;
  }
}

int max_dpb_frames(const SeqParamSet* sps) { return level_dpb_frames(sps); }

// Besides filling the set this can change the configuration itself, see the non-FRExt branch. The
// given SPS must already hold its size, interlace and reference fields.
void GeneratePictureParameterSet(PicParamSet* pps, const SeqParamSet* sps, VideoParams* p_Vid,
                                 InputParams* p_Inp, int pps_id, int weighted_pred_flag,
                                 int weighted_bipred_idc, int cb_qp_offset, int cr_qp_offset) {
  const bool frext = is_frext_profile(p_Inp->ProfileIDC);
  pps->is_valid = 1;
  pps->pic_parameter_set_id = (unsigned)pps_id;
  pps->seq_parameter_set_id = (unsigned)sps->seq_parameter_set_id;
  pps->entropy_coding_mode_flag = p_Inp->SymbolMode != 0;

  for (int i = 0; i < MAX_SCALING_LISTS; ++i) pps->pic_scaling_list_present_flag[i] = 0;
  if (frext) {
    pps->transform_8x8_mode_flag = p_Inp->Transform8x8Mode != 0;
    // Bit 1 of the matrix key and of each list key belongs to the picture set. A matrix key of 3
    // therefore sends matrices in both sets and 1 only in the sequence set.
    pps->pic_scaling_matrix_present_flag = (p_Inp->ScalingMatrixPresentFlag >> 1) & 1;
    if (pps->pic_scaling_matrix_present_flag)
      for (int i = 0; i < MAX_SCALING_LISTS; ++i)
        pps->pic_scaling_list_present_flag[i] =
            (i < 6 || pps->transform_8x8_mode_flag) ? (scaling_list_key(p_Inp, i) >> 1) & 1 : 0;
  } else {
    pps->transform_8x8_mode_flag = 0;
    pps->pic_scaling_matrix_present_flag = 0;
    // The key is cleared in the shared record too, so that later readers do not use an 8x8
    // transform that the stream does not announce.
    p_Inp->Transform8x8Mode = 0;
  }

  pps->bottom_field_pic_order_in_frame_present_flag =
      p_Vid->bottom_field_pic_order_in_frame_present_flag;

  pps->num_slice_groups_minus1 =
      (unsigned)std::clamp(p_Inp->num_slice_groups_minus1, 0, MAX_SLICE_GROUPS - 1);
  if (pps->num_slice_groups_minus1 > 0) {
    const unsigned groups = pps->num_slice_groups_minus1;
    // The number of map units follows from the SPS, so the SPS must be final here. The 64-bit
    // product avoids overflow for large pictures. One zeroed byte is allocated per unit for every
    // map type, though only type 6 fills them; units that are not filled belong to group 0.
    const int64_t map_units = ((int64_t)sps->pic_height_in_map_units_minus1 + 1) *
                              ((int64_t)sps->pic_width_in_mbs_minus1 + 1);
    pps->slice_group_id = (byte*)calloc((size_t)map_units, 1);
    if (!pps->slice_group_id) exit_out_of_memory("GeneratePictureParameterSet: slice_group_id");
    pps->slice_group_map_type = (unsigned)p_Inp->slice_group_map_type;
    switch (pps->slice_group_map_type) {
      case 0:
        // The upper bound is included because groups holds the count minus one: each group has a
        // run length. If no slice-group file was read, the lengths are 0.
        for (unsigned i = 0; i <= groups; ++i)
          pps->run_length_minus1[i] =
              p_Inp->run_length_minus1 ? (unsigned)p_Inp->run_length_minus1[i] : 0;
        break;
      case 2: {
        // Corners lie on the map: at most its last unit.
        const unsigned limit = (unsigned)(map_units - 1);
        // One rectangle fewer than there are groups: the last group takes all units outside the
        // rectangles. A negative configured corner turns into a huge unsigned value and is
        // therefore limited to the last unit.
        for (unsigned i = 0; i < groups; ++i) {
          pps->top_left[i] = std::min(p_Inp->top_left ? (unsigned)p_Inp->top_left[i] : 0u, limit);
          pps->bottom_right[i] =
              std::min(p_Inp->bottom_right ? (unsigned)p_Inp->bottom_right[i] : 0u, limit);
        }
        break;
      }
      case 3:
      case 4:
      case 5:
        // Types 3 to 5 change from picture to picture, so no map is stored, only the direction and
        // speed of growth.
        pps->slice_group_change_direction_flag = p_Inp->slice_group_change_direction_flag;
        pps->slice_group_change_rate_minus1 = (unsigned)p_Inp->slice_group_change_rate_minus1;
        break;
      case 6: {
        const int frame_mbs_only = sps->frame_mbs_only_flag;
        const int64_t units =
            (int64_t)((p_Inp->OutputHeight + p_Vid->auto_crop_bottom) / 16 / (2 - frame_mbs_only)) *
            ((p_Inp->OutputWidth + p_Vid->auto_crop_right) / 16);
        pps->pic_size_in_map_units_minus1 = (unsigned)(units - 1);
        // The copy is limited to the smaller of the picture's unit count and the allocated size,
        // so it stays within slice_group_id.
        const int64_t n = std::min(units, map_units);
        for (int64_t i = 0; i < n; ++i)
          pps->slice_group_id[i] = p_Inp->slice_group_id ? p_Inp->slice_group_id[i] : 0;
        break;
      }
      default: break;
    }
  }

  // Default number of active references: each frame counts once in progressive coding and as two
  // fields otherwise. Four frames give 3 or 7 after subtracting one. With no reference frames the
  // result would be -1, so it is held at 0 before the conversion to byte.
  const int refs = (int)sps->num_ref_frames;
  const int active = sps->frame_mbs_only_flag ? refs - 1 : 2 * refs - 1;
  pps->num_ref_idx_l0_active_minus1 = (byte)std::max(active, 0);
  pps->num_ref_idx_l1_active_minus1 = (byte)std::max(active, 0);
  pps->weighted_pred_flag = (byte)weighted_pred_flag;
  pps->weighted_bipred_idc = (byte)weighted_bipred_idc;

  // Offsets of 0 put the starting point at QP 26; slices carry the remaining difference in their
  // own header.
  pps->pic_init_qp_minus26 = 0;
  pps->pic_init_qs_minus26 = 0;
  pps->chroma_qp_index_offset = cb_qp_offset;
  pps->cb_qp_offset = cb_qp_offset;
  // Only FRExt profiles can transmit a separate Cr offset. The others have to use the Cb value
  // here, to match what a decoder applies.
  pps->cr_qp_offset = frext ? cr_qp_offset : cb_qp_offset;

  pps->deblocking_filter_control_present_flag =
      (p_Inp->DFParametersFlag || p_Inp->RDPictureDeblocking) ? 1 : 0;
  pps->constrained_intra_pred_flag = p_Inp->UseConstrainedIntraPred;
  pps->redundant_pic_cnt_present_flag = p_Inp->UseRedundantPicture;
}

// ---------------------------------------------------------------------------
// RBSP syntax
// ---------------------------------------------------------------------------

int write_scaling_list(const int16_t* list, int16_t* list_in_use, int size, int16_t* use_default,
                       Bitstream* bs) {
  // Follows the scan order and sends each entry as the difference from the one before, beginning
  // from 8. Along the way it builds in list_in_use the list a decoder would reconstruct, which can
  // differ from `list` when a zero ends it early.
  const byte* scan = size == 16 ? frame_scan_4x4_raster : frame_scan_8x8_raster;
  int last = 8, next = 8, bits = 0;
  for (int i = 0; i < size; ++i) {
    const int j = scan[i];
    if (next != 0) {
      // Differences are sent modulo 256 within -128..127. Going from 8 to 200 is 192, sent as -64;
      // the decoder computes 8 - 64 + 256 = 200.
      int delta = list[j] - last;
      if (delta < -128)
        delta += 256;
      else if (delta > 127)
        delta -= 256;
      bits += write_se_element("   : delta_sl   ", delta, bs);
      next = list[j];
      // A zero in the very first position asks for the default list. The flag is only ever raised
      // here; resetting it is up to the caller.
      if (j == 0 && next == 0) *use_default = 1;
    }
    // A zero later in the list ends the transmission and the last value is repeated to the end.
    // The entries 10, 12, 0 are sent as 2, 2, -12, and every remaining position takes 12.
    if (next != 0) last = next;
    list_in_use[j] = (int16_t)last;
  }
  return bits;
}

// Returns the number of bits written. The limited count is both sent and used as loop bound, so
// the announced number of buffers matches the entries that follow.
int write_hrd_syntax(const HrdParams* hrd, Bitstream* bs) {
  int bits = 0;
  const unsigned count = std::min<unsigned>(hrd->cpb_cnt_minus1, MAX_CPB_CNT - 1);
  bits += write_ue_element("VUI: cpb_cnt_minus1", count, bs);
  bits += write_bits_element(4, "VUI: bit_rate_scale", hrd->bit_rate_scale, bs);
  bits += write_bits_element(4, "VUI: cpb_size_scale", hrd->cpb_size_scale, bs);
  for (unsigned s = 0; s <= count; ++s) {
    bits += write_ue_element("VUI: bit_rate_value_minus1", hrd->bit_rate_value_minus1[s], bs);
    bits += write_ue_element("VUI: cpb_size_value_minus1", hrd->cpb_size_value_minus1[s], bs);
    bits += write_flag_element("VUI: cbr_flag", (int)hrd->cbr_flag[s], bs);
  }
  bits += write_bits_element(5, "VUI: initial_cpb_removal_delay_length_minus1",
                             hrd->initial_cpb_removal_delay_length_minus1, bs);
  bits += write_bits_element(5, "VUI: cpb_removal_delay_length_minus1",
                             hrd->cpb_removal_delay_length_minus1, bs);
  bits += write_bits_element(5, "VUI: dpb_output_delay_length_minus1",
                             hrd->dpb_output_delay_length_minus1, bs);
  bits += write_bits_element(5, "VUI: time_offset_length", hrd->time_offset_length, bs);
  return bits;
}

// Each optional group is preceded by its flag and written only if the flag is set, so the order of
// these calls is the syntax itself and cannot be changed. Returns the number of bits.
int write_vui_syntax(const SeqParamSet* sps, Bitstream* bs) {
  const VuiParams* v = &sps->vui_seq_parameters;
  int bits = 0;
  bits += write_flag_element("VUI: aspect_ratio_info_present_flag",
                             v->aspect_ratio_info_present_flag, bs);
  if (v->aspect_ratio_info_present_flag) {
    bits += write_bits_element(8, "VUI: aspect_ratio_idc", v->aspect_ratio_idc, bs);
    // 255 is the extended ratio code; only then are the explicit width and height part of the
    // syntax.
    if (v->aspect_ratio_idc == 255) {
      bits += write_bits_element(16, "VUI: sar_width", v->sar_width, bs);
      bits += write_bits_element(16, "VUI: sar_height", v->sar_height, bs);
    }
  }
  bits += write_flag_element("VUI: overscan_info_present_flag", v->overscan_info_present_flag, bs);
  if (v->overscan_info_present_flag)
    bits += write_flag_element("VUI: overscan_appropriate_flag", v->overscan_appropriate_flag, bs);
  bits += write_flag_element("VUI: video_signal_type_present_flag",
                             v->video_signal_type_present_flag, bs);
  if (v->video_signal_type_present_flag) {
    bits += write_bits_element(3, "VUI: video_format", v->video_format, bs);
    bits += write_flag_element("VUI: video_full_range_flag", v->video_full_range_flag, bs);
    bits += write_flag_element("VUI: colour_description_present_flag",
                               v->colour_description_present_flag, bs);
    if (v->colour_description_present_flag) {
      bits += write_bits_element(8, "VUI: colour_primaries", v->colour_primaries, bs);
      bits +=
          write_bits_element(8, "VUI: transfer_characteristics", v->transfer_characteristics, bs);
      bits += write_bits_element(8, "VUI: matrix_coefficients", v->matrix_coefficients, bs);
    }
  }
  bits +=
      write_flag_element("VUI: chroma_loc_info_present_flag", v->chroma_loc_info_present_flag, bs);
  if (v->chroma_loc_info_present_flag) {
    bits += write_ue_element("VUI: chroma_sample_loc_type_top_field",
                             v->chroma_sample_loc_type_top_field, bs);
    bits += write_ue_element("VUI: chroma_sample_loc_type_bottom_field",
                             v->chroma_sample_loc_type_bottom_field, bs);
  }
  bits += write_flag_element("VUI: timing_info_present_flag", v->timing_info_present_flag, bs);
  if (v->timing_info_present_flag) {
    bits += write_bits_element(32, "VUI: num_units_in_tick", v->num_units_in_tick, bs);
    bits += write_bits_element(32, "VUI: time_scale", v->time_scale, bs);
    bits += write_flag_element("VUI: fixed_frame_rate_flag", v->fixed_frame_rate_flag, bs);
  }
  bits += write_flag_element("VUI: nal_hrd_parameters_present_flag",
                             v->nal_hrd_parameters_present_flag, bs);
  if (v->nal_hrd_parameters_present_flag) bits += write_hrd_syntax(&v->nal_hrd, bs);
  bits += write_flag_element("VUI: vcl_hrd_parameters_present_flag",
                             v->vcl_hrd_parameters_present_flag, bs);
  if (v->vcl_hrd_parameters_present_flag) bits += write_hrd_syntax(&v->vcl_hrd, bs);
  if (v->nal_hrd_parameters_present_flag || v->vcl_hrd_parameters_present_flag)
    bits += write_flag_element("VUI: low_delay_hrd_flag", v->low_delay_hrd_flag, bs);
  bits += write_flag_element("VUI: pic_struct_present_flag", v->pic_struct_present_flag, bs);
  bits += write_flag_element("VUI: bitstream_restriction_flag", v->bitstream_restriction_flag, bs);
  if (v->bitstream_restriction_flag) {
    bits += write_flag_element("VUI: motion_vectors_over_pic_boundaries_flag",
                               v->motion_vectors_over_pic_boundaries_flag, bs);
    bits += write_ue_element("VUI: max_bytes_per_pic_denom", v->max_bytes_per_pic_denom, bs);
    bits += write_ue_element("VUI: max_bits_per_mb_denom", v->max_bits_per_mb_denom, bs);
    bits += write_ue_element("VUI: log2_max_mv_length_horizontal", v->log2_max_mv_length_horizontal,
                             bs);
    bits +=
        write_ue_element("VUI: log2_max_mv_length_vertical", v->log2_max_mv_length_vertical, bs);
    bits += write_ue_element("VUI: num_reorder_frames", v->num_reorder_frames, bs);
    bits += write_ue_element("VUI: max_dec_frame_buffering", v->max_dec_frame_buffering, bs);
  }
  return bits;
}

// Serves both kinds of sequence set: subset 0 writes the ordinary SPS, 1 the subset SPS with the
// multiview extension. The buffer must be zeroed and hold MAXRBSPSIZE bytes. Returns the length in
// bytes including the trailing bits.
int write_seq_parameter_set_rbsp(VideoParams* p_Vid, SeqParamSet* sps, byte* rbsp, int subset) {
  assert(rbsp != NULL);
  Bitstream stream = rbsp_bitstream(rbsp);
  Bitstream* bs = &stream;
  const int profile = sps->profile_idc;
  int written_profile = profile;
  if (subset) {
    // The extension can only be attached to multiview and 3D-video profiles, so any other profile
    // here is a caller error.
    assert(sps->profile_idc == MULTIVIEW_HIGH || sps->profile_idc == STEREO_HIGH ||
           sps->profile_idc == ThreeDV_HIGH || sps->profile_idc == ThreeDV_EXTEND_HIGH);
  } else if (is_multiview_profile(profile)) {
    written_profile = HIGH_PROFILE;  // the base view of a multiview or 3D-video stream
  }

  write_bits_element(8, "SPS: profile_idc", (uint32_t)written_profile, bs);
  write_flag_element("SPS: constrained_set0_flag", sps->constrained_set0_flag, bs);
  write_flag_element("SPS: constrained_set1_flag", sps->constrained_set1_flag, bs);
  write_flag_element("SPS: constrained_set2_flag", sps->constrained_set2_flag, bs);
  write_flag_element("SPS: constrained_set3_flag", sps->constrained_set3_flag, bs);
  write_bits_element(4, "SPS: reserved_zero_4bits", 0, bs);
  write_bits_element(8, "SPS: level_idc", (uint32_t)sps->level_idc, bs);
  write_ue_element("SPS: seq_parameter_set_id", (uint32_t)sps->seq_parameter_set_id, bs);

  if (is_high_class_profile(profile)) {
    write_ue_element("SPS: chroma_format_idc", (uint32_t)sps->chroma_format_idc, bs);
    if (sps->chroma_format_idc == 3)
      write_flag_element("SPS: separate_colour_plane_flag", sps->separate_colour_plane_flag, bs);
    write_ue_element("SPS: bit_depth_luma_minus8", (uint32_t)sps->bit_depth_luma_minus8, bs);
    write_ue_element("SPS: bit_depth_chroma_minus8", (uint32_t)sps->bit_depth_chroma_minus8, bs);
    write_flag_element("SPS: lossless_qpprime_y_zero_flag", p_Vid->lossless_qpprime_flag, bs);
    write_flag_element("SPS: seq_scaling_matrix_present_flag", sps->seq_scaling_matrix_present_flag,
                       bs);
    if (sps->seq_scaling_matrix_present_flag) {
      const int lists = sps->chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        write_flag_element("SPS: seq_scaling_list_present_flag",
                           sps->seq_scaling_list_present_flag[i], bs);
        // Sending a list also updates its in-use copy, so writing the set changes the component's
        // quantisation matrices.
        if (sps->seq_scaling_list_present_flag[i]) write_scaling_list_number(p_Vid, i, bs);
      }
    }
  }

  write_ue_element("SPS: log2_max_frame_num_minus4", (uint32_t)sps->log2_max_frame_num_minus4, bs);
  write_ue_element("SPS: pic_order_cnt_type", (uint32_t)sps->pic_order_cnt_type, bs);
  // Type 2 derives the display order from frame_num and needs no further fields, which is why
  // neither branch handles it.
  if (sps->pic_order_cnt_type == 0) {
    write_ue_element("SPS: log2_max_pic_order_cnt_lsb_minus4",
                     (uint32_t)sps->log2_max_pic_order_cnt_lsb_minus4, bs);
  } else if (sps->pic_order_cnt_type == 1) {
    write_flag_element("SPS: delta_pic_order_always_zero_flag",
                       sps->delta_pic_order_always_zero_flag, bs);
    write_se_element("SPS: offset_for_non_ref_pic", sps->offset_for_non_ref_pic, bs);
    write_se_element("SPS: offset_for_top_to_bottom_field", sps->offset_for_top_to_bottom_field,
                     bs);
    // The limited count is sent too, so the number of offsets that follow always matches it.
    const unsigned cycle =
        std::min<unsigned>(sps->num_ref_frames_in_pic_order_cnt_cycle, MAX_REF_FRAMES_IN_POC_CYCLE);
    write_ue_element("SPS: num_ref_frames_in_pic_order_cnt_cycle", cycle, bs);
    for (unsigned k = 0; k < cycle; ++k)
      write_se_element("SPS: offset_for_ref_frame", sps->offset_for_ref_frame[k], bs);
  }

  write_ue_element("SPS: num_ref_frames", sps->num_ref_frames, bs);
  write_flag_element("SPS: gaps_in_frame_num_value_allowed_flag",
                     sps->gaps_in_frame_num_value_allowed_flag, bs);
  write_ue_element("SPS: pic_width_in_mbs_minus1", sps->pic_width_in_mbs_minus1, bs);
  write_ue_element("SPS: pic_height_in_map_units_minus1", sps->pic_height_in_map_units_minus1, bs);
  write_flag_element("SPS: frame_mbs_only_flag", sps->frame_mbs_only_flag, bs);
  if (!sps->frame_mbs_only_flag)
    write_flag_element("SPS: mb_adaptive_frame_field_flag", sps->mb_adaptive_frame_field_flag, bs);
  write_flag_element("SPS: direct_8x8_inference_flag", sps->direct_8x8_inference_flag, bs);
  write_flag_element("SPS: frame_cropping_flag", sps->frame_cropping_flag, bs);
  // The syntax order is left, right, top, bottom, in the crop units computed by
  // fill_seq_parameter_set.
  if (sps->frame_cropping_flag) {
    write_ue_element("SPS: frame_cropping_rect_left_offset", sps->frame_cropping_rect_left_offset,
                     bs);
    write_ue_element("SPS: frame_cropping_rect_right_offset", sps->frame_cropping_rect_right_offset,
                     bs);
    write_ue_element("SPS: frame_cropping_rect_top_offset", sps->frame_cropping_rect_top_offset,
                     bs);
    write_ue_element("SPS: frame_cropping_rect_bottom_offset",
                     sps->frame_cropping_rect_bottom_offset, bs);
  }
  write_flag_element("SPS: vui_parameters_present_flag", sps->vui_parameters_present_flag, bs);
  if (sps->vui_parameters_present_flag) write_vui_syntax(sps, bs);

  // The extension must come after the complete ordinary syntax including the VUI, and before the
  // trailing bits that close the RBSP.
  if (subset) write_subset_extension(p_Vid, sps, bs);
  return finish_rbsp(bs);
}

int write_pic_parameter_set_rbsp(VideoParams* p_Vid, PicParamSet* pps, byte* rbsp) {
  assert(rbsp != NULL);
  Bitstream stream = rbsp_bitstream(rbsp);
  Bitstream* bs = &stream;
  // Profile and chroma format decide which fields exist. They come from the active SPS; if none is
  // active the configuration is used instead.
  const SeqParamSet* sps = p_Vid->active_sps;
  const int profile = sps ? sps->profile_idc : p_Vid->p_Inp->ProfileIDC;
  const int chroma_format_idc =
      sps ? sps->chroma_format_idc : p_Vid->p_Inp->output_format.colour_format;
  const bool frext = is_high_class_profile(profile);
  // Taken again from the component at writing time, as it may have changed since the set was
  // generated. The set is updated as well, so both agree with what is sent.
  pps->bottom_field_pic_order_in_frame_present_flag =
      p_Vid->bottom_field_pic_order_in_frame_present_flag;

  write_ue_element("PPS: pic_parameter_set_id", pps->pic_parameter_set_id, bs);
  write_ue_element("PPS: seq_parameter_set_id", pps->seq_parameter_set_id, bs);
  write_flag_element("PPS: entropy_coding_mode_flag", pps->entropy_coding_mode_flag, bs);
  write_flag_element("PPS: bottom_field_pic_order_in_frame_present_flag",
                     pps->bottom_field_pic_order_in_frame_present_flag, bs);
  const unsigned groups = std::min<unsigned>(pps->num_slice_groups_minus1, MAX_SLICE_GROUPS - 1);
  write_ue_element("PPS: num_slice_groups_minus1", groups, bs);
  if (groups > 0) {
    write_ue_element("PPS: slice_group_map_type", pps->slice_group_map_type, bs);
    switch (pps->slice_group_map_type) {
      case 0:
        for (unsigned i = 0; i <= groups; ++i)
          write_ue_element("PPS: run_length_minus1[i]", pps->run_length_minus1[i], bs);
        break;
      case 2:
        for (unsigned i = 0; i < groups; ++i) {
          write_ue_element("PPS: top_left[i]", pps->top_left[i], bs);
          write_ue_element("PPS: bottom_right[i]", pps->bottom_right[i], bs);
        }
        break;
      case 3:
      case 4:
      case 5:
        write_flag_element("PPS: slice_group_change_direction_flag",
                           pps->slice_group_change_direction_flag, bs);
        write_ue_element("PPS: slice_group_change_rate_minus1", pps->slice_group_change_rate_minus1,
                         bs);
        break;
      case 6: {
        write_ue_element("PPS: pic_size_in_map_units_minus1", pps->pic_size_in_map_units_minus1,
                         bs);
        // Enough bits for the highest group number, where groups is the count minus one: two
        // groups need 1 bit, three or four need 2, and five to eight need 3.
        const int id_bits = groups >= 4 ? 3 : (groups >= 2 ? 2 : 1);
        // Without a stored map the loop ends at once and no identifiers are written.
        for (unsigned i = 0; i <= pps->pic_size_in_map_units_minus1 && pps->slice_group_id; ++i)
          write_bits_element(id_bits, "PPS: >slice_group_id[i]", pps->slice_group_id[i], bs);
        break;
      }
      default: break;
    }
  }
  write_ue_element("PPS: num_ref_idx_l0_active_minus1", pps->num_ref_idx_l0_active_minus1, bs);
  write_ue_element("PPS: num_ref_idx_l1_active_minus1", pps->num_ref_idx_l1_active_minus1, bs);
  write_flag_element("PPS: weighted_pred_flag", pps->weighted_pred_flag, bs);
  write_bits_element(2, "PPS: weighted_bipred_idc", pps->weighted_bipred_idc, bs);
  write_se_element("PPS: pic_init_qp_minus26", pps->pic_init_qp_minus26, bs);
  write_se_element("PPS: pic_init_qs_minus26", pps->pic_init_qs_minus26, bs);
  write_se_element("PPS: chroma_qp_index_offset",
                   frext ? pps->cb_qp_offset : pps->chroma_qp_index_offset, bs);
  write_flag_element("PPS: deblocking_filter_control_present_flag",
                     pps->deblocking_filter_control_present_flag, bs);
  write_flag_element("PPS: constrained_intra_pred_flag", pps->constrained_intra_pred_flag, bs);
  write_flag_element("PPS: redundant_pic_cnt_present_flag", pps->redundant_pic_cnt_present_flag,
                     bs);
  // These fields are an optional tail without a flag of its own: a decoder notices them by finding
  // more data before the trailing bits. They must therefore stay last and be left out for other
  // profiles.
  if (frext) {
    write_flag_element("PPS: transform_8x8_mode_flag", pps->transform_8x8_mode_flag, bs);
    write_flag_element("PPS: pic_scaling_matrix_present_flag", pps->pic_scaling_matrix_present_flag,
                       bs);
    if (pps->pic_scaling_matrix_present_flag) {
      // Six 4x4 lists, plus the 8x8 lists if that transform is on: 6 without it, 8 for 4:2:0 or
      // 4:2:2, and 12 for 4:4:4.
      const int lists =
          6 + (chroma_format_idc == 3 ? 6 : 2) * (pps->transform_8x8_mode_flag ? 1 : 0);
      for (int i = 0; i < lists; ++i) {
        write_flag_element("PPS: pic_scaling_list_present_flag",
                           pps->pic_scaling_list_present_flag[i], bs);
        if (pps->pic_scaling_list_present_flag[i]) write_scaling_list_number(p_Vid, i, bs);
      }
    }
    write_se_element("PPS: second_chroma_qp_index_offset", pps->cr_qp_offset, bs);
  }
  return finish_rbsp(bs);
}

// Writes one element for the views from first_view on, either as plain values or relative to a
// reference, and returns the bits used. If first_view is not below the view count, nothing is
// written.
int write_acquisition_element(const AcquisitionElement* element, int num_views, Bitstream* bs,
                              int pred_direction) {
  const int first = element->first_view;
  int n = std::min(num_views, MAX_ACQUISITION_VIEWS) - first;
  int bits = 0;
  // With a single view the equality flag carries no information and is not in the syntax. When the
  // flag is set, the first view stands for all of them.
  if (n >= 2) {
    bits += write_flag_element("3dv_acquisition_info:element_equal_flag",
                               element->element_equal_flag, bs);
    if (element->element_equal_flag) n = 1;
  }
  for (int j = first; j < first + n; ++j) {
    if (pred_direction == 2) {
      if (j == first) {
        // The precision is common to all views and so is sent once, ahead of the first. Depending
        // on prec_mode it is a precision value or a mantissa length; the length is sent minus one
        // to fit in 5 bits.
        if (element->prec_mode)
          bits += write_bits_element(5, "3dv_acquisition_info:prec", (uint32_t)element->prec, bs);
        else
          bits += write_bits_element(5, "3dv_acquisition_info:matissa_len_minus1",
                                     (uint32_t)(element->fixed_mantissa_len - 1), bs);
      }
      bits += write_bits_element(1, "3dv_acquisition_info:sign", (uint32_t)element->sign[j], bs);
      bits += write_bits_element(element->exponent_size, "3dv_acquisition_info:exponent",
                                 (uint32_t)element->exponent[j], bs);
      // The mantissa width belongs to each value, so it may differ from view to view.
      bits += write_bits_element(element->mantissa_len[j], "3dv_acquisition_info:mantissa",
                                 (uint32_t)element->mantissa[j], bs);
    } else {
      bits += write_flag_element("3dv_acquisition_info:element_skip_skip_flag",
                                 element->element_skip_flag[j], bs);
      // Sign and exponent are sent as they are and only the mantissa as a difference. sign_diff
      // and exponent_diff thus affect the skip flags but never reach the stream. A skipped view
      // repeats the reference exactly.
      if (!element->element_skip_flag[j]) {
        bits += write_bits_element(1, "3dv_acquisition_info:sign", (uint32_t)element->sign[j], bs);
        bits += write_flag_element("3dv_acquisition_info:exponent_skip",
                                   element->exponent_skip_flag[j], bs);
        if (!element->exponent_skip_flag[j])
          bits += write_bits_element(element->exponent_size, "3dv_acquisition_info:exponent",
                                     (uint32_t)element->exponent[j], bs);
        bits +=
            write_se_element("3dv_acquisition_info:mantissa_diff", element->mantissa_diff[j], bs);
      }
    }
  }
  return bits;
}

// The values come from the component's acquisition info and not from the tables inside dps, which
// supplies only the identifier and view count. The info must therefore be coded for the current
// frame before this call.
int write_depth_parameter_set_rbsp(VideoParams* p_Vid, DepthParamSet* dps, byte* rbsp) {
  assert(rbsp != NULL);
  Bitstream stream = rbsp_bitstream(rbsp);
  Bitstream* bs = &stream;
  const AcquisitionInfo* info = p_Vid->ThreeDV_acquisition_info;
  int bits = 0;
  write_ue_element("DPS: dep_parameter_set_id", (uint32_t)dps->dep_parameter_set_id, bs);
  // Sends a complete but empty set: the two zero depth flags and five zero camera flags say that
  // no element follows.
  if (!info) {  // nothing to code: no prediction and no element
    write_bits_element(2, "3dv_acquisition_info:pre_direcion", 2, bs);
    write_ue_element("DPS: num_views_minus1", (uint32_t)dps->num_views_minus1, bs);
    write_bits_element(2, "DPS: depth_near_flag, depth_far_flag", 0, bs);
    write_flag_element("DPS: vsp_param_flag", 1, bs);
    write_bits_element(5, "DPS: camera flags", 0, bs);
    return finish_rbsp(bs);
  }
  write_bits_element(2, "3dv_acquisition_info:pre_direcion", (uint32_t)info->pred_direction, bs);
  // Direction 1 names one reference and direction 0 two together with a weight. The weight of 64
  // that predict_acquisition_info sets goes with direction 1 and is therefore not written into the
  // 6-bit field.
  if (info->pred_direction == 0 || info->pred_direction == 1) {
    write_ue_element("3dv_acquisition_info:ref_element_id0", (uint32_t)info->ref_element_id0, bs);
    if (info->pred_direction == 0) {
      write_ue_element("3dv_acquisition_info:ref_element_id1", (uint32_t)info->ref_element_id1, bs);
      write_bits_element(6, "3dv_acquisition_info:pred_weight0", info->pred_weight0, bs);
    }
  }
  write_ue_element("DPS: num_views_minus1", (uint32_t)dps->num_views_minus1, bs);
  // The helper adds up bits through the pointer, but this function reports the length in bytes, so
  // the count is not used.
  write_acquisition_elements(info, kDepthElements, 2, true, bs, &bits);
  write_flag_element("DPS: vsp_param_flag", 1, bs);
  write_acquisition_elements(info, kCameraElements, 5, true, bs, &bits);
  return finish_rbsp(bs);
}

// ---------------------------------------------------------------------------
// NAL units
// ---------------------------------------------------------------------------

NalUnit* build_sps_nal_unit(VideoParams* p_Vid) {
  byte* rbsp = alloc_rbsp("SeqParameterSet:bitstream");
  const int len = write_seq_parameter_set_rbsp(p_Vid, p_Vid->active_sps, rbsp, 0);
  return pack_parameter_set(rbsp, len, NALU_TYPE_SPS);
}

// For depth this does more than write: it renews base set 0 and the coding positions first,
// because the extension reads both results.
NalUnit* build_subset_sps_nal_unit(VideoParams* p_Vid) {
  if (p_Vid->is_depth) {
    const InputParams* p_Inp = p_Vid->p_Inp;
    AcquisitionInfo* info = p_Vid->ThreeDV_acquisition_info;
    // With modes 1 and 2 the SPS carries the camera values, and the same values are kept as set 0.
    // Later depth sets then send only the elements that differ from it.
    if (p_Inp->AcquisitionIdc != 0 && info) {
      if (p_Vid->dps_list[0]) {
        if (p_Vid->active_dps == p_Vid->dps_list[0]) p_Vid->active_dps = nullptr;
        ReleaseDPS(p_Vid->dps_list[0]);
      }
      DepthParamSet* base = AllocDPS();
      init_dps_ids(base, p_Vid, 0);
      p_Vid->dps_list[0] = base;
      // The order matters: the values are loaded, then coded without reference because of the
      // forced flag, and only the finished tables are copied into the base set.
      fill_acquisition_info_from_cameras(p_Vid->partner_vid, p_Vid);
      predict_acquisition_info(p_Vid->partner_vid, p_Vid, 1);
      copy_acquisition_element_tables(base->acquisition_info, info);
    }
    // Needed before the writer runs, since it sends texture_voidx_delta. It comes after the camera
    // step, which refreshes the view count used here.
    fill_coding_positions(p_Vid);
  }
  byte* rbsp = alloc_rbsp("SeqParameterSet:bitstream");
  const int len = write_seq_parameter_set_rbsp(p_Vid, p_Vid->active_sps, rbsp, 1);
  return pack_parameter_set(rbsp, len, NALU_TYPE_SUB_SPS);
}

// `position` is an index into pps_list and not the identifier in the stream; the slot must hold a
// set.
NalUnit* build_pps_nal_unit(VideoParams* p_Vid, int position) {
  assert(position >= 0 && position < MAX_PPS && p_Vid->pps_list[position]);
  byte* rbsp = alloc_rbsp("PicParameterSet:bitstream");
  const int len = write_pic_parameter_set_rbsp(p_Vid, p_Vid->pps_list[position], rbsp);
  return pack_parameter_set(rbsp, len, NALU_TYPE_PPS);
}

// Needs an active depth set. With camera modes 1 and 2 the values of the current frame are loaded
// and predicted first. In mode 0 the acquisition info is written as it stands.
NalUnit* build_dps_nal_unit(VideoParams* p_Vid) {
  assert(p_Vid->active_dps != NULL);
  if (p_Vid->p_Inp->AcquisitionIdc != 0 && p_Vid->ThreeDV_acquisition_info) {
    fill_acquisition_info_from_cameras(p_Vid->partner_vid, p_Vid);
    predict_acquisition_info(p_Vid->partner_vid, p_Vid, 0);
    // Runs after the prediction, since that step produces the coded form of this frame's values.
    load_camera_params_from_acquisition_info(p_Vid->partner_vid, p_Vid);
  }
  byte* rbsp = alloc_rbsp("CamParameterSet:bitstream");
  const int len = write_depth_parameter_set_rbsp(p_Vid, p_Vid->active_dps, rbsp);
  return pack_parameter_set(rbsp, len, NALU_TYPE_DPS);
}

// ---------------------------------------------------------------------------
// Acquisition information
// ---------------------------------------------------------------------------

void predict_acquisition_info(VideoParams* p_VidTexture, VideoParams* p_VidDepth, int forced) {
  // Chooses a reference set, then codes all seven elements against it. `forced` codes everything
  // without reference, as the SPS needs. Without acquisition info nothing happens.
  AcquisitionInfo* info = p_VidDepth->ThreeDV_acquisition_info;
  if (!info) return;
  const InputParams* p_Inp = p_VidDepth->p_Inp;
  set_acquisition_precisions(info, p_Inp);

  // Placeholders for the case without prediction: the element coder takes references to valid
  // elements but does not read them in direction 2.
  const AcquisitionInfo* ref0 = info;
  const AcquisitionInfo* ref1 = info;
  if (forced) {
    info->pred_direction = 2;
  } else {
    const int frame = (p_VidTexture ? p_VidTexture : p_VidDepth)->input_frame_no;
    int found = -1;
    int64_t best = INT64_MAX;
    // Looks for the set whose source frame is nearest, in either direction. Distance 0 is the
    // current frame itself and is ruled out, as is any distance not below the frame number. At
    // frame 8, sets from frames 0, 4 and 6 have distances 8, 4 and 2, so the one from frame 6
    // wins. On a tie the lowest identifier is kept.
    for (int id = 1; id <= MAX_DPS_ID; ++id) {
      const DepthParamSet* dps = p_VidDepth->dps_list[id];
      if (!dps) continue;
      const int64_t distance = std::llabs((int64_t)frame - dps->source_frame_no);
      if (distance > 0 && distance < frame && distance < best) {
        best = distance;
        found = id;
      }
    }
    // If nothing suitable is found, base set 0 serves as reference in camera modes 1 and 2. In
    // mode 0, or when the chosen set has no tables, the values are coded without prediction.
    const int ref_id = found < 0 ? 0 : found;
    const DepthParamSet* ref = p_VidDepth->dps_list[ref_id];
    if ((found < 0 && p_Inp->AcquisitionIdc == 0) || !ref || !ref->acquisition_info) {
      info->pred_direction = 2;
    } else {
      info->pred_direction = 1;
      // Weight 64 gives the whole weight to the first reference, and both references are the same
      // set, so the predicted mantissa is exactly the reference's.
      info->pred_weight0 = 64;
      info->ref_element_id0 = info->ref_element_id1 = ref_id;
      ref0 = ref1 = ref->acquisition_info;
    }
  }
  // The base for change detection is always set 0, whichever set was chosen for prediction.
  // Without it every element counts as changed.
  const DepthParamSet* base_set = p_VidDepth->dps_list[0];
  const AcquisitionInfo* base = base_set ? base_set->acquisition_info : nullptr;
  for (int k = 0; k < NUM_ACQUISITION_ELEMENTS; ++k)
    predict_acquisition_element(acquisition_element(info, k),
                                base ? acquisition_element(base, k) : nullptr,
                                acquisition_element(ref0, k), acquisition_element(ref1, k), info,
                                forced, p_Inp->AcquisitionIdc);
}

// Loads the camera values of the current texture frame into the elements, uncoded;
// predict_acquisition_info has to follow to produce their coded form. Nothing is done without
// acquisition info or configuration.
void fill_acquisition_info_from_cameras(VideoParams* p_VidTexture, VideoParams* p_VidDepth) {
  AcquisitionInfo* info = p_VidDepth->ThreeDV_acquisition_info;
  const InputParams* dep = p_VidDepth->p_Inp;
  if (!info || !dep) return;
  const VideoParams* tex = p_VidTexture ? p_VidTexture : p_VidDepth;
  // The pixel-based values are scaled to the texture's coded width. If the texture has no
  // configuration the width is 0, which texture_scale turns into a factor of 1.
  const int original_width = tex->p_Inp ? tex->p_Inp->OriginalWidth : 0;
  double values[NUM_ACQUISITION_ELEMENTS][MAX_NUM_VIEWS];
  camera_values(dep, texture_scale(tex->width, original_width),
                camera_frame_index(dep, tex->input_frame_no), values);
  const int views = std::clamp(dep->NumOfViews, 0, MAX_NUM_VIEWS);
  for (int k = 0; k < NUM_ACQUISITION_ELEMENTS; ++k) {
    AcquisitionElement* e = acquisition_element(info, k);
    // Entries are ordered by camera_order slot, so index i is not the view index of the component.
    for (int i = 0; i < views; ++i) e->value[i] = values[k][i];
  }
}

// Searches the tables made by fill_coding_positions, so the answer is meaningful only after that
// has run. Returns -1 when the pair is not present or when there is no acquisition info.
int find_coding_position(const VideoParams* p_Vid, int is_depth, int view_index) {
  const AcquisitionInfo* info = p_Vid->ThreeDV_acquisition_info;
  const int positions = info ? 2 * std::clamp(info->num_views, 0, MAX_NUM_VIEWS) : 0;
  for (int p = 0; p < positions; ++p)
    if (p_Vid->coding_position_is_depth[p] == is_depth &&
        p_Vid->coding_position_view_index[p] == view_index)
      return p;
  return -1;
}

// ---------------------------------------------------------------------------
// Configuration checks
// ---------------------------------------------------------------------------

void check_parameter_set_config(const InputParams* p_Inp, const InputParams* texture) {
  // A texture record is passed only when the depth component is checked, so its presence tells the
  // two cases apart. The function returns normally only if all tests pass; a failing one ends the
  // run.
  const bool depth = texture != nullptr;
  const char* comp = depth ? "depth" : "texture";
  const int profile = p_Inp->ProfileIDC;
  if ((p_Inp->NumOfViews > 1 || depth) && !is_multiview_profile(profile))
    refuse(EXIT_BITSTREAM,
           "ProfileIDC %d of the %s component cannot be carried by its subset sequence parameter "
           "set: use 118, 128, 138 or 139.",
           profile, comp);

  // These keys go into fixed-width fields, so each must lie in 0..2^bits - 1: a 4-bit scale may be
  // 0 to 15, a 5-bit length 0 to 31. With VUI support off the keys are not tested.
  if (p_Inp->EnableVUISupport) {
    struct Width {
      const char* name;
      int value, bits;
    };
    const Width widths[] = {
        {"VUI_sar_width", p_Inp->VUI_sar_width, 16},
        {"VUI_sar_height", p_Inp->VUI_sar_height, 16},
        {"VUI_nal_bit_rate_scale", p_Inp->VUI_nal_bit_rate_scale, 4},
        {"VUI_nal_cpb_size_scale", p_Inp->VUI_nal_cpb_size_scale, 4},
        {"VUI_nal_initial_cpb_removal_delay_length_minus1",
         p_Inp->VUI_nal_initial_cpb_removal_delay_length_minus1, 5},
        {"VUI_nal_cpb_removal_delay_length_minus1", p_Inp->VUI_nal_cpb_removal_delay_length_minus1,
         5},
        {"VUI_nal_dpb_output_delay_length_minus1", p_Inp->VUI_nal_dpb_output_delay_length_minus1,
         5},
        {"VUI_nal_time_offset_length", p_Inp->VUI_nal_time_offset_length, 5},
        {"VUI_vcl_bit_rate_scale", p_Inp->VUI_vcl_bit_rate_scale, 4},
        {"VUI_vcl_cpb_size_scale", p_Inp->VUI_vcl_cpb_size_scale, 4},
        {"VUI_vcl_initial_cpb_removal_delay_length_minus1",
         p_Inp->VUI_vcl_initial_cpb_removal_delay_length_minus1, 5},
        {"VUI_vcl_cpb_removal_delay_length_minus1", p_Inp->VUI_vcl_cpb_removal_delay_length_minus1,
         5},
        {"VUI_vcl_dpb_output_delay_length_minus1", p_Inp->VUI_vcl_dpb_output_delay_length_minus1,
         5},
        {"VUI_vcl_time_offset_length", p_Inp->VUI_vcl_time_offset_length, 5},
    };
    for (const Width& w : widths)
      if (w.value < 0 || w.value >= (1 << w.bits))
        refuse(EXIT_PARAMETER, "%s %d of the %s component does not fit its %d bits.", w.name, w.value, comp,
               w.bits);
  }
  if (!depth) return;

  // Tested only where the threshold is written; the writer converts it to unsigned, so a negative
  // value would not survive.
  if (profile == ThreeDV_EXTEND_HIGH && p_Inp->InLoopJVF == 1 && p_Inp->ThresholdForInLoopJVF < 0)
    refuse(EXIT_PARAMETER, "ThresholdForInLoopJVF %d must not be negative.", p_Inp->ThresholdForInLoopJVF);
  const int idc = p_Inp->AcquisitionIdc;
  if (idc < 0 || idc > 2)
    refuse(VIEW_CONFIG_ERROR,
           "AcquisitionIdc %d of the depth view configuration must be 0, 1 or 2.", idc);
  // Mode 0 does not take its values from the camera lists, so the checks below do not apply.
  if (idc == 0) return;

  const int views = std::clamp(p_Inp->NumOfViews, 0, MAX_NUM_VIEWS);
  // A slot naming an uncoded view would get zeros from camera_values, so it is rejected here with
  // a clear message.
  for (int i = 0; i < views; ++i)
    if (lookup_view_index(p_Inp, p_Inp->camera_order[i]) < 0)
      refuse(VIEW_CONFIG_ERROR,
             "CameraOrder names view %d, which the depth component does not code.",
             p_Inp->camera_order[i]);
  // The syntax holds the length minus one, and an unsigned field cannot represent the -1 that a
  // length of 0 would give.
  if (p_Inp->MantissaLenDepthRange < 1)
    refuse(EXIT_PARAMETER, "MantissaLenDepthRange %d cannot be coded: it must be at least 1.",
           p_Inp->MantissaLenDepthRange);

  // A temporary, freshly initialised info supplies the precision mode, exponent size and first
  // view of each element, so the test uses the same limits as the later coding. It must be freed
  // on every way out.
  AcquisitionInfo* info = nullptr;
  get_mem_acquisition_info(&info);
  init_acquisition_info(info);
  set_acquisition_precisions(info, p_Inp);
  // Rounds up to whole macroblocks, the width that is really coded. An output width of 1000
  // becomes 1008, and with an original width of 1000 the scale is 1.008.
  const int coded_width = (texture->OutputWidth + 15) / 16 * 16;
  const double scale = texture_scale(coded_width, texture->OriginalWidth);
  // Without lists one pass still runs, so the intrinsic values are tested. Depth ranges read as 0
  // in that case.
  const int frames = std::max(p_Inp->camera_list_entries, 1);
  double values[NUM_ACQUISITION_ELEMENTS][MAX_NUM_VIEWS];
  for (int f = 0; f < frames; ++f) {
    camera_values(p_Inp, scale, f, values);
    for (int k = 0; k < NUM_ACQUISITION_ELEMENTS; ++k) {
      const AcquisitionElement* e = acquisition_element(info, k);
      // Views before first_view are not transmitted for this element, so their values need not be
      // codable.
      for (int i = e->first_view; i < views; ++i) {
        if (acquisition_value_codable(values[k][i], e->prec_mode, e->prec, e->fixed_mantissa_len,
                                      e->exponent_size))
          continue;
        // Copied first because e points into the info that is freed next. The release has to come
        // before refuse, which does not return.
        const int exponent_size = e->exponent_size;
        free_acquisition_info(info);
        refuse(EXIT_PARAMETER,
               "The %s value %g of view %d (frame %d) cannot be coded with a %d-bit exponent%s.",
               kElementNames[k], values[k][i], p_Inp->camera_order[i], f, exponent_size,
               k >= ACQ_DEPTH_NEAR ? " (depth ranges must be above 0)" : "");
      }
    }
  }
  free_acquisition_info(info);
}
