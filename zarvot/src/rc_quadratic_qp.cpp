// The quadratic-model rate control: QP decisions of RCUpdateMode 0 to 3 at
// frame and basic-unit level, and the update of the rate-quantiser model and
// the MAD predictor after each P picture or basic unit.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "fatal.h"
#include "global.h"
#include "rc_generic.h"
#include "rc_quadratic.h"

namespace {

// Sliding windows hold at most 20 entries.
constexpr int kWindow = 20;

// QPs in the record carry the bit-depth offset, so the configured range is shifted by it too:
// rc_min_qp 10 with an offset of 12 gives a lower limit of 22.
int low_limit(const VideoParams* p_Vid, const QuadraticRateControl* quad) {
  return p_Vid->rc_min_qp + quad->qp_bd_offset;
}
int high_limit(const VideoParams* p_Vid, const QuadraticRateControl* quad) {
  return p_Vid->rc_max_qp + quad->qp_bd_offset;
}
int clip_to_limits(const VideoParams* p_Vid, const QuadraticRateControl* quad, int q) {
  return rc_clip(low_limit(p_Vid, quad), high_limit(p_Vid, quad), q);
}

// Without an active SPS this and sps_allows_fields both give false, so neither is the negation of
// the other. A P frame's QP is then buffered in frame_qp, while a basic-unit average is recorded
// directly.
bool frame_mbs_only(const VideoParams* p_Vid) {
  return p_Vid->active_sps && p_Vid->active_sps->frame_mbs_only_flag;
}

// first_field == 0 does not identify a second field by itself; the picture must also be coded as a
// field.
bool second_field(const GenericRateControl* gen, int first_field) {
  return first_field == 0 && gen->field_picture;
}

// A picture without a coding_order_frame counts as layer 0, which adds nothing to the QP in
// RCUpdateMode 2 and skips the layer offset in RCUpdateMode 3.
int hierarchy_layer(const VideoParams* p_Vid) {
  return p_Vid->coding_order_frame ? p_Vid->coding_order_frame->hierarchy_layer : 0;
}

// The QP of the candidate kept by the frame/field decision.
int buffered_qp(const QuadraticRateControl* quad, const GenericRateControl* gen) {
  return gen->frame_kept == 1 ? quad->frame_qp : quad->field_qp;
}

// ---------------------------------------------------------------------------
// Steps shared by the QP functions
// ---------------------------------------------------------------------------

void take_buffered_last_qp(QuadraticRateControl* quad, const GenericRateControl* gen) {
  // This shifts the QP history by one P picture and has to run once per kept candidate: a second
  // call with the same candidate would put one QP into both last_qp and prev_last_qp and lose the
  // older one.
  if (gen->field_picture) return;
  quad->prev_last_qp = quad->last_qp;
  quad->last_qp = buffered_qp(quad, gen);
}

void record_p_frame_qp(const VideoParams* p_Vid, QuadraticRateControl* quad) {
  // With frames only, the QP is final and enters the GOP sum and the history at once. Otherwise it
  // waits in frame_qp until take_buffered_p_qp and take_buffered_last_qp pick up the kept
  // candidate at a later picture.
  if (frame_mbs_only(p_Vid)) {
    quad->gop_p_qp_sum += quad->current_qp;
    quad->prev_last_qp = quad->last_qp;
    quad->last_qp = quad->current_qp;
    quad->prev_qp = quad->current_qp;
  } else {
    quad->frame_qp = quad->current_qp;
  }
}

void record_p_field_qp(const InputParams* p_Inp, QuadraticRateControl* quad) {
  if (p_Inp->PicInterlace == 1) {
    quad->gop_p_qp_sum += quad->current_qp;
    // The field pair leaves prev_last_qp one above the old last_qp. With last_qp 28 and current_qp
    // 30 the history becomes 29 and 30.
    quad->prev_last_qp = quad->last_qp + 1;
    quad->last_qp = quad->current_qp;
    quad->prev_qp = quad->current_qp;
  } else {
    quad->field_qp = quad->current_qp;
  }
}

// The QP of the candidate the frame/field decision kept counts for the GOP.
void take_buffered_p_qp(const InputParams* p_Inp, QuadraticRateControl* quad,
                        const GenericRateControl* gen) {
  // This has to run before the QP of the next P picture is solved, because prev_qp is the centre
  // of the max_qp_change range there. Field pictures are skipped here; their QPs are recorded by
  // record_p_field_qp.
  if (!rc_interlaced(p_Inp) || gen->field_picture) return;
  const int b = buffered_qp(quad, gen);
  quad->gop_p_qp_sum += b;
  quad->prev_qp = b;
}

// solve_qstep reads model_x1 and model_x2, and the basic-unit prediction reads mad_c1 and mad_c2,
// so the fitted parameters must be copied into these working fields before either is used.
void use_p_model(QuadraticRateControl* quad) {
  quad->model_x1 = quad->p_model_x1;
  quad->model_x2 = quad->p_model_x2;
  quad->mad_c1 = quad->p_mad_c1;
  quad->mad_c2 = quad->p_mad_c2;
}

// The frame-level model QP of a P picture.
void p_model_qp(const VideoParams* p_Vid, QuadraticRateControl* quad) {
  use_p_model(quad);
  quad->current_mad = quad->p_mad_c1 * quad->p_picture_mads[0] + quad->p_mad_c2;
  // An overdrawn budget offers no positive bit count to solve for, so the QP simply rises by the
  // largest allowed change.
  if (quad->target_bits < 0) {
    quad->current_qp = clip_to_limits(p_Vid, quad, quad->prev_qp + quad->max_qp_change);
    return;
  }
  // The floor is a quarter of the average picture budget: 1,000,000 bit/s at 25 pictures/s gives
  // 10,000 bits. A target of 12,000 less 5,000 header bits would leave 7,000, so the model is
  // solved for 10,000 instead.
  const int floor_bits = rc_to_int(quad->bit_rate / (quad->frame_rate * 4.0f));
  solve_qstep(quad, std::max(quad->target_bits - quad->prev_header_bits, floor_bits));
  quad->current_qp = clip_to_limits(p_Vid, quad, quad->current_qp);
  // The change against the previous P picture is bounded last. With prev_qp 30 and max_qp_change
  // 4, a solved QP of 38 ends at 34.
  quad->current_qp = rc_clip(quad->prev_qp - quad->max_qp_change,
                             quad->prev_qp + quad->max_qp_change, quad->current_qp);
}

// B pictures between two P pictures (one B picture: by the two last QPs).
int b_qp_single_frame(const VideoParams* p_Vid, const QuadraticRateControl* quad) {
  const int last = quad->last_qp, prev = quad->prev_last_qp;
  // The result is at least one above the later P picture, no lower than either and two above the
  // lower one. Last 28 and prev 30 give 30, last 30 and prev 28 give 31, and 28 twice gives 30.
  const int q = std::max({last + 1, std::max(last, prev), std::min(last, prev) + 2});
  return clip_to_limits(p_Vid, quad, q);
}

int b_qp_single_basic_unit(const VideoParams* p_Vid, const QuadraticRateControl* quad) {
  const int last = quad->last_qp, prev = quad->prev_last_qp;
  // Equal neighbours give two above them, otherwise the mean rounded down plus one: 28 and 31 give
  // 29 + 1 = 30.
  const int q = prev == last ? prev + 2 : ((prev + last) >> 1) + 1;
  return clip_to_limits(p_Vid, quad, q);
}

// Several B pictures: from the earlier P picture's QP towards the later
// one's by the picture's position between them.
int b_qp_several(const VideoParams* p_Vid, const InputParams* p_Inp, QuadraticRateControl* quad,
                 const GenericRateControl* gen) {
  // m is at least 2 here, since b_picture_qp sends smaller counts to the one-B rule; the division
  // by m - 1 below depends on that.
  const int m = p_Inp->NumberBFrames;
  // k is the position in the run of B pictures, from 1 to m. With m = 3 and two B pictures coded,
  // (2 + 1) % 3 is 0 and becomes 3.
  int k = (quad->gop_coded_b + 1) % m;
  if (k == 0) k = m;
  // Only the first B picture of a run shifts the history. The others share the same two P pictures
  // and would otherwise enter the same candidate again.
  if (k == 1 && rc_interlaced(p_Inp)) take_buffered_last_qp(quad, gen);
  const int d = quad->last_qp - quad->prev_last_qp;
  int delta = 2;
  // The run starts 2 above the earlier P QP unless the QP falls steeply towards the later one. For
  // m = 2 a difference of -3 gives 1, -4 gives 0, -5 gives -1, -6 gives -2, and -7 or less gives
  // -3.
  if (d <= -2 * m - 3)
    delta = -3;
  else if (d == -2 * m - 2)
    delta = -2;
  else if (d == -2 * m - 1)
    delta = -1;
  else if (d == -2 * m)
    delta = 0;
  else if (d == -2 * m + 1)
    delta = 1;
  // The slope between the P pictures is limited to 2 per position. With m = 3, an earlier QP of 28
  // and a later one of 34, the three B pictures get 28 + 2 + 0 = 30, 28 + 2 + 2 = 32 and 28 + 2 +
  // 4 = 34 before the limits.
  const int step = rc_clip(-2 * (k - 1), 2 * (k - 1), (k - 1) * d / (m - 1));
  return clip_to_limits(p_Vid, quad, quad->prev_last_qp + delta + step);
}

// B pictures of RCUpdateMode 0; without planned B frames (NumberBFrames 0)
// the one-B rule holds.
void b_picture_qp(const VideoParams* p_Vid, const InputParams* p_Inp, QuadraticRateControl* quad,
                  const GenericRateControl* gen, bool basic_units) {
  if (p_Inp->NumberBFrames > 1) {
    quad->current_qp = b_qp_several(p_Vid, p_Inp, quad, gen);
    return;
  }
  // The kept candidate must enter the history first, because both one-B rules read last_qp and
  // prev_last_qp.
  if (rc_interlaced(p_Inp)) take_buffered_last_qp(quad, gen);
  quad->current_qp =
      basic_units ? b_qp_single_basic_unit(p_Vid, quad) : b_qp_single_frame(p_Vid, quad);
}

// ---------------------------------------------------------------------------
// Basic units
// ---------------------------------------------------------------------------

// How far a basic unit's QP may stray from the picture's: 3 for units
// shorter than a macroblock row, else 6.
int unit_spread(const InputParams* p_Inp, const QuadraticRateControl* quad) {
  return p_Inp->BasicUnit < quad->mbs_per_row ? 3 : 6;
}

int picture_average_qp(const QuadraticRateControl* quad) {
  // Rounded to nearest: a sum of 122 over 4 units is 30.5 and gives 31. The divisor is the unit
  // count of a whole frame, so for field pictures the callers wait until the second field is
  // finished.
  return (int)((double)quad->bu_qp_sum / quad->basic_units_per_frame + 0.5);
}

bool sps_allows_fields(const VideoParams* p_Vid) {
  return p_Vid->active_sps && !p_Vid->active_sps->frame_mbs_only_flag;
}

// The frame/field decision's record of the candidate being coded.
void store_candidate_qp(const InputParams* p_Inp, QuadraticRateControl* quad,
                        const GenericRateControl* gen, int qp) {
  // The header estimate is kept together with the QP so that bu_qp_first_unit can restore both
  // from whichever candidate was chosen.
  if (!rc_interlaced(p_Inp)) return;
  if (!gen->field_picture) {
    quad->frame_qp = qp;
    quad->frame_header_bits = quad->bu_header_estimate;
  } else {
    quad->field_qp = qp;
    quad->field_header_bits = quad->bu_header_estimate;
  }
}

void bu_qp_initial(const VideoParams* p_Vid, const InputParams* p_Inp, QuadraticRateControl* quad,
                   GenericRateControl* gen, int first_field) {
  // The first P picture of the first GOP has no fitted model to draw on, so its units all take the
  // GOP's start QP. The sum and the unit counter are still kept up, as the later units and
  // pictures rely on them.
  quad->current_qp = quad->gop_initial_qp;
  gen->bu_header_bits = gen->bu_texture_bits = 0;
  --quad->NumberofBasicUnit;
  // The history is written only at the last unit of a frame or second field. Where fields are
  // possible and PicInterlace is not 1, the QP is stored as a candidate instead, since the
  // frame/field decision may still drop it.
  if (first_field == 0 && quad->NumberofBasicUnit == 0) {
    if (sps_allows_fields(p_Vid) && p_Inp->PicInterlace != 1) {
      store_candidate_qp(p_Inp, quad, gen, quad->current_qp);
    } else {
      quad->gop_p_qp_sum += quad->current_qp;
      quad->prev_last_qp = quad->last_qp;
      quad->prev_bu_header_avg = quad->bu_header_estimate;
      quad->last_qp = quad->current_qp;
      quad->avg_frame_qp = quad->current_qp;
    }
  }
  quad->bu_qp_sum += quad->current_qp;
  quad->prev_qp = quad->current_qp;
}

void bu_qp_first_unit(const VideoParams* p_Vid, const InputParams* p_Inp,
                      QuadraticRateControl* quad, GenericRateControl* gen, int first_field) {
  // The previous P picture's frame/field decision is settled by now, so the average QP and header
  // average of the kept candidate become the base for this picture.
  if (rc_interlaced(p_Inp) && !gen->field_picture) {
    const bool frame = gen->frame_kept == 1;
    const int qp = frame ? quad->frame_qp : quad->field_qp;
    // With no P picture counted in this GOP yet, the kept candidate does not belong to it and
    // stays out of its QP sum.
    if (quad->gop_p_pictures > 0) quad->gop_p_qp_sum += qp;
    quad->avg_frame_qp = qp;
    quad->prev_bu_header_avg = frame ? quad->frame_header_bits : quad->field_header_bits;
  }
  // A picture that starts without budget begins 2 above the last average. gop_overdue then changes
  // how bu_qp_overdue raises the following units; a second field does not set it.
  if (quad->target_bits < 1) {
    quad->current_qp = std::min(quad->avg_frame_qp + 2, high_limit(p_Vid, quad));
    if (first_field || !gen->field_picture) quad->gop_overdue = 1;
  } else {
    quad->current_qp = quad->avg_frame_qp;
  }
  --quad->NumberofBasicUnit;
  // prev_qp takes the average, not the raised QP, so the step of the next unit is counted from the
  // average and the surcharge is not added twice.
  quad->prev_qp = quad->avg_frame_qp;
  quad->bu_qp_sum += quad->current_qp;
}

// The average QP of a finished P picture becomes the last P QP.
void take_picture_average(const VideoParams* p_Vid, const InputParams* p_Inp,
                          QuadraticRateControl* quad, const GenericRateControl* gen, int average,
                          bool overdue_rules) {
  if (sps_allows_fields(p_Vid) && p_Inp->PicInterlace != 1) {
    store_candidate_qp(p_Inp, quad, gen, average);
    return;
  }
  // gop_p_pictures counts the P pictures finished before this one. With IntraPeriod 12 the value
  // 10 marks the eleventh P picture, the last one beside a single intra picture.
  if (quad->gop_p_pictures == p_Inp->IntraPeriod - 2) quad->last_p_frame_qp = average;
  quad->gop_p_qp_sum += average;
  // The plain rule shifts the history unchanged. The overdue rules put prev_last_qp one above the
  // old last_qp, except in the first P picture of a later GOP that is not overdue: last_qp 30 and
  // an average of 33 give 31 and 33.
  if (!overdue_rules) {
    quad->prev_last_qp = quad->last_qp;
    quad->last_qp = average;
  } else if (quad->gop_overdue == 1) {
    quad->prev_last_qp = quad->last_qp + 1;
    quad->last_qp = average;
  } else if (quad->gop_p_pictures == 0 && gen->gop_count > 1) {
    quad->prev_last_qp = quad->last_qp;
    quad->last_qp = average;
  } else if (quad->gop_p_pictures > 0) {
    quad->prev_last_qp = quad->last_qp + 1;
    quad->last_qp = average;
  }
  quad->avg_frame_qp = average;
  quad->prev_bu_header_avg = quad->bu_header_estimate;
}

int bu_qp_overdue(const VideoParams* p_Vid, const InputParams* p_Inp, QuadraticRateControl* quad,
                  const GenericRateControl* gen, int first_field, int p) {
  // If the picture started without budget, each unit gets 2 above the average. If the budget ran
  // out midway, the QP climbs by bu_qp_step from unit to unit. Both are held to the upper limit
  // and to unit_spread above the average.
  int r = quad->gop_overdue == 1 ? p + 2 : p + quad->bu_qp_step;
  r = std::min({r, high_limit(p_Vid, quad), quad->avg_frame_qp + unit_spread(p_Inp, quad)});
  quad->bu_qp_sum += r;
  --quad->NumberofBasicUnit;
  quad->current_qp = r;
  if (quad->NumberofBasicUnit == 0 && !(first_field && gen->field_picture))
    take_picture_average(p_Vid, p_Inp, quad, gen, picture_average_qp(quad), true);
  // In an overdue picture prev_qp returns to the average, so the QP stays level: an average of 30
  // gives 32 for each such unit instead of 32, 34, 36.
  quad->prev_qp = quad->gop_overdue == 1 ? quad->avg_frame_qp : r;
  return r;
}

void predict_bu_mads(const InputParams* p_Inp, QuadraticRateControl* quad,
                     const GenericRateControl* gen) {
  // Frame and field pictures keep separate arrays of earlier unit MADs, chosen by the same test
  // that updateRCModel uses when it stores them.
  const double* previous =
      rc_interlaced(p_Inp) && gen->field_picture ? quad->FCBUPFMAD : quad->BUPFMAD;
  const int units = quad->basic_units_per_frame;
  // More units than the count (MBAFF basic units that do not divide the
  // frame) take the last unit's MAD.
  const int j = rc_clip(0, units - 1, units - quad->NumberofBasicUnit);
  // The index is the number of units already counted: 99 units with 96 left give index 3.
  // updateRCModel runs after the counter has dropped and stores at cb - 1, which is the same
  // position.
  quad->current_mad = quad->mad_c1 * previous[j] + quad->mad_c2;
  // The sum starts with the current unit itself, so that unit's share of the remaining target
  // cannot exceed the whole target.
  double sum = 0;
  for (int i = j; i < units; ++i) {
    const double mad = quad->mad_c1 * previous[i] + quad->mad_c2;
    sum += mad * mad;
  }
  quad->remaining_mad_sq_sum = sum;
}

void bu_qp_from_model(const VideoParams* p_Vid, const InputParams* p_Inp,
                      QuadraticRateControl* quad, int p) {
  const double m = quad->current_mad;
  // The floor is a quarter of a unit's average budget: 1,000,000 bit/s, 25 pictures/s and 100
  // units give 100 bits.
  const int floor_bits =
      rc_to_int(quad->bit_rate / ((float)quad->basic_units_per_frame * quad->frame_rate * 4.0f));
  // Without predicted MADs left the unit gets the floor budget.
  int bits = floor_bits;
  if (quad->remaining_mad_sq_sum != 0) {
    // The remaining target is divided by squared predicted MAD. With 20,000 bits left, a MAD of 4
    // and a sum of 160, the unit gets 20,000 x 16 / 160 = 2,000 bits, less the estimated header
    // bits.
    const float share =
        (float)quad->target_bits * (float)(m * m) / (float)quad->remaining_mad_sq_sum;
    bits = std::max(rc_to_int(share) - quad->bu_header_estimate, floor_bits);
  }
  solve_qstep(quad, bits);
  const int spread = unit_spread(p_Inp, quad);
  int q = quad->current_qp;
  // The order of the bounds matters, as a later one overrides an earlier one and the lower limit
  // has the last word. With p = 30, bu_qp_step 2, an average of 28 and a spread of 3, a solved QP
  // of 36 drops to 32 and then to 31.
  q = std::min(q, p + quad->bu_qp_step);
  q = std::min(q, quad->avg_frame_qp + spread);
  q = std::max(q, p - quad->bu_qp_step);
  q = std::min(q, high_limit(p_Vid, quad));
  q = std::max(q, quad->avg_frame_qp - spread);
  q = std::max(q, low_limit(p_Vid, quad));
  quad->current_qp = q;
}

void bu_finish_picture(const VideoParams* p_Vid, const InputParams* p_Inp,
                       QuadraticRateControl* quad, const GenericRateControl* gen, int first_field) {
  // After a first field the QP sum covers only half the frame, so the average has to wait for the
  // second field.
  if (first_field && gen->field_picture) return;
  take_picture_average(p_Vid, p_Inp, quad, gen, picture_average_qp(quad), false);
}

// The QP of a basic unit of a P picture; `finish_any_type` closes the
// picture at its last unit whatever the slice type.
void bu_p_picture_qp(const VideoParams* p_Vid, const InputParams* p_Inp, QuadraticRateControl* quad,
                     GenericRateControl* gen, int first_field, bool finish_any_type) {
  // A field picture under coarse_field_rc leaves here with current_qp and the unit counter
  // untouched.
  if (gen->gop_count == 1 && quad->gop_p_pictures == 0) {
    if (!gen->field_picture || !gen->coarse_field_rc)
      bu_qp_initial(p_Vid, p_Inp, quad, gen, first_field);
    return;
  }
  // Read before bu_qp_first_unit or a later step replaces prev_qp; p is the base for this unit's
  // QP change.
  const int p = quad->prev_qp;
  use_p_model(quad);
  // The first unit is recognised by a counter still at its full value, half the frame's units for
  // a field: 100 units per frame mean 50. The counter must therefore be set before each picture,
  // and each path below lowers it exactly once.
  const int units =
      gen->field_picture ? quad->basic_units_per_frame >> 1 : quad->basic_units_per_frame;
  if (quad->NumberofBasicUnit == units) {
    bu_qp_first_unit(p_Vid, p_Inp, quad, gen, first_field);
    return;
  }
  // The bits gathered since the counters were last cleared are charged to the picture before this
  // unit's QP is chosen. Clearing them right away keeps them from being charged twice, so
  // updateRCModel has to read them before this call.
  quad->target_bits -= gen->bu_header_bits + gen->bu_texture_bits;
  gen->bu_header_bits = gen->bu_texture_bits = 0;
  if (quad->target_bits < 0) {
    bu_qp_overdue(p_Vid, p_Inp, quad, gen, first_field, p);
    return;
  }
  predict_bu_mads(p_Inp, quad, gen);
  bu_qp_from_model(p_Vid, p_Inp, quad, p);
  quad->bu_qp_sum += quad->current_qp;
  --quad->NumberofBasicUnit;
  quad->prev_qp = quad->current_qp;
  // RCUpdateMode 1 treats other slice types as P pictures as well and passes finish_any_type,
  // otherwise their averages would not be recorded.
  if (quad->NumberofBasicUnit == 0 && (finish_any_type || p_Vid->slice_type == P_SLICE))
    bu_finish_picture(p_Vid, p_Inp, quad, gen, first_field);
}

// The frame-level QP of a P picture of RCUpdateMode 0 and 2.
void frame_p_picture_qp(const VideoParams* p_Vid, const InputParams* p_Inp,
                        QuadraticRateControl* quad, const GenericRateControl* gen) {
  // The first P picture of a GOP takes the start QP and leaves the buffered candidate alone, which
  // keeps an earlier GOP's QP out of the new sum.
  if (p_Vid->slice_type == P_SLICE && quad->gop_p_pictures == 0) {
    quad->current_qp = quad->gop_initial_qp;
  } else {
    take_buffered_p_qp(p_Inp, quad, gen);
    p_model_qp(p_Vid, quad);
  }
  // A field pair is recorded when its second field arrives, through record_p_field_qp.
  if (!gen->field_picture) record_p_frame_qp(p_Vid, quad);
}

// ---------------------------------------------------------------------------
// Model fits
// ---------------------------------------------------------------------------

// Least squares of texture bits / MAD = X1 / Q + X2 / Q^2 over the window.
void estimate_rq_model(QuadraticRateControl* quad, int window, const bool* rejected) {
  // count becomes the number of kept entries and last the index of one of them, against which the
  // others are compared.
  int count = window;
  int last = -1;
  for (int i = 0; i < window; ++i)
    if (rejected[i])
      --count;
    else
      last = i;
  quad->model_x1 = quad->model_x2 = 0;
  if (last < 0) return;
  bool two_terms = false;
  // Two parameters need at least two different quantiser steps. With a single step X1 is the mean
  // of Q x rate and X2 stays 0.
  for (int i = 0; i < window; ++i)
    if (!rejected[i] && quad->qsteps[i] != quad->qsteps[last]) two_terms = true;
  // Multiplied by Q the model is a straight line in 1 / Q, and these are the sums of its normal
  // equations. Steps 1 and 2 with rates 3 and 1 give a = 2, b = 1.5, e = 1.25, u = 5, v = 4, hence
  // X1 = 1 and X2 = 2.
  double a = 0, b = 0, e = 0, u = 0, v = 0;
  for (int i = 0; i < window; ++i) {
    if (rejected[i]) continue;
    const double q = quad->qsteps[i], r = quad->rate_per_mad[i];
    quad->model_x1 += q * r / count;
    a += 1;
    b += 1 / q;
    e += 1 / (q * q);
    u += r * q;
    v += r;
  }
  if (two_terms) {
    const double det = a * e - b * b;
    // Steps too close together make the system nearly singular, so the one-term mean is used
    // instead of dividing by a tiny determinant.
    if (std::fabs(det) <= 1e-6) {
      quad->model_x1 = u / count;
      quad->model_x2 = 0;
    } else {
      quad->model_x1 = (u * e - v * b) / det;
      quad->model_x2 = (v * a - u * b) / det;
    }
  }
  // The p_ copies are what use_p_model loads for the next QP decision.
  quad->p_model_x1 = quad->model_x1;
  quad->p_model_x2 = quad->model_x2;
}

// Least squares of MAD = c1 x reference MAD + c2 over the window.
void estimate_mad_model(QuadraticRateControl* quad, int window, const bool* rejected) {
  int count = window;
  int last = -1;
  for (int i = 0; i < window; ++i)
    if (rejected[i])
      --count;
    else
      last = i;
  quad->mad_c1 = quad->mad_c2 = 0;
  if (last < 0) return;
  // If the kept MADs are all equal there is no line to fit; c1 is then the mean ratio of MAD to
  // reference and c2 is 0.
  bool two_terms = false;
  for (int i = 0; i < window; ++i)
    if (!rejected[i] && quad->picture_mads[i] != quad->picture_mads[last]) two_terms = true;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int i = 0; i < window; ++i) {
    if (rejected[i]) continue;
    const double x = quad->reference_mads[i], y = quad->picture_mads[i];
    // The division needs a reference above 0, which is why update_mad_model refuses any other
    // value before entering it.
    quad->mad_c1 += y / (count * x);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  if (two_terms) {
    // References 2 and 4 with MADs 3 and 5 give a determinant of 4, c1 = 1 and c2 = 1. A nearly
    // zero determinant falls back to the ratio of the sums.
    const double det = count * sxx - sx * sx;
    if (std::fabs(det) <= 1e-6) {
      quad->mad_c2 = 0;
      quad->mad_c1 = sy / sx;
    } else {
      quad->mad_c2 = (sy * sxx - sxy * sx) / det;
      quad->mad_c1 = (count * sxy - sy * sx) / det;
    }
  }
  quad->p_mad_c1 = quad->mad_c1;
  quad->p_mad_c2 = quad->mad_c2;
}

// Entries whose residual exceeds the residuals' root mean square (every
// residual that is not exactly 0 in a window of two); the newest entry is
// always kept.
void reject_outliers(const double* residuals, int window, bool* rejected) {
  double sum = 0;
  for (int i = 0; i < window; ++i) sum += residuals[i] * residuals[i];
  // Residuals 1, 1 and 4 have a root mean square of about 2.45, so only the third is rejected.
  const double spread = window == 2 ? 0 : std::sqrt(sum / window);
  // Starting at 1 leaves the newest entry in, so the second fit has at least one entry to work
  // with.
  for (int i = 1; i < window; ++i) rejected[i] = std::fabs(residuals[i]) > spread;
}

// The window length by how much the MAD changed, within its bounds.
int window_length(double ratio, int bound, int previous) {
  // ratio lies between 0 and 1, so a large MAD change shortens the window, and it grows by at most
  // one entry per update. With a previous length of 6 and a bound of 30, a ratio of 0.5 gives 7
  // and a ratio of 0.25 gives 5. A bound of 0 still gives 1.
  return std::max(1, std::min({std::max(1, (int)(kWindow * ratio)), bound, previous + 1, kWindow}));
}

void update_mad_model(const VideoParams* p_Vid, const InputParams* p_Inp,
                      QuadraticRateControl* quad, const GenericRateControl* gen, double ratio) {
  if (quad->coded_p_frames <= 0) return;
  const bool frame_level = rc_frame_level(p_Vid);
  const int cb = quad->coded_basic_units;
  const int n =
      frame_level ? quad->coded_p_frames : quad->coded_p_frames * quad->basic_units_per_frame + cb;
  // The reference: the previous picture, or the co-located basic unit of
  // the previous picture. A MAD of 0 does not enter the window.
  double reference;
  if (frame_level) {
    reference = quad->p_picture_mads[0];
  } else {
    // cb is the one-based number of the unit just coded; outside this range there is no co-located
    // entry to read.
    if (cb < 1 || cb > quad->basic_units_per_frame) return;
    const double* previous =
        rc_interlaced(p_Inp) && gen->field_picture ? quad->FCBUPFMAD : quad->BUPFMAD;
    reference = previous[cb - 1];
  }
  if (!(reference > 0)) return;

  // At frame level the reference is p_picture_mads[0], so it has to be read before this shift and
  // the store after it. Running from the oldest entry down keeps values from being overwritten
  // before they move.
  for (int i = kWindow - 1; i > 0; --i) {
    quad->reference_mads[i] = quad->reference_mads[i - 1];
    quad->p_picture_mads[i] = quad->p_picture_mads[i - 1];
    quad->picture_mads[i] = quad->p_picture_mads[i - 1];
  }
  quad->p_picture_mads[0] = quad->picture_mads[0] = quad->current_mad;
  quad->reference_mads[0] = reference;
  quad->mad_c1 = quad->p_mad_c1;
  quad->mad_c2 = quad->p_mad_c2;
  // The bound is one less than the number of MADs, because the first MAD had no predecessor and
  // formed no pair.
  quad->mad_window = window_length(ratio, n - 1, quad->mad_window);
  // The caller computed ratio from the old prev_mad, so replacing it here does not disturb the
  // window lengths of this update.
  quad->prev_mad = quad->current_mad;

  bool rejected[kWindow] = {};
  const int w = quad->mad_window;
  // The first fit uses the whole window and only serves to obtain the residuals; the second fit,
  // without the outliers, gives the parameters that stay.
  estimate_mad_model(quad, w, rejected);
  double residuals[kWindow];
  for (int i = 0; i < w; ++i)
    residuals[i] = quad->mad_c1 * quad->reference_mads[i] + quad->mad_c2 - quad->picture_mads[i];
  reject_outliers(residuals, w, rejected);
  estimate_mad_model(quad, w, rejected);
}

// A step held in single precision; beyond the float range it is infinite.
float single_step(double q) {
  // Converting a double beyond the float range is undefined in C++, so such values are mapped
  // explicitly. qstep_to_qp turns the resulting infinities and NaN into the highest QP.
  if (std::isnan(q)) return NAN;
  if (q > FLT_MAX) return INFINITY;
  if (q < -FLT_MAX) return -INFINITY;
  return (float)q;
}

}  // namespace

