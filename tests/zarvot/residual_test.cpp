// Residual coders: random blocks are coded and their reconstruction is
// compared with the decoder's arithmetic applied to the level lists; the
// chroma coefficient elimination; exact transform-bypass blocks; the
// selection of the coders.
#include "residual.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "global.h"
#include "h264_reference.h"
#include "memalloc.h"
#include "q_matrix.h"
#include "quant.h"
#include "slice.h"
#include "sp_coding.h"
#include "test_util.h"

namespace {

using zartest::Lcg;

// The picture is three macroblocks wide and high, so the coded macroblock has neighbours on each
// side and a write beyond its edges lands in memory that a test can inspect.
constexpr int kPicWidth = 48, kPicHeight = 48;
constexpr int kMbX = 16, kMbY = 16;  // the macroblock at column 1, row 1

// Weights per plane and type: intra flat, inter a varied list (so a mix-up
// of planes or types shows).
int weight(int plane, int type, int i, int j) {
  // A weight of 16 is neutral, since fill_entries multiplies by 16 and divides by the weight. The
  // other lists run from 4 to 63; for example plane 0, inter, row 0, column 1 gives 4 + 39 = 43.
  if (type == 1 && plane == 0) return 16;
  return 4 + ((i * 7 + j * 3 + plane * 5 + type) * 13) % 60;
}
// Inter offsets grow with the distance from the DC position. The largest sum of indices, 14 in an
// 8x8 block, gives 902, so the remainder leaves the values as they are.
int offset_units(int type, int i, int j) { return type ? 682 : (342 + 40 * (i + j)) % 1025; }

// Shared ground of the residual tests: one macroblock in a small picture, with quantiser tables
// built from weight(). A test fills prediction and source, calls a coder with mb_, and reads the
// level lists from slice_. The reference decoder then rebuilds the residual from those lists with
// the same weights, so coder and reference agree only if plane, type, QP and scan were all chosen
// correctly.
class ResidualTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inp_->OutputBitDepthLuma = inp_->OutputBitDepthChroma = 8;
    vid_->p_Inp = inp_.get();
    vid_->p_Quant = &quant_;
    // The tables have to exist before fill_entries can write its own scales over them.
    allocate_QMatrix(&quant_, inp_.get());
    fill_entries();
    set_format(YUV420);
    vid_->max_sample_value_cur = 255;
    for (int& m : vid_->max_sample_value) m = 255;
    vid_->rounding_weight = 4;

    get_mem2Dpel(&source_, kPicHeight, kPicWidth);
    get_mem2Dpel(&recon_.imgY, kPicHeight, kPicWidth);
    get_mem3Dpel(&recon_.imgUV, 2, kPicHeight, kPicWidth);
    get_mem2Dint(&vid_->sp_levels, kPicHeight, kPicWidth);
    // The coders' samples are looked up in imgY whichever luma-like plane is coded, because
    // active_plane stays on imgY throughout these tests.
    recon_.active_plane = recon_.imgY;
    vid_->recon_picture = &recon_;
    vid_->current_source_plane = source_;
    get_mem4Dint(&vid_->rounding_adjust_4x4, 3, MAX_MB_MODES, 16, 16);
    get_mem4Dint(&vid_->rounding_adjust_8x8, 3, MAX_MB_MODES, 16, 16);

    get_mem3Dpel(&slice_.mb_prediction, 3, 16, 16);
    get_mem3Dint(&slice_.mb_pred_error, 3, 16, 16);
    get_mem3Dint(&slice_.mb_residual, 3, 16, 16);
    get_mem4Dpel(&slice_.intra16x16_predictions, 3, 4, 16, 16);
    get_mem2Dint(&slice_.coef_block, 16, 16);
    get_mem2Dint(&slice_.dc_block, 4, 4);
    // The indices are 8x8 block, 4x4 block, levels or runs, and position. Twelve 8x8 blocks cover
    // three full planes of 4:4:4, and 65 entries hold the 64 levels of a CABAC 8x8 block plus the
    // closing 0.
    get_mem4Dint(&slice_.coeff_lists, 12, 4, 2, 65);
    get_mem3Dint(&slice_.dc_coeff_lists, 3, 2, 18);
    slice_.p_Vid = vid_.get();
    slice_.p_Inp = inp_.get();
    slice_.slice_type = P_SLICE;
    // The quantisers are chosen here for the default settings, once the slice knows its
    // parameters. The parameterised 4x4, 8x8 and chroma tests change adaptive_rounding later and
    // therefore run the matching selector again.
    select_quantisers_4x4(&slice_);
    select_quantisers_8x8(&slice_);
    select_quantisers_chroma(&slice_);

    mb_.cur_slice = &slice_;
    mb_.p_Vid = vid_.get();
    mb_.p_Inp = inp_.get();
    mb_.mb_pos_x = mb_.mb_pos_y = 1;
    mb_.luma_x = kMbX;
    mb_.luma_y = kMbY;
    mb_.src_luma_row = kMbY;
    mb_.mb_type = MB_P8x8;
    // Modes 0 and 1 turn on sample differences in the lossless coders, so the default is a mode
    // outside that pair.
    mb_.trial_intra_mode = 9;
    set_qp(28, 28);
  }
  void TearDown() override {
    // The arrays behind the picture, slice and video records are plain allocations that the
    // records do not release, so each one made in SetUp needs its matching call here.
    release_quant_tables(&quant_);
    free_mem2Dpel(source_);
    free_mem2Dpel(recon_.imgY);
    free_mem3Dpel(recon_.imgUV);
    free_mem2Dint(vid_->sp_levels);
    free_mem4Dint(vid_->rounding_adjust_4x4);
    free_mem4Dint(vid_->rounding_adjust_8x8);
    free_mem3Dpel(slice_.mb_prediction);
    free_mem3Dint(slice_.mb_pred_error);
    free_mem3Dint(slice_.mb_residual);
    free_mem4Dpel(slice_.intra16x16_predictions);
    free_mem2Dint(slice_.coef_block);
    free_mem2Dint(slice_.dc_block);
    free_mem4Dint(slice_.coeff_lists);
    free_mem3Dint(slice_.dc_coeff_lists);
  }

  void fill_entries() {
    for (int qp = 0; qp < 52; ++qp) {
      // The remainder picks one of six table rows and the quotient is the number of doublings: QP
      // 28 gives row 4 and 4 doublings.
      const int m = qp % 6, per = qp / 6;
      for (int p = 0; p < 3; ++p)
        for (int t = 0; t < 2; ++t)
          for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
              QuantCoeffEntry& e = quant_.quant_entries_4x4[p][t][qp][i][j];
              // The weight divides the forward scale and multiplies the inverse one, so the two
              // roughly cancel. A weight of 32 halves the scale, with the fraction cut off, and so
              // gives coarser levels.
              e.scale = h264::quant_4x4(m, i, j) * 16 / weight(p, t, i, j);
              e.inverse_scale = weight(p, t, i, j) * h264::norm_adjust_4x4(m, i, j);
              // The offset grows with the quantiser's shift, so its share of a quantisation step
              // stays the same at each QP. At QP 28 an intra offset is 682 << 8 = 174592.
              e.rounding_offset = offset_units(t, i, j) << (per + 4);
            }
      for (int p = 0; p < 3; ++p)
        for (int t = 0; t < 2; ++t)
          for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j) {
              QuantCoeffEntry& e = quant_.quant_entries_8x8[p][t][qp][i][j];
              e.scale = h264::quant_8x8(m, i, j) * 16 / weight(p, t, i, j);
              e.inverse_scale = weight(p, t, i, j) * h264::norm_adjust_8x8(m, i, j);
              // The shift is one bit larger than for 4x4 blocks, so the same offset unit counts
              // double in the 8x8 tables.
              e.rounding_offset = offset_units(t, i, j) << (per + 5);
            }
    }
  }
  void set_format(int format) {
    vid_->colour_format = format;
    vid_->MbWidthC = format == YUV444 ? 16 : 8;
    vid_->MbHeightC = format == YUV420 ? 8 : 16;
    // With H.264's format numbers, 4:2:0 (1) gives 2 blocks, 4:2:2 (2) gives 4 and 4:4:4 (3) gives
    // 8, counted over both components. The mask turns the 1 of monochrome into 0.
    vid_->chroma_blocks8x8 = (1 << format) & ~1;
    vid_->chroma_dc_count = 2 * vid_->chroma_blocks8x8;
    // The luma position is scaled to the chroma plane: the macroblock at (16, 16) lies at (8, 8)
    // in 4:2:0 and at column 8, row 16 in 4:2:2.
    mb_.chroma_x = (int16_t)(kMbX * vid_->MbWidthC / 16);
    mb_.chroma_y = (int16_t)(kMbY * vid_->MbHeightC / 16);
  }
  // The plain and the scaled QPs are set together so that they agree. A test that needs them to
  // differ changes single fields after this call.
  void set_qp(int luma, int chroma) {
    mb_.qp = (int16_t)luma;
    mb_.scaled_qp[0] = (int16_t)luma;
    mb_.chroma_qp[0] = mb_.chroma_qp[1] = (int16_t)chroma;
    mb_.scaled_qp[1] = mb_.scaled_qp[2] = (int16_t)chroma;
  }
  // Random prediction and source around it (noise up to `noise`), with the
  // prediction error of plane p over a width x height area.
  void random_block(Lcg& rng, imgpel** pred, int** error, imgpel** src, int src_y, int src_x,
                    int height, int width, int noise) {
    for (int i = 0; i < height; ++i)
      for (int j = 0; j < width; ++j) {
        const int p = rng.next(0, 255);
        // The source is clamped before the error is taken, so error and source stay consistent
        // even where the noise runs out of range: p = 250 with noise 20 gives s = 255 and an error
        // of 5, not 20.
        const int s = std::clamp(p + rng.next(-noise, noise), 0, 255);
        pred[i][j] = (imgpel)p;
        src[src_y + i][src_x + j] = (imgpel)s;
        // The error may be null, for coders that take the difference from the source themselves or
        // for blocks whose error stays 0.
        if (error) error[i][j] = s - p;
      }
  }
  // Entry 0 of the pair holds the levels, ended by a 0, and entry 1 the run of zeros before each
  // level. Luma uses 8x8 blocks 0 to 3; chroma, or the second plane of 4:4:4, starts at 4.
  int** list_pair(int block8x8, int block4x4) { return slice_.coeff_lists[block8x8][block4x4]; }

  std::unique_ptr<InputParams> inp_ = std::make_unique<InputParams>();
  std::unique_ptr<VideoParams> vid_ = std::make_unique<VideoParams>();
  QuantTables quant_{};
  Slice slice_{};
  Macroblock mb_{};
  StorablePicture recon_{};
  imgpel** source_ = nullptr;
};

