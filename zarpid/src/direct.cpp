/*
 * Derives the motion of H.264 direct-mode blocks, whose vectors and references are not sent but
 * worked out from other blocks. set_direct_deriver picks one of three derivers for the slice. The
 * temporal one maps and scales the motion of the co-located block in the first list 1 picture, and
 * needs the factors that compute_temporal_direct_scale stores beforehand. The two spatial ones
 * predict from neighbouring blocks and ask the co-located block only whether it moves. They all
 * write into the current picture's motion records, quadrant by quadrant, and leave alone quadrants
 * whose partition_mode is not 0.
 */
#include "direct.h"

#include <cstdio>
#include <cstdlib>

#include "direct_motion.h"
#include "dist_scale.h"
#include "fatal.h"
#include "mb_access.h"
#include "mb_read.h"
#include "standins.h"
#include "exit_codes.h"

namespace {

inline int clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }

// Stands in for a co-located block that cannot be read. Both indices are -1, so
// temporal_direct_block treats it as a block without references. It is returned by address and so
// has to outlive the calls.
const MotionRecord kIntraRecord = {{nullptr, nullptr}, {-1, -1}, {{0, 0}, {0, 0}}, 0, 0};

// The slice's own picture comes first, the decoder-wide one is the fallback.
StorablePicture* current_picture(const Macroblock* mb) {
  const Slice* s = mb->parent_slice;
  return s->dec_picture ? s->dec_picture : mb->p_Vid->dec_picture;
}

// In an MBAFF frame the macroblock itself decides between field and frame; otherwise the whole
// picture does.
int current_is_field(const Macroblock* mb) {
  const Slice* s = mb->parent_slice;
  return s->MbaffFrameFlag ? mb->mb_field_decoding_flag : (s->field_pic_flag ? 1 : 0);
}

// The structure (1 top, 2 bottom) of the field the macroblock is decoded in.
int current_parity(const Macroblock* mb) {
  const Slice* s = mb->parent_slice;
  // MBAFF macroblocks come in pairs with the even address on top: 6 belongs to the top field, 7 to
  // the bottom field. Meaningful only for a field macroblock.
  if (s->MbaffFrameFlag) return (mb->mb_addr & 1) ? BOTTOM_FIELD : TOP_FIELD;
  return s->structure;
}

// x and y count 4x4 blocks and are clamped to the picture: at a luma width of 176 there are 44
// columns, so x ends at 43. A picture without records or without a size yields the intra record.
const MotionRecord* record_at(MotionRecord** rows, const StorablePicture* p, int y, int x) {
  if (!rows || !p) return &kIntraRecord;
  const int h = p->luma_height / 4, w = p->luma_width / 4;
  if (h <= 0 || w <= 0) return &kIntraRecord;
  return &rows[clip3(0, h - 1, y)][clip3(0, w - 1, x)];
}

void set_motion(MotionRecord* out, StorablePicture* p0, StorablePicture* p1, int r0, int r1, Mv mv0,
                Mv mv1) {
  out->ref_pic[0] = p0;
  out->ref_pic[1] = p1;
  out->ref_idx[0] = (int8_t)r0;
  out->ref_idx[1] = (int8_t)r1;
  out->mv[0] = mv0;
  out->mv[1] = mv1;
}

// Copies these three fields and not the whole record: the callers' temporary has its other fields
// unset, and those of the destination must survive.
void copy_motion_fields(MotionRecord* dst, const MotionRecord* src) {
  for (int l = 0; l < 2; ++l) {
    dst->ref_pic[l] = src->ref_pic[l];
    dst->ref_idx[l] = src->ref_idx[l];
    dst->mv[l] = src->mv[l];
  }
}

// The list entry of a derived spatial index; an index beyond the list ends
// the run.
StorablePicture* direct_reference(const Slice* s, int list, int ref) {
  // Only the upper end is tested; the caller passes 0 or an index it has already found not to be
  // negative.
  if (ref >= s->listXsize[list] || ref >= MAX_LIST_SIZE) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "direct mode: reference index %d beyond the %d entries of list %d", ref,
             (int)s->listXsize[list], list);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  return s->listX[list][ref];
}

