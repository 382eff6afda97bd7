// Bit-depth values, the two buffer sets, slices and data partitions.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "activation.h"
#include "decoder.h"
#include "fatal.h"
#include "fmo.h"
#include "list_init.h"
#include "mc.h"
#include "memalloc.h"
#include "quant.h"
#include "standins.h"
#include "exit_codes.h"

namespace {

// Stops the run through fatal_error unless the macroblock counts are positive and FrameSizeInMbs
// is exactly their product: 11 x 9 macroblocks must come with 99. Both init functions call it
// before allocating, because every array size in alloc_buffer_set is derived from these fields.
// Chroma sizes are tested only when yuv_format is not 0, since a monochrome picture has no chroma
// planes to size.
void check_picture_size(const VideoParams* p_Vid) {
  // The sizes come from the sequence parameter set, which bounds them; this
  // guards the arithmetic below against a caller that did not.
  if (p_Vid->PicWidthInMbs <= 0 || p_Vid->FrameHeightInMbs <= 0 ||
      p_Vid->FrameSizeInMbs != p_Vid->PicWidthInMbs * p_Vid->FrameHeightInMbs ||
      p_Vid->width <= 0 || p_Vid->height <= 0 ||
      (p_Vid->yuv_format != 0 && (p_Vid->chroma_width <= 0 || p_Vid->chroma_height <= 0))) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "init_global_buffers: invalid picture size %d x %d macroblocks",
             p_Vid->PicWidthInMbs, p_Vid->FrameHeightInMbs);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
}

// Fills an empty set from the current picture sizes and returns a byte total for the caller's
// memory statistics. It overwrites the pointers without freeing them, so a set in use has to go
// through release_buffer_set first. The qp tables and the depth-only members are not made here;
// the two init functions add them afterwards.
int64_t alloc_buffer_set(VideoParams* p_Vid, BufferSet* set, const char* pic_pos_label) {
  const int n = p_Vid->FrameSizeInMbs;
  const int planes = p_Vid->separate_colour_plane_flag ? 3 : 1;
  int64_t bytes = 0;

  bytes += get_mem2Dpel(&set->ref_frame_planes[0], p_Vid->height, p_Vid->width);
  // For monochrome, planes 1 and 2 are not allocated and keep the null that release_buffer_set
  // leaves, which is why that function tests each plane before freeing it.
  if (p_Vid->yuv_format != 0) {
    bytes += get_mem2Dpel(&set->ref_frame_planes[1], p_Vid->chroma_height, p_Vid->chroma_width);
    bytes += get_mem2Dpel(&set->ref_frame_planes[2], p_Vid->chroma_height, p_Vid->chroma_width);
  }

  // With separate colour planes each plane is decoded with its own macroblock data, so three sets
  // of arrays are made and the single members stay unused. select_buffer_set makes the same choice
  // from the same flag, so the flag must not change between allocation and selection.
  if (planes == 3) {
    for (int i = 0; i < 3; ++i) {
      set->mb_data_JV[i] = (Macroblock*)alloc_zeroed((size_t)n, sizeof(Macroblock),
                                                     "init_global_buffers: p_Vid->mb_data");
      set->intra_block_JV[i] =
          (byte*)alloc_zeroed((size_t)n, 1, "init_global_buffers: p_Vid->intra_block_JV");
      bytes += get_mem2D(&set->intra_pred_modes_JV[i], 4 * p_Vid->FrameHeightInMbs,
                         4 * p_Vid->PicWidthInMbs);
      bytes += get_mem2Dint(&set->siblock_JV[i], p_Vid->FrameHeightInMbs, p_Vid->PicWidthInMbs);
    }
    // The + 1 is the one intra_block byte per macroblock. The cast to 64 bits comes before the
    // multiplication, so a large picture cannot overflow int.
    bytes += 3 * (int64_t)n * ((int64_t)sizeof(Macroblock) + 1);
  } else {
    set->mb_data = (Macroblock*)alloc_zeroed((size_t)n, sizeof(Macroblock),
                                             "init_global_buffers: p_Vid->mb_data");
    set->intra_block = (byte*)alloc_zeroed((size_t)n, 1, "init_global_buffers: p_Vid->intra_block");
    bytes += get_mem2D(&set->intra_pred_modes, 4 * p_Vid->FrameHeightInMbs,
                       4 * p_Vid->PicWidthInMbs);
    bytes += get_mem2Dint(&set->siblock, p_Vid->FrameHeightInMbs, p_Vid->PicWidthInMbs);
    bytes += (int64_t)n * ((int64_t)sizeof(Macroblock) + 1);
  }

  set->PicPos = (int16_t(*)[2])alloc_zeroed((size_t)n + 1, sizeof(int16_t[2]), pic_pos_label);
  // Maps a macroblock address to its column and row. In a picture 11 macroblocks wide, address 13
  // gives (2, 1). The table has one entry more than the picture has macroblocks: with 99 of them,
  // entry 99 holds (0, 9), the start of the row below the picture, so an address one past the end
  // can still be looked up.
  for (int i = 0; i <= n; ++i) {
    set->PicPos[i][0] = (int16_t)(i % p_Vid->PicWidthInMbs);
    set->PicPos[i][1] = (int16_t)(i / p_Vid->PicWidthInMbs);
  }
  bytes += ((int64_t)n + 1) * (int64_t)sizeof(int16_t[2]);

  set->total_coeff_counts = (byte(*)[3][4][4])alloc_zeroed(
      (size_t)n, sizeof(byte[3][4][4]), "init_global_buffers: p_Vid->total_coeff_counts");
  bytes += (int64_t)n * (int64_t)sizeof(byte[3][4][4]);

  return bytes;
}

