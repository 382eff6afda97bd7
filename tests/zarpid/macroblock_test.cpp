// Macroblock layer: the mb_type and sub_mb_type translations of every slice
// type against H.264 Tables 7-11, 7-13, 7-14, 7-17 and 7-18, QP wrap-around
// and the chroma QP mapping, macroblock start and end, intra prediction
// modes, I_PCM samples and the partition restart.
#include "macroblock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cabac.h"
#include "mb_access.h"
#include "mv_prediction.h"
#include "parse_fixture.h"
#include "vlc.h"

namespace {

using ::testing::ExitedWithCode;

using parsetest::Bits;

// The parse fixture with helpers to place a macroblock and give it a type.
class MbLayer : public parsetest::ParseFixture {
 protected:
  // w x h frame macroblocks (in MBAFF h must be even); MBAFF given first.
  void make(int w, int h, int slice_type, bool mbaff = false, int chroma_format = 1,
            int bit_depth = 8) {
    // The argument order changes here: this helper takes mbaff before chroma_format, the base
    // fixture takes it after.
    ParseFixture::make(w, h, slice_type, chroma_format, mbaff, bit_depth);
  }
  // Puts a raw mb_type, as it would come from the parser, into macroblock 0 and fills the fields a
  // translation may write with values no table contains. A field that still holds 99, 1234 or 77
  // afterwards was not written.
  Macroblock* typed(int slice_type, int value) {
    Macroblock* m = at(0);
    slice_->slice_type = slice_type;
    memset(m->partition_mode, 99, 4);
    memset(m->partition_dir, 99, 4);
    m->is_intra_mb = 0;
    m->cbp = 1234;
    m->intra16x16_mode = 77;
    m->mb_type = (int16_t)value;
    return m;
  }
};

// Checks all four 8x8 blocks against one mode and one direction, for types that treat the
// macroblock as a whole.
void expect_modes(const Macroblock* m, int mode, int dir) {
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(m->partition_mode[k], mode) << "block " << k;
    EXPECT_EQ(m->partition_dir[k], dir) << "block " << k;
  }
}

// Intra types by their I-slice number k (Table 7-11): 0 I_NxN, 1..24
// I_16x16_<pred>_<chroma cbp>_<luma cbp>, 25 I_PCM.
void expect_intra(const Macroblock* m, int k) {
  // The trace adds the I-slice number to a failure, because this helper is called from loops over
  // the I, P, SI and B types.
  SCOPED_TRACE(testing::Message() << "I-slice type " << k);
  EXPECT_EQ(m->is_intra_mb, 1);
  if (k == 0) {
    EXPECT_EQ(m->mb_type, INTRA4x4);
    expect_modes(m, INTRA_BLOCK, -1);
  } else if (k == 25) {
    EXPECT_EQ(m->mb_type, PCM_MB);
    // I_PCM carries no coded block pattern; the value -1 has all bits set, so every block counts
    // as coded.
    EXPECT_EQ(m->cbp, -1);
    EXPECT_EQ(m->intra16x16_mode, 0);
    expect_modes(m, 0, -1);
  } else {
    EXPECT_EQ(m->mb_type, I16MB);
    // The types 1 to 24 count the prediction mode fastest, then the chroma pattern, then luma. For
    // k = 18: mode 17 % 4 = 1, chroma (17 / 4) % 3 = 1, luma 15 since k is at least 13, so cbp is
    // 15 + 16 = 31.
    EXPECT_EQ(m->intra16x16_mode, (k - 1) % 4);
    const int chroma = ((k - 1) / 4) % 3;
    const int luma = k >= 13 ? 15 : 0;
    EXPECT_EQ(m->cbp, luma + 16 * chroma);
    expect_modes(m, 0, -1);
  }
}

TEST_F(MbLayer, TypesOfISlices) {
  make(2, 2, I_SLICE);
  for (int v = 0; v <= 25; ++v) {
    Macroblock* m = typed(I_SLICE, v);
    translate_mb_type_i(m);
    expect_intra(m, v);
  }
  // Spot checks of the table itself.
  Macroblock* m = typed(I_SLICE, 24);
  // These literals do not go through the formula of expect_intra(), so a mistake in the formula
  // itself would show. Type 24 has luma 15 and chroma 2: 15 + 32 = 47.
  translate_mb_type_i(m);
  EXPECT_EQ(m->cbp, 47);
  EXPECT_EQ(m->intra16x16_mode, 3);
  m = typed(I_SLICE, 13);
  translate_mb_type_i(m);
  EXPECT_EQ(m->cbp, 15);
  EXPECT_EQ(m->intra16x16_mode, 0);
}

TEST_F(MbLayer, TypesOfPSlices) {
  make(2, 2, P_SLICE);
  // For these four values the raw number, the translated mb_type and the partition mode are the
  // same, and P prediction has direction 0, list 0.
  for (int v = 0; v <= 3; ++v) {  // skip (0), 16x16, 16x8, 8x16
    Macroblock* m = typed(P_SLICE, v);
    translate_mb_type_p(m);
    EXPECT_EQ(m->mb_type, v);
    EXPECT_EQ(m->is_intra_mb, 0);
    expect_modes(m, v, 0);
  }
  for (int v = 4; v <= 5; ++v) {  // P_8x8, P_8x8ref0
    // Starts from 7 so that both outcomes need a write: P_8x8 must set the flag to 0, P_8x8ref0 to
    // 1.
    slice_->all_refs_zero = 7;
    Macroblock* m = typed(P_SLICE, v);
    translate_mb_type_p(m);
    EXPECT_EQ(m->mb_type, INTER8x8);
    EXPECT_EQ(slice_->all_refs_zero, v == 5);
    EXPECT_EQ(m->partition_mode[0], 99);  // left to sub_mb_type
  }
  // With skip counted as 0 the intra types start at 6 in a P slice, so 6 is I_NxN and 31 = 6 + 25
  // is I_PCM.
  for (int v = 6; v <= 31; ++v) {
    Macroblock* m = typed(P_SLICE, v);
    translate_mb_type_p(m);
    expect_intra(m, v - 6);
  }
}

