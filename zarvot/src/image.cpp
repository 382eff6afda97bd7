// Coding of one picture of one (component, view): input, frame, rd-pass and
// field-pair coding, commit, bit accounting and the picture line.
#include "image.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "configure.h"
#include "fatal.h"
#include "fmo.h"
#include "img_io.h"
#include "loopFilter.h"
#include "rc_generic.h"
#include "slice_loop.h"
#include "timing.h"
#include "view_config.h"
#include "exit_codes.h"

namespace {

// Codes one picture of one component and view, from reading the source to closing the bit
// counters. encode_frame drives it: it prepares the input, codes fields directly or lets
// decide_and_code_picture choose, then writes the NAL units, measures quality, commits the
// reconstruction and prints a line. Frame and field coding both reach the slices through
// code_picture. The steps communicate through VideoParams: field coding halves the picture sizes
// there for a time, and candidate pictures wait in enc_frame_picture and enc_field_picture until
// commit_coded_picture stores or releases them.
bool rate_control_active(const InputParams* p_Inp) {
  return p_Inp->RateControlEnable && p_Inp->RCUpdateMode <= 3;
}

bool has_chroma(const VideoParams* p_Vid) { return p_Vid->colour_format != YUV400; }

// View index of the view being coded; the main loop has checked the id.
int current_view_index(const VideoParams* p_Vid, const InputParams* p_Inp) {
  const int x = lookup_view_index(p_Inp, p_Vid->view_id);
  // Callers index per-view arrays with the result, so an id that is unknown or beyond
  // MAX_NUM_VIEWS stops the run here.
  if (x < 0 || x >= MAX_NUM_VIEWS) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "Picture coder: view id %d is not among the configured views.", p_Vid->view_id);
    fatal_error(fatal_message_buffer, EXIT_STOPPED);
  }
  return x;
}

// Copies the three plane pointers, not the samples, so the result is valid just as long as the
// source planes are.
FramePlanes frame_planes_of(const SourcePlanes& s) {
  FramePlanes f;
  f.format = s.format;
  for (int k = 0; k < 3; ++k) f.planes[k] = s.frame_planes[k];
  return f;
}

// Luma becomes the current plane in each case. For 4:0:0 the chroma entries are set when
// ForceYUV400 is 1; otherwise they keep what they held.
void set_source_planes(VideoParams* p_Vid, imgpel** const planes[3]) {
  p_Vid->source_plane[0] = p_Vid->current_source_plane = planes[0];
  if (has_chroma(p_Vid) || p_Vid->p_Inp->ForceYUV400 == 1) {
    p_Vid->source_plane[1] = planes[1];
    p_Vid->source_plane[2] = planes[2];
  }
}

// Takes the slot by reference and clears it, so that a later loop over the same array cannot
// release the picture again. commit_coded_picture depends on this where it releases entry 0 and
// then runs over the whole array.
void release_candidate(VideoParams* p_Vid, StorablePicture*& slot) {
  release_storable_picture(p_Vid, slot);
  slot = nullptr;
}

// The frame candidate compared with (and kept instead of) a field pair:
// entry rd_pass for passes 0..2, entry 2 otherwise, within the frame Pictures.
int frame_candidate_index(const VideoParams* p_Vid) {
  // Passes beyond 2 map to entry 2. The minimum then keeps the index within the Pictures that
  // exist: pass 1 with a single Picture gives 0.
  const int k = p_Vid->rd_pass >= 0 && p_Vid->rd_pass <= 2 ? p_Vid->rd_pass : 2;
  return std::min(k, p_Vid->frame_pic_count - 1);
}

// MBAFF frames address macroblocks in pairs, so positions and neighbours need their own lookups.
// Both pointers have to change together, also when a field follows an MBAFF frame, which is why
// code_one_field passes false.
void install_position_functions(VideoParams* p_Vid, bool mbaff) {
  p_Vid->get_mb_position_fn = mbaff ? lookup_mb_xy_mbaff : lookup_mb_xy;
  p_Vid->get_neighbour_position_fn = mbaff ? get_neighbour_position_mbaff : get_neighbour_position;
}

void advance_intra_refresh_row(VideoParams* p_Vid, const InputParams* p_Inp) {
  // Saved before the new value is computed. With MbLineIntraUpdate = 3, frame counters 0 to 2
  // share a position and 3 to 5 take the next one; 0 leaves the position alone.
  p_Vid->previous_intra_refresh_row = p_Vid->intra_refresh_row;
  const int width_in_mbs = p_Vid->width / 16;
  if (p_Inp->MbLineIntraUpdate > 0 && width_in_mbs > 0)
    p_Vid->intra_refresh_row = (p_Vid->frame_counter / p_Inp->MbLineIntraUpdate) % width_in_mbs;
}

// Copies row by row, since each row has its own pointer. cols goes to memcpy as a byte count,
// which covers the full width with one-byte samples. If either plane is missing, nothing is
// copied.
void copy_plane(imgpel** dst, imgpel** src, int rows, int cols) {
  if (!dst || !src) return;
  for (int y = 0; y < rows; ++y) memcpy(dst[y], src[y], (size_t)cols);
}

// --- Source input ---

int read_view_frame(VideoParams* p_Vid, InputParams* p_Inp, int view, int frame_no,
                    SourcePlanes* planes) {
  // Filled by position, so the values must stay in the member order of SourceReadSettings.
  const SourceReadSettings settings = {p_Inp->StartFrame, p_Inp->Interleaved,
                                       p_Inp->Grayscale,  p_Vid->colour_format,
                                       p_Inp->VideoCode,  p_Inp->StandardRange};
  if (!read_source_frame(&p_Vid->source_frames, &settings, &p_Inp->input_file[view], frame_no,
                         p_Inp->InputHeaderLength, &p_Inp->source_format, &p_Inp->output_format,
                         planes->frame_planes))
    return 0;
  // Reached after a successful read; a failed one has returned 0 and left the planes unpadded.
  pad_frame_to_coded_size(p_Inp->output_format, p_Vid->width, p_Vid->height, p_Vid->chroma_width,
                          p_Vid->chroma_height, planes->frame_planes);
  return 1;
}

// Common exit for input that ends too early. The frames are counted before the message, which
// prints FramesToBeEncoded. The readers pass the 0 on, and encode_frame returns it as its own
// result.
int report_short_input(InputParams* p_Inp, int view) {
  count_frames_in_input_file(p_Inp, &p_Inp->input_file[view]);
  printf("\nIncorrect FramesToBeEncoded: actual number is %6d frames!\n", p_Inp->FramesToBeEncoded);
  return 0;
}

void copy_luma_for_view_filter(VideoParams* p_Vid, int view, const SourcePlanes& planes) {
  copy_plane(p_Vid->view_luma_copy[view], planes.frame_planes[0], p_Vid->height, p_Vid->width);
}

// --- Picture line ---

int lambda_row(const VideoParams* p_Vid) {
  // Row of the lambda table for the picture type. B pictures that serve as references have row 5
  // to themselves, other B pictures use row 1.
  switch (p_Vid->slice_type) {
    case B_SLICE:
      return p_Vid->nal_reference_idc ? 5 : 1;
    case I_SLICE:
    case SI_SLICE:
      return 2;
    default:
      return 0;  // P, SP
  }
}

int motion_lambda_column(const VideoParams* p_Vid) {
  const int qp = p_Vid->average_frame_qp;
  // The rows are indexed with the QP itself, which can be negative at higher bit depths, so the
  // row pointers must allow indices down to -QpBdOffsetY. Outside the range, or without a table,
  // the column shows 0.
  if (!p_Vid->lambdas || qp < -p_Vid->QpBdOffsetY || qp > 51) return 0;
  return (int)p_Vid->lambdas[lambda_row(p_Vid)][qp].motion_lambda[0];
}

int weighted_prediction_column(const VideoParams* p_Vid) {
  const PicParamSet* pps = p_Vid->active_pps;
  // Without an active parameter set the column shows 0, as it does for intra pictures.
  if (!pps) return 0;
  switch (p_Vid->slice_type) {
    case P_SLICE:
    case SP_SLICE:
      return pps->weighted_pred_flag;
    case B_SLICE:
      return pps->weighted_bipred_idc;
    default:
      return 0;
  }
}

