/*
 * Derives the H.264 order counts of a slice by one of three methods, chosen by pic_order_cnt_type.
 * Each method combines the slice header with state that earlier calls left in VideoParams, so
 * slices have to arrive in decoding order. Sums are formed in 64 bits and narrowed by fit_poc
 * before they reach the slice; the method then updates the state for the next call. A memory
 * management operation 5 is recorded last, per layer, and makes a later call start from reset
 * values.
 */
#include "poc.h"

#include <cinttypes>
#include <climits>
#include <cstdio>

#include "fatal.h"
#include "exit_codes.h"

namespace {

// Nothing is returned after fatal_error, so this relies on that call not coming back.
int fit_poc(int64_t value, const char* what) {
  if (value >= INT_MIN && value <= INT_MAX) return (int)value;
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "picture order count: %s %" PRId64 " does not fit 32 bits", what, value);
  fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
}

// a * b, ending the run when it does not fit 64 bits.
int64_t checked_product(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r))
    fatal_error("picture order count: expected order count does not fit 64 bits", EXIT_BITSTREAM);
  return r;
}

// Every value other than DEPTH_LAYER maps to TEXTURE_LAYER, so the per-layer arrays are indexed by
// these two values only.
int layer_of(const Slice* s) { return s->layer == DEPTH_LAYER ? DEPTH_LAYER : TEXTURE_LAYER; }

bool has_mmco5(const Slice* s) {
  for (const MarkingCommand* m = s->marking_commands; m; m = m->next)
    if (m->memory_management_control_operation == 5) return true;
  return false;
}

// A reference picture with operation 5 leaves its order counts reduced by its
// own order count: the next picture of the layer starts from msb 0 and the
// lsb of the reduced TopFieldOrderCnt (0 after a bottom field).
void note_mmco5(VideoParams* p_Vid, const Slice* s) {
  const int l = layer_of(s);
  if (s->nal_reference_idc == 0 || s->idr_flag || !has_mmco5(s)) return;
  p_Vid->poc_after_mmco5[l] = 1;
  // A field's own count is its TopFieldOrderCnt (or it is a bottom field): 0.
  const int64_t reduced_top = s->structure == 0 ? (int64_t)s->top_poc - s->frame_poc : 0;
  // The cast loses nothing: frame_poc is the smaller of the two counts, so the difference is never
  // negative. Top 10 and bottom 8 give 2; top 8 and bottom 9 give 0.
  p_Vid->poc_mmco5_lsb[l] = (unsigned int)reduced_top;
}

// Structure 0 is a frame, 1 a top field, anything else a bottom field. For a field, the opposite
// count is neither range-checked nor written, so the slice keeps its old value there.
void set_frame_or_field_pocs(Slice* s, int64_t top, int64_t bottom) {
  if (s->structure == 0) {
    s->top_poc = fit_poc(top, "TopFieldOrderCnt");
    s->bottom_poc = fit_poc(bottom, "BottomFieldOrderCnt");
    s->frame_poc = s->top_poc < s->bottom_poc ? s->top_poc : s->bottom_poc;
    s->current_poc = s->frame_poc;
  } else if (s->structure == 1) {
    s->top_poc = fit_poc(top, "TopFieldOrderCnt");
    s->frame_poc = s->current_poc = s->top_poc;
  } else {
    s->bottom_poc = fit_poc(bottom, "BottomFieldOrderCnt");
    s->frame_poc = s->current_poc = s->bottom_poc;
  }
}

