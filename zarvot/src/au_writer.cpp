// The NAL units of a coded picture in access-unit order, the depth parameter
// set after the base texture view, camera values, SP level files, sub-sample
// planes and the per-picture multiview and 3D-video set-up.
#include "au_writer.h"

#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fatal.h"
#include "image.h"
#include "nalu.h"
#include "parset.h"
#include "view_config.h"
#include "view_synthesis.h"
#include "exit_codes.h"

namespace {

constexpr int PREFIX_NALU_SIZE = 64000;

// The view index of the picture being written; the main loop has checked the
// id.
int view_index_of(const VideoParams *p_Vid) {
  // Returns an index that is valid for the per-view arrays, or ends the run; callers need no check
  // of their own.
  const int x = lookup_view_index(p_Vid->p_Inp, p_Vid->view_id);
  if (x < 0 || x >= MAX_NUM_VIEWS) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "Access unit writer: view id %d is not among the configured views.", p_Vid->view_id);
    fatal_error(fatal_message_buffer, EXIT_STOPPED);
  }
  return x;
}

// Starts the picture's part of its access unit: the first picture of a frame
// index opens it, the others continue it.
void enter_access_unit(VideoParams *p_Vid) {
  // The + 1 keeps frame 0 apart from a zeroed access_unit_frame.
  const int32_t unit = p_Vid->frame_counter + 1;
  // The frame index is compared before it is stored in p_Enc, which the texture and depth
  // components share: the next picture with the same frame_counter then counts as inside the unit.
  p_Vid->inside_access_unit = p_Enc && p_Enc->access_unit_frame == unit;
  if (p_Enc) p_Enc->access_unit_frame = unit;
}

// A delimiter ahead of this picture's units.
bool delimiter_due(const VideoParams *p_Vid) {
  const int send = p_Vid->p_Inp->SendAUD;
  // 2 asks for a delimiter before each picture, another nonzero value only before the picture that
  // opens the unit.
  return send == 2 || (send != 0 && !p_Vid->inside_access_unit);
}

const CodingOrderPicture *coding_picture_of_structure(const VideoParams *p_Vid) {
  // Null comes back when there is no coding-order frame or it has no picture for this structure;
  // the callers then fall back on values of the frame or the component.
  const CodingOrderFrame *cof = p_Vid->coding_order_frame;
  if (!cof) return nullptr;
  switch (p_Vid->structure) {
    case TOP_FIELD:
      return cof->top_pic;
    case BOTTOM_FIELD:
      return cof->bottom_pic;
    default:
      return cof->frame_pic;
  }
}

bool picture_is_idr(const VideoParams *p_Vid) {
  const CodingOrderPicture *cop = coding_picture_of_structure(p_Vid);
  if (cop) return cop->idr_flag != 0;
  return p_Vid->coding_order_frame && p_Vid->coding_order_frame->idr_flag;
}

bool picture_is_intra(const VideoParams *p_Vid) {
  const CodingOrderPicture *cop = coding_picture_of_structure(p_Vid);
  // The type of the first slice stands for the whole picture.
  if (cop && cop->slice_count > 0 && cop->slice_types) return cop->slice_types[0] == I_SLICE;
  return p_Vid->slice_type == I_SLICE;
}

// The parameter sets are repeated ahead of this picture (first field or
// frame; second_field: the rule of a second field).
bool repetition_due(const VideoParams *p_Vid, bool second_field) {
  const InputParams *p_Inp = p_Vid->p_Inp;
  // A second field repeats the sets only in mode 1.
  if (second_field) return p_Inp->ResendSPS == 1 && picture_is_intra(p_Vid);
  if (p_Vid->frame_counter == 0) return false;
  const bool idr = picture_is_idr(p_Vid);
  switch (p_Inp->ResendSPS) {
    case 3:
      // An open GOP can start at an intra picture that is not IDR, so mode 3 then counts these as
      // well.
      return idr || (p_Inp->EnableOpenGOP && picture_is_intra(p_Vid));
    case 2:
      return idr;
    case 1:
      return picture_is_intra(p_Vid);
    default:
      return false;
  }
}

// The SEI steps of an access-unit writer; returns the SEI bits.
int write_picture_sei(VideoParams *p_Vid, bool multiview) {
  const InputParams *p_Inp = p_Vid->p_Inp;
  advance_subsequence_info(p_Vid);
  set_scene_info_values(p_Vid, 0, 0, 0, -1);
  if (p_Inp->ToneMappingSEIPresentFlag) refresh_tone_mapping_sei(p_Vid);
  if (multiview) {
    if (p_Inp->SEI_DepthAcquisitionInfo) prepare_depth_acquisition_sei(p_Vid);
    reset_depth_representation_sei(p_Vid);
  }
  // The payload is assembled from what the steps above have set, so it has to come after them and
  // before the write.
  assemble_sei_payload(p_Vid);
  return write_sei_nal_unit(p_Vid, 0);
}