// Prints the statistics of the coded picture, with more columns at higher Verbose levels. It reads
// average_frame_qp, the quality values and bit counters that are still open, so encode_frame calls
// it after computing the first two and before close_picture_bit_counters.
void print_picture_line(VideoParams* p_Vid, const char* label, int ms) {
  const InputParams* p_Inp = p_Vid->p_Inp;
  const CodingStatistics* st = p_Vid->p_Stats;
  const int verbose = p_Inp->Verbose;
  if (verbose < 1 || verbose > 4) return;

  // The counters run on from picture to picture, and the difference to their closed values is the
  // share of this picture. With 52000 slice bits of which 50000 are closed, and 100 new filler
  // bits, the line shows 2100. From level 3 on the non-VCL bits are added too.
  const int filler = (int)(st->filler_bits - st->filler_bits_closed);
  int bits = (int)(st->slice_bits - st->slice_bits_closed) + filler;
  if (verbose >= 3) bits += st->non_vcl_bits;
  const int nvb = st->non_vcl_bits;
  const int frame = p_Vid->input_frame_no;
  const int qp = p_Vid->average_frame_qp;
  const double y = p_Vid->p_Dist->psnr.value[0];
  const double u = p_Vid->p_Dist->psnr.value[1];
  const double v = p_Vid->p_Dist->psnr.value[2];
  const double sy = p_Vid->p_Dist->ssim.value[0];
  const double su = p_Vid->p_Dist->ssim.value[1];
  const double sv = p_Vid->p_Dist->ssim.value[2];
  const int met = (int)timer_ticks_to_ms(p_Vid->me_time_picture);
  const char* fld = p_Vid->fld_flag ? "FLD" : "FRM";
  const int ref = p_Vid->nal_reference_idc;
  const int wp = weighted_prediction_column(p_Vid);
  const int ql = motion_lambda_column(p_Vid);
  const int intra = p_Vid->intra_mb_count;
  const int direct = p_Vid->slice_type == B_SLICE ? p_Vid->direct_mode_type : 0;
  const int l0 = p_Vid->ref_count_l0, l1 = p_Vid->ref_count_l1;
  const int rdp = p_Vid->rd_pass;
  const bool ssim = p_Inp->DistortionSSIM == 1;

  // The single-view lines carry no view id, temporal id or anchor column.
  if (p_Inp->NumOfViews <= 1) {
    switch (verbose) {
      case 1:
        printf("%05d(%3s)%8d   %2d %7.3f %7.3f %7.3f %9d %7d    %3s    %d\n", frame, label, bits,
               qp, y, u, v, ms, met, fld, ref);
        break;
      case 2:
        if (ssim)
          printf(
              "%05d(%3s)%8d %1d %2d %2d %7.3f %7.3f %7.3f %7.4f %7.4f %7.4f %9d %7d    %3s %5d %1d "
              "%2d %2d  %d   %d\n",
              frame, label, bits, wp, qp, ql, y, u, v, sy, su, sv, ms, met, fld, intra, direct, l0,
              l1, rdp, ref);
        else
          printf(
              "%05d(%3s)%8d %1d %2d %2d %7.3f %7.3f %7.3f %9d %7d    %3s %5d %1d %2d %2d  %d   "
              "%d\n",
              frame, label, bits, wp, qp, ql, y, u, v, ms, met, fld, intra, direct, l0, l1, rdp,
              ref);
        break;
      case 3:
        if (ssim)
          printf(
              "%05d(%3s)%8d %3d  %1d %2d %2d %7.3f %7.3f %7.3f %7.4f %7.4f %7.4f %9d %7d    %3s "
              "%5d %1d %2d %2d  %d   %d\n",
              frame, label, bits, nvb, wp, qp, ql, y, u, v, sy, su, sv, ms, met, fld, intra, direct,
              l0, l1, rdp, ref);
        else
          printf(
              "%05d(%3s)%8d %3d  %1d %2d %2d %7.3f %7.3f %7.3f %9d %7d    %3s %5d %1d %2d %2d  "
              "%d   %d\n",
              frame, label, bits, nvb, wp, qp, ql, y, u, v, ms, met, fld, intra, direct, l0, l1,
              rdp, ref);
        break;
      default:  // 4
        if (ssim)
          printf(
              "%05d(%3s)%8d %8d %3d  %1d %2d %2d %7.3f %7.3f %7.3f %7.4f %7.4f %7.4f %9d %7d    "
              "%3s %5d %1d %2d %2d  %d   %d\n",
              frame, label, bits, filler, nvb, wp, qp, ql, y, u, v, sy, su, sv, ms, met, fld, intra,
              direct, l0, l1, rdp, ref);
        else
          printf(
              "%05d(%3s)%8d %8d %3d  %1d %2d %2d %7.3f %7.3f %7.3f %9d %7d    %3s %5d %1d %2d %2d  "
              "%d   %d\n",
              frame, label, bits, filler, nvb, wp, qp, ql, y, u, v, ms, met, fld, intra, direct, l0,
              l1, rdp, ref);
        break;
    }
    return;
  }

  const int view = p_Vid->view_id;
  const CodingOrderFrame* cof = p_Vid->coding_order_frame;
  // The coding order entry is optional here; without it the line shows temporal id 0 and
  // Non-Anchor.
  const int tid = cof ? cof->temporal_id : 0;
  const char* anchor = cof && cof->anchor_pic_flag ? "Anchor" : "Non-Anchor";
  switch (verbose) {
    case 1:
      // A deferred line is kept as two strings instead of being printed. The gap between them is
      // where the direct line below has the luma PSNR. encode_frame calls print_per_view_psnr once
      // both parts are filled.
      if (p_Vid->deferred_view_lines) {
        const int x = current_view_index(p_Vid, p_Inp);
        char* first = p_Vid->picture_line_buffer[x][0];
        char* second = p_Vid->picture_line_buffer[x][1];
        if (first && second) {
          snprintf(first, PICTURE_LINE_SIZE, "%05d(%3s)  %1d %2d %8d   %2d", frame, label, view,
                   tid, bits, qp);
          snprintf(second, PICTURE_LINE_SIZE, "%7.3f %7.3f %9d %7d    %3s   %10s %d\n", u, v, ms,
                   met, fld, anchor, ref);
        }
      } else {
        printf("%05d(%3s)  %1d %2d %8d   %2d %7.3f %7.3f %7.3f %9d %7d    %3s   %10s %d\n", frame,
               label, view, tid, bits, qp, y, u, v, ms, met, fld, anchor, ref);
      }
      break;
    case 2:
      if (ssim)
        printf(
            "%05d(%3s)  %1d  %2d %8d %1d %2d %2d %7.3f %7.3f %7.3f %7.4f %7.4f %7.4f %9d %7d    "
            "%3s  "
            "%10s %5d %1d %2d %2d  %d   %d\n",
            frame, label, view, tid, bits, wp, qp, ql, y, u, v, sy, su, sv, ms, met, fld, anchor,
            intra, direct, l0, l1, rdp, ref);
      else
        printf(
            "%05d(%3s)  %1d %2d %8d  %1d %2d %2d %7.3f %7.3f %7.3f %9d %7d    %3s %10s %5d %1d %2d "
            "%2d  %d   %d\n",
            frame, label, view, tid, bits, wp, qp, ql, y, u, v, ms, met, fld, anchor, intra, direct,
            l0, l1, rdp, ref);
      break;
    case 3:
      if (ssim)
        printf(
            "%05d(%3s)  %1d %2d %8d  %3d  %1d %2d %2d %7.3f %7.3f %7.3f %7.4f %7.4f %7.4f %9d %7d  "
            "  "
            "%3s %10s %5d %1d %2d %2d  %d   %d\n",
            frame, label, view, tid, bits, nvb, wp, qp, ql, y, u, v, sy, su, sv, ms, met, fld,
            anchor, intra, direct, l0, l1, rdp, ref);
      else
        printf(
            "%05d(%3s)  %1d %2d %8d  %3d  %1d %2d %2d %7.3f %7.3f %7.3f %9d %7d    %3s %10s %5d "
            "%1d "
            "%2d %2d  %d   %d\n",
            frame, label, view, tid, bits, nvb, wp, qp, ql, y, u, v, ms, met, fld, anchor, intra,
            direct, l0, l1, rdp, ref);
      break;
    default:  // 4
      if (ssim)
        printf(
            "%05d(%3s)  %1d %2d %8d %8d %3d  %1d %2d %2d %7.3f %7.3f %7.3f %7.4f %7.4f %7.4f %9d "
            "%7d    %3s %10s %5d %1d %2d %2d  %d   %d\n",
            frame, label, view, tid, bits, filler, nvb, wp, qp, ql, y, u, v, sy, su, sv, ms, met,
            fld, anchor, intra, direct, l0, l1, rdp, ref);
      else
        printf(
            "%05d(%3s)  %1d %2d %8d %8d  %3d  %1d %2d %2d %7.3f %7.3f %7.3f %9d %7d    %3s %10s "
            "%5d "
            "%1d %2d %2d  %d   %d\n",
            frame, label, view, tid, bits, filler, nvb, wp, qp, ql, y, u, v, ms, met, fld, anchor,
            intra, direct, l0, l1, rdp, ref);
      break;
  }
}

bool redundant_picture(const VideoParams* p_Vid) {
  return p_Vid->p_Inp->UseRedundantPicture && p_Vid->redundant_coding;
}

// --- Field coding ---

void code_one_field(VideoParams* p_Vid, InputParams* p_Inp, Picture* picture, int bottom,
                    int top_field_bits) {
  StorablePicture*& slot = p_Vid->enc_field_picture[bottom];
  // The caller has already halved height and chroma_height, so this allocates a picture of field
  // size. The slot is overwritten without a release and must not own a picture at this point.
  StorablePicture* pic = alloc_storable_picture(p_Vid, bottom ? 2 : 1, p_Vid->width, p_Vid->height,
                                                p_Vid->chroma_width, p_Vid->chroma_height);
  slot = pic;
  const int poc = bottom ? p_Vid->bottompoc : p_Vid->toppoc;
  pic->poc = pic->frame_poc = poc;
  pic->frame_num = p_Vid->frame_num;
  pic->pic_num = (int)p_Vid->frame_num;
  pic->coded_frame = 0;
  pic->mb_aff_frame_flag = 0;
  p_Vid->ThisPOC = poc;
  // The frame pass may have left the flag and the lookups set for MBAFF; a field has no macroblock
  // pairs, so both are reset.
  p_Vid->mb_aff_frame_flag = 0;
  install_position_functions(p_Vid, false);
  CodingOrderFrame* cof = p_Vid->coding_order_frame;
  p_Vid->coding_picture = bottom ? cof->bottom_pic : cof->top_pic;
  p_Vid->structure = bottom ? 2 : 1;
  p_Vid->recon_picture = pic;
  copy_sps_format_to_picture(p_Vid, pic);
  set_source_planes(p_Vid,
                    bottom ? p_Vid->coding_source.bottom_planes : p_Vid->coding_source.top_planes);
  setup_field_coding(p_Vid, p_Inp);
  const CodingOrderPicture* cop = p_Vid->coding_picture;
  if (cop && cop->slice_count > 0 && cop->slice_types)
    apply_slice_type(p_Vid, p_Inp, cop->slice_types[0]);
  if (rate_control_active(p_Inp)) {
    // The second field is told the bits of the first, which sum_picture_bits stored at the end of
    // the previous call.
    if (bottom)
      start_rate_control_second_field(p_Vid, p_Inp, top_field_bits);
    else
      start_rate_control_first_field(p_Vid, p_Inp);
  }
  code_picture(p_Vid, picture);
  pic->structure = bottom ? 2 : 1;
  // The top field enters the reference buffer at once so that the bottom field can predict from
  // it. Its slot keeps pointing at it for the interleaving and the statistics, but the buffer owns
  // it now. The bottom field stays here until commit_coded_picture.
  if (!bottom) put_picture_into_dpb(p_Vid->p_Dpb, pic, &p_Inp->output_format);
  sum_picture_bits(picture);
}

// Frame sizes and planes again, the field pair interleaved and measured.
void measure_field_pair(VideoParams* p_Vid, Picture* top) {
  InputParams* p_Inp = p_Vid->p_Inp;
  // The frame heights come back first, because interleave_field_reconstructions derives its row
  // counts from them. chroma_height_frame was saved by code_field_pictures before the halving.
  p_Vid->height = p_Inp->OutputHeight + p_Vid->auto_crop_bottom;
  p_Vid->chroma_height = p_Vid->chroma_height_frame;
  interleave_field_reconstructions(p_Vid);
  set_source_planes(p_Vid, p_Vid->coding_source.frame_planes);
  FramePlanes source = frame_planes_of(p_Vid->coding_source);
  store_picture_sse(p_Vid, &source);
  // The distortion of the whole pair is kept in the top Picture alone. prefer_field_coding reads
  // it there and must not add a value from the bottom one.
  top->distortion = p_Vid->p_Dist->sse;
}

