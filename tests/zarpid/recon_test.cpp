// Reconstruction of the decoder: the 4x4 and 8x8 block reconstructors
// against H.264 8.5.12 / 8.5.13 and the intra 16x16 DC scaling against
// 8.5.10 for a table of QPs, clipping, the skip of all-zero blocks, lossless
// DPCM (clipped sums), the whole-macroblock and inter paths with their cbp
// rules, the per-partition messages, the copies, the vertical range test
// and the I_PCM decoder.
#include "recon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "h264_reference.h"
#include "mb_decode.h"
#include "test_util.h"

namespace {

using zartest::Rows;


// One macroblock at (16, 16) of a 3x3-macroblock picture; random
// predictions, zero coefficients, a picture of 200s.
class Recon : public ::testing::Test {
 protected:
  // Builds everything anew, so a test can call it several times without values leaking from one
  // part to the next. The height ch_ is 8 for 4:2:0 and 16 for every other format, and the seed
  // alone decides the predictions.
  void make(int chroma_format = 1, unsigned seed = 1) {
    vid_ = std::make_unique<VideoParams>();
    slice_ = std::make_unique<Slice>();
    pic_ = StorablePicture{};
    mb_ = Macroblock{};
    VideoParams* v = vid_.get();
    cw_ = 8;
    ch_ = chroma_format == 1 ? 8 : 16;
    v->mb_chroma_width = cw_;
    v->mb_chroma_height = ch_;
    v->chroma_blocks_per_component = ch_ / 8;
    for (int p = 0; p < 3; ++p) v->max_sample_value[p] = 255;
    // The limits in the vertical range test depend on this padding, so a change here moves them.
    v->luma_pad_y = 12;
    for (int i = 0; i < 52; ++i) per_[i] = i / 6, rem_[i] = i % 6;
    v->qp_per_matrix = per_;
    v->qp_rem_matrix = rem_;

    // The value 200 marks samples that nothing has written; the tests look for it around the
    // macroblock and in blocks that should be left alone.
    luma_.make(48, 48, (imgpel)200);
    pic_.luma_plane = luma_.get();
    for (int uv = 0; uv < 2; ++uv) {
      chroma_[uv].make(3 * ch_, 3 * cw_, (imgpel)200);
      pic_.chroma_planes[uv] = chroma_[uv].get();
    }
    pic_.chroma_format_idc = chroma_format;
    pic_.luma_height = 48;

    std::mt19937 rng(seed);
    for (int p = 0; p < 3; ++p) {
      pred_[p].make(16, 16);
      for (imgpel& s : pred_[p].data) s = (imgpel)(rng() & 255);
      rec_[p].make(16, 16);
      res_[p].make(16, 16);
      coef_[p].make(16, 16);
      pred_planes_[p] = pred_[p].get();
      rec_planes_[p] = rec_[p].get();
      res_planes_[p] = res_[p].get();
      coef_planes_[p] = coef_[p].get();
    }
    Slice* s = slice_.get();
    s->p_Vid = v;
    s->dec_picture = &pic_;
    s->mb_prediction = pred_planes_;
    s->mb_reconstruction = rec_planes_;
    s->mb_residual = res_planes_;
    s->mb_coeffs = coef_planes_;
    // Each position gets the factor of position (0, 0) with a flat list of 16. That is enough here
    // because the intra 16x16 DC scaling needs only the DC factor.
    for (int p = 0; p < 3; ++p)
      for (int r = 0; r < 6; ++r)
        for (int j = 0; j < 4; ++j)
          for (int i = 0; i < 4; ++i) s->dequant4x4_intra[p][r][j][i] = 16 * h264::kNorm4[r][0];

    mb_.parent_slice = s;
    mb_.p_Vid = v;
    mb_.pix_x = mb_.pix_y = 16;
    mb_.chroma_pix_x = cw_;
    mb_.chroma_pix_y = ch_;
    // Mode 9 is neither vertical (0) nor horizontal (1), so the DPCM paths add the levels without
    // summing until a test chooses a direction.
    mb_.dpcm_mode = 9;
  }
  // These accessors take x before y, while the rows are indexed [y][x]. The coefficient and
  // residual ones return references so that tests can write through them.
  int pred(int p, int x, int y) { return pred_[p].rows[y][x]; }
  int rec(int p, int x, int y) { return rec_[p].rows[y][x]; }
  int& coef(int p, int x, int y) { return coef_[p].rows[y][x]; }
  int& res(int p, int x, int y) { return res_[p].rows[y][x]; }
  // Reads the picture relative to the macroblock, so (0, 0) is picture sample (16, 16); the chroma
  // accessor does the same with its own block size.
  int luma(int x, int y) { return luma_.rows[16 + y][16 + x]; }
  int chroma(int uv, int x, int y) { return chroma_[uv].rows[ch_ + y][cw_ + x]; }

