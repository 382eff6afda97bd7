// Quality measures of the coded pictures.
#include "img_dist.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fatal.h"
#include "global.h"
#include "memalloc.h"
#include "quality.h"
#include "view_config.h"
#include "exit_codes.h"

namespace {

// 65536 times the BT.601 studio-range factors, and the offsets of the
// component's output bit depth.
struct YuvToRgb {
  // The scale is about 1.164, the stretch of the studio range to full range. An 8-bit white of 235
  // with neutral chroma gives (235 - 16) x 76284 = 16706196, which rounds and shifts to 255.
  int luma_scale = 76284;
  int v_to_r = 104595;
  int u_to_g = 25625;
  int v_to_g = 53281;
  int u_to_b = 132252;
  int luma_offset = 16;
  int chroma_offset = 128;
};
// File-wide state that set_yuv_to_rgb_coefficients fills for one component at a time. Until it has
// run for a component, that component's entry holds the 8-bit defaults.
YuvToRgb rgb_coefficients[2];  // texture, depth

const YuvToRgb& coefficients_of(const VideoParams* p_Vid) {
  return rgb_coefficients[p_Vid->is_depth ? 1 : 0];
}

// Window sums of one window, kept in integers.
struct WindowSums {
  int64_t a, b, aa, bb, ab;
};

// The window must lie wholly inside both planes, as nothing is clipped here.
inline WindowSums window_sums(imgpel** a, imgpel** b, int y0, int x0, int win_h, int win_w) {
  int64_t sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (int y = y0; y < y0 + win_h; ++y) {
    const imgpel* ra = a[y] + x0;
    const imgpel* rb = b[y] + x0;
    // Each row is summed in 32 bits and then folded into the 64-bit totals, so win_w times the
    // squared peak sample must fit in an int32_t. Eight samples of 255 reach only 520200.
    int32_t ra_sum = 0, rb_sum = 0, raa = 0, rbb = 0, rab = 0;
    for (int x = 0; x < win_w; ++x) {
      const int va = ra[x], vb = rb[x];
      ra_sum += va;
      rb_sum += vb;
      raa += va * va;
      rbb += vb * vb;
      rab += va * vb;
    }
    sa += ra_sum;
    sb += rb_sum;
    saa += raa;
    sbb += rbb;
    sab += rab;
  }
  return {sa, sb, saa, sbb, sab};
}

// Mean of f over the windows at every step-th row and column; a mean of at
// least 1.0 and below 1.01 is exactly 1.0. A plane smaller than the window
// has no window and gives 0.
template <typename F>
float mean_over_windows(imgpel** a, imgpel** b, int height, int width, int win_h, int win_w,
                        int step, F f) {
  // A step of 0 or less would keep the window loops from advancing.
  if (step < 1) step = 1;
  double total = 0.0;
  int64_t windows = 0;
  // Only complete windows count, so a remainder at the right or bottom edge may stay unmeasured.
  // Width 20 with window 8 and step 8 gives windows at 0 and 8, and columns 16 to 19 are in none.
  for (int y = 0; y + win_h <= height; y += step)
    for (int x = 0; x + win_w <= width; x += step) {
      total += f(window_sums(a, b, y, x, win_h, win_w));
      ++windows;
    }
  if (windows == 0) return 0.0f;
  const float mean = (float)(total / (double)windows);
  // Float rounding can carry the score of nearly identical planes slightly over 1, which this
  // hides. A mean of 1.01 or more passes through unchanged.
  return mean >= 1.0f && mean < 1.01f ? 1.0f : mean;
}

struct SsimConstants {
  float c1, c2;
};
// These are the usual SSIM stabilisers, (0.01 L)^2 and (0.03 L)^2 for peak value L. For L = 255
// they are about 6.5 and 58.5, and they keep the divisors above zero in black or flat windows.
SsimConstants ssim_constants(int max_value) {
  const float l2 = (float)max_value * (float)max_value;
  return {0.0001f * l2, 0.0009f * l2};
}

// The result indexes the per-type arrays, so a slice type outside them becomes -1, which
// type_count and update_average_by_type both accept.
int slice_type_index(const VideoParams* p_Vid) {
  const int t = p_Vid->slice_type;
  return t >= 0 && t < NUM_SLICE_TYPES ? t : -1;
}

int type_count(const VideoParams* p_Vid, int t) {
  return t >= 0 ? p_Vid->p_Stats->frame_count_by_type[t] : 0;
}

// Both counts must already include the current picture, because the averages treat the count as
// the number of values with the new one added. An unknown slice type still enters the overall
// average but no per-type one.
void update_averages(VideoParams* p_Vid, MetricRecord* record) {
  update_running_average(record, p_Vid->p_Dist->frame_count);
  const int t = slice_type_index(p_Vid);
  update_average_by_type(record, type_count(p_Vid, t), t);
}

// View index of the picture being measured, -1 when the view id is unknown.
int measured_view_index(const VideoParams* p_Vid) {
  const int x = lookup_view_index(p_Vid->p_Inp, p_Vid->view_id);
  return x >= 0 && x < MAX_NUM_VIEWS ? x : -1;
}

// The frame planes of the coded picture that are measured: the interleaved
// field pair, the first pass's frame picture (PicInterlace 2, separate colour
// planes) or the reconstruction.
void reconstruction_planes(VideoParams* p_Vid, imgpel** planes[3], bool field_pair,
                           bool first_pass_of_interlace) {
  // Planes that are not found stay null, and the callers test for that before they measure.
  planes[0] = planes[1] = planes[2] = nullptr;
  if (field_pair) {
    for (int k = 0; k < 3; ++k) planes[k] = p_Vid->field_assembly_planes[k];
    return;
  }
  const InputParams* p_Inp = p_Vid->p_Inp;
  StorablePicture* pic = p_Vid->recon_picture;
  // Separate colour planes select the first pass's picture whatever the caller passes, whereas
  // PicInterlace 2 does so only when the caller asks for it.
  const bool first_pass =
      p_Inp->SeparateColourPlane || (first_pass_of_interlace && p_Inp->PicInterlace == 2);
  // When the first pass has left no picture, the current reconstruction stays selected.
  if (first_pass && p_Vid->enc_frame_picture &&
      p_Vid->enc_frame_picture[0])
    pic = p_Vid->enc_frame_picture[0];
  if (!pic) return;
  planes[0] = pic->imgY;
  if (pic->imgUV) {
    planes[1] = pic->imgUV[0];
    planes[2] = pic->imgUV[1];
  }
}

bool has_chroma(const VideoParams* p_Vid) { return p_Vid->colour_format != YUV400; }

}  // namespace

