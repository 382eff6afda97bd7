// View synthesis prediction: the synthesised reference picture of a non-base
// texture view, warped from a coded neighbour view with the depth of the
// current view (read at half resolution) through the disparity table.
#pragma once

#include "global.h"

// Synthesises the reference picture of the current view into
// synthesis_picture; 0 when no reference view, no depth picture of the
// current view or no disparity table is available.
int synthesize_view_picture(VideoParams *p_Vid);
// The nearest coded view on the left (right) of view_id by translation;
// -1 when there is none.
int find_left_synthesis_view(VideoParams *p_Vid, int view_id);
int find_right_synthesis_view(VideoParams *p_Vid, int view_id);
// The texture pictures (this component's buffer) and the depth pictures (the
// partner's buffer) of the current frame_num and POC of the two side views,
// recorded in synthesis_ref_texture and synthesis_ref_depth (null when absent).
void locate_synthesis_references(VideoParams *p_Vid, int view_id, int left_view_id,
                                 int right_view_id);
// Warps `ref` into `target` with the depth picture read at half the target
// position and the disparity table (table_size entries, quarter samples).
// Chroma (4:2:0) is warped when both pictures have chroma planes.
void warp_reference_view(VideoParams *p_Vid, const StorablePicture *ref,
                         const StorablePicture *depth, StorablePicture *target, const int *table,
                         int table_size);
