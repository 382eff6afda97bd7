// The rate-distortion cost of a mode and the final decision on macroblocks
// of real slices whose motion is set by hand: a test decision installed as
// the slices' choose_mb_mode tries P skip, 16x16, 16x8, 8x16 and I_PCM with
// rd_cost_of_mb_mode, applies the best, codes the winner alone again and
// compares reconstruction, motion records, levels and bits; it also probes
// the rate of skips along a run, the ForceTrueRateRDO forms, the skip tie
// by profile, BiasSkipRDO, lossless rejection, the MBAFF inferred field
// flag, the 8x8-record threshold and intra winners. The streams decode in
// ffmpeg (and zarpid for CAVLC) to exactly the reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "decision_test_util.h"
#include "global.h"
#include "macroblock.h"
#include "mode_decision.h"
#include "rdopt.h"
#include "slice.h"
#include "stream_test_util.h"

namespace {

using zartest::with;

// A 64x48 picture holds 4 x 3 = 12 macroblocks, so four frames give 48 without MBAFF. Only those
// in P slices with a reference are compared, and the test wants more than 20 of them.
constexpr int kWidth = 64, kHeight = 48;

// Findings of the encoder process, written to a file at its end.
struct Findings {
  // The counters are printed and read back by position, so a new one must take the same place in
  // the fprintf of encode() and in the extraction of the test.
  int compared = 0, mismatches = 0;
  int skip_rates[3] = {0, 0, 0};  // skips probed after runs 0, 1, 2
  int rate_checks = 0, rate_failures = 0;
  int tie_probes = 0, tie_accepted = 0;
  int bias_probes = 0, bias_accepted = 0;
  int lossless_probes = 0, lossless_failures = 0;
  int field_probes = 0, field_failures = 0;
  int threshold_checks = 0, threshold_failures = 0;
  int intra_winners = 0, intra_failures = 0;
  // Contains spaces, so it travels on its own line after the numbers and is read with getline.
  std::string first_failure;
} g;

// Later messages are dropped. The text only serves as the trace of the test; the assertions rest
// on the counters.
void fail(const std::string& what) {
  if (g.first_failure.empty()) g.first_failure = what;
}

// Lambda in fixed point with 5 fractional bits, the same factor 32 that scales the distortion, so
// lambda x rate adds to it directly. A lambda of 0.85 gives (int)(27.2 + 0.5) = 27.
int mode_lambda(Macroblock* mb) {
  const LambdaEntry& e =
      mb->p_Vid->lambdas[decision_lambda_row(mb->cur_slice)][mb->p_Vid->mode_decision_qp];
  return (int32_t)(e.mode_decision_lambda * 32 + 0.5);
}

// Starts a decision with no best: at INT_MAX costs the first valid trial wins. The QP is set again
// too, because applying an earlier decision settles it. The derived state is refreshed last, from
// the values just written.
void reset_decision(Macroblock* mb, int qp) {
  for (int k = 0; k < 3; ++k) mb->decision_costs[k] = INT_MAX;
  mb->decided_mode = 0;
  mb->has_best_mode = 0;
  mb->qp = (int16_t)qp;
  mb->p_Vid->current_qp = qp;
  refresh_mb_qp_state(mb);
}

// Vectors and partition-table rows of modes 0..3, set by hand.
void set_hand_motion(Macroblock* mb, zartest::Lcg& rng, bool with_skip) {
  Slice* s = mb->cur_slice;
  BlockPartInfo (*table)[4] = mb->p_Vid->block8x8info;
  // A reference must be both active and present in the list. The caller has already turned away
  // macroblocks whose list is empty.
  const int refs = std::min<int>(s->num_ref_idx_active[0], s->listXsize[mb->field_list_offset]);
  if (with_skip) {
    // Mode 0 has no free vector: a P skip uses the predicted one. Where skip is not tried as a
    // mode, zero vectors keep the entry defined.
    derive_p_skip_mv(mb);
  } else {
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) s->all_mv[0][0][0][j][i] = Mv{0, 0};
  }
  // Reference 0 in list 0, and -1 for no list 1 reference, as these are P slices.
  for (int k = 0; k < 4; ++k) table[0][k] = BlockPartInfo{0, 0, {0, -1}, 0};
  for (int mode = 1; mode <= 3; ++mode) {
    const int parts = mode == 1 ? 1 : 2;
    for (int p = 0; p < parts; ++p) {
      const int ref = rng.next(0, refs - 1);
      // Braces evaluate the two draws from left to right, so x is drawn before y and a seed gives
      // the same vectors everywhere.
      const Mv v{(int16_t)rng.next(-24, 24), (int16_t)rng.next(-24, 24)};
      const BlockPartInfo info{(int8_t)mode, 0, {(int8_t)ref, -1}, 0};
      record_partition_info(table, mode, p, &info);
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
          // Mode 2 splits by rows and mode 3 by columns: block j = 2, i = 1 belongs to partition 1
          // in mode 2 but to partition 0 in mode 3.
          const bool in = mode == 1 || (mode == 2 ? j / 2 == p : i / 2 == p);
          // The vector is stored under the drawn reference only; the entries of other references
          // keep what they held.
          if (in) s->all_mv[0][ref][mode][j][i] = v;
        }
    }
  }
}

