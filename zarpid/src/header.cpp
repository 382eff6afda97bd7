/*
 * Parses an H.264 slice header in two halves and stores the checked values in the Slice, with some
 * picture-wide results in its VideoParams. read_slice_header_start reads up to the parameter set
 * id and colour plane. The caller must then set active_sps and active_pps before
 * read_slice_header_remainder reads the rest. That second half takes either the full syntax or a
 * shorter form that can copy reference list commands, weights and marking from a header stored
 * earlier in the access unit. Elements are read strictly in bitstream order, because the presence
 * and length of later ones depend on earlier values. A value outside its range ends the run
 * through fatal_error.
 */
#include "header.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "activation.h"
#include "fatal.h"
#include "list_init.h"
#include "memalloc.h"
#include "standins.h"
#include "vlc.h"
#include "exit_codes.h"

namespace {

constexpr int MAX_PPS_ID = MAXPPS - 1;
constexpr int MAX_IDR_PIC_ID = 65535;
constexpr int MAX_REDUNDANT_PIC_CNT = 127;
// A field slice may use twice as many references as a frame slice, since each reference frame
// supplies two fields.
constexpr int MAX_NUM_REF_IDX_FRAME = 16;
constexpr int MAX_NUM_REF_IDX_FIELD = 32;
// These two bounds serve both the explicit weights and the offsets, which are checked before the
// offset is scaled to the bit depth.
constexpr int MAX_WEIGHT = 127;
constexpr int MIN_WEIGHT = -128;
constexpr int MAX_FILTER_OFFSET_DIV2 = 6;
constexpr int MAX_REF_FRAMES_BOUND = 16;  // when no SPS tells the number of reference frames

// Bounds are inclusive. The 64-bit parameters let callers pass signed values, unsigned 32-bit
// values and computed limits without wrapping. An out-of-range value does not come back to the
// caller, so code after a call may use the value as an index, count or shift.
void check_element(const char* name, int64_t value, int64_t lo, int64_t hi) {
  if (value >= lo && value <= hi) return;
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "slice header: %s %" PRId64 " out of range [%" PRId64 ", %" PRId64 "]", name, value, lo,
           hi);
  fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
}

// Both header halves return this position. The decoder-wide counter is preferred when p_Dec
// exists; otherwise the stream's own bit position is reported.
int used_bits(const Bitstream* bs) { return p_Dec ? p_Dec->used_bits : bs->bit_pos; }

// Header elements are taken from the first partition's bitstream, so partArr[0] must be set up
// before any reader here runs.
Bitstream* header_stream(Slice* s) { return s->partArr[0].bitstream; }

bool is_p_or_sp(int type) { return type == P_SLICE || type == SP_SLICE; }
bool is_intra(int type) { return type == I_SLICE || type == SI_SLICE; }

// With separately coded colour planes each plane is handled like monochrome, so the result is 0
// even when chroma_format_idc is 3. Use this rather than chroma_format_idc to decide whether
// chroma syntax is present.
int chroma_array_type(const SeqParamSet* sps) {
  return sps->separate_colour_plane_flag ? 0 : sps->chroma_format_idc;
}

int frame_height_in_mbs(const SeqParamSet* sps) {
  // When frame_mbs_only_flag is 0, a map unit row covers two macroblock rows of the frame. For
  // example, pic_height_in_map_units_minus1 = 8 gives (2 - 0) * 9 = 18 rows, while with the flag
  // set to 1 it gives 9.
  return (2 - sps->frame_mbs_only_flag) * ((int)sps->pic_height_in_map_units_minus1 + 1);
}

// The SPS stores the exponent minus 4, so a stored 0 means 16 frame numbers and a stored 4 means
// 256.
int max_frame_num_of(const SeqParamSet* sps) { return 1 << (sps->log2_max_frame_num_minus4 + 4); }

// Number of reference frames of the slice's SPS, for the marking bounds.
int ref_frames_bound(const Slice* s, const VideoParams* p_Vid) {
  const SeqParamSet* sps = s->active_sps ? s->active_sps : p_Vid->active_sps;
  if (!sps) return MAX_REF_FRAMES_BOUND;
  // A count of 0 is raised to 1 so that limits such as frames - 1 and 2 * frames - 1 stay
  // non-negative and the range checks keep at least one legal value.
  return sps->num_ref_frames > 0 ? (int)sps->num_ref_frames : 1;
}

// Highest picture-number difference of the slice's SPS (a field's MaxPicNum).
int64_t max_pic_num_bound(const Slice* s, const VideoParams* p_Vid) {
  const SeqParamSet* sps = s->active_sps ? s->active_sps : p_Vid->active_sps;
  // Without an SPS the widest case is used: frame_num has at most 16 bits, so the bound is 2 *
  // 65536 = 131072.
  if (!sps) return (int64_t)2 << 16;
  return 2 * (int64_t)max_frame_num_of(sps);
}

// The stored header that a prediction source selects; a source that names no
// header read in this access unit ends the run.
StoredSliceHeader* predicted_source(Slice* s, int source, const char* name) {
  VideoParams* p_Vid = s->p_Vid;
  const int v = slice_view_order_index(s);
  const int l = s->layer == DEPTH_LAYER ? DEPTH_LAYER : TEXTURE_LAYER;
  // Source 1 selects the same layer of the previous view, 2 the other layer of the same view, and
  // 3 the same layer of view 0. For view 2, source 1 gives sv = 1. For view 0, source 1 gives sv =
  // -1, which the test below rejects.
  int sv = v, sl = l;
  if (source == 1)
    sv = v - 1;
  else if (source == 2)
    sl = 1 - l;
  else if (source == 3)
    sv = 0;
  // The range tests come first so that sv and sl are valid before they index the availability
  // table. Source 0 is refused too, so callers must handle "read it here" before calling.
  if (source < 1 || source > 3 || v < 0 || v >= MAX_NUM_VIEWS || sv < 0 || sv >= MAX_NUM_VIEWS ||
      !p_Vid->stored_headers || !p_Vid->stored_header_available ||
      !p_Vid->stored_header_available[sv][sl]) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "slice header: %s %d names no header of this access unit (view order index %d, "
             "layer %d)",
             name, source, v, l);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  // Stored headers lie in pairs by view, one per layer: view 1 with layer 1 is entry 1 * 2 + 1 =
  // 3.
  return &p_Vid->stored_headers[sv * 2 + sl];
}

