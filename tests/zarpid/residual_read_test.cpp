// Residual reading of CAVLC macroblocks: where each coefficient lands and
// with which dequantisation (intra 16x16 DC and AC, 4x4 and 8x8 luma, 4:2:0
// and 4:2:2 chroma DC and AC, 4:4:4 planes), frame and field scans, the
// coded-block bits and counts, when transform_size_8x8_flag is read, SP and
// lossless macroblocks, and lost partitions.
#include "residual_read.h"

#include <gtest/gtest.h>

#include "h264_reference.h"
#include "parse_fixture.h"
#include "quant_common.h"
#include "scan_tables.h"
#include "vlc_tables.h"

namespace {

using parsetest::BlockWriter;
using parsetest::Bits;
using parsetest::ParseFixture;

Bits& cbp(Bits& b, int pattern, bool intra = false, bool luma_only = false) {
  if (luma_only)
    return b.ue(cbp_code_num_of_pattern_400_444[intra ? CBP_INTRA : CBP_INTER][pattern]);
  return b.ue(cbp_code_num_of_pattern_420_422[intra ? CBP_INTRA : CBP_INTER][pattern]);
}

// A block of max_coeff coefficients holding `level` at scan position pos
// (counted from the block's first), with nC 0.
Bits& block(Bits& b, int max_coeff, int pos, int level) {
  std::vector<int> c((size_t)max_coeff, 0);
  if (pos >= 0) c[(size_t)pos] = level;
  BlockWriter{0, max_coeff}.append(b, c);
  return b;
}
Bits& empty_blocks(Bits& b, int n) {
  for (int k = 0; k < n; ++k) b.s("1");
  return b;
}

int norm4(int rem, int row, int col) { return h264::norm_adjust_4x4(rem, row, col); }
int norm8(int rem, int row, int col) { return h264::norm_adjust_8x8(rem, row, col); }

class ResidualRead : public ParseFixture {};

// ---------------------------------------------------------------- luma

// I_16x16_0_0_1 at QP 28: one DC level spreads to all 16 DC positions
// (Hadamard, then x d << 4 + 32 >> 6); an AC level of block 0 at its first
// AC position; the DC count is replaced by block 0's.
TEST_F(ResidualRead, Intra16x16DcAndAc) {
  make(1, 1, I_SLICE);
  Bits b;
  b.ue(13).ue(0).se(0);
  block(b, 16, 0, 3);   // DC
  block(b, 15, 0, -2);  // AC of block 0: scan position 1
  empty_blocks(b, 15);
  load(b);
  Macroblock* mb = read(0);
  EXPECT_EQ(bit_pos(), b.size());
  EXPECT_EQ(mb->cbp, 15);
  const int d_dc = 16 * norm4(4, 0, 0);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(coeffs(0)[4 * j][4 * i], ((3 * d_dc << 4) + 32) >> 6) << j << "," << i;
  const int x = frame_scan_4x4[1][0], y = frame_scan_4x4[1][1];
  EXPECT_EQ(coeffs(0)[y][x], ((-2 * 16 * norm4(4, y, x) << 4) + 8) >> 4);
  EXPECT_EQ(mb->coded_block_bits[0], 1);
  EXPECT_EQ(counts(0)[0][0][0], 1);
  EXPECT_EQ(counts(0)[0][1][1], 0);
}

// P_L0_16x16 with luma cbp 1 and mb_qp_delta +2: the level of block (1, 1)
// lands at the frame or the field scan position, dequantised at QP 30 with
// the inter table; the counts of the 8x8 blocks without coefficients and of
// the chroma are cleared.
TEST_F(ResidualRead, InterLuma4x4FrameAndFieldScans) {
  ASSERT_NE(frame_scan_4x4[1][0], field_scan_4x4[1][0]);
  for (int field = 0; field < 2; ++field) {
    SCOPED_TRACE(field ? "field picture" : "frame");
    make(1, 1, P_SLICE);
    slice_->structure = field ? TOP_FIELD : FRAME;
    Bits b;
    b.ue(0).ue(0).se(0).se(0);
    cbp(b, 1).se(2);
    empty_blocks(b, 3);
    block(b, 16, 1, 5);  // block (1, 1), nC 0
    load(b);
    memset(counts(0), 9, sizeof(byte[3][4][4]));
    Macroblock* mb = read(0);
    EXPECT_EQ(bit_pos(), b.size());
    EXPECT_EQ(mb->qp, 30);
    EXPECT_EQ(slice_->qp, 30);
    const byte(*scan)[2] = field ? field_scan_4x4 : frame_scan_4x4;
    const int x = scan[1][0], y = scan[1][1];
    EXPECT_EQ(coeffs(0)[4 + y][4 + x], ((5 * 16 * norm4(0, y, x) << 5) + 8) >> 4);
    EXPECT_EQ(mb->coded_block_bits[0], 1 << 5);
    EXPECT_EQ(counts(0)[0][1][1], 1);
    EXPECT_EQ(counts(0)[0][0][2], 0);
    EXPECT_EQ(counts(0)[0][3][3], 0);
    EXPECT_EQ(counts(0)[1][0][0], 0);
    EXPECT_EQ(counts(0)[2][1][1], 0);
  }
}

// 8x8 transform: the four interleaved parts of 8x8 block 1; the first level
// of part 2 is 8x8 scan position 4 x 1 + 2; the whole 8x8 block is marked.
TEST_F(ResidualRead, Luma8x8Interleaved) {
  make(1, 1, P_SLICE);
  slice_->transform_8x8_mode_flag = 1;
  Bits b;
  b.ue(0).ue(0).se(0).se(0);
  cbp(b, 2).s("1").se(0);
  empty_blocks(b, 2);
  block(b, 16, 1, -4);  // part 2
  empty_blocks(b, 1);   // part 3: nC (1 + 0 + 1) >> 1 = 1
  load(b);
  Macroblock* mb = read(0);
  EXPECT_EQ(bit_pos(), b.size());
  EXPECT_EQ(mb->luma_transform_size_8x8_flag, 1);
  const int x = frame_scan_8x8[6][0], y = frame_scan_8x8[6][1];
  EXPECT_EQ(residual(0)[y][8 + x], ((-4 * 16 * norm8(4, y, x) << 4) + 32) >> 6);
  EXPECT_EQ(mb->coded_block_bits[0], 51 << 2);
  EXPECT_EQ(counts(0)[0][1][2], 1);  // part 2 keeps its own count
  EXPECT_EQ(counts(0)[0][0][2], 0);
}

// transform_size_8x8_flag of inter macroblocks: read only with luma
// coefficients, no sub-partition below 8x8 and direct 8x8 inference for
// B_Direct_16x16.
TEST_F(ResidualRead, WhenTheTransformFlagIsRead) {
  struct Case {
    const char* name;
    int slice_type;
    int direct_8x8;
    Bits header;  // up to the cbp
    bool read;
  };
  Bits p16x8;
  p16x8.ue(0).ue(1).se(0).se(0).se(0).se(0);
  Bits p8x8_small;
  p8x8_small.ue(0).ue(3).ue(0).ue(0).ue(1).ue(0);
  for (int k = 0; k < 5; ++k) p8x8_small.se(0).se(0);
  Bits direct;
  direct.ue(0).ue(0);
  const Case cases[] = {
      {"P 16x8", P_SLICE, 1, p16x8, true},
      {"P 8x8 with an 8x4 block", P_SLICE, 1, p8x8_small, false},
      {"B direct, 8x8 inference", B_SLICE, 1, direct, true},
      {"B direct, 4x4 inference", B_SLICE, 0, direct, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(1, 1, c.slice_type);
    sps_->direct_8x8_inference_flag = c.direct_8x8;
    slice_->transform_8x8_mode_flag = 1;
    Bits b = c.header;
    cbp(b, 1);
    if (c.read) b.s("0");
    b.se(0);
    empty_blocks(b, 4);
    load(b);
    Macroblock* mb = read(0);
    EXPECT_EQ(bit_pos(), b.size());
    EXPECT_EQ(mb->luma_transform_size_8x8_flag, 0);
  }
}

// cbp 0 outside intra 16x16: no mb_qp_delta, the slice QP, counts cleared.
TEST_F(ResidualRead, NoCoefficients) {
  make(1, 1, P_SLICE);
  slice_->qp = 33;
  Bits b;
  b.ue(0).ue(0).se(0).se(0);
  cbp(b, 0);
  load(b);
  memset(counts(0), 9, sizeof(byte[3][4][4]));
  Macroblock* mb = read(0);
  EXPECT_EQ(bit_pos(), b.size());
  EXPECT_EQ(mb->qp, 33);
  EXPECT_EQ(mb->cbp, 0);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(counts(0)[p][2][3], 0);
}

// ---------------------------------------------------------------- chroma

// 4:2:0 chroma DC: 2x2 Hadamard and (d x f << qp_per) >> 5; raw levels in
// SP macroblocks, chosen by the slice's own type; Cb marks bits 16-19.
TEST_F(ResidualRead, ChromaDc420) {
  for (int sp = 0; sp < 2; ++sp) {
    SCOPED_TRACE(sp ? "SP slice" : "P slice");
    make(1, 1, sp ? SP_SLICE : P_SLICE);
    vid_->current_slice_type = sp ? P_SLICE : SP_SLICE;  // the header read last
    Bits b;
    b.ue(0).ue(0).se(0).se(0);
    cbp(b, 16).se(0);
    const std::vector<int> dc = {4, 0, -1, 2};
    BlockWriter{4, 4}.append(b, dc);
    b.s("01");  // Cr: empty
    load(b);
    Macroblock* mb = read(0);
    EXPECT_EQ(bit_pos(), b.size());
    EXPECT_EQ(mb->coded_block_bits[0], 0xfLL << 16);
    int** cb = coeffs(1);
    const int got[4] = {cb[0][0], cb[0][4], cb[4][0], cb[4][4]};
    if (sp) {
      for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], dc[(size_t)k]);
    } else {
      const int f[4] = {4 + 0 - 1 + 2, 4 - 0 - 1 - 2, 4 + 0 + 1 - 2, 4 - 0 + 1 + 2};
      const int qp = mb->scaled_qp[1];
      const int d = 16 * norm4(qp % 6, 0, 0);
      for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], (f[k] * d << (qp / 6)) >> 5) << k;
    }
    EXPECT_EQ(coeffs(2)[0][0], 0);
  }
}

