// Neighbour access: neighbour macroblocks, frame and MBAFF neighbour
// positions (every case of the MBAFF table, and a geometric cross-check of
// all of them), the deblocking cases and the 4x4 form.
#include "mb_access.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "global.h"
#include "test_util.h"

namespace {

constexpr int kLuma[2] = {16, 16};
constexpr int kChroma420[2] = {8, 8};
constexpr int kChroma422[2] = {8, 16};

// A picture of w x h macroblocks (MBAFF: w x h / 2 pairs) with its position
// table installed as the current one.
struct MbPicture {
  VideoParams vid{};
  std::vector<Macroblock> mbs;
  zartest::PositionTable positions;

  MbPicture(int w, int h, bool mbaff) : positions(w, h) {
    vid.PicWidthInMbs = w;
    vid.FrameHeightInMbs = h;
    vid.FrameSizeInMbs = vid.PicSizeInMbs = w * h;
    vid.mb_aff_frame_flag = mbaff;
    vid.get_mb_position_fn = mbaff ? lookup_mb_xy_mbaff : lookup_mb_xy;
    vid.get_neighbour_position_fn = mbaff ? get_neighbour_position_mbaff : get_neighbour_position;
    zartest::attach_macroblocks(mbs, w * h, &vid, nullptr, nullptr);
  }

  Macroblock* start(int addr) {
    Macroblock* mb = &mbs[addr];
    compute_mb_neighbours(mb);
    return mb;
  }
  // MBAFF: pair k's two macroblocks coded as fields (1) or frames (0).
  void set_pair_field(int pair, bool field) {
    mbs[2 * pair].is_field_mb = mbs[2 * pair + 1].is_field_mb = field;
  }
};

std::string where(int addr, int xN, int yN) {
  char text[64];
  snprintf(text, sizeof text, "mb %d at (%d, %d)", addr, xN, yN);
  return text;
}

// ---------------------------------------------------------------------------
// Neighbour macroblocks
// ---------------------------------------------------------------------------

TEST(ComputeMbNeighbours, FrameEdgesAndSlices) {
  // 4 x 3 macroblocks; slice 0 holds 0..5, slice 1 the rest.
  MbPicture pic(4, 3, false);
  for (int i = 0; i < 12; ++i) pic.mbs[i].slice_nr = i < 6 ? 0 : 1;
  struct Case {
    int addr;
    int force;
    int a, b, c, d;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0},   // top-left corner
      {1, 0, 1, 0, 0, 0},   // first row
      {5, 0, 1, 1, 1, 1},   // inside slice 0
      {4, 0, 0, 1, 1, 0},   // left edge: 3 is in the slice but on the other edge
      {3, 0, 1, 0, 0, 0},   // right edge of the first row
      {7, 0, 1, 0, 0, 0},   // right edge: C would be 4; B 3 and D 2 are in slice 0
      {6, 0, 0, 0, 0, 0},   // first of slice 1: A 5, B 2, C 3, D 1 are in slice 0
      {9, 0, 1, 0, 1, 0},   // B 5 and D 4 in slice 0; A 8 and C 6 in slice 1
      {10, 0, 1, 1, 1, 0},  // D 5 in slice 0
      {6, 1, 1, 1, 1, 1},   // forced: other slices count
      {4, 1, 0, 1, 1, 0},   // forced: edges still hold
      {0, 1, 0, 0, 0, 0},   // forced: outside the picture stays unavailable
  };
  for (const Case& c : cases) {
    Macroblock* mb = &pic.mbs[c.addr];
    mb->force_neighbour_position = c.force;
    compute_mb_neighbours(mb);
    const std::string label = "mb " + std::to_string(c.addr) + " force " + std::to_string(c.force);
    EXPECT_EQ(mb->nb_addr[NB_A], c.addr - 1) << label;
    EXPECT_EQ(mb->nb_addr[NB_B], c.addr - 4) << label;
    EXPECT_EQ(mb->nb_addr[NB_C], c.addr - 3) << label;
    EXPECT_EQ(mb->nb_addr[NB_D], c.addr - 5) << label;
    EXPECT_EQ(mb->nb_available[NB_A], c.a) << label;
    EXPECT_EQ(mb->nb_available[NB_B], c.b) << label;
    EXPECT_EQ(mb->nb_available[NB_C], c.c) << label;
    EXPECT_EQ(mb->nb_available[NB_D], c.d) << label;
    EXPECT_EQ(mb->mb_left, c.a ? &pic.mbs[c.addr - 1] : nullptr) << label;
    EXPECT_EQ(mb->mb_up, c.b ? &pic.mbs[c.addr - 4] : nullptr) << label;
    mb->force_neighbour_position = 0;
  }
}

