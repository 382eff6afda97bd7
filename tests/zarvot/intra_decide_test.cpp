// Intra mode decisions on a picture of 3 x 2 macroblocks: the most
// probable 4x4 mode, the modes allowed at picture corners, edges and slice
// edges, the disable keys, ties of the trial-coding and prediction-cost
// deciders, the bounded distortions, the fast 16x16 decision, the chroma DC
// rules and mode choosers, and the depth intra skip direction.
#include "intra_decide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "global.h"
#include "intra_pred.h"
#include "macroblock.h"
#include "memalloc.h"
#include "motion_search.h"
#include "params.h"
#include "slice.h"
#include "test_util.h"

namespace {

constexpr int kMbW = 3, kMbH = 2, kMbs = kMbW * kMbH;
constexpr int kW = 16 * kMbW, kH = 16 * kMbH;

class IntraDecideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VideoParams* v = vid_.get();
    v->p_Inp = inp_.get();
    v->PicWidthInMbs = kMbW;
    v->FrameHeightInMbs = kMbH;
    v->FrameSizeInMbs = v->PicSizeInMbs = kMbs;
    v->width = kW;
    v->height = kH;
    v->width_in_blocks = 4 * kMbW;
    v->height_in_blocks = 4 * kMbH;
    v->get_mb_position_fn = lookup_mb_xy;
    v->get_neighbour_position_fn = get_neighbour_position;
    v->mid_sample_value_cur = 128;
    v->max_sample_value_cur = 255;
    for (int k = 0; k < 3; ++k) {
      v->mid_sample_value[k] = 128;
      v->max_sample_value[k] = 255;
    }
    set_format(YUV420);
    // Transform bypass: the blocks are coded exactly.
    v->lossless_qpprime_flag = 1;
    v->md_dist_4x4 = md_sad_4x4;
    intra_block_.assign(kMbs, 1);
    v->intra_block = intra_block_.data();
    get_mem2D(&v->intra4x4_mode_map, 4 * kMbH, 4 * kMbW);
    memset(&v->intra4x4_mode_map[0][0], 2, 16 * kMbs);
    get_mem3Dint(&v->nonzero_counts, kMbs, 4, 8);
    for (int k = 0; k < 3; ++k) {
      get_mem2Dpel(&rec_[k], kH, kW);
      get_mem2Dpel(&src_[k], kH, kW);
      recon_.img_planes[k] = rec_[k];
      v->source_plane[k] = src_[k];
    }
    uv_[0] = rec_[1];
    uv_[1] = rec_[2];
    recon_.imgY = recon_.active_plane = rec_[0];
    recon_.imgUV = uv_;
    v->recon_picture = &recon_;
    v->current_source_plane = src_[0];

