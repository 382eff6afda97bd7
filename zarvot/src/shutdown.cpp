// Shut-down of the encoder: stream end, buffer flush, closing lines, and the
// release of what the component set-up allocated.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fmo.h"
#include "main_loop.h"
#include "memalloc.h"
#include "rc_generic.h"
#include "setup.h"
#include "umhex.h"
#include "view_config.h"

namespace {

// Slices go first because they are reached through the picture's own array. A null entry is
// accepted, so callers can walk picture arrays that were never completely filled.
void free_picture(VideoParams* p_Vid, Picture* picture) {
  if (!picture) return;
  release_picture_slices(p_Vid, picture);
  free(picture);
}

// Null planes are skipped and freed ones are cleared, so a second call on the same array does
// nothing. The caller's array itself stays, as it is part of a larger record.
void free_pel_planes(imgpel** planes[3]) {
  for (int k = 0; k < 3; ++k)
    if (planes[k]) {
      free_mem2Dpel(planes[k]);
      planes[k] = nullptr;
    }
}

// A field still waiting for its partner is written, completed, to the file
// of its view.
void flush_waiting_field(VideoParams* p_Vid, InputParams* p_Inp) {
  // The store is written only when it is marked used. The view comes from the top field when there
  // is one, otherwise from the bottom field.
  const FrameStore* fs = p_Vid->unpaired_field_store;
  if (!fs || !fs->is_used) return;
  const StorablePicture* field = fs->top_field ? fs->top_field : fs->bottom_field;
  // With no field, or a view id that is not configured, x stays negative and the descriptor passed
  // on becomes -1 instead of an out-of-range read of recon_fd.
  const int x = field ? lookup_view_index(p_Inp, field->view_id) : -1;
  flush_unpaired_field(p_Vid, &p_Inp->output_format,
                       x >= 0 && x < MAX_NUM_VIEWS ? p_Vid->recon_fd[x] : -1);
}

// Stream end, flush to the reconstruction files and closing of the files.
void end_component(VideoParams* p_Vid, InputParams* p_Inp) {
  terminate_bitstream_output(p_Vid, p_Inp);
  // Emptying the DPB and then flushing the waiting field must both come before close_recon_files,
  // because both can still write pictures through the descriptors in recon_fd.
  empty_dpb(p_Vid->p_Dpb, &p_Inp->output_format);
  flush_waiting_field(p_Vid, p_Inp);
  // The count is clamped before it bounds the loop: -1 gives no passes, and a count above
  // MAX_NUM_VIEWS stops at MAX_NUM_VIEWS.
  const int views = p_Inp->NumOfViews < 0               ? 0
                    : p_Inp->NumOfViews > MAX_NUM_VIEWS ? MAX_NUM_VIEWS
                                                        : p_Inp->NumOfViews;
  for (int v = 0; v < views; ++v) close_source_file(&p_Inp->input_file[v]);
  close_recon_files(p_Vid);
  free_motion_search_module(p_Vid, p_Inp);
  standin_free_random_intra(p_Vid);
  // free_video_params calls this again for the same p_Vid, so the map release has to stay callable
  // twice.
  release_slice_group_maps(p_Vid);
  if (p_Inp->NumberBFrames && p_Inp->HierarchicalCoding == 3) standin_free_gop_structure(p_Vid);
}

// The order matters at the end: release_video_params_buffers frees p_Vid itself, so a step that
// reads p_Vid has to go before it. p_Inp survives and is left to release_input_params.
void release_component(VideoParams* p_Vid, InputParams* p_Inp) {
  release_dpb(p_Vid->p_Dpb);
  free_unpaired_field_store(p_Vid);
  release_global_buffers(p_Vid, p_Inp);
  release_all_parameter_sets(p_Vid);
  if (p_Inp->ExplicitSeqCoding) standin_close_explicit_sequence_file(p_Vid);
  release_video_params_buffers(p_Vid, p_Inp);
}

// Adds the two components into one figure before the rate is worked out. With 2 texture views and
// 2 depth views, closing_bit_rate gets views = 4 and the bits and pictures of both.
void print_closing_lines(VideoParams* p_Vid, InputParams* p_Inp, VideoParams* p_VidDepth,
                         InputParams* p_InpDepth) {
  int64_t bits = p_Vid->p_Stats->bit_total;
  int64_t pictures = p_Vid->p_Stats->frames;
  int views = p_Inp->NumOfViews;
  if (p_VidDepth && p_InpDepth) {
    // The depth component's total already holds the subset SPS and depth
    // parameter sets of the stream start (its parameter-set bits).
    bits += p_VidDepth->p_Stats->bit_total;
    pictures += p_VidDepth->p_Stats->frames;
    views += p_InpDepth->NumOfViews;
  }
  const float frame_rate = (float)p_Inp->output_format.frame_rate;
  printf("Total Bit Rate (kbit/s)  @ %2.2f Hz     : %5.2f\n", frame_rate,
         closing_bit_rate(frame_rate, bits, pictures, views));
  for (int k = 0; k < 103; ++k) putchar('-');
  printf("\n");
  printf("Exit 3DV-Pelor %s (%s) encoder ver", "0.4", "LOW Profile");
  printf("\n");
  // Standard output may be buffered, so the flush puts the closing lines out before the long
  // release sequence starts.
  fflush(stdout);
}

}  // namespace

