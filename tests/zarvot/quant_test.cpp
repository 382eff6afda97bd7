// Quantisers: levels, runs, costs, adaptive-rounding measures and the
// dequantised values left in place, checked against the decoder's scaling
// equations for a table of blocks, QPs, scaling weights and families.
#include "quant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "global.h"
#include "h264_reference.h"
#include "mb_access.h"
#include "memalloc.h"
#include "q_matrix.h"
#include "rdoq.h"
#include "scan_tables.h"
#include "slice.h"
#include "test_util.h"
#include "transform.h"

namespace {

using zartest::Lcg;

// A 16x16 int array with row pointers.
struct Rows16 {
  int data[16][16] = {};
  // These pointers refer to the object's own data. A plain copy keeps pointing at the source
  // object, so whoever copies a Rows16 must set the pointers again before using them.
  int* rows[16];
  Rows16() {
    for (int i = 0; i < 16; ++i) rows[i] = data[i];
  }
  void fill(int v) {
    for (auto& r : data)
      for (int& x : r) x = v;
  }
};

// Scaling weights used by the cases: flat, and a list with small weights
// (their scales are large enough for 32-bit products to overflow).
enum class Weights { flat, steep };

// Weight at row i, column j. The flat value 16 cancels the 16 in set_weights, so the scale equals
// the reference factor; a weight of 1 makes it sixteen times as large.
int weight_4x4(Weights w, int i, int j) {
  if (w == Weights::flat) return 16;
  static const int steep[4][4] = {
      {1, 2, 9, 30}, {3, 16, 40, 64}, {7, 25, 80, 120}, {11, 50, 200, 255}};
  return steep[i][j];
}
int weight_8x8(Weights w, int i, int j) {
  if (w == Weights::flat) return 16;
  // Stays within 1 to 255, so set_weights never divides by zero. Position (0, 0) gives 1 and (7,
  // 7) gives 1 + 336 % 255 = 82.
  return 1 + ((i * 37 + j * 11) % 255);
}
// Rounding offsets in 1/2048 of a step, per position.
int offset_units(int i, int j) { return (i * 5 + j * 3) * 40 % 1025; }

// Builds one slice and one macroblock with quantisation entries that the test computes itself, so
// the quantisers do not depend on the encoder's own table set-up. Derived fixtures change weights,
// symbol mode and deciders per case.
class QuantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inp_->OutputBitDepthLuma = inp_->OutputBitDepthChroma = 8;
    vid_->p_Inp = inp_.get();
    vid_->p_Quant = &quant_;
    vid_->colour_format = YUV420;
    vid_->chroma_dc_count = 4;
    // The factor 4 in the measure formula of expected_levels is this weight; the two have to be
    // changed together.
    vid_->rounding_weight = 4;
    allocate_QMatrix(&quant_, inp_.get());
    get_mem2Dolm(&vid_->lambdas, NUM_LAMBDA_TYPES, 52, 0);
    slice_.p_Vid = vid_.get();
    slice_.p_Inp = inp_.get();
    mb_.cur_slice = &slice_;
    mb_.p_Vid = vid_.get();
    mb_.p_Inp = inp_.get();
    // Writes into the entries and so needs allocate_QMatrix to have run first. Tests that want
    // other weights simply call it again.
    set_weights(Weights::flat);
    // The RDOQ deciders: flat CABAC estimates, the CAVLC counts of one
    // macroblock without neighbours.
    slice_.estBitsCabac = estimates_;
    // The RDOQ cases call the real 8x8 deciders, so the norm factors, the bit costs, the neighbour
    // functions and the non-zero counts set here must be ready for them.
    set_rdoq_norm_factors(&slice_);
    init_cabac_level_bit_costs(vid_.get());
    vid_->get_mb_position_fn = lookup_mb_xy;
    vid_->get_neighbour_position_fn = get_neighbour_position;
    get_mem3Dint(&vid_->nonzero_counts, 1, 4, 6);
  }
  void TearDown() override {
    release_quant_tables(&quant_);
    free_mem2Dolm(vid_->lambdas, 0);
    free_mem3Dint(vid_->nonzero_counts);
  }

  // Entries of plane 0, both types, every QP, from the test's own tables.
  void set_weights(Weights w) {
    weights_ = w;
    for (int qp = 0; qp < 52; ++qp) {
      const int m = qp % 6, per = qp / 6;
      // Intra and inter entries get identical values, so it makes no difference to the expected
      // levels that some tests use type 0 and others type 1.
      for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < 4; ++i)
          for (int j = 0; j < 4; ++j) {
            QuantCoeffEntry& e = quant_.quant_entries_4x4[0][t][qp][i][j];
            // The division truncates, so a scale can be slightly below the exact quotient.
            // Expected levels are computed from the stored scale and include the same truncation.
            e.scale = h264::quant_4x4(m, i, j) * 16 / weight_4x4(w, i, j);
            e.inverse_scale = weight_4x4(w, i, j) * h264::norm_adjust_4x4(m, i, j);
            // One step is 2^(15 + per), so 1/2048 of it is 2^(4 + per). An 8x8 step is one bit
            // larger, hence per + 5 further down. The offset at (0, 0) is 0 and the largest
            // possible one is 1024 units, half a step.
            e.rounding_offset = offset_units(i, j) << (per + 4);
          }
        for (int i = 0; i < 8; ++i)
          for (int j = 0; j < 8; ++j) {
            QuantCoeffEntry& e = quant_.quant_entries_8x8[0][t][qp][i][j];
            e.scale = h264::quant_8x8(m, i, j) * 16 / weight_8x8(w, i, j);
            e.inverse_scale = weight_8x8(w, i, j) * h264::norm_adjust_8x8(m, i, j);
            e.rounding_offset = offset_units(i, j) << (per + 5);
          }
      }
    }
  }

  std::unique_ptr<InputParams> inp_ = std::make_unique<InputParams>();
  std::unique_ptr<VideoParams> vid_ = std::make_unique<VideoParams>();
  QuantTables quant_{};
  Slice slice_{};
  Macroblock mb_{};
  Weights weights_ = Weights::flat;
  CabacRateEstimate estimates_[NUM_RDOQ_CATEGORIES]{};
  zartest::PositionTable positions_{1, 1};
};

// The order matters: the tests cast a family to int and use it as an index into arrays of
// functions listed as plain, adaptive, rdoq.
enum class Family { plain, adaptive, rdoq };

// (column, row) scans built from the raster tables of the reference.
struct Scan {
  // The same scan in two forms: the pairs go to the quantisers, while the raster indices serve the
  // test's own calculation and the expansion of the lists.
  byte pairs[64][2];
  int raster[64];
  int size;
};
Scan make_scan(const int* raster, int count, int width) {
  Scan s{};
  s.size = count;
  for (int k = 0; k < count; ++k) {
    s.raster[k] = raster[k];
    // Column first, then row. In a 4-wide block raster index 4 becomes the pair (0, 1), the first
    // sample of the second row.
    s.pairs[k][0] = (byte)(raster[k] % width);
    s.pairs[k][1] = (byte)(raster[k] / width);
  }
  return s;
}
// The interleaved CAVLC 8x8 scan: run k holds zig-zag positions k, k + 4, ...
Scan cavlc_8x8_scan() {
  int raster[64];
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 16; ++i) raster[16 * k + i] = h264::kZigzag8[4 * i + k];
  return make_scan(raster, 64, 8);
}

