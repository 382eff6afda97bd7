// The reference picture buffer: its size by level and picture size, output
// order, the sliding window per view, IDR and adaptive marking, field pairs
// and their output, and the stops on inconsistent use.
#include "mbuffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using ::testing::ExitedWithCode;

// What left the buffer, in order.
struct Written {
  // The expected lists below use the same order of values: view, POC, kind. For direct output,
  // kind works out as -1 for a frame, -2 for a top field and -3 for a bottom field, so it can't be
  // confused with the 1 to 3 of a stored picture.
  int view_id;
  int poc;
  int kind;  // frame store: is_used (3 a frame or pair, 1/2 a lone field); direct: -1 - structure
  bool operator==(const Written& o) const {
    return view_id == o.view_id && poc == o.poc && kind == o.kind;
  }
};
std::vector<Written> written;

// Stands in for the writer of stored pictures. It marks the store as written but releases nothing,
// because the buffer may still need the picture as a reference.
void record_stored(VideoParams*, FrameStore* fs, PictureFormat*, int) {
  written.push_back({fs->view_id, fs->poc, fs->is_used});
  fs->is_output = 1;
}
// A picture written directly has no frame store to own it, so this writer must release it. The
// values are recorded first because the picture is gone afterwards.
void record_direct(VideoParams* v, StorablePicture* p, PictureFormat*, int) {
  written.push_back({p->view_id, p->poc, -1 - p->structure});
  release_storable_picture(v, p);
}
// Counts only the calls through the out-of-order path; the entry in the list itself looks like any
// direct output. The Component constructor resets it.
int out_of_order_calls = 0;
void record_out_of_order(VideoParams* v, StorablePicture* p, PictureFormat* out, int fd) {
  ++out_of_order_calls;
  record_direct(v, p, out, fd);
}

// Gives a compact form such as "(0,4,3)(0,2,-1)" for comparisons and failure messages. Three ints
// of up to 11 characters, four punctuation marks and the terminator need 38 bytes, so 48 is
// enough.
std::string describe(const std::vector<Written>& w) {
  std::string s;
  char item[48];
  for (const Written& x : w) {
    snprintf(item, sizeof item, "(%d,%d,%d)", x.view_id, x.poc, x.kind);
    s += item;
  }
  return s;
}

// A component with a hand-made sequence parameter set whose bitstream
// restriction fixes the buffer size per view. Frames are one macroblock;
// with field coding a frame is a macroblock pair (16 x 32).
struct Component : zartest::DpbComponent {
  // The three recorders are handed to the base class in place of real output, so tests check what
  // would be written without any file. The record list and the counter are globals shared by all
  // components; each new component clears them, so only the latest one can be checked.
  Component(int num_ref_frames, int size_per_view, int views = 1, bool fields = false)
      : DpbComponent(num_ref_frames, views, fields,
                     {record_stored, record_direct, record_out_of_order}) {
    vid->colour_format = YUV420;
    vid->chroma_pad_x = 16;
    vid->chroma_pad_y = 9;
    vid->MbWidthC = vid->MbHeightC = 8;
    sps.vui_parameters_present_flag = 1;
    sps.vui_seq_parameters.bitstream_restriction_flag = 1;
    // With one view this value is the buffer size itself. With two views the buffer gets twice the
    // value plus two more stores, for example 3 x 2 + 2 = 8.
    sps.vui_seq_parameters.max_dec_frame_buffering = (unsigned)size_per_view;
    written.clear();
    out_of_order_calls = 0;
    // Must come last: the size is computed from the restriction fields set above.
    init_dpb(vid, vid->p_Dpb);
  }

  // A reconstruction of the current view as the picture coder prepares it.
  StorablePicture* make(int structure, int poc, unsigned frame_num, int ref, int view = 0) {
    StorablePicture* p = make_picture(structure, poc, frame_num, ref, view);
    // Only a whole frame in a sequence with field coding has 32 rows. A single field has 16, as
    // does a frame in a frame-only sequence.
    const int rows = structure == FRAME && !sps.frame_mbs_only_flag ? 32 : 16;
    // Each row gets its own value derived from the POC, for example POC 1, row 3 gives 19. This
    // lets a test tell which field a row of an interleaved frame came from.
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < 16; ++x) p->imgY[y][x] = (imgpel)(poc * 16 + y);
    return p;
  }
  // Runs a picture through the normal storing path, including marking. The returned pointer may be
  // used only while the buffer holds the picture: one written directly has already been released
  // by record_direct.
  StorablePicture* store(int poc, unsigned frame_num, int ref, int view = 0, bool idr = false,
                         int structure = FRAME) {
    StorablePicture* p = make(structure, poc, frame_num, ref, view);
    // Set on every call, so the IDR state of an earlier picture can't carry over to this one.
    current.idr_flag = idr;
    put_picture_into_dpb(dpb(), p, &inp->output_format);
    return p;
  }
  // Short-term references of a view in fs_ref order, by POC.
  std::vector<int> refs_of_view(int view) {
    // The short-term list covers one view at a time, the one in vid->view_id. The view is switched
    // for the query and the list rebuilt to read it.
    const int saved = vid->view_id;
    vid->view_id = view;
    update_short_term_ref_list(dpb());
    std::vector<int> pocs;
    for (unsigned i = 0; i < dpb()->ref_frames_in_buffer; ++i)
      pocs.push_back(dpb()->fs_ref[i]->poc);
    // Both the view and its list must be put back, or the next stored picture would be marked
    // against the references of the queried view.
    vid->view_id = saved;
    update_short_term_ref_list(dpb());
    return pocs;
  }
  // Appends one command to the list that the next stored picture consumes. Commands run in the
  // order they are added, and a well-formed list ends with operation 0.
  void add_command(int op, int a = 0, int idx = 0) {
    MarkingCommand** tail = &vid->marking_commands;
    while (*tail) tail = &(*tail)->next;
    // Zeroed memory leaves the next pointer null, which ends the list. The test doesn't free the
    // command; storing a picture takes the list over and clears its head.
    MarkingCommand* c = (MarkingCommand*)calloc(1, sizeof(MarkingCommand));
    c->memory_management_control_operation = op;
    // The argument goes into three fields because each operation reads a different one: 1 and 3
    // the picture number difference, 2 the long-term picture number, 4 the maximum index plus one.
    // Operations 3 and 6 take their index from idx.
    c->difference_of_pic_nums_minus1 = a;
    c->long_term_pic_num = a;
    c->max_long_term_frame_idx_plus1 = a;
    c->long_term_frame_idx = idx;
    *tail = c;
  }
  void flush() { empty_dpb(dpb(), &inp->output_format); }
};

