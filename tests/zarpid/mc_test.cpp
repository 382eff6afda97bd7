// Motion-compensated prediction: the luma and chroma fetches of reference
// pictures against the per-sample models of ref_interp.h, the four
// predictors through motion_compensate_partition, luminance compensation and
// view synthesis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "inter_test_util.h"
#include "mc.h"
#include "pilc.h"
#include "ref_interp.h"
#include "weighted_pred.h"

namespace {

using zartest::InterContext;

// Brings an expected value back to the 8-bit range. The explicit weighting tests need both ends: 2
// * 90 - 200 is -20 and becomes 0, 2 * 240 - 200 is 280 and becomes 255.
int clip1(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
// Writes one vector and reference index into the motion records that motion_compensate_partition
// reads. i, j, bw and bh count 4x4 blocks relative to the macroblock, so a 16x8 partition is 4 by
// 2. Only the given list is touched; a bi-predicted partition needs one call per list.
void set_motion(StorablePicture* p, Macroblock* mb, int i, int j, int bw, int bh, int list, int ref,
                Mv mv) {
  for (int y = j; y < j + bh; ++y)
    for (int x = i; x < i + bw; ++x) {
      MotionRecord& r = p->motion_records[mb->block_y + y][mb->block_x + x];
      r.ref_idx[list] = (int8_t)ref;
      r.mv[list] = mv;
    }
}

// Presets all three planes to 0x11 so that a test can tell samples the prediction wrote from
// samples it left alone.
void clear_prediction(Slice* s) {
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 16; ++y) memset(s->mb_prediction[c][y], 0x11, 16);
}

// ---------------------------------------------------------------- luma fetch

TEST(LumaFetch, EveryFractionMatchesTheStandardInsideAndFarOutside) {
  InterContext ctx(48, 32);
  StorablePicture* ref = ctx.picture(FRAME);
  InterContext::fill_random(ref, 7);
  const auto expect = zarref::luma_model(ref->luma_plane, 48, 32);
  // 25 is the largest block side below, 20, plus the five extra samples a six-tap filter needs.
  std::vector<int> scratch(25 * 25);
  const struct {
    int w, h;
  } sizes[] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}, {20, 20}, {12, 8}};
  // Whole-sample block origins in the 48x32 picture. Some blocks lie inside, some straddle an
  // edge, such as (30, 14) with 20x20, and some lie wholly outside, such as (-100, -100), where
  // each coordinate has to be clamped.
  const struct {
    int x, y;
  } positions[] = {{0, 0},   {13, 7},    {30, 14},  {-3, -2}, {46, 31},
                   {-100, -100}, {100, -40}, {-30, 250}, {44, 0},  {2, 2}};
  for (int dy = 0; dy < 4; ++dy)
    for (int dx = 0; dx < 4; ++dx)
      for (const auto& sz : sizes)
        for (const auto& pos : positions) {
          imgpel out[20 * 24];
          // Positions are in quarter samples: x 13 with dx 3 gives 55. Neighbouring output samples
          // are therefore 4 apart in the model lookup below.
          const int qx = 4 * pos.x + dx, qy = 4 * pos.y + dy;
          // 47 and 31 are the last valid column and row, not the picture size. The output stride
          // of 24 is wider than any block, so mixing up stride and width shows.
          fetch_luma_block_dec(ref, qx, qy, sz.w, sz.h, out, 24, 47, 31, scratch.data(), 255, 128,
                               ctx.mb(0));
          for (int y = 0; y < sz.h; ++y)
            for (int x = 0; x < sz.w; ++x)
              if (out[y * 24 + x] != expect.sample(qx + 4 * x, qy + 4 * y)) {
                ADD_FAILURE() << "fraction (" << dx << ", " << dy << ") block " << sz.w << "x"
                              << sz.h << " at (" << pos.x << ", " << pos.y << ") sample (" << x
                              << ", " << y << "): " << (int)out[y * 24 + x] << " != "
                              << expect.sample(qx + 4 * x, qy + 4 * y);
                // Stops at the first mismatch; one wrong fraction would otherwise report thousands
                // of samples.
                return;
              }
        }
}