// What a decision leaves for the writer.
struct MbState {
  std::vector<int> samples, motion, levels;
  int cbp = 0, mb_type = 0, qp = 0, t8 = 0, bits = 0;
  uint64_t coded_bits = 0;
  std::string b8;
  // The levels count where the macroblock codes a residual.
  bool operator==(const MbState& o) const { return difference(o).empty(); }
  // Names each field that differs, or gives an empty string for equal states. Bits are printed as
  // this state's count, then the other's.
  std::string difference(const MbState& o) const {
    std::string d;
    if (samples != o.samples) d += " samples";
    if (motion != o.motion) d += " motion";
    // With cbp 0 the level lists may hold leftovers of another trial that the writer does not use,
    // so they are not compared. A cbp that differs is reported by itself.
    if (cbp != 0 && levels != o.levels) d += " levels";
    if (cbp != o.cbp) d += " cbp";
    if (mb_type != o.mb_type) d += " mb_type";
    if (qp != o.qp) d += " qp";
    if (t8 != o.t8) d += " transform";
    if (bits != o.bits) d += " bits " + std::to_string(bits) + "/" + std::to_string(o.bits);
    if (coded_bits != o.coded_bits) d += " coded_bits";
    if (b8 != o.b8) d += " b8";
    return d;
  }
};

