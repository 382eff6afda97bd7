// The quadratic-model rate control: records, sequence start, GOP budgets,
// picture set-up and the bookkeeping after each picture.
#include "rc_quadratic.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "global.h"
#include "memalloc.h"
#include "rc_generic.h"
#include "exit_codes.h"

namespace {

// One level for each of the five RCBSliceBitRatio settings. Five dyadic levels hold 1 + 2 + 4 + 8
// + 16 = 31 B pictures.
constexpr int RC_MAX_TEMPORAL_LEVELS = 5;

// Entries of each basic-unit array.
int basic_unit_entries(const VideoParams* p_Vid, const InputParams* p_Inp) {
  // Integer division: a remainder of macroblocks gets no entry of its own. 99 macroblocks in units
  // of 11 give 9 entries.
  return p_Inp->BasicUnit > 0 ? p_Vid->FrameSizeInMbs / p_Inp->BasicUnit : 0;
}

double* alloc_basic_unit_array(int entries, const char* label) {
  // The minimum of one entry matters when BasicUnit exceeds the frame size: the quotient is 0
  // here, but init_rate_control_functions later lowers BasicUnit to the frame size, and copies
  // then move one entry.
  return (double*)alloc_zeroed((size_t)std::max(entries, 1), sizeof(double), label);
}

// Weighted running average of the last (up to 8) complexities.
double running_average(int k, double value, double average) {
  if (k == 1) return value;
  if (k > 1 && k < 8) return ((k - 1) * value + average) / k;
  // From the eighth picture on the old average weighs 7/8: an average of 800 and a new value of
  // 1600 give 900. With k = 0 nothing has been coded and the average is returned as it is.
  if (k >= 8) return (7 * average + value) / 8;
  return average;
}

// The budget grows by the rate change over the pictures left, once.
void apply_rate_change(QuadraticRateControl* quad, GenericRateControl* gen) {
  // Storing the new rate at the end makes a second call do nothing. With 10 pictures left at 25
  // frames per second, a rise from 1000000 to 1500000 adds 10 * 500000 / 25 = 200000 bits; a fall
  // takes bits away.
  if (quad->bit_rate == quad->prev_bit_rate) return;
  const float frames = (float)(quad->p_frames_left + quad->b_frames_left);
  gen->remaining_bits += rc_to_int(
      std::floor(frames * (quad->bit_rate - quad->prev_bit_rate) / quad->frame_rate + 0.5f));
  quad->prev_bit_rate = quad->bit_rate;
}

// Temporal level of a B picture in the RCUpdateMode 3 budget, within the
// levels in use.
int mode3_level(const VideoParams* p_Vid, const InputParams* p_Inp, const GenericRateControl* gen) {
  if (!p_Inp->HierarchicalCoding || !p_Vid->coding_order_frame) return 0;
  // At least 1, so that the upper limit of the clamp never drops below 0. Layer 1 maps to level 0,
  // and deeper layers than the budget knows share its last level.
  const int levels = std::max(gen->mode3_levels, 1);
  return std::clamp(p_Vid->coding_order_frame->hierarchy_layer - 1, 0, levels - 1);
}

// The RCUpdateMode 3 target of the picture from its type's share.
int mode3_target(const VideoParams* p_Vid, const InputParams* p_Inp,
                 const GenericRateControl* gen) {
  const int type = p_Vid->slice_type;
  int share = gen->mode3_p_bits;
  if (type == I_SLICE) share = gen->mode3_i_bits;
  if (type == B_SLICE) share = gen->mode3_b_bits[mode3_level(p_Vid, p_Inp, gen)];
  // The weighted sum of all pictures still to come, in 64 bits because a count times a bit share
  // can exceed an int. The counts fall in quadratic_update_picture, so the share of each remaining
  // picture adapts to what was really spent.
  int64_t total = (int64_t)gen->mode3_i_count * gen->mode3_i_bits +
                  (int64_t)gen->mode3_p_count * gen->mode3_p_bits;
  if (!p_Inp->HierarchicalCoding)
    total += (int64_t)gen->mode3_b_counts[0] * gen->mode3_b_bits[0];
  else
    for (int i = 0; i < gen->mode3_levels; ++i)
      total += (int64_t)gen->mode3_b_counts[i] * gen->mode3_b_bits[i];
  // With 1000000 bits left, four P pictures of share 100 and eight B pictures of share 50, the
  // total is 800 and a P picture gets 125000. If all counts have reached 0 the division gives an
  // infinity or NaN, which rc_to_int turns into a limit or 0.
  int target =
      rc_to_int(std::floor((float)gen->remaining_bits * (float)share / (float)total + 0.5f));
  if (type == B_SLICE) target = rc_to_int(std::floor(target / p_Inp->RCBoverPRatio + 0.5));
  if (type == I_SLICE) target = rc_to_int(std::floor(target / (p_Inp->RCIoverPRatio * 4) + 0.5));
  return target;
}

// The target of the other modes: the share of the budget left by the
// complexities, pulled towards the buffer level the picture aims at.
int common_target(const QuadraticRateControl* quad, const GenericRateControl* gen) {
  // The bits per picture, corrected by the distance from the wanted buffer level. At 40000 bits
  // per picture, a fullness of 10000, a wanted level of 6000 and gamma 0.5, this is 40000 - 0.5 *
  // 4000 = 38000.
  int t2 = rc_to_int(std::floor(quad->bit_rate / quad->frame_rate -
                                quad->gamma_p * (gen->buffer_fullness - quad->target_buffer_level) +
                                0.5));
  // A very full buffer could push the value below zero; it then asks for no bits instead of a
  // negative number.
  t2 = std::max(t2, 0);
  const double weights =
      quad->b_frames_left * quad->b_weight + quad->p_frames_left * quad->p_weight;
  // No complexity measured yet, or no pictures left: there is nothing to share by, and the
  // division below would be by zero.
  if (weights == 0) return t2;
  const int t1 = rc_to_int(std::floor(gen->remaining_bits * quad->p_weight / weights + 0.5));
  // beta_p is the weight of the budget share t1, the rest goes to the buffer value t2. With t1 =
  // 40000, t2 = 38000 and beta 0.5 the target is 39000.
  return rc_to_int(std::floor(quad->beta_p * ((double)t1 - t2) + t2 + 0.5));
}

// The P update after a picture, and the B update.
void count_p_picture(QuadraticRateControl* quad, GenericRateControl* gen, double complexity,
                     bool* made) {
  *made = !gen->coarse_field_rc || !gen->field_picture;
  // With coarse_field_rc set, a field picture is not counted but clears the flag, so the next call
  // counts. Two fields in a row thus use up one P picture of the budget, not two.
  if (!*made) {
    gen->coarse_field_rc = 0;
    return;
  }
  --quad->p_frames_left;
  quad->p_weight = complexity;
  ++quad->coded_p_frames;
  ++quad->gop_p_pictures;
}

void count_b_picture(QuadraticRateControl* quad, GenericRateControl* gen, double complexity) {
  --quad->b_frames_left;
  ++quad->gop_coded_b;
  // The divisor lowers the weight of B pictures against P pictures in the budget share: a
  // complexity of 13636 counts as 10000.
  quad->b_weight = (float)complexity / 1.3636f;
  ++gen->coded_b_frames;
}

}  // namespace

