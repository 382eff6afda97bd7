// Stand-ins for decoder steps that are not built yet.
//
// Each function below takes the place of the step named in its comment and
// does the least the start-up, the picture loop and the shut-down need. When
// the real step is built, its caller switches to it and the stand-in leaves
// this header and standins.cpp.
//
// Records in global.h that carry only what is used so far and grow with the
// steps that fill them: Macroblock (macroblock layer), DecodedPictureBuffer
// (reference picture buffer), SnrRecord (quality measures), ToneMapping (SEI
// messages), the BufferSet members qp_tables_ready, disparity_tables and the
// depth resamplers (dequantisation, camera parameters, resampling), and the
// flat MotionInfoContextSet / TextureInfoContextSet arrays (CABAC contexts).
// SeqParamSet, PicParamSet, DepthParamSet, SubsetSeqParamSet and
// Sps3dvExtension are only declared until the parameter-set records exist.
#pragma once

#include <cstdint>

#include "global.h"

// decode_next_picture (slice dispatch and picture decoding): reads every NAL
// unit to the end of the stream, reading the multiview and 3D-video header
// extensions when DecodeAllLayers is set and keeping the zero_byte checks;
// returns 1 (end of stream).
int standin_decode_next_picture(Decoder* decoder);

// flush_dpb of the reference picture buffer: writes out and empties the
// layer's buffer. Nothing is stored yet, so nothing is written.
void standin_flush_layer_dpb(VideoParams* p_Vid, int layer);

// Release of the reference picture buffer contents (free_dpb), of the
// concealment state, of the slice-group maps, of the PPS table's slice-group
// arrays, of the subset SPS and 3D-video SPS extension entries and of the
// unpaired-field buffer.
void standin_release_decoding_state(VideoParams* p_Vid);

// Creation of the unpaired-field buffer, the subset SPS entries and the
// 3D-video SPS extension entries with their acquisition info.
void standin_init_decoding_state(VideoParams* p_Vid);

// pending_pps comes from AllocPPS of the parameter-set records; until then it
// stays null.
void standin_alloc_pending_pps(VideoParams* p_Vid);
void standin_free_pending_pps(VideoParams* p_Vid);

// The final report and the statistics files.
void standin_final_report(VideoParams* p_Vid);

// PiLC_InitNoBuffer of the template luminance-compensation module.
void standin_PiLC_InitNoBuffer();

// init_qp_process / init_qp_process_depth: the dequantisation tables of a buffer set.
int64_t standin_init_qp_tables(VideoParams* p_Vid, BufferSet* set);
void standin_free_qp_tables(BufferSet* set);

// Depth additions of init_global_buffers_depth: camera values and
// depth-to-disparity tables, and the depth resamplers (initSampleResize).
int64_t standin_init_depth_tools(VideoParams* p_Vid, BufferSet* set);
void standin_free_depth_tools(BufferSet* set);

// The view-synthesis pictures of a buffer set (picture release of the
// reference picture buffer).
void standin_free_view_synthesis_pictures(BufferSet* set);

// The motion-compensation buffers of a slice.
void standin_alloc_mc_buffers(Slice* currSlice);
void standin_free_mc_buffers(Slice* currSlice);
