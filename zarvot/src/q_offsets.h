// Rounding offsets of the dead-zone quantisers: the offset lists (built-in or
// from QOffsetMatrixFile), their copy into the quantisation entries, and the
// adaptive-rounding stores and update. Declarations shared with macroblock.h
// are not repeated here.
#pragma once

#include <cstdint>

#include "macroblock.h"

struct VideoParams;
struct InputParams;

constexpr int QOFFSET_MAX_TOKENS = 2000;
constexpr int OFFSET_LIST_COUNT = 15;   // lists per size
constexpr int OFFSET_LIST_ROOM = 25;    // lists allocated per size
constexpr int OFFSET_MAX_VALUE = 1024;  // adaptive updates stay within 0..1024
constexpr int ROUNDING_WORK_SLOT = 14;  // working slot of the load and save operations

extern const char* const qoffset_names_4x4[OFFSET_LIST_COUNT];
extern const char* const qoffset_names_8x8[OFFSET_LIST_COUNT];

void alloc_offset_tables(QuantTables* p_Quant, InputParams* p_Inp);
// List number 0-14 of a name with its size class (0 4x4, 1 8x8); -1 if none.
int find_qoffset_name(const char* name, int* size_class);
// Parses the text in place into offset_lists_4x4/8x8; text[length] must be a
// terminator. Values must lie in 0..32767.
void parse_qoffset_file(QuantTables* p_Quant, char* text, int length);
void set_default_qoffsets(QuantTables* p_Quant, InputParams* p_Inp);

// --- Adaptive-rounding stores: [plane][slot 0..32][16][16] ---
void clear_rounding_adjustments(VideoParams* p_Vid);
void clear_working_rounding_adjustments(VideoParams* p_Vid);
// The 4x4 block at sample row block_y, column block_x of slot mode, to (load)
// or from (save) the working slot.
void load_rounding_adjustments_4x4(VideoParams* p_Vid, int**** store, int mode, int block_y,
                                   int block_x);
void save_rounding_adjustments_4x4(VideoParams* p_Vid, int**** store, int mode, int block_y,
                                   int block_x);
void load_rounding_adjustments_mb(VideoParams* p_Vid, int**** store, int mode);
void save_rounding_adjustments_mb(VideoParams* p_Vid, int**** store, int mode);
// Gathers the measures of the sub-modes chosen for the four 8x8 blocks into slot 8.
void collect_p8x8_rounding_adjustments(VideoParams* p_Vid, InputParams* p_Inp,
                                       const BlockPartInfo* b8, int**** store);
// Folds the decided mode's measures into the offset lists in use.
void update_rounding_offsets(Macroblock* mb, int mode, int transform_8x8);