TEST(LumaFetch, TallBlockFarAboveIsTheTopRowAndTheBorderIsNeverRead) {
  InterContext ctx(48, 32);
  StorablePicture* ref = ctx.picture(FRAME);
  InterContext::fill_random(ref, 3);
  std::vector<int> scratch(25 * 25);
  imgpel out[16 * 16];
  for (int frac : {0, 2}) {  // full sample and the vertical half sample
    // frac is added to the horizontal position only, while the vertical one is exactly -100 rows.
    // All 16 rows then clamp to row 0 and must be identical, with or without horizontal
    // interpolation.
    fetch_luma_block_dec(ref, 4 * 8 + frac, 4 * -100, 16, 16, out, 16, 47, 31, scratch.data(), 255,
                         128, ctx.mb(0));
    const auto expect = zarref::luma_model(ref->luma_plane, 48, 32);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        ASSERT_EQ(out[16 * y + x], out[x]) << "row " << y;
        ASSERT_EQ(out[x], expect.sample(4 * (8 + x) + frac, 0));
        // This fails for any 0xEE, including one that comes from real picture content, so the
        // check depends on the values that seed 3 puts into the top row.
        ASSERT_NE(out[16 * y + x], 0xEE);  // never the unfilled border
      }
  }
  // The 16x8 partition at the bottom edge with a vector 20 rows further down.
  fetch_luma_block_dec(ref, 4 * 16, 4 * (24 + 20), 16, 8, out, 16, 47, 31, scratch.data(), 255, 128,
                       ctx.mb(0));
  // The block starts at row 24 + 20 = 44, beyond the last row 31, so each of its 8 rows repeats
  // row 31 from column 16 on.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(out[16 * y + x], ref->luma_plane[31][16 + x]);
}

// ---------------------------------------------------------------- chroma fetch

TEST(ChromaFetch, EveryEighthPositionMatchesTheStandard) {
  for (int format : {1, 2}) {
    InterContext ctx(48, 32, format);
    VideoParams* v = ctx.vid;
    StorablePicture* ref = ctx.picture(FRAME);
    InterContext::fill_random(ref, 11 + format);
    const int cw = ref->chroma_width, ch = ref->chroma_height;
    const struct {
      int w, h;
    } sizes[] = {{8, 8}, {4, 4}, {2, 2}, {8, 4}, {4, 8}, {2, 4}, {8, 16}};
    const struct {
      int bx, by, mx, my;  // block in 4x4 luma units, integer vector part in chroma samples
    } cases[] = {{0, 0, 0, 0}, {4, 2, -3, 2}, {8, 4, 5, -1}, {0, 0, -60, -50}, {8, 6, 40, 30}};
    // In format 1 chroma has half the luma height, so a quarter-sample luma vector addresses
    // eighths vertically. In format 2 it has the full height and only four vertical fractions
    // exist.
    const int yfracs = format == 1 ? 8 : 4;
    for (const auto& c : cases)
      for (int fy = 0; fy < yfracs; ++fy)
        for (int fx = 0; fx < 8; ++fx)
          for (const auto& sz : sizes) {
            // Format 1 has only 8 chroma rows in a macroblock, so the 8x16 block applies to format
            // 2 alone.
            if (format == 1 && sz.h > 8) continue;
            // Luma quarter-sample vector whose chroma vector has these parts.
            const int mvx = 8 * c.mx + fx;
            // With c.my 2 and fy 3, format 1 gives 19, which is 2 and 3/8 rows; format 2 gives 11,
            // which is 2 and 3/4 rows.
            const int mvy = format == 1 ? 8 * c.my + fy : 4 * c.my + fy;
            // A 4x4 block is 4 luma samples or 16 quarter samples wide, hence the factor 16. The
            // fetch gets the absolute position, while the expectation below splits the vector
            // first and adds the block origin afterwards.
            const int x = 16 * c.bx + mvx, y = 16 * c.by + mvy;
            imgpel cb[16 * 16], cr[16 * 16];
            fetch_chroma_block(ref, x, y, v->chroma_subpel_mask_x, v->chroma_subpel_mask_y, cw - 1,
                               ch - 1, sz.w, sz.h, v->chroma_shift_x, v->chroma_shift_y, cb, cr, 128);
            const int xc0 = 2 * c.bx, yc0 = format == 1 ? 2 * c.by : 4 * c.by;
            // The shift rounds down and the mask keeps the fraction non-negative, which matters
            // for negative vectors: -19 splits into -3 and 5/8, as -24 + 5 = -19. With c.bx 4 the
            // sample is column 8 - 3 = 5, the same as 45 >> 3 for the absolute position 64 - 19.
            const int xi = xc0 + (mvx >> 3), xf = mvx & 7;
            const int yi = format == 1 ? yc0 + (mvy >> 3) : yc0 + (mvy >> 2);
            // Format 2 quarter fractions are doubled because the model takes eighths: 3/4 becomes
            // 6/8.
            const int yf = format == 1 ? (mvy & 7) : (mvy & 3) << 1;
            for (int yy = 0; yy < sz.h; ++yy)
              for (int xx = 0; xx < sz.w; ++xx) {
                const int e0 =
                    zarref::chroma_sample(ref->chroma_planes[0], cw, ch, xi + xx, yi + yy, xf, yf);
                const int e1 =
                    zarref::chroma_sample(ref->chroma_planes[1], cw, ch, xi + xx, yi + yy, xf, yf);
                if (cb[16 * yy + xx] != e0 || cr[16 * yy + xx] != e1) {
                  ADD_FAILURE() << "format " << format << " fraction (" << fx << ", " << fy
                                << ") block " << sz.w << "x" << sz.h << " sample (" << xx << ", "
                                << yy << ")";
                  return;
                }
              }
          }
  }
}

