// Intra luma prediction: neighbour gathering and every mode's prediction are
// checked against the standard's equations written out afresh, over random
// reconstructions of frame and MBAFF pictures with slice boundaries and
// constrained intra prediction; the 8x8 reference filter, the plane clip,
// the 4:4:4 plane choice, the DC guards of PSIP, bad modes and residuals.
#include "intra_pred.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "global.h"
#include "intra_reference.h"
#include "memalloc.h"
#include "slice.h"
#include "test_util.h"

namespace {

// The shared generator with the seed spread over its state.
struct Lcg : zartest::Lcg {
  explicit Lcg(uint32_t seed) : zartest::Lcg(seed * 2654435761u + 1) {}
};

// ---------------------------------------------------------------------------
// The standard's intra prediction, from its equations
// ---------------------------------------------------------------------------
namespace ref {

// p[x, -1] for x = -1..2N-1 and p[-1, y] for y = 0..N-1, with availability.
struct Samples {
  int n = 4;
  int top[33] = {};  // index x + 1
  bool top_ok[33] = {};
  int left[16] = {};
  bool left_ok[16] = {};
  int p(int x, int y) const { return y < 0 ? top[x + 1] : left[y]; }
  auto p_fn() const {
    return [this](int x, int y) { return p(x, y); };
  }
  bool up() const {
    for (int x = 0; x < n; ++x)
      if (!top_ok[x + 1]) return false;
    return true;
  }
  bool up_wide() const {
    for (int x = 0; x < 2 * n; ++x)
      if (!top_ok[x + 1]) return false;
    return true;
  }
  bool lft() const {
    for (int y = 0; y < n; ++y)
      if (!left_ok[y]) return false;
    return true;
  }
  bool corner() const { return top_ok[0]; }
};

// p[x,-1], x = N..2N-1, not available while p[N-1,-1] is: substituted by p[N-1,-1].
void substitute_above_right(Samples& s) {
  if (s.top_ok[s.n + 1] || !s.top_ok[s.n]) return;
  for (int x = s.n; x < 2 * s.n; ++x) {
    s.top[x + 1] = s.top[s.n];
    s.top_ok[x + 1] = true;
  }
}

// Which modes the standard allows for the samples (4x4 and 8x8).
bool block_mode_allowed(const Samples& s, int mode) {
  switch (mode) {
    case 0:
      return s.up();
    case 1:
    case 8:
      return s.lft();
    case 2:
      return true;
    case 3:
    case 7:
      return s.up_wide();
    default:
      return s.up() && s.lft() && s.corner();
  }
}

// Intra_4x4 and Intra_8x8 sample prediction (N = s.n; for 8x8 from the
// filtered samples p').
int pred_block(const Samples& s, int mode, int x, int y) {
  return h264::intra_block(s.n, mode, s.p_fn(), x, y, s.lft(), s.up());
}

// The reference sample filter of Intra_8x8 (after the above-right substitution).
Samples filter8x8(const Samples& s) {
  h264::Intra8x8Samples in;
  in.corner = s.top[0];
  for (int x = 0; x < 16; ++x) in.top[x] = s.top[x + 1];
  for (int y = 0; y < 8; ++y) in.left[y] = s.left[y];
  bool all_top = true;
  for (int x = 0; x < 16; ++x) all_top = all_top && s.top_ok[x + 1];
  const h264::Intra8x8Samples f = h264::intra8x8_filter(in, s.corner(), all_top, s.lft());
  Samples out = s;
  out.top[0] = f.corner;
  for (int x = 0; x < 16; ++x) out.top[x + 1] = f.top[x];
  for (int y = 0; y < 8; ++y) out.left[y] = f.left[y];
  return out;
}

bool mb_mode_allowed(const Samples& s, int mode) {
  switch (mode) {
    case 0:
      return s.up();
    case 1:
      return s.lft();
    case 2:
      return true;
    default:
      return s.up() && s.lft() && s.corner();
  }
}

// Intra_16x16 sample prediction.
int pred16x16(const Samples& s, int mode, int x, int y) {
  return h264::intra_16x16(mode, s.p_fn(), x, y, s.lft(), s.up());
}

}  // namespace ref

// ---------------------------------------------------------------------------
// A picture of macroblocks with a random reconstruction
// ---------------------------------------------------------------------------

// Frame pictures keep the reconstruction in frame order; MBAFF frames keep
// each macroblock of a pair in its own 16 rows (a field pair's top-field
// macroblock above its bottom-field one), the layout the coder writes while
// a frame is coded. The true frame is kept apart; the expected samples are
// found geometrically in it.
class Scene {
 public:
  struct Layout {
    int w, h;  // macroblocks
    bool mbaff;
    bool constrained;
    int second_slice;  // first macroblock of slice 1 (-1: one slice)
  };

