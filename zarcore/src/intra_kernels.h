// Intra prediction kernels: the 4x4, 8x8, 16x16 and chroma (4:2:0, 4:2:2)
// predictors and the 8x8 edge-sample filter. Each program gathers the edge
// samples of a block (substituting what is missing) and calls these.
//
// Edge samples of a block of W x H samples lie in one line through the corner:
//   edge[H - 1 - y] = p[-1, y]   left column, bottom first (y = 0 .. H-1)
//   edge[H]         = p[-1, -1]  corner
//   edge[H + 1 + x] = p[x, -1]   row above (x = 0 .. 2W-1 for 4x4 and 8x8,
//                                the above-right half included; 0 .. W-1
//                                for 16x16 and chroma)
// so 4x4 takes 13 entries, 8x8 25, 16x16 33 and chroma H + 1 + 8.
//
// A predictor reads only the samples its mode uses; DC and the 8x8 filter
// look at the availability bits. The destination is W x H samples at dst,
// rows stride apart.
#pragma once

#include "zartypes.h"

// Availability bits of the edge.
enum IntraEdgeAvailability : unsigned {
  INTRA_EDGE_LEFT = 1,        // the left column (chroma: its upper half)
  INTRA_EDGE_UP = 2,          // the row above
  INTRA_EDGE_CORNER = 4,      // p[-1, -1]
  INTRA_EDGE_LEFT_LOWER = 8,  // chroma: the lower half of the left column
};
// A whole usable left column of a chroma block.
constexpr unsigned INTRA_EDGE_LEFT_BOTH = INTRA_EDGE_LEFT | INTRA_EDGE_LEFT_LOWER;

constexpr int kIntra4x4EdgeSize = 13;
constexpr int kIntra8x8EdgeSize = 25;
constexpr int kIntra16x16EdgeSize = 33;
constexpr int kIntraChromaEdgeSize = 25;  // the largest (4:2:2: 16 + 1 + 8)

// Position of the corner in the edge line of a block H samples high.
constexpr int intra_edge_corner(int height) { return height; }

// --- 4x4 and 8x8: modes 0..8 (vertical, horizontal, DC, diagonal down left,
// diagonal down right, vertical right, horizontal down, vertical left,
// horizontal up). dc_default: DC without either side. ---
template <int Mode>
void intra4x4_predict_mode(imgpel* dst, int stride, const imgpel* edge, unsigned avail,
                           int dc_default);
template <int Mode>
void intra8x8_predict_mode(imgpel* dst, int stride, const imgpel* edge, unsigned avail,
                           int dc_default);
// Dispatch on a mode; a mode outside 0..8 writes nothing and returns 1.
int intra4x4_predict(int mode, imgpel* dst, int stride, const imgpel* edge, unsigned avail,
                     int dc_default);
int intra8x8_predict(int mode, imgpel* dst, int stride, const imgpel* edge, unsigned avail,
                     int dc_default);

// The 8x8 edge-sample filter, in place on a 25-entry edge, from the
// unfiltered values: the row above (above-right included) when UP is set,
// the left column when LEFT is set, the corner when CORNER is set. The top
// and left forms filter the corner and only their own side.
void intra8x8_filter_edge(imgpel* edge, unsigned avail);
void intra8x8_filter_edge_top(imgpel* edge, unsigned avail);
void intra8x8_filter_edge_left(imgpel* edge, unsigned avail);

// --- 16x16: modes 0..3 (vertical, horizontal, DC, plane). max_value: the
// largest sample value (plane clips to it). ---
template <int Mode>
void intra16x16_predict_mode(imgpel* dst, int stride, const imgpel* edge, unsigned avail,
                             int dc_default, int max_value);
// A mode outside 0..3 writes nothing and returns 1.
int intra16x16_predict(int mode, imgpel* dst, int stride, const imgpel* edge, unsigned avail,
                       int dc_default, int max_value);

// --- Chroma of 4:2:0 (8x8) and 4:2:2 (8x16): modes 0..3 (DC, horizontal,
// vertical, plane). DC judges each 4x4 block by the left half of its own
// rows. height: 8 or 16. A mode outside 0..3 writes nothing and returns 1. ---
int intra_chroma_predict(int mode, imgpel* dst, int stride, const imgpel* edge, int height,
                         unsigned avail, int dc_default, int max_value);
void intra_chroma_dc(imgpel* dst, int stride, const imgpel* edge, int height, unsigned avail,
                     int dc_default);
void intra_chroma_horizontal(imgpel* dst, int stride, const imgpel* edge, int height);
void intra_chroma_vertical(imgpel* dst, int stride, const imgpel* edge, int height);
void intra_chroma_plane(imgpel* dst, int stride, const imgpel* edge, int height, int max_value);
