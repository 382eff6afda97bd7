// The 8x8-partition decision on live macroblocks: a test decision installed
// as the slices' choose_mb_mode runs the sub-mode deciders on each P and B
// macroblock with chosen allowed modes, records what they left, and then
// codes the macroblock as a skip or I_PCM so that the run goes on.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decision_test_util.h"
#include "direct_mv.h"
#include "global.h"
#include "macroblock.h"
#include "md_partition8x8.h"
#include "mb_layer.h"
#include "mode_decision.h"
#include "rdopt.h"
#include "slice.h"
#include "stream_test_util.h"

namespace {

using zartest::with;

constexpr int kWidth = 48, kHeight = 32;

// Holds only plain ints and a char array, because encode() writes it to tally.bin as raw bytes and
// the test body copies those bytes back with memcpy. A std::string member would break that round
// trip.
struct Tally {
  int checks, failures;
  int single_ref_estimates, multi_ref_estimates, direct_sums, kept_blocks, dropped;
  char first_failure[200];
} g_tally;

void check(bool ok, const char* what, const Macroblock* mb) {
  ++g_tally.checks;
  if (ok) return;
  // The post-increment lets only the first failure store its text; later ones just raise the
  // count.
  if (!g_tally.failures++)
    snprintf(g_tally.first_failure, sizeof g_tally.first_failure, "%s (macroblock %d, frame %d)",
             what, mb->mb_addr, mb->p_Vid->frame_num);
}

// Compares field by field rather than by memory, so padding in BlockPartInfo cannot make equal
// entries differ.
bool same_part(const BlockPartInfo& a, const BlockPartInfo& b) {
  return a.mode == b.mode && a.pdir == b.pdir && a.ref[0] == b.ref[0] && a.ref[1] == b.ref[1] &&
         a.bipred == b.bipred;
}

// Brings the macroblock to a known state before each experiment. The snapshot goes to snap_mb,
// which partition_checks loads later to undo a decision, so it has to be saved before any decider
// runs. B slices also need their direct vectors derived before mode 0 can be tried.
void start(Macroblock* mb, ModeDecisionParams* params, Best8x8Record* record) {
  Slice* s = mb->cur_slice;
  start_mb_mode_decision(mb, params, 0);
  s->save_coding_snapshot(mb, s->p_RDO->snap_mb);
  if (s->slice_type == B_SLICE) s->derive_direct_mvs(mb);
  mb->luma_transform_size_8x8_flag = 0;
  reset_best_partition8x8(mb->p_Vid, record);
}

void partition_checks(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  RdoWorkspace* rdo = s->p_RDO;
  const bool b_slice = s->slice_type == B_SLICE;
  Best8x8Record* record = rdo->tr4x4;
  ModeDecisionParams params;
  int cost = 0;
  const BlockPartInfo neutral{0, 0, {0, -1}, 0};

  // No allowed sub-mode: the neutral entry, nothing recorded, flag clear.
  start(mb, &params, record);
  // The allowed modes are set after start(), since start_mb_mode_decision receives params too.
  // Index 0 is the direct sub-mode and 4 to 7 are the sub-block partitions.
  for (int m : {0, 4, 5, 6, 7}) params.mode_allowed[m] = 0;
  // Nonzero marker values tell an untouched record from one that was cleared. The tried flag
  // starts at 1 for the same reason: the decision itself has to clear it.
  record->cbp = 5;
  record->coded_bits = 0x11;
  record->cost_count = 3;
  record->total_cost = 77;
  mb->p8x8_tried_t4 = 1;
  s->partition8x8_decision(mb, &params, record, rdo->b8_cof_t4[1], 1, &cost);
  check(same_part(record->part[1], neutral), "no sub-mode: the entry is not neutral", mb);
  check(record->cbp == 5 && record->coded_bits == 0x11 && record->cost_count == 3 &&
            record->total_cost == 77,
        "no sub-mode: the record changed", mb);
  check(!mb->p8x8_tried_t4, "no sub-mode: the tried flag is set", mb);

  // B: only direct, and direct unusable at the block: mode 8 is not coded.
  if (b_slice) {
    start(mb, &params, record);
    for (int m : {4, 5, 6, 7}) params.mode_allowed[m] = 0;
    params.mode_allowed[0] = 1;
    // Puts -1 in the direct direction of the four 4x4 blocks of 8x8 block 0, the block decided
    // next, so its only allowed mode cannot be used.
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 2; ++i) s->direct_pdir[mb->blk4_y + j][mb->blk4_x + i] = -1;
    s->partition8x8_decision(mb, &params, record, rdo->b8_cof_t4[0], 0, &cost);
    check(!mb->p8x8_tried_t4, "unusable direct: the tried flag is set", mb);
    check(same_part(record->part[0], neutral), "unusable direct: the entry is not neutral", mb);
    s->load_coding_snapshot(mb, rdo->snap_mb);
    // Repeats the derivation after the hand-written -1 entries, so that later checks do not start
    // from them.
    s->derive_direct_mvs(mb);
  }

