// Lagrange multipliers of the slice: the set-ups with and without RD
// optimisation, the chroma motion-estimation update, and the helpers the
// per-slice-type set-ups of the mode decision use.
#include <algorithm>
#include <cmath>

#include "mode_decision.h"
#include "pred_struct.h"
#include "profiles.h"
#include "slice_loop.h"

namespace {

constexpr int NUM_LAMBDA_SLICE_TYPES = 6;  // P, B, I, SP, SI, reference B
// Rows 0 to 4 are reached with the slice type's own number, so the weight and fixed tables below
// must list their values in the order of the slice type constants. Row 5 is reached by B slices
// with a nonzero nal_reference_idc.
constexpr int LAMBDA_REF_B = 5;

// Mode-decision lambdas without RD optimisation, by x = QP - 12 (8 bits).
constexpr int kLambdaTable[40] = {1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,
                                  5,  6,  6,  7,  8,  9,  10, 11, 13, 14, 16, 18, 20, 23,
                                  25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};

// The distortion key of each search level: 0 SAD, 1 SSE, 2 Hadamard SAD.
void level_metrics(const InputParams* p_Inp, int metrics[3]) {
  // The index is shared with motion_lambda and motion_lambda_q5: 0 full, 1 half, 2 quarter sample.
  metrics[0] = p_Inp->MEDistortionFPel;
  metrics[1] = p_Inp->MEDistortionHPel;
  metrics[2] = p_Inp->MEDistortionQPel;
}

int32_t to_q5(double lambda) { return (int32_t)(lambda * 32 + 0.5); }

}  // namespace

// Fills the rows of all six slice types at once, where the RD set-ups fill just the row of the
// current slice. The mode lambda is kept on the SAD scale here, that is, as the square root of an
// SSE multiplier.
void set_lambdas_without_rdo(Slice* currSlice) {
  VideoParams* p_Vid = currSlice->p_Vid;
  const InputParams* p_Inp = currSlice->p_Inp;
  const double weights[NUM_LAMBDA_SLICE_TYPES] = {
      p_Inp->LambdaWeightPSlice,  p_Inp->LambdaWeightBSlice,  p_Inp->LambdaWeightISlice,
      p_Inp->LambdaWeightSPSlice, p_Inp->LambdaWeightSISlice, p_Inp->LambdaWeightRefBSlice};
  const double fixed[NUM_LAMBDA_SLICE_TYPES] = {
      p_Inp->FixedLambdaPSlice,  p_Inp->FixedLambdaBSlice,  p_Inp->FixedLambdaISlice,
      p_Inp->FixedLambdaSPSlice, p_Inp->FixedLambdaSISlice, p_Inp->FixedLambdaRefBSlice};
  int metrics[3];
  level_metrics(p_Inp, metrics);
  const int bit_depth_offset = 6 * (currSlice->bitdepth_luma - 8);
  const int min_qp = -p_Vid->QpBdOffsetY;

  for (int j = 0; j < NUM_LAMBDA_SLICE_TYPES; ++j) {
    // The row is indexed with the QP itself, down to -QpBdOffsetY, so its pointer must have room
    // for negative indices.
    LambdaEntry* row = p_Vid->lambdas[j];
    for (int q = min_qp; q <= 51; ++q) {
      const int x = q + bit_depth_offset - 12;
      double md;
      switch (p_Inp->UseExplicitLambdaParams) {
        case 1:
          // With weight 0.68 and QP 28 at 8 bits, x is 16, the power is about 40.3, and the root
          // of 27.4 gives a lambda near 5.24.
          md = std::sqrt(weights[j] * std::pow(2.0, x / 3.0));
          break;
        case 2:
          md = std::sqrt(fixed[j]);
          break;
        default:
          // Above the table (bit depths over 8) its last entry holds.
          md = kLambdaTable[std::clamp(x, 0, 39)];
          break;
      }
      LambdaEntry& e = row[q];
      e.mode_decision_lambda = md;
      for (int k = 0; k < 3; ++k) {
        // An SSE level needs the squared multiplier, while the SAD and Hadamard levels take the
        // linear one: a mode lambda of 4 gives 16 or 4.
        e.motion_lambda[k] = metrics[k] == 1 ? md * md : md;
        e.motion_lambda_q5[k] = to_q5(e.motion_lambda[k]);
      }
    }
    // The adaptive factors read the quarter-sample lambda of a lower QP.
    if (p_Inp->CtxAdptLagrangeMult == 1) {
      // This needs a second pass, because for negative QPs the entry read is that of QP 0, which
      // the first loop reaches later. Without rate control QP 32 reads entry 28, whereas QP 31
      // reads entry 25.
      for (int q = min_qp; q <= 51; ++q) {
        const int shifted = (q >= 32 && !p_Inp->RateControlEnable) ? q - 4 : q - 6;
        const int qq = std::max(shifted, 0);
        row[q].adaptive_lambda_weight = std::log2(row[qq].motion_lambda[2] + 1);
      }
    }
  }
  // Comes last so that the adaptive weights above are taken from motion lambdas without the chroma
  // factor.
  update_chroma_me_lambdas(currSlice);
}