// ---------------------------------------------------------------------------
// Quantiser steps and the model solution
// ---------------------------------------------------------------------------

double qp_to_qstep(int qp) {
  // The step doubles every 6 QPs: QP 28 has remainder 4 and quotient 4, giving 1.0 x 16 = 16.
  // Negative QPs count as 0.
  static const double kBase[6] = {0.625, 0.6875, 0.8125, 0.875, 1.0, 1.125};
  qp = std::max(qp, 0);
  return kBase[qp % 6] * (double)(1 << (qp / 6));
}

int qstep_to_qp(double qstep, int qp_bd_offset) {
  // This test has to come first: an infinite step would otherwise be caught as too large or too
  // small by its sign, and NaN would pass both range checks.
  if (!std::isfinite(qstep)) return 51 + qp_bd_offset;
  if (qstep < qp_to_qstep(0)) return 0;
  if (qstep > qp_to_qstep(51 + qp_bd_offset)) return 51 + qp_bd_offset;
  int halvings = 0;
  // Each halving stands for 6 QPs, and the limits below are the midpoints between neighbouring
  // base steps. A step of 20 is halved five times to 0.625, so j = 0 and the QP is 30.
  while (qstep > 1.125) {
    qstep /= 2;
    ++halvings;
  }
  int j = 5;
  if (qstep <= 0.65625)
    j = 0;
  else if (qstep <= 0.75)
    j = 1;
  else if (qstep <= 0.84375)
    j = 2;
  else if (qstep <= 0.9375)
    j = 3;
  else if (qstep <= 1.0625)
    j = 4;
  return 6 * halvings + j;
}