// Lowest list-0 index of the macroblock's list set that refers to the
// co-located reference R. R is only compared, never followed: a damaged
// stream may have freed it. A frame entry matches a field R through its
// fields; a field entry matches a frame R when it is R's field of the current
// parity. *vertical: 0 as is, 1 double, -1 halve the vertical component.
int map_colocated_reference(const Macroblock* mb, const StorablePicture* R, int full_matching,
                            int* vertical) {
  const Slice* s = mb->parent_slice;
  const int flb = mb->field_list_base;
  StorablePicture* const* l0 = s->listX[flb];
  // The search is bounded by the active count, by the filled part of this list set and by the
  // array itself.
  int n = s->num_ref_idx_active[0];
  if (n > s->listXsize[flb]) n = s->listXsize[flb];
  if (n > MAX_LIST_SIZE) n = MAX_LIST_SIZE;
  *vertical = 0;
  if (R) {
    // Identity is tried over the whole list before any field or frame relation, so an exact match
    // wins even at a higher index.
    for (int i = 0; i < n; ++i)
      if (l0[i] == R) return i;
    const SeqParamSet* sps = s->active_sps;
    // A field can meet a frame only in a sequence that allows field coding, so frame-only streams
    // skip both relations.
    if (full_matching && sps && !sps->frame_mbs_only_flag) {
      // The vector of a field counts field lines, and a frame has twice as many, so a vertical 6
      // becomes 12. The other branch goes from frame to field and halves.
      if (!current_is_field(mb)) {
        for (int i = 0; i < n; ++i)
          if (l0[i] && (l0[i]->top_field == R || l0[i]->bottom_field == R)) {
            *vertical = 1;
            return i;
          }
      } else {
        const int parity = current_parity(mb);
        for (int i = 0; i < n; ++i)
          if (l0[i] && l0[i]->frame == R && l0[i]->structure == parity) {
            *vertical = -1;
            return i;
          }
      }
    }
  }
  // Reached when R is null or nothing matches. No value is returned after this call, so
  // fatal_error must not come back.
  fatal_error("temporal direct error: colocated block has ref that is unavailable", EXIT_DIRECT_COLOCATED);
}

// Vectors of both lists from the co-located vector m for list-0 index r0.
void scale_temporal(const Macroblock* mb, int r0, Mv m, Mv* mv0, Mv* mv1) {
  const Slice* s = mb->parent_slice;
  const int flb = mb->field_list_base;
  const int scale = s->mv_scale[flb][r0];
  const StorablePicture* ref = s->listX[flb][r0];
  scale_temporal_direct(scale, ref && ref->is_long_term, m, mv0, mv1);
}

// Neighbours A, B and C (or D) of the 16x16 block as the predictor reads them.
void to_mvp_neighbours(const Macroblock* mb, const NeighbourPosition block[4], MvpNeighbour nb[3]) {
  const Slice* s = mb->parent_slice;
  for (int k = 0; k < 3; ++k) {
    nb[k].available = block[k].available;
    // The macroblock address is used as an index only for an available neighbour, and only MBAFF
    // frames need its field flag.
    nb[k].mb_field = (block[k].available && s->MbaffFrameFlag)
                         ? s->mb_data[block[k].mb_addr].mb_field_decoding_flag
                         : 0;
    nb[k].pos_x = block[k].picture_x;
    nb[k].pos_y = block[k].picture_y;
  }
}

// Reference indices of both lists of a neighbour, converted between field
// and frame macroblocks of an MBAFF frame.
void neighbour_refs(const Macroblock* mb, const NeighbourPosition* nb, MotionRecord** motion,
                    int ref[2]) {
  const Slice* s = mb->parent_slice;
  if (!s->MbaffFrameFlag) {
    get_neighbour_ref_idx(nb, &ref[0], &ref[1], motion);
    return;
  }
  // An unavailable neighbour keeps -1, the same value as an unused list.
  ref[0] = ref[1] = -1;
  if (!nb->available) return;
  const MotionRecord* r = &motion[nb->picture_y][nb->picture_x];
  const int cur_field = mb->mb_field_decoding_flag;
  const int nb_field = s->mb_data[nb->mb_addr].mb_field_decoding_flag;
  for (int l = 0; l < 2; ++l) {
    int v = r->ref_idx[l];
    // A frame reference stands for two field references: field index 5 becomes frame index 2, and
    // frame index 2 becomes field index 4. Shifting -1 right leaves -1, but doubling would give
    // -2, hence the sign test in the other branch only.
    if (!cur_field && nb_field) v >>= 1;
    else if (cur_field && !nb_field && v >= 0) v *= 2;
    ref[l] = v;
  }
}

