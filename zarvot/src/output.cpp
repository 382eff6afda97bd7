// Reconstruction output of the pictures that leave the reference picture
// buffer, and the pairing of fields that are output one at a time.
#include "output.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "memalloc.h"
#include "resample.h"
#include "sample_output.h"
#include "exit_codes.h"

namespace {

// Indexed by chroma_format_idc: luma samples per chroma sample across and down. 4:2:0 halves both
// directions, 4:2:2 only the width, and monochrome uses 1.
constexpr int SUB_WIDTH_C[4] = {1, 2, 2, 1};
constexpr int SUB_HEIGHT_C[4] = {1, 2, 1, 1};

// Distances in samples of the plane being written, already scaled from the offset units of the
// stream.
struct Crops {
  int left, right, top, bottom;
};

[[noreturn]] void short_write(bool rgb_first_plane) {
  fatal_error(rgb_first_plane ? "write_out_picture: error writing to RGB output file."
                              : "write_out_picture: error writing to YUV output file.",
              EXIT_BITSTREAM);
}

// Cropping that leaves no samples is not an error, just no output. The factors are widened before
// multiplying so that a large plane does not overflow int.
void write_buffer(int fd, const byte *buf, int width, int height, int bytes, bool rgb_first) {
  if (width <= 0 || height <= 0) return;
  if (!write_all_bytes(fd, buf, (size_t)width * (size_t)height * (size_t)bytes))
    short_write(rgb_first);
}

// One plane of the picture: resampled into `resized` (no crop afterwards), or
// cropped; depth luma through the 3x3 maximum on a plane of its own.
struct PlaneWriter {
  const StorablePicture *p;
  int fd;
  int bytes;
  bool resized;
  // Reused for one plane after another, so each plane must be on disk before the next is packed.
  byte *buf;
  imgpel **resized_plane;  // the resized luma size
  imgpel *scratch;         // the larger of the luma and resized luma sizes

  // `plane` is 0 for luma and 1 or 2 for chroma, and selects the resized dimensions. `filter`
  // needs `scratch`, which is allocated for depth pictures only, so it may be set only for them.
  void write(imgpel **rows, int plane, int width, int height, const Crops &c, bool filter,
             bool rgb_first) {
    if (resized) {
      const int out_w = plane ? p->resized_size_x_cr : p->resized_size_x;
      const int out_h = plane ? p->resized_size_y_cr : p->resized_size_y;
      // The crop is applied while resampling, which is why the packing below passes zero crops and
      // writes the full resized size.
      crop_and_resample_plane(rows, resized_plane, plane, p->is_depth, p->resize, width, height,
                              c.left, c.right, c.top, c.bottom);
      if (filter) max_filter_3x3(resized_plane, scratch, out_w, out_h);
      pack_output_samples(resized_plane, buf, out_w, out_h, bytes, 0, 0, 0, 0);
      write_buffer(fd, buf, out_w, out_h, bytes, rgb_first);
      return;
    }
    // The filter changes `rows` in place, so the caller must pass a plane it may overwrite. It
    // runs on the uncropped plane, before the packing step removes the borders.
    if (filter) max_filter_3x3(rows, scratch, width, height);
    pack_output_samples(rows, buf, width, height, bytes, c.left, c.right, c.top, c.bottom);
    write_buffer(fd, buf, width - c.left - c.right, height - c.top - c.bottom, bytes, rgb_first);
  }
};

// Frees the pictures but keeps the store, which is empty and ready for the next field afterwards.
void release_store_pictures(VideoParams *p_Vid, FrameStore *fs) {
  release_storable_picture(p_Vid, fs->frame);
  release_storable_picture(p_Vid, fs->top_field);
  release_storable_picture(p_Vid, fs->bottom_field);
  fs->frame = fs->top_field = fs->bottom_field = nullptr;
  fs->is_used = 0;
}

// A field of the sizes and chroma geometry of `present`, filled with mid-grey.
StorablePicture *make_missing_field(VideoParams *p_Vid, const StorablePicture *present,
                                    int structure) {
  StorablePicture *f = alloc_storable_picture(p_Vid, structure, present->size_x, present->size_y,
                                              present->size_x_cr, present->size_y_cr);
  f->chroma_format_idc = present->chroma_format_idc;
  f->chroma_mv_mask_x = present->chroma_mv_mask_x;
  f->chroma_mv_mask_y = present->chroma_mv_mask_y;
  f->chroma_mv_shift_x = present->chroma_mv_shift_x;
  f->chroma_mv_shift_y = present->chroma_mv_shift_y;
  f->force_yuv400 = present->force_yuv400;
  f->frame_mbs_only_flag = present->frame_mbs_only_flag;
  f->poc = present->poc;
  f->frame_num = present->frame_num;
  f->view_id = present->view_id;
  fill_missing_field(p_Vid, f);
  return f;
}

}  // namespace