int64_t dead_zone_level(int coef, int64_t scale, int64_t offset, int q_bits) {
  // The product is formed in 64 bits, because large scales would overflow an int. With scale
  // 13107, offset 0 and q_bits 15, a coefficient of 40 gives 524280 >> 15 = 15, just short of 16.
  return ((int64_t)std::abs(coef) * scale + offset) >> q_bits;
}

// Cost of a list by the 4x4 coefficient-cost table.
const byte kCostByRun[64] = {3, 2, 2, 1, 1, 1};  // zeros from run 6 on
int list_cost(const int* levels, const int* runs, const byte* table) {
  int cost = 0;
  // Relies on the list ending with a level of 0. Levels 1 and -1 with runs 0 and 2 cost 3 + 2 = 5
  // by kCostByRun, and any level beyond 1 in size adds 999999 whatever its run.
  for (int k = 0; levels[k]; ++k) cost += std::abs(levels[k]) > 1 ? 999999 : table[runs[k]];
  return cost;
}

// A request for a block at (0, 0) without adaptive-rounding measures.
QuantRequest request(int qp, int* levels, int* runs, QuantCoeffEntry** entries, int* cost,
                     const byte (*scan)[2], const byte* cost_by_run) {
  // Value-initialisation leaves block_y and block_x at 0 and adjust_rows null. Callers with a
  // block elsewhere, or with measures, set these fields afterwards. The request keeps pointers, so
  // the arrays passed in must outlive it.
  QuantRequest q{};
  q.qp = qp;
  q.levels = levels;
  q.runs = runs;
  q.entries = entries;
  q.coeff_cost = cost;
  q.scan = scan;
  q.cost_by_run = cost_by_run;
  return q;
}

// The four interleaved CAVLC lists of an 8x8 block: lists[k][0] levels,
// lists[k][1] runs.
struct FourLists {
  // Room for the 16 levels of a list and the closing 0. rows and lists point into this object, so
  // it is used in place and not copied.
  int data[4][2][18];
  int* rows[4][2];
  int** lists[4];
  FourLists() {
    for (int k = 0; k < 4; ++k) {
      rows[k][0] = data[k][0];
      rows[k][1] = data[k][1];
      lists[k] = rows[k];
    }
  }
};

// ---------------------------------------------------------------------------
// 4x4 and AC blocks against the decoder's scaling
// ---------------------------------------------------------------------------

struct BlockCase {
  int qp;
  int magnitude;  // coefficients in [-magnitude, magnitude], about a third of them 0
  Weights weights;
  Family family;
  // 0 means CAVLC, which limits levels to 2063 in the 4x4 and DC quantisers; with 1 no limit is
  // expected.
  int cabac;
  int field;
};

// Random coefficients of an N x N block at (by, bx) of coef, about a third
// of them 0.
template <int N>
void random_block(Lcg& rng, int magnitude, Rows16& coef, int by, int bx, int (&original)[N][N]) {
  // Each value is stored twice, because the quantiser overwrites coef with dequantised values and
  // the expected levels must be worked out from the untouched original.
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j)
      coef.data[by + i][bx + j] = original[i][j] =
          rng.next(0, 2) == 0 ? 0 : rng.next(-magnitude, magnitude);
}

// The levels (by raster position) and adaptive-rounding measures expected of
// an N x N block from scan position `first`: the dead-zone levels, or the
// decided ones of the RDOQ family, limited to `cap`. Returns whether any
// level is non-zero.
template <int N, class DecidedFn>
bool expected_levels(const Scan& scan, int first, const int (&original)[N][N],
                     QuantCoeffEntry** entries, Family family, DecidedFn decided, int64_t cap,
                     int q_bits, int (&expected)[N][N], int64_t (&measure)[N][N]) {
  bool any = false;
  // Starting at `first` leaves expected and measure at the caller's 0 for the DC term of an AC
  // block.
  for (int k = first; k < N * N; ++k) {
    const int i = scan.raster[k] / N, j = scan.raster[k] % N;
    const int c = original[i][j];
    // A zero coefficient stays zero even where the decider proposes a level, so the RDOQ members
    // may not create a level out of nothing.
    if (!c) continue;
    const QuantCoeffEntry& e = entries[i][j];
    int64_t level = family == Family::rdoq ? decided(k)
                                           : dead_zone_level(c, e.scale, e.rounding_offset, q_bits);
    // The limit is applied before the measure is taken, so for a capped level the measure contains
    // the whole distance to the cap.
    level = std::min(level, cap);
    // The measure is twice the remainder in steps, rounded: a remainder of half a step at q_bits
    // 15 gives (32768 + 4 * 16384) >> 16 = 1. It can be negative when the offset rounded the level
    // up. A position whose level is 0 keeps a measure of 0.
    if (family == Family::adaptive && level)
      measure[i][j] =
          (((int64_t)1 << q_bits) + 4 * ((int64_t)std::abs(c) * e.scale - (level << q_bits))) >>
          (q_bits + 1);
    expected[i][j] = (int)(c < 0 ? -level : level);
    any |= level != 0;
  }
  return any;
}

// Nothing outside the n x n block at (by, bx) is touched.
void expect_outside_untouched(const Rows16& coef, const Rows16& adjust, int by, int bx, int n) {
  // Checks the marker values 7777 and -5 that callers fill in beforehand. ASSERT leaves only this
  // helper, so the calls are wrapped in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) {
      if (i >= by && i < by + n && j >= bx && j < bx + n) continue;
      ASSERT_EQ(coef.data[i][j], 7777);
      ASSERT_EQ(adjust.data[i][j], -5);
    }
}

// Decided levels of the test deciders: a fixed pattern per scan position.
int test_decided(int i) { return (i * 7 + 3) % 5; }
// Ignores the block and returns the fixed pattern 3, 0, 2, 4, 1, repeated. The expected levels can
// then match only if the quantiser takes the decider's answer and not its own dead zone.
void test_decider_4x4(Macroblock*, int**, const QuantRequest*, int* decided) {
  for (int i = 0; i < 16; ++i) decided[i] = test_decided(i);
}
void test_decider_ac(Macroblock*, int**, const QuantRequest*, int* decided) {
  for (int i = 0; i < 15; ++i) decided[i] = test_decided(i + 1);  // entry i: scan position i + 1
}

