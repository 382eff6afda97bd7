// Streams whose motion the EPZS search finds: a test decision installed as
// the slices' choose_mb_mode searches every P and B macroblock through the
// partition searches (16x16, and for every third macroblock four 8x8 blocks
// in their cheapest sub-partition mode), keeps the cheapest reference and
// list (both lists with the bi-predictive search), and codes the result
// through the residual drivers.
// ffmpeg and zarpid decode the streams to exactly the reconstruction; the
// EPZS 16x16 costs stay close to those of the full search of the same
// macroblocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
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

// Sums of the encoder's process: macroblocks searched, EPZS and full search
// 16x16 costs of the same macroblocks, bi-predicted macroblocks.
struct SearchSums {
  long mbs = 0;
  long long epzs = 0, full = 0;
  long bipred = 0;
} g_sums;
// Also run the full search for the cost sums.
const bool g_compare = getenv("EPZS_MEASURE") == nullptr || getenv("EPZS_COMPARE") != nullptr;

void motion_lambdas(Macroblock* mb, int out[3]) {
  const VideoParams* v = mb->p_Vid;
  const int row = mb->cur_slice->slice_type == B_SLICE ? 1 : 0;
  for (int k = 0; k < 3; ++k)
    out[k] = v->lambdas ? v->lambdas[row][mb->qp].motion_lambda_q5[k] : 0;
}

// The cheapest reference of a list for block type `type`, block `block`.
int best_ref(const Macroblock* mb, int type, int list, int block, int refs, distblk* cost) {
  int best = 0;
  *cost = DISTBLK_MAX;
  for (int r = 0; r < refs; ++r) {
    const distblk c = mb->p_Vid->motion_cost[type][list][r][block];
    if (c < *cost) {
      *cost = c;
      best = r;
    }
  }
  return best;
}

