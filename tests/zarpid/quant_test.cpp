// Dequantisation: the QP tables of the buffer sets, the scaling lists in
// force under every combination of sequence and picture lists against a
// model of the standard's fall-back rules, and the factors for flat and
// default lists.
#include "quant.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "decoder.h"
#include "h264_reference.h"

namespace {

// ---------------------------------------------------------------- QP tables

TEST(QpTables, LengthFollowsTheLargerBitDepthOffset) {
  // make_unique value-initialises the struct, so both bit-depth offsets start at 0 and the table
  // pointers at null. The first length of 52 and the null check on the depth set rest on that.
  auto vid = std::make_unique<VideoParams>();
  VideoParams* v = vid.get();
  BufferSet* texture = &v->buffer_sets[TEXTURE_LAYER];
  BufferSet* depth = &v->buffer_sets[DEPTH_LAYER];

  init_qp_process(v);
  ASSERT_NE(texture->qp_per_matrix, nullptr);
  ASSERT_NE(texture->qp_rem_matrix, nullptr);
  EXPECT_EQ(texture->qp_table_length, 52);
  for (int i = 0; i < 52; ++i) {
    // A QP is split into qp / 6, the shift, and qp % 6, the row of the factor table; QP 51 gives 8
    // and 3.
    EXPECT_EQ(texture->qp_per_matrix[i], i / 6);
    EXPECT_EQ(texture->qp_rem_matrix[i], i % 6);
  }
  EXPECT_EQ(depth->qp_per_matrix, nullptr);

  // 10-bit luma with 8-bit chroma, then the reverse
  v->QpBdOffsetY = 12;
  init_qp_process_depth(v);
  // The length is 52 plus the larger offset, here 52 + max(12, 0) = 64, so the last index is 63 =
  // 6 * 10 + 3.
  EXPECT_EQ(depth->qp_table_length, 64);
  EXPECT_EQ(depth->qp_per_matrix[63], 10);
  EXPECT_EQ(depth->qp_rem_matrix[63], 3);
  v->QpBdOffsetY = 0;
  v->QpBdOffsetC = 6;
  init_qp_process_depth(v);  // a new length: new arrays
  // Now chroma has the larger offset: 52 + max(0, 6) = 58. The table also has to follow a length
  // that shrinks, from 64 to 58.
  EXPECT_EQ(depth->qp_table_length, 58);
  EXPECT_EQ(depth->qp_per_matrix[57], 9);

  // The current members follow the selected set.
  select_buffer_set(v, DEPTH_LAYER);
  EXPECT_EQ(v->qp_per_matrix, depth->qp_per_matrix);
  EXPECT_EQ(v->qp_rem_matrix, depth->qp_rem_matrix);
  // Running the set-up again while the depth set is selected must leave the current members equal
  // to that set's pointers, whether or not the arrays are replaced.
  init_qp_process_depth(v);
  EXPECT_EQ(v->qp_per_matrix, depth->qp_per_matrix);
  select_buffer_set(v, TEXTURE_LAYER);
  EXPECT_EQ(v->qp_per_matrix, texture->qp_per_matrix);

  // The texture set is the selected one here, so freeing it has to clear the current members too;
  // otherwise they would point at released memory.
  free_qp_tables_texture(v);
  EXPECT_EQ(texture->qp_per_matrix, nullptr);
  EXPECT_EQ(texture->qp_rem_matrix, nullptr);
  EXPECT_EQ(v->qp_per_matrix, nullptr);
  EXPECT_EQ(v->qp_rem_matrix, nullptr);
  free_qp_tables_depth(v);
  EXPECT_EQ(depth->qp_per_matrix, nullptr);
}

// ---------------------------------------------------------------- factors

using h264::norm_adjust_4x4;
using h264::norm_adjust_8x8;

// Fixture with one slice tied to one sequence and one picture parameter set. Tests set flags, call
// set_slice_scaling_matrices, then compare the chosen lists by pointer and the factor tables by
// value.
class Dequant : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three structs start zeroed, so both matrix flags, all list flags and the 8x8 transform
    // flag are off until a test sets them.
    slice_ = std::make_unique<Slice>();
    sps_ = std::make_unique<SeqParamSet>();
    pps_ = std::make_unique<PicParamSet>();
    slice_->active_sps = sps_.get();
    slice_->active_pps = pps_.get();
    sps_->chroma_format_idc = 1;
    // Lists of their own contents: set s, list i, entry k.
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k < 16; ++k) {
        // The two sets get different contents, so a factor built from the wrong one shows. List 2,
        // entry 5 is 1 + 37 = 38 in the sequence set and 2 + 79 = 81 in the picture set. The
        // values stay between 1 and 253, so no factor is zero because of its list.
        sps_->scaling_list_4x4[i][k] = 1 + (i * 16 + k) % 200;
        pps_->scaling_list_4x4[i][k] = 2 + (i * 37 + k) % 200;
      }
      for (int k = 0; k < 64; ++k) {
        sps_->scaling_list_8x8[i][k] = 3 + (i * 64 + k) % 250;
        pps_->scaling_list_8x8[i][k] = 4 + (i * 91 + k) % 250;
      }
    }
  }

  // Each factor is normAdjust x the list in force at that position.
  void expect_factors(bool eight, int planes8) {
    // planes8 is the number of planes whose 8x8 tables are compared: 1 for 4:2:0, 3 for 4:4:4. A
    // failing ASSERT leaves only this helper, not the test that called it.
    const Slice* s = slice_.get();
    for (int p = 0; p < 3; ++p)
      for (int m = 0; m < 6; ++m)
        for (int r = 0; r < 4; ++r)
          for (int c = 0; c < 4; ++c) {
            // The 4x4 lists are grouped by kind: 0 to 2 are intra for the three planes and 3 to 5
            // inter. Entries are in raster order, hence 4 * r + c.
            ASSERT_EQ(s->dequant4x4_intra[p][m][r][c], norm_adjust_4x4(m, r, c) * s->scaling_lists[p][4 * r + c]);
            ASSERT_EQ(s->dequant4x4_inter[p][m][r][c],
                      norm_adjust_4x4(m, r, c) * s->scaling_lists[3 + p][4 * r + c]);
          }
    if (!eight) return;
    for (int p = 0; p < planes8; ++p)
      for (int m = 0; m < 6; ++m)
        for (int r = 0; r < 8; ++r)
          for (int c = 0; c < 8; ++c) {
            // The 8x8 lists alternate intra and inter for each plane, unlike the 4x4 ones: plane 2
            // uses list 10 for intra and 11 for inter.
            ASSERT_EQ(s->dequant8x8_intra[p][m][r][c],
                      norm_adjust_8x8(m, r, c) * s->scaling_lists[6 + 2 * p][8 * r + c]);
            ASSERT_EQ(s->dequant8x8_inter[p][m][r][c],
                      norm_adjust_8x8(m, r, c) * s->scaling_lists[7 + 2 * p][8 * r + c]);
          }
  }

  // The slice holds raw pointers to the two parameter sets, so the fixture owns all three for the
  // length of a test.
  std::unique_ptr<Slice> slice_;
  std::unique_ptr<SeqParamSet> sps_;
  std::unique_ptr<PicParamSet> pps_;
};

