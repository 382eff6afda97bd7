/*
 * Builds supplemental enhancement information (SEI) for the stream: tone mapping, multiview depth
 * acquisition and depth representation messages, plus a separate user-data unit. InitSEIMessages
 * allocates the buffers and marks what is to be sent, and the prepare and reset steps then update
 * those marks before a picture. Assembly writes each pending message into its own bitstream,
 * appends it to the shared sei_message buffer and clears its mark; write_sei_nal_unit packs that
 * buffer into a NAL unit and hands it to the nal_writer. The pending, data and assembled fields of
 * SeiMessageSet therefore steer the whole path.
 */
#include "sei.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "global.h"
#include "memalloc.h"
#include "nalu.h"
#include "profiles.h"
#include "timing.h"
#include "view_config.h"
#include "vlc.h"
#include "exit_codes.h"

namespace {

constexpr int TONE_MAP_PARSE_ERROR = EXIT_BITSTREAM;

// Returns an empty stream with its own zeroed buffer, to be released with free_message_bitstream.
// The calloc already zeroes the byte position and current byte; free_bits has to be 8 because that
// value stands for an untouched current byte.
Bitstream* alloc_message_bitstream(const char* label, const char* buffer_label) {
  Bitstream* bs = (Bitstream*)calloc(1, sizeof(Bitstream));
  if (!bs) exit_out_of_memory(label);
  bs->streamBuffer = (byte*)calloc(SEI_BUFFER_SIZE, 1);
  if (!bs->streamBuffer) exit_out_of_memory(buffer_label);
  bs->buffer_size = SEI_BUFFER_SIZE;
  bs->free_bits = 8;
  return bs;
}

// Accepts a stream that was never allocated, and clears the caller's pointer so that a repeated
// release returns at once.
void free_message_bitstream(Bitstream** bs) {
  if (!*bs) return;
  free((*bs)->streamBuffer);
  free(*bs);
  *bs = nullptr;
}

// Rewinds the stream for a new payload without clearing the buffer. Old bytes past the new end do
// no harm, since append_message copies just the size taken from byte_pos.
void clear_bitstream(Bitstream* bs) {
  bs->byte_pos = 0;
  bs->free_bits = 8;
  bs->current_byte = 0;
}

// Byte alignment of a payload: a 1 bit and 0 bits when bits remain.
void align_payload(Bitstream* bs) {
  // With 3 bits free, the 1 bit takes one and two 0 bits fill the rest. With 1 bit free, the 1 bit
  // completes the byte and the second test skips the zeros. An aligned payload gets nothing added.
  if (bs->free_bits == 8) return;
  write_bits_element(1, "SEI: bit_equal_to_one", 1, bs);
  if (bs->free_bits != 8) write_bits_element(bs->free_bits, "SEI: bit_equal_to_zero", 0, bs);
}

// --- Tone-mapping file ---

[[noreturn]] void tone_map_parse_error() {
  fatal_error("ParseToneMappingConfigFile: error parsing tone mapping config file",
              TONE_MAP_PARSE_ERROR);
}

// Reads the value after a parameter name. Blanks around the equals sign are optional for this
// format, but the name was read up to white space, so a blank has to separate the name from the
// sign.
unsigned read_unsigned(FILE* f) {
  unsigned v;
  if (fscanf(f, " = %u", &v) != 1) tone_map_parse_error();
  return v;
}

// The first value of a list follows an equals sign, while later ones are separated by white space
// alone and may continue on further lines.
int read_signed(FILE* f, bool after_name) {
  int v;
  if (fscanf(f, after_name ? " = %d" : "%d", &v) != 1) tone_map_parse_error();
  return v;
}

// A bit depth the tables can take (at most 12).
uint8_t read_bit_depth(FILE* f) {
  // The range is checked before the value is narrowed to 8 bits; otherwise 268 would turn into 12
  // and pass.
  const unsigned v = read_unsigned(f);
  if (v > (unsigned)MAX_TONE_MAP_BIT_DEPTH) tone_map_parse_error();
  return (uint8_t)v;
}

// A count of 0 consumes nothing, so the equals sign left behind is read as an unknown word by the
// parser loop, which then skips that line.
void read_values(FILE* f, int* out, int count) {
  for (int i = 0; i < count; ++i) out[i] = read_signed(f, i == 0);
}

// --- Depth acquisition values ---

const double* frame_entry(const double* list, int frame, int entries) {
  // Frames outside the list use its nearest end: with 5 entries, frame 9 reads entry 4. A missing
  // or empty list yields a pointer to a static 0, so callers can dereference the result without a
  // test.
  static const double zero = 0;
  if (!list || entries <= 0) return &zero;
  return &list[std::clamp(frame, 0, entries - 1)];
}

// Fills in one record and runs it through the coder. Callers pass 0 for whichever of prec and
// fixed_mantissa_len does not apply. All inputs have to be stored first, as the encoder receives
// nothing but the record.
void set_value(AcquisitionValue* v, double value, int prec, int fixed_mantissa_len) {
  v->prec = prec;
  v->fixed_mantissa_len = fixed_mantissa_len;
  v->value = value;
  // NaN fails the comparison with 0, so it needs its own test to get sign 1.
  v->sign = value < 0 || std::isnan(value) ? 1 : 0;
  encode_acquisition_value(v);
  decode_acquisition_value(v);
}

// The ten values of view slot i for frame j of the period.
void prepare_frame_acquisition_values(DepthAcquisitionSei* acq, const VideoParams* p_Vid,
                                      const InputParams* dep, int i, int j) {
  ViewAcquisitionInfo* info = &acq->depth_acquisition_update_info_sei[i][j];
  const InputParams* p_Inp = p_Vid->p_Inp;
  // View slots follow the order of this component's view_ids, while the camera tables belong to
  // the depth configuration, so the slot is mapped through the view id first.
  const int k = lookup_view_index(dep, p_Inp->view_ids[i]);
  // Camera parameters refer to the original picture width. At a coded width of 1024 and an
  // original width of 2048 the scale is 0.5, and a horizontal focal length of 2000 is sent as
  // 1000. Without a positive original width the scale stays 1.
  const double scale =
      p_Inp->OriginalWidth > 0 ? (double)p_Vid->width / p_Inp->OriginalWidth : 1.0;
  double K[3][3] = {};
  double r11 = 1;
  const double *z_near = nullptr, *z_far = nullptr, *translation = nullptr;
  // A view that is not found keeps the defaults set above: a zero matrix, null lists and r11 = 1.
  // All ten of its values then come out as 0.
  if (k >= 0 && k < MAX_NUM_VIEWS) {
    memcpy(K, dep->camera_intrinsic[k], sizeof K);
    r11 = dep->camera_rotation[k][0][0];
    z_near = dep->z_near[k];
    z_far = dep->z_far[k];
    translation = dep->camera_translation[k][0];
  }
  // With equal frames each record takes list entry 0; otherwise record j describes the frame j
  // places after the start of the period.
  const int frame = acq->all_frames_equal_flag[i] ? 0 : acq->first_frame + j;
  const int entries = dep->camera_list_entries;
  set_value(info->focal_length_x_ae, K[0][0] * scale, dep->PrecFocalLength, 0);
  set_value(info->focal_length_y_ae, K[1][1] * scale, dep->PrecFocalLength, 0);
  set_value(info->principal_point_x_ae, K[0][2] * scale, dep->PrecPrincipalPoint, 0);
  set_value(info->principal_point_y_ae, K[1][2] * scale, dep->PrecPrincipalPoint, 0);
  set_value(info->translation_ae, *frame_entry(translation, frame, entries), dep->PrecTranslation,
            0);
  set_value(info->depth_near_ae, *frame_entry(z_near, frame, entries), 0,
            dep->MantissaLenDepthRange);
  set_value(info->depth_far_ae, *frame_entry(z_far, frame, entries), 0,
            dep->MantissaLenDepthRange);
  // The angle is recovered from the first matrix element, so 0.5 gives about 1.047 radians. An
  // element that rounding pushed above 1 would make acos return NaN; the test yields 0 instead.
  set_value(info->rotation_ae, std::fabs(r11) < 1 ? std::acos(r11) : 0.0, 0, 0);
}

// sign, exponent, precision or mantissa length, mantissa. A fixed mantissa
// length of 0 is coded as length 1 with a 0 bit: the same value, as the
// length is coded minus 1.
int write_acquisition_value(const AcquisitionValue* v, Bitstream* bs) {
  int bits = write_bits_element(1, "SEI:sign0", (uint32_t)v->sign, bs);
  bits += write_bits_element(v->exponent_size, "SEI:exponent0", (uint32_t)v->exponent, bs);
  int length = v->mantissa_len;
  uint32_t mantissa = (uint32_t)v->mantissa;
  // In precision mode the precision is sent and the mantissa length is not; otherwise the length
  // goes out minus 1, so its 5 bits cover lengths 1 to 32 and a length of 16 is written as 15.
  if (v->prec_mode) {
    bits += write_bits_element(5, "SEI: prec", (uint32_t)v->prec, bs);
  } else {
    if (length < 1) {
      length = 1;
      mantissa = 0;
    }
    bits += write_bits_element(5, "SEI: mantissa_length", (uint32_t)(length - 1), bs);
  }
  bits += write_bits_element(length, "SEI:mantissa0", mantissa, bs);
  return bits;
}

// --- Assembly ---

void append_message(SeiPayload* out, int type, const Bitstream* payload, int size) {
  // Room for the type, the size, the payload and the stop byte.
  const int need = sei_header_value_bytes(type) + sei_header_value_bytes(size) + size + 1;
  // The stop byte is counted for each message although assembly writes it once at the end. That
  // reserve is what lets assemble_sei_payload store it without a check of its own.
  if (out->payloadSize + need > SEI_BUFFER_SIZE) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "SEI payload of type %d and %d bytes does not fit the SEI buffer of %d bytes", type,
             size, SEI_BUFFER_SIZE);
    fatal_error(fatal_message_buffer, EXIT_STOPPED);
  }
  // payloadSize is both the length so far and the write position, so it has to advance after each
  // part: type, then size, then payload bytes.
  byte* d = out->data;
  out->payloadSize += write_sei_header_value(d + out->payloadSize, need, type);
  out->payloadSize += write_sei_header_value(d + out->payloadSize, need, size);
  memcpy(d + out->payloadSize, payload->streamBuffer, (size_t)size);
  out->payloadSize += size;
}