const int* raster_scan(int field) { return field ? h264::kField4 : h264::kZigzag4; }

// The decoder's 4x4 residual of a (levels, runs) list; dc >= INT32_MIN + 1
// replaces the DC (intra 16x16 and chroma blocks).
void decode_4x4(int** pair, int first, int field, int qp, int plane, int type, bool dc_given,
                int dc, int r[4][4]) {
  // The lists name nonzero coefficients only, so the rest must start at 0.
  int coefs[16] = {};
  h264::expand_levels(pair[0], pair[1], raster_scan(field), first, coefs);
  int c[4][4], w[4][4], d[4][4];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      c[i][j] = coefs[4 * i + j];
      w[i][j] = weight(plane, type, i, j);
    }
  // A DC given from outside has already been through its own transform and scaling. The same flag
  // therefore tells scale_4x4 to leave position 0 as it is; scaling it twice would shift the whole
  // block.
  if (dc_given) c[0][0] = dc;
  h264::scale_4x4(c, d, qp, w, dc_given);
  h264::inverse_4x4(d, r);
}

// The length relies on the closing 0, which each coder must write even for an empty block.
int list_length(const int* levels) {
  int n = 0;
  while (levels[n]) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// 4x4 luma
// ---------------------------------------------------------------------------

struct Luma4x4Case {
  int qp;
  int intra;
  // This is the largest distance of the source from the prediction before clamping. 255 yields
  // many large levels, while a small value at a high QP leaves blocks with few or none.
  int noise;
  int field;
  int cabac;
  int adaptive;
  int plane;  // 1: plane 1 of jointly coded 4:4:4
};

class Luma4x4Test : public ResidualTest, public ::testing::WithParamInterface<Luma4x4Case> {};

// The blocks are coded one by one, and the lists that each call writes are decoded independently.
// A coder whose reconstruction differs from what its own lists say would drift away from a real
// decoder, and that is what fails here.
TEST_P(Luma4x4Test, ReconstructionIsTheDecodersResidual) {
  const Luma4x4Case& lc = GetParam();
  if (lc.plane) {
    // Plane 1 needs both the 4:4:4 format and the joint flag; its lists then start at block 4 and
    // its QP and weights are those of plane 1.
    set_format(YUV444);
    slice_.joint_444 = 1;
  }
  set_qp(lc.qp, lc.qp);
  mb_.field_coded = (uint8_t)lc.field;
  slice_.symbol_mode = (uint8_t)lc.cabac;
  vid_->adaptive_rounding = lc.adaptive;
  mb_.rounding_mode_class = 3;
  select_quantisers_4x4(&slice_);
  const int p = lc.plane;

  // The seed depends on the case, so cases get different samples while a failure can be repeated
  // exactly.
  Lcg rng(31u * (uint32_t)lc.qp + (uint32_t)lc.noise);
  random_block(rng, slice_.mb_prediction[p], slice_.mb_pred_error[p], source_, kMbY, kMbX, 16, 16,
               lc.noise);
  // One block without prediction error.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) slice_.mb_pred_error[p][8 + i][4 + j] = 0;

  for (int by = 0; by < 16; by += 4)
    for (int bx = 0; bx < 16; bx += 4) {
      // The cost starts at 5 to show that the coder adds to the caller's sum and does not
      // overwrite it.
      int cost = 5;
      const int nonzero = code_luma4x4_residual(&mb_, p, bx, by, &cost, lc.intra);
      // The first index picks the 8x8 block and the second the 4x4 block inside it: the block at
      // (12, 8) gives 3 and 1.
      int** pair =
          list_pair(4 * p + (bx >> 3) + 2 * (by >> 3), ((bx >> 2) & 1) + 2 * ((by >> 2) & 1));
      EXPECT_EQ(nonzero, pair[0][0] != 0);
      int expected_cost = 5;
      for (int k = 0; pair[0][k]; ++k) {
        // A level of size 1 costs 3, 2, 2, 1, 1, 1 for runs 0 to 5 and nothing for longer runs; a
        // larger level costs 999999, which no threshold can drop. Levels 1 and -1 with runs 0 and
        // 2 raise the cost from 5 to 5 + 3 + 2 = 10.
        static const int by_run[16] = {3, 2, 2, 1, 1, 1};
        expected_cost += std::abs(pair[0][k]) > 1 ? 999999 : by_run[pair[1][k]];
      }
      EXPECT_EQ(cost, expected_cost);
      int r[4][4];
      decode_4x4(pair, 0, lc.field, lc.qp, p, lc.intra, false, 0, r);
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          const int want = h264::clip_sample(slice_.mb_prediction[p][by + i][bx + j] + r[i][j]);
          ASSERT_EQ(recon_.imgY[kMbY + by + i][kMbX + bx + j], want)
              << "qp " << lc.qp << " block " << bx << "," << by;
        }
    }
  EXPECT_EQ(list_pair(4 * p + 2, 1)[0][0], 0);  // the block at (4, 8) had no error
}

// The QPs reach both ends of the range, and 23 and 24 lie on the two sides of a step of qp / 6.
// The last two rows code plane 1.
const Luma4x4Case kLuma4x4Cases[] = {
    {0, 1, 20, 0, 0, 0, 0},   {6, 0, 60, 1, 1, 0, 0},   {12, 1, 255, 0, 1, 0, 0},
    {18, 0, 255, 0, 0, 1, 0}, {23, 1, 128, 1, 0, 0, 0}, {24, 0, 128, 0, 1, 0, 0},
    {30, 1, 255, 0, 0, 0, 0}, {37, 0, 255, 1, 1, 1, 0}, {44, 1, 255, 0, 0, 0, 0},
    {51, 0, 255, 0, 1, 0, 0}, {20, 1, 255, 0, 0, 0, 1}, {33, 0, 255, 1, 1, 1, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, Luma4x4Test, ::testing::ValuesIn(kLuma4x4Cases));

// The coder calls its quantiser through a plain function pointer, which can carry no state, so the
// count lives at file level. The wrapper passes the call on, so results stay those of the real
// quantiser.
int quantiser_calls = 0;
int counting_quantiser(Macroblock* mb, int** rows, const QuantRequest* q) {
  ++quantiser_calls;
  return quantise_4x4_plain(mb, rows, q);
}

TEST_F(ResidualTest, ZeroErrorBlockSkipsTheQuantiser) {
  Lcg rng(3);
  // Noise 0 makes the source equal to the prediction, and the null error leaves mb_pred_error at
  // the zeros it started with.
  random_block(rng, slice_.mb_prediction[0], nullptr, source_, kMbY, kMbX, 16, 16, 0);
  slice_.quantise_4x4_fn = counting_quantiser;
  quantiser_calls = 0;
  // A stale level is planted so that the short cut for empty blocks must itself write the closing
  // 0. Otherwise the entropy coder would find old levels.
  list_pair(0, 0)[0][0] = 77;
  int cost = 0;
  EXPECT_EQ(code_luma4x4_residual(&mb_, 0, 0, 0, &cost, 1), 0);
  EXPECT_EQ(quantiser_calls, 0);
  EXPECT_EQ(cost, 0);
  EXPECT_EQ(list_pair(0, 0)[0][0], 0);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      EXPECT_EQ(recon_.imgY[kMbY + i][kMbX + j], slice_.mb_prediction[0][i][j]);
  // One error sample of 1 is enough to need the quantiser, even if the level may still become 0.
  slice_.mb_pred_error[0][1][2] = 1;
  code_luma4x4_residual(&mb_, 0, 0, 0, &cost, 1);
  EXPECT_EQ(quantiser_calls, 1);
}

// ---------------------------------------------------------------------------
// Intra 16x16
// ---------------------------------------------------------------------------

struct Intra16Case {
  int qp;
  int mode;
  int noise;
  int field;
  int cabac;
};

class Intra16Test : public ResidualTest, public ::testing::WithParamInterface<Intra16Case> {};

TEST_P(Intra16Test, ReconstructionIsTheDecodersResidual) {
  const Intra16Case& ic = GetParam();
  set_qp(ic.qp, ic.qp);
  mb_.mb_type = MB_I16x16;
  mb_.i16_mode = (uint8_t)ic.mode;
  mb_.field_coded = (uint8_t)ic.field;
  slice_.symbol_mode = (uint8_t)ic.cabac;
  Lcg rng(7u * (uint32_t)ic.qp + (uint32_t)ic.mode);
  // The 16x16 coder reads its prediction from the array of the chosen mode and not from
  // mb_prediction. It also forms the error from the source itself, so none is prepared.
  imgpel** pred = slice_.intra16x16_predictions[0][ic.mode];
  random_block(rng, pred, nullptr, source_, kMbY, kMbX, 16, 16, ic.noise);
  const int result = code_luma16x16_residual(&mb_, 0);

  // DC levels into the 4x4 matrix of the blocks' DCs, then the DC transform.
  int coefs[16] = {};
  h264::expand_levels(slice_.dc_coeff_lists[0][0], slice_.dc_coeff_lists[0][1],
                      raster_scan(ic.field), 0, coefs);
  int c[4][4], dc[4][4];
  // After the scan is undone, entry (r, col) is the DC of the 4x4 block in that row and column of
  // the macroblock.
  for (int k = 0; k < 16; ++k) c[k / 4][k % 4] = coefs[k];
  h264::luma_dc(c, dc, ic.qp, weight(0, 1, 0, 0));
  bool any_ac = false;
  for (int r = 0; r < 4; ++r)
    for (int col = 0; col < 4; ++col) {
      // Block row 2, column 1 lies in 8x8 block 2 as its 4x4 block 1.
      int** pair = list_pair((col >> 1) + 2 * (r >> 1), (col & 1) + 2 * (r & 1));
      any_ac |= pair[0][0] != 0;
      int res[4][4];
      // The AC lists start at scan position 1, because the DC travels in the separate list; the DC
      // from the transform above is put in its place.
      decode_4x4(pair, 1, ic.field, ic.qp, 0, 1, true, dc[r][col], res);
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          const int y = 4 * r + i, x = 4 * col + j;
          ASSERT_EQ(recon_.imgY[kMbY + y][kMbX + x], h264::clip_sample(pred[y][x] + res[i][j]))
              << "qp " << ic.qp << " at " << x << "," << y;
        }
    }
  // The result is the luma part of the coded block pattern. One AC level anywhere sets all four
  // bits, 15, while DC levels alone leave it at 0.
  EXPECT_EQ(result, any_ac ? 15 : 0);
}

