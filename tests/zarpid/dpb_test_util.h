// A decoder VideoParams with one active SPS and small synthetic pictures for
// the picture buffer and marking tests.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decoder.h"
#include "global.h"
#include "mbuffer.h"
#include "parset.h"

namespace zartest {

// A valid 8-bit 4:2:0 frame SPS of level 3 with width x height macroblocks.
inline void frame_sps(SeqParamSet* s, int id, int profile, int width_mbs, int height_mbs,
                      int num_ref_frames, int dpb_size_frames) {
  memset(s, 0, sizeof *s);
  s->is_valid = 1;
  s->profile_idc = profile;
  s->level_idc = 30;
  s->seq_parameter_set_id = id;
  s->chroma_format_idc = 1;
  s->num_ref_frames = (unsigned)num_ref_frames;
  s->pic_width_in_mbs_minus1 = (unsigned)width_mbs - 1;
  s->pic_height_in_map_units_minus1 = (unsigned)height_mbs - 1;
  s->frame_mbs_only_flag = 1;
  s->dpb_size_frames = dpb_size_frames;
}

// A decoder VideoParams with its input parameters and parameter-set tables.
class VideoParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alloc_video_params_dec(&vid_);
    inp_ = (InputParams*)calloc(1, sizeof(InputParams));
    vid_->p_Inp = inp_;
    init_video_params_dec(vid_);
    init_parameter_set_tables(vid_);
  }
  void TearDown() override {
    free_parameter_set_tables(vid_);
    free(inp_);
    vid_->p_Inp = nullptr;
    free_video_params_dec(vid_);
  }

  VideoParams* vid_ = nullptr;
  InputParams* inp_ = nullptr;
};

class DpbTest : public VideoParamsTest {
 protected:
  void SetUp() override {
    VideoParamsTest::SetUp();
    for (int l = 0; l < NUM_LAYERS; ++l)
      for (int v = 0; v < MAX_NUM_VIEWS; ++v) vid_->out_files[l][v] = vid_->ref_files[l][v] = -1;
    // 2 x 2 macroblocks, 4:2:0
    vid_->width = vid_->height = 32;
    vid_->chroma_width = vid_->chroma_height = 16;
    vid_->yuv_format = 1;
    vid_->PicWidthInMbs = 2;
    vid_->max_frame_num = 16;
    vid_->profile_idc = 100;
    sps_ = &vid_->sps_table[0];
    frame_sps(sps_, 0, 100, 2, 2, 2, 16);
    vid_->active_sps = sps_;
    memset(&subset_, 0, sizeof subset_);
    subset_.num_views_minus1 = -1;
  }
  void TearDown() override {
    vid_->active_subset_sps = nullptr;
    VideoParamsTest::TearDown();
  }

  // A buffer of `size` frames (the VUI's max_dec_frame_buffering) for
  // num_ref_frames references.
  void make_dpb(int size, int num_ref_frames, int layer = TEXTURE_LAYER) {
    sps_->num_ref_frames = (unsigned)num_ref_frames;
    sps_->vui_parameters_present_flag = 1;
    sps_->vui_seq_parameters.bitstream_restriction_flag = 1;
    sps_->vui_seq_parameters.max_dec_frame_buffering = (unsigned)size;
    sps_->layer = layer;
    init_dpb_dec(vid_, vid_->layer_dpb[layer]);
  }
  // Two views 0 and 1 in the active subset SPS, a multiview profile when asked.
  void two_views(bool multiview_profile) {
    subset_view_ids_[0] = 0;
    subset_view_ids_[1] = 1;
    subset_.num_views_minus1 = 1;
    subset_.view_id = subset_view_ids_;
    subset_.valid = 1;
    subset_.sps.is_valid = 1;
    subset_.sps.profile_idc = multiview_profile ? 118 : 100;
    vid_->active_subset_sps = &subset_;
  }
  // The two views, with the stream's profile the multiview one (118) or High.
  void two_views_of_profile(bool multiview_profile) {
    two_views(multiview_profile);
    vid_->profile_idc = sps_->profile_idc = multiview_profile ? 118 : 100;
  }
  DecodedPictureBuffer* dpb(int layer = TEXTURE_LAYER) { return vid_->layer_dpb[layer]; }

