// Lagrange multipliers of the slice: the set-ups with and without RD
// optimisation, the chroma motion-estimation update, and the helpers the
// per-slice-type set-ups of the mode decision use.
#include <algorithm>
#include <cmath>

#include "profiles.h"
#include "slice_loop.h"

namespace {

constexpr int NUM_LAMBDA_SLICE_TYPES = 6;  // P, B, I, SP, SI, reference B
constexpr int LAMBDA_REF_B = 5;

// Mode-decision lambdas without RD optimisation, by x = QP - 12 (8 bits).
constexpr int kLambdaTable[40] = {1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,
                                  5,  6,  6,  7,  8,  9,  10, 11, 13, 14, 16, 18, 20, 23,
                                  25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};

// The distortion key of each search level: 0 SAD, 1 SSE, 2 Hadamard SAD.
void level_metrics(const InputParams* p_Inp, int metrics[3]) {
  metrics[0] = p_Inp->MEDistortionFPel;
  metrics[1] = p_Inp->MEDistortionHPel;
  metrics[2] = p_Inp->MEDistortionQPel;
}

int32_t to_q5(double lambda) { return (int32_t)(lambda * 32 + 0.5); }

}  // namespace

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
    LambdaEntry* row = p_Vid->lambdas[j];
    for (int q = min_qp; q <= 51; ++q) {
      const int x = q + bit_depth_offset - 12;
      double md;
      switch (p_Inp->UseExplicitLambdaParams) {
        case 1:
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
        e.motion_lambda[k] = metrics[k] == 1 ? md * md : md;
        e.motion_lambda_q5[k] = to_q5(e.motion_lambda[k]);
      }
    }
    // The adaptive factors read the quarter-sample lambda of a lower QP.
    if (p_Inp->CtxAdptLagrangeMult == 1) {
      for (int q = min_qp; q <= 51; ++q) {
        const int shifted = (q >= 32 && !p_Inp->RateControlEnable) ? q - 4 : q - 6;
        const int qq = std::max(shifted, 0);
        row[q].adaptive_lambda_weight = std::log2(row[qq].motion_lambda[2] + 1);
      }
    }
  }
  update_chroma_me_lambdas(currSlice);
}

void set_lambdas_for_rdo(Slice* currSlice) {
  switch (currSlice->p_Inp->UseExplicitLambdaParams) {
    case 1:
      standin_set_lambdas_weighted(currSlice);
      break;
    case 2:
      standin_set_lambdas_fixed(currSlice);
      break;
    default:
      switch (currSlice->slice_type) {
        case B_SLICE:
          standin_set_lambdas_b_slice(currSlice);
          break;
        case I_SLICE:
          standin_set_lambdas_i_slice(currSlice);
          break;
        case SP_SLICE:
        case SI_SLICE:
          standin_set_lambdas_sp_si_slice(currSlice);
          break;
        default:
          standin_set_lambdas_p_slice(currSlice);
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
  int j = currSlice->slice_type;
  if (j == B_SLICE && currSlice->nal_reference_idc) j = LAMBDA_REF_B;
  if (j < 0 || j >= NUM_LAMBDA_SLICE_TYPES) return;
  int metrics[3];
  level_metrics(p_Inp, metrics);
  for (int q = -p_Vid->QpBdOffsetY; q <= 51; ++q) {
    LambdaEntry& e = p_Vid->lambdas[j][q];
    for (int k = 0; k < 3; ++k) {
      if (metrics[k] != 0) continue;
      switch (p_Vid->colour_format) {
        case YUV420:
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

void rescale_lambda_entry(VideoParams* p_Vid, int type_index, int qp, double factor) {
  int metrics[3];
  level_metrics(p_Vid->p_Inp, metrics);
  LambdaEntry& e = p_Vid->lambdas[type_index][qp];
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
  const int n = (p_Vid->p_Inp->ProfileIDC >= HIGH_PROFILE ? 128 : 80) + kChromaTerm[format];
  *max_lambda = std::floor((2147483647.0 / n) * 0.03125);
}