void set_source_planes(VideoParams *p_Vid, imgpel **const planes[3]) {
  p_Vid->source_plane[0] = p_Vid->current_source_plane = planes[0];
  // In 4:0:0 the chroma pointers keep their former values unless ForceYUV400 is 1.
  if (p_Vid->colour_format != YUV400 || p_Vid->p_Inp->ForceYUV400 == 1) {
    p_Vid->source_plane[1] = planes[1];
    p_Vid->source_plane[2] = planes[2];
  }
}

NalUnit *build_prefix_nal_unit(const VideoParams *p_Vid, const NalUnit *slice_unit, int field) {
  // The caller owns the unit and releases it. It has no payload: the view data sits in the header
  // fields, and field picks the flags of the first or second field.
  NalUnit *n = AllocNALU(PREFIX_NALU_SIZE);
  n->startcodeprefix_len = 4;
  n->forbidden_bit = 0;
  n->nal_unit_type = NALU_TYPE_PREFIX;
  // The nal_ref_idc of the slice the prefix belongs to.
  n->nal_reference_idc = slice_unit->nal_reference_idc;
  n->svc_extension_flag = 0;
  n->non_idr_flag = (unsigned)p_Vid->non_idr_flag[field];
  n->priority_id = (unsigned)p_Vid->priority_id;
  n->view_id = (unsigned)p_Vid->view_id;
  n->temporal_id = (unsigned)p_Vid->temporal_id;
  n->anchor_pic_flag = (unsigned)p_Vid->anchor_pic_flag[field];
  n->inter_view_flag = (unsigned)p_Vid->inter_view_flag[field];
  n->reserved_one_bit = 1;
  n->len = 0;
  return n;
}

// --- SP level files ---

void put_le32(byte *out, int32_t v) {
  // Unsigned shifts give the same bytes on each platform: -2 is stored as FE FF FF FF.
  const uint32_t u = (uint32_t)v;
  out[0] = (byte)u;
  out[1] = (byte)(u >> 8);
  out[2] = (byte)(u >> 16);
  out[3] = (byte)(u >> 24);
}

int32_t get_le32(const byte *in) {
  // Each byte is widened to uint32_t first, because a byte of 128 or more shifted by 24 would
  // overflow int.
  return (int32_t)((uint32_t)in[0] | ((uint32_t)in[1] << 8) | ((uint32_t)in[2] << 16) |
                   ((uint32_t)in[3] << 24));
}

struct LevelPlane {
  int **rows;
  int width, height;
};

// The three planes of the SP levels in file order; chroma planes have the
// chroma size (none in 4:0:0).
int level_planes(const VideoParams *p_Vid, LevelPlane planes[3]) {
  planes[0] = {p_Vid->sp_levels, p_Vid->width, p_Vid->height};
  // A return of 1 leaves planes[1] and planes[2] unset, so callers loop only up to the returned
  // count.
  if (p_Vid->colour_format == YUV400 || !p_Vid->sp_levels_chroma) return 1;
  for (int k = 0; k < 2; ++k)
    planes[k + 1] = {p_Vid->sp_levels_chroma[k], p_Vid->chroma_width, p_Vid->chroma_height};
  return 3;
}

[[noreturn]] void sp_exit(const char *message, const char *name) {
  // With a name, message is a format with one %s; without one it is printed as plain text.
  if (name) exit_with_error(EXIT_STOPPED, message, name);
  exit_with_error(EXIT_STOPPED, "%s", message);
}

// --- Camera values ---

int camera_view_count(const VideoParams *p_VidDepth) {
  return std::clamp(p_VidDepth->p_Inp->NumOfViews, 0, MAX_NUM_VIEWS);
}

