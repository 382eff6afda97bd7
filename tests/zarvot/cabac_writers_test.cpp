// The CABAC syntax-element writers read back by the bit-serial reference
// decoder: for every writer, tables of values in small neighbourhoods
// (missing neighbours, another slice, PCM, skip, intra, MBAFF pairs, 4:2:0,
// 4:2:2 and 4:4:4 blocks, field blocks). The decoder side binarises and
// picks each bin's context from the standard's ctxIdx and ctxIdxInc rules,
// independently of the encoder's context layout; values and the bits each
// writer reports must match what the decoder reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "biariencode.h"
#include "cabac_reference.h"
#include "cabac_writers.h"
#include "global.h"
#include "memalloc.h"
#include "nalu.h"
#include "test_util.h"

namespace {

using cabacref::Context;
using cabacref::RefCabacDecoder;

// Contexts of the reference decoder: ctxIdx 0-1023, and the 3D-video
// contexts (own copies of some values) from 2000 on.
enum : int {
  R_VSP_P = 2000,       // values of ctxIdx 11-13
  R_VSP_DIRECT = 2010,  // values of ctxIdx 30-32
  R_VSP_SKIP = 2020,    // values of ctxIdx 24-26
  R_IVMP = 2030,        // + 3 t + inc, (0, 64)
  R_DIS = 2040,         // + 3 t + inc, (0, 64)
  R_ALC = 2050,
  R_ALC_SKIP = 2060,
  R_PSIP_FLAG = 2070,
  R_PSIP_VALUE = 2071,  // first bin; 2072 further bins
};

// Decoder-side context states, keyed by the reference ids above. States are created on first use
// and then adapt from bin to bin, so one object has to serve a whole slice in coding order.
// Picture sets column and qp before the first read; changing them later would affect just the
// contexts not yet created.
struct RefContexts {
  int column = 0, qp = 26;
  std::map<int, Context> ctx;
  // Ids below 1024 index the standard's table directly. The view-synthesis ids are redirected to
  // the rows whose start values they copy but adapt apart from them: 2011 starts as row 12 does,
  // yet coding with it leaves context 12 alone. Ids no test here matches fall through to (0, 64).
  CabacInitPair pair(int id) const {
    if (id < 1024) return cabac_init_pairs[column][id];
    if (id >= R_VSP_P && id < R_VSP_P + 3) return cabac_init_pairs[column][11 + id - R_VSP_P];
    if (id >= R_VSP_DIRECT && id < R_VSP_DIRECT + 3)
      return cabac_init_pairs[column][30 + id - R_VSP_DIRECT];
    if (id >= R_VSP_SKIP && id < R_VSP_SKIP + 3)
      return cabac_init_pairs[column][24 + id - R_VSP_SKIP];
    // These two groups share three literal start pairs in each column, so cabac_init_idc has no
    // influence on them.
    const CabacInitPair alc[3] = {{14, 4}, {14, 27}, {10, 52}};
    if (id >= R_ALC && id < R_ALC + 3) return alc[id - R_ALC];
    if (id >= R_ALC_SKIP && id < R_ALC_SKIP + 3) return alc[id - R_ALC_SKIP];
    // The context for the further PSIP bins starts from (0, 0) in intra slices and from (0, 64) in
    // the others, while the first bin has (0, 64) in both.
    if (id == R_PSIP_VALUE + 1 && column == 0) return {0, 0};
    return {0, 64};
  }
  // Looks a context up and initialises it from its pair and the slice QP when it is first asked
  // for. The returned reference stays valid when further contexts are added, because std::map does
  // not move its elements.
  Context& at(int id) {
    auto it = ctx.find(id);
    if (it == ctx.end()) it = ctx.emplace(id, Context::from_pair(qp, pair(id))).first;
    return it->second;
  }
};

// One element written: how to read it back, the value expected and the
// bits the writer reported.
struct Step {
  // Label printed when the value or the bit count differs.
  std::string what;
  // Must consume exactly the bins of this element. One bin too many or too few shifts the
  // arithmetic decoder for each later step, so the first failing step is the one to look at.
  std::function<int(RefCabacDecoder&, RefContexts&)> read;
  // What read has to return; for residual blocks this is a position-weighted sum instead of a
  // syntax value.
  int value;
  // Bits as the writer put them in se.length, compared with the decoder's advance in bits_read.
  int length;
  // Set for I_PCM, whose last bin makes the encoder shift out bits that the decoder side does not
  // count; see Picture::check.
  bool terminates = false;  // ends with a terminating bin 1 (I_PCM)
};

// ---------------------------------------------------------------------------
// Reference binarisations (H.264 9.3.2) and contexts (9.3.3.1)
// ---------------------------------------------------------------------------

int read_unary(RefCabacDecoder& d, RefContexts& c, int first, int second, int rest) {
  // Returns the number of 1 bins before the closing 0: bins 1 1 1 0 give 3. The first two bins
  // have contexts of their own and the later ones share rest. There is no upper limit, so the end
  // depends on a 0 bin arriving.
  if (!d.decode_decision(c.at(first))) return 0;
  int n = 1;
  if (!d.decode_decision(c.at(second))) return n;
  ++n;
  while (d.decode_decision(c.at(rest))) ++n;
  return n;
}

// Exp-Golomb of order k in bypass bins. Each prefix 1 adds the current 2^k and raises k, then k
// suffix bits follow, highest first. With k = 3 the bins 1 0 0001 give 8 + 1 = 9.
int read_eg(RefCabacDecoder& d, int k) {
  int v = 0;
  // The value added is the size of the group being skipped, so k has to grow after the addition.
  while (d.decode_bypass()) {
    v += 1 << k;
    ++k;
  }
  while (k--) v += d.decode_bypass() << k;
  return v;
}

// Intra mb_type (0 I_NxN, 1-24 Intra 16x16, 25 I_PCM) after bin 0 = 1 with
// ctxIdxOffset 3 (I slices) or the suffix offsets 17 (P) and 32 (B).
int read_intra_after_bin0(RefCabacDecoder& d, RefContexts& c, int offset) {
  // The terminating bin comes before the other bins and singles out I_PCM. After a 1 no context
  // bin of this macroblock follows.
  if (d.decode_terminate()) return 25;
  const bool i_slice = offset == 3;
  const int luma = d.decode_decision(c.at(offset + (i_slice ? 3 : 1)));
  const int chroma_nz = d.decode_decision(c.at(offset + (i_slice ? 4 : 2)));
  int chroma = 0, pred0, pred1;
  if (chroma_nz) {
    // Read just when chroma is nonzero, to tell pattern 1 (bin 0) from pattern 2 (bin 1). The two
    // prediction bins follow in either branch.
    chroma = 1 + d.decode_decision(c.at(offset + (i_slice ? 5 : 2)));
    pred0 = d.decode_decision(c.at(offset + (i_slice ? 6 : 3)));
    pred1 = d.decode_decision(c.at(offset + (i_slice ? 7 : 3)));
  } else {
    pred0 = d.decode_decision(c.at(offset + (i_slice ? 6 : 3)));
    pred1 = d.decode_decision(c.at(offset + (i_slice ? 7 : 3)));
  }
  // Example: luma 1, chroma 2 and prediction bins 1 0 give 1 + 2 + 0 + 8 + 12 = 23.
  return 1 + 2 * pred0 + pred1 + 4 * chroma + 12 * luma;
}

// inc is the number of neighbours (0 to 2) that exist and are not I_NxN; it affects bin 0 alone.
int read_mb_type_i(RefCabacDecoder& d, RefContexts& c, int inc) {
  if (!d.decode_decision(c.at(3 + inc))) return 0;
  return read_intra_after_bin0(d, c, 3);
}

// Values follow the writer's numbering, where 0 is skip. Inter types come out as 1 to 4 and intra
// types start at 6: bins 0 0 0 are 1, 0 0 1 are 4, 0 1 1 are 2 and 0 1 0 are 3.
int read_mb_type_p(RefCabacDecoder& d, RefContexts& c) {
  if (!d.decode_decision(c.at(14))) {
    if (!d.decode_decision(c.at(15))) return d.decode_decision(c.at(16)) ? 4 : 1;
    return d.decode_decision(c.at(17)) ? 2 : 3;
  }
  // Context 17 serves twice: for the third bin of the inter types and, after a first bin of 1, as
  // bin 0 of the intra suffix.
  if (!d.decode_decision(c.at(17))) return 6;
  // The helper returns 1 to 25, so intra types span 7 to 31, with 31 being I_PCM.
  return 6 + read_intra_after_bin0(d, c, 17);
}

// Table 9-37 (B slices) bin strings of mb_type 0-22 and the intra prefix.
const char* const kBStrings[24] = {"0",       "100",     "101",     "110000",  "110001",
                                   "110010",  "110011",  "110100",  "110101",  "110110",
                                   "110111",  "111110",  "1110000", "1110001", "1110010",
                                   "1110011", "1110100", "1110101", "1110110", "1110111",
                                   "1111000", "1111001", "111111",  "111101"};
// Bin strings of B sub_mb_type 0 to 12, indexed by value. No string is the beginning of another,
// so the first match while reading is the right one.
const char* const kBSubStrings[13] = {"0",     "100",    "101",    "11000",  "11001",
                                      "11010", "11011",  "111000", "111001", "111010",
                                      "111011", "11110", "11111"};

// Reads bins until they spell one of the strings; ctx(bins so far) gives
// the context of the next bin.
int read_by_strings(RefCabacDecoder& d, RefContexts& c, const char* const* strings, int n,
                    const std::function<int(const std::string&)>& ctx) {
  // Grows bins by one decoded bin at a time. The context callback sees the bins before the new
  // one, which lets a context depend on an earlier bin's value.
  std::string bins;
  for (;;) {
    bins += d.decode_decision(c.at(ctx(bins))) ? '1' : '0';
    for (int k = 0; k < n; ++k)
      if (bins == strings[k]) return k;
    // Both tables used here cover each possible bin sequence within 7 bins, so a match comes
    // before this limit. It keeps a table with gaps from reading on without end.
    if (bins.size() > 8) return -1;
  }
}

// Bin 0 uses 27 + inc and bin 1 uses 30. Bin 2 depends on bin 1: context 31 after a 1 and 32 after
// a 0. The remaining bins stay on 32.
int read_mb_type_b(RefCabacDecoder& d, RefContexts& c, int inc) {
  const int v = read_by_strings(d, c, kBStrings, 24, [&](const std::string& b) {
    if (b.empty()) return 27 + inc;
    if (b.size() == 1) return 30;
    if (b.size() == 2) return b[1] == '1' ? 31 : 32;
    return 32;
  });
  // Index 23 is the prefix 111101 and no type by itself: it says that an intra type follows.
  if (v < 23) return v;
  // This is bin 0 of the intra suffix. A 0 means I_NxN, value 23; otherwise the helper's 1 to 25
  // turn into 24 to 48.
  if (!d.decode_decision(c.at(32))) return 23;
  return 23 + read_intra_after_bin0(d, c, 32);
}

// The same scheme as for mb_type in B slices, on contexts 36 to 39 and without a
// neighbour-dependent first bin.
int read_sub_mb_type_b(RefCabacDecoder& d, RefContexts& c) {
  return read_by_strings(d, c, kBSubStrings, 13, [](const std::string& b) {
    if (b.empty()) return 36;
    if (b.size() == 1) return 37;
    if (b.size() == 2) return b[1] == '1' ? 38 : 39;
    return 39;
  });
}

// Bins 1, 00, 011 and 010 stand for 0, 1, 2 and 3; note that the last bin is 1 for the smaller
// value.
int read_sub_mb_type_p(RefCabacDecoder& d, RefContexts& c) {
  if (d.decode_decision(c.at(21))) return 0;
  if (!d.decode_decision(c.at(22))) return 1;
  return d.decode_decision(c.at(23)) ? 2 : 3;
}

// mvd: prefix TU (cMax 9, bin 0 on base + inc, bins 1-4+ on base + 3..6),
// EG3 suffix, sign.
int read_mvd(RefCabacDecoder& d, RefContexts& c, int base, int inc) {
  // A zero difference ends here, without a sign bin.
  if (!d.decode_decision(c.at(base + inc))) return 0;
  int v = 1;
  // Indexed by the number of 1 bins read so far. Entry 0 is not reached, since bin 0 takes base +
  // inc, and from the fifth bin on the context no longer changes.
  const int bin_ctx[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
  while (v < 9 && d.decode_decision(c.at(base + bin_ctx[v]))) ++v;
  // Nine 1 bins are the longest prefix and have no closing 0; the rest is Exp-Golomb of order 3. A
  // value of 10 is nine 1 bins, the suffix of 1 and the sign.
  if (v == 9) v += read_eg(d, 3);
  return d.decode_bypass() ? -v : v;
}

// Block categories (ctxBlockCat) and their coefficient counts.
struct Category {
  int cat;
  int coefficients;
  bool ac;
};
// ctxIdxOffset (cat < 5, 5, 6-8, 9, 10-12, 13) and ctxBlockCatOffset.
const int kCbfOffset[6] = {85, 1012, 460, 1012, 472, 1012};
// First index 0 for frame and 1 for field coding, second index from range_of. Significance and
// last flags have separate field contexts.
const int kSigOffset[2][6] = {{105, 402, 484, 660, 528, 718}, {277, 436, 776, 675, 820, 733}};
const int kLastOffset[2][6] = {{166, 417, 572, 690, 616, 748}, {338, 451, 864, 699, 908, 757}};
// Levels have one set of contexts for frame and field blocks, hence no field index.
const int kLevelOffset[6] = {227, 426, 952, 708, 982, 766};
// Added to the range's offset and indexed by category. The 8x8 categories 5, 9 and 13 share base
// 1012 and are told apart here: category 9 with increment 0 gives 1012 + 4 = 1016.
const int kCatCbf[14] = {0, 4, 8, 12, 16, 0, 0, 4, 8, 4, 0, 4, 8, 8};
// Used for the significance flags and the last flags alike. The 8x8 categories have 0 because
// range_of already gives each a base of its own.
const int kCatSig[14] = {0, 15, 29, 44, 47, 0, 0, 15, 29, 0, 0, 15, 29, 0};
const int kCatLevel[14] = {0, 10, 20, 30, 39, 0, 0, 10, 20, 0, 0, 10, 20, 0};
// Turns a block category into the column of the offset tables: 0 for categories 0 to 4, 1 for 5, 2
// for 6 to 8, 3 for 9, 4 for 10 to 12 and 5 for 13.
int range_of(int cat) { return cat < 5 ? 0 : cat == 5 ? 1 : cat < 9 ? 2 : cat == 9 ? 3 : cat < 13 ? 4 : 5; }

// Table 9-43: significance (frame, field) and last increments of 8x8 blocks.
const int kSig8x8[2][63] = {
    {0,  1,  2,  3,  4,  5,  5,  4,  4,  3,  3,  4,  4,  4,  5,  5,  4,  4,  4,  4,  3,
     3,  6,  7,  7,  7,  8,  9,  10, 9,  8,  7,  7,  6,  11, 12, 13, 11, 6,  7,  8,  9,
     14, 10, 9,  8,  6,  11, 12, 13, 11, 6,  9,  14, 10, 9,  11, 12, 13, 11, 14, 10, 12},
    {0,  1,  1,  2,  2,  3,  3,  4,  5,  6,  7,  7,  7,  8,  4,  5,  6,  9,  10, 10, 8,
     11, 12, 11, 9,  9,  10, 10, 8,  11, 12, 11, 9,  9,  10, 10, 8,  11, 12, 11, 9,  9,
     10, 10, 8,  13, 13, 9,  9,  10, 10, 8,  13, 13, 9,  9,  10, 10, 14, 14, 14, 14, 14}};
// The 63 scan positions that can carry a last flag share 9 contexts, in groups that get smaller
// along the scan: 16 positions for increment 2 but 4 for increment 5.
int last_8x8_inc(int k) {
  return k == 0 ? 0 : k < 16 ? 1 : k < 32 ? 2 : k < 40 ? 3 : k < 48 ? 4 : k < 52 ? 5 : k < 56 ? 6 : k < 60 ? 7 : 8;
}

// residual_block_cabac after coded_block_flag 1: the levels in scan order
// (coefficients of the category from its first coded position). num_c8x8:
// chroma DC 4:2:0 1, 4:2:2 2.
std::vector<int> read_block(RefCabacDecoder& d, RefContexts& c, int cat, int n, bool field,
                            int num_c8x8 = 1) {
  // Works in two passes, as the bins are ordered: first the map of significant positions in scan
  // order, then the levels from the last coefficient back to the first.
  const int r = range_of(cat);
  std::vector<int> sig(n, 0);
  int count = 0;
  int k = 0;
  for (; k < n - 1; ++k) {
    int inc = k;
    // Chroma DC folds its positions onto three contexts. In 4:2:2, with num_c8x8 2, positions 0
    // and 1 give 0, 2 and 3 give 1, and 4 onwards give 2.
    if (cat == 3) inc = std::min(k / num_c8x8, 2);
    if (n == 64) inc = kSig8x8[field][k];
    // Frame and field blocks differ here in the base and, for 64 coefficients, also in the
    // increment table.
    if (d.decode_decision(c.at(kSigOffset[field][r] + kCatSig[cat] + inc))) {
      sig[k] = 1;
      ++count;
      int linc = k;
      if (cat == 3) linc = std::min(k / num_c8x8, 2);
      if (n == 64) linc = last_8x8_inc(k);
      // A last flag of 1 leaves the loop with k below n - 1, which the test after the loop relies
      // on.
      if (d.decode_decision(c.at(kLastOffset[field][r] + kCatSig[cat] + linc))) break;
    }
  }
  // The loop ran to its end without a last flag of 1, so the final position must hold a
  // coefficient. Its significance is inferred and no bin is read for it.
  if (k == n - 1) sig[n - 1] = 1, ++count;
  std::vector<int> levels(n, 0);
  // Levels already decoded with magnitude 1 and above 1. They choose the contexts of the following
  // levels, so they change after a level is complete.
  int eq1 = 0, gt1 = 0;
  const int base = kLevelOffset[r] + kCatLevel[cat];
  for (int i = n - 1; i >= 0; --i) {
    if (!sig[i]) continue;
    // Until a level above 1 was seen, the increment counts the ones: 1, 2, 3, then 4 from the
    // third one on. After the first larger level it stays 0.
    const int inc0 = gt1 ? 0 : std::min(4, 1 + eq1);
    int abs_minus1 = 0;
    if (d.decode_decision(c.at(base + inc0))) {
      // The bins after the first use increments 5 to 9 by the number of larger levels so far;
      // chroma DC stops at 8.
      const int inc = 5 + std::min(4 - (cat == 3 ? 1 : 0), gt1);
      abs_minus1 = 1;
      while (abs_minus1 < 14 && d.decode_decision(c.at(base + inc))) ++abs_minus1;
      // Fourteen 1 bins are the longest prefix and have no closing 0. Level 20 has magnitude minus
      // one 19: fourteen 1 bins, then Exp-Golomb of order 0 for 5.
      if (abs_minus1 == 14) abs_minus1 += read_eg(d, 0);
    }
    if (abs_minus1 == 0) ++eq1;
    else ++gt1;
    const int mag = abs_minus1 + 1;
    // The sign is a bypass bin directly after each magnitude, before the next level starts.
    levels[i] = d.decode_bypass() ? -mag : mag;
  }
  return levels;
}

// ---------------------------------------------------------------------------
// A picture of macroblocks around the one being written
// ---------------------------------------------------------------------------

struct Picture {
  // The encoder's plain structs start zeroed, and the fixture owns them until the destructor frees
  // them. Because the slice points to dp and dp to bs inside this object, it must stay in place;
  // the destructor and the unique_ptr member rule out copies and moves.
  VideoParams* vid = static_cast<VideoParams*>(calloc(1, sizeof(VideoParams)));
  InputParams* inp = static_cast<InputParams*>(calloc(1, sizeof(InputParams)));
  Slice* slice = static_cast<Slice*>(calloc(1, sizeof(Slice)));
  StorablePicture* pic = static_cast<StorablePicture*>(calloc(1, sizeof(StorablePicture)));
  // Storage behind vid->mb_data. Growing it after the constructor would leave that pointer and the
  // neighbour pointers dangling.
  std::vector<Macroblock> mbs;
  std::unique_ptr<zartest::PositionTable> positions;
  Bitstream bs{};
  std::vector<byte> buffer = std::vector<byte>(1 << 16);
  SliceDataPartition dp{};
  // One entry per element, in writing order; check replays them in the same order.
  std::vector<Step> steps;
  // The reading side's contexts, started for the same slice kind, idc and QP as the writer's
  // slice.
  RefContexts ref;

  // w x h macroblocks (MBAFF: w x h pairs).
  Picture(int w, int h, int slice_type, bool mbaff = false, int colour = YUV420, int idc = 0) {
    // With MBAFF each of the w x h positions holds two macroblocks, at addresses 2 * pair and 2 *
    // pair + 1.
    const int n = mbaff ? 2 * w * h : w * h;
    positions = std::make_unique<zartest::PositionTable>(w, mbaff ? h : h);
    vid->PicWidthInMbs = w;
    vid->FrameHeightInMbs = mbaff ? 2 * h : h;
    vid->FrameSizeInMbs = vid->PicSizeInMbs = n;
    vid->mb_aff_frame_flag = mbaff;
    vid->get_mb_position_fn = mbaff ? lookup_mb_xy_mbaff : lookup_mb_xy;
    vid->get_neighbour_position_fn = mbaff ? get_neighbour_position_mbaff : get_neighbour_position;
    vid->colour_format = colour;
    // Chroma size of a macroblock: 8x8 in 4:2:0, 8x16 in 4:2:2 and 16x16 in 4:4:4.
    vid->MbWidthC = colour == YUV444 ? 16 : 8;
    vid->MbHeightC = colour == YUV420 ? 8 : 16;
    vid->cabac_count_flag = 1;
    vid->currentSlice = slice;
    vid->recon_picture = pic;
    // Motion records are kept per 4x4 block, thus four rows and four columns for each macroblock.
    const int rows = 4 * vid->FrameHeightInMbs, cols = 4 * w;
    get_mem2Dmp(&pic->mv_info, rows, cols);
    // No block has a reference at first, so a neighbour counts for ref_idx just when a test gives
    // it one.
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) pic->mv_info[y][x].ref_idx[0] = pic->mv_info[y][x].ref_idx[1] = -1;
    zartest::attach_macroblocks(mbs, n, vid, inp, slice);
    // Taken after attach_macroblocks, which receives the vector itself; before that call mbs is
    // still empty.
    vid->mb_data = mbs.data();
    for (Macroblock& m : mbs) {
      vid->get_mb_position_fn(m.mb_addr, &m.mb_pos_x, &m.mb_pos_y);
      // Macroblock position in units of 4x4 blocks, the index into mv_info that set_ref and the
      // slice generators use.
      m.blk4_x = (int16_t)(4 * m.mb_pos_x);
      m.blk4_y = (int16_t)(4 * m.mb_pos_y);
      // Default macroblock: inter 16x16 with no direct 8x8 block, which is Kind INTER for the
      // tests that never call make on it.
      m.mb_type = MB_16x16;
      for (auto& b : m.b8) b.mode = 1;
    }
    slice->p_Vid = vid;
    slice->p_Inp = inp;
    slice->slice_type = (int16_t)slice_type;
    slice->cabac_init_idc = idc;
    slice->qp = 26;
    slice->symbol_mode = 1;
    slice->mb_aff_frame_flag = mbaff;
    slice->mot_ctx = create_contexts_MotionInfo();
    slice->tex_ctx = create_contexts_TextureInfo();
    slice->partArr = &dp;
    slice->max_part_nr = 1;
    // 4:4:4 codes Cb and Cr like luma and needs its own coded_block_flag writer.
    slice->write_coded_block_flag =
        colour == YUV444 ? writeCodedBlockFlag444_CABAC : writeCodedBlockFlag_CABAC;
    // Comes after slice_type, cabac_init_idc and qp are filled in. The same choices go into ref
    // below, so that both sides begin with equal states.
    init_slice_contexts(slice);
    bs.streamBuffer = buffer.data();
    bs.buffer_size = (int)buffer.size();
    bs.free_bits = 8;
    dp.slice = slice;
    dp.p_Vid = vid;
    dp.p_Inp = inp;
    dp.bitstream = &bs;
    dp.encenv.p_Vid = vid;
    // The coder is given the address of bs.byte_pos, so that field is the write position for the
    // whole slice, and tests that flush by hand read it directly.
    start_arithmetic_encoding(&dp.encenv, bs.streamBuffer, &bs.byte_pos, bs.buffer_size);
    const bool intra = slice_type == I_SLICE || slice_type == SI_SLICE;
    // Column 0 belongs to intra slices. The other slices use 1 + cabac_init_idc, so idc 2 reads
    // column 3.
    ref.column = intra ? 0 : 1 + idc;
    ref.qp = 26;
  }
  ~Picture() {
    // The motion array hangs off pic and the two context sets off slice, so they go before the
    // structs that point to them.
    free_mem2Dmp(pic->mv_info);
    free_contexts_MotionInfo(slice->mot_ctx);
    free_contexts_TextureInfo(slice->tex_ctx);
    free(pic);
    free(slice);
    free(inp);
    free(vid);
  }

  Macroblock* mb(int addr) { return &mbs[addr]; }
  // Makes addr the macroblock being written, with its neighbours.
  Macroblock* start(int addr) {
    // Neighbours are worked out from the state at this moment. Slice numbers and field flags of
    // the surrounding macroblocks therefore have to be set before the call, and a later change
    // needs another call.
    Macroblock* m = &mbs[addr];
    vid->current_mb_nr = addr;
    compute_mb_neighbours(m);
    set_cabac_neighbour_mbs(m);
    return m;
  }
  void set_ref(int addr, int list, int ref) {
    // Fills the 16 motion records of one macroblock with the same reference for one list; the
    // other list keeps its values.
    Macroblock* m = &mbs[addr];
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) pic->mv_info[m->blk4_y + y][m->blk4_x + x].ref_idx[list] = (int8_t)ref;
  }

