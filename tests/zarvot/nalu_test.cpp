/*
 * Drives the NAL unit code from the smallest step up: RBSP bytes are escaped, packed into a
 * NalUnit, written as Annex B or RTP, and the resulting files are parsed back and compared byte by
 * byte. Small parsers turn the output into units or packet records, so the bit counts the writers
 * return can be checked against what reached the file. The stream tests link a texture and a depth
 * component and call start_bitstream_output before terminate_bitstream_output, texture first,
 * because a depth component can share the texture's file. Failure paths use death tests, whose
 * statement runs in a child process, so its changes to the globals p_Enc, fatal_error_empty_dpb
 * and rtp_previous_frame_no, or to a fixture, do not reach the parent.
 */
#include "nalu.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "annexb.h"
#include "fatal.h"
#include "global.h"
#include "rtp.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<byte>;

// A file that cannot be opened gives an empty result, the same as an empty file, so a test
// expecting no bytes passes in both cases.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads back a stream that was just written through the same FILE. The rewind is also what lets an
// update stream change from writing to reading, and the position is left at the end.
Bytes read_stream(FILE* f) {
  fflush(f);
  rewind(f);
  Bytes out;
  int c;
  while ((c = fgetc(f)) != EOF) out.push_back((byte)c);
  return out;
}

// Looks for two zero bytes followed by 00, 01 or 02. The sequence 00 00 03 is accepted because
// that is the escape itself. Inputs under three bytes never enter the loop.
bool has_start_code_emulation(const Bytes& ebsp) {
  for (size_t i = 2; i < ebsp.size(); ++i)
    if (ebsp[i - 2] == 0 && ebsp[i - 1] == 0 && ebsp[i] <= 0x02) return true;
  return false;
}

// Allocates one byte more than the stated capacity and fills it with 0xEE, so a write past the
// worst case changes that guard byte and is reported. The extra byte also keeps the output pointer
// valid for an empty RBSP, whose capacity is 0.
Bytes prevent(const Bytes& rbsp) {
  Bytes out((size_t)emulation_prevention_capacity((int)rbsp.size()) + 1, 0xEE);
  const int len = insert_emulation_prevention_bytes(out.data(), rbsp.data(), (int)rbsp.size());
  EXPECT_EQ(out[(size_t)emulation_prevention_capacity((int)rbsp.size())], 0xEE) << "overrun";
  out.resize((size_t)len);
  return out;
}

// ---------------------------------------------------------------------------
// Emulation prevention and trailing bits
// ---------------------------------------------------------------------------

TEST(EmulationPrevention, InsertsBeforeEveryThirdByteUpToThree) {
  // The inserted 03 restarts the count of zeros. Six zeros become 00 00 03 00 00 03 00 00, with
  // the second escape after two more zeros, not after one. A 04 after two zeros needs no escape.
  struct {
    Bytes rbsp, ebsp;
  } cases[] = {
      {{0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00}},
      {{0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x01}},
      {{0x00, 0x00, 0x02}, {0x00, 0x00, 0x03, 0x02}},
      {{0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x03}},
      {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
      {{0x00, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x00, 0x01}},
      {{0x11, 0x00, 0x00}, {0x11, 0x00, 0x00}},  // trailing zeros get nothing
      {{0x00}, {0x00}},
      {{}, {}},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00}},
      {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x03, 0x00, 0x00, 0x03, 0x03}},
      {{0x00, 0x01, 0x00, 0x00, 0x01}, {0x00, 0x01, 0x00, 0x00, 0x03, 0x01}},
      {{0x00, 0x00, 0x80, 0x00, 0x00}, {0x00, 0x00, 0x80, 0x00, 0x00}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prevent(c.rbsp), c.ebsp) << ::testing::PrintToString(c.rbsp);
}

// Zeros need an escape before the third, fifth, seventh byte and so on, which is the densest case
// possible: 6 bytes grow by 2 to 8, and 64 bytes grow by 31 to 95. The capacity must match
// exactly, including 0 for an empty input.
TEST(EmulationPrevention, AllZerosReachTheWorstCaseSize) {
  for (int n = 0; n <= 64; ++n) {
    const Bytes ebsp = prevent(Bytes((size_t)n, 0));
    EXPECT_EQ((int)ebsp.size(), emulation_prevention_capacity(n)) << n;
  }
  // Ties the two constants together: the buffer size used for non-VCL units has to cover the
  // escaped form of the longest RBSP.
  EXPECT_GE(NONVCL_NALU_SIZE, emulation_prevention_capacity(MAXRBSPSIZE - 1));
}

TEST(EmulationPrevention, RandomRbspsRoundTripWithoutStartCodes) {
  // The fixed seed gives the same 300 inputs on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    Bytes rbsp(rng() % 200);
    // Uniform bytes would rarely hold two zeros in a row. Here nearly half the bytes are zero and
    // the rest lie between 1 and 4, so both escaped values and the unescaped 04 come up often.
    for (byte& b : rbsp)
      b = (rng() % 3 == 0) ? 0 : (byte)(rng() % 5);  // many zeros and small bytes
    const Bytes ebsp = prevent(rbsp);
    EXPECT_FALSE(has_start_code_emulation(ebsp));
    // The absence of start codes alone would also hold if bytes were lost or spare escapes added;
    // getting the input back rules out lost data.
    EXPECT_EQ(zartest::remove_emulation_prevention(ebsp), rbsp);
  }
}

