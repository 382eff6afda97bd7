// Concealment of lost pictures: frames of a frame_num gap (plain and
// wrapped), non-reference pictures found in the gaps of the recorded order
// counts and written in their place, the concealment lists, and motion copy
// against a per-sample prediction from known vectors.
#include "concealment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dpb_test_util.h"
#include "mbuffer.h"
#include "output.h"
#include "ref_interp.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fixture around one 32x32 view: the tests store synthetic pictures, run a concealment entry
// point, then look at the buffer, the pending list and the written texture file. The sample
// patterns make it possible to tell which stored picture a concealed one was made from.
class Concealment : public zartest::DpbTest {
 protected:
  void SetUp() override {
    DpbTest::SetUp();
    // The output name below is relative, so the working directory has to be the scratch one before
    // anything is written.
    cwd_ = std::make_unique<zartest::ScopedCwd>(dir_.path());
    inp_->OutputRecYUVFile = 1;
    strcpy(inp_->OutputFileForTexture, "dec.yuv");
    sps_->vui_seq_parameters.matrix_coefficients = 2;
    for (int c = 0; c < 3; ++c) vid_->dc_default_value[c] = 128;
    // Neighbouring pictures are 2 apart in order count. The expected values in the tests rest on
    // this: two frames lost after order count 6 become 8 and 10.
    vid_->ref_poc_gap = vid_->poc_gap = 2;
    mode(1);
    alloc_unpaired_field_buffer(vid_);
    slice_ = malloc_slice_dec(inp_, vid_);
    slice_->p_Vid = vid_;
    slice_->active_sps = sps_;
    slice_->layer = TEXTURE_LAYER;
    slice_->view_id = 0;
  }
  // Tests that loop over cases free the buffer themselves, so free_dpb_dec can be reached here a
  // second time. Output descriptors are closed only where they were opened; -1 means never opened.
  void TearDown() override {
    free_slice_dec(slice_);
    for (int v = 0; v < MAX_NUM_VIEWS; ++v)
      if (vid_->out_files[TEXTURE_LAYER][v] != -1) close(vid_->out_files[TEXTURE_LAYER][v]);
    free_dpb_dec(dpb());
    release_concealment_state(vid_);
    free_unpaired_field_buffer(vid_);
    cwd_.reset();
    DpbTest::TearDown();
  }
  // The setting is held by both the decoder and the input parameters, and the two are kept equal.
  void mode(int m) { vid_->conceal_mode = inp_->ConcealMode = m; }

