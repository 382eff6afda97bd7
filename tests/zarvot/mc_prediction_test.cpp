// Sub-sample reference planes and motion-compensated prediction against the
// per-sample models of ref_interp.h: every plane at every padded position,
// block fetches far outside the picture, chroma of 4:2:0 and 4:2:2 with
// both chroma fetches, the weighting choices and luminance compensation.
#include "mc_prediction.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "global.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "motion_search.h"
#include "ref_interp.h"
#include "search_bench.h"
#include "setup.h"
#include "slice.h"
#include "standins.h"
#include "test_util.h"

namespace {

// A component of w x h samples with reference pictures carrying their
// sub-sample planes, one slice and its macroblocks.
class McBench {
 public:
  // The chroma sizes and the fetch function are fixed here from the format and chroma_mc_buffer,
  // so a test that wants another combination builds another bench. Width and height have to be
  // multiples of 16, because the macroblock array is sized by w / 16 and h / 16.
  McBench(int w, int h, int format, int chroma_mc_buffer) : w_(w), h_(h) {
    inp = (InputParams*)calloc(1, sizeof(InputParams));
    vid = (VideoParams*)calloc(1, sizeof(VideoParams));
    vid->p_Inp = inp;
    inp->ChromaMCBuffer = chroma_mc_buffer;
    inp->YUVFormat = format;
    vid->colour_format = format;
    vid->joint_444_coding = format == YUV444;
    vid->nal_reference_idc = 1;
    vid->width = w;
    vid->height = h;
    // A 48 x 32 picture has 24 x 16 chroma samples in 4:2:0, 24 x 32 in 4:2:2 and 48 x 32 in
    // 4:4:4. The macroblock sizes below follow the same ratios: 8 x 8, 8 x 16 and 16 x 16.
    vid->chroma_width = format == YUV444 ? w : format == YUV400 ? 0 : w / 2;
    vid->chroma_height = format == YUV420 ? h / 2 : format == YUV400 ? 0 : h;
    vid->MbWidthC = format == YUV444 ? 16 : 8;
    vid->MbHeightC = format == YUV420 ? 8 : 16;
    for (int c = 0; c < 3; ++c) vid->max_sample_value[c] = 255;
    vid->max_sample_value_cur = 255;
    if (chroma_mc_buffer) set_chroma_mc_margins(vid);
    // The margins 18 and 32 have to be passed again, unchanged, when the destructor frees this
    // array.
    get_mem2DintWithPad(&vid->subpel_tmp, h, w, 18, 32);
    vid->fetch_chroma_block_fn =
        chroma_mc_buffer ? fetch_chroma_block_from_planes : fetch_chroma_block_interpolated;

    slice.reset(new Slice());
    Slice* s = slice.get();
    s->p_Vid = vid;
    s->p_Inp = inp;
    s->slice_type = P_SLICE;
    s->list_capacity = 4;
    get_mem5Dmv(&s->all_mv, 2, 4, NUM_ME_BLOCK_TYPES, 4, 4);
    get_mem6Dmv(&s->bipred_mv, 2, 2, 4, NUM_ME_BLOCK_TYPES, 4, 4);
    get_mem3Dpel(&s->mb_prediction, 3, 16, 16);
    get_mem4Dpel(&s->intra16x16_predictions, 3, 5, 16, 16);
    // The entries start as null pointers, and set_list fills just the leading ones.
    for (auto& l : s->listX) l = (StorablePicture**)calloc(MAX_SLICE_LIST_ENTRIES, sizeof(void*));
    // With a denominator of 5 a weight of 32 (1 << 5) leaves a sample unchanged, which the
    // weighting tests build on.
    s->luma_log_weight_denom = s->chroma_log_weight_denom = 5;
    // The reconstructed picture comes from picture() as well, so it is in pictures_ and the
    // destructor releases it with the others.
    vid->recon_picture = picture(FRAME, 99);
    // The array gets its final size here. It must not grow later, since mb() hands out pointers
    // into it.
    mbs.resize((size_t)(w / 16) * (h / 16));
    for (size_t n = 0; n < mbs.size(); ++n) {
      Macroblock& m = mbs[n];
      m.cur_slice = s;
      m.p_Vid = vid;
      m.p_Inp = inp;
      m.mb_addr = (int)n;
      // Macroblocks are numbered in raster order: in a picture 48 samples wide, address 4 is
      // column 1, row 1, so its luma origin is (16, 16). Its chroma origin is then (8, 8) in 4:2:0
      // and (8, 16) in 4:2:2.
      m.luma_x = (int16_t)(16 * (n % (w / 16)));
      m.luma_y = m.src_luma_row = (int16_t)(16 * (n / (w / 16)));
      m.chroma_x = (int16_t)(m.luma_x / 16 * vid->MbWidthC);
      m.chroma_y = m.src_chroma_row = (int16_t)(m.luma_y / 16 * vid->MbHeightC);
    }
  }
  // The pictures and the padded array go before vid, because releasing them still needs it. The
  // Slice object itself is deleted after this body has run, when the unique_ptr member is
  // destroyed, so its buffers can still be reached here.
  ~McBench() {
    zartest::free_slice_buffers(slice.get());
    for (StorablePicture* p : pictures_) release_storable_picture(vid, p);
    free_mem2DintWithPad(vid->subpel_tmp, 18, 32);
    free(vid);
    free(inp);
  }
  // A copy would hold the same raw pointers and free them a second time.
  McBench(const McBench&) = delete;
  McBench& operator=(const McBench&) = delete;

