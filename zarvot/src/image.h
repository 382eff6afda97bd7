// Coding of one picture of one (component, view): source input, frame, rd-pass
// and field-pair coding, the commit of the kept reconstruction, the bit
// accounting and the picture line.
#pragma once

#include <cstdint>

#include "global.h"

// --- One frame ---

// Codes the current frame of the component; 1 when coded, 0 when the source
// file has no such frame.
int encode_frame(VideoParams* p_Vid, InputParams* p_Inp);
// Frame picture or rd passes, SI companion, SP level output and the adaptive
// frame/field decision of PicInterlace 2.
void decide_and_code_picture(VideoParams* p_Vid);
// Codes the frame as one frame picture into Picture `picture` and the
// enc_frame_picture entry of `pass`, measured against `source`.
void code_frame_picture(VideoParams* p_Vid, Picture* picture, SourcePlanes* source, int pass);
// Allocates the reconstruction of the current frame into *slot.
void prepare_frame_picture(VideoParams* p_Vid, StorablePicture** slot);
// All slices of a picture (once, or once per colour plane).
void code_picture(VideoParams* p_Vid, Picture* picture);
// The slice loop over the slice groups, then deblocking.
void code_picture_slices(VideoParams* p_Vid, InputParams* p_Inp);
// MBAFF: rewrites every field macroblock pair of the reconstruction with
// interleaved rows.
void interleave_field_mb_pairs(VideoParams* p_Vid);
// Codes the top and then the bottom field of the frame.
void code_field_pictures(VideoParams* p_Vid, Picture* top, Picture* bottom);
// True when the field pair costs no more than the frame.
bool prefer_field_coding(VideoParams* p_Vid, const Picture* frame, const Picture* top,
                         const Picture* bottom);
// Stores the kept reconstruction and frees the other candidates.
void commit_coded_picture(DecodedPictureBuffer* p_Dpb);

// --- Set-up ---

// Stores the slice type and selects the rate-control QP limits of that type.
void apply_slice_type(VideoParams* p_Vid, InputParams* p_Inp, int slice_type);
// Makes colour plane 0..2 the current one (source, reconstruction, sample range).
void switch_colour_plane(VideoParams* p_Vid, int plane);
void setup_frame_coding(VideoParams* p_Vid, InputParams* p_Inp);
void compute_frame_qp(VideoParams* p_Vid, InputParams* p_Inp);
void setup_field_coding(VideoParams* p_Vid, InputParams* p_Inp);
void copy_sps_format_to_picture(VideoParams* p_Vid, StorablePicture* picture);
// The slice's forced-end query of init_slice: never forces an end.
int slice_end_stub();

// --- Source input ---

// Reads the current frame of the view into input_source (and the frames the
// joint view filter needs); 0 when the file has no such frame.
int read_input_frame(VideoParams* p_Vid);
// 3:2 pulldown: the two source frames of the coded frame.
int read_input_frame_pulldown(VideoParams* p_Vid);

// --- After the picture ---

// The picture's bits: 8 x the bytes of every data partition of every slice.
void sum_picture_bits(Picture* picture);
void release_coded_picture_slices(VideoParams* p_Vid);
void accumulate_picture_statistics(InputParams* p_Inp, CodingStatistics* total,
                                   const CodingStatistics* picture);
void exchange_redundant_reconstruction(VideoParams* p_Vid);
// Interleaves the two field reconstructions into field_assembly_planes.
void interleave_field_reconstructions(VideoParams* p_Vid);
// sqrt(reconstruction / source energy of the horizontal luma differences)
// over height rows and width columns; 1 when the source has no gradient.
double texture_gradient_ratio(imgpel** source, imgpel** recon, int width, int height);
// sign(s) x ((|s| + n / 2) / n): the mean macroblock QP rounded half away from zero.
int rounded_average_qp(int sum, int count);
// The rate-control bits of every picture but the first (0 without rate
// control); adds the picture's bits to the per-type and per-view totals.
int64_t account_picture_bits(VideoParams* p_Vid, InputParams* p_Inp);
void close_picture_bit_counters(VideoParams* p_Vid);
void update_last_intra_reference(VideoParams* p_Vid);

// --- Picture line (standard output); ms: the picture's coding time ---
void print_first_frame_line(VideoParams* p_Vid, int ms);
void print_intra_frame_line(VideoParams* p_Vid, int ms);
void print_p_frame_line(VideoParams* p_Vid, int ms);
void print_b_frame_line(VideoParams* p_Vid, int ms);
