// Rate-distortion optimised quantisation: candidate levels, the CABAC and
// CAVLC rate models, the two level deciders and the macroblock passes at one
// or several QPs. Everything here runs for every block of every trial: rates
// come from tables and nothing is allocated per block.
#include "rdoq.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cabac.h"
#include "cabac_writers.h"
#include "global.h"
#include "mb_access.h"
#include "mb_writers.h"
#include "mode_decision.h"
#include "quant.h"
#include "quant_common.h"
#include "slice.h"
#include "slice_loop.h"
#include "vlc_tables.h"

// Chooses quantised levels for transform blocks by weighing squared error against bit cost, and
// runs macroblock coding around that choice. The candidate functions turn coefficients into a few
// possible levels with their errors. The deciders then pick one level per position, the CABAC one
// from estimated bin costs and the CAVLC one by counting the bits of trial blocks. The slice's
// norm factors must be set before candidates are formed, and the CABAC estimates must be refreshed
// from the current contexts before a CABAC decision. With several QPs, two stores on the slice
// hold the trial and the best result, and the best one is emitted last.
const int32_t cabac_bin_costs[128] = {
    // a bin different from the most probable symbol, states 63 down to 0
    187989, 185525, 183061, 180598, 178134, 175669, 173207, 170742, 168278, 165814, 163351,
    160887, 158423, 155959, 153495, 151031, 148568, 146104, 143640, 141176, 138712, 136248,
    133785, 131321, 128857, 126393, 123929, 121465, 119002, 116538, 114074, 111610, 109146,
    106683, 104219, 101755, 99291, 96827, 94363, 91900, 89436, 86972, 84508, 82044,
    79581, 77117, 74653, 72189, 69725, 67262, 64798, 62334, 59870, 57406, 54942,
    52479, 50015, 47551, 45087, 42623, 40159, 37696, 35232, 32768,
    // the most probable symbol, states 0 to 63
    32768, 30426, 28306, 26378, 24617, 23005, 21523, 20159, 18899, 17734, 16653, 15650, 14717,
    13849, 13038, 12282, 11575, 10914, 10294, 9714, 9169, 8658, 8178, 7727, 7303, 6903,
    6527, 6173, 5840, 5525, 5228, 4948, 4684, 4435, 4199, 3977, 3767, 3568, 3380,
    3202, 3034, 2876, 2725, 2583, 2448, 2321, 2200, 2086, 1978, 1875, 1778, 1686,
    1599, 1517, 1439, 1364, 1294, 1228, 1165, 1105, 1048, 994, 943, 895};

namespace {

// v^2 x n by position class: the squared level scale times the transform's
// norm of the class.
constexpr int32_t kNorm4x4[3] = {256, 100, 160};
constexpr double kNorm8x8[6] = {16384, 20880.25, 6400, 18496, 10240, 11560};

// The array sits in a struct because a C++ function cannot return a bare array, and the constexpr
// builder has to return the whole table by value.
struct ErrScale4x4 {
  int32_t v[6][16];
};
constexpr ErrScale4x4 make_err_scale_4x4() {
  ErrScale4x4 t{};
  for (int r = 0; r < 6; ++r)
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        const int c = quant_class_4x4(i, j);
        const int32_t v = norm_adjust_4x4[r][c];
        // The row depends on the QP remainder alone. Candidate errors are measured in units of
        // coefficient times scale, which do not change with qp_per, so the weight needs no qp_per
        // term.
        t.v[r][4 * i + j] = v * v * kNorm4x4[c];
      }
  return t;
}
struct ErrScale8x8 {
  int32_t v[6][64];
};
constexpr ErrScale8x8 make_err_scale_8x8() {
  ErrScale8x8 t{};
  for (int r = 0; r < 6; ++r)
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) {
        const int c = quant_class_8x8(i, j);
        const double v = norm_adjust_8x8[r][c];
        // The cast drops the fraction that the factor 20880.25 can leave. With v = 19 the product
        // is 7537770.25 and 7537770 is stored.
        t.v[r][8 * i + j] = (int32_t)(v * v * kNorm8x8[c]);
      }
  return t;
}
constexpr ErrScale4x4 kErrScale4x4 = make_err_scale_4x4();
constexpr ErrScale8x8 kErrScale8x8 = make_err_scale_8x8();

}  // namespace

// References expose the inner arrays under external names while the wrapper structs stay private
// to this unit.
const int32_t (&rdoq_err_scale_4x4)[6][16] = kErrScale4x4.v;
const int32_t (&rdoq_err_scale_8x8)[6][64] = kErrScale8x8.v;

// ---------------------------------------------------------------------------
// Block categories
// ---------------------------------------------------------------------------