// 4:2:2: the DC of Cr at QP + 3 (a level at scan position 2 is column 1,
// row 0) and an AC level of Cr's lower 8x8 block, block (1, 2), bit 29.
TEST_F(ResidualRead, Chroma422DcAndAc) {
  make(1, 1, P_SLICE, 2);
  Bits b;
  b.ue(0).ue(0).se(0).se(0);
  cbp(b, 32).se(0);
  b.s("1");  // Cb DC: empty (4:2:2 table)
  BlockWriter{5, 8}.append(b, {0, 0, 6, 0, 0, 0, 0, 0});
  empty_blocks(b, 4 + 4 + 4 + 1);  // Cb, Cr upper, then Cr (0, 2)
  block(b, 15, 0, 7);              // Cr (1, 2)
  empty_blocks(b, 2);
  load(b);
  Macroblock* mb = read(0);
  EXPECT_EQ(bit_pos(), b.size());
  const int qp = mb->qp_chroma[1] + 3;
  const int d = 16 * norm4(qp % 6, 0, 0);
  int** cr = coeffs(2);
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(cr[4 * r][0], ((6 * d << (qp / 6)) + 32) >> 6) << r;
    EXPECT_EQ(cr[4 * r][4], ((-6 * d << (qp / 6)) + 32) >> 6) << r;
  }
  const int x = frame_scan_4x4[1][0], y = frame_scan_4x4[1][1];
  const int qac = mb->scaled_qp[2];
  EXPECT_EQ(cr[8 + y][4 + x],
            ((7 * 16 * norm4(qac % 6, y, x) << (qac / 6)) + 8) >> 4);
  EXPECT_EQ(mb->coded_block_bits[0], (0xffLL << 24) | (1LL << 29));
  EXPECT_EQ(counts(0)[1][2][3], 1);  // Cr column 3, row 2
}

