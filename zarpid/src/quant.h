// Dequantisation: the QP / 6 and QP % 6 tables of each buffer set and the
// per-slice dequantisation factors from the scaling lists in force.
#pragma once

#include <cstdint>

#include "global.h"

// The QP tables of the texture or depth buffer set: 52 + max(QpBdOffsetY,
// QpBdOffsetC) entries each, allocated when absent (or of another length).
// Return the bytes allocated.
int64_t init_qp_process(VideoParams* p_Vid);
int64_t init_qp_process_depth(VideoParams* p_Vid);
void free_qp_tables_texture(VideoParams* p_Vid);
void free_qp_tables_depth(VideoParams* p_Vid);
// The release used by the buffer-set code, for either set.
void free_qp_tables(BufferSet* set);

// After the slice header: the 12 lists in force, then the 4x4 factors and,
// with transform_8x8_mode_flag, the 8x8 factors.
void set_slice_scaling_matrices(Slice* currSlice);
void compute_dequant_4x4(Slice* currSlice);
void compute_dequant_8x8(Slice* currSlice);
// dest = coefficients x list, entry by entry (raster order).
void scale_dequant_8x8(int dest[8][8], const int32_t coefficients[8][8], const int* list);

// The flat and default lists as the slices point to them (raster order).
extern const int* const flat_4x4_list;
extern const int* const flat_8x8_list;
extern const int* const default_4x4_intra_list;
extern const int* const default_4x4_inter_list;
extern const int* const default_8x8_intra_list;
extern const int* const default_8x8_inter_list;
