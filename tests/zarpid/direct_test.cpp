// Direct-mode motion: temporal scale factors, the co-located block, temporal
// and spatial derivation of direct sub-macroblocks, and the depth-based
// candidate, on pictures of a few macroblocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "direct.h"
#include "inter_test_util.h"

namespace {

using zartest::InterContext;

// Writes the motion of one 4x4 block. bx and by count blocks from the picture's top-left corner,
// while the array is indexed row first. Indices, pictures and vectors are stored as given, with no
// check that they agree, so a test can put a stray vector such as (9, 9) beside a reference index
// of -1 and show that it is ignored.
void set_block(StorablePicture* p, int bx, int by, int r0, StorablePicture* p0, Mv m0, int r1,
               StorablePicture* p1, Mv m1) {
  MotionRecord& r = p->motion_records[by][bx];
  r.ref_idx[0] = (int8_t)r0;
  r.ref_idx[1] = (int8_t)r1;
  r.ref_pic[0] = p0;
  r.ref_pic[1] = p1;
  r.mv[0] = m0;
  r.mv[1] = m1;
}

// Every block of macroblock (mx, my).
void set_mb_blocks(StorablePicture* p, int mx, int my, int r0, StorablePicture* p0, Mv m0) {
  // A macroblock is four blocks wide and high, so macroblock (1, 1) covers columns and rows 4 to
  // 7. List 1 gets no reference; tests that need another case overwrite single blocks afterwards.
  for (int y = 4 * my; y < 4 * my + 4; ++y)
    for (int x = 4 * mx; x < 4 * mx + 4; ++x)
      set_block(p, x, y, r0, p0, m0, -1, nullptr, Mv{0, 0});
}

// Pictures are compared by pointer, so another picture with the same order count does not pass for
// the expected one. The checks are not fatal: the remaining fields and blocks are still compared
// after a mismatch.
void expect_motion(const MotionRecord& r, int r0, StorablePicture* p0, Mv m0, int r1,
                   StorablePicture* p1, Mv m1, const char* what) {
  EXPECT_EQ(r.ref_idx[0], r0) << what;
  EXPECT_EQ(r.ref_idx[1], r1) << what;
  EXPECT_EQ(r.ref_pic[0], p0) << what;
  EXPECT_EQ(r.ref_pic[1], p1) << what;
  EXPECT_EQ(r.mv[0].mv_x, m0.mv_x) << what;
  EXPECT_EQ(r.mv[0].mv_y, m0.mv_y) << what;
  EXPECT_EQ(r.mv[1].mv_x, m1.mv_x) << what;
  EXPECT_EQ(r.mv[1].mv_y, m1.mv_y) << what;
}

// ---------------------------------------------------------------- temporal

class TemporalTest : public ::testing::Test {
 protected:
  // 32x32 samples make 2x2 macroblocks. The order counts are chosen for the scale factors: for a,
  // tb = 2 - 1 = 1 and td = 3 - 1 = 2; for c, tb = 2 and td = 3. Changing one of them changes the
  // vectors expected by the tests below.
  TemporalTest() : ctx(32, 32) {
    s = ctx.slice;
    s->slice_type = B_SLICE;
    a = ctx.picture(FRAME);
    c = ctx.picture(FRAME);
    l1 = ctx.picture(FRAME);
    ctx.cur->poc = 2;
    a->poc = 1;
    c->poc = 0;
    l1->poc = 3;
    ctx.set_list(0, {a, c});
    ctx.set_list(1, {l1});
    s->num_ref_idx_active[0] = 2;
    s->num_ref_idx_active[1] = 1;
    mb = ctx.mb(3);  // macroblock (1, 1), blocks 4..7
  }
  InterContext ctx;
  Slice* s;
  StorablePicture *a, *c, *l1;
  Macroblock* mb;
};

TEST_F(TemporalTest, ScaleFactors) {
  compute_temporal_direct_scale(s);
  EXPECT_EQ(s->mv_scale[0][0], 128);  // tb 1, td 2: tx 8192
  // Here tx is 16385 / 3 = 5461, and (2 * 5461 + 32) >> 6 gives 171.
  EXPECT_EQ(s->mv_scale[0][1], (2 * ((16384 + 1) / 3) + 32) >> 6);
  c->poc = 3;  // td 0
  compute_temporal_direct_scale(s);
  // With c at the order count of l1 there is no distance to divide by, and 9999 marks the entry as
  // unscaled. Real factors are clipped to -1024..1023, so the marker cannot collide with one.
  EXPECT_EQ(s->mv_scale[0][1], 9999);
  s->direct_spatial_mv_pred_flag = 1;
  // A marker value: in spatial mode the function has to leave the table alone, so -5 must still be
  // there after the call.
  s->mv_scale[0][0] = -5;
  compute_temporal_direct_scale(s);
  EXPECT_EQ(s->mv_scale[0][0], -5);
}

TEST_F(TemporalTest, DirectSubMacroblocksWith8x8Inference) {
  compute_temporal_direct_scale(s);
  const int s1 = s->mv_scale[0][1];
  // Quadrant 0: a, vector (4, 4). Quadrant 1: intra. Quadrant 2: list 1 of
  // the co-located block refers to c. Quadrant 3 is not direct.
  set_mb_blocks(l1, 1, 1, 0, a, Mv{4, 4});
  // With 8x8 inference one co-located block, the one at the macroblock's outer corner, decides for
  // its whole quadrant: (7, 4) for quadrant 1 and (4, 7) for quadrant 2. Just that block is
  // changed here while its three neighbours still refer to a, so zero motion in all four blocks
  // proves that the corner was used.
  set_block(l1, 7, 4, -1, nullptr, Mv{9, 9}, -1, nullptr, Mv{9, 9});
  set_block(l1, 4, 7, -1, nullptr, Mv{0, 0}, 0, c, Mv{-6, 9});
  // Mode 4 takes quadrant 3 out of the direct derivation. Its block (6, 6) gets recognisable
  // motion so that an unwanted write would show.
  mb->partition_mode[3] = 4;
  mb->partition_dir[3] = 0;
  set_block(ctx.cur, 6, 6, 3, a, Mv{1, 1}, -1, nullptr, Mv{0, 0});
  derive_temporal_direct(mb);

  MotionRecord** m = ctx.cur->motion_records;
  // The factor for a is 128, so (128 * 4 + 128) >> 8 = 2 for list 0, and list 1 gets the
  // difference 2 - 4 = -2.
  for (int y = 4; y < 6; ++y)
    for (int x = 4; x < 6; ++x) expect_motion(m[y][x], 0, a, Mv{2, 2}, 0, l1, Mv{-2, -2}, "q0");
  for (int y = 4; y < 6; ++y)
    for (int x = 6; x < 8; ++x) expect_motion(m[y][x], 0, a, Mv{0, 0}, 0, l1, Mv{0, 0}, "q1");
  // With the factor 171, x is (-1026 + 128) >> 8 = -4 and y is (1539 + 128) >> 8 = 6. The shift
  // rounds towards minus infinity, which matters for the negative component. Subtracting the
  // co-located vector (-6, 9) leaves (2, -3) for list 1.
  const int x0 = (s1 * -6 + 128) >> 8, y0 = (s1 * 9 + 128) >> 8;
  for (int y = 6; y < 8; ++y)
    for (int x = 4; x < 6; ++x)
      expect_motion(m[y][x], 1, c, Mv{(int16_t)x0, (int16_t)y0}, 0, l1,
                    Mv{(int16_t)(x0 + 6), (int16_t)(y0 - 9)}, "q2");
  expect_motion(m[6][6], 3, a, Mv{1, 1}, -1, nullptr, Mv{0, 0}, "q3 untouched");
  // Direction 2 means prediction from both lists, which temporal direct gives even for the
  // quadrant with the intra co-located block.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(mb->partition_dir[k], 2);
  EXPECT_EQ(mb->partition_dir[3], 0);
}

// Temporal direct of one 4x4 block as H.264 8.4.1.2.3 states it, from its
// own co-located block: the list the block uses (list 1 when it has no list-0
// reference), the lowest list-0 index of that reference, and the scaled
// vectors; an intra co-located block gives reference 0 and zero vectors.
struct DirectExpectation {
  int r0;
  Mv mv0, mv1;
};
// Works the factor out from the order counts instead of reading the slice's table, so a wrong
// table entry shows up as a mismatch too. The reference has to be present in list0, because the
// entry found by the search is read right after it.
DirectExpectation transcribe_temporal(const MotionRecord& col, StorablePicture* const* list0,
                                      int list0_size, int cur_poc, int l1_poc) {
  const int list = col.ref_idx[0] < 0 ? 1 : 0;
  if (col.ref_idx[list] < 0) return {0, {0, 0}, {0, 0}};
  int r0 = 0;
  while (r0 < list0_size && list0[r0] != col.ref_pic[list]) ++r0;
  const Mv m = col.mv[list];
  auto clip = [](int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; };
  const int tb = clip(-128, 127, cur_poc - list0[r0]->poc);
  const int td = clip(-128, 127, l1_poc - list0[r0]->poc);
  if (td == 0) return {r0, m, {0, 0}};
  // For a picture at order count 5, with the current one at 2 and list 1 at 3, tb is -3 and td is
  // -2: tx = 16385 / -2 = -8192 and the factor is (24576 + 32) >> 6 = 384. A vector (-8, 12) then
  // becomes (-12, 18), and list 1 gets (-4, 6).
  const int tx = (16384 + (td < 0 ? -td : td) / 2) / td;
  const int scale = clip(-1024, 1023, (tb * tx + 32) >> 6);
  const Mv mv0{(int16_t)((scale * m.mv_x + 128) >> 8), (int16_t)((scale * m.mv_y + 128) >> 8)};
  return {r0, mv0, {(int16_t)(mv0.mv_x - m.mv_x), (int16_t)(mv0.mv_y - m.mv_y)}};
}

TEST_F(TemporalTest, EachBlockFollowsItsOwnCoLocatedBlockWithout8x8Inference) {
  // The co-located quadrant refers to four pictures, one of them through
  // list 1, and the quadrant beside it holds an intra block.
  StorablePicture* d = ctx.picture(FRAME);
  StorablePicture* e = ctx.picture(FRAME);
  d->poc = 5;
  e->poc = -2;
  ctx.set_list(0, {a, c, d, e});
  s->num_ref_idx_active[0] = 4;
  ctx.sps.direct_8x8_inference_flag = 0;
  // The factors depend on the entries of list 0, so they are computed only after the list has been
  // replaced by the longer one.
  compute_temporal_direct_scale(s);
  set_block(l1, 4, 4, 0, a, Mv{4, 4}, -1, nullptr, Mv{0, 0});
  // The list-0 vector (8, 0) belongs to no reference and must be passed over in favour of the
  // list-1 motion.
  set_block(l1, 5, 4, -1, nullptr, Mv{8, 0}, 0, c, Mv{-40, -36});
  set_block(l1, 4, 5, 2, d, Mv{-8, 12}, -1, nullptr, Mv{0, 0});
  // This block uses both lists. List 0 wins, so the result has to come from e and not from a.
  set_block(l1, 5, 5, 3, e, Mv{10, -6}, 0, a, Mv{1, 1});
  set_block(l1, 6, 4, 1, c, Mv{6, 6}, -1, nullptr, Mv{0, 0});
  set_block(l1, 7, 4, -1, nullptr, Mv{0, 0}, -1, nullptr, Mv{0, 0});
  set_block(l1, 6, 5, -1, nullptr, Mv{0, 0}, 0, a, Mv{-3, 5});
  set_block(l1, 7, 5, 0, a, Mv{2, -2}, -1, nullptr, Mv{0, 0});
  // The lower quadrants are not direct here; the comparison below covers the two upper ones, rows
  // 4 and 5.
  for (int k = 2; k < 4; ++k) mb->partition_mode[k] = 4;
  derive_temporal_direct(mb);
  MotionRecord** m = ctx.cur->motion_records;
  StorablePicture* const list0[4] = {a, c, d, e};
  for (int y = 4; y < 6; ++y)
    for (int x = 4; x < 8; ++x) {
      const DirectExpectation want =
          transcribe_temporal(l1->motion_records[y][x], list0, 4, ctx.cur->poc, l1->poc);
      const std::string what = "block " + std::to_string(x) + "," + std::to_string(y);
      expect_motion(m[y][x], want.r0, list0[want.r0], want.mv0, 0, l1, want.mv1, what.c_str());
    }
  // The four references really differ from the first block's.
  EXPECT_EQ(m[4][5].ref_idx[0], 1);
  EXPECT_EQ(m[5][4].ref_idx[0], 2);
  EXPECT_EQ(m[5][5].ref_idx[0], 3);
}

TEST_F(TemporalTest, EqualOrderCountsAndLongTermKeepTheCoLocatedVector) {
  set_mb_blocks(l1, 1, 1, 0, a, Mv{7, -5});
  for (int variant = 0; variant < 2; ++variant) {
    a->poc = variant == 0 ? 3 : 1;  // td 0, or a long-term list-0 picture
    a->is_long_term = (int8_t)variant;
    // The table is rebuilt in each round because the order count of a has just changed. In both
    // rounds the co-located vector goes to list 0 unscaled and list 1 gets a zero vector.
    compute_temporal_direct_scale(s);
    derive_temporal_direct(mb);
    expect_motion(ctx.cur->motion_records[5][6], 0, a, Mv{7, -5}, 0, l1, Mv{0, 0}, "kept");
  }
}

TEST_F(TemporalTest, ReferenceMissingFromListZeroEndsTheRun) {
  StorablePicture* gone = ctx.picture(FRAME);
  set_mb_blocks(l1, 1, 1, 0, gone, Mv{1, 1});
  compute_temporal_direct_scale(s);
  // An exit status keeps the low eight bits, so -1111 arrives as 169. The call runs in a child
  // process, which lets the test program survive the exit.
  EXPECT_EXIT(derive_temporal_direct(mb), testing::ExitedWithCode(-1111 & 255),
              "temporal direct error: colocated block has ref that is unavailable");
}

// Interlaced streams: frames with their fields.
class InterlacedTest : public ::testing::Test {
 protected:
  InterlacedTest() : ctx(32, 32) {
    s = ctx.slice;
    s->slice_type = B_SLICE;
    ctx.sps.frame_mbs_only_flag = 0;
    s->num_ref_idx_active[0] = 2;
    s->num_ref_idx_active[1] = 1;
  }
  // A frame with two fields linked to it.
  StorablePicture* frame(StorablePicture** top, StorablePicture** bottom) {
    StorablePicture* f = ctx.picture(FRAME);
    *top = ctx.picture(TOP_FIELD);
    *bottom = ctx.picture(BOTTOM_FIELD);
    // All three pictures get the complete set of links, the frame to itself included, so code that
    // holds any one of them can step to the frame or to the field of either parity.
    f->frame = f;
    f->top_field = (*top)->top_field = (*bottom)->top_field = *top;
    f->bottom_field = (*top)->bottom_field = (*bottom)->bottom_field = *bottom;
    (*top)->frame = (*bottom)->frame = f;
    return f;
  }
  InterContext ctx;
  Slice* s;
};

TEST_F(InterlacedTest, FieldPictureMatchesTheSameParityFieldOfAFrameReference) {
  StorablePicture *ft, *fb, *gt, *gb;
  StorablePicture* f = frame(&ft, &fb);
  frame(&gt, &gb);
  StorablePicture* cur = ctx.picture(TOP_FIELD);
  s->dec_picture = cur;
  s->field_pic_flag = 1;
  s->structure = TOP_FIELD;
  // list 0 holds the bottom field first; the co-located top field (split
  // from a frame) refers to the frame f with a vertical component of -3.
  ctx.set_list(0, {fb, ft});
  ctx.set_list(1, {gt});
  cur->poc = ft->poc = fb->poc = gt->poc = 6;  // td 0: no scaling
  compute_temporal_direct_scale(s);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) set_block(gt, x, y, 0, f, Mv{2, -3}, -1, nullptr, Mv{0, 0});
  Macroblock* mb = ctx.mb(0);
  derive_temporal_direct(mb);
  // The frame reference f is replaced by its top field, the parity of the current picture, which
  // stands at index 1 because the bottom field was put first. The vertical component is halved
  // towards zero: -3 / 2 = -1, where a shift would give -2.
  expect_motion(cur->motion_records[1][2], 1, ft, Mv{2, -1}, 0, gt, Mv{0, 0}, "same parity");
}