void solve_qstep(QuadraticRateControl* quad, int bits) {
  const double m = quad->current_mad, x1 = quad->model_x1, x2 = quad->model_x2;
  // The model is solved as a quadratic in 1 / Q. With m = 2, X1 = 1, X2 = 2 and 2 bits, d is 4 +
  // 32 = 36 and the step is 8 / (6 - 2) = 2, which is QP 10.
  const double d = x1 * x1 * m * m + 4 * x2 * m * bits;
  double q;
  // Without a quadratic term, a real root or a positive denominator, only the X1 term is used.
  // With 0 bits and a positive X1 this divides by 0, and the infinite step becomes the highest QP.
  if (x2 == 0 || d < 0 || std::sqrt(d) - x1 * m <= 0)
    q = x1 * m / bits;
  else
    q = 2 * x2 * m / (std::sqrt(d) - x1 * m);
  quad->current_qp = qstep_to_qp(single_step(q), quad->qp_bd_offset);
}

// ---------------------------------------------------------------------------
// QP decisions
// ---------------------------------------------------------------------------

int compute_qp_mode0(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl* quad,
                     GenericRateControl* gen, int first_field) {
  const int type = p_Vid->slice_type;
  if (rc_frame_level(p_Vid)) {
    // The second field keeps the QP of the first one; only the record for the GOP and the history
    // is still to be made.
    if (second_field(gen, first_field)) {
      if (type == P_SLICE && !gen->coarse_field_rc) record_p_field_qp(p_Inp, quad);
    } else if (type == I_SLICE) {
      quad->current_qp = quad->gop_initial_qp;
    } else if (type == B_SLICE) {
      b_picture_qp(p_Vid, p_Inp, quad, gen, false);
    } else {
      frame_p_picture_qp(p_Vid, p_Inp, quad, gen);
    }
    return quad->current_qp;
  }
  if (type == I_SLICE)
    quad->current_qp = quad->gop_initial_qp;
  else if (type == B_SLICE && !second_field(gen, first_field))
    b_picture_qp(p_Vid, p_Inp, quad, gen, true);
  else if (type == P_SLICE)
    bu_p_picture_qp(p_Vid, p_Inp, quad, gen, first_field, false);
  return quad->current_qp;
}