// Reads the state of an applied decision and measures its bits by really emitting the syntax, then
// restores the coder so that the macroblock can be decided again.
MbState capture(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* v = mb->p_Vid;
  StorablePicture* pic = v->recon_picture;
  MbState st;
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) st.samples.push_back(pic->imgY[mb->luma_y + j][mb->luma_x + i]);
  for (int uv = 0; uv < 2; ++uv)
    for (int j = 0; j < v->MbHeightC; ++j)
      for (int i = 0; i < v->MbWidthC; ++i)
        st.samples.push_back(pic->imgUV[uv][mb->chroma_y + j][mb->chroma_x + i]);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const MotionRecord& m = pic->mv_info[mb->blk4_y + j][mb->blk4_x + i];
      // The last value is 1 if the picture pointer agrees with the reference index: null for a
      // negative index, else the list entry. Storing the result instead of the pointer keeps the
      // record plain integers.
      st.motion.insert(st.motion.end(), {m.ref_idx[0], m.mv[0].mv_x, m.mv[0].mv_y,
                                         m.ref_pic[0] == (m.ref_idx[0] < 0 ? nullptr
                                                          : s->listX[mb->field_list_offset][m.ref_idx[0]])});
    }
  const int blocks = 4 + v->chroma_blocks8x8;
  for (int b = 0; b < blocks; ++b)
    for (int k = 0; k < 4; ++k)
      for (int l = 0; l < 2; ++l)
        for (int n = 0; n < 17; ++n) st.levels.push_back(s->coeff_lists[b][k][l][n]);
  for (int c = 0; c < 3; ++c)
    for (int l = 0; l < 2; ++l)
      for (int n = 0; n < 17; ++n) st.levels.push_back(s->dc_coeff_lists[c][l][n]);
  st.cbp = mb->cbp;
  st.mb_type = mb->mb_type;
  st.qp = mb->qp;
  st.t8 = mb->luma_transform_size_8x8_flag;
  st.coded_bits = mb->coded_block_bits;
  // Compared as raw bytes, so a change in any part of the b8 member shows.
  st.b8.assign(reinterpret_cast<const char*>(mb->b8), sizeof mb->b8);
  // The bits of writing it, the coder put back.
  const int run = v->skip_run;
  // Emitting advances the entropy coder, so its state is saved first and loaded afterwards. The
  // snap_best slot is borrowed for this and loses its earlier content.
  s->save_coding_snapshot(mb, s->p_RDO->snap_best);
  int texture = 0;
  st.bits = s->emit_mb_syntax(mb, 1, &texture);
  s->load_coding_snapshot(mb, s->p_RDO->snap_best);
  // The skip run is kept in the video parameters and put back by hand. Otherwise the next
  // macroblock would be costed with a wrong run.
  v->skip_run = run;
  return st;
}

// Tries the modes with a fresh best; returns the winner (-1 none).
int try_modes(Macroblock* mb, int qp, const std::vector<int>& modes) {
  // A fresh best makes the result independent of earlier trials, which the comparison of the
  // winner coded alone depends on.
  reset_decision(mb, qp);
  const int lambda = mode_lambda(mb);
  for (int m : modes)
    if (rd_cost_of_mb_mode(mb, lambda, (int16_t)m)) store_best_mb_candidate(mb, m);
  // After the reset decided_mode is 0, which is also P skip, so only has_best_mode can tell a skip
  // from no winner.
  return mb->has_best_mode ? mb->decided_mode : -1;
}

// The QP is settled from the winner's cbp before the decision is applied. Needs a best stored by
// try_modes.
void apply(Macroblock* mb) {
  settle_mb_qp(mb, mb->cur_slice->p_RDO->best_cbp);
  mb->cur_slice->apply_best_mb_decision_fn(mb);
}

// ForceTrueRateRDO's cost of a trial with rate r.
int64_t expected_rate_cost(const InputParams* p, int lambda, int rate, int mode) {
  // I_PCM is the one intra mode tried here.
  const bool intra = mode == MB_IPCM;
  switch (p->ForceTrueRateRDO) {
    case 1: return (int64_t)lambda * rate;
    case 2: return (int64_t)lambda * (rate + (intra ? 1 : 0));
    // A free mode still costs half a lambda: with lambda 80, rate 0 gives 40 and rate 2 gives 160.
    // Form 1 would give 0 for rate 0.
    default: return rate > 0 ? (int64_t)lambda * rate : lambda / 2;
  }
}

