// RBSP completion, NAL unit packing and the output of a component: the
// stream start with its first non-VCL units, their repetition, the stream end.
#pragma once

#include <cstdint>

#include "bitstream.h"
#include "nalucommon.h"
#include "parsetcommon.h"

struct VideoParams;
struct InputParams;
struct CodingStatistics;

// Largest size of an RBSP of `rbsp_len` bytes after emulation prevention.
constexpr int emulation_prevention_capacity(int rbsp_len) {
  return rbsp_len > 0 ? rbsp_len + (rbsp_len - 1) / 2 : 0;
}

// Buffer of a non-VCL unit (parameter sets, SEI, access unit delimiter):
// room for any RBSP below MAXRBSPSIZE after emulation prevention.
constexpr int NONVCL_NALU_SIZE = emulation_prevention_capacity(MAXRBSPSIZE);

// Header byte and header extension of a unit as written before its payload:
// 1 byte, plus 3 (multiview extension: types 14, 20 and 21 with
// svc_extension_flag 0) or 2 (3D-video extension: type 21 with flag 1).
// Returns the number of bytes stored in `out`.
int compose_nal_header(const NalUnit* n, byte out[4]);

// Stop bit and zero bits up to the byte boundary; the pending byte is stored.
void write_rbsp_trailing_bits(Bitstream* bs);

// Copies the RBSP into `dst` with emulation prevention and returns the new
// length. `dst` must hold emulation_prevention_capacity(rbsp_len) bytes.
int insert_emulation_prevention_bytes(byte* dst, const byte* rbsp, int rbsp_len);

// Fills the unit: header fields, start-code length 4 (long_start_code set)
// or 3, svc_extension_flag 0, and the emulation-prevented payload.
void pack_rbsp_into_nalu(const byte* rbsp, NalUnit* n, int rbsp_size, int nal_unit_type,
                         int nal_reference_idc, int long_start_code);

// Writes an access unit delimiter for the current slice type through
// nal_writer; returns its bits.
int write_access_unit_delimiter(VideoParams* p_Vid);

// cabac_zero_word stuffing of a CABAC picture, appended to its last slice
// unit; returns the bytes appended.
int append_cabac_zero_words(VideoParams* p_Vid, NalUnit* n, CodingStatistics* stats);

// Writes pps_list[position] as a NAL unit; returns bits + the unit's bits.
int write_pps_nal_unit(VideoParams* p_Vid, int bits, int position);

// Installs nal_writer, opens (texture, or RTP depth) or shares (Annex B
// depth) the output file and writes the first non-VCL units; returns their bits.
int start_bitstream_output(VideoParams* p_Vid, InputParams* p_Inp);

// Writes the units of the stream start again; returns their bits.
int resend_parameter_sets(VideoParams* p_Vid);

// Closes the component's output file.
void terminate_bitstream_output(VideoParams* p_Vid, InputParams* p_Inp);