TEST(ComputeMbNeighbours, MbaffPairs) {
  // 3 x 2 pairs (3 x 4 macroblocks), one slice.
  MbPicture pic(3, 4, true);
  // Pair 4 (macroblocks 8, 9): A pair 3, B pair 1, C pair 2, D pair 0.
  for (int addr : {8, 9}) {
    Macroblock* mb = pic.start(addr);
    EXPECT_EQ(mb->nb_addr[NB_A], 6);
    EXPECT_EQ(mb->nb_addr[NB_B], 2);
    EXPECT_EQ(mb->nb_addr[NB_C], 4);
    EXPECT_EQ(mb->nb_addr[NB_D], 0);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(mb->nb_available[k], 1) << addr << " " << k;
    EXPECT_EQ(mb->mb_left, &pic.mbs[6]);
    EXPECT_EQ(mb->mb_up, &pic.mbs[2]);
  }
  // Pair 3 (left edge) and pair 5 (right edge).
  Macroblock* left = pic.start(7);
  EXPECT_EQ(left->nb_available[NB_A], 0);
  EXPECT_EQ(left->nb_available[NB_D], 0);
  EXPECT_EQ(left->nb_available[NB_B], 1);
  EXPECT_EQ(left->nb_available[NB_C], 1);
  Macroblock* right = pic.start(10);
  EXPECT_EQ(right->nb_available[NB_A], 1);
  EXPECT_EQ(right->nb_available[NB_C], 0);
  // The slice is read from the top macroblock of a neighbouring pair.
  pic.mbs[6].slice_nr = 1;
  EXPECT_EQ(pic.start(8)->nb_available[NB_A], 0);
}

// ---------------------------------------------------------------------------
// Frame and field pictures
// ---------------------------------------------------------------------------

TEST(GetNeighbourPosition, FrameRegions) {
  // 3 x 3 macroblocks, the middle one asks; every neighbour available.
  MbPicture pic(3, 3, false);
  Macroblock* mb = pic.start(4);
  struct Case {
    int xN, yN;
    int addr;  // -1: not available
    int x_in_pic, y_in_pic;
  };
  const Case cases[] = {
      {-1, -1, 0, 15, 15}, {-1, 0, 3, 15, 16},  {-1, 15, 3, 15, 31}, {-1, 16, -1, 0, 0},
      {0, -1, 1, 16, 15},  {15, -1, 1, 31, 15}, {0, 0, 4, 16, 16},   {15, 15, 4, 31, 31},
      {0, 16, -1, 0, 0},   {16, -1, 2, 32, 15}, {16, 0, -1, 0, 0},   {16, 16, -1, 0, 0},
      {-16, -16, 0, 0, 0}, {7, -4, 1, 23, 12},
  };
  for (const Case& c : cases) {
    NeighbourPosition pos{};
    get_neighbour_position(mb, c.xN, c.yN, kLuma, &pos);
    const std::string label = where(4, c.xN, c.yN);
    ASSERT_EQ(pos.available, c.addr >= 0 ? 1 : 0) << label;
    if (c.addr < 0) continue;
    EXPECT_EQ(pos.nb_mb_addr, c.addr) << label;
    EXPECT_EQ(pos.x_in_mb, c.xN & 15) << label;
    EXPECT_EQ(pos.y_in_mb, c.yN & 15) << label;
    EXPECT_EQ(pos.x_in_pic, c.x_in_pic) << label;
    EXPECT_EQ(pos.y_in_pic, c.y_in_pic) << label;
  }
  // Chroma 4:2:0: the same regions at the 8 x 8 size.
  NeighbourPosition pos{};
  get_neighbour_position(mb, -1, 7, kChroma420, &pos);
  EXPECT_EQ(pos.nb_mb_addr, 3);
  EXPECT_EQ(pos.x_in_pic, 7);
  EXPECT_EQ(pos.y_in_pic, 15);
  get_neighbour_position(mb, 0, 8, kChroma420, &pos);
  EXPECT_EQ(pos.available, 0);
}