TEST_F(Dequant, FlatListsGiveSixteenTimesNormAdjust) {
  pps_->transform_8x8_mode_flag = 1;
  set_slice_scaling_matrices(slice_.get());
  // The check is on pointers, not contents, and covers entries 8 to 11 as well, although 4:2:0 has
  // only eight lists.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(slice_->scaling_lists[i], i < 6 ? flat_4x4_list : flat_8x8_list);
  for (int k = 0; k < 64; ++k) EXPECT_EQ(flat_8x8_list[k], 16);
  expect_factors(true, 1);
  // Each value is normAdjust times the flat entry 16: 10 * 16 = 160, 16 * 16 = 256 and 13 * 16 =
  // 208.
  EXPECT_EQ(slice_->dequant4x4_intra[0][0][0][0], 160);
  EXPECT_EQ(slice_->dequant4x4_inter[2][0][1][1], 256);
  EXPECT_EQ(slice_->dequant4x4_intra[1][0][0][1], 208);
  const int row0[8] = {20, 19, 25, 19, 20, 19, 25, 19};
  for (int c = 0; c < 8; ++c) EXPECT_EQ(slice_->dequant8x8_intra[0][0][0][c], 16 * row0[c]);
}

TEST_F(Dequant, DefaultListsWhenTheSequenceSendsNone) {
  sps_->seq_scaling_matrix_present_flag = 1;
  pps_->transform_8x8_mode_flag = 1;
  // The matrix flag is on but no list is present, so lists 0, 3, 6 and 7 fall back to the defaults
  // and the other 4x4 lists inherit them from their predecessor.
  set_slice_scaling_matrices(slice_.get());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(slice_->scaling_lists[i], default_4x4_intra_list);
  for (int i = 3; i < 6; ++i) EXPECT_EQ(slice_->scaling_lists[i], default_4x4_inter_list);
  EXPECT_EQ(slice_->scaling_lists[6], default_8x8_intra_list);
  EXPECT_EQ(slice_->scaling_lists[7], default_8x8_inter_list);
  // raster order: first row and last entry of the standard's lists
  const int intra4[4] = {6, 13, 20, 28}, inter4[4] = {10, 14, 20, 24};
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(default_4x4_intra_list[c], intra4[c]);
    EXPECT_EQ(default_4x4_inter_list[c], inter4[c]);
  }
  EXPECT_EQ(default_4x4_intra_list[15], 42);
  EXPECT_EQ(default_4x4_inter_list[15], 34);
  EXPECT_EQ(default_8x8_intra_list[0], 6);
  EXPECT_EQ(default_8x8_inter_list[0], 9);
  EXPECT_EQ(default_8x8_intra_list[63], 42);
  EXPECT_EQ(default_8x8_inter_list[63], 35);
  expect_factors(true, 1);
  // Position (0, 0) at QP remainder 0 has normAdjust 10, so the default first entries 6 and 10
  // give 60 and 100.
  EXPECT_EQ(slice_->dequant4x4_intra[0][0][0][0], 60);
  EXPECT_EQ(slice_->dequant4x4_inter[0][0][0][0], 100);
}

