// The weighting kernels against the weighting formulas sample by sample, and
// luminance compensation by template sums.
#include "weighting.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ref_interp.h"

namespace {

// Holds results to 0..255 only, so it suits the calls here that pass 255 as the sample maximum;
// the test with a maximum of 127 takes its expected values from zarref.
int clip1(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

TEST(Weighting, UniBiAndAverageArithmetic) {
  imgpel a[16][16], b[16][16], d[16][16];
  imgpel* ra[16];
  imgpel* rb[16];
  imgpel* rd[16];
  for (int y = 0; y < 16; ++y) {
    ra[y] = a[y];
    rb[y] = b[y];
    rd[y] = d[y];
    for (int x = 0; x < 16; ++x) {
      a[y][x] = (imgpel)(16 * y + x);
      b[y][x] = (imgpel)(255 - 3 * x - y);
    }
  }
  // Denominator 0 means neither shift nor rounding. The case {-64, 300, 6} inverts the sample: 55
  // gives (-3520 + 32) >> 6 = -55, then 300 - 55 = 245, while samples below 45 clip to 255.
  const struct {
    int weight, offset, denom;
  } uni[] = {{3, 5, 0}, {1, -20, 0}, {100, 7, 7}, {-64, 300, 6}, {200, 0, 5}};
  for (const auto& c : uni) {
    weight_block_uni(rd, 4, 8, 2, ra, c.weight, c.offset, c.denom, 255);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 8; ++x) {
        int v = a[y][x] * c.weight;
        // The guard avoids a shift count of -1 when the denominator is 0. The offset joins only
        // after the shift, so it is neither scaled nor rounded.
        if (c.denom >= 1) v = (v + (1 << (c.denom - 1))) >> c.denom;  // 64 added for denominator 7
        ASSERT_EQ(d[y][2 + x], clip1(v + c.offset)) << c.weight << " " << c.denom;
      }
  }
  // The weights add up to 64 = 1 << 6, so overall brightness is kept apart from the offset. For a
  // = 0 and b = 255: (5355 + 32) >> 6 = 84, and the offset -3 makes it 81.
  weight_blocks_bi(rd, ra, rb, 8, 16, 0, 43, 21, -3, 6, 255);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x)
      ASSERT_EQ(d[y][x], clip1(((a[y][x] * 43 + b[y][x] * 21 + 32) >> 6) - 3));
  average_blocks(rd, ra, rb, 16, 4, 12);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 4; ++x) ASSERT_EQ(d[y][12 + x], (a[y][x] + b[y][x] + 1) >> 1);
}

// Every block width the predictors use, and one they do not, against the
// formulas sample by sample, with weights from the defaults to the largest
// ones; samples beside the block keep their values.
TEST(Weighting, EveryWidthAndWeightRangeMatchesTheFormulas) {
  // The destination is 24 wide so that the widest block, 16, still fits at the largest start
  // column used below, 8, and leaves room beside the others to notice stray writes.
  imgpel a[16][16], b[16][16], d[16][24];
  imgpel* ra[16];
  imgpel* rb[16];
  imgpel* rd[16];
  unsigned seed = 12345;
  // The comma first advances the seed, then yields bits 16 to 23 as a sample. Unsigned arithmetic
  // wraps by definition and the seed is fixed, so each run sees the same samples.
  auto next = [&]() { return seed = seed * 1103515245u + 12345u, (int)((seed >> 16) & 0xff); };
  for (int y = 0; y < 16; ++y) {
    ra[y] = a[y];
    rb[y] = b[y];
    rd[y] = d[y];
    for (int x = 0; x < 16; ++x) {
      // The two diagonals never meet in a 16 x 16 block, so each column of a holds both a 255 and
      // a 0 and even width 2 meets the extremes. On the main diagonal b is 0 where a is 255, which
      // exposes swapped weights.
      a[y][x] = (imgpel)(x == y ? 255 : x == 15 - y ? 0 : next());
      b[y][x] = (imgpel)(x == y ? 0 : next());
    }
  }
  const int widths[] = {2, 4, 8, 16, 12};
  // A negative denominator scales up: -3 multiplies the weighted sample by 8.
  const struct {
    int weight, offset, denom;
  } uni[] = {{1, 0, 0},     {32, 0, 5},    {32, 1, 5},    {127, 127, 7},  {-128, -128, 7},
             {127, 127, 0}, {-128, 60, 2}, {3, -200, 0},  {100, 0, -3},   {-7, 255, -2},
             {128, 0, 7},   {255, 255, 0}, {-255, 0, 1},  {0, 77, 4}};
  for (int w : widths)
    for (const auto& c : uni) {
      // Refilled before each case, so that neither a result left by the previous case nor a write
      // beside the block can pass unnoticed.
      memset(d, 0x5a, sizeof d);
      weight_block_uni(rd, 16, w, 3, ra, c.weight, c.offset, c.denom, 255);
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 24; ++x) {
          int expect = 0x5a;
          if (x >= 3 && x < 3 + w) {
            const int s = a[y][x - 3];
            // Multiplies by a power of two instead of shifting left, since the product may be
            // negative. With {-7, 255, -2} a sample of 10 gives -70 * 4 = -280, and adding 255
            // leaves -25, which clips to 0.
            const int v = c.denom >= 1 ? (s * c.weight + (1 << (c.denom - 1))) >> c.denom
                                       : (s * c.weight) * (1 << -c.denom);
            expect = clip1(v + c.offset);
          }
          ASSERT_EQ(d[y][x], expect) << "uni width " << w << " weight " << c.weight << " offset "
                                     << c.offset << " denominator " << c.denom << " at " << x
                                     << ", " << y;
        }
    }
  // The first two cases both reduce to (s0 + s1 + 1) >> 1, the plain average. Each shift must be
  // at least 1, because the rounding term is 1 << (shift - 1).
  const struct {
    int w0, w1, offset, shift;
  } bi[] = {{32, 32, 0, 6},   {1, 1, 0, 1},      {43, 21, 0, 6},   {32, 32, 1, 6},
            {-64, 128, 0, 6}, {127, 127, 127, 8}, {-128, -128, 0, 8}, {128, 0, 0, 7},
            {64, 64, -20, 7}, {100, -50, 3, 1}};
  for (int w : widths)
    for (const auto& c : bi) {
      memset(d, 0x5a, sizeof d);
      weight_blocks_bi(rd, ra, rb, 16, w, 5, c.w0, c.w1, c.offset, c.shift, 255);
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 24; ++x) {
          int expect = 0x5a;
          if (x >= 5 && x < 5 + w) {
            const int s0 = a[y][x - 5], s1 = b[y][x - 5];
            expect = clip1(((s0 * c.w0 + s1 * c.w1 + (1 << (c.shift - 1))) >> c.shift) + c.offset);
          }
          ASSERT_EQ(d[y][x], expect) << "bi width " << w << " weights " << c.w0 << ", " << c.w1
                                     << " offset " << c.offset << " shift " << c.shift << " at "
                                     << x << ", " << y;
        }
    }
  for (int w : widths) {
    memset(d, 0x5a, sizeof d);
    average_blocks(rd, ra, rb, 16, w, 8);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 24; ++x)
        ASSERT_EQ(d[y][x], x >= 8 && x < 8 + w ? (a[y][x - 8] + b[y][x - 8] + 1) >> 1 : 0x5a)
            << "average width " << w << " at " << x << ", " << y;
  }
}

