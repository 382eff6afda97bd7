#include "vlc.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cavlc_writer.h"

namespace {

using ::testing::ExitedWithCode;

using cavlctest::BitBuffer;
using cavlctest::Bits;

TEST(BitReaders, ExpGolombValues) {
  struct Case {
    const char* bits;
    int ue;
    int se;
    int len;
  };
  const Case cases[] = {
      {"1", 0, 0, 1},         {"010", 1, 1, 3},       {"011", 2, -1, 3},
      {"00100", 3, 2, 5},     {"00111", 6, -3, 5},    {"0001000", 7, 4, 7},
      {"000010001", 16, -8, 9},
  };
  for (const Case& c : cases) {
    BitBuffer u(c.bits), s(c.bits);
    EXPECT_EQ(read_ue_element("ue", &u.bs), c.ue) << c.bits;
    EXPECT_EQ(u.bs.bit_pos, c.len) << c.bits;
    EXPECT_EQ(read_se_element("se", &s.bs), c.se) << c.bits;
    EXPECT_EQ(s.bs.bit_pos, c.len) << c.bits;
  }
}

TEST(BitReaders, ReadsPastTheEndGiveZeroWithoutMoving) {
  // 0001 in the last byte: the info bits would run into the byte after it.
  BitBuffer a("11110001");
  a.bs.bit_pos = 4;
  EXPECT_EQ(read_ue_element("ue", &a.bs), 0);
  EXPECT_EQ(a.bs.bit_pos, 4);
  // An all-zero tail: no 1 bit before the end.
  BitBuffer b("10000000");
  b.bs.bit_pos = 1;
  EXPECT_EQ(read_se_element("se", &b.bs), 0);
  EXPECT_EQ(b.bs.bit_pos, 1);
  // u(1) beyond the bound of length x 8 + 7.
  BitBuffer c("1");
  c.bs.bit_pos = 15;
  EXPECT_EQ(read_flag_element("flag", &c.bs), 0);
  EXPECT_EQ(c.bs.bit_pos, 15);
}

TEST(BitReaders, FixedLengthBound) {
  // u(3) starting 2 bits before the end of the last byte reaches 1 bit past it.
  BitBuffer a("00000011");
  a.bs.bit_pos = 6;
  EXPECT_EQ(read_bits_element(3, "u3", &a.bs), 6);  // 11 then a padding 0
  EXPECT_EQ(a.bs.bit_pos, 9);
  BitBuffer b("1110");
  EXPECT_EQ(read_signed_bits_element(4, "i4", &b.bs), -2);
  BitBuffer c("0110");
  EXPECT_EQ(read_signed_bits_element(4, "i4", &c.bs), 6);
  BitBuffer d(std::string(32, '1'));
  EXPECT_EQ((unsigned)read_bits_element(32, "u32", &d.bs), 0xffffffffu);
}

TEST(BitReaders, LongPrefixes) {
  // 31 zeros: the largest code; se stays in range, ue saturates.
  const std::string max_code = std::string(31, '0') + "1" + std::string(31, '1');
  BitBuffer u(max_code), s(max_code);
  EXPECT_EQ(read_ue_element("ue", &u.bs), INT_MAX);
  EXPECT_EQ(u.bs.bit_pos, 63);
  EXPECT_EQ(read_se_element("se", &s.bs), -(INT_MAX));  // code 2^32 - 2 is even
  const std::string odd = std::string(31, '0') + "1" + std::string(30, '1') + "0";
  BitBuffer so(odd);
  EXPECT_EQ(read_se_element("se", &so.bs), INT_MAX);  // code 2^32 - 3
  // 32 zeros: no such code number.
  BitBuffer z(std::string(32, '0') + "1" + std::string(32, '0'));
  int info = 0;
  EXPECT_EQ(read_exp_golomb_code(z.bs.streamBuffer, 0, &info, z.bs.length), -1);
  EXPECT_EQ(read_ue_element("ue", &z.bs), 0);
  EXPECT_EQ(z.bs.bit_pos, 0);
}

// The readers at every bit offset of a buffer of short and long codes, far
// from its end and close to it, against a bit-by-bit reading of the same
// rules: a code is there only when its last bit lies inside the data.
TEST(BitReaders, EveryOffsetAgreesWithABitByBitReading) {
  Bits b;
  for (int v : {0, 1, 2, 6, 7, 100, 5000, 1 << 20, (1 << 27) + 5, 3, 0, 0, (1 << 28) - 1})
    b.ue((uint64_t)v).zeros(v % 3);
  b.zeros(40).s("1").u(40, 0x5a5a5a5a5aull).zeros(29).s("1").u(29, 12345).s("0110");
  const std::vector<byte> data = b.bytes();
  const int bytes = b.length();
  auto bit = [&](int64_t p) { return (data[(size_t)(p >> 3)] >> (7 - (p & 7))) & 1; };
  for (int count : {bytes, bytes - 5, 9, 8}) {
    const int64_t end = (int64_t)count * 8;
    for (int pos = 0; pos < end + 3; ++pos) {
      // Exp-Golomb
      int zeros = 0;
      int64_t p = pos;
      while (p < end && !bit(p) && zeros <= 31) ++zeros, ++p;
      int expect_len = -1, expect_info = 0;
      if (p < end && zeros <= 31 && p + zeros < end) {
        expect_len = 2 * zeros + 1;
        for (int k = 1; k <= zeros; ++k) expect_info = (expect_info << 1) | bit(p + k);
      }
      int info = -7;
      ASSERT_EQ(read_exp_golomb_code(data.data(), pos, &info, count), expect_len)
          << "bytes " << count << " offset " << pos;
      if (expect_len > 0) {
        ASSERT_EQ(info, expect_info) << "bytes " << count << " offset " << pos;
      }
      // Fixed-length fields up to 32 bits within count x 8 + 7 bits.
      for (int n : {1, 3, 8, 13, 24, 31, 32}) {
        const int bound = count * 8 + 7;
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) v = (v << 1) | (uint32_t)bit(pos + k);
        int got = -7;
        const int len = read_bits_at(data.data(), pos, &got, bound, n);
        if (pos + n > bound) {
          ASSERT_EQ(len, -1);
        } else {
          ASSERT_EQ(len, n);
          ASSERT_EQ((uint32_t)got, v) << "bytes " << count << " offset " << pos << " bits " << n;
        }
      }
    }
  }
}

