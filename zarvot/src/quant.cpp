// Quantisers of every block kind and family, and their per-slice selectors.
//
// One template per block shape does the work; the family (plain, adaptive
// rounding, RDOQ) and the kind (4x4, AC, 8x8, DC) are template arguments, so
// the inner loops carry no test of either. Products of a coefficient with a
// forward scale, and the adaptive-rounding measure, are formed in 64 bits:
// with a small scaling-list weight the 8x8 and DC products pass 2^31.
#include "quant.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <type_traits>

#include "global.h"
#include "mb_writers.h"
#include "params.h"
#include "mode_decision.h"
#include "quant_common.h"
#include "rdoq.h"
#include "slice.h"

// Turns transformed coefficients into signed levels with zero runs, overwriting the coefficients
// in place with the values left for reconstruction. The selectors at the end store quantiser and
// decider pointers in the slice, so they must run before a block is quantised through it. A
// quantiser entry point picks a template instance, which takes magnitudes either from scale and
// rounding offset or, for RDOQ, from a decider that weighs candidate levels with a lambda. One
// scan-order pass then caps, signs and lists the levels, ends the list with a zero level and
// reports whether it holds a level.
const byte chroma_dc_scan_420[4][2] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}};
// The first byte picks the row pointer and the second the column, the reverse of the (column, row)
// pairs in the luma scans. The order is not row by row: {1, 0} comes third, ahead of {0, 2}, so
// changing it changes the runs and not just the loop.
const byte chroma_dc_scan_422[8][2] = {{0, 0}, {0, 1}, {1, 0}, {0, 2},
                                       {0, 3}, {1, 1}, {1, 2}, {1, 3}};