  StorablePicture* picture(int structure, int poc, int frame_num, bool ref, int view = 0) {
    StorablePicture* p = alloc_storable_picture_dec(vid_, structure, vid_->width, vid_->height,
                                                    vid_->chroma_width, vid_->chroma_height);
    p->poc = poc;
    if (structure == FRAME) {
      p->top_poc = p->frame_poc = poc;
      p->bottom_poc = poc + 1;
    } else if (structure == TOP_FIELD) {
      p->top_poc = p->frame_poc = poc;
    } else {
      p->bottom_poc = p->frame_poc = poc;
    }
    p->frame_num = p->pic_num = frame_num;
    p->marked_reference = ref;
    p->view_id = view;
    p->layer = sps_->layer;
    p->frame_mbs_only_flag = sps_->frame_mbs_only_flag;
    return p;
  }
  StorablePicture* frame(int poc, int frame_num, bool ref, int view = 0) {
    return picture(FRAME, poc, frame_num, ref, view);
  }
  StorablePicture* idr(int poc = 0, int view = 0) {
    StorablePicture* p = frame(poc, 0, true, view);
    p->idr_flag = 1;
    return p;
  }
  void store(StorablePicture* p, int layer = TEXTURE_LAYER) {
    store_decoded_picture(dpb(layer), p);
  }

  // Appends a command to the picture's list and turns adaptive marking on.
  static void mmco(StorablePicture* p, int op, int a = 0, int b = 0) {
    MarkingCommand* m = (MarkingCommand*)calloc(1, sizeof(MarkingCommand));
    m->memory_management_control_operation = op;
    switch (op) {
      case 1:
        m->difference_of_pic_nums_minus1 = a;
        break;
      case 2:
        m->long_term_pic_num = a;
        break;
      case 3:
        m->difference_of_pic_nums_minus1 = a;
        m->long_term_frame_idx = b;
        break;
      case 4:
        m->max_long_term_frame_idx_plus1 = a;
        break;
      case 6:
        m->long_term_frame_idx = a;
        break;
      default:
        break;
    }
    MarkingCommand** tail = &p->marking_commands;
    while (*tail) tail = &(*tail)->next;
    *tail = m;
    p->adaptive_ref_pic_buffering_flag = 1;
  }

  // The used frame stores in storing order: "[view:]poc" and the flags
  // r (short-term reference), l (long-term), w (written); fields show t/b
  // when only one is present.
  std::string content(int layer = TEXTURE_LAYER, bool with_view = false) {
    std::string s;
    const DecodedPictureBuffer* d = dpb(layer);
    for (unsigned int i = 0; i < d->used_count; ++i) {
      const FrameStore* fs = d->fs[i];
      if (!s.empty()) s += ' ';
      if (with_view) s += std::to_string(fs->view_id) + ":";
      s += std::to_string(fs->poc);
      if (fs->is_used == 1) s += 't';
      if (fs->is_used == 2) s += 'b';
      if (fs->is_reference && !fs->is_long_term) s += 'r';
      if (fs->is_long_term) s += 'l';
      if (fs->is_output) s += 'w';
    }
    return s;
  }
  // Writes out everything in POC order and returns the POCs as written.
  std::string flush_order(int view = -1) {
    std::string s;
    DecodedPictureBuffer* d = dpb();
    for (unsigned int i = 0; i < d->used_count; ++i) clear_reference_marking(d->fs[i]);
    while (remove_unreferenced_frame(d, view)) {
    }
    while (d->used_count > 0 && output_smallest_poc_frame(d, view)) {
      if (!s.empty()) s += ' ';
      s += std::to_string(d->last_written_poc);
    }
    return s;
  }

  SeqParamSet* sps_ = nullptr;
  SubsetSeqParamSet subset_;
  int subset_view_ids_[2] = {0, 1};
};

}  // namespace zartest
