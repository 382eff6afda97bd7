/*
 * Derives the motion of skipped and direct macroblocks, computes the cost of coding them that way,
 * and prepares view-synthesis partitions. The direct derivations leave vectors in the slice's
 * all_mv and references and directions in direct_ref_idx and direct_pdir, which
 * direct_block8x8_cost then reads, so a derivation must run before the cost is asked for. A block
 * that cannot be coded as direct is marked DIRECT_UNUSABLE there, and this turns the cost into
 * INT_MAX. The inter-view variants pass their candidate through interview_skip_ref and
 * interview_skip_mv of the macroblock.
 */
#include "direct_mv.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "direct_motion.h"
#include "fatal.h"
#include "global.h"
#include "mb_layer.h"
#include "mc_prediction.h"
#include "motion_search.h"
#include "params.h"
#include "parsetcommon.h"
#include "pskip_mv.h"
#include "slice.h"
#include "exit_codes.h"

namespace {

// Stands in for a missing co-located block: both reference indices are -1, so temporal direct
// takes its intra path and uses reference 0 with zero vectors.
const MotionRecord kIntraRecord = {{nullptr, nullptr}, {-1, -1}, {{0, 0}, {0, 0}}, 0, 0};

inline int clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }

// Ends the run instead of returning null, so callers index the result without a test of their own.
MotionRecord** picture_motion(const Macroblock* mb, const char* who) {
  const StorablePicture* picture = mb->p_Vid->recon_picture;
  if (!picture || !picture->mv_info) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "%s: the picture has no motion records", who);
    fatal_error(fatal_message_buffer, EXIT_INTERNAL);
  }
  return picture->mv_info;
}

void require_direct_arrays(const Slice* s, const char* who) {
  if (!s->direct_pdir || !s->direct_ref_idx || !s->all_mv) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "%s: the slice has no direct arrays", who);
    fatal_error(fatal_message_buffer, EXIT_INTERNAL);
  }
}

// Returns null for a bad list or index as well as for an empty entry, so callers have one test for
// a missing picture. The index must lie below both the list's current size and the fixed
// MAX_SLICE_LIST_ENTRIES.
StorablePicture* list_entry(const Slice* s, int list, int ref) {
  if (list < 0 || list >= NUM_SLICE_LISTS || !s->listX[list] || ref < 0 ||
      ref >= s->listXsize[list] || ref >= MAX_SLICE_LIST_ENTRIES)
    return nullptr;
  return s->listX[list][ref];
}

// In an MBAFF frame the choice is made per macroblock; otherwise the structure of the whole slice
// decides.
bool current_is_field(const Macroblock* mb) {
  const Slice* s = mb->cur_slice;
  return s->mb_aff_frame_flag ? mb->is_field_mb != 0 : s->structure != FRAME;
}

int current_parity(const Macroblock* mb) {
  const Slice* s = mb->cur_slice;
  // In an MBAFF pair the even address belongs to the top field and the odd one to the bottom
  // field, so address 7 gives BOTTOM_FIELD. The result matters for field macroblocks only.
  if (s->mb_aff_frame_flag) return (mb->mb_addr & 1) ? BOTTOM_FIELD : TOP_FIELD;
  return s->structure;
}

