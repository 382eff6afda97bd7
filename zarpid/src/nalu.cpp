/*
 * Delivers NAL units from an Annex B or RTP source, cleaned for parsing. initBitsFile must run
 * first, since it fills the function table through which fetch_next_nal_unit reaches the chosen
 * reader. Each fetch then checks the start code length, strips emulation prevention in place and
 * zeroes bytes behind the shortened unit. The two zero-byte checks share the access unit state in
 * VideoParams, so the order in which they see the units decides which one counts as first.
 */
#include "nalu.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "annexb.h"
#include "fatal.h"
#include "memalloc.h"
#include "rtp.h"
#include "vlc.h"
#include "exit_codes.h"

void initBitsFile(VideoParams* p_Vid, int filemode) {
  if (filemode != 0 && filemode != 1) fatal_error("initBitsFile: Unknown bitstream file mode", EXIT_BAD_MODE);
  p_Vid->bitsfile = (BitstreamFileOps*)calloc(1, sizeof(BitstreamFileOps));
  if (!p_Vid->bitsfile) exit_out_of_memory("initBitsFile : p_Vid->bitsfile");
  if (filemode == 0) {
    p_Vid->bitsfile->open_file = OpenAnnexBFile;
    p_Vid->bitsfile->close_file = close_annex_b_file;
    p_Vid->bitsfile->get_nal_unit = GetAnnexbNALU;
    alloc_annex_b_reader(p_Vid);
  } else {
    p_Vid->bitsfile->open_file = open_rtp_file;
    p_Vid->bitsfile->close_file = close_rtp_file;
    p_Vid->bitsfile->get_nal_unit = GetRTPNALU;
  }
}

// Needs at least one byte in buf. Example: 0x67 is 0110 0111 in binary and gives forbidden_bit 0,
// nal_reference_idc 3 and nal_unit_type 7.
void decode_nal_header_byte(NalUnit* nalu) {
  const byte b = nalu->buf[0];
  nalu->forbidden_bit = (b >> 7) & 1;
  nalu->nal_reference_idc = (b >> 5) & 3;
  nalu->nal_unit_type = b & 0x1f;
}

void pad_nal_unit(NalUnit* nalu) {
  // Must come before the subtraction: n is unsigned, so a len above the capacity would wrap to a
  // huge count.
  if (nalu->len >= nalu->buf_capacity) return;
  unsigned int n = nalu->buf_capacity - nalu->len;
  if (n > (unsigned int)RBSP_PADDING) n = RBSP_PADDING;
  memset(nalu->buf + nalu->len, 0, n);
}

void grow_unit_buffer(byte** buffer, int* size, int needed) {
  if (needed <= *size) return;
  const int64_t cap = (int64_t)MAX_NAL_UNIT_SIZE + RBSP_PADDING;
  // Computed in 64 bits so that doubling cannot overflow int. A 1000-byte buffer asked for 1500
  // grows to 2000, asked for 5000 to 5000.
  int64_t grown = std::max<int64_t>((int64_t)*size * 2, needed);
  if (grown > cap) grown = std::max<int64_t>(cap, needed);
  // realloc may move the block, so pointers into the old buffer are invalid afterwards.
  byte* p = (byte*)realloc(*buffer, (size_t)grown);
  if (!p) exit_out_of_memory("grow_unit_buffer");
  *buffer = p;
  *size = (int)grown;
}

int fetch_next_nal_unit(VideoParams* p_Vid, NalUnit* nalu) {
  const int ret = p_Vid->bitsfile->get_nal_unit(p_Vid, nalu);
  if (ret < 0) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "Error while getting the NALU in file format %s, exit\n",
             p_Vid->p_Inp->FileFormat == 1 ? "RTP" : "Annex B");
    fatal_error(fatal_message_buffer, EXIT_NALU_READ);
  }
  if (ret == 0) return 0;

  check_zero_byte_non_vcl(p_Vid, nalu);

  // Starts at 1 because the header byte takes no part in the zero counting.
  const int len = remove_emulation_prevention(nalu->buf, (int)nalu->len, 1);
  if (len < 0) fatal_error("Invalid startcode emulation prevention found.", EXIT_EMULATION_PREVENTION);
  nalu->len = (unsigned int)len;
  pad_nal_unit(nalu);

  if (nalu->forbidden_bit) fatal_error("Found NALU with forbidden_bit set, bit error?", EXIT_FORBIDDEN_BIT);
  return len;
}

