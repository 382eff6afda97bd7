/*
 * Checks that AllocNALU returns a record with a zeroed buffer of the requested capacity and zeroed
 * header fields, and that ReleaseNALU takes such a record as well as null.
 */
#include "nalucommon.h"

#include <gtest/gtest.h>

namespace {

TEST(NalUnitRecord, AllocAndRelease) {
  NalUnit* n = AllocNALU(MAXRBSPSIZE);
  ASSERT_NE(n, nullptr);
  ASSERT_NE(n->buf, nullptr);
  EXPECT_EQ(n->buf_capacity, (unsigned)MAXRBSPSIZE);
  EXPECT_EQ(n->len, 0u);
  EXPECT_EQ(n->startcodeprefix_len, 0);
  EXPECT_EQ(n->nal_unit_type, 0);
  EXPECT_EQ(n->rtp_sequence_gap, 0);
  EXPECT_EQ(n->svc_extension_flag, 0);
  EXPECT_EQ(n->depth_flag, 0u);
  bool zero = true;
  for (int i = 0; i < MAXRBSPSIZE; ++i) zero = zero && n->buf[i] == 0;
  EXPECT_TRUE(zero);
  ReleaseNALU(n);
  ReleaseNALU(nullptr);  // harmless
}

}  // namespace
