// Residual drivers of inter macroblocks on one macroblock predicted from
// flat references: the drop thresholds of 8x8 blocks and of a macroblock's
// luma, lossless and residual-free trials, the partition info of each slice
// kind, P skip and B direct chroma, the 4:2:2 chroma-to-8x8 map, the
// 8x8-transform choice and the three planes of jointly coded 4:4:4.
#include "inter_residual.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "global.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "motion_search.h"
#include "parsetcommon.h"
#include "search_bench.h"
#include "setup.h"
#include "slice.h"
#include "standins.h"

namespace {

constexpr int kLumaPred = 90;              // luma of reference 0
constexpr int kChromaPred[2] = {50, 150};  // chroma of references 0 and 1
// Differs from every flat prediction the fixture can produce (90 and 130 in luma; 50, 60, 150 and
// 160 in chroma), so one sample tells a coded block from a predicted one.
constexpr imgpel kMarker = 222;            // a coded 4x4 block's reconstruction
// Nonzero, because a cleared list is recognised by a first level of 0.
constexpr int kListSentinel = 7;

// Scripted luma coder: cost of each 4x4 block (plane, raster index), calls.
int g_costs[3][16];
int g_luma_calls, g_chroma_calls, g_partition_info_calls;

// Adds the scripted cost to the caller's running sum and returns whether the block has levels. It
// writes through active_plane, so in joint 4:4:4 the samples reach the right plane only if the
// driver has switched active_plane to it.
int scripted_luma4x4(Macroblock* mb, int plane, int x, int y, int* cost, int) {
  ++g_luma_calls;
  // x and y are sample offsets inside the macroblock: x = 8, y = 4 gives index 4 * 1 + 2 = 6.
  const int c = g_costs[plane][4 * (y / 4) + x / 4];
  *cost += c;
  imgpel** recon = mb->p_Vid->recon_picture->active_plane;
  imgpel** pred = mb->cur_slice->mb_prediction[plane];
  // A block with any cost gets the marker at once, even if its 8x8 block is dropped later. The
  // driver then has to put the prediction back, which the sample checks detect.
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      recon[mb->luma_y + y + j][mb->luma_x + x + i] = c ? kMarker : pred[y + j][x + i];
  return c > 0;
}
// Returns at least 2 and passes a larger incoming pattern through, so the result does not depend
// on how many components ran. It leaves the reconstruction alone.
int scripted_chroma(Macroblock*, int, int pattern) {
  ++g_chroma_calls;
  return std::max(pattern, 2);
}

// One 16x16 picture of the given format, two flat references.
class Bench {
 public:
  // The order matters: format and sizes come before the chroma margins and the picture
  // allocations, and the reconstruction picture exists before set_blocks writes its motion
  // records.
  explicit Bench(int format) {
    inp = (InputParams*)calloc(1, sizeof(InputParams));
    vid = (VideoParams*)calloc(1, sizeof(VideoParams));
    sps = (SeqParamSet*)calloc(1, sizeof(SeqParamSet));
    vid->p_Inp = inp;
    inp->ChromaMCBuffer = 1;
    inp->YUVFormat = format;
    vid->colour_format = format;
    vid->nal_reference_idc = 1;
    vid->joint_444_coding = format == YUV444;
    vid->width = vid->height = 16;
    // The chroma planes are 8x8 for 4:2:0, 8x16 for 4:2:2 and 16x16 for 4:4:4.
    vid->chroma_width = format == YUV444 ? 16 : 8;
    vid->chroma_height = format == YUV420 ? 8 : 16;
    vid->MbWidthC = (int)vid->chroma_width;
    vid->MbHeightC = (int)vid->chroma_height;
    for (int c = 0; c < 3; ++c) vid->max_sample_value[c] = 255;
    vid->max_sample_value_cur = 255;
    set_chroma_mc_margins(vid);
    // The paddings 18 and 32 must be repeated in the matching free call of the destructor.
    get_mem2DintWithPad(&vid->subpel_tmp, 16, 16, 18, 32);
    vid->fetch_chroma_block_fn = fetch_chroma_block_from_planes;

    slice.reset(new Slice());
    Slice* s = slice.get();
    s->p_Vid = vid;
    s->p_Inp = inp;
    s->active_sps = sps;
    s->slice_type = P_SLICE;
    s->joint_444 = format == YUV444;
    s->list_capacity = 2;
    get_mem5Dmv(&s->all_mv, 2, 2, NUM_ME_BLOCK_TYPES, 4, 4);
    get_mem3Dpel(&s->mb_prediction, 3, 16, 16);
    get_mem3Dint(&s->mb_pred_error, 3, 16, 16);
    // Twelve 8x8 blocks: four for each of three planes, with block k of plane p at 4 * p + k.
    get_mem4Dint(&s->coeff_lists, 12, 4, 2, 65);
    for (auto& l : s->listX) l = (StorablePicture**)calloc(MAX_SLICE_LIST_ENTRIES, sizeof(void*));
    for (int l = 0; l < 2; ++l) {
      // Reference 0 has luma 90 and chroma 50 and 60, reference 1 has luma 130 and chroma 150 and
      // 160. Both lists get the same sample values but separate pictures, four in all.
      for (int r = 0; r < 2; ++r) s->listX[l][r] = reference(kLumaPred + 40 * r, kChromaPred[r]);
      s->listXsize[l] = 2;
    }
    s->get_block8x8_partition_info = get_block8x8_partition_info_p;
    s->code_inter_block8x8_residual_fn =
        s->joint_444 ? code_inter_block8x8_residual_444 : code_inter_block8x8_residual;

    recon = alloc_storable_picture(vid, FRAME, 16, 16, vid->chroma_width, vid->chroma_height);
    vid->recon_picture = recon;
    recon->active_plane = recon->imgY;
    get_mem3Dpel(&source, 3, 16, 16);
    for (int k = 0; k < 3; ++k) {
      // A flat source of 100 against flat predictions gives a constant residual: 10 in luma and 50
      // and 40 in chroma from reference 0.
      for (int y = 0; y < 16; ++y) memset(source[k][y], 100, 16);
      vid->source_plane[k] = source[k];
    }
    vid->current_source_plane = source[0];

    mb.cur_slice = s;
    mb.p_Vid = vid;
    mb.p_Inp = inp;
    mb.luma4x4_coder = scripted_luma4x4;
    mb.chroma_coders[0] = mb.chroma_coders[1] = scripted_chroma;
    // A nonzero scaled QP keeps the macroblock lossy by default; the lossless trials set it to 0
    // together with the lossless flag.
    mb.scaled_qp[0] = 28;
    set_blocks(MB_P8x8, MB_SUB_8x8, 0, {0, 0, 0, 0});
    for (int b = 0; b < 4; ++b)
      for (int k = 0; k < 4; ++k) s->coeff_lists[b][k][0][0] = kListSentinel;
    // The counters are globals, so each new Bench starts them at zero. g_costs is not reset here;
    // a test that runs the luma coder has to fill it first.
    g_luma_calls = g_chroma_calls = g_partition_info_calls = 0;
  }
  // Pictures are released while vid is still alive, since the release call takes it. The listX
  // arrays only point at pictures owned by pictures_, so just the arrays are freed. The Slice
  // object itself goes after this body, when its unique_ptr is destroyed.
  ~Bench() {
    Slice* s = slice.get();
    free_mem5Dmv(s->all_mv);
    free_mem3Dpel(s->mb_prediction);
    free_mem3Dint(s->mb_pred_error);
    free_mem4Dint(s->coeff_lists);
    for (auto& l : s->listX) free(l);
    for (StorablePicture* p : pictures_) release_storable_picture(vid, p);
    release_storable_picture(vid, recon);
    free_mem3Dpel(source);
    free_mem2DintWithPad(vid->subpel_tmp, 18, 32);
    free(sps);
    free(vid);
    free(inp);
  }
  // The raw pointers are owned, so a copy would free them twice.
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // Macroblock type, 8x8 block mode and direction, list-0 reference per block
  // (in the modes and the picture's motion records).
  void set_blocks(int type, int mode, int pdir, std::vector<int> refs) {
    // refs needs four entries, one per 8x8 block in raster order. Call this again after changing
    // nothing but the type too, as it rewrites all four blocks.
    mb.mb_type = (int16_t)type;
    for (int b = 0; b < 4; ++b) {
      // The reference goes to both lists whatever the direction is, so a reader that ignores the
      // direction returns a wrong value for the unused list.
      mb.b8[b] = BlockPartInfo{(int8_t)mode, (int8_t)pdir, {(int8_t)refs[b], (int8_t)refs[b]}, 0};
      for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i) {
          // Each 8x8 block covers 2x2 motion records: block 3 fills rows 2 and 3, columns 2 and 3.
          MotionRecord& m = recon->mv_info[2 * (b >> 1) + j][2 * (b & 1) + i];
          m.ref_idx[0] = m.ref_idx[1] = (int8_t)refs[b];
        }
    }
  }

