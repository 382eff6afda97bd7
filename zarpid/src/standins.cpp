#include "standins.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "activation.h"
#include "decoder.h"
#include "fatal.h"
#include "fmo.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "parset.h"
#include "poc.h"
#include "slice_dispatch.h"

void standin_release_decoding_state(VideoParams* p_Vid) {
  free_storable_picture_dec(p_Vid->dec_picture);
  p_Vid->dec_picture = nullptr;
}
void standin_init_decoding_state(VideoParams*) {}
void standin_exit_picture(VideoParams* p_Vid) {
  standin_finish_picture(p_Vid, &p_Vid->dec_picture);
}
void standin_final_report(VideoParams*) {}
void standin_PiLC_InitNoBuffer() {}
int64_t standin_init_depth_tools(VideoParams* p_Vid, BufferSet* set) {
  const Sps3dvExtension* ext = p_Vid->active_sps_3dv_ext;
  p_Vid->acquisition_idc = ext ? ext->acquisition_idc : 0;
  set->disparity_tables_ready = 0;
  set->reduced_resolution = 0;
  return 0;
}
void standin_free_depth_tools(BufferSet* set) {
  set->disparity_tables_ready = 0;
  set->depth_resampler = nullptr;
  set->depth_resampler_alloc = nullptr;
}
void standin_free_view_synthesis_pictures(BufferSet*) {}
void standin_alloc_mc_buffers(Slice*) {}
void standin_free_mc_buffers(Slice*) {}

// ---------------------------------------------------------------- slice header and activation

int standin_get_view_order_index(VideoParams* p_Vid, int view_id) {
  const SubsetSeqParamSet* sub = p_Vid->active_subset_sps;
  if (!sub || sub->num_views_minus1 < 0 || !sub->view_id) return 0;
  for (int i = sub->num_views_minus1; i >= 0; --i)
    if (sub->view_id[i] == view_id) return i;
  return -1;
}

void standin_free_ref_pic_list_reordering_buffer(Slice* currSlice) {
  for (int l = 0; l < 2; ++l) {
    free(currSlice->reordering_of_pic_nums_idc[l]);
    free(currSlice->abs_diff_pic_num_minus1[l]);
    free(currSlice->long_term_pic_idx[l]);
    free(currSlice->abs_diff_view_idx_minus1[l]);
    free(currSlice->vsp_ref_idx[l]);
    currSlice->reordering_of_pic_nums_idc[l] = nullptr;
    currSlice->abs_diff_pic_num_minus1[l] = nullptr;
    currSlice->long_term_pic_idx[l] = nullptr;
    currSlice->abs_diff_view_idx_minus1[l] = nullptr;
    currSlice->vsp_ref_idx[l] = nullptr;
    currSlice->reordering_buffer_size[l] = 0;
    currSlice->view_idx_buffer_size[l] = 0;
  }
}

void standin_alloc_ref_pic_list_reordering_buffer(Slice* currSlice) {
  standin_free_ref_pic_list_reordering_buffer(currSlice);
  const int type = currSlice->p_Vid->current_slice_type;
  const bool uses[2] = {type != I_SLICE && type != SI_SLICE, type == B_SLICE};
  for (int l = 0; l < 2; ++l) {
    if (!uses[l]) continue;
    const int n = currSlice->num_ref_idx_active[l] + 1;
    const int nv = n < 3 ? 3 : n;
    auto array = [](int count) {
      int* a = (int*)calloc((size_t)count, sizeof(int));
      if (!a) exit_out_of_memory("alloc_ref_pic_list_reordering_buffer");
      return a;
    };
    currSlice->reordering_of_pic_nums_idc[l] = array(n);
    currSlice->abs_diff_pic_num_minus1[l] = array(n);
    currSlice->long_term_pic_idx[l] = array(n);
    currSlice->vsp_ref_idx[l] = array(n);
    currSlice->abs_diff_view_idx_minus1[l] = array(nv);
    currSlice->reordering_buffer_size[l] = n;
    currSlice->view_idx_buffer_size[l] = nv;
  }
}