bool is_first_view(const VideoParams* p_Vid) {
  return p_Vid->view_id == p_Vid->p_Inp->view_ids[0];
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up and release
// ---------------------------------------------------------------------------

void InitSEIMessages(VideoParams* p_Vid, InputParams* p_Inp) {
  // p_SEI has to point to a zeroed set. The tone mapping and acquisition buffers are allocated
  // only when their options are on, and later code tells their absence by a null data pointer.
  SeiMessageSet* set = p_Vid->p_SEI;
  set->sei_message.data = (byte*)calloc(SEI_BUFFER_SIZE, 1);
  if (!set->sei_message.data) exit_out_of_memory("InitSEIMessages: sei_message[i].data");
  set->sei_message.payloadSize = 0;
  set->sei_message.assembled = 0;

  ToneMappingSei* tm = &set->seiToneMapping;
  tm->pending = 0;
  if (p_Inp->ToneMappingSEIPresentFlag) {
    tm->data = alloc_message_bitstream("InitToneMapping: seiToneMapping.data",
                                       "InitToneMapping: seiToneMapping.data->streamBuffer");
    // Set before the parse because the parser clears it again when the file cannot be opened. The
    // buffer then stays allocated until the release, but no message is sent.
    tm->pending = 1;
    ParseToneMappingConfigFile(tm, p_Inp->ToneMappingFile);
  }

  DepthAcquisitionSei* acq = &set->seiDepthAcquisitionInfo;
  acq->pending = 0;
  if (!p_Vid->is_depth && p_Inp->SEI_DepthAcquisitionInfo) {
    acq->data = alloc_message_bitstream("InitDepthAcquisitionInfo: seiDepthAcquisitionInfo.data",
                                        "InitDepthAcquisitionInfo: seiDepthAcquisitionInfo.data");
    // Without an intra period the whole sequence is one period.
    acq->period =
        std::max(p_Inp->IntraPeriod > 0 ? p_Inp->IntraPeriod : p_Inp->FramesToBeEncoded, 1);
    // Each view slot gets one record per frame of a period: an intra period of 8 gives 8 records,
    // and no intra period with 30 frames gives 30. The period must not change afterwards, since it
    // bounds the frame index and is passed again on release.
    for (ViewAcquisitionInfo*& records : acq->depth_acquisition_update_info_sei) {
      get_mem_view_acquisition_info(&records, acq->period);
      for (int j = 0; j < acq->period; ++j) init_view_acquisition_info(&records[j]);
    }
  }

  set->seiDepthRepresentationInfo.data =
      alloc_message_bitstream("InitDepthRepresentationInfo: seiDepthRepresentationInfo.data",
                              "InitDepthRepresentationInfo: seiDepthRepresentationInfo.data");
  // The buffer exists in both components, but the message is marked for the first depth view of
  // the 3D high profile alone. reset_depth_representation_sei can still withdraw it when no depth
  // model is available.
  set->seiDepthRepresentationInfo.pending =
      p_Vid->is_depth && is_first_view(p_Vid) && p_Inp->ProfileIDC == ThreeDV_HIGH;

  set->seiSceneInformation = SceneInfoSei{1, 0, 0, -1};
  set->seiSubSequenceInfo = SubSequenceInfoSei{};
}

void release_sei_messages(VideoParams* p_Vid) {
  // Frees the buffers inside the set but not the set itself. Pointers are cleared along the way,
  // and a component without a set is left alone.
  SeiMessageSet* set = p_Vid->p_SEI;
  if (!set) return;
  free(set->sei_message.data);
  set->sei_message.data = nullptr;
  free_message_bitstream(&set->seiToneMapping.data);
  DepthAcquisitionSei* acq = &set->seiDepthAcquisitionInfo;
  free_message_bitstream(&acq->data);
  for (ViewAcquisitionInfo*& records : acq->depth_acquisition_update_info_sei) {
    // Needs the period the records were allocated with.
    free_view_acquisition_info(records, acq->period);
    records = nullptr;
  }
  free_message_bitstream(&set->seiDepthRepresentationInfo.data);
}

// ---------------------------------------------------------------------------
// Tone-mapping file
// ---------------------------------------------------------------------------

void ParseToneMappingConfigFile(ToneMappingSei* tm, const char* file_name) {
  // Reads the file word by word, so parameters may come in any order except that the lists take
  // their length from values read earlier: sei_bit_depth has to precede start_of_coded_interval,
  // and num_pivots has to precede both pivot lists. A missing file switches the message off, while
  // a malformed value ends the run.
  printf("Parsing Tone mapping cfg file %s ..........\n\n", file_name);
  FILE* f = fopen(file_name, "r");
  if (!f) {
    fprintf(stderr, "Tone mapping config file %s is not found, disable tone mapping SEI\n",
            file_name);
    tm->pending = 0;
    return;
  }
  char word[1024];
  while (fscanf(f, "%1023s", word) == 1) {
    if (!strcmp(word, "tone_map_id")) {
      tm->tone_map_id = read_unsigned(f);
    } else if (!strcmp(word, "tone_map_cancel_flag")) {
      tm->tone_map_cancel_flag = read_unsigned(f) != 0;
    } else if (!strcmp(word, "tone_map_repetition_period")) {
      tm->tone_map_repetition_period = read_unsigned(f);
    } else if (!strcmp(word, "coded_data_bit_depth")) {
      tm->coded_data_bit_depth = read_bit_depth(f);
    } else if (!strcmp(word, "sei_bit_depth")) {
      tm->sei_bit_depth = read_bit_depth(f);
    } else if (!strcmp(word, "model_id")) {
      tm->model_id = read_unsigned(f);
    } else if (!strcmp(word, "min_value")) {
      tm->min_value = read_signed(f, true);
    } else if (!strcmp(word, "max_value")) {
      tm->max_value = read_signed(f, true);
    } else if (!strcmp(word, "sigmoid_midpoint")) {
      tm->sigmoid_midpoint = read_signed(f, true);
    } else if (!strcmp(word, "sigmoid_width")) {
      tm->sigmoid_width = read_signed(f, true);
    } else if (!strcmp(word, "num_pivots")) {
      // The count is checked here because it later bounds the loops that fill the two pivot arrays
      // and the loop that writes them.
      const int n = read_signed(f, true);
      if (n < 0 || n > MAX_TONE_MAP_PIVOTS) tone_map_parse_error();
      tm->num_pivots = n;
    } else if (!strcmp(word, "start_of_coded_interval")) {
      // One entry is read per output value, so a depth of 10 asks for 1024. The limit in
      // read_bit_depth caps this at 4096.
      read_values(f, tm->start_of_coded_interval, 1 << tm->sei_bit_depth);
    } else if (!strcmp(word, "coded_pivot_value")) {
      read_values(f, tm->coded_pivot_value, tm->num_pivots);
    } else if (!strcmp(word, "sei_pivot_value")) {
      read_values(f, tm->sei_pivot_value, tm->num_pivots);
    } else {
      // Any other word drops the rest of its line. This is how comments are skipped, including
      // those that follow a value, because the next word read after the value is the start of the
      // comment.
      char line[1024];
      if (!fgets(line, sizeof line, f)) tone_map_parse_error();
    }
  }
  fclose(f);
}

// ---------------------------------------------------------------------------
// Steps before the assembly
// ---------------------------------------------------------------------------

void advance_subsequence_info(VideoParams* p_Vid) {
  // Counter 0 counts reference pictures and counter 1 those with a nal_reference_idc of 0.
  ++p_Vid->p_SEI->seiSubSequenceInfo.pictures_in_layer[p_Vid->nal_reference_idc ? 0 : 1];
}

void set_scene_info_values(VideoParams* p_Vid, int pending, int scene_id, int transition_type,
                           int second_scene_id) {
  p_Vid->p_SEI->seiSceneInformation =
      SceneInfoSei{pending, scene_id, transition_type, second_scene_id};
}

// The tone-mapping message is pending from the set-up only: it is sent once.
void refresh_tone_mapping_sei(VideoParams*) {}

void prepare_depth_acquisition_sei(VideoParams* p_Vid) {
  DepthAcquisitionSei* acq = &p_Vid->p_SEI->seiDepthAcquisitionInfo;
  const InputParams* p_Inp = p_Vid->p_Inp;
  const InputParams* dep = p_Vid->partner_inp;
  // Cleared ahead of the conditions so that an early return cannot leave an earlier request
  // standing.
  acq->pending = 0;
  if (!p_Inp->ThreeDVCoding || p_Vid->is_depth || !dep || !acq->data || !is_first_view(p_Vid) ||
      p_Vid->slice_type != I_SLICE || dep->AcquisitionIdc == 0)
    return;
  // An AcquisitionIdc of 0 has already returned above as no message. Of the two accepted values, 1
  // sends one set of values for all frames and 2 sends values for each frame.
  if (dep->AcquisitionIdc != 1 && dep->AcquisitionIdc != 2) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "Depth acquisition SEI: AcquisitionIdc %d is not 1 or 2", dep->AcquisitionIdc);
    fatal_error(fatal_message_buffer, EXIT_UNSUPPORTED);
  }
  const int views = p_Inp->NumOfViews;
  // The view count indexes per-view arrays below, so it is checked before the first of those
  // loops.
  if (views < 1 || views >= SEI_MAX_VIEWS) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "Depth acquisition SEI: %d views, the message carries 1 to %d", views,
             SEI_MAX_VIEWS - 1);
    fatal_error(fatal_message_buffer, EXIT_UNSUPPORTED);
  }
  acq->all_views_equal_flag = 0;
  acq->num_views_minus1 = views - 1;
  for (int i = 0; i < views; ++i) acq->all_frames_equal_flag[i] = dep->AcquisitionIdc == 1;

  const int period = acq->period;
  const int frames = std::max(p_Inp->FramesToBeEncoded, 1);
  acq->first_frame = p_Vid->frame_no;
  // The last period may be short. With period 8 and 20 frames, full periods end at 8 * (20 / 8) =
  // 16: a start at frame 8 covers 8 frames, a start at 16 covers 20 % 8 = 4. The result never
  // exceeds the period, so it fits the records allocated at set-up.
  acq->num_frames = acq->first_frame >= period * (frames / period) ? frames % period : period;

  // These flags choose what the payload writer emits. The two d_min and d_max flags stay 0, and
  // the writer has no item for them.
  acq->z_near_flag = acq->z_far_flag = 1;
  acq->d_min_flag = acq->d_max_flag = 0;
  acq->focal_length_x_flag = acq->focal_length_y_flag = 1;
  acq->principal_point_x_flag = acq->principal_point_y_flag = 1;
  acq->translation_flag = acq->rotation_flag = 1;

  // Equal frames fill all records with the same values, though the writer then reads just record
  // 0.
  for (int i = 0; i < views; ++i)
    for (int j = 0; j < acq->num_frames; ++j) prepare_frame_acquisition_values(acq, p_Vid, dep, i, j);
  // Set last, once the records the writer will read are complete.
  acq->pending = 1;
}