  // Every sub-mode, the four blocks in turn: each block's coded bits stay
  // inside its own four 4x4 blocks.
  start(mb, &params, record);
  for (int m : {4, 5, 6, 7}) params.mode_allowed[m] = 1;
  params.mode_allowed[0] = b_slice;
  // One bit per 4x4 block in raster order, four to a row. Block 0 covers bits 0, 1, 4 and 5
  // (0x33), block 1 bits 2, 3, 6 and 7 (0xCC); blocks 2 and 3 are the same shapes eight bits
  // higher.
  static const uint32_t kMasks[4] = {0x33, 0xCC, 0x3300, 0xCC00};
  uint32_t seen = 0;
  for (int b = 0; b < 4; ++b) {
    s->partition8x8_decision(mb, &params, record, rdo->b8_cof_t4[b], b, &cost);
    // A clear flag means that no sub-mode was coded for this block. The remaining blocks are left
    // out, and the luma cost check after the loop is skipped as well.
    if (!mb->p8x8_tried_t4) break;
    seen |= kMasks[b];
    record_b8_info(mb->p_Vid->block8x8info, MB_P8x8, b, record);
    // After blocks 0 and 1 seen is 0xFF, so a set bit 8 would fail here. Bits 16 to 31 are tested
    // too, as no mask contains them.
    check(((uint32_t)record->coded_bits & ~seen) == 0, "coded bits outside the decided blocks", mb);
    check(record->part[b].mode == 0 || (record->part[b].mode >= 4 && record->part[b].mode <= 7),
          "a sub-mode outside the table", mb);
    // Bit b of cbp has to be set exactly when block b has a coded 4x4 block: coded bits of 0x0100
    // call for cbp bit 2.
    check(((record->cbp >> b) & 1) == (((uint32_t)record->coded_bits & kMasks[b]) != 0),
          "the block's pattern bit disagrees with its coded bits", mb);
    ++g_tally.kept_blocks;
  }
  // A record whose luma cost is 5 or less keeps no residual.
  if (mb->p8x8_tried_t4 && record->cost_count <= 5) {
    // The type is set before the record is applied, so that the macroblock is already an
    // 8x8-partition one when its residual is written back.
    mb->mb_type = MB_P8x8;
    s->apply_best_partition8x8(mb);
    check((mb->cbp & 15) == 0 && (mb->coded_block_bits & 0xFFFF) == 0,
          "a record of luma cost 5 or less kept its residual", mb);
    ++g_tally.dropped;
  }
  s->load_coding_snapshot(mb, rdo->snap_mb);

  // The fast decision's sub_mb_type rate estimate.
  const int lambda = 40;
  // P slices have list 0 only, B slices have both. field_list_offset selects the list pair that
  // belongs to this macroblock.
  for (int dir = 0; dir < (b_slice ? 2 : 1); ++dir) {
    const int refs = s->listXsize[mb->field_list_offset + dir];
    const int est = sub_mode_rate_estimate(mb, 4, dir, lambda);
    if (refs < 2) {
      check(est == -1, "the single-reference estimate is not -1", mb);
      ++g_tally.single_ref_estimates;
    } else {
      const int code = get_sub_mb_type_code(s, 4, dir);
      // With 3 reference bits and lambda 40 the estimate has to be 119.
      check(est == mb->p_Vid->refbits[code] * lambda - 1, "the estimate is not refbits x lambda - 1",
            mb);
      ++g_tally.multi_ref_estimates;
    }
  }

