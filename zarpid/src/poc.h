// Picture order count of a slice (pic_order_cnt_type 0, 1 and 2).
#pragma once

#include "global.h"

// Fills top_poc, bottom_poc, frame_poc, current_poc and poc_msb or
// abs_frame_num of the slice from its header and the decoder's order-count
// state, and moves that state on. The sums are formed in 64 bits; a count
// that does not fit 32 bits ends the run (500).
void compute_picture_order_count(VideoParams* p_Vid, Slice* currSlice);
