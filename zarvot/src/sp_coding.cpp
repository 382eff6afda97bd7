// Residual coders and drivers of SP and SI slices: levels chosen in the
// transform domain of the prediction, reconstruction from the QS levels
// (the quantisation arithmetic is zarcore's sp_quant.h), and the level
// planes that tie the pictures of a switching pair together.
#include "sp_coding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "global.h"
#include "inter_residual.h"
#include "mc_prediction.h"
#include "quant.h"
#include "quant_common.h"
#include "residual.h"
#include "scan_tables.h"
#include "slice.h"
#include "sp_quant.h"
#include "transform.h"
#include "vlc.h"

namespace {

// Codes the residual of SP and SI macroblocks so that the samples are rebuilt from QS levels
// instead of from prediction plus residual. The macroblock drivers form the prediction and its
// error and hand them to the block coders. Those transform the prediction, choose a level for each
// coefficient, turn prediction and level into a QS level, dequantise it and inverse transform the
// result into the reconstructed picture. The primary SP picture records its QS levels in shared
// planes, which must be filled before an SI slice or a switching picture reads them as targets.
// The slice's coefficient arrays and level lists are working storage that later blocks overwrite.
constexpr int SI_MARK = -16;  // level-plane value of an intra macroblock's area
constexpr int LARGE_LEVEL_COST = 999999;

// Each scan entry is (column, row), so the coders read index 0 as the column. The choice follows
// the macroblock and not the slice, because field and frame macroblocks can be mixed in one
// picture.
inline const byte (*scan_of(const Macroblock* mb))[2] {
  return mb->field_coded ? field_scan_4x4 : frame_scan_4x4;
}

// Puts back the sign that the quantiser removed by working on magnitudes. A v of zero counts as
// positive.
inline int sign_like(int magnitude, int64_t v) { return v < 0 ? -magnitude : magnitude; }

// The result is split into qp % 6 for a table row and qp / 6 for a shift, so a negative QP must
// not get through.
inline int clip_qp(int qp) { return std::clamp(qp, 0, 51); }

// The primary SP picture writes the level planes; SI slices and switching
// pictures only read them.
inline bool writes_level_planes(const Macroblock* mb) {
  // The null test on the plane is part of the condition, so callers may use sp_levels without
  // another check once this returns true.
  return mb->cur_slice->slice_type == SP_SLICE && !mb->p_Vid->sp_switching_picture &&
         mb->p_Vid->sp_levels;
}

// QS of a chroma component: sp_qp with the component's QP offset through
// the chroma QP table.
inline int chroma_qs(const Macroblock* mb, int component) {
  // The inner clamp keeps the index within the range of the chroma table, whose lower end is
  // -QpBdOffsetC. The outer clip then removes negative results, which the QS arithmetic cannot
  // use.
  const VideoParams* p_Vid = mb->p_Vid;
  return clip_qp(chroma_qp_of_index(
      std::clamp(mb->sp_qp + p_Vid->chroma_qp_index_offset[component], -p_Vid->QpBdOffsetC, 51)));
}

// Lambda of the level choice at qp.
inline double sp_lambda(int qp) { return 0.85 * 4 * std::pow(2.0, (qp - 12) / 3.0); }

// A level beyond 1 in magnitude adds a cost so large that it dominates the macroblock's sum, which
// the luma driver compares with its drop threshold. A level of 1 or -1 costs less or more
// depending on the zero run before it.
inline int coefficient_cost(const Macroblock* mb, int level, int run) {
  if (std::abs(level) > 1) return LARGE_LEVEL_COST;
  return cost_by_run_4x4[mb->cur_slice->disable_thresholding != 0][run];
}

// The level of one coefficient (source co, prediction cp) at (row, col):
// of the level l1 against the QS-rounded prediction and l2 against the
// prediction itself, equal candidates are taken as they are, a zero one
// means no level, otherwise the smaller rate-distortion cost wins. Dc: the
// 2x2 chroma DC term (one more bit of shift, DC code lengths).
template <bool Dc>
int choose_sp_level(int co, int cp, int qp, int qs, int row, int col, int run, double lambda) {
  // The chroma DC terms have passed through an additional 2x2 transform, so their quantiser shifts
  // by one more bit and the rounding term is scaled with it.
  const int extra = Dc ? 1 : 0;
  const int64_t scale_s = quant_coef_4x4[qs % 6][row][col];
  const int s_bits = 15 + qs / 6 + extra;
  const int64_t half_s = (int64_t)1 << (s_bits - 1);
  const int64_t scale_q = quant_coef_4x4[qp % 6][row][col];
  const int q_bits_base = 15 + qp / 6;
  // Rounds by a sixth of a step, which favours small levels. At qp 0 with a scale of 13107 the
  // term is 5461: a difference of 2 gives 31675 >> 15 = 0, a difference of 3 gives 44782 >> 15 =
  // 1.
  const int64_t round_q = (((int64_t)1 << q_bits_base) / 6) << extra;
  const int q_bits = q_bits_base + extra;

  // Quantises the prediction with QS, rounding to nearest, and maps it back to the coefficient
  // scale. With qs 0 and a scale of 13107, cp = 4 gives (52428 + 16384) >> 15 = 2, then 65536 /
  // 13107 = 5. The work is done on the magnitude, so both signs round alike, and in 64 bits to
  // leave room for the products.
  const int64_t abs_cp = std::llabs(cp);
  const int64_t pred_rec_mag = (((abs_cp * scale_s + half_s) >> s_bits) << s_bits) / scale_s;
  const int64_t pred_rec = cp < 0 ? -pred_rec_mag : pred_rec_mag;
  const int64_t d[2] = {co - pred_rec, (int64_t)co - cp};
  int l[2];
  for (int k = 0; k < 2; ++k) l[k] = (int)((std::llabs(d[k]) * scale_q + round_q) >> q_bits);

  // The magnitudes are compared without their signs; the sign comes from the difference against
  // the QS-rounded prediction.
  if (l[0] == l[1]) return sign_like(l[0], d[0]);
  if (l[0] == 0 || l[1] == 0) return 0;
  double cost[2];
  for (int k = 0; k < 2; ++k) {
    const int level = sign_like(l[k], d[k]);
    // The error is measured from the unrounded prediction plus the dequantised level for both
    // candidates, so the two costs are comparable. The rate is the length of the level and run
    // code, also when the slice uses another entropy coder.
    const int64_t rec = Dc ? sp_dc_level_value(level, qp) : sp_level_value(level, qp, row, col);
    const double e = (double)(co - rec - cp);
    int bits = 0, info = 0;
    if (Dc)
      compute_level_run_code_chroma_dc(level, run, &bits, &info);
    else
      compute_level_run_code_4x4(level, run, &bits, &info);
    cost[k] = bits * lambda + e * e;
  }
  // The magnitudes differ at this point, so equal costs go to the smaller level.
  const int win = cost[0] < cost[1] ? 0 : cost[1] < cost[0] ? 1 : (l[0] <= l[1] ? 0 : 1);
  return sign_like(l[win], d[win]);
}

// Samples clip(0, max, (v + 32) >> 6) of the 4x4 blocks of an area whose
// coefficients are QS-dequantised, after their inverse transforms.
void inverse_to_samples(int** coefs, int y0, int x0, int height, int width, imgpel** dst,
                        int dst_y, int dst_x, int max_value) {
  // The transforms work in place and must all finish before samples are taken. The rounding adds
  // half of 64: a value of 95 gives 127 >> 6 = 1 and 96 gives 128 >> 6 = 2. Negative results clamp
  // to 0.
  for (int by = y0; by < y0 + height; by += 4)
    for (int bx = x0; bx < x0 + width; bx += 4) inverse_transform_4x4(coefs, coefs, by, bx);
  for (int j = 0; j < height; ++j) {
    imgpel* d = dst[dst_y + j] + dst_x;
    const int* v = coefs[y0 + j] + x0;
    for (int i = 0; i < width; ++i) d[i] = (imgpel)std::clamp((v[i] + 32) >> 6, 0, max_value);
  }
}

// Picks the 8x8 block first and then the 4x4 block inside it. For plane 0, block_x = 12 and
// block_y = 4 this is coeff_lists[1][3]. Entry 0 of the pair holds the levels, entry 1 the runs.
inline int** luma_list_pair(Slice* s, int plane, int block_x, int block_y) {
  return s->coeff_lists[4 * plane + (block_x >> 3) + 2 * (block_y >> 3)]
                       [((block_x >> 2) & 1) + 2 * ((block_y >> 2) & 1)];
}

// The prediction samples of an area transformed, block by block, into coefs.
void transform_prediction(imgpel** pred, int** coefs, int y0, int x0, int height, int width) {
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) coefs[y0 + j][x0 + i] = pred[y0 + j][x0 + i];
  for (int by = y0; by < y0 + height; by += 4)
    for (int bx = x0; bx < x0 + width; bx += 4) forward_transform_4x4(coefs, coefs, by, bx);
}

