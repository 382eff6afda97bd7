/*
 * Tests the variable-length number used for SEI payload headers: values are written, compared with
 * their expected bytes and read back, then fields that do not fit are refused.
 */
#include "sei_common.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SeiHeaderValue, CodedAsFfBytesAndTheRemainder) {
  const struct {
    int value;
    std::vector<byte> bytes;
  } cases[] = {
      {0, {0x00}},
      {254, {0xFE}},
      {255, {0xFF, 0x00}},
      {300, {0xFF, 0x2D}},
      {510, {0xFF, 0xFF, 0x00}},
      {1017, {0xFF, 0xFF, 0xFF, 0xFC}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    byte out[8] = {};
    ASSERT_EQ(write_sei_header_value(out, sizeof out, c.value), (int)c.bytes.size());
    EXPECT_EQ(std::vector<byte>(out, out + c.bytes.size()), c.bytes);
    int pos = 0, value = -1;
    ASSERT_TRUE(read_sei_header_value(c.bytes.data(), (int)c.bytes.size(), &pos, &value));
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(pos, (int)c.bytes.size());
  }
}

TEST(SeiHeaderValue, FieldsThatDoNotFitAreRefused) {
  byte out[2] = {0x11, 0x22};
  EXPECT_EQ(write_sei_header_value(out, 1, 255), -1);
  EXPECT_EQ(out[0], 0x11);  // nothing written
  EXPECT_EQ(write_sei_header_value(out, 2, -1), -1);
  // Only 0xFF bytes up to the end: the field runs past the data.
  const byte ff[3] = {0xFF, 0xFF, 0xFF};
  // The start values are arbitrary; a refused read must leave both as they were.
  int pos = 1, value = 7;
  EXPECT_FALSE(read_sei_header_value(ff, 3, &pos, &value));
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(read_sei_header_value(ff, 0, &pos, &value));
}

}  // namespace
