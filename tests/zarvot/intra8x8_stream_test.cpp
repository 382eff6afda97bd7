// Streams with the 8x8 transform: a test decision installed as the slices'
// choose_mb_mode codes every third macroblock as intra 8x8 through
// decide_intra8x8_mb (the RD block decider, chroma DC), the others in seeded
// inter modes (16x16, 16x8, 8x16, 8x8 blocks) with the 8x8 transform. Each
// intra 8x8 block favours one of the nine modes in turn, so that all of them
// are coded. ffmpeg and zarpid decode the streams (CAVLC and CABAC; frames,
// field pairs, MBAFF; 4:2:0 and 4:2:2; scaling lists; transform bypass) to
// exactly the encoder's reconstruction, and the lossless ones to the source.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "decision_test_util.h"
#include "global.h"
#include "intra8x8_decide.h"
#include "intra_kernels.h"
#include "macroblock.h"
#include "mb_access.h"
#include "slice.h"
#include "stream_test_util.h"

namespace {

using zartest::with;

constexpr int kWidth = 64, kHeight = 48;

struct Counts {
  int intra8x8_mbs, intra8x8_coded, inter8x8_mbs, inter8x8_coded;
  int modes[9];
} g_counts;

// Each block's favoured mode wins whenever its neighbours allow it.
int g_favoured = 0;
distblk favouring_rd_cost(Macroblock* mb, int* nonzero, int b8, int mode, int lambda,
                          distblk bound, int mpm) {
  const distblk c = compute_intra8x8_mode_rd_cost(mb, nonzero, b8, mode, lambda, bound, mpm);
  return mode == (g_favoured + b8) % 9 ? c : clip_distblk((int64_t)c + (1 << 28));
}

// Chroma DC prediction (mode 0) of both components into the 16x16
// prediction buffers the chroma residual driver reads.
void predict_chroma_dc(Macroblock* mb) {
  VideoParams* v = mb->p_Vid;
  Slice* s = mb->cur_slice;
  const int w = v->MbWidthC, h = v->MbHeightC;
  const int size[2] = {w, h};
  NeighbourPosition up{}, left_top{}, left_bottom{};
  v->get_neighbour_position_fn(mb, 0, -1, size, &up);
  v->get_neighbour_position_fn(mb, -1, 0, size, &left_top);
  v->get_neighbour_position_fn(mb, -1, h / 2, size, &left_bottom);
  unsigned avail = (up.available ? INTRA_EDGE_UP : 0u) | (left_top.available ? INTRA_EDGE_LEFT : 0u) |
                   (left_bottom.available ? INTRA_EDGE_LEFT_LOWER : 0u);
  for (int uv = 0; uv < 2; ++uv) {
    imgpel** rec = v->recon_picture->imgUV[uv];
    imgpel edge[kIntraChromaEdgeSize] = {};
    for (int y = 0; y < h; ++y) {
      NeighbourPosition p{};
      v->get_neighbour_position_fn(mb, -1, y, size, &p);
      if (p.available) edge[h - 1 - y] = rec[p.y_in_pic][p.x_in_pic];
    }
    for (int x = 0; x < w; ++x) {
      NeighbourPosition p{};
      v->get_neighbour_position_fn(mb, x, -1, size, &p);
      if (p.available) edge[h + 1 + x] = rec[p.y_in_pic][p.x_in_pic];
    }
    imgpel** pred = s->intra16x16_predictions[1 + uv][0];
    intra_chroma_dc(pred[0], (int)(pred[1] - pred[0]), edge, h, avail, 128);
  }
}

void code_intra8x8_mb(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* v = mb->p_Vid;
  StorablePicture* pic = v->recon_picture;
  install_intra8x8_decision(s);
  s->intra8x8_mode_rd_cost_fn = favouring_rd_cost;
  g_favoured = (mb->mb_addr + v->frame_num) % 9;

  mb->mb_type = MB_I8x8;
  mb->is_intra_mb = 1;
  mb->luma_transform_size_8x8_flag = 1;
  mb->rounding_mode_class = MB_I8x8;
  for (BlockPartInfo& b : mb->b8) b = BlockPartInfo{13, -1, {-1, -1}, 0};
  s->save_coding_snapshot(mb, s->p_RDO->snap_mb);
  const int lambda = (int)(32 * 0.85 * std::pow(2.0, (mb->qp - 12) / 3.0));
  distblk cost = 0;
  mb->cbp = decide_intra8x8_mb(mb, lambda, &cost);
  mb->coded_block_bits = 0;
  for (int b = 0; b < 4; ++b)
    if (mb->cbp & (1 << b)) mb->coded_block_bits |= (uint64_t)51 << (4 * b - 2 * (b & 1));
  // The decided modes go into the 4x4 mode map of the macroblock too, where
  // the neighbours' most probable modes read them.
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const byte m = v->intra8x8_mode_map[mb->blk4_y + j][mb->blk4_x + i];
      v->intra4x4_mode_map[mb->blk4_y + j][mb->blk4_x + i] = m;
    }
  for (int b = 0; b < 4; ++b)
    ++g_counts.modes[v->intra8x8_mode_map[mb->blk4_y + 2 * (b >> 1)][mb->blk4_x + 2 * (b & 1)]];
  mb->chroma_intra_mode = 0;
  if (v->colour_format == YUV420 || v->colour_format == YUV422) {
    predict_chroma_dc(mb);
    s->code_mb_chroma_residual_fn(mb);
  }
  for (int j = mb->blk4_y; j < mb->blk4_y + 4; ++j)
    for (int i = mb->blk4_x; i < mb->blk4_x + 4; ++i) {
      MotionRecord& m = pic->mv_info[j][i];
      m.ref_idx[0] = m.ref_idx[1] = -1;
      m.ref_pic[0] = m.ref_pic[1] = nullptr;
      m.mv[0] = m.mv[1] = Mv{0, 0};
    }
  ++g_counts.intra8x8_mbs;
  if (mb->cbp & 15) ++g_counts.intra8x8_coded;
}

