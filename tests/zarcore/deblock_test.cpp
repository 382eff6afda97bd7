#include "deblock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "deblock_reference.h"

namespace {

// ---------------------------------------------------------------- sample filters

// Random lines around an edge whose steps stay near the thresholds of index
// (so every branch of the filters is taken).
void random_line(std::mt19937& rng, int index, int* p, int* q) {
  const int alpha = deblock_reference::kAlpha[index];
  const int spread = alpha > 8 ? alpha / 2 : 4;
  std::uniform_int_distribution<int> base(0, 255), step(-spread, spread), big(-alpha - 4, alpha + 4);
  int v = base(rng);
  q[0] = v;
  p[0] = std::clamp(v + big(rng), 0, 255);
  for (int i = 1; i < 4; ++i) {
    p[i] = std::clamp(p[i - 1] + step(rng) / (i + 1), 0, 255);
    q[i] = std::clamp(q[i - 1] + step(rng) / (i + 1), 0, 255);
  }
  if (rng() % 8 == 0) {  // saturated samples
    p[0] = 255;
    q[0] = 250;
  }
}

struct LineCase {
  bool chroma;
  bool vertical;
  int bs_values = 5;  // bS of line i: (i + trial) % bs_values
  int lines = 16;
  int bs_step = 1;  // strength entries from one line to the next
};

class DeblockLines : public ::testing::TestWithParam<LineCase> {};

// 16 (or 8) lines across an edge, each with its own bS, for every indexA and a
// spread of indexB; lines of a vertical edge are rows, of a horizontal one columns.
TEST_P(DeblockLines, MatchThePerSampleFilter) {
  const LineCase c = GetParam();
  std::mt19937 rng(c.chroma * 2 + c.vertical + 7);
  constexpr int kStride = 40;
  const int kLines = c.lines;
  std::vector<imgpel> plane(kStride * kStride);
  for (int index_a = 0; index_a < 52; ++index_a) {
    for (int trial = 0; trial < 12; ++trial) {
      const int index_b = trial < 4 ? index_a : (int)(rng() % 52);
      int p[16][4], q[16][4];
      uint8_t bs[16], strength[32] = {};
      for (int i = 0; i < kLines; ++i) {
        random_line(rng, index_a, p[i], q[i]);
        bs[i] = (uint8_t)((i + trial) % c.bs_values);
        strength[i * c.bs_step] = bs[i];
      }
      // q0 of line i at (8, 4 + i) for vertical edges, at (4 + i, 8) for horizontal ones.
      const ptrdiff_t across = c.vertical ? 1 : kStride, along = c.vertical ? kStride : 1;
      imgpel* q0 = plane.data() + 8 * across + 4 * along;
      for (int i = 0; i < kLines; ++i)
        for (int k = 0; k < 4; ++k) {
          q0[i * along + k * across] = (imgpel)q[i][k];
          q0[i * along - (k + 1) * across] = (imgpel)p[i][k];
        }
      std::vector<imgpel> expected = plane;
      if (c.chroma)
        deblock_chroma_lines(q0, across, along, kLines, strength, c.bs_step, index_a, index_b);
      else
        deblock_luma_lines(q0, across, along, kLines, strength, c.bs_step, index_a, index_b);
      for (int i = 0; i < kLines; ++i) {
        deblock_reference::filter_samples(p[i], q[i], bs[i], index_a, index_b, c.chroma);
        for (int k = 0; k < 4; ++k) {
          ASSERT_EQ(q0[i * along + k * across], q[i][k])
              << "q" << k << " line " << i << " bS " << (int)bs[i] << " indexA " << index_a
              << " indexB " << index_b;
          ASSERT_EQ(q0[i * along - (k + 1) * across], p[i][k])
              << "p" << k << " line " << i << " bS " << (int)bs[i] << " indexA " << index_a
              << " indexB " << index_b;
          expected[q0 - plane.data() + i * along + k * across] = (imgpel)q[i][k];
          expected[q0 - plane.data() + i * along - (k + 1) * across] = (imgpel)p[i][k];
        }
      }
      ASSERT_TRUE(expected == plane) << "samples beside the lines changed, indexA " << index_a;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LumaAndChroma, DeblockLines,
                         ::testing::Values(LineCase{false, true}, LineCase{false, false},
                                           LineCase{true, true}, LineCase{true, false},
                                           LineCase{false, false, 4}, LineCase{true, false, 4},
                                           LineCase{true, true, 5, 8, 2},
                                           LineCase{true, false, 5, 8, 2},
                                           LineCase{false, true, 5, 8, 2},
                                           LineCase{false, false, 5, 12, 1}));

TEST(DeblockTables, ChromaQpAndTcColumns) {
  EXPECT_EQ(deblock_chroma_qp(0, 12), 12);
  EXPECT_EQ(deblock_chroma_qp(30, 0), 29);
  EXPECT_EQ(deblock_chroma_qp(51, 12), 39);
  EXPECT_EQ(deblock_chroma_qp(3, -12), 0);
  for (int i = 0; i < 52; ++i) {
    EXPECT_EQ(DEBLOCK_TC0[i][0], 0);
    EXPECT_EQ(DEBLOCK_TC0[i][4], DEBLOCK_TC0[i][3]);
    for (int bs = 1; bs <= 3; ++bs) EXPECT_EQ(DEBLOCK_TC0[i][bs], deblock_reference::kTc0[bs - 1][i]);
  }
}

// ---------------------------------------------------------------- pictures

StorablePicture* const kPicA = reinterpret_cast<StorablePicture*>(0x1000);
StorablePicture* const kPicB = reinterpret_cast<StorablePicture*>(0x2000);

// A picture of w x h macroblocks (h in frame rows for MBAFF frames) with
// inter macroblocks of one slice, no coefficients, list-0 references to kPicA
// and zero vectors, and QP 30.
struct TestPicture {
  int w, h, chroma_format;
  std::vector<imgpel> planes[3];
  std::vector<MotionRecord> motion;
  std::vector<const MotionRecord*> rows;
  std::vector<DeblockMb> mbs;
  DeblockPicture pic = {};

  TestPicture(int w_, int h_, int chroma_format_ = 1, int mbaff = 0, int field_picture = 0)
      : w(w_), h(h_), chroma_format(chroma_format_) {
    const int cw = chroma_format == 3 ? 16 : 8, ch = chroma_format == 1 ? 8 : 16;
    planes[0].assign((size_t)(16 * w * 16 * h), 128);
    planes[1].assign((size_t)(cw * w * ch * h), 128);
    planes[2].assign((size_t)(cw * w * ch * h), 128);
    motion.resize((size_t)(16 * w * h));
    for (MotionRecord& m : motion) {
      m = MotionRecord{};
      m.ref_idx[0] = 0;
      m.ref_idx[1] = -1;
      m.ref_pic[0] = kPicA;
    }
    mbs.resize((size_t)(w * h));
    for (DeblockMb& m : mbs) {
      m = DeblockMb{};
      m.kind = DBK_8x8;
      m.slice_type = DBS_P;
      m.qp = 30;
      m.qpc[0] = m.qpc[1] = 29;
    }
    pic.chroma_format = chroma_format;
    pic.width_mbs = w;
    pic.height_mbs = h;
    pic.mbaff = mbaff;
    pic.field_picture = field_picture;
    pic.direct_8x8_inference = 1;
    for (int k = 0; k < 3; ++k) pic.stride[k] = k == 0 ? 16 * w : cw * w;
    refresh();
  }
  // After a copy or a change of the records: the pointers into this picture.
  void refresh() {
    rows.clear();
    for (int r = 0; r < 4 * h; ++r) rows.push_back(&motion[(size_t)(r * 4 * w)]);
    for (int k = 0; k < 3; ++k) pic.base[k] = planes[k].data();
    pic.motion = rows.data();
    pic.mbs = mbs.data();
    if (pic.mbaff)
      set_mbaff_deblock_filters(&pic);
    else
      set_frame_deblock_filters(&pic);
  }
  MotionRecord& block(int bx, int by) { return motion[(size_t)(by * 4 * w + bx)]; }
  imgpel& luma(int x, int y) { return planes[0][(size_t)(y * 16 * w + x)]; }
  std::vector<uint8_t> strength(bool vertical, int addr, int edge, int mvlimit = 4) {
    std::vector<uint8_t> s(16, 99);
    (vertical ? pic.deblock_strength_vertical : pic.deblock_strength_horizontal)(
        s.data(), &pic, addr, edge, mvlimit);
    return s;
  }
};

std::vector<uint8_t> blocks(int a, int b, int c, int d) {
  std::vector<uint8_t> s;
  for (int v : {a, b, c, d})
    for (int i = 0; i < 4; ++i) s.push_back((uint8_t)v);
  return s;
}
std::vector<uint8_t> all(int v) { return std::vector<uint8_t>(16, (uint8_t)v); }

TEST(DeblockStrength, IntraEdgesOfFramesAndFields) {
  for (int field = 0; field < 2; ++field) {
    TestPicture t(2, 2, 1, 0, field);
    t.mbs[0].intra = 1;
    t.mbs[0].kind = DBK_I4x4;
    EXPECT_EQ(t.strength(true, 1, 0), all(4));    // left MB edge to an intra macroblock
    EXPECT_EQ(t.strength(true, 0, 4), all(3));    // inner edge of an intra macroblock
    EXPECT_EQ(t.strength(false, 0, 8), all(3));
    EXPECT_EQ(t.strength(false, 2, 0), all(field ? 3 : 4)) << "field picture " << field;
    EXPECT_EQ(t.strength(false, 3, 0), all(0));  // two inter macroblocks, same motion
  }
}

TEST(DeblockStrength, CoefficientsReferencesAndVectors) {
  TestPicture t(2, 1);
  // Coefficients in q block 4 (row 1, column 0) and in p block 7 of the left MB.
  t.mbs[1].coded = 1u << 4;
  EXPECT_EQ(t.strength(true, 1, 0), blocks(0, 2, 0, 0));
  t.mbs[0].coded = 1u << 15;
  EXPECT_EQ(t.strength(true, 1, 0), blocks(0, 2, 0, 2));
  t.mbs[0].coded = t.mbs[1].coded = 0;

  struct Case {
    const char* what;
    StorablePicture* p_ref[2];
    StorablePicture* q_ref[2];
    Mv p_mv[2], q_mv[2];
    int mvlimit;
    int expect;
  };
  const Case cases[] = {
      {"same picture, same vector", {kPicA, nullptr}, {kPicA, nullptr}, {}, {}, 4, 0},
      {"other picture", {kPicA, nullptr}, {kPicB, nullptr}, {}, {}, 4, 1},
      {"one against two vectors", {kPicA, nullptr}, {kPicA, kPicB}, {}, {}, 4, 1},
      {"same picture from the other list", {kPicA, nullptr}, {nullptr, kPicA}, {}, {}, 4, 0},
      {"pair in either order", {kPicA, kPicB}, {kPicB, kPicA},
       {{5, 2}, {-7, 0}}, {{-7, 0}, {5, 2}}, 4, 0},
      {"pair in list order, second vectors apart", {kPicA, kPicB}, {kPicA, kPicB},
       {{0, 0}, {0, 0}}, {{0, 0}, {0, 4}}, 4, 1},
      {"pair in either order, vector apart", {kPicA, kPicB}, {kPicB, kPicA},
       {{5, 2}, {-7, 0}}, {{-7, 0}, {9, 2}}, 4, 1},
      {"horizontal 3 apart", {kPicA, nullptr}, {kPicA, nullptr}, {{3, 0}}, {{0, 0}}, 4, 0},
      {"horizontal 4 apart", {kPicA, nullptr}, {kPicA, nullptr}, {{-4, 0}}, {{0, 0}}, 4, 1},
      {"vertical 3 apart in a frame", {kPicA, nullptr}, {kPicA, nullptr}, {{0, 3}}, {{0, 0}}, 4, 0},
      {"vertical 4 apart in a frame", {kPicA, nullptr}, {kPicA, nullptr}, {{0, 4}}, {{0, 0}}, 4, 1},
      {"vertical 2 apart in a field", {kPicA, nullptr}, {kPicA, nullptr}, {{0, -2}}, {{0, 0}}, 2, 1},
      {"vertical 1 apart in a field", {kPicA, nullptr}, {kPicA, nullptr}, {{0, 1}}, {{0, 0}}, 2, 0},
      {"one picture twice, one pairing matches", {kPicA, kPicA}, {kPicA, kPicA},
       {{0, 0}, {8, 0}}, {{8, 0}, {0, 0}}, 4, 0},
      {"one picture twice, no pairing matches", {kPicA, kPicA}, {kPicA, kPicA},
       {{0, 0}, {8, 0}}, {{8, 0}, {4, 0}}, 4, 1},
  };
  for (const Case& c : cases) {
    MotionRecord& p = t.block(3, 0);  // left of q block 0 of macroblock 1
    MotionRecord& q = t.block(4, 0);
    for (int l = 0; l < 2; ++l) {
      p.ref_pic[l] = c.p_ref[l];
      p.ref_idx[l] = (int8_t)(c.p_ref[l] ? l : -1);
      p.mv[l] = c.p_mv[l];
      q.ref_pic[l] = c.q_ref[l];
      q.ref_idx[l] = (int8_t)(c.q_ref[l] ? l : -1);
      q.mv[l] = c.q_mv[l];
    }
    if (!c.p_ref[0]) p.mv[0] = Mv{33, 33};  // vectors of unused lists are not read
    EXPECT_EQ(t.strength(true, 1, 0, c.mvlimit), blocks(c.expect, 0, 0, 0)) << c.what;
  }
}

TEST(DeblockStrength, SpAndSiSlicesOnEitherSide) {
  TestPicture t(2, 1);
  t.mbs[0].slice_type = DBS_SP;
  EXPECT_EQ(t.strength(true, 1, 0), all(4));  // the macroblock of the P slice sees an SP one
  EXPECT_EQ(t.strength(true, 1, 4), all(0));
  EXPECT_EQ(t.strength(true, 0, 8), all(3));
  t.mbs[0].slice_type = DBS_P;
  t.mbs[1].slice_type = DBS_SI;
  EXPECT_EQ(t.strength(true, 1, 0), all(4));
}

TEST(DeblockStrength, DepthRules) {
  TestPicture t(2, 2);
  t.pic.is_depth = 1;
  auto set = [&](int addr, int kind, int mode, int dc) {
    DeblockMb& m = t.mbs[(size_t)addr];
    m.kind = (uint8_t)kind;
    m.intra = kind >= DBK_I4x4;
    m.i16_mode = (uint8_t)mode;
    m.depth_dc = (uint8_t)dc;
  };
  set(0, DBK_I16x16, 2, 0);
  set(1, DBK_I16x16, 2, 0);
  EXPECT_EQ(t.strength(true, 1, 0), all(0)) << "two DC 16x16 macroblocks";
  set(1, DBK_8x8, 0, 0);
  EXPECT_EQ(t.strength(true, 1, 0), all(1)) << "DC 16x16 next to an inter macroblock";
  EXPECT_EQ(t.strength(true, 0, 4), all(0)) << "inner edge of a DC 16x16 macroblock";
  set(0, DBK_I4x4, 0, 1);
  set(1, DBK_I4x4, 0, 1);
  EXPECT_EQ(t.strength(true, 1, 0), all(0)) << "two intra 4x4 macroblocks with DC blocks";
  set(0, DBK_I8x8, 0, 2);
  set(2, DBK_I8x8, 0, 2);
  EXPECT_EQ(t.strength(false, 2, 0), all(0)) << "two intra 8x8 macroblocks with DC blocks";
  set(0, DBK_DEPTH_INTRA_SKIP, 1, 0);
  set(1, DBK_DEPTH_INTRA_SKIP, 1, 0);
  EXPECT_EQ(t.strength(true, 1, 0), all(0)) << "two horizontally predicted intra skips";
  set(1, DBK_DEPTH_INTRA_SKIP, 3, 0);
  EXPECT_EQ(t.strength(true, 1, 0), all(2)) << "two intra skips of other modes";
  EXPECT_EQ(t.strength(true, 1, 4), all(0));
  set(1, DBK_8x8, 0, 0);
  EXPECT_EQ(t.strength(true, 1, 0), all(4)) << "intra skip next to an inter macroblock";
  set(0, DBK_I16x16, 2, 0);
  t.pic.is_depth = 0;
  EXPECT_EQ(t.strength(true, 1, 0), all(4)) << "texture: the usual intra strength";
}

// MBAFF frame of 2 x 1 pairs: the left pair field, the right one frame (or the
// other way round).
TEST(DeblockStrength, MixedMbaffEdges) {
  TestPicture t(2, 2, 1, 1);
  t.mbs[0].field = t.mbs[1].field = 1;
  EXPECT_EQ(t.strength(true, 2, 0), all(1)) << "frame macroblock beside a field pair";
  EXPECT_TRUE(t.pic.mixed_edge);
  t.mbs[1].coded = 1u << 7;  // bottom field MB, block row 1: its rows 4..7, frame rows 9..15 odd
  std::vector<uint8_t> expect = all(1);
  for (int k = 9; k < 16; k += 2) expect[(size_t)k] = 2;
  EXPECT_EQ(t.strength(true, 2, 0), expect);
  t.mbs[1].coded = 0;
  t.mbs[0].intra = 1;
  std::vector<uint8_t> intra = all(1);
  for (int k = 0; k < 16; k += 2) intra[(size_t)k] = 4;
  EXPECT_EQ(t.strength(true, 2, 0), intra) << "even rows meet the intra top field";

  // A field pair on the right of a frame pair: every line of its top field MB meets
  // frame rows 0, 2, .. 30, so lines 0..7 the top frame MB and 8..15 the bottom one.
  TestPicture u(2, 2, 1, 1);
  u.mbs[2].field = u.mbs[3].field = 1;
  u.mbs[1].intra = 1;
  std::vector<uint8_t> halves = all(1);
  for (int k = 8; k < 16; ++k) halves[(size_t)k] = 4;
  EXPECT_EQ(u.strength(true, 2, 0), halves);
  u.mbs[1].intra = 0;
  u.mbs[1].coded = 1u << 3;  // bottom frame MB, block row 0: its rows 0..3, field lines 8, 9
  std::vector<uint8_t> coded = all(1);
  coded[8] = coded[9] = 2;
  EXPECT_EQ(u.strength(true, 2, 0), coded);
}

TEST(DeblockStrength, MixedMbaffTopEdges) {
  // 1 x 2 pairs: the lower pair frame under a field pair, then field under frame.
  TestPicture t(1, 4, 1, 1);
  t.mbs[0].field = t.mbs[1].field = 1;
  EXPECT_EQ(t.strength(false, 2, 0), all(1));
  EXPECT_EQ(t.strength(false, 2, 16), all(1));
  t.mbs[1].intra = 1;  // bottom field MB above: only the second top edge meets it
  EXPECT_EQ(t.strength(false, 2, 0), all(1));
  EXPECT_EQ(t.strength(false, 2, 16), all(3));
  EXPECT_EQ(t.strength(false, 3, 0), all(0)) << "bottom frame MB: inside its pair";

  TestPicture u(1, 4, 1, 1);
  u.mbs[2].field = u.mbs[3].field = 1;
  u.mbs[1].intra = 1;
  EXPECT_EQ(u.strength(false, 2, 0), all(3)) << "field MB under an intra frame MB";
  EXPECT_EQ(u.strength(false, 3, 0), all(3));
  u.mbs[1].intra = 0;
  u.mbs[0].intra = 1;
  EXPECT_EQ(u.strength(false, 2, 0), all(1)) << "the top frame MB is not across the edge";
  TestPicture v(1, 4, 1, 1);
  v.mbs[1].intra = 1;
  EXPECT_EQ(v.strength(false, 2, 0), all(4)) << "two frame macroblocks";
}

// ---------------------------------------------------------------- whole pictures

void fill_random(TestPicture& t, unsigned seed) {
  std::mt19937 rng(seed);
  for (auto& plane : t.planes)
    for (imgpel& v : plane) v = (imgpel)(100 + rng() % 24);
}

void filter_all(TestPicture& t) {
  for (int addr = 0; addr < t.w * t.h; ++addr) filter_mb_edges(&t.pic, addr);
}

TEST(DeblockPicture, DisableIdcOneAndTwo) {
  // Two slices: macroblocks 0..2 and 3..5 of a 3 x 2 picture, all intra.
  TestPicture t(3, 2);
  for (int i = 0; i < 6; ++i) {
    t.mbs[(size_t)i].intra = 1;
    t.mbs[(size_t)i].kind = DBK_I4x4;
    t.mbs[(size_t)i].slice_id = i / 3;
  }
  fill_random(t, 3);
  TestPicture ref = t;
  ref.refresh();
  filter_all(ref);

  // idc 1 on the second slice: its rows and its top edge stay as they were,
  // the rows of the first slice away from that edge are filtered as before.
  for (int i = 3; i < 6; ++i) t.mbs[(size_t)i].disable_idc = 1;
  const std::vector<imgpel> before = t.planes[0];
  t.refresh();
  filter_all(t);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 48; ++x) {
      const size_t i = (size_t)(y * 48 + x);
      if (y >= 16) {
        ASSERT_EQ(t.planes[0][i], before[i]) << x << "," << y;
      } else if (y < 13) {
        ASSERT_EQ(t.planes[0][i], ref.planes[0][i]) << x << "," << y;
      }
    }

  // idc 2: each slice is filtered as if it were a picture of its own.
  TestPicture u(3, 2);
  u.mbs = t.mbs;
  for (DeblockMb& m : u.mbs) m.disable_idc = 2;
  u.planes[0] = before;
  u.refresh();
  filter_all(u);
  TestPicture top(3, 1), bottom(3, 1);
  for (int i = 0; i < 3; ++i) {
    top.mbs[(size_t)i] = u.mbs[(size_t)i];
    bottom.mbs[(size_t)i] = u.mbs[(size_t)(3 + i)];
  }
  memcpy(top.planes[0].data(), before.data(), 16 * 48);
  memcpy(bottom.planes[0].data(), before.data() + 16 * 48, 16 * 48);
  top.refresh();
  bottom.refresh();
  filter_all(top);
  filter_all(bottom);
  EXPECT_EQ(0, memcmp(top.planes[0].data(), u.planes[0].data(), 16 * 48));
  EXPECT_EQ(0, memcmp(bottom.planes[0].data(), u.planes[0].data() + 16 * 48, 16 * 48));
  EXPECT_NE(0, memcmp(u.planes[0].data(), ref.planes[0].data(), 32 * 48))
      << "the slice boundary is filtered with idc 0";
}

// MBAFF with idc 2: both macroblocks of a pair filter their left edge when the
// pair on the left is of the same slice, neither when it is not. Three field
// pairs: the first in slice 0, the others in slice 1.
TEST(DeblockPicture, MbaffLeftEdgesWithIdcTwo) {
  TestPicture t(3, 2, 1, 1);
  for (int i = 0; i < 6; ++i) {
    DeblockMb& m = t.mbs[(size_t)i];
    m.intra = 1;
    m.kind = DBK_I4x4;
    m.disable_idc = 2;
    m.slice_id = i < 2 ? 0 : 1;
    m.field = 1;
    m.qp = 40;
  }
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 48; ++x) t.luma(x, y) = (imgpel)(x < 16 ? 100 : x < 32 ? 110 : 120);
  filter_all(t);
  for (int y = 0; y < 32; ++y) {
    EXPECT_EQ(t.luma(16, y), 110) << "row " << y << ": the slice boundary is filtered";
    EXPECT_NE(t.luma(32, y), 120) << "row " << y << ": the edge inside slice 1 is not filtered";
  }
}

// MBAFF 4:2:0: the chroma lines of a field macroblock beside a frame pair take
// the strength of luma line 2i. Lines 8 and 9 of the top field macroblock meet
// the coded top block row of the lower frame macroblock on the left (bS 2), the
// others bS 1; so only chroma line 4 of the field takes bS 2.
TEST(DeblockPicture, MbaffChromaLinesOfAFieldMacroblockBesideFramePairs) {
  TestPicture t(2, 2, 1, 1);
  t.mbs[2].field = t.mbs[3].field = 1;
  t.mbs[1].coded = 1u << 3;
  for (DeblockMb& m : t.mbs) m.qpc[0] = m.qpc[1] = 21;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) t.planes[1][(size_t)(16 * y + x)] = (imgpel)(x < 8 ? 100 : 106);
  filter_all(t);
  for (int i = 0; i < 8; ++i)  // the top field's lines: even chroma rows of the pair
    EXPECT_EQ(t.planes[1][(size_t)(16 * 2 * i + 8)], i == 4 ? 104 : 105) << "chroma line " << i;
}