void reset_depth_representation_sei(VideoParams* p_Vid) {
  // This step can withdraw the message but never requests it. It needs a depth component with at
  // least one point in its nonlinear model.
  if (!p_Vid->is_depth || p_Vid->nonlinear_depth_model.count < 1)
    p_Vid->p_SEI->seiDepthRepresentationInfo.pending = 0;
}

// ---------------------------------------------------------------------------
// Payload writers
// ---------------------------------------------------------------------------

void write_tone_mapping_sei_payload(ToneMappingSei* tm) {
  // The bit depths, model and tables come from the parsed file, and the layout after model_id
  // depends on the model. A cancel message ends after the flag, followed by the alignment.
  Bitstream* bs = tm->data;
  clear_bitstream(bs);
  write_ue_element("SEI: tone_map_id", tm->tone_map_id, bs);
  write_flag_element("SEI: tone_map_cancel_flag", tm->tone_map_cancel_flag, bs);
  if (!tm->tone_map_cancel_flag) {
    write_ue_element("SEI: tone_map_repetition_period", tm->tone_map_repetition_period, bs);
    write_bits_element(8, "SEI: coded_data_bit_depth", tm->coded_data_bit_depth, bs);
    write_bits_element(8, "SEI: sei_bit_depth", tm->sei_bit_depth, bs);
    write_ue_element("SEI: model_id", tm->model_id, bs);
    // Table entries use a field width derived from the bit depth of their side, coded or output,
    // so the two halves of a pivot pair can differ in width.
    const int coded_bits = tone_map_field_bits(tm->coded_data_bit_depth);
    const int sei_bits = tone_map_field_bits(tm->sei_bit_depth);
    switch (tm->model_id) {
      case 0:
        // The cast keeps the two's complement pattern, so -1 is written as 32 one bits.
        write_bits_element(32, "SEI: min_value", (uint32_t)tm->min_value, bs);
        write_bits_element(32, "SEI: max_value", (uint32_t)tm->max_value, bs);
        break;
      case 1:
        write_bits_element(32, "SEI: sigmoid_midpoint", (uint32_t)tm->sigmoid_midpoint, bs);
        write_bits_element(32, "SEI: sigmoid_width", (uint32_t)tm->sigmoid_width, bs);
        break;
      case 2:
        // The bound matches the one the parser used to fill the table.
        for (int i = 0; i < (1 << tm->sei_bit_depth); ++i)
          write_bits_element(coded_bits, "SEI: start_of_coded_interval",
                             (uint32_t)tm->start_of_coded_interval[i], bs);
        break;
      case 3:
        write_bits_element(16, "SEI: num_pivots", (uint32_t)tm->num_pivots, bs);
        for (int i = 0; i < tm->num_pivots; ++i) {
          write_bits_element(coded_bits, "SEI: coded_pivot_value",
                             (uint32_t)tm->coded_pivot_value[i], bs);
          write_bits_element(sei_bits, "SEI: sei_pivot_value", (uint32_t)tm->sei_pivot_value[i],
                             bs);
        }
        break;
      default:
        break;
    }
  }
  // Alignment has to come before the size is taken: byte_pos counts finished bytes, and bits of an
  // open last byte would be missing from the copied payload.
  align_payload(bs);
  tm->payloadSize = bs->byte_pos;
}

