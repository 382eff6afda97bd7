// Configuration of one encoder component: the command line, the two passes
// (texture, then depth), the values derived from the keys, the corrections
// and consistency checks, and the slice-group configuration file.
#pragma once

#include "global.h"

constexpr int CONFIG_PASS_TEXTURE = 0;
constexpr int CONFIG_PASS_DEPTH = 1;

constexpr const char* DEFAULT_TEXTURE_CONFIG = "encoder_texture.cfg";
constexpr const char* DEFAULT_DEPTH_CONFIG = "encoder_depth.cfg";

// NonlinearDepthModel keeps at most this many points: entries 1..254, so that
// entry count + 1 (read as the closing zero) stays inside the 256 bytes.
constexpr int MAX_NONLINEAR_DEPTH_POINTS = 254;

// One configuration pass (0 texture, 1 depth) over the whole command line.
void Configure(VideoParams* p_Vid, InputParams* p_Inp, int argc, char** argv, int pass);

// Range test, derived values, corrections and consistency checks of a pass.
void check_and_patch_parameters(VideoParams* p_Vid, InputParams* p_Inp, int pass);

// Source and output picture formats from the keys (also applies the 3:2
// pulldown scaling of the frame rate, IDRPeriod, IntraPeriod and
// FramesToBeEncoded).
void derive_picture_formats(InputParams* p_Inp);

// Depth pass: takes the sequence keys that must match from the partner
// (texture) configuration.
void copy_texture_sequence_keys(VideoParams* p_Vid, InputParams* p_Inp);

// FramesToBeEncoded from the size of the source file, from StartFrame on.
void count_frames_in_input_file(InputParams* p_Inp, SourceFile* sf);

// Reads SliceGroupConfigFileName for slice_group_map_type 0, 2 and 6.
void read_slice_group_config(VideoParams* p_Vid, InputParams* p_Inp);

// ViewSynCfg "[letters;weights]": view_syn_positions and view_syn_weight.
// A malformed text ends the run with code 1.
void parse_view_syn_config(InputParams* p_Inp);

// NonlinearDepthModel: clamped points into nonlinear_depth_points (printed).
void parse_nonlinear_depth_model(InputParams* p_Inp);

// Depth: turns NonlinearDepth off when the mean of the first luma plane of
// the source file lies below NonlinearDepthThreshold.
void test_depth_histogram(InputParams* p_Inp);

// The usage text (standard error) and the version texts (standard output).
void print_usage();
void print_version(int full);
