// Streams of skipped and direct macroblocks: a test decision installed as
// the slices' choose_mb_mode codes P macroblocks alternately as P_16x16 with
// a seeded vector and as P_Skip with the derived skip vector, and B
// macroblocks as B_Skip / B_Direct_16x16 with the slice's direct derivation
// wherever every block may use it (else B_16x16 with seeded motion). The
// decoders derive the skip and direct motion themselves: ffmpeg and zarpid
// decode the CAVLC streams (temporal and spatial direct, frames, field pairs
// and MBAFF frames) to exactly the encoder's reconstruction.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "direct_mv.h"
#include "global.h"
#include "macroblock.h"
#include "rdopt.h"
#include "slice.h"
#include "standins.h"
#include "decision_test_util.h"
#include "test_util.h"

int zarvot_main(int argc, char** argv);

namespace {

constexpr int kWidth = 64, kHeight = 48;

struct Counts {
  int skip, direct, unusable;
} g_counts;

// The motion of the 16 blocks into the picture's records.
void record_motion(Macroblock* mb, const int8_t (*refs)[4][2], const Mv (*mvs)[4][2]) {
  Slice* s = mb->cur_slice;
  MotionRecord** rows = mb->p_Vid->recon_picture->mv_info;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      MotionRecord& m = rows[mb->blk4_y + j][mb->blk4_x + i];
      for (int l = 0; l < 2; ++l) {
        const int r = refs[j][i][l];
        m.ref_idx[l] = (int8_t)r;
        m.ref_pic[l] = r >= 0 ? s->listX[mb->field_list_offset + l][r] : nullptr;
        m.mv[l] = r >= 0 ? mvs[j][i][l] : Mv{0, 0};
      }
      m.lc_flag = 0;
    }
}

void finish(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* v = mb->p_Vid;
  mb->is_intra_mb = 0;
  mb->luma_transform_size_8x8_flag = 0;
  mb->alc_flag = 0;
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

// A 16x16 macroblock of seeded motion (one list or both in B slices).
void code_16x16(Macroblock* mb, zartest::Lcg& rng, const int refs_in[2], bool b_slice) {
  Slice* s = mb->cur_slice;
  BlockPartInfo b{MB_16x16, (int8_t)(b_slice ? rng.next(0, 2) : 0), {-1, -1}, 0};
  int8_t refs[4][4][2];
  Mv mvs[4][4][2];
  Mv v[2];
  for (int l = 0; l < 2; ++l) {
    if (b.pdir == l || b.pdir == 2) b.ref[l] = (int8_t)rng.next(0, refs_in[l] - 1);
    v[l] = Mv{(int16_t)rng.next(-40, 40), (int16_t)rng.next(-24, 24)};
  }
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      for (int l = 0; l < 2; ++l) {
        refs[j][i][l] = b.ref[l];
        mvs[j][i][l] = v[l];
        if (b.ref[l] >= 0) s->all_mv[l][b.ref[l]][MB_16x16][j][i] = v[l];
      }
  record_motion(mb, refs, mvs);
  mb->mb_type = MB_16x16;
  for (BlockPartInfo& e : mb->b8) e = b;
  finish(mb);
}

void skip_and_direct_modes(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* v = mb->p_Vid;
  StorablePicture* pic = v->recon_picture;
  const bool b_slice = s->slice_type == B_SLICE;
  int refs_in[2] = {0, 0};
  for (int l = 0; l < (b_slice ? 2 : 1); ++l)
    refs_in[l] = std::min<int>(s->num_ref_idx_active[l], s->listXsize[mb->field_list_offset + l]);
  if (refs_in[0] < 1 || (b_slice && refs_in[1] < 1) || !pic->mv_info) {
    zartest::decide_pcm_mb(mb);
    return;
  }
  zartest::Lcg rng(3 + 7919u * (unsigned)mb->mb_addr + 104729u * (unsigned)v->frame_num +
                   31u * (unsigned)pic->structure + 17u * mb->is_field_mb);
  const int turn = (mb->mb_addr + (int)v->frame_num + pic->structure) % 3;

  if (!b_slice) {
    if (turn == 0) {
      code_16x16(mb, rng, refs_in, false);
      return;
    }
    derive_p_skip_mv(mb);
    int8_t refs[4][4][2];
    Mv mvs[4][4][2];
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        refs[j][i][0] = 0;
        refs[j][i][1] = -1;
        mvs[j][i][0] = s->all_mv[0][0][0][j][i];
        mvs[j][i][1] = Mv{0, 0};
      }
    record_motion(mb, refs, mvs);
    mb->mb_type = MB_COPY;
    for (BlockPartInfo& e : mb->b8) e = BlockPartInfo{0, 0, {0, -1}, 0};
    ++g_counts.skip;
    finish(mb);
    return;
  }

  s->derive_direct_mvs(mb);
  bool usable = true;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      usable = usable && is_direct_usable(s->direct_pdir[mb->blk4_y + j][mb->blk4_x + i]);
  if (turn == 0 || !usable) {
    if (!usable) ++g_counts.unusable;
    code_16x16(mb, rng, refs_in, true);
    return;
  }
  int8_t refs[4][4][2];
  Mv mvs[4][4][2];
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      for (int l = 0; l < 2; ++l) {
        const int r = s->direct_ref_idx[mb->blk4_y + j][mb->blk4_x + i][l];
        const int8_t d = s->direct_pdir[mb->blk4_y + j][mb->blk4_x + i];
        refs[j][i][l] = (int8_t)(d == 2 || d == l ? r : -1);
        mvs[j][i][l] = s->all_mv[l][r < 0 ? 0 : r][0][j][i];
      }
  record_motion(mb, refs, mvs);
  mb->mb_type = MB_COPY;
  for (int k = 0; k < 4; ++k) {
    const int y = mb->blk4_y + 2 * (k >> 1), x = mb->blk4_x + 2 * (k & 1);
    mb->b8[k] = BlockPartInfo{0, s->direct_pdir[y][x], {s->direct_ref_idx[y][x][0],
                                                        s->direct_ref_idx[y][x][1]}, 0};
  }
  ++g_counts.direct;
  finish(mb);
}

