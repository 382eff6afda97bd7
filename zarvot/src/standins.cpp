// Bodies of the stand-ins declared in standins.h and of the macroblock
// engine's set-up and release calls. Each is replaced by its real code.
#include "standins.h"

#include <cstdio>
#include <cstdlib>

#include "fatal.h"
#include "memalloc.h"
#include "setup.h"

namespace {

[[noreturn]] void not_built(const char* what) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "zarvot: %s is not built yet.", what);
  fatal_error(fatal_message_buffer, -1);
}

}  // namespace

// --- Source picture files ---
void select_frame_copy_function(VideoParams*, PictureFormat*, PictureFormat*) {}
void AllocateFrameMemory(VideoParams*, InputParams*, PictureFormat*) {}
void free_frame_memory(VideoParams*) {}

// --- Picture resampling ---
void initSampleResize(ResizeParams* resize, int input_width, int input_height, int output_width,
                      int output_height) {
  resize->input_width = input_width;
  resize->input_height = input_height;
  resize->output_width = output_width;
  resize->output_height = output_height;
}
void freeSampleResize(ResizeParams* resize) { free(resize); }

// --- Template luminance compensation ---
void PiLC_Init() {}

// --- Profile and level conformance ---
void check_profile(InputParams*) {}
void check_level_limits(VideoParams*, InputParams*) {}

// --- Explicit hierarchy and explicit sequence files ---
void init_gop_structure(VideoParams*, InputParams*) {}
void parse_explicit_hierarchy(VideoParams*, InputParams*) {}
void free_gop_structure(VideoParams*) {}
void open_explicit_sequence_file(VideoParams*, InputParams*) {}
void close_explicit_sequence_file(VideoParams*) {}
void ReadExplicitSeqFile(ExplicitSeqInfo*, FILE*, int) {}
void apply_explicit_frame(ExplicitFrame*, InputParams*, CodingOrderFrame*, int) {}

// --- Rate control ---
void alloc_rate_control(VideoParams*, InputParams*) {}
void free_rate_control(VideoParams*, InputParams*) {}
void init_rc_sequence(VideoParams*, InputParams*) {}
void init_rc_gop(VideoParams*, InputParams*) {}

// --- Quality measures ---
void alloc_rgb_planes(VideoParams*, InputParams*) {}
void free_rgb_planes(VideoParams*) {}
void set_yuv_to_rgb_coefficients(VideoParams*, InputParams*) {}

// --- Run reports ---
void print_banner(VideoParams*, InputParams*, CodingStatistics*) {}
void print_3dv_banner(VideoParams*, InputParams*, CodingStatistics*) {}
void append_frame_statistics(VideoParams*, InputParams*) {}
void print_final_report(VideoParams*, InputParams*, CodingStatistics*) {}

// --- Picture coding ---
int encode_frame(VideoParams*, InputParams*) { return 1; }
void apply_slice_type(VideoParams* p_Vid, InputParams* p_Inp, int slice_type) {
  using Limit = int InputParams::*;
  static const Limit kMin[5] = {&InputParams::RCMinQPPSlice, &InputParams::RCMinQPBSlice,
                                &InputParams::RCMinQPISlice, &InputParams::RCMinQPSPSlice,
                                &InputParams::RCMinQPSISlice};
  static const Limit kMax[5] = {&InputParams::RCMaxQPPSlice, &InputParams::RCMaxQPBSlice,
                                &InputParams::RCMaxQPISlice, &InputParams::RCMaxQPSPSlice,
                                &InputParams::RCMaxQPSISlice};
  p_Vid->slice_type = (int16_t)slice_type;
  if (slice_type >= 0 && slice_type < 5) {
    p_Vid->rc_min_qp = p_Inp->*kMin[slice_type];
    p_Vid->rc_max_qp = p_Inp->*kMax[slice_type];
  }
}


// --- Parameter set writer: a minimal SPS and PPS from the configuration ---
void create_parameter_sets(VideoParams* p_Vid) {
  const InputParams* p_Inp = p_Vid->p_Inp;
  SeqParamSet* sps = AllocSPS();
  PicParamSet* pps = AllocPPS();
  sps->is_valid = 1;
  sps->profile_idc = p_Inp->ProfileIDC;
  sps->level_idc = p_Inp->LevelIDC;
  sps->chroma_format_idc = p_Inp->output_format.colour_format;
  sps->force_yuv400 = p_Inp->ForceYUV400;
  sps->log2_max_frame_num_minus4 = p_Vid->log2_max_frame_num_minus4;
  sps->log2_max_pic_order_cnt_lsb_minus4 = p_Vid->log2_max_pic_order_cnt_lsb_minus4;
  sps->pic_order_cnt_type = p_Inp->PicOrderCntType;
  sps->num_ref_frames = (unsigned)p_Inp->NumberReferenceFrames & 0xFF;
  sps->frame_mbs_only_flag = !(p_Inp->PicInterlace || p_Inp->MbInterlace);
  sps->mb_adaptive_frame_field_flag = p_Inp->MbInterlace != 0;
  sps->separate_colour_plane_flag = p_Inp->SeparateColourPlane;
  pps->is_valid = 1;
  pps->entropy_coding_mode_flag = p_Inp->SymbolMode;
  pps->transform_8x8_mode_flag = p_Inp->Transform8x8Mode != 0;
  pps->chroma_qp_index_offset = pps->cb_qp_offset = p_Inp->CbQPOffset;
  pps->cr_qp_offset = p_Inp->CrQPOffset;
  release_all_parameter_sets(p_Vid);
  p_Vid->active_sps = sps;
  p_Vid->pps_list[0] = pps;
  p_Vid->active_pps = pps;
}