TEST(GetNeighbourPosition, UnavailableAndForced) {
  MbPicture pic(3, 3, false);
  for (int i = 0; i < 9; ++i) pic.mbs[i].slice_nr = i < 4 ? 0 : 1;
  Macroblock* mb = pic.start(4);
  NeighbourPosition pos{};
  get_neighbour_position(mb, 0, -1, kLuma, &pos);  // B in slice 0
  EXPECT_EQ(pos.available, 0);
  EXPECT_EQ(pos.nb_mb_addr, 1);

  // Forced: other slices count, and positions are filled.
  mb->force_neighbour_position = 1;
  compute_mb_neighbours(mb);
  pos = {};
  get_neighbour_position(mb, 3, -1, kLuma, &pos);
  EXPECT_EQ(pos.available, 1);
  EXPECT_EQ(pos.x_in_pic, 19);
  EXPECT_EQ(pos.y_in_pic, 15);

  // Forced at the top edge: B lies outside the picture; nothing is read there.
  Macroblock* first = &pic.mbs[1];
  first->force_neighbour_position = 1;
  compute_mb_neighbours(first);
  pos = {};
  pos.x_in_pic = pos.y_in_pic = -7;
  get_neighbour_position(first, 2, -1, kLuma, &pos);
  EXPECT_EQ(pos.available, 0);
  EXPECT_EQ(pos.nb_mb_addr, -2);
  EXPECT_EQ(pos.x_in_mb, 2);
  EXPECT_EQ(pos.y_in_mb, 15);
  EXPECT_EQ(pos.x_in_pic, -7);
}

TEST(GetNeighbour4x4Position, BlockUnits) {
  MbPicture pic(3, 3, false);
  Macroblock* mb = pic.start(4);
  NeighbourPosition pos{};
  get_neighbour_4x4_position(mb, -1, 4, kLuma, &pos);
  EXPECT_EQ(pos.available, 1);
  EXPECT_EQ(pos.nb_mb_addr, 3);
  EXPECT_EQ(pos.x_in_mb, 3);
  EXPECT_EQ(pos.y_in_mb, 1);
  EXPECT_EQ(pos.x_in_pic, 3);
  EXPECT_EQ(pos.y_in_pic, 5);
  get_neighbour_4x4_position(mb, 16, 0, kLuma, &pos);
  EXPECT_EQ(pos.available, 0);
}

TEST(LookupMbXy, FrameMbaffAndSamples) {
  MbPicture pic(5, 4, false);
  int16_t x = 0, y = 0;
  lookup_mb_xy(13, &x, &y);
  EXPECT_EQ(x, 3);
  EXPECT_EQ(y, 2);
  lookup_mb_xy_mbaff(13, &x, &y);  // bottom of pair 6: column 1, pair row 1
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 3);
  lookup_mb_xy_mbaff(12, &x, &y);
  EXPECT_EQ(y, 2);
  lookup_mb_sample_xy(&pic.vid, 13, kChroma422, &x, &y);
  EXPECT_EQ(x, 24);
  EXPECT_EQ(y, 32);
}

// ---------------------------------------------------------------------------
// MBAFF frames
// ---------------------------------------------------------------------------

enum Pair { A, B, C, D, CUR, NONE };

// The MBAFF neighbour table, luma size: the current macroblock (field or
// frame, top or bottom), the position, whether the neighbouring pair is a
// field pair, and the answer: pair, its top (0) or bottom (1) macroblock, yM.
struct MbaffCase {
  bool cur_field, cur_bottom;
  int xN, yN;
  bool nb_field;
  Pair pair;
  int bottom;
  int y_m;
};

