// From NAL units to pictures: NAL units are dispatched by type, slices are
// assigned to the texture or depth layer and grouped into pictures, and each
// picture is decoded once its last slice has been read.
#pragma once

#include "global.h"

// Results of read_new_slice.
enum ReadSliceResult {
  SLICE_END_OF_STREAM = 1,
  SLICE_NEW_PICTURE = 2,
  SLICE_SAME_PICTURE = 3,
  // No slice: a sequence parameter set arrived while a picture was being
  // collected. The unit is held; the picture is decoded before it is applied.
  SLICE_PICTURE_ENDS = 4,
};

// Reads NAL units until the slice holds one complete slice header.
int read_new_slice(Slice* currSlice);

// Reads, decodes and finishes one picture: 1 when the stream ended with it
// (or had no picture left), else 2.
int decode_next_picture(Decoder* decoder);

// 1 when the slice starts a new picture.
int detect_picture_boundary(StorablePicture* dec_picture, Slice* currSlice,
                            OldSlice* p_old_slice);
void store_old_slice_params(Slice* currSlice, OldSlice* p_old_slice);

void update_redundant_slice_flags(VideoParams* p_Vid, Slice* currSlice);
void update_picture_size_from_sps(VideoParams* p_Vid, Slice* currSlice);

// The largest number of slices one picture may hold: one per macroblock of
// each colour plane.
int max_slices_in_picture(const Slice* first_slice);

// end_mb_addr of the last slice of a picture: the picture size in slice
// addresses (macroblock pairs in an MBAFF frame).
int picture_size_in_slice_addresses(const Slice* first_slice);