    Slice* s = &slice_;
    s->p_Vid = v;
    s->p_Inp = inp_.get();
    s->slice_type = P_SLICE;
    get_mem4Dpel(&s->intra4x4_predictions, 3, 9, 16, 16);
    get_mem4Dpel(&s->intra16x16_predictions, 3, 5, 16, 16);
    get_mem3Dpel(&s->mb_prediction, 3, 16, 16);
    get_mem3Dint(&s->mb_pred_error, 3, 16, 16);
    get_mem3Dint(&s->mb_residual, 3, 16, 16);
    get_mem4Dint(&s->coeff_lists, 12, 4, 2, 65);
    s->gather_intra4x4_neighbours_fn = gather_intra4x4_neighbours;
    s->gather_intra16x16_neighbours_fn = gather_intra16x16_neighbours;
    s->decide_chroma_intra_mode_fast_fn = decide_chroma_intra_mode_fast;
    s->intra16x16_fast_decision = decide_intra16x16_mode_fast;
    s->intra4x4_block_decision = choose_intra4x4_modes;
    install_intra_distortion(s, inp_.get());
    zartest::attach_macroblocks(mbs_, kMbs, v, inp_.get(), s);
  }
  void TearDown() override {
    free_mem2D(vid_->intra4x4_mode_map);
    free_mem3Dint(vid_->nonzero_counts);
    for (int k = 0; k < 3; ++k) {
      free_mem2Dpel(rec_[k]);
      free_mem2Dpel(src_[k]);
    }
    free_mem4Dpel(slice_.intra4x4_predictions);
    free_mem4Dpel(slice_.intra16x16_predictions);
    free_mem3Dpel(slice_.mb_prediction);
    free_mem3Dint(slice_.mb_pred_error);
    free_mem3Dint(slice_.mb_residual);
    free_mem4Dint(slice_.coeff_lists);
  }

  void set_format(int format) {
    vid_->colour_format = format;
    vid_->MbWidthC = 8;
    vid_->MbHeightC = format == YUV422 ? 16 : 8;
  }
  Macroblock* start(int addr) {
    Macroblock* mb = &mbs_[addr];
    mb->mb_pos_x = (int16_t)(addr % kMbW);
    mb->mb_pos_y = (int16_t)(addr / kMbW);
    mb->blk4_x = (int16_t)(4 * mb->mb_pos_x);
    mb->blk4_y = (int16_t)(4 * mb->mb_pos_y);
    mb->luma_x = (int16_t)(16 * mb->mb_pos_x);
    mb->luma_y = mb->src_luma_row = (int16_t)(16 * mb->mb_pos_y);
    mb->chroma_x = (int16_t)(8 * mb->mb_pos_x);
    mb->chroma_y = mb->src_chroma_row = (int16_t)(vid_->MbHeightC * mb->mb_pos_y);
    mb->mb_type = MB_I4x4;
    mb->trial_intra_mode = 9;
    compute_mb_neighbours(mb);
    return mb;
  }
  void fill(imgpel** plane, int value) { memset(&plane[0][0], value, (size_t)kW * kH); }
  void set_mode(int block_x, int block_y, int mode) {
    vid_->intra4x4_mode_map[block_y][block_x] = (byte)mode;
  }

  std::unique_ptr<InputParams> inp_ = std::make_unique<InputParams>();
  std::unique_ptr<VideoParams> vid_ = std::make_unique<VideoParams>();
  zartest::PositionTable positions_{kMbW, kMbH};
  Slice slice_{};
  std::vector<Macroblock> mbs_;
  std::vector<int16_t> intra_block_;
  StorablePicture recon_{};
  imgpel** rec_[3] = {};
  imgpel** src_[3] = {};
  imgpel** uv_[2] = {};
};

// ---------------------------------------------------------------------------
// Most probable mode
// ---------------------------------------------------------------------------

struct MpmCase {
  const char* name;
  int mode_a, mode_b;  // map entries of A (left) and B (above); -1: inter
  bool constrained;    // constrained intra with A in an inter macroblock
  bool a_other_slice;
  int expected;
};

TEST_F(IntraDecideTest, MostProbableModeTable) {
  const MpmCase cases[] = {
      {"both intra 4x4", 5, 7, false, false, 5},
      {"the smaller wins", 8, 1, false, false, 1},
      {"intra 16x16 or I_PCM neighbour counts DC", 2, 7, false, false, 2},
      {"DC neighbour below another", 2, 0, false, false, 0},
      {"inter neighbour counts DC", -1, 0, false, false, 0},
      {"inter neighbour under constrained intra is not available", -1, 0, true, false, 2},
      {"neighbour in another slice is not available", 0, 0, false, true, 2},
  };
  for (const MpmCase& c : cases) {
    // Macroblock 4 (column 1, row 1), its block (0, 0): A in macroblock 3,
    // B in macroblock 1.
    inp_->UseConstrainedIntraPred = c.constrained;
    intra_block_.assign(kMbs, 1);
    if (c.constrained) intra_block_[3] = 0;
    for (Macroblock& m : mbs_) m.slice_nr = 0;
    if (c.a_other_slice) mbs_[3].slice_nr = 1;
    set_mode(3, 4, c.mode_a);
    set_mode(4, 3, c.mode_b);
    Macroblock* mb = start(4);
    EXPECT_EQ(intra4x4_most_probable_mode(mb, 0, 0), c.expected) << c.name;
  }
  for (Macroblock& m : mbs_) m.slice_nr = 0;
  inp_->UseConstrainedIntraPred = 0;
  // Inside the macroblock: A is the block to the left.
  set_mode(4, 4, 6);
  set_mode(5, 3, 7);
  EXPECT_EQ(intra4x4_most_probable_mode(start(4), 4, 0), 6);
  // The picture's corner, and PSIP slices.
  EXPECT_EQ(intra4x4_most_probable_mode(start(0), 0, 0), 2);
  slice_.psip_enabled = 1;
  set_mode(3, 4, 0);
  set_mode(4, 3, 0);
  EXPECT_EQ(intra4x4_most_probable_mode(start(4), 0, 0), 2);
}

// ---------------------------------------------------------------------------
// Keys and allowed modes
// ---------------------------------------------------------------------------

