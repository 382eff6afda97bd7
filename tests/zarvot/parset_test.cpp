// Parameter sets of the encoder, read back with a small reader of the
// SPS, subset SPS, PPS and depth parameter set syntax.
#include "parset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "setup.h"
#include "test_util.h"

namespace {

using ::testing::ExitedWithCode;

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

// Element values by name, in reading order.
struct Fields {
  std::map<std::string, std::vector<int64_t>> v;
  // A missing element or a too large index records a test failure and returns -999999, so the test
  // goes on and the expectation that used the value fails as well.
  int64_t operator()(const std::string& name, size_t i = 0) const {
    auto it = v.find(name);
    if (it == v.end() || i >= it->second.size()) {
      ADD_FAILURE() << "no element " << name << "[" << i << "]";
      return -999999;
    }
    return it->second[i];
  }
  // Returns 0 for an unknown name without recording a failure, so tests use it to check that an
  // element is absent.
  size_t count(const std::string& name) const {
    auto it = v.find(name);
    return it == v.end() ? 0 : it->second.size();
  }
};

// One acquisition element as coded. The arrays are indexed by position in the coded camera order,
// so at most 16 views fit. Elements 0 to 4 use prec and a mantissa of varying length; elements 5
// and 6 use fixed_len instead.
struct CodedElement {
  int sign[16] = {}, exponent[16] = {}, mantissa[16] = {};
  double value[16] = {};
  int prec = 0, fixed_len = 0;
  bool present = false;
};
struct CodedInfo {
  // Indexed by element number: 0 to 4 are the camera elements of kCamera, 5 and 6 the depth range
  // elements of kDepth.
  CodedElement e[7];
};

// What the reader keeps between units: the acquisition info per depth
// parameter set id (entry 0 from the subset SPS).
struct ReaderState {
  std::map<int, CodedInfo> dps;
  CodedInfo last;  // of the last unit read
};

// Reads one unit from its payload, which starts after the header byte. Each syntax element goes
// through u, ue or se, which record it in f and return it, so the parsing code can branch on it.
// The state is borrowed and must outlive the reader; it carries acquisition info from one unit to
// later ones that refer to it.
class UnitReader {
 public:
  UnitReader(const NalUnit* n, ReaderState* st)
      : r_(zartest::remove_emulation_prevention(n->buf, n->len)), st_(st) {}
  Fields f;

  // The unsigned value is returned unchanged but stored in f as a signed 32-bit number, so a
  // 32-bit field of 2^31 or more would appear negative in a test.
  uint32_t u(const char* name, int n) { return put(name, r_.u(n)); }
  uint32_t ue(const char* name) { return put(name, r_.ue()); }
  int32_t se(const char* name) { return (int32_t)put(name, r_.se()); }

  // The prefix p keeps the NAL and VCL parameters, and those of the MVC VUI, apart in f. The
  // per-buffer elements repeat count + 1 times: a cpb_cnt_minus1 of 2 gives three entries under
  // the same name. The limit of 32 bounds the loop when a misread count is huge.
  void hrd(const std::string& p) {
    const uint32_t cnt = ue((p + "cpb_cnt_minus1").c_str());
    u((p + "bit_rate_scale").c_str(), 4);
    u((p + "cpb_size_scale").c_str(), 4);
    for (uint32_t s = 0; s <= cnt && s < 32; ++s) {
      ue((p + "bit_rate_value_minus1").c_str());
      ue((p + "cpb_size_value_minus1").c_str());
      u((p + "cbr_flag").c_str(), 1);
    }
    u((p + "initial_cpb_removal_delay_length_minus1").c_str(), 5);
    u((p + "cpb_removal_delay_length_minus1").c_str(), 5);
    u((p + "dpb_output_delay_length_minus1").c_str(), 5);
    u((p + "time_offset_length").c_str(), 5);
  }

  void vui() {
    // The short circuit matters: aspect_ratio_idc is read only when its present flag is 1, and the
    // explicit width and height follow only for the value 255.
    if (u("aspect_ratio_info_present_flag", 1) && u("aspect_ratio_idc", 8) == 255) {
      u("sar_width", 16);
      u("sar_height", 16);
    }
    if (u("overscan_info_present_flag", 1)) u("overscan_appropriate_flag", 1);
    if (u("video_signal_type_present_flag", 1)) {
      u("video_format", 3);
      u("video_full_range_flag", 1);
      if (u("colour_description_present_flag", 1)) {
        u("colour_primaries", 8);
        u("transfer_characteristics", 8);
        u("matrix_coefficients", 8);
      }
    }
    if (u("chroma_loc_info_present_flag", 1)) {
      ue("chroma_sample_loc_type_top_field");
      ue("chroma_sample_loc_type_bottom_field");
    }
    if (u("timing_info_present_flag", 1)) {
      u("num_units_in_tick", 32);
      u("time_scale", 32);
      u("fixed_frame_rate_flag", 1);
    }
    const uint32_t nal = u("nal_hrd_parameters_present_flag", 1);
    if (nal) hrd("nal_");
    const uint32_t vcl = u("vcl_hrd_parameters_present_flag", 1);
    if (vcl) hrd("vcl_");
    // One flag serves both HRD sets, so it is present once if either set is, and absent if neither
    // is.
    if (nal || vcl) u("low_delay_hrd_flag", 1);
    u("pic_struct_present_flag", 1);
    if (u("bitstream_restriction_flag", 1)) {
      u("motion_vectors_over_pic_boundaries_flag", 1);
      ue("max_bytes_per_pic_denom");
      ue("max_bits_per_mb_denom");
      ue("log2_max_mv_length_horizontal");
      ue("log2_max_mv_length_vertical");
      ue("num_reorder_frames");
      ue("max_dec_frame_buffering");
    }
  }

  // Scaling list in zig-zag order, rebuilt in raster order under name.
  void scaling_list(const std::string& name, int size) {
    // Entry i is the raster position of the i-th coded value: the third value, i = 2, belongs at
    // position 4, the start of the second row of a 4x4 list.
    static const int zz4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
    static const int zz8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    std::vector<int64_t> list(size);
    // Both start at 8, so the first delta is taken against 8 and a first delta of -8 gives 0, the
    // stop value.
    int last = 8, next = 8;
    for (int i = 0; i < size; ++i) {
      const int j = size == 16 ? zz4[i] : zz8[i];
      // Once next has become 0 no further delta is in the stream, and the remaining positions
      // repeat the last value.
      if (next != 0) {
        const int delta = se("delta_sl");
        // Values wrap modulo 256, which keeps every delta short: a step from 188 down to 8 can be
        // coded as +76, since (188 + 76 + 256) % 256 = 8.
        next = (last + delta + 256) % 256;
        // A stop at the very first position asks for the default list. The marker is stored only
        // in that case, and the list itself then holds 8 in every position.
        if (i == 0 && next == 0) put((name + "_use_default").c_str(), 1);
      }
      list[j] = next == 0 ? last : next;
      last = (int)list[j];
    }
    // The list is assigned, not appended, so its count is exactly 16 or 64 and an index into it is
    // a raster position.
    f.v[name] = list;
  }

  // Reads the common part of both SPS kinds. A subset SPS continues with the extension, whose
  // layout depends on the profile read here.
  void sps(bool subset) {
    const uint32_t profile = u("profile_idc", 8);
    for (const char* n : {"constrained_set0_flag", "constrained_set1_flag", "constrained_set2_flag",
                          "constrained_set3_flag"})
      u(n, 1);
    u("reserved_zero_4bits", 4);
    u("level_idc", 8);
    ue("seq_parameter_set_id");
    uint32_t chroma = 1;
    // Profiles below 100 other than 44 end this part early: the chroma format, bit depths and
    // scaling lists are not in the stream at all, so reading them would shift everything after
    // them.
    if (profile >= 100 || profile == 44) {
      chroma = ue("chroma_format_idc");
      if (chroma == 3) u("separate_colour_plane_flag", 1);
      ue("bit_depth_luma_minus8");
      ue("bit_depth_chroma_minus8");
      u("lossless_qpprime_y_zero_flag", 1);
      // There are 8 list flags, or 12 with chroma_format_idc 3. Lists 0 to 5 have 16 entries and
      // the later ones 64.
      if (u("seq_scaling_matrix_present_flag", 1))
        for (int i = 0; i < (chroma == 3 ? 12 : 8); ++i)
          if (u("seq_scaling_list_present_flag", 1))
            scaling_list("sps_list" + std::to_string(i), i < 6 ? 16 : 64);
    }
    ue("log2_max_frame_num_minus4");
    const uint32_t poc = ue("pic_order_cnt_type");
    if (poc == 0) {
      ue("log2_max_pic_order_cnt_lsb_minus4");
    } else if (poc == 1) {
      u("delta_pic_order_always_zero_flag", 1);
      se("offset_for_non_ref_pic");
      se("offset_for_top_to_bottom_field");
      const uint32_t n = ue("num_ref_frames_in_pic_order_cnt_cycle");
      // The second limit keeps a misread count from turning into an endless loop; the mismatch
      // then shows up in ends_cleanly.
      for (uint32_t k = 0; k < n && k < 256; ++k) se("offset_for_ref_frame");
    }
    ue("num_ref_frames");
    u("gaps_in_frame_num_value_allowed_flag", 1);
    ue("pic_width_in_mbs_minus1");
    ue("pic_height_in_map_units_minus1");
    // The macroblock-adaptive flag exists only in streams that allow field coding, that is, when
    // frame_mbs_only_flag is 0.
    if (!u("frame_mbs_only_flag", 1)) u("mb_adaptive_frame_field_flag", 1);
    u("direct_8x8_inference_flag", 1);
    if (u("frame_cropping_flag", 1)) {
      ue("frame_cropping_rect_left_offset");
      ue("frame_cropping_rect_right_offset");
      ue("frame_cropping_rect_top_offset");
      ue("frame_cropping_rect_bottom_offset");
    }
    if (u("vui_parameters_present_flag", 1)) vui();
    if (subset) subset_extension(profile);
  }

