// Motion-compensated prediction of one partition of an inter macroblock:
// quarter-sample luma and eighth-sample chroma interpolation, default,
// explicit and implicit weighting, luminance compensation from templates and
// view-synthesis prediction. The prediction goes into the slice's
// mb_prediction at the partition's place.
//
// Reference samples outside the picture are the replicated edge samples
// (the interpolation kernels of interpolation.h), so the borders of the
// reference planes are never read.
#pragma once

#include <cstdint>

#include "global.h"
#include "weighting.h"  // the sample arithmetic of the predictors

// The four 16x16 sample blocks and the 21x21 intermediate buffer of a slice;
// the bytes allocated.
int64_t alloc_mc_buffers(Slice* currSlice);
void free_mc_buffers(Slice* currSlice);

// Partition at (i, j) (4x4-block units inside the macroblock) of width x
// height luma samples; pred_dir 0 list 0, 1 list 1, 2 both. Predicts the luma
// of `plane` and, for 4:2:0 and 4:2:2 pictures, both chroma components. The
// motion is read from `picture`'s records at the partition's top-left block.
void motion_compensate_partition(Macroblock* mb, int plane, StorablePicture* picture, int pred_dir,
                                 int i, int j, int width, int height);

// The four predictors motion_compensate_partition chooses from.
void mc_uni(Macroblock* mb, int plane, StorablePicture* picture, int list, int i, int j, int width,
            int height);
void mc_uni_weighted(Macroblock* mb, int plane, StorablePicture* picture, int list, int i, int j,
                     int width, int height);
void mc_bi_average(Macroblock* mb, int plane, StorablePicture* picture, int i, int j, int width,
                   int height);
void mc_bi_weighted(Macroblock* mb, int plane, StorablePicture* picture, int i, int j, int width,
                    int height);

// width x height samples (at most 20 x 20) at quarter-sample position (x, y)
// of ref into block (row stride `stride`). max_x, max_y: the largest sample
// coordinates of the current picture. scratch: (width + 5) x (height + 5)
// ints at least. A no-reference placeholder gives a flat block of fill_value.
void fetch_luma_block_dec(StorablePicture* ref, int x, int y, int width, int height, imgpel* block,
                          int stride, int max_x, int max_y, int* scratch, int max_value,
                          int fill_value, Macroblock* mb);
// Cb and Cr blocks (row stride 16) at the chroma position of luma
// quarter-sample position (x, y); max_x, max_y in chroma samples.
void fetch_chroma_block(StorablePicture* ref, int x, int y, int mask_x, int mask_y, int max_x,
                        int max_y, int width, int height, int shift_x, int shift_y, imgpel* cb,
                        imgpel* cr, int fill_value);

// View synthesis of the macroblock into vsp_buffer (luma 16x16, chroma 8x8,
// 4:2:0), and of a block with its 4-sample template border into dst (luma)
// plus the macroblock's chroma into vsp_buffer. Absent inputs end the run
// (500).
void synthesize_vsp_mb(Macroblock* mb, StorablePicture* depth, StorablePicture* texture,
                       const int* table);
void synthesize_vsp_block(Macroblock* mb, imgpel** dst, StorablePicture* depth,
                          StorablePicture* texture, const int* table, int y_offset, int x_offset,
                          int height, int width);

// Range warnings on standard error; the vector is used as it is.
void check_mv_range(Mv mv, Slice* currSlice);

// The rectangle [x0, x1) x [y0, y1) of a plane (row stride src_stride) to
// dst at (dx, dy).
void copy_block_rows(const imgpel* src_plane, int src_stride, imgpel** dst, int x0, int y0, int x1,
                     int y1, int dx, int dy);