  Scene(const Layout& layout, uint32_t seed)
      : L(layout),
        vid(std::make_unique<VideoParams>()),
        inp(std::make_unique<InputParams>()),
        slice(std::make_unique<Slice>()),
        positions(layout.w, layout.h) {
    Lcg rng(seed);
    const int n = L.w * L.h;
    width = 16 * L.w;
    height = 16 * L.h;
    vid->PicWidthInMbs = L.w;
    vid->FrameHeightInMbs = L.h;
    vid->FrameSizeInMbs = vid->PicSizeInMbs = n;
    vid->mb_aff_frame_flag = L.mbaff;
    vid->get_mb_position_fn = L.mbaff ? lookup_mb_xy_mbaff : lookup_mb_xy;
    vid->get_neighbour_position_fn =
        L.mbaff ? get_neighbour_position_mbaff : get_neighbour_position;
    vid->mid_sample_value_cur = 128;
    vid->max_sample_value_cur = 255;
    vid->p_Inp = inp.get();
    inp->UseConstrainedIntraPred = L.constrained;

    coded_intra.resize(n);
    for (auto& f : coded_intra) f = (int16_t)(L.constrained ? rng.next(0, 2) != 0 : 0);
    intra_block = coded_intra;
    vid->intra_block = intra_block.data();
    field.resize(n);
    for (int p = 0; p < n / 2; ++p) field[p] = L.mbaff && rng.next(0, 1);

    zartest::attach_macroblocks(mbs, n, vid.get(), inp.get(), slice.get());
    for (int a = 0; a < n; ++a) {
      Macroblock& mb = mbs[a];
      mb.mb_type = MB_I4x4;
      const int unit = L.mbaff ? a / 2 : a;  // slices hold whole pairs
      mb.slice_nr = (int16_t)(L.second_slice >= 0 && unit >= L.second_slice);
      mb.is_field_mb = L.mbaff ? field[a / 2] : 0;
    }

    frame.assign(3, std::vector<int>(width * height));
    for (auto& plane : frame)
      for (int& v : plane) v = rng.next(0, 255);
    for (int k = 0; k < 3; ++k) get_mem2Dpel(&planes[k], height, width);
    for (int k = 0; k < 3; ++k)
      for (int a = 0; a < n; ++a)
        for (int ly = 0; ly < 16; ++ly)
          for (int lx = 0; lx < 16; ++lx) {
            int X, Y;
            frame_pos(a, lx, ly, &X, &Y);
            planes[k][storage_row(a, ly)][storage_col(a, lx)] = (imgpel)frame[k][Y * width + X];
          }
    for (int k = 0; k < 3; ++k) recon.img_planes[k] = planes[k];
    recon.imgY = planes[0];
    recon.active_plane = planes[0];
    vid->recon_picture = &recon;

    get_mem4Dpel(&slice->intra4x4_predictions, 3, 9, 16, 16);
    get_mem4Dpel(&slice->intra8x8_predictions, 3, 9, 16, 16);
    get_mem4Dpel(&slice->intra16x16_predictions, 3, 5, 16, 16);
    get_mem3Dpel(&slice->mb_prediction, 3, 16, 16);
    get_mem3Dint(&slice->mb_pred_error, 3, 16, 16);
  }

  ~Scene() {
    for (auto& p : planes) free_mem2Dpel(p);
    free_mem4Dpel(slice->intra4x4_predictions);
    free_mem4Dpel(slice->intra8x8_predictions);
    free_mem4Dpel(slice->intra16x16_predictions);
    free_mem3Dpel(slice->mb_prediction);
    free_mem3Dint(slice->mb_pred_error);
  }

