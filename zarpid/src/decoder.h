// Decoder start-up, the picture loop steps, shut-down and the record allocators.
#pragma once

#include "global.h"

// Run steps driven by main.
int start_decoder(InputParams* p_Inp);
int decode_next_frame(DecodedPicList* holder);
int drain_decoder(DecodedPicList* holder);
int stop_decoder();

int alloc_decoder(Decoder** decoder, int nal_unit_capacity = MAX_CODED_FRAME_SIZE);
void alloc_video_params_dec(VideoParams** p_Vid, int nal_unit_capacity = MAX_CODED_FRAME_SIZE);
void init_video_params_dec(VideoParams* p_Vid);
void free_video_params_dec(VideoParams* p_Vid);
void init_old_slice(OldSlice* p_old_slice);

// Output-picture lists.
OutputPictureNode* get_free_output_node(OutputPictureNode* head);
OutputPictureNode* find_filled_output_node(VideoParams* p_Vid);
int write_output_picture_list(OutputPictureNode* head, int texture_fd, int depth_fd, int all);

// Bit-depth values and buffer sets.
void set_bit_depth_params(VideoParams* p_Vid);
int64_t init_global_buffers_dec(VideoParams* p_Vid);
int64_t init_global_buffers_depth(VideoParams* p_Vid);
void free_global_buffers_texture(VideoParams* p_Vid);
void free_global_buffers_depth(VideoParams* p_Vid);
void select_buffer_set(VideoParams* p_Vid, int layer);
// The depth set's output resampler, from the cropped depth size to the
// output size; set up anew when its sizes are not these.
ResizeParams* depth_output_resampler(VideoParams* p_Vid, int in_width, int in_height,
                                     int out_width, int out_height);

// Slices and data partitions.
Slice* malloc_slice_dec(InputParams* p_Inp, VideoParams* p_Vid);
void free_slice_dec(Slice* currSlice);
// Each partition buffer holds buffer_size bytes: the NAL unit buffer's size,
// so that any RBSP of a NAL unit fits.
SliceDataPartition* AllocPartition(int n, int buffer_size = MAX_CODED_FRAME_SIZE);
void free_partitions(SliceDataPartition* partArr, int n);

// The program's entry, called by main().
int zarpid_main(int argc, char** argv);
