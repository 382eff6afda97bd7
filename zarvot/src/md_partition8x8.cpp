// The sub-macroblock (8x8 partition) decision: each sub-mode of one 8x8
// block is searched, trial-coded (or, in the fast form, priced by its
// prediction cost) and the cheapest kept in the record of the transform
// size, with its levels, reconstruction, prediction and motion.
#include "md_partition8x8.h"

#include <climits>
#include <cstring>

#include "biariencode.h"
#include "cabac.h"
#include "cabac_writers.h"
#include "direct_mv.h"
#include "global.h"
#include "mb_access.h"
#include "mb_layer.h"
#include "mb_writers.h"
#include "mode_decision.h"
#include "motion_search.h"
#include "q_offsets.h"
#include "rd_distortion.h"
#include "rdopt.h"
#include "slice.h"
#include "sp_coding.h"

namespace {

// Sub-modes in trial order: direct (B only), 8x8, 8x4, 4x8, 4x4.
constexpr int kSubModes[5] = {0, 4, 5, 6, 7};

// Whether sub-mode m is tried for an 8x8 block with the transform size t8:
// allowed by the decision, and direct with the 8x8 transform only under
// direct_8x8_inference_flag.
bool sub_mode_tried(const Slice* s, const ModeDecisionParams* params, bool t8, int m) {
  if (!params->mode_allowed[m]) return false;
  // Without the inference flag, direct vectors may differ between the 4x4 blocks of one 8x8 block,
  // and an 8x8 transform may not span such partitions.
  return !(t8 && m == 0 && !s->active_sps->direct_8x8_inference_flag);
}

// Adds in 64 bits and clamps only at the top, so INT_MAX, which marks an unusable cost here,
// survives further additions: INT_MAX + 5 stays INT_MAX. Negative sums pass through unchanged.
inline int saturated_sum(int64_t a, int64_t b) {
  const int64_t v = a + b;
  return v > INT_MAX ? INT_MAX : (int)v;
}

// The coded-block bits of the four 4x4 blocks of 8x8 block b.
inline uint64_t block8x8_bits_mask(int b) { return 51ull << (2 * (b & 1) + 8 * (b >> 1)); }

inline StorablePicture* list_picture_of(const Macroblock* mb, int list, int ref) {
  // A negative reference means the list is unused, and its picture is then null. A null list also
  // gives null, but a non-negative ref is not checked against the list size.
  if (ref < 0) return nullptr;
  StorablePicture** l = mb->cur_slice->listX[mb->field_list_offset + list];
  return l ? l[ref] : nullptr;
}

inline int list_size(const Macroblock* mb, int list) {
  return mb->cur_slice->listXsize[mb->field_list_offset + list];
}

// Direction and references of the direct prediction at the block's first
// 4x4 block.
void direct_block_info(const Macroblock* mb, int b, BlockPartInfo* info) {
  const Slice* s = mb->cur_slice;
  // These are picture-wide 4x4 coordinates, so block 3 reads two rows down and two columns right
  // of the macroblock's first 4x4 block.
  const int y = mb->blk4_y + 2 * (b >> 1), x = mb->blk4_x + 2 * (b & 1);
  info->mode = 0;
  // A negative direction means that direct prediction cannot be used for this block;
  // rd_cost_of_partition8x8 turns it into INT_MAX.
  info->pdir = s->direct_pdir[y][x];
  info->ref[0] = s->direct_ref_idx[y][x][0];
  info->ref[1] = s->direct_ref_idx[y][x][1];
  info->bipred = 0;
}

// Writes the candidate's references (and, with vectors, its trial vectors)
// into the picture's motion records of the block's four 4x4 blocks.
void write_candidate_motion(Macroblock* mb, int b, int mode, const BlockPartInfo& info,
                            bool b_slice, bool vectors) {
  Slice* s = mb->cur_slice;
  MotionRecord** motion = mb->p_Vid->recon_picture->mv_info;
  const int lists = b_slice ? 2 : 1;
  for (int list = 0; list < lists; ++list) {
    int ref = info.ref[list];
    // In B slices a list outside the chosen direction gets reference -1, and with it a null
    // picture, whatever reference the candidate carries. Otherwise the values of the previous
    // candidate would remain in the records.
    if (b_slice && !(info.pdir == list || info.pdir == 2)) ref = -1;
    Mv** rows = nullptr;
    // The vector tables are chosen by bipred, which is one-based: 0 selects the ordinary search
    // results, 1 selects bipred_mv[0]. Without a usable reference rows stays null and the stored
    // vectors are left untouched.
    if (vectors && ref >= 0)
      rows = info.bipred && s->bipred_mv ? s->bipred_mv[info.bipred - 1][list][ref][mode]
                                         : s->all_mv[list][ref][mode];
    // j and i count 4x4 blocks inside the macroblock, as the vector tables do; the motion records
    // need the macroblock's picture position added. Block 1 covers j 0 to 1 and i 2 to 3.
    for (int j = 2 * (b >> 1); j < 2 * (b >> 1) + 2; ++j)
      for (int i = 2 * (b & 1); i < 2 * (b & 1) + 2; ++i) {
        MotionRecord& m = motion[mb->blk4_y + j][mb->blk4_x + i];
        m.ref_idx[list] = (int8_t)ref;
        m.ref_pic[list] = list_picture_of(mb, list, ref);
        if (rows) m.mv[list] = rows[j][i];
      }
  }
}

// Motion search of sub-mode m and the best direction: the candidate and
// its motion cost.
int search_sub_mode(Macroblock* mb, const ModeDecisionParams* params, int b, int m, bool b_slice,
                    BlockPartInfo* cand) {
  int lambdas[3];
  scale_partition_lambdas(mb, params, lambdas);
  search_partition8x8_motion(mb, m, b, lambdas);
  // Slots 0 to 2 hold list 0, list 1 and the combined prediction, and slots 3 and 4 the two
  // bi-predictive searches. INT_MAX keeps a slot that is not filled from being taken as a real
  // cost.
  int costs[5] = {INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX};
  int8_t best_ref[2] = {0, 0};
  evaluate_partition_prediction(mb, 0, b, m, params, costs, best_ref);
  *cand = BlockPartInfo{(int8_t)m, 0, {best_ref[0], -1}, 0};
  // A P slice has just the list 0 result, so the candidate set up above, with direction 0 and
  // second reference -1, is already complete.
  if (!b_slice) return costs[0];
  // Both single lists are evaluated before the combined direction, and all three calls pass the
  // same costs and best_ref on to the next.
  evaluate_partition_prediction(mb, 1, b, m, params, costs, best_ref);
  evaluate_partition_prediction(mb, 2, b, m, params, costs, best_ref);
  cand->ref[0] = best_ref[0];
  cand->ref[1] = best_ref[1];
  if (bipred_search_allowed(mb->p_Vid, m))
    evaluate_bipred_search_costs(mb, m, b, 2 * (b & 1), 2 * (b >> 1), cand, params, costs);
  else
    costs[3] = costs[4] = INT_MAX;
  int sum = 0;
  // The choice can end on a bi-predictive search result, so cand->bipred is tested only after this
  // call.
  select_best_prediction_direction(costs, cand, &sum);
  // The bi-predictive search runs on reference 0 of both lists.
  if (cand->bipred) cand->ref[0] = cand->ref[1] = 0;
  return sum;
}

// The bits of the block's coded_block_pattern bit, written with a scratch
// copy of its context; `cbp` holds the earlier blocks of the macroblock.
int cbp_bit_bits_cabac(Macroblock* mb, int b, int cbp) {
  Slice* s = mb->cur_slice;
  SliceDataPartition* dp = coeff_partition(s, SE_CBP_INTER);
  BinContextModel scratch =
      s->tex_ctx->contexts[tex_ctx::CBP_LUMA + cbp_luma_increment(mb, b, cbp)];
  ArithEncodingEnvironment* env = &dp->encenv;
  // The bin really passes through the arithmetic coder, and its price is the difference in the
  // coder's position. Only the context is protected by the copy; the coder state has moved on and
  // is put back by the callers' snapshots.
  const int64_t start = arith_bits_so_far(env);
  encode_bin(env, (cbp >> b) & 1, &scratch);
  return (int)(arith_bits_so_far(env) - start);
}

// Length of an unsigned Exp-Golomb code: one bit plus two for every halving of code + 1 down to 1.
// Code 0 takes 1 bit; code 3 goes 4, 2, 1 and takes 5.
inline int ue_length(int code) {
  int len = 1;
  for (unsigned v = (unsigned)code + 1; v > 1; v >>= 1) len += 2;
  return len;
}

// Keeps the block's levels, reconstruction and prediction in the record
// (in joint 4:4:4 those of all three planes).
void keep_block(Macroblock* mb, Best8x8Record* record, int***** cof, int b) {
  Slice* s = mb->cur_slice;
  StorablePicture* picture = mb->p_Vid->recon_picture;
  const int planes = s->joint_444 ? 3 : 1;
  for (int p = 0; p < planes; ++p)
    for (int k = 0; k < 4; ++k)
      for (int l = 0; l < 2; ++l)
        memcpy(cof[b][p][k][l], s->coeff_lists[4 * p + b][k][l], 65 * sizeof(int));
  // The record and the prediction are addressed relative to the macroblock, the picture by
  // absolute position, so the same block has two different column offsets in the copies below.
  const int x0 = 8 * (b & 1), y0 = 8 * (b >> 1);
  const int bytes = 8 * (int)sizeof(imgpel);
  copy_sample_rows(record->rec + y0, picture->active_plane + mb->luma_y + y0, x0,
                   mb->luma_x + x0, bytes, 8);
  copy_sample_rows(record->pred + y0, s->mb_prediction[0] + y0, x0, x0, bytes, 8);
  const uint64_t mask = block8x8_bits_mask(b);
  for (int p = 1; p < planes; ++p) {
    copy_sample_rows(record->rec_uv[p - 1] + y0, picture->img_planes[p] + mb->luma_y + y0, x0,
                     mb->luma_x + x0, bytes, 8);
    copy_sample_rows(record->pred_uv[p - 1] + y0, s->mb_prediction[p] + y0, x0, x0, bytes, 8);
    int32_t& cbp = record->plane_cbp[p - 1];
    uint64_t& bits = record->plane_coded_bits[p - 1];
    // Only block b's bits are replaced in the plane patterns, so what the record already holds for
    // the other three blocks survives.
    cbp = (cbp & ~(1 << b)) | (s->plane_cbp[p - 1] & (1 << b));
    bits = (bits & ~mask) | (s->plane_coded_block_bits[p - 1] & mask);
  }
  save_sp_levels(mb, record->sp_levels, x0, y0, 8);
}

// The kept reconstruction of the block back into the picture.
void restore_block(Macroblock* mb, const Best8x8Record* record, int b) {
  StorablePicture* picture = mb->p_Vid->recon_picture;
  const int x0 = 8 * (b & 1), y0 = 8 * (b >> 1);
  const int bytes = 8 * (int)sizeof(imgpel);
  // The same copy as in keep_block with source and destination exchanged. It is needed because a
  // later, losing sub-mode may have overwritten these samples during its trial.
  copy_sample_rows(picture->active_plane + mb->luma_y + y0, record->rec + y0, mb->luma_x + x0, x0,
                   bytes, 8);
  if (mb->cur_slice->joint_444)
    for (int p = 1; p < 3; ++p)
      copy_sample_rows(picture->img_planes[p] + mb->luma_y + y0, record->rec_uv[p - 1] + y0,
                       mb->luma_x + x0, x0, bytes, 8);
  load_sp_levels(mb, record->sp_levels, x0, y0, 8);
}

// Codes block b through the slice's 8x8 residual coder with the earlier
// blocks' patterns; returns its coefficient cost, in joint 4:4:4 that of all
// three planes.
int code_partition_block(Macroblock* mb, const Best8x8Record* record, int b, int pdir,
                         const int modes[2], const int8_t refs[2]) {
  Slice* s = mb->cur_slice;
  // The working patterns are rebuilt from the record for every trial, with block b's own bits
  // cleared, so nothing from a previously tried sub-mode leaks into this one.
  mb->cbp = record->cbp & ~(1 << b);
  // The record keeps the bits as a signed 32-bit value. Going through uint32_t first prevents a
  // set top bit from being extended into the upper half of the 64-bit pattern.
  mb->coded_block_bits = (uint64_t)(uint32_t)record->coded_bits & ~block8x8_bits_mask(b);
  if (s->joint_444)
    for (int k = 0; k < 2; ++k) {
      // The other two planes keep their patterns in the slice instead of the macroblock, so block
      // b has to be cleared there separately.
      s->plane_cbp[k] &= ~(1 << b);
      s->plane_coded_block_bits[k] &= ~block8x8_bits_mask(b);
    }
  int cost =
      s->code_inter_block8x8_residual_fn(mb, &mb->cbp, &mb->coded_block_bits, b, pdir, modes, refs);
  if (s->joint_444) cost += s->plane_coeff_cost[0] + s->plane_coeff_cost[1];
  return cost;
}

int**** rounding_store(const Macroblock* mb) {
  const VideoParams* p_Vid = mb->p_Vid;
  return mb->luma_transform_size_8x8_flag ? p_Vid->rounding_adjust_8x8 : p_Vid->rounding_adjust_4x4;
}

// Each candidate goes through search, trial motion, and full coding by rd_cost_of_partition8x8,
// and a new best is copied into the record at once because the next trial overwrites the picture
// and levels. rdo->snap_mb is loaded here but not saved, so the caller must have filled it with
// the coding state before this block.
void choose_partition8x8_modes_rd(Macroblock* mb, ModeDecisionParams* params,
                                  Best8x8Record* record, int***** cof, int b, int* cost,
                                  bool b_slice) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  InputParams* p_Inp = mb->p_Inp;
  RdoWorkspace* rdo = s->p_RDO;
  const bool t8 = mb->luma_transform_size_8x8_flag != 0;
  uint8_t* tried = t8 ? &mb->p8x8_tried_t8 : &mb->p8x8_tried_t4;

