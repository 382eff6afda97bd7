// Rate control: the generic records, the sequence, GOP and picture entry
// points, and the macroblock hooks.
#include "rc_generic.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "global.h"
#include "memalloc.h"
#include "rc_quadratic.h"

namespace {

// True for the modes that have rate-control records. alloc_rate_control creates nothing in mode 4,
// so the entry points ask this before they touch a record.
bool active(const InputParams* p_Inp) { return p_Inp->RCUpdateMode <= 3; }

// Allocation and release both ask this, so the three settings must stay the same between the two
// calls; otherwise the spare copies would not be released.
bool with_copies(const InputParams* p_Inp) {
  return p_Inp->RDPictureDecision || p_Inp->MbInterlace == 2 || p_Inp->PicInterlace == 2;
}

// MADofMB gets at least one entry, even for a frame size of 0. frame_kept starts at 1, so that the
// GOP set-up reads the frame QP and not the field QP until something else is recorded.
void rc_alloc_generic(VideoParams* p_Vid, GenericRateControl** p_gen) {
  GenericRateControl* gen = (GenericRateControl*)alloc_zeroed(1, sizeof(GenericRateControl),
                                                              "rc_alloc_generic: rc_alloc_generic");
  gen->MADofMB = (int32_t*)alloc_zeroed((size_t)std::max(p_Vid->FrameSizeInMbs, 1), sizeof(int32_t),
                                        "rc_alloc_generic: (*p_quad)->MADofMB");
  gen->frame_kept = 1;
  *p_gen = gen;
}

// Accepts a record that was never allocated. The MAD array goes first, because its address is lost
// with the record.
void rc_free_generic(GenericRateControl** p_gen) {
  if (!*p_gen) return;
  free((*p_gen)->MADofMB);
  free(*p_gen);
  *p_gen = nullptr;
}

// The picture QP from the rate control (the record's QP less the offset);
// the coding-order frame takes it too unless `picture_only`.
void set_picture_qp(VideoParams* p_Vid, InputParams* p_Inp, int first_field, bool picture_only) {
  QuadraticRateControl* quad = p_Vid->p_rc_quad;
  // The QP functions work on a scale raised by qp_bd_offset, so that it starts at 0. With an
  // offset of 12, a result of 38 becomes picture QP 26.
  const int q = p_Vid->rc_compute_qp(p_Vid, p_Inp, quad, p_Vid->p_rc_gen, first_field);
  p_Vid->qp = q - quad->qp_bd_offset;
  if (!picture_only && p_Vid->coding_order_frame) p_Vid->coding_order_frame->qp = p_Vid->qp;
}

// Each layer is copied only when both its records exist, so a save or restore without spare copies
// does nothing.
void copy_both(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl* quad_dst,
               GenericRateControl* gen_dst, const QuadraticRateControl* quad_src,
               const GenericRateControl* gen_src) {
  if (quad_dst && quad_src) copy_rc_quadratic_state(p_Vid, p_Inp, quad_dst, quad_src);
  if (gen_dst && gen_src) copy_rc_generic_state(p_Vid, gen_dst, gen_src);
}

}  // namespace

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

void alloc_rate_control(VideoParams* p_Vid, InputParams* p_Inp) {
  if (!active(p_Inp)) return;
  // The records must exist before init_rc_sequence, which writes start values through both
  // pointers.
  rc_alloc_generic(p_Vid, &p_Vid->p_rc_gen);
  rc_alloc_quadratic(p_Vid, p_Inp, &p_Vid->p_rc_quad);
  if (with_copies(p_Inp)) {
    rc_alloc_generic(p_Vid, &p_Vid->p_rc_gen_copy1);
    rc_alloc_generic(p_Vid, &p_Vid->p_rc_gen_copy2);
    rc_alloc_quadratic(p_Vid, p_Inp, &p_Vid->p_rc_quad_copy1);
    rc_alloc_quadratic(p_Vid, p_Inp, &p_Vid->p_rc_quad_copy2);
  }
}

void free_rate_control(VideoParams* p_Vid, InputParams* p_Inp) {
  if (!active(p_Inp)) return;
  rc_free_generic(&p_Vid->p_rc_gen);
  rc_free_quadratic(&p_Vid->p_rc_quad);
  if (with_copies(p_Inp)) {
    rc_free_generic(&p_Vid->p_rc_gen_copy1);
    rc_free_generic(&p_Vid->p_rc_gen_copy2);
    rc_free_quadratic(&p_Vid->p_rc_quad_copy1);
    rc_free_quadratic(&p_Vid->p_rc_quad_copy2);
  }
}