// 4:4:4: Cb and Cr are read like luma, with their own DC, counts and QP.
TEST_F(ResidualRead, Planes444) {
  make(1, 1, I_SLICE, 3);
  Bits b;
  b.ue(13).se(0);  // no chroma prediction mode in 4:4:4
  block(b, 16, -1, 0);
  empty_blocks(b, 16);  // luma
  block(b, 16, 0, 2);   // Cb DC
  empty_blocks(b, 16);
  block(b, 16, -1, 0);  // Cr DC
  block(b, 15, 2, 1);   // Cr block 0
  empty_blocks(b, 15);
  load(b);
  Macroblock* mb = read(0);
  EXPECT_EQ(bit_pos(), b.size());
  const int qp = mb->scaled_qp[1];
  const int d = 16 * norm4(qp % 6, 0, 0);
  EXPECT_EQ(coeffs(1)[12][12], ((2 * d << (qp / 6)) + 32) >> 6);
  EXPECT_EQ(coeffs(0)[0][0], 0);
  const int x = frame_scan_4x4[3][0], y = frame_scan_4x4[3][1];
  EXPECT_EQ(coeffs(2)[y][x], ((16 * norm4(mb->scaled_qp[2] % 6, y, x) << (mb->scaled_qp[2] / 6)) + 8) >> 4);
  EXPECT_EQ(mb->coded_block_bits[2], 1);
  EXPECT_EQ(counts(0)[2][0][0], 1);
  EXPECT_EQ(counts(0)[1][0][0], 0);
}

