// The macroblock layer: the mb_type and sub_mb_type code tables, whole
// macroblocks of I, P and B slices written under CAVLC and read back by a
// small reader of the H.264 syntax, PCM samples, the vector source of trial
// writes, and the order of the elements under CABAC (through recording
// writers, the CABAC coder not being part of this).
#include "mb_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "global.h"
#include "mb_access.h"
#include "mb_writers.h"
#include "memalloc.h"
#include "setup.h"
#include "test_util.h"
#include "vlc.h"
#include "vlc_tables.h"

namespace {

using ::testing::ExitedWithCode;

// --- Recording writers (CABAC-order tests) ---

struct Logged {
  std::string element;
  int value1, value2;
  bool operator==(const Logged&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Logged& l) {
  return os << l.element << "(" << l.value1 << ", " << l.value2 << ")";
}
// Shared by all recording writers. The Coder constructor empties it, so a second Coder made within
// a test would also drop what the first one had logged.
std::vector<Logged> logged;

// The values index kTagNames, so an entry added or moved here needs the same change there.
enum Tag {
  T_MB_TYPE,
  T_SKIP,
  T_VSP,
  T_VSP_DIRECT,
  T_IVMP,
  T_DIS,
  T_FIELD,
  T_CBP,
  T_DQP,
  T_T8,
  T_MVD,
  T_CHROMA,
  T_PSIP_FLAG,
  T_PSIP_VALUE,
  T_SUB,
  T_REF,
  T_REF2,
  T_INTRA,
};
const char* const kTagNames[] = {
    "mb_type", "skip", "vsp",    "vsp_direct", "ivmp",       "dis", "field", "cbp",        "dqp",
    "t8",      "mvd",  "chroma", "psip",       "psip_value", "sub", "ref",   "ref list 2", "intra"};

// Besides logging, the skip and view-synthesis variants set the macroblock flags that later
// decisions read; the other variants just log. Each element counts as one bit, which lets the
// tests check the bit counters by counting elements.
template <int T>
void log_mb_element(Macroblock* mb, SyntaxElementData* se, SliceDataPartition*) {
  if (T == T_SKIP) {
    // In a B slice a direct macroblock with residual also has mb_type 0, so value2, the coded
    // block pattern there, must be 0 too. With values (0, 3) the flag stays 0 and the macroblock
    // goes on to write its type.
    const bool b = mb->cur_slice->slice_type == B_SLICE;
    mb->skip_flag = mb->mb_type == 0 && se->value1 == 0 && (!b || se->value2 == 0);
  }
  if (T == T_VSP) mb->vsp_flag = se->value1 == 1;
  logged.push_back({kTagNames[T], se->value1, se->value2});
  se->length = 1;
}
template <int T>
void log_element(SyntaxElementData* se, SliceDataPartition*) {
  logged.push_back({kTagNames[T], se->value1, se->value2});
  se->length = 1;
}
// Returns no bits, so a "levels" entry shows where the coefficients would go without adding to the
// totals.
int log_levels(Macroblock*, int plane) {
  logged.push_back({"levels", plane, 0});
  return 0;
}
// The result that answer_ivmp gives for the candidate test. Each Coder sets it back to -1, so a
// test must choose its value after building the Coder.
int ivmp_answer = -1;
int answer_ivmp(Macroblock*) { return ivmp_answer; }

// --- A picture of w x h macroblocks with one slice (4:2:0, 8 bits) ---

struct Coder {
  // The members point at one another (the partition at the slice, the parameters at the parameter
  // sets), so a Coder must stay where it was built. The unique_ptr members rule out copying, and
  // the declared destructor keeps the compiler from adding a move.
  std::unique_ptr<InputParams> inp = std::make_unique<InputParams>();
  std::unique_ptr<VideoParams> vid = std::make_unique<VideoParams>();
  SeqParamSet sps{};
  PicParamSet pps{};
  Slice slice{};
  // The stream buffer has a fixed size. The largest streams here hold one PCM macroblock of 384
  // sample bytes and a few short ones, far below 8192.
  std::vector<byte> data = std::vector<byte>(8192);
  Bitstream bs{};
  SliceDataPartition part{};
  StorablePicture recon{};
  // Entries 0 and 1 form list 0 and entry 2 forms list 1. A two-entry list codes its index in one
  // bit, and a one-entry list sends no index, so B slices exercise both cases.
  StorablePicture refs[3]{};
  StorablePicture* lists[2][MAX_SLICE_LIST_ENTRIES] = {};
  std::vector<Macroblock> mbs;
  std::vector<int16_t> intra_block;
  std::vector<int> slice_groups;  // one slice group
  zartest::PositionTable positions;
  int w, h;

  // Builds what the macroblock writers read, in dependency order: picture parameters and maps, the
  // slice with its lists, the writers, which need the list sizes, and last the macroblocks, which
  // point at the slice. Symbol mode 0 installs the CAVLC writers, any other value the recording
  // ones.
  Coder(int w_, int h_, int slice_type, int symbol_mode = 0, int profile = 100)
      : positions(w_, h_), w(w_), h(h_) {
    VideoParams& v = *vid;
    v.p_Inp = inp.get();
    v.active_sps = &sps;
    v.active_pps = &pps;
    v.colour_format = YUV420;
    v.chroma_blocks8x8 = 2;
    v.chroma_dc_count = 4;
    v.MbWidthC = v.MbHeightC = 8;
    v.BitDepthY = v.BitDepthC = 8;
    v.PicWidthInMbs = w;
    v.FrameHeightInMbs = h;
    v.PicSizeInMbs = v.FrameSizeInMbs = w * h;
    v.width = 16 * w;
    v.height = 16 * h;
    v.get_mb_position_fn = lookup_mb_xy;
    v.get_neighbour_position_fn = get_neighbour_position;
    // 4 x 6 counts per macroblock: 16 luma blocks and, for 4:2:0, 4 Cb and 4 Cr blocks.
    get_mem3Dint(&v.nonzero_counts, w * h, 4, 6);
    intra_block.assign(w * h, 0);
    v.intra_block = intra_block.data();
    slice_groups.assign(w * h, 0);
    v.MBAmap = slice_groups.data();
    get_mem2D(&v.intra4x4_mode_map, 4 * h, 4 * w);
    get_mem2D(&v.intra8x8_mode_map, 4 * h, 4 * w);
    v.recon_picture = &recon;
    get_mem2Dpel(&recon.imgY, 16 * h, 16 * w);
    get_mem3Dpel(&recon.imgUV, 2, 8 * h, 8 * w);
    recon.active_plane = recon.imgY;
    get_mem2Dmp(&recon.mv_info, 4 * h, 4 * w);
    // Reference -1 means that a list is not used. A block left at 0 would look like a real
    // reference 0 and take part in the vector prediction of its neighbours.
    for (int j = 0; j < 4 * h; ++j)
      for (int i = 0; i < 4 * w; ++i)
        recon.mv_info[j][i].ref_idx[0] = recon.mv_info[j][i].ref_idx[1] = -1;
    sps.profile_idc = profile;
    sps.chroma_format_idc = 1;
    // With this flag a direct macroblock or 8x8 block does not count as split below 8x8, so the
    // transform size flag can follow its coded block pattern.
    sps.direct_8x8_inference_flag = 1;
    sps.frame_mbs_only_flag = 1;
    inp->Transform8x8Mode = 1;
    inp->SymbolMode = symbol_mode;

    bs.buffer_size = (int)data.size();
    // Eight free bits mean that the current byte is still empty; bit_count gives 0 in this state.
    bs.free_bits = 8;
    bs.streamBuffer = data.data();
    part.slice = &slice;
    part.bitstream = &bs;
    slice.p_Vid = &v;
    slice.p_Inp = inp.get();
    slice.active_sps = &sps;
    slice.active_pps = &pps;
    slice.slice_type = (int16_t)slice_type;
    slice.symbol_mode = (uint8_t)symbol_mode;
    slice.qp = 28;
    slice.max_part_nr = 1;
    slice.partArr = &part;
    alloc_ac_coeff_levels(&v, &slice.coeff_lists);
    alloc_dc_coeff_levels(&slice.dc_coeff_lists);
    lists[0][0] = &refs[0];
    lists[0][1] = &refs[1];
    lists[1][0] = &refs[2];
    slice.listX[0] = lists[0];
    slice.listX[1] = lists[1];
    const bool inter = slice_type == P_SLICE || slice_type == B_SLICE;
    slice.listXsize[0] = inter ? 2 : 0;
    slice.listXsize[1] = slice_type == B_SLICE ? 1 : 0;
    slice.list_capacity = 2;
    if (symbol_mode)
      install_recording_writers();
    else
      set_cavlc_writers(&slice, slice.listXsize);

    zartest::attach_macroblocks(mbs, w * h, &v, inp.get(), &slice);
    for (int i = 0; i < w * h; ++i) {
      Macroblock& mb = mbs[i];
      mb.slice_nr = 0;
      // Equal values give mb_qp_delta 0. The emit calls do not carry a changed QP to the next
      // macroblock here, so a test that changes it sets prev_qp itself.
      mb.qp = mb.prev_qp = 28;
      mb.prev_mb = i ? &mbs[i - 1] : nullptr;
      set_mb_position(&slice, &mb);
      mb.intra_cbp_code_map = compute_cbp_code_intra_other_format;
      mb.inter_cbp_code_map = compute_cbp_code_inter_other_format;
      mb.mvp.slice = &slice.mvp_slice;
      // These are copies of the position, so they have to follow set_mb_position.
      mb.mvp.luma_x = mb.luma_x;
      mb.mvp.luma_y = mb.luma_y;
      install_mv_predictor(&mb.mvp, 0);
      // -1 stands for a block that uses its predicted mode, coded as a single 1 bit. A macroblock
      // whose modes are not set by the test therefore reads back as sixteen -1 entries.
      for (int k = 0; k < 16; ++k) mb.coded_intra4x4_modes[k] = mb.coded_intra8x8_modes[k] = -1;
    }
    // A separate loop, because availability depends on the slice number of neighbours that come
    // later in the array, such as the one above and to the right.
    for (Macroblock& mb : mbs) compute_mb_neighbours(&mb);
    logged.clear();
    ivmp_answer = -1;
  }
  ~Coder() {
    VideoParams& v = *vid;
    free_mem3Dint(v.nonzero_counts);
    free_mem2D(v.intra4x4_mode_map);
    free_mem2D(v.intra8x8_mode_map);
    free_mem2Dpel(recon.imgY);
    free_mem3Dpel(recon.imgUV);
    free_mem2Dmp(recon.mv_info);
    free_ac_coeff_levels(slice.coeff_lists);
    free_dc_coeff_levels(slice.dc_coeff_lists);
    // The trial vector arrays are allocated by the one test that needs them; in all the others the
    // zero-initialised pointers are still null.
    if (slice.all_mv) free_mem5Dmv(slice.all_mv);
    if (slice.bipred_mv) free_mem6Dmv(slice.bipred_mv);
  }