TEST_F(IntraDecideTest, DisableKeysTable) {
  struct Case {
    int slice_type, inter_only, par, diag, dir;
    unsigned allowed4x4, allowed16x16;  // bit per mode
  };
  const Case cases[] = {
      {P_SLICE, 0, 0, 0, 0, 0x1FF, 0xF},
      {P_SLICE, 0, 1, 0, 0, 0x1FC, 0xC},
      {P_SLICE, 0, 0, 1, 0, 0x1E7, 0xF},
      {P_SLICE, 0, 0, 0, 1, 0x01F, 0x7},  // dir: 4x4 modes 5..8; 16x16 plane key
      {P_SLICE, 1, 1, 1, 1, 0x004, 0x4},  // IntraDisableInterOnly keeps the keys in P
      {I_SLICE, 1, 1, 1, 1, 0x1FF, 0xF},  // ... and drops them in I
      {SI_SLICE, 1, 1, 1, 1, 0x1FF, 0xF},
      {I_SLICE, 0, 1, 1, 1, 0x004, 0x4},
  };
  for (const Case& c : cases) {
    slice_.slice_type = (int16_t)c.slice_type;
    inp_->IntraDisableInterOnly = c.inter_only;
    inp_->Intra4x4ParDisable = inp_->Intra16x16ParDisable = c.par;
    inp_->Intra4x4DiagDisable = c.diag;
    inp_->Intra4x4DirDisable = inp_->Intra16x16PlaneDisable = c.dir;
    unsigned m4 = 0, m16 = 0;
    for (int m = 0; m < 9; ++m) m4 |= (unsigned)intra4x4_mode_allowed(&slice_, m) << m;
    for (int m = 0; m < 4; ++m) m16 |= (unsigned)intra16x16_mode_allowed(&slice_, m) << m;
    EXPECT_EQ(m4, c.allowed4x4) << "slice type " << c.slice_type << " keys " << c.inter_only
                                << c.par << c.diag << c.dir;
    EXPECT_EQ(m16, c.allowed16x16) << "slice type " << c.slice_type;
  }
}

