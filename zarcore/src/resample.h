// Picture resampling shared by the encoder and the decoder: a resampler set
// up once for an input and an output size that scales 8-bit planes with
// separable 16-phase filters (six taps for texture, two for depth, an exact
// two-times path for depth), the crop-then-resample step of one plane, and
// the 3x3 maximum filter of depth pictures on output.
#pragma once

#include <cstdint>

#include "zartypes.h"

// Resampler between two luma sizes; chroma planes are half the luma size in
// both directions. Set up by initSampleResize on a zero-filled record that
// freeSampleResize releases with everything in it.
struct ResizeParams {
  int in_width, in_height;
  int out_width, out_height;
  int max_width, max_height;  // larger of the input and output width, and height
  int in_stride[3];           // in_width, in_width / 2, in_width / 2
  int out_stride[3];
  int clip_min, clip_max;     // 0 and 255
  int is_downsampling;        // 1: the output is no larger than the input in both dimensions
  imgpel* img_buffer[3];      // work planes, row stride max_width (chroma max_width / 2)
  int buffer_stride;          // row stride of resize_buffer: max_width
  int* resize_buffer;         // max_width x max_height; both passes work in it in place
  int* resize_buffer_tmp;     // one row or column
  int* x_positions[2];        // source column of every output column in 1/16 sample: luma, chroma
  int* y_positions[2];        // the same for output rows
};

// The filter tables: 16 phases of 6 taps adding up to 32; tap t weighs the
// input sample at i0 - 2 + t.
extern const int kResizeTaps6[16][6];  // texture
extern const int kResizeTaps2[16][6];  // depth

// Fills the record for input W x H to output w x h and allocates its
// buffers and position tables; returns the bytes allocated. Sizes that grow
// in one dimension and shrink in the other, and sizes below 2, end the run.
int64_t initSampleResize(ResizeParams* r, int in_width, int in_height, int out_width,
                         int out_height);
// Releases the buffers, the position tables and the record (malloc'd);
// nothing for null.
void freeSampleResize(ResizeParams* r);

// Positions of the output columns and rows (x_positions, y_positions).
void initResizePositions(ResizeParams* r);

// Resamples the planes that are present (null pointers are absent): input
// planes of the record's input size to output planes of its output size.
// With the depth flag an exact two-times enlargement takes the two-times
// path, other sizes the two-tap table.
void sampleResizeFrame(ResizeParams* r, imgpel** in_y, imgpel** in_u, imgpel** in_v,
                       imgpel** out_y, imgpel** out_u, imgpel** out_v, int component, int depth);
// The work plane of component k through both passes, in place.
void resizeComponents(ResizeParams* r, int component, int bilinear);
void resizeComponent(ResizeParams* r, int chroma, int bilinear);
void copyPlaneToResizeBuffer(ResizeParams* r, int component);
void copyResizeBufferToPlane(ResizeParams* r, int component);

// Exact two-times enlargement of one plane (averages between neighbours,
// the last row and column repeated); writes only inside the output size.
void upsampleBy2(imgpel** in, imgpel** out, int in_height, int in_width, int out_height,
                 int out_width);

// Crops the width x height plane by the four crops (into a temporary plane
// when any is set) and resamples it as plane 0, 1 or 2 into out, which has
// the record's output size of that plane. The cropped plane must have the
// record's input size of that plane (else the run ends).
void crop_and_resample_plane(imgpel** in, imgpel** out, int plane, int depth, ResizeParams* r,
                             int width, int height, int crop_left, int crop_right, int crop_top,
                             int crop_bottom);

// Replaces every sample of the width x height plane by the maximum of its 3x3
// neighbourhood (indices clamped to the plane), taken over the unfiltered
// samples; scratch holds width x height samples.
void max_filter_3x3(imgpel** plane, imgpel* scratch, int width, int height);
