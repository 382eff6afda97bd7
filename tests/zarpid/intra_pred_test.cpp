// Intra prediction of the decoder against the shared transcription of H.264
// 8.3.1.2, 8.3.2.2 (the 8x8 reference filter included), 8.3.3 and 8.3.4 on
// random neighbour samples: every 4x4 and 8x8 mode of every block position
// (upper-right rules included) under every availability case of a picture
// and of constrained intra prediction, the 16x16 and chroma modes in 4:2:0
// and 4:2:2, the DC fall-backs at picture edges, the MBAFF left-neighbour
// rules, the fatal ends of modes whose neighbours are missing, and the
// block order of intra 4x4 and 8x8 macroblocks.
#include "intra_pred.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "intra_reference.h"
#include "mb_access.h"
#include "mb_decode.h"
#include "parse_fixture.h"
#include "test_util.h"

namespace {

using ::testing::ExitedWithCode;

using zartest::Rows;

// A picture of w x h macroblocks (in MBAFF h counts macroblocks, so h / 2
// pair rows) filled with random samples, one slice, every macroblock intra.
class Intra : public parsetest::ParseFixture {
 protected:
  void make(int w, int h, bool mbaff = false, int chroma_format = 1, unsigned seed = 1) {
    ParseFixture::make(w, h, I_SLICE, chroma_format, mbaff);
    VideoParams* v = vid_.get();
    cw_ = v->mb_chroma_width;
    ch_ = v->mb_chroma_height;
    for (int p = 0; p < 3; ++p) v->max_sample_value[p] = 255;

    std::mt19937 rng(seed);
    luma_.make(16 * h, 16 * w);
    for (imgpel& s : luma_.data) s = (imgpel)(rng() & 255);
    pic_->luma_plane = luma_.get();
    for (int uv = 0; uv < 2; ++uv) {
      chroma_[uv].make(ch_ * h, cw_ * w);
      for (imgpel& s : chroma_[uv].data) s = (imgpel)(rng() & 255);
      pic_->chroma_planes[uv] = chroma_[uv].get();
    }

    Slice* s = slice_.get();
    for (int p = 0; p < 3; ++p) {
      pred_[p].make(16, 16, (imgpel)77);
      pred_planes_[p] = pred_[p].get();
      rec_[p].make(16, 16);
      rec_planes_[p] = rec_[p].get();
    }
    s->mb_prediction = pred_planes_;
    s->mb_reconstruction = rec_planes_;
  }
  Macroblock* at(int addr, int field = 0) {
    Macroblock* m = &mbs_[addr];
    m->parent_slice = slice_.get();
    m->p_Vid = vid_.get();
    m->mb_addr = addr;
    m->mb_field_decoding_flag = field;
    int16_t x, y;
    vid_->locate_mb(vid_.get(), addr, &x, &y);
    m->mb_x = x;
    m->mb_y = y;
    m->block_x = 4 * x;
    m->block_y = 4 * y;
    m->pix_x = 16 * x;
    m->pix_y = 16 * y;
    set_mb_neighbours(m);
    return m;
  }
  int pred(int plane, int x, int y) { return pred_[plane].rows[y][x]; }
  void set_mode(Macroblock* m, int ioff, int joff, int mode) {
    modes_.rows[m->block_y + joff / 4][m->block_x + ioff / 4] = (byte)mode;
  }

