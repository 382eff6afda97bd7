// The macroblock layer services that do not depend on the slice type:
// starting and closing a macroblock, the translation of coded mb_type and
// sub_mb_type values into the internal types, QP handling, intra prediction
// modes, I_PCM samples and the restart of the arithmetic decoders.
#pragma once

#include "global.h"

// CBP of the intra 16x16 types, by (type - first 16x16 type) / 4.
extern const int intra16x16_cbp[6];

// Selects mb_data[current_mb_addr] of the slice and prepares it for reading.
void begin_macroblock(Slice* currSlice, Macroblock** currMB);
// Slice::mb_dirty_parts values.
constexpr int MB_DIRTY_CHROMA = 16;
constexpr int MB_DIRTY_KNOWN = 32;
// The parts of the work arrays that the macroblock just decoded can have
// written: its coded 8x8 luma quadrants and chroma (with its row count from
// bit 8) for the usual types, 0 (any part) for the others.
int mb_dirty_parts_of(const Macroblock* currMB);

// Moves to the next macroblock of the slice group; 1 when the slice ends
// after the current macroblock. end_test_allowed: the end of the slice data
// may be tested here (in MBAFF frames only after the bottom macroblock).
int close_macroblock(Slice* currSlice, int end_test_allowed);

void set_mb_qp(Macroblock* currMB, int qp);
void update_chroma_qp(Macroblock* currMB);
// Reads mb_qp_delta (syntax class `type`) from the partition that the row of
// the partition table gives, and updates the slice and macroblock QPs.
void read_delta_qp(SyntaxElementData* se, Macroblock* currMB, const byte* partition_map, int type);

// The map_mb_type targets: the value read in mb_type becomes the internal
// type with its partition modes and directions. A value beyond the slice
// type's table ends the run (500).
void translate_mb_type_p(Macroblock* currMB);
void translate_mb_type_i(Macroblock* currMB);
void translate_mb_type_b(Macroblock* currMB);
void translate_mb_type_si(Macroblock* currMB);
// partition_mode and partition_dir of 8x8 block `block` from sub_mb_type
// (B table in B slices, else P); a value beyond the table ends the run (500).
void set_partition_mode(Macroblock* currMB, int sub_mb_type, int block);

// The 16 motion records of the macroblock: no reference, zero vectors.
void clear_mb_motion(Macroblock* currMB);
// The pair's field flag inferred from the left, then the upper pair.
void infer_field_flag(Macroblock* currMB);

void read_intra_pred_modes(Macroblock* currMB);
void read_ipcm_samples(Slice* currSlice, SliceDataPartition* dp);
void fill_ipcm_defaults(Macroblock* currMB);
void init_partition_decoders(Slice* currSlice);