// H.264 scales the luma DC with a left shift from QP 36 on and with a rounding right shift below
// it, so the rows with 35 and 36 reach both formulas.
const Intra16Case kIntra16Cases[] = {
    {0, 0, 30, 0, 0},   {5, 1, 255, 1, 1},  {17, 2, 255, 0, 0}, {24, 3, 255, 0, 1},
    {29, 2, 128, 1, 0}, {35, 0, 255, 0, 0}, {36, 1, 255, 0, 1}, {42, 2, 255, 1, 0},
    {51, 3, 255, 0, 0}, {12, 2, 8, 0, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, Intra16Test, ::testing::ValuesIn(kIntra16Cases));

TEST_F(ResidualTest, Intra16DcOnlyReturnsZeroWithDcLevels) {
  mb_.mb_type = MB_I16x16;
  mb_.i16_mode = 2;
  imgpel** pred = slice_.intra16x16_predictions[0][2];
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) {
      pred[i][j] = 100;
      source_[kMbY + i][kMbX + j] = 140;  // a flat error: DC terms only
    }
  // The DC list is filled although the result is 0, so a caller must not take 0 to mean that
  // nothing is written for the macroblock.
  EXPECT_EQ(code_luma16x16_residual(&mb_, 0), 0);
  EXPECT_NE(slice_.dc_coeff_lists[0][0][0], 0);
  // Only quantisation at QP 28 separates the result from the source, hence the small tolerance in
  // place of an exact match.
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) EXPECT_NEAR(recon_.imgY[kMbY + i][kMbX + j], 140, 2);
}

TEST_F(ResidualTest, DepthIntraSkipKeepsThePrediction) {
  mb_.mb_type = MB_DEPTH_INTRA_SKIP;
  mb_.i16_mode = 1;
  slice_.slice_type = SP_SLICE;
  Lcg rng(11);
  imgpel** pred = slice_.intra16x16_predictions[0][1];
  random_block(rng, pred, nullptr, source_, kMbY, kMbX, 16, 16, 255);
  // Source and prediction differ strongly, yet no level may be written and the reconstruction must
  // be the plain prediction: this macroblock type carries no residual.
  EXPECT_EQ(code_luma16x16_residual(&mb_, 0), 0);
  EXPECT_EQ(slice_.dc_coeff_lists[0][0][0], 0);
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) {
      EXPECT_EQ(recon_.imgY[kMbY + i][kMbX + j], pred[i][j]);
      EXPECT_EQ(vid_->sp_levels[kMbY + i][kMbX + j], -16);  // SP slice
    }
  // The row above the macroblock still holds 0, so the marking stops at the macroblock's edge.
  EXPECT_EQ(vid_->sp_levels[kMbY - 1][kMbX], 0);
}

// ---------------------------------------------------------------------------
// Chroma
// ---------------------------------------------------------------------------

struct ChromaCase {
  int format;
  int chroma_qp;
  int intra;
  int noise;
  int component;
  int cabac;
  int adaptive;
};

class ChromaTest : public ResidualTest, public ::testing::WithParamInterface<ChromaCase> {};

TEST_P(ChromaTest, ReconstructionIsTheDecodersResidual) {
  const ChromaCase& cc = GetParam();
  set_format(cc.format);
  set_qp(30, cc.chroma_qp);
  // The chroma coder has no intra argument and takes the weights and offsets from the macroblock
  // type.
  mb_.mb_type = cc.intra ? MB_I4x4 : MB_16x16;
  slice_.symbol_mode = (uint8_t)cc.cabac;
  vid_->adaptive_rounding = cc.adaptive;
  select_quantisers_chroma(&slice_);
  const int comp = cc.component, uv = 1 + comp;
  const int width = vid_->MbWidthC, height = vid_->MbHeightC;
  imgpel** recon = recon_.imgUV[comp];
  imgpel** src = recon_.imgUV[1 - comp];  // any plane serves as the source
  Lcg rng(13u * (uint32_t)cc.chroma_qp + (uint32_t)cc.format + 7u * (uint32_t)comp);
  random_block(rng, slice_.mb_prediction[uv], slice_.mb_pred_error[uv], src, 0, 0, height, width,
               cc.noise);
  // The coder adds its bits to this field, so it must start at 0 for the whole value to be
  // compared.
  mb_.coded_block_bits = 0;
  const int pattern = code_chroma_residual(&mb_, comp, 0);
  EXPECT_EQ(vid_->current_chroma_component, comp);

  const int type = cc.intra;
  const int qp = cc.chroma_qp;
  const int blocks8x8 = vid_->chroma_blocks8x8 / 2;
  int** dc_pair = slice_.dc_coeff_lists[uv];
  int dc[4][2] = {};  // [block row][block column]
  if (cc.format == YUV420) {
    int coefs[4] = {};
    const int raster[4] = {0, 1, 2, 3};
    h264::expand_levels(dc_pair[0], dc_pair[1], raster, 0, coefs);
    int c[2][2] = {{coefs[0], coefs[1]}, {coefs[2], coefs[3]}}, out[2][2];
    h264::chroma_dc_420(c, out, qp, weight(uv, type, 0, 0));
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) dc[i][j] = out[i][j];
  } else {
    int coefs[8] = {}, raster[8];
    // The table gives row and column of each DC in scan order, and 2 * row + column turns that
    // into a raster index of the matrix with four rows and two columns.
    for (int k = 0; k < 8; ++k) raster[k] = 2 * h264::kChromaDc422[k][0] + h264::kChromaDc422[k][1];
    h264::expand_levels(dc_pair[0], dc_pair[1], raster, 0, coefs);
    int c[4][2];
    for (int k = 0; k < 8; ++k) c[k / 2][k % 2] = coefs[k];
    h264::chroma_dc_422(c, dc, qp + 3, weight(uv, type, 0, 0));  // DC at QP'c + 3
  }
  const bool any_dc = dc_pair[0][0] != 0;
  bool any_ac = false;
  // A nonzero DC sets the bits of each 4x4 block of the component: bits 16 to 19 for Cb and 20 to
  // 23 for Cr in 4:2:0, bits 16 to 23 and 24 to 31 in 4:2:2.
  uint64_t bits =
      any_dc ? (cc.format == YUV420 ? 0xF0000ull << (4 * comp) : 0xFF0000ull << (8 * comp)) : 0;
  for (int j8 = 0; j8 < blocks8x8; ++j8)
    for (int k = 0; k < 4; ++k) {
      const int bx = 4 * (k & 1), by = 4 * (k >> 1) + 8 * j8;
      // The lists of the second component follow those of the first, so in 4:2:2 Cb uses 8x8
      // blocks 4 and 5 and Cr uses 6 and 7.
      int** pair = list_pair(4 + comp * blocks8x8 + j8, k);
      if (pair[0][0]) {
        any_ac = true;
        // Each AC block has a bit of its own: in 4:2:2 the last block of Cr gives 16 + 4 * 3 + 3 =
        // 31. If the DC is coded too, the bit is already set.
        bits |= 1ull << (16 + 4 * (comp * blocks8x8 + j8) + k);
      }
      int res[4][4];
      decode_4x4(pair, 1, 0, qp, uv, type, true, dc[by / 4][bx / 4], res);
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          const int want = h264::clip_sample(slice_.mb_prediction[uv][by + i][bx + j] + res[i][j]);
          ASSERT_EQ(recon[mb_.chroma_y + by + i][mb_.chroma_x + bx + j], want)
              << "chroma qp " << qp << " block " << bx << "," << by;
        }
    }
  // This is the chroma part of the coded block pattern: 2 as soon as an AC level exists, 1 for DC
  // levels alone, 0 for neither.
  EXPECT_EQ(pattern, any_ac ? 2 : (any_dc ? 1 : 0));
  EXPECT_EQ(mb_.coded_block_bits, bits);
}