  // A reference picture (structure FRAME, TOP_FIELD or BOTTOM_FIELD) of
  // random samples with runs of 0 and 255, its planes built.
  StorablePicture* picture(int structure, unsigned seed) {
    // The bench keeps ownership of the returned picture; tests must not release it. The same seed
    // and size give the same samples.
    StorablePicture* p = alloc_storable_picture(vid, structure, w_, h_, vid->chroma_width,
                                                vid->chroma_height);
    pictures_.push_back(p);
    zartest::copy_chroma_mv_fields(vid, p);
    zartest::Lcg rng(seed);
    auto fill = [&](imgpel** plane, int pw, int ph) {
      for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
          // Diagonal stripes of cells 3 samples wide and 5 high: in row 0, samples 0 to 2 are 0,
          // samples 3 to 5 are 255 and samples 6 to 14 are random. The hard step from 0 to 255
          // pushes the interpolation filters towards their clipping limits.
          const int band = (x / 3 + y / 5) % 5;
          plane[y][x] = (imgpel)(band == 0 ? 0 : band == 1 ? 255 : rng.next(0, 255));
        }
    };
    fill(p->imgY, w_, h_);
    if (p->imgUV)
      for (int k = 0; k < 2; ++k) fill(p->imgUV[k], vid->chroma_width, vid->chroma_height);
    build(p);
    return p;
  }
  // The planes of the picture, as the picture coder builds them.
  void build(StorablePicture* p) {
    // The planes are computed from the samples at the time of the call. A test that writes to imgY
    // or imgUV afterwards, or changes the sample maximum, has to call this again or the planes
    // keep the old content.
    zartest::build_reference_planes(vid, p, inp->ChromaMCBuffer && p->imgUV_sub);
  }
  void set_list(int list, std::vector<StorablePicture*> refs) {
    for (size_t i = 0; i < refs.size(); ++i) slice->listX[list][i] = refs[i];
    slice->listXsize[list] = (int8_t)refs.size();
  }
  // Every vector of a list, reference and block mode.
  void set_vectors(int list, int ref, int mode, Mv v) {
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) slice->all_mv[list][ref][mode][j][i] = v;
  }
  // Single weights and offsets are indexed by list, reference and component, pair weights by list,
  // two reference indices and component. Tests that switch weighting on call this first.
  void use_weight_tables() {
    Slice* s = slice.get();
    get_mem3Dshort(&s->wp_weight, NUM_SLICE_LISTS, MAX_WP_REFS, 3);
    get_mem3Dshort(&s->wp_offset, NUM_SLICE_LISTS, MAX_WP_REFS, 3);
    get_mem4Dshort(&s->wbp_weight, NUM_SLICE_LISTS, MAX_WP_REFS, MAX_WP_REFS, 3);
  }
  Macroblock* mb(int addr) { return &mbs[(size_t)addr]; }
  imgpel pred(int plane, int y, int x) const { return slice->mb_prediction[plane][y][x]; }

  InputParams* inp;
  VideoParams* vid;
  std::unique_ptr<Slice> slice;
  std::vector<Macroblock> mbs;

 private:
  int w_, h_;
  std::vector<StorablePicture*> pictures_;
};

// The luma model of a picture; chroma models of its components.
auto luma_of(const StorablePicture* p) { return zarref::luma_model(p->imgY, p->size_x, p->size_y); }
// The position is split into a whole sample (xi, yi) and a fraction (xf, yf). Horizontal fractions
// are eighths; vertical ones are in units of 1/sy, so a quarter can be given as yf = 1 with sy = 4
// or as yf = 2 with sy = 8.
int chroma_of(const StorablePicture* p, int k, int xi, int yi, int xf, int yf, int sy = 8) {
  return zarref::chroma_sample(p->imgUV[k], p->size_x_cr, p->size_y_cr, xi, yi, xf, yf, 8, sy);
}

// ---------------------------------------------------------------------------
// Sub-sample planes
// ---------------------------------------------------------------------------

