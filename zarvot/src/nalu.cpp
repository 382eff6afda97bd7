/*
 * Completes raw payloads, packs them into NAL units and drives one component's output from opening
 * its file to closing it. Starting output installs the writer callback and the file handle that
 * later writes depend on, then sends the first non-VCL units; a resend runs the same unit sequence
 * without touching the file setup. Those units go through nal_writer, are released straight
 * afterwards, and have their bits summed into the statistics. A depth component in Annex B mode
 * borrows the texture's file handle, so the texture has to be started first. Failed checks end the
 * program instead of returning an error code.
 */
#include "nalu.h"

#include <sys/stat.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "annexb.h"
#include "fatal.h"
#include "global.h"
#include "memalloc.h"
#include "rtp.h"
#include "exit_codes.h"

// Fields are masked to their width before being shifted, so an oversized value loses its high bits
// and cannot disturb its neighbours. nal_reference_idc 3 with type 7 gives 0x60 | 0x07 = 0x67.
// Bytes of `out` beyond the returned count are left unset.
int compose_nal_header(const NalUnit* n, byte out[4]) {
  out[0] = (byte)(((n->forbidden_bit & 1) << 7) | ((n->nal_reference_idc & 3) << 5) |
                  (n->nal_unit_type & 0x1F));
  const int type = n->nal_unit_type;
  const bool extended =
      type == NALU_TYPE_PREFIX || type == NALU_TYPE_SLC_EXT || type == NALU_TYPE_3DV_EXT;
  if (!extended) return 1;
  // This layout has an eight-bit view_id split over two bytes: seven bits follow the flag bit and
  // the lowest one opens the next byte. view_id 5 puts 0x82 in out[1] and 0x80 in out[2], before
  // the other flags are added.
  if (type == NALU_TYPE_3DV_EXT && n->svc_extension_flag == 1) {
    out[1] = (byte)(0x80 | ((n->view_id >> 1) & 0x7F));
    out[2] = (byte)(((n->view_id & 1) << 7) | ((n->depth_flag & 1) << 6) |
                    ((n->non_idr_flag & 1) << 5) | ((n->temporal_id & 7) << 2) |
                    ((n->anchor_pic_flag & 1) << 1) | (n->inter_view_flag & 1));
    return 3;
  }
  if (n->svc_extension_flag != 0) return 1;  // a type 21 unit with another flag value
  // The flag is 0 from here on, so the top bit of this byte is 0 too. view_id now takes ten bits
  // over the next two bytes: view_id 5 stores 1 in out[2] and 0x40 in out[3].
  out[1] = (byte)(((n->svc_extension_flag & 1) << 7) | ((n->non_idr_flag & 1) << 6) |
                  (n->priority_id & 0x3F));
  out[2] = (byte)((n->view_id >> 2) & 0xFF);
  out[3] = (byte)(((n->view_id & 3) << 6) | ((n->temporal_id & 7) << 3) |
                  ((n->anchor_pic_flag & 1) << 2) | ((n->inter_view_flag & 1) << 1) |
                  (n->reserved_one_bit & 1));
  return 4;
}

void write_rbsp_trailing_bits(Bitstream* bs) {
  // One byte is stored even when no bits are pending, so a full buffer has to be caught first.
  // fatal_error does not return, which keeps the store below from running.
  if (bs->byte_pos >= bs->buffer_size) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "Bitstream buffer of %d bytes is too small for the coded data", bs->buffer_size);
    fatal_error(fatal_message_buffer, EXIT_STOPPED);
  }
  // free_bits must be between 1 and 8. With the three bits 101 pending it is 5: the stop bit makes
  // 1011, and the shift by 4 gives 10110000. With nothing pending it is 8 and the byte becomes
  // 0x80.
  const int k = bs->free_bits;
  bs->streamBuffer[bs->byte_pos++] = (byte)((((unsigned)bs->current_byte << 1) | 1u) << (k - 1));
  bs->free_bits = 8;
  bs->current_byte = 0;
}