int compute_qp_mode1(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl* quad,
                     GenericRateControl* gen, int first_field) {
  // The slice type is not consulted in this mode: the first picture takes the start QP and the
  // later ones follow the P picture path.
  if (rc_frame_level(p_Vid)) {
    if (second_field(gen, first_field)) {
      if (!gen->coarse_field_rc) record_p_field_qp(p_Inp, quad);
    } else if (p_Vid->frame_counter == 0) {
      quad->current_qp = quad->gop_initial_qp;
    } else {
      if (quad->gop_p_pictures == 0) {
        quad->current_qp = quad->gop_initial_qp;
      } else {
        take_buffered_p_qp(p_Inp, quad, gen);
        p_model_qp(p_Vid, quad);
      }
      if (!gen->field_picture) record_p_frame_qp(p_Vid, quad);
    }
    return quad->current_qp;
  }
  if (p_Vid->frame_counter == 0)
    quad->current_qp = quad->gop_initial_qp;
  else
    bu_p_picture_qp(p_Vid, p_Inp, quad, gen, first_field, true);
  return quad->current_qp;
}

int compute_qp_mode2(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl* quad,
                     GenericRateControl* gen, int first_field) {
  const int type = p_Vid->slice_type;
  const bool frame_level = rc_frame_level(p_Vid);
  const bool interlaced = rc_interlaced(p_Inp);
  if (frame_level && second_field(gen, first_field)) {
    if (type == P_SLICE && !gen->coarse_field_rc) record_p_field_qp(p_Inp, quad);
    return quad->current_qp;
  }
  if (p_Vid->frame_counter == 0) {
    quad->current_qp = quad->gop_initial_qp;
    return quad->current_qp;
  }
  if (type == I_SLICE) {
    // From the last P pictures; an IDR picture starts the GOP's QP.
    if (interlaced) take_buffered_last_qp(quad, gen);
    if (frame_level) {
      const bool idr = p_Vid->coding_order_frame && p_Vid->coding_order_frame->idr_flag;
      quad->current_qp = idr ? quad->gop_initial_qp : quad->last_qp;
    } else {
      quad->current_qp = quad->prev_last_qp;
      quad->prev_last_qp = quad->last_qp;
      quad->avg_frame_qp = quad->last_qp;
    }
  } else if (type == B_SLICE) {
    if (!frame_level && second_field(gen, first_field)) return quad->current_qp;
    // Above the two last P QPs by the picture's level in the hierarchy.
    const int q = std::max(quad->last_qp, quad->prev_last_qp);
    if (interlaced) take_buffered_last_qp(quad, gen);
    // Without a hierarchy a B picture with nal_reference_idc 1 gets 1 on top and an unreferenced
    // one gets 2: P QPs of 28 and 30 give 31 or 32. With a hierarchy the layer number is added.
    const int step =
        p_Inp->HierarchicalCoding == 0 ? 2 - p_Vid->nal_reference_idc : hierarchy_layer(p_Vid);
    quad->current_qp = clip_to_limits(p_Vid, quad, q + step);
  } else if (frame_level) {
    frame_p_picture_qp(p_Vid, p_Inp, quad, gen);
  } else if (type == P_SLICE) {
    bu_p_picture_qp(p_Vid, p_Inp, quad, gen, first_field, false);
  }
  return quad->current_qp;
}

