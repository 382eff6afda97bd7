// Every entry of the kernel table, at every level this machine runs, against
// the portable form on random and extreme inputs at every block size the
// callers use and the sizes handed back to the portable forms. Sources are
// exactly as large as the kernel may read, so a read beyond them shows
// under the sanitizers; destinations carry a guard that must stay unchanged.
#include "kernels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "deblock.h"

namespace {

// A linear congruential generator whose state wraps modulo 2^32. Each comparison test starts it
// from the level times its own constant, so a failing case comes back with the same data on the
// next run.
struct Rng {
  uint32_t s;
  uint32_t next() { return s = s * 1664525u + 1013904223u; }
  // The low bits of such a generator repeat after short periods, so the lowest eight are dropped.
  // The result lies in 0..n-1 and n must be positive. 24 bits remain; the largest n asked for here
  // is 2 * 2^22 + 1 = 8388609, which still fits below 2^24.
  int below(int n) { return (int)((next() >> 8) % (uint32_t)n); }
};

// Sample patterns: noise, the extremes (six-tap sums below 0 and above 255),
// flat areas, and a smooth ramp with small noise (the deblocking filters act).
enum Pattern { NOISE, EXTREMES, FLAT, RAMP, PATTERNS };

// One base value is drawn per call whatever the pattern, and only FLAT and the ramp use it. The
// pattern runs over the buffer in memory order and knows nothing of rows or strides.
void fill(std::vector<unsigned char>& v, Pattern p, Rng& rng) {
  const int base = rng.below(256);
  for (size_t i = 0; i < v.size(); ++i) {
    switch (p) {
      case NOISE: v[i] = (unsigned char)rng.below(256); break;
      case EXTREMES: v[i] = rng.below(2) ? 255 : 0; break;
      case FLAT: v[i] = (unsigned char)base; break;
      default: {
        // The ramp climbs by one per sample, restarts every seven samples and carries noise of
        // -2..2. Base 254 at i = 5 with noise 2 gives 261, which is clamped to 255 and does not
        // wrap to 5.
        const int x = base + (int)(i % 7) + rng.below(5) - 2;
        v[i] = (unsigned char)(x < 0 ? 0 : x > 255 ? 255 : x);
      }
    }
  }
}

// The levels beyond the portable one that this machine runs, each with its table.
std::vector<std::pair<int, ZarKernels>> vector_levels() {
  std::vector<std::pair<int, ZarKernels>> out;
  // When the machine runs nothing beyond the portable level the list stays empty, and the
  // comparison loops over it do no rounds.
  for (int l = KERNELS_PORTABLE + 1; l <= kernel_machine_level(); ++l) {
    ZarKernels k;
    fill_kernels(&k, l);
    out.emplace_back(l, k);
  }
  return out;
}

// The reference side of each comparison: a table of its own, so the tests need not switch the
// active one.
ZarKernels portable_table() {
  ZarKernels k;
  fill_kernels(&k, KERNELS_PORTABLE);
  return k;
}

// Every entry below has its comparison test: a new entry needs one.
static_assert(sizeof(ZarKernels) == 25 * sizeof(void (*)()), "kernel table entries without a test");

constexpr int kGuard = 7;  // columns and rows of guard around a destination

// A destination block inside a border of 0xA5 bytes. The tests compare the whole buffer, so a
// write outside the block by one of the two kernels shows as a difference. For a 4x4 block the
// stride is 18, the buffer holds 18 * 18 = 324 bytes and at() points to byte 7 * 18 + 7 = 133.
struct Dest {
  Dest(int w, int h) : w(w), h(h), stride(w + 2 * kGuard), data((size_t)stride * (h + 2 * kGuard), 0xA5) {}
  unsigned char* at() { return data.data() + (size_t)kGuard * stride + kGuard; }
  // Members are initialised in the order of declaration, and the size of data is computed from
  // stride, so stride has to stay declared before data.
  int w, h, stride;
  std::vector<unsigned char> data;
};

TEST(KernelTable, EnvironmentSettingCapsTheLevel) {
  // This check must come before the calls of select_kernels below, since they replace the level
  // that the environment led to. With a setting other than "portable" neither expectation applies.
  const char* v = getenv("ZAR_KERNELS");
  if (v && std::string(v) == "portable") {
    EXPECT_EQ(kernel_active_level(), KERNELS_PORTABLE);
  } else if (!v) {
    EXPECT_EQ(kernel_active_level(), kernel_machine_level());
  }
  // The active table is shared by the whole process, so the level found here is put back at the
  // end for the tests that follow.
  const int before = kernel_active_level();
  // A request above the last level is lowered to what the machine runs, and the return value
  // reports the level really chosen.
  EXPECT_EQ(select_kernels(KERNEL_LEVELS + 5), kernel_machine_level());
  EXPECT_EQ(select_kernels(KERNELS_PORTABLE), KERNELS_PORTABLE);
  ZarKernels p = portable_table();
  // Comparing bytes is sound because the table is exactly 25 function pointers in size, which
  // leaves no padding with undefined contents.
  EXPECT_EQ(memcmp(&p, &zar_kernels, sizeof p), 0);
  select_kernels(before);
  EXPECT_STREQ(kernel_level_name(KERNELS_AVX2), "avx2");
}

// Covers the sixteen luma_mc entries, one for each quarter-sample position. With the nine other
// entries called by the tests below they make up the 25 that the assertion above counts.
TEST(KernelTable, LumaInterpolationMatchesPortable) {
  const ZarKernels ref = portable_table();
  // The prediction block sizes, the template fetches (4 more each way) and
  // heights that do not fill a register.
  const int sizes[][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4},
                          {20, 20}, {20, 12}, {12, 20}, {12, 12}, {12, 8}, {8, 12},
                          {16, 1},  {8, 5},   {4, 6},   {4, 2},   {2, 4},   {1, 1}};
  for (const auto& [level, k] : vector_levels()) {
    Rng rng{(uint32_t)level * 977u};
    for (int dy = 0; dy < 4; ++dy)
      for (int dx = 0; dx < 4; ++dx)
        for (const auto& sz : sizes)
          for (int p = 0; p < PATTERNS; ++p)
            for (int max_value : {255, 200}) {
              // The six-tap filter reaches two samples before and three after a position, hence
              // five more columns and rows. For 16x16 the source is 21 * 21 = 441 bytes and the
              // block starts at byte 2 * 21 + 2 = 44.
              const int w = sz[0], h = sz[1], ss = w + 5;
              std::vector<unsigned char> src((size_t)ss * (h + 5));
              fill(src, (Pattern)p, rng);
              const unsigned char* s = src.data() + 2 * ss + 2;
              Dest a(w, h), b(w, h);
              // Both calls get the same scratch memory, so the second kernel starts with whatever
              // the first one left there and must not count on zeros.
              std::vector<int> scratch((size_t)(w + 5) * (h + 5));
              ref.luma_mc[dy][dx](s, ss, a.at(), a.stride, w, h, scratch.data(), max_value);
              // A kernel that clips only by saturating to bytes could agree at 255; the maximum of
              // 200 brings out a missing clip to max_value.
              k.luma_mc[dy][dx](s, ss, b.at(), b.stride, w, h, scratch.data(), max_value);
              // The assertion leaves the test at the first mismatch, and the streamed values name
              // the failing combination.
              ASSERT_EQ(a.data, b.data) << kernel_level_name(level) << " dy " << dy << " dx "
                                        << dx << " " << w << "x" << h << " pattern " << p
                                        << " max " << max_value;
            }
  }
}

