// Stand-ins for the parts of the encoder that are not built yet.
//
// Every record and function below keeps the name and arguments of the code
// that will replace it; each group names what it waits for. A stand-in does
// the least the set-up and release need: nothing, a null result, or freeing a
// record that its caller allocated. When a group is built for real, its
// declarations move to their own header and the bodies leave standins.cpp.
#pragma once

#include <cstdint>
#include <cstdio>

#include "img_io.h"
#include "nalucommon.h"
#include "parsetcommon.h"
#include "picture_format.h"
#include "zartypes.h"

struct VideoParams;
struct InputParams;
struct Picture;
struct DecodedPictureBuffer;
struct CodingOrderPlan;
struct CodingOrderFrame;
struct CodingStatistics;
struct AcquisitionInfo;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// SEI message set of a component.
struct SeiMessageSet {
  int initialised;
};

// Explicit sequence file: one record per picture block, a ring of
// frame_count records.
struct ExplicitFrame {
  int seq_number;
  int slice_type;
  int idr_picture;
  int reference;
};

struct ExplicitSeqInfo {
  int frame_count;
  ExplicitFrame* frames;
};

// Resampler between two picture sizes.
struct ResizeParams {
  int input_width, input_height;
  int output_width, output_height;
};

// ---------------------------------------------------------------------------
// Functions
// ---------------------------------------------------------------------------

// Source picture files. Opening and closing are the common library's own
// (img_io.h); the per-component buffers wait for the picture reader.
void select_frame_copy_function(VideoParams* p_Vid, PictureFormat* source, PictureFormat* output);
void AllocateFrameMemory(VideoParams* p_Vid, InputParams* p_Inp, PictureFormat* source);
void free_frame_memory(VideoParams* p_Vid);

// Picture resampling: initSampleResize fills a zero-filled record; the release
// frees the record itself (null allowed).
void initSampleResize(ResizeParams* resize, int input_width, int input_height, int output_width,
                      int output_height);
void freeSampleResize(ResizeParams* resize);


// Template luminance compensation.
void PiLC_Init();

// Profile and level conformance.
void check_profile(InputParams* p_Inp);
void check_level_limits(VideoParams* p_Vid, InputParams* p_Inp);

// Explicit hierarchy and explicit sequence files.
void init_gop_structure(VideoParams* p_Vid, InputParams* p_Inp);
void parse_explicit_hierarchy(VideoParams* p_Vid, InputParams* p_Inp);
void free_gop_structure(VideoParams* p_Vid);
void open_explicit_sequence_file(VideoParams* p_Vid, InputParams* p_Inp);
void close_explicit_sequence_file(VideoParams* p_Vid);
// Fills the record at (frame_index mod frame_count); the stand-in reads nothing.
void ReadExplicitSeqFile(ExplicitSeqInfo* info, FILE* file, int frame_index);
void apply_explicit_frame(ExplicitFrame* frame, InputParams* p_Inp, CodingOrderFrame* cof,
                          int slice_count);

// Rate control.
void alloc_rate_control(VideoParams* p_Vid, InputParams* p_Inp);
void free_rate_control(VideoParams* p_Vid, InputParams* p_Inp);
void init_rc_sequence(VideoParams* p_Vid, InputParams* p_Inp);
void init_rc_gop(VideoParams* p_Vid, InputParams* p_Inp);

// Quality measures.
void alloc_rgb_planes(VideoParams* p_Vid, InputParams* p_Inp);
void free_rgb_planes(VideoParams* p_Vid);
void set_yuv_to_rgb_coefficients(VideoParams* p_Vid, InputParams* p_Inp);

// Run reports.
void print_banner(VideoParams* p_Vid, InputParams* p_Inp, struct CodingStatistics* stats);
void print_3dv_banner(VideoParams* p_Vid, InputParams* p_Inp, struct CodingStatistics* stats);
void append_frame_statistics(VideoParams* p_Vid, InputParams* p_Inp);
void print_final_report(VideoParams* p_Vid, InputParams* p_Inp, CodingStatistics* stats);

// Picture coding: the stand-in encode_frame codes nothing and reports the
// picture as coded (1); apply_slice_type stores the slice type and its
// rate-control QP limits.
int encode_frame(VideoParams* p_Vid, InputParams* p_Inp);
void apply_slice_type(VideoParams* p_Vid, InputParams* p_Inp, int slice_type);

// Parameter set writer: builds active_sps and the PPS list of the component.
void create_parameter_sets(VideoParams* p_Vid);
// The parameter-set units (SPS, subset SPS, PPS at a pps_list position, DPS)
// and the unregistered user data SEI unit: packed, 4-byte start code, for
// nal_writer; the caller releases them. The stand-ins carry an empty RBSP.
NalUnit* build_sps_nal_unit(VideoParams* p_Vid);
NalUnit* build_subset_sps_nal_unit(VideoParams* p_Vid);
NalUnit* build_pps_nal_unit(VideoParams* p_Vid, int position);
NalUnit* build_dps_nal_unit(VideoParams* p_Vid);
NalUnit* build_user_data_sei_nal_unit(VideoParams* p_Vid);

// SEI messages.
void InitSEIMessages(VideoParams* p_Vid, InputParams* p_Inp);
void release_sei_messages(VideoParams* p_Vid);

// CABAC context tables.
void init_cabac_stats_and_entropy_tables(VideoParams* p_Vid, InputParams* p_Inp);
void free_cabac_stats(VideoParams* p_Vid);

// Input pre-processing and random intra refresh.
void RandomIntraInit(VideoParams* p_Vid, int width_in_mbs, int height_in_mbs, int window);
void free_random_intra(VideoParams* p_Vid);
int init_input_preprocessing(VideoParams* p_Vid, InputParams* p_Inp);
void free_input_preprocessing(VideoParams* p_Vid);

// Slice groups and the slice layer.
void release_slice_group_maps(VideoParams* p_Vid);
void release_picture_slices(VideoParams* p_Vid, Picture* picture);

// Weighted prediction.
void wpxInitWPXObject(VideoParams* p_Vid);
void release_wpx_object(VideoParams* p_Vid);
void reset_wpx_object(VideoParams* p_Vid, InputParams* p_Inp);

// Decoded picture buffer and reconstruction output.
void init_dpb(VideoParams* p_Vid, DecodedPictureBuffer* p_Dpb);
void release_dpb(DecodedPictureBuffer* p_Dpb);
void release_storable_picture(VideoParams* p_Vid, StorablePicture* picture);
void alloc_unpaired_field_store(VideoParams* p_Vid);
void free_unpaired_field_store(VideoParams* p_Vid);
// Writes the pictures still held to the reconstruction files and empties the buffer.
void empty_dpb(DecodedPictureBuffer* p_Dpb, PictureFormat* output);

// The macroblock engine's set-up and release calls (CABAC level bit costs,
// loss-aware decision, motion search) and the two chroma
// block fetches are stand-ins too; they are declared in macroblock.h,
// mode_decision.h and motion_search.h and defined in standins.cpp.
