// Streams of bi-predictive search vectors: a test decision installed as the
// slices' choose_mb_mode runs the partition searches with
// BiPredMotionEstimation on and codes every B macroblock bi-predicted from
// reference 0 of both lists with the pairs of one of the two search
// iterations (16x16, 16x8, 8x16 and four 8x8 blocks in turn); P macroblocks
// take the stand-in decision. ffmpeg and, for CAVLC, zarpid decode the
// streams to exactly the encoder's reconstruction.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "decision_test_util.h"
#include "global.h"
#include "macroblock.h"
#include "motion_search.h"
#include "slice.h"
#include "stream_test_util.h"

namespace {

using zartest::with;

// Each case encodes five generated frames with searched_bipred_modes as the macroblock decision.
// The decision searches a partition, copies the pair found into the picture's motion records and
// tallies it in g_counts before the macroblock is coded. As the encoder runs in a child process,
// the tally reaches the test through blocks.txt. The test checks it before the decoders run, so a
// stream whose vectors are all zero cannot pass merely by decoding correctly.
constexpr int kWidth = 64, kHeight = 48;

// Counts of the encoder process: 8x8 blocks coded from the search vectors,
// their 4x4 vectors away from zero and off the full-sample grid.
struct Counts {
  int blocks, moving, fractional;
} g_counts;

void searched_bipred_modes(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* v = mb->p_Vid;
  StorablePicture* pic = v->recon_picture;
  const int o = mb->field_list_offset;
  if (s->slice_type != B_SLICE) {
    zartest::decide_skip_mb(mb);
    return;
  }
  // The code below needs a picture at reference 0 of both lists, the motion records and the search
  // result array. Without one of them the macroblock is coded as PCM and g_counts stays as it was.
  if (s->listXsize[o] < 1 || s->listXsize[o + 1] < 1 || !pic->mv_info || !s->bipred_mv) {
    zartest::decide_pcm_mb(mb);
    return;
  }
  static const int kTypes[4] = {MB_16x16, MB_16x8, MB_8x16, MB_P8x8};
  // Address 5 at frame_num 2 gives 7 % 4 = 3, MB_P8x8. A 64x48 frame has 12 macroblocks, so each
  // shape comes up three times.
  const int type = kTypes[(mb->mb_addr + v->frame_num) % 4];
  const int lambdas[3] = {128, 128, 128};
  // The search and bipred_mv index 8x8 blocks by MB_SUB_8x8, while code_inter_mb takes MB_P8x8 as
  // the macroblock type.
  const int mode = type == MB_P8x8 ? MB_SUB_8x8 : type;
  // At one frame_num a shape meets addresses of one parity only, hence one set: with structure 0,
  // MB_16x16 falls on 0, 4, 8 at frame_num 0 (set 1) and on 3, 7, 11 at frame_num 1 (set 2).
  const int8_t set = (int8_t)(1 + (mb->mb_addr + pic->structure) % 2);  // b8_bipred 1 or 2
  const int parts = type == MB_16x16 ? 1 : type == MB_P8x8 ? 4 : 2;
  for (int p = 0; p < parts; ++p) {
    if (type == MB_P8x8)
      search_partition8x8_motion(mb, mode, p, lambdas);
    else
      search_partition_motion(mb, mode, p, lambdas);
    // The partition's 4x4 blocks, bi-predicted from the pair found.
    const int x0 = type == MB_8x16 ? 2 * p : type == MB_P8x8 ? 2 * (p & 1) : 0;
    // Positions and sizes count 4x4 blocks: partition 3 of MB_P8x8 starts at (2, 2) and covers 2x2
    // blocks, partition 1 of MB_16x8 starts at row 2 and covers 4x2.
    const int y0 = type == MB_16x8 ? 2 * p : type == MB_P8x8 ? 2 * (p >> 1) : 0;
    const int w4 = type == MB_16x16 || type == MB_16x8 ? 4 : 2;
    const int h4 = type == MB_16x16 || type == MB_8x16 ? 4 : 2;
    for (int j = y0; j < y0 + h4; ++j)
      for (int i = x0; i < x0 + w4; ++i)
        for (int l = 0; l < 2; ++l) {
          MotionRecord& m = pic->mv_info[mb->blk4_y + j][mb->blk4_x + i];
          m.ref_idx[l] = 0;
          m.mv[l] = s->bipred_mv[set - 1][l][0][mode][j][i];
          g_counts.moving += m.mv[l].mv_x != 0 || m.mv[l].mv_y != 0;
          // The low two bits are the quarter-sample part, and the OR tests both components at
          // once: (4, 6) gives 6 & 3 = 2 and counts, (-8, 4) gives 0. Counting runs per list, so a
          // macroblock adds at most 32.
          g_counts.fractional += ((m.mv[l].mv_x | m.mv[l].mv_y) & 3) != 0;
          m.ref_pic[l] = s->listX[o + l][0];
        }
  }
  BlockPartInfo b8[4];
  for (BlockPartInfo& b : b8) {
    b = BlockPartInfo{(int8_t)mode, 2, {0, 0}, set};
    ++g_counts.blocks;
  }
  zartest::code_inter_mb(mb, type, b8);
}

struct StreamCase {
  const char* name;
  std::vector<std::string> items;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
// struct's bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class BipredSearchStreams : public zartest::StreamTest, public ::testing::WithParamInterface<StreamCase> {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    require_ffmpeg();
    generate(kWidth, kHeight, "420", 5, "in.yuv");
  }