void standin_copy_predicted_slice_header(Slice*, int) {}
void standin_copy_predicted_ref_list_modification(Slice*, int) {}
void standin_copy_predicted_pred_weight_table(Slice*, int) {}
void standin_copy_predicted_dec_ref_pic_marking(Slice*, int) {}

int standin_cabac_end_of_slice(Slice*, int) { return 1; }
int standin_cabac_partition_element(Macroblock*, SyntaxElementData*, SliceDataPartition*) {
  return -1;
}

void standin_erc_init(VideoParams*, int, int, int) {}
void standin_erc_reset(VideoParams*, int, int, int) {}

void standin_compute_camera_values(VideoParams*) {}
void standin_copy_camera_values_to_stored_frames(VideoParams*) {}

// ---------------------------------------------------------------- pictures and slices

void standin_parse_sei_nal_unit(VideoParams*, const byte*, int) {}

void standin_init_picture(VideoParams* p_Vid, Slice* currSlice, InputParams*) {
  update_picture_size_from_sps(p_Vid, currSlice);
  if (p_Vid->dec_picture) standin_finish_picture(p_Vid, &p_Vid->dec_picture);
  // A frame_num gap in a stream that allows gaps is filled with non-existing
  // frames; no concealment and no loss check yet.
  const SeqParamSet* gap_sps = currSlice->active_sps;
  const unsigned int max_frame_num = p_Vid->max_frame_num > 0 ? (unsigned)p_Vid->max_frame_num : 1;
  if (!p_Vid->recovery_point_pending && !currSlice->idr_flag && gap_sps &&
      gap_sps->gaps_in_frame_num_value_allowed_flag && p_Vid->conceal_mode == 0 &&
      currSlice->frame_num != p_Vid->prev_ref_frame_num &&
      currSlice->frame_num != (p_Vid->prev_ref_frame_num + 1) % max_frame_num)
    insert_gap_frames(p_Vid, currSlice);
  if (currSlice->nal_reference_idc) p_Vid->prev_ref_frame_num = currSlice->frame_num;
  compute_picture_order_count(p_Vid, currSlice);
  if (currSlice->nal_reference_idc) p_Vid->latest_ref_poc = currSlice->frame_poc;

  StorablePicture* p =
      alloc_storable_picture_dec(p_Vid, currSlice->structure, p_Vid->width, p_Vid->height,
                                 p_Vid->chroma_width, p_Vid->chroma_height);
  p->top_poc = currSlice->top_poc;
  p->bottom_poc = currSlice->bottom_poc;
  p->frame_poc = currSlice->frame_poc;
  p->poc = currSlice->structure == 1   ? currSlice->top_poc
           : currSlice->structure == 2 ? currSlice->bottom_poc
                                       : currSlice->frame_poc;
  p->frame_num = p->pic_num = (int)currSlice->frame_num;
  p->marked_reference = currSlice->nal_reference_idc != 0;
  p->idr_flag = currSlice->idr_flag;
  p->no_output_of_prior_pics_flag = currSlice->no_output_of_prior_pics_flag;
  p->long_term_reference_flag = currSlice->long_term_reference_flag;
  p->adaptive_ref_pic_buffering_flag = currSlice->adaptive_ref_pic_buffering_flag;
  p->marking_commands = currSlice->marking_commands;
  currSlice->marking_commands = nullptr;
  p->slice_type = p_Vid->current_slice_type;
  p->view_id = currSlice->view_id;
  p->layer = currSlice->layer;
  p->inter_view_flag = currSlice->inter_view_flag;
  p->anchor_pic_flag = currSlice->anchor_pic_flag;
  p->MbaffFrameFlag = currSlice->MbaffFrameFlag;
  p->PicWidthInMbs = p_Vid->PicWidthInMbs;
  p->coding_type = currSlice->structure != 0 ? 1 : (currSlice->MbaffFrameFlag ? 3 : 0);
  p->qp = currSlice->qp;
  p->slice_qp_delta = currSlice->slice_qp_delta;
  if (const SeqParamSet* sps = currSlice->active_sps) {
    p->sps = currSlice->active_sps;
    p->chroma_format_idc = sps->chroma_format_idc;
    p->frame_mbs_only_flag = sps->frame_mbs_only_flag;
    p->frame_cropping_flag = sps->frame_cropping_flag;
    if (sps->frame_cropping_flag) {
      p->frame_crop_left_offset = (int)sps->frame_cropping_rect_left_offset;
      p->frame_crop_right_offset = (int)sps->frame_cropping_rect_right_offset;
      p->frame_crop_top_offset = (int)sps->frame_cropping_rect_top_offset;
      p->frame_crop_bottom_offset = (int)sps->frame_cropping_rect_bottom_offset;
    }
  }
  {
    const int v = standin_get_view_order_index(p_Vid, p->view_id);
    const int layer = p->layer == DEPTH_LAYER ? DEPTH_LAYER : TEXTURE_LAYER;
    if (v >= 0 && v < MAX_NUM_VIEWS) p->output_file = &p_Vid->out_files[layer][v];
  }
  p_Vid->dec_picture = p;

  // A top field waits for its bottom field: a frame or a field pair counts once.
  if (p->structure != 1) {
    const int v = standin_get_view_order_index(p_Vid, p->view_id);
    if (v >= 0 && v < MAX_NUM_VIEWS) {
      const int layer = p->layer == DEPTH_LAYER ? DEPTH_LAYER : TEXTURE_LAYER;
      p_Vid->snr[layer * MAX_NUM_VIEWS + v].picture_count++;
      p_Vid->total_picture_count++;
    }
  }
}

