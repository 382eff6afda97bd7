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

#include "bitstream.h"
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
struct FramePlanes;
struct Slice;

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

// Slice layer: the members of a slice and its data partitions that the
// picture coder reads.
struct SliceDataPartition {
  Slice* slice;
  VideoParams* p_Vid;
  InputParams* p_Inp;
  Bitstream* bitstream;
  NalUnit* nal_unit;
};

struct Slice {
  VideoParams* p_Vid;
  InputParams* p_Inp;
  PicParamSet* active_pps;
  SeqParamSet* active_sps;
  int32_t qp;
  int16_t slice_type;
  int32_t frame_num;
  int16_t slice_nr;
  int32_t start_mb_nr;
  int32_t max_part_nr;
  int32_t num_mb;
  int16_t idr_flag;
  int32_t nal_reference_idc;
  SliceDataPartition* partArr;
};

// ---------------------------------------------------------------------------
// Functions
// ---------------------------------------------------------------------------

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

// Rate control of a picture and of the two fields of a pair.
void start_picture_rate_control(VideoParams* p_Vid, InputParams* p_Inp);
void start_rate_control_first_field(VideoParams* p_Vid, InputParams* p_Inp);
void start_rate_control_second_field(VideoParams* p_Vid, InputParams* p_Inp, int first_field_bits);

// Quality measures of the coded picture against the source planes.
void compute_coded_picture_quality(VideoParams* p_Vid, FramePlanes* source);
void store_picture_sse(VideoParams* p_Vid, FramePlanes* source);
void print_per_view_psnr(VideoParams* p_Vid);

// Profile and level conformance: motion-vector limits of a frame or field.
void update_mv_limits(VideoParams* p_Vid, int field);

// Multi-pass picture decision; the stand-in codes pass 0 only.
void run_rd_picture_passes(VideoParams* p_Vid, InputParams* p_Inp);

// Access units and the 3D-video picture set-up: the picture's NAL units, the
// SP level files, the per-picture view set-up of a new reconstruction and the
// depth parameter set that follows the base texture view.
void write_picture_nal_units(VideoParams* p_Vid);
void read_sp_levels(VideoParams* p_Vid, InputParams* p_Inp);
void write_sp_levels(VideoParams* p_Vid, InputParams* p_Inp);
void set_picture_view_info(VideoParams* p_Vid, StorablePicture* picture);
void write_depth_parameter_set(VideoParams* p_VidTexture, VideoParams* p_VidDepth);

// Slice groups: the maps of a picture and the slice loop's group starts. The
// stand-ins know one group that starts at macroblock 0.
void init_slice_group_maps(VideoParams* p_Vid, PicParamSet* pps, SeqParamSet* sps);
void find_first_mb_of_slice_groups(VideoParams* p_Vid);
int is_slice_group_finished(VideoParams* p_Vid, int group);
void advance_slice_group_start(VideoParams* p_Vid, int mb);

// Slice coding loop: codes one slice from macroblock coded_mbs_before on and
// returns the macroblocks it coded. The stand-ins code nothing and count the
// rest of the picture as one slice.
int encode_slice(VideoParams* p_Vid, int slice_nr, int coded_mbs_before);
int encode_slice_mbaff(VideoParams* p_Vid, int slice_nr, int coded_mbs_before);

// Deblocking of the reconstruction's planes.
void run_deblocking(VideoParams* p_Vid, imgpel** luma, imgpel*** chroma);

// Binary arithmetic coder and CABAC statistics.
void reset_picture_bin_count(VideoParams* p_Vid);
void convert_cabac_init_stats_frame_field(VideoParams* p_Vid, int field);

// Nonlinear depth representation: maps a plane through the table of n
// points with deltas D (forward or backward).
void apply_nonlinear_depth_lut(imgpel** out, imgpel** in, int width, int height, int n,
                               const int8_t* D, int forward);

// The unregistered user data SEI unit: packed, 4-byte start code, for
// nal_writer; the caller releases it. The stand-in carries an empty RBSP.
NalUnit* build_user_data_sei_nal_unit(VideoParams* p_Vid);

// 3D-video picture set-up: the reconstructed camera values of the depth
// component's acquisition information back into both components.
void load_camera_params_from_acquisition_info(VideoParams* p_VidTexture, VideoParams* p_VidDepth);

// SEI messages.
void InitSEIMessages(VideoParams* p_Vid, InputParams* p_Inp);
void release_sei_messages(VideoParams* p_Vid);

// CABAC context tables.
void init_cabac_stats_and_entropy_tables(VideoParams* p_Vid, InputParams* p_Inp);
void free_cabac_stats(VideoParams* p_Vid);

// Input pre-processing and random intra refresh. The stand-in
// preprocess_input_frame copies input_source into coding_source.
void preprocess_input_frame(VideoParams* p_Vid, InputParams* p_Inp);
void advance_random_intra_window(VideoParams* p_Vid);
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
void select_wp_estimators(VideoParams* p_Vid, InputParams* p_Inp, int force);
void clear_explicit_wp_tables(VideoParams* p_Vid, InputParams* p_Inp);

// Decoded picture buffer and reconstruction output.
void init_dpb(VideoParams* p_Vid, DecodedPictureBuffer* p_Dpb);
void release_dpb(DecodedPictureBuffer* p_Dpb);
// The stand-in pictures carry the luma and chroma planes (without padding)
// and mb_field; the stand-in buffer keeps the last two pictures stored and
// frees them when it is emptied or released.
StorablePicture* alloc_storable_picture(VideoParams* p_Vid, int structure, int size_x, int size_y,
                                        int size_x_cr, int size_y_cr);
void release_storable_picture(VideoParams* p_Vid, StorablePicture* picture);
void put_picture_into_dpb(DecodedPictureBuffer* p_Dpb, StorablePicture* picture,
                          PictureFormat* output);
// PicInterlace 2: the frame kept instead of the field pair takes the place of
// the first field stored while the fields were coded.
void replace_stored_field_with_frame(DecodedPictureBuffer* p_Dpb, StorablePicture* picture,
                                     PictureFormat* output);
void alloc_unpaired_field_store(VideoParams* p_Vid);
void free_unpaired_field_store(VideoParams* p_Vid);
// Writes the pictures still held to the reconstruction files and empties the buffer.
void empty_dpb(DecodedPictureBuffer* p_Dpb, PictureFormat* output);

// The macroblock engine's set-up and release calls (CABAC level bit costs,
// loss-aware decision, motion search) and the two chroma
// block fetches are stand-ins too; they are declared in macroblock.h,
// mode_decision.h and motion_search.h and defined in standins.cpp.
