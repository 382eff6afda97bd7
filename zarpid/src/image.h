// Decoding one picture: its set-up on the first slice, the per-picture and
// per-slice preparation, the slice decoding loop, and the completion that
// hands the picture to its layer's reference picture buffer.
#pragma once

#include "global.h"

// ---------------------------------------------------------------- set-up

// Starts the picture of the slice: finishes (or, when it cannot be
// completed, drops) the picture still open, handles frame_num gaps, derives
// the picture order count and allocates dec_picture with the slice's values.
void init_picture(VideoParams* p_Vid, Slice* currSlice, InputParams* p_Inp);
// Parameter sets, per-view state, slice groups and deblocking set-up for the
// slices collected in ppSliceList.
void prepare_picture_decoding(VideoParams* p_Vid);
// Reference lists and per-slice members before the slice data.
void prepare_slice_decoding(VideoParams* p_Vid, Slice* currSlice);

// Copies the picture-level values of src into dst (the colour-plane pictures).
void copy_dec_picture_JV(VideoParams* p_Vid, StorablePicture* dst, StorablePicture* src);

// ---------------------------------------------------------------- slices

void decode_slice_data(Slice* currSlice, int read_result);
void decode_slice_macroblocks(Slice* currSlice);
// The base-syntax list modification and the end check of the used entries.
void reorder_and_check_ref_lists(Slice* currSlice);
// No-reference marks and prediction planes of the list entries.
void mark_refs_before_random_access(Slice* currSlice, VideoParams* p_Vid);

// Joint-view-filter threshold of the base depth view for a QP.
int jvf_threshold_for_qp(int qp);

// ---------------------------------------------------------------- completion

// Deblocks, merges and stores *picture and prints its console line; *picture
// becomes null. Nothing happens when it is null or when not every macroblock
// was decoded (the picture then stays open).
void finish_picture(VideoParams* p_Vid, StorablePicture** picture);
// Frees the current picture, which its slices did not complete, with its
// colour-plane copies.
void drop_unfinished_picture(VideoParams* p_Vid);
// Frees the picture being decoded and its colour planes.
void release_current_pictures(VideoParams* p_Vid);

// Replicates the edge samples of every plane into its borders.
void pad_picture_borders(VideoParams* p_Vid, StorablePicture* p);
void pad_plane_borders(imgpel* first, int width, int height, int stride, int pad_x, int pad_y);

// Interleaves the field macroblock pairs of the MBAFF frame dec_picture.
void convert_mbaff_field_pairs(VideoParams* p_Vid);
// rows[0 .. 2 * height - 1] hold a top then a bottom field block of width
// samples at column x; they are written back interleaved.
void swap_mb_pair_rows(imgpel** rows, imgpel* buffer, int x, int width, int height);

void run_joint_view_filter(VideoParams* p_Vid, StorablePicture* p);

// The type column of the console line: the picture's code written into (a
// frame or top field) or appended to (a bottom field) code, 8 characters at most.
void append_slice_type_code(char code[9], int structure, int slice_type, int idr_flag,
                            int marked_reference);
