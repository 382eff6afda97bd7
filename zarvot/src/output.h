// Reconstruction output: the pictures that leave the reference picture buffer
// are appended to the reconstruction file of their view, cropped, mapped back
// from the nonlinear depth representation, resampled, filtered (depth) and
// packed by output sample width; fields output one at a time are paired.
#pragma once

#include "global.h"

// Appends the picture to the file (fd -1: none; nothing for a placeholder).
// A short write ends the run with 500.
void write_out_picture(StorablePicture *p, PictureFormat *output, int fd);
// The cropped plane into `buf`, row by row, as samples of `bytes` bytes
// (little-endian: the value in the first byte, further bytes 0).
void pack_output_samples(imgpel **rows, byte *buf, int width, int height, int bytes, int crop_left,
                         int crop_right, int crop_top, int crop_bottom);

// A frame store leaving the buffer (it stays the buffer's).
void output_stored_frame(VideoParams *p_Vid, FrameStore *fs, PictureFormat *output, int fd);
// A picture that is not kept in the buffer; takes ownership of it.
void output_picture_directly(VideoParams *p_Vid, StorablePicture *p, PictureFormat *output, int fd);
// Warns, drops a waiting field, then output_picture_directly.
void output_out_of_order_picture(VideoParams *p_Vid, StorablePicture *p, PictureFormat *output,
                                 int fd);
// Completes a frame store that holds one field with a mid-grey partner and
// writes its frame.
void write_unpaired_field_frame(VideoParams *p_Vid, FrameStore *fs, PictureFormat *output, int fd);
// Writes what waits in unpaired_field_store and empties it.
void flush_unpaired_field(VideoParams *p_Vid, PictureFormat *output, int fd);
// Every sample of the picture becomes the component's mid value.
void fill_missing_field(VideoParams *p_Vid, StorablePicture *p);

void alloc_unpaired_field_store(VideoParams *p_Vid);
// Releases the store and whatever waits in it (null allowed).
void free_unpaired_field_store(VideoParams *p_Vid);
