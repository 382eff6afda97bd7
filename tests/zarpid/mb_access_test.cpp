// Neighbour access: availability of A, B, C, D at the picture edges and
// slice boundaries, the sample lookup of ordinary pictures and the MBAFF
// lookup for every case of H.264 Table 6-4, the two deblocking cases and
// the 4x4-block forms.
#include "mb_access.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

namespace {

constexpr int kLuma[2] = {16, 16};

// A picture of w x h macroblocks (pairs in MBAFF: h pair rows), one slice.
class Neighbours : public ::testing::Test {
 protected:
  void make(int w, int h, bool mbaff) {
    vid_ = std::make_unique<VideoParams>();
    slice_ = std::make_unique<Slice>();
    pic_ = StorablePicture{};
    const int mbs = w * h * (mbaff ? 2 : 1);
    const int positions = mbaff ? w * h : mbs;
    pic_pos_.assign((size_t)mbs + 1, {0, 0});
    for (int i = 0; i <= positions; ++i) {
      pic_pos_[i][0] = (int16_t)(i % w);
      pic_pos_[i][1] = (int16_t)(i / w);
    }
    mbs_.assign((size_t)mbs, Macroblock{});
    for (Macroblock& m : mbs_) m.slice_number = 0;
    pic_.MbaffFrameFlag = mbaff;
    pic_.PicWidthInMbs = w;
    pic_.PicSizeInMbs = mbs;
    vid_->PicPos = reinterpret_cast<int16_t(*)[2]>(pic_pos_.data());
    vid_->mb_data = mbs_.data();
    vid_->mb_size[0][0] = vid_->mb_size[0][1] = 16;
    slice_->p_Vid = vid_.get();
    slice_->mb_data = mbs_.data();
    slice_->dec_picture = &pic_;
    install_neighbour_lookup(vid_.get(), mbaff);
  }
  Macroblock* at(int addr, int field = 0) {
    Macroblock* m = &mbs_[addr];
    m->parent_slice = slice_.get();
    m->p_Vid = vid_.get();
    m->mb_addr = addr;
    m->mb_field_decoding_flag = field;
    set_mb_neighbours(m);
    return m;
  }
  void set_pair_field(int pair, int field) {
    mbs_[2 * pair].mb_field_decoding_flag = field;
    mbs_[2 * pair + 1].mb_field_decoding_flag = field;
  }
  NeighbourPosition find(Macroblock* m, int x, int y, const int* grid = kLuma) {
    NeighbourPosition p{};
    p.mb_addr = -99;
    vid_->find_neighbour(m, x, y, grid, &p);
    return p;
  }