  int cw_ = 8, ch_ = 8;
  Rows<imgpel> luma_, chroma_[2], pred_[3], rec_[3];
  imgpel** pred_planes_[3];
  imgpel** rec_planes_[3];
};

// ---------------------------------------------------------------- references

using Sample = std::function<int(int x, int y)>;  // p[x, y] around the block

int ref4x4(int mode, const Sample& p, int x, int y, bool left, bool up) {
  return h264::intra_block(4, mode, p, x, y, left, up);
}

int ref16x16(int mode, const Sample& p, int x, int y, bool left, bool up) {
  return h264::intra_16x16(mode, p, x, y, left, up);
}

// One chroma sample; w x h chroma macroblock.
int ref_chroma(int mode, const Sample& p, int x, int y, int w, int h, bool left, bool up) {
  return h264::intra_chroma(mode, p, x, y, w, h, left, up);
}

// Decoding-order index of the 4x4 block at (bx, by) inside a macroblock.
int decode_index(int bx, int by) {
  return 4 * ((by >> 1) * 2 + (bx >> 1)) + 2 * (by & 1) + (bx & 1);
}

// ---------------------------------------------------------------- 4x4

TEST_F(Intra, EveryIntra4x4ModeOfEveryBlockMatchesTheStandard) {
  make(3, 3);
  for (int addr : {4, 2}) {  // all neighbours; right column (no macroblock above right)
    Macroblock* m = at(addr);
    const int mbx = addr % 3, mby = addr / 3;
    for (int b = 0; b < 16; ++b) {
      const int bx = b & 3, by = b >> 2;
      const int px = 16 * mbx + 4 * bx, py = 16 * mby + 4 * by;
      // Upper right: decoded before this block, inside the picture.
      bool upright;
      if (by == 0)
        upright = bx < 3 ? true : mbx + 1 < 3 && mby > 0;
      else
        upright = bx < 3 && decode_index(bx + 1, by - 1) < decode_index(bx, by);
      const bool up = py > 0, left = px > 0;
      Sample p = [&](int x, int y) {
        if (y == -1 && x > 3 && !upright) x = 3;
        return (int)luma_.rows[py + y][px + x];
      };
      for (int mode = 0; mode < 9; ++mode) {
        if (!up && mode != 1 && mode != 2 && mode != 8) continue;
        set_mode(m, 4 * bx, 4 * by, mode);
        ASSERT_EQ(build_intra4x4_prediction(m, 0, 4 * bx, 4 * by, m->block_x + bx, m->block_y + by),
                  0);
        EXPECT_EQ(m->dpcm_mode, mode);
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x)
            ASSERT_EQ(pred(0, 4 * bx + x, 4 * by + y), ref4x4(mode, p, x, y, left, up))
                << "mb " << addr << " block " << b << " mode " << mode << " at " << x << "," << y;
      }
    }
  }
}

TEST_F(Intra, Intra4x4DcFallsBackAtEdgesAndUnderConstrainedPrediction) {
  make(2, 2);
  struct Case {
    int addr;
    bool constrained_inter_left, left, up;
  } cases[] = {{0, false, false, false},
               {1, false, true, false},
               {2, false, false, true},
               {3, true, false, true}};
  for (const Case& c : cases) {
    pps_->constrained_intra_pred_flag = c.constrained_inter_left;
    std::fill(intra_block_.begin(), intra_block_.end(), 1);
    if (c.constrained_inter_left) intra_block_[c.addr - 1] = 0;
    Macroblock* m = at(c.addr);
    const int px = 16 * (c.addr & 1), py = 16 * (c.addr >> 1);
    set_mode(m, 0, 0, 2);
    build_intra4x4_prediction(m, 0, 0, 0, m->block_x, m->block_y);
    Sample p = [&](int x, int y) { return (int)luma_.rows[py + y][px + x]; };
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x)
        EXPECT_EQ(pred(0, x, y), ref4x4(2, p, x, y, c.left, c.up)) << "mb " << c.addr;
  }
  pps_->constrained_intra_pred_flag = 0;
  Macroblock* m = at(0);
  set_mode(m, 0, 0, 2);
  build_intra4x4_prediction(m, 0, 0, 0, 0, 0);
  EXPECT_EQ(pred(0, 3, 3), 128);
}