// Frees the per-plane and the single members alike without asking for separate_colour_plane_flag,
// so the set is emptied even when a new parameter set has changed the flag since allocation. Each
// pointer is cleared after its release, which lets the set be released again or filled anew. The
// depth resamplers and depth_mb_scratch are left to free_global_buffers_depth.
void release_buffer_set(BufferSet* set) {
  for (int i = 0; i < 3; ++i) {
    if (set->ref_frame_planes[i]) free_mem2Dpel(set->ref_frame_planes[i]);
    set->ref_frame_planes[i] = nullptr;
    free(set->mb_data_JV[i]);
    set->mb_data_JV[i] = nullptr;
    free(set->intra_block_JV[i]);
    set->intra_block_JV[i] = nullptr;
    if (set->intra_pred_modes_JV[i]) free_mem2D(set->intra_pred_modes_JV[i]);
    set->intra_pred_modes_JV[i] = nullptr;
    if (set->siblock_JV[i]) free_mem2Dint(set->siblock_JV[i]);
    set->siblock_JV[i] = nullptr;
  }
  free(set->mb_data);
  set->mb_data = nullptr;
  free(set->intra_block);
  set->intra_block = nullptr;
  if (set->intra_pred_modes) free_mem2D(set->intra_pred_modes);
  set->intra_pred_modes = nullptr;
  if (set->siblock) free_mem2Dint(set->siblock);
  set->siblock = nullptr;
  free(set->PicPos);
  set->PicPos = nullptr;
  free(set->total_coeff_counts);
  set->total_coeff_counts = nullptr;
  standin_free_view_synthesis_pictures(set);
  free_qp_tables(set);
  // With allocated at 0 the next init call skips its release step; the -1 cannot match a real
  // macroblock count.
  set->allocated = 0;
  set->alloc_size = -1;
}

}  // namespace

// ---------------------------------------------------------------- bit depths

