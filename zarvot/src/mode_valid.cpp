// The validity test of a candidate macroblock mode.
#include "direct_mv.h"
#include "global.h"
#include "motion_search.h"
#include "parsetcommon.h"
#include "slice.h"

namespace {

bool is_intra_mode(int mode) {
  return mode == MB_I4x4 || mode == MB_I16x16 || mode == MB_SI4x4 || mode == MB_I8x8 ||
         mode == MB_IPCM || mode == MB_DEPTH_INTRA_SKIP;
}

bool uses_list(int pdir, int list) { return pdir == 2 || pdir == list; }

// The vectors of one list of a 2x2 group of 4x4 blocks (rows r, columns c)
// lie in the level's range; false for a reference the arrays do not hold.
bool vectors_in_range(const Macroblock* mb, Mv** rows, int r, int c) {
  for (int j = r; j < r + 2; ++j)
    for (int i = c; i < c + 2; ++i)
      if (is_mv_out_of_range(mb->p_Vid, &rows[j][i])) return false;
  return true;
}

// The vector rows a partition entry codes: the bi-predictive search set of
// its iteration (reference 0), else the trial vectors of `slot`, or of slot 9
// when the macroblock's alt_mv_flag is set. Null for a reference outside the
// arrays.
Mv** partition_vectors(const Macroblock* mb, const BlockPartInfo& p, int list, int slot) {
  const Slice* s = mb->cur_slice;
  if (p.bipred > 0 && p.bipred <= 2 && s->bipred_mv) return s->bipred_mv[p.bipred - 1][list][0][slot];
  const int ref = p.ref[list];
  if (ref < 0 || ref >= s->list_capacity || !s->all_mv) return nullptr;
  return s->all_mv[list][ref][mb->alt_mv_flag ? 9 : slot];
}

// Direct blocks of the 8x8 block k: per 4x4 block its direct direction and
// references, vectors at block type 0.
bool direct_vectors_in_range(const Macroblock* mb, int k) {
  const Slice* s = mb->cur_slice;
  if (!s->direct_pdir || !s->direct_ref_idx || !s->all_mv) return false;
  const int r = 2 * (k >> 1), c = 2 * (k & 1);
  for (int j = r; j < r + 2; ++j)
    for (int i = c; i < c + 2; ++i) {
      const int pdir = s->direct_pdir[mb->blk4_y + j][mb->blk4_x + i];
      if (!is_direct_usable((int8_t)pdir)) continue;
      for (int list = 0; list < 2; ++list) {
        if (!uses_list(pdir, list)) continue;
        const int ref = s->direct_ref_idx[mb->blk4_y + j][mb->blk4_x + i][list];
        if (ref < 0 || ref >= s->list_capacity) return false;
        if (is_mv_out_of_range(mb->p_Vid, &s->all_mv[list][ref][0][j][i])) return false;
      }
    }
  return true;
}

// A direct 8x8 block of the 8x8-partition mode of a B slice.
bool is_direct_block(const Slice* s, int mode, const BlockPartInfo& p) {
  return s->slice_type == B_SLICE && mode == MB_P8x8 && p.mode == 0;
}

// check_mode_mv_ranges: every vector the mode codes lies in the level's range.
bool mode_mv_ranges_ok(const Macroblock* mb, const BlockPartInfo (*cand)[4], int mode) {
  if (is_intra_mode(mode)) return true;
  const Slice* s = mb->cur_slice;
  if (s->slice_type == B_SLICE && mode == MB_COPY) {
    for (int k = 0; k < 4; ++k)
      if (!direct_vectors_in_range(mb, k)) return false;
    return true;
  }
  for (int k = 0; k < 4; ++k) {
    const BlockPartInfo& p = cand[mode][k];
    if (is_direct_block(s, mode, p)) {
      if (!direct_vectors_in_range(mb, k)) return false;
      continue;
    }
    // An 8x8 block's vectors are those of its sub-partition mode.
    const int slot = mode == MB_P8x8 ? p.mode : mode;
    if (slot < 0 || slot >= NUM_ME_BLOCK_TYPES) return false;
    for (int list = 0; list < 2; ++list) {
      if (!uses_list(p.pdir, list)) continue;
      Mv** rows = partition_vectors(mb, p, list, slot);
      if (!rows || !vectors_in_range(mb, rows, 2 * (k >> 1), 2 * (k & 1))) return false;
    }
  }
  return true;
}

// check_bipred_weight_sums: the bi-predicted partitions of the mode.
bool mode_weight_sums_ok(const Macroblock* mb, const BlockPartInfo (*cand)[4], int mode) {
  const Slice* s = mb->cur_slice;
  if (mode == MB_COPY) {
    if (!s->direct_pdir || !s->direct_ref_idx) return false;
    for (int j = mb->blk4_y; j < mb->blk4_y + 4; ++j)
      for (int i = mb->blk4_x; i < mb->blk4_x + 4; ++i)
        if (s->direct_pdir[j][i] == 2 &&
            !bipred_weight_sum_in_range(mb, s->direct_ref_idx[j][i][0], s->direct_ref_idx[j][i][1]))
          return false;
    return true;
  }
  for (int k = 0; k < 4; ++k) {
    const BlockPartInfo& p = cand[mode][k];
    if (p.pdir != 2) continue;
    const bool searched = p.bipred > 0;
    if (!bipred_weight_sum_in_range(mb, searched ? 0 : p.ref[0], searched ? 0 : p.ref[1]))
      return false;
  }
  return true;
}

}  // namespace

bool bipred_weight_sum_in_range(const Macroblock* mb, int ref0, int ref1) {
  const Slice* s = mb->cur_slice;
  if (!s->wbp_weight) return true;
  if (ref0 < 0 || ref1 < 0 || ref0 >= MAX_WP_REFS || ref1 >= MAX_WP_REFS) return false;
  const int components =
      s->active_sps && s->active_sps->chroma_format_idc == 0 ? 1 : 3;
  const int o = mb->field_list_offset;  // the macroblock's own list rows
  for (int c = 0; c < components; ++c) {
    const int sum = s->wbp_weight[o][ref0][ref1][c] + s->wbp_weight[o + 1][ref0][ref1][c];
    if (sum < -128 || sum > 127) return false;
  }
  return true;
}

int is_mode_mv_valid(Macroblock* mb, const BlockPartInfo (*cand)[4], int mode) {
  if (mode == MB_P8x8 && mb->luma_transform_size_8x8_flag)
    for (int k = 0; k < 4; ++k)
      if (cand[MB_P8x8][k].mode != 0 && cand[MB_P8x8][k].mode != MB_SUB_8x8) return 0;
  if (!mode_mv_ranges_ok(mb, cand, mode)) return 0;
  const Slice* s = mb->cur_slice;
  if (s->slice_type != B_SLICE) return 1;
  if ((s->weighted_prediction_flag == 1 || s->depth_range_based_wp) &&
      (mode < MB_P8x8 || mode == MB_VSP) && !mode_weight_sums_ok(mb, cand, mode))
    return 0;
  if (mode != MB_COPY && mode != MB_VSP) return 1;
  if (!s->direct_pdir) return 0;
  for (int j = mb->blk4_y; j < mb->blk4_y + 4; ++j)
    for (int i = mb->blk4_x; i < mb->blk4_x + 4; ++i)
      if (!is_direct_usable(s->direct_pdir[j][i])) return 0;
  return 1;
}
