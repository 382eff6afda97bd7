// Motion-compensated prediction of one block of the current macroblock from
// the reference pictures' sub-sample planes: luma, 4:2:0 and 4:2:2 chroma,
// the chroma planes of 4:4:4 coded together; default, explicit and implicit
// weighting, bi-predictive search vectors, inter-view motion and luminance
// compensation. Results go to the slice's mb_prediction.
//
// Block modes, directions (0 list 0, 1 list 1, 2 both), reference indices
// and the bi-predictive search iteration (0 none, 1 or 2) come from the
// caller; vectors from the slice's all_mv, or bipred_mv for the search.
#pragma once

#include <cstdint>

#include "zartypes.h"

struct VideoParams;
struct Macroblock;
struct StorablePicture;

// width x height luma samples at quarter-sample position (x, y) of the
// reference's active sub-sample planes into dst (row stride dst_stride);
// the integer part is held to the planes' padding. Pending luminance
// compensation scales the block and ends the pending state.
void fetch_luma_block(VideoParams* p_Vid, imgpel* dst, int dst_stride, int x, int y, int width,
                      int height, StorablePicture* ref);
// The pending luminance-compensation sums scale src into dst: a copy when
// the sums agree after dropping their low four bits, which they keep.
void scale_block_luminance(const imgpel* src, imgpel* dst, int src_stride, int dst_stride,
                           int height, int width);

// The luma prediction of the block at (block_x, block_y) (luma samples in
// the macroblock, up to 16 x 16) into mb_prediction[0].
void predict_luma_block(Macroblock* mb, int block_x, int block_y, int width, int height,
                        int direction, const int modes[2], const int8_t refs[2], int bipred);
// Bi-prediction from bipred_mv[iteration] (no inter-view motion, no
// luminance compensation), weighted when the slice weights, into
// mb_prediction[0].
void predict_luma_block_for_cost(Macroblock* mb, int block_x, int block_y, int width, int height,
                                 int mode0, int mode1, int ref0, int ref1, int iteration);
// One 4x4 block of chroma component 0 (Cb) or 1 (Cr) of a 4:2:0 or 4:2:2
// macroblock at chroma position (block_x, block_y) into
// mb_prediction[component + 1], through the fetch_chroma_block_fn member.
void predict_chroma_block(Macroblock* mb, int component, int block_x, int block_y, int direction,
                          const int modes[2], const int8_t refs[2], int bipred);
// A block of chroma component 0 or 1 of a 4:4:4 picture coded with its luma,
// predicted like luma from the component's quarter-sample planes.
void predict_plane_block_444(Macroblock* mb, int component, int block_x, int block_y, int width,
                             int height, int direction, const int modes[2], const int8_t refs[2],
                             int bipred);
// As fetch_luma_block on the quarter-sample planes of chroma component 0 or
// 1; no luminance compensation.
void fetch_plane_block_444(VideoParams* p_Vid, imgpel* dst, int dst_stride, int x, int y,
                           int width, int height, StorablePicture* ref, int component);
// The 4x4 block at (block_x, block_y) of the macroblock's intra chroma
// prediction of plane 1 or 2 into mb_prediction[plane].
void copy_intra_chroma_prediction_4x4(Macroblock* mb, int plane, int block_x, int block_y);

// The vertical chroma vector offset (eighth samples) of a block of a 4:2:0
// field macroblock or field picture predicted from a field of the other
// parity: -2 for a top block from a bottom field, +2 for a bottom block from
// a top field, else 0.
int chroma_field_offset(const Macroblock* mb, const StorablePicture* ref);
