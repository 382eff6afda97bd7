// The slice coder: slice set-up, the macroblock loop (plain and MBAFF),
// slice headers and CABAC start, the NAL units of the partitions, and the
// per-macroblock luminance-compensation trial.
#include "slice_loop.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "fmo.h"
#include "header.h"
#include "nalu.h"
#include "quant.h"
#include "rc_generic.h"
#include "rc_quadratic.h"
#include "rdopt.h"
#include "rdoq.h"
#include "rtp.h"
#include "view_config.h"
#include "vlc.h"
#include "exit_codes.h"

namespace {

constexpr int CABAC = 1;  // Slice::symbol_mode
constexpr int BOTTOM_FIELD_STRUCTURE = 2;

const char* const kFirstMbTooBig =
    "Error encoding first MB with specified parameter, bits of current MB may be too big";

// A failed lookup gives a negative index, which becomes 0 here. An unlisted view id is therefore
// handled as the first view, and callers can index with the result without testing its sign.
int view_index_of(const InputParams* p_Inp, int view_id) {
  const int x = lookup_view_index(p_Inp, view_id);
  return x < 0 ? 0 : x;
}

// Guards the statistics arrays that are indexed by slice type; an out-of-range type is left
// uncounted instead of writing outside them.
bool valid_slice_type(int t) { return t >= 0 && t < NUM_SLICE_TYPES; }

bool is_intra_mb_type(int mb_type) {
  return mb_type == MB_SI4x4 || mb_type == MB_I4x4 || mb_type == MB_I16x16 || mb_type == MB_I8x8 ||
         mb_type == MB_IPCM || mb_type == MB_DEPTH_INTRA_SKIP;
}

// An internal invariant of the slice loop; the message names the condition.
void check_invariant(bool ok, const char* condition, int line) {
  if (ok) return;
  // The line number comes from the caller, because __LINE__ expanded here would always name this
  // function. __FILE__ can stay here, since the callers are in the same source file.
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "Assertion failed: %s, file %s, line %d",
           condition, __FILE__, line);
  fatal_error(fatal_message_buffer, EXIT_STOPPED);
}

// init_slice and the per-slice set-up up to the slice headers; the header
// bits go to rate control and the statistics.
Slice* start_slice(VideoParams* p_Vid, int slice_group) {
  InputParams* p_Inp = p_Vid->p_Inp;
  // Colour plane, skip run and the first macroblock of the slice group.
  if (p_Inp->SeparateColourPlane) set_current_colour_plane(p_Vid, p_Vid->colour_plane_id);
  p_Vid->skip_run = 0;
  const int first = get_first_mb_in_slice_group(p_Vid, slice_group);
  check_invariant(first >= 0 && first < p_Vid->PicSizeInMbs,
                  "first_mb >= 0 && first_mb < (int)p_Vid->PicSizeInMbs", __LINE__);
  StorablePicture* picture = p_Vid->recon_picture;
  check_invariant(picture != nullptr, "p_Vid->enc_picture != NULL", __LINE__);
  picture->temporal_level =
      p_Vid->coding_order_frame ? p_Vid->coding_order_frame->hierarchy_layer : 0;

  // The slice record and its quantisers.
  init_slice(p_Vid, &p_Vid->currentSlice, first);
  // init_slice gets the address of currentSlice, so the pointer is read only after that call. A
  // copy taken earlier could refer to a different slice record.
  Slice* s = p_Vid->currentSlice;
  s->rdoq_cp_mv_pass = 0;
  set_bipred_search_flags(p_Vid);
  select_quantisers_4x4(s);
  select_quantisers_8x8(s);
  select_quantisers_chroma(s);
  if (s->set_lambdas) s->set_lambdas(s);
  // The index is part of the slice header and also selects the initial contexts, so it has to be
  // settled before begin_slice writes the one and sets up the other.
  if (s->symbol_mode == CABAC) select_cabac_init_idc(s);

  // Reference restriction and the slice header bits.
  const int type = s->slice_type;
  p_Vid->restrict_references = (int16_t)(p_Inp->RDOptimization && p_Inp->RestrictRefFrames &&
                                         (type == P_SLICE || type == SP_SLICE));
  // From here the slice type, quantisers and CABAC index are taken as fixed, because the header is
  // written now. The returned bits are counted three times for different users: rate control, the
  // slice bit counter and the per-type header statistics.
  const int bits = begin_slice(s, &picture->stats);
  if (p_Inp->RateControlEnable) add_rate_control_bits(p_Vid, p_Inp, bits);
  p_Vid->p_Stats->slice_bit_counter += bits;
  if (valid_slice_type(type)) picture->stats.bit_use_header[type] += bits;
  if (p_Inp->UseRDOQuant == 1 && p_Inp->RDOQ_QP_Num > 1) build_rdoq_qp_offsets(s);
  return s;
}

// The rounding offsets of adaptive rounding, every AdaptRndPeriod
// macroblocks (by the address of the macroblock before).
void refresh_rounding_offsets(VideoParams* p_Vid) {
  const InputParams* p_Inp = p_Vid->p_Inp;
  // The test for a zero period also protects the modulo below from a division by zero. With a
  // period of 16 the offsets are recomputed when current_mb_nr is 0, 16, 32 and so on.
  if (!p_Vid->adaptive_rounding || p_Inp->AdaptRndPeriod == 0) return;
  if (p_Vid->current_mb_nr % p_Inp->AdaptRndPeriod != 0) return;
  compute_rounding_offsets4x4(p_Vid);
  if (p_Inp->Transform8x8Mode) compute_rounding_offsets8x8(p_Vid);
}