namespace {

// The increment of every position, frame and field, significance and last,
// by block type. Position coefficients - 1 has no flags: it maps to
// increment 15, which no estimate fills.
constexpr int kNoFlag = 15;
// Indexed by block type, then frame (0) or field (1), then scan position. Going through increments
// lets positions that share a context also share one estimate.
struct IncrementMaps {
  uint8_t sig[CABAC_BLOCK_TYPES][2][64];
  uint8_t last[CABAC_BLOCK_TYPES][2][64];
};

// The final position carries no significance or last flag, since reaching it already implies a
// non-zero level. A block of 16 coefficients gives 15, so its flags cover positions 0 to 14.
inline int last_position(int type) { return cabac_block_types[type].coefficients - 1; }

const IncrementMaps& increment_maps() {
  // A function-local static is built once, on the first call, and C++ makes that initialisation
  // thread-safe. Later calls just return the finished tables.
  static const IncrementMaps maps = [] {
    IncrementMaps m{};
    for (int t = 0; t < CABAC_BLOCK_TYPES; ++t) {
      const CabacBlockTypeInfo& info = cabac_block_types[t];
      for (int f = 0; f < 2; ++f)
        for (int k = 0; k < 64; ++k) {
          int sig = kNoFlag, last = kNoFlag;
          // Types that are not coded, and positions at or past the last one, keep kNoFlag, so
          // lookups there land on a slot that exists and is set to zero cost.
          if (info.coded && k < last_position(t)) {
            if (cabac_is_8x8_type(t)) {
              // The significance map of 8x8 blocks is the one case that differs between frame and
              // field; the other entries come out equal for both values of f.
              sig = cabac_significant_8x8_inc[f][k];
              last = cabac_last_8x8_inc[k];
            } else if (cabac_is_chroma_dc_type(t)) {
              sig = last = cabac_chroma_dc_increment(k, info.dc_shift);
            } else {
              sig = last = k;
            }
          }
          m.sig[t][f][k] = (uint8_t)sig;
          m.last[t][f][k] = (uint8_t)last;
        }
    }
    return m;
  }();
  return maps;
}

// The estimate and decision functions return early on a category that fails this test, so callers
// may pass a category that is not coded without indexing outside the tables.
inline bool valid_category(int category) {
  return category >= 0 && category < CABAC_BLOCK_TYPES && cabac_block_types[category].coded;
}

// The table runs from state 63 down to 0 for the less probable bin, then 0 up to 63 for the
// probable one. State 10 costs 16653 (index 74) for the MPS and 57406 (index 53) for the other
// bin. The two indices of a context add up to 127. State 0 costs 32768 either way, which is one
// whole bit.
inline int bin_cost(const BinContextModel& c, int bin) {
  return cabac_bin_costs[bin == c.MPS ? 64 + c.state : 63 - c.state];
}

// Prefix length of the order-0 Exp-Golomb code of v.
inline int exp_golomb0_prefix(int v) {
  int g = 0;
  // Each round removes the codes that a prefix of length g covers. For v = 5 the loop subtracts 1,
  // then 2, and stops at 2 < 4 with g = 2, giving a code of 2 * 2 + 1 = 5 bins. v must not be
  // negative.
  while (v >= (1 << g)) {
    v -= 1 << g;
    ++g;
  }
  return g;
}

// The level bins after the first: j = level - 2 ones of the context (13 at
// most), its terminating 0 below 13, then the bypass bins of the suffix,
// which count 1 each.
inline int level_bits(int zero, int one, int j) {
  // Worked case: level 4 gives j = 2, two ones and a closing zero. With a state 10 context whose
  // MPS is 0, that is 2 * 57406 + 16653 = 131465. From j = 13 (level 15) on, no closing zero is
  // sent and the suffix starts at value 0.
  if (j == 0) return zero;
  if (j < 13) return one * j + zero;
  return one * 13 + 2 * exp_golomb0_prefix(j - 13) + 1;
}

}  // namespace

// Unlike the estimators, this accepts a category that is in range but not coded; an out-of-range
// one gives 0.
int rdoq_category_maxpos(int category) {
  return category >= 0 && category < CABAC_BLOCK_TYPES ? last_position(category) : 0;
}

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

void init_cabac_level_bit_costs(VideoParams* p_Vid) {
  // Row r is the bin-cost index of the context's 0 bin, so 127 - r is the cost of its 1 bin.
  // Column j holds level j + 2. The table depends on no context state, so it stays valid while the
  // contexts adapt; cabac_level_cost needs it filled beforehand.
  for (int r = 0; r < 128; ++r)
    for (int j = 0; j < RDOQ_LEVEL_COLUMNS; ++j)
      p_Vid->cabac_level_bit_costs[r][j] =
          level_bits(cabac_bin_costs[r], cabac_bin_costs[127 - r], j);
}

void set_rdoq_norm_factors(Slice* slice) {
  // These divisors bring squared errors to the scale of the bin costs, where 32768 is one bit, so
  // error and lambda times rate can be added directly. The CAVLC decider works in whole bits and
  // scales the errors back down.
  slice->rdoq_norm_4x4 = std::pow(2.0, 31);
  slice->rdoq_norm_8x8 = std::pow(2.0, 41);
}

void build_rdoq_qp_offsets(Slice* slice) {
  // Pass 0 stays at offset 0, then come the k lower QPs in rising order, then the higher ones.
  // Five QPs give 0, -2, -1, 1, 2 outside B slices (k = 2) and 0, -1, 1, 2, 3 in B slices (k = 1).
  // The clamp matches the nine entries of the array. The slice type must be known before this
  // runs.
  const int n = std::clamp(slice->p_Inp->RDOQ_QP_Num, 1, 9);
  const int k = slice->slice_type == B_SLICE ? n / 3 : n >> 1;
  int* offsets = slice->rdoq_qp_offsets;
  std::fill(offsets, offsets + 9, 0);
  for (int i = 1; i <= k; ++i) offsets[i] = i - k - 1;
  for (int i = k + 1; i < n; ++i) offsets[i] = i - k;
}

int rdoq_pass_qp(const Slice* slice, int q, int pass) {
  // The clamp can map several passes to the same QP near either end: at q = 51 the offsets 1 and 2
  // both give 51.
  return std::clamp(q + slice->rdoq_qp_offsets[pass], -slice->p_Vid->QpBdOffsetY, 51);
}

// ---------------------------------------------------------------------------
// Candidates
// ---------------------------------------------------------------------------