// The 4:2:2 rows with QP 32 and 33 become 35 and 36 for the DC, which is coded at QP + 3, and so
// lie on both sides of H.264's change of scaling formula.
const ChromaCase kChromaCases[] = {
    {YUV420, 0, 1, 30, 0, 0, 0},   {YUV420, 10, 0, 255, 1, 1, 0}, {YUV420, 24, 1, 255, 0, 0, 1},
    {YUV420, 29, 0, 90, 1, 0, 0},  {YUV420, 39, 1, 255, 0, 1, 0}, {YUV420, 35, 0, 12, 0, 0, 0},
    {YUV422, 0, 1, 30, 1, 0, 0},   {YUV422, 20, 0, 255, 0, 1, 0}, {YUV422, 32, 1, 255, 1, 0, 0},
    {YUV422, 33, 0, 255, 0, 0, 1}, {YUV422, 39, 1, 255, 1, 1, 0}, {YUV422, 30, 0, 10, 0, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, ChromaTest, ::testing::ValuesIn(kChromaCases));

// Chroma elimination, with quantisers that code what the test says: the DC
// (a term that gives every 4x4 block a residual DC of 64, +1 per sample), and
// per AC block one level 1 at a given run (the value 64 left at its position).
int fake_dc_nonzero = 0;
int fake_dc_term = 0;
int fake_ac_runs[8];  // -1: nothing coded
// This counts the calls of the AC quantiser and picks the run for each. It must return to 0 before
// every macroblock, or the index would leave fake_ac_runs.
int fake_block = 0;
int fake_dc_quantiser(Macroblock*, int** rows, int, int* levels, int* runs, const QuantCoeffEntry*,
                      const byte (*)[2]) {
  // Two rows of four cover the eight DCs of 4:2:2 as well as the four of 4:2:0.
  for (int i = 0; i < 2; ++i) std::fill_n(rows[i], 4, 0);
  rows[0][0] = fake_dc_nonzero ? fake_dc_term : 0;
  levels[0] = fake_dc_nonzero;
  runs[0] = 0;
  levels[1] = 0;
  return fake_dc_nonzero;
}
int fake_ac_quantiser(Macroblock*, int** rows, const QuantRequest* q) {
  const int run = fake_ac_runs[fake_block++];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      if (i || j) rows[i][q->block_x + j] = 0;
  q->levels[0] = 0;
  // An empty block has its list closed already, adds no cost and leaves its AC terms at 0.
  if (run < 0) return 0;
  // Runs count from the first AC position, so run 0 means scan entry 1. Each scan entry holds the
  // column first and the row second.
  const int x = q->scan[1 + run][0], y = q->scan[1 + run][1];
  rows[y][q->block_x + x] = 64;
  q->levels[0] = 1;
  q->runs[0] = run;
  q->levels[1] = 0;
  *q->coeff_cost += q->cost_by_run[run];
  return 1;
}

TEST_F(ResidualTest, ChromaAcEliminationThreshold) {
  // The AC levels of a component are dropped together while their summed cost is below the limit.
  // The rows place the limit at exactly 4: costs of 3 and less are dropped and 4 is kept. In 4:2:2
  // the sum runs over both 8x8 blocks, as the last row with 1 + 3 shows.
  struct Case {
    int format, dc, thresholding_off;
    int runs[8];
    bool dropped;
  } cases[] = {
      {YUV420, 0, 0, {2, -1, -1, -1}, true},                  // cost 2
      {YUV420, 0, 0, {0, -1, -1, -1}, true},                  // cost 3
      {YUV420, 1, 0, {-1, -1, 3, -1}, true},                  // cost 1, the DC stays
      {YUV420, 0, 0, {0, 3, -1, -1}, false},                  // cost 4
      {YUV420, 0, 1, {9, -1, -1, -1}, false},                 // DisableThresholding: 9
      {YUV422, 1, 0, {-1, -1, 1, -1, -1, -1, 6, -1}, true},   // cost 2
      {YUV422, 0, 0, {-1, 4, -1, -1, 0, -1, -1, -1}, false},  // cost 4
  };
  for (const Case& c : cases) {
    set_format(c.format);
    slice_.disable_thresholding = c.thresholding_off;
    slice_.quantise_chroma_dc_fn = fake_dc_quantiser;
    slice_.quantise_chroma_ac_fn = fake_ac_quantiser;
    fake_dc_nonzero = c.dc;
    // The shift that follows the DC transform takes 5 bits off in 4:2:0 and 6 in 4:2:2, so each
    // block receives a DC of 64. The inverse transform's rounding, (64 + 32) >> 6, makes that 1
    // per sample.
    fake_dc_term = c.format == YUV420 ? 64 << 5 : 64 << 6;
    std::copy(c.runs, c.runs + 8, fake_ac_runs);
    fake_block = 0;
    const int blocks = vid_->chroma_blocks8x8 * 2;  // 4x4 blocks of one component
    int cost = 0;
    for (int b = 0; b < blocks; ++b)
      if (c.runs[b] >= 0) cost += c.thresholding_off ? 9 : cost_by_run_4x4[0][c.runs[b]];
    // The table's own verdict is checked against the real cost table and limit first. If one of
    // those changes, the message points at the table and not at the coder.
    ASSERT_EQ(c.dropped, cost < CHROMA_AC_ELIMINATION_COST) << "case table";
    Lcg rng(5);
    // The random error has no influence on the levels, because the fake quantisers ignore the
    // transformed values they are given.
    random_block(rng, slice_.mb_prediction[2], slice_.mb_pred_error[2], recon_.imgUV[0], 0, 0,
                 vid_->MbHeightC, vid_->MbWidthC, 255);
    mb_.coded_block_bits = 0;
    const int pattern = code_chroma_residual(&mb_, 1, 0);
    // Every block is quantised, even if the component is dropped afterwards, since the sum is
    // known only at the end.
    EXPECT_EQ(fake_block, blocks);
    const uint64_t mask = c.format == YUV420 ? 0xF0000ull << 4 : 0xFF0000ull << 8;
    const int dc_step = c.dc ? 1 : 0;
    bool any_ac_sample_differs = false;
    for (int y = 0; y < vid_->MbHeightC; ++y)
      for (int x = 0; x < vid_->MbWidthC; ++x) {
        const int p = slice_.mb_prediction[2][y][x];
        const int got = recon_.imgUV[1][mb_.chroma_y + y][mb_.chroma_x + x];
        if (c.dropped) {
          // After dropping, each sample is the prediction plus the DC step; a trace of the value
          // 64 left in an AC position would show here.
          EXPECT_EQ(got, std::min(255, p + dc_step)) << x << "," << y;
        } else {
          any_ac_sample_differs |= got != std::min(255, p + dc_step);
        }
      }
    if (c.dropped) {
      EXPECT_EQ(pattern, c.dc ? 1 : 0);
      // Dropping must take back the AC bits that were set while the blocks were coded, but keep
      // the bits of the DC.
      EXPECT_EQ(mb_.coded_block_bits, c.dc ? mask : 0);
      // The lists must be emptied too, since the entropy coder reads them. For component 1 they
      // start at 8x8 block 5 in 4:2:0 and at 6 in 4:2:2.
      for (int b = 0; b < blocks; ++b)
        EXPECT_EQ(list_pair(4 + vid_->chroma_blocks8x8 / 2 + b / 4, b % 4)[0][0], 0);
    } else {
      EXPECT_EQ(pattern, 2);
      EXPECT_NE(mb_.coded_block_bits & mask, 0u);
      EXPECT_TRUE(any_ac_sample_differs);
    }
  }
}

// ---------------------------------------------------------------------------
// Transform bypass
// ---------------------------------------------------------------------------

TEST_F(ResidualTest, LosslessLuma4x4IsExact) {
  // Transform bypass needs this flag together with a luma QP of 0, which is set below.
  vid_->lossless_qpprime_flag = 1;
  vid_->adaptive_rounding = 1;
  set_qp(0, 0);
  for (int cabac = 0; cabac < 2; ++cabac)
    for (int mode = 0; mode < 3; ++mode)
      for (int intra = 0; intra < 2; ++intra) {
        slice_.symbol_mode = (uint8_t)cabac;
        mb_.trial_intra_mode = (int16_t)mode;
        Lcg rng(100u + 10u * (uint32_t)mode + (uint32_t)intra);
        random_block(rng, slice_.mb_prediction[0], slice_.mb_pred_error[0], source_, kMbY, kMbX, 16,
                     16, 255);
        // The adjustments are filled with 9 because the lossless coder has to write 0: there is no
        // rounding error to learn from, and old values would leak into adaptive rounding.
        for (int i = 0; i < 16; ++i)
          for (int j = 0; j < 16; ++j) vid_->rounding_adjust_4x4[0][3][i][j] = 9;
        mb_.rounding_mode_class = 3;
        for (int by = 0; by < 16; by += 4)
          for (int bx = 0; bx < 16; bx += 4) {
            int cost = 0;
            const int nonzero = code_luma4x4_residual_lossless(&mb_, 0, bx, by, &cost, intra);
            int** pair =
                list_pair((bx >> 3) + 2 * (by >> 3), ((bx >> 2) & 1) + 2 * ((by >> 2) & 1));
            // Each level costs 999999, even one of size 1, so no elimination can drop a lossless
            // block.
            EXPECT_EQ(cost, 999999 * list_length(pair[0]));
            EXPECT_EQ(nonzero, pair[0][0] != 0);
            // Decoder: the levels are the residual, summed back for DPCM.
            int coefs[16] = {};
            h264::expand_levels(pair[0], pair[1], h264::kZigzag4, 0, coefs);
            // The coder sends differences between neighbours only for intra blocks of mode 0 (down
            // the columns) and mode 1 (along the rows). Inter blocks with the same mode number
            // send the residual itself.
            const bool dpcm = intra && mode < 2;
            for (int i = 0; i < 4; ++i)
              for (int j = 0; j < 4; ++j) {
                // The residual is the running sum of the differences: in mode 0 the sample in row
                // 2 is the sum of rows 0, 1 and 2 of its column.
                int r = 0;
                if (!dpcm)
                  r = coefs[4 * i + j];
                else if (mode == 0)
                  for (int k = 0; k <= i; ++k) r += coefs[4 * k + j];
                else
                  for (int k = 0; k <= j; ++k) r += coefs[4 * i + k];
                const int y = by + i, x = bx + j;
                // Prediction plus residual gives the source with no clipping step in between,
                // since nothing was rounded.
                ASSERT_EQ(slice_.mb_prediction[0][y][x] + r, source_[kMbY + y][kMbX + x]);
                ASSERT_EQ(recon_.imgY[kMbY + y][kMbX + x], source_[kMbY + y][kMbX + x]);
                ASSERT_EQ(vid_->rounding_adjust_4x4[0][3][y][x], 0);
              }
          }
      }
}

TEST_F(ResidualTest, LosslessIntra16x16IsExact) {
  vid_->lossless_qpprime_flag = 1;
  mb_.mb_type = MB_I16x16;
  for (int mode = 0; mode < 4; ++mode) {
    mb_.i16_mode = (uint8_t)mode;
    imgpel** pred = slice_.intra16x16_predictions[0][mode];
    Lcg rng(200u + (uint32_t)mode);
    random_block(rng, pred, nullptr, source_, kMbY, kMbX, 16, 16, 255);
    const int result = code_luma16x16_residual_lossless(&mb_, 0);
    // Decoder: the DC levels are the blocks' DCs, the AC levels the rest.
    int dcs[16] = {};
    h264::expand_levels(slice_.dc_coeff_lists[0][0], slice_.dc_coeff_lists[0][1], h264::kZigzag4, 0,
                        dcs);
    int res[16][16];
    bool any_ac = false;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) {
        int** pair = list_pair((c >> 1) + 2 * (r >> 1), (c & 1) + 2 * (r & 1));
        any_ac |= pair[0][0] != 0;
        int coefs[16] = {};
        h264::expand_levels(pair[0], pair[1], h264::kZigzag4, 1, coefs);
        // Without a transform the "DC" is just the top left sample of the block. It travels in the
        // DC list and has to return to its place before any summing.
        coefs[0] = dcs[4 * r + c];
        for (int k = 0; k < 16; ++k) res[4 * r + k / 4][4 * c + k % 4] = coefs[k];
      }
    // Here the differences run over the whole macroblock and cross the borders of the 4x4 blocks,
    // so all sixteen blocks must be in res before they are summed. Modes 2 and 3 send the residual
    // unchanged.
    if (mode == 0)
      for (int y = 1; y < 16; ++y)
        for (int x = 0; x < 16; ++x) res[y][x] += res[y - 1][x];
    if (mode == 1)
      for (int y = 0; y < 16; ++y)
        for (int x = 1; x < 16; ++x) res[y][x] += res[y][x - 1];
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        ASSERT_EQ(pred[y][x] + res[y][x], source_[kMbY + y][kMbX + x]) << "mode " << mode;
        ASSERT_EQ(recon_.imgY[kMbY + y][kMbX + x], source_[kMbY + y][kMbX + x]);
      }
    EXPECT_EQ(result, any_ac ? 15 : 0);
  }
}