// The bookkeeping of a macroblock that stays in its slice.
void keep_macroblock(Macroblock* mb) {
  // Called only once a macroblock is certain to stay. One that is rolled back gets coded again in
  // the next slice, and adding its QP and statistics at both times would count it twice.
  mb->p_Vid->sum_frame_qp += mb->qp;
  accumulate_mb_statistics(mb);
}

// The end of the slice loop: WP statistics, list sizes, the NAL units.
int end_slice(VideoParams* p_Vid, Slice* s, Macroblock* last_mb, int coded_mbs_before, int count) {
  const InputParams* p_Inp = p_Vid->p_Inp;
  // Motion-compensated weight statistics of reference slices.
  if (p_Inp->WPIterMC && p_Vid->nal_reference_idc != 0 && p_Vid->wp_iteration_counter == 0)
    standin_collect_mc_wp_statistics(s);
  // List sizes of the picture, then the slice's NAL units.
  p_Vid->ref_count_l0 = s->num_ref_idx_active[0];
  p_Vid->ref_count_l1 = s->num_ref_idx_active[1];
  // The second argument tells finish_slice whether the picture is complete. With 99 macroblocks in
  // the picture, 60 coded before and 39 in this slice, the sum reaches 99 and this is the last
  // slice.
  finish_slice(last_mb, coded_mbs_before + count >= p_Vid->PicSizeInMbs,
               &p_Vid->recon_picture->stats);
  return count;
}

// Spare rate-control states of the MBAFF trials: copy 1 (frame trial) or 2
// (field trial) := current, or current := copy 1. The quadratic state only at
// basic-unit boundaries, the generic state at every pair.
bool mbaff_rate_control(const VideoParams* p_Vid) {
  const InputParams* p_Inp = p_Vid->p_Inp;
  // MbInterlace 2 is the one setting at which code_mbaff_pair tries both structures. With 1 or 3
  // there is a single trial, so there is no earlier state to go back to.
  return p_Inp->RateControlEnable && p_Inp->RCUpdateMode <= 3 && p_Inp->MbInterlace == 2;
}
bool at_basic_unit_boundary(const VideoParams* p_Vid) {
  // With a basic unit of 11 macroblocks this holds at counts 11, 22 and 33 but not at 0. The size
  // is tested before the modulo so that a zero size cannot divide.
  return p_Vid->rc_mb_counter > 0 && p_Vid->basic_unit_size > 0 &&
         p_Vid->rc_mb_counter % p_Vid->basic_unit_size == 0;
}
void save_rate_control_copy(VideoParams* p_Vid, int copy) {
  if (!mbaff_rate_control(p_Vid)) return;
  // Any copy number other than 1 selects the second pair of states. A state whose copy or original
  // is not allocated is skipped without an error.
  QuadraticRateControl* quad = copy == 1 ? p_Vid->p_rc_quad_copy1 : p_Vid->p_rc_quad_copy2;
  GenericRateControl* gen = copy == 1 ? p_Vid->p_rc_gen_copy1 : p_Vid->p_rc_gen_copy2;
  if (quad && p_Vid->p_rc_quad && at_basic_unit_boundary(p_Vid))
    copy_rc_quadratic_state(p_Vid, p_Vid->p_Inp, quad, p_Vid->p_rc_quad);
  if (gen && p_Vid->p_rc_gen) copy_rc_generic_state(p_Vid, gen, p_Vid->p_rc_gen);
}
void restore_frame_rate_control_copy(VideoParams* p_Vid) {
  // Needed when the frame pair wins: the field trial ran after the frame trial and worked on the
  // live state, so the state saved before the trials is put back. The condition matches the one
  // used for saving.
  if (!mbaff_rate_control(p_Vid)) return;
  if (p_Vid->p_rc_quad_copy1 && p_Vid->p_rc_quad && at_basic_unit_boundary(p_Vid))
    copy_rc_quadratic_state(p_Vid, p_Vid->p_Inp, p_Vid->p_rc_quad, p_Vid->p_rc_quad_copy1);
  if (p_Vid->p_rc_gen_copy1 && p_Vid->p_rc_gen)
    copy_rc_generic_state(p_Vid, p_Vid->p_rc_gen, p_Vid->p_rc_gen_copy1);
}

// Decides the top and bottom macroblock of a pair as frame (0) or field (1)
// macroblocks into the given stores; returns the pair's cost.
double try_mbaff_structure(Slice* s, Macroblock** mb, int top_addr, int field, RdStore* top_store,
                           RdStore* bottom_store) {
  VideoParams* p_Vid = s->p_Vid;
  RdStore* stores[2] = {top_store, bottom_store};
  for (int k = 0; k < 2; ++k) {
    p_Vid->mb_pair_bottom = (byte)k;
    // The store is chosen before the macroblock is begun, so that each of the four candidates, top
    // and bottom as frame and as field, keeps its decision in a place of its own.
    // write_pair_macroblock later picks from these stores.
    s->rd_store_in_use = stores[k];
    begin_mb_coding(s, mb, top_addr + k, field);
    p_Vid->mode_decision_qp = p_Vid->qp;
    s->choose_mb_mode(*mb);
    apply_pending_mb_decision(*mb);
    finish_mb_mode_decision(*mb);
  }
  // Cleared so that the next trial, or the writing of the pair, starts again in the state of a top
  // macroblock.
  p_Vid->mb_pair_bottom = 0;
  return top_store->rd_cost + bottom_store->rd_cost;
}

