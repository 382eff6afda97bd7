/*
 * Turns the parameter-set ids a slice names into active sets and makes the decoder's state match
 * them. use_slice_parameter_sets checks the ids first, finishes the picture in progress, then has
 * switch_active_sps derive geometry and bit depths and set up the buffers of the SPS's layer.
 * Buffers are rebuilt only when the wanted BufferSizing or the profile no longer fits what
 * alloc_sizing and alloc_profile_idc recorded at the last set-up, so those records must change
 * together with the buffers. Depth parameter sets follow a separate path that refreshes the camera
 * values.
 */
#include "image.h"
#include "activation.h"

#include <cstdio>

#include "cabac.h"
#include "decoder.h"
#include "fatal.h"
#include "mbuffer.h"
#include "parset.h"
#include "standins.h"
#include "vlc.h"
#include "exit_codes.h"

namespace {

// Collects the values that decide whether buffers can be reused. Callers pass the result of
// compute_max_dpb_size_all_sps as dpb_size, not a figure taken from this SPS alone. Bit depths are
// left out, so a change of depth by itself does not reallocate.
BufferSizing sizing_of(const SeqParamSet* sps, int dpb_size) {
  BufferSizing s;
  s.pic_width_in_mbs_minus1 = (int)sps->pic_width_in_mbs_minus1;
  s.pic_height_in_map_units_minus1 = (int)sps->pic_height_in_map_units_minus1;
  s.frame_mbs_only_flag = sps->frame_mbs_only_flag;
  s.chroma_format_idc = sps->chroma_format_idc;
  s.separate_colour_plane_flag = sps->separate_colour_plane_flag;
  s.dpb_size = dpb_size;
  return s;
}

// Compares every field that sizing_of fills. A field added there has to be added here too, or
// buffers of the wrong size would count as fitting.
bool same_sizing(const BufferSizing& a, const BufferSizing& b) {
  return a.pic_width_in_mbs_minus1 == b.pic_width_in_mbs_minus1 &&
         a.pic_height_in_map_units_minus1 == b.pic_height_in_map_units_minus1 &&
         a.frame_mbs_only_flag == b.frame_mbs_only_flag &&
         a.chroma_format_idc == b.chroma_format_idc &&
         a.separate_colour_plane_flag == b.separate_colour_plane_flag && a.dpb_size == b.dpb_size;
}

// The layer's buffer set is allocated for the sizing the SPS asks for; the
// depth layer also needs its picture buffer set up.
bool layer_buffers_fit(const VideoParams* p_Vid, int layer, const BufferSizing& wanted) {
  if (!p_Vid->buffer_sets[layer].allocated || !same_sizing(wanted, p_Vid->alloc_sizing[layer]))
    return false;
  return layer == TEXTURE_LAYER || p_Vid->layer_dpb[DEPTH_LAYER]->initialised;
}

// The texture set-up keeps the layer's buffers and pictures: they fit, and the
// profile does not move between two profiles of one view.
bool texture_buffers_kept(const VideoParams* p_Vid, const SeqParamSet* sps,
                          const BufferSizing& wanted) {
  if (!layer_buffers_fit(p_Vid, TEXTURE_LAYER, wanted)) return false;
  const int profile = sps->profile_idc;
  const int alloc_profile = p_Vid->alloc_profile_idc;
  // Two different profiles that both lie below MULTIVIEW_HIGH give false, so the buffers are
  // rebuilt even at equal sizing. A change into or out of the multiview range gives true, and
  // set_up_texture_layer then adapts only the picture buffer.
  return profile == alloc_profile || profile >= MULTIVIEW_HIGH || alloc_profile >= MULTIVIEW_HIGH;
}

void set_geometry(VideoParams* p_Vid, const SeqParamSet* sps) {
  p_Vid->PicWidthInMbs = (int)sps->pic_width_in_mbs_minus1 + 1;
  p_Vid->PicHeightInMapUnits = (int)sps->pic_height_in_map_units_minus1 + 1;
  // With frame_mbs_only_flag 0 a map unit is two macroblock rows high:
  // pic_height_in_map_units_minus1 of 33 gives 34 units, 68 rows and a height of 1088 samples.
  // With the flag at 1 the same units give 34 rows.
  p_Vid->FrameHeightInMbs = (2 - sps->frame_mbs_only_flag) * p_Vid->PicHeightInMapUnits;
  p_Vid->FrameSizeInMbs = p_Vid->FrameHeightInMbs * p_Vid->PicWidthInMbs;
  p_Vid->yuv_format = sps->chroma_format_idc;
  p_Vid->width = p_Vid->PicWidthInMbs * 16;
  p_Vid->height = p_Vid->FrameHeightInMbs * 16;
  // For a 1920x1088 luma picture, format 1 gives chroma planes of 960x544, format 2 gives 960x1088
  // and format 3 the full size with the luma padding, which must therefore be set before this
  // runs.
  switch (sps->chroma_format_idc) {
    case 1:
      p_Vid->chroma_width = p_Vid->width / 2;
      p_Vid->chroma_height = p_Vid->height / 2;
      p_Vid->chroma_pad_x = 16;
      p_Vid->chroma_pad_y = 8;
      break;
    case 2:
      p_Vid->chroma_width = p_Vid->width / 2;
      p_Vid->chroma_height = p_Vid->height;
      p_Vid->chroma_pad_x = 16;
      p_Vid->chroma_pad_y = 16;
      break;
    case 3:
      p_Vid->chroma_width = p_Vid->width;
      p_Vid->chroma_height = p_Vid->height;
      p_Vid->chroma_pad_x = p_Vid->luma_pad_x;
      p_Vid->chroma_pad_y = p_Vid->luma_pad_y;
      break;
    default:
      // Without chroma only the plane sizes are cleared; the chroma padding keeps its earlier
      // values.
      p_Vid->chroma_width = 0;
      p_Vid->chroma_height = 0;
      break;
  }
}

void set_bit_depths(VideoParams* p_Vid, const SeqParamSet* sps) {
  p_Vid->bitdepth_luma = sps->bit_depth_luma_minus8 + 8;
  p_Vid->bitdepth_scale[0] = 1 << sps->bit_depth_luma_minus8;
  // These are the values for a picture without chroma: depth 0 and a neutral scale of 1. They are
  // replaced below only when the format has chroma.
  p_Vid->bitdepth_chroma = 0;
  p_Vid->bitdepth_scale[1] = 1;
  if (sps->chroma_format_idc != 0) {
    p_Vid->bitdepth_chroma = sps->bit_depth_chroma_minus8 + 8;
    p_Vid->bitdepth_scale[1] = 1 << sps->bit_depth_chroma_minus8;
  }
  // The stored exponent is reduced by 4, so a value of 0 means frame numbers wrap at 16.
  p_Vid->max_frame_num = 1 << (sps->log2_max_frame_num_minus4 + 4);
}

// A full set-up comes between pictures: a current picture has all its slices
// decoded (a slice still waiting holds the new sets back) and was not finished
// by them, so it can never be completed. It goes before the buffers change, as
// the next picture's set-up would drop it (of either layer) anyway.
void drop_picture_of_old_buffers(VideoParams* p_Vid) {
  if (p_Vid->dec_picture && p_Vid->decoded_slice_count >= p_Vid->slice_count)
    drop_unfinished_picture(p_Vid);
}

// Brings the texture buffers in line with sps. The short path keeps them and adjusts bit depth or
// view count; the long path drops the current picture, rebuilds the buffers and records what they
// were built for.
void set_up_texture_layer(VideoParams* p_Vid, const SeqParamSet* sps) {
  DecodedPictureBuffer* dpb = p_Vid->layer_dpb[TEXTURE_LAYER];
  const BufferSizing wanted = sizing_of(sps, compute_max_dpb_size_all_sps(p_Vid));
  const int profile = sps->profile_idc;
  const int alloc_profile = p_Vid->alloc_profile_idc;
  if (texture_buffers_kept(p_Vid, sps, wanted)) {
    if (profile == alloc_profile || (profile < MULTIVIEW_HIGH && alloc_profile < MULTIVIEW_HIGH)) {
      set_bit_depth_params(p_Vid);
    } else if (dpb->initialised) {
      // The profile class changed: the buffer grows for the views.
      re_init_dpb(p_Vid, dpb);
      p_Vid->alloc_profile_idc = profile;
    } else {
      // There is no picture buffer to grow yet. The recorded profile stays as it was, so a later
      // activation still sees the change.
      set_bit_depth_params(p_Vid);
    }
    return;
  }
  drop_picture_of_old_buffers(p_Vid);
  set_bit_depth_params(p_Vid);
  init_global_buffers_dec(p_Vid);
  // Stored pictures of both layers are flushed before init_dpb_dec sets the texture buffer up
  // again, unless the stream asked for prior pictures not to be output.
  if (!p_Vid->no_output_of_prior_pics_flag) {
    flush_dpb_frames(p_Vid->layer_dpb[TEXTURE_LAYER], -1);
    flush_dpb_frames(p_Vid->layer_dpb[DEPTH_LAYER], -1);
  }
  init_dpb_dec(p_Vid, dpb);
  // The record is written once the buffers exist, because layer_buffers_fit and
  // texture_buffers_kept compare later SPSs against it.
  p_Vid->alloc_sizing[TEXTURE_LAYER] = wanted;
  p_Vid->alloc_width_mbs_minus1 = wanted.pic_width_in_mbs_minus1;
  p_Vid->alloc_height_map_units_minus1 = wanted.pic_height_in_map_units_minus1;
  p_Vid->alloc_dpb_size = wanted.dpb_size;
  p_Vid->alloc_profile_idc = profile;
  p_Vid->alloc_width = (wanted.pic_width_in_mbs_minus1 + 1) * 16;
  p_Vid->alloc_height = (wanted.pic_height_in_map_units_minus1 + 1) * 16;
}

void set_up_depth_layer(VideoParams* p_Vid, const SeqParamSet* sps) {
  DecodedPictureBuffer* dpb = p_Vid->layer_dpb[DEPTH_LAYER];
  const BufferSizing wanted = sizing_of(sps, compute_max_dpb_size_all_sps(p_Vid));
  // This comes before the early return because the sizing says nothing about bit depth: an SPS
  // that fits the buffers may still change it.
  set_bit_depth_params(p_Vid);
  if (layer_buffers_fit(p_Vid, DEPTH_LAYER, wanted)) return;
  // First depth SPS, or one that sizes the buffers differently.
  drop_picture_of_old_buffers(p_Vid);
  // At the first depth SPS the buffer is not initialised, so there is nothing to flush.
  if (dpb->initialised && !p_Vid->no_output_of_prior_pics_flag)
    flush_dpb_frames(p_Vid->layer_dpb[DEPTH_LAYER], -1);
  init_global_buffers_depth(p_Vid);
  init_dpb_dec(p_Vid, dpb);
  p_Vid->alloc_sizing[DEPTH_LAYER] = wanted;
}

void print_invalid_sps(int pps_id, int sps_id, bool subset) {
  if (subset)
    printf(
        "PicParset %d references an invalid (uninitialized) Subset Sequence Parameter Set with "
        "ID %d, expect the unexpected...\n",
        pps_id, sps_id);
  else
    printf(
        "PicParset %d references an invalid (uninitialized) Sequence Parameter Set with ID %d, "
        "expect the unexpected...\n",
        pps_id, sps_id);
  printf("The slice is skipped.\n");
}

}  // namespace

