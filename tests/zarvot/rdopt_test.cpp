// The mode-decision workspace and the coding snapshots: the handlers by
// RDOptimization and entropy coder, the partitions an IDR slice keeps, the
// motion-vector differences kept only for inter types, and whole streams in
// which every P macroblock is first trial-written in full (an I_PCM
// macroblock) between a save and a load: the stream stays byte-identical to
// the one coded without the trials, under CAVLC and CABAC, with and without
// data partitioning.
#include "rdopt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "global.h"
#include "macroblock.h"
#include "params.h"
#include "slice.h"
#include "standins.h"
#include "decision_test_util.h"
#include "stream_test_util.h"
#include "test_util.h"

namespace {

// --- Handlers and the state one snapshot holds ---

struct SnapshotBench {
  InputParams inp{};
  Slice slice{};
  SliceDataPartition parts[3]{};
  Bitstream streams[3]{};
  MotionInfoContextSet mot{};
  TextureInfoContextSet tex{};
  Macroblock mb{};
  SnapshotBench() {
    slice.p_Inp = &inp;
    slice.partArr = parts;
    slice.max_part_nr = 3;
    slice.mot_ctx = &mot;
    slice.tex_ctx = &tex;
    for (int i = 0; i < 3; ++i) parts[i].bitstream = &streams[i];
    mb.cur_slice = &slice;
  }
};

TEST(CodingSnapshot, HandlersByRdOptimizationAndEntropyCoder) {
  SnapshotBench b;
  struct Case {
    int rdo, symbol_mode;
    CodingSnapshotFn save, load;
  } cases[] = {{0, 1, save_coding_snapshot_none, load_coding_snapshot_none},
               {1, 0, save_coding_snapshot_cavlc, load_coding_snapshot_cavlc},
               {2, 1, save_coding_snapshot_cabac, load_coding_snapshot_cabac}};
  for (const Case& c : cases) {
    b.inp.RDOptimization = c.rdo;
    b.slice.symbol_mode = (uint8_t)c.symbol_mode;
    install_coding_snapshot_handlers(&b.slice);
    EXPECT_EQ(b.slice.save_coding_snapshot, c.save) << c.rdo;
    EXPECT_EQ(b.slice.load_coding_snapshot, c.load) << c.rdo;
  }
}

TEST(CodingSnapshot, AllocationByPartitioningCoderAndProfile) {
  InputParams inp{};
  CodingSnapshot* cs = init_coding_state(&inp);
  EXPECT_EQ(cs->partitions, 1);
  EXPECT_NE(cs->bitstream, nullptr);
  EXPECT_EQ(cs->encenv, nullptr);
  EXPECT_EQ(cs->mot_ctx, nullptr);
  EXPECT_EQ(cs->cbp_bits_8x8, nullptr);
  free_coding_snapshot(cs);
  inp.PartitionMode = 1, inp.SymbolMode = 1, inp.ProfileIDC = 244;
  cs = init_coding_state(&inp);
  EXPECT_EQ(cs->partitions, 3);
  EXPECT_NE(cs->encenv, nullptr);
  EXPECT_NE(cs->mot_ctx, nullptr);
  EXPECT_NE(cs->tex_ctx, nullptr);
  EXPECT_NE(cs->cbp_bits_8x8, nullptr);
  free_coding_snapshot(cs);
  free_coding_snapshot(nullptr);
}

TEST(CodingSnapshot, IdrSlicesKeepPartitionZeroAndIntraTypesKeepTheirMvd) {
  for (int idr : {0, 1}) {
    SnapshotBench b;
    b.inp.PartitionMode = 1, b.inp.SymbolMode = 1;
    CodingSnapshot* cs = init_coding_state(&b.inp);
    b.slice.idr_flag = (int16_t)idr;
    for (int i = 0; i < 3; ++i) b.streams[i].byte_pos = 10 + i;
    b.parts[0].encenv.low = 77;
    b.tex.contexts[5].state = 9;
    b.mb.mb_type = 1;
    b.mb.mvd[1][2][3][0] = 4;
    b.mb.bits_total = 50, b.mb.bits_cbp = 3, b.mb.bits_stuffing = 2;
    b.mb.coded_flag_bits[2] = 0x55;
    save_coding_snapshot_cabac(&b.mb, cs);

    for (int i = 0; i < 3; ++i) b.streams[i].byte_pos = 99;
    b.parts[0].encenv.low = 0;
    b.tex.contexts[5].state = 0;
    b.mb.mvd[1][2][3][0] = 0;
    b.mb.bits_total = 0, b.mb.bits_cbp = 0, b.mb.bits_stuffing = 0;
    b.mb.coded_flag_bits[2] = 0;
    load_coding_snapshot_cabac(&b.mb, cs);
    SCOPED_TRACE(idr);
    EXPECT_EQ(b.streams[0].byte_pos, 10);
    EXPECT_EQ(b.streams[1].byte_pos, idr ? 99 : 11);
    EXPECT_EQ(b.streams[2].byte_pos, idr ? 99 : 12);
    EXPECT_EQ(b.parts[0].encenv.low, 77u);
    EXPECT_EQ(b.tex.contexts[5].state, 9);
    EXPECT_EQ(b.mb.mvd[1][2][3][0], 4);
    EXPECT_EQ(b.mb.bits_total, 50);
    EXPECT_EQ(b.mb.bits_cbp, 3);
    EXPECT_EQ(b.mb.bits_stuffing, 2);
    EXPECT_EQ(b.mb.coded_flag_bits[2], 0x55u);

    // An intra type at load time leaves the differences as they are.
    b.mb.mvd[1][2][3][0] = 6;
    b.mb.mb_type = MB_I16x16;
    load_coding_snapshot_cabac(&b.mb, cs);
    EXPECT_EQ(b.mb.mvd[1][2][3][0], 6);
    free_coding_snapshot(cs);
  }
}

// --- Whole streams with trial writes ---

int failed_checks = 0;

// Saves the coder, writes the macroblock as I_PCM in full, loads the coder
// and puts the macroblock back; then the landed decision codes it.
void trial_pcm_then_decide(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* v = mb->p_Vid;
  CodingSnapshot* cs = s->p_RDO->snap_mb;
  const Macroblock kept = *mb;
  const int skip_run = v->skip_run, count_flag = v->cabac_count_flag;
  int counts[4][8] = {};
  const int blocks = 4 + v->chroma_blocks8x8;
  if (v->nonzero_counts)
    for (int i = 0; i < 4; ++i)
      memcpy(counts[i], v->nonzero_counts[mb->mb_addr][i], blocks * sizeof(int));
  const int16_t intra = v->intra_block ? v->intra_block[mb->mb_addr] : 0;

  s->save_coding_snapshot(mb, cs);
  mb->mb_type = MB_IPCM;
  mb->final_write = 0;
  v->cabac_count_flag = 0;
  int texture = 0;
  s->emit_mb_syntax(mb, 1, &texture);
  if (mb->bits_luma_coeff < 256 * 8) ++failed_checks;  // the samples were written
  s->load_coding_snapshot(mb, cs);
  if (mb->bits_total != kept.bits_total || mb->bits_luma_coeff != kept.bits_luma_coeff ||
      memcmp(mb->coded_flag_bits, kept.coded_flag_bits, sizeof kept.coded_flag_bits) != 0)
    ++failed_checks;

  *mb = kept;
  v->skip_run = skip_run;
  v->cabac_count_flag = count_flag;
  if (v->nonzero_counts)
    for (int i = 0; i < 4; ++i)
      memcpy(v->nonzero_counts[mb->mb_addr][i], counts[i], blocks * sizeof(int));
  if (v->intra_block) v->intra_block[mb->mb_addr] = intra;
  zartest::decide_skip_mb(mb);
  if (failed_checks) _exit(77);
}

class TrialWriteStreamTest : public zartest::StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    generate(48, 32, "420", 3, "in.yuv");
  }

  // The stream coded in a child process, with or without the trials.
  std::string encode(const std::vector<std::string>& items, bool trials, const std::string& out) {
    const std::vector<std::string> base = {
        "InputFile1=in.yuv", "GenerateSEIMessage=0", "SourceWidth=48", "SourceHeight=32",
        "OriginalWidth=48", "OriginalHeight=32", "OutputFile=" + out, "ReconFile1=rec.yuv",
        "FramesToBeEncoded=3", "RDOptimization=1"};
    const bool ok =
        StreamTest::encode(zartest::with(base, items), trials ? trial_pcm_then_decide : zartest::decide_skip_mb);
    return ok ? read(out) : std::string();
  }
};

TEST_F(TrialWriteStreamTest, StreamsEqualThoseWithoutTheTrials) {
  const std::vector<std::vector<std::string>> cases = {
      {"SymbolMode=0", "PartitionMode=0"},
      {"SymbolMode=0", "PartitionMode=1", "ProfileIDC=88"},
      {"SymbolMode=1", "PartitionMode=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0] + " " + c[1]);
    const std::string plain = encode(c, false, "plain.264");
    const std::string tried = encode(c, true, "tried.264");
    ASSERT_FALSE(plain.empty());
    EXPECT_GT(plain.size(), 100u);
    EXPECT_TRUE(plain == tried) << "sizes " << plain.size() << " and " << tried.size();
  }
}

}  // namespace
