// Streams whose inter macroblocks take the vectors of the UMHexagonS and
// simplified UMHexagonS searches: a test decision installed as the slices'
// choose_mb_mode searches each P and B macroblock's partitions (rotating
// 16x16, 16x8, 8x16 and 8x8 with every sub-partition) over both lists and
// every reference, keeps the cheapest list and reference of each partition
// and codes the residual. ffmpeg (and zarpid for CAVLC) decode the streams
// to exactly the encoder's reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "decision_test_util.h"
#include "global.h"
#include "macroblock.h"
#include "motion_search.h"
#include "slice.h"
#include "stream_test_util.h"
#include "umhex.h"

namespace {

using zartest::with;

constexpr int kWidth = 64, kHeight = 48;

// Searched inter macroblocks, 4x4 blocks with a non-zero vector, and the
// motion-estimation work: samples of every block-matching cost asked for.
struct SearchCounts {
  int mbs, moving_blocks;
  long long work;
} g_counts;

// Block-matching costs that count their samples, around the installed ones.
SingleRefCostFn g_single[3];
BipredCostFn g_bipred[3];
template <int L>
distblk counted_single(StorablePicture* ref, BlockSearchContext* bsc, distblk budget, int x, int y) {
  g_counts.work += bsc->block_width * bsc->block_height;
  return g_single[L](ref, bsc, budget, x, y);
}
template <int L>
distblk counted_bipred(StorablePicture* a, StorablePicture* b, BlockSearchContext* bsc,
                       distblk budget, int x, int y, int fx, int fy) {
  g_counts.work += bsc->block_width * bsc->block_height;
  return g_bipred[L](a, b, bsc, budget, x, y, fx, fy);
}
void count_costs(VideoParams* v) {
  if (v->single_ref_cost[0] == counted_single<0>) return;
  static const SingleRefCostFn singles[3] = {counted_single<0>, counted_single<1>, counted_single<2>};
  static const BipredCostFn bipreds[3] = {counted_bipred<0>, counted_bipred<1>, counted_bipred<2>};
  for (int k = 0; k < 3; ++k) {
    g_single[k] = v->single_ref_cost[k];
    g_bipred[k] = v->me_dist_bipred[k];
    v->single_ref_cost[k] = singles[k];
    v->me_dist_bipred[k] = bipreds[k];
  }
}

void searched_inter_modes(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* v = mb->p_Vid;
  InputParams* inp = mb->p_Inp;
  StorablePicture* pic = v->recon_picture;
  const bool b_slice = s->slice_type == B_SLICE;
  const int lists = b_slice ? 2 : 1;
  int refs_in[2];
  if (!zartest::references_or_pcm(mb, refs_in)) return;
  count_costs(v);
  if (inp->SearchMode == 1) {
    UMHEX_check_intra_neighbours(mb);
    UMHEX_set_qp_thresholds(v, inp);
  }
  static const int kLambdas[3] = {128, 128, 128};
  static const int kTypes[4] = {MB_16x16, MB_16x8, MB_8x16, MB_P8x8};
  const int type = kTypes[(mb->mb_addr + v->frame_num) % 4];

  // Search, then the cheapest list and reference of each partition (both
  // lists' best in every third B macroblock).
  BlockPartInfo b8[4];
  auto choose = [&](BlockPartInfo& b, int mode, int block) {
    distblk best[2] = {DISTBLK_MAX, DISTBLK_MAX};
    int8_t ref[2] = {-1, -1};
    for (int l = 0; l < lists; ++l)
      for (int r = 0; r < refs_in[l]; ++r)
        if (v->motion_cost[mode][l][r][block] < best[l]) {
          best[l] = v->motion_cost[mode][l][r][block];
          ref[l] = (int8_t)r;
        }
    b.mode = (int8_t)mode;
    b.bipred = 0;
    b.pdir = (int8_t)(!b_slice ? 0 : mb->mb_addr % 3 == 0 ? 2 : best[1] < best[0] ? 1 : 0);
    for (int l = 0; l < 2; ++l) b.ref[l] = b.pdir == l || b.pdir == 2 ? ref[l] : (int8_t)-1;
  };
  if (type == MB_P8x8) {
    for (int k = 0; k < 4; ++k) {
      const int sub = MB_SUB_8x8 + (k + mb->mb_addr) % 4;
      search_partition8x8_motion(mb, sub, k, kLambdas);
      choose(b8[k], sub, k);
    }
  } else {
    const int parts = type == MB_16x16 ? 1 : 2;
    BlockPartInfo p[2];
    for (int k = 0; k < parts; ++k) {
      search_partition_motion(mb, type, k, kLambdas);
      choose(p[k], type, k);
    }
    if (parts == 1) p[1] = p[0];
    b8[0] = p[0];
    b8[3] = p[1];
    b8[1] = type == MB_16x8 ? p[0] : p[1];
    b8[2] = type == MB_16x8 ? p[1] : p[0];
  }

  // The chosen vectors into the picture's motion records.
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const BlockPartInfo& b = b8[(j / 2) * 2 + i / 2];
      MotionRecord& m = pic->mv_info[mb->blk4_y + j][mb->blk4_x + i];
      for (int l = 0; l < 2; ++l) {
        const bool used = b.pdir == l || b.pdir == 2;
        m.ref_idx[l] = used ? b.ref[l] : (int8_t)-1;
        m.mv[l] = used ? s->all_mv[l][b.ref[l]][b.mode][j][i] : Mv{0, 0};
        m.ref_pic[l] = used ? s->listX[mb->field_list_offset + l][b.ref[l]] : nullptr;
        if (used && (m.mv[l].mv_x || m.mv[l].mv_y)) ++g_counts.moving_blocks;
      }
    }