// Probes on one macroblock that leave no decision behind.
void probe(Macroblock* mb, int qp, bool with_skip) {
  Slice* s = mb->cur_slice;
  VideoParams* v = mb->p_Vid;
  const InputParams* p = mb->p_Inp;
  const int lambda = mode_lambda(mb);
  // Every mode alone: J - D is lambda times the rate by ForceTrueRateRDO.
  for (int m : {0, 1, 2, 3, 14}) {
    // Without with_skip no skip vector was derived, so mode 0 has no valid motion to test.
    if (m == 0 && !with_skip) continue;
    reset_decision(mb, qp);
    // Read before the trial, as the price of a skip depends on the run it extends.
    const int run = v->skip_run;
    const int accepted = rd_cost_of_mb_mode(mb, lambda, (int16_t)m);
    const bool lossless = v->lossless_qpprime_flag && mb->scaled_qp[0] == 0;
    if (lossless) {
      ++g.lossless_probes;
      // Measured on the reconstruction the trial has just left. A lossless macroblock must be
      // accepted exactly when this is 0.
      const distblk d = s->mb_distortion(mb);
      if (accepted != (d == 0 ? 1 : 0)) {
        ++g.lossless_failures;
        fail("lossless macroblock " + std::to_string(mb->mb_addr) + " mode " + std::to_string(m) +
             ": accepted " + std::to_string(accepted) + " with distortion " + std::to_string(d));
      }
      continue;
    }
    // The best cost was INT_MAX, so a lossy trial has nothing to lose against.
    if (!accepted) {
      ++g.rate_failures;
      fail("mode " + std::to_string(m) + " rejected against no best");
      continue;
    }
    ++g.rate_checks;
    // Entry 0 is the full cost J and entry 1 the distortion D, so the difference is the rate term
    // alone.
    const int64_t jd = (int64_t)mb->decision_costs[0] - mb->decision_costs[1];
    if (jd != expected_rate_cost(p, lambda, mb->decision_rate, m)) {
      ++g.rate_failures;
      fail("mode " + std::to_string(m) + ": J - D " + std::to_string(jd) + " for rate " +
           std::to_string(mb->decision_rate));
    }
    if (m == 0 && s->symbol_mode == 0 && run < 3) {
      // The run is coded with Exp-Golomb lengths 1, 3, 3, 5 for runs 0 to 3. Lengthening it from 0
      // to 1 costs 3 - 1 = 2 bits, from 1 to 2 nothing, and from 2 to 3 again 2.
      const int expect = run == 1 ? 0 : 2;
      if (mb->decision_rate != expect) {
        ++g.rate_failures;
        fail("skip after run " + std::to_string(run) + " costs " +
             std::to_string(mb->decision_rate) + " bits");
      }
      ++g.skip_rates[run];
    }
    if (m == 0) {
      // The same skip against an equal best.
      const distblk j = mb->decision_costs[0];
      ++g.tie_probes;
      // No reset comes before this call, so the skip meets its own cost. Whether it is accepted
      // depends on the profile, but the best cost has to stay the same either way.
      g.tie_accepted += rd_cost_of_mb_mode(mb, lambda, 0);
      if (mb->decision_costs[0] != j) fail("a tie changed the best cost");
    }
  }
  // BiasSkipRDO: a large skip distortion as the best.
  if (with_skip && !(v->lossless_qpprime_flag && mb->scaled_qp[0] == 0)) {
    reset_decision(mb, qp);
    // This first trial only supplies the distortion of 16x16, from which the artificial best is
    // built.
    rd_cost_of_mb_mode(mb, lambda, 1);
    const distblk d16 = mb->decision_costs[1];
    reset_decision(mb, qp);
    // The best costs just 1 more than the bare distortion of 16x16, so its rate term makes 16x16
    // lose a plain comparison and only the bias can let it win.
    mb->decision_costs[0] = d16 + 1;
    // More than four times the 16x16 distortion and at least 2000000: 600000 gives 2400001, while
    // 1000 would give 4001 and is raised to 2000000.
    mb->decision_costs[1] = std::max<distblk>(4 * d16 + 1, 2000000);
    mb->decided_mode = 0;
    ++g.bias_probes;
    g.bias_accepted += rd_cost_of_mb_mode(mb, lambda, 1);
  }
}