  std::unique_ptr<VideoParams> vid_;
  std::unique_ptr<Slice> slice_;
  StorablePicture pic_{};
  Macroblock mb_{};
  int cw_ = 8, ch_ = 8;
  int per_[52], rem_[52];
  Rows<imgpel> luma_, chroma_[2], pred_[3], rec_[3];
  Rows<int> res_[3], coef_[3];
  // The slice keeps pointers to these four arrays, so they are members and not locals of make().
  imgpel** pred_planes_[3];
  imgpel** rec_planes_[3];
  int** res_planes_[3];
  int** coef_planes_[3];
};

int clip255(int v) { return std::min(std::max(v, 0), 255); }

// Residual of an n x n block of coefficients c[row][column].
std::vector<int> inverse_block(const std::vector<int>& c, int n) {
  std::vector<int> r(n * n);
  // Only 4 and 8 are valid sizes, since every value other than 4 is handled as 8. The result is in
  // raster order.
  if (n == 4) {
    int d[4][4], out[4][4];
    for (int i = 0; i < 16; ++i) d[i / 4][i % 4] = c[i];
    h264::inverse_4x4(d, out);
    for (int i = 0; i < 16; ++i) r[i] = out[i / 4][i % 4];
  } else {
    int d[8][8], out[8][8];
    for (int i = 0; i < 64; ++i) d[i / 8][i % 8] = c[i];
    h264::inverse_8x8(d, out);
    for (int i = 0; i < 64; ++i) r[i] = out[i / 8][i % 8];
  }
  return r;
}

TEST_F(Recon, TransformBlocksMatchTheStandardAndClip) {
  std::mt19937 rng(7);
  for (int n : {4, 8}) {
    for (int trial = 0; trial < 20; ++trial) {
      make(1, 100 + trial);
      // The offset moves with the trial so that different blocks are used: for 4x4, trial 5 works
      // at x 4, y 8; for 8x8 all four quadrants come up.
      const int ioff = n * (trial % (16 / n)), joff = n * ((trial / 2) % (16 / n));
      std::vector<int> c(n * n);
      for (int& v : c) v = (int)(rng() % 4001) - 2000;
      // The two reconstructors read different buffers: the 4x4 one takes its input from mb_coeffs,
      // the 8x8 one from mb_residual.
      int** dst = n == 4 ? coef_planes_[0] : res_planes_[0];
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) dst[joff + j][ioff + i] = c[j * n + i];
      if (n == 4)
        reconstruct_block_4x4(&mb_, 0, ioff, joff);
      else
        reconstruct_block_8x8(&mb_, 0, ioff, joff);
      const std::vector<int> r = inverse_block(c, n);
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
          ASSERT_EQ(rec(0, ioff + i, joff + j), clip255(pred(0, ioff + i, joff + j) + r[j * n + i]))
              << n << "x" << n << " trial " << trial << " at " << i << "," << j;
    }
  }
  // Prediction 250 and residual 640: (640 + 32) >> 6 = 10, clipped to 255.
  make();
  pred_[0].rows[0][0] = 250;
  coef(0, 0, 0) = 640;
  reconstruct_block_4x4(&mb_, 0, 0, 0);
  EXPECT_EQ(rec(0, 0, 0), 255);
  // The lower end: (-640 + 32) >> 6 is -10, and 3 - 10 = -7 is clipped to 0.
  pred_[0].rows[4][4] = 3;
  coef(0, 4, 4) = -640;
  reconstruct_block_4x4(&mb_, 0, 4, 4);
  EXPECT_EQ(rec(0, 4, 4), 0);
}