// The standard's rules, written as its table states them.
struct FallbackModel {
  // Both arrays hold pointers to the lists in force, so a test can compare them directly with the
  // slice's scaling_lists. With eight lists, entries 8 to 11 stay unset and must not be read.
  const int* seq[12];
  const int* pic[12];
  static const int* defaults(int i) {
    if (i < 6) return i < 3 ? default_4x4_intra_list : default_4x4_inter_list;
    return i % 2 == 0 ? default_8x8_intra_list : default_8x8_inter_list;
  }
  static const int* flat(int i) { return i < 6 ? flat_4x4_list : flat_8x8_list; }
  // These lists start a chain of their kind, 4x4 intra, 4x4 inter, 8x8 intra and 8x8 inter, and so
  // have no predecessor to copy from.
  static bool first_of_kind(int i) { return i == 0 || i == 3 || i == 6 || i == 7; }
  // A 4x4 list follows its neighbour, an 8x8 list the one two back because the kinds alternate:
  // previous(5) is 4, previous(9) is 7.
  static int previous(int i) { return i < 6 ? i - 1 : i - 2; }

  void run(const SeqParamSet& sps, const PicParamSet& pps) {
    const int n = sps.chroma_format_idc == 3 ? 12 : 8;
    // Lists are resolved in rising order because an absent one copies its predecessor, which has
    // to be final by then. The whole sequence pass comes first, as the picture pass reads its
    // results.
    for (int i = 0; i < n; ++i) {
      if (!sps.seq_scaling_matrix_present_flag)
        seq[i] = flat(i);
      else if (sps.seq_scaling_list_present_flag[i])
        seq[i] = (i < 6 ? sps.use_default_4x4_flag[i] : sps.use_default_8x8_flag[i - 6])
                     ? defaults(i)
                     : (i < 6 ? sps.scaling_list_4x4[i] : sps.scaling_list_8x8[i - 6]);
      else
        seq[i] = first_of_kind(i) ? defaults(i) : seq[previous(i)];  // rule A
    }
    for (int i = 0; i < n; ++i) {
      if (!pps.pic_scaling_matrix_present_flag)
        pic[i] = seq[i];
      else if (pps.pic_scaling_list_present_flag[i])
        pic[i] = (i < 6 ? pps.use_default_4x4_flag[i] : pps.use_default_8x8_flag[i - 6])
                     ? defaults(i)
                     : (i < 6 ? pps.scaling_list_4x4[i] : pps.scaling_list_8x8[i - 6]);
      else if (!first_of_kind(i))
        pic[i] = pic[previous(i)];
      else
        pic[i] = sps.seq_scaling_matrix_present_flag ? seq[i] : defaults(i);  // rule B or A
    }
  }
};

