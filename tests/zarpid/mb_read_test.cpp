// Macroblock parsing of CAVLC slices from hand-built bit strings: skip runs
// and the slice start, P skip motion, the neighbours of motion-vector
// prediction, reference indices against the list sizes, sub-macroblock
// walks, B direct and skip, MBAFF field flags of skipped pairs, I_PCM, and
// values that must end the run or stay defined.
#include "mb_read.h"

#include <gtest/gtest.h>

#include <climits>

#include "parse_fixture.h"
#include "vlc_tables.h"

namespace {

using ::testing::ExitedWithCode;
using parsetest::Bits;
using parsetest::ParseFixture;

// coded_block_pattern as the inter (or intra) me(v) code.
Bits& cbp(Bits& b, int pattern, bool intra = false) {
  return b.ue(cbp_code_num_of_pattern_420_422[intra ? CBP_INTRA : CBP_INTER][pattern]);
}

class MbRead : public ParseFixture {};

// ---------------------------------------------------------------- skip runs

// mb_skip_run 3 before macroblock 10 skips 10, 11 and 12; 13 reads its
// mb_type without a new run; a final run of 2 covers 14 and 15 and the slice
// ends with it.
TEST_F(MbRead, SkipRunsCoverTheirMacroblocks) {
  make(4, 4, P_SLICE);
  Bits b;
  b.ue(3).ue(0).se(5).se(-3);
  cbp(b, 0).ue(2);
  load(b);
  slice_->skip_run_counter = 7;  // left over: the slice starts with a new run
  EXPECT_EQ(read_slice(10), 6);
  EXPECT_EQ(bit_pos(), b.size());
  for (int n : {10, 11, 12, 14, 15}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(mbs_[n].skip_flag, 1);
    EXPECT_EQ(mbs_[n].mb_type, 0);
    EXPECT_EQ(mbs_[n].cbp, 0);
  }
  EXPECT_EQ(mbs_[13].skip_flag, 0);
  EXPECT_EQ(mbs_[13].mb_type, INTER16x16);
  // 13 predicts from its left neighbour alone (12: reference 0, zero vector).
  const MotionRecord& m13 = motion(12, 4);
  EXPECT_EQ(m13.ref_idx[0], 0);
  EXPECT_EQ(m13.mv[0].mv_x, 5);
  EXPECT_EQ(m13.mv[0].mv_y, -3);
  EXPECT_EQ(m13.ref_pic[0], &refs_[0]);
  // 14: its upper neighbour 10 has reference 0 and a zero vector.
  EXPECT_EQ(motion(12, 8).mv[0].mv_x, 0);
  EXPECT_EQ(motion(12, 8).ref_idx[0], 0);
}

// ---------------------------------------------------------------- P skip motion

TEST_F(MbRead, PSkipMotion) {
  struct Case {
    const char* name;
    bool left_in_slice;
    int ref_a, ax, ay, ref_b, bx, by, ref_c, cx, cy;
    int mvx, mvy;
  };
  const Case cases[] = {
      {"left outside the slice", false, 0, 4, 4, 0, 8, 0, 0, 2, 6, 0, 0},
      {"left: reference 0, zero vector", true, 0, 0, 0, 0, 8, 0, 0, 2, 6, 0, 0},
      {"upper: reference 0, zero vector", true, 0, 4, 4, 0, 0, 0, 0, 2, 6, 0, 0},
      {"median of three", true, 0, 4, 4, 0, 8, 0, 0, 2, 6, 4, 4},
      {"the one neighbour with reference 0", true, 1, 0, 0, 1, 0, 0, 0, 6, 2, 6, 2},
      {"left intra", true, -1, 0, 0, 0, 8, 2, 0, 2, 6, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(3, 2, P_SLICE);
    for (int n = 0; n < 4; ++n) mbs_[n].slice_number = n == 3 && !c.left_in_slice ? 5 : 0;
    auto set = [&](int by, int bx, int ref, int x, int y) {
      motion(by, bx).ref_idx[0] = (int8_t)ref;
      motion(by, bx).mv[0] = Mv{(int16_t)x, (int16_t)y};
    };
    set(4, 3, c.ref_a, c.ax, c.ay);   // A: macroblock 3, block (3, 0)
    set(3, 4, c.ref_b, c.bx, c.by);   // B: macroblock 1, block (0, 3)
    set(3, 8, c.ref_c, c.cx, c.cy);   // C: macroblock 2, block (0, 3)
    memset(counts(4), 9, sizeof(byte[3][4][4]));
    slice_->current_mb_addr = 4;
    Macroblock* mb = nullptr;
    begin_macroblock(slice_.get(), &mb);
    mb->cbp = 15;
    derive_p_skip_motion(mb);
    for (int j = 4; j < 8; ++j)
      for (int i = 4; i < 8; ++i) {
        EXPECT_EQ(motion(j, i).mv[0].mv_x, c.mvx);
        EXPECT_EQ(motion(j, i).mv[0].mv_y, c.mvy);
        EXPECT_EQ(motion(j, i).ref_idx[0], 0);
        EXPECT_EQ(motion(j, i).ref_pic[0], &refs_[0]);
      }
    EXPECT_EQ(mb->cbp, 0);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(counts(4)[p][1][2], 0);
  }
}

// ---------------------------------------------------------------- neighbours

// C of a partition is replaced by D where it lies in a part of the
// macroblock not decoded yet (H.264 6.4.11.7).
TEST_F(MbRead, PredictionNeighbourC) {
  make(3, 2, P_SLICE);
  for (int n = 0; n < 4; ++n) mbs_[n].slice_number = 0;
  slice_->current_mb_addr = 4;  // (1, 1): 4x4 blocks from (4, 4)
  Macroblock* mb = nullptr;
  begin_macroblock(slice_.get(), &mb);
  struct Case {
    int x, y, w;
    int cx, cy;  // picture 4x4 position of the neighbour taken as C
  };
  const Case cases[] = {
      {0, 0, 16, 8, 3},   // above right: macroblock 2
      {8, 0, 8, 8, 3},    // 8x16 right: above right too
      {0, 8, 16, 3, 5},   // 16x8 lower: D, left macroblock
      {4, 4, 4, 4, 4},    // sub-block 3 of block 0: D inside
      {4, 8, 4, 6, 5},    // block 2's sub-block 1: C in block 1, decoded
      {12, 4, 4, 6, 4},   // right column: D
      {0, 4, 4, 5, 4},    // C inside block 0, decoded
      {8, 0, 4, 7, 3},    // top of block 1: C above
      {8, 8, 8, 5, 5},    // lower right 8x8: always D
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x << " y " << c.y << " w " << c.w);
    NeighbourPosition block[4];
    get_mvp_neighbours(mb, block, c.x, c.y, c.w);
    ASSERT_TRUE(block[2].available);
    EXPECT_EQ(block[2].picture_x, c.cx);
    EXPECT_EQ(block[2].picture_y, c.cy);
  }
  // Outside the picture nothing is available; D of the first macroblock
  // neither.
  slice_->current_mb_addr = 0;
  begin_macroblock(slice_.get(), &mb);
  NeighbourPosition block[4];
  get_mvp_neighbours(mb, block, 0, 0, 16);
  for (int k = 0; k < 4; ++k) EXPECT_FALSE(block[k].available);
  int r0 = 5, r1 = 5;
  get_neighbour_ref_idx(&block[0], &r0, &r1, pic_->motion_records);
  EXPECT_EQ(r0, -1);
  EXPECT_EQ(r1, -1);
}

// ---------------------------------------------------------------- reference indices

TEST_F(MbRead, ReferenceIndexReaders) {
  struct Case {
    const char* name;
    int refs;
    bool ref0;  // P_8x8ref0
    Bits bits;
    int expect[4];  // per 8x8 block
  };
  // P_L0_L0_16x8 with two references: one inverted bit per partition.
  Bits two;
  two.ue(0).ue(1).s("0").s("1").se(0).se(0).se(0).se(0);
  cbp(two, 0);
  // P_L0_16x16 with three: ue(v).
  Bits three;
  three.ue(0).ue(0).ue(2).se(0).se(0);
  cbp(three, 0);
  // P_8x8ref0: nothing read, all 0.
  Bits ref0;
  ref0.ue(0).ue(4).ue(0).ue(0).ue(0).ue(0);
  for (int k = 0; k < 4; ++k) ref0.se(0).se(0);
  cbp(ref0, 0);
  // P_8x8 with four: one ue(v) per block.
  Bits four;
  four.ue(0).ue(3).ue(0).ue(0).ue(0).ue(0).ue(3).ue(0).ue(1).ue(2);
  for (int k = 0; k < 4; ++k) four.se(0).se(0);
  cbp(four, 0);
  const Case cases[] = {
      {"16x8, two references", 2, false, two, {1, 1, 0, 0}},
      {"16x16, three references", 3, false, three, {2, 2, 2, 2}},
      {"8x8ref0", 5, true, ref0, {0, 0, 0, 0}},
      {"8x8, four references", 4, false, four, {3, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(1, 1, P_SLICE);
    slice_->num_ref_idx_active[0] = c.refs;
    load(c.bits);
    Macroblock* mb = read(0);
    EXPECT_EQ(bit_pos(), c.bits.size());
    for (int k = 0; k < 4; ++k) {
      const MotionRecord& m = motion(2 * (k >> 1) + 1, 2 * (k & 1));
      EXPECT_EQ(m.ref_idx[0], c.expect[k]) << "block " << k;
      EXPECT_EQ(m.ref_pic[0], &refs_[c.expect[k]]) << "block " << k;
      EXPECT_EQ(m.ref_idx[1], -1);
    }
    EXPECT_EQ(slice_->all_refs_zero, c.ref0 ? 1 : 0);
    (void)mb;
  }
}

// An index at or past the list size in force ends the run; a field
// macroblock of an MBAFF frame has twice the frame's count, once.
TEST_F(MbRead, ReferenceIndexOutsideTheListEndsTheRun) {
  make(1, 1, P_SLICE);
  slice_->num_ref_idx_active[0] = 3;
  Bits b;
  b.ue(0).ue(0).ue(3);
  load(b);
  EXPECT_EXIT(read(0), ExitedWithCode(500 & 255), "ref_idx_l0 3 out of range \\(3 reference");

  // MBAFF bottom field macroblock of a pair whose top is skipped.
  make(1, 2, P_SLICE, 1, true);
  slice_->num_ref_idx_active[0] = 2;
  Bits ok;
  ok.ue(1).s("1").ue(0).ue(3).se(0).se(0);
  cbp(ok, 0);
  load(ok);
  read(0);
  Macroblock* bottom = read(1);
  EXPECT_EQ(bottom->mb_field_decoding_flag, 1);
  EXPECT_EQ(bit_pos(), ok.size());
  EXPECT_EQ(motion(4, 0).ref_idx[0], 3);
  EXPECT_EQ(motion(4, 0).ref_pic[0], &refs_[3]);  // list 4 of the bottom field
  EXPECT_EQ(slice_->num_ref_idx_active[0], 2);     // halved again after the macroblock

  make(1, 2, P_SLICE, 1, true);
  slice_->num_ref_idx_active[0] = 2;
  Bits bad;
  bad.ue(1).s("1").ue(0).ue(4);
  load(bad);
  read(0);
  EXPECT_EXIT(read(1), ExitedWithCode(500 & 255), "ref_idx_l0 4 out of range \\(4 reference");

  // One frame reference: a field macroblock reads one inverted bit.
  make(1, 2, P_SLICE, 1, true);
  Bits one;
  one.ue(1).s("1").ue(0).s("0").se(0).se(0);
  cbp(one, 0);
  load(one);
  read(0);
  read(1);
  EXPECT_EQ(bit_pos(), one.size());
  EXPECT_EQ(motion(4, 0).ref_idx[0], 1);
}

// A partition referring to the view-synthesis picture reads no difference:
// its vector is the prediction.
TEST_F(MbRead, ViewSynthesisReferenceReadsNoDifference) {
  make(2, 1, P_SLICE);
  slice_->num_ref_idx_active[0] = 2;
  refs_[1].is_vsp_picture = 1;
  Bits b;
  b.ue(0).ue(0).s("1").se(6).se(2);  // macroblock 0: reference 0, mvd (6, 2)
  cbp(b, 0);
  b.ue(0).ue(0).s("0");  // macroblock 1: reference 1, nothing more
  cbp(b, 0);
  load(b);
  EXPECT_EQ(read_slice(0), 2);
  EXPECT_EQ(bit_pos(), b.size());
  EXPECT_EQ(motion(0, 4).ref_idx[0], 1);
  EXPECT_EQ(motion(0, 4).ref_pic[0], &refs_[1]);
  // A alone is available: the prediction is its vector.
  EXPECT_EQ(motion(0, 4).mv[0].mv_x, 6);
  EXPECT_EQ(motion(0, 4).mv[0].mv_y, 2);
  EXPECT_EQ(mbs_[1].mvd[0][0][0][0], 0);
}

// ---------------------------------------------------------------- partitions

// P_8x8 with the four sub-macroblock sizes: the motion vector differences
// follow the sub-partitions row by row; no transform flag is read when a
// sub-partition is smaller than 8x8.
TEST_F(MbRead, SubMacroblockWalk) {
  make(1, 1, P_SLICE);
  slice_->transform_8x8_mode_flag = 1;
  Bits b;
  b.ue(0).ue(3).ue(0).ue(1).ue(2).ue(3);
  int value = 1;
  for (int k = 0; k < 9; ++k, ++value) b.se(value).se(-value);
  cbp(b, 1).se(0);
  for (int k = 0; k < 4; ++k) b.s("1");  // empty 4x4 blocks of 8x8 block 0
  load(b);
  Macroblock* mb = read(0);
  EXPECT_EQ(bit_pos(), b.size());
  EXPECT_EQ(mb->NoMbPartLessThan8x8Flag, 0);
  EXPECT_EQ(mb->luma_transform_size_8x8_flag, 0);
  // mvd number per 4x4 block (raster): 8x8 | 8x4 over 4x8 | 4x4.
  const int expect[4][4] = {{1, 1, 2, 2}, {1, 1, 3, 3}, {4, 5, 6, 7}, {4, 5, 8, 9}};
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(mb->mvd[0][j][i][0], expect[j][i]) << j << "," << i;
      EXPECT_EQ(mb->mvd[0][j][i][1], -expect[j][i]) << j << "," << i;
    }
  const int modes[4] = {SUB8x8, SUB8x4, SUB4x8, SUB4x4};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(mb->partition_mode[k], modes[k]);

  // All sub-macroblocks 8x8: the flag is read.
  make(1, 1, P_SLICE);
  slice_->transform_8x8_mode_flag = 1;
  Bits all8;
  all8.ue(0).ue(3).ue(0).ue(0).ue(0).ue(0);
  for (int k = 0; k < 4; ++k) all8.se(0).se(0);
  cbp(all8, 1).s("1").se(0);
  for (int k = 0; k < 4; ++k) all8.s("1");
  load(all8);
  mb = read(0);
  EXPECT_EQ(bit_pos(), all8.size());
  EXPECT_EQ(mb->NoMbPartLessThan8x8Flag, 1);
  EXPECT_EQ(mb->luma_transform_size_8x8_flag, 1);
}

// B_8x8 with a direct block reads no index or difference for it; B skip
// reads nothing and clears cbp and the counts; B_Direct_16x16 reads its
// residual.
TEST_F(MbRead, BDirectAndSkip) {
  make(3, 1, B_SLICE);
  Bits b;
  // macroblock 0: B_8x8, sub types direct, L0 8x8, L1 8x8, Bi 8x8
  b.ue(0).ue(22).ue(0).ue(1).ue(2).ue(3);
  b.se(1).se(1).se(3).se(3);  // list 0: blocks 1 and 3
  b.se(2).se(2).se(4).se(4);  // list 1: blocks 2 and 3
  cbp(b, 0);
  // macroblock 1 skipped, macroblock 2 B_Direct_16x16 with cbp 0
  b.ue(1).ue(0);
  cbp(b, 0);
  load(b);
  memset(counts(1), 7, sizeof(byte[3][4][4]));
  memset(counts(2), 7, sizeof(byte[3][4][4]));
  EXPECT_EQ(read_slice(0), 3);
  EXPECT_EQ(bit_pos(), b.size());

  const Macroblock& m0 = mbs_[0];
  EXPECT_EQ(m0.mb_type, INTER8x8);
  EXPECT_EQ(m0.mvd[0][0][0][0], 0);
  EXPECT_EQ(m0.mvd[0][0][2][0], 1);
  EXPECT_EQ(m0.mvd[0][2][2][0], 3);
  EXPECT_EQ(m0.mvd[1][2][0][0], 2);
  EXPECT_EQ(m0.mvd[1][2][2][0], 4);
  EXPECT_EQ(m0.mvd[0][2][0][0], 0);  // list 1 only
  EXPECT_EQ(motion(0, 0).ref_idx[0], 0);  // direct block: from the deriver
  EXPECT_EQ(motion(0, 2).ref_idx[1], -1);
  EXPECT_EQ(motion(2, 0).ref_idx[0], -1);
  EXPECT_EQ(motion(2, 2).ref_idx[0], 0);
  EXPECT_EQ(motion(2, 2).ref_idx[1], 0);

  EXPECT_EQ(mbs_[1].skip_flag, 1);
  EXPECT_EQ(mbs_[1].cbp, 0);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(counts(1)[p][3][3], 0);
  EXPECT_EQ(mbs_[2].skip_flag, 0);
  EXPECT_EQ(mbs_[2].mb_type, SKIP_OR_DIRECT);
  EXPECT_EQ(counts(2)[0][3][3], 0);  // cbp 0: luma counts cleared
}

// ---------------------------------------------------------------- MBAFF

// A run ending on a top macroblock takes the pair's field flag from the
// next bit without reading it; a run over a whole pair takes the left pair's.
TEST_F(MbRead, FieldFlagsOfSkippedPairs) {
  make(2, 2, P_SLICE, 1, true);
  Bits b;
  b.ue(1).s("1").ue(0).s("1").se(0).se(0);
  cbp(b, 0).ue(2);
  load(b);
  EXPECT_EQ(read_slice(0), 4);
  EXPECT_EQ(bit_pos(), b.size());
  EXPECT_EQ(mbs_[0].skip_flag, 1);
  EXPECT_EQ(mbs_[0].mb_field_decoding_flag, 1);
  EXPECT_EQ(mbs_[0].field_list_base, 2);
  EXPECT_EQ(mbs_[1].mb_field_decoding_flag, 1);
  EXPECT_EQ(mbs_[1].field_list_base, 4);
  EXPECT_EQ(mbs_[2].mb_field_decoding_flag, 1);  // inferred from the left pair
  EXPECT_EQ(mbs_[3].mb_field_decoding_flag, 1);
  EXPECT_EQ(mb_field_[1], 1);
  EXPECT_EQ(slice_->num_ref_idx_active[0], 1);

  // The first pair of a slice has no neighbour: frame.
  make(2, 2, P_SLICE, 1, true);
  Bits run;
  run.ue(4);
  load(run);
  EXPECT_EQ(read_slice(0), 4);
  EXPECT_EQ(mbs_[0].mb_field_decoding_flag, 0);
  EXPECT_EQ(mbs_[2].mb_field_decoding_flag, 0);
}

// ---------------------------------------------------------------- intra in P

TEST_F(MbRead, IntraInPSlices) {
  make(2, 1, P_SLICE);
  pps_->constrained_intra_pred_flag = 1;
  slice_->transform_8x8_mode_flag = 1;
  Bits b;
  // macroblock 0: I_NxN (6 - 1) with the 8x8 transform: four predicted modes
  b.ue(0).ue(5).s("1").s("1111").ue(0);
  cbp(b, 0, true);
  // macroblock 1: P_L0_16x16
  b.ue(0).ue(0).se(0).se(0);
  cbp(b, 0);
  load(b);
  EXPECT_EQ(read_slice(0), 2);
  EXPECT_EQ(bit_pos(), b.size());
  EXPECT_EQ(mbs_[0].mb_type, INTRA8x8);
  EXPECT_EQ(mbs_[0].luma_transform_size_8x8_flag, 1);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(mbs_[0].partition_mode[k], INTRA8x8);
  EXPECT_EQ(intra_block_[0], 1);
  EXPECT_EQ(intra_block_[1], 0);  // inter under constrained intra prediction
  EXPECT_EQ(motion(0, 0).ref_idx[0], -1);
}

// I_PCM: alignment and 384 samples; its counts of 16 give the next
// macroblock's blocks at its edge the 6-bit coeff_token.
TEST_F(MbRead, PcmSamples) {
  make(2, 1, I_SLICE);
  Bits b;
  b.ue(25).zeros(7);  // ue(25) has 9 bits
  for (int k = 0; k < 384; ++k) b.u(8, (uint64_t)((k * 7) & 255));
  const int pcm_end = b.size();
  // macroblock 1: I_NxN, predicted modes, chroma DC mode, luma cbp 1
  b.ue(0);
  for (int k = 0; k < 16; ++k) b.s("1");
  b.ue(0);
  cbp(b, 1, true).se(0);
  b.s("000011").s("1").s("000011").s("1");  // nC 16, 0, 8, 0
  load(b);
  read(0);
  EXPECT_EQ(bit_pos(), pcm_end);
  EXPECT_EQ(mbs_[0].mb_type, PCM_MB);
  EXPECT_EQ(coeffs(0)[0][1], 7);
  EXPECT_EQ(coeffs(0)[15][15], (255 * 7) & 255);
  EXPECT_EQ(coeffs(1)[0][0], (256 * 7) & 255);
  EXPECT_EQ(coeffs(2)[7][7], (383 * 7) & 255);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(counts(0)[p][3][3], 16);
  read(1);
  EXPECT_EQ(bit_pos(), b.size());
  EXPECT_EQ(mbs_[1].mb_type, INTRA4x4);
}

// ---------------------------------------------------------------- damaged values

TEST_F(MbRead, ValuesOutsideTheTablesEndTheRun) {
  make(1, 1, P_SLICE);
  Bits big;
  big.ue(0).ue(1u << 20);
  load(big);
  EXPECT_EXIT(read(0), ExitedWithCode(500 & 255), "mb_type 1048576 out of range in a P slice");
  make(1, 1, P_SLICE);
  Bits p32;
  p32.ue(0).ue(31);
  load(p32);
  EXPECT_EXIT(read(0), ExitedWithCode(500 & 255), "mb_type 32 out of range in a P slice");
  make(1, 1, B_SLICE);
  Bits sub;
  sub.ue(0).ue(22).ue(14);
  load(sub);
  EXPECT_EXIT(read(0), ExitedWithCode(500 & 255), "sub_mb_type 14 out of range in a B slice");
}

// The largest differences keep the arithmetic defined: the vector is the
// 16-bit sum.
TEST_F(MbRead, LargeMotionVectorDifferences) {
  make(1, 1, P_SLICE);
  Bits b;
  b.ue(0).ue(0).se(INT_MAX).se(-(int64_t)INT_MAX);
  cbp(b, 0);
  load(b);
  read(0);
  EXPECT_EQ(bit_pos(), b.size());
  EXPECT_EQ(motion(0, 0).mv[0].mv_x, 32767);
  EXPECT_EQ(motion(0, 0).mv[0].mv_y, -32768);
}

}  // namespace
