// Direct-mode arithmetic of B macroblocks (H.264 8.4.1.2) shared by the
// encoder and the decoder: the spatial reference choice, the co-located
// still test (colZeroFlag), the temporal vector scaling and the choice of
// the co-located field or frame. Each program reads its own pictures and
// motion records and hands in the values below.
#pragma once

#include <cstdint>

#include "zartypes.h"

// The temporal scale factor of a list-0 reference at the co-located
// picture's own order count (no scaling: mvL0 = mvCol, mvL1 = 0).
constexpr int DIRECT_NO_SCALING = 9999;

// MinPositive of two reference indices: the smaller non-negative one, -1
// when both are negative.
constexpr int direct_min_positive(int a, int b) {
  return (a >= 0 && b >= 0) ? (a < b ? a : b) : (a > b ? a : b);
}
// The spatial direct reference of one list from the neighbours A, B, C
// (an unavailable neighbour counts -1).
constexpr int direct_spatial_reference(int a, int b, int c) {
  return direct_min_positive(a, direct_min_positive(b, c));
}

// colZeroFlag: the co-located block is still when the co-located picture is
// a short-term reference and the block's list-0 reference is 0 with both
// vector components in -1..1, or its list-0 index is -1 and its list-1
// reference 0 with such a vector. Returns 1 when the block moves.
inline int colocated_block_moves(const MotionRecord* col, int colocated_long_term) {
  if (colocated_long_term) return 1;
  auto small = [](Mv v) { return v.mv_x >= -1 && v.mv_x <= 1 && v.mv_y >= -1 && v.mv_y <= 1; };
  if (col->ref_idx[0] == 0 && small(col->mv[0])) return 0;
  if (col->ref_idx[0] == -1 && col->ref_idx[1] == 0 && small(col->mv[1])) return 0;
  return 1;
}

// The co-located vector brought to the current picture or macroblock kind:
// vertical 1 doubles the vertical component (frame from a field reference),
// -1 halves it toward zero (field from a frame reference), 0 keeps it.
inline Mv direct_vertical_adjust(Mv m, int vertical) {
  if (vertical > 0) m.mv_y = (int16_t)(m.mv_y * 2);
  else if (vertical < 0) m.mv_y = (int16_t)(m.mv_y / 2);
  return m;
}

// Temporal direct vectors of both lists from the co-located vector: a
// long-term list-0 reference or the no-scaling factor gives mvL0 = mvCol and
// mvL1 = 0; otherwise mvL0 = (scale * mvCol + 128) >> 8 and mvL1 = mvL0 - mvCol.
inline void scale_temporal_direct(int scale, int long_term, Mv col, Mv* mv0, Mv* mv1) {
  if (long_term || scale == DIRECT_NO_SCALING) {
    *mv0 = col;
    *mv1 = Mv{0, 0};
    return;
  }
  const int x0 = (scale * col.mv_x + 128) >> 8;
  const int y0 = (scale * col.mv_y + 128) >> 8;
  *mv0 = Mv{(int16_t)x0, (int16_t)y0};
  *mv1 = Mv{(int16_t)(x0 - col.mv_x), (int16_t)(y0 - col.mv_y)};
}

// The direct candidate of a B macroblock of a texture view with depth-based
// motion-vector prediction: the inter-view candidate of each list
// (candidate(list, &ref, &mv), ref -1 where there is none); when no list has
// one, the references and vectors of the first of the neighbours A, B, C
// that uses a list (neighbour(k): its motion record, null when it is not
// available); when none does, reference 0 in both lists with zero vectors.
template <class InterviewCandidate, class NeighbourMotion>
void depth_based_direct_candidate(InterviewCandidate candidate, NeighbourMotion neighbour,
                                  int32_t ref[2], Mv mv[2]) {
  ref[0] = ref[1] = -1;
  mv[0] = mv[1] = Mv{0, 0};
  bool found = false;
  for (int l = 0; l < 2; ++l) {
    int r = -1;
    Mv v{0, 0};
    candidate(l, &r, &v);
    if (r != -1) {
      ref[l] = r;
      mv[l] = v;
      found = true;
    }
  }
  if (found) return;
  for (int k = 0; k < 3; ++k) {
    const MotionRecord* m = neighbour(k);
    if (!m || (m->ref_idx[0] < 0 && m->ref_idx[1] < 0)) continue;
    for (int l = 0; l < 2; ++l)
      if (m->ref_idx[l] >= 0) {
        ref[l] = m->ref_idx[l];
        mv[l] = m->mv[l];
      }
    return;
  }
  ref[0] = ref[1] = 0;
}

// Which picture holds the co-located block (H.264 8.4.1.2.1, Table 8-6).
enum ColocatedSource {
  COLOCATED_FIRST_ENTRY = 0,       // the first entry of the macroblock's list 1 at (y, x)
  COLOCATED_NEARER_FIELD = 1,      // the field nearer in order count, at row y >> 1
  COLOCATED_PARITY_FIELD = 2,      // the current parity's field of that entry's frame, at (y, x)
};

// What the choice needs to know of the current picture and of the first
// list-1 entries.
struct ColocatedInputs {
  int mbaff;           // the current picture is an MBAFF frame
  int field_mb;        // its current macroblock is a field macroblock
  int field_picture;   // the current picture is a field
  int frame_mbs_only;  // the sequence has frame macroblocks only
  int general;         // temporal direct (1), or the colZero test of 8x8 inference (0)
  // The first entry of the frame list 1 (MBAFF and frame pictures): coded as
  // two fields, coded as an MBAFF frame, and (MBAFF) whose macroblock at
  // the current address is a field macroblock.
  int first_field_coded;
  int first_mbaff_coded;
  int first_mb_field;
  // Field pictures: the macroblock's first list-1 entry has the other
  // structure and belongs to a frame coded as a frame.
  int first_other_structure_of_frame;
};

inline int choose_colocated_source(const ColocatedInputs& in) {
  if (in.mbaff) {
    if (!in.field_mb && (in.first_field_coded || (in.first_mbaff_coded && in.first_mb_field)))
      return COLOCATED_NEARER_FIELD;
    return COLOCATED_FIRST_ENTRY;
  }
  if (in.frame_mbs_only) return COLOCATED_FIRST_ENTRY;
  if (!in.field_picture)
    return in.first_field_coded || (in.first_mbaff_coded && in.general) ? COLOCATED_NEARER_FIELD
                                                                         : COLOCATED_FIRST_ENTRY;
  return in.first_other_structure_of_frame ? COLOCATED_PARITY_FIELD : COLOCATED_FIRST_ENTRY;
}

// Of two fields at order counts top_poc and bottom_poc, 1 when the top one
// lies nearer to poc (ties take the bottom field).
constexpr int nearer_field_is_top(int poc, int top_poc, int bottom_poc) {
  return (poc - top_poc < 0 ? top_poc - poc : poc - top_poc) <
         (poc - bottom_poc < 0 ? bottom_poc - poc : poc - bottom_poc);
}
// The nearer of two field pictures (with a member poc); a missing one gives
// the other.
template <class Picture>
Picture* nearer_field(Picture* top, Picture* bottom, int poc) {
  if (!top) return bottom;
  if (!bottom) return top;
  return nearer_field_is_top(poc, top->poc, bottom->poc) ? top : bottom;
}