TEST(TrailingBits, StopBitThenZerosCompleteTheByte) {
  // pending holds the bits written so far, right-aligned, and free_bits says how many are still
  // open. With 3 free bits, 0x16 is 10110; the stop bit makes it 101101 and two zeros fill up to
  // 10110100, or 0xB4. With 8 free bits the byte is empty and the stop bit gives a whole new byte,
  // 0x80.
  struct {
    int free_bits;
    byte pending, expected;
  } cases[] = {{8, 0x00, 0x80}, {3, 0x16, 0xB4}, {1, 0x55, 0xAB}, {7, 0x01, 0xC0}};
  for (const auto& c : cases) {
    // The byte before byte_pos holds 0x11 to show that earlier output is left alone.
    byte buf[4] = {0x11, 0, 0, 0};
    Bitstream bs{};
    bs.buffer_size = 4;
    bs.streamBuffer = buf;
    bs.byte_pos = 1;
    bs.free_bits = c.free_bits;
    bs.current_byte = c.pending;
    write_rbsp_trailing_bits(&bs);
    EXPECT_EQ(buf[1], c.expected) << c.free_bits;
    EXPECT_EQ(buf[0], 0x11);
    EXPECT_EQ(bs.byte_pos, 2);
    EXPECT_EQ(bs.free_bits, 8);
    EXPECT_EQ(bs.current_byte, 0);
  }
}

// byte_pos equal to buffer_size means no byte is left, so even the single trailing byte must end
// the run before it is stored.
TEST(TrailingBits, FullBufferEndsTheRun) {
  byte buf[2] = {0, 0};
  Bitstream bs{};
  bs.buffer_size = 2;
  bs.streamBuffer = buf;
  bs.byte_pos = 2;
  bs.free_bits = 8;
  EXPECT_EXIT(write_rbsp_trailing_bits(&bs), ::testing::ExitedWithCode(255),
              "Bitstream buffer of 2 bytes is too small");
}

// ---------------------------------------------------------------------------
// Packing
// ---------------------------------------------------------------------------

TEST(Packing, FillsTheHeaderFieldsAndThePreventedPayload) {
  NalUnit* n = AllocNALU(NONVCL_NALU_SIZE);
  // Both fields are set to 1 beforehand because packing has to clear them; a reused unit would
  // otherwise carry old header bits into the next one.
  n->svc_extension_flag = 1;
  n->forbidden_bit = 1;
  const byte rbsp[] = {0x00, 0x00, 0x01, 0x80};
  // The last argument selects the start code length: 1 gives four bytes, 0 gives three. The length
  // grows from 4 to 5 because 00 00 01 gets an escape.
  pack_rbsp_into_nalu(rbsp, n, 4, NALU_TYPE_PPS, 3, 1);
  EXPECT_EQ(n->nal_unit_type, NALU_TYPE_PPS);
  EXPECT_EQ(n->nal_reference_idc, 3);
  EXPECT_EQ(n->forbidden_bit, 0);
  EXPECT_EQ(n->svc_extension_flag, 0);
  EXPECT_EQ(n->startcodeprefix_len, 4);
  ASSERT_EQ(n->len, 5u);
  EXPECT_EQ(Bytes(n->buf, n->buf + 5), (Bytes{0x00, 0x00, 0x03, 0x01, 0x80}));
  // Packing into the same unit again replaces the former payload and length and does not append.
  pack_rbsp_into_nalu(rbsp + 3, n, 1, NALU_TYPE_SLICE, 0, 0);
  EXPECT_EQ(n->startcodeprefix_len, 3);
  EXPECT_EQ(n->len, 1u);
  ReleaseNALU(n);
}

// Runs the real packing call at the limit, where the capacity check and the allocated size have to
// agree, not just the constants.
TEST(Packing, AWorstCaseRbspFitsTheNonVclBuffer) {
  NalUnit* n = AllocNALU(NONVCL_NALU_SIZE);
  Bytes zeros(MAXRBSPSIZE - 1, 0);
  pack_rbsp_into_nalu(zeros.data(), n, (int)zeros.size(), NALU_TYPE_SEI, 0, 1);
  EXPECT_EQ((int)n->len, emulation_prevention_capacity(MAXRBSPSIZE - 1));
  ReleaseNALU(n);
}

// The check uses the worst case, not the content. Eight bytes of 0x11 need no escapes and would
// fit in 10, but eight zeros would take 8 + 3 = 11, so the call is refused.
TEST(Packing, ABufferTooSmallForTheWorstCaseIsRefused) {
  NalUnit* n = AllocNALU(10);
  const Bytes rbsp(8, 0x11);
  EXPECT_EXIT(pack_rbsp_into_nalu(rbsp.data(), n, 8, NALU_TYPE_SPS, 3, 1),
              ::testing::ExitedWithCode(255),
              "NAL unit buffer of 10 bytes cannot take an RBSP of 8 bytes");
  ReleaseNALU(n);
}

// ---------------------------------------------------------------------------
// Annex B writer and the NAL unit header extensions
// ---------------------------------------------------------------------------

struct AnnexBFixture : ::testing::Test {
  std::unique_ptr<VideoParams> vid = std::make_unique<VideoParams>();
  void SetUp() override {
    vid->f_annexb = tmpfile();
    ASSERT_NE(vid->f_annexb, nullptr);
    vid->nal_writer = write_annexb_nal_unit;
  }
  // The stream comes from tmpfile, so closing it also removes it from disk.
  void TearDown() override { fclose(vid->f_annexb); }
};

// One row of NalUnit header fields and the bytes they must produce. Fields that a unit type does
// not use are set to nonzero values in some rows to show that they leave no trace.
struct HeaderCase {
  const char* name;
  int type, idc, svc, non_idr, priority, view_id, temporal, anchor, inter_view, reserved, depth;
  Bytes header;  // header byte and extension
};