// Depth takes part only when both of its pointers are given. Both components end their streams
// first, then the reports read p_Stats, and only then does the release free those statistics, so
// the printing cannot move below release_component.
void shutdown_encoder(VideoParams* p_Vid, InputParams* p_Inp, VideoParams* p_VidDepth,
                      InputParams* p_InpDepth) {
  const bool depth = p_VidDepth && p_InpDepth;
  end_component(p_Vid, p_Inp);
  if (depth) end_component(p_VidDepth, p_InpDepth);
  print_final_report(p_Vid, p_Inp, p_Vid->p_Stats);
  if (depth) print_final_report(p_VidDepth, p_InpDepth, p_VidDepth->p_Stats);
  print_closing_lines(p_Vid, p_Inp, depth ? p_VidDepth : nullptr, depth ? p_InpDepth : nullptr);
  release_component(p_Vid, p_Inp);
  if (depth) release_component(p_VidDepth, p_InpDepth);
}

// The value -1 marks a view without a file, since 0 is a valid descriptor. Resetting the entry
// keeps a later call from closing a number that the system has since given to another file.
void close_recon_files(VideoParams* p_Vid) {
  for (int v = 0; v < MAX_NUM_VIEWS; ++v)
    if (p_Vid->recon_fd[v] != -1) {
      close(p_Vid->recon_fd[v]);
      p_Vid->recon_fd[v] = -1;
    }
}