TEST(SubsamplePlanes, FlatPictureGivesItsValueInEveryPlane) {
  // Interpolating equal samples has to return that same value at any fraction, so a wrong filter
  // gain, rounding term or padding column shows up without a model.
  for (int format : {YUV420, YUV422, YUV444}) {
    McBench b(16, 16, format, 1);
    StorablePicture* p = b.picture(FRAME, 1);
    // The rows are overwritten after picture() has already built planes from random samples, hence
    // the second build below. The two chroma components get different values, 30 and 130, so
    // swapped components are noticed.
    for (int y = 0; y < 16; ++y) memset(p->imgY[y], 77, 16);
    for (int k = 0; k < 2; ++k)
      for (int y = 0; y < p->size_y_cr; ++y) memset(p->imgUV[k][y], 30 + 100 * k, (size_t)p->size_x_cr);
    b.build(p);
    for (int dy = 0; dy < 4; ++dy)
      for (int dx = 0; dx < 4; ++dx)
        for (int y = -IMG_PAD_Y; y < 16 + IMG_PAD_Y; ++y)  // 80 x 52 positions
          for (int x = -IMG_PAD_X; x < 16 + IMG_PAD_X; ++x)
            ASSERT_EQ(p->imgY_sub[dy][dx][y][x], 77) << dy << dx << " at " << x << ", " << y;
    // The fraction counts and paddings are read from the picture, which lets the same loops serve
    // all three formats.
    for (int k = 0; k < 2; ++k)
      for (int fy = 0; fy < p->chroma_subpel_y; ++fy)
        for (int fx = 0; fx < p->chroma_subpel_x; ++fx)
          for (int y = -p->chroma_pad_y; y < p->size_y_cr + p->chroma_pad_y; ++y)
            for (int x = -p->chroma_pad_x; x < p->size_x_cr + p->chroma_pad_x; ++x)
              ASSERT_EQ(p->imgUV_sub[k][fy][fx][y][x], 30 + 100 * k)
                  << "format " << format << " plane " << fy << fx << " at " << x << ", " << y;
  }
}

// Every plane at every padded position (the last ones stand for everything
// beyond: fetches clamp to them) is the sample of the extended picture.
TEST(SubsamplePlanes, EveryPlaneMatchesTheModelAcrossThePadding) {
  for (int format : {YUV420, YUV422, YUV444}) {
    McBench b(32, 16, format, 1);
    StorablePicture* p = b.picture(FRAME, 5 + format);
    // The model takes coordinates in quarter samples, so sample x with fraction dx is 4 * x + dx.
    // This also holds left of the picture: x = -3 with dx = 2 is -10, half a sample to the right
    // of sample -3.
    const auto model = luma_of(p);
    for (int dy = 0; dy < 4; ++dy)
      for (int dx = 0; dx < 4; ++dx)
        for (int y = -IMG_PAD_Y; y < 16 + IMG_PAD_Y; ++y)
          for (int x = -IMG_PAD_X; x < 32 + IMG_PAD_X; ++x)
            ASSERT_EQ(p->imgY_sub[dy][dx][y][x], model.sample(4 * x + dx, 4 * y + dy))
                << "luma plane [" << dy << "][" << dx << "] at " << x << ", " << y;
    for (int k = 0; k < 2; ++k) {
      const int cw = p->size_x_cr, ch = p->size_y_cr;
      // In 4:4:4 the chroma components are interpolated like luma, in quarter samples, so they are
      // compared with the luma model and skip the eighth-sample comparison below.
      if (format == YUV444) {
        const auto cm = zarref::luma_model(p->imgUV[k], cw, ch);
        for (int dy = 0; dy < 4; ++dy)
          for (int dx = 0; dx < 4; ++dx)
            for (int y = -p->chroma_pad_y; y < ch + p->chroma_pad_y; ++y)
              for (int x = -p->chroma_pad_x; x < cw + p->chroma_pad_x; ++x)
                ASSERT_EQ(p->imgUV_sub[k][dy][dx][y][x], cm.sample(4 * x + dx, 4 * y + dy))
                    << "4:4:4 component " << k << " plane [" << dy << "][" << dx << "]";
        continue;
      }
      for (int fy = 0; fy < p->chroma_subpel_y; ++fy)
        for (int fx = 0; fx < 8; ++fx) {
          // The vertical planes of 4:2:2 are a quarter sample apart while chroma_of counts eighths
          // here, so plane 3 is compared with yf = 6.
          const int yf = format == YUV420 ? fy : 2 * fy;
          for (int y = -p->chroma_pad_y; y < ch + p->chroma_pad_y; ++y)
            for (int x = -p->chroma_pad_x; x < cw + p->chroma_pad_x; ++x)
              ASSERT_EQ(p->imgUV_sub[k][fy][fx][y][x], chroma_of(p, k, x, y, fx, yf))
                  << "format " << format << " component " << k << " plane [" << fy << "][" << fx
                  << "] at " << x << ", " << y;
        }
    }
  }
}

TEST(SubsamplePlanes, HalfSamplesClipAndTheCentreUsesUnclippedSums) {
  McBench b(16, 16, YUV420, 0);
  StorablePicture* p = b.picture(FRAME, 1);
  // Tiles of 2 x 2 samples alternate between 0 and 255. With the filter 1, -5, 20, 20, -5, 1 the
  // sum in row 0 is 40 * 255 = 10200 at x = 2, above the limit of 255 * 32 = 8160, and -8 * 255 =
  // -2040 at x = 4.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) p->imgY[y][x] = (imgpel)((x / 2 + y / 2) % 2 ? 255 : 0);
  b.build(p);
  const auto model = luma_of(p);
  // These flags prove that the pattern really overshoots in both directions. Without them a
  // gentler pattern would let the test pass with no clipping exercised.
  bool clipped_low = false, clipped_high = false;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      clipped_low |= model.b1(x, y) < 0;
      clipped_high |= model.b1(x, y) > 255 * 32;
      ASSERT_EQ(p->imgY_sub[0][2][y][x], model.b(x, y));
      // The centre sample is filtered from the intermediate sums before clipping. Filtering the
      // already clipped half samples would give other values where the sums overshoot.
      ASSERT_EQ(p->imgY_sub[2][2][y][x], model.j(x, y));
    }
  EXPECT_TRUE(clipped_low && clipped_high);
  // A lower sample maximum clips the half samples to it.
  b.vid->max_sample_value_cur = 200;
  b.build(p);  // already built: the flag is the picture coder's, the builder redoes the planes
  const auto low = zarref::luma_model(p->imgY, 16, 16, 200);
  // Plane [2][1] is a quarter position averaged from two half samples, so both of them have to be
  // clipped to 200 before the average is taken.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(p->imgY_sub[2][1][y][x], low.sample(4 * x + 1, 4 * y + 2));
}

