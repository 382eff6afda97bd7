/*
 * Splits an SEI NAL unit into its messages, hands each known type to its reader and stores the few
 * results the decoder keeps. A reader wraps its payload in a PayloadReader, takes the fields in
 * bitstream order and tests counts with count_fits() before looping on them. Many fields are read
 * and dropped; what lasts goes into VideoParams: the active SPS, the recovery point, the depth
 * model and the tone map. Buffering period and picture timing need a valid SPS, because it gives
 * the widths of their fields. A stored tone map is copied into a picture by take_tone_mapping(),
 * which also counts down its repetition period.
 */
#include "sei.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "3dv_acquisition.h"
#include "activation.h"
#include "fmo.h"
#include "header.h"
#include "memalloc.h"
#include "vlc.h"

namespace {

// A message skipped, on standard output as the decoder's other warnings
// about the stream; decoding goes on.
__attribute__((format(printf, 1, 2))) void sei_warning(const char* format, ...) {
  // The prefix and the line end are added here, so a caller's format carries neither.
  printf("Warning: SEI: ");
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  putchar('\n');
}

// A payload of its own: a copy with zero bytes after it, read by bits. A
// read past the payload gives 0 and marks the reader `overrun`.
class PayloadReader {
 public:
  // The copy is owned by the reader, so the unit's buffer is not touched by any read. The eight
  // extra bytes are not counted in bs_.length, which is how a code that runs into them is told
  // from one that ends inside the payload. A negative or zero size gives a reader with no bits
  // left.
  PayloadReader(const byte* payload, int size)
      : data_((size_t)std::max(size, 0) + 8, 0) {
    if (size > 0) memcpy(data_.data(), payload, (size_t)size);
    bs_.streamBuffer = data_.data();
    bs_.length = bs_.rbsp_bytes = std::max(size, 0);
  }
  // bs_.length counts bytes while bit_pos counts bits, hence the factor 8; the result is 64 bits
  // wide so that callers can compare large products with it.
  int64_t bits_left() const { return (int64_t)bs_.length * 8 - bs_.bit_pos; }
  bool overrun() const { return overrun_; }

  // Reads n bits, at most 32, as an unsigned value. A width of 0 consumes nothing and returns 0,
  // which lets callers pass computed widths without a special case. A field that does not fit
  // whole is not read in part: the reader fails instead.
  uint32_t u(int n, const char* name) {
    if (n <= 0) return 0;
    if (n > bits_left()) return fail();
    return (uint32_t)read_bits_element(n, name, &bs_);
  }
  bool flag(const char* name) { return u(1, name) != 0; }
  // A signed value of n bits in two's complement.
  int32_t i(int n, const char* name) {
    // Sign extension by flipping and subtracting the top bit. For n = 5 and bits 11111, v is 31,
    // sign is 16, 31 ^ 16 is 15, and 15 - 16 gives -1; for 00011 it is 19 - 16 = 3. A width of 32
    // needs no extension, and a width of 0 has no sign bit to shift to.
    const uint32_t v = u(n, name);
    if (n <= 0 || n >= 32) return (int32_t)v;
    const uint32_t sign = 1u << (n - 1);
    return (int32_t)((v ^ sign) - sign);
  }
  // Unsigned Exp-Golomb. A code of len bits has len >> 1 leading zeros, and info holds the bits
  // after the first 1. For 00101, len is 5 and info is 1, so the value is 4 + 1 - 1 = 4. The sum
  // is formed in 64 bits and then cut to 32.
  uint32_t ue(const char*) {
    int info = 0;
    const int len = read_exp_golomb_code(bs_.streamBuffer, bs_.bit_pos, &info, bs_.length);
    // A code may begin in the payload and end in the added zero bytes; comparing its length with
    // the bits left rejects it before the position moves.
    if (len < 0 || len > bits_left()) return fail();
    bs_.bit_pos += len;
    return (uint32_t)(((uint64_t)1 << (len >> 1)) + (uint32_t)info - 1);
  }
  // Signed Exp-Golomb: odd codes are positive and even ones zero or negative, so k = 1, 2, 3, 4
  // gives 1, -1, 2, -2. The 64-bit result holds the value of the largest k as well.
  int64_t se(const char* name) {
    const uint32_t k = ue(name);
    return (k & 1) ? (int64_t)(k / 2) + 1 : -(int64_t)(k / 2);
  }