  // Writes one element and notes how to read it back.
  int put(const std::string& what, void (*writer)(Macroblock*, SyntaxElementData*, SliceDataPartition*),
          Macroblock* m, int value1, int value2, int expect,
          std::function<int(RefCabacDecoder&, RefContexts&)> read, bool terminates = false) {
    // Each element starts from a zeroed syntax element, so no length or context is left over from
    // the one before.
    SyntaxElementData se{};
    se.value1 = value1;
    se.value2 = value2;
    writer(m, &se, &dp);
    // expect is separate from value1 because some codes do not come back as written, for example P
    // type 5 is read as 4.
    steps.push_back({what, std::move(read), expect, se.length, terminates});
    // The context increment the writer chose, for tests that compare it with the one they derived.
    return se.context;
  }
  int put(const std::string& what, void (*writer)(SyntaxElementData*, SliceDataPartition*),
          int value1, int value2, std::function<int(RefCabacDecoder&, RefContexts&)> read) {
    // For writers that need no macroblock: their contexts do not depend on neighbours, and the
    // value read back must equal value1.
    SyntaxElementData se{};
    se.value1 = value1;
    se.value2 = value2;
    writer(&se, &dp);
    steps.push_back({what, std::move(read), value1, se.length});
    return se.context;
  }

  // Ends the slice and reads every step back.
  void check() {
    ASSERT_TRUE(bs.write_flag) << "the writers mark the partition written";
    // Ends the slice with end_of_slice 1 and flushes. The decoder can be set up after this, since
    // the flush still adds bytes and moves byte_pos.
    encode_terminate_bin(&dp.encenv, 1);
    Macroblock flush{};
    finish_arithmetic_encoding(&flush, &dp.encenv);
    RefCabacDecoder d(buffer.data(), bs.byte_pos);
    for (const Step& s : steps) {
      // The decoder's position is sampled around each element, so a writer that reports the wrong
      // length fails even when the value is right.
      const int before = d.bits_read();
      const int got = s.read(d, ref);
      EXPECT_EQ(got, s.value) << s.what;
      // A terminating 1 leaves a range of 2, and bringing it back to 256 shifts out 7 bits. The
      // writer reports them as part of the element, while the decoder has not moved past them.
      EXPECT_EQ(d.bits_read() - before, s.length - (s.terminates ? 7 : 0)) << s.what << " bits";
    }
    // The slice must end here: the terminating bin is 1, the aligned position is the end of the
    // written bytes, and nothing was read beyond the buffer.
    EXPECT_EQ(d.decode_terminate(), 1);
    EXPECT_EQ(d.aligned_byte_position(), bs.byte_pos);
    EXPECT_EQ(d.overrun, 0);
  }
};

// ---------------------------------------------------------------------------
// Macroblock types and skip flags
// ---------------------------------------------------------------------------

// Neighbour kinds of the left (3) and upper (1) macroblock of macroblock 4.
enum Kind { MISSING, OTHER_SLICE, PCM, SKIP, I4x4, I8x8, I16, INTER, VSP };
// Gives a macroblock the type, slice number and skip flag of its kind. OTHER_SLICE becomes an
// inter macroblock in slice 1, whereas the others stay in slice 0 with the macroblock under test.
void make(Picture& p, int addr, Kind k) {
  Macroblock* m = p.mb(addr);
  m->slice_nr = k == OTHER_SLICE ? 1 : 0;
  m->mb_type = k == PCM ? MB_IPCM : k == SKIP ? MB_COPY : k == I4x4 ? MB_I4x4 : k == I8x8 ? MB_I8x8
               : k == I16 ? MB_I16x16 : k == VSP ? MB_VSP : MB_16x16;
  m->skip_flag = k == SKIP;
}
// Puts macroblock 4 between the given neighbours (MISSING: macroblock 0,
// which has none).
Macroblock* centre(Picture& p, Kind left, Kind up) {
  // Assumes a picture three macroblocks wide, where 4 is the centre. If just one side is missing,
  // it is put into another slice, which is equally unavailable.
  if (left == MISSING && up == MISSING) return p.start(0);
  make(p, 3, left == MISSING ? OTHER_SLICE : left);
  make(p, 1, up == MISSING ? OTHER_SLICE : up);
  return p.start(4);
}
// Availability as the context rules see it. PCM and skipped macroblocks do exist; whether they
// count is decided by each element.
bool exists(Kind k) { return k != MISSING && k != OTHER_SLICE; }