namespace {

// Plain and adaptive compute the same level from the same entry; adaptive also stores how far the
// scaled value lay from that level. RDOQ ignores the rounding offset here and takes its magnitudes
// from a decider.
enum class Family { plain, adaptive, rdoq };

// Shapes of the block quantisers: the first scan position, the base of the
// quantisation shift and the rounding shift of the dequantised value.
struct Kind4x4 {
  static constexpr int first = 0, end = 16, qbits_base = 15, dq_shift = 4;
};
// Starts at position 1 because the DC term is quantised separately by quantise_dc; position 0 must
// come through this pass unchanged.
struct KindAc {
  static constexpr int first = 1, end = 16, qbits_base = 15, dq_shift = 4;
};
// An end of 64 is also what makes the templates use 8 as the block width. The larger shifts belong
// to the 8x8 transform, whose scaling differs from the 4x4 one.
struct Kind8x8 {
  static constexpr int first = 0, end = 64, qbits_base = 16, dq_shift = 6;
};

// Borrowed pointers into the caller's buffers. The level array needs one entry more than there are
// positions, for the closing zero; a full 4x4 block writes 17 levels but 16 runs.
struct ListOut {
  int* levels;
  int* runs;
};

// Scan positions [first, end) of one block into one (levels, runs) list.
// decided holds the decider's magnitude of position i at decided[i]
// (the caller offsets it); raster, when given, the plain magnitude of
// every position in raster order. Returns 1 when a level is non-zero.
template <class K, Family F>
inline int quantise_positions(int** rows, const QuantRequest* q, int first, int end, int qp_per,
                              int cap, int weight, const int* decided, ListOut out,
                              const int* raster = nullptr) {
  constexpr int n = K::end == 64 ? 8 : 4;
  // One more in qp_per doubles the quantiser step, hence one more bit of shift: a 4x4 block with
  // qp_per 2 shifts by 17.
  const int q_bits = K::qbits_base + qp_per;
  // Half of the dequantisation divisor, so the value is rounded and not truncated: 8 for a shift
  // of 4, 32 for a shift of 6.
  const int dq_round = 1 << (K::dq_shift - 1);
  const int block_x = q->block_x;
  const byte(*scan)[2] = q->scan;
  QuantCoeffEntry** entries = q->entries;
  const byte* cost_by_run = q->cost_by_run;
  // The run starts from zero in every call, so zeros at the end of one of the four 8x8 lists do
  // not carry over into the next.
  int cost = 0, run = 0, k = 0;
  for (int i = first; i < end; ++i) {
    const int x = scan[i][0], y = scan[i][1];
    // rows already points at the block's first row, so just the column offset is added. The
    // entries are indexed relative to the block and take no offset.
    int* c = &rows[y][block_x + x];
    const int coef = *c;
    int* adjust = nullptr;
    if constexpr (F == Family::adaptive) {
      // The measure is cleared before the zero tests, so positions that end without a level leave
      // 0 and not the value of an earlier block.
      adjust = &q->adjust_rows[y][block_x + x];
      *adjust = 0;
    }
    // A zero coefficient is skipped before its magnitude is looked up, so whatever decided or
    // raster holds at that position has no effect.
    if (coef == 0) {
      ++run;
      continue;
    }
    const QuantCoeffEntry& e = entries[y][x];
    int level;
    int64_t scaled = 0;
    if constexpr (F == Family::rdoq) {
      level = decided[i];
    } else if (raster) {
      // This path leaves scaled at 0. That suits the plain family, but the adaptive measure below
      // needs the real product, so raster must stay null for adaptive blocks.
      level = raster[y * n + x];
    } else {
      // The offset sets how much of a step is rounded up. With coefficient 10, scale 8192, offset
      // 10922 and 15 bits, (81920 + 10922) >> 15 gives 2; an offset of 16384 would give 3.
      scaled = (int64_t)std::abs(coef) * e.scale;
      level = (int)((scaled + e.rounding_offset) >> q_bits);
    }
    // The coefficient is cleared as well as counted in the run, so reconstruction sees the same
    // zero that the list implies.
    if (level == 0) {
      *c = 0;
      ++run;
      continue;
    }
    // Capped before the measure, the cost and the dequantised value are formed, so all three
    // describe the level that is really listed. The measure is the weighted distance from that
    // level, halved and rounded: product 81920, level 2, 15 bits and weight 8 give (32768 + 8 *
    // 16384) >> 16 = 2. It is negative when the level was rounded far enough up.
    level = std::min(level, cap);
    if constexpr (F == Family::adaptive)
      *adjust = (int)((((int64_t)1 << q_bits) +
                       (int64_t)weight * (scaled - ((int64_t)level << q_bits))) >>
                      (q_bits + 1));
    // Must come before run is reset: a magnitude of 1 is priced by the zeros in front of it, a
    // larger one by a fixed cost whatever its run.
    cost += level > 1 ? LARGE_LEVEL_COST : cost_by_run[run];
    // Magnitudes from the deciders and the raster pass carry no sign, so it is taken from the
    // coefficient read before the overwrite.
    const int signed_level = coef < 0 ? -level : level;
    *c = (int)dequantise(signed_level, e.inverse_scale, qp_per, dq_round, K::dq_shift);
    out.levels[k] = signed_level;
    out.runs[k] = run;
    ++k;
    run = 0;
  }
  // A listed level is non-zero, so a zero marks the end, and trailing zeros are not recorded.
  // Scan-order levels 5, 0, 0, -1, 0... become levels 5, -1, 0 with runs 0, 2. The cost is added
  // to the caller's total, which can thus span several blocks and must be initialised by the
  // caller.
  out.levels[k] = 0;
  *q->coeff_cost += cost;
  return k > 0;
}

// Limits levels to what the CAVLC writer is given to code; with a non-zero symbol_mode (CABAC)
// there is no limit.
inline int cavlc_cap(const Macroblock* mb) {
  return mb->cur_slice->symbol_mode ? INT_MAX : CAVLC_LEVEL_LIMIT;
}

// The plain magnitude of every position of the block's scan in one pass
// without branches, kept in raster order when Keep (the DC term of an AC
// block is not one); false when all are 0, as in most blocks of the mode
// decision's trials. 8x8 blocks keep the magnitudes for the scan-order
// pass; 4x4 blocks, mostly without levels, only test them.
template <class K, bool Keep>
inline bool raster_levels(int** rows, const QuantRequest* q, int qp_per, int* levels) {
  constexpr int n = K::end == 64 ? 8 : 4;
  const int q_bits = K::qbits_base + qp_per;
  // Collects the bits of the magnitudes with OR, which avoids a branch per coefficient; one
  // non-zero magnitude is enough to make it non-zero. A zero coefficient adds its offset >>
  // q_bits, so a large offset may send an empty block on to the scan pass, which still gives the
  // right result.
  int64_t any = 0;
  for (int y = 0; y < n; ++y) {
    const int* c = rows[y] + q->block_x;
    const QuantCoeffEntry* e = q->entries[y];
    // For AC blocks row 0 starts at column 1; otherwise a large DC term would defeat the early
    // exit for a block whose AC terms all quantise to 0.
    for (int x = K::first && y == 0 ? 1 : 0; x < n; ++x) {
      const int64_t level = ((int64_t)std::abs(c[x]) * e[x].scale + e[x].rounding_offset) >> q_bits;
      if constexpr (Keep) levels[y * n + x] = (int)level;
      any |= level;
    }
  }
  return any != 0;
}

// What the scan-order pass leaves for a block without levels: its scan
// positions (the DC term of an AC block is not one) and rounding measures
// cleared, an empty list.
template <class K, Family F>
inline int clear_block(int** rows, const QuantRequest* q) {
  constexpr int n = K::end == 64 ? 8 : 4;
  for (int y = 0; y < n; ++y)
    for (int x = K::first && y == 0 ? 1 : 0; x < n; ++x) {
      rows[y][q->block_x + x] = 0;
      if constexpr (F == Family::adaptive) q->adjust_rows[y][q->block_x + x] = 0;
    }
  // The runs and the cost stay untouched: a reader stops at the zero level, and an empty block
  // would have added a cost of 0.
  q->levels[0] = 0;
  return 0;
}

// Common path of the single-list quantisers: test for an empty block or ask the decider, then run
// the scan-order pass over the shape's positions.
template <class K, Family F>
int quantise_block(Macroblock* mb, int** rows, const QuantRequest* q) {
  const QuantTables* tables = mb->p_Vid->p_Quant;
  const int qp_per = tables->qp_per_matrix[q->qp];
  // The plain 8x8 quantiser takes the raster pass's magnitudes.
  constexpr bool keep = F == Family::plain && std::is_same_v<K, Kind8x8>;
  // Has two uses: raster-order magnitudes for plain 8x8 blocks, scan-order magnitudes for RDOQ. In
  // the other cases it stays unset and is not read.
  int decided[64];
  // RDOQ skips this shortcut and leaves the choice of levels, including an empty block, to its
  // decider.
  if constexpr (F != Family::rdoq)
    if (!raster_levels<K, keep>(rows, q, qp_per, decided)) return clear_block<K, F>(rows, q);
  // The single 8x8 list gets no CAVLC limit; the four-list variant below applies it instead.
  const int cap = std::is_same_v<K, Kind8x8> ? INT_MAX : cavlc_cap(mb);
  // The 4x4 deciders are reached through the slice because they depend on the entropy mode. The
  // single-list 8x8 case calls the CABAC decider directly, whatever symbol_mode says.
  if constexpr (F == Family::rdoq) {
    Slice* slice = mb->cur_slice;
    if constexpr (std::is_same_v<K, Kind4x4>)
      slice->rdoq_levels_4x4_fn(mb, rows, q, decided);
    else if constexpr (std::is_same_v<K, KindAc>)
      slice->rdoq_levels_ac4x4_fn(mb, rows, q, decided + 1);  // entry i - 1: position i
    else
      decide_levels_8x8_cabac(mb, rows, q->block_x, qp_per, tables->qp_rem_matrix[q->qp],
                              q->entries, q->scan, decided);
  }
  return quantise_positions<K, F>(rows, q, K::first, K::end, qp_per, cap,
                                  mb->p_Vid->rounding_weight, decided, ListOut{q->levels, q->runs},
                                  keep ? decided : nullptr);
}

// 8x8 block into four lists: scan positions 16k..16k + 15 fill list k.
template <Family F>
int quantise_block_4list(Macroblock* mb, int** rows, const QuantRequest* q, int*** lists) {
  // Writes to lists and not to q->levels or q->runs. There is no early exit for empty blocks; the
  // scan pass clears the coefficients and ends all four lists.
  const QuantTables* tables = mb->p_Vid->p_Quant;
  const int qp_per = tables->qp_per_matrix[q->qp];
  int decided[64];
  if constexpr (F == Family::rdoq)
    decide_levels_8x8_cavlc(mb, rows, q->block_y, q->block_x, qp_per, tables->qp_rem_matrix[q->qp],
                            q->entries, q->scan, decided);
  // The plain and adaptive lists are limited in either entropy mode, the RDOQ lists never.
  const int cap = F == Family::rdoq ? INT_MAX : CAVLC_LEVEL_LIMIT;
  // Combined with |= and not ||, which would stop at the first list with a level and leave the
  // later lists without an end and their coefficients unquantised.
  int nonzero = 0;
  for (int k = 0; k < 4; ++k)
    nonzero |= quantise_positions<Kind8x8, F>(rows, q, 16 * k, 16 * k + 16, qp_per, cap,
                                              mb->p_Vid->rounding_weight, decided,
                                              ListOut{lists[k][0], lists[k][1]});
  return nonzero;
}

// DC terms: 16 + qp_per shift, twice the offset of position (0,0), no cost.
enum class DcKind {
  luma,        // 16 terms, rows[row][column] by the (column, row) scan; the level stays
  chroma_420,  // 4 terms of row 0 in array order; (inverse x level) << qp_per stays
  chroma_422,  // 8 terms, rows[first byte][second byte]; as 4:2:0
};

// One entry serves all terms, since they are all DC values of their blocks. In 4:2:0 the term
// order agrees with the decider's magnitudes as long as entry i of the scan passed in is {0, i},
// as in chroma_dc_scan_420.
template <DcKind D, Family F>
int quantise_dc(Macroblock* mb, int** rows, int qp, int* levels, int* runs,
                const QuantCoeffEntry* entry, const byte (*scan)[2]) {
  constexpr int count = D == DcKind::luma ? 16 : (D == DcKind::chroma_420 ? 4 : 8);
  const QuantTables* tables = mb->p_Vid->p_Quant;
  const int qp_per = tables->qp_per_matrix[qp];
  // One bit more than the 4x4 shift, so the offset is doubled to keep the same rounding fraction.
  // Coefficient 20, scale 8192, offset 10922 and qp_per 0 give (163840 + 21844) >> 16 = 2.
  const int q_bits = 16 + qp_per;
  const int cap = cavlc_cap(mb);
  const int64_t scale = entry->scale;
  const int64_t offset = 2 * (int64_t)entry->rounding_offset;
  const int inverse = entry->inverse_scale;
  int decided[16];
  // The last argument is the block category of the CABAC deciders; the CAVLC versions take it
  // unused so that both fit the same pointer.
  if constexpr (F == Family::rdoq) {
    Slice* slice = mb->cur_slice;
    const int qp_rem = tables->qp_rem_matrix[qp];
    if constexpr (D == DcKind::luma)
      slice->rdoq_levels_dc4x4_fn(mb, rows, qp_per, qp_rem, entry, scan, decided, 0);
    else
      slice->rdoq_levels_chroma_dc_fn(mb, rows, qp_per, qp_rem, entry, scan, decided,
                                      D == DcKind::chroma_420 ? 6 : 8);
  }
  int run = 0, k = 0;
  for (int i = 0; i < count; ++i) {
    int* c;
    if constexpr (D == DcKind::luma)
      c = &rows[scan[i][1]][scan[i][0]];
    else if constexpr (D == DcKind::chroma_420)
      c = &rows[0][i];
    else
      c = &rows[scan[i][0]][scan[i][1]];
    const int coef = *c;
    if (coef == 0) {
      ++run;
      continue;
    }
    int level;
    if constexpr (F == Family::rdoq)
      level = decided[i];
    else
      level = (int)(((int64_t)std::abs(coef) * scale + offset) >> q_bits);
    if (level == 0) {
      *c = 0;
      ++run;
      continue;
    }
    level = std::min(level, cap);
    const int signed_level = coef < 0 ? -level : level;
    // Luma keeps the bare level, so the caller has to scale it later. Chroma is scaled by inverse
    // and qp_per here, with round and shift 0, so no precision is dropped.
    if constexpr (D == DcKind::luma)
      *c = signed_level;
    else
      *c = (int)dequantise(signed_level, inverse, qp_per, 0, 0);
    levels[k] = signed_level;
    runs[k] = run;
    ++k;
    run = 0;
  }
  // As in the block quantisers, the zero level ends the list, so levels needs room for the term
  // count plus one.
  levels[k] = 0;
  return k > 0;
}

}  // namespace