// ---------------------------------------------------------------------------
// Luma prediction
// ---------------------------------------------------------------------------

TEST(LumaPrediction, FetchesEveryFractionInsideAndFarOutside) {
  McBench b(48, 32, YUV420, 0);
  StorablePicture* ref = b.picture(FRAME, 3);
  const auto model = luma_of(ref);
  const struct {
    int w, h;
  } sizes[] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
  // The padding is 32 columns and 18 rows. (40, 20) makes a 16 x 16 block cross the right and
  // bottom edges, (33, -19) starts one row above the padding, and (-100, -100), (140, 60) and
  // (-40, 150) lie wholly beyond it, where coordinates have to be clamped.
  const struct {
    int x, y;
  } positions[] = {{0, 0}, {13, 7}, {-3, -2}, {40, 20}, {-100, -100}, {140, 60}, {-40, 150}, {33, -19}};
  for (int dy = 0; dy < 4; ++dy)
    for (int dx = 0; dx < 4; ++dx)
      for (const auto& sz : sizes)
        for (const auto& pos : positions) {
          imgpel out[16 * 16];
          // The fraction is added after scaling, so a negative position keeps a fraction from 0 to
          // 3: -3 with dx = 1 gives -11, which is sample -3 plus a quarter.
          const int qx = 4 * pos.x + dx, qy = 4 * pos.y + dy;
          fetch_luma_block(b.vid, out, 16, qx, qy, sz.w, sz.h, ref);
          for (int y = 0; y < sz.h; ++y)
            for (int x = 0; x < sz.w; ++x)
              ASSERT_EQ(out[16 * y + x], model.sample(qx + 4 * x, qy + 4 * y))
                  << "fraction " << dx << "," << dy << " block " << sz.w << "x" << sz.h << " at "
                  << pos.x << "," << pos.y;
        }
}

// Reference 1 of list 0 is r2, while r0 is both reference 0 of list 0 and reference 1 of list 1. A
// mixed-up list or index therefore fetches a picture with other content.
class LumaPredictionTest : public ::testing::Test {
 protected:
  LumaPredictionTest() : b(48, 32, YUV420, 1) {
    r0 = b.picture(FRAME, 11);
    r1 = b.picture(FRAME, 12);
    r2 = b.picture(FRAME, 13);
    b.set_list(0, {r0, r2});
    b.set_list(1, {r1, r0});
    m = b.mb(4);  // macroblock (1, 1)
  }
  // The expected sample for a position inside the current macroblock m. Tests that reassign m move
  // this along with the prediction. Vectors are in quarter samples, hence the factor 4 on the
  // position.
  int sample(StorablePicture* p, Mv v, int x, int y) {
    return luma_of(p).sample(4 * (m->luma_x + x) + v.mv_x, 4 * (m->src_luma_row + y) + v.mv_y);
  }
  McBench b;
  StorablePicture *r0, *r1, *r2;
  Macroblock* m;
};

TEST_F(LumaPredictionTest, OneListTwoListsAndEveryPartitionPlace) {
  // The second vector points 150 samples to the left and almost 103 rows down, so its reference
  // block lies entirely outside the 48 x 32 picture.
  const Mv v0{-37, 13}, v1{-600, 411};
  const int modes[2] = {MB_8x16, MB_8x16};
  b.set_vectors(0, 1, MB_8x16, v0);
  b.set_vectors(1, 0, MB_8x16, v1);
  for (int direction = 0; direction < 3; ++direction) {
    // The left half keeps this value in all three rounds, which shows that predicting the right 8
    // x 16 partition writes nothing outside it. A single memset covers the block because its rows
    // lie one after another in memory.
    memset(b.slice->mb_prediction[0][0], 0x11, 16 * 16);
    const int8_t refs[2] = {1, 0};
    predict_luma_block(m, 8, 0, 8, 16, direction, modes, refs, 0);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const int p0 = sample(r2, v0, x, y), p1 = sample(r1, v1, x, y);
        // Direction 0 takes list 0, 1 takes list 1 and 2 averages both, rounding up: 10 and 13
        // give 12.
        const int expect = x < 8 ? 0x11 : direction == 0 ? p0 : direction == 1 ? p1 : (p0 + p1 + 1) >> 1;
        ASSERT_EQ(b.pred(0, y, x), expect) << "direction " << direction << " at " << x << "," << y;
      }
  }
}