namespace {

// The second rule adds the level below the rounded-down one, which gives the 8x8 CAVLC decision a
// cheaper neighbour to consider.
enum class Rule { standard, cavlc_8x8 };

// The candidates of one coefficient. The squared error of a level is formed
// from a 64-bit difference: with small scaling-list weights scale x
// coefficient passes 2^31.
template <Rule R>
inline void make_candidates(RdoqCoeffCandidates* c, int coef, int64_t scale, int q_bits,
                            double weight) {
  // Slots beyond count must read as zero, and a candidate object may be reused from an earlier
  // block.
  c->levels[0] = c->levels[1] = c->levels[2] = 0;
  c->errors[1] = c->errors[2] = 0;
  if (coef == 0) {
    c->scaled = 0;
    c->count = 1;
    c->errors[0] = 0;
    return;
  }
  // Levels are magnitudes here; the sign is kept apart. With scale 13107 and q_bits 15,
  // coefficient 1 gives {0}, 2 gives {0, 1}, 6 gives {0, 2} and 10 gives {0, 3, 4}. Under the
  // cavlc_8x8 rule, 6 gives {0, 1, 2}.
  const int64_t scaled = (int64_t)std::abs(coef) * scale;
  const int64_t q = scaled >> q_bits;
  // True when the remainder is at least half a step, so that rounding up is no worse than rounding
  // down. q_bits must be at least 1 for the half-step shift to be defined.
  const bool upper = scaled - (q << q_bits) >= ((int64_t)1 << (q_bits - 1));
  c->scaled = scaled;
  int count;
  if (q == 0) {
    count = upper ? 2 : 1;
    c->levels[1] = 1;
  } else if (upper) {
    count = 3;
    c->levels[1] = (int32_t)q;
    c->levels[2] = (int32_t)q + 1;
  } else if (R == Rule::cavlc_8x8 && q > 1) {
    count = 3;
    c->levels[1] = (int32_t)q - 1;
    c->levels[2] = (int32_t)q;
  } else {
    count = 2;
    c->levels[1] = (int32_t)q;
  }
  // The q == 0 branch writes a 1 into slot 1 before it is known to be a candidate; these lines
  // clear it again when count is 1.
  if (count < 3) c->levels[2] = 0;
  if (count < 2) c->levels[1] = 0;
  c->count = count;
  for (int i = 0; i < count; ++i) {
    // Candidate 0 gets the full cost of dropping the coefficient. For coefficient 10 in the case
    // above, scaled is 131070, so level 4 (131072) misses by 2 and level 3 (98304) by 32766.
    const double d = (double)(((int64_t)c->levels[i] << q_bits) - scaled);
    c->errors[i] = d * d * weight;
  }
}

// The CAVLC fields: dead-zone level, sign and scan position.
inline void set_cavlc_fields(RdoqCoeffCandidates* c, int coef, int64_t offset, int q_bits,
                             int position) {
  const bool several = c->count > 1;
  // This is the starting level that the CAVLC decider uses for positions it has not visited yet. A
  // position whose sole candidate is zero starts at zero, whatever the offset would give.
  c->level = several ? (int32_t)((c->scaled + offset) >> q_bits) : 0;
  c->sign = coef > 0 ? 1 : (coef < 0 ? -1 : 0);
  c->list_pos = several ? position : -1;
}

// kStop, kStart and the count of positions with a non-zero candidate.
struct CabacSpan {
  int* k_start;
  int* k_stop;
  int nonzero = 0;
  void add(const RdoqCoeffCandidates& c, int position) {
    // Positions must be added in scan order, as the latest write wins. k_stop ends at the last
    // position that may be non-zero. k_start ends at the last one with three candidates, which
    // under the standard rule means at least 1.5 steps. Neither is written when no position
    // qualifies, so the caller must initialise both.
    if (c.count < 2) return;
    ++nonzero;
    *k_stop = position;
    if (c.count == 3) *k_start = position;
  }
};

// Positions [0, count) of a block scan over coefficient rows (column offset
// block_x), qbits = qbits_base + qp_per, weights from a raster table.
template <bool Cabac, Rule R, int N>
int block_candidates(Macroblock* mb, int** rows, int block_x, int qp_per, int qp_rem,
                     QuantCoeffEntry** entries, const byte (*scan)[2], int count, int qbits_base,
                     RdoqCoeffCandidates* out, int* k_start, int* k_stop) {
  // The scan holds (x, y) pairs, and results are stored by scan index rather than raster position.
  // The return value is meaningful for CABAC; the CAVLC form never touches the span, so its
  // pointers may be null and it returns 0.
  const Slice* s = mb->cur_slice;
  const int q_bits = qbits_base + qp_per;
  const double norm = 1.0 / (N == 4 ? s->rdoq_norm_4x4 : s->rdoq_norm_8x8);
  const int32_t* err_scale = N == 4 ? rdoq_err_scale_4x4[qp_rem] : rdoq_err_scale_8x8[qp_rem];
  CabacSpan span{k_start, k_stop};
  for (int i = 0; i < count; ++i) {
    const int x = scan[i][0], y = scan[i][1];
    const QuantCoeffEntry& e = entries[y][x];
    const int coef = rows[y][block_x + x];
    make_candidates<R>(&out[i], coef, e.scale, q_bits, err_scale[N * y + x] * norm);
    if constexpr (Cabac)
      span.add(out[i], i);
    else
      set_cavlc_fields(&out[i], coef, e.rounding_offset, q_bits, i);
  }
  return span.nonzero;
}

// DC terms: luma rows[row][column] by (column, row) pairs, chroma
// rows[first][second]; the weight of position 0, qbits = qp_per + 16.
template <bool Cabac>
int dc_candidates(Macroblock* mb, int** rows, int qp_per, int qp_rem, const QuantCoeffEntry* entry,
                  const byte (*scan)[2], int count, bool chroma, RdoqCoeffCandidates* out,
                  int* k_start, int* k_stop) {
  // One quantiser entry and one weight serve the whole DC block, since its terms all come from
  // position 0 of their transform blocks.
  const int q_bits = qp_per + 16;
  const double weight = rdoq_err_scale_4x4[qp_rem][0] / mb->cur_slice->rdoq_norm_4x4;
  CabacSpan span{k_start, k_stop};
  for (int i = 0; i < count; ++i) {
    const int coef = chroma ? rows[scan[i][0]][scan[i][1]] : rows[scan[i][1]][scan[i][0]];
    make_candidates<Rule::standard>(&out[i], coef, entry->scale, q_bits, weight);
    if constexpr (Cabac)
      span.add(out[i], i);
    else
      set_cavlc_fields(&out[i], coef, entry->rounding_offset, q_bits, i);
  }
  return span.nonzero;
}

}  // namespace