// ---------------------------------------------------------------------------
// Averages
// ---------------------------------------------------------------------------

void update_running_average(MetricRecord* record, int count) {
  // A count of 0 would divide by zero, so the record is left as it was.
  if (count <= 0) return;
  const float n = (float)count;
  // The old average is weighted by the n - 1 values before this one. An average of 40 over three
  // pictures and a new value of 44 give (3 x 40 + 44) / 4 = 41. With n = 1 the old average drops
  // out, so it needs no reset beforehand.
  for (int k = 0; k < 3; ++k)
    record->average[k] = ((n - 1.0f) * record->average[k] + record->value[k]) / n;
}

// Same recurrence as update_running_average, on the row of one slice type. The range test protects
// the array index and also absorbs the -1 of slice_type_index.
void update_average_by_type(MetricRecord* record, int count, int slice_type) {
  if (count <= 0 || slice_type < 0 || slice_type >= NUM_SLICE_TYPES) return;
  const float n = (float)count;
  float* average = record->average_by_type[slice_type];
  for (int k = 0; k < 3; ++k) average[k] = ((n - 1.0f) * average[k] + record->value[k]) / n;
}

// ---------------------------------------------------------------------------
// PSNR
// ---------------------------------------------------------------------------

void compute_psnr(VideoParams* p_Vid, FramePlanes* source, FramePlanes* recon, MetricRecord* sse,
                  MetricRecord* psnr) {
  // The source's format sets the size, peak and plane count for both pictures, so the
  // reconstruction must have planes at least that large.
  const PictureFormat& f = source->format;
  const int planes = f.colour_format != YUV400 ? 3 : 1;
  for (int k = 0; k < planes; ++k) {
    // Both chroma planes take their dimensions from entry 1.
    const int size_index = k == 2 ? 1 : k;
    // A missing plane is passed over, and its values in the two records stay as they were.
    if (!source->planes[k] || !recon->planes[k]) continue;
    const int64_t s = block_sse(source->planes[k], recon->planes[k], 0, 0, f.height[size_index],
                                f.width[size_index]);
    sse->value[k] = (float)s;
    psnr->value[k] = psnr_from_sse(f.max_value_sq[k], f.plane_size[k], sse->value[k]);
  }
  DistortionTotals* d = p_Vid->p_Dist;
  update_averages(p_Vid, sse);
  update_averages(p_Vid, psnr);
  // With a single view, or a view id that is not known, only the overall records are updated.
  const int x = p_Vid->p_Inp->NumOfViews > 1 ? measured_view_index(p_Vid) : -1;
  if (x < 0) return;
  // The RGB measures go to the view's RGB records.
  const bool rgb = psnr == &d->psnr_rgb;
  ViewMetrics& view = d->view_metrics[x];
  MetricRecord* view_sse = rgb ? &view.sse_rgb : &view.sse;
  MetricRecord* view_psnr = rgb ? &view.psnr_rgb : &view.psnr;
  // The view's record receives this picture's values first, because the averaging below reads them
  // from there. It divides by the view's own picture count, not the overall one.
  for (int k = 0; k < 3; ++k) {
    view_sse->value[k] = sse->value[k];
    view_psnr->value[k] = psnr->value[k];
  }
  update_running_average(view_sse, d->view_frame_count[x]);
  update_running_average(view_psnr, d->view_frame_count[x]);
}

