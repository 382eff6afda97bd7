// Run reports of the encoder: banner and table header, per-frame statistics,
// final report, sequence statistics file, per-view summaries and run logs.
#include "report.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "fatal.h"
#include "global.h"
#include <algorithm>
#include "timing.h"
#include "view_config.h"
#include "exit_codes.h"

namespace {

constexpr const char* VERSION = "0.4";
// The banner's %7.7s field cuts this to "LOW Pro"; print_3dv_banner and the log rows print it
// whole.
constexpr const char* EXT_VERSION = "LOW Profile";

void dashes(FILE* f, int n) {
  for (int i = 0; i < n; ++i) fputc('-', f);
}

// An index outside 0..3 falls back to the 4:2:0 name, so the table is not read out of bounds.
const char* colour_format_name(int format) {
  static const char* names[4] = {"YUV 4:0:0", "YUV 4:2:0", "YUV 4:2:2", "YUV 4:4:4"};
  return format >= 0 && format < 4 ? names[format] : "YUV 4:2:0";
}

const char* distortion_name(int metric) {
  switch (metric) {
    case 1: return "SSE";
    case 2: return "Hadamard SAD";
    default: return "SAD";
  }
}

// The result stays within 1..MAX_NUM_VIEWS, which lets callers use it as the loop bound over
// arrays of MAX_NUM_VIEWS entries such as view_total.
int views_of(const InputParams* p_Inp) {
  return p_Inp->NumOfViews < 1               ? 1
         : p_Inp->NumOfViews > MAX_NUM_VIEWS ? MAX_NUM_VIEWS
                                             : p_Inp->NumOfViews;
}

// A per-list reference count of 0 stands for "not set" and is reported as the general
// NumberReferenceFrames.
int refs_or_default(int refs, const InputParams* p_Inp) {
  return refs == 0 ? p_Inp->NumberReferenceFrames : refs;
}

// Date "MM/DD" and time "HH:MM" of now.
void date_and_time(char date[16], char clock[16]) {
  // Eight characters plus the terminator fit the 16-byte buffers. The year and the seconds are
  // formatted too, but row_start prints just the first five characters of each string.
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(date, 16, "%m/%d/%y", &local);
  strftime(clock, 16, "%H:%M:%S", &local);
}

// Components whose set-up has reached the banner (texture, depth): from
// there on shutdown_encoder can release them.
const VideoParams* set_up_components[2];

// Slot 1 belongs to the depth component and slot 0 to texture, so the two can reach their banners
// independently. Just the pointer is kept; nothing here owns the object.
void mark_set_up(VideoParams* p_Vid) { set_up_components[p_Vid->is_depth ? 1 : 0] = p_Vid; }


}  // namespace

// Compares the recorded pointer with p_Vid itself, so a different VideoParams of the same kind is
// reported as not set up. Null gives 0; otherwise p_Vid must be valid, because is_depth is read to
// pick the slot.
int component_is_set_up(const VideoParams* p_Vid) {
  return p_Vid && set_up_components[p_Vid->is_depth ? 1 : 0] == p_Vid;
}