// The block position is relative to the macroblock while the plane covers the picture, hence the
// added luma_x and luma_y. Callers must have checked writes_level_planes, as the plane is not
// tested here.
void mark_intra_area(Macroblock* mb, int block_x, int block_y, int size) {
  int** plane = mb->p_Vid->sp_levels;
  for (int j = 0; j < size; ++j)
    std::fill_n(plane[mb->luma_y + block_y + j] + mb->luma_x + block_x, size, SI_MARK);
}

inline void copy_luma_prediction(Macroblock* mb) {
  imgpel** recon = mb->p_Vid->recon_picture->active_plane;
  imgpel** pred = mb->cur_slice->mb_prediction[0];
  for (int j = 0; j < 16; ++j) memcpy(recon[mb->luma_y + j] + mb->luma_x, pred[j], 16);
}

// The component's prediction in mb_prediction: motion compensated per 4x4
// block for inter macroblocks, the chosen intra prediction otherwise.
void chroma_prediction(Macroblock* mb, int uv, bool inter, const BlockPartInfo info[4],
                       const int modes[4][2]) {
  const VideoParams* p_Vid = mb->p_Vid;
  for (int y = 0; y < p_Vid->MbHeightC; y += 4)
    for (int x = 0; x < p_Vid->MbWidthC; x += 4) {
      // Each 4x4 chroma block takes its motion from the 8x8 luma block that covers it. For intra
      // macroblocks info and modes are never read, so they may be null.
      if (inter) {
        const int b = chroma_block_to_block8x8(0, x, y);
        predict_chroma_block(mb, uv, x, y, info[b].pdir, modes[b], info[b].ref, info[b].bipred);
      } else {
        copy_intra_chroma_prediction_4x4(mb, uv + 1, x, y);
      }
    }
}