TEST_F(MbLayer, TypesOfSISlices) {
  make(3, 2, SI_SLICE);
  // Address 4 in a picture three macroblocks wide is column 1, row 1. The SI map must be marked at
  // that place and stay 0 at the first macroblock.
  Macroblock* m = at(4);
  m->mb_type = 0;
  translate_mb_type_si(m);
  EXPECT_EQ(m->mb_type, SI_MB);
  EXPECT_EQ(m->is_intra_mb, 1);
  expect_modes(m, INTRA_BLOCK, -1);
  EXPECT_EQ(siblock_.rows[1][1], 1);
  EXPECT_EQ(siblock_.data[0], 0);
  // Type 0 is the SI macroblock itself, which moves the ordinary intra types up by one: 1 is I_NxN
  // and 26 is I_PCM.
  for (int v = 1; v <= 26; ++v) {
    m = typed(SI_SLICE, v);
    translate_mb_type_si(m);
    expect_intra(m, v - 1);
  }
}

TEST_F(MbLayer, TypesOfBSlices) {
  make(2, 2, B_SLICE);
  Macroblock* m = typed(B_SLICE, 0);
  translate_mb_type_b(m);
  EXPECT_EQ(m->mb_type, SKIP_OR_DIRECT);
  // Direct prediction has mode 0 in the four blocks and direction 2, the value used for prediction
  // from both lists.
  expect_modes(m, 0, 2);
  // The three 16x16 types follow the direction codes: type 1 is list 0 (0), type 2 is list 1 (1),
  // type 3 uses both (2).
  for (int v = 1; v <= 3; ++v) {  // B_L0_16x16, B_L1_16x16, B_Bi_16x16
    m = typed(B_SLICE, v);
    translate_mb_type_b(m);
    EXPECT_EQ(m->mb_type, INTER16x16);
    expect_modes(m, 1, v - 1);
  }
  // Table 7-14, types 4..21: directions of the first and second partition.
  const char* names[18] = {"L0 L0", "L0 L0", "L1 L1", "L1 L1", "L0 L1", "L0 L1",
                           "L1 L0", "L1 L0", "L0 Bi", "L0 Bi", "L1 Bi", "L1 Bi",
                           "Bi L0", "Bi L0", "Bi L1", "Bi L1", "Bi Bi", "Bi Bi"};
  // Turns a name into the direction code: "L0" gives 0, "L1" gives 1 and "Bi" gives 2. It looks at
  // the first two characters only, so it can be pointed at either half of a pair.
  auto dir = [](const char* s) { return s[0] == 'B' ? 2 : s[1] - '0'; };
  for (int v = 4; v <= 21; ++v) {
    m = typed(B_SLICE, v);
    translate_mb_type_b(m);
    SCOPED_TRACE(testing::Message() << "B type " << v);
    const int first = dir(names[v - 4]);
    // An offset of 3 skips the first name and the blank. Type 10 uses names[6], "L1 L0", so its
    // first partition has direction 1 and its second 0.
    const int second = dir(names[v - 4] + 3);
    EXPECT_EQ(m->is_intra_mb, 0);
    if (v % 2 == 0) {  // 16x8
      EXPECT_EQ(m->mb_type, INTER16x8);
      // The 8x8 blocks are numbered row by row. The upper 16x8 partition covers blocks 0 and 1,
      // the lower one blocks 2 and 3.
      const int want[4] = {first, first, second, second};
      for (int k = 0; k < 4; ++k) EXPECT_EQ(m->partition_dir[k], want[k]);
      for (int k = 0; k < 4; ++k) EXPECT_EQ(m->partition_mode[k], 2);
    } else {  // 8x16
      EXPECT_EQ(m->mb_type, INTER8x16);
      // In the 8x16 shape the left partition covers blocks 0 and 2, the right one blocks 1 and 3,
      // so the two directions alternate.
      const int want[4] = {first, second, first, second};
      for (int k = 0; k < 4; ++k) EXPECT_EQ(m->partition_dir[k], want[k]);
      for (int k = 0; k < 4; ++k) EXPECT_EQ(m->partition_mode[k], 3);
    }
  }
  m = typed(B_SLICE, 22);
  translate_mb_type_b(m);
  EXPECT_EQ(m->mb_type, INTER8x8);
  // As with P_8x8, the partition modes must be left alone here, because the sub_mb_type of each
  // block fills them in later.
  EXPECT_EQ(m->partition_mode[0], 99);
  // In B slices the intra types start at 23, after B_8x8, and end at 23 + 25 = 48.
  for (int v = 23; v <= 48; ++v) {
    m = typed(B_SLICE, v);
    translate_mb_type_b(m);
    expect_intra(m, v - 23);
  }
}

TEST_F(MbLayer, SubMacroblockTypes) {
  make(2, 2, P_SLICE);
  struct Row {
    int type, v, mode, dir;
  };
  // Each row is slice type, sub_mb_type, expected mode and expected direction. In B slices 8x4
  // (mode 5) and 4x8 (mode 6) alternate from type 4 to 9, so shape and direction cannot be worked
  // out by one simple division. The last type of either slice kind has direction -1, as intra
  // blocks do.
  const Row rows[] = {
      {P_SLICE, 0, 4, 0},   {P_SLICE, 1, 5, 0},  {P_SLICE, 2, 6, 0},  {P_SLICE, 3, 7, 0},
      {P_SLICE, 4, 11, -1}, {SP_SLICE, 2, 6, 0}, {B_SLICE, 0, 0, 2},  {B_SLICE, 1, 4, 0},
      {B_SLICE, 2, 4, 1},   {B_SLICE, 3, 4, 2},  {B_SLICE, 4, 5, 0},  {B_SLICE, 5, 6, 0},
      {B_SLICE, 6, 5, 1},   {B_SLICE, 7, 6, 1},  {B_SLICE, 8, 5, 2},  {B_SLICE, 9, 6, 2},
      {B_SLICE, 10, 7, 0},  {B_SLICE, 11, 7, 1}, {B_SLICE, 12, 7, 2}, {B_SLICE, 13, 11, -1},
  };
  for (const Row& r : rows) {
    Macroblock* m = typed(r.type, 0);
    // Only block 2 is set, and its neighbour must keep the 99 from typed(). This catches a write
    // to the wrong block or to all four.
    set_partition_mode(m, r.v, 2);
    SCOPED_TRACE(testing::Message() << "slice type " << r.type << " sub_mb_type " << r.v);
    EXPECT_EQ(m->partition_mode[2], r.mode);
    EXPECT_EQ(m->partition_dir[2], r.dir);
    EXPECT_EQ(m->partition_mode[1], 99);
  }
}