// ---------------------------------------------------------------- predictors

class PartitionTest : public ::testing::Test {
 protected:
  // Each list holds one picture, and the two are filled from different seeds so that a prediction
  // taken from the wrong list does not match. Macroblock 4 is the centre one of the lower row, as
  // 48 samples make 3 macroblocks per row.
  PartitionTest() : ctx(48, 32) {
    r0 = ctx.picture(FRAME);
    r1 = ctx.picture(FRAME);
    InterContext::fill_random(r0, 21);
    InterContext::fill_random(r1, 22);
    ctx.set_list(0, {r0});
    ctx.set_list(1, {r1});
    mb = ctx.mb(4);  // macroblock (1, 1)
    clear_prediction(ctx.slice);
  }
  // The expected luma and Cb prediction of list l at partition (i, j).
  int luma(StorablePicture* p, Mv mv, int i, int j, int x, int y) {
    const auto e = zarref::luma_model(p->luma_plane, 48, 32);
    // Everything is summed in quarter samples. For macroblock column 1, i 0 and a horizontal
    // vector of -37, the first sample is at 64 - 37 = 27, that is column 6 and 3/4.
    return e.sample(16 * (mb->block_x + i) + mv.mv_x + 4 * x, 16 * (mb->block_y + j) + mv.mv_y + 4 * y);
  }
  int chroma(StorablePicture* p, int c, Mv mv, int i, int j, int x, int y) {
    // A quarter luma sample is an eighth of a chroma sample in 4:2:0, so the same sum serves for
    // chroma when it is split by 8 instead of 4.
    const int qx = 16 * (mb->block_x + i) + mv.mv_x, qy = 16 * (mb->block_y + j) + mv.mv_y;
    return zarref::chroma_sample(p->chroma_planes[c], 24, 16, (qx >> 3) + x, (qy >> 3) + y, qx & 7,
                            qy & 7);
  }
  InterContext ctx;
  StorablePicture* r0;
  StorablePicture* r1;
  Macroblock* mb;
};

TEST_F(PartitionTest, UniPredictionFillsOnlyThePartition) {
  const Mv mv{-37, 13};
  // The block at (0, 2) with size 4 by 2 is the lower 16x8 half. Rows 0 to 7 of luma and 0 to 3 of
  // chroma must keep the 0x11 preset.
  set_motion(ctx.cur, mb, 0, 2, 4, 2, 0, 0, mv);
  motion_compensate_partition(mb, 0, ctx.cur, 0, 0, 2, 16, 8);
  imgpel*** pred = ctx.slice->mb_prediction;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      ASSERT_EQ(pred[0][y][x], y < 8 ? 0x11 : luma(r0, mv, 0, 2, x, y - 8)) << x << "," << y;
  for (int c = 0; c < 2; ++c)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        ASSERT_EQ(pred[1 + c][y][x], y < 4 ? 0x11 : chroma(r0, c, mv, 0, 2, x, y - 4));
}

