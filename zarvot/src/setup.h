// Start-up and one-time set-up of the encoder's components, and the release
// that mirrors it.
#pragma once

#include <cstdint>

#include "global.h"
#include "main_loop.h"  // shutdown_encoder, the other half of the set-up

int zarvot_main(int argc, char** argv);

// Allocation
void alloc_encoder(Encoder** enc);
void alloc_video_params(VideoParams** p_Vid);
void alloc_params(InputParams** p_Inp);
void discard_depth_component();

// Set-up of one configured component
void setup_encoder(VideoParams* p_Vid, InputParams* p_Inp);
void init_img(VideoParams* p_Vid);
int init_global_buffers(VideoParams* p_Vid, InputParams* p_Inp);

int64_t alloc_source_planes(VideoParams* p_Vid, SourcePlanes* planes);
void release_source_planes(VideoParams* p_Vid, SourcePlanes* planes);
void clear_statistics(InputParams* p_Inp, CodingStatistics* stats);
void compute_level_index(VideoParams* p_Vid);
void check_mvc_coding_structure(VideoParams* p_Vid);
void check_redundant_picture_settings(VideoParams* p_Vid, InputParams* p_Inp);
void compute_redundant_picture_position(VideoParams* p_Vid, InputParams* p_Inp);
void set_chroma_mc_margins(VideoParams* p_Vid);

// Pieces of setup_encoder, usable on their own.
int derive_log2_max_frame_num_minus4(const InputParams* p_Inp);
int derive_log2_max_poc_lsb_minus4(const InputParams* p_Inp);
// Forms "<base>V<view id as %6.4f>.yuv" from ReconFile1; 0 when it does not fit.
int make_recon_file_name(char* out, int out_size, const char* recon_file, int view_id);
// Parses the counts of NumberReferenceTL into tl_ref_counts.
void parse_tl_ref_counts(InputParams* p_Inp);

// Level/run arrays of the slice layer and the mode decision
int64_t alloc_ac_coeff_levels(VideoParams* p_Vid, int***** levels);
int64_t alloc_ac_coeff_levels_set(int****** levels, int n);
int64_t alloc_dc_coeff_levels(int**** levels);
void free_ac_coeff_levels(int**** levels);
void free_ac_coeff_levels_set(int***** levels);
void free_dc_coeff_levels(int*** levels);

// Release (shut-down side)
void release_global_buffers(VideoParams* p_Vid, InputParams* p_Inp);
void release_video_params_buffers(VideoParams* p_Vid, InputParams* p_Inp);
void release_input_params(InputParams* p_Inp);
void free_video_params(VideoParams* p_Vid);
void close_recon_files(VideoParams* p_Vid);

// Start-up steps of the depth component.
void link_components(Encoder* enc);
// Checks the depth view count and copies the slice-header prediction keys.
void prepare_depth_configuration(const InputParams* texture, InputParams* depth);