void poc_type0(VideoParams* p_Vid, Slice* s, const SeqParamSet* sps) {
  const int l = layer_of(s);
  const int64_t max_lsb = (int64_t)1 << (sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
  int64_t prev_msb, prev_lsb;
  if (s->idr_flag) {
    prev_msb = 0;
    prev_lsb = 0;
  } else if (p_Vid->poc_after_mmco5[l]) {
    prev_msb = 0;
    prev_lsb = p_Vid->poc_mmco5_lsb[l];
  } else {
    prev_msb = p_Vid->prev_poc_msb;
    prev_lsb = p_Vid->prev_poc_lsb;
  }
  const int64_t lsb = s->pic_order_cnt_lsb;
  int64_t msb;
  // The lsb wraps at max_lsb, and a jump of half the range or more means a wrap. With max_lsb 16
  // and prev_msb 0, going from lsb 14 to 2 gives msb 16 and count 18. A distance of exactly 8 is
  // taken as forward in both directions, hence >= here and > below.
  if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2)
    msb = prev_msb + max_lsb;
  else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2)
    msb = prev_msb - max_lsb;
  else
    msb = prev_msb;
  s->poc_msb = fit_poc(msb, "PicOrderCntMsb");

  const int64_t own = msb + lsb;
  set_frame_or_field_pocs(s, own, s->structure == 0 ? own + s->delta_pic_order_cnt_bottom : own);

  p_Vid->prev_frame_num = s->frame_num;
  // Only reference pictures become the base for the next msb. A non-reference picture also leaves
  // the operation 5 flag set, so the picture after it still starts from the reset values.
  if (s->nal_reference_idc) {
    p_Vid->prev_poc_lsb = s->pic_order_cnt_lsb;
    p_Vid->prev_poc_msb = s->poc_msb;
    p_Vid->poc_after_mmco5[l] = 0;
  }
}

// FrameNumOffset of types 1 and 2; frame_num must be 0 in an IDR picture.
int64_t frame_num_offset_of(VideoParams* p_Vid, Slice* s, const SeqParamSet* sps) {
  const int l = layer_of(s);
  if (s->idr_flag) {
    if (s->frame_num != 0) fatal_error("frame_num not equal to zero in IDR picture", EXIT_IDR_FRAME_NUM);
    return 0;
  }
  // The reset has to precede the return below, which reads both fields.
  if (p_Vid->poc_after_mmco5[l]) {
    p_Vid->prev_frame_num_offset = 0;
    p_Vid->prev_frame_num = 0;
  }
  const int64_t max_frame_num = (int64_t)1 << (sps->log2_max_frame_num_minus4 + 4);
  // A frame_num lower than the previous one means it wrapped: with max_frame_num 16, going from 15
  // to 0 adds 16 to the offset.
  return p_Vid->prev_frame_num_offset + (s->frame_num < p_Vid->prev_frame_num ? max_frame_num : 0);
}