TEST_F(Intra, Intra4x4IllegalModeIsReportedAndWritesNothing) {
  make(1, 1);
  Macroblock* m = at(0);
  set_mode(m, 4, 4, 255);
  testing::internal::CaptureStdout();
  EXPECT_EQ(build_intra4x4_prediction(m, 0, 4, 4, 1, 1), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: illegal intra_4x4 prediction mode: 255\n");
  EXPECT_EQ(pred(0, 4, 4), 77);
}

TEST_F(Intra, Intra4x4ModeWithoutItsNeighboursEndsTheRun) {
  make(2, 2);
  Macroblock* m = at(1);  // top row: no upper neighbour
  set_mode(m, 0, 0, 0);
  EXPECT_EXIT(build_intra4x4_prediction(m, 0, 0, 0, m->block_x, m->block_y), ExitedWithCode(244),
              "Intra_4x4_Vertical prediction mode not allowed at mb 1");
  // Constrained intra prediction with an inter macroblock on the left.
  pps_->constrained_intra_pred_flag = 1;
  intra_block_[2] = 0;
  m = at(3);
  set_mode(m, 0, 4, 1);
  EXPECT_EXIT(build_intra4x4_prediction(m, 0, 0, 4, m->block_x, m->block_y + 1),
              ExitedWithCode(244), "Intra_4x4_Horizontal prediction mode not allowed at mb 3");
  set_mode(m, 0, 4, 4);
  EXPECT_EXIT(build_intra4x4_prediction(m, 0, 0, 4, m->block_x, m->block_y + 1),
              ExitedWithCode(244), "Diagonal_Down_Right prediction mode not allowed at mb 3");
}

// MBAFF: a top field macroblock whose left pair is frame coded takes its left
// samples from every other row of the pair; constrained intra prediction
// judges the rows' own macroblocks.
TEST_F(Intra, Intra4x4MbaffLeftSamplesComeFromEachRowsMacroblock) {
  make(2, 2, true);
  for (int a : {0, 1}) mbs_[a].mb_field_decoding_flag = 0;  // left pair: frame
  Macroblock* m = at(2, 1);                                 // top field macroblock
  mbs_[3].mb_field_decoding_flag = 1;
  for (int joff : {0, 4, 8, 12}) {
    set_mode(m, 0, joff, 1);
    build_intra4x4_prediction(m, 0, 0, joff, m->block_x, m->block_y + joff / 4);
    for (int y = 0; y < 4; ++y)
      EXPECT_EQ(pred(0, 2, joff + y), luma_.rows[2 * (joff + y)][15]) << "row " << joff + y;
  }
  // Left pair with an intra top and an inter bottom macroblock.
  pps_->constrained_intra_pred_flag = 1;
  intra_block_[1] = 0;
  set_mode(m, 0, 0, 1);
  build_intra4x4_prediction(m, 0, 0, 0, m->block_x, m->block_y);  // rows 0..6: top macroblock
  EXPECT_EQ(pred(0, 0, 3), luma_.rows[6][15]);
  set_mode(m, 0, 8, 2);  // rows 16..22: the inter macroblock, so DC of the upper samples
  build_intra4x4_prediction(m, 0, 0, 8, m->block_x, m->block_y + 2);
  int st = 0;
  for (int x = 0; x < 4; ++x) st += luma_.rows[16 * m->mb_y + 7][16 * m->mb_x + x];
  EXPECT_EQ(pred(0, 0, 8), (st + 2) >> 2);
}

// ---------------------------------------------------------------- 8x8

// Usability of the neighbours of the 8x8 block at (ioff, joff) of macroblock
// addr in a w-wide picture of one slice, from the block positions alone:
// inside the macroblock (decoded before the block, hence usable) or in
// macroblock A, B, C or D, which must exist and be intra.
struct Avail8x8 {
  bool left, up, up_right, corner;
};
Avail8x8 avail8x8(int addr, int w, int ioff, int joff, const std::vector<byte>& intra) {
  const int col = addr % w, row = addr / w;
  auto mb_ok = [&](int c, int r) { return c >= 0 && r >= 0 && c < w && intra[r * w + c] != 0; };
  Avail8x8 a;
  a.left = ioff > 0 || mb_ok(col - 1, row);
  a.up = joff > 0 || mb_ok(col, row - 1);
  if (joff > 0)
    a.up_right = ioff == 0;  // block 1 is decoded before block 2; block 3 has none
  else
    a.up_right = ioff == 0 ? mb_ok(col, row - 1) : mb_ok(col + 1, row - 1);
  if (ioff > 0 && joff > 0)
    a.corner = true;
  else if (ioff > 0)
    a.corner = mb_ok(col, row - 1);
  else if (joff > 0)
    a.corner = mb_ok(col - 1, row);
  else
    a.corner = mb_ok(col - 1, row - 1);
  return a;
}

bool mode8x8_allowed(int mode, const Avail8x8& a) {
  switch (mode) {
    case 0:
    case 3:
    case 7:
      return a.up;
    case 1:
    case 8:
      return a.left;
    case 2:
      return true;
    default:
      return a.up && a.left && a.corner;
  }
}

// The reference samples of a block at picture position (px, py): the
// picture's where usable, else 128 (above right: p[7, -1]), then filtered.
h264::Intra8x8Samples filtered8x8(const Rows<imgpel>& pic, int px, int py, const Avail8x8& a) {
  h264::Intra8x8Samples raw;
  raw.corner = a.corner ? pic.rows[py - 1][px - 1] : 128;
  for (int x = 0; x < 8; ++x) raw.top[x] = a.up ? pic.rows[py - 1][px + x] : 128;
  for (int x = 8; x < 16; ++x) raw.top[x] = a.up_right ? pic.rows[py - 1][px + x] : raw.top[7];
  for (int y = 0; y < 8; ++y) raw.left[y] = a.left ? pic.rows[py + y][px - 1] : 128;
  return h264::intra8x8_filter(raw, a.corner, a.up, a.left);
}

// Every allowed mode of every block, in macroblocks that meet every edge
// case of a 3x3 picture, with and without inter neighbours under
// constrained intra prediction.
TEST_F(Intra, EveryIntra8x8ModeOfEveryBlockMatchesTheStandard) {
  struct Case {
    int addr;
    std::vector<int> inter;  // neighbours coded inter (constrained intra prediction)
  } cases[] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}, {7, {}},
               {4, {3}}, {4, {1}}, {4, {0}}, {4, {5}}, {4, {0, 2}}, {8, {4, 5}}};
  int checked = 0;
  for (const Case& c : cases) {
    make(3, 3, false, 1, 40 + c.addr);
    pps_->constrained_intra_pred_flag = c.inter.empty() ? 0 : 1;
    for (int n : c.inter) intra_block_[n] = 0;
    Macroblock* m = at(c.addr);
    for (int b = 0; b < 4; ++b) {
      const int ioff = 8 * (b & 1), joff = 8 * (b >> 1);
      const Avail8x8 a = avail8x8(c.addr, 3, ioff, joff, intra_block_);
      const int px = 16 * (c.addr % 3) + ioff, py = 16 * (c.addr / 3) + joff;
      const h264::Intra8x8Samples f = filtered8x8(luma_, px, py, a);
      for (int mode = 0; mode < 9; ++mode) {
        if (!mode8x8_allowed(mode, a)) continue;
        set_mode(m, ioff, joff, mode);
        ASSERT_EQ(build_intra8x8_prediction(m, 0, ioff, joff), 0);
        EXPECT_EQ(m->dpcm_mode, mode);
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x)
            ASSERT_EQ(pred(0, ioff + x, joff + y),
                      h264::intra_block(8, mode, f, x, y, a.left, a.up))
                << "mb " << c.addr << " inter " << c.inter.size() << " block " << b << " mode "
                << mode << " at " << x << "," << y;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 300);
}

