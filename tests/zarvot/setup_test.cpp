// Start-up and component set-up of the encoder, and the release that mirrors it.
#include "setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "memalloc.h"
#include "test_util.h"
#include "umhex.h"

namespace {

using ::testing::ExitedWithCode;

using zartest::set_format;

// A small valid single-view configuration writing into dir.
void fill_config(InputParams* p, const std::string& dir, const char* recon = "rec.yuv") {
  // The luma size 176x144 gives 11x9 macroblocks, a count of 99 on which several expectations
  // below rest.
  zartest::small_config(p, dir, 176, 144, recon);
  p->FramesToBeEncoded = 10;
}

// Fills in the texture configuration alone. A test that turns on ThreeDVCoding must fill dep_
// itself before run_setup, or set-up stops because the depth configuration has no views.
class SetupTest : public zartest::EncoderTest {
 protected:
  void SetUp() override {
    EncoderTest::SetUp();
    fill_config(tex_, dir_);
  }

  void run_setup() { zartest::set_up_components(); }
  void release_all() { zartest::release_encoder(); }
  VideoParams* vid() { return p_Enc->p_Vid; }
};

bool file_exists(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------
// Allocation and discarding
// ---------------------------------------------------------------------------

TEST_F(SetupTest, AllocationGivesEmptyComponentsWithClosedFiles) {
  // Both components are checked because allocation makes the depth one as well, before any key
  // says whether it is needed. A descriptor of -1 marks a closed file, since 0 is a valid
  // descriptor.
  for (VideoParams* v : {p_Enc->p_Vid, p_Enc->p_VidDepth}) {
    ASSERT_NE(v->p_Dist, nullptr);
    ASSERT_NE(v->p_Dist_recompute, nullptr);
    ASSERT_NE(v->p_Stats, nullptr);
    ASSERT_NE(v->p_Dpb, nullptr);
    ASSERT_NE(v->p_Quant, nullptr);
    ASSERT_NE(v->p_QScale, nullptr);
    ASSERT_NE(v->p_SEI, nullptr);
    for (int i = 0; i < MAX_NUM_VIEWS; ++i) {
      EXPECT_EQ(v->recon_fd[i], -1);
      EXPECT_EQ(v->pred_slice_header_ready[i][0], 0);
    }
    EXPECT_EQ(v->f_annexb, nullptr);
  }
  EXPECT_EQ(p_Enc->p_InpDepth->slice_group_id, nullptr);
  EXPECT_EQ(p_Enc->next_sps_id, 0);
  EXPECT_EQ(p_Enc->next_dps_id, 0);
}

TEST_F(SetupTest, DiscardingTheDepthComponentNullsItsPointers) {
  discard_depth_component();
  EXPECT_EQ(p_Enc->p_VidDepth, nullptr);
  EXPECT_EQ(p_Enc->p_InpDepth, nullptr);
}

// ---------------------------------------------------------------------------
// Set-up and release under many key combinations
// ---------------------------------------------------------------------------

struct KeyCase {
  const char* name;
  std::function<void(InputParams*)> apply;
};

class SetupKeysTest : public SetupTest, public ::testing::WithParamInterface<KeyCase> {};

// Runs the whole set-up and release for one variant and checks just what holds for all of them, so
// a new row needs no expectations of its own.
TEST_P(SetupKeysTest, SetsUpAndReleasesEverything) {
  GetParam().apply(tex_);
  run_setup();
  VideoParams* v = vid();
  // The macroblock data may sit in one array or in an array per colour plane, so the check takes
  // whichever is in use.
  ASSERT_NE(v->mb_data ? v->mb_data : v->mb_data_JV[0], nullptr);
  ASSERT_NE(v->frame_pic, nullptr);
  EXPECT_NE(pic_pos_tables[0], nullptr);
  EXPECT_EQ(v->slice_type, I_SLICE);
  EXPECT_EQ(v->p_Dpb->init_done, 1);
  release_all();
  // The position tables are global, so they can still be read here, whereas v must not be used
  // once release_all has run.
  EXPECT_EQ(pic_pos_tables[0], nullptr);
}

// Names must be unique and made of letters and digits, because the test framework builds test
// names from them. Each row starts from a fresh fill_config, so the keys of one row never reach
// another.
const KeyCase kKeyCases[] = {
    {"Plain", [](InputParams*) {}},
    {"UMHex", [](InputParams* p) { p->SearchMode = 1; }},
    {"SimplifiedUMHex", [](InputParams* p) { p->SearchMode = 2; }},
    {"IntraProfileSkipsSearchState",
     [](InputParams* p) { p->SearchMode = 1, p->IntraProfile = 1; }},
    {"LossAware", [](InputParams* p) { p->RDOptimization = 3; }},
    {"FieldCoding", [](InputParams* p) { p->PicInterlace = 1; }},
    {"Mbaff", [](InputParams* p) { p->MbInterlace = 1; }},
    {"SeparateColourPlanes",
     [](InputParams* p) {
       p->SeparateColourPlane = 1, p->YUVFormat = 3;
       // The last argument of set_format is the colour format, 0 for 4:0:0 up to 3 for 4:4:4. It
       // has to change together with YUVFormat so that the output format describes the same
       // sampling.
       set_format(&p->output_format, 176, 144, 3);
     }},
    {"Joint444WithFields",
     [](InputParams* p) {
       p->PicInterlace = 2, p->YUVFormat = 3, p->AdaptiveRounding = 1;
       set_format(&p->output_format, 176, 144, 3);
     }},
    {"Yuv422", [](InputParams* p) { set_format(&p->output_format, 176, 144, 2); }},
    {"Yuv400Fields",
     [](InputParams* p) {
       p->PicInterlace = 1, p->UseRedundantPicture = 1, p->PrimaryGOPLength = 1;
       set_format(&p->output_format, 176, 144, 0);
     }},
    {"ForceYuv400",
     [](InputParams* p) {
       p->ForceYUV400 = 1;
       set_format(&p->output_format, 176, 144, 0);
     }},
    {"AdaptiveRoundingAndLagrange",
     [](InputParams* p) { p->AdaptiveRounding = 1, p->CtxAdptLagrangeMult = 1; }},
    {"ConstrainedIntraAndRestrictedRefs",
     [](InputParams* p) { p->UseConstrainedIntraPred = 1, p->RestrictRefFrames = 1; }},
    {"SpAndSiPictures", [](InputParams* p) { p->SI_FRAMES = 1, p->SPPicturePeriodicity = 2; }},
    {"WeightedPredictionPerSlice",
     [](InputParams* p) { p->WeightedPrediction = 1, p->SliceMode = 1, p->SliceArgument = 10; }},
    {"RdPictureDecision",
     [](InputParams* p) { p->RDPictureDecision = 1, p->GenerateMultiplePPS = 1; }},
    {"RedundantPictures", [](InputParams* p) { p->UseRedundantPicture = 1; }},
    {"RateControlAndChromaMc",
     [](InputParams* p) { p->RateControlEnable = 1, p->ChromaMCBuffer = 1; }},
    {"ResizeForOutput",
     [](InputParams* p) { p->OutputOriResPic = 1, p->OriginalWidth = 180, p->OutputWidth = 180; }},
    {"TwoViews",
     [](InputParams* p) {
       // The second view needs its own id, since fill_config leaves one view. PocMemoryManagement
       // 3 goes with the list of reference counts per temporal layer, which holds up to six
       // numbers.
       p->NumOfViews = 2, p->view_ids[1] = 1, p->PocMemoryManagement = 3;
       snprintf(p->NumberReferenceTL, sizeof p->NumberReferenceTL, "1,2,3");
     }},
    {"MiscTools",
     [](InputParams* p) {
       p->DistortionYUVtoRGB = 1, p->WPMCPrecision = 1, p->UseRDOQuant = 1;
       p->ExplicitSeqCoding = 1, p->NumberBFrames = 1, p->HierarchicalCoding = 3;
       p->DFParametersFlag = 1, p->DFAlphaRefISlice = 3, p->DFBetaNRefBSlice = -2;
     }},
};

INSTANTIATE_TEST_SUITE_P(Keys, SetupKeysTest, ::testing::ValuesIn(kKeyCases),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                           return std::string(info.param.name);
                         });

// Sets several independent keys at once and checks that their buffers exist, while buffers of keys
// left unset stay null. Code that uses such a buffer has to look at its key or pointer first.
TEST_F(SetupTest, ConditionalBuffersFollowTheirKeys) {
  tex_->PicInterlace = 1;
  tex_->RestrictRefFrames = 1;
  tex_->UseConstrainedIntraPred = 1;
  tex_->SearchMode = 2;
  tex_->DFParametersFlag = 1;
  tex_->DFAlphaRefISlice = 3;
  tex_->DFBetaNRefBSlice = -2;
  run_setup();
  VideoParams* v = vid();
  EXPECT_NE(v->field_pic, nullptr);
  EXPECT_NE(v->coding_source.top_planes[0], nullptr);
  EXPECT_NE(v->coding_source.bottom_planes[1], nullptr);
  EXPECT_NE(v->field_assembly_planes[2], nullptr);
  EXPECT_NE(v->pixel_age, nullptr);
  EXPECT_NE(v->refresh_flags_8x8, nullptr);
  EXPECT_NE(v->intra_block, nullptr);
  EXPECT_EQ(v->mb16x16_cost_frame, nullptr);
  EXPECT_EQ(v->si_picture, nullptr);
  EXPECT_EQ(v->wp_weights, nullptr);
  ASSERT_NE(v->p_UMHexSMP, nullptr);
  EXPECT_EQ(v->p_UMHexSMP->cross_thres, 224000);
  // Chroma starts at the mid value of 8-bit samples, 128.
  EXPECT_EQ(v->coding_source.frame_planes[1][0][0], 128);
  // The cast brings a stored 0xFF back to -1 even where the element type is unsigned; without it
  // the comparison would see 255.
  EXPECT_EQ((int8_t)v->intra4x4_mode_map[0][0], -1);
  // Set-up doubles the deblocking offsets in the configuration itself, 3 to 6 and -2 to -4.
  // Running set-up twice on the same configuration would therefore not give the same values.
  EXPECT_EQ(tex_->DFAlphaRefISlice, 6);
  EXPECT_EQ(tex_->DFBetaNRefBSlice, -4);
  EXPECT_EQ(v->fetch_chroma_block_fn, fetch_chroma_block_interpolated);
  EXPECT_EQ(v->me_search_window[0], -64);
  EXPECT_EQ(v->me_search_window[3], 64);
}

// DFParametersFlag stays 0 here, so values left in the deblocking keys are wiped instead of being
// doubled.
TEST_F(SetupTest, DeblockingParametersAreClearedWithoutTheFlag) {
  tex_->DFAlphaRefISlice = 3;
  tex_->DFDisableNRefPSlice = 1;
  run_setup();
  EXPECT_EQ(tex_->DFAlphaRefISlice, 0);
  EXPECT_EQ(tex_->DFDisableNRefPSlice, 0);
}

// Entry n holds column n % 11 and row n / 11: 98 = 8 * 11 + 10 gives column 10 of row 8. The table
// has one entry more than the frame has macroblocks, so reading index 99 is within bounds.
TEST_F(SetupTest, PositionTableHoldsColumnAndRowOfEveryMacroblock) {
  run_setup();
  const PicPos* t = pic_pos_tables[0];
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t[0].x, 0);
  EXPECT_EQ(t[10].x, 10);
  EXPECT_EQ(t[11].x, 0);
  EXPECT_EQ(t[11].y, 1);
  EXPECT_EQ(t[98].x, 10);  // last macroblock of a 11x9 frame
  EXPECT_EQ(t[98].y, 8);
  EXPECT_EQ(t[99].x, 0);  // the entry past the last
  EXPECT_EQ(t[99].y, 9);
}