  // A frame whose samples tell it apart: luma (r, c) = base + 3r + 5c,
  // Cb base + r + 2c, Cr base + 2r + c (mod 256); intra motion.
  StorablePicture* textured(int poc, int frame_num, bool ref, int base) {
    // The base shifts every sample, so frames with different bases differ everywhere. Sums may
    // pass 255 and wrap: with base 10, luma (31, 31) is 10 + 93 + 155 = 258, stored as 2.
    StorablePicture* p = frame(poc, frame_num, ref);
    for (int r = 0; r < p->luma_height; ++r)
      for (int c = 0; c < p->luma_width; ++c) p->luma_plane[r][c] = (imgpel)(base + 3 * r + 5 * c);
    for (int r = 0; r < p->chroma_height; ++r)
      for (int c = 0; c < p->chroma_width; ++c) {
        p->chroma_planes[0][r][c] = (imgpel)(base + r + 2 * c);
        p->chroma_planes[1][r][c] = (imgpel)(base + 2 * r + c);
      }
    // One motion record covers a 4x4 luma block, so a 32x32 picture has 8x8 of them. Tests that
    // need motion overwrite these records before storing.
    for (int j = 0; j < p->luma_height / 4; ++j)
      for (int i = 0; i < p->luma_width / 4; ++i) p->motion_records[j][i].ref_idx[0] = -1;
    p->sps = sps_;
    return p;
  }
  // The planes of a picture, luma then Cb and Cr, as written.
  static Bytes planes(const StorablePicture* p) {
    // Only width samples of each row are copied, in the order of the output file, so the result
    // compares directly with an entry of written_frames().
    Bytes out;
    for (int r = 0; r < p->luma_height; ++r)
      out.insert(out.end(), p->luma_plane[r], p->luma_plane[r] + p->luma_width);
    for (int k = 0; k < 2; ++k)
      for (int r = 0; r < p->chroma_height; ++r)
        out.insert(out.end(), p->chroma_planes[k][r], p->chroma_planes[k][r] + p->chroma_width);
    return out;
  }
  // Gives null when no store in use has that order count; if several have it, the first one
  // counts.
  StorablePicture* stored_frame(int poc) {
    for (unsigned int i = 0; i < dpb()->used_count; ++i)
      if (dpb()->fs[i]->poc == poc) return dpb()->fs[i]->frame;
    return nullptr;
  }
  // The frames written to the texture file of view 0.
  std::vector<Bytes> written_frames() {
    // A file that was never created reads as empty and gives no frames.
    std::ifstream in(dir_.file("decV0.0000.yuv"), std::ios::binary);
    const Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 4:2:0 with 8-bit samples: 1024 luma bytes and 2 * 256 chroma bytes, 1536 in all. An
    // incomplete frame at the end is left out.
    const size_t size = 32 * 32 * 3 / 2;
    std::vector<Bytes> frames;
    for (size_t at = 0; at + size <= all.size(); at += size)
      frames.emplace_back(all.begin() + (long)at, all.begin() + (long)(at + size));
    return frames;
  }
  // The order counts of the layer's pending concealed pictures.
  std::string pending() const {
    std::string s;
    for (const ConcealedPicture* n = vid_->concealment->pending_concealed[TEXTURE_LAYER]; n;
         n = n->next)
      s += (s.empty() ? std::string() : std::string(" ")) + std::to_string(n->poc);
    return s;
  }
  // A picture of the buffer's size to conceal into.
  StorablePicture* lost() { return frame(0, 0, false); }
  // The flag has to be set before storing, since the buffer treats an IDR picture differently as
  // it comes in.
  void store_idr(int base) {
    StorablePicture* p = textured(0, 0, true, base);
    p->idr_flag = 1;
    store(p);
  }
  // The texture file of view 0 starts anew.
  void reopen_output() {
    // A reference, so that the -1 reaches the decoder's own table. Without a fresh file, a second
    // pass of a test would find the first pass's frames ahead of its own.
    int& fd = vid_->out_files[TEXTURE_LAYER][0];
    if (fd != -1) close(fd);
    fd = -1;
    unlink(dir_.file("decV0.0000.yuv").c_str());
  }

  // Declared before cwd_, so the directory outlives the object that made it the working directory.
  zartest::ScratchDir dir_;
  std::unique_ptr<zartest::ScopedCwd> cwd_;
  Slice* slice_ = nullptr;
};

// ---------------------------------------------------------------- frame_num gaps

TEST_F(Concealment, FrameNumGapStoresCopiesOfTheLastShortTermFrame) {
  for (int m : {1, 2}) {
    SCOPED_TRACE(m);
    mode(m);
    make_dpb(8, 4);
    store_idr(10);
    store(textured(2, 1, true, 20));
    store(textured(4, 2, true, 30));
    store(textured(6, 3, true, 40));
    // This frame has the highest order count stored, so a search by order count alone would choose
    // it; the copies must come from order count 6 instead.
    store(textured(7, 4, false, 50));  // later, but no reference
    const Bytes source = planes(stored_frame(6));
    // Last reference frame_num 3 and current 6 leave 4 and 5 lost. Their order counts go on from 6
    // in steps of 2: 8 and 10, hence poc / 2 as the expected frame_num.
    vid_->prev_ref_frame_num = 3;
    vid_->latest_ref_poc = 6;
    slice_->frame_num = 6;
    slice_->delta_pic_order_cnt[0] = 5;
    conceal_frame_num_gap(dpb(), slice_);

    for (int poc : {8, 10}) {
      StorablePicture* p = stored_frame(poc);
      ASSERT_NE(p, nullptr) << poc;
      EXPECT_EQ(p->frame_num, poc / 2) << poc;
      EXPECT_TRUE(p->concealed && p->marked_reference && !p->is_long_term) << poc;
      EXPECT_EQ(planes(p), source) << poc;
    }
    // 0, 2, 4, 6, 8 and 10 were all stored as references, but only four may stay marked, so 0 and
    // 2 lose their mark while remaining in the buffer.
    EXPECT_EQ(content(), "0 2 4r 6r 7 8r 10r");  // four references
    EXPECT_EQ(vid_->prev_ref_frame_num, 5u);
    EXPECT_EQ(vid_->latest_ref_poc, 10);
    // The slice goes on to be decoded after the gap is filled, so its own frame_num and order
    // count delta must be unchanged; 5 is used because a reset to zero would show.
    EXPECT_EQ(slice_->frame_num, 6u);
    EXPECT_EQ(slice_->delta_pic_order_cnt[0], 5);
    // Two lost frames leave two zero entries at the front of the history; the third is still 1.
    EXPECT_EQ(slice_->ref_intact_history[0] + slice_->ref_intact_history[1], 0);
    EXPECT_EQ(slice_->ref_intact_history[2], 1);
    free_dpb_dec(dpb());
    // The slice is shared by both passes, so the entries cleared in this one are set again.
    for (int& h : slice_->ref_intact_history) h = 1;
  }
}