const MbaffCase kMbaffTable[] = {
    // Frame macroblock, top of its pair
    {false, false, -1, -1, false, D, 1, 15},
    {false, false, -1, -1, true, D, 1, 15},
    {false, false, -1, 0, false, A, 0, 0},
    {false, false, -1, 0, true, A, 0, 0},
    {false, false, -1, 1, false, A, 0, 1},
    {false, false, -1, 1, true, A, 1, 0},
    {false, false, -1, 14, true, A, 0, 7},
    {false, false, -1, 15, false, A, 0, 15},
    {false, false, -1, 15, true, A, 1, 7},
    {false, false, 0, -1, false, B, 1, 15},
    {false, false, 0, -1, true, B, 1, 15},
    {false, false, 15, -1, true, B, 1, 15},
    {false, false, 16, -1, false, C, 1, 15},
    {false, false, 16, -1, true, C, 1, 15},
    {false, false, 5, 3, false, CUR, 0, 3},
    // Frame macroblock, bottom of its pair
    {false, true, -1, -1, false, A, 0, 15},
    {false, true, -1, -1, true, A, 1, 7},
    {false, true, -1, 0, false, A, 1, 0},
    {false, true, -1, 0, true, A, 0, 8},
    {false, true, -1, 1, true, A, 1, 8},
    {false, true, -1, 15, false, A, 1, 15},
    {false, true, -1, 15, true, A, 1, 15},
    {false, true, 0, -1, false, CUR, 0, 15},
    {false, true, 5, -1, true, CUR, 0, 15},
    {false, true, 16, -1, false, NONE, 0, 0},
    {false, true, 16, -1, true, NONE, 0, 0},
    {false, true, 15, 15, false, CUR, 1, 15},
    // Field macroblock, top of its pair
    {true, false, -1, -1, false, D, 1, 14},
    {true, false, -1, -1, true, D, 0, 15},
    {true, false, -1, 0, false, A, 0, 0},
    {true, false, -1, 0, true, A, 0, 0},
    {true, false, -1, 7, false, A, 0, 14},
    {true, false, -1, 8, false, A, 1, 0},
    {true, false, -1, 8, true, A, 0, 8},
    {true, false, -1, 15, false, A, 1, 14},
    {true, false, 0, -1, false, B, 1, 14},
    {true, false, 0, -1, true, B, 0, 15},
    {true, false, 16, -1, false, C, 1, 14},
    {true, false, 16, -1, true, C, 0, 15},
    {true, false, 9, 9, true, CUR, 0, 9},
    // Field macroblock, bottom of its pair
    {true, true, -1, -1, false, D, 1, 15},
    {true, true, -1, -1, true, D, 1, 15},
    {true, true, -1, 0, false, A, 0, 1},
    {true, true, -1, 0, true, A, 1, 0},
    {true, true, -1, 7, false, A, 0, 15},
    {true, true, -1, 8, false, A, 1, 1},
    {true, true, -1, 8, true, A, 1, 8},
    {true, true, -1, 15, false, A, 1, 15},
    {true, true, 0, -1, false, B, 1, 15},
    {true, true, 0, -1, true, B, 1, 15},
    {true, true, 16, -1, false, C, 1, 15},
    {true, true, 16, -1, true, C, 1, 15},
    {true, true, 0, 0, false, CUR, 1, 0},
};

// Pair 4 of a 3 x 2 pair picture has every neighbouring pair.
constexpr int kCurPair = 4;
constexpr int kPairOf[] = {3, 1, 2, 0, 4};  // A, B, C, D, CUR

TEST(GetNeighbourPositionMbaff, Table) {
  for (const MbaffCase& c : kMbaffTable) {
    MbPicture pic(3, 4, true);
    for (int p = 0; p < 6; ++p) pic.set_pair_field(p, c.nb_field);
    pic.set_pair_field(kCurPair, c.cur_field);
    const int addr = 2 * kCurPair + (c.cur_bottom ? 1 : 0);
    Macroblock* mb = pic.start(addr);
    NeighbourPosition pos{};
    get_neighbour_position_mbaff(mb, c.xN, c.yN, kLuma, &pos);
    const std::string label = std::string(c.cur_field ? "field " : "frame ") +
                              (c.cur_bottom ? "bottom " : "top ") + where(addr, c.xN, c.yN) +
                              (c.nb_field ? ", field neighbour" : ", frame neighbour");
    if (c.pair == NONE) {
      EXPECT_EQ(pos.available, 0) << label;
      continue;
    }
    const int expect_addr = 2 * kPairOf[c.pair] + c.bottom;
    EXPECT_EQ(pos.available, 1) << label;
    EXPECT_EQ(pos.nb_mb_addr, expect_addr) << label;
    EXPECT_EQ(pos.y_in_mb, c.y_m) << label;
    EXPECT_EQ(pos.x_in_mb, c.xN & 15) << label;
    int16_t x = 0, y = 0;
    lookup_mb_xy_mbaff(expect_addr, &x, &y);
    EXPECT_EQ(pos.x_in_pic, x * 16 + (c.xN & 15)) << label;
    EXPECT_EQ(pos.y_in_pic, y * 16 + c.y_m) << label;
  }
}

