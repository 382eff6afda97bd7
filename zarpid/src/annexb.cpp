#include "annexb.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "nalu.h"
#include "exit_codes.h"

namespace {

// Refills the input buffer; 0 when the file has nothing more.
int refill(AnnexBReader* r) {
  ssize_t n;
  do {
    n = read(r->BitStreamFile, r->iobuffer, (size_t)r->iIOBufferSize);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    r->is_eof = 1;
    r->bytesinbuffer = 0;
    return 0;
  }
  r->bytesinbuffer = (int)n;
  r->iobufferread = r->iobuffer;
  return (int)n;
}

// The next byte; a zero byte with is_eof set once the file is exhausted.
inline byte getbyte(AnnexBReader* r) {
  if (r->bytesinbuffer > 0 || refill(r)) {
    r->bytesinbuffer--;
    return *r->iobufferread++;
  }
  return 0;
}

// Room for one more byte of the unit in the work buffer; false when the unit
// would pass the longest a valid stream carries.
bool room_for_byte(AnnexBReader* r, int pos) {
  if (pos >= r->max_unit_size) return false;
  grow_unit_buffer(&r->Buf, &r->buf_size, std::min(pos + 1, r->max_unit_size));
  return true;
}

}  // namespace

void alloc_annex_b_reader(VideoParams* p_Vid) {
  AnnexBReader* r = (AnnexBReader*)calloc(1, sizeof(AnnexBReader));
  if (!r) fatal_error("Memory allocation for Annex_B file failed", EXIT_MEMORY_FILE);
  r->buf_size = (int)p_Vid->nal_unit->buf_capacity;
  r->Buf = (byte*)malloc(r->buf_size > 0 ? (size_t)r->buf_size : 1);
  if (!r->Buf) {
    free(r);
    fatal_error("GetAnnexbNALU: Buf", EXIT_ANNEXB_BUFFER);
  }
  r->max_unit_size = MAX_NAL_UNIT_SIZE;
  r->BitStreamFile = -1;
  r->first_unit = 1;
  p_Vid->annex_b_reader = r;
}

void free_annex_b_reader(VideoParams* p_Vid) {
  AnnexBReader* r = p_Vid->annex_b_reader;
  if (!r) return;
  free(r->Buf);
  free(r->iobuffer);
  free(r);
  p_Vid->annex_b_reader = nullptr;
}

void OpenAnnexBFile(VideoParams* p_Vid, const char* fn) {
  AnnexBReader* r = p_Vid->annex_b_reader;
  if (r->iobuffer) fatal_error("OpenAnnexBFile: tried to open Annex B file twice", EXIT_BITSTREAM);
  r->BitStreamFile = open(fn, O_RDONLY);
  if (r->BitStreamFile == -1) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "Cannot open Annex B ByteStream file '%s'",
             fn);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  r->iIOBufferSize = ANNEXB_BUFFER_SIZE;
  r->iobuffer = (byte*)malloc((size_t)r->iIOBufferSize);
  if (!r->iobuffer) fatal_error("OpenAnnexBFile: cannot allocate IO buffer", EXIT_BITSTREAM);
  r->is_eof = 0;
  r->bytesinbuffer = 0;
  r->iobufferread = r->iobuffer;
  refill(r);
}

void close_annex_b_file(VideoParams* p_Vid) {
  AnnexBReader* r = p_Vid->annex_b_reader;
  if (!r) return;
  if (r->BitStreamFile != -1) {
    close(r->BitStreamFile);
    r->BitStreamFile = -1;
  }
  free(r->iobuffer);
  r->iobuffer = nullptr;
}

void rewind_annex_b_reader(AnnexBReader* annex_b) {
  annex_b->bytesinbuffer = 0;
  annex_b->is_eof = 0;
  annex_b->iobufferread = annex_b->iobuffer;
}

int GetAnnexbNALU(VideoParams* p_Vid, NalUnit* nalu) {
  AnnexBReader* r = p_Vid->annex_b_reader;
  byte* buf = r->Buf;
  int limit = r->buf_size;
  int pos = 0;

  // A start code directly followed by another one (or by the end of the file)
  // delimits no unit; such empty units are passed over.
  for (;;) {
    // Start code: either consumed by the previous call or read now.
    int64_t zeros = 0;
    int found_one = 0;
    if (r->next_start_code_length == 3 || r->next_start_code_length == 4) {
      zeros = r->next_start_code_length - 1;
      found_one = 1;
    } else {
      for (;;) {
        const byte b = getbyte(r);
        if (r->is_eof) break;
        if (b != 0) {
          found_one = b == 1;
          break;
        }
        ++zeros;
      }
      if (r->is_eof) {
        if (zeros == 0) return 0;
        printf("GetAnnexbNALU can't read start code\n");
        return -1;
      }
    }
    if (!found_one || zeros < 2) {
      printf("GetAnnexbNALU: no Start Code at the beginning of the NALU, return -1\n");
      return -1;
    }
    if (zeros == 2) {
      nalu->startcodeprefix_len = 3;
    } else {
      nalu->startcodeprefix_len = 4;
      if (zeros > 3 && !r->first_unit) {
        printf("GetAnnexbNALU: The leading_zero_8bits syntax can only be present in the first "
               "byte stream NAL unit, return -1\n");
        return -1;
      }
    }
    r->first_unit = 0;

    // Scan the unit up to the next start code or the end of the file. Runs of
    // more than three zero bytes are kept as three: inside a unit they are
    // invalid either way, and before a start code they are dropped.
    pos = 0;
    int run = 0;  // zero bytes seen at the end of the unit
    r->next_start_code_length = 0;
    for (;;) {
      const byte b = getbyte(r);
      if (r->is_eof) {
        pos -= run < 3 ? run : 3;  // trailing zero bytes are not part of the unit
        break;
      }
      if (b == 0) {
        if (run < 3) {
          if (pos >= limit) {
            if (!room_for_byte(r, pos)) goto too_long;
            buf = r->Buf;
            limit = r->buf_size;
          }
          buf[pos++] = 0;
        }
        ++run;
        continue;
      }
      if (b == 1 && run >= 2) {
        pos -= run < 3 ? run : 3;
        r->next_start_code_length = run >= 3 ? 4 : 3;
        break;
      }
      if (pos >= limit) {
        if (!room_for_byte(r, pos)) goto too_long;
        buf = r->Buf;
        limit = r->buf_size;
      }
      buf[pos++] = b;
      run = 0;
    }
    if (pos > 0) break;
    printf("GetAnnexbNALU: empty NAL unit skipped\n");
    if (r->next_start_code_length == 0) return 0;
  }

  if (pos > r->max_unit_size) goto too_long;
  if ((unsigned int)pos + RBSP_PADDING > nalu->buf_capacity) {
    int capacity = (int)nalu->buf_capacity;
    grow_unit_buffer(&nalu->buf, &capacity, pos + RBSP_PADDING);
    nalu->buf_capacity = (unsigned int)capacity;
  }
  memcpy(nalu->buf, buf, (size_t)pos);
  nalu->len = (unsigned int)pos;
  pad_nal_unit(nalu);
  decode_nal_header_byte(nalu);
  nalu->rtp_sequence_gap = 0;
  return pos;

too_long:
  printf("GetAnnexbNALU: NAL unit longer than %d bytes, return -1\n", r->max_unit_size);
  return -1;
}