// --- Plain ---
int quantise_4x4_plain(Macroblock* mb, int** rows, const QuantRequest* q) {
  return quantise_block<Kind4x4, Family::plain>(mb, rows, q);
}
int quantise_ac4x4_plain(Macroblock* mb, int** rows, const QuantRequest* q) {
  return quantise_block<KindAc, Family::plain>(mb, rows, q);
}
int quantise_8x8_plain(Macroblock* mb, int** rows, const QuantRequest* q) {
  return quantise_block<Kind8x8, Family::plain>(mb, rows, q);
}
int quantise_8x8_cavlc_plain(Macroblock* mb, int** rows, const QuantRequest* q, int*** lists) {
  return quantise_block_4list<Family::plain>(mb, rows, q, lists);
}
int quantise_dc4x4_plain(Macroblock* mb, int** rows, int qp, int* levels, int* runs,
                         const QuantCoeffEntry* entry, const byte (*scan)[2]) {
  return quantise_dc<DcKind::luma, Family::plain>(mb, rows, qp, levels, runs, entry, scan);
}
int quantise_dc2x2_plain(Macroblock* mb, int** rows, int qp, int* levels, int* runs,
                         const QuantCoeffEntry* entry, const byte (*scan)[2]) {
  return quantise_dc<DcKind::chroma_420, Family::plain>(mb, rows, qp, levels, runs, entry, scan);
}
int quantise_dc2x4_plain(Macroblock* mb, int** rows, int qp, int* levels, int* runs,
                         const QuantCoeffEntry* entry, const byte (*scan)[2]) {
  return quantise_dc<DcKind::chroma_422, Family::plain>(mb, rows, qp, levels, runs, entry, scan);
}