  Macroblock* start(int addr) {
    Macroblock* mb = &mbs[addr];
    compute_mb_neighbours(mb);
    std::copy(coded_intra.begin(), coded_intra.end(), intra_block.begin());
    intra_block[addr] = 1;  // the macroblock start marks the current one intra
    return mb;
  }

  // Frame position of the sample at (x, y) relative to macroblock addr.
  void frame_pos(int addr, int x, int y, int* X, int* Y) const {
    if (!L.mbaff) {
      *X = 16 * (addr % L.w) + x;
      *Y = 16 * (addr / L.w) + y;
      return;
    }
    const int pair = addr / 2, bottom = addr & 1;
    *X = 16 * (pair % L.w) + x;
    *Y = field[pair] ? 32 * (pair / L.w) + 2 * y + bottom : 32 * (pair / L.w) + 16 * bottom + y;
  }
  // The macroblock and its local position holding frame sample (X, Y).
  bool owner(int X, int Y, int* addr, int* lx, int* ly) const {
    if (X < 0 || Y < 0 || X >= width || Y >= height) return false;
    *lx = X % 16;
    if (!L.mbaff) {
      *addr = (Y / 16) * L.w + X / 16;
      *ly = Y % 16;
      return true;
    }
    const int pair = (Y / 32) * L.w + X / 16, r = Y % 32;
    const int bottom = field[pair] ? r & 1 : r / 16;
    *ly = field[pair] ? r >> 1 : r % 16;
    *addr = 2 * pair + bottom;
    return true;
  }
  int storage_row(int addr, int ly) const {
    return L.mbaff ? 16 * (2 * (addr / 2 / L.w) + (addr & 1)) + ly : 16 * (addr / L.w) + ly;
  }
  int storage_col(int addr, int lx) const { return 16 * ((L.mbaff ? addr / 2 : addr) % L.w) + lx; }

  // Coding order of the 4x4 (size 4) or 8x8 (size 8) block holding (lx, ly).
  static int block_index(int size, int lx, int ly) {
    const int b8 = 2 * (ly / 8) + lx / 8;
    return size == 8 ? b8 : 4 * b8 + 2 * ((ly % 8) / 4) + (lx % 8) / 4;
  }

  // The sample at (x, y) relative to macroblock cur may be used for the
  // intra prediction of block `block` (size 4 or 8; 16 the macroblock): it
  // lies in the picture and the slice, was decoded before, and (constrained
  // intra prediction) in an intra macroblock.
  bool usable(int cur, int size, int block, int x, int y, int plane, int* value) const {
    int X, Y, a, lx, ly;
    frame_pos(cur, x, y, &X, &Y);
    if (!owner(X, Y, &a, &lx, &ly) || a > cur) return false;
    if (mbs[a].slice_nr != mbs[cur].slice_nr) return false;
    if (a == cur && (size == 16 || block_index(size, lx, ly) >= block)) return false;
    if (L.constrained && !intra_block[a]) return false;
    *value = frame[plane][Y * width + X];
    return true;
  }

  ref::Samples samples(int cur, int size, int block, int bx, int by, int plane = 0) const {
    ref::Samples s;
    s.n = size;
    const int top_count = size == 16 ? 17 : 2 * size + 1;
    for (int i = 0; i < top_count; ++i)
      s.top_ok[i] = usable(cur, size, block, bx + i - 1, by - 1, plane, &s.top[i]);
    for (int y = 0; y < size; ++y)
      s.left_ok[y] = usable(cur, size, block, bx - 1, by + y, plane, &s.left[y]);
    return s;
  }

