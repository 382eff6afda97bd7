/*
 * Scales 8-bit picture planes between two sizes fixed at setup, using separable filters, and
 * offers a 3x3 maximum filter that needs no setup. initSampleResize comes first: it stores the
 * sizes, allocates the work buffers and has the position tables computed. On the general path a
 * plane is copied into img_buffer, widened into resize_buffer, filtered there along rows and then
 * columns, clamped back and copied out. Depth planes enlarged exactly two times bypass those
 * buffers. The buffers belong to the record, so one record cannot serve two calls at once.
 */
#include "resample.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "memalloc.h"
#include "exit_codes.h"

// Some taps are negative, so a result can lie outside the range of its inputs;
// copyResizeBufferToPlane clamps for that reason.
const int kResizeTaps6[16][6] = {
    {0, 0, 32, 0, 0, 0},    {0, -2, 32, 2, 0, 0},   {1, -3, 31, 4, -1, 0},
    {1, -4, 30, 6, -1, 0},  {1, -4, 28, 9, -2, 0},  {1, -4, 27, 11, -3, 0},
    {1, -5, 25, 14, -3, 0}, {1, -5, 22, 17, -4, 1}, {1, -5, 20, 20, -5, 1},
    {1, -4, 17, 22, -5, 1}, {0, -3, 14, 25, -5, 1}, {0, -3, 11, 27, -4, 1},
    {0, -2, 9, 28, -4, 1},  {0, -1, 6, 30, -4, 1},  {0, -1, 4, 31, -3, 1},
    {0, 0, 2, 32, -2, 0},
};

// Linear interpolation in the six-tap layout: phase p gives 32 - 2p to the sample at the position
// and 2p to the next, so a result stays between these two.
const int kResizeTaps2[16][6] = {
    {0, 0, 32, 0, 0, 0},  {0, 0, 30, 2, 0, 0},  {0, 0, 28, 4, 0, 0},  {0, 0, 26, 6, 0, 0},
    {0, 0, 24, 8, 0, 0},  {0, 0, 22, 10, 0, 0}, {0, 0, 20, 12, 0, 0}, {0, 0, 18, 14, 0, 0},
    {0, 0, 16, 16, 0, 0}, {0, 0, 14, 18, 0, 0}, {0, 0, 12, 20, 0, 0}, {0, 0, 10, 22, 0, 0},
    {0, 0, 8, 24, 0, 0},  {0, 0, 6, 26, 0, 0},  {0, 0, 4, 28, 0, 0},  {0, 0, 2, 30, 0, 0},
};

