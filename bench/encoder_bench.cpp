// Micro-benchmarks of the encoder's hot kernels: the motion searches'
// block-matching costs (SAD, SSE and Hadamard SATD read from a reference's
// sub-sample planes), the mode decision's SATD of difference blocks, and the
// forward transform with the plain quantiser. Built with -DZAR_BENCHMARKS=ON
// (not part of the tests):
//   build/bench/bench/zar_encoder_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "global.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "motion_search.h"
#include "q_matrix.h"
#include "quant.h"
#include "quant_common.h"
#include "scan_tables.h"
#include "slice.h"
#include "transform.h"

namespace {

// A textured luma reference of 128x128 samples with all 16 quarter-sample
// planes (each its own noisy texture) and their padding.
struct Reference {
  static constexpr int kSize = 128;
  StorablePicture pic{};
  Reference() {
    get_mem4DpelWithPadSeparately(&pic.imgY_sub, 4, 4, kSize, kSize, IMG_PAD_Y, IMG_PAD_X);
    std::mt19937 rng(3);
    for (int p = 0; p < 16; ++p)
      for (int y = -IMG_PAD_Y; y < kSize + IMG_PAD_Y; ++y)
        for (int x = -IMG_PAD_X; x < kSize + IMG_PAD_X; ++x)
          pic.imgY_sub[p >> 2][p & 3][y][x] = (imgpel)((x * 5 + y * 3 + p + (int)(rng() % 32)) & 255);
    pic.imgY = pic.imgY_sub[0][0];
    pic.active_subpel_planes = pic.imgY_sub;
    pic.size_x = pic.size_y = kSize;
    pic.luma_block_limit_x = kSize + IMG_PAD_X - 16 - 1;
    pic.luma_block_limit_y = kSize + IMG_PAD_Y - 16 - 1;
  }
  ~Reference() { free_mem4DpelWithPadSeparately(pic.imgY_sub, 16, IMG_PAD_Y, IMG_PAD_X); }
};

// A block search of a w x h block at (32, 32), original samples near the
// reference's so that the costs are realistic.
std::unique_ptr<BlockSearchContext> search_context(int w, int h, bool tr8x8 = false) {
  auto bsc = std::make_unique<BlockSearchContext>();
  bsc->block_width = (int16_t)w;
  bsc->block_height = (int16_t)h;
  bsc->transform_8x8_check = tr8x8;
  std::mt19937 rng(4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      bsc->orig_block[0][y * w + x] = (imgpel)(((32 + x) * 5 + (32 + y) * 3 + (int)(rng() % 40)) & 255);
  return bsc;
}

// Integer positions (quarter-sample units) of a +-8 sample window around
// (32, 32), or quarter-sample positions of a +-2 sample window.
std::vector<std::pair<int, int>> positions(bool fractional) {
  std::vector<std::pair<int, int>> v;
  const int step = fractional ? 1 : 4, r = fractional ? 8 : 32;
  for (int dy = -r; dy <= r; dy += step)
    for (int dx = -r; dx <= r; dx += step) v.emplace_back(128 + dx, 128 + dy);
  return v;
}

// Block sizes by benchmark argument: w, h.
void block_sizes(benchmark::internal::Benchmark* b) {
  for (auto s : std::vector<std::pair<int, int>>{{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}})
    b->Args({s.first, s.second});
}

template <SingleRefCostFn Cost, bool Fractional, bool Tr8x8 = false>
void BM_BlockCost(benchmark::State& state) {
  Reference ref;
  auto bsc = search_context((int)state.range(0), (int)state.range(1), Tr8x8);
  const auto pos = positions(Fractional);
  for (auto _ : state)
    for (const auto& p : pos)
      benchmark::DoNotOptimize(Cost(&ref.pic, bsc.get(), DISTBLK_MAX, p.first, p.second));
  state.SetItemsProcessed(state.iterations() * (int64_t)pos.size());
}
BENCHMARK(BM_BlockCost<me_sad_single, false>)->Name("BM_SadFullSample")->Apply(block_sizes);
BENCHMARK(BM_BlockCost<me_sad_single, true>)->Name("BM_SadQuarterSample")->Apply(block_sizes);
BENCHMARK(BM_BlockCost<me_sse_single, true>)->Name("BM_SseQuarterSample")->Apply(block_sizes);
BENCHMARK(BM_BlockCost<me_satd_single, true>)->Name("BM_Satd4x4QuarterSample")->Apply(block_sizes);
BENCHMARK(BM_BlockCost<me_satd_single, true, true>)
    ->Name("BM_Satd8x8QuarterSample")
    ->Args({16, 16})
    ->Args({8, 8});

// A full-sample SAD with a tight budget: most positions stop early.
void BM_SadEarlyExit(benchmark::State& state) {
  Reference ref;
  auto bsc = search_context(16, 16);
  const auto pos = positions(false);
  const distblk budget = me_sad_single(&ref.pic, bsc.get(), DISTBLK_MAX, 128, 128) / 2;
  for (auto _ : state)
    for (const auto& p : pos)
      benchmark::DoNotOptimize(me_sad_single(&ref.pic, bsc.get(), budget, p.first, p.second));
  state.SetItemsProcessed(state.iterations() * (int64_t)pos.size());
}
BENCHMARK(BM_SadEarlyExit);

// Mode-decision distortions of 64 ready difference blocks.
template <MdDistortionFn Fn, int N>
void BM_MdDistortion(benchmark::State& state) {
  std::vector<int16_t> d(64 * N * N);
  std::mt19937 rng(5);
  for (int16_t& v : d) v = (int16_t)((int)(rng() % 81) - 40);
  for (auto _ : state)
    for (int b = 0; b < 64; ++b) benchmark::DoNotOptimize(Fn(d.data() + b * N * N, DISTBLK_MAX));
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_MdDistortion<md_sad_4x4, 4>)->Name("BM_MdSad4x4");
BENCHMARK(BM_MdDistortion<md_sse_4x4, 4>)->Name("BM_MdSse4x4");
BENCHMARK(BM_MdDistortion<md_satd_4x4, 4>)->Name("BM_MdSatd4x4");
BENCHMARK(BM_MdDistortion<md_sad_8x8, 8>)->Name("BM_MdSad8x8");
BENCHMARK(BM_MdDistortion<md_satd_8x8, 8>)->Name("BM_MdSatd8x8");

// Forward transform and plain quantisation of a macroblock's residual: 16
// 4x4 blocks or four 8x8 blocks, at QP 22 (many levels) and 36 (few).
class Quantiser {
 public:
  Quantiser() {
    inp_->OutputBitDepthLuma = inp_->OutputBitDepthChroma = 8;
    vid_->p_Inp = inp_.get();
    vid_->p_Quant = &quant_;
    vid_->colour_format = YUV420;
    allocate_QMatrix(&quant_, inp_.get());
    for (int qp = 0; qp < 52; ++qp) {
      const int m = qp % 6, per = qp / 6;
      for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < 4; ++i)
          for (int j = 0; j < 4; ++j) {
            QuantCoeffEntry& e = quant_.quant_entries_4x4[0][t][qp][i][j];
            e.scale = quant_coef_4x4[m][i][j];
            e.inverse_scale = 16 * dequant_coef_4x4[m][i][j];
            e.rounding_offset = 683 << (per + 4);  // a third of a step
          }
        for (int i = 0; i < 8; ++i)
          for (int j = 0; j < 8; ++j) {
            QuantCoeffEntry& e = quant_.quant_entries_8x8[0][t][qp][i][j];
            e.scale = quant_coef_8x8[m][i][j];
            e.inverse_scale = 16 * dequant_coef_8x8[m][i][j];
            e.rounding_offset = 683 << (per + 5);
          }
      }
    }
    slice_.p_Vid = vid_.get();
    slice_.p_Inp = inp_.get();
    slice_.symbol_mode = 1;
    mb_.cur_slice = &slice_;
    mb_.p_Vid = vid_.get();
    mb_.p_Inp = inp_.get();
    std::mt19937 rng(6);
    for (int y = 0; y < 16; ++y) {
      residual_rows_[y] = residual_[y];
      coef_rows_[y] = coef_[y];
      for (int x = 0; x < 16; ++x) residual_[y][x] = (int)(rng() % 49) - 24;
    }
  }
  ~Quantiser() { release_quant_tables(&quant_); }

