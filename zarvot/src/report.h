// Run reports: the start banner with the table header, the per-frame
// statistics file, the final report of a component with the sequence
// statistics file, the per-view summary files and the appended logs.
#pragma once

#include <cstdint>
#include <cstdio>

struct VideoParams;
struct InputParams;
struct CodingStatistics;

void print_banner(VideoParams* p_Vid, InputParams* p_Inp, CodingStatistics* stats);
void print_3dv_banner(VideoParams* p_Vid, InputParams* p_Inp, CodingStatistics* stats);
// The column header of the per-picture table.
void print_table_header(VideoParams* p_Vid, InputParams* p_Inp, int several_views);
void append_frame_statistics(VideoParams* p_Vid, InputParams* p_Inp);
void print_final_report(VideoParams* p_Vid, InputParams* p_Inp, CodingStatistics* stats);

// One mode table of the statistics file; returns the motion-information bits
// per frame.
double print_mode_statistics_rows(FILE* file, CodingStatistics* stats, int slice_type,
                                  double frames, const char* label);
void write_cvr_log(const char* base_name, const char* recon_name, const char* coder_label,
                   int view_id, int base_qp, double bit_rate, double psnr_y, double psnr_u,
                   double psnr_v, int texture, double encoding_time);

// Per-type frame counts and bits of the bit tables (index by slice type).
struct FrameBitTotals {
  double frames[5];
  int64_t bits[5];
};
void write_stats_file(VideoParams* p_Vid, InputParams* p_Inp, CodingStatistics* stats,
                      const FrameBitTotals* totals);
void append_log_files(VideoParams* p_Vid, InputParams* p_Inp, CodingStatistics* stats);
void append_mode_log(VideoParams* p_Vid, InputParams* p_Inp, CodingStatistics* stats);

// 1 once the component's set-up has printed its banner (abort_with_report
// shuts down only such components).
int component_is_set_up(const VideoParams* p_Vid);

// The base name of a "_cvr.log" file: the text after the last '/' or '\',
// without the text from its last '.' on.
void cvr_base_name(const char* file_name, char* base, size_t size);
// The last width characters of text (all of it when shorter).
const char* last_characters(const char* text, int width);