  Layout L;
  int width, height;
  std::unique_ptr<VideoParams> vid;
  std::unique_ptr<InputParams> inp;
  std::unique_ptr<Slice> slice;
  StorablePicture recon{};
  imgpel** planes[3] = {};
  std::vector<Macroblock> mbs;
  zartest::PositionTable positions;
  std::vector<int16_t> coded_intra;  // intra flags of the other macroblocks
  std::vector<int16_t> intra_block;
  std::vector<uint8_t> field;
  std::vector<std::vector<int>> frame;
};

// Expected gathered array (before the 8x8 filter): usable samples, else the
// mid value; above-right falls back to the last above sample.
std::vector<int> expected_unfiltered(const ref::Samples& s) {
  const int n = s.n;
  std::vector<int> a(3 * n + 1);
  a[0] = s.top_ok[0] ? s.top[0] : 128;
  for (int x = 0; x < n; ++x) a[1 + x] = s.top_ok[1 + x] ? s.top[1 + x] : 128;
  for (int x = n; x < 2 * n; ++x) a[1 + x] = s.top_ok[1 + x] ? s.top[1 + x] : a[n];
  for (int y = 0; y < n; ++y) a[1 + 2 * n + y] = s.left_ok[y] ? s.left[y] : 128;
  return a;
}

std::string where(const Scene& scene, int addr, int bx, int by) {
  const char* kind = !scene.L.mbaff ? "" : scene.field[addr / 2] ? " field" : " frame";
  return "mb " + std::to_string(addr) + kind + " block (" + std::to_string(bx) + ", " +
         std::to_string(by) + ")";
}

const Scene::Layout kLayouts[] = {
    {4, 3, false, false, -1},                         // one slice
    {4, 3, false, true, -1},                          // constrained intra, inter neighbours
    {4, 3, false, true, 6},                           // a slice starting inside a row
    {3, 4, true, false, -1},                          // MBAFF: random frame and field pairs
    {3, 4, true, true, -1},   {3, 4, true, true, 4},  // slice 1 from pair 4
};
constexpr int kSeeds = 10;

// Availability combinations (8 left + 4 up + 2 above-right + corner) a 4x4
// or 8x8 block can meet: the first block's neighbours lie in A, B, B and D
// (any combination), the upper right block's in the macroblock itself, B, C
// and B, the others' in the macroblock itself or in A.
const std::set<int> kReachableBlockCombos = {0, 1, 6, 7, 8, 9, 10, 13, 14, 15};

// ---------------------------------------------------------------------------
// Gathering and prediction against the equations
// ---------------------------------------------------------------------------

TEST(IntraPrediction, Blocks4x4MatchTheStandard) {
  std::set<int> combos;  // left, up, up-right, corner
  for (const Scene::Layout& layout : kLayouts)
    for (int seed = 1; seed <= kSeeds; ++seed) {
      Scene scene(layout, seed);
      const IntraBlockNeighboursFn gather =
          layout.mbaff ? gather_intra4x4_neighbours_mbaff : gather_intra4x4_neighbours;
      for (int addr = 0; addr < (int)scene.mbs.size(); ++addr) {
        Macroblock* mb = scene.start(addr);
        for (int b = 0; b < 16; ++b) {
          const int bx = 4 * (2 * ((b / 4) % 2) + b % 2), by = 4 * (2 * (b / 8) + (b % 4) / 2);
          ASSERT_EQ(Scene::block_index(4, bx, by), b);
          const std::string at = where(scene, addr, bx, by);
          ref::Samples s = scene.samples(addr, 4, b, bx, by);
          int left, up, all;
          gather(mb, 0, bx + 16 * (b & 1), by, &left, &up, &all);  // high offset bits ignored
          ASSERT_EQ(left, s.lft()) << at;
          ASSERT_EQ(up, s.up()) << at;
          ASSERT_EQ(all, s.up() && s.lft() && s.corner()) << at;
          combos.insert(s.lft() * 8 + s.up() * 4 + s.top_ok[5] * 2 + s.corner());
          const std::vector<int> expected = expected_unfiltered(s);
          for (int i = 0; i < 13; ++i)
            ASSERT_EQ(mb->intra4x4_ref_samples[0][i], expected[i]) << at << " entry " << i;

          ref::substitute_above_right(s);
          for (int mode = 0; mode < 9; ++mode) {
            if (!ref::block_mode_allowed(s, mode)) continue;
            predict_intra4x4_mode(mb, 0, mode, bx, by, left, up);
            imgpel** pred = scene.slice->intra4x4_predictions[0][mode];
            for (int y = 0; y < 4; ++y)
              for (int x = 0; x < 4; ++x)
                ASSERT_EQ(pred[y][x], ref::pred_block(s, mode, x, y))
                    << at << " mode " << mode << " sample " << x << "," << y;
          }
        }
      }
    }
  EXPECT_EQ(combos, kReachableBlockCombos);
}

TEST(IntraPrediction, Blocks8x8MatchTheStandard) {
  std::set<int> combos;
  for (const Scene::Layout& layout : kLayouts)
    for (int seed = 1; seed <= kSeeds; ++seed) {
      Scene scene(layout, seed);
      const IntraBlockNeighboursFn gather =
          layout.mbaff ? gather_intra8x8_neighbours_mbaff : gather_intra8x8_neighbours;
      for (int addr = 0; addr < (int)scene.mbs.size(); ++addr) {
        Macroblock* mb = scene.start(addr);
        for (int b = 0; b < 4; ++b) {
          const int bx = 8 * (b % 2), by = 8 * (b / 2);
          const std::string at = where(scene, addr, bx, by);
          ref::Samples s = scene.samples(addr, 8, b, bx, by);
          int left, up, all;
          gather(mb, 1, bx, by, &left, &up, &all);  // plane 1: the array of plane 1
          ASSERT_EQ(left, s.lft()) << at;
          ASSERT_EQ(up, s.up()) << at;
          ASSERT_EQ(all, s.up() && s.lft() && s.corner()) << at;
          combos.insert(s.lft() * 8 + s.up() * 4 + s.top_ok[9] * 2 + s.corner());

          std::vector<int> expected = expected_unfiltered(s);
          ref::substitute_above_right(s);
          const ref::Samples f = ref::filter8x8(s);
          // Usable samples are filtered as the standard says; substitutes stay.
          if (f.top_ok[0]) expected[0] = f.top[0];
          for (int x = 0; x < 16; ++x)
            if (f.top_ok[1 + x]) expected[1 + x] = f.top[1 + x];
          for (int y = 0; y < 8; ++y)
            if (f.left_ok[y]) expected[17 + y] = f.left[y];
          for (int i = 0; i < 25; ++i)
            ASSERT_EQ(mb->intra8x8_ref_samples[1][i], expected[i]) << at << " entry " << i;

          for (int mode = 0; mode < 9; ++mode) {
            if (!ref::block_mode_allowed(s, mode)) continue;
            predict_intra8x8_mode(mb, 1, mode, left, up);
            imgpel** pred = scene.slice->intra8x8_predictions[1][mode];
            for (int y = 0; y < 8; ++y)
              for (int x = 0; x < 8; ++x)
                ASSERT_EQ(pred[y][x], ref::pred_block(f, mode, x, y))
                    << at << " mode " << mode << " sample " << x << "," << y;
          }
        }
      }
    }
  EXPECT_EQ(combos, kReachableBlockCombos);
}

TEST(IntraPrediction, Macroblocks16x16MatchTheStandard) {
  std::set<int> combos;
  for (const Scene::Layout& layout : kLayouts)
    for (int seed = 1; seed <= kSeeds; ++seed) {
      Scene scene(layout, seed);
      const IntraMbNeighboursFn gather =
          layout.mbaff ? gather_intra16x16_neighbours_mbaff : gather_intra16x16_neighbours;
      for (int addr = 0; addr < (int)scene.mbs.size(); ++addr) {
        Macroblock* mb = scene.start(addr);
        const std::string at = where(scene, addr, 0, 0);
        const ref::Samples s = scene.samples(addr, 16, 0, 0, 0);
        int left, up, corner;
        gather(mb, 0, &left, &up, &corner);
        ASSERT_EQ(left, s.lft()) << at;
        ASSERT_EQ(up, s.up()) << at;
        ASSERT_EQ(corner, s.corner()) << at;
        combos.insert(s.lft() * 4 + s.up() * 2 + s.corner());
        const imgpel* a = mb->intra16x16_ref_samples[0];
        ASSERT_EQ(a[0], s.corner() ? s.top[0] : 128) << at;
        for (int i = 0; i < 16; ++i) {
          ASSERT_EQ(a[1 + i], s.up() ? s.top[1 + i] : 128) << at << " above " << i;
          ASSERT_EQ(a[17 + i], s.lft() ? s.left[i] : 128) << at << " left " << i;
        }
        for (int mode = 0; mode < 4; ++mode) {
          if (!ref::mb_mode_allowed(s, mode)) continue;
          predict_intra16x16_mode(mb, 0, mode, left, up);
          imgpel** pred = scene.slice->intra16x16_predictions[0][mode];
          for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
              ASSERT_EQ(pred[y][x], ref::pred16x16(s, mode, x, y))
                  << at << " mode " << mode << " sample " << x << "," << y;
        }
      }
    }
  EXPECT_EQ(combos.size(), 8u) << "every availability combination occurs";
}

// Named cases: the top-left macroblock, and the blocks whose above-right
// samples are coded after them although they lie inside the picture.
TEST(IntraPrediction, SubstitutesAndLateAboveRight) {
  Scene scene({4, 3, false, false, -1}, 3);
  Macroblock* mb = scene.start(0);
  int left, up, all;
  gather_intra4x4_neighbours(mb, 0, 0, 0, &left, &up, &all);
  EXPECT_EQ(left + up + all, 0);
  for (int i = 0; i < 13; ++i) EXPECT_EQ(mb->intra4x4_ref_samples[0][i], 128) << i;

  mb = scene.start(5);  // all neighbours exist
  for (int by : {4, 12}) {
    gather_intra4x4_neighbours(mb, 0, 4, by, &left, &up, &all);
    EXPECT_EQ(all, 1);
    for (int i = 5; i <= 8; ++i)
      EXPECT_EQ(mb->intra4x4_ref_samples[0][i], mb->intra4x4_ref_samples[0][4]);
  }
  gather_intra4x4_neighbours(mb, 0, 4, 0, &left, &up, &all);  // up-right in the upper macroblock
  int X, Y;
  scene.frame_pos(5, 8, -1, &X, &Y);
  EXPECT_EQ(mb->intra4x4_ref_samples[0][5], scene.frame[0][Y * scene.width + X]);
}

// ---------------------------------------------------------------------------
// The 8x8 reference filter on its own, every availability combination
// ---------------------------------------------------------------------------

TEST(IntraPrediction, Filter8x8EveryCombination) {
  Lcg rng(7);
  for (int trial = 0; trial < 20; ++trial)
    for (int combo = 0; combo < 8; ++combo) {
      const bool corner = combo & 1, up = combo & 2, left = combo & 4;
      imgpel a[25];
      ref::Samples s;
      s.n = 8;
      for (int i = 0; i < 25; ++i) a[i] = (imgpel)rng.next(0, 255);
      if (trial == 0)
        for (int i = 0; i < 25; ++i) a[i] = (imgpel)(i % 2 ? 255 : 0);  // extremes
      s.top_ok[0] = corner;
      s.top[0] = a[0];
      for (int x = 0; x < 16; ++x) s.top_ok[1 + x] = up, s.top[1 + x] = a[1 + x];
      for (int y = 0; y < 8; ++y) s.left_ok[y] = left, s.left[y] = a[17 + y];
      const ref::Samples f = ref::filter8x8(s);
      filter_intra8x8_neighbours(a, corner, up, left);
      EXPECT_EQ(a[0], f.top[0]) << combo;
      for (int x = 0; x < 16; ++x) EXPECT_EQ(a[1 + x], f.top[1 + x]) << combo << " above " << x;
      for (int y = 0; y < 8; ++y) EXPECT_EQ(a[17 + y], f.left[y]) << combo << " left " << y;
    }
}

// ---------------------------------------------------------------------------
// Single builders, planes, guards
// ---------------------------------------------------------------------------

struct Block16 {
  imgpel** rows = nullptr;
  Block16() { get_mem2Dpel(&rows, 16, 16); }
  ~Block16() { free_mem2Dpel(rows); }
};

TEST(IntraPrediction, PlaneClipsAtBothEnds) {
  // Steps in the above row and the left column: the prediction runs below 0
  // at the top left and above 255 at the bottom right.
  imgpel s[33];
  s[0] = 0;
  for (int i = 0; i < 16; ++i) s[1 + i] = s[17 + i] = (imgpel)(i < 8 ? 0 : 255);
  Block16 pred;
  predict_intra16x16_plane(pred.rows, s, 255);
  ref::Samples r;
  r.n = 16;
  for (int i = 0; i < 17; ++i) r.top[i] = s[i], r.top_ok[i] = true;
  for (int i = 0; i < 16; ++i) r.left[i] = s[17 + i], r.left_ok[i] = true;
  int zeros = 0, maxima = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      EXPECT_EQ(pred.rows[y][x], ref::pred16x16(r, 3, x, y)) << x << "," << y;
      zeros += pred.rows[y][x] == 0;
      maxima += pred.rows[y][x] == 255;
    }
  EXPECT_GT(zeros, 0);
  EXPECT_GT(maxima, 0);
  // A smaller largest value clips there.
  predict_intra16x16_plane(pred.rows, s, 200);
  EXPECT_EQ(pred.rows[15][15], 200);
}