// The prediction-cost decider at blocks without some neighbours: the source
// is what a forbidden mode would predict from substituted samples (128), the
// usable neighbours are 50; with lambda 0 every allowed mode costs the same,
// so the earliest allowed mode is chosen.
TEST_F(IntraDecideTest, AllowedModesAtCornersAndEdges) {
  struct Case {
    const char* name;
    int addr;
    bool up_in_other_slice;
    int expected;
  };
  const Case cases[] = {
      {"picture corner: DC only", 0, false, DC_PRED},
      {"top row: left only", 1, false, HOR_PRED},
      {"left column: up only", 3, false, VERT_PRED},
      {"slice edge above: left only", 4, true, HOR_PRED},
  };
  for (const Case& c : cases) {
    fill(rec_[0], 50);
    fill(src_[0], 128);
    for (Macroblock& m : mbs_) m.slice_nr = 0;
    if (c.up_in_other_slice)
      for (int a = 0; a < kMbs; ++a) mbs_[a].slice_nr = a >= 3 ? 1 : 0;
    Macroblock* mb = start(c.addr);
    distblk cost = 0;
    choose_intra4x4_modes(mb, 0, 0, 0, &cost);
    EXPECT_EQ((int8_t)vid_->intra4x4_mode_map[mb->blk4_y][mb->blk4_x], c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Ties
// ---------------------------------------------------------------------------

TEST_F(IntraDecideTest, PredictionCostTiesKeepTheEarlierMode) {
  // Flat picture: every mode predicts the source exactly.
  fill(rec_[0], 90);
  fill(src_[0], 90);
  set_mode(3, 4, 5);
  set_mode(4, 3, 6);
  Macroblock* mb = start(4);
  distblk cost = -1;
  // lambda 0: all modes cost 0, mode 0 is kept, not the most probable 5.
  choose_intra4x4_modes(mb, 0, 0, 0, &cost);
  EXPECT_EQ((int8_t)vid_->intra4x4_mode_map[4][4], VERT_PRED);
  EXPECT_EQ(cost, 0);
  EXPECT_EQ(mb->coded_intra4x4_modes[0], 0);
  // With a rate the most probable mode (lambda, the others 4 lambda) wins.
  choose_intra4x4_modes(mb, 0, 0, 64, &cost);
  EXPECT_EQ((int8_t)vid_->intra4x4_mode_map[4][4], 5);
  EXPECT_EQ(cost, 64);
  EXPECT_EQ(mb->coded_intra4x4_modes[0], -1);
  // The 4:4:4 form charges the most probable mode nothing.
  choose_intra4x4_modes_444(mb, 0, 0, 64, &cost);
  EXPECT_EQ((int8_t)vid_->intra4x4_mode_map[4][4], 5);
  EXPECT_EQ(cost, 0);
}

// Trial costs by mode, as the rate-distortion cost member returns them.
distblk g_trial_costs[9];
distblk fake_rd_cost(Macroblock*, int* nonzero, int, int, int mode, int, int, distblk) {
  *nonzero = 0;
  return g_trial_costs[mode];
}

TEST_F(IntraDecideTest, RdTiesGoToTheMostProbableMode) {
  fill(rec_[0], 90);
  fill(src_[0], 90);
  set_mode(3, 4, 5);
  set_mode(4, 3, 6);  // most probable: 5
  slice_.intra4x4_mode_rd_cost_fn = fake_rd_cost;
  struct Case {
    distblk costs[9];
    int expected, coded;
  };
  const Case cases[] = {
      {{700, 700, 700, 700, 700, 700, 700, 700, 700}, 5, -1},
      {{700, 700, 700, 700, 699, 700, 700, 700, 700}, 4, 4},
      {{700, 700, 700, 700, 700, 700, 700, 700, 699}, 8, 7},
      {{800, 700, 700, 700, 700, 900, 700, 700, 700}, 1, 1},
  };
  for (const Case& c : cases) {
    memcpy(g_trial_costs, c.costs, sizeof g_trial_costs);
    Macroblock* mb = start(4);
    distblk cost = 0;
    choose_intra4x4_modes_rd(mb, 0, 0, 10, &cost);
    EXPECT_EQ((int8_t)vid_->intra4x4_mode_map[4][4], c.expected);
    EXPECT_EQ(mb->coded_intra4x4_modes[0], c.coded);
    EXPECT_EQ(cost, c.costs[c.expected]);
  }
}

// The whole macroblock by prediction cost under transform bypass: every
// block coded exactly, the coded modes consistent with the mode map.
TEST_F(IntraDecideTest, Intra4x4MacroblockIsCodedBlockByBlock) {
  zartest::Lcg rng(5);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      src_[0][y][x] = (imgpel)rng.next(0, 255);
      rec_[0][y][x] = (imgpel)rng.next(0, 255);
    }
  Macroblock* mb = start(4);
  distblk cost = 0;
  const int cbp = code_intra4x4_mb(mb, 100, &cost);
  EXPECT_EQ(cbp, 15);
  EXPECT_GE(cost, 4 * 6 * 100 + 16 * 100);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(rec_[0][16 + y][16 + x], src_[0][16 + y][16 + x]);
  for (int b8 = 0; b8 < 4; ++b8)
    for (int b4 = 0; b4 < 4; ++b4) {
      const int bx = 2 * (b8 & 1) + (b4 & 1), by = 2 * (b8 >> 1) + (b4 >> 1);
      const int mode = (int8_t)vid_->intra4x4_mode_map[4 + by][4 + bx];
      // The most probable mode from the modes decided before.
      const int a = (int8_t)vid_->intra4x4_mode_map[4 + by][3 + bx];
      const int b = (int8_t)vid_->intra4x4_mode_map[3 + by][4 + bx];
      EXPECT_EQ(mb->coded_intra4x4_modes[4 * b8 + b4], coded_intra_mode(mode, std::min(a, b)))
          << "block " << b8 << "/" << b4;
    }
}

// ---------------------------------------------------------------------------
// Distortions
// ---------------------------------------------------------------------------

TEST(IntraDistortion, BoundedSumsStopAfterTheRowPastTheBound) {
  imgpel s[16][16], p[16][16];
  imgpel* srows[16];
  imgpel* prows[16];
  for (int y = 0; y < 16; ++y) {
    srows[y] = s[y];
    prows[y] = p[y];
    for (int x = 0; x < 16; ++x) {
      s[y][x] = (imgpel)(100 + 2 * (y + 1));  // row y differs by 2 (y + 1)
      p[y][x] = 100;
    }
  }
  // 4x4 SAD rows: 8, 16, 24, 32 (total 80); SSE rows 16, 64, 144, 256 (480).
  EXPECT_EQ(sad_4x4_bounded(nullptr, srows, prows, 0, DISTBLK_MAX), 32 * 80);
  EXPECT_EQ(sse_4x4_bounded(nullptr, srows, prows, 0, DISTBLK_MAX), 32 * 480);
  EXPECT_EQ(sad_4x4_bounded(nullptr, srows, prows, 0, 32 * 80), 32 * 80);  // not past the bound
  // The bound passed in the third row (sum 48 > 40): the bound comes back.
  EXPECT_EQ(sad_4x4_bounded(nullptr, srows, prows, 0, 32 * 40 + 7), 32 * 40 + 7);
  EXPECT_EQ(sse_4x4_bounded(nullptr, srows, prows, 0, 32 * 100), 32 * 100);
  // The Hadamard measure has no bound: a constant difference 2 is 16 x 2
  // in the DC term, halved.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) s[y][x] = 102;
  EXPECT_EQ(satd_4x4_bounded(nullptr, srows, prows, 0, 1), 32 * 16);
  // The 8x8 SAD stops with the bound too.
  EXPECT_EQ(measure_block8x8_sad(nullptr, srows, prows, 0, 32 * 40), 32 * 40);
}

TEST(IntraDistortion, Macroblock16x16Measures) {
  std::vector<imgpel> src(32 * 48, 0), pred(16 * 16, 0);
  std::vector<imgpel*> srows(32), prows(16);
  for (int y = 0; y < 32; ++y) srows[y] = &src[48 * y];
  for (int y = 0; y < 16; ++y) prows[y] = &pred[16 * y];
  Macroblock mb{};
  mb.src_luma_row = 16;
  mb.luma_x = 16;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      srows[16 + y][16 + x] = 103;
      prows[y][x] = 100;
    }
  // Constant difference 3: every block's DC term is 8 x 3, halved into the
  // DC array as 12; its transform gives 16 x 12 halved: 96.
  EXPECT_EQ(measure_block16x16_satd(&mb, srows.data(), prows.data(), DISTBLK_MAX), 32 * 96);
  EXPECT_EQ(measure_block16x16_sad(&mb, srows.data(), prows.data(), DISTBLK_MAX), 32 * 768);
  EXPECT_EQ(measure_block16x16_sse(&mb, srows.data(), prows.data(), DISTBLK_MAX), 32 * 2304);
  // SAD rows of 48: the third row passes 100.
  EXPECT_EQ(measure_block16x16_sad(&mb, srows.data(), prows.data(), 32 * 100 + 1), 32 * 100 + 1);
  // An AC difference stops the Hadamard measure inside the first block.
  srows[16][16] = 200;
  EXPECT_EQ(measure_block16x16_satd(&mb, srows.data(), prows.data(), 32 * 10), 32 * 10);
}

TEST(IntraDistortion, InstallByMdDistortion) {
  Slice slice{};
  InputParams inp{};
  const struct {
    int key;
    BlockDistortionFn b4, b8;
    Mb16x16DistortionFn b16;
  } cases[] = {
      {0, sad_4x4_bounded, measure_block8x8_sad, measure_block16x16_sad},
      {1, sse_4x4_bounded, measure_block8x8_sse, measure_block16x16_sse},
      {2, satd_4x4_bounded, measure_block8x8_satd, measure_block16x16_satd},
  };
  for (const auto& c : cases) {
    inp.MDDistortion = c.key;
    install_intra_distortion(&slice, &inp);
    EXPECT_EQ(slice.block4x4_distortion, c.b4);
    EXPECT_EQ(slice.block8x8_distortion, c.b8);
    EXPECT_EQ(slice.mb16x16_distortion, c.b16);
  }
}

TEST(IntraRules, MbTypeOffset) {
  EXPECT_EQ(intra16x16_mb_type_offset(0, 0), 1);
  EXPECT_EQ(intra16x16_mb_type_offset(0, 3), 4);
  EXPECT_EQ(intra16x16_mb_type_offset(15, 2), 15);
  EXPECT_EQ(intra16x16_mb_type_offset(16, 1), 6);
  EXPECT_EQ(intra16x16_mb_type_offset(32 + 15, 3), 24);
}

// ---------------------------------------------------------------------------
// Intra 16x16
// ---------------------------------------------------------------------------

TEST_F(IntraDecideTest, Fast16x16WithoutNeighboursIsDc) {
  inp_->MDDistortion = 0;
  install_intra_distortion(&slice_, inp_.get());
  zartest::Lcg rng(3);
  int64_t sad = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      src_[0][y][x] = (imgpel)rng.next(0, 255);
      sad += std::abs(src_[0][y][x] - 128);
    }
  Macroblock* mb = start(0);
  // A PSIP flag left from an earlier decision is cleared, not used.
  slice_.psip_enabled = 1;
  mb->psip_flag_16x16 = 1;
  mb->i16_mode = 0;
  EXPECT_EQ(decide_intra16x16_mode_fast(mb), 32 * sad);
  EXPECT_EQ(mb->i16_mode, DC_PRED_16);
  EXPECT_EQ(mb->psip_flag_16x16, 0);
}