TEST_F(InterlacedTest, FramePictureDoublesTheVectorOfAFieldReference) {
  StorablePicture *ft, *fb, *gt, *gb;
  StorablePicture* f = frame(&ft, &fb);
  StorablePicture* g = frame(&gt, &gb);
  ctx.set_list(0, {f});
  ctx.set_list(1, {g});
  s->num_ref_idx_active[0] = 1;
  ctx.cur->poc = f->poc = g->poc = 4;
  compute_temporal_direct_scale(s);
  // The co-located blocks name the field fb, but list 0 holds only its frame f. The reference has
  // to be mapped to that frame, and the vertical component -3, counted in field lines, becomes -6
  // in frame lines.
  set_mb_blocks(g, 1, 0, 0, fb, Mv{1, -3});
  derive_temporal_direct(ctx.mb(1));
  expect_motion(ctx.cur->motion_records[2][5], 0, f, Mv{1, -6}, 0, g, Mv{0, 0}, "doubled");
}

TEST_F(InterlacedTest, FramePictureTakesTheNearerFieldOfAFieldPairTiesToBottom) {
  StorablePicture *ht, *hb;
  StorablePicture* h = frame(&ht, &hb);
  ctx.set_list(1, {h});
  ctx.cur->poc = 10;
  // Macroblock 3 is a frame macroblock at order count 10. With fields at 9 and 12 the distances
  // are 1 and 2, so the top field is nearer; with 8 and 12 they are equal and the bottom field is
  // taken.
  Macroblock* mb = ctx.mb(3);
  const struct {
    int coding_type, top_poc, bottom_poc;
    ColocatedForm form;
    StorablePicture* expect;
  } cases[] = {
      {1, 8, 12, COLOCATED_GENERAL, hb},     // distances 2 and 2
      {1, 9, 12, COLOCATED_GENERAL, ht},
      {1, 9, 12, COLOCATED_MOVING_8X8, ht},
      {3, 9, 12, COLOCATED_GENERAL, ht},     // MBAFF-coded list-1 picture
      {3, 9, 12, COLOCATED_MOVING_8X8, h},   // used directly by the colZero form
      {0, 9, 12, COLOCATED_GENERAL, h},
      {1, 9, 12, COLOCATED_DIRECT, h},
  };
  for (const auto& c : cases) {
    h->coding_type = c.coding_type;
    ht->poc = c.top_poc;
    hb->poc = c.bottom_poc;
    const int y = c.expect == h ? 7 : 3;  // field rows: 7 >> 1
    // Comparing addresses checks the picture and the block position at once. A field has half as
    // many block rows as its frame, hence row 3 instead of 7.
    EXPECT_EQ(colocated_motion(mb, 7, 7, c.form), &c.expect->motion_records[y][7])
        << c.coding_type << " " << c.form;
  }
}

