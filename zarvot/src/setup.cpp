// Allocation of the encoder's records and the one-time set-up of a component.
#include "setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "configure.h"
#include "conformance.h"
#include "fatal.h"
#include "memalloc.h"
#include "profiles.h"
#include "rc_generic.h"
#include "rdoq.h"
#include "umhex.h"
#include "exit_codes.h"

// The encoder record, null until one is allocated. discard_depth_component tests it first, so
// calling that function before allocation does nothing.
Encoder* p_Enc = nullptr;
// Macroblock position tables, one per component: index 0 belongs to the texture component and
// index 1 to the depth component. init_global_buffers chooses the slot by is_depth and replaces a
// table that is already there.
PicPos* pic_pos_tables[2] = {nullptr, nullptr};
// Points at a table owned by pic_pos_tables and must not be freed through this pointer.
// init_global_buffers resets it to null when it frees the table it refers to.
PicPos* pic_pos = nullptr;

namespace {

// Number of significant bits of v (0 for v <= 0).
int significant_bits(int64_t v) {
  int b = 0;
  // Shifting out one bit per turn counts up to the highest set bit: 5 goes 5, 2, 1, 0 and gives 3.
  // The v > 0 test also ends the loop at once for negative values, whose right shift would settle
  // at -1.
  while (v > 0) {
    ++b;
    v >>= 1;
  }
  return b;
}

// 2^e for small non-negative e, saturated for large ones.
int64_t pow2_saturated(int e) {
  // A negative exponent gives 0, as an integer division would, and an exponent of 0 gives 1.
  if (e <= 0) return e == 0 ? 1 : 0;
  // Stopping at 62 keeps the shift below clear of the sign bit. Callers compare the result with a
  // configured value, so saturation still yields the right answer to "is it at least this large".
  if (e >= 62) return INT64_MAX;
  return (int64_t)1 << e;
}

// True when the active sequence parameter set permits field or field-macroblock coding. Without an
// active set the answer is false, so the field buffers that depend on it are not allocated.
bool sps_allows_field_coding(const VideoParams* p_Vid) {
  return p_Vid->active_sps && p_Vid->active_sps->frame_mbs_only_flag == 0;
}

// Byte totals are added up in 64 bits and narrowed here, so a very large configuration reports
// INT_MAX instead of a wrapped, possibly negative, number.
int clamp_int(int64_t v) { return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : (int)v); }

Picture* malloc_picture() {
  return (Picture*)alloc_zeroed(1, sizeof(Picture), "malloc_picture: Picture structure");
}

// Chroma size factors in sixteenths by colour format.
constexpr int kChromaWidthFactor[4] = {0, 8, 8, 16};
// Indexed by colour format like the width table, and divided by 16 at the point of use. A 1024x768
// picture has 512x384 chroma in 4:2:0, 512x768 in 4:2:2 and 1024x768 in 4:4:4.
constexpr int kChromaHeightFactor[4] = {0, 8, 16, 16};

}  // namespace

// ---------------------------------------------------------------------------
// Allocation
// ---------------------------------------------------------------------------

void alloc_params(InputParams** p_Inp) {
  *p_Inp = (InputParams*)calloc(1, sizeof(InputParams));
  // The record comes zeroed from calloc, so the pointer members set below start as null and can be
  // tested before they are filled.
  if (!*p_Inp) exit_out_of_memory("alloc_params: p_Inp");
  (*p_Inp)->run_length_minus1 = nullptr;
  (*p_Inp)->top_left = nullptr;
  (*p_Inp)->bottom_right = nullptr;
  (*p_Inp)->slice_group_id = nullptr;
}

// Creates a component record with its sub-records, which the component owns. Sizes are not known
// yet, so nothing that depends on the picture format is allocated here; init_img and
// init_global_buffers do that later from setup_encoder.
void alloc_video_params(VideoParams** vid) {
  VideoParams* p_Vid = (VideoParams*)calloc(1, sizeof(VideoParams));
  if (!p_Vid) exit_out_of_memory("alloc_video_params: p_Vid");
  *vid = p_Vid;
  p_Vid->p_Dist =
      (DistortionTotals*)alloc_zeroed(1, sizeof(DistortionTotals), "alloc_video_params: p_Dist");
  p_Vid->p_Dist_recompute = (DistortionTotals*)alloc_zeroed(1, sizeof(DistortionTotals),
                                                            "alloc_video_params: p_Dist_recompute");
  p_Vid->p_Stats =
      (CodingStatistics*)alloc_zeroed(1, sizeof(CodingStatistics), "alloc_video_params: p_Stats");
  p_Vid->p_Dpb = (DecodedPictureBuffer*)alloc_zeroed(1, sizeof(DecodedPictureBuffer),
                                                     "alloc_video_params: p_Dpb");
  p_Vid->p_Quant =
      (QuantTables*)alloc_zeroed(1, sizeof(QuantTables), "alloc_video_params: p_Quant");
  p_Vid->p_QScale =
      (ScalingMatrices*)alloc_zeroed(1, sizeof(ScalingMatrices), "alloc_video_params: p_QScale");
  p_Vid->p_SEI =
      (SeiMessageSet*)alloc_zeroed(1, sizeof(SeiMessageSet), "alloc_video_params: p_SEI");
  for (int v = 0; v < MAX_NUM_VIEWS; ++v) {
    p_Vid->pred_slice_header_ready[v][0] = 0;
    p_Vid->pred_slice_header_ready[v][1] = 0;
    // Zero is a valid file descriptor, so the zeroed memory cannot stand for "not open".
    // open_recon_files closes a descriptor that differs from -1, and without this line it would
    // close descriptor 0.
    p_Vid->recon_fd[v] = -1;
  }
  p_Vid->f_annexb = nullptr;
  p_Vid->f_rtp = nullptr;
  p_Vid->rtp_sequence_number = 0;
  p_Vid->rtp_timestamp = 0;
}

// Builds both components, texture and depth, each with its own video and input parameters. The
// parameter set id counters live in the encoder record rather than in a component, so the two
// components can draw ids from the same sequence.
void alloc_encoder(Encoder** enc) {
  Encoder* e = (Encoder*)calloc(1, sizeof(Encoder));
  if (!e) exit_out_of_memory("alloc_encoder: p_Enc");
  *enc = e;
  alloc_video_params(&e->p_Vid);
  alloc_params(&e->p_Inp);
  alloc_video_params(&e->p_VidDepth);
  alloc_params(&e->p_InpDepth);
  e->next_sps_id = 0;
  e->next_pps_id = 0;
  e->next_dps_id = 0;
}

// Frees the depth half of the encoder and nulls both pointers, so a later test for a depth
// component finds none. The texture half stays as it is.
void discard_depth_component() {
  if (!p_Enc) return;
  if (p_Enc->p_VidDepth) free_video_params(p_Enc->p_VidDepth);
  release_input_params(p_Enc->p_InpDepth);
  p_Enc->p_VidDepth = nullptr;
  p_Enc->p_InpDepth = nullptr;
}

// ---------------------------------------------------------------------------
// Pieces of the component set-up
// ---------------------------------------------------------------------------

int derive_log2_max_frame_num_minus4(const InputParams* p_Inp) {
  // A configured value other than -1 is returned unchecked; -1 asks for a length derived from the
  // number of frames.
  if (p_Inp->Log2MaxFNumMinus4 != -1) return p_Inp->Log2MaxFNumMinus4;
  // The largest frame index decides the length. For 300 frames, 299 needs 9 bits, so the result is
  // 5 and MaxFrameNum becomes 2^9 = 512.
  int b = significant_bits((int64_t)p_Inp->FramesToBeEncoded - 1);
  // The syntax element is the length minus 4, and H.264 limits it to 0 to 12. A single frame has
  // index 0, needs 0 bits and is raised to 0 here instead of giving -4.
  return std::min(std::max(b - 4, 0), 12);
}

int derive_log2_max_poc_lsb_minus4(const InputParams* p_Inp) {
  if (p_Inp->Log2MaxPOCLsbMinus4 != -1) return p_Inp->Log2MaxPOCLsbMinus4;
  // The count covers at least two groups of B pictures with their anchors, even when the sequence
  // is shorter. With 7 B frames and 10 frames to encode, n is max(16, 10) = 16.
  int64_t n = std::max<int64_t>(2 * (int64_t)p_Inp->NumberBFrames + 2, p_Inp->FramesToBeEncoded);
  // Order counts advance by two per frame, so the range is 2 * n. For n = 300, 599 needs 10 bits,
  // which gives 6 and a MaxPicOrderCntLsb of 1024.
  int b = significant_bits(2 * n - 1);
  return std::min(std::max(b - 4, 0), 12);
}