inline void chroma_residual(Macroblock* mb, int uv) {
  VideoParams* p_Vid = mb->p_Vid;
  Slice* s = mb->cur_slice;
  compute_block_residual(p_Vid->source_plane[uv + 1] + mb->src_chroma_row, s->mb_prediction[uv + 1],
                         s->mb_pred_error[uv + 1], 0, mb->chroma_x, p_Vid->MbWidthC,
                         p_Vid->MbHeightC);
}

inline bool is_intra_nxn_or_16x16(const Macroblock* mb) {
  return mb->mb_type == MB_I4x4 || mb->mb_type == MB_I16x16 || mb->mb_type == MB_I8x8;
}

}  // namespace

void mark_intra_sp_levels(Macroblock* mb) {
  if (writes_level_planes(mb)) mark_intra_area(mb, 0, 0, 16);
}

// The store is addressed relative to the macroblock and the plane relative to the picture.
// Together with load_sp_levels this lets a trial coding overwrite the plane and the levels of an
// earlier one be put back. A null store turns both calls into no-ops.
void save_sp_levels(Macroblock* mb, int** store, int x0, int y0, int size) {
  if (!writes_level_planes(mb) || !store) return;
  int** plane = mb->p_Vid->sp_levels;
  for (int j = y0; j < y0 + size; ++j)
    memcpy(store[j] + x0, plane[mb->luma_y + j] + mb->luma_x + x0, (size_t)size * sizeof(int));
}

void load_sp_levels(Macroblock* mb, int** store, int x0, int y0, int size) {
  if (!writes_level_planes(mb) || !store) return;
  int** plane = mb->p_Vid->sp_levels;
  for (int j = y0; j < y0 + size; ++j)
    memcpy(plane[mb->luma_y + j] + mb->luma_x + x0, store[j] + x0, (size_t)size * sizeof(int));
}

