/*
 * Tests the cheap zero-vector cases first and runs the macroblock's predictor only when none
 * applies. Availability is checked before a neighbour's position indexes the motion records.
 */
#include "pskip_mv.h"

namespace {

// A neighbour that forces the zero vector: reference 0 and vector (0, 0)
// after the field/frame adjustment.
bool is_still_reference0(const MvpMacroblock* mb, const MvpNeighbour& n,
                         const MotionRecord* const* motion) {
  const MotionRecord& m = motion[n.pos_y][n.pos_x];
  int ref = m.ref_idx[0];
  int mv_y = m.mv[0].mv_y;
  if (mb->mb_field_flag && !n.mb_field) {
    // Division truncates toward zero, so 1 and -1 both become 0 and count as still.
    mv_y /= 2;
    ref *= 2;
  } else if (!mb->mb_field_flag && n.mb_field) {
    mv_y *= 2;
    // Field references 0 and 1 both map to frame reference 0.
    ref >>= 1;
  }
  return ref == 0 && m.mv[0].mv_x == 0 && mv_y == 0;
}

}  // namespace

Mv derive_p_skip_vector(const MvpMacroblock* mb, const MvpNeighbour nb[3],
                        const MotionRecord* const* motion) {
  Mv mv{0, 0};
  if (!nb[0].available || !nb[1].available) return mv;
  if (is_still_reference0(mb, nb[0], motion) || is_still_reference0(mb, nb[1], motion)) return mv;
  mb->mv_predictor(mb, nb, &mv, 0, motion, 0, 0, 0, 16, 16, 0);
  return mv;
}