// The PPS defaults go in for both lists first, whatever the slice type, and the override then
// replaces the lists the slice uses. Callers must afterwards zero the list 1 count for slices
// other than B and call check_num_ref_idx.
void read_num_ref_idx_override(Slice* s, Bitstream* bs) {
  const PicParamSet* pps = s->active_pps;
  s->num_ref_idx_active[0] = pps->num_ref_idx_l0_active_minus1 + 1;
  s->num_ref_idx_active[1] = pps->num_ref_idx_l1_active_minus1 + 1;
  const int type = s->slice_type;
  if (is_p_or_sp(type) || type == B_SLICE) {
    if (read_flag_element("SH: num_ref_idx_override_flag", bs)) {
      const int l0 = read_ue_element("SH: num_ref_idx_l0_active_minus1", bs);
      // Only the wider field limit is applied here. The limit that depends on field_pic_flag is
      // left to check_num_ref_idx, which also covers counts that came from the PPS or from a
      // stored header.
      check_element("num_ref_idx_l0_active_minus1", l0, 0, MAX_NUM_REF_IDX_FIELD - 1);
      s->num_ref_idx_active[0] = l0 + 1;
      if (type == B_SLICE) {
        const int l1 = read_ue_element("SH: num_ref_idx_l1_active_minus1", bs);
        check_element("num_ref_idx_l1_active_minus1", l1, 0, MAX_NUM_REF_IDX_FIELD - 1);
        s->num_ref_idx_active[1] = l1 + 1;
      }
    }
  }
}

// The active counts of the lists the slice uses: up to 16 for a frame, 32 for a field.
void check_num_ref_idx(const Slice* s) {
  // field_pic_flag must already be settled. A PPS default of 32 references passes for a field but
  // is refused for a frame slice that does not override it. Intra slices are skipped because they
  // use neither list.
  const int limit = s->field_pic_flag ? MAX_NUM_REF_IDX_FIELD : MAX_NUM_REF_IDX_FRAME;
  const int type = s->slice_type;
  if (!is_intra(type))
    check_element("num_ref_idx_l0_active_minus1", s->num_ref_idx_active[0] - 1, 0, limit - 1);
  if (type == B_SLICE)
    check_element("num_ref_idx_l1_active_minus1", s->num_ref_idx_active[1] - 1, 0, limit - 1);
}

void read_ref_list_modification_of_slice(Slice* s) {
  // Depth slices with the 3DV extension share the MVC form; only the other layer of that extension
  // may carry the extra vsp_ref_idx command. A flag value other than 0 or 1 selects the base form.
  if (s->svc_extension_flag == 0 || (s->svc_extension_flag == 1 && s->layer == DEPTH_LAYER))
    read_ref_pic_list_mvc_modification(s);
  else if (s->svc_extension_flag == 1)
    read_ref_pic_list_3dv_modification(s);
  else
    read_ref_pic_list_reordering(s);
}

// The form decides which commands take an argument: 4 and 5 need MVC_FORM or FORM_3DV, and 6 needs
// FORM_3DV.
enum ModificationForm { BASE_FORM, MVC_FORM, FORM_3DV };

// Element names handed to the bit readers, one set per list. The base set leaves view_idx and vsp
// empty because the base form never reads those two elements.
struct ModificationNames {
  const char* flag;
  const char* idc;
  const char* abs_diff;
  const char* long_term;
  const char* view_idx;
  const char* vsp;
};

const ModificationNames kBaseNames[2] = {
    {"SH: ref_pic_list_reordering_flag_l0", "SH: reordering_of_pic_nums_idc_l0",
     "SH: abs_diff_pic_num_minus1_l0", "SH: long_term_pic_idx_l0", "", ""},
    {"SH: ref_pic_list_reordering_flag_l1", "SH: reordering_of_pic_nums_idc_l1",
     "SH: abs_diff_pic_num_minus1_l1", "SH: long_term_pic_idx_l1", "", ""}};
const ModificationNames kMvcNames[2] = {
    {"SH: ref_pic_list_modification_flag_l0", "SH: modification_of_pic_nums_idc_l0",
     "SH: abs_diff_pic_num_minus1_l0", "SH: long_term_pic_idx_l0",
     "SH: abs_diff_view_idx_minus1_l0", "SH: vsp_ref_idx_l0"},
    {"SH: ref_pic_list_reordering_flag_l1", "SH: modification_of_pic_nums_idc_l1",
     "SH: abs_diff_pic_num_minus1_l1", "SH: long_term_pic_idx_l1",
     "SH: abs_diff_view_idx_minus1_l1", "SH: vsp_ref_idx_l1"}};

