// Sequence and picture parameter sets: reading, tables, DPB size by level
// and the output picture formats.
#include "image.h"
#include "parset.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "activation.h"
#include "decoder.h"
#include "fatal.h"
#include "memalloc.h"
#include "scan_tables.h"
#include "scope_release.h"
#include "standins.h"
#include "vlc.h"
#include "exit_codes.h"

namespace {

// Luma samples per cropping unit, indexed by chroma_format_idc 0 to 3, so the index must have been
// range-checked first. For 4:2:0 (1) a unit is 2 columns by 2 rows, for 4:2:2 (2) it is 2 columns
// by 1 row. The SPS reader checks the cropping with these and update_output_formats() applies it
// with the same tables; the two must agree.
const int kCropUnitX[4] = {1, 2, 2, 1};
const int kCropUnitY[4] = {1, 2, 1, 1};

int start_bits(const Bitstream* s) { return s->bit_pos; }

}  // namespace

// Takes 64-bit arguments so that callers can pass sums and unsigned quantities without narrowing
// them. Both bounds are inclusive. A false result has already been reported, so callers just
// return and leave the set with is_valid at 0.
bool parset_value_in_range(const char* name, int64_t value, int64_t lo, int64_t hi) {
  if (value >= lo && value <= hi) return true;
  printf("%s %" PRId64 " out of range [%" PRId64 ", %" PRId64 "]; the parameter set is ignored\n",
         name, value, lo, hi);
  return false;
}

// Guards an element that must be present, at places where a truncated set would otherwise be read
// on past its end and still be accepted.
bool parset_data_left(const char* name, const Bitstream* s) {
  if (has_more_rbsp_data(s->streamBuffer, s->bit_pos, s->length)) return true;
  printf("%s: the RBSP ends before this element; the parameter set is ignored\n", name);
  return false;
}

// length counts bytes and bit_pos counts bits, hence the factor 8, done in 64 bits. A position
// past the end gives 0 instead of a negative count. The trailing bits of the RBSP are included, so
// this is an upper limit on the data left.
int64_t rbsp_bits_left(const Bitstream* s) {
  const int64_t left = (int64_t)s->length * 8 - s->bit_pos;
  return left > 0 ? left : 0;
}

// The first byte of the NAL unit is its header, so the payload starts at buf + 1 and is one byte
// shorter than len. A NAL unit of length 0 gives a payload of 0, not -1. The caller owns the
// returned partition and frees it with free_partitions(dp, 1).
SliceDataPartition* load_parameter_set_rbsp(NalUnit* nalu) {
  SliceDataPartition* dp = AllocPartition(1, (int)nalu->buf_capacity);
  const int payload = nalu->len > 0 ? (int)nalu->len - 1 : 0;
  load_rbsp(dp->bitstream, nalu->buf + 1, payload);
  return dp;
}

// ---------------------------------------------------------------- scaling lists

bool read_scaling_list(Bitstream* s, int* list, int size, int* use_default) {
  // The list arrives in scan order and is stored in raster order, so list[] is indexed by position
  // in the block and not by order of arrival. Any size other than 16 takes the 8x8 scan, so
  // callers pass 16 or 64.
  const byte* scan = size == 16 ? frame_scan_4x4_raster : frame_scan_8x8_raster;
  int last = 8, next = 8;
  *use_default = 0;
  // Each delta is added to the previous value modulo 256, and a result of 0 ends the coded part.
  // Starting from 8, deltas 8 and -16 give next = 16 and then 0: the first entry is 16, the other
  // entries repeat 16 and no further bits are read. If the very first delta is -8, next is 0 at j
  // = 0, which sets use_default and fills the list with 8.
  for (int j = 0; j < size; ++j) {
    const int pos = scan[j];
    if (next != 0) {
      const int delta = read_se_element("   : delta_sl   ", s);
      if (!parset_value_in_range("delta_sl", delta, -128, 127)) return false;
      next = (last + delta + 256) % 256;  // never negative for deltas in range
      *use_default = (j == 0 && next == 0);
    }
    // last carries the value just stored, so once next is 0 the same value is repeated to the end
    // of the list.
    list[pos] = next == 0 ? last : next;
    last = list[pos];
  }
  // True also covers the case where use_default was set; the caller has to look at that flag
  // before using the entries of the list. False leaves the list partly written.
  return true;
}

// ---------------------------------------------------------------- SPS

bool read_hrd_parameters(Bitstream* s, HrdParams* hrd, const char* prefix) {
  // One buffer is reused for the names of all elements; the prefix tells the callers' structures
  // apart in trace and error output.
  char name[80];
  snprintf(name, sizeof name, "%scpb_cnt_minus1", prefix);
  const int cpb_cnt_minus1 = read_ue_element(name, s);
  // The count limits the loop below, which writes the three per-buffer arrays, so it must be
  // checked before anything is stored. This is the only check that makes the function fail.
  if (!parset_value_in_range(name, cpb_cnt_minus1, 0, MAX_CPB_CNT - 1)) return false;
  hrd->cpb_cnt_minus1 = (unsigned)cpb_cnt_minus1;
  snprintf(name, sizeof name, "%sbit_rate_scale", prefix);
  hrd->bit_rate_scale = (unsigned)read_bits_element(4, name, s);
  snprintf(name, sizeof name, "%scpb_size_scale", prefix);
  hrd->cpb_size_scale = (unsigned)read_bits_element(4, name, s);
  // The count is coded minus 1, so the loop includes its upper limit: a value of 0 still reads one
  // set of rate, size and flag.
  for (int i = 0; i <= cpb_cnt_minus1; ++i) {
    snprintf(name, sizeof name, "%sbit_rate_value_minus1", prefix);
    hrd->bit_rate_value_minus1[i] = (unsigned)read_ue_element(name, s);
    snprintf(name, sizeof name, "%scpb_size_value_minus1", prefix);
    hrd->cpb_size_value_minus1[i] = (unsigned)read_ue_element(name, s);
    snprintf(name, sizeof name, "%scbr_flag", prefix);
    hrd->cbr_flag[i] = (unsigned)read_flag_element(name, s);
  }
  snprintf(name, sizeof name, "%sinitial_cpb_removal_delay_length_minus1", prefix);
  hrd->initial_cpb_removal_delay_length_minus1 = (unsigned)read_bits_element(5, name, s);
  snprintf(name, sizeof name, "%scpb_removal_delay_length_minus1", prefix);
  hrd->cpb_removal_delay_length_minus1 = (unsigned)read_bits_element(5, name, s);
  snprintf(name, sizeof name, "%sdpb_output_delay_length_minus1", prefix);
  hrd->dpb_output_delay_length_minus1 = (unsigned)read_bits_element(5, name, s);
  snprintf(name, sizeof name, "%stime_offset_length", prefix);
  hrd->time_offset_length = (unsigned)read_bits_element(5, name, s);
  return true;
}