bool codes_to_target_levels(const Macroblock* mb) {
  const int type = mb->cur_slice->slice_type;
  return type == SI_SLICE || (type == SP_SLICE && mb->p_Vid->sp_switching_picture);
}

// --- Luma ---

int code_luma4x4_residual_sp(Macroblock* mb, int plane, int block_x, int block_y, int* coeff_cost,
                             int intra) {
  // The plain coder does not produce QS levels, so the area is marked instead of keeping values
  // from an earlier trial of this block.
  if (intra) {
    if (writes_level_planes(mb)) mark_intra_area(mb, block_x, block_y, 4);
    return code_luma4x4_residual(mb, plane, block_x, block_y, coeff_cost, intra);
  }
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const int qp = clip_qp(mb->scaled_qp[plane]), qs = clip_qp(mb->sp_qp);
  const double lambda = sp_lambda(qp);
  int** source = s->mb_residual[plane];
  int** pred_coefs = s->coef_block;
  int** error = s->mb_pred_error[plane];
  imgpel** pred = s->mb_prediction[plane];
  // The error holds source minus prediction, so adding the prediction gives the source samples
  // again. Both are then transformed separately, because the level choice needs the source and the
  // prediction coefficient, not only their difference.
  for (int j = block_y; j < block_y + 4; ++j)
    for (int i = block_x; i < block_x + 4; ++i) source[j][i] = error[j][i] + pred[j][i];
  forward_transform_4x4(source, source, block_y, block_x);
  transform_prediction(pred, pred_coefs, block_y, block_x, 4, 4);

  int** pair = luma_list_pair(s, plane, block_x, block_y);
  int** levels_plane = writes_level_planes(mb) ? p_Vid->sp_levels : nullptr;
  const byte(*scan)[2] = scan_of(mb);
  int run = 0, count = 0;
  // The scan order matters: run counts the zero levels since the last coded one and enters both
  // the rate of the next level and the list.
  for (int k = 0; k < 16; ++k) {
    const int col = scan[k][0], row = scan[k][1];
    // A reference on purpose: the source coefficient is read by the level choice and then replaced
    // by the dequantised value, so the same array feeds the inverse transform.
    int& co = source[block_y + row][block_x + col];
    const int cp = pred_coefs[block_y + row][block_x + col];
    const int level = choose_sp_level<false>(co, cp, qp, qs, row, col, run, lambda);
    if (level != 0) {
      *coeff_cost += coefficient_cost(mb, level, run);
      pair[0][count] = level;
      pair[1][count] = run;
      ++count;
      run = 0;
    } else {
      ++run;
    }
    // Runs for zero levels too, because a coefficient without a level is still rebuilt from the
    // QS-quantised prediction.
    const int qs_level = (int)sp_reconstructed_level(cp, level, qp, qs, row, col, false);
    if (levels_plane)
      levels_plane[mb->luma_y + block_y + row][mb->luma_x + block_x + col] = qs_level;
    co = (int)sp_dequantise(qs_level, qs, row, col);
  }
  // A zero level ends the list, so a full block needs 17 entries.
  pair[0][count] = 0;
  inverse_to_samples(source, block_y, block_x, 4, 4, p_Vid->recon_picture->active_plane,
                     mb->luma_y + block_y, mb->luma_x + block_x, p_Vid->max_sample_value_cur);
  return count > 0;
}

