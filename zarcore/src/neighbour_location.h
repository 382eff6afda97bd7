// The macroblock that holds a sample (xN, yN) given relative to the
// top-left corner of the current macroblock, in frame or field pictures and
// in MBAFF frames (H.264 6.4.12, Table 6-4). Each program gathers the
// addresses and availability of its neighbours A, B, C, D and reads the field
// flags of its own macroblocks; sample positions are its own as well.
#pragma once

#include <cstdint>

// Neighbour indices; NEIGHBOUR_OWN is the current macroblock.
enum NeighbourIndexName { NEIGHBOUR_A = 0, NEIGHBOUR_B = 1, NEIGHBOUR_C = 2, NEIGHBOUR_D = 3 };
constexpr int NEIGHBOUR_OWN = 4;
constexpr int NEIGHBOUR_NONE = -1;

// Addresses of the neighbours A, B, C, D of macroblock mb_addr in a picture
// width_in_mbs macroblocks wide; in MBAFF frames the top macroblocks of the
// neighbouring pairs. Returns the index of the macroblock (MBAFF: the pair)
// in the picture's position table.
inline int neighbour_addresses(int mb_addr, int width_in_mbs, bool mbaff, int32_t addr[4]) {
  const int q = mbaff ? mb_addr >> 1 : mb_addr;
  const int unit = mbaff ? 2 : 1;
  addr[NEIGHBOUR_A] = unit * (q - 1);
  addr[NEIGHBOUR_B] = unit * (q - width_in_mbs);
  addr[NEIGHBOUR_C] = unit * (q - width_in_mbs + 1);
  addr[NEIGHBOUR_D] = unit * (q - width_in_mbs - 1);
  return q;
}

// A and D lie beyond the left edge in the first column, C beyond the right
// edge in the last one.
constexpr bool neighbour_beyond_edge(int nb, bool first_column, bool last_column) {
  return ((nb == NEIGHBOUR_A || nb == NEIGHBOUR_D) && first_column) ||
         (nb == NEIGHBOUR_C && last_column);
}

// Outside MBAFF: the neighbour holding (xN, yN) for a macroblock of
// max_w x max_h samples, NEIGHBOUR_OWN inside it, NEIGHBOUR_NONE where no
// decoded macroblock can hold it (right, below, or right of the row above's
// C position).
constexpr int neighbour_of_sample(int xN, int yN, int max_w, int max_h) {
  if (yN >= max_h) return NEIGHBOUR_NONE;
  if (xN < 0) return yN < 0 ? NEIGHBOUR_D : NEIGHBOUR_A;
  if (xN < max_w) return yN < 0 ? NEIGHBOUR_B : NEIGHBOUR_OWN;
  return yN < 0 ? NEIGHBOUR_C : NEIGHBOUR_NONE;
}

// Edge modes of the deblocking filter in MBAFF frames: above a frame
// macroblock a field pair gives its top macroblock, and the extra top edge
// of a frame macroblock over a field pair maps row 0 to the last row of the
// bottom macroblock of the pair above.
constexpr int MBAFF_LOOKUP_DECODING = 0;
constexpr int MBAFF_LOOKUP_FIELD_PAIR_TOP = 1;
constexpr int MBAFF_LOOKUP_EXTRA_TOP_EDGE = 2;

// The answer in an MBAFF frame: the macroblock, whether it is available,
// and yM, the row in it (before masking with max_h - 1).
struct MbaffNeighbour {
  int available;
  int mb_addr;
  int y_m;
};

// MBAFF lookup for the macroblock mb_addr (even: top of its pair) with
// field flag field_mb. pair_addr holds the top macroblock address of the
// pairs A, B, C, D and pair_available their availability; is_field(addr)
// gives the field flag of an available pair. False, with available 0, when
// no macroblock holds the sample.
template <class IsField>
inline bool locate_mbaff_neighbour(int mb_addr, bool field_mb, const int32_t pair_addr[4],
                                   const uint8_t pair_available[4], int mode, int xN, int yN,
                                   int max_w, int max_h, IsField is_field, MbaffNeighbour* out) {
  out->available = 0;
  if (yN > max_h - 1) return false;
  if (xN > max_w - 1 && yN >= 0) return false;
  const bool top = (mb_addr & 1) == 0;
  int nb;
  int y_m = yN;
  int offset = 0;  // 1: the bottom macroblock of the pair
  if (xN < 0 && yN < 0) {
    if (!field_mb && !top) {
      nb = NEIGHBOUR_A;
      if (pair_available[nb] && is_field(pair_addr[nb])) {
        offset = 1;
        y_m = (yN + max_h) >> 1;
      }
    } else {
      nb = NEIGHBOUR_D;
      offset = 1;
      if (field_mb && top && pair_available[nb] && is_field(pair_addr[nb]))
        offset = 0;
      else if (field_mb && top)
        y_m = 2 * yN;
    }
  } else if (xN < 0) {  // 0 <= yN < max_h: pair A
    nb = NEIGHBOUR_A;
    const bool a_field = pair_available[nb] && is_field(pair_addr[nb]);
    if (!field_mb) {
      if (a_field) {
        offset = yN & 1;
        y_m = top ? yN >> 1 : (yN + max_h) >> 1;
      } else {
        offset = top ? 0 : 1;
      }
    } else if (!a_field) {
      const int row = top ? 2 * yN : 2 * yN + 1;
      offset = yN < (max_h >> 1) ? 0 : 1;
      y_m = offset ? row - max_h : row;
    } else {
      offset = top ? 0 : 1;
    }
  } else if (xN < max_w && yN < 0) {
    if (!field_mb && !top) {
      out->available = 1;
      out->mb_addr = mb_addr - 1;
      out->y_m = y_m;
      return true;
    }
    nb = NEIGHBOUR_B;
    offset = 1;
    if (!field_mb) {
      if (mode == MBAFF_LOOKUP_FIELD_PAIR_TOP && pair_available[nb] && is_field(pair_addr[nb]))
        offset = 0;
    } else if (top) {
      if (pair_available[nb] && is_field(pair_addr[nb]))
        offset = 0;
      else
        y_m = 2 * yN;
    }
  } else if (xN < max_w) {  // inside the current macroblock
    out->available = 1;
    if (yN == 0 && mode == MBAFF_LOOKUP_EXTRA_TOP_EDGE) {
      out->mb_addr = pair_addr[NEIGHBOUR_B] + 1;
      out->y_m = -1;
    } else {
      out->mb_addr = mb_addr;
      out->y_m = yN;
    }
    return true;
  } else {                                // xN >= max_w, yN < 0: pair C
    if (!field_mb && !top) return false;  // not decoded yet
    nb = NEIGHBOUR_C;
    offset = 1;
    if (field_mb && top) {
      if (pair_available[nb] && is_field(pair_addr[nb]))
        offset = 0;
      else
        y_m = 2 * yN;
    }
  }
  out->available = pair_available[nb];
  out->mb_addr = pair_addr[nb] + offset;
  out->y_m = y_m;
  return true;
}
