/*
 * Wraps each NAL unit in one RTP packet and appends it to a packet file. RTPWriteNALU fills a
 * temporary packet record from the unit and the counters in VideoParams, compose_rtp_packet
 * serialises header and payload into the packet buffer, and write_rtp_packet stores the result
 * behind an 8-byte record prefix. The timestamp is not computed per packet: packets repeat the
 * value left by the latest update_rtp_timestamp call, so that call has to come before the units of
 * a new frame.
 */
#include "rtp.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "global.h"
#include "memalloc.h"
#include "nalu.h"
#include "exit_codes.h"

int rtp_previous_frame_no = -1;

namespace {

void put_be16(byte* d, uint32_t v) {
  d[0] = (byte)(v >> 8);
  d[1] = (byte)v;
}

void put_be32(byte* d, uint32_t v) {
  d[0] = (byte)(v >> 24);
  d[1] = (byte)(v >> 16);
  d[2] = (byte)(v >> 8);
  d[3] = (byte)v;
}

void put_le32(byte* d, uint32_t v) {
  d[0] = (byte)v;
  d[1] = (byte)(v >> 8);
  d[2] = (byte)(v >> 16);
  d[3] = (byte)(v >> 24);
}

void free_packet(RtpPacket* p) {
  free(p->payload);
  free(p->packet);
  free(p);
}

}  // namespace

void compose_rtp_packet(RtpPacket* p) {
  assert(p->v == 2);
  assert(p->p == 0);
  assert(p->x == 0);
  assert(p->cc == 0);
  assert(p->m == 0 || p->m == 1);
  assert(p->pt < 128);
  assert(p->payload != NULL);
  assert(p->paylen < 65536 - 40);
  assert(p->packet != NULL);
  byte* h = p->packet;
  h[0] = (byte)((p->v << 6) | (p->p << 5) | (p->x << 4) | p->cc);
  // The asserts above keep each field inside its bits, so the shifted parts cannot overlap: marker
  // 1 with type 105 gives 0x80 | 0x69 = 0xE9.
  h[1] = (byte)((p->m << 7) | p->pt);
  put_be16(h + 2, p->sequence_number);
  put_be32(h + 4, p->timestamp);
  put_be32(h + 8, p->ssrc);
  memcpy(h + RTP_HEADER_LEN, p->payload, (size_t)p->paylen);
  p->packet_len = p->paylen + RTP_HEADER_LEN;
}

void write_rtp_packet(RtpPacket* p, FILE* f) {
  byte fields[8];
  put_le32(fields, (uint32_t)p->packet_len);
  put_le32(fields + 4, 0xFFFFFFFFu);
  if (fwrite(fields, 1, 8, f) != 8 ||
      fwrite(p->packet, 1, (size_t)p->packet_len, f) != (size_t)p->packet_len) {
    exit_with_error(EXIT_STOPPED, "Cannot write %d bytes of RTP packet to outfile, exit\n", p->packet_len);
  }
}

int RTPWriteNALU(VideoParams* p_Vid, NalUnit* n) {
  assert(p_Vid->f_rtp != NULL);
  assert(n != NULL);
  // A unit longer than one packet can carry is an error of the stream being
  // coded (a very large slice), not of the program.
  if (n->len >= MAX_RTP_NALU_LEN) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "RTPWriteNALU: NAL unit of %u bytes does not fit one RTP packet (at most %u bytes); "
             "use Annex B output or smaller slices",
             n->len, MAX_RTP_NALU_LEN - 1);
    fatal_error(fatal_message_buffer, EXIT_STOPPED);
  }
  RtpPacket* p = (RtpPacket*)calloc(1, sizeof(RtpPacket));
  if (!p) exit_out_of_memory("RTPWriteNALU-1");
  // Both buffers hold 65496 bytes. The longest accepted unit has 64999, which leaves 497 for the
  // NAL header and the 12 RTP header bytes.
  p->packet = (byte*)malloc(MAXRTPPAYLOADLEN);
  if (!p->packet) exit_out_of_memory("RTPWriteNALU-2");
  p->payload = (byte*)malloc(MAXRTPPAYLOADLEN);
  if (!p->payload) exit_out_of_memory("RTPWriteNALU-3");
  p->v = 2;
  p->p = 0;
  p->x = 0;
  p->cc = 0;
  p->m = n->startcodeprefix_len == 4 ? 1 : 0;
  p->pt = 105;
  // The packet field has 16 bits, so the number sent wraps from 65535 to 0.
  p->sequence_number = p_Vid->rtp_sequence_number++;
  p->timestamp = p_Vid->rtp_timestamp;
  p->ssrc = 0x12345678;

  const int header_len = compose_nal_header(n, p->payload);
  memcpy(p->payload + header_len, n->buf, n->len);
  p->paylen = header_len + (int)n->len;

  compose_rtp_packet(p);
  write_rtp_packet(p, p_Vid->f_rtp);
  const int bits = 8 * (int)n->len;
  free_packet(p);
  return bits;
}

void update_rtp_timestamp(VideoParams* p_Vid, int frame_no) {
  if (rtp_previous_frame_no == -1) {
    p_Vid->rtp_timestamp = 0;
    rtp_previous_frame_no = 0;
    return;
  }
  int64_t d = (int64_t)frame_no - rtp_previous_frame_no;
  // A large backward step is taken as a frame number that wrapped at 256: from 250 to 2, d is
  // -248, becomes 8 and adds 8000 ticks. Steps back of up to 10 stay negative and lower the
  // timestamp through unsigned wrap-around.
  if (d < -10) d += 256;
  p_Vid->rtp_timestamp = (uint32_t)(p_Vid->rtp_timestamp + (uint32_t)(int64_t)(1000 * d));
  rtp_previous_frame_no = frame_no;
}