TEST(IntraPrediction, DcFromOneSide) {
  imgpel s[33];
  for (int i = 0; i < 33; ++i) s[i] = (imgpel)(10 + 7 * i);
  Block16 pred;
  int sum_left = 0, sum_up = 0;
  for (int i = 0; i < 16; ++i) sum_up += s[1 + i], sum_left += s[17 + i];
  predict_intra16x16_dc(pred.rows, s, 1, 0);
  EXPECT_EQ(pred.rows[9][3], (sum_left + 8) >> 4);
  predict_intra16x16_dc(pred.rows, s, 0, 1);
  EXPECT_EQ(pred.rows[0][15], (sum_up + 8) >> 4);
  predict_intra16x16_dc(pred.rows, s, 0, 0);
  EXPECT_EQ(pred.rows[15][0], s[1]);  // the substitute the gatherer left there
}

// 4:4:4 coded together: the 16x16 gatherer reads the plane it is given; the
// 4x4 and 8x8 gatherers, and the 16x16 one otherwise, read the active plane.
TEST(IntraPrediction, PlaneChoiceOf444) {
  Scene scene({4, 3, false, false, -1}, 11);
  Macroblock* mb = scene.start(5);
  int left, up, corner;
  int X, Y;
  scene.frame_pos(5, 3, -1, &X, &Y);
  const int at = Y * scene.width + X;
  for (int joint : {0, 1}) {
    scene.slice->joint_444 = joint;
    gather_intra16x16_neighbours(mb, 2, &left, &up, &corner);
    EXPECT_EQ(mb->intra16x16_ref_samples[2][4], scene.frame[joint ? 2 : 0][at]) << joint;
    gather_intra4x4_neighbours(mb, 2, 0, 0, &left, &up, &corner);
    EXPECT_EQ(mb->intra4x4_ref_samples[2][4], scene.frame[0][at]) << joint;
  }
  scene.recon.active_plane = scene.planes[1];  // as after switching to plane 1
  scene.slice->joint_444 = 1;
  gather_intra4x4_neighbours(mb, 1, 0, 0, &left, &up, &corner);
  EXPECT_EQ(mb->intra4x4_ref_samples[1][4], scene.frame[1][at]);
  gather_intra16x16_neighbours(mb, 0, &left, &up, &corner);
  EXPECT_EQ(mb->intra16x16_ref_samples[0][4], scene.frame[0][at]);
}

