// The encoder's main loop over frames and (component, view) entries, the
// frame-level parameters of each picture, and the shut-down of both
// components.
#pragma once

#include "global.h"
#include "image.h"
#include "exit_codes.h"

// Exit code of a joint coding order the loop cannot run.
constexpr int JOINT_ORDER_ERROR = EXIT_PICTURE_STRUCTURE;

// The picture coder the loop calls for every coded entry; encode_frame unless
// a test installs a recording coder.
typedef int (*EncodeFrameFn)(VideoParams* p_Vid, InputParams* p_Inp);
extern EncodeFrameFn encode_frame_hook;

// Frames that can be coded from a source of source_frames frames (from
// StartFrame on) with FrameSkip and Enable32Pulldown; 0 for an empty source.
int coded_frames_of_source(int source_frames, int frame_skip, int pulldown);

// Before the loop: cuts FramesToBeEncoded of both components to what the
// shortest source of any view holds, so that every access unit carries every
// view and component, and plans their coding order anew. Warns about sources
// that are not whole frames; one without a frame ends the run. The depth
// pointers are null without 3D-video coding.
void fit_frames_to_sources(VideoParams* p_Vid, InputParams* p_Inp, VideoParams* p_VidDepth,
                           InputParams* p_InpDepth);

// Codes all frames: frames outer, the joint coding order inner. The depth
// pointers are null without 3D-video coding.
void run_encoding_loop(VideoParams* p_Vid, InputParams* p_Inp, VideoParams* p_VidDepth,
                       InputParams* p_InpDepth);

// Slice type, POC, nal_reference_idc, frame_num reset at IDR and the GOP
// budget of the current (component, view) entry of frame `frame_index`.
void set_frame_coding_params(VideoParams* p_Vid, InputParams* p_Inp, int frame_index);

// Ends the stream, flushes the picture buffers, prints the reports and the
// closing lines and frees both components (depth pointers may be null).
void shutdown_encoder(VideoParams* p_Vid, InputParams* p_Inp, VideoParams* p_VidDepth,
                      InputParams* p_InpDepth);

// The closing bit rate in kbit/s: frame_rate x bits / (pictures / views) /
// 1000 in single precision; 0 when no whole picture per view was coded.
float closing_bit_rate(float frame_rate, int64_t bits, int64_t pictures, int views);