// 4:4:4 coded jointly: the chroma planes are predicted from their own
// samples with the luma rules.
TEST_F(Intra, Intra8x8PredictsEachPlaneOfJoint444FromItself) {
  make(3, 3, false, 3, 9);
  Macroblock* m = at(4);
  const Avail8x8 a = avail8x8(4, 3, 8, 0, intra_block_);
  for (int plane = 1; plane < 3; ++plane) {
    const h264::Intra8x8Samples f = filtered8x8(chroma_[plane - 1], 24, 16, a);
    set_mode(m, 8, 0, 4);
    build_intra8x8_prediction(m, plane, 8, 0);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        ASSERT_EQ(pred(plane, 8 + x, y), h264::intra_block(8, 4, f, x, y, true, true))
            << "plane " << plane << " at " << x << "," << y;
  }
}

TEST_F(Intra, Intra8x8ModeWithoutItsNeighboursOrOutOfRangeEndsTheRun) {
  make(3, 3);
  struct Case {
    int addr, ioff, joff, mode;
    std::vector<int> inter;
    const char* message;
  } cases[] = {
      {1, 0, 0, 0, {}, "Intra_8x8_Vertical prediction mode not allowed at mb 1"},
      {1, 8, 0, 7, {}, "Intra_8x8_Vertical_Left prediction mode not allowed at mb 1"},
      {3, 0, 8, 1, {}, "Intra_8x8_Horizontal prediction mode not allowed at mb 3"},
      {3, 0, 0, 8, {}, "Intra_8x8_Horizontal_Up prediction mode not allowed at mb 3"},
      {1, 8, 8, 4, {}, nullptr},  // inside the macroblock: allowed
      {4, 0, 0, 5, {0}, "Intra_8x8_Vertical_Right prediction mode not allowed at mb 4"},
      {4, 8, 0, 3, {1}, "Intra_8x8_Diagonal_Down_Left prediction mode not allowed at mb 4"},
      {4, 0, 8, 6, {3}, "Intra_8x8_Horizontal_Down prediction mode not allowed at mb 4"},
      {4, 0, 0, 9, {}, "illegal intra_8x8 prediction mode 9 at mb 4"},
      {4, 8, 8, 255, {}, "illegal intra_8x8 prediction mode 255 at mb 4"},
  };
  for (const Case& c : cases) {
    make(3, 3);
    pps_->constrained_intra_pred_flag = c.inter.empty() ? 0 : 1;
    for (int n : c.inter) intra_block_[n] = 0;
    Macroblock* m = at(c.addr);
    set_mode(m, c.ioff, c.joff, c.mode);
    if (c.message)
      EXPECT_EXIT(build_intra8x8_prediction(m, 0, c.ioff, c.joff), ExitedWithCode(244), c.message);
    else
      EXPECT_EQ(build_intra8x8_prediction(m, 0, c.ioff, c.joff), 0);
  }
}

