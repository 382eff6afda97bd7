// Macroblock decoding of P, SP and B slices: the component dispatchers by
// mb_type, the inter decoders (skip, the partition types, direct
// macroblocks and the 8x8 sub-macroblock types), the per-macroblock
// chroma vector adjustment, and the two services of pictures coded as
// three separate colour planes.
#pragma once

#include "global.h"

// Component dispatch by mb_type of P, SP and B slices; each returns 1.
// Intra types go to the intra decoders.
int decode_component_p_slice(Macroblock* currMB, int plane, imgpel** plane_rows,
                             StorablePicture* picture);
int decode_component_sp_slice(Macroblock* currMB, int plane, imgpel** plane_rows,
                              StorablePicture* picture);
int decode_component_b_slice(Macroblock* currMB, int plane, imgpel** plane_rows,
                             StorablePicture* picture);

// Inter decoders; each takes (macroblock, plane, plane rows, picture) and
// returns 1. The SP forms of reconstruction are chosen by the type of the
// macroblock's own slice.
int decode_p_skip_mb(Macroblock* currMB, int plane, imgpel** plane_rows, StorablePicture* picture);
int decode_sp_skip_mb(Macroblock* currMB, int plane, imgpel** plane_rows,
                      StorablePicture* picture);
int decode_p16x16_mb(Macroblock* currMB, int plane, imgpel** plane_rows, StorablePicture* picture);
int decode_p16x8_mb(Macroblock* currMB, int plane, imgpel** plane_rows, StorablePicture* picture);
int decode_p8x16_mb(Macroblock* currMB, int plane, imgpel** plane_rows, StorablePicture* picture);
int decode_p8x8_mb(Macroblock* currMB, int plane, imgpel** plane_rows, StorablePicture* picture);
int decode_b8x8_mb(Macroblock* currMB, int plane, imgpel** plane_rows, StorablePicture* picture);
// B_Skip and B_Direct_16x16: the motion of all sixteen 4x4 blocks is derived
// here and stored in the picture's motion records.
int decode_b_spatial_direct_8x8(Macroblock* currMB, int plane, imgpel** plane_rows,
                                StorablePicture* picture);
int decode_b_spatial_direct_4x4(Macroblock* currMB, int plane, imgpel** plane_rows,
                                StorablePicture* picture);
int decode_b_temporal_direct_8x8(Macroblock* currMB, int plane, imgpel** plane_rows,
                                 StorablePicture* picture);
int decode_b_temporal_direct_4x4(Macroblock* currMB, int plane, imgpel** plane_rows,
                                 StorablePicture* picture);

// chroma_vector_adjustment of the lists the macroblock predicts from (-2 /
// +2 for references of the other field parity) and max_vertical_mv.
void set_chroma_vector_adjustment(Macroblock* currMB);

// The current macroblock array, picture, SI map, intra mode map and intra
// flags of VideoParams (and of the slice, when given) become those of
// colour plane k (0..2).
void select_colour_plane_dec(VideoParams* p_Vid, int plane, Slice* currSlice);
// The plane-0 picture becomes the current picture; the luma of planes 1 and
// 2 becomes its Cb and Cr, their motion its per-plane motion (reference
// pictures of every slice type), and the two plane pictures are released.
void combine_colour_planes(VideoParams* p_Vid);