  void install_recording_writers() {
    Slice& s = slice;
    const int t = s.slice_type;
    s.write_mb_type = log_mb_element<T_MB_TYPE>;
    s.write_skip_flag = log_mb_element<T_SKIP>;
    s.write_vsp_flag = log_mb_element<T_VSP>;
    s.write_vsp_direct_flag = log_mb_element<T_VSP_DIRECT>;
    s.write_ivmp_flag = log_mb_element<T_IVMP>;
    s.write_depth_intra_skip_flag = log_mb_element<T_DIS>;
    s.write_field_flag = log_mb_element<T_FIELD>;
    s.write_cbp = log_mb_element<T_CBP>;
    s.write_delta_qp = log_mb_element<T_DQP>;
    s.write_transform_size_flag = log_mb_element<T_T8>;
    s.write_mvd = log_mb_element<T_MVD>;
    s.write_chroma_intra_pred_mode = log_mb_element<T_CHROMA>;
    s.write_psip_flag = log_mb_element<T_PSIP_FLAG>;
    s.write_psip_value = log_mb_element<T_PSIP_VALUE>;
    s.write_sub_mb_type = log_element<T_SUB>;
    s.write_intra_pred_mode = log_element<T_INTRA>;
    // All lists get the same writer first, then list 2 is replaced by one with its own tag, so a
    // log can tell a field list from the frame lists.
    for (int i = 0; i < NUM_SLICE_LISTS; ++i) s.write_ref_idx[i] = log_element<T_REF>;
    s.write_ref_idx[2] = log_element<T_REF2>;
    s.put_mb_luma_levels = log_levels;
    s.check_ivmp_candidate_fn = answer_ivmp;
    s.write_motion_info = t == B_SLICE ? write_motion_info_b : write_motion_info_p;
    s.emit_mb_syntax = t == B_SLICE                      ? emit_mb_syntax_b
                       : (t == P_SLICE || t == SP_SLICE) ? emit_mb_syntax_p
                                                         : emit_mb_syntax_intra;
  }

  Macroblock* mb(int addr) { return &mbs[addr]; }
  // Returns the bits that the slice's syntax function reports and, on request, the texture bits.
  // final_write is set so that vectors come from the motion records and not from the trial arrays.
  int emit(int addr, int* texture = nullptr) {
    Macroblock* m = &mbs[addr];
    m->final_write = 1;
    int t = -1;
    const int bits = slice.emit_mb_syntax(m, 0, &t);
    if (texture) *texture = t;
    return bits;
  }
  // Motion of the 4x4 blocks [x4, x4 + w4) x [y4, y4 + h4) of a macroblock.
  void set_motion(int addr, int x4, int y4, int w4, int h4, int list, int ref, Mv mv) {
    // Block coordinates are relative to the macroblock and the offset into the picture is added
    // here. Calls can overlap: the tests fill a whole macroblock first and then overwrite single
    // blocks.
    const Macroblock& m = mbs[addr];
    for (int j = y4; j < y4 + h4; ++j)
      for (int i = x4; i < x4 + w4; ++i) {
        MotionRecord& r = recon.mv_info[m.blk4_y + j][m.blk4_x + i];
        r.ref_idx[list] = (int8_t)ref;
        r.mv[list] = mv;
        // A negative reference leaves a null picture. Any other value must be an index of an entry
        // that the constructor filled.
        r.ref_pic[list] = ref >= 0 ? lists[list][ref] : nullptr;
      }
  }
  // pdir is 0 for list 0, 1 for list 1 and 2 for both; mode is the block mode, 0 for direct.
  void set_b8(int addr, int k, int mode, int pdir, int bipred = 0) {
    mbs[addr].b8[k] = BlockPartInfo{(int8_t)mode, (int8_t)pdir, {0, 0}, (int8_t)bipred};
  }
  void set_all_b8(int addr, int mode, int pdir) {
    for (int k = 0; k < 4; ++k) set_b8(addr, k, mode, pdir);
  }
  // Whole bytes plus the used part of the current one: with byte_pos 2 and free_bits 5 the stream
  // holds 16 + 3 = 19 bits.
  int bit_count() const { return 8 * bs.byte_pos + 8 - bs.free_bits; }
};

// Stores parallel level and run arrays. A level of 0 ends the list, so the levels passed in must
// not contain 0 and the array needs one entry more than there are levels.
void set_list(int** pair, const std::vector<int>& levels, const std::vector<int>& runs) {
  for (size_t k = 0; k < levels.size(); ++k) {
    pair[0][k] = levels[k];
    pair[1][k] = runs[k];
  }
  pair[0][levels.size()] = 0;
}
// A zero in the first place makes a list empty. The lists belong to the slice and outlive a
// macroblock, so without this call the next coded block pattern could pick up levels set for an
// earlier one. Six 8x8 blocks are four luma and two chroma; the three DC lists are luma, Cb and
// Cr.
void clear_lists(Coder& c) {
  for (int b8 = 0; b8 < 6; ++b8)
    for (int b4 = 0; b4 < 4; ++b4) c.slice.coeff_lists[b8][b4][0][0] = 0;
  for (int p = 0; p < 3; ++p) c.slice.dc_coeff_lists[p][0][0] = 0;
}

// --- A reader of the CAVLC slice data (written from the H.264 syntax) ---

struct Item {
  std::string name;
  int value;
  bool operator==(const Item&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Item& i) { return os << i.name << "=" << i.value; }
using Items = std::vector<Item>;

// Holds the stream as one int per bit, so positions are plain indices. Reading past the end sets
// overrun instead of failing at once, and slice_data checks it when it is done.
struct Reader {
  std::vector<int> bits;
  size_t pos = 0;
  bool overrun = false;

  explicit Reader(const Coder& c) {
    for (int i = 0; i < c.bs.byte_pos; ++i)
      for (int b = 7; b >= 0; --b) bits.push_back((c.data[i] >> b) & 1);
    // The unfinished byte keeps its bits at the low end. With 5 free bits there are 3 used ones,
    // taken from shifts 2, 1 and 0.
    for (int b = 7 - c.bs.free_bits; b >= 0; --b) bits.push_back((c.bs.current_byte >> b) & 1);
  }
  bool more() const { return pos < bits.size(); }
  int u(int n) {
    int v = 0;
    // Most significant bit first. On running out of bits the partial value is dropped and 0 is
    // returned.
    for (int k = 0; k < n; ++k) {
      if (pos >= bits.size()) {
        overrun = true;
        return 0;
      }
      v = (v << 1) | bits[pos++];
    }
    return v;
  }
  // Exp-Golomb: the bits 00101 have two leading zeros, the suffix 01 is 1, so the value is 4 - 1 +
  // 1 = 4. More than 30 zeros cannot be a value of these tests and would overflow the shift, so 0
  // is returned.
  int ue() {
    int zeros = 0;
    while (!overrun && u(1) == 0) ++zeros;
    return zeros > 30 ? 0 : (1 << zeros) - 1 + u(zeros);
  }
  int se() {
    // Odd code numbers are positive, even ones zero or negative: 1 gives 1, 2 gives -1, 9 gives 5
    // and 6 gives -3.
    const int k = ue();
    return (k & 1) ? (k + 1) / 2 : -(k / 2);
  }
  // The entry of `count` codes that the next bits hold; -1 when none.
  int vlc(const VlcCode* codes, int count) {
    // Tries growing lengths without moving pos until an entry matches. The codes of a table are
    // prefix-free, so the first match is the right one, and entries of length 0 can never match.
    for (int length = 1; length <= 16; ++length) {
      if (pos + length > bits.size()) break;
      int v = 0;
      for (int k = 0; k < length; ++k) v = (v << 1) | bits[pos + k];
      for (int e = 0; e < count; ++e)
        if (codes[e].length == length && codes[e].code == v) {
          pos += length;
          return e;
        }
    }
    // A failed match is reported through the same flag as a stream that is too short.
    overrun = true;
    return -1;
  }
};

// B partition prediction modes (0 L0, 1 L1, 2 Bi) of mb_type 4..21, and of
// sub_mb_type 0..12 (-1 direct) with their sub-partition counts.
constexpr int kBPairs[9][2] = {{0, 0}, {1, 1}, {0, 1}, {1, 0}, {0, 2},
                               {1, 2}, {2, 0}, {2, 1}, {2, 2}};
// Direct has -1 so that it matches neither list: such a block sends no reference index and no
// vector difference.
constexpr int kBSubPred[13] = {-1, 0, 1, 2, 0, 0, 1, 1, 2, 2, 0, 1, 2};
constexpr int kBSubParts[13] = {4, 1, 1, 1, 2, 2, 2, 2, 2, 2, 4, 4, 4};
// Counts for P sub-types 0 to 3: 8x8, 8x4, 4x8 and 4x4.
constexpr int kPSubParts[4] = {1, 2, 2, 4};

// Follows the syntax tables step by step and appends each element to out by name, so a test
// compares a whole stream with one expected list. PCM samples go to pcm instead, to keep that list
// short.
struct SyntaxReader {
  Reader r;
  Items out;
  int slice_type;
  int refs[2];
  std::vector<int> pcm;

