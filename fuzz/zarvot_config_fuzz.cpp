// libFuzzer target: each input is the encoder's texture configuration file
// (and, when it asks for 3D-video coding, its depth configuration file too),
// read by the encoder's own configuration passes. Exits unwind to here and
// the records are released before the next input.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "configure.h"
#include "fatal.h"
#include "global.h"
#include "setup.h"

namespace {

std::string work_dir;
std::string config_name;

void remove_work_dir() {
  if (work_dir.empty()) return;
  if (DIR* d = opendir(work_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") unlink((work_dir + "/" + name).c_str());
    }
    closedir(d);
  }
  rmdir(work_dir.c_str());
}

bool write_file(const char* name, const uint8_t* data, size_t size) {
  const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += (size_t)n;
  }
  close(fd);
  return done == size;
}

void release_encoder() {
  if (!p_Enc) return;
  if (p_Enc->p_Vid) free_video_params(p_Enc->p_Vid);
  if (p_Enc->p_VidDepth) free_video_params(p_Enc->p_VidDepth);
  release_input_params(p_Enc->p_Inp);
  release_input_params(p_Enc->p_InpDepth);
  free(p_Enc);
  p_Enc = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zarvot_config_fuzz.XXXXXX";
  if (!mkdtemp(pattern.data())) {
    perror("zarvot_config_fuzz: mkdtemp");
    abort();
  }
  work_dir = pattern;
  atexit(remove_work_dir);
  config_name = work_dir + "/fuzz.cfg";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!write_file(config_name.c_str(), data, size)) {
    perror("zarvot_config_fuzz: writing the input");
    abort();
  }
  // File names inside the configuration are taken relative to the current
  // folder, which fuzz.sh makes a scratch folder.
  char* argv[] = {(char*)"zarvot", (char*)"-d", config_name.data(), (char*)"-depd",
                  config_name.data(), nullptr};
  const int argc = 5;
  try {
    alloc_encoder(&p_Enc);
    Configure(p_Enc->p_Vid, p_Enc->p_Inp, argc, argv, 0);
    if (p_Enc->p_Inp->ThreeDVCoding) {
      link_components(p_Enc);
      Configure(p_Enc->p_VidDepth, p_Enc->p_InpDepth, argc, argv, 1);
    }
  } catch (const ProcessExit&) {
  }
  release_encoder();
  return 0;
}
