// CAVLC residual blocks (bit strings worked out from the coeff_token,
// total_zeros, run_before and level rules of H.264), the nC prediction at
// picture edges and slice boundaries, coded_block_pattern with the transform
// size flag and mb_qp_delta, and the order of the coefficient writers.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "global.h"
#include "mb_access.h"
#include "mb_writers.h"
#include "memalloc.h"
#include "rdoq.h"
#include "setup.h"
#include "test_util.h"
#include "vlc.h"
#include "vlc_tables.h"

namespace {

using ::testing::ExitedWithCode;

// One data partition with its bit buffer.
struct TestPartition : zartest::BitBuffer {
  TestPartition() : BitBuffer(512) {}
};

// Pairs handed to the CABAC level writer.
struct CabacPair {
  // Filled by position in record_run_level and in the expected lists of the CABAC tests, so a new
  // or moved field must be changed in both. The defaulted comparison takes in each field, block
  // position and component included.
  int se_class, level, run, category;
  int block_x, block_y, component, intra_context;
  bool operator==(const CabacPair&) const = default;
};
// Global because the writer hook is a plain function pointer with nowhere to keep state. The
// Picture constructor empties it; a test that makes several calls on one picture clears it between
// them.
std::vector<CabacPair> cabac_pairs;

// Stands in for the CABAC writer: it writes no bits, ignores the partition and only logs what the
// level writers put into the syntax element and the macroblock at the time of the call.
void record_run_level(Macroblock* mb, SyntaxElementData* se, SliceDataPartition*) {
  cabac_pairs.push_back({se->type, se->value1, se->value2, se->context, mb->syntax_block_x,
                         mb->syntax_block_y, mb->p_Vid->current_chroma_component,
                         mb->intra_block_context});
  // Lengths are invented so that totals can be predicted: 1 for a level, 5 for the closing pair
  // with level 0. A block with two levels therefore counts 1 + 1 + 5 = 7 bits, an empty one 5.
  se->length = se->value1 == 0 ? 5 : 1;  // the block's bits arrive with the closing pair
}

// A picture of w x h macroblocks, one slice, with the CAVLC writers installed.
struct Picture {
  // The parameter structs below point at each other and at members of this object, so a Picture
  // has to stay where it was built. The unique_ptr members and the declared destructor rule out
  // copying and moving.
  std::unique_ptr<InputParams> inp = std::make_unique<InputParams>();
  std::unique_ptr<VideoParams> vid = std::make_unique<VideoParams>();
  SeqParamSet sps{};
  PicParamSet pps{};
  Slice slice{};
  TestPartition parts[3];
  SliceDataPartition partitions[3]{};
  std::vector<Macroblock> mbs;
  std::vector<int16_t> intra_block;
  zartest::PositionTable positions;

  explicit Picture(int w = 3, int h = 2, int colour_format = YUV420) : positions(w, h) {
    VideoParams& v = *vid;
    v.p_Inp = inp.get();
    v.active_sps = &sps;
    v.active_pps = &pps;
    v.colour_format = colour_format;
    // Gives the number of 8x8 chroma blocks of both components together: 1 << 1 = 2 for 4:2:0, 4
    // for 4:2:2 and 8 for 4:4:4. The mask turns the 1 of a monochrome format into 0.
    v.chroma_blocks8x8 = (1 << colour_format) & ~1;
    // Coefficients of both chroma DC blocks together: 4 for 4:2:0 and 8 for 4:2:2.
    v.chroma_dc_count = 2 * v.chroma_blocks8x8;
    v.MbWidthC = colour_format == YUV444 ? 16 : 8;
    v.MbHeightC = colour_format == YUV420 ? 8 : 16;
    v.PicWidthInMbs = w;
    v.FrameHeightInMbs = h;
    v.FrameSizeInMbs = v.PicSizeInMbs = w * h;
    v.get_mb_position_fn = lookup_mb_xy;
    v.get_neighbour_position_fn = get_neighbour_position;
    // Counts are indexed by macroblock, column and row. Rows 0 to 3 are luma. In 4:2:0 and 4:2:2
    // the chroma rows start at 4, with Cb in columns 0 and 1 and Cr in columns 2 and 3. In 4:4:4
    // rows 4 to 7 are Cb and rows 8 to 11 are Cr, each four columns wide.
    get_mem3Dint(&v.nonzero_counts, w * h, 4, 4 + v.chroma_blocks8x8);
    // All macroblocks start as inter; a test of constrained intra prediction marks the intra ones
    // itself.
    intra_block.assign(w * h, 0);
    v.intra_block = intra_block.data();
    // Under this profile level_prefix may not exceed 15, so tests with larger levels set another
    // profile_idc before they write.
    sps.profile_idc = 77;
    sps.chroma_format_idc = colour_format;
    inp->Transform8x8Mode = 1;

    slice.p_Vid = &v;
    slice.p_Inp = inp.get();
    slice.active_sps = &sps;
    slice.active_pps = &pps;
    slice.slice_type = P_SLICE;
    // One partition is the default although three are wired up below, so the data partitioning
    // tests only need to raise this number.
    slice.max_part_nr = 1;
    slice.joint_444 = colour_format == YUV444;
    for (int k = 0; k < 3; ++k) {
      partitions[k].slice = &slice;
      partitions[k].bitstream = &parts[k].bs;
    }
    slice.partArr = partitions;
    // Both sets of lists are released in the destructor. Several tests fill only the lists they
    // care about and count on the others being empty as allocated.
    alloc_ac_coeff_levels(&v, &slice.coeff_lists);
    alloc_dc_coeff_levels(&slice.dc_coeff_lists);
    // The two writers accept different block types: the Cb and Cr plane types are an error in the
    // plain one.
    slice.write_coeff_4x4_cavlc =
        colour_format == YUV444 ? writeCoeff4x4_CAVLC_yuv444 : writeCoeff4x4_CAVLC;
    slice.write_cbp = writeCodedBlockPattern_CAVLC<Macroblock, SliceDataPartition>;
    slice.write_delta_qp = writeSeMb_CAVLC<Macroblock, SliceDataPartition>;
    slice.write_transform_size_flag = writeMbFlag_CAVLC<Macroblock, SliceDataPartition>;
    // Used only when a test sets symbol_mode to 1 or calls a CABAC level writer directly.
    slice.write_run_level_cabac = record_run_level;

    // Runs after the slice and the video parameters are filled, since it ties each macroblock to
    // them; the loop below then sets what differs by test picture.
    zartest::attach_macroblocks(mbs, w * h, &v, inp.get(), &slice);
    for (Macroblock& mb : mbs) {
      mb.mb_type = MB_16x16;
      bool other_format = colour_format == YUV420 || colour_format == YUV422;
      // coded_block_pattern is mapped to its code number by a different table when chroma has its
      // own pattern bits, as in 4:2:0 and 4:2:2, than in the other formats.
      mb.intra_cbp_code_map =
          other_format ? compute_cbp_code_intra_other_format : compute_cbp_code_intra;
      mb.inter_cbp_code_map =
          other_format ? compute_cbp_code_inter_other_format : compute_cbp_code_inter;
    }
    cabac_pairs.clear();
  }
  // Frees only what the C style allocators returned. The memory behind intra_block belongs to the
  // vector, and vid is still alive here because members are destroyed after this body.
  ~Picture() {
    free_mem3Dint(vid->nonzero_counts);
    free_ac_coeff_levels(slice.coeff_lists);
    free_dc_coeff_levels(slice.dc_coeff_lists);
  }