// Shared body of the three list modification readers. For each list in use it reads the flag, then
// commands with their arguments into parallel arrays indexed by command position, up to and
// including the closing 3. num_ref_idx_active must be final beforehand, since it limits the number
// of commands.
void read_modification_commands(Slice* s, ModificationForm form) {
  Bitstream* bs = header_stream(s);
  alloc_ref_pic_list_reordering_buffer_dec(s);
  const int type = s->slice_type;
  const int64_t max_pic_num = max_pic_num_bound(s, s->p_Vid);
  // Long-term numbers are bounded for the field case, where each frame holds two of them: 4
  // reference frames allow 0 to 7.
  const int long_term_limit = 2 * ref_frames_bound(s, s->p_Vid) - 1;
  for (int list = 0; list < 2; ++list) {
    // The flag is cleared before the skips below, so a list the slice does not use is left marked
    // as unmodified instead of keeping an older value.
    s->ref_pic_list_reordering_flag[list] = 0;
    if (list == 0 && is_intra(type)) continue;
    if (list == 1 && type != B_SLICE) continue;
    const ModificationNames& n = form == BASE_FORM ? kBaseNames[list] : kMvcNames[list];
    const int flag = read_flag_element(n.flag, bs);
    s->ref_pic_list_reordering_flag[list] = flag;
    if (!flag) continue;
    if (!s->reordering_of_pic_nums_idc[list] || s->reordering_buffer_size[list] <= 0)
      fatal_error("slice header: no room for the reference list modification commands", EXIT_BITSTREAM);
    // At most num_ref_idx_active commands before the closing 3.
    const int max_commands = s->num_ref_idx_active[list];
    for (int pos = 0;; ++pos) {
      const int idc = read_ue_element(n.idc, bs);
      // With max_commands = 2, positions 0 and 1 may hold commands and position 2 must hold the
      // closing 3. This test also keeps a damaged stream from looping on without an end.
      if (idc != 3 && pos >= max_commands) {
        snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
                 "slice header: more than %d reference list modification commands in list %d",
                 max_commands, list);
        fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
      }
      // The closing 3 is stored as well, so the arrays need one entry more than the number of
      // commands. This must be tested before the write below.
      if (pos >= s->reordering_buffer_size[list])
        fatal_error("slice header: reference list modification command arrays too small", EXIT_BITSTREAM);
      // The terminator is written before the loop ends, so that a reader of the array can find
      // where the commands stop.
      s->reordering_of_pic_nums_idc[list][pos] = idc;
      if (idc == 3) break;
      if (idc == 0 || idc == 1) {
        const int v = read_ue_element(n.abs_diff, bs);
        check_element("abs_diff_pic_num_minus1", v, 0, max_pic_num - 1);
        s->abs_diff_pic_num_minus1[list][pos] = v;
      } else if (idc == 2) {
        const int v = read_ue_element(n.long_term, bs);
        check_element("long_term_pic_num", v, 0, long_term_limit);
        s->long_term_pic_idx[list][pos] = v;
      } else if ((idc == 4 || idc == 5) && form != BASE_FORM) {
        const int v = read_ue_element(n.view_idx, bs);
        check_element("abs_diff_view_idx_minus1", v, 0, MAX_NUM_VIEWS - 1);
        // The view index array has its own size, separate from the one tested above, so a position
        // valid for the command array still has to be checked against it.
        if (pos >= s->view_idx_buffer_size[list]) {
          snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
                   "slice header: inter-view modification command at position %d of list %d "
                   "beyond its %d entries",
                   pos, list, s->view_idx_buffer_size[list]);
          fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
        }
        s->abs_diff_view_idx_minus1[list][pos] = v;
      } else if (idc == 6 && form == FORM_3DV) {
        const int v = read_ue_element(n.vsp, bs);
        // The index must name an active entry of the same list: with 3 active references, 0 to 2
        // are accepted.
        check_element("vsp_ref_idx", v, 0, s->num_ref_idx_active[list] - 1);
        s->vsp_ref_idx[list][pos] = v;
      }
      // Any other command is kept without an argument; list modification rejects it.
    }
  }
  if (s->redundant_pic_cnt > 0 && type != I_SLICE && s->abs_diff_pic_num_minus1[0])
    s->redundant_slice_ref_idx = s->abs_diff_pic_num_minus1[0][0] + 1;
}

// Reads one weight and offset set per active reference, so num_ref_idx_active[list] must be final.
// Component 0 is luma, 1 and 2 are chroma. The log2 denominators must already be stored in the
// slice, because references without explicit weights are derived from them.
void read_weights_of_list(Slice* s, Bitstream* bs, int list, int chroma) {
  static const char* const kNames[2][6] = {
      {"SH: luma_weight_flag_l0", "SH: luma_weight_l0", "SH: luma_offset_l0",
       "SH: chroma_weight_flag_l0", "SH: chroma_weight_l0", "SH: chroma_offset_l0"},
      {"SH: luma_weight_flag_l1", "SH: luma_weight_l1", "SH: luma_offset_l1",
       "SH: chroma_weight_flag_l1", "SH: chroma_weight_l1", "SH: chroma_offset_l1"}};
  const char* const* n = kNames[list];
  const SeqParamSet* sps = s->active_sps;
  const int luma_shift = sps->bit_depth_luma_minus8;
  const int chroma_shift = sps->bit_depth_chroma_minus8;
  for (int i = 0; i < s->num_ref_idx_active[list]; ++i) {
    if (read_flag_element(n[0], bs)) {
      const int w = read_se_element(n[1], bs);
      check_element("luma_weight", w, MIN_WEIGHT, MAX_WEIGHT);
      const int o = read_se_element(n[2], bs);
      check_element("luma_offset", o, MIN_WEIGHT, MAX_WEIGHT);
      s->pred_weight[list][i][0] = w;
      // Offsets are coded in 8-bit units and scaled to the sample depth: at 10 bits the shift is
      // 2, so -3 becomes -12. Multiplying keeps this well defined for negative offsets, where a
      // left shift might not be.
      s->pred_offset[list][i][0] = o * (1 << luma_shift);
    } else {
      // No explicit weight means a factor of one, expressed in the denominator's scale: a log2
      // denominator of 5 gives 32, which is 32/32.
      s->pred_weight[list][i][0] = 1 << s->luma_log2_weight_denom;
      s->pred_offset[list][i][0] = 0;
    }
    if (!chroma) continue;
    // One flag covers both chroma components, so it is read once, outside the loop. Moving it
    // inside would consume an extra bit and shift everything after it.
    const int flag = read_flag_element(n[3], bs);
    for (int j = 1; j <= 2; ++j) {
      if (flag) {
        const int w = read_se_element(n[4], bs);
        check_element("chroma_weight", w, MIN_WEIGHT, MAX_WEIGHT);
        const int o = read_se_element(n[5], bs);
        check_element("chroma_offset", o, MIN_WEIGHT, MAX_WEIGHT);
        s->pred_weight[list][i][j] = w;
        s->pred_offset[list][i][j] = o * (1 << chroma_shift);
      } else {
        s->pred_weight[list][i][j] = 1 << s->chroma_log2_weight_denom;
        s->pred_offset[list][i][j] = 0;
      }
    }
  }
}

