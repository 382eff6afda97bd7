// A small component for the skip and direct motion tests: a frame of
// w x h samples with its macroblocks, neighbours and vector predictor, the
// picture being coded with its motion records, one slice with its trial
// vectors and direct arrays, and the level's vector limits.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "global.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "motion_search.h"
#include "parsetcommon.h"
#include "setup.h"
#include "slice.h"
#include "test_util.h"

namespace zartest {

class DirectBench {
 public:
  DirectBench(int w = 64, int h = 48, int slice_type = P_SLICE)
      : positions_(w / 16, h / 16), w_(w), h_(h) {
    inp = (InputParams*)calloc(1, sizeof(InputParams));
    vid = (VideoParams*)calloc(1, sizeof(VideoParams));
    vid->p_Inp = inp;
    inp->YUVFormat = YUV420;
    vid->colour_format = YUV420;
    vid->width = w;
    vid->height = h;
    vid->chroma_width = w / 2;
    vid->chroma_height = h / 2;
    vid->MbWidthC = 8;
    vid->MbHeightC = 8;
    vid->PicWidthInMbs = w / 16;
    vid->FrameHeightInMbs = h / 16;
    vid->PicSizeInMbs = vid->FrameSizeInMbs = (w / 16) * (h / 16);
    vid->get_mb_position_fn = lookup_mb_xy;
    vid->get_neighbour_position_fn = get_neighbour_position;
    for (int c = 0; c < 3; ++c) vid->max_sample_value[c] = 255;
    vid->max_sample_value_cur = 255;
    vid->level_index = 16;
    vid->nal_reference_idc = 1;
    update_mv_limits(vid, 0);
    inp->ChromaMCBuffer = 1;
    inp->MDDistortion = 0;
    install_md_block_distortion(vid, inp);
    set_chroma_mc_margins(vid);
    get_mem2DintWithPad(&vid->subpel_tmp, h, w, 18, 32);
    get_mem2Dpel(&source, h, w);
    vid->source_plane[0] = source;
    vid->current_source_plane = source;
    sps.chroma_format_idc = 1;
    vid->active_sps = &sps;

    slice.reset(new Slice());
    Slice* s = slice.get();
    s->p_Vid = vid;
    s->p_Inp = inp;
    s->active_sps = &sps;
    s->slice_type = (int16_t)slice_type;
    s->structure = FRAME;
    s->list_capacity = 4;
    s->width_blk = w / 4;
    s->height_blk = h / 4;
    get_mem5Dmv(&s->all_mv, 2, 4, NUM_ME_BLOCK_TYPES, 4, 4);
    get_mem3Dpel(&s->mb_prediction, 3, 16, 16);
    get_mem6Dmv(&s->bipred_mv, 2, 2, 4, NUM_ME_BLOCK_TYPES, 4, 4);
    get_mem3Dint8(&s->direct_ref_idx, h / 4, w / 4, 2);
    get_mem2Dint8(&s->direct_pdir, h / 4, w / 4);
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
  ~DirectBench() {
    Slice* s = slice.get();
    free_mem5Dmv(s->all_mv);
    free_mem3Dpel(s->mb_prediction);
    free_mem6Dmv(s->bipred_mv);
    free_mem3Dint8(s->direct_ref_idx);
    free_mem2Dint8(s->direct_pdir);
    if (s->wbp_weight) free_mem4Dshort(s->wbp_weight);
    for (auto& l : s->listX) free(l);
    for (StorablePicture* p : pictures_) release_storable_picture(vid, p);
    release_storable_picture(vid, recon);
    free_mem2Dpel(source);
    free_mem2DintWithPad(vid->subpel_tmp, 18, 32);
    free(vid);
    free(inp);
  }
  DirectBench(const DirectBench&) = delete;
  DirectBench& operator=(const DirectBench&) = delete;

  Macroblock* mb(int addr) { return &mbs[(size_t)addr]; }
  // A reference frame of random luma with its sub-sample planes and motion
  // records (all intra), at order count poc.
  StorablePicture* picture(unsigned seed, int poc) {
    StorablePicture* p =
        alloc_storable_picture(vid, FRAME, w_, h_, vid->chroma_width, vid->chroma_height);
    pictures_.push_back(p);
    Lcg rng(seed);
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x) p->imgY[y][x] = (imgpel)rng.next(0, 255);
    p->active_plane = p->imgY;
    p->active_subpel_planes = p->imgY_sub;
    build_luma_subpel_planes(vid, p);
    p->active_subpel_planes = p->imgY_sub;
    p->poc = p->frame_poc = p->top_poc = p->bottom_poc = poc;
    p->coded_frame = 1;
    for (int j = 0; j < h_ / 4; ++j)
      for (int i = 0; i < w_ / 4; ++i) {
        p->mv_info[j][i].ref_idx[0] = p->mv_info[j][i].ref_idx[1] = -1;
        p->mv_info[j][i].ref_pic[0] = p->mv_info[j][i].ref_pic[1] = nullptr;
      }
    return p;
  }
  void set_list(int list, std::vector<StorablePicture*> refs) {
    for (size_t i = 0; i < refs.size(); ++i) slice->listX[list][i] = refs[i];
    slice->listXsize[list] = (int8_t)refs.size();
  }
  // The motion of one 4x4 block of picture p.
  static void set_block(StorablePicture* p, int y4, int x4, int list, int ref, StorablePicture* rp,
                        Mv v) {
    MotionRecord& r = p->mv_info[y4][x4];
    r.ref_idx[list] = (int8_t)ref;
    r.ref_pic[list] = rp;
    r.mv[list] = v;
  }
  // The list-0 motion of the macroblock at addr in the picture being coded.
  void set_mb_motion(int addr, int list, int ref, Mv v) {
    const Macroblock* m = mb(addr);
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        MotionRecord& r = recon->mv_info[m->blk4_y + j][m->blk4_x + i];
        r.ref_idx[list] = (int8_t)ref;
        r.mv[list] = v;
      }
  }
  // Bi-predictive weight tables, every pair w0 + w1 = 64.
  void use_weights() {
    get_mem4Dshort(&slice->wbp_weight, NUM_SLICE_LISTS, MAX_WP_REFS, MAX_WP_REFS, 3);
    for (int l = 0; l < NUM_SLICE_LISTS; ++l)
      for (int r = 0; r < MAX_WP_REFS; ++r)
        for (int r1 = 0; r1 < MAX_WP_REFS; ++r1)
          for (int c = 0; c < 3; ++c) slice->wbp_weight[l][r][r1][c] = 32;
  }

  InputParams* inp;
  VideoParams* vid;
  SeqParamSet sps{};
  std::unique_ptr<Slice> slice;
  std::vector<Macroblock> mbs;
  StorablePicture* recon;
  imgpel** source = nullptr;

 private:
  PositionTable positions_;
  int w_, h_;
  std::vector<StorablePicture*> pictures_;
};

}  // namespace zartest