int code_luma4x4_residual_si(Macroblock* mb, int plane, int block_x, int block_y, int* coeff_cost,
                             int intra) {
  // Only SI4x4 macroblocks are rebuilt from QS levels here; other intra types keep the ordinary
  // reconstruction.
  if (intra && mb->mb_type != MB_SI4x4)
    return code_luma4x4_residual(mb, plane, block_x, block_y, coeff_cost, intra);
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const int qs = clip_qp(mb->sp_qp);
  int** coefs = s->coef_block;
  transform_prediction(s->mb_prediction[plane], coefs, block_y, block_x, 4, 4);
  int** targets = p_Vid->sp_levels;
  int** pair = luma_list_pair(s, plane, block_x, block_y);
  const byte(*scan)[2] = scan_of(mb);
  int run = 0, count = 0;
  for (int k = 0; k < 16; ++k) {
    const int col = scan[k][0], row = scan[k][1];
    int& c = coefs[block_y + row][block_x + col];
    // The prediction is quantised with QS exactly as the decoder will do it, and the level is what
    // is missing to the target. With a prediction at 3 and a target of 5 the level is 2, and 3 + 2
    // gives the target again.
    const int predicted = (int)sp_quantise(c, qs, row, col);
    const int target = targets[mb->luma_y + block_y + row][mb->luma_x + block_x + col];
    // The difference a CAVLC level can carry.
    const int level = std::clamp(target - predicted, -CAVLC_LEVEL_LIMIT, CAVLC_LEVEL_LIMIT);
    if (level != 0) {
      *coeff_cost += coefficient_cost(mb, level, run);
      pair[0][count] = level;
      pair[1][count] = run;
      ++count;
      run = 0;
    } else {
      ++run;
    }
    // Uses the clamped level and not the target, so the reconstruction agrees with what is sent
    // even when the difference was cut.
    c = (int)sp_dequantise(predicted + level, qs, row, col);
  }
  pair[0][count] = 0;
  inverse_to_samples(coefs, block_y, block_x, 4, 4, p_Vid->recon_picture->active_plane,
                     mb->luma_y + block_y, mb->luma_x + block_x, p_Vid->max_sample_value_cur);
  return count > 0;
}

// Rebuilds a block that sends no levels, through the same quantise and dequantise path as a coded
// one. In the primary picture it also overwrites the levels stored by a coding that was dropped,
// so the plane keeps describing the final samples.
void requantise_sp_prediction_4x4(Macroblock* mb, int plane, int block_x, int block_y) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const int qs = clip_qp(mb->sp_qp + p_Vid->QpBdOffsetY);
  int** coefs = s->coef_block;
  transform_prediction(s->mb_prediction[plane], coefs, block_y, block_x, 4, 4);
  int** levels_plane = writes_level_planes(mb) ? p_Vid->sp_levels : nullptr;
  // Plain row and column order is enough, as no level list is built.
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 4; ++col) {
      int& c = coefs[block_y + row][block_x + col];
      const int qs_level = (int)sp_quantise(c, qs, row, col);
      if (levels_plane)
        levels_plane[mb->luma_y + block_y + row][mb->luma_x + block_x + col] = qs_level;
      c = (int)sp_dequantise(qs_level, qs, row, col);
    }
  inverse_to_samples(coefs, block_y, block_x, 4, 4, p_Vid->recon_picture->active_plane,
                     mb->luma_y + block_y, mb->luma_x + block_x, p_Vid->max_sample_value_cur);
}

// --- Chroma (4:2:0) ---

namespace {

// Index i names the same 4x4 block as k in the AC loops: 1 is the block to the right, 2 the one
// below.
constexpr int kChromaDcPos[4][2] = {{0, 0}, {0, 4}, {4, 0}, {4, 4}};  // (row, column)

// Appends a level to a (levels, runs) list of *count entries.
inline void append_level(int** pair, int* count, int level, int run) {
  pair[0][*count] = level;
  pair[1][*count] = run;
  ++*count;
}

// Inverse 2x2 Hadamard of the QS-dequantised DC terms into the DC
// positions of the component's coefficients.
inline void place_dc_terms(int** coefs, const int dc[4]) {
  int terms[4];
  hadamard_2x2(dc, terms);
  for (int i = 0; i < 4; ++i) coefs[kChromaDcPos[i][0]][kChromaDcPos[i][1]] = terms[i] >> 1;
}

}  // namespace