int compute_qp_mode3(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl* quad,
                     GenericRateControl* gen, int first_field) {
  const int type = p_Vid->slice_type;
  const bool frame_level = rc_frame_level(p_Vid);
  const bool interlaced = rc_interlaced(p_Inp);
  const bool p_picture = type == P_SLICE;

  // P pictures at basic-unit level as in RCUpdateMode 0.
  if (!frame_level && p_picture) {
    if (p_Vid->frame_counter == 0) {
      if (interlaced) take_buffered_last_qp(quad, gen);
      quad->current_qp = quad->gop_initial_qp;
    } else {
      bu_p_picture_qp(p_Vid, p_Inp, quad, gen, first_field, false);
    }
    return quad->current_qp;
  }

  // Every other picture from the model with the target of its type.
  if (second_field(gen, first_field)) {
    if (p_picture && !gen->coarse_field_rc) record_p_field_qp(p_Inp, quad);
    return quad->current_qp;
  }
  if (p_Vid->frame_counter == 0) {
    if (interlaced) take_buffered_last_qp(quad, gen);
    quad->current_qp = quad->gop_initial_qp;
    return quad->current_qp;
  }
  if (p_picture && quad->gop_p_pictures == 0) {
    quad->current_qp = quad->gop_initial_qp;
    if (!gen->field_picture) record_p_frame_qp(p_Vid, quad);
    return quad->current_qp;
  }
  const CodingOrderFrame* cof = p_Vid->coding_order_frame;
  const int layer = hierarchy_layer(p_Vid);
  // Among B pictures only the one at pattern position 1 shifts the history, so the rest of the
  // pattern does not enter the same candidate again.
  if (interlaced &&
      (type == I_SLICE || (type == B_SLICE && layer != 0 && cof && cof->pattern_pos == 1)))
    take_buffered_last_qp(quad, gen);
  if (p_picture) take_buffered_p_qp(p_Inp, quad, gen);
  use_p_model(quad);
  // At basic-unit level p_picture_mads holds the MADs of single units, so pictures other than P
  // take the MAD kept for a whole frame.
  const double reference =
      !p_picture && !frame_level ? quad->last_frame_mad : quad->p_picture_mads[0];
  quad->current_mad = quad->p_mad_c1 * reference + quad->p_mad_c2;
  const int header = type == I_SLICE ? 0 : quad->prev_header_bits;
  if (quad->target_bits < 0) {
    quad->current_qp = clip_to_limits(p_Vid, quad, quad->prev_qp + quad->max_qp_change);
  } else {
    int bits = quad->target_bits - header;
    // Only P pictures have a floor budget here.
    if (p_picture) bits = std::max(bits, rc_to_int(quad->bit_rate / (quad->frame_rate * 4.0f)));
    // At basic-unit level the rate model was fitted to the texture bits of single units, so the
    // picture budget is brought to the same scale: 9,900 bits over 99 units are solved as 100.
    if (!p_picture && !frame_level) bits /= quad->basic_units_per_frame;
    solve_qstep(quad, bits);
    quad->current_qp = clip_to_limits(p_Vid, quad, quad->current_qp);
    if (p_picture)
      quad->current_qp = rc_clip(quad->prev_qp - quad->max_qp_change,
                                 quad->prev_qp + quad->max_qp_change, quad->current_qp);
  }
  if (p_picture && !gen->field_picture) record_p_frame_qp(p_Vid, quad);
  if (type == B_SLICE) {
    // Near the mean of the two last P QPs, lower levels of the hierarchy
    // finer.
    const int a = (quad->last_qp + quad->prev_last_qp) >> 1;
    // The offset is 0 for the layer equal to layer_count and negative below it: layer 1 of 3
    // lowers the QP by 2.
    if (p_Inp->HierarchicalCoding && layer != 0 && cof && cof->pattern)
      quad->current_qp += layer - cof->pattern->layer_count;
    // With P QPs of 28 and 31, a is 29: the hierarchical range is 30 to 35 and the other one 25 to
    // 35.
    quad->current_qp = p_Inp->HierarchicalCoding ? rc_clip(a + 1, a + 6, quad->current_qp)
                                                 : rc_clip(a + 1 - 5, a + 6, quad->current_qp);
    quad->current_qp = clip_to_limits(p_Vid, quad, quad->current_qp);
  }
  return quad->current_qp;
}

