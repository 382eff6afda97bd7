// Small helpers for the decoder tests: scratch directories and files, and
// pointer rows over flat sample arrays.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zartest {

// A fresh directory under /tmp, removed with its files at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/zarpid_test_XXXXXX";
    const char* d = mkdtemp(tmpl);
    path_ = d ? d : "/tmp";
  }
  ~ScratchDir() {
    const std::string cmd = "rm -rf '" + path_ + "'";
    if (path_ != "/tmp") (void)!system(cmd.c_str());
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs the test body in a directory of its own (the configuration reader
// looks for decoder.cfg in the working directory).
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    old_ = getcwd(buf, sizeof buf) ? buf : ".";
    (void)!chdir(dir.c_str());
  }
  ~ScopedCwd() { (void)!chdir(old_.c_str()); }

 private:
  std::string old_;
};

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

inline void write_text(const std::string& path, const std::string& text) {
  write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Pointer rows over a flat vector, as the decoder's 2-D arrays are laid out.
template <typename T>
struct Rows {
  std::vector<T> data;
  std::vector<T*> rows;
  void make(int h, int w, T fill = T{}) {
    data.assign((size_t)h * w, fill);
    rows.resize(h);
    for (int j = 0; j < h; ++j) rows[j] = &data[(size_t)j * w];
  }
  T** get() { return rows.data(); }
};

// Whether a picture parameter set of the Annex B file selects CABAC: its
// first bit after the two identifiers (exp-Golomb codes, read past the
// emulation prevention bytes).
inline bool stream_has_cabac_pps(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  std::vector<uint8_t> data;
  for (int c; (c = fgetc(f)) != EOF;) data.push_back((uint8_t)c);
  fclose(f);
  for (size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] || data[i + 1] || data[i + 2] != 1 || (data[i + 3] & 0x1f) != 8) continue;
    std::vector<uint8_t> rbsp;
    for (size_t k = i + 4, zeros = 0; k < data.size() && rbsp.size() < 16; ++k) {
      if (zeros >= 2 && data[k] == 3) {
        zeros = 0;
        continue;
      }
      rbsp.push_back(data[k]);
      zeros = data[k] ? 0 : zeros + 1;
    }
    size_t pos = 0;
    auto bit = [&]() {
      if (pos >= 8 * rbsp.size()) return 1;
      const int b = (rbsp[pos / 8] >> (7 - pos % 8)) & 1;
      ++pos;
      return b;
    };
    auto skip_ue = [&]() {
      int zeros = 0;
      while (!bit() && zeros < 32) ++zeros;
      for (int z = 0; z < zeros; ++z) bit();
    };
    skip_ue();
    skip_ue();
    if (bit()) return true;
  }
  return false;
}

}  // namespace zartest