// Both the NAL and the VCL parameters of the VUI are read through here into their own structures,
// under the same element names.
bool read_vui_hrd_parameters(SliceDataPartition* partition, HrdParams* hrd) {
  return read_hrd_parameters(partition->bitstream, hrd, "VUI: ");
}

bool read_vui_parameters(SliceDataPartition* partition, SeqParamSet* sps) {
  Bitstream* s = partition->bitstream;
  VuiParams* v = &sps->vui_seq_parameters;
  // An absent VUI is a success, not an error: nothing is read and the fields keep what the caller
  // put there. The same holds below for each group whose present flag is 0, so a user of a field
  // must test its flag first.
  if (!sps->vui_parameters_present_flag) return true;
  v->aspect_ratio_info_present_flag = read_flag_element("VUI: aspect_ratio_info_present_flag", s);
  if (v->aspect_ratio_info_present_flag) {
    v->aspect_ratio_idc = (unsigned)read_bits_element(8, "VUI: aspect_ratio_idc", s);
    // Only the value 255 is followed by an explicit width and height; for other values no bits may
    // be consumed here, or every later element would be misread.
    if (v->aspect_ratio_idc == 255) {
      v->sar_width = (unsigned)read_bits_element(16, "VUI: sar_width", s);
      v->sar_height = (unsigned)read_bits_element(16, "VUI: sar_height", s);
    }
  }
  v->overscan_info_present_flag = read_flag_element("VUI: overscan_info_present_flag", s);
  if (v->overscan_info_present_flag)
    v->overscan_appropriate_flag = read_flag_element("VUI: overscan_appropriate_flag", s);
  v->video_signal_type_present_flag = read_flag_element("VUI: video_signal_type_present_flag", s);
  if (v->video_signal_type_present_flag) {
    v->video_format = (unsigned)read_bits_element(3, "VUI: video_format", s);
    v->video_full_range_flag = read_flag_element("VUI: video_full_range_flag", s);
    v->colour_description_present_flag =
        read_flag_element("VUI: color_description_present_flag", s);
    if (v->colour_description_present_flag) {
      v->colour_primaries = (unsigned)read_bits_element(8, "VUI: colour_primaries", s);
      v->transfer_characteristics =
          (unsigned)read_bits_element(8, "VUI: transfer_characteristics", s);
      v->matrix_coefficients = (unsigned)read_bits_element(8, "VUI: matrix_coefficients", s);
    }
  }
  v->chroma_loc_info_present_flag = read_flag_element("VUI: chroma_loc_info_present_flag", s);
  if (v->chroma_loc_info_present_flag) {
    v->chroma_sample_loc_type_top_field =
        (unsigned)read_ue_element("VUI: chroma_sample_loc_type_top_field", s);
    v->chroma_sample_loc_type_bottom_field =
        (unsigned)read_ue_element("VUI: chroma_sample_loc_type_bottom_field", s);
  }
  v->timing_info_present_flag = read_flag_element("VUI: timing_info_present_flag", s);
  if (v->timing_info_present_flag) {
    v->num_units_in_tick = (unsigned)read_bits_element(32, "VUI: num_units_in_tick", s);
    v->time_scale = (unsigned)read_bits_element(32, "VUI: time_scale", s);
    v->fixed_frame_rate_flag = read_flag_element("VUI: fixed_frame_rate_flag", s);
  }
  v->nal_hrd_parameters_present_flag = read_flag_element("VUI: nal_hrd_parameters_present_flag", s);
  // A failed HRD read leaves the bit position in the middle of the structure, so nothing after it
  // can be parsed and the whole sequence set is given up.
  if (v->nal_hrd_parameters_present_flag && !read_vui_hrd_parameters(partition, &v->nal_hrd))
    return false;
  v->vcl_hrd_parameters_present_flag = read_flag_element("VUI: vcl_hrd_parameters_present_flag", s);
  if (v->vcl_hrd_parameters_present_flag && !read_vui_hrd_parameters(partition, &v->vcl_hrd))
    return false;
  // This flag is in the stream once if either HRD structure is present, and not at all if both are
  // absent.
  if (v->nal_hrd_parameters_present_flag || v->vcl_hrd_parameters_present_flag)
    v->low_delay_hrd_flag = read_flag_element("VUI: low_delay_hrd_flag", s);
  v->pic_struct_present_flag = read_flag_element("VUI: pic_struct_present_flag", s);
  v->bitstream_restriction_flag = read_flag_element("VUI: bitstream_restriction_flag", s);
  if (v->bitstream_restriction_flag) {
    v->motion_vectors_over_pic_boundaries_flag =
        read_flag_element("VUI: motion_vectors_over_pic_boundaries_flag", s);
    v->max_bytes_per_pic_denom = (unsigned)read_ue_element("VUI: max_bytes_per_pic_denom", s);
    v->max_bits_per_mb_denom = (unsigned)read_ue_element("VUI: max_bits_per_mb_denom", s);
    v->log2_max_mv_length_horizontal =
        (unsigned)read_ue_element("VUI: log2_max_mv_length_horizontal", s);
    v->log2_max_mv_length_vertical =
        (unsigned)read_ue_element("VUI: log2_max_mv_length_vertical", s);
    v->num_reorder_frames = (unsigned)read_ue_element("VUI: num_reorder_frames", s);
    v->max_dec_frame_buffering = (unsigned)read_ue_element("VUI: max_dec_frame_buffering", s);
  }
  return true;
}