  init_best8x8_info(&record->part[b]);
  *tried = 0;
  if (p_Inp->SubMBCodingState == 2) s->save_coding_snapshot(mb, rdo->snap_best);

  const int first = b_slice ? 0 : 1;
  // With the 8x8 transform the order stops after direct and 8x8, since smaller partitions cannot
  // carry it. A P slice starts at index 1, so there it tries sub-mode 4 alone.
  const int end = t8 ? 2 : 5;
  const uint64_t mask = block8x8_bits_mask(b);
  int best = INT_MAX, best_motion = 0, best_count = 0;
  bool saved = false;
  for (int idx = first; idx < end; ++idx) {
    const int m = kSubModes[idx];
    *cost = 0;
    if (!sub_mode_tried(s, params, t8, m)) continue;
    *tried = 1;

    BlockPartInfo cand;
    if (m == 0) {
      // Direct has no motion search, so its motion cost stays at the 0 set above.
      direct_block_info(mb, b, &cand);
    } else {
      *cost = search_sub_mode(mb, params, b, m, b_slice, &cand);
      // The vectors are written too, because the trial coding follows at once. The fast form
      // writes references only.
      write_candidate_motion(mb, b, m, cand, b_slice, true);
    }

    int count = 0;
    uint64_t bits = 0;
    // The best cost so far is passed as the bound, which lets the call stop before pricing the
    // rate once distortion alone reaches it.
    const int c = rd_cost_of_partition8x8(mb, record, &count, &bits, params->mode_lambda_q5, b, m,
                                          &cand, best);
    // The comparison is strict: on a tie the earlier sub-mode stays, and a cost of INT_MAX can
    // never win.
    if (c < best) {
      best = c;
      // *cost is reset for each sub-mode, so the winner's motion cost has to be put aside here for
      // the total below.
      best_motion = *cost;
      record->part[b] = cand;
      record->part[b].mode = (int8_t)m;
      mb->b8[b].mode = (int8_t)m;
      best_count = count;
      record->coded_bits = (int32_t)(((uint64_t)(uint32_t)record->coded_bits & ~mask) | (bits & mask));
      keep_block(mb, record, cof, b);
      if (b < 3) {
        // The coding state right after the winner is the one the next block must continue from.
        // Block 3 has no successor, so nothing is saved for it.
        s->save_coding_snapshot(mb, rdo->snap_b8);
        saved = true;
      }
    }
    // Trials start from equal coding states only for settings 1 and 2; otherwise each continues
    // from the state its predecessor left. After the last index no reload is needed, as a snapshot
    // is loaded at the end anyway.
    if (idx != end - 1) {
      if (p_Inp->SubMBCodingState == 1)
        s->load_coding_snapshot(mb, rdo->snap_mb);
      else if (p_Inp->SubMBCodingState == 2)
        s->load_coding_snapshot(mb, rdo->snap_best);
    }
  }
  if (!*tried) return;

