// Macroblock decoding by type: the per-slice installation of the macroblock
// members, the per-macroblock entry and the decoders of the intra types.
#pragma once

#include "global.h"

// The Slice's macroblock members for its type, entropy mode, chroma format,
// MBAFF flag and 3D-video options; called for every slice after its header.
void install_slice_decoders(Slice* currSlice);

// Predicts and reconstructs a parsed macroblock into the picture; returns 0.
int decode_macroblock(Macroblock* currMB, StorablePicture* picture);

// Component dispatch of I and SI slices by mb_type; returns 1.
int decode_component_i_slice(Macroblock* currMB, int plane, imgpel** plane_rows,
                             StorablePicture* picture);

// Decoders of the intra types; each returns 1.
int decode_intra4x4_mb(Macroblock* currMB, int plane, imgpel** plane_rows,
                       StorablePicture* picture);
int decode_intra8x8_mb(Macroblock* currMB, int plane, imgpel** plane_rows,
                       StorablePicture* picture);
// SI macroblocks: each 4x4 block predicted by its intra 4x4 mode and
// reconstructed from QS levels, then the chroma likewise.
int decode_si_mb(Macroblock* currMB, int plane, imgpel** plane_rows, StorablePicture* picture);
int decode_intra16x16_mb(Macroblock* currMB, int plane, imgpel** plane_rows,
                         StorablePicture* picture);
int decode_ipcm_mb(Macroblock* currMB, int plane, imgpel** plane_rows, StorablePicture* picture);

// Chroma prediction and reconstruction of an intra macroblock of a 4:2:0
// (uv_format 0) or 4:2:2 (1) picture.
void reconstruct_intra_chroma(Macroblock* currMB, int uv_format);

// Selects the plane that motion compensation reads from every reference of
// the slice's lists (joint 4:4:4 coding), and the luma plane for
// luminance-compensated macroblocks.
void set_reference_planes(VideoParams* p_Vid, Slice* currSlice, int plane);
void set_reference_luma_planes(Slice* currSlice, VideoParams* p_Vid);