void set_bit_depth_params(VideoParams* p_Vid) {
  // Derives the sample and chroma layout values from the two bit depths and yuv_format (0
  // monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4). It has to run again whenever one of these three
  // changes. For 10-bit luma, QpBdOffsetY is 12, the default DC value 512 and the largest sample
  // 1023.
  const int bl = p_Vid->bitdepth_luma;
  const int bc = p_Vid->bitdepth_chroma;
  const int f = p_Vid->yuv_format;

  p_Vid->QpBdOffsetY = 6 * (bl - 8);
  p_Vid->dc_default_value[0] = 1 << (bl - 1);
  p_Vid->max_sample_value[0] = (1 << bl) - 1;
  // Output uses one sample width for all planes, so the deeper component decides: 8-bit luma with
  // 10-bit chroma is written as 16 bits. Chroma depth is ignored for monochrome, where it
  // describes no samples.
  const int widest = (f != 0 && bc > bl) ? bc : bl;
  p_Vid->output_sample_bits = widest <= 8 ? 8 : 16;
  p_Vid->mb_size[0][0] = p_Vid->mb_size[0][1] = 16;
  p_Vid->mb_size_in_blocks[0][0] = p_Vid->mb_size_in_blocks[0][1] = 4;
  p_Vid->mb_size_log2[0][0] = p_Vid->mb_size_log2[0][1] = 4;

  if (f != 0) {
    p_Vid->dc_default_value[1] = p_Vid->dc_default_value[2] = 1 << (bc - 1);
    p_Vid->QpBdOffsetC = 6 * (bc - 8);
    p_Vid->max_sample_value[1] = p_Vid->max_sample_value[2] = (1 << bc) - 1;
    // Gives 2, 4 and 8 for 4:2:0, 4:2:2 and 4:4:4, counting both chroma components. The two lines
    // below follow from it: 4, 8 and 16 for chroma_dc_count, and 1, 2 and 4 blocks per component.
    p_Vid->chroma_blocks_8x8 = (1 << f) & ~1;
    p_Vid->chroma_dc_count = 2 * p_Vid->chroma_blocks_8x8;
    p_Vid->chroma_blocks_per_component = p_Vid->chroma_blocks_8x8 / 2;
    p_Vid->mb_chroma_width = (f == 1 || f == 2) ? 8 : 16;
    p_Vid->mb_chroma_height = (f == 2 || f == 3) ? 16 : 8;
    // Luma vectors are in quarter samples. Along a direction where chroma has half the samples,
    // the same vector counts eighths, so the fraction takes three bits (mask 7, shift 3); at full
    // chroma resolution it takes two (mask 3, shift 2). Mask and shift must stay matched in each
    // direction.
    p_Vid->chroma_subpel_mask_x = p_Vid->mb_chroma_width == 8 ? 7 : 3;
    p_Vid->chroma_subpel_mask_y = p_Vid->mb_chroma_height == 8 ? 7 : 3;
    p_Vid->chroma_shift_x = p_Vid->mb_chroma_width == 8 ? 3 : 2;
    p_Vid->chroma_shift_y = p_Vid->mb_chroma_height == 8 ? 3 : 2;
    // Equals chroma_shift_x + chroma_shift_y, the scale of the two interpolation weights
    // multiplied together: 6 for 4:2:0, 5 for 4:2:2 and 4 for 4:4:4.
    p_Vid->chroma_total_shift =
        4 + (p_Vid->mb_chroma_width == 8 ? 1 : 0) + (p_Vid->mb_chroma_height == 8 ? 1 : 0);
  } else {
    // Every chroma value is reset for monochrome, so nothing remains from an earlier sequence that
    // had chroma.
    p_Vid->dc_default_value[1] = p_Vid->dc_default_value[2] = 0;
    p_Vid->QpBdOffsetC = 0;
    p_Vid->max_sample_value[1] = p_Vid->max_sample_value[2] = 0;
    p_Vid->chroma_blocks_8x8 = 0;
    p_Vid->chroma_dc_count = 0;
    p_Vid->chroma_blocks_per_component = 0;
    p_Vid->mb_chroma_width = 0;
    p_Vid->mb_chroma_height = 0;
    p_Vid->chroma_subpel_mask_x = p_Vid->chroma_subpel_mask_y = 0;
    p_Vid->chroma_shift_x = p_Vid->chroma_shift_y = 0;
    p_Vid->chroma_total_shift = 0;
  }
  // Runs after both branches because it copies the chroma macroblock size they set. An 8 x 16
  // chroma macroblock gives 2 x 4 blocks and logarithms 3 and 4.
  for (int pl = 1; pl <= 2; ++pl) {
    p_Vid->mb_size[pl][0] = p_Vid->mb_chroma_width;
    p_Vid->mb_size[pl][1] = p_Vid->mb_chroma_height;
    for (int d = 0; d < 2; ++d) {
      p_Vid->mb_size_in_blocks[pl][d] = p_Vid->mb_size[pl][d] / 4;
      p_Vid->mb_size_log2[pl][d] = ceil_log2(p_Vid->mb_size[pl][d]);
    }
  }
}