  std::unique_ptr<VideoParams> vid_;
  std::unique_ptr<Slice> slice_;
  StorablePicture pic_{};
  std::vector<std::array<int16_t, 2>> pic_pos_;
  std::vector<Macroblock> mbs_;
};

struct Avail {
  int addr, a, b, c, d;
};

TEST_F(Neighbours, AvailabilityAtThePictureEdges) {
  make(4, 3, false);
  const Avail want[] = {
      {0, 0, 0, 0, 0},   // first macroblock
      {2, 1, 0, 0, 0},   // first row
      {4, 0, 1, 1, 0},   // first column: A and D are not the previous row's end
      {5, 1, 1, 1, 1},   //
      {7, 1, 1, 0, 1},   // last column: C would be the next row's start
      {11, 1, 1, 0, 1},  // last macroblock
  };
  for (const Avail& w : want) {
    Macroblock* m = at(w.addr);
    EXPECT_EQ(m->mb_avail_a, w.a) << w.addr;
    EXPECT_EQ(m->mb_avail_b, w.b) << w.addr;
    EXPECT_EQ(m->mb_avail_c, w.c) << w.addr;
    EXPECT_EQ(m->mb_avail_d, w.d) << w.addr;
    EXPECT_EQ(m->left_mb, w.a ? &mbs_[w.addr - 1] : nullptr);
    EXPECT_EQ(m->upper_mb, w.b ? &mbs_[w.addr - 4] : nullptr);
  }
  Macroblock* m = at(5);
  EXPECT_EQ(m->mb_addr_a, 4);
  EXPECT_EQ(m->mb_addr_b, 1);
  EXPECT_EQ(m->mb_addr_c, 2);
  EXPECT_EQ(m->mb_addr_d, 0);
}

TEST_F(Neighbours, MbaffPairsAreNeighboursAtPairLevel) {
  make(3, 2, true);       // pairs 0..5, macroblocks 0..11
  Macroblock* m = at(9);  // bottom of pair 4 (column 1, pair row 1)
  EXPECT_EQ(m->mb_addr_a, 6);
  EXPECT_EQ(m->mb_addr_b, 2);
  EXPECT_EQ(m->mb_addr_c, 4);
  EXPECT_EQ(m->mb_addr_d, 0);
  EXPECT_TRUE(m->mb_avail_a && m->mb_avail_b && m->mb_avail_c && m->mb_avail_d);
  EXPECT_EQ(m->left_mb, &mbs_[6]);
  EXPECT_EQ(m->upper_mb, &mbs_[2]);

  m = at(6);  // pair 3: first column
  EXPECT_FALSE(m->mb_avail_a);
  EXPECT_FALSE(m->mb_avail_d);
  EXPECT_TRUE(m->mb_avail_b && m->mb_avail_c);
  m = at(11);  // pair 5: last column
  EXPECT_FALSE(m->mb_avail_c);
  EXPECT_TRUE(m->mb_avail_a && m->mb_avail_b && m->mb_avail_d);
  m = at(1);  // pair 0
  EXPECT_FALSE(m->mb_avail_a || m->mb_avail_b || m->mb_avail_c || m->mb_avail_d);
}

TEST_F(Neighbours, OtherSlicesCountOnlyWhileDeblocking) {
  make(4, 3, false);
  for (int i = 0; i < 5; ++i) mbs_[i].slice_number = 1;
  mbs_[6].slice_number = -1;  // not decoded yet
  Macroblock* m = &mbs_[5];
  m->slice_number = 2;
  m = at(5);
  EXPECT_EQ(check_mb_available(4, m), 0);
  EXPECT_EQ(check_mb_available(6, m), 0);
  EXPECT_FALSE(m->mb_avail_a || m->mb_avail_b || m->mb_avail_c || m->mb_avail_d);
  EXPECT_EQ(find(m, -1, 0).available, 0);
  EXPECT_EQ(find(m, 0, 0).available, 1);

  m->deblock_mode = 1;
  set_mb_neighbours(m);
  EXPECT_TRUE(m->mb_avail_a && m->mb_avail_b && m->mb_avail_c && m->mb_avail_d);
  // Only the picture limits availability then.
  EXPECT_EQ(check_mb_available(-1, m), 0);
  EXPECT_EQ(check_mb_available(12, m), 0);
  EXPECT_EQ(check_mb_available(11, m), 1);
}

struct NormalCase {
  int x, y;
  int want_addr;  // -1: unavailable
  int mx, my;     // position inside that macroblock
};

TEST_F(Neighbours, SampleLookupInOrdinaryPictures) {
  make(4, 3, false);
  Macroblock* m = at(5);  // column 1, row 1
  const NormalCase cases[] = {
      {-1, -1, 0, 15, 15}, {-1, 0, 4, 15, 0},   {-1, 15, 4, 15, 15}, {-1, 16, -1, 0, 0},
      {0, -1, 1, 0, 15},   {15, -1, 1, 15, 15}, {16, -1, 2, 0, 15},  {7, 9, 5, 7, 9},
      {16, 0, -1, 0, 0},   {0, 16, -1, 0, 0},   {-5, -3, 0, 11, 13},
  };
  for (const NormalCase& c : cases) {
    const NeighbourPosition p = find(m, c.x, c.y);
    SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
    if (c.want_addr < 0) {
      EXPECT_EQ(p.available, 0);
      continue;
    }
    ASSERT_EQ(p.available, 1);
    EXPECT_EQ(p.mb_addr, c.want_addr);
    EXPECT_EQ(p.x, c.mx);
    EXPECT_EQ(p.y, c.my);
    EXPECT_EQ(p.picture_x, 16 * (c.want_addr % 4) + c.mx);
    EXPECT_EQ(p.picture_y, 16 * (c.want_addr / 4) + c.my);
  }
  // An unavailable neighbour keeps its address but nothing else.
  const NeighbourPosition d = find(at(4), -1, -1);
  EXPECT_EQ(d.available, 0);
  EXPECT_EQ(d.mb_addr, -1);
}

TEST_F(Neighbours, ChromaGridsMaskWithTheirSize) {
  make(4, 3, false);
  Macroblock* m = at(5);
  const int grid420[2] = {8, 8};
  const int grid422[2] = {8, 16};
  NeighbourPosition p = find(m, -1, 7, grid420);
  EXPECT_EQ(p.mb_addr, 4);
  EXPECT_EQ(p.x, 7);
  EXPECT_EQ(p.y, 7);
  EXPECT_EQ(p.picture_x, 7);
  EXPECT_EQ(p.picture_y, 15);
  EXPECT_EQ(find(m, -1, 8, grid420).available, 0);
  EXPECT_EQ(find(m, 8, -1, grid420).mb_addr, 2);
  p = find(m, -1, 15, grid422);
  EXPECT_EQ(p.mb_addr, 4);
  EXPECT_EQ(p.y, 15);
  EXPECT_EQ(p.picture_y, 31);
  p = find(m, 3, -1, grid422);
  EXPECT_EQ(p.mb_addr, 1);
  EXPECT_EQ(p.y, 15);
}

TEST_F(Neighbours, FourByFourForms) {
  make(4, 3, false);
  Macroblock* m = at(5);
  NeighbourPosition p{};
  get_neighbour_4x4(m, -1, 4, kLuma, &p);
  EXPECT_EQ(p.mb_addr, 4);
  EXPECT_EQ(p.x, 3);
  EXPECT_EQ(p.y, 1);
  EXPECT_EQ(p.picture_x, 3);
  EXPECT_EQ(p.picture_y, 5);
  get_neighbour_4x4_local(m, -1, 4, kLuma, &p);
  EXPECT_EQ(p.x, 3);
  EXPECT_EQ(p.y, 1);
  EXPECT_EQ(p.picture_x, 15);
  EXPECT_EQ(p.picture_y, 20);
  get_neighbour_4x4(at(0), -1, 0, kLuma, &p);
  EXPECT_EQ(p.available, 0);
}

// The inline 4x4 forms of ordinary pictures answer as the lookup through
// find_neighbour does, for every macroblock of a picture with a slice
// boundary, both grids and every position around and inside the macroblock.
TEST_F(Neighbours, InlineFourByFourFormsAgreeWithTheLookup) {
  make(4, 3, false);
  for (int addr = 6; addr < 12; ++addr) mbs_[(size_t)addr].slice_number = 1;
  const int chroma[2] = {8, 8};
  const int* grids[2] = {kLuma, chroma};
  auto same = [](const NeighbourPosition& a, const NeighbourPosition& b, bool picture) {
    if (a.available != b.available) return false;
    if (!a.available) return true;
    return a.mb_addr == b.mb_addr && a.x == b.x && a.y == b.y &&
           (!picture || (a.picture_x == b.picture_x && a.picture_y == b.picture_y));
  };
  for (int addr = 0; addr < 12; ++addr) {
    Macroblock* m = at(addr);
    m->slice_number = mbs_[(size_t)addr].slice_number;
    set_mb_neighbours(m);
    for (const int* grid : grids)
      for (int y = -1; y <= grid[1]; ++y)
        for (int x = -1; x <= grid[0]; ++x) {
          SCOPED_TRACE(testing::Message() << "mb " << addr << " grid " << grid[0] << " at "
                                          << x << "," << y);
          NeighbourPosition inline_form{}, lookup{};
          get_neighbour_4x4(m, x, y, grid, &inline_form);
          get_neighbour_4x4_lookup(m, x, y, grid, &lookup);
          EXPECT_TRUE(same(inline_form, lookup, true));
          get_neighbour_4x4_local(m, x, y, grid, &inline_form);
          get_neighbour_4x4_local_lookup(m, x, y, grid, &lookup);
          EXPECT_TRUE(same(inline_form, lookup, true));
        }
  }
}

// MBAFF picture of 3 x 3 pairs; the current pair is 4 (column 1, pair row 1),
// so A is pair 3, B pair 1, C pair 2 and D pair 0.
enum Nb { A, B, C, D, OWN, OWN_PAIR_TOP, NONE };

struct MbaffCase {
  int cur_field, cur_bottom, nb_field;
  int x, y;
  Nb nb;
  int bottom;  // which macroblock of the pair N
  int row;     // yM, masked
};

// H.264 Table 6-4 with maxW = maxH = 16.
const MbaffCase kTable64[] = {
    // frame macroblock, top
    {0, 0, 0, -1, -1, D, 1, 15},
    {0, 0, 1, -1, -1, D, 1, 15},
    {0, 0, 0, -1, 5, A, 0, 5},
    {0, 0, 1, -1, 5, A, 1, 2},
    {0, 0, 1, -1, 4, A, 0, 2},
    {0, 0, 0, 3, -1, B, 1, 15},
    {0, 0, 1, 3, -1, B, 1, 15},
    {0, 0, 0, 16, -1, C, 1, 15},
    {0, 0, 1, 16, -1, C, 1, 15},
    // frame macroblock, bottom
    {0, 1, 0, -1, -1, A, 0, 15},
    {0, 1, 1, -1, -1, A, 1, 7},
    {0, 1, 0, -1, 5, A, 1, 5},
    {0, 1, 1, -1, 5, A, 1, 10},
    {0, 1, 1, -1, 4, A, 0, 10},
    {0, 1, 0, 3, -1, OWN_PAIR_TOP, 0, 15},
    {0, 1, 1, 3, -1, OWN_PAIR_TOP, 0, 15},
    {0, 1, 0, 16, -1, NONE, 0, 0},
    // field macroblock, top
    {1, 0, 0, -1, -1, D, 1, 14},
    {1, 0, 1, -1, -1, D, 0, 15},
    {1, 0, 0, -1, 5, A, 0, 10},
    {1, 0, 0, -1, 9, A, 1, 2},
    {1, 0, 1, -1, 9, A, 0, 9},
    {1, 0, 0, 3, -1, B, 1, 14},
    {1, 0, 1, 3, -1, B, 0, 15},
    {1, 0, 0, 16, -1, C, 1, 14},
    {1, 0, 1, 16, -1, C, 0, 15},
    // field macroblock, bottom
    {1, 1, 0, -1, -1, D, 1, 15},
    {1, 1, 1, -1, -1, D, 1, 15},
    {1, 1, 0, -1, 5, A, 0, 11},
    {1, 1, 0, -1, 9, A, 1, 3},
    {1, 1, 1, -1, 9, A, 1, 9},
    {1, 1, 0, 3, -1, B, 1, 15},
    {1, 1, 1, 3, -1, B, 1, 15},
    {1, 1, 0, 16, -1, C, 1, 15},
    {1, 1, 1, 16, -1, C, 1, 15},
    // inside the macroblock, and outside every candidate
    {0, 0, 0, 3, 5, OWN, 0, 5},
    {1, 1, 1, 15, 15, OWN, 0, 15},
    {0, 0, 0, 3, 16, NONE, 0, 0},
    {1, 0, 0, 16, 0, NONE, 0, 0},
};

TEST_F(Neighbours, MbaffLookupFollowsTable64) {
  const int pair_of[4] = {3, 1, 2, 0};  // A, B, C, D
  for (const MbaffCase& c : kTable64) {
    make(3, 3, true);
    for (int p = 0; p < 9; ++p) set_pair_field(p, p == 4 ? c.cur_field : c.nb_field);
    const int cur = 8 + c.cur_bottom;
    Macroblock* m = at(cur, c.cur_field);
    const NeighbourPosition got = find(m, c.x, c.y);
    SCOPED_TRACE(testing::Message()
                 << "current field " << c.cur_field << " bottom " << c.cur_bottom << ", N field "
                 << c.nb_field << ", (" << c.x << ", " << c.y << ")");
    if (c.nb == NONE) {
      EXPECT_EQ(got.available, 0);
      continue;
    }
    int pair = 4, bottom = c.bottom;
    if (c.nb == OWN) bottom = c.cur_bottom;
    if (c.nb <= D) pair = pair_of[c.nb];
    const int want = 2 * pair + bottom;
    ASSERT_EQ(got.available, 1);
    EXPECT_EQ(got.mb_addr, want);
    EXPECT_EQ(got.x, c.x & 15);
    EXPECT_EQ(got.y, c.row);
    EXPECT_EQ(got.picture_x, 16 * (pair % 3) + (c.x & 15));
    EXPECT_EQ(got.picture_y, 16 * (2 * (pair / 3) + bottom) + c.row);
  }
}

TEST_F(Neighbours, MbaffDeblockingCases) {
  make(3, 3, true);
  set_pair_field(1, 1);  // the pair above is field-coded
  Macroblock* m = at(8);
  // Decoding: the bottom macroblock of the pair above.
  EXPECT_EQ(find(m, 3, -1).mb_addr, 3);
  m->deblock_mode = 1;
  NeighbourPosition p = find(m, 3, -1);
  EXPECT_EQ(p.mb_addr, 2);
  EXPECT_EQ(p.y, 15);
  // Second top edge: row 0 maps to the last row of the bottom macroblock above.
  m->deblock_mode = 2;
  p = find(m, 3, 0);
  EXPECT_EQ(p.available, 1);
  EXPECT_EQ(p.mb_addr, 3);
  EXPECT_EQ(p.y, 15);
  EXPECT_EQ(p.picture_y, 16 + 15);
  EXPECT_EQ(find(m, 3, 1).mb_addr, 8);
}

TEST_F(Neighbours, CabacNeighboursUseTheSampleLookup) {
  make(3, 3, true);
  Macroblock* m = at(9);             // bottom frame macroblock
  EXPECT_EQ(m->upper_mb, &mbs_[2]);  // pair level
  set_cabac_neighbours(m);
  EXPECT_EQ(m->upper_mb, &mbs_[8]);  // top of the own pair
  EXPECT_EQ(m->left_mb, &mbs_[7]);   // bottom of the frame pair to the left

  set_pair_field(4, 1);
  m = at(8, 1);  // top field macroblock, frame pair to the left and above
  set_cabac_neighbours(m);
  EXPECT_EQ(m->left_mb, &mbs_[6]);
  EXPECT_EQ(m->upper_mb, &mbs_[3]);

  m = at(0);
  set_cabac_neighbours(m);
  EXPECT_EQ(m->left_mb, nullptr);
  EXPECT_EQ(m->upper_mb, nullptr);
}

TEST_F(Neighbours, MacroblockPositions) {
  make(3, 3, true);
  int16_t x, y;
  get_mb_position_mbaff_dec(vid_.get(), 9, &x, &y);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 3);
  const int chroma[2] = {8, 8};
  get_mb_pixel_position_dec(vid_.get(), 9, chroma, &x, &y);
  EXPECT_EQ(x, 8);
  EXPECT_EQ(y, 24);

  make(4, 3, false);
  get_mb_position_dec(vid_.get(), 7, &x, &y);
  EXPECT_EQ(x, 3);
  EXPECT_EQ(y, 1);
  get_mb_pixel_position_dec(vid_.get(), 7, kLuma, &x, &y);
  EXPECT_EQ(x, 48);
  EXPECT_EQ(y, 16);
}

}  // namespace
