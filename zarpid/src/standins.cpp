#include "standins.h"

#include "decoder.h"
#include "nalu.h"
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
  }
  return 1;
}

void standin_flush_layer_dpb(VideoParams*, int) {}
void standin_release_decoding_state(VideoParams*) {}
void standin_init_decoding_state(VideoParams*) {}
void standin_alloc_pending_pps(VideoParams* p_Vid) { p_Vid->pending_pps = nullptr; }
void standin_free_pending_pps(VideoParams* p_Vid) { p_Vid->pending_pps = nullptr; }
void standin_final_report(VideoParams*) {}
void standin_PiLC_InitNoBuffer() {}
int64_t standin_init_qp_tables(VideoParams*, BufferSet* set) {
  set->qp_tables_ready = 1;
  return 0;
}
void standin_free_qp_tables(BufferSet* set) { set->qp_tables_ready = 0; }
int64_t standin_init_depth_tools(VideoParams*, BufferSet* set) {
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