// The co-located motion record of picture 4x4 position (x, y) (y in the
// macroblock's source rows) in the field or frame that holds it; the intra
// record when there is no co-located picture.
const MotionRecord* colocated_record(const Macroblock* mb, int x, int y, int general) {
  const Slice* s = mb->cur_slice;
  const VideoParams* p_Vid = mb->p_Vid;
  // field_list_offset selects the macroblock's own list set, so this is entry 0 of its list 1. The
  // entry taken below from plain list 1 can be a different picture for an MBAFF field macroblock.
  StorablePicture* L1 = list_entry(s, mb->field_list_offset + 1, 0);
  if (!L1) return &kIntraRecord;
  StorablePicture* first = list_entry(s, 1, 0);
  const SeqParamSet* sps = s->active_sps ? s->active_sps : p_Vid->active_sps;
  const int addr = mb->mb_addr;
  ColocatedInputs in{};
  in.mbaff = s->mb_aff_frame_flag;
  in.field_mb = mb->is_field_mb;
  in.field_picture = s->structure != FRAME;
  // Without a sequence parameter set the stream is taken as made of frame macroblocks only.
  in.frame_mbs_only = !sps || sps->frame_mbs_only_flag;
  in.general = general;
  in.first_field_coded = first && !first->coded_frame;
  in.first_mbaff_coded = first && first->coded_frame && first->mb_aff_frame_flag;
  in.first_mb_field = first && first->mb_field && addr >= 0 && addr < p_Vid->FrameSizeInMbs &&
                      first->mb_field[addr];
  // L1->frame is part of the condition because the parity-field case below reads through it.
  in.first_other_structure_of_frame = L1->structure != s->structure && L1->coded_frame && L1->frame;

  StorablePicture* pic = L1;
  int yc = y;
  const int source = choose_colocated_source(in);
  switch (source) {
    case COLOCATED_NEARER_FIELD: {
      // In MBAFF the two fields are the first entries of lists 2 and 4; otherwise they come from
      // the list-1 picture itself. A field has half the rows, so row 6 becomes row 3. If no field
      // is found, the first entry and the unhalved row stay in use.
      StorablePicture* f = s->mb_aff_frame_flag
                               ? nearer_field(list_entry(s, 2, 0), list_entry(s, 4, 0), s->ThisPOC)
                               : nearer_field(L1->top_field, L1->bottom_field, s->ThisPOC);
      if (f) {
        pic = f;
        yc = y >> 1;
      }
      break;
    }
    case COLOCATED_PARITY_FIELD: {
      StorablePicture* f = s->structure == TOP_FIELD ? L1->frame->top_field : L1->frame->bottom_field;
      if (f) pic = f;
      break;
    }
    default: break;
  }
  // The colZero test of separately coded colour planes reads the plane's own records.
  MotionRecord** rows = pic->mv_info;
  if (!general && source == COLOCATED_FIRST_ENTRY && !s->mb_aff_frame_flag &&
      mb->p_Inp->SeparateColourPlane &&
      p_Vid->colour_plane_id >= 0 && p_Vid->colour_plane_id < 3 &&
      pic->mv_info_JV[p_Vid->colour_plane_id])
    rows = pic->mv_info_JV[p_Vid->colour_plane_id];
  // Sizes are turned into 4x4 units and the position is clamped to them: a picture of 1088 rows
  // has record rows 0 to 271, and row 272 reads 271.
  const int h = pic->size_y / 4, w = pic->size_x / 4;
  if (!rows || h <= 0 || w <= 0) return &kIntraRecord;
  return &rows[clip3(0, h - 1, yc)][clip3(0, w - 1, x)];
}

bool explicit_weights(const Slice* s) {
  return s->weighted_prediction_flag == 1 || s->depth_range_based_wp;
}

// The direction rule of a block with references refs into *dir.
void apply_direction_rule(const Macroblock* mb, int8_t refs[2], int8_t* dir) {
  const Slice* s = mb->cur_slice;
  // List 1 is tested first, so a block with both references negative ends with direction 0. Under
  // explicit weighting a bi-predictive block may instead lose both references and become
  // DIRECT_UNUSABLE.
  if (refs[1] < 0)
    *dir = 0;
  else if (refs[0] < 0)
    *dir = 1;
  else if (explicit_weights(s))
    *dir = check_bipred_weight_sum(mb, refs, refs[0], refs[1]);
  else
    *dir = 2;
}

// Vector v of list `list` of block (i, j) under reference ref (0 when the
// list is not used).
void store_direct_vector(Slice* s, int list, int ref, int i, int j, Mv v) {
  // The vector of an unused list goes to reference slot 0, so that slot is overwritten even though
  // the list has no reference.
  const int r = ref < 0 ? 0 : ref;
  if (r >= s->list_capacity) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "direct mode: reference index %d of list %d beyond the %d trial entries", ref, list,
             (int)s->list_capacity);
    fatal_error(fatal_message_buffer, EXIT_INTERNAL);
  }
  // The third index is the mode; skip and direct vectors live under mode 0, which is also the mode
  // the cost functions pass to the prediction.
  s->all_mv[list][r][0][i][j] = v;
}

// Motion of one 4x4 block for both lists; a negative reference means that the list is not used.
struct BlockMotion {
  int8_t ref[2];
  Mv mv[2];
};

// i is the row and j the column inside the macroblock. References and direction go to arrays
// indexed by picture position, vectors to arrays indexed by macroblock position. With
// direction_rule false the old direction stays, and the caller has to set it afterwards.
void store_block(Macroblock* mb, int i, int j, BlockMotion m, bool direction_rule) {
  Slice* s = mb->cur_slice;
  int8_t* refs = s->direct_ref_idx[mb->blk4_y + i][mb->blk4_x + j];
  int8_t* dir = &s->direct_pdir[mb->blk4_y + i][mb->blk4_x + j];
  for (int l = 0; l < 2; ++l) {
    refs[l] = m.ref[l];
    store_direct_vector(s, l, m.ref[l], i, j, m.ref[l] < 0 ? Mv{0, 0} : m.mv[l]);
  }
  // refs points into direct_ref_idx, so a failed weight check also resets the references just
  // stored to -1.
  if (direction_rule) apply_direction_rule(mb, refs, dir);
}

// Touches only references and direction; the vectors written by store_block remain. It therefore
// has to run after store_block, which would otherwise put valid references back.
void mark_unusable(Macroblock* mb, int i, int j) {
  Slice* s = mb->cur_slice;
  int8_t* refs = s->direct_ref_idx[mb->blk4_y + i][mb->blk4_x + j];
  refs[0] = refs[1] = -1;
  s->direct_pdir[mb->blk4_y + i][mb->blk4_x + j] = DIRECT_UNUSABLE;
}