// Compares the single chroma_mc entry at every fraction that the shifts allow, including the
// whole-sample position 0,0.
TEST(KernelTable, ChromaInterpolationMatchesPortable) {
  const ZarKernels ref = portable_table();
  const int sizes[][2] = {{8, 8}, {8, 4}, {4, 8}, {4, 4}, {4, 2}, {2, 4}, {2, 2}, {8, 16},
                          {4, 16}, {2, 8}, {16, 16}, {16, 8}, {8, 1}, {4, 3}, {2, 1}, {3, 3}};
  const int shifts[][2] = {{3, 3}, {3, 2}, {2, 2}, {1, 1}};
  for (const auto& [level, k] : vector_levels()) {
    Rng rng{(uint32_t)level * 131u};
    // The shifts are the fraction bits for x and y. {3, 2} means fx 0..7 and fy 0..3, 32
    // positions, and swapping the two would go unnoticed with the equal pairs.
    for (const auto& sh : shifts)
      for (int fy = 0; fy < (1 << sh[1]); ++fy)
        for (int fx = 0; fx < (1 << sh[0]); ++fx)
          for (const auto& sz : sizes)
            for (int p = 0; p < PATTERNS; ++p) {
              // Bilinear interpolation needs one more column to the right and one more row below,
              // so an 8x8 block gets a source of 9 * 9 = 81 bytes.
              const int w = sz[0], h = sz[1], ss = w + 1;
              std::vector<unsigned char> src((size_t)ss * (h + 1));
              fill(src, (Pattern)p, rng);
              Dest a(w, h), b(w, h);
              ref.chroma_mc(src.data(), ss, a.at(), a.stride, w, h, fx, fy, sh[0], sh[1]);
              k.chroma_mc(src.data(), ss, b.at(), b.stride, w, h, fx, fy, sh[0], sh[1]);
              ASSERT_EQ(a.data, b.data) << kernel_level_name(level) << " " << w << "x" << h
                                        << " fraction " << fx << "," << fy << " shifts "
                                        << sh[0] << "," << sh[1] << " pattern " << p;
            }
  }
}