TEST_F(Recon, AllZeroBlocksTakeThePredictionWithoutATransform) {
  make();
  // The coefficients of plane 0 are zero, so the 4x4 call must skip the transform. A transform
  // would overwrite this marker in the residual.
  for (int& v : res_[0].data) v = 12345;
  reconstruct_block_4x4(&mb_, 0, 4, 8);
  reconstruct_block_8x8(&mb_, 1, 8, 0);  // residual of plane 1 is zero
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(rec(0, 4 + x, 8 + y), pred(0, 4 + x, 8 + y));
      EXPECT_EQ(res(0, 4 + x, 8 + y), 12345);
    }
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(rec(1, 8 + x, y), pred(1, 8 + x, y));
}

TEST_F(Recon, SeparateColourPlanesScaleTheDcWithTheLumaQp) {
  make(3);
  vid_->separate_colour_plane_flag = 1;
  mb_.scaled_qp[0] = 30;  // QP'Y
  mb_.scaled_qp[2] = 12;  // not used: a separate plane has no QP'C
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) coef(0, 4 * i, 4 * j) = 0;
  coef(0, 0, 0) = 1;  // one DC level: every transformed value is 1
  // With separate planes the levels lie in plane 0 whatever plane number is passed, so plane 2 is
  // named here but coef(0, ...) is read back.
  inverse_intra16x16_dc(&mb_, 2);
  // QP 30 gives (160 + 1) >> 1 = 80. The decoy QP 12 would give (160 + 8) >> 4 = 10, so a wrong
  // choice of QP shows.
  const int want = (1 * 16 * h264::kNorm4[30 % 6][0] + (1 << (5 - 30 / 6))) >> (6 - 30 / 6);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) EXPECT_EQ(coef(0, 4 * i, 4 * j), want);
}

TEST_F(Recon, Intra16x16DcScalingMatchesTheStandard) {
  std::mt19937 rng(3);
  // The values lie on both sides of 36, where the scaling turns from a rounded right shift into a
  // left shift.
  for (int qp : {0, 5, 17, 29, 35, 36, 42, 51}) {
    make();
    mb_.scaled_qp[0] = qp;
    int c[4][4];
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) c[j][i] = (int)(rng() % 201) - 100;
    int sum = 0;
    for (auto& row : c)
      for (int v : row) sum += v;
    // Each transformed value is a sum of all 16 levels with some signs changed, so all of them
    // share the parity of the plain sum. Adding 1 to an even sum makes every one odd.
    c[0][0] += (sum & 1) ? 0 : 1;  // odd transformed values: the rounding shows
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) coef(0, 4 * i, 4 * j) = c[j][i];
    // The DC levels sit at multiples of 4 in both directions, so (1, 0) lies between them and must
    // not be touched.
    coef(0, 1, 0) = 55;  // an AC coefficient stays as it is
    inverse_intra16x16_dc(&mb_, 0);
    const int h[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
    const int ls = 16 * h264::kNorm4[qp % 6][0];
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        // The reference computes h * c * h straight from the matrix, independent of any butterfly
        // form; h is symmetric and so serves for both rows and columns.
        int f = 0;
        for (int a = 0; a < 4; ++a)
          for (int b = 0; b < 4; ++b) f += h[j][a] * c[a][b] * h[b][i];
        // At QP 0 this is (f * ls + 32) >> 6. At QP 51 the factor is 224 << 2 = 896, so an f of 37
        // already passes 32767 and meets the clamp below.
        const int scaled =
            qp >= 36 ? (f * ls) << (qp / 6 - 6) : (f * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
        // Values beyond the range a valid 8-bit stream allows are held at it.
        const int want = std::clamp(scaled, -32768, 32767);
        ASSERT_EQ(coef(0, 4 * i, 4 * j), want) << "qp " << qp << " dc " << i << "," << j;
      }
    EXPECT_EQ(coef(0, 1, 0), 55);
  }
}

