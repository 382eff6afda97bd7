// One NAL unit, as built by the encoder or read by the decoder.
#pragma once

#include <cstdint>

#include "zartypes.h"

constexpr int MAXRBSPSIZE = 64000;  // buffer of parameter-set, SEI and delimiter units

// NAL unit types used by both programs.
enum NalUnitType {
  NALU_TYPE_SLICE = 1,
  NALU_TYPE_DPA = 2,
  NALU_TYPE_DPB = 3,
  NALU_TYPE_DPC = 4,
  NALU_TYPE_IDR = 5,
  NALU_TYPE_SEI = 6,
  NALU_TYPE_SPS = 7,
  NALU_TYPE_PPS = 8,
  NALU_TYPE_AUD = 9,
  NALU_TYPE_EOSEQ = 10,
  NALU_TYPE_EOSTREAM = 11,
  NALU_TYPE_FILL = 12,
  NALU_TYPE_SPS_EXT = 13,
  NALU_TYPE_PREFIX = 14,
  NALU_TYPE_SUB_SPS = 15,
  NALU_TYPE_DPS = 16,
  NALU_TYPE_SLC_EXT = 20,
  NALU_TYPE_3DV_EXT = 21,
};

struct NalUnit {
  int startcodeprefix_len;  // 3 or 4 in a byte stream; 0 when read from RTP
  // Bytes held in buf. The encoder's buf carries no header byte; the
  // decoder's starts with the header byte.
  unsigned int len;
  unsigned int buf_capacity;  // size of buf, fixed at allocation
  int forbidden_bit;
  int nal_unit_type;
  int nal_reference_idc;
  byte* buf;
  uint16_t rtp_sequence_gap;  // RTP packets lost before this unit (readers only)
  // Header extension of types 14, 20 and 21.
  int svc_extension_flag;  // 0: multiview extension; 1 in type 21: 3D-video extension
  unsigned int non_idr_flag;
  unsigned int priority_id;  // multiview extension only
  unsigned int view_id;      // 10 bits (multiview) or the 8-bit view index (3D-video)
  unsigned int temporal_id;
  unsigned int anchor_pic_flag;
  unsigned int inter_view_flag;
  int reserved_one_bit;
  unsigned int depth_flag;  // 3D-video extension only
};

// A zeroed unit with a zeroed buffer of `size` bytes; out of memory ends the program.
NalUnit* AllocNALU(int size);
// Frees the buffer and the record; null is allowed.
void ReleaseNALU(NalUnit* n);