// The 8x8-partition record's residual threshold on this macroblock.
void check_partition_threshold(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  StorablePicture* pic = mb->p_Vid->recon_picture;
  Best8x8Record* r = s->p_RDO->tr4x4;
  // The two counts lie on either side of the threshold: 5 must drop the residual and 6 must keep
  // it.
  for (int count : {5, 6}) {
    for (int k = 0; k < 4; ++k) r->part[k] = BlockPartInfo{4, 0, {0, -1}, 0};
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i) {
        // These samples run from 10 to 40 and the prediction from 185 to 200. The ranges do not
        // meet, so the picture shows which array was copied.
        r->rec[j][i] = (imgpel)(10 + i + j);
        r->pred[j][i] = (imgpel)(200 - i);
      }
    r->cbp = 5;
    r->coded_bits = 0x33;
    r->cost_count = count;
    mb->luma_transform_size_8x8_flag = 0;
    mb->p8x8_tried_t4 = 1;
    s->apply_best_partition8x8(mb);
    // For count 5 cbp and coded bits must be cleared along with the residual; for count 6 the
    // record's 5 and 0x33 must arrive unchanged.
    bool ok = mb->cbp == (count > 5 ? 5 : 0) && mb->coded_block_bits == (count > 5 ? 0x33u : 0u);
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        ok = ok && pic->imgY[mb->luma_y + j][mb->luma_x + i] ==
                       (count > 5 ? r->rec[j][i] : r->pred[j][i]);
    ++g.threshold_checks;
    if (!ok) {
      ++g.threshold_failures;
      fail("8x8 record with luma cost " + std::to_string(count));
    }
  }
  // Cleared so that the made-up record does not count as tried in the real trials that follow.
  mb->p8x8_tried_t4 = 0;
}

// Runs in place of the encoder's mode decision. Motion is set first because the probes and all
// later trials share it. The winner is then applied and captured twice, once after competing and
// once alone, and finally tried again for the slice coder.
void try_and_apply_decision(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* v = mb->p_Vid;
  // Without a P slice and a reference picture there is no inter mode to test, so the macroblock is
  // coded as I_PCM and not counted.
  if (s->slice_type != P_SLICE || s->listXsize[mb->field_list_offset] < 1) {
    zartest::decide_pcm_mb(mb);
    return;
  }
  const int qp = mb->qp;
  // The seed depends only on address, frame number and field flag, so a macroblock gets the same
  // motion in each run, while its frame and field versions differ.
  zartest::Lcg rng(7 + 7919u * (unsigned)mb->mb_addr + 104729u * (unsigned)v->frame_num +
                   31u * mb->is_field_mb);
  const bool with_skip = !s->mb_aff_frame_flag;
  set_hand_motion(mb, rng, with_skip);

  // One check per encoder process is enough. It makes the two threshold checks, counts 5 and 6,
  // that the test expects.
  static bool threshold_done = false;
  if (!threshold_done && !s->mb_aff_frame_flag) {
    threshold_done = true;
    check_partition_threshold(mb);
  }
  probe(mb, qp, with_skip);

  // MBAFF: a skip under a skipped top macroblock with its field flag.
  if (s->mb_aff_frame_flag && (mb->mb_addr & 1) && mb->prev_mb) {
    const int16_t top_type = mb->prev_mb->mb_type;
    // Poses the top macroblock as skipped for one trial; its real type is put back right after the
    // call, before anything else can read it.
    mb->prev_mb->mb_type = MB_COPY;
    reset_decision(mb, qp);
    const int accepted = rd_cost_of_mb_mode(mb, mode_lambda(mb), 0);
    mb->prev_mb->mb_type = top_type;
    ++g.field_probes;
    // When both macroblocks of a pair are skipped no field flag is sent and the decoder infers it
    // from the neighbours. A skip is therefore valid only if the inferred flag equals the one in
    // use.
    if (accepted != (neighbour_field_flag(mb) == mb->is_field_mb ? 1 : 0)) {
      ++g.field_failures;
      fail("MBAFF skip of bottom macroblock " + std::to_string(mb->mb_addr));
    }
  }

  // Every seventh macroblock is I_PCM; the others try all modes.
  std::vector<int> modes = {1, 2, 3, 14};
  if (with_skip) modes.insert(modes.begin(), 0);
  // Forces intra winners, which the free competition might not produce. In a picture of 12
  // macroblocks these are addresses 3 and 10.
  if (mb->mb_addr % 7 == 3) modes = {14};
  const int winner = try_modes(mb, qp, modes);
  if (winner < 0) {
    fail("no mode won");
    zartest::decide_pcm_mb(mb);
    return;
  }
  apply(mb);
  const MbState tried = capture(mb);
  if (winner == MB_IPCM) {
    ++g.intra_winners;
    bool ok = true;
    // Later macroblocks predict their intra modes and vectors from these maps, so an intra winner
    // must leave DC mode 2 and reference -1 instead of values from an inter trial.
    for (int k = 0; k < 16; ++k) ok = ok && mb->coded_intra4x4_modes[k] == 2;
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        ok = ok && v->recon_picture->mv_info[mb->blk4_y + j][mb->blk4_x + i].ref_idx[0] == -1 &&
             (int8_t)v->intra4x4_mode_map[mb->blk4_y + j][mb->blk4_x + i] == 2;
    if (!ok) {
      ++g.intra_failures;
      fail("intra winner at macroblock " + std::to_string(mb->mb_addr));
    }
  }

  // The winner alone gives the same macroblock.
  try_modes(mb, qp, {winner});
  apply(mb);
  ++g.compared;
  const MbState alone = capture(mb);
  if (!(alone == tried)) {
    ++g.mismatches;
    fail("macroblock " + std::to_string(mb->mb_addr) + " mode " + std::to_string(winner) +
         " coded alone differs: " + alone.difference(tried));
  }
  // Kept for the slice coder, which applies it.
  try_modes(mb, qp, {winner});
}

