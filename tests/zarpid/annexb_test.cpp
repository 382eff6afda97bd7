/*
 * Runs small byte streams, written to a scratch file, through the Annex B reader and through
 * fetch_next_nal_unit, and checks units, return values and messages. The fixture builds a fresh
 * decoder state for each stream and reads until the result is no longer positive: 0 is the end of
 * the stream, -1 an error. GetAnnexbNALU reports errors through its result, whereas
 * fetch_next_nal_unit ends the process, so those cases run as death tests. Tests that go through
 * several streams must release the state themselves between them.
 */
#include "annexb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder.h"
#include "nalu.h"
#include "test_util.h"

namespace {

using ::testing::ExitedWithCode;
using Bytes = std::vector<byte>;

// startcode is the length of the start code, 3 or 4 bytes, and payload starts with the NAL header
// byte.
struct Unit {
  int startcode;
  Bytes payload;
  bool operator==(const Unit& o) const { return startcode == o.startcode && payload == o.payload; }
};

// Lets the test library print units in hexadecimal when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Unit& u) {
  os << "{" << u.startcode << ":";
  for (byte b : u.payload) os << " " << std::hex << (int)b << std::dec;
  return os << "}";
}

class AnnexBTest : public ::testing::Test {
 protected:
  // The reader takes a path, so the bytes go to a file first. A capacity other than the default
  // swaps in a smaller NalUnit, which lets short streams reach the limits of the buffer.
  void Open(const Bytes& file, int capacity = MAX_CODED_FRAME_SIZE) {
    alloc_video_params_dec(&vid_);
    vid_->p_Inp = &inp_;
    if (capacity != MAX_CODED_FRAME_SIZE) {
      ReleaseNALU(vid_->nal_unit);
      vid_->nal_unit = AllocNALU(capacity);
    }
    initBitsFile(vid_, 0);
    const std::string path = dir_.file("stream.264");
    zartest::write_file(path, file);
    vid_->bitsfile->open_file(vid_, path.c_str());
  }
  void TearDown() override {
    // Loops tear down by hand and the test library calls this once more after the test; the null
    // check keeps that second call from freeing the state twice.
    if (!vid_) return;
    vid_->bitsfile->close_file(vid_);
    free_video_params_dec(vid_);
  }
  // Reads units until the reader returns 0 or an error; returns that result.
  int ReadAll(std::vector<Unit>* units, std::string* out = nullptr) {
    // Messages of the reader go to standard output, so capturing must start before the first read
    // and end after the last.
    testing::internal::CaptureStdout();
    int ret;
    while ((ret = GetAnnexbNALU(vid_, vid_->nal_unit)) > 0) {
      NalUnit* n = vid_->nal_unit;
      EXPECT_EQ(ret, (int)n->len);
      // The bytes are copied because the next call reads into the same NalUnit.
      units->push_back({n->startcodeprefix_len, Bytes(n->buf, n->buf + n->len)});
      // The zeros after the unit are checked only as far as the buffer reaches.
      for (unsigned i = n->len; i < n->len + RBSP_PADDING && i < n->buf_capacity; ++i)
        EXPECT_EQ(n->buf[i], 0) << "padding after the unit";
    }
    const std::string text = testing::internal::GetCapturedStdout();
    if (out) *out = text;
    return ret;
  }

  zartest::ScratchDir dir_;
  InputParams inp_{};
  VideoParams* vid_ = nullptr;
};

TEST_F(AnnexBTest, StartCodesAndZeroBytes) {
  struct Case {
    const char* what;
    Bytes file;
    std::vector<Unit> units;
    int result;
    const char* message;
  };
  // A start code takes at most three zeros; further zeros before it are dropped. In the third case
  // five zeros precede the 1: three belong to the 4-byte start code and two vanish, so the first
  // unit stays 67 42. An empty file is a normal end, but a file that breaks off inside its first
  // start code is an error.
  const Case cases[] = {
      {"3- and 4-byte start codes",
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88},
       {{4, {0x67, 0x42}}, {3, {0x68, 0xce}}, {4, {0x65, 0x88}}},
       0,
       ""},
      {"leading zero byte before the first unit",
       {0, 0, 0, 0, 0, 1, 0x67, 0x42},
       {{4, {0x67, 0x42}}},
       0,
       ""},
      {"zero bytes before a later start code end the unit",
       {0, 0, 1, 0x67, 0x42, 0, 0, 0, 0, 0, 1, 0x68},
       {{3, {0x67, 0x42}}, {4, {0x68}}},
       0,
       ""},
      {"trailing zero bytes at the end of the file",
       {0, 0, 1, 0x65, 0x88, 0x80, 0, 0, 0, 0},
       {{3, {0x65, 0x88, 0x80}}},
       0,
       ""},
      {"empty file", {}, {}, 0, ""},
      {"file ends inside the first start code", {0, 0}, {}, -1, "can't read start code"},
      {"no start code", {0x65, 0x88}, {}, -1, "no Start Code at the beginning"},
      {"one zero before 01", {0, 1, 0x65}, {}, -1, "no Start Code at the beginning"},
      {"start code ending in 02", {0, 0, 2, 0x65}, {}, -1, "no Start Code at the beginning"},
      {"empty unit between start codes",
       {0, 0, 1, 0, 0, 1, 0x65, 0x10},
       {{3, {0x65, 0x10}}},
       0,
       "empty NAL unit skipped"},
      {"start code at the end of the file",
       {0, 0, 1, 0x65, 0x10, 0, 0, 0, 1},
       {{3, {0x65, 0x10}}},
       0,
       "empty NAL unit skipped"},
      {"zero runs inside a unit are kept as three",
       {0, 0, 1, 0x65, 0, 0, 0, 0, 0, 0, 5},
       {{3, {0x65, 0, 0, 0, 5}}},
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open(c.file);
    std::vector<Unit> units;
    std::string out;
    EXPECT_EQ(ReadAll(&units, &out), c.result);
    EXPECT_EQ(units, c.units);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    // Releases this state before the next Open overwrites the pointer, and the null marks it as
    // released for the final TearDown.
    TearDown();
    vid_ = nullptr;
  }
}

