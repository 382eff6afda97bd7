// NAL unit delivery: file-format table, fetch with cleaning, header extensions.
#pragma once

#include "global.h"

void initBitsFile(VideoParams* p_Vid, int filemode);

// Delivers the next NAL unit with emulation prevention removed; returns its
// length (header byte included) or 0 at the end of the stream.
int fetch_next_nal_unit(VideoParams* p_Vid, NalUnit* nalu);

void check_zero_byte_non_vcl(VideoParams* p_Vid, NalUnit* nalu);
void check_zero_byte_vcl(VideoParams* p_Vid, NalUnit* nalu);

int remove_emulation_prevention(byte* buf, int end, int begin);
int find_rbsp_stop_bit(const byte* buf, int last_byte_pos);

// Sets forbidden_bit, nal_reference_idc and nal_unit_type from the header byte.
void decode_nal_header_byte(NalUnit* nalu);
// Zeros the padding after the unit's payload.
void pad_nal_unit(NalUnit* nalu);
// Grows a unit buffer of *size bytes to at least needed bytes (doubling, at
// most MAX_NAL_UNIT_SIZE + RBSP_PADDING), keeping its bytes; exits with 100
// when the memory is not there.
void grow_unit_buffer(byte** buffer, int* size, int needed);

void read_nal_header_mvc_extension(NalUnitHeaderMvcExt* ext, Bitstream* s);
void read_nal_header_3dv_extension(NalUnitHeader3dvExt* ext, Bitstream* s);
void skip_nal_header_svc_extension();
void skip_prefix_nal_unit();
