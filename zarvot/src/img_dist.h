// Quality measures of the coded pictures: SSE and PSNR, SSIM and MS-SSIM of
// each colour component, optionally after conversion to RGB, with running
// averages over the run, per slice type and per view.
#pragma once

#include "zartypes.h"

struct VideoParams;
struct InputParams;
struct FramePlanes;
struct MetricRecord;

// Measures the coded picture against the source planes into p_Dist.
void compute_coded_picture_quality(VideoParams* p_Vid, FramePlanes* source);
// The SSE of the three components of the current picture into p_Dist sse value.
void store_picture_sse(VideoParams* p_Vid, FramePlanes* source);
// After the last view of an access unit: the deferred picture lines with the
// luma PSNR of each view.
void print_per_view_psnr(VideoParams* p_Vid);

void compute_psnr(VideoParams* p_Vid, FramePlanes* source, FramePlanes* recon, MetricRecord* sse,
                  MetricRecord* psnr);
void compute_ssim(VideoParams* p_Vid, InputParams* p_Inp, FramePlanes* source, FramePlanes* recon,
                  MetricRecord* record);
void compute_ms_ssim(VideoParams* p_Vid, InputParams* p_Inp, FramePlanes* source,
                     FramePlanes* recon, MetricRecord* record);
float compute_ssim_plane(VideoParams* p_Vid, InputParams* p_Inp, imgpel** a, imgpel** b,
                         int height, int width, int win_height, int win_width, int component);
float compute_ms_ssim_plane(VideoParams* p_Vid, InputParams* p_Inp, imgpel** a, imgpel** b,
                            int height, int width, int win_height, int win_width, int component);

// Window means of the MS-SSIM scales (largest sample value max_value, window
// step step): contrast-structure and luminance terms.
float ms_ssim_contrast_structure(imgpel** a, imgpel** b, int height, int width, int win_height,
                                 int win_width, int step, int max_value);
float ms_ssim_luminance(imgpel** a, imgpel** b, int height, int width, int win_height,
                        int win_width, int step, int max_value);
// Halves a height x width plane into out ((height / 2) x (width / 2)) with the
// taps 1, 3, 28, 28, 3, 1, rows first, edges mirrored.
void ms_ssim_downsample(imgpel** in, imgpel** out, int height, int width);

void convert_picture_to_rgb(VideoParams* p_Vid, FramePlanes* yuv, FramePlanes* rgb);
void set_yuv_to_rgb_coefficients(VideoParams* p_Vid, InputParams* p_Inp);
void alloc_rgb_planes(VideoParams* p_Vid, InputParams* p_Inp);
void free_rgb_planes(VideoParams* p_Vid);

void update_running_average(MetricRecord* record, int count);
void update_average_by_type(MetricRecord* record, int count, int slice_type);

// Configuration check of DistortionMS_SSIM: every measured plane holds at
// least 32 samples in each direction (its fifth scale keeps two).
void check_ms_ssim_plane_sizes(InputParams* p_Inp);
