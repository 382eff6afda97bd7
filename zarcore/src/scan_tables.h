// Coefficient scans of H.264: the 4x4 and 8x8 zig-zag (frame) scans and the
// field scans. Entry k of a scan is the (column, row) position of the k-th
// coefficient; the raster forms give row * size + column.
#pragma once

#include "zartypes.h"

extern const byte frame_scan_4x4[16][2];
extern const byte field_scan_4x4[16][2];
extern const byte frame_scan_8x8[64][2];
extern const byte field_scan_8x8[64][2];

extern const byte frame_scan_4x4_raster[16];
extern const byte field_scan_4x4_raster[16];
extern const byte frame_scan_8x8_raster[64];
extern const byte field_scan_8x8_raster[64];