TEST_F(Concealment, WrappedFrameNumGapConcealsIdrPicturesFromZero) {
  make_dpb(8, 4);
  store_idr(10);
  store(textured(2, 1, true, 20));
  const Bytes source = planes(stored_frame(2));
  vid_->prev_ref_frame_num = 1;
  vid_->latest_ref_poc = 2;
  // Without this flag 1 followed by 2 is no gap at all. With it, counting starts again from
  // frame_num 0.
  vid_->conceal_wrapped_gap = 1;
  slice_->frame_num = 2;  // frame_num 0 and 1 are concealed
  conceal_frame_num_gap(dpb(), slice_);

  // Each concealed IDR picture flushed what was there before it.
  EXPECT_EQ(content(), "0r");
  // The only frame left is the second concealed one. It is a copy of the first, which was itself a
  // copy of order count 2, so the samples still match the source.
  const StorablePicture* p = dpb()->fs[0]->frame;
  EXPECT_EQ(p->frame_num, 1);
  EXPECT_EQ(p->idr_flag, 1);
  EXPECT_EQ(p->slice_type, I_SLICE);
  EXPECT_EQ(planes(p), source);
  EXPECT_EQ(vid_->latest_ref_poc, 0);
  EXPECT_EQ(vid_->prev_ref_frame_num, 1u);
  const std::vector<Bytes> written = written_frames();
  ASSERT_EQ(written.size(), 3u);  // 0, 2 and the first concealed IDR picture
  EXPECT_EQ(written[2], source);
}

TEST_F(Concealment, NothingToConcealFromGivesGreyWithOneWarning) {
  // The buffer stays empty, so frames 1 and 2 have no source. Both are filled with the default
  // value, but the warning names only the first, order count 2.
  make_dpb(4, 2);
  vid_->prev_ref_frame_num = 0;
  vid_->latest_ref_poc = 0;
  slice_->frame_num = 3;
  testing::internal::CaptureStdout();
  conceal_frame_num_gap(dpb(), slice_);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Warning: no decoded picture to conceal the lost picture of POC 2 from: it is filled "
            "with 128 (shown once)\n");
  EXPECT_EQ(content(), "2r 4r");
  for (int poc : {2, 4}) EXPECT_EQ(planes(stored_frame(poc)), Bytes(32 * 32 * 3 / 2, 128)) << poc;
}

// ---------------------------------------------------------------- non-reference pictures