// ---------------------------------------------------------------------------
// SSIM and MS-SSIM
// ---------------------------------------------------------------------------

float compute_ssim_plane(VideoParams* p_Vid, InputParams* p_Inp, imgpel** a, imgpel** b,
                         int height, int width, int win_height, int win_width, int component) {
  // Per window this is the single-scale SSIM, luminance term times contrast-structure term, with
  // variances divided by n. Identical planes give 1, since the covariance then equals both
  // variances and the means agree.
  const SsimConstants c = ssim_constants(p_Vid->max_sample_value[component]);
  const float n = (float)(win_width * win_height);
  return mean_over_windows(a, b, height, width, win_height, win_width, p_Inp->SSIMOverlapSize,
                           [c, n](const WindowSums& s) {
                             const float ma = (float)s.a / n, mb = (float)s.b / n;
                             // Variance comes from the sums alone, as (sum of squares - sum x
                             // mean) / n. Samples 1, 1, 3, 3 have sum 8, squares 20 and mean 2,
                             // hence (20 - 16) / 4 = 1.
                             const float var_a = ((float)s.aa - (float)s.a * ma) / n;
                             const float var_b = ((float)s.bb - (float)s.b * mb) / n;
                             const float cov = ((float)s.ab - (float)s.b * ma) / n;
                             const double num =
                                 (double)(2.0f * cov + c.c2) * (double)(2.0f * ma * mb + c.c1);
                             const float den = (var_a + var_b + c.c2) * (ma * ma + mb * mb + c.c1);
                             return (float)(num / den);
                           });
}

// Contrast and structure in one ratio without the luminance term, which compute_ms_ssim_plane
// applies only at the coarsest scale.
float ms_ssim_contrast_structure(imgpel** a, imgpel** b, int height, int width, int win_height,
                                 int win_width, int step, int max_value) {
  const SsimConstants c = ssim_constants(max_value);
  const float n = (float)(win_width * win_height);
  // Variances here are divided by n - 1, unlike in compute_ssim_plane, so a window must hold at
  // least two samples.
  const float n1 = n - 1.0f;
  return mean_over_windows(a, b, height, width, win_height, win_width, step,
                           [c, n, n1](const WindowSums& s) {
                             const float ma = (float)s.a / n, mb = (float)s.b / n;
                             const float var_a = ((float)s.aa - (float)s.a * ma) / n1;
                             const float var_b = ((float)s.bb - (float)s.b * mb) / n1;
                             const float cov = ((float)s.ab - (float)s.b * ma) / n1;
                             return (2.0f * cov + c.c2) / (var_a + var_b + c.c2);
                           });
}

