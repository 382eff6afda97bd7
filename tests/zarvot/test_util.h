// Scaffolding shared by the encoder's tests: temporary folders and files,
// regex quoting, a pseudo-random generator, bit buffers and readers, the
// macroblock position table, picture formats, a small valid configuration,
// the start-up and release of the global encoder, and a hand-made component
// with a reference buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "global.h"
#include "mbuffer.h"
#include "setup.h"

namespace zartest {

// ---------------------------------------------------------------------------
// Files and texts
// ---------------------------------------------------------------------------

// A fresh folder <prefix>_XXXXXX in the test temporary folder; empty (and a
// failure) when none could be made.
inline std::string make_temp_dir(const std::string& prefix) {
  const std::string tmpl = ::testing::TempDir() + prefix + "_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const bool made = mkdtemp(buf.data()) != nullptr;
  EXPECT_TRUE(made) << "mkdtemp " << tmpl;
  return made ? std::string(buf.data()) : std::string();
}

// Removes a folder and everything in it.
inline void remove_dir(const std::string& dir) {
  const std::string cmd = "rm -rf '" + dir + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
}

// The whole file; empty when it cannot be read.
inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Escapes a literal text for a death-test pattern.
inline std::string literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (strchr("\\^$.|?*+()[]{}", c)) out += '\\';
    out += c;
  }
  return out;
}

// "NAME = first first+1 ..." with `count` values and a line end, as the
// scaling-matrix and offset files hold them.
inline std::string list_text(const char* name, int count, int first, const char* sep = " ") {
  std::string s = std::string(name) + " =";
  for (int k = 0; k < count; ++k) {
    s += k ? sep : " ";
    s += std::to_string(first + k);
  }
  return s + "\n";
}

// Deterministic pseudo-random values.
struct Lcg {
  uint32_t x;
  explicit Lcg(uint32_t seed) : x(seed) {}
  int next(int lo, int hi) {  // in [lo, hi]
    x = x * 1664525u + 1013904223u;
    return lo + (int)((x >> 8) % (uint32_t)(hi - lo + 1));
  }
};

// ---------------------------------------------------------------------------
// Bits
// ---------------------------------------------------------------------------

// A bit buffer for the writers.
struct BitBuffer {
  std::vector<byte> data;
  Bitstream bs{};
  explicit BitBuffer(int size = 256) : data(size) {
    bs.buffer_size = size;
    bs.free_bits = 8;
    bs.streamBuffer = data.data();
  }
  BitBuffer(const BitBuffer&) = delete;
  BitBuffer& operator=(const BitBuffer&) = delete;
  // The bits written so far as '0' and '1'.
  std::string bits() const {
    std::string s;
    for (int i = 0; i < bs.byte_pos; ++i)
      for (int b = 7; b >= 0; --b) s += ((data[i] >> b) & 1) ? '1' : '0';
    for (int b = 7 - bs.free_bits; b >= 0; --b) s += ((bs.current_byte >> b) & 1) ? '1' : '0';
    return s;
  }
};