// ---------------------------------------------------------------- buffer sets

namespace {

// Clearing the slot matters because resampler_for reads the sizes stored in the record; a stale
// pointer would make it compare against freed memory.
void release_resampler(ResizeParams** r) {
  freeSampleResize(*r);  // the record goes with its buffers
  *r = nullptr;
}

// The resampler in *slot when it has these sizes, else one set up anew there.
// A texture size that a parameter set announced without being activated is
// checked like an active picture's before a resampler of that size is made.
ResizeParams* resampler_for(VideoParams* p_Vid, ResizeParams** slot, int in_width, int in_height,
                            int out_width, int out_height, int64_t* bytes) {
  const ResizeParams* r = *slot;
  if (r && r->in_width == in_width && r->in_height == in_height && r->out_width == out_width &&
      r->out_height == out_height)
    return *slot;
  // The old record is dropped before the new size is checked, so a pointer returned earlier for
  // this slot is no longer valid from here on.
  release_resampler(slot);
  // The output size is turned into whole macroblocks for the check: 1024 x 768 gives 64 * 48 =
  // 3072.
  check_picture_size_against_input(p_Vid, ((int64_t)out_width >> 4) * (out_height >> 4));
  *slot = (ResizeParams*)alloc_zeroed(1, sizeof(ResizeParams),
                                      "init_global_buffers_depth: resampler");
  *bytes += (int64_t)sizeof(ResizeParams) +
            initSampleResize(*slot, in_width, in_height, out_width, out_height);
  return *slot;
}

// Luma size of the active SPS's pictures after their cropping.
void cropped_luma_size(const SeqParamSet* sps, int width, int height, int* w, int* h) {
  *w = width;
  *h = height;
  // Without an SPS or without cropping the full size already set above is the result.
  if (!sps || !sps->frame_cropping_flag) return;
  static const int unit_x[4] = {1, 2, 2, 1}, unit_y[4] = {1, 2, 1, 1};
  // A chroma_format_idc above 3 would index past the unit tables, so it is treated as 4:2:0.
  const int f = sps->chroma_format_idc <= 3 ? (int)sps->chroma_format_idc : 1;
  // Crop offsets count chroma sample units, and vertically these double when the sequence may hold
  // field macroblocks. For 4:2:0 with frame macroblocks only, the vertical unit is 2, so a bottom
  // offset of 4 cuts 1088 lines to 1080. The sums are made in 64 bits and held at 0 or above, so
  // oversized offsets give an empty size and not a negative one.
  const int64_t ux = unit_x[f], uy = unit_y[f] * (2 - (int)sps->frame_mbs_only_flag);
  *w = (int)std::max<int64_t>(width - ux * ((int64_t)sps->frame_cropping_rect_left_offset +
                                            sps->frame_cropping_rect_right_offset),
                              0);
  *h = (int)std::max<int64_t>(height - uy * ((int64_t)sps->frame_cropping_rect_top_offset +
                                             sps->frame_cropping_rect_bottom_offset),
                              0);
}

// The depth resamplers: to the texture sequence size when the depth sequence
// size differs from it (reduced resolution), and to the texture size of the
// last texture allocation when it differs from that. Sizes not known yet (0)
// set none up.
int64_t init_depth_resamplers(VideoParams* p_Vid, BufferSet* set) {
  int64_t bytes = 0;
  const int dw = p_Vid->depth_seq_width, dh = p_Vid->depth_seq_height;
  const int tw = p_Vid->texture_seq_width, th = p_Vid->texture_seq_height;
  const bool depth_known = dw > 0 && dh > 0;
  // A 512 x 384 depth sequence beside 1024 x 768 texture takes this branch. The comparison uses
  // the uncropped depth size, while the resampler made below reads the cropped one.
  if (depth_known && tw > 0 && th > 0 && (dw != tw || dh != th)) {
    int w, h;
    cropped_luma_size(p_Vid->active_sps, dw, dh, &w, &h);
    resampler_for(p_Vid, &set->depth_resampler, w, h, tw, th, &bytes);
    set->reduced_resolution = 1;
  } else {
    release_resampler(&set->depth_resampler);
    set->reduced_resolution = 0;
  }
  // Unlike the first slot, this one is emptied on every call, so its resampler is never reused. It
  // also scales from the full depth size, not the cropped one.
  release_resampler(&set->depth_resampler_alloc);
  const int aw = p_Vid->alloc_width, ah = p_Vid->alloc_height;
  if (depth_known && aw > 0 && ah > 0 && (dw != aw || dh != ah))
    resampler_for(p_Vid, &set->depth_resampler_alloc, dw, dh, aw, ah, &bytes);
  return bytes;
}

}  // namespace