// Derives the file name of one view from the configured name: the part from the last dot on is
// replaced by V, the view id with four decimals and .yuv. For example, rec.yuv with view id 1
// becomes recV1.0000.yuv. Returns 0 when the result does not fit in out_size, and out then holds a
// cut name that the caller must not use.
int make_recon_file_name(char* out, int out_size, const char* recon_file, int view_id) {
  char base[FILE_NAME_SIZE];
  // The length is bounded so that the copy and its terminating zero fit in base even if the
  // configured text fills its whole array.
  size_t len = strnlen(recon_file, FILE_NAME_SIZE - 1);
  memcpy(base, recon_file, len);
  base[len] = '\0';
  char* dot = strrchr(base, '.');
  if (dot) *dot = '\0';
  int n = snprintf(out, (size_t)out_size, "%sV%6.4f.yuv", base, (double)view_id);
  // snprintf returns the length the full text would have had, so a value equal to out_size already
  // means that the last character was cut off for the terminator.
  return n >= 0 && n < out_size;
}

void parse_tl_ref_counts(InputParams* p_Inp) {
  // Entries for which the text gives no number stay 0, also when the function runs again with a
  // shorter text.
  memset(p_Inp->tl_ref_counts, 0, sizeof(p_Inp->tl_ref_counts));
  const char* text = p_Inp->NumberReferenceTL;
  // The text is a fixed array inside the parameters. Bounding the scan by its size means a text
  // that fills it completely, with no terminating zero, is not read past its end.
  const size_t len = strnlen(text, sizeof(p_Inp->NumberReferenceTL));
  int count = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') continue;
    int64_t value = 0;
    for (size_t j = i; j < len && text[j] >= '0' && text[j] <= '9'; ++j) {
      value = value * 10 + (text[j] - '0');
      // Testing after each digit keeps the 64-bit accumulator far from overflow, since value is at
      // most INT_MAX before it is multiplied by ten. It also makes the cast to int at the store
      // exact.
      if (value > INT_MAX) {
        snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
                 "NumberReferenceTL: the number at position %d is too large.", (int)i + 1);
        fatal_error(fatal_message_buffer, EXIT_PARAMETER);
      }
    }
    // The table is full at this point. The store below has no check of its own, so the run must
    // end here before count indexes past the last entry.
    if (count == MAX_TL_REF_COUNTS) {
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
               "NumberReferenceTL gives more than %d numbers (\"%.200s\").", MAX_TL_REF_COUNTS,
               text);
      fatal_error(fatal_message_buffer, EXIT_PARAMETER);
    }
    p_Inp->tl_ref_counts[count++] = (int)value;
  }
}

// Clears the whole record first, so the B frame count has to be set after the memset.
void clear_statistics(InputParams* p_Inp, CodingStatistics* stats) {
  memset(stats, 0, sizeof(*stats));
  stats->b_frames = p_Inp->NumberBFrames;
}

// Maps level_idc of the active parameter set to a row index of the level tables. The parameter
// sets must exist, which is why setup_encoder calls this after create_parameter_sets.
void compute_level_index(VideoParams* p_Vid) {
  const SeqParamSet* sps = p_Vid->active_sps;
  const int profile = sps->profile_idc;
  const bool frext = is_high_class_profile(profile);
  int index;
  switch (sps->level_idc) {
    case 9: index = 1; break;
    case 10: index = 0; break;
    // Level 1b has no level_idc of its own in the Baseline, Main and Extended profiles: it is
    // signalled as 11 with constraint_set3_flag set, and shares row 1 with level_idc 9. In the
    // high class of profiles the flag does not mean 1b, so 11 is plain level 1.1 there.
    case 11: index = (!frext && sps->constrained_set3_flag) ? 1 : 2; break;
    case 12: index = 3; break;
    case 13: index = 4; break;
    case 20: index = 5; break;
    case 21: index = 6; break;
    case 22: index = 7; break;
    case 30: index = 8; break;
    case 31: index = 9; break;
    case 32: index = 10; break;
    case 40: index = 11; break;
    case 41: index = 12; break;
    // Level 4.2 has two rows, one for the high class of profiles and one for the others.
    case 42: index = frext ? 14 : 13; break;
    case 50: index = 15; break;
    case 51:
    case 52:
    case 60:
    case 61:
    case 62:
      index = 16;
      break;  // the last row covers level 3.1 and above
    default:
      // An unknown level is reported but does not stop the run; it is treated like the highest
      // row.
      fprintf(stderr, "Warning: unknown LevelIDC, using maximum level 5.1 \n");
      index = 16;
      break;
  }
  p_Vid->level_index = index;
}

void check_mvc_coding_structure(VideoParams* p_Vid) {
  const InputParams* p_Inp = p_Vid->p_Inp;
  // With several views and B frames, the intra period must be a whole number of B groups.
  // IntraPeriod 12 with 3 B frames passes because 12 % 4 is 0, while 10 leaves 2 and ends the run.
  // A period of 1, meaning intra pictures throughout, skips the test, and a period of 0 passes it
  // because its remainder is 0.
  if (p_Inp->IntraPeriod != 1 && p_Inp->NumberBFrames > 0 && p_Inp->NumOfViews != 1 &&
      p_Inp->IntraPeriod % (p_Inp->NumberBFrames + 1) != 0) {
    char text[256];
    snprintf(text, sizeof text,
             "This coding structure(IntraPeriod:%d NumberBFrames:%d) for MVC is not supported by "
             "this software now \n",
             p_Inp->IntraPeriod, p_Inp->NumberBFrames);
    // The first part is cut to 100 characters.
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "%.100s%s", text,
             "IIII,IPPP,Hierarchical B all can be supported during MVC coding, other coding "
             "struct may run incorrectly\n");
    fatal_error(fatal_message_buffer, EXIT_PARAMETER);
  }
}

// Checks the settings that redundant pictures depend on and resets the per-picture state.
// compute_redundant_picture_position reads the position computed here, so this function must run
// first for a picture. Without redundant pictures the state is left untouched.
void check_redundant_picture_settings(VideoParams* p_Vid, InputParams* p_Inp) {
  if (!p_Inp->UseRedundantPicture) return;
  if (p_Inp->NumberBFrames != 0)
    fatal_error("B frame not supported when redundant picture used!", EXIT_MEMORY_FILE);
  if (p_Inp->PicInterlace != 0)
    fatal_error("Interlace not supported when redundant picture used!", EXIT_MEMORY_FILE);
  // The key picture at the start of a primary GOP refers back a full GOP length, so that many
  // reference frames must be held.
  if (p_Inp->NumberReferenceFrames < p_Inp->PrimaryGOPLength)
    fatal_error("NumberReferenceFrames must be no less than PrimaryGOPLength", EXIT_MEMORY_FILE);
  // Each hierarchy level halves the distance between marked pictures, so the GOP must be long
  // enough for the smallest one. Three levels need 2^3 = 8 pictures, and a length of exactly 8 is
  // accepted.
  if (p_Inp->PrimaryGOPLength < pow2_saturated(p_Inp->NumRedundantHierarchy))
    fatal_error("PrimaryGOPLength must be greater than 2^NumRedundantHeirarchy", EXIT_MEMORY_FILE);
  if (p_Inp->Verbose != 1) fatal_error("Redundant slices not supported when Verbose != 1", EXIT_MEMORY_FILE);
  p_Vid->redundant_coding = 0;
  p_Vid->key_picture = 0;
  p_Vid->redundant_pic_flag = 0;
  // The first frame has no earlier picture to refer to. Its position of -1 matches none of the
  // positions tested later, whereas frame 8 of a GOP length of 8 gets position 0 and is marked.
  p_Vid->redundant_position =
      p_Vid->frame_counter == 0 ? -1 : p_Vid->frame_counter % p_Inp->PrimaryGOPLength;
}

// Marks the picture as a key picture when its position falls on a point of the hierarchy, and
// records how far back its redundant reference lies. A position that matches no test leaves the
// values as check_redundant_picture_settings set them.
void compute_redundant_picture_position(VideoParams* p_Vid, InputParams* p_Inp) {
  const int G = p_Inp->PrimaryGOPLength;
  const int p = p_Vid->redundant_position;
  const int H = p_Inp->NumRedundantHierarchy;
  auto mark = [p_Vid](int distance) {
    p_Vid->redundant_coding = 0;
    p_Vid->key_picture = 1;
    p_Vid->redundant_ref_distance = distance;
  };
  // The GOP start is marked whatever the hierarchy depth. With a length of 16 and two levels,
  // position 0 gets distance 16, position 8 gets 8, and positions 4 and 12 get 4.
  if (p == 0) mark(G);
  if (H > 0 && p == G / 2) mark(G / 2);
  if (H > 1 && (p == G / 4 || p == G * 3 / 4)) mark(G / 4);
  if (H > 2 && (p == G / 8 || p == G * 3 / 8 || p == G * 5 / 8 || p == G * 7 / 8)) mark(G / 8);
  if (H > 3 && (p == G / 16 || p == G * 3 / 16 || p == G * 5 / 16 || p == G * 7 / 16 ||
                p == G * 9 / 16 || p == G * 11 / 16 || p == G * 13 / 16))
    mark(G / 16);
}