  // Reads the multiview part and, for profiles 138 and 139, the depth part. The counts of level
  // values, applicable operation points and target views are recorded but not looped over, so the
  // reader fits streams in which each of these minus1 counts is 0.
  void subset_extension(uint32_t profile) {
    u("bit_equal_to_one", 1);
    const uint32_t views = ue("num_views_minus1") + 1;
    for (uint32_t v = 0; v < views; ++v) ue("view_id");
    // The anchor references of all views come first, then the non-anchor references of all views.
    // View 0 is the base view and has no entry, so the inner loop starts at 1.
    for (int pass = 0; pass < 2; ++pass)
      for (uint32_t v = 1; v < views; ++v) {
        const std::string kind = pass ? "non_anchor" : "anchor";
        const uint32_t n0 = ue(("num_" + kind + "_refs_l0").c_str());
        for (uint32_t j = 0; j < n0; ++j) ue((kind + "_ref_l0").c_str());
        const uint32_t n1 = ue(("num_" + kind + "_refs_l1").c_str());
        for (uint32_t j = 0; j < n1; ++j) ue((kind + "_ref_l1").c_str());
      }
    ue("num_level_values_signalled_minus1");
    u("mvc_level_idc", 8);
    ue("num_applicable_ops_minus1");
    u("applicable_op_temporal_id", 3);
    ue("applicable_op_num_target_views_minus1");
    ue("applicable_op_target_view_id");
    ue("applicable_op_num_views_minus1");
    if (profile == 138 || profile == 139) {
      if (u("depth_info_present_flag", 1)) {
        // A value of 0 means that no acquisition elements follow; the camera order is present
        // either way.
        const uint32_t idc = u("3dv_acquisition_idx", 2);
        for (uint32_t v = 0; v < views; ++v) ue("camera_order");
        CodedInfo info;  // every 3D-video subset SPS makes set 0
        if (idc) {
          // Direction 2 means no prediction. The elements then never touch the reference sets,
          // which is why null pointers can be passed here.
          acquisition_info(&info, nullptr, nullptr, (int)views, 2, 64, true);
          if (profile == 139)
            for (uint32_t v = 0; v < views; ++v) ue("texture_voidx_delta");
        }
        // Stored even when idc is 0. The set then holds zeros, but a later depth parameter set
        // that names reference 0 still finds an entry.
        st_->dps[0] = info;
        st_->last = info;
        if (profile == 139) {
          // The threshold is in the stream only for the value 1 of this two-bit field.
          if (u("inloop_jvf_idc", 2) == 1) ue("thres_for_jvf");
          u("reduced_resolution", 1);
          u("slice_header_prediction", 1);
          u("inside_view_mvp", 1);
          u("depth_intra_skip_prediction", 1);
          u("PSIP", 1);
          const uint32_t n = ue("nonlinear_depth_num");
          for (uint32_t k = 0; k < n && k < 256; ++k) ue("nonlinear_depth_point");
        }
      } else if (profile == 139) {
        u("enable_alc_encoder_flag", 1);
      }
    }
    // As in the extension above, the operation point count is only recorded, and the fields of one
    // operation point with one view are read.
    if (u("mvc_vui_parameters_present_flag", 1)) {
      ue("vui_mvc_num_ops_minus1");
      u("vui_mvc_temporal_id", 3);
      ue("vui_mvc_num_target_output_views_minus1");
      ue("vui_mvc_view_id");
      if (u("vui_mvc_timing_info_present_flag", 1)) {
        u("vui_mvc_num_units_in_tick", 32);
        u("vui_mvc_time_scale", 32);
        u("vui_mvc_fixed_frame_rate_flag", 1);
      }
      const uint32_t nal = u("vui_mvc_nal_hrd_parameters_present_flag", 1);
      if (nal) hrd("mvc_nal_");
      const uint32_t vcl = u("vui_mvc_vcl_hrd_parameters_present_flag", 1);
      if (vcl) hrd("mvc_vcl_");
      if (nal || vcl) u("vui_mvc_low_delay_hrd_flag", 1);
      u("vui_mvc_pic_struct_present_flag", 1);
    }
    if (profile == 138 || profile == 139) u("video_src_info_present_flag", 1);
    u("additional_extension2_flag", 1);
  }

  // A PPS carries neither the profile nor the chroma format, so the caller passes those of the SPS
  // it refers to. They decide whether the last part is present and how many scaling list flags it
  // has.
  void pps(int profile, int chroma_format_idc) {
    ue("pic_parameter_set_id");
    ue("seq_parameter_set_id");
    u("entropy_coding_mode_flag", 1);
    u("bottom_field_pic_order_in_frame_present_flag", 1);
    const uint32_t groups = ue("num_slice_groups_minus1");
    if (groups > 0) {
      const uint32_t type = ue("slice_group_map_type");
      if (type == 0) {
        // groups is the number of slice groups minus 1, hence the inclusive bound: each group has
        // a run length.
        for (uint32_t i = 0; i <= groups; ++i) ue("run_length_minus1");
      } else if (type == 2) {
        // The exclusive bound is intended: the last group is the background left over by the
        // rectangles and has no corners of its own. With groups = 2 there are two rectangles.
        for (uint32_t i = 0; i < groups; ++i) {
          ue("top_left");
          ue("bottom_right");
        }
      } else if (type >= 3 && type <= 5) {
        u("slice_group_change_direction_flag", 1);
        ue("slice_group_change_rate_minus1");
      } else if (type == 6) {
        const uint32_t n = ue("pic_size_in_map_units_minus1");
        // The bits needed for ids 0 to groups: 1 bit for two groups, 2 bits for three or four, 3
        // bits for five to eight.
        const int bits = groups >= 4 ? 3 : groups >= 2 ? 2 : 1;
        for (uint32_t i = 0; i <= n; ++i) u("slice_group_id", bits);
      }
    }
    ue("num_ref_idx_l0_active_minus1");
    ue("num_ref_idx_l1_active_minus1");
    u("weighted_pred_flag", 1);
    u("weighted_bipred_idc", 2);
    se("pic_init_qp_minus26");
    se("pic_init_qs_minus26");
    se("chroma_qp_index_offset");
    u("deblocking_filter_control_present_flag", 1);
    u("constrained_intra_pred_flag", 1);
    u("redundant_pic_cnt_present_flag", 1);
    if (profile >= 100 || profile == 44) {
      // The flag also scales the number of list flags. With t8 = 0 only the six 4x4 lists can be
      // present; with t8 = 1 two 8x8 lists are added, or six for chroma_format_idc 3.
      const uint32_t t8 = u("transform_8x8_mode_flag", 1);
      if (u("pic_scaling_matrix_present_flag", 1))
        for (uint32_t i = 0; i < 6 + (chroma_format_idc == 3 ? 6 : 2) * t8; ++i)
          if (u("pic_scaling_list_present_flag", 1))
            scaling_list("pps_list" + std::to_string(i), i < 6 ? 16 : 64);
      se("second_chroma_qp_index_offset");
    }
  }

