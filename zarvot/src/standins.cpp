// Bodies of the stand-ins declared in standins.h and of the macroblock
// engine's set-up and release calls. Each is replaced by its real code.
#include "standins.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "fatal.h"
#include "image.h"
#include "memalloc.h"
#include "setup.h"

namespace {

[[noreturn]] void not_built(const char* what) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "zarvot: %s is not built yet.", what);
  fatal_error(fatal_message_buffer, -1);
}

}  // namespace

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

// --- Picture coding: rate control, quality, conformance, rd passes ---
void start_picture_rate_control(VideoParams*, InputParams*) {}
void start_rate_control_first_field(VideoParams*, InputParams*) {}
void start_rate_control_second_field(VideoParams*, InputParams*, int) {}
void compute_coded_picture_quality(VideoParams*, FramePlanes*) {}
void store_picture_sse(VideoParams*, FramePlanes*) {}
void print_per_view_psnr(VideoParams*) {}
void update_mv_limits(VideoParams*, int) {}
void run_rd_picture_passes(VideoParams* p_Vid, InputParams*) {
  code_frame_picture(p_Vid, p_Vid->frame_pic[0], &p_Vid->coding_source, 0);
  p_Vid->chosen_frame_picture = p_Vid->frame_pic[0];
  p_Vid->rd_pass = 0;
}

// --- Access units and 3D-video picture set-up ---
void write_picture_nal_units(VideoParams*) {}
void read_sp_levels(VideoParams*, InputParams*) {}
void write_sp_levels(VideoParams*, InputParams*) {}
void set_picture_view_info(VideoParams*, StorablePicture*) {}
void write_depth_parameter_set(VideoParams*, VideoParams*) {}

// --- Slice groups (one group from macroblock 0) and the slice coding loop ---
void init_slice_group_maps(VideoParams* p_Vid, PicParamSet*, SeqParamSet*) {
  for (int& start : p_Vid->slice_group_start) start = -1;
}
void find_first_mb_of_slice_groups(VideoParams* p_Vid) {
  p_Vid->slice_group_start[0] = p_Vid->PicSizeInMbs > 0 ? 0 : -1;
}
int is_slice_group_finished(VideoParams* p_Vid, int group) {
  return group < 0 || group >= MAX_SLICE_GROUPS || p_Vid->slice_group_start[group] < 0;
}
void advance_slice_group_start(VideoParams* p_Vid, int mb) {
  p_Vid->slice_group_start[0] = mb + 1 < p_Vid->PicSizeInMbs ? mb + 1 : -1;
}
int encode_slice(VideoParams* p_Vid, int, int coded_mbs_before) {
  p_Vid->current_mb_nr = p_Vid->PicSizeInMbs - 1;
  return p_Vid->PicSizeInMbs - coded_mbs_before;
}
int encode_slice_mbaff(VideoParams* p_Vid, int slice_nr, int coded_mbs_before) {
  return encode_slice(p_Vid, slice_nr, coded_mbs_before);
}

// --- Deblocking, arithmetic coder statistics, nonlinear depth ---
void run_deblocking(VideoParams*, imgpel**, imgpel***) {}
void reset_picture_bin_count(VideoParams* p_Vid) { p_Vid->cabac_bin_count = 0; }
void convert_cabac_init_stats_frame_field(VideoParams*, int) {}
void apply_nonlinear_depth_lut(imgpel** out, imgpel** in, int width, int height, int, const int8_t*,
                               int) {
  if (out == in) return;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) out[y][x] = in[y][x];
}


// --- Parameter-set and SEI units ---
namespace {

NalUnit* standin_nal_unit(int nal_unit_type, int nal_reference_idc) {
  const byte rbsp = 0x80;  // rbsp_trailing_bits only
  NalUnit* n = AllocNALU(NONVCL_NALU_SIZE);
  pack_rbsp_into_nalu(&rbsp, n, 1, nal_unit_type, nal_reference_idc, 1);
  n->startcodeprefix_len = 4;
  return n;
}

}  // namespace