// ---------------------------------------------------------------------------
// Rules both layers share
// ---------------------------------------------------------------------------

bool rc_p_picture(const VideoParams* p_Vid, const InputParams* p_Inp) {
  // In mode 1 every picture after the first is controlled like a P picture, whatever its slice
  // type.
  return p_Vid->slice_type == P_SLICE || (p_Inp->RCUpdateMode == 1 && p_Vid->frame_counter != 0);
}

bool rc_frame_level(const VideoParams* p_Vid) {
  // Compares the size in use, not BasicUnit: a unit of 198 that was doubled for MbInterlace covers
  // a frame of 396 macroblocks and is frame level.
  return p_Vid->basic_unit_size == p_Vid->FrameSizeInMbs;
}

bool rc_interlaced(const InputParams* p_Inp) {
  // PicInterlace 1 alone does not count here; field-only coding has no choice between frame and
  // field results.
  return p_Inp->PicInterlace == 2 || p_Inp->MbInterlace != 0;
}

// If the bounds cross, high wins. The target bounds move with the bits spent and may cross, a case
// that std::clamp does not allow.
int rc_clip(int low, int high, int value) { return std::min(high, std::max(low, value)); }

// Saturates, because converting an out-of-range or NaN floating-point value to int is undefined.
// It truncates towards zero, so callers that want rounding add 0.5 and take the floor first.
int rc_to_int(double value) {
  if (std::isnan(value)) return 0;
  if (value >= (double)INT_MAX) return INT_MAX;
  if (value <= (double)INT_MIN) return INT_MIN;
  return (int)value;
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

void rc_alloc_quadratic(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl** p_quad) {
  QuadraticRateControl* quad = (QuadraticRateControl*)alloc_zeroed(1, sizeof(QuadraticRateControl),
                                                                   "rc_alloc_quadratic: (*p_quad)");
  const int entries = basic_unit_entries(p_Vid, p_Inp);
  quad->BUPFMAD = alloc_basic_unit_array(entries, "rc_alloc_quadratic: lprc->BUPFMAD");
  quad->BUCFMAD = alloc_basic_unit_array(entries, "rc_alloc_quadratic: lprc->BUCFMAD");
  quad->FCBUCFMAD = alloc_basic_unit_array(entries, "rc_alloc_quadratic: lprc->FCBUCFMAD");
  quad->FCBUPFMAD = alloc_basic_unit_array(entries, "rc_alloc_quadratic: lprc->FCBUPFMAD");
  quad->avg_b_weight = 0;
  quad->prev_mad = quad->current_mad = 1.0;
  quad->bit_count_mark = 0;
  quad->target_bits = quad->field_target_bits = 0;
  quad->lower_bound = 0;
  quad->p_weight = quad->b_weight = 0;
  // No upper limit yet. upper_bound1 gets a value with the first GOP, upper_bound2 only after the
  // first picture, so the first target is limited from below alone.
  quad->upper_bound1 = quad->upper_bound2 = INT_MAX;
  // Kept on the raised scale, with the bit-depth offset added. The first GOP replaces these values
  // by InitialQP plus the offset.
  const int q = p_Inp->QPISlice + p_Vid->QpBdOffsetY;
  quad->gop_initial_qp = quad->gop_qp = quad->avg_frame_qp = q;
  quad->current_qp = quad->field_qp = quad->frame_qp = q;
  *p_quad = quad;
}

void rc_free_quadratic(QuadraticRateControl** p_quad) {
  QuadraticRateControl* quad = *p_quad;
  if (!quad) return;
  free(quad->BUPFMAD);
  free(quad->BUCFMAD);
  free(quad->FCBUCFMAD);
  free(quad->FCBUPFMAD);
  free(quad);
  *p_quad = nullptr;
}

void copy_rc_quadratic_state(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl* dst,
                             const QuadraticRateControl* src) {
  // The destination's arrays are remembered before the assignment overwrites their pointers. Both
  // lists must name the arrays in the same order, because the copy loop pairs them by index.
  double* arrays[4] = {dst->BUCFMAD, dst->BUPFMAD, dst->FCBUCFMAD, dst->FCBUPFMAD};
  const double* from[4] = {src->BUCFMAD, src->BUPFMAD, src->FCBUCFMAD, src->FCBUPFMAD};
  *dst = *src;
  dst->BUCFMAD = arrays[0];
  dst->BUPFMAD = arrays[1];
  dst->FCBUCFMAD = arrays[2];
  dst->FCBUPFMAD = arrays[3];
  const size_t bytes = (size_t)basic_unit_entries(p_Vid, p_Inp) * sizeof(double);
  for (int k = 0; k < 4; ++k) memcpy(arrays[k], from[k], bytes);
}

// ---------------------------------------------------------------------------
// Sequence
// ---------------------------------------------------------------------------

void init_rate_control_functions(VideoParams* p_Vid, InputParams* p_Inp) {
  QuadraticRateControl* quad = p_Vid->p_rc_quad;
  GenericRateControl* gen = p_Vid->p_rc_gen;
  // The mode selects the QP function; the three other calls are the same for every mode. They must
  // be installed before the first picture starts, since rc_generic calls them without a test.
  switch (p_Inp->RCUpdateMode) {
    case 1:
      p_Vid->rc_compute_qp = compute_qp_mode1;
      break;
    case 2:
      p_Vid->rc_compute_qp = compute_qp_mode2;
      break;
    case 3:
      p_Vid->rc_compute_qp = compute_qp_mode3;
      break;
    default:
      p_Vid->rc_compute_qp = compute_qp_mode0;
      break;
  }
  p_Vid->rc_update_picture = quadratic_update_picture;
  p_Vid->rc_update_model = quadratic_update_model;
  p_Vid->rc_init_picture = quadratic_init_picture;

  quad->bit_rate = (float)p_Inp->Bitrate;
  quad->frame_rate = p_Vid->frame_rate;
  quad->prev_bit_rate = quad->bit_rate;

  const int frame_mbs = p_Vid->FrameSizeInMbs;
  // Limiting the unit to the frame makes frame level the largest case and keeps the number of
  // units below at 1 or more.
  if (p_Inp->BasicUnit > frame_mbs) p_Inp->BasicUnit = frame_mbs;
  quad->basic_units_per_frame = p_Inp->BasicUnit < frame_mbs ? frame_mbs / p_Inp->BasicUnit : 1;
  p_Vid->basic_unit_size = p_Inp->BasicUnit;

  gen->buffer_fullness = 0;
  gen->remaining_bits = 0;
  gen->gop_count = 0;
  gen->coded_b_frames = 0;
  quad->coded_p_frames = 0;
  quad->mad_window = quad->rq_window = 0;

  // These steer common_target. Without B pictures, budget share and buffer value count equally;
  // with them, the buffer correction is halved and the budget share takes nine tenths of the
  // target.
  if (p_Inp->NumberBFrames < 1) {
    quad->gamma_p = 0.5;
    quad->beta_p = 0.5;
  } else {
    quad->gamma_p = 0.25;
    quad->beta_p = 0.9;
  }

  quad->p_mad_c1 = 1.0;
  quad->p_mad_c2 = 0;
  quad->p_model_x1 = quad->bit_rate;
  quad->p_model_x2 = 0;
  quad->prev_header_bits = 0;
  for (int i = 0; i < RC_MODEL_WINDOW; ++i)
    quad->p_picture_mads[i] = quad->p_qsteps[i] = quad->p_rate_per_mad[i] = 0;

  quad->bu_header_avg = 0;
  quad->prev_bu_header_avg = 0;
  quad->max_qp_change = p_Inp->RCMaxQPChange;
  quad->bu_qp_step = quad->basic_units_per_frame < 9 ? 2 : 1;
  quad->mbs_per_row = p_Vid->PicWidthInMbs;
  gen->field_picture = 0;
  quad->qp_bd_offset = p_Vid->QpBdOffsetY;

  // The start QP from the bits per pixel, by picture width.
  if (p_Inp->InitialQP == 0) {
    // For width 352, a luma_size of 101376, 1000000 bits per second and 30 frames per second, this
    // is about 0.33, between 0.2 and 0.6, so the QP is 25.
    const float bpp = quad->bit_rate / ((float)p_Vid->luma_size * quad->frame_rate);
    float l1 = 0.6f, l2 = 1.4f, l3 = 2.4f;
    if (p_Vid->width == 176) {
      l1 = 0.1f, l2 = 0.3f, l3 = 0.6f;
    } else if (p_Vid->width == 352) {
      l1 = 0.2f, l2 = 0.6f, l3 = 1.2f;
    }
    // More bits per pixel give a lower QP. The choice is written into the configuration, from
    // where rc_init_gop_budget takes it for the first GOP, so this must run earlier.
    p_Inp->InitialQP = bpp <= l1 ? 35 : bpp <= l2 ? 25 : bpp <= l3 ? 20 : 10;
  }
}

// ---------------------------------------------------------------------------
// GOP
// ---------------------------------------------------------------------------

void rc_init_gop_budget(VideoParams* p_Vid, InputParams* p_Inp, int np, int nb) {
  QuadraticRateControl* quad = p_Vid->p_rc_quad;
  GenericRateControl* gen = p_Vid->p_rc_gen;
  const int m = std::max(p_Inp->NumberBFrames, 0);

  // RCUpdateMode 3: the budget shares of each picture type and B level.
  if (p_Inp->RCUpdateMode == 3) {
    const int period = p_Inp->IntraPeriod == 0  ? p_Inp->idr_period
                       : p_Inp->idr_period == 0 ? p_Inp->IntraPeriod
                                                : std::min(p_Inp->IntraPeriod, p_Inp->idr_period);
    double* ratios[RC_MAX_TEMPORAL_LEVELS] = {&p_Inp->RCBSliceBitRatio0, &p_Inp->RCBSliceBitRatio1,
                                              &p_Inp->RCBSliceBitRatio2, &p_Inp->RCBSliceBitRatio3,
                                              &p_Inp->RCBSliceBitRatio4};
    int pictures[RC_MAX_TEMPORAL_LEVELS] = {};
    int levels = 0;
    if (m == 0) {
      // Clears the ratios in the configuration itself, not in a copy.
      for (double* r : ratios) *r = 0;
    } else {
      switch (p_Inp->HierarchicalCoding) {
        case 0:
          levels = 1;
          pictures[0] = m;
          break;
        case 1:
          levels = 2;
          // An odd number leaves the extra picture to the second level: m = 3 gives 1 and 2.
          pictures[0] = m / 2;
          pictures[1] = m - m / 2;
          break;
        case 2:
          // The configuration check makes NumberBFrames + 1 a power of two
          // of at most RC_MAX_TEMPORAL_LEVELS levels.
          while ((1 << levels) < m + 1 && levels < RC_MAX_TEMPORAL_LEVELS) ++levels;
          // Each level holds twice as many pictures as the one before: m = 7 gives three levels
          // with 1, 2 and 4 pictures.
          for (int i = 0; i < levels; ++i) pictures[i] = 1 << i;
          break;
        default:
          print_error(
              "\n RCUpdateMode=3 and HierarchicalCoding == 3 are currently not supported\n");
          terminate_process(EXIT_UNSUPPORTED);
      }
    }
    gen->mode3_levels = levels;
    // The cost of one P picture and its B pictures, measured in P pictures. Two B pictures with
    // ratio 0.5 give 1 + 2 * 0.5 = 2.
    float sum = 1.0f;
    for (int i = 0; i < levels; ++i) {
      gen->mode3_b_counts[i] = pictures[i] * np;
      sum += (float)(pictures[i] * *ratios[i]);
    }
    if (period > 0) sum = (float)period * sum + (float)(p_Inp->RCISliceBitRatio - 1);
    gen->mode3_p_bits = rc_to_int(std::floor(
        (double)quad->bit_rate / quad->frame_rate * (std::max(period, 1) * (m + 1)) / sum + 0.5));
    gen->mode3_i_bits =
        period == 0 ? 0 : rc_to_int(gen->mode3_p_bits * p_Inp->RCISliceBitRatio + 0.5);
    for (int i = 0; i < levels; ++i)
      gen->mode3_b_bits[i] = rc_to_int(std::floor(gen->mode3_p_bits * *ratios[i] + 0.5));
    gen->mode3_i_count = period == 0 ? 0 : p_Inp->FramesToBeEncoded / period;
    gen->mode3_p_count = p_Inp->FramesToBeEncoded / (m + 1) - gen->mode3_i_count;
  }

  // Bounds and the budget of the GOP.
  quad->lower_bound = rc_to_int(quad->bit_rate / quad->frame_rate + (float)gen->remaining_bits);
  quad->upper_bound1 = rc_to_int(quad->bit_rate * 2.048f + (float)gen->remaining_bits);
  gen->remaining_bits +=
      (int64_t)std::floor((double)(np + nb + 1) * quad->bit_rate / quad->frame_rate + 0.5);
  quad->p_frames_left = np;
  quad->b_frames_left = nb;
  quad->gop_p_frames = np;
  quad->gop_overdue = 0;
  // 0 only for frame pictures with MbInterlace and one unit per frame. count_p_picture clears the
  // flag at a field picture, and each new GOP budget sets it again.
  gen->coarse_field_rc = p_Inp->PicInterlace == 0 && p_Inp->MbInterlace != 0 &&
                                 p_Inp->BasicUnit == p_Vid->FrameSizeInMbs
                             ? 0
                             : 1;
  // Counted before the test below, so the first GOP sees 1. quadratic_init_picture relies on the
  // same numbering.
  ++gen->gop_count;

  // The QP the GOP starts from.
  const int offset = quad->qp_bd_offset;
  if (gen->gop_count == 1) {
    const int q0 = p_Inp->InitialQP + offset;
    quad->gop_initial_qp = quad->gop_qp = quad->avg_frame_qp = q0;
    quad->current_qp = quad->field_qp = quad->frame_qp = q0;
    quad->last_qp = q0 - 1;
  } else {
    if (rc_interlaced(p_Inp)) {
      // The QP of whichever coding was kept joins the sum before the mean is taken, and becomes
      // the reference for the limit against the last P picture.
      const int b = gen->frame_kept == 1 ? quad->frame_qp : quad->field_qp;
      quad->gop_p_qp_sum += b;
      quad->last_p_frame_qp = b;
    }
    // The mean QP of the ending GOP's P pictures, a little lower for long
    // GOPs; a GOP without P pictures keeps the QP it started from.
    int q = quad->gop_qp;
    if (quad->gop_p_pictures > 0) {
      // Grows with the GOP length up to 2: 7 pictures give 0, 10 give 1, 30 give 2.
      const int t = std::min(2, (int)((np + nb + 1) / 15.0 + 0.5));
      q = (int)((double)quad->gop_p_qp_sum / quad->gop_p_pictures + 0.5) - t;
      // With a QP sum of 320 over 10 pictures and t = 2, q is 30. If the last P picture had 31, q
      // exceeds 29 and drops to 29. The next line then keeps it within 2 of the previous GOP's QP.
      if (q > quad->last_p_frame_qp - 2) --q;
      q = rc_clip(quad->gop_qp - 2, quad->gop_qp + 2, q);
    }
    quad->prev_last_qp = quad->last_qp;
    // This clip comes last, so the configured QP range wins over the limit of 2 between GOPs. It
    // is shifted by the offset because q is on the raised scale.
    q = rc_clip(p_Vid->rc_min_qp + offset, p_Vid->rc_max_qp + offset, q);
    quad->gop_initial_qp = quad->prev_qp = quad->avg_frame_qp = quad->gop_qp = q;
    quad->last_qp = q - 1;
  }
  // Cleared only after the mean above has used them. A zero gop_p_pictures also tells the picture
  // set-up that the GOP has no coded P picture yet.
  quad->gop_p_qp_sum = 0;
  quad->gop_p_pictures = 0;
  quad->gop_coded_b = 0;
}

// ---------------------------------------------------------------------------
// Picture set-up
// ---------------------------------------------------------------------------

void quadratic_init_picture(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl* quad,
                            GenericRateControl* gen, int whole_picture, int first_field,
                            int compute_target, float weight) {
  const bool frame_level = rc_frame_level(p_Vid);
  const bool p_picture = rc_p_picture(p_Vid, p_Inp);
  // With MbInterlace the unit may have been doubled for this picture, so the number of units must
  // follow basic_unit_size instead of the configured value.
  const int unit = p_Inp->MbInterlace ? p_Vid->basic_unit_size : p_Inp->BasicUnit;
  quad->basic_units_per_frame = unit > 0 ? p_Vid->FrameSizeInMbs / unit : 1;
  // compute_mb_rate_control_qp finds unit boundaries from this counter, so each picture and each
  // field starts it again.
  p_Vid->rc_mb_counter = 0;

  // A simulated channel-rate change: 1.5 times the rate once 58 P pictures
  // are coded.
  if (p_Inp->ChannelType == 1) {
    // The count can stay at 58 over several pictures, for instance B pictures; the flag keeps the
    // rate from rising again each time. The budget follows later through apply_rate_change.
    if (quad->coded_p_frames == 58 && !quad->channel_rate_raised) {
      quad->bit_rate *= 1.5f;
      quad->channel_rate_raised = 1;
    }
  }

  // The second field of a pair passes neither flag, so it keeps the target and counters of the
  // pair and reaches only the field split at the end.
  if (whole_picture || first_field) {
    if (compute_target) {
      if (p_picture) {
        apply_rate_change(quad, gen);
        if (!frame_level && quad->coded_p_frames > 0) {
          const bool fields = rc_interlaced(p_Inp) && gen->field_picture;
          // Saves the last picture's basic-unit values as the previous ones. Field pictures have a
          // separate pair of arrays, so frame and field values do not mix.
          memcpy(fields ? quad->FCBUPFMAD : quad->BUPFMAD, fields ? quad->FCBUCFMAD : quad->BUCFMAD,
                 (size_t)std::max(quad->basic_units_per_frame, 0) * sizeof(double));
        }
        // The buffer level the P pictures of the GOP aim at falls step by
        // step; one budgeted P picture leaves it where it is.
        if (frame_level || gen->gop_count <= 1) {
          if (quad->gop_p_pictures == 1) {
            // Starts at the second P picture of the GOP. With a fullness of 9000 and 10 P
            // pictures, the step is 9000 / 9 = 1000: the second picture aims at 8000 and the tenth
            // at 0.
            quad->target_buffer_level = (double)gen->buffer_fullness;
            const int steps = quad->gop_p_frames - 1;
            quad->buffer_level_step = steps != 0 ? (double)gen->buffer_fullness / steps : 0;
            quad->target_buffer_level -= quad->buffer_level_step;
          } else if (quad->gop_p_pictures > 1) {
            quad->target_buffer_level -= quad->buffer_level_step;
          }
        } else if (quad->gop_p_pictures == 0) {
          // Later GOPs at basic-unit level start the descent at their first P picture, so there
          // are as many steps as P pictures.
          quad->target_buffer_level = (double)gen->buffer_fullness;
          const int steps = quad->gop_p_frames;
          quad->buffer_level_step = steps != 0 ? (double)gen->buffer_fullness / steps : 0;
          quad->target_buffer_level -= quad->buffer_level_step;
        } else {
          quad->target_buffer_level -= quad->buffer_level_step;
        }
        quad->avg_p_weight =
            running_average(quad->coded_p_frames, quad->p_weight, quad->avg_p_weight);
        const int m = p_Inp->NumberBFrames;
        const double weights = m * quad->avg_b_weight + quad->avg_p_weight;
        // A P picture between B pictures may take more than the average, so its level rises by the
        // excess. With m = 2, a P weight of 300 and a B weight of 150, it is 3 * 300 / 600 - 1 =
        // half a picture's bits; equal weights add nothing.
        if (m > 0 && weights != 0)
          quad->target_buffer_level +=
              ((m + 1) * quad->avg_p_weight * quad->bit_rate) / (weights * quad->frame_rate) -
              quad->bit_rate / quad->frame_rate;
      } else if (p_Vid->slice_type == B_SLICE) {
        apply_rate_change(quad, gen);
        const int k = gen->coded_b_frames;
        // The P average is refreshed when a P picture starts, so after the very first P picture it
        // does not yet contain its complexity. The first update of the B average fills it in.
        if (k == 1 && quad->coded_p_frames == 1) quad->avg_p_weight = quad->p_weight;
        quad->avg_b_weight = running_average(k, quad->b_weight, quad->avg_b_weight);
      }

      // The target of the picture.
      const bool mode3 = p_Inp->RCUpdateMode == 3;
      // Other pictures, such as B pictures in modes 0 and 2, leave target_bits as the last
      // targeted picture set it.
      const bool targeted =
          p_picture || (p_Vid->frame_counter != 0 && (p_Inp->RCUpdateMode == 1 || mode3));
      if (targeted) {
        if (frame_level || mode3) {
          // Before the first P picture is coded there is no measured complexity to share by, and
          // target_bits keeps its value.
          if (quad->coded_p_frames > 0)
            quad->target_bits = mode3 ? mode3_target(p_Vid, p_Inp, gen) : common_target(quad, gen);
        } else if (gen->gop_count > 1 || quad->coded_p_frames > 0) {
          quad->target_bits = common_target(quad, gen);
        }
        // Weighted before the clip, so that a repeated pass with a larger weight still respects
        // the bounds.
        quad->target_bits = rc_to_int((float)quad->target_bits * weight);
        if (!mode3 || p_Vid->slice_type == P_SLICE)
          quad->target_bits = rc_clip(quad->lower_bound, quad->upper_bound2, quad->target_bits);
        // Remembered for the field pair, whose set-up may run without computing a target.
        if (first_field || (whole_picture && rc_interlaced(p_Inp)))
          quad->field_target_bits = quad->target_bits;
      }
    }

    // Not cleared for a second field, so these two counters cover the whole pair.
    gen->header_bits = gen->texture_bits = 0;
    if (!frame_level) {
      quad->bu_qp_sum = 0;
      gen->bu_header_bits = gen->bu_texture_bits = 0;
      gen->bu_mad_sum = 0;
      // A field holds half the macroblocks of the frame and therefore half the units.
      quad->NumberofBasicUnit =
          gen->field_picture ? quad->basic_units_per_frame >> 1 : quad->basic_units_per_frame;
    }
  }

  // The two fields of a P pair at basic-unit level share the pair's target.
  if (p_picture && !frame_level && gen->field_picture) {
    if (!first_field) {
      // The second field gets what the first left over: of a pair target of 10000, a first field
      // that took 7000 leaves 3000. The basic-unit counters restart here because the block above
      // was skipped.
      quad->target_bits = quad->field_target_bits - quad->first_field_bits;
      gen->bu_header_bits = gen->bu_texture_bits = 0;
      gen->bu_mad_sum = 0;
      quad->NumberofBasicUnit = quad->basic_units_per_frame / 2;
    } else {
      quad->first_field_bits = 0;
      // The first field is given the larger part, 6000 of a pair target of 10000.
      quad->target_bits = rc_to_int(quad->field_target_bits * 0.6);
    }
  }
}

// ---------------------------------------------------------------------------
// After the picture
// ---------------------------------------------------------------------------

void quadratic_update_picture(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl* quad,
                              GenericRateControl* gen, int bits) {
  const int mode = p_Inp->RCUpdateMode;
  const int type = p_Vid->slice_type;
  const bool p_flag = mode == 1 ? p_Vid->frame_counter != 0 : type == P_SLICE;

  // The picture's complexity.
  double complexity = 0;
  if (rc_frame_level(p_Vid)) {
    // Complexity is QP times bits, so it stays comparable between pictures coded at different QPs:
    // QP 30 with 1000 bits gives 30000.
    complexity = (double)quad->current_qp * bits;
  } else if (p_flag) {
    // At basic-unit level the QP varies inside the picture, so the mean over the units is used. A
    // coarse field picture gets no value, because count_p_picture will not count it.
    if (!(gen->coarse_field_rc && gen->field_picture))
      complexity = std::floor((double)quad->bu_qp_sum / quad->basic_units_per_frame * bits + 0.5);
  } else if (type == B_SLICE) {
    complexity = (double)quad->current_qp * bits;
  }

  // Read only in mode 3, where a field that was not counted must not use up a P picture of the
  // budget either.
  bool made = false;
  if (mode == 1) {
    if (p_Vid->frame_counter != 0) count_p_picture(quad, gen, complexity, &made);
  } else if (mode == 3) {
    if (type == I_SLICE && p_Vid->frame_counter != 0) {
      --gen->mode3_i_count;
    } else if (type == B_SLICE) {
      count_b_picture(quad, gen, complexity);
      // The level must be the one that mode3_target used for this picture, so that the right count
      // shrinks.
      --gen->mode3_b_counts[mode3_level(p_Vid, p_Inp, gen)];
    } else if (type == P_SLICE) {
      count_p_picture(quad, gen, complexity, &made);
      if (made) --gen->mode3_p_count;
    }
  } else if (type == B_SLICE) {
    count_b_picture(quad, gen, complexity);
  } else if (type == P_SLICE) {
    count_p_picture(quad, gen, complexity, &made);
  }
}

void quadratic_update_model(VideoParams* p_Vid, InputParams* p_Inp, int bits) {
  QuadraticRateControl* quad = p_Vid->p_rc_quad;
  GenericRateControl* gen = p_Vid->p_rc_gen;
  // The bits that one picture may use at the current rate, rounded to the nearest integer.
  const int per_frame = rc_to_int(std::floor(quad->bit_rate / quad->frame_rate + 0.5f));
  gen->remaining_bits -= bits;
  const int d = bits - per_frame;
  // The buffer fills by the excess over one picture's share: 50000 bits against 40000 raise it by
  // 10000, a cheaper picture lowers it.
  gen->buffer_fullness += d;
  // Both bounds move against the excess, so an expensive picture lowers the range of the next
  // target and a cheap one raises it.
  quad->upper_bound1 = rc_to_int((double)quad->upper_bound1 - d);
  quad->lower_bound = rc_to_int((double)quad->lower_bound - d);
  // The clip of the next target uses this value, a tenth below the full bound, so it must follow
  // the update of upper_bound1.
  quad->upper_bound2 = rc_to_int(0.9 * quad->upper_bound1);
  if (rc_p_picture(p_Vid, p_Inp)) {
    // compute_mb_rate_control_qp learns from a unit when the next macroblock asks for its QP. The
    // last unit has no successor, so its update happens here; at frame level this is the picture's
    // one update.
    updateRCModel(p_Vid, p_Inp, quad, gen);
    // Needs the MADs of all macroblocks, so this must run after the last record_mb_mad of the
    // picture.
    if (p_Inp->RCUpdateMode == 3) quad->last_frame_mad = frame_mad(p_Vid);
  }
}