// Chooses the margins and vector arithmetic for fetching chroma from padded planes. The shift
// splits a vector into its whole sample part and the mask keeps the fraction, so the mask must
// stay 2^shift - 1 in both directions.
void set_chroma_mc_margins(VideoParams* p_Vid) {
  switch (p_Vid->colour_format) {
    case YUV420:
      p_Vid->chroma_pad_x = 16;
      p_Vid->chroma_pad_y = 9;
      p_Vid->chroma_mv_mask_y = 7;
      // Chroma has half the luma resolution in 4:2:0, so a quarter-sample luma vector counts
      // eighths of a chroma sample: a vector of 13 is 1 whole sample (13 >> 3) and 5 eighths (13 &
      // 7).
      p_Vid->chroma_mv_mask_x = 7;
      p_Vid->chroma_mv_shift_y = 3;
      p_Vid->chroma_mv_shift_x = 3;
      break;
    case YUV422:
      p_Vid->chroma_pad_x = 16;
      p_Vid->chroma_pad_y = 18;
      // Chroma has full height in 4:2:2, so the vertical part stays in quarter samples while the
      // horizontal part uses eighths.
      p_Vid->chroma_mv_mask_y = 3;
      p_Vid->chroma_mv_mask_x = 7;
      p_Vid->chroma_mv_shift_y = 2;
      p_Vid->chroma_mv_shift_x = 3;
      break;
    default:  // 4:4:4 and 4:0:0
      p_Vid->chroma_pad_x = 32;
      p_Vid->chroma_pad_y = 18;
      p_Vid->chroma_mv_mask_y = 3;
      p_Vid->chroma_mv_mask_x = 3;
      p_Vid->chroma_mv_shift_y = 2;
      p_Vid->chroma_mv_shift_x = 2;
      break;
  }
  // The adjustment is 1 in a direction where chroma is halved and 0 where it has full resolution,
  // so it follows from the shifts and must be set after them.
  p_Vid->chroma_mv_adjust_y = p_Vid->chroma_mv_shift_y - 2;
  p_Vid->chroma_mv_adjust_x = p_Vid->chroma_mv_shift_x - 2;
}

// ---------------------------------------------------------------------------
// Level/run arrays
// ---------------------------------------------------------------------------

int64_t alloc_ac_coeff_levels(VideoParams* p_Vid, int***** levels) {
  // Four 8x8 luma blocks plus the chroma ones. chroma_blocks8x8 is set by init_img, which must
  // have run. In 4:2:0 there are 4 + 2 = 6 blocks, giving 6 * 4 * 2 * 65 * 4 = 12480 bytes of
  // values.
  const int blocks = 4 + p_Vid->chroma_blocks8x8;
  get_mem4Dint(levels, blocks, 4, 2, 65);
  // The returned size counts the integers themselves, not the pointer arrays that lead to them.
  return (int64_t)blocks * 4 * 2 * 65 * 4;
}

int64_t alloc_ac_coeff_levels_set(int****** levels, int n) {
  get_mem5Dint(levels, 4, n, 4, 2, 65);
  return (int64_t)4 * n * 4 * 2 * 65 * 4;
}

int64_t alloc_dc_coeff_levels(int**** levels) {
  get_mem3Dint(levels, 3, 2, 18);
  return (int64_t)3 * 2 * 18 * 4;
}

void free_ac_coeff_levels(int**** levels) { free_mem4Dint(levels); }
void free_ac_coeff_levels_set(int***** levels) { free_mem5Dint(levels); }
void free_dc_coeff_levels(int*** levels) { free_mem3Dint(levels); }

// ---------------------------------------------------------------------------
// Source planes
// ---------------------------------------------------------------------------

int64_t alloc_source_planes(VideoParams* p_Vid, SourcePlanes* planes) {
  const InputParams* p_Inp = p_Vid->p_Inp;
  int64_t bytes = 0;
  planes->format = p_Inp->output_format;
  planes->luma_width = p_Vid->width;
  planes->luma_height = p_Vid->height;
  planes->chroma_width = p_Vid->chroma_width;
  planes->chroma_height = p_Vid->chroma_height;
  // Field access depends on the parameter set and not on PicInterlace, so the field planes exist
  // whenever the stream may contain fields.
  const bool fields = sps_allows_field_coding(p_Vid);
  // Separately coded colour planes are coded like luma, so the three planes have the full luma
  // size.
  if (p_Inp->SeparateColourPlane) {
    for (int k = 0; k < 3; ++k)
      bytes += get_mem2Dpel(&planes->frame_planes[k], p_Vid->height, p_Vid->width);
  } else {
    bytes += get_mem2Dpel(&planes->frame_planes[0], p_Vid->height, p_Vid->width);
    // Forced 4:0:0 still gets chroma planes, because writing the output as 4:2:0 needs samples for
    // them.
    if (p_Vid->colour_format != YUV400 || p_Inp->ForceYUV400 == 1) {
      for (int k = 1; k < 3; ++k) {
        bytes += get_mem2Dpel(&planes->frame_planes[k], p_Vid->chroma_height, p_Vid->chroma_width);
        // A neutral grey chroma of 128. The single memset starts at row 0 and covers the whole
        // plane, so it relies on get_mem2Dpel laying the rows one after another.
        memset(planes->frame_planes[k][0], 128,
               (size_t)p_Vid->chroma_height * (size_t)p_Vid->chroma_width);
      }
    }
  }
  if (fields) {
    bytes += init_top_bot_planes(planes->frame_planes[0], p_Vid->height, &planes->top_planes[0],
                                 &planes->bottom_planes[0]);
    if (p_Vid->colour_format != YUV400) {
      // The field split needs the real row count of the frame plane, which is the luma height for
      // separately coded colour planes.
      const int rows = p_Inp->SeparateColourPlane ? p_Vid->height : p_Vid->chroma_height;
      for (int k = 1; k < 3; ++k)
        bytes += init_top_bot_planes(planes->frame_planes[k], rows, &planes->top_planes[k],
                                     &planes->bottom_planes[k]);
    }
  }
  return bytes;
}

void release_source_planes(VideoParams*, SourcePlanes* planes) {
  for (int k = 0; k < 3; ++k) {
    // The field planes were built from the frame plane by init_top_bot_planes, so they go first,
    // while the frame plane still exists. Nulling the pointers lets the function run twice without
    // freeing anything again.
    if (planes->top_planes[k]) {
      free_top_bot_planes(planes->top_planes[k], planes->bottom_planes[k]);
      planes->top_planes[k] = nullptr;
      planes->bottom_planes[k] = nullptr;
    }
    if (planes->frame_planes[k]) {
      free_mem2Dpel(planes->frame_planes[k]);
      planes->frame_planes[k] = nullptr;
    }
  }
}

// ---------------------------------------------------------------------------
// Derived members and per-picture buffers
// ---------------------------------------------------------------------------