namespace {

// count elements of the given size, or the out-of-memory exit with the label.
void* alloc_or_exit(int64_t count, size_t size, const char* label) {
  if (count <= 0 || (uint64_t)count > SIZE_MAX / size) exit_out_of_memory(label);
  void* p = malloc((size_t)count * size);
  if (!p) exit_out_of_memory(label);
  return p;
}

// Sizes of component k: luma, or both halved for chroma.
struct PlaneSizes {
  // stride is the row step of the work plane, taken from the larger width, because the same plane
  // holds the input and then the output.
  int in_width, in_height, out_width, out_height, stride;
};

PlaneSizes plane_sizes(const ResizeParams* r, int k) {
  if (k == 0) return {r->in_width, r->in_height, r->out_width, r->out_height, r->max_width};
  return {r->in_width >> 1, r->in_height >> 1, r->out_width >> 1, r->out_height >> 1,
          r->max_width >> 1};
}

void check_component(int k) {
  if (k < 0 || k > 2) {
    printf("invalid imgpel component\n");
    terminate_process(EXIT_UNSUPPORTED);
  }
}

// Source positions of the n outputs of one dimension of input size N, in
// 1/16 input sample: the centre of each output sample mapped onto the input,
// for chroma columns the point a quarter sample into it.
void fill_positions(int* pos, int N, int n, bool downsampling, bool chroma, bool columns) {
  for (int j = 0; j < n; ++j) {
    int64_t p;
    if (downsampling) {
      const int64_t centre = chroma && columns ? 4 : 8;
      // Halving 8 luma samples to 4 gives (32 + 2 + 128 * j) / 4: positions 8, 40, 72, 104, each
      // midway between two inputs. Equal sizes give 16 * j.
      p = (centre * (N - n) + n / 2 + 16 * (int64_t)N * j) / n;
    } else if (N == n) {
      // Equal sizes need their own case: in the formulas below the step would be exactly 65536,
      // which the 16-bit mask turns into 0. One dimension can stay equal while the other grows.
      p = 16 * (int64_t)j;
    } else if (!chroma) {
      // s is half the input step per output in 1/65536 sample, so 2 * s is the step; the shift by
      // 12 leaves sixteenths. 30720 is half a sample less 2048, which rounds to the nearest
      // sixteenth. From 4 to 8 samples s is 16384 and the positions start -4, 4, 12.
      const int64_t s = ((n / 2) + 32768 * (int64_t)N) / n & 0xFFFF;
      p = (s - 30720 + j * ((2 * s) & 0xFFFF)) >> 12;
    } else {
      // Here s is a quarter of the step, so columns start at a quarter step less a quarter sample,
      // and rows at half a step less half a sample. From 4 to 8 samples s is 8192: columns begin
      // -2, 6 and rows -4, 4.
      const int64_t s = ((n / 2) + 16384 * (int64_t)N) / n & 0xFFFF;
      p = ((columns ? s - 14336 : 2 * s - 30720) + j * ((4 * s) & 0xFFFF)) >> 12;
    }
    pos[j] = (int)p;
  }
}

// One filter pass over `count` lines of `length` samples each: line l starts
// at base + l * line_step, its samples are sample_step apart. Every line's
// outputs replace its first samples.
void filter_lines(ResizeParams* r, int* base, int count, ptrdiff_t line_step, ptrdiff_t sample_step,
                  int length, const int* positions, int outputs, const int (*taps)[6],
                  bool normalise) {
  // Outputs collect in tmp because later windows of the same line still read samples that the
  // first outputs would overwrite.
  int* tmp = r->resize_buffer_tmp;
  const int last = length - 1;
  for (int l = 0; l < count; ++l) {
    int* line = base + l * line_step;
    for (int k = 0; k < outputs; ++k) {
      const int p = positions[k];
      // The shift rounds down and the mask stays in 0 to 15 for negative positions too: -4 becomes
      // sample -1 with phase 12.
      const int i0 = p >> 4;
      const int* t = taps[p & 15];
      int sum = 0;
      // Taps beyond either end read the edge sample, so no window leaves the line.
      for (int m = 0; m < 6; ++m)
        sum += t[m] * line[std::clamp(i0 - 2 + m, 0, last) * sample_step];
      // The row pass leaves its sums scaled by 32 to keep precision, and the column pass divides
      // by 32 * 32 with rounding. A flat area of 100 becomes 3200, then 102400, then 100 again.
      tmp[k] = normalise ? (sum + 512) / 1024 : sum;
    }
    for (int k = 0; k < outputs; ++k) line[k * sample_step] = tmp[k];
  }
}

}  // namespace