// ---------------------------------------------------------------------------
// Derived values
// ---------------------------------------------------------------------------

struct DerivedCase {
  int log2_fnum_key, log2_poc_key, frames, b_frames;
  int output_width, output_height, interlace;
  int log2_fnum, log2_poc, crop_right, crop_bottom;
};

class DerivedTest : public SetupTest, public ::testing::WithParamInterface<DerivedCase> {};

TEST_P(DerivedTest, SequenceValuesAndPads) {
  const DerivedCase& c = GetParam();
  tex_->Log2MaxFNumMinus4 = c.log2_fnum_key;
  tex_->Log2MaxPOCLsbMinus4 = c.log2_poc_key;
  tex_->FramesToBeEncoded = c.frames;
  tex_->NumberBFrames = c.b_frames;
  // Original and output size are set alike so that no resizing comes into play and the coded size
  // differs from the output size by the padding alone.
  tex_->OutputWidth = tex_->OriginalWidth = c.output_width;
  tex_->OutputHeight = tex_->OriginalHeight = c.output_height;
  tex_->PicInterlace = c.interlace;
  set_format(&tex_->output_format, c.output_width, c.output_height);
  run_setup();
  VideoParams* v = vid();
  EXPECT_EQ(v->log2_max_frame_num_minus4, c.log2_fnum);
  EXPECT_EQ(v->log2_max_pic_order_cnt_lsb_minus4, c.log2_poc);
  // The stored value is the bit count minus 4, so 5 means 9 bits and a range of 512 frame numbers.
  EXPECT_EQ(v->MaxFrameNum, 1u << (c.log2_fnum + 4));
  EXPECT_EQ(v->MaxPicOrderCntLsb, 1u << (c.log2_poc + 4));
  EXPECT_EQ(v->auto_crop_right, c.crop_right);
  EXPECT_EQ(v->auto_crop_bottom, c.crop_bottom);
  // The coded size is the output size plus the lines and columns cropped again on output, which
  // makes it a whole number of macroblocks.
  EXPECT_EQ(v->width, c.output_width + c.crop_right);
  EXPECT_EQ(v->height, c.output_height + c.crop_bottom);
  EXPECT_EQ(v->PicWidthInMbs, v->width / 16);
  EXPECT_EQ(v->FrameSizeInMbs, v->width / 16 * (v->height / 16));
  // With field coding a map unit covers two macroblock rows, 32 lines, so the coded height has to
  // be a multiple of 32.
  EXPECT_EQ(v->PicHeightInMapUnits, c.interlace ? v->height / 32 : v->height / 16);
  EXPECT_EQ(v->chroma_width, v->width / 2);
  EXPECT_EQ(v->padded_width, v->width + 64);
  EXPECT_EQ(v->padded_height, v->height + 36);
}

