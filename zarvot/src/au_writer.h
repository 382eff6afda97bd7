// Access units: the NAL units of a coded picture in access-unit order (the
// non-VCL units ahead of the picture, then per slice and partition the
// multiview prefix unit and the slice unit), the depth parameter set after the
// base texture view, the camera values of the acquisition information, the SP
// level files, the sub-sample planes of a stored picture, and the per-picture
// multiview and 3D-video set-up of a new reconstruction.
#pragma once

#include "global.h"

// --- Writing a coded picture ---

void write_picture_nal_units(VideoParams *p_Vid);
// Non-VCL units ahead of a frame (one view) or a first field.
void write_picture_header_nal_units(VideoParams *p_Vid);
// Non-VCL units ahead of a second field.
void write_second_field_header_nal_units(VideoParams *p_Vid);
// Non-VCL units ahead of a frame with several views.
void write_multiview_header_nal_units(VideoParams *p_Vid);
// Prefix and slice NAL units of the picture; field: 0 frame or top, 1 bottom.
void write_picture_slices(VideoParams *p_Vid, Picture *picture, int field);
// Frame size and frame source planes after field coding.
void restore_frame_source_planes(VideoParams *p_Vid);
// Whether an access unit delimiter goes ahead of the units of the stream
// start (stream_start 1) or of their repetition: SendAUD 1 writes one only
// where an access unit starts, SendAUD 2 one per view and component.
bool access_unit_delimiter_due(const VideoParams *p_Vid, int stream_start);

// --- Depth parameter sets and camera values ---

// After the base texture view of every frame but the first (depth
// AcquisitionIdc 0 or 2): a new depth parameter set of the next id of the
// ring 1..31, written through the depth component.
void write_depth_parameter_set(VideoParams *p_VidTexture, VideoParams *p_VidDepth);
// The reconstructed camera values of the depth component's acquisition
// information into the per-view camera values of both components.
void load_camera_params_from_acquisition_info(VideoParams *p_VidTexture, VideoParams *p_VidDepth);

// --- SP level files: per picture the luma plane, then Cb and Cr, 32-bit
// little-endian values, no header ---

void write_sp_levels(VideoParams *p_Vid, InputParams *p_Inp);
void read_sp_levels(VideoParams *p_Vid, InputParams *p_Inp);
// Bytes of one picture of an SP level file.
int64_t sp_level_picture_bytes(const VideoParams *p_Vid);

// --- Sub-sample planes of a reference picture ---

// All planes (once per picture: the built flag).
void build_subsample_planes(VideoParams *p_Vid, StorablePicture *picture);
// One colour plane (plane 0 once per picture, planes 1 and 2 every time).
void build_luma_subsample_planes(VideoParams *p_Vid, int plane, StorablePicture *picture);

// --- Per-picture multiview and 3D-video set-up ---

// Called for every new frame reconstruction.
void set_picture_view_info(VideoParams *p_Vid, StorablePicture *picture);
// The partner component's picture of this view, frame_num and POC.
void link_partner_picture(VideoParams *p_Vid, StorablePicture *picture);
// The depth-to-disparity tables of the texture component's non-base views.
void build_disparity_tables(VideoParams *p_VidTexture);