// Fills sps from the stream and returns the number of bits consumed, on failure as well as on
// success. The result is told by is_valid: it is cleared first and set only by the last step, so
// every early return leaves an unusable set. The elements must be read in exactly this order
// because each one starts where the previous one ended.
int read_seq_parameter_set(VideoParams* p_Vid, SliceDataPartition* partition, SeqParamSet* sps) {
  Bitstream* s = partition->bitstream;
  const int start = start_bits(s);
  // Evaluated at the moment of each return, so every exit reports the bits read up to that point.
  auto used = [&]() { return s->bit_pos - start; };
  sps->is_valid = 0;
  sps->seq_parameter_set_id = -1;  // until a valid id is read

  sps->profile_idc = read_bits_element(8, "SPS: profile_idc", s);
  // The profile decides whether the chroma and scaling elements follow, so an unknown one makes
  // the rest unreadable. The set id stays -1 in this case.
  if (!is_known_profile(sps->profile_idc)) {
    printf("Invalid Profile IDC (%d) encountered. \n", sps->profile_idc);
    return used();
  }
  sps->constrained_set0_flag = read_flag_element("SPS: constrained_set0_flag", s);
  sps->constrained_set1_flag = read_flag_element("SPS: constrained_set1_flag", s);
  sps->constrained_set2_flag = read_flag_element("SPS: constrained_set2_flag", s);
  sps->constrained_set3_flag = read_flag_element("SPS: constrained_set3_flag", s);
  sps->constrained_set4_flag = read_flag_element("SPS: constrained_set4_flag", s);
  read_bits_element(3, "SPS: reserved_zero_3bits", s);
  sps->level_idc = read_bits_element(8, "SPS: level_idc", s);
  const int id = read_ue_element("SPS: seq_parameter_set_id", s);
  // The id later indexes sps_table in handle_sps_nal_unit(), so it is stored only when it lies
  // inside the table.
  if (!parset_value_in_range("SPS: seq_parameter_set_id", id, 0, MAXSPS - 1)) return used();
  sps->seq_parameter_set_id = id;

  // Values for profiles that do not code these elements: 4:2:0 with 8 bits per sample. The block
  // below overwrites them for the profiles that do.
  sps->chroma_format_idc = 1;
  sps->bit_depth_luma_minus8 = 0;
  sps->bit_depth_chroma_minus8 = 0;
  sps->separate_colour_plane_flag = 0;
  p_Vid->lossless_qpprime_flag = 0;
  sps->lossless_qpprime_flag = 0;

  // The FRExt profiles carry the chroma format, bit depths and scaling lists.
  if (is_frext_profile(sps->profile_idc)) {
    const int chroma_format_idc = read_ue_element("SPS: chroma_format_idc", s);
    // Checked before it is stored because it indexes the cropping unit tables here and in
    // update_output_formats().
    if (!parset_value_in_range("SPS: chroma_format_idc", chroma_format_idc, 0, 3)) return used();
    sps->chroma_format_idc = chroma_format_idc;
    if (chroma_format_idc == 3)
      sps->separate_colour_plane_flag = read_flag_element("SPS: separate_colour_plane_flag", s);
    sps->bit_depth_luma_minus8 = read_ue_element("SPS: bit_depth_luma_minus8", s);
    sps->bit_depth_chroma_minus8 = read_ue_element("SPS: bit_depth_chroma_minus8", s);
    // Unlike the range checks around it, a higher bit depth goes to fatal_error() and does not
    // merely cause the set to be ignored, since the samples would not fit imgpel.
    if (sps->bit_depth_luma_minus8 > 0 || sps->bit_depth_chroma_minus8 > 0)
      fatal_error(
          "Source picture has higher bit depth than imgpel data type. \n"
          "Please recompile with larger data type for imgpel.",
          EXIT_BITSTREAM);
    sps->lossless_qpprime_flag = read_flag_element("SPS: lossless_qpprime_y_zero_flag", s);
    p_Vid->lossless_qpprime_flag = sps->lossless_qpprime_flag;
    sps->seq_scaling_matrix_present_flag =
        read_flag_element("SPS: seq_scaling_matrix_present_flag", s);
    if (sps->seq_scaling_matrix_present_flag) {
      // The first 6 lists are 4x4, the rest 8x8: 2 of them normally and 6 for 4:4:4, giving 8 or
      // 12 flags. The index i - 6 below relies on this split.
      const int n = chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < n; ++i) {
        sps->seq_scaling_list_present_flag[i] =
            read_flag_element("SPS: seq_scaling_list_present_flag", s);
        // For an absent list only the cleared flag is recorded; no substitute is filled in here.
        if (!sps->seq_scaling_list_present_flag[i]) continue;
        const bool ok = i < 6 ? read_scaling_list(s, sps->scaling_list_4x4[i], 16,
                                                  &sps->use_default_4x4_flag[i])
                              : read_scaling_list(s, sps->scaling_list_8x8[i - 6], 64,
                                                  &sps->use_default_8x8_flag[i - 6]);
        if (!ok) return used();
      }
    }
  }

  sps->log2_max_frame_num_minus4 = read_ue_element("SPS: log2_max_frame_num_minus4", s);
  // The limit 0 to 12 makes frame_num between 4 and 16 bits long.
  if (!parset_value_in_range("SPS: log2_max_frame_num_minus4", sps->log2_max_frame_num_minus4, 0,
                             12))
    return used();
  sps->pic_order_cnt_type = read_ue_element("SPS: pic_order_cnt_type", s);
  if (!parset_value_in_range("SPS: pic_order_cnt_type", sps->pic_order_cnt_type, 0, 2))
    return used();
  // Type 0 codes the length of the order count bits, type 1 a cycle of offsets, and type 2 has no
  // further elements.
  if (sps->pic_order_cnt_type == 0) {
    sps->log2_max_pic_order_cnt_lsb_minus4 =
        read_ue_element("SPS: log2_max_pic_order_cnt_lsb_minus4", s);
    if (!parset_value_in_range("SPS: log2_max_pic_order_cnt_lsb_minus4",
                               sps->log2_max_pic_order_cnt_lsb_minus4, 0, 12))
      return used();
  } else if (sps->pic_order_cnt_type == 1) {
    sps->delta_pic_order_always_zero_flag =
        read_flag_element("SPS: delta_pic_order_always_zero_flag", s);
    sps->offset_for_non_ref_pic = read_se_element("SPS: offset_for_non_ref_pic", s);
    sps->offset_for_top_to_bottom_field = read_se_element("SPS: offset_for_top_to_bottom_field", s);
    const int cycle = read_ue_element("SPS: num_ref_frames_in_pic_order_cnt_cycle", s);
    // Keeps the loop below inside offset_for_ref_frame. A cycle of 0 is accepted and reads no
    // offsets.
    if (!parset_value_in_range("SPS: num_ref_frames_in_pic_order_cnt_cycle", cycle, 0,
                               MAX_REF_FRAMES_IN_POC_CYCLE - 1))
      return used();
    sps->num_ref_frames_in_pic_order_cnt_cycle = (unsigned)cycle;
    for (int i = 0; i < cycle; ++i)
      sps->offset_for_ref_frame[i] = read_se_element("SPS: offset_for_ref_frame[i]", s);
  }

  // Checked against the DPB size when the set is activated.
  sps->num_ref_frames = (unsigned)read_ue_element("SPS: num_ref_frames", s);
  sps->gaps_in_frame_num_value_allowed_flag =
      read_flag_element("SPS: gaps_in_frame_num_value_allowed_flag", s);
  const int width_minus1 = read_ue_element("SPS: pic_width_in_mbs_minus1", s);
  const int height_minus1 = read_ue_element("SPS: pic_height_in_map_units_minus1", s);
  sps->frame_mbs_only_flag = read_flag_element("SPS: frame_mbs_only_flag", s);
  if (!sps->frame_mbs_only_flag)
    sps->mb_adaptive_frame_field_flag = read_flag_element("SPS: mb_adaptive_frame_field_flag", s);
  // Computed in 64 bits so that adding 1 and doubling cannot overflow an int. Without
  // frame_mbs_only_flag a map unit covers two macroblock rows: height_minus1 = 33 gives 34 * 2 =
  // 68 rows, or 1088 lines.
  const int64_t width_mbs = (int64_t)width_minus1 + 1;
  const int64_t height_mbs = ((int64_t)height_minus1 + 1) * (2 - sps->frame_mbs_only_flag);
  // The sides are tested before the area, so the product is formed only from two bounded numbers.
  // Later code computes sizes from these dimensions in plain int and depends on this limit.
  if (width_mbs > MAX_PICTURE_SIDE_IN_MBS || height_mbs > MAX_PICTURE_SIDE_IN_MBS ||
      width_mbs * height_mbs > MAX_FRAME_SIZE_IN_MBS) {
    printf("SPS: picture of %" PRId64 "x%" PRId64
           " macroblocks exceeds the largest size of any level; the parameter set is ignored\n",
           width_mbs, height_mbs);
    return used();
  }
  sps->pic_width_in_mbs_minus1 = (unsigned)width_minus1;
  sps->pic_height_in_map_units_minus1 = (unsigned)height_minus1;
  sps->direct_8x8_inference_flag = read_flag_element("SPS: direct_8x8_inference_flag", s);
  sps->frame_cropping_flag = read_flag_element("SPS: frame_cropping_flag", s);
  if (sps->frame_cropping_flag) {
    // Read into 64-bit variables so that the sums and products of the check below cannot overflow,
    // and stored only after the check has passed.
    const int64_t left = read_ue_element("SPS: frame_cropping_rect_left_offset", s);
    const int64_t right = read_ue_element("SPS: frame_cropping_rect_right_offset", s);
    const int64_t top = read_ue_element("SPS: frame_cropping_rect_top_offset", s);
    const int64_t bottom = read_ue_element("SPS: frame_cropping_rect_bottom_offset", s);
    // Converts offsets to luma samples. With 4:2:0 and frame_mbs_only_flag 1, uy is 2, so a bottom
    // offset of 4 removes 8 lines and turns 1088 into 1080. If fields are allowed, uy is 4 and an
    // offset of 2 does the same.
    const int ux = kCropUnitX[sps->chroma_format_idc];
    const int uy = kCropUnitY[sps->chroma_format_idc] * (2 - sps->frame_mbs_only_flag);
    // At least one column and one row must remain.
    if (ux * (left + right) >= width_mbs * 16 || uy * (top + bottom) >= height_mbs * 16) {
      printf("SPS: frame cropping %" PRId64 ", %" PRId64 ", %" PRId64 ", %" PRId64
             " leaves no picture area; the parameter set is ignored\n",
             left, right, top, bottom);
      return used();
    }
    sps->frame_cropping_rect_left_offset = (unsigned)left;
    sps->frame_cropping_rect_right_offset = (unsigned)right;
    sps->frame_cropping_rect_top_offset = (unsigned)top;
    sps->frame_cropping_rect_bottom_offset = (unsigned)bottom;
  }
  // A set cut short before its VUI is damaged; a VUI cut short is read with zeros.
  if (!parset_data_left("SPS: vui_parameters_present_flag", s)) return used();
  sps->vui_parameters_present_flag = read_flag_element("SPS: vui_parameters_present_flag", s);
  // Set before the VUI is read, so that this value stands when the VUI or its colour description
  // is absent; a coded value replaces it.
  sps->vui_seq_parameters.matrix_coefficients = 2;
  if (!read_vui_parameters(partition, sps)) return used();
  // Must remain the last step: handle_sps_nal_unit() stores any set that has this flag.
  sps->is_valid = 1;
  return used();
}