void standin_prepare_picture_decoding(VideoParams* p_Vid) {
  Slice* first = p_Vid->ppSliceList[0];
  if (!first) return;
  update_picture_size_from_sps(p_Vid, first);
  PicParamSet* pending = p_Vid->pending_pps;
  const int id = first->pic_parameter_set_id;
  if (pending->is_valid && (int)pending->pic_parameter_set_id == id && id >= 0 && id < MAXPPS)
    std::swap(p_Vid->pps_table[id], *pending);
  if (!use_slice_parameter_sets(first)) return;
  if (first->idr_flag) p_Vid->frame_number = 0;
  const int v = standin_get_view_order_index(p_Vid, first->view_id);
  if (first->layer == TEXTURE_LAYER && v == 0)
    for (int l = 0; l < NUM_LAYERS; ++l)
      for (int i = 0; i < MAX_NUM_VIEWS; ++i) p_Vid->view_decoded[l][i] = 0;
  p_Vid->PicHeightInMbs = p_Vid->FrameHeightInMbs / (1 + (first->field_pic_flag ? 1 : 0));
  p_Vid->FrameSizeInMbs = p_Vid->PicWidthInMbs * p_Vid->FrameHeightInMbs;
  p_Vid->PicSizeInMbs = p_Vid->PicWidthInMbs * p_Vid->PicHeightInMbs;
  p_Vid->structure = first->structure;
  init_slice_groups(p_Vid, first);
}

void standin_prepare_slice_decoding(VideoParams* p_Vid, Slice* currSlice) {
  if (currSlice->active_sps) p_Vid->active_sps = currSlice->active_sps;
  if (currSlice->active_pps) p_Vid->active_pps = currSlice->active_pps;
  standin_free_ref_pic_list_reordering_buffer(currSlice);
}

void standin_decode_slice_data(Slice*, int) {}

void standin_finish_picture(VideoParams* p_Vid, StorablePicture** picture) {
  StorablePicture* p = *picture;
  if (!p) return;
  *picture = nullptr;
  const int layer = p->layer == DEPTH_LAYER ? DEPTH_LAYER : TEXTURE_LAYER;
  DecodedPictureBuffer* dpb = p_Vid->layer_dpb[layer];
  if (!dpb || !dpb->initialised) {
    free_storable_picture_dec(p);
    return;
  }
  rebuild_short_term_ref_list(dpb, p->view_id);
  rebuild_long_term_ref_list(dpb, p->view_id);
  standin_compute_pic_nums(dpb, p);
  store_decoded_picture(dpb, p);
  if (p_Vid->prev_pic_had_mmco5[layer]) p_Vid->prev_ref_frame_num = 0;
}