// Takes the pattern reached by the component before and only raises it: 0 for no levels, 1 for DC
// levels only, 2 once a block has AC levels. The level choice uses the chroma QP for quantising
// but the luma QP for lambda.
int code_chroma_residual_sp(Macroblock* mb, int component, int chroma_cbp) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const int uv = 1 + component;
  p_Vid->current_chroma_component = component;
  const int qp = clip_qp(mb->chroma_qp[component] + p_Vid->QpBdOffsetC);
  const int qs = chroma_qs(mb, component);
  const double lambda = sp_lambda(mb->qp);
  int** source = s->mb_residual[uv];
  int** pred_coefs = s->coef_block;
  int** error = s->mb_pred_error[uv];
  imgpel** pred = s->mb_prediction[uv];
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i) source[j][i] = error[j][i] + pred[j][i];
  for (int by = 0; by < 8; by += 4)
    for (int bx = 0; bx < 8; bx += 4) forward_transform_4x4(source, source, by, bx);
  transform_prediction(pred, pred_coefs, 0, 0, 8, 8);
  int** levels_plane = writes_level_planes(mb) ? p_Vid->sp_levels_chroma[component] : nullptr;

  // DC terms.
  int dc_source[4], dc_pred[4], dc[4];
  // Reads the DC positions of the four transformed blocks, so it has to follow both forward
  // transforms. The AC loop leaves these positions alone.
  forward_chroma_dc_420(source, dc_source);
  forward_chroma_dc_420(pred_coefs, dc_pred);
  int** dc_pair = s->dc_coeff_lists[uv];
  int count = 0, run = 0;
  for (int i = 0; i < 4; ++i) {
    int level = choose_sp_level<true>(dc_source[i], dc_pred[i], qp, qs, 0, 0, run, lambda);
    if (level != 0) {
      // The limit applies when symbol_mode is 0 and must come before the reconstruction below, so
      // that encoder and decoder use the same level.
      if (!s->symbol_mode) level = std::clamp(level, -CAVLC_LEVEL_LIMIT, CAVLC_LEVEL_LIMIT);
      // DC levels mark all four blocks of the component at once: bits 16 to 19 for component 0,
      // bits 20 to 23 for component 1.
      mb->coded_block_bits |= (uint64_t)0xF0000 << (4 * component);
      // A maximum and not an assignment, so a 2 from the first component survives.
      chroma_cbp = std::max(chroma_cbp, 1);
      append_level(dc_pair, &count, level, run);
      run = 0;
    } else {
      ++run;
    }
    const int qs_level = (int)sp_reconstructed_dc_level(dc_pred[i], level, qp, qs, false);
    if (levels_plane)
      levels_plane[mb->chroma_y + kChromaDcPos[i][0]][mb->chroma_x + kChromaDcPos[i][1]] = qs_level;
    dc[i] = (int)sp_dequantise(qs_level, qs, 0, 0);
  }
  dc_pair[0][count] = 0;

  // AC of the four blocks.
  const byte(*scan)[2] = scan_of(mb);
  for (int k = 0; k < 4; ++k) {
    const int bx = 4 * (k & 1), by = 4 * (k >> 1);
    int** pair = s->coeff_lists[4 + component][k];
    int n = 0;
    run = 0;
    // Starts after the DC position, so runs count from the first AC coefficient.
    for (int p = 1; p < 16; ++p) {
      const int col = scan[p][0], row = scan[p][1];
      int& co = source[by + row][bx + col];
      const int cp = pred_coefs[by + row][bx + col];
      const int level = choose_sp_level<false>(co, cp, qp, qs, row, col, run, lambda);
      if (level != 0) {
        append_level(pair, &n, level, run);
        run = 0;
      } else {
        ++run;
      }
      const int qs_level = (int)sp_reconstructed_level(cp, level, qp, qs, row, col, false);
      if (levels_plane)
        levels_plane[mb->chroma_y + by + row][mb->chroma_x + bx + col] = qs_level;
      co = (int)sp_dequantise(qs_level, qs, row, col);
    }
    pair[0][n] = 0;
    if (n) {
      // One bit for each block with AC levels; block 2 of component 1 is bit 22.
      mb->coded_block_bits |= (uint64_t)1 << (16 + 4 * component + k);
      chroma_cbp = 2;
    }
  }
  place_dc_terms(source, dc);
  inverse_to_samples(source, 0, 0, 8, 8, p_Vid->recon_picture->imgUV[component], mb->chroma_y,
                     mb->chroma_x, p_Vid->max_sample_value[uv]);
  return chroma_cbp;
}