TEST_F(AnnexBFixture, WritesStartCodeHeaderExtensionAndPayload) {
  // The first byte is idc << 5 | type, so idc 2 and type 1 give 0x41. In the MVC form the last two
  // bytes hold view_id << 6, temporal << 3, anchor, inter_view and reserved: 0x2AA << 6 is 0xAA80,
  // plus 0x10 and 1 gives 0xAA91. In the 3D form two bytes hold the flag, view index << 7, depth
  // << 6, non_idr << 5, temporal << 2 and the last two flags: 0xA4 with temporal 5 gives 0xD235.
  // Type 21 picks its form by the flag: 0 for MVC, 1 for 3D, and 2 gives no extension.
  const HeaderCase cases[] = {
      {"plain slice", 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, {0x41}},
      {"SPS ignores extension fields", 7, 3, 1, 1, 63, 1023, 7, 1, 1, 1, 1, {0x67}},
      {"MVC slice (type 20)", 20, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0, {0x14, 0x40, 0x00, 0x43}},
      {"MVC all ones", 20, 3, 0, 1, 63, 1023, 7, 1, 1, 1, 0, {0x74, 0x7F, 0xFF, 0xFF}},
      {"MVC view id bits", 20, 1, 0, 0, 5, 0x2AA, 2, 0, 0, 1, 0, {0x34, 0x05, 0xAA, 0x91}},
      {"prefix (type 14)", 14, 3, 0, 0, 0, 0, 0, 1, 1, 1, 0, {0x6E, 0x00, 0x00, 0x07}},
      {"type 21 with MVC extension", 21, 3, 0, 0, 0, 2, 0, 0, 0, 1, 1, {0x75, 0x00, 0x00, 0x81}},
      {"3D-video extension", 21, 3, 1, 0, 0, 3, 0, 0, 0, 0, 1, {0x75, 0x81, 0xC0}},
      {"3D-video all ones", 21, 0, 1, 1, 63, 255, 7, 1, 1, 1, 1, {0x15, 0xFF, 0xFF}},
      {"3D-video view index bits", 21, 2, 1, 1, 0, 0xA4, 5, 0, 1, 0, 0, {0x55, 0xD2, 0x35}},
      {"type 21 with another flag", 21, 2, 2, 1, 0, 3, 0, 0, 0, 0, 1, {0x55}},
  };
  const Bytes payload = {0xAB, 0x00, 0xCD};
  Bytes expected;
  int64_t expected_bits = 0;
  for (const auto& c : cases) {
    NalUnit* n = AllocNALU(16);
    n->nal_unit_type = c.type;
    n->nal_reference_idc = c.idc;
    n->svc_extension_flag = c.svc;
    n->non_idr_flag = (unsigned)c.non_idr;
    n->priority_id = (unsigned)c.priority;
    n->view_id = (unsigned)c.view_id;
    n->temporal_id = (unsigned)c.temporal;
    n->anchor_pic_flag = (unsigned)c.anchor;
    n->inter_view_flag = (unsigned)c.inter_view;
    n->reserved_one_bit = c.reserved;
    n->depth_flag = (unsigned)c.depth;
    // Both start code lengths have to occur so that the expected size and the leading zero byte
    // below are tested in both forms.
    n->startcodeprefix_len = (c.type == 1) ? 3 : 4;
    memcpy(n->buf, payload.data(), payload.size());
    n->len = (unsigned)payload.size();

    // Four bytes are the longest header: one NAL header byte and a three-byte extension.
    byte header[4];
    const int header_len = compose_nal_header(n, header);
    EXPECT_EQ(Bytes(header, header + header_len), c.header) << c.name;

    const int bits = write_annexb_nal_unit(vid.get(), n);
    const int sc = n->startcodeprefix_len;
    // The returned count covers everything written, start code included: an MVC unit here gives 8
    // * (4 + 4 + 3) = 88 bits.
    EXPECT_EQ(bits, 8 * (sc + (int)c.header.size() + (int)payload.size())) << c.name;
    expected_bits += bits;
    if (sc == 4) expected.push_back(0);
    expected.insert(expected.end(), {0x00, 0x00, 0x01});
    expected.insert(expected.end(), c.header.begin(), c.header.end());
    expected.insert(expected.end(), payload.begin(), payload.end());
    ReleaseNALU(n);
  }
  // The file is compared once after all units, which also shows that they follow each other with
  // no padding in between.
  EXPECT_EQ(read_stream(vid->f_annexb), expected);
  EXPECT_EQ(8 * (int64_t)expected.size(), expected_bits);
}

TEST_F(AnnexBFixture, AccessUnitDelimiterCarriesThePrimaryPictureType) {
  // The picture type takes the top three bits and the stop bit follows: 0, 1 and 2 give 0x10, 0x30
  // and 0x50. The row order matters, because SP_SLICE and SI_SLICE repeat the value of the call
  // before: SI_SLICE gives 0x50 after a B_SLICE and 0x10 after an I_SLICE.
  struct {
    int slice_type;
    byte rbsp;
  } cases[] = {{I_SLICE, 0x10},  {P_SLICE, 0x30}, {B_SLICE, 0x50}, {SP_SLICE, 0x50},
               {SI_SLICE, 0x50}, {I_SLICE, 0x10}, {SI_SLICE, 0x10}};
  Bytes expected;
  for (const auto& c : cases) {
    vid->slice_type = (int16_t)c.slice_type;
    // Six bytes, or 48 bits: a four-byte start code, the header 0x09 and one payload byte.
    EXPECT_EQ(write_access_unit_delimiter(vid.get()), 48);
    expected.insert(expected.end(), {0x00, 0x00, 0x00, 0x01, 0x09, c.rbsp});
  }
  EXPECT_EQ(read_stream(vid->f_annexb), expected);
}

// ---------------------------------------------------------------------------
// RTP packets and timestamps
// ---------------------------------------------------------------------------

struct RtpRecord {
  uint32_t length, field;
  Bytes packet;
};

std::vector<RtpRecord> parse_rtp_records(const Bytes& file) {
  std::vector<RtpRecord> out;
  size_t pos = 0;
  // Builds the value byte by byte, so the result does not depend on the host's byte order. The
  // caller must make sure that four bytes are available, which the loop condition does.
  auto le32 = [&](size_t at) {
    return (uint32_t)file[at] | (uint32_t)file[at + 1] << 8 | (uint32_t)file[at + 2] << 16 |
           (uint32_t)file[at + 3] << 24;
  };
  while (pos + 8 <= file.size()) {
    RtpRecord r;
    r.length = le32(pos);
    r.field = le32(pos + 4);
    pos += 8;
    if (pos + r.length > file.size()) break;
    r.packet.assign(file.begin() + (long)pos, file.begin() + (long)(pos + r.length));
    pos += r.length;
    out.push_back(r);
  }
  EXPECT_EQ(pos, file.size()) << "trailing bytes";
  return out;
}