void init_img(VideoParams* p_Vid) {
  // Derives the members that depend on the picture format and then allocates the buffers sized by
  // them. It needs the active sequence parameter set, the cropping pads and the two log2 lengths,
  // so setup_encoder calls it after those steps and before init_global_buffers, which reads the
  // sizes from here.
  InputParams* p_Inp = p_Vid->p_Inp;
  const SeqParamSet* sps = p_Vid->active_sps;
  const PictureFormat& out = p_Inp->output_format;

  p_Vid->colour_format = out.colour_format;
  p_Vid->force_yuv400 = p_Inp->ForceYUV400;
  // Joint coding means that the three 4:4:4 planes share one macroblock syntax. With separate
  // colour planes, each plane is coded on its own instead.
  p_Vid->joint_444_coding = (p_Vid->colour_format == YUV444 && p_Inp->SeparateColourPlane == 0);
  const bool has_chroma = p_Vid->colour_format != YUV400;

  p_Vid->BitDepthY = out.bit_depth[0];
  p_Vid->BitDepthC = has_chroma ? out.bit_depth[1] : 0;
  // BitDepthC is 0 for 4:0:0, so the depths are raised to 8 to keep the shifts and the QP offsets
  // below from going negative.
  const int depth_y = std::max(p_Vid->BitDepthY, 8);
  const int depth_c = std::max(p_Vid->BitDepthC, 8);
  // Chroma sample values of a 4:0:0 coding are those of 8-bit samples.
  const int depth_c_samples = has_chroma ? depth_c : 8;
  p_Vid->sample_scale[0] = 1 << (depth_y - 8);
  p_Vid->sample_scale[1] = has_chroma ? 1 << (depth_c - 8) : 0;
  // H.264 extends the QP range by 6 for each bit above 8, so 10-bit luma gives an offset of 12.
  p_Vid->QpBdOffsetY = 6 * (depth_y - 8);
  p_Vid->QpBdOffsetC = has_chroma ? 6 * (depth_c - 8) : 0;
  p_Vid->lambda_bit_shift = 2 * (depth_y - 8);
  p_Vid->mid_sample_value[0] = (byte)(1 << (depth_y - 1));
  p_Vid->mid_sample_value[1] = (byte)(1 << (depth_c_samples - 1));
  p_Vid->mid_sample_value[2] = (byte)(1 << (depth_c_samples - 1));
  p_Vid->mid_sample_value[3] = p_Vid->mid_sample_value[0];
  p_Vid->max_sample_value[0] = (1 << depth_y) - 1;
  p_Vid->max_sample_value[1] = (1 << depth_c_samples) - 1;
  p_Vid->max_sample_value[2] = p_Vid->max_sample_value[1];
  // Luma is the plane in coding until a colour plane is made current.
  p_Vid->max_sample_value_cur = p_Vid->max_sample_value[0];
  p_Vid->mid_sample_value_cur = p_Vid->mid_sample_value[0];
  // The peak values are squared once here for each plane; 10-bit samples give 1023 * 1023 =
  // 1046529.
  for (int k = 0; k < 3; ++k)
    p_Vid->max_sample_value_sq[k] = p_Vid->max_sample_value[k] * p_Vid->max_sample_value[k];

  switch (p_Vid->colour_format) {
    case YUV420: p_Vid->MbWidthC = 8, p_Vid->MbHeightC = 8; break;
    case YUV422: p_Vid->MbWidthC = 8, p_Vid->MbHeightC = 16; break;
    case YUV444: p_Vid->MbWidthC = 16, p_Vid->MbHeightC = 16; break;
    default: p_Vid->MbWidthC = 0, p_Vid->MbHeightC = 0; break;
  }
  // Number of 8x8 chroma blocks in a macroblock, both components together. The shift gives 1, 2, 4
  // and 8 for formats 0 to 3, and clearing the lowest bit turns the 1 of 4:0:0 into 0.
  p_Vid->chroma_blocks8x8 = (1 << p_Vid->colour_format) & ~1;
  p_Vid->chroma_dc_count = 2 * p_Vid->chroma_blocks8x8;
  // Raw sample bits of a macroblock plus 128, the bound H.264 sets for coded macroblock data. For
  // 8-bit 4:2:0 this is 2048 + 1024 + 128 = 3200.
  p_Vid->max_mb_bits =
      256 * p_Vid->BitDepthY + 2 * p_Vid->MbWidthC * p_Vid->MbHeightC * p_Vid->BitDepthC + 128;
  p_Vid->chroma_qp_index_offset[0] = p_Vid->active_pps ? p_Vid->active_pps->cb_qp_offset : 0;
  p_Vid->chroma_qp_index_offset[1] = p_Vid->active_pps ? p_Vid->active_pps->cr_qp_offset : 0;
  p_Vid->non_frext_profile = is_baseline_main_extended(sps->profile_idc);
  p_Vid->rc_min_qp = p_Inp->RCMinQPPSlice;
  p_Vid->rc_max_qp = p_Inp->RCMaxQPPSlice;
  p_Vid->num_ref_frames = (int)sps->num_ref_frames;
  // Field coding doubles the reference count, and multiview coding adds two entries per view. Four
  // references in frame-only coding with two views give 4 + 4 = 8.
  p_Vid->max_dpb_frames = p_Vid->num_ref_frames * (sps->frame_mbs_only_flag ? 1 : 2) +
                          (p_Inp->NumOfViews > 1 ? 2 * p_Inp->NumOfViews : 0);
  p_Vid->poc_step = p_Inp->display_jump + 1;
  p_Vid->frame_rate = (float)out.frame_rate;

  // The coded size is the output size plus the cropping pads, which makes it a multiple of 16. The
  // divisions by 4 and 16 below are exact for that reason.
  p_Vid->width = p_Inp->OutputWidth + p_Vid->auto_crop_right;
  p_Vid->height = p_Inp->OutputHeight + p_Vid->auto_crop_bottom;
  p_Vid->padded_width = p_Vid->width + 64;
  p_Vid->padded_height = p_Vid->height + 36;
  p_Vid->width_in_blocks = p_Vid->width / 4;
  p_Vid->height_in_blocks = p_Vid->height / 4;
  // Forced 4:0:0 output moves the format up one step, so 4:0:0 planes are sized like 4:2:0 and a
  // 1024x768 picture gets 512x384 chroma. The cap keeps the index within the factor tables.
  const int cf = std::min(p_Vid->colour_format + (p_Inp->ForceYUV400 == 1 ? 1 : 0), 3);
  p_Vid->chroma_width = p_Vid->width * kChromaWidthFactor[cf] / 16;
  p_Vid->chroma_height = p_Vid->height * kChromaHeightFactor[cf] / 16;
  p_Vid->original_width = p_Inp->OriginalWidth;
  p_Vid->original_height = p_Inp->OriginalHeight;
  p_Vid->original_chroma_width = p_Inp->OriginalWidth * kChromaWidthFactor[cf] / 16;
  p_Vid->original_chroma_height = p_Inp->OriginalHeight * kChromaHeightFactor[cf] / 16;
  p_Vid->luma_size = p_Vid->width * p_Vid->height;
  p_Vid->chroma_size = p_Vid->chroma_width * p_Vid->chroma_height;
  p_Vid->PicWidthInMbs = p_Vid->width / 16;
  p_Vid->FrameHeightInMbs = p_Vid->height / 16;
  p_Vid->FrameSizeInMbs = p_Vid->PicWidthInMbs * p_Vid->FrameHeightInMbs;
  // When field coding is possible, a map unit covers a pair of macroblock rows, so the height is
  // halved. The 32-line padding for interlaced coding keeps the row count even.
  p_Vid->PicHeightInMapUnits =
      sps->frame_mbs_only_flag ? p_Vid->FrameHeightInMbs : p_Vid->FrameHeightInMbs / 2;
  p_Vid->PicSizeInMbs = p_Vid->FrameSizeInMbs;
  p_Vid->frame_pic_count = p_Inp->RDPictureDecision ? MAX_RD_PASSES : 1;
  // Restores the 4 that the stored length leaves out: a stored 5 gives 1 << 9 = 512.
  p_Vid->MaxFrameNum = 1u << (p_Vid->log2_max_frame_num_minus4 + 4);
  p_Vid->MaxPicOrderCntLsb = 1u << (p_Vid->log2_max_pic_order_cnt_lsb_minus4 + 4);
  p_Vid->last_pic_was_ref = 0;
  p_Vid->view_qp_base = 0;
  p_Vid->frame_counter = 0;
  p_Vid->frame_no = 0;
  p_Vid->input_frame_no = 0;
  p_Vid->frame_num = 0;
  p_Vid->average_frame_qp = 0;

  const int mbs = p_Vid->FrameSizeInMbs;
  if (p_Inp->AdaptiveRounding) {
    p_Vid->rounding_planes_4x4 = has_chroma ? 3 : 1;
    p_Vid->rounding_planes_8x8 = p_Vid->joint_444_coding ? 3 : 1;
    get_mem4Dint(&p_Vid->rounding_adjust_4x4, p_Vid->rounding_planes_4x4, MAX_MB_MODES, 16, 16);
    get_mem4Dint(&p_Vid->rounding_adjust_8x8, p_Vid->rounding_planes_8x8, MAX_MB_MODES, 16, 16);
  }
  p_Vid->block8x8info = (BlockPartInfo(*)[4])alloc_zeroed(MAX_MB_MODES, sizeof(BlockPartInfo[4]),
                                                          "init_img: p_Vid->block8x8info");
  // With separate colour planes, each plane has its own macroblock array and mb_data stays null
  // until one of them is made current.
  if (p_Inp->SeparateColourPlane) {
    for (int k = 0; k < 3; ++k)
      p_Vid->mb_data_JV[k] =
          (Macroblock*)alloc_zeroed(mbs, sizeof(Macroblock), "init_img: p_Vid->mb_data_JV");
    p_Vid->mb_data = nullptr;
  } else {
    p_Vid->mb_data = (Macroblock*)alloc_zeroed(mbs, sizeof(Macroblock), "init_img: p_Vid->mb_data");
  }
  if (p_Inp->UseConstrainedIntraPred)
    p_Vid->intra_block =
        (int16_t*)alloc_zeroed(mbs, sizeof(int16_t), "init_img: p_Vid->intra_block");
  if (p_Inp->CtxAdptLagrangeMult == 1)
    p_Vid->mb16x16_cost_frame =
        (double*)alloc_zeroed(mbs, sizeof(double), "init p_Vid->mb16x16_cost_frame");
  get_mem2D(&p_Vid->intra4x4_mode_map, p_Vid->height_in_blocks, p_Vid->width_in_blocks);
  get_mem2D(&p_Vid->intra8x8_mode_map, p_Vid->height_in_blocks, p_Vid->width_in_blocks);
  // The maps are filled with one memset from their first row, so get_mem2D must place the rows
  // back to back for this block count to be right.
  const size_t blocks = (size_t)p_Vid->height_in_blocks * (size_t)p_Vid->width_in_blocks;
  memset(p_Vid->intra4x4_mode_map[0], 0xFF, blocks);  // -1 as a signed byte
  memset(p_Vid->intra8x8_mode_map[0], 0xFF, blocks);
  // Four columns, with four rows for luma and the rest for chroma. In 4:2:0 that makes 4 * 6 = 24
  // counters: 16 for luma and 4 for each chroma component.
  get_mem3Dint(&p_Vid->nonzero_counts, mbs, 4, p_Vid->chroma_blocks8x8 + 4);
  // A row has room for the 52 QPs of 8-bit video plus the bit depth extension, so 10-bit luma
  // needs 12 + 52 = 64 entries.
  get_mem2Dolm(&p_Vid->lambdas, NUM_LAMBDA_TYPES, p_Vid->QpBdOffsetY + 52, p_Vid->QpBdOffsetY);

  if ((p_Inp->RDPictureDecision && p_Inp->GenerateMultiplePPS) || p_Inp->WeightedPrediction ||
      p_Inp->WeightedBiprediction || p_Inp->DepthRangeBasedWP) {
    const int refs = std::max(p_Inp->NumberReferenceFrames, 1);
    const int arg = std::max(p_Inp->SliceArgument, 1);
    // With a fixed number of macroblocks per slice, each slice of the picture gets its own table,
    // so the count is rounded up: 396 macroblocks in slices of 100 need (396 + 99) / 100 = 4. In
    // the other slice modes one table serves the picture.
    p_Vid->wp_table_count = p_Inp->SliceMode == 1 ? (mbs + arg - 1) / arg : 1;
    const int n = std::max(p_Vid->wp_table_count, 1);
    get_mem4Dshort(&p_Vid->wp_weights, 3, 2, refs, n);
    get_mem4Dshort(&p_Vid->wp_offsets, 3, 2, refs, n);
    get_mem5Dshort(&p_Vid->bipred_weights, 3, 2, refs, refs, n);
  } else {
    // The null pointers and the zero count together mark weighted prediction as having no tables.
    p_Vid->wp_weights = nullptr;
    p_Vid->wp_offsets = nullptr;
    p_Vid->bipred_weights = nullptr;
    p_Vid->wp_table_count = 0;
  }

  standin_RandomIntraInit(p_Vid, p_Vid->PicWidthInMbs, p_Vid->FrameHeightInMbs,
                          p_Inp->RandomIntraMBRefresh);
  InitSEIMessages(p_Vid, p_Inp);
  select_frame_copy_function(&p_Vid->source_frames, &p_Inp->source_format, &p_Inp->output_format);
  AllocateFrameMemory(&p_Vid->source_frames, p_Inp->Interleaved, &p_Inp->source_format);
  for (int v = 0; v < MAX_NUM_VIEWS; ++v) p_Inp->input_file[v].is_interleaved = p_Inp->Interleaved;

  int* alpha[10] = {&p_Inp->DFAlphaNRefPSlice,  &p_Inp->DFAlphaRefPSlice,
                    &p_Inp->DFAlphaNRefBSlice,  &p_Inp->DFAlphaRefBSlice,
                    &p_Inp->DFAlphaNRefISlice,  &p_Inp->DFAlphaRefISlice,
                    &p_Inp->DFAlphaNRefSPSlice, &p_Inp->DFAlphaRefSPSlice,
                    &p_Inp->DFAlphaNRefSISlice, &p_Inp->DFAlphaRefSISlice};
  int* beta[10] = {&p_Inp->DFBetaNRefPSlice,  &p_Inp->DFBetaRefPSlice,  &p_Inp->DFBetaNRefBSlice,
                   &p_Inp->DFBetaRefBSlice,   &p_Inp->DFBetaNRefISlice, &p_Inp->DFBetaRefISlice,
                   &p_Inp->DFBetaNRefSPSlice, &p_Inp->DFBetaRefSPSlice, &p_Inp->DFBetaNRefSISlice,
                   &p_Inp->DFBetaRefSISlice};
  int* disable[10] = {&p_Inp->DFDisableNRefPSlice,  &p_Inp->DFDisableRefPSlice,
                      &p_Inp->DFDisableNRefBSlice,  &p_Inp->DFDisableRefBSlice,
                      &p_Inp->DFDisableNRefISlice,  &p_Inp->DFDisableRefISlice,
                      &p_Inp->DFDisableNRefSPSlice, &p_Inp->DFDisableRefSPSlice,
                      &p_Inp->DFDisableNRefSISlice, &p_Inp->DFDisableRefSISlice};
  // The three lists run in parallel, so entry k must name the same slice type and reference kind
  // in each of them.
  for (int k = 0; k < 10; ++k) {
    // The slice header carries the filter offsets halved, so the configured values are doubled to
    // the units the filter works in. The doubling happens in place, so init_img must run once per
    // parameter record. Without the parameter flag, a disable value of 0 leaves the filter on with
    // zero offsets.
    if (p_Inp->DFParametersFlag) {
      *alpha[k] *= 2;
      *beta[k] *= 2;
    } else {
      *disable[k] = 0;
      *alpha[k] = 0;
      *beta[k] = 0;
    }
  }

  init_cabac_stats_and_entropy_tables(p_Vid, p_Inp);
  p_Vid->p_Inp = p_Inp;
}