// An inter macroblock in a seeded mode with 8x8 blocks at least, coded with
// the 8x8 transform.
void code_inter8x8_mb(Macroblock* mb, int type) {
  Slice* s = mb->cur_slice;
  VideoParams* v = mb->p_Vid;
  StorablePicture* pic = v->recon_picture;
  const bool b_slice = s->slice_type == B_SLICE;
  int refs_in[2];
  zartest::active_references(mb, refs_in);
  zartest::Lcg rng(3 + 7919u * (unsigned)mb->mb_addr + 104729u * (unsigned)v->frame_num +
                   31u * (unsigned)pic->structure + 17u * mb->is_field_mb);
  BlockPartInfo b8[4];
  auto draw = [&](BlockPartInfo& b) {
    b.pdir = (int8_t)(b_slice ? rng.next(0, 2) : 0);
    for (int l = 0; l < 2; ++l)
      b.ref[l] = (int8_t)(b.pdir == l || b.pdir == 2 ? rng.next(0, refs_in[l] - 1) : -1);
    b.bipred = 0;
  };
  if (type == MB_P8x8) {
    for (BlockPartInfo& b : b8) {
      draw(b);
      b.mode = MB_SUB_8x8;
    }
  } else {
    draw(b8[0]);
    b8[3] = b8[0];
    if (type != MB_16x16) draw(b8[3]);
    b8[1] = type == MB_16x8 ? b8[0] : b8[3];
    b8[2] = type == MB_16x8 ? b8[3] : b8[0];
    for (BlockPartInfo& b : b8) b.mode = (int8_t)type;
  }
  const bool field = pic->structure != FRAME || mb->is_field_mb;
  for (int k = 0; k < 4; ++k) {
    const BlockPartInfo& b = b8[k];
    // A partition's vectors at its first 8x8 block, copied to the others.
    const int first = type == MB_16x16 ? 0 : type == MB_16x8 ? (k & 2) : type == MB_8x16 ? (k & 1) : k;
    for (int l = 0; l < 2; ++l) {
      const bool used = b.pdir == l || b.pdir == 2;
      Mv mv{0, 0};
      if (used && first == k) {
        mv = Mv{(int16_t)rng.next(-40, 40), (int16_t)rng.next(field ? -20 : -40, field ? 20 : 40)};
      } else if (used) {
        mv = s->all_mv[l][b.ref[l]][b.mode][2 * (first >> 1)][2 * (first & 1)];
      }
      for (int j = 2 * (k >> 1); j < 2 * (k >> 1) + 2; ++j)
        for (int i = 2 * (k & 1); i < 2 * (k & 1) + 2; ++i) {
          MotionRecord& m = pic->mv_info[mb->blk4_y + j][mb->blk4_x + i];
          m.ref_idx[l] = used ? b.ref[l] : (int8_t)-1;
          m.mv[l] = used ? mv : Mv{0, 0};
          m.ref_pic[l] = used ? s->listX[mb->field_list_offset + l][b.ref[l]] : nullptr;
          if (used) s->all_mv[l][b.ref[l]][b.mode][j][i] = mv;
        }
    }
  }
  mb->mb_type = (int16_t)type;
  mb->is_intra_mb = 0;
  mb->luma_transform_size_8x8_flag = 1;
  mb->alc_flag = 0;
  for (int k = 0; k < 4; ++k) mb->b8[k] = b8[k];
  s->code_mb_luma_residual_fn(mb);
  s->code_mb_chroma_residual_fn(mb);
  // Without luma levels no transform size is sent: the decoder takes 4x4.
  if (!(mb->cbp & 15)) mb->luma_transform_size_8x8_flag = 0;
  mb->chroma_intra_mode = 0;
  // An inter neighbour counts as DC for the most probable mode (as the final
  // decision leaves it).
  for (byte** map : {v->intra4x4_mode_map, v->intra8x8_mode_map})
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) map[mb->blk4_y + j][mb->blk4_x + i] = 2;
  ++g_counts.inter8x8_mbs;
  if (mb->cbp & 15) ++g_counts.inter8x8_coded;
}