// Without B frames, the frame number length comes from frames - 1 and the order count length from
// 2 * frames - 1, each less 4 and held within 0 to 12. Widths round up to 16: 180 becomes 192,
// cropped by 12. Heights round up to 16, or to 32 with interlace: 150 becomes 160, and interlaced
// 144 becomes 160, cropped by 16.
INSTANTIATE_TEST_SUITE_P(
    Table, DerivedTest,
    ::testing::Values(
        // fnum key, poc key, frames, B, width, height, interlace -> fnum, poc, right, bottom
        DerivedCase{-1, -1, 1, 0, 176, 144, 0, 0, 0, 0, 0},
        DerivedCase{-1, -1, 300, 0, 176, 144, 0, 5, 6, 0, 0},        // 299: 9 bits; 599: 10 bits
        DerivedCase{-1, -1, 10, 0, 180, 144, 0, 0, 1, 12, 0},        // 19: 5 bits
        DerivedCase{-1, -1, 10, 7, 176, 144, 1, 0, 1, 0, 16},        // n = 16, 31: 5 bits
        DerivedCase{-1, -1, 100000, 0, 176, 150, 0, 12, 12, 0, 10},  // capped at 12
        DerivedCase{3, 7, 10, 0, 176, 160, 1, 3, 7, 0, 0}));

// Just the first views entries of ids and names count; the rest are fillers.
struct ReconCase {
  const char* recon_key;
  int views;
  int ids[2];
  const char* names[2];
};

class ReconNameTest : public SetupTest, public ::testing::WithParamInterface<ReconCase> {};