struct RtpFixture : ::testing::Test {
  std::unique_ptr<VideoParams> vid = std::make_unique<VideoParams>();
  void SetUp() override {
    vid->f_rtp = tmpfile();
    ASSERT_NE(vid->f_rtp, nullptr);
    vid->nal_writer = RTPWriteNALU;
  }
  void TearDown() override { fclose(vid->f_rtp); }
};

TEST_F(RtpFixture, PacketRecordsInNetworkOrderWithSequenceWrap) {
  // Starts two below the end of the 16-bit range so that three packets carry 0xFFFE, 0xFFFF and
  // 0x0000, and the counter stands at 1 afterwards.
  vid->rtp_sequence_number = 65534;
  vid->rtp_timestamp = 0xA1B2C3D4u;
  struct {
    int type, start_code, svc, view_id, depth;
    Bytes payload;
  } units[] = {
      {5, 4, 0, 0, 0, {0x88, 0x80}},
      {1, 3, 0, 0, 0, {0x9A}},
      {21, 3, 1, 3, 1, {0x00, 0x00, 0x03, 0x01}},
  };
  for (const auto& u : units) {
    NalUnit* n = AllocNALU(16);
    n->nal_unit_type = u.type;
    n->nal_reference_idc = 3;
    n->startcodeprefix_len = u.start_code;
    n->svc_extension_flag = u.svc;
    n->view_id = (unsigned)u.view_id;
    n->depth_flag = (unsigned)u.depth;
    memcpy(n->buf, u.payload.data(), u.payload.size());
    n->len = (unsigned)u.payload.size();
    // Unlike the Annex B writer, this one returns the payload bits alone; RTP header, NAL header
    // and extension are not counted.
    EXPECT_EQ(RTPWriteNALU(vid.get(), n), 8 * (int)u.payload.size());
    ReleaseNALU(n);
  }
  EXPECT_EQ(vid->rtp_sequence_number, 1);
  const auto records = parse_rtp_records(read_stream(vid->f_rtp));
  ASSERT_EQ(records.size(), 3u);
  const Bytes fixed_ts_ssrc = {0xA1, 0xB2, 0xC3, 0xD4, 0x12, 0x34, 0x56, 0x78};
  // The second byte is the payload type 0x69 with the marker bit 0x80 on top. The marker is set
  // for the unit with a four-byte start code and clear for those with three, although no start
  // code is written to the packet.
  const Bytes expected[3] = {
      {0x80, 0xE9, 0xFF, 0xFE},
      {0x80, 0x69, 0xFF, 0xFF},
      {0x80, 0x69, 0x00, 0x00},
  };
  // The NAL header is written in front of each payload. The third unit also gets the two-byte 3D
  // extension, so its packet is 12 + 3 + 4 = 19 bytes long.
  const Bytes payloads[3] = {
      {0x65, 0x88, 0x80}, {0x61, 0x9A}, {0x75, 0x81, 0xC0, 0x00, 0x00, 0x03, 0x01}};
  for (int i = 0; i < 3; ++i) {
    Bytes packet = expected[i];
    packet.insert(packet.end(), fixed_ts_ssrc.begin(), fixed_ts_ssrc.end());
    packet.insert(packet.end(), payloads[i].begin(), payloads[i].end());
    EXPECT_EQ(records[(size_t)i].length, packet.size()) << i;
    EXPECT_EQ(records[(size_t)i].field, 0xFFFFFFFFu) << i;
    EXPECT_EQ(records[(size_t)i].packet, packet) << i;
  }
}

// The limit applies to the payload length before any header is added. MAX_RTP_NALU_LEN is 65000,
// so 64999 bytes pass, and with 12 bytes of RTP header and 4 of type 20 header the packet has
// 65015 bytes.
TEST_F(RtpFixture, TheLongestUnitFitsAndALongerOneIsRefused) {
  NalUnit* n = AllocNALU((int)MAX_RTP_NALU_LEN);
  n->nal_unit_type = 20;
  n->startcodeprefix_len = 3;
  n->len = MAX_RTP_NALU_LEN - 1;
  EXPECT_EQ(RTPWriteNALU(vid.get(), n), 8 * (int)(MAX_RTP_NALU_LEN - 1));
  const auto records = parse_rtp_records(read_stream(vid->f_rtp));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].length, 12 + 4 + MAX_RTP_NALU_LEN - 1);
  n->len = MAX_RTP_NALU_LEN;
  EXPECT_EXIT(RTPWriteNALU(vid.get(), n), ::testing::ExitedWithCode(255),
              "NAL unit of 65000 bytes does not fit one RTP packet");
  ReleaseNALU(n);
}

TEST(RtpTimestamp, AdvancesByFrameDistanceWithAWrappedFrameNumber) {
  // The value -1 marks the first call of a run. That call sets the timestamp and the previous
  // frame number to 0 whatever frame it is given, here 5.
  rtp_previous_frame_no = -1;
  VideoParams texture{}, depth{};
  texture.rtp_timestamp = 777;
  update_rtp_timestamp(&texture, 5);  // first call of the run
  EXPECT_EQ(texture.rtp_timestamp, 0u);
  EXPECT_EQ(rtp_previous_frame_no, 0);
  // Each step adds 1000 per frame of distance from the previous call. The previous frame number is
  // shared by both components while each keeps its own timestamp, so depth frame 2 right after
  // texture frame 2 adds nothing. From 250 to 3 the distance is -247 + 256 = 9, giving 259000.
  struct {
    VideoParams* vid;
    int frame;
    uint32_t expected;
  } steps[] = {
      {&texture, 2, 2000},     {&depth, 2, 0},        {&texture, 1, 1000},
      {&texture, 250, 250000}, {&texture, 3, 259000},  // 3 - 250 < -10: +256
      {&depth, 4, 1000},       {&texture, 0, 255000},  // -4 is not below -10
  };
  for (const auto& s : steps) {
    update_rtp_timestamp(s.vid, s.frame);
    EXPECT_EQ(s.vid->rtp_timestamp, s.expected) << s.frame;
    EXPECT_EQ(rtp_previous_frame_no, s.frame);
  }
  // Puts the global back to its first-call state so that later tests in this process do not
  // inherit frame 0.
  rtp_previous_frame_no = -1;
}