TEST(BitReaders, UsedBitsCountSuccessfulReads) {
  Decoder d{};
  Decoder* saved = p_Dec;
  p_Dec = &d;
  BitBuffer a("0101");
  read_ue_element("ue", &a.bs);
  read_flag_element("flag", &a.bs);
  EXPECT_EQ(d.used_bits, 4);
  a.bs.bit_pos = 100;
  read_ue_element("ue", &a.bs);
  EXPECT_EQ(d.used_bits, 4);
  p_Dec = saved;
}

TEST(BitReaders, MoreRbspData) {
  struct Case {
    const char* bits;
    int length;
    int pos;
    int expected;
  };
  const Case cases[] = {
      {"1010000010000000", 2, 8, 0},  // at the stop bit, zeros after it
      {"1010000011000000", 2, 8, 1},  // a set bit that is not the stop bit
      {"1010000001000000", 2, 8, 1},  // a 0 bit before the stop bit
      {"1010000010000000", 2, 9, 0},  // past the stop bit
      {"1010000010000000", 2, 3, 1},  // any byte before the last
      {"10000000", 1, 0, 0},          // the stop bit of a one-byte RBSP
      {"10000000", 1, 8, 0},          // past the last byte
      {"", 0, 0, 0},                  // no data at all
  };
  for (const Case& c : cases) {
    BitBuffer b(c.bits, c.length);
    EXPECT_EQ(has_more_rbsp_data(b.bs.streamBuffer, c.pos, c.length), c.expected)
        << c.bits << " @" << c.pos;
  }
}

TEST(BitReaders, EndOfSliceUsesPartitionA) {
  BitBuffer b("11000000");
  SliceDataPartition parts[3] = {};
  parts[0].bitstream = &b.bs;
  Slice slice{};
  slice.partArr = parts;
  slice.data_partition_mode = 1;
  b.bs.bit_pos = 0;
  EXPECT_EQ(readEndOfSlice_CAVLC(&slice), 0);
  b.bs.bit_pos = 1;
  EXPECT_EQ(readEndOfSlice_CAVLC(&slice), 1);
}

TEST(BitReaders, IntraPredModeAndFixedLength) {
  SyntaxElementData se{};
  BitBuffer a("1");
  EXPECT_EQ(readIntraNxNPredMode_CAVLC(&se, &a.bs), 1);
  EXPECT_EQ(se.value1, -1);
  EXPECT_EQ(se.len, 1);
  BitBuffer b("0101");
  EXPECT_EQ(readIntraNxNPredMode_CAVLC(&se, &b.bs), 1);
  EXPECT_EQ(se.value1, 5);
  EXPECT_EQ(se.len, 4);
  EXPECT_EQ(b.bs.bit_pos, 4);
  BitBuffer c("10000000");
  c.bs.bit_pos = 8;  // beyond the data
  EXPECT_EQ(readIntraNxNPredMode_CAVLC(&se, &c.bs), -1);
  EXPECT_EQ(c.bs.bit_pos, 8);

  BitBuffer d("1011");
  se.len = 3;
  EXPECT_EQ(readFixedLength_CAVLC(&se, &d.bs), 1);
  EXPECT_EQ(se.value1, 5);
  EXPECT_EQ(d.bs.bit_pos, 3);
  d.bs.bit_pos = 14;
  EXPECT_EQ(readFixedLength_CAVLC(&se, &d.bs), -1);
  EXPECT_EQ(d.bs.bit_pos, 14);
}

