// Slice groups: the map-unit and macroblock to slice-group maps of a picture
// (map types 0 to 6) and the step to the next macroblock of a slice group.
#pragma once

#include "global.h"
#include "slice_group_map.h"

// Builds both maps for the slice's parameter sets and sets num_slice_groups.
// A map that cannot be built from the picture parameter set ends the run (500).
void init_slice_groups(VideoParams* p_Vid, Slice* currSlice);
void build_map_unit_slice_group_map(VideoParams* p_Vid, Slice* currSlice);
void alloc_mb_to_slice_group_map(VideoParams* p_Vid, Slice* currSlice);
void free_slice_group_maps(VideoParams* p_Vid);

// The next address above mb_addr in the slice group of mb_addr, or -1.
int get_next_mb_in_slice_group_dec(VideoParams* p_Vid, int mb_addr);

// Bits needed for the values 0 .. n - 1 (0 for n up to 1).
int ceil_log2(int n);