void pack_output_samples(imgpel **rows, byte *buf, int width, int height, int bytes, int crop_left,
                         int crop_right, int crop_top, int crop_bottom) {
  // Rows are packed without padding, matching the byte count that write_buffer computes. A width
  // of 16 cropped by 2 on each side at 2 bytes per sample gives 24 bytes; crops wider than the
  // plane give 0 instead of a huge unsigned value.
  const size_t row_bytes = (size_t)std::max(width - crop_left - crop_right, 0) * (size_t)bytes;
  pack_plane_samples(rows, buf, row_bytes, width, height, bytes, crop_left, crop_right, crop_top,
                     crop_bottom);
}

void write_out_picture(StorablePicture *p, PictureFormat *output, int fd) {
  // Nothing to write for a missing picture or file.
  if (!p || p->non_existing || fd == -1) return;

  // Sample size, colour model and the crops of luma and chroma.
  const int bytes = std::max(output->pic_unit_size_shift3, 1);
  const bool rgb = output->colour_model != 0 && output->colour_format == 3;
  const int idc = std::clamp(p->chroma_format_idc, 0, 3);
  // Vertical crop offsets count in steps twice as large when the sequence may hold field or
  // field-pair coding, so the factor is 2 there and 1 for frame-only sequences.
  const int field_factor = 2 - (p->frame_mbs_only_flag ? 1 : 0);
  Crops luma{}, chroma{};
  if (p->frame_cropping_flag) {
    // A frame-only 4:2:0 picture of 1088 rows with a bottom offset of 4 loses 2 * 1 * 4 = 8 luma
    // rows, leaving 1080, and 4 of its 544 chroma rows, leaving 540.
    luma = {SUB_WIDTH_C[idc] * p->frame_crop_left_offset,
            SUB_WIDTH_C[idc] * p->frame_crop_right_offset,
            SUB_HEIGHT_C[idc] * field_factor * p->frame_crop_top_offset,
            SUB_HEIGHT_C[idc] * field_factor * p->frame_crop_bottom_offset};
    chroma = {p->frame_crop_left_offset, p->frame_crop_right_offset,
              field_factor * p->frame_crop_top_offset, field_factor * p->frame_crop_bottom_offset};
  }

  // Buffers for the largest plane written.
  const bool resized =
      p->resize_flag && p->resize && p->resized_size_x > 0 && p->resized_size_y > 0;
  const size_t luma_size = (size_t)p->size_x * (size_t)p->size_y;
  const size_t resized_size = resized ? (size_t)p->resized_size_x * (size_t)p->resized_size_y : 0;
  // Resampling can enlarge or shrink the picture, so the buffer follows the larger of the two
  // sizes. The lower bound of 1 below avoids malloc(0), whose null result would look like a lack
  // of memory.
  const size_t largest = std::max(luma_size, resized_size);
  byte *buf = (byte *)malloc(std::max<size_t>(largest * (size_t)bytes, 1));
  if (!buf) exit_out_of_memory("write_out_picture: buf");
  imgpel **resized_plane = nullptr;
  if (resized) get_mem2Dpel(&resized_plane, p->resized_size_y, p->resized_size_x);

  // Depth luma is written from a plane of its own (the nonlinear mapping
  // back, or a copy), so that the maximum filter leaves the stored picture as
  // it is.
  imgpel **luma_plane = p->imgY;
  imgpel **luma_copy = nullptr;
  imgpel *scratch = nullptr;
  if (p->is_depth) {
    get_mem2Dpel(&luma_copy, p->size_y, p->size_x);
    if (p->depth_representation > 0)
      standin_apply_nonlinear_depth_lut(luma_copy, p->imgY, p->size_x, p->size_y,
                                        p->depth_representation,
                                        (const int8_t *)p->nonlinear_depth_table, 0);
    else
      for (int y = 0; y < p->size_y; ++y) memcpy(luma_copy[y], p->imgY[y], (size_t)p->size_x);
    luma_plane = luma_copy;
    scratch = (imgpel *)malloc(std::max<size_t>(largest, 1));
    if (!scratch) exit_out_of_memory("write_out_picture: buf");
  }

  PlaneWriter writer{p, fd, bytes, resized, buf, resized_plane, scratch};
  // In RGB pictures imgY holds G, imgUV[0] holds B and imgUV[1] holds R, so the order of the calls
  // below puts R, G, B in the file. Other pictures come out as luma, then imgUV[0], then imgUV[1].
  const bool has_chroma = idc != 0 && p->imgUV;

  // RGB: the R plane first.
  if (rgb && has_chroma)
    writer.write(p->imgUV[1], 2, p->size_x_cr, p->size_y_cr, chroma, false, true);
  // The luma (or G) plane.
  writer.write(luma_plane, 0, p->size_x, p->size_y, luma, p->is_depth != 0, false);
  // The chroma planes (B only for RGB).
  if (has_chroma) {
    writer.write(p->imgUV[0], 1, p->size_x_cr, p->size_y_cr, chroma, false, false);
    if (!rgb) writer.write(p->imgUV[1], 2, p->size_x_cr, p->size_y_cr, chroma, false, false);
  }
  // Two planes of 128 in the 4:2:0 layout of the source (crops of that
  // layout: half the luma crops).
  if (p->force_yuv400 == 1) {
    int w, h;
    // The resized sizes already account for the crop. Otherwise it is taken off here: 1920x1088
    // with 8 rows cropped gives 960 by 544 - 4 = 540.
    if (resized) {
      w = p->resized_size_x_cr;
      h = p->resized_size_y_cr;
    } else {
      w = p->size_x / 2 - (luma.left + luma.right) / 2;
      h = p->size_y / 2 - (luma.top + luma.bottom) / 2;
    }
    if (w > 0 && h > 0) {
      memset(buf, 0, (size_t)w * (size_t)h * (size_t)bytes);
      for (size_t i = 0; i < (size_t)w * (size_t)h; ++i) buf[i * (size_t)bytes] = 128;
      write_buffer(fd, buf, w, h, bytes, false);
      write_buffer(fd, buf, w, h, bytes, false);
    }
  }

  // Release of the buffers.
  if (resized_plane) free_mem2Dpel(resized_plane);
  if (luma_copy) free_mem2Dpel(luma_copy);
  free(scratch);
  free(buf);
}

