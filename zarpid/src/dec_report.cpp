// The decoder's summary at the end of a run and its statistics files
// "log.dec" and "dataDec.txt".
#include "dec_report.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "fatal.h"
#include "timing.h"
#include "exit_codes.h"

namespace {

// Both version strings appear in the log row and in the closing console line, so a change here
// shows in both.
constexpr const char* VERSION = "0.4";
constexpr const char* EXT_VERSION = "LOW_PROFILE";
constexpr const char* LOG_NAME = "log.dec";
constexpr const char* DATA_NAME = "dataDec.txt";

// Returns a count from 1 to MAX_NUM_VIEWS. A missing or invalid subset SPS means a single view;
// num_views_minus1 of 1 gives 2. The upper limit keeps the loops over views inside one layer's
// part of the snr array.
int view_count(const VideoParams* p_Vid) {
  const SubsetSeqParamSet* sub = p_Vid->active_subset_sps;
  if (sub && sub->valid && sub->num_views_minus1 >= 0) {
    const int n = sub->num_views_minus1 + 1;
    return n < MAX_NUM_VIEWS ? n : MAX_NUM_VIEWS;
  }
  return 1;
}

// The view's index and its id in the stream can differ, so printed labels use the id; statistics
// are still looked up by index. Without a view_id table the index serves as the id.
int view_id_of(const VideoParams* p_Vid, int i) {
  const SubsetSeqParamSet* sub = p_Vid->active_subset_sps;
  return sub && sub->view_id ? sub->view_id[i] : i;
}

// The records lie in one flat array, MAX_NUM_VIEWS per layer. A view index at or above that number
// would reach into the next layer's records.
const SnrRecord& record(const VideoParams* p_Vid, int layer, int view) {
  return p_Vid->snr[layer * MAX_NUM_VIEWS + view];
}

// Writes no line end; the caller adds it.
void dash_line(FILE* f) {
  fputc(' ', f);
  for (int i = 0; i < 115; ++i) fputc('-', f);
}

// Appends one run's results. With one view they fill a single line; with more, the first view's
// values finish the line begun here and each further view and layer gets a line of its own.
void write_log_row(FILE* f, const VideoParams* p_Vid, int views) {
  const InputParams* p_Inp = p_Vid->p_Inp;
  char date[16], clock[16];
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(date, sizeof date, "%m/%d/%y", &local);
  strftime(clock, sizeof clock, "%H:%M:%S", &local);
  static const char* formats[4] = {"400", "420", "422", "444"};
  // A format outside 0 to 3 is shown as 420, which keeps the table index in range.
  const int cf = p_Vid->yuv_format >= 0 && p_Vid->yuv_format < 4 ? p_Vid->yuv_format : 1;

  fprintf(f, "|%s/%-4s", VERSION, EXT_VERSION);
  // The precision of 5 cuts the text: 03/21/24 is printed as 03/21, and the time below loses its
  // seconds. The file name is likewise cut or padded to 20 characters to fit its column.
  fprintf(f, "| %1.5s |", date);
  fprintf(f, " %1.5s |", clock);
  fprintf(f, "%20.20s|", p_Inp->InputFile);
  fprintf(f, "%3d |", p_Vid->frame_number);
  fprintf(f, "%4dx%-4d|", p_Vid->width, p_Vid->height);
  fprintf(f, " %s |", formats[cf]);
  if (p_Vid->active_pps)
    fprintf(f, p_Vid->active_pps->entropy_coding_mode_flag ? " CABAC|" : " CAVLC|");
  if (views == 1) {
    const SnrRecord& r = record(p_Vid, TEXTURE_LAYER, 0);
    for (int k = 0; k < 3; ++k) fprintf(f, "%6.4f|", r.psnr_first[k]);
    for (int k = 0; k < 3; ++k) fprintf(f, "%6.4f|", r.psnr_average[k]);
    fprintf(f, "\n");
    return;
  }
  for (int layer = 0; layer < NUM_LAYERS; ++layer)
    for (int i = 0; i < views; ++i) {
      const SnrRecord& r = record(p_Vid, layer, i);
      const int id = view_id_of(p_Vid, i);
      for (int k = 0; k < 3; ++k) fprintf(f, "View_%d %6.4f|", id, r.psnr_first[k]);
      for (int k = 0; k < 3; ++k) fprintf(f, "View_%d %6.4f|", id, r.psnr_average[k]);
      fprintf(f, "\n");
    }
}

void write_data_line(FILE* f, const VideoParams* p_Vid, int views, int64_t total_ms) {
  float tex[3] = {}, dep[3] = {}, tex_avg[3] = {}, dep_avg[3] = {};
  // PSNR values are summed over the views, not averaged, so a two-view run shows about twice the
  // figure of a single view.
  for (int i = 0; i < views; ++i)
    for (int k = 0; k < 3; ++k) {
      tex[k] += record(p_Vid, TEXTURE_LAYER, i).psnr[k];
      dep[k] += record(p_Vid, DEPTH_LAYER, i).psnr[k];
      tex_avg[k] += record(p_Vid, TEXTURE_LAYER, i).psnr_average[k];
      dep_avg[k] += record(p_Vid, DEPTH_LAYER, i).psnr_average[k];
    }
  // The QP comes from the first slice record as the last decoding step left it, or is 0 when there
  // is no slice.
  const Slice* first = p_Vid->ppSliceList ? p_Vid->ppSliceList[0] : nullptr;
  const int qp = first ? first->qp : 0;
  // Seconds per picture; nothing to divide by gives 0.
  const int frames = p_Vid->frame_number;
  // Non-reference B pictures are counted apart from frame_number, so they are added when there are
  // any. With 100 frames and 50 such pictures the divisor is 149, and 2980 ms gives 0.020 seconds
  // per picture.
  const int divisor = p_Vid->non_ref_b_count != 0 ? p_Vid->non_ref_b_count + frames - 1 : frames;
  const double per_picture = divisor > 0 ? (double)total_ms * 0.001 / divisor : 0.0;
  // The constant zeros hold the place of columns with no value here, so each row keeps its 22
  // fields for programs that read the file by position.
  fprintf(f,
          "%3d %2d %2d %2.2f %2.2f %2.2f %2.2f %2.2f %2.2f %5d %2.2f %2.2f %2.2f %5d %2.2f %2.2f "
          "%2.2f %2.2f %2.2f %2.2f %5d %.3f\n",
          frames, 0, qp, tex[0], tex[1], tex[2], dep[0], dep[1], dep[2], 0, 0.0, 0.0, 0.0, 0,
          tex_avg[0], tex_avg[1], tex_avg[2], dep_avg[0], dep_avg[1], dep_avg[2], 0, per_picture);
}

}  // namespace