// The explicit modes take precedence over the slice type. Whichever set-up runs, it rewrites the
// current row from scratch, which the chroma update at the end relies on, since that multiplies in
// place.
void set_lambdas_for_rdo(Slice* currSlice) {
  switch (currSlice->p_Inp->UseExplicitLambdaParams) {
    case 1:
      set_lambdas_weighted(currSlice);
      break;
    case 2:
      set_lambdas_fixed(currSlice);
      break;
    default:
      switch (currSlice->slice_type) {
        case B_SLICE:
          set_lambdas_b_slice(currSlice);
          break;
        case I_SLICE:
          set_lambdas_i_slice(currSlice);
          break;
        case SP_SLICE:
        case SI_SLICE:
          set_lambdas_sp_si_slice(currSlice);
          break;
        default:
          set_lambdas_p_slice(currSlice);
          break;
      }
      break;
  }
  update_chroma_me_lambdas(currSlice);
}

void update_chroma_me_lambdas(Slice* currSlice) {
  VideoParams* p_Vid = currSlice->p_Vid;
  const InputParams* p_Inp = currSlice->p_Inp;
  if (!p_Inp->UpdateLambdaChromaME || !p_Inp->ChromaMEEnable) return;
  const int j = decision_lambda_row(currSlice);
  // The row number comes straight from the slice type, so it is checked before it is used as an
  // index.
  if (j < 0 || j >= NUM_LAMBDA_SLICE_TYPES) return;
  int metrics[3];
  level_metrics(p_Inp, metrics);
  for (int q = -p_Vid->QpBdOffsetY; q <= 51; ++q) {
    LambdaEntry& e = p_Vid->lambdas[j][q];
    for (int k = 0; k < 3; ++k) {
      // Levels measured with SSE or Hadamard SAD keep their lambdas; the factor follows the number
      // of samples that chroma adds to a plain SAD.
      if (metrics[k] != 0) continue;
      switch (p_Vid->colour_format) {
        case YUV420:
          // 4:2:0 adds half as many samples again. The added 1 rounds halves up in integer
          // arithmetic: 27 becomes 82 >> 1 = 41. The values are scaled in place, so a second call
          // without a new set-up would apply the factor twice.
          e.motion_lambda_q5[k] = (3 * e.motion_lambda_q5[k] + 1) >> 1;
          e.motion_lambda[k] *= 1.5;
          break;
        case YUV422:
          e.motion_lambda_q5[k] *= 2;
          e.motion_lambda[k] *= 2.0;
          break;
        case YUV444:
          e.motion_lambda_q5[k] *= 3;
          e.motion_lambda[k] *= 3.0;
          break;
        default:
          break;
      }
    }
  }
}

// Unlike the set-up without RD optimisation, this takes the mode lambda as the SSE multiplier and
// the root for the other metrics. A mode lambda of 100 with factor 0.95 gives 95 for SSE and about
// 9.75 for SAD, stored as 312 in fixed point.
void rescale_lambda_entry(VideoParams* p_Vid, int type_index, int qp, double factor) {
  int metrics[3];
  level_metrics(p_Vid->p_Inp, metrics);
  LambdaEntry& e = p_Vid->lambdas[type_index][qp];
  // The factor accumulates in the entry, so a fresh mode lambda has to be stored before a set-up
  // calls this.
  e.mode_decision_lambda *= factor;
  for (int k = 0; k < 3; ++k) {
    e.motion_lambda[k] =
        metrics[k] == 1 ? e.mode_decision_lambda : std::sqrt(e.mode_decision_lambda);
    e.motion_lambda_q5[k] = to_q5(e.motion_lambda[k]);
  }
}

