// Neighbour access: the neighbouring macroblocks A (left), B (above),
// C (above right) and D (above left) of the current macroblock, and which
// macroblock holds the sample at (xN, yN) relative to its top-left sample,
// in ordinary pictures and in MBAFF frames.
//
// Callers reach the sample lookup and the position lookup only through the
// VideoParams members find_neighbour and locate_mb, which picture set-up
// installs per picture (install_neighbour_lookup).
#pragma once

#include <cstdint>

#include "global.h"

// The answer of a lookup. The positions are meaningful only when available.
struct NeighbourPosition {
  int available;
  int mb_addr;
  int16_t x;  // inside that macroblock, in samples of the grid (4x4 blocks after the 4x4 forms)
  int16_t y;
  int16_t picture_x;  // in the picture, same units
  int16_t picture_y;
};

// 0 outside 0 .. PicSizeInMbs - 1 of the current picture; else 1 while the
// macroblock is deblocked, else 1 exactly when mb_addr lies in the same slice.
int check_mb_available(int mb_addr, const Macroblock* currMB);

// Neighbour addresses and availability, left_mb and upper_mb (pair level in
// MBAFF frames).
void set_mb_neighbours(Macroblock* currMB);
// left_mb and upper_mb from the macroblocks that hold the samples (-1, 0)
// and (0, -1).
void set_cabac_neighbours(Macroblock* currMB);

// Column and row (macroblock units) of mb_addr in the position table; the
// MBAFF form takes the pair's column and 2 x its row + (mb_addr & 1).
void get_mb_position_dec(VideoParams* p_Vid, int mb_addr, int16_t* x, int16_t* y);
void get_mb_position_mbaff_dec(VideoParams* p_Vid, int mb_addr, int16_t* x, int16_t* y);
// Sample position of the macroblock's top-left corner in the block grid.
void get_mb_pixel_position_dec(VideoParams* p_Vid, int mb_addr, const int mb_size[2], int16_t* x,
                               int16_t* y);

// The sample at (xN, yN) in a block grid of mb_size (powers of two).
void get_neighbour_normal(Macroblock* currMB, int xN, int yN, const int mb_size[2],
                          NeighbourPosition* pix);
void get_neighbour_mbaff(Macroblock* currMB, int xN, int yN, const int mb_size[2],
                         NeighbourPosition* pix);
// find_neighbour, then x, y, picture_x and picture_y in 4x4-block units; the
// local form converts only x and y. Outside MBAFF both answer inline from
// the macroblock's neighbour addresses, without the call through
// find_neighbour.
void get_neighbour_4x4_lookup(Macroblock* currMB, int xN, int yN, const int mb_size[2],
                              NeighbourPosition* pix);
void get_neighbour_4x4_local_lookup(Macroblock* currMB, int xN, int yN, const int mb_size[2],
                                    NeighbourPosition* pix);

// get_neighbour_normal's answer with x and y in 4x4-block units, and
// picture_x and picture_y too when `picture_4x4` (else left in samples).
template <bool picture_4x4>
inline void get_neighbour_4x4_normal(const Macroblock* currMB, int xN, int yN,
                                     const int mb_size[2], NeighbourPosition* pix) {
  const int max_w = mb_size[0];
  const int max_h = mb_size[1];
  int addr, available;
  if (yN >= max_h) {
    pix->available = 0;
    return;
  }
  if (yN < 0) {
    if (xN < 0) {
      addr = currMB->mb_addr_d;
      available = currMB->mb_avail_d;
    } else if (xN < max_w) {
      addr = currMB->mb_addr_b;
      available = currMB->mb_avail_b;
    } else {
      addr = currMB->mb_addr_c;
      available = currMB->mb_avail_c;
    }
  } else if (xN < 0) {
    addr = currMB->mb_addr_a;
    available = currMB->mb_avail_a;
  } else if (xN < max_w) {
    addr = currMB->mb_addr;
    available = 1;
  } else {
    pix->available = 0;
    return;
  }
  pix->available = available;
  pix->mb_addr = addr;
  if (!available) return;
  const int x = xN & (max_w - 1), y = yN & (max_h - 1);
  pix->x = (int16_t)(x >> 2);
  pix->y = (int16_t)(y >> 2);
  const int16_t* pos = currMB->p_Vid->PicPos[addr];
  const int picture_x = pos[0] * max_w + x, picture_y = pos[1] * max_h + y;
  pix->picture_x = (int16_t)(picture_4x4 ? picture_x >> 2 : picture_x);
  pix->picture_y = (int16_t)(picture_4x4 ? picture_y >> 2 : picture_y);
}

inline void get_neighbour_4x4(Macroblock* currMB, int xN, int yN, const int mb_size[2],
                              NeighbourPosition* pix) {
  if (currMB->p_Vid->find_neighbour == get_neighbour_normal)
    get_neighbour_4x4_normal<true>(currMB, xN, yN, mb_size, pix);
  else
    get_neighbour_4x4_lookup(currMB, xN, yN, mb_size, pix);
}
inline void get_neighbour_4x4_local(Macroblock* currMB, int xN, int yN, const int mb_size[2],
                                    NeighbourPosition* pix) {
  if (currMB->p_Vid->find_neighbour == get_neighbour_normal)
    get_neighbour_4x4_normal<false>(currMB, xN, yN, mb_size, pix);
  else
    get_neighbour_4x4_local_lookup(currMB, xN, yN, mb_size, pix);
}

// find_neighbour and locate_mb for a picture: the MBAFF forms or the others.
void install_neighbour_lookup(VideoParams* p_Vid, int mbaff_frame_flag);