// Mid-grey is half the sample range, 128 at 8 bits. A bit depth that is not set counts as 8, and
// chroma is skipped when the picture has no chroma planes.
void fill_missing_field(VideoParams *p_Vid, StorablePicture *p) {
  const int luma_bits = p_Vid->BitDepthY > 0 ? p_Vid->BitDepthY : 8;
  const int chroma_bits = p_Vid->BitDepthC > 0 ? p_Vid->BitDepthC : 8;
  const imgpel luma_mid = (imgpel)(1 << (luma_bits - 1));
  const imgpel chroma_mid = (imgpel)(1 << (chroma_bits - 1));
  for (int y = 0; y < p->size_y; ++y) memset(p->imgY[y], luma_mid, (size_t)p->size_x);
  if (p->imgUV && p->size_x_cr > 0)
    for (int k = 0; k < 2; ++k)
      for (int y = 0; y < p->size_y_cr; ++y)
        memset(p->imgUV[k][y], chroma_mid, (size_t)p->size_x_cr);
}

// Bit 1 of is_used marks a waiting top field and bit 2 a waiting bottom field. The absent partner
// is made up in grey, both are combined and the frame is written. The store then owns all three
// pictures, and releasing them is left to the caller.
void write_unpaired_field_frame(VideoParams *p_Vid, FrameStore *fs, PictureFormat *output, int fd) {
  assert(fs->is_used < 3 && "fs->is_used<3");
  if (fs->is_used & 1) {
    fs->bottom_field = make_missing_field(p_Vid, fs->top_field, BOTTOM_FIELD);
  } else if (fs->is_used & 2) {
    StorablePicture *bottom = fs->bottom_field;
    StorablePicture *top = fs->top_field = make_missing_field(p_Vid, bottom, TOP_FIELD);
    // A made-up field has no crop of its own, so the top field takes over that of the real bottom
    // field. The other branch needs no copy, as the top field there is the real one.
    top->frame_cropping_flag = bottom->frame_cropping_flag;
    if (top->frame_cropping_flag) {
      top->frame_crop_left_offset = bottom->frame_crop_left_offset;
      top->frame_crop_right_offset = bottom->frame_crop_right_offset;
      top->frame_crop_top_offset = bottom->frame_crop_top_offset;
      top->frame_crop_bottom_offset = bottom->frame_crop_bottom_offset;
    }
  } else {
    return;  // nothing waits
  }
  combine_fields_into_frame(p_Vid, fs);
  write_out_picture(fs->frame, output, fd);
  fs->is_used = 3;
}