TEST_F(PartitionTest, BiPredictionAveragesAndImplicitWeightsFollowTheOrderCounts) {
  const Mv mv0{5, -3}, mv1{-70, 41};
  set_motion(ctx.cur, mb, 2, 0, 2, 2, 0, 0, mv0);
  set_motion(ctx.cur, mb, 2, 0, 2, 2, 1, 0, mv1);
  Slice* s = ctx.slice;
  s->slice_type = B_SLICE;
  // A list argument of 2 asks for bi-prediction from both lists. Weighting is still off here, so
  // the result is the rounded average.
  motion_compensate_partition(mb, 0, ctx.cur, 2, 2, 0, 8, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      ASSERT_EQ(s->mb_prediction[0][y][8 + x],
                (luma(r0, mv0, 2, 0, x, y) + luma(r1, mv1, 2, 0, x, y) + 1) >> 1);

  // Current order count 8 between 4 and 16: weights 43 and 21.
  ctx.pps.weighted_bipred_idc = 2;
  s->weighted_bipred_idc = 1;
  s->current_poc = 8;
  r0->poc = 4;
  r1->poc = 16;
  s->num_ref_idx_active[0] = s->num_ref_idx_active[1] = 1;
  // The order counts and the active reference counts have to be set before this call, which
  // derives the implicit weights from them; the second compensation then uses the stored tables.
  compute_weighted_prediction_params(s);
  // The distances are 8 - 4 = 4 and 16 - 4 = 12. The standard's scaling gives (16384 + 6) / 12 =
  // 1365, then (4 * 1365 + 32) >> 6 = 85, and 85 >> 2 = 21 for list 1. List 0 gets the rest of 64,
  // which is 43.
  ASSERT_EQ(s->bipred_weight[0][0][0][0], 43);
  ASSERT_EQ(s->bipred_weight[1][0][0][0], 21);
  motion_compensate_partition(mb, 0, ctx.cur, 2, 2, 0, 8, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      ASSERT_EQ(s->mb_prediction[0][y][8 + x],
                (luma(r0, mv0, 2, 0, x, y) * 43 + luma(r1, mv1, 2, 0, x, y) * 21 + 32) >> 6);
  for (int c = 0; c < 2; ++c)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x)
        ASSERT_EQ(s->mb_prediction[1 + c][y][4 + x],
                  (chroma(r0, c, mv0, 2, 0, x, y) * 43 + chroma(r1, c, mv1, 2, 0, x, y) * 21 + 32) >>
                      6);
}

TEST_F(PartitionTest, ExplicitUniWeightsUseLumaAndChromaTables) {
  Slice* s = ctx.slice;
  ctx.pps.weighted_pred_flag = 1;
  s->weighted_pred_flag = 1;
  // The two denominators differ so that using the wrong one shows. Luma rounds with 64 and shifts
  // by 7: a sample of 200 gives (20000 + 64) >> 7 = 156, then 146 after the offset. Chroma has a
  // shift of 0 and thus no rounding term.
  s->luma_log2_weight_denom = 7;
  s->chroma_log2_weight_denom = 0;
  s->pred_weight[0][0][0] = 100;
  s->pred_offset[0][0][0] = -10;
  s->pred_weight[0][0][1] = 1;
  s->pred_offset[0][0][1] = 3;
  s->pred_weight[0][0][2] = 2;
  s->pred_offset[0][0][2] = -200;
  const Mv mv{9, 6};
  set_motion(ctx.cur, mb, 0, 0, 4, 4, 0, 0, mv);
  motion_compensate_partition(mb, 0, ctx.cur, 0, 0, 0, 16, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      ASSERT_EQ(s->mb_prediction[0][y][x], clip1(((luma(r0, mv, 0, 0, x, y) * 100 + 64) >> 7) - 10));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      ASSERT_EQ(s->mb_prediction[1][y][x], clip1(chroma(r0, 0, mv, 0, 0, x, y) + 3));
      ASSERT_EQ(s->mb_prediction[2][y][x], clip1(2 * chroma(r0, 1, mv, 0, 0, x, y) - 200));
    }
}

TEST_F(PartitionTest, FieldMacroblockTakesImplicitFieldWeightsAndHalvedExplicitIndices) {
  Slice* s = ctx.slice;
  s->slice_type = B_SLICE;
  s->weighted_bipred_idc = 1;
  s->luma_log2_weight_denom = s->chroma_log2_weight_denom = 5;
  Macroblock* top = ctx.mb(0);
  top->mb_field_decoding_flag = 1;
  // Moves the macroblock's references from lists 0 and 1 to lists 2 and 3, which are filled below
  // with field pictures.
  top->field_list_base = 2;
  std::vector<StorablePicture*> f0, f1;
  for (int k = 0; k < 3; ++k) {
    f0.push_back(ctx.picture(TOP_FIELD));
    f1.push_back(ctx.picture(TOP_FIELD));
    InterContext::fill_flat(f0.back(), 10, 10, 10);
    InterContext::fill_flat(f1.back(), 20, 20, 20);
  }
  // Only the entries that the motion refers to, index 1 in list 2 and index 2 in list 3, carry
  // these values. A wrong index would pick up the 10 or 20 of the others.
  InterContext::fill_flat(f0[1], 100, 50, 50);
  InterContext::fill_flat(f1[2], 200, 60, 60);
  ctx.set_list(2, f0);
  ctx.set_list(3, f1);
  set_motion(ctx.cur, top, 0, 0, 4, 4, 0, 1, Mv{0, 0});
  set_motion(ctx.cur, top, 0, 0, 4, 4, 1, 2, Mv{0, 0});
  for (int c = 0; c < 3; ++c) {
    // The table index is list, list 0 reference, list 1 reference, component. Implicit mode looks
    // up references 1 and 2 as they are; explicit mode halves them to 0 and 1, since both fields
    // of a frame share its weights.
    s->bipred_weight[2][1][2][c] = 10;  // field tables, unhalved indices
    s->bipred_weight[3][1][2][c] = 20;
    s->bipred_weight[0][0][1][c] = 40;  // frame tables, halved indices
    s->bipred_weight[1][0][1][c] = 50;
    // These offsets are already in place for the implicit call, whose expected value contains
    // none, so that call also shows that implicit mode ignores them.
    s->pred_offset[0][0][c] = 4;
    s->pred_offset[1][1][c] = 6;
  }
  // The slice field stays at 1 for both calls; the parameter set's value alone switches between
  // implicit (2) and explicit (1) weights.
  ctx.pps.weighted_bipred_idc = 2;
  motion_compensate_partition(top, 0, ctx.cur, 2, 0, 0, 16, 16);
  // (1000 + 4000 + 32) >> 6 is 78.
  EXPECT_EQ(s->mb_prediction[0][5][5], (100 * 10 + 200 * 20 + 32) >> 6);
  ctx.pps.weighted_bipred_idc = 1;
  motion_compensate_partition(top, 0, ctx.cur, 2, 0, 0, 16, 16);
  // The shift is the denominator exponent 5 plus 1 for the two predictions. The offsets are
  // averaged with rounding, (4 + 6 + 1) >> 1 = 5, which gives 219 + 5 = 224.
  EXPECT_EQ(s->mb_prediction[0][5][5], ((100 * 40 + 200 * 50 + 32) >> 6) + 5);
}

TEST(Partition444, CbAndCrPlanesTakeTheChromaWeights) {
  InterContext ctx(32, 32, 3);
  StorablePicture* ref = ctx.picture(FRAME);
  InterContext::fill_random(ref, 5);
  ctx.set_list(0, {ref});
  Slice* s = ctx.slice;
  ctx.pps.weighted_pred_flag = 1;
  s->weighted_pred_flag = 1;
  s->luma_log2_weight_denom = 6;
  s->chroma_log2_weight_denom = 1;
  // Luma weight 64 with a shift of 6 changes nothing, whereas chroma weight 1 with a shift of 1
  // halves the sample. If the Cb plane took the luma weights, it would come out unscaled.
  for (int c = 0; c < 3; ++c) s->pred_weight[0][0][c] = c == 0 ? 64 : 1;
  s->pred_offset[0][0][1] = 9;
  Macroblock* mb = ctx.mb(3);
  set_motion(ctx.cur, mb, 0, 0, 4, 4, 0, 0, Mv{-4, -8});
  // The caller selects the plane: current_plane must point at Cb before plane 1 is predicted. The
  // vector (-4, -8) is one column left and two rows up in whole samples, so no interpolation
  // enters the expected value.
  ref->current_plane = ref->chroma_planes[0];
  motion_compensate_partition(mb, 1, ctx.cur, 0, 0, 0, 16, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      ASSERT_EQ(s->mb_prediction[1][y][x],
                clip1(((ref->chroma_planes[0][16 - 2 + y][16 - 1 + x] + 1) >> 1) + 9));
}

TEST_F(PartitionTest, NoReferencePlaceholderGivesAFlatBlockAndOneLinePerFetch) {
  r0->is_no_reference = 1;
  set_motion(ctx.cur, mb, 0, 0, 2, 2, 0, 0, Mv{3, 3});
  testing::internal::CaptureStdout();
  motion_compensate_partition(mb, 0, ctx.cur, 0, 0, 0, 8, 8);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string line = "list[ref_frame] is equal to 'no reference picture' before RAP\n";
  // One line comes from the luma fetch and one from the chroma fetch, which fills Cb and Cr
  // together.
  EXPECT_EQ(out, line + line);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(ctx.slice->mb_prediction[0][y][x], 128);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) ASSERT_EQ(ctx.slice->mb_prediction[2][y][x], 128);
}

TEST_F(PartitionTest, OutOfRangeVectorsWarnAndAreUsed) {
  ctx.slice->current_mb_addr = 4;
  ctx.vid->frame_number = 7;
  // Both components are exactly one past the upper limit. They move the block 2048 columns and 512
  // rows away, so after clamping each sample is the picture's bottom right one, (47, 31).
  const Mv mv{8192, 2048};
  set_motion(ctx.cur, mb, 0, 0, 1, 1, 0, 0, mv);
  testing::internal::CaptureStderr();
  motion_compensate_partition(mb, 0, ctx.cur, 0, 0, 0, 4, 4);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING! Horizontal motion vector 8192 is out of allowed range {-8192, 8191} "
                     "in picture 7, macroblock 4\n"),
            std::string::npos);
  EXPECT_NE(err.find("WARNING! Vertical motion vector 2048 is out of allowed range {-2048, 2047} in "
                     "picture 7, macroblock 4\n"),
            std::string::npos);
  EXPECT_EQ(ctx.slice->mb_prediction[0][3][3], r0->luma_plane[31][47]);
  // The fields of frame 7 are pictures 14 and 15.
  const struct {
    int structure;
    const char* picture;
  } fields[] = {{TOP_FIELD, "picture 14,"}, {BOTTOM_FIELD, "picture 15,"}};
  for (const auto& f : fields) {
    ctx.slice->structure = f.structure;
    testing::internal::CaptureStderr();
    // Only the horizontal component is out of range here, so the warning found is the horizontal
    // one. The picture number is 2 * 7, plus 1 for the bottom field.
    check_mv_range(Mv{8192, 0}, ctx.slice);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(f.picture), std::string::npos);
  }
  ctx.slice->structure = FRAME;
}