// The QPs include both ends and the pairs 23/24 and 35/36. In H.264 the 4x4 scaling changes from a
// rounded right shift to a left shift at 24. The steep rows use large scales at QP 0.
const BlockCase kBlockCases[] = {
    {0, 40, Weights::flat, Family::plain, 0, 0},
    {5, 300, Weights::flat, Family::plain, 1, 0},
    {12, 900, Weights::flat, Family::plain, 0, 1},
    {23, 2000, Weights::flat, Family::plain, 1, 0},
    {24, 2000, Weights::flat, Family::plain, 0, 0},
    {28, 9000, Weights::flat, Family::plain, 1, 1},
    {35, 9000, Weights::flat, Family::plain, 0, 0},
    {36, 9000, Weights::flat, Family::plain, 1, 0},
    {51, 9000, Weights::flat, Family::plain, 0, 0},
    {0, 9000, Weights::steep, Family::plain, 1, 0},
    {0, 9000, Weights::steep, Family::plain, 0, 0},
    {17, 9000, Weights::steep, Family::plain, 1, 1},
    {40, 9000, Weights::steep, Family::plain, 0, 0},
    {3, 2000, Weights::flat, Family::adaptive, 0, 0},
    {26, 9000, Weights::flat, Family::adaptive, 1, 1},
    {0, 9000, Weights::steep, Family::adaptive, 1, 0},
    {45, 9000, Weights::steep, Family::adaptive, 0, 0},
    {10, 500, Weights::flat, Family::rdoq, 0, 0},
    {30, 9000, Weights::steep, Family::rdoq, 1, 1},
};

class BlockQuantTest : public QuantTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(BlockQuantTest, LevelsCostsAndDequantisedValues) {
  const BlockCase& bc = GetParam();
  set_weights(bc.weights);
  slice_.symbol_mode = (uint8_t)bc.cabac;
  slice_.rdoq_levels_4x4_fn = test_decider_4x4;
  slice_.rdoq_levels_ac4x4_fn = test_decider_ac;
  const Scan scan = make_scan(bc.field ? h264::kField4 : h264::kZigzag4, 16, 4);
  const int per = bc.qp / 6, q_bits = 15 + per;
  const int64_t cap = bc.cabac ? INT64_MAX : 2063;

  for (int ac = 0; ac < 2; ++ac) {
    // Indexed by family and then by ac, 0 for the whole block and 1 for the AC kind. The seed
    // depends on the QP and on ac, so a failing case repeats with the same blocks.
    BlockQuantiserFn fn[3][2] = {{quantise_4x4_plain, quantise_ac4x4_plain},
                                 {quantise_4x4_adaptive, quantise_ac4x4_adaptive},
                                 {quantise_4x4_rdoq, quantise_ac4x4_rdoq}};
    Lcg rng(1000u + (uint32_t)bc.qp * 17u + (uint32_t)ac);
    for (int trial = 0; trial < 20; ++trial) {
      const int by = 4, bx = 8;  // the block sits inside a 16x16 array
      Rows16 coef, adjust;
      coef.fill(7777);
      adjust.fill(-5);
      int original[4][4];
      random_block(rng, bc.magnitude, coef, by, bx, original);

      // The cost starts at 11 because the quantisers add to it; a quantiser that overwrote it
      // would fail the check further down.
      int levels[18], runs[18], cost = 11;
      QuantRequest q = request(bc.qp, levels, runs, quant_.quant_entries_4x4[0][1][bc.qp], &cost,
                               scan.pairs, kCostByRun);
      // The row pointers passed in already start at the block's first row, while the column still
      // has to be applied through block_x. The measure rows are offset in the same way.
      q.block_y = by;
      q.block_x = bx;
      q.adjust_rows = bc.family == Family::adaptive ? adjust.rows + by : nullptr;
      q.block_category = 1;
      const int nonzero = fn[(int)bc.family][ac](&mb_, coef.rows + by, &q);

      int expected[4][4] = {};
      int64_t measure[4][4] = {};
      const bool any = expected_levels(scan, ac, original, q.entries, bc.family, test_decided, cap,
                                       q_bits, expected, measure);
      int got[16] = {};
      // Turning levels and runs back into raster positions tests both at once: a wrong run moves a
      // level to another position. For AC blocks the expansion begins at scan position 1.
      h264::expand_levels(levels, runs, scan.raster, ac, got);
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
          ASSERT_EQ(got[4 * i + j], expected[i][j])
              << "qp " << bc.qp << " ac " << ac << " at " << i << "," << j;
      EXPECT_EQ(nonzero, any ? 1 : 0);
      // Uses the returned lists, which have just been checked against the expected levels, so any
      // difference here lies in the cost sum.
      EXPECT_EQ(cost, 11 + list_cost(levels, runs, kCostByRun));

      // The decoder's scaling of the levels is what stays in place; the DC
      // of an AC block is untouched.
      int w[4][4], d[4][4];
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) w[i][j] = weight_4x4(bc.weights, i, j);
      h264::scale_4x4(expected, d, bc.qp, w, false);
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          // The DC term of an AC block must keep its input value. The reference would give 0
          // there, because expected holds no level for it.
          const int want = (ac && i == 0 && j == 0) ? original[0][0] : d[i][j];
          ASSERT_EQ(coef.data[by + i][bx + j], want) << "qp " << bc.qp << " ac " << ac;
          // Measures are compared at zero levels too, so the quantiser has to write 0 over the -5
          // marker and not just skip the position.
          if (bc.family == Family::adaptive && !(ac && i == 0 && j == 0)) {
            EXPECT_EQ(adjust.data[by + i][bx + j], measure[i][j]);
          }
        }
      ASSERT_NO_FATAL_FAILURE(expect_outside_untouched(coef, adjust, by, bx, 4));
      if (ac && bc.family == Family::adaptive) {
        EXPECT_EQ(adjust.data[by][bx], -5);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BlockQuantTest, ::testing::ValuesIn(kBlockCases));

// ---------------------------------------------------------------------------
// 8x8 blocks, one list and four interleaved lists
// ---------------------------------------------------------------------------

struct Block8Case {
  // Same columns as BlockCase without the field flag, as the 8x8 cases use the frame zig-zag and
  // the runs interleaved from it.
  int qp;
  int magnitude;
  Weights weights;
  Family family;
  int cabac;
};

// QPs 35 and 36 lie on either side of the point where H.264's 8x8 scaling stops shifting right
// with rounding; for 4x4 blocks that point is 24.
const Block8Case kBlock8Cases[] = {
    {0, 60, Weights::flat, Family::plain, 0},
    {11, 3000, Weights::flat, Family::plain, 1},
    {24, 30000, Weights::flat, Family::plain, 0},
    {35, 30000, Weights::flat, Family::plain, 1},
    {36, 30000, Weights::flat, Family::plain, 0},
    {51, 30000, Weights::flat, Family::plain, 1},
    {0, 30000, Weights::steep, Family::plain, 1},
    {20, 30000, Weights::steep, Family::plain, 0},
    {2, 30000, Weights::steep, Family::adaptive, 0},
    {33, 30000, Weights::flat, Family::adaptive, 1},
    {8, 30000, Weights::flat, Family::rdoq, 1},
    {0, 30000, Weights::steep, Family::rdoq, 0},
};

class Block8QuantTest : public QuantTest, public ::testing::WithParamInterface<Block8Case> {};

TEST_P(Block8QuantTest, LevelsCostsAndDequantisedValues) {
  const Block8Case& bc = GetParam();
  set_weights(bc.weights);
  slice_.symbol_mode = (uint8_t)bc.cabac;
  vid_->current_qp = bc.qp;
  // One bit more than for 4x4 blocks, matching the offsets that set_weights shifts by per + 5.
  const int per = bc.qp / 6, q_bits = 16 + per;
  byte cost_table[64];
  // Differs from the 4x4 table and reaches up to run 23, so the long runs of an 8x8 block also add
  // to the cost.
  for (int r = 0; r < 64; ++r) cost_table[r] = (byte)(r < 4 ? 3 : r < 12 ? 2 : r < 24 ? 1 : 0);
  int w[8][8];
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) w[i][j] = weight_8x8(bc.weights, i, j);