TEST_F(AnnexBTest, HeaderByteAndRereadAfterEnd) {
  // 0x67 is 0 11 00111 in binary: forbidden bit 0, reference 3, type 7. 0xe5 is 1 11 00101:
  // forbidden bit 1, reference 3, type 5. The reader only reports the forbidden bit; refusing such
  // a unit is left to fetch_next_nal_unit.
  Open({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0xe5, 0x11});
  NalUnit* n = vid_->nal_unit;
  ASSERT_GT(GetAnnexbNALU(vid_, n), 0);
  EXPECT_EQ(n->nal_unit_type, 7);
  EXPECT_EQ(n->nal_reference_idc, 3);
  EXPECT_EQ(n->forbidden_bit, 0);
  ASSERT_GT(GetAnnexbNALU(vid_, n), 0);
  EXPECT_EQ(n->nal_unit_type, 5);
  EXPECT_EQ(n->nal_reference_idc, 3);
  EXPECT_EQ(n->forbidden_bit, 1);
  EXPECT_EQ(GetAnnexbNALU(vid_, n), 0);
  EXPECT_EQ(GetAnnexbNALU(vid_, n), 0);  // the end stays the end
}

TEST_F(AnnexBTest, UnitsLongerThanTheBoundAreRefused) {
  const int capacity = 64;
  const int room = capacity - RBSP_PADDING;  // the bound set here
  // Covers a unit that just meets the bound, one that is a single byte over, and two far beyond
  // it.
  for (int len : {room, room + 1, capacity, 3 * capacity}) {
    SCOPED_TRACE(len);
    Bytes file = {0, 0, 1};
    // Bytes 0x40 to 0x46 contain no zero, so the payload cannot form a start code by chance.
    for (int i = 0; i < len; ++i) file.push_back((byte)(0x40 + i % 7));
    file.insert(file.end(), {0, 0, 1, 0x68});
    Open(file, capacity);
    // Set after Open, because each Open sets up a new reader and a bound given earlier would be
    // lost.
    vid_->annex_b_reader->max_unit_size = room;
    std::vector<Unit> units;
    std::string out;
    const int ret = ReadAll(&units, &out);
    if (len <= room) {
      EXPECT_EQ(ret, 0);
      ASSERT_EQ(units.size(), 2u);
      EXPECT_EQ((int)units[0].payload.size(), len);
    } else {
      // A unit that is too long stops the reading altogether: the short unit behind it is not
      // delivered either.
      EXPECT_EQ(ret, -1);
      EXPECT_TRUE(units.empty());
      EXPECT_NE(out.find("NAL unit longer than"), std::string::npos);
    }
    TearDown();
    vid_ = nullptr;
  }
}

// Units longer than the buffers first allocated grow them (work buffer and
// NalUnit) and arrive whole, padded with zeros.
TEST_F(AnnexBTest, BuffersGrowForLongerUnits) {
  const int capacity = 64;
  // A macroblock with three 16 x 16 planes of 14-bit samples takes 768 x 14 / 8 = 1344 bytes, and
  // 139264 is the number of macroblocks in the picture.
  EXPECT_GT(MAX_NAL_UNIT_SIZE, 139264 * 1344);  // one-slice 4:4:4 14-bit picture of level 6.2
  for (int len : {capacity - RBSP_PADDING + 1, 3 * capacity, 1000 * capacity}) {
    SCOPED_TRACE(len);
    Bytes file = {0, 0, 0, 1};
    Bytes unit;
    for (int i = 0; i < len; ++i) unit.push_back((byte)(0x40 + i % 7));
    file.insert(file.end(), unit.begin(), unit.end());
    file.insert(file.end(), {0, 0, 1, 0x68, 0x80});
    Open(file, capacity);
    std::vector<Unit> units;
    EXPECT_EQ(ReadAll(&units), 0);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].payload, unit);
    EXPECT_EQ(units[1].payload, (Bytes{0x68, 0x80}));
    // The grown buffer must hold the padding as well as the unit itself.
    EXPECT_GE(vid_->nal_unit->buf_capacity, (unsigned)(len + RBSP_PADDING));
    TearDown();
    vid_ = nullptr;
  }
}