TEST_F(PartitionTest, ReferenceIndexBeyondTheListEndsTheRun) {
  set_motion(ctx.cur, mb, 0, 0, 4, 4, 0, 3, Mv{0, 0});
  // The call ends the process, so it runs in a child and the fixture survives. An exit status
  // keeps only its low 8 bits, and 500 arrives as 244.
  EXPECT_EXIT(motion_compensate_partition(mb, 0, ctx.cur, 0, 0, 0, 16, 16),
              testing::ExitedWithCode(500 & 255), "reference index 3 beyond the 1 entries of list 0");
}

// ---------------------------------------------------------------- luminance compensation

TEST(LuminanceCompensation, ScaleCopiesScalesAndSaturates) {
  imgpel** tpl = PiLC_GetTemplatePlane();
  imgpel d[16][16];
  imgpel* rows[16];
  for (int y = 0; y < 16; ++y) rows[y] = d[y];
  // The sums are compared without their low 4 bits: 1000 and 1005 both give 62, so the block is
  // copied. In the last case the product is exactly 2^32, which would wrap to 0 in 32 bits instead
  // of saturating.
  const struct {
    int ref_sum, cur_sum, reference, sample;
  } cases[] = {{1000, 1005, 100, 100},  // equal after >> 4: copied
               {4000, 1000, 100, 25},   // reference four times brighter
               {1000, 4000, 100, 255},  // saturated
               {1, 4096, 32, 255}};     // 32 x 2^27 needs more than 32 bits
  for (const auto& c : cases) {
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x) tpl[y][x] = (imgpel)c.reference;
    // The scaled block covers columns 4 to 11 and rows 0 to 3; the two checks below look at its
    // opposite corners.
    apply_alc_scale(rows, 4, tpl + 4, 4, 4, 8, (uint32_t)c.ref_sum, (uint32_t)c.cur_sum);
    EXPECT_EQ(d[0][4], c.sample) << c.ref_sum << " " << c.cur_sum;
    EXPECT_EQ(d[3][11], c.sample);
  }
}