// Bit i of each mask stands for list i; in the two default masks, bits 6 to 11 go to the 8x8
// flags. Every flag is written on each call, so nothing carries over from the pattern before.
void set_flags(SeqParamSet* sps, PicParamSet* pps, int seq, int pic, unsigned seq_mask,
               unsigned pic_mask, unsigned seq_defaults, unsigned pic_defaults) {
  sps->seq_scaling_matrix_present_flag = seq;
  pps->pic_scaling_matrix_present_flag = pic;
  for (int i = 0; i < 12; ++i) {
    sps->seq_scaling_list_present_flag[i] = (seq_mask >> i) & 1;
    pps->pic_scaling_list_present_flag[i] = (pic_mask >> i) & 1;
  }
  for (int i = 0; i < 6; ++i) {
    sps->use_default_4x4_flag[i] = (seq_defaults >> i) & 1;
    sps->use_default_8x8_flag[i] = (seq_defaults >> (6 + i)) & 1;
    pps->use_default_4x4_flag[i] = (pic_defaults >> i) & 1;
    pps->use_default_8x8_flag[i] = (pic_defaults >> (6 + i)) & 1;
  }
}

// 4:2:0: every presence pattern of the 8 lists in both sets.
TEST_F(Dequant, FallbackRulesForEveryPresencePattern) {
  int checked = 0;
  // With a matrix flag off, the list flags have no effect, so one mask is enough for that set;
  // with it on, all 256 are tried.
  for (int seq = 0; seq < 2; ++seq)
    for (int pic = 0; pic < 2; ++pic)
      for (unsigned sm = 0; sm < (seq ? 256u : 1u); ++sm)
        for (unsigned pm = 0; pm < (pic ? 256u : 1u); ++pm) {
          // The default masks are derived from the presence masks so that they vary along with
          // them: sm = 1 gives 37 ^ 0x5a = 0x7f, defaults for lists 0 to 6. A default bit counts
          // only where its list is present.
          set_flags(sps_.get(), pps_.get(), seq, pic, sm, pm, (sm * 37u) ^ 0x5a, (pm * 11u) ^ 0xa5);
          set_slice_scaling_matrices(slice_.get());
          FallbackModel model;
          model.run(*sps_, *pps_);
          for (int i = 0; i < 8; ++i)
            ASSERT_EQ(slice_->scaling_lists[i], model.pic[i])
                << "seq " << seq << " pic " << pic << " masks " << sm << " " << pm << " list " << i;
          ++checked;
        }
  // The total, 66049, proves that the loops really went through all the patterns.
  EXPECT_EQ(checked, 1 + 256 + 256 + 256 * 256);
  expect_factors(false, 0);
}

// 4:4:4: twelve lists, sampled patterns.
TEST_F(Dequant, FallbackRulesWithTwelveLists) {
  sps_->chroma_format_idc = 3;
  pps_->transform_8x8_mode_flag = 1;
  // A fixed seed keeps the generated values repeatable. The lambda drops the low 8 bits, which
  // vary least in such a generator, and keeps 12, one for each list.
  uint32_t x = 12345;
  auto next = [&x]() {
    x = x * 1103515245u + 12345u;
    return (x >> 8) & 0xfff;
  };
  for (int n = 0; n < 3000; ++n) {
    // The periods 4 and 3 bring up all four flag combinations within 12 cases: n = 0 has neither
    // matrix, 3 only the sequence one, 4 only the picture one, 1 both.
    const int seq = n % 4 != 0, pic = n % 3 != 0;
    set_flags(sps_.get(), pps_.get(), seq, pic, next(), next(), next(), next());
    set_slice_scaling_matrices(slice_.get());
    FallbackModel model;
    model.run(*sps_, *pps_);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(slice_->scaling_lists[i], model.pic[i]) << "case " << n << " list " << i;
    if (n % 500 == 0) expect_factors(true, 3);
  }
}