TEST(GetNeighbourPositionMbaff, SpecialPositions) {
  MbPicture pic(3, 4, true);
  // A bottom frame macroblock finds (5, -1) at row 15 of its own top one.
  NeighbourPosition pos{};
  get_neighbour_position_mbaff(pic.start(9), 5, -1, kLuma, &pos);
  EXPECT_EQ(pos.available, 1);
  EXPECT_EQ(pos.nb_mb_addr, 8);
  EXPECT_EQ(pos.y_in_mb, 15);
  // A field macroblock asking for (-1, 8) next to a frame pair gets its bottom.
  pic.set_pair_field(kCurPair, true);
  for (int addr : {8, 9}) {
    get_neighbour_position_mbaff(pic.start(addr), -1, 8, kLuma, &pos);
    EXPECT_EQ(pos.nb_mb_addr, 7) << addr;
  }
  // Nothing below the macroblock, nor right of it at or below its top row.
  get_neighbour_position_mbaff(pic.start(8), 3, 16, kLuma, &pos);
  EXPECT_EQ(pos.available, 0);
  get_neighbour_position_mbaff(pic.start(8), 16, 0, kLuma, &pos);
  EXPECT_EQ(pos.available, 0);
  get_neighbour_position_mbaff(pic.start(8), -1, 16, kLuma, &pos);
  EXPECT_EQ(pos.available, 0);
}

TEST(GetNeighbourPositionMbaff, DeblockingCases) {
  MbPicture pic(3, 4, true);
  pic.set_pair_field(1, true);  // pair B is a field pair
  Macroblock* mb = &pic.mbs[8];
  mb->force_neighbour_position = 1;
  compute_mb_neighbours(mb);
  NeighbourPosition pos{};
  get_neighbour_position_mbaff(mb, 4, -1, kLuma, &pos);
  EXPECT_EQ(pos.nb_mb_addr, 2);  // the top field macroblock of pair B
  EXPECT_EQ(pos.y_in_mb, 15);
  pic.set_pair_field(1, false);
  get_neighbour_position_mbaff(mb, 4, -1, kLuma, &pos);
  EXPECT_EQ(pos.nb_mb_addr, 3);  // a frame pair B: its bottom, as without deblocking

  // The extra top edge: (x, 0) is the bottom macroblock of pair B, row 15.
  mb->force_neighbour_position = 2;
  get_neighbour_position_mbaff(mb, 4, 0, kLuma, &pos);
  EXPECT_EQ(pos.available, 1);
  EXPECT_EQ(pos.nb_mb_addr, 3);
  EXPECT_EQ(pos.y_in_mb, 15);
  get_neighbour_position_mbaff(mb, 4, 1, kLuma, &pos);
  EXPECT_EQ(pos.nb_mb_addr, 8);

  // Forced at the top edge: no position is read outside the picture.
  Macroblock* first = &pic.mbs[2];
  first->force_neighbour_position = 2;
  compute_mb_neighbours(first);
  pos = {};
  get_neighbour_position_mbaff(first, 0, 0, kLuma, &pos);
  EXPECT_EQ(pos.available, 1);
  EXPECT_EQ(pos.nb_mb_addr, -3);
  EXPECT_EQ(pos.x_in_pic, 0);
  first->force_neighbour_position = 1;
  get_neighbour_position_mbaff(first, 0, -1, kLuma, &pos);
  EXPECT_EQ(pos.available, 0);
}

