// Streams of given inter modes: a test decision installed as the slices'
// choose_mb_mode codes every P and B macroblock in a seeded mode (every
// partition and sub-partition but direct ones, one list or both, several
// references, quarter-sample vectors reaching far outside the picture).
// 4:2:0 and 4:2:2 macroblocks code their residual through the inter
// residual drivers and the residual coders (transform bypass at QP 0, QP 10
// to 45); 4:4:4 ones are coded without residual, their reconstruction being
// the motion-compensated prediction. zarpid and ffmpeg decode the CAVLC
// streams (frames, field pairs and MBAFF frames, both chroma fetches) to
// exactly the encoder's reconstruction.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "decision_test_util.h"
#include "global.h"
#include "macroblock.h"
#include "mc_prediction.h"
#include "slice.h"
#include "stream_test_util.h"

namespace {

using zartest::with;

constexpr int kWidth = 64, kHeight = 48;

struct Part {
  int x, y, w, h;  // luma samples in the macroblock
};

// The partitions of a macroblock type, or the sub-partitions of an 8x8
// block mode at (x0, y0).
std::vector<Part> parts_of(int mode, int x0 = 0, int y0 = 0) {
  switch (mode) {
    case MB_16x16: return {{0, 0, 16, 16}};
    case MB_16x8: return {{0, 0, 16, 8}, {0, 8, 16, 8}};
    case MB_8x16: return {{0, 0, 8, 16}, {8, 0, 8, 16}};
    case MB_SUB_8x8: return {{x0, y0, 8, 8}};
    case MB_SUB_8x4: return {{x0, y0, 8, 4}, {x0, y0 + 4, 8, 4}};
    case MB_SUB_4x8: return {{x0, y0, 4, 8}, {x0 + 4, y0, 4, 8}};
    default:
      return {{x0, y0, 4, 4}, {x0 + 4, y0, 4, 4}, {x0, y0 + 4, 4, 4}, {x0 + 4, y0 + 4, 4, 4}};
  }
}

// A quarter-sample vector: mostly near, every fifth far outside the picture
// (within the level's vertical range).
Mv draw_vector(zartest::Lcg& rng, bool field) {
  if (rng.next(0, 4) == 0) {
    const int fx = 4 * (kWidth + 40), fy = 4 * ((field ? kHeight / 2 : kHeight) + 30);
    return Mv{(int16_t)rng.next(-fx, fx), (int16_t)rng.next(-fy, fy)};
  }
  return Mv{(int16_t)rng.next(-48, 48), (int16_t)rng.next(-48, 48)};
}

// Macroblocks of the residual-coding decision with coded luma and chroma
// (counted in the encoder's process).
struct CodedCounts {
  int inter_mbs, luma, chroma;
} g_coded;

void given_inter_modes(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* v = mb->p_Vid;
  StorablePicture* pic = v->recon_picture;
  const bool b_slice = s->slice_type == B_SLICE;
  int refs_in[2];
  if (!zartest::references_or_pcm(mb, refs_in)) return;
  zartest::Lcg rng(1 + 7919u * (unsigned)mb->mb_addr + 104729u * (unsigned)v->frame_num +
                   31u * (unsigned)pic->structure + 17u * mb->is_field_mb + 3u * (unsigned)b_slice);
  static const int kTypes[4] = {MB_16x16, MB_16x8, MB_8x16, MB_P8x8};
  const int type = kTypes[(mb->mb_addr + v->frame_num) % 4];

  // Modes, directions and references of the 8x8 blocks.
  BlockPartInfo b8[4];
  auto draw_refs = [&](BlockPartInfo& b) {
    b.pdir = (int8_t)(b_slice ? rng.next(0, 2) : 0);
    for (int l = 0; l < 2; ++l)
      b.ref[l] = (int8_t)(b.pdir == l || b.pdir == 2 ? rng.next(0, refs_in[l] - 1) : -1);
    b.bipred = 0;
  };
  if (type == MB_P8x8) {
    for (int k = 0; k < 4; ++k) {
      b8[k].mode = (int8_t)(MB_SUB_8x8 + (k + mb->mb_addr) % 4);
      draw_refs(b8[k]);
    }
  } else {
    draw_refs(b8[0]);
    b8[3] = b8[0];
    if (type != MB_16x16) draw_refs(b8[3]);
    b8[1] = type == MB_16x8 ? b8[0] : b8[3];
    b8[2] = type == MB_16x8 ? b8[3] : b8[0];
    for (BlockPartInfo& b : b8) b.mode = (int8_t)type;
  }

  // Vectors of every (sub-)partition into the trial vectors and the
  // picture's motion records; the luma prediction of each.
  const bool field = pic->structure != FRAME || mb->is_field_mb;
  // 4:2:0 and 4:2:2 code their residual; 4:4:4 keeps the prediction.
  const bool residual = v->colour_format == YUV420 || v->colour_format == YUV422;
  for (int k = 0; k < 4; ++k) {
    const BlockPartInfo& b = b8[k];
    std::vector<Part> parts = type == MB_P8x8 ? parts_of(b.mode, 8 * (k % 2), 8 * (k / 2))
                                              : parts_of(type);
    for (const Part& p : parts) {
      const int cx = p.x / 8, cy = p.y / 8;
      if (type != MB_P8x8 && cy * 2 + cx != k) continue;  // a partition once, at its first 8x8
      for (int l = 0; l < 2; ++l) {
        const bool used = b.pdir == l || b.pdir == 2;
        const Mv mv = used ? draw_vector(rng, field) : Mv{0, 0};
        for (int j = p.y / 4; j < (p.y + p.h) / 4; ++j)
          for (int i = p.x / 4; i < (p.x + p.w) / 4; ++i) {
            MotionRecord& m = pic->mv_info[mb->blk4_y + j][mb->blk4_x + i];
            m.ref_idx[l] = used ? b.ref[l] : (int8_t)-1;
            m.mv[l] = mv;
            m.ref_pic[l] = used ? s->listX[mb->field_list_offset + l][b.ref[l]] : nullptr;
            if (used) s->all_mv[l][b.ref[l]][b.mode][j][i] = mv;
          }
      }
      if (!residual) {
        const int modes[2] = {b.mode, b.mode};
        predict_luma_block(mb, p.x, p.y, p.w, p.h, b.pdir, modes, b.ref, 0);
        for (int c = 0; c < 2; ++c)
          predict_plane_block_444(mb, c, p.x, p.y, p.w, p.h, b.pdir, modes, b.ref, 0);
      }
    }
  }

  mb->mb_type = (int16_t)type;
  mb->is_intra_mb = 0;
  mb->luma_transform_size_8x8_flag = 0;
  mb->alc_flag = 0;
  for (int k = 0; k < 4; ++k) mb->b8[k] = b8[k];
  if (residual) {
    // Prediction, residual and reconstruction through the residual drivers.
    s->code_mb_luma_residual_fn(mb);
    s->code_mb_chroma_residual_fn(mb);
    ++g_coded.inter_mbs;
    if (mb->cbp & 15) ++g_coded.luma;
    if (mb->cbp >> 4) ++g_coded.chroma;
  } else {
    // No residual: the reconstruction is the prediction.
    imgpel*** pred = s->mb_prediction;
    for (int j = 0; j < 16; ++j)
      memcpy(&pic->imgY[mb->luma_y + j][mb->luma_x], pred[0][j], 16);
    for (int c = 0; c < 2; ++c)
      for (int j = 0; j < 16; ++j)
        memcpy(&pic->imgUV[c][mb->chroma_y + j][mb->chroma_x], pred[1 + c][j], 16);
    mb->cbp = 0;
  }

  zartest::finish_inter_mb(mb);
}

class InterModesStreamTest : public zartest::StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    require_ffmpeg();
    for (const char* f : {"422", "444", "420"}) generate(kWidth, kHeight, f, 6, std::string("in") + f + ".yuv");
  }

  // Codes in.yuv with the given settings (CAVLC, deblocking off) in a child
  // process, the test decision installed; true on exit 0.
  bool encode(const std::vector<std::string>& items) {
    const std::vector<std::string> base = with(
        with(with({"SymbolMode=0", "GenerateSEIMessage=0", "DFParametersFlag=1"}, zartest::size_items(kWidth, kHeight)),
             {"OutputFile=test.264", "ReconFile1=rec.yuv", "FramesToBeEncoded=6", "NumberReferenceFrames=3"}),
        zartest::deblocking_off_items());
    return StreamTest::encode(with(base, items), given_inter_modes, [] {
      if (FILE* f = fopen("coded.txt", "w")) {
        fprintf(f, "%d %d %d\n", g_coded.inter_mbs, g_coded.luma, g_coded.chroma);
        fclose(f);
      }
    });
  }
  // ffmpeg's macroblock-type log holds every mark (">-" list 0 16x8, ">|"
  // 8x16, ">+" 8x8, "X" both lists, "<" list 1).
  void expect_macroblock_types(const std::vector<std::string>& marks) {
    const std::string grid = mb_type_grid();
    for (const std::string& m : marks)
      EXPECT_NE(grid.find(m), std::string::npos) << "no macroblock of type " << m << " in\n" << grid;
  }
  // The counts of the encoder's residual-coding decision.
  CodedCounts coded_counts() {
    CodedCounts c{};
    std::istringstream in(read("coded.txt"));
    in >> c.inter_mbs >> c.luma >> c.chroma;
    return c;
  }
};

