// Slice groups of the encoder: the map-unit and macroblock maps of every
// picture, the slice loop's next macroblock of each group and the searches
// of a group's macroblocks.
#pragma once

#include "global.h"

// Per picture: every group's start := -1, then both maps.
void init_slice_group_maps(VideoParams* p_Vid, PicParamSet* pps, SeqParamSet* sps);
void derive_map_unit_slice_group_map(VideoParams* p_Vid, PicParamSet* pps);
void derive_mb_slice_group_map(VideoParams* p_Vid, SeqParamSet* sps);
void release_slice_group_maps(VideoParams* p_Vid);

// slice_group_start of every group := its first macroblock, -1 when empty.
void find_first_mb_of_slice_groups(VideoParams* p_Vid);
int is_slice_group_finished(VideoParams* p_Vid, int group);
// After a slice that ended at mb: its group starts after mb, or is finished.
void advance_slice_group_start(VideoParams* p_Vid, int mb);

// Queries on the macroblock map (mb below PicSizeInMbs); -1 when none.
int get_slice_group_of_mb(VideoParams* p_Vid, int mb);
int get_next_mb_in_slice_group(VideoParams* p_Vid, int mb);
int get_previous_mb_in_slice_group(VideoParams* p_Vid, int mb);
int get_last_mb_in_slice_group(VideoParams* p_Vid, int group);
int get_first_mb_in_slice_group(VideoParams* p_Vid, int group);