// --- After the picture ---

// The luma plane of the coded frame as kept: the interleaved field pair, or
// the frame reconstruction.
imgpel** coded_frame_luma(const VideoParams* p_Vid) {
  // Has to be asked before commit_coded_picture, which releases these pictures or hands them to
  // the buffer.
  if (p_Vid->fld_flag) return p_Vid->field_assembly_planes[0];
  const StorablePicture* pic = p_Vid->p_Inp->PicInterlace == 2
                                   ? p_Vid->enc_frame_picture[frame_candidate_index(p_Vid)]
                                   : p_Vid->recon_picture;
  return pic ? pic->imgY : nullptr;
}

void check_poc_type2_order(VideoParams* p_Vid) {
  if (!p_Vid->active_sps || p_Vid->active_sps->pic_order_cnt_type != 2) return;
  // Type 2 derives the output order from the coding order, so frame numbers may not go back and
  // two non-reference pictures may not follow each other. For nal_reference_idc values 1, 0, 0 the
  // run counts 0, 1, 2, and the third picture is fatal.
  if (p_Vid->nal_reference_idc == 0)
    ++p_Vid->poc2_nonref_run;
  else
    p_Vid->poc2_nonref_run = 0;
  if (p_Vid->frame_no < p_Vid->poc2_last_frame_no || p_Vid->poc2_nonref_run > 1)
    fatal_error(
        "POC type 2 cannot be applied for the coding pattern where the encoding /decoding order of "
        "pictures are different from the output order.\n",
        EXIT_STOPPED);
  p_Vid->poc2_last_frame_no = p_Vid->frame_no;
}

// Adds arrays element by element. The sizes are deduced, so a total and a picture of different
// shape do not compile. The versions for two and three dimensions peel off one dimension per call
// and must stay below the versions they call, because for built-in types the lookup finds just
// earlier declarations.
template <typename T, size_t N>
void add_counts(T (&total)[N], const T (&picture)[N]) {
  for (size_t i = 0; i < N; ++i) total[i] += picture[i];
}
template <typename T, size_t N, size_t M>
void add_counts(T (&total)[N][M], const T (&picture)[N][M]) {
  for (size_t i = 0; i < N; ++i) add_counts(total[i], picture[i]);
}
template <typename T, size_t N, size_t M, size_t K>
void add_counts(T (&total)[N][M][K], const T (&picture)[N][M][K]) {
  for (size_t i = 0; i < N; ++i) add_counts(total[i], picture[i]);
}

// A null picture adds nothing, so commit_coded_picture can pass its slots without testing them.
void add_statistics_of(VideoParams* p_Vid, const StorablePicture* picture) {
  if (picture) accumulate_picture_statistics(p_Vid->p_Inp, p_Vid->p_Stats, &picture->stats);
}

}  // namespace

// ---------------------------------------------------------------------------
// One frame
// ---------------------------------------------------------------------------

int encode_frame(VideoParams* p_Vid, InputParams* p_Inp) {
  // Per-picture state and the start of the coding time.
  const int x = current_view_index(p_Vid, p_Inp);
  p_Vid->me_time_picture = 0;
  p_Vid->rd_pass = 0;
  if (p_Inp->SeparateColourPlane)
    for (StorablePicture*& p : p_Vid->enc_plane_picture) p = nullptr;
  // Clears the slots without releasing them. The previous picture must have gone through
  // commit_coded_picture by now, or its candidates would be lost here.
  for (int k = 0; k < MAX_RD_PASSES; ++k) p_Vid->enc_frame_picture[k] = nullptr;
  // Several depth views with view filtering hold their lines back; at Verbose 1 print_picture_line
  // then fills buffers instead of printing.
  p_Vid->deferred_view_lines = p_Vid->is_depth && (p_Inp->PreJVFMode || p_Inp->InLoopJVF) &&
                               p_Inp->NumOfViews > 1 && p_Vid->buffers_jvf_allocated;
  TimerTicks start, end;
  // The time measured from here includes reading and preparing the input.
  read_timer(&start);
  p_Vid->mb_pair_written = 0;

  // Source planes and the frame's coding set-up.
  set_source_planes(p_Vid, p_Vid->coding_source.frame_planes);
  setup_frame_coding(p_Vid, p_Inp);

  // The input frame (with 3:2 pulldown when asked).
  const int read =
      p_Inp->Enable32Pulldown ? read_input_frame_pulldown(p_Vid) : read_input_frame(p_Vid);
  // Leaves before the counts below are raised, so a frame that could not be read does not enter
  // the distortion statistics.
  if (!read) return 0;

  // Pre-processing and, for depth, the nonlinear mapping.
  standin_preprocess_input_frame(p_Vid, p_Inp);
  // Source and destination are the same plane: the mapping works in place and on luma alone.
  if (p_Vid->is_depth)
    standin_apply_nonlinear_depth_lut(p_Vid->coding_source.frame_planes[0],
                                      p_Vid->coding_source.frame_planes[0], p_Vid->width,
                                      p_Vid->height, p_Vid->nonlinear_depth_model.count,
                                      (const int8_t*)p_Vid->nonlinear_depth_model.points, 1);
  // read_view_frame padded the planes it read into. The coder works from coding_source, which
  // needs its own padding once the steps above have changed it.
  pad_frame_to_coded_size(p_Inp->output_format, p_Vid->width, p_Vid->height, p_Vid->chroma_width,
                          p_Vid->chroma_height, p_Vid->coding_source.frame_planes);

  // Frame counts of the distortion statistics.
  ++p_Vid->p_Dist->frame_count;
  ++p_Vid->p_Dist->view_frame_count[x];

  // SP switching pictures read their levels.
  p_Vid->sp_switching_picture = 0;
  // Levels are read ahead of coding, and just for SP pictures with SP2_FRAMES set; the flag was
  // cleared above so that it does not carry over from an earlier picture.
  if (p_Vid->slice_type == SP_SLICE && p_Inp->SP2_FRAMES) {
    p_Vid->sp_switching_picture = 1;
    read_sp_levels(p_Vid, p_Inp);
  }

  // The weighted-prediction passes.
  if (p_Inp->WPMCPrecision) {
    standin_reset_wpx_object(p_Vid, p_Inp);
    if (p_Vid->pWPX) {
      p_Vid->pWPX->current_pass = &p_Vid->pWPX->pass_method[0];
      p_Vid->pWPX->pass_method[0] = 9;
    }
  }

  // Field pictures, frame pictures, or both and the choice between them.
  if (p_Inp->PicInterlace == 1) {
    // PicInterlace 1 codes the field pair with no frame candidate to compare it with, so fld_flag
    // is fixed to 1 below. In the other modes decide_and_code_picture sets it.
    if (rate_control_active(p_Inp) && p_Vid->p_rc_gen) p_Vid->p_rc_gen->field_picture = 1;
    p_Vid->field_coding_flag = 1;
    code_field_pictures(p_Vid, p_Vid->field_pic[0], p_Vid->field_pic[1]);
    p_Vid->fld_flag = 1;
  } else {
    decide_and_code_picture(p_Vid);
  }

  // Statistics of the coded frame.
  CodingStatistics* st = p_Vid->p_Stats;
  ++st->frames;
  if (p_Vid->slice_type >= 0 && p_Vid->slice_type < NUM_SLICE_TYPES)
    ++st->frame_count_by_type[p_Vid->slice_type];

  // The NAL units of the picture and the acquisition information.
  write_picture_nal_units(p_Vid);
  // Done by the texture component of view index 0 when it has a depth partner. After input frame
  // 0, acquisition modes 0 and 2 write a depth parameter set; input frame 0 and the other modes
  // load the camera parameters instead.
  if (!p_Vid->is_depth && p_Inp->ThreeDVCoding && x == 0 && p_Vid->partner_vid &&
      p_Vid->partner_inp) {
    const int idc = p_Vid->partner_inp->AcquisitionIdc;
    if (p_Vid->input_frame_no != 0 && (idc == 0 || idc == 2))
      write_depth_parameter_set(p_Vid, p_Vid->partner_vid);
    else
      load_camera_params_from_acquisition_info(p_Vid, p_Vid->partner_vid);
  }

  // Loss simulation and storing of the chosen reconstruction.
  if (p_Inp->PicInterlace == 0) {
    if (p_Inp->RDOptimization == 3 && p_Inp->DistortionEstimation == 0 &&
        p_Vid->nal_reference_idc != 0)
      standin_simulate_picture_losses(p_Vid, p_Inp, p_Vid->recon_picture);
    if (p_Inp->RestrictRefFrames) update_pixel_age_map(p_Vid, p_Inp);
  }
  // The slices own the partition bitstreams, so they have to outlive write_picture_nal_units
  // above. Their sizes were already added up in the bits of each Picture.
  release_coded_picture_slices(p_Vid);

  // Rate control of the picture.
  const int first_picture_bits =
      (int)(st->slice_bits - st->slice_bits_closed + st->filler_bits - st->filler_bits_closed);
  // The bit count is taken this early for a reason: for the very first picture
  // print_first_frame_line sets slice_bits back to 0, and the model update near the end still
  // needs the amount.
  if (p_Inp->RateControlEnable && p_Inp->RCUpdateMode <= 3 && p_Vid->rc_update_picture)
    p_Vid->rc_update_picture(p_Vid, p_Inp, p_Vid->p_rc_quad, p_Vid->p_rc_gen, first_picture_bits);

  // Quality of the coded picture and the view-synthesis reference.
  FramePlanes measured = frame_planes_of(p_Vid->input_source);
  // Quality is measured against input_source, the frame as it was read, although the coder worked
  // from coding_source after pre-processing.
  compute_coded_picture_quality(p_Vid, &measured);
  if (!p_Vid->is_depth && x == 0 && p_Vid->partner_inp && p_Vid->partner_inp->ViewSynRDO) {
    // Needs the reconstruction while it is still held here, ahead of the commit. The area is
    // limited to the original size, so that padded rows and columns do not count.
    imgpel** recon = coded_frame_luma(p_Vid);
    if (recon && p_Vid->source_plane[0])
      p_Inp->texture_gradient_ratio = texture_gradient_ratio(
          p_Vid->source_plane[0], recon, std::min(p_Inp->OriginalWidth, p_Vid->width),
          std::min(p_Inp->OriginalHeight, p_Vid->height));
  }

  // Redundant reconstruction and storing in the reference buffer.
  if (p_Inp->UseRedundantPicture) exchange_redundant_reconstruction(p_Vid);
  // After this call the pictures belong to the reference buffer or have been released, so the
  // candidate slots must not be used for samples any more. The redundant exchange changes samples
  // in slot 0 and therefore has to come first.
  commit_coded_picture(p_Vid->p_Dpb);

  // Average QP of the frame.
  p_Vid->average_frame_qp = rounded_average_qp(p_Vid->sum_frame_qp, p_Vid->FrameSizeInMbs);
  // The average is stored with the bit-depth offset added: 28 with an offset of 12 becomes 40. B
  // pictures leave last_qp as it was, and so does a basic unit that spans the whole frame.
  if (rate_control_active(p_Inp) && p_Vid->slice_type != B_SLICE &&
      p_Inp->BasicUnit < p_Vid->FrameSizeInMbs && p_Vid->p_rc_quad)
    p_Vid->p_rc_quad->last_qp = p_Vid->average_frame_qp + p_Vid->p_rc_quad->qp_bd_offset;

  // Order check of picture order count type 2.
  check_poc_type2_order(p_Vid);

  // Coding time of the picture and the view.
  read_timer(&end);
  const TimerTicks elapsed = timer_elapsed(start, end);
  p_Vid->total_coding_time += elapsed;
  p_Vid->view_coding_time[x] += elapsed;
  const int ms = (int)timer_ticks_to_ms(elapsed);

  // Bits of the non-VCL units.
  if (st->non_vcl_bits != 0 && p_Inp->Verbose != 0 && p_Inp->Verbose != 3)
    printf("%05d(NVB)     %8d \n", p_Vid->frame_no, st->non_vcl_bits);

  // The console line of the picture.
  int64_t rc_bits = first_picture_bits;
  // The first picture of view index 0 does its accounting inside print_first_frame_line, so
  // account_picture_bits is skipped for it and rc_bits keeps the count taken earlier.
  const bool first = p_Vid->frame_counter == 0 && x == 0;
  if (first) {
    print_first_frame_line(p_Vid, ms);
  } else {
    // Adds the picture to the totals by type and returns its bits for the model update. It works
    // with differences to the closed counters, so it has to run before close_picture_bit_counters.
    rc_bits = account_picture_bits(p_Vid, p_Inp);
    switch (p_Vid->slice_type) {
      case B_SLICE:
        print_b_frame_line(p_Vid, ms);
        break;
      case I_SLICE:
      case SI_SLICE:
        print_intra_frame_line(p_Vid, ms);
        break;
      default:
        print_p_frame_line(p_Vid, ms);
        break;
    }
  }
  if (p_Vid->deferred_view_lines) print_per_view_psnr(p_Vid);
  // The carriage return lets the next message overwrite this one, and with no newline the output
  // has to be flushed to show up.
  if (p_Inp->Verbose == 0) printf("Completed Encoding Frame %05d.\r", p_Vid->frame_no);
  fflush(stdout);

  // Rate-control model update.
  if (rate_control_active(p_Inp) && p_Vid->rc_update_model)
    p_Vid->rc_update_model(p_Vid, p_Inp, (int)rc_bits);

  // Bit counters closed for the next picture.
  close_picture_bit_counters(p_Vid);
  update_last_intra_reference(p_Vid);
  return 1;
}