// Strength patterns along an edge: random, all 4, all 0, one line only,
// bS 1..3 only.
void strengths(uint8_t* bs, int pattern, Rng& rng) {
  for (int i = 0; i < 16; ++i) {
    switch (pattern) {
      case 0: bs[i] = (uint8_t)rng.below(5); break;
      case 1: bs[i] = 4; break;
      case 2: bs[i] = 0; break;
      // A single nonzero strength among zeros checks that a kernel working on many lines at once
      // decides for each line separately.
      case 3: bs[i] = i == 9 ? (uint8_t)(1 + rng.below(4)) : 0; break;
      default: bs[i] = (uint8_t)(1 + rng.below(3));
    }
  }
}

TEST(KernelTable, LumaDeblockingMatchesPortable) {
  const ZarKernels ref = portable_table();
  for (const auto& [level, k] : vector_levels()) {
    Rng rng{(uint32_t)level * 71u};
    for (int vertical = 0; vertical < 2; ++vertical)
      for (int index = 0; index < 52; ++index)
        for (int sp = 0; sp < 5; ++sp)
          for (int p = 0; p < PATTERNS; ++p) {
            // Beta is taken from another index than alpha so that the two thresholds vary
            // independently. Index 50 with strength pattern 2 uses beta entry 56 % 52 = 4.
            const int alpha = DEBLOCK_ALPHA[index], beta = DEBLOCK_BETA[(index + 3 * sp) % 52];
            // A line is filtered only where sample differences are below alpha and beta, so a zero
            // threshold would leave nothing to compare. The luma kernels are therefore not called
            // with zero thresholds here.
            if (!alpha || !beta) continue;
            // Sixteen lines of eight samples across the edge, with a guard.
            const int stride = vertical ? 8 + 2 * kGuard : 16 + 2 * kGuard;
            // A vertical edge gives 30 rows of 22 bytes, a horizontal one 22 rows of 30, so both
            // buffers hold 660 bytes.
            const int rows = vertical ? 16 + 2 * kGuard : 8 + 2 * kGuard;
            std::vector<unsigned char> a((size_t)stride * rows);
            fill(a, (Pattern)p, rng);
            // Filtering works in place, so the second buffer has to be copied before either kernel
            // runs. The guard here holds pattern samples rather than a fixed byte, and comparing
            // the complete buffers covers it.
            std::vector<unsigned char> b = a;
            uint8_t bs[16];
            strengths(bs, sp, rng);
            // The step from sample to sample over the edge, and the step from one line to the
            // next. Exchanging them turns the edge by 90 degrees.
            const ptrdiff_t across = vertical ? 1 : stride, along = vertical ? stride : 1;
            // Offset of the first sample behind the edge, with four samples of the line before it:
            // 7 * 22 + 7 + 4 = 165 for a vertical edge, (7 + 4) * 30 + 7 = 337 for a horizontal
            // one.
            const size_t q0 = (size_t)(kGuard + (vertical ? 0 : 4)) * stride + kGuard +
                              (vertical ? 4 : 0);
            const DeblockEdgeKernel rk =
                vertical ? ref.deblock_luma_columns : ref.deblock_luma_rows;
            const DeblockEdgeKernel vk = vertical ? k.deblock_luma_columns : k.deblock_luma_rows;
            // The tc0 row follows the same index as alpha; only beta has its own.
            rk(a.data() + q0, across, along, bs, 1, alpha, beta, DEBLOCK_TC0[index]);
            vk(b.data() + q0, across, along, bs, 1, alpha, beta, DEBLOCK_TC0[index]);
            ASSERT_EQ(a, b) << kernel_level_name(level) << (vertical ? " columns" : " rows")
                            << " indexA " << index << " strengths " << sp << " pattern " << p;
          }
  }
}