TEST_F(PartitionTest, LuminanceCompensationNeedsTheTemplateInsideThePicture) {
  InterContext::fill_flat(r0, 50, 80, 80);
  // The current picture supplies the neighbouring samples for the template, so its luma must
  // differ from the reference's 50. The sums 6400 and 7680 scale 50 by 1.2 to 60.
  InterContext::fill_flat(ctx.cur, 60, 0, 0);
  Slice* s = ctx.slice;
  for (Macroblock* m : {ctx.mb(0), ctx.mb(4)}) {
    m->alc_flag = 1;
    set_motion(ctx.cur, m, 0, 0, 4, 4, 0, 0, Mv{0, 0});
    motion_compensate_partition(m, 0, ctx.cur, 0, 0, 0, 16, 16);
    // Macroblock 0 has no template rows: no compensation. Macroblock (1, 1):
    // 128 pairs of 50 and 60 scale the block to 60.
    EXPECT_EQ(s->mb_prediction[0][7][9], m == ctx.mb(0) ? 50 : 60);
    EXPECT_EQ(s->mb_prediction[1][2][2], 80);  // chroma is not compensated
    EXPECT_EQ(PiLC_TemplatesFilled(), 0);
  }
}

// ---------------------------------------------------------------- view synthesis

class ViewSynthesisTest : public ::testing::Test {
 protected:
  ViewSynthesisTest() : ctx(48, 32) {
    tex = ctx.picture(FRAME);
    InterContext::fill_random(tex, 31);
    // Depth has half the texture's width and height, so one depth sample covers 2x2 luma samples.
    // It is allocated directly rather than through the context, and the destructor has to free it.
    depth = alloc_storable_picture_dec(ctx.vid, FRAME, 24, 16, 12, 8);
    uint32_t st = 5;
    InterContext::fill_plane(depth->luma_plane, 24, 16, 32, 12, [&st](int, int) {
      st = st * 1103515245u + 12345u;
      return (int)((st >> 16) & 255);
    });
    // Shifts run from -14 to 14, up to three and a half samples either way, and cover all quarter
    // fractions. Near the left and right edges they reach outside the picture.
    for (int d = 0; d < 256; ++d) table[d] = d % 29 - 14;  // quarter samples, both signs
    // motion_compensate_partition is not passed the synthesis inputs and depends on these three
    // fields, while synthesize_vsp_mb gets them as arguments.
    ctx.vid->other_layer_picture = depth;
    ctx.vid->vsp_left_texture = tex;
    ctx.vid->current_disparity_table = table;
  }
  ~ViewSynthesisTest() override { free_storable_picture_dec(depth); }