// Several releases depend on configuration keys such as WPMCPrecision, RDOptimization, SearchMode
// and RateControlEnable. Those keys must still hold the values they had at set-up, or memory is
// missed or the wrong module is released. Pointers are cleared after their release.
void release_global_buffers(VideoParams* p_Vid, InputParams* p_Inp) {
  free(p_Vid->enc_frame_picture);
  p_Vid->enc_frame_picture = nullptr;
  if (p_Vid->frame_pic) {
    // Frame pictures are counted by frame_pic_count, whereas field_pic is walked over its fixed
    // MAX_FIELD_PICS entries. Unfilled entries are null and skipped by free_picture.
    for (int i = 0; i < p_Vid->frame_pic_count; ++i) free_picture(p_Vid, p_Vid->frame_pic[i]);
    free(p_Vid->frame_pic);
    p_Vid->frame_pic = nullptr;
  }
  free(p_Vid->enc_field_picture);
  p_Vid->enc_field_picture = nullptr;
  if (p_Vid->field_pic) {
    for (int i = 0; i < MAX_FIELD_PICS; ++i) free_picture(p_Vid, p_Vid->field_pic[i]);
    free(p_Vid->field_pic);
    p_Vid->field_pic = nullptr;
  }
  // The two level arrays share the condition of si_picture: they are released only when that
  // picture exists.
  if (p_Vid->si_picture) {
    free_picture(p_Vid, p_Vid->si_picture);
    p_Vid->si_picture = nullptr;
    free_mem2Dint(p_Vid->sp_levels);
    free_mem3Dint(p_Vid->sp_levels_chroma);
    p_Vid->sp_levels = nullptr;
    p_Vid->sp_levels_chroma = nullptr;
  }
  release_source_planes(p_Vid, &p_Vid->coding_source);
  release_source_planes(p_Vid, &p_Vid->input_source);
  release_source_planes(p_Vid, &p_Vid->pulldown_source);
  free_acquisition_info(p_Vid->ThreeDV_acquisition_info);
  p_Vid->ThreeDV_acquisition_info = nullptr;

  PicPos*& table = pic_pos_tables[p_Vid->is_depth ? 1 : 0];
  // Texture and depth have a table each, and the global pic_pos may point at either. It is cleared
  // only when it points at the table about to be freed, so the other component's table stays
  // usable.
  if (pic_pos == table) pic_pos = nullptr;
  free(table);
  table = nullptr;

  // The disparity tables are released from the texture side only; the depth component skips them.
  if (!p_Vid->is_depth)
    for (int v = 0; v < MAX_NUM_VIEWS; ++v)
      for (int k = 0; k < 2; ++k) {
        free(p_Vid->disparity_table[v][k]);
        p_Vid->disparity_table[v][k] = nullptr;
      }

  release_quant_tables(p_Vid->p_Quant);
  release_offset_tables(p_Vid->p_Quant, p_Inp);
  if (p_Inp->WPMCPrecision) standin_release_wpx_object(p_Vid);

  if (p_Vid->subpel_tmp) {
    free_mem2DintWithPad(p_Vid->subpel_tmp, 18, 32);
    p_Vid->subpel_tmp = nullptr;
  }
  if (p_Vid->intra4x4_mode_map) free_mem2D(p_Vid->intra4x4_mode_map);
  if (p_Vid->intra8x8_mode_map) free_mem2D(p_Vid->intra8x8_mode_map);
  p_Vid->intra4x4_mode_map = p_Vid->intra8x8_mode_map = nullptr;
  free(p_Vid->block8x8info);
  p_Vid->block8x8info = nullptr;
  // With separate colour planes mb_data is one of the planes' arrays.
  if (p_Vid->mb_data != p_Vid->mb_data_JV[0] && p_Vid->mb_data != p_Vid->mb_data_JV[1] &&
      p_Vid->mb_data != p_Vid->mb_data_JV[2])
    free(p_Vid->mb_data);
  // Cleared before the loop frees the per-plane arrays, so mb_data never outlives the array it may
  // share. The test above also keeps a shared array from being freed twice.
  p_Vid->mb_data = nullptr;
  for (int k = 0; k < 3; ++k) {
    free(p_Vid->mb_data_JV[k]);
    p_Vid->mb_data_JV[k] = nullptr;
  }
  free(p_Vid->intra_block);
  p_Vid->intra_block = nullptr;
  free(p_Vid->mb16x16_cost_frame);
  p_Vid->mb16x16_cost_frame = nullptr;
  if (p_Inp->RDOptimization == 3) standin_free_loss_sim_state(p_Vid);
  if (p_Vid->pixel_age) free_mem2D(p_Vid->pixel_age);
  if (p_Vid->refresh_flags_8x8) free_mem2D(p_Vid->refresh_flags_8x8);
  p_Vid->pixel_age = p_Vid->refresh_flags_8x8 = nullptr;
  free_pel_planes(p_Vid->field_assembly_planes);
  if (p_Vid->nonzero_counts) {
    free_mem3Dint(p_Vid->nonzero_counts);
    p_Vid->nonzero_counts = nullptr;
  }
  if (p_Vid->lambdas) {
    free_mem2Dolm(p_Vid->lambdas, p_Vid->QpBdOffsetY);
    p_Vid->lambdas = nullptr;
  }
  // Just one search module is released, chosen by SearchMode, and none in the intra profile or for
  // a mode outside 1 to 3.
  if (!p_Inp->IntraProfile) {
    switch (p_Inp->SearchMode) {
      case 1:
        UMHEX_release_mem(p_Vid, p_Inp);
        break;
      case 2:
        smpUMHEX_release_mem(p_Vid);
        break;
      case 3:
        release_EPZS_patterns(p_Vid);
        break;
      default: break;
    }
  }
  if (p_Inp->RateControlEnable) free_rate_control(p_Vid, p_Inp);
  free_pel_planes(p_Vid->redundant_primary_planes);
  for (int v = 0; v < MAX_NUM_VIEWS; ++v)
    if (p_Vid->view_input_source[v]) {
      // The record is on the heap and holds the planes, so the planes are released while it still
      // exists.
      release_source_planes(p_Vid, p_Vid->view_input_source[v]);
      free(p_Vid->view_input_source[v]);
      p_Vid->view_input_source[v] = nullptr;
    }
  if (p_Vid->buffers_jvf_allocated) {
    for (int v = 0; v < MAX_NUM_VIEWS; ++v) {
      if (p_Vid->view_luma_copy[v]) free_mem2Dpel(p_Vid->view_luma_copy[v]);
      if (p_Vid->view_recon_luma_copy[v]) free_mem2Dpel(p_Vid->view_recon_luma_copy[v]);
      p_Vid->view_luma_copy[v] = p_Vid->view_recon_luma_copy[v] = nullptr;
      for (int k = 0; k < 2; ++k) {
        free(p_Vid->picture_line_buffer[v][k]);
        p_Vid->picture_line_buffer[v][k] = nullptr;
      }
    }
    p_Vid->buffers_jvf_allocated = 0;
  }
  for (int v = 0; v < MAX_NUM_VIEWS; ++v)
    if (p_Vid->synthesis_picture[v]) {
      release_storable_picture(p_Vid, p_Vid->synthesis_picture[v]);
      p_Vid->synthesis_picture[v] = nullptr;
    }
  freeSampleResize(p_Vid->resize_for_output);
  freeSampleResize(p_Vid->resize_to_partner);
  p_Vid->resize_for_output = p_Vid->resize_to_partner = nullptr;
  if (p_Inp->DistortionYUVtoRGB) free_rgb_planes(p_Vid);
  standin_free_input_preprocessing(p_Vid);
  free_seq_structure(p_Vid->coding_order_plan);
  p_Vid->coding_order_plan = nullptr;
}