// --- Adaptive rounding ---
int quantise_4x4_adaptive(Macroblock* mb, int** rows, const QuantRequest* q) {
  return quantise_block<Kind4x4, Family::adaptive>(mb, rows, q);
}
int quantise_ac4x4_adaptive(Macroblock* mb, int** rows, const QuantRequest* q) {
  return quantise_block<KindAc, Family::adaptive>(mb, rows, q);
}
int quantise_8x8_adaptive(Macroblock* mb, int** rows, const QuantRequest* q) {
  return quantise_block<Kind8x8, Family::adaptive>(mb, rows, q);
}
int quantise_8x8_cavlc_adaptive(Macroblock* mb, int** rows, const QuantRequest* q, int*** lists) {
  return quantise_block_4list<Family::adaptive>(mb, rows, q, lists);
}
// The chroma DC terms keep no rounding measure.
int quantise_dc2x2_adaptive(Macroblock* mb, int** rows, int qp, int* levels, int* runs,
                            const QuantCoeffEntry* entry, const byte (*scan)[2]) {
  return quantise_dc<DcKind::chroma_420, Family::plain>(mb, rows, qp, levels, runs, entry, scan);
}
int quantise_dc2x4_adaptive(Macroblock* mb, int** rows, int qp, int* levels, int* runs,
                            const QuantCoeffEntry* entry, const byte (*scan)[2]) {
  return quantise_dc<DcKind::chroma_422, Family::plain>(mb, rows, qp, levels, runs, entry, scan);
}