TEST_F(ResidualTest, LosslessChromaIsExact) {
  vid_->lossless_qpprime_flag = 1;
  set_qp(0, 0);
  for (int format : {YUV420, YUV422})
    for (int mb_type : {(int)MB_I4x4, (int)MB_16x16})
      for (int chroma_mode = 0; chroma_mode < 4; ++chroma_mode) {
        set_format(format);
        mb_.mb_type = (int16_t)mb_type;
        mb_.chroma_intra_mode = (uint8_t)chroma_mode;
        const int width = vid_->MbWidthC, height = vid_->MbHeightC;
        Lcg rng(300u + 7u * (uint32_t)chroma_mode + (uint32_t)format);
        // The lossless coder needs exact samples to compare with, so the source sits at the top
        // left of the other component, which this call does not code.
        imgpel** src = recon_.imgUV[1];  // source stored beside the coded component
        random_block(rng, slice_.mb_prediction[1], slice_.mb_pred_error[1], src, 0, 0, height,
                     width, 255);
        mb_.coded_block_bits = 0;
        const int pattern = code_chroma_residual_lossless(&mb_, 0, 0);
        EXPECT_EQ(pattern, 2);  // random samples: AC everywhere
        // Decoder.
        const int blocks8x8 = vid_->chroma_blocks8x8 / 2;
        int dcs[8] = {};
        int dc_raster[8];
        // The four DCs of 4:2:0 are already in raster order. The upper half of the table then goes
        // unused, as the list has at most four levels.
        for (int k = 0; k < 8; ++k)
          dc_raster[k] =
              format == YUV420 ? k : 2 * h264::kChromaDc422[k][0] + h264::kChromaDc422[k][1];
        h264::expand_levels(slice_.dc_coeff_lists[1][0], slice_.dc_coeff_lists[1][1], dc_raster, 0,
                            dcs);
        int res[16][8];
        for (int j8 = 0; j8 < blocks8x8; ++j8)
          for (int k = 0; k < 4; ++k) {
            const int bx = 4 * (k & 1), by = 4 * (k >> 1) + 8 * j8;
            int coefs[16] = {};
            h264::expand_levels(list_pair(4 + j8, k)[0], list_pair(4 + j8, k)[1], h264::kZigzag4, 1,
                                coefs);
            coefs[0] = dcs[2 * (by / 4) + bx / 4];
            for (int q = 0; q < 16; ++q) res[by + q / 4][bx + q % 4] = coefs[q];
          }
        // Chroma modes are numbered differently from luma: 1 is horizontal and 2 vertical. An
        // inter macroblock with a leftover chroma mode must send no differences.
        const bool dpcm = mb_type == MB_I4x4 && (chroma_mode == 1 || chroma_mode == 2);
        if (dpcm && chroma_mode == 2)
          for (int y = 1; y < height; ++y)
            for (int x = 0; x < width; ++x) res[y][x] += res[y - 1][x];
        if (dpcm && chroma_mode == 1)
          for (int y = 0; y < height; ++y)
            for (int x = 1; x < width; ++x) res[y][x] += res[y][x - 1];
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x) {
            ASSERT_EQ(slice_.mb_prediction[1][y][x] + res[y][x], src[y][x])
                << "format " << format << " mode " << chroma_mode;
            ASSERT_EQ(recon_.imgUV[0][mb_.chroma_y + y][mb_.chroma_x + x], src[y][x]);
          }
      }
}

// ---------------------------------------------------------------------------
// 8x8 luma
// ---------------------------------------------------------------------------

const int* raster_scan_8x8(int field) { return field ? h264::kField8 : h264::kZigzag8; }

// The 64 coefficients (raster order) of an 8x8 block from its level lists:
// one list under CABAC; under CAVLC four 4x4-style lists merged as
// residual_luma does it: level8x8[4 i + k] = level4x4[k][i].
void collect_8x8_levels(int*** lists, bool cavlc, int field, int coefs[64]) {
  std::fill_n(coefs, 64, 0);
  int level8x8[64] = {};
  if (!cavlc) {
    // The list is first expanded to scan order, with the identity in place of a scan, because the
    // CAVLC lists are interleaved by scan position. The step to raster order follows once for both
    // cases.
    int identity[64];
    for (int i = 0; i < 64; ++i) identity[i] = i;
    h264::expand_levels(lists[0][0], lists[0][1], identity, 0, level8x8);
  } else {
    const int identity16[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int k = 0; k < 4; ++k) {
      int level4x4[16] = {};
      h264::expand_levels(lists[k][0], lists[k][1], identity16, 0, level4x4);
      // Each of the four lists takes every fourth scan position: entry 2 of list 3 is position 4 *
      // 2 + 3 = 11.
      for (int i = 0; i < 16; ++i) level8x8[4 * i + k] = level4x4[i];
    }
  }
  for (int n = 0; n < 64; ++n) coefs[raster_scan_8x8(field)[n]] = level8x8[n];
}

// The decoder's 8x8 residual of a block's level lists.
void decode_8x8(int*** lists, bool cavlc, int field, int qp, int plane, int type, int r[8][8]) {
  int coefs[64];
  collect_8x8_levels(lists, cavlc, field, coefs);
  int c[8][8], w[8][8], d[8][8];
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      c[i][j] = coefs[8 * i + j];
      w[i][j] = weight(plane, type, i, j);
    }
  h264::scale_8x8(c, d, qp, w);
  h264::inverse_8x8(d, r);
}

// Coefficient cost of a level 1 in an 8x8 block by its run.
int expected_run_cost(int run) { return run < 4 ? 3 : run < 12 ? 2 : run < 24 ? 1 : 0; }

struct Luma8x8Case {
  int qp;
  int intra;
  int noise;
  int field;
  int cabac;
  int adaptive;
  int plane;  // 1 or 2: planes of jointly coded 4:4:4
};

class Luma8x8Test : public ResidualTest, public ::testing::WithParamInterface<Luma8x8Case> {};

TEST_P(Luma8x8Test, ReconstructionIsTheDecodersResidual) {
  const Luma8x8Case& lc = GetParam();
  if (lc.plane) {
    set_format(YUV444);
    slice_.joint_444 = 1;
  }
  // The other planes get a QP three lower than luma, so a coder that used the luma QP for them
  // would miss: the row with QP 31 and plane 2 must be coded at 28.
  set_qp(lc.qp, lc.qp - 3);
  mb_.field_coded = (uint8_t)lc.field;
  slice_.symbol_mode = (uint8_t)lc.cabac;
  vid_->adaptive_rounding = lc.adaptive;
  mb_.rounding_mode_class = 3;
  select_quantisers_8x8(&slice_);
  const int p = lc.plane;
  const int qp = mb_.scaled_qp[p];
  Lcg rng(53u * (uint32_t)lc.qp + (uint32_t)lc.noise + 7u * (uint32_t)p);
  random_block(rng, slice_.mb_prediction[p], slice_.mb_pred_error[p], source_, kMbY, kMbX, 16, 16,
               lc.noise);
  for (int b = 0; b < 4; ++b) {
    int cost = 7;
    const int nonzero = lc.cabac ? code_luma8x8_residual_cabac(&mb_, p, b, &cost, lc.intra)
                                 : code_luma8x8_residual_cavlc(&mb_, p, b, &cost, lc.intra);
    int*** lists = slice_.coeff_lists[4 * p + b];
    int expected_cost = 7;
    bool any = false;
    // CABAC keeps up to 64 levels in one list, while CAVLC spreads them over four lists of at most
    // 16.
    for (int k = 0; k < (lc.cabac ? 1 : 4); ++k)
      for (int n = 0; lists[k][0][n]; ++n) {
        any = true;
        // Levels for CAVLC are limited to a size of 2063; CABAC has no such limit here.
        EXPECT_LE(std::abs(lists[k][0][n]), lc.cabac ? INT32_MAX : 2063);
        // The run comes from the list in which the level is stored, so under CAVLC it counts
        // positions of that quarter and not of the whole 8x8 scan.
        expected_cost += std::abs(lists[k][0][n]) > 1 ? 999999 : expected_run_cost(lists[k][1][n]);
      }
    EXPECT_EQ(nonzero, any ? 1 : 0);
    EXPECT_EQ(cost, expected_cost);
    int r[8][8];
    decode_8x8(lists, !lc.cabac, lc.field, qp, p, lc.intra, r);
    const int y0 = 8 * (b >> 1), x0 = 8 * (b & 1);
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j)
        ASSERT_EQ(recon_.imgY[kMbY + y0 + i][kMbX + x0 + j],
                  h264::clip_sample(slice_.mb_prediction[p][y0 + i][x0 + j] + r[i][j]))
            << "qp " << lc.qp << " block " << b << " at " << j << "," << i;
  }
}

const Luma8x8Case kLuma8x8Cases[] = {
    {0, 1, 30, 0, 0, 0, 0},   {4, 0, 255, 1, 0, 0, 0},  {10, 1, 255, 0, 1, 1, 0},
    {17, 0, 128, 1, 1, 0, 0}, {24, 1, 255, 0, 0, 1, 0}, {28, 0, 60, 0, 1, 0, 0},
    {35, 1, 255, 1, 0, 0, 0}, {36, 0, 255, 0, 1, 0, 0}, {43, 1, 255, 0, 0, 0, 0},
    {51, 0, 255, 1, 1, 0, 0}, {22, 1, 255, 0, 0, 0, 1}, {31, 0, 255, 1, 1, 1, 2},
};
INSTANTIATE_TEST_SUITE_P(Table, Luma8x8Test, ::testing::ValuesIn(kLuma8x8Cases));

