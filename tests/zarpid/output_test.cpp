// Picture output: file names per layer and view, cropping, 4:0:0 chroma,
// sample width, the staging buffers, the camera log, and the fields written
// without entering the reference picture buffer.
#include "output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dpb_test_util.h"
#include "mbuffer.h"
#include "test_util.h"

namespace {

using ::testing::ExitedWithCode;
using Bytes = std::vector<uint8_t>;

// A path that cannot be opened gives an empty vector, just as a file of length 0 does. The size
// checks rely on this before the first picture is written; whether a file was created at all is
// asked with exists().
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Expected names lose a final ".yuv" and gain "V", the view number and ".0000.yuv". Just the last
// extension goes, so "out/dec.v2.yuv" with view 2 gives "out/dec.v2V2.0000.yuv", and the dot in
// the directory "/tmp/tmp.X" does not count as one. A path with no file name left, such as "out/"
// or "out/.yuv", must yield no name.
TEST(OutputFileName, Rules) {
  struct Case {
    const char* base;
    int view;
    const char* name;  // null: no file
  } cases[] = {
      {"dec.yuv", 0, "decV0.0000.yuv"},
      {"dec.yuv", 1, "decV1.0000.yuv"},
      {"depth", 0, "depthV0.0000.yuv"},
      {"out/dec.v2.yuv", 2, "out/dec.v2V2.0000.yuv"},
      {"dec", 1023, "decV1023.0000.yuv"},
      {"\"\"", 0, nullptr},
      {"", 0, nullptr},
      {"./rec", 0, "./recV0.0000.yuv"},
      {"/tmp/tmp.X/shared", 0, "/tmp/tmp.X/sharedV0.0000.yuv"},
      {"/tmp/tmp.X/dec.yuv", 1, "/tmp/tmp.X/decV1.0000.yuv"},
      {"../out", 0, "../outV0.0000.yuv"},
      {".yuv", 0, nullptr},
      {"out/.yuv", 0, nullptr},
      {"out/", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    char name[300];
    const bool made = compose_output_file_name(c.base, c.view, name, sizeof name);
    EXPECT_EQ(made, c.name != nullptr);
    // The buffer starts uninitialised, so it is compared only when a name was both made and
    // expected; a mismatch between the two has already failed above.
    if (made && c.name) {
      EXPECT_STREQ(name, c.name);
    }
  }
}

// Fixture that writes real files into a scratch directory made the working directory, so the
// relative names in the input parameters land there and can be read back. Descriptors stay open
// between pictures, which is how several pictures end up in one file.
class Output : public zartest::DpbTest {
 protected:
  void SetUp() override {
    DpbTest::SetUp();
    cwd_ = std::make_unique<zartest::ScopedCwd>(dir_.path());
    inp_->OutputRecYUVFile = 1;
    strcpy(inp_->OutputFileForTexture, "dec.yuv");
    strcpy(inp_->OutputFileForDepth, "depth");
    // In the H.264 VUI, 2 means unspecified matrix coefficients, while a zero left by
    // initialisation would mean GBR.
    sps_->vui_seq_parameters.matrix_coefficients = 2;
    // This is the grey that the tests expect in place of missing samples: the partner of a lone
    // field and the chroma planes added to 4:0:0 output.
    for (int c = 0; c < 3; ++c) vid_->dc_default_value[c] = 128;
    alloc_unpaired_field_buffer(vid_);
  }
  void TearDown() override {
    free_unpaired_field_buffer(vid_);
    // An entry of -1 stands for a file that is not open. Tests that close a descriptor themselves
    // must put -1 back, or it would be closed a second time here.
    for (int l = 0; l < NUM_LAYERS; ++l)
      for (int v = 0; v < MAX_NUM_VIEWS; ++v)
        if (vid_->out_files[l][v] != -1) close(vid_->out_files[l][v]);
    // The working directory is given up while dir_ still exists, since dir_ lives until the
    // fixture object is destroyed.
    cwd_.reset();
    DpbTest::TearDown();
  }

  // A picture whose luma sample (r, c) is luma_base + 8r + c and whose
  // chroma samples are 200 + 4r + c (Cb) and 100 + 4r + c (Cr).
  StorablePicture* patterned(int structure, int poc, int luma_base = 0, int view = 0) {
    StorablePicture* p = picture(structure, poc, 0, false, view);
    // The cast wraps sums that exceed the sample type: with 8-bit samples, row 31 and column 31
    // give 248 + 31 = 279, stored as 23. Expectations are therefore taken from the planes and not
    // computed again from the formula.
    for (int r = 0; r < p->luma_height; ++r)
      for (int c = 0; c < p->luma_width; ++c) p->luma_plane[r][c] = (imgpel)(luma_base + 8 * r + c);
    for (int k = 0; k < 2; ++k)
      if (p->chroma_planes[k])
        for (int r = 0; r < p->chroma_height; ++r)
          for (int c = 0; c < p->chroma_width; ++c)
            p->chroma_planes[k][r][c] = (imgpel)((k ? 100 : 200) + 4 * r + c);
    p->view_id = view;
    return p;
  }
  // Makes every following picture 4:0:0.
  void monochrome() {
    vid_->yuv_format = 0;
    vid_->chroma_width = vid_->chroma_height = 0;
    sps_->chroma_format_idc = 0;
  }
  // Writing leaves the picture with the caller, so it is freed here. Anything a test still needs
  // from the picture, such as its expected planes, has to be taken before this call.
  void write(StorablePicture* p) {
    write_out_picture_dec(vid_, p);
    free_storable_picture_dec(p);
  }
  std::string path(const char* name) const { return dir_.file(name); }
  // The next picture starts the texture file of view 0 anew.
  void reopen_texture_file() {
    // The reference makes the -1 go into the table itself. With the entry at -1 the next write
    // composes the name and opens the file again, which is also how a changed file name takes
    // effect.
    int& fd = vid_->out_files[TEXTURE_LAYER][0];
    if (fd != -1) close(fd);
    fd = -1;
  }
  Bytes texture_file() { return read_file(path("decV0.0000.yuv")); }

  zartest::ScratchDir dir_;
  std::unique_ptr<zartest::ScopedCwd> cwd_;
};

// The cropped planes of a patterned picture as written.
Bytes expected_planes(const StorablePicture* p, int cl, int cr, int ct, int cb, int ccl, int ccr,
                      int cct, int ccb) {
  // Planes follow each other as luma, Cb, Cr, row by row without padding. The chroma margins are
  // passed separately and in chroma samples, so the caller does the conversion from SPS units; a
  // 4:0:0 picture contributes luma alone.
  Bytes out;
  for (int r = ct; r < p->luma_height - cb; ++r)
    for (int c = cl; c < p->luma_width - cr; ++c) out.push_back(p->luma_plane[r][c]);
  for (int k = 0; k < 2; ++k)
    if (p->chroma_planes[k])
      for (int r = cct; r < p->chroma_height - ccb; ++r)
        for (int c = ccl; c < p->chroma_width - ccr; ++c) out.push_back(p->chroma_planes[k][r][c]);
  return out;
}

TEST_F(Output, OneFilePerLayerAndView) {
  two_views(false);
  write(patterned(FRAME, 0, 0, 0));
  write(patterned(FRAME, 0, 1, 1));
  StorablePicture* depth = patterned(FRAME, 0, 2, 0);
  depth->layer = DEPTH_LAYER;
  write(depth);
  write(patterned(FRAME, 2, 3, 0));
  // A 32x32 picture in 4:2:0 takes 1024 luma bytes and two planes of 256, so 1536. View 0 gets two
  // texture pictures and its file must hold 3072.
  const size_t frame = 32 * 32 * 3 / 2;
  EXPECT_EQ(read_file(path("decV0.0000.yuv")).size(), 2 * frame);
  EXPECT_EQ(read_file(path("decV1.0000.yuv")).size(), frame);
  EXPECT_EQ(read_file(path("depthV0.0000.yuv")).size(), frame);
  EXPECT_EQ(vid_->output_lists[DEPTH_LAYER]->state, 1);
  EXPECT_EQ(vid_->current_output_list, vid_->output_lists[TEXTURE_LAYER]);

  // A view the active subset SPS does not list is refused.
  StorablePicture* stray = patterned(FRAME, 0, 0, 5);
  // An exit status keeps only its low 8 bits, so exit code 500 is seen as 244. The call runs in a
  // child process, which is why this process still owns the stray picture and frees it afterwards.
  EXPECT_EXIT(write_out_picture_dec(vid_, stray), ExitedWithCode(500 & 255),
              "view_id 5: the view is not in the active subset SPS");
  free_storable_picture_dec(stray);
}

TEST_F(Output, NamesThatWriteNoFile) {
  strcpy(inp_->OutputFileForDepth, "\"\"");
  StorablePicture* depth = patterned(FRAME, 0);
  depth->layer = DEPTH_LAYER;
  write(depth);
  write(patterned(FRAME, 0));
  EXPECT_FALSE(exists(path("depthV0.0000.yuv")));
  EXPECT_EQ(vid_->out_files[DEPTH_LAYER][0], -1);
  EXPECT_TRUE(exists(path("decV0.0000.yuv")));

  strcpy(inp_->OutputFileForTexture, "./.yuv");
  // The new name is looked at only when no descriptor is open for the layer and view, so the old
  // file is closed and its entry reset first. "./.yuv" has nothing but an extension after its
  // directory, and the entry must stay -1.
  close(vid_->out_files[TEXTURE_LAYER][0]);
  vid_->out_files[TEXTURE_LAYER][0] = -1;
  write(patterned(FRAME, 2));
  EXPECT_EQ(vid_->out_files[TEXTURE_LAYER][0], -1);

  // Nothing at all without OutputRecYUVFile, nor for a non-existing frame.
  strcpy(inp_->OutputFileForTexture, "none.yuv");
  inp_->OutputRecYUVFile = 0;
  write(patterned(FRAME, 4));
  inp_->OutputRecYUVFile = 1;
  StorablePicture* gap = patterned(FRAME, 6);
  gap->non_existing = 1;
  write(gap);
  // The entry was still -1 for both pictures, so either of them would have created this file had
  // it been written.
  EXPECT_FALSE(exists(path("noneV0.0000.yuv")));
}

TEST_F(Output, UnopenableFileEndsTheRun) {
  strcpy(inp_->OutputFileForTexture, "missing-dir/dec.yuv");
  StorablePicture* p = patterned(FRAME, 0);
  EXPECT_EXIT(write_out_picture_dec(vid_, p), ExitedWithCode(500 & 255),
              "Error open file missing-dir/decV0.0000.yuv");
  free_storable_picture_dec(p);
}

// Offsets are scaled to samples before the comparison. In the first case right 2 and bottom 4
// remove 4 columns and 8 rows, leaving 28 x 24. In field coding the row unit doubles: top 1 and
// bottom 1 remove 4 luma rows each, 32 - 8 = 24, and 2 chroma rows each.
TEST_F(Output, Cropping) {
  struct Case {
    int frame_mbs_only;
    int left, right, top, bottom;  // the SPS offsets
    int luma_w, luma_h;            // written
  } cases[] = {
      {1, 0, 2, 0, 4, 28, 24},  // 4:2:0 frames: units 2 x 2
      {1, 1, 0, 3, 0, 30, 26},
      {0, 0, 0, 1, 1, 32, 24},  // field coding: rows in units of 4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top);
    sps_->frame_mbs_only_flag = c.frame_mbs_only;
    StorablePicture* p = patterned(FRAME, 0);
    p->frame_cropping_flag = 1;
    p->frame_crop_left_offset = c.left;
    p->frame_crop_right_offset = c.right;
    p->frame_crop_top_offset = c.top;
    p->frame_crop_bottom_offset = c.bottom;
    const int field = 2 - c.frame_mbs_only;
    const Bytes want =
        expected_planes(p, 2 * c.left, 2 * c.right, 2 * field * c.top, 2 * field * c.bottom, c.left,
                        c.right, field * c.top, field * c.bottom);
    ASSERT_EQ(want.size(), (size_t)c.luma_w * c.luma_h * 3 / 2);
    reopen_texture_file();
    write(p);
    EXPECT_EQ(texture_file(), want);
    const OutputPictureNode* node = vid_->output_lists[TEXTURE_LAYER];
    EXPECT_EQ(node->width, c.luma_w);
    EXPECT_EQ(node->height, c.luma_h);
    // State 0 releases the output node, so that the next case finds its own width and height in
    // the same list head.
    vid_->output_lists[TEXTURE_LAYER]->state = 0;
  }
}

// The coded height of 1088 loses 4 units of 2 rows and becomes 1080, with chroma going from 544 to
// 540. Content does not matter here, so the planes are not patterned.
TEST_F(Output, HighDefinitionCropToTenEighty) {
  vid_->width = 1920;
  vid_->height = 1088;
  vid_->chroma_width = 960;
  vid_->chroma_height = 544;
  StorablePicture* p = picture(FRAME, 0, 0, false);
  p->frame_cropping_flag = 1;
  p->frame_crop_bottom_offset = 4;
  write(p);
  EXPECT_EQ(texture_file().size(), (size_t)1920 * 1080 + 2 * 960 * 540);
}

TEST_F(Output, MonochromeGetsGreyChromaOnlyWhenAsked) {
  monochrome();
  const size_t luma = 32 * 32;
  for (int write_uv = 0; write_uv <= 1; ++write_uv) {
    SCOPED_TRACE(write_uv);
    inp_->WriteUV[DEPTH_LAYER] = write_uv;
    StorablePicture* p = patterned(FRAME, 0);
    p->layer = DEPTH_LAYER;
    ASSERT_EQ(p->chroma_planes[0], nullptr);
    // Each pass uses its own file name, and the descriptor is reset below so that the name is
    // taken up. Without WriteUV the file has 1024 bytes; with it, two planes of 256 bytes of value
    // 128 follow.
    strcpy(inp_->OutputFileForDepth, write_uv ? "grey" : "plain");
    int& fd = vid_->out_files[DEPTH_LAYER][0];
    if (fd != -1) close(fd);
    fd = -1;
    write(p);
    const Bytes f = read_file(path(write_uv ? "greyV0.0000.yuv" : "plainV0.0000.yuv"));
    ASSERT_EQ(f.size(), luma + (write_uv ? 2 * luma / 4 : 0));
    for (size_t i = luma; i < f.size(); ++i) ASSERT_EQ(f[i], 128) << i;
  }
  // With cropping the grey planes follow the written luma size.
  inp_->WriteUV[TEXTURE_LAYER] = 1;
  StorablePicture* p = patterned(FRAME, 0);
  p->frame_cropping_flag = 1;
  p->frame_crop_right_offset = 2;  // units of 1 in 4:0:0
  p->frame_crop_bottom_offset = 4;
  write(p);
  // Cropping leaves 30 x 28 luma samples, so each grey plane is 15 x 14 = 210 bytes and the file
  // has 840 + 420.
  EXPECT_EQ(texture_file().size(), (size_t)30 * 28 + 2 * (14 * 30 / 2));
}

TEST_F(Output, TwoByteSamplesHaveAZeroHighByte) {
  sps_->bit_depth_luma_minus8 = 1;
  StorablePicture* p = patterned(FRAME, 0);
  // The samples are collected before write(), which frees the picture. A luma depth of 9 bits is
  // enough to switch the file to two bytes per sample, low byte first.
  const Bytes samples = expected_planes(p, 0, 0, 0, 0, 0, 0, 0, 0);
  write(p);
  const Bytes f = texture_file();
  ASSERT_EQ(f.size(), 2 * samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(f[2 * i], samples[i]) << i;
    ASSERT_EQ(f[2 * i + 1], 0) << i;
  }
}

TEST_F(Output, StagingBufferFollowsThePictureSize) {
  write(patterned(FRAME, 0));
  OutputPictureNode* node = vid_->output_lists[TEXTURE_LAYER];
  const size_t small = node->buffer_size;
  EXPECT_EQ(small, (size_t)32 * 32 * 3 / 2);
  node->state = 0;  // the node is reused for the next picture
  vid_->width = vid_->height = 64;
  vid_->chroma_width = vid_->chroma_height = 32;
  StorablePicture* big = patterned(FRAME, 2);
  const Bytes want = expected_planes(big, 0, 0, 0, 0, 0, 0, 0, 0);
  write(big);
  // The same node must serve both pictures while its buffer grows from 1536 to 6144 bytes. The
  // file keeps the first picture, so the second one is compared from offset 1536 on.
  EXPECT_EQ(vid_->output_lists[TEXTURE_LAYER], node);
  EXPECT_EQ(node->buffer_size, (size_t)64 * 64 * 3 / 2);
  const Bytes f = texture_file();
  ASSERT_EQ(f.size(), small + want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), f.begin() + (long)small));
}