// Follows the same steps as code_chroma_residual_sp, but there is no choice to make: each level is
// the clamped difference between target and quantised prediction. The source samples and the
// prediction error are not read.
int code_chroma_residual_si(Macroblock* mb, int component, int chroma_cbp) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const int uv = 1 + component;
  p_Vid->current_chroma_component = component;
  const int qs = chroma_qs(mb, component);
  int** coefs = s->coef_block;
  transform_prediction(s->mb_prediction[uv], coefs, 0, 0, 8, 8);
  int** targets = p_Vid->sp_levels_chroma[component];
  const int ty = mb->chroma_y, tx = mb->chroma_x;

  // DC terms.
  int dc_pred[4], dc[4];
  forward_chroma_dc_420(coefs, dc_pred);
  int** dc_pair = s->dc_coeff_lists[uv];
  int count = 0, run = 0;
  for (int i = 0; i < 4; ++i) {
    // The DC terms of the prediction go through the same 2x2 transform and DC quantiser that
    // produced the stored targets, so the two can be subtracted.
    const int predicted = (int)sp_quantise_dc(dc_pred[i], qs);
    const int target = targets[ty + kChromaDcPos[i][0]][tx + kChromaDcPos[i][1]];
    const int level = std::clamp(target - predicted, -CAVLC_LEVEL_LIMIT, CAVLC_LEVEL_LIMIT);
    if (level != 0) {
      mb->coded_block_bits |= (uint64_t)0xF0000 << (4 * component);
      chroma_cbp = std::max(chroma_cbp, 1);
      append_level(dc_pair, &count, level, run);
      run = 0;
    } else {
      ++run;
    }
    dc[i] = (int)sp_dequantise(predicted + level, qs, 0, 0);
  }
  dc_pair[0][count] = 0;

  // AC of the four blocks.
  const byte(*scan)[2] = scan_of(mb);
  for (int k = 0; k < 4; ++k) {
    const int bx = 4 * (k & 1), by = 4 * (k >> 1);
    int** pair = s->coeff_lists[4 + component][k];
    int n = 0;
    run = 0;
    for (int p = 1; p < 16; ++p) {
      const int col = scan[p][0], row = scan[p][1];
      int& c = coefs[by + row][bx + col];
      const int predicted = (int)sp_quantise(c, qs, row, col);
      const int target = targets[ty + by + row][tx + bx + col];
      // Limited for both entropy coders, unlike the DC levels of the primary coder. The
      // reconstruction then adds the limited level to the prediction.
      const int level = std::clamp(target - predicted, -CAVLC_LEVEL_LIMIT, CAVLC_LEVEL_LIMIT);
      if (level != 0) {
        append_level(pair, &n, level, run);
        run = 0;
      } else {
        ++run;
      }
      c = (int)sp_dequantise(predicted + level, qs, row, col);
    }
    pair[0][n] = 0;
    if (n) {
      mb->coded_block_bits |= (uint64_t)1 << (16 + 4 * component + k);
      chroma_cbp = 2;
    }
  }
  place_dc_terms(coefs, dc);
  inverse_to_samples(coefs, 0, 0, 8, 8, p_Vid->recon_picture->imgUV[component], mb->chroma_y,
                     mb->chroma_x, p_Vid->max_sample_value[uv]);
  return chroma_cbp;
}

// --- Drivers ---

void code_mb_luma_residual_sp(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  // Clears the pattern and the block bits of an earlier trial. The chroma driver adds to cbp
  // afterwards, so luma has to be coded first.
  mb->cbp = 0;
  mb->coded_block_bits = 0;
  s->plane_cbp[0] = s->plane_cbp[1] = 0;
  s->plane_coded_block_bits[0] = s->plane_coded_block_bits[1] = 0;

  BlockPartInfo info[4];
  int modes[4][2];
  // The partition data of all four blocks is fetched before coding, since the 16x16 branch uses
  // one entry for the whole macroblock.
  for (int b = 0; b < 4; ++b) {
    s->get_block8x8_partition_info(mb, b, &info[b]);
    block_list_modes(info[b], modes[b]);
  }
  int sum = 0;
  if (mb->mb_type == MB_16x16) {
    // A single prediction and error for all 256 samples, from which the four 8x8 blocks are then
    // coded. Other partitions pass their motion to the slice's 8x8 coder block by block.
    predict_luma_block(mb, 0, 0, 16, 16, info[0].pdir, modes[0], info[0].ref, info[0].bipred);
    compute_block_residual(mb->p_Vid->current_source_plane + mb->src_luma_row, s->mb_prediction[0],
                           s->mb_pred_error[0], 0, mb->luma_x, 16, 16);
    for (int b = 0; b < 4; ++b) sum += code_block8x8_luma_residual(mb, b, modes[b]);
  } else {
    for (int b = 0; b < 4; ++b)
      sum += s->code_inter_block8x8_residual_fn(mb, &mb->cbp, &mb->coded_block_bits, b,
                                                info[b].pdir, modes[b], info[b].ref);
  }
  // Cheap luma goes; switching pictures keep every level of their targets.
  const bool lossless = mb->p_Vid->lossless_qpprime_flag && mb->scaled_qp[0] == 0;
  // Switching pictures are exempt because without their levels they would miss the primary
  // picture's QS levels.
  if (sum <= MB_LUMA_DROP_COST && !lossless && !codes_to_target_levels(mb)) {
    // Clears the four luma bits of cbp and keeps only bits 16 to 23 of the block bits, which
    // belong to chroma.
    mb->cbp &= 0xFFFFF0;
    mb->coded_block_bits &= 0xFF0000;
    copy_luma_prediction(mb);
    // Without levels the samples must still come from the QS-quantised prediction, as the plain
    // prediction would differ from the decoder's result.
    for (int y = 0; y < 16; y += 4)
      for (int x = 0; x < 16; x += 4) requantise_sp_prediction_4x4(mb, 0, x, y);
  }
}