  // The first pass writes one list of up to 64 levels, the second the four interleaved CAVLC
  // lists. Each coefficient position and each level has one place in either layout.
  for (int four = 0; four < 2; ++four) {
    const Scan scan = four ? cavlc_8x8_scan() : make_scan(h264::kZigzag8, 64, 8);
    Lcg rng(77u + (uint32_t)bc.qp + 1000u * (uint32_t)four);
    for (int trial = 0; trial < 10; ++trial) {
      const int by = 8, bx = 8;
      Rows16 coef, adjust;
      coef.fill(7777);
      adjust.fill(-5);
      int original[8][8];
      random_block(rng, bc.magnitude, coef, by, bx, original);

      // RDOQ: the decider's own answer for the same block.
      int decided[64] = {};
      if (bc.family == Family::rdoq) {
        Rows16 copy = coef;
        // The copied row pointers still refer to coef, so they are set to the copy's own data
        // before the decider sees them.
        for (int i = 0; i < 16; ++i) copy.rows[i] = copy.data[i];
        // The quantiser is compared with the same decider run separately on the same block: the
        // CAVLC one for four lists, the CABAC one for a single list. The two differ in their
        // arguments, since the CAVLC one also takes the block's row.
        if (four)
          decide_levels_8x8_cavlc(&mb_, copy.rows + by, by, bx, per, bc.qp % 6,
                                  quant_.quant_entries_8x8[0][0][bc.qp], scan.pairs, decided);
        else
          decide_levels_8x8_cabac(&mb_, copy.rows + by, bx, per, bc.qp % 6,
                                  quant_.quant_entries_8x8[0][0][bc.qp], scan.pairs, decided);
      }

      // Made afresh for each block. In the four-list pass the results are read from here and the
      // plain levels and runs arrays are not looked at.
      FourLists four_lists;
      int*** lists = four_lists.lists;
      int levels[66], runs[66], cost = 0;
      QuantRequest q = request(bc.qp, levels, runs, quant_.quant_entries_8x8[0][0][bc.qp], &cost,
                               scan.pairs, cost_table);
      q.block_y = by;
      q.block_x = bx;
      q.adjust_rows = bc.family == Family::adaptive ? adjust.rows + by : nullptr;
      BlockQuantiserFn one[3] = {quantise_8x8_plain, quantise_8x8_adaptive, quantise_8x8_rdoq};
      FourListQuantiserFn four_fn[3] = {quantise_8x8_cavlc_plain, quantise_8x8_cavlc_adaptive,
                                        quantise_8x8_cavlc_rdoq};
      const int nonzero = four ? four_fn[(int)bc.family](&mb_, coef.rows + by, &q, lists)
                               : one[(int)bc.family](&mb_, coef.rows + by, &q);

      // Only the plain and adaptive four-list members limit the levels.
      const int64_t cap = four && bc.family != Family::rdoq ? 2063 : INT64_MAX;
      int expected[8][8] = {};
      int64_t measure[8][8] = {};
      auto decided_at = [&](int k) { return decided[k]; };
      const bool any = expected_levels(scan, 0, original, q.entries, bc.family, decided_at, cap,
                                       q_bits, expected, measure);
      int got[64] = {};
      int expected_cost = 0;
      if (four) {
        for (int k = 0; k < 4; ++k) {
          // List k covers scan entries 16 * k to 16 * k + 15. The four lists fill disjoint
          // positions of the same array, and the total cost is the sum of the four.
          h264::expand_levels(lists[k][0], lists[k][1], scan.raster + 16 * k, 0, got);
          expected_cost += list_cost(lists[k][0], lists[k][1], cost_table);
        }
      } else {
        h264::expand_levels(levels, runs, scan.raster, 0, got);
        expected_cost = list_cost(levels, runs, cost_table);
      }
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) ASSERT_EQ(got[8 * i + j], expected[i][j]) << "qp " << bc.qp;
      EXPECT_EQ(nonzero, any ? 1 : 0);
      EXPECT_EQ(cost, expected_cost);

      int d[8][8];
      // From here the expected levels, not the returned ones, are dequantised, so the values left
      // in coef are checked independently of the lists.
      h264::scale_8x8(expected, d, bc.qp, w);
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
          ASSERT_EQ(coef.data[by + i][bx + j], d[i][j])
              << "qp " << bc.qp << " at " << i << "," << j;
          if (bc.family == Family::adaptive) {
            EXPECT_EQ(adjust.data[by + i][bx + j], measure[i][j]);
          }
        }
      // The residual the encoder reconstructs from these values is the decoder's.
      {
        int r[8][8];
        h264::inverse_8x8(d, r);
        int in_buf[8][8], out_buf[8][8];
        int* in_rows[8];
        int* out_rows[8];
        for (int i = 0; i < 8; ++i) {
          for (int j = 0; j < 8; ++j) in_buf[i][j] = coef.data[by + i][bx + j];
          in_rows[i] = in_buf[i];
          out_rows[i] = out_buf[i];
        }
        // The encoder's inverse transform leaves its result unrounded; the residual appears after
        // adding 32 and shifting right by 6. The block is copied to small buffers first, so coef
        // stays as it was for the check of its surroundings.
        inverse_transform_8x8(in_rows, out_rows, 0, 0);
        for (int i = 0; i < 8; ++i)
          for (int j = 0; j < 8; ++j)
            ASSERT_EQ((out_buf[i][j] + 32) >> 6, r[i][j]) << "qp " << bc.qp;
      }
      ASSERT_NO_FATAL_FAILURE(expect_outside_untouched(coef, adjust, by, bx, 8));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Block8QuantTest, ::testing::ValuesIn(kBlock8Cases));

// ---------------------------------------------------------------------------
// DC quantisers
// ---------------------------------------------------------------------------