TEST_F(MbLayer, TypesBeyondTheTablesEndTheRun) {
  make(2, 2, P_SLICE);
  struct Bad {
    int type, v;
    void (*translate)(Macroblock*);
  };
  // Contains the first value past the end for I, SI, P and B slices (26, 27, 32, 49), negative
  // values and the largest 16-bit value, which must not be used as a table index.
  const Bad bad[] = {
      {P_SLICE, 32, translate_mb_type_p},  {P_SLICE, -1, translate_mb_type_p},
      {SP_SLICE, 40, translate_mb_type_p}, {I_SLICE, 26, translate_mb_type_i},
      {I_SLICE, -3, translate_mb_type_i},  {SI_SLICE, 27, translate_mb_type_si},
      {B_SLICE, 49, translate_mb_type_b},  {B_SLICE, 32767, translate_mb_type_b},
  };
  for (const Bad& b : bad) {
    Macroblock* m = typed(b.type, b.v);
    // The statement runs in a child process, so the exit does not end the test and the loop can go
    // on with the next value.
    EXPECT_EXIT(b.translate(m), ExitedWithCode(500 & 255),
                "mb_type " + std::to_string(b.v) + " out of range")
        << b.v;
  }
  // The sub_mb_type limit depends on the slice type: 0 to 4 are valid in a P slice, 0 to 13 in a B
  // slice. The first value after each is tried, and then a negative one.
  Macroblock* m = typed(P_SLICE, 0);
  EXPECT_EXIT(set_partition_mode(m, 5, 0), ExitedWithCode(500 & 255),
              "sub_mb_type 5 out of range in a P slice");
  slice_->slice_type = B_SLICE;
  EXPECT_EXIT(set_partition_mode(m, 14, 0), ExitedWithCode(500 & 255),
              "sub_mb_type 14 out of range in a B slice");
  EXPECT_EXIT(set_partition_mode(m, -1, 0), ExitedWithCode(500 & 255), "sub_mb_type -1");
}

// ---------------------------------------------------------------- QP

TEST_F(MbLayer, DeltaQpWrapsAround) {
  struct Case {
    int bit_depth, qp, delta, want;
  };
  // The QP range is -6 * (bit depth - 8) to 51 and is cyclic. With 8 bits it has 52 values, so 51
  // + 1 gives 0. With 10 bits it has 64 values from -12 on, so 51 + 1 gives -12 and 0 - 32 gives
  // -32 + 64 = 32.
  const Case cases[] = {
      {8, 51, 1, 0},    {8, 0, -1, 51},    {8, 26, 25, 51}, {8, 26, -26, 0},  {8, 30, 0, 30},
      {10, 51, 1, -12}, {10, -12, -1, 51}, {10, 0, 31, 31}, {10, 0, -32, 32}, {10, -12, 31, 19},
  };
  for (const Case& c : cases) {
    make(2, 2, P_SLICE, false, 1, c.bit_depth);
    load(Bits{}.se(c.delta));
    // The slice's QP is the predictor the delta is added to, so it has to be set before the read.
    slice_->qp = c.qp;
    Macroblock* m = at(0);
    SyntaxElementData se{};
    read_delta_qp(&se, m, partition_of_element[0], 11);
    SCOPED_TRACE(testing::Message() << c.bit_depth << " bits, " << c.qp << " + " << c.delta);
    EXPECT_EQ(se.type, 11);
    EXPECT_EQ(m->mb_qp_delta_value, c.delta);
    // The result goes to the macroblock and back to the slice, where it is the predictor for the
    // next delta.
    EXPECT_EQ(slice_->qp, c.want);
    EXPECT_EQ(m->qp, c.want);
    // The scaled QP adds 6 for each bit above 8, which moves the lowest legal QP to 0: at 10 bits,
    // -12 + 12 = 0.
    EXPECT_EQ(m->scaled_qp[0], c.want + 6 * (c.bit_depth - 8));
  }
}

TEST_F(MbLayer, DeltaQpBeyondItsRangeEndsTheRun) {
  // One step beyond each end of the range. The limits are -26 and 25 with 8 bits and widen by half
  // the QP offset to -32 and 31 with 10 bits.
  const int cases[][2] = {{8, 26}, {8, -27}, {10, 32}, {10, -33}};
  for (const auto& c : cases) {
    make(2, 2, P_SLICE, false, 1, c[0]);
    load(Bits{}.se(c[1]));
    Macroblock* m = at(0);
    SyntaxElementData se{};
    EXPECT_EXIT(read_delta_qp(&se, m, partition_of_element[0], 11), ExitedWithCode(500 & 255),
                "mb_qp_delta is out of range")
        << c[1];
  }
}

// Partitions A and C hold different deltas, so the resulting QP tells which stream was read. Class
// 11 reads -3 from A: 20 - 3 = 17. Class 12 then reads 5 from C on top of that: 17 + 5 = 22.
TEST_F(MbLayer, DeltaQpComesFromThePartitionOfItsClass) {
  make(2, 2, P_SLICE);
  slice_->data_partition_mode = 1;
  load(Bits{}.se(-3), 0);  // class 11 lies in partition A in both modes
  load(Bits{}.se(5), 2);
  slice_->qp = 20;
  Macroblock* m = at(0);
  SyntaxElementData se{};
  read_delta_qp(&se, m, partition_of_element[1], 11);
  EXPECT_EQ(slice_->qp, 17);
  read_delta_qp(&se, m, partition_of_element[1], 12);  // a class of partition C
  EXPECT_EQ(slice_->qp, 22);
}