TEST_F(Output, CameraLogCountsHalvedOrderCounts) {
  vid_->camera_log = tmpfile();
  ASSERT_NE(vid_->camera_log, nullptr);
  inp_->OutputRecYUVFile = 1;
  for (int poc : {0, 1, 2, 4}) {
    StorablePicture* p = patterned(FRAME, poc);
    p->focal_length = 1.5;
    write(p);
  }
  StorablePicture* depth = patterned(FRAME, 6);
  depth->layer = DEPTH_LAYER;
  write(depth);  // no line for depth
  // The stream was last written to, and C requires a repositioning call before reading from it.
  // The four texture pictures with order counts 0, 1, 2 and 4 must give the frame numbers 0, 0, 1
  // and 2, found in the second column.
  rewind(vid_->camera_log);
  char line[200];
  std::vector<std::string> lines;
  while (fgets(line, sizeof line, vid_->camera_log)) lines.push_back(line);
  fclose(vid_->camera_log);
  vid_->camera_log = nullptr;
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "       0           0           0  1.50000          0.00000         0.00000          "
            "0.00000          0.00000        \n");
  int frames[4];
  for (int i = 0; i < 4; ++i) sscanf(lines[i].c_str(), "%*d %d", &frames[i]);
  EXPECT_EQ(frames[0], 0);
  EXPECT_EQ(frames[1], 0);
  EXPECT_EQ(frames[2], 1);
  EXPECT_EQ(frames[3], 2);
}