void decide_and_code_picture(VideoParams* p_Vid) {
  InputParams* p_Inp = p_Vid->p_Inp;
  // Frame coding state and rate control of the picture.
  if (rate_control_active(p_Inp) && p_Vid->p_rc_gen) p_Vid->p_rc_gen->field_picture = 0;
  p_Vid->field_coding_flag = 0;
  if (p_Inp->RateControlEnable) start_picture_rate_control(p_Vid, p_Inp);
  // Without rate control, setup_field_coding reads the QP back from this entry. Storing it here
  // carries the changes made by compute_frame_qp over to the field pair.
  p_Vid->coding_order_frame->qp = p_Vid->qp;
  p_Vid->active_pps = p_Vid->pps_list[0];

  // One pass, or the passes of the rate-distortion picture decision.
  const int type = p_Vid->slice_type;
  if ((type == P_SLICE || type == B_SLICE || type == I_SLICE) && p_Inp->RDPictureDecision) {
    standin_run_rd_picture_passes(p_Vid, p_Inp);
  } else {
    code_frame_picture(p_Vid, p_Vid->frame_pic[0], &p_Vid->coding_source, 0);
    p_Vid->chosen_frame_picture = p_Vid->frame_pic[0];
  }

  // Frame QP sum and reference counts, restored after the field pair.
  int sum_qp = p_Vid->sum_frame_qp;
  // Frame and field coding both set these sums to 0 when they start, so the values of the frame
  // are held in locals while other codings run.
  int l0 = p_Vid->ref_count_l0, l1 = p_Vid->ref_count_l1;

  // The SI companion replaces the primary SP reconstruction, which is
  // released rather than lost.
  if (p_Vid->coding_order_frame->slice_type == SI_SLICE && p_Vid->si_picture) {
    // The SI picture goes into slot 0, which the primary picture still occupies. The sums were
    // saved above, so the extra coding does not change the averages of the frame.
    apply_slice_type(p_Vid, p_Inp, SI_SLICE);
    release_candidate(p_Vid, p_Vid->enc_frame_picture[0]);
    code_frame_picture(p_Vid, p_Vid->si_picture, &p_Vid->coding_source, 0);
  }

  // SP pictures write their levels.
  if (p_Vid->slice_type == SP_SLICE && p_Inp->SP_output) write_sp_levels(p_Vid, p_Inp);

  // Field pair coding of picture-adaptive frame/field coding.
  if (p_Inp->PicInterlace == 2) {
    if (rate_control_active(p_Inp) && p_Vid->p_rc_gen) p_Vid->p_rc_gen->field_picture = 1;
    // The frame was coded first and left its own state behind; the pair counter and the field flag
    // are set anew before the fields are coded.
    p_Vid->mb_pair_written = 0;
    p_Vid->field_coding_flag = 1;
    code_field_pictures(p_Vid, p_Vid->field_pic[0], p_Vid->field_pic[1]);
    const Picture* frame = p_Vid->frame_pic[frame_candidate_index(p_Vid)];
    // The frame and the field pair have now both been coded from the same source, and the cheaper
    // one is kept. commit_coded_picture later follows fld_flag to store one and release the other.
    p_Vid->fld_flag = prefer_field_coding(p_Vid, frame, p_Vid->field_pic[0], p_Vid->field_pic[1]);
    // If the pair wins, its sums replace the saved ones; otherwise the frame values are put back
    // below.
    if (p_Vid->fld_flag) {
      sum_qp = p_Vid->sum_frame_qp;
      l0 = p_Vid->ref_count_l0;
      l1 = p_Vid->ref_count_l1;
    }
    convert_cabac_init_stats_frame_field(p_Vid, p_Vid->fld_flag);
    if (rate_control_active(p_Inp) && p_Vid->p_rc_gen)
      p_Vid->p_rc_gen->frame_kept = !p_Vid->fld_flag;
  } else {
    p_Vid->fld_flag = 0;
  }

  // The frame's sums back.
  p_Vid->sum_frame_qp = sum_qp;
  p_Vid->ref_count_l0 = l0;
  p_Vid->ref_count_l1 = l1;
}

// Codes the whole frame as one candidate in enc_frame_picture[pass] and records its bits and
// distortion in the Picture. The slot is overwritten without a release, so it has to be empty on
// entry. source is used for the distortion measure alone.
void code_frame_picture(VideoParams* p_Vid, Picture* picture, SourcePlanes* source, int pass) {
  InputParams* p_Inp = p_Vid->p_Inp;
  // Pass state of the frame picture.
  p_Vid->rd_pass = pass;
  p_Vid->sum_frame_qp = 0;
  p_Vid->ref_count_l0 = p_Vid->ref_count_l1 = 0;
  p_Vid->coding_picture = p_Vid->coding_order_frame->frame_pic;
  // Structure 0 is a frame and has to be set before prepare_frame_picture, which allocates by it.
  // The macroblock count and the motion vector limits are set again as well, because a field pair
  // of an earlier picture leaves them at field values.
  p_Vid->structure = 0;
  p_Vid->PicSizeInMbs = p_Vid->FrameSizeInMbs;
  update_mv_limits(p_Vid, 0);
  standin_select_wp_estimators(p_Vid, p_Inp, 0);
  if (pass == 0 && !p_Vid->wp_tables_ready) standin_clear_explicit_wp_tables(p_Vid, p_Inp);

  // The picture (or one per colour plane).
  if (p_Inp->SeparateColourPlane)
    for (StorablePicture*& plane : p_Vid->enc_plane_picture) prepare_frame_picture(p_Vid, &plane);
  else
    prepare_frame_picture(p_Vid, &p_Vid->enc_frame_picture[pass]);

  // Coding of the picture's slices.
  p_Vid->fld_flag = 0;
  // The slice header writer asserts that fld_flag agrees with the structure, so it had to be
  // cleared before this call.
  code_picture(p_Vid, picture);
  p_Vid->view_coded_flag[0] = 1;
  if (p_Inp->SeparateColourPlane) merge_colour_plane_pictures(p_Vid);

  // Bits and distortion of the picture.
  sum_picture_bits(picture);
  // Bits and distortion are the two inputs of prefer_field_coding, which reads them from the
  // Picture after p_Dist has been overwritten by the field pair.
  FramePlanes target = frame_planes_of(*source);
  store_picture_sse(p_Vid, &target);
  picture->distortion = p_Vid->p_Dist->sse;
}