  // No sub-mode gave a usable cost: mode 8 is not coded with this
  // transform size.
  if (best == INT_MAX) {
    *tried = 0;
    init_best8x8_info(&record->part[b]);
    // The failed trials have moved the coding state, so it goes back to where it was before the
    // block.
    s->load_coding_snapshot(mb, rdo->snap_mb);
    return;
  }

  // The total gathers motion cost, not rate-distortion cost, and only for the 4x4 transform.
  if (!t8) record->total_cost = best_motion == INT_MAX ? INT_MAX
                                                      : saturated_sum(record->total_cost, best_motion);
  // A block with levels is coded even when they cost nothing (kept levels
  // of lossless blocks and switching pictures).
  if (best_count || ((uint64_t)(uint32_t)record->coded_bits & mask)) {
    record->cbp |= 1 << b;
    record->cost_count += best_count;
  }
  if (!t8 && b < 3)
    restore_block(mb, record, b);
  else if (t8)
    s->link_partition8x8_mvs(s, 0, b, &record->part[b]);
  // The motion records still hold the candidate tried last, which need not be the winner, so they
  // are set again from the record.
  s->set_partition8x8_motion(mb, p_Vid->recon_picture->mv_info, &record->part[b], b);
  if (saved) {
    s->load_coding_snapshot(mb, rdo->snap_b8);
  } else {
    // A win in blocks 0 to 2 always sets saved, so this branch is reached for block 3 alone. The
    // rounding adjustments are therefore collected once, when all four entries of record->part are
    // decided.
    s->load_coding_snapshot(mb, rdo->snap_mb);
    collect_p8x8_rounding_adjustments(p_Vid, p_Inp, record->part, rounding_store(mb));
  }
}

}  // namespace

