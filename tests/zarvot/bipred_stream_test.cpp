// Streams of bi-predictive search vectors: a test decision installed as the
// slices' choose_mb_mode runs the partition searches with
// BiPredMotionEstimation on and codes every B macroblock bi-predicted from
// reference 0 of both lists with the pairs of one of the two search
// iterations (16x16, 16x8, 8x16 and four 8x8 blocks in turn); P macroblocks
// take the stand-in decision. ffmpeg and, for CAVLC, zarpid decode the
// streams to exactly the encoder's reconstruction.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "global.h"
#include "macroblock.h"
#include "motion_search.h"
#include "rdopt.h"
#include "slice.h"
#include "standins.h"
#include "decision_test_util.h"
#include "test_util.h"

int zarvot_main(int argc, char** argv);

namespace {

constexpr int kWidth = 64, kHeight = 48;

// Counts of the encoder process: 8x8 blocks coded from the search vectors,
// their 4x4 vectors away from zero and off the full-sample grid.
struct Counts {
  int blocks, moving, fractional;
} g_counts;

void searched_bipred_modes(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* v = mb->p_Vid;
  StorablePicture* pic = v->recon_picture;
  const int o = mb->field_list_offset;
  if (s->slice_type != B_SLICE) {
    zartest::decide_skip_mb(mb);
    return;
  }
  if (s->listXsize[o] < 1 || s->listXsize[o + 1] < 1 || !pic->mv_info || !s->bipred_mv) {
    zartest::decide_pcm_mb(mb);
    return;
  }
  static const int kTypes[4] = {MB_16x16, MB_16x8, MB_8x16, MB_P8x8};
  const int type = kTypes[(mb->mb_addr + v->frame_num) % 4];
  const int lambdas[3] = {128, 128, 128};
  const int mode = type == MB_P8x8 ? MB_SUB_8x8 : type;
  const int8_t set = (int8_t)(1 + (mb->mb_addr + pic->structure) % 2);  // b8_bipred 1 or 2
  const int parts = type == MB_16x16 ? 1 : type == MB_P8x8 ? 4 : 2;
  for (int p = 0; p < parts; ++p) {
    if (type == MB_P8x8)
      search_partition8x8_motion(mb, mode, p, lambdas);
    else
      search_partition_motion(mb, mode, p, lambdas);
    // The partition's 4x4 blocks, bi-predicted from the pair found.
    const int x0 = type == MB_8x16 ? 2 * p : type == MB_P8x8 ? 2 * (p & 1) : 0;
    const int y0 = type == MB_16x8 ? 2 * p : type == MB_P8x8 ? 2 * (p >> 1) : 0;
    const int w4 = type == MB_16x16 || type == MB_16x8 ? 4 : 2;
    const int h4 = type == MB_16x16 || type == MB_8x16 ? 4 : 2;
    for (int j = y0; j < y0 + h4; ++j)
      for (int i = x0; i < x0 + w4; ++i)
        for (int l = 0; l < 2; ++l) {
          MotionRecord& m = pic->mv_info[mb->blk4_y + j][mb->blk4_x + i];
          m.ref_idx[l] = 0;
          m.mv[l] = s->bipred_mv[set - 1][l][0][mode][j][i];
          g_counts.moving += m.mv[l].mv_x != 0 || m.mv[l].mv_y != 0;
          g_counts.fractional += ((m.mv[l].mv_x | m.mv[l].mv_y) & 3) != 0;
          m.ref_pic[l] = s->listX[o + l][0];
        }
  }
  mb->mb_type = (int16_t)type;
  mb->is_intra_mb = 0;
  mb->luma_transform_size_8x8_flag = 0;
  mb->alc_flag = 0;
  for (BlockPartInfo& b : mb->b8) {
    b.mode = (int8_t)mode;
    b.pdir = 2;
    b.ref[0] = b.ref[1] = 0;
    b.bipred = set;
    ++g_counts.blocks;
  }
  s->code_mb_luma_residual_fn(mb);
  s->code_mb_chroma_residual_fn(mb);
  mb->chroma_intra_mode = 0;
  mb->i16_mode = 0;
  if (v->nonzero_counts && mb->mb_addr < v->FrameSizeInMbs)
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4 + v->chroma_blocks8x8; ++j) v->nonzero_counts[mb->mb_addr][i][j] = 0;
  for (byte** map : {v->intra4x4_mode_map, v->intra8x8_mode_map})
    if (map && mb->blk4_y + 4 <= v->height_in_blocks && mb->blk4_x + 4 <= v->width_in_blocks)
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) map[mb->blk4_y + j][mb->blk4_x + i] = (byte)-1;
  s->alc_best_flag = 0;
}