// Compares the window means only, so differences in detail with equal means still score 1.
float ms_ssim_luminance(imgpel** a, imgpel** b, int height, int width, int win_height,
                        int win_width, int step, int max_value) {
  const SsimConstants c = ssim_constants(max_value);
  const float n = (float)(win_width * win_height);
  return mean_over_windows(a, b, height, width, win_height, win_width, step,
                           [c, n](const WindowSums& s) {
                             const float ma = (float)s.a / n, mb = (float)s.b / n;
                             return (2.0f * ma * mb + c.c1) / (ma * ma + mb * mb + c.c1);
                           });
}

namespace {

// Mirror without repeating the edge sample, held inside the line.
inline int mirrored(int i, int n) {
  // With n = 8, index -2 becomes 2 and index 8 becomes 14 - 8 = 6.
  if (i < 0) i = -i;
  if (i >= n) i = 2 * n - 2 - i;
  // On very short lines the reflection can itself leave the line. With n = 2, index 3 mirrors to
  // -1 and is held at 0.
  return std::clamp(i, 0, n - 1);
}

// Output sample i lies midway between input samples 2i and 2i + 1, which carry the two weights of
// 28.
inline int six_tap(const int* line, int i, int n) {
  static const int taps[6] = {1, 3, 28, 28, 3, 1};
  int sum = 0;
  for (int t = 0; t < 6; ++t) sum += taps[t] * line[mirrored(2 * i - 2 + t, n)];
  // The taps add up to 64, so the shift restores the scale and a flat line of 100 stays 100. With
  // no negative tap the result cannot leave the input's range, so no clipping is needed; fractions
  // are dropped.
  return sum >> 6;
}

}  // namespace

// Halves a plane in both directions, rounding odd sizes down. The output may be the input plane
// itself, which compute_ms_ssim_plane relies on.
void ms_ssim_downsample(imgpel** in, imgpel** out, int height, int width) {
  const int out_h = height / 2, out_w = width / 2;
  if (out_h <= 0 || out_w <= 0) return;
  // Rows first into an integer plane of height x out_w, then the columns.
  std::vector<int> line((size_t)std::max(width, height));
  // Holds the whole horizontal pass before the first output sample is written. Filtering straight
  // into the output would overwrite rows still to be read when both planes are the same.
  std::vector<int> rows((size_t)height * (size_t)out_w);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) line[(size_t)x] = in[y][x];
    for (int i = 0; i < out_w; ++i) rows[(size_t)y * out_w + i] = six_tap(line.data(), i, width);
  }
  for (int x = 0; x < out_w; ++x) {
    for (int y = 0; y < height; ++y) line[(size_t)y] = rows[(size_t)y * out_w + x];
    for (int i = 0; i < out_h; ++i) out[i][x] = (imgpel)six_tap(line.data(), i, height);
  }
}