void compute_max_lambda(VideoParams* p_Vid, double* max_lambda) {
  static const int kChromaTerm[4] = {2048, 3072, 4096, 6144};  // 4:0:0, 4:2:0, 4:2:2, 4:4:4
  const int format = std::clamp(p_Vid->colour_format, 0, 3);
  // The limit keeps lambda * 32 * n within a signed 32-bit integer. For a high profile with 4:2:0,
  // n is 128 + 3072 = 3200 and the limit is 20971.
  const int n = (p_Vid->p_Inp->ProfileIDC >= HIGH_PROFILE ? 128 : 80) + kChromaTerm[format];
  *max_lambda = std::floor((2147483647.0 / n) * 0.03125);
}

int decision_lambda_row(int slice_type, int nal_reference_idc) {
  return slice_type == B_SLICE && nal_reference_idc ? LAMBDA_REF_B : slice_type;
}

int decision_lambda_row(const Slice* currSlice) {
  return decision_lambda_row(currSlice->slice_type, currSlice->nal_reference_idc);
}

// --- Set-ups with RD optimisation ---
namespace {

// Quantities every set-up shares.
struct LambdaSetup {
  VideoParams* p_Vid;
  const InputParams* p_Inp;
  int row;
  int qp_offset;
  double scale;  // skipped frames lower the lambda, at most by half
  double f;      // 1 with Hadamard at half and quarter sample
  bool capped;
  double cap;

  // A display_jump of 3 gives a scale of 0.85, and from 10 upwards it stays at 0.5. The cap is
  // computed only when IPCM is enabled; otherwise it stays 0 and store ignores it.
  explicit LambdaSetup(Slice* s)
      : p_Vid(s->p_Vid),
        p_Inp(s->p_Inp),
        row(decision_lambda_row(s)),
        qp_offset(s->p_Vid->QpBdOffsetY),
        scale(1.0 - std::min(0.5, std::max(0.0, 0.05 * s->p_Inp->display_jump))),
        f(s->p_Inp->MEDistortionHPel == 2 && s->p_Inp->MEDistortionQPel == 2 ? 1.0 : 0.95),
        capped(s->p_Inp->EnableIPCM > 0),
        cap(0) {
    if (capped) compute_max_lambda(p_Vid, &cap);
  }
  // QpBdOffsetY cancels the negative start of the QP range, so the lowest QP gives -12 at any bit
  // depth, and base doubles with each 3 QP steps.
  int t(int qp) const { return qp_offset + qp - 12; }
  double base(int qp) const { return std::pow(2.0, t(qp) / 3.0); }
  double k() const { return p_Inp->NumberBFrames > 0 ? 0.68 : 0.85; }
  LambdaEntry& at(int qp) const { return p_Vid->lambdas[row][qp]; }

  // Stores the mode lambda (capped), derives the motion lambdas and, with
  // the context-adaptive multiplier, the weight of this QP.
  void store(int qp, double lambda, double factor, bool adaptive) const {
    // The cap has to come before the rescaling, because the motion lambdas are derived from the
    // mode lambda stored here.
    if (capped && lambda > cap) lambda = cap;
    at(qp).mode_decision_lambda = lambda;
    rescale_lambda_entry(p_Vid, row, qp, factor);
    if (adaptive && p_Inp->CtxAdptLagrangeMult == 1) {
      // The callers go through the QPs in ascending order, so from QP 0 upwards the entry read
      // here has already been stored, at the latest by this call.
      int i = (qp >= 32 && !p_Inp->RateControlEnable) ? qp - 4 : qp - 6;
      if (i < 0) i = 0;
      at(qp).adaptive_lambda_weight = std::log2(at(i).motion_lambda[2] + 1);
    }
  }
};

}  // namespace

void set_lambdas_p_slice(Slice* currSlice) {
  const LambdaSetup c(currSlice);
  for (int qp = -c.qp_offset; qp <= 51; ++qp)
    c.store(qp, c.f * c.k() * c.base(qp) * c.scale, 1.0, true);
}