int quantiser_8x8_calls = 0;
int counting_quantiser_8x8(Macroblock* mb, int** rows, const QuantRequest* q) {
  ++quantiser_8x8_calls;
  return quantise_8x8_plain(mb, rows, q);
}
// The CAVLC quantiser fills four lists and so has another signature. It needs its own wrapper, but
// both share one counter.
int counting_quantiser_8x8_4list(Macroblock* mb, int** rows, const QuantRequest* q, int*** lists) {
  ++quantiser_8x8_calls;
  return quantise_8x8_cavlc_plain(mb, rows, q, lists);
}

TEST_F(ResidualTest, AllZero8x8Block) {
  Lcg rng(17);
  random_block(rng, slice_.mb_prediction[0], nullptr, source_, kMbY, kMbX, 16, 16, 0);
  slice_.quantise_8x8_fn = counting_quantiser_8x8;
  slice_.quantise_8x8_4list_fn = counting_quantiser_8x8_4list;
  for (int cabac = 0; cabac < 2; ++cabac) {
    slice_.symbol_mode = (uint8_t)cabac;
    quantiser_8x8_calls = 0;
    // Old levels are planted in each of the four lists, so a list that the coder forgets to close
    // is noticed.
    for (int k = 0; k < 4; ++k) slice_.coeff_lists[3][k][0][0] = 77;
    // The first row of the block is spoiled before each pass. Otherwise the CABAC pass could
    // succeed on the samples that the CAVLC pass had left.
    std::fill_n(&recon_.imgY[kMbY + 8][kMbX + 8], 8, 0);
    int cost = 0;
    const int result = cabac ? code_luma8x8_residual_cabac(&mb_, 0, 3, &cost, 1)
                             : code_luma8x8_residual_cavlc(&mb_, 0, 3, &cost, 1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(cost, 0);
    // CABAC skips the transform and the quantiser; CAVLC quantises zeros.
    EXPECT_EQ(quantiser_8x8_calls, cabac ? 0 : 1);
    for (int k = 0; k < (cabac ? 1 : 4); ++k) EXPECT_EQ(slice_.coeff_lists[3][k][0][0], 0);
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j)
        ASSERT_EQ(recon_.imgY[kMbY + 8 + i][kMbX + 8 + j], slice_.mb_prediction[0][8 + i][8 + j]);
  }
}

TEST_F(ResidualTest, Dpcm8x8RoundTrip) {
  int** src = slice_.mb_pred_error[0];
  int** work = slice_.mb_residual[0];
  for (int mode = 0; mode < 2; ++mode)
    for (int b = 0; b < 4; ++b) {
      const int r0 = 8 * (b >> 1), c0 = 8 * (b & 1);
      Lcg rng(40u + 4u * (uint32_t)mode + (uint32_t)b);
      for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) {
          src[i][j] = rng.next(-255, 255);
          work[i][j] = 1000 + i;  // outside the block: untouched
        }
      dpcm_forward_8x8(mode, src, work, r0, c0);
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
          const int y = r0 + i, x = c0 + j;
          // The first row or column has no neighbour inside the block, so it is sent as it is,
          // even if the macroblock continues there.
          const int before = mode == 0 ? (i ? src[y - 1][x] : 0) : (j ? src[y][x - 1] : 0);
          ASSERT_EQ(work[y][x], src[y][x] - before) << "mode " << mode;
        }
      // The forward function is given the mode, but the inverse one reads it from the macroblock,
      // so both must be set to the same value.
      mb_.trial_intra_mode = (int16_t)mode;
      dpcm_inverse_8x8(&mb_, work, r0, c0);
      for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) {
          const bool inside = i >= r0 && i < r0 + 8 && j >= c0 && j < c0 + 8;
          ASSERT_EQ(work[i][j], inside ? src[i][j] : 1000 + i) << "mode " << mode;
        }
      // In place, as the lossless coder does not use it, gives the same.
      dpcm_forward_8x8(mode, src, src, r0, c0);
      dpcm_inverse_8x8(&mb_, src, r0, c0);
      // work already holds the restored original. The forward step in place can match it only if
      // each difference is taken before its neighbour is overwritten.
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) ASSERT_EQ(src[r0 + i][c0 + j], work[r0 + i][c0 + j]);
    }
}

TEST_F(ResidualTest, LosslessLuma8x8IsExact) {
  vid_->lossless_qpprime_flag = 1;
  vid_->adaptive_rounding = 1;
  // The chroma QP is not 0, which must not disturb the luma coder.
  set_qp(0, 3);
  mb_.luma_transform_size_8x8_flag = 1;
  // The class chosen here is the second index of the adjustment array that is filled with 9 below
  // and must come back as 0.
  mb_.rounding_mode_class = 13;
  for (int cabac = 0; cabac < 2; ++cabac)
    for (int field = 0; field < 2; ++field)
      for (int mode = 0; mode < 4; ++mode)
        for (int intra = 0; intra < 2; ++intra) {
          slice_.symbol_mode = (uint8_t)cabac;
          mb_.field_coded = (uint8_t)field;
          // The fourth round uses mode 9, outside the H.264 modes, to stand for a block without a
          // directional mode.
          mb_.trial_intra_mode = (int16_t)(mode == 3 ? 9 : mode);
          Lcg rng(500u + 10u * (uint32_t)mode + (uint32_t)intra + 50u * (uint32_t)field);
          random_block(rng, slice_.mb_prediction[0], slice_.mb_pred_error[0], source_, kMbY, kMbX,
                       16, 16, 255);
          for (int i = 0; i < 16; ++i) std::fill_n(vid_->rounding_adjust_8x8[0][13][i], 16, 9);
          for (int b = 0; b < 4; ++b) {
            int cost = 0;
            const int nonzero = code_luma8x8_residual_lossless(&mb_, 0, b, &cost, intra);
            int*** lists = slice_.coeff_lists[b];
            int count = 0;
            for (int k = 0; k < (cabac ? 1 : 4); ++k) count += list_length(lists[k][0]);
            EXPECT_EQ(cost, 999999 * count);
            EXPECT_EQ(nonzero, count > 0);
            int coefs[64];
            collect_8x8_levels(lists, !cabac, field, coefs);
            const bool dpcm = intra && mode < 2;
            const int y0 = 8 * (b >> 1), x0 = 8 * (b & 1);
            for (int i = 0; i < 8; ++i)
              for (int j = 0; j < 8; ++j) {
                int r = 0;
                if (!dpcm)
                  r = coefs[8 * i + j];
                else if (mode == 0)
                  for (int k = 0; k <= i; ++k) r += coefs[8 * k + j];
                else
                  for (int k = 0; k <= j; ++k) r += coefs[8 * i + k];
                const int y = y0 + i, x = x0 + j;
                ASSERT_EQ(slice_.mb_prediction[0][y][x] + r, source_[kMbY + y][kMbX + x])
                    << "cabac " << cabac << " mode " << mode << " intra " << intra;
                ASSERT_EQ(recon_.imgY[kMbY + y][kMbX + x], source_[kMbY + y][kMbX + x]);
                ASSERT_EQ(vid_->rounding_adjust_8x8[0][13][y][x], 0);
              }
          }
        }
}

TEST_F(ResidualTest, Lossless8x8LevelLimitsAndHorizontalDpcm) {
  vid_->lossless_qpprime_flag = 1;
  set_qp(0, 0);
  mb_.luma_transform_size_8x8_flag = 1;
  for (int cabac = 0; cabac < 2; ++cabac) {
    slice_.symbol_mode = (uint8_t)cabac;
    // One residual of 3000 (beyond the sample range, as a test input): CAVLC
    // sends 2063 and reconstructs with it, CABAC keeps it.
    for (int i = 0; i < 16; ++i)
      for (int j = 0; j < 16; ++j) {
        slice_.mb_pred_error[0][i][j] = 0;
        slice_.mb_prediction[0][i][j] = 10;
      }
    // A single sample in row 2, column 3 makes the expected raster index 8 * 2 + 3 = 19, which is
    // checked after the lists are merged.
    slice_.mb_pred_error[0][2][3] = 3000;
    mb_.trial_intra_mode = 9;
    int cost = 0;
    EXPECT_EQ(code_luma8x8_residual_lossless(&mb_, 0, 0, &cost, 1), 1);
    const int sent = cabac ? 3000 : 2063;
    int coefs[64];
    collect_8x8_levels(slice_.coeff_lists[0], !cabac, 0, coefs);
    EXPECT_EQ(coefs[8 * 2 + 3], sent);
    // No clipping to 255 is expected: under CAVLC the stored value is 10 + 2063 = 2073 converted
    // to imgpel, the same value a decoder gets from the limited level.
    EXPECT_EQ(recon_.imgY[kMbY + 2][kMbX + 3], (imgpel)(10 + sent));

    // Horizontal DPCM of a constant row residual: levels in column 0 only.
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) slice_.mb_pred_error[0][i][8 + j] = i + 1;
    mb_.trial_intra_mode = 1;
    EXPECT_EQ(code_luma8x8_residual_lossless(&mb_, 0, 1, &cost, 1), 1);
    collect_8x8_levels(slice_.coeff_lists[1], !cabac, 0, coefs);
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) EXPECT_EQ(coefs[8 * i + j], j == 0 ? i + 1 : 0) << i << "," << j;
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) EXPECT_EQ(recon_.imgY[kMbY + i][kMbX + 8 + j], 11 + i);
  }
}