// The RBSP of a NAL unit payload: each 00 00 03 loses its 03.
inline std::vector<uint8_t> remove_emulation_prevention(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = data[i];
    if (zeros == 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}
inline std::vector<uint8_t> remove_emulation_prevention(const std::vector<uint8_t>& payload) {
  return remove_emulation_prevention(payload.data(), payload.size());
}

// Reads the first `bits` bits of the data, most significant bit first; bits
// past them read as 0 and mark an overrun.
class BitReader {
 public:
  BitReader(std::vector<uint8_t> data, int64_t bits) : data_(std::move(data)), bits_(bits) {}
  explicit BitReader(std::vector<uint8_t> data)
      : data_(std::move(data)), bits_(8 * (int64_t)data_.size()) {}
  uint32_t u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  uint32_t ue() {
    int zeros = 0;
    while (bit() == 0 && zeros < 32) ++zeros;
    return (uint32_t)(((uint64_t)1 << zeros) - 1 + u(zeros));
  }
  int32_t se() {
    const uint32_t k = ue();
    return k & 1 ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
  }
  int64_t pos() const { return pos_; }
  int64_t left() const { return bits_ - pos_; }
  bool overrun() const { return pos_ > bits_; }
  // The stop bit followed by zero bits up to the end of the last byte.
  bool only_trailing_bits_left() const {
    int64_t p = pos_;
    if (p >= bits_ || !peek(p)) return false;
    for (++p; p < bits_; ++p)
      if (peek(p)) return false;
    return bits_ - pos_ <= 8;
  }
  const std::vector<uint8_t>& bytes() const { return data_; }

 private:
  int peek(int64_t p) const { return (data_[p / 8] >> (7 - p % 8)) & 1; }
  int bit() {
    if (pos_ >= bits_) {
      ++pos_;
      return 0;
    }
    return peek(pos_++);
  }
  std::vector<uint8_t> data_;
  int64_t bits_;
  int64_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Macroblock positions
// ---------------------------------------------------------------------------

// The position table of a picture w macroblocks wide and h high (with the
// entry past the last), installed as pic_pos while the object lives.
class PositionTable {
 public:
  PositionTable(int w, int h) : saved_(pic_pos), table_(w * h + 1) {
    for (int i = 0; i <= w * h; ++i) table_[i] = {(int16_t)(i % w), (int16_t)(i / w)};
    pic_pos = table_.data();
  }
  ~PositionTable() { pic_pos = saved_; }
  PositionTable(const PositionTable&) = delete;
  PositionTable& operator=(const PositionTable&) = delete;

 private:
  PicPos* saved_;
  std::vector<PicPos> table_;
};

// n macroblocks, addresses 0..n-1, of one slice of the component.
inline void attach_macroblocks(std::vector<Macroblock>& mbs, int n, VideoParams* vid,
                               InputParams* inp, Slice* slice) {
  mbs.resize(n);
  for (int i = 0; i < n; ++i) {
    mbs[i].p_Vid = vid;
    mbs[i].p_Inp = inp;
    mbs[i].cur_slice = slice;
    mbs[i].mb_addr = i;
  }
}

// ---------------------------------------------------------------------------
// Configurations of the global encoder
// ---------------------------------------------------------------------------

// A picture format of 8-bit samples; colour_format 0 monochrome, 1 4:2:0,
// 2 4:2:2, 3 4:4:4.
inline void set_format(PictureFormat* f, int width, int height, int colour_format = YUV420) {
  static const int wf[4] = {0, 8, 8, 16}, hf[4] = {0, 8, 16, 16};
  memset(f, 0, sizeof(*f));
  f->colour_format = colour_format;
  f->frame_rate = 30.0;
  f->width[0] = width;
  f->height[0] = height;
  f->width[1] = f->width[2] = width * wf[colour_format] / 16;
  f->height[1] = f->height[2] = height * hf[colour_format] / 16;
  for (int k = 0; k < 3; ++k) {
    f->bit_depth[k] = 8;
    f->max_value[k] = 255;
    f->max_value_sq[k] = 255 * 255;
    f->plane_size[k] = f->width[k] * f->height[k];
  }
  f->mb_width = width / 16;
  f->mb_height = height / 16;
  f->frame_size = f->plane_size[0] + 2 * f->plane_size[1];
  f->pic_unit_size_on_disk = 8;
  f->pic_unit_size_shift3 = 1;
}

// Source, original and output size, with 4:2:0 source and output formats.
inline void set_picture_size(InputParams* p, int width, int height) {
  p->OutputWidth = p->OriginalWidth = p->SourceWidth = width;
  p->OutputHeight = p->OriginalHeight = p->SourceHeight = height;
  set_format(&p->source_format, width, height);
  set_format(&p->output_format, width, height);
}

// A small valid single-view configuration (High profile, level 4.0, 8-bit
// 4:2:0, QP 28 for I and 30 for P) writing `recon` and test.264 into dir.
inline void small_config(InputParams* p, const std::string& dir, int width, int height,
                         const char* recon = "rec.yuv") {
  p->NumOfViews = 1;
  p->view_ids[0] = 0;
  p->Log2MaxFNumMinus4 = -1;
  p->Log2MaxPOCLsbMinus4 = -1;
  p->NumberReferenceFrames = 2;
  p->ProfileIDC = 100;
  p->LevelIDC = 40;
  p->YUVFormat = 1;
  p->SourceBitDepthLuma = p->SourceBitDepthChroma = 8;
  p->OutputBitDepthLuma = p->OutputBitDepthChroma = 8;
  set_picture_size(p, width, height);
  p->SearchRange = 16;
  p->SearchMode = 3;
  p->RDOptimization = 1;
  p->Verbose = 1;
  p->QPISlice = 28;
  p->QPPSlice = 30;
  p->RCMinQPPSlice = 8;
  p->RCMaxQPPSlice = 42;
  snprintf(p->ReconFile1, sizeof p->ReconFile1, "%s/%s", dir.c_str(), recon);
  snprintf(p->OutputFile, sizeof p->OutputFile, "%s/test.264", dir.c_str());
}

// Input file entry `view` reads every frame from one file.
inline void use_input_file(InputParams* p, int view, const std::string& path) {
  SourceFile* sf = &p->input_file[view];
  snprintf(sf->file_name, sizeof sf->file_name, "%s", path.c_str());
  sf->is_concatenated = 1;
  sf->handle = -1;
  sf->num_digits = -1;
}

// Writes `frames` 4:2:0 frames: luma(n, x, y) of frame n, chroma 128 + n.
template <class LumaFn>
void write_yuv420(const std::string& path, int frames, int width, int height, LumaFn luma) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  for (int n = 0; n < frames; ++n) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) fputc(luma(n, x, y), f);
    for (int k = 0; k < 2 * (width / 2) * (height / 2); ++k) fputc(128 + n, f);
  }
  fclose(f);
}