void standin_install_slice_decoders(Slice*) {}
void standin_start_arithmetic_decoder(ArithDecodingEnvironment*, byte*, int, int*) {}

// ---------------------------------------------------------------- macroblock layer

void standin_set_coded_block_flag_reader(Macroblock* currMB, int) {
  currMB->coded_block_flag_reader = nullptr;
}
void standin_readDeltaQp_CABAC(Macroblock*, SyntaxElementData* se, ArithDecodingEnvironment*) {
  se->value1 = 0;
}
void standin_readIntraNxNPredMode_CABAC(Macroblock*, SyntaxElementData* se,
                                        ArithDecodingEnvironment*) {
  se->value1 = -1;
}
void standin_readChromaIntraPredMode_CABAC(Macroblock*, SyntaxElementData* se,
                                           ArithDecodingEnvironment*) {
  se->value1 = 0;
}
void standin_readIpcmSamples_CABAC(Slice*, SliceDataPartition*) {}

// ---------------------------------------------------------------- reference picture buffer

void standin_output_frame_store(VideoParams*, FrameStore* fs, int) { fs->is_output = 1; }
void standin_output_non_reference_picture(VideoParams*, StorablePicture* p, int) {
  free_storable_picture_dec(p);
}
void standin_update_frame_number_from_poc(VideoParams*, StorablePicture*) {}
void standin_find_snr(VideoParams*, StorablePicture*, int*) {}
void standin_pad_picture_borders(VideoParams*, StorablePicture*) {}

void standin_compute_pic_nums(DecodedPictureBuffer* p_Dpb, const StorablePicture* current) {
  const int max_frame_num = p_Dpb->p_Vid->max_frame_num;
  const bool field = current->structure != 0;
  const int same = current->structure == 1 ? 1 : 0;  // top-field parity bonus
  for (unsigned int i = 0; i < p_Dpb->num_short_term_refs; ++i) {
    FrameStore* fs = p_Dpb->fs_ref[i];
    const int wrap =
        fs->frame_num > current->frame_num ? fs->frame_num - max_frame_num : fs->frame_num;
    if (field) {
      if (!fs->is_reference) continue;
      fs->frame_num_wrap = wrap;
      if ((fs->is_reference & 1) && fs->top_field) fs->top_field->pic_num = 2 * wrap + same;
      if ((fs->is_reference & 2) && fs->bottom_field)
        fs->bottom_field->pic_num = 2 * wrap + 1 - same;
    } else if (fs->is_used == 3 && fs->frame && fs->frame->marked_reference &&
               !fs->frame->is_long_term) {
      fs->frame_num_wrap = wrap;
      fs->frame->pic_num = wrap;
    }
  }
  for (unsigned int i = 0; i < p_Dpb->num_long_term_refs; ++i) {
    FrameStore* fs = p_Dpb->fs_ltref[i];
    if (field) {
      if ((fs->is_long_term & 1) && fs->top_field)
        fs->top_field->long_term_pic_num = 2 * fs->top_field->long_term_frame_idx + same;
      if ((fs->is_long_term & 2) && fs->bottom_field)
        fs->bottom_field->long_term_pic_num = 2 * fs->bottom_field->long_term_frame_idx + 1 - same;
    } else if (fs->is_used == 3 && fs->frame && fs->frame->is_long_term) {
      fs->frame->long_term_pic_num = fs->frame->long_term_frame_idx;
    }
  }
}

void standin_conceal_non_ref_pictures(DecodedPictureBuffer*, int) {}
void standin_shift_concealment_poc_list(DecodedPictureBuffer*, StorablePicture*) {}
void standin_conceal_frame_from_dpb_entry(DecodedPictureBuffer*, int) {}
void standin_output_pending_concealed_frame(DecodedPictureBuffer*, int, int) {}
void standin_alloc_concealment_store(VideoParams*) {}
void standin_free_concealment_store(VideoParams*) {}
void standin_clear_concealment_missing_poc(VideoParams*) {}