void poc_type1(VideoParams* p_Vid, Slice* s, const SeqParamSet* sps) {
  p_Vid->frame_num_offset = frame_num_offset_of(p_Vid, s, sps);
  const unsigned int cycle = sps->num_ref_frames_in_pic_order_cnt_cycle;
  // An empty cycle forces 0, which also keeps the divisions by cycle below from being reached.
  int64_t abs_frame_num = cycle ? p_Vid->frame_num_offset + s->frame_num : 0;
  if (s->nal_reference_idc == 0 && abs_frame_num > 0) --abs_frame_num;
  if (abs_frame_num > UINT_MAX)
    fatal_error("picture order count: absFrameNum does not fit 32 bits", EXIT_BITSTREAM);
  s->abs_frame_num = (unsigned int)abs_frame_num;

  int64_t delta_per_cycle = 0;
  for (unsigned int i = 0; i < cycle && i < (unsigned)MAX_REF_FRAMES_IN_POC_CYCLE; ++i)
    delta_per_cycle += sps->offset_for_ref_frame[i];
  p_Vid->expected_delta_per_poc_cycle = delta_per_cycle;

  int64_t expected = 0;
  // Whole cycles are multiplied, then the started cycle is added up to and including its current
  // entry. With offsets 2 and 4 and abs_frame_num 5, two cycles give 12 and entry 0 adds 2, making
  // 14.
  if (abs_frame_num > 0) {
    p_Vid->poc_cycle_cnt = (abs_frame_num - 1) / cycle;
    p_Vid->frame_num_in_poc_cycle = (int)((abs_frame_num - 1) % cycle);
    expected = checked_product(p_Vid->poc_cycle_cnt, delta_per_cycle);
    for (int i = 0; i <= p_Vid->frame_num_in_poc_cycle; ++i)
      expected += sps->offset_for_ref_frame[i];
  }
  if (s->nal_reference_idc == 0) expected += sps->offset_for_non_ref_pic;
  p_Vid->expected_poc = fit_poc(expected, "expected order count");

  const int64_t top = expected + s->delta_pic_order_cnt[0];
  int64_t bottom;
  // In a frame, bottom builds on top, so delta 0 shifts both fields and delta 1 only the bottom
  // one. A bottom field carries its own delta in entry 0.
  if (s->structure == 0)
    bottom = top + sps->offset_for_top_to_bottom_field + s->delta_pic_order_cnt[1];
  else
    bottom = expected + sps->offset_for_top_to_bottom_field + s->delta_pic_order_cnt[0];
  set_frame_or_field_pocs(s, top, bottom);

  // Unlike type 0, non-reference pictures move this state on too.
  p_Vid->prev_frame_num = s->frame_num;
  p_Vid->prev_frame_num_offset = p_Vid->frame_num_offset;
  p_Vid->poc_after_mmco5[layer_of(s)] = 0;
}

void poc_type2(VideoParams* p_Vid, Slice* s, const SeqParamSet* sps) {
  p_Vid->frame_num_offset = frame_num_offset_of(p_Vid, s, sps);
  if (s->idr_flag) {
    s->abs_frame_num = 0;
    s->top_poc = s->bottom_poc = s->frame_poc = s->current_poc = 0;
  } else {
    const int64_t abs_frame_num = p_Vid->frame_num_offset + s->frame_num;
    if (abs_frame_num > UINT_MAX)
      fatal_error("picture order count: absFrameNum does not fit 32 bits", EXIT_BITSTREAM);
    s->abs_frame_num = (unsigned int)abs_frame_num;
    // Reference pictures get even counts and others the odd count just below: abs_frame_num 3
    // gives 6 or 5. Doubling can pass 32 bits even when abs_frame_num fits, so the result is
    // checked again.
    const int poc = fit_poc(2 * abs_frame_num - (s->nal_reference_idc == 0 ? 1 : 0), "PicOrderCnt");
    s->current_poc = s->frame_poc = poc;
    if (s->structure == 0)
      s->top_poc = s->bottom_poc = poc;
    else if (s->structure == 1)
      s->top_poc = poc;
    else
      s->bottom_poc = poc;
  }
  p_Vid->prev_frame_num = s->frame_num;
  p_Vid->prev_frame_num_offset = p_Vid->frame_num_offset;
  p_Vid->poc_after_mmco5[layer_of(s)] = 0;
}

}  // namespace

void compute_picture_order_count(VideoParams* p_Vid, Slice* currSlice) {
  // The slice's own parameter set wins over the decoder-wide one; with neither, slice and state
  // stay untouched.
  const SeqParamSet* sps = currSlice->active_sps ? currSlice->active_sps : p_Vid->active_sps;
  if (!sps) return;
  switch (sps->pic_order_cnt_type) {
    case 0:
      poc_type0(p_Vid, currSlice, sps);
      break;
    case 1:
      poc_type1(p_Vid, currSlice, sps);
      break;
    case 2:
      poc_type2(p_Vid, currSlice, sps);
      break;
    default:
      return;  // refused when the parameter sets are activated
  }
  p_Vid->latest_frame_poc = currSlice->frame_poc;
  // This must follow the method above, which fills the counts it reads and clears the flag for a
  // reference picture; called earlier, its mark would be lost.
  note_mmco5(p_Vid, currSlice);
}