int prepare_level_candidates_4x4_cabac(Macroblock* mb, int** rows, int block_x, int qp_per,
                                       int qp_rem, QuantCoeffEntry** entries,
                                       const byte (*scan)[2], RdoqCoeffCandidates* candidates,
                                       int category, int* k_start, int* k_stop) {
  // Categories other than LUMA_4x4 take 15 positions, read from the start of the given scan. For
  // an AC block the scan pointer must therefore already stand past the DC position.
  return block_candidates<true, Rule::standard, 4>(mb, rows, block_x, qp_per, qp_rem, entries,
                                                   scan, category == LUMA_4x4 ? 16 : 15, 15, candidates,
                                                   k_start, k_stop);
}
void prepare_level_candidates_4x4_cavlc(Macroblock* mb, int** rows, int block_x, int qp_per,
                                        int qp_rem, QuantCoeffEntry** entries,
                                        const byte (*scan)[2], RdoqCoeffCandidates* candidates,
                                        int category) {
  block_candidates<false, Rule::standard, 4>(mb, rows, block_x, qp_per, qp_rem, entries, scan,
                                             category == LUMA_4x4 ? 16 : 15, 15, candidates, nullptr,
                                             nullptr);
}
int prepare_level_candidates_dc4x4_cabac(Macroblock* mb, int** rows, int qp_per, int qp_rem,
                                         const QuantCoeffEntry* entry, const byte (*scan)[2],
                                         RdoqCoeffCandidates* candidates, int* k_start,
                                         int* k_stop) {
  return dc_candidates<true>(mb, rows, qp_per, qp_rem, entry, scan, 16, false, candidates, k_start,
                             k_stop);
}
void prepare_level_candidates_dc4x4_cavlc(Macroblock* mb, int** rows, int qp_per, int qp_rem,
                                          const QuantCoeffEntry* entry, const byte (*scan)[2],
                                          RdoqCoeffCandidates* candidates) {
  dc_candidates<false>(mb, rows, qp_per, qp_rem, entry, scan, 16, false, candidates, nullptr,
                       nullptr);
}
int prepare_level_candidates_chroma_dc_cabac(Macroblock* mb, int** rows, int qp_per, int qp_rem,
                                             const QuantCoeffEntry* entry, const byte (*scan)[2],
                                             RdoqCoeffCandidates* candidates, int* k_start,
                                             int* k_stop) {
  return dc_candidates<true>(mb, rows, qp_per, qp_rem, entry, scan, mb->p_Vid->chroma_dc_count,
                             true, candidates, k_start, k_stop);
}
void prepare_level_candidates_chroma_dc_cavlc(Macroblock* mb, int** rows, int qp_per, int qp_rem,
                                              const QuantCoeffEntry* entry, const byte (*scan)[2],
                                              RdoqCoeffCandidates* candidates) {
  dc_candidates<false>(mb, rows, qp_per, qp_rem, entry, scan, mb->p_Vid->chroma_dc_count, true,
                       candidates, nullptr, nullptr);
}
int prepare_level_candidates_8x8_cabac(Macroblock* mb, int** rows, int block_x, int qp_per,
                                       int qp_rem, QuantCoeffEntry** entries,
                                       const byte (*scan)[2], RdoqCoeffCandidates* candidates,
                                       int* k_start, int* k_stop) {
  return block_candidates<true, Rule::standard, 8>(mb, rows, block_x, qp_per, qp_rem, entries,
                                                   scan, 64, 16, candidates, k_start, k_stop);
}
void prepare_level_candidates_8x8_cavlc(Macroblock* mb, int** rows, int block_x, int qp_per,
                                        int qp_rem, QuantCoeffEntry** entries,
                                        const byte (*scan)[2],
                                        RdoqCoeffCandidates (*candidates)[16]) {
  // The 8x8 block is coded as four blocks of 16. Group k takes scan entries 16k to 16k + 15, so
  // the scan must already list the positions block by block. list_pos restarts at 0 in each group.
  for (int k = 0; k < 4; ++k)
    block_candidates<false, Rule::cavlc_8x8, 8>(mb, rows, block_x, qp_per, qp_rem, entries,
                                                scan + 16 * k, 16, 16, candidates[k], nullptr,
                                                nullptr);
}

// ---------------------------------------------------------------------------
// CABAC rates
// ---------------------------------------------------------------------------

namespace {

inline const BinContextModel* texture_contexts(const Macroblock* mb) {
  return mb->cur_slice->tex_ctx->contexts;
}

inline void both_bins(int32_t out[2], const BinContextModel& c) {
  out[0] = bin_cost(c, 0);
  out[1] = bin_cost(c, 1);
}

}  // namespace

// Copies the current cost of both flag values for the four neighbour-dependent contexts, so that
// estimate_coded_block_flag_cost later needs only the increment.
void estimate_cbf_bits(Macroblock* mb, int category) {
  if (!valid_category(category)) return;
  CabacRateEstimate& e = mb->cur_slice->estBitsCabac[category];
  const BinContextModel* c = texture_contexts(mb) + cabac_coded_block_flag_context(category, 0);
  for (int inc = 0; inc < 4; ++inc) both_bins(e.coded_block_flag[inc], c[inc]);
}

void estimate_significance_bits(Macroblock* mb, int category) {
  if (!valid_category(category)) return;
  CabacRateEstimate& e = mb->cur_slice->estBitsCabac[category];
  const int field = mb->field_coded ? 1 : 0;
  const IncrementMaps& maps = increment_maps();
  const uint8_t* sig_map = maps.sig[category][field];
  const uint8_t* last_map = maps.last[category][field];
  const BinContextModel* all = texture_contexts(mb);
  // Positional types count from their first coefficient.
  const int first = cabac_block_types[category].first;
  const BinContextModel* sig = all + cabac_significance_context(category, field != 0) + first;
  const BinContextModel* last = all + cabac_last_context(category, field != 0) + first;
  const int maxpos = last_position(category);
  for (int k = 0; k <= maxpos - 2; ++k) {
    both_bins(e.significance[sig_map[k]], sig[sig_map[k]]);
    both_bins(e.last[last_map[k]], last[last_map[k]]);
  }
  // The flags of position maxpos - 1 are left free, and so is every position
  // that shares their increments.
  const int k = maxpos - 1;
  // This must follow the loop, because an earlier position with the same increment would otherwise
  // write its cost back over the zero.
  e.significance[sig_map[k]][0] = e.significance[sig_map[k]][1] = 0;
  e.last[last_map[k]][0] = e.last[last_map[k]][1] = 0;
  e.significance[kNoFlag][0] = e.significance[kNoFlag][1] = 0;
  e.last[kNoFlag][0] = e.last[kNoFlag][1] = 0;
}

void estimate_level_bits(Macroblock* mb, int category) {
  if (!valid_category(category)) return;
  CabacRateEstimate& e = mb->cur_slice->estBitsCabac[category];
  const BinContextModel* all = texture_contexts(mb);
  const BinContextModel* first = all + cabac_level_first_context(category);
  const BinContextModel* rest = all + cabac_level_rest_context(category);
  for (int i = 0; i < 5; ++i) both_bins(e.greater_one[i], first[i]);
  // The upper limit follows the block type's cap, the same one that decide_levels_rdoq_cabac
  // applies to its context index, so the decider reads no slot left unfilled.
  for (int i = 0; i <= std::min<int>(cabac_block_types[category].level_cap, 4); ++i) {
    both_bins(e.level[i], rest[i]);
    // Stores the bin-cost index of the 0 bin, which is the row number of cabac_level_bit_costs. A
    // context with MPS 0 and state 10 gives row 74.
    e.level_zero_index[i] = rest[i].MPS == 0 ? 64 + rest[i].state : 63 - rest[i].state;
  }
}

void estimate_cabac_block_bits(Macroblock* mb, int category) {
  estimate_cbf_bits(mb, category);
  estimate_significance_bits(mb, category);
  estimate_level_bits(mb, category);
}

