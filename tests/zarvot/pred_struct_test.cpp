// Coding-order planning: planned sequences, views, the joint texture/depth
// order and picture order counts. The expected tables are worked out by hand
// from the planning rules.
#include "pred_struct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "global.h"

namespace {

using ::testing::ExitedWithCode;

// Four different values, so the qp column of a row shows which slice type's setting the planner
// used.
constexpr int QPI = 20, QPP = 24, QPB = 30, QPSP = 26;

// Owns a zeroed pair of parameter records with the defaults that the tests share; a test sets only
// what differs. Copying is deleted because a second owner would free the same memory twice.
struct Records {
  InputParams* inp;
  VideoParams* vid;
  Records() {
    inp = (InputParams*)calloc(1, sizeof(InputParams));
    vid = (VideoParams*)calloc(1, sizeof(VideoParams));
    vid->p_Inp = inp;
    vid->FrameSizeInMbs = 99;
    vid->MaxFrameNum = 16;
    inp->NumOfViews = 1;
    inp->PreferDispOrder = 1;
    inp->FrmStructBufferLength = 16;
    inp->QPISlice = QPI;
    inp->QPPSlice = QPP;
    inp->QPBSlice = QPB;
    inp->QPSPSlice = QPSP;
    inp->QPSISlice = 27;
  }
  ~Records() {
    // The plan is reached through vid, so it goes first. Tests that build no plan still have the
    // null pointer from calloc here.
    free_seq_structure(vid->coding_order_plan);
    free(vid);
    free(inp);
  }
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;
};

// One coded picture of the base view.
struct Row {
  // Eight ints without padding, which is what allows operator== to compare whole rows with memcmp.
  // A member of another type could add padding bytes and make equal rows differ.
  int display, slice_type, nal_ref, layer, temporal_id, poc, idr, qp;
};

bool operator==(const Row& a, const Row& b) { return memcmp(&a, &b, sizeof(Row)) == 0; }

// GoogleTest finds this overload by argument lookup and uses it to print rows when two plans
// differ.
void PrintTo(const Row& r, std::ostream* os) {
  *os << "{disp " << r.display << ", type " << r.slice_type << ", nal " << r.nal_ref << ", layer "
      << r.layer << ", tid " << r.temporal_id << ", poc " << r.poc << ", idr " << r.idr << ", qp "
      << r.qp << "}";
}

// Runs the plan as the main loop does: extends it when the frame index
// reaches next_frame and takes frame i from ring slot i mod R.
std::vector<Row> run_plan(Records& r) {
  InputParams* inp = r.inp;
  VideoParams* vid = r.vid;
  int64_t bytes = 0;
  vid->coding_order_plan = init_seq_structure(vid, inp, &bytes);
  EXPECT_GT(bytes, 0);
  CodingOrderPlan* plan = vid->coding_order_plan;
  std::vector<Row> rows;
  for (int i = 0; i < inp->FramesToBeEncoded; ++i) {
    // The extension has to come before the slot is read, because slots are reused: in a ring of 5,
    // frame 7 takes the slot that frame 2 had.
    if (i == plan->next_frame)
      extend_coding_order(vid, inp, plan, inp->FrmStructBufferLength, inp->FramesToBeEncoded);
    EXPECT_LT(i, plan->next_frame) << "frame " << i << " was not planned";
    const CodingOrderFrame* f = &plan->frames[i % plan->buffer_frames];
    compute_frame_poc(vid, inp, f);
    // Updated after the frame's own count is computed, so the frames that follow are counted from
    // this IDR frame. Taking the maximum keeps the index from moving backward.
    if (f->idr_flag)
      vid->last_idr_display_index = std::max(vid->last_idr_display_index, f->display_index);
    rows.push_back({f->display_index, f->slice_type, f->nal_reference_idc, f->hierarchy_layer,
                    f->temporal_id, vid->framepoc, f->idr_flag, f->qp});
  }
  return rows;
}

enum { P = P_SLICE, B = B_SLICE, I = I_SLICE, SP = SP_SLICE };

// configure is a plain function pointer, so the lambdas in the table cannot capture anything. It
// runs on the defaults set by Records, which include PreferDispOrder 1.
struct PlanCase {
  const char* name;
  void (*configure)(InputParams*);
  std::vector<Row> expected;
};

// Shorthands: IDR frame, key P frame, non-reference B frame.
Row idr(int d, int poc) { return {d, I, 3, 0, 0, poc, 1, QPI}; }
// A count of 2 * d holds only while the IDR frame is shown first, at index 0. The IntraDelay case
// therefore writes its rows out in full.
Row key_p(int d) { return {d, P, 2, 0, 0, 2 * d, 0, QPP}; }
// Layer and temporal id are separate arguments because they differ in the flat form, where B
// frames have layer 2 but temporal id 1. In the dyadic form both are 2.
Row b_nonref(int d, int layer, int tid) { return {d, B, 0, layer, tid, 2 * d, 0, QPB}; }

const PlanCase kPlanCases[] = {
    {"FlatB",  // HierarchicalCoding 0, 3 B frames
     [](InputParams* p) {
       // The key frame of a pattern is coded before the B frames shown ahead of it: 4 first, then
       // 1, 2 and 3.
       p->NumberBFrames = 3;
       p->FramesToBeEncoded = 9;
     },
     {idr(0, 0), key_p(4), b_nonref(1, 2, 1), b_nonref(2, 2, 1), b_nonref(3, 2, 1), key_p(8),
      b_nonref(5, 2, 1), b_nonref(6, 2, 1), b_nonref(7, 2, 1)}},
    {"DyadicB",  // HierarchicalCoding 2: reference B in the middle
     [](InputParams* p) {
       p->NumberBFrames = 3;
       p->HierarchicalCoding = 2;
       // Applies to the reference B frames only: frames 2 and 6 get 30 - 1 = 29, while the
       // non-reference ones stay at 30.
       p->BRefPicQPOffset = -1;
       p->FramesToBeEncoded = 9;
     },
     {idr(0, 0),
      key_p(4),
      {2, B, 1, 1, 1, 4, 0, QPB - 1},
      b_nonref(1, 2, 2),
      b_nonref(3, 2, 2),
      key_p(8),
      {6, B, 1, 1, 1, 12, 0, QPB - 1},
      b_nonref(5, 2, 2),
      b_nonref(7, 2, 2)}},
    {"IntraPeriodCodingOrder",  // PreferDispOrder 0: I at coding index 8, shown as frame 11
     [](InputParams* p) {
       p->NumberBFrames = 3;
       p->IntraPeriod = 8;
       p->PreferDispOrder = 0;
       p->FramesToBeEncoded = 13;
     },
     {idr(0, 0),
      key_p(4),
      b_nonref(1, 2, 1),
      b_nonref(2, 2, 1),
      b_nonref(3, 2, 1),
      key_p(7),
      b_nonref(5, 2, 1),
      b_nonref(6, 2, 1),
      {11, I, 2, 0, 0, 22, 0, QPI},
      b_nonref(8, 2, 1),
      b_nonref(9, 2, 1),
      b_nonref(10, 2, 1),
      key_p(12)}},
    {"IntraPeriodDisplayOrder",  // PreferDispOrder 1: I of display 8 at coding index 5
     [](InputParams* p) {
       p->NumberBFrames = 3;
       p->IntraPeriod = 8;
       p->FramesToBeEncoded = 13;
     },
     {idr(0, 0),
      key_p(4),
      b_nonref(1, 2, 1),
      b_nonref(2, 2, 1),
      b_nonref(3, 2, 1),
      {8, I, 2, 0, 0, 16, 0, QPI},
      b_nonref(5, 2, 1),
      b_nonref(6, 2, 1),
      b_nonref(7, 2, 1),
      key_p(12),
      b_nonref(9, 2, 1),
      b_nonref(10, 2, 1),
      b_nonref(11, 2, 1)}},
    {"DisposableP",  // key P frames alternate non-reference (QP + 3) and reference
     [](InputParams* p) {
       p->DisposableP = 1;
       p->DispPQPOffset = 3;
       p->FramesToBeEncoded = 6;
     },
     {idr(0, 0),
      {1, P, 0, 0, 0, 2, 0, QPP + 3},
      key_p(2),
      {3, P, 0, 0, 0, 6, 0, QPP + 3},
      key_p(4),
      {5, P, 0, 0, 0, 10, 0, QPP + 3}}},
    {"ShortTail",  // 6 frames with 3 B frames: a one-frame pattern at the end
     [](InputParams* p) {
       // The IDR frame and one full pattern use up frames 0 to 4. Frame 5 is all that remains, so
       // it becomes a key P frame without B frames.
       p->NumberBFrames = 3;
       p->FramesToBeEncoded = 6;
     },
     {idr(0, 0), key_p(4), b_nonref(1, 2, 1), b_nonref(2, 2, 1), b_nonref(3, 2, 1), key_p(5)}},
    {"IntraDelay",  // IDR shown after its leading frames; POC counts from the IDR
     [](InputParams* p) {
       // The IDR frame is shown as frame 3, so counts are 2 * (d - 3): frame 0 gets -6 and frame 7
       // gets 8. The leading frames follow it as a P frame 0 and the B frames 2 and 1, coded
       // backward from the IDR frame.
       p->NumberBFrames = 3;
       p->intra_delay = 3;
       p->FramesToBeEncoded = 8;
     },
     {{3, I, 3, 0, 0, 0, 1, QPI},
      {0, P, 2, 0, 0, -6, 0, QPP},
      {2, B, 0, 2, 1, -2, 0, QPB},
      {1, B, 0, 2, 1, -4, 0, QPB},
      {7, P, 2, 0, 0, 8, 0, QPP},
      {4, B, 0, 2, 1, 2, 0, QPB},
      {5, B, 0, 2, 1, 4, 0, QPB},
      {6, B, 0, 2, 1, 6, 0, QPB}}},
    {"SPPeriod",  // SP frame every third coding index
     [](InputParams* p) {
       // Without B frames the coding and display indexes agree, so the SP frames are simply 3 and
       // 6. They take their QP from QPSPSlice, not from QPPSlice.
       p->SPPicturePeriodicity = 3;
       p->PreferDispOrder = 0;
       p->FramesToBeEncoded = 7;
     },
     {idr(0, 0),
      key_p(1),
      key_p(2),
      {3, SP, 2, 0, 0, 6, 0, QPSP},
      key_p(4),
      key_p(5),
      {6, SP, 2, 0, 0, 12, 0, QPSP}}},
};

class PlannedSequence : public ::testing::TestWithParam<std::tuple<PlanCase, int>> {};

TEST_P(PlannedSequence, MatchesHandDerivedTable) {
  const PlanCase& c = std::get<0>(GetParam());
  Records r;
  c.configure(r.inp);
  // Replaces the window of 16 from Records. The expected table is the same for both windows: the
  // window may change when frames are planned, but not what is planned.
  r.inp->FrmStructBufferLength = std::get<1>(GetParam());
  EXPECT_EQ(run_plan(r), c.expected);
}

// Window 16 plans the whole sequence at once; window 1 gives the smallest
// ring, so the plan is extended while the sequence runs.
INSTANTIATE_TEST_SUITE_P(Cases, PlannedSequence,
                         ::testing::Combine(::testing::ValuesIn(kPlanCases),
                                            ::testing::Values(16, 1)),
                         [](const auto& info) {
                           // Gives names such as FlatB_Window16. Test names have to be unique and
                           // may hold only letters, digits and underscores, so a new case needs
                           // such a name too.
                           return std::string(std::get<0>(info.param).name) + "_Window" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST(CodingOrderPlan, RingLengthIsWrittenBack) {
  Records r;
  r.inp->NumberBFrames = 3;
  r.inp->intra_delay = 1;
  // The requested window of 2 comes back as a ring of 6 frames. The new length is also stored in
  // the input parameters, and callers such as run_plan pass that field on to extend_coding_order.
  r.inp->FrmStructBufferLength = 2;
  r.inp->FramesToBeEncoded = 100;
  int64_t bytes = 0;
  r.vid->coding_order_plan = init_seq_structure(r.vid, r.inp, &bytes);
  EXPECT_EQ(r.vid->coding_order_plan->buffer_frames, 6);
  EXPECT_EQ(r.inp->FrmStructBufferLength, 6);
  EXPECT_EQ(r.vid->coding_order_ring_length, 6);
  EXPECT_EQ(r.vid->intra_period_beyond_window, 0);
}

TEST(CodingOrderPlan, PatternsOfDyadicHierarchy) {
  Records r;
  r.inp->NumberBFrames = 7;
  r.inp->HierarchicalCoding = 2;
  r.inp->HierarchyLevelQPEnable = 1;
  r.inp->FramesToBeEncoded = 20;
  int64_t bytes = 0;
  r.vid->coding_order_plan = init_seq_structure(r.vid, r.inp, &bytes);
  // Patterns are indexed by their number of B frames, so entry 7 holds eight frames: seven B
  // frames and the key frame, which is coded first although it has the last display offset.
  const GopPattern& g = r.vid->coding_order_plan->b_patterns[7];
  ASSERT_EQ(g.frame_count, 8);
  EXPECT_EQ(g.layer_count, 3);
  // {display offset, nal_ref, layer, qp offset}
  const int expected[8][4] = {{7, 2, 0, 0}, {3, 1, 1, -2}, {1, 1, 2, -1}, {5, 1, 2, -1},
                              {0, 0, 3, 0}, {2, 0, 3, 0},  {4, 0, 3, 0},  {6, 0, 3, 0}};
  // In this pattern the temporal id equals the layer, so one column serves both. The QP offset of
  // a reference B frame is its layer minus 3: -2 in layer 1, -1 in layer 2. The key frame and the
  // non-reference layer 3 have 0.
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(g.entries[k].disp_offset, expected[k][0]) << k;
    EXPECT_EQ(g.entries[k].nal_reference_idc, expected[k][1]) << k;
    EXPECT_EQ(g.entries[k].hierarchy_layer, expected[k][2]) << k;
    EXPECT_EQ(g.entries[k].temporal_id, expected[k][2]) << k;
    EXPECT_EQ(g.entries[k].qp_offset, expected[k][3]) << k;
  }
  // Six frames are not a power of two: the two-level form.
  const GopPattern& g6 = r.vid->coding_order_plan->b_patterns[5];
  // After the key frame come the odd offsets 1 and 3 as layer 1, then 0, 2 and 4 as layer 2.
  // Entries 1 and 3 checked below are the first of each layer. The pattern exists although
  // NumberBFrames is 7.
  const int offsets6[6] = {5, 1, 3, 0, 2, 4};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(g6.entries[k].disp_offset, offsets6[k]) << k;
  EXPECT_EQ(g6.entries[1].hierarchy_layer, 1);
  EXPECT_EQ(g6.entries[3].hierarchy_layer, 2);
}

TEST(CodingOrderPlan, IntraDelayLongerThanSequenceIsRefused) {
  Records r;
  r.inp->intra_delay = 4;
  r.inp->FramesToBeEncoded = 3;
  int64_t bytes = 0;
  // A process passes on only the low 8 bits of its exit status, so code 400 arrives as 144. Five
  // frames are needed because frames 0 to 3 are shown before the IDR frame 4.
  EXPECT_EXIT(init_seq_structure(r.vid, r.inp, &bytes), ExitedWithCode(400 & 255),
              "IntraDelay 4 needs at least 5 frames");
}

TEST(CodingOrderPlan, PicturesOfInterlacedFrames) {
  Records r;
  r.inp->PicInterlace = 2;
  r.inp->SliceMode = 1;
  r.inp->SliceArgument = 40;
  r.inp->FramesToBeEncoded = 2;
  int64_t bytes = 0;
  r.vid->coding_order_plan = init_seq_structure(r.vid, r.inp, &bytes);
  CodingOrderFrame* f = &r.vid->coding_order_plan->frames[0];
  // This setting gives one coding-order entry a frame picture and both field pictures. The ASSERT
  // guards the pointers that are dereferenced below.
  ASSERT_TRUE(f->frame_pic && f->top_pic && f->bottom_pic);
  EXPECT_EQ(f->frame_pic->slice_count, 2);
  EXPECT_EQ(f->frame_pic->slice_types[1], I);
  // Only the top field of an IDR frame is itself IDR. The bottom field is a P picture that can
  // refer to it, yet it keeps the reference value 3 of the frame.
  EXPECT_EQ(f->top_pic->idr_flag, 1);
  EXPECT_EQ(f->bottom_pic->idr_flag, 0);
  EXPECT_EQ(f->bottom_pic->slice_types[0], P);  // no IntraBottom
  EXPECT_EQ(f->bottom_pic->nal_reference_idc, 3);

  // The picture has room for two slice types. Asking for five must leave the count at 2, or
  // writing the types would run past the array.
  change_frame_slice_type(r.inp, f, B, 5);  // more slices than allocated
  EXPECT_EQ(f->slice_type, B);
  EXPECT_EQ(f->frame_pic->slice_count, 2);
  EXPECT_EQ(f->frame_pic->slice_types[0], B);
  EXPECT_EQ(f->top_pic->slice_types[0], I);  // fields are left alone
}

// --- Views ---

TEST(CodingOrderViews, AnchorsAndInterViewFlags) {
  Records r;
  InputParams* p = r.inp;
  p->NumOfViews = 2;
  p->view_ids[0] = 0;
  p->view_ids[1] = 3;
  // The second view has one forward reference, used at anchor pictures only. That is why view 3
  // starts with a P picture and why the base view has its inter-view flag set at frames 0 and 4
  // but not between them.
  p->num_anchor_refs_l0[1] = 1;
  p->anchor_ref_l0[1][0] = 0;
  p->IntraPeriod = 4;
  p->FramesToBeEncoded = 8;
  // The smallest window makes the plan grow during the loop, so replication is also tested on
  // ranges that do not start at frame 0.
  p->FrmStructBufferLength = 1;
  int64_t bytes = 0;
  r.vid->coding_order_plan = init_seq_structure(r.vid, p, &bytes);
  CodingOrderPlan* plan = r.vid->coding_order_plan;
  // {view, display, slice type, nal_ref, idr, anchor, inter-view}
  struct ViewRow {
    int view_id, display, slice_type, nal_ref, idr, anchor, inter_view;
  };
  const ViewRow expected[8][2] = {{{0, 0, I, 3, 1, 1, 1}, {3, 0, P, 2, 1, 1, 0}},
                                  {{0, 1, P, 2, 0, 0, 0}, {3, 1, P, 2, 0, 0, 0}},
                                  {{0, 2, P, 2, 0, 0, 0}, {3, 2, P, 2, 0, 0, 0}},
                                  {{0, 3, P, 2, 0, 0, 0}, {3, 3, P, 2, 0, 0, 0}},
                                  {{0, 4, I, 2, 0, 1, 1}, {3, 4, P, 2, 0, 1, 0}},
                                  {{0, 5, P, 2, 0, 0, 0}, {3, 5, P, 2, 0, 0, 0}},
                                  {{0, 6, P, 2, 0, 0, 0}, {3, 6, P, 2, 0, 0, 0}},
                                  {{0, 7, P, 2, 0, 0, 0}, {3, 7, P, 2, 0, 0, 0}}};
  for (int i = 0; i < 8; ++i) {
    if (i == plan->next_frame) {
      // extend_coding_order moves next_frame, so the old value is saved first. The views are then
      // filled in for exactly the newly planned frames, from first up to but not including the new
      // next_frame.
      const int first = plan->next_frame;
      extend_coding_order(r.vid, p, plan, p->FrmStructBufferLength, p->FramesToBeEncoded);
      replicate_coding_order_for_views(r.vid, p, plan, first, plan->next_frame);
    }
    for (int x = 0; x < 2; ++x) {
      // The two views of a frame lie next to each other: ring slot 3 has its base view at index 6
      // and view 3 at index 7.
      const CodingOrderFrame* f = &plan->view_frames[(i % plan->buffer_frames) * 2 + x];
      const ViewRow& e = expected[i][x];
      SCOPED_TRACE("frame " + std::to_string(i) + " view " + std::to_string(x));
      EXPECT_EQ(f->view_id, e.view_id);
      EXPECT_EQ(f->display_index, e.display);
      EXPECT_EQ(f->slice_type, e.slice_type);
      EXPECT_EQ(f->nal_reference_idc, e.nal_ref);
      EXPECT_EQ(f->idr_flag, e.idr);
      EXPECT_EQ(f->anchor_pic_flag, e.anchor);
      EXPECT_EQ(f->inter_view_flag, e.inter_view);
      // Both views carry the type of the base view here, so at frame 4 the P picture of view 3
      // still reports I.
      EXPECT_EQ(f->base_slice_type, i % 4 == 0 ? I : P);
      EXPECT_EQ(f->frame_pic->slice_types[0], e.slice_type);
      EXPECT_EQ(f->frame_pic->nal_reference_idc, e.nal_ref);
    }
  }
}

TEST(CodingOrderViews, BackwardOnlyAnchorReferencesAreRefused) {
  Records r;
  r.inp->NumOfViews = 2;
  r.inp->view_ids[1] = 1;
  // Only the backward list is set and the forward count stays 0 from calloc, which is the
  // combination that ends the process with code 100.
  r.inp->num_anchor_refs_l1[1] = 1;
  r.inp->FramesToBeEncoded = 4;
  int64_t bytes = 0;
  EXPECT_EXIT(init_seq_structure(r.vid, r.inp, &bytes), ExitedWithCode(100),
              "backward but no forward anchor references");
}

// --- Joint coding order ---

struct JointOrder {
  InputParams* texture;
  InputParams* depth;
  VideoParams* vid;
  JointOrder(int texture_views, int depth_views) {
    texture = (InputParams*)calloc(1, sizeof(InputParams));
    depth = (InputParams*)calloc(1, sizeof(InputParams));
    vid = (VideoParams*)calloc(1, sizeof(VideoParams));
    texture->NumOfViews = texture_views;
    depth->NumOfViews = depth_views;
    // Ids are twice the index, so a result that holds indexes instead of ids fails from view 1 on.
    for (int v = 0; v < MAX_NUM_VIEWS; ++v) texture->view_ids[v] = depth->view_ids[v] = 2 * v;
    texture->ThreeDVCoding = 1;
    vid->is_depth = 1;
    vid->partner_inp = texture;
  }
  ~JointOrder() {
    free(texture);
    free(depth);
    free(vid);
  }
  JointOrder(const JointOrder&) = delete;
  JointOrder& operator=(const JointOrder&) = delete;
  std::vector<int> parse(const std::string& text) {
    snprintf(texture->ThreeDVCodingOrder, sizeof(texture->ThreeDVCodingOrder), "%s", text.c_str());
    parse_3dv_coding_order(vid, depth);
    // The length is asked for after parsing and counts the views of both components: four entries
    // for two texture and two depth views.
    const int n = joint_coding_order_length(vid, depth);
    return std::vector<int>(vid->joint_coding_order, vid->joint_coding_order + n);
  }
};

TEST(JointCodingOrder, TwoViewThreeDVideo) {
  JointOrder j(2, 2);  // view ids 0 and 2 in both components
  // Depth views are stored as the complement of their id, which keeps depth view 0 (~0 = -1) apart
  // from texture view 0; a minus sign could not. An empty text gives the texture views first, then
  // the depth views.
  EXPECT_EQ(j.parse(""), (std::vector<int>{0, 2, ~0, ~2}));
  // The digits are view indexes, not ids: D1 is the depth view with id 2 and appears as ~2. Lower
  // case letters are accepted as well, as the next line shows.
  EXPECT_EQ(j.parse("T0D1T1D0"), (std::vector<int>{0, ~2, 2, ~0}));
  EXPECT_EQ(j.parse("t0d0t1d1"), (std::vector<int>{0, ~0, 2, ~2}));
}

TEST(JointCodingOrder, TextureComponentUsesItsViews) {
  JointOrder j(2, 2);
  // A zeroed record has is_depth 0 and no partner. The text "D1T0" would be incomplete as a joint
  // order, but here it has no effect and the result is the component's own views in order.
  VideoParams* tex = (VideoParams*)calloc(1, sizeof(VideoParams));
  snprintf(j.texture->ThreeDVCodingOrder, sizeof(j.texture->ThreeDVCodingOrder), "D1T0");
  parse_3dv_coding_order(tex, j.texture);
  EXPECT_EQ(joint_coding_order_length(tex, j.texture), 2);
  EXPECT_EQ(tex->joint_coding_order[0], 0);
  EXPECT_EQ(tex->joint_coding_order[1], 2);
  free(tex);
}

TEST(JointCodingOrder, BadTextEndsWithCode200) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"T0D0X1D1", "The format of joint coding order is invalid."},
      {"T0 D0T1D1", "The format of joint coding order is invalid."},
      {"T0D0T1D", "not followed by a view index"},
      {"T0DxT1D1", "not followed by a view index"},
      {"T0D0T1", "D1 is missing"},
      {"T0D0T1D2", "D2 names a depth view that is not coded"},
      {"T0D0T99999999999999999D1", "names a texture view that is not coded"},
      {"T0D0T1D1T0", "T0 is named more than once"},
      {"T0D0T1D1T0T0T0T0T0T0T0T0T0T0T0T0T0T0T0T0T0T0T0T0T0T0T0T0T0T0T0T0T0", "more than once"},
  };
  // Each text runs in a child process with a fresh JointOrder. The long row of nines must not wrap
  // round to a valid index, and the long row of T0 has to end at its first repeat instead of
  // adding entries for as long as the text goes on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JointOrder j(2, 2);
    EXPECT_EXIT(j.parse(c.text), ExitedWithCode(200), c.message);
  }
  // With no depth views even D0 is out of range, although the text is well formed.
  JointOrder no_depth(2, 0);
  EXPECT_EXIT(no_depth.parse("T0T1D0"), ExitedWithCode(200), "not coded");
}