// Allocates a frame picture, puts it into the caller's slot and makes it the current
// reconstruction. With separate colour planes it runs once per plane, and recon_picture ends up at
// the last one.
void prepare_frame_picture(VideoParams* p_Vid, StorablePicture** slot) {
  StorablePicture* pic =
      alloc_storable_picture(p_Vid, p_Vid->structure, p_Vid->width, p_Vid->height,
                             p_Vid->chroma_width, p_Vid->chroma_height);
  *slot = pic;
  pic->poc = p_Vid->framepoc;
  // A frame carries the counts of both its fields next to its own, since its fields can be
  // referred to separately.
  pic->top_poc = p_Vid->toppoc;
  pic->bottom_poc = p_Vid->bottompoc;
  pic->frame_poc = p_Vid->framepoc;
  pic->frame_num = p_Vid->frame_num;
  pic->pic_num = (int)p_Vid->frame_num;
  pic->coded_frame = 1;
  p_Vid->ThisPOC = p_Vid->framepoc;
  // The flag in VideoParams, its copy in the picture and the lookup functions have to agree;
  // otherwise macroblock addresses would be turned into the wrong positions.
  const bool mbaff = p_Vid->p_Inp->MbInterlace != 0;
  p_Vid->mb_aff_frame_flag = pic->mb_aff_frame_flag = mbaff;
  install_position_functions(p_Vid, mbaff);
  p_Vid->recon_picture = pic;
  copy_sps_format_to_picture(p_Vid, pic);
  set_picture_view_info(p_Vid, pic);
}

// Codes the slices of one frame or one field into the given Picture. The caller must already have
// set recon_picture, structure, the source planes and PicSizeInMbs, as code_frame_picture and the
// field functions do.
void code_picture(VideoParams* p_Vid, Picture* picture) {
  InputParams* p_Inp = p_Vid->p_Inp;
  p_Vid->currentPicture = picture;
  const CodingOrderPicture* cop = p_Vid->coding_picture;
  // The planned picture has its own IDR flag, so the two fields of a frame can differ: an IDR top
  // field with a non-IDR bottom field. The flag of the frame is the fallback.
  picture->idr_flag = (byte)(cop ? cop->idr_flag : p_Vid->coding_order_frame->idr_flag);
  picture->slice_count = 0;
  standin_advance_random_intra_window(p_Vid);
  if (p_Inp->SeparateColourPlane) {
    // Each plane is a full run over the macroblocks, so the numbering and the sums start again.
    // What remains at the end are the sums of the last plane, which fits the later division by
    // FrameSizeInMbs.
    for (int plane = 0; plane < 3; ++plane) {
      p_Vid->current_mb_nr = 0;
      p_Vid->current_slice_nr = 0;
      p_Vid->sum_frame_qp = 0;
      p_Vid->ref_count_l0 = p_Vid->ref_count_l1 = 0;
      p_Vid->colour_plane_id = (int8_t)plane;
      code_picture_slices(p_Vid, p_Inp);
    }
  } else {
    code_picture_slices(p_Vid, p_Inp);
  }
  // With separate planes the rows are put in order here; the other case is handled in
  // code_picture_slices. The two conditions exclude each other, because a second run would
  // scramble the rows.
  if (p_Vid->mb_aff_frame_flag && p_Inp->SeparateColourPlane) interleave_field_mb_pairs(p_Vid);
}

void code_picture_slices(VideoParams* p_Vid, InputParams* p_Inp) {
  // Slice group maps and quantisation tables of the picture.
  p_Vid->slice_group_change_cycle = 1;
  init_slice_group_maps(p_Vid, p_Vid->active_pps, p_Vid->active_sps);
  // Searches the maps built by the call before it, so the two must stay in this order.
  find_first_mb_of_slice_groups(p_Vid);
  compute_quant_tables4x4(p_Vid);
  compute_rounding_offsets4x4(p_Vid);
  if (p_Inp->Transform8x8Mode) {
    compute_quant_tables8x8(p_Vid);
    compute_rounding_offsets8x8(p_Vid);
  }
  reset_picture_bin_count(p_Vid);
  p_Vid->vcl_bytes_in_picture = 0;

  // A slice that codes nothing, or macroblocks left after the last slice
  // group, would never end the loop.
  int coded = 0;
  int group = 0;
  // The outer loop counts macroblocks and the inner one asks for the state of a slice group. A
  // group may take several slices, and the picture ends when the count reaches PicSizeInMbs.
  while (coded < p_Vid->PicSizeInMbs) {
    if (group >= MAX_SLICE_GROUPS) {
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
               "Slice groups left %d of %d macroblocks of the picture uncoded.",
               p_Vid->PicSizeInMbs - coded, p_Vid->PicSizeInMbs);
      fatal_error(fatal_message_buffer, EXIT_STOPPED);
    }
    while (!is_slice_group_finished(p_Vid, group)) {
      // The number coded so far goes in and the number coded by this slice comes back. An MBAFF
      // slice must report single macroblocks, not pairs, because PicSizeInMbs counts single ones.
      const int n = p_Vid->mb_aff_frame_flag ? encode_slice_mbaff(p_Vid, group, coded)
                                             : encode_slice(p_Vid, group, coded);
      if (n <= 0) {
        snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
                 "Slice %d of slice group %d coded no macroblock.", p_Vid->current_slice_nr, group);
        fatal_error(fatal_message_buffer, EXIT_STOPPED);
      }
      coded += n;
      // Moves the start of the group past the macroblocks just coded, so that the next slice
      // continues there instead of repeating them.
      advance_slice_group_start(p_Vid, p_Vid->current_mb_nr);
      ++p_Vid->current_slice_nr;
      p_Vid->p_Stats->slice_bit_counter = 0;
    }
    ++group;
  }

  // MBAFF field pairs take interleaved rows before they are deblocked
  // (with separate colour planes once all three planes are coded).
  if (p_Vid->mb_aff_frame_flag && !p_Inp->SeparateColourPlane) interleave_field_mb_pairs(p_Vid);
  // Other pictures do not predict from a non-reference picture, so leaving it unfiltered cannot
  // spread errors. The comparison below is skipped along with the filter.
  if (p_Inp->SkipDeBlockNonRef && p_Vid->nal_reference_idc == 0) return;
  const bool compare = p_Inp->RDPictureDeblocking && !p_Vid->rd_pass_deblocking_off;
  FramePlanes source = frame_planes_of(p_Vid->coding_source);
  float before = 0.0f;
  // The error summed over the three planes is taken before and after the filter. Both measures
  // overwrite p_Dist->sse, so the first sum is kept in a local. Just a larger sum afterwards sets
  // deblock_worse_flag; an equal one does not.
  if (compare) {
    store_picture_sse(p_Vid, &source);
    const float* d = p_Vid->p_Dist->sse.value;
    before = d[0] + d[1] + d[2];
  }
  StorablePicture* recon = p_Vid->recon_picture;
  if (recon) run_deblocking(p_Vid, recon->imgY, recon->imgUV);
  if (compare) {
    store_picture_sse(p_Vid, &source);
    const float* d = p_Vid->p_Dist->sse.value;
    if (d[0] + d[1] + d[2] > before) p_Vid->deblock_worse_flag = 1;
  }
}

// A field macroblock pair is coded with the 16 top-field rows in its upper macroblock and the 16
// bottom-field rows in its lower one. This puts the rows into display order: stored row 3 moves to
// row 6 and stored row 19 to row 7. It works in place and must run once per picture.
void interleave_field_mb_pairs(VideoParams* p_Vid) {
  StorablePicture* pic = p_Vid->recon_picture;
  if (!pic || !pic->imgY || !pic->mb_field) return;
  const int w = p_Vid->PicWidthInMbs;
  if (w <= 0) return;
  const bool chroma = has_chroma(p_Vid) && pic->imgUV;
  const int cw = p_Vid->MbWidthC, ch = p_Vid->MbHeightC;
  // Holds one pair at its largest, 32 rows of 16 samples, which is also the size of a 4:4:4 chroma
  // pair.
  imgpel tmp[32][16];
  for (int addr = 0; addr < p_Vid->PicSizeInMbs; addr += 2) {
    // Pairs coded as frame macroblocks already have their rows in display order. The flag of the
    // upper macroblock, at the even address, speaks for both.
    if (!pic->mb_field[addr]) continue;
    const int pair = addr / 2;
    // Pairs run in raster order. With 11 macroblocks in a row, address 24 is pair 12, in column 1
    // and row 1, and its luma starts at x = 16, y = 32.
    const int col = pair % w, row = pair / w;
    const int x0 = col * 16, y0 = row * 32;
    if (y0 + 32 > pic->size_y || x0 + 16 > pic->size_x) continue;
    // The whole pair is copied out first, because the interleaved rows overwrite rows that are
    // still to be read.
    for (int r = 0; r < 32; ++r) memcpy(tmp[r], &pic->imgY[y0 + r][x0], 16);
    for (int r = 0; r < 16; ++r) {
      memcpy(&pic->imgY[y0 + 2 * r][x0], tmp[r], 16);
      memcpy(&pic->imgY[y0 + 2 * r + 1][x0], tmp[16 + r], 16);
    }
    if (!chroma || cw <= 0 || ch <= 0) continue;
    const int cx0 = col * cw, cy0 = row * 2 * ch;
    if (cy0 + 2 * ch > pic->size_y_cr || cx0 + cw > pic->size_x_cr) continue;
    for (int k = 0; k < 2; ++k) {
      imgpel** plane = pic->imgUV[k];
      for (int r = 0; r < 2 * ch; ++r) memcpy(tmp[r], &plane[cy0 + r][cx0], (size_t)cw);
      for (int r = 0; r < ch; ++r) {
        memcpy(&plane[cy0 + 2 * r][cx0], tmp[r], (size_t)cw);
        memcpy(&plane[cy0 + 2 * r + 1][cx0], tmp[ch + r], (size_t)cw);
      }
    }
  }
}

void code_field_pictures(VideoParams* p_Vid, Picture* top, Picture* bottom) {
  InputParams* p_Inp = p_Vid->p_Inp;
  // Field state and motion-vector limits of a field.
  p_Vid->sum_frame_qp = 0;
  p_Vid->ref_count_l0 = p_Vid->ref_count_l1 = 0;
  update_mv_limits(p_Vid, 1);
  p_Vid->PicSizeInMbs = p_Vid->FrameSizeInMbs / 2;
  // Kept before the halving, since measure_field_pair restores the chroma height from it.
  p_Vid->chroma_height_frame = p_Vid->chroma_height;
  p_Vid->chroma_height = p_Vid->chroma_height_frame / 2;
  // Derived from the output size rather than from the current height, so a repeated call cannot
  // halve twice. 1080 output lines with 8 cropped ones make 1088, and a field height of 544.
  p_Vid->height = (p_Inp->OutputHeight + p_Vid->auto_crop_bottom) / 2;
  p_Vid->fld_flag = 1;
  // The top field, then the bottom field.
  code_one_field(p_Vid, p_Inp, top, 0, 0);
  // top->bits has been filled in by the first call, so the order of the two calls matters for rate
  // control as well as for prediction.
  code_one_field(p_Vid, p_Inp, bottom, 1, top->bits);
  // Distortion of the field pair.
  measure_field_pair(p_Vid, top);
}