// An invalid set gets 0 without consulting level_dpb_frames(), since its level and picture size
// may never have been read.
void compute_sps_dpb_frames(SeqParamSet* sps) {
  sps->dpb_size_frames = sps->is_valid ? level_dpb_frames(sps) : 0;
}

// Parses the NAL unit into a temporary set and copies it to the table only if it is valid; a
// rejected set leaves the stored and active ones as they were. A valid set that replaces the
// active one first brings the current picture to an end.
void handle_sps_nal_unit(VideoParams* p_Vid, NalUnit* nalu) {
  SliceDataPartition* dp = load_parameter_set_rbsp(nalu);
  SeqParamSet* sps = AllocSPS();
  // Runs on every way out of the function, so the temporary set and the partition need no release
  // of their own on any path.
  ScopeRelease release([&] {
    ReleaseSPS(sps);
    free_partitions(dp, 1);
  });
  read_seq_parameter_set(p_Vid, dp, sps);
  compute_sps_dpb_frames(sps);
  if (sps->is_valid) {
    const int id = sps->seq_parameter_set_id;
    // Only a changed set with the id of the active one ends the picture. Streams may repeat a set
    // at any time, and an identical copy must not split the picture being decoded.
    if (p_Vid->active_sps && p_Vid->active_sps->seq_parameter_set_id == id &&
        !CompareSPS(p_Vid->active_sps, sps)) {
      // Has to happen before the table entry is overwritten below, because the picture was decoded
      // under the old parameters.
      if (p_Vid->dec_picture) finish_picture(p_Vid, &p_Vid->dec_picture);
      // A picture that cannot be completed goes before its set does.
      if (p_Vid->dec_picture) drop_unfinished_picture(p_Vid);
      // Forces a new activation before further decoding and also lets the block at the end take
      // over the profile and chroma mode of the new set.
      p_Vid->active_sps = nullptr;
    }
    p_Vid->texture_seq_width = ((int)sps->pic_width_in_mbs_minus1 + 1) * 16;
    p_Vid->texture_seq_height = ((int)sps->pic_height_in_map_units_minus1 + 1) * 16;
    if (sps->chroma_format_idc != 0) {
      // The factors give chroma samples per 16 luma samples, hence the division by 16.
      p_Vid->texture_seq_chroma_width =
          p_Vid->texture_seq_width * CHROMA_WIDTH_FACTOR[sps->chroma_format_idc] / 16;
      p_Vid->texture_seq_chroma_height =
          p_Vid->texture_seq_height * CHROMA_HEIGHT_FACTOR[sps->chroma_format_idc] / 16;
    }
    // Copies the whole structure, so the table entry outlives the temporary set that the release
    // guard hands back.
    p_Vid->sps_table[id] = *sps;
    // While a set is active it owns these (its activation set them): a set
    // that is only stored must not change the colour-plane mode of the
    // picture being decoded.
    if (!p_Vid->active_sps) {
      p_Vid->profile_idc = sps->profile_idc;
      p_Vid->separate_colour_plane_flag = sps->separate_colour_plane_flag;
      // With separate colour planes each plane is decoded like a monochrome picture, so the array
      // type is 0 although chroma_format_idc is 3. Without the flag it equals chroma_format_idc.
      p_Vid->chroma_array_type = sps->separate_colour_plane_flag ? 0 : sps->chroma_format_idc;
    }
  }
}

