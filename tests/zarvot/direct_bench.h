// A small component for the skip and direct motion tests: a frame of
// w x h samples with its macroblocks, neighbours and vector predictor, the
// picture being coded with its motion records, one slice with its trial
// vectors and direct arrays, and the level's vector limits.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "global.h"
#include "memalloc.h"
#include "motion_search.h"
#include "parsetcommon.h"
#include "search_bench.h"
#include "slice.h"
#include "test_util.h"

namespace zartest {

class DirectBench : public SearchBench {
 public:
  DirectBench(int w = 64, int h = 48, int slice_type = P_SLICE)
      : SearchBench(w, h, YUV420, slice_type, 4, true, false) {
    update_mv_limits(vid, 0);
    inp->MDDistortion = 0;
    install_md_block_distortion(vid, inp);
    sps.chroma_format_idc = 1;
    vid->active_sps = &sps;
    Slice* s = slice.get();
    s->active_sps = &sps;
    s->width_blk = w / 4;
    s->height_blk = h / 4;
    get_mem3Dint8(&s->direct_ref_idx, h / 4, w / 4, 2);
    get_mem2Dint8(&s->direct_pdir, h / 4, w / 4);
  }
  ~DirectBench() {
    free_mem3Dint8(slice->direct_ref_idx);
    free_mem2Dint8(slice->direct_pdir);
  }

  // A reference frame of random luma with its sub-sample planes and motion
  // records (all intra), at order count poc.
  StorablePicture* picture(unsigned seed, int poc) {
    StorablePicture* p = add_picture();
    Lcg rng(seed);
    fill_random(p, rng, false);
    build_reference_planes(vid, p, false);
    p->poc = p->frame_poc = p->top_poc = p->bottom_poc = poc;
    p->coded_frame = 1;
    for (int j = 0; j < h_ / 4; ++j)
      for (int i = 0; i < w_ / 4; ++i) {
        p->mv_info[j][i].ref_idx[0] = p->mv_info[j][i].ref_idx[1] = -1;
        p->mv_info[j][i].ref_pic[0] = p->mv_info[j][i].ref_pic[1] = nullptr;
      }
    return p;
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

  SeqParamSet sps{};
};

}  // namespace zartest