int sub_mode_rate_estimate(Macroblock* mb, int mode, int direction, int lambda) {
  const VideoParams* p_Vid = mb->p_Vid;
  int64_t rate = 0;
  // With fewer than two pictures in the tested list the rate part stays 0 and the result is -1.
  // Direction 2 looks at list 1, like direction 1.
  if (list_size(mb, direction > 0 ? 1 : 0) >= 2 && p_Vid->refbits && p_Vid->refbits_size > 0) {
    const int code = get_sub_mb_type_code(mb->cur_slice, mode, direction);
    // Codes beyond the table use its last entry: with 10 entries, code 12 reads entry 9.
    const int k = code < p_Vid->refbits_size ? code : p_Vid->refbits_size - 1;
    rate = (int64_t)p_Vid->refbits[k] * lambda;
  }
  // One is taken off after the clamp, so the result is at most INT_MAX - 1. A table value of 3
  // with lambda 20 gives 59.
  return (int)(rate > INT_MAX ? INT_MAX : rate) - 1;
}

// Codes the block for real, so the picture, the macroblock's patterns and the entropy coder are
// all changed on return, and the caller must keep or undo them. INT_MAX means the candidate cannot
// be used; both outputs are then 0 if it was rejected before coding.
int rd_cost_of_partition8x8(Macroblock* mb, Best8x8Record* record, int* coeff_cost,
                            uint64_t* coded_bits, int lambda, int b, int mode,
                            const BlockPartInfo* info, int bound) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const bool b_slice = s->slice_type == B_SLICE;
  const bool t8 = mb->luma_transform_size_8x8_flag != 0;
  *coeff_cost = 0;
  *coded_bits = 0;

  int pdir = info->pdir;
  int8_t refs[2] = {info->ref[0], info->ref[1]};
  int modes[2];
  if (b_slice && mode == 0) {
    BlockPartInfo direct;
    direct_block_info(mb, b, &direct);
    // For direct, the direction and references are read afresh from the slice, not taken from
    // info.
    if (direct.pdir < 0) return INT_MAX;
    pdir = direct.pdir;
    refs[0] = direct.ref[0];
    refs[1] = direct.ref[1];
    modes[0] = modes[1] = 0;
  } else {
    if (pdir == 2 && bipred_weights_out_of_range(mb, refs[0], refs[1])) return INT_MAX;
    // A list that does not take part gets mode 0: direction 1 with sub-mode 5 gives {0, 5},
    // direction 2 gives {5, 5}.
    modes[0] = pdir != 1 ? mode : 0;
    modes[1] = pdir == 1 || pdir == 2 ? mode : 0;
  }

  mb->b8[b].bipred = info->bipred;
  // Direct blocks are entered under class 8, since their mode number is 0; other sub-modes use
  // their own number.
  mb->rounding_mode_class = (int16_t)(mode == 0 ? 8 : mode);

  // The earlier blocks' patterns stay visible to the level contexts.
  const uint64_t mask = block8x8_bits_mask(b);
  *coeff_cost = code_partition_block(mb, record, b, pdir, modes, refs);
  *coded_bits = mb->coded_block_bits & mask;

  const int x0 = 8 * (b & 1), y0 = 8 * (b >> 1);
  // Source and reconstruction share the column but have separate row origins, src_luma_row and
  // luma_y.
  distblk d = scaled_sse_8x8(p_Vid->current_source_plane + mb->src_luma_row + y0,
                             p_Vid->recon_picture->active_plane + mb->luma_y + y0,
                             mb->luma_x + x0, mb->luma_x + x0);
  if (s->joint_444)
    for (int p = 1; p < 3; ++p)
      d += scaled_sse_8x8(p_Vid->source_plane[p] + mb->src_luma_row + y0,
                          p_Vid->recon_picture->img_planes[p] + mb->luma_y + y0, mb->luma_x + x0,
                          mb->luma_x + x0);
  const int distortion = d > INT_MAX ? INT_MAX : (int)d;
  // The rate could only add to this, so the candidate has already lost. The returned value is not
  // the full cost, merely enough to fail the caller's strict comparison.
  if (distortion >= bound) return distortion;

  // Rate.
  const bool cabac = s->symbol_mode == 1;
  // From here the elements are priced in the order type, references, vector differences, pattern
  // bit, levels. With CABAC the order matters, because each written bin adapts the contexts that
  // later ones may use.
  const int code = get_sub_mb_type_code(s, mode, pdir);
  int rate;
  if (cabac) {
    SyntaxElementData se{};
    se.type = SE_MBTYPE;
    se.value1 = code;
    s->write_sub_mb_type(&se, coeff_partition(s, SE_MBTYPE));
    rate = se.length;
  } else {
    rate = ue_length(code);
  }
  if (mode != 0) {
    const int cx = 2 * (b & 1), cy = 2 * (b >> 1);
    // A list with a single picture has no reference index in the stream, so nothing is added for
    // it.
    if (list_size(mb, 0) >= 2 && (pdir == 0 || pdir == 2))
      rate += write_block_ref_idx(mb, cx, cy, 0, refs[0]);
    if (b_slice && list_size(mb, 1) >= 2 && (pdir == 1 || pdir == 2))
      rate += write_block_ref_idx(mb, cx, cy, 1, refs[1]);
    // Positions are in 4x4 units within the macroblock, and the end is exclusive: block 3 runs
    // from (2, 2) to (4, 4).
    if (pdir == 0 || pdir == 2)
      rate += write_block_mvd(mb, cx, cy, cx + 2, cy + 2, refs[0], 0, mode, info->bipred);
    if (pdir == 1 || pdir == 2)
      rate += write_block_mvd(mb, cx, cy, cx + 2, cy + 2, refs[1], 1, mode, info->bipred);
  }
  // With CAVLC the pattern is one code for the whole macroblock, so no share of it can be assigned
  // to a single block.
  if (cabac) rate += cbp_bit_bits_cabac(mb, b, mb->cbp);
  if (*coeff_cost) {
    rate += put_luma8x8_levels(mb, 0, b, mode, t8);
    if (s->joint_444)
      for (int p = 1; p < 3; ++p) rate += put_luma8x8_levels(mb, p, b, mode, t8);
  }
  // The product is formed in 64 bits before clamping, and both terms must already be on the same
  // scale, as no shift is applied. Lambda 5, 14 bits and distortion 300 give 370.
  return saturated_sum((int64_t)lambda * rate, distortion);
}