  InputParams* inp;
  VideoParams* vid;
  SeqParamSet* sps;
  std::unique_ptr<Slice> slice;
  StorablePicture* recon;
  imgpel*** source;
  Macroblock mb{};

 private:
  StorablePicture* reference(int luma, int chroma) {
    StorablePicture* p =
        alloc_storable_picture(vid, FRAME, 16, 16, vid->chroma_width, vid->chroma_height);
    // pictures_ takes ownership here; the destructor releases the picture.
    pictures_.push_back(p);
    p->chroma_mv_mask_x = vid->chroma_mv_mask_x;
    p->chroma_mv_mask_y = vid->chroma_mv_mask_y;
    p->chroma_mv_shift_x = vid->chroma_mv_shift_x;
    p->chroma_mv_shift_y = vid->chroma_mv_shift_y;
    // With flat planes, the prediction depends only on which reference is used and not on the
    // motion vector.
    for (int y = 0; y < 16; ++y) memset(p->imgY[y], luma, 16);
    for (int k = 0; k < 2; ++k)
      for (int y = 0; y < p->size_y_cr; ++y)
        memset(p->imgUV[k][y], chroma + 10 * k, (size_t)p->size_x_cr);
    // Comes after the samples are filled, because the planes are derived from them.
    zartest::build_reference_planes(vid, p);
    return p;
  }
  std::vector<StorablePicture*> pictures_;
};

