// Decisions for tests that need a macroblock coded in a given mode without
// the mode search: the mode is trial-coded against no best with
// rd_cost_of_mb_mode and kept with store_best_mb_candidate, so that the
// slice coder applies it like any decision. Also the common steps of the
// stream tests' inter decisions: the references a macroblock may use and
// the coding of a decided inter macroblock.
#pragma once

#include <algorithm>
#include <climits>
#include <cstring>

#include "direct_mv.h"
#include "global.h"
#include "mode_decision.h"
#include "rdopt.h"
#include "slice.h"

namespace zartest {

// True when the mode was kept.
inline bool decide_mb_in_mode(Macroblock* mb, int mode) {
  for (int k = 0; k < 3; ++k) mb->decision_costs[k] = INT_MAX;
  mb->has_best_mode = 0;
  if (mode == MB_COPY) {
    for (int k = 0; k < 4; ++k) mb->p_Vid->block8x8info[0][k] = BlockPartInfo{0, 0, {0, -1}, 0};
    derive_p_skip_mv(mb);
  }
  // The trial needs snapshots that restore the coder, whatever the
  // RDOptimization of the run.
  Slice* s = mb->cur_slice;
  const CodingSnapshotFn save = s->save_coding_snapshot, load = s->load_coding_snapshot;
  s->save_coding_snapshot = s->symbol_mode == 1 ? save_coding_snapshot_cabac : save_coding_snapshot_cavlc;
  s->load_coding_snapshot = s->symbol_mode == 1 ? load_coding_snapshot_cabac : load_coding_snapshot_cavlc;
  const bool kept = rd_cost_of_mb_mode(mb, 0, (int16_t)mode) != 0;
  s->save_coding_snapshot = save;
  s->load_coding_snapshot = load;
  if (kept) store_best_mb_candidate(mb, mode);
  return kept;
}

// Every macroblock I_PCM.
inline void decide_pcm_mb(Macroblock* mb) { decide_mb_in_mode(mb, MB_IPCM); }

// P_Skip where the slice is a P slice with a list-0 reference (not in MBAFF
// frames), else I_PCM.
inline void decide_skip_mb(Macroblock* mb) {
  const Slice* s = mb->cur_slice;
  if (s->slice_type == P_SLICE && !s->mb_aff_frame_flag &&
      s->listXsize[mb->field_list_offset] > 0) {
    if (decide_mb_in_mode(mb, MB_COPY)) return;
  }
  decide_pcm_mb(mb);
}

// The references each list of the slice offers the macroblock (active and
// in the list); false when a list the slice uses has none or the picture
// keeps no motion records.
inline bool active_references(const Macroblock* mb, int refs_in[2]) {
  const Slice* s = mb->cur_slice;
  const bool b_slice = s->slice_type == B_SLICE;
  refs_in[0] = refs_in[1] = 0;
  for (int l = 0; l < (b_slice ? 2 : 1); ++l)
    refs_in[l] = std::min<int>(s->num_ref_idx_active[l], s->listXsize[mb->field_list_offset + l]);
  return refs_in[0] >= 1 && (!b_slice || refs_in[1] >= 1) && mb->p_Vid->recon_picture->mv_info;
}

// The references as active_references gives them; without, the macroblock
// is decided I_PCM and the result false.
inline bool references_or_pcm(Macroblock* mb, int refs_in[2]) {
  if (active_references(mb, refs_in)) return true;
  decide_pcm_mb(mb);
  return false;
}

// What a decided inter macroblock leaves for its neighbours and the writer:
// no intra modes (their maps -1), no nonzero counts, no adaptive luminance
// compensation.
inline void finish_inter_mb(Macroblock* mb) {
  VideoParams* v = mb->p_Vid;
  mb->chroma_intra_mode = 0;
  mb->i16_mode = 0;
  if (v->nonzero_counts && mb->mb_addr < v->FrameSizeInMbs)
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4 + v->chroma_blocks8x8; ++j) v->nonzero_counts[mb->mb_addr][i][j] = 0;
  for (byte** map : {v->intra4x4_mode_map, v->intra8x8_mode_map})
    if (map && mb->blk4_y + 4 <= v->height_in_blocks && mb->blk4_x + 4 <= v->width_in_blocks)
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) map[mb->blk4_y + j][mb->blk4_x + i] = (byte)-1;
  mb->cur_slice->alc_best_flag = 0;
}

// An inter macroblock of the type and 8x8 blocks, its motion records set,
// coded with the 4x4 transform through the residual drivers and finished.
inline void code_inter_mb(Macroblock* mb, int type, const BlockPartInfo b8[4]) {
  Slice* s = mb->cur_slice;
  mb->mb_type = (int16_t)type;
  mb->is_intra_mb = 0;
  mb->luma_transform_size_8x8_flag = 0;
  mb->alc_flag = 0;
  for (int k = 0; k < 4; ++k) mb->b8[k] = b8[k];
  s->code_mb_luma_residual_fn(mb);
  s->code_mb_chroma_residual_fn(mb);
  finish_inter_mb(mb);
}

}  // namespace zartest