// ---------------------------------------------------------------------------
// Global buffers
// ---------------------------------------------------------------------------

int init_global_buffers(VideoParams* p_Vid, InputParams* p_Inp) {
  // Allocates the picture-sized buffers of the component from the sizes init_img derived. The
  // result is a running byte total for reporting; some allocations, such as the macroblock
  // position records, are counted, while others, such as the Picture records, are not.
  int64_t bytes = 0;
  const bool has_chroma = p_Vid->colour_format != YUV400;
  const bool fields = sps_allows_field_coding(p_Vid);
  const int n_views = p_Inp->NumOfViews;

  p_Vid->enc_frame_picture = (StorablePicture**)alloc_zeroed(
      MAX_RD_PASSES, sizeof(StorablePicture*), "init_global_buffers: *p_Vid->enc_frame_picture");
  p_Vid->enc_field_picture = (StorablePicture**)alloc_zeroed(
      MAX_FIELD_PICS, sizeof(StorablePicture*), "init_global_buffers: *p_Vid->enc_field_picture");

  p_Vid->frame_pic = (Picture**)alloc_zeroed(p_Vid->frame_pic_count, sizeof(Picture*),
                                             "init_global_buffers: *p_Vid->frame_pic");
  for (int i = 0; i < p_Vid->frame_pic_count; ++i) p_Vid->frame_pic[i] = malloc_picture();

  // The coefficient levels are kept for switching pictures alone. Their chroma arrays use the luma
  // size, which is large enough for every colour format.
  if (p_Inp->SI_FRAMES || p_Inp->SPPicturePeriodicity) {
    p_Vid->si_picture = malloc_picture();
    bytes += get_mem2Dint(&p_Vid->sp_levels, p_Vid->height, p_Vid->width);
    bytes += get_mem3Dint(&p_Vid->sp_levels_chroma, 2, p_Vid->height, p_Vid->width);
  }

  if (p_Inp->PicInterlace) {
    p_Vid->field_pic = (Picture**)alloc_zeroed(MAX_FIELD_PICS, sizeof(Picture*),
                                               "init_global_buffers: *p_Vid->field_pic");
    for (int i = 0; i < MAX_FIELD_PICS; ++i) p_Vid->field_pic[i] = malloc_picture();
  }

  bytes += alloc_source_planes(p_Vid, &p_Vid->coding_source);
  bytes += alloc_source_planes(p_Vid, &p_Vid->input_source);
  if (p_Inp->Enable32Pulldown) bytes += alloc_source_planes(p_Vid, &p_Vid->pulldown_source);

  // View 0 reads into input_source, so the extra source planes start at view 1 and entry 0 is not
  // filled here.
  if (p_Inp->PreJVFMode && n_views > 1) {
    for (int v = 1; v < n_views; ++v) {
      p_Vid->view_input_source[v] = (SourcePlanes*)alloc_zeroed(
          1, sizeof(SourcePlanes), "init_global_buffers: p_Vid->view_input_source");
      bytes += alloc_source_planes(p_Vid, p_Vid->view_input_source[v]);
    }
  }

  // Joint view filtering works on depth across views, so a texture component or a single view
  // needs none of these copies. Unlike the source planes above, view 0 has its own copy here.
  if (p_Vid->is_depth && (p_Inp->InLoopJVF || p_Inp->PreJVFMode) && n_views > 1) {
    for (int v = 0; v < n_views; ++v) {
      bytes += get_mem2Dpel(&p_Vid->view_luma_copy[v], p_Vid->height, p_Vid->width);
      bytes += get_mem2Dpel(&p_Vid->view_recon_luma_copy[v], p_Vid->height, p_Vid->width);
      for (int k = 0; k < 2; ++k)
        p_Vid->picture_line_buffer[v][k] = (char*)alloc_zeroed(
            PICTURE_LINE_SIZE, 1, "init_global_buffers: p_Vid->picture_line_buffer");
    }
    // Records that the copies exist, since the condition above combines several settings.
    p_Vid->buffers_jvf_allocated = 1;
  }

  {
    PicPos*& table = pic_pos_tables[p_Vid->is_depth ? 1 : 0];
    // A repeated set-up of the same component replaces its table, as the picture size may have
    // changed. pic_pos is cleared first when it refers to the old table, or it would point at
    // freed memory.
    if (table) {
      if (pic_pos == table) pic_pos = nullptr;
      free(table);
    }
    // One entry more than there are macroblocks, so the address just past the last macroblock also
    // has a position. With 64x48 macroblocks, entry 3072 is column 0 of row 48.
    const int entries = p_Vid->FrameSizeInMbs + 1;
    table = (PicPos*)alloc_zeroed(entries, sizeof(PicPos), "init_global_buffers: PicPos");
    // A width below one macroblock would make the division and remainder below divide by zero.
    const int w = std::max(p_Vid->PicWidthInMbs, 1);
    for (int i = 0; i < entries; ++i) {
      table[i].x = (int16_t)(i % w);
      table[i].y = (int16_t)(i / w);
    }
    bytes += (int64_t)entries * (int64_t)sizeof(PicPos);
  }

  if (p_Inp->RDOptimization == 3) bytes += standin_alloc_loss_sim_state(p_Vid, p_Inp);

  if (p_Inp->RestrictRefFrames) {
    bytes += get_mem2D(&p_Vid->pixel_age, p_Vid->height, p_Vid->width);
    bytes += get_mem2D(&p_Vid->refresh_flags_8x8, p_Vid->height / 8, p_Vid->width / 8);
  }

  if (fields) {
    bytes += get_mem2Dpel(&p_Vid->field_assembly_planes[0], p_Vid->height, p_Vid->width);
    if (has_chroma)
      for (int k = 1; k < 3; ++k)
        bytes += get_mem2Dpel(&p_Vid->field_assembly_planes[k], p_Vid->chroma_height,
                              p_Vid->chroma_width);
  }

  // An intra profile has no motion search, so no search state is allocated, whatever SearchMode
  // says. A mode without a case here needs no extra state.
  if (!p_Inp->IntraProfile) {
    switch (p_Inp->SearchMode) {
      case 1:
        p_Vid->p_UMHex =
            (UmhexState*)alloc_zeroed(1, sizeof(UmhexState), "init_mv_block: p_Vid->p_UMHex");
        bytes += UMHEX_get_mem(p_Vid, p_Inp);
        break;
      case 2:
        p_Vid->p_UMHexSMP = (SmpUmhexState*)alloc_zeroed(1, sizeof(SmpUmhexState),
                                                         "init_mv_block: p_Vid->p_UMHexSMP");
        // The thresholds belong to the record allocated just above, so this call has to follow
        // that allocation.
        smpUMHEX_init_thresholds(p_Vid);
        bytes += smpUMHEX_get_mem(p_Vid);
        break;
      case 3:
        bytes += init_EPZS_patterns(p_Vid);
        break;
      default: break;
    }
  }

  if (p_Inp->RateControlEnable) alloc_rate_control(p_Vid, p_Inp);

  if (p_Inp->UseRedundantPicture) {
    bytes += get_mem2Dpel(&p_Vid->redundant_primary_planes[0], p_Vid->height, p_Vid->width);
    // A 4:0:0 coding has no chroma planes to keep.
    if (p_Vid->chroma_width > 0 && p_Vid->chroma_height > 0)
      for (int k = 1; k < 3; ++k)
        bytes += get_mem2Dpel(&p_Vid->redundant_primary_planes[k], p_Vid->chroma_height,
                              p_Vid->chroma_width);
  }

  bytes += get_mem2DintWithPad(&p_Vid->subpel_tmp, p_Vid->height, p_Vid->width, 18, 32);

  // Separately coded colour planes are predicted like luma, from planes padded
  // by the luma margins.
  if (p_Inp->ChromaMCBuffer || p_Inp->SeparateColourPlane) set_chroma_mc_margins(p_Vid);
  // Luma is padded by 32 samples on each side. The next two members are this width less a block of
  // 8 or 4 samples, the step from the end of one block row to the start of the next.
  p_Vid->padded_width = p_Vid->width + 64;
  p_Vid->padded_width_m8x8 = p_Vid->width + 56;
  p_Vid->padded_width_m4x4 = p_Vid->width + 60;
  // Uses the margin that set_chroma_mc_margins chose, so it must come after that call. For 1024
  // samples in 4:2:0, the row is 512 + 2 * 16 = 544 samples long. When the margins were not set,
  // the padding stays at the start value of the record.
  const int s = p_Vid->chroma_width + 2 * p_Vid->chroma_pad_x;
  p_Vid->padded_width_cr = s;
  p_Vid->padded_width_cr_x2 = 2 * s;
  p_Vid->padded_width_cr_x4 = 4 * s;
  p_Vid->padded_width_cr_m8 = s - 8;

  if (p_Inp->DistortionYUVtoRGB) alloc_rgb_planes(p_Vid, p_Inp);

  // Stays null unless the precision option creates the object, which setup_encoder resets after
  // this function returns.
  p_Vid->pWPX = nullptr;
  if (p_Inp->WPMCPrecision) standin_wpxInitWPXObject(p_Vid);

  standin_init_input_preprocessing(p_Vid, p_Inp);

  p_Vid->coding_order_plan = init_seq_structure(p_Vid, p_Inp, &bytes);
  parse_3dv_coding_order(p_Vid, p_Inp);

  if (p_Vid->is_depth) {
    bytes += get_mem_acquisition_info(&p_Vid->ThreeDV_acquisition_info);
    if (p_Vid->ThreeDV_acquisition_info) init_acquisition_info(p_Vid->ThreeDV_acquisition_info);
  } else {
    p_Vid->ThreeDV_acquisition_info = nullptr;
  }

  if (p_Vid->is_depth && p_Vid->partner_vid && p_Vid->partner_inp &&
      p_Vid->partner_inp->ThreeDVCoding) {
    VideoParams* tex = p_Vid->partner_vid;
    const InputParams* tex_inp = p_Vid->partner_inp;
    // The tables belong to the texture component, although the depth set-up creates them. Old ones
    // are freed first, so a repeated set-up does not leak them or keep tables for views that no
    // longer need one.
    for (int v = 0; v < MAX_NUM_VIEWS; ++v)
      for (int k = 0; k < 2; ++k) {
        free(tex->disparity_table[v][k]);
        tex->disparity_table[v][k] = nullptr;
      }
    const int depth_bits = p_Inp->SourceBitDepthLuma;
    // The range is checked before the shift below, which would be undefined for a negative depth
    // and would ask for a huge table for a large one.
    if (depth_bits < 1 || depth_bits > 16) {
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
               "SourceBitDepthLuma %d of the depth configuration is out of range.", depth_bits);
      fatal_error(fatal_message_buffer, EXIT_PARAMETER);
    }
    // One entry per possible depth sample value: 8-bit depth gives 256 entries, or 1024 bytes with
    // 4-byte integers.
    const size_t entries = (size_t)1 << depth_bits;
    // View 0 is the base view and has no inter-view references, so the loop starts at 1. A view
    // gets a table for a list when it has an anchor or a non-anchor reference in that list.
    for (int v = 1; v < n_views; ++v) {
      if (tex_inp->num_anchor_refs_l0[v] > 0 || tex_inp->num_non_anchor_refs_l0[v] > 0) {
        tex->disparity_table[v][0] =
            (int*)alloc_zeroed(entries, sizeof(int), "init_global_buffers: disparity_table");
        bytes += (int64_t)(entries * sizeof(int));
      }
      if (tex_inp->num_anchor_refs_l1[v] > 0 || tex_inp->num_non_anchor_refs_l1[v] > 0) {
        tex->disparity_table[v][1] =
            (int*)alloc_zeroed(entries, sizeof(int), "init_global_buffers: disparity_table");
        bytes += (int64_t)(entries * sizeof(int));
      }
    }
  }

  p_Vid->resize_needed =
      (p_Vid->width != p_Inp->OriginalWidth || p_Vid->height != p_Inp->OriginalHeight);
  if (p_Vid->is_depth && p_Vid->partner_vid)
    p_Vid->partner_resize_needed =
        (p_Vid->width != p_Vid->partner_vid->width || p_Vid->height != p_Vid->partner_vid->height);

  return clamp_int(bytes);
}