// Derives the slice's flags from its type and the PPS. For a B slice, weighted_bipred_idc 1
// (explicit) sets both flags, while 2 (implicit) sets only the slice's weighted_bipred_idc.
// read_3dv_elements tests both flags, so this has to run before it.
void set_weighted_prediction_flags(Slice* s) {
  const PicParamSet* pps = s->active_pps;
  const int type = s->slice_type;
  if (is_p_or_sp(type))
    s->weighted_pred_flag = pps->weighted_pred_flag ? 1 : 0;
  else if (type == B_SLICE)
    s->weighted_pred_flag = pps->weighted_bipred_idc == 1 ? 1 : 0;
  else
    s->weighted_pred_flag = 0;
  s->weighted_bipred_idc = (type == B_SLICE && pps->weighted_bipred_idc != 0) ? 1 : 0;
}

// Only explicit weighting sends a table. A B slice with weighted_bipred_idc 2 has weighted
// prediction but no table in the bitstream.
bool pred_weight_table_present(const Slice* s) {
  const PicParamSet* pps = s->active_pps;
  return (pps->weighted_pred_flag && is_p_or_sp(s->slice_type)) ||
         (pps->weighted_bipred_idc == 1 && s->slice_type == B_SLICE);
}

void read_slice_qp(Slice* s, Bitstream* bs) {
  s->slice_qp_delta = read_se_element("SH: slice_qp_delta", bs);
  // The sum is formed in 64 bits because slice_qp_delta is not range-checked by itself and an
  // extreme value could overflow an int. With pic_init_qp_minus26 = -6 and a delta of 4, the
  // result is 24.
  const int64_t qp = 26 + (int64_t)s->active_pps->pic_init_qp_minus26 + s->slice_qp_delta;
  // Each extra bit of luma depth extends the lower QP limit by 6, so 10-bit video accepts -12 to
  // 51.
  const int qp_bd_offset = 6 * s->active_sps->bit_depth_luma_minus8;
  if (qp < -qp_bd_offset || qp > 51)
    fatal_error("slice_qp_delta makes slice_qp_y out of range", EXIT_BITSTREAM);
  s->qp = (int)qp;
}

void read_deblocking_elements(Slice* s, Bitstream* bs) {
  const PicParamSet* pps = s->active_pps;
  const SeqParamSet* sps = s->active_sps;
  // These defaults hold when the PPS sends no deblocking control, and the zero offsets also hold
  // when idc is 1, since the offsets are not sent then.
  s->disable_deblocking_filter_idc = 0;
  s->slice_alpha_c0_offset = 0;
  s->slice_beta_offset = 0;
  if (pps->deblocking_filter_control_present_flag) {
    const int idc = read_ue_element("SH: disable_deblocking_filter_idc", bs);
    check_element("disable_deblocking_filter_idc", idc, 0, 2);
    s->disable_deblocking_filter_idc = (short)idc;
    if (idc != 1) {
      const int a = read_se_element("SH: slice_alpha_c0_offset_div2", bs);
      check_element("slice_alpha_c0_offset_div2", a, -MAX_FILTER_OFFSET_DIV2,
                    MAX_FILTER_OFFSET_DIV2);
      const int b = read_se_element("SH: slice_beta_offset_div2", bs);
      check_element("slice_beta_offset_div2", b, -MAX_FILTER_OFFSET_DIV2, MAX_FILTER_OFFSET_DIV2);
      // The bitstream carries half the offset, so the coded range -6 to 6 becomes -12 to 12.
      s->slice_alpha_c0_offset = (short)(2 * a);
      s->slice_beta_offset = (short)(2 * b);
    }
  }
  const bool intra_profile = sps->profile_idc == CAVLC444_INTRA_PROFILE ||
                             (sps->profile_idc >= HIGH10_PROFILE && sps->constrained_set3_flag);
  const int key = s->p_Inp ? s->p_Inp->IntraProfileDeblocking : 0;
  // Intra profiles run without the deblocking filter unless the configuration sets
  // IntraProfileDeblocking to 1; a missing p_Inp counts as 0. The override comes after the reads
  // because the coded elements must be consumed in any case to keep the stream position right.
  if (intra_profile && key != 1) {
    s->disable_deblocking_filter_idc = 1;
    s->slice_alpha_c0_offset = 0;
    s->slice_beta_offset = 0;
  }
}

void read_slice_group_change_cycle(Slice* s, Bitstream* bs) {
  const PicParamSet* pps = s->active_pps;
  const SeqParamSet* sps = s->active_sps;
  s->slice_group_change_cycle = 0;
  // Only the evolving slice group map types 3 to 5 carry this element. For the rest it stays 0 and
  // no bits are consumed.
  if (pps->num_slice_groups_minus1 == 0 || pps->slice_group_map_type < 3 ||
      pps->slice_group_map_type > 5)
    return;
  const int64_t map_units = ((int64_t)sps->pic_width_in_mbs_minus1 + 1) *
                            ((int64_t)sps->pic_height_in_map_units_minus1 + 1);
  const int64_t rate = (int64_t)pps->slice_group_change_rate_minus1 + 1;
  // The element's length depends on the picture size. With 99 map units and a change rate of 10,
  // units is 99 / 10 rounded up, which is 10. Its binary form needs 4 bits, so 4 bits are read and
  // values 0 to 10 are accepted.
  const int64_t units = (map_units + rate - 1) / rate;
  int bits = 0;
  while (bits < 32 && (units >> bits) != 0) ++bits;
  const int cycle = read_bits_element(bits, "SH: slice_group_change_cycle", bs);
  // The cast keeps a value that fills all 32 bits from being seen as negative by the range check.
  check_element("slice_group_change_cycle", (uint32_t)cycle, 0, units);
  s->slice_group_change_cycle = (unsigned int)cycle;
}