void check_zero_byte_non_vcl(VideoParams* p_Vid, NalUnit* nalu) {
  const int t = nalu->nal_unit_type;
  if (t >= 1 && t <= 5) return;
  if (t == 6 || t == 7 || t == 8 || t == 9 || (t >= 13 && t <= 18)) {
    if (p_Vid->access_unit_started) {
      p_Vid->access_unit_started = 0;
      p_Vid->nal_units_in_access_unit = 0;
    }
  }
  p_Vid->nal_units_in_access_unit++;
  // Annex B wants the four-byte start code for the first unit of an access unit and for parameter
  // sets (7 and 8).
  if ((p_Vid->nal_units_in_access_unit == 1 || t == 7 || t == 8) &&
      nalu->startcodeprefix_len == 3)
    printf("Warning: zero_byte shall exist\n");
}

void check_zero_byte_vcl(VideoParams* p_Vid, NalUnit* nalu) {
  const int t = nalu->nal_unit_type;
  if (t < 1 || t > 5) return;
  // A flag still set means no unit opening a new access unit came since the last call, so this
  // slice counts as first. After types 7 and 8 the slice is third and draws no warning.
  if (p_Vid->access_unit_started) p_Vid->nal_units_in_access_unit = 0;
  p_Vid->nal_units_in_access_unit++;
  p_Vid->access_unit_started = 1;
  if (p_Vid->nal_units_in_access_unit == 1 && nalu->startcodeprefix_len == 3)
    printf("warning: zero_byte shall exist\n");
}

// Returns the new length, counting the bytes before begin, or -1 for a forbidden sequence. Copying
// in place works because j never passes i. Example: 00 00 03 01 becomes 00 00 01.
int remove_emulation_prevention(byte* buf, int end, int begin) {
  if (end < begin) return end;
  int i = begin, j = begin, zeros = 0;
  while (i < end) {
    if (zeros == 2) {
      if (buf[i] < 0x03) return -1;
      if (buf[i] == 0x03) {
        if (i == end - 1) return j;  // a final 03 is dropped
        if (buf[i + 1] > 0x03) return -1;
        ++i;
        // The byte after a dropped 03 starts a new count, so 00 00 03 00 00 03 01 gives 00 00 00
        // 00 01.
        zeros = 0;
      }
    }
    buf[j] = buf[i];
    zeros = buf[i] == 0 ? zeros + 1 : 0;
    ++i;
    ++j;
  }
  return j;
}

// Returns the byte count up to and including the last nonzero byte: 67 42 80 00 00 with
// last_byte_pos 5 gives 3.
int find_rbsp_stop_bit(const byte* buf, int last_byte_pos) {
  int n = last_byte_pos;
  while (n > 0 && buf[n - 1] == 0) --n;
  if (n == 0) printf(" Panic: All zero data sequence in RBSP \n");
  return n;
}

// The fields take 23 bits and must be read in this order.
void read_nal_header_mvc_extension(NalUnitHeaderMvcExt* ext, Bitstream* s) {
  ext->non_idr_flag = read_bits_element(1, "non_idr_flag", s);
  ext->priority_id = read_bits_element(6, "priority_id", s);
  ext->view_id = read_bits_element(10, "view_id", s);
  ext->temporal_id = read_bits_element(3, "temporal_id", s);
  ext->anchor_pic_flag = read_bits_element(1, "anchor_pic_flag", s);
  ext->inter_view_flag = read_bits_element(1, "inter_view_flag", s);
  ext->reserved_one_bit = read_bits_element(1, "reserved_one_bit", s);
  if (ext->reserved_one_bit != 1) printf("Nalu Header MVC Extension: reserved_one_bit is not 1!\n");
}

void read_nal_header_3dv_extension(NalUnitHeader3dvExt* ext, Bitstream* s) {
  ext->view_idx = read_bits_element(8, "view_id", s);
  ext->depth_flag = read_bits_element(1, "depth_flag", s);
  ext->non_idr_flag = read_bits_element(1, "non_idr_flag", s);
  ext->temporal_id = read_bits_element(3, "temporal_id", s);
  ext->anchor_pic_flag = read_bits_element(1, "anchor_pic_flag", s);
  ext->inter_view_flag = read_bits_element(1, "inter_view_flag", s);
}

void skip_nal_header_svc_extension() {}
void skip_prefix_nal_unit() {}
