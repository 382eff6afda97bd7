// SEI messages of the encoder: the per-component message set, the
// tone-mapping file, the tone-mapping (23), depth acquisition (50) and depth
// representation (51) payloads aggregated into one SEI NAL unit per access
// unit, and the unregistered user data unit (5) of the stream start.
#pragma once

#include <cstdint>

#include "3dv_acquisition.h"
#include "bitstream.h"
#include "nalucommon.h"
#include "sei_common.h"

struct VideoParams;
struct InputParams;

constexpr int SEI_BUFFER_SIZE = 65496;  // bytes of every message buffer
constexpr int SEI_MAX_VIEWS = 16;       // view slots of the depth acquisition message

// The SEI RBSP being assembled: messages, then the stop byte 0x80.
struct SeiPayload {
  byte* data;
  int payloadSize;  // bytes in data, the stop byte included once assembled
  int assembled;
};

struct ToneMappingSei {
  int pending;
  Bitstream* data;
  int payloadSize;
  unsigned tone_map_id;
  int tone_map_cancel_flag;
  unsigned tone_map_repetition_period;
  uint8_t coded_data_bit_depth;
  uint8_t sei_bit_depth;
  unsigned model_id;
  int min_value;
  int max_value;
  int sigmoid_midpoint;
  int sigmoid_width;
  int start_of_coded_interval[MAX_TONE_MAP_ENTRIES];
  int num_pivots;
  int coded_pivot_value[MAX_TONE_MAP_ENTRIES];
  int sei_pivot_value[MAX_TONE_MAP_ENTRIES];
};

// Texture component only: camera and depth values of the views for each
// frame of an intra period.
struct DepthAcquisitionSei {
  int pending;
  Bitstream* data;
  int payloadSize;
  int all_views_equal_flag;
  int num_views_minus1;
  int z_near_flag, z_far_flag, d_min_flag, d_max_flag;
  int focal_length_x_flag, focal_length_y_flag;
  int principal_point_x_flag, principal_point_y_flag;
  int translation_flag, rotation_flag;
  int num_frames;
  int all_frames_equal_flag[SEI_MAX_VIEWS];
  int first_frame;
  int period;  // records per view slot
  ViewAcquisitionInfo* depth_acquisition_update_info_sei[SEI_MAX_VIEWS];
};

struct DepthRepresentationSei {
  int pending;
  Bitstream* data;
  int payloadSize;
};

// Messages of the set that are never sent: their values are kept only.
struct SceneInfoSei {
  int pending;
  int scene_id;
  int scene_transition_type;
  int second_scene_id;
};
struct SubSequenceInfoSei {
  int pictures_in_layer[2];  // reference (0) and non-reference (1) pictures
};

struct SeiMessageSet {
  SeiPayload sei_message;
  ToneMappingSei seiToneMapping;
  DepthAcquisitionSei seiDepthAcquisitionInfo;
  DepthRepresentationSei seiDepthRepresentationInfo;
  SceneInfoSei seiSceneInformation;
  SubSequenceInfoSei seiSubSequenceInfo;
};

// Allocates the buffers of the component's set (p_Vid->p_SEI) and makes the
// messages pending that are due from the start.
void InitSEIMessages(VideoParams* p_Vid, InputParams* p_Inp);
void release_sei_messages(VideoParams* p_Vid);

// Reads the tone-mapping values of `file_name` into the message; a file that
// cannot be opened leaves it not pending, a malformed one ends the run (500).
void ParseToneMappingConfigFile(ToneMappingSei* tm, const char* file_name);

// The steps of an access-unit writer before the payload is assembled.
void advance_subsequence_info(VideoParams* p_Vid);
void set_scene_info_values(VideoParams* p_Vid, int pending, int scene_id, int transition_type,
                           int second_scene_id);
void refresh_tone_mapping_sei(VideoParams* p_Vid);
void prepare_depth_acquisition_sei(VideoParams* p_Vid);
void reset_depth_representation_sei(VideoParams* p_Vid);

// The payload writers: each completes its message into its own Bitstream,
// byte-aligned, and sets its payloadSize.
void write_tone_mapping_sei_payload(ToneMappingSei* tm);
void write_depth_acquisition_sei_payload(DepthAcquisitionSei* acq);
void write_depth_representation_sei_payload(VideoParams* p_Vid);

// Builds sei_message from the pending messages (types 23, 50, 51 in that order).
void assemble_sei_payload(VideoParams* p_Vid);
// 1 when an SEI NAL unit is to be written: a payload is assembled or a
// message is still pending.
int sei_messages_due(const VideoParams* p_Vid);
// Writes sei_message as an SEI NAL unit when due; returns bits plus its bits.
int write_sei_nal_unit(VideoParams* p_Vid, int bits);

// The unregistered user data RBSP (SEIMessageText, or "Empty Message"), with
// its trailing bits; returns its length in bytes.
int write_user_data_unregistered_rbsp(const InputParams* p_Inp, Bitstream* rbsp);
// That RBSP as an SEI NAL unit for nal_writer; the caller releases it.
NalUnit* build_user_data_sei_nal_unit(VideoParams* p_Vid);