TEST_F(Concealment, NonReferencePictureIsWrittenInItsPlace) {
  // Stored order counts 0, 2 and 6: the picture of order count 4 is lost.
  // ConcealMode 1 copies order count 2; ConcealMode 2 predicts from list 0
  // (2 first) with the halved vectors of order count 6, here (8, 0) for
  // every block: two samples right, halved to one.
  for (int m : {1, 2}) {
    SCOPED_TRACE(m);
    mode(m);
    reopen_output();
    // The test never calls the concealment itself: storing and flushing have to notice the missing
    // order count 4 and write the picture between 2 and 6.
    make_dpb(4, 3);
    store_idr(10);
    store(textured(2, 1, true, 60));
    StorablePicture* six = textured(6, 2, true, 110);
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i) {
        // Index 0 points at order count 2, the nearest earlier picture in list 0. Vectors are in
        // quarter samples, so 8 is two luma samples.
        six->motion_records[j][i].ref_idx[0] = 0;
        six->motion_records[j][i].mv[0] = Mv{8, 0};
      }
    store(six);
    const Bytes two_planes = planes(stored_frame(2)), six_planes = planes(stored_frame(6));
    Bytes expected = two_planes;
    if (m == 2) {
      const StorablePicture* two = stored_frame(2);
      Bytes shifted;
      // The halved vector 4 is one whole luma sample, so no interpolation is needed; the last
      // column repeats the picture edge. In 4:2:0 chroma the same 4 counts eighths, which is half
      // a sample, hence the fraction 4 passed to chroma_sample.
      for (int r = 0; r < 32; ++r)
        for (int c = 0; c < 32; ++c) shifted.push_back(two->luma_plane[r][std::min(c + 1, 31)]);
      for (int k = 0; k < 2; ++k)
        for (int r = 0; r < 16; ++r)
          for (int c = 0; c < 16; ++c)
            shifted.push_back((imgpel)zarref::chroma_sample(two->chroma_planes[k], 16, 16, c, r, 4, 0));
      expected = shifted;
    }
    flush_dpb_frames(dpb(), -1);
    const std::vector<Bytes> written = written_frames();
    // Order counts 0, 2, the concealed 4, and 6.
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[1], two_planes);
    EXPECT_EQ(written[2], expected);
    EXPECT_EQ(written[3], six_planes);
    EXPECT_EQ(pending(), "");
    free_dpb_dec(dpb());
  }
}

