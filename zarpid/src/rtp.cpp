/*
 * Reads NAL units from a file of stored RTP packets, each preceded by a four-byte length and a
 * four-byte time field. GetRTPNALU is the working entry point: it has RTPReadPacket fetch one
 * packet, which DecomposeRTPpacket splits into header fields and payload, and copies the payload
 * into the caller's NAL unit. The file descriptor and last sequence number live in VideoParams, so
 * open_rtp_file must come first.
 */
#include "rtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "memalloc.h"
#include "nalu.h"
#include "scope_release.h"
#include "exit_codes.h"

namespace {

// Reads up to n bytes, retrying short reads; returns the bytes read.
int read_fully(int fd, byte* dst, int n) {
  // End of file and read errors both end the loop, so callers detect either by a count below n. An
  // interrupted call is simply repeated.
  int got = 0;
  while (got < n) {
    const ssize_t r = read(fd, dst + got, (size_t)(n - got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += (int)r;
  }
  return got;
}

}  // namespace

void open_rtp_file(VideoParams* p_Vid, const char* fn) {
  p_Vid->rtp_file = open(fn, O_RDONLY);
  if (p_Vid->rtp_file == -1) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "Cannot open RTP file '%s'", fn);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  // Real sequence numbers are 0 to 65535, so -1 marks that no packet has been seen yet.
  p_Vid->rtp_previous_sequence_number = -1;
}

void close_rtp_file(VideoParams* p_Vid) {
  if (p_Vid->rtp_file != -1) {
    close(p_Vid->rtp_file);
    p_Vid->rtp_file = -1;
  }
}

int DecomposeRTPpacket(RtpPacket* p) {
  const byte* h = p->packet;
  // The first byte holds version, padding, extension and CSRC count, the second the marker and
  // payload type. Bytes 0x80 0xE0 give v = 2, m = 1 and pt = 96.
  p->v = (h[0] >> 6) & 0x03;
  p->p = (h[0] >> 5) & 0x01;
  p->x = (h[0] >> 4) & 0x01;
  p->cc = h[0] & 0x0f;
  p->m = (h[1] >> 7) & 0x01;
  p->pt = h[1] & 0x7f;
  uint16_t seq;
  uint32_t ts, ssrc;
  // Copying avoids unaligned access to the byte buffer; the fields are in network order.
  memcpy(&seq, h + 2, 2);
  memcpy(&ts, h + 4, 4);
  memcpy(&ssrc, h + 8, 4);
  p->seq = ntohs(seq);
  p->timestamp = ntohl(ts);
  p->ssrc = ntohl(ssrc);

  // Padding, extensions and CSRC entries would change where the payload begins or ends, so only
  // the plain fixed header is accepted.
  if (p->v != 2 || p->p != 0 || p->x != 0 || p->cc != 0) {
    printf("DecomposeRTPpacket, RTP header consistency problem, header follows\n");
    dump_rtp_header(p);
    return -1;
  }
  p->paylen = p->packlen - RTP_HEADER_SIZE;
  memcpy(p->payload, p->packet + RTP_HEADER_SIZE, (size_t)p->paylen);
  return 0;
}

void dump_rtp_header(RtpPacket* p) {
  const int n = p->packlen < 30 ? p->packlen : 30;
  for (int i = 0; i < n; ++i) printf("%02x ", p->packet[i]);
  printf("Version (V): %d\n", p->v);
  printf("Padding (P): %d\n", p->p);
  printf("Extension (X): %d\n", p->x);
  printf("CSRC count (CC): %d\n", p->cc);
  printf("Marker bit (M): %d\n", p->m);
  printf("Payload Type (PT): %d\n", p->pt);
  printf("Sequence Number: %d\n", p->seq);
  printf("Timestamp: %d\n", (int)p->timestamp);
  printf("SSRC: %d\n", (int)p->ssrc);
}

int RTPReadPacket(RtpPacket* p, int bitstream) {
  const off_t start = lseek(bitstream, 0, SEEK_CUR);
  byte field[4];
  if (read_fully(bitstream, field, 4) < 4) return 0;
  // The length is little-endian whatever the host: 2C 01 00 00 gives 300. A set top bit makes it
  // negative, which the range test rejects.
  const int32_t packlen = (int32_t)((uint32_t)field[0] | ((uint32_t)field[1] << 8) |
                                    ((uint32_t)field[2] << 16) | ((uint32_t)field[3] << 24));
  // The time field is consumed only to reach the packet.
  if (read_fully(bitstream, field, 4) < 4) {
    lseek(bitstream, start, SEEK_SET);
    exit_with_error(EXIT_STOPPED, "RTPReadPacket: File corruption, could not read Timestamp, exit\n");
  }
  // The packet must hold the header and a NAL unit header byte, and fit the buffers.
  if (packlen <= RTP_HEADER_SIZE || packlen > MAXRTPPACKETSIZE) {
    printf("RTPReadPacket: packet length %d outside %d..%d\n", packlen, RTP_HEADER_SIZE + 1,
           MAXRTPPACKETSIZE);
    return -1;
  }
  p->packlen = packlen;
  if (read_fully(bitstream, p->packet, packlen) != packlen) {
    exit_with_error(EXIT_STOPPED, "RTPReadPacket: File corruption, could not read %d bytes\n", packlen);
  }
  if (DecomposeRTPpacket(p) < 0) {
    exit_with_error(EXIT_RTP_PACKET, "Errors reported by DecomposePacket(), exit\n");
  }
  return packlen;
}

int GetRTPNALU(VideoParams* p_Vid, NalUnit* nalu) {
  RtpPacket* p = (RtpPacket*)calloc(1, sizeof(RtpPacket));
  if (!p) exit_out_of_memory("GetRTPNALU-1");
  p->packet = (byte*)malloc(MAXRTPPACKETSIZE);
  if (!p->packet) exit_out_of_memory("GetRTPNALU-2");
  p->payload = (byte*)malloc(MAXRTPPACKETSIZE);
  if (!p->payload) exit_out_of_memory("GetRTPNALU-3");
  ScopeRelease release([&] {
    free(p->payload);
    free(p->packet);
    free(p);
  });

  const int ret = RTPReadPacket(p, p_Vid->rtp_file);
  // Until a payload is copied, the unit is marked as empty with its forbidden bit set.
  nalu->forbidden_bit = 1;
  nalu->len = 0;
  int result = ret;
  if (ret > 0) {
    // The capacity must also cover the padding that pad_nal_unit appends.
    if ((unsigned int)p->paylen + RBSP_PADDING > nalu->buf_capacity) {
      printf("GetRTPNALU: NAL unit of %d bytes does not fit\n", p->paylen);
      result = -1;
    } else {
      // The first packet is measured against its own predecessor, so its gap is 0.
      const int previous = p_Vid->rtp_previous_sequence_number < 0
                               ? p->seq - 1
                               : p_Vid->rtp_previous_sequence_number;
      // The 16-bit cast handles wraparound: 65535 followed by 0 gives 0, and 10 followed by 13
      // gives 2. A repeated number gives 65535.
      nalu->rtp_sequence_gap = (uint16_t)(p->seq - previous - 1);
      p_Vid->rtp_previous_sequence_number = p->seq;
      memcpy(nalu->buf, p->payload, (size_t)p->paylen);
      nalu->len = (unsigned int)p->paylen;
      pad_nal_unit(nalu);
      decode_nal_header_byte(nalu);
      if (nalu->rtp_sequence_gap != 0)
        printf("Warning: RTP sequence number discontinuity detected\n");
      result = p->paylen;
    }
  }
  return result;
}
