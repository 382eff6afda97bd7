// Mode-decision workspace and coding snapshots.
#include "rdopt.h"

#include <cstdlib>
#include <cstring>

#include "global.h"
#include "intra8x8_decide.h"
#include "intra_decide.h"
#include "memalloc.h"
#include "mode_decision.h"
#include "params.h"
#include "rd_distortion.h"
#include "setup.h"
#include "slice.h"
#include "slice_loop.h"
#include "standins.h"

// mb_bits views the macroblock's counters through a cast to MbBitCounters, so both must span the
// same 32 bytes. A counter added on one side only stops the build here.
static_assert(offsetof(Macroblock, bits_stuffing) + sizeof(int32_t) -
                      offsetof(Macroblock, bits_total) ==
                  sizeof(MbBitCounters),
              "the macroblock's bit counters are one block in MbBitCounters' layout");
// Save and load copy sizeof mv_diffs bytes in either direction; a size mismatch would overrun or
// truncate the macroblock's mvd.
static_assert(sizeof(((Macroblock*)nullptr)->mvd) == sizeof(((CodingSnapshot*)nullptr)->mv_diffs),
              "mv_diffs holds the macroblock's mvd");

namespace {

// The planes are separate allocations behind the record's pointers, so a plane added here must
// also be released in free_best8x8_record.
Best8x8Record* alloc_best8x8_record() {
  auto* r = (Best8x8Record*)alloc_zeroed(1, sizeof(Best8x8Record), "init_rdopt: p_RDO->tr4x4");
  get_mem2Dint(&r->resid, 16, 16);
  get_mem2Dpel(&r->pred, 16, 16);
  get_mem3Dpel(&r->pred_uv, 2, 16, 16);
  get_mem2Dpel(&r->rec, 16, 16);
  get_mem3Dpel(&r->rec_uv, 2, 16, 16);
  get_mem2Dint(&r->sp_levels, 16, 16);
  return r;
}

void free_best8x8_record(Best8x8Record* r) {
  // A null record is accepted, which lets release_rdopt pass its members without testing them.
  if (!r) return;
  free_mem2Dint(r->resid);
  free_mem2Dpel(r->pred);
  free_mem3Dpel(r->pred_uv);
  free_mem2Dpel(r->rec);
  free_mem3Dpel(r->rec_uv);
  free_mem2Dint(r->sp_levels);
  free(r);
}

// The coder state the snapshot holds: the partitions written by this slice
// (only partition 0 in an IDR slice).
int snapshot_partitions(const Slice* s, const CodingSnapshot* cs) {
  // The smaller of both counts stays inside the snapshot's arrays and the slice's partArr: a
  // snapshot of 3 partitions with max_part_nr 1 gives 1. Save and load both take their count from
  // here, so they cover the same partitions.
  const int n = s->idr_flag ? 1 : cs->partitions;
  return n < s->max_part_nr ? n : s->max_part_nr;
}

inline MbBitCounters* mb_bits(Macroblock* mb) {
  return reinterpret_cast<MbBitCounters*>(&mb->bits_total);
}

// Only field macroblocks (field pictures, field pairs of MBAFF frames) code
// with the field-scan significance and last contexts: the snapshots of the
// other slices leave those 660 of the texture contexts out.
bool frame_contexts_only(const Slice* s) { return s->structure == 0 && !s->mb_aff_frame_flag; }

// Copies the whole set, or with frame_only the three ranges around the field significance and
// field last contexts. Those two gaps are left untouched in the target, so a load does not
// overwrite the slice's contexts with values that were never saved.
void copy_texture_contexts(TextureInfoContextSet* to, const TextureInfoContextSet* from,
                           bool frame_only) {
  if (!frame_only) {
    *to = *from;
    return;
  }
  // Each pair is a first index and an end index that is not copied. The ranges depend on the order
  // of the tex_ctx constants: a context group moved between them would change what a snapshot
  // holds.
  static constexpr int kRanges[3][2] = {{0, tex_ctx::SIGNIFICANT_FIELD},
                                        {tex_ctx::LAST_FRAME, tex_ctx::LAST_FIELD},
                                        {tex_ctx::PSIP_FLAG, NUM_TEXTURE_INFO_CONTEXTS}};
  for (const auto& r : kRanges)
    memcpy(to->contexts + r[0], from->contexts + r[0], sizeof(BinContextModel) * (r[1] - r[0]));
}

// Copies the slice's coder state and the macroblock's counters into the snapshot. The template
// argument drops the arithmetic coder and context copies for CAVLC, where the snapshot has no
// storage for them.
template <bool CABAC>
void save_snapshot(Macroblock* mb, CodingSnapshot* cs) {
  Slice* s = mb->cur_slice;
  const int n = snapshot_partitions(s, cs);
  for (int i = 0; i < n; ++i) {
    cs->bitstream[i] = *s->partArr[i].bitstream;
    if (CABAC) cs->encenv[i] = s->partArr[i].encenv;
  }
  if (CABAC) {
    *cs->mot_ctx = *s->mot_ctx;
    // The choice is stored with the snapshot so that loading uses the same ranges as saving did.
    cs->frame_contexts_only = frame_contexts_only(s);
    copy_texture_contexts(cs->tex_ctx, s->tex_ctx, cs->frame_contexts_only);
  }
  cs->bits = *mb_bits(mb);
  // Types up to 8 are the ones whose motion vector differences are kept; for higher types the copy
  // is left out, here and in the load.
  if (mb->mb_type <= 8) memcpy(cs->mv_diffs, mb->mvd, sizeof cs->mv_diffs);
  memcpy(cs->block_bits, mb->coded_flag_bits, sizeof cs->block_bits);
  // The pointer is set only for snapshots made with ProfileIDC 244, so it is tested besides the
  // joint 4:4:4 flag.
  if (s->joint_444 && cs->cbp_bits_8x8)
    memcpy(cs->cbp_bits_8x8, mb->coded_flag_bits_8x8, sizeof mb->coded_flag_bits_8x8);
}

// The mirror of save_snapshot: whatever is added to one must be added to the other, under the same
// condition. The snapshot itself is not changed, so it can be loaded again after each trial.
template <bool CABAC>
void load_snapshot(Macroblock* mb, CodingSnapshot* cs) {
  Slice* s = mb->cur_slice;
  const int n = snapshot_partitions(s, cs);
  for (int i = 0; i < n; ++i) {
    *s->partArr[i].bitstream = cs->bitstream[i];
    if (CABAC) s->partArr[i].encenv = cs->encenv[i];
  }
  if (CABAC) {
    *s->mot_ctx = *cs->mot_ctx;
    copy_texture_contexts(s->tex_ctx, cs->tex_ctx, cs->frame_contexts_only);
  }
  *mb_bits(mb) = cs->bits;
  if (mb->mb_type <= 8) memcpy(mb->mvd, cs->mv_diffs, sizeof cs->mv_diffs);
  memcpy(mb->coded_flag_bits, cs->block_bits, sizeof cs->block_bits);
  if (s->joint_444 && cs->cbp_bits_8x8)
    memcpy(mb->coded_flag_bits_8x8, cs->cbp_bits_8x8, sizeof mb->coded_flag_bits_8x8);
}

}  // namespace