int dc_decided_pattern(int i) { return (i * 3 + 1) % 4; }
void test_decider_dc(Macroblock*, int**, int, int, const QuantCoeffEntry*, const byte (*)[2],
                     int* decided, int category) {
  // The luma DC quantiser must pass block category 0 to the decider; the chroma DC decider instead
  // records its category for the test to check.
  EXPECT_EQ(category, 0);
  for (int i = 0; i < 16; ++i) decided[i] = dc_decided_pattern(i);
}
// Keeps the last category across calls, so the tests read it straight after the quantiser call it
// belongs to.
int chroma_category_seen = -1;
void test_decider_chroma_dc(Macroblock*, int**, int, int, const QuantCoeffEntry*, const byte (*)[2],
                            int* decided, int category) {
  chroma_category_seen = category;
  // Writes eight entries, enough for 4:2:2; a 4:2:0 block has four terms and uses the first four.
  for (int i = 0; i < 8; ++i) decided[i] = dc_decided_pattern(i);
}

struct DcCase {
  int qp;
  int magnitude;
  Weights weights;
  Family family;
  int cabac;
};

// With the steep weights the DC weight is 1, so a coefficient near 32000 at QP 0 gives a product
// of several billion, beyond 32 bits.
const DcCase kDcCases[] = {
    {0, 200, Weights::flat, Family::plain, 0},        {10, 5000, Weights::flat, Family::plain, 1},
    {23, 32000, Weights::flat, Family::plain, 0},     {29, 32000, Weights::flat, Family::plain, 1},
    {36, 32000, Weights::flat, Family::plain, 0},     {51, 32000, Weights::flat, Family::plain, 1},
    {0, 32000, Weights::steep, Family::plain, 1},     {0, 32000, Weights::steep, Family::plain, 0},
    {14, 32000, Weights::steep, Family::adaptive, 1}, {31, 32000, Weights::flat, Family::rdoq, 0},
};

class DcQuantTest : public QuantTest, public ::testing::WithParamInterface<DcCase> {};

// Checks that the luma DC quantiser leaves the signed levels themselves in the array instead of
// dequantised values, for both the zig-zag and the field scan.
TEST_P(DcQuantTest, LumaDcKeepsSignedLevels) {
  const DcCase& dc = GetParam();
  set_weights(dc.weights);
  slice_.symbol_mode = (uint8_t)dc.cabac;
  slice_.rdoq_levels_dc4x4_fn = test_decider_dc;
  // The 16 DC terms share the entry of position (0, 0), as each of them stands for the DC
  // coefficient of one 4x4 block.
  const QuantCoeffEntry& e = quant_.quant_entries_4x4[0][1][dc.qp][0][0];
  const int64_t cap = dc.cabac ? INT64_MAX : 2063;
  for (int field = 0; field < 2; ++field) {
    const Scan scan = make_scan(field ? h264::kField4 : h264::kZigzag4, 16, 4);
    Lcg rng(5u + (uint32_t)dc.qp + 100u * (uint32_t)field);
    for (int trial = 0; trial < 20; ++trial) {
      Rows16 terms;
      int original[16];
      for (int k = 0; k < 16; ++k)
        terms.data[k / 4][k % 4] = original[k] =
            rng.next(0, 2) == 0 ? 0 : rng.next(-dc.magnitude, dc.magnitude);
      int levels[18], runs[18];
      // Luma DC has no adaptive member, so the adaptive case also runs the plain one and expects
      // no measures.
      DcQuantiserFn fn = dc.family == Family::rdoq ? quantise_dc4x4_rdoq : quantise_dc4x4_plain;
      const int nonzero = fn(&mb_, terms.rows, dc.qp, levels, runs, &e, scan.pairs);
      int got[16] = {};
      h264::expand_levels(levels, runs, scan.raster, 0, got);
      bool any = false;
      for (int k = 0; k < 16; ++k) {
        int64_t level = 0;
        if (original[k]) {
          // Finds the scan position of raster term k, needed because the decider's pattern is
          // indexed by scan position and not by raster position.
          const int pos = (int)(std::find(scan.raster, scan.raster + 16, k) - scan.raster);
          // For DC terms both the offset and the step are doubled, which keeps the rounding
          // fraction: 2 * offset over 2^(16 + per) equals offset over 2^(15 + per).
          level = dc.family == Family::rdoq
                      ? dc_decided_pattern(pos)
                      : dead_zone_level(original[k], e.scale, 2 * (int64_t)e.rounding_offset,
                                        16 + dc.qp / 6);
          level = std::min(level, cap);
        }
        const int signed_level = (int)(original[k] < 0 ? -level : level);
        ASSERT_EQ(got[k], signed_level) << "qp " << dc.qp << " term " << k;
        // Comparing the array as well as the list matters, since the levels left in place are what
        // later steps would read.
        ASSERT_EQ(terms.data[k / 4][k % 4], signed_level);
        any |= level != 0;
      }
      EXPECT_EQ(nonzero, any ? 1 : 0);
    }
  }
}