// --- RDOQ ---
int quantise_4x4_rdoq(Macroblock* mb, int** rows, const QuantRequest* q) {
  return quantise_block<Kind4x4, Family::rdoq>(mb, rows, q);
}
int quantise_ac4x4_rdoq(Macroblock* mb, int** rows, const QuantRequest* q) {
  return quantise_block<KindAc, Family::rdoq>(mb, rows, q);
}
// Relies on the CABAC decider even though nothing here checks the entropy mode; CAVLC streams need
// the four-list version.
int quantise_8x8_rdoq(Macroblock* mb, int** rows, const QuantRequest* q) {
  return quantise_block<Kind8x8, Family::rdoq>(mb, rows, q);
}
int quantise_8x8_cavlc_rdoq(Macroblock* mb, int** rows, const QuantRequest* q, int*** lists) {
  return quantise_block_4list<Family::rdoq>(mb, rows, q, lists);
}
int quantise_dc4x4_rdoq(Macroblock* mb, int** rows, int qp, int* levels, int* runs,
                        const QuantCoeffEntry* entry, const byte (*scan)[2]) {
  return quantise_dc<DcKind::luma, Family::rdoq>(mb, rows, qp, levels, runs, entry, scan);
}
int quantise_dc2x2_rdoq(Macroblock* mb, int** rows, int qp, int* levels, int* runs,
                        const QuantCoeffEntry* entry, const byte (*scan)[2]) {
  return quantise_dc<DcKind::chroma_420, Family::rdoq>(mb, rows, qp, levels, runs, entry, scan);
}
int quantise_dc2x4_rdoq(Macroblock* mb, int** rows, int qp, int* levels, int* runs,
                        const QuantCoeffEntry* entry, const byte (*scan)[2]) {
  return quantise_dc<DcKind::chroma_422, Family::rdoq>(mb, rows, qp, levels, runs, entry, scan);
}