TEST(BitReaders, VlcElementMapping) {
  SyntaxElementData se{};
  se.element_mapping = map_se;
  BitBuffer a("00111");
  SliceDataPartition dp{};
  dp.bitstream = &a.bs;
  EXPECT_EQ(readPartitionElement_CAVLC(nullptr, &se, &dp), 1);
  EXPECT_EQ(se.value1, -3);
  EXPECT_EQ(se.len, 5);
  EXPECT_EQ(readVlcElement_CAVLC(&se, &a.bs), -1);  // nothing left
  EXPECT_EQ(a.bs.bit_pos, 5);
}

TEST(CbpMapping, ColumnsByChromaFormat) {
  struct Case {
    void (*map)(int, int, int*, int*);
    int first[3];  // patterns of code numbers 0, 1 and 2
  };
  const Case cases[] = {
      {map_cbp_intra_with_chroma, {47, 31, 15}},
      {map_cbp_inter_with_chroma, {0, 16, 1}},
      {map_cbp_intra_luma_only, {15, 0, 7}},
      {map_cbp_inter_luma_only, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    int v = -1, unused = 0;
    c.map(1, 0, &v, &unused);  // code 0
    EXPECT_EQ(v, c.first[0]);
    c.map(3, 0, &v, &unused);  // code 1
    EXPECT_EQ(v, c.first[1]);
    c.map(3, 1, &v, &unused);  // code 2
    EXPECT_EQ(v, c.first[2]);
  }
  int v = -1, unused = 0;
  map_cbp_inter_with_chroma(11, 16, &v, &unused);  // code 47, the last row
  EXPECT_EQ(v, 41);
  map_cbp_intra_luma_only(7, 8, &v, &unused);  // code 15
  EXPECT_EQ(v, 9);
}

TEST(CbpMapping, CodeBeyondTableEndsTheRun) {
  int v = 0, unused = 0;
  // code 48 = 2^5 + 17 - 1
  EXPECT_EXIT(map_cbp_inter_with_chroma(11, 17, &v, &unused), ExitedWithCode(500 & 255),
              "coded_block_pattern");
  EXPECT_EXIT(map_cbp_intra_luma_only(9, 1, &v, &unused), ExitedWithCode(500 & 255),
              "coded_block_pattern");
}

TEST(LoadRbsp, LengthFromStopBitAndZeroPadding) {
  std::vector<byte> buffer(64, 0xff);  // stale bytes from an earlier unit
  Bitstream bs{};
  bs.streamBuffer = buffer.data();
  bs.bit_pos = 17;
  bs.error_flag = 1;
  const byte rbsp[] = {0xa5, 0x80, 0x00, 0x00};
  load_rbsp(&bs, rbsp, 4);
  EXPECT_EQ(bs.length, 2);
  EXPECT_EQ(bs.rbsp_bytes, 2);
  EXPECT_EQ(bs.bit_pos, 0);
  EXPECT_EQ(bs.error_flag, 0);
  for (int i = 2; i < 4 + RBSP_PADDING; ++i) EXPECT_EQ(buffer[i], 0) << i;
  bs.bit_pos = 9;  // after the stop bit: a read into the padding gives zeros
  EXPECT_EQ(read_bits_element(6, "u6", &bs), 0);
}

// A partition buffer owned by the decoder grows for a longer RBSP and keeps
// the stop-bit length and the padding.
TEST(LoadRbsp, PartitionBufferGrows) {
  Bitstream bs{};
  bs.buffer_size = 32;
  bs.streamBuffer = (byte*)calloc(32, 1);
  std::vector<byte> rbsp(5000, 0x5a);
  rbsp.back() = 0x80;
  load_rbsp(&bs, rbsp.data(), (int)rbsp.size());
  EXPECT_GE(bs.buffer_size, 5000 + RBSP_PADDING);
  EXPECT_EQ(bs.length, 5000);
  EXPECT_EQ(memcmp(bs.streamBuffer, rbsp.data(), rbsp.size()), 0);
  for (int i = 0; i < RBSP_PADDING; ++i) EXPECT_EQ(bs.streamBuffer[5000 + i], 0) << i;
  free(bs.streamBuffer);
}

}  // namespace