// The list-0 index of the macroblock's list set that refers to the
// co-located reference R, -1 when none does; *vertical as for
// direct_vertical_adjust.
int find_colocated_reference(const Macroblock* mb, const StorablePicture* R, int* vertical) {
  const Slice* s = mb->cur_slice;
  const int list = mb->field_list_offset;
  // A field macroblock of an MBAFF frame addresses fields, two for each frame entry: 3 active
  // frames give up to 6 indices. The list's real size still caps the count.
  const int factor = s->mb_aff_frame_flag && mb->is_field_mb ? 2 : 1;
  int n = s->num_ref_idx_active[0] * factor;
  if (n > s->listXsize[list]) n = s->listXsize[list];
  *vertical = 0;
  if (!R || !s->listX[list]) return -1;
  StorablePicture* const* l0 = s->listX[list];
  // An exact match is tried over the whole list before field and frame are related to each other,
  // and the lowest matching index wins.
  for (int i = 0; i < n; ++i)
    if (l0[i] == R) return i;
  const bool field = current_is_field(mb);
  if (!field && R->structure != FRAME) {
    // A frame block whose co-located reference is a field takes the frame holding that field;
    // *vertical = 1 reports the field-to-frame change.
    for (int i = 0; i < n; ++i)
      if (l0[i] && (l0[i]->top_field == R || l0[i]->bottom_field == R)) {
        *vertical = 1;
        return i;
      }
  } else if (field && R->structure == FRAME) {
    // The opposite case: a field block takes the field of its own parity out of the referenced
    // frame, and *vertical = -1 reports it.
    const int parity = current_parity(mb);
    for (int i = 0; i < n; ++i)
      if (l0[i] && l0[i]->frame == R && l0[i]->structure == parity) {
        *vertical = -1;
        return i;
      }
  }
  return -1;
}

// Row of dist_scale_factor to use: 0 for frame macroblocks and non-MBAFF pictures, 1 for top and 2
// for bottom field macroblocks.
int scale_set(const Macroblock* mb) {
  if (!mb->cur_slice->mb_aff_frame_flag || !mb->is_field_mb) return 0;
  return (mb->mb_addr & 1) ? 2 : 1;
}

bool out_of_range(const Macroblock* mb, const Mv& v) { return is_mv_out_of_range(mb->p_Vid, &v) != 0; }

// The slice's own parameter set goes before the one in p_Vid; with neither, inference counts as
// off.
int direct_8x8_inference(const Macroblock* mb) {
  const SeqParamSet* sps = mb->cur_slice->active_sps ? mb->cur_slice->active_sps
                                                     : mb->p_Vid->active_sps;
  return sps ? sps->direct_8x8_inference_flag : 0;
}

// Spatial direct: the references and predicted vectors of both lists.
struct SpatialCandidate {
  int ref[2];
  Mv mv[2];
};

// Works once for the whole 16x16 macroblock; the blocks differ later only through the co-located
// test.
SpatialCandidate spatial_candidate(Macroblock* mb, bool mbaff) {
  Slice* s = mb->cur_slice;
  MotionRecord** motion = picture_motion(mb, "derive_spatial_direct_mvs");
  MvpNeighbour nb[3];
  fetch_mvp_neighbours(mb, nb, 0, 0, 16);
  int refs[3][2];
  for (int n = 0; n < 3; ++n)
    for (int l = 0; l < 2; ++l) {
      int r = nb[n].available ? motion[nb[n].pos_y][nb[n].pos_x].ref_idx[l] : -1;
      // Indices are brought to the current macroblock's units: frame index 1 becomes field index 2
      // for a field macroblock, and field index 3 becomes frame index 1 for a frame macroblock.
      // The shift leaves -1 at -1, so that branch needs no sign test.
      if (mbaff && nb[n].available) {
        if (mb->is_field_mb && !nb[n].mb_field && r >= 0)
          r *= 2;
        else if (!mb->is_field_mb && nb[n].mb_field)
          r >>= 1;
      }
      refs[n][l] = r;
    }
  SpatialCandidate c{};
  for (int l = 0; l < 2; ++l) {
    c.ref[l] = direct_spatial_reference(refs[0][l], refs[1][l], refs[2][l]);
    c.mv[l] = Mv{0, 0};
    if (c.ref[l] < 0) continue;
    if (mbaff) {
      // The filter gets a fresh copy for each list, so list 1 starts again from the unfiltered
      // neighbours.
      MvpNeighbour filtered[3] = {nb[0], nb[1], nb[2]};
      filter_mvp_neighbours_by_reference_view(mb, filtered, motion, l, c.ref[l]);
      mb->mvp.mv_predictor(&mb->mvp, filtered, &c.mv[l], c.ref[l], motion, l, 0, 0, 16, 16,
                           s->depth_based_mvp_flag);
    } else {
      mb->mvp.mv_predictor(&mb->mvp, nb, &c.mv[l], c.ref[l], motion, l, 0, 0, 16, 16, 0);
    }
  }
  return c;
}