// Shares the slot that init_depth_resamplers fills, so asking for other sizes replaces that
// resampler. The set keeps ownership: callers must not free the result, and it lasts until a call
// with different sizes or until the depth buffers are freed.
ResizeParams* depth_output_resampler(VideoParams* p_Vid, int in_width, int in_height,
                                     int out_width, int out_height) {
  int64_t bytes = 0;
  return resampler_for(p_Vid, &p_Vid->buffer_sets[DEPTH_LAYER].depth_resampler, in_width,
                       in_height, out_width, out_height, &bytes);
}

// Replaces the texture buffers for the current picture size. The old set goes first, and if it was
// the selected one, the working pointers in p_Vid are reloaded from the emptied set. This function
// does not itself load the new ones; select_buffer_set does that.
int64_t init_global_buffers_dec(VideoParams* p_Vid) {
  BufferSet* set = &p_Vid->buffer_sets[TEXTURE_LAYER];
  if (set->allocated) free_global_buffers_texture(p_Vid);
  check_picture_size(p_Vid);
  int64_t bytes = alloc_buffer_set(p_Vid, set, "init_global_buffers: PicPos");
  bytes += init_qp_process(p_Vid);
  set->alloc_size = p_Vid->FrameSizeInMbs;
  set->allocated = 1;
  return bytes;
}

// Depth counterpart of init_global_buffers_dec. It uses the same size fields of p_Vid, so these
// must describe the depth picture at the time of the call. The resamplers additionally need the
// sequence sizes of both layers.
int64_t init_global_buffers_depth(VideoParams* p_Vid) {
  BufferSet* set = &p_Vid->buffer_sets[DEPTH_LAYER];
  if (set->allocated) free_global_buffers_depth(p_Vid);
  check_picture_size(p_Vid);
  int64_t bytes = alloc_buffer_set(p_Vid, set, "init_global_buffers: PicPosDepth");
  bytes += init_qp_process_depth(p_Vid);
  bytes += standin_init_depth_tools(p_Vid, set);
  bytes += init_depth_resamplers(p_Vid, set);
  bytes += get_mem3Dpel(&set->depth_mb_scratch, 4, 16, 16);
  set->alloc_size = p_Vid->FrameSizeInMbs;
  set->allocated = 1;
  return bytes;
}

void free_global_buffers_texture(VideoParams* p_Vid) {
  BufferSet* set = &p_Vid->buffer_sets[TEXTURE_LAYER];
  release_buffer_set(set);
  // The pointers in p_Vid are only copies of the set's members. Selecting the emptied set again
  // overwrites them, so they do not keep pointing at freed arrays.
  if (p_Vid->current_buffer_set == set) select_buffer_set(p_Vid, TEXTURE_LAYER);
}

void free_global_buffers_depth(VideoParams* p_Vid) {
  BufferSet* set = &p_Vid->buffer_sets[DEPTH_LAYER];
  release_buffer_set(set);
  standin_free_depth_tools(set);
  release_resampler(&set->depth_resampler);
  release_resampler(&set->depth_resampler_alloc);
  set->reduced_resolution = 0;
  if (set->depth_mb_scratch) free_mem3Dpel(set->depth_mb_scratch);
  set->depth_mb_scratch = nullptr;
  if (p_Vid->current_buffer_set == set) select_buffer_set(p_Vid, DEPTH_LAYER);
}