// Passing false leaves out direct and restricts the search to list 0.
void choose_partition8x8_modes_p(Macroblock* mb, ModeDecisionParams* params,
                                 Best8x8Record* record, int***** cof, int b, int* cost) {
  choose_partition8x8_modes_rd(mb, params, record, cof, b, cost, false);
}

// Passing true puts direct first and lets the search use both lists and their combinations.
void choose_partition8x8_modes_b(Macroblock* mb, ModeDecisionParams* params,
                                 Best8x8Record* record, int***** cof, int b, int* cost) {
  choose_partition8x8_modes_rd(mb, params, record, cof, b, cost, true);
}

// Candidates are compared by prediction cost plus a table-based rate, and only the winner is
// coded, once, after the loop. direct_blocks, direct_cost and direct_cost8x8 accumulate over
// calls, so the caller must initialise them before the first block.
void choose_partition8x8_modes_fast(Macroblock* mb, ModeDecisionParams* params,
                                    Best8x8Record* record, int***** cof, int* direct_blocks,
                                    int b, int* direct_cost, int* cost, int* direct_cost8x8,
                                    int transform_8x8) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  InputParams* p_Inp = mb->p_Inp;
  RdoWorkspace* rdo = s->p_RDO;
  const bool b_slice = s->slice_type == B_SLICE;
  const bool t8 = transform_8x8 != 0;
  uint8_t* tried = t8 ? &mb->p8x8_tried_t8 : &mb->p8x8_tried_t4;

  init_best8x8_info(&record->part[b]);
  *tried = 0;
  // The flag is only ever set here; for the 4x4 transform the caller's value stays in force, and
  // rounding_store reads it at the end.
  if (t8) mb->luma_transform_size_8x8_flag = 1;
  // Unlike the rate-distortion form, this one takes the starting snapshot itself.
  s->save_coding_snapshot(mb, rdo->snap_mb);

  const int first = b_slice ? 0 : 1;
  const int end = t8 ? 2 : 5;
  int best = INT_MAX;
  bool saved = false;
  for (int idx = first; idx < end; ++idx) {
    const int m = kSubModes[idx];
    if (!sub_mode_tried(s, params, t8, m)) continue;
    *tried = 1;

    BlockPartInfo cand;
    if (m == 0) {
      // direct_block8x8_cost adds the block's 8x8 measure to c8.
      int c8 = 0;
      const int c4 = direct_block8x8_cost(mb, b, &c8);
      // One block without a direct cost makes the macroblock sum unusable for good: once it is
      // INT_MAX, later blocks keep it there.
      if (c4 == INT_MAX || *direct_cost == INT_MAX) {
        *direct_cost = INT_MAX;
        if (t8) *direct_cost8x8 = INT_MAX;
      } else {
        *direct_cost = saturated_sum(*direct_cost, c4);
        if (t8) *direct_cost8x8 = saturated_sum(*direct_cost8x8, c8);
      }
      ++*direct_blocks;
      // With Transform8x8Mode 2 direct is barred as a sub-mode, though its sums above still grow.
      // Otherwise the 8x8 measure counts, unless the 4x4 one is no larger and sub-modes 5, 6 and 7
      // are all allowed: 90 against 100 gives 90, but 100 if one of them is off.
      if (!t8)
        *cost = c4;
      else if (p_Inp->Transform8x8Mode == 2)
        *cost = INT_MAX;
      else
        *cost = c4 <= c8 && params->mode_allowed[5] && params->mode_allowed[6] &&
                        params->mode_allowed[7]
                    ? c4
                    : c8;
      direct_block_info(mb, b, &cand);
    } else {
      *cost = search_sub_mode(mb, params, b, m, b_slice, &cand);
      write_candidate_motion(mb, b, m, cand, b_slice, false);
    }

    // INT_MAX must skip the addition: the estimate can be -1, and INT_MAX - 1 would then pass for
    // a usable cost.
    if (*cost != INT_MAX)
      *cost = saturated_sum(*cost, sub_mode_rate_estimate(mb, m, cand.pdir,
                                                          params->motion_lambdas_q5[2]));
    if (*cost < best) {
      record->part[b] = cand;
      record->part[b].mode = (int8_t)m;
      mb->b8[b].mode = (int8_t)m;
      best = *cost;
      if (b < 3) {
        s->save_coding_snapshot(mb, rdo->snap_b8);
        saved = true;
      }
    }
    s->load_coding_snapshot(mb, rdo->snap_mb);
  }
  if (!*tried) return;

  // No sub-mode gave a usable cost: mode 8 is not coded with this
  // transform size.
  if (best == INT_MAX) {
    *tried = 0;
    init_best8x8_info(&record->part[b]);
    // No snapshot has to be loaded here, because every tried sub-mode ended by loading the
    // starting one.
    return;
  }

  // Here the winner's cost, including its rate estimate, enters the total for both transform
  // sizes.
  record->total_cost = saturated_sum(record->total_cost, best);
  const BlockPartInfo& part = record->part[b];
  mb->b8[b].bipred = part.bipred;
  mb->rounding_mode_class = (int16_t)(part.mode == 0 ? 8 : part.mode);

  // Unused lists get mode 0, and a direct winner gives 0 for both, since its mode number is itself
  // 0.
  const int modes[2] = {part.pdir == 0 || part.pdir == 2 ? (int)part.mode : 0,
                        part.pdir == 1 || part.pdir == 2 ? (int)part.mode : 0};
  const uint64_t mask = block8x8_bits_mask(b);
  const int count = code_partition_block(mb, record, b, part.pdir, modes, part.ref);
  record->coded_bits =
      (int32_t)(((uint64_t)(uint32_t)record->coded_bits & ~mask) | (mb->coded_block_bits & mask));
  keep_block(mb, record, cof, b);
  // Either a nonzero cost or any coded 4x4 bit marks the block, so levels with no cost are not
  // dropped.
  if (count || (mb->coded_block_bits & mask)) {
    record->cbp |= 1 << b;
    record->cost_count += count;
  }
  if (!t8 && b < 3)
    restore_block(mb, record, b);
  else if (t8)
    s->link_partition8x8_mvs(s, 0, b, &record->part[b]);
  s->set_partition8x8_motion(mb, p_Vid->recon_picture->mv_info, &record->part[b], b);
  // Blocks 0 to 2 hand the winner's saved state to the next block. For block 3 the state after the
  // final coding is kept, and the rounding adjustments of all four blocks are gathered.
  if (saved)
    s->load_coding_snapshot(mb, rdo->snap_b8);
  else
    collect_p8x8_rounding_adjustments(p_Vid, p_Inp, record->part, rounding_store(mb));
}