// MBAFF: a top field macroblock whose left pair is frame coded takes its
// left samples (and the corner of its lower blocks) from every other row of
// the pair; under constrained intra prediction an inter bottom macroblock of
// that pair removes the left samples of the lower blocks only.
TEST_F(Intra, Intra8x8MbaffLeftSamplesComeFromEachRowsMacroblock) {
  make(2, 2, true);
  for (int a : {0, 1}) mbs_[a].mb_field_decoding_flag = 0;  // left pair: frame
  Macroblock* m = at(2, 1);                                 // top field macroblock
  mbs_[3].mb_field_decoding_flag = 1;
  // Lower left block, horizontal: field rows 8..15 are frame rows 16..30,
  // the corner field row 7 is frame row 14.
  h264::Intra8x8Samples raw;
  raw.corner = luma_.rows[14][15];
  for (int y = 0; y < 8; ++y) raw.left[y] = luma_.rows[2 * (8 + y)][15];
  const h264::Intra8x8Samples f = h264::intra8x8_filter(raw, true, true, true);
  set_mode(m, 0, 8, 1);
  build_intra8x8_prediction(m, 0, 0, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; x += 7) EXPECT_EQ(pred(0, x, 8 + y), f.left[y]) << "row " << 8 + y;

  pps_->constrained_intra_pred_flag = 1;
  intra_block_[1] = 0;
  set_mode(m, 0, 0, 1);  // upper block: rows of the intra top macroblock
  build_intra8x8_prediction(m, 0, 0, 0);
  set_mode(m, 0, 8, 2);  // lower block: DC of the (filtered) upper samples only
  build_intra8x8_prediction(m, 0, 0, 8);
  // The samples above the lower block: the macroblock's own row 7 (and
  // above right, the upper right block's), where the decoder keeps it.
  h264::Intra8x8Samples up;
  up.corner = luma_.rows[14][15];
  for (int x = 0; x < 16; ++x) up.top[x] = luma_.rows[16 * m->mb_y + 7][16 * m->mb_x + x];
  const h264::Intra8x8Samples fu = h264::intra8x8_filter(up, true, true, false);
  int st = 0;
  for (int x = 0; x < 8; ++x) st += fu.top[x];
  EXPECT_EQ(pred(0, 3, 12), (st + 4) >> 3);
}

