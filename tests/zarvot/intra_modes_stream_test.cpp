// Streams of intra macroblocks chosen by the intra deciders: a test decision
// installed as the P slices' choose_mb_mode codes every macroblock as intra
// 16x16 or intra 4x4 through the Slice's intra members (by trial coding or
// by prediction cost, with the chroma mode chosen by the chroma choosers),
// with skipped macroblocks between them as inter neighbours. ffmpeg and
// zarpid decode the streams (CAVLC and CABAC, 4:0:0, 4:2:0 and 4:2:2,
// constrained intra, transform bypass, field pairs and MBAFF frames) to
// exactly the encoder's reconstruction, and the runs use the four 16x16
// modes and the nine 4x4 modes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "decision_test_util.h"
#include "global.h"
#include "intra_decide.h"
#include "macroblock.h"
#include "slice.h"
#include "stream_test_util.h"

namespace {

using zartest::with;

constexpr int kWidth = 80, kHeight = 48;

// What the encoder's process decided: intra 4x4 and 16x16 macroblocks and
// the 4x4, 16x16 and chroma modes used (bit per mode).
struct Decided {
  int i4x4, i16x16;
  unsigned modes4x4, modes16x16, chroma_modes;
} g_decided;

void intra_decision(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* v = mb->p_Vid;
  const int kind = (mb->mb_addr + v->frame_num) % 3;
  if (kind == 2) {  // an inter neighbour
    zartest::decide_skip_mb(mb);
    return;
  }
  // The decision's slice set-up.
  install_intra_decisions(s);
  const bool rd = mb->p_Inp->RDOptimization != 0;
  const double lambda_md = 0.85 * std::pow(2.0, (mb->qp - 12) / 3.0);
  const int lambda = (int)(32 * (rd ? lambda_md : std::sqrt(lambda_md)) + 0.5);

  mb->is_intra_mb = 1;
  mb->luma_transform_size_8x8_flag = 0;
  mb->alc_flag = 0;
  for (BlockPartInfo& b : mb->b8) b = BlockPartInfo{0, -1, {-1, -1}, 0};
  int cbp;
  if (kind == 0) {
    mb->mb_type = MB_I16x16;
    cbp = s->intra16x16_mb_decision(mb, lambda);
    for (byte** map : {v->intra4x4_mode_map, v->intra8x8_mode_map})
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) map[mb->blk4_y + j][mb->blk4_x + i] = DC_PRED;
    ++g_decided.i16x16;
    g_decided.modes16x16 |= 1u << mb->i16_mode;
  } else {
    mb->mb_type = MB_I4x4;
    distblk cost = 0;
    cbp = code_intra4x4_mb(mb, lambda, &cost);
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        const int mode = (int8_t)v->intra4x4_mode_map[mb->blk4_y + j][mb->blk4_x + i];
        v->intra8x8_mode_map[mb->blk4_y + j][mb->blk4_x + i] = (byte)mode;
        g_decided.modes4x4 |= 1u << mode;
      }
    ++g_decided.i4x4;
  }
  mb->cbp = cbp;
  mb->chroma_intra_mode = 0;
  if (v->colour_format == YUV420 || v->colour_format == YUV422) {
    int up, left, corner;
    s->predict_chroma_intra_modes_fn(mb, &up, &left, &corner);
    if (rd) s->chroma_intra_decision(mb, lambda);
    s->code_mb_chroma_residual_fn(mb);
    g_decided.chroma_modes |= 1u << mb->chroma_intra_mode;
  }
  if (mb->mb_type == MB_I16x16)
    mb->i16_offset = (int16_t)intra16x16_mb_type_offset(mb->cbp, mb->i16_mode);

  // No motion: an intra block as its neighbours' vector predictors see it.
  if (v->recon_picture->mv_info)
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        MotionRecord& m = v->recon_picture->mv_info[mb->blk4_y + j][mb->blk4_x + i];
        m.ref_pic[0] = m.ref_pic[1] = nullptr;
        m.ref_idx[0] = m.ref_idx[1] = -1;
        m.mv[0] = m.mv[1] = Mv{0, 0};
      }
  s->alc_best_flag = 0;
}