// ---------------------------------------------------------------------------
// Buffer size
// ---------------------------------------------------------------------------

struct SizeCase {
  // Becomes the suffix of the generated test name, so it must be unique and made of letters and
  // digits only.
  const char* name;
  int level, profile, set3;
  // Plain counts; size_of subtracts one where the parameter set stores a value minus one. With
  // frame_mbs_only 0, a map unit covers two macroblock rows.
  int width_mbs, height_map_units, frame_mbs_only;
  int views, output_width, output_height, interlace;
  int restriction, max_dec;
  int reference_frames;
  int expected;  // frame stores, or -exit code
};

class DpbSizeTest : public ::testing::TestWithParam<SizeCase> {};

// Calls the size computation alone, without setting up a buffer. All three structures start
// zeroed, so the result depends only on the fields copied from the case.
int size_of(const SizeCase& c) {
  InputParams inp{};
  VideoParams vid{};
  vid.p_Inp = &inp;
  SeqParamSet sps{};
  sps.level_idc = c.level;
  sps.profile_idc = c.profile;
  sps.constrained_set3_flag = c.set3;
  sps.pic_width_in_mbs_minus1 = (unsigned)c.width_mbs - 1;
  sps.pic_height_in_map_units_minus1 = (unsigned)c.height_map_units - 1;
  sps.frame_mbs_only_flag = c.frame_mbs_only;
  sps.vui_parameters_present_flag = c.restriction;
  sps.vui_seq_parameters.bitstream_restriction_flag = c.restriction;
  sps.vui_seq_parameters.max_dec_frame_buffering = (unsigned)c.max_dec;
  inp.NumOfViews = c.views;
  inp.OutputWidth = c.output_width;
  inp.OutputHeight = c.output_height;
  inp.PicInterlace = c.interlace;
  inp.NumberReferenceFrames = c.reference_frames;
  return compute_dpb_size(&vid, &sps);
}

TEST_P(DpbSizeTest, FollowsLevelPictureSizeAndViews) {
  const SizeCase& c = GetParam();
  if (c.expected >= 0) {
    EXPECT_EQ(size_of(c), c.expected);
  } else {
    // A process exit status keeps only the low eight bits, so error code 500 is seen as 244 and
    // 1000 as 232. The empty pattern accepts any message; the texts are checked separately below.
    EXPECT_EXIT(size_of(c), ExitedWithCode(-c.expected & 255), "");
  }
}