// Returns the cost of flag 0 minus the cost of flag 1, so it is positive when a coded block is the
// likelier case. The level decider can then compare an all-zero block with a coded one using this
// single number. estimate_cbf_bits must have run for the category.
int estimate_coded_block_flag_cost(Macroblock* mb, int category) {
  if (!valid_category(category)) return 0;
  const Slice* s = mb->cur_slice;
  const bool joint = s->joint_444 && !mb->p_Inp->SeparateColourPlane;
  if (cabac_is_8x8_type(category) && !joint) return 0;  // no flag is sent
  const int mask = joint ? cabac_block_type_plane(category) : 0;
  const int inc =
      coded_block_flag_increment(mb, category, mask, is_intra_mb_type_code(mb->mb_type) ? 1 : 0);
  const CabacRateEstimate& e = s->estBitsCabac[category];
  return e.coded_block_flag[inc][0] - e.coded_block_flag[inc][1];
}

// level must be 2 or more, since level 1 is fully described by the greater-one bin and would give
// j = -1. Levels past the table are computed from the same two bin costs, so both paths agree.
int cabac_level_cost(const VideoParams* p_Vid, const CabacRateEstimate* e, int ctx, int level) {
  const int j = level - 2;
  if (j < RDOQ_LEVEL_COLUMNS) return p_Vid->cabac_level_bit_costs[e->level_zero_index[ctx]][j];
  return level_bits(e->level[ctx][0], e->level[ctx][1], j);
}

// ---------------------------------------------------------------------------
// CABAC level decision
// ---------------------------------------------------------------------------

void decide_levels_rdoq_cabac(Macroblock* mb, const RdoqCoeffCandidates* candidates, int* levels,
                              int category, double lambda, int k_start, int k_stop, int nonzero,
                              int est_cbp) {
  // On a category that is not coded, levels is left untouched. Otherwise the array must hold the
  // category's full position count, and it receives magnitudes without signs.
  if (!valid_category(category)) return;
  const int level_cap = cabac_block_types[category].level_cap;
  std::fill(levels, levels + last_position(category) + 1, 0);
  if (nonzero == 0) return;
  const VideoParams* p_Vid = mb->p_Vid;
  const CabacRateEstimate& e = mb->cur_slice->estBitsCabac[category];
  const int field = mb->field_coded ? 1 : 0;
  const IncrementMaps& maps = increment_maps();
  const uint8_t* sig_map = maps.sig[category][field];
  const uint8_t* last_map = maps.last[category][field];
  auto sig = [&](int k, int bin) { return e.significance[sig_map[k]][bin]; };
  auto last = [&](int k, int bin) { return e.last[last_map[k]][bin]; };
  constexpr int kSign = 1;  // the bypass sign bin counts 1, as the level suffix
  const RdoqCoeffCandidates* c = candidates;

  // The last position: the cheapest of the positions from kStart on.
  int k_last = k_stop;
  if (nonzero > 1) {
    double acc = 0;
    // acc begins as the cost of zeroing the whole searched range. As k advances, it becomes the
    // best cost of the positions passed plus the zeroing cost of those still ahead. Positions
    // before k_start add the same to each choice and are left out.
    for (int k = k_start; k <= k_stop; ++k) acc += c[k].errors[0];
    bool first = true;
    double best = 0;
    int k = k_start;
    // A position with three candidates is taken as non-zero, so the last flag can fall no earlier.
    // Its own error and level bits are common to every choice of last position and drop out. What
    // remains is the extra cost of sending last = 1 instead of last = 0.
    if (c[k_start].count > 2) {
      acc -= c[k_start].errors[0];
      best = lambda * (last(k_start, 1) - last(k_start, 0)) + acc;
      k_last = k_start;
      first = false;
      ++k;
    }
    for (; k <= k_stop; ++k) {
      double m = c[k].errors[0] + lambda * sig(k, 0);
      // Removing this position's zeroing error first leaves acc as prefix plus tail, which is what
      // as_last needs around its own term.
      acc -= c[k].errors[0];
      if (c[k].count > 1) {
        // A non-zero level is priced here as a 1 in a fixed context. The real contexts depend on
        // the levels at higher positions, which are unknown until the backward pass.
        const int b = sig(k, 1) + e.greater_one[4][0] + kSign;
        const double as_last = c[k].errors[1] + lambda * (b + last(k, 1)) + acc;
        const double not_last = c[k].errors[1] + lambda * (b + last(k, 0));
        m = std::min(m, not_last);
        // The flag lets the first usable position win without a previous best. The strict
        // comparison keeps the earlier position on a tie.
        if (as_last < best || first) {
          k_last = k;
          best = as_last;
          first = false;
        }
      }
      acc += m;
    }
  }

  // Backward from the last position with the level contexts.
  int c1 = 1, c2 = 0;
  double total = 0, zero_total = 0;
  for (int k = k_last; k >= 0; --k) {
    const RdoqCoeffCandidates& r = c[k];
    // Sums the cost of zeroing positions 0 to k_last. Later positions are zero in both outcomes,
    // so they are left out of both totals.
    zero_total += r.errors[0];
    int best_i = -1, best_c1 = c1, best_c2 = c2;
    double best_j = 0;
    // Zero is not offered at k_last, because the last flag marks a non-zero level; best_i stays -1
    // there until a level candidate is taken.
    if (k < k_last) {
      best_i = 0;
      best_j = r.errors[0] + lambda * sig(k, 0);
    }
    const int last_bits = k == k_last ? last(k, 1) : last(k, 0);
    for (int i = 1; i < r.count; ++i) {
      const int level = r.levels[i];
      int bits = sig(k, 1) + last_bits + e.greater_one[std::min(c1, 4)][level > 1] + kSign;
      int n1, n2;
      if (level > 1) {
        bits += cabac_level_cost(p_Vid, &e, std::min<int>(c2, level_cap), level);
        n1 = 0;
        n2 = c2 + 1;
      } else {
        n1 = c1 ? c1 + 1 : 0;
        n2 = c2;
      }
      const double j = r.errors[i] + lambda * bits;
      // Candidates run from small to large, so on equal cost the smaller level stays. The context
      // state that goes with the winner is kept for the next lower position.
      if (best_i < 0 || j < best_j) {
        best_i = i;
        best_j = j;
        best_c1 = n1;
        best_c2 = n2;
      }
    }
    if (best_i < 0) best_i = 0;  // the last position always has a level candidate
    c1 = best_c1;
    c2 = best_c2;
    levels[k] = r.levels[best_i];
    total += best_j;
  }

  // The block stays coded only when that beats coding it all zero.
  if (!(zero_total + lambda * est_cbp > total)) std::fill(levels, levels + k_last + 1, 0);
}

// ---------------------------------------------------------------------------
// CAVLC bits and level decision
// ---------------------------------------------------------------------------