// ---------------------------------------------------------------- spatial

class SpatialTest : public ::testing::Test {
 protected:
  // Three macroblocks per row give macroblock (1, 1) an upper-right neighbour as well. The current
  // picture starts without any reference, so a test sets just the neighbours it needs, and the
  // co-located vector (50, 50) keeps the zero-motion rule from applying unless a test overwrites
  // it.
  SpatialTest() : ctx(48, 32) {
    s = ctx.slice;
    s->slice_type = B_SLICE;
    s->direct_spatial_mv_pred_flag = 1;
    for (int k = 0; k < 3; ++k) l0[k] = ctx.picture(FRAME);
    for (int k = 0; k < 2; ++k) l1[k] = ctx.picture(FRAME);
    ctx.set_list(0, {l0[0], l0[1], l0[2]});
    ctx.set_list(1, {l1[0], l1[1]});
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 12; ++x) {
        set_block(ctx.cur, x, y, -1, nullptr, Mv{0, 0}, -1, nullptr, Mv{0, 0});
        set_block(l1[0], x, y, 1, l0[1], Mv{50, 50}, -1, nullptr, Mv{0, 0});  // moving
      }
    mb = ctx.mb(4);  // (1, 1): A is (3, 4), B (4, 3), C (8, 3) in blocks
  }
  InterContext ctx;
  Slice* s;
  StorablePicture* l0[3];
  StorablePicture* l1[2];
  Macroblock* mb;
};