TEST_F(LumaPredictionTest, DefaultWeightsReproduceThePlainPredictions) {
  b.use_weight_tables();
  Slice* s = b.slice.get();
  for (int l = 0; l < 2; ++l)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c) {
        // 32 is the neutral weight for the denominator 5. For two lists (32 * p0 + 32 * p1 + 32)
        // >> 6 equals (p0 + p1 + 1) >> 1, so the weighted path has to match the plain average
        // exactly. The offsets are left as allocated.
        s->wp_weight[l][r][c] = 32;
        // This r1 is a reference index and hides the fixture's picture of the same name, which the
        // comparison further down uses again.
        for (int r1 = 0; r1 < 2; ++r1) s->wbp_weight[l][r][r1][c] = 32;
      }
  s->weighted_prediction_flag = 1;
  const Mv v0{5, -3}, v1{-70, 41};
  b.set_vectors(0, 0, MB_16x16, v0);
  b.set_vectors(1, 0, MB_16x16, v1);
  const int modes[2] = {MB_16x16, MB_16x16};
  const int8_t refs[2] = {0, 0};
  for (int direction = 0; direction < 3; ++direction) {
    predict_luma_block(m, 0, 0, 16, 16, direction, modes, refs, 0);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const int p0 = sample(r0, v0, x, y), p1 = sample(r1, v1, x, y);
        ASSERT_EQ(b.pred(0, y, x), direction == 0 ? p0 : direction == 1 ? p1 : (p0 + p1 + 1) >> 1);
      }
  }
}