void copy_rc_generic_state(VideoParams* p_Vid, GenericRateControl* dst,
                           const GenericRateControl* src) {
  // The plain assignment also overwrites the array pointer. Without putting the old one back, both
  // records would share one array, the destination's own would leak, and the release would free
  // the shared one twice.
  int32_t* mads = dst->MADofMB;
  *dst = *src;
  dst->MADofMB = mads;
  memcpy(mads, src->MADofMB, (size_t)std::max(p_Vid->FrameSizeInMbs, 0) * sizeof(int32_t));
}

// ---------------------------------------------------------------------------
// Sequence, GOP and picture
// ---------------------------------------------------------------------------

void init_rc_sequence(VideoParams* p_Vid, InputParams* p_Inp) {
  if (active(p_Inp)) init_rate_control_functions(p_Vid, p_Inp);
}

void init_rc_gop(VideoParams* p_Vid, InputParams* p_Inp) {
  const int mode = p_Inp->RCUpdateMode;
  const int m = std::max(p_Inp->NumberBFrames, 0);
  const int n = p_Inp->FramesToBeEncoded;
  const int k = p_Vid->frame_counter;
  const int d = p_Inp->idr_period;
  int np, nb;
  if ((mode == 0 || mode == 2) && d != 0) {
    // One GOP per IDR period; the last, shorter period takes what is left.
    if (!p_Vid->coding_order_frame || !p_Vid->coding_order_frame->idr_flag) return;
    // When the frame lies in the last period, what remains is n - k. With n = 100, d = 30 and k =
    // 90 both quotients are 3, so g is 10; with two B pictures between P pictures, np is 9 / 3 = 3
    // and nb is 10 - 3 - 1 = 6.
    const int g = n / d <= k / d ? n - k : d;
    np = k == 0 ? (g - 2) / (m + 1) + 1 : (g - 1) / (m + 1);
    nb = g - np - 1;
  } else if (mode >= 0 && mode <= 3) {
    // One budget for the whole sequence.
    if (k != 0) return;
    // Rounds up, so an incomplete last group still gets its P picture: 10 frames with m = 2 give
    // np = 4 and nb = 8.
    np = (n + m) / (m + 1);
    nb = m * np;
  } else {
    return;
  }
  rc_init_gop_budget(p_Vid, p_Inp, np, nb);
}

void start_picture_rate_control(VideoParams* p_Vid, InputParams* p_Inp) {
  if (!active(p_Inp)) return;
  p_Vid->basic_unit_size = p_Inp->BasicUnit;
  // The doubling must come before the set-up below, which derives the number of basic units from
  // basic_unit_size when MbInterlace is set.
  if (p_Inp->MbInterlace && p_Inp->BasicUnit < p_Vid->FrameSizeInMbs && rc_p_picture(p_Vid, p_Inp))
    p_Vid->basic_unit_size *= 2;
  // Later passes start again from here.
  if (p_Inp->RDPictureDecision)
    copy_both(p_Vid, p_Inp, p_Vid->p_rc_quad_copy1, p_Vid->p_rc_gen_copy1, p_Vid->p_rc_quad,
              p_Vid->p_rc_gen);
  // A whole picture with a fresh target and weight 1. This changes targets and counters, which is
  // why copy 1 is taken before it.
  p_Vid->rc_init_picture(p_Vid, p_Inp, p_Vid->p_rc_quad, p_Vid->p_rc_gen, 1, 0, 1, 1.0f);
  if (p_Vid->active_sps && p_Vid->active_sps->frame_mbs_only_flag)
    p_Vid->p_rc_gen->in_first_field = 0;
  set_picture_qp(p_Vid, p_Inp, 0, false);
}