  // Reads a depth parameter set and rebuilds its acquisition info from the sets already in the
  // state, so units must be read in stream order. Direction 0 predicts from two sets with a
  // weight, 1 from one set, and 2 codes the values directly.
  void dps() {
    const uint32_t id = ue("dep_parameter_set_id");
    const uint32_t dir = u("pre_direction", 2);
    const CodedInfo* r0 = nullptr;
    const CodedInfo* r1 = nullptr;
    // A weight of 64 gives the first reference everything, which is what a set with one reference
    // needs. The six-bit pred_weight0 can replace it with 0 to 63.
    uint32_t w = 64;
    if (dir == 0 || dir == 1) {
      // Both pointers name the same set at first, so the prediction formula has a valid second
      // operand even with one reference. The pointers stay valid because a std::map does not move
      // its entries.
      r0 = r1 = ref(ue("ref_element_id0"));
      if (dir == 0) {
        r1 = ref(ue("ref_element_id1"));
        w = u("pred_weight0", 6);
      }
    }
    const int views = (int)ue("num_views_minus1") + 1;
    // Elements that are not coded in this unit take their values from set 0, not from the
    // reference set. Only the present flags are cleared, so a test can still tell which elements
    // this unit carried.
    CodedInfo info = st_->dps.count(0) ? st_->dps[0] : CodedInfo();
    for (auto& e : info.e) e.present = false;
    // The depth range comes before the camera elements, with vsp_param_flag between the two parts.
    // That flag is why the parts are read by two calls here.
    acquisition_part(&info, r0, r1, views, (int)dir, (int)w, kDepth, 2, true);
    u("vsp_param_flag", 1);
    acquisition_part(&info, r0, r1, views, (int)dir, (int)w, kCamera, 5, true);
    // The result is built in a local copy and stored only at the end, so a set that replaces one
    // of its own references is still read against the old values.
    st_->dps[(int)id] = info;
    st_->last = info;
  }

  // True only if reading stayed inside the payload and nothing but the trailing bits remains. An
  // element that is too much, missing or of the wrong length usually shows up here even if no test
  // looks at its value.
  bool ends_cleanly() const { return !r_.overrun() && r_.only_trailing_bits_left(); }

 private:
  static constexpr int kDepth[2] = {5, 6};
  static constexpr int kCamera[5] = {0, 1, 2, 3, 4};

  // The cast brings unsigned values to the same signed form as the overload below, while the
  // returned value stays unsigned for use in loops and comparisons.
  uint32_t put(const char* name, uint32_t value) {
    f.v[name].push_back((int32_t)value);
    return value;
  }
  int32_t put(const char* name, int32_t value) {
    f.v[name].push_back(value);
    return value;
  }
  // An unknown id records a failure and yields an all-zero set instead of null, so the callers can
  // go on reading without a check of their own.
  const CodedInfo* ref(uint32_t id) {
    auto it = st_->dps.find((int)id);
    if (it == st_->dps.end()) {
      ADD_FAILURE() << "reference to unknown depth parameter set " << id;
      static CodedInfo none;
      return &none;
    }
    return &it->second;
  }

  void acquisition_info(CodedInfo* info, const CodedInfo* r0, const CodedInfo* r1, int views,
                        int dir, int w, bool flags_present) {
    acquisition_part(info, r0, r1, views, dir, w, kDepth, 2, flags_present);
    acquisition_part(info, r0, r1, views, dir, w, kCamera, 5, flags_present);
  }

  // All flags of the part are read before the first element. Only flagged elements follow, in the
  // order given by which.
  void acquisition_part(CodedInfo* info, const CodedInfo* r0, const CodedInfo* r1, int views,
                        int dir, int w, const int* which, int count, bool) {
    bool flags[7] = {};
    for (int k = 0; k < count; ++k) flags[which[k]] = u("acquisition_flag", 1);
    for (int k = 0; k < count; ++k)
      if (flags[which[k]])
        element(&info->e[which[k]], r0 ? &r0->e[which[k]] : nullptr,
                r1 ? &r1->e[which[k]] : nullptr, which[k], views, dir, w);
  }

  // Element k with this encoder's conventions: the translation starts at view 1.
  void element(CodedElement* e, const CodedElement* p1, const CodedElement* p2, int k, int views,
               int dir, int w) {
    const bool prec_mode = k < 5;
    const int exponent_size = prec_mode ? 6 : 7;
    // Element 4, the translation, has no value for the first camera. With two views n is therefore
    // 1 for it, and no equality flag is read.
    const int first = k == 4 ? 1 : 0;
    int n = views - first;
    bool equal = false;
    if (n >= 2) equal = u("element_equal_flag", 1);
    // One value then stands for all views. Setting n to 1 makes the loop read just that one, and
    // the end of the method copies it to the others.
    if (equal) n = 1;
    e->present = true;
    if (dir == 2) {
      if (prec_mode)
        e->prec = (int)u("prec", 5);
      else
        e->fixed_len = (int)u("mantissa_len_minus1", 5) + 1;
    } else {
      // A predicted element does not code its precision or mantissa length again; it inherits both
      // from the first reference, and decoding below depends on them.
      e->prec = p1->prec;
      e->fixed_len = p1->fixed_len;
    }
    for (int j = first; j < first + n; ++j) {
      if (dir == 2) {
        e->sign[j] = (int)u("sign", 1);
        e->exponent[j] = (int)u("exponent", exponent_size);
        // The mantissa length depends on the exponent just read, so the order of these reads
        // matters. With precision 18, exponent 41 gives 18 + 41 - 31 = 28 bits, while exponent 0
        // gives 18 - 30 = -12, which is clamped to 0. For the depth range the length is fixed.
        const int len = prec_mode ? std::clamp(e->exponent[j] > 0 ? e->prec + e->exponent[j] - 31
                                                                  : e->prec - 30,
                                               0, 30)
                                  : e->fixed_len;
        e->mantissa[j] = (int)u("mantissa", len);
      } else {
        int diff = 0;
        // A skipped value takes sign and exponent from the first reference and leaves diff at 0,
        // so its mantissa is the prediction itself.
        if (u("element_skip_flag", 1)) {
          e->sign[j] = p1->sign[j];
          e->exponent[j] = p1->exponent[j];
        } else {
          // Without the skip the sign is always coded, but the exponent can still be taken from
          // the first reference by its own flag.
          e->sign[j] = (int)u("sign", 1);
          e->exponent[j] =
              u("exponent_skip", 1) ? p1->exponent[j] : (int)u("exponent", exponent_size);
          diff = se("mantissa_diff");
        }
        // A rounded weighted mean in 64ths plus the coded difference. With w = 16 and mantissas
        // 100 and 200 it is (1600 + 9600 + 32) >> 6 = 175. With w = 64 the second term drops out.
        e->mantissa[j] = diff + ((w * p1->mantissa[j] + (64 - w) * p2->mantissa[j] + 32) >> 6);
      }
      // The value is decoded with the encoder's own function, so tests can compare it exactly with
      // the encoder's reconstruction.
      EXPECT_TRUE(decode_acquisition_form(e->sign[j], e->exponent[j], e->mantissa[j], exponent_size,
                                          prec_mode, e->prec, e->fixed_len, &e->value[j]))
          << "element " << k << " view " << j;
    }
    // Only position first was filled by the loop above; the later views get the same sign,
    // exponent, mantissa and value.
    if (equal)
      for (int j = first + 1; j < views; ++j) {
        e->sign[j] = e->sign[first];
        e->exponent[j] = e->exponent[first];
        e->mantissa[j] = e->mantissa[first];
        e->value[j] = e->value[first];
      }
  }

