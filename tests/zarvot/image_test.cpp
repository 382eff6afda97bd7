// Picture coding control: the picture lines, the bit accounting, the frame
// and field set-up, the commit of the kept reconstruction, and whole frames
// read, coded and reported through the main loop.
#include "image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "main_loop.h"
#include "memalloc.h"
#include "setup.h"
#include "decision_test_util.h"
#include "test_util.h"
#include "timing.h"

namespace {

using ::testing::ExitedWithCode;

// ---------------------------------------------------------------------------
// A hand-made component for the pieces that need no set-up
// ---------------------------------------------------------------------------

struct Bench {
  InputParams* inp;
  VideoParams* vid;
  CodingOrderFrame cof{};
  SeqParamSet sps{};
  PicParamSet pps{};
  Picture picture{};
  // Backing store for deferred picture lines, indexed by view and then by half of the line. The
  // deferred-line test hands the two halves of view 1 to the component; elsewhere the buffers stay
  // unused.
  char line_buffers[2][2][PICTURE_LINE_SIZE] = {};

  // Wires up by hand the objects the tested functions reach through VideoParams. The structs come
  // from calloc, so a field that neither the constructor nor a test sets reads as zero. The back
  // pointers of p_Dpb must be in place before init_dpb runs.
  Bench() {
    inp = (InputParams*)calloc(1, sizeof(InputParams));
    vid = (VideoParams*)calloc(1, sizeof(VideoParams));
    vid->p_Inp = inp;
    vid->p_Dist = (DistortionTotals*)calloc(1, sizeof(DistortionTotals));
    vid->p_Stats = (CodingStatistics*)calloc(1, sizeof(CodingStatistics));
    vid->p_Dpb = (DecodedPictureBuffer*)calloc(1, sizeof(DecodedPictureBuffer));
    vid->p_Dpb->p_Vid = vid;
    vid->p_Dpb->p_Inp = inp;
    vid->coding_order_frame = &cof;
    vid->active_pps = &pps;
    vid->currentPicture = &picture;
    inp->NumOfViews = 1;
    inp->Verbose = 1;
    vid->frame_pic_count = 1;
    // A reference picture buffer for the commit; the pictures do not see the SPS.
    sps.level_idc = 40;
    // One reference frame at level 4.0 is what init_dpb gets to size the buffer with. The SPS is
    // attached just for that call and detached right after it, so pictures that tests allocate
    // later are created with active_sps null.
    sps.num_ref_frames = 1;
    vid->active_sps = &sps;
    init_dpb(vid, vid->p_Dpb);
    vid->active_sps = nullptr;
  }
  // Teardown runs from the inside out: the buffer and the pictures are released while vid still
  // exists, because both releases belong to it, and vid and inp go last.
  ~Bench() {
    release_dpb(vid->p_Dpb);
    // Covers all slots, including the null ones that a successful commit leaves behind. A picture
    // that a test puts into frames therefore belongs to the Bench until the commit takes it over.
    for (int k = 0; k < MAX_RD_PASSES; ++k) release_storable_picture(vid, frames[k]);
    // The table exists only when fill_line_values ran, so the pointer is checked first. The lower
    // bound 0 has to match the one given to get_mem2Dolm.
    if (vid->lambdas) free_mem2Dolm(vid->lambdas, 0);
    free(vid->mb_data);
    free(vid->p_Dpb);
    free(vid->p_Dist);
    free(vid->p_Stats);
    free(vid);
    free(inp);
  }
  // Gives each view an id equal to its index, so the view id passed as the second argument also
  // serves as the index into the per-view counters and line buffers.
  void use_views(int views, int current_view_id) {
    inp->NumOfViews = views;
    for (int v = 0; v < views; ++v) inp->view_ids[v] = v;
    vid->view_id = current_view_id;
  }
  // Candidate pictures, one slot per rd pass. The commit tests point enc_frame_picture at this
  // array, so the slots that the commit clears are the ones the destructor looks at afterwards.
  StorablePicture* frames[MAX_RD_PASSES] = {};
};

// The values of one picture line: frame 12, 23456 slice bits and 40 filler
// bits (88 non-VCL bits), QP 28, 1234 ms coding and 56 s motion search.
void fill_line_values(Bench& b, int slice_type, int nal_reference_idc) {
  VideoParams* v = b.vid;
  v->input_frame_no = 12;
  v->slice_type = (int16_t)slice_type;
  v->nal_reference_idc = nal_reference_idc;
  // The counters are running totals and the closed values mark where the previous picture ended.
  // The picture's own share is the difference: 24456 - 1000 = 23456 slice bits, and 47 - 7 = 40
  // filler bits below.
  v->p_Stats->slice_bits_closed = 1000;
  v->p_Stats->slice_bits = 1000 + 23456;
  v->p_Stats->filler_bits_closed = 7;
  v->p_Stats->filler_bits = 7 + 40;
  v->p_Stats->non_vcl_bits = 88;
  v->average_frame_qp = 28;
  float* psnr = v->p_Dist->psnr.value;
  psnr[0] = 38.123f, psnr[1] = 40.5f, psnr[2] = 41.25f;
  float* ssim = v->p_Dist->ssim.value;
  ssim[0] = 0.9876f, ssim[1] = 0.9912f, ssim[2] = 0.9934f;
  // Motion search time is held in timer ticks, so the seconds are scaled by the timer frequency.
  // The line shows milliseconds, hence 56000 in the expected text.
  v->me_time_picture = 56 * timer_frequency();
  v->intra_mb_count = 17;
  v->ref_count_l0 = 2;
  v->ref_count_l1 = 1;
  v->direct_mode_type = 1;
  // These two settings feed the digit in front of the QP from Verbose 2 on: a P line shows 1 from
  // weighted_pred_flag, a B line shows 2 from weighted_bipred_idc and an intra line shows 0.
  b.pps.weighted_pred_flag = 1;
  b.pps.weighted_bipred_idc = 2;
  // Rows are lambda types and columns are QPs 0 to 51. Only the entries for QP 28 that the lines
  // read are filled. The lines cut the fraction off: 68.9 prints as 68, 45.2 as 45 and 120.7 as
  // 120. A B picture reads row 5 here because its nal_reference_idc is 2.
  get_mem2Dolm(&v->lambdas, NUM_LAMBDA_TYPES, 52, 0);
  v->lambdas[0][28].motion_lambda[0] = 68.9;   // P
  v->lambdas[2][28].motion_lambda[0] = 45.2;   // I
  v->lambdas[5][28].motion_lambda[0] = 120.7;  // reference B
  // Shows up as the second number after the label when two views are coded; the first number is
  // the view id.
  b.cof.temporal_id = 1;
}

// One row of the format table: the settings that shape a line and the exact text they must give.
// The fields are filled by position in the list below, so their order matters.
struct LineCase {
  // Becomes part of the googletest case name, so it must be unique in the list and made of
  // letters, digits and underscores.
  const char* name;
  int verbose;
  int views;  // 2: view id 1 of two
  int ssim;
  int slice_type;
  int idr;
  int field;
  int redundant;
  int anchor;
  const char* expected;
};

class PictureLineTest : public ::testing::TestWithParam<LineCase> {};

// Compares the whole line, spaces included, so a change of a column width fails here as well as a
// wrong value. Every case starts from the same picture values, and differences between the
// expected lines come from the case settings alone.
TEST_P(PictureLineTest, PrintsTheColumnsOfTheFormat) {
  const LineCase& c = GetParam();
  Bench b;
  fill_line_values(b, c.slice_type, 2);
  b.inp->Verbose = c.verbose;
  b.inp->DistortionSSIM = c.ssim;
  // One-view cases skip the call and keep view id 0 from the zeroed struct.
  if (c.views > 1) b.use_views(c.views, 1);
  b.picture.idr_flag = (byte)c.idr;
  b.vid->fld_flag = (byte)c.field;
  // Both the configuration switch and the state of the current picture are set; together they turn
  // the intra label into "(  R)".
  b.inp->UseRedundantPicture = c.redundant;
  b.vid->redundant_coding = c.redundant;
  b.cof.anchor_pic_flag = c.anchor;
  ::testing::internal::CaptureStdout();
  // There is one print function per picture kind, and the caller has to pick it. SP pictures would
  // take the default branch together with P.
  switch (c.slice_type) {
    case B_SLICE:
      print_b_frame_line(b.vid, 1234);
      break;
    case I_SLICE:
    case SI_SLICE:
      print_intra_frame_line(b.vid, 1234);
      break;
    default:
      print_p_frame_line(b.vid, 1234);
      break;
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected);
}

// The bit column grows with the verbosity. Up to Verbose 2 it is slice plus filler bits, 23456 +
// 40 = 23496. From Verbose 3 on the 88 non-VCL bits are added, giving 23584, and they also get a
// column of their own. Verbose 4 adds a filler column with 40 but leaves the sum alone. The direct
// mode column shows 1 for the B case and 0 for the others, although direct_mode_type is 1
// throughout.
INSTANTIATE_TEST_SUITE_P(
    Formats, PictureLineTest,
    ::testing::Values(
        LineCase{"Verbose1OneView", 1, 1, 0, P_SLICE, 0, 0, 0, 0,
                 "00012( P )   23496   28  38.123  40.500  41.250      1234   56000    FRM    2\n"},
        LineCase{"Verbose1RedundantIntra", 1, 1, 0, I_SLICE, 0, 0, 1, 0,
                 "00012(  R)   23496   28  38.123  40.500  41.250      1234   56000    FRM    2\n"},
        LineCase{
            "Verbose2OneView", 2, 1, 0, P_SLICE, 0, 0, 0, 0,
            "00012( P )   23496 1 28 68  38.123  40.500  41.250      1234   56000    FRM    17 "
            "0  2  1  0   2\n"},
        LineCase{"Verbose2ReferenceB", 2, 1, 0, B_SLICE, 0, 0, 0, 0,
                 "00012( B )   23496 2 28 120  38.123  40.500  41.250      1234   56000    FRM    "
                 "17 1  2  1  0   2\n"},
        LineCase{
            "Verbose2IdrFieldPair", 2, 1, 0, I_SLICE, 1, 1, 0, 0,
            "00012(IDR)   23496 0 28 45  38.123  40.500  41.250      1234   56000    FLD    17 "
            "0  2  1  0   2\n"},
        LineCase{"Verbose2Ssim", 2, 1, 1, P_SLICE, 0, 0, 0, 0,
                 "00012( P )   23496 1 28 68  38.123  40.500  41.250  0.9876  0.9912  0.9934      "
                 "1234   56000    FRM    17 0  2  1  0   2\n"},
        LineCase{
            "Verbose3AddsNonVclBits", 3, 1, 0, P_SLICE, 0, 0, 0, 0,
            "00012( P )   23584  88  1 28 68  38.123  40.500  41.250      1234   56000    FRM  "
            "  17 0  2  1  0   2\n"},
        LineCase{"Verbose4AddsFiller", 4, 1, 0, P_SLICE, 0, 0, 0, 0,
                 "00012( P )   23584       40  88  1 28 68  38.123  40.500  41.250      1234   "
                 "56000    FRM    17 0  2  1  0   2\n"},
        LineCase{
            "Verbose1TwoViews", 1, 2, 0, P_SLICE, 0, 0, 0, 0,
            "00012( P )  1  1    23496   28  38.123  40.500  41.250      1234   56000    FRM   "
            "Non-Anchor 2\n"},
        LineCase{"Verbose2TwoViews", 2, 2, 0, P_SLICE, 0, 0, 0, 0,
                 "00012( P )  1  1    23496  1 28 68  38.123  40.500  41.250      1234   56000    "
                 "FRM Non-Anchor    17 0  2  1  0   2\n"},
        LineCase{"Verbose2TwoViewsSsimAnchor", 2, 2, 1, P_SLICE, 0, 0, 0, 1,
                 "00012( P )  1   1    23496 1 28 68  38.123  40.500  41.250  0.9876  0.9912  "
                 "0.9934      1234   56000    FRM      Anchor    17 0  2  1  0   2\n"},
        LineCase{"Verbose0PrintsNoLine", 0, 1, 0, P_SLICE, 0, 0, 0, 0, ""}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// With deferred_view_lines set, nothing may reach standard output. The text goes to the two
// buffers registered for the current view, the first ending with the QP, so both pointers must be
// set before the print call.
TEST(PictureLine, DeferredViewLinesAreWrittenInTwoHalves) {
  Bench b;
  fill_line_values(b, P_SLICE, 2);
  b.use_views(2, 1);
  b.vid->deferred_view_lines = 1;
  b.vid->picture_line_buffer[1][0] = b.line_buffers[1][0];
  b.vid->picture_line_buffer[1][1] = b.line_buffers[1][1];
  ::testing::internal::CaptureStdout();
  print_p_frame_line(b.vid, 1234);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_STREQ(b.line_buffers[1][0], "00012( P )  1  1    23496   28");
  EXPECT_STREQ(b.line_buffers[1][1], " 40.500  41.250      1234   56000    FRM   Non-Anchor 2\n");
}

// The label depends on more than the slice type: an SI picture with idr_flag set is shown as IDR.
TEST(PictureLine, SwitchingAndIntraLabels) {
  struct Case {
    int slice_type, idr;
    const char* label;
  };
  for (const Case& c : {Case{SP_SLICE, 0, "(SP )"}, Case{SI_SLICE, 0, "(SI )"},
                        Case{SI_SLICE, 1, "(IDR)"}, Case{I_SLICE, 0, "( I )"}}) {
    Bench b;
    fill_line_values(b, c.slice_type, 2);
    b.picture.idr_flag = (byte)c.idr;
    ::testing::internal::CaptureStdout();
    if (c.slice_type == SP_SLICE)
      print_p_frame_line(b.vid, 0);
    else
      print_intra_frame_line(b.vid, 0);
    // The frame number fills the first five characters, so the label with its parentheses is the
    // next five.
    EXPECT_EQ(::testing::internal::GetCapturedStdout().substr(5, 5), c.label) << c.slice_type;
  }
}

// ---------------------------------------------------------------------------
// Bit accounting
// ---------------------------------------------------------------------------

TEST(BitAccounting, WithoutRateControlOnlyTheTotalsGrow) {
  // View 1 of two is current, so its counters move and those of view 0 must not. The shares are
  // again differences to the closed values: 350 - 100 = 250 for the picture and 90 - 20 = 70 for
  // the view. The 16 filler bits enter neither total, and the return value is 0 because rate
  // control is off.
  Bench b;
  b.use_views(2, 1);
  CodingStatistics* st = b.vid->p_Stats;
  b.vid->slice_type = P_SLICE;
  st->slice_bits_closed = 100, st->slice_bits = 350;
  st->view_bits_closed[1] = 20, st->view_bits[1] = 90;
  st->filler_bits = 16;
  EXPECT_EQ(account_picture_bits(b.vid, b.inp), 0);
  EXPECT_EQ(st->bits_by_type[P_SLICE], 250);
  EXPECT_EQ(st->view_bits_by_type[1][P_SLICE], 70);
  EXPECT_EQ(st->view_bits_by_type[0][P_SLICE], 0);
}

TEST(BitAccounting, RateControlBitsIncludeFillerAndInterlacedCodingUsesItsMark) {
  Bench b;
  CodingStatistics* st = b.vid->p_Stats;
  b.inp->RateControlEnable = 1;
  st->slice_bits_closed = 100, st->slice_bits = 350;
  st->filler_bits_closed = 8, st->filler_bits = 24;
  // The filler share is 24 - 8 = 16 and is added to the 250 slice bits for the rate control,
  // unlike in the totals by type.
  EXPECT_EQ(account_picture_bits(b.vid, b.inp), 250 + 16);

  QuadraticRateControl quad{};
  // For interlaced coding the slice bits are measured from this mark instead of from
  // slice_bits_closed: 350 - 60 + 16 = 306.
  quad.bit_count_mark = 60;
  b.vid->p_rc_quad = &quad;
  b.inp->PicInterlace = 2;
  EXPECT_EQ(account_picture_bits(b.vid, b.inp), 16 - 60 + 350);
  // The call moves the mark up to the current slice plus filler total, 374, so a later call counts
  // from there.
  EXPECT_EQ(quad.bit_count_mark, 24 + 350);
}

// Closing copies the running totals into the closed values, which become the start of the next
// picture. Non-VCL bits work differently: the picture's count is added to the view's sum, 100 + 48
// = 148, and then cleared.
TEST(BitAccounting, ClosingKeepsThePreviousValuesPerView) {
  Bench b;
  b.use_views(2, 1);
  CodingStatistics* st = b.vid->p_Stats;
  st->slice_bits = 500, st->filler_bits = 32, st->non_vcl_bits = 48;
  st->view_bits[1] = 300, st->view_picture_nvb[1] = 48, st->view_nonvcl_bits[1] = 100;
  st->view_filler_bits[1] = 32;
  close_picture_bit_counters(b.vid);
  EXPECT_EQ(st->slice_bits_closed, 500);
  EXPECT_EQ(st->filler_bits_closed, 32);
  EXPECT_EQ(st->non_vcl_bits, 0);
  EXPECT_EQ(st->view_bits_closed[1], 300);
  EXPECT_EQ(st->view_nonvcl_bits[1], 148);
  EXPECT_EQ(st->view_picture_nvb[1], 0);
  EXPECT_EQ(st->view_filler_bits_closed[1], 32);
}

// The bits written before the first frame line are booked under I_SLICE, and the running counters
// then restart from 0 for both views, not just the current one. The entry for view 0 comes from
// slice_bits, hence 4000 and not the 3000 in view_bits[0].
TEST(BitAccounting, FirstFrameCountsAsIntraBitsAndRestartsTheTotals) {
  Bench b;
  b.use_views(2, 0);
  b.inp->Verbose = 0;
  CodingStatistics* st = b.vid->p_Stats;
  st->slice_bits = 4000;
  st->view_bits[0] = 3000, st->view_bits[1] = 5;
  print_first_frame_line(b.vid, 0);
  EXPECT_EQ(st->bits_by_type[I_SLICE], 4000);
  EXPECT_EQ(st->view_bits_by_type[0][I_SLICE], 4000);
  EXPECT_EQ(st->slice_bits, 0);
  EXPECT_EQ(st->view_bits[0], 0);
  EXPECT_EQ(st->view_bits[1], 0);
}

// The sum runs over byte positions and is multiplied by 8, and an empty partition adds nothing.
// The first slice has 30 bytes and the second 7, so the picture has 296 bits.
TEST(BitAccounting, PictureBitsSumEveryPartitionOfEverySlice) {
  Bitstream streams[4] = {};
  streams[0].byte_pos = 10, streams[1].byte_pos = 20, streams[2].byte_pos = 0;
  streams[3].byte_pos = 7;
  SliceDataPartition parts[4] = {};
  for (int k = 0; k < 4; ++k) parts[k].bitstream = &streams[k];
  Slice first{}, second{};
  first.max_part_nr = 3, first.partArr = parts;
  second.max_part_nr = 1, second.partArr = parts + 3;
  Picture picture{};
  picture.slices[0] = &first, picture.slices[1] = &second;
  picture.slice_count = 2;
  sum_picture_bits(&picture);
  EXPECT_EQ(picture.bits, 8 * (10 + 20 + 7));
  // The second call must start from zero, not add to the 296 already stored, and must stop at
  // slice_count: the second slice is still linked but no longer counted, which leaves 240.
  picture.slice_count = 1;
  sum_picture_bits(&picture);
  EXPECT_EQ(picture.bits, 8 * 30);
}

// 5 / 2 = 2.5 goes to 3 and -2.5 to -3, while 4 / 3 = 1.33 goes to 1. Plain integer division would
// give 2 and -2 for the halves. A count of 0 yields 0 instead of a division by zero.
TEST(AverageQp, RoundsHalfAwayFromZero) {
  EXPECT_EQ(rounded_average_qp(5, 2), 3);
  EXPECT_EQ(rounded_average_qp(-5, 2), -3);
  EXPECT_EQ(rounded_average_qp(4, 3), 1);
  EXPECT_EQ(rounded_average_qp(-4, 3), -1);
  EXPECT_EQ(rounded_average_qp(28 * 99, 99), 28);
  EXPECT_EQ(rounded_average_qp(7, 0), 0);
}

// ---------------------------------------------------------------------------
// Decisions and picture operations
// ---------------------------------------------------------------------------

TEST(FieldDecision, TiesGoToTheFieldPair) {
  // Both sides compare distortion + lambda * bits, with the two fields summed. At first both sides
  // have distortion 1000 and 200 bits, so the costs are equal and the field pair wins.
  Bench b;
  b.vid->qp = 24;
  b.vid->BitDepthY = 8;
  Picture frame{}, top{}, bottom{};
  frame.distortion.value[0] = 1000;
  frame.bits = 200;
  top.distortion.value[0] = 1000;
  top.bits = 120, bottom.bits = 80;
  EXPECT_TRUE(prefer_field_coding(b.vid, &frame, &top, &bottom));
  // lambda = 0.68 * 2^4 = 10.88: one bit more costs more than ten of distortion.
  bottom.bits = 81;
  // The fields now have 201 bits. The frame costs 1000 + 200 * 10.88 = 3176. With distortion 990
  // the fields cost 3176.88 and lose; with 989 they cost 3175.88 and win.
  top.distortion.value[0] = 990;
  EXPECT_FALSE(prefer_field_coding(b.vid, &frame, &top, &bottom));
  top.distortion.value[0] = 989;
  EXPECT_TRUE(prefer_field_coding(b.vid, &frame, &top, &bottom));
}

// The ratio is the gradient of the reconstruction over that of the source. A flat source would put
// 0 in the denominator, so the result has to be exactly 1.
TEST(TextureGradient, FlatSourceLeavesTheWeightUnscaled) {
  std::vector<imgpel> src(4 * 8, 100), rec(4 * 8, 100);
  imgpel* srows[4];
  imgpel* rrows[4];
  for (int y = 0; y < 4; ++y) srows[y] = &src[y * 8], rrows[y] = &rec[y * 8];
  rec[3] = 110;  // the reconstruction has a gradient, the source none
  const double flat = texture_gradient_ratio(srows, rrows, 8, 4);
  EXPECT_TRUE(std::isfinite(flat));
  EXPECT_EQ(flat, 1.0);

  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) src[y * 8 + x] = (imgpel)(x * 4), rec[y * 8 + x] = (imgpel)(x * 2);
  // The source now rises by 4 per column and the reconstruction by 2, so the ratio is 2 / 4.
  EXPECT_DOUBLE_EQ(texture_gradient_ratio(srows, rrows, 8, 4), 0.5);
}

// A field pair is coded with the top field in its upper macroblock and the bottom field in its
// lower one. Interleaving puts row r of the upper macroblock at row 2r and row r of the lower one
// at 2r + 1. A frame pair already has its rows in display order and must not be touched.
TEST(MbaffPairs, FieldPairsAreInterleavedAndFramePairsKept) {
  Bench b;
  VideoParams* v = b.vid;
  v->colour_format = YUV420;
  v->MbWidthC = v->MbHeightC = 8;
  v->PicWidthInMbs = 2;
  v->PicSizeInMbs = 4;  // two pairs side by side
  StorablePicture* pic = alloc_storable_picture(v, 0, 32, 32, 16, 16);
  // Handing the picture to the Bench slot gets it released by the destructor; recon_picture is
  // just a second pointer to it.
  b.frames[0] = pic;
  v->recon_picture = pic;
  // Each sample holds its own row number, chroma with 100 added, so a value read after the call
  // tells which row it came from.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) pic->imgY[y][x] = (imgpel)y;
  for (int k = 0; k < 2; ++k)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) pic->imgUV[k][y][x] = (imgpel)(100 + y);
  pic->mb_field[0] = 1;  // first pair coded as fields
  interleave_field_mb_pairs(v);
  // Columns 0 and 15 are the edges of the first pair and column 16 is the first one of the second
  // pair. Row 1 of the first pair now holds 16, the first row of the lower macroblock.
  for (int r = 0; r < 16; ++r) {
    EXPECT_EQ(pic->imgY[2 * r][0], r) << r;
    EXPECT_EQ(pic->imgY[2 * r + 1][15], 16 + r) << r;
    EXPECT_EQ(pic->imgY[2 * r][16], 2 * r) << "second pair stays";
  }
  // Chroma pairs are 8 wide and 16 high in 4:2:0, so the lower macroblock starts at row 8 and
  // column 8 belongs to the second pair.
  for (int r = 0; r < 8; ++r) {
    EXPECT_EQ(pic->imgUV[1][2 * r][7], 100 + r);
    EXPECT_EQ(pic->imgUV[0][2 * r + 1][0], 108 + r);
    EXPECT_EQ(pic->imgUV[0][2 * r][8], 100 + 2 * r);
  }
}

// Calls the set-up three times on the same state, because the previous refresh row can be checked
// only across calls. The picture is 4 macroblocks wide and 3 high, so a row taken modulo the width
// can be told from one taken modulo the height.
TEST(FrameSetUp, RefreshRowDeblockingSettingsAndSliceNumbers) {
  Bench b;
  VideoParams* v = b.vid;
  InputParams* p = b.inp;
  v->width = 64;  // 4 macroblock columns
  v->FrameSizeInMbs = 12;
  v->mb_data = (Macroblock*)calloc(12, sizeof(Macroblock));
  v->slice_type = P_SLICE;
  v->nal_reference_idc = 2;
  b.cof.qp = 30;
  p->DFDisableRefPSlice = 2, p->DFAlphaRefPSlice = -4, p->DFBetaRefPSlice = 6;
  // Non-reference P pictures have their own deblocking settings. The third call, with
  // nal_reference_idc 0, must pick this value instead of the 2 used for reference pictures.
  p->DFDisableNRefPSlice = 1;
  p->DirectModeType = 1;
  p->AdaptiveRounding = 1;

  v->frame_counter = 5;
  setup_frame_coding(v, p);  // MbLineIntraUpdate 0: the row stays 0
  EXPECT_EQ(v->intra_refresh_row, 0);
  EXPECT_EQ(v->previous_intra_refresh_row, 0);
  EXPECT_EQ(v->qp, 30);
  EXPECT_EQ(v->disable_deblocking_filter_idc, 2);
  EXPECT_EQ(v->alpha_c0_offset, -4);
  EXPECT_EQ(v->beta_offset, 6);
  EXPECT_EQ(v->direct_mode_type, 1);
  EXPECT_EQ(v->adaptive_rounding, 1);
  // No macroblock belongs to a slice until it is coded, so -1 must be in place for the whole
  // frame, not just for the first slice.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(v->mb_data[i].slice_nr, -1);

  p->MbLineIntraUpdate = 2;
  setup_frame_coding(v, p);  // (5 / 2) mod 4
  EXPECT_EQ(v->intra_refresh_row, 2);
  v->frame_counter = 9;
  v->nal_reference_idc = 0;
  setup_frame_coding(v, p);  // (9 / 2) mod 4: the width in macroblocks, not the height
  EXPECT_EQ(v->intra_refresh_row, 0);
  // The set-up saves the old row before it computes the new one; the other order would lose the 2.
  EXPECT_EQ(v->previous_intra_refresh_row, 2);
  EXPECT_EQ(v->disable_deblocking_filter_idc, 1);
}

// The redundant intra picture gets a raised QP in vid->qp, but the coding order entry must keep
// its 48.
TEST(FrameSetUp, FrameQpChangesAndRedundantIntraPictures) {
  Bench b;
  VideoParams* v = b.vid;
  InputParams* p = b.inp;
  b.cof.qp = 48;
  v->slice_type = I_SLICE;
  v->redundant_coding = 1;
  compute_frame_qp(v, p);
  EXPECT_EQ(v->qp, 51);
  EXPECT_EQ(b.cof.qp, 48);

  v->redundant_coding = 0;
  v->slice_type = SP_SLICE;
  p->QPSP2Slice = 33;
  // The change takes effect after the frame given here, not on it: frame 3 still has QP 48. Frame
  // 4 gets 48 + 10 = 58, limited to 51, and this time the result is also written back to the
  // coding order entry.
  p->ChangeQPFrame = 3, p->ChangeQPSP = 10;
  v->frame_no = 3;
  compute_frame_qp(v, p);
  EXPECT_EQ(v->qp, 48);
  EXPECT_EQ(v->qpsp, 33);
  v->frame_no = 4;
  compute_frame_qp(v, p);
  EXPECT_EQ(v->qp, 51);
  EXPECT_EQ(b.cof.qp, 51);
  v->slice_type = P_SLICE;
  // The P offset applies to P pictures, as the SP offset did above. The sum is negative, so the QP
  // stops at the lower limit 0.
  p->ChangeQPP = -60;
  compute_frame_qp(v, p);
  EXPECT_EQ(v->qp, 0);
}

// The kept pass is the middle one, so the commit has to go by recon_picture and not by slot 0. All
// slots end up null: the kept picture now belongs to the buffer and the others are freed. Its mode
// counts are added to the 2 already there, 2 + 5 = 7.
TEST(Commit, ProgressiveFrameKeepsTheReconstructionAndFreesTheOtherPasses) {
  Bench b;
  VideoParams* v = b.vid;
  v->enc_frame_picture = b.frames;
  for (int k = 0; k < 3; ++k) b.frames[k] = alloc_storable_picture(v, 0, 16, 16, 8, 8);
  b.frames[1]->stats.mode_use[P_SLICE][1] = 5;
  v->recon_picture = b.frames[1];
  v->p_Stats->mode_use[P_SLICE][1] = 2;
  commit_coded_picture(v->p_Dpb);
  for (int k = 0; k < MAX_RD_PASSES; ++k) EXPECT_EQ(b.frames[k], nullptr) << k;
  EXPECT_EQ(v->p_Stats->mode_use[P_SLICE][1], 7);
}

// A key picture with redundant pictures enabled is not the one whose statistics count, so its 5
// mode uses must not be added. recon_picture pointed at a freed candidate and has to be cleared
// along with the slots.
TEST(Commit, RedundantKeyPictureReleasesItsCandidates) {
  Bench b;
  VideoParams* v = b.vid;
  v->enc_frame_picture = b.frames;
  for (int k = 0; k < 2; ++k) b.frames[k] = alloc_storable_picture(v, 0, 16, 16, 8, 8);
  b.frames[0]->stats.mode_use[P_SLICE][1] = 5;
  v->recon_picture = b.frames[0];
  b.inp->UseRedundantPicture = 1;
  v->key_picture = 1;
  commit_coded_picture(v->p_Dpb);
  for (int k = 0; k < MAX_RD_PASSES; ++k) EXPECT_EQ(b.frames[k], nullptr) << k;
  EXPECT_EQ(v->recon_picture, nullptr);
  EXPECT_EQ(v->p_Stats->mode_use[P_SLICE][1], 0);  // counted with the redundant copy
}

// Runs the same set-up for both decisions. The frame and the bottom field carry different mode
// counts, 11 and 3, so the global statistics show which candidate was kept.
TEST(Commit, AdaptiveFrameFieldStoresTheKeptCandidate) {
  for (int fields : {0, 1}) {
    Bench b;
    VideoParams* v = b.vid;
    // These slots are local and the Bench destructor does not see them, so the commit must take or
    // free the bottom field in both cases.
    StorablePicture* field_slots[MAX_FIELD_PICS] = {};
    v->enc_frame_picture = b.frames;
    v->enc_field_picture = field_slots;
    b.inp->PicInterlace = 2;
    b.frames[0] = alloc_storable_picture(v, 0, 16, 32, 8, 16);
    b.frames[4] = alloc_storable_picture(v, 0, 16, 32, 8, 16);  // a losing rd pass
    field_slots[0] = alloc_storable_picture(v, 1, 16, 16, 8, 8);
    field_slots[1] = alloc_storable_picture(v, 2, 16, 16, 8, 8);
    // The top field enters the buffer before the decision is known, so the commit finds it there
    // even when the frame wins.
    put_picture_into_dpb(v->p_Dpb, field_slots[0], &b.inp->output_format);  // as field coding does
    field_slots[1]->stats.mode_use[I_SLICE][9] = 3;
    b.frames[0]->stats.mode_use[I_SLICE][9] = 11;
    v->fld_flag = (byte)fields;
    commit_coded_picture(v->p_Dpb);
    for (int k = 0; k < MAX_RD_PASSES; ++k) EXPECT_EQ(b.frames[k], nullptr) << k;
    EXPECT_EQ(field_slots[1], nullptr);
    EXPECT_EQ(v->p_Stats->mode_use[I_SLICE][9], fields ? 3 : 11);
  }
}

// Two additions of the same picture give twice its counts, which shows that the function adds
// rather than copies. With SkipGlobalStats set the third call must leave the 80 as it is.
TEST(Statistics, SkipGlobalStatsAddsNothing) {
  InputParams inp{};
  CodingStatistics total{}, picture{};
  picture.bit_use_header[B_SLICE] = 40;
  picture.mode_use_transform[I_SLICE][13][1] = 2;
  accumulate_picture_statistics(&inp, &total, &picture);
  accumulate_picture_statistics(&inp, &total, &picture);
  EXPECT_EQ(total.bit_use_header[B_SLICE], 80);
  EXPECT_EQ(total.mode_use_transform[I_SLICE][13][1], 4);
  inp.SkipGlobalStats = 1;
  accumulate_picture_statistics(&inp, &total, &picture);
  EXPECT_EQ(total.bit_use_header[B_SLICE], 80);
}

// ---------------------------------------------------------------------------
// Whole frames through the main loop
// ---------------------------------------------------------------------------

constexpr int kWidth = 60, kHeight = 44, kFileFrames = 3;

// Luma of frame f at (x, y); chroma is 128 + f.
imgpel source_sample(int f, int x, int y) { return (imgpel)(f * 40 + x + 2 * y); }

// P pictures are coded as skipped macroblocks by the test's decision, I
// pictures as I_PCM ones.
class FrameCodingTest : public zartest::EncoderTest {
 protected:
  // The base set-up comes first because the steps after it use its directory and configuration. A
  // test may still change tex_ afterwards, since the components are set up only in run().
  void SetUp() override {
    EncoderTest::SetUp();
    inter_mb_decision_test_seam = zartest::decide_skip_mb;
    const std::string input = path("in.yuv");
    ASSERT_NO_FATAL_FAILURE(
        zartest::write_yuv420(input, kFileFrames, kWidth, kHeight, source_sample));
    zartest::small_config(tex_, dir_, kWidth, kHeight);
    tex_->FramesToBeEncoded = 2;
    zartest::use_input_file(tex_, 0, input);
  }
  // Sets the component up and codes every frame; returns standard output of
  // the loop.
  std::string run() {
    ::testing::internal::CaptureStdout();
    zartest::set_up_components();
    // Takes the output of the set-up out of the way so that the returned text starts with the
    // loop's own lines.
    const std::string banner = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    run_encoding_loop(p_Enc->p_Vid, tex_, nullptr, nullptr);
    return ::testing::internal::GetCapturedStdout();
  }
  VideoParams* vid() { return p_Enc->p_Vid; }
  void TearDown() override {
    // The seam is a global pointer. Left set, it would replace the macroblock decision in later
    // tests of the same program.
    inter_mb_decision_test_seam = nullptr;
    EncoderTest::TearDown();
  }
};

// The lines with the coding time, the motion-estimation time and the count of
// the parameter-set bits replaced.
std::string mask_timing(const std::string& out) {
  // Matches two whole numbers followed by four spaces and FRM or FLD. The PSNR columns do not
  // match because of their decimal points. The picture structure is kept through $1, so the tests
  // still check it.
  static const std::regex time(R"( +\d+ +\d+(    F[RL][MD]))");
  static const std::regex nvb(R"(\(NVB\) +\d+)");
  return std::regex_replace(std::regex_replace(out, time, " <T> <M>$1"), nvb, "(NVB) <N>");
}

// The 60x44 input is not a whole number of macroblocks, so reading pads it to 64x48. The source
// buffers still hold the last coded frame after the loop, which is why frame 1 can be inspected
// here.
TEST_F(FrameCodingTest, FramesAreReadPaddedCodedAndCounted) {
  run();
  VideoParams* v = vid();
  // Frame 1 as coded: the source, its last column and row repeated to 64x48.
  imgpel** luma = v->coding_source.frame_planes[0];
  ASSERT_EQ(v->width, 64);
  ASSERT_EQ(v->height, 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x)
      ASSERT_EQ(luma[y][x], source_sample(1, std::min(x, kWidth - 1), std::min(y, kHeight - 1)))
          << x << "," << y;
  // The last sample of the padded 32x24 chroma plane: 128 + 1 for frame 1.
  EXPECT_EQ(v->coding_source.frame_planes[2][23][31], 129);
  EXPECT_EQ(v->p_Stats->frames, 2);
  EXPECT_EQ(v->p_Stats->frame_count_by_type[I_SLICE], 1);
  EXPECT_EQ(v->p_Stats->frame_count_by_type[P_SLICE], 1);
  EXPECT_EQ(v->p_Dist->frame_count, 2);
  EXPECT_EQ(v->p_Dist->view_frame_count[0], 2);
  for (int k = 0; k < MAX_RD_PASSES; ++k) EXPECT_EQ(v->enc_frame_picture[k], nullptr) << k;
  EXPECT_GE(v->total_coding_time, v->view_coding_time[0]);
}

struct FlowCase {
  const char* name;
  int verbose;
  int views;
  const char* expected;
};

class FrameLineTest : public FrameCodingTest, public ::testing::WithParamInterface<FlowCase> {};

// Further views read the same file as view 0, so the PSNR values match between views. The settings
// must be changed before run(), which sets the components up from them.
TEST_P(FrameLineTest, EveryCodedPictureGetsItsLine) {
  const FlowCase& c = GetParam();
  tex_->Verbose = c.verbose;
  tex_->NumOfViews = c.views;
  for (int v = 1; v < c.views; ++v) {
    tex_->view_ids[v] = v;
    tex_->input_file[v] = tex_->input_file[0];
  }
  EXPECT_EQ(mask_timing(run()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Flow, FrameLineTest,
    ::testing::Values(
        FlowCase{"Verbose1OneView", 1, 1,
                 "00000(NVB) <N> \n"
                 "00000(IDR)   37128   28   0.000   0.000   0.000 <T> <M>    FRM    3\n"
                 "00001( P )      80   30  16.090  48.131  48.131 <T> <M>    FRM    2\n"},
        FlowCase{"Verbose2OneView", 2, 1,
                 "00000(NVB) <N> \n"
                 "00000(IDR)   37128 0 28  5   0.000   0.000   0.000 <T> <M>    FRM    12 0  0  0  "
                 "0   3\n"
                 "00001( P )      80 0 30  7  16.090  48.131  48.131 <T> <M>    FRM     0 0  1  0  "
                 "0   2\n"},
        FlowCase{
            "Verbose1TwoViews", 1, 2,
            "00000(NVB) <N> \n"
            "00000(IDR)  0  0    37184   28   0.000   0.000   0.000 <T> <M>    FRM       Anchor "
            "3\n"
            "00000(IDR)  1  0    37144   28   0.000   0.000   0.000 <T> <M>    FRM       Anchor "
            "2\n"
            "00001( P )  0  0      136   30  16.090  48.131  48.131 <T> <M>    FRM   Non-Anchor "
            "2\n"
            "00001( P )  1  0       96   30  16.090  48.131  48.131 <T> <M>    FRM   Non-Anchor "
            "2\n"},
        FlowCase{
            "Verbose2TwoViews", 2, 2,
            "00000(NVB) <N> \n"
            "00000(IDR)  0  0    37184  0 28  5   0.000   0.000   0.000 <T> <M>    FRM     Anchor "
            "   12 0  0  0  0   3\n"
            "00000(IDR)  1  0    37144  0 28  5   0.000   0.000   0.000 <T> <M>    FRM     Anchor "
            "   12 0  0  0  0   2\n"
            "00001( P )  0  0      136  0 30  7  16.090  48.131  48.131 <T> <M>    FRM Non-Anchor "
            "    0 0  1  0  0   2\n"
            "00001( P )  1  0       96  0 30  7  16.090  48.131  48.131 <T> <M>    FRM Non-Anchor "
            "    0 0  1  0  0   2\n"}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

// Each message ends in a carriage return, not a newline, so on a terminal the next one overwrites
// it.
TEST_F(FrameCodingTest, Verbose0OnlyCountsTheFrames) {
  tex_->Verbose = 0;
  EXPECT_EQ(run(), "Completed Encoding Frame 00000.\rCompleted Encoding Frame 00001.\r");
}

// Five frames are requested but the file holds three. The loop reports this, codes what is there
// and writes the real count back into the configuration.
TEST_F(FrameCodingTest, ShortInputStopsAtTheLastFrameOfTheFile) {
  tex_->FramesToBeEncoded = 5;
  const std::string out = run();
  EXPECT_NE(out.find("\nIncorrect FramesToBeEncoded: actual number is      3 frames!\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(tex_->FramesToBeEncoded, 3);
  EXPECT_EQ(vid()->p_Stats->frames, 3);
}

class FieldCodingTest : public FrameCodingTest, public ::testing::WithParamInterface<int> {};

// Runs with PicInterlace 1 and 2, which share the IDR line and differ in the P line.
TEST_P(FieldCodingTest, FieldPairsAreCodedAndTheFrameSizesRestored) {
  tex_->PicInterlace = GetParam();
  const std::string out = mask_timing(run());
  // PicInterlace 1 codes field pairs. With 2 the IDR frame's pair (an I_PCM
  // top field and a skipped P bottom field) costs less than the I_PCM frame,
  // while a skipped P frame costs less than its two skipped fields.
  const bool fields = GetParam() == 1;
  // The I_PCM top field takes 8 * 384 * 8 = 24576 bits plus syntax. The skipped bottom field
  // repeats the top one, whose rows are 2 lower, so half the visible rows have a squared error of
  // 4: 10 * log10(65025 / 2) = 45.121. The P picture copies that result and is off by 40 and 42 in
  // alternate rows, a mean of 1682, which gives 15.873. Two skipped fields need 160 bits, one
  // skipped frame 80.
  EXPECT_EQ(out, std::string("00000(NVB) <N> \n"
                             "00000(IDR)   24856   28  45.121   0.000   0.000 <T> <M>    FLD    3\n") +
                     (fields ? "00001( P )     160   30  15.873  48.131  48.131 <T> <M>    FLD    2\n"
                             : "00001( P )      80   30  15.873  48.131  48.131 <T> <M>    FRM    2\n"));
  VideoParams* v = vid();
  EXPECT_EQ(v->height, 64);  // 44 rows padded to whole macroblock pairs
  EXPECT_EQ(v->chroma_height, 32);
  EXPECT_EQ(v->PicSizeInMbs, v->FrameSizeInMbs / 2);
  EXPECT_EQ(v->fld_flag, fields ? 1 : 0);
  EXPECT_EQ(v->enc_field_picture[1], nullptr);  // stored
  // Field coding works on field planes, so the source pointer must be back on the frame planes
  // when the loop ends.
  EXPECT_EQ(v->source_plane[0], v->coding_source.frame_planes[0]);
}

INSTANTIATE_TEST_SUITE_P(PicInterlace, FieldCodingTest, ::testing::Values(1, 2));

// SP and SI slices need the Extended profile, ProfileIDC 88. With a periodicity of 2, frame 2 is
// the switching picture, and its line carries the SI label. Frame 1 stays an ordinary P picture.
TEST_F(FrameCodingTest, SiFramesAreCodedAfterTheirPrimarySpPicture) {
  tex_->ProfileIDC = 88;
  tex_->SI_FRAMES = 1;
  tex_->SPPicturePeriodicity = 2;
  tex_->FramesToBeEncoded = 3;
  const std::string out = run();
  EXPECT_NE(out.find("00000(IDR)"), std::string::npos) << out;
  EXPECT_NE(out.find("00001( P )"), std::string::npos) << out;
  EXPECT_NE(out.find("00002(SI )"), std::string::npos) << out;
  EXPECT_EQ(vid()->p_Stats->frame_count_by_type[SI_SLICE], 1);
}

// POC type 2 derives the output order from the decoding order, so a B frame coded after the later
// P frame cannot be expressed. The encoder must stop with a message. EXPECT_EXIT runs the encoder
// in a child process, so the exit does not end the test program.
TEST_F(FrameCodingTest, PocType2WithReorderingStops) {
  tex_->PicOrderCntType = 2;
  tex_->NumberBFrames = 1;
  tex_->FramesToBeEncoded = 3;
  EXPECT_EXIT(run(), ExitedWithCode(255),
              "POC type 2 cannot be applied for the coding pattern where the encoding /decoding "
              "order of pictures are different from the output order.");
}

}  // namespace