// Half away from zero in single precision; values beyond int saturate.
int round_disparity(double d) {
  const float f = (float)d;
  if (std::isnan(f)) return 0;
  const float r = f < 0 ? f - 0.5f : f + 0.5f;
  // As a float the limit is 2^31, so this comparison catches each large value that the cast could
  // not hold. In range, 2.5 becomes 3 and -2.5 becomes -3.
  if (r >= 2147483647.0f) return INT32_MAX;
  if (r <= -2147483648.0f) return INT32_MIN;
  return (int)r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing a coded picture
// ---------------------------------------------------------------------------

bool access_unit_delimiter_due(const VideoParams *p_Vid, int stream_start) {
  const int send = p_Vid->p_Inp->SendAUD;
  if (send == 0) return false;
  if (send == 2) return true;
  // The depth component's stream start follows the texture's first units.
  return stream_start ? !p_Vid->is_depth : !p_Vid->inside_access_unit;
}

void write_picture_nal_units(VideoParams *p_Vid) {
  InputParams *p_Inp = p_Vid->p_Inp;
  // Comes first because the header writers below decide about the delimiter from
  // inside_access_unit.
  enter_access_unit(p_Vid);
  if (!p_Vid->fld_flag) {
    // Field coding may have left field planes and heights in place, so the frame's are put back
    // before the units are written.
    restore_frame_source_planes(p_Vid);
    p_Vid->structure = 0;
    if (p_Inp->NumOfViews > 1)
      write_multiview_header_nal_units(p_Vid);
    else
      write_picture_header_nal_units(p_Vid);
    write_picture_slices(
        p_Vid, p_Vid->slice_type == SI_SLICE ? p_Vid->si_picture : p_Vid->chosen_frame_picture, 0);
    return;
  }
  // A field pair (one view).
  set_source_planes(p_Vid, p_Vid->coding_source.frame_planes);
  // structure is set before each field's headers, since it selects the coding-order picture whose
  // IDR flag and slice type decide the repetition.
  p_Vid->structure = TOP_FIELD;
  write_picture_header_nal_units(p_Vid);
  write_picture_slices(p_Vid, p_Vid->field_pic[0], 0);
  p_Vid->structure = BOTTOM_FIELD;
  write_second_field_header_nal_units(p_Vid);
  write_picture_slices(p_Vid, p_Vid->field_pic[1], 1);
}

void restore_frame_source_planes(VideoParams *p_Vid) {
  const InputParams *p_Inp = p_Vid->p_Inp;
  set_source_planes(p_Vid, p_Vid->coding_source.frame_planes);
  if (p_Inp->PicInterlace || p_Inp->MbInterlace) {
    // The rows to be cropped count as coded rows: an output height of 1080 with 8 added rows gives
    // 1088.
    p_Vid->height = p_Inp->OutputHeight + p_Vid->auto_crop_bottom;
    p_Vid->chroma_height = p_Vid->chroma_height_frame;
  }
}

// The component's total of non-VCL bits grows by what each writer writes,
// so the stream start (in the first picture's count) is counted once.
void write_picture_header_nal_units(VideoParams *p_Vid) {
  const InputParams *p_Inp = p_Vid->p_Inp;
  CodingStatistics *st = p_Vid->p_Stats;
  int written = 0;
  // At most one branch runs: full repetition, the PPS, or a lone delimiter. Each requires a
  // frame_counter other than 0, so the first frame gets only its SEI here.
  if (repetition_due(p_Vid, false)) {
    written = resend_parameter_sets(p_Vid);
  } else if (p_Inp->ResendPPS && p_Vid->frame_counter != 0) {
    int bits = delimiter_due(p_Vid) ? write_access_unit_delimiter(p_Vid) : 0;
    bits = write_pps_nal_unit(p_Vid, bits, 0);
    st->non_vcl_bits = bits;
    written = bits;
  } else if (p_Inp->SendAUD && p_Vid->frame_counter != 0 && delimiter_due(p_Vid)) {
    written = write_access_unit_delimiter(p_Vid);
    st->non_vcl_bits += written;
  }
  const int sei = write_picture_sei(p_Vid, false);
  st->non_vcl_bits += sei;
  st->parameter_set_bits += written + sei;
}

void write_second_field_header_nal_units(VideoParams *p_Vid) {
  const InputParams *p_Inp = p_Vid->p_Inp;
  CodingStatistics *st = p_Vid->p_Stats;
  int written = 0;
  // Unlike for a first field, frame_counter is not tested, so the second field of frame 0 can also
  // get a PPS or a delimiter.
  if (repetition_due(p_Vid, true)) {
    written = resend_parameter_sets(p_Vid);
  } else if (p_Inp->ResendPPS) {
    int bits = delimiter_due(p_Vid) ? write_access_unit_delimiter(p_Vid) : 0;
    bits = write_pps_nal_unit(p_Vid, bits, 0);
    st->non_vcl_bits = bits;
    written = bits;
  } else if (p_Inp->SendAUD && delimiter_due(p_Vid)) {
    written = write_access_unit_delimiter(p_Vid);
    st->non_vcl_bits += written;
  }
  const int sei = write_picture_sei(p_Vid, false);
  st->non_vcl_bits += sei;
  st->parameter_set_bits += written + sei;
}

void write_multiview_header_nal_units(VideoParams *p_Vid) {
  const InputParams *p_Inp = p_Vid->p_Inp;
  CodingStatistics *st = p_Vid->p_Stats;
  const int x = view_index_of(p_Vid);
  int written = 0;
  // Views other than the base get no repeated parameter sets here, at most a delimiter when
  // SendAUD is 2.
  if (x != 0) {
    if (p_Inp->SendAUD == 2) {
      written = write_access_unit_delimiter(p_Vid);
      st->non_vcl_bits += written;
      st->view_picture_nvb[x] += written;
    }
  } else if (p_Vid->structure != BOTTOM_FIELD && repetition_due(p_Vid, false)) {
    written = resend_parameter_sets(p_Vid);
  } else if (p_Inp->ResendPPS && p_Vid->frame_counter != 0) {
    int bits = delimiter_due(p_Vid) ? write_access_unit_delimiter(p_Vid) : 0;
    bits = write_pps_nal_unit(p_Vid, bits, 0);
    st->non_vcl_bits = bits;
    st->view_picture_nvb[0] += bits;
    written = bits;
  } else if (p_Inp->SendAUD && (p_Vid->frame_counter != 0 || p_Vid->structure == BOTTOM_FIELD) &&
             delimiter_due(p_Vid)) {
    written = write_access_unit_delimiter(p_Vid);
    st->non_vcl_bits += written;
    st->view_picture_nvb[0] += written;
  }
  const int sei = write_picture_sei(p_Vid, true);
  st->non_vcl_bits += sei;
  // SEI bits are booked for the view that caused them as well as in the two totals.
  st->view_picture_nvb[x] += sei;
  st->parameter_set_bits += written + sei;
}

void write_picture_slices(VideoParams *p_Vid, Picture *picture, int field) {
  p_Vid->currentPicture = picture;
  if (!picture) return;
  // Makes any nonzero value a valid index for the two-entry flags used by the prefix.
  field = field ? 1 : 0;
  const InputParams *p_Inp = p_Vid->p_Inp;
  CodingStatistics *st = p_Vid->p_Stats;
  const bool views = p_Inp->NumOfViews > 1;
  const int x = views ? view_index_of(p_Vid) : 0;
  // Only the base view of the texture gets prefix units; they carry its view data next to slices
  // that have no such header of their own.
  const bool prefixed = views && !p_Vid->is_depth && x == 0;
  const int slices = std::clamp(picture->slice_count, 0, MAX_NUM_SLICES);
  for (int i = 0; i < slices; ++i) {
    Slice *s = picture->slices[i];
    if (!s || !s->partArr) continue;
    for (int k = 0; k < s->max_part_nr; ++k) {
      SliceDataPartition *dp = &s->partArr[k];
      if (!dp->bitstream || !dp->bitstream->write_flag || !dp->nal_unit) continue;
      if (prefixed) {
        // A prefix goes directly before the slice unit it describes, and its bits count as slice
        // bits.
        NalUnit *prefix = build_prefix_nal_unit(p_Vid, dp->nal_unit, field);
        const int bits = p_Vid->nal_writer(p_Vid, prefix);
        st->slice_bits += bits;
        st->view_bits[0] += bits;
        ReleaseNALU(prefix);
      }
      const int bits = p_Vid->nal_writer(p_Vid, dp->nal_unit);
      st->slice_bits += bits;
      if (views) st->view_bits[x] += bits;
      ReleaseNALU(dp->nal_unit);
      // With the pointer cleared, a second pass over the picture skips this partition instead of
      // using a released unit.
      dp->nal_unit = nullptr;
    }
  }
}

// ---------------------------------------------------------------------------
// Depth parameter sets and camera values
// ---------------------------------------------------------------------------

void write_depth_parameter_set(VideoParams *, VideoParams *p_VidDepth) {
  if (!p_VidDepth) return;
  DepthParamSet *dps = new_depth_parameter_set(p_VidDepth);
  NalUnit *n = build_dps_nal_unit(p_VidDepth);
  // The bits belong to the depth component, so they are added to its statistics rather than to the
  // texture's.
  p_VidDepth->p_Stats->parameter_set_bits += p_VidDepth->nal_writer(p_VidDepth, n);
  ReleaseNALU(n);
  // The set keeps the values it carries: later sets are predicted from them.
  if (dps->acquisition_info && p_VidDepth->ThreeDV_acquisition_info)
    copy_acquisition_element_tables(dps->acquisition_info, p_VidDepth->ThreeDV_acquisition_info);
}

void load_camera_params_from_acquisition_info(VideoParams *p_VidTexture, VideoParams *p_VidDepth) {
  if (!p_VidTexture || !p_VidDepth) return;
  const AcquisitionInfo *info = p_VidDepth->ThreeDV_acquisition_info;
  const InputParams *dep = p_VidDepth->p_Inp;
  if (!info || !dep || !p_VidTexture->p_Inp) return;
  const AcquisitionElement *focal = info->focal_length_x_ae;
  const AcquisitionElement *translation = info->translation_ae;
  const AcquisitionElement *z_near = info->depth_near_ae;
  const AcquisitionElement *z_far = info->depth_far_ae;
  // All inputs are checked before the first assignment, so a missing one leaves the camera values
  // of both components unchanged.
  if (!focal || !translation || !z_near || !z_far) return;
  // The scale relates coded to original width, for example 512 / 1024 = 0.5. The depth scale below
  // is relative to the texture width instead.
  p_VidTexture->camera_scale =
      p_VidTexture->p_Inp->OriginalWidth > 0
          ? (double)p_VidTexture->width / p_VidTexture->p_Inp->OriginalWidth
          : 1.0;
  p_VidDepth->camera_scale =
      p_VidTexture->width > 0 ? (double)p_VidDepth->width / p_VidTexture->width : 1.0;
  const int views = camera_view_count(p_VidDepth);
  for (int i = 0; i < views; ++i) {
    // i is the position in camera_order and indexes the coded values; t and d are the places of
    // the same view in each component's own arrays. A view missing from either component is
    // skipped.
    const int view_id = dep->camera_order[i];
    const int t = lookup_view_index(p_VidTexture->p_Inp, view_id);
    const int d = lookup_view_index(dep, view_id);
    if (t < 0 || t >= MAX_NUM_VIEWS || d < 0 || d >= MAX_NUM_VIEWS) continue;
    // The sum of two neighbouring coded differences, as the decoder forms it.
    const double position = translation->reconstructed_value[i] +
                            (i > 0 ? translation->reconstructed_value[i - 1] : 0.0);
    p_VidTexture->camera_focal_length[t] = focal->reconstructed_value[i];
    p_VidTexture->camera_z_near[t] = z_near->reconstructed_value[i];
    p_VidTexture->camera_z_far[t] = z_far->reconstructed_value[i];
    p_VidTexture->camera_translation[t] = position;
    // Focal length is measured in samples, so a smaller depth picture needs it scaled: 1000 with a
    // scale of 0.5 gives 500. Translation and depth range stay as they are.
    p_VidDepth->camera_focal_length[d] = focal->reconstructed_value[i] * p_VidDepth->camera_scale;
    p_VidDepth->camera_translation[d] = position;
    p_VidDepth->camera_z_near[d] = z_near->reconstructed_value[i];
    p_VidDepth->camera_z_far[d] = z_far->reconstructed_value[i];
  }
}

// ---------------------------------------------------------------------------
// SP level files
// ---------------------------------------------------------------------------

int64_t sp_level_picture_bytes(const VideoParams *p_Vid) {
  // Each value takes four bytes. A 176x144 picture with two 88x72 chroma planes has 25344 + 12672
  // = 38016 values, or 152064 bytes.
  int64_t values = (int64_t)p_Vid->width * p_Vid->height;
  if (p_Vid->colour_format != YUV400)
    values += 2 * (int64_t)p_Vid->chroma_width * p_Vid->chroma_height;
  return 4 * values;
}

void write_sp_levels(VideoParams *p_Vid, InputParams *p_Inp) {
  if (!p_Vid->sp_levels) return;
  const char *name = p_Inp->SP_output_name;
  // The first call creates or empties the file and later calls append. The counter acts only as a
  // mark for that and is not advanced beyond 1 here.
  FILE *f = fopen(name, p_Vid->sp_picture_counter == 0 ? "wb" : "ab");
  if (p_Vid->sp_picture_counter == 0) ++p_Vid->sp_picture_counter;
  if (!f) sp_exit("Fatal: cannot open SP output file '%s', exit (-1)\n", name);
  LevelPlane planes[3];
  const int count = level_planes(p_Vid, planes);
  bool ok = true;
  for (int k = 0; k < count && ok; ++k) {
    const LevelPlane &pl = planes[k];
    std::vector<byte> row((size_t)std::max(pl.width, 0) * 4);
    for (int y = 0; y < pl.height && ok; ++y) {
      for (int x = 0; x < pl.width; ++x) put_le32(&row[(size_t)x * 4], pl.rows[y][x]);
      ok = fwrite(row.data(), 1, row.size(), f) == row.size();
    }
  }
  // Buffered data may reach the file only at the close, so its result counts as part of the write.
  if (fclose(f) != 0) ok = false;
  if (!ok) fatal_error("cannot write to SP output file", EXIT_STOPPED);
}

void read_sp_levels(VideoParams *p_Vid, InputParams *p_Inp) {
  if (!p_Vid->sp_levels) return;
  const int period = p_Inp->SPSwitchPeriod;
  // The two files take turns after each period: with a period of 5, pictures 0 to 4 come from
  // SP2_input_name2, 5 to 9 from SP2_input_name1, then the second name again. A period of 0 or
  // less stays with SP2_input_name2.
  const bool first =
      period > 0 && (int64_t)p_Vid->sp_picture_counter % (2 * (int64_t)period) >= period;
  const char *name = first ? p_Inp->SP2_input_name1 : p_Inp->SP2_input_name2;
  FILE *f = fopen(name, "rb");
  if (!f) sp_exit("Fatal: cannot open SP input file '%s', exit (-1)\n", name);
  // Pictures have a fixed size, so the counter gives the position directly, in whichever file is
  // open. The counter moves on only after this.
  const off_t offset = (off_t)p_Vid->sp_picture_counter * (off_t)sp_level_picture_bytes(p_Vid);
  if (fseeko(f, offset, SEEK_SET) != 0) {
    fclose(f);
    sp_exit("Fatal: cannot seek in SP input file, exit (-1)\n", nullptr);
  }
  ++p_Vid->sp_picture_counter;
  LevelPlane planes[3];
  const int count = level_planes(p_Vid, planes);
  for (int k = 0; k < count; ++k) {
    const LevelPlane &pl = planes[k];
    std::vector<byte> row((size_t)std::max(pl.width, 0) * 4);
    for (int y = 0; y < pl.height; ++y) {
      // Reads whole rows in the little-endian layout of write_sp_levels; a short read ends the
      // run.
      if (fread(row.data(), 1, row.size(), f) != row.size()) {
        fclose(f);
        sp_exit("Fatal: cannot read in SP input file, exit (-1)\n", nullptr);
      }
      for (int x = 0; x < pl.width; ++x) pl.rows[y][x] = get_le32(&row[(size_t)x * 4]);
    }
  }
  fclose(f);
}

// ---------------------------------------------------------------------------
// Sub-sample planes
// ---------------------------------------------------------------------------

void build_subsample_planes(VideoParams *p_Vid, StorablePicture *picture) {
  if (picture->subpel_built) return;
  // Set before any work, so a picture without reference planes is also marked and later calls
  // return at once.
  picture->subpel_built = 1;
  if (!picture->imgY_sub) return;  // a picture without reference planes
  const InputParams *p_Inp = p_Vid->p_Inp;
  // build_luma_subpel_planes is told which plane to work on through these two active pointers, so
  // they are set before each call.
  picture->active_plane = picture->imgY;
  picture->active_subpel_planes = picture->imgY_sub;
  build_luma_subpel_planes(p_Vid, picture);
  if (p_Vid->colour_format == YUV400 || !p_Inp->ChromaMCBuffer || !picture->imgUV_sub) return;
  // In 4:4:4 the chroma planes have luma size and use the luma interpolation, each with its own
  // sample limits.
  if (p_Vid->colour_format == YUV444 && !p_Inp->SeparateColourPlane) {
    for (int k = 1; k < 3; ++k) {
      picture->active_plane = picture->img_planes[k];
      picture->active_subpel_planes = picture->subpel_planes[k];
      p_Vid->max_sample_value_cur = p_Vid->max_sample_value[k];
      p_Vid->mid_sample_value_cur = p_Vid->mid_sample_value[k];
      build_luma_subpel_planes(p_Vid, picture);
    }
    // Puts the luma plane and its limits back, so that later users of the shared current values do
    // not work with those of the last chroma plane.
    picture->active_plane = picture->imgY;
    picture->active_subpel_planes = picture->imgY_sub;
    p_Vid->max_sample_value_cur = p_Vid->max_sample_value[0];
    p_Vid->mid_sample_value_cur = p_Vid->mid_sample_value[0];
  } else {
    build_chroma_subpel_planes(p_Vid, picture);
  }
}

void build_luma_subsample_planes(VideoParams *p_Vid, int plane, StorablePicture *picture) {
  if (plane < 0 || plane > 2) return;
  if (plane == 0) {
    // The flag guards plane 0 only. That call also records the plane pointers of all three
    // components, so it has to come before those for planes 1 and 2.
    if (picture->subpel_built) return;
    picture->subpel_built = 1;
    picture->img_planes[0] = picture->imgY;
    picture->subpel_planes[0] = picture->imgY_sub;
    for (int k = 0; k < 2; ++k) {
      picture->img_planes[k + 1] = picture->imgUV ? picture->imgUV[k] : nullptr;
      picture->subpel_planes[k + 1] = picture->imgUV_sub ? picture->imgUV_sub[k] : nullptr;
    }
  }
  if (!picture->img_planes[plane] || !picture->subpel_planes[plane]) return;
  picture->active_plane = picture->img_planes[plane];
  picture->active_subpel_planes = picture->subpel_planes[plane];
  build_luma_subpel_planes(p_Vid, picture);
}

// ---------------------------------------------------------------------------
// Per-picture multiview and 3D-video set-up
// ---------------------------------------------------------------------------

void set_picture_view_info(VideoParams *p_Vid, StorablePicture *picture) {
  InputParams *p_Inp = p_Vid->p_Inp;
  VideoParams *partner = p_Vid->partner_vid;
  const int x = view_index_of(p_Vid);
  const CodingOrderFrame *cof = p_Vid->coding_order_frame;
  const bool anchor = cof && cof->anchor_pic_flag;

  // The base texture view opens a new access unit: clear the per-view flags.
  if (!p_Vid->is_depth && x == 0) {
    if (partner) partner->first_ref_frame_num[0] = partner->first_ref_frame_num[1] = -1;
    // Both components are reset here, because this branch does not run for the depth component
    // itself.
    for (VideoParams *v : {p_Vid, partner})
      if (v)
        for (int i = 0; i < MAX_NUM_VIEWS; ++i) v->vs_ok[i] = v->view_coded_flag[i] = 0;
  }

  // The base depth view sets up the joint view filter of the access unit.
  if (p_Vid->is_depth && x == 0 && p_Inp->AcquisitionIdc != 0) {
    if (p_Inp->InLoopJVF) {
      for (StorablePicture *&slot : p_Vid->jvf_pictures) slot = nullptr;
      // Mode 2 derives the threshold from QP: 39 gives 0, 42 gives 1, 45 gives 2 and 46 gives 3.
      // Other nonzero modes use the configured value.
      if (p_Inp->InLoopJVF == 2)
        p_Vid->in_loop_jvf_threshold = p_Vid->qp < 40    ? 0
                                       : p_Vid->qp <= 42 ? 1
                                       : p_Vid->qp <= 45 ? 2
                                                         : 3;
      else
        p_Vid->in_loop_jvf_threshold = p_Inp->ThresholdForInLoopJVF;
    } else {
      p_Vid->in_loop_jvf_threshold = 0;
    }
    // The tables belong to the texture component. With an AcquisitionIdc of 2 they are rebuilt for
    // each access unit, otherwise only while the partner is at input frame 0.
    if (partner && (partner->input_frame_no == 0 || p_Inp->AcquisitionIdc == 2))
      build_disparity_tables(partner);
  }

  // The reordering pattern of the view.
  const char *pattern = x == 0   ? "0"
                        : anchor ? p_Inp->ReorderAtAnchor[x]
                                 : p_Inp->ReorderAtNonAnchor[x];
  // At most four characters are copied, whatever the length of the configured pattern.
  snprintf(p_Vid->reorder_pattern, sizeof p_Vid->reorder_pattern, "%.4s", pattern);

  // Reset of the 3D-video tools and the slice header prediction sources.
  p_Vid->synthesis_disparity[0] = p_Vid->synthesis_disparity[1] = nullptr;
  // Starts at 0 for each picture and is raised again below only for non-base texture views with a
  // partner picture.
  p_Vid->depth_based_mvp_flag = 0;
  p_Vid->slice_header_pred = p_Inp->SliceHeaderPred;
  p_Vid->pred_slice_header_src = p_Inp->PredSliceHeaderSrc;
  p_Vid->pred_ref_lists_src = 0;
  p_Vid->pred_weight_table_src = p_Inp->PredWeightTableSrc;
  p_Vid->pred_dec_ref_pic_marking_src = p_Inp->PredDecRefPicMarkingSrc;

  // View, depth and camera values of the picture.
  picture->view_id = p_Vid->view_id;
  picture->is_depth = p_Vid->is_depth;
  picture->z_near = p_Vid->camera_z_near[x];
  picture->z_far = p_Vid->camera_z_far[x];
  picture->translation = p_Vid->camera_translation[x];
  if (p_Vid->is_depth) {
    picture->depth_representation = p_Vid->nonlinear_depth_model.count;
    memcpy(picture->nonlinear_depth_table, p_Vid->nonlinear_depth_model.points,
           sizeof picture->nonlinear_depth_table);
  } else {
    picture->depth_representation = 0;
  }
  picture->resize_flag = p_Vid->reduced_resolution_depth;
  picture->resize = picture->resize_flag ? p_Vid->resize_for_output : nullptr;
  if (picture->resize) {
    picture->resized_size_x = picture->resize->out_width;
    picture->resized_size_y = picture->resize->out_height;
    picture->resized_size_x_cr = picture->resize->out_width >> 1;
    picture->resized_size_y_cr = picture->resize->out_height >> 1;
  }

  // The picture of the other component of the same view.
  link_partner_picture(p_Vid, picture);

  // Non-base texture views of inter pictures take the disparity tables.
  const bool intra = p_Vid->slice_type == I_SLICE || p_Vid->slice_type == SI_SLICE;
  if (!p_Vid->is_depth && x != 0 && p_Inp->ThreeDVCoding && !intra) {
    p_Vid->synthesis_disparity[0] = p_Vid->disparity_table[x][0];
    p_Vid->synthesis_disparity[1] = p_Vid->disparity_table[x][1];
    // partner_picture was set by link_partner_picture above; without the depth picture of this
    // view the tool stays off.
    if (p_Inp->DepthBasedMVP && p_Vid->partner_picture) p_Vid->depth_based_mvp_flag = 1;
  }

  // The synthesized reference of the view, when it can be built.
  if (p_Vid->vsp_enabled || p_Vid->non_base_texture_view) {
    // If the synthesis fails, both flags are cleared, so the picture goes on without that
    // reference.
    if (!synthesize_view_picture(p_Vid)) p_Vid->vsp_enabled = p_Vid->non_base_texture_view = 0;
  }
}

void link_partner_picture(VideoParams *p_Vid, StorablePicture *picture) {
  // Cleared first, so a search without a match leaves no partner from an earlier picture.
  p_Vid->partner_picture = nullptr;
  const VideoParams *other = p_Vid->partner_vid;
  if (!other || !other->p_Dpb || !other->p_Dpb->fs) return;
  const DecodedPictureBuffer *dpb = other->p_Dpb;
  for (unsigned i = 0; i < dpb->used_size; ++i) {
    StorablePicture *frame = dpb->fs[i]->frame;
    if (!dpb->fs[i]->is_used || !frame) continue;
    // Same view, frame number and order count identify the other component's picture of the same
    // instant.
    if (frame->view_id != p_Vid->view_id || frame->frame_num != p_Vid->frame_num ||
        frame->frame_poc != p_Vid->framepoc)
      continue;
    p_Vid->partner_picture = frame;
    picture->other_layer_picture = frame;
    // The link back is set only once; an existing one is kept.
    if (!frame->other_layer_picture) frame->other_layer_picture = picture;
    return;
  }
}

void build_disparity_tables(VideoParams *p_VidTexture) {
  const VideoParams *depth = p_VidTexture->partner_vid;
  const InputParams *dep = p_VidTexture->partner_inp;
  const InputParams *tex = p_VidTexture->p_Inp;
  if (!depth || !dep || !tex) return;
  // Depth samples are one byte: at most 256 entries are defined.
  const int bits = std::clamp(dep->SourceBitDepthLuma, 1, 8);
  const int entries = 1 << bits;
  byte lut[256];
  standin_build_nonlinear_depth_lut(lut, depth->nonlinear_depth_model.count,
                                    (const int8_t *)depth->nonlinear_depth_model.points, 0);
  const bool anchor = depth->coding_order_frame && depth->coding_order_frame->anchor_pic_flag;
  const int views = std::clamp(tex->NumOfViews, 0, MAX_NUM_VIEWS);
  // View 0 is the base view and has no inter-view reference, so the tables start at 1.
  for (int i = 1; i < views; ++i) {
    const double f = p_VidTexture->camera_focal_length[i];
    const double t = p_VidTexture->camera_translation[i];
    const double zn = p_VidTexture->camera_z_near[i];
    const double zf = p_VidTexture->camera_z_far[i];
    const int counts[2] = {anchor ? tex->num_anchor_refs_l0[i] : tex->num_non_anchor_refs_l0[i],
                           anchor ? tex->num_anchor_refs_l1[i] : tex->num_non_anchor_refs_l1[i]};
    // Only the first reference of each list gets a table; a list without references leaves its
    // table unchanged.
    const int refs[2] = {anchor ? tex->anchor_ref_l0[i][0] : tex->non_anchor_ref_l0[i][0],
                         anchor ? tex->anchor_ref_l1[i][0] : tex->non_anchor_ref_l1[i][0]};
    for (int side = 0; side < 2; ++side) {
      int *table = p_VidTexture->disparity_table[i][side];
      if (!table || counts[side] <= 0) continue;
      const int r = lookup_view_index(tex, refs[side]);
      if (r < 0 || r >= MAX_NUM_VIEWS) continue;
      const double tr = p_VidTexture->camera_translation[r];
      for (int v = 0; v < entries; ++v) {
        // Maps 255 to the near plane and 0 to the far plane by interpolating 1 / z. With planes at
        // 50 and 100, 255 gives 1 / (0.01 + 0.01) = 50.
        const double z = 1.0 / (lut[v] * (1.0 / zn - 1.0 / zf) / 255 + 1.0 / zf);
        // Four times the disparity: a camera distance of 5, f = 1000 and z = 50 give 5 * 4 * 1000
        // / 50 = 400. The sign follows the side on which the reference lies.
        table[v] = round_disparity(((t - tr) * 4 * f) / z);
      }
    }
  }
}