// Compares distortion plus lambda times bits for the two codings. The bits of both fields are
// added, while the distortion comes from the top Picture alone, where measure_field_pair stored it
// for the pair.
bool prefer_field_coding(VideoParams* p_Vid, const Picture* frame, const Picture* top,
                         const Picture* bottom) {
  // Lambda doubles with every 3 QP steps and grows fourfold per extra bit of sample depth, as
  // squared errors do. At QP 30 and 8 bits it is 0.68 * 2^6 = 43.52, so 1000 bits weigh as much as
  // 43520 units of squared error.
  const double lambda = 0.68 * pow(2.0, (p_Vid->qp - 12) / 3.0 + 2.0 * (p_Vid->BitDepthY - 8));
  const float* df = frame->distortion.value;
  const float* dt = top->distortion.value;
  const double frame_cost = (double)(df[0] + df[1] + df[2]) + lambda * frame->bits;
  const double field_cost =
      (double)(dt[0] + dt[1] + dt[2]) + lambda * ((double)top->bits + bottom->bits);
  // Equal costs choose the field pair.
  return field_cost <= frame_cost;
}

// Hands the chosen reconstruction to the reference buffer and releases the other candidates. If
// fields were coded, the top field is already in the buffer since code_one_field. A stored frame
// or bottom field is taken out of its slot array, so that the release loops cannot reach a picture
// the buffer owns.
void commit_coded_picture(DecodedPictureBuffer* p_Dpb) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  InputParams* p_Inp = p_Vid->p_Inp;
  PictureFormat* output = &p_Inp->output_format;
  StorablePicture** frames = p_Vid->enc_frame_picture;
  StorablePicture** fields = p_Vid->enc_field_picture;
  const bool redundant_key = p_Inp->UseRedundantPicture && p_Vid->key_picture;

  if (p_Inp->PicInterlace == 2) {
    if (p_Vid->fld_flag) {
      // The statistics are read while the bottom field is still held here; the next call gives it
      // to the buffer.
      add_statistics_of(p_Vid, fields[0]);
      add_statistics_of(p_Vid, fields[1]);
      put_picture_into_dpb(p_Dpb, fields[1], output);
      fields[1] = nullptr;
      // Every frame candidate goes, those of rd passes 3 to 5 too.
      for (int k = 0; k < MAX_RD_PASSES; ++k) release_candidate(p_Vid, frames[k]);
    } else {
      const int kept = p_Vid->rd_pass >= 0 && p_Vid->rd_pass <= 2 ? p_Vid->rd_pass : 2;
      add_statistics_of(p_Vid, frames[kept]);
      if (kept == 0 && redundant_key) {
        release_candidate(p_Vid, frames[0]);  // the redundant copy is stored instead
      } else {
        // The top field of the losing pair was stored as soon as it was coded, so the frame takes
        // its place instead of being added next to it.
        replace_stored_field_with_frame(p_Dpb, frames[kept], output);
        frames[kept] = nullptr;
      }
      for (int k = 0; k < MAX_RD_PASSES; ++k) release_candidate(p_Vid, frames[k]);
      // Just the bottom field is released here, since the top field was given to the buffer when
      // it was coded.
      release_candidate(p_Vid, fields[1]);
    }
    return;
  }
  // Field-only coding: the top field is in the buffer, there are no frame candidates, and the
  // bottom field completes the pair.
  if (p_Vid->fld_flag) {
    add_statistics_of(p_Vid, fields[0]);
    add_statistics_of(p_Vid, fields[1]);
    put_picture_into_dpb(p_Dpb, fields[1], output);
    fields[1] = nullptr;
    return;
  }
  StorablePicture* recon = p_Vid->recon_picture;
  if (redundant_key) {
    // The primary picture enters the buffer with its redundant copy; every
    // candidate of this call is released.
    for (int k = 0; k < MAX_RD_PASSES; ++k) release_candidate(p_Vid, frames[k]);
    // The pointer referred to one of the candidates just released, so it is cleared too.
    p_Vid->recon_picture = nullptr;
    return;
  }
  add_statistics_of(p_Vid, recon);
  put_picture_into_dpb(p_Dpb, recon, output);
  for (int k = 0; k < MAX_RD_PASSES; ++k) {
    // The stored reconstruction sits in one of these slots. Its slot is cleared without a release,
    // because the buffer owns the picture now; the other slots are released.
    if (frames[k] == recon)
      frames[k] = nullptr;
    else
      release_candidate(p_Vid, frames[k]);
  }
}

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

void apply_slice_type(VideoParams* p_Vid, InputParams* p_Inp, int slice_type) {
  using Limit = int InputParams::*;
  // Pointers to members, indexed by slice type in the order P, B, I, SP, SI. Both tables must
  // follow the numbering of the type constants.
  static const Limit kMin[5] = {&InputParams::RCMinQPPSlice, &InputParams::RCMinQPBSlice,
                                &InputParams::RCMinQPISlice, &InputParams::RCMinQPSPSlice,
                                &InputParams::RCMinQPSISlice};
  static const Limit kMax[5] = {&InputParams::RCMaxQPPSlice, &InputParams::RCMaxQPBSlice,
                                &InputParams::RCMaxQPISlice, &InputParams::RCMaxQPSPSlice,
                                &InputParams::RCMaxQPSISlice};
  p_Vid->slice_type = (int16_t)slice_type;
  // A type outside the tables is still stored, but the QP limits of the previous type stay in
  // force.
  if (slice_type >= 0 && slice_type < 5) {
    p_Vid->rc_min_qp = p_Inp->*kMin[slice_type];
    p_Vid->rc_max_qp = p_Inp->*kMax[slice_type];
  }
}

void switch_colour_plane(VideoParams* p_Vid, int plane) {
  // Source plane, reconstruction plane, subpel planes and sample limits are switched together, so
  // that one coding path can serve the three planes. An invalid number changes none of them.
  if (plane < 0 || plane > 2) return;
  p_Vid->current_source_plane = p_Vid->source_plane[plane];
  StorablePicture* pic = p_Vid->recon_picture;
  if (pic) {
    pic->active_plane = pic->img_planes[plane];
    pic->active_subpel_planes = pic->subpel_planes[plane];
  }
  p_Vid->max_sample_value_cur = p_Vid->max_sample_value[plane];
  p_Vid->mid_sample_value_cur = p_Vid->mid_sample_value[plane];
}

void setup_frame_coding(VideoParams* p_Vid, InputParams* p_Inp) {
  p_Vid->current_mb_nr = 0;
  p_Vid->current_slice_nr = 0;
  p_Vid->p_Stats->slice_bit_counter = 0;
  p_Vid->chroma_height_frame = p_Vid->chroma_height;
  // -1 stands for no slice. Without it, slice numbers left by the previous picture could make an
  // uncoded neighbour look as if it belonged to the current slice.
  for (Macroblock* mbs :
       {p_Vid->mb_data, p_Vid->mb_data_JV[0], p_Vid->mb_data_JV[1], p_Vid->mb_data_JV[2]})
    if (mbs)
      for (int i = 0; i < p_Vid->FrameSizeInMbs; ++i) mbs[i].slice_nr = -1;

  // With rate control on, the QP is left to start_picture_rate_control, which
  // decide_and_code_picture calls.
  if (!p_Inp->RateControlEnable) compute_frame_qp(p_Vid, p_Inp);
  // No planned frame is QP-locked: the refresh row advances with every frame.
  advance_intra_refresh_row(p_Vid, p_Inp);

  // Without a list the slice header writes its adaptive marking flag as 0.
  p_Vid->marking_commands = nullptr;
  if (p_Inp->WPIterMC) p_Vid->wp_iteration_counter = 0;
  p_Vid->direct_mode_type = (byte)p_Inp->DirectModeType;

  using Key = int InputParams::*;
  // Deblocking settings are split by reference use and slice type: entries 0 to 4 are for
  // non-reference pictures, 5 to 9 for reference pictures, each half in the order P, B, I, SP, SI.
  // The three tables share one index and must keep the same order.
  static const Key kDisable[10] = {
      &InputParams::DFDisableNRefPSlice,  &InputParams::DFDisableNRefBSlice,
      &InputParams::DFDisableNRefISlice,  &InputParams::DFDisableNRefSPSlice,
      &InputParams::DFDisableNRefSISlice, &InputParams::DFDisableRefPSlice,
      &InputParams::DFDisableRefBSlice,   &InputParams::DFDisableRefISlice,
      &InputParams::DFDisableRefSPSlice,  &InputParams::DFDisableRefSISlice};
  static const Key kAlpha[10] = {&InputParams::DFAlphaNRefPSlice,  &InputParams::DFAlphaNRefBSlice,
                                 &InputParams::DFAlphaNRefISlice,  &InputParams::DFAlphaNRefSPSlice,
                                 &InputParams::DFAlphaNRefSISlice, &InputParams::DFAlphaRefPSlice,
                                 &InputParams::DFAlphaRefBSlice,   &InputParams::DFAlphaRefISlice,
                                 &InputParams::DFAlphaRefSPSlice,  &InputParams::DFAlphaRefSISlice};
  static const Key kBeta[10] = {&InputParams::DFBetaNRefPSlice,  &InputParams::DFBetaNRefBSlice,
                                &InputParams::DFBetaNRefISlice,  &InputParams::DFBetaNRefSPSlice,
                                &InputParams::DFBetaNRefSISlice, &InputParams::DFBetaRefPSlice,
                                &InputParams::DFBetaRefBSlice,   &InputParams::DFBetaRefISlice,
                                &InputParams::DFBetaRefSPSlice,  &InputParams::DFBetaRefSISlice};
  if (p_Vid->slice_type >= 0 && p_Vid->slice_type < NUM_SLICE_TYPES) {
    // A reference B picture gives 5 + 1 = 6, which is DFDisableRefBSlice in the first table.
    const int k = (p_Vid->nal_reference_idc ? 5 : 0) + p_Vid->slice_type;
    p_Vid->disable_deblocking_filter_idc = (int8_t)(p_Inp->*kDisable[k]);
    p_Vid->alpha_c0_offset = (int8_t)(p_Inp->*kAlpha[k]);
    p_Vid->beta_offset = (int8_t)(p_Inp->*kBeta[k]);
  }
  p_Vid->adaptive_rounding = p_Inp->AdaptiveRounding;
}