// With separate colour planes every plane is a monochrome picture coded
// with QP'Y: the 4x4, 16x16 and both 8x8 coders of plane 2 use QP 40, not
// the plane's chroma QP.
TEST_F(ResidualTest, SeparatePlanesQuantiseWithLumaQp) {
  set_format(YUV444);
  slice_.joint_444 = 0;
  vid_->colour_plane_id = 2;
  set_qp(40, 36);
  // Three different QPs are in play: 40 for luma, 36 for chroma and 31 for the plane with the
  // current id. Only 40 may influence the result.
  mb_.scaled_qp[2] = 31;
  Lcg rng(71);
  // The samples go to index 0, since each separate plane is coded like a luma plane and just
  // colour_plane_id tells them apart.
  random_block(rng, slice_.mb_prediction[0], slice_.mb_pred_error[0], source_, kMbY, kMbX, 16, 16,
               255);
  for (int cabac = 0; cabac < 2; ++cabac) {
    slice_.symbol_mode = (uint8_t)cabac;
    int cost = 0;
    for (int b = 0; b < 4; ++b) {
      if (cabac)
        code_luma8x8_residual_cabac(&mb_, 0, b, &cost, 1);
      else
        code_luma8x8_residual_cavlc(&mb_, 0, b, &cost, 1);
      int r[8][8];
      // The reference uses QP 40 with the weights of plane 0. A coder that took 31 would write
      // levels of another scale, and its samples would not match.
      decode_8x8(slice_.coeff_lists[b], !cabac, 0, 40, 0, 1, r);
      const int y0 = 8 * (b >> 1), x0 = 8 * (b & 1);
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
          ASSERT_EQ(recon_.imgY[kMbY + y0 + i][kMbX + x0 + j],
                    h264::clip_sample(slice_.mb_prediction[0][y0 + i][x0 + j] + r[i][j]))
              << "8x8 block " << b << " cabac " << cabac;
    }
  }
  int cost = 0;
  code_luma4x4_residual(&mb_, 0, 4, 8, &cost, 1);
  int r4[4][4];
  decode_4x4(list_pair(2, 1), 0, 0, 40, 0, 1, false, 0, r4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      ASSERT_EQ(recon_.imgY[kMbY + 8 + i][kMbX + 4 + j],
                h264::clip_sample(slice_.mb_prediction[0][8 + i][4 + j] + r4[i][j]));
  // The 16x16 coder: its DC levels scale at QP 40.
  mb_.mb_type = MB_I16x16;
  mb_.i16_mode = 2;
  imgpel** pred = slice_.intra16x16_predictions[0][2];
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) {
      pred[i][j] = 60;
      // The flat difference of 100 leaves only DC terms, so a wrong DC scale shows directly in the
      // samples.
      source_[kMbY + i][kMbX + j] = 160;
    }
  code_luma16x16_residual(&mb_, 0);
  int coefs[16] = {};
  h264::expand_levels(slice_.dc_coeff_lists[0][0], slice_.dc_coeff_lists[0][1], h264::kZigzag4, 0,
                      coefs);
  int c[4][4], dc[4][4];
  for (int k = 0; k < 16; ++k) c[k / 4][k % 4] = coefs[k];
  h264::luma_dc(c, dc, 40, weight(0, 1, 0, 0));
  int res[4][4];
  decode_4x4(list_pair(0, 0), 1, 0, 40, 0, 1, true, dc[0][0], res);
  EXPECT_EQ(recon_.imgY[kMbY][kMbX], h264::clip_sample(60 + res[0][0]));
}

// ---------------------------------------------------------------------------
// SP and SI coders
// ---------------------------------------------------------------------------

// A size x size area of a plane from (x0, y0), row by row.
template <typename T>
std::vector<int> area(T** plane, int y0, int x0, int size) {
  // The copy is independent of the plane, so it can be compared after the plane has been
  // overwritten.
  std::vector<int> v;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) v.push_back(plane[y0 + y][x0 + x]);
  return v;
}

// Adds the chroma level planes and the QS values that SP and SI coding need. A primary picture
// writes its quantised levels to sp_levels and sp_levels_chroma; a switching or SI macroblock
// reads them as the target it has to reach. The order of coding within a test therefore matters.
class SpCoderTest : public ResidualTest {
 protected:
  void SetUp() override {
    ResidualTest::SetUp();
    get_mem3Dint(&vid_->sp_levels_chroma, 2, kPicHeight, kPicWidth);
    slice_.slice_type = SP_SLICE;
    slice_.symbol_mode = 0;
  }
  void TearDown() override {
    free_mem3Dint(vid_->sp_levels_chroma);
    ResidualTest::TearDown();
  }
  // QP, QS and chroma QP offsets (Cb offset, Cr offset + 1).
  void set_quantisers(int qp, int qs, int offset) {
    set_qp(qp, qp);
    mb_.sp_qp = (int16_t)qs;
    for (int uv = 0; uv < 2; ++uv) {
      vid_->chroma_qp_index_offset[uv] = offset + uv;
      // This replaces the chroma QPs that set_qp has just written. The index is clamped before the
      // table lookup, and Cr is offset by one more than Cb, so swapped components are noticed: QP
      // 20 with offset 3 gives index 23 for Cb and 24 for Cr.
      mb_.chroma_qp[uv] = (int16_t)h264::chroma_qp(std::clamp(qp + offset + uv, 0, 51));
    }
  }
  int chroma_qs(int uv) const {
    // QS passes through the same offset and table as QP, so the two chroma quantisers stay
    // comparable.
    return h264::chroma_qp(std::clamp(mb_.sp_qp + vid_->chroma_qp_index_offset[uv], 0, 51));
  }
  // A random prediction of every plane and a source `noise` away from it.
  void predict(Lcg& rng, int noise) {
    // The chroma sources are stored in the top left 8x8 area of the reconstruction planes, clear
    // of the coded macroblock at (8, 8).
    random_block(rng, slice_.mb_prediction[0], slice_.mb_pred_error[0], source_, kMbY, kMbX, 16,
                 16, noise);
    for (int uv = 0; uv < 2; ++uv)
      random_block(rng, slice_.mb_prediction[1 + uv], slice_.mb_pred_error[1 + uv],
                   recon_.imgUV[uv], 0, 0, 8, 8, noise);
  }
  // Codes the luma blocks and both chroma components with the slice's coders.
  void code_macroblock(bool si) {
    // Luma goes first, in raster order of the 4x4 blocks: block 6 lies at (8, 4).
    for (int b = 0; b < 16; ++b) {
      int cost = 0;
      const int x = 4 * (b % 4), y = 4 * (b / 4);
      if (si)
        code_luma4x4_residual_si(&mb_, 0, x, y, &cost, 0);
      else
        code_luma4x4_residual_sp(&mb_, 0, x, y, &cost, 0);
    }
    for (int uv = 0; uv < 2; ++uv)
      si ? code_chroma_residual_si(&mb_, uv, 0) : code_chroma_residual_sp(&mb_, uv, 0);
  }
  // The decoder's samples (H.264 SP and SI decoding) of the written levels.
  std::vector<int> decoded_luma(bool si) {
    std::vector<int> out(256);
    for (int b = 0; b < 16; ++b) {
      const int x0 = 4 * (b % 4), y0 = 4 * (b / 4);
      int coefs[16] = {};
      int** pair = list_pair(2 * (y0 / 8) + x0 / 8, 2 * ((y0 / 4) & 1) + ((x0 / 4) & 1));
      h264::expand_levels(pair[0], pair[1], raster_scan(mb_.field_coded), 0, coefs);
      int pred[4][4], cr[4][4], u[4][4];
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          pred[i][j] = slice_.mb_prediction[0][y0 + i][x0 + j];
          cr[i][j] = coefs[4 * i + j];
        }
      // An SP decoder cannot add the residual to the samples. It transforms the prediction, adds
      // the levels there and requantises the sum with QS, so the reference needs both the
      // prediction and both QPs.
      h264::sp_luma_4x4(pred, cr, mb_.scaled_qp[0], mb_.sp_qp, si, u);
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out[16 * (y0 + i) + x0 + j] = u[i][j];
    }
    return out;
  }
  std::vector<int> decoded_chroma(int uv, bool si) {
    int pred[8][8], dc[2][2] = {}, ac[4][4][4] = {}, u[8][8];
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) pred[i][j] = slice_.mb_prediction[1 + uv][i][j];
    int dc_coefs[4] = {};
    static const int kDcRaster[4] = {0, 1, 2, 3};
    h264::expand_levels(slice_.dc_coeff_lists[1 + uv][0], slice_.dc_coeff_lists[1 + uv][1],
                        kDcRaster, 0, dc_coefs);
    for (int k = 0; k < 4; ++k) dc[k / 2][k % 2] = dc_coefs[k];
    for (int b = 0; b < 4; ++b) {
      int coefs[16] = {};
      int** pair = slice_.coeff_lists[4 + uv][b];
      h264::expand_levels(pair[0], pair[1], raster_scan(mb_.field_coded), 1, coefs);
      // Position 0 stays 0 in each block, because the chroma DCs are handed over in their own
      // matrix.
      for (int k = 1; k < 16; ++k) ac[b][k / 4][k % 4] = coefs[k];
    }
    h264::sp_chroma_420(pred, dc, ac, mb_.chroma_qp[uv], chroma_qs(uv), si, u);
    std::vector<int> out;
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) out.push_back(u[i][j]);
    return out;
  }
  std::vector<int> luma_area() { return area(recon_.imgY, kMbY, kMbX, 16); }
  std::vector<int> chroma_area(int uv) {
    return area(recon_.imgUV[uv], mb_.chroma_y, mb_.chroma_x, 8);
  }
  // The luma area and the two chroma areas in one list, 256 + 64 + 64 values, so that a single
  // comparison covers each level plane of the macroblock.
  std::vector<int> level_planes() {
    std::vector<int> v = area(vid_->sp_levels, kMbY, kMbX, 16);
    for (int uv = 0; uv < 2; ++uv) {
      const std::vector<int> c = area(vid_->sp_levels_chroma[uv], mb_.chroma_y, mb_.chroma_x, 8);
      v.insert(v.end(), c.begin(), c.end());
    }
    return v;
  }
};