TEST_F(SpatialTest, MinimumPositiveReferenceAndItsPredictedVector) {
  set_block(ctx.cur, 3, 4, -1, nullptr, Mv{0, 0}, -1, nullptr, Mv{0, 0});
  set_block(ctx.cur, 4, 3, 2, l0[2], Mv{-9, 9}, -1, nullptr, Mv{0, 0});
  set_block(ctx.cur, 8, 3, 1, l0[1], Mv{5, -7}, -1, nullptr, Mv{0, 0});
  Mv mv0, mv1;
  int8_t r0, r1;
  // A has no reference, B has 2 and C has 1, so the smallest non-negative index is 1. As C alone
  // uses it, its vector is taken whole; a median over the three neighbours would give (0, 0).
  derive_direct_candidate(mb, ctx.cur, &mv0, &mv1, &r0, &r1);
  EXPECT_EQ(r0, 1);
  EXPECT_EQ(r1, -1);
  EXPECT_EQ(mv0.mv_x, 5);  // the only neighbour with reference 1
  EXPECT_EQ(mv0.mv_y, -7);
  derive_spatial_direct_8x8(mb);
  for (int y = 4; y < 8; ++y)
    for (int x = 4; x < 8; ++x)
      expect_motion(ctx.cur->motion_records[y][x], 1, l0[1], Mv{5, -7}, -1, nullptr, Mv{0, 0},
                    "spatial");
}