namespace {

inline int cavlc_positions(const VideoParams* p_Vid, int block_kind) {
  switch (block_kind) {
    case CAVLC_LUMA_16AC:
    case CAVLC_CB_16AC:
    case CAVLC_CHROMA_AC:
    case CAVLC_CR_16AC:
      return 15;
    case CAVLC_CHROMA_DC:
      return p_Vid->chroma_dc_count;
    default:
      return 16;
  }
}

// Length of a level value v (magnitude reduced where the syntax reduces it)
// at suffix length s; escapes count 28.
inline int level_code_length(int v, int s) {
  // At suffix length 0, v = 1 takes 1 bit, -1 takes 2, 7 takes 13 and -7 takes 14, while
  // magnitudes 8 to 15 take 19. At suffix length 2, magnitude 5 takes 2 + (4 >> 1) + 1 = 5 bits.
  const int m = v < 0 ? -v : v;
  if (s == 0) {
    if (m <= 7) return v >= 0 ? 2 * m - 1 : 2 * m;
    return m <= 15 ? 19 : 28;
  }
  return m - 1 < (15 << (s - 1)) ? s + ((m - 1) >> (s - 1)) + 1 : 28;
}

}  // namespace

int estimate_cavlc_block_bits(const VideoParams* p_Vid, const int* levels, const int* signs,
                              int nc, int block_kind) {
  // levels holds magnitudes and signs holds their signs, both in scan order. The deciding loop
  // calls this once per candidate and it changes no state.
  const int positions = cavlc_positions(p_Vid, block_kind);
  const bool chroma_dc = block_kind == CAVLC_CHROMA_DC;
  const bool dc_422 = chroma_dc && p_Vid->chroma_dc_count == 8;
  // The levels in scan order with the zeros before each, without branches:
  // entry n is written at every position and kept at a non-zero one.
  int magnitude[17], sign[17], run[17];
  int n = 0, zeros = 0, pending = 0;
  for (int i = 0; i < positions; ++i) {
    const int nonzero = levels[i] != 0;
    magnitude[n] = levels[i];
    sign[n] = signs[i];
    run[n] = pending;
    zeros += nonzero * pending;
    // The counter returns to zero after a non-zero level. Levels 3, 0, 0, 1, 0 give magnitudes 3,
    // 1 with runs 0, 2 and zeros = 2. The trailing zero is never counted, as total_zeros covers
    // just the zeros below the last level.
    pending = (pending + 1) * (1 - nonzero);
    n += nonzero;
  }
  // Counts the trailing ones, at most three, starting from the highest frequency. The example
  // above gives 1.
  int t = 0;
  while (t < 3 && t < n && magnitude[n - 1 - t] == 1) ++t;

  // coeff_token
  int bits;
  if (chroma_dc)
    bits = dc_422 ? coeff_token_chroma_dc_422[t][n].length : coeff_token_chroma_dc_420[t][n].length;
  else if (coeff_token_class(nc) == 3)
    bits = COEFF_TOKEN_FIXED_LENGTH;
  else
    bits = coeff_token_codes[coeff_token_class(nc)][t][n].length;
  if (n == 0) return bits;

  // Trailing-one signs, then the other levels from the highest frequency.
  bits += t;
  int suffix_length = initial_level_suffix_length(n, t);
  const int first = n - 1 - t;
  for (int k = first; k >= 0; --k) {
    int v = sign[k] < 0 ? -magnitude[k] : magnitude[k];
    // With fewer than three trailing ones, the next level cannot be 1 in magnitude, so the syntax
    // codes it one step closer to zero. A level of 3 is sent as 2 and -3 as -2.
    if (k == first && t < 3) v += v < 0 ? 1 : -1;
    bits += level_code_length(v, suffix_length);
    suffix_length = next_level_suffix_length(suffix_length, magnitude[k], k == first);
  }

  // total_zeros and the runs.
  if (n < positions) {
    if (chroma_dc)
      bits += dc_422 ? total_zeros_chroma_dc_422[n - 1][zeros].length
                     : total_zeros_chroma_dc_420[n - 1][zeros].length;
    else
      bits += total_zeros_codes[n - 1][zeros].length;
  }
  int zeros_left = zeros;
  // The run of the lowest level (k = 0) is not coded, because it equals the zeros that remain.
  // Coding also stops once none are left. The run table has seven rows, the last one serving all
  // larger counts.
  for (int k = n - 1; k > 0 && zeros_left > 0; --k) {
    bits += run_before_codes[std::min(zeros_left, 7) - 1][run[k]].length;
    zeros_left -= run[k];
  }
  return bits;
}

// Strict comparison makes the insertion sort in decide_levels_rdoq_cavlc stable: equal values stay
// in scan order.
bool compare_level_candidates(const RdoqCoeffCandidates& a, const RdoqCoeffCandidates& b) {
  return a.scaled > b.scaled;
}