// ---------------------------------------------------------------- fields

class Fields : public Output {
 protected:
  void SetUp() override {
    Output::SetUp();
    sps_->frame_mbs_only_flag = 0;
  }
  // A field whose every luma sample is `value` (chroma 60).
  StorablePicture* field(int structure, int value, int poc = 0) {
    // Ownership of the field passes on to the output function it is handed to; the tests below
    // never free one themselves.
    StorablePicture* p = picture(structure, poc, 0, false);
    for (int r = 0; r < p->luma_height; ++r) memset(p->luma_plane[r], value, (size_t)p->luma_width);
    for (int k = 0; k < 2; ++k)
      for (int r = 0; r < p->chroma_height; ++r)
        memset(p->chroma_planes[k][r], 60, (size_t)p->chroma_width);
    return p;
  }
  // Luma rows of frame i of the texture file: the first sample of each row.
  std::vector<int> luma_rows(int i) {
    const Bytes f = texture_file();
    std::vector<int> rows;
    const size_t frame = 32 * 32 * 3 / 2;
    // A frame that is not completely in the file gives an empty vector instead of a read past its
    // end. One sample per row is enough because field() fills a row with a single value.
    for (int r = 0; r < 32 && (i + 1) * frame <= f.size(); ++r)
      rows.push_back(f[i * frame + 32 * r]);
    return rows;
  }
  static std::vector<int> alternating(int even, int odd) {
    std::vector<int> rows;
    for (int r = 0; r < 32; ++r) rows.push_back(r % 2 ? odd : even);
    return rows;
  }
  // Counts whole uncropped frames by integer division, so it is of no use once a cropped picture
  // has been written.
  size_t frames_written() { return texture_file().size() / (32 * 32 * 3 / 2); }
};