void spatial_direct(Macroblock* mb, bool mbaff) {
  Slice* s = mb->cur_slice;
  require_direct_arrays(s, "derive_spatial_direct_mvs");
  const SpatialCandidate c = spatial_candidate(mb, mbaff);
  StorablePicture* col_pic = list_entry(s, mb->field_list_offset + 1, 0);
  const bool inference = direct_8x8_inference(mb) != 0;
  // Only a reference index of 0 can have its vector zeroed, so the co-located lookup is skipped
  // when neither list uses index 0.
  const bool col_test = c.ref[0] == 0 || c.ref[1] == 0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      BlockMotion m{};
      // With no usable neighbour reference in either list, the block is bi-predicted from index 0
      // of both lists with the zero vectors that m starts with.
      if (c.ref[0] < 0 && c.ref[1] < 0) {
        m.ref[0] = m.ref[1] = 0;
      } else {
        int moving = 1;
        if (col_test) {
          const int x = mb->blk4_x + j, y = mb->src_luma_row / 4 + i;
          moving = inference ? is_colocated_block_moving_8x8(mb, col_pic, x, y)
                             : is_colocated_block_moving(mb, col_pic, x, y);
        }
        for (int l = 0; l < 2; ++l) {
          m.ref[l] = (int8_t)c.ref[l];
          // The zeroing is decided per list. With references 0 and 2 and a still co-located block,
          // list 0 gets a zero vector while list 1 keeps its predicted one.
          m.mv[l] = c.ref[l] < 0 || (c.ref[l] == 0 && !moving) ? Mv{0, 0} : c.mv[l];
        }
      }
      // The vector range is tested in the MBAFF variant only. The block is stored without the
      // direction rule and then marked, which replaces its references by -1.
      if (mbaff && (out_of_range(mb, m.mv[0]) || out_of_range(mb, m.mv[1]))) {
        store_block(mb, i, j, m, false);
        mark_unusable(mb, i, j);
        continue;
      }
      store_block(mb, i, j, m, true);
    }
}

}  // namespace

// ---------------------------------------------------------------- P_Skip

void derive_p_skip_mv(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  MotionRecord** motion = picture_motion(mb, "derive_p_skip_mv");
  if (!s->all_mv) fatal_error("derive_p_skip_mv: the slice has no trial vectors", EXIT_INTERNAL);
  MvpNeighbour nb[3];
  fetch_mvp_neighbours(mb, nb, 0, 0, 16);
  // One vector, predicted for the 16x16 macroblock, is copied to all 16 blocks under reference 0
  // of list 0.
  const Mv v = derive_p_skip_vector(&mb->mvp, nb, motion);
  Mv** rows = s->all_mv[0][0][0];
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) rows[j][i] = v;
}

// ---------------------------------------------------------------- direct helpers

int8_t check_bipred_weight_sum(const Macroblock* mb, int8_t refs[2], int ref0, int ref1) {
  // On failure the caller's references are overwritten with -1, so refs must be the array that the
  // prediction will read, not a temporary copy.
  if (bipred_weight_sum_in_range(mb, ref0, ref1)) return 2;
  refs[0] = refs[1] = -1;
  return DIRECT_UNUSABLE;
}

int is_colocated_block_moving(Macroblock* mb, StorablePicture* col_pic, int x, int y) {
  // col_pic supplies only this test and the long-term flag; the record itself is looked up again
  // from the slice lists. Without a picture the block counts as moving, which keeps the predicted
  // vectors.
  if (!col_pic) return 1;
  return colocated_block_moves(colocated_record(mb, x, y, 0), col_pic->is_long_term);
}

int is_colocated_block_moving_8x8(Macroblock* mb, StorablePicture* col_pic, int x, int y) {
  if (!col_pic) return 1;
  // Both coordinates pass through corner4x4_index first, so 4x4 blocks that map to the same corner
  // share one co-located record.
  return colocated_block_moves(colocated_record(mb, corner4x4_index(x), corner4x4_index(y), 0),
                               col_pic->is_long_term);
}

// ---------------------------------------------------------------- the derivations