// Multiplies the contrast-structure scores of five scales, each raised to its weight, and the
// luminance score of the smallest scale. The first scale is the full plane, and each later one
// halves the one before.
float compute_ms_ssim_plane(VideoParams* p_Vid, InputParams* p_Inp, imgpel** a, imgpel** b,
                            int height, int width, int win_height, int win_width, int component) {
  // The customary MS-SSIM exponents from finest to coarsest scale, adding up to about 1. The last
  // one serves both terms of the coarsest scale.
  static const double weights[5] = {0.0448, 0.2856, 0.3001, 0.2363, 0.1333};
  const int max_value = p_Vid->max_sample_value[component];
  const int step = p_Inp->SSIMOverlapSize;
  const float cs0 =
      ms_ssim_contrast_structure(a, b, height, width, win_height, win_width, step, max_value);
  float result = (float)std::pow((double)cs0, weights[0]);
  int h = height / 2, w = width / 2;
  // A plane that cannot be halved returns the score of the first scale alone, before anything is
  // allocated.
  if (h <= 0 || w <= 0) return result;
  imgpel** da = nullptr;
  imgpel** db = nullptr;
  // One pair of half-size planes serves all the smaller scales, since each later halving writes
  // into the top left corner of the same buffer.
  get_mem2Dpel(&da, h, w);
  get_mem2Dpel(&db, h, w);
  ms_ssim_downsample(a, da, height, width);
  ms_ssim_downsample(b, db, height, width);
  for (int j = 1; j <= 4; ++j) {
    // The window shrinks with the plane, because a plane smaller than its window would score 0 and
    // wipe out the product. A 32x32 plane runs through 16, 8, 4 and 2, so an 8x8 window becomes 8,
    // 8, 4 and 2.
    const int wh = std::min(win_height, h), ww = std::min(win_width, w);
    const float cs = ms_ssim_contrast_structure(da, db, h, w, wh, ww, step, max_value);
    result = result * (float)std::pow((double)cs, weights[j]);
    if (j < 4) {
      ms_ssim_downsample(da, da, h, w);
      ms_ssim_downsample(db, db, h, w);
      h /= 2;
      w /= 2;
      // Leaves the loop rather than the function, so that both buffers are still freed.
      if (h <= 0 || w <= 0) break;
    } else {
      const float l = ms_ssim_luminance(da, db, h, w, wh, ww, step, max_value);
      result = result * (float)std::pow((double)l, weights[4]);
    }
  }
  free_mem2Dpel(da);
  free_mem2Dpel(db);
  return result;
}

namespace {

// Signature shared by compute_ssim_plane and compute_ms_ssim_plane. Heights come before widths,
// for the plane and for the window, and swapping them would still compile.
typedef float (*PlaneMeasureFn)(VideoParams*, InputParams*, imgpel**, imgpel**, int, int, int,
                                int, int);

// Runs one measure over the planes present and then updates the averages once. Luma uses 8x8
// windows and the other planes use the macroblock's chroma size, which holds for G and B too when
// RGB planes are passed.
void measure_planes(VideoParams* p_Vid, InputParams* p_Inp, FramePlanes* source,
                    FramePlanes* recon, MetricRecord* record, PlaneMeasureFn measure) {
  const PictureFormat& f = source->format;
  if (source->planes[0] && recon->planes[0])
    record->value[0] =
        measure(p_Vid, p_Inp, source->planes[0], recon->planes[0], f.height[0], f.width[0], 8, 8, 0);
  if (f.colour_format != YUV400)
    for (int k = 1; k < 3; ++k)
      if (source->planes[k] && recon->planes[k])
        record->value[k] = measure(p_Vid, p_Inp, source->planes[k], recon->planes[k], f.height[1],
                                   f.width[1], p_Vid->MbHeightC, p_Vid->MbWidthC, k);
  update_averages(p_Vid, record);
}

}  // namespace

void compute_ssim(VideoParams* p_Vid, InputParams* p_Inp, FramePlanes* source, FramePlanes* recon,
                  MetricRecord* record) {
  measure_planes(p_Vid, p_Inp, source, recon, record, compute_ssim_plane);
}

void compute_ms_ssim(VideoParams* p_Vid, InputParams* p_Inp, FramePlanes* source,
                     FramePlanes* recon, MetricRecord* record) {
  measure_planes(p_Vid, p_Inp, source, recon, record, compute_ms_ssim_plane);
}

// ---------------------------------------------------------------------------
// RGB
// ---------------------------------------------------------------------------

void set_yuv_to_rgb_coefficients(VideoParams* p_Vid, InputParams* p_Inp) {
  // Has to run for each component before its pictures are converted, as is_depth selects the entry
  // written.
  YuvToRgb& c = rgb_coefficients[p_Vid->is_depth ? 1 : 0];
  c = YuvToRgb();
  const int d = p_Inp->OutputBitDepthLuma;
  // The offsets grow with the bit depth while the factors stay the same. At 10 bits they are 16 <<
  // 2 = 64 and 1 << 9 = 512.
  c.luma_offset = d >= 8 ? 16 << (d - 8) : 16;
  c.chroma_offset = d >= 1 ? 1 << (d - 1) : 128;
}

