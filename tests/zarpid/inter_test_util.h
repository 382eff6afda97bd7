// A small decoder context for the inter-prediction tests: VideoParams, one
// slice, the macroblocks and pictures of a picture of a few macroblocks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decoder.h"
#include "global.h"
#include "mb_access.h"
#include "mbuffer.h"

namespace zartest {

// Builds by hand the decoder state that inter-prediction code reads, without parsing a stream. The
// constructor fills the VideoParams first, because the slice and picture allocations take it as
// input, then links slice, parameter sets, current picture and macroblocks by raw pointers. Tests
// then allocate reference pictures with picture(), give them samples with a fill function and
// place them in a list with set_list(). The context owns all of these, and the destructor releases
// them.
class InterContext {
 public:
  // A width x height picture (multiples of 16) of the chroma format.
  InterContext(int width, int height, int chroma_format = 1) : w_(width), h_(height) {
    vid = (VideoParams*)calloc(1, sizeof(VideoParams));
    memset(&inp_, 0, sizeof inp_);
    vid->p_Inp = &inp_;
    vid->width = width;
    vid->height = height;
    vid->yuv_format = chroma_format;
    vid->luma_pad_x = 32;
    vid->luma_pad_y = 12;
    // For a 64x48 picture this gives 32x24 in format 1, 32x48 in format 2, 64x48 in format 3 and
    // 0x0 in format 0.
    vid->chroma_width = chroma_format == 0 ? 0 : chroma_format == 3 ? width : width / 2;
    vid->chroma_height = chroma_format == 1 ? height / 2 : chroma_format == 0 ? 0 : height;
    vid->chroma_pad_x = chroma_format == 3 ? 32 : 16;
    vid->chroma_pad_y = chroma_format == 1 ? 8 : chroma_format == 2 ? 16 : 12;
    vid->mb_chroma_width = chroma_format == 1 || chroma_format == 2 ? 8 : 16;
    vid->mb_chroma_height = chroma_format == 1 ? 8 : 16;
    // Mask and shift split a vector component into fraction and whole samples: with 8 chroma
    // samples per macroblock, 13 is 13 >> 3 = 1 sample and 13 & 7 = 5 eighths. Format 2 halves
    // only the width, so its vertical pair is 3 and 2, and the total shift is 5.
    vid->chroma_subpel_mask_x = vid->mb_chroma_width == 8 ? 7 : 3;
    vid->chroma_subpel_mask_y = vid->mb_chroma_height == 8 ? 7 : 3;
    vid->chroma_shift_x = vid->mb_chroma_width == 8 ? 3 : 2;
    vid->chroma_shift_y = vid->mb_chroma_height == 8 ? 3 : 2;
    vid->chroma_total_shift = vid->chroma_shift_x + vid->chroma_shift_y;
    for (int c = 0; c < 3; ++c) {
      vid->max_sample_value[c] = 255;
      vid->dc_default_value[c] = 128;
    }
    vid->mb_size[0][0] = vid->mb_size[0][1] = 16;
    vid->PicWidthInMbs = width / 16;
    vid->FrameHeightInMbs = vid->PicHeightInMbs = height / 16;
    vid->PicSizeInMbs = vid->FrameSizeInMbs = vid->PicWidthInMbs * vid->PicHeightInMbs;
    // Interleaved x, y pairs with one entry past the last macroblock, which the inclusive loop
    // fills too. In a picture 3 macroblocks wide, address 4 sits at elements 8 and 9 as (1, 1).
    pic_pos_.resize(2 * ((size_t)vid->PicSizeInMbs + 1));
    for (int n = 0; n <= vid->PicSizeInMbs; ++n) {
      pic_pos_[2 * (size_t)n] = (int16_t)(n % vid->PicWidthInMbs);
      pic_pos_[2 * (size_t)n + 1] = (int16_t)(n / vid->PicWidthInMbs);
    }
    vid->PicPos = reinterpret_cast<int16_t(*)[2]>(pic_pos_.data());
    install_neighbour_lookup(vid, 0);

    memset(&sps, 0, sizeof sps);
    sps.frame_mbs_only_flag = 1;
    sps.direct_8x8_inference_flag = 1;
    sps.chroma_format_idc = (unsigned)chroma_format;
    memset(&pps, 0, sizeof pps);

    slice = malloc_slice_dec(&inp_, vid);
    slice->active_sps = &sps;
    slice->active_pps = &pps;
    slice->slice_type = P_SLICE;
    slice->max_vertical_mv = 2048;
    cur = picture(FRAME);
    vid->dec_picture = cur;
    slice->dec_picture = cur;
    // Sized once: slice and vid keep raw pointers to this storage, so a later resize could leave
    // them dangling.
    mbs.resize((size_t)vid->PicSizeInMbs);
    slice->mb_data = mbs.data();
    vid->mb_data = mbs.data();
    for (int n = 0; n < vid->PicSizeInMbs; ++n) init_mb(n);
  }
  ~InterContext() {
    vid->dec_picture = nullptr;
    free_slice_dec(slice);
    // The current picture came from picture() as well, so this loop frees it and it needs no
    // release of its own.
    for (StorablePicture* p : pictures_) free_storable_picture_dec(p);
    free(vid);
  }
  // A copy would free the same vid, slice and pictures twice, and its slice would still point at
  // the first object's sps and pps.
  InterContext(const InterContext&) = delete;
  InterContext& operator=(const InterContext&) = delete;