// ---------------------------------------------------------------- PPS

int InterpretPPS(VideoParams* p_Vid, SliceDataPartition* partition, PicParamSet* pps) {
  // Works like the sequence set reader: the return value is the number of bits consumed, and
  // is_valid is set only after the last element has passed its check.
  Bitstream* s = partition->bitstream;
  const int start = start_bits(s);
  auto used = [&]() { return s->bit_pos - start; };
  pps->is_valid = 0;

  const int id = read_ue_element("PPS: pic_parameter_set_id", s);
  // Both ids are used as table indices, this one by store_pps_in_table() and the sequence set id
  // further down when the scaling lists are read.
  if (!parset_value_in_range("PPS: pic_parameter_set_id", id, 0, MAXPPS - 1)) return used();
  pps->pic_parameter_set_id = (unsigned)id;
  const int sps_id = read_ue_element("PPS: seq_parameter_set_id", s);
  if (!parset_value_in_range("PPS: seq_parameter_set_id", sps_id, 0, MAXSPS - 1)) return used();
  pps->seq_parameter_set_id = (unsigned)sps_id;
  pps->entropy_coding_mode_flag = read_flag_element("PPS: entropy_coding_mode_flag", s);
  pps->bottom_field_pic_order_in_frame_present_flag =
      read_flag_element("PPS: bottom_field_pic_order_in_frame_present_flag", s);
  const int groups_minus1 = read_ue_element("PPS: num_slice_groups_minus1", s);
  // Bounds the per-group arrays filled below; with a value of 0 there is a single group and no map
  // elements follow.
  if (!parset_value_in_range("PPS: num_slice_groups_minus1", groups_minus1, 0,
                             MAX_SLICE_GROUPS - 1))
    return used();
  pps->num_slice_groups_minus1 = (unsigned)groups_minus1;

  if (groups_minus1 > 0) {
    const int map_type = read_ue_element("PPS: slice_group_map_type", s);
    if (!parset_value_in_range("PPS: slice_group_map_type", map_type, 0, 6)) return used();
    pps->slice_group_map_type = (unsigned)map_type;
    // Positions and rates are checked against the picture size when the map is made.
    if (map_type == 0) {
      for (int i = 0; i <= groups_minus1; ++i)
        pps->run_length_minus1[i] = (unsigned)read_ue_element("PPS: run_length_minus1 [i]", s);
    } else if (map_type == 2) {
      // One rectangle fewer than there are groups: the last group takes the map units that no
      // rectangle covers. Type 0 above needs a run length for every group and therefore includes
      // the upper limit. Type 1 has no elements of its own.
      for (int i = 0; i < groups_minus1; ++i) {
        pps->top_left[i] = (unsigned)read_ue_element("PPS: top_left [i]", s);
        pps->bottom_right[i] = (unsigned)read_ue_element("PPS: bottom_right [i]", s);
      }
    } else if (map_type >= 3 && map_type <= 5) {
      pps->slice_group_change_direction_flag =
          read_flag_element("PPS: slice_group_change_direction_flag", s);
      pps->slice_group_change_rate_minus1 =
          (unsigned)read_ue_element("PPS: slice_group_change_rate_minus1", s);
    } else if (map_type == 6) {
      // Number of bits needed for a group id: 1 for two groups, 2 for three or four, 3 for five
      // and more.
      const int bits = groups_minus1 + 1 > 4 ? 3 : (groups_minus1 + 1 > 2 ? 2 : 1);
      const int size_minus1 = read_ue_element("PPS: pic_size_in_map_units_minus1", s);
      if (!parset_value_in_range("PPS: pic_size_in_map_units_minus1", size_minus1, 0,
                                 MAX_FRAME_SIZE_IN_MBS - 1))
        return used();
      // Tested before the allocation, so a short set cannot claim a large map. For example, 396
      // map units with 2 bits each need 792 bits in the RBSP.
      if ((int64_t)(size_minus1 + 1) * bits > rbsp_bits_left(s)) {
        printf("PPS: %d slice group ids do not fit the RBSP; the parameter set is ignored\n",
               size_minus1 + 1);
        return used();
      }
      pps->pic_size_in_map_units_minus1 = (unsigned)size_minus1;
      // Releases a map left from an earlier use of this structure, which the next assignment would
      // otherwise leak.
      free(pps->slice_group_id);
      pps->slice_group_id = (byte*)calloc((size_t)size_minus1 + 1, 1);
      if (!pps->slice_group_id) exit_out_of_memory("InterpretPPS: slice_group_id");
      for (int i = 0; i <= size_minus1; ++i) {
        const int group = read_bits_element(bits, "slice_group_id[i]", s);
        // The field can hold more than the valid ids: three groups use 2 bits, so a 3 can be read
        // although the highest group is 2.
        if (!parset_value_in_range("PPS: slice_group_id[i]", group, 0, groups_minus1))
          return used();
        pps->slice_group_id[i] = (byte)group;
      }
    }
  }

  const int l0 = read_ue_element("PPS: num_ref_idx_l0_active_minus1", s);
  // The values are kept in bytes, so both are checked as int before they are narrowed.
  if (!parset_value_in_range("PPS: num_ref_idx_l0_active_minus1", l0, 0, 31)) return used();
  const int l1 = read_ue_element("PPS: num_ref_idx_l1_active_minus1", s);
  if (!parset_value_in_range("PPS: num_ref_idx_l1_active_minus1", l1, 0, 31)) return used();
  pps->num_ref_idx_l0_active_minus1 = (byte)l0;
  pps->num_ref_idx_l1_active_minus1 = (byte)l1;
  pps->weighted_pred_flag = (byte)read_flag_element("PPS: weighted_pred_flag", s);
  const int bipred = read_bits_element(2, "PPS: weighted_bipred_idc", s);
  // Two bits can also hold 3, which is not a valid mode.
  if (!parset_value_in_range("PPS: weighted_bipred_idc", bipred, 0, 2)) return used();
  pps->weighted_bipred_idc = (byte)bipred;
  pps->pic_init_qp_minus26 = read_se_element("PPS: pic_init_qp_minus26", s);
  // The value is relative to 26, so the limits correspond to a quantiser between 0 and 51.
  if (!parset_value_in_range("PPS: pic_init_qp_minus26", pps->pic_init_qp_minus26, -26, 25))
    return used();
  pps->pic_init_qs_minus26 = read_se_element("PPS: pic_init_qs_minus26", s);
  if (!parset_value_in_range("PPS: pic_init_qs_minus26", pps->pic_init_qs_minus26, -26, 25))
    return used();
  pps->chroma_qp_index_offset = read_se_element("PPS: chroma_qp_index_offset", s);
  if (!parset_value_in_range("PPS: chroma_qp_index_offset", pps->chroma_qp_index_offset, -12, 12))
    return used();
  pps->deblocking_filter_control_present_flag =
      read_flag_element("PPS: deblocking_filter_control_present_flag", s);
  pps->constrained_intra_pred_flag = read_flag_element("PPS: constrained_intra_pred_flag", s);
  if (!parset_data_left("PPS: redundant_pic_cnt_present_flag", s)) return used();
  pps->redundant_pic_cnt_present_flag = read_flag_element("PPS: redundant_pic_cnt_present_flag", s);

  // No flag announces the elements of this block; they are present exactly when data remains
  // before the trailing bits. Sets without them end here and take the else branch.
  if (has_more_rbsp_data(s->streamBuffer, s->bit_pos, s->length)) {
    pps->transform_8x8_mode_flag = read_flag_element("PPS: transform_8x8_mode_flag", s);
    pps->pic_scaling_matrix_present_flag =
        read_flag_element("PPS: pic_scaling_matrix_present_flag", s);
    if (pps->pic_scaling_matrix_present_flag) {
      // The set named may be a subset SPS (multiview and 3D-video slices).
      const SeqParamSet* named = p_Vid->sps_table[sps_id].is_valid
                                     ? &p_Vid->sps_table[sps_id]
                                     : &p_Vid->subset_sps_table[sps_id].sps;
      const int chroma444 = named->chroma_format_idc == 3;
      // The 8x8 lists are coded only if the 8x8 transform is on: 6 lists without it, 8 with it,
      // and 12 with it for 4:4:4. The chroma format comes from the sequence set stored under this
      // id at the time of parsing.
      const int n = 6 + (chroma444 ? 6 : 2) * pps->transform_8x8_mode_flag;
      for (int i = 0; i < n; ++i) {
        pps->pic_scaling_list_present_flag[i] =
            read_flag_element("PPS: pic_scaling_list_present_flag", s);
        if (!pps->pic_scaling_list_present_flag[i]) continue;
        const bool ok = i < 6 ? read_scaling_list(s, pps->scaling_list_4x4[i], 16,
                                                  &pps->use_default_4x4_flag[i])
                              : read_scaling_list(s, pps->scaling_list_8x8[i - 6], 64,
                                                  &pps->use_default_8x8_flag[i - 6]);
        if (!ok) return used();
      }
    }
    pps->second_chroma_qp_index_offset = read_se_element("PPS: second_chroma_qp_index_offset", s);
    if (!parset_value_in_range("PPS: second_chroma_qp_index_offset",
                               pps->second_chroma_qp_index_offset, -12, 12))
      return used();
  } else {
    // Without an offset of its own the second chroma component uses that of the first.
    pps->second_chroma_qp_index_offset = pps->chroma_qp_index_offset;
  }
  pps->is_valid = 1;
  return used();
}