// ---------------------------------------------------------------------------
// Drop thresholds
// ---------------------------------------------------------------------------

struct DropCase {
  const char* name;
  // Blocks that are not listed cost 0 and count as having no levels.
  std::vector<std::pair<int, int>> costs;  // (4x4 raster index, cost)
  bool lossless, force_no_residual;
  int cbp;                // luma bits
  uint64_t coded_bits;    // coded 4x4 blocks
  // Bit k stands for 8x8 block k.
  int blocks_with_lists;  // 8x8 blocks whose level lists were not cleared
};

// Raster indices 0, 1, 4 and 5 lie in 8x8 block 0, index 2 in block 1, 8 in block 2 and 10 in
// block 3. In MacroblockSumOf5, block 0 survives its own threshold (5 > 4) but the macroblock does
// not (5 is not above 5): pattern and coded bits become 0 while the lists of block 0 stay, hence
// blocks_with_lists 1. One more unit of cost keeps everything, with 0x33 marking bits 0, 1, 4 and
// 5.
const DropCase kDropCases[] = {
    // Each 8x8 block of cost at most 4 is dropped on its own.
    {"BlocksOf1_2_1_1", {{0, 1}, {2, 2}, {8, 1}, {10, 1}}, false, false, 0, 0, 0},
    // One block of 1, 2, 1, 1 is kept (5), the macroblock's sum of 5 is not.
    {"MacroblockSumOf5", {{0, 1}, {1, 2}, {4, 1}, {5, 1}}, false, false, 0, 0, 1},
    {"MacroblockSumOf6", {{0, 1}, {1, 2}, {4, 1}, {5, 2}}, false, false, 1, 0x33, 1},
    {"Block8x8Cost4Dropped", {{0, 4}, {2, 6}}, false, false, 2, 1u << 2, 2},
    {"Block8x8Cost5Kept", {{0, 5}, {2, 6}}, false, false, 3, 1u | 1u << 2, 3},
    {"LosslessKeepsEveryBlock",
     {{0, 1}, {2, 2}, {8, 1}, {10, 1}},
     true,
     false,
     15,
     1u | 1u << 2 | 1u << 8 | 1u << 10,
     15},
    {"ForceNoResidualCodesAndDropsNothing",
     {{0, 9}, {5, 9}, {10, 9}, {15, 9}},
     false,
     true,
     0,
     0,
     15},
};

