/*
 * Feeds hand-built RTP dump files to the decoder's reader and checks the NAL units, sequence gaps
 * and error codes it returns. add_packet appends records to a byte vector, Open writes the vector
 * to a scratch file and opens it through the bitsfile interface, and each GetRTPNALU call then
 * takes one record. Open allocates a new decoder, so a test that opens several files calls Close
 * in between. Errors that end the process are tested in a child process.
 */
#include "rtp.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "decoder.h"
#include "nalu.h"
#include "test_util.h"

namespace {

using ::testing::ExitedWithCode;
using Bytes = std::vector<byte>;

void put_le32(Bytes* b, int32_t v) {
  // Lowest byte first, and the cast makes the shift act on the bit pattern: -5 is written as FB FF
  // FF FF.
  for (int i = 0; i < 4; ++i) b->push_back((byte)((uint32_t)v >> (8 * i)));
}

// One record: length, the second field, the 12-byte header and the NAL unit.
void add_packet(Bytes* file, int seq, const Bytes& nal, int version = 2, int length = INT_MIN) {
  const int packlen = 12 + (int)nal.size();
  // The length counts the header and the NAL unit but not the two leading 4-byte fields. INT_MIN
  // stands for the true length, which leaves 0 and negative values free for the damaged records.
  put_le32(file, length != INT_MIN ? length : packlen);
  put_le32(file, 0x12345678);
  // The version fills the top two bits: 2 gives 0x80, 1 gives 0x40.
  file->push_back((byte)(version << 6));
  file->push_back(0x69);
  // The sequence number is high byte first, unlike the length before it.
  file->push_back((byte)(seq >> 8));
  file->push_back((byte)seq);
  for (int i = 0; i < 8; ++i) file->push_back((byte)(i + 1));
  file->insert(file->end(), nal.begin(), nal.end());
}

class RtpTest : public ::testing::Test {
 protected:
  void Open(const Bytes& file) {
    inp_.FileFormat = 1;
    alloc_video_params_dec(&vid_);
    vid_->p_Inp = &inp_;
    init_video_params_dec(vid_);
    initBitsFile(vid_, 1);
    const std::string path = dir_.file("stream.rtp");
    zartest::write_file(path, file);
    vid_->bitsfile->open_file(vid_, path.c_str());
  }
  void Close() {
    // Lets TearDown run after a test that has already closed its file.
    if (!vid_) return;
    vid_->bitsfile->close_file(vid_);
    free_video_params_dec(vid_);
    vid_ = nullptr;
  }
  void TearDown() override { Close(); }

