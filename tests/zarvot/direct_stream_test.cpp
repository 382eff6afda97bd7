// Streams of skipped and direct macroblocks: a test decision installed as
// the slices' choose_mb_mode codes P macroblocks alternately as P_16x16 with
// a seeded vector and as P_Skip with the derived skip vector, and B
// macroblocks as B_Skip / B_Direct_16x16 with the slice's direct derivation
// wherever every block may use it (else B_16x16 with seeded motion). The
// decoders derive the skip and direct motion themselves: ffmpeg and zarpid
// decode the CAVLC streams (temporal and spatial direct, frames, field pairs
// and MBAFF frames) to exactly the encoder's reconstruction.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "decision_test_util.h"
#include "direct_mv.h"
#include "global.h"
#include "macroblock.h"
#include "slice.h"
#include "stream_test_util.h"

namespace {

using zartest::with;

constexpr int kWidth = 64, kHeight = 48;

// The decision raises these tallies inside the encoder's process; counts.txt carries them to the
// test body.
struct Counts {
  int skip, direct, unusable;
} g_counts;

// The motion of the 16 blocks into the picture's records.
void record_motion(Macroblock* mb, const int8_t (*refs)[4][2], const Mv (*mvs)[4][2]) {
  Slice* s = mb->cur_slice;
  MotionRecord** rows = mb->p_Vid->recon_picture->mv_info;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      MotionRecord& m = rows[mb->blk4_y + j][mb->blk4_x + i];
      for (int l = 0; l < 2; ++l) {
        // Index -1 marks an unused list, and its picture and vector are cleared along with it so
        // that no stale motion stays in the record. For an MBAFF field macroblock,
        // field_list_offset moves the lookup to the field lists.
        const int r = refs[j][i][l];
        m.ref_idx[l] = (int8_t)r;
        m.ref_pic[l] = r >= 0 ? s->listX[mb->field_list_offset + l][r] : nullptr;
        m.mv[l] = r >= 0 ? mvs[j][i][l] : Mv{0, 0};
      }
      m.lc_flag = 0;
    }
}

// The macroblock coded with its type and 8x8 blocks as they stand.
void finish(Macroblock* mb) { zartest::code_inter_mb(mb, mb->mb_type, mb->b8); }

// A 16x16 macroblock of seeded motion (one list or both in B slices).
void code_16x16(Macroblock* mb, zartest::Lcg& rng, const int refs_in[2], bool b_slice) {
  Slice* s = mb->cur_slice;
  // A B slice draws direction 0, 1 or 2, where 2 means both lists; a P slice stays on list 0.
  BlockPartInfo b{MB_16x16, (int8_t)(b_slice ? rng.next(0, 2) : 0), {-1, -1}, 0};
  int8_t refs[4][4][2];
  Mv mvs[4][4][2];
  Mv v[2];
  for (int l = 0; l < 2; ++l) {
    if (b.pdir == l || b.pdir == 2) b.ref[l] = (int8_t)rng.next(0, refs_in[l] - 1);
    v[l] = Mv{(int16_t)rng.next(-40, 40), (int16_t)rng.next(-24, 24)};
  }
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      for (int l = 0; l < 2; ++l) {
        refs[j][i][l] = b.ref[l];
        mvs[j][i][l] = v[l];
        // Vectors are stored under their reference and mode; slot 0 is left to the skip and direct
        // derivations. The test keeps the -1 of an unused list from indexing before the array.
        if (b.ref[l] >= 0) s->all_mv[l][b.ref[l]][MB_16x16][j][i] = v[l];
      }
  record_motion(mb, refs, mvs);
  mb->mb_type = MB_16x16;
  for (BlockPartInfo& e : mb->b8) e = b;
  finish(mb);
}

// Picks seeded or derived motion for one macroblock, records it and then codes it. The records
// have to be filled before the next macroblock is decided, because its skip or spatial direct
// vectors are predicted from them.
void skip_and_direct_modes(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* v = mb->p_Vid;
  StorablePicture* pic = v->recon_picture;
  const bool b_slice = s->slice_type == B_SLICE;
  int refs_in[2];
  if (!zartest::references_or_pcm(mb, refs_in)) return;
  // Seeding from position and picture makes a macroblock's draws independent of how many numbers
  // earlier macroblocks consumed.
  zartest::Lcg rng(3 + 7919u * (unsigned)mb->mb_addr + 104729u * (unsigned)v->frame_num +
                   31u * (unsigned)pic->structure + 17u * mb->is_field_mb);
  // With frame_num 2 and structure 0, address 4 gives 6 % 3 = 0, a seeded macroblock, and address
  // 5 gives 1, a derived one.
  const int turn = (mb->mb_addr + (int)v->frame_num + pic->structure) % 3;

  if (!b_slice) {
    // These moving macroblocks keep the skip test meaningful. The skip vector is zero where A or B
    // is unavailable or where A is still on reference 0, so a slice of skips alone would spread
    // zero vectors from its top row and left column over everything.
    if (turn == 0) {
      code_16x16(mb, rng, refs_in, false);
      return;
    }
    derive_p_skip_mv(mb);
    int8_t refs[4][4][2];
    Mv mvs[4][4][2];
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        refs[j][i][0] = 0;
        refs[j][i][1] = -1;
        mvs[j][i][0] = s->all_mv[0][0][0][j][i];
        mvs[j][i][1] = Mv{0, 0};
      }
    record_motion(mb, refs, mvs);
    mb->mb_type = MB_COPY;
    for (BlockPartInfo& e : mb->b8) e = BlockPartInfo{0, 0, {0, -1}, 0};
    ++g_counts.skip;
    finish(mb);
    return;
  }

  // Fills direct_pdir, direct_ref_idx and slot 0 of all_mv, so it must run before anything below
  // reads them. The mode covers the whole macroblock, hence one unusable block among the 16 rules
  // it out.
  s->derive_direct_mvs(mb);
  bool usable = true;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      usable = usable && is_direct_usable(s->direct_pdir[mb->blk4_y + j][mb->blk4_x + i]);
  if (turn == 0 || !usable) {
    if (!usable) ++g_counts.unusable;
    code_16x16(mb, rng, refs_in, true);
    return;
  }
  int8_t refs[4][4][2];
  Mv mvs[4][4][2];
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      for (int l = 0; l < 2; ++l) {
        // A block with direction 0 and references (1, -1) keeps reference 1 in list 0 and gets -1
        // in list 1. Its list 1 vector is then read at index 0 merely to stay inside the array,
        // and record_motion replaces it with zero.
        const int r = s->direct_ref_idx[mb->blk4_y + j][mb->blk4_x + i][l];
        const int8_t d = s->direct_pdir[mb->blk4_y + j][mb->blk4_x + i];
        refs[j][i][l] = (int8_t)(d == 2 || d == l ? r : -1);
        mvs[j][i][l] = s->all_mv[l][r < 0 ? 0 : r][0][j][i];
      }
  record_motion(mb, refs, mvs);
  mb->mb_type = MB_COPY;
  for (int k = 0; k < 4; ++k) {
    // Each 8x8 block takes direction and references from its top-left 4x4 block, for k = 3 the one
    // two rows down and two columns right. One block can stand for four because H.264 keeps
    // references per 8x8 block.
    const int y = mb->blk4_y + 2 * (k >> 1), x = mb->blk4_x + 2 * (k & 1);
    mb->b8[k] = BlockPartInfo{0, s->direct_pdir[y][x], {s->direct_ref_idx[y][x][0],
                                                        s->direct_ref_idx[y][x][1]}, 0};
  }
  ++g_counts.direct;
  finish(mb);
}