  zartest::BitReader r_;
  ReaderState* st_;
};

// ---------------------------------------------------------------------------
// Fixture
// ---------------------------------------------------------------------------

using zartest::set_format;

// Sets a small single-view 4:2:0 8-bit configuration. Other members stay as they are, so a test
// can call it again without losing them, but the view count, frame count and number of reference
// frames go back to 1, 10 and 3.
void configure(InputParams* p, int width, int height, int profile, int level) {
  p->NumOfViews = 1;
  p->view_ids[0] = 0;
  p->FramesToBeEncoded = 10;
  p->NumberReferenceFrames = 3;
  p->ProfileIDC = profile;
  p->LevelIDC = level;
  p->OutputWidth = p->OriginalWidth = width;
  p->OutputHeight = p->OriginalHeight = height;
  p->YUVFormat = 1;
  p->OutputBitDepthLuma = p->OutputBitDepthChroma = 8;
  set_format(&p->output_format, width, height);
  p->DirectInferenceFlag = 1;
}

// Runs the parameter set functions on a hand-made configuration, without opening any file. A test
// fills tex_ and dep_, calls texture() and then depth() to create the sets, and uses the read
// methods to write a unit and parse it back. state_ lives as long as the test, so units read later
// can refer to earlier ones.
class ParsetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alloc_encoder(&p_Enc);
    tex_ = p_Enc->p_Inp;
    dep_ = p_Enc->p_InpDepth;
    link_components(p_Enc);
    configure(tex_, 352, 288, 100, 30);
  }
  void TearDown() override {
    for (VideoParams* v : {p_Enc->p_Vid, p_Enc->p_VidDepth}) {
      // The parameter sets and the acquisition info hang off the video parameters, so they go
      // first; the encoder structure, through which both components are reached, goes last.
      release_all_parameter_sets(v);
      free_acquisition_info(v->ThreeDV_acquisition_info);
      free_video_params(v);
    }
    release_input_params(tex_);
    release_input_params(dep_);
    free(p_Enc);
    p_Enc = nullptr;
  }

  // The members that the set-up derives before the parameter sets.
  void derive(VideoParams* v, InputParams* p, int is_depth) {
    v->p_Inp = p;
    v->is_depth = is_depth;
    v->log2_max_frame_num_minus4 = 0;
    v->log2_max_pic_order_cnt_lsb_minus4 = 2;
    const bool fields = p->PicInterlace || p->MbInterlace;
    // With field or macroblock-adaptive coding the height is padded to 32 rows, so that each field
    // has whole macroblocks; otherwise to 16.
    const int hm = fields ? 32 : 16;
    v->auto_crop_right = p->OutputWidth % 16 ? 16 - p->OutputWidth % 16 : 0;
    // 1080 rows give 8 extra rows either way: 1080 % 16 is 8 and 16 - 8 = 8, while 1080 % 32 is 24
    // and 32 - 24 = 8. A height that already fits gives 0.
    v->auto_crop_bottom = p->OutputHeight % hm ? hm - p->OutputHeight % hm : 0;
    v->width = p->OutputWidth + v->auto_crop_right;
    v->height = p->OutputHeight + v->auto_crop_bottom;
    // Allocated for depth only and only once, so a second call keeps the existing tables and does
    // not leak them.
    if (is_depth && !v->ThreeDV_acquisition_info) {
      get_mem_acquisition_info(&v->ThreeDV_acquisition_info);
      init_acquisition_info(v->ThreeDV_acquisition_info);
    }
  }
  VideoParams* texture() {
    derive(p_Enc->p_Vid, tex_, 0);
    create_parameter_sets(p_Enc->p_Vid);
    return p_Enc->p_Vid;
  }
  // Call it after texture(): both components draw ids from the same counters, and the tests expect
  // the texture to hold the lower ones.
  VideoParams* depth() {
    derive(p_Enc->p_VidDepth, dep_, 1);
    create_parameter_sets(p_Enc->p_VidDepth);
    return p_Enc->p_VidDepth;
  }

  // Two texture views and two depth views with cameras, coded T0 D0 T1 D1.
  void two_views_with_depth(int profile, int acquisition_idc) {
    for (InputParams* p : {tex_, dep_}) {
      configure(p, 352, 288, profile, 40);
      p->NumOfViews = 2;
      p->view_ids[0] = 0;
      p->view_ids[1] = 1;
      p->num_anchor_refs_l0[1] = 1;
      p->anchor_ref_l0[1][0] = 0;
      p->num_non_anchor_refs_l0[1] = 1;
      p->non_anchor_ref_l0[1][0] = 0;
    }
    tex_->OriginalWidth = dep_->OriginalWidth = 352;
    tex_->ThreeDVCoding = 1;
    dep_->AcquisitionIdc = acquisition_idc;
    dep_->PrecFocalLength = dep_->PrecPrincipalPoint = dep_->PrecTranslation = 18;
    dep_->MantissaLenDepthRange = 25;
    dep_->camera_order[0] = 1;  // camera order differs from the coding order
    dep_->camera_order[1] = 0;
    // With AcquisitionIdc 2 each table has one entry per frame, 10 here; otherwise a single entry
    // describes the whole sequence.
    const int frames = acquisition_idc == 2 ? dep_->FramesToBeEncoded : 1;
    dep_->camera_list_entries = acquisition_idc ? frames : 0;
    for (int v = 0; v < 2; ++v) {
      dep_->camera_intrinsic[v][0][0] = 1732.875 + v;
      dep_->camera_intrinsic[v][1][1] = 1729.5;
      dep_->camera_intrinsic[v][0][2] = 943.25;
      dep_->camera_intrinsic[v][1][2] = 548.5 - v;
      // Without acquisition info the translation and depth range tables are not allocated at all;
      // only the intrinsic values, which are plain arrays, are set.
      if (acquisition_idc == 0) continue;
      for (int k = 0; k < 3; ++k) {
        dep_->camera_translation[v][k] = (double*)calloc(frames, sizeof(double));
      }
      dep_->z_near[v] = (double*)calloc(frames, sizeof(double));
      dep_->z_far[v] = (double*)calloc(frames, sizeof(double));
      for (int f = 0; f < frames; ++f) {
        // View 0 stays at 0 and view 1 stands at -5.0, moving to -4.75 from frame 5 on. The far
        // depth below changes at the same frame, from 2760.5 to 2860.5, while the near depth stays
        // constant.
        dep_->camera_translation[v][0][f] = -5.0 * v + (f >= 5 ? 0.25 * v : 0);
        dep_->z_near[v][f] = 34.5;
        dep_->z_far[v][f] = 2760.5 + (f >= 5 ? 100 : 0);
      }
    }
    VideoParams* t = texture();
    VideoParams* d = p_Enc->p_VidDepth;
    // A depth view is written as the complement of its view number. Plain negation would not do,
    // because view 0 would be the same for texture and depth; ~0 is -1 and ~1 is -2.
    const int order[4] = {0, ~0, 1, ~1};
    for (int i = 0; i < 4; ++i) d->joint_coding_order[i] = t->joint_coding_order[i] = order[i];
    depth();
  }

  // Checks the header fields and opens a reader on the shared state, so reading a subset SPS first
  // makes its set 0 known to later depth parameter sets.
  std::unique_ptr<UnitReader> read(NalUnit* n, int type) {
    EXPECT_EQ(n->nal_unit_type, type);
    EXPECT_EQ(n->nal_reference_idc, 3);
    EXPECT_EQ(n->startcodeprefix_len, 4);
    auto r = std::make_unique<UnitReader>(n, &state_);
    return r;
  }
  Fields read_sps(VideoParams* v, bool subset) {
    NalUnit* n = subset ? build_subset_sps_nal_unit(v) : build_sps_nal_unit(v);
    auto r = read(n, subset ? 15 : 7);
    r->sps(subset);
    EXPECT_TRUE(r->ends_cleanly());
    // The fields are held by the reader and copied on return, so the unit can be released first.
    ReleaseNALU(n);
    return r->f;
  }
  Fields read_pps(VideoParams* v, int position) {
    NalUnit* n = build_pps_nal_unit(v, position);
    auto r = read(n, 8);
    // The profile and chroma format come from the active SPS of the same component, since the PPS
    // itself does not carry them.
    r->pps(v->active_sps->profile_idc, v->active_sps->chroma_format_idc);
    EXPECT_TRUE(r->ends_cleanly());
    ReleaseNALU(n);
    return r->f;
  }
  Fields read_dps(VideoParams* v) {
    NalUnit* n = build_dps_nal_unit(v);
    auto r = read(n, 16);
    r->dps();
    EXPECT_TRUE(r->ends_cleanly());
    ReleaseNALU(n);
    return r->f;
  }

  InputParams* tex_ = nullptr;
  InputParams* dep_ = nullptr;
  ReaderState state_;
};

// The bytes behind the header byte, with emulation prevention bytes still in place, unlike what
// UnitReader parses.
std::vector<uint8_t> payload(NalUnit* n) { return std::vector<uint8_t>(n->buf, n->buf + n->len); }

// ---------------------------------------------------------------------------
// Sequence and picture parameter sets
// ---------------------------------------------------------------------------

// CIF High with CABAC and the 8x8 transform: the bytes of both units.
TEST_F(ParsetTest, CifHighBytes) {
  tex_->SymbolMode = 1;
  tex_->Transform8x8Mode = 1;
  tex_->CbQPOffset = -2;
  tex_->CrQPOffset = 3;
  VideoParams* v = texture();
  NalUnit* sps = build_sps_nal_unit(v);
  NalUnit* pps = build_pps_nal_unit(v, 0);
  // Comparing whole bytes ties the syntax down without the reader, which could otherwise hide a
  // mistake shared with the writer.
  EXPECT_EQ(payload(sps),
            (std::vector<uint8_t>{0x64, 0x00, 0x1E, 0xAC, 0xD9, 0x01, 0x60, 0x96, 0x40}));
  EXPECT_EQ(payload(pps), (std::vector<uint8_t>{0xEB, 0x63, 0x28, 0x8D}));
  ReleaseNALU(sps);
  ReleaseNALU(pps);

  const Fields s = read_sps(v, false);
  EXPECT_EQ(s("profile_idc"), 100);
  EXPECT_EQ(s("level_idc"), 30);
  EXPECT_EQ(s("seq_parameter_set_id"), 0);
  // 352 / 16 - 1 = 21 columns, and 288 / 16 - 1 = 17 rows in the next check.
  EXPECT_EQ(s("pic_width_in_mbs_minus1"), 21);
  EXPECT_EQ(s("pic_height_in_map_units_minus1"), 17);
  EXPECT_EQ(s("frame_cropping_flag"), 0);
  const Fields p = read_pps(v, 0);
  EXPECT_EQ(p("pic_parameter_set_id"), 0);
  EXPECT_EQ(p("seq_parameter_set_id"), 0);
  EXPECT_EQ(p("chroma_qp_index_offset"), -2);
  EXPECT_EQ(p("second_chroma_qp_index_offset"), 3);
  // Three reference frames are configured, and the element holds the number minus 1.
  EXPECT_EQ(p("num_ref_idx_l0_active_minus1"), 2);
}