  SyntaxReader(const Coder& c) : r(c), slice_type(c.slice.slice_type) {
    refs[0] = c.slice.listXsize[0];
    refs[1] = c.slice.listXsize[1];
  }
  void push(const std::string& name, int v) { out.push_back({name, v}); }
  // With two entries the index is a single inverted bit: 1 means index 0 and 0 means index 1.
  // Callers ask only when the list has more than one entry.
  int te(int size) { return size > 2 ? r.ue() : !r.u(1); }

  // One residual block; every test keeps nC below 2 and all levels at +-1.
  void block(const std::string& name, int max_coeff, bool chroma_dc) {
    int tc = 0, t1 = 0;
    if (chroma_dc) {
      const int e = r.vlc(&coeff_token_chroma_dc_420[0][0], 4 * 5);
      if (e < 0) return;
      // The entry number unfolds into the table's two dimensions, trailing ones by total
      // coefficients. Entry 6 is row 1, column 1: one coefficient that is a trailing one.
      t1 = e / 5, tc = e % 5;
    } else {
      const int e = r.vlc(&coeff_token_codes[0][0][0], 4 * 17);
      if (e < 0) return;
      t1 = e / 17, tc = e % 17;
    }
    // An empty block ends with its token; there are no signs or zero counts to read.
    if (tc == 0) return;
    EXPECT_EQ(tc, t1) << name << ": the reader takes trailing ones only";
    std::vector<int> levels(tc);
    // Signs arrive from the highest frequency down, so levels[0] belongs to the last coefficient
    // in scan order.
    for (int i = 0; i < tc; ++i) levels[i] = r.u(1) ? -1 : 1;
    int total_zeros = 0;
    // A full block has no room for zeros, so the stream carries no total_zeros for it.
    if (tc < max_coeff)
      total_zeros = chroma_dc ? r.vlc(total_zeros_chroma_dc_420[tc - 1], 4)
                              : r.vlc(total_zeros_codes[tc - 1], 16);
    // Position of the last coefficient in the scan. Two levels with three zeros start at 2 + 3 - 1
    // = 4; a run of 2 then puts the other level at 4 - 3 = 1, with one zero left below it.
    int position = tc + total_zeros - 1, zeros_left = total_zeros;
    for (int i = 0; i < tc; ++i) {
      push(name + "@" + std::to_string(position), levels[i]);
      int run = 0;
      // No run is sent for the final coefficient, which takes the remaining zeros, nor once the
      // zeros are used up. Seven or more zeros left share one code table.
      if (i < tc - 1 && zeros_left > 0)
        run = r.vlc(run_before_codes[std::min(zeros_left, 7) - 1], 15);
      zeros_left -= run;
      position -= 1 + run;
    }
  }

  // Bits 0 to 3 of cbp select the luma 8x8 blocks, and the value above them is 0 for no chroma, 1
  // for DC and 2 for DC and AC. Intra 16x16 has a luma DC block whatever cbp says, and its AC
  // blocks hold at most 15 levels.
  void residual(int cbp, bool i16) {
    if (i16) block("Y DC", 16, false);
    for (int b8 = 0; b8 < 4; ++b8)
      for (int b4 = 0; b4 < 4; ++b4)
        if ((cbp >> b8) & 1)
          block(std::string(i16 ? "Y AC " : "Y ") + std::to_string(b8) + "." + std::to_string(b4),
                i16 ? 15 : 16, false);
    const int chroma = cbp >> 4;
    // Both DC blocks come before any chroma AC block, so Cb and Cr have to be read in two passes.
    if (chroma & 3) {
      block("Cb DC", 4, true);
      block("Cr DC", 4, true);
    }
    if (chroma & 2)
      for (int c = 0; c < 2; ++c)
        for (int b = 0; b < 4; ++b)
          block(std::string(c ? "Cr AC " : "Cb AC ") + std::to_string(b), 15, false);
  }

  void mvd(int list) {
    const std::string name = list ? "mvd_l1" : "mvd_l0";
    // Read into variables first because the horizontal part precedes the vertical one in the
    // stream.
    const int x = r.se();
    const int y = r.se();
    push(name + " x", x);
    push(name + " y", y);
  }

  // mb_pred of inter partitions: pred[p] 0 L0, 1 L1, 2 Bi.
  void inter_pred(const std::vector<int>& pred) {
    // All indices of list 0 come first, then those of list 1, then the vectors in the same order.
    // A list with one entry sends no index, as list 1 in the B tests.
    for (int list = 0; list < 2; ++list)
      for (int p : pred)
        if (refs[list] > 1 && (p == list || p == 2))
          push(list ? "ref_idx_l1" : "ref_idx_l0", te(refs[list]));
    for (int list = 0; list < 2; ++list)
      for (int p : pred)
        if (p == list || p == 2) mvd(list);
  }

  // sub_mb_pred; returns noSubMbPartSizeLessThan8x8Flag.
  bool sub_pred(bool ref0) {
    // All four types precede the indices and vectors, since those depend on the type of each 8x8
    // block.
    int sub[4];
    for (int k = 0; k < 4; ++k) {
      sub[k] = r.ue();
      push("sub_mb_type", sub[k]);
    }
    const bool b = slice_type == B_SLICE;
    bool no_small = true;
    // The remainder keeps a misread type within the table, so a damaged stream shows up as a
    // failed comparison and not as a read outside the array.
    auto pred = [&](int k) { return b ? kBSubPred[sub[k] % 13] : 0; };
    auto parts = [&](int k) { return b ? kBSubParts[sub[k] % 13] : kPSubParts[sub[k] & 3]; };
    // A direct block is exempt although its count is 4, because direct_8x8_inference_flag is set
    // in these streams. Any other type with more than one part rules out the 8x8 transform flag.
    for (int k = 0; k < 4; ++k)
      if ((b && sub[k] == 0) ? false : parts(k) > 1) no_small = false;
    for (int list = 0; list < 2; ++list)
      for (int k = 0; k < 4; ++k)
        if (refs[list] > 1 && !ref0 && pred(k) >= 0 && (pred(k) == list || pred(k) == 2))
          push(list ? "ref_idx_l1" : "ref_idx_l0", te(refs[list]));
    for (int list = 0; list < 2; ++list)
      for (int k = 0; k < 4; ++k)
        if (pred(k) >= 0 && (pred(k) == list || pred(k) == 2))
          for (int s = 0; s < parts(k); ++s) mvd(list);
    return no_small;
  }

  void macroblock_layer() {
    const int t = r.ue();
    push("mb_type", t);
    // Intra types follow the slice's own types, so an offset is taken off: 1 for SI, 5 for P and
    // 23 for B. It stays -1 for inter macroblocks, and also for SI type 0.
    int itype = -1;   // the I-slice type of an intra macroblock
    bool si = false;  // SI: Intra_4x4 prediction, no transform size flag
    if (slice_type == I_SLICE)
      itype = t;
    else if (slice_type == SI_SLICE)
      si = t == 0, itype = t - 1;
    else if (slice_type == P_SLICE && t >= 5)
      itype = t - 5;
    else if (slice_type == B_SLICE && t >= 23)
      itype = t - 23;
    if (itype == 25) {
      int zeros = 0;
      // PCM samples start on a byte boundary. The zero bits are counted so that a test can compare
      // them with the number it worked out.
      for (; r.pos % 8; ++zeros) EXPECT_EQ(r.u(1), 0) << "pcm_alignment_zero_bit";
      push("pcm_alignment_zero_bits", zeros);
      // 256 luma samples, then 64 Cb and 64 Cr, 8 bits each. No coded block pattern or residual
      // follows, hence the return.
      for (int k = 0; k < 384; ++k) pcm.push_back(r.u(8));
      return;
    }
    const bool i16 = itype >= 1 && itype <= 24;
    const bool nxn = itype == 0;
    int cbp = 0;
    bool no_small = true;
    if (itype >= 0 || si) {
      int t8 = 0;
      // For I_NxN the flag comes before the modes because it decides how many there are, 4 or 16.
      // This relies on Transform8x8Mode being on, as the Coder sets it.
      if (nxn) {
        t8 = r.u(1);
        push("transform_size_8x8_flag", t8);
      }
      if (nxn || si)
        for (int k = 0; k < (t8 ? 4 : 16); ++k) push("intra mode", r.u(1) ? -1 : r.u(3));
      push("intra_chroma_pred_mode", r.ue());
      // Intra 16x16 sends no pattern; it is part of the type. Type 18 gives chroma (17 / 4) % 3 =
      // 1 and, being at least 13, luma 15, so cbp is 16 + 15 = 31.
      if (i16) cbp = (((itype - 1) / 4) % 3) << 4 | (itype >= 13 ? 15 : 0);
    } else if (slice_type == P_SLICE) {
      // Type 4 is P_8x8ref0, which leaves out the reference indices because they are all 0.
      if (t == 3 || t == 4)
        no_small = sub_pred(t == 4);
      else
        inter_pred(t == 0 ? std::vector<int>{0} : std::vector<int>{0, 0});
    } else if (t == 22) {
      no_small = sub_pred(false);
    } else if (t >= 1 && t <= 3) {
      inter_pred({t - 1});
    } else if (t >= 4) {
      // Two types share a pair, the even one 16x8 and the odd one 8x16. Type 12 gives (12 - 4) / 2
      // = 4, the pair {0, 2}: list 0, then both lists.
      inter_pred({kBPairs[(t - 4) / 2][0], kBPairs[(t - 4) / 2][1]});
    }
    if (!i16) {
      // The code number maps to a pattern through separate intra and inter columns. A number above
      // 47 has no entry and is taken as 0.
      const int code = r.ue();
      cbp =
          code < 48 ? cbp_pattern_of_code_num_420_422[nxn || si ? CBP_INTRA : CBP_INTER][code] : 0;
      push("coded_block_pattern", cbp);
      // Every type but I_NxN, SI included (H.264 7.3.5).
      if ((cbp & 15) && !nxn && no_small) push("transform_size_8x8_flag", r.u(1));
    }
    // The QP delta is sent when there is residual, and for intra 16x16 even when cbp is 0, because
    // its DC block is there in any case.
    if (cbp > 0 || i16) {
      push("mb_qp_delta", r.se());
      residual(cbp, i16);
    }
  }