// ---------------------------------------------------------------- special cases

// Lossless (QP'Y 0 with the bypass flag): levels are stored as read, the
// chroma DC untransformed.
TEST_F(ResidualRead, LosslessLevelsAreRaw) {
  make(1, 1, P_SLICE);
  sps_->lossless_qpprime_flag = 1;
  slice_->qp = 0;
  Bits b;
  b.ue(0).ue(0).se(0).se(0);
  cbp(b, 17).se(0);
  block(b, 16, 4, -9);
  empty_blocks(b, 3);
  BlockWriter{4, 4}.append(b, {0, 3, 0, 0});
  b.s("01");
  load(b);
  Macroblock* mb = read(0);
  EXPECT_EQ(bit_pos(), b.size());
  EXPECT_EQ(mb->is_lossless, 1);
  EXPECT_EQ(coeffs(0)[frame_scan_4x4[4][1]][frame_scan_4x4[4][0]], -9);
  EXPECT_EQ(coeffs(1)[0][4], 3);
  EXPECT_EQ(coeffs(1)[0][0], 0);
}

// Data partitioning: inter macroblocks whose partition C is missing drop
// their residual; an intra macroblock next to them inherits the loss unless
// constrained intra prediction is on.
TEST_F(ResidualRead, LostPartitions) {
  for (int constrained = 0; constrained < 2; ++constrained) {
    SCOPED_TRACE(constrained ? "constrained intra" : "unconstrained");
    make(3, 1, P_SLICE);
    slice_->data_partition_mode = 1;
    slice_->partition_c_missing = 1;
    pps_->constrained_intra_pred_flag = constrained;
    Bits a;
    for (int n = 0; n < 2; ++n) {
      a.ue(0).ue(0).se(0).se(0);
      cbp(a, 1).se(0);
    }
    // macroblock 2: I_NxN, its residual in partition B
    a.ue(0).ue(5);
    for (int k = 0; k < 16; ++k) a.s("1");
    a.ue(0);
    cbp(a, 1, true).se(0);
    load(a, 0);
    Bits bb;
    block(bb, 16, 0, 1);
    empty_blocks(bb, 3);
    load(bb, 1);
    EXPECT_EQ(read_slice(0), 3);
    EXPECT_EQ(bit_pos(0), a.size());
    for (int n = 0; n < 2; ++n) {
      EXPECT_EQ(mbs_[n].lost_partition_flag, 1);
      EXPECT_EQ(mbs_[n].cbp, 0);
    }
    EXPECT_EQ(mbs_[2].lost_partition_flag, constrained ? 0 : 1);
    EXPECT_EQ(mbs_[2].cbp, constrained ? 1 : 0);
    EXPECT_EQ(bit_pos(1), constrained ? bb.size() : 0);
  }
}

}  // namespace