class IntraModesStreamTest : public zartest::StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    require_ffmpeg();
    for (const char* f : {"400", "420", "422", "444"}) generate(kWidth, kHeight, f, 4, std::string("in") + f + ".yuv");
    // Rows of one value each: horizontal prediction is exact.
    std::string stripes;
    for (int f = 0; f < 4; ++f) {
      for (int y = 0; y < kHeight; ++y) stripes += std::string(kWidth, (char)(20 + (37 * y + 5 * f) % 200));
      stripes += std::string(kWidth * kHeight / 2, (char)128);
    }
    zartest::write_text(path("stripes.yuv"), stripes);
  }

  // Codes the settings in a child process with the intra decision; true on exit 0.
  bool encode(const std::vector<std::string>& items) {
    const std::vector<std::string> base = with(
        with(with({"GenerateSEIMessage=0", "DFParametersFlag=1"}, zartest::size_items(kWidth, kHeight)),
             {"OutputFile=test.264", "ReconFile1=rec.yuv", "FramesToBeEncoded=4"}),
        zartest::deblocking_off_items());
    return StreamTest::encode(with(base, items), intra_decision, [] {
      if (FILE* f = fopen("decided.txt", "w")) {
        fprintf(f, "%d %d %u %u %u\n", g_decided.i4x4, g_decided.i16x16, g_decided.modes4x4,
                g_decided.modes16x16, g_decided.chroma_modes);
        fclose(f);
      }
    });
  }
  // ffmpeg and zarpid decode test.264 to exactly the reconstruction; "gray"
  // compares ffmpeg's luma planes alone.
  void expect_decoded_as_reconstruction(const char* pix_fmt) {
    if (std::string(pix_fmt) != "gray") {
      StreamTest::expect_decoded_as_reconstruction(pix_fmt, true);
      return;
    }
    const std::string recon = reconstruction();
    ASSERT_FALSE(recon.empty()) << "no reconstruction";
    // 4:0:0 decodes with grey chroma planes: the luma planes count.
    const std::string all = decode_ffmpeg("yuv420p");
    const size_t luma = (size_t)kWidth * kHeight, frame = luma * 3 / 2;
    std::string ffmpeg;
    for (size_t at = 0; at + frame <= all.size(); at += frame) ffmpeg += all.substr(at, luma);
    expect_same(ffmpeg, recon, "ffmpeg");
    expect_same(decode_zarpid(), recon, "zarpid");
  }
  Decided decided() {
    Decided d{};
    std::istringstream in(read("decided.txt"));
    in >> d.i4x4 >> d.i16x16 >> d.modes4x4 >> d.modes16x16 >> d.chroma_modes;
    return d;
  }
};