void start_rate_control_first_field(VideoParams* p_Vid, InputParams* p_Inp) {
  if (!active(p_Inp)) return;
  p_Vid->basic_unit_size = p_Inp->BasicUnit;
  p_Vid->p_rc_gen->in_first_field = 1;
  // With PicInterlace 2 no new target is computed: the field pair uses field_target_bits, left by
  // the set-up of the frame picture.
  p_Vid->rc_init_picture(p_Vid, p_Inp, p_Vid->p_rc_quad, p_Vid->p_rc_gen, 0, 1,
                         p_Inp->PicInterlace == 1 ? 1 : 0, 1.0f);
  set_picture_qp(p_Vid, p_Inp, 1, false);
}

void start_rate_control_second_field(VideoParams* p_Vid, InputParams* p_Inp, int first_field_bits) {
  if (!active(p_Inp)) return;
  // Must be stored before the set-up, which subtracts it from the pair's target to get what the
  // second field may spend.
  p_Vid->p_rc_quad->first_field_bits = first_field_bits;
  p_Vid->p_rc_gen->in_first_field = 0;
  p_Vid->rc_init_picture(p_Vid, p_Inp, p_Vid->p_rc_quad, p_Vid->p_rc_gen, 0, 0, 0, 1.0f);
  // The coding-order frame keeps the QP that the first field gave it.
  set_picture_qp(p_Vid, p_Inp, 0, true);
}

void reinit_picture_rate_control(VideoParams* p_Vid, InputParams* p_Inp, float weight) {
  if (!active(p_Inp)) return;
  // Undoes whatever the previous pass changed in both records. Copy 1 itself is only read, so this
  // can be repeated for further passes.
  copy_both(p_Vid, p_Inp, p_Vid->p_rc_quad, p_Vid->p_rc_gen, p_Vid->p_rc_quad_copy1,
            p_Vid->p_rc_gen_copy1);
  p_Vid->rc_init_picture(p_Vid, p_Inp, p_Vid->p_rc_quad, p_Vid->p_rc_gen, 1, 0, 1, weight);
  set_picture_qp(p_Vid, p_Inp, 0, false);
}

void save_rate_control_state(VideoParams* p_Vid, InputParams* p_Inp) {
  if (!active(p_Inp)) return;
  copy_both(p_Vid, p_Inp, p_Vid->p_rc_quad_copy2, p_Vid->p_rc_gen_copy2, p_Vid->p_rc_quad,
            p_Vid->p_rc_gen);
}

void restore_rate_control_state(VideoParams* p_Vid, InputParams* p_Inp) {
  if (!active(p_Inp)) return;
  copy_both(p_Vid, p_Inp, p_Vid->p_rc_quad, p_Vid->p_rc_gen, p_Vid->p_rc_quad_copy2,
            p_Vid->p_rc_gen_copy2);
}

// ---------------------------------------------------------------------------
// Macroblocks
// ---------------------------------------------------------------------------

int compute_mb_rate_control_qp(Macroblock* mb, int prev_mb_addr) {
  VideoParams* p_Vid = mb->p_Vid;
  InputParams* p_Inp = mb->p_Inp;
  // The early returns below hand back this value without the final clip and leave rc_mb_qp
  // untouched.
  int r = p_Vid->qp;
  // An MBAFF field macroblock outside a field pair keeps its predecessor's QP.
  if (prev_mb_addr >= 0 && mb->prev_mb && p_Inp->MbInterlace == 2 && !p_Vid->mb_pair_field &&
      mb->is_field_mb)
    r = mb->prev_mb->qp;

  // Only P pictures after the first are controlled per basic unit.
  const bool p_picture =
      p_Vid->slice_type == P_SLICE || (p_Inp->RCUpdateMode == 1 && p_Vid->frame_counter != 0);
  if (p_Inp->BasicUnit == p_Vid->FrameSizeInMbs || p_Vid->frame_counter == 0 || !p_picture ||
      p_Vid->mb_pair_written)
    return r;
  if (p_Inp->MbInterlace && p_Vid->mb_pair_field) return r;

  // A basic unit has just been completed: the models learn from it and the
  // next one gets its QP.
  if (active(p_Inp) && p_Vid->rc_mb_counter > 0 && p_Vid->basic_unit_size > 0 &&
      p_Vid->rc_mb_counter % p_Vid->basic_unit_size == 0) {
    QuadraticRateControl* quad = p_Vid->p_rc_quad;
    GenericRateControl* gen = p_Vid->p_rc_gen;
    // The model must learn from the finished unit before rc_compute_qp is asked for the next one.
    // The counter test above skips 0, where no unit is complete yet.
    updateRCModel(p_Vid, p_Inp, quad, gen);
    const bool frame_mbs_only = p_Vid->active_sps && p_Vid->active_sps->frame_mbs_only_flag;
    // In the remaining case, coarse field control, the model still learns but rc_mb_qp keeps its
    // value.
    if (frame_mbs_only || p_Inp->MbInterlace || (p_Inp->PicInterlace && !gen->coarse_field_rc))
      p_Vid->rc_mb_qp =
          p_Vid->rc_compute_qp(p_Vid, p_Inp, quad, gen, gen->in_first_field) - quad->qp_bd_offset;
  }
  // The first macroblock starts from the picture QP. Later ones reuse rc_mb_qp until a unit
  // boundary changes it, so it carries over from call to call.
  if (mb->mb_addr == 0) p_Vid->rc_mb_qp = r;
  return std::clamp(p_Vid->rc_mb_qp, -p_Vid->QpBdOffsetY, 51);
}