// Frees the records but not what they point to, so the DPB, SEI, quantiser and other contents must
// have been released earlier. p_Vid is invalid on return.
void free_video_params(VideoParams* p_Vid) {
  release_slice_group_maps(p_Vid);
  free(p_Vid->p_SEI);
  free(p_Vid->p_QScale);
  free(p_Vid->p_Quant);
  free(p_Vid->p_Dpb);
  free(p_Vid->p_Stats);
  free(p_Vid->p_Dist);
  free(p_Vid->p_Dist_recompute);
  free(p_Vid);
}

void release_video_params_buffers(VideoParams* p_Vid, InputParams*) {
  free_frame_memory(&p_Vid->source_frames);
  release_sei_messages(p_Vid);
  free_cabac_stats(p_Vid);
  if (p_Vid->rounding_adjust_4x4) free_mem4Dint(p_Vid->rounding_adjust_4x4);
  if (p_Vid->rounding_adjust_8x8) free_mem4Dint(p_Vid->rounding_adjust_8x8);
  p_Vid->rounding_adjust_4x4 = p_Vid->rounding_adjust_8x8 = nullptr;
  if (p_Vid->wp_weights) free_mem4Dshort(p_Vid->wp_weights);
  if (p_Vid->wp_offsets) free_mem4Dshort(p_Vid->wp_offsets);
  if (p_Vid->bipred_weights) free_mem5Dshort(p_Vid->bipred_weights);
  // The weight pointers above are not cleared because the record holding them goes away here.
  free_video_params(p_Vid);
}

// Null is accepted. The lists are freed without tests, which works because free ignores null, so
// entries of unused views have to be null rather than uninitialised.
void release_input_params(InputParams* p_Inp) {
  if (!p_Inp) return;
  free(p_Inp->run_length_minus1);
  free(p_Inp->top_left);
  free(p_Inp->bottom_right);
  free(p_Inp->slice_group_id);
  // Every entry: the view count may have changed since the lists were made.
  for (int v = 0; v < MAX_NUM_VIEWS; ++v) {
    for (int k = 0; k < 3; ++k) free(p_Inp->camera_translation[v][k]);
    free(p_Inp->z_near[v]);
    free(p_Inp->z_far[v]);
  }
  free(p_Inp);
}