void write_depth_acquisition_sei_payload(DepthAcquisitionSei* acq) {
  Bitstream* bs = acq->data;
  clear_bitstream(bs);
  printf("numFrames %d\n", acq->num_frames);
  write_flag_element("SEI: all_views_equal_flag", acq->all_views_equal_flag, bs);
  if (!acq->all_views_equal_flag)
    write_ue_element("SEI: num_views_minus1", (uint32_t)acq->num_views_minus1, bs);
  write_ue_element("SEI: num_frames", (uint32_t)acq->num_frames, bs);
  // The order of this array is the order of the flags in the payload, and the first column of the
  // items table below indexes into it. A change of order has to be made in both.
  const int flags[10] = {acq->z_near_flag,           acq->z_far_flag,
                         acq->d_min_flag,            acq->d_max_flag,
                         acq->focal_length_x_flag,   acq->focal_length_y_flag,
                         acq->principal_point_x_flag, acq->principal_point_y_flag,
                         acq->translation_flag,      acq->rotation_flag};
  for (int flag : flags) write_flag_element("SEI: flag", flag, bs);

  // The items with values per frame, in payload order, by value index.
  static const int items[7][2] = {{0, ACQ_DEPTH_NEAR},         {1, ACQ_DEPTH_FAR},
                                  {4, ACQ_FOCAL_LENGTH_X},     {5, ACQ_FOCAL_LENGTH_Y},
                                  {6, ACQ_PRINCIPAL_POINT_X}, {7, ACQ_PRINCIPAL_POINT_Y},
                                  {8, ACQ_TRANSLATION}};
  const int views = acq->all_views_equal_flag ? 1 : acq->num_views_minus1 + 1;
  for (int i = 0; i < views; ++i) {
    ViewAcquisitionInfo* records = acq->depth_acquisition_update_info_sei[i];
    const int equal = acq->all_frames_equal_flag[i];
    // Values are grouped by item and not by frame: all near depths of the view come first, then
    // all far depths, and so on. With 4 frames and per-frame values, the 7 items prepared give 28
    // values and the rotation one more, 29 per view; with equal frames it is 8.
    for (const auto& item : items) {
      if (!flags[item[0]]) continue;
      write_flag_element("SEI: all_frames_equal_flag", equal, bs);
      // Equal frames send the value of record 0 alone, preceded by a flag of 1.
      const int values = equal ? 1 : acq->num_frames;
      for (int j = 0; j < values; ++j)
        write_acquisition_value(acquisition_value(&records[j], item[1]), bs);
    }
    // Rotation is kept out of the table because its flag is fixed at 1 and it sends one value per
    // view, even when the other items vary by frame.
    if (acq->rotation_flag) {
      write_flag_element("SEI: all_frames_equal_flag", 1, bs);
      write_acquisition_value(records[0].rotation_ae, bs);
    }
  }
  align_payload(bs);
  acq->payloadSize = bs->byte_pos;
}