struct Case {
  const char* name;
  std::vector<std::string> items;
  bool tie_kept;   // a P skip tie replaces the best
  bool bias_wins;  // BiasSkipRDO makes 16x16 win
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RdModeDecision : public zartest::StreamTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    require_ffmpeg();
    generate(kWidth, kHeight, "420", 4, "in.yuv");
  }

  bool encode(const std::vector<std::string>& items) {
    const std::vector<std::string> base =
        with(with({"InputFile=in.yuv", "GenerateSEIMessage=0", "IntraPeriod=0"}, zartest::size_items(kWidth, kHeight)),
             {"OutputFile=test.264", "ReconFile1=rec.yuv", "FramesToBeEncoded=4", "NumberReferenceFrames=2",
              "Transform8x8Mode=0", "SearchMode=0", "QPPSlice=36"});
    // The case's items are merged last, over the base: the lossless case needs its QPPSlice=0 in
    // place of 36. The final callback runs in the encoder process, whose counters the test can
    // reach only through the file.
    return StreamTest::encode(with(base, items), try_and_apply_decision, [] {
      if (FILE* f = fopen("findings.txt", "w")) {
        fprintf(f, "%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d\n", g.compared,
                g.mismatches, g.skip_rates[0], g.skip_rates[1], g.skip_rates[2], g.rate_checks,
                g.rate_failures, g.tie_probes, g.tie_accepted, g.bias_probes, g.bias_accepted,
                g.lossless_probes, g.lossless_failures, g.field_probes, g.field_failures,
                g.threshold_checks, g.threshold_failures, g.intra_winners, g.intra_failures);
        fprintf(f, "%s\n", g.first_failure.c_str());
        fclose(f);
      }
    });
  }
};