// --- Level deciders ---
namespace {

// The lambda follows the slice type, the reference status and the QP held in VideoParams, not the
// QP of the request that selects the scales.
double rdoq_lambda(const Macroblock* mb) {
  const VideoParams* p_Vid = mb->p_Vid;
  const int row = decision_lambda_row(p_Vid->slice_type, p_Vid->nal_reference_idc);
  return p_Vid->lambdas[row][p_Vid->current_qp].mode_decision_lambda;
}

// ac must be 0 or 1, as it serves both as a flag and as a count: it skips the DC entry of the scan
// and shortens the list to 15. For AC blocks decided[0] is then scan position 1, which is why
// quantise_block passes its array shifted by one.
void decide_cavlc_block(Macroblock* mb, int** rows, const QuantRequest* q, int* decided, int ac) {
  const QuantTables* tables = mb->p_Vid->p_Quant;
  RdoqCoeffCandidates candidates[16];
  const int category = ac ? (int)q->block_category : (int)LUMA_4x4;
  prepare_level_candidates_4x4_cavlc(mb, rows, q->block_x, tables->qp_per_matrix[q->qp],
                                     tables->qp_rem_matrix[q->qp], q->entries, q->scan + ac,
                                     candidates, category);
  // AC blocks of any category other than CHROMA_AC are coded as luma 16x16 AC.
  const int kind =
      ac ? (q->block_category == CHROMA_AC ? CAVLC_CHROMA_AC : CAVLC_LUMA_16AC) : CAVLC_LUMA;
  // Sample offsets inside the macroblock become an 8x8 index and a 4x4 index within it: block_x 12
  // and block_y 4 give b8 = 1 and b4 = 3.
  const int b8 = (q->block_x >> 3) + 2 * (q->block_y >> 3);
  const int b4 = 2 * ((q->block_y >> 2) & 1) + ((q->block_x >> 2) & 1);
  decide_levels_rdoq_cavlc(mb, candidates, decided, kind, b8, b4, 16 - ac, rdoq_lambda(mb));
}

// CABAC counterpart with the same ac convention. The candidate step also returns the range k_start
// to k_stop and whether there are non-zero candidates, and the decision additionally weighs the
// estimated cost of the coded block flag.
void decide_cabac_block(Macroblock* mb, int** rows, const QuantRequest* q, int* decided, int ac) {
  const QuantTables* tables = mb->p_Vid->p_Quant;
  RdoqCoeffCandidates candidates[16];
  const int category = ac ? (int)q->block_category : (int)LUMA_4x4;
  int k_start = 0, k_stop = 0;
  const int nonzero = prepare_level_candidates_4x4_cabac(
      mb, rows, q->block_x, tables->qp_per_matrix[q->qp], tables->qp_rem_matrix[q->qp], q->entries,
      q->scan + ac, candidates, category, &k_start, &k_stop);
  const int est_cbp = estimate_coded_block_flag_cost(mb, category);
  decide_levels_rdoq_cabac(mb, candidates, decided, category, rdoq_lambda(mb), k_start, k_stop,
                           nonzero, est_cbp);
}

}  // namespace

void decide_levels_4x4_cavlc(Macroblock* mb, int** rows, const QuantRequest* q, int* decided) {
  decide_cavlc_block(mb, rows, q, decided, 0);
}
void decide_levels_4x4_cabac(Macroblock* mb, int** rows, const QuantRequest* q, int* decided) {
  decide_cabac_block(mb, rows, q, decided, 0);
}
void decide_levels_ac4x4_cavlc(Macroblock* mb, int** rows, const QuantRequest* q, int* decided) {
  decide_cavlc_block(mb, rows, q, decided, 1);
}
void decide_levels_ac4x4_cabac(Macroblock* mb, int** rows, const QuantRequest* q, int* decided) {
  decide_cabac_block(mb, rows, q, decided, 1);
}

