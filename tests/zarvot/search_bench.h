// A hand-made component for the motion-search, prediction and direct-mode
// tests: a frame of w x h samples with its source planes, one slice with its
// trial vectors and lists, the picture being coded with its motion records,
// reference pictures with their sub-sample planes, and macroblocks with
// their neighbours and vector predictor.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "global.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "motion_search.h"
#include "ref_interp.h"
#include "setup.h"
#include "slice.h"
#include "test_util.h"

namespace zartest {

// Random samples in the luma plane and, with `chroma`, in both chroma planes.
inline void fill_random(StorablePicture* p, Lcg& rng, bool chroma) {
  for (int y = 0; y < p->size_y; ++y)
    for (int x = 0; x < p->size_x; ++x) p->imgY[y][x] = (imgpel)rng.next(0, 255);
  if (chroma)
    for (int k = 0; k < 2; ++k)
      for (int y = 0; y < p->size_y_cr; ++y)
        for (int x = 0; x < p->size_x_cr; ++x) p->imgUV[k][y][x] = (imgpel)rng.next(0, 255);
}

// A smooth landscape in every plane: a search over it is single-minded.
inline void fill_smooth(StorablePicture* p) {
  auto fill = [](imgpel** plane, int pw, int ph) {
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < pw; ++x)
        plane[y][x] = (imgpel)(128 + 60 * std::sin(0.31 * x + 0.05 * y) + 50 * std::cos(0.23 * y - 0.11 * x));
  };
  fill(p->imgY, p->size_x, p->size_y);
  for (int k = 0; k < 2; ++k) fill(p->imgUV[k], p->size_x_cr, p->size_y_cr);
}

// Luma averaged over 3 x 3 twice: a wider match basin.
inline void blur_luma(StorablePicture* p) {
  const int w = p->size_x, h = p->size_y;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<int> copy((size_t)(w * h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) copy[(size_t)(y * w + x)] = p->imgY[y][x];
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int sum = 0;
        for (int j = -1; j <= 1; ++j)
          for (int i = -1; i <= 1; ++i)
            sum += copy[(size_t)(std::clamp(y + j, 0, h - 1) * w + std::clamp(x + i, 0, w - 1))];
        p->imgY[y][x] = (imgpel)((sum + 4) / 9);
      }
  }
}

// The sub-sample planes of a reference as the picture coder builds them:
// luma, then with `chroma` the chroma planes (4:4:4 ones as luma planes).
inline void build_reference_planes(VideoParams* vid, StorablePicture* p, bool chroma = true) {
  p->active_plane = p->imgY;
  p->active_subpel_planes = p->imgY_sub;
  build_luma_subpel_planes(vid, p);
  if (!chroma) return;
  if (vid->colour_format == YUV444) {
    for (int k = 1; k < 3; ++k) {
      p->active_plane = p->img_planes[k];
      p->active_subpel_planes = p->subpel_planes[k];
      build_luma_subpel_planes(vid, p);
    }
    p->active_plane = p->imgY;
    p->active_subpel_planes = p->imgY_sub;
  } else {
    build_chroma_subpel_planes(vid, p);
  }
}

// The chroma vector masks and shifts of the component, as a picture of the
// coder carries them.
inline void copy_chroma_mv_fields(const VideoParams* vid, StorablePicture* p) {
  p->chroma_mv_mask_x = vid->chroma_mv_mask_x;
  p->chroma_mv_mask_y = vid->chroma_mv_mask_y;
  p->chroma_mv_shift_x = vid->chroma_mv_shift_x;
  p->chroma_mv_shift_y = vid->chroma_mv_shift_y;
}

// What a hand-made slice holds: trial vectors, predictions, weight tables
// and lists.
inline void free_slice_buffers(Slice* s) {
  free_mem5Dmv(s->all_mv);
  if (s->bipred_mv) free_mem6Dmv(s->bipred_mv);
  free_mem3Dpel(s->mb_prediction);
  if (s->intra16x16_predictions) free_mem4Dpel(s->intra16x16_predictions);
  if (s->wp_weight) free_mem3Dshort(s->wp_weight);
  if (s->wp_offset) free_mem3Dshort(s->wp_offset);
  if (s->wbp_weight) free_mem4Dshort(s->wbp_weight);
  for (auto& l : s->listX) free(l);
}