TEST_P(RdModeDecision, TheBestAppliedIsTheWinnerCodedAlone) {
  const Case& c = GetParam();
  if (!encode(c.items)) return;
  const bool cavlc = zartest::has_item(c.items, "SymbolMode=0");
  const bool lossless = zartest::has_item(c.items, "LosslessCoding=1");
  const bool mbaff = zartest::has_item(c.items, "MbInterlace=1");
  expect_decoded_as_reconstruction("yuv420p", cavlc);

  std::istringstream in(read("findings.txt"));
  Findings f;
  in >> f.compared >> f.mismatches >> f.skip_rates[0] >> f.skip_rates[1] >> f.skip_rates[2] >>
      f.rate_checks >> f.rate_failures >> f.tie_probes >> f.tie_accepted >> f.bias_probes >>
      f.bias_accepted >> f.lossless_probes >> f.lossless_failures >> f.field_probes >>
      f.field_failures >> f.threshold_checks >> f.threshold_failures >> f.intra_winners >>
      f.intra_failures;
  in >> std::ws;
  std::getline(in, f.first_failure);
  SCOPED_TRACE(f.first_failure);
  EXPECT_GT(f.compared, 20);
  EXPECT_EQ(f.mismatches, 0);
  EXPECT_EQ(f.rate_failures, 0);
  EXPECT_GT(f.intra_winners, 0);
  EXPECT_EQ(f.intra_failures, 0);
  // The probes of lossless macroblocks stop before rates, skips and ties are counted, so those
  // expectations cannot apply.
  if (lossless) {
    EXPECT_GT(f.lossless_probes, 0);
    EXPECT_EQ(f.lossless_failures, 0);
    return;
  }
  EXPECT_GT(f.rate_checks, 0);
  // Skip is not tried as a mode with MBAFF and the threshold check is not run, so skip, tie, bias
  // and threshold counts stay 0.
  if (mbaff) {
    EXPECT_GT(f.field_probes, 0);
    EXPECT_EQ(f.field_failures, 0);
    return;
  }
  if (cavlc) {
    // Skips after runs of 0, 1 and 2 were all probed.
    EXPECT_GT(f.skip_rates[0], 0);
    EXPECT_GT(f.skip_rates[1], 0);
    EXPECT_GT(f.skip_rates[2], 0);
  }
  EXPECT_EQ(f.threshold_checks, 2);
  EXPECT_EQ(f.threshold_failures, 0);
  EXPECT_GT(f.tie_probes, 0);
  // All or nothing: one tie decided the other way fails the case.
  EXPECT_EQ(f.tie_accepted, c.tie_kept ? f.tie_probes : 0);
  EXPECT_GT(f.bias_probes, 0);
  EXPECT_EQ(f.bias_accepted, c.bias_wins ? f.bias_probes : 0);
}

const std::vector<std::string> kCavlc = {"SymbolMode=0"};
const std::vector<std::string> kCabac = {"SymbolMode=1"};

// The two flags matter only to cases that reach the tie and bias checks; the lossless and MBAFF
// cases return earlier.
INSTANTIATE_TEST_SUITE_P(
    Streams, RdModeDecision,
    ::testing::Values(
        Case{"Cavlc", kCavlc, false, false},
        Case{"Cabac", kCabac, false, false},
        Case{"CavlcMainProfileTie", with(kCavlc, {"ProfileIDC=77"}), true, false},
        Case{"CabacBiasSkip", with(kCabac, {"BiasSkipRDO=1"}), false, true},
        Case{"CavlcTrueRate1", with(kCavlc, {"ForceTrueRateRDO=1"}), false, false},
        Case{"CabacTrueRate2", with(kCabac, {"ForceTrueRateRDO=2"}), false, false},
        Case{"CavlcLossless", with(kCavlc, {"ProfileIDC=244", "LosslessCoding=1", "QPISlice=0",
                                            "QPPSlice=0"}),
             false, false},
        Case{"CabacMbaff", with(kCabac, {"MbInterlace=1"}), false, false},
        Case{"CavlcMbaff", with(kCavlc, {"MbInterlace=1"}), false, false}),
    zartest::CaseName());

}  // namespace