bool have_peer(const char* name) {
  return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

struct StreamCase {
  const char* name;
  std::vector<std::string> items;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class DirectStreams : public ::testing::TestWithParam<StreamCase> {
 protected:
  void SetUp() override {
    dir_ = zartest::make_temp_dir("zarvot_direct");
    ASSERT_TRUE(have_peer("ffmpeg")) << "ffmpeg is not installed";
    const std::string gen = "cd '" + dir_ + "' && " ZAR_BIN_DIR "/tools/zargen yuv --width " +
                            std::to_string(kWidth) + " --height " + std::to_string(kHeight) +
                            " --format 420 --frames 7 --out in420.yuv >/dev/null";
    ASSERT_EQ(system(gen.c_str()), 0);
  }
  void TearDown() override { zartest::remove_dir(dir_); }

  bool encode(const std::vector<std::string>& items) {
    std::vector<std::string> args = {
        "zarvot", "-d", ZAR_SOURCE_DIR "/tests/zarvot/data/encoder_texture.cfg",
        "-p", "SymbolMode=0", "-p", "GenerateSEIMessage=0", "-p", "DFParametersFlag=1",
        "-p", "SourceWidth=" + std::to_string(kWidth), "-p", "SourceHeight=" + std::to_string(kHeight),
        "-p", "OriginalWidth=" + std::to_string(kWidth), "-p", "OriginalHeight=" + std::to_string(kHeight),
        "-p", "OutputFile=test.264", "-p", "ReconFile1=rec.yuv", "-p", "FramesToBeEncoded=7",
        "-p", "NumberReferenceFrames=3", "-p", "InputFile=in420.yuv", "-p", "IntraPeriod=0",
        "-p", "NumberBFrames=2", "-p", "BList0References=2", "-p", "BList1References=1"};
    for (const char* t : {"I", "P", "B", "SP", "SI"})
      for (const char* r : {"Ref", "NRef"}) {
        args.push_back("-p");
        args.push_back(std::string("DFDisable") + r + t + "Slice=1");
      }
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
      standin_inter_mb_decision = skip_and_direct_modes;
      const int rc = zarvot_main((int)argv.size() - 1, argv.data());
      fflush(stdout);
      if (FILE* f = fopen("counts.txt", "w")) {
        fprintf(f, "%d %d %d\n", g_counts.skip, g_counts.direct, g_counts.unusable);
        fclose(f);
      }
      _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(ok) << "zarvot: " << zartest::read_text(dir_ + "/encoder_err.txt").substr(0, 400);
    return ok;
  }
  void run(const std::string& cmd) {
    const std::string full = "cd '" + dir_ + "' && " + cmd;
    EXPECT_EQ(system(full.c_str()), 0) << cmd;
  }

  std::string dir_;
};

TEST_P(DirectStreams, DecodeToTheReconstruction) {
  const StreamCase& c = GetParam();
  if (!encode(c.items)) return;
  const std::string recon = zartest::read_text(dir_ + "/recV0.0000.yuv");
  ASSERT_FALSE(recon.empty()) << "no reconstruction";
  run("ffmpeg -hide_banner -nostdin -loglevel warning -i test.264 -f rawvideo -pix_fmt "
           "yuv420p ffmpeg.yuv 2>ffmpeg.txt");
  EXPECT_EQ(zartest::read_text(dir_ + "/ffmpeg.txt"), "");
  EXPECT_TRUE(zartest::read_text(dir_ + "/ffmpeg.yuv") == recon)
      << "ffmpeg's pictures differ from the reconstruction";
  run(ZAR_BIN_DIR "/zarpid/zarpid -d null -s -p OutputRecYUVFile=1 -p "
           "OutputFileForTexture=zarpid -i test.264 >zarpid.txt 2>&1");
  EXPECT_TRUE(zartest::read_text(dir_ + "/zarpidV0.0000.yuv") == recon)
      << "zarpid's pictures differ from the reconstruction";
  // Skipped and direct macroblocks were coded; ffmpeg saw direct ones.
  std::istringstream in(zartest::read_text(dir_ + "/counts.txt"));
  Counts n{};
  in >> n.skip >> n.direct >> n.unusable;
  EXPECT_GT(n.skip, 0);
  EXPECT_GT(n.direct, 0);
  run("ffmpeg -hide_banner -nostdin -debug mb_type -i test.264 -f null - >types.txt 2>&1");
  // The rows of type marks, one line per macroblock row.
  std::string grid;
  std::istringstream lines(zartest::read_text(dir_ + "/types.txt"));
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("] ");
    if (line.rfind("[h264", 0) != 0 || at == std::string::npos) continue;
    const std::string row = line.substr(at + 2);
    if (!row.empty() && row.find_first_not_of("PAiIdDgGS><X-|+ =?") == std::string::npos)
      grid += row + "\n";
  }
  EXPECT_NE(grid.find_first_of("dD"), std::string::npos) << "no direct macroblock in\n" << grid;
  EXPECT_NE(grid.find('S'), std::string::npos) << "no skipped macroblock in\n" << grid;
}

INSTANTIATE_TEST_SUITE_P(
    Cavlc, DirectStreams,
    ::testing::Values(StreamCase{"Temporal", {"DirectModeType=0"}},
                      StreamCase{"Spatial", {"DirectModeType=1"}},
                      StreamCase{"Temporal4x4", {"DirectModeType=0", "DirectInferenceFlag=0"}},
                      StreamCase{"Spatial4x4", {"DirectModeType=1", "DirectInferenceFlag=0"}},
                      StreamCase{"TemporalFields", {"DirectModeType=0", "PicInterlace=1"}},
                      StreamCase{"SpatialFields", {"DirectModeType=1", "PicInterlace=1"}},
                      StreamCase{"SpatialMbaff", {"DirectModeType=1", "MbInterlace=1"}},
                      StreamCase{"SpatialMbaffAdaptive", {"DirectModeType=1", "MbInterlace=2"}},
                      StreamCase{"SpatialCabac", {"DirectModeType=1", "SymbolMode=1"}},
                      StreamCase{"TemporalCabac", {"DirectModeType=0", "SymbolMode=1"}}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

}  // namespace