 private:
  // The mark is never cleared, and moving the position to the end makes later fixed-width reads
  // fail too. A reader can therefore take a run of fields and test overrun() once, before it
  // stores anything.
  uint32_t fail() {
    overrun_ = true;
    bs_.bit_pos = bs_.length * 8;
    return 0;
  }
  std::vector<byte> data_;
  Bitstream bs_{};
  bool overrun_ = false;
};

// A count read from the payload is used only when it lies in [0, limit] and
// `per_item` bits for each item fit in what is left; else the message is
// skipped with a warning naming the element.
bool count_fits(PayloadReader& r, const char* message, const char* element, uint32_t count,
                uint32_t limit, int per_item) {
  // This test comes first because a failed read returns 0, which would otherwise pass as a valid
  // count.
  if (r.overrun()) {
    sei_warning("%s ends before %s: the message is skipped", message, element);
    return false;
  }
  // The product is taken in 64 bits, so a count near UINT32_MAX cannot wrap and slip through. With
  // per_item 0 only the limit is tested. For a "minus1" element the caller passes the coded value,
  // so the bit test covers one item fewer than will be read; the reader's own end check still
  // covers that last item.
  if (count > limit || (int64_t)count * per_item > r.bits_left()) {
    sei_warning("%s: %s %u is out of range: the message is skipped", message, element, count);
    return false;
  }
  return true;
}

// --- Message loop ---

struct SeiMessage {
  // The payload pointer points into the unit and owns nothing, so a message is usable only while
  // the unit's buffer lives.
  int type;
  int size;
  const byte* payload;
};

// Calls visit(message) for each message of the unit until it returns false;
// returns false, with `problem` set, when a message leaves the unit.
template <typename Visit>
bool for_each_sei_message(const byte* unit, int length, const char** problem, Visit visit) {
  // Byte 0 is the NAL unit header, so the first message starts at byte 1.
  int p = 1;
  do {
    int type = 0, size = 0;
    // Type and size are read in this order, and each call moves p on, so that afterwards p stands
    // at the first payload byte.
    if (!read_sei_header_value(unit, length, &p, &type) ||
        !read_sei_header_value(unit, length, &p, &size)) {
      *problem = "a message header runs past the end of the unit";
      return false;
    }
    // Written as a subtraction so that a huge size cannot overflow p + size.
    if (size > length - p) {
      *problem = "a payload runs past the end of the unit";
      return false;
    }
    // A visitor that stops early has found no fault, so the result is still true and `problem`
    // stays unset.
    if (!visit(SeiMessage{type, size, unit + p})) return true;
    // The step to the next message uses the declared size, not the number of bits a reader
    // consumed. A reader that gives up halfway thus cannot shift the messages after it. The loop
    // ends at the end of the unit or at a trailing-bits byte, 0x80, in the place of a header.
    p += size;
  } while (p < length && unit[p] != 0x80);
  return true;
}

// --- Tone mapping ---

void set_tone_map_entries(ToneMapping* tm, int model, uint32_t a, uint32_t b, const int* starts,
                          const int* coded_pivots, const int* sei_pivots, int pivots) {
  // Both depths come from *tm, so the caller must store them there before the call. nc is the
  // number of table entries filled and ns the number of output levels: a depth of 8 gives 256.
  const int nc = 1 << tm->coded_data_bit_depth;
  const int ns = 1 << tm->sei_bit_depth;
  byte* lut = tm->lut;
  switch (model) {
    case 0:
      // Linear ramp with a as the lower and b as the upper bound; the caller ensures b > a, so the
      // divisor is positive. With both depths 8, a = 16 and b = 235, entry 100 is 84 * 255 / 219 =
      // 97, rounded down. The 64-bit operands keep the subtraction signed and the product from
      // overflowing.
      for (int i = 0; i < nc; ++i) {
        if ((uint32_t)i <= a)
          lut[i] = 0;
        else if ((uint32_t)i >= b)
          lut[i] = (byte)(ns - 1);
        else
          lut[i] = (byte)(((int64_t)i - a) * (ns - 1) / ((int64_t)b - a));
      }
      break;
    case 1:
      // Sigmoid with its midpoint at a and width b, which the caller has checked is not 0. With ns
      // = 256, entry a has x = 0 and gets 127.5 + 0.5 = 128; entry a + b has x = -6 and gets 254.
      for (int i = 0; i < nc; ++i) {
        const double x = -6.0 * ((double)i - (double)a) / (double)b;
        lut[i] = (byte)(int)((ns - 1) / (1 + std::exp(x)) + 0.5);
      }
      break;
    case 2:
      // Output value i covers the coded values from starts[i] up to, but not including, starts[i +
      // 1]. With ns = 4 and starts 0, 4, 4, 10, entries 0 to 3 become 0, entries 4 to 9 become 2,
      // and value 1 gets no entry because its interval is empty.
      for (int i = 0; i + 1 < ns; ++i)
        for (int j = starts[i]; j < starts[i + 1]; ++j) lut[j] = (byte)i;
      // The last value has no following start, so its interval runs to the end of the table.
      for (int j = starts[ns - 1]; j < nc; ++j) lut[j] = (byte)(ns - 1);
      break;
    case 3: {
      // Piecewise linear through the pivots, where (m, l) is the end of the segment before. It
      // starts at (0, 0), and the extra round k == pivots closes the curve at (nc - 1, ns - 1), so
      // neither end point needs to be sent.
      int m = 0, l = 0;
      for (int k = 0; k <= pivots; ++k) {
        const int o = k < pivots ? coded_pivots[k] : nc - 1;
        const int h = k < pivots ? sei_pivots[k] : ns - 1;
        // A pivot on the segment's own start, such as a first pivot at 0 or a repeated one, has no
        // length to divide by. It replaces the single entry, so the later pivot wins.
        if (m == o) {
          lut[m] = (byte)l;
        } else if (m < o) {
          // With 256 levels on both sides and one pivot 100 -> 50, entry 40 is 0 + 40 * 50 / 100 =
          // 20, and entry 131 is 50 + 31 * 205 / 155 = 91. The end point is included, and the next
          // segment writes the same value there again.
          for (int j = m; j <= o; ++j)
            lut[j] = (byte)(l + (int)((double)(j - m) * (h - l) / (o - m)));
        }
        m = o;
        l = h;
      }
      break;
    }
    default:
      break;
  }
}

// --- Acquisition elements ---

const char* const kAcquisitionLabels[10] = {
    "z_near\n",         "z_far\n",          "d_min\n",          "d_max\n",
    "focal_length_x\n", "focal_length_y\n", "principal_point_x\n", "principal_point_y\n",
    "translation\n",    "rotation\n"};

}  // namespace

// ---------------------------------------------------------------------------
// Message loop
// ---------------------------------------------------------------------------