  Items slice_data(int mb_count) {
    int addr = 0;
    while (addr < mb_count && r.more() && !r.overrun) {
      if (slice_type != I_SLICE && slice_type != SI_SLICE) {
        const int run = r.ue();
        push("mb_skip_run", run);
        addr += run;
        if (addr >= mb_count || !r.more()) break;
      }
      macroblock_layer();
      ++addr;
    }
    // Both checks are needed: the first catches a stream that is too short or unreadable, the
    // second bits that no element accounts for.
    EXPECT_FALSE(r.overrun);
    EXPECT_FALSE(r.more()) << "bits left after the slice data";
    return out;
  }
};

Items modes(const std::vector<int>& m) {
  Items out;
  for (int v : m) out.push_back({"intra mode", v});
  return out;
}
Items concat(std::initializer_list<Items> parts) {
  Items out;
  for (const Items& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// --- Code tables ---

struct TypeCase {
  int slice_type;
  int mb_type;
  int pdir0, pdir3;
  int i16_offset;
  int expected;
};

TEST(MbTypeCode, FollowsTheTablesOfEachSliceType) {
  const TypeCase cases[] = {
      // I
      {I_SLICE, MB_I4x4, 0, 0, 0, 0},
      {I_SLICE, MB_I8x8, 0, 0, 0, 0},
      {I_SLICE, MB_I16x16, 0, 0, 7, 7},
      {I_SLICE, MB_I16x16, 0, 0, 24, 24},
      {I_SLICE, MB_IPCM, 0, 0, 0, 25},
      // SI
      {SI_SLICE, MB_SI4x4, 0, 0, 0, 0},
      {SI_SLICE, MB_I4x4, 0, 0, 0, 1},
      {SI_SLICE, MB_I16x16, 0, 0, 3, 4},
      {SI_SLICE, MB_IPCM, 0, 0, 0, 26},
      // P (1 + mb_type, 0 the skip)
      {P_SLICE, MB_COPY, 0, 0, 0, 0},
      {P_SLICE, MB_16x16, 0, 0, 0, 1},
      {P_SLICE, MB_16x8, 0, 0, 0, 2},
      {P_SLICE, MB_8x16, 0, 0, 0, 3},
      {P_SLICE, MB_I4x4, 0, 0, 0, 6},
      {P_SLICE, MB_I8x8, 0, 0, 0, 6},
      {P_SLICE, MB_I16x16, 0, 0, 1, 7},
      {P_SLICE, MB_IPCM, 0, 0, 0, 31},
      {P_SLICE, MB_VSP, 0, 0, 0, 0},
      {SP_SLICE, MB_VSP, 0, 0, 0, 15},
      {SP_SLICE, MB_16x8, 0, 0, 0, 2},
      // B
      {B_SLICE, MB_COPY, 0, 0, 0, 0},
      {B_SLICE, MB_16x16, 0, 0, 0, 1},
      {B_SLICE, MB_16x16, 1, 0, 0, 2},
      {B_SLICE, MB_16x16, 2, 0, 0, 3},
      {B_SLICE, MB_P8x8, 0, 0, 0, 22},
      {B_SLICE, MB_I4x4, 0, 0, 0, 23},
      {B_SLICE, MB_I16x16, 0, 0, 12, 35},
      {B_SLICE, MB_IPCM, 0, 0, 0, 48},
      {B_SLICE, MB_VSP, 0, 0, 0, 0},
      {B_SLICE, MB_DEPTH_INTRA_SKIP, 0, 0, 0, 16},
  };
  for (const TypeCase& c : cases) {
    Coder coder(1, 1, c.slice_type);
    Macroblock* mb = coder.mb(0);
    mb->mb_type = (int16_t)c.mb_type;
    mb->i16_offset = (int16_t)c.i16_offset;
    // The first direction goes to all four blocks and block 3 is then set by itself, so a 16x8 or
    // 8x16 type would see its two partitions.
    coder.set_all_b8(0, c.mb_type, c.pdir0);
    mb->b8[3].pdir = (int8_t)c.pdir3;
    EXPECT_EQ(get_mb_type_code(mb), c.expected)
        << "slice type " << c.slice_type << ", mb_type " << c.mb_type;
  }
}

TEST(MbTypeCode, B16x8And8x16FollowTable714) {
  // B_L0_L0, B_L1_L1, B_L0_L1, B_L1_L0, B_L0_Bi, B_L1_Bi, B_Bi_L0, B_Bi_L1, B_Bi_Bi
  // are 4/5, 6/7, ..., 20/21 (16x8 / 8x16).
  Coder coder(1, 1, B_SLICE);
  Macroblock* mb = coder.mb(0);
  for (int k = 0; k < 9; ++k)
    for (int type : {MB_16x8, MB_8x16}) {
      // Blocks 0 and 3 lie in different partitions for both shapes, the upper and lower half or
      // the left and right half, so setting these two is enough for the pair.
      mb->mb_type = (int16_t)type;
      mb->b8[0].pdir = (int8_t)kBPairs[k][0];
      mb->b8[3].pdir = (int8_t)kBPairs[k][1];
      EXPECT_EQ(get_mb_type_code(mb), 4 + 2 * k + (type == MB_8x16)) << k;
    }
}

TEST(MbTypeCode, P8x8WithAllReferencesZeroIsP8x8Ref0UnderCavlcOnly) {
  for (int symbol_mode : {0, 1}) {
    Coder coder(1, 1, P_SLICE, symbol_mode);
    Macroblock* mb = coder.mb(0);
    mb->mb_type = MB_P8x8;
    // Both symbol modes see the same motion. CAVLC uses type 5 to save the four indices, while
    // CABAC keeps type 4.
    coder.set_motion(0, 0, 0, 4, 4, 0, 0, Mv{1, 1});
    EXPECT_EQ(mb_refs_all_zero(mb), 1);
    EXPECT_EQ(get_mb_type_code(mb), symbol_mode ? 4 : 5);
    // One 4x4 block with another reference is enough to lose the short form.
    coder.set_motion(0, 3, 3, 1, 1, 0, 1, Mv{1, 1});
    EXPECT_EQ(mb_refs_all_zero(mb), 0);
    EXPECT_EQ(get_mb_type_code(mb), 4);
  }
}

TEST(MbTypeCode, TypesWithoutCodeEndTheRun) {
  Coder coder(1, 1, I_SLICE);
  Macroblock* mb = coder.mb(0);
  mb->mb_type = MB_P8x8;
  // A process exit status keeps the low 8 bits, so code 600 arrives as 88. The call runs in a
  // child process, which lets the test go on after it.
  EXPECT_EXIT(get_mb_type_code(mb), ExitedWithCode(600 & 255), "has no code in slice type 2");
  Coder b(1, 1, B_SLICE);
  b.mb(0)->mb_type = MB_16x8;
  // Direction 3 is outside 0 to 2, so no pair of the 16x8 types fits.
  b.set_all_b8(0, MB_16x8, 3);
  EXPECT_EXIT(get_mb_type_code(b.mb(0)), ExitedWithCode(600 & 255), "prediction directions");
}

TEST(SubMbTypeCode, FollowsTables717And718) {
  Coder p(1, 1, P_SLICE), b(1, 1, B_SLICE);
  // P: P_L0_8x8, P_L0_8x4, P_L0_4x8, P_L0_4x4.
  for (int mode = 4; mode <= 7; ++mode)
    EXPECT_EQ(get_sub_mb_type_code(&p.slice, mode, 0), mode - 4);
  // B: direct 0; then by block mode and direction (L0, L1, Bi).
  EXPECT_EQ(get_sub_mb_type_code(&b.slice, 0, 2), 0);
  // Rows are the block modes 8x8, 8x4, 4x8 and 4x4, columns the directions. The 8x4 and 4x8 types
  // alternate in the numbering, which gives 4, 6, 8 and 5, 7, 9.
  const int expected[4][3] = {{1, 2, 3}, {4, 6, 8}, {5, 7, 9}, {10, 11, 12}};
  for (int mode = 4; mode <= 7; ++mode)
    for (int dir = 0; dir < 3; ++dir)
      EXPECT_EQ(get_sub_mb_type_code(&b.slice, mode, dir), expected[mode - 4][dir]) << mode << dir;
  EXPECT_EXIT(get_sub_mb_type_code(&p.slice, 0, 0), ExitedWithCode(600 & 255), "block mode 0");
  EXPECT_EXIT(get_sub_mb_type_code(&b.slice, 5, -1), ExitedWithCode(600 & 255), "direction -1");
}

// --- Whole macroblocks under CAVLC, read back ---

TEST(MacroblockLayerCavlc, ISliceReadsBack) {
  // The four macroblocks are written one after the other into the same stream, so a wrong length
  // in one shifts everything the reader sees after it.
  Coder c(2, 2, I_SLICE);
  // 0: intra 4x4, no residual.
  Macroblock* mb = c.mb(0);
  mb->mb_type = MB_I4x4;
  const std::vector<int> m4 = {-1, 0, 7, -1, 1, 2, 3, 4, 5, 6, -1, -1, 0, 0, 7, 7};
  for (int k = 0; k < 16; ++k) mb->coded_intra4x4_modes[k] = (int8_t)m4[k];
  mb->chroma_intra_mode = 1;
  int total = c.emit(0);
  EXPECT_EQ(mb->is_intra_mb, 1);
  EXPECT_EQ(mb->bits_header, 1 + 1);  // mb_type ue(0), transform_size_8x8_flag
  EXPECT_EQ(mb->b8[3].mode, 11);      // intra 4x4 blocks for the coefficient writers
  // 1: intra 16x16, DC prediction, no AC, one DC level; QP 30 after 28.
  mb = c.mb(1);
  mb->mb_type = MB_I16x16;
  // Offset 3 is prediction mode 2 plus 1, with no chroma and no luma AC, and becomes mb_type 3
  // directly.
  mb->i16_offset = 3;
  mb->i16_mode = 2;
  mb->chroma_intra_mode = 0;
  mb->qp = 30;
  clear_lists(c);
  set_list(c.slice.dc_coeff_lists[0], {-1}, {0});
  int texture = 0;
  total += c.emit(1, &texture);
  // se(2) is code number 3, 00100. The DC block is the token 01 for one trailing one, the sign bit
  // 1 for -1, and 1 for no zeros before it.
  EXPECT_EQ(texture, 5 + 4);  // mb_qp_delta se(2), then the DC block 01 1 1
  // 2: intra 8x8 with one level in 8x8 block 0; QP 29 after 30.
  mb = c.mb(2);
  mb->mb_type = MB_I8x8;
  mb->luma_transform_size_8x8_flag = 1;
  const int m8[4] = {-1, 3, -1, 7};
  // The array is indexed by 4x4 block, so the mode of 8x8 block k is found at 4 * k.
  for (int k = 0; k < 4; ++k) mb->coded_intra8x8_modes[4 * k] = (int8_t)m8[k];
  mb->chroma_intra_mode = 2;
  mb->cbp = 1;
  mb->qp = 29;
  // The macroblock before was coded at QP 30 while the fixture starts all at 28; with this value
  // the delta is 29 - 30 = -1.
  mb->prev_qp = 30;
  for (int k = 0; k < 4; ++k) mb->b8[k].mode = 13;
  clear_lists(c);
  set_list(c.slice.coeff_lists[0][0], {1}, {0});
  total += c.emit(2);
  // The returned lengths must add up to the stream length. This is checked before the PCM
  // macroblock, whose return value leaves out its alignment bits.
  EXPECT_EQ(total, c.bit_count());
  // 3: PCM.
  mb = c.mb(3);
  mb->mb_type = MB_IPCM;
  // Macroblock 3 is at column 1, row 1, so its luma starts at (16, 16). The ramp 0 to 255 gives
  // each sample the value of its own index, which exposes a wrong scan order.
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) c.recon.imgY[16 + j][16 + i] = (imgpel)(j * 16 + i);
  for (int uv = 0; uv < 2; ++uv)
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i) c.recon.imgUV[uv][8 + j][8 + i] = (imgpel)(100 * uv + 8 * j + i);
  const int pcm_bits = c.emit(3);
  // mb_type takes 9 bits and the zeros fill up the byte. The outer remainder turns 8 into 0 when
  // the stream is already aligned.
  const int alignment = (8 - (total + 9) % 8) % 8;
  EXPECT_EQ(pcm_bits, 9 + 384 * 8);  // mb_type ue(25), then the samples

  SyntaxReader reader(c);
  const Items items = reader.slice_data(4);
  const Items expected = concat({
      {{"mb_type", 0}, {"transform_size_8x8_flag", 0}},
      modes(m4),
      {{"intra_chroma_pred_mode", 1}, {"coded_block_pattern", 0}},
      {{"mb_type", 3}, {"intra_chroma_pred_mode", 0}, {"mb_qp_delta", 2}, {"Y DC@0", -1}},
      {{"mb_type", 0}, {"transform_size_8x8_flag", 1}},
      modes({-1, 3, -1, 7}),
      {{"intra_chroma_pred_mode", 2},
       {"coded_block_pattern", 1},
       {"mb_qp_delta", -1},
       {"Y 0.0@0", 1}},
      {{"mb_type", 25}, {"pcm_alignment_zero_bits", alignment}},
  });
  EXPECT_EQ(items, expected);
  ASSERT_EQ(reader.pcm.size(), 384u);
  for (int k = 0; k < 256; ++k) EXPECT_EQ(reader.pcm[k], k);  // 0 stays 0 in High profiles
  for (int k = 0; k < 128; ++k) EXPECT_EQ(reader.pcm[256 + k], 100 * (k / 64) + k % 64);
  // The alignment bits are counted with the luma samples, although emit left them out of its
  // return value.
  EXPECT_EQ(mb->bits_luma_coeff, alignment + 256 * 8);
  EXPECT_EQ(mb->bits_chroma_coeff, 128 * 8);
  // Neighbours see 16 coefficients in every block of a PCM macroblock.
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < 6; ++y) EXPECT_EQ(c.vid->nonzero_counts[3][x][y], 16);
}

TEST(MacroblockLayerCavlc, PSliceReadsBack) {
  Coder c(3, 2, P_SLICE);
  // 0: skipped (P_Skip motion: reference 0, zero vector).
  c.mb(0)->mb_type = MB_COPY;
  c.set_motion(0, 0, 0, 4, 4, 0, 0, Mv{0, 0});
  // A skipped macroblock writes nothing by itself; it adds to skip_run, which goes out in front of
  // the next coded macroblock.
  EXPECT_EQ(c.emit(0), 0);
  EXPECT_EQ(c.vid->skip_run, 1);
  // 1: 16x16 from reference 1; A is the skipped macroblock, B and C are missing.
  Macroblock* mb = c.mb(1);
  mb->mb_type = MB_16x16;
  c.set_all_b8(1, 1, 0);
  c.set_motion(1, 0, 0, 4, 4, 0, 1, Mv{5, -3});
  c.emit(1);
  EXPECT_EQ(c.vid->skip_run, 0);
  EXPECT_EQ(mb->mvd[0][3][3][0], 5);
  // te(1) is a single bit. se(5) is code number 9 with 3 + 4 = 7 bits and se(-3) is code number 6
  // with 2 + 3 = 5 bits.
  EXPECT_EQ(mb->bits_motion, 1 + 7 + 5);  // ref_idx te(1), se(5), se(-3)
  // 2: 16x8, upper from reference 0, lower from reference 1.
  c.mb(2)->mb_type = MB_16x8;
  c.set_all_b8(2, 2, 0);
  c.set_motion(2, 0, 0, 4, 2, 0, 0, Mv{4, 4});
  // The lower half is predicted from the left macroblock, whose vector is (5, -3) with the same
  // reference, so the difference is (-2 - 5, 6 + 3) = (-7, 9).
  c.set_motion(2, 0, 2, 4, 2, 0, 1, Mv{-2, 6});
  c.emit(2);
  // 3: 8x8 partitions 8x8, 8x4, 4x8, 4x4, all from reference 0 (P_8x8ref0).
  mb = c.mb(3);
  mb->mb_type = MB_P8x8;
  for (int k = 0; k < 4; ++k) c.set_b8(3, k, 4 + k, 0);
  c.set_motion(3, 0, 0, 4, 4, 0, 0, Mv{2, 0});
  // The last 8x8 block is split into 4x4, and two of its blocks get their own vectors. At column
  // 3, row 2 the prediction is (2, 0), which gives the difference (4, 2); the one below it gives
  // (0, 4) - (2, 0) = (-2, 4).
  c.set_motion(3, 3, 2, 1, 1, 0, 0, Mv{6, 2});
  c.set_motion(3, 3, 3, 1, 1, 0, 0, Mv{0, 4});
  c.emit(3);
  EXPECT_EQ(mb->no_sub8x8_partition, 0);
  // 4: intra 4x4 in a P slice.
  mb = c.mb(4);
  mb->mb_type = MB_I4x4;
  c.emit(4);
  // 5: skipped, the last macroblock: the run goes out with it.
  c.mb(5)->mb_type = MB_COPY;
  c.set_motion(5, 0, 0, 4, 4, 0, 0, Mv{0, 0});
  // No coded macroblock follows to carry the run, so the last one has to write it: ue(1) is 010.
  // Without this the reader would find too few macroblocks.
  EXPECT_EQ(c.emit(5), 1 + 2);  // ue(1)
  EXPECT_EQ(c.vid->skip_run, 0);

  SyntaxReader reader(c);
  const Items expected = concat({
      {{"mb_skip_run", 1},
       {"mb_type", 0},
       {"ref_idx_l0", 1},
       {"mvd_l0 x", 5},
       {"mvd_l0 y", -3},
       {"coded_block_pattern", 0}},
      // Upper: A only (5,-3); lower: A holds reference 1 (directional rule).
      {{"mb_skip_run", 0},
       {"mb_type", 1},
       {"ref_idx_l0", 0},
       {"ref_idx_l0", 1},
       {"mvd_l0 x", -1},
       {"mvd_l0 y", 7},
       {"mvd_l0 x", -7},
       {"mvd_l0 y", 9},
       {"coded_block_pattern", 0}},
      {{"mb_skip_run", 0},
       {"mb_type", 4},
       {"sub_mb_type", 0},
       {"sub_mb_type", 1},
       {"sub_mb_type", 2},
       {"sub_mb_type", 3},
       // 8x8; 8x4 (C of the upper half is the macroblock up-right, reference 1);
       // 4x8; 4x4 (C of the right column replaced by D).
       {"mvd_l0 x", 2},
       {"mvd_l0 y", 0},
       {"mvd_l0 x", 0},
       {"mvd_l0 y", 0},
       {"mvd_l0 x", 0},
       {"mvd_l0 y", 0},
       {"mvd_l0 x", 0},
       {"mvd_l0 y", 0},
       {"mvd_l0 x", 0},
       {"mvd_l0 y", 0},
       {"mvd_l0 x", 0},
       {"mvd_l0 y", 0},
       {"mvd_l0 x", 4},
       {"mvd_l0 y", 2},
       {"mvd_l0 x", 0},
       {"mvd_l0 y", 0},
       {"mvd_l0 x", -2},
       {"mvd_l0 y", 4},
       {"coded_block_pattern", 0}},
      {{"mb_skip_run", 0}, {"mb_type", 5}, {"transform_size_8x8_flag", 0}},
      modes(std::vector<int>(16, -1)),
      {{"intra_chroma_pred_mode", 0}, {"coded_block_pattern", 0}, {"mb_skip_run", 1}},
  });
  EXPECT_EQ(reader.slice_data(6), expected);
}

TEST(MacroblockLayerCavlc, BSliceReadsBack) {
  Coder c(4, 1, B_SLICE);
  // 0: skipped.
  c.mb(0)->mb_type = MB_COPY;
  // Block mode 0 with direction 2 is direct from both lists. With no residual the macroblock is
  // skipped and just counts towards the run.
  c.set_all_b8(0, 0, 2);
  c.set_motion(0, 0, 0, 4, 4, 0, 0, Mv{0, 0});
  c.set_motion(0, 0, 0, 4, 4, 1, 0, Mv{0, 0});
  c.emit(0);
  // 1: direct with a luma level: mb_type 0, the transform size flag with
  // direct_8x8_inference.
  Macroblock* mb = c.mb(1);
  mb->mb_type = MB_COPY;
  c.set_all_b8(1, 0, 2);
  c.set_motion(1, 0, 0, 4, 4, 0, 0, Mv{1, 1});
  c.set_motion(1, 0, 0, 4, 4, 1, 0, Mv{-1, -1});
  // The pattern is what separates this macroblock from the skipped one before it: with residual,
  // type 0 has to be written.
  mb->cbp = 1;
  clear_lists(c);
  set_list(c.slice.coeff_lists[0][0], {1}, {0});
  c.emit(1);
  EXPECT_EQ(mb->no_sub8x8_partition, 1);
  // 2: 16x8, upper list 0, lower both lists (B_L0_Bi_16x8).
  c.mb(2)->mb_type = MB_16x8;
  c.set_b8(2, 0, 2, 0);
  c.set_b8(2, 1, 2, 0);
  c.set_b8(2, 2, 2, 2);
  c.set_b8(2, 3, 2, 2);
  c.set_motion(2, 0, 0, 4, 2, 0, 0, Mv{3, 3});
  c.set_motion(2, 0, 2, 4, 2, 0, 1, Mv{0, 5});
  // List 1 has a single entry, so its index 0 is not sent. The left macroblock holds (-1, -1) for
  // the same reference, so the difference is (5, -3).
  c.set_motion(2, 0, 2, 4, 2, 1, 0, Mv{4, -4});
  clear_lists(c);
  c.emit(2);
  // 3: B_8x8: direct, L1 8x8, Bi 8x4, L0 4x4.
  mb = c.mb(3);
  mb->mb_type = MB_P8x8;
  // Modes and directions 0/2, 4/1, 5/2 and 7/0 become the sub-types 0, 2, 8 and 10. List 0 then
  // carries 2 + 4 vectors and list 1 carries 1 + 2; the direct block adds none.
  c.set_b8(3, 0, 0, 2);
  c.set_b8(3, 1, 4, 1);
  c.set_b8(3, 2, 5, 2);
  c.set_b8(3, 3, 7, 0);
  c.set_motion(3, 0, 0, 2, 2, 0, 0, Mv{0, 0});
  c.set_motion(3, 0, 0, 2, 2, 1, 0, Mv{0, 0});
  c.set_motion(3, 2, 0, 2, 2, 1, 0, Mv{2, 2});
  c.set_motion(3, 0, 2, 2, 2, 0, 1, Mv{1, 0});
  c.set_motion(3, 0, 2, 2, 2, 1, 0, Mv{0, 1});
  c.set_motion(3, 2, 2, 2, 2, 0, 0, Mv{0, 0});
  c.set_motion(3, 3, 3, 1, 1, 0, 0, Mv{3, -1});
  c.emit(3);
  EXPECT_EQ(mb->no_sub8x8_partition, 0);

  SyntaxReader reader(c);
  const Items expected = concat({
      {{"mb_skip_run", 1},
       {"mb_type", 0},
       {"coded_block_pattern", 1},
       {"transform_size_8x8_flag", 0},
       {"mb_qp_delta", 0},
       {"Y 0.0@0", 1}},
      // ref_idx L0 of both halves, L1 has one entry; mvd L0 of both, L1 of the lower.
      {{"mb_skip_run", 0},
       {"mb_type", 12},
       {"ref_idx_l0", 0},
       {"ref_idx_l0", 1},
       {"mvd_l0 x", 2},
       {"mvd_l0 y", 2},
       {"mvd_l0 x", -1},
       {"mvd_l0 y", 4},
       {"mvd_l1 x", 5},
       {"mvd_l1 y", -3},
       {"coded_block_pattern", 0}},
      {{"mb_skip_run", 0}, {"mb_type", 22},     {"sub_mb_type", 0},        {"sub_mb_type", 2},
       {"sub_mb_type", 8}, {"sub_mb_type", 10}, {"ref_idx_l0", 1},         {"ref_idx_l0", 0},
       {"mvd_l0 x", 1},    {"mvd_l0 y", -5},    {"mvd_l0 x", 1},           {"mvd_l0 y", -5},
       {"mvd_l0 x", 0},    {"mvd_l0 y", 0},     {"mvd_l0 x", 0},           {"mvd_l0 y", 0},
       {"mvd_l0 x", 0},    {"mvd_l0 y", 0},     {"mvd_l0 x", 3},           {"mvd_l0 y", -1},
       {"mvd_l1 x", 2},    {"mvd_l1 y", 2},     {"mvd_l1 x", -2},          {"mvd_l1 y", 1},
       {"mvd_l1 x", -4},   {"mvd_l1 y", 5},     {"coded_block_pattern", 0}},
  });
  EXPECT_EQ(reader.slice_data(4), expected);
}

// SI macroblocks carry the intra 4x4 modes of their Intra_4x4 prediction
// and take the intra coded_block_pattern table; as mb_type is not I_NxN the
// transform size flag follows a pattern with luma.
TEST(MacroblockLayerCavlc, SiSliceReadsBack) {
  Coder c(2, 1, SI_SLICE);
  Macroblock* mb = c.mb(0);
  mb->mb_type = MB_SI4x4;
  const std::vector<int> m4 = {0, -1, 1, 2, -1, 3, 4, 5, 6, 7, -1, 0, 1, -1, 2, 3};
  for (int k = 0; k < 16; ++k) mb->coded_intra4x4_modes[k] = (int8_t)m4[k];
  mb->chroma_intra_mode = 3;
  mb->cbp = 2;
  clear_lists(c);
  // Block 2 of 8x8 block 1, the one that bit 1 of cbp selects, so the reader must name it "Y 1.2"
  // at position 0.
  set_list(c.slice.coeff_lists[1][2], {-1}, {0});
  c.emit(0);
  EXPECT_EQ(mb->is_intra_mb, 1);
  // 4 modes -1 and 12 others; three empty blocks and one with a trailing one.
  EXPECT_EQ(mb->bits_luma_coeff, 4 + 12 * 4 + 3 + 4);
  // An intra 4x4 macroblock of an SI slice is mb_type 1.
  mb = c.mb(1);
  mb->mb_type = MB_I4x4;
  c.emit(1);

  SyntaxReader reader(c);
  const Items expected = concat({
      {{"mb_type", 0}},
      modes(m4),
      {{"intra_chroma_pred_mode", 3},
       {"coded_block_pattern", 2},
       {"transform_size_8x8_flag", 0},
       {"mb_qp_delta", 0},
       {"Y 1.2@0", -1}},
      {{"mb_type", 1}, {"transform_size_8x8_flag", 0}},
      modes(std::vector<int>(16, -1)),
      {{"intra_chroma_pred_mode", 0}, {"coded_block_pattern", 0}},
  });
  EXPECT_EQ(reader.slice_data(2), expected);
}

// Runs of three skipped macroblocks before a coded one and at the end of the
// picture; the PCM samples after the run and mb_type start on a byte.
TEST(MacroblockLayerCavlc, SkipRunsAroundAPcmMacroblock) {
  Coder c(7, 1, P_SLICE);
  for (int addr = 0; addr < 7; ++addr) c.mb(addr)->mb_type = MB_COPY;
  c.mb(3)->mb_type = MB_IPCM;
  // Macroblock 3 starts at column 48. A diagonal of 1 to 16 is enough to show a swapped or shifted
  // scan: sample (j, j) must come back at index 17 * j.
  for (int j = 0; j < 16; ++j) c.recon.imgY[j][48 + j] = (imgpel)(j + 1);
  for (int addr = 0; addr < 3; ++addr) EXPECT_EQ(c.emit(addr), 0) << addr;
  EXPECT_EQ(c.vid->skip_run, 3);
  // ue(3) takes 5 bits and ue(30) takes 9. That makes 14, so 2 zero bits come before the samples;
  // they are read back below but are not in this total.
  EXPECT_EQ(c.emit(3), 5 + 9 + 384 * 8);  // ue(3), ue(30), the samples
  for (int addr = 4; addr < 6; ++addr) EXPECT_EQ(c.emit(addr), 0) << addr;
  EXPECT_EQ(c.emit(6), 5);  // ue(3)
  EXPECT_EQ(c.vid->skip_run, 0);

  SyntaxReader reader(c);
  EXPECT_EQ(reader.slice_data(7), (Items{{"mb_skip_run", 3},
                                         {"mb_type", 30},
                                         {"pcm_alignment_zero_bits", 2},
                                         {"mb_skip_run", 3}}));
  ASSERT_EQ(reader.pcm.size(), 384u);
  for (int j = 0; j < 16; ++j) EXPECT_EQ(reader.pcm[17 * j], j + 1) << j;
}

TEST(MacroblockLayerCavlc, SkippedMacroblocksClearTheirCounts) {
  Coder c(2, 1, P_SLICE);
  // Counts left over from an earlier use would mislead the neighbours, which choose their
  // coefficient token table from them.
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < 6; ++y) c.vid->nonzero_counts[0][x][y] = 3;
  c.mb(0)->mb_type = MB_COPY;
  c.emit(0);
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < 6; ++y) EXPECT_EQ(c.vid->nonzero_counts[0][x][y], 0);
  EXPECT_EQ(c.mb(0)->skip_flag, 1);
  // The run is still pending: macroblock 1 has not been coded, so nothing has reached the stream.
  EXPECT_EQ(c.bit_count(), 0);
}