// The component. The benches of the tests set their coding settings in inp
// and vid after it is built; nothing here reads them.
class SearchBench {
 public:
  // A frame in `format` (4:2:0, 4:2:2 or 4:4:4) with one slice of
  // `slice_type` whose lists hold up to `list_capacity` references; the
  // bi-predictive search's vector sets with `bipred_sets`, chroma source
  // planes with `chroma_source`.
  SearchBench(int w, int h, int format, int slice_type, int list_capacity, bool bipred_sets = true,
              bool chroma_source = true)
      : w_(w), h_(h), positions_(w / 16, h / 16) {
    inp = (InputParams*)calloc(1, sizeof(InputParams));
    vid = (VideoParams*)calloc(1, sizeof(VideoParams));
    vid->p_Inp = inp;
    inp->ChromaMCBuffer = 1;
    inp->YUVFormat = format;
    vid->colour_format = format;
    vid->joint_444_coding = format == YUV444;
    vid->nal_reference_idc = 1;
    vid->width = w;
    vid->height = h;
    vid->chroma_width = format == YUV444 ? w : w / 2;
    vid->chroma_height = format == YUV420 ? h / 2 : h;
    vid->MbWidthC = format == YUV444 ? 16 : 8;
    vid->MbHeightC = format == YUV420 ? 8 : 16;
    vid->PicWidthInMbs = w / 16;
    vid->FrameHeightInMbs = h / 16;
    vid->PicSizeInMbs = vid->FrameSizeInMbs = (w / 16) * (h / 16);
    vid->get_mb_position_fn = lookup_mb_xy;
    vid->get_neighbour_position_fn = get_neighbour_position;
    for (int c = 0; c < 3; ++c) vid->max_sample_value[c] = 255;
    vid->max_sample_value_cur = 255;
    vid->level_index = 16;
    set_chroma_mc_margins(vid);
    get_mem2DintWithPad(&vid->subpel_tmp, h, w, 18, 32);
    for (int c = 0; c < (chroma_source ? 3 : 1); ++c) {
      get_mem2Dpel(&source[c], c ? vid->chroma_height : h, c ? vid->chroma_width : w);
      vid->source_plane[c] = source[c];
    }
    vid->current_source_plane = source[0];

    slice.reset(new Slice());
    Slice* s = slice.get();
    s->p_Vid = vid;
    s->p_Inp = inp;
    s->slice_type = (int16_t)slice_type;
    s->structure = FRAME;
    s->list_capacity = (int16_t)list_capacity;
    get_mem5Dmv(&s->all_mv, 2, list_capacity, NUM_ME_BLOCK_TYPES, 4, 4);
    if (bipred_sets) get_mem6Dmv(&s->bipred_mv, 2, 2, list_capacity, NUM_ME_BLOCK_TYPES, 4, 4);
    get_mem3Dpel(&s->mb_prediction, 3, 16, 16);
    for (auto& l : s->listX) l = (StorablePicture**)calloc(MAX_SLICE_LIST_ENTRIES, sizeof(void*));
    recon = alloc_storable_picture(vid, FRAME, w, h, vid->chroma_width, vid->chroma_height);
    for (int j = 0; j < h / 4; ++j)
      for (int i = 0; i < w / 4; ++i) recon->mv_info[j][i].ref_idx[0] = recon->mv_info[j][i].ref_idx[1] = -1;
    vid->recon_picture = recon;

    attach_macroblocks(mbs, vid->PicSizeInMbs, vid, inp, s);
    for (Macroblock& m : mbs) {
      set_mb_position(s, &m);
      m.src_luma_row = m.luma_y;
      m.src_chroma_row = m.chroma_y;
      m.mvp.slice = &s->mvp_slice;
      m.mvp.luma_x = m.luma_x;
      m.mvp.luma_y = m.luma_y;
      install_mv_predictor(&m.mvp, 0);
    }
    for (Macroblock& m : mbs) compute_mb_neighbours(&m);
  }
  ~SearchBench() {
    free_slice_buffers(slice.get());
    for (StorablePicture* p : pictures_) release_storable_picture(vid, p);
    release_storable_picture(vid, recon);
    for (auto& p : source)
      if (p) free_mem2Dpel(p);
    free_mem2DintWithPad(vid->subpel_tmp, 18, 32);
    free(vid);
    free(inp);
  }
  SearchBench(const SearchBench&) = delete;
  SearchBench& operator=(const SearchBench&) = delete;

  // A frame of the component's size, released with the bench.
  StorablePicture* add_picture() {
    StorablePicture* p = alloc_storable_picture(vid, FRAME, w_, h_, vid->chroma_width, vid->chroma_height);
    pictures_.push_back(p);
    return p;
  }
  void set_list(int list, std::vector<StorablePicture*> refs) {
    for (size_t i = 0; i < refs.size(); ++i) slice->listX[list][i] = refs[i];
    slice->listXsize[list] = (int8_t)refs.size();
  }
  Macroblock* mb(int addr) { return &mbs[(size_t)addr]; }
  // The luma source: the prediction of ref at quarter-sample vector v, from
  // the model.
  void source_from(const StorablePicture* ref, Mv v) {
    const auto model = zarref::luma_model(ref->imgY, w_, h_);
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x) source[0][y][x] = (imgpel)model.sample(4 * x + v.mv_x, 4 * y + v.mv_y);
  }
  // The partition searches of block type `type` (1 to 7) on macroblock m of a
  // source shifted by `shift` from list-0 reference 0: every partition costs
  // nothing at lambda 0 and every vector is the shift.
  void expect_partitions_found(Macroblock* m, int type, Mv shift) {
    const int lambdas[3] = {0, 0, 0};
    const int parts = type == 1 ? 1 : type <= 3 ? 2 : 4;
    for (int p = 0; p < parts; ++p) {
      if (type <= 3)
        search_partition_motion(m, type, p, lambdas);
      else
        search_partition8x8_motion(m, type, p, lambdas);
      EXPECT_EQ(vid->motion_cost[type][0][0][p], 0) << "type " << type << " part " << p;
    }
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        const Mv v = slice->all_mv[0][0][type][j][i];
        ASSERT_EQ(v.mv_x, shift.mv_x) << "type " << type << " block " << i << ", " << j;
        ASSERT_EQ(v.mv_y, shift.mv_y) << "type " << type << " block " << i << ", " << j;
      }
  }
  // The source planes filled with random samples.
  void random_source(unsigned seed) {
    Lcg rng(seed);
    for (int c = 0; c < 3 && source[c]; ++c)
      for (int y = 0; y < (c ? vid->chroma_height : h_); ++y)
        for (int x = 0; x < (c ? vid->chroma_width : w_); ++x) source[c][y][x] = (imgpel)rng.next(0, 255);
  }

  InputParams* inp;
  VideoParams* vid;
  std::unique_ptr<Slice> slice;
  std::vector<Macroblock> mbs;
  imgpel** source[3] = {};
  StorablePicture* recon;

 protected:
  int w_, h_;

 private:
  PositionTable positions_;
  std::vector<StorablePicture*> pictures_;
};

}  // namespace zartest
