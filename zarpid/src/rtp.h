// RTP packet-file reader.
#pragma once

#include "global.h"

constexpr int MAXRTPPAYLOADLEN = 65500 - 40;  // payload room, header excluded
constexpr int MAXRTPPACKETSIZE = 65508;       // both packet buffers
constexpr int RTP_HEADER_SIZE = 12;

struct RtpPacket {
  int v;   // version
  int p;   // padding flag
  int x;   // extension flag
  int cc;  // CSRC count
  int m;   // marker bit
  int pt;  // payload type
  int seq;
  unsigned int timestamp;
  unsigned int ssrc;
  byte* payload;
  int paylen;
  byte* packet;
  int packlen;
};

void open_rtp_file(VideoParams* p_Vid, const char* fn);
void close_rtp_file(VideoParams* p_Vid);
int GetRTPNALU(VideoParams* p_Vid, NalUnit* nalu);
// One packet: its length, 0 at the end of the file, -1 for a length out of range.
int RTPReadPacket(RtpPacket* p, int bitstream);
int DecomposeRTPpacket(RtpPacket* p);
void dump_rtp_header(RtpPacket* p);