void parse_sei_nal_unit(const byte* unit, int length, VideoParams* p_Vid) {
  // A unit of the trailing bits alone holds no message.
  if (length == 2 && unit[1] == 0x80) return;
  // Set by for_each_sei_message() just before it returns false, and read only in that case.
  const char* problem = nullptr;
  // The visitor returns true even when a reader has skipped its message, so one bad payload does
  // not cost the others. Readers run in stream order, which matters: a buffering period can switch
  // the active SPS that a later picture timing message is read with.
  const bool whole = for_each_sei_message(unit, length, &problem, [&](const SeiMessage& m) {
    switch (m.type) {
      case SEI_BUFFERING_PERIOD: read_sei_buffering_period(m.payload, m.size, p_Vid); break;
      case SEI_PIC_TIMING: read_sei_picture_timing(m.payload, m.size, p_Vid); break;
      case SEI_PAN_SCAN_RECT: read_sei_pan_scan_rect(m.payload, m.size, p_Vid); break;
      case SEI_RECOVERY_POINT: read_sei_recovery_point(m.payload, m.size, p_Vid); break;
      case SEI_DEC_REF_PIC_MARKING_REPETITION:
        read_sei_dec_ref_pic_marking_repetition(m.payload, m.size, p_Vid);
        break;
      case SEI_SPARE_PIC: read_sei_spare_picture(m.payload, m.size, p_Vid); break;
      case SEI_SCENE_INFO: read_sei_scene_info(m.payload, m.size, p_Vid); break;
      case SEI_SUB_SEQ_INFO: read_sei_sub_seq_info(m.payload, m.size, p_Vid); break;
      case SEI_SUB_SEQ_LAYER_CHARACTERISTICS:
        read_sei_sub_seq_layer_characteristics(m.payload, m.size, p_Vid);
        break;
      case SEI_SUB_SEQ_CHARACTERISTICS:
        read_sei_sub_seq_characteristics(m.payload, m.size, p_Vid);
        break;
      case SEI_FULL_FRAME_FREEZE: read_sei_full_frame_freeze(m.payload, m.size, p_Vid); break;
      case SEI_FULL_FRAME_SNAPSHOT: read_sei_full_frame_snapshot(m.payload, m.size, p_Vid); break;
      case SEI_PROGRESSIVE_REFINEMENT_SEGMENT_START:
        read_sei_progressive_refinement_start(m.payload, m.size, p_Vid);
        break;
      case SEI_PROGRESSIVE_REFINEMENT_SEGMENT_END:
        read_sei_progressive_refinement_end(m.payload, m.size, p_Vid);
        break;
      case SEI_MOTION_CONSTRAINED_SLICE_GROUP_SET:
        read_sei_motion_constrained_slice_group_set(m.payload, m.size, p_Vid);
        break;
      case SEI_FILM_GRAIN_CHARACTERISTICS:
        read_sei_film_grain_characteristics(m.payload, m.size, p_Vid);
        break;
      case SEI_DEBLOCKING_FILTER_DISPLAY_PREFERENCE:
        read_sei_deblocking_filter_display_preference(m.payload, m.size, p_Vid);
        break;
      case SEI_STEREO_VIDEO_INFO: read_sei_stereo_video_info(m.payload, m.size, p_Vid); break;
      case SEI_POST_FILTER_HINT: read_sei_post_filter_hint(m.payload, m.size, p_Vid); break;
      case SEI_TONE_MAPPING: read_sei_tone_mapping(m.payload, m.size, p_Vid); break;
      case SEI_FRAME_PACKING_ARRANGEMENT:
        read_sei_frame_packing_arrangement(m.payload, m.size, p_Vid);
        break;
      case SEI_MULTIVIEW_ACQUISITION_INFO:
        read_sei_multiview_acquisition_info(m.payload, m.size, p_Vid);
        break;
      case SEI_DEPTH_REPRESENTATION_INFO:
        read_sei_depth_representation_info(m.payload, m.size, p_Vid);
        break;
      default:  // skipped by its size
        break;
    }
    return true;
  });
  // Messages visited before the fault have already taken effect and are not undone.
  if (!whole) sei_warning("%s: the rest of the unit is skipped", problem);
}

// Looks ahead without changing the decoder's state: only the id of the first buffering period is
// read, and that message alone decides. The answer is false when there is no such message, or when
// its id is unreadable, out of range or names an invalid SPS. With no SPS active, any valid one
// counts as another. Damage in the unit is not reported here.
bool sei_unit_activates_other_sps(const byte* unit, int length, const VideoParams* p_Vid) {
  bool other = false;
  const char* problem = nullptr;
  for_each_sei_message(unit, length, &problem, [&](const SeiMessage& m) {
    if (m.type != SEI_BUFFERING_PERIOD) return true;
    PayloadReader r(m.payload, m.size);
    const uint32_t id = r.ue("SEI: seq_parameter_set_id");
    // The range test must stand before the table lookup, since id comes straight from the stream.
    other = !r.overrun() && id < (uint32_t)MAXSPS && p_Vid->sps_table[id].is_valid &&
            &p_Vid->sps_table[id] != p_Vid->active_sps;
    return false;
  });
  return other;
}

// ---------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------

void read_sei_buffering_period(const byte* payload, int size, VideoParams* p_Vid) {
  // The lasting effect of this message is the SPS switch; the delays after it are read and
  // dropped, so an end of payload among them needs no handling.
  PayloadReader r(payload, size);
  const uint32_t id = r.ue("SEI: seq_parameter_set_id");
  if (r.overrun() || id >= (uint32_t)MAXSPS || !p_Vid->sps_table[id].is_valid) {
    sei_warning("buffering period names no valid sequence parameter set (id %u): the message is "
                "skipped",
                id);
    return;
  }
  SeqParamSet* sps = &p_Vid->sps_table[id];
  // The switch is made before the VUI test, so an SPS without VUI parameters is activated too.
  switch_active_sps(p_Vid, sps);
  if (!sps->vui_parameters_present_flag) return;
  const VuiParams* vui = &sps->vui_seq_parameters;
  // First round the NAL parameters, second round the VCL ones, as they are ordered in the payload;
  // each set is there only if the SPS flags it.
  for (int k = 0; k < 2; ++k) {
    const bool present = k == 0 ? vui->nal_hrd_parameters_present_flag
                                : vui->vcl_hrd_parameters_present_flag;
    if (!present) continue;
    const HrdParams* hrd = k == 0 ? &vui->nal_hrd : &vui->vcl_hrd;
    const int bits = (int)hrd->initial_cpb_removal_delay_length_minus1 + 1;
    // Limits the loop to MAX_CPB_CNT rounds whatever count the SPS holds.
    const int schedules = (int)std::min(hrd->cpb_cnt_minus1, (unsigned)MAX_CPB_CNT - 1) + 1;
    for (int i = 0; i < schedules; ++i) {
      r.u(bits, "SEI: initial_cpb_removal_delay");
      r.u(bits, "SEI: initial_cpb_removal_delay_offset");
    }
  }
}

namespace {

// The sequence parameter set a picture timing message is read with: the
// active one; before any is active (the first access unit) the only one
// received, which the picture must activate.
const SeqParamSet* timing_sps(const VideoParams* p_Vid) {
  // Returns a pointer into sps_table or the active SPS, owned by neither caller nor callee.
  if (p_Vid->active_sps) return p_Vid->active_sps;
  const SeqParamSet* only = nullptr;
  for (int i = 0; i < MAXSPS; ++i) {
    if (!p_Vid->sps_table[i].is_valid) continue;
    // With a second valid set there is no telling which one the picture will use, so the result is
    // null and the message is not parsed.
    if (only) return nullptr;
    only = &p_Vid->sps_table[i];
  }
  return only;
}

}  // namespace

