// The rate-distortion decision with early exits: the border-activity test
// of the held-back intra pass, the slice coder's application of a decision
// that applies itself, and, in real streams, the early skip (fewer trial
// codings on a panning picture, both macroblocks of MBAFF pairs) and the
// start of a forced-intra macroblock in a P slice.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "global.h"
#include "mb_access.h"
#include "mode_decision.h"
#include "rdopt.h"
#include "slice.h"
#include "slice_loop.h"
#include "standins.h"
#include "test_util.h"

// The encoder's entry point. encode_watched calls it in a forked child, and its return value
// becomes that child's exit status.
int zarvot_main(int argc, char** argv);

namespace {

// --- A decision that applies itself ---

int g_applied = 0;
// Takes the place of the slice's apply function and leaves the macroblock as it is, so g_applied
// shows whether apply_pending_mb_decision reached it.
void count_apply(Macroblock*) { ++g_applied; }

TEST(SelfApplyingDecision, SliceCoderAppliesOnlyADecisionThatDidNotApplyItself) {
  for (int itself = 0; itself < 2; ++itself) {
    // calloc leaves each field the test does not set at 0 or null, and free is the matching
    // deleter.
    std::unique_ptr<InputParams, decltype(&free)> inp{(InputParams*)calloc(1, sizeof(InputParams)), free};
    std::unique_ptr<VideoParams, decltype(&free)> vid{(VideoParams*)calloc(1, sizeof(VideoParams)), free};
    Slice slice{};
    RdoWorkspace rdo{};
    Macroblock mb{};
    vid->p_Inp = inp.get();
    slice.p_Vid = vid.get();
    slice.p_Inp = inp.get();
    slice.slice_type = P_SLICE;
    slice.p_RDO = &rdo;
    slice.apply_best_mb_decision_fn = count_apply;
    slice.decision_applies_itself = itself;
    mb.cur_slice = &slice;
    mb.p_Vid = vid.get();
    mb.p_Inp = inp.get();
    mb.decided_mode = MB_I16x16;
    // The counter is global: without this reset the second pass would still see the 1 counted in
    // the first.
    g_applied = 0;
    apply_pending_mb_decision(&mb);
    EXPECT_EQ(g_applied, itself ? 0 : 1) << "applies itself " << itself;
    // The QP settlement belongs to the application too.
    EXPECT_EQ(mb.delta_qp_present, itself ? 0 : 1) << "applies itself " << itself;
  }
}

// --- Border activity ---

// 3 x 3 macroblocks of 4:2:0 planes, source and reconstruction; the
// neighbour lookup of a frame with a switch for the left and up neighbours.
bool g_left_available = true, g_up_available = true;

// Fails a neighbour for a cleared switch or for a position left of or above the picture; the right
// and bottom edges are not checked. The coordinates are filled in even when the neighbour is
// unavailable.
void bench_neighbour(Macroblock* mb, int xN, int yN, const int mb_size[2], NeighbourPosition* pos) {
  const bool left = xN < 0, up = yN < 0;
  pos->available = (!left || g_left_available) && (!up || g_up_available) &&
                   mb->mb_pos_x + (left ? -1 : 0) >= 0 && mb->mb_pos_y + (up ? -1 : 0) >= 0;
  // For macroblock (1, 1) with 16 x 16 luma, xN = -1 gives 16 - 1 = 15, the column just left of
  // the macroblock.
  pos->x_in_pic = (int16_t)(mb->mb_pos_x * mb_size[0] + xN);
  pos->y_in_pic = (int16_t)(mb->mb_pos_y * mb_size[1] + yN);
}

// The members point into each other: rows into samples, the picture into rows and chroma_planes,
// the macroblock at the slice. A bench therefore has to stay where it was constructed.
struct BorderBench {
  // With 3 x 3 macroblocks, (1, 1) is the one macroblock that touches no picture edge.
  static constexpr int kMbs = 3;
  std::unique_ptr<InputParams, decltype(&free)> inp{(InputParams*)calloc(1, sizeof(InputParams)), free};
  std::unique_ptr<VideoParams, decltype(&free)> vid{(VideoParams*)calloc(1, sizeof(VideoParams)), free};
  std::unique_ptr<StorablePicture, decltype(&free)> pic{
      (StorablePicture*)calloc(1, sizeof(StorablePicture)), free};
  Slice slice{};
  Macroblock mb{};
  std::vector<imgpel> samples[6];  // source Y U V, reconstruction Y U V
  std::vector<imgpel*> rows[6];