int base_view_id(const VideoParams* p_Vid) {
  const SubsetSeqParamSet* sub = p_Vid->active_subset_sps;
  if (sub && sub->num_views_minus1 >= 0 && sub->view_id) return sub->view_id[0];
  return 0;
}

bool uses_depth_candidate(const Slice* s) {
  return s->layer == TEXTURE_LAYER && s->depth_based_mvp_flag;
}

// On the depth route the result passes through the macroblock's skip_ref_idx and skip_mv, so
// derive_direct_candidate_depth has to run before get_direct_candidate reads them.
void spatial_candidate(Macroblock* mb, Mv* mv0, Mv* mv1, int8_t* r0, int8_t* r1) {
  if (uses_depth_candidate(mb->parent_slice)) {
    derive_direct_candidate_depth(mb);
    get_direct_candidate(mb, mv0, mv1, r0, r1);
  } else {
    derive_direct_candidate(mb, current_picture(mb), mv0, mv1, r0, r1);
  }
}

}  // namespace

// ---------------------------------------------------------------- installation and scale

void set_direct_deriver(Slice* currSlice) {
  if (!currSlice->direct_spatial_mv_pred_flag)
    currSlice->derive_direct_motion = derive_temporal_direct;
  else if (currSlice->active_sps && currSlice->active_sps->direct_8x8_inference_flag)
    currSlice->derive_direct_motion = derive_spatial_direct_8x8;
  else
    currSlice->derive_direct_motion = derive_spatial_direct_4x4;
}

// Fills mv_scale for every list 0 entry of the slice. Spatial slices return at once, since only
// scale_temporal reads the factors here.
void compute_temporal_direct_scale(Slice* currSlice) {
  if (currSlice->direct_spatial_mv_pred_flag) return;
  const StorablePicture* p = currSlice->dec_picture ? currSlice->dec_picture
                                                    : currSlice->p_Vid->dec_picture;
  if (!p) return;
  // Lists come in pairs: sets 0 and 1 serve the picture as a whole, 2 and 3 top-field and 4 and 5
  // bottom-field macroblocks of an MBAFF frame. Each pair is measured from its own picture order
  // count.
  const int sets = currSlice->MbaffFrameFlag ? 3 : 1;
  for (int set = 0; set < sets; ++set) {
    const int k = 2 * set;
    const int poc = k == 0 ? p->poc : k == 2 ? p->top_poc : p->bottom_poc;
    const StorablePicture* l1 = currSlice->listX[k + 1][0];
    int n = currSlice->listXsize[k];
    if (n > MAX_REFERENCE_PICTURES) n = MAX_REFERENCE_PICTURES;
    for (int j = 0; j < n; ++j) {
      const StorablePicture* l0 = currSlice->listX[k][j];
      // Remains in place when either picture is missing, so each entry gets a defined factor.
      int scale = DIRECT_NO_SCALING;
      if (l0 && l1) distance_scale_factor(poc, l0->poc, l1->poc, &scale);
      currSlice->mv_scale[k][j] = scale;
    }
  }
}

// ---------------------------------------------------------------- co-located block