void derive_temporal_direct_mvs(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  require_direct_arrays(s, "derive_temporal_direct_mvs");
  const bool inference = direct_8x8_inference(mb) != 0;
  const int set = scale_set(mb);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      int x = mb->blk4_x + j, y = mb->src_luma_row / 4 + i;
      if (inference) {
        x = corner4x4_index(x);
        y = corner4x4_index(y);
      }
      const MotionRecord* col = colocated_record(mb, x, y, 1);
      // List 0 of the co-located block is preferred; list 1 serves when list 0 has no reference.
      // If list 1 has none either, the block is intra.
      const int list = col->ref_idx[0] == -1 ? 1 : 0;
      BlockMotion m{};
      if (col->ref_idx[list] == -1) {  // intra co-located block
        // m is still all zero here: index 0 in both lists, zero vectors, and the normal direction
        // rule.
        store_block(mb, i, j, m, true);
        continue;
      }
      int vertical = 0;
      const int r = find_colocated_reference(mb, col->ref_pic[list], &vertical);
      // Direct cannot be used when the co-located reference is absent from the current list 0.
      // Zero vectors are still stored, so no values from an earlier macroblock remain in slot 0.
      if (r < 0) {
        store_block(mb, i, j, BlockMotion{{-1, -1}, {{0, 0}, {0, 0}}}, false);
        mark_unusable(mb, i, j);
        continue;
      }
      const StorablePicture* ref0 = list_entry(s, mb->field_list_offset, r);
      // The list may be longer than the scale table, so indices beyond it fall back to
      // DIRECT_NO_SCALING.
      const int scale = r < MAX_SLICE_LIST_ENTRIES ? s->dist_scale_factor[set][r] : DIRECT_NO_SCALING;
      scale_temporal_direct(scale, ref0 && ref0->is_long_term,
                            direct_vertical_adjust(col->mv[list], vertical), &m.mv[0], &m.mv[1]);
      m.ref[0] = (int8_t)r;
      // List 1 always refers to index 0, the entry from which the co-located block was taken.
      m.ref[1] = 0;
      // Stored without a direction, because the range test comes next; the direction rule is
      // applied only to blocks that pass it.
      store_block(mb, i, j, m, false);
      if (out_of_range(mb, m.mv[0]) || out_of_range(mb, m.mv[1])) {
        mark_unusable(mb, i, j);
        continue;
      }
      apply_direction_rule(mb, s->direct_ref_idx[mb->blk4_y + i][mb->blk4_x + j],
                           &s->direct_pdir[mb->blk4_y + i][mb->blk4_x + j]);
    }
}

void derive_spatial_direct_mvs(Macroblock* mb) { spatial_direct(mb, false); }

void derive_spatial_direct_mvs_mbaff(Macroblock* mb) { spatial_direct(mb, true); }

void derive_spatial_direct_mvs_depth(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  require_direct_arrays(s, "derive_spatial_direct_mvs_depth");
  // Fills interview_skip_ref and interview_skip_mv, which are then copied to all 16 blocks. If
  // both references are negative, index 0 with zero vectors is used in both lists; no co-located
  // or range test takes place here.
  select_depth_based_direct_refs(mb);
  const bool none = mb->interview_skip_ref[0] < 0 && mb->interview_skip_ref[1] < 0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      BlockMotion m{};
      if (!none)
        for (int l = 0; l < 2; ++l) {
          m.ref[l] = (int8_t)mb->interview_skip_ref[l];
          m.mv[l] = mb->interview_skip_ref[l] < 0 ? Mv{0, 0} : mb->interview_skip_mv[l];
        }
      store_block(mb, i, j, m, true);
    }
}

// ---------------------------------------------------------------- 3D-video candidates

void fetch_interview_motion_candidate(Macroblock* mb, int x, int y, int list, int view_id,
                                      int* out_ref, Mv* out_mv, const MvpNeighbour* nb) {
  const Slice* s = mb->cur_slice;
  *out_ref = -1;
  *out_mv = Mv{0, 0};
  // A view cannot be its own inter-view reference; the result then stays at reference -1 with a
  // zero vector, as it does when no picture is found below.
  if (view_id == s->view_id) return;
  const StorablePicture* view_pic = nullptr;
  for (int i = 0; i < s->listXsize[0] && s->listX[0] && i < MAX_SLICE_LIST_ENTRIES; ++i) {
    const StorablePicture* p = s->listX[0][i];
    // The wanted picture shows the same instant from the other view: equal POC, view view_id.
    if (p && p->poc == s->ThisPOC && p->view_id == view_id) {
      view_pic = p;
      break;
    }
  }
  if (!view_pic || !view_pic->mv_info) return;

  // The disparity: a neighbour's vector into that view, else the depth's.
  MotionRecord** motion = picture_motion(mb, "fetch_interview_motion_candidate");
  int dx = 0, dy = 0;
  bool found = false;
  // The first neighbour whose vector points into that view wins, and both of its components are
  // used.
  for (int n = 0; n < 3 && !found; ++n) {
    if (!nb[n].available) continue;
    const MotionRecord& r = motion[nb[n].pos_y][nb[n].pos_x];
    if (r.ref_idx[list] == -1 || !r.ref_pic[list] || r.ref_pic[list]->view_id != view_id) continue;
    dx = r.mv[list].mv_x;
    dy = r.mv[list].mv_y;
    found = true;
  }
  // For texture, the depth sample at half resolution gives a horizontal disparity through the
  // table: luma (39, 23) reads column 19, row 11. Rows and columns are clamped to the depth map.
  // Without a usable sample the disparity stays zero and the block at the same place is used.
  if (!found && !s->is_depth) {
    const DepthDisparitySource* depth = s->mvp_slice.depth;
    const VideoParams* p_Vid = mb->p_Vid;
    if (depth && depth->depth_rows && depth->table[list] && depth->depth_width > 0 &&
        depth->depth_height > 0) {
      const int row = clip3(0, depth->depth_height - 1,
                            std::min((mb->luma_y + y) >> 1, p_Vid->height / 2 - 1));
      const int col = clip3(0, depth->depth_width - 1,
                            std::min((mb->luma_x + x) >> 1, p_Vid->width / 2 - 1));
      const int d = depth->depth_rows[row][col];
      if (d < depth->table_size) dx = depth->table[list][d];
    }
  }

  // The corresponding block of the inter-view picture.
  const int rows4 = view_pic->size_y / 4, cols4 = view_pic->size_x / 4;
  // Disparities are in quarter samples and the shift rounds down: luma_x 32, x 7 and dx -18 give
  // 32 + 7 - 5 = 34, thus column 8 in 4x4 units. Negative positions fall to 0, and those past the
  // end to the last block.
  const int ys = mb->luma_y + y + (dy >> 2), xs = mb->luma_x + x + (dx >> 2);
  const int r4 = ys <= 3 ? 0 : std::min(ys >> 2, rows4 - 1);
  const int c4 = xs <= 3 ? 0 : std::min(xs >> 2, cols4 - 1);
  if (rows4 <= 0 || cols4 <= 0) return;
  const MotionRecord& m = view_pic->mv_info[r4][c4];
  *out_ref = m.ref_idx[list];
  *out_mv = m.ref_idx[list] < 0 ? Mv{0, 0} : m.mv[list];
}

