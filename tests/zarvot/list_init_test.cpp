// Initial reference lists: picture numbers, the P and B orders of frames and
// fields, the cut to the active sizes, anchor pictures and views, the MBAFF
// field lists, inter-view references, temporal direct scale factors and the
// look-ups and the commands of list modification.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "list_modification.h"
#include "mbuffer.h"
#include "slice.h"
#include "test_util.h"

namespace {

using ::testing::ExitedWithCode;

// Nothing is written; the store is just marked as output, and its pictures are not released here.
void discard_stored(VideoParams*, FrameStore* fs, PictureFormat*, int) { fs->is_output = 1; }
void discard_direct(VideoParams* v, StorablePicture* p, PictureFormat*, int) {
  release_storable_picture(v, p);
}

// A component whose buffer is filled by storing pictures, and one slice of
// the picture being coded.
struct Lists : zartest::DpbComponent {
  Slice* slice;

  // The base constructor runs first and sets up the component that init_dpb then works on. The
  // slice comes from calloc, so its list pointers start null and the destructor may free them even
  // when no list was built.
  explicit Lists(int num_ref_frames, int views = 1, bool fields = false)
      : DpbComponent(num_ref_frames, views, fields,
                     {discard_stored, discard_direct, discard_direct}) {
    slice = (Slice*)calloc(1, sizeof(Slice));
    init_dpb(vid, vid->p_Dpb);
    slice->p_Vid = vid;
    slice->p_Inp = inp;
    slice->p_Dpb = vid->p_Dpb;
    // A stored frame_num above the current one belongs to the previous cycle and counts as
    // frame_num - 16.
    slice->max_frame_num = 16;
    // 32 is more than the tests put in a list, so lists keep their full initial length unless a
    // test lowers these values first.
    slice->num_ref_idx_active[0] = slice->num_ref_idx_active[1] = 32;
    slice->direct_spatial_mv_pred_flag = 0;
  }
  ~Lists() {
    for (StorablePicture** l : slice->listX) free(l);
    free(slice);
  }