TEST_F(SpatialTest, NoNeighbourGivesReferencesZeroAndZeroVectors) {
  // Macroblock 0 has no left or upper neighbour. Both lists come out without a reference, and in
  // that case both indices are set to 0 with zero vectors instead of leaving the block
  // unpredicted.
  derive_spatial_direct_8x8(ctx.mb(0));
  expect_motion(ctx.cur->motion_records[3][2], 0, l0[0], Mv{0, 0}, 0, l1[0], Mv{0, 0}, "none");
}

TEST_F(SpatialTest, StillCoLocatedBlocksZeroTheVectorsOfReferenceZero) {
  for (auto [x, y] : {std::pair{3, 4}, {4, 3}, {8, 3}})
    set_block(ctx.cur, x, y, 0, l0[0], Mv{6, 2}, -1, nullptr, Mv{0, 0});
  // B alone also uses list 1, so that list gets reference 1 and the vector (3, 3). Only vectors of
  // reference 0 may be zeroed, so (3, 3) has to survive in all checks below.
  set_block(ctx.cur, 4, 3, 0, l0[0], Mv{6, 2}, 1, l1[1], Mv{3, 3});
  // Co-located: the corner blocks are still, the inner blocks move.
  for (int y = 4; y < 8; ++y)
    for (int x = 4; x < 8; ++x) {
      // A co-located block counts as still when it uses reference 0 and both vector components lie
      // within -1..1. (1, -1) just qualifies and (2, 0) just fails.
      const bool corner = (x == 4 || x == 7) && (y == 4 || y == 7);
      set_block(l1[0], x, y, 0, l0[0], corner ? Mv{1, -1} : Mv{2, 0}, -1, nullptr, Mv{0, 0});
    }
  mb->partition_mode[2] = 4;
  derive_spatial_direct_8x8(mb);
  MotionRecord** m = ctx.cur->motion_records;
  expect_motion(m[5][5], 0, l0[0], Mv{0, 0}, 1, l1[1], Mv{3, 3}, "8x8: quadrant zeroed");
  expect_motion(m[4][7], 0, l0[0], Mv{0, 0}, 1, l1[1], Mv{3, 3}, "8x8: quadrant 1");
  expect_motion(m[6][4], -1, nullptr, Mv{0, 0}, -1, nullptr, Mv{0, 0}, "not direct");

  // Runs on the same macroblock again. The neighbours lie outside it, so the motion written by the
  // 8x8 form does not affect the candidate. Now each block looks at its own co-located block: (5,
  // 5) moves and keeps (6, 2), though its quadrant was zeroed before.
  derive_spatial_direct_4x4(mb);
  expect_motion(m[4][4], 0, l0[0], Mv{0, 0}, 1, l1[1], Mv{3, 3}, "4x4: still corner");
  expect_motion(m[5][5], 0, l0[0], Mv{6, 2}, 1, l1[1], Mv{3, 3}, "4x4: moving inner block");

  l1[0]->is_long_term = 1;  // never still
  derive_spatial_direct_8x8(mb);
  expect_motion(m[4][4], 0, l0[0], Mv{6, 2}, 1, l1[1], Mv{3, 3}, "long-term");
}