// A stream starts with an intra picture, and an intra macroblock takes about
// a fifth of a bit at the least (CABAC, flat content): no stream codes a
// picture of more macroblocks than this per byte of it. A few bytes that
// declare a huge picture end here instead of allocating it.
constexpr int64_t kMaxMbsPerInputByte = 64;

// Has to run before buffers are allocated for the picture. A file size of 0 or less switches the
// test off. A 1920x1088 frame has 8160 macroblocks, so it needs a stream of at least 128 bytes
// (128 x 64 = 8192).
void check_picture_size_against_input(const VideoParams* p_Vid, int64_t mbs) {
  if (p_Vid->input_file_bytes <= 0) return;
  const int64_t limit = kMaxMbsPerInputByte * p_Vid->input_file_bytes;
  if (mbs <= limit) return;
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "picture of %lld macroblocks is larger than a stream of %lld bytes can code "
           "(at most %lld macroblocks per byte)",
           (long long)mbs, (long long)p_Vid->input_file_bytes, (long long)kMaxMbsPerInputByte);
  fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
}

#ifdef ZAR_FUZZ
// A few tenths of a second of the fuzz build's decoding. Each picture set
// up or stored costs as much as kFuzzPictureCost macroblocks besides its own:
// for small pictures the buffer work dominates.
constexpr int64_t kFuzzMacroblockBudget = 30000;
constexpr int64_t kFuzzPictureCost = 200;