namespace {

// Per component: the slice bits at the last per-frame row and the mode
// counters then, so that each row holds one picture's counts.
struct FrameRowState {
  // Value of slice_bits_closed at the last row that moved the mark; the next row subtracts it.
  int64_t last_frame_bits_mark;
  CodingStatistics counters;
};
// Index 0 is texture and 1 is depth. Static storage starts both at zero, so the first row of a
// component subtracts nothing.
FrameRowState frame_rows[2];

// The cases are tested in order: B frames win over the intra-only and SP cases, so a stream with B
// frames prints a hierarchy or a pattern whatever its intra period is.
void print_sequence_type(const VideoParams* p_Vid, const InputParams* p_Inp) {
  const int n = p_Vid->p_Stats->b_frames;
  printf(" Sequence type                     :");
  if (n > 0 && p_Inp->HierarchicalCoding) {
    printf(" Hierarchy (QP: I %d, P %d, B %d) \n", p_Inp->QPISlice, p_Inp->QPPSlice,
           p_Inp->QPBSlice);
  } else if (n > 0) {
    // Two groups are spelled out: two non-reference B frames give "I-B-B-P-B-B-P". With
    // BReferencePictures set each B is written "-RB".
    std::string pattern = "I";
    const char* b = p_Inp->BReferencePictures ? "-RB" : "-B";
    for (int twice = 0; twice < 2; ++twice) {
      // The text is held to 79 characters. With 40 B frames, "I" plus 39 times "-B" is exactly 79,
      // so the loop stops there, and neither "-P" nor the second group is added.
      for (int i = 0; i < n && pattern.size() + strlen(b) <= 79; ++i) pattern += b;
      if (pattern.size() + 2 <= 79) pattern += "-P";
    }
    if (p_Inp->BReferencePictures) {
      // The QP shown for reference B pictures is the B QP plus its offset, held within 0..51:
      // QPBSlice 30 with offset -2 prints 28, and 50 with offset 4 prints 51.
      int qp = p_Inp->QPBSlice + p_Inp->BRefPicQPOffset;
      qp = qp < 0 ? 0 : qp > 51 ? 51 : qp;
      printf(" %s (QP: I %d, P %d, RB %d) \n", pattern.c_str(), p_Inp->QPISlice, p_Inp->QPPSlice,
             qp);
    } else {
      printf(" %s (QP: I %d, P %d, B %d) \n", pattern.c_str(), p_Inp->QPISlice, p_Inp->QPPSlice,
             p_Inp->QPBSlice);
    }
  } else if (p_Inp->IntraPeriod == 1 || p_Inp->idr_period == 1) {
    // With a period of 1 no P pictures are expected, so the P QP is left out of this line.
    printf(" IIII (QP: I %d) \n", p_Inp->QPISlice);
  } else if (p_Inp->SPPicturePeriodicity) {
    printf(" I-P-P-SP-P (QP: I %d, P %d, SP (%d, %d)) \n", p_Inp->QPISlice, p_Inp->QPPSlice,
           p_Inp->QPSPSlice, p_Inp->QPSP2Slice);
  } else {
    printf(" IPPP (QP: I %d, P %d) \n", p_Inp->QPISlice, p_Inp->QPPSlice);
  }
}

// The complete line is returned, newline included, so both banners print the same text with the
// same column alignment.
const char* entropy_line(const InputParams* p_Inp) {
  return p_Inp->SymbolMode ? " Entropy coding method             : CABAC\n"
                           : " Entropy coding method             : CAVLC\n";
}

const char* output_format_line(const InputParams* p_Inp) {
  switch (p_Inp->OutFileMode) {
    case 0: return " Output File Format                : H.264/AVC Annex B Byte Stream Format \n";
    case 1: return " Output File Format                : RTP Packet File Format \n";
    default: return " Output File Format                : not supported\n";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Banners and the table header
// ---------------------------------------------------------------------------

void print_table_header(VideoParams*, InputParams* p_Inp, int several_views) {
  // SSIM adds three columns, 24 characters, to the layouts of levels 2 to 4. The view column adds
  // 7 characters there, and the level 1 layout for several views is 5 wider. n must be changed
  // along with the header text, because the dashes above and below are drawn from it.
  const bool ssim = p_Inp->DistortionSSIM == 1;
  int n = 0;
  const char* header = nullptr;
  switch (p_Inp->Verbose) {
    case 1:
      n = several_views ? 84 : 79;
      header = several_views ? "Frame     View  TId Bit/pic    QP   SnrY    SnrU    SnrV    Time(ms) "
                               "MET(ms) Frm/Fld  Anchor/Non-Anchor Ref  \n"
                             : "Frame     Bit/pic    QP   SnrY    SnrU    SnrV    Time(ms) MET(ms) "
                               "Frm/Fld Ref  \n";
      break;
    case 2:
      if (ssim) {
        n = several_views ? 128 : 121;
        header = several_views
                     ? "Frame     View Bit/pic WP QP QL   SnrY    SnrU    SnrV   SsimY   SsimU   "
                       "SsimV    Time(ms) MET(ms) Frm/Fld   I D L0 L1 RDP Ref\n"
                     : "Frame     Bit/pic WP QP QL   SnrY    SnrU    SnrV   SsimY   SsimU   SsimV  "
                       "  Time(ms) MET(ms) Frm/Fld   I D L0 L1 RDP Ref\n";
      } else {
        n = several_views ? 104 : 97;
        header = several_views ? "Frame     View Bit/pic WP QP QL   SnrY    SnrU    SnrV    Time(ms) "
                                 "MET(ms) Frm/Fld   I D L0 L1 RDP Ref\n"
                               : "Frame     Bit/pic WP QP QL   SnrY    SnrU    SnrV    Time(ms) "
                                 "MET(ms) Frm/Fld   I D L0 L1 RDP Ref\n";
      }
      break;
    case 3:
      if (ssim) {
        n = several_views ? 133 : 126;
        header = several_views
                     ? "Frame      View Bit/pic NVB WP QP QL   SnrY    SnrU    SnrV   SsimY   "
                       "SsimU   SsimV    Time(ms) MET(ms) Frm/Fld   I D L0 L1 RDP Ref\n"
                     : "Frame      Bit/pic NVB WP QP QL   SnrY    SnrU    SnrV   SsimY   SsimU   "
                       "SsimV    Time(ms) MET(ms) Frm/Fld   I D L0 L1 RDP Ref\n";
      } else {
        n = several_views ? 109 : 102;
        header = several_views ? "Frame      View Bit/pic NVB WP QP QL   SnrY    SnrU    SnrV    "
                                 "Time(ms) MET(ms) Frm/Fld   I D L0 L1 RDP Ref\n"
                               : "Frame      Bit/pic NVB WP QP QL   SnrY    SnrU    SnrV    "
                                 "Time(ms) MET(ms) Frm/Fld   I D L0 L1 RDP Ref\n";
      }
      break;
    case 4:
      if (ssim) {
        n = several_views ? 143 : 136;
        header = several_views
                     ? "Frame     View Bit/pic   Filler NVB  WP QP QL   SnrY    SnrU    SnrV   "
                       "SsimY   SsimU   SsimV    Time(ms) MET(ms) Frm/Fld   I D L0 L1 RDP Ref\n"
                     : "Frame      Bit/pic   Filler NVB  WP QP QL   SnrY    SnrU    SnrV   SsimY  "
                       " SsimU   SsimV    Time(ms) MET(ms) Frm/Fld   I D L0 L1 RDP Ref\n";
      } else {
        n = several_views ? 119 : 112;
        header = several_views ? "Frame     View Bit/pic   Filler NVB  WP QP QL   SnrY    SnrU    "
                                 "SnrV    Time(ms) MET(ms) Frm/Fld   I D L0 L1 RDP Ref\n"
                               : "Frame      Bit/pic   Filler NVB  WP QP QL   SnrY    SnrU    SnrV  "
                                 "  Time(ms) MET(ms) Frm/Fld   I D L0 L1 RDP Ref\n";
      }
      break;
    default:
      // Verbose 0 and unlisted levels get a short notice instead of a table, and return before the
      // header code, since header is still null here.
      dashes(stdout, 79);
      printf("\nEncoding. Please Wait.\n\n");
      return;
  }
  dashes(stdout, n);
  printf("\n%s", header);
  dashes(stdout, n);
  printf("\n");
}

void print_banner(VideoParams* p_Vid, InputParams* p_Inp, CodingStatistics*) {
  // Marked before anything is printed, so component_is_set_up answers true for this component from
  // the banner onwards.
  mark_set_up(p_Vid);
  // One count drives the input list, the output list and the table layout below, so these agree
  // even when NumOfViews is out of range.
  const int views = views_of(p_Inp);
  // The rule around the title is lengthened for levels 2 and 3, whose frame tables are wider. The
  // precision in %4.4s and %7.7s fixes the title's width whatever the version strings hold.
  switch (p_Inp->Verbose) {
    case 2:
      printf("--------------------------------------- Karvo %4.4s %7.7s ----------------------------------------\n",
             VERSION, EXT_VERSION);
      break;
    case 3:
      printf("------------------------------------------ Karvo %4.4s %7.7s ------------------------------------------\n",
             VERSION, EXT_VERSION);
      break;
    default:
      printf("------------------------------- Karvo %4.4s %7.7s -------------------------------\n",
             VERSION, EXT_VERSION);
      break;
  }
  // Views are numbered from 1 on screen while the arrays start at 0.
  for (int i = 0; i < views; ++i)
    printf(" Input YUV file  %d                  : %s \n", i + 1, p_Inp->input_file[i].file_name);
  printf(" Output H.264 bitstream            : %s \n", p_Inp->OutputFile);
  // A descriptor of -1 means that no reconstruction file is open for the view, so its name is not
  // announced.
  for (int i = 0; i < views; ++i)
    if (p_Vid->recon_fd[i] != -1)
      printf(" Output YUV file  %d                : %s \n", i + 1, p_Inp->recon_file_name[i]);
  printf(" YUV Format                        : %s \n", colour_format_name(p_Vid->colour_format));
  printf(" Force YUV400\t\t\t\t\t   : %d\n", p_Inp->ForceYUV400);
  printf(" Frames to be encoded              : %d\n", p_Inp->FramesToBeEncoded);
  // At Verbose 0 the report stops after the files, format and frame count; the call at the end
  // then prints the short notice in place of a table.
  if (p_Inp->Verbose != 0) {
    printf(" Freq. for encoded bitstream       : %3.2f\n", p_Vid->frame_rate);
    printf(" PicInterlace / MbInterlace        : %d/%d\n", p_Inp->PicInterlace, p_Inp->MbInterlace);
    printf(" Transform8x8Mode                  : %d\n", p_Inp->Transform8x8Mode);
    // Refinement level 0 is full-sample, 1 half-sample and 2 quarter-sample, matching the order of
    // this array. write_stats_file builds the same array for its own lines.
    const int metrics[3] = {p_Inp->MEDistortionFPel, p_Inp->MEDistortionHPel,
                            p_Inp->MEDistortionQPel};
    for (int i = 0; i < 3; ++i)
      printf(" ME Metric for Refinement Level %1d  : %s\n", i, distortion_name(metrics[i]));
    printf(" Mode Decision Metric              : %s\n", distortion_name(p_Inp->MDDistortion));
    printf(p_Inp->ChromaMEEnable == 1 ? " Motion Estimation for components  : YCbCr\n"
                                      : " Motion Estimation for components  : Y\n");
    // The configured output size comes first and the coded size of the VideoParams follows in
    // brackets; the two can differ.
    printf(" Image format                      : %dx%d (%dx%d)\n", p_Inp->OutputWidth,
           p_Inp->OutputHeight, p_Vid->width, p_Vid->height);
    printf(p_Inp->MbLineIntraUpdate ? " Error robustness                  : On\n"
                                    : " Error robustness                  : Off\n");
    printf(" Search range                      : %d\n", p_Inp->SearchRange);
    printf(" Total number of references        : %d\n", p_Inp->NumberReferenceFrames);
    // A count of 0 appears as the total from the line above, since refs_or_default replaces it.
    printf(" References for P slices           : %d\n",
           refs_or_default(p_Inp->PList0References, p_Inp));
    printf(" References for B slices (L0, L1)  : %d, %d\n",
           refs_or_default(p_Inp->BList0References, p_Inp),
           refs_or_default(p_Inp->BList1References, p_Inp));
    print_sequence_type(p_Vid, p_Inp);
    printf("%s", entropy_line(p_Inp));
    printf(" Profile/Level IDC                 : (%d,%d)\n", p_Inp->ProfileIDC, p_Inp->LevelIDC);
    // The cases are not in numeric order, and 0 is a scheme of its own (Fast Full Search); values
    // outside 0..3 are reported as Full Search. append_log_files abbreviates the same values, so a
    // new mode needs both switches changed.
    switch (p_Inp->SearchMode) {
      case 1: printf(" Motion Estimation Scheme          : HEX\n"); break;
      case 2: printf(" Motion Estimation Scheme          : SHEX\n"); break;
      case 3:
        printf(" Motion Estimation Scheme          : EPZS\n");
        print_EPZS_settings(p_Inp, stdout, 0);
        break;
      case 0: printf(" Motion Estimation Scheme          : Fast Full Search\n"); break;
      default: printf(" Motion Estimation Scheme          : Full Search\n"); break;
    }
    switch (p_Inp->RestrictSearchRange) {
      case 2: printf(" Search range restrictions         : none\n"); break;
      case 1: printf(" Search range restrictions         : older reference frames\n"); break;
      default:
        printf(" Search range restrictions         : smaller blocks and older reference frames\n");
        break;
    }
    printf(p_Inp->RDOptimization ? " RD-optimized mode decision        : used\n"
                                 : " RD-optimized mode decision        : not used\n");
    switch (p_Inp->PartitionMode) {
      case 0: printf(" Data Partitioning Mode            : 1 partition \n"); break;
      case 1: printf(" Data Partitioning Mode            : 3 partitions \n"); break;
      default: printf(" Data Partitioning Mode            : not supported\n"); break;
    }
    printf("%s", output_format_line(p_Inp));
  }
  // A single view gets the layout without a View column.
  print_table_header(p_Vid, p_Inp, views > 1);
}

// Called for either component, but the text comes out just once, from the depth call, because that
// is where both parameter sets are at hand. The texture call only marks its component as set up.
void print_3dv_banner(VideoParams* p_Vid, InputParams* p_Inp, CodingStatistics*) {
  mark_set_up(p_Vid);
  // A texture component leaves here, after being marked.
  if (!p_Vid->is_depth) return;
  VideoParams* tv = p_Vid->partner_vid;
  InputParams* ti = p_Vid->partner_inp;
  // The report compares the two components line by line, so it needs both partner pointers;
  // without them the banner and the table header are both left out.
  if (!tv || !ti) return;
  // The depth component's Verbose chooses the banner and the amount of detail, while the table
  // header at the end follows the texture component's settings.
  switch (p_Inp->Verbose) {
    case 2:
      printf("----------------------------------------- 3DV-Pelor %4.4s %s ----------------------------------------\n",
             VERSION, EXT_VERSION);
      break;
    case 3:
      printf("----------------------------------------- 3DV-Pelor %4.4s %s ------------------------------------------\n",
             VERSION, EXT_VERSION);
      break;
    default:
      printf("----------------------------------------- 3DV-Pelor %4.4s %s -------------------------------\n",
             VERSION, EXT_VERSION);
      break;
  }
  // The two components may have different numbers of views, so each list has its own bound.
  const int tviews = views_of(ti), dviews = views_of(p_Inp);
  for (int i = 0; i < tviews; ++i)
    printf(" Texture Input YUV file  %d        : %s \n", i + 1, ti->input_file[i].file_name);
  for (int i = 0; i < dviews; ++i)
    printf(" Depth   Input YUV file  %d        : %s \n", i + 1, p_Inp->input_file[i].file_name);
  // One bitstream is listed, under the texture component's name; reconstructions are listed per
  // component because each has its own descriptors.
  printf(" Output H.264 bitstream            : %s \n", ti->OutputFile);
  for (int i = 0; i < tviews; ++i)
    if (tv->recon_fd[i] != -1)
      printf(" Texture Output YUV file  %d        : %s \n", i + 1, ti->recon_file_name[i]);
  for (int i = 0; i < dviews; ++i)
    if (p_Vid->recon_fd[i] != -1)
      printf(" Depth   Output YUV file  %d        : %s \n", i + 1, p_Inp->recon_file_name[i]);
  printf(" YUV Format                        : Texture (%s) Depth (%s)\n",
         colour_format_name(tv->colour_format), colour_format_name(p_Vid->colour_format));
  printf(" Frames to be encoded              : %d\n", p_Inp->FramesToBeEncoded);
  if (p_Inp->Verbose != 0) {
    printf(" Freq. for encoded bitstream       : %3.2f\n", p_Vid->frame_rate);
    printf(" Transform8x8Mode                  : Texture( %d ) Depth( %d )\n", ti->Transform8x8Mode,
           p_Inp->Transform8x8Mode);
    // Index i of both arrays is the same refinement level, so a single loop can print texture and
    // depth side by side.
    const int tm[3] = {ti->MEDistortionFPel, ti->MEDistortionHPel, ti->MEDistortionQPel};
    const int dm[3] = {p_Inp->MEDistortionFPel, p_Inp->MEDistortionHPel, p_Inp->MEDistortionQPel};
    for (int i = 0; i < 3; ++i)
      printf(" ME Metric for Refinement Level %1d  : Texture( %s ) Depth( %s )\n", i,
             distortion_name(tm[i]), distortion_name(dm[i]));
    printf(" Mode Decision Metric              : Texture( %s ) Depth( %s )\n",
           distortion_name(ti->MDDistortion), distortion_name(p_Inp->MDDistortion));
    printf(" Texture Image format              : %dx%d (%dx%d)\n", ti->OutputWidth, ti->OutputHeight,
           tv->width, tv->height);
    printf(" Depth   Image format              : %dx%d (%dx%d)\n", p_Inp->OutputWidth,
           p_Inp->OutputHeight, p_Vid->width, p_Vid->height);
    printf(" Search range                      : %d\n", p_Inp->SearchRange);
    printf(" Total number of references        : %d\n", p_Inp->NumberReferenceFrames);
    printf(" References for P slices           : Texture( %d ) Depth( %d )\n",
           refs_or_default(ti->PList0References, ti), refs_or_default(p_Inp->PList0References, p_Inp));
    printf(" References for B slices (L0, L1)  : Texture( %d, %d ) Depth( %d, %d )\n",
           refs_or_default(ti->BList0References, ti), refs_or_default(ti->BList1References, ti),
           refs_or_default(p_Inp->BList0References, p_Inp),
           refs_or_default(p_Inp->BList1References, p_Inp));
    printf(" Sequence type                     :");
    const int n = p_Vid->p_Stats->b_frames;
    if (n > 0 && p_Inp->HierarchicalCoding)
      printf(" Hierarchy Texture( QP: I %d, P %d, B %d ) Depth( QP: I %d, P %d, B %d )\n",
             ti->QPISlice, ti->QPPSlice, ti->QPBSlice, p_Inp->QPISlice, p_Inp->QPPSlice,
             p_Inp->QPBSlice);
    else if (n == 0 && (p_Inp->IntraPeriod == 1 || p_Inp->idr_period == 1))
      printf(" IIII Texture( QP: I %d ) Depth( QP: I %d )\n", ti->QPISlice, p_Inp->QPISlice);
    else if (n == 0 && p_Inp->SPPicturePeriodicity == 0)
      printf(" IPPP Texture( QP: I %d, P %d ) Depth( QP: I %d, P %d )\n", ti->QPISlice,
             ti->QPPSlice, p_Inp->QPISlice, p_Inp->QPPSlice);
    printf("%s", entropy_line(p_Inp));
    printf(" Profile/Level IDC                 : (%d,%d)\n", ti->ProfileIDC, ti->LevelIDC);
    printf(ti->RDOptimization ? " Texture RD-optimized mode decision: used\n"
                              : " Texture RD-optimized mode decision: not used\n");
    printf(p_Inp->RDOptimization ? " Depth RD-optimized mode decision  : used\n"
                                 : " Depth RD-optimized mode decision  : not used\n");
    printf("%s", output_format_line(ti));
  }
  // The table is laid out from the texture settings and always with a View column, whatever the
  // number of views, because the last argument is the constant 1.
  InputParams* header_inp = ti;
  print_table_header(tv, header_inp, 1);
}

// ---------------------------------------------------------------------------
// Per-frame statistics
// ---------------------------------------------------------------------------

namespace {

// The name has no directory, so the file lands in the working directory. print_final_report opens
// the same name to close the table, which is why it is shared here.
const char* FRAME_STATS_NAME = "stat_frame.dat";
const char* LOG_TITLE =
    "|            Encoder statistics. This file is generated during first encoding session, new "
    "sessions will be appended";
const char* RUN_LOG_TITLE =
    "|                          Encoder statistics. This file is generated during first encoding "
    "session, new sessions will be appended";
// The order of these headings must match the order in which mode_columns emits its values; nothing
// else ties the two together. In the starred names the last digit, 4 or 8, is the transform size,
// matching indexes 0 and 1 of mode_use_transform.
const char* MODE_COLUMNS =
    "|  I4  |  I8  | I16  | IC0  | IC1  | IC2  | IC3  | PI4  | PI8  | PI16 |  P0  |  P1  |  P2  "
    "|  P3  | P1*4*| P1*8*| P2*4*| P2*8*| P3*4*| P3*8*|  P8  | P8:4 | P4*4*| P4*8*| P8:5 | P8:6 "
    "| P8:7 | BI4  | BI8  | BI16 |  B0  |  B1  |  B2  |  B3  | B0*4*| B0*8*| B1*4*| B1*8*| B2*4*"
    "| B2*8*| B3*4*| B3*8*|  B8  | B8:0 |B80*4*|B80*8*| B8:4 | B4*4*| B4*8*| B8:5 | B8:6 | B8:7 "
    "|\n";

// The test is an open for reading, so a file that exists but cannot be read counts as missing, and
// open_log would then write the title again.
bool file_exists(const char* name) {
  FILE* f = fopen(name, "r");
  if (!f) return false;
  fclose(f);
  return true;
}

// Append mode creates a missing file and never truncates, so earlier sessions are kept. A failed
// open is fatal, so the log writers use the result without a check of their own.
FILE* open_for_appending(const char* name) {
  FILE* f = fopen(name, "a");
  if (!f) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "Error open file %s  \n", name);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  return f;
}

// Blank, n dashes, blank, newline.
void dash_line(FILE* f, int n) {
  // The blanks on both sides make a line two characters longer than n: 306 dashes give 308
  // characters, the same as a title padded to 307 plus its closing bar.
  fputc(' ', f);
  dashes(f, n);
  fprintf(f, " \n");
}

// The title padded with blanks to width characters, then "|\n".
void title_line(FILE* f, const char* title, int width) {
  fprintf(f, "%-*s|\n", width, title);
}

// Opens a log for appending; a new one starts with the title between two
// lines of `dash_count` dashes. *created tells which.
FILE* open_log(const char* name, const char* title, int dash_count, int title_width, bool* created) {
  *created = !file_exists(name);
  // The existence test above has to come first: opening for append creates the file, and
  // afterwards a new log could not be told from an old one.
  FILE* f = open_for_appending(name);
  if (*created) {
    dash_line(f, dash_count);
    title_line(f, title, title_width);
    dash_line(f, dash_count);
  }
  return f;
}

// A column header (head, then columns) and a line of dashes.
void column_header(FILE* f, const char* head, const char* columns, int dash_count) {
  // The newline comes from the caller's text: MODE_COLUMNS ends in one, and a caller that passes
  // an empty second string has to end the first with it.
  fprintf(f, "%s%s", head, columns);
  dash_line(f, dash_count);
}

// The start of a log row: the version (wide or narrow), date, time and the
// last name_width characters of the input file name.
void row_start(FILE* f, bool wide_version, const InputParams* p_Inp, int name_width) {
  // Each row reads the clock afresh, so a frame row carries the time at which it was written
  // rather than the start of the run.
  char date[16], clock[16];
  date_and_time(date, clock);
  if (wide_version)
    fprintf(f, "|%5s/%-5s", VERSION, EXT_VERSION);
  else
    fprintf(f, "|%4s/%s", VERSION, EXT_VERSION);
  fprintf(f, "| %1.5s |", date);
  fprintf(f, " %1.5s |", clock);
  // Width and precision are equal, so the field is exactly name_width characters: a short name is
  // padded on the left, and a long one has already lost its beginning in last_characters. The
  // first input file stands for the sequence even with several views.
  fprintf(f, "%*.*s|", name_width, name_width, last_characters(p_Inp->input_file[0].file_name, name_width));
}

// The mode columns: the counters of c (a picture's own or the totals).
void mode_columns(FILE* f, const CodingStatistics& c) {
  const int P = P_SLICE, B = B_SLICE, I = I_SLICE;
  // The width of 5 is a minimum, so a larger count shifts the rest of the row instead of losing
  // digits.
  auto col = [f](int64_t v) { fprintf(f, " %5" PRId64 "|", v); };
  // Index 9 is intra 4x4, 13 intra 8x8 and 10 intra 16x16, as the labels in write_stats_file
  // confirm; the same three indexes are used for the P and B groups.
  col(c.mode_use[I][9]);
  col(c.mode_use[I][13]);
  col(c.mode_use[I][10]);
  for (int k = 0; k < 4; ++k) col(c.intra_chroma_mode[k]);
  col(c.mode_use[P][9]);
  col(c.mode_use[P][13]);
  col(c.mode_use[P][10]);
  for (int m = 0; m < 4; ++m) col(c.mode_use[P][m]);
  // Starts at 1 because P mode 0 has no transform columns in the heading; the B loop below starts
  // at 0 because B mode 0 has them.
  for (int m = 1; m < 4; ++m) {
    col(c.mode_use_transform[P][m][0]);
    col(c.mode_use_transform[P][m][1]);
  }
  col(c.mode_use[P][8]);
  col(c.mode_use[P][4]);
  col(c.mode_use_transform[P][4][0]);
  col(c.mode_use_transform[P][4][1]);
  for (int m = 5; m < 8; ++m) col(c.mode_use[P][m]);
  col(c.mode_use[B][9]);
  col(c.mode_use[B][13]);
  col(c.mode_use[B][10]);
  for (int m = 0; m < 4; ++m) col(c.mode_use[B][m]);
  for (int m = 0; m < 4; ++m) {
    col(c.mode_use_transform[B][m][0]);
    col(c.mode_use_transform[B][m][1]);
  }
  col(c.mode_use[B][8]);
  // The B8:0 column is the sum of the two columns after it, which split the direct 8x8 blocks by
  // transform size. 12 with index 0 and 30 with index 1 print 42, 12, 30.
  fprintf(f, " %d|", c.b8_direct_use[B][0] + c.b8_direct_use[B][1]);
  fprintf(f, " %5d|", c.b8_direct_use[B][0]);
  fprintf(f, " %5d|", c.b8_direct_use[B][1]);
  col(c.mode_use[B][4]);
  col(c.mode_use_transform[B][4][0]);
  col(c.mode_use_transform[B][4][1]);
  for (int m = 5; m < 8; ++m) col(c.mode_use[B][m]);
}

// The mode counters of p less those of q.
CodingStatistics counter_difference(const CodingStatistics& p, const CodingStatistics& q) {
  // Starts as a copy of p, so the fields not subtracted below keep p's running totals. Callers
  // should read just the mode counters from the result. Counters of 200 now and 120 at the last
  // row give 80 for this picture.
  CodingStatistics d = p;
  for (int t = 0; t < NUM_SLICE_TYPES; ++t) {
    for (int m = 0; m < MAX_MB_MODES; ++m) {
      d.mode_use[t][m] -= q.mode_use[t][m];
      for (int k = 0; k < 2; ++k) d.mode_use_transform[t][m][k] -= q.mode_use_transform[t][m][k];
    }
    for (int k = 0; k < 2; ++k) d.b8_direct_use[t][k] -= q.b8_direct_use[t][k];
  }
  for (int k = 0; k < 4; ++k) d.intra_chroma_mode[k] -= q.intra_chroma_mode[k];
  return d;
}

}  // namespace

// Returns a pointer into text, not a copy, so it stays valid as long as text does. A name of 35
// characters with width 30 starts at offset 5; one of 30 or fewer is returned whole. A negative
// width is not expected.
const char* last_characters(const char* text, int width) {
  const size_t n = strlen(text);
  return n > (size_t)width ? text + (n - (size_t)width) : text;
}

// Adds one row for the picture just coded. It compares the running totals with the component's
// FrameRowState and then stores them there, so it has to run once per picture: a skipped call
// merges two pictures into the next row, and a repeated one prints zero mode counts.
void append_frame_statistics(VideoParams* p_Vid, InputParams* p_Inp) {
  bool created;
  // The title is written just for a new file, while the column headings below depend on
  // column_header_due, so a later session appending to an old file can still get its own headings.
  FILE* f = open_log(FRAME_STATS_NAME, LOG_TITLE, 465, 466, &created);
  if (p_Vid->column_header_due)
    column_header(f,
                  "|     ver     | Date  | Time  |    Sequence                  |Frm | QP |P/MbInt|   "
                  "Bits   |  SNRY  |  SNRU  |  SNRV  ",
                  MODE_COLUMNS, 480);
  row_start(f, false, p_Inp, 30);
  fprintf(f, "%3d |", p_Vid->frame_no);
  fprintf(f, "%3d |", p_Vid->qp);
  fprintf(f, "  %d/%d  |", p_Inp->PicInterlace, p_Inp->MbInterlace);

  CodingStatistics* st = p_Vid->p_Stats;
  // Texture and depth rows go to the same file but count separately, so each component is compared
  // with its own last row.
  FrameRowState& row = frame_rows[p_Vid->is_depth ? 1 : 0];
  // The view's index rather than its id is needed, because the first-picture test below looks for
  // the first view.
  const int x = lookup_view_index(p_Inp, p_Vid->view_id);
  int64_t bits;
  if (p_Vid->frame_counter == 0 && p_Vid->frame_no == 0 && x == 0) {
    // The very first picture of the first view reports the I-slice total directly and leaves the
    // mark as it was.
    bits = st->bits_by_type[I_SLICE];
  } else {
    // Bits closed since the last mark: 50000 at the mark and 62000 now give 12000. The mark then
    // moves, so the next row starts from 62000.
    bits = st->slice_bits_closed - row.last_frame_bits_mark;
    row.last_frame_bits_mark = st->slice_bits_closed;
  }
  fprintf(f, " %9d|", (int)bits);
  // The values for this picture, not the running averages that the final report prints.
  const float* psnr = p_Vid->p_Dist->psnr.value;
  fprintf(f, " %2.4f| %2.4f| %2.4f|", psnr[0], psnr[1], psnr[2]);
  // The difference must be taken before the counters are stored on the next line; the other way
  // round each column would be 0.
  mode_columns(f, counter_difference(*st, row.counters));
  row.counters = *st;
  fprintf(f, "\n");
  fclose(f);
  // The headings are printed once; they return when the flag is set again.
  p_Vid->column_header_due = 0;
}

// ---------------------------------------------------------------------------
// Statistics file and logs
// ---------------------------------------------------------------------------

double print_mode_statistics_rows(FILE* f, CodingStatistics* stats, int t, double frames,
                                  const char* label) {
  fprintf(f, "\n ---------------------|----------------|-----------------|");
  fprintf(f, "\n   %8s           |   Mode used    | MotionInfo bits |", label);
  fprintf(f, "\n ---------------------|----------------|-----------------|");
  // A table of formats, each taking a count and a bit average in that order. The arguments below
  // are an int64_t and a double, so a new row must use the same two conversions.
  static const char* rows[5] = {
      "\n Mode  0  (copy)      |  %5" PRId64 "         |    %8.2f     |",
      "\n Mode  1  (16x16)     |  %5" PRId64 "         |    %8.2f     |",
      "\n Mode  2  (16x8)      |  %5" PRId64 "         |    %8.2f     |",
      "\n Mode  3  (8x16)      |  %5" PRId64 "         |    %8.2f     |",
      "\n Mode  4  (8x8)       |  %5" PRId64 "         |    %8.2f     |"};
  // The row labelled mode 4 (8x8) reads counter index 8, so the row number and the mode index
  // differ from there on.
  static const int modes[5] = {0, 1, 2, 3, 8};
  double motion = 0.0;
  for (int i = 0; i < 5; ++i) {
    // Bits per picture, not per macroblock. frames must not be 0; print_final_report holds the
    // counts of the P, B and SP types at 1 or more. 6000 bits over 4 frames add 1500 to the sum.
    const double bits = (double)stats->bit_use_mode[t][modes[i]] / frames;
    fprintf(f, rows[i], stats->mode_use[t][modes[i]], bits);
    motion += bits;
  }
  // The intra rows have no motion bits, so they add nothing to the returned sum. Index 14 is the
  // IPCM mode.
  fprintf(f, "\n Mode  5  intra 4x4   |  %5" PRId64 "         |-----------------|",
          stats->mode_use[t][9]);
  fprintf(f, "\n Mode  6  intra 8x8   |  %5" PRId64 "         |", stats->mode_use[t][13]);
  fprintf(f, "\n Mode  7+ intra 16x16 |  %5" PRId64 "         |", stats->mode_use[t][10]);
  fprintf(f, "\n Mode     intra IPCM  |  %5" PRId64 "         |", stats->mode_use[t][14]);
  // The caller prints this sum as the Motion Info cell of the bit-use table.
  return motion;
}

void write_cvr_log(const char* base_name, const char* recon_name, const char* coder_label,
                   int view_id, int base_qp, double bit_rate, double psnr_y, double psnr_u,
                   double psnr_v, int texture, double encoding_time) {
  // 64 bytes beyond the longest file name leave room for the view, QP and suffix; snprintf cuts
  // the name if it still does not fit.
  char name[FILE_NAME_SIZE + 64];
  // Component, view and QP are all part of the name, so texture and depth of one view do not
  // overwrite each other. View 1 at QP 28 of "seq" gives "seq_v1_qp28_t_cvr.log" for texture and
  // "_d_" in its place for depth.
  snprintf(name, sizeof name, texture ? "%s_v%d_qp%02d_t_cvr.log" : "%s_v%d_qp%02d_d_cvr.log",
           base_name, view_id, base_qp);
  // Rewritten on each run, unlike the appended logs. A file that cannot be opened is passed over,
  // and the run continues without this log.
  FILE* f = fopen(name, "wb");
  if (!f) return;
  fprintf(f, "SeqToken: %s\n", base_name);
  fprintf(f, "RecToken: %s\n", recon_name);
  fprintf(f, "ViewId  : %d\n", view_id);
  fprintf(f, "CoderTyp: %s\n", coder_label);
  fprintf(f, texture ? "Tex/Depz: Texture\n" : "Tex/Depz: Depth\n");
  fprintf(f, "BasisQP : %d\n", base_qp);
  // In kbit/s: print_final_report has already divided by 1000.
  fprintf(f, "Bit-rate: %f\n", bit_rate);
  fprintf(f, "PSNR-Y  : %f\n", psnr_y);
  fprintf(f, "PSNR-U  : %f\n", psnr_u);
  fprintf(f, "PSNR-V  : %f\n", psnr_v);
  fprintf(f, "EncTime : %f\n", encoding_time);
  fclose(f);
}

// Turns a path into the stem used in log names: "in/seq.v1.yuv" becomes "seq.v1", since just the
// last extension is removed. base must hold size bytes, including the terminator.
void cvr_base_name(const char* file_name, char* base, size_t size) {
  const char* slash = strrchr(file_name, '/');
  const char* backslash = strrchr(file_name, '\\');
  const char* start = file_name;
  if (slash && slash + 1 > start) start = slash + 1;
  // Compared with the start found so far, so the later of the two separators wins and paths that
  // mix both kinds work.
  if (backslash && backslash + 1 > start) start = backslash + 1;
  snprintf(base, size, "%s", start);
  // Searched in the copy, after the directory is gone, so a dot in a directory name cannot cut the
  // result and file_name is left unchanged.
  char* dot = strrchr(base, '.');
  if (dot) *dot = '\0';
}

namespace {

// The statistics file the texture component wrote in this run: a depth
// component naming the same file appends to it.
bool texture_stats_written = false;
// A copy of the name, because the two components have separate InputParams to compare.
char texture_stats_name[FILE_NAME_SIZE];

// The ten bit-use rows of the statistics file.
void bit_use_table(FILE* f, const CodingStatistics* s, const FrameBitTotals* t, double p_motion,
                   double b_motion) {
  const int I = I_SLICE, P = P_SLICE, B = B_SLICE, SP = SP_SLICE;
  fprintf(f, "\n ---------------------|----------------|----------------|----------------|----------------|");
  fprintf(f, "\n  Bit usage:          |      Intra     |      Inter     |    B frame     |    SP frame    |");
  fprintf(f, "\n ---------------------|----------------|----------------|----------------|----------------|");
  // Each value is a total divided by the pictures of its type. The SP cell is printed just for the
  // coefficient rows, so the other rows end one column earlier.
  auto cells = [f, t](const int64_t* v, bool sp) {
    fprintf(f, " %10.2f     |", (double)v[I_SLICE] / t->frames[I_SLICE]);
    fprintf(f, " %10.2f     |", (double)v[P_SLICE] / t->frames[P_SLICE]);
    fprintf(f, " %10.2f     |", (double)v[B_SLICE] / t->frames[B_SLICE]);
    if (sp) fprintf(f, " %10.2f     |", (double)v[SP_SLICE] / t->frames[SP_SLICE]);
  };
  fprintf(f, "\n Header               |");
  cells(s->bit_use_header, false);
  fprintf(f, "\n Mode                 |");
  cells(s->bit_use_mb_type, false);
  fprintf(f, "\n Motion Info          |");
  // Motion does not apply to intra pictures. The P and B cells are already averages from
  // print_mode_statistics_rows, so they are not divided again; they stay 0.00 when that table was
  // not printed.
  fprintf(f, "        ./.     |");
  fprintf(f, " %10.2f     |", p_motion);
  fprintf(f, " %10.2f     |", b_motion);
  fprintf(f, "\n CBP Y/C              |");
  cells(s->bit_use_cbp, false);
  fprintf(f, "\n Coeffs. Y            |");
  cells(s->bit_use_coeff_y, true);
  fprintf(f, "\n Coeffs. C            |");
  cells(s->bit_use_coeff_c, true);
  fprintf(f, "\n Coeffs. CB           |");
  cells(s->bit_use_coeff_cb, true);
  fprintf(f, "\n Coeffs. CR           |");
  cells(s->bit_use_coeff_cr, true);
  fprintf(f, "\n Delta quant          |");
  cells(s->bit_use_delta_quant, false);
  fprintf(f, "\n Stuffing Bits        |");
  cells(s->bit_use_stuffing, false);
  fprintf(f, "\n ---------------------|----------------|----------------|----------------|");
  fprintf(f, "\n average bits/frame   |");
  // These totals come from print_final_report, which adds bit_use_mode over every mode index,
  // while the Motion Info row above covers the five listed inter modes.
  for (int type : {I, P, B}) fprintf(f, " %10.2f     |", (double)t->bits[type] / t->frames[type]);
  fprintf(f, "\n ---------------------|----------------|----------------|----------------|");
  fprintf(f, "\n");
  (void)SP;
}

}  // namespace

// Expects the results of print_final_report: bitrate_by_type, bitrate and totals have to be filled
// first, or the rates and averages printed here would be stale.
void write_stats_file(VideoParams* p_Vid, InputParams* p_Inp, CodingStatistics* s,
                      const FrameBitTotals* totals) {
  // The default is written back into p_Inp, so the name comparison below and the copy for the
  // depth component see the real file name.
  if (p_Inp->StatsFile[0] == '\0') snprintf(p_Inp->StatsFile, sizeof p_Inp->StatsFile, "stats.dat");
  // Both components of one run share a file name: the second appends.
  const bool append = p_Vid->is_depth && texture_stats_written &&
                      strcmp(texture_stats_name, p_Inp->StatsFile) == 0;
  // The texture component starts a fresh file and so drops the results of an earlier run. Depth
  // appends just when texture has written the same name in this process; with another name, or
  // when depth runs alone, it starts its own file.
  FILE* f = fopen(p_Inp->StatsFile, append ? "a" : "w");
  if (!f) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "Error open file %s", p_Inp->StatsFile);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  // Recorded after the open has succeeded, so depth appends to a file that this run really
  // created.
  if (!p_Vid->is_depth) {
    texture_stats_written = true;
    snprintf(texture_stats_name, sizeof texture_stats_name, "%s", p_Inp->StatsFile);
  }
  const DistortionTotals* d = p_Vid->p_Dist;
  fprintf(f, " -------------------------------------------------------------- \n");
  fprintf(f, "  This file contains statistics for the last encoded sequence   \n");
  fprintf(f, " -------------------------------------------------------------- \n");
  fprintf(f, " Sequence                     : %s\n", p_Inp->input_file[0].file_name);
  fprintf(f, " No.of coded pictures         : %4d\n", s->frames);
  fprintf(f, " Freq. for encoded bitstream  : %4.0f\n", p_Vid->frame_rate);
  // Rates are held in bit/s; the division turns them into the kb/s of the label.
  fprintf(f, " I Slice Bitrate(kb/s)        : %6.2f\n", s->bitrate_by_type[I_SLICE] / 1000);
  fprintf(f, " P Slice Bitrate(kb/s)        : %6.2f\n", s->bitrate_by_type[P_SLICE] / 1000);
  fprintf(f, " B Slice Bitrate(kb/s)        : %6.2f\n", s->bitrate_by_type[B_SLICE] / 1000);
  fprintf(f, " Total Bitrate(kb/s)          : %6.2f\n", s->bitrate / 1000);
  const int metrics[3] = {p_Inp->MEDistortionFPel, p_Inp->MEDistortionHPel,
                          p_Inp->MEDistortionQPel};
  for (int i = 0; i < 3; ++i)
    fprintf(f, " ME Level %1d Metric            : %s\n", i, distortion_name(metrics[i]));
  fprintf(f, " Mode Decision Metric         : %s\n", distortion_name(p_Inp->MDDistortion));
  fprintf(f, p_Inp->ChromaMEEnable ? " ME for components            : YCbCr\n"
                                   : " ME for components            : Y\n");
  fprintf(f, " Image format                 : %dx%d\n", p_Inp->OutputWidth, p_Inp->OutputHeight);
  fprintf(f, p_Inp->MbLineIntraUpdate ? " Error robustness             : On\n"
                                      : " Error robustness             : Off\n");
  fprintf(f, " Search range                 : %d\n", p_Inp->SearchRange);
  fprintf(f, " Total number of references   : %d\n", p_Inp->NumberReferenceFrames);
  fprintf(f, " References for P slices      : %d\n", refs_or_default(p_Inp->PList0References, p_Inp));
  // The B reference lines are left out when no B picture was coded, whatever the configuration
  // asked for.
  if (s->frame_count_by_type[B_SLICE] != 0) {
    fprintf(f, " List0 refs for B slices      : %d\n",
            refs_or_default(p_Inp->BList0References, p_Inp));
    fprintf(f, " List1 refs for B slices      : %d\n",
            refs_or_default(p_Inp->BList1References, p_Inp));
  }
  fprintf(f, " Profile/Level IDC            : (%d,%d)\n", p_Inp->ProfileIDC, p_Inp->LevelIDC);
  fprintf(f, p_Inp->SymbolMode ? " Entropy coding method        : CABAC\n"
                               : " Entropy coding method        : CAVLC\n");
  if (p_Inp->MbInterlace) fprintf(f, " MB Field Coding : On \n");
  if (p_Inp->SearchMode == 3) print_EPZS_settings(p_Inp, f, 1);
  switch (p_Inp->RestrictSearchRange) {
    case 2: fprintf(f, " Search range restrictions    : none\n"); break;
    case 1: fprintf(f, " Search range restrictions    : older reference frames\n"); break;
    default:
      fprintf(f, " Search range restrictions    : smaller blocks and older reference frames\n");
      break;
  }
  fprintf(f, p_Inp->RDOptimization ? " RD-optimized mode decision   : used\n"
                                   : " RD-optimized mode decision   : not used\n");

  // A reference into p_Dist, so the tables show its running averages at the time of the call.
  const MetricRecord& psnr = d->psnr;
  const char* dash3 = "\n ---------------------|----------------|---------------|";
  const char* dash4 = "\n ---------------------|----------------|---------------|---------------|";
  const char* dash2 = "\n ---------------------|----------------|";
  fprintf(f, "%s", dash3);
  fprintf(f, "\n     Item             |     Intra      |   All frames  |");
  fprintf(f, "%s", dash3);
  fprintf(f, "\n SNR Y(dB)            |");
  fprintf(f, " %5.2f          |", psnr.average_by_type[I_SLICE][0]);
  fprintf(f, " %5.2f         |", psnr.average[0]);
  fprintf(f, "\n SNR U/V (dB)         |");
  fprintf(f, " %5.2f/%5.2f    |", psnr.average_by_type[I_SLICE][1], psnr.average_by_type[I_SLICE][2]);
  fprintf(f, " %5.2f/%5.2f   |", psnr.average[1], psnr.average[2]);
  fprintf(f, "%s\n", dash3);

  fprintf(f, "%s", dash4);
  fprintf(f, "\n     SNR              |        I       |       P       |       B       |");
  fprintf(f, "%s", dash4);
  // One format per colour component; each takes the I, P and B averages, in that order, to match
  // the heading above.
  static const char* snr_rows[3] = {
      "\n SNR Y(dB)            |      %5.3f    |     %5.3f    |     %5.3f    |",
      "\n SNR U(dB)            |      %5.3f    |     %5.3f    |     %5.3f    |",
      "\n SNR V(dB)            |      %5.3f    |     %5.3f    |     %5.3f    |"};
  for (int k = 0; k < 3; ++k)
    fprintf(f, snr_rows[k], psnr.average_by_type[I_SLICE][k], psnr.average_by_type[P_SLICE][k],
            psnr.average_by_type[B_SLICE][k]);
  fprintf(f, "%s\n", dash4);

  fprintf(f, "%s", dash4);
  fprintf(f, "\n     Ave Quant        |        I       |       P       |       B       |");
  fprintf(f, "%s", dash4);
  // The divisor is held at 1 or more, so a slice type that never occurred prints 0.000 when its
  // sum is 0. A sum of 840 over 30 gives 28.000.
  auto average_qp = [s](int t) {
    return (double)s->qp_sum[t] / (double)(s->qp_count[t] > 1 ? s->qp_count[t] : 1);
  };
  fprintf(f, "\n        QP            |      %5.3f    |     %5.3f    |     %5.3f    |",
          average_qp(I_SLICE), average_qp(P_SLICE), average_qp(B_SLICE));
  fprintf(f, "%s\n", dash4);

  fprintf(f, "%s", dash2);
  fprintf(f, "\n   Intra              |   Mode used    |");
  fprintf(f, "%s", dash2);
  fprintf(f, "\n Mode 0  intra 4x4    |  %5" PRId64 "         |", s->mode_use[I_SLICE][9]);
  fprintf(f, "\n Mode 1  intra 8x8    |  %5" PRId64 "         |", s->mode_use[I_SLICE][13]);
  fprintf(f, "\n Mode 2+ intra 16x16  |  %5" PRId64 "         |", s->mode_use[I_SLICE][10]);
  fprintf(f, "\n Mode    intra IPCM   |  %5" PRId64 "         |", s->mode_use[I_SLICE][14]);
  fprintf(f, "%s\n", dash2);

  const char* dash_mode = "\n ---------------------|----------------|-----------------|";
  // These stay 0.0 for a type without pictures, and bit_use_table then prints 0.00 in its motion
  // cells.
  double p_motion = 0.0, b_motion = 0.0;
  if (s->frame_count_by_type[P_SLICE] != 0) {
    // The P divisor includes SP pictures: with 90 P and 10 SP, each P mode's bits are divided by
    // 100. The guard above tests pure P pictures, so a stream with SP alone gets no P table.
    p_motion = print_mode_statistics_rows(f, s, P_SLICE, totals->frames[P_SLICE], "P Slice ");
    fprintf(f, "%s\n", dash_mode);
  }
  if (s->frame_count_by_type[B_SLICE] != 0) {
    b_motion = print_mode_statistics_rows(f, s, B_SLICE, totals->frames[B_SLICE], "B Slice ");
    fprintf(f, "%s\n", dash_mode);
  }
  if (s->frame_count_by_type[SP_SLICE] != 0) {
    // The returned motion sum is dropped, because the bit-use table has no SP motion cell.
    print_mode_statistics_rows(f, s, SP_SLICE, totals->frames[SP_SLICE], "SP Slice");
    fprintf(f, "%s\n", dash_mode);
  }
  bit_use_table(f, s, totals, p_motion, b_motion);
  fclose(f);
}

// Appends one row to log.dat and one line to data.txt in the working directory. The rates have to
// be set already, which is why print_final_report calls it after storing s->bitrate.
void append_log_files(VideoParams* p_Vid, InputParams* p_Inp, CodingStatistics* s) {
  const char* name = "log.dat";
  bool created;
  // Here the headings are tied to a new file, not to a flag as in the per-frame log, so they
  // appear once at the top of the file.
  FILE* f = open_log(name, RUN_LOG_TITLE, 306, 307, &created);
  if (created)
    column_header(f,
                  "|     ver     | Date  | Time  |               Sequence                 | #Img "
                  "|P/MbInt| QPI| QPP| QPB| Format  |Iperiod| #B | FMES | Hdmd | S.R |#Ref | Freq "
                  "|Coding|RD-opt|Intra upd|8x8Tr| SNRY 1| SNRU 1| SNRV 1| SNRY N| SNRU N| SNRV N|"
                  "#Bitr I|#Bitr P|#Bitr B|#Bitr IPB|     Total Time   |      Me Time     |\n",
                  "", 306);
  const MetricRecord& psnr = p_Vid->p_Dist->psnr;
  // The wide version field and 40 name characters match the headings of this log; the per-frame
  // and mode logs use the narrow form with 30.
  row_start(f, true, p_Inp, 40);
  fprintf(f, "%5d |  %d/%d  |", p_Inp->FramesToBeEncoded, p_Inp->PicInterlace, p_Inp->MbInterlace);
  fprintf(f, " %-3d| %-3d| %-3d|", p_Inp->QPISlice, p_Inp->QPPSlice, p_Inp->QPBSlice);
  fprintf(f, "%4dx%-4d|", p_Inp->OutputWidth, p_Inp->OutputHeight);
  fprintf(f, "  %3d  |%3d |", p_Inp->IntraPeriod, s->b_frames);
  // The same values as in print_banner, shortened to six characters so that the column stays
  // aligned.
  switch (p_Inp->SearchMode) {
    case 0: fprintf(f, "  FFS |"); break;
    case 1: fprintf(f, "  HEX |"); break;
    case 2: fprintf(f, " SHEX |"); break;
    case 3: fprintf(f, " EPZS |"); break;
    default: fprintf(f, "  FS  |"); break;
  }
  // The three refinement metrics are packed as one digit each, full, half and quarter sample: 0,
  // 2, 2 prints as "022".
  fprintf(f, "  %1d%1d%1d |", p_Inp->MEDistortionFPel, p_Inp->MEDistortionHPel,
          p_Inp->MEDistortionQPel);
  fprintf(f, " %3d | %2d  |", p_Inp->SearchRange, p_Inp->NumberReferenceFrames);
  fprintf(f, " %5.2f|", p_Vid->frame_rate);
  fprintf(f, p_Inp->SymbolMode ? " CABAC|" : " CAVLC|");
  fprintf(f, "   %d  |", p_Inp->RDOptimization);
  fprintf(f, p_Inp->MbLineIntraUpdate == 1 ? "   ON    |" : "   OFF   |");
  fprintf(f, "  %d  |", p_Inp->Transform8x8Mode);
  fprintf(f, "%7.3f|%7.3f|%7.3f|", psnr.average_by_type[I_SLICE][0],
          psnr.average_by_type[I_SLICE][1], psnr.average_by_type[I_SLICE][2]);
  fprintf(f, "%7.3f|%7.3f|%7.3f|", psnr.average[0], psnr.average[1], psnr.average[2]);
  // These rates are in bit/s with no decimals, unlike the kbit/s of the screen and the statistics
  // file.
  fprintf(f, "%7.0f|%7.0f|%7.0f|%9.0f|", s->bitrate_by_type[I_SLICE], s->bitrate_by_type[P_SLICE],
          s->bitrate_by_type[B_SLICE], s->bitrate);
  // Times are whole milliseconds, cast to int to match the %12d conversion.
  fprintf(f, "   %12d   |   %12d   |", (int)timer_ticks_to_ms(p_Vid->total_coding_time),
          (int)timer_ticks_to_ms(p_Vid->me_time));
  fprintf(f, "\n");
  fclose(f);

  FILE* data = fopen("data.txt", "a");
  if (!data) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "Error open file %s  \n", "data.txt");
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  // Milliseconds to seconds, used for the time per picture in the last column: 12000 ms over 50
  // pictures gives 0.240.
  const double seconds = (double)timer_ticks_to_ms(p_Vid->total_coding_time) * 0.001;
  const int frames = s->frames;
  // With no coded pictures this and mean_bits are 0 instead of a division by zero.
  const double per_picture = frames > 0 ? seconds / frames : 0.0;
  const int b_count = s->frame_count_by_type[B_SLICE];
  // An integer division, so the fraction of a bit is dropped.
  const int64_t mean_bits = frames > 0 ? (s->bits_by_type[I_SLICE] + s->slice_bits) / frames : 0;
  // Both counts are tested: b_frames is the configured structure and b_count what was really
  // coded. The second also protects the division by b_count in the argument list.
  if (s->b_frames && b_count) {
    fprintf(data,
            "%3d %2d %2d %2.2f %2.2f %2.2f %5" PRId64 " %2.2f %2.2f %2.2f %5d %2.2f %2.2f %2.2f "
            "%5" PRId64 " %5" PRId64 " %.3f\n",
            frames, p_Inp->QPISlice, p_Inp->QPPSlice, psnr.average_by_type[I_SLICE][0],
            psnr.average_by_type[I_SLICE][1], psnr.average_by_type[I_SLICE][2],
            s->bits_by_type[I_SLICE], 0.0, 0.0, 0.0, 0, psnr.average[0], psnr.average[1],
            psnr.average[2], mean_bits, s->bits_by_type[B_SLICE] / b_count, per_picture);
  } else if (p_Inp->FramesToBeEncoded != 0) {
    // The same 17 columns as above, so a reader of the file can treat both lines alike. The B
    // column is the int constant 0, which is why its conversion is %5d here and not the 64-bit
    // one. With nothing to encode, no line is written.
    fprintf(data,
            "%3d %2d %2d %2.2f %2.2f %2.2f %5" PRId64 " %2.2f %2.2f %2.2f %5d %2.2f %2.2f %2.2f "
            "%5" PRId64 " %5d %.3f\n",
            frames, p_Inp->QPISlice, p_Inp->QPPSlice, psnr.average_by_type[I_SLICE][0],
            psnr.average_by_type[I_SLICE][1], psnr.average_by_type[I_SLICE][2],
            s->bits_by_type[I_SLICE], 0.0, 0.0, 0.0, 0, psnr.average[0], psnr.average[1],
            psnr.average[2], mean_bits, 0, per_picture);
  }
  fclose(data);
}