  zartest::ScratchDir dir_;
  InputParams inp_{};
  VideoParams* vid_ = nullptr;
};

// The expected gap is (current - previous - 1) modulo 65536: 65535 then 2 gives 2, and 10 then 9
// gives -2, that is 65534.
TEST_F(RtpTest, SequenceGaps) {
  struct Case {
    const char* what;
    std::vector<int> seqs;
    std::vector<int> gaps;
  };
  const Case cases[] = {
      {"7 8 10", {7, 8, 10}, {0, 0, 1}},
      {"wrap 65535 to 0", {65534, 65535, 0, 1}, {0, 0, 0, 0}},
      {"first packet never warns", {500, 501}, {0, 0}},
      {"gap across the wrap", {65535, 2}, {0, 2}},
      {"backwards", {10, 9}, {0, 65534}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file;
    for (size_t i = 0; i < c.seqs.size(); ++i) add_packet(&file, c.seqs[i], {0x65, (byte)i, 0x80});
    Open(file);
    NalUnit* n = vid_->nal_unit;
    for (size_t i = 0; i < c.seqs.size(); ++i) {
      testing::internal::CaptureStdout();
      EXPECT_EQ(GetRTPNALU(vid_, n), 3);
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(n->rtp_sequence_gap, c.gaps[i]) << "packet " << i;
      EXPECT_EQ(out.find("RTP sequence number discontinuity") != std::string::npos, c.gaps[i] != 0);
      // 0x65 is 0 11 00101 in binary: forbidden bit 0, reference idc 3, type 5.
      EXPECT_EQ(n->nal_unit_type, 5);
      EXPECT_EQ(n->nal_reference_idc, 3);
      EXPECT_EQ(n->forbidden_bit, 0);
      EXPECT_EQ(n->buf[1], (byte)i);
      EXPECT_EQ(n->buf[3], 0);  // padding
    }
    EXPECT_EQ(GetRTPNALU(vid_, n), 0);
    EXPECT_EQ(n->len, 0u);
    Close();
  }
}

TEST_F(RtpTest, StrayBytesAtTheEndAreTheEnd) {
  Bytes file;
  add_packet(&file, 1, {0x67, 0x42});
  file.insert(file.end(), {1, 2, 3});
  Open(file);
  EXPECT_EQ(GetRTPNALU(vid_, vid_->nal_unit), 2);
  EXPECT_EQ(GetRTPNALU(vid_, vid_->nal_unit), 0);
}

TEST_F(RtpTest, LengthsOutsideThePacketLimits) {
  // 12 is a header with no NAL byte behind it, the largest length that is still too short.
  for (int length : {12, 0, -5, MAXRTPPACKETSIZE + 1, 0x7fffffff}) {
    SCOPED_TRACE(length);
    Bytes file;
    add_packet(&file, 1, {0x67, 0x42}, 2, length);
    Open(file);
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetRTPNALU(vid_, vid_->nal_unit), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("packet length"), std::string::npos);
    Close();
  }
  // The largest packet fits.
  Bytes file;
  add_packet(&file, 1, Bytes(MAXRTPPACKETSIZE - 12, 0x41));
  Open(file);
  EXPECT_EQ(GetRTPNALU(vid_, vid_->nal_unit), MAXRTPPACKETSIZE - 12);
}

TEST_F(RtpTest, CorruptFilesEndTheRun) {
  struct Case {
    const char* what;
    Bytes file;
    int code;
    const char* message;
  };
  Bytes cut_after_length;
  put_le32(&cut_after_length, 20);
  cut_after_length.insert(cut_after_length.end(), {0, 0});
  Bytes short_packet;
  add_packet(&short_packet, 1, {0x65, 1, 2, 3, 4, 5, 6, 7});
  // The record still declares 12 + 8 = 20 bytes but holds 17.
  short_packet.resize(short_packet.size() - 3);
  Bytes version1;
  add_packet(&version1, 1, {0x65, 0x80}, 1);
  Bytes bad_length;
  add_packet(&bad_length, 1, {0x65, 0x80}, 2, 100000);
  const Case cases[] = {
      {"record cut after its length", cut_after_length, -1,
       "could not read Timestamp"},
      {"packet shorter than its length", short_packet, -1, "could not read 20 bytes"},
      {"version 1", version1, -700, "Errors reported by DecomposePacket"},
      {"length out of range", bad_length, 601, "Error while getting the NALU in file format RTP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open(c.file);
    // The exit happens in a forked child, so the parent still owns its decoder and must close it.
    // The message is matched against standard error, hence the redirection. Only the low eight
    // bits of an exit code survive: -700 arrives as 68 and 601 as 89.
    EXPECT_EXIT(
        {
          fflush(stdout);
          dup2(2, 1);  // the reader's messages go to standard output
          fetch_next_nal_unit(vid_, vid_->nal_unit);
        },
        ExitedWithCode(c.code & 255), c.message);
    Close();
  }
}

TEST(RtpOpen, MissingFile) {
  InputParams inp{};
  inp.FileFormat = 1;
  VideoParams* vid = nullptr;
  alloc_video_params_dec(&vid);
  vid->p_Inp = &inp;
  initBitsFile(vid, 1);
  EXPECT_EQ(vid->annex_b_reader, nullptr);
  EXPECT_EXIT(vid->bitsfile->open_file(vid, "/nonexistent/x.rtp"), ExitedWithCode(500 & 255),
              "Cannot open RTP file '/nonexistent/x.rtp'");
  free_video_params_dec(vid);
}

}  // namespace