  // Stores a reference picture of a view (a frame, or one field).
  StorablePicture* store(int poc, unsigned frame_num, int view = 0, int structure = FRAME,
                         int ref = 1, bool inter_view = false) {
    StorablePicture* p = make_picture(structure, poc, frame_num, ref, view);
    // The inter-view flags reach put_picture_into_dpb through vid, not as an argument. They are
    // cleared after the call so that they do not apply to a later store.
    vid->inter_view_flag[0] = vid->inter_view_flag[1] = inter_view;
    // An IDR picture would drop the earlier references when stored, and the tests need them to
    // pile up.
    current.idr_flag = 0;
    put_picture_into_dpb(dpb(), p, &inp->output_format);
    vid->inter_view_flag[0] = vid->inter_view_flag[1] = 0;
    return p;
  }
  // Stores a reference frame that becomes long-term with index idx.
  StorablePicture* store_long_term(int poc, unsigned frame_num, int idx) {
    // Long-term indices up to 3, then the current picture long-term.
    MarkingCommand* c = (MarkingCommand*)calloc(1, sizeof(MarkingCommand));
    // calloc leaves operation 0 here, which ends a list of marking commands.
    MarkingCommand* end = (MarkingCommand*)calloc(1, sizeof(MarkingCommand));
    c->memory_management_control_operation = 6;
    c->long_term_frame_idx = idx;
    c->next = end;
    MarkingCommand* max = (MarkingCommand*)calloc(1, sizeof(MarkingCommand));
    max->memory_management_control_operation = 4;
    max->max_long_term_frame_idx_plus1 = 4;
    max->next = c;
    // The chain is max, c, end: the limit of 4 - 1 = 3 has to be in force before the command that
    // assigns an index.
    vid->marking_commands = max;
    return store(poc, frame_num);
  }
  // Sets the slice up for the picture (POC, frame_num, structure, type, view)
  // and builds its lists with the builder the slice type selects.
  void build(int slice_type, int poc, int frame_num, int structure = FRAME, int view = 0) {
    vid->view_id = view;
    vid->toppoc = poc;
    vid->bottompoc = poc + 1;
    slice->slice_type = (int16_t)slice_type;
    slice->ThisPOC = poc;
    // A bottom field lies one above the POC of its frame here: POC 9 gives frame_poc 8.
    slice->frame_poc = structure == BOTTOM_FIELD ? poc - 1 : poc;
    slice->frame_num = frame_num;
    slice->structure = structure;
    slice->view_id = view;
    // The order matters: the reference store lists are refreshed from the buffer, then the picture
    // numbers are computed for the current frame_num and parity, and the list builders sort by
    // them. Skipping a step would sort on values of an earlier build.
    update_short_term_ref_list(dpb());
    update_long_term_ref_list(dpb());
    update_pic_nums(slice);
    if (slice_type == I_SLICE)
      init_lists_i(slice);
    else if (slice_type == B_SLICE)
      init_lists_b(slice);
    else
      init_lists_p(slice);
  }
  // POCs of a list.
  std::vector<int> pocs(int l) {
    std::vector<int> v;
    for (int i = 0; i < slice->listXsize[l]; ++i) v.push_back(slice->listX[l][i]->poc);
    return v;
  }
  // Fields of a list as POC and parity letter.
  std::string fields(int l) {
    // Anything that is not a top field prints as B, so this suits field lists and not frame lists.
    // Each entry ends with a space, hence the trailing space in the expected strings.
    std::string s;
    for (int i = 0; i < slice->listXsize[l]; ++i) {
      const StorablePicture* f = slice->listX[l][i];
      s += std::to_string(f->poc) + (f->structure == TOP_FIELD ? "T " : "B ");
    }
    return s;
  }
};

using Pocs = std::vector<int>;

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

TEST(ListInit, PFrameListDescendsByPicNumThenLongTermAscending) {
  Lists t(6);
  // frame_num wraps at 16: 14, 15, 0, 1 precede the current frame_num 2.
  t.store(0, 14);
  // The long-term frames are stored between the short-term ones, index 3 before index 1, so the
  // expected tail 6, 2 comes from sorting by index and not from the storing order.
  t.store_long_term(2, 15, 3);
  t.store(4, 0);
  t.store_long_term(6, 1, 1);
  t.store(8, 2);
  // 14 exceeds the current frame_num 3 and wraps to 14 - 16 = -2; 0 and 2 stay as they are.
  // Descending order is then 2, 0, -2, which are the POCs 8, 4, 0.
  t.build(P_SLICE, 10, 3);
  // pic_num: 14 -> -2, 0 -> 0, 2 -> 2; long-term indices 1 then 3.
  EXPECT_EQ(t.pocs(0), (Pocs{8, 4, 0, 6, 2}));
  EXPECT_EQ(t.slice->listX[0][0]->pic_num, 2);
  EXPECT_EQ(t.slice->listX[0][2]->pic_num, -2);
  EXPECT_EQ(t.slice->listX[0][3]->long_term_pic_num, 1);
  EXPECT_EQ(t.slice->listXsize[1], 0);
  EXPECT_EQ(t.dpb()->fs_ref[0]->frame_num_wrap, -2);
}

TEST(ListInit, BFrameListsSplitAtTheCurrentPoc) {
  Lists t(6);
  // Frame numbers 0 to 3 go to POCs 0, 16, 8, 12, so sorting by pic_num would give 12, 8, 16, 0
  // and not the expected order.
  t.store(0, 0);
  t.store(16, 1);
  t.store(8, 2);
  t.store(12, 3);
  t.store_long_term(2, 4, 0);
  // From POC 10, list 0 goes back through 8, 0 and then forward through 12, 16; list 1 takes the
  // halves the other way round. The long-term frame ends both lists, although its POC 2 lies in
  // the past.
  t.build(B_SLICE, 10, 5);
  EXPECT_EQ(t.pocs(0), (Pocs{8, 0, 12, 16, 2}));
  EXPECT_EQ(t.pocs(1), (Pocs{12, 16, 8, 0, 2}));
}

TEST(ListInit, BFrameWithTheSamePocIsNotListed) {
  Lists t(4, 2);
  t.store(0, 0, 0);
  t.store(0, 0, 1);
  t.store(8, 1, 1);
  t.build(B_SLICE, 8, 2, FRAME, 1);  // the frame of POC 8 is left out
  // View 0's frame of POC 0 stays out too, otherwise 0 would appear twice.
  EXPECT_EQ(t.pocs(0), (Pocs{0}));
}

TEST(ListInit, EqualBListsSwapTheFirstTwoEntriesOfList1) {
  Lists t(4);
  t.store(0, 0);
  t.store(4, 1);
  t.build(B_SLICE, 8, 2);  // every reference precedes: both lists 4, 0
  EXPECT_EQ(t.pocs(0), (Pocs{4, 0}));
  EXPECT_EQ(t.pocs(1), (Pocs{0, 4}));
  // A list of one entry has nothing to swap and stays equal to list 0.
  Lists one(4);
  one.store(0, 0);
  one.build(B_SLICE, 8, 1);
  EXPECT_EQ(one.pocs(0), (Pocs{0}));
  EXPECT_EQ(one.pocs(1), (Pocs{0}));
}

TEST(ListInit, BSlicesGetList1WithoutConfiguredBFrames) {
  Lists t(4);
  t.inp->NumberBFrames = 0;
  t.store(0, 0);
  t.store(4, 1);
  t.store(12, 2);
  t.build(B_SLICE, 8, 3);
  EXPECT_EQ(t.pocs(1), (Pocs{12, 4, 0}));
}

TEST(ListInit, ListsAreCutToTheActiveSizes) {
  Lists t(4);
  for (int k = 0; k < 4; ++k) t.store(4 * k, (unsigned)k);
  t.slice->num_ref_idx_active[0] = 2;
  t.slice->num_ref_idx_active[1] = 1;
  // Uncut, the lists at POC 6 would be 4, 0, 8, 12 and 8, 12, 4, 0; the sizes 2 and 1 keep just
  // their heads.
  t.build(B_SLICE, 6, 4);
  EXPECT_EQ(t.pocs(0), (Pocs{4, 0}));
  EXPECT_EQ(t.pocs(1), (Pocs{8}));
  // Entries past the cut must be null, so that an index beyond the active size cannot reach a
  // picture that was cut off.
  for (int i = 2; i < MAX_LIST_SIZE; ++i) EXPECT_EQ(t.slice->listX[0][i], nullptr) << i;
  for (int i = 1; i < MAX_LIST_SIZE; ++i) EXPECT_EQ(t.slice->listX[1][i], nullptr) << i;
}

TEST(ListInit, ISlicesHaveNoLists) {
  Lists t(2);
  t.store(0, 0);
  t.dpb()->num_inter_view_refs[0] = 1;
  t.build(I_SLICE, 4, 1);
  EXPECT_EQ(t.slice->listXsize[0], 0);
  EXPECT_EQ(t.slice->listXsize[1], 0);
  EXPECT_EQ(t.slice->listX[0], nullptr);
  EXPECT_EQ(t.dpb()->num_inter_view_refs[0], 0);
}

TEST(ListInit, OtherViewsStayOutOfTheTemporalLists) {
  Lists t(2, 2);
  t.store(0, 0, 0);
  t.store(0, 0, 1);
  t.store(4, 1, 0);
  t.store(4, 1, 1);
  // Both views hold frames of the same POC and frame_num, so view_id is what separates them. Mixed
  // lists would have four entries instead of two.
  t.build(P_SLICE, 8, 2, FRAME, 1);
  ASSERT_EQ(t.slice->listXsize[0], 2);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(t.slice->listX[0][i]->view_id, 1);
  t.build(B_SLICE, 2, 2, FRAME, 0);
  EXPECT_EQ(t.pocs(0), (Pocs{0, 4}));
  for (int l = 0; l < 2; ++l)
    for (int i = 0; i < t.slice->listXsize[l]; ++i) EXPECT_EQ(t.slice->listX[l][i]->view_id, 0);
}

TEST(ListInit, AnchorPicturesListTemporalReferencesOnlyWhenAllowed) {
  // View 1 has a single stored frame, so the expected length of list 0 is 1 when temporal
  // references are allowed and 0 when not. With gradual refresh and period 4, POC 16 gets none and
  // POC 20 gets one.
  struct Case {
    int inter_prediction_at_anchor, gradual_view_refresh, intra_period, poc;
    int expected;
  };
  for (const Case& c : {Case{0, 0, 4, 16, 0}, Case{1, 0, 4, 16, 1}, Case{0, 1, 4, 16, 0},
                        Case{0, 1, 4, 20, 1}, Case{0, 1, 0, 20, 1}}) {
    Lists t(2, 2);
    t.inp->InterPredictionAtAnchor = c.inter_prediction_at_anchor;
    t.inp->GradualViewRefresh = c.gradual_view_refresh;
    t.inp->IntraPeriod = c.intra_period;
    t.store(0, 0, 1);
    // Set after the store, so the flag describes the picture being coded and not the stored
    // reference.
    t.cof.anchor_pic_flag = 1;
    t.build(P_SLICE, c.poc, 1, FRAME, 1);
    EXPECT_EQ(t.slice->listXsize[0], c.expected) << c.poc << " " << c.gradual_view_refresh;
  }
}

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------

TEST(ListInit, FieldPicNumsFollowTheParity) {
  Lists t(4, 1, true);
  t.store(0, 0, 0, TOP_FIELD);
  t.store(1, 0, 0, BOTTOM_FIELD);
  t.store(4, 1, 0, TOP_FIELD);
  // Frame 1's top field is a reference for its own bottom field. A field of the other parity
  // counts 2 x frame_num_wrap without the extra 1, so that top field gets 2 x 1 = 2.
  t.build(P_SLICE, 5, 1, BOTTOM_FIELD);
  const FrameStore* f0 = t.dpb()->fs[0];
  const FrameStore* f1 = t.dpb()->fs[1];
  EXPECT_EQ(f0->bottom_field->pic_num, 1);  // same parity: 2 x 0 + 1
  EXPECT_EQ(f0->top_field->pic_num, 0);
  EXPECT_EQ(f1->top_field->pic_num, 2);
}

TEST(ListInit, PFieldListsAlternateParityFromTheCurrentField) {
  Lists t(4, 1, true);
  for (int k = 0; k < 2; ++k) {
    t.store(4 * k, (unsigned)k, 0, TOP_FIELD);
    t.store(4 * k + 1, (unsigned)k, 0, BOTTOM_FIELD);
  }
  t.store(8, 2, 0, TOP_FIELD);
  // The bottom field of frame 2: its own top field is the newest top field.
  t.build(P_SLICE, 9, 2, BOTTOM_FIELD);
  // The stores are walked newest first for each parity, starting with the current one. Frame 2 has
  // no bottom field yet, so the first bottom field is 5 of frame 1, then come 8T, 1B and 4T.
  // Bottom fields are then used up and 0T follows.
  EXPECT_EQ(t.fields(0), "5B 8T 1B 4T 0T ");
  // The top field of frame 3.
  t.store(9, 2, 0, BOTTOM_FIELD);
  t.build(P_SLICE, 12, 3, TOP_FIELD);
  EXPECT_EQ(t.fields(0), "8T 9B 4T 5B 0T 1B ");
}

TEST(ListInit, PFieldListsAppendLongTermFieldsAfterTheShortTermOnes) {
  Lists t(4, 1, true);
  t.store(0, 0, 0, TOP_FIELD);
  t.store(1, 0, 0, BOTTOM_FIELD);
  t.store(4, 1, 0, TOP_FIELD);
  t.store(5, 1, 0, BOTTOM_FIELD);
  // Make frame 0 a long-term pair with index 0.
  FrameStore* f0 = t.dpb()->fs[0];
  // The marks are set by hand on the frame, both fields and the store, and these have to agree.
  for (StorablePicture* p : {f0->frame, f0->top_field, f0->bottom_field}) {
    p->is_long_term = 1;
    p->long_term_frame_idx = 0;
  }
  // 3 has one bit for each field, so the whole pair counts as long-term.
  f0->is_long_term = 3;
  f0->long_term_frame_idx = 0;
  t.build(P_SLICE, 8, 2, TOP_FIELD);
  EXPECT_EQ(t.fields(0), "4T 5B 0T 1B ");
  // Long-term fields are numbered with the index in place of frame_num_wrap: 2 x 0 + 1 for the
  // current parity and 2 x 0 for the other.
  EXPECT_EQ(f0->top_field->long_term_pic_num, 1);
  EXPECT_EQ(f0->bottom_field->long_term_pic_num, 0);
}

TEST(ListInit, BFieldListsSplitFrameStoresAtTheCurrentPoc) {
  Lists t(4, 1, true);
  for (int poc : {0, 8}) {
    t.store(poc, (unsigned)(poc / 8), 0, TOP_FIELD);
    t.store(poc + 1, (unsigned)(poc / 8), 0, BOTTOM_FIELD);
  }
  // The split works on whole stores: the pair 0, 1 lies before POC 4 and the pair 8, 9 after it.
  // Parity alternates afterwards, starting with the top field in both lists.
  t.build(B_SLICE, 4, 2, TOP_FIELD);
  EXPECT_EQ(t.fields(0), "0T 1B 8T 9B ");
  EXPECT_EQ(t.fields(1), "8T 9B 0T 1B ");
}

TEST(ListInit, FieldAlternationAppendsTheRestOfOneParity) {
  Lists t(4, 1, true);
  FrameStore* stores[3];
  for (int k = 0; k < 3; ++k) {
    t.store(4 * k, (unsigned)k, 0, TOP_FIELD);
    // Filled from the back, so stores[0] is the newest frame. The buffer has room for four frames,
    // so fs[k] is still the k-th one stored.
    stores[2 - k] = t.dpb()->fs[k];
  }
  t.store(9, 2, 0, BOTTOM_FIELD);  // only frame 2 has a bottom field
  StorablePicture* list[MAX_LIST_SIZE];
  int8_t n = 0;
  list_fields_from_frame_stores(stores, 3, BOTTOM_FIELD, list, &n, false);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(list[0]->poc, 9);
  EXPECT_EQ(list[1]->poc, 8);
  EXPECT_EQ(list[2]->poc, 4);
  EXPECT_EQ(list[3]->poc, 0);
  // The last argument asks for long-term fields, and none is marked so. n still holds 4 from the
  // call above, so the result 0 shows that the function restarts the count.
  list_fields_from_frame_stores(stores, 3, TOP_FIELD, list, &n, true);
  EXPECT_EQ(n, 0);
}

// ---------------------------------------------------------------------------
// MBAFF, inter-view references, direct scale factors, look-ups
// ---------------------------------------------------------------------------

TEST(ListInit, MbaffFieldListsInterleaveBothParities) {
  Lists t(4, 1, true);
  t.store(0, 0);
  t.store(4, 1);
  // The field lists are derived from frame lists 0 and 1, so these must be built first. They are
  // 4, 0 and, after the swap of equal lists, 0, 4.
  t.build(B_SLICE, 8, 2);
  t.slice->mb_aff_frame_flag = 1;
  build_mbaff_field_lists(t.slice);
  EXPECT_EQ(t.slice->listXsize[2], 4);
  EXPECT_EQ(t.slice->listXsize[5], 4);
  // Lists 2 and 3 serve top field macroblocks and begin with a top field; 4 and 5 serve bottom
  // ones and begin with a bottom field.
  EXPECT_EQ(t.fields(2), "4T 5B 0T 1B ");
  EXPECT_EQ(t.fields(4), "5B 4T 1B 0T ");
  EXPECT_EQ(t.fields(3), "0T 1B 4T 5B ");
  EXPECT_EQ(t.fields(5), "1B 0T 5B 4T ");
}

TEST(ListInit, InterViewReferencesOfTheSameInstant) {
  Lists t(2, 3);
  t.inp->num_non_anchor_refs_l0[2] = 2;
  // View 1 is configured before view 0, the reverse of the storing order, and the result has to
  // follow the configuration.
  t.inp->non_anchor_ref_l0[2][0] = 1;
  t.inp->non_anchor_ref_l0[2][1] = 0;
  t.inp->num_non_anchor_refs_l1[2] = 0;
  t.store(0, 0, 0, FRAME, 1, true);
  t.store(0, 0, 1, FRAME, 1, true);
  t.store(4, 1, 0, FRAME, 0, true);  // a non-reference picture other views use
  t.store(4, 1, 1, FRAME, 1, true);
  t.store(8, 2, 0, FRAME, 1, true);
  t.store(8, 2, 1, FRAME, 1, false);  // not an inter-view reference
  // fill_inter_view_lists is called directly, so the slice fields are set here instead of in
  // build. frame_poc picks the instant: of the three stored ones, POC 4 counts.
  t.slice->view_id = 2;
  t.slice->structure = FRAME;
  t.slice->frame_poc = 4;
  fill_inter_view_lists(t.slice);
  DecodedPictureBuffer* d = t.dpb();
  EXPECT_EQ(d->num_inter_view_refs[0], 2);
  EXPECT_EQ(d->num_inter_view_refs[1], 0);
  ASSERT_NE(d->fs_listinterview0[0], nullptr);
  EXPECT_EQ(d->fs_listinterview0[0]->view_id, 1);
  EXPECT_EQ(d->fs_listinterview0[1]->view_id, 0);
  EXPECT_EQ(d->fs_listinterview0[1]->poc, 4);
  // At POC 8 view 1's picture does not serve other views: an internal error.
  t.slice->frame_poc = 8;
  // The call runs in a child process, so its exit leaves the test and its buffer as they were.
  EXPECT_EXIT(fill_inter_view_lists(t.slice), ExitedWithCode(255), "assertion failed");
}

TEST(ListInit, TemporalDirectScaleFactors) {
  Lists t(4);
  t.store(0, 0);
  t.store(2, 1);
  t.store(8, 2);
  t.build(B_SLICE, 4, 3);
  ASSERT_EQ(t.pocs(0), (Pocs{2, 0, 8}));
  compute_dist_scale_factors(t.slice);
  // tb = 2, td = 6: tx = 16387 / 6 = 2731, (2 x 2731 + 32) >> 6 = 85.
  EXPECT_EQ(t.slice->dist_scale_factor[0][0], 85);
  // tx = 16388 / 8 = 2048, and (4 x 2048 + 32) >> 6 = 128.
  EXPECT_EQ(t.slice->dist_scale_factor[0][1], 128);   // tb 4, td 8
  // This entry is also the first picture of list 1, so there is no distance to divide by and the
  // fixed 9999 is stored instead.
  EXPECT_EQ(t.slice->dist_scale_factor[0][2], 9999);  // td 0
  t.slice->direct_spatial_mv_pred_flag = 1;
  // With spatial direct prediction the function must leave the table alone, so the planted 7 has
  // to survive.
  t.slice->dist_scale_factor[0][0] = 7;
  compute_dist_scale_factors(t.slice);
  EXPECT_EQ(t.slice->dist_scale_factor[0][0], 7);
}

TEST(ListInit, LookUpsFindTheSliceViewsPictures) {
  Lists t(4, 2);
  t.store(0, 0, 0);
  // Both views have a frame with pic_num 0, so the result is compared by pointer; its POC would
  // not tell the views apart.
  StorablePicture* v1 = t.store(0, 0, 1);
  t.store_long_term(4, 1, 2);
  t.build(P_SLICE, 8, 2, FRAME, 1);
  EXPECT_EQ(lookup_short_term_picture(t.slice, t.dpb(), 0), v1);
  EXPECT_EQ(lookup_short_term_picture(t.slice, t.dpb(), 1), nullptr);
  EXPECT_EQ(lookup_long_term_picture(t.slice, t.dpb(), 2), nullptr);  // view 0's
  t.build(P_SLICE, 8, 2, FRAME, 0);
  ASSERT_NE(lookup_long_term_picture(t.slice, t.dpb(), 2), nullptr);
  EXPECT_EQ(lookup_long_term_picture(t.slice, t.dpb(), 2)->poc, 4);
}

// ---------------------------------------------------------------------------
// Modification
// ---------------------------------------------------------------------------

// ReferenceReorder on P frames: list 0 by POC distance, nearest past first,
// short-term frames only, and commands that the slice's own lists follow.
TEST(ListModification, PFrameListOrdersByPocDistance) {
  // The commands start from frame_num 3. Command 0 subtracts diff + 1: 3 - 1 = 2 is POC 8, then 2
  // - 2 = 0 is POC 4. Command 1 adds: 0 + 1 = 1 is POC 12. Command 3 ends the list and has no
  // diff, so diff is one shorter than idc.
  struct Case {
    int reorder;
    Pocs list;
    std::vector<int> idc, diff;
  } cases[] = {
      // pic_nums 2, 0, 1 from the current frame_num 3.
      {1, {8, 4, 12}, {0, 0, 1, 3}, {0, 1, 0}},
      {2, {8, 4, 12}, {0, 0, 1, 3}, {0, 1, 0}},
      {0, {8, 12, 4, 2}, {}, {}},  // initial order, no commands
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reorder);
    Lists t(5);
    t.store(4, 0);
    t.store(12, 1);
    t.store(8, 2);
    t.store_long_term(2, 3, 0);
    t.inp->ReferenceReorder = c.reorder;
    t.build(P_SLICE, 10, 4);
    t.slice->frame_num = 3;  // the long-term frame keeps its frame_num out of the way
    // Numbers and lists were built for frame_num 4, so both are redone for 3; the commands are
    // differences from the current number.
    update_pic_nums(t.slice);
    init_lists_p(t.slice);
    t.slice->num_ref_idx_active[0] = t.slice->listXsize[0];
    set_poc_list_reordering(t.slice);
    reorder_p_list(t.slice);
    EXPECT_EQ(t.pocs(0), c.list);
    // The long-term frame drops out in modes 1 and 2, so the active size falls from 4 to 3.
    EXPECT_EQ(t.slice->num_ref_idx_active[0], (int)c.list.size());
    EXPECT_EQ(t.slice->ref_pic_list_reordering_flag_l0, c.idc.empty() ? 0 : 1);
    for (size_t i = 0; i < c.idc.size(); ++i) {
      EXPECT_EQ(t.slice->remapping_of_pic_nums_idc_l0[i], c.idc[i]);
      if (i < c.diff.size()) {
        EXPECT_EQ(t.slice->abs_diff_pic_num_minus1_l0[i], c.diff[i]);
      }
    }
    free_ref_pic_list_reordering_buffer(t.slice);
  }
}

