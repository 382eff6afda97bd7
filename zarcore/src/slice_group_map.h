// Slice groups: the map-unit to slice-group map of a picture parameter set
// (map types 0 to 6) and the macroblock to slice-group map of a picture, as
// H.264 8.2.2 derives them. Each program allocates the maps; these fill them.
#pragma once

#include "parsetcommon.h"

// The map-unit builders; map holds width x height entries.
void build_interleaved_slice_group_map(int* map, const PicParamSet* pps, int width, int height);
void build_dispersed_slice_group_map(int* map, const PicParamSet* pps, int width, int height);
// A rectangle corner outside the map ends the run (500).
void build_foreground_slice_group_map(int* map, const PicParamSet* pps, int width, int height);
void build_box_out_slice_group_map(int* map, const PicParamSet* pps, int width, int height,
                                   int units_in_group0);
void build_raster_slice_group_map(int* map, const PicParamSet* pps, int width, int height,
                                  int units_in_group0);
void build_wipe_slice_group_map(int* map, const PicParamSet* pps, int width, int height,
                                int units_in_group0);

// mapUnitsInSliceGroup0 of map types 3 to 5: change cycle x change rate,
// at most the map.
int slice_group_units_in_group0(const PicParamSet* pps, int64_t change_cycle, int units);

// The map of width x height map units by the PPS's map type (all 0 with one
// slice group). A type 6 map whose size is not width x height ends the run
// (500), an unknown type with -1.
void fill_map_unit_slice_group_map(int* map, const PicParamSet* pps, int width, int height,
                                   int64_t change_cycle);

// How the macroblocks of a picture lie on the map units.
enum class MapUnitLayout {
  kOnePerUnit,  // frames of a frame-only sequence, and field pictures
  kPairs,       // MBAFF frames: both macroblocks of a pair share a map unit
  kRowPairs,    // other frames: a map unit covers two macroblock rows
};
MapUnitLayout map_unit_layout(int frame_mbs_only_flag, int field_picture, int mbaff);

// mbs[i] for the count macroblocks of the picture, from the map units of a
// map width_in_mbs wide.
void fill_mb_slice_group_map(int* mbs, int count, const int* units, int width_in_mbs,
                             MapUnitLayout layout);