// Reads the remainder of a header that is not predicted. Optional elements are mostly set to a
// default before the test for their presence, so that the slice does not keep a value from earlier
// use.
void read_full_remainder(Slice* s) {
  VideoParams* p_Vid = s->p_Vid;
  Bitstream* bs = header_stream(s);
  const SeqParamSet* sps = s->active_sps;
  const PicParamSet* pps = s->active_pps;
  const int type = s->slice_type;

  // The length of frame_num comes from the active SPS, so a wrong SPS would misplace every later
  // element.
  s->frame_num =
      (unsigned int)read_bits_element(sps->log2_max_frame_num_minus4 + 4, "SH: frame_num", bs);
  // An IDR picture restarts the reference state, so the previous reference frame number becomes
  // its own frame_num and the latest reference picture order count returns to 0.
  if (s->idr_flag) {
    p_Vid->prev_ref_frame_num = s->frame_num;
    p_Vid->latest_ref_poc = 0;
  }

  if (sps->frame_mbs_only_flag) {
    s->field_pic_flag = 0;
    s->structure = 0;
  } else {
    s->field_pic_flag = (unsigned int)read_flag_element("SH: field_pic_flag", bs);
    if (s->field_pic_flag) {
      s->bottom_field_flag = (byte)read_flag_element("SH: bottom_field_flag", bs);
      // structure is 0 for a frame, 1 for a top field and 2 for a bottom field.
      s->structure = s->bottom_field_flag ? 2 : 1;
    } else {
      s->structure = 0;
      s->bottom_field_flag = 0;
    }
  }
  p_Vid->structure = s->structure;
  // Macroblock-adaptive coding applies only to frame pictures, so a field slice clears it even if
  // the SPS allows it.
  s->MbaffFrameFlag = (sps->mb_adaptive_frame_field_flag && !s->field_pic_flag) ? 1 : 0;

  s->idr_pic_id = 0;
  if (s->idr_flag) {
    const int id = read_ue_element("SH: idr_pic_id", bs);
    check_element("idr_pic_id", id, 0, MAX_IDR_PIC_ID);
    s->idr_pic_id = (unsigned int)id;
  }

  // The extra bottom-field delta is sent only for frames, because a field slice codes the order
  // count of its own field alone.
  const bool bottom_delta = pps->bottom_field_pic_order_in_frame_present_flag && !s->field_pic_flag;
  s->pic_order_cnt_lsb = 0;
  s->delta_pic_order_cnt_bottom = 0;
  s->delta_pic_order_cnt[0] = 0;
  s->delta_pic_order_cnt[1] = 0;
  if (sps->pic_order_cnt_type == 0) {
    s->pic_order_cnt_lsb = (unsigned int)read_bits_element(
        sps->log2_max_pic_order_cnt_lsb_minus4 + 4, "SH: pic_order_cnt_lsb", bs);
    if (bottom_delta)
      s->delta_pic_order_cnt_bottom = read_se_element("SH: delta_pic_order_cnt_bottom", bs);
  } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    s->delta_pic_order_cnt[0] = read_se_element("SH: delta_pic_order_cnt[0]", bs);
    if (bottom_delta) s->delta_pic_order_cnt[1] = read_se_element("SH: delta_pic_order_cnt[1]", bs);
  }

  s->redundant_pic_cnt = 0;
  if (pps->redundant_pic_cnt_present_flag) {
    const int cnt = read_ue_element("SH: redundant_pic_cnt", bs);
    check_element("redundant_pic_cnt", cnt, 0, MAX_REDUNDANT_PIC_CNT);
    s->redundant_pic_cnt = (unsigned int)cnt;
  }

  if (type == B_SLICE)
    s->direct_spatial_mv_pred_flag = read_flag_element("SH: direct_spatial_mv_pred_flag", bs);

  read_num_ref_idx_override(s, bs);
  // The override reader filled list 1 from the PPS for this slice type too. The count is cleared
  // before the list readers allocate and use it.
  if (type != B_SLICE) s->num_ref_idx_active[1] = 0;
  check_num_ref_idx(s);

  // The order is fixed: the counts must be checked before the list commands and the weight table,
  // since both are limited by them.
  read_ref_list_modification_of_slice(s);

  set_weighted_prediction_flags(s);
  if (pred_weight_table_present(s)) read_pred_weight_table(s);

  if (s->nal_reference_idc)
    read_dec_ref_pic_marking(p_Vid, bs, s);
  else {
    // A non-reference picture carries no marking syntax, so commands and flags left in the slice
    // must be dropped or they would appear to belong to this picture.
    release_marking_commands(&s->marking_commands);
    s->no_output_of_prior_pics_flag = 0;
    s->long_term_reference_flag = 0;
    s->adaptive_ref_pic_buffering_flag = 0;
  }

  s->cabac_init_idc = 0;
  if (pps->entropy_coding_mode_flag && !is_intra(type)) {
    const int idc = read_ue_element("SH: cabac_init_idc", bs);
    check_element("cabac_init_idc", idc, 0, 2);
    s->cabac_init_idc = idc;
  }

  read_slice_qp(s, bs);

  s->sp_for_switch_flag = 0;
  s->slice_qs_delta = 0;
  s->qs = 0;
  if (type == SP_SLICE || type == SI_SLICE) {
    if (type == SP_SLICE) s->sp_for_switch_flag = read_flag_element("SH: sp_for_switch_flag", bs);
    s->slice_qs_delta = read_se_element("SH: slice_qs_delta", bs);
    // Unlike the luma QP above, this range has no bit depth extension: 0 to 51. The sum is 64-bit
    // for the same overflow reason.
    const int64_t qs = 26 + (int64_t)pps->pic_init_qs_minus26 + s->slice_qs_delta;
    if (qs < 0 || qs > 51) fatal_error("slice_qs_delta makes slice_qs_y out of range", EXIT_BITSTREAM);
    s->qs = (int)qs;
    // Transform-domain reconstruction exists for 4:2:0 and monochrome only.
    if (chroma_array_type(sps) > 1)
      fatal_error("SP and SI slices are only decoded with 4:2:0 or monochrome sampling", EXIT_BITSTREAM);
  }

  read_deblocking_elements(s, bs);
  read_slice_group_change_cycle(s, bs);
}