void write_depth_representation_sei_payload(VideoParams* p_Vid) {
  DepthRepresentationSei* rep = &p_Vid->p_SEI->seiDepthRepresentationInfo;
  Bitstream* bs = rep->data;
  clear_bitstream(bs);
  const NonlinearDepthPoints* model = &p_Vid->nonlinear_depth_model;
  // The count is limited to 254 so that the number written and the loop below agree even for a
  // larger or negative model count.
  const int n = std::clamp(model->count, 0, 254);
  write_ue_element("SEI: depth_representation_type", 3, bs);
  write_flag_element("SEI: all_views_equal", 1, bs);
  write_ue_element("SEI: depth_representation_base_view_id", 0, bs);
  write_ue_element("SEI: nonlinear_depth_num", (uint32_t)n, bs);
  // Points are sent from index 1 to n; entry 0 of the model is not part of the message.
  for (int k = 1; k <= n; ++k)
    write_ue_element("SEI: nonlinear_depth_point", model->points[k], bs);
  align_payload(bs);
  rep->payloadSize = bs->byte_pos;
}

// ---------------------------------------------------------------------------
// Assembly and the NAL unit
// ---------------------------------------------------------------------------

void assemble_sei_payload(VideoParams* p_Vid) {
  // Rebuilds the shared payload from whatever is pending, in a fixed order. Any payload assembled
  // earlier is discarded, and its messages are no longer pending, so it has to be written before
  // the next call. With nothing pending, the payload stays empty and unassembled.
  SeiMessageSet* set = p_Vid->p_SEI;
  SeiPayload* out = &set->sei_message;
  out->payloadSize = 0;
  out->assembled = 0;
  bool appended = false;
  ToneMappingSei* tm = &set->seiToneMapping;
  if (tm->pending && tm->data) {
    write_tone_mapping_sei_payload(tm);
    append_message(out, SEI_TONE_MAPPING, tm->data, tm->payloadSize);
    // Cleared as soon as the message is copied, so a later assembly does not repeat it unless it
    // is marked again.
    tm->pending = 0;
    appended = true;
  }
  DepthAcquisitionSei* acq = &set->seiDepthAcquisitionInfo;
  if (acq->pending && acq->data) {
    write_depth_acquisition_sei_payload(acq);
    append_message(out, SEI_MULTIVIEW_ACQUISITION_INFO, acq->data, acq->payloadSize);
    acq->pending = 0;
    appended = true;
  }
  DepthRepresentationSei* rep = &set->seiDepthRepresentationInfo;
  if (rep->pending && rep->data) {
    write_depth_representation_sei_payload(p_Vid);
    append_message(out, SEI_DEPTH_REPRESENTATION_INFO, rep->data, rep->payloadSize);
    rep->pending = 0;
    appended = true;
  }
  if (!appended) return;
  // Each payload ends on a byte boundary, so the RBSP trailing bits are a whole byte: the stop bit
  // 1 and seven zeros.
  out->data[out->payloadSize++] = 0x80;
  out->assembled = 1;
}