// DC stays DC unless the slice uses PSIP and the block's flag is set (and,
// for 16x16, the macroblock is not a depth intra skip).
TEST(IntraPrediction, DcOutsidePsip) {
  Scene scene({4, 3, false, false, -1}, 5);
  Macroblock* mb = scene.start(5);
  int left, up, all;
  gather_intra4x4_neighbours(mb, 0, 0, 0, &left, &up, &all);
  gather_intra8x8_neighbours(mb, 0, 0, 0, &left, &up, &all);
  gather_intra16x16_neighbours(mb, 0, &left, &up, &all);
  const imgpel* s4 = mb->intra4x4_ref_samples[0];
  const imgpel* s8 = mb->intra8x8_ref_samples[0];
  const imgpel* s16 = mb->intra16x16_ref_samples[0];
  int dc4 = 4, dc8 = 8, dc16 = 16;
  for (int i = 0; i < 4; ++i) dc4 += s4[1 + i] + s4[9 + i];
  for (int i = 0; i < 8; ++i) dc8 += s8[1 + i] + s8[17 + i];
  for (int i = 0; i < 16; ++i) dc16 += s16[1 + i] + s16[17 + i];
  struct Case {
    int psip_enabled, flag, mb_type;
  };
  const Case cases[] = {{0, 0, MB_I4x4}, {0, 1, MB_I4x4}, {1, 0, MB_I4x4}};
  for (const Case& c : cases) {
    scene.slice->psip_enabled = c.psip_enabled;
    mb->cur_block4x4 = 0;
    mb->cur_block8x8 = 0;
    mb->psip_flags_4x4[0] = mb->psip_flags_8x8[0] = mb->psip_flag_16x16 = c.flag;
    predict_intra4x4_mode(mb, 0, DC_PRED, 0, 0, 1, 1);
    predict_intra8x8_mode(mb, 0, DC_PRED, 1, 1);
    predict_intra16x16_mode(mb, 0, DC_PRED_16, 1, 1);
    EXPECT_EQ(scene.slice->intra4x4_predictions[0][DC_PRED][3][3], dc4 >> 3);
    EXPECT_EQ(scene.slice->intra8x8_predictions[0][DC_PRED][7][7], dc8 >> 4);
    EXPECT_EQ(scene.slice->intra16x16_predictions[0][DC_PRED_16][15][15], dc16 >> 5);
  }
  // Depth intra skip keeps the plain 16x16 DC with PSIP on.
  scene.slice->psip_enabled = 1;
  mb->psip_flag_16x16 = 1;
  mb->mb_type = MB_DEPTH_INTRA_SKIP;
  predict_intra16x16_mode(mb, 0, DC_PRED_16, 1, 1);
  EXPECT_EQ(scene.slice->intra16x16_predictions[0][DC_PRED_16][0][0], dc16 >> 5);
}