void epzs_decision(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* v = mb->p_Vid;
  InputParams* p_Inp = mb->p_Inp;
  StorablePicture* pic = v->recon_picture;
  const bool b_slice = s->slice_type == B_SLICE;
  const int lists = b_slice ? 2 : 1;
  int refs_in[2];
  if (!zartest::references_or_pcm(mb, refs_in)) return;
  int lambdas[3];
  motion_lambdas(mb, lambdas);
  if (p_Inp->SearchMode == 1) {
    UMHEX_check_intra_neighbours(mb);
    UMHEX_set_qp_thresholds(v, p_Inp);
  }

  // The full search's 16x16 costs of the macroblock, then the EPZS search.
  distblk full[2] = {DISTBLK_MAX, DISTBLK_MAX};
  if (g_compare) {
    const int mode = p_Inp->SearchMode;
    p_Inp->SearchMode = -1;
    install_motion_search_fns(mb);
    search_partition_motion(mb, 1, 0, lambdas);
    for (int l = 0; l < lists; ++l) best_ref(mb, 1, l, 0, refs_in[l], &full[l]);
    p_Inp->SearchMode = mode;
    install_motion_search_fns(mb);
  }

  // 16x16 first (its vectors are the sub-partitions' block-type
  // predictors); every third macroblock then codes four 8x8 blocks, each in
  // its cheapest block mode.
  search_partition_motion(mb, 1, 0, lambdas);
  const int type = (mb->mb_addr + v->frame_num) % 3 == 2 ? MB_P8x8 : MB_16x16;
  BlockPartInfo b8[4];
  for (int k = 0; k < (type == MB_16x16 ? 1 : 4); ++k) {
    BlockPartInfo& b = b8[k];
    distblk cost[2] = {DISTBLK_MAX, DISTBLK_MAX};
    distblk best_total = DISTBLK_MAX;
    for (int block_type : type == MB_16x16 ? std::vector<int>{1} : std::vector<int>{4, 5, 6, 7}) {
      const int block = type == MB_16x16 ? 0 : k;
      if (block_type > 1) search_partition8x8_motion(mb, block_type, k, lambdas);
      distblk c[2] = {DISTBLK_MAX, DISTBLK_MAX};
      int8_t refs[2] = {-1, -1};
      for (int l = 0; l < lists; ++l) refs[l] = (int8_t)best_ref(mb, block_type, l, block, refs_in[l], &c[l]);
      if (std::min(c[0], c[1]) < best_total) {
        best_total = std::min(c[0], c[1]);
        b.mode = (int8_t)block_type;
        b.ref[0] = refs[0];
        b.ref[1] = refs[1];
        cost[0] = c[0];
        cost[1] = c[1];
      }
    }
    b.bipred = 0;
    b.pdir = (int8_t)(b_slice && cost[1] < cost[0] ? 1 : 0);
    if (type == MB_16x16) {
      ++g_sums.mbs;
      g_sums.epzs += std::min(cost[0], cost[1]);
      g_sums.full += std::min(full[0], full[1]);
    }
    // Every other B macroblock takes the bi-predictive search's vectors.
    if (b_slice && type == MB_16x16 && p_Inp->BiPredMotionEstimation && mb->mb_addr % 2 == 0) {
      b.pdir = 2;
      b.ref[0] = b.ref[1] = 0;
      for (int l = 0; l < 2; ++l)
        for (int j = 0; j < 4; ++j)
          for (int i = 0; i < 4; ++i) s->all_mv[l][0][1][j][i] = s->bipred_mv[1][l][0][1][j][i];
      ++g_sums.bipred;
    }
    if (b.pdir == 0) b.ref[1] = -1;
    if (b.pdir == 1) b.ref[0] = -1;
  }
  if (type == MB_16x16)
    for (int k = 1; k < 4; ++k) b8[k] = b8[0];

  // The chosen vectors into the motion records.
  for (int k = 0; k < 4; ++k) {
    const BlockPartInfo& b = b8[k];
    const int x0 = 2 * (k % 2), y0 = 2 * (k / 2);
    for (int l = 0; l < 2; ++l) {
      const bool used = b.pdir == l || b.pdir == 2;
      for (int j = y0; j < y0 + 2; ++j)
        for (int i = x0; i < x0 + 2; ++i) {
          MotionRecord& m = pic->mv_info[mb->blk4_y + j][mb->blk4_x + i];
          m.ref_idx[l] = used ? b.ref[l] : (int8_t)-1;
          m.mv[l] = used ? s->all_mv[l][b.ref[l]][b.mode][j][i] : Mv{0, 0};
          m.ref_pic[l] = used ? s->listX[mb->field_list_offset + l][b.ref[l]] : nullptr;
        }
    }
  }
  zartest::code_inter_mb(mb, type, b8);
  if (p_Inp->SearchMode == 1) UMHEX_store_intra_flag(mb, s->listXsize[mb->field_list_offset]);
}

struct StreamCase {
  const char* name;
  std::vector<std::string> items;
  bool zarpid;  // zarpid decodes it too
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class EpzsStreams : public zartest::StreamTest, public ::testing::WithParamInterface<StreamCase> {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    require_ffmpeg();
    generate(kWidth, kHeight, "420", 7, "in.yuv");
  }

  bool encode(const std::vector<std::string>& items,
              const std::string& config = zartest::kStreamTestConfig) {
    const std::vector<std::string> base =
        with(with({"SymbolMode=0", "GenerateSEIMessage=0", "SearchMode=3"}, zartest::size_items(kWidth, kHeight)),
             {"InputFile=in.yuv", "OutputFile=test.264", "ReconFile1=rec.yuv", "FramesToBeEncoded=7",
              "IntraPeriod=0", "NumberReferenceFrames=1", "SearchRange=8"});
    return StreamTest::encode(with(base, items), epzs_decision, [] {
      if (FILE* f = fopen("sums.txt", "w")) {
        fprintf(f, "%ld %lld %lld %ld\n", g_sums.mbs, g_sums.epzs, g_sums.full, g_sums.bipred);
        fclose(f);
      }
    }, config);
  }
  SearchSums sums() {
    SearchSums s;
    std::istringstream in(read("sums.txt"));
    in >> s.mbs >> s.epzs >> s.full >> s.bipred;
    return s;
  }
};