struct StreamCase {
  const char* name;
  std::vector<std::string> items;
  const char* pix_fmt;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class InterModesStreams : public InterModesStreamTest,
                          public ::testing::WithParamInterface<StreamCase> {};

TEST_P(InterModesStreams, DecodeToTheReconstruction) {
  const StreamCase& c = GetParam();
  if (!encode(c.items)) return;
  expect_decoded_as_reconstruction(c.pix_fmt, true);
  std::vector<std::string> marks = {">-", ">|", ">+"};
  if (zartest::has_item(c.items, "NumberBFrames=1")) marks.insert(marks.end(), {"X", "<"});
  expect_macroblock_types(marks);
}

const std::vector<std::string> kIppp420 = {"InputFile=in420.yuv", "IntraPeriod=0"};
const std::vector<std::string> kIbp420 = {"InputFile=in420.yuv", "IntraPeriod=0", "NumberBFrames=1",
                                          "BList0References=2", "BList1References=2"};

INSTANTIATE_TEST_SUITE_P(
    Cavlc, InterModesStreams,
    ::testing::Values(
        StreamCase{"P420ChromaPerSample", with(kIppp420, {"ChromaMCBuffer=0"}), "yuv420p"},
        StreamCase{"P420ChromaPlanes", with(kIppp420, {"ChromaMCBuffer=1"}), "yuv420p"},
        StreamCase{"B420ChromaPerSample", with(kIbp420, {"ChromaMCBuffer=0"}), "yuv420p"},
        StreamCase{"B420ChromaPlanes", with(kIbp420, {"ChromaMCBuffer=1"}), "yuv420p"},
        StreamCase{"FieldPairs420", with(kIbp420, {"PicInterlace=1", "ChromaMCBuffer=1"}), "yuv420p"},
        StreamCase{"FieldPairs420PerSample", with(kIppp420, {"PicInterlace=1", "ChromaMCBuffer=0"}),
                   "yuv420p"},
        StreamCase{"B422", {"InputFile=in422.yuv", "YUVFormat=2", "ProfileIDC=122", "IntraPeriod=0",
                            "NumberBFrames=1", "ChromaMCBuffer=1"}, "yuv422p"},
        StreamCase{"MbaffP", with(kIppp420, {"MbInterlace=1", "ChromaMCBuffer=1"}), "yuv420p"},
        StreamCase{"MbaffAdaptiveB", with(kIbp420, {"MbInterlace=2", "ChromaMCBuffer=0"}), "yuv420p"},
        StreamCase{"B444", {"InputFile=in444.yuv", "YUVFormat=3", "ProfileIDC=244", "IntraPeriod=0",
                            "NumberBFrames=1"}, "yuv444p"},
        StreamCase{"P422PerSample", {"InputFile=in422.yuv", "YUVFormat=2", "ProfileIDC=122",
                                     "IntraPeriod=0", "ChromaMCBuffer=0"}, "yuv422p"}),
    zartest::CaseName());

const std::vector<std::string> kCabac = {"SymbolMode=1"};

INSTANTIATE_TEST_SUITE_P(
    Cabac, InterModesStreams,
    ::testing::Values(
        StreamCase{"P420", with(with(kIppp420, kCabac), {"ChromaMCBuffer=1"}), "yuv420p"},
        StreamCase{"B420", with(with(kIbp420, kCabac), {"ChromaMCBuffer=0"}), "yuv420p"},
        StreamCase{"FieldPairs420", with(with(kIbp420, kCabac), {"PicInterlace=1"}), "yuv420p"},
        StreamCase{"MbaffAdaptiveB", with(with(kIbp420, kCabac), {"MbInterlace=2"}), "yuv420p"},
        StreamCase{"B422", {"InputFile=in422.yuv", "YUVFormat=2", "ProfileIDC=122", "IntraPeriod=0",
                            "NumberBFrames=1", "SymbolMode=1"}, "yuv422p"}),
    zartest::CaseName());

// Residual at the QP ends: transform bypass at QP 0 (every block kept,
// exact reconstruction), 10 and 45, in frames, field pairs and MBAFF
// frames, 4:2:0 and 4:2:2, P and B.
struct ResidualCase {
  const char* name;
  std::vector<std::string> items;
  const char* pix_fmt;
  bool expect_coded;  // some macroblocks code luma and some chroma
};

void PrintTo(const ResidualCase& c, std::ostream* os) { *os << c.name; }

class InterResidualStreams : public InterModesStreamTest,
                             public ::testing::WithParamInterface<ResidualCase> {};

TEST_P(InterResidualStreams, DecodeToTheReconstruction) {
  const ResidualCase& c = GetParam();
  if (!encode(c.items)) return;
  expect_decoded_as_reconstruction(c.pix_fmt, true);
  const CodedCounts n = coded_counts();
  EXPECT_GT(n.inter_mbs, 0);
  if (c.expect_coded) {
    EXPECT_GT(n.luma, 0) << "no inter macroblock codes luma";
    EXPECT_GT(n.chroma, 0) << "no inter macroblock codes chroma";
  }
  // Transform bypass reconstructs the source exactly.
  if (zartest::has_item(c.items, "LosslessCoding=1")) {
    const bool is_422 = c.pix_fmt == std::string("yuv422p");
    EXPECT_TRUE(read(is_422 ? "in422.yuv" : "in420.yuv") == reconstruction())
        << "the lossless reconstruction differs from the source";
  }
}

std::vector<std::string> at_qp(int qp) {
  const std::string q = std::to_string(qp);
  std::vector<std::string> items = {"QPISlice=" + q, "QPPSlice=" + q, "QPBSlice=" + q};
  if (qp == 0) items.insert(items.end(), {"ProfileIDC=244", "LosslessCoding=1"});
  return items;
}

const std::vector<std::string> kIppp422 = {"InputFile=in422.yuv", "YUVFormat=2", "ProfileIDC=122",
                                           "IntraPeriod=0"};
const std::vector<std::string> kIbp422 = with(kIppp422, {"NumberBFrames=1"});
const std::vector<std::string> kFields = {"PicInterlace=1"};
const std::vector<std::string> kMbaff = {"MbInterlace=1"};

INSTANTIATE_TEST_SUITE_P(
    Cavlc, InterResidualStreams,
    ::testing::Values(
        ResidualCase{"LosslessP420", with(kIppp420, at_qp(0)), "yuv420p", true},
        ResidualCase{"LosslessB422Fields", with(with(kIbp422, kFields), at_qp(0)), "yuv422p", true},
        ResidualCase{"LosslessB420Mbaff", with(with(kIbp420, kMbaff), at_qp(0)), "yuv420p", true},
        ResidualCase{"Qp10B420", with(kIbp420, at_qp(10)), "yuv420p", true},
        ResidualCase{"Qp10P422Mbaff", with(with(kIppp422, kMbaff), at_qp(10)), "yuv422p", true},
        ResidualCase{"Qp10P420Fields", with(with(kIppp420, kFields), at_qp(10)), "yuv420p", true},
        ResidualCase{"Qp28B422Mbaff", with(with(kIbp422, {"MbInterlace=2"}), at_qp(28)), "yuv422p",
                     true},
        ResidualCase{"Qp45B420MbaffAdaptive", with(with(kIbp420, {"MbInterlace=2"}), at_qp(45)),
                     "yuv420p", false},
        ResidualCase{"Qp45P422", with(kIppp422, at_qp(45)), "yuv422p", false},
        ResidualCase{"Qp45B420Fields", with(with(kIbp420, kFields), at_qp(45)), "yuv420p", false}),
    zartest::CaseName());

INSTANTIATE_TEST_SUITE_P(
    Cabac, InterResidualStreams,
    ::testing::Values(
        ResidualCase{"LosslessP420", with(with(kIppp420, kCabac), at_qp(0)), "yuv420p", true},
        ResidualCase{"Qp10B420Mbaff", with(with(with(kIbp420, kMbaff), kCabac), at_qp(10)), "yuv420p",
                     true},
        ResidualCase{"Qp28B422Fields", with(with(with(kIbp422, kFields), kCabac), at_qp(28)),
                     "yuv422p", true},
        ResidualCase{"Qp45P420", with(with(kIppp420, kCabac), at_qp(45)), "yuv420p", false}),
    zartest::CaseName());

}  // namespace