TEST_F(AnnexBTest, UnitsAcrossInputBlocks) {
  // The second start code straddles the end of the first 512 KiB block.
  const int first = ANNEXB_BUFFER_SIZE - 4 - 2;
  // Start code and payload fill the block up to its last two bytes, so two zeros of the next start
  // code end the first block and the remaining 0 and 1 open the second. Payload values run from 1
  // to 250, never 0.
  Bytes file = {0, 0, 0, 1};
  for (int i = 0; i < first; ++i) file.push_back((byte)(1 + i % 250));
  file.insert(file.end(), {0, 0, 0, 1, 0x68, 0xce});
  Open(file);
  std::vector<Unit> units;
  EXPECT_EQ(ReadAll(&units), 0);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ((int)units[0].payload.size(), first);
  EXPECT_EQ(units[0].payload.back(), (byte)(1 + (first - 1) % 250));
  EXPECT_EQ(units[1], (Unit{4, {0x68, 0xce}}));
}

TEST_F(AnnexBTest, RewindKeepsTheFilePosition) {
  Open({0, 0, 1, 0x67, 0x42});
  std::vector<Unit> units;
  EXPECT_EQ(ReadAll(&units), 0);
  // Rewinding clears the end mark but does not seek back: the next read meets the end of the file
  // again and returns 0 instead of delivering the unit twice.
  rewind_annex_b_reader(vid_->annex_b_reader);
  EXPECT_EQ(vid_->annex_b_reader->is_eof, 0);
  EXPECT_EQ(GetAnnexbNALU(vid_, vid_->nal_unit), 0);
}

// ---------------------------------------------------------------- fetch

class FetchTest : public AnnexBTest {};

TEST_F(FetchTest, CleansTheUnit) {
  Open({0, 0, 0, 1, 0x65, 0x00, 0x00, 0x03, 0x01, 0x80});
  NalUnit* n = vid_->nal_unit;
  EXPECT_EQ(fetch_next_nal_unit(vid_, n), 5);
  EXPECT_EQ(n->len, 5u);
  // Six bytes were read and the 03 after two zeros is removed, which leaves five. The sixth byte
  // compared here must be cleared, or the old 0x80 would remain behind the unit.
  EXPECT_EQ(Bytes(n->buf, n->buf + 6), (Bytes{0x65, 0x00, 0x00, 0x01, 0x80, 0x00}));
  EXPECT_EQ(fetch_next_nal_unit(vid_, n), 0);
}

TEST_F(FetchTest, ErrorsEndTheRun) {
  struct Case {
    const char* what;
    Bytes file;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"no start code", {0x65, 0x88}, 601, "Error while getting the NALU in file format Annex B"},
      {"file ends in a start code", {0, 0, 0}, 601, "Error while getting the NALU"},
      {"forbidden three bytes", {0, 0, 1, 0x65, 0, 0, 2}, 602,
       "Invalid startcode emulation prevention found."},
      {"forbidden bit", {0, 0, 1, 0xe5, 0x80}, 603, "Found NALU with forbidden_bit set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open(c.file);
    // An exit status keeps only eight bits, so 601 arrives as 89. The call runs in a child
    // process, so the state here survives and still has to be released.
    EXPECT_EXIT(fetch_next_nal_unit(vid_, vid_->nal_unit), ExitedWithCode(c.code & 255),
                c.message);
    TearDown();
    vid_ = nullptr;
  }
}

TEST(AnnexBOpen, MissingFileAndUnknownFormat) {
  InputParams inp{};
  VideoParams* vid = nullptr;
  alloc_video_params_dec(&vid);
  vid->p_Inp = &inp;
  initBitsFile(vid, 0);
  // The failed open happens in the child process only, so here no file is open and freeing the
  // parameters is enough.
  EXPECT_EXIT(vid->bitsfile->open_file(vid, "/nonexistent/missing.264"),
              ExitedWithCode(500 & 255), "Cannot open Annex B ByteStream file '/nonexistent/missing.264'");
  EXPECT_EXIT(initBitsFile(vid, 2), ExitedWithCode(255), "initBitsFile: Unknown bitstream file mode");
  free_video_params_dec(vid);
}

}  // namespace