void select_depth_based_direct_refs(Macroblock* mb) {
  MvpNeighbour nb[3];
  fetch_mvp_neighbours(mb, nb, 0, 0, 16);
  const int base = mb->p_Inp->view_ids[0];
  // The first callback supplies the inter-view candidate at sample (7, 7) for a list, the second
  // the motion record of neighbour k or null. The selected result lands in the macroblock's
  // interview_skip fields.
  depth_based_direct_candidate(
      [&](int list, int* ref, Mv* mv) {
        fetch_interview_motion_candidate(mb, 7, 7, list, base, ref, mv, nb);
      },
      [&](int k) -> const MotionRecord* {
        if (!nb[k].available) return nullptr;
        return &picture_motion(mb, "select_depth_based_direct_refs")[nb[k].pos_y][nb[k].pos_x];
      },
      mb->interview_skip_ref, mb->interview_skip_mv);
}

// ---------------------------------------------------------------- 3D-video P_Skip

void find_interview_skip_candidate(Macroblock* mb) {
  mb->interview_skip_ref[0] = mb->interview_skip_ref[1] = -1;
  mb->interview_skip_mv[0] = mb->interview_skip_mv[1] = Mv{0, 0};
  MvpNeighbour nb[3];
  fetch_mvp_neighbours(mb, nb, 0, 0, 16);
  int ref = -1;
  Mv mv{0, 0};
  // Candidates are tried in a fixed order: the inter-view block, then the first neighbour with a
  // list-0 reference, and finally index 0 with a zero vector. Only list 0 is filled; list 1 stays
  // at -1.
  fetch_interview_motion_candidate(mb, 7, 7, 0, mb->p_Inp->view_ids[0], &ref, &mv, nb);
  if (ref != -1) {
    mb->interview_skip_ref[0] = ref;
    mb->interview_skip_mv[0] = mv;
    return;
  }
  MotionRecord** motion = picture_motion(mb, "find_interview_skip_candidate");
  for (int n = 0; n < 3; ++n) {
    if (!nb[n].available) continue;
    const MotionRecord& r = motion[nb[n].pos_y][nb[n].pos_x];
    if (r.ref_idx[0] < 0) continue;
    mb->interview_skip_ref[0] = r.ref_idx[0];
    mb->interview_skip_mv[0] = r.mv[0];
    return;
  }
  mb->interview_skip_ref[0] = 0;
}

namespace {

void fill_skip_vectors(Macroblock* mb, int ref, Mv v, const char* who) {
  Slice* s = mb->cur_slice;
  // Checked before the row pointers are read, since the reference index picks the slot in all_mv.
  if (!s->all_mv || ref < 0 || ref >= s->list_capacity) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "%s: reference index %d beyond the %d trial entries", who, ref, (int)s->list_capacity);
    fatal_error(fatal_message_buffer, EXIT_INTERNAL);
  }
  Mv** rows = s->all_mv[0][ref][0];
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) rows[j][i] = v;
}

}  // namespace

