#include "standins.h"

#include <cstdio>
#include <cstdlib>

#include "decoder.h"
#include "fatal.h"
#include "memalloc.h"
#include "nalu.h"
#include "parset.h"
#include "vlc.h"

int standin_decode_next_picture(Decoder* decoder) {
  VideoParams* p_Vid = decoder->p_Vid;
  InputParams* p_Inp = decoder->p_Inp;
  NalUnit* nalu = p_Vid->nal_unit;
  if (!p_Vid->ppSliceList[0]) p_Vid->ppSliceList[0] = malloc_slice_dec(p_Inp, p_Vid);
  Slice* currSlice = p_Vid->ppSliceList[0];

  while (fetch_next_nal_unit(p_Vid, nalu) > 0) {
    const int type = nalu->nal_unit_type;
    currSlice->svc_extension_flag = -1;
    currSlice->layer = 0;
    if (p_Inp->DecodeAllLayers == 1 && (type == NALU_TYPE_PREFIX || type == NALU_TYPE_SLC_EXT ||
                                        type == NALU_TYPE_3DV_EXT)) {
      Bitstream* bs = currSlice->partArr[0].bitstream;
      load_rbsp(bs, nalu->buf + 1, (int)nalu->len - 1);
      currSlice->svc_extension_flag = read_flag_element("svc_extension_flag", bs);
      if (currSlice->svc_extension_flag == 1) {
        if (type == NALU_TYPE_3DV_EXT) {
          read_nal_header_3dv_extension(&currSlice->dv_ext, bs);
          currSlice->layer = currSlice->dv_ext.depth_flag;
        } else {
          skip_nal_header_svc_extension();
        }
      } else {
        read_nal_header_mvc_extension(&currSlice->mvc_ext, bs);
        currSlice->mvc_ext.is_prefix_nal = type == NALU_TYPE_PREFIX;
        if (type == NALU_TYPE_3DV_EXT) currSlice->layer = 1;
      }
    }
    if (type >= NALU_TYPE_SLICE && type <= NALU_TYPE_IDR) check_zero_byte_vcl(p_Vid, nalu);
    switch (type) {
      case NALU_TYPE_SPS: handle_sps_nal_unit(p_Vid, nalu); break;
      case NALU_TYPE_PPS: handle_pps_nal_unit(p_Vid, nalu); break;
      case NALU_TYPE_SUB_SPS:
        if (p_Inp->DecodeAllLayers == 1)
          handle_subset_sps_nal_unit(p_Vid, nalu);
        else if (!p_Inp->Silent)
          printf("Found Subsequence SPS NALU. Ignoring.\n");
        break;
      case NALU_TYPE_DPS:
        printf("Found NALU_TYPE_DPS\n");
        handle_dps_nal_unit(p_Vid, nalu);
        break;
      default: break;
    }
  }
  return 1;
}

void standin_flush_layer_dpb(VideoParams*, int) {}
void standin_release_decoding_state(VideoParams*) {}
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