// --- PCM ---

TEST(PcmMacroblock, MainProfileRaisesZeroSamplesInStreamAndReconstruction) {
  // Profile 77 does not allow a PCM sample of 0, profile 100 does. Raising the reconstruction
  // together with the stream keeps the encoder's reference equal to what a decoder gets.
  for (int profile : {77, 100}) {
    Coder c(1, 1, I_SLICE, 0, profile);
    c.mb(0)->mb_type = MB_IPCM;
    c.recon.imgY[5][7] = 0;
    c.recon.imgY[0][0] = 9;
    c.recon.imgUV[1][7][7] = 0;
    c.emit(0);
    const int low = profile == 77 ? 1 : 0;
    EXPECT_EQ(c.recon.imgY[5][7], low);
    EXPECT_EQ(c.recon.imgY[0][0], 9);
    EXPECT_EQ(c.recon.imgUV[1][7][7], low);
    SyntaxReader reader(c);
    reader.slice_data(1);
    ASSERT_EQ(reader.pcm.size(), 384u);
    EXPECT_EQ(reader.pcm[5 * 16 + 7], low);
    EXPECT_EQ(reader.pcm[0], 9);
    // Cr starts after 256 luma and 64 Cb samples, and its row 7, column 7 is sample 63.
    EXPECT_EQ(reader.pcm[256 + 64 + 63], low);
  }
}