// ---------------------------------------------------------------- 16x16

TEST_F(Intra, Intra16x16ModesMatchTheStandard) {
  make(3, 3);
  for (unsigned seed : {1u, 2u, 3u}) {
    make(3, 3, false, 1, seed);
    if (seed == 3)  // a steep ramp: plane samples clip at both ends
      for (int i = 0; i < 48; ++i) luma_.rows[15][i] = (imgpel)(i < 24 ? 0 : 255);
    Macroblock* m = at(4);
    Sample p = [&](int x, int y) { return (int)luma_.rows[16 + y][16 + x]; };
    for (int mode = 0; mode < 4; ++mode) {
      ASSERT_EQ(build_intra16x16_prediction(m, 0, mode), 0);
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
          ASSERT_EQ(pred(0, x, y), ref16x16(mode, p, x, y, true, true))
              << "seed " << seed << " mode " << mode << " at " << x << "," << y;
    }
  }
}

TEST_F(Intra, Intra16x16DcAndItsFatalModes) {
  make(2, 2);
  struct Case {
    int addr;
    bool left, up;
  } cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}};
  for (const Case& c : cases) {
    Macroblock* m = at(c.addr);
    const int px = 16 * (c.addr & 1), py = 16 * (c.addr >> 1);
    Sample p = [&](int x, int y) { return (int)luma_.rows[py + y][px + x]; };
    build_intra16x16_prediction(m, 0, 2);
    EXPECT_EQ(pred(0, 5, 9), ref16x16(2, p, 5, 9, c.left, c.up)) << "mb " << c.addr;
  }
  // Constrained intra prediction with an inter macroblock above: DC of the left column.
  pps_->constrained_intra_pred_flag = 1;
  intra_block_[1] = 0;
  Macroblock* m = at(3);
  Sample p = [&](int x, int y) { return (int)luma_.rows[16 + y][16 + x]; };
  build_intra16x16_prediction(m, 0, 2);
  EXPECT_EQ(pred(0, 0, 0), ref16x16(2, p, 0, 0, true, false));
  EXPECT_EXIT(build_intra16x16_prediction(m, 0, 0), ExitedWithCode(244),
              "invalid 16x16 intra pred Mode VERT_PRED_16 at mb 3");
  EXPECT_EXIT(build_intra16x16_prediction(m, 0, 3), ExitedWithCode(244),
              "invalid 16x16 intra pred Mode PLANE_16 at mb 3");
  m = at(2);
  EXPECT_EXIT(build_intra16x16_prediction(m, 0, 1), ExitedWithCode(244),
              "invalid 16x16 intra pred Mode HOR_PRED_16 at mb 2");
  testing::internal::CaptureStdout();
  EXPECT_EQ(build_intra16x16_prediction(m, 0, 4), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "illegal 16x16 intra prediction mode input: 4\n");
}

// ---------------------------------------------------------------- chroma

