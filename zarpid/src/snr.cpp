// Comparison of decoded frames with a reference YUV file.
#include "snr.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fatal.h"
#include "list_init.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "quality.h"
#include "exit_codes.h"

namespace {

// Luma samples per chroma sample, across and down, indexed by chroma_format_idc. Entry 0 stands
// for 4:0:0, where a factor of 1 makes the crop offsets count single luma samples.
constexpr int kSubWidthC[4] = {1, 2, 2, 1};
constexpr int kSubHeightC[4] = {1, 2, 1, 1};

// An index outside 0 to 3 is shown as 4:2:0, the same fallback that crop_offsets uses for its
// factors.
const char* chroma_format_name(int idc) {
  static const char* names[4] = {"4:0:0", "4:2:0", "4:2:2", "4:4:4"};
  return idc >= 0 && idc < 4 ? names[idc] : "4:2:0";
}

// Left and top crop offsets of the luma (entry 0) and chroma (entry 1) planes.
void crop_offsets(const StorablePicture* p, int left[2], int top[2]) {
  left[0] = left[1] = top[0] = top[1] = 0;
  if (!p->frame_cropping_flag) return;
  const int f = p->chroma_format_idc >= 0 && p->chroma_format_idc < 4 ? p->chroma_format_idc : 1;
  // Vertical crop units double when the sequence may contain field coding. With 4:2:0,
  // frame_mbs_only_flag 0 and frame_crop_top_offset 2, luma skips 2 * 2 * 2 = 8 rows and chroma 2
  // * 2 = 4.
  const int field_factor = 2 - p->frame_mbs_only_flag;
  left[0] = kSubWidthC[f] * p->frame_crop_left_offset;
  top[0] = kSubHeightC[f] * field_factor * p->frame_crop_top_offset;
  left[1] = p->frame_crop_left_offset;
  top[1] = field_factor * p->frame_crop_top_offset;
}

// 1 when the reference picture of the layer's base view is p.
bool is_base_view(VideoParams* p_Vid, const StorablePicture* p) {
  return p->layer != DEPTH_LAYER && get_view_order_index(p_Vid, p->view_id) == 0;
}

// lseek reports failure as (off_t)-1; any other result is the new position.
bool seek_to(int fd, off_t offset, int whence) { return lseek(fd, offset, whence) != (off_t)-1; }

}  // namespace

int64_t compute_plane_sse(imgpel** first, imgpel** second, int offset1, int offset2, int rows,
                          int columns) {
  return block_sse(first, second, offset1, offset2, rows, columns);
}

void read_samples_into_plane(imgpel** plane, const byte* buffer, int width, int height,
                             int bytes_per_sample) {
  // The rows are copied bytewise, so a sample must occupy exactly one byte.
  if (bytes_per_sample != 1)
    fatal_error(
        "Source picture has higher bit depth than imgpel data type. \nPlease recompile with "
        "larger data type for imgpel.",
        EXIT_BITSTREAM);
  for (int i = 0; i < height; ++i) memcpy(plane[i], buffer + (size_t)i * width, (size_t)width);
}

void update_frame_number_from_poc(VideoParams* p_Vid, StorablePicture* p) {
  const int scale = p_Vid->p_Inp && p_Vid->p_Inp->POCScale > 0 ? p_Vid->p_Inp->POCScale : 1;
  // The division truncates, so with scale 2 both order counts 0 and 1 give q = 0. ref_offset stays
  // in p_Vid until the base view next reaches q = 0. With ref_poc_gap 2, scale 2 and 30 frames
  // counted, the offset becomes 30, and order count 8 then maps to frame 34.
  const int q = p->poc / scale;
  // At order count 0 of the base view the frames decoded so far, all of the
  // base view's pictures, continue the reference file's frame index.
  if (q == 0 && is_base_view(p_Vid, p))
    p_Vid->ref_offset = p_Vid->ref_poc_gap * (p_Vid->frame_number + p_Vid->non_ref_b_count) / scale;
  p_Vid->output_frame_number = p_Vid->ref_offset + q;
}