TEST(PcmMacroblock, OnAByteBoundaryWritesNoAlignmentBits) {
  Coder c(1, 1, I_SLICE);
  // 7 + 9 = 16 bits, so the formula for the padding has to give 0 here and not a whole byte.
  write_bits_element(7, "filler", 0, &c.bs);  // with ue(25) the samples start at bit 16
  c.mb(0)->mb_type = MB_IPCM;
  c.emit(0);
  EXPECT_EQ(c.bit_count(), 16 + 384 * 8);
  EXPECT_EQ(c.mb(0)->bits_luma_coeff, 256 * 8);
}

// --- Motion ---

TEST(MotionWriters, TrialWritesTakeTheTrialVectors) {
  Coder c(2, 1, B_SLICE);
  // all_mv is indexed by list, reference, block mode and the 4x4 row and column; bipred_mv has one
  // more index in front for the iteration.
  get_mem5Dmv(&c.slice.all_mv, 2, 2, NUM_ME_BLOCK_TYPES, 4, 4);
  get_mem6Dmv(&c.slice.bipred_mv, 2, 2, 2, NUM_ME_BLOCK_TYPES, 4, 4);
  Macroblock* mb = c.mb(0);
  mb->mb_type = MB_16x16;
  c.set_b8(0, 0, 1, 0);
  c.set_motion(0, 0, 0, 4, 4, 0, 1, Mv{50, 50});  // the motion record: not read by a trial
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      c.slice.all_mv[0][1][1][j][i] = Mv{7, -2};
      c.slice.all_mv[0][0][1][j][i] = Mv{3, 3};
      c.slice.bipred_mv[1][0][0][1][j][i] = Mv{-4, 9};
    }
  mb->final_write = 0;
  // The macroblock has no neighbours, so the prediction is zero and the difference equals the
  // vector. (7, -2) can only come from the trial array, as the record holds (50, 50).
  write_block_mvd(mb, 0, 0, 4, 4, 1, 0, 1, 0);
  EXPECT_EQ(mb->mvd[0][2][1][0], 7);
  EXPECT_EQ(mb->mvd[0][2][1][1], -2);
  // Second bi-predictive iteration, reference 0: its vector set when the
  // search is allowed for the block mode, else the plain trial vectors.
  c.inp->BiPredMotionEstimation = 1;
  c.inp->BiPredSearch16x16 = 1;
  // The last argument 2 asks for the second iteration, which is index 1 of bipred_mv. The same
  // call with the 16x16 search switched off must fall back to all_mv, reference 0, giving 3.
  write_block_mvd(mb, 0, 0, 4, 4, 0, 0, 1, 2);
  EXPECT_EQ(mb->mvd[0][0][0][0], -4);
  c.inp->BiPredSearch16x16 = 0;
  write_block_mvd(mb, 0, 0, 4, 4, 0, 0, 1, 2);
  EXPECT_EQ(mb->mvd[0][0][0][0], 3);
  // The final write reads the motion records.
  mb->final_write = 1;
  // The same arguments as the first call: final_write alone moves the source to the motion record.
  write_block_mvd(mb, 0, 0, 4, 4, 1, 0, 1, 0);
  EXPECT_EQ(mb->mvd[0][3][3][0], 50);
}