struct StreamCase {
  const char* name;
  std::vector<std::string> items;
  const char* pix_fmt;
  unsigned modes4x4, modes16x16;  // 4x4 and 16x16 modes the run uses (bit per mode)
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class IntraModesStreams : public IntraModesStreamTest,
                          public ::testing::WithParamInterface<StreamCase> {};

TEST_P(IntraModesStreams, DecodeToTheReconstruction) {
  const StreamCase& c = GetParam();
  if (!encode(c.items)) return;
  expect_decoded_as_reconstruction(c.pix_fmt);
  const Decided d = decided();
  EXPECT_GT(d.i4x4, 0);
  EXPECT_GT(d.i16x16, 0);
  EXPECT_EQ(d.modes4x4 & c.modes4x4, c.modes4x4) << "4x4 modes used";
  EXPECT_EQ(d.modes16x16 & c.modes16x16, c.modes16x16) << "16x16 modes used";
}

const std::vector<std::string> k420 = {"InputFile=in420.yuv"};
const std::vector<std::string> k422 = {"InputFile=in422.yuv", "YUVFormat=2", "ProfileIDC=122"};
const std::vector<std::string> k400 = {"InputFile=in400.yuv", "YUVFormat=0"};
const std::vector<std::string> k444 = {"InputFile=in444.yuv", "YUVFormat=3", "ProfileIDC=244"};
const std::vector<std::string> kRd = {"RDOptimization=1", "I16RDOpt=1", "FastCrIntraDecision=1"};
const std::vector<std::string> kFast = {"RDOptimization=0", "I16RDOpt=0"};
const std::vector<std::string> kCavlc = {"SymbolMode=0"};
const std::vector<std::string> kCabac = {"SymbolMode=1"};

INSTANTIATE_TEST_SUITE_P(
    Streams, IntraModesStreams,
    ::testing::Values(
        StreamCase{"CavlcRd420", with(with(k420, kRd), kCavlc), "yuv420p", 0x1FF, 0xD},
        StreamCase{"CabacRd420", with(with(k420, kRd), kCabac), "yuv420p", 0x1FF, 0xD},
        StreamCase{"CabacRd420Stripes", with(kRd, {"SymbolMode=1", "InputFile=stripes.yuv"}),
                   "yuv420p", 0, 0x2},
        StreamCase{"CavlcFast420Stripes", with(kFast, {"SymbolMode=0", "InputFile=stripes.yuv"}),
                   "yuv420p", 0, 0x2},
        StreamCase{"CavlcFast420Sad", with(with(with(k420, kFast), kCavlc), {"MDDistortion=0", "MEDistortionQPel=0"}),
                   "yuv420p", 0, 0},
        StreamCase{"CabacFast422", with(with(k422, kFast), kCabac), "yuv422p", 0, 0},
        StreamCase{"CavlcRd422I16Fast", with(with(k422, kCavlc), {"RDOptimization=1", "I16RDOpt=0"}),
                   "yuv422p", 0, 0},
        StreamCase{"CabacRd444", with(with(k444, kRd), kCabac), "yuv444p", 0x1FF, 0},
        StreamCase{"CavlcFast444", with(with(k444, kFast), kCavlc), "yuv444p", 0, 0},
        StreamCase{"CabacLossless444",
                   with(with(k444, kRd), {"SymbolMode=1", "LosslessCoding=1", "QPISlice=0", "QPPSlice=0"}),
                   "yuv444p", 0, 0},
        StreamCase{"CabacRd400", with(with(k400, kRd), kCabac), "gray", 0, 0},
        StreamCase{"CavlcConstrained420", with(with(k420, kRd), {"SymbolMode=0", "UseConstrainedIntraPred=1"}),
                   "yuv420p", 0, 0},
        StreamCase{"CabacConstrainedFast422",
                   with(with(k422, kFast), {"SymbolMode=1", "UseConstrainedIntraPred=1"}), "yuv422p",
                   0, 0},
        StreamCase{"CavlcLossless420",
                   with(with(k420, kRd), {"SymbolMode=0", "ProfileIDC=244", "LosslessCoding=1",
                                          "QPISlice=0", "QPPSlice=0"}),
                   "yuv420p", 0, 0},
        StreamCase{"CabacFastLossless422",
                   with(with(k422, kFast), {"SymbolMode=1", "ProfileIDC=244", "LosslessCoding=1",
                                            "QPISlice=0", "QPPSlice=0"}),
                   "yuv422p", 0, 0},
        StreamCase{"CabacFieldPairs420", with(with(k420, kRd), {"SymbolMode=1", "PicInterlace=1"}),
                   "yuv420p", 0, 0},
        StreamCase{"CavlcMbaff420", with(with(k420, kRd), {"SymbolMode=0", "MbInterlace=1"}),
                   "yuv420p", 0, 0},
        StreamCase{"CabacMbaffConstrained422",
                   with(with(k422, kFast), {"SymbolMode=1", "MbInterlace=1", "UseConstrainedIntraPred=1"}),
                   "yuv422p", 0, 0}),
    zartest::CaseName());

}  // namespace