// Each case runs both as one 16x16 partition and as four 8x8 blocks, with the same expected
// results.
class DropThresholds : public ::testing::TestWithParam<std::tuple<DropCase, int>> {};

TEST_P(DropThresholds, CbpCodedBlocksListsAndReconstruction) {
  const DropCase& c = std::get<0>(GetParam());
  const int type = std::get<1>(GetParam());
  Bench b(YUV420);
  b.set_blocks(type, type == MB_16x16 ? MB_16x16 : MB_SUB_8x8, 0, {0, 0, 0, 0});
  memset(g_costs, 0, sizeof g_costs);
  for (auto [at, cost] : c.costs) g_costs[0][at] = cost;
  if (c.lossless) {
    b.vid->lossless_qpprime_flag = 1;
    // Lossless coding needs both the flag and a scaled QP of 0.
    b.mb.scaled_qp[0] = 0;
  }
  b.slice->force_no_residual = c.force_no_residual;
  b.mb.cbp = 0x7FFFFF;  // cleared by the driver
  // Starts with every bit set, so a stale bit left by the driver fails the comparison.
  b.mb.coded_block_bits = ~0ull;

  code_mb_luma_residual(&b.mb);

  EXPECT_EQ(b.mb.cbp, c.cbp);
  EXPECT_EQ(b.mb.coded_block_bits, c.coded_bits);
  // All sixteen 4x4 blocks are coded before anything is dropped; without residual the coder is not
  // called at all.
  EXPECT_EQ(g_luma_calls, c.force_no_residual ? 0 : 16);
  for (int k = 0; k < 4; ++k)
    for (int q = 0; q < 4; ++q)
      EXPECT_EQ(b.slice->coeff_lists[k][q][0][0],
                (c.blocks_with_lists >> k) & 1 ? kListSentinel : 0)
          << "block " << k << " list " << q;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      // Sample (9, 5) belongs to bit 4 * 1 + 2 = 6. A dropped block must show the prediction 90
      // again although the coder wrote 222 there.
      const bool coded = (c.coded_bits >> (4 * (y / 4) + x / 4)) & 1;
      ASSERT_EQ(b.recon->imgY[y][x], coded ? kMarker : kLumaPred) << x << ", " << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DropThresholds,
                         ::testing::Combine(::testing::ValuesIn(kDropCases),
                                            ::testing::Values(MB_16x16, MB_P8x8)),
                         [](const ::testing::TestParamInfo<std::tuple<DropCase, int>>& info) {
                           // Test names may hold only letters, digits and underscores, so the case
                           // names must too; the suffix keeps the two macroblock types distinct.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == MB_16x16 ? "_16x16" : "_8x8");
                         });

// ---------------------------------------------------------------------------
// Jointly coded 4:4:4
// ---------------------------------------------------------------------------

struct PlaneCase {
  const char* name;
  std::vector<std::tuple<int, int, int>> costs;  // (plane, 4x4 raster index, cost)
  bool lossless;
  int cbp;                 // the macroblock's: the union of the planes' patterns
  int plane_cbp[2];        // planes 1 and 2
  uint64_t coded_bits[3];  // coded 4x4 blocks by plane
};