// Reads the remainder of a predicted header. frame_num, the field flags and the picture order
// elements are not read, so field_pic_flag must already be in the slice when the counts are
// checked. Reference lists, weight table and marking each have a 2-bit source: 0 means the syntax
// follows here, 1 to 3 select a stored header as in predicted_source.
void read_predicted_remainder(Slice* s) {
  VideoParams* p_Vid = s->p_Vid;
  Bitstream* bs = header_stream(s);
  const PicParamSet* pps = s->active_pps;
  const int type = s->slice_type;

  s->num_ref_idx_active[0] = pps->num_ref_idx_l0_active_minus1 + 1;
  s->num_ref_idx_active[1] = pps->num_ref_idx_l1_active_minus1 + 1;
  s->pre_ref_lists_src = 0;
  if (!is_intra(type)) {
    s->pre_ref_lists_src = read_bits_element(2, "SH: pre_ref_lists_src", bs);
    if (s->pre_ref_lists_src == 0) {
      read_num_ref_idx_override(s, bs);
      if (type != B_SLICE) s->num_ref_idx_active[1] = 0;
      check_num_ref_idx(s);
      read_ref_list_modification_of_slice(s);
    } else {
      const StoredSliceHeader* src = predicted_source(s, s->pre_ref_lists_src, "pre_ref_lists_src");
      s->num_ref_idx_active[0] = src->num_ref_idx_active[0];
      s->num_ref_idx_active[1] = src->num_ref_idx_active[1];
      // The stored header may belong to a B slice while this one is a P slice, so the copied list
      // 1 count is cleared. The counts are then checked again, against this slice's own frame or
      // field limit.
      if (type != B_SLICE) s->num_ref_idx_active[1] = 0;
      check_num_ref_idx(s);
      // The arrays take the copied counts before the copy.
      alloc_ref_pic_list_reordering_buffer_dec(s);
      standin_copy_predicted_ref_list_modification(s, s->pre_ref_lists_src);
    }
  }
  if (type != B_SLICE) s->num_ref_idx_active[1] = 0;

  set_weighted_prediction_flags(s);
  s->pre_pred_weight_table_src = 0;
  if (pred_weight_table_present(s)) {
    s->pre_pred_weight_table_src = read_bits_element(2, "SH: pre_pred_weight_table_src", bs);
    if (s->pre_pred_weight_table_src == 0) {
      read_pred_weight_table(s);
    } else {
      // Called for its check alone: it ends the run if the source is not available, and so must
      // come before the copy. The marking source below is handled the same way.
      predicted_source(s, s->pre_pred_weight_table_src, "pre_pred_weight_table_src");
      standin_copy_predicted_pred_weight_table(s, s->pre_pred_weight_table_src);
    }
  }

  s->pre_dec_ref_pic_marking_src = 0;
  if (s->nal_reference_idc) {
    s->pre_dec_ref_pic_marking_src = read_bits_element(2, "SH: pre_dec_ref_pic_marking_src", bs);
    if (s->pre_dec_ref_pic_marking_src == 0) {
      read_dec_ref_pic_marking(p_Vid, bs, s);
    } else {
      predicted_source(s, s->pre_dec_ref_pic_marking_src, "pre_dec_ref_pic_marking_src");
      standin_copy_predicted_dec_ref_pic_marking(s, s->pre_dec_ref_pic_marking_src);
    }
  }

  read_slice_qp(s, bs);
}

// Reads the elements that 3DV slice units append, and nothing for intra slices or other unit
// types. It leaves a flag untouched when it is not sent, so the caller must clear the flags first.
// v is the view order index of the slice.
void read_3dv_elements(Slice* s, int v) {
  VideoParams* p_Vid = s->p_Vid;
  Bitstream* bs = header_stream(s);
  if (s->nal_unit_type != NALU_TYPE_3DV_EXT || is_intra(s->slice_type)) return;
  const int profile = s->active_sps->profile_idc;
  if (s->layer == DEPTH_LAYER) {
    // Range-based weighting is an alternative to the ordinary kinds, so its flag is present only
    // when both weighted prediction flags are off.
    if (profile == ThreeDV_EXTEND_HIGH && !s->weighted_pred_flag && !s->weighted_bipred_idc)
      s->depth_range_based_wp = read_flag_element("SH:depth_range_based_wp", bs);
  } else if (profile == ThreeDV_EXTEND_HIGH) {
    // Finds the first texture slot and first depth slot of this view in the component order. The
    // MVP flag is present when texture follows depth: depth in slot 2 and texture in slot 3 reads
    // it, the reverse order does not.
    int texture_pos = -1, depth_pos = -1;
    int slots = 2 * p_Vid->num_of_views;
    if (slots > MAX_3DV_COMPONENTS) slots = MAX_3DV_COMPONENTS;
    for (int i = 0; i < slots; ++i) {
      if (p_Vid->component_index[i] != v) continue;
      if (p_Vid->component_is_depth[i]) {
        if (depth_pos < 0) depth_pos = i;
      } else if (texture_pos < 0) {
        texture_pos = i;
      }
    }
    if (texture_pos > depth_pos)
      s->depth_based_mvp_flag = read_flag_element("SH: depth_based_mvp_flag", bs);
  }
  if (p_Vid->acquisition_idc != 1 && (s->depth_range_based_wp || s->depth_based_mvp_flag)) {
    const int id = read_ue_element("SH: dep_parameter_set_id", bs);
    check_element("dep_parameter_set_id", id, 0, MAXDPS - 1);
    s->dep_parameter_set_id = id;
  }
}

}  // namespace

// ---------------------------------------------------------------- helpers

int slice_view_order_index(const Slice* currSlice) {
  const int view_id =
      currSlice->svc_extension_flag == 1 ? currSlice->dv_ext.view_idx : currSlice->mvc_ext.view_id;
  return get_view_order_index(currSlice->p_Vid, view_id);
}

// ---------------------------------------------------------------- header halves