// A file name is the key without its final .yuv, then V, the view id and .0000.yuv. The ids 3 and
// 12 show that the id goes into the name and not the index, while the arrays of names and
// descriptors are indexed by view position.
TEST_P(ReconNameTest, FilesAreNamedPerViewAndCreated) {
  const ReconCase& c = GetParam();
  snprintf(tex_->ReconFile1, sizeof tex_->ReconFile1, "%s/%s", dir_.c_str(), c.recon_key);
  tex_->NumOfViews = c.views;
  for (int v = 0; v < c.views; ++v) tex_->view_ids[v] = c.ids[v];
  run_setup();
  for (int v = 0; v < c.views; ++v) {
    EXPECT_EQ(std::string(tex_->recon_file_name[v]), path(c.names[v]));
    // The file must exist right after set-up, before any picture is coded, so an unusable path
    // shows up at the start of a run.
    EXPECT_TRUE(file_exists(path(c.names[v]))) << c.names[v];
    EXPECT_NE(vid()->recon_fd[v], -1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, ReconNameTest,
    ::testing::Values(ReconCase{"rec.yuv", 2, {0, 1}, {"recV0.0000.yuv", "recV1.0000.yuv"}},
                      ReconCase{"recon", 1, {0, 0}, {"reconV0.0000.yuv", ""}},
                      ReconCase{"a.b.yuv", 2, {3, 12}, {"a.bV3.0000.yuv", "a.bV12.0000.yuv"}}));

// The depth component has half the texture's width and height, so this one configuration covers
// the per-view files, the disparity tables, the exchange of settings between components and the
// resizing between their sizes.
TEST_F(SetupTest, ThreeDvComponentsGetOwnFilesTablesAndResamplers) {
  tex_->ThreeDVCoding = 1;
  tex_->NumOfViews = 2;
  tex_->view_ids[1] = 1;
  tex_->num_anchor_refs_l0[1] = 1;      // view 1 predicts forward at anchors
  tex_->num_non_anchor_refs_l1[1] = 1;  // and backward elsewhere
  tex_->SliceHeaderPred = 1;
  // Set on the texture configuration alone. Set-up hands it to the depth configuration, where it
  // is read back as 2 below.
  tex_->PredRefListsSrc = 2;
  // The depth component writes into the same directory, so it needs a file name of its own.
  fill_config(dep_, dir_, "depth.yuv");
  dep_->ProfileIDC = 138;  // depth is coded in a 3D-video profile
  dep_->NumOfViews = 2;
  dep_->view_ids[1] = 1;
  dep_->OutputWidth = dep_->OriginalWidth = 88;
  dep_->OutputHeight = dep_->OriginalHeight = 72;
  set_format(&dep_->output_format, 88, 72);
  dep_->PreJVFMode = 1;
  dep_->InLoopJVF = 1;
  run_setup();
  VideoParams* t = p_Enc->p_Vid;
  VideoParams* d = p_Enc->p_VidDepth;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(t->partner_vid, d);
  EXPECT_EQ(d->partner_inp, tex_);
  EXPECT_EQ(dep_->PredRefListsSrc, 2);
  EXPECT_TRUE(file_exists(path("depthV1.0000.yuv")));
  EXPECT_TRUE(file_exists(path("recV1.0000.yuv")));
  // View 0 has no references to other views and gets no table. View 1 gets one per list, although
  // list 0 is used at anchors alone and list 1 elsewhere alone: a count in either kind of picture
  // is enough.
  EXPECT_EQ(t->disparity_table[0][0], nullptr);
  ASSERT_NE(t->disparity_table[1][0], nullptr);
  ASSERT_NE(t->disparity_table[1][1], nullptr);
  EXPECT_EQ(t->disparity_table[1][0][255], 0);
  // The flag is set on both sides, because each component sees a partner of another size.
  EXPECT_EQ(d->partner_resize_needed, 1);
  EXPECT_EQ(t->partner_resize_needed, 1);
  EXPECT_EQ(d->reduced_resolution_depth, 1);
  EXPECT_NE(d->resize_to_partner, nullptr);
  EXPECT_NE(d->view_input_source[1], nullptr);
  EXPECT_NE(d->view_luma_copy[1], nullptr);
  EXPECT_NE(d->picture_line_buffer[1][1], nullptr);
  // The two filter keys were set on the depth configuration, and the texture component must stay
  // unaffected by them.
  EXPECT_EQ(d->jvf_enabled, 1);
  EXPECT_EQ(t->jvf_enabled, 0);
  EXPECT_NE(pic_pos_tables[1], nullptr);
  EXPECT_EQ(pic_pos_tables[1][6].y, 1);  // 88 wide, coded 96: 6 macroblocks per row
  release_all();
  // Release has to clear the tables of both components, the one at index 1 included.
  EXPECT_EQ(pic_pos_tables[0], nullptr);
  EXPECT_EQ(pic_pos_tables[1], nullptr);
}

// SliceHeaderPred stays 0, so set-up zeroes the depth keys that would take slice header data from
// elsewhere. Both components are 176x144 here, hence no resizing.
TEST_F(SetupTest, DepthWithoutSliceHeaderPredictionClearsItsSources) {
  tex_->ThreeDVCoding = 1;
  fill_config(dep_, dir_, "depth.yuv");
  dep_->ProfileIDC = 138;  // depth is coded in a 3D-video profile
  dep_->PredSliceHeaderSrc = 1;
  dep_->PredDecRefPicMarkingSrc = 1;
  run_setup();
  EXPECT_EQ(dep_->PredSliceHeaderSrc, 0);
  EXPECT_EQ(dep_->PredDecRefPicMarkingSrc, 0);
  EXPECT_EQ(p_Enc->p_VidDepth->partner_resize_needed, 0);
}

// The bit limit per macroblock is 128 plus the raw size of its samples at 8 bits. For 4:2:0 that
// is 256 * 8 + 2 * 64 * 8 + 128 = 3200, and without chroma 2048 + 128 = 2176. In the forced 4:0:0
// row the chroma planes keep their 4:2:0 size of 88x72 although the macroblock has no chroma.
TEST_F(SetupTest, InitImgValuesFollowTheColourFormat) {
  struct {
    int cf, force400;
    int mb_w, mb_h, blocks8x8, chroma_w, chroma_h, max_mb_bits;
  } cases[] = {
      {0, 0, 0, 0, 0, 0, 0, 2176},       {0, 1, 0, 0, 0, 88, 72, 2176},
      {1, 0, 8, 8, 2, 88, 72, 3200},     {2, 0, 8, 16, 4, 88, 144, 4224},
      {3, 0, 16, 16, 8, 176, 144, 6272},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cf * 10 + c.force400);
    // Each round ends with release_all, which leaves p_Enc null, so later rounds allocate again.
    // tex_ has to be fetched anew because it pointed into the released encoder.
    if (!p_Enc) {
      alloc_encoder(&p_Enc);
      tex_ = p_Enc->p_Inp;
      fill_config(tex_, dir_);
    }
    tex_->ForceYUV400 = c.force400;
    set_format(&tex_->output_format, 176, 144, c.cf);
    run_setup();
    VideoParams* v = vid();
    EXPECT_EQ(v->MbWidthC, c.mb_w);
    EXPECT_EQ(v->MbHeightC, c.mb_h);
    EXPECT_EQ(v->chroma_blocks8x8, c.blocks8x8);
    // Two chroma planes with one DC value per 4x4 block: 4:2:0 has 4 such values for each plane,
    // while this count is 2 * 2 = 4 in all, so it is counted per plane.
    EXPECT_EQ(v->chroma_dc_count, 2 * c.blocks8x8);
    EXPECT_EQ(v->chroma_width, c.chroma_w);
    EXPECT_EQ(v->chroma_height, c.chroma_h);
    EXPECT_EQ(v->max_mb_bits, c.max_mb_bits);
    EXPECT_EQ(v->QpBdOffsetY, 0);
    EXPECT_EQ(v->mid_sample_value[0], 128);
    // This is 255 * 255, the square of the largest 8-bit sample.
    EXPECT_EQ(v->max_sample_value_sq[0], 65025);
    EXPECT_EQ(v->joint_444_coding, c.cf == 3);
    EXPECT_EQ(v->max_dpb_frames, 2);
    EXPECT_EQ(v->poc_step, 1);
    release_all();
  }
}

// A number is read starting at each digit and not at each separator, so 12 yields 12 and then 2
// from its second digit. The same configuration is parsed again and again, which also shows that a
// call clears the counts of the one before: after 1,2,3 the text 10 leaves no 3 behind.
TEST_F(SetupTest, TemporalLayerCountsAreReadAtEveryDigit) {
  struct {
    const char* text;
    int counts[6];
  } cases[] = {
      {"1,2,3", {1, 2, 3, 0, 0, 0}},       {"10", {10, 0, 0, 0, 0, 0}},
      {"12", {12, 2, 0, 0, 0, 0}},         {"2,1", {2, 1, 0, 0, 0, 0}},
      {"1 2 3 4 5 6", {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    snprintf(tex_->NumberReferenceTL, sizeof tex_->NumberReferenceTL, "%s", c.text);
    parse_tl_ref_counts(tex_);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(tex_->tl_ref_counts[k], c.counts[k]) << c.text << k;
  }
}

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

struct ErrorCase {
  const char* name;
  std::function<void(InputParams*, const std::string&)> apply;
  int code;
  const char* message;
};

class SetupErrorTest : public SetupTest, public ::testing::WithParamInterface<ErrorCase> {};

// The keys are changed in the test process, but set-up runs in the child that EXPECT_EXIT starts.
// The comparison uses the low eight bits: 400 becomes 144 and 500 becomes 244.
TEST_P(SetupErrorTest, StopsWithMessageAndCode) {
  const ErrorCase& c = GetParam();
  c.apply(tex_, dir_);
  EXPECT_EXIT(run_setup(), ExitedWithCode(c.code & 255), c.message);
}

const ErrorCase kErrorCases[] = {
    {"FrameNumRangeWithDerivedValue",
     [](InputParams* p, const std::string&) {
       // One frame derives the shortest frame number, 4 bits with 16 values, and 16 reference
       // frames reach that range. The message prints the key as given, -1, and not the derived
       // value.
       p->NumberReferenceFrames = 16, p->FramesToBeEncoded = 1;
     },
     500, "NumberReferenceFrames=16 and Log2MaxFNumMinus4=-1 may lead to an invalid value"},
    {"PocLsbTooShort",
     [](InputParams* p, const std::string&) { p->Log2MaxPOCLsbMinus4 = 0, p->display_jump = 3; },
     400, "log2_max_pic_order_cnt_lsb_minus4 might not be sufficient for encoding"},
    {"ReconNameTooLong",
     [](InputParams* p, const std::string&) {
       // The key itself fits its field, but V0.0000.yuv adds 11 characters, and 250 + 11 = 261 is
       // more than 254. memset writes no terminator, so the next statement has to add it.
       memset(p->ReconFile1, 'r', 250);
       p->ReconFile1[250] = '\0';
     },
     500, "Reconstruction file name of view 0 does not fit in 254 characters"},
    {"ReconFileCannotBeCreated",
     [](InputParams* p, const std::string& dir) {
       // The directory named missing is never created, so opening the file fails although its name
       // is well formed.
       snprintf(p->ReconFile1, sizeof p->ReconFile1, "%s/missing/rec.yuv", dir.c_str());
     },
     500, "Error open file .*missing/recV0.0000.yuv"},
    {"OddHeightWithInterlace",
     [](InputParams* p, const std::string&) { p->MbInterlace = 1, p->OutputHeight = 143; }, 500,
     "even number of lines required for interlaced coding"},
    {"BasicUnitNotADivisor",
     [](InputParams* p, const std::string&) { p->RateControlEnable = 1, p->BasicUnit = 7; }, 500,
     "Frame size in macroblocks must be a multiple of BasicUnit."},
    {"RateControlWithViews",
     [](InputParams* p, const std::string&) {
       // BasicUnit 11 divides 99, so the check on the basic unit passes and the run gets as far as
       // the check on the number of views.
       p->RateControlEnable = 1, p->BasicUnit = 11, p->NumOfViews = 2, p->view_ids[1] = 1;
     },
     500, "Rate control for MVC can not be open until now."},
    {"MvcCodingStructure",
     [](InputParams* p, const std::string&) {
       // An intra period of 4 is not a multiple of the 2 + 1 pictures between anchors, unlike the
       // accepted pair of 8 and 3 further down.
       p->IntraPeriod = 4, p->NumberBFrames = 2, p->NumOfViews = 2, p->view_ids[1] = 1;
     },
     400,
     "This coding structure\\(IntraPeriod:4 NumberBFrames:2\\) for MVC is not supported by this "
     "software now \nIIII,IPPP,Hierarchical B all can be supported"},
    {"TooManyTemporalLayerCounts",
     [](InputParams* p, const std::string&) {
       p->PocMemoryManagement = 3;
       snprintf(p->NumberReferenceTL, sizeof p->NumberReferenceTL, "1,2,3,4,5,6,7");
     },
     400, "NumberReferenceTL gives more than 6 numbers"},
    {"DepthRangeWeightedPrediction",
     [](InputParams* p, const std::string&) { p->DepthRangeBasedWP = 1, p->WPMethod = 1; }, 400,
     "Depth range based WP need you to set WeightedPrediction ,WeightedBiprediction"},
    {"TooManyViews", [](InputParams* p, const std::string&) { p->NumOfViews = 17; }, 400,
     "NumberOfViews 17 is not in the range 1 to 16."},
    {"DepthWithoutViews", [](InputParams* p, const std::string&) { p->ThreeDVCoding = 1; }, 500,
     "3DVCoding is set but the depth configuration has NumberOfViews 0"},
};

INSTANTIATE_TEST_SUITE_P(Errors, SetupErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) {
                           return std::string(info.param.name);
                         });

// The base settings pass, and each row spoils one of them, so the message can come from that
// setting alone. With 3 levels 2^3 = 8 exceeds the group length 4. The exit code 100 fits in eight
// bits and needs no masking.
TEST(RedundantPictures, SettingsAreChecked) {
  struct {
    std::function<void(InputParams*)> apply;
    const char* message;
  } cases[] = {
      {[](InputParams* p) { p->NumberBFrames = 1; },
       "B frame not supported when redundant picture used!"},
      {[](InputParams* p) { p->PicInterlace = 1; },
       "Interlace not supported when redundant picture used!"},
      {[](InputParams* p) { p->NumberReferenceFrames = 1; },
       "NumberReferenceFrames must be no less than PrimaryGOPLength"},
      {[](InputParams* p) { p->NumRedundantHierarchy = 3; },
       "PrimaryGOPLength must be greater than 2\\^NumRedundantHeirarchy"},
      {[](InputParams* p) { p->Verbose = 2; }, "Redundant slices not supported when Verbose != 1"},
  };
  for (const auto& c : cases) {
    InputParams inp{};
    VideoParams vid{};
    inp.UseRedundantPicture = 1;
    inp.PrimaryGOPLength = 4;
    inp.NumRedundantHierarchy = 2;
    inp.NumberReferenceFrames = 4;
    inp.Verbose = 1;
    c.apply(&inp);
    EXPECT_EXIT(check_redundant_picture_settings(&vid, &inp), ExitedWithCode(100), c.message);
  }
}

// From frame 1 on, the position is the frame counter modulo 16. The reference distance is the
// largest power of two that divides the position, so 12 = 4 * 3 gives 4, and position 0 gives the
// whole group length, 16. Frame 0 has no position, marked by -1, and position 15 is not a key
// picture.
TEST(RedundantPictures, PositionsMarkKeyPicturesByHierarchy) {
  InputParams inp{};
  inp.UseRedundantPicture = 1;
  inp.PrimaryGOPLength = 16;
  inp.NumRedundantHierarchy = 4;
  inp.NumberReferenceFrames = 16;
  inp.Verbose = 1;
  // Per frame counter 0..16: position, key picture, reference distance.
  const int expected[17][3] = {{-1, 0, 0}, {1, 1, 1},  {2, 1, 2},  {3, 1, 1},  {4, 1, 4},
                               {5, 1, 1},  {6, 1, 2},  {7, 1, 1},  {8, 1, 8},  {9, 1, 1},
                               {10, 1, 2}, {11, 1, 1}, {12, 1, 4}, {13, 1, 1}, {14, 1, 2},
                               {15, 0, 0}, {0, 1, 16}};
  for (int f = 0; f <= 16; ++f) {
    VideoParams vid{};
    vid.frame_counter = f;
    // Both flags start at 1 so that the zeros expected after the check prove that it resets them.
    // The position is computed after that call, since it may set key_picture again.
    vid.key_picture = 1;
    vid.redundant_coding = 1;
    check_redundant_picture_settings(&vid, &inp);
    EXPECT_EQ(vid.key_picture, 0);
    EXPECT_EQ(vid.redundant_coding, 0);
    compute_redundant_picture_position(&vid, &inp);
    EXPECT_EQ(vid.redundant_position, expected[f][0]) << f;
    EXPECT_EQ(vid.key_picture, expected[f][1]) << f;
    // The distance is compared for key pictures alone, as the table's 0 in the other rows is a
    // filler.
    if (expected[f][1]) {
      EXPECT_EQ(vid.redundant_ref_distance, expected[f][2]) << f;
    }
  }
}

// One level in a group of 8 marks each position that is a multiple of 8 / 2 = 4, so 0 and 4. The
// position is set by hand here, without a frame counter or the settings check.
TEST(RedundantPictures, ShallowHierarchiesMarkFewerPositions) {
  InputParams inp{};
  inp.PrimaryGOPLength = 8;
  inp.NumRedundantHierarchy = 1;
  const int key_at[8] = {1, 0, 0, 0, 1, 0, 0, 0};
  for (int p = 0; p < 8; ++p) {
    VideoParams vid{};
    vid.redundant_position = p;
    compute_redundant_picture_position(&vid, &inp);
    EXPECT_EQ(vid.key_picture, key_at[p]) << p;
  }
}

// ---------------------------------------------------------------------------
// Small operations
// ---------------------------------------------------------------------------

// The lambda tables are indexed by QP from -QpBdOffsetY.
TEST(LambdaTables, QpIndexFromMinusTheOffset) {
  LambdaEntry** l = nullptr;
  // Each row has 64 entries, for QP -12 to 51, and its pointer is moved up by 12 so that a
  // negative QP can index it directly. The rows lie back to back in one block, hence the distance
  // of 64 between them.
  get_mem2Dolm(&l, NUM_LAMBDA_TYPES, 12 + 52, 12);
  EXPECT_EQ(&l[0][-12], &l[0][0] - 12);
  EXPECT_EQ(&l[1][-12], &l[0][-12] + 64);
  EXPECT_EQ(l[NUM_LAMBDA_TYPES - 1][51].mode_decision_lambda, 0.0);
  l[NUM_LAMBDA_TYPES - 1][51].mode_decision_lambda = 2.0;
  // The offset must match the one used for allocation, because the row pointers no longer point to
  // the start of the block.
  free_mem2Dolm(l, 12);
}

// Level 11 with constrained_set3_flag shares row 1 with level 9 for profile 66, but not for
// profiles 100 and 44, where the flag leaves it at row 2. Level 42 also depends on the profile, 13
// or 14. Levels above 51 share the last row, 16.
TEST(LevelIndex, MapsLevelIdcToTheMotionVectorLimitRow) {
  struct {
    int level, profile, set3, index;
  } cases[] = {
      {9, 66, 0, 1},    {10, 66, 0, 0},  {11, 66, 1, 1},   {11, 100, 1, 2},  {11, 66, 0, 2},
      {11, 44, 1, 2},   {12, 77, 0, 3},  {13, 77, 0, 4},   {20, 77, 0, 5},   {21, 77, 0, 6},
      {22, 77, 0, 7},   {30, 77, 0, 8},  {31, 77, 0, 9},   {32, 77, 0, 10},  {40, 77, 0, 11},
      {41, 77, 0, 12},  {42, 77, 0, 13}, {42, 100, 0, 14}, {42, 44, 0, 14},  {50, 77, 0, 15},
      {51, 77, 0, 16},  {52, 77, 0, 16}, {52, 100, 0, 16}, {60, 100, 0, 16}, {61, 100, 0, 16},
      {62, 100, 0, 16},
  };
  for (const auto& c : cases) {
    SeqParamSet sps{};
    sps.level_idc = c.level;
    sps.profile_idc = c.profile;
    sps.constrained_set3_flag = c.set3;
    VideoParams vid{};
    vid.active_sps = &sps;
    ::testing::internal::CaptureStderr();
    compute_level_index(&vid);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.level << ": a known level";
    EXPECT_EQ(vid.level_index, c.index) << c.level << " " << c.profile;
  }
}

// An unknown level does not end the run: it is reported and gets the same row as level 51.
TEST(LevelIndex, UnknownLevelWarnsAndTakesTheMaximum) {
  SeqParamSet sps{};
  sps.level_idc = 7;
  VideoParams vid{};
  vid.active_sps = &sps;
  ::testing::internal::CaptureStderr();
  compute_level_index(&vid);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: unknown LevelIDC, using maximum level 5.1 \n");
  EXPECT_EQ(vid.level_index, 16);
}

// The masks follow from the shifts as (1 << shift) - 1, so a shift of 3 gives 7 and one of 2 gives
// 3. Format 0 gets the same values as 4:4:4.
TEST(ChromaMargins, FollowTheColourFormat) {
  struct {
    int cf, pad_x, pad_y, mask_y, mask_x, shift_y, shift_x;
  } cases[] = {{1, 16, 9, 7, 7, 3, 3},
               {2, 16, 18, 3, 7, 2, 3},
               {3, 32, 18, 3, 3, 2, 2},
               {0, 32, 18, 3, 3, 2, 2}};
  for (const auto& c : cases) {
    VideoParams vid{};
    vid.colour_format = c.cf;
    set_chroma_mc_margins(&vid);
    EXPECT_EQ(vid.chroma_pad_x, c.pad_x);
    EXPECT_EQ(vid.chroma_pad_y, c.pad_y);
    EXPECT_EQ(vid.chroma_mv_mask_y, c.mask_y);
    EXPECT_EQ(vid.chroma_mv_mask_x, c.mask_x);
    EXPECT_EQ(vid.chroma_mv_shift_y, c.shift_y);
    EXPECT_EQ(vid.chroma_mv_shift_x, c.shift_x);
    EXPECT_EQ(vid.chroma_mv_adjust_y, c.shift_y - 2);
    EXPECT_EQ(vid.chroma_mv_adjust_x, c.shift_x - 2);
  }
}

// The AC array holds (4 + blocks) * 4 * 2 * 65 integers of 4 bytes: 2080 bytes for each 8x8 block,
// and 8320 for the four luma ones. Writing the last element lets a memory checker notice an array
// that is too short.
TEST(CoefficientLevels, ReportFourBytesPerElementAndRelease) {
  for (int blocks : {0, 2, 4, 8}) {
    VideoParams vid{};
    vid.chroma_blocks8x8 = blocks;
    int**** ac = nullptr;
    EXPECT_EQ(alloc_ac_coeff_levels(&vid, &ac), 2080 * blocks + 8320);
    ac[3 + blocks][3][1][64] = 7;
    free_ac_coeff_levels(ac);
  }
  int***** set = nullptr;
  // A set of three holds the luma blocks alone, without a chroma share.
  EXPECT_EQ(alloc_ac_coeff_levels_set(&set, 3), 8320 * 3);
  set[3][2][3][1][64] = 1;
  free_ac_coeff_levels_set(set);
  int*** dc = nullptr;
  // The size is 3 * 2 * 18 integers of 4 bytes, 432 in all.
  EXPECT_EQ(alloc_dc_coeff_levels(&dc), 432);
  dc[2][1][17] = 1;
  free_dc_coeff_levels(dc);
}

// An unsupported structure ends the process, so coming back from the call is the whole check. The
// rows cover an intra period of 1, one of 0, a multiple of 3 + 1 = 4, a single view, and no B
// frames.
TEST(MvcCodingStructure, AcceptsSupportedStructures) {
  struct {
    int intra_period, b_frames, views;
  } ok[] = {{1, 3, 2}, {0, 3, 2}, {8, 3, 2}, {5, 3, 1}, {5, 0, 2}};
  for (const auto& c : ok) {
    InputParams inp{};
    inp.IntraPeriod = c.intra_period;
    inp.NumberBFrames = c.b_frames;
    inp.NumOfViews = c.views;
    VideoParams vid{};
    vid.p_Inp = &inp;
    check_mvc_coding_structure(&vid);  // returns
  }
}

// Calls the two derivations without any set-up. With 17 frames, 16 needs 5 bits and 33 needs 6,
// which gives 1 and 2. The last row shows that B frames lengthen the order count while the frame
// number length stays at its minimum.
TEST(DerivedKeys, Log2ValuesFromFrameCounts) {
  InputParams inp{};
  inp.Log2MaxFNumMinus4 = -1;
  inp.Log2MaxPOCLsbMinus4 = -1;
  struct {
    int frames, b_frames, fnum, poc;
  } cases[] = {{1, 0, 0, 0},   {17, 0, 1, 2}, {33, 0, 2, 3},
               {300, 0, 5, 6}, {10, 0, 0, 1}, {2, 30, 0, 3}};
  for (const auto& c : cases) {
    inp.FramesToBeEncoded = c.frames;
    inp.NumberBFrames = c.b_frames;
    EXPECT_EQ(derive_log2_max_frame_num_minus4(&inp), c.fnum) << c.frames;
    EXPECT_EQ(derive_log2_max_poc_lsb_minus4(&inp), c.poc) << c.frames;
  }
}

// A result of 0 means that the name did not fit, and the caller has to test it before using the
// buffer. 240 + 11 = 251 characters still fit. A negative view id is written with its sign.
TEST(ReconFileName, RefusesNamesThatDoNotFit) {
  char out[FILE_NAME_SIZE];
  std::string key(240, 'k');
  EXPECT_EQ(make_recon_file_name(out, sizeof out, key.c_str(), 0), 1);
  EXPECT_EQ(std::string(out), key + "V0.0000.yuv");
  key.assign(244, 'k');  // 244 + 11 characters leave no room for the terminator
  EXPECT_EQ(make_recon_file_name(out, sizeof out, key.c_str(), 0), 0);
  EXPECT_EQ(make_recon_file_name(out, sizeof out, "rec.yuv", -2), 1);
  EXPECT_EQ(std::string(out), "recV-2.0000.yuv");
}

}  // namespace
