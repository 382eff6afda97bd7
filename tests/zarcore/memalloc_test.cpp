/*
 * Checks the array allocators by their returned byte counts, by the addresses of their elements
 * and by how they fail. A count is the sum of all pointer levels, at 8 bytes a pointer, and the
 * elements. Element blocks are contiguous and zero-filled, which lets the tests compute the
 * distance between any two elements. Arrays with borders or negative indices are released with the
 * same padding or offset they were made with. Releasing a null array or asking for an impossible
 * size ends the process with status 100, which is why those cases run as death tests.
 */
#include "memalloc.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using ::testing::ExitedWithCode;

// n counts elements, not bytes. The check runs straight through memory from p, so it may span
// several rows only because they lie in one block.
template <typename T>
bool all_zero(const T* p, int64_t n) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
  for (int64_t i = 0; i < (int64_t)(n * sizeof(T)); ++i)
    if (b[i]) return false;
  return true;
}

TEST(Memalloc, PlainByteCountsAndLayout) {
  struct Case {
    const char* what;
    int64_t bytes;
    int64_t expected;
  };
  int** i2 = nullptr;
  int16_t*** s3 = nullptr;
  double** d2 = nullptr;
  byte** b2 = nullptr;
  Mv**** m4 = nullptr;
  int***** i5 = nullptr;
  Mv****** m6 = nullptr;
  MotionRecord** mp = nullptr;
  QuantCoeffEntry***** q5 = nullptr;
  // The allocations happen while this list is built, so the arrays exist from here on. For the
  // short 2x3x4 case: 2 plane pointers are 16 bytes, and 6 rows take 8 bytes of elements and an
  // 8-byte pointer each, together 112.
  const Case cases[] = {
      {"int 4x3", get_mem2Dint(&i2, 4, 3), 4 * (3 * 4 + 8)},
      {"short 2x3x4", get_mem3Dshort(&s3, 2, 3, 4), 2 * 8 + 6 * (4 * 2 + 8)},
      {"double 3x5", get_mem2Ddouble(&d2, 3, 5), 3 * (5 * 8 + 8)},
      {"byte 7x9", get_mem2D(&b2, 7, 9), 7 * (9 + 8)},
      {"mv 2x3x4x5", get_mem4Dmv(&m4, 2, 3, 4, 5), 2 * 8 + 6 * 8 + 24 * (5 * 4 + 8)},
      {"int 1x2x3x4x5", get_mem5Dint(&i5, 1, 2, 3, 4, 5), 8 + 2 * 8 + 6 * 8 + 24 * (5 * 4 + 8)},
      {"mv 2x1x1x1x2x3", get_mem6Dmv(&m6, 2, 1, 1, 1, 2, 3), 2 * 8 + 2 * 8 + 2 * 8 + 2 * 8 + 4 * (3 * 4 + 8)},
      {"mp 2x2", get_mem2Dmp(&mp, 2, 2), 2 * (2 * (int64_t)sizeof(MotionRecord) + 8)},
      {"quant 1x1x1x2x3", get_mem5Dquant(&q5, 1, 1, 1, 2, 3), 8 + 8 + 8 + 2 * (3 * 12 + 8)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.what;

  // Rows are chained through one zero-filled block.
  EXPECT_EQ(i2[1], i2[0] + 3);
  EXPECT_TRUE(all_zero(i2[0], 12));
  EXPECT_EQ(&s3[1][0][0], &s3[0][0][0] + 12);
  // The last of 24 elements: 1 * 12 + 2 * 4 + 3 = 23. The checks on the larger arrays likewise
  // compare the last element with the total less one.
  EXPECT_EQ(&s3[1][2][3], &s3[0][0][0] + 23);
  EXPECT_TRUE(all_zero(&s3[0][0][0], 24));
  EXPECT_EQ(&m4[1][2][3][4], &m4[0][0][0][0] + 119);
  EXPECT_EQ(&i5[0][1][2][3][4], &i5[0][0][0][0][0] + 119);
  EXPECT_EQ(&m6[1][0][0][0][1][2], &m6[0][0][0][0][0][0] + 11);
  EXPECT_TRUE(all_zero(&mp[0][0], 4));
  EXPECT_TRUE(all_zero(&q5[0][0][0][0][0], 6));

  // The checks above do not stop the test when they fail, so these releases are reached in either
  // case.
  free_mem2Dint(i2);
  free_mem3Dshort(s3);
  free_mem2Ddouble(d2);
  free_mem2D(b2);
  free_mem4Dmv(m4);
  free_mem5Dint(i5);
  free_mem6Dmv(m6);
  free_mem2Dmp(mp);
  free_mem5Dquant(q5);
}

TEST(Memalloc, PaddedPlanes) {
  imgpel** p = nullptr;
  // Two rows and columns with a border of one make a 4x4 block, 4 * (4 + 8) = 48 bytes. Element
  // [0][0] is at 1 * 4 + 1 = 5 and the far corner [2][2] at 15.
  EXPECT_EQ(get_mem2DpelWithPad(&p, 2, 2, 1, 1), 4 * (4 + 8));
  imgpel* block = &p[-1][-1];
  EXPECT_EQ(&p[0][0], block + 5);  // the sixth byte
  EXPECT_EQ(&p[2][2], block + 15);
  EXPECT_TRUE(all_zero(block, 16));
  free_mem2DpelWithPad(p, 1, 1);

  int** pi = nullptr;
  EXPECT_EQ(get_mem2DintWithPad(&pi, 3, 4, 2, 3), 7 * (10 * 4 + 8));
  EXPECT_EQ(&pi[0][0], &pi[-2][-3] + 2 * 10 + 3);
  free_mem2DintWithPad(pi, 2, 3);

  // Stacked planes: each plane keeps its own border rows.
  imgpel*** s = nullptr;
  const int rows = 3, cols = 4, py = 2, px = 1;
  // Rows between the outermost borders: 2 * 3 picture rows and one pair of inner borders, 10. The
  // outer borders bring it to 14 rows of 6 samples.
  int64_t inner = 2 * rows + 2 * py * 1;
  EXPECT_EQ(get_mem3DpelWithPad(&s, 2, rows, cols, py, px),
            2 * 8 + (inner + 2 * py) * ((cols + 2 * px) + 8));
  EXPECT_EQ(&s[1][-py][-px], &s[0][rows + py - 1][-px] + (cols + 2 * px));
  s[1][rows - 1][cols - 1] = 7;
  // A plane takes 3 + 2 * 2 = 7 rows, so row 2 of plane 1 is the same memory as row 9 of plane 0.
  EXPECT_EQ(s[0][2 * rows + 2 * py - 1][cols - 1], 7);
  free_mem3DpelWithPad(s, py, px);
}

TEST(Memalloc, SeparatelyPaddedPlanes) {
  imgpel*** s3 = nullptr;
  EXPECT_EQ(get_mem3DpelWithPadSeparately(&s3, 3, 2, 2, 1, 1), 3 * 8 + 3 * 48);
  // A released (null) plane is skipped.
  free_mem2DpelWithPad(s3[1], 1, 1);
  // Without this the release below would free the plane a second time.
  s3[1] = nullptr;
  free_mem3DpelWithPadSeparately(s3, 3, 1, 1);

  imgpel***** s5 = nullptr;
  EXPECT_EQ(get_mem5DpelWithPadSeparately(&s5, 2, 2, 2, 2, 2, 1, 1),
            2 * 8 + 4 * 8 + 8 * 8 + 8 * 48);
  EXPECT_NE(s5[1][1][1], s5[1][1][0]);
  s5[1][1][1][-1][-1] = 3;
  EXPECT_EQ(s5[1][1][1][-1][-1], 3);
  // The release takes the total number of planes, 2 * 2 * 2 = 8, not the separate dimensions.
  free_mem5DpelWithPadSeparately(s5, 8, 1, 1);

  imgpel**** s4 = nullptr;
  get_mem4DpelWithPadSeparately(&s4, 2, 3, 4, 4, 0, 0);
  // Plane pointers of all groups lie in one row, so [1][2] is number 1 * 3 + 2 = 5 counted from
  // the first.
  EXPECT_EQ(s4[1][2], s4[0][5]);
  free_mem4DpelWithPadSeparately(s4, 6, 0, 0);
}

TEST(Memalloc, NegativeIndexRanges) {
  double** d = nullptr;
  // 58 columns with an offset of 6 are indexed -6..51, so column 51 is the last, 57 places from
  // the start.
  EXPECT_EQ(get_mem2Dodouble(&d, 10, 58, 6), 10 * (58 * 8 + 8));
  EXPECT_EQ(&d[1][-6], &d[0][-6] + 58);
  EXPECT_EQ(&d[0][51], &d[0][-6] + 57);
  d[9][51] = 1.5;
  free_mem2Dodouble(d, 6);

  // A program's own record through the offset template.
  struct Record {
    double a[3];
    int32_t b;
  };
  Record** l = nullptr;
  EXPECT_EQ(zarmem::get_2d_offset(&l, 6, 64, 12, "records"),
            6 * (64 * (int64_t)sizeof(Record) + (int64_t)sizeof(void*)));
  EXPECT_EQ(&l[0][-12], &l[0][0] - 12);
  EXPECT_EQ(&l[1][-12], &l[0][-12] + 64);
  EXPECT_EQ(l[5][51].a[2], 0.0);
  l[5][51].a[2] = 2.0;
  zarmem::free_2d_offset(l, 12, "records");

  int*** o = nullptr;
  // Here the offset applies to the middle index: five rows numbered -2..2 in each of two planes,
  // 16 + 80 + 120 = 216 bytes.
  EXPECT_EQ(get_mem3Doint(&o, 2, 5, 3, 2), 2 * 8 + 10 * 8 + 30 * 4);
  for (int i = 0; i < 2; ++i)
    for (int j = -2; j < 3; ++j) {
      EXPECT_TRUE(all_zero(o[i][j], 3));
      o[i][j][2] = i + j;
    }
  EXPECT_EQ(&o[1][-2], &o[0][-2] + 5);
  free_mem3Doint(o, 2, 5, 2);

  double*** od = nullptr;
  EXPECT_EQ(get_mem3Dodouble(&od, 1, 4, 2, 1), 8 + 4 * 8 + 8 * 8);
  free_mem3Dodouble(od, 1, 4, 1);
}

TEST(Memalloc, FieldViewsAndMake) {
  imgpel** frame = nullptr;
  get_mem2Dpel(&frame, 5, 4);
  imgpel** top = nullptr;
  imgpel** bot = nullptr;
  // The views hold pointers to alternate rows of the frame and share its samples, so they are
  // released apart from the frame and before it.
  EXPECT_EQ(init_top_bot_planes(frame, 5, &top, &bot), 40);
  EXPECT_EQ(top[0], frame[0]);
  EXPECT_EQ(top[1], frame[2]);
  EXPECT_EQ(bot[0], frame[1]);
  EXPECT_EQ(bot[1], frame[3]);
  free_top_bot_planes(top, bot);
  free_mem2Dpel(frame);

  int** m = make_mem2Dint(3, 2);
  EXPECT_EQ(m[2], m[0] + 4);
  free_mem2Dint(m);
}

TEST(MemallocDeathTest, ReleasingAbsentArrays) {
  // The pattern is anchored at both ends, so the child may write nothing but this message to
  // stderr.
  EXPECT_EXIT(free_mem2Dint(nullptr), ExitedWithCode(100),
              "^free_mem2Dint: trying to free unused memory\n$");
  EXPECT_EXIT(free_mem3Dpel(nullptr), ExitedWithCode(100),
              "^free_mem3Dpel: trying to free unused memory\n$");
  EXPECT_EXIT(free_mem2DpelWithPad(nullptr, 1, 1), ExitedWithCode(100),
              "^free_mem2DpelWithPad: trying to free unused memory\n$");
  EXPECT_EXIT(free_mem3DpelWithPadSeparately(nullptr, 2, 0, 0), ExitedWithCode(100),
              "^free_mem3DpelWithPadSeparately: trying to free unused memory\n$");
  EXPECT_EXIT(free_mem2Dodouble(nullptr, 3), ExitedWithCode(100),
              "^free_mem2Dodouble: trying to free unused memory\n$");
  // A null inner level is reported by the level that finds it.
  EXPECT_EXIT(
      {
        int**** a = nullptr;
        get_mem4Dint(&a, 2, 2, 2, 2);
        a[0] = nullptr;
        free_mem4Dint(a);
      },
      ExitedWithCode(100), "^free_mem3Dint: trying to free unused memory\n$");
  // In a two-dimensional array the null row is found by the same function that was called, so the
  // message bears its own name.
  EXPECT_EXIT(
      {
        int** a = nullptr;
        get_mem2Dint(&a, 2, 2);
        a[0] = nullptr;
        free_mem2Dint(a);
      },
      ExitedWithCode(100), "^free_mem2Dint: trying to free unused memory\n$");
}

TEST(MemallocDeathTest, CountsThatDoNotFitEndAsOutOfMemory) {
  // 2^31 x 2^31 elements would wrap a 32-bit count; it must not allocate a short block.
  EXPECT_EXIT(
      {
        int** a = nullptr;
        get_mem2Dint(&a, INT32_MAX, INT32_MAX);
      },
      ExitedWithCode(100), "^Could not allocate memory: get_mem2Dint: array2D\n$");
  // Four planes of that size are about 2^66 bytes, more than even a 64-bit count can hold.
  EXPECT_EXIT(
      {
        int*** a = nullptr;
        get_mem3Dint(&a, 4, INT32_MAX, INT32_MAX);
      },
      ExitedWithCode(100), "^Could not allocate memory: get_mem3Dint: array3D\n$");
  // A negative row count has to end the same way, not turn into a huge unsigned size.
  EXPECT_EXIT(
      {
        imgpel** a = nullptr;
        get_mem2DpelWithPad(&a, -4, 8, 0, 0);
      },
      ExitedWithCode(100), "^Could not allocate memory: get_mem2DpelWithPad: array2D\n$");
}

}  // namespace

TEST(Memalloc, EmptyArraysAreSafeToMakeAndRelease) {
  int** a = nullptr;
  // free_mem2Dint ends the process on a null argument, so even an array without rows must come
  // back as a pointer that is not null.
  EXPECT_EQ(get_mem2Dint(&a, 0, 5), 0);
  free_mem2Dint(a);
  int*** b = nullptr;
  EXPECT_EQ(get_mem3Dint(&b, 0, 2, 2), 0);
  free_mem3Dint(b);
  Mv** c = nullptr;
  // Rows of width zero still need their three row pointers, which make up the whole count of 24
  // bytes.
  EXPECT_EQ(get_mem2Dmv(&c, 3, 0), 3 * 8);
  free_mem2Dmv(c);
}