// ---------------------------------------------------------------------------
// Component set-up
// ---------------------------------------------------------------------------

namespace {

// Opens one output file per view, truncating an existing one. setup_encoder has already limited
// NumOfViews to the size of the descriptor and name arrays, so the index stays in range.
void open_recon_files(VideoParams* p_Vid, InputParams* p_Inp) {
  for (int v = 0; v < p_Inp->NumOfViews; ++v) {
    char* name = p_Inp->recon_file_name[v];
    if (!make_recon_file_name(name, FILE_NAME_SIZE, p_Inp->ReconFile1, p_Inp->view_ids[v])) {
      // The name may hold a cut text after the failure, so it is emptied before the error is
      // reported.
      name[0] = '\0';
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
               "Reconstruction file name of view %d does not fit in %d characters (ReconFile1 "
               "\"%.150s\").",
               v, FILE_NAME_SIZE - 1, p_Inp->ReconFile1);
      fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
    }
    // Closes the file of an earlier set-up before its descriptor is overwritten, which would
    // otherwise lose it. This relies on -1 marking an unopened view.
    if (p_Vid->recon_fd[v] != -1) close(p_Vid->recon_fd[v]);
    p_Vid->recon_fd[v] = open(name, O_WRONLY | O_CREAT | O_TRUNC,
                              S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH);
    if (p_Vid->recon_fd[v] == -1) {
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "Error open file %s", name);
      fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
    }
  }
}