// Nothing is stored: the fields are walked through in order, and which of them are present depends
// wholly on the SPS chosen by timing_sps().
void read_sei_picture_timing(const byte* payload, int size, VideoParams* p_Vid) {
  const SeqParamSet* sps = timing_sps(p_Vid);
  if (!sps) {
    fprintf(stderr, "Warning: no active SPS, timing SEI cannot be parsed\n");
    return;
  }
  if (!sps->vui_parameters_present_flag) return;
  PayloadReader r(payload, size);
  const VuiParams* vui = &sps->vui_seq_parameters;
  // The two delays are sent once even when both HRD sets are present; the NAL set is then the one
  // that gives their widths.
  const HrdParams* delays = vui->nal_hrd_parameters_present_flag   ? &vui->nal_hrd
                            : vui->vcl_hrd_parameters_present_flag ? &vui->vcl_hrd
                                                                   : nullptr;
  if (delays) {
    r.u((int)delays->cpb_removal_delay_length_minus1 + 1, "SEI: cpb_removal_delay");
    r.u((int)delays->dpb_output_delay_length_minus1 + 1, "SEI: dpb_output_delay");
  }
  if (!vui->pic_struct_present_flag) return;
  const uint32_t pic_struct = r.u(4, "SEI: pic_struct");
  // The number of timestamps below follows from pic_struct, so with a value above 8 the rest
  // cannot be split into fields.
  if (pic_struct > 8) {
    sei_warning("picture timing: reserved pic_struct %u (NumClockTS unknown): the message is "
                "skipped",
                pic_struct);
    return;
  }
  // One timestamp for each field or frame shown: a single frame or field (0 to 2) has 1, a field
  // pair (3) has 2, and a pair with one field repeated (5) has 3.
  const int clock_ts = pic_struct == 3 || pic_struct == 4 || pic_struct == 7   ? 2
                       : pic_struct == 5 || pic_struct == 6 || pic_struct == 8 ? 3
                                                                               : 1;
  // The width of time_offset; 24 applies when neither HRD set is present, and a length of 0 means
  // that the field is absent.
  const int offset_bits = vui->vcl_hrd_parameters_present_flag ? (int)vui->vcl_hrd.time_offset_length
                          : vui->nal_hrd_parameters_present_flag
                              ? (int)vui->nal_hrd.time_offset_length
                              : 24;
  for (int i = 0; i < clock_ts; ++i) {
    if (!r.flag("SEI: clock_timestamp_flag")) continue;
    r.u(2, "SEI: ct_type");
    r.flag("SEI: nuit_field_based_flag");
    r.u(5, "SEI: counting_type");
    const bool full = r.flag("SEI: full_timestamp_flag");
    r.flag("SEI: discontinuity_flag");
    r.flag("SEI: cnt_dropped_flag");
    r.u(8, "SEI: n_frames");
    // A full timestamp has all three values without flags. Otherwise each finer unit announces the
    // next: minutes can follow only seconds, and hours only minutes, so the nesting here is the
    // bitstream order.
    if (full) {
      r.u(6, "SEI: seconds_value");
      r.u(6, "SEI: minutes_value");
      r.u(5, "SEI: hours_value");
    } else if (r.flag("SEI: seconds_flag")) {
      r.u(6, "SEI: seconds_value");
      if (r.flag("SEI: minutes_flag")) {
        r.u(6, "SEI: minutes_value");
        if (r.flag("SEI: hours_flag")) r.u(5, "SEI: hours_value");
      }
    }
    // The cap keeps the width within what the 32-bit reader can return.
    if (offset_bits > 0) r.i(std::min(offset_bits, 32), "SEI: time_offset");
  }
}

void read_sei_pan_scan_rect(const byte* payload, int size, VideoParams*) {
  PayloadReader r(payload, size);
  r.ue("SEI: pan_scan_rect_id");
  // A cancelling message ends here, with no rectangles after the flag.
  if (r.flag("SEI: pan_scan_rect_cancel_flag")) return;
  const uint32_t rects = r.ue("SEI: pan_scan_cnt_minus1");
  // The element is one less than the number of rectangles, so a limit of 2 allows three and the
  // loop runs to i <= rects. Each has four Exp-Golomb codes of at least one bit, hence 4.
  if (!count_fits(r, "pan-scan rectangle", "pan_scan_cnt_minus1", rects, 2, 4)) return;
  for (uint32_t i = 0; i <= rects; ++i) {
    r.se("SEI: pan_scan_rect_left_offset");
    r.se("SEI: pan_scan_rect_right_offset");
    r.se("SEI: pan_scan_rect_top_offset");
    r.se("SEI: pan_scan_rect_bottom_offset");
  }
  r.ue("SEI: pan_scan_rect_repetition_period");
}

void read_sei_recovery_point(const byte* payload, int size, VideoParams* p_Vid) {
  PayloadReader r(payload, size);
  const uint32_t count = r.ue("SEI: recovery_frame_cnt");
  r.flag("SEI: exact_match_flag");
  r.flag("SEI: broken_link_flag");
  r.u(2, "SEI: changing_slice_group_idc");
  // Tested before anything is stored, so a bad message leaves an earlier recovery point as it was.
  // 65535 is the largest frame_num of 16 bits.
  if (r.overrun() || count > 65535) {
    sei_warning("recovery point: recovery_frame_cnt %u is out of range: the message is skipped",
                count);
    return;
  }
  // The flag and the count belong together and are set in one go after the checks.
  p_Vid->recovery_point_pending = 1;
  p_Vid->recovery_frame_cnt = (int)count;
}

// The dec_ref_pic_marking syntax is read for its length only: nothing of
// the repetition changes the marking of the pictures.
void read_sei_dec_ref_pic_marking_repetition(const byte* payload, int size, VideoParams* p_Vid) {
  PayloadReader r(payload, size);
  const bool idr = r.flag("SEI: original_idr_flag");
  r.ue("SEI: original_frame_num");
  // The short circuit follows the syntax: the field flag is in the stream only when the SPS allows
  // fields, and the bottom-field flag only when the field flag is 1. With no active SPS neither is
  // read.
  if (p_Vid->active_sps && !p_Vid->active_sps->frame_mbs_only_flag &&
      r.flag("SEI: original_field_pic_flag"))
    r.flag("SEI: original_bottom_field_flag");
  // An IDR picture has just these two flags and no list of operations.
  if (idr) {
    r.flag("SEI: no_output_of_prior_pics_flag");
    r.flag("SEI: long_term_reference_flag");
    return;
  }
  if (!r.flag("SEI: adaptive_ref_pic_buffering_flag")) return;
  // The list ends with operation 0. The bound stops a stream that never sends it, and the warning
  // after the loop is reached only then.
  for (int count = 0; count < MAX_MARKING_COMMANDS; ++count) {
    const uint32_t op = r.ue("SEI: memory_management_control_operation");
    if (r.overrun() || op == 0) return;
    if (op > 6) {
      sei_warning("marking repetition: memory_management_control_operation %u: the message is "
                  "skipped",
                  op);
      return;
    }
    // Each operation has its own operands, and the order of these tests is their order in the
    // stream. Operation 3 reads two, the picture number difference and then the long-term index;
    // operation 5 has none.
    if (op == 1 || op == 3) r.ue("SEI: difference_of_pic_nums_minus1");
    if (op == 2) r.ue("SEI: long_term_pic_num");
    if (op == 3 || op == 6) r.ue("SEI: long_term_frame_idx");
    if (op == 4) r.ue("SEI: max_long_term_frame_idx_plus1");
  }
  sei_warning("marking repetition: more than %d operations: the message is skipped",
              MAX_MARKING_COMMANDS);
}