  // One macroblock; returns the number of blocks with levels.
  int run(int qp, bool tr8x8) {
    int nonzero = 0, cost = 0;
    QuantRequest q{};
    q.qp = qp;
    q.levels = levels_;
    q.runs = runs_;
    q.coeff_cost = &cost;
    q.cost_by_run = kCostByRun;
    const int n = tr8x8 ? 8 : 4;
    q.scan = tr8x8 ? frame_scan_8x8 : frame_scan_4x4;
    for (int by = 0; by < 16; by += n)
      for (int bx = 0; bx < 16; bx += n) {
        q.block_y = by;
        q.block_x = bx;
        q.entries = tr8x8 ? quant_.quant_entries_8x8[0][0][qp] : quant_.quant_entries_4x4[0][0][qp];
        if (tr8x8) {
          forward_transform_8x8(residual_rows_, coef_rows_, by, bx);
          nonzero += quantise_8x8_plain(&mb_, coef_rows_ + by, &q);
        } else {
          forward_transform_4x4(residual_rows_, coef_rows_, by, bx);
          nonzero += quantise_4x4_plain(&mb_, coef_rows_ + by, &q);
        }
      }
    return nonzero;
  }

 private:
  static constexpr byte kCostByRun[64] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::unique_ptr<InputParams> inp_ = std::make_unique<InputParams>();
  std::unique_ptr<VideoParams> vid_ = std::make_unique<VideoParams>();
  QuantTables quant_{};
  Slice slice_{};
  Macroblock mb_{};
  int residual_[16][16];
  int coef_[16][16];
  int* residual_rows_[16];
  int* coef_rows_[16];
  int levels_[65];
  int runs_[65];
};

void BM_TransformQuantise(benchmark::State& state) {
  auto q = std::make_unique<Quantiser>();
  const int qp = (int)state.range(0);
  const bool tr8x8 = state.range(1) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(q->run(qp, tr8x8));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransformQuantise)->ArgsProduct({{22, 36}, {0, 1}});

}  // namespace
