// Deblocking of the reconstruction: the encoder's feed of the shared filter.
#pragma once

#include "zartypes.h"

struct VideoParams;

// Deblocks the planes of the picture just coded: prepare_deblocking, then
// filter_mb_edges for every macroblock address in order.
void run_deblocking(VideoParams* p_Vid, imgpel** luma, imgpel*** chroma);
// Takes the picture's format, structure and motion rows and every macroblock's
// filter inputs from the coding records (PCM macroblocks with QP 0 and the
// chroma QPs derived from it), and installs the frame or the MBAFF function set.
void prepare_deblocking(VideoParams* p_Vid);
// Filters the edges of one macroblock (after prepare_deblocking).
void filter_mb_edges(VideoParams* p_Vid, imgpel** luma, imgpel*** chroma, int mb_addr);