NalUnit* build_user_data_sei_nal_unit(VideoParams*) { return standin_nal_unit(NALU_TYPE_SEI, 0); }

// --- 3D-video picture set-up ---
void load_camera_params_from_acquisition_info(VideoParams*, VideoParams*) {}

// --- SEI messages ---
void InitSEIMessages(VideoParams* p_Vid, InputParams*) { p_Vid->p_SEI->initialised = 1; }
void release_sei_messages(VideoParams* p_Vid) { p_Vid->p_SEI->initialised = 0; }

// --- CABAC context tables ---
void init_cabac_stats_and_entropy_tables(VideoParams*, InputParams*) {}
void free_cabac_stats(VideoParams*) {}

// --- Input pre-processing and random intra refresh ---
void preprocess_input_frame(VideoParams* p_Vid, InputParams*) {
  SourcePlanes& in = p_Vid->input_source;
  SourcePlanes& out = p_Vid->coding_source;
  for (int k = 0; k < 3; ++k) {
    if (!in.frame_planes[k] || !out.frame_planes[k]) continue;
    const bool luma = k == 0 || p_Vid->p_Inp->SeparateColourPlane;
    const int rows = luma ? p_Vid->height : p_Vid->chroma_height;
    const int cols = luma ? p_Vid->width : p_Vid->chroma_width;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) out.frame_planes[k][y][x] = in.frame_planes[k][y][x];
  }
}
void advance_random_intra_window(VideoParams*) {}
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
void select_wp_estimators(VideoParams*, InputParams*, int) {}
void clear_explicit_wp_tables(VideoParams*, InputParams*) {}

// --- Decoded picture buffer and reconstruction output ---
void init_dpb(VideoParams* p_Vid, DecodedPictureBuffer* p_Dpb) {
  if (p_Dpb->init_done) release_dpb(p_Dpb);
  p_Dpb->p_Vid = p_Vid;
  p_Dpb->p_Inp = p_Vid->p_Inp;
  p_Dpb->num_ref_frames = p_Vid->active_sps ? (int)p_Vid->active_sps->num_ref_frames : 0;
  p_Dpb->init_done = 1;
}
namespace {

// The pictures the stand-in buffer keeps: the last two stored per buffer.
struct HeldPictures {
  DecodedPictureBuffer* dpb;
  StorablePicture* pictures[2];
};
HeldPictures held_pictures[4];

void release_held_pictures(DecodedPictureBuffer* p_Dpb) {
  for (HeldPictures& h : held_pictures)
    if (h.dpb == p_Dpb) {
      for (StorablePicture*& p : h.pictures) {
        release_storable_picture(p_Dpb->p_Vid, p);
        p = nullptr;
      }
      h.dpb = nullptr;
    }
}

void hold_picture(DecodedPictureBuffer* p_Dpb, StorablePicture* picture) {
  HeldPictures* slot = nullptr;
  for (HeldPictures& h : held_pictures)
    if (h.dpb == p_Dpb) slot = &h;
  for (HeldPictures& h : held_pictures)
    if (!slot && !h.dpb) {
      slot = &h;
      slot->dpb = p_Dpb;
    }
  if (!slot) {
    release_storable_picture(p_Dpb->p_Vid, picture);
    return;
  }
  release_storable_picture(p_Dpb->p_Vid, slot->pictures[0]);
  slot->pictures[0] = slot->pictures[1];
  slot->pictures[1] = picture;
}

}  // namespace