// The sum runs over the whole input and is not reset per picture. Reaching the budget exactly
// still passes.
void charge_macroblock_work(VideoParams* p_Vid, int64_t mbs) {
  p_Vid->fuzz_mb_work += mbs;
  if (p_Vid->fuzz_mb_work <= kFuzzMacroblockBudget) return;
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "input makes more than %lld macroblocks (the fuzz build's budget)",
           (long long)kFuzzMacroblockBudget);
  fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
}

// A picture of 99 macroblocks is charged 299, so 100 of them cost 29900 and fit the budget, while
// one more ends the run.
void charge_picture_work(VideoParams* p_Vid, int64_t mbs) {
  charge_macroblock_work(p_Vid, mbs + kFuzzPictureCost);
}
#endif

int level_vertical_mv_range(int level_idc) {
  // The table's range is multiplied by 4 to reach quarter samples. The fallback values below are
  // already in that unit: 256 stands for 64 full samples.
  if (const LevelLimits* l = find_level_limits(level_idc)) return 4 * l->max_vmv_range;
  // A level the table does not know takes the range of the band it falls in.
  if (level_idc <= 10) return 256;
  if (level_idc <= 20) return 512;
  if (level_idc <= 30) return 1024;
  return 2048;
}

// Both use_slice_parameter_sets and switch_active_sps call this, so a direct call of
// switch_active_sps is covered too.
void finish_picture_for_new_sets(VideoParams* p_Vid) {
  if (!p_Vid->dec_picture || p_Vid->decoded_slice_count < p_Vid->slice_count) return;
  finish_picture(p_Vid, &p_Vid->dec_picture);
}

