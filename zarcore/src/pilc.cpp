/*
 * Keeps one program-wide template state and two static scratch buffers. Collecting overwrites both
 * sums and raises both flags; clearing or start-up lowers the flags but leaves the old sums in
 * place, so the sums count only while the flags are up.
 */
#include "pilc.h"

namespace {

constexpr int kPlaneSize = 20;
constexpr int kTableSize = 25;

PiLCState state;
imgpel plane_data[kPlaneSize * kPlaneSize];
int table_data[kTableSize * kTableSize];

// Both buffers live for the whole run, each in one block, with their row pointers.
struct Buffers {
  imgpel* plane_rows[kPlaneSize];
  int* table_rows[kTableSize];
  // The rows point into static arrays, so callers borrow them and must not free them.
  Buffers() {
    for (int i = 0; i < kPlaneSize; ++i) plane_rows[i] = plane_data + kPlaneSize * i;
    for (int i = 0; i < kTableSize; ++i) table_rows[i] = table_data + kTableSize * i;
  }
} buffers;

}  // namespace

PiLCState* PiLC_state() { return &state; }

void PiLC_Init() {
  PiLC_InitTables();
  PiLC_ResetTemplates();
}
void PiLC_InitNoBuffer() {
  PiLC_InitTables();
  PiLC_ResetTemplates();
}
void PiLC_InitTables() { state.requested = 0; }
void PiLC_ResetTemplates() { state.filled = 0; }

void PiLC_CollectTemplateSums(imgpel** ref_rows, int ref_y, int ref_x, imgpel** cur_rows, int cur_y,
                              int cur_x, int h, int w, int t) {
  // Starting at 1 keeps both sums positive even when no pair passes.
  int ref_sum = 1, cur_sum = 1;
  auto add = [&](int a, int b) {
    // Samples 100 and 130 both count; 100 and 131 add to neither sum, so both sums cover the same
    // positions.
    if (a - b <= 30 && b - a <= 30) {
      ref_sum += a;
      cur_sum += b;
    }
  };
  auto pair = [&](int j, int i) {
    add(ref_rows[ref_y + j][ref_x + i], cur_rows[cur_y + j][cur_x + i]);
  };
  // Columns start at 0 here and rows at 0 below, so the corner above left is left out.
  for (int j = -t; j < 0; ++j)
    for (int i = 0; i < w; ++i) pair(j, i);
  for (int j = 0; j < h; ++j)
    for (int i = -t; i < 0; ++i) pair(j, i);
  state.ref_sum = ref_sum;
  state.cur_sum = cur_sum;
  state.requested = 1;
  state.filled = 1;
}

int PiLC_IsPending() { return state.requested && state.filled == 1 ? 1 : 0; }
int PiLC_TemplatesFilled() { return state.filled == 1 ? 1 : 0; }
void PiLC_ClearPending() { state.requested = state.filled = 0; }

imgpel** PiLC_GetTemplatePlane() { return buffers.plane_rows; }
int** PiLC_GetTemplateTable() { return buffers.table_rows; }