TEST_F(IntraDecideTest, Fast16x16KeysAndTies) {
  // Columns of one value each: vertical prediction is exact.
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) rec_[0][y][x] = src_[0][y][x] = (imgpel)(40 + 3 * x);
  Macroblock* mb = start(4);
  EXPECT_EQ(decide_intra16x16_mode_fast(mb), 0);
  EXPECT_EQ(mb->i16_mode, VERT_PRED_16);
  inp_->Intra16x16ParDisable = 1;
  decide_intra16x16_mode_fast(mb);
  EXPECT_EQ(mb->i16_mode, PLANE_16);  // P slice: only DC and plane (the ramp is exact)
  slice_.slice_type = I_SLICE;
  inp_->IntraDisableInterOnly = 1;
  decide_intra16x16_mode_fast(mb);
  EXPECT_EQ(mb->i16_mode, VERT_PRED_16);
  // A flat picture: all four modes exact, the first is kept (vertical also
  // ties with plane above).
  fill(rec_[0], 77);
  fill(src_[0], 77);
  decide_intra16x16_mode_fast(mb);
  EXPECT_EQ(mb->i16_mode, VERT_PRED_16);
}

// ---------------------------------------------------------------------------
// Chroma
// ---------------------------------------------------------------------------

// The DC of each 4x4 chroma block of the Cb prediction, blocks in raster order.
std::vector<int> chroma_dc(const Slice& s, int height) {
  std::vector<int> dc;
  for (int y = 0; y < height; y += 4)
    for (int x = 0; x < 8; x += 4) dc.push_back(s.intra16x16_predictions[1][0][y][x]);
  return dc;
}