TEST(CabacWriters, MbTypeI) {
  struct Case {
    Kind left, up;
  };
  // The pairs cover increments 0, 1 and 2, with PCM and Intra 16x16 counting and I_NxN not.
  const Case cases[] = {{MISSING, MISSING}, {I4x4, I16}, {PCM, I8x8}, {OTHER_SLICE, PCM}, {I16, I16}};
  for (const Case& cs : cases)
    for (int v : {0, 1, 4, 5, 12, 13, 20, 24}) {
      Picture p(3, 3, I_SLICE);
      Macroblock* m = centre(p, cs.left, cs.up);
      // A neighbour adds to the increment if it is available and its type is not I_NxN. I8x8 is
      // the same mb_type as I4x4, so both are left out.
      auto counts = [](Kind k) { return exists(k) && k != I4x4 && k != I8x8; };
      const int inc = counts(cs.left) + counts(cs.up);
      // A fresh Picture for each value, so each one is coded from the initial context states.
      const int got =
          p.put("I mb_type " + std::to_string(v), writeMbType_I_CABAC, m, v, 0, v,
                [inc](RefCabacDecoder& d, RefContexts& c) { return read_mb_type_i(d, c, inc); });
      EXPECT_EQ(got, inc);
      p.check();
    }
  // I_PCM: bin 1 and a terminating 1, after which the coder is flushed.
  Picture p(3, 3, I_SLICE);
  // One counting neighbour: the Intra 16x16 on the left adds 1 and the I4x4 above adds nothing,
  // which is the increment the reader uses.
  Macroblock* m = centre(p, I16, I4x4);
  p.put("I_PCM", writeMbType_I_CABAC, m, 25, 0, 25,
        [](RefCabacDecoder& d, RefContexts& c) { return read_mb_type_i(d, c, 1); }, true);
  // I_PCM samples are raw bytes, so the coder has to be flushed to a byte boundary before they can
  // follow.
  Macroblock flush{};
  finish_arithmetic_encoding(&flush, &p.dp.encenv);
  // First byte after the flush. The decoder must arrive at the same position through
  // aligned_byte_position.
  const int samples_at = p.bs.byte_pos;
  // One byte stands in for the samples. It is written behind the coder's back by moving byte_pos,
  // after which the coder starts afresh on the next byte.
  p.buffer[p.bs.byte_pos++] = 0x5a;
  start_arithmetic_encoding(&p.dp.encenv, p.bs.streamBuffer, &p.bs.byte_pos, p.bs.buffer_size);
  encode_terminate_bin(&p.dp.encenv, 1);
  finish_arithmetic_encoding(&flush, &p.dp.encenv);
  // Read by hand instead of with check, because the arithmetic code is interrupted by the raw byte
  // and has to be restarted behind it.
  RefCabacDecoder d(p.buffer.data(), p.bs.byte_pos);
  EXPECT_EQ(read_mb_type_i(d, p.ref, 1), 25);
  EXPECT_EQ(d.aligned_byte_position(), samples_at);
  EXPECT_EQ(p.buffer[samples_at], 0x5a);
  d.restart_at_byte(samples_at + 1);
  EXPECT_EQ(d.decode_terminate(), 1);
}

TEST(CabacWriters, MbTypeP) {
  // Neighbours play no part in P mb_type. The repeated values at the end of the list meet contexts
  // that have already adapted.
  Picture p(3, 3, P_SLICE, false, YUV420, 1);
  Macroblock* m = centre(p, INTER, SKIP);
  for (int v : {1, 2, 3, 4, 6, 7, 10, 18, 30, 3, 1}) {
    const int want = v;
    p.put("P mb_type " + std::to_string(v), writeMbType_P_CABAC, m, v, 0, want,
          [](RefCabacDecoder& d, RefContexts& c) { return read_mb_type_p(d, c); });
  }
  p.check();
  // 0 (skip) writes nothing; the 8x8 code 5 is coded as 4.
  Picture q(3, 3, P_SLICE);
  // Macroblock 4 with default neighbours is enough here, as no bin of this type depends on them.
  m = q.start(4);
  SyntaxElementData se{};
  se.value1 = 0;
  writeMbType_P_CABAC(m, &se, &q.dp);
  EXPECT_EQ(se.length, 0);
  q.put("P 8x8 ref0", writeMbType_P_CABAC, m, 5, 0, 4,
        [](RefCabacDecoder& d, RefContexts& c) { return read_mb_type_p(d, c); });
  q.put("P I_PCM", writeMbType_P_CABAC, m, 31, 0, 31,
        [](RefCabacDecoder& d, RefContexts& c) { return read_mb_type_p(d, c); }, true);
  Macroblock flush{};
  // The I_PCM type ended with a terminating 1, so flushing directly completes the stream, and the
  // steps are read back without the end-of-slice bin that check expects.
  finish_arithmetic_encoding(&flush, &q.dp.encenv);
  RefCabacDecoder d(q.buffer.data(), q.bs.byte_pos);
  for (const Step& s : q.steps) EXPECT_EQ(s.read(d, q.ref), s.value) << s.what;
}

TEST(CabacWriters, MbTypeB) {
  struct Case {
    Kind left, up;
  };
  const Case cases[] = {{MISSING, MISSING}, {SKIP, VSP}, {INTER, I4x4}, {OTHER_SLICE, PCM}};
  for (int idc = 0; idc < 3; ++idc)
    for (const Case& cs : cases) {
      // One picture per idc and neighbour pair, with the 48 values coded one after another on the
      // adapting contexts. I_PCM, 48, is not among them, since it would terminate the coder.
      Picture p(3, 3, B_SLICE, false, YUV420, idc);
      Macroblock* m = centre(p, cs.left, cs.up);
      // Skipped and view-synthesis neighbours do not raise the increment in B slices. Intra and
      // PCM ones do.
      auto counts = [](Kind k) { return exists(k) && k != SKIP && k != VSP; };
      const int inc = counts(cs.left) + counts(cs.up);
      for (int v = 0; v <= 47; ++v)
        EXPECT_EQ(p.put("B mb_type " + std::to_string(v), writeMbType_B_CABAC, m, v, 0, v,
                        [inc](RefCabacDecoder& d, RefContexts& c) { return read_mb_type_b(d, c, inc); }),
                  inc);
      p.check();
    }
}

TEST(CabacWriters, SkipFlags) {
  struct Case {
    Kind left, up;
  };
  // The pairs give increments 0, 0, 1, 1 and 2.
  const Case cases[] = {{MISSING, MISSING}, {SKIP, SKIP}, {INTER, SKIP}, {PCM, OTHER_SLICE}, {I16, INTER}};
  for (int type : {P_SLICE, B_SLICE})
    for (const Case& cs : cases) {
      Picture p(3, 3, type);
      Macroblock* m = centre(p, cs.left, cs.up);
      auto counts = [](Kind k) { return exists(k) && k != SKIP; };
      const int inc = counts(cs.left) + counts(cs.up);
      // The reference numbering has separate skip contexts for P (11 to 13) and B (24 to 26).
      const int base = type == P_SLICE ? 11 : 24;
      auto writer = type == P_SLICE ? writeSkipFlag_P_CABAC : writeSkipFlag_B_CABAC;
      // (mb_type, code, cbp) -> skipped
      struct V {
        // code goes to value1 and cbp to value2; type is put on the macroblock, because the writer
        // looks at it as well.
        int type, code, cbp, skip;
      };
      // The third case tells the slice types apart: MB_COPY with a nonzero cbp is still a skip in
      // P, but in B it is a direct macroblock with residual and is coded as not skipped.
      for (const V& v : {V{MB_COPY, 0, 0, 1}, V{MB_16x16, 1, 0, 0}, V{MB_COPY, 0, 5, type == P_SLICE},
                         V{MB_VSP, 0, 0, 0}}) {
        m->mb_type = (int16_t)v.type;
        SyntaxElementData se{};
        se.value1 = v.code;
        se.value2 = v.cbp;
        writer(m, &se, &p.dp);
        EXPECT_EQ(m->skip_flag, v.skip);
        // The writer also changes the element: value1 comes back as 0 for skipped and 1 for not
        // skipped.
        EXPECT_EQ(se.value1, 1 - v.skip);
        // In the writer's own numbering the B flags follow at offset 7, so an increment of 1 is
        // reported as 8.
        EXPECT_EQ(se.context, inc + (type == B_SLICE ? 7 : 0));
        p.steps.push_back({"skip", [base, inc](RefCabacDecoder& d, RefContexts& c) {
                             return d.decode_decision(c.at(base + inc));
                           }, v.skip, se.length});
      }
      p.check();
    }
}

// The 3D-video flags, each on contexts of its own.
TEST(CabacWriters, ThreeDVideoFlags) {
  // The upper macroblock carries the view-synthesis and IVMP flags and the left one the ALC and
  // depth skip flags, so each writer sees exactly one counting neighbour and picks increment 1.
  for (int type : {P_SLICE, B_SLICE}) {
    Picture p(3, 3, type);
    make(p, 3, INTER);
    make(p, 1, VSP);
    p.mb(1)->vsp_flag = 1;
    p.mb(1)->ivmp_flag = 1;
    p.mb(3)->alc_flag = 1;
    p.mb(3)->depth_intra_skip = 1;
    Macroblock* m = p.start(4);
    // Each flag is a single context bin, so a reader needs nothing but the context id.
    auto flag = [](int id) {
      return [id](RefCabacDecoder& d, RefContexts& c) { return d.decode_decision(c.at(id)); };
    };
    for (int v : {1, 0, 1}) {
      if (type == P_SLICE) {
        // a: left has no view-synthesis flag (1); b: up has it (0)
        EXPECT_EQ(p.put("vsp P", writeVspFlag_P_CABAC, m, v, 0, v, flag(R_VSP_P + 1)), 1);
        EXPECT_EQ(m->vsp_flag, v);
        EXPECT_EQ(p.put("alc", writeAlcFlag_CABAC, m, v, 0, v, flag(R_ALC + 1)), 1);
        EXPECT_EQ(p.put("alc skip", writeAlcSkipFlag_CABAC, m, v, 0, v, flag(R_ALC_SKIP + 1)), 1);
      } else {
        // Reported as 8, which is the B offset 7 plus the increment 1.
        EXPECT_EQ(p.put("vsp skip B", writeVspSkipFlag_B_CABAC, m, v, 0, v, flag(R_VSP_SKIP + 1)), 8);
        // a neighbour of type 15 counts: the upper one
        EXPECT_EQ(p.put("vsp direct B", writeVspDirectFlag_B_CABAC, m, v, 0, v, flag(R_VSP_DIRECT + 1)),
                  5);
      }
      // IVMP: a neighbour without the flag counts (left).
      const int t = type == B_SLICE ? 1 : 0;
      EXPECT_EQ(p.put("ivmp", writeIvmpFlag_CABAC, m, v, 0, v, flag(R_IVMP + 3 * t + 1)), 1);
      EXPECT_EQ(m->ivmp_flag, v);
      // Depth intra skip: value1 0 means skipped (bin 1); the up neighbour counts.
      SyntaxElementData se{};
      // The polarity is reversed: value1 0 is coded as bin 1. The step therefore expects v while
      // the element holds 1 - v.
      se.value1 = 1 - v;
      writeDepthIntraSkipFlag_CABAC(m, &se, &p.dp);
      EXPECT_EQ(se.context, 1);
      EXPECT_EQ(m->depth_intra_skip, v);
      p.steps.push_back({"dis", flag(R_DIS + 3 * t + 1), v, se.length});
    }
    p.check();
  }
  // Intra slices: the depth intra-skip row of I slices; no neighbours.
  Picture p(3, 3, I_SLICE);
  // Macroblock 0 has no neighbours, so the increment is 0 and the id is just the third row, R_DIS
  // + 6.
  Macroblock* m = p.start(0);
  SyntaxElementData se{};
  se.value1 = 0;
  writeDepthIntraSkipFlag_CABAC(m, &se, &p.dp);
  p.steps.push_back({"dis I", [](RefCabacDecoder& d, RefContexts& c) {
                       return d.decode_decision(c.at(R_DIS + 6));
                     }, 1, se.length});
  // The step was added by hand above, since the expected bin 1 differs from the value 0 that was
  // passed.
  p.check();
}

TEST(CabacWriters, FieldDecodingFlagOfPairs) {
  // 3 x 2 pairs: pair 4 (macroblocks 8, 9) has the left pair 3 and the upper pair 1.
  for (int left : {0, 1, -1})
    for (int up : {0, 1, -1}) {
      Picture p(3, 2, P_SLICE, true);
      // A negative field value puts the pair into another slice, which makes it unavailable; 0 is
      // a frame pair and 1 a field pair. Both macroblocks of a pair always get the same setting.
      auto set_pair = [&](int pair, int field) {
        for (int k = 0; k < 2; ++k) {
          p.mb(2 * pair + k)->is_field_mb = (uint8_t)(field == 1);
          p.mb(2 * pair + k)->slice_nr = (int16_t)(field < 0 ? 1 : 0);
        }
      };
      set_pair(3, left);
      set_pair(1, up);
      Macroblock* m = p.start(8);
      // Available field pairs are counted: two field pairs give context 72, while a frame pair or
      // one from another slice adds nothing.
      const int inc = (left == 1) + (up == 1);
      for (int v : {1, 0})
        EXPECT_EQ(p.put("field flag", writeFieldDecodingFlag_CABAC, m, v, 0, v,
                        [inc](RefCabacDecoder& d, RefContexts& c) { return d.decode_decision(c.at(70 + inc)); }),
                  inc);
      p.check();
    }
}

TEST(CabacWriters, TransformSizeFlagCountsOnlyWhatNeighboursSent) {
  // One picture serves the 25 neighbour pairs, so its contexts adapt through the whole test and a
  // single check at the end reads 50 flags back.
  Picture p(3, 3, P_SLICE);
  // Set on the input parameters, as it is in the slice generators further down wherever this flag
  // is written.
  p.inp->Transform8x8Mode = 1;
  struct Case {
    int type, cbp, flag, counts;
  };
  // I8x8 with the flag, an inter macroblock with luma coefficients and the
  // flag, a skipped one and an intra 16x16 one that kept a stale flag.
  const Case cases[] = {{MB_I8x8, 0, 1, 1}, {MB_16x16, 3, 1, 1}, {MB_COPY, 0, 1, 0}, {MB_I16x16, 15, 1, 0},
                        {MB_16x16, 3, 0, 0}};
  for (const Case& up : cases)
    for (const Case& left : cases) {
      Macroblock* u = p.mb(1);
      u->mb_type = (int16_t)up.type;
      u->cbp = up.cbp;
      u->luma_transform_size_8x8_flag = (uint8_t)up.flag;
      Macroblock* l = p.mb(3);
      l->mb_type = (int16_t)left.type;
      l->cbp = left.cbp;
      l->luma_transform_size_8x8_flag = (uint8_t)left.flag;
      Macroblock* m = p.start(4);
      // counts says whether the neighbour really sent the flag as 1. A stale flag on a skipped or
      // Intra 16x16 macroblock must not raise the increment.
      const int inc = up.counts + left.counts;
      for (int v : {0, 1}) {
        // Set on the macroblock in addition to value1. The slice generators call this writer while
        // value1 still holds another element, so the macroblock's flag must be current.
        m->luma_transform_size_8x8_flag = (uint8_t)v;
        EXPECT_EQ(p.put("t8", writeTransformSize8x8Flag_CABAC, m, v, 0, v,
                        [inc](RefCabacDecoder& d, RefContexts& c) { return d.decode_decision(c.at(399 + inc)); }),
                  inc);
      }
    }
  p.check();
}