TEST_F(MbLayer, ChromaQpMapping) {
  // H.264 Table 8-15 for qPI 30..51.
  const int table[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                         36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
  make(2, 2, I_SLICE);
  Macroblock* m = at(0);
  // Below 30 the chroma QP equals its index; from 30 on the table flattens it, for example 40
  // gives table[10] = 36. At 8 bits the scaled value is the same number.
  for (int q = 0; q <= 51; ++q) {
    set_mb_qp(m, q);
    EXPECT_EQ(m->qp_chroma[0], q < 30 ? q : table[q - 30]) << q;
    EXPECT_EQ(m->scaled_qp[1], m->qp_chroma[0]);
  }
  struct Case {
    int bit_depth, qp, offset0, offset1, want0, want1;
  };
  // Each chroma plane has its own offset, which is added to the luma QP before the sum is clipped
  // to the legal range and mapped. The last case shows the lower limit at 10 bits: -12 - 12 is
  // clipped to -12, while -12 + 3 = -9 passes through.
  const Case cases[] = {
      {8, 29, 1, 22, 29, 39},    // 30 and 51
      {8, 40, 12, -12, 39, 28},  // 52 is clipped to 51
      {8, 5, -12, 0, 0, 5},      // clipped to 0
      {10, -5, 0, 0, -5, -5},    // negative values are used unchanged
      {10, -12, -12, 3, -12, -9},
  };
  for (const Case& c : cases) {
    make(2, 2, I_SLICE, false, 1, c.bit_depth);
    // The offsets are read from the picture when set_mb_qp() runs, so they must be in place before
    // that call.
    pic_->chroma_qp_offset[0] = c.offset0;
    pic_->chroma_qp_offset[1] = c.offset1;
    m = at(0);
    set_mb_qp(m, c.qp);
    SCOPED_TRACE(testing::Message() << "qp " << c.qp);
    EXPECT_EQ(m->qp_chroma[0], c.want0);
    EXPECT_EQ(m->qp_chroma[1], c.want1);
    EXPECT_EQ(m->scaled_qp[1], c.want0 + 6 * (c.bit_depth - 8));
    EXPECT_EQ(m->scaled_qp[2], c.want1 + 6 * (c.bit_depth - 8));
  }
}

// Lossless mode depends on the scaled QP, not on the coded one. At 10 bits a QP of 0 scales to 12
// and is lossy even with the flag; -12 scales to 0 and is lossless.
TEST_F(MbLayer, LosslessOnlyAtScaledQpZeroWithTheBypassFlag) {
  const int cases[][4] = {
      // bit depth, qp, flag, lossless
      {8, 0, 1, 1}, {8, 0, 0, 0}, {8, 1, 1, 0}, {10, 0, 1, 0}, {10, -12, 1, 1}, {10, -12, 0, 0}};
  for (const auto& c : cases) {
    make(2, 2, I_SLICE, false, 1, c[0]);
    sps_->lossless_qpprime_flag = c[2];
    Macroblock* m = at(0);
    set_mb_qp(m, c[1]);
    EXPECT_EQ(m->is_lossless, c[3]) << c[0] << " bits, qp " << c[1] << ", flag " << c[2];
  }
}

// ---------------------------------------------------------------- start and end

TEST_F(MbLayer, BeginPlacesTheMacroblock) {
  // In MBAFF, addresses count pairs of macroblocks. Address 5 is the bottom one of pair 2, hence
  // column 2 and row 1, luma position (32, 16) and 4:2:0 chroma position (16, 8).
  make(4, 4, P_SLICE, true);
  slice_->current_mb_addr = 5;
  slice_->slice_index = 3;
  Macroblock* m = nullptr;
  begin_macroblock(slice_.get(), &m);
  ASSERT_EQ(m, &mbs_[5]);
  EXPECT_EQ(m->parent_slice, slice_.get());
  EXPECT_EQ(m->p_Vid, vid_.get());
  EXPECT_EQ(m->mb_addr, 5);
  EXPECT_EQ(m->mb_x, 2);
  EXPECT_EQ(m->mb_y, 1);
  EXPECT_EQ(m->block_x, 8);
  EXPECT_EQ(m->block_y, 4);
  EXPECT_EQ(m->block_y_mbaff, 4);
  EXPECT_EQ(m->pix_x, 32);
  EXPECT_EQ(m->pix_y, 16);
  EXPECT_EQ(m->chroma_pix_x, 16);
  EXPECT_EQ(m->chroma_pix_y, 8);
  EXPECT_EQ(m->slice_number, 3);
  // The slice index is also entered in the picture's map, indexed by row and then column.
  EXPECT_EQ(slice_number_.rows[1][2], 3);
  EXPECT_EQ(m->mvp.mv_predictor, &predict_mv_mbaff);
  EXPECT_EQ(m->mvp.slice, &slice_->mvp_slice);
  EXPECT_EQ(m->mvp.luma_x, 32);
  // The left neighbour pair is pair 1, and its address is that of its top macroblock: 2 * 1 = 2.
  EXPECT_EQ(m->mb_addr_a, 2);  // pair level
  EXPECT_EQ(m->coded_block_flag_reader, &readCodedBlockFlag_CABAC);  // 4:2:0

  // Without MBAFF the addresses run row by row: 6 in a picture four wide is again column 2, row 1.
  // In 4:2:2 the chroma blocks are 16 lines high, so the chroma row starts at 16, not 8.
  make(4, 3, B_SLICE, false, 2);
  slice_->current_mb_addr = 6;
  slice_->layer = TEXTURE_LAYER;
  slice_->depth_based_mvp_flag = 1;
  begin_macroblock(slice_.get(), &m);
  EXPECT_EQ(m->mb_x, 2);
  EXPECT_EQ(m->mb_y, 1);
  EXPECT_EQ(m->chroma_pix_x, 16);
  EXPECT_EQ(m->chroma_pix_y, 16);
  EXPECT_EQ(m->mvp.mv_predictor, &predict_mv);
  // A texture slice with depth_based_mvp_flag set gets the depth hook, and the plain motion vector
  // predictor replaces the MBAFF one.
  EXPECT_EQ(m->mvp.depth_disparity_corners_hook, &depth_disparity_from_corners);
  // Address 6 was chosen since it has all four neighbours inside the picture: 5 to the left, 2
  // above, 3 above right and 1 above left.
  EXPECT_TRUE(m->mb_avail_a && m->mb_avail_b && m->mb_avail_c && m->mb_avail_d);
}

TEST_F(MbLayer, BeginClearsWhatMustStartCleared) {
  for (int type : {P_SLICE, B_SLICE, I_SLICE, SI_SLICE}) {
    make(2, 2, type);
    Macroblock* m = &mbs_[0];
    // Fills the macroblock with leftovers as if it had been decoded before, so that each zero
    // checked below proves a reset by begin_macroblock().
    m->mb_type = 9;
    m->mb_qp_delta_value = 4;
    m->cbp = 47;
    m->chroma_pred_mode = 3;
    m->depth_intra_skip_flag = 1;
    m->is_intra_mb = 1;
    for (auto& l : m->mvd)
      for (auto& r : l)
        for (auto& c : r) c[0] = c[1] = 5;
    for (int p = 0; p < 3; ++p) m->coded_block_bits[p] = m->cbf_bits[p] = m->cbf_bits_8x8[p] = -1;
    m->field_list_base = 4;
    m->ivmp_flag = m->alc_flag = m->luma_transform_size_8x8_flag = m->vsp_synthesis_state = 1;
    m->mixedModeEdgeFlag = 1;
    for (int& f : m->alc_partition_flags) f = 7;
    slice_->disable_deblocking_filter_idc = 2;
    slice_->slice_alpha_c0_offset = -4;
    slice_->slice_beta_offset = 6;
    slice_->current_mb_addr = 0;
    begin_macroblock(slice_.get(), &m);
    SCOPED_TRACE(testing::Message() << "slice type " << type);
    EXPECT_EQ(m->mb_type, 0);
    EXPECT_EQ(m->mb_qp_delta_value, 0);
    EXPECT_EQ(m->cbp, 0);
    EXPECT_EQ(m->chroma_pred_mode, 0);
    EXPECT_EQ(m->depth_intra_skip_flag, 0);
    EXPECT_EQ(m->is_intra_mb, 0);
    const int list0 = type == I_SLICE ? 5 : 0;
    const int list1 = type == B_SLICE ? 0 : 5;
    EXPECT_EQ(m->mvd[0][3][3][1], list0);
    EXPECT_EQ(m->mvd[1][2][1][0], list1);
    for (int p = 0; p < 3; ++p) {
      EXPECT_EQ(m->coded_block_bits[p], 0);
      EXPECT_EQ(m->cbf_bits[p], 0);
      EXPECT_EQ(m->cbf_bits_8x8[p], 0);
    }
    EXPECT_EQ(m->field_list_base, 0);
    EXPECT_EQ(m->ivmp_flag + m->alc_flag + m->luma_transform_size_8x8_flag, 0);
    EXPECT_EQ(m->vsp_synthesis_state + m->mixedModeEdgeFlag, 0);
    // The flags do not all start at 0: entries 2 to 8 start at 1 and the others at 0. The 7
    // written above shows that all sixteen are set.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m->alc_partition_flags[i], i >= 2 && i <= 8) << i;
    // The deblocking parameters are copied from the slice into each macroblock, so they must be
    // set in the slice before the macroblock begins.
    EXPECT_EQ(m->deblock_idc, 2);
    EXPECT_EQ(m->deblock_alpha_offset, -4);
    EXPECT_EQ(m->deblock_beta_offset, 6);
  }
}

TEST_F(MbLayer, BeginClearsTheWorkBuffersOnlyWhenUsed) {
  make(2, 2, I_SLICE);
  // Fills the coefficient and residual buffers of all three planes with 9, so a later 0 shows
  // exactly which area was cleared.
  auto fill = [this] {
    for (int p = 0; p < 3; ++p) {
      std::fill(coeffs_[p].data.begin(), coeffs_[p].data.end(), 9);
      std::fill(residual_[p].data.begin(), residual_[p].data.end(), 9);
    }
  };
  fill();
  Macroblock* m;
  slice_->current_mb_addr = 0;
  begin_macroblock(slice_.get(), &m);  // clean: left alone
  EXPECT_EQ(coeffs_[1].rows[3][3], 9);

  // Once the flag says that the buffers were used, the next macroblock must clear them and set the
  // flag back to 1. Whoever writes to the buffers has to reset this flag, or old coefficients leak
  // into the next macroblock.
  slice_->mb_buffers_clean = 0;
  begin_macroblock(slice_.get(), &m);
  EXPECT_EQ(slice_->mb_buffers_clean, 1);
  for (int p = 0; p < 3; ++p)
    for (int v : coeffs_[p].data) ASSERT_EQ(v, 0);
  for (int v : residual_[0].data) ASSERT_EQ(v, 0);
  // Chroma residual: the 8 x 8 area of 4:2:0 only.
  EXPECT_EQ(residual_[1].rows[7][7], 0);
  EXPECT_EQ(residual_[2].rows[7][7], 0);
  // Row 8 and column 8 lie just outside the 8x8 chroma block. The 9 still there shows that the
  // clearing is limited to the chroma size.
  EXPECT_EQ(residual_[1].rows[8][0], 9);
  EXPECT_EQ(residual_[2].rows[0][8], 9);
}

TEST_F(MbLayer, BeginRefusesAnAddressOutsideThePicture) {
  make(2, 2, I_SLICE);
  // A picture of 2 x 2 macroblocks has the addresses 0 to 3, so 4 is the first one that must be
  // refused before it is used as an index.
  slice_->current_mb_addr = 4;
  Macroblock* m;
  EXPECT_EXIT(begin_macroblock(slice_.get(), &m), ExitedWithCode(500 & 255),
              "macroblock address 4 outside the picture");
}

int end_test_seen = -1;
// Reports the end of the slice data whatever the stream holds, so close_macroblock() can be tested
// without a bitstream.
int end_of_data(Slice*, int end_test_allowed) {
  end_test_seen = end_test_allowed;
  return 1;
}
int more_data(Slice*, int end_test_allowed) {
  end_test_seen = end_test_allowed;
  return 0;
}

TEST_F(MbLayer, CloseMovesThroughTheSliceGroup) {
  make(3, 2, I_SLICE);
  slice_->is_end_of_slice = more_data;
  // Group 0 consists of the addresses 0, 2 and 5, group 1 of 1, 3 and 4. The data never ends here,
  // so an end can come only from the group running out.
  group_map_ = {0, 1, 0, 1, 1, 0};
  vid_->MbToSliceGroupMap = group_map_.data();
  slice_->current_mb_addr = 0;
  // The return value 0 means the slice goes on. The address moves from 0 to 2 because 1 belongs to
  // the other group.
  EXPECT_EQ(close_macroblock(slice_.get(), 1), 0);
  EXPECT_EQ(slice_->current_mb_addr, 2);
  EXPECT_EQ(close_macroblock(slice_.get(), 0), 0);
  // The second argument of close_macroblock() is handed on unchanged to the end-of-slice check.
  EXPECT_EQ(end_test_seen, 0);
  EXPECT_EQ(slice_->current_mb_addr, 5);
  EXPECT_EQ(close_macroblock(slice_.get(), 1), 1);  // last of the picture
  EXPECT_EQ(slice_->decoded_mb_count, 3);
  slice_->current_mb_addr = 4;  // last of group 1
  EXPECT_EQ(close_macroblock(slice_.get(), 1), 1);
}

TEST_F(MbLayer, CloseEndsTheSliceAtTheEndOfItsData) {
  struct Case {
    int type, cabac, skip_run, end, want;
  };
  const Case cases[] = {
      {I_SLICE, 0, 5, 1, 1},  {SI_SLICE, 0, 5, 1, 1}, {P_SLICE, 0, 0, 1, 1},
      {P_SLICE, 0, -1, 1, 1}, {P_SLICE, 0, 2, 1, 0},  // skipped macroblocks still to come
      {B_SLICE, 0, 1, 1, 0},  {SP_SLICE, 0, 3, 1, 0}, {P_SLICE, 1, 2, 1, 1},
      {B_SLICE, 0, 0, 0, 0},  {I_SLICE, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    make(3, 2, c.type);
    pps_->entropy_coding_mode_flag = c.cabac;
    slice_->is_end_of_slice = c.end ? end_of_data : more_data;
    slice_->skip_run_counter = c.skip_run;
    slice_->current_mb_addr = 1;
    end_test_seen = -1;
    EXPECT_EQ(close_macroblock(slice_.get(), 1), c.want)
        << "type " << c.type << " cabac " << c.cabac << " run " << c.skip_run;
    // The end check must be made in each case, also where a pending skip run overrules its answer.
    EXPECT_EQ(end_test_seen, 1);
  }
  // CAVLC end of the data: the stop bit follows.
  make(3, 2, P_SLICE);
  slice_->current_mb_addr = 1;
  slice_->skip_run_counter = 0;
  EXPECT_EQ(close_macroblock(slice_.get(), 1), 1);
  // Three unread bits lie in front of the stop bit now, so there is more data and the slice
  // continues.
  load(Bits{}.u(3, 5));
  slice_->current_mb_addr = 1;
  EXPECT_EQ(close_macroblock(slice_.get(), 1), 0);
}

TEST_F(MbLayer, CloseKeepsTheModeSummaryForDepth) {
  make(3, 2, P_SLICE);
  std::vector<MbMotionSummary> summary(6);
  pic_->mb_motion_summary = summary.data();
  slice_->is_end_of_slice = more_data;
  slice_->num_ref_idx_active[0] = 3;
  slice_->num_ref_idx_active[1] = 2;
  // A leftover that must be overwritten: the slice has counts for two lists, and the third entry
  // has to end as 0.
  pic_->summary_ref_idx_active[2] = 9;
  Macroblock* m = at(4);
  m->mb_type = INTER8x8;
  // The four modes differ, and one direction is -1, so a wrong block order or an unsigned copy
  // would not compare equal.
  const int8_t modes[4] = {4, 5, 6, 7}, dirs[4] = {0, 0, 0, -1};
  memcpy(m->partition_mode, modes, 4);
  memcpy(m->partition_dir, dirs, 4);
  slice_->current_mb_addr = 4;
  close_macroblock(slice_.get(), 1);
  EXPECT_EQ(summary[4].mb_type, 0);  // not kept without inside_view_mvp

  vid_->inside_view_mvp = 1;
  // The address is set again because the first close moved on from macroblock 4.
  slice_->current_mb_addr = 4;
  close_macroblock(slice_.get(), 1);
  EXPECT_EQ(summary[4].mb_type, INTER8x8);
  EXPECT_EQ(memcmp(summary[4].b8mode, modes, 4), 0);
  EXPECT_EQ(memcmp(summary[4].b8pdir, dirs, 4), 0);
  EXPECT_EQ(pic_->summary_ref_idx_active[0], 3);
  EXPECT_EQ(pic_->summary_ref_idx_active[1], 2);
  EXPECT_EQ(pic_->summary_ref_idx_active[2], 0);
}

// ---------------------------------------------------------------- motion and field flag

TEST_F(MbLayer, ClearMotionTouchesOnlyTheMacroblock) {
  make(3, 2, P_SLICE);
  StorablePicture ref{};
  // Gives the whole picture the same motion data, so that any change outside macroblock 4 is
  // noticed as well.
  for (MotionRecord& r : motion_.data) {
    r.ref_pic[0] = r.ref_pic[1] = &ref;
    r.ref_idx[0] = r.ref_idx[1] = 2;
    r.mv[0] = r.mv[1] = Mv{3, -4};
  }
  clear_mb_motion(at(4));  // blocks x 4..7, y 4..7
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 12; ++x) {
      const MotionRecord& r = motion_.rows[y][x];
      // The picture has 12 x 8 blocks and the macroblock starts at (4, 4). It reaches the last
      // row, so no upper limit for y is needed.
      const bool inside = x >= 4 && x < 8 && y >= 4;
      EXPECT_EQ(r.ref_pic[0], inside ? nullptr : &ref);
      EXPECT_EQ(r.ref_pic[1], inside ? nullptr : &ref);
      // No reference is expressed by the index -1 together with a null picture; 0 would be a valid
      // index into a reference list.
      EXPECT_EQ(r.ref_idx[0], inside ? -1 : 2);
      EXPECT_EQ(r.ref_idx[1], inside ? -1 : 2);
      EXPECT_EQ(r.mv[1].mv_y, inside ? 0 : -4);
      EXPECT_EQ(r.mv[0].mv_x, inside ? 0 : 3);
    }
}

TEST_F(MbLayer, FieldFlagInferredFromLeftThenUpperPair) {
  make(2, 4, P_SLICE, true);  // pairs 0 1 / 2 3
  // All macroblocks share one slice number, since a neighbour from another slice would not be
  // available for the inference.
  for (int i = 0; i < 8; ++i) mbs_[i].slice_number = 0;
  auto infer = [this](int addr) {
    Macroblock* m = &mbs_[addr];
    m->parent_slice = slice_.get();
    m->p_Vid = vid_.get();
    m->mb_addr = addr;
    // The neighbours must be derived before the inference, which depends on their availability.
    // The 7 set next can not remain, as the expected result is 0 or 1.
    set_mb_neighbours(m);
    m->mb_field_decoding_flag = 7;
    infer_field_flag(m);
    return m->mb_field_decoding_flag;
  };
  EXPECT_EQ(infer(0), 0);              // no neighbour
  mbs_[0].mb_field_decoding_flag = 1;  // pair 0
  // This call also leaves the value 1 in macroblock 2, the top of pair 1. The last check relies on
  // it, because pair 1 is the upper neighbour of pair 3.
  EXPECT_EQ(infer(2), 1);              // left: pair 0
  EXPECT_EQ(infer(4), 1);              // upper: pair 0
  // Overwrites the 1 that infer(4) has just stored, so the left neighbour of pair 3 becomes a
  // frame pair.
  mbs_[4].mb_field_decoding_flag = 0;
  EXPECT_EQ(infer(6), 0);  // left: pair 2 frame, though the upper pair is field
}

// ---------------------------------------------------------------- intra modes

// An intra 4x4 macroblock at address 4 (centre of 3 x 3) whose left
// neighbours hold mode 3 and upper neighbours mode 7.
class IntraModes : public MbLayer {
 protected:
  Macroblock* centre(int slice_type = I_SLICE, int chroma_format = 1) {
    make(3, 3, slice_type, false, chroma_format);
    // Puts the nine macroblocks in one slice, so the centre has all its neighbours available until
    // a test changes that.
    for (int i = 0; i < 9; ++i) mbs_[i].slice_number = 0;
    // Only the blocks next to macroblock 4 matter: column 3 to its left and row 3 above it. With
    // modes 3 and 7 the predicted mode of the first block is min(3, 7) = 3.
    for (int y = 4; y < 8; ++y) modes_.rows[y][3] = 3;
    for (int x = 4; x < 8; ++x) modes_.rows[3][x] = 7;
    Macroblock* m = at(4);
    m->mb_type = slice_type == SI_SLICE ? 1 : 0;
    if (slice_type == SI_SLICE)
      translate_mb_type_si(m);
    else
      translate_mb_type_i(m);
    return m;
  }
  // Returns the modes of the 16 blocks in picture order, row by row, which differs from the order
  // in which they are coded.
  std::vector<int> block_modes() {
    std::vector<int> v;
    for (int y = 4; y < 8; ++y)
      for (int x = 4; x < 8; ++x) v.push_back(modes_.rows[y][x]);
    return v;
  }
};

// Writes the mode syntax: a 1 bit accepts the predicted mode, a 0 bit is followed by a three-bit
// remaining mode. The first block uses first_rem, or the prediction when it is negative; the other
// blocks accept theirs.
Bits first_then_predicted(int first_rem, int blocks) {
  Bits b;
  if (first_rem < 0)
    b.u(1, 1);
  else
    b.u(1, 0).u(3, first_rem);
  for (int i = 1; i < blocks; ++i) b.u(1, 1);
  return b;
}

TEST_F(IntraModes, PredictedFromTheSmallerNeighbourMode) {
  Macroblock* m = centre();
  load(first_then_predicted(3, 16).ue(2));  // remaining mode 3 >= predicted 3: mode 4
  read_intra_pred_modes(m);
  // The 4 of the first block spreads along the top row, where each block has 4 to its left and 7
  // above. In the rows below, the left neighbour's 3 is smaller than the 4 above, so 3 spreads
  // instead.
  EXPECT_EQ(block_modes(), (std::vector<int>{4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}));
  EXPECT_EQ(m->chroma_pred_mode, 2);
  // The first block takes 1 + 3 bits, the other fifteen one bit each, and the chroma mode 2 is a
  // three-bit Exp-Golomb code: 22 bits in all.
  EXPECT_EQ(streams_[0].bit_pos, 4 + 15 + 3);

  m = centre();
  load(first_then_predicted(2, 16).ue(0));  // below the prediction: used as it is
  read_intra_pred_modes(m);
  EXPECT_EQ(modes_.rows[4][4], 2);
  m = centre();
  load(first_then_predicted(-1, 16).ue(0));
  read_intra_pred_modes(m);
  EXPECT_EQ(modes_.rows[4][4], 3);
}

TEST_F(IntraModes, UnavailableNeighboursPredictDc) {
  make(3, 3, I_SLICE);
  Macroblock* m = at(0);
  m->mb_type = 0;
  translate_mb_type_i(m);
  load(first_then_predicted(-1, 16).ue(1));
  read_intra_pred_modes(m);
  // Macroblock 0 has neither a left nor an upper neighbour, so the prediction falls back to mode
  // 2, DC.
  EXPECT_EQ(modes_.rows[0][0], 2);

  // Under constrained intra prediction an inter neighbour does not count.
  m = centre();
  pps_->constrained_intra_pred_flag = 1;
  // Macroblock 3 is the left neighbour of the centre. Marking it as not intra makes it unavailable
  // once the constrained flag is set.
  intra_block_[3] = 0;
  load(first_then_predicted(-1, 16).ue(1));
  read_intra_pred_modes(m);
  EXPECT_EQ(modes_.rows[4][4], 2);
  EXPECT_EQ(modes_.rows[4][5], 2);  // left: block (0, 0) with mode 2, up 7

  // A neighbour in another slice does not count.
  m = centre();
  mbs_[1].slice_number = 5;
  // The slice number of the upper macroblock was changed after centre() had derived the
  // neighbours, so they must be derived again. The left mode 3 is still available, but one missing
  // neighbour is enough to predict DC.
  set_mb_neighbours(m);
  load(first_then_predicted(-1, 16).ue(1));
  read_intra_pred_modes(m);
  EXPECT_EQ(modes_.rows[4][4], 2);
}

TEST_F(IntraModes, DepthSlicesWithPsipAlwaysPredictDc) {
  Macroblock* m = centre();
  slice_->psip_enabled = 1;
  load(first_then_predicted(2, 16).ue(0));  // 2 >= 2: mode 3
  read_intra_pred_modes(m);
  EXPECT_EQ(modes_.rows[4][4], 3);
  // The prediction is 2 for each block, whatever its neighbours hold. From the neighbours this
  // last block would get 3, as in the first test of this group.
  EXPECT_EQ(modes_.rows[7][7], 2);
}

TEST_F(IntraModes, SiNeighboursCountAsUnavailableForIntra4x4) {
  Macroblock* m = centre(SI_SLICE);
  EXPECT_EQ(m->mb_type, INTRA4x4);
  // The mark in the SI map is enough; the stored mode 3 of that neighbour is no longer used and
  // the block predicts DC.
  siblock_.rows[1][0] = 1;  // the left macroblock is an SI macroblock
  load(first_then_predicted(-1, 16).ue(0));
  read_intra_pred_modes(m);
  EXPECT_EQ(modes_.rows[4][4], 2);
}

TEST_F(IntraModes, EightByEightBlocksTakeOneModeEach) {
  Macroblock* m = centre();
  // Replaces the 4x4 modes that the type translation has set, so the macroblock is read as four
  // 8x8 blocks with four mode codes instead of sixteen.
  memset(m->partition_mode, INTRA8x8, 4);
  load(Bits{}.u(1, 0).u(3, 5).u(1, 1).u(1, 1).u(1, 0).u(3, 0).ue(3));
  read_intra_pred_modes(m);
  // Block 0: 5 >= min(3, 7) gives 6. Block 1: left 6, up 7: 6. Block 2:
  // left 3, up 6: 3. Block 3: coded 0 below min(3, 6).
  EXPECT_EQ(block_modes(), (std::vector<int>{6, 6, 6, 6, 6, 6, 6, 6, 3, 3, 0, 0, 3, 3, 0, 0}));
  EXPECT_EQ(m->chroma_pred_mode, 3);
}

TEST_F(IntraModes, ChromaModeOnlyFor420And422) {
  for (int format : {0, 2, 3}) {
    Macroblock* m = centre(I_SLICE, format);
    load(first_then_predicted(-1, 16).ue(1));
    read_intra_pred_modes(m);
    // Sixteen flag bits are read for the luma modes. Only 4:2:2 reads the three-bit chroma mode
    // after them; monochrome and 4:4:4 leave it in the stream.
    EXPECT_EQ(streams_[0].bit_pos, format == 2 ? 16 + 3 : 16) << format;
  }
  // An I16MB macroblock reads no NxN modes but its chroma mode.
  Macroblock* m = centre();
  // Raw type 3 is a 16x16 intra type, whose luma mode is part of the type. The stream therefore
  // starts directly with the chroma mode.
  m->mb_type = 3;
  translate_mb_type_i(m);
  load(Bits{}.ue(3));
  read_intra_pred_modes(m);
  EXPECT_EQ(m->chroma_pred_mode, 3);
  // An inter macroblock reads nothing.
  m = centre(P_SLICE);
  m->mb_type = 1;
  // centre() has already translated the macroblock as intra, so the flag must be taken back before
  // it is made a P macroblock.
  m->is_intra_mb = 0;
  translate_mb_type_p(m);
  load(Bits{}.ue(3));
  read_intra_pred_modes(m);
  EXPECT_EQ(streams_[0].bit_pos, 0);
}

TEST_F(IntraModes, IllegalChromaModeEndsTheRun) {
  Macroblock* m = centre();
  // The legal chroma modes are 0 to 3, so 4 is the first bad one. Here the run ends with code 600,
  // seen as 600 & 255 = 88.
  load(first_then_predicted(-1, 16).ue(4));
  EXPECT_EXIT(read_intra_pred_modes(m), ExitedWithCode(600 & 255),
              "illegal chroma intra pred mode!");
}

// ---------------------------------------------------------------- I_PCM

TEST_F(MbLayer, PcmSamplesAfterAlignment) {
  // Offset 0 starts on a byte boundary and must skip nothing, offset 3 must skip the remaining
  // five bits of the first byte.
  for (int offset : {0, 3}) {
    make(2, 2, I_SLICE);
    Bits b;
    b.u(offset, 0);
    if (offset) b.u(8 - offset, 0x1f);  // alignment bits, value ignored
    // 256 luma and two times 64 chroma samples, each holding its running number modulo 256, so the
    // value tells from which place in the stream a sample came.
    for (int i = 0; i < 256 + 128; ++i) b.u(8, i & 255);
    load(b);
    streams_[0].bit_pos = offset;
    read_ipcm_samples(slice_.get(), &parts_[0]);
    SCOPED_TRACE(offset);
    // For offset 3 the position is 8 + 3072 = 3080 bits, one whole byte for the start and its
    // alignment and then 384 samples.
    EXPECT_EQ(streams_[0].bit_pos, (offset ? 8 : 0) + 8 * 384);
    EXPECT_EQ(coeffs_[0].rows[0][0], 0);
    EXPECT_EQ(coeffs_[0].rows[15][15], 255);
    EXPECT_EQ(coeffs_[1].rows[0][0], 0);  // sample 256
    // The last sample of the first chroma plane is number 319, or 63 modulo 256. The second plane
    // starts at 320, so its entry (0, 1) is 321 and holds 65.
    EXPECT_EQ(coeffs_[1].rows[7][7], 63);
    EXPECT_EQ(coeffs_[2].rows[0][1], 65);
    EXPECT_EQ(coeffs_[2].rows[7][7], 127);
  }
  // Monochrome: luma only.
  make(2, 2, I_SLICE, false, 0);
  Bits b;
  // Offers more samples than a monochrome macroblock has. Reading must stop after 256 of them and
  // leave the chroma planes untouched.
  for (int i = 0; i < 300; ++i) b.u(8, 1);
  load(b);
  read_ipcm_samples(slice_.get(), &parts_[0]);
  EXPECT_EQ(streams_[0].bit_pos, 8 * 256);
  EXPECT_EQ(coeffs_[1].rows[0][0], 0);
}

TEST_F(MbLayer, PcmDefaultsWhenPartitionBIsMissing) {
  make(2, 2, I_SLICE, false, 2);
  vid_->dc_default_value[1] = 100;  // distinct per plane
  vid_->dc_default_value[2] = 110;
  fill_ipcm_defaults(at(0));
  // The luma default for 8-bit samples is the middle grey 128, and the whole 16 x 16 block gets
  // it.
  for (int v : coeffs_[0].data) ASSERT_EQ(v, 128);
  // Row 15 is the last line of a 4:2:2 chroma block and column 7 its last column, so the fill must
  // cover 16 lines, not 8.
  EXPECT_EQ(coeffs_[1].rows[15][7], 100);
  EXPECT_EQ(coeffs_[2].rows[0][0], 110);
  EXPECT_EQ(coeffs_[1].rows[0][8], 0);  // outside the 8 x 16 chroma block
}

TEST_F(MbLayer, PartitionRestartNeedsAKnownMode) {
  make(2, 2, I_SLICE);
  // Mode 1 must pass without ending the run; mode 2 is then refused.
  slice_->data_partition_mode = 1;
  init_partition_decoders(slice_.get());
  slice_->data_partition_mode = 2;
  // The message goes to standard output, but the death test compares standard error. The child
  // therefore redirects descriptor 1 to descriptor 2 before the call.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        init_partition_decoders(slice_.get());
      },
      ExitedWithCode(1), "Partition Mode is not supported");
}

}  // namespace