TEST_F(IntraDecideTest, ChromaDcRules) {
  inp_->RDOptimization = 1;  // predictions only
  for (int format : {YUV420, YUV422}) {
    set_format(format);
    const int h = vid_->MbHeightC;
    fill(rec_[1], 0);
    // Above macroblock 3 (chroma column 0, row h): columns 0..3 hold 10,
    // 4..7 hold 30; left of macroblock 2 (chroma column 15, rows 0..h-1):
    // row y holds 8 y.
    for (int x = 0; x < 8; ++x) rec_[1][h - 1][x] = (imgpel)(x < 4 ? 10 : 30);
    for (int y = 0; y < h; ++y) rec_[1][y][15] = (imgpel)(8 * y);

    // Only the upper neighbour: every block takes the sum above its columns.
    int up = -1, left = -1, corner = -1;
    predict_chroma_intra_modes(start(3), &up, &left, &corner);
    EXPECT_EQ(up, 1);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(corner, 0);
    std::vector<int> expected;
    for (int y = 0; y < h; y += 4) {
      expected.push_back(10);
      expected.push_back(30);
    }
    EXPECT_EQ(chroma_dc(slice_, h), expected) << "format " << format;

    // Only the left neighbour: every block takes the sum left of its rows.
    predict_chroma_intra_modes(start(2), &up, &left, &corner);
    EXPECT_EQ(up, 0);
    EXPECT_EQ(left, 1);
    expected.clear();
    for (int y = 0; y < h; y += 4) {
      const int dc = (8 * (4 * y + 6) + 2) >> 2;
      expected.push_back(dc);
      expected.push_back(dc);
    }
    EXPECT_EQ(chroma_dc(slice_, h), expected) << "format " << format;

    // The corner macroblock: the substitute everywhere, the other modes untouched.
    for (int m = 1; m < 4; ++m) memset(&slice_.intra16x16_predictions[1][m][0][0], 77, 256);
    predict_chroma_intra_modes(start(0), &up, &left, &corner);
    EXPECT_EQ(chroma_dc(slice_, h), std::vector<int>(h / 2, 128));
    for (int m = 1; m < 4; ++m) EXPECT_EQ(slice_.intra16x16_predictions[1][m][3][3], 77);
  }
}