// --- Picture order count ---

TEST(PictureOrderCount, FrameSkipAndInterlace) {
  Records r;
  r.inp->FrameSkip = 1;
  r.inp->MbInterlace = 1;
  // The frame is 3 places after the IDR frame, each place is two frames long because one is
  // skipped, and each frame counts 2: 3 x 2 x 2 = 12. The bottom field follows at 13, and the
  // frame takes the smaller of the two.
  r.vid->last_idr_display_index = 4;
  CodingOrderFrame f{};
  f.display_index = 7;
  compute_frame_poc(r.vid, r.inp, &f);
  EXPECT_EQ(r.vid->toppoc, 12);
  EXPECT_EQ(r.vid->bottompoc, 13);
  EXPECT_EQ(r.vid->framepoc, 12);
  // An IDR frame restarts the count at 0 even though last_idr_display_index still holds 4.
  f.idr_flag = 1;
  compute_frame_poc(r.vid, r.inp, &f);
  EXPECT_EQ(r.vid->toppoc, 0);
  EXPECT_EQ(r.vid->framepoc, 0);
}

TEST(PictureOrderCount, Type1SequenceValues) {
  Records r;
  r.inp->PicOrderCntType = 1;
  r.inp->NumberBFrames = 2;
  set_poc_type1_params(r.vid);
  EXPECT_EQ(r.vid->pic_order_cnt_type, 1);
  EXPECT_EQ(r.vid->num_ref_frames_in_pic_order_cnt_cycle, 1u);
  // Key frames are 3 apart, so each reference step is 6. The first B frame after frame 0 is shown
  // as frame 1 with count 2, which is 4 below the count 6 of key frame 3 coded before it.
  EXPECT_EQ(r.vid->offset_for_non_ref_pic, -4);
  EXPECT_EQ(r.vid->offset_for_ref_frame[0], 6);
  EXPECT_EQ(r.vid->bottom_field_pic_order_in_frame_present_flag, 0);
  // With B frames as references each frame advances frame_num, so the step falls to 2 and no
  // correction is left for non-reference pictures. The second call reuses the record and has to
  // overwrite the values of the first.
  r.inp->BReferencePictures = 1;
  r.inp->PicInterlace = 1;
  set_poc_type1_params(r.vid);
  EXPECT_EQ(r.vid->offset_for_non_ref_pic, 0);
  EXPECT_EQ(r.vid->offset_for_ref_frame[0], 2);
  EXPECT_EQ(r.vid->bottom_field_pic_order_in_frame_present_flag, 1);
  EXPECT_EQ(r.vid->offset_for_top_to_bottom_field, 1);
}

