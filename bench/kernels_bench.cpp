// Micro-benchmarks of the shared kernels: inverse and forward transforms,
// luma and chroma interpolation per block size and fraction, intra
// predictors, the reconstruction add, and deblocking of edges and of whole
// macroblocks, and the decoder's CABAC and CAVLC residual block reading.
// Built with -DZAR_BENCHMARKS=ON (not part of the tests):
//   build/bench/bench/zar_kernel_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "../tests/zarpid/cavlc_writer.h"
#include "cabac.h"
#include "cavlc.h"
#include "deblock.h"
#include "interpolation.h"
#include "intra_kernels.h"
#include "transform.h"
#include "mb_access.h"

namespace {

// A 16x16 block of ints behind row pointers, as the programs hold them.
struct IntBlock {
  int data[16][16];
  int* rows[16];
  explicit IntBlock(int spread, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-spread, spread);
    for (int j = 0; j < 16; ++j) {
      rows[j] = data[j];
      for (int i = 0; i < 16; ++i) data[j][i] = d(rng);
    }
  }
};

// A textured plane of samples with a margin for the interpolation taps.
struct Plane {
  int width, height, stride;
  std::vector<imgpel> data;
  std::vector<imgpel*> rows;
  Plane(int w, int h, unsigned seed = 2) : width(w), height(h), stride(w) {
    data.resize((size_t)w * h);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        data[(size_t)y * w + x] = (imgpel)((x * 7 + y * 3 + (int)(rng() % 24)) & 255);
    rows.resize((size_t)h);
    for (int y = 0; y < h; ++y) rows[(size_t)y] = data.data() + (size_t)y * w;
  }
};

