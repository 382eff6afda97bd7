// Neighbour access: the neighbouring macroblocks of the current one, and the
// macroblock and position that hold a sample or block at (xN, yN) relative
// to it, in frame pictures, field pictures and MBAFF frames.
#pragma once

#include <cstdint>

struct Macroblock;
struct VideoParams;

// The answer of a neighbour lookup.
struct NeighbourPosition {
  int32_t available;
  int32_t nb_mb_addr;
  int16_t x_in_mb, y_in_mb;    // in units of the block size asked for
  int16_t x_in_pic, y_in_pic;  // in the picture
};

// Macroblock position table entry (column, row in macroblock units).
struct PicPos {
  int16_t x;
  int16_t y;
};

// Indices of Macroblock::nb_addr and nb_available.
enum NeighbourIndex { NB_A = 0, NB_B = 1, NB_C = 2, NB_D = 3 };

typedef void (*MbPositionFn)(int mb_addr, int16_t* x, int16_t* y);
typedef void (*NeighbourPositionFn)(Macroblock* mb, int xN, int yN, const int mb_size[2],
                                    NeighbourPosition* pos);

// Addresses and availability of the neighbours A, B, C, D (in MBAFF frames
// the top macroblocks of the neighbouring pairs), and mb_left, mb_up. A
// neighbour counts when it lies in the picture, in the macroblock's slice
// (any slice while force_neighbour_position is set) and, for A, D and C, not
// across the left or right picture edge. The neighbour records are read from
// the array the macroblock belongs to.
void compute_mb_neighbours(Macroblock* mb);

// Column and row (macroblock units) of mb_addr in the current position table.
void lookup_mb_xy(int mb_addr, int16_t* x, int16_t* y);
// MBAFF: the column of pair mb_addr / 2, and row 2 x its row + (mb_addr & 1).
void lookup_mb_xy_mbaff(int mb_addr, int16_t* x, int16_t* y);
// The position of mb_addr through get_mb_position_fn, times the block size.
void lookup_mb_sample_xy(VideoParams* p_Vid, int mb_addr, const int block_size[2], int16_t* x,
                         int16_t* y);

// (xN, yN) relative to the macroblock's top-left corner, in units of mb_size
// (16 x 16 for luma, the chroma macroblock size for chroma). Positions are
// filled when the answer is available, or while force_neighbour_position is
// set; a position outside every candidate macroblock leaves pos untouched but
// for available = 0.
void get_neighbour_position(Macroblock* mb, int xN, int yN, const int mb_size[2],
                            NeighbourPosition* pos);
// The MBAFF form (frame and field macroblocks of pairs, H.264 Table 6-4),
// with the two deblocking cases of force_neighbour_position 1 and 2.
void get_neighbour_position_mbaff(Macroblock* mb, int xN, int yN, const int mb_size[2],
                                  NeighbourPosition* pos);
// get_neighbour_position_fn of the macroblock's VideoParams, then, when
// available, the positions in 4x4-block units.
void get_neighbour_4x4_position(Macroblock* mb, int xN, int yN, const int mb_size[2],
                                NeighbourPosition* pos);