// The shortcuts for inter macroblocks without coefficients skip only edges the
// full rules give bS 0: random pictures of every inter kind, with motion that
// is uniform inside each partition, filter alike both ways.
TEST(DeblockPicture, ShortcutsAgreeWithTheFullRules) {
  for (int mbaff = 0; mbaff < 2; ++mbaff) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
      std::mt19937 rng(seed);
      TestPicture t(3, 4, 1 + (int)(seed % 3), mbaff);
      fill_random(t, seed);
      for (int addr = 0; addr < 12; ++addr) {
        DeblockMb& m = t.mbs[(size_t)addr];
        const int kinds[] = {DBK_COPY, DBK_16x16, DBK_16x8, DBK_8x16, DBK_VSP, DBK_8x8};
        m.kind = (uint8_t)kinds[rng() % 6];
        m.slice_type = rng() % 2 ? DBS_P : DBS_B;
        m.coded = rng() % 3 ? 0 : (uint32_t)(rng() & 0xFFFF);
        m.qp = (int8_t)(28 + rng() % 20);
        m.qpc[0] = m.qpc[1] = m.qp;
        m.alpha_offset = (int8_t)(2 * (rng() % 7) - 6);
        if (mbaff) m.field = t.mbs[(size_t)(addr & ~1)].field = (uint8_t)(rng() % 2);
        // Motion per 4x4 block by partition: one record per partition index.
        int mb_x, by0;
        if (mbaff) {
          mb_x = (addr / 2) % 3;
          by0 = 4 * (2 * ((addr / 2) / 3) + (addr & 1));
        } else {
          mb_x = addr % 3;
          by0 = 4 * (addr / 3);
        }
        MotionRecord part[16];
        for (MotionRecord& r : part) {
          r = MotionRecord{};
          r.ref_idx[0] = (int8_t)(rng() % 2);
          r.ref_pic[0] = r.ref_idx[0] ? kPicB : kPicA;
          r.ref_idx[1] = -1;
          if (m.slice_type == DBS_B && rng() % 2) {
            r.ref_idx[1] = 0;
            r.ref_pic[1] = kPicB;
            r.mv[1] = Mv{(int16_t)(rng() % 9 - 4), (int16_t)(rng() % 9 - 4)};
          }
          r.mv[0] = Mv{(int16_t)(rng() % 9 - 4), (int16_t)(rng() % 9 - 4)};
        }
        for (int j = 0; j < 4; ++j)
          for (int i = 0; i < 4; ++i) {
            int p = 0;
            switch (m.kind) {
              case DBK_16x8: p = j / 2; break;
              case DBK_8x16: p = i / 2; break;
              case DBK_8x8: p = 4 * j + i; break;
              case DBK_COPY: p = m.slice_type == DBS_B ? 2 * (j / 2) + i / 2 : 0; break;
              default: p = 0;
            }
            t.block(4 * mb_x + i, by0 + j) = part[p];
          }
      }
      TestPicture full = t;
      full.pic.full_strengths = 1;
      full.refresh();
      t.refresh();
      filter_all(t);
      filter_all(full);
      for (int k = 0; k < 3; ++k)
        ASSERT_EQ(t.planes[k], full.planes[k]) << "plane " << k << " seed " << seed;
    }
  }
}

}  // namespace