const MotionRecord* colocated_motion(Macroblock* currMB, int x, int y, ColocatedForm form) {
  Slice* s = currMB->parent_slice;
  StorablePicture* L1 = s->listX[currMB->field_list_base + 1][0];
  if (!L1) return &kIntraRecord;
  StorablePicture* pic = L1;
  int yc = y;
  // Stays true only while the record comes from list1 itself at the unchanged row; the
  // colour-plane choice further down depends on it.
  bool last_row = true;  // list1 itself at (y, x)
  if (form != COLOCATED_DIRECT) {
    // This is the entry of the frame list set, while L1 belongs to the macroblock's own set; for a
    // field macroblock in an MBAFF frame they can differ.
    StorablePicture* first = s->listX[1][0];
    const SeqParamSet* sps = s->active_sps;
    const StorablePicture* cur = current_picture(currMB);
    const int poc = cur ? cur->poc : 0;
    const int addr = currMB->mb_addr;
    ColocatedInputs in{};
    in.mbaff = s->MbaffFrameFlag;
    in.field_mb = currMB->mb_field_decoding_flag;
    in.field_picture = s->structure != FRAME;
    in.frame_mbs_only = !sps || sps->frame_mbs_only_flag;
    in.general = form == COLOCATED_GENERAL;
    in.first_field_coded = first && first->coding_type == 1;
    in.first_mbaff_coded = first && first->coding_type == 3;
    // The address is checked against the picture size before it indexes mb_field.
    in.first_mb_field = first && first->motion.mb_field && addr >= 0 &&
                        addr < first->PicSizeInMbs && first->motion.mb_field[addr];
    // Includes a test of L1->frame because the parity branch below follows that pointer without
    // testing it again.
    in.first_other_structure_of_frame =
        L1->structure != s->structure && L1->coded_as_frame && L1->frame;
    const int source = choose_colocated_source(in);
    if (s->MbaffFrameFlag) last_row = false;
    // Takes the field closer to the current picture in output order. A field has half the rows of
    // its frame, so row 5 is read at row 2. If no field is found, L1 and the row stay as they are.
    if (source == COLOCATED_NEARER_FIELD) {
      StorablePicture* f = s->MbaffFrameFlag ? nearer_field(s->listX[3][0], s->listX[5][0], poc)
                                             : nearer_field(L1->top_field, L1->bottom_field, poc);
      if (f) {
        pic = f;
        yc = y >> 1;
        last_row = false;
      }
    } else if (source == COLOCATED_PARITY_FIELD) {
      // The current picture is a field as well, so the row needs no conversion.
      StorablePicture* f =
          s->structure == TOP_FIELD ? L1->frame->top_field : L1->frame->bottom_field;
      if (f) {
        pic = f;
        last_row = false;
      }
    }
    // With separately coded colour planes each plane has its own motion, so the current plane's
    // records are read if they exist; otherwise the common ones serve.
    if (form == COLOCATED_MOVING_8X8 && last_row && pic->separate_colour_plane_flag) {
      const int plane = s->colour_plane_id;
      if (plane >= 0 && plane < 3 && pic->plane_motion_records[plane])
        return record_at(pic->plane_motion_records[plane], pic, yc, x);
    }
  }
  return record_at(pic->motion_records, pic, yc, x);
}

namespace {

int record_moving(const StorablePicture* list1, const MotionRecord* c) {
  return colocated_block_moves(c, list1->is_long_term);
}

}  // namespace

// list1 must be the same entry that colocated_motion looks up, the first of the macroblock's list
// 1. Without it the block counts as moving, which keeps the predicted vectors.
int is_colocated_moving(Macroblock* currMB, StorablePicture* list1, int x, int y) {
  if (!list1) return 1;
  return record_moving(list1, colocated_motion(currMB, x, y, COLOCATED_DIRECT));
}

// Moves x and y to the corner block first, since one co-located block answers for the whole
// quadrant.
int is_colocated_moving_8x8(Macroblock* currMB, StorablePicture* list1, int x, int y) {
  if (!list1) return 1;
  return record_moving(list1, colocated_motion(currMB, corner_block_index(x), corner_block_index(y),
                                               COLOCATED_MOVING_8X8));
}

// ---------------------------------------------------------------- temporal direct

void temporal_direct_block(Macroblock* currMB, const MotionRecord* col, int full_matching,
                           MotionRecord* out) {
  const Slice* s = currMB->parent_slice;
  const int flb = currMB->field_list_base;
  const int list = col->ref_idx[0] == -1 ? 1 : 0;
  // True only when neither list has a reference, as in an intra block: index 0 in both lists and
  // zero vectors.
  if (col->ref_idx[list] == -1) {
    set_motion(out, s->listX[flb][0], s->listX[flb + 1][0], 0, 0, Mv{0, 0}, Mv{0, 0});
    return;
  }
  int vertical = 0;
  // Ends the run if the reference is not in list 0. The vertical part is adjusted before scaling,
  // so that the vector is in the units of the current block.
  const int r0 = map_colocated_reference(currMB, col->ref_pic[list], full_matching, &vertical);
  Mv mv0, mv1;
  scale_temporal(currMB, r0, direct_vertical_adjust(col->mv[list], vertical), &mv0, &mv1);
  set_motion(out, s->listX[flb][r0], s->listX[flb + 1][0], r0, 0, mv0, mv1);
}