// MBAFF: a field macroblock beside a frame pair takes its upper left rows
// from the pair's top macroblock and its lower ones from the bottom one.
// Under constrained intra with the bottom one inter, the lower blocks' DC
// cannot use the left samples and horizontal is not predicted.
TEST_F(IntraDecideTest, MbaffChromaDcTakesTheLeftHalfOfItsOwnRows) {
  inp_->RDOptimization = 1;
  inp_->UseConstrainedIntraPred = 1;
  vid_->mb_aff_frame_flag = slice_.mb_aff_frame_flag = 1;
  vid_->get_mb_position_fn = lookup_mb_xy_mbaff;
  vid_->get_neighbour_position_fn = get_neighbour_position_mbaff;
  for (int a = 0; a < kMbs; ++a) mbs_[a].is_field_mb = a == 2 || a == 3;
  fill(rec_[1], 0);
  for (int y = 0; y < 16; ++y) rec_[1][y][7] = (imgpel)(y < 8 ? 40 : 90);
  Macroblock* mb = &mbs_[2];
  compute_mb_neighbours(mb);
  intra_block_[1] = 0;
  memset(&slice_.intra16x16_predictions[1][1][0][0], 77, 256);
  int up = -1, left = -1, corner = -1;
  predict_chroma_intra_modes_mbaff(mb, &up, &left, &corner);
  EXPECT_EQ(up, 0);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(chroma_dc(slice_, 8), (std::vector<int>{40, 40, 128, 128}));
  EXPECT_EQ(slice_.intra16x16_predictions[1][1][0][0], 77);
  intra_block_[1] = 1;
  predict_chroma_intra_modes_mbaff(mb, &up, &left, &corner);
  EXPECT_EQ(left, 1);
  EXPECT_EQ(chroma_dc(slice_, 8), (std::vector<int>{40, 40, 90, 90}));
  EXPECT_EQ(slice_.intra16x16_predictions[1][1][0][0], 40);
  EXPECT_EQ(slice_.intra16x16_predictions[1][1][7][0], 90);
}

TEST_F(IntraDecideTest, ChromaBothSidesAndFastChooser) {
  inp_->RDOptimization = 0;  // the predictor runs the fast chooser
  // Left of macroblock 4 (chroma rows 8..15, column 7) 60, above (row 7) 20:
  // the source is 60 everywhere, horizontal is exact.
  fill(rec_[1], 20);
  fill(rec_[2], 128);
  fill(src_[2], 128);
  for (int y = 8; y < 16; ++y) rec_[1][y][7] = 60;
  fill(src_[1], 60);
  Macroblock* mb = start(4);
  predict_chroma_intra_modes(mb, nullptr, nullptr, nullptr);
  // Block (0,0) averages both sides, (4,0) takes the upper, (0,4) the left samples.
  EXPECT_EQ(chroma_dc(slice_, 8), (std::vector<int>{40, 20, 60, 40}));
  EXPECT_EQ(mb->chroma_intra_mode, 1);
  // ChromaIntraDisable leaves DC in P slices, not in I slices with IntraDisableInterOnly.
  inp_->ChromaIntraDisable = 1;
  predict_chroma_intra_modes(mb, nullptr, nullptr, nullptr);
  EXPECT_EQ(mb->chroma_intra_mode, 0);
  inp_->IntraDisableInterOnly = 1;
  slice_.slice_type = I_SLICE;
  predict_chroma_intra_modes(mb, nullptr, nullptr, nullptr);
  EXPECT_EQ(mb->chroma_intra_mode, 1);
  // Without a usable left half horizontal is not tried.
  const int halves[2] = {1, 0};
  decide_chroma_intra_mode_fast(mb, 1, halves, 1);
  EXPECT_NE(mb->chroma_intra_mode, 1);
}

TEST_F(IntraDecideTest, ChromaCostChooserPricesUeLengths) {
  inp_->RDOptimization = 1;
  // Macroblock 4: above 100 but 110 over column 0, left and corner 100; the
  // source 106 in column 0, else 100. Vertical misses column 0 by 4 (SAD 32),
  // horizontal by 6 (48), DC and plane by more.
  fill(rec_[1], 100);
  rec_[1][7][8] = 110;
  fill(src_[1], 100);
  for (int y = 8; y < 16; ++y) src_[1][y][8] = 106;
  fill(rec_[2], 128);
  fill(src_[2], 128);
  Macroblock* mb = start(4);
  predict_chroma_intra_modes(mb, nullptr, nullptr, nullptr);
  // lambda 300: vertical 3 x 300 + 32 x 32 beats horizontal 3 x 300 + 48 x 32
  // and DC (1 x 300 + 56 x 32); with 5 bits for vertical DC would win.
  decide_chroma_intra_mode_by_cost(mb, 300);
  EXPECT_EQ(mb->chroma_intra_mode, 2);
  // A flat source with lambda 0: every mode costs 0, the lowest is kept.
  fill(rec_[1], 100);
  fill(src_[1], 100);
  predict_chroma_intra_modes(mb, nullptr, nullptr, nullptr);
  decide_chroma_intra_mode_by_cost(mb, 0);
  EXPECT_EQ(mb->chroma_intra_mode, 0);
}