  // Works out which neighbours are available from the slice numbers as they are now. Call it again
  // after changing a slice_nr, or the macroblock keeps its old neighbours. mb_type and cbp may be
  // set afterwards.
  Macroblock* start(int addr) {
    compute_mb_neighbours(&mbs[addr]);
    return &mbs[addr];
  }
  // Coordinates are in units of 4x4 blocks, x before y, and the reference lets tests plant the
  // count of a block that was never written.
  int& count(int addr, int x, int y) { return vid->nonzero_counts[addr][x][y]; }
  std::string bits(int partition = 0) const { return parts[partition].bits(); }
};

// Fills a list in scan order, lowest frequency first: pair[0] takes the levels and pair[1] the
// number of zeros before each. Both vectors must have the same length and the list needs room for
// one entry more.
void set_list(int** pair, const std::vector<int>& levels, const std::vector<int>& runs) {
  for (size_t k = 0; k < levels.size(); ++k) {
    pair[0][k] = levels[k];
    pair[1][k] = runs[k];
  }
  // A level of 0 ends the list, so an empty vector gives an empty block. Without it the writer
  // would read on into what an earlier call left there.
  pair[0][levels.size()] = 0;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// --- residual_block bit strings ---

struct BlockCase {
  // Becomes part of the test name after other characters are replaced by underscores, so two names
  // must still differ after that replacement.
  const char* name;
  int block_type;
  // Levels are given lowest frequency first, the reverse of the order in which they appear in the
  // bit string.
  std::vector<int> levels;
  std::vector<int> runs;
  int left_count;  // TotalCoeff of the block on the left (nC, no upper block)
  int profile_idc;
  // Written as one literal per syntax element: coeff_token, trailing one signs with the levels,
  // total_zeros, then the run_before codes.
  std::string expected;
};

// The block is 4x4 block 1 of 8x8 block 0 of the top-left macroblock: its
// only neighbour is block 0 of the same macroblock.
const BlockCase kBlockCases[] = {
    {"empty nC 0", CAVLC_LUMA, {}, {}, 0, 77, "1"},
    {"empty nC 2", CAVLC_LUMA, {}, {}, 3, 77, "11"},
    {"empty nC 4", CAVLC_LUMA, {}, {}, 7, 77, "1111"},
    {"empty nC 8", CAVLC_LUMA, {}, {}, 8, 77, "000011"},
    // One trailing one under each coeff_token table; total_zeros 0 of TotalCoeff 1.
    {"+1 nC 0",
     CAVLC_LUMA,
     {1},
     {0},
     1,
     77,
     "01"
     "0"
     "1"},
    {"+1 nC 2",
     CAVLC_LUMA,
     {1},
     {0},
     2,
     77,
     "10"
     "0"
     "1"},
    {"+1 nC 4",
     CAVLC_LUMA,
     {1},
     {0},
     4,
     77,
     "1110"
     "0"
     "1"},
    {"+1 nC 16",
     CAVLC_LUMA,
     {1},
     {0},
     16,
     77,
     "000001"
     "0"
     "1"},
    // 0 1 0 0 -1 3: TotalCoeff 3, no trailing ones, 3 reduced to 2 with
    // suffixLength 0, then suffixLength 1; total_zeros 3; runs 0 and 2.
    {"0 1 0 0 -1 3",
     CAVLC_LUMA,
     {1, -1, 3},
     {1, 2, 0},
     0,
     77,
     "000000111"
     "001"
     "11"
     "10"
     "101"
     "11"
     "01"},
    // 2 1 -1: two trailing ones (signs -, +), the 2 written as 1.
    {"2 1 -1",
     CAVLC_LUMA,
     {2, 1, -1},
     {0, 0, 0},
     0,
     77,
     "0000101"
     "10"
     "1"
     "0101"},
    // 1 -1 1 1: three trailing ones; the first 1 is a level, not reduced.
    {"1 -1 1 1",
     CAVLC_LUMA,
     {1, -1, 1, 1},
     {0, 0, 0, 0},
     0,
     77,
     "000011"
     "001"
     "1"
     "00011"},
    // A first level above 3 (5, written 4) sets suffixLength 2 for the next.
    {"first level above 3",
     CAVLC_LUMA,
     {2, 5},
     {0, 0},
     0,
     77,
     "00000111"
     "0000001"
     "110"
     "111"},
    // suffixLength grows past the thresholds 0, 3, 6 and 12.
    {"suffix growth",
     CAVLC_LUMA,
     {50, 13, 7, 4, 2},
     {0, 0, 0, 0, 0},
     0,
     77,
     "00000000111"
     "1"
     "00010"
     "000100"
     "0001000"
     "00000010010"
     "0101"},
    // TotalCoeff 16, two trailing ones: suffixLength starts at 1, no
    // total_zeros and no run_before.
    {"sixteen",
     CAVLC_LUMA,
     {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, -1, 1},
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     0,
     77,
     "0000000000000101"
     "01"
     "10" +
         repeat("010", 13)},
    // Fifteen ones after one zero: total_zeros 1, then fourteen run_before 0
    // with one zero left.
    {"fifteen of sixteen",
     CAVLC_LUMA,
     {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
     {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     0,
     77,
     "0000000000001100"
     "000"
     "1" +
         repeat("10", 11) + "1" + repeat("1", 14)},
    // An AC block holds 15 coefficients: TotalCoeff 15 writes no total_zeros.
    {"AC fifteen",
     CAVLC_LUMA_16AC,
     {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     0,
     77,
     "0000000000001100"
     "000"
     "1" +
         repeat("10", 11)},
    // Level 10 written as 9: level_prefix 14 with a 4-bit suffix; total_zeros 3.
    {"level prefix 14",
     CAVLC_LUMA,
     {10},
     {3},
     0,
     77,
     "000101"
     "000000000000001"
     "0010"
     "0011"},
    // Level 20 written as 19: escape level_prefix 15, 12-bit suffix 6.
    {"escape suffix 0",
     CAVLC_LUMA,
     {20},
     {0},
     0,
     77,
     "000101"
     "0000000000000001"
     "000000000110"
     "1"},
    // 30 after a 3 (suffixLength 1): escape with suffix 58 - 30.
    {"escape suffix 1",
     CAVLC_LUMA,
     {30, 3},
     {0, 0},
     0,
     77,
     "00000111"
     "001"
     "0000000000000001"
     "000000011100"
     "111"},
    // 2064 is written as 2063: the largest level of a 28-bit code.
    {"largest 28-bit level",
     CAVLC_LUMA,
     {2064},
     {0},
     0,
     77,
     "000101"
     "0000000000000001"
     "111111111110"
     "1"},
    // 3000 needs level_prefix 16 (13-bit suffix 1870): High profile and 4:4:4 Intra only.
    {"level prefix 16, High",
     CAVLC_LUMA,
     {3000},
     {0},
     0,
     100,
     "000101"
     "00000000000000001"
     "0011101001110"
     "1"},
    {"level prefix 16, CAVLC 4:4:4 Intra",
     CAVLC_LUMA,
     {3000},
     {0},
     0,
     44,
     "000101"
     "00000000000000001"
     "0011101001110"
     "1"},
    // Chroma DC of 4:2:0: -1 0 1 (nC -1 table, total_zeros 1, run_before 1).
    {"chroma DC",
     CAVLC_CHROMA_DC,
     {-1, 1},
     {0, 1},
     0,
     77,
     "001"
     "01"
     "01"
     "0"},
    // Four chroma DC coefficients: no total_zeros.
    {"chroma DC full",
     CAVLC_CHROMA_DC,
     {1, 1, 1, 1},
     {0, 0, 0, 0},
     0,
     77,
     "0000000"
     "000"
     "1"},
};

// Its instances run in the suite Table/ResidualBlock, so they do not clash with the plain TEST
// cases that also use the name ResidualBlock.
class ResidualBlock : public ::testing::TestWithParam<BlockCase> {};

// Writes one block with a planted neighbour count and compares the bit string, the returned
// length, the macroblock's bit counter and the stored TotalCoeff.
TEST_P(ResidualBlock, WritesTheBitsOfTheStandard) {
  const BlockCase& c = GetParam();
  Picture pic;
  pic.sps.profile_idc = c.profile_idc;
  Macroblock* mb = pic.start(0);
  // Plays the part of block 0 having been coded already. With no macroblock above, this count
  // alone becomes nC for block 1. Chroma DC has a table of its own and takes no notice of it.
  pic.count(0, 0, 0) = c.left_count;
  // DC lists are ordered luma, Cb, Cr, so chroma component 0 of the call below reads list 1.
  int** pair =
      c.block_type == CAVLC_CHROMA_DC ? pic.slice.dc_coeff_lists[1] : pic.slice.coeff_lists[0][1];
  set_list(pair, c.levels, c.runs);
  const int bits = writeCoeff4x4_CAVLC(mb, c.block_type, 0, 1, 0);
  EXPECT_EQ(pic.bits(), c.expected);
  EXPECT_EQ(bits, (int)c.expected.size());
  const int32_t counter =
      c.block_type == CAVLC_CHROMA_DC ? mb->bits_chroma_coeff : mb->bits_luma_coeff;
  EXPECT_EQ(counter, bits);
  if (c.block_type != CAVLC_CHROMA_DC) {
    // Blocks to the right and below take their nC from this entry, so a wrong value here would
    // spoil later blocks even if this one's bits are right.
    EXPECT_EQ(pic.count(0, 1, 0), (int)c.levels.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ResidualBlock, ::testing::ValuesIn(kBlockCases),
                         [](const ::testing::TestParamInfo<BlockCase>& info) {
                           // googletest accepts only letters, digits and underscores in parameter
                           // names: "+1 nC 0" becomes "_1_nC_0".
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += isalnum((unsigned char)*p) ? *p : '_';
                           return name;
                         });

// A reader of residual_block following the parsing process of the standard.
struct ResidualReader {
  // Works from the text form of the bits and moves pos forward as it reads. It shares the VLC
  // tables with the writer, so it proves the syntax around the tables; wrong table entries have to
  // be caught by the literal strings above.
  std::string bits;
  size_t pos = 0;
  // at() throws past the end, so a stream that is too short fails the test instead of yielding
  // made-up bits.
  int bit() { return bits.at(pos++) == '1'; }
  // Most significant bit first; a count of 0 reads nothing and gives 0.
  int read(int n) {
    int v = 0;
    while (n-- > 0) v = (v << 1) | bit();
    return v;
  }
  // Moves pos only on a full match, so callers can try one entry after another. Entries of length
  // 0 are holes in the tables and never match. As the codes of one table are prefix-free, the
  // order of the attempts does not matter.
  bool next_is(VlcCode c) {
    if (c.length == 0 || pos + c.length > bits.size()) return false;
    for (int b = 0; b < c.length; ++b)
      if ((bits[pos + b] == '1') != (((c.code >> (c.length - 1 - b)) & 1) != 0)) return false;
    pos += c.length;
    return true;
  }
  // Coefficients in scan order of a block of max_coeff (chroma DC of 4:2:0 when nc is -1).
  std::vector<int> block(int nc, int max_coeff) {
    // -1 means that no code was found, which is kept apart from a valid count of 0.
    int total = -1, ones = 0;
    if (nc >= 8) {
      // From nC 8 on coeff_token is a fixed 6-bit code: TotalCoeff - 1 in the upper four bits,
      // trailing ones in the lower two. 000001 gives one coefficient that is a trailing one.
      // 000011 would mean three trailing ones in one coefficient, which is impossible, so it
      // stands for the empty block.
      const int v = read(6);
      if (v != 3)
        total = (v >> 2) + 1, ones = v & 3;
      else
        total = 0;
    } else {
      // Tables change at nC 2 and 4. A negative nC also lands on 0 here, but the search below then
      // uses the chroma DC table.
      const int t = nc < 2 ? 0 : nc < 4 ? 1 : 2;
      for (int o = 0; o < 4 && total < 0; ++o)
        for (int c = 0; c <= (nc < 0 ? 4 : 16) && total < 0; ++c)
          if (next_is(nc < 0 ? coeff_token_chroma_dc_420[o][c] : coeff_token_codes[t][o][c]))
            total = c, ones = o;
    }
    // An EXPECT, because an ASSERT cannot be used in a function that returns a value. After a
    // failure the zero block is returned and the caller's comparison fails as well.
    EXPECT_GE(total, 0) << "no coeff_token at " << pos;
    std::vector<int> coeff(max_coeff, 0);
    if (total <= 0) return coeff;
    // Index 0 is the highest frequency coefficient, since levels are coded in reverse scan order.
    // Runs start at 0 because none is coded once the zeros are used up.
    std::vector<int> level(total), run(total, 0);
    // Blocks with more than ten coefficients and fewer than three trailing ones are expected to
    // hold larger levels, so their first level already has one suffix bit.
    int suffix_length = total > 10 && ones < 3 ? 1 : 0;
    for (int i = 0; i < total; ++i) {
      if (i < ones) {
        // A trailing one is just a sign bit, 1 for negative, and leaves suffix_length as it is.
        level[i] = bit() ? -1 : 1;
        continue;
      }
      int prefix = 0;
      while (!bit()) ++prefix;
      // The prefix counts for at most 15 here; what longer prefixes add comes from the suffix and
      // the two corrections below.
      int code = (prefix < 15 ? prefix : 15) << suffix_length;
      // Two cases leave the normal suffix size: prefix 14 at suffixLength 0 has 4 bits, and the
      // escapes have prefix - 3, so 12 bits for prefix 15 and 13 for prefix 16.
      const int suffix_size = prefix == 14 && suffix_length == 0 ? 4
                              : prefix >= 15                     ? prefix - 3
                                                                 : suffix_length;
      if (suffix_size > 0) code += read(suffix_size);
      // Without a suffix, prefixes 0 to 14 and the 4-bit suffix of 14 already cover codes up to
      // 29, so the escape has to begin at 15 + 15 = 30.
      if (prefix >= 15 && suffix_length == 0) code += 15;
      // Prefix 16 continues where the 12-bit suffix ends. For level 3000 the code is 15 + 1870 +
      // 15 + 4096 = 5996; the next step adds 2, and (5998 + 2) >> 1 is 3000.
      if (prefix >= 16) code += (1 << (prefix - 3)) - 4096;
      // With fewer than three trailing ones the next level cannot be +1 or -1, or it would have
      // been one of them. The writer lowers its magnitude by one, which is 2 in code units.
      if (i == ones && ones < 3) code += 2;
      // Even codes are positive, odd ones negative: 0 is 1, 1 is -1, 2 is 2, 3 is -2.
      level[i] = code % 2 == 0 ? (code + 2) >> 1 : (-code - 1) >> 1;
      // This has to come before the threshold test. A first level of 5 goes from 0 to 1 here and,
      // being above 3, on to 2 in the next line, so the following level has two suffix bits.
      if (suffix_length == 0) suffix_length = 1;
      if (std::abs(level[i]) > (3 << (suffix_length - 1)) && suffix_length < 6) ++suffix_length;
    }
    int zeros_left = 0;
    // A full block has no room for zeros, so total_zeros is not in the stream. max_coeff is 15 for
    // an AC block, which is why 15 coefficients are full there but not in a 16 coefficient block.
    if (total < max_coeff) {
      zeros_left = -1;
      // The row is chosen by TotalCoeff. The chroma DC table has only three rows of four entries,
      // so anything outside is replaced by an empty code, which never matches.
      for (int z = 0; z < 16 && zeros_left < 0; ++z)
        if (next_is(nc < 0 ? (total <= 3 && z < 4 ? total_zeros_chroma_dc_420[total - 1][z]
                                                  : VlcCode{0, 0})
                           : total_zeros_codes[total - 1][z]))
          zeros_left = z;
      EXPECT_GE(zeros_left, 0) << "no total_zeros at " << pos;
    }
    // The lowest frequency coefficient has no run_before, as its run is whatever is left, and none
    // is coded once zeros_left reaches 0.
    for (int i = 0; i < total - 1 && zeros_left > 0; ++i) {
      // More than six zeros left share the last row of the table.
      const int row = (zeros_left < 7 ? zeros_left : 7) - 1;
      int r = -1;
      for (int k = 0; k < 15 && r < 0; ++k)
        if (next_is(run_before_codes[row][k])) r = k;
      EXPECT_GE(r, 0) << "no run_before at " << pos;
      run[i] = r;
      zeros_left -= r;
    }
    // For "0 1 0 0 -1 3" total_zeros is 3 and the coded runs are 0 and 2, which leaves 1 for the
    // lowest level.
    run[total - 1] = zeros_left;
    // Goes from the lowest frequency upwards and steps over each run. With levels 3, -1, 1 and
    // runs 0, 2, 1 the positions are 1, 4 and 5.
    int n = -1;
    for (int i = total - 1; i >= 0; --i) {
      n += run[i] + 1;
      // The bounds matter only after a failed lookup, where a run of -1 or too many zeros could
      // point outside the block.
      if (n >= 0 && n < max_coeff) coeff[n] = level[i];
    }
    return coeff;
  }
};

TEST(ResidualBlock, RandomBlocksReadBackThroughTheStandardParsing) {
  // The seed is fixed and the sequence of mt19937 is defined by the language standard, so a trial
  // number in a failure message can be reproduced.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 3000; ++trial) {
    const int kind = trial % 3;  // luma 4x4, luma AC, chroma DC
    const int block_type = kind == 0 ? CAVLC_LUMA : kind == 1 ? CAVLC_LUMA_16AC : CAVLC_CHROMA_DC;
    const int max_coeff = kind == 0 ? 16 : kind == 1 ? 15 : 4;
    Picture pic;
    // Magnitudes go up to 5000, which needs level_prefix 16 or more.
    pic.sps.profile_idc = 100;
    Macroblock* mb = pic.start(0);
    // Counts of 0 to 16 reach all four coeff_token tables.
    const int left = (int)(rng() % 17);
    pic.count(0, 0, 0) = left;
    // Coefficients: mostly small, some large, a random number of zeros.
    std::vector<int> coeff(max_coeff, 0);
    // A percentage drawn for each block, so that nearly empty and nearly full blocks both turn up.
    // 0 leaves the block empty and 100 fills it completely.
    const int density = (int)(rng() % 101);
    for (int& c : coeff) {
      if ((int)(rng() % 100) >= density) continue;
      const int r = (int)(rng() % 20);
      // Half of the levels are 1, which makes trailing ones frequent; 30 percent are 2 to 7, 15
      // percent 8 to 67, and 5 percent are up to 5000 to reach the escapes.
      int mag = r < 10   ? 1
                : r < 16 ? 2 + (int)(rng() % 6)
                : r < 19 ? 8 + (int)(rng() % 60)
                         : 1 + (int)(rng() % 5000);
      c = rng() % 2 ? mag : -mag;
    }
    // Turns the coefficients into levels with the zeros before them. Zeros after the last level
    // are dropped, as the list format has no place for them.
    std::vector<int> levels, runs;
    int zeros = 0;
    for (int c : coeff) {
      if (c == 0) {
        ++zeros;
        continue;
      }
      levels.push_back(c);
      runs.push_back(zeros);
      zeros = 0;
    }
    int** pair = kind == 2 ? pic.slice.dc_coeff_lists[1] : pic.slice.coeff_lists[0][1];
    set_list(pair, levels, runs);
    const int bits = writeCoeff4x4_CAVLC(mb, block_type, 0, 1, 0);
    ResidualReader reader{pic.bits()};
    // Block 1 has no upper neighbour, so the planted left count is its nC. The assertion stops at
    // the first bad trial, because the reader's position means nothing after a mismatch.
    ASSERT_EQ(reader.block(kind == 2 ? -1 : left, max_coeff), coeff) << "trial " << trial;
    // Bits left over would pass the comparison above but would shift all that follows in a real
    // stream.
    EXPECT_EQ(reader.pos, reader.bits.size());
    EXPECT_EQ(bits, (int)reader.bits.size());
  }
}

// The RDOQ estimate of a block's bits is the writer's count for blocks
// without escapes (magnitudes up to 15), nC from the block's neighbours.
TEST(ResidualBlock, RdoqEstimateCountsTheWrittenBits) {
  struct Kind {
    int block_type, colour_format, max_coeff;
  };
  // The trial loop selects a row by trial % 5, so that number has to follow the length of this
  // list.
  const Kind kinds[] = {{CAVLC_LUMA, YUV420, 16},      {CAVLC_LUMA_16AC, YUV420, 15},
                        {CAVLC_CHROMA_DC, YUV420, 4},  {CAVLC_CHROMA_DC, YUV422, 8},
                        {CAVLC_CHROMA_AC, YUV420, 15}};
  std::mt19937 rng(11);
  for (int trial = 0; trial < 2000; ++trial) {
    const Kind& k = kinds[trial % 5];
    Picture pic(3, 2, k.colour_format);
    pic.sps.profile_idc = 100;
    Macroblock* mb = pic.start(0);
    pic.count(0, 0, 0) = (int)(rng() % 17);
    // Always 16 entries, even for shorter blocks; those beyond max_coeff stay 0. The estimator
    // takes magnitudes and signs separately, while the writer's list has signed levels.
    std::vector<int> magnitude(16, 0), sign(16, 0), levels, runs;
    const int density = (int)(rng() % 101);
    int zeros = 0;
    for (int i = 0; i < k.max_coeff; ++i) {
      if ((int)(rng() % 100) >= density) {
        ++zeros;
        continue;
      }
      const int r = (int)(rng() % 10);
      // Reaches 15 at most, in line with the limit stated above.
      magnitude[i] = r < 5 ? 1 : r < 8 ? 2 + (int)(rng() % 6) : 8 + (int)(rng() % 8);
      sign[i] = rng() % 2 ? 1 : -1;
      levels.push_back(sign[i] * magnitude[i]);
      runs.push_back(zeros);
      zeros = 0;
    }
    // nc stays 0 for chroma DC, whose table follows from the chroma format and not from
    // neighbouring blocks.
    int bits, nc = 0;
    if (k.block_type == CAVLC_CHROMA_DC) {
      set_list(pic.slice.dc_coeff_lists[1], levels, runs);
      bits = writeCoeff4x4_CAVLC(mb, CAVLC_CHROMA_DC, 0, 0, 0);
    } else if (k.block_type == CAVLC_CHROMA_AC) {
      set_list(pic.slice.coeff_lists[4][1], levels, runs);
      nc = derive_chroma_nc(mb, 1, 4);
      // The last argument names where the count is stored: 16 times the column plus the row, here
      // column 1 and row 4, the first chroma row.
      bits = writeCoeff4x4_CAVLC(mb, CAVLC_CHROMA_AC, 4, 1, 16 * 1 + 4);
    } else {
      set_list(pic.slice.coeff_lists[0][1], levels, runs);
      // The AC blocks of Intra16x16 use the same neighbours as plain luma blocks, so one type
      // serves for both; the real type goes to the writer and the estimator.
      nc = derive_luma_nc(mb, CAVLC_LUMA, 1, 0);
      bits = writeCoeff4x4_CAVLC(mb, k.block_type, 0, 1, 0);
    }
    ASSERT_EQ(estimate_cavlc_block_bits(pic.vid.get(), magnitude.data(), sign.data(), nc,
                                        k.block_type),
              bits)
        << "trial " << trial;
  }
}

// The RDOQ decision of chroma AC block (1, 0) takes nC from its own
// component: its left neighbour inside the macroblock holds 0 levels in Cb
// and 16 in Cr. A level of 0.75 steps gains between 2 and 3 lambdas of
// error: worth its 3 bits over the empty block at nC 0, not its 2 at nC 16.
TEST(ResidualBlock, RdoqDecisionOfChromaAcReadsItsComponentsCounts) {
  for (int component : {0, 1}) {
    SCOPED_TRACE(component);
    Picture pic(3, 2, YUV420);
    Macroblock* mb = pic.start(0);
    set_rdoq_norm_factors(&pic.slice);
    // The component must be in place before the decision, which takes its nC and the place to
    // store the new count from it and from the block position.
    pic.vid->current_chroma_component = component;
    // In samples, so 4 is the second 4x4 column.
    mb->syntax_block_x = 4;
    mb->syntax_block_y = 0;
    pic.count(0, 0, 4) = 0;
    pic.count(0, 2, 4) = 16;
    // Neither 0 nor 1, so the checks at the end can tell the rewritten count from the one that has
    // to stay untouched.
    pic.count(0, 1, 4) = pic.count(0, 3, 4) = 9;

    QuantCoeffEntry entry_rows[4][4]{};
    QuantCoeffEntry* entries[4];
    int coef[4][4]{};
    int* rows[4];
    byte scan[16][2];
    for (int i = 0; i < 4; ++i) {
      entries[i] = entry_rows[i];
      rows[i] = coef[i];
      for (QuantCoeffEntry& e : entry_rows[i]) e.scale = 1;
    }
    // A plain raster scan is enough here, as only the first position holds a coefficient.
    for (int k = 0; k < 16; ++k) scan[k][0] = (byte)(k % 4), scan[k][1] = (byte)(k / 4);
    coef[0][0] = 3 << 13;  // 0.75 steps at QP 0
    RdoqCoeffCandidates candidates[16]{};
    prepare_level_candidates_4x4_cavlc(mb, rows, 0, 0, 0, entries, scan, candidates, 7);
    ASSERT_EQ(candidates[0].count, 2);
    const double gain = (candidates[0].errors[0] - candidates[0].errors[1]) / 32768;
    int levels[16];
    // Sets lambda so that the gain is worth 2.5 bits. At nC 0 the empty block costs 1 bit and a
    // single one 2 + 1 + 1 = 4, so 3 more is too much. At nC 16 it is 6 against 6 + 1 + 1 = 8, and
    // 2 more pays off.
    decide_levels_rdoq_cavlc(mb, candidates, levels, CAVLC_CHROMA_AC, 0, 0, 15, gain / 2.5);
    // Cb drops the level and Cr keeps it, so the component number is also the expected level and
    // the expected count.
    EXPECT_EQ(levels[0], component);
    EXPECT_EQ(pic.count(0, 2 * component + 1, 4), component);
    EXPECT_EQ(pic.count(0, 2 * (1 - component) + 1, 4), 9);
  }
}

TEST(ResidualBlock, ChromaDcOf422UsesItsTables) {
  Picture pic(3, 2, YUV422);
  Macroblock* mb = pic.start(0);
  // List 2 belongs to Cr and matches component 1 in the call below.
  set_list(pic.slice.dc_coeff_lists[2], {1}, {0});
  writeCoeff4x4_CAVLC(mb, CAVLC_CHROMA_DC, 1, 0, 0);
  // nC -2: TotalCoeff 1 with one trailing one is 01; total_zeros 0 is 1.
  EXPECT_EQ(pic.bits(),
            "01"
            "0"
            "1");
}

// With a 12-bit suffix and suffixLength 0 the largest even code is 15 + 4094 + 15 = 4124, which is
// level 2063. The reduction of the first level raises the limit to 2064, but three trailing ones
// switch it off.
TEST(ResidualBlock, LevelsBeyondTheProfileEndTheRun) {
  // 2065 needs level_prefix 16 as the first level (written 2064); 2064 does
  // too when three trailing ones keep it unreduced.
  const std::vector<std::vector<int>> blocks = {{2065}, {2064, 1, 1, 1}};
  for (const auto& levels : blocks) {
    Picture pic;
    pic.sps.profile_idc = 88;
    Macroblock* mb = pic.start(0);
    set_list(pic.slice.coeff_lists[0][0], levels, std::vector<int>(levels.size(), 0));
    // An exit status keeps only its low 8 bits, so error code 600 arrives as 88. The equal profile
    // number in the message is a coincidence. The statement runs in a child process and leaves
    // this picture unchanged.
    EXPECT_EXIT(writeCoeff4x4_CAVLC(mb, CAVLC_LUMA, 0, 0, 0), ExitedWithCode(600 & 255),
                "has no code under profile_idc 88");
  }
}

TEST(ResidualBlock, UnknownBlockTypesEndTheRun) {
  Picture pic;
  Macroblock* mb = pic.start(0);
  // The casts give the enumerators and the plain numbers one type, as the braced list requires.
  for (int type : {(int)CAVLC_CB, (int)CAVLC_CR_16AC, 11, -1})
    EXPECT_EXIT(writeCoeff4x4_CAVLC(mb, type, 0, 0, 0), ExitedWithCode(600 & 255),
                "writeCoeff4x4_CAVLC: Invalid block type");
  EXPECT_EXIT(writeCoeff4x4_CAVLC_yuv444(mb, 11, 0, 0, 0), ExitedWithCode(600 & 255),
              "writeCoeff4x4_CAVLC: Invalid block type");
  EXPECT_EXIT(derive_luma_nc(mb, CAVLC_LUMA_16DC, 0, 0), ExitedWithCode(600 & 255),
              "writeCoeff4x4_CAVLC: Invalid block type");
}

TEST(ResidualBlock, DataPartitionsSplitIntraAndInterCoefficients) {
  Picture pic;
  // The table is shared by the whole process, so the old entry is put back at the end; otherwise
  // later tests with partition_mode 1 would see the changed mapping.
  const uint8_t* saved_map = syntax_element_partition[1];
  syntax_element_partition[1] = syntax_element_partition_dp;
  pic.slice.partition_mode = 1;
  pic.slice.max_part_nr = 3;
  Macroblock* mb = pic.start(0);
  set_list(pic.slice.coeff_lists[0][0], {1}, {0});
  // The same block is written twice, first as intra and then as inter. Only mb_type differs, so it
  // alone decides between partition 1 and partition 2.
  mb->mb_type = MB_I4x4;
  writeCoeff4x4_CAVLC(mb, CAVLC_LUMA, 0, 0, 0);
  mb->mb_type = MB_16x16;
  writeCoeff4x4_CAVLC(mb, CAVLC_LUMA, 0, 0, 0);
  EXPECT_EQ(pic.bits(0), "");
  EXPECT_EQ(pic.bits(1),
            "010"
            "1");
  EXPECT_EQ(pic.bits(2),
            "010"
            "1");
  EXPECT_EQ(pic.parts[1].bs.write_flag, 1);
  // The macroblock is still inter, so its coefficients map to partition 2, which a slice with a
  // single partition does not have.
  pic.slice.max_part_nr = 1;
  EXPECT_EXIT(writeCoeff4x4_CAVLC(mb, CAVLC_LUMA, 0, 0, 0), ExitedWithCode(600 & 255),
              "class 14 maps to data partition 2 of a slice with 1");
  syntax_element_partition[1] = saved_map;
}

TEST(ResidualBlock, PlaneTypesOf444CountIntoTheirPlanes) {
  Picture pic(3, 2, YUV444);
  Macroblock* mb = pic.start(0);
  // Each plane has four 8x8 blocks in the list array, so Cb begins at 4 and Cr at 8.
  set_list(pic.slice.coeff_lists[4 + 1][2], {1, 1}, {0, 0});  // Cb, 8x8 block 1, 4x4 block 2
  set_list(pic.slice.dc_coeff_lists[2], {-1}, {0});           // Cr DC
  writeCoeff4x4_CAVLC_yuv444(mb, CAVLC_CB, 1, 2, 0);
  // 4x4 block 2 of 8x8 block 1 is column 2, row 1; the Cb rows follow the four luma rows.
  EXPECT_EQ(pic.count(0, 2, 1 + 4), 2);
  EXPECT_EQ(mb->bits_cb_coeff, 3 + 2 + 3);  // 001, signs 00, total_zeros 111
  writeCoeff4x4_CAVLC_yuv444(mb, CAVLC_CR_16DC, 0, 0, 0);
  EXPECT_EQ(mb->bits_cr_coeff, 2 + 1 + 1);
  EXPECT_EQ(mb->bits_luma_coeff, 0);
  EXPECT_EQ(pic.bits(),
            "001"
            "00"
            "111"
            "01"
            "1"
            "1");
}

// --- nC ---

class PredictedCount : public ::testing::Test {
 protected:
  // 3 x 2 macroblocks; the current one is 4 (column 1, row 1).
  Picture pic;
  // The left, upper and own counts are all different numbers, so an average taken from a wrong
  // block shows up as a wrong result.
  void SetUp() override {
    for (int y = 0; y < 4; ++y) pic.count(3, 3, y) = 2 + 2 * y;   // left column of 4
    for (int x = 0; x < 4; ++x) pic.count(1, x, 3) = 10 + 2 * x;  // upper row of 4
    for (int x = 0; x < 4; ++x)
      for (int y = 0; y < 4; ++y) pic.count(4, x, y) = 20 + 4 * y + x;
  }
};

// The four positions cover both neighbours outside, only the left one outside, only the upper one
// outside, and both inside the macroblock. The last has 33 on its left and 30 above: (33 + 30 + 1)
// >> 1 = 32.
TEST_F(PredictedCount, AveragesBothNeighboursInsideThePicture) {
  Macroblock* mb = pic.start(4);
  EXPECT_EQ(derive_luma_nc(mb, CAVLC_LUMA, 0, 0), (2 + 10 + 1) >> 1);
  EXPECT_EQ(derive_luma_nc(mb, CAVLC_LUMA, 0, 2), (6 + 24 + 1) >> 1);
  EXPECT_EQ(derive_luma_nc(mb, CAVLC_LUMA, 3, 0), (22 + 16 + 1) >> 1);
  EXPECT_EQ(derive_luma_nc(mb, CAVLC_LUMA, 2, 3), (33 + 30 + 1) >> 1);
}

// A single available neighbour supplies nC directly. It is not averaged with 0, which would turn 9
// into 5.
TEST_F(PredictedCount, UsesTheOneNeighbourAtPictureEdges) {
  pic.count(0, 0, 3) = 9;
  pic.count(0, 3, 0) = 5;
  // Left edge: macroblock 3 has only its upper neighbour 0.
  EXPECT_EQ(derive_luma_nc(pic.start(3), CAVLC_LUMA, 0, 0), 9);
  // Top edge: macroblock 1 has only its left neighbour 0.
  EXPECT_EQ(derive_luma_nc(pic.start(1), CAVLC_LUMA, 0, 0), 5);
  // Top-left corner: none.
  EXPECT_EQ(derive_luma_nc(pic.start(0), CAVLC_LUMA, 0, 0), 0);
}

TEST_F(PredictedCount, IgnoresNeighboursOfOtherSlices) {
  pic.mbs[1].slice_nr = 0;
  pic.mbs[3].slice_nr = 1;
  pic.mbs[4].slice_nr = 1;
  Macroblock* mb = pic.start(4);
  EXPECT_EQ(derive_luma_nc(mb, CAVLC_LUMA, 0, 0), 2);   // left only
  EXPECT_EQ(derive_luma_nc(mb, CAVLC_LUMA, 1, 0), 20);  // its own block 0 only
  pic.mbs[3].slice_nr = 0;
  // Availability was fixed by the earlier start(), so the new slice number takes effect only after
  // this second call.
  mb = pic.start(4);
  EXPECT_EQ(derive_luma_nc(mb, CAVLC_LUMA, 0, 0), 0);  // neither
}

// The rule needs four things at once: an intra macroblock, constrained_intra_pred_flag, more than
// one partition and a slice that is not IDR. The later checks drop one of them at a time and get
// the plain average of 2 and 10 back.
TEST_F(PredictedCount, ConstrainedIntraWithPartitionsCountsInterNeighboursAsEmpty) {
  pic.pps.constrained_intra_pred_flag = 1;
  pic.slice.max_part_nr = 3;
  pic.intra_block[1] = 1;  // 3 stays inter
  Macroblock* mb = pic.start(4);
  mb->mb_type = MB_I4x4;
  // The inter neighbour counts as 0 but stays available, so the result is 5. Were it treated as
  // missing, nC would be 10.
  EXPECT_EQ(derive_luma_nc(mb, CAVLC_LUMA, 0, 0), (0 + 10 + 1) >> 1);
  EXPECT_EQ(derive_luma_nc(mb, CAVLC_LUMA, 1, 0), (20 + 12 + 1) >> 1);  // inside: its own count
  // intra_block of macroblock 4 is still 0 here. Blocks inside the macroblock must use their
  // counts regardless, or an intra macroblock would discard its own.
  pic.count(4, 0, 4) = 8;  // Cb (0, 0) of the macroblock itself, not yet marked intra
  pic.count(1, 1, 5) = 4;
  EXPECT_EQ(derive_chroma_nc(mb, 1, 4), (8 + 4 + 1) >> 1);
  mb->mb_type = MB_16x16;  // an inter macroblock reads the counts
  EXPECT_EQ(derive_luma_nc(mb, CAVLC_LUMA, 0, 0), 6);
  mb->mb_type = MB_I16x16;
  pic.slice.max_part_nr = 1;  // no partitions
  EXPECT_EQ(derive_luma_nc(mb, CAVLC_LUMA, 0, 0), 6);
  pic.slice.max_part_nr = 3;
  pic.slice.idr_flag = 1;
  EXPECT_EQ(derive_luma_nc(mb, CAVLC_LUMA, 0, 0), 6);
}

TEST(PredictedCountMbaff, BottomFrameMacroblockReadsItsPairAndTheLeftPair) {
  Picture pic(2, 2);  // one row of two frame pairs
  pic.vid->mb_aff_frame_flag = 1;
  // Both position functions are exchanged before start(), so the neighbours are found by the rules
  // for macroblock pairs, in which addresses run down a pair first: 0 and 1 on the left, 2 and 3
  // on the right.
  pic.vid->get_mb_position_fn = lookup_mb_xy_mbaff;
  pic.vid->get_neighbour_position_fn = get_neighbour_position_mbaff;
  pic.count(1, 3, 0) = 4;  // bottom macroblock of the left pair
  pic.count(2, 0, 3) = 9;  // top macroblock of the own pair
  Macroblock* mb = pic.start(3);
  EXPECT_EQ(derive_luma_nc(mb, CAVLC_LUMA, 0, 0), (4 + 9 + 1) >> 1);
}

// The same position is read in all three planes with a different count in each, so a plane that
// used the luma rows would return 1.
TEST(PredictedCountPlanes, PlanesOf444ReadTheirOwnRows) {
  Picture pic(3, 2, YUV444);
  pic.count(3, 3, 0 + 4) = 6;   // Cb of the left macroblock
  pic.count(3, 3, 0 + 8) = 12;  // Cr
  pic.count(3, 3, 0) = 1;
  Macroblock* mb = pic.start(4);
  pic.mbs[1].slice_nr = 1;  // no upper neighbour
  mb = pic.start(4);
  EXPECT_EQ(derive_luma_nc(mb, CAVLC_LUMA, 0, 0), 1);
  EXPECT_EQ(derive_luma_nc(mb, CAVLC_CB, 0, 0), 6);
  EXPECT_EQ(derive_luma_nc(mb, CAVLC_CR, 0, 0), 12);
  EXPECT_EQ(derive_chroma_nc(mb, 0, 4), 0);
}

TEST(PredictedCountChroma, ReadsTheChromaCountsOfTheComponent) {
  for (int format : {YUV420, YUV422}) {
    SCOPED_TRACE(format);
    Picture pic(3, 2, format);
    // Chroma rows of one component in units of 4x4 blocks. The last of them, at 4 + rows - 1, is
    // what the macroblock below sees.
    const int rows = format == YUV420 ? 2 : 4;
    // Left macroblock 3: column 1 of Cb (1) and Cr (3); upper macroblock 1:
    // its last chroma row.
    for (int r = 0; r < rows; ++r) {
      pic.count(3, 1, 4 + r) = 2 + r;
      pic.count(3, 3, 4 + r) = 30 + r;
    }
    for (int c = 0; c < 4; ++c) pic.count(1, c, 4 + rows - 1) = 10 + c;
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < rows; ++r) pic.count(4, c, 4 + r) = 40 + 4 * c + r;
    // Own counts are 40 + 4 x column + row. Cr (0, 1) is column 2 and row 1: it has 31 on its left
    // in macroblock 3 and 48 above it inside the macroblock.
    Macroblock* mb = pic.start(4);
    EXPECT_EQ(derive_chroma_nc(mb, 0, 4), (2 + 10 + 1) >> 1);   // Cb (0,0)
    EXPECT_EQ(derive_chroma_nc(mb, 1, 4), (40 + 11 + 1) >> 1);  // Cb (1,0): left inside
    EXPECT_EQ(derive_chroma_nc(mb, 2, 5), (31 + 48 + 1) >> 1);  // Cr (0,1): upper inside
    EXPECT_EQ(derive_chroma_nc(mb, 3, 5), (49 + 52 + 1) >> 1);  // Cr (1,1)
    // Left picture edge: the upper neighbour alone.
    pic.count(0, 2, 4 + rows - 1) = 7;
    // Column 2 is the left edge of Cr. If the Cb column beside it were taken as the left
    // neighbour, its count of 2 would give (2 + 7 + 1) >> 1 = 5 instead of 7.
    EXPECT_EQ(derive_chroma_nc(pic.start(3), 2, 4), 7);
  }
}

TEST(PredictedCountChroma, ChromaAcBlocksStoreAtTheirIdentifier) {
  Picture pic(3, 2, YUV422);
  Macroblock* mb = pic.start(0);
  // Pattern value 2 in the chroma bits: both DC and AC blocks are written.
  mb->cbp = 32;
  // Block k of chroma 8x8 block b gets k + b - 3 ones (at least 1).
  for (int b8 = 4; b8 < 8; ++b8)
    for (int b4 = 0; b4 < 4; ++b4) {
      const int n = b8 - 3 + b4;
      set_list(pic.slice.coeff_lists[b8][b4], std::vector<int>(n, 1), std::vector<int>(n, 0));
    }
  const int bits = put_mb_chroma_levels(mb);
  EXPECT_EQ(bits, mb->bits_chroma_coeff);
  EXPECT_EQ(bits, (int)pic.bits().size());
  // Identifier 16 x (2 x component + column) + 4 + row.
  for (int b8 = 4; b8 < 8; ++b8)
    for (int b4 = 0; b4 < 4; ++b4) {
      // In 4:2:2 the 8x8 blocks 4 and 5 are Cb and 6 and 7 are Cr, one above the other. Block 7/2,
      // for instance, is Cr, column 0, row 2 + 1 = 3, and holds 7 - 3 + 2 = 6 levels.
      const int component = (b8 - 4) / 2;
      const int row = 2 * ((b8 - 4) % 2) + (b4 >> 1);
      EXPECT_EQ(pic.count(0, 2 * component + (b4 & 1), 4 + row), b8 - 3 + b4)
          << "block " << b8 << "/" << b4;
    }
}

// --- coded_block_pattern, transform_size_8x8_flag, mb_qp_delta ---

TEST(CbpAndDeltaQp, WritesPatternFlagAndDelta) {
  Picture pic;
  Macroblock* mb = pic.start(0);
  mb->mb_type = MB_16x16;
  mb->cbp = 1;
  mb->luma_transform_size_8x8_flag = 1;
  mb->qp = 28;
  mb->prev_qp = 26;
  // The order is pattern, transform flag, delta. The flag is counted as header bits and not with
  // the pattern.
  EXPECT_EQ(write_cbp_and_delta_qp(mb), 3 + 1 + 5);
  // Inter pattern 1 is code number 2; the flag; +2 is se code number 3.
  EXPECT_EQ(pic.bits(),
            "011"
            "1"
            "00100");
  EXPECT_EQ(mb->bits_cbp, 3);
  EXPECT_EQ(mb->bits_header, 1);
  EXPECT_EQ(mb->bits_delta_qp, 5);
}

// The three macroblock types write one after another into the same buffer, so each expected string
// repeats the earlier bits. For Intra16x16 the pattern is part of mb_type, and the delta is always
// sent.
TEST(CbpAndDeltaQp, Intra16x16WritesOnlyTheDeltaAndEmptyInterNothing) {
  Picture pic;
  Macroblock* mb = pic.start(0);
  mb->mb_type = MB_I16x16;
  mb->cbp = 0;
  mb->qp = mb->prev_qp = 30;
  EXPECT_EQ(write_cbp_and_delta_qp(mb), 1);
  EXPECT_EQ(pic.bits(), "1");
  mb->mb_type = MB_16x16;
  EXPECT_EQ(write_cbp_and_delta_qp(mb), 1);  // pattern 0 only: code number 0
  EXPECT_EQ(pic.bits(),
            "1"
            "1");
  mb->mb_type = MB_I4x4;  // intra pattern 0 is code number 3
  EXPECT_EQ(write_cbp_and_delta_qp(mb), 5);
  EXPECT_EQ(pic.bits(),
            "1"
            "1"
            "00100");
  // Still 1 from the Intra16x16 call: without any coded coefficients the other two types send no
  // delta.
  EXPECT_EQ(mb->bits_delta_qp, 1);
}

// The allowed range is -(26 + offset / 2) to 25 + offset / 2, and values outside move by 52 +
// offset. 39 - 13 = 26 becomes 26 - 52 = -26; with offset 12, 51 - 19 = 32 becomes 32 - 64 = -32.
TEST(CbpAndDeltaQp, DeltaIsWrappedIntoItsRange) {
  struct Case {
    int qp, prev_qp, qp_offset;
    std::string bits;
  };
  const Case cases[] = {
      {51, 0, 0, "011"},              // 51 -> -1
      {0, 51, 0, "010"},              // -51 -> 1
      {38, 13, 0, "00000110010"},     // 25 stays
      {39, 13, 0, "00000110101"},     // 26 -> -26
      {0, 26, 0, "00000110101"},      // -26 stays
      {0, 27, 0, "00000110010"},      // -27 -> 25
      {50, 19, 12, "00000111110"},    // 31 stays with QpBdOffsetY 12
      {51, 19, 12, "0000001000001"},  // 32 -> -32
      {-12, 51, 12, "010"},           // -63 -> 1
  };
  for (const Case& c : cases) {
    Picture pic;
    pic.vid->QpBdOffsetY = c.qp_offset;
    Macroblock* mb = pic.start(0);
    // With pattern 0 this type writes nothing but the delta, so the whole buffer is the code under
    // test.
    mb->mb_type = MB_I16x16;
    mb->qp = (int16_t)c.qp;
    mb->prev_qp = (int16_t)c.prev_qp;
    write_cbp_and_delta_qp(mb);
    EXPECT_EQ(pic.bits(), c.bits) << c.qp << " after " << c.prev_qp;
  }
}

struct FlagCase {
  const char* name;
  int slice_type;
  int mb_type;
  int cbp;
  // Copied to no_sub8x8_partition; 0 states that some 8x8 block is split further, which rules out
  // the 8x8 transform.
  int no_sub8x8;
  int block_mode;  // of every 8x8 block
  int alc_flag;
  int direct_inference;
  int transform_mode;
  int plane_cbp;  // of plane 1, 4:4:4
  bool present;
};

// The flag needs Transform8x8Mode, luma coefficients in the pattern or in another plane, and no
// partition below 8x8. alc_flag takes the place of the luma condition only. The rows vary these
// one by one. Intra 4x4 and 8x8 never have the flag here, since their syntax carries it before the
// prediction modes.
const FlagCase kFlagCases[] = {
    {"P 16x16 with luma", P_SLICE, MB_16x16, 1, 1, 0, 0, 0, 1, 0, true},
    {"P 8x16 with luma", P_SLICE, MB_8x16, 8, 1, 0, 0, 0, 2, 0, true},
    {"P 16x16 chroma only", P_SLICE, MB_16x16, 32, 1, 0, 0, 0, 1, 0, false},
    {"Transform8x8Mode 0", P_SLICE, MB_16x16, 15, 1, 0, 0, 0, 0, 0, false},
    {"P 8x8 of 8x8 blocks", P_SLICE, MB_P8x8, 2, 1, MB_SUB_8x8, 0, 0, 1, 0, true},
    {"P 8x8 with a 4x8 block", P_SLICE, MB_P8x8, 2, 0, MB_SUB_4x8, 0, 0, 1, 0, false},
    {"intra 4x4", I_SLICE, MB_I4x4, 15, 1, 11, 0, 0, 1, 0, false},
    {"intra 8x8", I_SLICE, MB_I8x8, 15, 1, 13, 0, 0, 1, 0, false},
    {"B direct with inference", B_SLICE, MB_COPY, 4, 0, 0, 0, 1, 1, 0, true},
    {"B direct without inference", B_SLICE, MB_COPY, 4, 0, 0, 0, 0, 1, 0, false},
    {"ALC without luma", P_SLICE, MB_16x16, 16, 1, 0, 1, 0, 1, 0, true},
    {"ALC 8x8 without luma", P_SLICE, MB_P8x8, 0, 1, MB_SUB_8x8, 1, 0, 1, 0, true},
    {"ALC 8x8 with 8x4 blocks", P_SLICE, MB_P8x8, 0, 0, MB_SUB_8x4, 1, 0, 1, 0, false},
    {"ALC Transform8x8Mode 0", P_SLICE, MB_16x16, 0, 1, 0, 1, 0, 0, 0, false},
    {"4:4:4 luma only in Cb", P_SLICE, MB_16x16, 0, 1, 0, 0, 0, 1, 4, true},
};

class TransformSizeFlag : public ::testing::TestWithParam<FlagCase> {};

TEST_P(TransformSizeFlag, FollowsThePresenceRule) {
  const FlagCase& c = GetParam();
  // Only the rows with a pattern for plane 1 need 4:4:4; the others run in 4:2:0.
  Picture pic(3, 2, c.plane_cbp ? YUV444 : YUV420);
  pic.slice.slice_type = (int16_t)c.slice_type;
  pic.sps.direct_8x8_inference_flag = c.direct_inference;
  pic.inp->Transform8x8Mode = c.transform_mode;
  pic.slice.plane_cbp[0] = c.plane_cbp;
  Macroblock* mb = pic.start(0);
  mb->mb_type = (int16_t)c.mb_type;
  mb->cbp = c.cbp;
  mb->no_sub8x8_partition = (uint8_t)c.no_sub8x8;
  for (auto& b : mb->b8) b.mode = (int8_t)c.block_mode;
  mb->alc_flag = c.alc_flag;
  EXPECT_EQ(transform_size_flag_follows_cbp(mb), c.present);
  // Checks that the writer follows the same rule as the predicate: the flag is the only thing
  // counted as header bits here.
  write_cbp_and_delta_qp(mb);
  EXPECT_EQ(mb->bits_header, c.present ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, TransformSizeFlag, ::testing::ValuesIn(kFlagCases),
                         [](const ::testing::TestParamInfo<FlagCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += isalnum((unsigned char)*p) ? *p : '_';
                           return name;
                         });

// --- Coefficient writers ---

TEST(LumaLevelsCavlc, Intra16x16WritesDcThenTheSixteenAcBlocks) {
  Picture pic;
  Macroblock* mb = pic.start(0);
  mb->mb_type = MB_I16x16;
  mb->cbp = 15;
  pic.count(0, 3, 3) = 9;  // stale
  // The DC block is coded with the nC of block 0, so it is the first code in the stream.
  set_list(pic.slice.dc_coeff_lists[0], {1}, {0});
  set_list(pic.slice.coeff_lists[1][0], {-1}, {0});  // 4x4 block (2, 0)
  const int bits = put_mb_luma_levels_cavlc(mb, 0);
  // DC; AC blocks 0-3 empty; (2,0) one coefficient; (3,0) nC 1, (2,1)
  // nC (0 + 1 + 1) >> 1, (3,1) nC 0: all table 0; the rest empty.
  EXPECT_EQ(pic.bits(),
            "01"
            "0"
            "1"
            "1111"
            "01"
            "1"
            "1"
            "111" +
                repeat("1", 8));
  EXPECT_EQ(bits, mb->bits_luma_coeff);
  EXPECT_EQ(pic.count(0, 0, 0), 0);  // the AC block replaced the DC count
  EXPECT_EQ(pic.count(0, 2, 0), 1);
  EXPECT_EQ(pic.count(0, 3, 3), 0);
}

TEST(LumaLevelsCavlc, Intra16x16WithoutAcWritesTheDcAlone) {
  Picture pic;
  Macroblock* mb = pic.start(0);
  mb->mb_type = MB_I16x16;
  mb->cbp = 0;
  // An empty DC block is still written, as its coeff_token of a single bit.
  set_list(pic.slice.dc_coeff_lists[0], {}, {});
  EXPECT_EQ(put_mb_luma_levels_cavlc(mb, 0), 1);
  EXPECT_EQ(pic.bits(), "1");
}

TEST(LumaLevelsCavlc, WritesTheCoded8x8BlocksAndClearsTheOthers) {
  Picture pic;
  Macroblock* mb = pic.start(0);
  mb->mb_type = MB_16x16;
  // Value 4 is the bit of 8x8 block 2 and 0x20 is chroma AC.
  mb->cbp = 0x24;  // 8x8 block 2, chroma AC
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < 6; ++y) pic.count(0, x, y) = 7;  // stale
  set_list(pic.slice.coeff_lists[2][3], {1}, {0});
  const int bits = put_mb_luma_levels_cavlc(mb, 0);
  EXPECT_EQ(pic.bits(),
            "111"
            "01"
            "0"
            "1");
  EXPECT_EQ(bits, 7);
  // Chroma rows 4 and 5 are cleared as well, although the pattern has chroma AC. The luma writer
  // therefore has to run before the chroma writer, or it would wipe the counts just stored.
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < 6; ++y) EXPECT_EQ(pic.count(0, x, y), x == 1 && y == 3 ? 1 : 0);
}

TEST(LumaLevelsCavlc, Joint444WritesEmptyListsOfPlanesWithoutCoefficients) {
  Picture pic(3, 2, YUV444);
  Macroblock* mb = pic.start(0);
  mb->mb_type = MB_16x16;
  // The planes share one pattern, so Y and Cb also write four empty blocks for 8x8 block 0, 4 bits
  // each.
  mb->cbp = 1;  // combined pattern: 8x8 block 0 coded only in Cr
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < 12; ++y) pic.count(0, x, y) = 5;
  set_list(pic.slice.coeff_lists[8][0], {1}, {0});
  EXPECT_EQ(put_mb_luma_levels_cavlc(mb, 0), 4);
  // Only the plane's own counts are cleared.
  EXPECT_EQ(pic.count(0, 3, 3), 0);
  EXPECT_EQ(pic.count(0, 3, 4), 5);
  EXPECT_EQ(put_mb_luma_levels_cavlc(mb, 1), 4);
  EXPECT_EQ(pic.count(0, 3, 7), 0);
  EXPECT_EQ(pic.count(0, 3, 8), 5);
  // Cr: one coefficient, then nC 1, 1 and 0.
  EXPECT_EQ(put_mb_luma_levels_cavlc(mb, 2), 4 + 3);
  EXPECT_EQ(pic.bits(),
            "1111"
            "1111"
            "01"
            "0"
            "1"
            "111");
  EXPECT_EQ(mb->bits_luma_coeff, 4);
  EXPECT_EQ(mb->bits_cb_coeff, 4);
  EXPECT_EQ(mb->bits_cr_coeff, 7);
}

TEST(ChromaLevelsCavlc, WritesDcThenAcByPattern) {
  Picture pic;
  Macroblock* mb = pic.start(0);
  mb->mb_type = MB_16x16;
  set_list(pic.slice.dc_coeff_lists[1], {1}, {0});
  set_list(pic.slice.dc_coeff_lists[2], {}, {});
  // In 4:2:0 each component has one 8x8 block, 4 for Cb and 5 for Cr; 4x4 block 3 is stored at
  // column 3, row 5.
  set_list(pic.slice.coeff_lists[5][3], {-1}, {0});  // Cr block (1, 1)
  // Only luma bits are set, so neither DC nor AC is written. Adding 16 brings DC alone and 32
  // brings DC and AC.
  mb->cbp = 15;
  EXPECT_EQ(put_mb_chroma_levels(mb), 0);
  mb->cbp = 16;
  // Cb DC: 1, signs 0, total_zeros 1 of 4:2:0: 1; Cr DC empty: 01.
  EXPECT_EQ(put_mb_chroma_levels(mb), 5);
  EXPECT_EQ(pic.bits(),
            "1"
            "0"
            "1"
            "01");
  // The DC blocks are written a second time into the same buffer, so the expected string below
  // starts with the earlier five bits and repeats them before the AC blocks.
  mb->cbp = 32;
  put_mb_chroma_levels(mb);
  EXPECT_EQ(pic.bits(),
            "1"
            "0"
            "1"
            "01"
            "1"
            "0"
            "1"
            "01"
            "1111"
            "111"
            "01"
            "1"
            "1");
  EXPECT_EQ(pic.count(0, 3, 5), 1);
  EXPECT_EQ(mb->bits_chroma_coeff, (int)pic.bits().size());
}

// --- CABAC pairs ---

TEST(LevelsCabac, Block4x4HandsOverItsPairsWithTheirClasses) {
  Picture pic(3, 2, YUV444);
  pic.slice.symbol_mode = 1;
  Macroblock* mb = pic.start(0);
  // 4x4 block 2 of 8x8 block 3 lies at sample (8, 12), which the pairs below must report.
  set_list(pic.slice.coeff_lists[4 + 3][2], {3, -1}, {0, 2});
  EXPECT_EQ(put_block4x4_levels_cabac(mb, 1, 3, 2, 1), 1 + 1 + 5);
  // The first pair of a block has the DC class and the rest have the AC class, the closing pair
  // included. The component stays 0 for Cb in 4:4:4; the plane shows only in the category.
  const std::vector<CabacPair> expected = {{SE_LUM_DC_INTRA, 3, 0, 15, 8, 12, 0, 1},
                                           {SE_LUM_AC_INTRA, -1, 2, 15, 8, 12, 0, 1},
                                           {SE_LUM_AC_INTRA, 0, 0, 15, 8, 12, 0, 1}};
  EXPECT_EQ(cabac_pairs, expected);
  EXPECT_EQ(mb->bits_cb_coeff, 7);
  cabac_pairs.clear();
  set_list(pic.slice.coeff_lists[0][0], {5}, {0});
  put_block4x4_levels_cabac(mb, 0, 0, 0, 0);
  ASSERT_EQ(cabac_pairs.size(), 2u);
  EXPECT_EQ(cabac_pairs[0].se_class, SE_LUM_DC_INTER);
  EXPECT_EQ(cabac_pairs[1].se_class, SE_LUM_AC_INTER);
  EXPECT_EQ(cabac_pairs[0].category, 5);
}

// No entry in reach is 0, so only the length limit can stop the writers: 16 levels and a closing
// pair make 17 for a 4x4 block, 64 and one make 65 for an 8x8 block.
TEST(LevelsCabac, ListsEndAtTheirLongestLength) {
  Picture pic;
  pic.slice.symbol_mode = 1;
  Macroblock* mb = pic.start(0);
  int** pair = pic.slice.coeff_lists[0][0];
  for (int k = 0; k < 65; ++k) {
    pair[0][k] = 1;
    pair[1][k] = 0;
  }
  put_block4x4_levels_cabac(mb, 0, 0, 0, 0);
  EXPECT_EQ(cabac_pairs.size(), 17u);
  cabac_pairs.clear();
  put_block8x8_levels_cabac(mb, 0, 0, 0);
  EXPECT_EQ(cabac_pairs.size(), 65u);
}

TEST(LevelsCabac, Block8x8UsesTheBSliceClassInBSlices) {
  Picture pic(3, 2, YUV444);
  pic.slice.symbol_mode = 1;
  Macroblock* mb = pic.start(0);
  set_list(pic.slice.coeff_lists[8 + 3][0], {2, 1}, {4, 0});
  put_block8x8_levels_cabac(mb, 2, 3, 0);
  ASSERT_EQ(cabac_pairs.size(), 3u);
  // 8x8 block 3 begins at sample (8, 8). Two levels and the closing pair give the 7 bits checked
  // below.
  EXPECT_EQ(cabac_pairs[0], (CabacPair{SE_LUM_DC_INTER, 2, 4, 18, 8, 8, 0, 0}));
  EXPECT_EQ(cabac_pairs[1].se_class, SE_LUM_AC_INTER);
  EXPECT_EQ(mb->bits_cr_coeff, 7);
  cabac_pairs.clear();
  // In a B slice one class covers all pairs, even with the intra argument set.
  pic.slice.slice_type = B_SLICE;
  put_block8x8_levels_cabac(mb, 2, 3, 1);
  for (const CabacPair& p : cabac_pairs) EXPECT_EQ(p.se_class, SE_BFRAME);
}

TEST(LevelsCabac, Luma8x8ChoosesTheTransformAndTheIntraFlag) {
  Picture pic;
  pic.slice.symbol_mode = 1;
  Macroblock* mb = pic.start(0);
  for (int k = 0; k < 4; ++k) set_list(pic.slice.coeff_lists[1][k], {}, {});
  // Each empty list still hands over its closing pair, so the number of pairs equals the number of
  // lists visited.
  put_luma8x8_levels(mb, 0, 1, 11, 0);  // intra 4x4 block: four lists
  ASSERT_EQ(cabac_pairs.size(), 4u);
  // The last 4x4 block of 8x8 block 1 is at (8 + 4, 4), with the intra context taken from the
  // block mode.
  EXPECT_EQ(cabac_pairs[3], (CabacPair{SE_LUM_DC_INTRA, 0, 0, 5, 12, 4, 0, 1}));
  cabac_pairs.clear();
  put_luma8x8_levels(mb, 0, 1, 4, 1);  // inter 8x8 transform: one list
  ASSERT_EQ(cabac_pairs.size(), 1u);
  EXPECT_EQ(cabac_pairs[0], (CabacPair{SE_LUM_DC_INTER, 0, 0, 2, 8, 0, 0, 0}));
}

TEST(LevelsCabac, Intra16x16DcThenAc) {
  Picture pic;
  pic.slice.symbol_mode = 1;
  Macroblock* mb = pic.start(0);
  mb->mb_type = MB_I16x16;
  mb->cbp = 15;
  set_list(pic.slice.dc_coeff_lists[0], {4}, {0});
  for (int b8 = 0; b8 < 4; ++b8)
    for (int b4 = 0; b4 < 4; ++b4) set_list(pic.slice.coeff_lists[b8][b4], {}, {});
  const int bits = put_mb_luma_levels_cabac(mb, 0);
  ASSERT_EQ(cabac_pairs.size(), 2u + 16u);
  EXPECT_EQ(cabac_pairs[0], (CabacPair{SE_LUM_DC_INTRA, 4, 0, 0, 0, 0, 0, 1}));
  // The AC blocks use the AC class from their first pair on, unlike plain 4x4 blocks, because the
  // DC level has its own block.
  EXPECT_EQ(cabac_pairs[2], (CabacPair{SE_LUM_AC_INTRA, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(cabac_pairs[3], (CabacPair{SE_LUM_AC_INTRA, 0, 0, 1, 4, 0, 0, 1}));
  // Blocks go 8x8 block by 8x8 block and not in raster order: the third is at (0, 4), the fifth at
  // (8, 0).
  EXPECT_EQ(cabac_pairs[4], (CabacPair{SE_LUM_AC_INTRA, 0, 0, 1, 0, 4, 0, 1}));
  EXPECT_EQ(cabac_pairs[6], (CabacPair{SE_LUM_AC_INTRA, 0, 0, 1, 8, 0, 0, 1}));
  EXPECT_EQ(cabac_pairs[17], (CabacPair{SE_LUM_AC_INTRA, 0, 0, 1, 12, 12, 0, 1}));
  EXPECT_EQ(bits, 1 + 5 + 16 * 5);
  EXPECT_EQ(mb->bits_luma_coeff, bits);
}

TEST(LevelsCabac, ChromaDcAndAcPerComponent) {
  for (int format : {YUV420, YUV422}) {
    SCOPED_TRACE(format);
    Picture pic(3, 2, format);
    pic.slice.symbol_mode = 1;
    Macroblock* mb = pic.start(0);
    mb->mb_type = MB_16x16;
    mb->cbp = 32;
    set_list(pic.slice.dc_coeff_lists[1], {}, {});
    set_list(pic.slice.dc_coeff_lists[2], {1}, {0});
    // Both the number of 8x8 chroma blocks and the number of 4x4 rows in one component: 2 in
    // 4:2:0, 4 in 4:2:2.
    const int blocks = format == YUV420 ? 2 : 4;
    for (int b8 = 4; b8 < 4 + blocks; ++b8)
      for (int b4 = 0; b4 < 4; ++b4) set_list(pic.slice.coeff_lists[b8][b4], {}, {});
    const int bits = put_mb_chroma_levels(mb);
    const int dc_category = format == YUV420 ? 6 : 8;
    // Both DC blocks come before any AC block. Cb and Cr have the same position and category, so
    // only the component tells them apart.
    std::vector<CabacPair> expected = {{SE_CHR_DC_INTER, 0, 0, dc_category, 0, 0, 0, 0},
                                       {SE_CHR_DC_INTER, 1, 0, dc_category, 0, 0, 1, 0},
                                       {SE_CHR_DC_INTER, 0, 0, dc_category, 0, 0, 1, 0}};
    for (int uv = 0; uv < 2; ++uv)
      for (int row = 0; row < blocks; ++row)
        for (int column = 0; column < 2; ++column)
          expected.push_back({SE_CHR_AC_INTER, 0, 0, 7, 4 * column, 4 * row, uv, 0});
    EXPECT_EQ(cabac_pairs, expected);
    // Cb DC is empty with 5, Cr DC has one level with 6, and 4 x blocks empty AC blocks add 5
    // each: 51 in 4:2:0 and 91 in 4:2:2.
    EXPECT_EQ(bits, 5 + 6 + 4 * blocks * 5);
    EXPECT_EQ(mb->bits_chroma_coeff, bits);
  }
}

}  // namespace