void BM_InverseTransform4x4(benchmark::State& state) {
  IntBlock in(200), out(0);
  for (auto _ : state) {
    for (int b = 0; b < 16; ++b) inverse_transform_4x4(in.rows, out.rows, 4 * (b >> 2), 4 * (b & 3));
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_InverseTransform4x4);

void BM_InverseTransform8x8(benchmark::State& state) {
  IntBlock in(200), out(0);
  for (auto _ : state) {
    for (int b = 0; b < 4; ++b) inverse_transform_8x8(in.rows, out.rows, 8 * (b >> 1), 8 * (b & 1));
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_InverseTransform8x8);

void BM_ForwardTransform4x4(benchmark::State& state) {
  IntBlock in(255), out(0);
  for (auto _ : state) {
    for (int b = 0; b < 16; ++b) forward_transform_4x4(in.rows, out.rows, 4 * (b >> 2), 4 * (b & 3));
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_ForwardTransform4x4);

void BM_ForwardTransform8x8(benchmark::State& state) {
  IntBlock in(255), out(0);
  for (auto _ : state) {
    for (int b = 0; b < 4; ++b) forward_transform_8x8(in.rows, out.rows, 8 * (b >> 1), 8 * (b & 1));
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_ForwardTransform8x8);

// prediction + residual of a macroblock in 4x4 (arg 4) or 16x16 (arg 16) blocks.
void BM_ReconstructSamples(benchmark::State& state) {
  const int size = (int)state.range(0);
  IntBlock residual(300);
  Plane pred(16, 16), rec(16, 16);
  for (auto _ : state) {
    for (int y = 0; y < 16; y += size)
      for (int x = 0; x < 16; x += size)
        reconstruct_block_samples(&rec.rows[(size_t)y], &pred.rows[(size_t)y], &residual.rows[y], x, x,
                                  size, size, 255, 6);
    benchmark::DoNotOptimize(rec.data.data());
  }
}
BENCHMARK(BM_ReconstructSamples)->Arg(4)->Arg(16);

// Luma interpolation: block size (args 0, 1) at quarter-sample fraction arg 2 (4 * fy + fx).
void BM_InterpolateLuma(benchmark::State& state) {
  const int w = (int)state.range(0), h = (int)state.range(1), frac = (int)state.range(2);
  Plane ref(128, 128);
  std::vector<int> scratch((size_t)(kMaxInterpolatedBlock + 5) * (kMaxInterpolatedBlock + 5));
  imgpel dst[16 * 16];
  const int x = 4 * 40 + (frac & 3), y = 4 * 40 + (frac >> 2);
  for (auto _ : state) {
    interpolate_luma_block(ref.rows.data(), ref.stride, ref.width - 1, ref.height - 1, x, y, w, h, dst,
                           16, scratch.data(), 255);
    benchmark::DoNotOptimize(dst);
  }
}
void luma_args(benchmark::internal::Benchmark* b) {
  const int sizes[][2] = {{16, 16}, {8, 8}, {4, 4}};
  for (const auto& s : sizes)
    for (int f = 0; f < 16; ++f) b->Args({s[0], s[1], f});
}
BENCHMARK(BM_InterpolateLuma)->Apply(luma_args);

// Chroma interpolation (4:2:0 eighth samples): block size arg 0, fraction arg 1 (8 * fy + fx).
void BM_InterpolateChroma(benchmark::State& state) {
  const int size = (int)state.range(0), frac = (int)state.range(1);
  Plane ref(64, 64);
  imgpel dst[8 * 8];
  for (auto _ : state) {
    interpolate_chroma_block(ref.rows.data(), ref.stride, ref.width - 1, ref.height - 1, 20, 20, frac & 7,
                             frac >> 3, 3, 3, size, size, dst, 8);
    benchmark::DoNotOptimize(dst);
  }
}
BENCHMARK(BM_InterpolateChroma)->ArgsProduct({{8, 4, 2}, {0, 3, 24, 27}});

// Intra predictors of one block per mode (arg 0); arg 1 the block size 4, 8 or 16.
void BM_IntraPredict(benchmark::State& state) {
  const int mode = (int)state.range(0), size = (int)state.range(1);
  imgpel edge[kIntra8x8EdgeSize > kIntra16x16EdgeSize ? kIntra8x8EdgeSize : kIntra16x16EdgeSize];
  for (size_t i = 0; i < sizeof edge; ++i) edge[i] = (imgpel)(60 + 5 * i);
  imgpel dst[16 * 16];
  const unsigned avail = INTRA_EDGE_LEFT | INTRA_EDGE_UP | INTRA_EDGE_CORNER;
  for (auto _ : state) {
    if (size == 4)
      intra4x4_predict(mode, dst, 16, edge, avail, 128);
    else if (size == 8)
      intra8x8_predict(mode, dst, 16, edge, avail, 128);
    else
      intra16x16_predict(mode, dst, 16, edge, avail, 128, 255);
    benchmark::DoNotOptimize(dst);
  }
}
BENCHMARK(BM_IntraPredict)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8}, {4, 8}})
    ->ArgsProduct({{0, 1, 2, 3}, {16}});

// One 16-line luma edge (arg 0: 1 vertical, 0 horizontal) with bS arg 1.
void BM_DeblockLumaEdge(benchmark::State& state) {
  const bool vertical = state.range(0) != 0;
  const uint8_t bs = (uint8_t)state.range(1);
  Plane p(32, 32);
  for (imgpel& v : p.data) v = (imgpel)(100 + (v & 7));  // small steps: the filter runs
  uint8_t strength[16];
  memset(strength, bs, sizeof strength);
  imgpel* q0 = p.data.data() + 8 * p.stride + 8;
  const std::vector<imgpel> saved = p.data;
  // Each run starts from the same samples (the copy of 1 KB is timed too).
  for (auto _ : state) {
    memcpy(p.data.data(), saved.data(), saved.size());
    if (vertical)
      deblock_luma_lines(q0, 1, p.stride, 16, strength, 1, 36, 36);
    else
      deblock_luma_lines(q0, p.stride, 1, 16, strength, 1, 36, 36);
    benchmark::DoNotOptimize(p.data.data());
  }
}
BENCHMARK(BM_DeblockLumaEdge)->ArgsProduct({{0, 1}, {1, 2, 4}});

// Whole macroblocks of a frame: intra (every edge bS 3 or 4) or inter with
// coefficients in every block (bS 2 on the edges), 4x4 transform.
void BM_DeblockMacroblocks(benchmark::State& state) {
  const bool intra = state.range(0) != 0;
  constexpr int kW = 8, kH = 4;
  Plane luma(16 * kW, 16 * kH), cb(8 * kW, 8 * kH), cr(8 * kW, 8 * kH);
  for (Plane* pl : {&luma, &cb, &cr})
    for (imgpel& v : pl->data) v = (imgpel)(100 + (v & 7));
  std::vector<MotionRecord> records((size_t)16 * kW * kH);
  std::vector<const MotionRecord*> motion_rows((size_t)4 * kH);
  for (int r = 0; r < 4 * kH; ++r) motion_rows[(size_t)r] = records.data() + (size_t)r * 4 * kW;
  for (MotionRecord& m : records) {
    m.ref_idx[0] = 0;
    m.ref_idx[1] = -1;
  }
  std::vector<DeblockMb> mbs((size_t)kW * kH);
  for (DeblockMb& m : mbs) {
    m = DeblockMb{};
    m.kind = intra ? DBK_I4x4 : DBK_16x16;
    m.intra = intra;
    m.slice_type = intra ? DBS_I : DBS_P;
    m.coded = intra ? 0 : 0xFFFF;
    m.qp = 32;
    m.qpc[0] = m.qpc[1] = (int8_t)deblock_chroma_qp(32, 0);
  }
  DeblockPicture pic{};
  pic.base[0] = luma.data.data();
  pic.base[1] = cb.data.data();
  pic.base[2] = cr.data.data();
  pic.stride[0] = luma.stride;
  pic.stride[1] = cb.stride;
  pic.stride[2] = cr.stride;
  pic.chroma_format = 1;
  pic.width_mbs = kW;
  pic.height_mbs = kH;
  pic.direct_8x8_inference = 1;
  pic.motion = motion_rows.data();
  pic.mbs = mbs.data();
  const std::vector<imgpel> saved = luma.data;
  // Each run starts from the same luma samples (the copy of 8 KB is timed too).
  for (auto _ : state) {
    memcpy(luma.data.data(), saved.data(), saved.size());
    deblock_mb_range(&pic, 0, kW * kH);
    benchmark::DoNotOptimize(luma.data.data());
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_DeblockMacroblocks)->Arg(0)->Arg(1);

// CABAC residual blocks (coded_block_flag, significance map, levels) read by
// the decoder from random bytes, which give bins near probability 1/2: about
// half the positions significant, short level strings (the contexts adapt
// to them). The engine restarts before the end of the buffer. Items: blocks.
void BM_CabacResidualBlock(benchmark::State& state) {
  const int type = (int)state.range(0);
  static Slice slice{};
  static VideoParams vid{};
  static Macroblock mb{};
  static TextureInfoContextSet tex{};
  slice.texture_contexts = &tex;
  slice.structure = FRAME;
  slice.mb_data = &mb;
  vid.find_neighbour = get_neighbour_normal;
  vid.mb_size[0][0] = vid.mb_size[0][1] = 16;
  vid.mb_size[1][0] = vid.mb_size[1][1] = 8;
  vid.bitdepth_luma = vid.bitdepth_chroma = 8;
  mb.parent_slice = &slice;
  mb.p_Vid = &vid;
  set_coded_block_flag_reader(&mb, 1);
  std::vector<byte> data(1 << 16);
  std::mt19937 rng(7);
  for (byte& b : data) b = (byte)rng();
  ArithDecodingEnvironment dep{};
  int byte_pos = 0;
  const int limit = (int)data.size() - 64;
  start_arithmetic_decoder(&dep, data.data(), 0, &byte_pos, (int)data.size());
  int pos[64], level[64];
  for (BinContextModel& m : tex.models) m = BinContextModel{0, 0};
  for (auto _ : state) {
    if (byte_pos > limit) {
      byte_pos = 0;
      start_arithmetic_decoder(&dep, data.data(), 0, &byte_pos, (int)data.size());
    }
    mb.cbf_bits[0] = 0;
    mb.cur_block_x = mb.cur_block_y = 4;
    benchmark::DoNotOptimize(read_block_cabac(&mb, &dep, type, pos, level));
    benchmark::DoNotOptimize(level);
  }
  state.SetItemsProcessed(state.iterations());
}
// Luma 4x4, chroma AC, luma 8x8.
BENCHMARK(BM_CabacResidualBlock)->Arg(LUMA_4x4)->Arg(CHROMA_AC)->Arg(LUMA_8x8);

// CAVLC luma blocks: the 16 blocks of a macroblock at the top-left of the
// picture (nC from the blocks before it in the macroblock), read in their
// order from a stream written by the tests' block writer. Arg: coefficients
// per block, at most (random positions, levels mostly 1 with some larger
// ones). The reading starts over at the end of the stream. Items: blocks.
void BM_CavlcResidualBlock(benchmark::State& state) {
  const int max_count = (int)state.range(0);
  static Slice slice{};
  static VideoParams vid{};
  static Macroblock mb{};
  static StorablePicture pic{};
  static SeqParamSet sps{};
  static PicParamSet pps{};
  static SliceDataPartition part{};
  static Bitstream stream{};
  static byte counts[1][3][4][4];
  static int16_t pic_pos[2][2] = {{0, 0}, {1, 0}};
  slice.partArr = &part;
  part.bitstream = &stream;
  slice.active_sps = &sps;
  slice.active_pps = &pps;
  slice.dec_picture = &pic;
  slice.mb_data = &mb;
  pic.PicSizeInMbs = pic.PicWidthInMbs = 1;
  pic.chroma_format_idc = 1;
  vid.PicPos = pic_pos;
  vid.mb_data = &mb;
  vid.mb_size[0][0] = vid.mb_size[0][1] = 16;
  vid.bitdepth_luma = vid.bitdepth_chroma = 8;
  vid.total_coeff_counts = counts;
  vid.yuv_format = 1;
  install_neighbour_lookup(&vid, 0);
  mb.parent_slice = &slice;
  mb.p_Vid = &vid;
  mb.is_intra_mb = 1;
  set_mb_neighbours(&mb);

  // Macroblocks of 16 blocks, each written with the nC the reader predicts.
  std::mt19937 rng(11);
  cavlctest::Bits bits;
  constexpr int kMacroblocks = 256;
  for (int m = 0; m < kMacroblocks; ++m) {
    int total[4][4] = {};
    for (int b = 0; b < 16; ++b) {
      const int i = 2 * ((b >> 2) & 1) + (b & 1), j = 2 * (b >> 3) + ((b >> 1) & 1);
      const int present = (i > 0) + (j > 0);
      const int sum = (i > 0 ? total[j][i - 1] : 0) + (j > 0 ? total[j - 1][i] : 0);
      const int nc = present == 2 ? (sum + 1) >> 1 : sum;
      std::vector<int> coeffs(16, 0);
      const int n = (int)(rng() % (unsigned)(max_count + 1));
      for (int k = 0; k < n; ++k) {
        const int pos = (int)(rng() % 16);
        const int mag = rng() % 4 ? 1 : 1 + (int)(rng() % 12);
        coeffs[(size_t)pos] = rng() % 2 ? mag : -mag;
      }
      for (int c : coeffs) total[j][i] += c != 0;
      const int table = cavlctest::BlockWriter::table_for_nc(nc);
      cavlctest::BlockWriter{table < 3 ? table : 3, 16}.append(bits, coeffs);
    }
  }
  const std::vector<byte> data = bits.bytes();
  stream.streamBuffer = const_cast<byte*>(data.data());
  stream.length = bits.length();
  stream.bit_pos = 0;
  const int end = bits.size();
  int levels[16], runs[16], count = 0, b = 0;
  for (auto _ : state) {
    if (b == 16) {
      b = 0;
      if (stream.bit_pos >= end) stream.bit_pos = 0;
    }
    const int i = 2 * ((b >> 2) & 1) + (b & 1), j = 2 * (b >> 3) + ((b >> 1) & 1);
    readCoeff4x4_CAVLC(&mb, CAVLC_LUMA, i, j, levels, runs, &count);
    benchmark::DoNotOptimize(levels);
    benchmark::DoNotOptimize(count);
    ++b;
  }
  state.SetItemsProcessed(state.iterations());
}
// Sparse (up to 3 coefficients), medium (8) and dense (16) blocks.
BENCHMARK(BM_CavlcResidualBlock)->Arg(3)->Arg(8)->Arg(16);

}  // namespace