TEST_F(Recon, LosslessDpcmSumsAlongThePredictionDirectionAndClips) {
  const int v[4][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {-1, -2, -3, -4}, {0, 1, 0, 1}};
  for (int mode : {0, 1, 9}) {
    make();
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) coef(0, 4 + i, j) = v[j][i];
    // This is the last sample of the block. The vertical sum there is 4 + 8 - 4 + 1 = 9, so 259 is
    // clipped to 255, while the horizontal sum of 2 gives 252. The residual itself is checked
    // unclipped.
    pred_[0].rows[3][7] = 250;
    mb_.dpcm_mode = (int8_t)mode;
    reconstruct_block_4x4_lossless_dpcm(&mb_, 0, 4, 0);
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        int r = 0;
        if (mode == 0)
          for (int k = 0; k <= j; ++k) r += v[k][i];
        else if (mode == 1)
          for (int k = 0; k <= i; ++k) r += v[j][k];
        else
          r = v[j][i];
        ASSERT_EQ(res(0, 4 + i, j), r) << "mode " << mode;
        ASSERT_EQ(rec(0, 4 + i, j), clip255(pred(0, 4 + i, j) + r)) << "mode " << mode;
      }
  }
  // 8x8 blocks sum their levels in mb_residual in place.
  make();
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i) res(0, 8 + i, 8 + j) = 1;
  pred_[0].rows[15][15] = 250;
  mb_.dpcm_mode = 1;
  reconstruct_block_8x8_lossless_dpcm(&mb_, 0, 8, 8);
  // The last column of a row of ones holds the full sum of 8; in the third column, checked further
  // down, it is 3.
  EXPECT_EQ(res(0, 15, 8), 8);
  EXPECT_EQ(rec(0, 15, 15), 255);  // 250 + 8, clipped
  EXPECT_EQ(rec(0, 10, 9), clip255(pred(0, 10, 9) + 3));
  // Chroma: down the columns for vertical prediction (2), along the rows for horizontal (1).
  for (int mode : {1, 2}) {
    make(2);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 8; ++x) coef(2, x, y) = x + 1;
    mb_.chroma_pred_mode = (int8_t)mode;
    reconstruct_chroma_lossless_dpcm(&mb_, 1);
    // The sums run through the whole 8x16 component without restarting at 4x4 blocks: 16 rows of 8
    // give 128 in the last column, and 1 + 2 + ... + 8 gives 36 along a row.
    EXPECT_EQ(res(2, 7, 15), mode == 2 ? 16 * 8 : 36) << "mode " << mode;
    EXPECT_EQ(res(2, 2, 3), mode == 2 ? 4 * 3 : 6) << "mode " << mode;
  }
}