// The RGB planes must already exist at luma size. Subsampled chroma is repeated, not interpolated:
// in 4:2:0, luma columns 6 and 7 both read chroma column 3.
void convert_picture_to_rgb(VideoParams* p_Vid, FramePlanes* yuv, FramePlanes* rgb) {
  const YuvToRgb& c = coefficients_of(p_Vid);
  const PictureFormat& f = yuv->format;
  int shift_y = 0, shift_x = 0;
  switch (p_Vid->colour_format) {
    case YUV420: shift_y = shift_x = 1; break;
    case YUV422: shift_x = 1; break;
    default: break;
  }
  const int max = f.max_value[0];
  // Without chroma both differences count as 0, so the result is grey with equal R, G and B.
  const bool chroma = f.colour_format != YUV400 && yuv->planes[1] && yuv->planes[2];
  for (int i = 0; i < f.height[0]; ++i) {
    const imgpel* y_row = yuv->planes[0][i];
    const imgpel* u_row = chroma ? yuv->planes[1][i >> shift_y] : nullptr;
    const imgpel* v_row = chroma ? yuv->planes[2][i >> shift_y] : nullptr;
    for (int j = 0; j < f.width[0]; ++j) {
      const int yp = (y_row[j] - c.luma_offset) * c.luma_scale;
      const int up = chroma ? u_row[j >> shift_x] - c.chroma_offset : 0;
      const int vp = chroma ? v_row[j >> shift_x] - c.chroma_offset : 0;
      // Adding 32768, half of 65536, rounds to nearest before the shift. Sums below zero or above
      // the peak occur for valid YUV input, hence the clamps before the narrowing to imgpel.
      const int r = (yp + c.v_to_r * vp + 32768) >> 16;
      const int g = (yp - c.u_to_g * up - c.v_to_g * vp + 32768) >> 16;
      const int b = (yp + c.u_to_b * up + 32768) >> 16;
      rgb->planes[0][i][j] = (imgpel)std::clamp(r, 0, max);
      rgb->planes[1][i][j] = (imgpel)std::clamp(g, 0, max);
      rgb->planes[2][i][j] = (imgpel)std::clamp(b, 0, max);
    }
  }
  // The luma format is copied first and then overridden, so that all three planes are described as
  // full size. The measures take plane count and sizes from this format and would otherwise treat
  // G and B as subsampled.
  rgb->format = f;
  rgb->format.colour_format = YUV444;
  rgb->format.colour_model = 1;
  for (int k = 1; k < 3; ++k) {
    rgb->format.width[k] = f.width[0];
    rgb->format.height[k] = f.height[0];
    rgb->format.plane_size[k] = f.plane_size[0];
    rgb->format.bit_depth[k] = f.bit_depth[0];
    rgb->format.max_value[k] = f.max_value[0];
    rgb->format.max_value_sq[k] = f.max_value_sq[0];
  }
}

// All three planes get luma size, as RGB has no subsampling. Their presence is also what lets
// compute_coded_picture_quality take the RGB measures.
void alloc_rgb_planes(VideoParams* p_Vid, InputParams*) {
  for (FramePlanes* planes : {&p_Vid->rgb_source, &p_Vid->rgb_reconstruction})
    for (int k = 0; k < 3; ++k) get_mem2Dpel(&planes->planes[k], p_Vid->height, p_Vid->width);
}

// Clearing the pointers makes a second call harmless and turns the RGB measures off.
void free_rgb_planes(VideoParams* p_Vid) {
  for (FramePlanes* planes : {&p_Vid->rgb_source, &p_Vid->rgb_reconstruction})
    for (int k = 0; k < 3; ++k)
      if (planes->planes[k]) {
        free_mem2Dpel(planes->planes[k]);
        planes->planes[k] = nullptr;
      }
}

// ---------------------------------------------------------------------------
// The coded picture
// ---------------------------------------------------------------------------