int insert_emulation_prevention_bytes(byte* dst, const byte* rbsp, int rbsp_len) {
  int out = 0;
  int zeros = 0;
  // `zeros` never passes 2, because a third zero first triggers an insertion. 00 00 01 becomes 00
  // 00 03 01, while five zero bytes become 00 00 03 00 00 03 00, which is exactly the capacity of
  // 5 + 4/2 = 7.
  for (int i = 0; i < rbsp_len; ++i) {
    const byte b = rbsp[i];
    if (zeros == 2 && b <= 0x03) {
      dst[out++] = 0x03;
      // The inserted byte breaks the run, so counting starts again with `b` itself: a zero written
      // after it counts as the first of a new run.
      zeros = 0;
    }
    dst[out++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

void pack_rbsp_into_nalu(const byte* rbsp, NalUnit* n, int rbsp_size, int nal_unit_type,
                         int nal_reference_idc, int long_start_code) {
  // Asserts disappear when NDEBUG is defined; the capacity test below stays in force in such
  // builds too.
  assert(nal_reference_idc <= 3 && nal_reference_idc >= 0);
  assert(nal_unit_type > 0 && nal_unit_type <= NALU_TYPE_SLC_EXT);
  assert(rbsp_size < MAXRBSPSIZE);
  // The buffer must take the worst growth; a unit allocated smaller is refused
  // before anything is written past it.
  if (rbsp_size < 0 || (unsigned)emulation_prevention_capacity(rbsp_size) > n->buf_capacity) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "pack_rbsp_into_nalu: NAL unit buffer of %u bytes cannot take an RBSP of %d bytes",
             n->buf_capacity, rbsp_size);
    fatal_error(fatal_message_buffer, EXIT_STOPPED);
  }
  // The header lives in these fields and is not part of buf or len; compose_nal_header turns them
  // into bytes. A caller that wants svc_extension_flag set has to do so after this call, which
  // resets it.
  n->nal_reference_idc = nal_reference_idc;
  n->nal_unit_type = nal_unit_type;
  n->forbidden_bit = 0;
  n->startcodeprefix_len = long_start_code ? 4 : 3;
  n->svc_extension_flag = 0;
  n->len = (unsigned)insert_emulation_prevention_bytes(n->buf, rbsp, rbsp_size);
}

int write_access_unit_delimiter(VideoParams* p_Vid) {
  switch (p_Vid->slice_type) {
    case P_SLICE: p_Vid->primary_pic_type = 1; break;
    case B_SLICE: p_Vid->primary_pic_type = 2; break;
    case I_SLICE: p_Vid->primary_pic_type = 0; break;
    default: break;  // SP and SI keep the previous value
  }
  // Three type bits, the stop bit and four zero bits already form a complete RBSP, so
  // write_rbsp_trailing_bits is not needed. A P slice gives 0x30 and a B slice 0x50.
  const byte rbsp = (byte)(((p_Vid->primary_pic_type & 7) << 5) | 0x10);
  NalUnit* n = AllocNALU(NONVCL_NALU_SIZE);
  pack_rbsp_into_nalu(&rbsp, n, 1, NALU_TYPE_AUD, 0, 1);
  n->startcodeprefix_len = 4;
  const int bits = p_Vid->nal_writer(p_Vid, n);
  ReleaseNALU(n);
  return bits;
}

int append_cabac_zero_words(VideoParams* p_Vid, NalUnit* n, CodingStatistics* stats) {
  static const int mb_width_c[4] = {0, 8, 8, 16};
  static const int mb_height_c[4] = {0, 8, 16, 16};
  // A format outside 0 to 3 is treated as 0, which keeps the table lookups in bounds and makes
  // chroma add nothing.
  const int cf = p_Vid->colour_format >= 0 && p_Vid->colour_format <= 3 ? p_Vid->colour_format : 0;
  // Size of one uncompressed macroblock in bits. For 4:2:0 at 8 bits this is 2048 for luma plus 2
  // * 8 * 8 * 8 = 1024 for chroma, 3072 in all.
  const int64_t raw_mb_bits =
      256LL * p_Vid->BitDepthY + 2LL * mb_width_c[cf] * mb_height_c[cf] * p_Vid->BitDepthC;
  // 64-bit: the same value wherever 32 bits do not overflow.
  const int64_t needed =
      (3 * (32LL * p_Vid->cabac_bin_count - (int64_t)p_Vid->PicSizeInMbs * raw_mb_bits) + 1023) /
      1024;
  if (needed <= p_Vid->vcl_bytes_in_picture) return 0;
  const int64_t missing = needed - p_Vid->vcl_bytes_in_picture;
  printf("Inserting %d/%d cabac_zero_word syntax elements/bytes (Clause 7.4.2.10)\n",
         (int)((missing + 2) / 3), (int)missing);
  // Rounds up to whole three-byte words: 4 missing bytes need 2 words, so 6 bytes are appended.
  const int64_t words = (missing - 1) / 3 + 1;
  const int64_t new_len = (int64_t)n->len + 3 * words;
  if (new_len > 0x7FFFFFFF) {
    fatal_error("append_cabac_zero_words: the stuffed NAL unit exceeds 2 GB", EXIT_STOPPED);
  }
  if ((uint64_t)new_len > n->buf_capacity) {
    // The unit owns its buffer and nothing points into it: grow it to fit.
    byte* grown = (byte*)realloc(n->buf, (size_t)new_len);
    if (!grown) exit_out_of_memory("append_cabac_zero_words: n->buf");
    n->buf = grown;
    n->buf_capacity = (unsigned)new_len;
  }
  byte* p = n->buf + n->len;
  // The 03 is written directly because the payload has already been through emulation prevention;
  // a second pass over the unit would escape the existing 03 bytes again.
  for (int64_t w = 0; w < words; ++w, p += 3) {
    p[0] = 0x00;
    p[1] = 0x00;
    p[2] = 0x03;
  }
  n->len = (unsigned)new_len;
  if (p_Vid->slice_type >= 0 && p_Vid->slice_type < NUM_SLICE_TYPES)
    stats->bit_use_stuffing[p_Vid->slice_type] += 8 * 3 * words;
  return (int)(3 * words);
}

namespace {

// Writes a unit built by its owner and releases it; returns its bits.
int write_and_release(VideoParams* p_Vid, NalUnit* n) {
  const int bits = p_Vid->nal_writer(p_Vid, n);
  ReleaseNALU(n);
  return bits;
}

[[noreturn]] void output_mode_not_supported(int mode) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "Output File Mode %d not supported", mode);
  fatal_error(fatal_message_buffer, EXIT_UNSUPPORTED);
}

