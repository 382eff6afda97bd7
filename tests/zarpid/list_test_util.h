// Reference list tests: a DpbTest with a slice of the current picture and
// up to three views in the active subset SPS.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "decoder.h"
#include "dpb_test_util.h"
#include "list_init.h"
#include "mbuffer.h"

namespace zartest {

class ListTest : public DpbTest {
 protected:
  void SetUp() override {
    DpbTest::SetUp();
    slice_ = malloc_slice_dec(inp_, vid_);
  }
  void TearDown() override {
    free_slice_dec(slice_);
    DpbTest::TearDown();
  }

  // Views 0 .. count-1 in the active subset SPS under a multiview profile,
  // without inter-view references until refs() gives some.
  void views(int count) {
    subset_.num_views_minus1 = count - 1;
    for (int i = 0; i < 3; ++i) view_ids_[i] = i;
    subset_.view_id = view_ids_;
    subset_.num_anchor_refs_l0 = counts_[0][0];
    subset_.num_anchor_refs_l1 = counts_[0][1];
    subset_.num_non_anchor_refs_l0 = counts_[1][0];
    subset_.num_non_anchor_refs_l1 = counts_[1][1];
    subset_.anchor_ref_l0 = rows_[0][0];
    subset_.anchor_ref_l1 = rows_[0][1];
    subset_.non_anchor_ref_l0 = rows_[1][0];
    subset_.non_anchor_ref_l1 = rows_[1][1];
    subset_.valid = 1;
    subset_.sps.is_valid = 1;
    subset_.sps.profile_idc = 118;
    vid_->profile_idc = sps_->profile_idc = 118;
    vid_->active_subset_sps = &subset_;
  }
  // Inter-view references of view `view` (anchor or non-anchor) for a list.
  void refs(int view, bool anchor, int list, std::vector<int> ids) {
    table_[anchor ? 0 : 1][list][view] = ids;
    counts_[anchor ? 0 : 1][list][view] = (int)ids.size();
    rows_[anchor ? 0 : 1][list][view] = table_[anchor ? 0 : 1][list][view].data();
  }

  // The current picture's slice.
  void current(int type, int structure, int frame_num, int poc, int active0, int active1 = 0,
               int view = 0) {
    Slice* s = slice_;
    s->slice_type = type;
    s->structure = structure;
    s->field_pic_flag = structure != FRAME;
    s->bottom_field_flag = structure == BOTTOM_FIELD;
    s->frame_num = (unsigned)frame_num;
    s->frame_poc = s->current_poc = poc;
    s->num_ref_idx_active[0] = active0;
    s->num_ref_idx_active[1] = active1;
    s->view_id = view;
    s->layer = TEXTURE_LAYER;
    s->p_Dpb = dpb();
    s->svc_extension_flag = vid_->active_subset_sps ? 0 : -1;
    s->nal_unit_type = vid_->active_subset_sps ? 20 : 1;
    s->ref_pic_list_reordering_flag[0] = s->ref_pic_list_reordering_flag[1] = 0;
    vid_->structure = structure;
    vid_->current_slice_type = type;
  }
  // Reference lists of the slice's view, picture numbers, then the builder.
  void build(void (*builder)(Slice*)) {
    rebuild_short_term_ref_list(dpb(), slice_->view_id);
    rebuild_long_term_ref_list(dpb(), slice_->view_id);
    compute_pic_nums(slice_);
    builder(slice_);
  }

  StorablePicture* inter_view(int structure, int poc, int frame_num, int view) {
    StorablePicture* p = picture(structure, poc, frame_num, true, view);
    p->inter_view_flag = 1;
    return p;
  }

  // Entries of a list up to `n` (default: its size): "[view:]poc", t or b
  // for a field, "-" for the placeholder.
  std::string list(int l, int n = -1, bool with_view = false) const {
    if (n < 0) n = slice_->listXsize[l];
    std::string s;
    for (int i = 0; i < n; ++i) {
      const StorablePicture* p = slice_->listX[l][i];
      if (!s.empty()) s += ' ';
      if (!p) {
        s += "null";
        continue;
      }
      if (p == placeholder()) {
        s += '-';
        continue;
      }
      if (with_view) s += std::to_string(p->view_id) + ":";
      s += std::to_string(p->poc);
      if (p->structure == TOP_FIELD) s += 't';
      if (p->structure == BOTTOM_FIELD) s += 'b';
    }
    return s;
  }
  StorablePicture* placeholder() const { return vid_->placeholder_picture[TEXTURE_LAYER]; }
  // Every entry from `from` to the end of the list is the placeholder.
  bool placeholders_from(int l, int from) const {
    for (int i = from; i < MAX_LIST_SIZE; ++i)
      if (slice_->listX[l][i] != placeholder()) return false;
    return true;
  }

  Slice* slice_ = nullptr;
  int view_ids_[3] = {0, 1, 2};
  int counts_[2][2][3] = {};
  int* rows_[2][2][3] = {};
  std::vector<int> table_[2][2][3];
};

}  // namespace zartest