// Makes one layer's buffers the working ones by copying pointers, not contents; the set remains
// the owner. Call it after allocating a set, or p_Vid keeps the earlier pointers. A layer value
// other than DEPTH_LAYER selects texture.
void select_buffer_set(VideoParams* p_Vid, int layer) {
  BufferSet* set = &p_Vid->buffer_sets[layer == DEPTH_LAYER ? DEPTH_LAYER : TEXTURE_LAYER];
  p_Vid->current_buffer_set = set;
  for (int i = 0; i < 3; ++i) p_Vid->ref_frame_planes[i] = set->ref_frame_planes[i];
  if (p_Vid->separate_colour_plane_flag) {
    for (int i = 0; i < 3; ++i) {
      p_Vid->mb_data_JV[i] = set->mb_data_JV[i];
      p_Vid->intra_block_JV[i] = set->intra_block_JV[i];
      p_Vid->intra_pred_modes_JV[i] = set->intra_pred_modes_JV[i];
      p_Vid->siblock_JV[i] = set->siblock_JV[i];
    }
    // The members of the mode not in use are cleared, so no pointer from the previously selected
    // set or mode remains reachable.
    p_Vid->mb_data = nullptr;
    p_Vid->intra_block = nullptr;
    p_Vid->intra_pred_modes = nullptr;
    p_Vid->siblock = nullptr;
  } else {
    for (int i = 0; i < 3; ++i) {
      p_Vid->mb_data_JV[i] = nullptr;
      p_Vid->intra_block_JV[i] = nullptr;
      p_Vid->intra_pred_modes_JV[i] = nullptr;
      p_Vid->siblock_JV[i] = nullptr;
    }
    p_Vid->mb_data = set->mb_data;
    p_Vid->intra_block = set->intra_block;
    p_Vid->intra_pred_modes = set->intra_pred_modes;
    p_Vid->siblock = set->siblock;
  }
  p_Vid->PicPos = set->PicPos;
  p_Vid->total_coeff_counts = set->total_coeff_counts;
  p_Vid->qp_per_matrix = set->qp_per_matrix;
  p_Vid->qp_rem_matrix = set->qp_rem_matrix;
}

// ---------------------------------------------------------------- slices

SliceDataPartition* AllocPartition(int n, int buffer_size) {
  // At least one element is requested, because calloc may return null for a size of zero and that
  // would be taken for a failed allocation.
  SliceDataPartition* partArr = (SliceDataPartition*)calloc((size_t)(n > 0 ? n : 1),
                                                            sizeof(SliceDataPartition));
  if (!partArr)
    fatal_error("AllocPartition: Memory allocation for Data Partition failed", EXIT_MEMORY_FILE);
  for (int i = 0; i < n; ++i) {
    Bitstream* bs = (Bitstream*)calloc(1, sizeof(Bitstream));
    if (!bs) fatal_error("AllocPartition: Memory allocation for Bitstream failed", EXIT_MEMORY_FILE);
    bs->streamBuffer = (byte*)calloc((size_t)buffer_size, 1);
    if (!bs->streamBuffer)
      fatal_error("AllocPartition: Memory allocation for streamBuffer failed", EXIT_MEMORY_FILE);
    bs->buffer_size = MAX_CODED_FRAME_SIZE;
    partArr[i].bitstream = bs;
  }
  return partArr;
}

// n must be the count given to AllocPartition, as the array does not store it. A null array or an
// element without a bitstream is accepted.
void free_partitions(SliceDataPartition* partArr, int n) {
  if (!partArr) return;
  for (int i = 0; i < n; ++i) {
    if (partArr[i].bitstream) free(partArr[i].bitstream->streamBuffer);
    free(partArr[i].bitstream);
  }
  free(partArr);
}