TEST(KernelTable, ChromaPairDeblockingMatchesPortable) {
  const ZarKernels ref = portable_table();
  for (const auto& [level, k] : vector_levels()) {
    Rng rng{(uint32_t)level * 53u};
    for (int vertical = 0; vertical < 2; ++vertical)
      for (int index = 0; index < 52; ++index)
        for (int sp = 0; sp < 5; ++sp)
          for (int p = 0; p < PATTERNS; ++p) {
            // Cr's indices differ from Cb's (another chroma QP offset); at
            // index 0 Cr's alpha is 0 and Cr is left alone.
            const int cr_index = index == 0 ? 0 : (index * 7 + sp) % 52;
            // Entry 0 is Cb and entry 1 is Cr. Index 10 with strength pattern 3 gives Cr the index
            // 73 % 52 = 21. Zero thresholds are not skipped as in the luma test, so the pair
            // kernels must also cope with a plane that is switched off while the other is
            // filtered.
            const int alpha[2] = {DEBLOCK_ALPHA[index], DEBLOCK_ALPHA[cr_index]};
            const int beta[2] = {DEBLOCK_BETA[(index + 3 * sp) % 52], DEBLOCK_BETA[cr_index]};
            const uint8_t* tc0[2] = {DEBLOCK_TC0[index], DEBLOCK_TC0[cr_index]};
            // Both planes in one buffer, eight lines of four samples across
            // the edge each, with a guard.
            const int stride = vertical ? 4 + 2 * kGuard : 8 + 2 * kGuard;
            const int rows = vertical ? 8 + 2 * kGuard : 4 + 2 * kGuard;
            std::vector<unsigned char> a((size_t)stride * rows * 2);
            fill(a, (Pattern)p, rng);
            std::vector<unsigned char> b = a;
            uint8_t bs[16];
            strengths(bs, sp, rng);
            const ptrdiff_t across = vertical ? 1 : stride, along = vertical ? stride : 1;
            // Only two samples lie before the edge in chroma: the offset is 7 * 18 + 7 + 2 = 135
            // for a vertical edge and (7 + 2) * 22 + 7 = 205 for a horizontal one.
            const size_t q0 = (size_t)(kGuard + (vertical ? 0 : 2)) * stride + kGuard +
                              (vertical ? 2 : 0);
            // Either orientation takes 396 bytes per plane. Cr follows Cb directly, so a write
            // that runs past the guard of Cb lands in Cr and is still compared.
            const size_t plane = (size_t)stride * rows;
            unsigned char* qa[2] = {a.data() + q0, a.data() + plane + q0};
            unsigned char* qb[2] = {b.data() + q0, b.data() + plane + q0};
            (vertical ? ref.deblock_chroma_pair_columns : ref.deblock_chroma_pair_rows)(
                qa, across, along, bs, alpha, beta, tc0);
            (vertical ? k.deblock_chroma_pair_columns : k.deblock_chroma_pair_rows)(
                qb, across, along, bs, alpha, beta, tc0);
            ASSERT_EQ(a, b) << kernel_level_name(level) << (vertical ? " columns" : " rows")
                            << " indexA " << index << "," << cr_index << " strengths " << sp
                            << " pattern " << p;
          }
  }
}