// In the first case plane 0 keeps 8x8 block 0 (pattern 1), plane 1 is dropped at 2 + 3 = 5, and
// plane 2 keeps index 15, which lies in block 3 (pattern 8). The union is 1 | 8 = 9. The
// thresholds are thus applied to each plane's own sum, not to the total of 17 plus 0 others.
const PlaneCase kPlaneCases[] = {
    // Plane 1's only block costs 5: kept as a block, dropped with its plane.
    {"PlaneSumOf5DropsThatPlaneAlone",
     {{0, 0, 6}, {1, 0, 2}, {1, 1, 3}, {2, 15, 6}},
     false,
     9,
     {0, 8},
     {1u, 0, 1u << 15}},
    {"PlaneSumOf6Kept", {{1, 0, 2}, {1, 1, 4}}, false, 1, {1, 0}, {0, 3u, 0}},
    {"CodedBlockOfPlane2AloneSetsItsBit", {{2, 8, 6}}, false, 4, {0, 4}, {0, 0, 1u << 8}},
    {"Block8x8OfCost4DroppedInItsPlane", {{1, 0, 4}, {1, 2, 6}}, false, 2, {2, 0}, {0, 1u << 2, 0}},
    {"LosslessKeepsEveryPlane",
     {{0, 5, 1}, {1, 0, 1}, {2, 15, 1}},
     true,
     9,
     {1, 8},
     {1u << 5, 1u, 1u << 15}},
};

class JointPlanes : public ::testing::TestWithParam<std::tuple<PlaneCase, int>> {};

TEST_P(JointPlanes, EachPlaneThinnedOnItsOwn) {
  const PlaneCase& c = std::get<0>(GetParam());
  const int type = std::get<1>(GetParam());
  Bench b(YUV444);
  b.set_blocks(type, type == MB_16x16 ? MB_16x16 : MB_SUB_8x8, 0, {0, 0, 0, 0});
  memset(g_costs, 0, sizeof g_costs);
  for (auto [plane, at, cost] : c.costs) g_costs[plane][at] = cost;
  if (c.lossless) {
    b.vid->lossless_qpprime_flag = 1;
    b.mb.scaled_qp[0] = 0;
  }
  // The constructor marks only the first four blocks, those of plane 0; planes 1 and 2 use entries
  // 4 to 11.
  for (int k = 0; k < 12; ++k)
    for (int q = 0; q < 4; ++q) b.slice->coeff_lists[k][q][0][0] = kListSentinel;

  code_mb_residual_444(&b.mb);

  EXPECT_EQ(b.mb.cbp, c.cbp);
  // Three planes of sixteen blocks, including those of a plane that is dropped afterwards.
  EXPECT_EQ(g_luma_calls, 48);
  // Plane 0 reports in the macroblock itself, planes 1 and 2 in slice arrays indexed by plane
  // minus one.
  const uint64_t bits[3] = {b.mb.coded_block_bits, b.slice->plane_coded_block_bits[0],
                            b.slice->plane_coded_block_bits[1]};
  const imgpel pred[3] = {kLumaPred, kChromaPred[0], kChromaPred[0] + 10};
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(bits[p], c.coded_bits[p]) << "plane " << p;
    if (p > 0) {
      EXPECT_EQ(b.slice->plane_cbp[p - 1], c.plane_cbp[p - 1]) << "plane " << p;
    }
    // The mask 0x33 covers the four 4x4 bits of block 0; for block 3 it is shifted by 2 + 8 = 10,
    // to bits 10, 11, 14 and 15. Unlike the macroblock drop in DropThresholds, dropping a whole
    // plane here is expected to clear its lists as well.
    for (int k = 0; k < 4; ++k) {
      // Only a lossless macroblock keeps the lists of blocks without levels.
      const bool kept =
          c.lossless || (c.coded_bits[p] & (0x33ull << (2 * (k & 1) + 8 * (k >> 1)))) != 0;
      EXPECT_EQ(b.slice->coeff_lists[4 * p + k][0][0][0], kept ? kListSentinel : 0)
          << "plane " << p << " block " << k;
    }
    imgpel** recon = b.recon->img_planes[p];
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const bool coded = (c.coded_bits[p] >> (4 * (y / 4) + x / 4)) & 1;
        ASSERT_EQ(recon[y][x], coded ? kMarker : pred[p])
            << "plane " << p << " at " << x << ", " << y;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, JointPlanes,
                         ::testing::Combine(::testing::ValuesIn(kPlaneCases),
                                            ::testing::Values(MB_16x16, MB_P8x8)),
                         [](const ::testing::TestParamInfo<std::tuple<PlaneCase, int>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == MB_16x16 ? "_16x16" : "_8x8");
                         });