// ---------------------------------------------------------------------------
// cabac_zero_word stuffing
// ---------------------------------------------------------------------------

TEST(CabacZeroWords, StuffingFollowsTheBinAndByteCounts) {
  // The rows agree with a need of (96 * bins - 3 * raw bits per macroblock * mbs + 1023) / 1024
  // bytes. For 4:2:0 with 8 bits that is (960000 - 912384 + 1023) / 1024 = 47. The missing bytes
  // are rounded up to words of three bytes: with 43 present 4 are missing, so 2 words or 6 bytes
  // are appended. The message names words and missing bytes, not the bytes appended.
  struct {
    int colour_format, mbs, bins, vcl_bytes, appended;
    const char* message;
  } cases[] = {
      {1, 99, 10000, 47, 0, ""},  // needed 47: enough
      {1, 99, 10000, 46, 3,
       "Inserting 1/1 cabac_zero_word syntax elements/bytes (Clause 7.4.2.10)\n"},
      {1, 99, 10000, 44, 3,
       "Inserting 1/3 cabac_zero_word syntax elements/bytes (Clause 7.4.2.10)\n"},
      {1, 99, 10000, 43, 6,
       "Inserting 2/4 cabac_zero_word syntax elements/bytes (Clause 7.4.2.10)\n"},
      {0, 99, 10000, 300, 45,
       "Inserting 15/44 cabac_zero_word syntax elements/bytes (Clause 7.4.2.10)\n"},
      {2, 99, 20000, 687, 0, ""},
      {2, 99, 20000, 686, 3,
       "Inserting 1/1 cabac_zero_word syntax elements/bytes (Clause 7.4.2.10)\n"},
      {3, 99, 30000, 1000, 33,
       "Inserting 11/31 cabac_zero_word syntax elements/bytes (Clause 7.4.2.10)\n"},
      {1, 99, 0, 0, 0, ""},  // negative need
  };
  for (const auto& c : cases) {
    VideoParams vid{};
    vid.colour_format = c.colour_format;
    vid.BitDepthY = vid.BitDepthC = 8;
    vid.PicSizeInMbs = c.mbs;
    vid.cabac_bin_count = c.bins;
    vid.vcl_bytes_in_picture = c.vcl_bytes;
    vid.slice_type = B_SLICE;
    CodingStatistics stats{};
    NalUnit* n = AllocNALU(4);  // full: the stuffing grows the buffer
    // A known pattern in the old payload shows whether it survives when the buffer grows.
    memset(n->buf, 0x77, 4);
    n->len = 4;
    ::testing::internal::CaptureStdout();
    const int appended = append_cabac_zero_words(&vid, n, &stats);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(appended, c.appended) << c.vcl_bytes;
    ASSERT_EQ(n->len, 4u + (unsigned)c.appended);
    EXPECT_GE(n->buf_capacity, n->len);
    // Each word is stored with its escape as 00 00 03. The data is read through n->buf again
    // because growing the buffer may move it.
    for (int i = 0; i < c.appended; i += 3)
      EXPECT_EQ(Bytes(n->buf + 4 + i, n->buf + 7 + i), (Bytes{0x00, 0x00, 0x03}));
    EXPECT_EQ(n->buf[3], 0x77);
    // The stuffing is booked in bits under the slice type of the picture, and P_SLICE must stay
    // untouched.
    EXPECT_EQ(stats.bit_use_stuffing[B_SLICE], 8 * c.appended);
    EXPECT_EQ(stats.bit_use_stuffing[P_SLICE], 0);
    ReleaseNALU(n);
  }
}

// ---------------------------------------------------------------------------
// Stream start, repetition and end
// ---------------------------------------------------------------------------

struct Unit {
  int start_code, type;
  int bytes;  // start code included
};

// Splits a byte stream at its start codes.
std::vector<Unit> parse_annexb(const Bytes& s) {
  std::vector<size_t> starts;  // position of the 00 00 01
  // Adding 2 to i, not subtracting it from the size, keeps the condition right for streams shorter
  // than two bytes.
  for (size_t i = 0; i + 2 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i);
  std::vector<Unit> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t at = starts[k];
    // A zero in front of 00 00 01 is taken as part of a four-byte start code. This relies on units
    // not ending in a zero byte, which holds since an RBSP ends with its stop bit.
    const bool four = at > 0 && s[at - 1] == 0;
    const size_t begin = four ? at - 1 : at;
    // The unit stops before the next start code, including that code's extra zero if it has one.
    // In 00 00 01 68 80 00 00 00 01 the first unit is therefore 5 bytes long, not 6.
    const size_t end = k + 1 < starts.size()
                           ? (s[starts[k + 1] - 1] == 0 ? starts[k + 1] - 1 : starts[k + 1])
                           : s.size();
    out.push_back({four ? 4 : 3, s[at + 3] & 0x1F, (int)(end - begin)});
  }
  return out;
}

std::vector<int> types_of(const std::vector<Unit>& units) {
  std::vector<int> t;
  for (const auto& u : units) t.push_back(u.type);
  return t;
}

// Sums the units from index from up to, but not including, index to.
int bits_of(const std::vector<Unit>& units, size_t from, size_t to) {
  int bits = 0;
  for (size_t i = from; i < to; ++i) bits += 8 * units[i].bytes;
  return bits;
}