// A query that repeats the lookups of activation without changing state or printing. Invalid ids
// give false here and are reported later by use_slice_parameter_sets.
bool slice_sets_resize_buffers(Slice* currSlice) {
  VideoParams* p_Vid = currSlice->p_Vid;
  const int pps_id = currSlice->pic_parameter_set_id;
  if (pps_id < 0 || pps_id >= MAXPPS || !p_Vid->pps_table[pps_id].is_valid) return false;
  const SeqParamSet* sps = lookup_slice_sps(p_Vid, currSlice, &p_Vid->pps_table[pps_id]);
  // switch_active_sps skips the buffer set-up for an SPS that is already active, so such a slice
  // cannot resize anything.
  if (!sps || sps == p_Vid->active_sps) return false;
  const int layer = sps->layer == DEPTH_LAYER ? DEPTH_LAYER : TEXTURE_LAYER;
  const BufferSizing wanted = sizing_of(sps, compute_max_dpb_size_all_sps(p_Vid));
  // These are the same tests the two set-up functions use. They must stay in step, or a slice
  // could join a picture whose buffers its activation then replaces.
  return layer == TEXTURE_LAYER ? !texture_buffers_kept(p_Vid, sps, wanted)
                                : !layer_buffers_fit(p_Vid, layer, wanted);
}