// Deep copy: afterwards both sets own separate maps and can be released independently. The source
// is left unchanged, in contrast to store_pps_in_table().
void copy_pps(PicParamSet* dst, const PicParamSet* src) {
  // Copying a set onto itself would free the map that is about to be copied.
  if (dst == src) return;
  free(dst->slice_group_id);
  *dst = *src;
  // The structure assignment has just copied the pointer of the source. It must be dropped before
  // a new map is allocated, or both sets would own the same memory.
  dst->slice_group_id = nullptr;
  if (src->slice_group_id) {
    // The map has one byte per map unit, the size with which InterpretPPS() allocated it.
    const size_t n = (size_t)src->pic_size_in_map_units_minus1 + 1;
    dst->slice_group_id = (byte*)malloc(n);
    if (!dst->slice_group_id) exit_out_of_memory("copy_pps: slice_group_id");
    memcpy(dst->slice_group_id, src->slice_group_id, n);
  }
}

// Moves the set into the table: the entry takes over the map without copying it, and pps loses its
// pointer. An id outside the table is ignored and leaves pps owning its map.
void store_pps_in_table(VideoParams* p_Vid, int id, PicParamSet* pps) {
  if (id < 0 || id >= MAXPPS) return;
  PicParamSet* entry = &p_Vid->pps_table[id];
  if (entry == pps) return;
  // The entry owns its previous map, so it is released before the pointer is overwritten.
  free(entry->slice_group_id);
  *entry = *pps;
  // Without this, releasing the caller's set would free the map that the table now uses.
  pps->slice_group_id = nullptr;
}