// ---------------------------------------------------------------------------
// Partition info
// ---------------------------------------------------------------------------

TEST(PartitionInfo, ListModesAndReferencesByDirection) {
  Bench b(YUV420);
  struct Row {
    int pdir;
    int modes[2];
    int8_t refs[2];
  };
  // Block mode 5, picture references 1 on both lists.
  const Row b_rows[] = {
      {-1, {0, 0}, {-1, -1}}, {0, {5, 0}, {1, 0}}, {1, {0, 5}, {0, 1}}, {2, {5, 5}, {1, 1}}};
  // Modes and motion records carry reference 1 on both lists, so the 0 expected for an unused list
  // must come from the function. Direction -1 gives -1 for both references instead.
  for (const Row& r : b_rows) {
    b.set_blocks(MB_P8x8, MB_SUB_8x4, r.pdir, {1, 1, 1, 1});
    BlockPartInfo info;
    get_block8x8_partition_info_b(&b.mb, 3, &info);
    int modes[2];
    // Splits the single block mode into one mode per list, with 0 for a list the direction does
    // not use.
    block_list_modes(info, modes);
    EXPECT_EQ(info.pdir, r.pdir);
    EXPECT_EQ(modes[0], r.modes[0]) << "direction " << r.pdir;
    EXPECT_EQ(modes[1], r.modes[1]) << "direction " << r.pdir;
    EXPECT_EQ(info.ref[0], r.refs[0]) << "direction " << r.pdir;
    EXPECT_EQ(info.ref[1], r.refs[1]) << "direction " << r.pdir;
  }
  // P and I: list 0 only; the index of the block's first 4x4 block.
  b.set_blocks(MB_P8x8, MB_SUB_4x8, 0, {0, 0, 0, 1});
  // Only block 3 has reference 1, so reading another block would return 0. List 1 is expected to
  // report 0 although 1 is stored there.
  for (auto* fn : {get_block8x8_partition_info_p, get_block8x8_partition_info_i}) {
    BlockPartInfo info;
    fn(&b.mb, 3, &info);
    int modes[2];
    block_list_modes(info, modes);
    EXPECT_EQ(modes[0], MB_SUB_4x8);
    EXPECT_EQ(modes[1], 0);
    EXPECT_EQ(info.ref[0], 1);
    EXPECT_EQ(info.ref[1], 0);
  }
}

// ---------------------------------------------------------------------------
// Chroma
// ---------------------------------------------------------------------------

TEST(ChromaResidual, PSkipReconstructionIsItsPredictionWithoutPattern) {
  Bench b(YUV420);
  b.set_blocks(MB_COPY, 0, 0, {0, 0, 0, 0});
  b.mb.cbp = 0;
  code_mb_chroma_residual(&b.mb);
  // The source differs from the prediction by 50 and 40, so the residual is not zero; it is
  // skipped because of the macroblock type, not for lack of a difference.
  EXPECT_EQ(g_chroma_calls, 0);
  EXPECT_EQ(b.mb.cbp, 0);
  for (int k = 0; k < 2; ++k)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) ASSERT_EQ(b.recon->imgUV[k][y][x], kChromaPred[0] + 10 * k);
}

TEST(ChromaResidual, BDirectMacroblockCodesItsChroma) {
  Bench b(YUV420);
  b.slice->slice_type = B_SLICE;
  // The partition reader has to change together with the slice type, as Bench installs the one for
  // P slices.
  b.slice->get_block8x8_partition_info = get_block8x8_partition_info_b;
  b.set_blocks(MB_COPY, 0, 0, {0, 0, 0, 0});
  b.mb.cbp = 0;
  code_mb_chroma_residual(&b.mb);
  EXPECT_EQ(g_chroma_calls, 2);
  // The chroma coder returns 2 and the chroma pattern sits above the four luma bits: 2 << 4 = 32.
  EXPECT_EQ(b.mb.cbp, 32);
  // Source 100 minus the prediction.
  for (int k = 0; k < 2; ++k)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        ASSERT_EQ(b.slice->mb_pred_error[1 + k][y][x], 100 - (kChromaPred[0] + 10 * k));
}