SeqParamSet* lookup_slice_sps(VideoParams* p_Vid, const Slice* currSlice, const PicParamSet* pps) {
  const unsigned int id = pps->seq_parameter_set_id;
  if (id >= (unsigned)MAXSPS) return nullptr;
  // A value of -1 marks a slice without the NAL unit header extension, which selects the plain
  // table.
  if (currSlice->svc_extension_flag == -1) {
    SeqParamSet* sps = &p_Vid->sps_table[id];
    return sps->is_valid ? sps : nullptr;
  }
  SubsetSeqParamSet* sub = &p_Vid->subset_sps_table[id];
  // Both the subset entry and the SPS inside it must be valid.
  return (sub->valid && sub->sps.is_valid) ? &sub->sps : nullptr;
}

int use_slice_parameter_sets(Slice* currSlice) {
  VideoParams* p_Vid = currSlice->p_Vid;
  const int pps_id = currSlice->pic_parameter_set_id;
  if (pps_id < 0 || pps_id >= MAXPPS || !p_Vid->pps_table[pps_id].is_valid) {
    printf(
        "Trying to use an invalid (uninitialized) Picture Parameter Set with ID %d, expect the "
        "unexpected...\n",
        pps_id);
    printf("The slice is skipped.\n");
    return 0;
  }
  PicParamSet* pps = &p_Vid->pps_table[pps_id];
  const bool subset = currSlice->svc_extension_flag != -1;
  SeqParamSet* sps = lookup_slice_sps(p_Vid, currSlice, pps);
  if (!sps) {
    // Nothing has been activated at this point, so returning 0 leaves the sets of the previous
    // slice in force.
    print_invalid_sps(pps_id, (int)pps->seq_parameter_set_id, subset);
    return 0;
  }

  // Unlike an invalid id, which only skips the slice, a bad picture order count type or cycle
  // length ends the run. The cycle length is looked at for type 1 alone, the type that uses it.
  if (sps->pic_order_cnt_type < 0 || sps->pic_order_cnt_type > 2) {
    printf("invalid sps->pic_order_cnt_type = %d\n", sps->pic_order_cnt_type);
    fatal_error("pic_order_cnt_type != 1", EXIT_POC_TYPE);
  }
  if (sps->pic_order_cnt_type == 1 &&
      sps->num_ref_frames_in_pic_order_cnt_cycle >= (unsigned)MAX_REF_FRAMES_IN_POC_CYCLE)
    fatal_error("num_ref_frames_in_pic_order_cnt_cycle too large", EXIT_POC_CYCLE);

  // Nothing of the new sets takes effect under a picture still being decoded.
  if (sps != p_Vid->active_sps || pps != p_Vid->active_pps) finish_picture_for_new_sets(p_Vid);

  if (subset) {
    const int id = (int)pps->seq_parameter_set_id;
    // A plain slice does not enter this branch and leaves the subset pointers as they were.
    p_Vid->active_subset_sps = &p_Vid->subset_sps_table[id];
    Sps3dvExtension* ext = &p_Vid->sps_3dv_ext_table[id];
    // An entry that is not valid clears the pointer, so the extension of an earlier subset SPS
    // cannot stay active.
    p_Vid->active_sps_3dv_ext = ext->valid ? ext : nullptr;
  }
  switch_active_sps(p_Vid, sps);
  if (pps != p_Vid->active_pps) {
    finish_picture_for_new_sets(p_Vid);
    p_Vid->active_pps = pps;
  }

  currSlice->active_sps = sps;
  currSlice->active_pps = pps;
  currSlice->transform_8x8_mode_flag = pps->transform_8x8_mode_flag;
  // Separately coded colour planes are each decoded like a monochrome picture, so 4:4:4 counts as
  // joint only without them.
  currSlice->joint_444_coding = (sps->chroma_format_idc == 3 && !sps->separate_colour_plane_flag);
  // Must follow the assignment of active_pps above, from which the entropy mode is read.
  set_entropy_readers(currSlice);
  return 1;
}