TEST_F(ParsetTest, FullHdCropping) {
  configure(tex_, 1920, 1080, 100, 40);
  VideoParams* v = texture();
  const Fields s = read_sps(v, false);
  EXPECT_EQ(s("pic_width_in_mbs_minus1"), 119);
  EXPECT_EQ(s("pic_height_in_map_units_minus1"), 67);
  EXPECT_EQ(s("frame_cropping_flag"), 1);
  EXPECT_EQ(s("frame_cropping_rect_left_offset"), 0);
  EXPECT_EQ(s("frame_cropping_rect_right_offset"), 0);
  EXPECT_EQ(s("frame_cropping_rect_top_offset"), 0);
  // The 8 padded rows are counted in units of 2 rows for 4:2:0 frames, so the offset is 4. The
  // padded height of 1088 also explains the 67 above: 1088 / 16 - 1.
  EXPECT_EQ(s("frame_cropping_rect_bottom_offset"), 4);
  // The picture has 120 x 68 = 8160 macroblocks, and level 4 allows 32768 in the buffer: 32768 /
  // 8160 is just over 4.
  EXPECT_EQ(max_dpb_frames(v->active_sps), 4);
}

// Levels 5.2 and 6 to 6.2: the SPS carries the level and the DPB size comes
// from its MaxDpbMbs.
TEST_F(ParsetTest, LevelsAboveFiveOne) {
  struct Case {
    int level, width, height, dpb_frames;
  };
  // The first case would hold 184320 / 8160 = 22 frames and is limited to 16; at 3840x2160 the
  // same level gives 184320 / 32400 = 5. The 7680x4320 cases give 696320 / 129600 = 5.
  const Case cases[] = {{52, 1920, 1080, 16}, {52, 3840, 2160, 5}, {60, 3840, 2160, 16},
                        {61, 7680, 4320, 5},  {62, 7680, 4320, 5}, {51, 3840, 2160, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    configure(tex_, c.width, c.height, 100, c.level);
    // The counters go on with each creation in the same encoder, so they are set back to number
    // every case from 0.
    p_Enc->next_sps_id = p_Enc->next_pps_id = 0;
    VideoParams* v = texture();
    const Fields s = read_sps(v, false);
    EXPECT_EQ(s("level_idc"), c.level);
    EXPECT_EQ(s("constrained_set3_flag"), 0);
    EXPECT_EQ(max_dpb_frames(v->active_sps), c.dpb_frames);
  }
}

// Field coding halves the map units and doubles the vertical crop unit.
TEST_F(ParsetTest, InterlacedCropping) {
  configure(tex_, 1920, 1080, 100, 40);
  tex_->PicInterlace = 1;
  VideoParams* v = texture();
  const Fields s = read_sps(v, false);
  EXPECT_EQ(s("frame_mbs_only_flag"), 0);
  EXPECT_EQ(s("mb_adaptive_frame_field_flag"), 0);
  // A map unit covers 32 rows here: 1088 / 32 - 1 = 33.
  EXPECT_EQ(s("pic_height_in_map_units_minus1"), 33);
  EXPECT_EQ(s("frame_cropping_rect_bottom_offset"), 2);  // 8 rows in units of 4
  const Fields p = read_pps(v, 0);
  // Three reference frames are six reference fields, and the element holds the number minus 1.
  EXPECT_EQ(p("num_ref_idx_l0_active_minus1"), 5);
}

// Rectangle corners past the map are limited to its last unit (the
// bottom-right corner of a picture padded to 11 x 9 macroblocks).
TEST_F(ParsetTest, SliceGroupCornersEndAtTheLastMapUnit) {
  configure(tex_, 176, 136, 66, 30);
  tex_->num_slice_groups_minus1 = 2;
  tex_->slice_group_map_type = 2;
  // Three slice groups need two rectangles; the last group is the background. The 11 x 9 map has
  // units 0 to 98, so 98 is already the last one and only the 500 below has to be limited.
  tex_->top_left = (int*)calloc(2, sizeof(int));
  tex_->bottom_right = (int*)calloc(2, sizeof(int));
  tex_->top_left[0] = 60;
  tex_->bottom_right[0] = 98;
  tex_->top_left[1] = 3;
  tex_->bottom_right[1] = 500;
  const Fields p = read_pps(texture(), 0);
  EXPECT_EQ(p("top_left", 0), 60);
  EXPECT_EQ(p("bottom_right", 0), 98);
  EXPECT_EQ(p("top_left", 1), 3);
  EXPECT_EQ(p("bottom_right", 1), 98);
}

TEST_F(ParsetTest, OddCropIsRefused) {
  configure(tex_, 351, 288, 100, 30);  // 4:2:0 crops in units of 2 columns
  // The check ends the process, so it runs in a child. An exit status keeps only the low 8 bits,
  // which turns 500 into 244.
  EXPECT_EXIT(texture(), ExitedWithCode(500 & 255),
              "automatic frame cropping \\(width\\) not possible");
}

// The profile written in the SPS of a single-view stream, and whether the
// FRExt fields follow.
TEST_F(ParsetTest, ProfileOfTheSequenceParameterSet) {
  struct Case {
    int configured, written;
  };
  // The multiview and 3D-video profiles 118, 128, 138 and 139 are written as 100 in the plain SPS;
  // the others are kept. The FRExt checks below go by the written profile.
  const Case cases[] = {{66, 66},   {77, 77}, {88, 88},   {100, 100}, {110, 110}, {122, 122},
                        {244, 244}, {44, 44}, {118, 100}, {128, 100}, {138, 100}, {139, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    tex_->ProfileIDC = c.configured;
    p_Enc->next_sps_id = p_Enc->next_pps_id = 0;
    VideoParams* v = texture();
    const Fields s = read_sps(v, false);
    EXPECT_EQ(s("profile_idc"), c.written);
    EXPECT_EQ(s.count("chroma_format_idc"), c.written >= 100 || c.written == 44 ? 1u : 0u);
    const Fields p = read_pps(v, 0);
    EXPECT_EQ(p.count("second_chroma_qp_index_offset"),
              c.written >= 100 || c.written == 44 ? 1u : 0u);
  }
}

TEST_F(ParsetTest, Level1bAndIntraProfile) {
  tex_->ProfileIDC = 77;
  tex_->LevelIDC = 9;
  Fields s = read_sps(texture(), false);
  // Level 1b has two forms. Profile 77 writes level 11 with constrained_set3_flag set, while
  // profile 100 below writes 9 directly.
  EXPECT_EQ(s("level_idc"), 11);
  EXPECT_EQ(s("constrained_set3_flag"), 1);
  // The quotient is exactly 1: a CIF frame of 22 x 18 macroblocks at 384 bytes each fills the
  // 152064 bytes of the level.
  EXPECT_EQ(max_dpb_frames(p_Enc->p_Vid->active_sps), 152064 / (384 * 22 * 18));

  tex_->ProfileIDC = 100;
  tex_->LevelIDC = 9;
  tex_->IntraProfile = 1;
  tex_->NumberReferenceFrames = 0;
  s = read_sps(texture(), false);
  EXPECT_EQ(s("level_idc"), 9);
  // With level 9 written directly, the flag here reports the intra profile instead of level 1b.
  EXPECT_EQ(s("constrained_set3_flag"), 1);
  EXPECT_EQ(s("num_ref_frames"), 0);
  const Fields p = read_pps(p_Enc->p_Vid, 0);
  EXPECT_EQ(p("num_ref_idx_l0_active_minus1"), 0);  // never below 0
}

TEST_F(ParsetTest, UndefinedLevel) {
  tex_->LevelIDC = 53;  // no level has this value
  tex_->EnableVUISupport = 1;
  EXPECT_EXIT(texture(), ExitedWithCode(500 & 255), "undefined level");
}

TEST_F(ParsetTest, MultiplePpsAndSharedIds) {
  tex_->GenerateMultiplePPS = 1;
  tex_->WeightedPrediction = 1;
  VideoParams* v = texture();
  // The flag pairs expected at the three positions. The first is unweighted although
  // WeightedPrediction is 1, so the position decides and not the configuration.
  const int weights[3][2] = {{0, 0}, {1, 1}, {1, 2}};
  for (int k = 0; k < 3; ++k) {
    const Fields p = read_pps(v, k);
    EXPECT_EQ(p("pic_parameter_set_id"), k);
    EXPECT_EQ(p("weighted_pred_flag"), weights[k][0]);
    EXPECT_EQ(p("weighted_bipred_idc"), weights[k][1]);
  }
  EXPECT_EQ(v->active_pps, v->pps_list[0]);
  configure(dep_, 352, 288, 138, 30);
  dep_->GenerateMultiplePPS = 1;
  VideoParams* d = depth();
  // Ids are shared by both components. The texture took SPS 0 and PPS 0 to 2, so the depth sets
  // start at SPS 1 and PPS 3.
  EXPECT_EQ(d->active_sps->seq_parameter_set_id, 1);
  EXPECT_EQ(d->pps_list[0]->pic_parameter_set_id, 3u);
  EXPECT_EQ(d->pps_list[2]->pic_parameter_set_id, 5u);
  EXPECT_EQ(d->pps_list[0]->seq_parameter_set_id, 1u);
}

TEST_F(ParsetTest, VuiWithHrd) {
  tex_->EnableVUISupport = 1;
  tex_->VUI_aspect_ratio_info_present_flag = 1;
  tex_->VUI_aspect_ratio_idc = 255;
  tex_->VUI_sar_width = 16;
  tex_->VUI_sar_height = 11;
  tex_->VUI_timing_info_present_flag = 1;
  tex_->VUI_num_units_in_tick = 1001;
  tex_->VUI_time_scale = 60000;
  tex_->VUI_nal_hrd_parameters_present_flag = 1;
  tex_->VUI_nal_cpb_cnt_minus1 = 2;
  tex_->VUI_nal_bit_rate_value_minus1 = 999;
  tex_->VUI_nal_vbr_cbr_flag = 1;
  tex_->VUI_nal_initial_cpb_removal_delay_length_minus1 = 23;
  tex_->VUI_bitstream_restriction_flag = 1;
  tex_->VUI_max_dec_frame_buffering = 16;
  tex_->VUI_num_reorder_frames = 16;
  const Fields s = read_sps(texture(), false);
  EXPECT_EQ(s("sar_width"), 16);
  EXPECT_EQ(s("sar_height"), 11);
  EXPECT_EQ(s("num_units_in_tick"), 1001);
  EXPECT_EQ(s("time_scale"), 60000);
  // cpb_cnt_minus1 is 2, which makes three entries; the single configured bit rate is expected in
  // the last one too.
  EXPECT_EQ(s.count("nal_bit_rate_value_minus1"), 3u);
  EXPECT_EQ(s("nal_bit_rate_value_minus1", 2), 999);
  EXPECT_EQ(s("nal_cbr_flag", 1), 1);
  EXPECT_EQ(s("nal_initial_cpb_removal_delay_length_minus1"), 23);
  EXPECT_EQ(s("low_delay_hrd_flag"), 0);
  // Level 3.0 at CIF holds 20 frames: limited to 16.
  EXPECT_EQ(s("max_dec_frame_buffering"), 16);
  EXPECT_EQ(s("num_reorder_frames"), 16);
}

TEST_F(ParsetTest, RgbVuiIsForced) {
  tex_->YUVFormat = 3;
  set_format(&tex_->output_format, 352, 288, YUV444);
  tex_->output_format.colour_model = 1;
  tex_->ProfileIDC = 244;
  const Fields s = read_sps(texture(), false);
  // The test does not switch VUI support on. RGB input needs the matrix information to be shown
  // correctly, so the VUI is expected anyway, without timing information.
  EXPECT_EQ(s("vui_parameters_present_flag"), 1);
  EXPECT_EQ(s("video_format"), 2);
  EXPECT_EQ(s("video_full_range_flag"), 1);
  EXPECT_EQ(s("matrix_coefficients"), 0);
  EXPECT_EQ(s("timing_info_present_flag"), 0);
  EXPECT_EQ(s("separate_colour_plane_flag"), 0);
}

TEST_F(ParsetTest, ScalingLists) {
  tex_->ScalingMatrixPresentFlag = 3;  // SPS and PPS
  tex_->ScalingListPresentFlag0 = 1;   // SPS only
  tex_->ScalingListPresentFlag1 = 3;
  tex_->ScalingListPresentFlag6 = 2;  // PPS only, needs the 8x8 transform
  tex_->Transform8x8Mode = 1;
  ScalingMatrices* q = p_Enc->p_Vid->p_QScale;
  for (int i = 0; i < 16; ++i) {
    q->file_lists_4x4[0][i] = (int16_t)(6 + i);
    q->file_lists_4x4[1][i] = 0;
  }
  q->file_lists_4x4[1][0] = 0;  // use the default list
  // The values run from 8 to 188 and drop back every seven positions, so the list also exercises
  // deltas that wrap modulo 256.
  for (int i = 0; i < 64; ++i) q->file_lists_8x8[0][i] = (int16_t)(8 + (i % 7) * 30);
  VideoParams* v = texture();
  const Fields s = read_sps(v, false);
  // Stops the test if the list is missing; otherwise each pass of the loop would report its own
  // failure.
  ASSERT_EQ(s.count("sps_list0"), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(s("sps_list0", i), 6 + i);
  EXPECT_EQ(s("sps_list1_use_default"), 1);
  EXPECT_EQ(s.count("sps_list6"), 0u);
  EXPECT_EQ(q->use_default_flags[1], 1);
  // The raster entry 5 of the first list is 6 + 5 = 11, which shows that the list was taken over
  // for coding and not just written.
  EXPECT_EQ(q->active_lists_4x4[0][5], 11);
  const Fields p = read_pps(v, 0);
  EXPECT_EQ(p.count("pps_list0"), 0u);
  ASSERT_EQ(p.count("pps_list6"), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p("pps_list6", i), 8 + (i % 7) * 30);
}

TEST(ScalingList, FirstZeroWritesOneDelta) {
  // The 20 and 30 behind the leading zero must have no effect, because the zero ends the list.
  int16_t list[16] = {0, 20, 30}, in_use[16] = {}, use_default = 0;
  byte buf[16] = {};
  Bitstream bs = {};
  bs.buffer_size = 16;
  bs.free_bits = 8;
  bs.streamBuffer = buf;
  EXPECT_EQ(write_scaling_list(list, in_use, 16, &use_default, &bs), 9);  // se(-8): 0000 10001
  EXPECT_EQ(use_default, 1);
  EXPECT_EQ(bs.byte_pos, 1);
  // The nine bits 0000 1000 1 fill this byte with 0x08 and leave the last one in the next byte,
  // hence byte_pos 1 and 7 free bits.
  EXPECT_EQ(buf[0], 0x08);
  EXPECT_EQ(bs.free_bits, 7);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(in_use[i], 8);  // the last value before the stop
}

// ---------------------------------------------------------------------------
// Multiview and 3D-video
// ---------------------------------------------------------------------------

TEST_F(ParsetTest, TwoViewsWithDepth) {
  two_views_with_depth(139, 1);
  VideoParams* t = p_Enc->p_Vid;
  VideoParams* d = p_Enc->p_VidDepth;

  const Fields ts = read_sps(t, false);
  // The plain SPS serves a base view decoder with profile 100; the multiview profile is written
  // only in the subset SPS below.
  EXPECT_EQ(ts("profile_idc"), 100);
  const Fields tsub = read_sps(t, true);
  EXPECT_EQ(tsub("profile_idc"), 139);
  EXPECT_EQ(tsub("num_views_minus1"), 1);
  EXPECT_EQ(tsub("view_id", 1), 1);
  EXPECT_EQ(tsub("num_anchor_refs_l0"), 1);
  EXPECT_EQ(tsub("anchor_ref_l0"), 0);
  EXPECT_EQ(tsub("non_anchor_ref_l0"), 0);
  // The texture subset SPS carries no depth information, so it leaves the reader's set 0 alone.
  // The set examined below comes from the depth subset SPS, which has to be read first.
  EXPECT_EQ(tsub("depth_info_present_flag"), 0);
  EXPECT_EQ(tsub.count("enable_alc_encoder_flag"), 1u);
  EXPECT_EQ(tsub("video_src_info_present_flag"), 1);

  const Fields dsub = read_sps(d, true);
  EXPECT_EQ(dsub("seq_parameter_set_id"), 1);
  EXPECT_EQ(dsub("depth_info_present_flag"), 1);
  EXPECT_EQ(dsub("3dv_acquisition_idx"), 1);
  EXPECT_EQ(dsub("camera_order", 0), 1);
  EXPECT_EQ(dsub("texture_voidx_delta", 0), 1);
  EXPECT_EQ(dsub("texture_voidx_delta", 1), 1);
  EXPECT_EQ(dsub("reduced_resolution"), 0);
  // Decoded values in camera order: view 1 first.
  const CodedInfo& base = state_.dps.at(0);
  // Position 0 is view 1, because camera_order starts with 1: 1732.875 + 1 = 1733.875. By the same
  // rule the principal point below is 548.5 - 1 = 547.5.
  EXPECT_NEAR(base.e[ACQ_FOCAL_LENGTH_X].value[0], 1733.875, 1e-5);
  EXPECT_NEAR(base.e[ACQ_FOCAL_LENGTH_X].value[1], 1732.875, 1e-5);
  EXPECT_NEAR(base.e[ACQ_PRINCIPAL_POINT_Y].value[0], 547.5, 1e-5);
  // Position 1 is view 0. The expected 5.0 is its position 0 minus the -5.0 of view 1, the first
  // camera.
  EXPECT_NEAR(base.e[ACQ_TRANSLATION].value[1], 5.0, 1e-5);
  EXPECT_NEAR(base.e[ACQ_DEPTH_NEAR].value[1], 34.5, 1e-5);
  EXPECT_NEAR(base.e[ACQ_DEPTH_FAR].value[0], 2760.5, 1e-4);
  // The encoder's reconstruction is what the reader rebuilt.
  const AcquisitionInfo* info = d->ThreeDV_acquisition_info;
  // Starts at first_view because the translation has no value for the first camera. Exact
  // comparison is right here, since both sides are decoded from the same coded integers.
  for (int k = 0; k < NUM_ACQUISITION_ELEMENTS; ++k)
    for (int i = acquisition_element(info, k)->first_view; i < 2; ++i)
      EXPECT_EQ(acquisition_element(info, k)->reconstructed_value[i], base.e[k].value[i]) << k;
  ASSERT_NE(d->dps_list[0], nullptr);
  EXPECT_EQ(d->dps_list[0]->acquisition_info->depth_far_ae->mantissa[0],
            info->depth_far_ae->mantissa[0]);
  EXPECT_EQ(d->active_dps, nullptr);  // AcquisitionIdc 1: no set made at the start

  const Fields dp = read_pps(d, 0);
  EXPECT_EQ(dp("pic_parameter_set_id"), 1);
  EXPECT_EQ(dp("seq_parameter_set_id"), 1);

  // The arguments after the component are the depth flag and the view. With the order T0 D0 T1 D1
  // depth view 1 is at position 3, and a view outside the order gives -1.
  EXPECT_EQ(find_coding_position(d, 0, 0), 0);
  EXPECT_EQ(find_coding_position(d, 1, 0), 1);
  EXPECT_EQ(find_coding_position(d, 0, 1), 2);
  EXPECT_EQ(find_coding_position(d, 1, 1), 3);
  EXPECT_EQ(find_coding_position(d, 1, 2), -1);
}

// With per-frame values the sets made while coding are predicted from the
// nearest earlier set; the reader rebuilds the changed values.
TEST_F(ParsetTest, PredictedDepthParameterSets) {
  two_views_with_depth(138, 2);
  VideoParams* t = p_Enc->p_Vid;
  VideoParams* d = p_Enc->p_VidDepth;
  // Puts set 0 into the reader's state; the set of frame 1 names it as its reference.
  read_sps(d, true);
  // Frames 1 to 7 cover both sides of the change at frame 5.
  for (int frame = 1; frame < 8; ++frame) {
    SCOPED_TRACE(frame);
    t->input_frame_no = frame;
    DepthParamSet* dps = new_depth_parameter_set(d);
    EXPECT_EQ(dps->dep_parameter_set_id, frame);
    const Fields f = read_dps(d);
    // Done after the unit has been built and before the next frame's set refers to this one, so
    // the order of these calls matters.
    copy_acquisition_element_tables(dps->acquisition_info, d->ThreeDV_acquisition_info);
    EXPECT_EQ(f("dep_parameter_set_id"), frame);
    EXPECT_EQ(f("pre_direction"), 1);
    EXPECT_EQ(f("ref_element_id0"), frame - 1);  // the previous frame's set, 0 at first
    const CodedInfo& got = state_.last;
    EXPECT_NEAR(got.e[ACQ_DEPTH_FAR].value[0], 2760.5 + (frame >= 5 ? 100 : 0), 1e-4);
    // From frame 5 the second camera stands at -4.75, so the distance shrinks from 5.0 to 4.75.
    EXPECT_NEAR(got.e[ACQ_TRANSLATION].value[1], frame >= 5 ? 4.75 : 5.0, 1e-4);
    EXPECT_NEAR(got.e[ACQ_FOCAL_LENGTH_Y].value[1], 1729.5, 1e-5);
    // Unchanged elements are not coded again.
    EXPECT_EQ(d->ThreeDV_acquisition_info->focal_length_x_ae->update_flag, 0);
    // The flag stays 1 at frames 6 and 7 although the value equals that of frame 5: the reader
    // fills an uncoded element from set 0, which still holds 2760.5.
    EXPECT_EQ(d->ThreeDV_acquisition_info->depth_far_ae->update_flag, frame >= 5 ? 1 : 0);
  }
}

TEST_F(ParsetTest, DepthParameterSetIdsRing) {
  two_views_with_depth(138, 0);
  VideoParams* d = p_Enc->p_VidDepth;
  read_sps(d, true);  // the reader's set 0
  // With AcquisitionIdc 0 a set is already made when the parameter sets are created, so the ids
  // below continue from 1.
  ASSERT_NE(d->active_dps, nullptr);
  EXPECT_EQ(d->active_dps->dep_parameter_set_id, 1);
  EXPECT_EQ(d->dps_list[1], d->active_dps);
  const Fields f = read_dps(d);
  EXPECT_EQ(f("dep_parameter_set_id"), 1);
  EXPECT_EQ(f("num_views_minus1"), 1);
  EXPECT_EQ(f("vsp_param_flag"), 1);
  // Two depth range flags and five camera flags are always present, whichever elements follow.
  EXPECT_EQ(f.count("acquisition_flag"), 7u);
  int ids[33];
  for (int k = 0; k < 33; ++k) ids[k] = new_depth_parameter_set(d)->dep_parameter_set_id;
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(ids[29], 31);
  // Ids run from 1 to 31 and then start again at 1; 0 is left to the subset SPS. The 33 calls end
  // at id 3, so slots filled earlier are used again.
  EXPECT_EQ(ids[30], 1);
  EXPECT_EQ(ids[31], 2);
  EXPECT_EQ(d->active_dps, d->dps_list[ids[32]]);
  EXPECT_EQ(d->dps_list[0], nullptr);  // the subset SPS's set is never made with AcquisitionIdc 0
}

// A depth component with one view still has the subset SPS its PPS names.
TEST_F(ParsetTest, SingleViewDepthSubsetSps) {
  tex_->ProfileIDC = 100;
  tex_->ThreeDVCoding = 1;
  // The texture comes first and takes id 0, so the depth SPS gets id 1.
  texture();
  configure(dep_, 176, 144, 138, 30);
  VideoParams* d = depth();
  const Fields s = read_sps(d, true);
  EXPECT_EQ(s("profile_idc"), 138);
  EXPECT_EQ(s("num_views_minus1"), 0);
  EXPECT_EQ(s("depth_info_present_flag"), 1);
  EXPECT_EQ(s("seq_parameter_set_id"), 1);
  EXPECT_EQ(read_pps(d, 0)("seq_parameter_set_id"), 1);
}

TEST_F(ParsetTest, ReducedResolutionDepthAndNonlinearPoints) {
  two_views_with_depth(139, 1);
  VideoParams* d = p_Enc->p_VidDepth;
  // Changed after the sets were created and before the unit is built, so the reduced_resolution of
  // 1 shows that the size is looked at when the unit is written. 176 is half the texture width of
  // 352.
  d->width = 176;
  d->height = 144;
  dep_->InLoopJVF = 1;
  dep_->ThresholdForInLoopJVF = 12;
  dep_->nonlinear_depth_points.count = 2;
  // The configured points count from 1 while the reader's entries count from 0, so points[2] is
  // entry 1 below.
  dep_->nonlinear_depth_points.points[1] = 20;
  dep_->nonlinear_depth_points.points[2] = 200;
  const Fields s = read_sps(d, true);
  EXPECT_EQ(s("reduced_resolution"), 1);
  EXPECT_EQ(s("thres_for_jvf"), 12);
  EXPECT_EQ(s("nonlinear_depth_num"), 2);
  EXPECT_EQ(s("nonlinear_depth_point", 1), 200);  // the stored byte, read back as it is
}

// ---------------------------------------------------------------------------
// The stream start of a set-up run
// ---------------------------------------------------------------------------

// The units of an Annex B file whose units all have 4-byte start codes.
std::vector<NalUnit*> split_annexb(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  const std::vector<uint8_t> s((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  std::vector<size_t> starts;
  // Emulation prevention keeps this pattern out of the payload, so a match is a real start code.
  // The bound ensures that a header byte follows it.
  for (size_t i = 0; i + 4 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1) starts.push_back(i + 4);
  std::vector<NalUnit*> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    // A unit ends where the 4-byte start code of the next one begins, and the last one at the end
    // of the file.
    const size_t end = k + 1 < starts.size() ? starts[k + 1] - 4 : s.size();
    NalUnit* n = AllocNALU((int)(end - starts[k]));
    // The header byte holds the reference idc in bits 5 and 6 and the unit type in the low five
    // bits.
    n->nal_reference_idc = (s[starts[k]] >> 5) & 3;
    n->nal_unit_type = s[starts[k]] & 0x1F;
    n->startcodeprefix_len = 4;
    n->len = (unsigned)(end - starts[k] - 1);
    memcpy(n->buf, &s[starts[k] + 1], n->len);
    units.push_back(n);
  }
  return units;
}

// Runs the whole set-up with real output files and examines the byte stream, while ParsetTest
// calls the builders directly. Each test adjusts the configuration before run_setup, which reads
// it.
class StreamStartTest : public zartest::EncoderTest {
 protected:
  void SetUp() override {
    EncoderTest::SetUp();
    for (InputParams* p : {tex_, dep_}) {
      configure(p, 176, 144, 138, 30);
      p->NumOfViews = 2;
      p->view_ids[1] = 1;
      p->num_anchor_refs_l0[1] = p->num_non_anchor_refs_l0[1] = 1;
      p->Log2MaxFNumMinus4 = p->Log2MaxPOCLsbMinus4 = -1;
      p->SearchRange = 16;
      p->SearchMode = 3;
      p->RDOptimization = 1;
      p->Verbose = 1;
      p->RCMinQPPSlice = 8;
      p->RCMaxQPPSlice = 42;
      p->SourceBitDepthLuma = p->SourceBitDepthChroma = 8;
      set_format(&p->source_format, 176, 144);
      snprintf(p->ReconFile1, sizeof p->ReconFile1, "%s/%s", dir_.c_str(),
               p == tex_ ? "rec.yuv" : "recd.yuv");
    }
    snprintf(tex_->OutputFile, sizeof tex_->OutputFile, "%s/out.264", dir_.c_str());
    tex_->ThreeDVCoding = 1;
    tex_->CompatibilityCategory = 1;  // a texture of profile 138
  }
  void run_setup() {
    zartest::set_up_components();
    // The encoder still has the file open, and the test reads it through a second stream, so
    // buffered bytes must be written out first.
    fflush(p_Enc->p_Vid->f_annexb);
  }
};

// Both components write their parameter sets into the one byte stream.
TEST_F(StreamStartTest, BothComponentsWriteTheirParameterSets) {
  dep_->AcquisitionIdc = 0;
  run_setup();
  std::vector<NalUnit*> units = split_annexb(dir_ + "/out.264");
  std::vector<int> types;
  for (NalUnit* n : units) types.push_back(n->nal_unit_type);
  // The first three units belong to the texture, the last three to the depth component: its subset
  // SPS, a depth parameter set and its PPS.
  EXPECT_EQ(types, (std::vector<int>{7, 15, 8, 15, 16, 8}));
  // One state serves all units, so the depth parameter set can find set 0 from the subset SPS
  // before it.
  ReaderState st;
  // 0 is an SPS, 1 a subset SPS, 2 a PPS and 3 a depth parameter set. ids holds the expected SPS
  // id per unit, which is the PPS id as well.
  const int kinds[6] = {0, 1, 2, 1, 3, 2};
  const int ids[6] = {0, 0, 0, 1, 1, 1};
  // A wrong number of units fails the check above without ending the test, so both bounds are
  // needed here.
  for (size_t i = 0; i < units.size() && i < 6; ++i) {
    SCOPED_TRACE(i);
    UnitReader r(units[i], &st);
    switch (kinds[i]) {
      case 0: r.sps(false); break;
      case 1: r.sps(true); break;
      case 2: r.pps(138, 1); break;
      default: r.dps(); break;
    }
    EXPECT_TRUE(r.ends_cleanly());
    if (kinds[i] == 3) {
      EXPECT_EQ(r.f("dep_parameter_set_id"), 1);
    } else {
      EXPECT_EQ(r.f("seq_parameter_set_id"), ids[i]);
      if (kinds[i] == 2) {
        EXPECT_EQ(r.f("pic_parameter_set_id"), ids[i]);
      }
    }
    if (i == 3) {
      EXPECT_EQ(r.f("depth_info_present_flag"), 1);
      EXPECT_EQ(r.f("3dv_acquisition_idx"), 0);
    }
  }
  for (NalUnit* n : units) ReleaseNALU(n);
}

// A single-view depth component writes the subset SPS its PPS names.
TEST_F(StreamStartTest, SingleViewDepthWritesItsSubsetSps) {
  tex_->NumOfViews = dep_->NumOfViews = 1;
  tex_->ProfileIDC = 100;
  dep_->AcquisitionIdc = 0;
  run_setup();
  std::vector<NalUnit*> units = split_annexb(dir_ + "/out.264");
  std::vector<int> types;
  for (NalUnit* n : units) types.push_back(n->nal_unit_type);
  // With one view the texture has no subset SPS, and no depth parameter set (type 16) is written,
  // although AcquisitionIdc is 0 as in the test above.
  EXPECT_EQ(types, (std::vector<int>{7, 8, 15, 8}));
  if (units.size() == 4) {
    ReaderState st;
    UnitReader subset(units[2], &st);
    subset.sps(true);
    EXPECT_TRUE(subset.ends_cleanly());
    EXPECT_EQ(subset.f("profile_idc"), 138);
    EXPECT_EQ(subset.f("seq_parameter_set_id"), 1);
    EXPECT_EQ(subset.f("num_views_minus1"), 0);
    UnitReader pps(units[3], &st);
    pps.pps(138, 1);
    EXPECT_EQ(pps.f("seq_parameter_set_id"), 1);
  }
  for (NalUnit* n : units) ReleaseNALU(n);
}

// ---------------------------------------------------------------------------
// Configuration checks
// ---------------------------------------------------------------------------

TEST_F(ParsetTest, ConfigurationAccepted) {
  two_views_with_depth(139, 2);
  // A refused configuration ends the process, so simply returning from these calls is the result
  // being tested.
  check_parameter_set_config(tex_, nullptr);
  check_parameter_set_config(dep_, tex_);
  // With a single view the texture may use an ordinary High profile such as 122; the refusal test
  // below shows that two views cannot use 100.
  tex_->NumOfViews = 1;
  tex_->ProfileIDC = 122;
  check_parameter_set_config(tex_, nullptr);
}

TEST_F(ParsetTest, ConfigurationRefused) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing and get both
    // configurations as arguments.
    void (*change)(InputParams* tex, InputParams* dep);
    // Selects the component that is checked. The depth check also gets the texture configuration
    // as its second argument; the texture check gets null.
    bool depth_pass;
    int code;
    // Matched as a regular expression, which is why the plus sign and parentheses in the messages
    // are escaped.
    const char* message;
  };
  const Case cases[] = {
      {"multiview texture with High", [](InputParams* t, InputParams*) { t->ProfileIDC = 100; },
       false, 500, "ProfileIDC 100 of the texture component cannot be carried"},
      {"single-view depth with High",
       [](InputParams*, InputParams* d) {
         d->NumOfViews = 1;
         d->ProfileIDC = 110;
       },
       true, 500, "ProfileIDC 110 of the depth component"},
      {"acquisition idc 3", [](InputParams*, InputParams* d) { d->AcquisitionIdc = 3; }, true, 100,
       "AcquisitionIdc 3 of the depth view configuration"},
      {"camera order", [](InputParams*, InputParams* d) { d->camera_order[1] = 7; }, true, 100,
       "CameraOrder names view 7"},
      {"mantissa length 0", [](InputParams*, InputParams* d) { d->MantissaLenDepthRange = 0; },
       true, 400, "MantissaLenDepthRange 0 cannot be coded"},
      {"focal length 2^33",
       [](InputParams*, InputParams* d) { d->camera_intrinsic[1][0][0] = 8589934592.0; }, true, 400,
       "The focal_length_x value 8.58993e\\+09 of view 1 \\(frame 0\\) cannot be coded with a "
       "6-bit exponent"},
      {"depth near 0 in frame 6", [](InputParams*, InputParams* d) { d->z_near[0][6] = 0; }, true,
       400, "The depth_near value 0 of view 0 \\(frame 6\\)"},
      {"tiny translation",
       [](InputParams*, InputParams* d) { d->camera_translation[1][0][3] = 1e-12; }, true, 400,
       "The translation value"},
      {"sar width",
       [](InputParams* t, InputParams*) {
         t->EnableVUISupport = 1;
         t->VUI_sar_width = 70000;
       },
       false, 400, "VUI_sar_width 70000 of the texture component does not fit its 16 bits"},
      {"negative jvf threshold",
       [](InputParams*, InputParams* d) {
         d->InLoopJVF = 1;
         d->ThresholdForInLoopJVF = -1;
       },
       true, 400, "ThresholdForInLoopJVF -1"},
  };
  // AcquisitionIdc 2 gives every table ten entries, so the cases may change frames 3 and 6.
  two_views_with_depth(139, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The change runs in the child process together with the check, so the parent's configuration
    // stays valid and each case starts from the same state. Codes above 255 are cut to 8 bits: 400
    // becomes 144.
    EXPECT_EXIT(
        {
          c.change(tex_, dep_);
          if (c.depth_pass)
            check_parameter_set_config(dep_, tex_);
          else
            check_parameter_set_config(tex_, nullptr);
        },
        ExitedWithCode(c.code & 255), c.message);
  }
}

}  // namespace