struct StreamCase {
  const char* name;
  std::vector<std::string> items;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class DirectStreams : public zartest::StreamTest, public ::testing::WithParamInterface<StreamCase> {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    require_ffmpeg();
    generate(kWidth, kHeight, "420", 7, "in420.yuv");
  }

  bool encode(const std::vector<std::string>& items) {
    // Seven frames make one intra picture and two groups of a P and two B pictures, 1 + 2 x 3. The
    // case's items are merged last so that SymbolMode=1 can take the place of the SymbolMode=0
    // given here.
    const std::vector<std::string> base = with(
        with(with({"SymbolMode=0", "GenerateSEIMessage=0", "DFParametersFlag=1"}, zartest::size_items(kWidth, kHeight)),
             {"OutputFile=test.264", "ReconFile1=rec.yuv", "FramesToBeEncoded=7", "NumberReferenceFrames=3",
              "InputFile=in420.yuv", "IntraPeriod=0", "NumberBFrames=2", "BList0References=2",
              "BList1References=1"}),
        zartest::deblocking_off_items());
    return StreamTest::encode(with(base, items), skip_and_direct_modes, [] {
      if (FILE* f = fopen("counts.txt", "w")) {
        fprintf(f, "%d %d %d\n", g_counts.skip, g_counts.direct, g_counts.unusable);
        fclose(f);
      }
    });
  }
};

TEST_P(DirectStreams, DecodeToTheReconstruction) {
  const StreamCase& c = GetParam();
  if (!encode(c.items)) return;
  expect_decoded_as_reconstruction("yuv420p", true);
  // Skipped and direct macroblocks were coded; ffmpeg saw direct ones.
  std::istringstream in(read("counts.txt"));
  // Zeroed because extraction from an empty stream leaves its target unchanged; if the counts were
  // not written, the checks below then fail.
  Counts n{};
  in >> n.skip >> n.direct >> n.unusable;
  EXPECT_GT(n.skip, 0);
  EXPECT_GT(n.direct, 0);
  // The counts show what the decision chose, the grid what the stream carries. In ffmpeg's type
  // map, d is a skipped direct macroblock, D a direct one with its own type, and S a P skip.
  const std::string grid = mb_type_grid();
  EXPECT_NE(grid.find_first_of("dD"), std::string::npos) << "no direct macroblock in\n" << grid;
  EXPECT_NE(grid.find('S'), std::string::npos) << "no skipped macroblock in\n" << grid;
}

// DirectInferenceFlag=0 is paired with progressive frames only, since H.264 requires 8x8 inference
// once field or MBAFF coding is allowed.
INSTANTIATE_TEST_SUITE_P(
    Cavlc, DirectStreams,
    ::testing::Values(StreamCase{"Temporal", {"DirectModeType=0"}},
                      StreamCase{"Spatial", {"DirectModeType=1"}},
                      StreamCase{"Temporal4x4", {"DirectModeType=0", "DirectInferenceFlag=0"}},
                      StreamCase{"Spatial4x4", {"DirectModeType=1", "DirectInferenceFlag=0"}},
                      StreamCase{"TemporalFields", {"DirectModeType=0", "PicInterlace=1"}},
                      StreamCase{"SpatialFields", {"DirectModeType=1", "PicInterlace=1"}},
                      StreamCase{"SpatialMbaff", {"DirectModeType=1", "MbInterlace=1"}},
                      StreamCase{"SpatialMbaffAdaptive", {"DirectModeType=1", "MbInterlace=2"}},
                      StreamCase{"SpatialCabac", {"DirectModeType=1", "SymbolMode=1"}},
                      StreamCase{"TemporalCabac", {"DirectModeType=0", "SymbolMode=1"}}),
    zartest::CaseName());

}  // namespace