TEST(ChromaResidual, LowerRowsTakeTheLowerBlocksMotion) {
  for (int format : {YUV420, YUV422}) {
    Bench b(format);
    b.set_blocks(MB_P8x8, MB_SUB_8x8, 0, {0, 0, 1, 1});  // lower blocks from reference 1
    // Without residual the reconstruction equals the prediction, so the picture shows which
    // reference each row came from.
    b.slice->force_no_residual = 1;
    code_mb_chroma_residual(&b.mb);
    const int height = b.vid->MbHeightC;
    for (int k = 0; k < 2; ++k)
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < 8; ++x)
          ASSERT_EQ(b.recon->imgUV[k][y][x], kChromaPred[y < height / 2 ? 0 : 1] + 10 * k)
              << "format " << format << " component " << k << " at " << x << ", " << y;
  }
}

// ---------------------------------------------------------------------------
// Transform size
// ---------------------------------------------------------------------------

distblk g_dist4, g_dist8;
// Returns the same value for each block measured, so sums are plain multiples: an 8x8 block costs
// four times g_dist4 or once g_dist8.
distblk dist4(const int16_t*, distblk) { return g_dist4; }
distblk dist8(const int16_t*, distblk) { return g_dist8; }
// Counts how many 8x8 blocks the decision visits while still delivering the real P partition info.
void counting_partition_info(Macroblock* mb, int block, BlockPartInfo* info) {
  ++g_partition_info_calls;
  get_block8x8_partition_info_p(mb, block, info);
}

TEST(TransformSize8x8, ModeTwoAnswersWithoutPredicting) {
  Bench b(YUV420);
  b.inp->Transform8x8Mode = 2;
  b.slice->get_block8x8_partition_info = counting_partition_info;
  b.vid->md_dist_4x4 = b.vid->md_dist_8x8 = nullptr;  // would fault if measured
  distblk cost = 17;
  EXPECT_TRUE(decide_transform_size_8x8(&b.mb, -1, &cost));
  // The caller's cost must come back untouched, since nothing was measured.
  EXPECT_EQ(cost, 17);
  EXPECT_EQ(g_partition_info_calls, 0);
}

TEST(TransformSize8x8, ComparesTheSummedDistortions) {
  Bench b(YUV420);
  b.inp->Transform8x8Mode = 1;
  b.slice->get_block8x8_partition_info = counting_partition_info;
  b.vid->md_dist_4x4 = dist4;
  b.vid->md_dist_8x8 = dist8;
  struct Row {
    int block;
    distblk d4, d8;
    bool t8;
    distblk cost;  // from 100
    int blocks;
  };
  // Over four blocks, 4x4 sums to 16 * 10 = 160 against 4 * 39 = 156, so 8x8 wins; at 4 * 40 = 160
  // the tie goes to 4x4. When 4x4 wins, the cost changes by the difference of the sums: for block
  // 2 it is 100 + 40 - 50 = 90. When 8x8 wins it stays at 100.
  const Row rows[] = {{-1, 10, 39, true, 100, 4},
                      {-1, 10, 40, false, 100, 4},
                      {2, 10, 50, false, 90, 1},
                      {1, 20, 79, true, 100, 1}};
  for (const Row& r : rows) {
    g_dist4 = r.d4;
    g_dist8 = r.d8;
    // One Bench serves all rows, so the count has to restart for each.
    g_partition_info_calls = 0;
    distblk cost = 100;
    EXPECT_EQ(decide_transform_size_8x8(&b.mb, r.block, &cost), r.t8) << r.block << " " << r.d8;
    EXPECT_EQ(cost, r.cost) << r.block << " " << r.d8;
    // Block -1 means the whole macroblock and visits four blocks; any other index visits just that
    // one.
    EXPECT_EQ(g_partition_info_calls, r.blocks);
  }
  // The residual measured is source minus the block's prediction.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(b.slice->mb_pred_error[0][y][x], 100 - kLumaPred);
}

}  // namespace
