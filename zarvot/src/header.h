// The slice header writer: the full and the predicted header with the
// multiview and 3D-video fields, the partition B and C headers, the list
// modification, the weight table and the reference marking.
#pragma once

#include "bitstream.h"

struct Slice;
struct MarkingCommand;

// Each writer returns the bits it wrote.
// The header of partition 0 (the slice's first data partition).
int write_slice_header(Slice* currSlice);
// The header of data partition B (1) or C (2).
int write_data_partition_slice_id(Slice* currSlice, int PartNo);
// slice_type as written: + 5 with a single view.
int slice_type_code(const Slice* currSlice);
int write_ref_pic_list_reordering(Slice* currSlice, Bitstream* bs);
int write_ref_pic_list_3dv_reordering(Slice* currSlice, Bitstream* bs);
int write_pred_weight_table(Slice* currSlice, Bitstream* bs);
int write_dec_ref_pic_marking(Bitstream* bs, const MarkingCommand* commands, int idr_flag,
                              int no_output_of_prior_pics_flag, int long_term_reference_flag);

// Whether the header carries depth_based_mvp_flag, respectively
// depth_range_based_wp, for the slice; a flag the header cannot carry stays
// off in the slice.
bool depth_based_mvp_flag_signalled(const Slice* currSlice);
bool depth_range_based_wp_signalled(const Slice* currSlice);