  // Horizontal interpolation at the depth-shifted position (the models'
  // samples at whole rows).
  int luma(int x, int y) {
    // A depth of 40 gives 40 % 29 - 14 = -3, so x 10 is read at 40 - 3 = 37 quarter samples,
    // column 9 and 1/4.
    const int v = 4 * x + table[depth->luma_plane[y >> 1][x >> 1]];
    return zarref::luma_model(tex->luma_plane, 48, 32).sample(v, 4 * y);
  }
  int chroma(int c, int x, int y) {
    // x and y are luma coordinates here too, so callers pass twice the chroma position. The shift
    // is not halved: 37 is read as eighths of a chroma sample, column 4 and 5/8.
    const int v = 4 * x + table[depth->luma_plane[y >> 1][x >> 1]];
    return zarref::chroma_sample(tex->chroma_planes[c], 24, 16, v >> 3, y >> 1, v & 7, 0);
  }

  InterContext ctx;
  StorablePicture* tex;
  StorablePicture* depth;
  int table[256];
};

TEST_F(ViewSynthesisTest, MacroblockSamplesFollowTheDepthShift) {
  for (int addr : {0, 4, 5}) {
    Macroblock* mb = ctx.mb(addr);
    synthesize_vsp_mb(mb, depth, tex, table);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        ASSERT_EQ(ctx.vid->vsp_buffer[0][y][x], luma(mb->pix_x + x, mb->pix_y + y)) << addr;
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          ASSERT_EQ(ctx.vid->vsp_buffer[1 + c][y][x], chroma(c, mb->pix_x + 2 * x, mb->pix_y + 2 * y));
  }
}