void read_sei_spare_picture(const byte* payload, int size, VideoParams* p_Vid) {
  PayloadReader r(payload, size);
  r.ue("SEI: target_frame_num");
  const bool fields = r.flag("SEI: spare_field_flag");
  if (fields) r.flag("SEI: target_bottom_field_flag");
  const uint32_t spares = r.ue("SEI: num_spare_pics_minus1");
  // Two bits is the least an entry can take: one for delta_spare_frame_num and one for
  // ref_area_indicator.
  if (!count_fits(r, "spare picture", "num_spare_pics_minus1", spares, 15, 2)) return;
  // Macroblocks in one map; a field has half of those in a frame. A frame of 120 x 68 macroblocks
  // gives 8160, and a field of it 4080.
  const int64_t mbs = (int64_t)p_Vid->PicWidthInMbs * p_Vid->FrameHeightInMbs / (fields ? 2 : 1);
  for (uint32_t i = 0; i <= spares; ++i) {
    r.ue("SEI: delta_spare_frame_num");
    if (fields) r.flag("SEI: spare_bottom_field_flag");
    const uint32_t area = r.ue("SEI: ref_area_indicator");
    if (r.overrun()) break;
    if (area == 1) {
      // This kind of map has one bit for each macroblock, so the size is compared first instead of
      // failing once per macroblock.
      if (mbs > r.bits_left()) break;
      for (int64_t k = 0; k < mbs; ++k) r.flag("SEI: ref_mb_indicator");
    } else if (area == 2) {
      // One run of unused macroblocks, then a used one, until all are covered.
      for (int64_t covered = 0; covered < mbs && !r.overrun();)
        covered += (int64_t)r.ue("SEI: zero_run_length") + 1;
    } else if (area > 2) {
      sei_warning("spare picture: ref_area_indicator %u: the message is skipped", area);
      return;
    }
  }
  if (r.overrun()) sei_warning("spare picture ends before its last map: the message is skipped");
}

void read_sei_scene_info(const byte* payload, int size, VideoParams*) {
  PayloadReader r(payload, size);
  r.ue("SEI: scene_id");
  // Transition types above 3 involve two scenes, and only they carry a second id.
  if (r.ue("SEI: scene_transition_type") > 3) r.ue("SEI: second_scene_id");
}

void read_sei_sub_seq_info(const byte* payload, int size, VideoParams*) {
  PayloadReader r(payload, size);
  r.ue("SEI: sub_seq_layer_num");
  r.ue("SEI: sub_seq_id");
  r.flag("SEI: first_ref_pic_flag");
  r.flag("SEI: leading_non_ref_pic_flag");
  r.flag("SEI: last_pic_flag");
  if (r.flag("SEI: sub_seq_frame_num_flag")) r.ue("SEI: sub_seq_frame_num");
}

void read_sei_sub_seq_layer_characteristics(const byte* payload, int size, VideoParams*) {
  PayloadReader r(payload, size);
  const uint32_t layers = r.ue("SEI: num_sub_layers_minus1");
  // 33 bits is the exact size of an entry: one flag and two 16-bit rates.
  if (!count_fits(r, "sub-sequence layer characteristics", "num_sub_layers_minus1", layers, 255,
                  33))
    return;
  for (uint32_t i = 0; i <= layers; ++i) {
    r.flag("SEI: accurate_statistics_flag");
    r.u(16, "SEI: average_bit_rate");
    r.u(16, "SEI: average_frame_rate");
  }
}

void read_sei_sub_seq_characteristics(const byte* payload, int size, VideoParams*) {
  PayloadReader r(payload, size);
  r.ue("SEI: sub_seq_layer_num");
  r.ue("SEI: sub_seq_id");
  // The full 32 bits are the widest field u() can return.
  if (r.flag("SEI: duration_flag")) r.u(32, "SEI: sub_seq_duration");
  if (r.flag("SEI: average_rate_flag")) {
    r.flag("SEI: accurate_statistics_flag");
    r.u(16, "SEI: average_bit_rate");
    r.u(16, "SEI: average_frame_rate");
  }
  const uint32_t refs = r.ue("SEI: num_referenced_subseqs");
  // The limit of UINT32_MAX leaves the number free; what bounds the loop is the payload, at three
  // bits or more for each reference (two Exp-Golomb codes and a flag).
  if (!count_fits(r, "sub-sequence characteristics", "num_referenced_subseqs", refs, UINT32_MAX, 3))
    return;
  for (uint32_t i = 0; i < refs; ++i) {
    r.ue("SEI: ref_sub_seq_layer_num");
    r.ue("SEI: ref_sub_seq_id");
    r.flag("SEI: ref_sub_seq_direction");
  }
}

void read_sei_full_frame_freeze(const byte* payload, int size, VideoParams*) {
  PayloadReader r(payload, size);
  r.ue("SEI: full_frame_freeze_repetition_period");
}

void read_sei_full_frame_snapshot(const byte* payload, int size, VideoParams*) {
  PayloadReader r(payload, size);
  r.ue("SEI: snapshot_id");
}

void read_sei_progressive_refinement_start(const byte* payload, int size, VideoParams*) {
  PayloadReader r(payload, size);
  r.ue("SEI: progressive_refinement_id");
  r.ue("SEI: num_refinement_steps_minus1");
}

void read_sei_progressive_refinement_end(const byte* payload, int size, VideoParams*) {
  PayloadReader r(payload, size);
  r.ue("SEI: progressive_refinement_id");
}

void read_sei_motion_constrained_slice_group_set(const byte* payload, int size, VideoParams*) {
  PayloadReader r(payload, size);
  const uint32_t groups = r.ue("SEI: num_slice_groups_minus1");
  // Only the range is tested here, since the width of an id depends on the count and is worked out
  // below.
  if (!count_fits(r, "motion-constrained slice group set", "num_slice_groups_minus1", groups, 7,
                  0))
    return;
  // groups is one less than the number of groups. Should the width come out as 0, u() consumes
  // nothing, so a single group needs no case of its own.
  const int bits = ceil_log2((int)groups + 1);
  for (uint32_t i = 0; i <= groups; ++i) r.u(bits, "SEI: slice_group_id");
  r.flag("SEI: exact_match_flag");
  if (r.flag("SEI: pan_scan_rect_flag")) r.ue("SEI: pan_scan_rect_id");
}