TEST(CabacWriters, IntraModes) {
  Picture p(3, 3, I_SLICE);
  // -1 says that the predicted mode is used and costs a single bin. The other values are the
  // remaining mode, 0 to 7.
  for (int v : {-1, 0, 1, 2, 3, 4, 5, 6, 7, -1})
    p.put("intra NxN", writeIntraNxNPredMode_CABAC, v, 0, [](RefCabacDecoder& d, RefContexts& c) {
      // A 1 on context 68 ends the element at once.
      if (d.decode_decision(c.at(68))) return -1;
      int r = 0;
      // Three bins on context 69, lowest bit first: 6 arrives as 0 1 1.
      for (int k = 0; k < 3; ++k) r |= d.decode_decision(c.at(69)) << k;
      return r;
    });
  p.check();
  // intra_chroma_pred_mode: an inter neighbour counts 0 whatever mode it
  // kept, so do PCM and missing ones and intra ones with mode 0.
  struct Case {
    Kind kind;
    int mode, counts;
  };
  // The inter and PCM cases keep a nonzero mode on purpose of the rule: the mode counts for
  // available intra neighbours other than PCM.
  const Case cases[] = {{I16, 2, 1}, {I4x4, 0, 0}, {INTER, 3, 0}, {PCM, 1, 0}, {OTHER_SLICE, 1, 0}};
  for (const Case& up : cases)
    for (const Case& left : cases) {
      Picture q(3, 3, P_SLICE);
      make(q, 1, up.kind);
      q.mb(1)->chroma_intra_mode = (uint8_t)up.mode;
      make(q, 3, left.kind);
      q.mb(3)->chroma_intra_mode = (uint8_t)left.mode;
      Macroblock* m = q.start(4);
      // Left and upper neighbour weigh the same here, so the increment is 0, 1 or 2.
      const int inc = up.counts + left.counts;
      for (int v : {0, 1, 2, 3})
        EXPECT_EQ(q.put("chroma mode", writeChromaIntraPredMode_CABAC, m, v, 0, v,
                        [inc](RefCabacDecoder& d, RefContexts& c) {
                          // Truncated unary with at most three bins: 0 is 0, 1 is 10, 2 is 110 and
                          // 3 is 111. The longest string has no closing 0.
                          if (!d.decode_decision(c.at(64 + inc))) return 0;
                          if (!d.decode_decision(c.at(67))) return 1;
                          return d.decode_decision(c.at(67)) ? 3 : 2;
                        }),
                  inc);
      q.check();
    }
}

// coded_block_pattern: the luma bins see the bits of the neighbouring 8x8
// blocks (PCM and missing neighbours count as coded, skipped ones as not),
// the chroma bins the neighbours' chroma patterns.
struct CbpNeighbour {
  // What the coded_block_pattern rules need to know about one neighbouring macroblock.
  Kind kind;
  // Bits 0 to 3 mark the coded 8x8 luma blocks, and the bits above hold the chroma pattern 0 to 2.
  // 0x2a is blocks 1 and 3 with chroma 2.
  int cbp;
};
// Luma condition: 1 if the neighbouring 8x8 block has no coefficients. A missing or PCM neighbour
// gives 0, and a skipped one gives 1 by way of its cbp of 0.
int cbp_bit_clear(const CbpNeighbour& n, int b8) {
  if (!exists(n.kind) || n.kind == PCM) return 0;
  return ((n.cbp >> b8) & 1) == 0;
}
// Chroma works the other way round: 1 if the neighbour has chroma. Bin 0 asks for a nonzero
// pattern and bin 1 for pattern 2; a missing neighbour gives 0 and PCM gives 1.
int cbp_chroma_cond(const CbpNeighbour& n, int bin) {
  if (!exists(n.kind)) return 0;
  if (n.kind == PCM) return 1;
  return bin == 0 ? n.cbp > 15 : (n.cbp >> 4) == 2;
}

TEST(CabacWriters, CodedBlockPattern) {
  // Together these give set and clear luma bits next to each block and chroma patterns 0, 1 and 2,
  // as well as the neighbours with fixed answers.
  const CbpNeighbour nbs[] = {{INTER, 0x05}, {INTER, 0x2a}, {PCM, 0}, {SKIP, 0}, {OTHER_SLICE, 0}, {I16, 0x1f}};
  for (int colour : {YUV420, YUV400})
    for (const CbpNeighbour& up : nbs)
      for (const CbpNeighbour& left : nbs) {
        Picture p(3, 3, P_SLICE, false, colour);
        make(p, 1, up.kind);
        p.mb(1)->cbp = up.cbp;
        make(p, 3, left.kind);
        p.mb(3)->cbp = left.cbp;
        Macroblock* m = p.start(4);
        for (int v : {0, 15, 0x16, 0x29, 0x2f, 7}) {
          // Without chroma the pattern has just the four luma bits, so 0x2f is written as 15.
          const int value = colour == YUV400 ? v & 15 : v;
          const CbpNeighbour u = up, l = left;
          const bool chroma = colour != YUV400;
          p.put("cbp", writeCodedBlockPattern_CABAC, m, value, 0, value,
                [u, l, chroma](RefCabacDecoder& d, RefContexts& c) {
                  int cbp = 0;
                  for (int b8 = 0; b8 < 4; ++b8) {
                    // Blocks 1 and 3 have their left neighbour inside the macroblock, at b8 - 1,
                    // whose bit has just been decoded. Blocks 0 and 2 look at blocks 1 and 3 of
                    // the left macroblock.
                    const int a = (b8 & 1) ? ((cbp >> (b8 - 1)) & 1) == 0 : cbp_bit_clear(l, b8 + 1);
                    // Likewise upwards: blocks 2 and 3 look at b8 - 2 in this macroblock, and
                    // blocks 0 and 1 at blocks 2 and 3 of the upper one.
                    const int b = (b8 >> 1) ? ((cbp >> (b8 - 2)) & 1) == 0 : cbp_bit_clear(u, b8 + 2);
                    // The increment weighs left 1 and upper 2. The bit goes into cbp at once,
                    // because the next blocks take their conditions from it.
                    cbp |= d.decode_decision(c.at(73 + a + 2 * b)) << b8;
                  }
                  if (!chroma) return cbp;
                  // The first chroma bin says whether there is chroma at all. If so, a second one
                  // on contexts 81 to 84 chooses pattern 1 (16) or 2 (32).
                  if (d.decode_decision(c.at(77 + cbp_chroma_cond(l, 0) + 2 * cbp_chroma_cond(u, 0))))
                    cbp |= d.decode_decision(c.at(81 + cbp_chroma_cond(l, 1) + 2 * cbp_chroma_cond(u, 1))) ? 32 : 16;
                  return cbp;
                });
        }
        p.check();
      }
}

TEST(CabacWriters, SubMbTypes) {
  // No neighbour enters these contexts, so one run of values per slice type is enough. Repeated
  // values meet contexts that have moved from their start.
  Picture p(3, 3, P_SLICE, false, YUV420, 2);
  for (int v : {0, 1, 2, 3, 2, 0})
    p.put("P sub_mb_type", writeSubMbType_P_CABAC, v, 0,
          [](RefCabacDecoder& d, RefContexts& c) { return read_sub_mb_type_p(d, c); });
  p.check();
  Picture q(3, 3, B_SLICE, false, YUV420, 1);
  for (int v = 0; v <= 12; ++v)
    q.put("B sub_mb_type", writeSubMbType_B_CABAC, v, 0,
          [](RefCabacDecoder& d, RefContexts& c) { return read_sub_mb_type_b(d, c); });
  q.check();
}

// ---------------------------------------------------------------------------
// References and motion vector differences
// ---------------------------------------------------------------------------

int read_ref(RefCabacDecoder& d, RefContexts& c, int inc) { return read_unary(d, c, 54 + inc, 58, 59); }

TEST(CabacWriters, RefIdxNeighbours) {
  // left (3) / up (1): kind, reference in list 0, counts
  struct Nb {
    Kind kind;
    int ref;
    int counts;
  };
  // A reference counts if it is above 0 and belongs to an available macroblock that is neither
  // skipped nor view-synthesis coded. Those kinds are given nonzero references here to show that
  // the kind decides.
  const Nb nbs[] = {{INTER, 2, 1}, {INTER, 0, 0}, {SKIP, 3, 0}, {VSP, 1, 0},
                    {I4x4, -1, 0}, {OTHER_SLICE, 2, 0}, {PCM, -1, 0}};
  for (int type : {P_SLICE, B_SLICE})
    for (const Nb& up : nbs)
      for (const Nb& left : nbs) {
        Picture p(3, 3, type);
        make(p, 1, up.kind);
        // References are kept in the picture's motion records and not in the macroblock, so the
        // records of both neighbours are filled.
        p.set_ref(1, 0, up.ref);
        make(p, 3, left.kind);
        p.set_ref(3, 0, left.ref);
        Macroblock* m = p.start(4);
        // The writer finds the neighbouring blocks from this position. At (0, 0) they lie in the
        // left and the upper macroblock.
        m->syntax_block_x = m->syntax_block_y = 0;
        // The upper neighbour weighs 2, so two counting neighbours give context 54 + 3.
        const int inc = left.counts + 2 * up.counts;
        auto writer = type == P_SLICE ? writeRefIdx_P_CABAC : writeRefIdx_B_CABAC;
        for (int v : {0, 1, 2, 5})
          EXPECT_EQ(p.put("ref_idx", writer, v, 0,
                          [inc](RefCabacDecoder& d, RefContexts& c) { return read_ref(d, c, inc); }),
                    inc);
        p.check();
      }
  // B: a direct 8x8 block of the left macroblock never counts; the block to
  // the right of it inside the macroblock does.
  Picture p(3, 3, B_SLICE);
  Macroblock* l = p.mb(3);
  l->mb_type = MB_P8x8;
  l->b8[1].mode = 0;  // the right column of its upper 8x8 blocks is direct
  p.set_ref(3, 1, 4);
  Macroblock* m = p.start(4);
  m->syntax_block_x = m->syntax_block_y = 0;
  // value2 names the list. The reference 4 in the left macroblock lies in a direct block, so
  // increment 0 is expected.
  p.put("ref_idx direct left", writeRefIdx_B_CABAC, 1, 1,
        [](RefCabacDecoder& d, RefContexts& c) { return read_ref(d, c, 0); });
  m->mb_type = MB_16x16;
  p.set_ref(4, 1, 3);
  // At x = 8 the left block is inside macroblock 4 itself, which now has reference 3 in list 1.
  // The upper macroblock has no reference, so the increment is 1.
  m->syntax_block_x = 8;
  p.put("ref_idx inner left", writeRefIdx_B_CABAC, 2, 1,
        [](RefCabacDecoder& d, RefContexts& c) { return read_ref(d, c, 1); });
  p.check();
}

TEST(CabacWriters, RefIdxOfFieldNeighboursInMbaff) {
  // A frame macroblock sees a field neighbour's reference halved: 1 does
  // not count, 2 does; a field macroblock takes the value as it is.
  for (int cur_field : {0, 1})
    for (int ref : {1, 2}) {
      // Pairs are numbered like macroblocks in a 3 x 2 picture, so pair 4 with macroblocks 8 and 9
      // is the current one and pair 3 with 6 and 7 is on its left.
      Picture p(3, 2, P_SLICE, true);
      for (int k = 0; k < 2; ++k) {
        p.mb(6 + k)->is_field_mb = 1;  // left pair 3 coded as fields
        p.mb(8 + k)->is_field_mb = (uint8_t)cur_field;
        p.mb(2 + k)->slice_nr = 1;  // no upper pair
      }
      // Both macroblocks of the left pair get the same reference, so the result does not depend on
      // which of the two the neighbour rule picks.
      p.set_ref(6, 0, ref);
      p.set_ref(7, 0, ref);
      Macroblock* m = p.start(8);
      m->syntax_block_x = m->syntax_block_y = 0;
      // For a frame macroblock the field reference is halved first: 1 becomes 0 and does not
      // count, 2 becomes 1 and does.
      const int inc = cur_field ? 1 : ref > 1 ? 1 : 0;
      p.put("ref_idx mbaff", writeRefIdx_P_CABAC, 1, 0,
            [inc](RefCabacDecoder& d, RefContexts& c) { return read_ref(d, c, inc); });
      p.check();
    }
}

TEST(CabacWriters, MvdPrefixSuffixAndNeighbourSums) {
  // |mvd| of the left and upper neighbour blocks -> ctxIdxInc 0 (< 3), 1
  // (3..32), 2 (> 32); skip and intra neighbours count 0.
  struct Sum {
    Kind left_kind, up_kind;
    int left, up, inc;
  };
  // Absolute values are added, so -2 and 1 make 3 and reach increment 1. The sums 32 and 33 lie on
  // the two sides of the upper limit.
  const Sum sums[] = {{INTER, INTER, 0, 0, 0}, {INTER, INTER, 1, -1, 0}, {INTER, INTER, -2, 1, 1},
                      {INTER, INTER, 20, 12, 1}, {INTER, INTER, 20, -13, 2}, {SKIP, I16, 40, 40, 0},
                      {OTHER_SLICE, INTER, 50, 33, 2}};
  for (int comp : {0, 1})
    for (int list : {0, 1})
      for (const Sum& sm : sums) {
        Picture p(3, 3, B_SLICE);
        make(p, 3, sm.left_kind);
        make(p, 1, sm.up_kind);
        // Indexed by list, row, column and component. The left neighbour is touched at its top
        // right block and the upper one at its bottom left block.
        p.mb(3)->mvd[list][0][3][comp] = (int16_t)sm.left;
        p.mb(1)->mvd[list][3][0][comp] = (int16_t)sm.up;
        Macroblock* m = p.start(4);
        m->syntax_block_x = m->syntax_block_y = 0;
        // Horizontal differences use contexts from 40 on and vertical ones from 47 on.
        const int base = comp ? 47 : 40;
        const int inc = sm.inc;
        // The values reach each form of the code: zero, prefix alone (up to 8), prefix with an
        // empty remainder (9) and larger remainders.
        for (int v : {0, 1, -1, 3, 8, 9, -9, 10, 100, -1000})
          p.put("mvd " + std::to_string(v), writeMvDifference_CABAC, m, v, list + 2 * comp, v,
                [base, inc](RefCabacDecoder& d, RefContexts& c) { return read_mvd(d, c, base, inc); });
        p.check();
      }
  // mvd 9: bin 0, eight 1 bins, Exp-Golomb order 3 of 0 (four bypass bins)
  // and the sign: 10 context bins before the bypass ones.
  Picture p(3, 3, P_SLICE);
  Macroblock* m = p.start(0);
  SyntaxElementData se{};
  se.value1 = 9;
  // Bins are counted in two parts, a running count and full groups of eight; the sum is the number
  // of bins so far.
  const uint32_t bins_before = (uint32_t)(p.dp.encenv.bin_count + 8 * p.dp.encenv.bin_octets);
  writeMvDifference_CABAC(m, &se, &p.dp);
  // Nine 1 bins without a closing 0, then the remainder 0 as one prefix bin and three suffix bits,
  // then the sign: 14 bins.
  EXPECT_EQ((uint32_t)(p.dp.encenv.bin_count + 8 * p.dp.encenv.bin_octets) - bins_before, 9u + 4u + 1u);
}

