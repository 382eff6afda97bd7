// The slice layer: allocation with partitions, maps and buffers, the per-slice
// set-up on a small picture, the installers of the function members, the list
// steps and the 3D-video values, and the release.
#include "slice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "direct_mv.h"
#include "fatal.h"
#include "global.h"
#include "image.h"
#include "intra_decide.h"
#include "mb_writers.h"
#include "memalloc.h"
#include "sp_coding.h"
#include "vlc.h"

namespace {

using ::testing::ExitedWithCode;

// A 176x144 4:2:0 frame of one view, ready for init_slice.
struct SliceBench {
  // Both records come from calloc, so each key or size that a test leaves alone reads as zero or
  // null. The bench owns them and frees them in its destructor.
  InputParams* inp;
  VideoParams* vid;
  SeqParamSet sps{};
  PicParamSet pps{};
  CodingOrderFrame cof{};
  Picture picture{};
  DecodedPictureBuffer dpb{};

  // The two records and the picture buffer point at each other and at the members below, so a
  // bench must stay where it was built; copying it would leave pointers into the old object.
  SliceBench() {
    inp = (InputParams*)calloc(1, sizeof(InputParams));
    vid = (VideoParams*)calloc(1, sizeof(VideoParams));
    vid->p_Inp = inp;
    vid->p_Dpb = &dpb;
    dpb.p_Vid = vid;
    dpb.p_Inp = inp;
    inp->NumOfViews = 1;
    inp->SliceArgument = 1;
    inp->RDOQ_QP_Num = 1;
    vid->active_sps = &sps;
    vid->active_pps = &pps;
    vid->currentPicture = &picture;
    vid->coding_order_frame = &cof;
    vid->width = 176, vid->height = 144;
    // 176 / 16 = 11 macroblocks across and 144 / 16 = 9 down give the 99.
    vid->FrameSizeInMbs = vid->PicSizeInMbs = 99;
    vid->BitDepthY = vid->BitDepthC = 8;
    vid->colour_format = YUV420;
    vid->chroma_blocks8x8 = 2;
    vid->log2_max_frame_num_minus4 = 0;
    vid->nal_reference_idc = 1;
    vid->slice_type = I_SLICE;
    sps.num_ref_frames = 2;
    sps.frame_mbs_only_flag = 1;
    sps.chroma_format_idc = 1;
    cof.qp = 28;
    picture.idr_flag = 1;
  }
  // The slices go first because their release still needs vid and the picture. Slices made with
  // malloc_slice or init_slice_for_rd_pass are not registered in the picture, so the tests that
  // make them call release_slice themselves.
  ~SliceBench() {
    release_picture_slices(vid, &picture);
    free(vid);
    free(inp);
  }
  // The slice is registered in the picture, which keeps ownership; the returned pointer is good
  // until release_picture_slices runs. Slice type, IDR flag and input keys have to be set before
  // the call, because the set-up reads them then.
  Slice* make(int start_mb_nr = 0) {
    Slice* s = nullptr;
    init_slice(vid, &s, start_mb_nr);
    return s;
  }
};

// A slice record for the installers and list steps, without set-up.
struct BareSlice {
  InputParams* inp;
  VideoParams* vid;
  PicParamSet pps{};
  SeqParamSet sps{};
  CodingOrderFrame cof{};
  // The parentheses value-initialise the record. set_list and the destructor both free listX
  // entries, so they count on lists that were not filled being null.
  std::unique_ptr<Slice> slice{new Slice()};
  BareSlice() {
    inp = (InputParams*)calloc(1, sizeof(InputParams));
    vid = (VideoParams*)calloc(1, sizeof(VideoParams));
    vid->p_Inp = inp;
    inp->NumOfViews = 1;
    vid->colour_format = YUV420;
    vid->coding_order_frame = &cof;
    Slice* s = slice.get();
    s->p_Vid = vid;
    s->p_Inp = inp;
    s->active_pps = &pps;
    s->active_sps = &sps;
  }
  // The body runs before the members are destroyed, so the slice is still alive while its list
  // arrays are freed. Just the pointer arrays are freed; the pictures belong to the test's
  // vectors.
  ~BareSlice() {
    for (auto& l : slice->listX) free(l);
    free(vid);
    free(inp);
  }
  Slice* s() { return slice.get(); }
  // List `list` with pictures of the given POCs (frame POC equal).
  void set_list(int list, std::vector<StorablePicture>& pics) {
    // The list stores the addresses of the vector's elements. The vector must therefore outlive
    // the list and must not grow or be reassigned afterwards, though changing a picture in place
    // shows through the list.
    Slice* s = slice.get();
    // Dropping the previous array lets a test set the same list twice without a leak.
    free(s->listX[list]);
    // Allocated at full capacity whatever the number of pictures, so the entries behind the last
    // picture are null. The vector may hold at most MAX_SLICE_LIST_ENTRIES pictures.
    s->listX[list] = (StorablePicture**)calloc(MAX_SLICE_LIST_ENTRIES, sizeof(StorablePicture*));
    for (size_t i = 0; i < pics.size(); ++i) s->listX[list][i] = &pics[i];
    s->listXsize[list] = (int8_t)pics.size();
    // Lists 0 and 1 have their own active count; a higher list number writes to entry 0 and so
    // replaces the count of list 0.
    s->num_ref_idx_active[list < 2 ? list : 0] = (int8_t)pics.size();
  }
};

// ---------------------------------------------------------------------------
// Allocation
// ---------------------------------------------------------------------------

TEST(SliceAllocation, PartitionsAndMapsFollowPartitionModeAndIdr) {
  // Three partitions need both conditions: mode 1 and a picture that is not IDR. The row {1, 1, 1,
  // 0} shows an IDR picture falling back to one partition and the zero map despite mode 1.
  struct Case {
    int partition_mode, idr, parts, partitioned_map;
  } cases[] = {{0, 0, 1, 0}, {0, 1, 1, 0}, {1, 1, 1, 0}, {1, 0, 3, 1}};
  for (const Case& c : cases) {
    SliceBench b;
    b.inp->PartitionMode = c.partition_mode;
    b.picture.idr_flag = (byte)c.idr;
    Slice* s = malloc_slice(b.vid, b.inp);
    EXPECT_EQ(s->max_part_nr, c.parts);
    // This table of maps is global, not part of the slice. Entry 0 holds the zero map in each
    // case, while entry 1 depends on the slice allocated last.
    EXPECT_EQ(syntax_element_partition[0], syntax_element_partition_zero);
    EXPECT_EQ(syntax_element_partition[1],
              c.partitioned_map ? syntax_element_partition_dp : syntax_element_partition_zero);
    const int size = slice_stream_buffer_size(b.vid, b.inp);
    for (int k = 0; k < s->max_part_nr; ++k) {
      // Each partition points back to its slice, so a writer that is handed a partition can reach
      // the slice state.
      EXPECT_EQ(s->partArr[k].slice, s);
      EXPECT_EQ(s->partArr[k].bitstream->buffer_size, size);
      // Eight free bits at byte 0 means an empty stream: nothing has been put into the current
      // byte yet.
      EXPECT_EQ(s->partArr[k].bitstream->free_bits, 8);
      EXPECT_EQ(s->partArr[k].bitstream->byte_pos, 0);
    }
    EXPECT_NE(s->p_RDO, nullptr);
    EXPECT_EQ(s->mot_ctx, nullptr);  // CAVLC
    // The bench destructor does not reach this slice, as malloc_slice leaves the picture's slice
    // table alone.
    release_slice(s);
  }
  // With partitions the intra residual (and I_PCM samples) goes to B, the
  // inter residual to C, everything else to A.
  const struct {
    int se_class, partition;
  } classes[] = {{SE_MBTYPE, 0},
                 {SE_REFFRAME, 0},
                 {SE_INTRAPREDMODE, 0},
                 {SE_MVD, 0},
                 {SE_CBP_INTRA, 0},
                 {SE_CBP_INTER, 0},
                 {SE_IPCM, 1},
                 {SE_LUM_DC_INTRA, 1},
                 {SE_CHR_DC_INTRA, 1},
                 {SE_LUM_AC_INTRA, 1},
                 {SE_CHR_AC_INTRA, 1},
                 {SE_LUM_DC_INTER, 2},
                 {SE_CHR_DC_INTER, 2},
                 {SE_LUM_AC_INTER, 2},
                 {SE_CHR_AC_INTER, 2},
                 {SE_DELTA_QUANT_INTRA, 0},
                 {SE_DELTA_QUANT_INTER, 0},
                 {SE_BFRAME, 0}};
  // The class number is streamed into the message because a bare mismatch of two partition numbers
  // would not say which element failed. The zero map has to send each listed class to partition 0,
  // the one partition that exists without partitioning.
  for (const auto& c : classes) {
    EXPECT_EQ(syntax_element_partition_dp[c.se_class], c.partition) << c.se_class;
    EXPECT_EQ(syntax_element_partition_zero[c.se_class], 0);
  }
}

// The meaning of argument depends on slice_mode: a macroblock count in mode 1, a byte count in
// mode 2. The rows for modes 0 and 3 expect room for the whole picture with an argument of 1. The
// expected size is in bytes.
struct BufferCase {
  const char* name;
  int slice_mode, argument, colour_format, separate_planes, mbs;
  int expect;
};

class StreamBufferTest : public ::testing::TestWithParam<BufferCase> {};

// The largest macroblock of 8-bit video: 128 + 256 * 8 + 512 * 8 bits = 784
// bytes with chroma, 272 bytes for one colour plane.
TEST_P(StreamBufferTest, HoldsTheLargestMacroblocksOfTheSlice) {
  const BufferCase& c = GetParam();
  SliceBench b;
  b.inp->SliceMode = c.slice_mode;
  b.inp->SliceArgument = c.argument;
  b.inp->SeparateColourPlane = c.separate_planes;
  b.vid->colour_format = c.colour_format;
  // The picture limit follows this count rather than the bench's width and height, which stay at
  // 176x144 even in the row with one macroblock.
  b.vid->FrameSizeInMbs = c.mbs;
  const int size = slice_stream_buffer_size(b.vid, b.inp);
  EXPECT_EQ(size, c.expect);
  // The 784 bytes hold for YUV400, YUV420 and YUV444 alike; separate colour planes alone bring the
  // bound down to 272. Whatever the mode asks for, one such macroblock plus the header reserve
  // must fit.
  const int mb_bytes = c.separate_planes ? 272 : 784;
  EXPECT_GE(size, mb_bytes + SLICE_HEADER_RESERVE);
}

// In byte mode the size is the larger of twice the argument and argument + 2 * 784 + 2048, capped
// by the whole-picture size. For 300 bytes the sum wins: 3916 against 600. For 20000 the doubling
// wins: 40000 against 23616. For 1000000 the cap of 784 * 99 + 2048 = 79664 applies. With one
// macroblock the sum 3617 is cut to 784 + 2048 = 2832. Macroblock mode multiplies directly, and
// 5000 macroblocks are limited to the 99 of the picture.
INSTANTIATE_TEST_SUITE_P(
    Modes, StreamBufferTest,
    ::testing::Values(BufferCase{"whole picture", 0, 1, YUV420, 0, 99, 784 * 99 + 2048},
                      BufferCase{"mode 3", 3, 1, YUV444, 0, 99, 784 * 99 + 2048},
                      BufferCase{"separate planes", 0, 1, YUV444, 1, 99, 272 * 99 + 2048},
                      BufferCase{"10 macroblocks", 1, 10, YUV420, 0, 99, 7840 + 2048},
                      BufferCase{"more than the picture", 1, 5000, YUV420, 0, 99, 784 * 99 + 2048},
                      // Bytes: the slice, then the macroblock pair that overflows it.
                      BufferCase{"300 bytes", 2, 300, YUV420, 0, 99, 300 + 2 * 784 + 2048},
                      BufferCase{"500 bytes", 2, 500, YUV444, 0, 99, 500 + 2 * 784 + 2048},
                      BufferCase{"20000 bytes", 2, 20000, YUV420, 0, 99, 40000},
                      BufferCase{"bytes above the picture", 2, 1000000, YUV420, 0, 99,
                                 784 * 99 + 2048},
                      BufferCase{"one macroblock", 2, 1, YUV400, 0, 1, 784 + 2048}),
    [](const ::testing::TestParamInfo<BufferCase>& info) {
      // GoogleTest accepts letters, digits and underscores in a parameter name, so "300 bytes"
      // becomes "300_bytes". Two names must not become equal after the replacement. The cast is
      // needed because isalnum is undefined for negative char values.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum((unsigned char)ch)) ch = '_';
      return n;
    });

// Without a weighting key the tables stay null, yet both denominators are still set to 5. Any one
// of the four keys is enough to get the tables, which the loop shows by setting one key per fresh
// bench.
TEST(SliceAllocation, WeightTablesOnlyWithAWeightingKey) {
  SliceBench b;
  Slice* s = malloc_slice(b.vid, b.inp);
  EXPECT_EQ(s->wp_weight, nullptr);
  EXPECT_EQ(s->luma_log_weight_denom, 5);
  EXPECT_EQ(s->chroma_log_weight_denom, 5);
  release_slice(s);
  for (int key = 0; key < 4; ++key) {
    SliceBench w;
    int* keys[4] = {&w.inp->WeightedPrediction, &w.inp->WeightedBiprediction,
                    &w.inp->DepthRangeBasedWP, &w.inp->GenerateMultiplePPS};
    *keys[key] = 1;
    Slice* t = malloc_slice(w.vid, w.inp);
    // An assertion rather than an expectation, since the next lines index through the pointer.
    ASSERT_NE(t->wp_weight, nullptr);
    // A weight of 32 with denominator 5 is a factor of one, because 32 = 1 << 5, and offset 0 adds
    // nothing. Untouched tables thus leave a prediction as it is. The high indices check that the
    // defaults reach the far entries as well.
    EXPECT_EQ(t->wp_weight[5][31][2], 32);
    EXPECT_EQ(t->wp_offset[5][31][2], 0);
    EXPECT_EQ(t->wbp_weight[5][31][31][2], 32);
    release_slice(t);
  }
}

TEST(SliceAllocation, RdPassSlicesCarryNoPartitionsOrWorkspace) {
  SliceBench b;
  // SymbolMode 1 makes malloc_slice allocate the coding contexts, as the second half confirms. The
  // null contexts of the RD-pass slice therefore come from its own allocator and not from the
  // entropy mode.
  b.inp->SymbolMode = 1;
  Slice* s = alloc_rd_pass_slice(b.vid, b.inp);
  EXPECT_EQ(s->partArr, nullptr);
  EXPECT_EQ(s->p_RDO, nullptr);
  EXPECT_EQ(s->mot_ctx, nullptr);
  release_slice(s);
  Slice* t = malloc_slice(b.vid, b.inp);
  EXPECT_NE(t->mot_ctx, nullptr);
  EXPECT_NE(t->tex_ctx, nullptr);
  release_slice(t);
}

// ---------------------------------------------------------------------------
// init_slice
// ---------------------------------------------------------------------------

TEST(InitSlice, IntraSliceTakesThePictureValuesAndTheIntraMembers) {
  SliceBench b;
  VideoParams* v = b.vid;
  // The values mostly differ from each other, so a field filled from the wrong source shows up.
  // They have to be in place before make, which copies them into the slice.
  v->current_slice_nr = 3;
  v->alpha_c0_offset = -4;  // the picture's FilterOffsetA
  v->beta_offset = 6;
  v->disable_deblocking_filter_idc = 2;
  v->frame_num = 5;
  v->framepoc = v->ThisPOC = 10;
  v->direct_mode_type = 1;
  Slice* s = b.make(17);
  EXPECT_EQ(b.picture.slice_count, 1);
  EXPECT_EQ(b.picture.slices[0], s);
  EXPECT_EQ(v->currentSlice, s);
  EXPECT_EQ(v->current_mb_nr, 17);
  EXPECT_EQ(s->start_mb_nr, 17);
  EXPECT_EQ(s->qp, 28);
  EXPECT_EQ(s->slice_nr, 3);
  EXPECT_EQ(s->frame_num, 5);
  // The bench sets log2_max_frame_num_minus4 to 0, so the limit is 1 << (0 + 4) = 16.
  EXPECT_EQ(s->max_frame_num, 16);
  EXPECT_EQ(s->idr_flag, 1);
  EXPECT_EQ(s->slice_alpha_c0_offset, -4);
  EXPECT_EQ(s->slice_beta_offset, 6);
  EXPECT_EQ(s->disable_deblocking_filter_idc, 2);
  EXPECT_EQ(s->direct_spatial_mv_pred_flag, 1);
  // Sizes in 4x4 blocks: 176 / 4 = 44 and 144 / 4 = 36.
  EXPECT_EQ(s->width_blk, 44);
  EXPECT_EQ(s->height_blk, 36);
  EXPECT_EQ(s->num_blk8x8_uv, 2);
  EXPECT_EQ(s->listXsize[0], 0);
  EXPECT_EQ(s->num_ref_idx_active[0], 0);
  // An index of -1 stands for "no such entry", since 0 is a valid list position.
  EXPECT_EQ(s->vsp_ref_idx[0], -1);
  EXPECT_EQ(s->build_ref_lists, &init_lists_i);
  EXPECT_EQ(s->set_modes_and_refs, &set_modes_and_refs_for_blocks_i);
  // Comparing addresses pins down which variant was installed without running it.
  EXPECT_EQ(s->code_mb_luma_residual_fn, &code_mb_luma_residual);
  EXPECT_EQ(s->code_mb_chroma_residual_fn, &code_mb_chroma_residual);
  EXPECT_EQ(s->store_mb_motion, &store_mb_motion_none);
  EXPECT_EQ(s->emit_mb_syntax, &emit_mb_syntax_intra);
  EXPECT_EQ(s->write_motion_info, nullptr);
  EXPECT_EQ(s->slice_end_hook, &slice_end_stub);
  // An installed stub means the hook can be called without a null check.
  EXPECT_EQ(s->slice_end_hook(), 0);
  // The pointer refers to a member of the same slice, so a plain copy of the record would still
  // point into the original.
  EXPECT_EQ(s->rd_store_in_use, &s->rd_store_top_frame);
  ASSERT_NE(s->rd_store_top_frame.recon, nullptr);
  EXPECT_EQ(s->rd_store_top_frame.mv, nullptr);  // no motion store in I slices
  ASSERT_NE(s->mb_prediction, nullptr);
  // These four writes carry no expectation. They touch high indices to probe the extent of the
  // arrays; one that is too small would show up as a crash or in a memory checker.
  s->intra16x16_predictions[2][4][15][15] = 1;
  s->intra4x4_predictions[2][8][15][15] = 1;
  s->coeff_lists[5][3][1][64] = 1;
  s->dc_coeff_lists[2][1][17] = 1;
  // The bench destructor calls this again. By then the count is 0 and the table entry is null, so
  // the second call finds no slice to free.
  release_picture_slices(v, &b.picture);
  EXPECT_EQ(b.picture.slice_count, 0);
  EXPECT_EQ(b.picture.slices[0], nullptr);
  EXPECT_EQ(v->currentSlice, nullptr);
}

// Value 1 of disable_deblocking_filter_idc means the filter is off. The picture asks for 0, so the
// 1 can come from nothing but the RD-pass switch.
TEST(InitSlice, RdPassesThatSwitchDeblockingOffDisableTheFilter) {
  SliceBench b;
  b.vid->disable_deblocking_filter_idc = 0;
  b.vid->rd_pass_deblocking_off = 1;
  EXPECT_EQ(b.make()->disable_deblocking_filter_idc, 1);
}

TEST(InitSlice, APictureHoldsNinetyNineSlices) {
  SliceBench b;
  // The loop runs to one below MAX_NUM_SLICES, and the call after it is already refused. With one
  // macroblock per slice these 99 slices just cover the picture.
  for (int i = 0; i < MAX_NUM_SLICES - 1; ++i) b.make(i);
  EXPECT_EQ(b.picture.slice_count, 99);
  // The failing call runs in a child process, so the bench here keeps its 99 slices and releases
  // them normally. The text is a regular expression matched against the child's error output.
  EXPECT_EXIT(b.make(99), ExitedWithCode(255),
              "Too many slices per picture, increase MAXSLICEPERPICTURE in global.");
}

// Motion trial arrays hold all 16 block types whatever IVMP says.
TEST(InitSlice, MotionTrialArraysHaveSixteenBlockTypes) {
  for (int ivmp = 0; ivmp < 2; ++ivmp) {
    SliceBench b;
    b.inp->IVMP = ivmp;
    // These keys switch on the optional stores checked below: bi-predictive vectors, the RDOQ
    // stores, and the RDOQ copies of motion and cost.
    b.inp->BiPredMotionEstimation = 1;
    b.inp->UseRDOQuant = 1;
    b.inp->RDOQ_QP_Num = 2;
    b.inp->Transform8x8Mode = 1;
    b.inp->RDOQ_CP_MV = 1;
    b.vid->slice_type = B_SLICE;
    // The bench starts as an IDR picture, which may hold just intra slices, so a B slice needs the
    // flag cleared.
    b.picture.idr_flag = 0;
    Slice* s = b.make();
    const int cap = s->list_capacity;
    // The writes below use cap - 1 as an index, so the capacity has to be established first. The
    // bench's two reference frames account for the lower bound of 2.
    ASSERT_GE(cap, 2);
    ASSERT_NE(s->all_mv, nullptr);
    // List 1, the last reference, the last block type and the last 4x4 block: an array sized for
    // fewer block types would be overrun here.
    s->all_mv[1][cap - 1][NUM_ME_BLOCK_TYPES - 1][3][3] = Mv{1, 2};
    ASSERT_NE(s->bipred_mv, nullptr);
    s->bipred_mv[1][1][cap - 1][NUM_ME_BLOCK_TYPES - 1][3][3] = Mv{3, 4};
    ASSERT_NE(s->rd_store_rdoq.mv, nullptr);
    s->rd_store_rdoq.mv[1][cap - 1][NUM_ME_BLOCK_TYPES - 1][3][3] = Mv{5, 6};
    s->rd_store_rdoq_multi_qp.mv[1][cap - 1][NUM_ME_BLOCK_TYPES - 1][3][3] = Mv{5, 6};
    // With RDO quantisation the active store is the RDOQ one, where the plain intra slice above
    // starts on the top-frame store.
    EXPECT_EQ(s->rd_store_in_use, &s->rd_store_rdoq);
    EXPECT_NE(s->estBitsCabac, nullptr);
    ASSERT_NE(s->rdoq_cp_mv[1], nullptr);
    s->rdoq_cp_mv[1][1][cap - 1][3][3] = Mv{7, 8};
    s->rdoq_cp_cost[1][1][cap - 1][3] = 9;
    ASSERT_NE(s->direct_pdir, nullptr);
    // Indexed row first, in 4x4 blocks: 144 / 4 - 1 = 35 and 176 / 4 - 1 = 43 are the bottom right
    // corner of the picture.
    s->direct_ref_idx[35][43][1] = 1;
    EXPECT_EQ(s->build_ref_lists, &init_lists_b);
  }
}

TEST(InitSlice, NonBaseTextureViewsKeepALuminanceCompensationCopy) {
  SliceBench b;
  b.inp->NumOfViews = 2;
  // View 1 takes the second position, behind view 0, which makes it a non-base view. The same pair
  // of settings is used wherever a test needs one.
  b.inp->view_ids[1] = 1;
  b.vid->view_id = 1;
  b.vid->slice_type = P_SLICE;
  b.inp->AdaptiveLuminanceCompensation = 1;
  b.inp->SearchMode = 3;
  b.picture.idr_flag = 0;
  // Set up before the slice whose EPZS states are checked below. The bench destructor does not
  // release the patterns, so the test does it at its end, while the slice still exists.
  init_EPZS_patterns(b.vid);
  Slice* s = b.make();
  EXPECT_EQ(s->alc_enabled, 1);
  ASSERT_NE(s->alc_mv_backup, nullptr);
  // Two lists, each reference, each block type and sixteen 4x4 blocks. With a capacity of 2 and 16
  // block types that is 2 * 2 * 16 * 16 = 1024 vectors. The size is in bytes, ready for a block
  // copy.
  EXPECT_EQ(s->alc_mv_backup_size,
            (int)(2 * s->list_capacity * NUM_ME_BLOCK_TYPES * 16 * sizeof(Mv)));
  EXPECT_NE(s->epzs_state, nullptr);
  EXPECT_NE(s->alc_epzs_state, nullptr);
  // Two distinct states keep the search with luminance compensation from overwriting the state of
  // the search without it.
  EXPECT_NE(s->epzs_state, s->alc_epzs_state);
  EXPECT_EQ(s->build_ref_lists, &init_lists_p);
  // init_slice also writes back to the video record: these two values belong to the picture's
  // view, not to the slice.
  EXPECT_EQ(b.vid->priority_id, 1);
  EXPECT_EQ(b.vid->non_idr_flag[0], 1);
  release_EPZS_patterns(b.vid);
}

TEST(InitSlice, MbaffFramesGetThePairStores) {
  // Setting 2 gets all four stores of a macroblock pair, two for frame coding and two for field
  // coding. Setting 3 gets the frame pair alone, so the field stores must stay null.
  for (int interlace = 2; interlace <= 3; ++interlace) {
    SliceBench b;
    b.inp->MbInterlace = interlace;
    b.vid->mb_aff_frame_flag = 1;
    Slice* s = b.make();
    EXPECT_NE(s->rd_store_top_frame.recon, nullptr);
    EXPECT_NE(s->rd_store_bottom_frame.recon, nullptr);
    EXPECT_EQ(s->rd_store_top_field.recon != nullptr, interlace != 3);
    EXPECT_EQ(s->rd_store_bottom_field.recon != nullptr, interlace != 3);
    EXPECT_EQ(s->gather_intra4x4_neighbours_fn, &gather_intra4x4_neighbours_mbaff);
  }
}

// View, slice type and the video's flag all ask for the tool here. The slice still has to end up
// with 0, since an encoder using a prediction that the header does not signal would drift from the
// decoder.
TEST(InitSlice, DepthBasedPredictionOnlyWhenTheHeaderCarriesIt) {
  SliceBench b;
  b.inp->NumOfViews = 2;
  b.inp->view_ids[1] = 1;
  b.vid->view_id = 1;
  b.vid->slice_type = P_SLICE;
  b.picture.idr_flag = 0;
  b.vid->depth_based_mvp_flag = 1;
  b.inp->CompatibilityCategory = 0;  // the flag is never written
  EXPECT_EQ(b.make()->depth_based_mvp_flag, 0);
}

TEST(InitSlice, RdPassSliceIsNotRegistered) {
  SliceBench b;
  b.vid->slice_type = P_SLICE;
  b.picture.idr_flag = 0;
  // The slice is handed over through the pointer without entering the picture's table. The caller
  // owns it and must release it, as the last line does.
  Slice* s = nullptr;
  init_slice_for_rd_pass(b.vid, &s, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(b.picture.slice_count, 0);
  EXPECT_EQ(s->partArr, nullptr);
  // An RD-pass slice still needs motion arrays for its search, though it has no partitions to
  // write into.
  EXPECT_NE(s->all_mv, nullptr);
  EXPECT_EQ(s->emit_mb_syntax, nullptr);  // no writers
  release_slice(s);
}

TEST(InitSlice, NalUnitsOfWrittenPartitionsAreReleasedWithThePicture) {
  SliceBench b;
  b.inp->PartitionMode = 1;
  b.picture.idr_flag = 0;
  b.vid->slice_type = P_SLICE;
  Slice* s = b.make();
  // The loop below writes to partitions 0 to 2, so the count must be certain first.
  ASSERT_EQ(s->max_part_nr, 3);
  for (int k = 0; k < 3; ++k) s->partArr[k].nal_unit = AllocNALU(64);
  // The write flag decides which NAL units go early: partitions 0 and 2 are marked as written,
  // partition 1 is not and must keep its unit.
  s->partArr[0].bitstream->write_flag = 1;
  s->partArr[2].bitstream->write_flag = 1;
  release_slice_nal_units(&b.picture);
  EXPECT_EQ(s->partArr[0].nal_unit, nullptr);
  EXPECT_NE(s->partArr[1].nal_unit, nullptr);  // freed with the slice
  EXPECT_EQ(s->partArr[2].nal_unit, nullptr);
  release_picture_slices(b.vid, &b.picture);
  // A null picture has to be accepted as nothing to release.
  release_picture_slices(b.vid, nullptr);
}

// ---------------------------------------------------------------------------
// Installers
// ---------------------------------------------------------------------------

TEST(SliceWriters, CavlcReferenceIndexWritersFollowTheListSizes) {
  BareSlice b;
  Slice* s = b.s();
  s->slice_type = B_SLICE;
  // The list size picks the code for a reference index, following te(v) of H.264. Size 0 has no
  // writer; size 1 leaves a single possible value, so nothing is written; size 2 needs one
  // inverted bit; 3 and above use the ue(v) code.
  const int8_t sizes[6] = {0, 1, 2, 3, 32, 0};
  set_cavlc_writers(s, sizes);
  EXPECT_EQ(s->write_ref_idx[0], nullptr);
  // The cast names the exact function type, which a function template needs before its address can
  // be compared.
  EXPECT_EQ(s->write_ref_idx[1], (ElementWriterFn)skip_syntax_element<SliceDataPartition>);
  EXPECT_EQ(s->write_ref_idx[2], (ElementWriterFn)writeInvertedFlag_CAVLC<SliceDataPartition>);
  EXPECT_EQ(s->write_ref_idx[3], (ElementWriterFn)writeUe_CAVLC<SliceDataPartition>);
  EXPECT_EQ(s->write_ref_idx[4], (ElementWriterFn)writeUe_CAVLC<SliceDataPartition>);
  EXPECT_EQ(s->write_ref_idx[5], nullptr);
  // The comma between the two template arguments would split the EXPECT_EQ macro's arguments, so
  // these addresses are stored in variables first.
  const SyntaxWriterFn ue_mb = writeUeMb_CAVLC<Macroblock, SliceDataPartition>;
  const SyntaxWriterFn cbp = writeCodedBlockPattern_CAVLC<Macroblock, SliceDataPartition>;
  EXPECT_EQ(s->write_mb_type, ue_mb);
  EXPECT_EQ(s->write_cbp, cbp);
  // CAVLC streams signal skipped macroblocks by a run count and have no coded block flag, so this
  // writer and write_coded_block_flag stay null.
  EXPECT_EQ(s->write_skip_flag, nullptr);
  EXPECT_EQ(s->emit_mb_syntax, &emit_mb_syntax_b);
  EXPECT_EQ(s->write_motion_info, &write_motion_info_b);
  EXPECT_EQ(s->link_partition8x8_mvs, &link_partition8x8_mvs_b);
  EXPECT_EQ(s->write_coded_block_flag, nullptr);
  EXPECT_EQ(s->write_coeff_4x4_cavlc, &writeCoeff4x4_CAVLC);
  b.vid->colour_format = YUV444;
  // The installer may be run again on the same slice; it replaces the members that depend on the
  // colour format.
  set_cavlc_writers(s, sizes);
  EXPECT_EQ(s->write_coeff_4x4_cavlc, &writeCoeff4x4_CAVLC_yuv444);
}

TEST(SliceWriters, CabacReferenceIndexWritersFollowTheListSizes) {
  BareSlice b;
  Slice* s = b.s();
  // Unlike CAVLC, the CABAC case has no special writer for two references. Size 2 gets the
  // ordinary one, and size 1 is still skipped.
  const int8_t sizes[6] = {2, 1, 4, 4, 2, 2};
  s->slice_type = B_SLICE;
  set_cabac_writers(s, sizes);
  EXPECT_EQ(s->write_ref_idx[0], &writeRefIdx_B_CABAC);
  EXPECT_EQ(s->write_ref_idx[1], (ElementWriterFn)skip_syntax_element<SliceDataPartition>);
  EXPECT_EQ(s->write_vsp_direct_flag, &writeVspDirectFlag_B_CABAC);
  EXPECT_EQ(s->write_sub_mb_type, &writeSubMbType_B_CABAC);
  s->slice_type = P_SLICE;
  // A non-zero count left over from earlier coding, to show that the installer resets it.
  s->cabac_level_count = 5;
  set_cabac_writers(s, sizes);
  EXPECT_EQ(s->write_ref_idx[0], &writeRefIdx_P_CABAC);
  EXPECT_EQ(s->write_vsp_flag, &writeVspFlag_P_CABAC);
  // The B run before this one had set the member, so the installer must clear what the new slice
  // type does not use.
  EXPECT_EQ(s->write_vsp_direct_flag, nullptr);
  EXPECT_EQ(s->cabac_level_count, 0);
  EXPECT_EQ(s->write_coded_block_flag, &writeCodedBlockFlag_CABAC);
  EXPECT_EQ(s->write_coeff_4x4_cavlc, nullptr);
  s->slice_type = I_SLICE;
  set_cabac_writers(s, sizes);
  // The sizes are still non-zero here, so the null writers follow from the intra slice type and
  // not from empty lists.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s->write_ref_idx[i], nullptr);
  EXPECT_EQ(s->write_sub_mb_type, &writeSubMbType_P_CABAC);
  EXPECT_EQ(s->write_skip_flag, nullptr);
  EXPECT_EQ(s->write_depth_intra_skip_flag, &writeDepthIntraSkipFlag_CABAC);
  b.vid->colour_format = YUV444;
  set_cabac_writers(s, sizes);
  EXPECT_EQ(s->write_coded_block_flag, &writeCodedBlockFlag444_CABAC);
}

TEST(SliceWriters, SiSlicesUseTheIntraLayerUnderCavlcAndThePLayerUnderCabac) {
  BareSlice b;
  Slice* s = b.s();
  s->slice_type = SI_SLICE;
  const int8_t sizes[6] = {};
  set_cavlc_writers(s, sizes);
  EXPECT_EQ(s->emit_mb_syntax, &emit_mb_syntax_intra);
  EXPECT_EQ(s->get_block8x8_partition_info, &get_block8x8_partition_info_i);
  // The second installer runs on the same record and has to overwrite the members set by the
  // first. The installer called last decides.
  set_cabac_writers(s, sizes);
  EXPECT_EQ(s->emit_mb_syntax, &emit_mb_syntax_p);
  EXPECT_EQ(s->write_mb_type, &writeMbType_P_CABAC);
  EXPECT_EQ(s->get_block8x8_partition_info, &get_block8x8_partition_info_p);
  EXPECT_EQ(s->write_motion_info, &write_motion_info_p);
}

TEST(SliceTypeFunctions, ListBuildersAndWeightingFlagBySliceType) {
  struct Case {
    int slice_type;
    SliceStepFn builder;
    int weighting;
  } cases[] = {{P_SLICE, init_lists_p, 1},
               {SP_SLICE, init_lists_p, 1},
               {B_SLICE, init_lists_b, 2},
               {I_SLICE, init_lists_i, 0},
               {SI_SLICE, init_lists_i, 0}};
  for (const Case& c : cases) {
    BareSlice b;
    // The two PPS fields get different values, so the slice's weighting flag tells which one it
    // was copied from: 1 for P and SP, 2 for B.
    b.pps.weighted_pred_flag = 1;
    b.pps.weighted_bipred_idc = 2;
    b.s()->slice_type = (int16_t)c.slice_type;
    set_slice_type_functions(b.s());
    EXPECT_EQ(b.s()->build_ref_lists, c.builder);
    EXPECT_EQ(b.s()->weighted_prediction_flag, c.weighting);
    // A weighting of 0 occurs just in the two intra rows, so it doubles as the intra marker: those
    // slices have no 8x8 partitions to apply.
    EXPECT_EQ(b.s()->apply_best_partition8x8 == nullptr, c.weighting == 0);
  }
  // A B slice of a non-base view whose base picture is P or I lists like P.
  for (int base = 0; base < 3; ++base) {
    BareSlice b;
    b.inp->NumOfViews = 2;
    b.inp->view_ids[1] = 4;
    b.s()->view_id = 4;
    b.s()->slice_type = B_SLICE;
    // The loop takes the base slice type through 0, 1 and 2, which covers P, B and I. Only a B
    // base keeps the B list builder.
    b.cof.base_slice_type = base;
    set_slice_type_functions(b.s());
    EXPECT_EQ(b.s()->build_ref_lists, base == B_SLICE ? &init_lists_b : &init_lists_p);
  }
}

// The rows fix the order of the choice. The temporal mode wins over MBAFF and depth; in the
// spatial mode MBAFF wins over depth, as {1, 1, 1} shows; depth counts only when both of the
// others have not decided.
TEST(SliceCoderMembers, DirectDerivationByFlagStructureAndDepth) {
  struct Case {
    int spatial, mbaff, depth;
    MbStepFn expect;
  } cases[] = {{0, 0, 1, derive_temporal_direct_mvs},
               {0, 1, 0, derive_temporal_direct_mvs},
               {1, 1, 1, derive_spatial_direct_mvs_mbaff},
               {1, 0, 1, derive_spatial_direct_mvs_depth},
               {1, 0, 0, derive_spatial_direct_mvs}};
  for (const Case& c : cases) {
    BareSlice b;
    b.s()->direct_spatial_mv_pred_flag = (int8_t)c.spatial;
    b.s()->mb_aff_frame_flag = c.mbaff;
    b.s()->depth_based_mvp_flag = c.depth;
    install_slice_coder_members(b.s());
    EXPECT_EQ(b.s()->derive_direct_mvs, c.expect);
  }
}

TEST(SliceCoderMembers, ResidualIntraAndInterViewMembers) {
  BareSlice b;
  Slice* s = b.s();
  s->slice_type = SP_SLICE;
  install_residual_coders(s);
  EXPECT_EQ(s->code_mb_luma_residual_fn, &code_mb_luma_residual_sp);
  EXPECT_EQ(s->code_mb_chroma_residual_fn, &code_mb_chroma_residual_sp);
  s->slice_type = SI_SLICE;
  install_residual_coders(s);
  EXPECT_EQ(s->code_mb_chroma_residual_fn, &code_mb_chroma_residual_si);
  // The slice is still SI here, so this shows that joint 4:4:4 coding takes precedence over the
  // slice type.
  s->joint_444 = 1;
  install_residual_coders(s);
  EXPECT_EQ(s->code_mb_luma_residual_fn, &code_mb_residual_444);
  EXPECT_EQ(s->code_inter_block8x8_residual_fn, &code_inter_block8x8_residual_444);

  install_slice_coder_members(s);
  EXPECT_EQ(s->intra16x16_mb_decision, &code_intra16x16_mb);
  // The rate-distortion decision needs both keys. I16RDOpt alone leaves the plain decision in
  // place, and RDOptimization = 1 below completes the pair.
  b.inp->I16RDOpt = 1;
  b.inp->RDOptimization = 0;  // no coding snapshots for the trial writes
  install_slice_coder_members(s);
  EXPECT_EQ(s->intra16x16_mb_decision, &code_intra16x16_mb);
  b.inp->RDOptimization = 1;
  install_slice_coder_members(s);
  EXPECT_EQ(s->intra16x16_mb_decision, &code_intra16x16_mb_rd);
  // Both keys are still set, so the 4:4:4 decision takes precedence over the rate-distortion one.
  b.vid->colour_format = YUV444;
  install_slice_coder_members(s);
  EXPECT_EQ(s->intra16x16_mb_decision, &code_intra16x16_mb_444);
  EXPECT_EQ(s->check_ivmp_candidate_fn, &standin_check_ivmp_candidate);

  // A depth component of half the texture size uses the reduced forms.
  VideoParams* texture = (VideoParams*)calloc(1, sizeof(VideoParams));
  // 352 / 176 = 2 and 288 / 144 = 2, the half-size relation. Setting the texture to 176x144
  // further down makes the sizes equal and brings back the ordinary forms.
  texture->width = 352, texture->height = 288;
  b.vid->width = 176, b.vid->height = 144;
  b.vid->partner_vid = texture;
  s->is_depth = 1;
  install_slice_coder_members(s);
  EXPECT_EQ(s->check_ivmp_candidate_fn, &standin_check_ivmp_candidate_reduced);
  EXPECT_EQ(s->copy_ivmp_motion_fn, &standin_copy_ivmp_motion_reduced);
  texture->width = 176, texture->height = 144;
  install_slice_coder_members(s);
  EXPECT_EQ(s->copy_ivmp_motion_fn, &standin_copy_ivmp_motion);
  // The video record still points at the freed texture, which does no harm as the BareSlice
  // destructor frees that record without following the pointer.
  free(texture);
}

// ---------------------------------------------------------------------------
// List steps and 3D-video values
// ---------------------------------------------------------------------------

std::vector<StorablePicture> pictures(std::vector<int> pocs) {
  // Callers must keep the result in a named vector, because set_list stores the addresses of its
  // elements.
  std::vector<StorablePicture> out(pocs.size());
  for (size_t i = 0; i < pocs.size(); ++i) out[i].poc = out[i].frame_poc = pocs[i];
  return out;
}

// The lists are cut at the first entry whose POC lies before the intra picture, and only if the
// current picture follows it. With current POC 14 and intra POC 6, {12, 8, 2, 0} stops at 2 and
// keeps two entries. {2, 12} would stop at once and lose all, so one entry stays and 12 goes too.
// At current POC 4 nothing is cut.
TEST(OpenGop, ReferencesFromBeforeTheIntraPictureAreDropped) {
  struct Case {
    std::vector<int> pocs;
    int this_poc, intra_poc, expect;
  } cases[] = {{{12, 8, 2, 0}, 14, 6, 2},
               {{2, 12}, 14, 6, 1},  // at least one entry stays
               {{12, 8}, 14, 6, 2},
               {{2, 0}, 4, 6, 2}};  // the current picture precedes the intra picture
  for (const Case& c : cases) {
    BareSlice b;
    // Each list has its own copies, so cutting one cannot show up in the other by accident.
    std::vector<StorablePicture> list0 = pictures(c.pocs), list1 = pictures(c.pocs);
    b.set_list(0, list0);
    b.set_list(1, list1);
    b.s()->ThisPOC = c.this_poc;
    cut_lists_at_open_gop(b.s(), c.intra_poc);
    for (int l = 0; l < 2; ++l) {
      EXPECT_EQ(b.s()->listXsize[l], c.expect);
      EXPECT_EQ(b.s()->num_ref_idx_active[l], c.expect);
    }
  }
}

TEST(SynthesisReferences, PositionsOfSynthesisedAndInterViewEntries) {
  BareSlice b;
  Slice* s = b.s();
  s->slice_type = B_SLICE;
  s->view_id = 1;
  s->frame_poc = 8;
  // The current picture is POC 8 of view 1. Entries with POC 4 and 12 are temporal references,
  // while those with POC 8 belong to the same instant and come from another view or from
  // synthesis.
  std::vector<StorablePicture> list0 = pictures({4, 8, 8, 8}), list1 = pictures({12, 8, 8});
  list0[0].view_id = 1;
  list0[1].view_id = 0;                               // inter-view
  list0[2].view_id = 1, list0[2].is_synthesized = 1;  // synthesised
  list0[3].view_id = 1, list0[3].is_synthesized = 1;  // the last one wins
  list1[0].view_id = 1;
  list1[1].view_id = 1, list1[1].is_synthesized = 1;  // the first one wins
  list1[2].view_id = 1, list1[2].is_synthesized = 1;
  b.set_list(0, list0);
  b.set_list(1, list1);
  find_synthesis_references(s);
  EXPECT_EQ(s->vsp_available, 1);
  EXPECT_EQ(s->vsp_ref_idx[0], 3);
  // The entry is recognised by its view: index 1 has view 0 at the current POC, whereas the slice
  // is view 1.
  EXPECT_EQ(s->inter_view_ref_idx[0], 1);
  EXPECT_EQ(s->vsp_ref_idx[1], 1);
  // Another component's pictures do not count.
  for (auto& p : list0) p.is_depth = 1;
  // The lists point at these pictures, so the change is seen without setting the lists again. The
  // second call must also clear the indices found by the first, back to -1.
  for (auto& p : list1) p.is_depth = 1;
  find_synthesis_references(s);
  EXPECT_EQ(s->vsp_available, 0);
  EXPECT_EQ(s->vsp_ref_idx[0], -1);
  EXPECT_EQ(s->inter_view_ref_idx[0], -1);
}

// The checks build on each other, as the state carries over from one to the next. The result is
// the largest of several needs and at least 1.
TEST(ListCapacity, CoversTheFinalListsAndTheMbaffTrial) {
  BareSlice b;
  Slice* s = b.s();
  b.sps.num_ref_frames = 2;
  b.sps.frame_mbs_only_flag = 1;
  EXPECT_EQ(compute_list_capacity(s), 2);
  b.sps.frame_mbs_only_flag = 0;
  // Without frame-only coding each reference frame can supply two fields: 2 * 2 = 4.
  EXPECT_EQ(compute_list_capacity(s), 4);
  // Inter-view and synthesised entries beyond the temporal ones.
  s->listXsize[0] = 7;
  EXPECT_EQ(compute_list_capacity(s), 7);
  // The field trial of MBAFF pairs uses 2n + 1 references.
  s->mb_aff_frame_flag = 1;
  s->num_ref_idx_active[0] = 7;
  // 2 * 7 + 1 = 15, which exceeds both the 7 list entries and the 4 fields.
  EXPECT_EQ(compute_list_capacity(s), 15);
  b.sps.num_ref_frames = 0;
  s->listXsize[0] = 0, s->num_ref_idx_active[0] = 0, s->mb_aff_frame_flag = 0;
  // With no references at all one entry remains, so arrays sized by the capacity are not empty.
  EXPECT_EQ(compute_list_capacity(s), 1);
}

TEST(DisparityScale, CameraValuesOfTheViewIdsPositionInCameraOrder) {
  BareSlice b;
  Slice* s = b.s();
  InputParams* depth_inp = (InputParams*)calloc(1, sizeof(InputParams));
  VideoParams* depth = (VideoParams*)calloc(1, sizeof(VideoParams));
  AcquisitionInfo* info = nullptr;
  get_mem_acquisition_info(&info);
  info->num_views = 2;
  depth->ThreeDV_acquisition_info = info;
  depth_inp->NumOfViews = 2;
  depth_inp->camera_order[0] = 3, depth_inp->camera_order[1] = 5;
  depth_inp->SourceBitDepthLuma = 8;
  // The slice's own component is the texture; the camera values and the camera order come from the
  // partner, the depth component. Both partner pointers are needed.
  b.vid->partner_vid = depth, b.vid->partner_inp = depth_inp;
  // View id 5 is camera slot 1; slot 5 holds other values.
  info->depth_near_ae->reconstructed_value[1] = 40.0;
  info->depth_far_ae->reconstructed_value[1] = 200.0;
  info->focal_length_x_ae->reconstructed_value[1] = 1000.0;
  info->translation_ae->reconstructed_value[1] = -5.0;
  info->depth_near_ae->reconstructed_value[5] = 1.0;
  info->depth_far_ae->reconstructed_value[5] = 2.0;
  s->view_id = 5;
  // 1/40 - 1/200 = 0.02; times -5 times 1000 that is -100; divided by 255 and made positive it is
  // about 0.392. The 255 is the largest 8-bit depth value, matching SourceBitDepthLuma. The
  // absolute value drops the sign of the camera translation.
  const double expect = std::fabs((1.0 / 40 - 1.0 / 200) * -5.0 * 1000.0 / 255);
  EXPECT_DOUBLE_EQ(compute_disparity_scale(s), expect);
  s->view_id = 4;  // not a camera of the depth component
  EXPECT_EQ(compute_disparity_scale(s), 0.0);
  s->view_id = 5;
  // A near value of 0 has no reciprocal, so the result must be 0 instead of infinity.
  info->depth_near_ae->reconstructed_value[1] = 0.0;  // no depth range
  EXPECT_EQ(compute_disparity_scale(s), 0.0);
  free_acquisition_info(info);
  free(depth);
  free(depth_inp);
}

// The four sources stand for the slice header, the reference lists, the weight table and the
// reference marking, in that order. The key is the input setting SliceHeaderPred, while the test
// sets the video's own switch to 1 for all rows.
struct PredictionCase {
  const char* name;
  int is_depth, view_id, key, sources[4];
  int other_ready, same_deblocking;
  // The header source is compared only when prediction is enabled, so its value in a refused row
  // has no effect.
  int expect_enabled, expect_header_src;
  const char* message;  // null: the buffer keeps its text
};

class HeaderPredictionTest : public ::testing::TestWithParam<PredictionCase> {};

TEST_P(HeaderPredictionTest, EnabledOrRefused) {
  const PredictionCase& c = GetParam();
  BareSlice b;
  Slice* s = b.s();
  VideoParams* v = b.vid;
  VideoParams* other = (VideoParams*)calloc(1, sizeof(VideoParams));
  // For a depth slice the bench's own input already is the depth input. A texture slice needs a
  // second record, which is the one freed at the end.
  InputParams* depth_inp = c.is_depth ? b.inp : (InputParams*)calloc(1, sizeof(InputParams));
  PicParamSet other_pps{};
  b.inp->NumOfViews = 2;
  b.inp->view_ids[1] = 1;
  s->is_depth = v->is_depth = c.is_depth;
  s->view_id = c.view_id;
  b.inp->SliceHeaderPred = c.key;
  v->slice_header_pred = 1;
  v->pred_slice_header_src = c.sources[0];
  v->pred_ref_lists_src = c.sources[1];
  v->pred_weight_table_src = c.sources[2];
  v->pred_dec_ref_pic_marking_src = c.sources[3];
  v->partner_vid = other;
  v->partner_inp = c.is_depth ? nullptr : depth_inp;
  v->active_pps = &b.pps;
  other->active_pps = &other_pps;
  b.pps.deblocking_filter_control_present_flag = 1;
  other_pps.deblocking_filter_control_present_flag = 1;
  v->alpha_c0_offset = 2;
  // Both PPS signal the deblocking control, so the offsets matter: 2 against 4 makes the two
  // components differ.
  other->alpha_c0_offset = c.same_deblocking ? 2 : 4;
  // The second index is the component, 0 for texture and 1 for depth. The flag set here is that of
  // the other component, the one this slice would predict from.
  v->pred_slice_header_ready[c.view_id][c.is_depth ? 0 : 1] = c.other_ready;
  // A known text in the global buffer makes silence testable: rows without a message expect it to
  // be unchanged.
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "untouched");
  init_slice_header_prediction(s);
  EXPECT_EQ(s->slice_header_pred_enabled, c.expect_enabled);
  if (c.expect_enabled) {
    EXPECT_EQ(s->pre_slice_header_src, c.expect_header_src);
  }
  EXPECT_STREQ(fatal_message_buffer, c.message ? c.message : "untouched");
  if (c.is_depth && c.view_id == 0) {
    // Both base depth rows begin with this flag at 0, so the check is that the call leaves it
    // there.
    EXPECT_EQ(v->pred_slice_header_ready[0][0], 0);
  }
  if (!c.is_depth) free(depth_inp);
  free(other);
}

const char* kTD = "prediction from T/D in current view is not allowed, reset to 0\n";
const char* kD = "prediction from D in current view is not allowed, reset to 0\n";

// Base texture is refused silently, having nothing to predict from. Texture view 1 with sources 1
// and 3 is accepted although depth is not ready; source 2 needs the depth header ready and equal
// deblocking values, otherwise the T/D message appears. For base depth, source 1 is refused while
// the key is off, and source 2 is refused with the D message even with the key on.
INSTANTIATE_TEST_SUITE_P(
    Rules, HeaderPredictionTest,
    ::testing::Values(
        PredictionCase{"base_texture", 0, 0, 1, {1, 0, 1, 1}, 0, 1, 0, 0, nullptr},
        PredictionCase{"texture_view_1", 0, 1, 1, {1, 0, 3, 1}, 0, 1, 1, 1, nullptr},
        PredictionCase{"from_depth_ready", 0, 1, 1, {2, 0, 2, 2}, 1, 1, 1, 2, nullptr},
        PredictionCase{"from_depth_not_ready", 0, 1, 1, {2, 0, 0, 0}, 0, 1, 0, 0, kTD},
        PredictionCase{"deblocking_differs", 0, 1, 1, {2, 0, 0, 0}, 1, 0, 0, 0, kTD},
        // The base depth view predicts only from its texture.
        PredictionCase{"base_depth_key_off", 1, 0, 0, {1, 0, 0, 0}, 0, 1, 0, 0, kTD},
        PredictionCase{"base_depth_key_on", 1, 0, 1, {2, 0, 1, 0}, 0, 1, 0, 0, kD}));

TEST(HeaderPrediction, SwitchedOffClearsTheDepthSourceKeysForGood) {
  BareSlice b;
  InputParams* depth_inp = (InputParams*)calloc(1, sizeof(InputParams));
  // The four keys start non-zero so that the sum of 0 below proves they were cleared. They live in
  // the partner's input record and not in the slice, which is why the clearing lasts beyond this
  // slice.
  depth_inp->PredSliceHeaderSrc = 1, depth_inp->PredRefListsSrc = 2;
  depth_inp->PredWeightTableSrc = 3, depth_inp->PredDecRefPicMarkingSrc = 1;
  b.vid->partner_inp = depth_inp;
  b.vid->slice_header_pred = 0;
  init_slice_header_prediction(b.s());
  EXPECT_EQ(b.s()->slice_header_pred_enabled, 0);
  EXPECT_EQ(depth_inp->PredSliceHeaderSrc + depth_inp->PredRefListsSrc +
                depth_inp->PredWeightTableSrc + depth_inp->PredDecRefPicMarkingSrc,
            0);
  free(depth_inp);
}

}  // namespace