void set_entropy_readers(Slice* currSlice) {
  if (currSlice->active_pps->entropy_coding_mode_flag) {
    currSlice->is_end_of_slice = readEndOfSlice_CABAC;
    // The loop condition also tests partArr, so a slice without partitions gets only its
    // end-of-slice reader.
    for (int i = 0; i < MAX_PARTITIONS && currSlice->partArr; ++i)
      currSlice->partArr[i].element_reader = readPartitionElement_CABAC;
  } else {
    currSlice->is_end_of_slice = readEndOfSlice_CAVLC;
    for (int i = 0; i < MAX_PARTITIONS && currSlice->partArr; ++i)
      currSlice->partArr[i].element_reader = readPartitionElement_CAVLC;
  }
}

void switch_active_sps(VideoParams* p_Vid, SeqParamSet* sps) {
  if (sps != p_Vid->active_sps) {
    finish_picture_for_new_sets(p_Vid);
    // From here on the order matters: geometry is derived first, the size check reads
    // FrameSizeInMbs from it, and only then are buffers set up.
    p_Vid->active_sps = sps;
    p_Vid->profile_idc = sps->profile_idc;
    p_Vid->separate_colour_plane_flag = sps->separate_colour_plane_flag;
    // With separate planes the array type is 0 although chroma_format_idc is not.
    p_Vid->chroma_array_type = sps->separate_colour_plane_flag ? 0 : sps->chroma_format_idc;
    p_Vid->level_vertical_mv_range = level_vertical_mv_range(sps->level_idc);
    set_bit_depths(p_Vid, sps);
    set_geometry(p_Vid, sps);
    check_picture_size_against_input(p_Vid, p_Vid->FrameSizeInMbs);

    const int layer = sps->layer == DEPTH_LAYER ? DEPTH_LAYER : TEXTURE_LAYER;
    if (layer == TEXTURE_LAYER)
      set_up_texture_layer(p_Vid, sps);
    else
      set_up_depth_layer(p_Vid, sps);

    // Done even when the buffers were kept, since num_ref_frames is not part of the sizing.
    p_Vid->layer_dpb[layer]->num_ref_frames = sps->num_ref_frames;
    select_buffer_set(p_Vid, layer);
  }
  // Outside the test above, so the output formats are refreshed even when the SPS did not change.
  if (p_Vid->p_Inp)
    update_output_formats(sps, p_Vid, &p_Vid->p_Inp->output_format, &p_Vid->p_Inp->source_format);
}

void use_slice_depth_param_set(Slice* currSlice) {
  VideoParams* p_Vid = currSlice->p_Vid;
  // Depth sets are ignored for this acquisition_idc, and likewise for a slice that uses neither
  // depth-range weighting nor depth-based motion prediction.
  if (p_Vid->acquisition_idc == 1) return;
  if (!currSlice->depth_range_based_wp && !currSlice->depth_based_mvp_flag) return;
  const int id = currSlice->dep_parameter_set_id;
  // Id 0 means no depth parameter set. It is not looked up in dps_table; it clears the active one,
  // and the camera values are recomputed only when there was one to clear.
  if (id != 0) {
    DepthParamSet* dps = (id > 0 && id < MAXDPS) ? p_Vid->dps_table[id] : nullptr;
    if (!dps || !dps->is_valid) {
      // The set in force stays in force.
      printf(
          "Trying to use an invalid (uninitialized) Depth Range Parameter Set with ID %d, "
          "expect the unexpected...\n",
          id);
      return;
    }
    if (dps != p_Vid->active_dps) switch_active_dps(p_Vid, dps);
  } else if (p_Vid->active_dps) {
    p_Vid->active_dps = nullptr;
    standin_compute_camera_values(p_Vid);
    p_Vid->buffer_sets[DEPTH_LAYER].disparity_tables_ready = 1;
  }
}

// Besides recomputing the camera values, this passes them on to the frames already stored, which
// the change to id 0 in use_slice_depth_param_set does not do.
void switch_active_dps(VideoParams* p_Vid, DepthParamSet* dps) {
  p_Vid->active_dps = dps;
  standin_compute_camera_values(p_Vid);
  standin_copy_camera_values_to_stored_frames(p_Vid);
  p_Vid->buffer_sets[DEPTH_LAYER].disparity_tables_ready = 1;
}