TEST_F(SpatialTest, DepthCandidateSkipsColZeroWith8x8Inference) {
  s->layer = TEXTURE_LAYER;
  s->depth_based_mvp_flag = 1;
  // B uses only list 1 and C only list 0. The depth-based candidate takes B's motion as a whole,
  // so list 0 stays without a reference instead of getting index 1 from C.
  set_block(ctx.cur, 4, 3, -1, nullptr, Mv{0, 0}, 0, l1[0], Mv{2, 3});
  set_block(ctx.cur, 8, 3, 1, l0[1], Mv{7, 7}, -1, nullptr, Mv{0, 0});
  for (int y = 4; y < 8; ++y)
    for (int x = 4; x < 8; ++x) set_block(l1[0], x, y, 0, l0[0], Mv{0, 0}, -1, nullptr, Mv{0, 0});
  derive_direct_candidate_depth(mb);
  EXPECT_EQ(mb->skip_ref_idx[0], -1);  // B is the first neighbour with a reference
  EXPECT_EQ(mb->skip_ref_idx[1], 0);
  EXPECT_EQ(mb->skip_mv[1].mv_y, 3);
  // The co-located blocks are all still, yet the 8x8 form keeps (2, 3). The 4x4 form below starts
  // from the same candidate and zeroes it.
  derive_spatial_direct_8x8(mb);
  expect_motion(ctx.cur->motion_records[6][6], -1, nullptr, Mv{0, 0}, 0, l1[0], Mv{2, 3}, "8x8");
  derive_spatial_direct_4x4(mb);
  expect_motion(ctx.cur->motion_records[6][6], -1, nullptr, Mv{0, 0}, 0, l1[0], Mv{0, 0}, "4x4");
  derive_direct_candidate_depth(ctx.mb(0));
  EXPECT_EQ(ctx.mb(0)->skip_ref_idx[0], 0);
  EXPECT_EQ(ctx.mb(0)->skip_ref_idx[1], 0);
}

// The 8x8 inference flag selects between the two spatial functions. The slice keeps the chosen one
// as a function pointer, so the choice has to be made again after a flag changes.
TEST_F(SpatialTest, DeriverFollowsTheFlags) {
  s->direct_spatial_mv_pred_flag = 0;
  set_direct_deriver(s);
  EXPECT_EQ(s->derive_direct_motion, &derive_temporal_direct);
  s->direct_spatial_mv_pred_flag = 1;
  set_direct_deriver(s);
  EXPECT_EQ(s->derive_direct_motion, &derive_spatial_direct_8x8);
  ctx.sps.direct_8x8_inference_flag = 0;
  set_direct_deriver(s);
  EXPECT_EQ(s->derive_direct_motion, &derive_spatial_direct_4x4);
}

}  // namespace