void compute_coded_picture_quality(VideoParams* p_Vid, FramePlanes* source) {
  InputParams* p_Inp = p_Vid->p_Inp;
  const bool field_pair = p_Vid->fld_flag != 0;
  imgpel** recon[3];
  reconstruction_planes(p_Vid, recon, field_pair, true);

  // print_per_view_psnr needs this luma once all views are coded, so it is copied before the
  // Verbose exit and before any depth mapping.
  if (p_Vid->is_depth && (p_Inp->PreJVFMode || p_Inp->InLoopJVF)) {
    const int x = measured_view_index(p_Vid);
    if (x >= 0 && p_Vid->view_recon_luma_copy[x] && recon[0])
      for (int y = 0; y < p_Vid->height; ++y)
        memcpy(p_Vid->view_recon_luma_copy[x][y], recon[0][y], (size_t)p_Vid->width);
  }
  if (p_Inp->Verbose == 0) return;

  FramePlanes& src = p_Vid->measured_source;
  FramePlanes& rec = p_Vid->measured_reconstruction;
  // Both descriptions only borrow plane pointers; no samples are copied, and the planes keep their
  // owners.
  src.format = rec.format = p_Inp->output_format;
  for (int k = 0; k < 3; ++k) src.planes[k] = source->planes[k];
  for (int k = 0; k < 3; ++k) rec.planes[k] = recon[k];
  if (!has_chroma(p_Vid))
    src.planes[1] = src.planes[2] = rec.planes[1] = rec.planes[2] = nullptr;
  if (!src.planes[0] || !rec.planes[0]) return;

  imgpel** mapped = nullptr;
  // Depth is compared after the lookup table is applied to the reconstruction. A temporary plane
  // takes the result, so the coded picture itself is not altered.
  if (p_Vid->is_depth && p_Vid->nonlinear_depth_model.count > 0) {
    get_mem2Dpel(&mapped, p_Vid->height, p_Vid->width);
    standin_apply_nonlinear_depth_lut(mapped, rec.planes[0], p_Vid->width, p_Vid->height,
                              p_Vid->nonlinear_depth_model.count,
                              (const int8_t*)p_Vid->nonlinear_depth_model.points, 0);
    rec.planes[0] = mapped;
  }

  DistortionTotals* d = p_Vid->p_Dist;
  compute_psnr(p_Vid, &src, &rec, &d->sse, &d->psnr);
  if (p_Inp->DistortionSSIM == 1) compute_ssim(p_Vid, p_Inp, &src, &rec, &d->ssim);
  if (p_Inp->DistortionMS_SSIM == 1) compute_ms_ssim(p_Vid, p_Inp, &src, &rec, &d->ms_ssim);

  if (p_Inp->DistortionYUVtoRGB == 1 && p_Vid->rgb_source.planes[0] &&
      p_Vid->rgb_reconstruction.planes[0]) {
    // Both conversions must come before the RGB measures, which read the planes and the format
    // written here.
    convert_picture_to_rgb(p_Vid, &src, &p_Vid->rgb_source);
    convert_picture_to_rgb(p_Vid, &rec, &p_Vid->rgb_reconstruction);
    // compute_psnr recognises the RGB case by the address of psnr_rgb. Passing another record
    // would send the results to the view's YUV entries.
    compute_psnr(p_Vid, &p_Vid->rgb_source, &p_Vid->rgb_reconstruction, &d->sse_rgb,
                 &d->psnr_rgb);
    if (p_Inp->DistortionSSIM == 1)
      compute_ssim(p_Vid, p_Inp, &p_Vid->rgb_source, &p_Vid->rgb_reconstruction, &d->ssim_rgb);
    if (p_Inp->DistortionMS_SSIM == 1)
      compute_ms_ssim(p_Vid, p_Inp, &p_Vid->rgb_source, &p_Vid->rgb_reconstruction,
                      &d->ms_ssim_rgb);
  }
  if (mapped) free_mem2Dpel(mapped);
}

