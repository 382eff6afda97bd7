// Template luminance compensation: the L-shaped templates above and left of
// a block and of its reference block are summed; the prediction reads the
// two sums to scale the reference block's brightness. One state per
// program, one block at a time.
#pragma once

#include "zartypes.h"

struct PiLCState {
  int requested;  // a compensated prediction of the current block is due
  int filled;     // the two sums belong to the current block
  int ref_sum;    // template sums of the reference and the current block
  int cur_sum;
};

PiLCState* PiLC_state();

// Start-up: the encoder's (PiLC_Init) and the decoder's (PiLC_InitNoBuffer)
// clear both flags.
void PiLC_Init();
void PiLC_InitNoBuffer();
void PiLC_InitTables();
void PiLC_ResetTemplates();

// Both sums start at 1; over the t rows above the block (its w columns) and
// the t columns left of it (its h rows), each pair of a reference and a
// current sample that differ by at most 30 adds to the sums. Sets both flags.
void PiLC_CollectTemplateSums(imgpel** ref_rows, int ref_y, int ref_x, imgpel** cur_rows, int cur_y,
                              int cur_x, int h, int w, int t);
int PiLC_IsPending();
int PiLC_TemplatesFilled();
void PiLC_ClearPending();

// The 20x20 template plane (a block with a border of 4 samples above and
// left of it) and the 25x25 int table used as interpolation scratch.
imgpel** PiLC_GetTemplatePlane();
int** PiLC_GetTemplateTable();