// Writes one macroblock of a decided pair from its store; returns recode_mb.
int write_pair_macroblock(Slice* s, Macroblock** mb, int addr, int field, RdStore* store,
                          int write_pending_eos, int* end_of_slice) {
  s->rd_store_in_use = store;
  // The trials left the coder at the bottom macroblock of whichever structure came last, so the
  // macroblock is begun again with the chosen address and structure. Its decision is then loaded
  // from the store, with no new mode search.
  begin_mb_coding(s, mb, addr, field);
  restore_stored_mb_decision(*mb);
  emit_macroblock(*mb, write_pending_eos);
  int recode_mb = 0;
  end_mb_coding(*mb, end_of_slice, &recode_mb);
  (*mb)->rolled_back = recode_mb;
  return recode_mb;
}

// The fields of the header extension (types 20 and 21; kept for a prefix
// unit of the base view).
void fill_header_extension(const Slice* s, NalUnit* n, int field) {
  const VideoParams* p_Vid = s->p_Vid;
  const InputParams* p_Inp = s->p_Inp;
  // A depth slice takes the compatibility category from the parameters of its partner, a texture
  // slice from its own. Without partner parameters the flag below becomes 0.
  const InputParams* texture = s->is_depth ? p_Vid->partner_inp : p_Inp;
  n->view_id = (unsigned)s->view_id;
  n->temporal_id = (unsigned)p_Vid->temporal_id;
  n->reserved_one_bit = 1;
  n->svc_extension_flag = texture ? texture->CompatibilityCategory : 0;
  n->depth_flag = s->is_depth ? 1 : 0;
  if (p_Inp->NumOfViews > 1) {
    n->non_idr_flag = (unsigned)p_Vid->non_idr_flag[field];
    n->priority_id = (unsigned)p_Vid->priority_id;
    n->anchor_pic_flag = (unsigned)p_Vid->anchor_pic_flag[field];
    n->inter_view_flag = (unsigned)p_Vid->inter_view_flag[field];
  } else {
    // One view with a partner component: the slice layer sets no picture
    // values for the extension, so they are taken from the slice and its
    // coding-order frame the way it would set them.
    const CodingOrderFrame* cof = p_Vid->coding_order_frame;
    // The flag has the opposite sense of idr_flag: an IDR slice writes 0 and any other slice
    // writes 1.
    n->non_idr_flag = s->idr_flag ? 0 : 1;
    n->priority_id = 0;
    // An IDR picture is an anchor picture; its header extension would
    // otherwise read 00 00 01 for view 0, a start code inside the unit.
    n->anchor_pic_flag = s->idr_flag ? 1 : field == 0 && cof ? (unsigned)cof->anchor_pic_flag : 0;
    n->inter_view_flag = cof ? (unsigned)cof->inter_view_flag : 0;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Slices
// ---------------------------------------------------------------------------

void set_view_synthesis_scale(Slice* s) {
  VideoParams* p_Vid = s->p_Vid;
  InputParams* p_Inp = s->p_Inp;
  // For texture slices, or with the option off, the scales in the input parameters stay as they
  // were.
  if (!p_Inp->ViewSynRDO || !s->is_depth) return;
  const int x = view_index_of(p_Inp, s->view_id);
  const AcquisitionInfo* a = p_Vid->ThreeDV_acquisition_info;
  // The base scale is derived only at view index 0 and only if all four acquisition tables exist.
  // It is kept in the input parameters, so a slice of another view uses the value already held
  // there.
  if (x == 0 && a && a->depth_near_ae && a->depth_far_ae && a->focal_length_x_ae &&
      a->translation_ae) {
    const double zn = a->depth_near_ae->value[0];
    const double zf = a->depth_far_ae->value[0];
    const double f = a->focal_length_x_ae->value[0];
    const double t1 = a->translation_ae->value[1];
    const double t2 = a->translation_ae->value[2];
    if (zn != 0.0 && zf != 0.0) {
      // The scale follows the usual depth-to-disparity relation, with 255 as the top of the 8-bit
      // depth range. For near 2, far 10, translation 5 and focal length 1000, two views give 0.4 *
      // 5 * 0.5 * 1000 / 255, about 3.92. Three views use a quarter of the two summed distances
      // instead.
      const double depth_range = 1.0 / zn - 1.0 / zf;
      if (p_Inp->NumOfViews == 2)
        p_Inp->vsd_base_scale = std::fabs(depth_range * t1 * 0.5 * f / 255);
      else if (p_Inp->NumOfViews == 3)
        p_Inp->vsd_base_scale =
            std::fabs(depth_range * (std::fabs(t1) + std::fabs(t2)) * 0.25 * f / 255);
    }
  }
  const int side = x < p_Inp->view_syn_position_count && x < MAX_VIEW_SYN_POSITIONS
                       ? p_Inp->view_syn_positions[x]
                       : 0;
  // A view with a non-zero position entry is scaled by the square root of one half, about 0.707.
  // An index beyond the configured positions counts as position 0 and keeps the factor 1.
  p_Inp->vsd_side_factor = side == 0 ? 1.0 : std::sqrt(0.5);
  // The product is assigned afresh for each slice, so the ratio multiplied in below does not build
  // up from slice to slice.
  p_Inp->vsd_scale = p_Inp->vsd_side_factor * p_Inp->vsd_base_scale * p_Inp->view_syn_weight;
  if (!p_Vid->partner_picture && p_Vid->partner_inp)
    p_Inp->vsd_scale *= p_Vid->partner_inp->texture_gradient_ratio;
}

int encode_slice(VideoParams* p_Vid, int slice_group, int coded_mbs_before) {
  // The slice and its header.
  Slice* s = start_slice(p_Vid, slice_group);
  // View-synthesis scale of depth.
  set_view_synthesis_scale(s);

  // The macroblocks up to the end of the slice.
  int mb_addr = s->start_mb_nr;
  int end_of_slice = 0;
  int count = 0;
  Macroblock* currMB = nullptr;
  while (!end_of_slice) {
    refresh_rounding_offsets(p_Vid);
    // The RDOQ path and the plain path keep their decisions in separate stores. The plain path
    // shares the one that an MBAFF pair uses for its top frame macroblock.
    s->rd_store_in_use = s->use_rdo_quant ? &s->rd_store_rdoq : &s->rd_store_top_frame;
    begin_mb_coding(s, &currMB, mb_addr, 0);
    if (s->use_rdo_quant) {
      code_mb_rdoq(currMB);
    } else {
      p_Vid->mode_decision_qp = p_Vid->qp;
      try_luminance_compensation_mb(currMB);
      // If compensation won, try_luminance_compensation_mb leaves the replaced search functions
      // and limits in place, and they must be put back after the macroblock is written. The answer
      // is taken now, ahead of the calls that finish and emit the macroblock.
      const bool alc_search_on = s->alc_enabled && s->alc_best_flag;
      finish_mb_mode_decision(currMB);
      emit_macroblock(currMB, 1);
      if (alc_search_on) restore_alc_search(currMB);
    }

    int recode_mb = 0;
    end_mb_coding(currMB, &end_of_slice, &recode_mb);
    currMB->rolled_back = recode_mb;
    if (!recode_mb) {
      keep_macroblock(currMB);
      ++count;
      mb_addr = get_next_mb_in_slice_group(p_Vid, mb_addr);
      if (mb_addr == -1) end_of_slice = 1;
    } else {
      // Taken out of a full slice: the next slice starts with it.
      const int previous = get_previous_mb_in_slice_group(p_Vid, mb_addr);
      // With count still 0 the macroblock did not fit even into an empty slice. Moving it to the
      // next slice would fail in the same way without end, so the encoder stops here.
      if (previous < 0 || count == 0) fatal_error(kFirstMbTooBig, EXIT_CONFIG);
      p_Vid->current_mb_nr = previous;
      // The macroblock will be coded again at the start of the next slice, so it is taken back out
      // of the rate-control count. Setting current_mb_nr to its predecessor makes the state look
      // as if it had not been reached.
      --p_Vid->rc_mb_counter;
      end_of_slice = 1;
    }
  }
  return end_slice(p_Vid, s, currMB, coded_mbs_before, count);
}

// Returns the number of macroblocks kept, which is 2 or 0 and never 1. MbInterlace 1 tries field
// only, 3 frame only, and 2 both. Each trial just fills its stores; the bitstream is written
// afterwards from the stores of the winner.
int code_mbaff_pair(Slice* s, Macroblock** currMB, int top_addr, int* end_of_slice) {
  VideoParams* p_Vid = s->p_Vid;
  InputParams* p_Inp = s->p_Inp;
  const int interlace = p_Inp->MbInterlace;

  // Pair state; neither structure tried yet.
  p_Vid->mb_pair_field = 0;
  p_Vid->mb_pair_written = 0;
  p_Vid->mb_pair_bottom = 0;
  double frame_cost = DBL_MAX, field_cost = DBL_MAX;

  // The pair as two frame macroblocks.
  if (interlace == 2 || interlace == 3) {
    update_mv_limits(p_Vid, 0);
    save_rate_control_copy(p_Vid, 1);
    frame_cost = try_mbaff_structure(s, currMB, top_addr, 0, &s->rd_store_top_frame,
                                     &s->rd_store_bottom_frame);
  }

  // Field macroblocks see every frame reference as two fields, so list 0
  // of n frames has 2n entries.
  const int frame_refs = s->num_ref_idx_active[0];
  // The field trial doubles this value in the shared input parameters, so the original is kept
  // here to be put back on every path that ran the trial.
  const int reference_frames = p_Inp->NumberReferenceFrames;
  const bool field_trial = interlace == 1 || interlace == 2;
  if (field_trial) {
    update_mv_limits(p_Vid, 1);
    p_Vid->mb_pair_field = 1;
    p_Inp->NumberReferenceFrames = 2 * reference_frames;
    // The entry count is an int8_t, which ends at 127. Three frame references become 6 field
    // entries, while 64 would become 128 and is held at 127.
    s->num_ref_idx_active[0] = (int8_t)std::min(2 * frame_refs, 127);
    save_rate_control_copy(p_Vid, 2);
    field_cost = try_mbaff_structure(s, currMB, top_addr, 1, &s->rd_store_top_field,
                                     &s->rd_store_bottom_field);
  }
  // Runs at one of two moments. If the frame pair wins it runs before writing, and if the field
  // pair wins it runs after, because writing field macroblocks still needs the doubled list.
  auto restore_frame_references = [&] {
    p_Inp->NumberReferenceFrames = reference_frames;
    s->num_ref_idx_active[0] = (int8_t)frame_refs;
  };

  // Equal costs choose the field pair.
  const bool field = interlace == 3 ? false : (interlace == 2 ? !(field_cost > frame_cost) : true);
  // Only a losing field trial has to be undone. When the field pair wins, its trial was the last
  // to run and its rate-control state is already the current one.
  if (!field && field_trial) {
    restore_frame_references();
    restore_frame_rate_control_copy(p_Vid);
  }
  p_Vid->mb_pair_field = (byte)(field ? 1 : 0);

  // The chosen structure is written.
  p_Vid->mb_pair_written = 1;
  int kept = 0;
  if (!write_pair_macroblock(s, currMB, top_addr, field,
                             field ? &s->rd_store_top_field : &s->rd_store_top_frame, 1,
                             end_of_slice)) {
    // The bottom macroblock's begin_mb_coding gets the same pointer variable and may move it, so
    // the top macroblock is remembered here for the bookkeeping or roll-back below.
    Macroblock* top = *currMB;
    p_Vid->mb_pair_bottom = 1;
    if (!write_pair_macroblock(s, currMB, top_addr + 1, field,
                               field ? &s->rd_store_bottom_field : &s->rd_store_bottom_frame, 0,
                               end_of_slice)) {
      // Both macroblocks are booked only after the bottom one fitted as well. Otherwise a pair
      // that leaves the slice would have its top half counted.
      keep_macroblock(top);
      keep_macroblock(*currMB);
      kept = 2;
    } else {
      // The roll-back point is the top macroblock's: the pair leaves whole.
      top->rolled_back = 1;
      p_Vid->rc_mb_counter -= 2;
    }
  } else {
    // Only the top macroblock was written before the slice proved full, so one is taken off the
    // count. The branch above takes off two because both had been written.
    p_Vid->rc_mb_counter -= 1;
  }
  if (!kept) {
    const int previous = get_previous_mb_in_slice_group(p_Vid, top_addr);
    // A pair that is the first of its slice cannot be moved on, since the next slice would start
    // with the same pair and overflow again.
    if (previous < 0 || top_addr == s->start_mb_nr) fatal_error(kFirstMbTooBig, EXIT_CONFIG);
    p_Vid->current_mb_nr = previous;
    *end_of_slice = 1;
  }
  if (field) restore_frame_references();
  p_Vid->mb_pair_written = 0;
  p_Vid->mb_pair_bottom = 0;
  return kept;
}

int encode_slice_mbaff(VideoParams* p_Vid, int slice_group, int coded_mbs_before) {
  Slice* s = start_slice(p_Vid, slice_group);
  int mb_addr = s->start_mb_nr;
  // Pairs are addressed by their top macroblock, which has an even address, with the bottom one at
  // the next odd address. An odd start would join macroblocks of two different pairs.
  check_invariant((mb_addr & 1) == 0, "(currSlice->start_mb_nr & 1) == 0", __LINE__);
  int end_of_slice = 0;
  int count = 0;
  Macroblock* currMB = nullptr;
  while (!end_of_slice) {
    refresh_rounding_offsets(p_Vid);
    const int kept = code_mbaff_pair(s, &currMB, mb_addr, &end_of_slice);
    count += kept;
    if (!kept || end_of_slice) break;
    // The next pair of the slice group.
    mb_addr = get_next_mb_in_slice_group(p_Vid, mb_addr + 1);
    // -1 is the normal end of the slice group, so it is tested before the range checks, which
    // would treat it as a fatal error.
    if (mb_addr == -1) break;
    check_invariant(mb_addr < p_Vid->PicSizeInMbs, "CurrentMbAddr < (int)p_Vid->PicSizeInMbs",
                    __LINE__);
    check_invariant(mb_addr >= 0, "CurrentMbAddr >= 0", __LINE__);
    if (mb_addr ==
        get_last_mb_in_slice_group(p_Vid, get_slice_group_of_mb(p_Vid, mb_addr)))
      end_of_slice = 1;
  }
  return end_slice(p_Vid, s, currMB, coded_mbs_before, count);
}

int begin_slice(Slice* s, CodingStatistics* stats) {
  VideoParams* p_Vid = s->p_Vid;
  // RTP timestamp of the picture.
  update_rtp_timestamp(p_Vid, p_Vid->frame_no);

  // Partition bitstreams and the slice header.
  int bits = 0;
  for (int k = 0; k < s->max_part_nr; ++k) {
    SliceDataPartition* dp = &s->partArr[k];
    Bitstream* bs = dp->bitstream;
    bs->write_flag = 0;
    // Partition 0 carries the full slice header. The further partitions get only a slice id, by
    // which a decoder can match them to it.
    bits += k == 0 ? write_slice_header(s) : write_data_partition_slice_id(s, k);
    if (s->symbol_mode == CABAC) {
      // Fewer than 8 free bits means the last byte is partly filled. With 5 free bits, five one
      // bits are added and counted; a full 8 means the header already ended on a byte boundary.
      if (bs->free_bits < 8) bits += bs->free_bits;
      align_bitstream_with_one_bits(s->slice_type, bs, stats ? stats->bit_use_stuffing : nullptr);
      // The arithmetic coder continues in the same buffer right after the header. It writes from a
      // byte position, which is why the alignment has to come first.
      start_arithmetic_encoding(&dp->encenv, bs->streamBuffer, &bs->byte_pos, bs->buffer_size);
      reset_encoded_bin_count(&dp->encenv);
    }
  }
  if (s->symbol_mode != CABAC && p_Vid->nonzero_counts) {
    const int mbs = std::min(p_Vid->PicSizeInMbs, p_Vid->FrameSizeInMbs);
    for (int mb = 0; mb < mbs; ++mb) clear_mb_nonzero_coeff_counts(p_Vid, mb);
  }

  // CABAC contexts of the slice.
  if (s->symbol_mode == CABAC) init_slice_contexts(s);
  return bits;
}

void finish_slice(Macroblock* currMB, int last_slice_of_picture, CodingStatistics* stats) {
  Slice* s = currMB->cur_slice;
  VideoParams* p_Vid = s->p_Vid;
  const bool cabac = s->symbol_mode == CABAC;

  // CABAC: the end-of-slice flag.
  const int stuffing_before = currMB->bits_stuffing;
  // The flag is itself a coded bin, so it must be written before finish_arithmetic_encoding
  // flushes the coder below.
  if (cabac) write_end_of_slice_flag(s, 1);

  // The slice's NAL units.
  fill_slice_nal_units(s, p_Vid->structure == BOTTOM_FIELD_STRUCTURE ? 1 : 0);

  // The cabac_zero_words go to the last partition that holds data.
  int last_partition = -1;
  for (int k = 0; k < s->max_part_nr; ++k)
    if (s->partArr[k].bitstream->write_flag) last_partition = k;
  for (int k = 0; k < s->max_part_nr; ++k) {
    SliceDataPartition* dp = &s->partArr[k];
    Bitstream* bs = dp->bitstream;
    // fill_slice_nal_units uses the same flag, so a partition that gets past this test has just
    // been given a NAL unit.
    if (!bs->write_flag) continue;
    NalUnit* n = dp->nal_unit;
    if (!cabac) {
      write_rbsp_trailing_bits(bs);
    } else {
      finish_arithmetic_encoding(currMB, &dp->encenv);
      accumulate_bin_count(p_Vid, &dp->encenv);
      // The coder kept its own position while the slice was coded, and its remaining bits are
      // handed back to the bitstream once it is flushed.
      bs->free_bits = dp->encenv.bits_left;
      bs->current_byte = 0;
    }
    // Copies the payload into the NAL unit and inserts extra bytes wherever the data could be
    // mistaken for a start code. The length is therefore taken from the result and can exceed
    // byte_pos.
    n->len = (unsigned)insert_emulation_prevention_bytes(n->buf, bs->streamBuffer, bs->byte_pos);
    if (cabac) {
      p_Vid->vcl_bytes_in_picture += (int)n->len + 1;
      // The padding depends on the size of the whole picture. It waits for the last filled
      // partition of the last slice, when vcl_bytes_in_picture includes every unit.
      if (last_slice_of_picture && k == last_partition) append_cabac_zero_words(p_Vid, n, stats);
    }
  }

  // Statistics of the slice.
  if (cabac) store_best_cabac_init_idc(s);
  if (valid_slice_type(s->slice_type))
    stats->bit_use_stuffing[s->slice_type] += currMB->bits_stuffing - stuffing_before;
  StorablePicture* picture = p_Vid->recon_picture;
  if (picture) {
    picture->list_sizes[0] = s->listXsize[0];
    picture->list_sizes[1] = s->listXsize[1];
    const int x = view_index_of(s->p_Inp, s->view_id);
    picture->vsp_at_non_anchor = x > 0 ? s->p_Inp->VSPAtNonAnchor[x] : 0;
    picture->is_depth = s->is_depth;
  }
}

// The order of the tests matters: an IDR texture slice of the first view stays IDR even with
// partitioning on, and partitioning goes before the extension types. Depth is never given the IDR
// type.
int slice_nal_unit_type(const Slice* s, int partition) {
  const VideoParams* p_Vid = s->p_Vid;
  const InputParams* p_Inp = s->p_Inp;
  const bool first_view = view_index_of(p_Inp, s->view_id) == 0;
  if (!s->is_depth && s->idr_flag && first_view) return NALU_TYPE_IDR;
  // The partition types are consecutive, so partition 0 gives type A, 1 gives B and 2 gives C.
  if (s->partition_mode) return NALU_TYPE_DPA + partition;
  if (p_Inp->NumOfViews > 1 || p_Vid->partner_vid) {
    if (s->is_depth) return NALU_TYPE_3DV_EXT;
    if (first_view) return NALU_TYPE_SLICE;
    return p_Inp->CompatibilityCategory ? NALU_TYPE_3DV_EXT : NALU_TYPE_SLC_EXT;
  }
  return NALU_TYPE_SLICE;
}

void fill_slice_nal_units(Slice* s, int field) {
  // Any non-zero value becomes 1, because the field later indexes arrays with an entry for each of
  // the two fields.
  field = field ? 1 : 0;
  const int capacity = emulation_prevention_capacity(s->partArr[0].bitstream->buffer_size);
  for (int k = 0; k < s->max_part_nr; ++k) {
    SliceDataPartition* dp = &s->partArr[k];
    if (!dp->bitstream->write_flag) continue;
    // A partition owns its NAL unit until the next slice fills it. The old unit is released here,
    // as its pointer is about to be overwritten.
    if (dp->nal_unit) ReleaseNALU(dp->nal_unit);
    NalUnit* n = AllocNALU(capacity);
    n->startcodeprefix_len = k == 0 && s->start_mb_nr == 0 ? 4 : 3;
    n->forbidden_bit = 0;
    n->nal_unit_type = slice_nal_unit_type(s, k);
    // A NAL unit with reference value 0 tells decoders that it is not needed for prediction. An
    // IDR unit may not carry 0, so it gets 3 whatever the slice says.
    n->nal_reference_idc = n->nal_unit_type == NALU_TYPE_IDR ? 3 : (s->nal_reference_idc ? 2 : 0);
    if (s->p_Inp->NumOfViews > 1 || n->nal_unit_type == NALU_TYPE_3DV_EXT)
      fill_header_extension(s, n, field);
    dp->nal_unit = n;
  }
}

void set_bipred_search_flags(VideoParams* p_Vid) {
  const InputParams* p_Inp = p_Vid->p_Inp;
  // All flags are cleared first, so outside B slices, or with bi-predictive search off, none is
  // left from an earlier slice. Entry 0 stays 0 in every case.
  for (int32_t& flag : p_Vid->bipred_search_flags) flag = 0;
  if (p_Vid->slice_type != B_SLICE || !p_Inp->BiPredMotionEstimation) return;
  p_Vid->bipred_search_flags[1] = p_Inp->BiPredSearch16x16;
  p_Vid->bipred_search_flags[2] = p_Inp->BiPredSearch16x8;
  p_Vid->bipred_search_flags[3] = p_Inp->BiPredSearch8x16;
  p_Vid->bipred_search_flags[4] = p_Inp->BiPredSearch8x8;
}

// ---------------------------------------------------------------------------
// A macroblock's decision
// ---------------------------------------------------------------------------

namespace {

// After a trial: a new best decision is saved, else the best one comes back.
void keep_best_alc_decision(Macroblock* mb) {
  if (mb->has_best_mode)
    save_alc_decision(mb);
  else
    restore_alc_decision(mb);
  // Cleared so that the flag seen after the next trial comes from that trial and not from this
  // one.
  mb->has_best_mode = 0;
}

// Saving and restoring share one routine so that both cover the same fields. State that a trial
// changes and a later trial must not inherit has to be added here for both directions.
void copy_alc_state(Macroblock* mb, bool save) {
  Slice* s = mb->cur_slice;
  if (s->all_mv && s->alc_mv_backup && s->alc_mv_backup_size > 0) {
    Mv* work = &s->all_mv[0][0][0][0][0];
    Mv* kept = &s->alc_mv_backup[0][0][0][0][0];
    // Copies the whole vector array in one go from its first element, so the storage behind the
    // pointer levels must be contiguous. The size is in bytes, not in vectors.
    memcpy(save ? kept : work, save ? work : kept, (size_t)s->alc_mv_backup_size);
  }
  RdoWorkspace* rdo = s->p_RDO;
  if (rdo && rdo->b8_mv_links && rdo->b8_mv_copy && rdo->b8_mv_bytes > 0) {
    Mv* links = &rdo->b8_mv_links[0][0][0][0];
    Mv* copy = &rdo->b8_mv_copy[0][0][0][0];
    memcpy(save ? copy : links, save ? links : copy, (size_t)rdo->b8_mv_bytes);
  }

  int8_t* modes[2] = {mb->coded_intra4x4_modes, mb->coded_intra8x8_modes};
  uint8_t* flags[4] = {&mb->luma_transform_size_8x8_flag, &mb->best_transform_8x8,
                       &mb->p8x8_tried_t8, &mb->p8x8_tried_t4};
  for (int k = 0; k < 2; ++k) {
    if (save)
      memcpy(s->alc_saved_modes[k], modes[k], sizeof s->alc_saved_modes[k]);
    else
      memcpy(modes[k], s->alc_saved_modes[k], sizeof s->alc_saved_modes[k]);
  }
  for (int k = 0; k < 4; ++k) {
    if (save)
      s->alc_saved_flags[k] = *flags[k];
    else
      *flags[k] = s->alc_saved_flags[k];
  }
  if (rdo && rdo->tr4x4 && rdo->tr_8x8) {
    BlockPartInfo* parts[2] = {rdo->tr4x4->part, rdo->tr_8x8->part};
    for (int k = 0; k < 2; ++k) {
      if (save)
        memcpy(s->alc_saved_best8x8[k], parts[k], sizeof s->alc_saved_best8x8[k]);
      else
        memcpy(parts[k], s->alc_saved_best8x8[k], sizeof s->alc_saved_best8x8[k]);
    }
  }
  for (int k = 0; k < 2; ++k) {
    if (save)
      s->alc_saved_mb_words[k] = mb->decision_state[k];
    else
      mb->decision_state[k] = s->alc_saved_mb_words[k];
  }
}

}  // namespace

void save_alc_decision(Macroblock* currMB) { copy_alc_state(currMB, true); }
void restore_alc_decision(Macroblock* currMB) { copy_alc_state(currMB, false); }

void try_luminance_compensation_mb(Macroblock* currMB) {
  Slice* s = currMB->cur_slice;
  if (!s->alc_enabled) {
    currMB->alc_trial = 0;
    s->choose_mb_mode(currMB);
  } else {
    // A trial with luminance compensation.
    currMB->alc_trial = 1;
    s->alc_first_pass = 1;
    s->choose_mb_mode(currMB);
    keep_best_alc_decision(currMB);
    // A trial without it.
    s->alc_first_pass = 0;
    // The type left by the previous trial is reset so that the next mode decision does not start
    // from it. The best result so far is already held in the saved copy.
    currMB->mb_type = 0;
    currMB->alc_trial = 0;
    s->choose_mb_mode(currMB);
    keep_best_alc_decision(currMB);
    // A trial with compensation and its own search.
    currMB->alc_trial = 1;
    setup_alc_search(currMB);
    currMB->mb_type = 0;
    s->choose_mb_mode(currMB);
    keep_best_alc_decision(currMB);
    // If compensation lost, the normal search comes back at once. If it won, the replacement stays
    // active while the macroblock is applied and emitted, and encode_slice restores it afterwards.
    if (!s->alc_best_flag) restore_alc_search(currMB);
  }
  apply_pending_mb_decision(currMB);
}

void apply_pending_mb_decision(Macroblock* currMB) {
  // Some slices use a mode decision that applies its own result. For those this call does nothing,
  // since applying the decision a second time would repeat its side effects.
  if (!currMB->cur_slice->decision_applies_itself) apply_mb_decision(currMB);
}

void apply_mb_decision(Macroblock* currMB) {
  Slice* s = currMB->cur_slice;
  VideoParams* p_Vid = currMB->p_Vid;
  const InputParams* p_Inp = currMB->p_Inp;
  // The QP is settled from the coded block pattern of the best mode before the decision is
  // applied, so that the later steps see the final value.
  if (s->p_RDO) settle_mb_qp(currMB, s->p_RDO->best_cbp);
  if (s->apply_best_mb_decision_fn) s->apply_best_mb_decision_fn(currMB);
  if (p_Inp->RateControlEnable && p_Inp->RCUpdateMode <= 3) record_mb_mad(currMB);
  if (p_Inp->RestrictRefFrames) {
    const int type = s->slice_type;
    const bool intra_slice = type == I_SLICE || type == SI_SLICE;
    const bool refresh_row = (type == P_SLICE || type == SP_SLICE) &&
                             currMB->mb_pos_y == p_Vid->intra_refresh_row &&
                             p_Vid->intra_refresh_row != p_Vid->previous_intra_refresh_row;
    mark_refresh_map(currMB, intra_slice || refresh_row, is_intra_mb_type(currMB->mb_type));
  }
}

void setup_alc_search(Macroblock* currMB) {
  VideoParams* p_Vid = currMB->p_Vid;
  InputParams* p_Inp = currMB->p_Inp;
  Slice* s = currMB->cur_slice;
  Macroblock::AlcSave& save = currMB->alc_save;
  // Each value is saved before it is replaced. There is one save slot per macroblock, so a second
  // call without restore_alc_search between would overwrite the originals with the replacements.
  save.disable_intra_in_inter = p_Inp->DisableIntraInInter;
  p_Inp->DisableIntraInInter = 1;
  for (int k = 0; k < 3; ++k) {
    save.cost_fns[k] = reinterpret_cast<void*>(p_Vid->single_ref_cost[k]);
    p_Vid->single_ref_cost[k] = me_dc_removed_sad;
  }
  // The order is minimum x, maximum x, minimum y, maximum y. Ranges of 8 and 4 give -8, 8, -4, 4.
  const int limits[4] = {-p_Inp->AlcSearchRangeX, p_Inp->AlcSearchRangeX, -p_Inp->AlcSearchRangeY,
                         p_Inp->AlcSearchRangeY};
  for (int k = 0; k < 4; ++k) {
    save.mv_limits[k] = p_Vid->me_search_window[k];
    p_Vid->me_search_window[k] = limits[k];
  }
  save.search_mode = p_Inp->SearchMode;
  p_Inp->SearchMode = -1;
  save.integer_search = currMB->integer_search;
  currMB->integer_search = search_full_integer;
  save.subpel_search = currMB->subpel_search;
  currMB->subpel_search = refine_subpel_spiral;
  // Tests the saved mode, because SearchMode itself has just been set to -1. The EPZS state is
  // exchanged only if that search was in use.
  if (save.search_mode == 3) {
    save.epzs_state = s->epzs_state;
    s->epzs_state = s->alc_epzs_state;
  }
}

void restore_alc_search(Macroblock* currMB) {
  VideoParams* p_Vid = currMB->p_Vid;
  InputParams* p_Inp = currMB->p_Inp;
  Slice* s = currMB->cur_slice;
  const Macroblock::AlcSave& save = currMB->alc_save;
  p_Inp->DisableIntraInInter = save.disable_intra_in_inter;
  for (int k = 0; k < 3; ++k)
    p_Vid->single_ref_cost[k] = reinterpret_cast<SingleRefCostFn>(save.cost_fns[k]);
  for (int k = 0; k < 4; ++k) p_Vid->me_search_window[k] = save.mv_limits[k];
  p_Inp->SearchMode = save.search_mode;
  currMB->integer_search = save.integer_search;
  currMB->subpel_search = save.subpel_search;
  // Uses the same condition as setup_alc_search. In other modes no state was saved, and restoring
  // would put an unset pointer into the slice.
  if (save.search_mode == 3) s->epzs_state = static_cast<EpzsState*>(save.epzs_state);
}