void read_sei_film_grain_characteristics(const byte* payload, int size, VideoParams*) {
  PayloadReader r(payload, size);
  if (r.flag("SEI: film_grain_characteristics_cancel_flag")) return;
  r.u(2, "SEI: model_id");
  if (r.flag("SEI: separate_colour_description_present_flag")) {
    r.u(3, "SEI: film_grain_bit_depth_luma_minus8");
    r.u(3, "SEI: film_grain_bit_depth_chroma_minus8");
    r.flag("SEI: film_grain_full_range_flag");
    r.u(8, "SEI: film_grain_colour_primaries");
    r.u(8, "SEI: film_grain_transfer_characteristics");
    r.u(8, "SEI: film_grain_matrix_coefficients");
  }
  r.u(2, "SEI: blending_mode_id");
  r.u(4, "SEI: log2_scale_factor");
  // The three flags stand together ahead of the data of the first component, so they must be
  // collected before the loop over components.
  bool present[3];
  for (bool& p : present) p = r.flag("SEI: comp_model_present_flag");
  for (int c = 0; c < 3; ++c) {
    if (!present[c]) continue;
    const uint32_t intervals = r.u(8, "SEI: num_intensity_intervals_minus1") + 1;
    const uint32_t values = r.u(3, "SEI: num_model_values_minus1") + 1;
    // The values are checked first because their number is part of the item size in the second
    // test. An interval takes two 8-bit bounds and at least one bit for each value: 256 intervals
    // of 6 values need at least 256 * 22 = 5632 bits.
    if (!count_fits(r, "film grain characteristics", "num_model_values_minus1", values - 1, 5, 0) ||
        !count_fits(r, "film grain characteristics", "num_intensity_intervals_minus1",
                    intervals, 256, 16 + (int)values))
      return;
    for (uint32_t i = 0; i < intervals; ++i) {
      r.u(8, "SEI: intensity_interval_lower_bound");
      r.u(8, "SEI: intensity_interval_upper_bound");
      for (uint32_t j = 0; j < values; ++j) r.se("SEI: comp_model_value");
    }
  }
  r.ue("SEI: film_grain_characteristics_repetition_period");
}

void read_sei_deblocking_filter_display_preference(const byte* payload, int size, VideoParams*) {
  PayloadReader r(payload, size);
  if (r.flag("SEI: deblocking_display_preference_cancel_flag")) return;
  r.flag("SEI: display_prior_to_deblocking_preferred_flag");
  r.flag("SEI: dec_frame_buffering_constraint_flag");
  r.ue("SEI: deblocking_display_preference_repetition_period");
}

void read_sei_stereo_video_info(const byte* payload, int size, VideoParams*) {
  PayloadReader r(payload, size);
  // The flag chooses between one flag for field views and two flags for frame views; the last two
  // flags follow in both cases.
  if (r.flag("SEI: field_views_flags")) {
    r.flag("SEI: top_field_is_left_view_flag");
  } else {
    r.flag("SEI: current_frame_is_left_view_flag");
    r.flag("SEI: next_frame_is_second_view_flag");
  }
  r.flag("SEI: left_view_self_contained_flag");
  r.flag("SEI: right_view_self_contained_flag");
}

void read_sei_post_filter_hint(const byte* payload, int size, VideoParams*) {
  PayloadReader r(payload, size);
  const uint32_t rows = r.ue("SEI: filter_hint_size_y");
  const uint32_t columns = r.ue("SEI: filter_hint_size_x");
  r.u(2, "SEI: filter_hint_type");
  // Each dimension is limited alone before they are multiplied, so 3 * columns is at most 45. The
  // third test then asks for one bit per coefficient: three components of 15 x 15 need at least
  // 675 bits.
  if (!count_fits(r, "post-filter hint", "filter_hint_size_y", rows, 15, 0) ||
      !count_fits(r, "post-filter hint", "filter_hint_size_x", columns, 15, 0) ||
      !count_fits(r, "post-filter hint", "filter_hint_size_y", rows, 15, 3 * (int)columns))
    return;
  for (int c = 0; c < 3; ++c)
    for (uint32_t y = 0; y < rows; ++y)
      for (uint32_t x = 0; x < columns; ++x) r.se("SEI: filter_hint");
  r.flag("SEI: additional_extension_flag");
}