  // The fast decision's direct costs, and their saturation.
  if (b_slice) {
    start(mb, &params, record);
    for (int m : {4, 5, 6, 7}) params.mode_allowed[m] = 0;
    params.mode_allowed[0] = 1;
    // The reference cost for block 2 is taken first, from the same starting state as the fast
    // decision. The running sum begins at 10 so that adding differs from assigning: a cost of 300
    // has to give 310. INT_MAX stands for an unusable direct mode and is not added to.
    int c8 = 0;
    const int c4 = direct_block8x8_cost(mb, 2, &c8);
    int blocks = 0, direct = 10, direct8 = 0;
    choose_partition8x8_modes_fast(mb, &params, record, rdo->b8_cof_t4[2], &blocks, 2, &direct,
                                   &cost, &direct8, 0);
    check(blocks == 1, "the direct-block counter did not grow", mb);
    check(direct == (c4 == INT_MAX ? INT_MAX : 10 + c4), "the direct cost is not accumulated", mb);
    s->load_coding_snapshot(mb, rdo->snap_mb);
    start(mb, &params, record);
    for (int m : {4, 5, 6, 7}) params.mode_allowed[m] = 0;
    params.mode_allowed[0] = 1;
    // One below the limit, so a cost of 1 already reaches INT_MAX and a larger one has to stay
    // there. Only a cost of 0 leaves the sum as it was. Starting over from the same state keeps c4
    // valid for this second call.
    direct = INT_MAX - 1;
    choose_partition8x8_modes_fast(mb, &params, record, rdo->b8_cof_t4[2], &blocks, 2, &direct,
                                   &cost, &direct8, 0);
    check(direct == (c4 == 0 ? INT_MAX - 1 : INT_MAX), "the direct cost wrapped", mb);
    ++g_tally.direct_sums;
    s->load_coding_snapshot(mb, rdo->snap_mb);
  }
}

void test_decision(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  const bool inter = s->slice_type == P_SLICE || s->slice_type == B_SLICE;
  if (inter && s->listXsize[mb->field_list_offset] > 0 && mb->p_Vid->recon_picture->mv_info)
    partition_checks(mb);
  if (s->slice_type == P_SLICE)
    zartest::decide_skip_mb(mb);
  else
    zartest::decide_pcm_mb(mb);
}

class Partition8x8Decision : public zartest::StreamTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    generate(kWidth, kHeight, "420", 5, "in.yuv");
  }

  bool encode(const std::vector<std::string>& items) {
    const std::vector<std::string> base =
        with(with({"GenerateSEIMessage=0", "InputFile=in.yuv", "IntraPeriod=0"}, zartest::size_items(kWidth, kHeight)),
             {"OutputFile=test.264", "ReconFile1=rec.yuv", "FramesToBeEncoded=5", "SearchMode=0",
              "SearchRange=4", "RDOptimization=1", "Transform8x8Mode=0"});
    return StreamTest::encode(with(base, items), test_decision, [] {
      if (FILE* f = fopen("tally.bin", "wb")) {
        fwrite(&g_tally, sizeof g_tally, 1, f);
        fclose(f);
      }
    });
  }
};

TEST_P(Partition8x8Decision, LeavesConsistentRecords) {
  std::vector<std::string> items;
  // Splits the parameter at single spaces: "A=1 B=2" yields "A=1" and "B=2". The last item has no
  // space after it, so p moves to the terminating zero and the loop ends.
  for (const char* p = GetParam(); *p;) {
    const char* e = strchr(p, ' ');
    items.emplace_back(p, e ? e - p : strlen(p));
    p = e ? e + 1 : p + strlen(p);
  }
  if (!encode(items)) return;
  const std::string raw = read("tally.bin");
  // Has to be an ASSERT: the memcpy below would read past the end of a shorter file.
  ASSERT_EQ(raw.size(), sizeof(Tally));
  Tally t;
  memcpy(&t, raw.data(), sizeof t);
  EXPECT_EQ(t.failures, 0) << t.first_failure;
  EXPECT_GT(t.checks, 0);
  EXPECT_GT(t.kept_blocks, 0) << "no block was decided";
  EXPECT_GT(t.single_ref_estimates + t.multi_ref_estimates, 0);
  // Mentioning NumberBFrames at all marks a run as one with B frames, so a P-only run has to leave
  // the item out.
  const bool b_frames = strstr(GetParam(), "NumberBFrames") != nullptr;
  if (b_frames) {
    EXPECT_GT(t.direct_sums, 0) << "no fast direct cost was checked";
  }
  if (strstr(GetParam(), "NumberReferenceFrames=1")) {
    EXPECT_GT(t.single_ref_estimates, 0);
  } else {
    EXPECT_GT(t.multi_ref_estimates, 0);
  }
}

// P-only runs and runs with B frames each occur with one reference frame and with several, which
// reaches both branches of the rate estimate check.
INSTANTIATE_TEST_SUITE_P(
    Runs, Partition8x8Decision,
    ::testing::Values("SymbolMode=0 NumberReferenceFrames=1",
                      "SymbolMode=1 NumberReferenceFrames=4 SubMBCodingState=1",
                      "SymbolMode=0 NumberBFrames=1 NumberReferenceFrames=1 DirectModeType=1 SubMBCodingState=0",
                      "SymbolMode=1 NumberBFrames=1 NumberReferenceFrames=2"));

}  // namespace