void compute_frame_qp(VideoParams* p_Vid, InputParams* p_Inp) {
  CodingOrderFrame* cof = p_Vid->coding_order_frame;
  const int type = p_Vid->slice_type;
  int qp = cof->qp;
  if (p_Vid->redundant_coding && type != P_SLICE && type != B_SLICE && type != SP_SLICE &&
      type != SI_SLICE)
    qp = std::min(qp + 5, 51);
  if (type == SP_SLICE || type == SI_SLICE) p_Vid->qpsp = p_Inp->QPSP2Slice;
  // ChangeQPFrame 0 switches the change off. The frame with that number keeps its QP; the change
  // begins with the frames numbered above it.
  if (p_Inp->ChangeQPFrame != 0 && p_Vid->frame_no > p_Inp->ChangeQPFrame) {
    int delta = 0;
    switch (type) {
      case P_SLICE:
        delta = p_Inp->ChangeQPP;
        break;
      case B_SLICE:
        delta = p_Inp->ChangeQPB;
        break;
      case I_SLICE:
        delta = p_Inp->ChangeQPI;
        break;
      case SP_SLICE:
        delta = p_Inp->ChangeQPSP;
        break;
      case SI_SLICE:
        delta = p_Inp->ChangeQPSI;
        break;
      default:
        break;
    }
    // The lower limit falls below 0 at higher bit depths. The result is written back to the coding
    // order entry, so a second call for the same entry would add the delta again.
    qp = std::clamp(qp + delta, -p_Vid->QpBdOffsetY, 51);
    cof->qp = qp;
  }
  p_Vid->qp = qp;
}

void setup_field_coding(VideoParams* p_Vid, InputParams* p_Inp) {
  p_Vid->current_mb_nr = 0;
  p_Vid->current_slice_nr = 0;
  p_Vid->p_Stats->slice_bit_counter = 0;
  // With rate control on, the QP is left alone, since code_one_field starts the rate control of
  // the field after this call.
  if (!p_Inp->RateControlEnable) {
    p_Vid->qp = p_Vid->coding_order_frame->qp;
    if (p_Vid->slice_type == SP_SLICE || p_Vid->slice_type == SI_SLICE)
      p_Vid->qpsp = p_Inp->QPSP2Slice;
  }
  advance_intra_refresh_row(p_Vid, p_Inp);
}

void copy_sps_format_to_picture(VideoParams* p_Vid, StorablePicture* picture) {
  const SeqParamSet* sps = p_Vid->active_sps;
  // Without an active parameter set the format and cropping members keep their earlier values; the
  // bit depths and chroma vector settings below are copied in either case.
  if (sps) {
    picture->chroma_format_idc = sps->chroma_format_idc;
    picture->frame_mbs_only_flag = sps->frame_mbs_only_flag;
    picture->frame_cropping_flag = sps->frame_cropping_flag;
    // The offsets become 0 when cropping is off, so stale values in the parameter set do not reach
    // the picture.
    const bool crop = sps->frame_cropping_flag != 0;
    picture->frame_crop_left_offset = crop ? (int)sps->frame_cropping_rect_left_offset : 0;
    picture->frame_crop_right_offset = crop ? (int)sps->frame_cropping_rect_right_offset : 0;
    picture->frame_crop_top_offset = crop ? (int)sps->frame_cropping_rect_top_offset : 0;
    picture->frame_crop_bottom_offset = crop ? (int)sps->frame_cropping_rect_bottom_offset : 0;
    picture->force_yuv400 = sps->force_yuv400;
  }
  picture->bit_depth_luma = p_Vid->BitDepthY;
  picture->bit_depth_chroma = p_Vid->BitDepthC;
  picture->chroma_mv_mask_x = p_Vid->chroma_mv_mask_x;
  picture->chroma_mv_mask_y = p_Vid->chroma_mv_mask_y;
  picture->chroma_mv_shift_x = p_Vid->chroma_mv_shift_x;
  picture->chroma_mv_shift_y = p_Vid->chroma_mv_shift_y;
}

int slice_end_stub() { return 0; }

// ---------------------------------------------------------------------------
// Source input
// ---------------------------------------------------------------------------

int read_input_frame(VideoParams* p_Vid) {
  InputParams* p_Inp = p_Vid->p_Inp;
  const int x = current_view_index(p_Vid, p_Inp);
  const int views = std::min(p_Inp->NumOfViews, MAX_NUM_VIEWS);

  // The texture frame of the same view, for the depth tools.
  VideoParams* tex = p_Vid->partner_vid;
  InputParams* tex_inp = p_Vid->partner_inp;
  // A depth picture of a non-base view also loads the texture frame with the same view index, into
  // the planes of the texture component. The two components may have different numbers of views,
  // hence the check against tex_inp.
  if (p_Vid->is_depth && x != 0 && tex && tex_inp && x < tex_inp->NumOfViews)
    read_view_frame(tex, tex_inp, x, tex->input_frame_no, &tex->input_source);

  const int frame = p_Vid->input_frame_no;
  // Filtering across views needs the frames of the views together. The call for view 0 therefore
  // loads them ahead: its own into input_source, the others into view_input_source, each with a
  // copy of its luma. Later calls for the other views read just their own frame.
  if (p_Inp->PreJVFMode) {
    // Non-base views: their own frame only.
    if (x != 0) {
      read_view_frame(p_Vid, p_Inp, x, frame, &p_Vid->input_source);
      return 1;
    }
    if (!read_view_frame(p_Vid, p_Inp, 0, frame, &p_Vid->input_source))
      return report_short_input(p_Inp, 0);
    copy_luma_for_view_filter(p_Vid, 0, p_Vid->input_source);
    for (int v = 1; v < views; ++v) {
      SourcePlanes* planes = p_Vid->view_input_source[v];
      // A view without planes of its own is passed over and does not end the input.
      if (!planes) continue;
      if (!read_view_frame(p_Vid, p_Inp, v, frame, planes)) return report_short_input(p_Inp, v);
      copy_luma_for_view_filter(p_Vid, v, *planes);
    }
    return 1;
  }
  // Without pre-processing: the view's frame.
  if (!read_view_frame(p_Vid, p_Inp, x, frame, &p_Vid->input_source))
    return report_short_input(p_Inp, x);
  // Without pre-processing the luma copies are collected one view at a time, as the pictures come
  // up for coding.
  if (views > 1 && p_Inp->InLoopJVF) copy_luma_for_view_filter(p_Vid, x, p_Vid->input_source);
  return 1;
}

int read_input_frame_pulldown(VideoParams* p_Vid) {
  InputParams* p_Inp = p_Vid->p_Inp;
  const int x = current_view_index(p_Vid, p_Inp);
  const int n = p_Vid->input_frame_no;
  // Spreads four source frames over five output frames. In mode 1, outputs 0 to 4 take the source
  // pairs (0,0), (1,1), (1,2), (2,3) and (3,3), and output 5 goes on with (4,4). Mode 2 uses 4n +
  // 2 for the first index, so output 2 takes (2,2) instead of (1,2).
  const int first = (4 * n + 1 + (p_Inp->Enable32Pulldown == 2 ? 1 : 0)) / 5;
  const int second = (4 * n + 3) / 5;
  if (!read_view_frame(p_Vid, p_Inp, x, first, &p_Vid->input_source))
    return report_short_input(p_Inp, x);
  // The second frame has planes of its own, so the first one stays intact; a failure of either
  // read ends the input.
  if (!read_view_frame(p_Vid, p_Inp, x, second, &p_Vid->pulldown_source))
    return report_short_input(p_Inp, x);
  return 1;
}

// ---------------------------------------------------------------------------
// After the picture
// ---------------------------------------------------------------------------

void sum_picture_bits(Picture* picture) {
  int64_t bits = 0;
  // A count outside the array is limited rather than followed beyond its end.
  const int slices = std::clamp(picture->slice_count, 0, MAX_NUM_SLICES);
  for (int i = 0; i < slices; ++i) {
    const Slice* slice = picture->slices[i];
    if (!slice || !slice->partArr) continue;
    // Partitions are counted in whole bytes: a byte_pos of 150 adds 1200 bits. This has to happen
    // while the slices still exist, before release_coded_picture_slices.
    for (int k = 0; k < slice->max_part_nr; ++k)
      if (slice->partArr[k].bitstream) bits += 8 * (int64_t)slice->partArr[k].bitstream->byte_pos;
  }
  // The sum runs in 64 bits and is limited on storing, so a huge picture cannot turn into a
  // negative cost in prefer_field_coding.
  picture->bits = (int32_t)std::min<int64_t>(bits, INT32_MAX);
}

void release_coded_picture_slices(VideoParams* p_Vid) {
  // Visits the SI, frame and field Pictures whether or not this frame used them, so slices of
  // losing candidates are released along with the kept ones.
  if (p_Vid->si_picture) release_picture_slices(p_Vid, p_Vid->si_picture);
  if (p_Vid->frame_pic)
    for (int i = 0; i < p_Vid->frame_pic_count; ++i)
      release_picture_slices(p_Vid, p_Vid->frame_pic[i]);
  if (p_Vid->field_pic)
    for (int i = 0; i < MAX_FIELD_PICS; ++i) release_picture_slices(p_Vid, p_Vid->field_pic[i]);
}

void accumulate_picture_statistics(InputParams* p_Inp, CodingStatistics* total,
                                   const CodingStatistics* picture) {
  // commit_coded_picture passes in the pictures it keeps, so candidates that lost the decision do
  // not enter the totals.
  if (p_Inp->SkipGlobalStats) return;
  add_counts(total->b8_direct_use, picture->b8_direct_use);
  add_counts(total->mode_use_transform, picture->mode_use_transform);
  add_counts(total->intra_chroma_mode, picture->intra_chroma_mode);
  add_counts(total->mode_use, picture->mode_use);
  add_counts(total->bit_use_mode, picture->bit_use_mode);
  add_counts(total->bit_use_mb_type, picture->bit_use_mb_type);
  add_counts(total->bit_use_header, picture->bit_use_header);
  add_counts(total->bit_use_cbp, picture->bit_use_cbp);
  add_counts(total->bit_use_coeff_c, picture->bit_use_coeff_c);
  add_counts(total->bit_use_coeff_y, picture->bit_use_coeff_y);
  add_counts(total->bit_use_coeff_cb, picture->bit_use_coeff_cb);
  add_counts(total->bit_use_coeff_cr, picture->bit_use_coeff_cr);
  add_counts(total->bit_use_delta_quant, picture->bit_use_delta_quant);
  add_counts(total->bit_use_stuffing, picture->bit_use_stuffing);
}

