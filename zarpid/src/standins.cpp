#include "standins.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "activation.h"
#include "decoder.h"
#include "fatal.h"
#include "fmo.h"
#include "memalloc.h"
#include "parset.h"
#include "poc.h"
#include "slice_dispatch.h"

void standin_flush_layer_dpb(VideoParams*, int) {}

namespace {

// Picture records made by standin_init_picture that are not released yet.
// A picture let go by standin_exit_picture stays here until the next picture
// starts or the decoder closes.
std::vector<StorablePicture*> standin_pictures;

void release_standin_picture(StorablePicture* picture) {
  auto it = std::find(standin_pictures.begin(), standin_pictures.end(), picture);
  if (it == standin_pictures.end()) return;
  standin_pictures.erase(it);
  free(picture);
}

void release_all_standin_pictures() {
  for (StorablePicture* p : standin_pictures) free(p);
  standin_pictures.clear();
}

}  // namespace

void standin_release_decoding_state(VideoParams*) { release_all_standin_pictures(); }
void standin_init_decoding_state(VideoParams*) {}
void standin_exit_picture(VideoParams* p_Vid) { p_Vid->dec_picture = nullptr; }
void standin_final_report(VideoParams*) {}
void standin_PiLC_InitNoBuffer() {}
int64_t standin_init_qp_tables(VideoParams*, BufferSet* set) {
  set->qp_tables_ready = 1;
  return 0;
}
void standin_free_qp_tables(BufferSet* set) { set->qp_tables_ready = 0; }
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

int standin_cabac_end_of_slice(Slice*) { return 1; }
int standin_cabac_partition_element(Macroblock*, SyntaxElementData*, SliceDataPartition*) {
  return -1;
}

int standin_compute_max_dpb_size_all_sps(VideoParams* p_Vid) {
  int largest = 0;
  auto consider = [&largest](const SeqParamSet* sps) {
    int size = sps->dpb_size_frames;
    const VuiParams* vui = &sps->vui_seq_parameters;
    if (sps->vui_parameters_present_flag && vui->bitstream_restriction_flag) {
      if ((int64_t)vui->max_dec_frame_buffering > size)
        fatal_error("max_dec_frame_buffering larger than MaxDpbSize", 500);
      size = vui->max_dec_frame_buffering > 1 ? (int)vui->max_dec_frame_buffering : 1;
    }
    if (size > largest) largest = size;
  };
  for (int i = 0; i < MAXSPS; ++i) {
    if (p_Vid->sps_table[i].is_valid) consider(&p_Vid->sps_table[i]);
    const SubsetSeqParamSet* sub = &p_Vid->subset_sps_table[i];
    if (sub->valid && sub->sps.is_valid && sub->sps.seq_parameter_set_id >= 0 &&
        sub->sps.seq_parameter_set_id < MAXSPS)
      consider(&sub->sps);
  }
  return largest;
}

void standin_init_dpb(VideoParams* p_Vid, DecodedPictureBuffer* p_Dpb) {
  p_Dpb->num_ref_frames = p_Vid->active_sps ? p_Vid->active_sps->num_ref_frames : 0;
  p_Dpb->initialised = 1;
}

void standin_re_init_dpb(VideoParams* p_Vid, DecodedPictureBuffer* p_Dpb) {
  p_Dpb->num_ref_frames = p_Vid->active_sps ? p_Vid->active_sps->num_ref_frames : 0;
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
  release_all_standin_pictures();  // nothing else refers to them
  if (currSlice->nal_reference_idc) p_Vid->prev_ref_frame_num = currSlice->frame_num;
  compute_picture_order_count(p_Vid, currSlice);
  if (currSlice->nal_reference_idc) p_Vid->latest_ref_poc = currSlice->frame_poc;

  StorablePicture* p = (StorablePicture*)calloc(1, sizeof(StorablePicture));
  if (!p) exit_out_of_memory("init_picture: dec_picture");
  standin_pictures.push_back(p);
  p->structure = currSlice->structure;
  p->top_poc = currSlice->top_poc;
  p->bottom_poc = currSlice->bottom_poc;
  p->frame_poc = currSlice->frame_poc;
  p->poc = currSlice->structure == 1   ? currSlice->top_poc
           : currSlice->structure == 2 ? currSlice->bottom_poc
                                       : currSlice->frame_poc;
  p->frame_num = (int)currSlice->frame_num;
  p->marked_reference = currSlice->nal_reference_idc != 0;
  p->idr_flag = currSlice->idr_flag;
  p->slice_type = p_Vid->current_slice_type;
  p->view_id = currSlice->view_id;
  p->layer = currSlice->layer;
  p->inter_view_flag = currSlice->inter_view_flag;
  p->anchor_pic_flag = currSlice->anchor_pic_flag;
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

void standin_finish_picture(VideoParams*, StorablePicture** picture) {
  if (!*picture) return;
  release_standin_picture(*picture);
  *picture = nullptr;
}

void standin_set_slice_scaling_matrices(Slice*) {}
void standin_install_slice_decoders(Slice*) {}
void standin_start_arithmetic_decoder(ArithDecodingEnvironment*, byte*, int, int*) {}