namespace {

NalUnit* standin_nal_unit(int nal_unit_type, int nal_reference_idc) {
  const byte rbsp = 0x80;  // rbsp_trailing_bits only
  NalUnit* n = AllocNALU(NONVCL_NALU_SIZE);
  pack_rbsp_into_nalu(&rbsp, n, 1, nal_unit_type, nal_reference_idc, 1);
  n->startcodeprefix_len = 4;
  return n;
}

}  // namespace

NalUnit* build_sps_nal_unit(VideoParams*) { return standin_nal_unit(NALU_TYPE_SPS, 3); }
NalUnit* build_subset_sps_nal_unit(VideoParams*) { return standin_nal_unit(NALU_TYPE_SUB_SPS, 3); }
NalUnit* build_pps_nal_unit(VideoParams*, int) { return standin_nal_unit(NALU_TYPE_PPS, 3); }
NalUnit* build_dps_nal_unit(VideoParams*) { return standin_nal_unit(NALU_TYPE_DPS, 3); }
NalUnit* build_user_data_sei_nal_unit(VideoParams*) { return standin_nal_unit(NALU_TYPE_SEI, 0); }

// --- SEI messages ---
void InitSEIMessages(VideoParams* p_Vid, InputParams*) { p_Vid->p_SEI->initialised = 1; }
void release_sei_messages(VideoParams* p_Vid) { p_Vid->p_SEI->initialised = 0; }

// --- CABAC context tables ---
void init_cabac_stats_and_entropy_tables(VideoParams*, InputParams*) {}
void free_cabac_stats(VideoParams*) {}

// --- Input pre-processing and random intra refresh ---
void RandomIntraInit(VideoParams*, int, int, int) {}
void free_random_intra(VideoParams*) {}
int init_input_preprocessing(VideoParams*, InputParams*) { return 0; }
void free_input_preprocessing(VideoParams*) {}

// --- Slice groups and the slice layer ---
void release_slice_group_maps(VideoParams*) {}
void release_picture_slices(VideoParams*, Picture*) {}

// --- Weighted prediction ---
void wpxInitWPXObject(VideoParams* p_Vid) { p_Vid->pWPX = nullptr; }
void release_wpx_object(VideoParams* p_Vid) { p_Vid->pWPX = nullptr; }
void reset_wpx_object(VideoParams*, InputParams*) {}

// --- Decoded picture buffer and reconstruction output ---
void init_dpb(VideoParams* p_Vid, DecodedPictureBuffer* p_Dpb) {
  if (p_Dpb->init_done) release_dpb(p_Dpb);
  p_Dpb->p_Vid = p_Vid;
  p_Dpb->p_Inp = p_Vid->p_Inp;
  p_Dpb->num_ref_frames = p_Vid->active_sps ? (int)p_Vid->active_sps->num_ref_frames : 0;
  p_Dpb->init_done = 1;
}
void release_dpb(DecodedPictureBuffer* p_Dpb) { p_Dpb->init_done = 0; }
void release_storable_picture(VideoParams*, StorablePicture*) {}
void alloc_unpaired_field_store(VideoParams*) {}
void free_unpaired_field_store(VideoParams*) {}
void empty_dpb(DecodedPictureBuffer*, PictureFormat*) {}

// --- Macroblock engine: rate-distortion optimised quantisation ---
void init_cabac_level_bit_costs(VideoParams*) {}

// --- Macroblock engine: loss-aware decision ---
void install_sim_concealment(VideoParams*, int) {}
void install_sim_distortion(VideoParams*, int) {}
int64_t alloc_loss_sim_state(VideoParams*, InputParams*) { return 0; }
void free_loss_sim_state(VideoParams*) {}

// --- Macroblock engine: motion search ---
void Init_Motion_Search_Module(VideoParams*, InputParams*) {}
void free_motion_search_module(VideoParams*, InputParams*) {}
int64_t UMHEX_get_mem(VideoParams*, InputParams*) { return 0; }
void UMHEX_release_mem(VideoParams* p_Vid, InputParams*) {
  free(p_Vid->p_UMHex);
  p_Vid->p_UMHex = nullptr;
}
void smpUMHEX_init_thresholds(VideoParams* p_Vid) {
  static const int32_t thresholds[5] = {25600, 224000, 32000, 32000, 12800};
  for (int k = 0; k < 5; ++k) p_Vid->p_UMHexSMP->thresholds[k] = thresholds[k];
}
int64_t smpUMHEX_get_mem(VideoParams*) { return 0; }
void smpUMHEX_release_mem(VideoParams* p_Vid) {
  free(p_Vid->p_UMHexSMP);
  p_Vid->p_UMHexSMP = nullptr;
}
int64_t init_EPZS_patterns(VideoParams*) { return 0; }
void release_EPZS_patterns(VideoParams*) {}

void fetch_chroma_block_interpolated(Macroblock*, imgpel*, int, int, Mv**, StorablePicture*, int) {
  not_built("chroma motion compensation");
}
void fetch_chroma_block_from_planes(Macroblock*, imgpel*, int, int, Mv**, StorablePicture*, int) {
  not_built("chroma motion compensation");
}
