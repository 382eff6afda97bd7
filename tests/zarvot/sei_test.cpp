// The encoder's SEI messages: the tone-mapping file, the user data unit with
// its whole text, and the aggregated SEI unit, which goes out for every
// picture type once its messages are assembled.
#include "sei.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "global.h"
#include "test_util.h"

namespace {

using ::testing::ExitedWithCode;
using Bytes = std::vector<byte>;

// Keeps a copy of each unit's bytes. It sits at namespace scope because record_unit is called as a
// plain function and gets no pointer to the test.
std::vector<Bytes> written_units;
// Takes the place of the writer behind nal_writer and returns the unit's length in bits, eight per
// byte.
int record_unit(VideoParams*, NalUnit* n) {
  written_units.emplace_back(n->buf, n->buf + n->len);
  return 8 * (int)n->len;
}

class ToneMappingFileTest : public ::testing::Test {
 protected:
  std::string dir = zartest::make_temp_dir("zarvot_sei");
  // Members are initialised in declaration order, so dir must stay above path.
  std::string path = dir + "/tone.cfg";
  std::unique_ptr<ToneMappingSei> tm = std::make_unique<ToneMappingSei>();
  void TearDown() override { zartest::remove_dir(dir); }
  // Sets pending to 1 first so that a test can tell whether the parser cleared it. Standard error
  // is left uncaptured because the exit test matches its message there.
  void parse(const std::string& text) {
    zartest::write_text(path, text);
    tm->pending = 1;
    testing::internal::CaptureStdout();
    ParseToneMappingConfigFile(tm.get(), path.c_str());
    testing::internal::GetCapturedStdout();
  }
};

// The second coded_pivot_value stands on its own line, so a list of values may run over a line
// end. A cancel flag given as 7 is stored as 1.
TEST_F(ToneMappingFileTest, ValuesInAnyOrderWithOtherLinesSkipped) {
  parse("# tone mapping\nmodel_id = 3\nnum_pivots = 2\ncoded_data_bit_depth = 12\n"
        "unknown_key = 1 2 3\nsei_bit_depth = 8\ncoded_pivot_value = 100\n4000\n"
        "sei_pivot_value = 10 250\ntone_map_cancel_flag = 7\ntone_map_id = 5\n");
  EXPECT_EQ(tm->pending, 1);
  EXPECT_EQ(tm->model_id, 3u);
  EXPECT_EQ(tm->num_pivots, 2);
  EXPECT_EQ(tm->coded_data_bit_depth, 12);
  EXPECT_EQ(tm->coded_pivot_value[1], 4000);
  EXPECT_EQ(tm->sei_pivot_value[1], 250);
  EXPECT_EQ(tm->tone_map_cancel_flag, 1);
  EXPECT_EQ(tm->tone_map_id, 5u);
}

// EXPECT_EXIT runs each file in a child process, so the loop goes on after the parser ends the
// run. An exit status keeps eight bits: 500 arrives as 500 - 256 = 244.
TEST_F(ToneMappingFileTest, MalformedFilesEndTheRun) {
  const char* const files[] = {
      "sei_bit_depth = 13\n",
      "coded_data_bit_depth = 300\n",
      "num_pivots = 4095\n",
      "num_pivots = -1\n",
      "min_value = low\n",
      "sei_bit_depth = 1\nstart_of_coded_interval = 5\n",  // two values needed
  };
  for (const char* text : files) {
    SCOPED_TRACE(text);
    EXPECT_EXIT(parse(text), ExitedWithCode(500 & 255),
                "ParseToneMappingConfigFile: error parsing tone mapping config file");
  }
}

// Unlike a malformed file, a missing one lets the run go on, with pending dropped to 0.
TEST_F(ToneMappingFileTest, MissingFileDisablesTheMessage) {
  tm->pending = 1;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ParseToneMappingConfigFile(tm.get(), (dir + "/none.cfg").c_str());
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tm->pending, 0);
  EXPECT_NE(err.find("is not found, disable tone mapping SEI"), std::string::npos);
}