void given_modes_8x8(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* v = mb->p_Vid;
  const bool b_slice = s->slice_type == B_SLICE;
  const bool refs = s->listXsize[mb->field_list_offset] > 0 &&
                    (!b_slice || s->listXsize[mb->field_list_offset + 1] > 0);
  static const int kTypes[4] = {MB_16x16, MB_16x8, MB_8x16, MB_P8x8};
  const int pick = mb->mb_addr + 2 * v->frame_num + mb->is_field_mb;
  // Without references (an I slice) every macroblock is intra 8x8.
  if (pick % 3 == 0 || !refs)
    code_intra8x8_mb(mb);
  else
    code_inter8x8_mb(mb, kTypes[(pick / 3) % 4]);
  mb->i16_mode = 0;
  if (v->nonzero_counts && mb->mb_addr < v->FrameSizeInMbs)
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4 + v->chroma_blocks8x8; ++j) v->nonzero_counts[mb->mb_addr][i][j] = 0;
  s->alc_best_flag = 0;
}

struct StreamCase {
  const char* name;
  std::vector<std::string> items;
  const char* pix_fmt;
  bool lossless;
  // Transform bypass with a Cb QP offset: ffmpeg bypasses a chroma
  // component's transform by that component's QP instead of QP'Y, so its Cb
  // differs; zarpid follows H.264 (QP'Y alone) and is compared in full.
  bool ffmpeg_cb_differs = false;
};

// The pictures without their Cb planes.
std::string without_cb(const std::string& yuv, int frame_bytes, int luma_bytes, int cb_bytes) {
  std::string out;
  for (size_t f = 0; f + frame_bytes <= yuv.size(); f += frame_bytes) {
    out += yuv.substr(f, luma_bytes);
    out += yuv.substr(f + luma_bytes + cb_bytes, frame_bytes - luma_bytes - cb_bytes);
  }
  return out;
}

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class Intra8x8Streams : public zartest::StreamTest, public ::testing::WithParamInterface<StreamCase> {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    require_ffmpeg();
    for (const char* f : {"420", "422"}) generate(kWidth, kHeight, f, 4, std::string("in") + f + ".yuv");
    // Scaling lists for the file case: 8x8 lists of varied weights.
    FILE* f = fopen(path("qm.cfg").c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (const char* name : {"INTRA8X8_LUMA", "INTER8X8_LUMA"}) {
      fprintf(f, "%s =", name);
      for (int k = 0; k < 64; ++k) fprintf(f, " %d", 6 + (k * 37 + (name[2] == 'T' ? 5 : 0)) % 70);
      fprintf(f, "\n");
    }
    fclose(f);
  }

  bool encode(const std::vector<std::string>& items) {
    const std::vector<std::string> base = with(
        with(with({"GenerateSEIMessage=0", "DFParametersFlag=1"}, zartest::size_items(kWidth, kHeight)),
             {"OutputFile=test.264", "ReconFile1=rec.yuv", "FramesToBeEncoded=4", "NumberReferenceFrames=2",
              "IntraPeriod=0", "RDOptimization=1"}),
        zartest::deblocking_off_items());
    return StreamTest::encode(with(base, items), given_modes_8x8, [] {
      if (FILE* f = fopen("counts.txt", "w")) {
        fprintf(f, "%d %d %d %d", g_counts.intra8x8_mbs, g_counts.intra8x8_coded,
                g_counts.inter8x8_mbs, g_counts.inter8x8_coded);
        for (int m : g_counts.modes) fprintf(f, " %d", m);
        fclose(f);
      }
    });
  }
};