TEST(CabacWriters, MvdOfMbaffNeighboursScalesTheVerticalComponent) {
  // Frame macroblock over a field pair: the upper |mvd_y| counts double;
  // field macroblock over a frame pair: half.
  for (int cur_field : {0, 1}) {
    // The current pair 4 and the upper pair 1 always differ in frame or field coding, so the
    // vertical difference has to be scaled.
    Picture p(3, 2, P_SLICE, true);
    for (int k = 0; k < 2; ++k) {
      p.mb(2 + k)->is_field_mb = (uint8_t)(1 - cur_field);  // upper pair 1
      p.mb(8 + k)->is_field_mb = (uint8_t)cur_field;
      // Moved to another slice so that the upper neighbour alone makes up the sum.
      p.mb(6 + k)->slice_nr = 1;  // no left pair
    }
    for (int k = 0; k < 2; ++k)
      for (int x = 0; x < 4; ++x) p.mb(2 + k)->mvd[0][3][x][1] = 2;
    Macroblock* m = p.start(8);
    m->syntax_block_x = m->syntax_block_y = 0;
    const int inc = cur_field ? 0 : 1;  // 2 / 2 = 1 < 3; 2 * 2 = 4 >= 3
    // value2 2 is list 0 with the vertical component, matching base 47 in the reader.
    p.put("mvd y mbaff", writeMvDifference_CABAC, m, 5, 2, 5,
          [inc](RefCabacDecoder& d, RefContexts& c) { return read_mvd(d, c, 47, inc); });
    p.check();
  }
}

// ---------------------------------------------------------------------------
// mb_qp_delta and PSIP
// ---------------------------------------------------------------------------

TEST(CabacWriters, DeltaQp) {
  // The macroblock before in coding order: its type and cbp, the delta it was given, the expected
  // increment, and whether it exists at all.
  struct Prev {
    int type, cbp, delta, inc;
    bool present;
  };
  // A previous delta counts if it is nonzero and was really coded, which takes a nonzero cbp or an
  // Intra 16x16 type. The skipped and PCM cases hold a nonzero delta that must be ignored.
  const Prev prevs[] = {{MB_16x16, 3, 2, 1, true},  {MB_16x16, 3, 0, 0, true},
                        {MB_I16x16, 0, -1, 1, true}, {MB_COPY, 0, 4, 0, true},
                        {MB_IPCM, 0, 3, 0, true},    {MB_16x16, 0, 1, 0, false}};
  for (const Prev& pv : prevs) {
    Picture p(3, 3, P_SLICE);
    Macroblock* prev = p.mb(3);
    prev->mb_type = (int16_t)pv.type;
    prev->cbp = pv.cbp;
    Macroblock* m = p.start(4);
    // The writer is given the previous macroblock and its delta on the current one. These are set
    // by hand after start.
    m->prev_mb = pv.present ? prev : nullptr;
    m->prev_delta_qp = (int16_t)pv.delta;
    const int inc = pv.inc;
    for (int v : {0, 1, -1, 2, -2, 25, -26, 7})
      p.put("dqp " + std::to_string(v), writeDeltaQp_CABAC, m, v, 0, v,
            [inc](RefCabacDecoder& d, RefContexts& c) {
              // Signed values are coded as unary numbers in the order 0, 1, -1, 2, -2: an odd k is
              // (k + 1) / 2 and an even one -(k / 2). So -26 is k = 52.
              const int k = read_unary(d, c, 60 + inc, 62, 63);
              return (k & 1) ? (k + 1) / 2 : -(k / 2);
            });
    p.check();
  }
}

TEST(CabacWriters, PsipFlagAndValues) {
  // Both slice kinds are run because the context for the further bins starts differently in intra
  // slices.
  for (int type : {I_SLICE, P_SLICE}) {
    Picture p(3, 3, type);
    Macroblock* m = p.start(4);
    for (int f : {1, 0})
      p.put("psip flag", writePsipFlag_CABAC, m, f, 0, f,
            [](RefCabacDecoder& d, RefContexts& c) { return d.decode_decision(c.at(R_PSIP_FLAG)); });
    for (int v : {-1, 0, 1, 5, -5, 30})
      p.put("psip " + std::to_string(v), writePsipValue_CABAC, m, v, 0, v,
            [](RefCabacDecoder& d, RefContexts& c) {
              // The same mapping of signed values as for mb_qp_delta, but all bins after the first
              // share one context.
              const int k = read_unary(d, c, R_PSIP_VALUE, R_PSIP_VALUE + 1, R_PSIP_VALUE + 1);
              return (k & 1) ? (k + 1) / 2 : -(k / 2);
            });
    p.check();
  }
  // -1 is 1 1 0, 1 is 1 0, 0 is 0: three, two and one bins.
  Picture p(3, 3, P_SLICE);
  Macroblock* m = p.start(4);
  for (auto [v, bins] : {std::pair{-1, 3}, std::pair{1, 2}, std::pair{0, 1}}) {
    const int before = p.dp.encenv.bin_count + 8 * p.dp.encenv.bin_octets;
    SyntaxElementData se{};
    se.value1 = v;
    writePsipValue_CABAC(m, &se, &p.dp);
    EXPECT_EQ(p.dp.encenv.bin_count + 8 * p.dp.encenv.bin_octets - before, bins) << v;
  }
}

// ---------------------------------------------------------------------------
// Residual blocks
// ---------------------------------------------------------------------------

// Writes a block of levels (scan order from the type's first position)
// through the run/level collector; cat, coefficient count, the expected
// coded_block_flag increment (-1: no flag coded) and field coding.
void put_block(Picture& p, Macroblock* m, int type, std::vector<int> levels, int cat, int inc,
               bool field, int num_c8x8 = 1) {
  // Writes one block the way the encoder does and records a single step for it.
  const int n = (int)levels.size();
  int run = 0, bits = 0;
  SyntaxElementData se{};
  // The one syntax element is kept for the whole block; its context field names the block type on
  // each call.
  se.context = type;
  for (int k = 0; k < n; ++k) {
    if (levels[k] == 0) {
      ++run;
      continue;
    }
    // Each nonzero level goes with the number of zeros before it: 0 0 5 is level 5 with run 2.
    se.value1 = levels[k];
    se.value2 = run;
    writeCoeffRunLevel_CABAC(m, &se, &p.dp);
    bits += se.length;
    run = 0;
  }
  // Level 0 marks the end of the block. Without this call the collected levels would not be
  // complete, and an empty block consists of this call alone.
  se.value1 = 0;
  se.value2 = 0;
  writeCoeffRunLevel_CABAC(m, &se, &p.dp);
  // The lengths of all calls are added up, so it does not matter which of them produced the bits.
  bits += se.length;
  bool any = false;
  for (int v : levels) any |= v != 0;
  const int r = range_of(cat);
  // Range offset, category offset and neighbour increment together. It is used when inc is not
  // negative.
  const int cbf_ctx = kCbfOffset[r] + kCatCbf[cat] + inc;
  // A step returns one number, so the block is folded into a sum in which each level is weighted
  // by its position plus one: 0 3 -1 gives 6 - 3 = 3. A level moved to another position changes
  // the sum.
  const int expect_sum = [&] {
    int sum = 0;
    for (size_t k = 0; k < levels.size(); ++k) sum += (int)(k + 1) * levels[k];
    return sum;
  }();
  // The reader captures by value, because it runs in check, long after the arguments and locals of
  // this call are gone.
  p.steps.push_back({"block type " + std::to_string(type),
                     [=](RefCabacDecoder& d, RefContexts& c) {
                       // Without a coded_block_flag an empty block writes nothing.
                       if (inc < 0 && !any) return 0;
                       // A flag of 0 ends the block after one bin. Without a flag the reader goes
                       // straight to the significance map.
                       if (inc >= 0 && !d.decode_decision(c.at(cbf_ctx))) return 0;
                       const std::vector<int> got = read_block(d, c, cat, n, field, num_c8x8);
                       int sum = 0;
                       for (size_t k = 0; k < got.size(); ++k) sum += (int)(k + 1) * got[k];
                       return sum;
                     },
                     any ? expect_sum : 0, bits});
}

TEST(CabacWriters, ResidualBlocksOfEveryTypeAndNeighbourhood) {
  // Each pattern lists position and level pairs, and position -1 stands for the last coefficient
  // of the block, whatever its size.
  const std::vector<std::vector<std::pair<int, int>>> patterns = {
      {},                                       // no coefficient: coded_block_flag 0
      {{0, 1}},                                 // a single 1
      {{0, 15}, {1, -1}, {3, 1}},              // level 15: 13 prefix 1 bins, no closing 0
      {{0, -20}, {2, 3}, {4, 2}, {5, -1}, {6, 1}},
      {{-1, 1}},                                // last coded position only (no last flag)
  };
  struct TypeCase {
    int type, cat, n, colour, x, y;  // block position in samples (chroma: chroma samples)
    int num_c8x8;
  };
  // Each row ties the writer's block type to the standard's category and coefficient count. The
  // 4:2:2 chroma AC block at x = 4 has its left neighbour in the same macroblock.
  const TypeCase types[] = {
      {5, 2, 16, YUV420, 0, 0, 1},   {1, 1, 15, YUV420, 0, 0, 1},  {0, 0, 16, YUV420, 0, 0, 1},
      {6, 3, 4, YUV420, 0, 0, 1},    {7, 4, 15, YUV420, 0, 0, 1},  {8, 3, 8, YUV422, 0, 0, 2},
      {7, 4, 15, YUV422, 4, 0, 1},  {2, 5, 64, YUV420, 0, 0, 1},  {2, 5, 64, YUV444, 0, 0, 1},
      {15, 8, 16, YUV444, 0, 0, 1},  {21, 12, 16, YUV444, 0, 0, 1}, {12, 9, 64, YUV444, 0, 0, 1},
      {18, 13, 64, YUV444, 0, 0, 1}, {10, 6, 16, YUV444, 0, 0, 1}, {17, 11, 15, YUV444, 0, 0, 1},
  };
  // Neighbour cases: left and upper macroblock kind, their coded bit for the
  // block, and the current block intra.
  struct NbCase {
    Kind left, up;
    bool left_bit, up_bit, intra;
  };
  // Left bit alone, upper bit alone, both missing for intra and for inter, and PCM or unavailable
  // macroblocks, where the kind decides and not the bit.
  const NbCase nbs[] = {{INTER, INTER, true, false, false}, {INTER, INTER, false, true, true},
                        {MISSING, MISSING, false, false, true}, {MISSING, MISSING, false, false, false},
                        {PCM, SKIP, false, false, false}, {OTHER_SLICE, INTER, false, true, false}};
  for (bool field : {false, true})
    for (const TypeCase& tc : types)
      for (const NbCase& nb : nbs) {
        Picture p(3, 3, P_SLICE, false, tc.colour);
        make(p, 3, nb.left == MISSING ? OTHER_SLICE : nb.left);
        make(p, 1, nb.up == MISSING ? OTHER_SLICE : nb.up);
        const int chroma_uv = 1;  // Cr for the chroma types
        // The component is passed through the picture state, not through the block type, so it has
        // to be set before chroma blocks are written.
        p.vid->current_chroma_component = chroma_uv;
        const bool chroma_ac = tc.type == 7;
        const bool dc = tc.type == 0 || tc.type == 10 || tc.type == 16 || tc.type == 6 || tc.type == 8;
        // Index of the bit field: 0 for luma and for 4:2:0 or 4:2:2 chroma, 1 for types 10 to 15
        // and 2 for types from 16 on.
        const int mask = tc.type >= 16 ? 2 : tc.type >= 10 ? 1 : 0;
        const bool block_8x8 = tc.type == 2 || tc.type == 12 || tc.type == 18;
        // The neighbours' bits at the blocks next to (x, y) = (0, 0), or at
        // (1, 3) for the 4:2:2 chroma AC block (left in the same macroblock).
        const int wc = chroma_ac ? p.vid->MbWidthC / 4 : 4, hc = chroma_ac ? p.vid->MbHeightC / 4 : 4;
        // Bit number of a block in coded_flag_bits: 0 for luma DC, 1 + x + 4y for luma blocks, 17
        // + component for chroma DC. The base 35 goes with component 1, the one used here, so
        // chroma AC block (1, 3) has bit 48.
        auto bit_at = [&](int x4, int y4) {
          if (dc) return tc.type == 6 || tc.type == 8 ? 17 + chroma_uv : 0;
          if (chroma_ac) return 35 + x4 + 4 * y4;
          return 1 + x4 + 4 * y4;
        };
        // Blocks of 64 coefficients keep their flags in a second bit field too, so both are set
        // for them.
        auto set_bit = [&](Macroblock* n, int bit, bool on) {
          if (!on) return;
          if (block_8x8) n->coded_flag_bits_8x8[mask] |= 1ull << bit;
          n->coded_flag_bits[mask] |= 1ull << bit;
        };
        Macroblock* m;
        if (nb.left == MISSING && nb.up == MISSING) {
          // Macroblock 0 has neither neighbour, so there are no bits to set.
          m = p.start(0);
        } else {
          // The neighbours' bits are those of the touching blocks: the right column of the left
          // macroblock and the bottom row of the upper one.
          set_bit(p.mb(3), bit_at(wc - 1, tc.y / 4), nb.left_bit);
          set_bit(p.mb(1), bit_at(tc.x / 4, hc - 1), nb.up_bit);
          m = p.start(4);
          if (tc.x > 0) set_bit(m, bit_at(tc.x / 4 - 1, tc.y / 4), nb.left_bit);
        }
        // Chooses field contexts for this macroblock although the picture is a frame; put_block
        // receives the same value, so writer and reader agree.
        m->field_coded = field;
        m->intra_block_context = nb.intra;
        m->is_intra_mb = nb.intra;
        m->syntax_block_x = (int16_t)tc.x;
        m->syntax_block_y = (int16_t)tc.y;
        // Condition for one side. A missing neighbour counts as coded for an intra block and as
        // not coded for an inter one, PCM always counts, and otherwise the stored bit decides.
        auto cond = [&](Kind k, bool bit) -> int {
          if (!exists(k)) return nb.intra ? 1 : 0;
          if (k == PCM) return 1;
          return bit ? 1 : 0;
        };
        // With x above 0 the left block is in the current macroblock, so the kind of the left
        // neighbour does not matter.
        const int inc_left = tc.x > 0 ? nb.left_bit : cond(nb.left, nb.left_bit);
        const int inc = cond(nb.up, nb.up_bit) * 2 + inc_left;
        // Blocks of 64 coefficients have a coded_block_flag in 4:4:4 alone. In 4:2:0 their
        // presence follows from the coded block pattern.
        const bool flag_coded = !(block_8x8 && tc.colour != YUV444);
        for (const auto& pat : patterns) {
          std::vector<int> levels(tc.n, 0);
          // Positions beyond a short block fall on its last coefficient, and the later pair wins.
          // In a block of 4 the fourth pattern becomes -20, 0, 3, 1.
          for (auto [k, level] : pat) levels[k < 0 ? tc.n - 1 : std::min(k, tc.n - 1)] = level;
          const uint64_t before = m->coded_flag_bits[mask];
          put_block(p, m, tc.type, levels, tc.cat, flag_coded ? inc : -1, field, tc.num_c8x8);
          bool any = false;
          for (int v : levels) any |= v != 0;
          const int own = bit_at(tc.x / 4, tc.y / 4);
          // The writer must record its own block as coded, also where no flag was sent, because
          // later blocks look at the bit. An empty block with a flag must leave the bits as they
          // were.
          if (any || !flag_coded)
            EXPECT_TRUE((m->coded_flag_bits[mask] >> own) & 1) << "type " << tc.type;
          else
            EXPECT_EQ(m->coded_flag_bits[mask], before) << "type " << tc.type;
          // Puts the bits back, so that each pattern is coded in the same neighbourhood and inc
          // stays right.
          m->coded_flag_bits[mask] = before;
          m->coded_flag_bits_8x8[mask] = 0;
        }
        SCOPED_TRACE("type " + std::to_string(tc.type) + (field ? " field" : " frame"));
        p.check();
      }
}