void accumulate_mb_rate_bits(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  // Stored before the mode test, so both per-macroblock sums are available with rate control off
  // too.
  p_Vid->mb_header_bits = mb->bits_header + mb->bits_motion + mb->bits_cbp + mb->bits_delta_qp;
  p_Vid->mb_texture_bits = mb->bits_luma_coeff + mb->bits_chroma_coeff;
  GenericRateControl* gen = p_Vid->p_rc_gen;
  if (!active(mb->p_Inp) || !gen) return;
  gen->texture_bits += p_Vid->mb_texture_bits;
  gen->header_bits += p_Vid->mb_header_bits;
  // The basic-unit counters run only when a unit is smaller than the frame; otherwise the picture
  // counters hold the same information.
  if (p_Vid->basic_unit_size < p_Vid->FrameSizeInMbs) {
    gen->bu_header_bits += p_Vid->mb_header_bits;
    gen->bu_texture_bits += p_Vid->mb_texture_bits;
  }
}

void add_rate_control_bits(VideoParams* p_Vid, InputParams* p_Inp, int bits) {
  if (!active(p_Inp)) return;
  GenericRateControl* gen = p_Vid->p_rc_gen;
  // The set-up of a frame or first field zeroes this counter, so bits must be added after it to
  // count.
  gen->header_bits += bits;
  if (p_Vid->basic_unit_size < p_Vid->FrameSizeInMbs) gen->bu_header_bits += bits;
}

void compute_mb_difference(int32_t diff[16][16], imgpel** source, int source_x,
                           imgpel** prediction) {
  for (int j = 0; j < 16; ++j) {
    // The source is addressed inside the whole picture, the prediction from its own column 0. The
    // result is signed: source 100 against prediction 130 gives -30.
    const imgpel* s = source[j] + source_x;
    const imgpel* p = prediction[j];
    for (int i = 0; i < 16; ++i) diff[j][i] = (int32_t)s[i] - (int32_t)p[i];
  }
}

int compute_mb_mad(const int32_t diff[16][16]) {
  int sum = 0;
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) sum += std::abs(diff[j][i]);
  // This is the sum, not the mean: a difference of 2 everywhere returns 512. frame_mad does the
  // division by 256.
  return sum;
}

void record_mb_mad(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  GenericRateControl* gen = p_Vid->p_rc_gen;
  if (!gen) return;
  const int d = compute_mb_mad(mb->cur_slice->mb_diff);
  // mb_diff must already hold the final prediction's difference. A second call for the same
  // macroblock replaces this entry but adds to bu_mad_sum again, so call it once per macroblock.
  gen->MADofMB[mb->mb_addr] = d;
  if (mb->p_Inp->BasicUnit < p_Vid->FrameSizeInMbs) gen->bu_mad_sum += d;
}

// Needs the generic record, a non-zero frame size and an entry recorded for each macroblock. If
// every entry is 512 the result is 2.0. The sum is 64 bits wide so that large frames cannot
// overflow it.
double frame_mad(const VideoParams* p_Vid) {
  const GenericRateControl* gen = p_Vid->p_rc_gen;
  int64_t sum = 0;
  for (int i = 0; i < p_Vid->FrameSizeInMbs; ++i) sum += gen->MADofMB[i];
  return (double)sum / (p_Vid->FrameSizeInMbs * 256.0);
}