// Runs the plan with frame_num kept as the main loop keeps it and returns
// delta_pic_order_cnt[0] of every frame.
std::vector<int> type1_deltas(Records& r) {
  r.inp->PicOrderCntType = 1;
  set_poc_type1_params(r.vid);
  int64_t bytes = 0;
  r.vid->coding_order_plan = init_seq_structure(r.vid, r.inp, &bytes);
  CodingOrderPlan* plan = r.vid->coding_order_plan;
  std::vector<int> deltas;
  int last_was_ref = 0;
  for (int i = 0; i < r.inp->FramesToBeEncoded; ++i) {
    if (i == plan->next_frame)
      extend_coding_order(r.vid, r.inp, plan, r.inp->FrmStructBufferLength,
                          r.inp->FramesToBeEncoded);
    const CodingOrderFrame* f = &plan->frames[i % plan->buffer_frames];
    // frame_num grows only after a reference frame and wraps at MaxFrameNum. The reset for an IDR
    // frame follows, so it wins over the increment.
    if (last_was_ref) r.vid->frame_num = (r.vid->frame_num + 1) % r.vid->MaxFrameNum;
    if (f->idr_flag) r.vid->frame_num = 0;
    compute_poc_type1_deltas(r.vid, r.inp, f);
    // Set only after the deltas are computed, so the frames that come next are measured from this
    // IDR frame.
    if (f->idr_flag) r.vid->last_idr_display_index = f->display_index;
    deltas.push_back(r.vid->delta_pic_order_cnt[0]);
    EXPECT_EQ(r.vid->delta_pic_order_cnt[1], 0);
    last_was_ref = f->nal_reference_idc != 0;
  }
  return deltas;
}

