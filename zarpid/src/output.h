// Picture output: decoded pictures written as raw planar YUV, one file per
// layer and view, and the pairing of fields that are written without
// entering the reference picture buffer.
#pragma once

#include <cstddef>

#include "global.h"

// Writes one picture (cropped, with the depth post-processing and grey
// chroma for 4:0:0) to the file of its layer and view; nothing unless
// OutputRecYUVFile is 1. The file is created with the first picture.
void write_out_picture_dec(VideoParams* p_Vid, StorablePicture* p);

// Writes a frame store of the buffer (a lone field with a grey partner).
void output_frame_store(VideoParams* p_Vid, FrameStore* fs, int descriptor);
// Writes a non-reference picture that does not enter the buffer and frees
// it; fields wait in unpaired_field_store for their partner.
void output_non_reference_picture(VideoParams* p_Vid, StorablePicture* p, int descriptor);
// Writes a frame store holding one field, completed by a grey field.
void output_unpaired_field(VideoParams* p_Vid, FrameStore* fs);
// Writes and empties unpaired_field_store.
void flush_field_buffer(VideoParams* p_Vid, int descriptor);
// Every sample of every plane set to 1 << (bit depth - 1).
void fill_picture_with_default_samples(VideoParams* p_Vid, StorablePicture* p);

// Copy the cropped area of a plane into destination rows of
// destination_stride bytes; the multibyte form writes 2-byte little-endian
// samples (high byte 0) when sample_bytes is 2.
void write_plane_bytes(imgpel** plane, byte* destination, int width, int height, int sample_bytes,
                       int crop_left, int crop_right, int crop_top, int crop_bottom,
                       int destination_stride);
void write_plane_multibyte(imgpel** plane, byte* destination, int width, int height,
                           int sample_bytes, int crop_left, int crop_right, int crop_top,
                           int crop_bottom, int destination_stride);

// The output file name of a view from the configured base: the base cut at
// its last '.' followed by "V%6.4f.yuv". False when no file is to be written
// (an empty base, the base "", or nothing left before the cut).
bool compose_output_file_name(const char* base, int view_id, char* name, size_t size);

void alloc_unpaired_field_buffer(VideoParams* p_Vid);
void free_unpaired_field_buffer(VideoParams* p_Vid);