// Refuses an RTP file for the depth component that is the texture's output
// file (same name or another path to it): opening it would truncate what the
// texture component has written.
void refuse_texture_output_file(VideoParams* p_Vid, const InputParams* p_Inp) {
  const VideoParams* texture = p_Vid->partner_vid;
  if (!texture) return;
  FILE* texture_file = texture->f_rtp ? texture->f_rtp : texture->f_annexb;
  if (!texture_file) return;
  // Device and inode numbers identify a file whatever path leads to it, so links are caught as
  // well. If the depth file does not exist yet, stat fails and only the name comparison counts.
  struct stat own, other;
  const bool same =
      (p_Vid->partner_inp && strcmp(p_Vid->partner_inp->OutputFile, p_Inp->OutputFile) == 0) ||
      (stat(p_Inp->OutputFile, &own) == 0 && fstat(fileno(texture_file), &other) == 0 &&
       own.st_dev == other.st_dev && own.st_ino == other.st_ino);
  if (same) {
    char message[FATAL_MESSAGE_SIZE + sizeof(p_Inp->OutputFile)];
    snprintf(message, sizeof(message),
             "The depth component's RTP file '%s' is the texture component's output file; "
             "set a different OutputFile for the depth component",
             p_Inp->OutputFile);
    fatal_error(message, EXIT_BITSTREAM);
  }
}

void install_output(VideoParams* p_Vid, InputParams* p_Inp) {
  switch (p_Inp->OutFileMode) {
    case 0:
      p_Vid->nal_writer = write_annexb_nal_unit;
      if (p_Vid->is_depth) {
        // The depth component writes into the texture component's byte stream.
        if (!p_Vid->partner_vid || !p_Vid->partner_vid->f_annexb)
          fatal_error(
              "The depth component writes into the texture component's Annex B file, but "
              "the texture component has no Annex B output (OutFileMode 0)",
              EXIT_BITSTREAM);
        // This is the same FILE, not a second handle, so units of both components land in one
        // stream in the order they are written.
        p_Vid->f_annexb = p_Vid->partner_vid->f_annexb;
      } else {
        p_Vid->f_annexb = fopen(p_Inp->OutputFile, "wb");
        if (!p_Vid->f_annexb) {
          exit_with_error(EXIT_STOPPED, "Fatal: cannot open Annex B bytestream file '%s', exit (-1)\n",
                          p_Inp->OutputFile);
        }
      }
      break;
    case 1:
      p_Vid->nal_writer = RTPWriteNALU;
      // This has to come before fopen, since mode "wb" empties an existing file as soon as it is
      // opened.
      if (p_Vid->is_depth) refuse_texture_output_file(p_Vid, p_Inp);
      p_Vid->f_rtp = fopen(p_Inp->OutputFile, "wb");
      if (!p_Vid->f_rtp) {
        exit_with_error(EXIT_STOPPED, "Fatal: cannot open bitstream file '%s', exit (-1)\n",
                        p_Inp->OutputFile);
      }
      break;
    default: output_mode_not_supported(p_Inp->OutFileMode);
  }
}