TEST_F(LumaPredictionTest, ExplicitImplicitAndLuminanceCompensatedWeighting) {
  b.use_weight_tables();
  Slice* s = b.slice.get();
  s->slice_type = B_SLICE;
  // The single weights 40 and 20 differ from the pair weights 43 and 21, so a prediction that
  // reads the wrong table fails.
  s->wp_weight[0][0][0] = 40;
  s->wp_offset[0][0][0] = -7;
  s->wp_weight[1][0][0] = 20;
  s->wp_offset[1][0][0] = 9;
  s->wbp_weight[0][0][0][0] = 43;
  s->wbp_weight[1][0][0][0] = 21;
  const Mv v0{9, 6}, v1{-3, -21};
  b.set_vectors(0, 0, MB_16x8, v0);
  b.set_vectors(1, 0, MB_16x8, v1);
  const int modes[2] = {MB_16x8, MB_16x8};
  const int8_t refs[2] = {0, 0};
  // The lower 16 x 8 partition is predicted and compared. The lambda captures by reference, so it
  // follows later changes of m and of the slice's weighting flags.
  auto check = [&](int direction, auto expect) {
    predict_luma_block(m, 0, 8, 16, 8, direction, modes, refs, 0);
    for (int y = 8; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        ASSERT_EQ(b.pred(0, y, x), expect(sample(r0, v0, x, y), sample(r1, v1, x, y)))
            << "direction " << direction << " mode " << (int)s->weighted_prediction_flag
            << " alc " << m->alc_flag;
  };
  // Explicit: every direction weighted.
  s->weighted_prediction_flag = 1;
  check(0, [](int p0, int) { return zarref::weighted_sample(p0, 40, -7, 5); });
  check(1, [](int, int p1) { return zarref::weighted_sample(p1, 20, 9, 5); });
  // The pair offset is (-7 + 9 + 1) >> 1 = 1 and the shift is the denominator plus one, 6. Two
  // samples of 100 give ((4300 + 2100 + 32) >> 6) + 1 = 101.
  check(2, [](int p0, int p1) { return zarref::weighted_pair(p0, p1, 43, 21, 1, 6); });
  // Implicit: one-list blocks are not weighted.
  s->weighted_prediction_flag = 2;
  check(0, [](int p0, int) { return p0; });
  check(1, [](int, int p1) { return p1; });
  // The offset of 1 is expected here too: in this mode the pair still uses the wp_offset entries.
  check(2, [](int p0, int p1) { return zarref::weighted_pair(p0, p1, 43, 21, 1, 6); });
  // Depth-range weights weight as explicit ones do.
  s->weighted_prediction_flag = 0;
  s->depth_range_based_wp = 1;
  check(1, [](int, int p1) { return zarref::weighted_sample(p1, 20, 9, 5); });
  s->depth_range_based_wp = 0;
  // A luminance-compensated macroblock (here at the left edge: no templates,
  // the block stays uncompensated) takes list 0 unweighted; its two-list
  // blocks are weighted.
  s->weighted_prediction_flag = 1;
  m = b.mb(0);
  m->alc_flag = 1;
  check(0, [](int p0, int) { return p0; });
  check(2, [](int p0, int p1) { return zarref::weighted_pair(p0, p1, 43, 21, 1, 6); });
  m->alc_flag = 0;
}

TEST_F(LumaPredictionTest, SearchVectorsInterViewSlotAndCostPrediction) {
  b.inp->BiPredMotionEstimation = 1;
  b.vid->bipred_search_flags[MB_16x16] = 1;
  const Mv trial{4, 4}, search0{-9, 2}, search1{17, -5}, ivmp{-22, 7};
  b.set_vectors(0, 0, MB_16x16, trial);
  b.set_vectors(1, 0, MB_16x16, trial);
  b.set_vectors(0, 0, 9, ivmp);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      // The first index is the search iteration counted from zero. Just index 1 gets these
      // vectors, so reading another iteration would not produce the expected pair.
      b.slice->bipred_mv[1][0][0][MB_16x16][j][i] = search0;
      b.slice->bipred_mv[1][1][0][MB_16x16][j][i] = search1;
    }
  const int modes[2] = {MB_16x16, MB_16x16};
  const int8_t refs[2] = {0, 0};
  auto expect_pair = [&](Mv a, Mv c) {
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        ASSERT_EQ(b.pred(0, y, x), (sample(r0, a, x, y) + sample(r1, c, x, y) + 1) >> 1);
  };
  // The last argument counts iterations from one, so 2 selects bipred_mv[1].
  predict_luma_block(m, 0, 0, 16, 16, 2, modes, refs, 2);  // second search iteration
  expect_pair(search0, search1);
  b.vid->bipred_search_flags[MB_16x16] = 0;  // switched off: the trial vectors
  predict_luma_block(m, 0, 0, 16, 16, 2, modes, refs, 2);
  expect_pair(trial, trial);
  // Here the last argument is the zero-based index itself, so 1 selects the same vectors. They are
  // used although the search flag of this mode was cleared above.
  predict_luma_block_for_cost(m, 0, 0, 16, 16, MB_16x16, MB_16x16, 0, 0, 1);
  expect_pair(search0, search1);
  m->ivmp_flag = 1;  // inter-view motion: slot 9
  predict_luma_block(m, 0, 0, 16, 16, 0, modes, refs, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(b.pred(0, y, x), sample(r0, ivmp, x, y));
  m->ivmp_flag = 0;
}

// ---------------------------------------------------------------------------
// Luminance compensation
// ---------------------------------------------------------------------------

TEST(LuminanceCompensation, PendingSumsScaleTheFetchedBlockOnce) {
  McBench b(32, 32, YUV420, 0);
  StorablePicture* ref = b.picture(FRAME, 1);
  // On a flat picture every fraction fetches 100, so the result depends on nothing but the two
  // sums.
  for (int y = 0; y < 32; ++y) memset(ref->imgY[y], 100, 32);
  b.build(ref);
  StandinPiLCState* st = standin_PiLC_state();
  // The expected values follow a scale factor with 15 fractional bits taken from the full sums:
  // 3100 * 2^15 / 3000 = 33860, which turns 100 into 103. For sums 4000 and 1000 the factor is
  // 8192, giving (819200 + 16384) >> 15 = 25.
  const struct {
    uint32_t ref_sum, cur_sum;
    int sample;
  } cases[] = {{1000, 1005, 100},   // equal after dropping four bits: copied
               {4000, 1000, 25},    // a four times brighter reference
               {1000, 4000, 255},   // limited to 255
               {1, 4096, 255},      // the scaled sample needs more than 32 bits
               {0, 4096, 100},      // no reference template: uncompensated
               {3000, 3100, 103}};  // (100 x 33860 + 2^14) >> 15
  for (const auto& c : cases) {
    st->pending = 1;
    st->ref_sum = c.ref_sum;
    st->cur_sum = c.cur_sum;
    imgpel out[16 * 8];
    fetch_luma_block(b.vid, out, 8, 4 * 8 + 2, 4 * 4 + 1, 8, 8, ref);
    // The fetch consumes the request: it clears pending and leaves the sums shifted down by four
    // bits, so they have to be set anew for each case.
    EXPECT_EQ(st->pending, 0);
    EXPECT_EQ(st->ref_sum, c.ref_sum >> 4);
    EXPECT_EQ(st->cur_sum, c.cur_sum >> 4);
    for (int k = 0; k < 64; ++k) ASSERT_EQ(out[k], c.sample) << c.ref_sum << " " << c.cur_sum;
    fetch_luma_block(b.vid, out, 8, 4 * 8 + 2, 4 * 4 + 1, 8, 8, ref);
    for (int k = 0; k < 64; ++k) ASSERT_EQ(out[k], 100);  // the next fetch is plain
  }
}

TEST(LuminanceCompensation, OnlyBlocksWithTemplatesInsideBothPicturesCollectSums) {
  McBench b(48, 48, YUV420, 0);
  StorablePicture* ref = b.picture(FRAME, 2);
  b.set_list(0, {ref});
  const int modes[2] = {MB_SUB_8x8, 0};
  const int8_t refs[2] = {0, -1};
  // Macroblock 4 starts at (16, 16). A vector of -63 moves the block to column 0.25 and -49 to row
  // 3.75, both less than four samples from the edge. From (24, 24) a shift of 17 samples ends the
  // 8 x 8 block at 49, one past the picture size of 48.
  const struct {
    int mb, bx, by;
    Mv v;
  } edge_cases[] = {
      {0, 0, 0, {0, 0}},      // the block at the picture's top-left corner
      {4, 0, 0, {-63, 0}},    // the reference block within four samples of the left edge
      {4, 0, 0, {0, -49}},    // ... of the top edge
      {4, 8, 8, {4 * 17, 0}},  // the reference block past the right edge
      {4, 8, 8, {0, 4 * 17}},  // ... past the bottom edge
  };
  for (const auto& c : edge_cases) {
    Macroblock* m = b.mb(c.mb);
    m->alc_flag = 1;
    b.set_vectors(0, 0, MB_SUB_8x8, c.v);
    // Had sums been collected for one of these blocks, the process would exit as it does at the
    // end of this test, so reaching the comparison already shows that they were not.
    predict_luma_block(m, c.bx, c.by, 8, 8, 0, modes, refs, 0);
    const auto model = luma_of(ref);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        ASSERT_EQ(b.pred(0, c.by + y, c.bx + x),
                  model.sample(4 * (m->luma_x + c.bx + x) + c.v.mv_x,
                               4 * (m->src_luma_row + c.by + y) + c.v.mv_y));
  }
  // Inside: the sums would be collected, which the missing template module refuses.
  Macroblock* m = b.mb(4);
  // Macroblock 4 still has alc_flag set from the loop. The reference block now starts at (15,
  // 16.75), leaving room for templates on all sides.
  b.set_vectors(0, 0, MB_SUB_8x8, Mv{-4, 3});
  EXPECT_EXIT(predict_luma_block(m, 0, 0, 8, 8, 0, modes, refs, 0), testing::ExitedWithCode(255),
              "luminance compensation \\(PiLC_CollectTemplateSums\\) is not built");
}

// ---------------------------------------------------------------------------
// Chroma prediction
// ---------------------------------------------------------------------------

// Both chroma fetches of 4:2:0 and 4:2:2 against the model, with a vector of
// its own for every luma 4x4 block (a chroma 4x4 block is read in pieces).
TEST(ChromaPrediction, BothFetchesMatchTheModelWithVectorsPerLumaBlock) {
  for (int format : {YUV420, YUV422})
    for (int buffer : {0, 1}) {
      McBench b(48, 32, format, buffer);
      StorablePicture* ref = b.picture(FRAME, 21 + format);
      b.set_list(0, {ref});
      Macroblock* m = b.mb(4);
      zartest::Lcg rng(7);
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
          // A third or so of the vectors reach up to 50 chroma samples away, well outside the
          // 24-sample-wide plane; the others stay within 3 samples in 4:2:0. Neighbouring pieces
          // of one chroma block can thus need very different reference areas.
          const int far = (i + j) % 3 == 0 ? 400 : 24;
          b.slice->all_mv[0][0][MB_SUB_4x4][j][i] = Mv{(int16_t)rng.next(-far, far), (int16_t)rng.next(-far, far)};
        }
      const int modes[2] = {MB_SUB_4x4, 0};
      const int8_t refs[2] = {0, -1};
      // A luma quarter sample is an eighth of a chroma sample where chroma is halved. In 4:2:2 the
      // chroma rows are not halved, so the vertical component counts quarters.
      const int sy = format == YUV420 ? 8 : 4;
      for (int k = 0; k < 2; ++k)
        for (int by = 0; by < b.vid->MbHeightC; by += 4)
          for (int bx = 0; bx < 8; bx += 4) {
            predict_chroma_block(m, k, bx, by, 0, modes, refs, 0);
            for (int y = by; y < by + 4; ++y)
              for (int x = bx; x < bx + 4; ++x) {
                // Finds the luma 4x4 block that covers a chroma sample. Row 5, column 3 belongs to
                // block row 2, column 1 in 4:2:0, but to block row 1, column 1 in 4:2:2.
                const Mv v = b.slice->all_mv[0][0][MB_SUB_4x4][y / (16 / sy)][x / 2];
                // The shift and mask used below split this correctly for negative positions as
                // well: -3 becomes sample -1 with fraction 5.
                const int px = 8 * (m->chroma_x + x) + v.mv_x;
                const int py = sy * (m->src_chroma_row + y) + v.mv_y;
                ASSERT_EQ(b.pred(k + 1, y, x),
                          chroma_of(ref, k, px >> 3, py >> (sy == 8 ? 3 : 2), px & 7, py & (sy - 1), sy))
                    << "format " << format << " ChromaMCBuffer " << buffer << " component " << k
                    << " at " << x << "," << y;
              }
          }
    }
}