int64_t initSampleResize(ResizeParams* r, int in_width, int in_height, int out_width,
                         int out_height) {
  // Equal sizes satisfy both tests and count as downsampling, whose positions then land on whole
  // samples.
  const bool down = out_width <= in_width && out_height <= in_height;
  const bool up = out_width >= in_width && out_height >= in_height;
  if (!down && !up) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "initSampleResize: resampling %dx%d to %dx%d would grow one dimension and shrink "
             "the other",
             in_width, in_height, out_width, out_height);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  // A size of 1 would halve to 0 for chroma, and alloc_or_exit would then report it as lack of
  // memory.
  if (std::min({in_width, in_height, out_width, out_height}) < 2) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "initSampleResize: resampling %dx%d to %dx%d needs sizes of at least 2x2", in_width,
             in_height, out_width, out_height);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  r->is_downsampling = down ? 1 : 0;
  r->in_width = in_width;
  r->in_height = in_height;
  r->out_width = out_width;
  r->out_height = out_height;
  r->max_width = std::max(in_width, out_width);
  r->max_height = std::max(in_height, out_height);
  r->in_stride[0] = in_width;
  r->in_stride[1] = r->in_stride[2] = in_width >> 1;
  r->out_stride[0] = out_width;
  r->out_stride[1] = r->out_stride[2] = out_width >> 1;
  r->clip_min = 0;
  r->clip_max = 255;
  r->buffer_stride = r->max_width;

  const int64_t area = (int64_t)r->max_width * r->max_height;
  const int64_t chroma_area = (int64_t)(r->max_width >> 1) * (r->max_height >> 1);
  // The scratch line serves rows and columns, hence the longer side.
  const int64_t line = std::max(r->max_width, r->max_height);
  r->resize_buffer = (int*)alloc_or_exit(area, sizeof(int),
                                         "initSampleResize: pDownsampingParas->resize_buffer");
  r->resize_buffer_tmp = (int*)alloc_or_exit(
      line, sizeof(int), "initSampleResize: pDownsampingParas->resize_buffer_tmp");
  r->img_buffer[0] = (imgpel*)alloc_or_exit(area, sizeof(imgpel),
                                            "initSampleResize: pDownsampingParas->img_buffer[0]");
  r->img_buffer[1] = (imgpel*)alloc_or_exit(chroma_area, sizeof(imgpel),
                                            "init_downsampling: pDownsampingParas->img_buffer[1]");
  r->img_buffer[2] = (imgpel*)alloc_or_exit(chroma_area, sizeof(imgpel),
                                            "init_downsampling: pDownsampingParas->img_buffer[2]");
  // Must follow the assignments above, since the tables depend on the sizes and is_downsampling.
  initResizePositions(r);
  const int64_t positions = out_width + (out_width >> 1) + out_height + (out_height >> 1);
  return area * (int64_t)(sizeof(int) + 1) + 2 * chroma_area + line * (int64_t)sizeof(int) +
         positions * (int64_t)sizeof(int);
}

void initResizePositions(ResizeParams* r) {
  const bool down = r->is_downsampling != 0;
  for (int c = 0; c < 2; ++c) {
    const PlaneSizes s = plane_sizes(r, c);
    r->x_positions[c] = (int*)alloc_or_exit(s.out_width, sizeof(int),
                                            "initResizePositions: x_positions");
    r->y_positions[c] = (int*)alloc_or_exit(s.out_height, sizeof(int),
                                            "initResizePositions: y_positions");
    fill_positions(r->x_positions[c], s.in_width, s.out_width, down, c != 0, true);
    fill_positions(r->y_positions[c], s.in_height, s.out_height, down, c != 0, false);
  }
}

void freeSampleResize(ResizeParams* r) {
  if (!r) return;
  free(r->resize_buffer);
  free(r->resize_buffer_tmp);
  for (imgpel* plane : r->img_buffer) free(plane);
  for (int c = 0; c < 2; ++c) {
    free(r->x_positions[c]);
    free(r->y_positions[c]);
  }
  free(r);
}

// Widens samples to int, since the passes keep sums there that can be negative or far above 255.
// Chroma planes step by half of max_width, resize_buffer by the full max_width.
void copyPlaneToResizeBuffer(ResizeParams* r, int component) {
  check_component(component);
  const PlaneSizes s = plane_sizes(r, component);
  for (int y = 0; y < s.in_height; ++y) {
    const imgpel* src = r->img_buffer[component] + (ptrdiff_t)y * s.stride;
    int* dst = r->resize_buffer + (ptrdiff_t)y * r->buffer_stride;
    for (int x = 0; x < s.in_width; ++x) dst[x] = src[x];
  }
}