int read_slice_header_start(Slice* currSlice) {
  VideoParams* p_Vid = currSlice->p_Vid;
  Bitstream* bs = header_stream(currSlice);
  // Starts the decoder-wide counter at the stream's current position, so that the value returned
  // at the end refers to this stream.
  if (p_Dec) p_Dec->used_bits = bs->bit_pos;

  currSlice->first_mb_in_slice = read_ue_element("SH: first_mb_in_slice", bs);

  int type = read_ue_element("SH: slice_type", bs);
  check_element("slice_type", type, 0, 9);
  // Types 5 to 9 repeat 0 to 4 with the added promise that the whole picture uses one type. Only
  // the base type is kept, so 7 becomes 2.
  if (type > 4) type -= 5;
  currSlice->slice_type = type;
  p_Vid->current_slice_type = type;

  const int pps_id = read_ue_element("SH: pic_parameter_set_id", bs);
  // This check also guards the pps_table access below.
  check_element("pic_parameter_set_id", pps_id, 0, MAX_PPS_ID);
  currSlice->pic_parameter_set_id = pps_id;

  currSlice->pre_slice_header_src = 0;
  // read_slice_header_remainder tests the same two fields to pick its form, so they must not
  // change between the two calls.
  if (p_Vid->slice_header_prediction == 1 && currSlice->header_prediction_allowed == 1) {
    const int src = read_bits_element(2, "SH: pre_slice_header_src", bs);
    // Here 0 is an error, unlike the later source elements, because a predicted header has no
    // syntax of its own to fall back on.
    if (src == 0)
      fatal_error("slice header: predicted slice header with pre_slice_header_src 0", EXIT_BITSTREAM);
    predicted_source(currSlice, src, "pre_slice_header_src");
    currSlice->pre_slice_header_src = src;
    standin_copy_predicted_slice_header(currSlice, src);
  }

  if (currSlice->pre_slice_header_src == 0) {
    // The separate-colour-plane flag of the SPS this slice will use, as far
    // as its PPS names a valid one.
    int separate = p_Vid->separate_colour_plane_flag;
    // The active SPS is not set yet, so the flag is looked up through the PPS just named. If the
    // PPS is not valid or leads to no SPS, the flag in VideoParams decides whether two more bits
    // are read.
    const PicParamSet* pps = &p_Vid->pps_table[pps_id];
    if (pps->is_valid) {
      const SeqParamSet* sps = lookup_slice_sps(p_Vid, currSlice, pps);
      if (sps) separate = sps->separate_colour_plane_flag;
    }
    currSlice->colour_plane_id = 0;
    if (separate) {
      currSlice->colour_plane_id = read_bits_element(2, "SH: colour_plane_id", bs);
      // Two bits can hold 3, but there are only three colour planes.
      check_element("colour_plane_id", currSlice->colour_plane_id, 0, 2);
    }
  }
  return used_bits(bs);
}

// Completes the header once the parameter sets are active, then checks the slice's start position
// and updates the picture sizes in VideoParams. Must follow read_slice_header_start on the same
// slice, since it goes on from that stream position.
int read_slice_header_remainder(Slice* currSlice) {
  VideoParams* p_Vid = currSlice->p_Vid;
  Bitstream* bs = header_stream(currSlice);
  const SeqParamSet* sps = currSlice->active_sps;
  if (!sps || !currSlice->active_pps)
    fatal_error("slice header: the slice has no active parameter sets", EXIT_BITSTREAM);

  const int v = slice_view_order_index(currSlice);
  // Cleared here because read_3dv_elements writes these only when they are present, and tests the
  // first two to decide whether dep_parameter_set_id follows.
  currSlice->depth_range_based_wp = 0;
  currSlice->depth_based_mvp_flag = 0;
  currSlice->dep_parameter_set_id = 0;

  if (p_Vid->slice_header_prediction == 1 && currSlice->header_prediction_allowed == 1)
    read_predicted_remainder(currSlice);
  else
    read_full_remainder(currSlice);

  read_3dv_elements(currSlice, v);

  // The first macroblock must lie in the picture of the slice's SPS.
  const int64_t width_mbs = (int64_t)sps->pic_width_in_mbs_minus1 + 1;
  // A field has half the macroblocks of its frame: 22 by 18 macroblocks give 396 for a frame and
  // 198 for a field.
  const int64_t pic_mbs =
      width_mbs * frame_height_in_mbs(sps) / (1 + (currSlice->field_pic_flag ? 1 : 0));
  // In an MBAFF frame first_mb_in_slice counts macroblock pairs, hence the doubling. In a frame of
  // 396 macroblocks, 197 gives 394 and passes, while 198 gives 396 and is refused.
  if ((int64_t)currSlice->first_mb_in_slice * (1 + currSlice->MbaffFrameFlag) >= pic_mbs) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "slice header: first_mb_in_slice %d out of range for a picture of %" PRId64
             " macroblocks",
             currSlice->first_mb_in_slice, pic_mbs);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }

  // Recomputed for each slice because the height depends on field_pic_flag. PicSizeInMbs uses the
  // new PicHeightInMbs, so the order of these lines matters.
  p_Vid->PicHeightInMbs = p_Vid->FrameHeightInMbs / (1 + (currSlice->field_pic_flag ? 1 : 0));
  p_Vid->FrameSizeInMbs = p_Vid->PicWidthInMbs * p_Vid->FrameHeightInMbs;
  p_Vid->PicSizeInMbs = p_Vid->PicWidthInMbs * p_Vid->PicHeightInMbs;
  if (currSlice->layer == TEXTURE_LAYER && v == 0)
    p_Vid->base_view_frame_num = currSlice->frame_num;
  // Enabled only for P slices in the texture layer of views other than the base view, and only if
  // the SPS switched it on.
  currSlice->alc_enabled = (p_Vid->alc_enabled_in_sps == 1 && currSlice->layer == TEXTURE_LAYER &&
                            v > 0 && currSlice->slice_type == P_SLICE)
                               ? 1
                               : 0;
  return used_bits(bs);
}

// ---------------------------------------------------------------- syntax structures

void read_ref_pic_list_reordering(Slice* currSlice) {
  read_modification_commands(currSlice, BASE_FORM);
}

void read_ref_pic_list_mvc_modification(Slice* currSlice) {
  read_modification_commands(currSlice, MVC_FORM);
}

void read_ref_pic_list_3dv_modification(Slice* currSlice) {
  read_modification_commands(currSlice, FORM_3DV);
}

