// RTP packet-file output: the nal_writer of OutFileMode 1, and the RTP
// timestamp of the slices.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zartypes.h"

struct VideoParams;
struct NalUnit;

constexpr int MAXRTPPAYLOADLEN = 65536 - 40;  // payload and packet buffers
constexpr int RTP_HEADER_LEN = 12;
constexpr unsigned MAX_RTP_NALU_LEN = 65000;  // longest NAL payload of one packet, exclusive

// One RTP packet, built and freed per NAL unit.
struct RtpPacket {
  unsigned int v;   // version, 2
  unsigned int p;   // padding, 0
  unsigned int x;   // extension, 0
  unsigned int cc;  // CSRC count, 0
  unsigned int m;   // marker
  unsigned int pt;  // payload type, below 128
  uint16_t sequence_number;
  uint32_t timestamp;
  uint32_t ssrc;
  byte* payload;
  int paylen;
  byte* packet;
  int packet_len;
};

// Previous frame number of the timestamp, shared by both components; -1
// until the first slice of the run.
extern int rtp_previous_frame_no;

// Header layout with each field in network byte order, then the payload;
// sets packet_len.
void compose_rtp_packet(RtpPacket* p);

// Stores one packet record: packet_len (32-bit little-endian), 0xFFFFFFFF,
// the packet. A failed write ends the run (-1).
void write_rtp_packet(RtpPacket* p, FILE* f);

// Writes one NAL unit as one packet to f_rtp; returns 8 x its payload length.
int RTPWriteNALU(VideoParams* p_Vid, NalUnit* n);

// Advances the component's rtp_timestamp to the frame number.
void update_rtp_timestamp(VideoParams* p_Vid, int frame_no);