TEST(IntraPrediction, ModeOutOfRangeIsAnInternalError) {
  Scene scene({4, 3, false, false, -1}, 2);
  Macroblock* mb = scene.start(0);
  const auto message = "intra prediction: mode .* is outside the predictor's range";
  EXPECT_EXIT(
      {
        dup2(2, 1);
        predict_intra4x4_mode(mb, 0, 9, 0, 0, 0, 0);
      },
      testing::ExitedWithCode(255), message);
  EXPECT_EXIT(
      {
        dup2(2, 1);
        predict_intra4x4_mode(mb, 0, -1, 0, 0, 0, 0);
      },
      testing::ExitedWithCode(255), message);
  EXPECT_EXIT(
      {
        dup2(2, 1);
        predict_intra8x8_mode(mb, 0, 9, 0, 0);
      },
      testing::ExitedWithCode(255), message);
  EXPECT_EXIT(
      {
        dup2(2, 1);
        predict_intra16x16_mode(mb, 0, 4, 0, 0);
      },
      testing::ExitedWithCode(255), message);
}

// ---------------------------------------------------------------------------
// Residual of a chosen prediction
// ---------------------------------------------------------------------------

TEST(IntraPrediction, ResidualOfChosenBlock) {
  Lcg rng(9);
  imgpel** source;
  imgpel** pred;
  imgpel** mb_pred;
  int** error;
  get_mem2Dpel(&source, 16, 48);
  get_mem2Dpel(&pred, 16, 16);
  get_mem2Dpel(&mb_pred, 16, 16);
  get_mem2Dint(&error, 16, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 48; ++x) source[y][x] = (imgpel)rng.next(0, 255);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) pred[y][x] = (imgpel)rng.next(0, 255);
  struct Case {
    int size, block_x, block_y, src_row, src_x;
  };
  const Case cases[] = {{4, 12, 4, 2, 28}, {4, 0, 12, 0, 16}, {8, 8, 0, 1, 24}, {8, 0, 8, 8, 16}};
  for (const Case& c : cases) {
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) mb_pred[y][x] = 1, error[y][x] = 999;
    if (c.size == 4)
      compute_intra4x4_residual(source + c.src_row, pred, mb_pred + c.block_y, error + c.block_y,
                                c.src_x, c.block_x);
    else
      compute_intra8x8_residual(source + c.src_row, pred, mb_pred + c.block_y, error + c.block_y,
                                c.src_x, c.block_x);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const int j = y - c.block_y, i = x - c.block_x;
        if (j >= 0 && j < c.size && i >= 0 && i < c.size) {
          EXPECT_EQ(mb_pred[y][x], pred[j][i]);
          EXPECT_EQ(error[y][x], source[c.src_row + j][c.src_x + i] - pred[j][i]);
        } else {
          EXPECT_EQ(mb_pred[y][x], 1);
          EXPECT_EQ(error[y][x], 999);
        }
      }
  }
  free_mem2Dpel(source);
  free_mem2Dpel(pred);
  free_mem2Dpel(mb_pred);
  free_mem2Dint(error);
}

}  // namespace