TEST_F(Recon, LumaMacroblockPathsWriteThePicture) {
  // Transform path: DC-only blocks give block k a residual of k - 8.
  make();
  // Blocks are numbered in raster order here, not in coding order. A DC of 64 * (k - 8) becomes
  // exactly k - 8 after the rounding shift by 6, from -8 in the first block to 7 in the last.
  for (int k = 0; k < 16; ++k) coef(0, 4 * (k & 3), 4 * (k >> 2)) = 64 * (k - 8);
  reconstruct_luma_mb_4x4(&mb_, 0, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      ASSERT_EQ(luma(x, y), clip255(pred(0, x, y) + (x / 4 + 4 * (y / 4)) - 8)) << x << "," << y;
  // The macroblock covers picture samples 16 to 31, so these two lie just outside its opposite
  // corners and must keep their value.
  EXPECT_EQ(luma_.rows[15][15], 200);
  EXPECT_EQ(luma_.rows[32][32], 200);
  // No coefficients: the prediction.
  make();
  reconstruct_luma_mb_4x4(&mb_, 0, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(luma(x, y), pred(0, x, y));
  // Lossless intra 16x16, horizontal: running sums along each whole row, clipped.
  make();
  mb_.is_lossless = 1;
  mb_.mb_type = I16MB;
  mb_.dpcm_mode = 1;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) coef(0, x, y) = 1;
  reconstruct_luma_mb_4x4(&mb_, 0, 0);
  // The sum reaches 16 at x = 15; restarting at each 4x4 block would stop it at 4.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(luma(x, y), clip255(pred(0, x, y) + x + 1));
  // 8x8 transform path.
  make();
  // A lone DC in the last quadrant: (320 + 32) >> 6 = 5 for all its samples, while the quadrant of
  // (3, 3) has no coefficients and takes the prediction.
  res(0, 8, 8) = 64 * 5;
  reconstruct_luma_mb_8x8(&mb_, 0);
  EXPECT_EQ(luma(12, 12), clip255(pred(0, 12, 12) + 5));
  EXPECT_EQ(luma(3, 3), pred(0, 3, 3));
}

TEST_F(Recon, InterMacroblockFollowsTheCodedBlockPattern) {
  for (int format : {1, 2}) {
    // cbp 0: both predictions copied, coefficients not looked at.
    make(format);
    // A level of 6400 would add 100 to the samples of its block, so any use of it despite cbp 0
    // shows.
    coef(0, 0, 0) = coef(1, 0, 0) = 6400;
    mb_.cbp = 0;
    reconstruct_inter_mb(&mb_, 0, 0);
    EXPECT_EQ(luma(0, 0), pred(0, 0, 0));
    for (int uv = 0; uv < 2; ++uv)
      for (int y = 0; y < ch_; ++y)
        for (int x = 0; x < cw_; ++x) ASSERT_EQ(chroma(uv, x, y), pred(1 + uv, x, y));
    // cbp 16: the chroma DC alone reconstructs the chroma; the luma stays the prediction.
    make(format);
    // The luma bits of cbp 16 are all zero, so this luma level has to be ignored although it is
    // there.
    coef(0, 0, 0) = 6400;
    // The last block starts at row 4 in 4:2:0 and at row 12 in 4:2:2. Its DC of 192 adds 3 to that
    // block alone; the other Cr blocks and Cb keep their prediction.
    coef(2, 4, ch_ - 4) = 64 * 3;  // DC of the last Cr block
    mb_.cbp = 16;
    reconstruct_inter_mb(&mb_, 0, 0);
    EXPECT_EQ(luma(0, 0), pred(0, 0, 0));
    EXPECT_EQ(chroma(1, 5, ch_ - 1), clip255(pred(2, 5, ch_ - 1) + 3));
    EXPECT_EQ(chroma(1, 0, 0), pred(2, 0, 0));
    EXPECT_EQ(chroma(0, 4, ch_ - 4), pred(1, 4, ch_ - 4));
  }
  // A lossless inter macroblock: chroma residual = levels, clipped after addition.
  make();
  mb_.is_lossless = 1;
  // 47 is 15 + 2 * 16: all four luma quadrants, and chroma with both DC and AC levels.
  mb_.cbp = 47;
  pred_[1].rows[2][3] = 254;
  coef(1, 3, 2) = 9;
  coef(1, 4, 0) = -5;
  reconstruct_chroma_mb(&mb_, 0, 0);
  EXPECT_EQ(chroma(0, 3, 2), 255);
  EXPECT_EQ(chroma(0, 4, 0), clip255(pred(1, 4, 0) - 5));
  EXPECT_EQ(chroma(0, 5, 0), pred(1, 5, 0));
}

TEST_F(Recon, PartitionPathsReportMisuseAndLeaveTheBlock) {
  make();
  mb_.cbp = 1;
  res(0, 0, 0) = 640;
  testing::internal::CaptureStdout();
  // make() left the 8x8 flag at 0, which this call rejects. The next ones fail on plane 1, on the
  // 8x8 flag being set and on the lossless flag, in the order of the expected messages.
  iTransformExLuma8(&mb_, 0, 0, 1, 1, 1, 1);
  iTransformExLuma4(&mb_, 1, 0, 0, 0);
  mb_.luma_transform_size_8x8_flag = 1;
  iTransformExLuma4(&mb_, 0, 0, 0, 0);
  mb_.luma_transform_size_8x8_flag = 0;
  mb_.is_lossless = 1;
  iMBtrans4x4Ex(&mb_, 0, 0, 0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "iTransformExLuma8: incorrect luma_transform_size_8x8_flag!\n"
            "iTransformExLuma4: incorrect index of color plane!\n"
            "iTransformExLuma4: incorrect luma_transform_size_8x8_flag!\n"
            "iMBtrans4x4Ex: smb or currMB->is_lossless! Is not supported!\n");
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(luma(x, y), 200);
  // With the 8x8 transform only the flagged quadrant is written; without
  // coefficients the flagged quadrants take the prediction.
  mb_.is_lossless = 0;
  mb_.luma_transform_size_8x8_flag = 1;
  // The four last arguments select the quadrants, the first being top left and the last bottom
  // right. The DC of 640 set above adds 10 in the first quadrant.
  iTransformExLuma8(&mb_, 0, 0, 1, 0, 0, 0);
  EXPECT_EQ(luma(0, 0), clip255(pred(0, 0, 0) + 10));
  EXPECT_EQ(luma(8, 0), 200);
  mb_.cbp = 0;
  iTransformExLuma8(&mb_, 0, 0, 0, 0, 0, 1);
  EXPECT_EQ(luma(15, 15), pred(0, 15, 15));
  EXPECT_EQ(luma(8, 0), 200);
  // 4x4 blocks one at a time.
  mb_.cbp = 1;
  mb_.luma_transform_size_8x8_flag = 0;
  coef(0, 4, 12) = 64;
  // The row offset 12 comes before the column offset 4. Sample (8, 15) lies outside this block and
  // still holds the prediction from the bottom-right quadrant written before.
  iTransformExLuma4(&mb_, 0, 0, 12, 4);
  EXPECT_EQ(luma(7, 15), clip255(pred(0, 7, 15) + 1));
  EXPECT_EQ(luma(8, 15), pred(0, 8, 15));
}

TEST_F(Recon, CopiesAndTheVerticalRangeTest) {
  make();
  imgpel** src = pred_planes_[0];
  // Two rows of six samples go from source column 5 to destination column 3. The checks take the
  // first and last copied sample and the first one past the width and past the height.
  copy_sample_rows(&luma_.rows[2], &src[1], 3, 5, 6, 2);
  EXPECT_EQ(luma_.rows[2][3], pred(0, 5, 1));
  EXPECT_EQ(luma_.rows[3][8], pred(0, 10, 2));
  EXPECT_EQ(luma_.rows[2][9], 200);
  EXPECT_EQ(luma_.rows[4][3], 200);
  copy_samples_4x4(&luma_.rows[40], &src[12], 40, 12);
  EXPECT_EQ(luma_.rows[43][43], pred(0, 15, 15));

  // A 288-row frame, block height 16: rows -10 .. 281 are inside.
  pic_.luma_height = 288;
  struct Case {
    int row, mbaff_field, outside;
  } cases[] = {{-10, 0, 0}, {-11, 0, 1}, {281, 0, 0}, {282, 0, 1}, {137, 1, 0}, {138, 1, 1}};
  for (const Case& c : cases) {
    slice_->MbaffFrameFlag = c.mbaff_field;
    mb_.mb_field_decoding_flag = c.mbaff_field;
    // The position is in quarter samples, and the added 3 is a fraction to be dropped by rounding
    // down: row -11 becomes -41, and -41 >> 2 is -11, while a division towards zero would give -10
    // and count as inside.
    EXPECT_EQ(is_block_outside_vertically(&mb_, 4 * c.row + 3, 16), c.outside) << "row " << c.row;
  }
}

TEST_F(Recon, IpcmSamplesGoToThePictureWithQpZeroAndFullCounts) {
  for (int format : {1, 0}) {
    make(format);
    SeqParamSet sps{};
    vid_->active_sps = &sps;
    // Counts for two macroblocks of three planes with 16 blocks each. Macroblock 1 owns entries 48
    // to 95, so the first 48 show whether its neighbour is left alone.
    std::vector<byte> counts(2 * 3 * 16, 0);
    vid_->total_coeff_counts = reinterpret_cast<byte(*)[3][4][4]>(counts.data());
    mb_.mb_addr = 1;
    mb_.qp = 30;
    // Bits above the low 16 are set beforehand to show that the field is replaced, not merely
    // added to.
    mb_.coded_block_bits[0] = 0x30000;
    slice_->previous_qp_delta = 5;
    slice_->mb_buffers_clean = 1;
    for (int p = 0; p < 3; ++p)
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) coef(p, x, y) = (16 * y + x + 40 * p) & 255;
    EXPECT_EQ(decode_ipcm_mb(&mb_, 0, luma_.get(), &pic_), 1);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) ASSERT_EQ(luma(x, y), (16 * y + x) & 255);
    // Without chroma (format 0) the planes must stay at 200, yet the counts further down are full
    // for all three planes.
    for (int uv = 0; uv < 2; ++uv)
      for (int y = 0; y < ch_; ++y)
        for (int x = 0; x < cw_; ++x)
          ASSERT_EQ(chroma(uv, x, y), format ? (16 * y + x + 40 * (1 + uv)) & 255 : 200);
    EXPECT_EQ(mb_.qp, 0);
    EXPECT_EQ(mb_.coded_block_bits[0], 0xFFFF);
    EXPECT_EQ(slice_->previous_qp_delta, 0);
    EXPECT_EQ(slice_->mb_buffers_clean, 0);
    for (size_t i = 0; i < counts.size(); ++i) ASSERT_EQ(counts[i], i < 48 ? 0 : 16) << i;
  }
}