  zartest::code_inter_mb(mb, type, b8);
  ++g_counts.mbs;
  if (inp->SearchMode == 1) UMHEX_store_intra_flag(mb, s->listXsize[mb->field_list_offset]);
}

struct StreamCase {
  const char* name;
  std::vector<std::string> items;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class UmhexStreams : public zartest::StreamTest, public ::testing::WithParamInterface<StreamCase> {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    require_ffmpeg();
    generate(kWidth, kHeight, "420", 5, "in.yuv");
  }

  // Codes in.yuv with the given settings in a child process, the test
  // decision installed; true on exit 0.
  bool encode(const std::vector<std::string>& items, int width = kWidth, int height = kHeight,
              int frames = 5) {
    const std::vector<std::string> base = with(
        with({"GenerateSEIMessage=0", "InputFile=in.yuv", "IntraPeriod=0"}, zartest::size_items(width, height)),
        {"OutputFile=test.264", "ReconFile1=rec.yuv", "FramesToBeEncoded=" + std::to_string(frames),
         "RDOptimization=1", "QPPSlice=28", "QPBSlice=30"});
    return StreamTest::encode(with(base, items), searched_inter_modes, [] {
      if (FILE* f = fopen("counts.txt", "w")) {
        fprintf(f, "%d %d %lld\n", g_counts.mbs, g_counts.moving_blocks, g_counts.work);
        fclose(f);
      }
    });
  }
};

TEST_P(UmhexStreams, DecodeToTheReconstruction) {
  const StreamCase& c = GetParam();
  if (!encode(c.items)) return;
  SearchCounts n{};
  std::istringstream(read("counts.txt")) >> n.mbs >> n.moving_blocks;
  EXPECT_GT(n.mbs, 0);
  EXPECT_GT(n.moving_blocks, 0) << "the searches found no motion";

  expect_decoded_as_reconstruction("yuv420p", !zartest::has_item(c.items, "SymbolMode=1"));
}

// Against the full search on the same decision (every partition type forced
// in turn), SearchRange 16: bits, luma PSNR and motion-estimation work (the
// samples of the block-matching costs; seconds under load are no measure).
struct Measured {
  double bits, psnr;
  long long work;
};