void exchange_redundant_reconstruction(VideoParams* p_Vid) {
  StorablePicture* pic = p_Vid->enc_frame_picture[0];
  imgpel*** store = p_Vid->redundant_primary_planes;
  if (!pic || !pic->imgY || !store[0]) return;
  const bool chroma = pic->imgUV && store[1] && store[2];
  // A key picture saves its reconstruction here; a redundant picture then has the saved samples
  // written over its own. The reference buffer thus holds the primary samples, like a decoder that
  // received the primary picture.
  if (p_Vid->key_picture) {
    copy_plane(store[0], pic->imgY, p_Vid->height, p_Vid->width);
    if (chroma)
      for (int k = 0; k < 2; ++k)
        copy_plane(store[k + 1], pic->imgUV[k], p_Vid->chroma_height, p_Vid->chroma_width);
  }
  if (p_Vid->redundant_coding) {
    copy_plane(pic->imgY, store[0], p_Vid->height, p_Vid->width);
    if (chroma)
      for (int k = 0; k < 2; ++k)
        copy_plane(pic->imgUV[k], store[k + 1], p_Vid->chroma_height, p_Vid->chroma_width);
  }
}

void interleave_field_reconstructions(VideoParams* p_Vid) {
  const StorablePicture* top = p_Vid->enc_field_picture[0];
  const StorablePicture* bottom = p_Vid->enc_field_picture[1];
  imgpel*** out = p_Vid->field_assembly_planes;
  if (!top || !bottom || !out[0]) return;
  // height must be the frame height again by now; half of it gives the rows of one field. The
  // minimum keeps the copy inside the smaller picture. Field row 3 of the top goes to frame row 6,
  // that of the bottom to row 7.
  const int rows = std::min({p_Vid->height / 2, top->size_y, bottom->size_y});
  const int cols = std::min({p_Vid->width, top->size_x, bottom->size_x});
  for (int y = 0; y < rows; ++y) {
    memcpy(out[0][2 * y], top->imgY[y], (size_t)cols);
    memcpy(out[0][2 * y + 1], bottom->imgY[y], (size_t)cols);
  }
  // Luma is complete at this point, so a monochrome pair or missing chroma planes end the work
  // here.
  if (!has_chroma(p_Vid) || !top->imgUV || !bottom->imgUV || !out[1] || !out[2]) return;
  const int crows = std::min({p_Vid->chroma_height / 2, top->size_y_cr, bottom->size_y_cr});
  const int ccols = std::min({p_Vid->chroma_width, top->size_x_cr, bottom->size_x_cr});
  for (int k = 0; k < 2; ++k)
    for (int y = 0; y < crows; ++y) {
      memcpy(out[k + 1][2 * y], top->imgUV[k][y], (size_t)ccols);
      memcpy(out[k + 1][2 * y + 1], bottom->imgUV[k][y], (size_t)ccols);
    }
}

double texture_gradient_ratio(imgpel** source, imgpel** recon, int width, int height) {
  // Sums the squared differences between horizontal neighbours in both pictures and returns the
  // root of their ratio. A source row of 10, 20, 10 gives 200 and a smoother reconstruction of 10,
  // 15, 10 gives 50, so the result is 0.5. Values below 1 mean that detail was lost.
  int64_t source_sum = 0, recon_sum = 0;
  for (int y = 0; y < height; ++y) {
    const imgpel* s = source[y];
    const imgpel* r = recon[y];
    for (int x = 1; x < width; ++x) {
      const int ds = (int)s[x] - (int)s[x - 1];
      const int dr = (int)r[x] - (int)r[x - 1];
      source_sum += ds * ds;
      recon_sum += dr * dr;
    }
  }
  // A flat source has no gradient to compare with: the weight stays unscaled.
  if (source_sum == 0) return 1.0;
  return sqrt((double)recon_sum / (double)source_sum);
}

int rounded_average_qp(int sum, int count) {
  // Without macroblocks there is no average, and 0 avoids the division.
  if (count <= 0) return 0;
  // Rounding works on the magnitude, so negative sums, possible at higher bit depths, round like
  // positive ones: 295 over 10 gives 30 and -295 over 10 gives -30. The sum is widened first, so
  // taking its absolute value cannot overflow.
  const int64_t magnitude = ((int64_t)std::abs((int64_t)sum) + count / 2) / count;
  return (int)(sum < 0 ? -magnitude : magnitude);
}

int64_t account_picture_bits(VideoParams* p_Vid, InputParams* p_Inp) {
  CodingStatistics* st = p_Vid->p_Stats;
  int64_t bits = 0;
  // Without rate control the returned count stays 0, while the totals by type below are still
  // kept.
  if (p_Inp->RateControlEnable) {
    QuadraticRateControl* quad = p_Vid->p_rc_quad;
    if ((p_Inp->PicInterlace || p_Inp->MbInterlace) && p_Inp->RCUpdateMode <= 3 && quad) {
      bits = st->filler_bits - st->filler_bits_closed - quad->bit_count_mark + st->slice_bits;
      quad->bit_count_mark = st->filler_bits + st->slice_bits;
    } else {
      bits = st->filler_bits - st->filler_bits_closed - st->slice_bits_closed + st->slice_bits;
    }
  }
  const int type = p_Vid->slice_type;
  if (type >= 0 && type < NUM_SLICE_TYPES) {
    // The totals by type hold slice bits alone; filler bits are part of the returned count but not
    // of these.
    st->bits_by_type[type] += st->slice_bits - st->slice_bits_closed;
    if (p_Inp->NumOfViews > 1) {
      const int x = current_view_index(p_Vid, p_Inp);
      st->view_bits_by_type[x][type] += st->view_bits[x] - st->view_bits_closed[x];
    }
  }
  return bits;
}

void close_picture_bit_counters(VideoParams* p_Vid) {
  CodingStatistics* st = p_Vid->p_Stats;
  // The next picture is measured from these values. The printed line, the accounting and the rate
  // control read the open difference, so closing has to come after them.
  st->slice_bits_closed = st->slice_bits;
  st->non_vcl_bits = 0;
  st->filler_bits_closed = st->filler_bits;
  if (p_Vid->p_Inp->NumOfViews > 1) {
    const int x = current_view_index(p_Vid, p_Vid->p_Inp);
    // The share of the picture is moved into the total of the view before it is cleared two lines
    // further on.
    st->view_nonvcl_bits[x] += st->view_picture_nvb[x];
    st->view_bits_closed[x] = st->view_bits[x];
    st->view_picture_nvb[x] = 0;
    st->view_filler_bits_closed[x] = st->view_filler_bits[x];
  }
}

void update_last_intra_reference(VideoParams* p_Vid) {
  const CodingOrderFrame* cof = p_Vid->coding_order_frame;
  // Notes the latest intra reference picture, and the latest IDR picture if it is one. The frame
  // number does not go back: after 10, an intra reference numbered 8 leaves 10 in place, while the
  // frame counter is still updated.
  auto note = [p_Vid](bool intra_reference, bool idr) {
    if (!intra_reference) return;
    const int frame_no = std::max(p_Vid->last_i_ref_frame_no, p_Vid->frame_no);
    p_Vid->last_i_ref_frame_no = frame_no;
    p_Vid->last_i_ref_frame_counter = p_Vid->frame_counter;
    if (idr) {
      p_Vid->last_idr_ref_frame_no = frame_no;
      p_Vid->last_idr_ref_frame_counter = p_Vid->frame_counter;
    }
  };
  if (p_Vid->fld_flag) {
    for (const CodingOrderPicture* cop : {cof->top_pic, cof->bottom_pic})
      if (cop && cop->slice_count > 0 && cop->slice_types)
        note(cop->slice_types[0] == I_SLICE && cop->nal_reference_idc != 0, cop->idr_flag != 0);
    return;
  }
  // The planned frame picture has the more exact flag; the entry's own flag is used when there is
  // none.
  const int idr = cof->frame_pic ? cof->frame_pic->idr_flag : cof->idr_flag;
  note(p_Vid->slice_type == I_SLICE && p_Vid->nal_reference_idc != 0, idr != 0);
}

// ---------------------------------------------------------------------------
// Picture line
// ---------------------------------------------------------------------------

void print_first_frame_line(VideoParams* p_Vid, int ms) {
  // The line has to be printed before the counters it reads are cleared below.
  print_picture_line(p_Vid, "IDR", ms);
  CodingStatistics* st = p_Vid->p_Stats;
  InputParams* p_Inp = p_Vid->p_Inp;
  st->bits_by_type[I_SLICE] = st->slice_bits;
  if (p_Inp->NumOfViews > 1 && !p_Vid->fld_flag)
    st->view_bits_by_type[current_view_index(p_Vid, p_Inp)][I_SLICE] = st->slice_bits;
  // The amount now lives in the totals, and the running counters begin again at 0.
  // close_picture_bit_counters then closes them at 0, so the next picture is measured from there.
  for (int64_t& bits : st->view_bits) bits = 0;
  st->slice_bits = 0;
}

void print_intra_frame_line(VideoParams* p_Vid, int ms) {
  // The first match wins: a redundant picture shows R even if it is IDR, and IDR comes before SI.
  const char* label;
  if (redundant_picture(p_Vid))
    label = "R";
  else if (p_Vid->currentPicture && p_Vid->currentPicture->idr_flag)
    label = "IDR";
  else if (p_Vid->slice_type == SI_SLICE)
    label = "SI ";
  else
    label = " I ";
  print_picture_line(p_Vid, label, ms);
}

void print_p_frame_line(VideoParams* p_Vid, int ms) {
  // SP is tested first, so a redundant SP picture still shows as SP.
  const char* label = p_Vid->slice_type == SP_SLICE ? "SP "
                      : redundant_picture(p_Vid)    ? " R "
                                                    : " P ";
  print_picture_line(p_Vid, label, ms);
}

void print_b_frame_line(VideoParams* p_Vid, int ms) { print_picture_line(p_Vid, " B ", ms); }