  // A picture of the context's size, freed with the context.
  StorablePicture* picture(int structure) {
    StorablePicture* p =
        alloc_storable_picture_dec(vid, structure, w_, h_, vid->chroma_width, vid->chroma_height);
    p->coded_as_frame = 1;
    p->frame = p->top_field = p->bottom_field = nullptr;
    pictures_.push_back(p);
    return p;
  }

  Macroblock* mb(int addr) { return &mbs[(size_t)addr]; }

  // Every list's size and entries.
  void set_list(int list, std::vector<StorablePicture*> entries) {
    // Runs over the whole array so that entries of an earlier, longer list don't survive.
    for (int i = 0; i < MAX_LIST_SIZE; ++i)
      slice->listX[list][i] = i < (int)entries.size() ? entries[(size_t)i] : nullptr;
    slice->listXsize[list] = (int8_t)entries.size();
  }

  // Plane of width x height with its padding: interior samples from the
  // generator, the padding 0xEE (the fetches must not read it).
  template <typename Gen>
  static void fill_plane(imgpel** plane, int width, int height, int pad_x, int pad_y, Gen gen) {
    // Negative rows and columns address the padding, so the plane's pointers must allow them. The
    // generator is called for interior samples only, in raster order.
    for (int y = -pad_y; y < height + pad_y; ++y)
      for (int x = -pad_x; x < width + pad_x; ++x)
        plane[y][x] = (x >= 0 && y >= 0 && x < width && y < height) ? (imgpel)gen(x, y) : 0xEE;
  }
  static void fill_random(StorablePicture* p, uint32_t seed) {
    // Captured by reference, so the sequence runs on from luma through both chroma planes, and
    // equal seeds and sizes give equal pictures. The top byte is used because the low bits of such
    // a generator repeat quickly.
    uint32_t s = seed;
    auto rnd = [&s](int, int) {
      s = s * 1664525u + 1013904223u;
      return (int)(s >> 24);
    };
    fill_plane(p->luma_plane, p->luma_width, p->luma_height, p->luma_pad_x, p->luma_pad_y, rnd);
    for (int c = 0; c < 2; ++c)
      if (p->chroma_planes[c])
        fill_plane(p->chroma_planes[c], p->chroma_width, p->chroma_height, p->chroma_pad_x,
                   p->chroma_pad_y, rnd);
  }
  static void fill_flat(StorablePicture* p, int luma, int cb, int cr) {
    fill_plane(p->luma_plane, p->luma_width, p->luma_height, p->luma_pad_x, p->luma_pad_y,
               [luma](int, int) { return luma; });
    const int v[2] = {cb, cr};
    for (int c = 0; c < 2; ++c)
      if (p->chroma_planes[c])
        fill_plane(p->chroma_planes[c], p->chroma_width, p->chroma_height, p->chroma_pad_x,
                   p->chroma_pad_y, [&](int, int) { return v[c]; });
  }

  VideoParams* vid;
  Slice* slice;
  StorablePicture* cur;
  SeqParamSet sps;
  PicParamSet pps;
  std::vector<Macroblock> mbs;

 private:
  void init_mb(int n) {
    Macroblock* m = &mbs[(size_t)n];
    memset(m, 0, sizeof *m);
    m->parent_slice = slice;
    m->p_Vid = vid;
    m->mb_addr = n;
    m->mb_x = (int16_t)(n % vid->PicWidthInMbs);
    m->mb_y = (int16_t)(n / vid->PicWidthInMbs);
    m->block_x = 4 * m->mb_x;
    m->block_y = m->block_y_mbaff = 4 * m->mb_y;
    m->pix_x = 16 * m->mb_x;
    m->pix_y = 16 * m->mb_y;
    m->chroma_pix_x = m->mb_x * vid->mb_chroma_width;
    m->chroma_pix_y = m->mb_y * vid->mb_chroma_height;
    // Every macroblock's predictor shares the slice's single mvp_slice.
    m->mvp.slice = &slice->mvp_slice;
    m->mvp.luma_x = m->pix_x;
    m->mvp.luma_y = m->pix_y;
    install_mv_predictor(&m->mvp, 0);
    set_mb_neighbours(m);
  }

  int w_, h_;
  InputParams inp_;
  // Backs vid->PicPos, so it must keep its size while vid is in use.
  std::vector<int16_t> pic_pos_;
  std::vector<StorablePicture*> pictures_;
};

}  // namespace zartest