TEST_F(Concealment, GapScanOfTheRecordedOrderCounts) {
  // With a gap of 2, a larger step between neighbouring order counts yields one picture, 2 above
  // the lower one: 0 to 8 gives just 2, not 4 and 6 as well. For 0 8 4 2 the answer is 6, from the
  // step between 4 and 8, although 8 was stored straight after 0. An IDR picture or a gap frame
  // starts the scan afresh, so the step from 2 to 10 across -1 gives nothing.
  struct Case {
    const char* what;
    std::vector<int> pocs;  // stored, in this order; 0 an IDR picture, -1 a gap frame
    int left_out_steps;
    const char* concealed;
  } cases[] = {
      {"one lost", {0, 2, 6}, 0, "4"},
      {"one per step", {0, 8}, 0, "2"},
      {"no step above POCGap", {0, 2, 4, 6}, 0, ""},
      {"the last step left out", {0, 4, 8}, 1, "2"},
      {"every step", {0, 4, 8}, 0, "2 6"},
      {"in storing order", {0, 8, 4, 2}, 0, "6"},
      {"only the pictures since the IDR picture", {0, 8, 0, 2}, 0, ""},
      {"only the pictures after frames inferred for an allowed gap", {0, 2, -1, 10, 12}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_dpb(8, 4);
    int frame_num = 0;
    for (int poc : c.pocs) {
      StorablePicture* p = textured(poc, poc ? ++frame_num : 0, true, poc);
      p->non_existing = poc < 0;
      if (poc == 0) {
        // Numbering restarts, so the picture after an IDR picture gets frame_num 1 again.
        frame_num = 0;
        p->idr_flag = 1;
      }
      store(p);
    }
    testing::internal::CaptureStdout();
    conceal_non_ref_pictures(dpb(), c.left_out_steps);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(pending(), c.concealed);
    // Each case expects only its own pictures in the pending list, so nothing recorded here may
    // carry over to the next.
    clear_concealment_missing_poc(dpb());
    free_dpb_dec(dpb());
  }
}

TEST_F(Concealment, PendingPictureWrittenPastIsDroppedUnwritten) {
  make_dpb(4, 3);
  store_idr(10);
  store(textured(2, 1, true, 60));
  store(textured(6, 2, true, 110));
  conceal_non_ref_pictures(dpb(), 0);
  ASSERT_EQ(pending(), "4");
  // Output has already reached order count 4, so writing the pending picture now would break the
  // output order. It must leave the list without reaching the file.
  dpb()->last_written_poc = 4;  // its place has gone
  output_pending_concealed_frame(dpb(), 6, -1);
  EXPECT_EQ(pending(), "");
  EXPECT_TRUE(written_frames().empty());
}

// ---------------------------------------------------------------- lists

TEST_F(Concealment, ListsByPictureNumberAndByOrderCount) {
  // For P, frame_num values above 2 count as 16 less: 14 and 15 become -2 and -1, so descending
  // order is 1, 0, -1, -2, or order counts 12 8 4 0. For B around 6, list 0 takes earlier pictures
  // nearest first, then later ones; list 1 does the reverse. With three stores there is nothing
  // later, both lists would be 4 0, and the first two entries of list 1 are swapped.
  struct Case {
    const char* what;
    int slice_type;
    int num_ref_frames;
    int considered;  // frame stores, from the first
    const char* list0;
    const char* list1;
  } cases[] = {
      // frame_num 14, 15, 0, 1 wrapped at conceal_frame_num 2: 1 0 15 14
      {"P by wrapped picture number", P_SLICE, 4, 5, "12 8 4 0", ""},
      {"P within num_ref_frames", P_SLICE, 2, 5, "12 8", ""},
      {"B around the concealed order count", B_SLICE, 4, 5, "4 0 8 12", "8 12 4 0"},
      {"B of the stores up to the reference", B_SLICE, 4, 3, "4 0", "0 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vid_->max_frame_num = 16;
    make_dpb(8, 4);
    sps_->num_ref_frames = (unsigned)c.num_ref_frames;
    store(textured(0, 14, true, 0));
    store(textured(4, 15, true, 0));
    store(textured(6, 3, false, 0));  // not a reference
    store(textured(8, 0, true, 0));
    store(textured(12, 1, true, 0));
    vid_->concealment->conceal_frame_num = 2;
    vid_->concealment->last_concealed_poc[TEXTURE_LAYER] = 6;
    build_concealment_ref_lists(dpb(), c.slice_type, c.considered, 0);
    const ConcealmentState* s = vid_->concealment;
    for (int l = 0; l < 2; ++l) {
      std::string got;
      for (int i = 0; i < s->list_size[l]; ++i)
        got += (got.empty() ? std::string() : std::string(" ")) + std::to_string(s->list[l][i]->poc);
      EXPECT_EQ(got, l ? c.list1 : c.list0) << l;
      // Entries beyond the size must be null, so no picture from an earlier, longer list lingers.
      for (int i = s->list_size[l]; i < MAX_LIST_SIZE; ++i) EXPECT_EQ(s->list[l][i], nullptr);
    }
    free_dpb_dec(dpb());
  }
}

// ---------------------------------------------------------------- motion copy

TEST_F(Concealment, MotionCopyPredictsEachBlockWithTheCoLocatedVector) {
  // Vectors per block: x from the row below, y from the column, -3 among
  // them; reference indices 0, 1, -1 (taken as 0) and 7 (beyond the list: 0).
  const int xs[8] = {-3, 3, -1, 7, -6, 0, 13, -9};
  const int ys[8] = {5, -3, 0, 2, -7, 1, -2, 11};
  const int refs[4] = {0, 1, -1, 7};
  for (int halve : {0, 1}) {
    SCOPED_TRACE(halve);
    mode(2);
    make_dpb(8, 4);
    store_idr(10);
    store(textured(4, 1, true, 90));
    // R supplies the motion but is never stored, so it cannot appear in the lists.
    StorablePicture* R = textured(8, 2, true, 170);
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i) {
        R->motion_records[j][i].mv[0] = Mv{(int16_t)xs[(i + j) % 8], (int16_t)ys[i]};
        R->motion_records[j][i].ref_idx[0] = (int8_t)refs[(i + 2 * j) % 4];
      }
    // List 0 holds 4 then 0 either way: by picture number for vectors as
    // they are, before order count 6 (nearest first) for halved ones.
    ConcealmentState* s = vid_->concealment;
    // 1 selects the B case, in which the co-located vectors are halved; with 0 they are used as
    // they are.
    s->conceal_slice_type = halve;
    s->conceal_frame_num = 3;
    s->last_concealed_poc[TEXTURE_LAYER] = 6;
    build_concealment_ref_lists(dpb(), halve ? B_SLICE : P_SLICE, 2, 0);
    ASSERT_EQ(s->list_size[0], 2);
    StorablePicture* P = lost();
    conceal_lost_frame(R, P, vid_);

    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(std::to_string(i) + "," + std::to_string(j));
        const MotionRecord& src = R->motion_records[j][i];
        // The division rounds towards zero: -3 / 2 is -1, where a right shift would give -2. The
        // check below pins this down.
        const int mvx = halve ? src.mv[0].mv_x / 2 : src.mv[0].mv_x;
        const int mvy = halve ? src.mv[0].mv_y / 2 : src.mv[0].mv_y;
        if (halve && src.mv[0].mv_x == -3) {
          EXPECT_EQ(mvx, -1);
        }
        // Index 1 is the last valid one in a list of two; -1 and 7 both fall back to 0, and the
        // concealed picture must record the replaced index.
        const int ref = src.ref_idx[0] == 1 ? 1 : 0;
        const StorablePicture* from = s->list[0][ref];
        EXPECT_EQ(P->motion_records[j][i].mv[0].mv_x, mvx);
        EXPECT_EQ(P->motion_records[j][i].mv[0].mv_y, mvy);
        EXPECT_EQ(P->motion_records[j][i].ref_idx[0], ref);
        // The model takes quarter-sample positions: sample 6 with vector 13 is 24 + 13 = 37, a
        // quarter past sample 9.
        const auto luma = zarref::luma_model(from->luma_plane, 32, 32);
        bool luma_ok = true, chroma_ok = true;
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x)
            luma_ok &= P->luma_plane[4 * j + y][4 * i + x] ==
                       luma.sample(4 * (4 * i + x) + mvx, 4 * (4 * j + y) + mvy);
        for (int k = 0; k < 2; ++k)
          for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) {
              // Chroma positions are in eighths. The shift rounds down and the mask keeps the
              // fraction positive: -3 becomes sample -1 with fraction 5, as -8 + 5 = -3.
              const int qx = 8 * (2 * i + x) + mvx, qy = 8 * (2 * j + y) + mvy;
              chroma_ok &= P->chroma_planes[k][2 * j + y][2 * i + x] ==
                           zarref::chroma_sample(from->chroma_planes[k], 16, 16, qx >> 3, qy >> 3,
                                                 qx & 7, qy & 7);
            }
        EXPECT_TRUE(luma_ok);
        EXPECT_TRUE(chroma_ok);
      }
    // Neither picture was given to the buffer, so freeing the buffer would not release them.
    free_storable_picture_dec(P);
    free_storable_picture_dec(R);
    free_dpb_dec(dpb());
  }
}

TEST_F(Concealment, MotionCopyOf422PicturesIsAFrameCopy) {
  // The format and chroma height are set before any picture is made, so that all of them get 32
  // chroma rows.
  vid_->yuv_format = sps_->chroma_format_idc = 2;
  vid_->chroma_height = 32;
  mode(2);
  make_dpb(4, 2);
  store(textured(0, 0, true, 10));
  StorablePicture* R = textured(4, 1, true, 90);
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i) {
      // A vector that is not zero, and a list picture with another base, make any motion
      // prediction differ from a plain copy of R.
      R->motion_records[j][i].mv[0] = Mv{6, -5};
      R->motion_records[j][i].ref_idx[0] = 0;
    }
  build_concealment_ref_lists(dpb(), P_SLICE, 1, 0);
  StorablePicture* P = lost();
  testing::internal::CaptureStdout();
  conceal_lost_frame(R, P, vid_);
  // The second call shows that the message is printed once only.
  conceal_lost_frame(R, P, vid_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ConcealMode 2 conceals 4:2:2 and 4:4:4 pictures by frame copy (shown once)\n");
  EXPECT_EQ(planes(P), planes(R));
  free_storable_picture_dec(P);
  free_storable_picture_dec(R);
}

}  // namespace