// ---------------------------------------------------------------------------
// Whole slices of random syntax decoded by ffmpeg
// ---------------------------------------------------------------------------

// Bits of parameter sets and slice headers.
struct Bits {
  // Bits are packed from the top bit of each byte down; n counts bits, so n % 8 is the place
  // within the last byte.
  std::vector<uint8_t> bytes;
  int n = 0;
  // Writes the low len bits of v, highest first. A zero byte is added when a new byte begins, so
  // just the 1 bits need to be set.
  void u(uint32_t v, int len) {
    for (int i = len - 1; i >= 0; --i) {
      if (n % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() = (uint8_t)(bytes.back() | (0x80 >> (n % 8)));
      ++n;
    }
  }
  // Unsigned Exp-Golomb: len zeros, then v + 1 in len + 1 bits. For 4 this is 5 = 101 with len 2,
  // hence 00101; 0 is the single bit 1.
  void ue(uint32_t v) {
    int len = 0;
    while ((v + 1) >> (len + 1)) ++len;
    u(0, len);
    u(v + 1, len + 1);
  }
  // Signed values map to 0, 1, -1, 2, -2: 2 is sent as 3 and -2 as 4.
  void se(int v) { ue(v > 0 ? 2 * v - 1 : -2 * v); }
  // Stop bit 1 and zeros up to the byte boundary. On an aligned position this adds a whole byte.
  void trailing() {
    u(1, 1);
    while (n % 8) u(0, 1);
  }
  // Slice data of CABAC begins on a byte boundary and the gap is filled with ones. An aligned
  // header gets nothing added.
  void align_ones() {
    while (n % 8) u(1, 1);
  }
};

void append_nal(std::vector<uint8_t>& out, int ref_idc, int type, const std::vector<uint8_t>& rbsp) {
  // Emits a four-byte start code, the unit header and the escaped payload. The escape bytes keep
  // start codes from appearing inside the payload, which parameter_sets_mbaff relies on when it
  // looks for the second unit.
  std::vector<byte> buf(emulation_prevention_capacity((int)rbsp.size()) + 8);
  const int len = insert_emulation_prevention_bytes(buf.data(), rbsp.data(), (int)rbsp.size());
  out.insert(out.end(), {0, 0, 0, 1, (uint8_t)((ref_idc << 5) | type)});
  out.insert(out.end(), buf.begin(), buf.begin() + len);
}

// kH has to be even: field pictures have kH / 2 rows, and MBAFF frames are built from kH / 2 rows
// of pairs.
constexpr int kW = 5, kH = 4;  // macroblocks of a frame

// Writes the two parameter sets the generated slices depend on. The slice headers below leave out
// or size fields according to what is written here, so both sides have to change together.
std::vector<uint8_t> parameter_sets(bool frame_mbs_only, int colour = YUV420) {
  std::vector<uint8_t> out;
  Bits sps;
  // Profile by chroma format: High for 4:2:0, High 4:2:2, or High 4:4:4 Predictive.
  sps.u(colour == YUV420 ? 100 : colour == YUV422 ? 122 : 244, 8);
  sps.u(0, 8);
  sps.u(40, 8);
  sps.ue(0);
  sps.ue(colour);  // chroma_format_idc
  if (colour == YUV444) sps.u(0, 1);  // separate_colour_plane_flag
  // Eight bits for luma and chroma, no transform bypass and no scaling matrices.
  sps.ue(0);
  sps.ue(0);
  sps.u(0, 1);
  sps.u(0, 1);
  // Makes frame_num 4 bits wide, the width the slice headers write. The longest stream has 9
  // frames and stays below the wrap at 16.
  sps.ue(0);  // log2_max_frame_num_minus4
  // Type 2 derives the output order from the decoding order, so the slice headers carry no picture
  // order count.
  sps.ue(2);  // pic_order_cnt_type
  // Matches the three list 0 references that the random macroblocks choose from.
  sps.ue(3);  // max_num_ref_frames
  sps.u(0, 1);
  sps.ue(kW - 1);
  // When field coding is allowed, the height is given in units of macroblock pairs, so 4 rows are
  // written as 1.
  sps.ue(frame_mbs_only ? kH - 1 : kH / 2 - 1);
  sps.u(frame_mbs_only, 1);
  // mb_adaptive_frame_field_flag, present just when frame_mbs_only_flag is 0. It is off here;
  // parameter_sets_mbaff writes the variant with 1.
  if (!frame_mbs_only) sps.u(0, 1);
  sps.u(1, 1);  // direct_8x8_inference_flag
  sps.u(0, 1);
  sps.u(0, 1);
  sps.trailing();
  append_nal(out, 3, 7, sps.bytes);
  Bits pps;
  pps.ue(0);
  pps.ue(0);
  pps.u(1, 1);  // CABAC
  pps.u(0, 1);
  pps.ue(0);
  // Three list 0 references, so the generators may draw ref_idx 0 to 2 without an override in the
  // slice header.
  pps.ue(2);  // num_ref_idx_l0_default_active_minus1
  // A single list 1 reference: its index is implied and no ref_idx is coded for list 1.
  pps.ue(0);
  pps.u(0, 1);
  pps.u(0, 2);
  // The initial QP is 26. With a slice QP delta of 0 this is the QP the generators and the
  // contexts start from.
  pps.se(0);
  pps.se(0);
  pps.se(0);
  // Lets each slice header switch the deblocking filter off.
  pps.u(1, 1);  // deblocking_filter_control_present_flag
  pps.u(0, 1);
  pps.u(0, 1);
  pps.u(1, 1);  // transform_8x8_mode_flag
  pps.u(0, 1);
  pps.se(0);
  pps.trailing();
  append_nal(out, 3, 8, pps.bytes);
  return out;
}

// The residual of one block: a few random levels.
std::vector<int> random_levels(zartest::Lcg& rng, int n) {
  // The result always has at least one nonzero level, since count is at least 1 and magnitudes are
  // too. Two draws may hit the same position, and then the later one stays.
  std::vector<int> v(n, 0);
  const int count = rng.next(1, n < 8 ? n : 8);
  for (int k = 0; k < count; ++k) {
    const int pos = rng.next(0, n - 1);
    // About one level in ten is drawn from 2 to 40, which reaches magnitudes above 14, where the
    // level code needs its Exp-Golomb part.
    const int mag = rng.next(0, 9) == 0 ? rng.next(2, 40) : rng.next(1, 3);
    v[pos] = rng.next(0, 1) ? mag : -mag;
  }
  return v;
}

void write_levels(Picture& p, Macroblock* m, int type, const std::vector<int>& levels) {
  // Feeds one block through the same run and level calls as put_block but records no step, because
  // ffmpeg is the reader here.
  SyntaxElementData se{};
  se.context = type;
  int run = 0;
  for (int v : levels) {
    if (v == 0) {
      ++run;
      continue;
    }
    se.value1 = v;
    se.value2 = run;
    writeCoeffRunLevel_CABAC(m, &se, &p.dp);
    run = 0;
  }
  // The closing call with level 0. It is made for an empty block as well, which lets the writer
  // send a coded_block_flag of 0.
  se.value1 = se.value2 = 0;
  writeCoeffRunLevel_CABAC(m, &se, &p.dp);
}

// The luma-like residual of one plane (Y, or Cb and Cr of 4:4:4).
void write_plane_residual(Picture& p, zartest::Lcg& rng, Macroblock* m, bool i16, bool t8, int plane) {
  static const int kDc[3] = {0, 10, 16}, kAc[3] = {1, 11, 17}, k4x4[3] = {5, 15, 21},
                   k8x8[3] = {2, 12, 18};
  // Codes one plane in decoding order: the DC block of Intra 16x16, then for each coded 8x8 block
  // one 8x8 block or four 4x4 blocks.
  const int cbp = m->cbp;
  if (i16) {
    m->syntax_block_x = m->syntax_block_y = 0;
    // The DC block is sent whatever the cbp says and may be empty, since it has its own
    // coded_block_flag.
    write_levels(p, m, kDc[plane], rng.next(0, 2) ? random_levels(rng, 16) : std::vector<int>(16, 0));
  }
  for (int b8 = 0; b8 < 4; ++b8) {
    if (!i16 && !((cbp >> b8) & 1)) continue;
    // Intra 16x16 has luma AC for all four 8x8 blocks or for none.
    if (i16 && (cbp & 15) == 0) continue;
    if (t8) {
      m->syntax_block_x = (int16_t)(8 * (b8 & 1));
      m->syntax_block_y = (int16_t)(8 * (b8 >> 1));
      // In 4:2:0 and 4:2:2 no coded_block_flag is sent for this block, so it must not be empty;
      // random_levels guarantees a nonzero level.
      write_levels(p, m, k8x8[plane], random_levels(rng, 64));
      continue;
    }
    for (int b4 = 0; b4 < 4; ++b4) {
      // Position from the 8x8 block and the 4x4 block within it: b8 3 with b4 2 lies at x 8, y 12.
      m->syntax_block_x = (int16_t)(4 * (2 * (b8 & 1) + (b4 & 1)));
      m->syntax_block_y = (int16_t)(4 * (2 * (b8 >> 1) + (b4 >> 1)));
      // In Intra 16x16 the first coefficient of each block travels in the DC block, which leaves
      // 15.
      const int n = i16 ? 15 : 16;
      write_levels(p, m, i16 ? kAc[plane] : k4x4[plane],
                   rng.next(0, 3) ? random_levels(rng, n) : std::vector<int>(n, 0));
    }
  }
}

// The residual of a macroblock: luma by its kind and cbp, then chroma
// (4:2:0 and 4:2:2) or the Cb and Cr planes (4:4:4).
void write_residual(Picture& p, zartest::Lcg& rng, Macroblock* m, bool i16, bool t8) {
  // m->cbp must hold the pattern that was sent, or for Intra 16x16 the one implied by its type; it
  // decides which blocks follow.
  const int colour = p.vid->colour_format;
  write_plane_residual(p, rng, m, i16, t8, 0);
  if (colour == YUV444) {
    write_plane_residual(p, rng, m, i16, t8, 1);
    write_plane_residual(p, rng, m, i16, t8, 2);
    return;
  }
  const int cbp = m->cbp;
  // A cbp of 16 or more means chroma DC, and pattern 2 in the upper bits adds chroma AC.
  if (cbp < 16 || colour == YUV400) return;
  const bool c422 = colour == YUV422;
  // The DC blocks of both components come before the first AC block, so the component is switched
  // in two separate loops.
  for (int uv = 0; uv < 2; ++uv) {
    p.vid->current_chroma_component = uv;
    write_levels(p, m, c422 ? 8 : 6, random_levels(rng, c422 ? 8 : 4));
  }
  if ((cbp >> 4) != 2) return;
  for (int uv = 0; uv < 2; ++uv) {
    p.vid->current_chroma_component = uv;
    // Chroma is two 4x4 blocks wide and, in 4:2:2, four high, so b4 runs to 8 and y reaches 12.
    for (int b4 = 0; b4 < (c422 ? 8 : 4); ++b4) {
      m->syntax_block_x = (int16_t)(4 * (b4 & 1));
      m->syntax_block_y = (int16_t)(4 * (b4 >> 1));
      write_levels(p, m, 7, rng.next(0, 2) ? random_levels(rng, 15) : std::vector<int>(15, 0));
    }
  }
}

// mb_qp_delta within a QP range the decoder accepts.
void write_delta_qp(Picture& p, zartest::Lcg& rng, Macroblock* m, int* qp) {
  // A step that would leave the range 10 to 45 is replaced by 0, but the element is still written,
  // because the decoder expects it.
  int d = rng.next(-2, 2);
  if (*qp + d < 10 || *qp + d > 45) d = 0;
  *qp += d;
  SyntaxElementData se{};
  se.value1 = d;
  writeDeltaQp_CABAC(m, &se, &p.dp);
  // For these generators qp holds the delta of the macroblock. The slice loops hand it to the next
  // one as prev_delta_qp; the running QP is in *qp.
  m->qp = (int16_t)d;  // kept as the delta for the next macroblock
}

void write_intra_mb(Picture& p, zartest::Lcg& rng, Macroblock* m, int* qp, int type_offset) {
  // type_offset is the number of I_NxN in the slice type's own numbering: 0 in I, 6 in P and 23 in
  // B slices.
  m->is_intra_mb = m->intra_block_context = 1;
  m->chroma_intra_mode = 0;
  const int kind = rng.next(0, 9);
  SyntaxElementData se{};
  auto mb_type_writer = p.slice->slice_type == I_SLICE   ? writeMbType_I_CABAC
                        : p.slice->slice_type == B_SLICE ? writeMbType_B_CABAC
                                                         : writeMbType_P_CABAC;
  if (kind < 5) {  // Intra 16x16, DC prediction
    const bool c444 = p.vid->colour_format == YUV444;
    // In 4:4:4 the type must not announce chroma coefficients, because Cb and Cr are sent as
    // planes like luma.
    const int chroma = c444 ? 0 : rng.next(0, 2), luma = rng.next(0, 1);
    m->mb_type = MB_I16x16;
    m->cbp = (luma ? 15 : 0) | (chroma << 4);
    // The type carries prediction mode, chroma pattern and luma flag. Mode 2 is DC, which works
    // without neighbours; chroma 1 with luma 1 gives offset + 19.
    se.value1 = type_offset + 1 + 2 + 4 * chroma + 12 * luma;
    mb_type_writer(m, &se, &p.dp);
    se.value1 = 0;
    // 4:4:4 has no chroma prediction mode element. Otherwise mode 0, DC, is sent.
    if (!c444) writeChromaIntraPredMode_CABAC(m, &se, &p.dp);
    // Intra 16x16 always sends the QP delta, even with no coefficients announced.
    write_delta_qp(p, rng, m, qp);
    write_residual(p, rng, m, true, false);
    return;
  }
  const bool t8 = kind >= 8;
  m->mb_type = t8 ? MB_I8x8 : MB_I4x4;
  // Must be set before the transform flag is written, as value1 holds the mb_type at that moment.
  m->luma_transform_size_8x8_flag = t8;
  se.value1 = type_offset;
  mb_type_writer(m, &se, &p.dp);
  writeTransformSize8x8Flag_CABAC(m, &se, &p.dp);
  for (int k = 0; k < (t8 ? 4 : 16); ++k) {  // every block takes its predicted mode (DC)
    // -1 sends the one-bin form. Four modes are sent for 8x8 blocks and sixteen for 4x4 blocks.
    se.value1 = -1;
    writeIntraNxNPredMode_CABAC(&se, &p.dp);
  }
  se.value1 = 0;
  const bool c444 = p.vid->colour_format == YUV444;
  if (!c444) writeChromaIntraPredMode_CABAC(m, &se, &p.dp);
  // 47 is 0x2f, the full luma pattern with chroma pattern 2. In 4:4:4 the pattern has no chroma
  // bits.
  m->cbp = rng.next(0, c444 ? 15 : 47);
  se.value1 = m->cbp;
  writeCodedBlockPattern_CABAC(m, &se, &p.dp);
  // Without a cbp no delta is sent, and the next macroblock must then see a delta of 0.
  m->qp = 0;
  if (m->cbp) write_delta_qp(p, rng, m, qp);
  write_residual(p, rng, m, false, t8);
}

// P macroblock of 16x16 or 8x8 partitions (references 0-2, random mvd).
void write_inter_mb(Picture& p, zartest::Lcg& rng, Macroblock* m, int* qp) {
  // Follows the order of the syntax: type, sub types, the references of all partitions, their
  // motion vector differences, cbp, transform flag, QP delta, residual.
  m->is_intra_mb = m->intra_block_context = 0;
  SyntaxElementData se{};
  const bool p8x8 = rng.next(0, 2) == 0;
  m->mb_type = p8x8 ? MB_P8x8 : MB_16x16;
  se.value1 = p8x8 ? 4 : 1;
  writeMbType_P_CABAC(m, &se, &p.dp);
  int sub[4] = {0, 0, 0, 0};
  if (p8x8)
    for (int k = 0; k < 4; ++k) {
      sub[k] = rng.next(0, 3);
      // Keeps the sub type as block mode 4 to 7, nonzero and so not direct.
      m->b8[k].mode = (int8_t)(4 + sub[k]);
      se.value1 = sub[k];
      writeSubMbType_P_CABAC(&se, &p.dp);
    }
  const int parts = p8x8 ? 4 : 1;
  for (int k = 0; k < parts; ++k) {
    const int x0 = p8x8 ? 8 * (k & 1) : 0, y0 = p8x8 ? 8 * (k >> 1) : 0, size = p8x8 ? 8 : 16;
    m->syntax_block_x = (int16_t)x0;
    m->syntax_block_y = (int16_t)y0;
    const int ref = rng.next(0, 2);
    se.value1 = ref;
    se.value2 = 0;
    writeRefIdx_P_CABAC(&se, &p.dp);
    // Recorded before the next partition is coded, since its ref_idx context looks at the blocks
    // to its left and above.
    for (int y = y0 / 4; y < (y0 + size) / 4; ++y)
      for (int x = x0 / 4; x < (x0 + size) / 4; ++x)
        p.pic->mv_info[m->blk4_y + y][m->blk4_x + x].ref_idx[0] = (int8_t)ref;
  }
  for (int k = 0; k < parts; ++k) {
    const int x0 = p8x8 ? 8 * (k & 1) : 0, y0 = p8x8 ? 8 * (k >> 1) : 0;
    // Sub types 0 to 3 are 8x8, 8x4, 4x8 and 4x4: the width is 8 for 0 and 1, the height 8 for 0
    // and 2.
    const int w = !p8x8 ? 16 : (sub[k] == 0 || sub[k] == 1) ? 8 : 4;
    const int h = !p8x8 ? 16 : (sub[k] == 0 || sub[k] == 2) ? 8 : 4;
    for (int y = y0; y < y0 + (p8x8 ? 8 : 16); y += h)
      for (int x = x0; x < x0 + (p8x8 ? 8 : 16); x += w) {
        m->syntax_block_x = (int16_t)x;
        m->syntax_block_y = (int16_t)y;
        for (int comp = 0; comp < 2; ++comp) {
          // Four in five differences are small and keep to the prefix; the rest range to 80 and
          // can need the Exp-Golomb suffix and the higher context increments.
          const int v = rng.next(0, 4) ? rng.next(-6, 6) : rng.next(-80, 80);
          se.value1 = v;
          se.value2 = 2 * comp;
          writeMvDifference_CABAC(m, &se, &p.dp);
          // Stored for each 4x4 block the vector covers, because the next vectors and macroblocks
          // sum these values for their contexts.
          for (int j = y / 4; j < (y + h) / 4; ++j)
            for (int i = x / 4; i < (x + w) / 4; ++i) m->mvd[0][j][i][comp] = (int16_t)v;
        }
      }
  }
  // The 8x8 transform is allowed if no partition is smaller than 8x8, so one sub type other than 0
  // clears this.
  m->no_sub8x8_partition = 1;
  for (int k = 0; k < 4; ++k)
    if (p8x8 && sub[k] != 0) m->no_sub8x8_partition = 0;
  m->cbp = rng.next(0, p.vid->colour_format == YUV444 ? 15 : 47);
  se.value1 = m->cbp;
  writeCodedBlockPattern_CABAC(m, &se, &p.dp);
  // Cleared first, so that a macroblock that does not send the flag does not leave an old 1 for
  // its neighbours.
  m->luma_transform_size_8x8_flag = 0;
  if ((m->cbp & 15) && m->no_sub8x8_partition) {
    m->luma_transform_size_8x8_flag = (uint8_t)rng.next(0, 1);
    writeTransformSize8x8Flag_CABAC(m, &se, &p.dp);
  }
  m->qp = 0;
  if (m->cbp) write_delta_qp(p, rng, m, qp);
  write_residual(p, rng, m, false, m->luma_transform_size_8x8_flag);
}

// Prediction directions (0 L0, 1 L1, 2 Bi) of B mb_type 1-21 and sub_mb_type 1-12.
void b_partition_dirs(int v, int* d0, int* d1) {
  // Types 1 to 3 are 16x16 with one direction, which is stored in both outputs.
  if (v <= 3) {
    *d0 = *d1 = v - 1;
    return;
  }
  // From type 4 on, two consecutive types share a direction pair, the even one being 16x8 and the
  // odd one 8x16: 12 and 13 both give L0 and Bi.
  static const int pairs[9][2] = {{0, 0}, {1, 1}, {0, 1}, {1, 0}, {0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 2}};
  *d0 = pairs[(v - 4) / 2][0];
  *d1 = pairs[(v - 4) / 2][1];
}
void b_sub_shape(int v, int* dir, int* w, int* h) {
  // Indexed by sub_mb_type. Entry 0 is direct and has direction -1, which matches neither list;
  // its 8x8 size keeps the 8x8 transform allowed.
  static const int dirs[13] = {-1, 0, 1, 2, 0, 0, 1, 1, 2, 2, 0, 1, 2};
  static const int ws[13] = {8, 8, 8, 8, 8, 4, 8, 4, 8, 4, 4, 4, 4};
  static const int hs[13] = {8, 8, 8, 8, 4, 8, 4, 8, 4, 8, 4, 4, 4};
  *dir = dirs[v];
  *w = ws[v];
  *h = hs[v];
}

// B macroblock: direct with residual, 16x16 / 16x8 / 8x16 of every
// direction pair, or 8x8 of non-direct sub-macroblocks; list 0 references
// 0-2 (one list 1 reference, so no list 1 index is coded).
void write_b_mb(Picture& p, zartest::Lcg& rng, Macroblock* m, int* qp) {
  // Same syntax order as in P macroblocks, but with the differences of list 0 for all partitions
  // before those of list 1.
  m->is_intra_mb = m->intra_block_context = 0;
  SyntaxElementData se{};
  const int kind = rng.next(0, 9);
  // One motion partition in samples; dir is 0 for list 0, 1 for list 1 and 2 for both.
  struct Part {
    int x, y, w, h, dir;
  };
  std::vector<Part> parts;
  int sub[4] = {0, 0, 0, 0};
  if (kind == 0) {  // B_Direct_16x16 with residual
    // parts stays empty for a direct macroblock, so the loops below code no reference and no
    // vector for it.
    m->mb_type = MB_COPY;
    se.value1 = 0;
    writeMbType_B_CABAC(m, &se, &p.dp);
  } else if (kind < 8) {
    const int v = rng.next(1, 21);
    int d0, d1;
    b_partition_dirs(v, &d0, &d1);
    m->mb_type = v <= 3 ? MB_16x16 : (v % 2 == 0) ? MB_16x8 : MB_8x16;
    se.value1 = v;
    writeMbType_B_CABAC(m, &se, &p.dp);
    if (m->mb_type == MB_16x16) parts = {{0, 0, 16, 16, d0}};
    else if (m->mb_type == MB_16x8) parts = {{0, 0, 16, 8, d0}, {0, 8, 16, 8, d1}};
    else parts = {{0, 0, 8, 16, d0}, {8, 0, 8, 16, d1}};
    for (auto& b : m->b8) b.mode = 1;
  } else {
    m->mb_type = MB_P8x8;
    se.value1 = 22;
    writeMbType_B_CABAC(m, &se, &p.dp);
    for (int k = 0; k < 4; ++k) {
      // Starts at 1, so that no sub-macroblock is direct.
      sub[k] = rng.next(1, 12);
      m->b8[k].mode = 4;
      se.value1 = sub[k];
      writeSubMbType_B_CABAC(&se, &p.dp);
    }
  }
  // Motion records: the partitions' list-0 references, list 1 reference 0.
  auto each_part = [&](const std::function<void(const Part&)>& f) {
    if (m->mb_type == MB_P8x8) {
      for (int k = 0; k < 4; ++k) {
        int dir, w, h;
        b_sub_shape(sub[k], &dir, &w, &h);
        f({8 * (k & 1), 8 * (k >> 1), 8, 8, dir});
      }
    } else {
      for (const Part& pt : parts) f(pt);
    }
  };
  auto set_records = [&](const Part& pt, int list, int ref) {
    for (int y = pt.y / 4; y < (pt.y + pt.h) / 4; ++y)
      for (int x = pt.x / 4; x < (pt.x + pt.w) / 4; ++x)
        p.pic->mv_info[m->blk4_y + y][m->blk4_x + x].ref_idx[list] = (int8_t)ref;
  };
  // Clears old records before the first ref_idx is coded. List 1 gets 0 where it is used, since
  // its index is implied, and -1 elsewhere.
  each_part([&](const Part& pt) {
    set_records(pt, 0, -1);
    set_records(pt, 1, pt.dir != 0 ? 0 : -1);
  });
  each_part([&](const Part& pt) {
    // Partitions predicted from list 1 alone have no list 0 index.
    if (pt.dir == 1) return;
    m->syntax_block_x = (int16_t)pt.x;
    m->syntax_block_y = (int16_t)pt.y;
    const int ref = rng.next(0, 2);
    se.value1 = ref;
    se.value2 = 0;
    writeRefIdx_B_CABAC(&se, &p.dp);
    // Replaces the -1 at once, for the contexts of the partitions that follow.
    set_records(pt, 0, ref);
  });
  for (int list = 0; list < 2; ++list)
    each_part([&](const Part& pt) {
      // A bi-predicted partition passes in both rounds, the others in one.
      if (pt.dir != list && pt.dir != 2) return;
      int w = pt.w, h = pt.h;
      if (m->mb_type == MB_P8x8) {
        int dir;
        // Finds the sub type from the position: x 8, y 8 is block 3.
        b_sub_shape(sub[(pt.y / 8) * 2 + pt.x / 8], &dir, &w, &h);
      }
      for (int y = pt.y; y < pt.y + pt.h; y += h)
        for (int x = pt.x; x < pt.x + pt.w; x += w) {
          m->syntax_block_x = (int16_t)x;
          m->syntax_block_y = (int16_t)y;
          for (int comp = 0; comp < 2; ++comp) {
            const int v = rng.next(0, 4) ? rng.next(-6, 6) : rng.next(-70, 70);
            se.value1 = v;
            se.value2 = list + 2 * comp;
            writeMvDifference_CABAC(m, &se, &p.dp);
            for (int j = y / 4; j < (y + h) / 4; ++j)
              for (int i = x / 4; i < (x + w) / 4; ++i) m->mvd[list][j][i][comp] = (int16_t)v;
          }
        }
    });
  m->no_sub8x8_partition = 1;
  for (int k = 0; k < 4; ++k) {
    int dir, w, h;
    // Outside 8x8 macroblocks sub is all 0, which has size 8x8, and the type test below leaves
    // them alone anyway.
    b_sub_shape(sub[k], &dir, &w, &h);
    if (m->mb_type == MB_P8x8 && (w < 8 || h < 8)) m->no_sub8x8_partition = 0;
  }
  const int max_cbp = p.vid->colour_format == YUV444 ? 15 : 47;
  // A direct macroblock gets at least 1, so that it always has a residual to code.
  m->cbp = kind == 0 ? rng.next(1, max_cbp) : rng.next(0, max_cbp);
  se.value1 = m->cbp;
  writeCodedBlockPattern_CABAC(m, &se, &p.dp);
  m->luma_transform_size_8x8_flag = 0;
  if ((m->cbp & 15) && m->no_sub8x8_partition) {
    m->luma_transform_size_8x8_flag = (uint8_t)rng.next(0, 1);
    writeTransformSize8x8Flag_CABAC(m, &se, &p.dp);
  }
  m->qp = 0;
  if (m->cbp) write_delta_qp(p, rng, m, qp);
  write_residual(p, rng, m, false, m->luma_transform_size_8x8_flag);
}

// The slice data of one picture (kW x rows macroblocks) in the fixture's
// coder; returns its bytes.
std::vector<uint8_t> random_slice_data(int slice_type, int idc, bool field, int rows, uint32_t seed,
                                       int colour) {
  // Runs one slice over the whole picture and returns the raw slice data, which slice_nal appends
  // to its header and escapes. rows is the height of the coded picture, so half a frame for a
  // field.
  Picture p(kW, rows, slice_type, false, colour, idc);
  p.inp->Transform8x8Mode = 1;
  SeqParamSet sps{};
  sps.direct_8x8_inference_flag = 1;
  p.vid->active_sps = &sps;
  // structure 1 is passed for both fields of a frame, top and bottom alike.
  p.slice->structure = field ? 1 : 0;
  zartest::Lcg rng(seed);
  int qp = 26;
  for (int addr = 0; addr < kW * rows; ++addr) {
    Macroblock* m = p.start(addr);
    m->field_coded = field;
    // The previous macroblock in coding order, not the left one: at the start of a row it is the
    // last one of the row above.
    m->prev_mb = addr > 0 ? p.mb(addr - 1) : nullptr;
    m->prev_delta_qp = addr > 0 ? p.mb(addr - 1)->qp : 0;
    m->qp = 0;
    memset(m->mvd, 0, sizeof(m->mvd));
    m->coded_flag_bits[0] = 0;
    // The end-of-slice flag 0 of the macroblock before. It is written at the start of the next
    // one, so the last macroblock gets the 1 after the loop instead.
    if (addr > 0) encode_terminate_bin(&p.dp.encenv, 0);
    if (slice_type == P_SLICE) {
      // Of ten draws three are skipped, five inter and two intra.
      const int kind = rng.next(0, 9);
      m->mb_type = kind < 3 ? MB_COPY : MB_16x16;
      SyntaxElementData se{};
      se.value1 = m->mb_type == MB_COPY ? 0 : 1;
      writeSkipFlag_P_CABAC(m, &se, &p.dp);
      if (kind < 3) {
        m->cbp = 0;
        m->is_intra_mb = 0;
        // A skipped P macroblock refers to picture 0, which must replace the -1 in the records.
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x) p.pic->mv_info[m->blk4_y + y][m->blk4_x + x].ref_idx[0] = 0;
        // Nothing but the skip flag is sent for a skipped macroblock.
        continue;
      }
      if (kind < 8)
        write_inter_mb(p, rng, m, &qp);
      else
        write_intra_mb(p, rng, m, &qp, 6);
    } else if (slice_type == B_SLICE) {
      const int kind = rng.next(0, 9);
      m->mb_type = kind < 2 ? MB_COPY : MB_16x16;
      // Must be 0 before the skip flag is written: in B slices MB_COPY with a cbp means direct
      // with residual and would not be coded as a skip.
      m->cbp = 0;
      SyntaxElementData se{};
      se.value1 = m->mb_type == MB_COPY ? 0 : 1;
      writeSkipFlag_B_CABAC(m, &se, &p.dp);
      if (kind < 2) {
        m->is_intra_mb = 0;
        // Mode 0 marks the blocks as direct, so their references do not count for later ref_idx
        // contexts.
        for (auto& b : m->b8) b.mode = 0;
        continue;
      }
      if (kind < 9)
        write_b_mb(p, rng, m, &qp);
      else
        write_intra_mb(p, rng, m, &qp, 23);
    } else {
      write_intra_mb(p, rng, m, &qp, 0);
    }
  }
  encode_terminate_bin(&p.dp.encenv, 1);
  Macroblock flush{};
  finish_arithmetic_encoding(&flush, &p.dp.encenv);
  return std::vector<uint8_t>(p.buffer.begin(), p.buffer.begin() + p.bs.byte_pos);
}