TEST_F(Intra, ChromaModesMatchTheStandardIn420And422) {
  for (int format : {1, 2}) {
    for (unsigned seed : {5u, 6u}) {
      make(3, 3, false, format, seed);
      Macroblock* m = at(4);
      for (int mode = 0; mode < 4; ++mode) {
        m->chroma_pred_mode = (int8_t)mode;
        slice_->chroma_intra_predictor = build_chroma_prediction;
        slice_->chroma_intra_predictor(m);
        for (int uv = 0; uv < 2; ++uv) {
          Sample p = [&](int x, int y) { return (int)chroma_[uv].rows[ch_ + y][cw_ + x]; };
          for (int y = 0; y < ch_; ++y)
            for (int x = 0; x < cw_; ++x)
              ASSERT_EQ(pred(1 + uv, x, y), ref_chroma(mode, p, x, y, cw_, ch_, true, true))
                  << "format " << format << " mode " << mode << " uv " << uv << " at " << x << ","
                  << y;
        }
      }
    }
  }
}

TEST_F(Intra, ChromaDcBlocksChooseTheirNeighboursByPosition) {
  for (int format : {1, 2}) {
    make(2, 2, false, format);
    for (int addr : {0, 1, 2}) {  // neither; left only (top row); upper only (left column)
      Macroblock* m = at(addr);
      m->chroma_pred_mode = 0;
      build_chroma_prediction(m);
      const int px = cw_ * (addr & 1), py = ch_ * (addr >> 1);
      for (int uv = 0; uv < 2; ++uv) {
        Sample p = [&](int x, int y) { return (int)chroma_[uv].rows[py + y][px + x]; };
        for (int y = 0; y < ch_; ++y)
          for (int x = 0; x < cw_; ++x)
            ASSERT_EQ(pred(1 + uv, x, y), ref_chroma(0, p, x, y, cw_, ch_, addr == 1, addr == 2))
                << "format " << format << " mb " << addr << " at " << x << "," << y;
      }
    }
  }
}

TEST_F(Intra, ChromaModesWithoutTheirNeighboursEndTheRun) {
  make(2, 2);
  Macroblock* m = at(1);
  m->chroma_pred_mode = 2;
  EXPECT_EXIT(build_chroma_prediction(m), ExitedWithCode(244),
              "unexpected VERT_PRED_8 chroma intra prediction mode at mb 1");
  m->chroma_pred_mode = 3;
  EXPECT_EXIT(build_chroma_prediction(m), ExitedWithCode(244),
              "unexpected PLANE_8 chroma intra prediction mode at mb 1");
  m = at(2);
  m->chroma_pred_mode = 1;
  EXPECT_EXIT(build_chroma_prediction(m), ExitedWithCode(244),
              "unexpected HOR_PRED_8 chroma intra prediction mode at mb 2");
  m->chroma_pred_mode = 4;
  EXPECT_EXIT(build_chroma_prediction(m), ExitedWithCode(88),
              "illegal chroma intra prediction mode");
}

// MBAFF 4:2:2, constrained intra prediction: a top field macroblock whose
// left pair is frame coded with an intra top and an inter bottom macroblock.
// Chroma rows 0..7 of the field macroblock lie in the intra macroblock, so
// the DC blocks of rows 0..7 (y = 0 and y = 4) use the left samples of their
// own rows; the blocks below use none.
TEST_F(Intra, MbaffChromaDcJudgesTheLeftSamplesOfTheBlocksOwnRows) {
  make(2, 4, true, 2);  // pairs 0 1 / 2 3, all frame coded but pair 3
  Macroblock* m = at(6, 1);
  mbs_[7].mb_field_decoding_flag = 1;
  pps_->constrained_intra_pred_flag = 1;
  intra_block_[5] = 0;
  m->chroma_pred_mode = 0;
  build_chroma_prediction_mbaff(m);
  for (int uv = 0; uv < 2; ++uv) {
    // Field row y is frame row 2y of the left pair (chroma rows 32 ..); the
    // upper samples are the last top-field row of the frame pair above (row 30).
    Sample p = [&](int x, int y) {
      if (x < 0) return (int)chroma_[uv].rows[32 + 2 * y][cw_ - 1];
      return (int)chroma_[uv].rows[30][cw_ + x];
    };
    for (int y = 0; y < 16; y += 4)
      for (int x = 0; x < 8; x += 4)
        ASSERT_EQ(pred(1 + uv, x, y), ref_chroma(0, p, x, y, 8, 16, y < 8, true))
            << "uv " << uv << " block " << x << "," << y;
  }
}