TEST_F(Fields, NonReferenceFieldsArePairedBeforeWriting) {
  // The first field waits in the unpaired store, with is_used 1 for a top field, and nothing
  // reaches the file. Its bottom partner completes the frame: top rows land on even lines, bottom
  // rows on odd ones, and the store must be empty again.
  output_non_reference_picture(vid_, field(TOP_FIELD, 100), -1);
  EXPECT_EQ(frames_written(), 0u);
  EXPECT_EQ(vid_->unpaired_field_store->is_used, 1);
  output_non_reference_picture(vid_, field(BOTTOM_FIELD, 50), -1);
  EXPECT_EQ(frames_written(), 1u);
  EXPECT_EQ(luma_rows(0), alternating(100, 50));
  const FrameStore* store = vid_->unpaired_field_store;
  EXPECT_EQ(store->is_used, 0);
  EXPECT_EQ(store->frame, nullptr);
  EXPECT_EQ(store->top_field, nullptr);
  EXPECT_EQ(store->bottom_field, nullptr);
}

TEST_F(Fields, LoneFieldsGetAGreyPartner) {
  // A second top field writes the first with a grey bottom field.
  output_non_reference_picture(vid_, field(TOP_FIELD, 100), -1);
  output_non_reference_picture(vid_, field(TOP_FIELD, 70), -1);
  ASSERT_EQ(frames_written(), 1u);
  EXPECT_EQ(luma_rows(0), alternating(100, 128));
  // A frame written directly first writes the waiting field.
  StorablePicture* frame = picture(FRAME, 4, 0, false);
  output_non_reference_picture(vid_, frame, -1);
  // The count goes from 1 to 3 because the frame pushes out the waiting field of value 70 before
  // it is written itself; this keeps output order.
  ASSERT_EQ(frames_written(), 3u);
  EXPECT_EQ(luma_rows(1), alternating(70, 128));
  EXPECT_EQ(luma_rows(2), alternating(0, 0));

  // A lone bottom field: the grey top field takes its cropping.
  StorablePicture* bottom = field(BOTTOM_FIELD, 90);
  bottom->frame_cropping_flag = 1;
  bottom->frame_crop_bottom_offset = 2;  // 8 frame rows in field coding
  output_non_reference_picture(vid_, bottom, -1);
  // No later picture pushes the bottom field out, so it is flushed by hand. With 24 rows left
  // after cropping, the picture adds 32 * 24 + 2 * 16 * 12 = 1152 bytes.
  flush_field_buffer(vid_, -1);
  const Bytes f = texture_file();
  const size_t frame_bytes = 32 * 32 * 3 / 2;
  ASSERT_EQ(f.size(), 3 * frame_bytes + 32 * 24 + 2 * 16 * 12);
  for (int r = 0; r < 24; ++r) EXPECT_EQ(f[3 * frame_bytes + 32 * r], r % 2 ? 90 : 128) << r;
  EXPECT_EQ(vid_->unpaired_field_store->is_used, 0);
}