// The quotient is rounded down, then held between 1 and 16. QCIF takes 11 x 9 x 384 = 38016 bytes,
// so 345600 / 38016 gives 9 at level 1.1. Level 1 has less than one 1080 frame of room and still
// yields 1, while UHD at level 6 would give 21 and is cut to 16. A restriction replaces the
// computed size but may not exceed it: 7 against 6 stops with 500. Constraint_set3 selects level
// 1b for profile 66 but changes nothing for profile 100.
INSTANTIATE_TEST_SUITE_P(
    Levels, DpbSizeTest,
    ::testing::Values(
        // 912384 / (22 x 18 x 384) = 6; two views 6 x 2 + 2.
        SizeCase{"CifLevel20", 20, 100, 0, 22, 18, 1, 1, 352, 288, 0, 0, 0, 1, 6},
        SizeCase{"CifLevel20TwoViews", 20, 100, 0, 22, 18, 1, 2, 352, 288, 0, 0, 0, 1, 14},
        // QCIF: level 1b (Baseline with constraint_set3) 152064 / 38016, level 1.1 345600.
        SizeCase{"QcifLevel1b", 11, 66, 1, 11, 9, 1, 1, 176, 144, 0, 0, 0, 1, 4},
        SizeCase{"QcifLevel11", 11, 66, 0, 11, 9, 1, 1, 176, 144, 0, 0, 0, 1, 9},
        SizeCase{"QcifLevel11High", 11, 100, 1, 11, 9, 1, 1, 176, 144, 0, 0, 0, 1, 9},
        SizeCase{"QcifLevel9", 9, 100, 0, 11, 9, 1, 1, 176, 144, 0, 0, 0, 1, 4},
        SizeCase{"HdLevel31", 31, 100, 0, 80, 45, 1, 1, 1280, 720, 0, 0, 0, 1, 5},
        SizeCase{"SmallLevel51IsCapped", 51, 100, 0, 11, 9, 1, 1, 176, 144, 0, 0, 0, 1, 16},
        // Interlaced 1080: 34 map units of 2 rows; 12582912 / (120 x 68 x 384) = 4.
        SizeCase{"Interlaced1080Level40", 40, 100, 0, 120, 34, 0, 1, 1920, 1080, 1, 0, 0, 1, 4},
        SizeCase{"Interlaced1080TwoViews", 40, 100, 0, 120, 34, 0, 2, 1920, 1080, 1, 0, 0, 1, 6},
        SizeCase{"Progressive1080TwoViews", 40, 100, 0, 120, 68, 1, 2, 1920, 1080, 0, 0, 0, 1, 10},
        SizeCase{"BitstreamRestriction", 20, 100, 0, 22, 18, 1, 1, 352, 288, 0, 1, 3, 1, 3},
        SizeCase{"RestrictionOfZeroGivesOne", 20, 100, 0, 22, 18, 1, 1, 352, 288, 0, 1, 0, 0, 1},
        SizeCase{"TooLargeForTheLevelKeepsOne", 10, 100, 0, 120, 68, 1, 1, 1920, 1080, 0, 0, 0, 1,
                 1},
        SizeCase{"RestrictionAboveMaxDpb", 20, 100, 0, 22, 18, 1, 1, 352, 288, 0, 1, 7, 1, -500},
        // 70778880 / (240 x 135 x 384) = 5; level 6 holds 267386880 bytes.
        SizeCase{"UhdLevel52", 52, 100, 0, 240, 135, 1, 1, 3840, 2160, 0, 0, 0, 1, 5},
        SizeCase{"UhdLevel60IsCapped", 60, 100, 0, 240, 135, 1, 1, 3840, 2160, 0, 0, 0, 1, 16},
        SizeCase{"Level53IsUndefined", 53, 100, 0, 22, 18, 1, 1, 352, 288, 0, 0, 0, 1, -500},
        SizeCase{"Level14IsUndefined", 14, 100, 0, 22, 18, 1, 1, 352, 288, 0, 0, 0, 1, -500},
        SizeCase{"SixteenReferencesAtSizeSix", 20, 100, 0, 22, 18, 1, 1, 352, 288, 0, 0, 0, 16,
                 -1000}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST(DpbSize, MessagesOfTheStops) {
  // The same case is changed step by step, so each stop has to be reached with the cause of the
  // previous one removed.
  SizeCase c{"", 53, 100, 0, 22, 18, 1, 1, 352, 288, 0, 0, 0, 1, 0};
  EXPECT_EXIT(size_of(c), ExitedWithCode(244), "undefined level");
  c.level = 20;
  c.restriction = 1;
  c.max_dec = 7;
  EXPECT_EXIT(size_of(c), ExitedWithCode(244), "max_dec_frame_buffering larger than MaxDpbSize");
  // With the flag off, the leftover max_dec of 7 is ignored. The size is 6 again, and the 16
  // reference frames requested next exceed it.
  c.restriction = 0;
  c.reference_frames = 16;
  EXPECT_EXIT(size_of(c), ExitedWithCode(1000 & 255),
              "DPB size at specified level is smaller than the specified number of reference "
              "frames. This is not allowed.");
}

TEST(DpbSetUp, InitAllocatesFreshStoresAndRunsAgain) {
  Component c(2, 3, 2);
  DecodedPictureBuffer* d = c.dpb();
  EXPECT_EQ(d->size, 3u * 2 + 2);
  EXPECT_EQ(d->num_ref_frames, 2);
  EXPECT_EQ(d->last_output_poc, INT_MIN);
  EXPECT_EQ(d->init_done, 1);
  // View -1 marks a store that belongs to no view yet. The reference list stays empty until
  // pictures are marked.
  for (unsigned i = 0; i < d->size; ++i) {
    ASSERT_NE(d->fs[i], nullptr);
    EXPECT_EQ(d->fs[i]->view_id, -1);
    EXPECT_EQ(d->fs_ref[i], nullptr);
  }
  // The hook for the fatal error path must point to the flush function, so that pictures still
  // waiting can be written before a stop.
  EXPECT_EQ(fatal_error_empty_dpb, empty_dpb);
  c.store(0, 0, 1, 0, true);
  init_dpb(c.vid, d);  // releases the stored picture first
  EXPECT_EQ(d->used_size, 0u);
}

// ---------------------------------------------------------------------------
// Output order
// ---------------------------------------------------------------------------

TEST(DpbOutput, NonReferenceBPicturesLeaveAtOnceInPocOrder) {
  // I0 P6 B2 B4 P12 B8 B10 in coding order; two frame stores.
  Component c(2, 2);
  // POC 0 and 6 fill both stores as references. B2 then finds the buffer full and POC 0 unwritten,
  // so 0 is written first; being a reference, it stays. Now 2 is below the smallest unwritten POC,
  // 6, and goes straight out, as does 4.
  c.store(0, 0, 1, 0, true);
  c.store(6, 1, 1);
  c.store(2, 2, 0);
  c.store(4, 2, 0);
  // The sliding window drops POC 0, which has already been written, so its store is free for 12
  // without further output. B8 then forces 6 out before leaving directly itself.
  c.store(12, 2, 1);
  c.store(8, 3, 0);
  c.store(10, 3, 0);
  EXPECT_EQ(c.dpb()->used_size, 2u);
  c.flush();
  const std::vector<Written> expected = {{0, 0, 3},  {0, 2, -1},  {0, 4, -1}, {0, 6, 3},
                                         {0, 8, -1}, {0, 10, -1}, {0, 12, 3}};
  EXPECT_EQ(written, expected) << describe(written);
  EXPECT_EQ(c.dpb()->used_size, 0u);
  // The flush resets the last written POC; otherwise a following sequence starting again at POC 0
  // would break the ascending order check.
  EXPECT_EQ(c.dpb()->last_output_poc, INT_MIN);
}

TEST(DpbOutput, NonReferencePictureAboveTheUnwrittenPocsIsStored) {
  // Direct output needs two things at once: a full buffer and a POC below every unwritten one.
  // Here each non-reference picture misses one of them and is stored, so it shows up later with
  // kind 3 rather than -1.
  Component c(1, 2);
  c.store(0, 0, 1, 0, true);
  c.store(4, 1, 0);  // stored: the buffer has room
  c.store(8, 1, 1);  // the window drops POC 0, which is written to make room and leaves
  EXPECT_EQ(describe(written), "(0,0,3)");
  c.store(12, 2, 0);  // POC 4 is written and leaves, 12 is stored
  EXPECT_EQ(describe(written), "(0,0,3)(0,4,3)");
  EXPECT_EQ(c.dpb()->used_size, 2u);
}

TEST(DpbOutput, InterViewPicturesOfNonBaseViewsAreAlwaysStored) {
  for (int inter_view : {0, 1}) {
    Component c(1, 1, 2);  // 1 x 2 + 2 frame stores
    c.store(0, 0, 1, 0, true);
    c.store(0, 0, 2, 1);
    c.store(16, 1, 1, 0);
    c.store(16, 1, 1, 1);
    // By now the window has dropped POC 0 in both views. Writing the two pictures frees their
    // stores, and the two pictures with POC 8 fill the buffer again.
    output_next_dpb_frame(c.dpb(), &c.inp->output_format);
    output_next_dpb_frame(c.dpb(), &c.inp->output_format);
    c.store(8, 2, 0, 0);
    c.store(8, 2, 0, 1);
    ASSERT_EQ(c.dpb()->used_size, 4u);
    // A non-reference picture below every unwritten POC of the full buffer:
    // written at once, unless another view predicts from it.
    c.vid->inter_view_flag[0] = c.vid->inter_view_flag[1] = inter_view;
    // Without the inter-view flag, POC 4 leaves directly and the buffer is unchanged. With it, the
    // picture has to be kept, so POC 8 of view 0 is written to free a store even though its POC is
    // higher.
    c.store(4, 2, 0, 0);
    EXPECT_EQ(written.back(), inter_view ? (Written{0, 8, 3}) : (Written{0, 4, -1}))
        << describe(written);
    // Only the first used_size entries hold pictures; the stores behind them are empty.
    bool held = false;
    for (unsigned i = 0; i < c.dpb()->used_size; ++i)
      held |= c.dpb()->fs[i]->poc == 4 && c.dpb()->fs[i]->view_id == 0;
    EXPECT_EQ(held, inter_view == 1);
  }
}

TEST(DpbOutput, PocOrderViolationsAndEmptyBufferStop) {
  // The braces run in a child process, so the component and the stop don't affect the parent. POC
  // 2 is a reference and can't be written directly, which is why it is stored after 4 has gone out
  // and fails only at the flush.
  EXPECT_EXIT(
      {
        Component c(1, 1);
        c.store(4, 0, 1, 0, true);
        c.store(2, 1, 1);  // writes 4 to make room
        c.flush();         // then 2
      },
      ExitedWithCode(150), "output POC must be in ascending order");
  EXPECT_EXIT(
      {
        Component c(1, 1);
        output_next_dpb_frame(c.dpb(), &c.inp->output_format);
      },
      ExitedWithCode(150), "Cannot output frame, DPB empty.");
  // With redundant pictures the order is not checked.
  Component c(1, 1);
  c.inp->UseRedundantPicture = 1;
  c.store(4, 0, 1, 0, true);
  c.store(2, 1, 1);
  c.flush();
  EXPECT_EQ(describe(written), "(0,4,3)(0,2,3)");
}

TEST(DpbOutput, RemovalKeepsTheOrderAndRefusesUnknownStoreTypes) {
  Component c(3, 3);
  c.store(0, 0, 1, 0, true);
  c.store(2, 1, 1);
  c.store(4, 2, 1);
  FrameStore* second = c.dpb()->fs[1];
  FrameStore* third = c.dpb()->fs[2];
  FrameStore* first = c.dpb()->fs[0];
  // The stores behind the removed one move down by one, and the emptied store goes to the end for
  // reuse. Keeping the order matters because other steps, such as dropping the oldest reference,
  // rely on it.
  remove_frame_store(c.dpb(), 0);
  EXPECT_EQ(c.dpb()->used_size, 2u);
  EXPECT_EQ(c.dpb()->fs[0], second);
  EXPECT_EQ(c.dpb()->fs[1], third);
  EXPECT_EQ(c.dpb()->fs[2], first);
  EXPECT_EQ(first->is_used, 0);
  EXPECT_EQ(first->frame, nullptr);
  // The used value is a pair of field bits, so 3 is the highest valid one. It is overwritten only
  // in the child process; the parent still tears down an intact buffer.
  EXPECT_EXIT(
      {
        c.dpb()->fs[0]->is_used = 4;
        remove_frame_store(c.dpb(), 0);
      },
      ExitedWithCode(244), "invalid frame store type");
}

TEST(DpbOutput, FatalErrorFlushesThroughEmptyDpb) {
  Component c(2, 2);
  c.store(0, 0, 1, 0, true);
  c.store(4, 1, 0);
  fatal_error_empty_dpb(c.dpb(), &c.inp->output_format);
  EXPECT_EQ(describe(written), "(0,0,3)(0,4,3)");
  EXPECT_EQ(c.dpb()->used_size, 0u);
}

// ---------------------------------------------------------------------------
// Sliding window and IDR marking
// ---------------------------------------------------------------------------

TEST(DpbMarking, SlidingWindowDropsTheOldestReference) {
  // Two reference frames in four stores: a picture dropped by the window doesn't have to be
  // written yet, so its unmarked state can be examined in the buffer.
  Component c(2, 4);
  c.store(0, 0, 1, 0, true);
  c.store(2, 1, 1);
  c.store(4, 2, 1);
  EXPECT_EQ(c.refs_of_view(0), (std::vector<int>{2, 4}));
  c.store(6, 3, 1);
  EXPECT_EQ(c.refs_of_view(0), (std::vector<int>{4, 6}));
  // The dropped pictures keep only their sample planes until written.
  const FrameStore* oldest = c.dpb()->fs[0];
  EXPECT_EQ(oldest->poc, 0);
  EXPECT_EQ(oldest->is_reference, 0);
  // Motion data and interpolated planes serve prediction only and are freed on unmarking. The
  // integer plane is still needed for output; it is the same plane as imgY_sub[0][0], so that
  // entry has to survive.
  EXPECT_EQ(oldest->frame->mv_info, nullptr);
  EXPECT_NE(oldest->frame->imgY, nullptr);
  EXPECT_EQ(oldest->frame->imgY_sub[0][1], nullptr);
}

TEST(DpbMarking, SlidingWindowWorksPerView) {
  Component c(1, 2, 2);
  for (int t = 0; t < 4; ++t)
    for (int view = 0; view < 2; ++view) c.store(4 * t, (unsigned)t, 1, view, t == 0 && view == 0);
  // With num_ref_frames 1 each view keeps its own last frame.
  EXPECT_EQ(c.refs_of_view(0), (std::vector<int>{12}));
  EXPECT_EQ(c.refs_of_view(1), (std::vector<int>{12}));
  // Two frames are references in total, one in each view, but this count covers the current view
  // only.
  EXPECT_EQ(c.dpb()->ref_frames_in_buffer, 1u);
}

TEST(DpbMarking, DuplicateFrameNumAndTooManyReferencesStop) {
  EXPECT_EXIT(
      {
        Component c(2, 3);
        c.store(0, 0, 1, 0, true);
        c.store(2, 0, 1);
      },
      ExitedWithCode(244), "duplicate frame_num in short-term reference picture buffer");
  // Explicit commands take the place of the sliding window, so nothing drops the IDR picture. One
  // short-term and one long-term frame then exceed the limit of one.
  EXPECT_EXIT(
      {
        Component c(1, 3);
        c.store(0, 0, 1, 0, true);
        c.add_command(6, 0, 0);  // a long-term picture beside the short-term one
        c.add_command(0);
        c.store(2, 1, 1);
      },
      ExitedWithCode(244), "Max. number of reference frames exceeded. Invalid stream.");
}

TEST(DpbMarking, IdrWritesOrDiscardsThePicturesOfAllViews) {
  for (int discard : {0, 1}) {
    Component c(2, 2, 2);
    // The six pictures exactly fill the 2 x 2 + 2 stores, so nothing is written before the second
    // IDR picture arrives.
    c.store(0, 0, 1, 0, true);
    c.store(0, 0, 2, 1);
    c.store(8, 1, 1, 0);
    c.store(8, 1, 1, 1);
    c.store(4, 2, 0, 0);
    c.store(4, 2, 0, 1);
    written.clear();
    // With the flag set, the IDR picture discards the waiting pictures. Otherwise they are written
    // by ascending POC, with view 0 before view 1 at equal POC.
    c.vid->no_output_of_prior_pics_flag = discard;
    c.store(0, 0, 1, 0, true);
    if (discard)
      EXPECT_TRUE(written.empty()) << describe(written);
    else
      EXPECT_EQ(describe(written), "(0,0,3)(1,0,3)(0,4,3)(1,4,3)(0,8,3)(1,8,3)");
    EXPECT_EQ(c.dpb()->used_size, 1u);
    EXPECT_EQ(c.refs_of_view(1).size(), 0u);
    // -1 means that no long-term frame index is allowed, in contrast to the 0 set by an IDR
    // picture that is itself long-term.
    EXPECT_EQ(c.dpb()->max_long_term_pic_idx, -1);
  }
}

TEST(DpbMarking, IdrWithLongTermReferenceFlag) {
  Component c(2, 2);
  c.vid->long_term_reference_flag = 1;
  c.store(0, 0, 1, 0, true);
  EXPECT_EQ(c.dpb()->ltref_frames_in_buffer, 1u);
  // The value is a pair of field bits: 3 says both fields of the frame are long-term.
  EXPECT_EQ(c.dpb()->fs[0]->is_long_term, 3);
  EXPECT_EQ(c.dpb()->fs[0]->long_term_frame_idx, 0);
  EXPECT_EQ(c.dpb()->max_long_term_pic_idx, 0);
}

TEST(DpbMarking, IdrOfANonBaseViewNeitherEmptiesNorSlides) {
  Component c(1, 2, 2);
  c.store(0, 0, 1, 0, true);
  // An IDR picture of view 0 would empty the buffer. For view 1 it must not, because the view 0
  // picture of the same time instant has just been stored.
  c.store(0, 0, 2, 1, true);
  EXPECT_EQ(c.dpb()->used_size, 2u);
  EXPECT_EQ(c.refs_of_view(0).size(), 1u);
  EXPECT_EQ(c.refs_of_view(1).size(), 1u);
}

// ---------------------------------------------------------------------------
// Adaptive marking
// ---------------------------------------------------------------------------

TEST(DpbMmco, UnmarkAndLongTermCommands) {
  // For frames, the addressed number is the current one minus (difference minus one, plus 1). At
  // frame 3, an argument of 1 gives 3 - 2 = 1, and 2 gives 3 - 3 = 0.
  Component c(4, 5);
  c.store(0, 0, 1, 0, true);
  c.store(2, 1, 1);
  c.store(4, 2, 1);
  // Frame 3: unmark pic_num 1 (difference 1), then make pic_num 0 long-term with index 2.
  c.add_command(1, 1);
  c.add_command(3, 2, 2);
  c.add_command(0);
  c.store(6, 3, 1);
  // The list must be gone after use, or the next picture would run the same commands again.
  EXPECT_EQ(c.vid->marking_commands, nullptr);
  EXPECT_EQ(c.refs_of_view(0), (std::vector<int>{4, 6}));
  ASSERT_EQ(c.dpb()->ltref_frames_in_buffer, 1u);
  EXPECT_EQ(c.dpb()->fs_ltref[0]->poc, 0);
  EXPECT_EQ(c.dpb()->fs_ltref[0]->long_term_frame_idx, 2);
  EXPECT_EQ(c.dpb()->fs_ltref[0]->frame->long_term_pic_num, 2);
  // Command 2 frees the long-term picture; command 4 with 0 would too.
  c.add_command(2, 2);
  c.add_command(0);
  c.store(8, 4, 1);
  EXPECT_EQ(c.dpb()->ltref_frames_in_buffer, 0u);
  // Command 6 makes the current picture long-term; 4 then drops indices above 0.
  c.add_command(6, 0, 1);
  c.add_command(0);
  c.store(10, 5, 1);
  EXPECT_EQ(c.dpb()->ltref_frames_in_buffer, 1u);
  // The argument is the maximum index plus one, so 1 still allows index 0. The picture stored
  // before has index 1 and is dropped.
  c.add_command(4, 1);
  c.add_command(0);
  c.store(12, 6, 1);
  EXPECT_EQ(c.dpb()->ltref_frames_in_buffer, 0u);
  EXPECT_EQ(c.dpb()->max_long_term_pic_idx, 0);
}

TEST(DpbMmco, MarkingANonExistentPictureLongTermWarns) {
  Component c(2, 3);
  c.store(0, 0, 1, 0, true);
  // At frame 1 this addresses 1 - 6 = -5, which no picture has. The command is skipped with a
  // warning, and the current picture is still stored as usual.
  c.add_command(3, 5, 0);
  c.add_command(0);
  ::testing::internal::CaptureStdout();
  c.store(2, 1, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Warning: reference frame for long term marking not found\n");
  EXPECT_EQ(c.dpb()->ltref_frames_in_buffer, 0u);
  EXPECT_EQ(c.refs_of_view(0), (std::vector<int>{0, 2}));
}

TEST(DpbMmco, UnmarkWithSeveralViewsFindsTheCurrentView) {
  // Three reference frames per view leave room for all pictures, so any missing reference must be
  // due to the command and not to the sliding window.
  Component c(3, 3, 2);
  c.store(0, 0, 1, 0, true);
  c.store(0, 0, 2, 1);
  c.store(4, 1, 1, 0);
  c.store(4, 1, 1, 1);
  // View 1, frame_num 2: unmark pic_num 0 (difference 1). View 0's frame 0
  // comes first in the buffer and has the same pic_num; it stays.
  c.add_command(1, 1);
  c.add_command(0);
  c.store(8, 2, 1, 1);
  EXPECT_EQ(c.refs_of_view(1), (std::vector<int>{4, 8}));
  EXPECT_EQ(c.refs_of_view(0), (std::vector<int>{0, 4}));
}

TEST(DpbMmco, ResetWithSeveralViewsTouchesTheCurrentViewOnly) {
  Component c(3, 3, 2);
  c.store(0, 0, 1, 0, true);
  c.store(0, 0, 2, 1);
  c.store(8, 1, 1, 0);
  c.store(8, 1, 1, 1);
  written.clear();
  c.add_command(5);
  c.add_command(0);
  StorablePicture* p = c.store(12, 2, 1, 1);
  // View 1's earlier pictures are written before it; view 0 keeps its references.
  EXPECT_EQ(describe(written), "(1,0,3)(1,8,3)");
  EXPECT_EQ(c.refs_of_view(0), (std::vector<int>{0, 8}));
  // This 0 is the new picture, whose POC of 12 was reset, not the first picture of view 1, which
  // was unmarked and written.
  EXPECT_EQ(c.refs_of_view(1), (std::vector<int>{0}));
  EXPECT_EQ(p->poc, 0);
  EXPECT_EQ(p->frame_num, 0u);
  // Tells the decoding of the next picture that its predecessor reset the numbering, so that frame
  // number and POC are not continued from the old values.
  EXPECT_EQ(c.vid->last_has_mmco_5, 1);
  EXPECT_EQ(c.dpb()->last_output_poc, INT_MIN);
}

TEST(DpbMmco, ResetWithOneViewMakesThePocRelative) {
  Component c(2, 3);
  c.store(0, 0, 1, 0, true);
  c.store(8, 1, 1);
  c.store(4, 2, 0);
  written.clear();
  c.add_command(5);
  c.add_command(0);
  // Made and stored in separate steps because the field POCs have to be set in between.
  StorablePicture* p = c.make(FRAME, 12, 2, 1);
  p->top_poc = 12;
  p->bottom_poc = 13;
  c.current.idr_flag = 0;
  put_picture_into_dpb(c.dpb(), p, &c.inp->output_format);
  EXPECT_EQ(describe(written), "(0,0,3)(0,4,3)(0,8,3)");
  // The smaller field POC, 12, is subtracted from all values: 12 becomes 0 and 13 becomes 1. The
  // decoder's own copies, checked below, must follow, since later pictures derive their POC from
  // them.
  EXPECT_EQ(p->poc, 0);
  EXPECT_EQ(p->top_poc, 0);
  EXPECT_EQ(p->bottom_poc, 1);
  EXPECT_EQ(c.vid->toppoc, 0);
  EXPECT_EQ(c.vid->bottompoc, 1);
  EXPECT_EQ(c.vid->ThisPOC, 0);
  EXPECT_EQ(c.dpb()->used_size, 1u);
}

TEST(DpbMmco, MalformedListsStop) {
  EXPECT_EXIT(
      {
        Component c(2, 3);
        c.store(0, 0, 1, 0, true);
        c.add_command(0);
        c.add_command(1, 0);
        c.store(2, 1, 1);
      },
      ExitedWithCode(244), "memory_management_control_operation = 0 not last operation in buffer");
  EXPECT_EXIT(
      {
        Component c(2, 3);
        c.store(0, 0, 1, 0, true);
        c.add_command(7);
        c.store(2, 1, 1);
      },
      ExitedWithCode(244), "invalid memory_management_control_operation in buffer");
}

TEST(DpbMmco, ANonReferencePictureDropsItsList) {
  Component c(2, 3);
  c.store(0, 0, 1, 0, true);
  // If it were executed, this would address 1 - 1 = 0 and unmark the IDR picture. The list is
  // dropped unread, so POC 0 remains a reference.
  c.add_command(1, 0);
  c.add_command(0);
  c.store(2, 1, 0);
  EXPECT_EQ(c.vid->marking_commands, nullptr);
  EXPECT_EQ(c.refs_of_view(0), (std::vector<int>{0}));
}

// ---------------------------------------------------------------------------
// Field pairs
// ---------------------------------------------------------------------------

TEST(DpbFields, SecondFieldCompletesThePairAndTheFrameIsInterleaved) {
  Component c(2, 3, 1, true);
  StorablePicture* top = c.store(0, 0, 1, 0, true, TOP_FIELD);
  DecodedPictureBuffer* d = c.dpb();
  ASSERT_EQ(d->used_size, 1u);
  FrameStore* fs = d->fs[0];
  // This pointer names the store that waits for a second field. It is set only between the two
  // fields of a pair and cleared once the pair is complete.
  EXPECT_EQ(d->last_picture, fs);
  EXPECT_EQ(fs->is_used, 1);
  EXPECT_EQ(fs->is_reference, 1);
  EXPECT_EQ(d->ref_frames_in_buffer, 1u);
  // Joins the waiting store because it has the opposite parity, the same frame_num and is also a
  // reference. It isn't flagged as IDR; an IDR first field may be followed by a non-IDR second
  // one.
  StorablePicture* bottom = c.store(1, 0, 1, 0, false, BOTTOM_FIELD);
  EXPECT_EQ(d->used_size, 1u);
  EXPECT_EQ(d->last_picture, nullptr);
  EXPECT_EQ(fs->is_used, 3);
  EXPECT_EQ(fs->is_reference, 3);
  ASSERT_NE(fs->frame, nullptr);
  StorablePicture* frame = fs->frame;
  EXPECT_EQ(frame->size_y, 32);
  EXPECT_EQ(frame->poc, 0);
  EXPECT_EQ(frame->top_poc, 0);
  EXPECT_EQ(frame->bottom_poc, 1);
  EXPECT_EQ(frame->coded_frame, 0);
  EXPECT_EQ(frame->used_for_reference, 1);
  EXPECT_EQ(frame->top_field, top);
  EXPECT_EQ(frame->bottom_field, bottom);
  EXPECT_EQ(top->frame, frame);
  EXPECT_EQ(bottom->top_field, top);
  for (int y = 0; y < 16; ++y) {
    EXPECT_EQ(frame->imgY[2 * y][5], top->imgY[y][5]);
    EXPECT_EQ(frame->imgY[2 * y + 1][5], bottom->imgY[y][5]);
  }
  // The combined frame carries the fields' motion laid out as field pairs.
  top->mv_info[1][2].mv[0].mv_x = 7;
  // Each field has four rows of 4x4 blocks here. In the macroblock pair, the top field takes rows
  // 0 to 3 and the bottom field rows 4 to 7, so row 1 of the bottom field lands in row 5.
  bottom->mv_info[1][2].mv[0].mv_x = 9;
  // Combining again allocates a new frame and doesn't release the one it replaces, so the test has
  // to do that itself.
  combine_fields_into_frame(c.vid, fs);
  EXPECT_NE(fs->frame, frame);
  release_storable_picture(c.vid, frame);
  EXPECT_EQ(fs->frame->mv_info[1][2].mv[0].mv_x, 7);
  EXPECT_EQ(fs->frame->mv_info[5][2].mv[0].mv_x, 9);
  EXPECT_EQ(fs->frame->mv_info[5][2].field_motion, 1);
  EXPECT_EQ(fs->frame->mb_field[0], 1);
}

TEST(DpbFields, FieldsThatDoNotPairStayAlone) {
  Component c(3, 6, 1, true);
  DecodedPictureBuffer* d = c.dpb();
  c.store(0, 0, 1, 0, true, TOP_FIELD);
  c.store(4, 1, 1, 0, false, TOP_FIELD);  // same parity: a new first field
  EXPECT_EQ(d->used_size, 2u);
  EXPECT_EQ(d->fs[0]->is_used, 1);
  c.store(5, 1, 0, 0, false, BOTTOM_FIELD);  // a non-reference field never joins a reference one
  EXPECT_EQ(d->used_size, 3u);
  EXPECT_EQ(d->fs[1]->is_used, 1);
  EXPECT_EQ(d->fs[2]->is_used, 2);
  c.store(8, 2, 1, 0, false, TOP_FIELD);
  c.store(9, 3, 1, 0, false, BOTTOM_FIELD);  // another frame_num
  // Each of the five fields so far occupies its own store: none matched its predecessor in parity,
  // reference use and frame_num together.
  EXPECT_EQ(d->used_size, 5u);
  // A frame after a first field leaves the field alone too.
  c.store(12, 4, 1);
  EXPECT_EQ(d->last_picture, nullptr);
  EXPECT_EQ(d->fs[4]->is_used, 2);
}

TEST(DpbFields, PairsAreWrittenInPocOrderAsFrames) {
  Component c(1, 2, 1, true);
  for (int t = 0; t < 3; ++t) {
    // Both fields share a frame_num, and their POCs are 4t and 4t + 1. With one reference frame
    // and two stores, the third pair pushes out the first, leaving POC 4 and 8 unwritten.
    c.store(4 * t, (unsigned)t, 1, 0, t == 0, TOP_FIELD);
    c.store(4 * t + 1, (unsigned)t, 1, 0, false, BOTTOM_FIELD);
  }
  // Non-reference pair with the smallest unwritten POC: both fields leave at once.
  c.store(2, 3, 0, 0, false, TOP_FIELD);
  // Its first field was written directly and is in no store, so there is nothing to join and it
  // goes out the same way, as kind -3.
  c.store(3, 3, 0, 0, false, BOTTOM_FIELD);
  c.flush();
  EXPECT_EQ(describe(written), "(0,0,3)(0,2,-2)(0,3,-3)(0,4,3)(0,8,3)") << describe(written);
}

TEST(DpbFields, SlidingWindowRunsForTheFirstFieldOnly) {
  Component c(1, 3, 1, true);
  c.store(0, 0, 1, 0, true, TOP_FIELD);
  c.store(1, 0, 1, 0, false, BOTTOM_FIELD);
  c.store(4, 1, 1, 0, false, TOP_FIELD);  // drops both fields of frame 0
  EXPECT_EQ(c.refs_of_view(0), (std::vector<int>{4}));
  EXPECT_EQ(c.dpb()->fs[0]->is_reference, 0);
  // If the window ran here too, with room for only one reference frame, it would drop the first
  // field of this very frame.
  c.store(5, 1, 1, 0, false, BOTTOM_FIELD);  // joins its first field without sliding
  EXPECT_EQ(c.refs_of_view(0), (std::vector<int>{4}));
  EXPECT_EQ(c.dpb()->fs[1]->is_reference, 3);
}

TEST(DpbFields, LongTermFirstFieldMakesTheSecondLongTerm) {
  Component c(1, 3, 1, true);
  c.vid->long_term_reference_flag = 1;
  c.store(0, 0, 1, 0, true, TOP_FIELD);
  // Cleared so that the second field can become long-term only through its first field.
  c.vid->long_term_reference_flag = 0;
  c.store(1, 0, 1, 0, false, BOTTOM_FIELD);
  const FrameStore* fs = c.dpb()->fs[0];
  EXPECT_EQ(fs->is_long_term, 3);
  EXPECT_EQ(fs->frame->is_long_term, 1);
  EXPECT_EQ(c.dpb()->ltref_frames_in_buffer, 1u);
}

TEST(DpbFields, FieldCommandsUnmarkSingleFields) {
  Component c(2, 3, 1, true);
  c.store(0, 0, 1, 0, true, TOP_FIELD);
  c.store(1, 0, 1, 0, false, BOTTOM_FIELD);
  // Top field of frame 1 (CurrPicNum 3): the bottom field of frame 0 has
  // pic_num 0 (opposite parity), the top field 1.
  c.store(4, 1, 1, 0, false, TOP_FIELD);
  DecodedPictureBuffer* d = c.dpb();
  // The field numbers are set by hand because the command finds its target by comparing them with
  // the computed number.
  d->fs[0]->bottom_field->pic_num = 0;
  d->fs[0]->top_field->pic_num = 1;
  c.add_command(1, 2);  // picNumX = 3 - 3 = 0
  c.add_command(0);
  c.store(5, 1, 1, 0, false, BOTTOM_FIELD);
  // Only bit 1, the top field, is left. The frame as a whole is no longer usable as a reference,
  // but its store still counts as one of the reference frames.
  EXPECT_EQ(d->fs[0]->is_reference, 1);
  EXPECT_EQ(d->fs[0]->bottom_field->used_for_reference, 0);
  EXPECT_EQ(d->fs[0]->frame->used_for_reference, 0);
  EXPECT_EQ(d->ref_frames_in_buffer, 2u);  // frame 0 still has its top field
  EXPECT_EQ(d->fs[1]->is_used, 3);
}

TEST(DpbFields, FrameKeptInsteadOfTheFieldPairReplacesTheFirstField) {
  Component c(2, 3, 1, true);
  c.store(0, 0, 1, 0, true, TOP_FIELD);
  StorablePicture* frame = c.make(FRAME, 0, 0, 1);
  // Column 3 gets a value for each frame row. Row 4 of the top field is then frame row 8, giving
  // 108, and row 4 of the bottom field is frame row 9, giving 109.
  for (int y = 0; y < 32; ++y) frame->imgY[y][3] = (imgpel)(100 + y);
  replace_stored_field_with_frame(c.dpb(), frame, &c.inp->output_format);
  DecodedPictureBuffer* d = c.dpb();
  ASSERT_EQ(d->used_size, 1u);
  FrameStore* fs = d->fs[0];
  EXPECT_EQ(fs->is_used, 3);
  EXPECT_EQ(fs->is_reference, 3);
  EXPECT_EQ(fs->frame, frame);
  EXPECT_EQ(d->last_picture, nullptr);
  ASSERT_NE(fs->top_field, nullptr);
  EXPECT_EQ(fs->top_field->imgY[4][3], 108);
  EXPECT_EQ(fs->bottom_field->imgY[4][3], 109);
  EXPECT_EQ(fs->top_field->poc, 0);
  EXPECT_EQ(fs->bottom_field->poc, 1);
  EXPECT_EQ(fs->top_field->coded_frame, 1);
  EXPECT_EQ(out_of_order_calls, 0);
  // Without a stored first field the frame is written out of order.
  c.store(4, 1, 0, 0, false, TOP_FIELD);
  c.store(8, 2, 0, 0, false, TOP_FIELD);  // lone fields fill the buffer
  // The buffer is full with POC 0, 4 and 8. POC 0 is written first, and 2 is then below the
  // smallest unwritten POC and leaves directly, so no first field remains in the buffer for the
  // frame to replace.
  c.store(2, 3, 0, 0, false, TOP_FIELD);  // written at once
  StorablePicture* kept = c.make(FRAME, 2, 3, 0);
  // The out-of-order writer releases the frame, so it must not be touched after this call.
  replace_stored_field_with_frame(d, kept, &c.inp->output_format);
  EXPECT_EQ(out_of_order_calls, 1);
}

TEST(DpbFields, SplitFieldsTakeTheFrameMotion) {
  Component c(2, 3, 1, true);
  StorablePicture* frame = c.make(FRAME, 0, 0, 1);
  // Frame 4x4 rows: row r holds mv_x = r, column k mv_y = k.
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 4; ++k) {
      frame->mv_info[r][k].mv[0] = Mv{(int16_t)r, (int16_t)k};
      frame->mv_info[r][k].ref_idx[0] = 1;
      frame->mv_info[r][k].ref_pic[0] = frame;
    }
  // This store is made outside the buffer, so the test itself has to fill it and free it at the
  // end.
  FrameStore* fs = alloc_frame_store();
  fs->frame = frame;
  frame->used_for_reference = 1;
  split_frame_into_fields(c.vid, fs);
  // Frame pair: both fields take row 2 RS(i), column RS(k).
  EXPECT_EQ(fs->top_field->mv_info[1][0].mv[0].mv_x, 0);      // RS(1) = 0
  // The eight frame rows shrink to four field rows by taking corner blocks: field row 2 reads
  // frame row 2 x 3 = 6. The vector is copied as it is, without scaling to field height.
  EXPECT_EQ(fs->top_field->mv_info[2][1].mv[0].mv_x, 2 * 3);  // RS(2) = 3
  EXPECT_EQ(fs->bottom_field->mv_info[2][1].mv[0].mv_y, 0);
  EXPECT_EQ(fs->bottom_field->mv_info[3][2].mv[0].mv_y, 3);
  EXPECT_EQ(fs->top_field->mv_info[3][3].field_motion, 0);
  EXPECT_EQ(fs->top_field->mv_info[0][0].ref_idx[0], 1);
  EXPECT_EQ(fs->top_field->mv_info[0][0].ref_pic[0], nullptr);  // vectors only
  // The next split creates new fields and overwrites these pointers, so the first pair has to be
  // released now.
  release_storable_picture(c.vid, fs->top_field);
  release_storable_picture(c.vid, fs->bottom_field);
  // MBAFF field pair: top rows 0..3, bottom rows 4..7 of the pair.
  frame->mb_aff_frame_flag = 1;
  // A pair coded as fields already holds separate field motion, so rows are copied one to one
  // instead of thinned out: row 2 of the top field reads row 2, row 2 of the bottom field reads 4
  // + 2 = 6.
  frame->mb_field[0] = 1;
  split_frame_into_fields(c.vid, fs);
  EXPECT_EQ(fs->top_field->mv_info[2][1].mv[0].mv_x, 2);
  EXPECT_EQ(fs->bottom_field->mv_info[2][1].mv[0].mv_x, 6);
  EXPECT_EQ(fs->bottom_field->mv_info[2][1].field_motion, 1);
  EXPECT_EQ(frame->mv_info[5][1].field_motion, 1);
  EXPECT_EQ(fs->top_field->poc, 0);
  EXPECT_EQ(fs->bottom_field->poc, 1);
  EXPECT_EQ(fs->top_field->mb_aff_frame_flag, 1);
  // The store was filled by hand, so its state has to be set by hand as well: 3 stands for a
  // complete frame or pair.
  fs->is_used = 3;
  free_frame_store(c.vid, fs);
}

// ---------------------------------------------------------------------------
// Pictures
// ---------------------------------------------------------------------------

TEST(DpbPictures, AllocationByReferenceAndChromaBuffer) {
  Component c(1, 1);
  // A picture that is not used for reference is never interpolated from, so it gets no sub-sample
  // planes.
  c.vid->nal_reference_idc = 0;
  StorablePicture* p = alloc_storable_picture(c.vid, FRAME, 32, 16, 16, 8);
  EXPECT_EQ(p->imgY_sub, nullptr);
  EXPECT_EQ(p->imgUV_sub, nullptr);
  // Luma padding is 32 columns and 18 rows on each side: 32 + 2 x 32 = 96 and 16 + 2 x 18 = 52.
  // The limits are the last start of a 16 x 16 block inside the padded area less one: 32 + 32 - 16
  // - 1 = 47 and 16 + 18 - 16 - 1 = 17.
  EXPECT_EQ(p->padded_width, 96);
  EXPECT_EQ(p->padded_height, 52);
  EXPECT_EQ(p->luma_block_limit_x, 47);
  EXPECT_EQ(p->luma_block_limit_y, 17);
  EXPECT_EQ(p->chroma_block_limit_x, 16 + 16 - 8 - 1);
  EXPECT_EQ(p->chroma_block_limit_y, 8 + 9 - 8 - 1);
  p->imgY[-18][-32] = 1;  // the padding is there
  // Together with the write above, this touches two opposite corners of the padded plane, which a
  // memory checker would report if the allocation were too small.
  p->imgY[15 + 18][31 + 32] = 1;
  release_storable_picture(c.vid, p);
  c.vid->nal_reference_idc = 1;
  c.inp->ChromaMCBuffer = 1;
  p = alloc_storable_picture(c.vid, FRAME, 32, 16, 16, 8);
  ASSERT_NE(p->imgY_sub, nullptr);
  EXPECT_EQ(p->imgY, p->imgY_sub[0][0]);
  ASSERT_NE(p->imgUV_sub, nullptr);
  // In 4:2:0, chroma vectors have a resolution of an eighth of a sample, so there are 8 x 8 planes
  // for each chroma component.
  EXPECT_EQ(p->chroma_subpel_y, 8);
  EXPECT_EQ(p->chroma_subpel_x, 8);
  EXPECT_EQ(p->imgUV[1], p->imgUV_sub[1][0][0]);
  // The farthest padded corner of the last plane, using the chroma padding of 9 rows and 16
  // columns set in Component.
  p->imgUV_sub[1][7][7][-9][-16] = 1;
  free_reference_data(p);
  // Everything needed only for prediction is freed, while the integer plane at [0][0] stays for
  // output. Releasing the picture afterwards must cope with the entries that are already null.
  EXPECT_EQ(p->imgY_sub[3][3], nullptr);
  EXPECT_NE(p->imgY_sub[0][0], nullptr);
  EXPECT_EQ(p->imgUV_sub[1][7][7], nullptr);
  EXPECT_EQ(p->mv_info, nullptr);
  release_storable_picture(c.vid, p);
  // Releasing a null picture has to be harmless.
  release_storable_picture(c.vid, nullptr);
}

}  // namespace