// ---------------------------------------------------------------------------
// Depth intra skip
// ---------------------------------------------------------------------------

int no_residual(Macroblock*, int) { return 0; }

TEST_F(IntraDecideTest, DepthIntraSkipCandidates) {
  fill(rec_[0], 60);
  auto code = [&](int addr) {
    Macroblock* mb = start(addr);
    mb->luma16x16_coder = no_residual;
    return code_depth_intra_skip_mb(mb);
  };
  // The picture's corner: DC over two lines of 128.
  EXPECT_EQ(code(0), 0);
  EXPECT_EQ(mbs_[0].mb_type, MB_DEPTH_INTRA_SKIP);
  EXPECT_EQ(mbs_[0].i16_mode, DC_PRED_16);
  EXPECT_EQ(slice_.intra16x16_predictions[0][DC_PRED_16][5][5], 128);
  // Flat lines, both neighbours vertical intra 16x16: vertical.
  for (int a : {1, 3}) {
    mbs_[a].mb_type = MB_I16x16;
    mbs_[a].i16_mode = VERT_PRED_16;
  }
  EXPECT_EQ(code(4), 0);
  EXPECT_EQ(mbs_[4].i16_mode, VERT_PRED_16);
  // Left only: horizontal, unusable with Intra16x16ParDisable in a P slice.
  EXPECT_EQ(code(1), 0);
  EXPECT_EQ(mbs_[1].i16_mode, HOR_PRED_16);
  inp_->Intra16x16ParDisable = 1;
  EXPECT_EQ(code(1), DISTBLK_MAX);
  EXPECT_EQ(mbs_[1].cbp, DISTBLK_MAX);
}

TEST(DepthIntraSkip, DirectionTable) {
  struct Case {
    const char* name;
    std::vector<int> left, up;  // 16 samples (a shorter list repeats its last value)
    int left_ok, up_ok, left_mode, up_mode, expected;
  };
  const Case cases[] = {
      {"no neighbours: DC", {128}, {128}, 0, 0, 4, 4, 2},
      {"only up: vertical", {128}, {5}, 0, 1, 4, 4, 0},
      {"only left: horizontal", {5}, {128}, 1, 0, 4, 4, 1},
      {"flat lines, vertical neighbours", {9}, {9}, 1, 1, 0, 0, 0},
      {"flat lines, horizontal neighbours", {9}, {9}, 1, 1, 1, 1, 1},
      {"flat lines, smaller left", {3}, {9}, 1, 1, 2, 0, 0},
      {"flat lines, smaller up", {9}, {3}, 1, 1, 2, 0, 1},
      {"flat lines, equal", {9}, {9}, 1, 1, 2, 4, 2},
      {"flat left, changing up", {9}, {1, 2, 3}, 1, 1, 4, 4, 0},
      {"changing left, flat up", {1, 2, 3}, {9}, 1, 1, 4, 4, 1},
      {"both change, up vertical, left not horizontal", {1, 2}, {1, 2, 3}, 1, 1, 0, 0, 0},
      {"both change, up vertical, left horizontal: fewer left changes", {1, 2}, {1, 2, 3}, 1, 1, 1, 0, 0},
      {"both change, up vertical, left horizontal: more left changes", {1, 2, 3}, {1, 2}, 1, 1, 1, 0, 1},
      {"both change, up not vertical, left horizontal", {1, 2}, {1, 2, 3}, 1, 1, 1, 2, 1},
      {"both change, count rule, equal counts, larger up span", {1, 2}, {1, 9}, 1, 1, 2, 2, 0},
      {"both change, count rule, equal counts, larger left span", {1, 9}, {1, 2}, 1, 1, 2, 2, 1},
      {"both change, count rule, equal counts and spans", {1, 2}, {1, 2}, 1, 1, 2, 2, 2},
  };
  for (const Case& c : cases) {
    imgpel left[16], up[16];
    for (int k = 0; k < 16; ++k) {
      left[k] = (imgpel)c.left[std::min<size_t>(k, c.left.size() - 1)];
      up[k] = (imgpel)c.up[std::min<size_t>(k, c.up.size() - 1)];
    }
    EXPECT_EQ(depth_intra_skip_direction(left, up, c.left_ok, c.up_ok, c.left_mode, c.up_mode),
              c.expected)
        << c.name;
  }
}

}  // namespace