// One row for the whole run, with the same columns as the per-frame log but without frame number,
// bits and PSNR.
void append_mode_log(VideoParams* p_Vid, InputParams* p_Inp, CodingStatistics* s) {
  const char* name = "log_mode.dat";
  bool created;
  FILE* f = open_log(name, RUN_LOG_TITLE, 424, 307, &created);
  if (created) column_header(f, "|     ver     | Date  | Time  |    Sequence                  | QP ", MODE_COLUMNS, 424);
  row_start(f, false, p_Inp, 30);
  // The QP in force at the end of the run, not the configured one.
  fprintf(f, "%3d |", p_Vid->qp);
  // The running totals are passed as they are; the per-frame log passes a difference to the same
  // function.
  mode_columns(f, *s);
  fprintf(f, "\n");
  fclose(f);
}

// ---------------------------------------------------------------------------
// Final report
// ---------------------------------------------------------------------------

namespace {

// Prints one { PSNR, cSNR, MSE } triple. psnr is the average the caller already has, while the
// other two come from the average squared error of a whole plane. format must take exactly three
// doubles.
void quality_line(const char* format, double psnr, double sse_average, int samples, int max_sq) {
  // The cSNR is the PSNR of the mean error, not the mean of the pictures' PSNRs. For 352x288
  // samples, peak square 65025 and an average error sum of 1013760, the MSE is 10 and the cSNR
  // 38.13 dB. A lossless result would divide by zero, so it prints 0.0.
  const double csnr =
      sse_average == 0.0 ? 0.0 : 10.0 * log10((double)max_sq * samples / sse_average);
  // A plane without samples gives an MSE of 0.
  const double mse = samples > 0 ? sse_average / samples : 0.0;
  printf(format, psnr, csnr, mse);
}

}  // namespace