// Stores only the squared error of each plane, leaving PSNR and averages alone. Unlike
// compute_coded_picture_quality it does not switch to the first pass's picture for PicInterlace 2.
void store_picture_sse(VideoParams* p_Vid, FramePlanes* source) {
  const InputParams* p_Inp = p_Vid->p_Inp;
  const PictureFormat& f = p_Inp->output_format;
  imgpel** recon[3];
  reconstruction_planes(p_Vid, recon, p_Vid->field_coding_flag != 0, false);
  const int planes = has_chroma(p_Vid) ? 3 : 1;
  float* value = p_Vid->p_Dist->sse.value;
  for (int k = 0; k < planes; ++k) {
    const int s = k == 2 ? 1 : k;
    if (!source->planes[k] || !recon[k]) continue;
    value[k] = (float)block_sse(source->planes[k], recon[k], 0, 0, f.height[s], f.width[s]);
  }
  if (p_Vid->field_coding_flag == 0)
    for (int k = 0; k < 3; ++k) p_Vid->measured_source.planes[k] = source->planes[k];
}

void print_per_view_psnr(VideoParams* p_Vid) {
  InputParams* p_Inp = p_Vid->p_Inp;
  const int views = std::min(p_Inp->NumOfViews, MAX_NUM_VIEWS);
  const int x = measured_view_index(p_Vid);
  // Waits for the last view, when the earlier views have had their turn to leave copies, and then
  // handles all views in one go.
  if (views < 1 || x != views - 1) return;
  // Separate totals, so these late luma results do not enter the averages in p_Dist.
  DistortionTotals* d = p_Vid->p_Dist_recompute;
  const int w = p_Vid->width, h = p_Vid->height;
  const int max = p_Vid->max_sample_value[0];
  for (int v = 0; v < views; ++v) {
    imgpel** src = p_Vid->view_luma_copy[v];
    imgpel** rec = p_Vid->view_recon_luma_copy[v];
    // A view without both copies is neither printed nor counted.
    if (!src || !rec) continue;
    imgpel** mapped = nullptr;
    // The stored copy was taken before mapping, so the table has to be applied again here.
    if (p_Vid->nonlinear_depth_model.count > 0) {
      get_mem2Dpel(&mapped, h, w);
      standin_apply_nonlinear_depth_lut(mapped, rec, w, h, p_Vid->nonlinear_depth_model.count,
                                (const int8_t*)p_Vid->nonlinear_depth_model.points, 0);
      rec = mapped;
    }
    const float sse = (float)block_sse(src, rec, 0, 0, h, w);
    if (mapped) free_mem2Dpel(mapped);
    const float psnr = psnr_from_sse(max * max, (int64_t)w * h, sse);
    d->sse.value[0] = d->view_metrics[v].sse.value[0] = sse;
    d->psnr.value[0] = d->view_metrics[v].psnr.value[0] = psnr;
    // The picture line is kept in two halves, and the PSNR known only now is printed between them.
    // A missing half prints as nothing.
    const char* first = p_Vid->picture_line_buffer[v][0];
    const char* second = p_Vid->picture_line_buffer[v][1];
    printf("%s %7.3f %s", first ? first : "", psnr, second ? second : "");
    // Raised before averaging because the count must include the new value. It goes up once per
    // view, so the overall average runs over the pictures of all views.
    ++d->frame_count;
    update_running_average(&d->sse, d->frame_count);
    update_running_average(&d->psnr, d->frame_count);
    ++d->view_frame_count[v];
    update_running_average(&d->view_metrics[v].sse, d->view_frame_count[v]);
    update_running_average(&d->view_metrics[v].psnr, d->view_frame_count[v]);
  }
}

// Four halvings take 32 down to 2, the smallest size whose window still has samples to spare for
// the n - 1 divisor. A side of 31 would go 15, 7, 3, 1.
void check_ms_ssim_plane_sizes(InputParams* p_Inp) {
  if (p_Inp->DistortionMS_SSIM != 1) return;
  const PictureFormat& f = p_Inp->output_format;
  // Checking one chroma plane is enough, as both share the dimensions of entry 1.
  const int planes = f.colour_format != YUV400 ? 2 : 1;
  for (int k = 0; k < planes; ++k)
    if (f.width[k] < 32 || f.height[k] < 32) {
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
               "DistortionMS_SSIM needs planes of at least 32x32 samples; the %s plane is %dx%d.",
               k == 0 ? "luma" : "chroma", f.width[k], f.height[k]);
      fatal_error(fatal_message_buffer, EXIT_PARAMETER);
    }
}
