#include "standins.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "activation.h"
#include "decoder.h"
#include "fatal.h"
#include "fmo.h"
#include "image.h"
#include "list_init.h"
#include "mb_read.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "output.h"
#include "parset.h"
#include "poc.h"
#include "slice_dispatch.h"

void standin_release_decoding_state(VideoParams* p_Vid) {
  free_unpaired_field_buffer(p_Vid);
  for (int k = 1; k < 3; ++k) {
    if (p_Vid->dec_picture_JV[k] != p_Vid->dec_picture)
      free_storable_picture_dec(p_Vid->dec_picture_JV[k]);
    p_Vid->dec_picture_JV[k] = nullptr;
  }
  p_Vid->dec_picture_JV[0] = nullptr;
  free_storable_picture_dec(p_Vid->dec_picture);
  p_Vid->dec_picture = nullptr;
}
void standin_init_decoding_state(VideoParams* p_Vid) { alloc_unpaired_field_buffer(p_Vid); }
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

// ---------------------------------------------------------------- slice header and activation

StorablePicture* standin_view_synthesis_reference(Slice* currSlice, int) {
  return currSlice->p_Vid->placeholder_picture[currSlice->layer == DEPTH_LAYER ? DEPTH_LAYER
                                                                              : TEXTURE_LAYER];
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

void standin_update_frame_number_from_poc(VideoParams*, StorablePicture*) {}
void standin_find_snr(VideoParams*, StorablePicture*, int*) {}

void standin_conceal_non_ref_pictures(DecodedPictureBuffer*, int) {}
void standin_shift_concealment_poc_list(DecodedPictureBuffer*, StorablePicture*) {}
void standin_conceal_frame_from_dpb_entry(DecodedPictureBuffer*, int) {}
void standin_output_pending_concealed_frame(DecodedPictureBuffer*, int, int) {}
void standin_alloc_concealment_store(VideoParams*) {}
void standin_free_concealment_store(VideoParams*) {}
void standin_clear_concealment_missing_poc(VideoParams*) {}

// ---------------------------------------------------------------- macroblock prediction and reconstruction

namespace {
// One notice per missing step and run, on standard output like the warnings.
void notice_once(bool* shown, const char* text) {
  if (*shown) return;
  *shown = true;
  printf("%s\n", text);
}
}  // namespace

int standin_build_intra4x4_psip(Macroblock*, int, int, int) {
  static bool shown = false;
  notice_once(&shown, "depth DC intra prediction (PSIP) is not decoded yet");
  return 0;
}
int standin_build_intra16x16_psip(Macroblock*, int) {
  static bool shown = false;
  notice_once(&shown, "depth DC intra prediction (PSIP) is not decoded yet");
  return 0;
}
void standin_reconstruct_block_4x4_sp(Macroblock*, int, int, int) {
  static bool shown = false;
  notice_once(&shown, "SP/SI macroblock reconstruction is not built yet");
}
void standin_reconstruct_chroma_sp(Macroblock*, int) {
  static bool shown = false;
  notice_once(&shown, "SP/SI macroblock reconstruction is not built yet");
}
int standin_decode_intra8x8_mb(Macroblock*, int, imgpel**, StorablePicture*) {
  static bool shown = false;
  notice_once(&shown, "intra 8x8 macroblocks are not decoded yet");
  return 1;
}
namespace {
int unparsed_component(Macroblock*, int, imgpel**, StorablePicture*) { return 1; }
}  // namespace
void standin_install_cabac_slice_decoders(Slice* currSlice) {
  currSlice->read_macroblock = standin_read_macroblock;
  currSlice->read_residual = nullptr;
  currSlice->decode_mb_component = unparsed_component;
}

// ---------------------------------------------------------------- motion compensation and direct mode

namespace {
StandinPiLCState pilc_state;
imgpel pilc_plane_data[20 * 20];
int pilc_table_data[25 * 25];
imgpel* pilc_plane_rows[20];
int* pilc_table_rows[25];
}  // namespace

StandinPiLCState* standin_PiLC_state() { return &pilc_state; }
imgpel** standin_PiLC_GetTemplatePlane() {
  for (int i = 0; i < 20; ++i) pilc_plane_rows[i] = pilc_plane_data + 20 * i;
  return pilc_plane_rows;
}
int** standin_PiLC_GetTemplateTable() {
  for (int i = 0; i < 25; ++i) pilc_table_rows[i] = pilc_table_data + 25 * i;
  return pilc_table_rows;
}
void standin_PiLC_CollectTemplateSums(imgpel** ref_rows, int ref_y, int ref_x, imgpel** cur_rows,
                                      int cur_y, int cur_x, int h, int w, int t) {
  int ref_sum = 1, cur_sum = 1;
  auto add = [&](int a, int b) {
    if (a - b <= 30 && b - a <= 30) {
      ref_sum += a;
      cur_sum += b;
    }
  };
  for (int j = -t; j < 0; ++j)
    for (int i = 0; i < w; ++i) add(ref_rows[ref_y + j][ref_x + i], cur_rows[cur_y + j][cur_x + i]);
  for (int j = 0; j < h; ++j)
    for (int i = -t; i < 0; ++i) add(ref_rows[ref_y + j][ref_x + i], cur_rows[cur_y + j][cur_x + i]);
  pilc_state.ref_sum = ref_sum;
  pilc_state.cur_sum = cur_sum;
  pilc_state.requested = 1;
  pilc_state.filled = 1;
}
int standin_PiLC_TemplatesFilled() { return pilc_state.filled ? 1 : 0; }
void standin_PiLC_ClearPending() { pilc_state.requested = pilc_state.filled = 0; }

void standin_get_depth_disparity_candidate(Macroblock*, int, int, int, int, int* ref_idx, Mv* mv,
                                           const NeighbourPosition*) {
  *ref_idx = -1;
  *mv = Mv{0, 0};
}

// ---------------------------------------------------------------- picture set-up, slices and completion

void standin_read_macroblock(Macroblock* currMB) {
  currMB->parent_slice->is_end_of_slice = standin_end_of_unparsed_slice;
}
int standin_end_of_unparsed_slice(Slice* currSlice, int) {
  const VideoParams* p_Vid = currSlice->p_Vid;
  const int next = currSlice->current_mb_addr;
  for (int i = 0; i < p_Vid->slice_count; ++i) {
    const Slice* other = p_Vid->ppSliceList[i];
    if (other != currSlice && other->colour_plane_id == currSlice->colour_plane_id &&
        other->first_mb_in_slice * (1 + other->MbaffFrameFlag) == next)
      return 1;
  }
  return 0;
}

void standin_conceal_frame_num_gap(DecodedPictureBuffer*, Slice*) {}
void standin_link_other_layer_picture(VideoParams*, Slice*) {}
void standin_build_depth_to_disparity_tables(VideoParams*) {}
void standin_take_tone_mapping(VideoParams*, StorablePicture* p) { p->has_tone_mapping = 0; }

void standin_load_slice_contexts(Slice*) {}
void standin_reset_previous_qp_delta(Slice* currSlice) { currSlice->previous_qp_delta = 0; }
int standin_apply_joint_view_filter(VideoParams*, StorablePicture**) { return 1; }

void standin_apply_nonlinear_depth_lut(imgpel**, imgpel**, int, int, int, const byte*, int) {}
void standin_max_filter_3x3(imgpel**, imgpel*, int, int) {}
void standin_crop_and_resample_plane(imgpel**, imgpel**, int, int, void*, int, int, int, int, int,
                                     int) {}
void standin_tone_map_planes(StorablePicture*, imgpel**[3]) {}

// ---------------------------------------------------------------- macroblock parsing

void standin_cabac_mb_element(Macroblock*, SyntaxElementData* se, ArithDecodingEnvironment*) {
  se->value1 = 0;
  se->value2 = 0;
}
int standin_check_neighbours_vsp_skipped(Macroblock* currMB) {
  currMB->skip_flag = 0;
  currMB->vsp_skip_flag = 0;
  currMB->vsp_direct_flag = 0;
  return 0;
}
int standin_peek_next_field_flag(Macroblock*) { return 0; }

void standin_derive_depth_intra_skip_mode(Macroblock* currMB) {
  currMB->mb_type = DEPTH_INTRA_SKIP;
  currMB->is_intra_mb = 1;
  currMB->cbp = 0;
  memset(currMB->partition_mode, 0, sizeof currMB->partition_mode);
  memset(currMB->partition_dir, -1, sizeof currMB->partition_dir);
  memset(currMB->p_Vid->total_coeff_counts[currMB->mb_addr], 0, sizeof(byte[3][4][4]));
}
int standin_test_ivmp_candidate_dec(Macroblock*) { return 0; }
void standin_copy_ivmp_motion_dec(Macroblock*) {}
void standin_derive_p_skip_motion_alc(Macroblock* currMB) { derive_p_skip_motion(currMB); }
void standin_derive_p_skip_depth_based(Macroblock* currMB) { derive_p_skip_motion(currMB); }
void standin_fill_mb_motion_list0(Macroblock*) {}
void standin_set_vsp_skip_motion(Macroblock* currMB) { currMB->cbp = 0; }
void standin_filter_depth_mvp_candidates(Macroblock*, NeighbourPosition*, MotionRecord**, int,
                                         int) {}