// The luma DC block is decided as block 0 of the macroblock, hence the two zero indices.
void decide_levels_dc4x4_cavlc(Macroblock* mb, int** rows, int qp_per, int qp_rem,
                               const QuantCoeffEntry* entry, const byte (*scan)[2], int* decided,
                               int) {
  RdoqCoeffCandidates candidates[16];
  prepare_level_candidates_dc4x4_cavlc(mb, rows, qp_per, qp_rem, entry, scan, candidates);
  decide_levels_rdoq_cavlc(mb, candidates, decided, CAVLC_LUMA_16DC, 0, 0, 16, rdoq_lambda(mb));
}
void decide_levels_dc4x4_cabac(Macroblock* mb, int** rows, int qp_per, int qp_rem,
                               const QuantCoeffEntry* entry, const byte (*scan)[2], int* decided,
                               int category) {
  RdoqCoeffCandidates candidates[16];
  int k_start = 0, k_stop = 0;
  const int nonzero = prepare_level_candidates_dc4x4_cabac(mb, rows, qp_per, qp_rem, entry, scan,
                                                           candidates, &k_start, &k_stop);
  const int est_cbp = estimate_coded_block_flag_cost(mb, category);
  decide_levels_rdoq_cabac(mb, candidates, decided, category, rdoq_lambda(mb), k_start, k_stop,
                           nonzero, est_cbp);
}
// The candidate array has room for the 8 terms of 4:2:2; chroma_dc_count tells the decision how
// many are in use and must not exceed that.
void decide_levels_chroma_dc_cavlc(Macroblock* mb, int** rows, int qp_per, int qp_rem,
                                   const QuantCoeffEntry* entry, const byte (*scan)[2],
                                   int* decided, int) {
  RdoqCoeffCandidates candidates[8];
  prepare_level_candidates_chroma_dc_cavlc(mb, rows, qp_per, qp_rem, entry, scan, candidates);
  decide_levels_rdoq_cavlc(mb, candidates, decided, CAVLC_CHROMA_DC, 0, 0, mb->p_Vid->chroma_dc_count,
                           rdoq_lambda(mb));
}
void decide_levels_chroma_dc_cabac(Macroblock* mb, int** rows, int qp_per, int qp_rem,
                                   const QuantCoeffEntry* entry, const byte (*scan)[2],
                                   int* decided, int category) {
  RdoqCoeffCandidates candidates[8];
  int k_start = 0, k_stop = 0;
  const int nonzero = prepare_level_candidates_chroma_dc_cabac(
      mb, rows, qp_per, qp_rem, entry, scan, candidates, &k_start, &k_stop);
  const int est_cbp = estimate_coded_block_flag_cost(mb, category);
  decide_levels_rdoq_cabac(mb, candidates, decided, category, rdoq_lambda(mb), k_start, k_stop,
                           nonzero, est_cbp);
}
// Passes 0 as the flag cost where the smaller CABAC blocks pass an estimate: outside 4:4:4, CABAC
// infers the coded block flag of an 8x8 block instead of sending it.
void decide_levels_8x8_cabac(Macroblock* mb, int** rows, int block_x, int qp_per, int qp_rem,
                             QuantCoeffEntry** entries, const byte (*scan)[2], int* decided) {
  RdoqCoeffCandidates candidates[64];
  int k_start = 0, k_stop = 0;
  const int nonzero = prepare_level_candidates_8x8_cabac(
      mb, rows, block_x, qp_per, qp_rem, entries, scan, candidates, &k_start, &k_stop);
  decide_levels_rdoq_cabac(mb, candidates, decided, LUMA_8x8, rdoq_lambda(mb), k_start, k_stop, nonzero,
                           0);
}
// Each group of 16 scan positions is decided as a 4x4 block of its own, with k as its index inside
// the 8x8 block. Writing at decided + 16 * k matches the ranges that quantise_block_4list reads,
// so list 2 covers positions 32 to 47.
void decide_levels_8x8_cavlc(Macroblock* mb, int** rows, int block_y, int block_x, int qp_per,
                             int qp_rem, QuantCoeffEntry** entries, const byte (*scan)[2],
                             int* decided) {
  RdoqCoeffCandidates candidates[4][16];
  prepare_level_candidates_8x8_cavlc(mb, rows, block_x, qp_per, qp_rem, entries, scan, candidates);
  const int b8 = 2 * (block_y >> 3) + (block_x >> 3);
  const double lambda = rdoq_lambda(mb);
  for (int k = 0; k < 4; ++k)
    decide_levels_rdoq_cavlc(mb, candidates[k], decided + 16 * k, CAVLC_LUMA, b8, k, 16, lambda);
}

