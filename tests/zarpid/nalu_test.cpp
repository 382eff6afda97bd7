#include "nalu.h"

#include <gtest/gtest.h>

#include <vector>

#include "cavlc_writer.h"
#include "vlc.h"

namespace {

using Bytes = std::vector<byte>;
using cavlctest::BitBuffer;

TEST(EmulationPrevention, Removal) {
  struct Case {
    const char* what;
    Bytes in;  // header byte first; removal starts after it
    int result;
    Bytes out;
  };
  const Case cases[] = {
      {"03 before 01", {0x65, 0x00, 0x00, 0x03, 0x01}, 4, {0x65, 0x00, 0x00, 0x01}},
      {"03 at the end", {0x65, 0x00, 0x00, 0x03}, 3, {0x65, 0x00, 0x00}},
      {"two in a row",
       {0x65, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x02},
       6,
       {0x65, 0x00, 0x00, 0x00, 0x00, 0x02}},
      {"03 03", {0x65, 0x00, 0x00, 0x03, 0x03}, 4, {0x65, 0x00, 0x00, 0x03}},
      {"no zeros", {0x65, 0x01, 0x03, 0x03}, 4, {0x65, 0x01, 0x03, 0x03}},
      {"the header byte is not counted", {0x00, 0x00, 0x03, 0x05}, 4, {0x00, 0x00, 0x03, 0x05}},
      {"00 00 02", {0x65, 0x00, 0x00, 0x02}, -1, {}},
      {"00 00 00", {0x65, 0x00, 0x00, 0x00}, -1, {}},
      {"00 00 03 04", {0x65, 0x00, 0x00, 0x03, 0x04}, -1, {}},
      {"header only", {0x65}, 1, {0x65}},
  };
  for (const Case& c : cases) {
    Bytes buf = c.in;
    const int n = remove_emulation_prevention(buf.data(), (int)buf.size(), 1);
    EXPECT_EQ(n, c.result) << c.what;
    if (n >= 0) {
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), c.out) << c.what;
    }
  }
  byte one = 0x65;
  EXPECT_EQ(remove_emulation_prevention(&one, 0, 1), 0);  // end before begin
}

TEST(EmulationPrevention, StopBit) {
  const Bytes a = {0x12, 0x80};
  EXPECT_EQ(find_rbsp_stop_bit(a.data(), 2), 2);
  const Bytes b = {0x12, 0x01, 0x00, 0x00};
  EXPECT_EQ(find_rbsp_stop_bit(b.data(), 4), 2);
  const Bytes c = {0x00, 0x00, 0x00};
  testing::internal::CaptureStdout();
  EXPECT_EQ(find_rbsp_stop_bit(c.data(), 3), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Panic: All zero data sequence in RBSP"),
            std::string::npos);
  testing::internal::CaptureStdout();
  EXPECT_EQ(find_rbsp_stop_bit(c.data(), 0), 0);
  testing::internal::GetCapturedStdout();
}

TEST(NalHeader, ExtensionReaders) {
  using Fields = std::vector<int>;  // the header's fields in the order given
  // svc_extension_flag 0, then non_idr 1, priority 5, view_id 513, temporal 3,
  // anchor 1, inter_view 0, reserved 1.
  BitBuffer mvc("0 1 000101 1000000001 011 1 0 1");
  Bitstream& bs = mvc.bs;
  EXPECT_EQ(read_flag_element("svc_extension_flag", &bs), 0);
  NalUnitHeaderMvcExt m{};
  read_nal_header_mvc_extension(&m, &bs);
  EXPECT_EQ(Fields({m.non_idr_flag, m.priority_id, m.view_id, m.temporal_id, m.anchor_pic_flag,
                    m.inter_view_flag, m.reserved_one_bit}),
            Fields({1, 5, 513, 3, 1, 0, 1}));
  EXPECT_EQ(bs.bit_pos, 24);

  // svc_extension_flag 1, view_idx 7, depth 1, non_idr 0, temporal 2, anchor 0, inter_view 1.
  BitBuffer dv("1 00000111 1 0 010 0 1");
  Bitstream& b3 = dv.bs;
  EXPECT_EQ(read_flag_element("svc_extension_flag", &b3), 1);
  NalUnitHeader3dvExt d{};
  read_nal_header_3dv_extension(&d, &b3);
  EXPECT_EQ(Fields({d.view_idx, d.depth_flag, d.non_idr_flag, d.temporal_id, d.anchor_pic_flag,
                    d.inter_view_flag}),
            Fields({7, 1, 0, 2, 0, 1}));
  EXPECT_EQ(b3.bit_pos, 16);

  // A reserved bit of 0 is reported and reading goes on.
  mvc.data[2] &= 0xfe;
  bs.bit_pos = 1;
  testing::internal::CaptureStdout();
  read_nal_header_mvc_extension(&m, &bs);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("reserved_one_bit is not 1"),
            std::string::npos);
  EXPECT_EQ(m.reserved_one_bit, 0);
}

TEST(NalHeader, ZeroByteWarnings) {
  VideoParams vid{};
  NalUnit n{};
  struct Step {
    int type;
    int startcode;
    bool vcl;  // checked as a slice (else as the non-VCL check of every unit)
    bool warns;
  };
  // Parameter sets with 3-byte start codes warn; the first slice after them
  // continues the count; each later slice starts it again; a delimiter starts
  // a new access unit.
  const Step steps[] = {
      {7, 3, false, true},  {8, 3, false, true},  {8, 4, false, false}, {6, 3, false, false},
      {5, 3, true, false},  {1, 3, true, true},   {9, 3, false, true},  {1, 4, true, false},
      {1, 3, true, true},   {1, 3, false, false}, {1, 0, true, false},
  };
  int i = 0;
  for (const Step& s : steps) {
    n.nal_unit_type = s.type;
    n.startcodeprefix_len = s.startcode;
    testing::internal::CaptureStdout();
    if (s.vcl) check_zero_byte_vcl(&vid, &n);
    else check_zero_byte_non_vcl(&vid, &n);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("zero_byte shall exist") != std::string::npos, s.warns) << "step " << i;
    ++i;
  }
}

}  // namespace