// slice_type 0 P, 2 I; frame_num; field: 0 frame, 1 top, 2 bottom.
std::vector<uint8_t> slice_nal(int slice_type, int frame_num, int field, bool idr, int idc,
                               uint32_t seed, int colour = YUV420) {
  // Writes the header fields in the order and with the sizes fixed by parameter_sets, then the
  // slice data from the next byte boundary on.
  Bits h;
  h.ue(0);
  // Types from 5 on say that all slices of the picture have this type, so 0, 1 and 2 are sent as
  // 5, 6 and 7.
  h.ue(slice_type + 5);
  h.ue(0);
  h.u(frame_num, 4);
  // field_pic_flag and bottom_field_flag. Frames come here with frame_mbs_only_flag 1, where
  // neither exists.
  if (field) {
    h.u(1, 1);
    h.u(field == 2, 1);
  }
  if (idr) h.ue(0);
  if (slice_type == B_SLICE) h.u(1, 1);  // direct_spatial_mv_pred_flag
  if (slice_type != I_SLICE) {
    h.u(0, 1);                               // num_ref_idx_active_override_flag
    h.u(0, 1);                               // ref_pic_list_modification_flag_l0
    if (slice_type == B_SLICE) h.u(0, 1);  // and _l1
  }
  // Reference marking: an IDR picture has two flags, other pictures one, which at 0 chooses the
  // sliding window.
  if (idr) {
    h.u(0, 1);
    h.u(0, 1);
  } else {
    h.u(0, 1);
  }
  if (slice_type != I_SLICE) h.ue(idc);
  // Slice QP delta 0, hence the QP 26 that random_slice_data starts with.
  h.se(0);
  h.ue(1);  // deblocking off
  h.align_ones();
  std::vector<uint8_t> rbsp = h.bytes;
  // Both fields and frames use the full width, but a field has half the rows.
  const std::vector<uint8_t> data =
      random_slice_data(slice_type, idc, field != 0, field ? kH / 2 : kH, seed, colour);
  rbsp.insert(rbsp.end(), data.begin(), data.end());
  std::vector<uint8_t> out;
  // Each picture is sent as a reference, so the header always contains the marking flags and later
  // pictures have it in their lists.
  append_nal(out, 1, idr ? 5 : 1, rbsp);
  return out;
}