TEST_P(Intra8x8Streams, DecodeToTheReconstruction) {
  const StreamCase& c = GetParam();
  if (!encode(c.items)) return;
  const std::string recon = reconstruction();
  ASSERT_FALSE(recon.empty()) << "no reconstruction";
  std::string ffmpeg = decode_ffmpeg(c.pix_fmt);
  std::string expected = recon;
  if (c.ffmpeg_cb_differs) {
    EXPECT_EQ(ffmpeg.size(), recon.size());
    const int luma = kWidth * kHeight;
    const int cb = c.pix_fmt == std::string("yuv422p") ? luma / 2 : luma / 4;
    ffmpeg = without_cb(ffmpeg, luma + 2 * cb, luma, cb);
    expected = without_cb(recon, luma + 2 * cb, luma, cb);
  }
  expect_same(ffmpeg, expected, "ffmpeg");
  expect_same(decode_zarpid(), recon, "zarpid");

  // Both kinds of 8x8-transform macroblocks were coded, with levels.
  Counts n{};
  std::istringstream in(read("counts.txt"));
  in >> n.intra8x8_mbs >> n.intra8x8_coded >> n.inter8x8_mbs >> n.inter8x8_coded;
  for (int& m : n.modes) in >> m;
  EXPECT_GT(n.intra8x8_coded, 0);
  EXPECT_GT(n.inter8x8_coded, 0);
  for (int m = 0; m < 9; ++m) EXPECT_GT(n.modes[m], 0) << "intra 8x8 mode " << m << " never chosen";
  if (c.lossless) {
    const std::string src = read(c.pix_fmt == std::string("yuv422p") ? "in422.yuv" : "in420.yuv");
    EXPECT_TRUE(src == recon) << "the lossless reconstruction differs from the source at byte "
                              << zartest::first_difference(src, recon);
  }
}

const std::vector<std::string> kP420 = {"InputFile=in420.yuv", "ProfileIDC=100",
                                        "Transform8x8Mode=1"};
const std::vector<std::string> kB420 = with(kP420, {"NumberBFrames=1", "BList0References=2",
                                                    "BList1References=1"});
const std::vector<std::string> kB422 = {"InputFile=in422.yuv", "YUVFormat=2", "ProfileIDC=122",
                                        "Transform8x8Mode=2", "NumberBFrames=1"};
const std::vector<std::string> kLossless = {"ProfileIDC=244", "LosslessCoding=1", "QPISlice=0",
                                            "QPPSlice=0", "QPBSlice=0"};
const std::vector<std::string> kFileLists = {"ScalingMatrixPresentFlag=1", "ScalingListPresentFlag6=1",
                                             "ScalingListPresentFlag7=1", "QmatrixFile=qm.cfg"};
const std::vector<std::string> kDefaultLists = {"ScalingMatrixPresentFlag=2",
                                                "ScalingListPresentFlag6=2",
                                                "ScalingListPresentFlag7=2"};

INSTANTIATE_TEST_SUITE_P(
    Streams, Intra8x8Streams,
    ::testing::Values(
        StreamCase{"CavlcP420", with(kP420, {"SymbolMode=0"}), "yuv420p", false},
        StreamCase{"CabacP420", with(kP420, {"SymbolMode=1", "QPPSlice=24"}), "yuv420p", false},
        StreamCase{"CavlcB420Mode2Fields", with(kB420, {"SymbolMode=0", "PicInterlace=1",
                                                        "Transform8x8Mode=2"}), "yuv420p", false},
        StreamCase{"CabacB420Mbaff", with(kB420, {"SymbolMode=1", "MbInterlace=2"}), "yuv420p", false},
        StreamCase{"CavlcB422Mbaff", with(kB422, {"SymbolMode=0", "MbInterlace=1"}), "yuv422p", false},
        StreamCase{"CabacB422Fields", with(kB422, {"SymbolMode=1", "PicInterlace=1"}), "yuv422p",
                   false},
        StreamCase{"CabacP420ListsFromFile", with(kP420, with(kFileLists, {"SymbolMode=1"})),
                   "yuv420p", false},
        StreamCase{"CavlcB420DefaultLists", with(kB420, with(kDefaultLists, {"SymbolMode=0"})),
                   "yuv420p", false},
        StreamCase{"LosslessCavlcP420", with(with(kP420, kLossless), {"SymbolMode=0"}), "yuv420p",
                   true},
        StreamCase{"LosslessCabacB420CbOffset",
                   with(with(kB420, kLossless), {"SymbolMode=1", "CbQPOffset=3"}), "yuv420p", true,
                   true},
        StreamCase{"LosslessCavlcB422CbOffsetMbaff",
                   with(with(kB422, kLossless), {"SymbolMode=0", "CbQPOffset=3", "MbInterlace=1"}),
                   "yuv422p", true, true}),
    zartest::CaseName());

}  // namespace