// ---------------------------------------------------------------------------
// Model update
// ---------------------------------------------------------------------------

void updateRCModel(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl* quad,
                   GenericRateControl* gen) {
  const bool frame_level = rc_frame_level(p_Vid);
  int n;
  if (frame_level) {
    quad->current_mad = frame_mad(p_Vid);
    n = quad->coded_p_frames;
  } else {
    const int units = quad->basic_units_per_frame;
    const int left = quad->NumberofBasicUnit;
    // The shift and the division both work on integers, so fractions are dropped; a unit whose
    // mean falls below 1 gets a MAD of 0 and is not entered into the windows.
    quad->current_mad = (double)((gen->bu_mad_sum >> 8) / std::max(p_Vid->basic_unit_size, 1));
    gen->bu_mad_sum = 0;
    const int cb = units - left;
    quad->coded_basic_units = cb;
    if (cb > 0) {
      // A running mean over the units coded so far: with cb = 4, an old average of 100 and 140 new
      // header bits it becomes (300 + 140) / 4 = 110.
      quad->bu_header_avg =
          (int)(((double)(cb - 1) * quad->bu_header_avg + gen->bu_header_bits) / cb + 0.5);
      // The average of this picture gains weight as units are finished. With 25 of 100 units
      // coded, 110 bits now and 90 in the previous picture, the estimate is (25 x 110 + 75 x 90) /
      // 100 = 95.
      quad->bu_header_estimate =
          quad->prev_bu_header_avg == 0
              ? quad->bu_header_avg
              : (int)(((double)cb * quad->bu_header_avg + (double)quad->prev_bu_header_avg * left) /
                          units +
                      0.5);
    }
    if (left >= units || left < 0) {
      print_error(
          "Write into invalid memory in updateRCModel at frame %d, "
          "p_quad->NumberofBasicUnit %d\n",
          p_Vid->framepoc, left);
    } else {
      double* current =
          rc_interlaced(p_Inp) && gen->field_picture ? quad->FCBUCFMAD : quad->BUCFMAD;
      current[cb - 1] = quad->current_mad;
    }
    // At the last unit cb equals units and stands for the whole picture, so one picture is taken
    // off: 3 coded P pictures of 100 units give 2 x 100 + 100 = 300.
    n = (left == 0 ? quad->coded_p_frames - 1 : quad->coded_p_frames) * units + cb;
  }
  // Stored before the MAD check, so the header bits are also refreshed by a picture that does not
  // enter the models.
  quad->prev_header_bits = gen->header_bits;

  // A flat or exactly predicted picture (MAD 0) says nothing about either
  // model.
  if (!(quad->current_mad > 0)) return;

  // The rate window.
  for (int i = kWindow - 1; i > 0; --i) {
    // Both copies are rebuilt from the p_ window, going from the oldest entry down so that nothing
    // is overwritten before it has moved.
    quad->p_qsteps[i] = quad->qsteps[i] = quad->p_qsteps[i - 1];
    quad->p_rate_per_mad[i] = quad->rate_per_mad[i] = quad->p_rate_per_mad[i - 1];
  }
  // current_qp must still be the one the picture or unit was coded with, so this update has to run
  // before the next QP decision.
  quad->p_qsteps[0] = quad->qsteps[0] = qp_to_qstep(quad->current_qp);
  const int texture = frame_level ? gen->texture_bits : gen->bu_texture_bits;
  quad->p_rate_per_mad[0] = quad->rate_per_mad[0] = texture / quad->current_mad;
  quad->model_x1 = quad->p_model_x1;
  quad->model_x2 = quad->p_model_x2;

  // The smaller MAD is divided by the larger, so a change from 2 to 4 and one from 4 to 2 both
  // give 0.5. A prev_mad of 0 gives 0 and thus a window of one entry.
  const double ratio = quad->current_mad <= quad->prev_mad ? quad->current_mad / quad->prev_mad
                                                           : quad->prev_mad / quad->current_mad;
  quad->rq_window = window_length(ratio, n, quad->rq_window);
  const int w = quad->rq_window;
  bool rejected[kWindow] = {};
  estimate_rq_model(quad, w, rejected);
  double residuals[kWindow];
  for (int i = 0; i < w; ++i) {
    const double q = quad->qsteps[i];
    residuals[i] = quad->model_x2 / (q * q) + quad->model_x1 / q - quad->rate_per_mad[i];
  }
  // Outliers are judged by the first fit, and the second fit replaces its parameters using the
  // remaining entries.
  reject_outliers(residuals, w, rejected);
  estimate_rq_model(quad, w, rejected);

  // The MAD predictor; its window starts with the first MAD seen.
  if (n < 2 || quad->p_picture_mads[0] == 0)
    quad->p_picture_mads[0] = quad->current_mad;
  else
    update_mad_model(p_Vid, p_Inp, quad, gen, ratio);
}
