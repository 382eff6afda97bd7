/*
 * Tests the two steps of writing decoded pictures: packing a cropped plane into output bytes, and
 * writing a byte buffer to a file descriptor. Both are checked byte by byte, including input that
 * leaves nothing to write.
 */
#include "sample_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

// A 5x4 plane with sample value 10 * row + column.
struct Plane {
  imgpel data[4][5];
  // The row pointers refer to this object's own data, so a copy would still point into the
  // original.
  imgpel* rows[4];
  Plane() {
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 5; ++c) data[r][c] = (imgpel)(10 * r + c);
      rows[r] = data[r];
    }
  }
};

TEST(PackPlaneSamples, CropsIntoStridedRowsOfOneAndTwoBytes) {
  Plane p;
  // The fill 0xee differs from all samples, which end at 34, so untouched bytes show up.
  std::vector<byte> out(32, 0xee);
  // Columns 1..3 of rows 1..2, one byte each, rows 8 bytes apart.
  pack_plane_samples(p.rows, out.data(), 8, 5, 4, 1, 1, 1, 1, 1);
  const std::vector<byte> one = {11, 12, 13, 0xee, 0xee, 0xee, 0xee, 0xee, 21, 22, 23, 0xee};
  EXPECT_EQ(std::vector<byte>(out.begin(), out.begin() + 12), one);
  // Two bytes, little-endian with the high byte 0, rows packed.
  std::fill(out.begin(), out.end(), 0xee);
  pack_plane_samples(p.rows, out.data(), 4, 5, 4, 2, 0, 3, 2, 0);
  const std::vector<byte> two = {20, 0, 21, 0, 30, 0, 31, 0, 0xee};
  EXPECT_EQ(std::vector<byte>(out.begin(), out.begin() + 9), two);
  // A crop that leaves nothing writes nothing.
  std::fill(out.begin(), out.end(), 0xee);
  // Left 3 plus right 2 uses up the width of 5; in the next call top 2 plus bottom 2 uses up the
  // height of 4.
  pack_plane_samples(p.rows, out.data(), 8, 5, 4, 1, 3, 2, 0, 0);
  pack_plane_samples(p.rows, out.data(), 8, 5, 4, 1, 0, 0, 2, 2);
  EXPECT_EQ(out, std::vector<byte>(32, 0xee));
}

TEST(WriteAllBytes, WritesEverythingAndReportsAFailure) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  std::vector<byte> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (byte)(i * 7);
  ASSERT_TRUE(write_all_bytes(fileno(f), data.data(), data.size()));
  // One spare byte lets fread reveal surplus output.
  std::vector<byte> back(data.size() + 1);
  // Writing through the descriptor moved the file offset to the end.
  rewind(f);
  EXPECT_EQ(fread(back.data(), 1, back.size(), f), data.size());
  back.resize(data.size());
  EXPECT_EQ(back, data);
  fclose(f);
  EXPECT_FALSE(write_all_bytes(-1, data.data(), 1));
  EXPECT_TRUE(write_all_bytes(-1, data.data(), 0));
}

}  // namespace