void set_lambdas_b_slice(Slice* currSlice) {
  const LambdaSetup c(currSlice);
  const CodingOrderFrame* frame = c.p_Vid->coding_order_frame;
  const int layer = frame ? frame->hierarchy_layer : 0;
  // Without a pattern the count equals the layer, so the hierarchical reduction below becomes a
  // factor of 1.
  const int layers = frame && frame->pattern ? frame->pattern->layer_count : layer;
  for (int qp = -c.qp_offset; qp <= 51; ++qp) {
    double lambda;
    if (c.p_Inp->NumberBFrames > 0) {
      // Outside layer 0 the multiplier grows with QP between 2 and 4: at 8 bits it is 2 up to QP
      // 24, about 2.67 at QP 28, and 4 from QP 36.
      const double h = layer != 0 ? std::min(4.0, std::max(2.0, c.t(qp) / 6.0)) : 1.0;
      lambda = 0.68 * c.base(qp) * h;
    } else {
      lambda = 0.85 * c.base(qp);
    }
    lambda *= c.f;
    // Referenced pictures get a smaller lambda, hence more bits. With 3 layers, HierarchicalCoding
    // 2 gives 0.6 for layer 1 and 0.8 for layer 2.
    if (layer != 0 && currSlice->nal_reference_idc) {
      if (c.p_Inp->HierarchicalCoding == 2)
        lambda *= 1.0 - std::min(0.4, 0.2 * (layers - layer));
      else
        lambda *= 0.8;
    }
    c.store(qp, lambda, 1.0, true);
  }
}

void set_lambdas_i_slice(Slice* currSlice) {
  const LambdaSetup c(currSlice);
  for (int qp = -c.qp_offset; qp <= 51; ++qp) {
    // The lower constant goes into just the entry of the picture's current QP, so p_Vid->qp must
    // be set before this runs.
    const double k = c.p_Inp->UseRDOQuant && qp == c.p_Vid->qp ? 0.57 : c.k();
    c.store(qp, c.f * k * c.base(qp) * c.scale, 1.0, true);
  }
}

void set_lambdas_sp_si_slice(Slice* currSlice) {
  const LambdaSetup c(currSlice);
  for (int qp = -c.qp_offset; qp <= 51; ++qp) {
    // At 8 bits QP 28 is raised from 1.33 to 1.4, QP 36 gives 2, and QP 51 is cut from 3.25 to 3.
    const double sp = std::min(3.0, std::max(1.4, c.t(qp) / 12.0));
    c.store(qp, c.f * c.k() * c.base(qp) * sp * c.scale, 1.0, true);
  }
}

void set_lambdas_weighted(Slice* currSlice) {
  const LambdaSetup c(currSlice);
  const InputParams* p_Inp = c.p_Inp;
  const double weights[NUM_LAMBDA_SLICE_TYPES] = {
      p_Inp->LambdaWeightPSlice,  p_Inp->LambdaWeightBSlice,  p_Inp->LambdaWeightISlice,
      p_Inp->LambdaWeightSPSlice, p_Inp->LambdaWeightSISlice, p_Inp->LambdaWeightRefBSlice};
  if (c.row < 0 || c.row >= NUM_LAMBDA_SLICE_TYPES) return;
  // Here the Hadamard factor is passed to the rescaling instead of being part of lambda, so the
  // cap applies before it. The adaptive weights are left untouched.
  for (int qp = -c.qp_offset; qp <= 51; ++qp) c.store(qp, c.base(qp) * weights[c.row], c.f, false);
  // The motion lambdas keep the unscaled values.
  if (c.row != B_SLICE && c.row != LAMBDA_REF_B)
    for (int qp = -c.qp_offset; qp <= 51; ++qp) c.at(qp).mode_decision_lambda *= c.scale;
}

void set_lambdas_fixed(Slice* currSlice) {
  const LambdaSetup c(currSlice);
  const InputParams* p_Inp = c.p_Inp;
  const double fixed[NUM_LAMBDA_SLICE_TYPES] = {
      p_Inp->FixedLambdaPSlice,  p_Inp->FixedLambdaBSlice,  p_Inp->FixedLambdaISlice,
      p_Inp->FixedLambdaSPSlice, p_Inp->FixedLambdaSISlice, p_Inp->FixedLambdaRefBSlice};
  if (c.row < 0 || c.row >= NUM_LAMBDA_SLICE_TYPES) return;
  // The same lambda is stored for each QP; the cap and the factor still apply.
  for (int qp = -c.qp_offset; qp <= 51; ++qp) c.store(qp, fixed[c.row], c.f, false);
}