void release_dpb(DecodedPictureBuffer* p_Dpb) {
  release_held_pictures(p_Dpb);
  p_Dpb->init_done = 0;
}
StorablePicture* alloc_storable_picture(VideoParams*, int structure, int size_x, int size_y,
                                        int size_x_cr, int size_y_cr) {
  StorablePicture* s = (StorablePicture*)calloc(1, sizeof(StorablePicture));
  if (!s) exit_out_of_memory("alloc_storable_picture: s");
  s->structure = structure;
  s->size_x = size_x;
  s->size_y = size_y;
  s->size_x_cr = size_x_cr;
  s->size_y_cr = size_y_cr;
  s->padded_width = size_x + 64;
  s->padded_height = size_y + 36;
  get_mem2Dpel(&s->imgY, size_y, size_x);
  if (size_x_cr > 0 && size_y_cr > 0) get_mem3Dpel(&s->imgUV, 2, size_y_cr, size_x_cr);
  s->img_planes[0] = s->active_plane = s->imgY;
  if (s->imgUV) {
    s->img_planes[1] = s->imgUV[0];
    s->img_planes[2] = s->imgUV[1];
  }
  const size_t blocks = (size_t)std::max(size_y / 4, 1) * (size_t)std::max(size_x / 4, 1);
  s->mb_field = (byte*)calloc(blocks, 1);
  if (!s->mb_field) exit_out_of_memory("alloc_storable_picture: motion->mb_field");
  return s;
}
void release_storable_picture(VideoParams*, StorablePicture* picture) {
  if (!picture) return;
  if (picture->imgY) free_mem2Dpel(picture->imgY);
  if (picture->imgUV) free_mem3Dpel(picture->imgUV);
  free(picture->mb_field);
  free(picture);
}
void put_picture_into_dpb(DecodedPictureBuffer* p_Dpb, StorablePicture* picture, PictureFormat*) {
  hold_picture(p_Dpb, picture);
}
void replace_stored_field_with_frame(DecodedPictureBuffer* p_Dpb, StorablePicture* picture,
                                     PictureFormat*) {
  hold_picture(p_Dpb, picture);
}
void alloc_unpaired_field_store(VideoParams*) {}
void free_unpaired_field_store(VideoParams*) {}
void empty_dpb(DecodedPictureBuffer* p_Dpb, PictureFormat*) { release_held_pictures(p_Dpb); }

// --- Macroblock engine: rate-distortion optimised quantisation ---
void init_cabac_level_bit_costs(VideoParams*) {}

// --- Macroblock engine: loss-aware decision ---
void install_sim_concealment(VideoParams*, int) {}
void install_sim_distortion(VideoParams*, int) {}
int64_t alloc_loss_sim_state(VideoParams*, InputParams*) { return 0; }
void free_loss_sim_state(VideoParams*) {}
void simulate_picture_losses(VideoParams*, InputParams*, StorablePicture*) {}
void update_pixel_age_map(VideoParams*, InputParams*) {}

// --- Macroblock engine: positions and colour planes ---
void lookup_mb_xy(int, int16_t*, int16_t*) { not_built("macroblock positions"); }
void lookup_mb_xy_mbaff(int, int16_t*, int16_t*) { not_built("macroblock positions"); }
void get_neighbour_position(Macroblock*, int, int, const int[2], NeighbourPosition*) {
  not_built("macroblock neighbours");
}
void get_neighbour_position_mbaff(Macroblock*, int, int, const int[2], NeighbourPosition*) {
  not_built("macroblock neighbours");
}
// Makes the plane-0 picture the frame's picture with the samples of planes 1
// and 2 as its chroma planes, and frees the other two.
void merge_colour_plane_pictures(VideoParams* p_Vid) {
  StorablePicture* frame = p_Vid->enc_plane_picture[0];
  for (int k = 1; k < 3; ++k) {
    StorablePicture* plane = p_Vid->enc_plane_picture[k];
    if (frame && plane && frame->imgUV && plane->imgY)
      for (int y = 0; y < frame->size_y_cr && y < plane->size_y; ++y)
        for (int x = 0; x < frame->size_x_cr && x < plane->size_x; ++x)
          frame->imgUV[k - 1][y][x] = plane->imgY[y][x];
    release_storable_picture(p_Vid, plane);
    p_Vid->enc_plane_picture[k] = nullptr;
  }
  p_Vid->enc_plane_picture[0] = nullptr;
  p_Vid->enc_frame_picture[p_Vid->rd_pass] = frame;
  p_Vid->recon_picture = frame;
}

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