TEST_F(ViewSynthesisTest, TwoPartitionsSynthesiseOnce) {
  StorablePicture* vsp = ctx.picture(FRAME);
  vsp->is_vsp_picture = 1;
  ctx.set_list(0, {vsp});
  Macroblock* mb = ctx.mb(4);
  set_motion(ctx.cur, mb, 0, 0, 4, 4, 0, 0, Mv{0, 0});
  motion_compensate_partition(mb, 0, ctx.cur, 0, 0, 0, 16, 8);
  EXPECT_EQ(mb->vsp_synthesis_state, 2);
  // The expected lower half has to be computed before the texture is overwritten, because luma()
  // reads the texture at the time of the call.
  std::vector<int> expect;
  for (int y = 8; y < 16; ++y)
    for (int x = 0; x < 16; ++x) expect.push_back(luma(mb->pix_x + x, mb->pix_y + y));
  // The first partition already synthesised the whole macroblock, so the second must take its rows
  // from that result rather than from the zeroed texture.
  InterContext::fill_flat(tex, 0, 0, 0);  // a second synthesis would see this
  motion_compensate_partition(mb, 0, ctx.cur, 0, 0, 2, 16, 8);
  for (int y = 8; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      ASSERT_EQ(ctx.slice->mb_prediction[0][y][x], expect[(size_t)(16 * (y - 8) + x)]);
}

TEST_F(ViewSynthesisTest, AbsentInputsEndTheRun) {
  // Covers a missing depth picture on the way through motion compensation; the texture case below
  // calls the synthesis directly with a null argument. Depth is put back in between so that the
  // texture is the only absent input.
  ctx.vid->other_layer_picture = nullptr;
  StorablePicture* vsp = ctx.picture(FRAME);
  vsp->is_vsp_picture = 1;
  ctx.set_list(0, {vsp});
  Macroblock* mb = ctx.mb(1);
  set_motion(ctx.cur, mb, 0, 0, 4, 4, 0, 0, Mv{0, 0});
  EXPECT_EXIT(motion_compensate_partition(mb, 0, ctx.cur, 0, 0, 0, 16, 16),
              testing::ExitedWithCode(500 & 255), "view synthesis prediction");
  ctx.vid->other_layer_picture = depth;
  ctx.vid->vsp_left_texture = nullptr;
  EXPECT_EXIT(synthesize_vsp_mb(mb, depth, nullptr, table), testing::ExitedWithCode(500 & 255),
              "view synthesis prediction");
}

}  // namespace
