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
// local form converts only x and y.
void get_neighbour_4x4(Macroblock* currMB, int xN, int yN, const int mb_size[2],
                       NeighbourPosition* pix);
void get_neighbour_4x4_local(Macroblock* currMB, int xN, int yN, const int mb_size[2],
                             NeighbourPosition* pix);

// find_neighbour and locate_mb for a picture: the MBAFF forms or the others.
void install_neighbour_lookup(VideoParams* p_Vid, int mbaff_frame_flag);