TEST(ChromaPrediction, TwoListsAndChromaWeights) {
  for (int buffer : {0, 1}) {
    McBench b(32, 32, YUV420, buffer);
    StorablePicture* r0 = b.picture(FRAME, 31);
    StorablePicture* r1 = b.picture(FRAME, 32);
    b.set_list(0, {r0});
    b.set_list(1, {r1});
    b.use_weight_tables();
    Slice* s = b.slice.get();
    s->slice_type = B_SLICE;
    s->weighted_prediction_flag = 1;
    s->chroma_log_weight_denom = 3;
    // Weights are set for component index 2 alone, the one that belongs to chroma component 1
    // predicted below, so using the neighbouring entry would show.
    s->wbp_weight[0][0][0][2] = 5;
    s->wbp_weight[1][0][0][2] = 4;
    s->wp_offset[0][0][2] = 10;
    s->wp_offset[1][0][2] = -3;
    Macroblock* m = b.mb(3);
    const Mv v0{13, -6}, v1{-2, 9};
    b.set_vectors(0, 0, MB_16x16, v0);
    b.set_vectors(1, 0, MB_16x16, v1);
    const int modes[2] = {MB_16x16, MB_16x16};
    const int8_t refs[2] = {0, 0};
    predict_chroma_block(m, 1, 4, 0, 2, modes, refs, 0);
    for (int y = 0; y < 4; ++y)
      for (int x = 4; x < 8; ++x) {
        auto at = [&](StorablePicture* p, Mv v) {
          const int px = 8 * (m->chroma_x + x) + v.mv_x, py = 8 * (m->src_chroma_row + y) + v.mv_y;
          return chroma_of(p, 1, px >> 3, py >> 3, px & 7, py & 7);
        };
        // The combined offset is (10 - 3 + 1) >> 1 = 4 and the shift is the chroma denominator
        // plus one, also 4.
        ASSERT_EQ(b.pred(2, y, x), zarref::weighted_pair(at(r0, v0), at(r1, v1), 5, 4, 4, 4))
            << buffer;
      }
  }
}