// The checks come before any file access, so a picture that cannot be compared leaves the file and
// its record untouched. picture_count is read here but not advanced: it has to equal the number of
// pictures already averaged.
void find_snr(VideoParams* p_Vid, StorablePicture* p, int* ref_file) {
  const int v = get_view_order_index(p_Vid, p->view_id);
  if (v < 0 || v >= MAX_NUM_VIEWS || *ref_file == -1) return;
  // The records lie layer after layer, MAX_NUM_VIEWS to each, which is why v is range-checked
  // first. Any layer other than DEPTH_LAYER shares the texture records.
  SnrRecord* snr = &p_Vid->snr[(p->layer == DEPTH_LAYER ? DEPTH_LAYER : TEXTURE_LAYER) * MAX_NUM_VIEWS + v];
  const InputParams* p_Inp = p_Vid->p_Inp;
  const PictureFormat& f = p_Inp->output_format;
  const int b = p_Vid->output_sample_bits / 8;
  const SeqParamSet* sps = p_Vid->active_sps;
  // matrix_coefficients 0 signals RGB coded as G, B, R. The seeks below fetch the file's planes in
  // the order second, third, first to match, which relies on three planes of equal size.
  const bool rgb = sps && sps->vui_seq_parameters.matrix_coefficients == 0;

  int left[2], top[2];
  crop_offsets(p, left, top);
  const int planes = p->chroma_format_idc == 0 ? 1 : 3;
  // The cropped picture has to lie within the decoded planes and the
  // reference planes.
  for (int k = 0; k < planes; ++k) {
    const int c = k ? 1 : 0;
    const int pic_w = c ? p->chroma_width : p->luma_width;
    const int pic_h = c ? p->chroma_height : p->luma_height;
    const int ref_w = c ? p_Vid->chroma_width : p_Vid->width;
    const int ref_h = c ? p_Vid->chroma_height : p_Vid->height;
    if (f.width[k] <= 0 || f.height[k] <= 0 || left[c] + f.width[k] > pic_w ||
        top[c] + f.height[k] > pic_h || f.width[k] > ref_w || f.height[k] > ref_h ||
        !p_Vid->ref_frame_planes[k] || (c ? !p->chroma_planes[k - 1] : !p->luma_plane))
      return;
  }

  // Entry 1 sizes both chroma planes. One byte per sample with 1920x1080 luma and 960x540 chroma
  // gives 2073600 + 2 * 518400 = 3110400 bytes, computed in 64 bits because the file position is a
  // multiple of it.
  const int64_t frame_bytes =
      (int64_t)b * ((int64_t)f.width[0] * f.height[0] + 2 * (int64_t)f.width[1] * f.height[1]);
  // One buffer of the luma plane's size serves each component in turn, so no chroma plane may be
  // larger than luma.
  std::vector<byte> buffer((size_t)f.width[0] * f.height[0] * (b > 0 ? b : 1));

  const int64_t position = frame_bytes * p_Vid->output_frame_number;
  if (position < 0 || !seek_to(*ref_file, (off_t)position, SEEK_SET)) {
    fprintf(stderr,
            "Warning: Could not seek to frame number %d in reference file. Shown PSNR might be "
            "wrong.\n",
            p_Vid->output_frame_number);
    return;
  }
  if (rgb) seek_to(*ref_file, (off_t)(frame_bytes / 3), SEEK_CUR);

  for (int k = 0; k < planes; ++k) {
    const int w = f.width[k], h = f.height[k];
    // After the third plane the position is at the end of the frame; going back a whole frame
    // reaches its first plane.
    if (rgb && k == 2) seek_to(*ref_file, (off_t)-frame_bytes, SEEK_CUR);
    const size_t want = (size_t)w * h * b;
    size_t got = 0;
    // read may deliver fewer bytes than asked for, so it is repeated until the plane is full, the
    // file ends (0) or an error occurs (-1).
    while (got < want) {
      const ssize_t n = read(*ref_file, buffer.data() + got, want - got);
      if (n <= 0) break;
      got += (size_t)n;
    }
    // Components measured before the short read keep their new values and the remaining ones keep
    // those of an earlier picture. With *ref_file at -1, later calls return at once.
    if (got < want) {
      printf("Warning: could not read from reconstructed file\n");
      memset(buffer.data(), 0, buffer.size());
      close(*ref_file);
      *ref_file = -1;
      break;
    }
    read_samples_into_plane(p_Vid->ref_frame_planes[k], buffer.data(), w, h, b);
    const int c = k ? 1 : 0;
    imgpel** decoded = k == 0 ? p->luma_plane : p->chroma_planes[k - 1];
    // Cropping applies to the decoded side only: top[c] skips row pointers and left[c] skips
    // columns, while the reference plane was filled from its corner.
    const float sse = (float)compute_plane_sse(p_Vid->ref_frame_planes[k], decoded + top[c], 0,
                                               left[c], h, w);
    const int max = p_Vid->max_sample_value[k];
    snr->psnr[k] = psnr_from_sse(max * max, (int64_t)w * h, sse);
    // Running mean weighted by the pictures before this one: with n = 3, an average of 40 and a
    // new value of 44 it becomes (120 + 44) / 4 = 41.
    const int n = snr->picture_count;
    snr->psnr_average[k] =
        n == 0 ? snr->psnr[k] : (snr->psnr_average[k] * (float)n + snr->psnr[k]) / (float)(n + 1);
  }
  if (rgb && *ref_file != -1) seek_to(*ref_file, (off_t)(2 * frame_bytes / 3), SEEK_CUR);

  if (p->concealed)
    printf("%04d(P)  %8d %5d %5d %7.4f %7.4f %7.4f  %s %5d\n", p_Vid->output_frame_number,
           p->frame_poc, p->pic_num, p->qp, snr->psnr[0], snr->psnr[1], snr->psnr[2],
           chroma_format_name(p->chroma_format_idc), 0);
}