void read_sei_tone_mapping(const byte* payload, int size, VideoParams* p_Vid) {
  PayloadReader r(payload, size);
  // All fields are read and checked into locals first; *seiToneMapping is written only at the end,
  // so a message that is skipped leaves the present mapping whole.
  const uint32_t id = r.ue("SEI: tone_map_id");
  if (r.flag("SEI: tone_map_cancel_flag")) return;
  const uint32_t period = r.ue("SEI: tone_map_repetition_period");
  const uint32_t coded_depth = r.u(8, "SEI: coded_data_bit_depth");
  const uint32_t sei_depth = r.u(8, "SEI: sei_bit_depth");
  const uint32_t model = r.ue("SEI: model_id");
  // This must stand before the shifts below: the depths are 8-bit fields, and 1 << 255 is
  // undefined.
  if (coded_depth > (uint32_t)MAX_TONE_MAP_BIT_DEPTH || sei_depth > (uint32_t)MAX_TONE_MAP_BIT_DEPTH) {
    sei_warning("tone mapping: bit depths %u and %u beyond %d: the message is skipped",
                coded_depth, sei_depth, MAX_TONE_MAP_BIT_DEPTH);
    return;
  }
  if (model > 3) {
    sei_warning("tone mapping: model_id %u is not read: the message is skipped", model);
    return;
  }
  const int nc = 1 << coded_depth;
  const int ns = 1 << sei_depth;
  // The table fields have widths derived from the two depths, not sent in the message.
  const int coded_bits = tone_map_field_bits((int)coded_depth);
  const int sei_bits = tone_map_field_bits((int)sei_depth);
  uint32_t a = 0, b = 0;
  std::vector<int> starts, coded_pivots, sei_pivots;
  int pivots = 0;
  switch (model) {
    case 0:
      a = r.u(32, "SEI: min_value");
      b = r.u(32, "SEI: max_value");
      // The linear model divides by b - a. The overrun test is there because failed reads give 0
      // and 0, which would be reported as a bad range when the payload is merely too short.
      if (!r.overrun() && b <= a) {
        sei_warning("tone mapping: max_value %u is not above min_value %u: the message is skipped",
                    b, a);
        return;
      }
      break;
    case 1:
      a = r.u(32, "SEI: sigmoid_midpoint");
      b = r.u(32, "SEI: sigmoid_width");
      // The width is the divisor of the sigmoid.
      if (!r.overrun() && b == 0) {
        sei_warning("tone mapping: sigmoid_width 0: the message is skipped");
        return;
      }
      break;
    case 2:
      // There is one start for each output level, so the number of items is ns and not a coded
      // count.
      if (!count_fits(r, "tone mapping", "sei_bit_depth", (uint32_t)ns, MAX_TONE_MAP_ENTRIES,
                      coded_bits))
        return;
      starts.resize((size_t)ns);
      for (int& s : starts) {
        s = (int)r.u(coded_bits, "SEI: start_of_coded_interval");
        // The starts become loop bounds over the table, so each is kept below
        // MAX_TONE_MAP_ENTRIES.
        if (s >= MAX_TONE_MAP_ENTRIES) {
          sei_warning("tone mapping: start_of_coded_interval %d beyond the table: the message is "
                      "skipped",
                      s);
          return;
        }
      }
      break;
    case 3:
      pivots = (int)r.u(16, "SEI: num_pivots");
      // Tested before the vectors are sized and filled; one pivot takes one coded and one output
      // value.
      if (!count_fits(r, "tone mapping", "num_pivots", (uint32_t)pivots, MAX_TONE_MAP_PIVOTS,
                      coded_bits + sei_bits))
        return;
      coded_pivots.resize((size_t)pivots);
      sei_pivots.resize((size_t)pivots);
      for (int i = 0; i < pivots; ++i) {
        coded_pivots[i] = (int)r.u(coded_bits, "SEI: coded_pivot_value");
        sei_pivots[i] = (int)r.u(sei_bits, "SEI: sei_pivot_value");
        // A coded pivot is used as an index, so it must be below the nc entries that are filled.
        if (coded_pivots[i] >= nc) {
          sei_warning("tone mapping: coded_pivot_value %d beyond the table: the message is skipped",
                      coded_pivots[i]);
          return;
        }
      }
      break;
  }
  if (r.overrun()) {
    sei_warning("tone mapping ends before its last value: the message is skipped");
    return;
  }
  // Only the map with id 0 is put to use; others are checked in the same way and then dropped.
  if (id != 0) return;
  ToneMapping* tm = p_Vid->seiToneMapping;
  tm->tone_mapping_active = 1;
  tm->tone_map_repetition_period = period;
  // The depths must be in place before set_tone_map_entries(), which takes the table size and the
  // output range from them.
  tm->coded_data_bit_depth = (uint8_t)coded_depth;
  tm->sei_bit_depth = (uint8_t)sei_depth;
  tm->model_id = (int)model;
  // A new message starts its repetition period from the beginning.
  tm->repetition_count = 0;
  set_tone_map_entries(tm, (int)model, a, b, starts.data(), coded_pivots.data(), sei_pivots.data(),
                       pivots);
}

void read_sei_frame_packing_arrangement(const byte* payload, int size, VideoParams*) {
  PayloadReader r(payload, size);
  r.ue("SEI: frame_packing_arrangement_id");
  // Cancelling drops everything up to the extension flag, which is present in both cases.
  if (!r.flag("SEI: frame_packing_arrangement_cancel_flag")) {
    const uint32_t type = r.u(7, "SEI: frame_packing_arrangement_type");
    const bool quincunx = r.flag("SEI: quincunx_sampling_flag");
    r.u(6, "SEI: content_interpretation_type");
    r.flag("SEI: spatial_flipping_flag");
    r.flag("SEI: frame0_flipped_flag");
    r.flag("SEI: field_views_flag");
    r.flag("SEI: current_frame_is_frame0_flag");
    r.flag("SEI: frame0_self_contained_flag");
    r.flag("SEI: frame1_self_contained_flag");
    // The grid positions are present only without quincunx sampling and for a type other than 5,
    // whose frames alternate in time instead of sharing a picture.
    if (!quincunx && type != 5) {
      r.u(4, "SEI: frame0_grid_position_x");
      r.u(4, "SEI: frame0_grid_position_y");
      r.u(4, "SEI: frame1_grid_position_x");
      r.u(4, "SEI: frame1_grid_position_y");
    }
    r.u(8, "SEI: frame_packing_arrangement_reserved_byte");
    r.ue("SEI: frame_packing_arrangement_repetition_period");
  }
  r.flag("SEI: frame_packing_arrangement_extension_flag");
}

void read_sei_multiview_acquisition_info(const byte* payload, int size, VideoParams*) {
  PayloadReader r(payload, size);
  const char* const message = "multiview acquisition information";
  // When all views are equal the data is sent once and printed as view 0.
  uint32_t views = 1;
  if (!r.flag("SEI: all_views_equal_flag")) {
    const uint32_t n = r.ue("SEI: num_views_minus1");
    if (!count_fits(r, message, "num_views_minus1", n, MAX_ACQUISITION_VIEWS - 1, 0)) return;
    views = n + 1;
  }
  const uint32_t frames = r.ue("SEI: num_frames");
  bool flags[10];
  // The ten flags come in the order of kAcquisitionLabels, and one index serves both. The first
  // four are the depth items, which have a number format of their own.
  for (bool& f : flags) f = r.flag("SEI: acquisition flag");
  // With this limit and 0 bits per item the call can fail only on an overrun. The real bound on
  // frames is applied below, where it is known whether every frame has a value.
  if (!count_fits(r, message, "num_frames", frames, UINT32_MAX, 0)) return;
  for (uint32_t v = 0; v < views; ++v) {
    for (int item = 0; item < 10; ++item) {
      if (!flags[item]) continue;
      const bool depth_item = item < 4;
      const bool equal = r.flag("SEI: all_frames_equal_flag");
      const uint32_t values = equal ? 1 : frames;
      // Each value takes at least its sign, exponent and length fields.
      if (!count_fits(r, message, "num_frames", values, UINT32_MAX, depth_item ? 13 : 12)) return;
      printf("%s", kAcquisitionLabels[item]);
      for (uint32_t k = 0; k < values; ++k) {
        const int sign = (int)r.u(1, "SEI: sign");
        const int exponent_size = depth_item ? 7 : 6;
        const int exponent = (int)r.u(exponent_size, "SEI: exponent");
        int mantissa = 0, prec = 0, length = 0;
        // A depth value sends the length of its mantissa, 1 to 32 bits. The others send a
        // precision, from which the length is computed together with the exponent, so the exponent
        // must be read first.
        if (depth_item) {
          length = (int)r.u(5, "SEI: mantissa_len_minus1") + 1;
          mantissa = (int)r.u(length, "SEI: mantissa");
        } else {
          prec = (int)r.u(5, "SEI: prec");
          mantissa = (int)r.u(acquisition_precision_mantissa_len(exponent, prec), "SEI: mantissa");
        }
        // Tested before decoding, so that no value made of failed reads is printed; lines already
        // printed stay.
        if (r.overrun()) {
          sei_warning("%s ends before its last value: the message is skipped", message);
          return;
        }
        double value = 0;
        // The format argument is 0 for depth items, which use `length`, and 1 for the others,
        // which use `prec`; the one not in use is passed as 0.
        decode_acquisition_form(sign, exponent, mantissa, exponent_size, depth_item ? 0 : 1, prec,
                                length, &value);
        printf("view%d (%5d) %lf\n", (int)v, (int)k, value);
      }
    }
  }
}