// The primary SP picture's reconstruction is what H.264's SP decoding makes
// of its levels; a switching picture (and an SI macroblock) coded from
// another prediction to the level planes the primary picture left reaches
// exactly the same samples, which the decoder's switching rule gives too,
// and leaves the planes as they are.
TEST_F(SpCoderTest, SwitchingReachesThePrimaryPicturesSamples) {
  // The rows put QS equal to, above and below QP, since requantising with a finer or a coarser
  // step takes different paths through the rounding.
  struct Case {
    int qp, qs, offset, field, noise;
  } cases[] = {
      {28, 28, 0, 0, 12}, {20, 34, 3, 0, 30}, {36, 22, -4, 1, 20}, {8, 44, 0, 0, 60},
      {44, 10, 6, 0, 8},
  };
  uint32_t seed = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "qp " << c.qp << " qs " << c.qs);
    Lcg rng(++seed);
    set_quantisers(c.qp, c.qs, c.offset);
    mb_.field_coded = (uint8_t)c.field;
    vid_->sp_switching_picture = 0;
    predict(rng, c.noise);
    // This must come before the switching passes: it leaves the levels that they aim at.
    code_macroblock(false);
    const std::vector<int> luma = luma_area(), cb = chroma_area(0), cr = chroma_area(1);
    EXPECT_EQ(luma, decoded_luma(false));
    EXPECT_EQ(cb, decoded_chroma(0, false));
    EXPECT_EQ(cr, decoded_chroma(1, false));

    for (int kind : {SP_SLICE, SI_SLICE}) {
      slice_.slice_type = (int16_t)kind;
      // A switching SP picture is marked by this flag, an SI slice by its type alone, so the flag
      // is cleared for the second kind.
      vid_->sp_switching_picture = kind == SP_SLICE;
      const std::vector<int> planes = level_planes();
      // The generator runs on, so the new prediction differs from the primary one. Equal samples
      // can then come only from the shared levels.
      predict(rng, c.noise);
      code_macroblock(true);
      EXPECT_EQ(luma_area(), luma) << kind;
      EXPECT_EQ(chroma_area(0), cb) << kind;
      EXPECT_EQ(chroma_area(1), cr) << kind;
      EXPECT_EQ(decoded_luma(true), luma) << kind;
      EXPECT_EQ(decoded_chroma(0, true), cb) << kind;
      EXPECT_EQ(decoded_chroma(1, true), cr) << kind;
      // The target must survive, because the SI pass that follows uses the same planes again.
      EXPECT_EQ(level_planes(), planes) << kind;
    }
    // The next case begins with a primary picture, which needs the SP type back.
    slice_.slice_type = SP_SLICE;
  }
}

// A source equal to the prediction: the SP coder writes no level (the
// candidate against the prediction itself is 0) yet the block is the
// prediction requantised with QS, as requantise_sp_prediction_4x4 makes it;
// an SI block whose prediction already has the target levels writes none
// either and reaches the same samples.
TEST_F(SpCoderTest, ABlockWithoutLevelsIsItsRequantisedPrediction) {
  Lcg rng(3);
  // The coarse QS of 40 against a QP of 4 makes the requantised prediction differ visibly from the
  // prediction, which the inequality below relies on.
  set_quantisers(4, 40, 0);
  predict(rng, 0);
  int cost = 0;
  EXPECT_EQ(code_luma4x4_residual_sp(&mb_, 0, 4, 8, &cost, 0), 0);
  EXPECT_EQ(list_length(list_pair(2, 1)[0]), 0);
  EXPECT_EQ(cost, 0);
  std::vector<int> coded = area(recon_.imgY, kMbY + 8, kMbX + 4, 4);
  std::vector<int> pred;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) pred.push_back(slice_.mb_prediction[0][8 + y][4 + x]);
  EXPECT_NE(coded, pred);
  // This decodes the whole macroblock, though one block was coded; just the 16 samples of that
  // block are compared.
  const std::vector<int> decoded = decoded_luma(false);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(coded[4 * y + x], decoded[16 * (8 + y) + 4 + x]);

  // One sample is spoiled so that the call has to write the block again to pass.
  recon_.imgY[kMbY + 8][kMbX + 4] = 0;
  requantise_sp_prediction_4x4(&mb_, 0, 4, 8);
  EXPECT_EQ(area(recon_.imgY, kMbY + 8, kMbX + 4, 4), coded);

  slice_.slice_type = SI_SLICE;
  recon_.imgY[kMbY + 8][kMbX + 4] = 0;
  // The levels left by the SP coder are the target, and the unchanged prediction already quantises
  // to them. The difference is 0, so nothing is sent.
  EXPECT_EQ(code_luma4x4_residual_si(&mb_, 0, 4, 8, &cost, 0), 0);
  EXPECT_EQ(area(recon_.imgY, kMbY + 8, kMbX + 4, 4), coded);
}

// Intra blocks of SP slices, and intra 4x4 macroblocks of SI slices, take the
// plain coder (H.264 reconstructs them as ordinary intra); the primary picture
// marks their area -16, SI slices leave the plane alone.
TEST_F(SpCoderTest, IntraBlocksTakeThePlainCoder) {
  for (int kind : {SP_SLICE, SI_SLICE}) {
    SCOPED_TRACE(kind);
    Lcg rng(11);
    set_quantisers(30, 24, 0);
    slice_.slice_type = (int16_t)kind;
    mb_.mb_type = MB_I4x4;
    predict(rng, 25);
    // The value 5 fills the macroblock's area of the plane, so any write by the coder can be told
    // from untouched entries.
    for (int y = 0; y < 16; ++y) std::fill_n(vid_->sp_levels[kMbY + y] + kMbX, 16, 5);
    int cost_sp = 0, cost_plain = 0;
    const int coded = kind == SP_SLICE ? code_luma4x4_residual_sp(&mb_, 0, 8, 4, &cost_sp, 1)
                                       : code_luma4x4_residual_si(&mb_, 0, 8, 4, &cost_sp, 1);
    const std::vector<int> rec = area(recon_.imgY, kMbY + 4, kMbX + 8, 4);
    // The list is copied because the plain coder called next writes to the same place. Seventeen
    // entries hold the sixteen possible levels and the closing 0.
    const std::vector<int> levels(list_pair(1, 2)[0], list_pair(1, 2)[0] + 17);
    EXPECT_EQ(code_luma4x4_residual(&mb_, 0, 8, 4, &cost_plain, 1), coded);
    EXPECT_EQ(cost_plain, cost_sp);
    EXPECT_EQ(area(recon_.imgY, kMbY + 4, kMbX + 8, 4), rec);
    EXPECT_EQ(std::vector<int>(list_pair(1, 2)[0], list_pair(1, 2)[0] + 17), levels);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        // Only the coded 4x4 block at (8, 4) is marked, and only in the SP slice. The rest of the
        // macroblock must keep its 5.
        const bool block = kind == SP_SLICE && x >= 8 && x < 12 && y >= 4 && y < 8;
        ASSERT_EQ(vid_->sp_levels[kMbY + y][kMbX + x], block ? -16 : 5) << x << "," << y;
      }
  }
}

// ---------------------------------------------------------------------------
// Selection
// ---------------------------------------------------------------------------

TEST_F(ResidualTest, CoderSelection) {
  // The choice depends on slice type, switching flag, bypass and entropy mode. SP and SI slices
  // have their own 4x4 and chroma coders but use the ordinary 16x16 and 8x8 ones. The row for SP
  // with bypass set and QP 0 shows that the slice type comes before bypass.
  struct Case {
    int slice_type, switching, bypass, qp_y, qp_cb, qp_cr, cabac;
    Luma4x4CoderFn l4;
    Luma16x16CoderFn l16;
    Luma8x8CoderFn l8;
    ChromaCoderFn cb, cr;
  } cases[] = {
      {P_SLICE, 0, 0, 0, 0, 0, 1, code_luma4x4_residual, code_luma16x16_residual,
       code_luma8x8_residual_cabac, code_chroma_residual, code_chroma_residual},
      {B_SLICE, 0, 0, 20, 20, 20, 0, code_luma4x4_residual, code_luma16x16_residual,
       code_luma8x8_residual_cavlc, code_chroma_residual, code_chroma_residual},
      // Transform bypass follows QP'Y alone, whatever the chroma QPs.
      {I_SLICE, 0, 1, 0, 0, 5, 0, code_luma4x4_residual_lossless, code_luma16x16_residual_lossless,
       code_luma8x8_residual_lossless, code_chroma_residual_lossless,
       code_chroma_residual_lossless},
      {P_SLICE, 0, 1, 0, 3, 3, 1, code_luma4x4_residual_lossless, code_luma16x16_residual_lossless,
       code_luma8x8_residual_lossless, code_chroma_residual_lossless,
       code_chroma_residual_lossless},
      {I_SLICE, 0, 1, 3, 5, 0, 1, code_luma4x4_residual, code_luma16x16_residual,
       code_luma8x8_residual_cabac, code_chroma_residual, code_chroma_residual},
      {B_SLICE, 0, 1, 3, 0, 0, 0, code_luma4x4_residual, code_luma16x16_residual,
       code_luma8x8_residual_cavlc, code_chroma_residual, code_chroma_residual},
      {SP_SLICE, 0, 1, 0, 0, 0, 0, code_luma4x4_residual_sp, code_luma16x16_residual,
       code_luma8x8_residual_cavlc, code_chroma_residual_sp,
       code_chroma_residual_sp},
      {SP_SLICE, 1, 0, 10, 10, 10, 1, code_luma4x4_residual_si, code_luma16x16_residual,
       code_luma8x8_residual_cabac, code_chroma_residual_si,
       code_chroma_residual_si},
      {SI_SLICE, 0, 0, 10, 10, 10, 0, code_luma4x4_residual_si, code_luma16x16_residual,
       code_luma8x8_residual_cavlc, code_chroma_residual_si,
       code_chroma_residual_si},
  };
  for (const Case& c : cases) {
    slice_.slice_type = (int16_t)c.slice_type;
    slice_.symbol_mode = (uint8_t)c.cabac;
    vid_->sp_switching_picture = c.switching;
    vid_->lossless_qpprime_flag = c.bypass;
    // The three QPs are set separately: with bypass on, luma 0 and chroma 3 must still select the
    // lossless coders for both, while luma 3 and chroma 0 must not.
    mb_.scaled_qp[0] = (int16_t)c.qp_y;
    mb_.scaled_qp[1] = (int16_t)c.qp_cb;
    mb_.scaled_qp[2] = (int16_t)c.qp_cr;
    // The same macroblock is used for each row, so this call has to replace every coder pointer;
    // one left over from the row before would show up in the checks.
    select_mb_residual_coders(&mb_);
    EXPECT_EQ(mb_.luma4x4_coder, c.l4) << c.slice_type;
    EXPECT_EQ(mb_.luma16x16_coder, c.l16);
    EXPECT_EQ(mb_.luma8x8_coder, c.l8);
    EXPECT_EQ(mb_.chroma_coders[0], c.cb);
    EXPECT_EQ(mb_.chroma_coders[1], c.cr);
  }
}

}  // namespace