  // Codes in.yuv in a child process with the test decision; true on exit 0.
  bool encode(const std::vector<std::string>& items) {
    const std::vector<std::string> base =
        with(with({"GenerateSEIMessage=0", "InputFile=in.yuv", "IntraPeriod=0"}, zartest::size_items(kWidth, kHeight)),
             {"OutputFile=test.264", "ReconFile1=rec.yuv", "FramesToBeEncoded=5", "SearchMode=0",
              "SearchRange=8", "BiPredMotionEstimation=1", "BiPredSearch16x16=1", "BiPredSearch16x8=1",
              "BiPredSearch8x16=1", "BiPredSearch8x8=1"});
    // Case items follow the base ones and may name a key again, as EpzsCavlc does with SearchMode.
    // The lambda has to write the child's g_counts out, because the parent's copy stays zero.
    return StreamTest::encode(with(base, items), searched_bipred_modes, [] {
      if (FILE* f = fopen("blocks.txt", "w")) {
        fprintf(f, "%d %d %d\n", g_counts.blocks, g_counts.moving, g_counts.fractional);
        fclose(f);
      }
    });
  }
};

TEST_P(BipredSearchStreams, DecodeToTheReconstruction) {
  const StreamCase& c = GetParam();
  if (!encode(c.items)) return;
  Counts n{};
  // A missing or cut-off blocks.txt yields fewer than three values and ends the test before zeros
  // could be taken for counts.
  ASSERT_EQ(sscanf(read("blocks.txt").c_str(), "%d %d %d", &n.blocks, &n.moving, &n.fractional), 3);
  EXPECT_GT(n.blocks, 0) << "no block took the search vectors";
  EXPECT_GT(n.moving, 0) << "every search vector is zero";
  // With BiPredMESubPel=0 both components must be multiples of 4. The other cases all ask for 1 or
  // 2 and must show at least one vector off that grid.
  if (zartest::has_item(c.items, "BiPredMESubPel=0")) {
    EXPECT_EQ(n.fractional, 0) << "BiPredMESubPel 0 left vectors off the full-sample grid";
  } else {
    EXPECT_GT(n.fractional, 0) << "no vector was refined";
  }
  expect_decoded_as_reconstruction("yuv420p", !zartest::has_item(c.items, "SymbolMode=1"), false);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, BipredSearchStreams,
    ::testing::Values(
        StreamCase{"IbbpCavlcRefine0SubPel0", {"NumberBFrames=2", "SymbolMode=0", "BiPredMERefinements=0",
                                               "BiPredMESubPel=0", "BList0References=1", "BList1References=1"}},
        StreamCase{"IbbpCabacRefine2SubPel1", {"NumberBFrames=2", "SymbolMode=1", "BiPredMERefinements=2",
                                               "BiPredMESubPel=1", "NumberReferenceFrames=4",
                                               "BList0References=4", "BList1References=4"}},
        StreamCase{"HierarchicalCavlcRefine2SubPel2",
                   {"NumberBFrames=3", "HierarchicalCoding=2", "SymbolMode=0", "BiPredMERefinements=2",
                    "BiPredMESubPel=2", "NumberReferenceFrames=4", "SearchMode=-1"}},
        StreamCase{"HierarchicalCabacSubPel2", {"NumberBFrames=3", "HierarchicalCoding=1", "SymbolMode=1",
                                                "BiPredMESubPel=2", "BList0References=1", "BList1References=1"}},
        StreamCase{"MbaffCavlc", {"NumberBFrames=1", "SymbolMode=0", "MbInterlace=2", "BiPredMESubPel=2",
                                  "BiPredMERefinements=2"}},
        StreamCase{"FieldPairsCabac", {"NumberBFrames=1", "SymbolMode=1", "PicInterlace=1",
                                       "BiPredMESubPel=1"}},
        StreamCase{"EpzsCavlc", {"NumberBFrames=2", "SymbolMode=0", "SearchMode=3", "BiPredMERefinements=2",
                                 "BiPredMESubPel=2"}},
        StreamCase{"EpzsSubPelGridCabac", {"NumberBFrames=1", "SymbolMode=1", "SearchMode=3",
                                           "EPZSSubPelGrid=1", "BiPredMERefinements=1", "BiPredMESubPel=1"}},
        StreamCase{"UmhexCavlc", {"NumberBFrames=2", "SymbolMode=0", "SearchMode=1", "BiPredMERefinements=2",
                                  "BiPredMESubPel=2"}},
        StreamCase{"SimplifiedUmhexCabac", {"NumberBFrames=1", "SymbolMode=1", "SearchMode=2",
                                            "BiPredMERefinements=1", "BiPredMESubPel=1"}}),
    zartest::CaseName());

}  // namespace