// Where (xN, yN) of the macroblock lies in the frame, and which macroblock of
// which pair holds that row: frame pairs hold 2 x max_h rows one after the
// other, field pairs alternate them. Field macroblocks count rows in their
// own parity.
struct GeometricAnswer {
  bool available;
  int addr;
  int y_m;
};

GeometricAnswer locate(const MbPicture& pic, int addr, int xN, int yN, const int size[2]) {
  const int max_w = size[0], max_h = size[1];
  const int width = pic.vid.PicWidthInMbs;
  const int pair = addr >> 1;
  const int col = pair % width, row = pair / width;
  const bool bottom = addr & 1;
  const bool field = pic.mbs[addr].is_field_mb;
  if (yN >= max_h || (xN >= max_w && yN >= 0)) return {false, 0, 0};
  const int frame_row = field ? 2 * (max_h * row + yN) + (bottom ? 1 : 0)
                              : 2 * max_h * row + (bottom ? max_h : 0) + yN;
  const int x = col * max_w + xN;
  const int nb_col = x < 0 ? -1 : x / max_w;
  const int nb_row = frame_row < 0 ? -1 : frame_row / (2 * max_h);
  const int dx = nb_col - col, dy = nb_row - row;
  const bool known =
      (dx == -1 && dy == 0) || (dy == -1 && dx >= -1 && dx <= 1) || (dx == 0 && dy == 0);
  if (!known || nb_col < 0 || nb_col >= width || nb_row < 0) return {false, 0, 0};
  const int nb_pair = nb_row * width + nb_col;
  const int ry = frame_row - nb_row * 2 * max_h;
  GeometricAnswer g;
  if (pic.mbs[2 * nb_pair].is_field_mb) {
    g.addr = 2 * nb_pair + (ry & 1);
    g.y_m = ry >> 1;
  } else {
    g.addr = 2 * nb_pair + (ry >= max_h ? 1 : 0);
    g.y_m = ry % max_h;
  }
  // Within the current pair only the current and an earlier macroblock count.
  g.available = !(dx == 0 && dy == 0 && g.addr > addr);
  return g;
}

TEST(GetNeighbourPositionMbaff, AgreesWithGeometry) {
  const int* sizes[] = {kLuma, kChroma420, kChroma422};
  int checked = 0;
  for (int cur_pair : {4, 3}) {  // inside, and at the left edge
    for (int fields = 0; fields < 64; ++fields) {
      MbPicture pic(3, 4, true);
      for (int p = 0; p < 6; ++p) pic.set_pair_field(p, (fields >> p) & 1);
      for (int addr : {2 * cur_pair, 2 * cur_pair + 1}) {
        Macroblock* mb = pic.start(addr);
        for (const int* size : sizes) {
          for (int yN = -1; yN <= size[1]; ++yN) {
            for (int xN = -1; xN <= size[0]; ++xN) {
              NeighbourPosition pos{};
              get_neighbour_position_mbaff(mb, xN, yN, size, &pos);
              const GeometricAnswer g = locate(pic, addr, xN, yN, size);
              const std::string label = where(addr, xN, yN) + " size " + std::to_string(size[0]) +
                                        "x" + std::to_string(size[1]) + " fields " +
                                        std::to_string(fields);
              ASSERT_EQ(pos.available != 0, g.available) << label;
              if (!g.available) continue;
              ASSERT_EQ(pos.nb_mb_addr, g.addr) << label;
              ASSERT_EQ(pos.y_in_mb, g.y_m) << label;
              ++checked;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 10000);
}

TEST(GetNeighbour4x4Position, Mbaff) {
  MbPicture pic(3, 4, true);
  pic.set_pair_field(3, true);
  Macroblock* mb = pic.start(9);  // bottom frame macroblock, field pair to the left
  NeighbourPosition pos{};
  get_neighbour_4x4_position(mb, -1, 4, kLuma, &pos);
  EXPECT_EQ(pos.nb_mb_addr, 6);  // even row: the top field macroblock, row 10
  EXPECT_EQ(pos.x_in_mb, 3);
  EXPECT_EQ(pos.y_in_mb, 2);
  EXPECT_EQ(pos.y_in_pic, (2 * 1 * 16 + 10) >> 2);
}

}  // namespace