struct StreamCase {
  const char* name;
  std::vector<std::string> items;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class BipredSearchStreams : public ::testing::TestWithParam<StreamCase> {
 protected:
  void SetUp() override {
    dir_ = zartest::make_temp_dir("zarvot_bipred");
    ASSERT_EQ(system("command -v ffmpeg >/dev/null 2>&1"), 0) << "ffmpeg is not installed";
    const std::string gen = "cd '" + dir_ + "' && " ZAR_BIN_DIR "/tools/zargen yuv --width " +
                            std::to_string(kWidth) + " --height " + std::to_string(kHeight) +
                            " --format 420 --frames 5 --out in.yuv >/dev/null";
    ASSERT_EQ(system(gen.c_str()), 0);
  }
  void TearDown() override { zartest::remove_dir(dir_); }

  // Codes in.yuv in a child process with the test decision; true on exit 0.
  bool encode(const std::vector<std::string>& items) {
    std::vector<std::string> args = {
        "zarvot", "-d", ZAR_SOURCE_DIR "/tests/zarvot/data/encoder_texture.cfg",
        "-p", "GenerateSEIMessage=0", "-p", "InputFile=in.yuv", "-p", "IntraPeriod=0",
        "-p", "SourceWidth=" + std::to_string(kWidth), "-p", "SourceHeight=" + std::to_string(kHeight),
        "-p", "OriginalWidth=" + std::to_string(kWidth), "-p", "OriginalHeight=" + std::to_string(kHeight),
        "-p", "OutputFile=test.264", "-p", "ReconFile1=rec.yuv", "-p", "FramesToBeEncoded=5",
        "-p", "SearchMode=0", "-p", "SearchRange=8", "-p", "BiPredMotionEstimation=1",
        "-p", "BiPredSearch16x16=1", "-p", "BiPredSearch16x8=1", "-p", "BiPredSearch8x16=1",
        "-p", "BiPredSearch8x8=1"};
    for (const std::string& item : items) {
      args.push_back("-p");
      args.push_back(item);
    }
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(101);
      if (!freopen("encoder.txt", "w", stdout) || !freopen("encoder_err.txt", "w", stderr)) _exit(102);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      standin_inter_mb_decision = searched_bipred_modes;
      const int rc = zarvot_main((int)argv.size() - 1, argv.data());
      if (FILE* f = fopen("blocks.txt", "w")) {
        fprintf(f, "%d %d %d\n", g_counts.blocks, g_counts.moving, g_counts.fractional);
        fclose(f);
      }
      _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(ok) << "zarvot: " << zartest::read_text(dir_ + "/encoder_err.txt").substr(0, 400)
                    << zartest::read_text(dir_ + "/encoder.txt").substr(0, 400);
    return ok;
  }
  std::string decode_ffmpeg() {
    const std::string ff = "cd '" + dir_ + "' && ffmpeg -hide_banner -nostdin -loglevel warning -i " +
                           "test.264 -f rawvideo -pix_fmt yuv420p ffmpeg.yuv 2>ffmpeg.txt";
    EXPECT_EQ(system(ff.c_str()), 0) << zartest::read_text(dir_ + "/ffmpeg.txt");
    return zartest::read_text(dir_ + "/ffmpeg.yuv");
  }
  std::string decode_zarpid() {
    const std::string zp = "cd '" + dir_ + "' && " ZAR_BIN_DIR "/zarpid/zarpid -d null -s -p "
                           "OutputRecYUVFile=1 -p OutputFileForTexture=zarpid -i test.264 >zarpid.txt 2>&1";
    EXPECT_EQ(system(zp.c_str()), 0) << zartest::read_text(dir_ + "/zarpid.txt").substr(0, 400);
    return zartest::read_text(dir_ + "/zarpidV0.0000.yuv");
  }

  std::string dir_;
};

TEST_P(BipredSearchStreams, DecodeToTheReconstruction) {
  const StreamCase& c = GetParam();
  if (!encode(c.items)) return;
  Counts n{};
  ASSERT_EQ(sscanf(zartest::read_text(dir_ + "/blocks.txt").c_str(), "%d %d %d", &n.blocks, &n.moving,
                   &n.fractional), 3);
  EXPECT_GT(n.blocks, 0) << "no block took the search vectors";
  EXPECT_GT(n.moving, 0) << "every search vector is zero";
  bool full_samples = false;
  for (const std::string& item : c.items) full_samples |= item == "BiPredMESubPel=0";
  if (full_samples) {
    EXPECT_EQ(n.fractional, 0) << "BiPredMESubPel 0 left vectors off the full-sample grid";
  } else {
    EXPECT_GT(n.fractional, 0) << "no vector was refined";
  }
  const std::string recon = zartest::read_text(dir_ + "/recV0.0000.yuv");
  ASSERT_FALSE(recon.empty()) << "no reconstruction";
  EXPECT_TRUE(decode_ffmpeg() == recon) << "ffmpeg's pictures differ from the reconstruction";
  bool cabac = false;
  for (const std::string& item : c.items) cabac |= item == "SymbolMode=1";
  if (!cabac) {
    EXPECT_TRUE(decode_zarpid() == recon) << "zarpid's pictures differ from the reconstruction";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, BipredSearchStreams,
    ::testing::Values(
        StreamCase{"IbbpCavlcRefine0SubPel0", {"NumberBFrames=2", "SymbolMode=0", "BiPredMERefinements=0",
                                               "BiPredMESubPel=0", "BList0References=1", "BList1References=1"}},
        StreamCase{"IbbpCabacRefine2SubPel1", {"NumberBFrames=2", "SymbolMode=1", "BiPredMERefinements=2",
                                               "BiPredMESubPel=1", "NumberReferenceFrames=4",
                                               "BList0References=4", "BList1References=4"}},
        StreamCase{"HierarchicalCavlcRefine2SubPel2",
                   {"NumberBFrames=3", "HierarchicalCoding=2", "SymbolMode=0", "BiPredMERefinements=2",
                    "BiPredMESubPel=2", "NumberReferenceFrames=4", "SearchMode=-1"}},
        StreamCase{"HierarchicalCabacSubPel2", {"NumberBFrames=3", "HierarchicalCoding=1", "SymbolMode=1",
                                                "BiPredMESubPel=2", "BList0References=1", "BList1References=1"}},
        StreamCase{"MbaffCavlc", {"NumberBFrames=1", "SymbolMode=0", "MbInterlace=2", "BiPredMESubPel=2",
                                  "BiPredMERefinements=2"}},
        StreamCase{"FieldPairsCabac", {"NumberBFrames=1", "SymbolMode=1", "PicInterlace=1",
                                       "BiPredMESubPel=1"}},
        StreamCase{"EpzsCavlc", {"NumberBFrames=2", "SymbolMode=0", "SearchMode=3", "BiPredMERefinements=2",
                                 "BiPredMESubPel=2"}},
        StreamCase{"EpzsSubPelGridCabac", {"NumberBFrames=1", "SymbolMode=1", "SearchMode=3",
                                           "EPZSSubPelGrid=1", "BiPredMERefinements=1", "BiPredMESubPel=1"}},
        StreamCase{"UmhexCavlc", {"NumberBFrames=2", "SymbolMode=0", "SearchMode=1", "BiPredMERefinements=2",
                                  "BiPredMESubPel=2"}},
        StreamCase{"SimplifiedUmhexCabac", {"NumberBFrames=1", "SymbolMode=1", "SearchMode=2",
                                            "BiPredMERefinements=1", "BiPredMESubPel=1"}}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

}  // namespace