// A narrower load_coding_snapshot_cabac for a trial that writes only luma 4x4 syntax. Partitions,
// counters and coded-block bits are restored as in the full load, but the motion contexts and the
// other block types' texture contexts are not, so a trial that writes those needs the full load.
void load_luma4x4_trial_snapshot_cabac(Macroblock* mb, CodingSnapshot* cs) {
  Slice* s = mb->cur_slice;
  const int n = snapshot_partitions(s, cs);
  for (int i = 0; i < n; ++i) {
    *s->partArr[i].bitstream = cs->bitstream[i];
    s->partArr[i].encenv = cs->encenv[i];
  }
  // The texture contexts an intra 4x4 luma trial writes: the prediction
  // mode, PSIP and the residual contexts of the luma 4x4 block type.
  BinContextModel* to = s->tex_ctx->contexts;
  const BinContextModel* from = cs->tex_ctx->contexts;
  auto restore = [&](int first, int count) {
    memcpy(to + first, from + first, sizeof(BinContextModel) * count);
  };
  restore(tex_ctx::PREV_INTRA_MODE, 2);
  // Runs from PSIP_FLAG to the end of the set, the same tail that copy_texture_contexts copies as
  // its last range.
  restore(tex_ctx::PSIP_FLAG, NUM_TEXTURE_INFO_CONTEXTS - tex_ctx::PSIP_FLAG);
  restore(cabac_coded_block_flag_context(LUMA_4x4, 0), 4);
  restore(cabac_level_first_context(LUMA_4x4), 5);
  restore(cabac_level_rest_context(LUMA_4x4), 5);
  // A 4x4 block has 16 coefficients, but significance and last flags are coded for at most 15
  // positions, since the final one is inferred.
  restore(cabac_significance_context(LUMA_4x4, false), 15);
  restore(cabac_last_context(LUMA_4x4, false), 15);
  // A frame-only snapshot never received the field contexts; restoring them from it would put
  // unrelated values into the coder.
  if (!cs->frame_contexts_only) {
    restore(cabac_significance_context(LUMA_4x4, true), 15);
    restore(cabac_last_context(LUMA_4x4, true), 15);
  }
  *mb_bits(mb) = cs->bits;
  if (mb->mb_type <= 8) memcpy(mb->mvd, cs->mv_diffs, sizeof cs->mv_diffs);
  memcpy(mb->coded_flag_bits, cs->block_bits, sizeof cs->block_bits);
  if (s->joint_444 && cs->cbp_bits_8x8)
    memcpy(mb->coded_flag_bits_8x8, cs->cbp_bits_8x8, sizeof mb->coded_flag_bits_8x8);
}