void derive_p_skip_motion_interview_pred(Macroblock* mb) {
  find_interview_skip_candidate(mb);
  Mv v = mb->interview_skip_mv[0];
  if (mb->interview_skip_ref[0] == -1) v = Mv{0, 0};
  if (mb->interview_skip_ref[0] < 0) mb->interview_skip_ref[0] = 0;
  // The vectors are stored under the reference that was found, which need not be index 0.
  fill_skip_vectors(mb, mb->interview_skip_ref[0], v, "derive_p_skip_motion_interview_pred");
}

void derive_p_skip_mv_interview_ref(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  // r must be a valid list-0 index: the vector is predicted for it and then stored in its slot,
  // where fill_skip_vectors ends the run for an index out of range.
  const int r = s->inter_view_ref_idx[0];
  mb->interview_skip_ref[0] = mb->interview_skip_ref[1] = -1;
  mb->interview_skip_mv[0] = mb->interview_skip_mv[1] = Mv{0, 0};
  MotionRecord** motion = picture_motion(mb, "derive_p_skip_mv_interview_ref");
  MvpNeighbour nb[3];
  fetch_mvp_neighbours(mb, nb, 0, 0, 16);
  Mv v{0, 0};
  mb->mvp.mv_predictor(&mb->mvp, nb, &v, r, motion, 0, 0, 0, 16, 16, s->depth_based_mvp_flag);
  mb->interview_skip_ref[0] = r;
  mb->interview_skip_mv[0] = v;
  fill_skip_vectors(mb, r, v, "derive_p_skip_mv_interview_ref");
}

// ---------------------------------------------------------------- costs

namespace {

// The difference of the prediction in mb_prediction[0] from the source over
// the w x h tile at (x, y), row after row.
void tile_difference(const Macroblock* mb, int x, int y, int w, int h, int16_t* diff) {
  // The source is addressed in picture coordinates, the prediction in macroblock coordinates. diff
  // must hold w * h values and is packed without gaps.
  imgpel** src = mb->p_Vid->current_source_plane;
  imgpel** pred = mb->cur_slice->mb_prediction[0];
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      diff[w * j + i] =
          (int16_t)(src[mb->src_luma_row + y + j][mb->luma_x + x + i] - pred[y + j][x + i]);
}

void require_md_distortion(const VideoParams* p_Vid, const char* who) {
  if (!p_Vid->md_dist_4x4 || !p_Vid->md_dist_8x8 || !p_Vid->current_source_plane) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "%s: the mode-decision distortion or the source is not set up", who);
    fatal_error(fatal_message_buffer, EXIT_INTERNAL);
  }
}

}  // namespace

int p_skip_mb_cost(Macroblock* mb, int lambda) {
  VideoParams* p_Vid = mb->p_Vid;
  require_md_distortion(p_Vid, "p_skip_mb_cost");
  const int modes[2] = {0, 0};
  const int8_t refs[2] = {0, 0};
  // Predicts from list 0, reference 0, mode 0, the slot that derive_p_skip_mv fills; that must
  // have happened before.
  predict_luma_block(mb, 0, 0, 16, 16, 0, modes, refs, 0);
  int64_t cost = 0;
  int16_t diff[64];
  if (mb->p_Inp->Transform8x8Mode != 0) {
    for (int b = 0; b < 4; ++b) {
      tile_difference(mb, 8 * (b & 1), 8 * (b >> 1), 8, 8, diff);
      cost += p_Vid->md_dist_8x8(diff, INT_MAX);
    }
  } else {
    for (int b = 0; b < 16; ++b) {
      tile_difference(mb, 4 * (b & 3), 4 * (b >> 2), 4, 4, diff);
      cost += p_Vid->md_dist_4x4(diff, INT_MAX);
    }
  }
  // Skip gets a bonus of 8 * lambda: with lambda 20 a distortion of 500 costs 340. The sum is kept
  // in 64 bits until it is clipped.
  return clip_distblk(cost - 8 * (int64_t)lambda);
}

int direct_block8x8_cost(Macroblock* mb, int block8x8, int* cost8x8) {
  VideoParams* p_Vid = mb->p_Vid;
  Slice* s = mb->cur_slice;
  require_direct_arrays(s, "direct_block8x8_cost");
  require_md_distortion(p_Vid, "direct_block8x8_cost");
  const int x0 = 8 * (block8x8 & 1), y0 = 8 * (block8x8 >> 1);
  // All four 4x4 blocks are checked before any prediction is made. One unusable block makes the
  // 8x8 block unusable, reported as INT_MAX in both results.
  for (int q = 0; q < 4; ++q) {
    const int r = mb->blk4_y + (y0 >> 2) + (q >> 1), c = mb->blk4_x + (x0 >> 2) + (q & 1);
    if (!is_direct_usable(s->direct_pdir[r][c])) {
      *cost8x8 = INT_MAX;
      return INT_MAX;
    }
  }
  const int modes[2] = {0, 0};
  int64_t cost4 = 0;
  int16_t diff[16];
  for (int q = 0; q < 4; ++q) {
    const int x = x0 + 4 * (q & 1), y = y0 + 4 * (q >> 1);
    const int r = mb->blk4_y + (y >> 2), c = mb->blk4_x + (x >> 2);
    predict_luma_block(mb, x, y, 4, 4, s->direct_pdir[r][c], modes, s->direct_ref_idx[r][c], 0);
    tile_difference(mb, x, y, 4, 4, diff);
    cost4 += p_Vid->md_dist_4x4(diff, INT_MAX);
  }
  // The 8x8 distortion needs the predictions of all four blocks, so it follows the loop. It is
  // added to *cost8x8, which the caller must have set to zero before the first block; with
  // Transform8x8Mode 0 it is left alone.
  if (mb->p_Inp->Transform8x8Mode != 0) {
    int16_t diff8[64];
    tile_difference(mb, x0, y0, 8, 8, diff8);
    *cost8x8 = clip_distblk((int64_t)*cost8x8 + p_Vid->md_dist_8x8(diff8, INT_MAX));
  }
  return clip_distblk(cost4);
}

