// SEI message framing both programs share: the payload types, the coding of
// a message's type and size (one 0xFF byte per 255, then the remainder) and
// the field widths and limits of the tone-mapping payload.
#pragma once

#include "zartypes.h"

enum SeiPayloadType {
  SEI_BUFFERING_PERIOD = 0,
  SEI_PIC_TIMING = 1,
  SEI_PAN_SCAN_RECT = 2,
  SEI_FILLER_PAYLOAD = 3,
  SEI_USER_DATA_REGISTERED = 4,
  SEI_USER_DATA_UNREGISTERED = 5,
  SEI_RECOVERY_POINT = 6,
  SEI_DEC_REF_PIC_MARKING_REPETITION = 7,
  SEI_SPARE_PIC = 8,
  SEI_SCENE_INFO = 9,
  SEI_SUB_SEQ_INFO = 10,
  SEI_SUB_SEQ_LAYER_CHARACTERISTICS = 11,
  SEI_SUB_SEQ_CHARACTERISTICS = 12,
  SEI_FULL_FRAME_FREEZE = 13,
  SEI_FULL_FRAME_FREEZE_RELEASE = 14,
  SEI_FULL_FRAME_SNAPSHOT = 15,
  SEI_PROGRESSIVE_REFINEMENT_SEGMENT_START = 16,
  SEI_PROGRESSIVE_REFINEMENT_SEGMENT_END = 17,
  SEI_MOTION_CONSTRAINED_SLICE_GROUP_SET = 18,
  SEI_FILM_GRAIN_CHARACTERISTICS = 19,
  SEI_DEBLOCKING_FILTER_DISPLAY_PREFERENCE = 20,
  SEI_STEREO_VIDEO_INFO = 21,
  SEI_POST_FILTER_HINT = 22,
  SEI_TONE_MAPPING = 23,
  SEI_FRAME_PACKING_ARRANGEMENT = 45,
  // This system's own 3D-video messages (other decoders skip them by size).
  SEI_MULTIVIEW_ACQUISITION_INFO = 50,
  SEI_DEPTH_REPRESENTATION_INFO = 51,
};

// Tone mapping: entries of the coded-value table and of the interval starts,
// the largest bit depth they allow and the pivots a message may carry.
constexpr int MAX_TONE_MAP_ENTRIES = 4096;
constexpr int MAX_TONE_MAP_BIT_DEPTH = 12;
constexpr int MAX_TONE_MAP_PIVOTS = 4094;

// Bits of a sample field of the tone-mapping payload: the bit depth rounded
// up to a multiple of 8.
constexpr int tone_map_field_bits(int bit_depth) { return (bit_depth + 7) / 8 * 8; }

// Bytes of a type or size field coding `value` (0 or more).
constexpr int sei_header_value_bytes(int value) { return value / 255 + 1; }

// Writes the type or size field of `value` at out; returns the bytes written,
// or -1 (nothing written) when they do not fit in `capacity`.
int write_sei_header_value(byte* out, int capacity, int value);

// Reads a type or size field at *pos of data[0, length); on success *pos is
// past it. False when the field runs past length (*pos and *value unchanged).
bool read_sei_header_value(const byte* data, int length, int* pos, int* value);