TEST(ListModification, CommandsStartingWithTheEndLeaveTheList) {
  Lists t(4);
  t.store(0, 0);
  t.store(4, 1);
  t.build(P_SLICE, 8, 2);
  t.slice->num_ref_idx_active[0] = t.slice->listXsize[0];
  alloc_ref_pic_list_reordering_buffer(t.slice);
  t.slice->remapping_of_pic_nums_idc_l0[0] = 3;
  modify_ref_pic_list(t.slice, 0);
  EXPECT_EQ(t.pocs(0), (Pocs{4, 0}));
  // A command naming a picture not in the buffer stops with a message.
  t.slice->remapping_of_pic_nums_idc_l0[0] = 0;
  // From pic_num 2 this asks for 2 - 6 = -4, while the stored frames have 0 and 1.
  t.slice->abs_diff_pic_num_minus1_l0[0] = 5;
  t.slice->remapping_of_pic_nums_idc_l0[1] = 3;
  // An exit status keeps the low eight bits, so 500 arrives as 244.
  EXPECT_EXIT(modify_ref_pic_list(t.slice, 0), ExitedWithCode(500 % 256),
              "short-term picture not in the buffer");
  t.slice->remapping_of_pic_nums_idc_l0[0] = 4;
  EXPECT_EXIT(modify_ref_pic_list(t.slice, 0), ExitedWithCode(500 % 256),
              "Invalid remapping_of_pic_nums_idc command");
  free_ref_pic_list_reordering_buffer(t.slice);
}

}  // namespace