// Computes how many columns and rows must be added to reach whole macroblocks. init_img adds them
// to the output size, and setup_encoder subtracts them again for the output resampler.
void set_cropping_pads(VideoParams* p_Vid, InputParams* p_Inp) {
  if (p_Inp->OutputWidth <= 0 || p_Inp->OutputHeight <= 0) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "Output picture size %dx%d is not a valid picture size.", p_Inp->OutputWidth,
             p_Inp->OutputHeight);
    fatal_error(fatal_message_buffer, EXIT_PARAMETER);
  }
  // The remainder is tested first because a width that already fits would otherwise get 16 extra
  // columns. A width of 1000 has remainder 8 and grows by 8 to 1008.
  p_Vid->auto_crop_right = p_Inp->OutputWidth % 16 ? 16 - p_Inp->OutputWidth % 16 : 0;
  if (p_Inp->PicInterlace || p_Inp->MbInterlace) {
    if (p_Inp->OutputHeight & 1)
      fatal_error("even number of lines required for interlaced coding", EXIT_BITSTREAM);
    // Each field needs whole macroblock rows, so the frame height must be a multiple of 32. A
    // height of 720 has remainder 16 and grows to 736, while frame-only coding would leave it at
    // 720.
    p_Vid->auto_crop_bottom = p_Inp->OutputHeight % 32 ? 32 - p_Inp->OutputHeight % 32 : 0;
  } else {
    p_Vid->auto_crop_bottom = p_Inp->OutputHeight % 16 ? 16 - p_Inp->OutputHeight % 16 : 0;
  }
  if (p_Vid->auto_crop_right || p_Vid->auto_crop_bottom)
    fprintf(stderr, "Warning: Automatic cropping activated: Coded frame Size: %dx%d\n",
            p_Inp->OutputWidth + p_Vid->auto_crop_right,
            p_Inp->OutputHeight + p_Vid->auto_crop_bottom);
}

// The returned record belongs to the caller, which keeps it in the component. The label names the
// allocation in an out-of-memory message.
ResizeParams* new_resize(int in_w, int in_h, int out_w, int out_h, const char* label) {
  ResizeParams* r = (ResizeParams*)alloc_zeroed(1, sizeof(ResizeParams), label);
  initSampleResize(r, in_w, in_h, out_w, out_h);
  return r;
}

// The resampler halves the luma size for chroma: reduced-resolution pictures
// that it resamples need 4:0:0 or 4:2:0.
void check_resampled_chroma(const VideoParams* p_Vid, const InputParams* p_Inp) {
  // Does nothing unless an output resampler was created, so it has to run after resize_for_output
  // is decided for that component.
  if (!p_Vid->resize_for_output || p_Inp->YUVFormat <= 1) return;
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "Writing the %s reconstruction at OriginalWidth x OriginalHeight needs YUVFormat 0 "
           "or 1, not %d.",
           p_Vid->is_depth ? "depth" : "texture", p_Inp->YUVFormat);
  fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
}

}  // namespace