// Clamps before narrowing, as a plain cast would wrap. Two samples of 255 between zeros at phase 8
// of the six-tap table weigh 40 / 32 and come out near 319, stored as 255.
void copyResizeBufferToPlane(ResizeParams* r, int component) {
  check_component(component);
  const PlaneSizes s = plane_sizes(r, component);
  for (int y = 0; y < s.out_height; ++y) {
    const int* src = r->resize_buffer + (ptrdiff_t)y * r->buffer_stride;
    imgpel* dst = r->img_buffer[component] + (ptrdiff_t)y * s.stride;
    for (int x = 0; x < s.out_width; ++x)
      dst[x] = (imgpel)std::clamp(src[x], r->clip_min, r->clip_max);
  }
}

// Expects the component's samples in resize_buffer and leaves the result there unclamped. The row
// pass covers the full input height because the column pass reads those rows.
void resizeComponent(ResizeParams* r, int chroma, int bilinear) {
  const PlaneSizes s = plane_sizes(r, chroma ? 1 : 0);
  const int c = chroma ? 1 : 0;
  const int(*taps)[6] = bilinear ? kResizeTaps2 : kResizeTaps6;
  // Rows: H rows of W samples become H rows of w (scale 32).
  filter_lines(r, r->resize_buffer, s.in_height, r->buffer_stride, 1, s.in_width,
               r->x_positions[c], s.out_width, taps, false);
  // Columns: w columns of H samples become w columns of h, normalised.
  filter_lines(r, r->resize_buffer, s.out_width, 1, r->buffer_stride, s.in_height,
               r->y_positions[c], s.out_height, taps, true);
}

void resizeComponents(ResizeParams* r, int component, int bilinear) {
  copyPlaneToResizeBuffer(r, component);
  resizeComponent(r, component != 0, bilinear);
  copyResizeBufferToPlane(r, component);
}

void upsampleBy2(imgpel** in, imgpel** out, int in_height, int in_width, int out_height,
                 int out_width) {
  auto put = [&](int y, int x, int v) {
    if (y < out_height && x < out_width) out[y][x] = (imgpel)v;
  };
  for (int i = 0; i < in_height; ++i) {
    const imgpel* row = in[i];
    const imgpel* below = i + 1 < in_height ? in[i + 1] : nullptr;
    for (int j = 0; j < in_width; ++j) {
      const int s00 = row[j];
      // Past the last column the sample repeats itself: 10, 13 becomes 10, 12, 13, 13.
      const int s01 = j + 1 < in_width ? row[j + 1] : s00;
      put(2 * i, 2 * j, s00);
      put(2 * i, 2 * j + 1, (s00 + s01 + 1) >> 1);
      // The last input row has nothing below to average with; its odd output row is filled after
      // the loops.
      if (!below) continue;
      const int s10 = below[j];
      if (j + 1 < in_width) {
        put(2 * i + 1, 2 * j, (s00 + s10 + 1) >> 1);
        put(2 * i + 1, 2 * j + 1, (s00 + s01 + s10 + below[j + 1] + 2) >> 2);
      } else {
        put(2 * i + 1, 2 * j, (s00 + s10 + 1) >> 1);
        put(2 * i + 1, 2 * j + 1, (s00 + s10 + 1) >> 1);
      }
    }
  }
  // The last output row repeats the one above it.
  const int last = 2 * in_height - 1;
  if (in_height > 0 && last < out_height)
    memcpy(out[last], out[last - 1], (size_t)std::min(2 * in_width, out_width));
}