// Writes only the entries in use: the table is large and mostly untouched.
void free_pps_table(VideoParams* p_Vid) {
  for (int i = 0; i < MAXPPS; ++i) {
    PicParamSet* entry = &p_Vid->pps_table[i];
    if (entry->slice_group_id) {
      free(entry->slice_group_id);
      // Cleared because store_pps_in_table() frees the map of an entry before refilling it; a
      // stale pointer would be freed twice.
      entry->slice_group_id = nullptr;
    }
    if (entry->is_valid) entry->is_valid = 0;
  }
}

// Same pattern as for sequence sets: parse into a temporary set, end the current picture if the
// active set changes, then store. The map of the temporary set moves into the table, and the
// release guard frees what remains.
void handle_pps_nal_unit(VideoParams* p_Vid, NalUnit* nalu) {
  SliceDataPartition* dp = load_parameter_set_rbsp(nalu);
  PicParamSet* pps = AllocPPS();
  ScopeRelease release([&] {
    ReleasePPS(pps);
    free_partitions(dp, 1);
  });
  InterpretPPS(p_Vid, dp, pps);
  if (pps->is_valid) {
    const int id = (int)pps->pic_parameter_set_id;
    // A repeated set with equal content is stored again but does not disturb the picture being
    // decoded.
    if (p_Vid->active_pps && (int)p_Vid->active_pps->pic_parameter_set_id == id &&
        !ComparePPS(p_Vid->active_pps, pps)) {
      // A slice of the picture being collected may still refer to the old set.
      copy_pps(p_Vid->pending_pps, p_Vid->active_pps);
      finish_picture_for_new_sets(p_Vid);
      p_Vid->active_pps = nullptr;
    }
    // Comes last because it frees the map of the old entry; the deep copy into pending_pps above
    // has to be complete by then.
    store_pps_in_table(p_Vid, id, pps);
  }
}