// Reads the denominators, fills both lists with neutral weights, then reads the explicit entries.
// Requires active parameter sets and final reference counts. Chroma elements are absent for
// monochrome and for separately coded planes.
void read_pred_weight_table(Slice* currSlice) {
  Bitstream* bs = header_stream(currSlice);
  const int chroma = chroma_array_type(currSlice->active_sps) != 0;

  const int luma_denom = read_ue_element("SH: luma_log2_weight_denom", bs);
  check_element("luma_log2_weight_denom", luma_denom, 0, MAX_WEIGHT_DENOM);
  currSlice->luma_log2_weight_denom = (short)luma_denom;
  // The rounding term is half the denominator: log2 5 gives 16. A log2 of 0 is handled apart
  // because it would shift by -1.
  currSlice->wp_rnd_luma = (short)(luma_denom ? 1 << (luma_denom - 1) : 0);
  currSlice->chroma_log2_weight_denom = 0;
  currSlice->wp_rnd_chroma = 0;
  if (chroma) {
    const int chroma_denom = read_ue_element("SH: chroma_log2_weight_denom", bs);
    check_element("chroma_log2_weight_denom", chroma_denom, 0, MAX_WEIGHT_DENOM);
    currSlice->chroma_log2_weight_denom = (short)chroma_denom;
    currSlice->wp_rnd_chroma = (short)(chroma_denom ? 1 << (chroma_denom - 1) : 0);
  }

  // Gives entries beyond the active count, and list 1 when it is not sent, a factor of one. It
  // needs both denominators, so it cannot move above their reads.
  for (int list = 0; list < 2; ++list)
    for (int i = 0; i < MAX_REFERENCE_PICTURES; ++i) {
      currSlice->pred_weight[list][i][0] = 1 << currSlice->luma_log2_weight_denom;
      currSlice->pred_weight[list][i][1] = 1 << currSlice->chroma_log2_weight_denom;
      currSlice->pred_weight[list][i][2] = 1 << currSlice->chroma_log2_weight_denom;
    }

  read_weights_of_list(currSlice, bs, 0, chroma);
  if (currSlice->slice_type == B_SLICE && currSlice->active_pps->weighted_bipred_idc == 1)
    read_weights_of_list(currSlice, bs, 1, chroma);
}

// Fills the slice's marking flags and, for adaptive marking, a linked list of commands owned by
// the slice. The old list is released first, since its head is about to be overwritten.
void read_dec_ref_pic_marking(VideoParams* p_Vid, Bitstream* currStream, Slice* pSlice) {
  release_marking_commands(&pSlice->marking_commands);
  pSlice->no_output_of_prior_pics_flag = 0;
  pSlice->long_term_reference_flag = 0;
  pSlice->adaptive_ref_pic_buffering_flag = 0;
  // An IDR picture sends just these two flags and no commands. The output flag is also copied to
  // VideoParams.
  if (pSlice->idr_flag) {
    pSlice->no_output_of_prior_pics_flag =
        read_flag_element("SH: no_output_of_prior_pics_flag", currStream);
    p_Vid->no_output_of_prior_pics_flag = pSlice->no_output_of_prior_pics_flag;
    pSlice->long_term_reference_flag =
        read_flag_element("SH: long_term_reference_flag", currStream);
    return;
  }
  pSlice->adaptive_ref_pic_buffering_flag =
      read_flag_element("SH: adaptive_ref_pic_buffering_flag", currStream);
  if (!pSlice->adaptive_ref_pic_buffering_flag) return;

  const int64_t max_pic_num = max_pic_num_bound(pSlice, p_Vid);
  const int frames = ref_frames_bound(pSlice, p_Vid);
  // tail points at the link to be filled next, first the list head and then the last command's
  // next. Commands are thus appended in bitstream order without a special case for the first one.
  MarkingCommand** tail = &pSlice->marking_commands;
  for (int count = 0;; ++count) {
    // The closing 0 counts towards the limit, since it is stored as a command too.
    if (count >= MAX_MARKING_COMMANDS) {
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
               "slice header: more than %d memory_management_control_operation commands",
               MAX_MARKING_COMMANDS);
      fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
    }
    // Zeroed memory gives a null next, so the list is properly ended after every append, and
    // arguments an operation does not use read as 0.
    MarkingCommand* cmd = (MarkingCommand*)calloc(1, sizeof(MarkingCommand));
    if (!cmd) exit_out_of_memory("read_dec_ref_pic_marking: tmp_drpm");
    *tail = cmd;
    tail = &cmd->next;
    const int op = read_ue_element("SH: memory_management_control_operation", currStream);
    check_element("memory_management_control_operation", op, 0, 6);
    cmd->memory_management_control_operation = op;
    // Operation 3 takes two arguments, the picture number difference here and the frame index
    // further down, so these tests are separate ifs and their order follows the bitstream.
    if (op == 1 || op == 3) {
      const int v = read_ue_element("SH: difference_of_pic_nums_minus1", currStream);
      check_element("difference_of_pic_nums_minus1", v, 0, max_pic_num - 1);
      cmd->difference_of_pic_nums_minus1 = v;
    }
    if (op == 2) {
      const int v = read_ue_element("SH: long_term_pic_num", currStream);
      // With 4 reference frames, long_term_pic_num may be 0 to 7, long_term_frame_idx 0 to 3, and
      // max_long_term_frame_idx_plus1 0 to 4, where 0 means no long-term indices.
      check_element("long_term_pic_num", v, 0, 2 * frames - 1);
      cmd->long_term_pic_num = v;
    }
    if (op == 3 || op == 6) {
      const int v = read_ue_element("SH: long_term_frame_idx", currStream);
      check_element("long_term_frame_idx", v, 0, frames - 1);
      cmd->long_term_frame_idx = v;
    }
    if (op == 4) {
      const int v = read_ue_element("SH: max_long_term_pic_idx_plus1", currStream);
      check_element("max_long_term_frame_idx_plus1", v, 0, frames);
      cmd->max_long_term_frame_idx_plus1 = v;
    }
    // Tested after the command is linked, so the finished list ends with an explicit operation 0.
    if (op == 0) break;
  }
}