TEST_P(EpzsStreams, DecodeToTheReconstruction) {
  const StreamCase& c = GetParam();
  if (!encode(c.items)) return;
  expect_decoded_as_reconstruction("yuv420p", c.zarpid, false);
  const SearchSums s = sums();
  ASSERT_GT(s.mbs, 0);
  EXPECT_LE((double)s.epzs, 1.10 * (double)s.full) << "EPZS costs far above the full search";
  if (zartest::has_item(c.items, "BiPredMotionEstimation=1")) {
    EXPECT_GT(s.bipred, 0);
  }
  if (getenv("EPZS_TEST_PRINT"))
    printf("%s: %ld macroblocks, EPZS %lld, full %lld, bi-predicted %ld\n", c.name, s.mbs, s.epzs,
           s.full, s.bipred);
}

// Two texture views: the second predicts from the first (same POC) and
// from its own past; zarpid decodes both views to their reconstructions.
TEST_F(EpzsStreams, TwoViewsDecodeInZarpid) {
  ASSERT_EQ(shell(ZAR_BIN_DIR "/tools/zargen mvd --views 2 --width 64 --height 48 --frames 4 "
                  "--out-dir . >/dev/null"),
            0);
  if (!encode({"InputFile=texture_0_64x48.yuv", "NumberOfViews=2", "3DVConfigFile=views_texture.cfg",
               "ProfileIDC=118", "FramesToBeEncoded=4", "NumberReferenceFrames=2"}))
    return;
  decode_zarpid("-mpr 1");
  for (int view : {0, 1}) {
    const std::string recon = reconstruction(view);
    ASSERT_FALSE(recon.empty()) << "no reconstruction of view " << view;
    EXPECT_TRUE(zarpid_view(view) == recon) << "zarpid's view " << view << " differs from the reconstruction";
  }
  EXPECT_GT(sums().mbs, 0);
}

// Measurement, run when EPZS_MEASURE is set: the first 30 pictures of a
// conformance stream (decoded by ffmpeg) coded with the shipped
// configuration through the test decision, IPPP and two B pictures, with
// SearchMode 3, 1, 2, 0 and -1: bits and mean luma PSNR (ffmpeg's psnr filter) of
// the P and B pictures, coding and motion-estimation times.
TEST_F(EpzsStreams, MeasureConformancePictures) {
  if (!getenv("EPZS_MEASURE")) GTEST_SKIP() << "set EPZS_MEASURE to measure";
  ASSERT_EQ(shell("ffmpeg -hide_banner -nostdin -loglevel error -i " ZAR_SOURCE_DIR
                  "/tests/conformance/avc/BA1_FT_C.264 -frames:v 30 -f rawvideo -pix_fmt yuv420p ba1.yuv"),
            0);
  for (int b_frames : {0, 2})
    for (int mode : {3, 1, 2, 0, -1}) {
      std::vector<std::string> items = {
          "InputFile=ba1.yuv", "SourceWidth=352", "SourceHeight=288", "OriginalWidth=352",
          "OriginalHeight=288", "OutputWidth=352", "OutputHeight=288", "FramesToBeEncoded=30",
          "Transform8x8Mode=0", "SymbolMode=1", "SearchRange=16", "NumberReferenceFrames=2",
          "NumberBFrames=" + std::to_string(b_frames), "SearchMode=" + std::to_string(mode)};
      if (!encode(items, ZAR_SOURCE_DIR "/cfg/encoder_texture.cfg")) return;
      // Picture lines: frame number with its type, bits, QP, SNR Y/U/V, times.
      std::istringstream lines(read("encoder.txt"));
      long long bits = 0, time_ms = 0, me_ms = 0;
      int pictures = 0;
      for (std::string line; std::getline(lines, line);) {
        if (line.size() < 6 || !isdigit((unsigned char)line[0]) || line.find("(IDR)") != std::string::npos ||
            line.find("(I)") != std::string::npos)
          continue;
        std::istringstream f(line.substr(line.find(')') + 1));
        long long b = 0, t = 0, m = 0;
        int qp = 0;
        double y = 0, u = 0, v = 0;
        if (!(f >> b >> qp >> y >> u >> v >> t >> m)) continue;
        bits += b;
        time_ms += t;
        me_ms += m;
        ++pictures;
      }
      ASSERT_EQ(shell("ffmpeg -hide_banner -nostdin -loglevel error -s 352x288 -pix_fmt yuv420p -f rawvideo "
                      "-i recV0.0000.yuv -s 352x288 -pix_fmt yuv420p -f rawvideo -i ba1.yuv "
                      "-lavfi psnr=stats_file=psnr.txt -f null -"),
                0);
      std::istringstream ps(read("psnr.txt"));
      double sum = 0;
      int n = 0;
      for (std::string line; std::getline(ps, line);) {
        const size_t at = line.find("psnr_y:"), num = line.find("n:");
        if (at == std::string::npos || num == std::string::npos) continue;
        if (atoi(line.c_str() + num + 2) == 1) continue;  // the I picture
        sum += atof(line.c_str() + at + 7);
        ++n;
      }
      printf("NumberBFrames %d SearchMode %2d: %d P/B pictures, %lld bits, mean PSNR Y %.3f dB, "
             "coding %lld ms, ME %lld ms\n",
             b_frames, mode, pictures, bits, n ? sum / n : 0.0, time_ms, me_ms);
      if (g_compare) {
        const SearchSums ss = sums();
        printf("  16x16 costs: EPZS %lld, full search %lld over %ld macroblocks\n", ss.epzs, ss.full,
               ss.mbs);
      }
    }
}