// Sets up one component in a fixed order: settings are checked and derived first, then the
// parameter sets, then init_img for the sizes, then the picture buffers and finally the stream
// start. Depth compares its size with its texture partner, so the texture component has to be set
// up before it.
void setup_encoder(VideoParams* p_Vid, InputParams* p_Inp) {
  if (p_Inp->NumOfViews < 1 || p_Inp->NumOfViews > MAX_NUM_VIEWS) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "NumberOfViews %d is not in the range 1 to %d.", p_Inp->NumOfViews, MAX_NUM_VIEWS);
    fatal_error(fatal_message_buffer, EXIT_PARAMETER);
  }

  // Start values of the component.
  p_Vid->p_Inp = p_Inp;
  p_Vid->cabac_bin_count = 0;
  p_Vid->vcl_bytes_in_picture = 0;
  p_Vid->primary_pic_type = 0;
  p_Vid->column_header_due = 1;

  // Frame number length, which 16 references need at least 5 bits for.
  p_Vid->log2_max_frame_num_minus4 = derive_log2_max_frame_num_minus4(p_Inp);
  // This tests the length in effect, configured or derived. Sixteen frames or fewer derive a
  // length of 0 as well, so a short run with 16 references is refused too.
  if (p_Vid->log2_max_frame_num_minus4 == 0 && p_Inp->NumberReferenceFrames == 16) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             " NumberReferenceFrames=%d and Log2MaxFNumMinus4=%d may lead to an invalid value of "
             "frame_num.",
             p_Inp->NumberReferenceFrames, p_Inp->Log2MaxFNumMinus4);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }

  // Picture order count length.
  p_Vid->log2_max_pic_order_cnt_lsb_minus4 = derive_log2_max_poc_lsb_minus4(p_Inp);
  // Half the order count range must cover four times the frame distance. With display_jump 7, a
  // configured value of 1 gives 2^4 = 16, less than 28, and ends the run, while 2 gives 32 and
  // passes. A derived length is not tested.
  if (p_Inp->Log2MaxPOCLsbMinus4 != -1 && pow2_saturated(p_Vid->log2_max_pic_order_cnt_lsb_minus4 +
                                                         3) < 4 * (int64_t)p_Inp->display_jump)
    fatal_error(
        "log2_max_pic_order_cnt_lsb_minus4 might not be sufficient for encoding. Increase value.",
        EXIT_PARAMETER);

  // Reconstruction files.
  open_recon_files(p_Vid, p_Inp);

  // Cropping and padding to whole macroblocks.
  set_cropping_pads(p_Vid, p_Inp);

  // Multiview coding turns list modification and marking on.
  if (p_Inp->NumOfViews >= 2 && !p_Vid->is_depth)
    fprintf(stderr, "For MVC , RPLR and MMCO  were activated automatically.\n");

  // Slice group configuration.
  if (p_Inp->num_slice_groups_minus1 != 0) {
    // Map types 3 to 5 describe a changing area and its remainder, which H.264 defines for exactly
    // two slice groups, so the count is corrected after the configuration has been read.
    read_slice_group_config(p_Vid, p_Inp);
    if (p_Inp->slice_group_map_type >= 3 && p_Inp->slice_group_map_type <= 5)
      p_Inp->num_slice_groups_minus1 = 1;
  }

  // Rate control basic units.
  if (p_Inp->RateControlEnable) {
    // Counts the macroblocks of the padded frame, so the cropping pads must already be known. A
    // 1920x1080 output is coded as 1920x1088 and has 8160 macroblocks.
    const int64_t frame_mbs = ((int64_t)(p_Inp->OutputHeight + p_Vid->auto_crop_bottom) *
                               (p_Inp->OutputWidth + p_Vid->auto_crop_right)) /
                              256;
    // A BasicUnit of 0 stands for the whole frame. Any other value must divide the frame evenly:
    // 120 fits 8160 macroblocks 68 times. The sign is tested before the remainder is taken, so the
    // division never sees 0.
    if (p_Inp->BasicUnit == 0) p_Inp->BasicUnit = clamp_int(frame_mbs);
    if (p_Inp->BasicUnit <= 0 || frame_mbs % p_Inp->BasicUnit != 0)
      fatal_error("Frame size in macroblocks must be a multiple of BasicUnit.", EXIT_BITSTREAM);
    if (p_Inp->NumOfViews >= 2)
      fatal_error("Rate control for MVC can not be open until now.\n", EXIT_BITSTREAM);
  }

  // Level limits, source files and the first view.
  check_level_limits(p_Vid, p_Inp);
  for (int v = 0; v < p_Inp->NumOfViews; ++v) open_source_file(&p_Inp->input_file[v]);
  p_Vid->view_id = p_Inp->view_ids[0];

  // Matrices, offsets, parameter sets and the picture records.
  setup_scaling_matrices(p_Vid, p_Inp);
  setup_rounding_offset_tables(p_Vid);
  set_poc_type1_params(p_Vid);
  // Creates the active parameter set that compute_level_index and init_img read straight
  // afterwards.
  create_parameter_sets(p_Vid);
  compute_level_index(p_Vid);
  init_img(p_Vid);

  // Loss-aware decision.
  if (p_Inp->RDOptimization == 3) {
    standin_install_sim_concealment(p_Vid, p_Inp->ErrorConcealment);
    standin_install_sim_distortion(p_Vid, p_Inp->DistortionEstimation);
  }

  // Explicit hierarchical coding.
  if (p_Inp->NumberBFrames && p_Inp->HierarchicalCoding == 3) {
    standin_init_gop_structure(p_Vid, p_Inp);
    standin_parse_explicit_hierarchy(p_Vid, p_Inp);
  }
  check_mvc_coding_structure(p_Vid);

  // Reference counts of the temporal levels.
  if (p_Inp->PocMemoryManagement == 3) parse_tl_ref_counts(p_Inp);

  // Depth-range based weighted prediction and its settings.
  if (p_Inp->DepthRangeBasedWP &&
      (p_Inp->WPMethod != 2 || p_Inp->WeightedPrediction || p_Inp->WeightedBiprediction))
    fatal_error(
        "Depth range based WP need you to set WeightedPrediction ,WeightedBiprediction, "
        "and WPMethod to 0, 0, and 2 respectively ",
        EXIT_PARAMETER);

  // Reference picture buffer.
  p_Vid->p_Dpb->init_done = 0;
  init_dpb(p_Vid, p_Vid->p_Dpb);
  alloc_unpaired_field_store(p_Vid);

  // Statistics and distortion totals.
  clear_statistics(p_Inp, p_Vid->p_Stats);
  memset(p_Vid->p_Dist, 0, sizeof(DistortionTotals));
  memset(p_Vid->p_Dist_recompute, 0, sizeof(DistortionTotals));
  p_Vid->frame_counter = 0;

  // Joint view filtering of depth.
  p_Vid->jvf_enabled = p_Vid->is_depth && (p_Inp->PreJVFMode || p_Inp->InLoopJVF);

  // Picture buffers, weighted prediction and motion search.
  init_global_buffers(p_Vid, p_Inp);
  if (p_Inp->WPMCPrecision) standin_reset_wpx_object(p_Vid, p_Inp);
  Init_Motion_Search_Module(p_Vid, p_Inp);

  // Banner, colour conversion and rate control of the sequence.
  if (p_Vid->is_depth || p_Inp->ThreeDVCoding)
    print_3dv_banner(p_Vid, p_Inp, p_Vid->p_Stats);
  else
    print_banner(p_Vid, p_Inp, p_Vid->p_Stats);
  if (p_Inp->DistortionYUVtoRGB) set_yuv_to_rgb_coefficients(p_Vid, p_Inp);
  // Follows init_global_buffers, which allocates the rate control records initialised here.
  if (p_Inp->RateControlEnable) init_rc_sequence(p_Vid, p_Inp);

  // Times and counters of the run.
  p_Vid->open_gop_poc = 0;
  p_Vid->total_coding_time = 0;
  for (int v = 0; v < MAX_NUM_VIEWS; ++v) p_Vid->view_coding_time[v] = 0;
  p_Vid->me_time = 0;
  p_Vid->me_time_picture = 0;
  p_Vid->slice_type = I_SLICE;
  // The totals are cleared before the stream start is written below, and the bits written there
  // are kept apart in parameter_set_bits.
  p_Vid->p_Stats->bit_total = 0;
  for (int v = 0; v < MAX_NUM_VIEWS; ++v) p_Vid->p_Stats->view_bits[v] = 0;

  // Stream start, RDOQ level costs and the explicit sequence file.
  p_Vid->p_Stats->parameter_set_bits = start_bitstream_output(p_Vid, p_Inp);
  if (p_Inp->UseRDOQuant) init_cabac_level_bit_costs(p_Vid);
  if (p_Inp->ExplicitSeqCoding) standin_open_explicit_sequence_file(p_Vid, p_Inp);

  // Chroma fetch and the motion search window.
  p_Vid->fetch_chroma_block_fn =
      p_Inp->ChromaMCBuffer ? fetch_chroma_block_from_planes : fetch_chroma_block_interpolated;
  // Vectors are in quarter samples, so the configured range is multiplied by 4: a SearchRange of
  // 32 gives a window from -128 to 128 in both directions.
  const int range = 4 * p_Inp->SearchRange;
  p_Vid->me_search_window[0] = -range;
  p_Vid->me_search_window[1] = range;
  p_Vid->me_search_window[2] = -range;
  p_Vid->me_search_window[3] = range;
  p_Vid->key_frame_num = 0;
  for (int v = 0; v < MAX_NUM_VIEWS; ++v) p_Vid->synthesis_picture[v] = nullptr;

  // Resampling to the original size, from the cropped size that the output
  // hands the resampler.
  if (p_Vid->width != p_Inp->OriginalWidth || p_Vid->height != p_Inp->OriginalHeight) {
    p_Vid->resize_needed = 1;
    // An existing resampler is kept, so a repeated set-up does not allocate a second one and lose
    // the first.
    if (p_Inp->OutputOriResPic && !p_Vid->resize_for_output)
      p_Vid->resize_for_output = new_resize(
          p_Vid->width - p_Vid->auto_crop_right, p_Vid->height - p_Vid->auto_crop_bottom,
          p_Inp->OriginalWidth, p_Inp->OriginalHeight, "setup_encoder: resize_for_output");
  }
  if (p_Vid->is_depth && p_Vid->partner_vid) {
    VideoParams* tex = p_Vid->partner_vid;
    const bool differs = p_Vid->width != tex->width || p_Vid->height != tex->height;
    // Both components learn of the size difference here, because the texture component was set up
    // before the depth size was known.
    p_Vid->reduced_resolution_depth = tex->reduced_resolution_depth = differs;
    if (differs) {
      p_Vid->partner_resize_needed = 1;
      tex->partner_resize_needed = 1;
      // Converts from the padded coded size of depth to that of its partner, unlike the output
      // resampler, which starts from the cropped size.
      if (!p_Vid->resize_to_partner)
        p_Vid->resize_to_partner = new_resize(p_Vid->width, p_Vid->height, tex->width, tex->height,
                                              "setup_encoder: resize_to_partner");
      // The texture settings are checked here rather than in the texture's own set-up, since only
      // now is it known that the two components differ in size.
      check_resampled_chroma(tex, p_Vid->partner_inp);
      check_resampled_chroma(p_Vid, p_Inp);
    }
  }
}