// The depth flag also selects the two-tap table. On the general path only the plane that component
// names is filtered, and crop_and_resample_plane passes that plane alone.
void sampleResizeFrame(ResizeParams* r, imgpel** in_y, imgpel** in_u, imgpel** in_v,
                       imgpel** out_y, imgpel** out_u, imgpel** out_v, int component, int depth) {
  imgpel** in[3] = {in_y, in_u, in_v};
  imgpel** out[3] = {out_y, out_u, out_v};
  if (depth && r->out_width == 2 * r->in_width && r->out_height == 2 * r->in_height) {
    for (int k = 0; k < 3; ++k) {
      if (!in[k] || !out[k]) continue;
      const PlaneSizes s = plane_sizes(r, k);
      upsampleBy2(in[k], out[k], s.in_height, s.in_width, s.out_height, s.out_width);
    }
    return;
  }
  for (int k = 0; k < 3; ++k) {
    if (!in[k]) continue;
    const PlaneSizes s = plane_sizes(r, k);
    for (int y = 0; y < s.in_height; ++y)
      memcpy(r->img_buffer[k] + (ptrdiff_t)y * s.stride, in[k][y], (size_t)s.in_width);
  }
  resizeComponents(r, component, depth);
  for (int k = 0; k < 3; ++k) {
    if (!out[k]) continue;
    const PlaneSizes s = plane_sizes(r, k);
    for (int y = 0; y < s.out_height; ++y)
      memcpy(out[k][y], r->img_buffer[k] + (ptrdiff_t)y * s.stride, (size_t)s.out_width);
  }
}

void crop_and_resample_plane(imgpel** in, imgpel** out, int plane, int depth, ResizeParams* r,
                             int width, int height, int crop_left, int crop_right, int crop_top,
                             int crop_bottom) {
  check_component(plane);
  const int w = width - crop_left - crop_right, h = height - crop_top - crop_bottom;
  const PlaneSizes s = plane_sizes(r, plane);
  // Sizes are in the plane's own samples: with a record input 16 wide, a chroma plane 10 wide
  // cropped by 1 on each side gives 8, which equals 16 >> 1.
  if (w != s.in_width || h != s.in_height || crop_left < 0 || crop_top < 0) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "crop_and_resample_plane: the cropped plane %d of %dx%d is not the resampler's "
             "input of %dx%d",
             plane, w, h, s.in_width, s.in_height);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  imgpel** cropped = nullptr;
  imgpel** source = in;
  if (crop_left || crop_right || crop_top || crop_bottom) {
    get_mem2Dpel(&cropped, h, w);
    for (int y = 0; y < h; ++y) memcpy(cropped[y], in[crop_top + y] + crop_left, (size_t)w);
    source = cropped;
  }
  imgpel** planes_in[3] = {nullptr, nullptr, nullptr};
  imgpel** planes_out[3] = {nullptr, nullptr, nullptr};
  planes_in[plane] = source;
  planes_out[plane] = out;
  sampleResizeFrame(r, planes_in[0], planes_in[1], planes_in[2], planes_out[0], planes_out[1],
                    planes_out[2], plane, depth);
  if (cropped) free_mem2Dpel(cropped);
}

void max_filter_3x3(imgpel** plane, imgpel* scratch, int width, int height) {
  for (int y = 0; y < height; ++y) {
    // At an edge the same row or column is taken twice, which leaves the maximum unchanged.
    const imgpel* rows[3] = {plane[std::max(y - 1, 0)], plane[y],
                             plane[std::min(y + 1, height - 1)]};
    imgpel* out = scratch + (size_t)y * width;
    for (int x = 0; x < width; ++x) {
      const int left = std::max(x - 1, 0), right = std::min(x + 1, width - 1);
      imgpel m = 0;
      for (const imgpel* r : rows) m = std::max({m, r[left], r[x], r[right]});
      out[x] = m;
    }
  }
  // Written back only after the last row is filtered; otherwise the next row would read maxima and
  // large values would spread down the plane.
  for (int y = 0; y < height; ++y) std::copy_n(scratch + (size_t)y * width, width, plane[y]);
}