// Does nothing when there is no store or no field is waiting, so it can be called before any
// output. Afterwards the store is empty.
void flush_unpaired_field(VideoParams *p_Vid, PictureFormat *output, int fd) {
  FrameStore *fs = p_Vid->unpaired_field_store;
  if (!fs || (fs->is_used & 3) == 0) return;
  write_unpaired_field_frame(p_Vid, fs, output, fd);
  release_store_pictures(p_Vid, fs);
}

void output_stored_frame(VideoParams *p_Vid, FrameStore *fs, PictureFormat *output, int fd) {
  // A field still waiting came earlier in output order, so it must reach the file before this
  // frame.
  flush_unpaired_field(p_Vid, output, fd);
  if (fs->is_used == 3)
    write_out_picture(fs->frame, output, fd);
  else
    write_unpaired_field_frame(p_Vid, fs, output, fd);
  // Only marks the store as output; its pictures stay in place, since they may still be in use as
  // references.
  fs->is_output = 1;
}

// Takes ownership of `p`. A frame is written and released at once, while a field stays in the
// unpaired store until its partner arrives or a flush completes it.
void output_picture_directly(VideoParams *p_Vid, StorablePicture *p, PictureFormat *output,
                             int fd) {
  if (!p_Vid->unpaired_field_store) alloc_unpaired_field_store(p_Vid);
  FrameStore *fs = p_Vid->unpaired_field_store;
  switch (p->structure) {
    case FRAME:
      flush_unpaired_field(p_Vid, output, fd);
      write_out_picture(p, output, fd);
      release_storable_picture(p_Vid, p);
      return;
    case TOP_FIELD:
      // A second top field means the waiting one will get no partner. Flushing writes and releases
      // it first; storing over it would lose the picture.
      if (fs->is_used & 1) flush_unpaired_field(p_Vid, output, fd);
      fs->top_field = p;
      fs->is_used |= 1;
      break;
    case BOTTOM_FIELD:
      if (fs->is_used & 2) flush_unpaired_field(p_Vid, output, fd);
      fs->bottom_field = p;
      fs->is_used |= 2;
      break;
    default:
      printf("invalid picture type\n");
      // The picture is ours: nothing keeps it.
      release_storable_picture(p_Vid, p);
      return;
  }
  // Either field may come first: top then bottom takes is_used from 1 to 3, bottom then top from 2
  // to 3. Releasing here keeps a complete pair from ever staying in the store, which the assert in
  // write_unpaired_field_frame relies on.
  if (fs->is_used == 3) {
    combine_fields_into_frame(p_Vid, fs);
    write_out_picture(fs->frame, output, fd);
    release_store_pictures(p_Vid, fs);
  }
}

void output_out_of_order_picture(VideoParams *p_Vid, StorablePicture *p, PictureFormat *output,
                                 int fd) {
  printf("Warning!!! Frame can't fit in DPB. Displayed out of sequence.\n");
  if (p_Vid->unpaired_field_store) release_store_pictures(p_Vid, p_Vid->unpaired_field_store);
  output_picture_directly(p_Vid, p, output, fd);
}

// Repeated calls keep the existing store and any field waiting in it.
void alloc_unpaired_field_store(VideoParams *p_Vid) {
  if (!p_Vid->unpaired_field_store) p_Vid->unpaired_field_store = alloc_frame_store();
}

// Writes nothing, so a waiting field has to be flushed beforehand if it is to appear in the
// output. Clearing the pointer makes a second call harmless and lets the store be allocated again.
void free_unpaired_field_store(VideoParams *p_Vid) {
  if (!p_Vid || !p_Vid->unpaired_field_store) return;
  free_frame_store(p_Vid, p_Vid->unpaired_field_store);
  p_Vid->unpaired_field_store = nullptr;
}