void decide_levels_rdoq_cavlc(Macroblock* mb, RdoqCoeffCandidates* candidates, int* levels,
                              int block_kind, int block8x8, int block4x4, int count,
                              double lambda) {
  // A greedy search: positions are settled one at a time, and each trial counts the bits of the
  // whole block with the others held at their current levels. The result depends on visiting
  // order, and a settled position is not revisited.
  VideoParams* p_Vid = mb->p_Vid;
  count = std::clamp(count, 0, 16);

  // nC and the count entry of the block: chroma AC blocks by their own
  // component's column, the others at their luma 4x4 position.
  int nc = 0;
  int* stored_count = nullptr;
  int** counts = p_Vid->nonzero_counts[mb->mb_addr];
  if (block_kind == CAVLC_CHROMA_AC) {
    // The chroma component and the syntax block position must be set for this block before the
    // call. Counts are indexed column first, with the two components side by side and chroma rows
    // starting at 4.
    const int i = 2 * p_Vid->current_chroma_component + (mb->syntax_block_x >> 2);
    const int j = (mb->syntax_block_y >> 2) + 4;
    nc = derive_chroma_nc(mb, i, j);
    stored_count = &counts[i][j];
  } else if (block_kind != CAVLC_CHROMA_DC) {
    // Combines the 8x8 index and the 4x4 index within it. Block 3 with sub-block 1 gives column 3,
    // row 2.
    const int x4 = 2 * (block8x8 & 1) + (block4x4 & 1);
    const int y4 = 2 * (block8x8 >> 1) + (block4x4 >> 1);
    nc = derive_luma_nc(mb, CAVLC_LUMA, x4, y4);
    stored_count = &counts[x4][y4];
  }

  // Working levels start at the dead-zone levels; errors in whole-bit units.
  constexpr double kBitScale = 1.0 / 32768;
  int work[16] = {}, signs[16] = {};
  double base = 0;
  int h = -1;
  for (int i = 0; i < count; ++i) {
    RdoqCoeffCandidates& c = candidates[i];
    // This rescales the caller's candidates in place, so they must be freshly prepared for each
    // call.
    for (int k = 0; k < c.count; ++k) c.errors[k] *= kBitScale;
    work[i] = c.level;
    signs[i] = c.sign;
    // base carries the error of the other positions, counting a position not yet visited at its
    // largest candidate. It is equal for the candidates compared at one position, so it shifts
    // their costs without affecting the choice.
    base += c.errors[c.count - 1];
    // h ends at the last position that can be non-zero. It stays -1 when there is none, and then
    // nothing is visited and the output is all zero.
    if (c.count >= 2) h = i;
  }

  // Positions visited from the smallest scaled value to the largest.
  int order[16];
  int n = 0;
  for (int i = 0; i <= h; ++i) {
    int k = n++;
    while (k > 0 && compare_level_candidates(candidates[order[k - 1]], candidates[i])) {
      order[k] = order[k - 1];
      --k;
    }
    order[k] = i;
  }
  for (int v = 0; v < n; ++v) {
    const int pos = order[v];
    const RdoqCoeffCandidates& c = candidates[pos];
    if (c.count < 2) continue;
    // Takes this position's provisional error out, so that each candidate's own error can be added
    // to the trial cost; the winner's error goes back in below.
    base -= c.errors[c.count - 1];
    int best = 0;
    double best_j = 0;
    for (int i = 0; i < c.count; ++i) {
      work[pos] = c.levels[i];
      const double j =
          estimate_cavlc_block_bits(p_Vid, work, signs, nc, block_kind) * lambda + base +
          c.errors[i];
      if (i == 0 || j < best_j) {
        best = i;
        best_j = j;
      }
    }
    work[pos] = c.levels[best];
    base += c.errors[best];
  }

  int nonzero = 0;
  for (int i = 0; i < count; ++i) {
    levels[i] = i <= h ? work[i] : 0;
    nonzero += levels[i] != 0;
  }
  // CAVLC picks its coeff_token table from neighbouring counts, so the entry has to reflect the
  // decided levels, not the dead-zone ones. Chroma DC has no such entry.
  if (stored_count) *stored_count = nonzero;
}

// ---------------------------------------------------------------------------
// Macroblock passes
// ---------------------------------------------------------------------------

void refresh_cabac_rate_estimates(Macroblock* mb) {
  // The estimates are a snapshot of the contexts at the time of the call; contexts that adapt
  // later do not change them.
  const VideoParams* p_Vid = mb->p_Vid;
  for (int category : {LUMA_4x4, LUMA_16AC, LUMA_16DC}) estimate_cabac_block_bits(mb, category);
  if (mb->p_Inp->Transform8x8Mode) estimate_cabac_block_bits(mb, LUMA_8x8);
  if (p_Vid->colour_format != YUV400) {
    estimate_cabac_block_bits(mb, CHROMA_AC);
    estimate_cabac_block_bits(mb, p_Vid->colour_format == YUV420 ? CHROMA_DC : CHROMA_DC_2x4);
  }
}

namespace {

// The slice's mode decision; the full decision leaves its winner to be applied.
void decide_mb_mode(Macroblock* mb) {
  mb->cur_slice->choose_mb_mode(mb);
  apply_pending_mb_decision(mb);
  finish_mb_mode_decision(mb);
}

}  // namespace

// The decision runs at the current QP and the result is emitted at once, with no store to compare
// against.
void code_mb_rdoq_single_qp(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  p_Vid->mode_decision_qp = p_Vid->current_qp;
  if (mb->cur_slice->symbol_mode != 0) refresh_cabac_rate_estimates(mb);
  decide_mb_mode(mb);
  emit_macroblock(mb, 1);
}

// Tries the macroblock at several QPs, keeps the cheapest result in the best store and emits that
// one. The CABAC estimates are taken once before the loop, so the passes are compared on equal
// rates.
void code_mb_rdoq_multi_qp(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  Slice* s = mb->cur_slice;
  RdStore* best = &s->rd_store_rdoq_multi_qp;
  RdStore* trial = &s->rd_store_rdoq;
  const int q = p_Vid->current_qp;
  p_Vid->mode_decision_qp = q;
  s->rdoq_cp_mv_pass = 0;
  // A starting cost this high lets the first pass, which runs at the unshifted QP, become the
  // best.
  best->rd_cost = 1e30;
  if (p_Inp->SymbolMode != 0) refresh_cabac_rate_estimates(mb);

  const int passes = std::clamp(p_Inp->RDOQ_QP_Num, 1, 9);
  for (int i = 0; i < passes; ++i) {
    s->rd_store_in_use = trial;
    const int pass_qp = rdoq_pass_qp(s, q, i);
    p_Vid->current_qp = pass_qp;
    // State left by the previous pass is cleared before the new QP is set on the macroblock, and
    // the QP-dependent state is refreshed before the decision reads it.
    reset_mb_coding_state(mb);
    mb->qp = (int16_t)pass_qp;
    refresh_mb_qp_state(mb);
    decide_mb_mode(mb);
    // The comparison is strict, so on equal cost the QP tried earlier is kept.
    if (best->rd_cost > trial->rd_cost) copy_mb_rd_state(mb, best, trial);
    // Set after the first pass, so that later passes can tell that motion from an earlier one is
    // available.
    if (p_Inp->RDOQ_CP_MV) s->rdoq_cp_mv_pass = 1;
    // Early exit, tested after a pass has been compared. With QP 30 still best and offsets
    // reaching 4, the pass at 32 ends the loop and 33 and 34 are not tried. It also ends on a
    // trial without coefficients that is not a copy macroblock, or when the best result is a copy
    // macroblock without coefficients.
    if (p_Inp->RDOQ_Fast &&
        (pass_qp - best->qp > 1 || (trial->cbp == 0 && trial->mb_type != MB_COPY) ||
         (best->mb_type == MB_COPY && best->cbp == 0)))
      break;
  }

  reset_mb_coding_state(mb);
  // The winner may come from any pass, so its store is made current and its decision restored
  // before the macroblock is written.
  s->rd_store_in_use = best;
  restore_stored_mb_decision(mb);
  emit_macroblock(mb, 1);
  // The loop left the last pass's QP here. Without this line the next macroblock would centre its
  // offsets on that value.
  p_Vid->current_qp = q;
}

void code_mb_rdoq(Macroblock* mb) {
  if (mb->p_Inp->RDOQ_QP_Num < 2)
    code_mb_rdoq_single_qp(mb);
  else
    code_mb_rdoq_multi_qp(mb);
}