// ffmpeg decodes the stream without a message, to `frames` pictures.
void expect_ffmpeg_decodes(const std::vector<uint8_t>& stream, int frames, const std::string& label,
                           int colour = YUV420) {
  // GTEST_SKIP returns from this helper alone; the calling test goes on to its next stream.
  if (system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string dir = zartest::make_temp_dir("cabac_stream");
  const std::string in = dir + "/s.264", out = dir + "/d.yuv", log = dir + "/log.txt";
  zartest::write_text(in, std::string(stream.begin(), stream.end()));
  // -err_detect explode and the error log level make damage visible, and the error output goes to
  // a file so that it can be compared with an empty text.
  const std::string cmd = "ffmpeg -hide_banner -nostdin -loglevel error -err_detect explode -i '" + in +
                          "' -f rawvideo -pix_fmt " +
                          (colour == YUV420 ? "yuv420p" : colour == YUV422 ? "yuv422p" : "yuv444p") + " '" +
                          out + "' 2>'" + log + "'";
  EXPECT_EQ(system(cmd.c_str()), 0) << label;
  // The exit status alone is not enough, since a decoder can report an error, conceal it and still
  // finish.
  EXPECT_EQ(zartest::read_text(log), "") << label;
  // Bytes of one decoded macroblock: 256 luma samples plus 128, 256 or 512 chroma samples.
  const int mb_bytes = colour == YUV420 ? 384 : colour == YUV422 ? 512 : 768;
  // A lost or extra picture shows in the size: one 4:2:0 frame is 5 * 4 * 384 = 7680 bytes.
  EXPECT_EQ(zartest::read_text(out).size(), (size_t)(frames * kW * kH * mb_bytes)) << label;
  zartest::remove_dir(dir);
}

// Random intra and inter syntax through the writers: a context, a table
// value or a neighbour rule that differed from the standard's would make
// ffmpeg's decoder lose the bins and report the slice as damaged.
TEST(CabacStreams, RandomSyntaxDecodesInFfmpeg) {
  for (int idc = 0; idc < 3; ++idc)
    for (uint32_t seed : {1u, 2u}) {
      std::vector<uint8_t> s = parameter_sets(true);
      int frame_num = 0;
      for (int k = 0; k < 3; ++k, ++frame_num) {
        const std::vector<uint8_t> nal = slice_nal(I_SLICE, frame_num, 0, k == 0, idc, seed * 100 + k);
        s.insert(s.end(), nal.begin(), nal.end());
      }
      for (int k = 0; k < 3; ++k, ++frame_num) {
        // frame_num goes up by one per picture through the three loops, because each picture is a
        // reference.
        const std::vector<uint8_t> nal = slice_nal(P_SLICE, frame_num, 0, false, idc, seed * 100 + 10 + k);
        s.insert(s.end(), nal.begin(), nal.end());
      }
      for (int k = 0; k < 3; ++k, ++frame_num) {
        const std::vector<uint8_t> nal = slice_nal(B_SLICE, frame_num, 0, false, idc, seed * 100 + 20 + k);
        s.insert(s.end(), nal.begin(), nal.end());
      }
      expect_ffmpeg_decodes(s, 9, "frames, cabac_init_idc " + std::to_string(idc));
    }
}

// Field pictures: the significance and last flags on their field contexts
// (4:4:4 with those of the Cb and Cr planes).
TEST(CabacStreams, RandomFieldPicturesDecodeInFfmpeg) {
  for (int colour : {YUV420, YUV444})
    for (int idc = 0; idc < 3; ++idc) {
      std::vector<uint8_t> s = parameter_sets(false, colour);
      // Both fields of a frame have the same frame_num, and the first field of the stream alone is
      // IDR.
      for (int frame = 0; frame < 4; ++frame)
        for (int field = 1; field <= 2; ++field) {
          const bool idr = frame == 0 && field == 1;
          const int type = frame < 2 ? I_SLICE : frame < 3 ? P_SLICE : B_SLICE;
          const std::vector<uint8_t> nal =
              slice_nal(type, frame, field, idr, idc, 500 + 10 * frame + field + colour, colour);
          s.insert(s.end(), nal.begin(), nal.end());
        }
      // Eight fields are four output pictures.
      expect_ffmpeg_decodes(s, 4, "fields, chroma format " + std::to_string(colour) +
                                      ", cabac_init_idc " + std::to_string(idc), colour);
    }
}

// 4:2:2 and 4:4:4: chroma DC of eight coefficients, the chroma AC grid of
// 4:2:2, and the Cb and Cr planes of 4:4:4 coded like luma (ctxIdx 460 on).
TEST(CabacStreams, RandomSyntaxOfOtherChromaFormatsDecodesInFfmpeg) {
  for (int colour : {YUV422, YUV444})
    for (int idc = 0; idc < 3; ++idc) {
      std::vector<uint8_t> s = parameter_sets(true, colour);
      int frame_num = 0;
      for (int k = 0; k < 6; ++k, ++frame_num) {
        // Three I, two P and one B picture, in the same order as above so that the references
        // exist.
        const int type = k < 3 ? I_SLICE : k < 5 ? P_SLICE : B_SLICE;
        const std::vector<uint8_t> nal =
            slice_nal(type, frame_num, 0, k == 0, idc, 900 + 10 * colour + k, colour);
        s.insert(s.end(), nal.begin(), nal.end());
      }
      expect_ffmpeg_decodes(s, 6, "chroma format " + std::to_string(colour) + ", cabac_init_idc " +
                                      std::to_string(idc), colour);
    }
}

// MBAFF frames: pairs of frame or field macroblocks, the field flag with
// the top macroblock or, when that one is skipped, the bottom one, and the
// neighbour rules across frame and field pairs.
std::vector<uint8_t> random_mbaff_slice_data(int slice_type, int idc, uint32_t seed) {
  // The height is given in pairs, so this fixture holds the same kW * kH macroblocks as a frame.
  Picture p(kW, kH / 2, slice_type, true, YUV420, idc);
  p.inp->Transform8x8Mode = 1;
  SeqParamSet sps{};
  sps.direct_8x8_inference_flag = 1;
  p.vid->active_sps = &sps;
  zartest::Lcg rng(seed);
  int qp = 26;
  for (int pair = 0; pair < kW * kH / 2; ++pair) {
    Macroblock* top = p.mb(2 * pair);
    Macroblock* bottom = p.mb(2 * pair + 1);
    // Value the decoder assumes while the pair's flag is not yet known: that of the left pair,
    // else of the pair above, else frame.
    int inferred = 0;
    if (pair % kW) inferred = p.mb(2 * (pair - 1))->is_field_mb;
    else if (pair >= kW) inferred = p.mb(2 * (pair - kW))->is_field_mb;
    const bool p_slice = slice_type == P_SLICE;
    const bool skip[2] = {p_slice && rng.next(0, 3) == 0, p_slice && rng.next(0, 3) == 0};
    // If both macroblocks are skipped, no flag is sent and the pair must take the inferred value.
    const int field = skip[0] && skip[1] ? inferred : rng.next(0, 1);
    // The two macroblocks of a pair are either both frame or both field, so the flag is always set
    // on both.
    auto set_pair_field = [&](int f) { top->is_field_mb = bottom->is_field_mb = (uint8_t)f; };
    for (int k = 0; k < 2; ++k) {
      const int addr = 2 * pair + k;
      // Until the pair's flag is coded, its neighbours are found with the inferred one.
      const bool flag_known = k == 1 && !skip[0];
      // The top skip flag, and the bottom one after a skipped top, are coded before the field
      // flag. Their contexts must use the neighbours the decoder finds with the inferred value.
      set_pair_field(flag_known ? field : inferred);
      Macroblock* m = p.start(addr);
      m->prev_mb = addr > 0 ? p.mb(addr - 1) : nullptr;
      m->prev_delta_qp = addr > 0 ? p.mb(addr - 1)->qp : 0;
      m->qp = 0;
      memset(m->mvd, 0, sizeof(m->mvd));
      m->coded_flag_bits[0] = 0;
      // end_of_slice_flag follows the bottom macroblock of each pair only.
      if (k == 0 && addr > 0) encode_terminate_bin(&p.dp.encenv, 0);
      SyntaxElementData se{};
      if (p_slice) {
        m->mb_type = skip[k] ? MB_COPY : MB_16x16;
        se.value1 = skip[k] ? 0 : 1;
        writeSkipFlag_P_CABAC(m, &se, &p.dp);
        if (skip[k]) {
          m->cbp = 0;
          m->is_intra_mb = 0;
          for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) p.pic->mv_info[m->blk4_y + y][m->blk4_x + x].ref_idx[0] = 0;
          if (k == 1) set_pair_field(field);
          continue;
        }
      }
      // Reached for the top macroblock if it is coded, and for the bottom one if the top was
      // skipped. The flag is thus sent once per pair, with its first coded macroblock.
      if (k == 0 || skip[0]) {
        set_pair_field(field);
        se.value1 = field;
        writeFieldDecodingFlag_CABAC(m, &se, &p.dp);
        // The real flag can differ from the inferred one and changes which macroblocks are
        // neighbours, so they are found again before the other elements.
        m = p.start(addr);
      }
      m->field_coded = (uint8_t)field;
      if (p_slice && rng.next(0, 4) < 3)
        write_inter_mb(p, rng, m, &qp);
      else
        write_intra_mb(p, rng, m, &qp, p_slice ? 6 : 0);
    }
  }
  encode_terminate_bin(&p.dp.encenv, 1);
  Macroblock flush{};
  finish_arithmetic_encoding(&flush, &p.dp.encenv);
  return std::vector<uint8_t>(p.buffer.begin(), p.buffer.begin() + p.bs.byte_pos);
}

std::vector<uint8_t> parameter_sets_mbaff() {
  // The picture parameter set is taken from these, while the sequence parameter set is written
  // anew with the MBAFF flag.
  std::vector<uint8_t> sets = parameter_sets(false);
  // The same sets with mb_adaptive_frame_field_flag 1: rebuilt here.
  std::vector<uint8_t> out;
  Bits sps;
  sps.u(100, 8);
  sps.u(0, 8);
  sps.u(40, 8);
  sps.ue(0);
  sps.ue(1);
  sps.ue(0);
  sps.ue(0);
  sps.u(0, 1);
  sps.u(0, 1);
  sps.ue(0);
  sps.ue(2);
  sps.ue(3);
  sps.u(0, 1);
  sps.ue(kW - 1);
  // Height in pairs minus one, as frame_mbs_only_flag is 0 in this set.
  sps.ue(kH / 2 - 1);
  sps.u(0, 1);  // frame_mbs_only_flag
  sps.u(1, 1);  // mb_adaptive_frame_field_flag
  sps.u(1, 1);
  sps.u(0, 1);
  sps.u(0, 1);
  sps.trailing();
  append_nal(out, 3, 7, sps.bytes);
  // the PPS of parameter_sets: the unit after the first
  size_t second = 4;
  // The search starts behind the first start code. It finds the start of the second unit, because
  // escaping keeps such a byte run out of the first one.
  while (!(sets[second] == 0 && sets[second + 1] == 0 && sets[second + 2] == 0 && sets[second + 3] == 1))
    ++second;
  out.insert(out.end(), sets.begin() + (long)second, sets.end());
  return out;
}

// Builds its slice headers here, since an MBAFF frame has to send field_pic_flag as 0, which
// slice_nal leaves out for frames.
TEST(CabacStreams, RandomMbaffFramesDecodeInFfmpeg) {
  for (int idc = 0; idc < 3; ++idc) {
    std::vector<uint8_t> s = parameter_sets_mbaff();
    for (int frame = 0; frame < 9; ++frame) {
      const int type = frame < 3 ? I_SLICE : P_SLICE;
      Bits h;
      h.ue(0);
      h.ue(type + 5);
      h.ue(0);
      h.u(frame, 4);
      h.u(0, 1);  // field_pic_flag
      // idr_pic_id, in the first frame alone, which is also the one sent as unit type 5 with two
      // marking flags.
      if (frame == 0) h.ue(0);
      if (type == P_SLICE) {
        h.u(0, 1);
        h.u(0, 1);
      }
      if (frame == 0) {
        h.u(0, 1);
        h.u(0, 1);
      } else {
        h.u(0, 1);
      }
      // The same idc goes to the writer through random_mbaff_slice_data; if the two differed, the
      // decoder would start from other contexts.
      if (type != I_SLICE) h.ue(idc);
      h.se(0);
      h.ue(1);
      h.align_ones();
      std::vector<uint8_t> rbsp = h.bytes;
      const std::vector<uint8_t> data = random_mbaff_slice_data(type, idc, 700 + 10 * idc + frame);
      rbsp.insert(rbsp.end(), data.begin(), data.end());
      append_nal(s, 1, frame == 0 ? 5 : 1, rbsp);
    }
    expect_ffmpeg_decodes(s, 9, "MBAFF, cabac_init_idc " + std::to_string(idc));
  }
}

}  // namespace
