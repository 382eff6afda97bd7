// Decisions for tests that need a macroblock coded in a given mode without
// the mode search: the mode is trial-coded against no best with
// rd_cost_of_mb_mode and kept with store_best_mb_candidate, so that the
// slice coder applies it like any decision.
#pragma once

#include <climits>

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
      s->listXsize[mb->field_list_offset] > 0 && decide_mb_in_mode(mb, MB_COPY))
    return;
  decide_pcm_mb(mb);
}

}  // namespace zartest