TEST_F(Dequant, NamedFallbackCases) {
  // SPS matrix, list 1 absent: list 1 is list 0
  set_flags(sps_.get(), pps_.get(), 1, 0, 0x1, 0, 0, 0);
  set_slice_scaling_matrices(slice_.get());
  EXPECT_EQ(slice_->scaling_lists[1], sps_->scaling_list_4x4[0]);
  // PPS matrix without list 0 over an SPS matrix: the SPS's list 0 stays
  set_flags(sps_.get(), pps_.get(), 1, 1, 0x1, 0x2, 0, 0);
  set_slice_scaling_matrices(slice_.get());
  EXPECT_EQ(slice_->scaling_lists[0], sps_->scaling_list_4x4[0]);
  EXPECT_EQ(slice_->scaling_lists[1], pps_->scaling_list_4x4[1]);
  EXPECT_EQ(slice_->scaling_lists[2], pps_->scaling_list_4x4[1]);
  // PPS matrix without an SPS matrix, list 3 absent: the default inter list
  set_flags(sps_.get(), pps_.get(), 0, 1, 0, 0x1, 0, 0);
  set_slice_scaling_matrices(slice_.get());
  EXPECT_EQ(slice_->scaling_lists[3], default_4x4_inter_list);
  // Mask 0x1 sends list 0 alone, so list 3, the start of the inter chain, cannot inherit from it.
  EXPECT_EQ(slice_->scaling_lists[0], pps_->scaling_list_4x4[0]);
}

TEST_F(Dequant, EightByEightTablesOnlyWhenUsed) {
  // The pattern has the shape of the slice's 8x8 tables. An entry of 0x7b7b7b7b is far above any
  // factor, so a written entry cannot pass for an untouched one.
  int sentinel[3][6][8][8];
  memset(sentinel, 0x7b, sizeof sentinel);
  sps_->seq_scaling_matrix_present_flag = 1;
  for (int i = 0; i < 12; ++i) sps_->seq_scaling_list_present_flag[i] = 1;
  // without the 8x8 transform nothing of the 8x8 tables changes
  memcpy(slice_->dequant8x8_intra, sentinel, sizeof sentinel);
  memcpy(slice_->dequant8x8_inter, sentinel, sizeof sentinel);
  set_slice_scaling_matrices(slice_.get());
  EXPECT_EQ(memcmp(slice_->dequant8x8_intra, sentinel, sizeof sentinel), 0);
  EXPECT_EQ(memcmp(slice_->dequant8x8_inter, sentinel, sizeof sentinel), 0);
  // 4:2:0: plane 0 only
  pps_->transform_8x8_mode_flag = 1;
  set_slice_scaling_matrices(slice_.get());
  expect_factors(true, 1);
  // One comparison starting at plane 1 and two planes long covers both chroma tables.
  EXPECT_EQ(memcmp(slice_->dequant8x8_intra[1], sentinel[1], 2 * sizeof sentinel[0]), 0);
  EXPECT_EQ(memcmp(slice_->dequant8x8_inter[1], sentinel[1], 2 * sizeof sentinel[0]), 0);
  // 4:4:4: the Cb and Cr tables from lists 8-11
  sps_->chroma_format_idc = 3;
  set_slice_scaling_matrices(slice_.get());
  // The 8x8 arrays count from list 6, so list 8 is their entry 2 and list 11 their entry 5.
  EXPECT_EQ(slice_->scaling_lists[8], sps_->scaling_list_8x8[2]);
  EXPECT_EQ(slice_->scaling_lists[11], sps_->scaling_list_8x8[5]);
  expect_factors(true, 3);
}

}  // namespace
