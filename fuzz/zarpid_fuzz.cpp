// libFuzzer target: each input is a bitstream file that the decoder's own
// entry decodes, with the file format set by FUZZ_FILE_FORMAT (0 Annex B,
// 1 RTP). Exits unwind to here; the decoder's shut-down then releases what
// the run still holds, so one process runs any number of inputs.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "decoder.h"
#include "fatal.h"
#include "mbuffer.h"

#ifndef FUZZ_FILE_FORMAT
#define FUZZ_FILE_FORMAT 0
#endif
#define FUZZ_TEXT2(x) #x
#define FUZZ_TEXT(x) FUZZ_TEXT2(x)
#define FUZZ_FORMAT_TEXT FUZZ_TEXT(FUZZ_FILE_FORMAT)

namespace {

std::string work_dir;
std::string input_name;
std::string texture_item;
std::string depth_item;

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

bool write_input(const uint8_t* data, size_t size) {
  const int fd = open(input_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zarpid_fuzz.XXXXXX";
  if (!mkdtemp(pattern.data())) {
    perror("zarpid_fuzz: mkdtemp");
    abort();
  }
  work_dir = pattern;
  atexit(remove_work_dir);
  input_name = work_dir + "/input.bin";
  texture_item = "OutputFileForTexture=" + work_dir + "/texture.yuv";
  depth_item = "OutputFileForDepth=" + work_dir + "/depth.yuv";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!write_input(data, size)) {
    perror("zarpid_fuzz: writing the input");
    abort();
  }
  char format_item[] = "FileFormat=" FUZZ_FORMAT_TEXT;
  // Each -p parse copies the whole parameter image: the switches come last.
  char* argv[] = {(char*)"zarpid", (char*)"-d", (char*)"null", (char*)"-p", format_item,
                  (char*)"-p", (char*)"OutputRecYUVFile=1", (char*)"-p",
                  (char*)"DisplayDecParams=0", (char*)"-p", texture_item.data(), (char*)"-p",
                  depth_item.data(), (char*)"-i", input_name.data(), (char*)"-s", nullptr};
  const int argc = (int)(sizeof argv / sizeof argv[0]) - 1;
  try {
    zarpid_main(argc, argv);
  } catch (const ProcessExit&) {
    try {
      stop_decoder();
    } catch (const ProcessExit& e) {
      fprintf(stderr, "zarpid_fuzz: shut-down after an exit ended with code %d\n", e.code);
      abort();
    }
  }
  // Buffers kept past the shut-down would carry one input's state into the next.
  if (pooled_picture_count() != 0) {
    fprintf(stderr, "zarpid_fuzz: the shut-down left %d pictures in the pool\n",
            pooled_picture_count());
    abort();
  }
  return 0;
}