TEST(PictureOrderCount, Type1DeltasVanishForRegularStructures) {
  {
    SCOPED_TRACE("P frames, IDR in the middle, frame_num wraps");
    Records r;
    r.inp->idr_period = 6;
    r.inp->FramesToBeEncoded = 12;
    // frame_num runs 0, 1, 2, 3, 0, 1 before the IDR frame 6. Frame 4 has count 8 but frame_num 0
    // again, so its delta is 0 only if the wrap adds 4 to the number: (4 + 0) x 2 = 8.
    r.vid->MaxFrameNum = 4;
    EXPECT_EQ(type1_deltas(r), std::vector<int>(12, 0));
  }
  {
    SCOPED_TRACE("one non-reference B frame per key frame");
    Records r;
    r.inp->NumberBFrames = 1;
    // Nine frames are the IDR frame and four full pairs, so no short pattern disturbs the rhythm.
    // Key frame 2 has frame_num 1 and count 4; B frame 1 is expected at 4 - 2 = 2, its true count.
    r.inp->FramesToBeEncoded = 9;
    EXPECT_EQ(type1_deltas(r), std::vector<int>(9, 0));
  }
}

TEST(PictureOrderCount, Type1DeltaMeasuresDisplayShift) {
  // A lone frame displayed later than its frame_num predicts.
  Records r;
  set_poc_type1_params(r.vid);
  CodingOrderFrame f{};
  f.nal_reference_idc = 2;
  f.display_index = 5;
  r.vid->frame_num = 2;
  // Smaller than the current frame_num, so no wrap is counted and the expected count stays at 4.
  r.vid->PreviousFrameNum = 1;
  compute_poc_type1_deltas(r.vid, r.inp, &f);
  EXPECT_EQ(r.vid->toppoc, 10);
  EXPECT_EQ(r.vid->delta_pic_order_cnt[0], 6);  // expected POC 2 x 2
  // The call stores the frame_num it has seen, which is what the next call compares with to notice
  // a wrap.
  EXPECT_EQ(r.vid->PreviousFrameNum, 2u);
}

}  // namespace