// Limits a later pass to the mode that won so far, so the best store must already hold a result. A
// stored mode outside the table leaves nothing allowed.
void restrict_modes_to_best(Macroblock* mb, ModeDecisionParams* params) {
  const Slice* s = mb->cur_slice;
  const InputParams* p_Inp = mb->p_Inp;
  int16_t* allowed = params->mode_allowed;
  std::fill(allowed, allowed + MAX_MB_MODES, 0);
  const int mode = s->rd_store_rdoq_multi_qp.mb_type;
  if (mode >= 0 && mode < MAX_MB_MODES) allowed[mode] = 1;
  // An 8x8-partitioned winner also needs its sub-block modes 4 to 7, which follow the search
  // switches for the slice type. With Transform8x8Mode at 2, just mode 4 is considered.
  if (mode != MB_P8x8) return;
  const bool b = s->slice_type == B_SLICE;
  allowed[4] = (int16_t)(b ? p_Inp->BSliceSearch8x8 : p_Inp->PSliceSearch8x8);
  if (p_Inp->Transform8x8Mode == 2) return;
  allowed[5] = (int16_t)(b ? p_Inp->BSliceSearch8x4 : p_Inp->PSliceSearch8x4);
  allowed[6] = (int16_t)(b ? p_Inp->BSliceSearch4x8 : p_Inp->PSliceSearch4x8);
  allowed[7] = (int16_t)(b ? p_Inp->BSliceSearch4x4 : p_Inp->PSliceSearch4x4);
}

namespace {

// Width and height in 4x4 blocks by block type 0..7.
constexpr int kBlockWidth4[8] = {4, 4, 4, 2, 2, 2, 1, 1};
constexpr int kBlockHeight4[8] = {4, 4, 2, 4, 2, 1, 2, 1};

}  // namespace

Mv fetch_stored_motion_cost(Macroblock* mb, distblk* cost, int ref, int list, int block_x,
                            int block_y, int block_type, int block8x8) {
  Slice* s = mb->cur_slice;
  Mv v;
  // This branch reads what keep_motion_of_8x8_block saved under the same transform flag, and it is
  // the one place where cost is written. In the other branch the caller's value stays.
  if (mb->p_Inp->Transform8x8Mode == 1 && block_type == 4) {
    const int t8 = mb->luma_transform_size_8x8_flag ? 1 : 0;
    v = s->rdoq_cp_mv[t8][list][ref][block_y][block_x];
    *cost = s->rdoq_cp_cost[t8][list][ref][block8x8];
  } else {
    v = s->rd_store_rdoq_multi_qp.mv[list][ref][block_type][block_y][block_x];
  }
  const int t = std::clamp(block_type, 0, 7);
  // The vector is spread over the 4x4 units the partition covers, so later reads at any of them
  // see it. Type 5 at column 2, row 0 is two units wide and one high, and fills columns 2 and 3 of
  // row 0.
  Mv** rows = s->all_mv[list][ref][block_type];
  for (int j = block_y; j < block_y + kBlockHeight4[t]; ++j)
    for (int i = block_x; i < block_x + kBlockWidth4[t]; ++i) rows[j][i] = v;
  return v;
}

// Saves the vector and cost of one 8x8 block for fetch_stored_motion_cost, separately for each
// transform size. It does nothing when no buffer exists for that size. Block 3 covers columns and
// rows 2 to 3, and the vector is taken from its top-left unit.
void keep_motion_of_8x8_block(Macroblock* mb, int list, int ref, int block8x8) {
  Slice* s = mb->cur_slice;
  const int t8 = mb->luma_transform_size_8x8_flag ? 1 : 0;
  if (!s->rdoq_cp_mv[t8]) return;
  const int x = 2 * (block8x8 & 1), y = 2 * (block8x8 >> 1);
  const Mv v = s->all_mv[list][ref][4][y][x];
  for (int j = y; j < y + 2; ++j)
    for (int i = x; i < x + 2; ++i) s->rdoq_cp_mv[t8][list][ref][j][i] = v;
  s->rdoq_cp_cost[t8][list][ref][block8x8] = mb->p_Vid->motion_cost[4][list][ref][block8x8];
}

void copy_mb_rd_state(Macroblock* mb, RdStore* dst, const RdStore* src) {
  const VideoParams* p_Vid = mb->p_Vid;
  const Slice* s = mb->cur_slice;
  // The members first, then the arrays behind the pointers.
  imgpel*** recon = dst->recon;
  int**** ac_levels = dst->ac_levels;
  int*** dc_levels = dst->dc_levels;
  Mv***** mv = dst->mv;
  byte** intra_modes = dst->intra_modes;
  byte*** refs = dst->refs;
  *dst = *src;
  dst->recon = recon;
  dst->ac_levels = ac_levels;
  dst->dc_levels = dc_levels;
  dst->mv = mv;
  dst->intra_modes = intra_modes;
  dst->refs = refs;

  for (int j = 0; j < 16; ++j) memcpy(recon[0][j], src->recon[0][j], 16 * sizeof(imgpel));
  const bool chroma = p_Vid->colour_format != YUV400;
  if (chroma)
    for (int uv = 1; uv < 3; ++uv)
      for (int j = 0; j < p_Vid->MbHeightC; ++j)
        memcpy(recon[uv][j], src->recon[uv][j], (size_t)p_Vid->MbWidthC * sizeof(imgpel));
  // Levels: [8x8 block][4x4 block][levels, runs][65], luma blocks first.
  const size_t ac_blocks = 4 + (size_t)p_Vid->chroma_blocks8x8;
  // One copy spans all blocks, which requires both stores to hold these arrays in contiguous
  // memory. The same holds for the DC levels, references and vectors below.
  memcpy(&ac_levels[0][0][0][0], &src->ac_levels[0][0][0][0], ac_blocks * 4 * 2 * 65 * sizeof(int));
  memcpy(&dc_levels[0][0][0], &src->dc_levels[0][0][0], 3 * 2 * 18 * sizeof(int));
  memcpy(&refs[0][0][0], &src->refs[0][0][0], 2 * 4 * 4);
  const bool intra_slice = s->slice_type == I_SLICE || s->slice_type == SI_SLICE;
  if (!intra_slice && mv && src->mv)
    memcpy(&mv[0][0][0][0][0], &src->mv[0][0][0][0][0],
           (size_t)2 * std::max<int>(s->list_capacity, 1) * NUM_ME_BLOCK_TYPES * 16 * sizeof(Mv));
}