  BorderBench() {
    for (int k = 0; k < 6; ++k) {
      // Indices 0 and 3 are the luma planes, 48 x 48 samples; the other four are chroma, 24 x 24.
      const int n = k % 3 == 0 ? 16 * kMbs : 8 * kMbs;
      // Source and reconstruction start out equal, so activity comes from what a test changes
      // afterwards.
      samples[k].assign((size_t)n * n, 100);
      // The row pointers are taken after assign has given the plane its final size; resizing
      // samples later would leave them dangling.
      for (int y = 0; y < n; ++y) rows[k].push_back(&samples[k][(size_t)y * n]);
    }
    vid->p_Inp = inp.get();
    vid->PicWidthInMbs = kMbs;
    vid->PicSizeInMbs = kMbs * kMbs;
    vid->colour_format = YUV420;
    vid->MbWidthC = vid->MbHeightC = 8;
    vid->get_neighbour_position_fn = bench_neighbour;
    vid->current_source_plane = vid->source_plane[0] = rows[0].data();
    vid->source_plane[1] = rows[1].data();
    vid->source_plane[2] = rows[2].data();
    imgpel** chroma[2] = {rows[4].data(), rows[5].data()};
    // imgUV keeps a pointer to this array, so it has to be a member: the local chroma array is
    // gone once the constructor returns.
    chroma_planes[0] = chroma[0];
    chroma_planes[1] = chroma[1];
    pic->imgY = pic->active_plane = rows[3].data();
    pic->imgUV = chroma_planes;
    vid->recon_picture = pic.get();
    slice.p_Vid = vid.get();
    slice.p_Inp = inp.get();
    mb.cur_slice = &slice;
    mb.p_Vid = vid.get();
    mb.p_Inp = inp.get();
    at(1, 1);
    // An earlier test may have left a switch off. A test that wants a neighbour missing must clear
    // the switch after constructing the bench.
    g_left_available = g_up_available = true;
  }
  // Sets the macroblock, luma and chroma positions together, with the source rows equal to the
  // picture rows. Changing one alone would make source and reconstruction refer to different
  // places.
  void at(int x, int y) {
    mb.mb_pos_x = (int16_t)x, mb.mb_pos_y = (int16_t)y;
    mb.luma_x = (int16_t)(16 * x), mb.luma_y = mb.src_luma_row = (int16_t)(16 * y);
    mb.chroma_x = (int16_t)(8 * x), mb.chroma_y = mb.src_chroma_row = (int16_t)(8 * y);
  }
  // The reconstruction above and left of macroblock (1, 1) differs from the
  // source by `step` in luma and chroma.
  void border(int step) {
    // n is both the macroblock size in the plane and the offset of macroblock (1, 1), so n - 1 is
    // the line just outside it: row and column 15 in luma, 7 in chroma.
    for (int k = 3; k < 6; ++k) {
      const int n = k == 3 ? 16 : 8;
      for (int i = 0; i < n; ++i) {
        // The two sides move in opposite directions, 108 above and 92 on the left for a step of 8.
        // Signed differences would cancel out; the expected sum needs absolute ones.
        rows[k][n - 1][n + i] = (imgpel)(100 + step);  // above
        rows[k][n + i][n - 1] = (imgpel)(100 - step);  // left
      }
    }
  }
  // The check gets its coefficient cost from decision_costs[2]. The flag starts at 0, so a
  // returned 1 was set by the check.
  int flag_for(distblk coefficient_cost) {
    mb.decision_costs[2] = coefficient_cost;
    int flag = 0;
    check_mb_border_activity(&mb, &flag);
    return flag;
  }
  imgpel** chroma_planes[2];
};

TEST(BorderActivity, SumsTheLumaAndChromaBordersAgainstTheCoefficientCost) {
  BorderBench b;
  b.border(8);
  // 32 luma and 2 x 16 chroma samples differ by 8: 512 / 64.
  EXPECT_DOUBLE_EQ(mb_border_activity(&b.mb), 8.0);
  // A strong border raises the flag against a small coefficient cost.
  EXPECT_EQ(b.flag_for(8 * 384), 1);
  // The limit is inclusive: with activity 8, a cost of 3072 still raises the flag and 3073 does
  // not.
  EXPECT_EQ(b.flag_for(8 * 384 + 1), 0);
  // Only the border samples count.
  b.rows[3][20][20] = 0;
  // Both changed samples lie inside macroblock (1, 1), which spans 16 to 31, and off its first row
  // and column, so the sum must stay at 8.
  b.rows[0][17][17] = 250;
  EXPECT_DOUBLE_EQ(mb_border_activity(&b.mb), 8.0);
}

TEST(BorderActivity, EdgeMacroblocksAndMissingNeighboursGiveNoActivity) {
  struct Case {
    int x, y;
    bool left, up;
    const char* what;
  } cases[] = {
      {2, 1, true, true, "last column"},
      {1, 2, true, true, "last row"},
      {0, 1, true, true, "first column (no left neighbour)"},
      {1, 0, true, true, "first row (no up neighbour)"},
      {1, 1, false, true, "left neighbour unavailable"},
      {1, 1, true, false, "up neighbour unavailable"},
  };
  for (const Case& c : cases) {
    BorderBench b;
    // The reconstruction becomes 0 against a source of 100, so a result of 0 can't come from
    // matching samples.
    for (int k = 3; k < 6; ++k)
      for (imgpel& v : b.samples[k]) v = 0;  // every border would be strong
    b.at(c.x, c.y);
    // Set after the bench is built, because its constructor turns both switches back on.
    g_left_available = c.left, g_up_available = c.up;
    EXPECT_DOUBLE_EQ(mb_border_activity(&b.mb), 0.0) << c.what;
    // The intra modes wait only when the best mode has no coefficient cost.
    EXPECT_EQ(b.flag_for(1), 0) << c.what;
    EXPECT_EQ(b.flag_for(0), 1) << c.what;
  }
  g_left_available = g_up_available = true;
}

// --- Streams ---

struct Watch {
  // The child fills g_watch and the parent reads the numbers back from a file. p_mbs and p_skips
  // leave out forced macroblocks, while trials covers each macroblock that passes through
  // watching_decision.
  int p_mbs = 0, p_skips = 0, trials = 0;
  // Split by the lowest bit of mb_addr: in an MBAFF pair the top macroblock has the even address
  // and the bottom one the odd.
  int early_top = 0, early_bottom = 0;
  int forced = 0, forced_fresh = 0;
} g_watch;

// Trials of the current macroblock, set back to 0 before each decision.
int g_mb_trials = 0;
bool g_forced_pending = false;
MbDistortionFn g_real_distortion = nullptr;
SetModesAndRefsFn g_real_set_modes = nullptr;

// Counts one trial coding per call, then forwards to the saved function so that the decision gets
// its real result.
distblk counting_distortion(Macroblock* mb) {
  ++g_mb_trials;
  return g_real_distortion(mb);
}

// The first trial of a forced-intra macroblock sees the main loop's start.
void watching_set_modes(Macroblock* mb, int mode) {
  if (g_forced_pending) {
    g_forced_pending = false;
    // No motion-stage trial before: the first is an intra mode.
    g_watch.forced_fresh += mb->decision_costs[0] == INT_MAX && mb->decided_mode == 0 &&
                            mode >= MB_I4x4 && mode != MB_VSP;
  }
  g_real_set_modes(mb, mode);
}

// Wraps the real decision: it hooks the slice's distortion and mode-setting functions, runs
// choose_mb_mode_rd_fast, then judges the result by the macroblock type and the number of trials.
void watching_decision(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* v = mb->p_Vid;
  // The watched decision applies itself, as installed.
  s->decision_applies_itself = 1;
  // The comparison keeps the wrapper from being saved as the real function, which would make it
  // call itself without end. Checking at each macroblock also catches a slice whose pointers were
  // set again.
  if (s->mb_distortion != counting_distortion) {
    g_real_distortion = s->mb_distortion;
    s->mb_distortion = counting_distortion;
  }
  if (s->set_modes_and_refs != watching_set_modes) {
    g_real_set_modes = s->set_modes_and_refs;
    s->set_modes_and_refs = watching_set_modes;
  }
  const bool p = s->slice_type == P_SLICE;
  // Forced means a P macroblock in the current refresh row, provided that row differs from the
  // previous refresh row.
  const bool forced = p && mb->mb_pos_y == v->intra_refresh_row &&
                      v->intra_refresh_row != v->previous_intra_refresh_row;
  g_watch.forced += forced;
  // Armed just before the decision and cleared right after it, so a mode set outside the decision
  // is not taken for the first trial.
  g_forced_pending = forced;
  g_mb_trials = 0;
  choose_mb_mode_rd_fast(mb);
  g_forced_pending = false;
  g_watch.trials += g_mb_trials;
  if (p && !forced) {
    ++g_watch.p_mbs;
    g_watch.p_skips += mb->mb_type == MB_COPY;
    // An early skip codes the 16x16 trial only.
    if (mb->mb_type == MB_COPY && g_mb_trials == 1) ++((mb->mb_addr & 1) ? g_watch.early_bottom : g_watch.early_top);
  }
}

// Runs a whole encode in a child process, with its own copy of the globals. Each call therefore
// starts from zero counts, and a crash in the encoder shows up as a failed expectation.
Watch encode_watched(const std::string& dir, const std::vector<std::string>& items) {
  std::vector<std::string> args = {
      "zarvot", "-d", ZAR_SOURCE_DIR "/tests/zarvot/data/encoder_texture.cfg",
      "-p", "InputFile=in.yuv", "-p", "GenerateSEIMessage=0", "-p", "IntraPeriod=0",
      "-p", "SourceWidth=176", "-p", "SourceHeight=144", "-p", "OriginalWidth=176",
      "-p", "OriginalHeight=144", "-p", "OutputFile=test.264", "-p", "ReconFile1=rec.yuv",
      "-p", "FramesToBeEncoded=4", "-p", "SearchMode=0", "-p", "Transform8x8Mode=0",
      "-p", "SearchRange=8", "-p", "ProfileIDC=77", "-p", "RDOptimization=2",
      "-p", "SymbolMode=0"};
  for (const std::string& item : items) {
    args.push_back("-p");
    args.push_back(item);
  }
  // Text still buffered at the fork would exist in both processes and be printed twice.
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    // _exit leaves without running the exit handlers inherited from the test program. Codes 101
    // and 102 tell a failed setup step apart.
    if (chdir(dir.c_str()) != 0) _exit(101);
    if (!freopen("encoder.txt", "w", stdout) || !freopen("encoder_err.txt", "w", stderr)) _exit(102);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must not change from here on. The closing
    // null is left out of the argument count.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    standin_inter_mb_decision = watching_decision;
    const int rc = zarvot_main((int)argv.size() - 1, argv.data());
    // _exit does not flush stdio, so the file has to be closed before it. The order of the seven
    // numbers must match the extraction in the parent.
    if (FILE* f = fopen("watch.txt", "w")) {
      fprintf(f, "%d %d %d %d %d %d %d\n", g_watch.p_mbs, g_watch.p_skips, g_watch.trials,
              g_watch.early_top, g_watch.early_bottom, g_watch.forced, g_watch.forced_fresh);
      fclose(f);
    }
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal fails WIFEXITED, so a crash is reported as well as a nonzero exit
  // code.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << zartest::read_text(dir + "/encoder_err.txt").substr(0, 400);
  Watch w;
  std::istringstream in(zartest::read_text(dir + "/watch.txt"));
  in >> w.p_mbs >> w.p_skips >> w.trials >> w.early_top >> w.early_bottom >> w.forced >>
      w.forced_fresh;
  return w;
}

// A smooth picture panning one sample to the left per frame, flat chroma.
void write_panning(const std::string& dir) {
  constexpr int kWidth = 176, kHeight = 144;
  std::string yuv;
  // Four frames, as FramesToBeEncoded asks. Sample x of frame n equals sample x + 1 of frame n -
  // 1, and the luma stays within 68 to 188, so nothing clips.
  for (int n = 0; n < 4; ++n) {
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        yuv += (char)(int)(128 + 60 * std::sin((x + n) / 9.0) * std::cos(y / 13.0));
    // Both chroma planes in one go: 2 x 88 x 72 = 12672 samples.
    yuv.append(2 * (kWidth / 2) * (kHeight / 2), (char)128);
  }
  zartest::write_text(dir + "/in.yuv", yuv);
}

TEST(EarlySkipStreams, MostPanningMacroblocksSkipWithFewerTrials) {
  const std::string dir = zartest::make_temp_dir("zarvot_rdo2");
  write_panning(dir);
  // The two encodes share the input and differ in EarlySkipEnable alone, so their trial counts can
  // be compared.
  const Watch without = encode_watched(dir, {"EarlySkipEnable=0"});
  const Watch with = encode_watched(dir, {"EarlySkipEnable=1"});
  ASSERT_GT(with.p_mbs, 0);
  EXPECT_EQ(with.p_mbs, without.p_mbs);
  // Multiplying avoids integer division: more than half of the macroblocks must skip, and on the
  // next line more than a quarter must do so after a single trial.
  EXPECT_GT(2 * with.p_skips, with.p_mbs) << with.p_skips << " skips of " << with.p_mbs;
  EXPECT_GT(4 * (with.early_top + with.early_bottom), with.p_mbs);
  EXPECT_EQ(without.early_top + without.early_bottom, 0);
  EXPECT_LT(with.trials, without.trials);
  zartest::remove_dir(dir);
}

TEST(EarlySkipStreams, BothMacroblocksOfMbaffPairsSkipEarly) {
  const std::string dir = zartest::make_temp_dir("zarvot_rdo2_mbaff");
  write_panning(dir);
  const Watch w = encode_watched(dir, {"EarlySkipEnable=1", "MbInterlace=2"});
  EXPECT_GT(w.early_top, 0);
  EXPECT_GT(w.early_bottom, 0);
  zartest::remove_dir(dir);
}

TEST(EarlySkipStreams, ForcedIntraMacroblocksOfPSlicesStartFromNoBestMode) {
  const std::string dir = zartest::make_temp_dir("zarvot_rdo2_forced");
  write_panning(dir);
  for (const char* selective : {"SelectiveIntraEnable=0", "SelectiveIntraEnable=1"}) {
    const Watch w = encode_watched(dir, {"MbLineIntraUpdate=1", "EarlySkipEnable=1", selective});
    EXPECT_GT(w.forced, 0) << selective;
    // Equality means that each forced macroblock began with an intra trial and no earlier best
    // mode. The check above keeps 0 == 0 from passing.
    EXPECT_EQ(w.forced_fresh, w.forced) << selective;
  }
  zartest::remove_dir(dir);
}

}  // namespace