TEST(KernelTable, TransformAddMatchesPortable) {
  const ZarKernels ref = portable_table();
  // Coefficient ranges: small, the 16-bit range, beyond it (the saturating
  // steps), the DC term alone, one high-frequency term.
  const int ranges[] = {64, 1 << 12, 1 << 15, 1 << 22, -1, -2};
  for (const auto& [level, k] : vector_levels()) {
    Rng rng{(uint32_t)level * 17u};
    for (int range : ranges)
      for (int pos_x : {0, 8})
        for (int max_value : {255, 200, 1023})
          for (int round = 0; round < 8; ++round) {
            // Rows are 16 coefficients wide and the 8x8 block sits at column 0 or 8; the other
            // half stays zero.
            std::vector<int> c(16 * 8, 0);
            for (int i = 0; i < 8; ++i)
              for (int j = 0; j < 8; ++j) {
                int v = 0;
                // Positive ranges draw from -range..range inclusive. The values -1 and -2 are
                // markers for the two single-term cases handled next.
                if (range > 0) v = rng.below(2 * range + 1) - range;
                if (range == -1 && i == 0 && j == 0) v = rng.below(1 << 14) - (1 << 13);
                // The term moves along the last row with the round, so the eight rounds visit all
                // eight columns.
                if (range == -2 && i == 7 && j == round) v = rng.below(4096) - 2048;
                c[(size_t)i * 16 + pos_x + j] = v;
              }
            std::vector<unsigned char> pred(16 * 8);
            fill(pred, (Pattern)(round % PATTERNS), rng);
            const int* crow[8];
            const unsigned char* prow[8];
            for (int i = 0; i < 8; ++i) {
              crow[i] = c.data() + i * 16;
              prow[i] = pred.data() + i * 16;
            }
            Dest a(8, 8), b(8, 8);
            unsigned char* arow[8];
            unsigned char* brow[8];
            for (int i = 0; i < 8; ++i) {
              // The row pointers start three samples early and the kernel is told column 3, so its
              // output begins exactly at at(). This tests the column argument; the shift must not
              // exceed the guard of 7.
              arow[i] = a.at() + i * a.stride - 3;
              brow[i] = b.at() + i * b.stride - 3;
            }
            // With a maximum of 1023 the clip bound is larger than a byte can hold, so the two
            // kernels must also agree on how a result is reduced to a byte.
            ref.transform_add_8x8(arow, prow, crow, pos_x, 3, max_value);
            k.transform_add_8x8(brow, prow, crow, pos_x, 3, max_value);
            ASSERT_EQ(a.data, b.data) << kernel_level_name(level) << " range " << range
                                      << " column " << pos_x << " max " << max_value
                                      << " round " << round;
          }
  }
}