void report_decoding(VideoParams* p_Vid) {
  const InputParams* p_Inp = p_Vid->p_Inp;
  const int views = view_count(p_Vid);
  // The tick total is replaced by milliseconds in the same member, so this function may run only
  // once per run: a second call would convert milliseconds as if they were ticks.
  p_Vid->total_decoding_time = timer_ticks_to_ms(p_Vid->total_decoding_time);
  const int64_t total_ms = p_Vid->total_decoding_time;

  int pictures = 0;
  const char* time_format;
  if (p_Inp->Silent) {
    printf("\n----------------------- Decoding Completed -------------------------------\n");
    // Silent mode counts texture pictures only. The other branch also adds the depth pictures when
    // there are several views, so the picture count and frame rate of the same run can differ
    // between the modes.
    for (int i = 0; i < views; ++i) pictures += record(p_Vid, TEXTURE_LAYER, i).picture_count;
    time_format = " Total decoding time : %.3f sec (%.3f fps)[%d frm/%" PRId64 "  ms]\n";
  } else {
    printf("-------------------- Average SNR all frames ------------------------------\n");
    if (views == 1) {
      const SnrRecord& r = record(p_Vid, TEXTURE_LAYER, 0);
      printf("SNR Y(dB)           : %5.4f\n", r.psnr_average[0]);
      printf("SNR U(dB)           : %5.4f\n", r.psnr_average[1]);
      printf("SNR V(dB)           : %5.4f\n", r.psnr_average[2]);
      pictures = r.picture_count;
    } else {
      for (int layer = 0; layer < NUM_LAYERS; ++layer)
        for (int i = 0; i < views; ++i) {
          const SnrRecord& r = record(p_Vid, layer, i);
          const int id = view_id_of(p_Vid, i);
          printf(" View%d->SNR Y(dB)           : %5.4f\n", id, r.psnr_average[0]);
          printf(" View%d->SNR U(dB)           : %5.4f\n", id, r.psnr_average[1]);
          printf(" View%d->SNR V(dB)           : %5.4f\n", id, r.psnr_average[2]);
          pictures += r.picture_count;
        }
    }
    time_format = " Total decoding time : %.3f sec (%.3f fps)[%d frm/%" PRId64 " ms]\n";
  }
  // 300 pictures in 6000 ms give 50 fps; a total of 0 ms prints 0 instead of dividing by zero.
  printf(time_format, (double)total_ms * 0.001,
         total_ms > 0 ? pictures * 1000.0 / (double)total_ms : 0.0, pictures, total_ms);
  printf("--------------------------------------------------------------------------\n");
  printf(" Exit 3DV-Pelor  decoder, ver %s (%s) ", VERSION, EXT_VERSION);
  printf("\n");
  printf(" Output status file                     : %s \n", LOG_NAME);

  // Existence is tested by opening for reading first, because opening for append creates the file.
  // In the reverse order the file would always be found and the heading below never written.
  FILE* f = fopen(LOG_NAME, "r");
  const bool exists = f != nullptr;
  if (f) fclose(f);
  f = fopen(LOG_NAME, "a");
  if (!f) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "Error open file %s for appending",
             LOG_NAME);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  if (!exists) {
    dash_line(f);
    fprintf(f, "\n");
    fprintf(f, "|  Decoder statistics. This file is made first time, later runs are appended         "
               "      |\n");
    dash_line(f);
    fprintf(f, " \n");
    fprintf(f, "|   ver  | Date  | Time  |    Sequence        |#Img| Format  | YUV |Coding|SNRY "
               "1|SNRU 1|SNRV 1|SNRY N|SNRU N|SNRV N|\n");
    dash_line(f);
    fprintf(f, "\n");
  }
  write_log_row(f, p_Vid, views);
  fclose(f);

  // The log is already closed here, so its row is kept even if this file cannot be opened. No
  // heading is written to this one.
  FILE* data = fopen(DATA_NAME, "a");
  if (!data) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "Error open file %s for appending",
             DATA_NAME);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  write_data_line(data, p_Vid, views, total_ms);
  fclose(data);
}