int direct_mb_cost(Macroblock* mb) {
  int c8 = 0;
  int64_t sum4 = 0;
  // c8 gathers the 8x8 cost across the four calls, while the 4x4 cost is returned per block and
  // summed here. A single INT_MAX rejects the whole macroblock.
  for (int b = 0; b < 4; ++b) {
    const int c4 = direct_block8x8_cost(mb, b, &c8);
    if (c8 == INT_MAX || c4 == INT_MAX) return INT_MAX;
    sum4 += c4;
  }
  const int s4 = clip_distblk(sum4);
  const InputParams* p_Inp = mb->p_Inp;
  switch (p_Inp->Transform8x8Mode) {
    case 0: return s4;
    case 2: return c8;
    default: break;
  }
  // With both transforms allowed the lower cost wins, but the 4x4 cost counts only when the 8x4,
  // 4x8 and 4x4 searches of this slice type are all on. With c8 = 900 and s4 = 800, switching off
  // one of them gives 900.
  if (c8 < s4) return c8;
  const bool b_slice = mb->cur_slice->slice_type == B_SLICE;
  const bool small = b_slice ? p_Inp->BSliceSearch8x4 && p_Inp->BSliceSearch4x8 &&
                                   p_Inp->BSliceSearch4x4
                             : p_Inp->PSliceSearch8x4 && p_Inp->PSliceSearch4x8 &&
                                   p_Inp->PSliceSearch4x4;
  return small ? s4 : c8;
}

// ---------------------------------------------------------------- view synthesis

void setup_vsp_partitions_p(Macroblock* mb, BlockPartInfo* decision) {
  Slice* s = mb->cur_slice;
  const int v = s->vsp_ref_idx[0];
  // Without a view-synthesis reference the caller's decision is left unchanged.
  if (v < 0) return;
  if (!s->all_mv || v >= s->list_capacity)
    fatal_error("setup_vsp_partitions_p: the view-synthesis reference has no trial vectors", EXIT_INTERNAL);
  // View synthesis of P macroblocks has mode slot 10 for its vectors, which are zero; the B
  // variant below uses slot 15.
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) s->all_mv[0][v][10][j][i] = Mv{0, 0};
  for (int k = 0; k < 4; ++k) {
    decision[k].mode = MB_VSP;
    decision[k].pdir = 0;
    decision[k].ref[0] = (int8_t)v;
    decision[k].bipred = 0;
  }
}

void setup_vsp_partitions_b(Macroblock* mb, BlockPartInfo* decision) {
  Slice* s = mb->cur_slice;
  const int r0 = s->vsp_ref_idx[0], r1 = s->vsp_ref_idx[1];
  // A missing reference is replaced by slot 0, so zero vectors are written for both lists even
  // when the function then returns without changing the decision.
  const int i0 = r0 < 0 ? 0 : r0, i1 = r1 < 0 ? 0 : r1;
  if (!s->all_mv || i0 >= s->list_capacity || i1 >= s->list_capacity)
    fatal_error("setup_vsp_partitions_b: the view-synthesis references have no trial vectors", EXIT_INTERNAL);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      s->all_mv[0][i0][15][j][i] = Mv{0, 0};
      s->all_mv[1][i1][15][j][i] = Mv{0, 0};
    }
  if (r0 < 0 && r1 < 0) return;
  // No bi-predictive search set is filled for view synthesis: iteration 0.
  for (int k = 0; k < 4; ++k) {
    BlockPartInfo& e = decision[k];
    e.mode = MB_VSP;
    e.bipred = 0;
    // With one reference present the block becomes uni-predictive, and the reference of the other
    // list keeps its earlier value.
    if (r0 < 0) {
      e.pdir = 1;
      e.ref[1] = (int8_t)r1;
    } else if (r1 < 0) {
      e.pdir = 0;
      e.ref[0] = (int8_t)r0;
    } else {
      e.pdir = 2;
      e.ref[0] = (int8_t)r0;
      e.ref[1] = (int8_t)r1;
    }
  }
}