TEST(KernelTable, WeightedPredictionMatchesPortable) {
  const ZarKernels ref = portable_table();
  const int sizes[][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4},
                          {8, 2},   {4, 2},  {2, 4},  {2, 2}, {16, 1}, {8, 3}, {4, 6}};
  // weight, offset, log_denom (uni) / shift (bi): the default, typical,
  // negative, the extremes of the syntax and beyond it (saturation).
  const int params[][3] = {{32, 0, 5},   {45, -7, 5},   {-20, 100, 4}, {127, 127, 7},
                           {-128, -128, 7}, {1, 0, 0},  {3, 5, 1},     {2000, -300, 2},
                           {32767, 32767, 15}, {-32768, 0, 1}, {5, 0, -1}};
  for (const auto& [level, k] : vector_levels()) {
    Rng rng{(uint32_t)level * 29u};
    for (const auto& sz : sizes)
      for (const auto& pr : params)
        for (int max_value : {255, 200})
          for (int p = 0; p < PATTERNS; ++p) {
            const int w = sz[0], h = sz[1];
            std::vector<unsigned char> s0((size_t)16 * h), s1((size_t)16 * h);
            fill(s0, (Pattern)p, rng);
            // The second source is noise under every pattern, so the bi-predictive form does not
            // just average two similar blocks.
            fill(s1, NOISE, rng);
            Dest a(16, h), b(16, h), c(16, h), d(16, h);
            std::vector<unsigned char*> r0, r1, ra, rb, rc, rd;
            for (int i = 0; i < h; ++i) {
              r0.push_back(s0.data() + 16 * i);
              r1.push_back(s1.data() + 16 * i);
              // As in the transform test, the pointers are set back by the column handed to the
              // kernel, here 2.
              ra.push_back(a.at() + i * a.stride - 2);
              rb.push_back(b.at() + i * b.stride - 2);
              rc.push_back(c.at() + i * c.stride - 2);
              rd.push_back(d.at() + i * d.stride - 2);
            }
            ref.weight_uni(ra.data(), h, w, 2, r0.data(), pr[0], pr[1], pr[2], max_value);
            k.weight_uni(rb.data(), h, w, 2, r0.data(), pr[0], pr[1], pr[2], max_value);
            ASSERT_EQ(a.data, b.data) << kernel_level_name(level) << " uni " << w << "x" << h
                                      << " weight " << pr[0] << " offset " << pr[1]
                                      << " denominator " << pr[2] << " max " << max_value;
            // The entries with 0 and -1 in the third place, {1, 0, 0} and {5, 0, -1}, are compared
            // in the uni form only.
            if (pr[2] < 1) continue;
            // The second weight is derived from the first, mostly with the opposite sign. 32 gives
            // -10 + 1 = -9, -20 gives 6 + 1 = 7, and 3 gives 0, so one source drops out.
            ref.weight_bi(rc.data(), r0.data(), r1.data(), h, w, 2, pr[0], -pr[0] / 3 + 1, pr[1],
                          pr[2], max_value);
            k.weight_bi(rd.data(), r0.data(), r1.data(), h, w, 2, pr[0], -pr[0] / 3 + 1, pr[1],
                        pr[2], max_value);
            ASSERT_EQ(c.data, d.data) << kernel_level_name(level) << " bi " << w << "x" << h
                                      << " weights " << pr[0] << " offset " << pr[1]
                                      << " shift " << pr[2] << " max " << max_value;
          }
  }
}

TEST(KernelTable, IntraPlaneMatchesPortable) {
  const ZarKernels ref = portable_table();
  for (const auto& [level, k] : vector_levels()) {
    Rng rng{(uint32_t)level * 41u};
    for (int max_value : {255, 200, 1023})
      for (int round = 0; round < 40; ++round) {
        // Edges: the patterns, steepest gradients both ways (clipped at 0
        // and at the maximum), flat.
        std::vector<unsigned char> edge(33);
        fill(edge, (Pattern)(round % PATTERNS), rng);
        // Rounds 8, 18, 28 and 38 overwrite the pattern with a rising step and rounds 9, 19, 29
        // and 39 with a falling one. The middle entry, 16, belongs to the upper half of the step.
        if (round % 10 == 8)
          for (int i = 0; i < 33; ++i) edge[(size_t)i] = i < 16 ? 0 : 255;
        if (round % 10 == 9)
          for (int i = 0; i < 33; ++i) edge[(size_t)i] = i < 16 ? 255 : 0;
        Dest a(16, 16), b(16, 16);
        ref.intra16x16_plane(a.at(), a.stride, edge.data(), max_value);
        k.intra16x16_plane(b.at(), b.stride, edge.data(), max_value);
        ASSERT_EQ(a.data, b.data) << kernel_level_name(level) << " round " << round << " max "
                                  << max_value;
      }
  }
}

}  // namespace