// Stand in for the real handlers when RDOptimization is 0, so callers can go through the slice's
// function pointers without testing the mode.
void save_coding_snapshot_none(Macroblock*, CodingSnapshot*) {}
void load_coding_snapshot_none(Macroblock*, CodingSnapshot*) {}
void save_coding_snapshot_cavlc(Macroblock* mb, CodingSnapshot* cs) { save_snapshot<false>(mb, cs); }
void load_coding_snapshot_cavlc(Macroblock* mb, CodingSnapshot* cs) { load_snapshot<false>(mb, cs); }
void save_coding_snapshot_cabac(Macroblock* mb, CodingSnapshot* cs) { save_snapshot<true>(mb, cs); }
void load_coding_snapshot_cabac(Macroblock* mb, CodingSnapshot* cs) { load_snapshot<true>(mb, cs); }

void install_coding_snapshot_handlers(Slice* slice) {
  // Tested before the entropy coder, so with RDOptimization 0 neither CABAC nor CAVLC slices save
  // anything.
  if (slice->p_Inp->RDOptimization == 0) {
    slice->load_coding_snapshot = load_coding_snapshot_none;
    slice->save_coding_snapshot = save_coding_snapshot_none;
  } else if (slice->symbol_mode == 1) {  // CABAC
    slice->load_coding_snapshot = load_coding_snapshot_cabac;
    slice->save_coding_snapshot = save_coding_snapshot_cabac;
  } else {
    slice->load_coding_snapshot = load_coding_snapshot_cavlc;
    slice->save_coding_snapshot = save_coding_snapshot_cavlc;
  }
}

// Storage follows the input parameters, while the handlers follow the slice's symbol_mode. A slice
// using the CABAC handlers needs a snapshot made with SymbolMode 1, because encenv, mot_ctx and
// tex_ctx stay null otherwise.
CodingSnapshot* init_coding_state(const InputParams* p_Inp) {
  auto* cs = (CodingSnapshot*)alloc_zeroed(1, sizeof(CodingSnapshot), "init_coding_state: cs");
  cs->partitions = p_Inp->PartitionMode ? 3 : 1;
  if (p_Inp->SymbolMode == 1) {
    cs->encenv = (ArithEncodingEnvironment*)alloc_zeroed(
        cs->partitions, sizeof(ArithEncodingEnvironment), "init_coding_state: cs->encenv");
    cs->bitstream = (Bitstream*)alloc_zeroed(cs->partitions, sizeof(Bitstream),
                                             "init_coding_state: cs->bitstream");
    cs->mot_ctx = create_contexts_MotionInfo();
    cs->tex_ctx = create_contexts_TextureInfo();
  } else {
    cs->bitstream = (Bitstream*)alloc_zeroed(cs->partitions, sizeof(Bitstream),
                                             "init_coding_state: cs->bitstream");
  }
  if (p_Inp->ProfileIDC == 244)
    cs->cbp_bits_8x8 =
        (uint64_t*)alloc_zeroed(3, sizeof(uint64_t), "init_coding_state: cs->cbp_bits_8x8");
  return cs;
}