int sei_messages_due(const VideoParams* p_Vid) {
  // The pending tests are the same as those in assemble_sei_payload, so a positive answer without
  // an assembled payload means that assembly will append at least one message.
  const SeiMessageSet* set = p_Vid->p_SEI;
  return set->sei_message.assembled || (set->seiToneMapping.pending && set->seiToneMapping.data) ||
         (set->seiDepthAcquisitionInfo.pending && set->seiDepthAcquisitionInfo.data) ||
         (set->seiDepthRepresentationInfo.pending && set->seiDepthRepresentationInfo.data);
}

int write_sei_nal_unit(VideoParams* p_Vid, int bits) {
  // With nothing to send, the caller's bit count comes back unchanged and no unit is allocated.
  if (!sei_messages_due(p_Vid)) return bits;
  SeiPayload* out = &p_Vid->p_SEI->sei_message;
  // Messages still pending go out with the assembled ones.
  if (!out->assembled) assemble_sei_payload(p_Vid);
  NalUnit* n = AllocNALU(NONVCL_NALU_SIZE);
  pack_rbsp_into_nalu(out->data, n, out->payloadSize, NALU_TYPE_SEI, 0, 1);
  n->startcodeprefix_len = 4;
  // The writer is chosen by the output format and returns the bits it counts for the unit, which
  // are added to the caller's total.
  bits += p_Vid->nal_writer(p_Vid, n);
  ReleaseNALU(n);
  // Marks the payload as sent; otherwise sei_messages_due would stay true and the next call would
  // write the same unit again.
  out->assembled = 0;
  return bits;
}