void derive_temporal_direct(Macroblock* currMB) {
  Slice* s = currMB->parent_slice;
  const bool inference = s->active_sps && s->active_sps->direct_8x8_inference_flag;
  MotionRecord** rows = current_picture(currMB)->motion_records;
  for (int k = 0; k < 4; ++k) {
    if (currMB->partition_mode[k] != 0) continue;
    // 2 stands for both lists, which temporal_direct_block fills in every case.
    currMB->partition_dir[k] = 2;
    // Quadrants run left to right, then down: k = 1 gives column 2, row 0, and k = 3 gives column
    // 2, row 2, in 4x4 blocks.
    const int i0 = 2 * (k & 1), j0 = 2 * (k >> 1);
    auto col_at = [&](int i, int j) {
      // The lookup takes its row from block_y_mbaff, while the result is stored at block_y; the
      // two must not be swapped.
      int x = currMB->block_x + i0 + i, y = currMB->block_y_mbaff + j0 + j;
      if (inference) {
        x = corner_block_index(x);
        y = corner_block_index(y);
      }
      return colocated_motion(currMB, x, y, COLOCATED_GENERAL);
    };
    // Each 4x4 block from its own co-located block (with 8x8 inference all
    // four read the quadrant's corner block).
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 2; ++i)
        temporal_direct_block(currMB, col_at(i, j), 1,
                              &rows[currMB->block_y + j0 + j][currMB->block_x + i0 + i]);
  }
}

// ---------------------------------------------------------------- spatial direct

void derive_direct_candidate(Macroblock* currMB, StorablePicture* picture, Mv* mv0, Mv* mv1,
                             int8_t* ref0, int8_t* ref1) {
  NeighbourPosition block[4];
  get_mvp_neighbours(currMB, block, 0, 0, 16);
  MotionRecord** motion = picture->motion_records;
  int refs[3][2];
  for (int k = 0; k < 3; ++k) neighbour_refs(currMB, &block[k], motion, refs[k]);
  int r[2];
  // H.264 takes the smallest index that is not negative: 2, -1 and 1 give 1, and three times -1
  // gives -1.
  for (int l = 0; l < 2; ++l)
    r[l] = direct_spatial_reference(refs[0][l], refs[1][l], refs[2][l]);
  MvpNeighbour nb[3];
  to_mvp_neighbours(currMB, block, nb);
  // Zero is the result for a list without a reference, because the predictor is not called for it.
  Mv mv[2] = {{0, 0}, {0, 0}};
  for (int l = 0; l < 2; ++l)
    if (r[l] >= 0)
      currMB->mvp.mv_predictor(&currMB->mvp, nb, &mv[l], r[l], motion, l, 0, 0, 16, 16, 0);
  *mv0 = mv[0];
  *mv1 = mv[1];
  *ref0 = (int8_t)r[0];
  *ref1 = (int8_t)r[1];
}

// Leaves its result in skip_ref_idx and skip_mv. The first callback supplies the disparity
// candidate of a list, the second the motion of neighbour k, or null if that neighbour is
// unavailable.
void derive_direct_candidate_depth(Macroblock* currMB) {
  NeighbourPosition block[4];
  get_mvp_neighbours(currMB, block, 0, 0, 16);
  const int base = base_view_id(currMB->p_Vid);
  MotionRecord** motion = current_picture(currMB)->motion_records;
  depth_based_direct_candidate(
      [&](int list, int* ref, Mv* mv) {
        standin_get_depth_disparity_candidate(currMB, 7, 7, list, base, ref, mv, block);
      },
      [&](int k) -> const MotionRecord* {
        return block[k].available ? &motion[block[k].picture_y][block[k].picture_x] : nullptr;
      },
      currMB->skip_ref_idx, currMB->skip_mv);
}

void get_direct_candidate(Macroblock* currMB, Mv* mv0, Mv* mv1, int8_t* ref0, int8_t* ref1) {
  *mv0 = currMB->skip_mv[0];
  *mv1 = currMB->skip_mv[1];
  *ref0 = (int8_t)currMB->skip_ref_idx[0];
  *ref1 = (int8_t)currMB->skip_ref_idx[1];
}