// Inputs reach 255 while the maximum is 127, so a kernel with a fixed limit of 255 fails here.
TEST(Weighting, LowerSampleMaximumClipsEveryForm) {
  imgpel a[16][16], b[16][16], d[16][16];
  imgpel* ra[16];
  imgpel* rb[16];
  imgpel* rd[16];
  for (int y = 0; y < 16; ++y) {
    ra[y] = a[y];
    rb[y] = b[y];
    rd[y] = d[y];
    for (int x = 0; x < 16; ++x) {
      a[y][x] = (imgpel)(16 * y + x);
      b[y][x] = (imgpel)(255 - 7 * x);
    }
  }
  for (int w : {16, 8, 4, 2, 6}) {
    // Scales by 40 / 32 and adds 3. Sample 99 gives 124 + 3 = 127 and just fits; sample 100 gives
    // 125 + 3 = 128 and is clipped.
    weight_block_uni(rd, 16, w, 0, ra, 40, 3, 5, 127);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(d[y][x], zarref::weighted_sample(a[y][x], 40, 3, 5, 127)) << w;
    weight_blocks_bi(rd, ra, rb, 16, w, 0, 32, 32, 0, 6, 127);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(d[y][x], zarref::weighted_pair(a[y][x], b[y][x], 32, 32, 0, 6, 127)) << w;
  }
}

// Reference block of 100 everywhere, scaled by the template sums.
TEST(LuminanceCompensation, TemplateSumsCopyScaleOrSaturate) {
  imgpel s[8][12], d[8][16];
  imgpel* rs[8];
  imgpel* rd[8];
  // The scale is cur_sum / ref_sum with 15 fraction bits. For 4000 and 1000 it is 8192, and (100 x
  // 8192 + 2^14) >> 15 = 25. In the fourth case a product cut to 32 bits would be 0 and give 0
  // instead of 255.
  const struct {
    uint32_t ref_sum, cur_sum;
    int reference, sample;
  } cases[] = {{1000, 1005, 100, 100},  // equal after >> 4: copied
               {4000, 1000, 100, 25},   // reference four times brighter
               {1000, 4000, 100, 255},  // saturated
               {1, 4096, 32, 255},      // 32 x 2^27 needs more than 32 bits
               {0, 4096, 77, 77},       // no reference template: uncompensated
               {3000, 3100, 50, 52}};   // (50 x 33860 + 2^14) >> 15
  for (const auto& c : cases) {
    for (int y = 0; y < 8; ++y) {
      rs[y] = s[y];
      rd[y] = d[y];
      memset(s[y], c.reference, sizeof s[y]);
      memset(d[y], 0x5a, sizeof d[y]);
    }
    // Writes 4 rows of 8 samples from destination column 4. The source is constant, so the check
    // below covers the scaling and the area written, not which source columns were read.
    apply_alc_scale(rd, 4, rs, 2, 4, 8, c.ref_sum, c.cur_sum);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x)
        ASSERT_EQ(d[y][x], y < 4 && x >= 4 && x < 12 ? c.sample : 0x5a)
            << c.ref_sum << " " << c.cur_sum << " at " << x << ", " << y;
  }
}

}  // namespace