class UmhexAgainstFullSearch : public UmhexStreams {
 protected:
  Measured measure(int search_mode) {
    Measured m{};
    if (!encode({"SearchMode=" + std::to_string(search_mode), "SearchRange=16",
                 "NumberReferenceFrames=1", "SymbolMode=0", "RestrictSearchRange=2"},
                176, 144, 10))
      return m;
    SearchCounts n{};
    std::istringstream(read("counts.txt")) >> n.mbs >> n.moving_blocks >> n.work;
    m.work = n.work;
    m.bits = 8.0 * read("test.264").size();
    const std::string in = read("in.yuv");
    const std::string rec = reconstruction();
    EXPECT_EQ(in.size(), rec.size());
    const size_t luma = 176 * 144, frame = luma * 3 / 2;
    double psnr_sum = 0;
    int frames = 0;
    for (size_t f = 0; f + frame <= std::min(in.size(), rec.size()); f += frame, ++frames) {
      double sse = 0;
      for (size_t i = 0; i < luma; ++i) {
        const int d = (unsigned char)in[f + i] - (unsigned char)rec[f + i];
        sse += d * d;
      }
      psnr_sum += sse > 0 ? 10 * std::log10(255.0 * 255.0 * luma / sse) : 99;
    }
    m.psnr = frames ? psnr_sum / frames : 0;
    return m;
  }
};

// The forced decision codes every block the searches return. The
// simplified search's refinement of blocks below 16x16 ends at the first
// costed quarter-sample point once the cost is below subpel_stop_thres >>
// shift, mostly before reaching the sub-sample position (with the generic
// spiral refinement in its place it codes as the full search does), so PSNR
// is held to 2 dB of the full search here, bits to 5 %.
TEST_F(UmhexAgainstFullSearch, AtMost5PercentMoreBitsWithAFifthOfTheWork) {
  generate(176, 144, "420", 10, "in.yuv");
  const Measured full = measure(-1);
  ASSERT_GT(full.work, 0);
  for (int mode : {1, 2}) {
    const Measured m = measure(mode);
    printf("SearchMode %d: %.0f bits, %.3f dB, %lld cost samples; full search: %.0f bits, %.3f dB, "
           "%lld cost samples\n",
           mode, m.bits, m.psnr, m.work, full.bits, full.psnr, full.work);
    EXPECT_LE(m.bits, 1.05 * full.bits) << "SearchMode " << mode;
    EXPECT_LE(m.work, full.work / 5) << "SearchMode " << mode;
    EXPECT_GE(m.psnr, full.psnr - 2) << "SearchMode " << mode;
  }
}

const std::vector<std::string> kB = {"NumberBFrames=1", "BiPredMotionEstimation=1",
                                     "BiPredMESearchRange=8"};

INSTANTIATE_TEST_SUITE_P(
    Searches, UmhexStreams,
    ::testing::Values(
        StreamCase{"Umhex1RefCavlc", {"SearchMode=1", "NumberReferenceFrames=1", "SymbolMode=0"}},
        StreamCase{"Umhex4RefsCabacNoDsrScale3",
                   {"SearchMode=1", "NumberReferenceFrames=4", "SymbolMode=1", "UMHexDSR=0",
                    "UMHexScale=3", "RestrictSearchRange=0"}},
        StreamCase{"UmhexIbbpCavlc", with(kB, {"SearchMode=1", "SymbolMode=0", "RestrictSearchRange=1"})},
        StreamCase{"UmhexFieldsCavlc", {"SearchMode=1", "SymbolMode=0", "PicInterlace=1"}},
        StreamCase{"UmhexMbaffCabacRange1",
                   with(kB, {"SearchMode=1", "SymbolMode=1", "MbInterlace=1", "SearchRange=1",
                             "BiPredMESearchRange=1"})},
        StreamCase{"Simplified1RefCabac", {"SearchMode=2", "NumberReferenceFrames=1", "SymbolMode=1"}},
        StreamCase{"Simplified4RefsCavlcRange1",
                   {"SearchMode=2", "NumberReferenceFrames=4", "SymbolMode=0", "SearchRange=1",
                    "RestrictSearchRange=0"}},
        StreamCase{"SimplifiedIbbpCabac", with(kB, {"SearchMode=2", "SymbolMode=1"})},
        StreamCase{"SimplifiedFieldsMbaffCavlc",
                   with(kB, {"SearchMode=2", "SymbolMode=0", "PicInterlace=2", "MbInterlace=2"})}),
    zartest::CaseName());

}  // namespace