void read_sei_depth_representation_info(const byte* payload, int size, VideoParams* p_Vid) {
  PayloadReader r(payload, size);
  const char* const message = "depth representation information";
  const uint32_t type = r.ue("SEI: depth_representation_type");
  // The views and coefficients are gathered in locals and copied out only after the last check, so
  // a message has an effect on all its views or on none.
  bool applies[MAX_NUM_VIEWS] = {};
  if (r.flag("SEI: all_views_equal")) {
    r.ue("SEI: depth_representation_base_view_id");
    // One base view id is sent and dropped here, as the data applies to every view.
    for (bool& a : applies) a = true;
  } else {
    const uint32_t views = r.ue("SEI: num_views_minus1");
    if (!count_fits(r, message, "num_views_minus1", views, MAX_NUM_VIEWS - 1, 1)) return;
    for (uint32_t i = 0; i <= views; ++i) {
      const uint32_t id = r.ue("SEI: depth_representation_base_view_id");
      // The id is used as an index into applies[], so it is limited like a count; a repeated id
      // just sets the same entry again.
      if (!count_fits(r, message, "depth_representation_base_view_id", id, MAX_NUM_VIEWS - 1, 0))
        return;
      applies[id] = true;
    }
  }
  uint32_t count = 0;
  byte coeffs[NONLINEAR_DEPTH_MODEL_SIZE] = {};
  if (type == 3) {
    count = r.ue("SEI: nonlinear_depth_num");
    // The coefficients take entries 1 to count, and a zero is written at count + 1. A count of
    // NONLINEAR_DEPTH_MODEL_SIZE - 2 therefore fills the model exactly.
    if (!count_fits(r, message, "nonlinear_depth_num", count, NONLINEAR_DEPTH_MODEL_SIZE - 2, 1))
      return;
    for (uint32_t i = 1; i <= count; ++i) {
      const uint32_t c = r.ue("SEI: nonlinear_depth_coeff");
      // The coefficients are stored as bytes, so a value above 255 is refused, not cut.
      if (!count_fits(r, message, "nonlinear_depth_coeff", c, 255, 0)) return;
      coeffs[i] = (byte)c;
    }
  }
  if (r.overrun()) {
    sei_warning("%s ends before its last value: the message is skipped", message);
    return;
  }
  for (int v = 0; v < MAX_NUM_VIEWS; ++v) {
    if (!applies[v]) continue;
    byte* model = p_Vid->view_nonlinear_depth_coeffs[v];
    p_Vid->depth_representation_type[v] = (int)type;
    p_Vid->view_nonlinear_depth_num[v] = (int)count;
    // The model is framed by a zero at each end. For a type other than 3, count is 0 and just
    // these two entries are written.
    model[0] = 0;
    for (uint32_t i = 1; i <= count; ++i) model[i] = coeffs[i];
    model[count + 1] = 0;
  }
}

// ---------------------------------------------------------------------------
// Tone mapping
// ---------------------------------------------------------------------------

void reset_tone_mapping(VideoParams* p_Vid) {
  // The table, the depths and the period stay as they were; with the active flag at 0,
  // take_tone_mapping() does not use them.
  p_Vid->seiToneMapping->tone_mapping_active = 0;
  p_Vid->seiToneMapping->repetition_count = 0;
}

// Called after a picture has taken the map. Period 0 is for one picture, and period 1 holds until
// a new message or a reset. With period 3 the count goes 1, 2, 3 and the map is switched off after
// the third picture.
void update_tone_mapping_repetition(VideoParams* p_Vid) {
  ToneMapping* tm = p_Vid->seiToneMapping;
  if (tm->tone_map_repetition_period == 0) {
    tm->tone_mapping_active = 0;
    tm->repetition_count = 0;
  } else if (tm->tone_map_repetition_period > 1) {
    if (++tm->repetition_count >= tm->tone_map_repetition_period) {
      tm->tone_mapping_active = 0;
      tm->repetition_count = 0;
    }
  }
}

void apply_tone_mapping_lut(imgpel** destination, imgpel** source, const int* table, int entries,
                            int width, int height) {
  // Without a table the destination is left unwritten, not filled with a copy of the source.
  if (!table || entries <= 0) return;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int s = source[y][x];
      // A sample beyond the table takes its last entry, so a table of 256 entries gives sample 300
      // the value of entry 255. Each sample is read before its own place is written, so source and
      // destination may be the same rows.
      destination[y][x] = (imgpel)table[s < entries ? s : entries - 1];
    }
}

void take_tone_mapping(VideoParams* p_Vid, StorablePicture* p) {
  ToneMapping* tm = p_Vid->seiToneMapping;
  // The picture owns its table: the pointer must be null or from malloc() on entry. The old one is
  // released and the fields are cleared before the early return, so a reused picture does not keep
  // a mapping from its last use.
  free(p->tone_mapping_lut);
  p->tone_mapping_lut = nullptr;
  p->tone_mapping_lut_size = 0;
  p->has_tone_mapping = 0;
  if (!tm || !tm->tone_mapping_active) return;
  const int entries = 1 << tm->coded_data_bit_depth;
  p->tone_mapping_lut = (int*)malloc((size_t)entries * sizeof(int));
  if (!p->tone_mapping_lut) exit_out_of_memory("init_picture: tone_mapping_lut");
  // A copy is taken because a later message can overwrite tm->lut while this picture still waits
  // for output; the byte entries are widened to the int table that apply_tone_mapping_lut()
  // expects.
  for (int i = 0; i < entries; ++i) p->tone_mapping_lut[i] = tm->lut[i];
  p->tone_mapping_lut_size = entries;
  p->has_tone_mapping = 1;
  p->tone_mapping_model_id = tm->model_id;
  p->tone_mapped_bit_depth = p->output_bit_depth = tm->sei_bit_depth;
  // This comes last, since it may switch the map off, and the present picture must still get it.
  update_tone_mapping_repetition(p_Vid);
}