// The units of the stream start, in their order. `first` selects the
// bookkeeping of the stream start (else that of a repetition).
int write_first_units(VideoParams* p_Vid, InputParams* p_Inp, bool first) {
  CodingStatistics* stats = p_Vid->p_Stats;
  int bits = 0;
  // A delimiter only where an access unit starts (SendAUD 1), or per view (2).
  if (access_unit_delimiter_due(p_Vid, first)) bits += write_access_unit_delimiter(p_Vid);
  if (!p_Vid->is_depth) bits += write_and_release(p_Vid, build_sps_nal_unit(p_Vid));
  if (p_Inp->NumOfViews > 1) {
    const int subset_bits = write_and_release(p_Vid, build_subset_sps_nal_unit(p_Vid));
    bits += subset_bits;
    if (first)
      stats->extra_param_set_bits += subset_bits;
    else
      stats->view_nonvcl_bits[1] = subset_bits;
    if (p_Vid->is_depth && p_Inp->AcquisitionIdc == 0) {
      const int dps_bits = write_and_release(p_Vid, build_dps_nal_unit(p_Vid));
      bits += dps_bits;
      stats->view_nonvcl_bits[1] = dps_bits;
    }
  } else {
    // A single-view depth component still needs the subset SPS its PPS
    // names: depth slices are resolved through subset sets.
    if (p_Vid->is_depth) {
      const int subset_bits = write_and_release(p_Vid, build_subset_sps_nal_unit(p_Vid));
      bits += subset_bits;
      if (first) stats->extra_param_set_bits += subset_bits;
    }
    if (first) stats->view_nonvcl_bits[1] = 0;
  }
  if (p_Inp->GenerateMultiplePPS) {
    for (int pos = 0; pos < 3; ++pos) bits = write_pps_nal_unit(p_Vid, bits, pos);
  } else {
    bits = write_pps_nal_unit(p_Vid, bits, 0);
  }
  if (p_Inp->GenerateSEIMessage)
    bits += write_and_release(p_Vid, build_user_data_sei_nal_unit(p_Vid));
  // Assigned, not added: the field holds the bits of the latest run only.
  stats->non_vcl_bits = bits;
  if (p_Inp->NumOfViews > 1) stats->view_nonvcl_bits[0] = bits - stats->view_nonvcl_bits[1];
  return bits;
}

}  // namespace

// Takes the running total and returns it enlarged, so callers assign the result; adding it to
// their total would count the earlier bits twice.
int write_pps_nal_unit(VideoParams* p_Vid, int bits, int position) {
  return bits + write_and_release(p_Vid, build_pps_nal_unit(p_Vid, position));
}

int start_bitstream_output(VideoParams* p_Vid, InputParams* p_Inp) {
  install_output(p_Vid, p_Inp);
  return write_first_units(p_Vid, p_Inp, true);
}

// Needs the writer and file that start_bitstream_output installed, because the units go out
// through nal_writer at once.
int resend_parameter_sets(VideoParams* p_Vid) {
  return write_first_units(p_Vid, p_Vid->p_Inp, false);
}

// OutFileMode must still have the value used at the start, as it decides which handle is closed.
void terminate_bitstream_output(VideoParams* p_Vid, InputParams* p_Inp) {
  switch (p_Inp->OutFileMode) {
    case 0:
      // The depth component's handle is the texture's, closed by the texture.
      if (p_Vid->is_depth) {
        p_Vid->f_annexb = nullptr;
        return;
      }
      if (p_Vid->f_annexb) {
        const int failed = fclose(p_Vid->f_annexb);
        p_Vid->f_annexb = nullptr;
        if (failed) {
          exit_with_error(EXIT_STOPPED, "Fatal: cannot close Annex B bytestream file, exit (-1)\n");
        }
      }
      break;
    case 1:
      // Each component, depth included, closes its own RTP file.
      if (p_Vid->f_rtp) {
        // fclose runs even after a failed flush, and the OR keeps a failure of either call. The
        // handle is cleared before the error exit, so nothing can use the closed file.
        const int flush_failed = fflush(p_Vid->f_rtp);
        const int failed = fclose(p_Vid->f_rtp) | flush_failed;
        p_Vid->f_rtp = nullptr;
        if (failed) {
          exit_with_error(EXIT_STOPPED, "Fatal: cannot close RTP file, exit (-1)\n");
        }
      }
      break;
    default: output_mode_not_supported(p_Inp->OutFileMode);
  }
}

// Released entries are set to null, so a second call finds nothing to do. The active PPS and DPS
// are aliases into their lists and are only cleared, since releasing them too would free them
// twice; the active SPS is in no list here and is released itself.
void release_all_parameter_sets(VideoParams* p_Vid) {
  for (int i = 0; i < MAX_PPS; ++i) {
    if (p_Vid->pps_list[i]) {
      ReleasePPS(p_Vid->pps_list[i]);
      p_Vid->pps_list[i] = nullptr;
    }
  }
  p_Vid->active_pps = nullptr;  // one of the list's entries
  if (p_Vid->active_sps) {
    ReleaseSPS(p_Vid->active_sps);
    p_Vid->active_sps = nullptr;
  }
  for (int i = 0; i < MAX_DPS; ++i) {
    if (p_Vid->dps_list[i]) {
      ReleaseDPS(p_Vid->dps_list[i]);
      p_Vid->dps_list[i] = nullptr;
    }
  }
  p_Vid->active_dps = nullptr;  // one of the list's entries
}