void spatial_direct_block(Macroblock* currMB, int8_t r0, int8_t r1, Mv mvp0, Mv mvp1, int moving,
                          MotionRecord* out) {
  const Slice* s = currMB->parent_slice;
  const int flb = currMB->field_list_base;
  // With no reference from any neighbour, both lists use index 0 with zero vectors, whatever the
  // predictors and moving say.
  if (r0 < 0 && r1 < 0) {
    set_motion(out, direct_reference(s, flb, 0), direct_reference(s, flb + 1, 0), 0, 0, Mv{0, 0},
               Mv{0, 0});
    return;
  }
  const int8_t r[2] = {r0, r1};
  const Mv mvp[2] = {mvp0, mvp1};
  for (int l = 0; l < 2; ++l) {
    if (r[l] < 0) {
      out->ref_pic[l] = nullptr;
      out->ref_idx[l] = -1;
      out->mv[l] = Mv{0, 0};
      continue;
    }
    out->ref_pic[l] = direct_reference(s, flb + l, r[l]);
    out->ref_idx[l] = r[l];
    // A still co-located block zeroes only vectors of reference 0: with indices 0 and 1 and moving
    // 0, list 0 gets zero and list 1 keeps its predictor.
    out->mv[l] = (r[l] == 0 && !moving) ? Mv{0, 0} : mvp[l];
  }
}

void derive_spatial_direct_8x8(Macroblock* currMB) {
  // With no direct quadrant there is nothing to write, so the neighbour work is skipped.
  if (currMB->partition_mode[0] && currMB->partition_mode[1] && currMB->partition_mode[2] &&
      currMB->partition_mode[3])
    return;
  Slice* s = currMB->parent_slice;
  Mv mv0, mv1;
  int8_t r0, r1;
  spatial_candidate(currMB, &mv0, &mv1, &r0, &r1);
  // Vectors from the depth candidate are not zeroed by a still co-located block, so moving stays 1
  // for them.
  const bool col_zero = !uses_depth_candidate(s);
  StorablePicture* list1 = s->listX[currMB->field_list_base + 1][0];
  MotionRecord** rows = current_picture(currMB)->motion_records;
  for (int k = 0; k < 4; ++k) {
    if (currMB->partition_mode[k] != 0) continue;
    const int i0 = 2 * (k & 1), j0 = 2 * (k >> 1);
    int moving = 1;
    // The lookup is made only if an index is 0, since spatial_direct_block uses moving for no
    // other.
    if (col_zero && (r0 == 0 || r1 == 0))
      moving = is_colocated_moving_8x8(currMB, list1, currMB->block_x + i0,
                                       currMB->block_y_mbaff + j0);
    MotionRecord m;
    spatial_direct_block(currMB, r0, r1, mv0, mv1, moving, &m);
    // One result serves all four 4x4 blocks of the quadrant.
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 2; ++i)
        copy_motion_fields(&rows[currMB->block_y + j0 + j][currMB->block_x + i0 + i], &m);
  }
}

// Differs from the 8x8 deriver in asking for movement at each 4x4 block's own position, so blocks
// of one quadrant can end up with different vectors.
void derive_spatial_direct_4x4(Macroblock* currMB) {
  if (currMB->partition_mode[0] && currMB->partition_mode[1] && currMB->partition_mode[2] &&
      currMB->partition_mode[3])
    return;
  Slice* s = currMB->parent_slice;
  Mv mv0, mv1;
  int8_t r0, r1;
  spatial_candidate(currMB, &mv0, &mv1, &r0, &r1);
  StorablePicture* list1 = s->listX[currMB->field_list_base + 1][0];
  MotionRecord** rows = current_picture(currMB)->motion_records;
  for (int k = 0; k < 4; ++k) {
    if (currMB->partition_mode[k] != 0) continue;
    const int i0 = 2 * (k & 1), j0 = 2 * (k >> 1);
    for (int j = 0; j < 2; ++j) {
      for (int i = 0; i < 2; ++i) {
        // Without a zero index the answer would not be used, so 1 is taken and the lookup saved.
        const int moving =
            (r0 == 0 || r1 == 0)
                ? is_colocated_moving(currMB, list1, currMB->block_x + i0 + i,
                                      currMB->block_y_mbaff + j0 + j)
                : 1;
        MotionRecord m;
        spatial_direct_block(currMB, r0, r1, mv0, mv1, moving, &m);
        copy_motion_fields(&rows[currMB->block_y + j0 + j][currMB->block_x + i0 + i], &m);
      }
    }
  }
}