// --- Selectors ---
void select_quantisers_4x4(Slice* slice) {
  if (slice->use_rdo_quant) {
    const int cabac = slice->symbol_mode;
    slice->quantise_4x4_fn = quantise_4x4_rdoq;
    slice->quantise_ac4x4_fn = quantise_ac4x4_rdoq;
    // The luma DC block follows RDOQ only when RDOQ_DC is 1. Its decider is set in either case.
    slice->quantise_dc4x4_fn =
        slice->p_Inp->RDOQ_DC == 1 ? quantise_dc4x4_rdoq : quantise_dc4x4_plain;
    slice->rdoq_levels_4x4_fn = cabac ? decide_levels_4x4_cabac : decide_levels_4x4_cavlc;
    slice->rdoq_levels_dc4x4_fn = cabac ? decide_levels_dc4x4_cabac : decide_levels_dc4x4_cavlc;
    slice->rdoq_levels_ac4x4_fn = cabac ? decide_levels_ac4x4_cabac : decide_levels_ac4x4_cavlc;
    return;
  }
  // Luma DC has no adaptive version, so it stays plain and leaves no rounding measure.
  slice->quantise_dc4x4_fn = quantise_dc4x4_plain;
  if (slice->p_Vid->adaptive_rounding) {
    slice->quantise_4x4_fn = quantise_4x4_adaptive;
    slice->quantise_ac4x4_fn = quantise_ac4x4_adaptive;
  } else {
    slice->quantise_4x4_fn = quantise_4x4_plain;
    slice->quantise_ac4x4_fn = quantise_ac4x4_plain;
  }
}

// Sets both 8x8 forms without looking at the entropy mode, so the caller has to choose the pointer
// that fits its writer. No decider is stored, because the 8x8 RDOQ quantisers call theirs
// directly.
void select_quantisers_8x8(Slice* slice) {
  if (slice->use_rdo_quant) {
    slice->quantise_8x8_fn = quantise_8x8_rdoq;
    slice->quantise_8x8_4list_fn = quantise_8x8_cavlc_rdoq;
  } else if (slice->p_Vid->adaptive_rounding) {
    slice->quantise_8x8_fn = quantise_8x8_adaptive;
    slice->quantise_8x8_4list_fn = quantise_8x8_cavlc_adaptive;
  } else {
    slice->quantise_8x8_fn = quantise_8x8_plain;
    slice->quantise_8x8_4list_fn = quantise_8x8_cavlc_plain;
  }
}

// Decides by the UseRDOQuant input parameter, not by the slice's use_rdo_quant. With UseRDOQuant
// set but RDOQ_CR clear, chroma falls back to plain even when adaptive rounding is on.
void select_quantisers_chroma(Slice* slice) {
  const InputParams* p_Inp = slice->p_Inp;
  const VideoParams* p_Vid = slice->p_Vid;
  const int is_422 = p_Vid->colour_format == YUV422;
  if (p_Inp->UseRDOQuant && p_Inp->RDOQ_CR) {
    // This quantiser calls rdoq_levels_ac4x4_fn, which is set by select_quantisers_4x4 and not
    // here, so that selector must have taken its RDOQ branch before chroma AC is quantised.
    slice->quantise_chroma_ac_fn = quantise_ac4x4_rdoq;
    if (p_Inp->RDOQ_DC_CR)
      slice->quantise_chroma_dc_fn = is_422 ? quantise_dc2x4_rdoq : quantise_dc2x2_rdoq;
    else
      slice->quantise_chroma_dc_fn = is_422 ? quantise_dc2x4_plain : quantise_dc2x2_plain;
    slice->rdoq_levels_chroma_dc_fn =
        slice->symbol_mode ? decide_levels_chroma_dc_cabac : decide_levels_chroma_dc_cavlc;
  } else if (!p_Inp->UseRDOQuant && p_Vid->adaptive_rounding) {
    slice->quantise_chroma_ac_fn = quantise_ac4x4_adaptive;
    slice->quantise_chroma_dc_fn = is_422 ? quantise_dc2x4_adaptive : quantise_dc2x2_adaptive;
  } else {
    slice->quantise_chroma_ac_fn = quantise_ac4x4_plain;
    slice->quantise_chroma_dc_fn = is_422 ? quantise_dc2x4_plain : quantise_dc2x2_plain;
  }
}