// SP and SI macroblocks against H.264 8.6.1 (SP) and 8.6.2 (switching SP
// pictures and SI macroblocks): luma blocks and both 4:2:0 chroma components
// from random predictions and sparse levels (as the residual readers leave
// them), for QP/QS pairs on either side of each other, the ends of the range
// and chroma QP offsets.
TEST_F(Recon, SpAndSiMacroblocksMatchTheStandard) {
  struct Case {
    int slice_type, switching, qp, qs, offset;
  } cases[] = {
      {SP_SLICE, 0, 28, 28, 0},  {SP_SLICE, 0, 20, 34, 3},  {SP_SLICE, 0, 40, 18, -5},
      {SP_SLICE, 0, 51, 0, 0},   {SP_SLICE, 0, 0, 51, 12},  {SP_SLICE, 1, 28, 28, 0},
      {SP_SLICE, 1, 20, 34, -3}, {SP_SLICE, 1, 45, 12, 5},  {SI_SLICE, 0, 30, 26, 0},
      {SI_SLICE, 0, 12, 40, -12}, {SI_SLICE, 0, 26, 51, 2},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      // Each round gets a seed of its own, so predictions and levels differ throughout the 33
      // runs.
      make(1, ++seed);
      std::mt19937 rng(seed);
      // Sparse levels, mostly small, with the odd large one; the largest
      // keeps every coefficient in the range of a valid stream.
      const bool si = c.slice_type == SI_SLICE || c.switching;
      // SI and switching pictures scale their levels with QS, the other SP pictures with QP. The
      // limit below has to follow the same choice, or large levels would leave the valid range.
      const int q = si ? c.qs : c.qp;
      const int scale = h264::kNorm4[q % 6][1] << (q / 6);
      const int limit = std::min(40, std::max(2, si ? 16000 / scale : 6000 * 64 / (25 * scale)));
      auto level = [&] {
        // Of 16 draws, on average ten give zero, five a level from -2 to 2 and one a level up to
        // the limit, which lies between 2 and 40 and falls as the scale grows.
        const unsigned r = rng() % 16;
        if (r < 10) return 0;
        if (r < 15) return (int)(rng() % 5) - 2;
        return (int)(rng() % (2 * limit + 1)) - limit;
      };
      for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? 8 : 16); ++y)
          for (int x = 0; x < (p ? 8 : 16); ++x) coef(p, x, y) = level();
      if (round == 1)  // a flat prediction
        for (int p = 0; p < 3; ++p)
          for (imgpel& v : pred_[p].data) v = (imgpel)(60 + 50 * p);
      slice_->slice_type = c.slice_type;
      slice_->sp_for_switch_flag = c.switching;
      slice_->qs = c.qs;
      mb_.qp = c.qp;
      for (int uv = 0; uv < 2; ++uv) {
        // Cb and Cr get offsets one apart, so using the offset of the wrong component shows.
        pic_.chroma_qp_offset[uv] = c.offset + uv;
        mb_.qp_chroma[uv] = h264::chroma_qp(std::clamp(c.qp + c.offset + uv, 0, 51));
      }
      SCOPED_TRACE(testing::Message() << "type " << c.slice_type << " switching " << c.switching
                                      << " qp " << c.qp << " qs " << c.qs << " round " << round);

      // Expected samples first: the reconstruction rewrites the coefficients.
      int want_luma[16][16], want_chroma[2][8][8];
      for (int b = 0; b < 16; ++b) {
        const int x0 = 4 * (b % 4), y0 = 4 * (b / 4);
        int pr[4][4], cr[4][4], u[4][4];
        for (int i = 0; i < 4; ++i)
          for (int j = 0; j < 4; ++j) {
            pr[i][j] = pred(0, x0 + j, y0 + i);
            cr[i][j] = coef(0, x0 + j, y0 + i);
          }
        h264::sp_luma_4x4(pr, cr, c.qp, c.qs, si, u);
        for (int i = 0; i < 4; ++i)
          for (int j = 0; j < 4; ++j) want_luma[y0 + i][x0 + j] = u[i][j];
      }
      for (int uv = 0; uv < 2; ++uv) {
        int pr[8][8], dc[2][2], ac[4][4][4];
        for (int i = 0; i < 8; ++i)
          for (int j = 0; j < 8; ++j) {
            pr[i][j] = pred(1 + uv, j, i);
            // Sorts the component into four 4x4 blocks in raster order: row 5, column 2 goes to
            // block 2, row 1, column 2.
            ac[2 * (i / 4) + j / 4][i % 4][j % 4] = coef(1 + uv, j, i);
          }
        // The DC levels are passed on their own as a 2x2 array; they also remain at position (0,
        // 0) of each block in ac.
        for (int k = 0; k < 4; ++k) dc[k / 2][k % 2] = coef(1 + uv, 4 * (k % 2), 4 * (k / 2));
        // The slice is given only the luma QS, so the reconstruction has to derive the chroma
        // value itself from the picture's offsets; this is the reference for it.
        const int qs_c = h264::chroma_qp(std::clamp(c.qs + c.offset + uv, 0, 51));
        h264::sp_chroma_420(pr, dc, ac, mb_.qp_chroma[uv], qs_c, si, want_chroma[uv]);
      }

      // cbp is still 0 after make(), which for an ordinary inter macroblock means a plain copy of
      // the prediction. With the last argument 1 the full SP or SI path has to run regardless,
      // because it also quantises the prediction.
      reconstruct_inter_mb(&mb_, 0, 1);
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(luma(x, y), want_luma[y][x]) << x << "," << y;
      for (int uv = 0; uv < 2; ++uv)
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x)
            ASSERT_EQ(chroma(uv, x, y), want_chroma[uv][y][x]) << "uv " << uv << " " << x << ","
                                                                << y;
    }
  }
}

}  // namespace