// One view component with just enough set to write parameter sets. vid owns the SPS and PPS
// objects, which the destructor releases while vid still exists; inp and stats are only pointed to
// by vid and freed by their own members.
struct Component {
  std::unique_ptr<VideoParams> vid = std::make_unique<VideoParams>();
  std::unique_ptr<InputParams> inp = std::make_unique<InputParams>();
  std::unique_ptr<CodingStatistics> stats = std::make_unique<CodingStatistics>();
  Component() {
    vid->p_Inp = inp.get();
    vid->p_Stats = stats.get();
    vid->active_sps = AllocSPS();
    vid->active_sps->is_valid = 1;
    vid->active_sps->profile_idc = 100;
    vid->active_sps->level_idc = 40;
    vid->active_sps->chroma_format_idc = 1;
    vid->active_sps->frame_mbs_only_flag = 1;
    // Eleven by nine macroblocks, which is 176x144 luma samples.
    vid->active_sps->pic_width_in_mbs_minus1 = 10;
    vid->active_sps->pic_height_in_map_units_minus1 = 8;
    // Three sets are available, but a stream start writes just the first one unless
    // GenerateMultiplePPS is set.
    for (int i = 0; i < 3; ++i) {
      vid->pps_list[i] = AllocPPS();
      vid->pps_list[i]->is_valid = 1;
      vid->pps_list[i]->pic_parameter_set_id = (unsigned)i;
    }
    // Points at an entry of the list and is not a second allocation, so it must not be freed on
    // its own.
    vid->active_pps = vid->pps_list[0];
    inp->NumOfViews = 1;
  }
  ~Component() { release_all_parameter_sets(vid.get()); }
};

struct StreamFixture : ::testing::Test {
  std::string dir = zartest::make_temp_dir("zarvot_nalu");
  Component tex, dep;
  void SetUp() override {
    snprintf(tex.inp->OutputFile, sizeof tex.inp->OutputFile, "%s/out.bits", dir.c_str());
    snprintf(dep.inp->OutputFile, sizeof dep.inp->OutputFile, "%s/depth.bits", dir.c_str());
    dep.vid->is_depth = 1;
    // The links run both ways because the depth component looks up the texture's file and settings
    // through its partner when it starts.
    tex.vid->partner_vid = dep.vid.get();
    tex.vid->partner_inp = dep.inp.get();
    dep.vid->partner_vid = tex.vid.get();
    dep.vid->partner_inp = tex.inp.get();
  }
  void TearDown() override { zartest::remove_dir(dir); }
  Bytes file(const char* name) { return read_file(dir + "/" + name); }
};

TEST_F(StreamFixture, SingleViewStartsWithDelimiterSpsAndPps) {
  tex.inp->SendAUD = 1;
  tex.vid->slice_type = I_SLICE;
  const int bits = start_bitstream_output(tex.vid.get(), tex.inp.get());
  EXPECT_EQ(tex.vid->nal_writer, &write_annexb_nal_unit);
  // Has to come before the file is read, since closing it writes out what is still buffered.
  terminate_bitstream_output(tex.vid.get(), tex.inp.get());
  EXPECT_EQ(tex.vid->f_annexb, nullptr);
  const Bytes s = file("out.bits");
  ASSERT_GE(s.size(), 11u);
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 11),
            (Bytes{0x00, 0x00, 0x00, 0x01, 0x09, 0x10, 0x00, 0x00, 0x00, 0x01, 0x67}));
  const auto units = parse_annexb(s);
  EXPECT_EQ(types_of(units), (std::vector<int>{9, 7, 8}));
  for (const auto& u : units) EXPECT_EQ(u.start_code, 4);
  EXPECT_EQ(bits, 8 * (int)s.size());
  EXPECT_EQ(tex.stats->non_vcl_bits, bits);
  EXPECT_EQ(tex.stats->view_nonvcl_bits[1], 0);
  EXPECT_EQ(tex.stats->extra_param_set_bits, 0);
}

TEST_F(StreamFixture, MultiplePpsAndUserDataSei) {
  tex.inp->GenerateMultiplePPS = 1;
  tex.inp->GenerateSEIMessage = 1;
  start_bitstream_output(tex.vid.get(), tex.inp.get());
  terminate_bitstream_output(tex.vid.get(), tex.inp.get());
  // Without SendAUD the stream begins with the SPS; the SEI unit, type 6, comes after all three
  // PPS units.
  EXPECT_EQ(types_of(parse_annexb(file("out.bits"))), (std::vector<int>{7, 8, 8, 8, 6}));
}

TEST_F(StreamFixture, DepthWritesIntoTheTextureByteStream) {
  tex.inp->NumOfViews = 2;
  dep.inp->NumOfViews = 2;
  dep.inp->AcquisitionIdc = 0;
  // The list entry and active_dps are the same object, which the Component destructor releases
  // through the list.
  dep.vid->active_dps = dep.vid->dps_list[1] = AllocDPS();  // made by create_parameter_sets
  dep.vid->active_dps->dep_parameter_set_id = 1;
  const int tex_bits = start_bitstream_output(tex.vid.get(), tex.inp.get());
  const int dep_bits = start_bitstream_output(dep.vid.get(), dep.inp.get());
  EXPECT_EQ(dep.vid->f_annexb, tex.vid->f_annexb);
  // The texture closes the shared file first, so the depth call must do no more than drop its own
  // pointer; a second fclose would act on a closed stream.
  terminate_bitstream_output(tex.vid.get(), tex.inp.get());
  terminate_bitstream_output(dep.vid.get(), dep.inp.get());  // closes nothing
  EXPECT_EQ(dep.vid->f_annexb, nullptr);
  const auto units = parse_annexb(file("out.bits"));
  EXPECT_EQ(types_of(units), (std::vector<int>{7, 15, 8, 15, 16, 8}));
  EXPECT_TRUE(file("depth.bits").empty());
  EXPECT_EQ(tex_bits, bits_of(units, 0, 3));
  EXPECT_EQ(dep_bits, bits_of(units, 3, 6));
  // The subset SPS, type 15, counts as extra parameter set bits in both components. At stream
  // start the texture books all its bits under view 0, while the depth component books its type 16
  // unit under view 1 and the rest under view 0.
  EXPECT_EQ(tex.stats->extra_param_set_bits, bits_of(units, 1, 2));
  EXPECT_EQ(tex.stats->view_nonvcl_bits[1], 0);
  EXPECT_EQ(tex.stats->view_nonvcl_bits[0], tex_bits);
  EXPECT_EQ(dep.stats->extra_param_set_bits, bits_of(units, 3, 4));
  EXPECT_EQ(dep.stats->view_nonvcl_bits[1], bits_of(units, 4, 5));
  EXPECT_EQ(dep.stats->view_nonvcl_bits[0], dep_bits - bits_of(units, 4, 5));
  EXPECT_EQ(dep.stats->non_vcl_bits, dep_bits);
}