// ---------------------------------------------------------------- output formats

void update_output_formats(SeqParamSet* sps, VideoParams* p_Vid, PictureFormat* output,
                           PictureFormat* source) {
  // Describes two formats: output is the picture after cropping, source the full decoded picture.
  // The dimensions and bit depths in p_Vid must already be those of this sequence set.
  const int cf = sps->chroma_format_idc;
  // Vertical cropping offsets count twice as many frame lines when the sequence may contain
  // fields, because both fields are cropped alike.
  const int field_factor = 2 - sps->frame_mbs_only_flag;
  int left = 0, right = 0, top = 0, bottom = 0;
  int c_left = 0, c_right = 0, c_top = 0, c_bottom = 0;
  if (sps->frame_cropping_flag) {
    left = (int)sps->frame_cropping_rect_left_offset * kCropUnitX[cf];
    right = (int)sps->frame_cropping_rect_right_offset * kCropUnitX[cf];
    top = (int)sps->frame_cropping_rect_top_offset * kCropUnitY[cf] * field_factor;
    bottom = (int)sps->frame_cropping_rect_bottom_offset * kCropUnitY[cf] * field_factor;
    // A cropping unit is one chroma sample wide and, apart from the field factor, one high, so the
    // offsets apply to chroma unscaled. In 4:2:0 a bottom offset of 4 with frame macroblocks only
    // takes 8 luma lines (1088 to 1080) and 4 chroma lines (544 to 540). For 4:0:0 these four
    // values are not used.
    c_left = (int)sps->frame_cropping_rect_left_offset;
    c_right = (int)sps->frame_cropping_rect_right_offset;
    c_top = (int)sps->frame_cropping_rect_top_offset * field_factor;
    c_bottom = (int)sps->frame_cropping_rect_bottom_offset * field_factor;
  }

  output->width[0] = p_Vid->width - left - right;
  output->height[0] = p_Vid->height - top - bottom;
  // The setting is kept separately for the base layer (0) and any other layer (1). Without input
  // parameters no chroma is written for 4:0:0.
  const int write_uv = p_Vid->p_Inp ? p_Vid->p_Inp->WriteUV[sps->layer ? 1 : 0] : 0;
  int cw, ch;
  if (cf != 0) {
    cw = p_Vid->chroma_width - c_left - c_right;
    ch = p_Vid->chroma_height - c_top - c_bottom;
  } else if (write_uv == 0) {
    cw = ch = 0;  // no chroma planes at all
  } else {
    // A monochrome picture written with chroma gets planes of 4:2:0 size, derived from the cropped
    // luma size.
    cw = output->width[0] / 2;
    ch = output->height[0] / 2;
  }
  output->width[1] = output->width[2] = cw;
  output->height[1] = output->height[2] = ch;

  source->width[0] = p_Vid->width;
  source->height[0] = p_Vid->height;
  source->width[1] = source->width[2] = p_Vid->chroma_width;
  source->height[1] = source->height[2] = p_Vid->chroma_height;

  PictureFormat* formats[2] = {output, source};
  for (PictureFormat* f : formats) {
    f->colour_format = cf;
    // Sizes are in samples, not bytes. A 1920x1080 picture in 4:2:0 has 2073600 luma samples and
    // 518400 per chroma plane, so frame_size is 3110400.
    f->plane_size[0] = f->width[0] * f->height[0];
    f->plane_size[1] = f->plane_size[2] = f->width[1] * f->height[1];
    f->frame_size = f->plane_size[0] + 2 * f->plane_size[1];
    // Integer division drops a partial macroblock: a cropped height of 1080 gives 67, while the
    // source height of 1088 gives 68.
    f->mb_width = f->width[0] / 16;
    f->mb_height = f->height[0] / 16;
    f->bit_depth[0] = p_Vid->bitdepth_luma;
    f->bit_depth[1] = f->bit_depth[2] = p_Vid->bitdepth_chroma;
    for (int c = 0; c < 3; ++c) {
      // For 8 bits the peak is 255 and its square 65025.
      f->max_value[c] = (1 << f->bit_depth[c]) - 1;
      f->max_value_sq[c] = f->max_value[c] * f->max_value[c];
    }
  }
  // One plane with more than 8 bits is enough to make the samples of all planes 16 bits wide.
  // These two fields are set for the source format only.
  const int wide = p_Vid->bitdepth_luma > 8 || p_Vid->bitdepth_chroma > 8;
  source->pic_unit_size_on_disk = wide ? 16 : 8;
  // The unit size divided by 8, that is, bytes per sample: 2 for 16 bits and 1 for 8.
  source->pic_unit_size_shift3 = wide ? 2 : 1;
}
