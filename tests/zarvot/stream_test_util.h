// The harness of the encoder's stream tests: a temporary folder with
// generated samples, the encoder run in a child process with a test decision
// installed as the slices' choose_mb_mode, the decoders (ffmpeg, zarpid) and
// the comparison of their pictures with the encoder's reconstruction.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "global.h"
#include "standins.h"
#include "test_util.h"

int zarvot_main(int argc, char** argv);

namespace zartest {

// The configuration the stream tests start from.
inline constexpr const char* kStreamTestConfig = ZAR_SOURCE_DIR "/tests/zarvot/data/encoder_texture.cfg";

inline bool have_peer(const char* name) {
  return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The items of a followed by those of b.
inline std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline bool has_item(const std::vector<std::string>& items, const std::string& item) {
  for (const std::string& i : items)
    if (i == item) return true;
  return false;
}

// Source and original picture size.
inline std::vector<std::string> size_items(int width, int height) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  return {"SourceWidth=" + w, "SourceHeight=" + h, "OriginalWidth=" + w, "OriginalHeight=" + h};
}

// Deblocking off in every slice type, reference or not.
inline std::vector<std::string> deblocking_off_items() {
  std::vector<std::string> items;
  for (const char* t : {"I", "P", "B", "SP", "SI"})
    for (const char* r : {"Ref", "NRef"}) items.push_back(std::string("DFDisable") + r + t + "Slice=1");
  return items;
}

inline size_t first_difference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

// Names parameterised cases by their `name` member.
struct CaseName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    return info.param.name;
  }
};

// Runs `zarvot -d config -p item ...` in a child process working in dir,
// with `decision` as the slices' inter decision; `at_exit` runs in the child
// after the encoder (to write what the decision found). The encoder's
// standard output goes to encoder.txt, its errors to encoder_err.txt. True
// on exit 0, a test failure otherwise.
inline bool run_encoder(const std::string& dir, const std::string& config,
                        const std::vector<std::string>& items, void (*decision)(Macroblock*),
                        const std::function<void()>& at_exit = {}) {
  std::vector<std::string> args = {"zarvot", "-d", config};
  for (const std::string& item : items) {
    args.push_back("-p");
    args.push_back(item);
  }
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(101);
    if (!freopen("encoder.txt", "w", stdout) || !freopen("encoder_err.txt", "w", stderr)) _exit(102);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (decision) inter_mb_decision_test_seam = decision;
    const int rc = zarvot_main((int)argv.size() - 1, argv.data());
    fflush(stdout);
    if (at_exit) at_exit();
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  EXPECT_TRUE(ok) << "zarvot status " << status << ": "
                  << read_text(dir + "/encoder_err.txt").substr(0, 400)
                  << read_text(dir + "/encoder.txt").substr(0, 400);
  return ok;
}

// A temporary folder for one stream test, with the encoder, the decoders
// and the comparisons working in it.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("zarvot_stream"); }
  void TearDown() override { remove_dir(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string read(const std::string& name) const { return read_text(path(name)); }
  // The exit status of a shell command run in the folder.
  int shell(const std::string& cmd) const { return system(("cd '" + dir_ + "' && " + cmd).c_str()); }

  void require_ffmpeg() { ASSERT_TRUE(have_peer("ffmpeg")) << "ffmpeg is not installed"; }
  // zargen's sample of `frames` pictures, format "400", "420", "422" or "444".
  void generate(int width, int height, const char* format, int frames, const std::string& out) {
    ASSERT_EQ(shell(ZAR_BIN_DIR "/tools/zargen yuv --width " + std::to_string(width) + " --height " +
                    std::to_string(height) + " --format " + format + " --frames " +
                    std::to_string(frames) + " --out " + out + " >/dev/null"),
              0);
  }

  bool encode(const std::vector<std::string>& items, void (*decision)(Macroblock*),
              const std::function<void()>& at_exit = {}, const std::string& config = kStreamTestConfig) {
    return run_encoder(dir_, config, items, decision, at_exit);
  }

  // The encoder's reconstruction of a view.
  std::string reconstruction(int view = 0) const { return read("recV" + std::to_string(view) + ".0000.yuv"); }
  // ffmpeg's pictures of test.264; with `silent` ffmpeg warns of nothing.
  std::string decode_ffmpeg(const std::string& pix_fmt = "yuv420p", bool silent = true) {
    EXPECT_EQ(shell("ffmpeg -y -hide_banner -nostdin -loglevel warning -threads 1 -i test.264 -f rawvideo "
                    "-pix_fmt " + pix_fmt + " ffmpeg.yuv 2>ffmpeg.txt"),
              0)
        << read("ffmpeg.txt");
    if (silent) {
      EXPECT_EQ(read("ffmpeg.txt"), "");
    }
    return read("ffmpeg.yuv");
  }
  // zarpid's pictures of test.264 (view 0; the others by zarpid_view).
  std::string decode_zarpid(const std::string& options = "") {
    EXPECT_EQ(shell(ZAR_BIN_DIR "/zarpid/zarpid -d null -s " + options +
                    " -p OutputRecYUVFile=1 -p OutputFileForTexture=zarpid -i test.264 >zarpid.txt 2>&1"),
              0)
        << read("zarpid.txt").substr(0, 400);
    return zarpid_view(0);
  }
  std::string zarpid_view(int view) { return read("zarpidV" + std::to_string(view) + ".0000.yuv"); }

  // Byte-exact pictures.
  static void expect_same(const std::string& got, const std::string& expected, const std::string& who) {
    EXPECT_EQ(got.size(), expected.size()) << who;
    EXPECT_TRUE(got == expected) << who << "'s pictures differ from the reconstruction at byte "
                                 << first_difference(got, expected) << " of " << expected.size();
  }
  // ffmpeg (silent) and, when asked, zarpid decode test.264 to exactly the
  // reconstruction.
  void expect_decoded_as_reconstruction(const std::string& pix_fmt, bool zarpid, bool silent = true) {
    const std::string recon = reconstruction();
    ASSERT_FALSE(recon.empty()) << "no reconstruction";
    expect_same(decode_ffmpeg(pix_fmt, silent), recon, "ffmpeg");
    if (zarpid) expect_same(decode_zarpid(), recon, "zarpid");
  }

  // ffmpeg's macroblock-type marks of test.264, a line per macroblock row.
  std::string mb_type_grid() {
    EXPECT_EQ(shell("ffmpeg -hide_banner -nostdin -debug mb_type -i test.264 -f null - >types.txt 2>&1"), 0);
    std::string grid;
    std::istringstream lines(read("types.txt"));
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find("] ");
      if (line.rfind("[h264", 0) != 0 || at == std::string::npos) continue;
      const std::string row = line.substr(at + 2);
      if (!row.empty() && row.find_first_not_of("PAiIdDgGS><X-|+ =?") == std::string::npos)
        grid += row + "\n";
    }
    return grid;
  }

  std::string dir_;
};

}  // namespace zartest