// The order of the steps matters: the totals and rates are computed and stored in s while the
// report is printed, and the statistics file and the logs, written last, read them from there.
void print_final_report(VideoParams* p_Vid, InputParams* p_Inp, CodingStatistics* s) {
  const int64_t total_ms = timer_ticks_to_ms(p_Vid->total_coding_time);
  const int64_t me_ms = timer_ticks_to_ms(p_Vid->me_time);
  const int views = views_of(p_Inp);
  const double rate = p_Vid->frame_rate;

  FrameBitTotals totals;
  const int fc[5] = {s->frame_count_by_type[0], s->frame_count_by_type[1],
                     s->frame_count_by_type[2], s->frame_count_by_type[3],
                     s->frame_count_by_type[4]};
  // SP pictures count as P for the P averages. The minimum of 1 lets the tables divide by a type
  // that never occurred.
  totals.frames[P_SLICE] = std::max(1, fc[P_SLICE] + fc[SP_SLICE]);
  totals.frames[B_SLICE] = std::max(1, fc[B_SLICE]);
  totals.frames[I_SLICE] = fc[I_SLICE];
  totals.frames[SP_SLICE] = std::max(1, fc[SP_SLICE]);
  totals.frames[SI_SLICE] = std::max(1, fc[SI_SLICE]);
  // The sum of the syntax parts recorded per slice type. It feeds the average bits/frame row of
  // the statistics file and is separate from bits_by_type, on which the rates below are based.
  for (int t = 0; t < 5; ++t) {
    int64_t bits = 0;
    for (int m = 0; m < MAX_MB_MODES; ++m) bits += s->bit_use_mode[t][m];
    bits += s->bit_use_mb_type[t] + s->bit_use_header[t] + s->bit_use_cbp[t] +
            s->bit_use_coeff_c[t] + s->bit_use_coeff_y[t] + s->bit_use_coeff_cb[t] +
            s->bit_use_coeff_cr[t] + s->bit_use_delta_quant[t] + s->bit_use_stuffing[t];
    totals.bits[t] = bits;
  }
  // Bits per picture times pictures per second: 3000000 bits over 100 pictures at 25 Hz are 750000
  // bit/s. With no pictures the rate is 0.
  for (int t = 0; t < 4; ++t)
    s->bitrate_by_type[t] = s->frames > 0 ? (float)((double)s->bits_by_type[t] * rate / s->frames)
                                          : 0.0f;

  printf(p_Inp->Verbose == 3
             ? "-------------------------------------- %s Average data all frames  -------------------------------------\n\n"
             : "-------------------------------------- %s Average data all frames  ------------------------------------\n\n",
         p_Vid->is_depth ? "Depth" : "Texture");

  // Zero-initialised for the maximum number of views, while just the first `views` entries are
  // filled and read.
  int64_t view_total[MAX_NUM_VIEWS] = {};
  for (int v = 0; v < views; ++v) {
    // Each view's total starts with its own non-VCL bits, to which the bits of the five slice
    // types are added.
    view_total[v] = s->view_nonvcl_bits[v];
    for (int t = 0; t < 5; ++t) view_total[v] += s->view_bits_by_type[v][t];
  }

  // The stream total includes filler data and parameter sets, so it is larger than the sum of the
  // slice types by exactly these two.
  const int64_t total_bits = s->filler_bits + s->parameter_set_bits + s->bits_by_type[0] +
                             s->bits_by_type[1] + s->bits_by_type[2] + s->bits_by_type[3] +
                             s->bits_by_type[4];
  // s->frames counts the pictures of all views, but the time covered is that of a single view. 100
  // pictures of 2 views at 25 Hz last 2 seconds, not 4.
  const int per_view_frames = views > 1 ? s->frames / views : s->frames;
  // Bits divided by the duration of one view: 4000000 bits over 50 pictures at 25 Hz give 2000000
  // bit/s. The result is in bit/s, and callers divide by 1000 for display.
  auto bit_rate = [rate, per_view_frames](int64_t bits) {
    return per_view_frames > 0 ? (float)((double)bits * rate / per_view_frames) : 0.0f;
  };

  if (p_Inp->Verbose != 0) {
    // When the per-view lines were deferred, the PSNR and error averages come from the recomputed
    // totals; the SSIM values further down are read from p_Dist in either case.
    const DistortionTotals* d = p_Vid->deferred_view_lines ? p_Vid->p_Dist_recompute : p_Vid->p_Dist;
    // Plane 0 is luma. Both chroma planes share the size and peak of plane 1, so U and V use the
    // same pair.
    const PictureFormat& f = p_Inp->output_format;
    const int n0 = f.plane_size[0], n1 = f.plane_size[1];
    const int m0 = f.max_value_sq[0], m1 = f.max_value_sq[1];
    // The frame rate is guarded against a run shorter than one millisecond, which prints 0.00.
    printf(" Total encoding time for the seq.  : %7.3f sec (%3.2f fps)\n", total_ms / 1000.0,
           total_ms > 0 ? s->frames * 1000.0 / total_ms : 0.0);
    printf(" Total ME time for sequence        : %7.3f sec \n\n", me_ms / 1000.0);
    quality_line(" Y { PSNR (dB), cSNR (dB), MSE }   : { %7.3f, %7.3f, %9.5f }\n", d->psnr.average[0],
                 d->sse.average[0], n0, m0);
    quality_line(" U { PSNR (dB), cSNR (dB), MSE }   : { %7.3f, %7.3f, %9.5f }\n", d->psnr.average[1],
                 d->sse.average[1], n1, m1);
    quality_line(" V { PSNR (dB), cSNR (dB), MSE }   : { %7.3f, %7.3f, %9.5f }\n", d->psnr.average[2],
                 d->sse.average[2], n1, m1);
    if (views > 1)
      for (int v = 0; v < views; ++v) {
        // Metrics are indexed by the view's position, while the label shows the configured view
        // id.
        const ViewMetrics& vm = d->view_metrics[v];
        const int id = p_Inp->view_ids[v];
        printf("\n");
        char format[96];
        static const char* names[3] = {"Y", "U", "V"};
        for (int k = 0; k < 3; ++k) {
          // The label is built into the format first; the doubled percent signs leave the three
          // number conversions for quality_line to fill.
          snprintf(format, sizeof format,
                   " View%2d_%s { PSNR (dB), cSNR (dB), MSE }   : { %%7.3f, %%7.3f, %%9.5f }\n", id,
                   names[k]);
          quality_line(format, vm.psnr.average[k], vm.sse.average[k], k ? n1 : n0, k ? m1 : m0);
        }
      }
    if (p_Inp->DistortionYUVtoRGB == 1) {
      // The RGB planes have the luma plane's number of samples, also for subsampled video, so n0
      // serves all three.
      quality_line(" R { PSNR (dB), cSNR (dB), MSE }   : { %7.3f, %7.3f, %9.5f }\n",
                   d->psnr_rgb.average[0], d->sse_rgb.average[0], n0, m0);
      quality_line(" G { PSNR (dB), cSNR (dB), MSE }   : { %7.3f, %7.3f, %9.5f }\n",
                   d->psnr_rgb.average[1], d->sse_rgb.average[1], n0, m1);
      quality_line(" B { PSNR (dB), cSNR (dB), MSE }   : { %7.3f, %7.3f, %9.5f }\n",
                   d->psnr_rgb.average[2], d->sse_rgb.average[2], n0, m1);
    }
    const DistortionTotals* q = p_Vid->p_Dist;
    if (p_Inp->DistortionSSIM == 1) {
      if (p_Inp->DistortionYUVtoRGB == 1) {
        printf(" SSIM {Y, R}                       : { %5.4f, %5.4f }\n", q->ssim.average[0], q->ssim_rgb.average[0]);
        printf(" SSIM {U, G}                       : { %5.4f, %5.4f }\n", q->ssim.average[1], q->ssim_rgb.average[1]);
        printf(" SSIM {V, B}                       : { %5.4f, %5.4f }\n", q->ssim.average[2], q->ssim_rgb.average[2]);
      } else {
        printf(" Y SSIM                            : %5.4f\n", q->ssim.average[0]);
        printf(" U SSIM                            : %5.4f\n", q->ssim.average[1]);
        printf(" V SSIM                            : %5.4f\n", q->ssim.average[2]);
      }
    }
    if (p_Inp->DistortionMS_SSIM == 1) {
      if (p_Inp->DistortionYUVtoRGB == 1) {
        printf(" MS-SSIM {Y, R}                    : { %5.4f, %5.4f }\n", q->ms_ssim.average[0], q->ms_ssim_rgb.average[0]);
        printf(" MS-SSIM {U, G}                    : { %5.4f, %5.4f }\n", q->ms_ssim.average[1], q->ms_ssim_rgb.average[1]);
        printf(" MS-SSIM {V, B}                    : { %5.4f, %5.4f }\n", q->ms_ssim.average[2], q->ms_ssim_rgb.average[2]);
      } else {
        printf(" Y MS-SSIM                         : %5.4f\n", q->ms_ssim.average[0]);
        printf(" U MS-SSIM                         : %5.4f\n", q->ms_ssim.average[1]);
        printf(" V MS-SSIM                         : %5.4f\n", q->ms_ssim.average[2]);
      }
    }
    printf("\n");
    // One small log per view, written for a single view as well. This loop is inside the Verbose
    // test, so a run at level 0 writes none of them.
    for (int v = 0; v < views; ++v) {
      char base[FILE_NAME_SIZE];
      cvr_base_name(p_Inp->input_file[v].file_name, base, sizeof base);
      const bool single = views == 1;
      // A single view is charged with the whole stream, filler and parameter sets included; with
      // several views each is charged with its own slice and non-VCL bits.
      const double kbps = (single ? bit_rate(total_bits) : bit_rate(view_total[v])) / 1000.0;
      // The source has to match the rate above: overall quality for a single view, the view's own
      // quality otherwise.
      const MetricRecord& psnr = single ? d->psnr : d->view_metrics[v].psnr;
      // Coding times are stored by the index that the lookup returns, which is not assumed to
      // equal v; an unknown id gives a negative index and a time of 0.
      const int x = lookup_view_index(p_Inp, p_Inp->view_ids[v]);
      const TimerTicks ticks = x >= 0 ? p_Vid->view_coding_time[x] : 0;
      write_cvr_log(base, p_Inp->ReconFile1, "Pelor 0.3 3DV", p_Inp->view_ids[v], p_Inp->QPISlice,
                    kbps, psnr.average[0], psnr.average[1], psnr.average[2], !p_Vid->is_depth,
                    (double)timer_ticks_to_ms(ticks) / 1000.0);
    }
  } else {
    printf(" Total encoding time for the seq.  : %5.3f sec (%5.2f fps)\n\n", total_ms / 1000.0,
           total_ms > 0 ? s->frames * 1000.0 / total_ms : 0.0);
  }

  // The B count is printed just when B pictures were coded. NVB is the parameter set bits here,
  // and the view's non-VCL bits in the per-view lines.
  if (fc[B_SLICE] != 0)
    printf(" Total bits                        : %" PRId64 " (I %" PRId64 ", P %" PRId64 ", B %" PRId64
           " NVB %d) \n",
           total_bits, s->bits_by_type[I_SLICE], s->bits_by_type[P_SLICE], s->bits_by_type[B_SLICE],
           s->parameter_set_bits);
  else
    printf(" Total bits                        : %" PRId64 " (I %" PRId64 ", P %" PRId64
           ", NVB %d) \n",
           total_bits, s->bits_by_type[I_SLICE], s->bits_by_type[P_SLICE], s->parameter_set_bits);
  if (views > 1)
    for (int v = 0; v < views; ++v) {
      const int64_t* b = s->view_bits_by_type[v];
      if (fc[B_SLICE] != 0)
        printf(" View %1d Total-bits                 : %" PRId64 " (I %" PRId64 ", P %" PRId64
               ", B %" PRId64 " NVB %d) \n",
               p_Inp->view_ids[v], view_total[v], b[I_SLICE], b[P_SLICE], b[B_SLICE],
               s->view_nonvcl_bits[v]);
      else
        printf(" View %1d Total-bits                 : %" PRId64 " (I %" PRId64 ", P %" PRId64
               ", NVB %d) \n",
               p_Inp->view_ids[v], view_total[v], b[I_SLICE], b[P_SLICE], s->view_nonvcl_bits[v]);
    }

  // Stored for the files written below: write_stats_file and append_log_files both print
  // s->bitrate.
  s->bitrate = bit_rate(total_bits);
  s->bit_total = total_bits;
  printf(" Bit rate (kbit/s)  @ %2.2f Hz     : %5.2f\n", rate, s->bitrate / 1000);
  // With a single view the line above already says everything, and view_bitrate is left unchanged.
  if (views > 1)
    for (int v = 0; v < views; ++v) {
      s->view_bitrate[v] = bit_rate(view_total[v]);
      printf(" View %d BR (kbit/s)  @ %2.2f Hz    : %5.2f\n", p_Inp->view_ids[v], rate,
             s->view_bitrate[v] / 1000);
    }

  // Adds to the value already in s, so running the report twice on the same statistics would count
  // the stuffing bits twice.
  for (int t = 0; t < 5; ++t) s->emulation_bits += s->bit_use_stuffing[t];
  printf(" Bits to avoid Startcode Emulation : %" PRId64 " \n", s->emulation_bits);
  printf(" Bits for parameter sets           : %d \n", s->parameter_set_bits);
  printf(" Bits for filler data              : %" PRId64 " \n\n", s->filler_bits);
  // The closing rule has its own widths for levels 2 and 3; the remaining levels use 79.
  dashes(stdout, p_Inp->Verbose == 2 ? 96 : p_Inp->Verbose == 3 ? 103 : 79);
  printf("\n");
  // Pushes the finished report out before the files are opened, since a failed open there goes to
  // fatal_error.
  fflush(stdout);

  write_stats_file(p_Vid, p_Inp, s, &totals);
  append_log_files(p_Vid, p_Inp, s);
  // The per-frame log exists just when this option is on, so its closing line and the mode log
  // depend on it too.
  if (p_Inp->ReportFrameStats) {
    // Opened directly rather than through open_for_appending: a failure merely leaves out the
    // closing line and does not end the run.
    FILE* f = fopen(FRAME_STATS_NAME, "a");
    if (f) {
      dash_line(f, 465);
      fclose(f);
    }
    append_mode_log(p_Vid, p_Inp, s);
  }
}