const std::vector<std::string> kB = {"NumberBFrames=1", "BList0References=2", "BList1References=2",
                                     "NumberReferenceFrames=2"};
const std::vector<std::string> kBiPred = {"BiPredMotionEstimation=1", "BiPredMERefinements=2",
                                          "BiPredMESearchRange=4", "BiPredMESubPel=2"};

INSTANTIATE_TEST_SUITE_P(
    Streams, EpzsStreams,
    ::testing::Values(
        StreamCase{"CavlcIppp", {}, true},
        StreamCase{"CavlcFourRefs", {"NumberReferenceFrames=4"}, true},
        StreamCase{"CabacIppp", {"SymbolMode=1", "NumberReferenceFrames=2"}, true},
        StreamCase{"CavlcIbbpBiPred", with(kB, kBiPred), true},
        StreamCase{"CabacHierarchicalBiPred",
                   with(with(kB, kBiPred), {"SymbolMode=1", "NumberBFrames=3", "HierarchicalCoding=2",
                                            "NumberReferenceFrames=3"}),
                   true},
        StreamCase{"OtherKeyValues",
                   {"EPZSPattern=5", "EPZSDualRefinement=6", "EPZSFixedPredictors=1",
                    "EPZSTemporal=0", "EPZSSpatialMem=0", "EPZSBlockType=0", "EPZSSubPelME=0",
                    "EPZSMinThresScale=1", "EPZSMaxThresScale=1", "EPZSMedThresScale=2",
                    "EPZSSubPelThresScale=1", "NumberReferenceFrames=2"},
                   true},
        StreamCase{"MorePatterns",
                   with(with(kB, kBiPred), {"EPZSPattern=0", "EPZSDualRefinement=1",
                                            "EPZSFixedPredictors=0", "EPZSSubPelMEBiPred=0"}),
                   true},
        StreamCase{"PatternsThreeAndFour",
                   {"EPZSPattern=3", "EPZSDualRefinement=4", "NumberReferenceFrames=2"}, true},
        StreamCase{"PatternOneDualFive",
                   with(kB, {"EPZSPattern=1", "EPZSDualRefinement=5", "SymbolMode=1"}), true},
        StreamCase{"SubPelGrid", with(with(kB, kBiPred), {"EPZSSubPelGrid=1"}), true},
        StreamCase{"SseAndSearchRange1", {"MEDistortionFPel=1", "SearchRange=1"}, true},
        StreamCase{"SliceMode1", {"SliceMode=1", "SliceArgument=5", "NumberReferenceFrames=2"}, true},
        StreamCase{"Fields", with(kB, {"PicInterlace=1"}), true},
        StreamCase{"Mbaff", {"MbInterlace=1", "NumberReferenceFrames=2"}, true}),
    zartest::CaseName());

}  // namespace