TEST(MotionWriters, ViewSynthesisReferenceWritesItsIndexButNoMvd) {
  Coder c(1, 1, P_SLICE);
  // Reference 1 is the synthesized one and the partition uses it. The index still has to be sent,
  // since it is what selects that picture.
  c.refs[1].is_synthesized = 1;
  Macroblock* mb = c.mb(0);
  mb->mb_type = MB_16x16;
  c.set_all_b8(0, 1, 0);
  c.set_motion(0, 0, 0, 4, 4, 0, 1, Mv{4, 4});
  mb->final_write = 1;
  EXPECT_EQ(write_motion_info_p(mb), 1);  // ref_idx te(1)
  EXPECT_EQ(c.bit_count(), 1);
  EXPECT_EQ(mb->bits_motion, 1);
}

TEST(MotionWriters, FieldMacroblocksUseTheirFieldListWriter) {
  Coder c(1, 1, P_SLICE, 1);
  Macroblock* mb = c.mb(0);
  mb->field_list_offset = 2;
  // The offset 2 is added to list 0, so the call reaches the writer of list 2. Block position (2,
  // 2) is passed on in samples, as (8, 8).
  EXPECT_EQ(write_block_ref_idx(mb, 2, 2, 0, 1), 1);
  EXPECT_EQ(logged, (std::vector<Logged>{{"ref list 2", 1, 0}}));
  EXPECT_EQ(mb->syntax_block_x, 8);
  EXPECT_EQ(mb->syntax_block_y, 8);
}

// --- Element order under CABAC ---