void free_coding_snapshot(CodingSnapshot* cs) {
  if (!cs) return;
  // free accepts null, so the members missing from a CAVLC snapshot need no test here; the context
  // sets are tested before their own release functions are called.
  free(cs->encenv);
  free(cs->bitstream);
  if (cs->mot_ctx) free_contexts_MotionInfo(cs->mot_ctx);
  if (cs->tex_ctx) free_contexts_TextureInfo(cs->tex_ctx);
  free(cs->cbp_bits_8x8);
  free(cs);
}

void (*inter_mb_decision_test_seam)(Macroblock* mb) = nullptr;

void run_inter_mb_decision_test_seam(Macroblock* mb) {
  // Cleared first, so that a nonzero value after the call can only come from the decision itself,
  // and its own kept result is not replaced.
  mb->has_best_mode = 0;
  inter_mb_decision_test_seam(mb);
  if (!mb->has_best_mode) store_best_mb_candidate(mb, mb->mb_type);
}

void init_rdopt(Slice* slice) {
  VideoParams* p_Vid = slice->p_Vid;
  const InputParams* p_Inp = slice->p_Inp;
  RdoWorkspace* rdo = slice->p_RDO;

  // Members whose condition does not hold are not assigned here, and release_rdopt frees by
  // testing pointers, so the workspace has to arrive zeroed.
  alloc_dc_coeff_levels(&rdo->best_cof_dc);
  alloc_ac_coeff_levels(p_Vid, &rdo->best_cof_ac);
  for (int k = 0; k < 4; ++k) {
    alloc_ac_coeff_levels_set(&rdo->b8_cof_t4[k], 3);
    alloc_ac_coeff_levels_set(&rdo->i8_cof[k], 3);
    // b8_cof_t8 is filled only when the 8x8 transform is enabled, matching
    // decide_partition8x8_modes, which runs the 8x8 pass under the same condition.
    if (p_Inp->Transform8x8Mode) alloc_ac_coeff_levels_set(&rdo->b8_cof_t8[k], 3);
  }
  alloc_ac_coeff_levels(p_Vid, &rdo->intra4x4_cof);
  // Points into intra4x4_cof and owns nothing; it is valid only as long as that array and must not
  // be freed itself.
  rdo->best_intra4x4_levels = rdo->intra4x4_cof[0][0];
  if (slice->joint_444) {
    alloc_ac_coeff_levels_set(&rdo->cof_444, 2);
    // Like best_intra4x4_levels, the two plane pointers are views into cof_444.
    rdo->cof_444_plane1 = rdo->cof_444[0][0][0];
    rdo->cof_444_plane2 = rdo->cof_444[0][1][0];
  }
  rdo->tr4x4 = alloc_best8x8_record();
  rdo->tr_8x8 = alloc_best8x8_record();
  get_mem3Dpel(&rdo->best_intra8x8_rec, 3, 8, 8);
  get_mem3Dpel(&rdo->best_intra4x4_rec, 3, 4, 4);
  get_mem2Dpel(&rdo->rc_pred_luma, 16, 16);
  get_mem3Dpel(&rdo->best_rec, 3, 16, 16);
  if (p_Inp->RDOptimization == 0) get_mem3Dpel(&rdo->fast_intra_rec, 3, 16, 16);
  if (p_Inp->ProfileIDC == 88) {
    get_mem2Dint(&rdo->best_sp_luma, 16, 16);
    get_mem3Dint(&rdo->best_sp_chroma, 2, 16, 16);
  }
  get_mem4Dmv(&rdo->b8_mv_links, 2, 2, 4, 4);
  get_mem4Dmv(&rdo->b8_mv_copy, 2, 2, 4, 4);
  // The size of one whole vector array, 2 x 2 x 4 x 4 = 64 vectors, in bytes.
  rdo->b8_mv_bytes = 2 * 2 * 4 * 4 * (int)sizeof(Mv);

  slice->set_lambdas = p_Inp->RDOptimization ? set_lambdas_for_rdo : set_lambdas_without_rdo;
  // The landed decisions until the rate-distortion decisions are built.
  static const MbStepFn kDecisions[4] = {choose_mb_mode_fast_cost, choose_mb_mode_rd,
                                         choose_mb_mode_rd_fast,
                                         standin_choose_mb_mode_rd_loss_aware};
  // A value outside 0 to 3 falls back to 1, the full decision; 7 or -1 therefore behaves like 1 in
  // this table.
  const int rdo_variant = p_Inp->RDOptimization >= 0 && p_Inp->RDOptimization <= 3 ? p_Inp->RDOptimization : 1;
  slice->choose_mb_mode =
      inter_mb_decision_test_seam ? run_inter_mb_decision_test_seam : kDecisions[rdo_variant];
  // Only the full decision leaves its winner for the slice coder to apply.
  slice->decision_applies_itself = !inter_mb_decision_test_seam && rdo_variant != 1;
  const bool sp_like = slice->slice_type == SP_SLICE || slice->slice_type == SI_SLICE;
  // MBAFF frames and quantisation tried over several QPs come first: they take the keeping variant
  // even in SP and SI slices.
  if (slice->mb_aff_frame_flag || (p_Inp->UseRDOQuant && p_Inp->RDOQ_QP_Num > 1))
    slice->apply_best_mb_decision_fn = apply_best_mb_decision_keep;
  else
    slice->apply_best_mb_decision_fn = sp_like ? apply_best_mb_decision_sp : apply_best_mb_decision;
  slice->set_partition8x8_motion =
      slice->slice_type == B_SLICE ? set_partition8x8_motion_b : set_partition8x8_motion_p;
  install_mb_distortion(slice);
  // The intra deciders, their distortions last.
  install_intra8x8_decision(slice);
  install_intra_decisions(slice);

  // The four snapshots have separate storage, so one can be saved while another still holds an
  // earlier state.
  rdo->snap_fast = init_coding_state(p_Inp);
  rdo->snap_b8 = init_coding_state(p_Inp);
  rdo->snap_mb = init_coding_state(p_Inp);
  rdo->snap_best = init_coding_state(p_Inp);
  // The slice's factor starts neutral at 1.0, while the 16x16 cost sits in VideoParams and is
  // therefore reset for everything that shares it whenever a slice is initialised.
  if (p_Inp->CtxAdptLagrangeMult == 1) {
    rdo->lambda_factor = 1.0;
    p_Vid->last_mb16x16_cost = 512.0;
  }
}