Slice* malloc_slice_dec(InputParams* p_Inp, VideoParams* p_Vid) {
  // Zeroed memory gives every member not set below a start value of 0 or null, including the
  // marking_commands list that free_slice_dec walks.
  Slice* currSlice = (Slice*)calloc(1, sizeof(Slice));
  if (!currSlice) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "Memory allocation for Slice datastruct in NAL-mode %d failed", p_Inp->FileFormat);
    fatal_error(fatal_message_buffer, EXIT_MEMORY_FILE);
  }
  currSlice->p_Vid = p_Vid;
  currSlice->p_Inp = p_Inp;

  currSlice->motion_contexts = (MotionInfoContextSet*)alloc_zeroed(
      1, sizeof(MotionInfoContextSet), "malloc_slice: currSlice->motion_contexts");
  currSlice->texture_contexts = (TextureInfoContextSet*)alloc_zeroed(
      1, sizeof(TextureInfoContextSet), "malloc_slice: currSlice->texture_contexts");
  currSlice->max_part_nr = MAX_PARTITIONS;
  currSlice->partArr = AllocPartition(
      currSlice->max_part_nr,
      p_Vid->nal_unit ? (int)p_Vid->nal_unit->buf_capacity : MAX_CODED_FRAME_SIZE);

  get_mem3Dint(&currSlice->pred_weight, 2, MAX_REFERENCE_PICTURES, 3);
  get_mem3Dint(&currSlice->pred_offset, 6, MAX_REFERENCE_PICTURES, 3);
  get_mem4Dint(&currSlice->bipred_weight, 6, MAX_REFERENCE_PICTURES, MAX_REFERENCE_PICTURES, 3);

  get_mem3Dpel(&currSlice->mb_prediction, 3, 16, 16);
  get_mem3Dpel(&currSlice->mb_reconstruction, 3, 16, 16);
  get_mem3Dint(&currSlice->mb_residual, 3, 16, 16);
  get_mem3Dint(&currSlice->mb_coeffs, 3, 16, 16);
  alloc_mc_buffers(currSlice);

  // These start values are written out because some are not the 0 that calloc left: view_id and
  // svc_extension_flag begin at -1, and each ref_intact_history entry at 1.
  currSlice->view_id = -1;
  currSlice->inter_view_flag = 0;
  currSlice->anchor_pic_flag = 0;
  currSlice->svc_extension_flag = -1;
  for (int& h : currSlice->ref_intact_history) h = 1;
  // The slice owns these arrays of picture pointers but not the pictures: free_slice_dec frees the
  // arrays alone.
  for (int i = 0; i < 6; ++i) {
    currSlice->listX[i] = (StorablePicture**)alloc_zeroed(MAX_LIST_SIZE, sizeof(StorablePicture*),
                                                          "malloc_slice: currSlice->listX[i]");
    currSlice->listXsize[i] = 0;
  }
  return currSlice;
}

void free_slice_dec(Slice* currSlice) {
  if (!currSlice) return;
  // max_part_nr follows the slice's partition mode; all partitions were made.
  free_partitions(currSlice->partArr, MAX_PARTITIONS);
  // These helpers take the slice itself, so they have to run before it is freed at the end.
  free_ref_pic_list_reordering_buffer_dec(currSlice);
  free_inter_view_lists(currSlice);
  free(currSlice->motion_contexts);
  free(currSlice->texture_contexts);
  free_mem3Dint(currSlice->pred_weight);
  free_mem3Dint(currSlice->pred_offset);
  free_mem4Dint(currSlice->bipred_weight);
  free_mem3Dpel(currSlice->mb_prediction);
  free_mem3Dpel(currSlice->mb_reconstruction);
  free_mem3Dint(currSlice->mb_residual);
  free_mem3Dint(currSlice->mb_coeffs);
  free_mc_buffers(currSlice);
  for (int i = 0; i < 6; ++i) free(currSlice->listX[i]);
  // The next pointer is read before its node is freed, and the head is moved on each time until
  // the list is empty.
  while (currSlice->marking_commands) {
    MarkingCommand* next = currSlice->marking_commands->next;
    free(currSlice->marking_commands);
    currSlice->marking_commands = next;
  }
  free(currSlice);
}