TEST_F(StreamFixture, RepetitionWritesTheSameUnitsWithItsOwnBookkeeping) {
  tex.inp->NumOfViews = 2;
  tex.inp->SendAUD = 1;
  tex.vid->slice_type = P_SLICE;
  const int start_bits = start_bitstream_output(tex.vid.get(), tex.inp.get());
  // Saved before the repetition, which must leave this counter as it was.
  const int64_t extra = tex.stats->extra_param_set_bits;
  const int again = resend_parameter_sets(tex.vid.get());
  terminate_bitstream_output(tex.vid.get(), tex.inp.get());
  const auto units = parse_annexb(file("out.bits"));
  EXPECT_EQ(types_of(units), (std::vector<int>{9, 7, 15, 8, 9, 7, 15, 8}));
  EXPECT_EQ(start_bits, again);
  EXPECT_EQ(tex.stats->extra_param_set_bits, extra);                // not added again
  // Units 4 to 7 are the repetition. Unlike the stream start, it books the subset SPS at index 6
  // under view 1. The counters hold the repetition alone, not the sum of both passes.
  EXPECT_EQ(tex.stats->view_nonvcl_bits[1], bits_of(units, 6, 7));  // the subset SPS
  EXPECT_EQ(tex.stats->view_nonvcl_bits[0], again - bits_of(units, 6, 7));
  EXPECT_EQ(tex.stats->non_vcl_bits, again);
}

TEST_F(StreamFixture, RtpComponentsWriteAndCloseTheirOwnFiles) {
  tex.inp->OutFileMode = 1;
  dep.inp->OutFileMode = 1;
  dep.vid->active_sps->profile_idc = 138;  // a depth component is coded with a 3D-video profile
  start_bitstream_output(tex.vid.get(), tex.inp.get());
  start_bitstream_output(dep.vid.get(), dep.inp.get());
  EXPECT_EQ(dep.vid->nal_writer, &RTPWriteNALU);
  terminate_bitstream_output(tex.vid.get(), tex.inp.get());
  terminate_bitstream_output(dep.vid.get(), dep.inp.get());
  EXPECT_EQ(tex.vid->f_rtp, nullptr);
  EXPECT_EQ(dep.vid->f_rtp, nullptr);  // the depth file is closed too
  const auto texture = parse_rtp_records(file("out.bits"));
  const auto depth = parse_rtp_records(file("depth.bits"));
  ASSERT_EQ(texture.size(), 2u);  // SPS, PPS
  ASSERT_EQ(depth.size(), 2u);    // subset SPS (also with a single view), PPS
  // Byte 1 is 0xE9 for each parameter set, marker bit included, and bytes 2 and 3 hold the
  // sequence number with the high byte first.
  for (const auto* records : {&texture, &depth}) {
    for (size_t i = 0; i < records->size(); ++i) {
      const Bytes& p = (*records)[i].packet;
      EXPECT_EQ((p[2] << 8) | p[3], (int)i);  // each component counts from 0
      EXPECT_EQ(p[1], 0xE9);
    }
  }
  // Byte 12 is the first one after the RTP header, so it is the NAL header: 0x67, 0x6F and 0x68
  // are types 7, 15 and 8 with reference idc 3.
  EXPECT_EQ(texture[0].packet[12], 0x67);
  EXPECT_EQ(depth[0].packet[12], 0x6F);
  EXPECT_EQ(depth[1].packet[12], 0x68);
}

TEST_F(StreamFixture, DepthRtpFileThatIsTheTexturesFileIsRefused) {
  tex.inp->OutFileMode = 1;
  dep.inp->OutFileMode = 1;
  start_bitstream_output(tex.vid.get(), tex.inp.get());
  fflush(tex.vid->f_rtp);  // the death tests' children must not write it again
  // The second name is spelled differently but leads to the same file, so comparing the names as
  // text would not be enough.
  const std::string names[] = {dir + "/out.bits", dir + "/./out.bits"};
  for (const auto& name : names) {
    snprintf(dep.inp->OutputFile, sizeof dep.inp->OutputFile, "%s", name.c_str());
    EXPECT_EXIT(start_bitstream_output(dep.vid.get(), dep.inp.get()),
                ::testing::ExitedWithCode(244),
                "RTP file .* is the texture component's output file");
  }
  terminate_bitstream_output(tex.vid.get(), tex.inp.get());
  // Still finding both texture packets shows that the refused depth start did not truncate the
  // file.
  EXPECT_EQ(parse_rtp_records(file("out.bits")).size(), 2u);  // untouched
}

TEST_F(StreamFixture, DepthAnnexBWithoutTextureAnnexBIsRefused) {
  tex.inp->OutFileMode = 1;
  // In RTP mode the texture opens no byte stream, so a depth component left in mode 0 has nothing
  // to write into.
  start_bitstream_output(tex.vid.get(), tex.inp.get());
  EXPECT_EXIT(start_bitstream_output(dep.vid.get(), dep.inp.get()), ::testing::ExitedWithCode(244),
              "texture component has no Annex B output");
  terminate_bitstream_output(tex.vid.get(), tex.inp.get());
}