// ---------------------------------------------------------------------------
// Unregistered user data
// ---------------------------------------------------------------------------

int write_user_data_unregistered_rbsp(const InputParams* p_Inp, Bitstream* rbsp) {
  const char* text = p_Inp->SEIMessageText[0] ? p_Inp->SEIMessageText : "Empty Message";
  // The length is bounded by the size of the text array, so a text that fills it without a
  // terminator is not read past its end.
  const int n = (int)strnlen(text, sizeof p_Inp->SEIMessageText);
  write_bits_element(8, "SEI: last_payload_type_byte", SEI_USER_DATA_UNREGISTERED, rbsp);
  // The 17 extra bytes are the 16-byte identifier and the zero byte after the text.
  int size = n + 17;
  // Sizes use the SEI byte code: each 0xFF adds 255 and a last byte below 255 ends it. The 13
  // characters of the default text give a single byte 30, a 300-character text gives 317 as 0xFF
  // and 62, and exactly 255 needs 0xFF followed by 0.
  for (; size >= 255; size -= 255) write_bits_element(8, "SEI: ff_byte", 0xFF, rbsp);
  write_bits_element(8, "SEI: last_payload_size_byte", (uint32_t)size, rbsp);
  TimerTicks ticks = 0;
  read_timer(&ticks);
  // The first half of the identifier is the timer value, high word first, so it varies between
  // calls; the second half is constant.
  const uint64_t counter = (uint64_t)ticks;
  write_bits_element(32, "SEI: uuid_iso_iec_11578", (uint32_t)(counter >> 32), rbsp);
  write_bits_element(32, "SEI: uuid_iso_iec_11578", (uint32_t)counter, rbsp);
  write_bits_element(32, "SEI: uuid_iso_iec_11578", ('R' << 24) | ('a' << 16) | ('n' << 8) | 'd',
                     rbsp);
  write_bits_element(32, "SEI: uuid_iso_iec_11578", ('o' << 24) | ('m' << 16), rbsp);
  // The cast to byte keeps characters above 127 from being sign-extended into the 32-bit argument.
  for (int i = 0; i < n; ++i)
    write_bits_element(8, "SEI: user_data_payload_byte", (byte)text[i], rbsp);
  write_bits_element(8, "SEI: user_data_payload_byte", 0, rbsp);
  // The trailing bits close the last byte, so byte_pos is then the full length of the RBSP.
  write_rbsp_trailing_bits(rbsp);
  return rbsp->byte_pos;
}

NalUnit* build_user_data_sei_nal_unit(VideoParams* p_Vid) {
  // Builds the unit in a temporary stream of its own, independent of the shared SEI payload and
  // its pending marks. Nothing is written to the output here: the caller receives the unit and has
  // to release it.
  Bitstream bs{};
  bs.streamBuffer = (byte*)calloc(MAXRBSPSIZE, 1);
  if (!bs.streamBuffer) exit_out_of_memory("build_user_data_sei_nal_unit: rbsp");
  bs.buffer_size = MAXRBSPSIZE;
  bs.free_bits = 8;
  const int length = write_user_data_unregistered_rbsp(p_Vid->p_Inp, &bs);
  NalUnit* n = AllocNALU(NONVCL_NALU_SIZE);
  pack_rbsp_into_nalu(bs.streamBuffer, n, length, NALU_TYPE_SEI, 0, 1);
  n->startcodeprefix_len = 4;
  // The buffer can go once its bytes are packed into the unit; the stream object itself lives on
  // the stack.
  free(bs.streamBuffer);
  return n;
}
