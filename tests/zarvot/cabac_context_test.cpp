// The encoder's CABAC context sets: every entry starts in the state of the
// ctxIdx it serves (found by walking the standard's offset tables by element,
// block category and increment), fillers and 3D-video pairs, entries intra
// slices leave alone, and the cabac_init_idc estimate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <utility>

#include "cabac.h"
#include "global.h"

namespace {

// Checks how the encoder initialises its CABAC contexts and picks cabac_init_idc, against maps
// from context entry to ctxIdx built here. The context tests run init_slice_contexts and compare
// the entries with these maps, or compare the maps with the encoder's own mapping functions.
// Records owns the zeroed slice, video and input structs that the encoder calls work on. In the
// tests that use buckets, set_up_stats comes before any bucket is read or written, and a slice's
// type, idc and qp are set before init_slice_contexts reads them.
struct Records {
  VideoParams* vid = static_cast<VideoParams*>(calloc(1, sizeof(VideoParams)));
  InputParams* inp = static_cast<InputParams*>(calloc(1, sizeof(InputParams)));
  Slice* slice = static_cast<Slice*>(calloc(1, sizeof(Slice)));
  Records() {
    slice->p_Vid = vid;
    slice->p_Inp = inp;
    vid->p_Inp = inp;
    slice->mot_ctx = create_contexts_MotionInfo();
    slice->tex_ctx = create_contexts_TextureInfo();
  }
  // The calls that read through slice and vid come before those structs are freed.
  // free_cabac_stats also runs when set_up_stats was never called, and then meets the zeros left
  // by calloc.
  ~Records() {
    free_contexts_MotionInfo(slice->mot_ctx);
    free_contexts_TextureInfo(slice->tex_ctx);
    free_cabac_stats(vid);
    free(slice);
    free(inp);
    free(vid);
  }
};

// What an entry starts from: a ctxIdx, or a pair of its own.
struct Source {
  int ctx_idx;  // -1: the pair below
  CabacInitPair pair;
};
using Layout = std::map<int, Source>;

// Adds entry <- ctxIdx; an entry serves one ctxIdx, but for the B intra
// suffix (ctxIdx 33-35) on the P entries of ctxIdx 18-20.
void assign(Layout& l, int entry, int ctx) {
  // The first ctxIdx stays in the map: motion entry 19 gets 18 from the P run and later 33, which
  // passes as 18 + 15, so the tests go on expecting 18. Any other double use is reported without
  // ending the walk.
  auto it = l.find(entry);
  if (it != l.end()) {
    const int old = it->second.ctx_idx;
    const bool suffix = (old >= 18 && old <= 20 && ctx == old + 15);
    EXPECT_TRUE(old == ctx || suffix) << "entry " << entry << " serves " << old << " and " << ctx;
    return;
  }
  l[entry] = {ctx, {}};
}
void assign_run(Layout& l, int entry, int ctx, int n) {
  for (int k = 0; k < n; ++k) assign(l, entry + k, ctx + k);
}
void assign_pair(Layout& l, int entry, CabacInitPair p) { l[entry] = {-1, p}; }

// Residual categories: ctxIdxOffset (cat < 5, 5, 6-8, 9, 10-12, 13) of
// Table 9-34, frame and field, and ctxBlockCatOffset of Table 9-40.
const int kCbfOffset[6] = {85, 1012, 460, 1012, 472, 1012};
const int kSigOffset[2][6] = {{105, 402, 484, 660, 528, 718}, {277, 436, 776, 675, 820, 733}};
const int kLastOffset[2][6] = {{166, 417, 572, 690, 616, 748}, {338, 451, 864, 699, 908, 757}};
const int kLevelOffset[6] = {227, 426, 952, 708, 982, 766};
// Categories 5, 9 and 13 share offset 1012 and are told apart only here, as 1012, 1016 and 1020.
// Category 7 falls in range 2 and starts at 460 + 4 = 464.
const int kCatOffsetCbf[14] = {0, 4, 8, 12, 16, 0, 0, 4, 8, 4, 0, 4, 8, 8};
const int kCatOffsetSig[14] = {0, 15, 29, 44, 47, 0, 0, 15, 29, 0, 0, 15, 29, 0};
const int kCatOffsetLevel[14] = {0, 10, 20, 30, 39, 0, 0, 10, 20, 0, 0, 10, 20, 0};
int range_of(int cat) { return cat < 5 ? 0 : cat == 5 ? 1 : cat < 9 ? 2 : cat == 9 ? 3 : cat < 13 ? 4 : 5; }

// The encoder's block types as the writers use them: ctxBlockCat, the
// coded_block_flag and level row, the significance and last row.
struct BlockRows {
  int cat, cbf_row, sig_row;
};
const BlockRows kBlockRows[] = {{0, 0, 0},   {1, 1, 1},   {5, 2, 2},   {2, 4, 5},   {3, 5, 6},
                                {4, 6, 7},   {6, 10, 10}, {7, 11, 11}, {9, 12, 12}, {8, 14, 15},
                                {10, 16, 16}, {11, 17, 17}, {13, 18, 18}, {12, 20, 21}};

Layout texture_layout(bool intra) {
  Layout l;
  assign_run(l, 0, 399, 3);
  assign(l, 3, 68);
  assign(l, 4, 69);
  assign_run(l, 5, 64, 4);
  assign_run(l, 9, 73, 12);
  assign_run(l, 109, 60, 4);
  assign_run(l, 333, 70, 3);
  // Rows are 4 entries wide for coded_block_flag, 15 for significance and last, and 5 for levels.
  // Significance rows 0 to 21 fill entries 337 to 666, so the field ones start at 667. Rows that
  // no category uses stay out of the map and count as filler.
  for (const BlockRows& b : kBlockRows) {
    const int r = range_of(b.cat);
    for (int inc = 0; inc < 4; ++inc)
      assign(l, 21 + 4 * b.cbf_row + inc, kCbfOffset[r] + kCatOffsetCbf[b.cat] + inc);
    const int max_coeff = b.cat == 3 ? 4 : (b.cat == 5 || b.cat == 9 || b.cat == 13) ? 64
                          : (b.cat == 1 || b.cat == 4 || b.cat == 7 || b.cat == 11) ? 15
                                                                                    : 16;
    // AC blocks have no coefficient 0, so their rows are filled from the second entry while ctxIdx
    // still counts from inc 0: category 1, frame, inc 0 puts ctxIdx 105 + 15 = 120 on entry 337 +
    // 15 + 1 = 353.
    const bool ac = max_coeff == 15;
    for (int field = 0; field < 2; ++field) {
      // Blocks of up to 16 coefficients need one increment fewer than that, as the last
      // coefficient has no flag of its own. 8x8 blocks share 15 significance and 9 last increments
      // among their 63 positions.
      const int sig_inc_count = max_coeff == 64 ? 15 : b.cat == 3 ? 3 : max_coeff - 1;
      const int last_inc_count = max_coeff == 64 ? 9 : sig_inc_count;
      for (int inc = 0; inc < sig_inc_count; ++inc)
        assign(l, (field ? 667 : 337) + 15 * b.sig_row + inc + (ac ? 1 : 0),
               kSigOffset[field][r] + kCatOffsetSig[b.cat] + inc);
      for (int inc = 0; inc < last_inc_count; ++inc)
        assign(l, (field ? 1327 : 997) + 15 * b.sig_row + inc + (ac ? 1 : 0),
               kLastOffset[field][r] + kCatOffsetSig[b.cat] + inc);
    }
    for (int inc = 0; inc < 5; ++inc)
      assign(l, 113 + 5 * b.cbf_row + inc, kLevelOffset[r] + kCatOffsetLevel[b.cat] + inc);
    // Category 3 has nine level contexts. A tenth would take ctxIdx 227 + 30 + 9 = 266, which is
    // already the first of category 4 (227 + 39).
    for (int inc = 5; inc < (b.cat == 3 ? 9 : 10); ++inc)
      assign(l, 223 + 5 * b.cbf_row + inc - 5, kLevelOffset[r] + kCatOffsetLevel[b.cat] + inc);
  }
  // The start of this entry depends on the slice class: {0, 0} gives state 62 with MPS 0, {0, 64}
  // gives state 0 with MPS 1.
  assign_pair(l, 1659, intra ? CabacInitPair{0, 0} : CabacInitPair{0, 64});
  return l;
}

Layout motion_layout(bool intra) {
  Layout l;
  // ctxIdx 3 to 10 appear twice for intra slices, on entries 0 to 8 and again on 14 to 21.
  // EntriesServeDistinctCtxIdx has to exempt the second set.
  if (intra) {
    assign_run(l, 0, 3, 3);    // I mb_type bin 0
    assign_run(l, 4, 6, 5);    // I mb_type later bins
    assign_run(l, 11, 0, 3);   // SI prefix
    assign(l, 14, 3);
    assign_run(l, 15, 4, 7);
    return l;
  }
  assign_run(l, 11, 11, 3);  // P mb_skip_flag
  assign_run(l, 15, 14, 7);  // P mb_type, intra suffix
  assign_run(l, 19, 33, 3);  // B intra suffix
  assign_run(l, 22, 27, 3);  // B mb_type bin 0
  assign_run(l, 26, 30, 3);
  assign_run(l, 29, 24, 3);  // B mb_skip_flag
  assign_run(l, 44, 11, 3);  // view synthesis: own contexts with those values
  assign_run(l, 59, 30, 3);
  assign_run(l, 62, 24, 3);
  assign(l, 67, 21);
  assign(l, 69, 22);
  assign(l, 70, 23);
  assign_run(l, 75, 36, 4);
  assign(l, 84, 40);
  assign(l, 86, 41);
  assign(l, 87, 42);
  assign_run(l, 94, 43, 4);
  assign(l, 89, 47);
  assign(l, 91, 48);
  assign(l, 92, 49);
  assign_run(l, 99, 50, 4);
  assign_run(l, 104, 54, 6);
  const CabacInitPair alc[3] = {{14, 4}, {14, 27}, {10, 52}};
  // Both runs, 131 to 133 and 134 to 136, start from the same three pairs, which are given
  // directly instead of through a ctxIdx.
  for (int k = 0; k < 3; ++k) {
    assign_pair(l, 131 + k, alc[k]);
    assign_pair(l, 134 + k, alc[k]);
  }
  return l;
}

// The motion entries intra slices initialise.
bool intra_initialises(int i) { return i <= 32 || (i >= 122 && i <= 130); }

void expect_state(const BinContextModel& c, int qp, CabacInitPair p, const char* set, int entry,
                  int column) {
  const CabacContextState s = cabac_initial_state(qp, p);
  EXPECT_EQ(c.state, s.state) << set << " " << entry << " column " << column << " qp " << qp;
  EXPECT_EQ(c.MPS, s.mps) << set << " " << entry << " column " << column << " qp " << qp;
}

TEST(CabacContexts, EveryEntryStartsInTheStateOfItsCtxIdx) {
  Records r;
  const int types[] = {I_SLICE, SI_SLICE, P_SLICE, SP_SLICE, B_SLICE};
  for (int type : types)
    for (int idc = 0; idc < 3; ++idc)
      for (int qp : {0, 26, 51}) {
        const bool intra = type == I_SLICE || type == SI_SLICE;
        // Intra slices read column 0 whatever the idc, so idc 1 and 2 would only repeat the check.
        // A P slice with idc 2 reads column 3.
        if (intra && idc > 0) continue;
        r.slice->slice_type = (int16_t)type;
        r.slice->cabac_init_idc = idc;
        r.slice->qp = qp;
        const int column = intra ? 0 : 1 + idc;
        // poison: entries an intra slice does not initialise keep this
        for (auto& c : r.slice->mot_ctx->contexts) c = {5, 33, 1};
        for (auto& c : r.slice->tex_ctx->contexts) c = {5, 33, 1};
        init_slice_contexts(r.slice);
        const Layout mot = motion_layout(intra), texl = texture_layout(intra);
        for (int i = 0; i < NUM_MOTION_INFO_CONTEXTS; ++i) {
          const BinContextModel& c = r.slice->mot_ctx->contexts[i];
          // Motion entries 33 to 121 and those from 131 up must still hold the poison. Entries 22
          // to 32 and 122 to 130 are initialised but absent from the intra layout, so they are
          // checked against the filler pair {0, 64}.
          if (intra && !intra_initialises(i)) {
            EXPECT_EQ(c.state, 33) << i;
            EXPECT_EQ(c.count, 5u) << i;
            continue;
          }
          EXPECT_EQ(c.count, 0u);
          auto it = mot.find(i);
          const CabacInitPair p = it == mot.end() ? CabacInitPair{0, 64}
                                  : it->second.ctx_idx < 0
                                      ? it->second.pair
                                      : cabac_init_pairs[column][it->second.ctx_idx];
          if (it != mot.end() && it->second.ctx_idx >= 0) {
            // Ends the test when the column has no pair for this ctxIdx, because p would then be
            // no valid expectation.
            ASSERT_TRUE(cabac_ctxidx_has_pair(column, it->second.ctx_idx));
          }
          expect_state(c, qp, p, "motion", i, column);
        }
        for (int i = 0; i < NUM_TEXTURE_INFO_CONTEXTS; ++i) {
          auto it = texl.find(i);
          const CabacInitPair p = it == texl.end() ? CabacInitPair{0, 64}
                                  : it->second.ctx_idx < 0
                                      ? it->second.pair
                                      : cabac_init_pairs[column][it->second.ctx_idx];
          expect_state(r.slice->tex_ctx->contexts[i], qp, p, "texture", i, column);
        }
      }
}

// Within a slice class two entries never take the same ctxIdx, but for the
// 3D-video flags, which have contexts of their own, and the SI rows of the
// intra column, which repeat the I-slice mb_type values; the layout's ctxIdx
// functions agree with the walk.
TEST(CabacContexts, EntriesServeDistinctCtxIdx) {
  for (bool intra : {true, false}) {
    const Layout texl = texture_layout(intra), mot = motion_layout(intra);
    // Maps a ctxIdx to the entry that took it; emplace reports false in second when the ctxIdx is
    // already taken. The map is cleared between the walks, so texture and motion entries are not
    // compared with each other.
    std::map<int, int> users;
    for (const auto& [entry, src] : texl)
      if (src.ctx_idx >= 0) {
        EXPECT_TRUE(users.emplace(src.ctx_idx, entry).second) << src.ctx_idx;
      }
    users.clear();
    for (const auto& [entry, src] : mot) {
      // Entries 44 to 46 repeat ctxIdx 11 to 13, entries 59 to 64 repeat 30 to 32 and 24 to 26.
      const bool own_copy = (entry >= 44 && entry <= 46) || (entry >= 59 && entry <= 64) ||
                            (intra && entry >= 14 && entry <= 21);
      if (src.ctx_idx >= 0 && !own_copy) {
        EXPECT_TRUE(users.emplace(src.ctx_idx, entry).second) << src.ctx_idx;
      }
    }
    // Repeated entries are not exempt here: each must map back to the ctxIdx it copies.
    for (int column = intra ? 0 : 1; column < (intra ? 1 : 4); ++column) {
      for (const auto& [entry, src] : texl) {
        if (src.ctx_idx >= 0) {
          EXPECT_EQ(cabac_texture_context_ctxidx(entry, column), src.ctx_idx) << entry;
        }
      }
      for (const auto& [entry, src] : mot) {
        if (src.ctx_idx >= 0) {
          EXPECT_EQ(cabac_motion_context_ctxidx(entry, column), src.ctx_idx) << entry;
        }
      }
    }
  }
}

TEST(CabacInitIdc, FixedModelAndIntraSlices) {
  Records r;
  r.inp->ContextInitMethod = 0;
  r.inp->FixedModelNumber = 2;
  r.slice->slice_type = P_SLICE;
  select_cabac_init_idc(r.slice);
  EXPECT_EQ(r.slice->cabac_init_idc, 2);
  // FixedModelNumber is still 2, yet an intra slice gets 0. The SI case below switches to
  // ContextInitMethod 1 without set_up_stats, so its 0 cannot come from stored statistics.
  r.slice->slice_type = I_SLICE;
  select_cabac_init_idc(r.slice);
  EXPECT_EQ(r.slice->cabac_init_idc, 0);
  r.inp->ContextInitMethod = 1;
  r.slice->slice_type = SI_SLICE;
  select_cabac_init_idc(r.slice);
  EXPECT_EQ(r.slice->cabac_init_idc, 0);
}

// The sizes must be set before the init call, which derives the buckets from them: in SliceMode 1,
// 99 macroblocks with SliceArgument 10 make nine full buckets and one of 9.
void set_up_stats(Records& r, int mbs, int slice_mode, int slice_argument) {
  r.vid->FrameSizeInMbs = mbs;
  r.inp->SliceMode = slice_mode;
  r.inp->SliceArgument = slice_argument;
  r.inp->ContextInitMethod = 1;
  init_cabac_stats_and_entropy_tables(r.vid, r.inp);
}

TEST(CabacInitIdc, BucketsFallBackToThePreviousThenZero) {
  Records r;
  set_up_stats(r, 99, 1, 10);
  EXPECT_EQ(r.vid->cabac_stats_bucket_mbs, 10);
  EXPECT_EQ(r.vid->cabac_stats_buckets, 10);
  r.vid->cabac_init_filled[0][P_SLICE][2] = 1;
  r.vid->cabac_init_best[0][P_SLICE][2] = 2;
  r.vid->cabac_init_filled[1][B_SLICE][0] = 1;
  r.vid->cabac_init_best[1][B_SLICE][0] = 1;
  struct Case {
    int type, structure, start, want;
  };
  // The bucket is start / 10. Start 35 lies in the empty bucket 3 and takes the value of bucket 2,
  // while 45 finds neither 4 nor 3 filled and gets 0, as the fallback goes back a single bucket.
  // Start 5 has no bucket before it.
  const Case cases[] = {
      {P_SLICE, 0, 20, 2}, {P_SLICE, 0, 29, 2}, {P_SLICE, 0, 35, 2},  // own, previous bucket
      {P_SLICE, 0, 45, 0}, {P_SLICE, 0, 5, 0},                        // neither, first bucket
      {SP_SLICE, 0, 20, 0}, {P_SLICE, 1, 20, 0},                      // other type, structure
      {B_SLICE, 1, 3, 1},  {B_SLICE, 1, 12, 1},  {B_SLICE, 2, 3, 0},
  };
  for (const Case& c : cases) {
    r.slice->slice_type = (int16_t)c.type;
    r.slice->structure = c.structure;
    r.slice->start_mb_nr = c.start;
    select_cabac_init_idc(r.slice);
    EXPECT_EQ(r.slice->cabac_init_idc, c.want) << c.type << " " << c.structure << " " << c.start;
  }
  // Without SliceMode 1 the whole picture is one bucket.
  Records whole;
  set_up_stats(whole, 99, 2, 500);
  EXPECT_EQ(whole.vid->cabac_stats_buckets, 1);
}

// Contexts used heavily in the initial states of one cabac_init_idc make it
// the cheapest; unused contexts make every candidate cost 0, and the tie goes
// to 0.
TEST(CabacInitIdc, EstimateFindsTheModelTheContextsCameFrom) {
  Records r;
  set_up_stats(r, 99, 0, 0);
  for (int idc = 0; idc < 3; ++idc) {
    r.slice->slice_type = B_SLICE;
    r.slice->cabac_init_idc = idc;
    r.slice->qp = 30;
    // Initialising also sets the counts back to 0, so the tie check holds on later passes despite
    // the 100s left by the pass before.
    init_slice_contexts(r.slice);
    EXPECT_EQ(find_best_cabac_init_idc(r.slice), 0) << "all counts 0: a tie";
    for (auto& c : r.slice->mot_ctx->contexts) c.count = 100;
    for (auto& c : r.slice->tex_ctx->contexts) c.count = 100;
    EXPECT_EQ(find_best_cabac_init_idc(r.slice), idc);
  }
  // The contexts still carry counts of 100 in the states of idc 2, so this 0 comes from the slice
  // type and not from a tie.
  r.slice->slice_type = I_SLICE;
  EXPECT_EQ(find_best_cabac_init_idc(r.slice), 0);
}

TEST(CabacInitIdc, StoreSkipsSiSlicesAndFixedModels) {
  Records r;
  set_up_stats(r, 99, 1, 10);
  r.slice->slice_type = P_SLICE;
  r.slice->cabac_init_idc = 1;
  r.slice->qp = 28;
  r.slice->start_mb_nr = 30;
  init_slice_contexts(r.slice);
  // Counts above 0 are needed for idc 1 to win; with all at 0 the candidates tie and 0 would be
  // stored. Start 30 puts the result in bucket 3.
  for (auto& c : r.slice->mot_ctx->contexts) c.count = 50;
  for (auto& c : r.slice->tex_ctx->contexts) c.count = 50;
  store_best_cabac_init_idc(r.slice);
  EXPECT_EQ(r.vid->cabac_init_filled[0][P_SLICE][3], 1);
  EXPECT_EQ(r.vid->cabac_init_best[0][P_SLICE][3], 1);
  r.slice->slice_type = SI_SLICE;
  store_best_cabac_init_idc(r.slice);  // no row: nothing stored, no fault
  for (int t = 0; t < 4; ++t)
    for (int b = 0; b < 10; ++b)
      EXPECT_EQ(r.vid->cabac_init_filled[0][t][b], t == P_SLICE && b == 3 ? 1 : 0);
  r.inp->ContextInitMethod = 0;
  r.slice->slice_type = B_SLICE;
  store_best_cabac_init_idc(r.slice);
  EXPECT_EQ(r.vid->cabac_init_filled[0][B_SLICE][3], 0);
}

TEST(CabacInitIdc, FrameFieldConversion) {
  Records r;
  set_up_stats(r, 99, 1, 10);  // 10 buckets
  auto fill = [&] {
    for (int s = 0; s < 3; ++s)
      for (int t = 0; t < 4; ++t)
        for (int b = 0; b < 10; ++b) {
          // Each value spells its own indices, so a result shows where it was copied from:
          // structure 1, type 2, bucket 3 holds 123 here and 1123 in cabac_init_best.
          r.vid->cabac_init_filled[s][t][b] = 100 * s + 10 * t + b;
          r.vid->cabac_init_best[s][t][b] = 1000 + 100 * s + 10 * t + b;
        }
  };
  fill();
  convert_cabac_init_stats_frame_field(r.vid, 1);
  // Argument 1 fills structure 0 from structure 1, two buckets from each source bucket: bucket 7
  // of type 2 takes bucket 3, value 123. The source keeps its values.
  for (int t = 0; t < 4; ++t)
    for (int j = 0; j < 10; ++j) {
      EXPECT_EQ(r.vid->cabac_init_filled[0][t][j], 100 + 10 * t + j / 2);
      EXPECT_EQ(r.vid->cabac_init_best[0][t][j], 1100 + 10 * t + j / 2);
      EXPECT_EQ(r.vid->cabac_init_filled[1][t][j], 100 + 10 * t + j);
    }
  // The first conversion overwrote structure 0, which is the source of the second.
  fill();
  convert_cabac_init_stats_frame_field(r.vid, 0);
  for (int t = 0; t < 4; ++t)
    for (int k = 0; k < 10; ++k) {
      // Argument 0 copies bucket 2k of structure 0 to bucket k of structure 1, so k = 3 of type 2
      // gets 26. From k = 5 on the source would lie past the last bucket, and the old value stays.
      const int want = k < 5 ? 10 * t + 2 * k : 100 + 10 * t + k;
      EXPECT_EQ(r.vid->cabac_init_filled[1][t][k], want);
      EXPECT_EQ(r.vid->cabac_init_best[1][t][k], 1000 + want);
      EXPECT_EQ(r.vid->cabac_init_filled[2][t][k], 200 + 10 * t + k);
    }
}

TEST(CabacContexts, InitContextStateExamples) {
  BinContextModel c{7, 0, 0};
  // The shift rounds down: -28 * 51 = -1428, >> 4 gives -90, and adding 127 gives 37. Values up to
  // 63 mean MPS 0 and state 63 - 37 = 26.
  init_context_state(51, &c, {-28, 127});
  EXPECT_EQ(c.state, 26);
  EXPECT_EQ(c.MPS, 0);
  EXPECT_EQ(c.count, 0u);
  // With slope 0 the qp has no effect and the value is 64. Above 63 the MPS is 1 and the state is
  // 64 - 64 = 0.
  init_context_state(-3, &c, {0, 64});
  EXPECT_EQ(c.state, 0);
  EXPECT_EQ(c.MPS, 1);
  // The value 0 is clipped up to 1, so the state is 63 - 1 = 62 and not 63.
  init_context_state(40, &c, {0, 0});
  EXPECT_EQ(c.state, 62);
  EXPECT_EQ(c.MPS, 0);
}

}  // namespace