TEST_F(StreamFixture, OpenFailuresAndUnknownModesEndTheRun) {
  struct {
    int mode;
    const char* message;
  } cases[] = {{0, "Fatal: cannot open Annex B bytestream file '%s/missing/x', exit (-1)\n"},
               {1, "Fatal: cannot open bitstream file '%s/missing/x', exit (-1)\n"}};
  for (const auto& c : cases) {
    tex.inp->OutFileMode = c.mode;
    // The directory in between does not exist, which makes opening the file fail in either mode.
    snprintf(tex.inp->OutputFile, sizeof tex.inp->OutputFile, "%s/missing/x", dir.c_str());
    char expected[600];
    snprintf(expected, sizeof expected, c.message, dir.c_str());
    // The expected text holds parentheses, dots and a path, so it is turned into a literal pattern
    // before being matched as a regular expression.
    EXPECT_EXIT(start_bitstream_output(tex.vid.get(), tex.inp.get()),
                ::testing::ExitedWithCode(255), zartest::literal(expected));
  }
  tex.inp->OutFileMode = 2;
  EXPECT_EXIT(start_bitstream_output(tex.vid.get(), tex.inp.get()), ::testing::ExitedWithCode(1),
              "Output File Mode 2 not supported");
  EXPECT_EXIT(terminate_bitstream_output(tex.vid.get(), tex.inp.get()),
              ::testing::ExitedWithCode(1), "Output File Mode 2 not supported");
}

// Fills the first and last slot of each list to show that the release covers the whole range. The
// slice_group_id array belongs to its PPS and comes from calloc, so it goes with it.
TEST(ParameterSetLists, ReleaseEmptiesEveryList) {
  VideoParams vid{};
  vid.active_sps = AllocSPS();
  vid.pps_list[0] = AllocPPS();
  vid.pps_list[255] = AllocPPS();
  vid.pps_list[255]->slice_group_id = (byte*)calloc(8, 1);
  vid.active_pps = vid.pps_list[0];
  vid.dps_list[0] = AllocDPS();
  vid.dps_list[31] = AllocDPS();
  vid.active_dps = vid.dps_list[31];
  release_all_parameter_sets(&vid);
  EXPECT_EQ(vid.active_sps, nullptr);
  EXPECT_EQ(vid.active_pps, nullptr);
  EXPECT_EQ(vid.active_dps, nullptr);
  for (auto* p : vid.pps_list) EXPECT_EQ(p, nullptr);
  for (auto* d : vid.dps_list) EXPECT_EQ(d, nullptr);
  release_all_parameter_sets(&vid);  // nothing left to release
}

// ---------------------------------------------------------------------------
// fatal_error
// ---------------------------------------------------------------------------

struct FatalFixture : ::testing::Test {
  Component tex, dep;
  std::unique_ptr<DecodedPictureBuffer> tex_dpb = std::make_unique<DecodedPictureBuffer>();
  std::unique_ptr<DecodedPictureBuffer> dep_dpb = std::make_unique<DecodedPictureBuffer>();
  Encoder enc{};
  void SetUp() override {
    tex.vid->p_Dpb = tex_dpb.get();
    dep.vid->p_Dpb = dep_dpb.get();
    tex_dpb->init_done = dep_dpb->init_done = 1;
    tex.inp->output_format.width[0] = 176;
    dep.inp->output_format.width[0] = 88;
    enc.p_Inp = tex.inp.get();
    enc.p_Vid = tex.vid.get();
    enc.p_InpDepth = dep.inp.get();
    enc.p_VidDepth = dep.vid.get();
  }
};

// Takes the place of the buffer flush and prints which buffer and format it was given. It reads
// p_Enc, so it can run only while an encoder is set.
void report_flush(DecodedPictureBuffer* p_Dpb, PictureFormat* output) {
  fprintf(stderr, "flush %s %d\n", p_Dpb == p_Enc->p_Vid->p_Dpb ? "texture" : "depth",
          output->width[0]);
}

// Fails during the flush, which enters fatal_error a second time while the first call is still
// active.
void flush_fails_again(DecodedPictureBuffer* p_Dpb, PictureFormat* output) {
  report_flush(p_Dpb, output);
  fatal_error("second failure", 7);
}

TEST_F(FatalFixture, EmptiesTextureThenDepthBufferAndExitsWithTheCode) {
  // The exit status keeps the low eight bits of the code: 400 becomes 144, and 500 below becomes
  // 244.
  EXPECT_EXIT(
      {
        p_Enc = &enc;
        fatal_error_empty_dpb = report_flush;
        fatal_error("first failure", 400);
      },
      ::testing::ExitedWithCode(144), "first failure\nflush texture 176\nflush depth 88\n");
  // Without a depth component and with the texture buffer not initialised there is nothing to
  // flush. The pattern is anchored at both ends, so a flush line or the text after the call would
  // make it fail.
  EXPECT_EXIT(
      {
        enc.p_VidDepth = nullptr;
        enc.p_InpDepth = nullptr;
        tex_dpb->init_done = 0;
        p_Enc = &enc;
        fatal_error_empty_dpb = report_flush;
        fatal_error("no buffers yet", 500);
        fprintf(stderr, "not reached");
      },
      ::testing::ExitedWithCode(244), "^no buffers yet\n$");
}

TEST_F(FatalFixture, ASecondEntryWhileFlushingExitsWithTheFirstCode) {
  // The second call prints its message but starts no further flush, so the depth buffer is not
  // reached, and the status stays 100 and does not become 7.
  EXPECT_EXIT(
      {
        p_Enc = &enc;
        fatal_error_empty_dpb = flush_fails_again;
        fatal_error("first failure", 100);
      },
      ::testing::ExitedWithCode(100), "first failure\nflush texture 176\nsecond failure\n$");
}

TEST(FatalError, WithoutEncoderOnlyPrintsAndExits) {
  // Covers a failure before the encoder exists: the callback is set, yet it must not be called,
  // because report_flush would read through the null p_Enc. The code -1 arrives as 255.
  EXPECT_EXIT(
      {
        p_Enc = nullptr;
        fatal_error_empty_dpb = report_flush;
        fatal_error("early failure", -1);
      },
      ::testing::ExitedWithCode(255), "^early failure\n$");
}

}  // namespace