// Tests pointers, not the configuration, so it also fits a workspace where optional members were
// never allocated. best_intra4x4_levels and the two cof_444 plane pointers are left out, because
// the arrays they point into are freed here.
void release_rdopt(Slice* slice) {
  RdoWorkspace* rdo = slice->p_RDO;
  if (!rdo) return;
  if (rdo->best_cof_dc) free_dc_coeff_levels(rdo->best_cof_dc);
  if (rdo->best_cof_ac) free_ac_coeff_levels(rdo->best_cof_ac);
  for (int k = 0; k < 4; ++k) {
    if (rdo->b8_cof_t4[k]) free_ac_coeff_levels_set(rdo->b8_cof_t4[k]);
    if (rdo->i8_cof[k]) free_ac_coeff_levels_set(rdo->i8_cof[k]);
    if (rdo->b8_cof_t8[k]) free_ac_coeff_levels_set(rdo->b8_cof_t8[k]);
  }
  if (rdo->intra4x4_cof) free_ac_coeff_levels(rdo->intra4x4_cof);
  if (rdo->cof_444) free_ac_coeff_levels_set(rdo->cof_444);
  free_best8x8_record(rdo->tr4x4);
  free_best8x8_record(rdo->tr_8x8);
  if (rdo->best_intra8x8_rec) free_mem3Dpel(rdo->best_intra8x8_rec);
  if (rdo->best_intra4x4_rec) free_mem3Dpel(rdo->best_intra4x4_rec);
  if (rdo->rc_pred_luma) free_mem2Dpel(rdo->rc_pred_luma);
  if (rdo->best_rec) free_mem3Dpel(rdo->best_rec);
  if (rdo->fast_intra_rec) free_mem3Dpel(rdo->fast_intra_rec);
  if (rdo->best_sp_luma) free_mem2Dint(rdo->best_sp_luma);
  if (rdo->best_sp_chroma) free_mem3Dint(rdo->best_sp_chroma);
  if (rdo->b8_mv_links) free_mem4Dmv(rdo->b8_mv_links);
  if (rdo->b8_mv_copy) free_mem4Dmv(rdo->b8_mv_copy);
  free_coding_snapshot(rdo->snap_fast);
  free_coding_snapshot(rdo->snap_b8);
  free_coding_snapshot(rdo->snap_mb);
  free_coding_snapshot(rdo->snap_best);
  // Leaves every pointer null, including the views into freed arrays, so a second call finds
  // nothing to free and init_rdopt can fill the record again.
  memset(rdo, 0, sizeof *rdo);
}