TEST(MacroblockLayerCabac, PSkipFlagsAndViewSynthesis) {
  Coder c(2, 2, P_SLICE, 1);
  c.slice.vsp_available = 1;
  // Not both neighbours view-synthesis: skip flag first, then the flag.
  Macroblock* mb = c.mb(1);
  mb->mb_type = MB_16x16;
  c.set_all_b8(1, 1, 0);
  c.set_motion(1, 0, 0, 4, 4, 0, 0, Mv{1, 0});
  c.emit(1);
  // A vector difference is logged twice, and the second value tells the parts apart: 0 for
  // horizontal, 2 for vertical. With an empty pattern neither the transform size flag nor the QP
  // delta appears.
  EXPECT_EQ(logged, (std::vector<Logged>{{"skip", 1, 0},
                                         {"vsp", 0, 0},
                                         {"mb_type", 1, 0},
                                         {"ref", 0, 0},
                                         {"mvd", 1, 0},
                                         {"mvd", 0, 2},
                                         {"cbp", 0, 0},
                                         {"levels", 0, 0}}));
  // Skip flag, view-synthesis flag and mb_type make the header; the index and the two vector parts
  // make the motion count.
  EXPECT_EQ(mb->bits_header, 3);
  EXPECT_EQ(mb->bits_motion, 3);
  // Both neighbours carry the flag: the flag comes first; a view-synthesis
  // skip writes nothing more.
  mb = c.mb(3);
  // In a 2 x 2 picture macroblock 3 is the one with both a left and an upper neighbour; the
  // pointers are used right after this.
  ASSERT_TRUE(mb->mb_left && mb->mb_up);
  mb->mb_left->vsp_flag = mb->mb_up->vsp_flag = 1;
  mb->mb_type = MB_VSP;
  logged.clear();
  c.emit(3);
  EXPECT_EQ(logged, (std::vector<Logged>{{"vsp", 1, 0}}));
  EXPECT_EQ(mb->vsp_flag, 1);
  // A skip under the same neighbours: flag 0, then the skip flag.
  mb->mb_left->vsp_flag = mb->mb_up->vsp_flag = 1;
  mb->mb_type = MB_COPY;
  logged.clear();
  c.emit(3);
  EXPECT_EQ(logged, (std::vector<Logged>{{"vsp", 0, 0}, {"skip", 0, 0}}));
}

TEST(MacroblockLayerCabac, BDirectWithResidualWritesTypeZeroAndTheDirectFlag) {
  Coder c(1, 1, B_SLICE, 1);
  c.slice.vsp_available = 1;
  Macroblock* mb = c.mb(0);
  mb->mb_type = MB_COPY;
  mb->cbp = 3;
  c.set_all_b8(0, 0, 2);
  c.emit(0);
  // The pattern 3 travels as the second value of the skip element, so the recorder leaves
  // skip_flag at 0 and the type follows. No index or vector appears, as direct motion is derived.
  EXPECT_EQ(logged, (std::vector<Logged>{{"skip", 0, 3},
                                         {"vsp", 0, 3},
                                         {"mb_type", 0, 0},
                                         {"vsp_direct", 0, 3},
                                         {"cbp", 3, 0},
                                         {"t8", 0, 0},
                                         {"dqp", 0, 0},
                                         {"levels", 0, 0}}));
}

TEST(MacroblockLayerCabac, LuminanceCompensatedMacroblockWritesNoListZeroIndex) {
  Coder c(1, 1, P_SLICE, 1);
  Macroblock* mb = c.mb(0);
  mb->mb_type = MB_16x16;
  mb->alc_flag = 1;
  c.set_all_b8(0, 1, 0);
  c.set_motion(0, 0, 0, 4, 4, 0, 1, Mv{0, 2});
  // Kept to compare after the call: however the index is left out, the slice's writer must be in
  // place again for the macroblocks that follow.
  const ElementWriterFn writer = c.slice.write_ref_idx[0];
  c.emit(0);
  // Reference 1 is in use, yet no "ref" entry stands between the type and the vectors.
  EXPECT_EQ(logged, (std::vector<Logged>{{"skip", 1, 0},
                                         {"mb_type", 1, 0},
                                         {"mvd", 0, 0},
                                         {"mvd", 2, 2},
                                         {"cbp", 0, 0},
                                         {"t8", 0, 0},  // sent for ALC without luma levels
                                         {"levels", 0, 0}}));
  EXPECT_EQ(c.slice.write_ref_idx[0], writer);
}

TEST(MacroblockLayerCabac, InterViewMotionWritesOnlyFlagsAndTexture) {
  Coder c(1, 1, P_SLICE, 1);
  c.slice.ivmp_enabled = 1;  // a depth slice with inter-view motion prediction
  Macroblock* mb = c.mb(0);
  mb->mb_type = MB_P8x8;
  c.set_all_b8(0, 4, 0);
  mb->ivmp_flag = 1;
  mb->cbp = 1;
  // With the answer 1 the flag is sent and the type, sub-types, indices and vectors are all left
  // out, though the macroblock is an 8x8 one.
  ivmp_answer = 1;
  c.emit(0);
  EXPECT_EQ(logged, (std::vector<Logged>{{"skip", 4, 1},
                                         {"ivmp", 1, 0},
                                         {"cbp", 1, 0},
                                         {"t8", 0, 0},
                                         {"dqp", 0, 0},
                                         {"levels", 0, 0}}));
  EXPECT_EQ(mb->no_sub8x8_partition, 1);
  // A candidate the test rules out (0) gets no flag and its own syntax.
  ivmp_answer = 0;
  // The second pass uses the same macroblock without residual and gives it reference 0, so its own
  // syntax has valid motion to write.
  mb->cbp = 0;
  c.set_motion(0, 0, 0, 4, 4, 0, 0, Mv{0, 0});
  logged.clear();
  c.emit(0);
  EXPECT_EQ(mb->ivmp_flag, 0);
  // Stops the test before the two entries are indexed in case the log is shorter.
  ASSERT_GE(logged.size(), 3u);
  EXPECT_EQ(logged[1], (Logged{"mb_type", 4, 0}));
  EXPECT_EQ(logged[2], (Logged{"sub", 0, 0}));
}

TEST(MacroblockLayerCabac, DepthIntraSkipWritesOnlyItsFlag) {
  Coder c(1, 1, I_SLICE, 1);
  c.slice.is_depth = 1;
  c.slice.depth_intra_skip_enabled = 1;
  Macroblock* mb = c.mb(0);
  mb->mb_type = MB_DEPTH_INTRA_SKIP;
  c.emit(0);
  // The flag is inverted: 0 marks the skip and 1 an ordinary macroblock, as the second part shows.
  EXPECT_EQ(logged, (std::vector<Logged>{{"dis", 0, 0}}));
  EXPECT_EQ(mb->depth_intra_skip, 1);
  EXPECT_EQ(mb->is_intra_mb, 1);
  mb->mb_type = MB_I16x16;
  mb->i16_offset = 2;
  logged.clear();
  c.emit(0);
  // depth_intra_skip must go back to 0 for the same macroblock. The QP delta appears with an empty
  // pattern because the type is intra 16x16.
  EXPECT_EQ(
      logged,
      (std::vector<Logged>{
          {"dis", 1, 0}, {"mb_type", 2, 0}, {"chroma", 0, 0}, {"dqp", 0, 0}, {"levels", 0, 0}}));
  EXPECT_EQ(mb->depth_intra_skip, 0);
}

TEST(MacroblockLayerCabac, PsipSideInformationOfDcBlocksWithTheirFlag) {
  Coder c(1, 1, I_SLICE, 1);
  c.slice.psip_enabled = 1;
  Macroblock* mb = c.mb(0);
  mb->mb_type = MB_I4x4;
  mb->luma_transform_size_8x8_flag = 0;
  // Coding order 5 is the block at column 3, row 0; 6 at column 2, row 1.
  c.vid->intra4x4_mode_map[0][3] = 2;
  mb->psip_flags_4x4[5] = 1;
  // The last four entries come out as the values, each logged with the one before it as second
  // value: -2 after 0, 0 after -2, 3 after 0 and -1 after 3.
  const int8_t record[5] = {1, -2, 0, 3, -1};
  for (int k = 0; k < 5; ++k) c.vid->psip_4x4[5][k] = record[k];
  c.vid->intra4x4_mode_map[1][2] = 2;  // DC without its flag
  c.vid->intra4x4_mode_map[1][3] = 1;  // flag on a non-DC block
  mb->psip_flags_4x4[7] = 1;
  const int bits = c.emit(0);
  std::vector<Logged> psip;
  for (const Logged& l : logged)
    if (l.element.rfind("psip", 0) == 0) psip.push_back(l);
  EXPECT_EQ(psip, (std::vector<Logged>{{"psip", 1, 0},
                                       {"psip_value", -2, 0},
                                       {"psip_value", 0, -2},
                                       {"psip_value", 3, 0},
                                       {"psip_value", -1, 3}}));
  // The "levels" entry is the one without a bit, hence the 1 taken off. The sum is 2 + 16 + 1 + 1
  // + 5 = 25 bits, the 5 being the side information.
  EXPECT_EQ((int)logged.size() - 1, bits);  // one bit each; the levels log none
  // PSIP bits are in the total but in no counter: mb_type and t8 flag,
  // 16 modes, the chroma mode, cbp.
  EXPECT_EQ(mb->bits_header, 2);
  EXPECT_EQ(mb->bits_luma_coeff, 16);
  EXPECT_EQ(mb->bits_chroma_coeff, 1);
  EXPECT_EQ(mb->bits_cbp, 1);
}

TEST(MacroblockLayerCabac, MissingWriterEndsTheRun) {
  Coder c(1, 1, P_SLICE, 1);
  // Removing one writer after the set-up shows that the call is checked before use and ends with a
  // message that names the element.
  c.slice.write_skip_flag = nullptr;
  c.mb(0)->mb_type = MB_COPY;
  EXPECT_EXIT(c.emit(0), ExitedWithCode(600 & 255), "no writer for mb_skip_flag");
}

}  // namespace