// The start-up of main without the configuration reader: the texture
// component, then with 3D-video coding the depth component, else the depth
// component's discard.
inline void set_up_components() {
  setup_encoder(p_Enc->p_Vid, p_Enc->p_Inp);
  if (p_Enc->p_Inp->ThreeDVCoding) {
    link_components(p_Enc);
    p_Enc->p_InpDepth->ThreeDVCoding = 0;
    p_Enc->p_VidDepth->is_depth = 1;
    prepare_depth_configuration(p_Enc->p_Inp, p_Enc->p_InpDepth);
    setup_encoder(p_Enc->p_VidDepth, p_Enc->p_InpDepth);
  } else {
    discard_depth_component();
  }
}

// The shut-down and release at the end of main (components never set up are
// only freed); returns what the shut-down wrote to standard output.
inline std::string release_encoder() {
  ::testing::internal::CaptureStdout();
  if (p_Enc->p_Vid->p_Inp) {  // set up
    shutdown_encoder(p_Enc->p_Vid, p_Enc->p_Inp, p_Enc->p_VidDepth, p_Enc->p_InpDepth);
  } else {
    free_video_params(p_Enc->p_Vid);
    if (p_Enc->p_VidDepth) free_video_params(p_Enc->p_VidDepth);
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  release_input_params(p_Enc->p_Inp);
  release_input_params(p_Enc->p_InpDepth);
  free(p_Enc);
  p_Enc = nullptr;
  return out;
}

// A temporary folder and the global encoder with its texture and depth
// configurations, released at the end unless the test released it.
class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("zarvot_enc");
    alloc_encoder(&p_Enc);
    tex_ = p_Enc->p_Inp;
    dep_ = p_Enc->p_InpDepth;
  }
  void TearDown() override {
    if (p_Enc) release_encoder();
    remove_dir(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  InputParams* tex_ = nullptr;
  InputParams* dep_ = nullptr;
};

// ---------------------------------------------------------------------------
// A hand-made component with a reference picture buffer
// ---------------------------------------------------------------------------

// Pictures one macroblock wide; the caller completes the SPS and starts the
// buffer with init_dpb(vid, dpb()).
struct DpbComponent {
  InputParams* inp;
  VideoParams* vid;
  SeqParamSet sps{};
  CodingOrderFrame cof{};
  Picture current{};
  DpbOutputFunctions saved_output;

  DpbComponent(int num_ref_frames, int views, bool fields, DpbOutputFunctions output) {
    inp = (InputParams*)calloc(1, sizeof(InputParams));
    vid = (VideoParams*)calloc(1, sizeof(VideoParams));
    vid->p_Inp = inp;
    vid->p_Dpb = (DecodedPictureBuffer*)calloc(1, sizeof(DecodedPictureBuffer));
    vid->active_sps = &sps;
    vid->coding_order_frame = &cof;
    vid->currentPicture = &current;
    for (int& fd : vid->recon_fd) fd = -1;
    inp->NumOfViews = views;
    for (int v = 0; v < views; ++v) inp->view_ids[v] = v;
    inp->NumberReferenceFrames = num_ref_frames;
    sps.profile_idc = 100;
    sps.level_idc = 40;
    sps.frame_mbs_only_flag = fields ? 0 : 1;
    sps.num_ref_frames = (unsigned)num_ref_frames;
    saved_output = dpb_output;
    dpb_output = output;
  }
  ~DpbComponent() {
    release_dpb(vid->p_Dpb);
    free_unpaired_field_store(vid);
    dpb_output = saved_output;
    while (MarkingCommand* c = vid->marking_commands) {
      vid->marking_commands = c->next;
      free(c);
    }
    free(vid->p_Dpb);
    free(vid);
    free(inp);
  }
  DpbComponent(const DpbComponent&) = delete;
  DpbComponent& operator=(const DpbComponent&) = delete;
  DecodedPictureBuffer* dpb() { return vid->p_Dpb; }

  // A reference picture of a view (a frame, or one field; with field coding
  // a frame is a macroblock pair, 16 x 32).
  StorablePicture* make_picture(int structure, int poc, unsigned frame_num, int ref, int view) {
    vid->nal_reference_idc = ref;
    vid->view_id = view;
    const int rows = structure == FRAME && !sps.frame_mbs_only_flag ? 32 : 16;
    StorablePicture* p = alloc_storable_picture(vid, structure, 16, rows, 8, rows / 2);
    p->poc = p->frame_poc = p->top_poc = poc;
    p->bottom_poc = structure == FRAME && !sps.frame_mbs_only_flag ? poc + 1 : poc;
    p->frame_num = frame_num;
    p->pic_num = (int)frame_num;
    p->frame_mbs_only_flag = sps.frame_mbs_only_flag;
    return p;
  }
};

}  // namespace zartest