TEST_F(Fields, FrameStoreWithOneFieldIsCompleted) {
  FrameStore* fs = alloc_frame_store_dec();
  fs->top_field = field(TOP_FIELD, 40);
  fs->is_used = 1;
  fs->view_id = 0;
  // is_used 1 says that only the top field is present. Output has to supply a grey bottom field
  // and the combined frame, after which is_used is 3; the store keeps all three pictures until it
  // is freed.
  output_frame_store(vid_, fs, -1);
  EXPECT_EQ(fs->is_used, 3);
  EXPECT_EQ(fs->is_output, 1);
  ASSERT_NE(fs->frame, nullptr);
  ASSERT_NE(fs->bottom_field, nullptr);
  EXPECT_EQ(luma_rows(0), alternating(40, 128));
  free_frame_store_dec(fs);
}

TEST_F(Fields, RecoveryFrameStartsTheOutput) {
  sps_->frame_mbs_only_flag = 1;
  vid_->stream_starts_without_idr = 1;
  // A store skipped before the first recovery frame is still marked as output, though no file is
  // made. Once a recovery frame has come, ordinary frames are written too, so two of the three
  // calls leave a frame.
  auto store_with = [&](int recovery) {
    FrameStore* fs = alloc_frame_store_dec();
    fs->frame = picture(FRAME, 0, 0, false);
    fs->is_used = 3;
    fs->is_recovery_frame = recovery;
    output_frame_store(vid_, fs, -1);
    EXPECT_EQ(fs->is_output, 1);
    free_frame_store_dec(fs);
  };
  store_with(0);
  EXPECT_FALSE(exists(path("decV0.0000.yuv")));
  store_with(1);
  store_with(0);
  EXPECT_EQ(frames_written(), 2u);
}

TEST_F(Fields, FullFlushWritesTheWaitingField) {
  make_dpb(2, 1);
  output_non_reference_picture(vid_, field(TOP_FIELD, 30), -1);
  // Flushing a single view must not touch the waiting field; only a flush with view -1 completes
  // it with grey and writes it.
  flush_dpb_frames(dpb(), 0);  // one view: the field stays
  EXPECT_EQ(frames_written(), 0u);
  flush_dpb_frames(dpb(), -1);
  EXPECT_EQ(frames_written(), 1u);
  EXPECT_EQ(luma_rows(0), alternating(30, 128));
}

}  // namespace