void code_mb_chroma_residual_sp(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  Slice* s = mb->cur_slice;
  if (p_Vid->colour_format != YUV420) return;
  const bool skip_mb = mb->mb_type == MB_COPY;
  const bool inter = mb->mb_type <= MB_P8x8 || mb->mb_type == MB_VSP;
  BlockPartInfo info[4];
  int modes[4][2];
  if (inter)
    for (int b = 0; b < 4; ++b) {
      s->get_block8x8_partition_info(mb, b, &info[b]);
      block_list_modes(info[b], modes[b]);
    }
  // Switching pictures code towards the stored chroma levels; the primary picture makes the
  // rate-distortion choice.
  const ChromaCoderFn sp_coder =
      p_Vid->sp_switching_picture ? code_chroma_residual_si : code_chroma_residual_sp;
  const int width = p_Vid->MbWidthC, height = p_Vid->MbHeightC;
  int pattern = 0;
  for (int uv = 0; uv < 2; ++uv) {
    chroma_prediction(mb, uv, inter, info, modes);
    // The plain prediction becomes the reconstruction and the pattern stays as it was. Skipped
    // macroblocks do not take this path.
    if (s->force_no_residual && !skip_mb) {
      imgpel** recon = p_Vid->recon_picture->imgUV[uv];
      for (int j = 0; j < height; ++j)
        memcpy(recon[mb->chroma_y + j] + mb->chroma_x, s->mb_prediction[uv + 1][j], (size_t)width);
      continue;
    }
    // A skipped macroblock still runs the SP coder for the QS reconstruction. With a zero error
    // source and prediction coefficients are equal, so the primary coder's second candidate is 0
    // and no level results.
    if (skip_mb) {
      for (int j = 0; j < height; ++j) {
        std::fill_n(s->mb_pred_error[uv + 1][j], width, 0);
        std::fill_n(s->mb_residual[uv + 1][j], width, 0);
      }
      pattern = sp_coder(mb, uv, pattern);
      continue;
    }
    chroma_residual(mb, uv);
    pattern = is_intra_nxn_or_16x16(mb) ? code_chroma_residual(mb, uv, pattern)
                                        : sp_coder(mb, uv, pattern);
  }
  // The pattern sits above the four luma bits: 1 adds 16 and 2 adds 32. The addition relies on
  // those bits being clear.
  mb->cbp += 16 * pattern;
}

void code_mb_chroma_residual_si(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  if (p_Vid->colour_format != YUV420) return;
  int pattern = 0;
  for (int uv = 0; uv < 2; ++uv) {
    // SI slices have no inter macroblocks, so no motion is passed.
    chroma_prediction(mb, uv, false, nullptr, nullptr);
    chroma_residual(mb, uv);
    // The SI coder works from the prediction and the targets alone; the error computed above
    // serves the plain coder of the other intra types.
    pattern = mb->mb_type == MB_SI4x4 ? code_chroma_residual_si(mb, uv, pattern)
                                      : code_chroma_residual(mb, uv, pattern);
  }
  mb->cbp += 16 * pattern;
}