TEST_P(DcQuantTest, ChromaDcMatchesDecoderDcTransform) {
  const DcCase& dc = GetParam();
  set_weights(dc.weights);
  slice_.symbol_mode = (uint8_t)dc.cabac;
  slice_.rdoq_levels_chroma_dc_fn = test_decider_chroma_dc;
  const QuantCoeffEntry& e = quant_.quant_entries_4x4[0][1][dc.qp][0][0];
  const int w00 = weight_4x4(dc.weights, 0, 0);
  const int64_t cap = dc.cabac ? INT64_MAX : 2063;
  const int q_bits = 16 + dc.qp / 6;
  // Expected signed level of one chroma DC term. Zero terms return early, so the decider's pattern
  // has no effect on them, and the limit applies before the sign is put back.
  auto level_of = [&](int coef, int pos) -> int {
    if (!coef) return 0;
    int64_t level = dc.family == Family::rdoq
                        ? dc_decided_pattern(pos)
                        : dead_zone_level(coef, e.scale, 2 * (int64_t)e.rounding_offset, q_bits);
    level = std::min(level, cap);
    return (int)(coef < 0 ? -level : level);
  };
  Lcg rng(9u + (uint32_t)dc.qp);
  for (int trial = 0; trial < 20; ++trial) {
    // 4:2:0: four terms in row 0, array order.
    {
      // Unlike luma DC, chroma DC has an adaptive member; its levels are expected to equal those
      // of the plain one.
      DcQuantiserFn fn[3] = {quantise_dc2x2_plain, quantise_dc2x2_adaptive, quantise_dc2x2_rdoq};
      Rows16 terms;
      int original[4];
      for (int k = 0; k < 4; ++k)
        terms.data[0][k] = original[k] =
            rng.next(0, 3) == 0 ? 0 : rng.next(-dc.magnitude, dc.magnitude);
      int levels[6], runs[6];
      const int nonzero =
          fn[(int)dc.family](&mb_, terms.rows, dc.qp, levels, runs, &e, chroma_dc_scan_420);
      int c[2][2] = {}, got[4] = {};
      const int raster[4] = {0, 1, 2, 3};
      h264::expand_levels(levels, runs, raster, 0, got);
      bool any = false;
      for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(got[k], level_of(original[k], k));
        // Terms 0 to 3 become the 2x2 matrix in raster order, the form in which the reference
        // takes the levels.
        c[k / 2][k % 2] = got[k];
        any |= got[k] != 0;
      }
      EXPECT_EQ(nonzero, any ? 1 : 0);
      if (dc.family == Family::rdoq) {
        // The decider is told category 6 for 4:2:0 and, in the second block, 8 for 4:2:2.
        EXPECT_EQ(chroma_category_seen, 6);
      }
      // The encoder's inverse 2x2 transform of what stays, >> 5, is the
      // decoder's DC.
      const int* t = terms.data[0];
      // The 2x2 transform written out as sums and differences. It is applied to the dequantised
      // terms, so a wrong scale shows up in any of the four results.
      const int f[4] = {t[0] + t[1] + t[2] + t[3], t[0] - t[1] + t[2] - t[3],
                        t[0] + t[1] - t[2] - t[3], t[0] - t[1] - t[2] + t[3]};
      int ref[2][2];
      h264::chroma_dc_420(c, ref, dc.qp, w00);
      for (int k = 0; k < 4; ++k) ASSERT_EQ(f[k] >> 5, ref[k / 2][k % 2]) << "qp " << dc.qp;
    }
    // 4:2:2: eight terms held as [chroma column / 4][chroma row / 4].
    {
      DcQuantiserFn fn[3] = {quantise_dc2x4_plain, quantise_dc2x4_adaptive, quantise_dc2x4_rdoq};
      Rows16 terms;
      int original[4][2];  // [row][column]
      for (int r = 0; r < 4; ++r)
        for (int col = 0; col < 2; ++col)
          terms.data[col][r] = original[r][col] =
              rng.next(0, 3) == 0 ? 0 : rng.next(-dc.magnitude, dc.magnitude);
      int levels[10], runs[10];
      const int nonzero =
          fn[(int)dc.family](&mb_, terms.rows, dc.qp, levels, runs, &e, chroma_dc_scan_422);
      int raster[8], got[8] = {};
      for (int k = 0; k < 8; ++k)
        raster[k] = 2 * h264::kChromaDc422[k][0] + h264::kChromaDc422[k][1];
      h264::expand_levels(levels, runs, raster, 0, got);
      int c[4][2];
      bool any = false;
      for (int k = 0; k < 8; ++k) {
        const int r = h264::kChromaDc422[k][0], col = h264::kChromaDc422[k][1];
        c[r][col] = got[raster[k]];
        // Here k is the scan position, which level_of needs to look up the decider's pattern; the
        // row and column pick the coefficient.
        ASSERT_EQ(c[r][col], level_of(original[r][col], k)) << "qp " << dc.qp << " level " << k;
        any |= c[r][col] != 0;
      }
      EXPECT_EQ(nonzero, any ? 1 : 0);
      if (dc.family == Family::rdoq) {
        EXPECT_EQ(chroma_category_seen, 8);
      }
      // Encoder side: 4-point transform of each column, 2-point across, (v + 32) >> 6.
      int ref[4][2];
      h264::chroma_dc_422(c, ref, dc.qp, w00);
      static const int A[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
      for (int r = 0; r < 4; ++r) {
        // Sums are kept in 64 bits because four large dequantised terms can exceed an int before
        // the final shift.
        int64_t s[2] = {0, 0};
        for (int col = 0; col < 2; ++col)
          for (int k = 0; k < 4; ++k) s[col] += A[r][k] * (int64_t)terms.data[col][k];
        ASSERT_EQ((int)((s[0] + s[1] + 32) >> 6), ref[r][0]) << "qp " << dc.qp;
        ASSERT_EQ((int)((s[0] - s[1] + 32) >> 6), ref[r][1]) << "qp " << dc.qp;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DcQuantTest, ::testing::ValuesIn(kDcCases));

// ---------------------------------------------------------------------------
// Edge cases
// ---------------------------------------------------------------------------

// The smallest coefficient whose dead-zone level reaches `level`.
int coefficient_for_level(int64_t level, int64_t scale, int64_t offset, int q_bits) {
  // Tries 1, 2, 3 and so on; the level never falls as the coefficient grows, so the first hit is
  // the smallest. It ends only for a positive scale. As long as the scale is below one step, a
  // level cannot be skipped, so the result gives exactly the level asked for.
  int c = 1;
  while (dead_zone_level(c, scale, offset, q_bits) < level) ++c;
  return c;
}

TEST_F(QuantTest, LevelLimitOfCavlc) {
  const int qp = 0;
  const QuantCoeffEntry& e = quant_.quant_entries_4x4[0][1][qp][0][0];
  const QuantCoeffEntry& e8 = quant_.quant_entries_8x8[0][1][qp][0][0];
  const int c4 = coefficient_for_level(3000, e.scale, e.rounding_offset, 15);
  // A separate coefficient for DC, as its quantiser drops one more bit and doubles the offset;
  // about twice the size is needed for the same level.
  const int cdc = coefficient_for_level(3000, e.scale, 2 * (int64_t)e.rounding_offset, 16);
  const int c8 = coefficient_for_level(3000, e8.scale, e8.rounding_offset, 16);
  const Scan scan8 = make_scan(h264::kZigzag8, 64, 8);
  for (int cabac = 0; cabac < 2; ++cabac) {
    slice_.symbol_mode = (uint8_t)cabac;
    // 3000 lies above the CAVLC limit of 2063, so the same input shows the limit with cabac 0 and
    // its absence with cabac 1.
    const int want = cabac ? 3000 : 2063;
    int levels[66], runs[66], cost = 0;
    QuantRequest q = request(qp, levels, runs, quant_.quant_entries_4x4[0][1][qp], &cost,
                             frame_scan_4x4, kCostByRun);

    Rows16 b;
    // A negative coefficient, to check that the limit applies to the size and the sign survives.
    b.data[0][0] = -c4;
    quantise_4x4_plain(&mb_, b.rows, &q);
    EXPECT_EQ(levels[0], -want);
    // AC block: the coefficient at row 2, column 0; the DC stays as it is.
    const QuantCoeffEntry& e20 = quant_.quant_entries_4x4[0][1][qp][2][0];
    // The previous call left a dequantised value here. 55 replaces it, so an AC quantiser that
    // touched the DC term would be noticed.
    b.data[0][0] = 55;
    b.data[2][0] = coefficient_for_level(3000, e20.scale, e20.rounding_offset, 15);
    quantise_ac4x4_plain(&mb_, b.rows, &q);
    EXPECT_EQ(levels[0], want);
    EXPECT_EQ(b.data[0][0], 55);

    Rows16 dc;
    dc.data[0][0] = cdc;
    quantise_dc4x4_plain(&mb_, dc.rows, qp, levels, runs, &e, frame_scan_4x4);
    EXPECT_EQ(levels[0], want);
    EXPECT_EQ(dc.data[0][0], want);
    Rows16 chroma;
    chroma.data[0][2] = -cdc;
    quantise_dc2x2_plain(&mb_, chroma.rows, qp, levels, runs, &e, chroma_dc_scan_420);
    EXPECT_EQ(levels[0], -want);

    // 8x8: one list never limits, four lists always do.
    q.entries = quant_.quant_entries_8x8[0][1][qp];
    q.scan = scan8.pairs;
    byte cost8[64] = {};
    q.cost_by_run = cost8;
    Rows16 b8;
    b8.data[0][0] = c8;
    quantise_8x8_plain(&mb_, b8.rows, &q);
    // The single-list quantiser is expected to return 3000 with cabac 0 as well, so code that
    // needs the CAVLC limit has to use the four-list one.
    EXPECT_EQ(levels[0], 3000);
    FourLists four_lists;
    // Set again, because quantise_8x8_plain has replaced the coefficient with its dequantised
    // value.
    b8.data[0][0] = c8;
    quantise_8x8_cavlc_plain(&mb_, b8.rows, &q, four_lists.lists);
    EXPECT_EQ(four_lists.lists[0][0][0], 2063);
  }
}

TEST_F(QuantTest, AllZeroBlockAndCosts) {
  slice_.symbol_mode = 0;
  const int qp = 40;
  int levels[18], runs[18], cost = 0;
  QuantRequest q = request(qp, levels, runs, quant_.quant_entries_4x4[0][0][qp], &cost,
                           frame_scan_4x4, kCostByRun);
  // A leftover level, which must be overwritten with the closing 0 even though the block yields no
  // levels.
  levels[0] = 99;

  Rows16 b;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) b.data[i][j] = (i + j) % 3 - 1;  // far below a step at QP 40
  EXPECT_EQ(quantise_4x4_plain(&mb_, b.rows, &q), 0);
  EXPECT_EQ(levels[0], 0);
  EXPECT_EQ(cost, 0);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(b.data[i][j], 0);

  // A single level 1 after two zeros (scan position 2: row 1, column 0).
  const QuantCoeffEntry& e = q.entries[1][0];
  Rows16 one;
  // At QP 40 the shift is 15 + 40 / 6 = 21. The entry used is the one for row 1, column 0, since
  // scale and offset depend on the position.
  one.data[1][0] = coefficient_for_level(1, e.scale, e.rounding_offset, 15 + qp / 6);
  EXPECT_EQ(quantise_4x4_plain(&mb_, one.rows, &q), 1);
  EXPECT_EQ(levels[0], 1);
  EXPECT_EQ(runs[0], 2);
  EXPECT_EQ(levels[1], 0);
  // Two zeros come before the level, so the cost is kCostByRun[2] = 2, added to the 0 left by the
  // empty block.
  EXPECT_EQ(cost, kCostByRun[2]);

  // One level above 1.
  cost = 0;
  // Both the cost and the coefficient are set anew: the cost accumulates from call to call, and
  // the block now holds dequantised values.
  one.data[1][0] = coefficient_for_level(2, e.scale, e.rounding_offset, 15 + qp / 6);
  quantise_4x4_plain(&mb_, one.rows, &q);
  EXPECT_EQ(levels[0], 2);
  EXPECT_EQ(cost, 999999);
}

// Blocks whose coefficients all fall below a step: every quantiser kind of
// the plain and adaptive families clears the block's scan positions (an AC
// block keeps its DC term) and their rounding measures, leaves an empty
// list and the cost as it was, and touches nothing outside the block.
TEST_F(QuantTest, BlocksWithoutLevelsAreClearedWithTheirMeasures) {
  struct Kind {
    const char* name;
    BlockQuantiserFn fn;
    // n is the block width, and first is the scan position where quantisation starts: 1 for the AC
    // kinds, which leave the DC term alone.
    int n, first;
    Family family;
  };
  const Kind kinds[] = {
      {"4x4 plain", quantise_4x4_plain, 4, 0, Family::plain},
      {"4x4 adaptive", quantise_4x4_adaptive, 4, 0, Family::adaptive},
      {"AC plain", quantise_ac4x4_plain, 4, 1, Family::plain},
      {"AC adaptive", quantise_ac4x4_adaptive, 4, 1, Family::adaptive},
      {"8x8 plain", quantise_8x8_plain, 8, 0, Family::plain},
      {"8x8 adaptive", quantise_8x8_adaptive, 8, 0, Family::adaptive},
  };
  slice_.symbol_mode = 1;
  const int qp = 38, by = 8, bx = 4;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    Rows16 coef, adjust;
    coef.fill(7777);
    adjust.fill(-5);
    // Values from -2 to 2, too small to reach a level at QP 38.
    for (int i = 0; i < k.n; ++i)
      for (int j = 0; j < k.n; ++j) coef.data[by + i][bx + j] = (i * 3 + j) % 5 - 2;
    coef.data[by][bx] = 4000;  // the DC term of an AC block is not its to quantise
    int levels[66], runs[66], cost = 3;
    levels[0] = 99;
    QuantRequest q = request(qp, levels, runs,
                             k.n == 8 ? quant_.quant_entries_8x8[0][0][qp]
                                      : quant_.quant_entries_4x4[0][0][qp],
                             &cost, k.n == 8 ? frame_scan_8x8 : frame_scan_4x4, kCostByRun);
    q.block_y = by;
    q.block_x = bx;
    q.adjust_rows = k.family == Family::adaptive ? adjust.rows + by : nullptr;
    // For the kinds that start at position 0 the 4000 has to go, since it would give a level; 1
    // stays below a step. The AC kinds keep 4000 and must return it unchanged.
    if (k.first == 0) coef.data[by][bx] = 1;
    EXPECT_EQ(k.fn(&mb_, coef.rows + by, &q), 0);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(cost, 3);
    for (int i = 0; i < k.n; ++i)
      for (int j = 0; j < k.n; ++j) {
        const bool dc = k.first == 1 && i == 0 && j == 0;
        EXPECT_EQ(coef.data[by + i][bx + j], dc ? 4000 : 0) << i << "," << j;
        if (k.family == Family::adaptive) {
          // Without a level the measure is 0, which differs from the -5 marker, so the quantiser
          // must have written it. The DC measure of an AC block keeps the marker.
          EXPECT_EQ(adjust.data[by + i][bx + j], dc ? -5 : 0) << i << "," << j;
        }
      }
    ASSERT_NO_FATAL_FAILURE(expect_outside_untouched(coef, adjust, by, bx, k.n));
  }
}

TEST_F(QuantTest, FieldScanRuns) {
  slice_.symbol_mode = 1;
  const int qp = 20;
  int levels[18], runs[18], cost = 0;
  // The scan is left null here and set for each pass before the request is used.
  QuantRequest q =
      request(qp, levels, runs, quant_.quant_entries_4x4[0][0][qp], &cost, nullptr, kCostByRun);
  // Coefficients at (column 1, row 0) and (column 0, row 2).
  const int a = 4000, b = -3000;
  for (int field = 0; field < 2; ++field) {
    // A new block for each pass, as the quantiser changes it in place. Opposite signs tell the two
    // levels apart by their order in the list.
    Rows16 blk;
    blk.data[0][1] = a;
    blk.data[2][0] = b;
    q.scan = field ? field_scan_4x4 : frame_scan_4x4;
    quantise_4x4_plain(&mb_, blk.rows, &q);
    ASSERT_NE(levels[0], 0);
    ASSERT_NE(levels[1], 0);
    EXPECT_EQ(levels[2], 0);
    // In field order the coefficients sit at scan positions 2 and 3, giving runs 2 and 0. In the
    // zig-zag they sit at positions 1 and 3, giving runs 1 and 1.
    if (field) {  // field order: (0,0) (0,1) (1,0) (0,2): (1,0) first, then (0,2)
      EXPECT_GT(levels[0], 0);
      EXPECT_EQ(runs[0], 2);
      EXPECT_LT(levels[1], 0);
      EXPECT_EQ(runs[1], 0);
    } else {  // zig-zag: (0,0) (1,0) (0,1) (0,2)
      EXPECT_GT(levels[0], 0);
      EXPECT_EQ(runs[0], 1);
      EXPECT_LT(levels[1], 0);
      EXPECT_EQ(runs[1], 1);
    }
  }
}

// ---------------------------------------------------------------------------
// Selectors
// ---------------------------------------------------------------------------

struct SelectCase {
  // The settings come first, then the functions expected for them: the quantisers by block kind,
  // then the four RDOQ deciders, null where the selectors should set none.
  int rdoq, rdoq_dc, rdoq_cr, rdoq_dc_cr, adaptive, cabac, format;
  BlockQuantiserFn q4, ac, chroma_ac, q8;
  FourListQuantiserFn q8_4;
  DcQuantiserFn dc, chroma_dc;
  BlockLevelDeciderFn d4, dac;
  DcLevelDeciderFn ddc, dchroma;
};

TEST_F(QuantTest, SelectorsBySliceSettings) {
  // The first two rows ask for RDOQ of DC and chroma, but without RDOQ itself this has no effect.
  // In the fourth row the DC quantisers are plain although their deciders are still chosen. Luma
  // DC stays plain under adaptive rounding, while chroma DC becomes adaptive.
  const SelectCase cases[] = {
      {0, 1, 1, 1, 0, 1, YUV420, quantise_4x4_plain, quantise_ac4x4_plain, quantise_ac4x4_plain,
       quantise_8x8_plain, quantise_8x8_cavlc_plain, quantise_dc4x4_plain, quantise_dc2x2_plain,
       nullptr, nullptr, nullptr, nullptr},
      {0, 1, 1, 1, 1, 0, YUV422, quantise_4x4_adaptive, quantise_ac4x4_adaptive,
       quantise_ac4x4_adaptive, quantise_8x8_adaptive, quantise_8x8_cavlc_adaptive,
       quantise_dc4x4_plain, quantise_dc2x4_adaptive, nullptr, nullptr, nullptr, nullptr},
      {1, 1, 1, 1, 0, 1, YUV420, quantise_4x4_rdoq, quantise_ac4x4_rdoq, quantise_ac4x4_rdoq,
       quantise_8x8_rdoq, quantise_8x8_cavlc_rdoq, quantise_dc4x4_rdoq, quantise_dc2x2_rdoq,
       decide_levels_4x4_cabac, decide_levels_ac4x4_cabac, decide_levels_dc4x4_cabac,
       decide_levels_chroma_dc_cabac},
      {1, 0, 1, 0, 0, 0, YUV422, quantise_4x4_rdoq, quantise_ac4x4_rdoq, quantise_ac4x4_rdoq,
       quantise_8x8_rdoq, quantise_8x8_cavlc_rdoq, quantise_dc4x4_plain, quantise_dc2x4_plain,
       decide_levels_4x4_cavlc, decide_levels_ac4x4_cavlc, decide_levels_dc4x4_cavlc,
       decide_levels_chroma_dc_cavlc},
      // RDOQ without RDOQ_CR: plain chroma even with adaptive rounding asked for.
      {1, 1, 0, 1, 1, 0, YUV422, quantise_4x4_rdoq, quantise_ac4x4_rdoq, quantise_ac4x4_plain,
       quantise_8x8_rdoq, quantise_8x8_cavlc_rdoq, quantise_dc4x4_rdoq, quantise_dc2x4_plain,
       decide_levels_4x4_cavlc, decide_levels_ac4x4_cavlc, decide_levels_dc4x4_cavlc, nullptr},
  };
  for (const SelectCase& c : cases) {
    // A new zeroed slice for each case, so a decider that is expected to be null cannot be hidden
    // by one left from the case before.
    Slice s{};
    s.p_Vid = vid_.get();
    s.p_Inp = inp_.get();
    s.use_rdo_quant = c.rdoq;
    s.symbol_mode = (uint8_t)c.cabac;
    // RDOQ is switched on in the slice and in the input parameters alike, so the two never
    // disagree in these cases.
    inp_->UseRDOQuant = c.rdoq;
    inp_->RDOQ_DC = c.rdoq_dc;
    inp_->RDOQ_CR = c.rdoq_cr;
    inp_->RDOQ_DC_CR = c.rdoq_dc_cr;
    vid_->adaptive_rounding = c.adaptive;
    vid_->colour_format = c.format;
    // The three selectors fill different fields of the same slice, and the checks below run after
    // all three have been called.
    select_quantisers_4x4(&s);
    select_quantisers_8x8(&s);
    select_quantisers_chroma(&s);
    EXPECT_EQ(s.quantise_4x4_fn, c.q4);
    EXPECT_EQ(s.quantise_ac4x4_fn, c.ac);
    EXPECT_EQ(s.quantise_chroma_ac_fn, c.chroma_ac);
    EXPECT_EQ(s.quantise_8x8_fn, c.q8);
    EXPECT_EQ(s.quantise_8x8_4list_fn, c.q8_4);
    EXPECT_EQ(s.quantise_dc4x4_fn, c.dc);
    EXPECT_EQ(s.quantise_chroma_dc_fn, c.chroma_dc);
    EXPECT_EQ(s.rdoq_levels_4x4_fn, c.d4);
    EXPECT_EQ(s.rdoq_levels_ac4x4_fn, c.dac);
    EXPECT_EQ(s.rdoq_levels_dc4x4_fn, c.ddc);
    EXPECT_EQ(s.rdoq_levels_chroma_dc_fn, c.dchroma);
  }
}

}  // namespace