TEST(UserDataUnit, CarriesTheWholeText) {
  // The payload is 16 identifier bytes, the text and a closing zero. The 13 characters that
  // replace an empty text give 16 + 13 + 1 = 30. Larger sizes are written as 0xFF bytes worth 255
  // each and a remainder: 317 = 255 + 62 and 1017 = 3 * 255 + 252.
  const struct {
    std::string text;
    std::string carried;
    Bytes size_field;
  } cases[] = {
      {"", "Empty Message", {30}},
      {std::string(300, 'x'), std::string(300, 'x'), {0xFF, 62}},
      {std::string(1000, 'y'), std::string(1000, 'y'), {0xFF, 0xFF, 0xFF, 252}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.carried.size());
    auto inp = std::make_unique<InputParams>();
    snprintf(inp->SEIMessageText, sizeof inp->SEIMessageText, "%s", c.text.c_str());
    Bytes buffer(MAXRBSPSIZE);
    Bitstream bs{};
    bs.streamBuffer = buffer.data();
    bs.buffer_size = MAXRBSPSIZE;
    bs.free_bits = 8;
    const int length = write_user_data_unregistered_rbsp(inp.get(), &bs);
    const size_t k = c.size_field.size();
    ASSERT_EQ(length, (int)(1 + k + 16 + c.carried.size() + 2));
    EXPECT_EQ(buffer[0], SEI_USER_DATA_UNREGISTERED);
    EXPECT_EQ(Bytes(buffer.begin() + 1, buffer.begin() + 1 + k), c.size_field);
    // The explicit length 8 keeps the two zero bytes, at which the string constructor would
    // otherwise stop.
    EXPECT_EQ(std::string(buffer.begin() + 1 + k + 8, buffer.begin() + 1 + k + 16),
              std::string("Random\0\0", 8));
    EXPECT_EQ(std::string(buffer.begin() + 1 + k + 16, buffer.begin() + length - 2), c.carried);
    EXPECT_EQ(buffer[length - 2], 0);
    EXPECT_EQ(buffer[length - 1], 0x80);
  }
}

// A depth component of a 138 stream sends its depth representation in the
// first SEI unit, whatever the picture type; later pictures send none.
TEST(SeiUnit, AssembledMessagesGoOutForEveryPictureType) {
  for (int slice_type : {B_SLICE, I_SLICE}) {
    SCOPED_TRACE(slice_type);
    auto inp = std::make_unique<InputParams>();
    auto vid = std::make_unique<VideoParams>();
    auto set = std::make_unique<SeiMessageSet>();
    inp->ProfileIDC = 138;
    vid->p_Inp = inp.get();
    vid->p_SEI = set.get();
    vid->is_depth = 1;
    vid->nal_writer = record_unit;
    vid->nonlinear_depth_model.count = 2;
    vid->nonlinear_depth_model.points[1] = 5;
    vid->nonlinear_depth_model.points[2] = 9;
    InitSEIMessages(vid.get(), inp.get());
    written_units.clear();
    // The second round assembles and writes again but must add no unit, which the size check after
    // the loop proves.
    for (int picture = 0; picture < 2; ++picture) {
      vid->slice_type = (int16_t)slice_type;
      reset_depth_representation_sei(vid.get());
      assemble_sei_payload(vid.get());
      write_sei_nal_unit(vid.get(), 0);
    }
    release_sei_messages(vid.get());
    // Type 51, 3 bytes: ue 3, 1, ue 0, ue 2, ue 5, ue 9 and the alignment.
    ASSERT_EQ(written_units.size(), 1u);
    // The codes are 00100, 1, 1, 011, 00110 and 0001010, 22 bits together. The alignment adds 10
    // to fill three bytes, 00100110 11001100 00101010, and the last 0x80 closes the unit outside
    // the counted payload.
    EXPECT_EQ(written_units[0], (Bytes{SEI_DEPTH_REPRESENTATION_INFO, 3, 0x26, 0xCC, 0x2A, 0x80}));
  }
}

}  // namespace