TEST(ChromaPrediction, OtherParityFieldsShiftChromaAQuarterSample) {
  for (int buffer : {0, 1}) {
    McBench b(32, 32, YUV420, buffer);
    StorablePicture* top = b.picture(TOP_FIELD, 41);
    StorablePicture* bottom = b.picture(BOTTOM_FIELD, 42);
    b.set_list(0, {top, bottom});
    Macroblock* m = b.mb(0);
    const int modes[2] = {MB_16x16, 0};
    b.set_vectors(0, 0, MB_16x16, Mv{0, 0});
    b.set_vectors(0, 1, MB_16x16, Mv{0, 0});
    // The offset is in eighths of a chroma row: a top field predicted from a bottom field looks a
    // quarter sample up, the opposite case a quarter sample down, and equal parity or a frame
    // gives no shift.
    const struct {
      int structure, ref, offset;
    } cases[] = {{TOP_FIELD, 0, 0}, {TOP_FIELD, 1, -2}, {BOTTOM_FIELD, 0, 2}, {BOTTOM_FIELD, 1, 0},
                 {FRAME, 1, 0}};
    for (const auto& c : cases) {
      b.vid->structure = c.structure;
      StorablePicture* ref = c.ref ? bottom : top;
      EXPECT_EQ(chroma_field_offset(m, ref), c.offset);
      const int8_t refs[2] = {(int8_t)c.ref, -1};
      predict_chroma_block(m, 0, 0, 4, 0, modes, refs, 0);
      for (int y = 4; y < 8; ++y)
        for (int x = 0; x < 4; ++x) {
          // With an offset of -2, row 4 becomes 30 eighths: row 3 with fraction 6.
          const int py = 8 * y + c.offset;
          ASSERT_EQ(b.pred(1, y, x), chroma_of(ref, 0, x, py >> 3, 0, py & 7)) << buffer;
        }
    }
    // The field macroblocks of an MBAFF pair: parity by their list offset.
    b.vid->structure = FRAME;
    // With the picture structure set to FRAME, a list offset of 2 makes the macroblock count as
    // top field and 4 as bottom field.
    m->field_list_offset = 2;
    EXPECT_EQ(chroma_field_offset(m, bottom), -2);
    m->field_list_offset = 4;
    EXPECT_EQ(chroma_field_offset(m, top), 2);
    EXPECT_EQ(chroma_field_offset(m, bottom), 0);
  }
  McBench b422(32, 32, YUV422, 1);
  Macroblock* m = b422.mb(0);
  m->field_list_offset = 4;
  StorablePicture* top = b422.picture(TOP_FIELD, 1);
  EXPECT_EQ(chroma_field_offset(m, top), 0);  // no adjustment in 4:2:2
}

TEST(ChromaPrediction, Planes444PredictLikeLumaAndIntraCopies) {
  McBench b(32, 32, YUV444, 1);
  StorablePicture* ref = b.picture(FRAME, 51);
  b.set_list(0, {ref});
  Macroblock* m = b.mb(3);
  const Mv v{-150, 77};
  b.set_vectors(0, 0, MB_SUB_8x8, v);
  const int modes[2] = {MB_SUB_8x8, 0};
  const int8_t refs[2] = {0, -1};
  // The component counts from 0 here, so component 1 is read from imgUV[1] and lands in
  // mb_prediction[2]. The vector is in quarter samples horizontally and vertically, as for luma.
  predict_plane_block_444(m, 1, 8, 0, 8, 8, 0, modes, refs, 0);
  const auto model = zarref::luma_model(ref->imgUV[1], 32, 32);
  for (int y = 0; y < 8; ++y)
    for (int x = 8; x < 16; ++x)
      ASSERT_EQ(b.pred(2, y, x), model.sample(4 * (m->chroma_x + x) + v.mv_x, 4 * (m->src_chroma_row + y) + v.mv_y));
  m->chroma_intra_mode = 3;
  // Each of the 256 positions gets its own value, 0 to 255, so a block copied from the wrong place
  // cannot match.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) b.slice->intra16x16_predictions[1][3][y][x] = (imgpel)(16 * y + x);
  // Unlike the 4:4:4 call above, this one takes the plane index directly: 1 reads
  // intra16x16_predictions[1] and writes mb_prediction[1].
  copy_intra_chroma_prediction_4x4(m, 1, 4, 8);
  for (int y = 8; y < 12; ++y)
    for (int x = 4; x < 8; ++x) ASSERT_EQ(b.pred(1, y, x), 16 * y + x);
}

}  // namespace