// ---------------------------------------------------------------- macroblock

// An illegal mode in the third block (decoding order) ends the macroblock:
// the first two blocks are in the picture, the rest and the chroma are not.
TEST_F(Intra, Intra4x4MacroblockStopsAtAnIllegalMode) {
  make(1, 1);
  Macroblock* m = at(0);
  slice_->chroma_intra_predictor = build_chroma_prediction;
  m->mb_type = INTRA4x4;
  const std::vector<imgpel> before = luma_.data;
  const std::vector<imgpel> chroma_before = chroma_[0].data;
  set_mode(m, 0, 0, 2);
  set_mode(m, 4, 0, 2);
  set_mode(m, 0, 4, 200);
  testing::internal::CaptureStdout();
  EXPECT_EQ(decode_component_i_slice(m, 0, luma_.get(), pic_.get()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: illegal intra_4x4 prediction mode: 200\n");
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      ASSERT_EQ(luma_.rows[y][x], y < 4 && x < 8 ? 128 : before[16 * y + x]) << x << "," << y;
  EXPECT_EQ(chroma_[0].data, chroma_before);
}

// The four 8x8 blocks are predicted and reconstructed in raster order, each
// from the samples the blocks before it wrote: block 1 horizontal from block
// 0's right column, block 2 vertical from block 0's bottom row (and block 1
// above right), block 3 diagonal down right from all three. Without
// residual each block is its prediction; the chroma follows.
TEST_F(Intra, Intra8x8MacroblockPredictsEachBlockFromTheBlocksBefore) {
  for (int lossless : {0, 1}) {
    make(3, 3, false, 1, 21);
    Macroblock* m = at(4);
    m->mb_type = INTRA8x8;
    m->is_lossless = lossless;
    m->cbp = lossless ? 1 : 0;
    m->chroma_pred_mode = 0;
    m->chroma_pix_x = 8;
    m->chroma_pix_y = 8;
    slice_->chroma_intra_predictor = build_chroma_prediction;
    const int modes[4] = {2, 1, 0, 4};
    for (int b = 0; b < 4; ++b) set_mode(m, 8 * (b & 1), 8 * (b >> 1), modes[b]);
    // Lossless: a residual of 1 in every sample, summed along the rows of
    // the horizontal block and down the columns of the vertical one.
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) residual_[0].rows[y][x] = lossless;
    Rows<imgpel> want = luma_;
    for (int i = 0; i < 48; ++i) want.rows[i] = &want.data[(size_t)i * 48];
    for (int b = 0; b < 4; ++b) {
      const int ioff = 8 * (b & 1), joff = 8 * (b >> 1);
      const Avail8x8 a = avail8x8(4, 3, ioff, joff, intra_block_);
      const h264::Intra8x8Samples f = filtered8x8(want, 16 + ioff, 16 + joff, a);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
          const int r = !lossless ? 0 : modes[b] == 1 ? x + 1 : modes[b] == 0 ? y + 1 : 1;
          want.rows[16 + joff + y][16 + ioff + x] =
              (imgpel)std::min(255, h264::intra_block(8, modes[b], f, x, y, true, true) + r);
        }
    }
    const std::vector<imgpel> chroma_before = chroma_[0].data;
    EXPECT_EQ(decode_component_i_slice(m, 0, luma_.get(), pic_.get()), 1);
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 48; ++x)
        ASSERT_EQ(luma_.rows[y][x], want.rows[y][x])
            << "lossless " << lossless << " at " << x << "," << y;
    EXPECT_EQ(m->dpcm_mode, 4);
    // Chroma DC of the macroblock's neighbours went into the picture.
    int st = 0, sl = 0;
    for (int i = 0; i < 4; ++i) {
      st += chroma_before[7 * 24 + 8 + i];
      sl += chroma_before[(8 + i) * 24 + 7];
    }
    EXPECT_EQ(chroma_[0].rows[8][8], (st + sl + 4) >> 3);
  }
}

}  // namespace
