// Reconstruction output: cropping, 4:0:0 with filled chroma, RGB plane order,
// two-byte samples, the depth maximum filter (on a copy), placeholders, the
// pairing of fields output one at a time, and short writes.
#include "output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ::testing::ExitedWithCode;
using Bytes = std::vector<byte>;

// Holds the decoder state that the output functions reach through vid. vid points at inp and cof
// inside the same object, so a Component must be passed by reference; a copy would still point
// into the original.
struct Component {
  InputParams inp{};
  VideoParams vid{};
  CodingOrderFrame cof{};
  Component() {
    vid.p_Inp = &inp;
    vid.coding_order_frame = &cof;
    vid.colour_format = YUV420;
    vid.BitDepthY = vid.BitDepthC = 8;
    vid.chroma_pad_x = 16;
    vid.chroma_pad_y = 9;
    vid.MbWidthC = vid.MbHeightC = 8;
    inp.NumOfViews = 1;
  }
  // A field still waiting for its partner when a test ends is released here, while vid and the
  // structures it points at are still alive.
  ~Component() { free_unpaired_field_store(&vid); }

  // A picture whose sample values tell plane, row and column apart.
  StorablePicture *make(int structure, int w, int h, int wc, int hc, int poc = 0) {
    StorablePicture *p = alloc_storable_picture(&vid, structure, w, h, wc, hc);
    // The chroma format follows from the plane sizes: equal widths give 3 (4:4:4), equal heights
    // only give 2 (4:2:2), otherwise 1 (4:2:0), and zero chroma width gives 0. A 16 x 16 picture
    // with 8 x 8 chroma gets 1.
    p->chroma_format_idc = wc ? (wc == w ? 3 : (hc == h ? 2 : 1)) : 0;
    p->frame_mbs_only_flag = 1;
    p->poc = p->frame_poc = poc;
    // At 16 x 16 luma runs from 0 to 255 without repeats, so a sample in the wrong place shows up.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) p->imgY[y][x] = (imgpel)(y * 16 + x);
    // With 8 x 8 chroma the first plane holds 100 to 135 and the second 150 to 185, so swapped
    // planes cannot compare equal. The imgUV test covers pictures allocated without chroma.
    for (int k = 0; k < 2 && p->imgUV; ++k)
      for (int y = 0; y < hc; ++y)
        for (int x = 0; x < wc; ++x) p->imgUV[k][y][x] = (imgpel)(100 + 50 * k + y * 4 + x);
    return p;
  }
};

struct TempFile {
  char path[64] = "/tmp/zarvot_output_XXXXXX";
  int fd;
  // mkstemp replaces the XXXXXX in place, which is why path is a writable array and not a pointer
  // to a literal.
  TempFile() { fd = mkstemp(path); }
  ~TempFile() {
    close(fd);
    unlink(path);
  }
  // Reads through a separate stream opened by path, so the write position of fd stays put and a
  // test can look at the file between two outputs.
  Bytes contents() const {
    Bytes out;
    FILE *f = fopen(path, "rb");
    if (!f) return out;
    // Must be an int: in a byte, a sample of 255 could not be told from EOF.
    int c;
    while ((c = fgetc(f)) != EOF) out.push_back((byte)c);
    fclose(f);
    return out;
  }
};

PictureFormat yuv_format(int bytes = 1) {
  PictureFormat f{};
  f.colour_format = 1;
  f.pic_unit_size_shift3 = bytes;
  return f;
}

// The plane as make() filled it, cropped.
Bytes plane_bytes(int base, int step_y, int w, int h, int left, int right, int top, int bottom) {
  // Takes the uncropped width and height and the samples to drop on each side. For base 0, step 16
  // and left = top = 2 the first byte is 2 * 16 + 2 = 34.
  Bytes out;
  for (int y = top; y < h - bottom; ++y)
    for (int x = left; x < w - right; ++x) out.push_back((byte)(base + y * step_y + x));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// ---------------------------------------------------------------------------
// One picture
// ---------------------------------------------------------------------------

struct CropCase {
  // Offsets are in the units of the cropping fields, the expected crops in samples. In 4:2:0 one
  // unit is two luma columns or two luma rows, and the row unit doubles when frame_mbs_only is 0:
  // a bottom offset of 2 then removes 2 * 2 * 2 = 8 luma and 4 chroma rows, the same as an offset
  // of 4 with the flag set.
  const char *name;
  int frame_mbs_only;
  int offsets[4];  // left, right, top, bottom
  int luma[4];     // the crops in samples
  int chroma[4];
};

class CropTest : public ::testing::TestWithParam<CropCase> {};

TEST_P(CropTest, CropsFollowTheChromaFormatAndTheFrameStructure) {
  const CropCase &c = GetParam();
  Component comp;
  TempFile file;
  StorablePicture *p = comp.make(FRAME, 16, 16, 8, 8);
  p->frame_mbs_only_flag = c.frame_mbs_only;
  p->frame_cropping_flag = 1;
  p->frame_crop_left_offset = c.offsets[0];
  p->frame_crop_right_offset = c.offsets[1];
  p->frame_crop_top_offset = c.offsets[2];
  p->frame_crop_bottom_offset = c.offsets[3];
  PictureFormat f = yuv_format();
  write_out_picture(p, &f, file.fd);
  const int *l = c.luma;
  const int *ch = c.chroma;
  EXPECT_EQ(file.contents(), concat({plane_bytes(0, 16, 16, 16, l[0], l[1], l[2], l[3]),
                                     plane_bytes(100, 4, 8, 8, ch[0], ch[1], ch[2], ch[3]),
                                     plane_bytes(150, 4, 8, 8, ch[0], ch[1], ch[2], ch[3])}));
  release_storable_picture(&comp.vid, p);
}

INSTANTIATE_TEST_SUITE_P(
    Output, CropTest,
    ::testing::Values(CropCase{"FrameBottom4", 1, {0, 0, 0, 4}, {0, 0, 0, 8}, {0, 0, 0, 4}},
                      CropCase{"FieldsDoubleTheRows", 0, {0, 0, 0, 2}, {0, 0, 0, 8}, {0, 0, 0, 4}},
                      CropCase{"AllSides", 1, {1, 2, 1, 1}, {2, 4, 2, 2}, {1, 2, 1, 1}}),
    [](const ::testing::TestParamInfo<CropCase> &info) { return std::string(info.param.name); });

TEST(OutputTest, Yuv400WithForceYuv400AddsTwoGreyPlanesOfTheSourceLayout) {
  Component comp;
  comp.vid.colour_format = YUV400;
  // Without force the file holds only the 16 * 12 = 192 luma bytes; with it, two planes of 48
  // bytes with value 128 follow. Each pass needs its own file because output accumulates.
  for (int force : {0, 1}) {
    TempFile file;
    StorablePicture *p = comp.make(FRAME, 16, 16, 8, 8);
    // make() derived 1 from the 8 x 8 chroma size passed in, so the format has to be set back to
    // 4:0:0 by hand.
    p->chroma_format_idc = 0;
    p->force_yuv400 = force;
    p->frame_cropping_flag = 1;
    p->frame_crop_bottom_offset = 4;  // 4:0:0: luma rows
    PictureFormat f = yuv_format();
    write_out_picture(p, &f, file.fd);
    Bytes want = plane_bytes(0, 16, 16, 16, 0, 0, 0, 4);
    if (force) want.resize(want.size() + 2 * 8 * 6, 128);  // 8 x (16 - 4) / 2 each
    EXPECT_EQ(file.contents(), want) << force;
    release_storable_picture(&comp.vid, p);
  }
}

TEST(OutputTest, RgbOutputWritesRThenGThenB) {
  Component comp;
  TempFile file;
  // Equal plane sizes make this 4:4:4. The expected order is the second chroma plane, luma, then
  // the first chroma plane, which shows that R is kept in imgUV[1], G in imgY and B in imgUV[0].
  StorablePicture *p = comp.make(FRAME, 4, 4, 4, 4);
  PictureFormat f = yuv_format();
  f.colour_format = 3;
  f.colour_model = 1;
  write_out_picture(p, &f, file.fd);
  EXPECT_EQ(file.contents(),
            concat({plane_bytes(150, 4, 4, 4, 0, 0, 0, 0), plane_bytes(0, 16, 4, 4, 0, 0, 0, 0),
                    plane_bytes(100, 4, 4, 4, 0, 0, 0, 0)}));
  release_storable_picture(&comp.vid, p);
}

TEST(OutputTest, TwoByteSamplesCarryTheValueInTheLowByte) {
  Component comp;
  TempFile file;
  StorablePicture *p = comp.make(FRAME, 16, 16, 8, 8);
  PictureFormat f = yuv_format(2);
  write_out_picture(p, &f, file.fd);
  const Bytes out = file.contents();
  ASSERT_EQ(out.size(), 2u * (256 + 2 * 64));
  // Sample 17 is row 1, column 1 of a 16-wide plane and has the value 17. It occupies bytes 34 and
  // 35, low byte first.
  EXPECT_EQ(out[2 * 17], p->imgY[1][1]);
  EXPECT_EQ(out[2 * 17 + 1], 0);
  EXPECT_EQ(out[2 * 256], p->imgUV[0][0][0]);
  release_storable_picture(&comp.vid, p);
}

TEST(OutputTest, DepthIsWrittenThroughTheMaximumFilterAndTheStoredPictureStays) {
  Component comp;
  comp.vid.is_depth = 1;
  TempFile file;
  StorablePicture *p = comp.make(FRAME, 16, 16, 8, 8);
  p->is_depth = 1;
  // memset counts bytes, so filling a row with 16 relies on imgpel being one byte wide.
  for (int y = 0; y < 16; ++y) memset(p->imgY[y], 10, 16);
  p->imgY[0][0] = 200;  // one bright sample in the corner
  p->imgY[8][8] = 90;
  PictureFormat f = yuv_format();
  write_out_picture(p, &f, file.fd);
  const Bytes out = file.contents();
  ASSERT_EQ(out.size(), 256u + 128u);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      // Each output sample is the maximum of its 3 x 3 neighbourhood, so the sample at (8, 8)
      // grows to rows and columns 7 to 9, while the one in the corner can only grow to a 2 x 2
      // block.
      int want = 10;
      if (y <= 1 && x <= 1)
        want = 200;
      else if (y >= 7 && y <= 9 && x >= 7 && x <= 9)
        want = 90;
      ASSERT_EQ(out[y * 16 + x], want) << x << "," << y;
    }
  // Both positions were raised in the file, to 200 and 90, so finding 10 here proves that the
  // filter did not work in place.
  EXPECT_EQ(p->imgY[0][1], 10);  // the reference picture is not changed
  EXPECT_EQ(p->imgY[7][7], 10);
  release_storable_picture(&comp.vid, p);
}

TEST(OutputTest, PlaceholderOrNoFileWritesNothing) {
  Component comp;
  TempFile file;
  StorablePicture *p = comp.make(FRAME, 16, 16, 8, 8);
  PictureFormat f = yuv_format();
  // A descriptor of -1 must make the call return quietly; the file check below can only catch
  // output from the second call, which has a real descriptor.
  write_out_picture(p, &f, -1);
  p->non_existing = 1;
  write_out_picture(p, &f, file.fd);
  EXPECT_TRUE(file.contents().empty());
  release_storable_picture(&comp.vid, p);
}

TEST(OutputDeathTest, ShortWriteEndsTheRun) {
  Component comp;
  StorablePicture *p = comp.make(FRAME, 16, 16, 8, 8);
  PictureFormat f = yuv_format();
  // Every write to /dev/full fails for lack of space, which triggers the error path without
  // filling a disk.
  const int full = open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  // The statement runs in a child process, so the picture and descriptor stay usable here
  // afterwards. An exit status keeps only the low 8 bits, so 500 is seen as 244.
  EXPECT_EXIT(write_out_picture(p, &f, full), ExitedWithCode(500 & 255),
              "write_out_picture: error writing to YUV output file\\.");
  f.colour_format = 3;
  f.colour_model = 1;
  StorablePicture *rgb = comp.make(FRAME, 16, 16, 16, 16);
  EXPECT_EXIT(write_out_picture(rgb, &f, full), ExitedWithCode(500 & 255),
              "write_out_picture: error writing to RGB output file\\.");
  close(full);
  release_storable_picture(&comp.vid, p);
  release_storable_picture(&comp.vid, rgb);
}

// ---------------------------------------------------------------------------
// Field pairing
// ---------------------------------------------------------------------------

// A field of 16 x 8 luma samples (4:2:0), all of one value.
StorablePicture *flat_field(Component &comp, int structure, int luma, int chroma) {
  StorablePicture *f = comp.make(structure, 16, 8, 8, 4);
  // Overrides the 1 set by make(), so that cropping offsets count rows in the doubled units of
  // field coding.
  f->frame_mbs_only_flag = 0;
  for (int y = 0; y < 8; ++y) memset(f->imgY[y], luma, 16);
  for (int k = 0; k < 2; ++k)
    for (int y = 0; y < 4; ++y) memset(f->imgUV[k][y], chroma, 8);
  return f;
}

// A frame of two fields, interleaved: (top luma, bottom luma, top chroma,
// bottom chroma).
Bytes interleaved_frame(int top, int bottom, int top_c, int bottom_c) {
  Bytes out;
  // Even rows come from the top field and odd rows from the bottom one. The result is 256 luma
  // bytes plus two chroma planes of 64, 384 in all.
  for (int y = 0; y < 16; ++y) out.insert(out.end(), 16, (byte)(y % 2 ? bottom : top));
  for (int k = 0; k < 2; ++k)
    for (int y = 0; y < 8; ++y) out.insert(out.end(), 8, (byte)(y % 2 ? bottom_c : top_c));
  return out;
}

TEST(FieldPairingTest, FieldsOfOnePairAreWrittenAsOneFrame) {
  Component comp;
  TempFile file;
  PictureFormat f = yuv_format();
  // The picture is handed over for good: unlike after write_out_picture, the test does not release
  // it. A first field only waits, so the file is still empty.
  output_picture_directly(&comp.vid, flat_field(comp, TOP_FIELD, 20, 30), &f, file.fd);
  EXPECT_TRUE(file.contents().empty());
  output_picture_directly(&comp.vid, flat_field(comp, BOTTOM_FIELD, 40, 50), &f, file.fd);
  EXPECT_EQ(file.contents(), interleaved_frame(20, 40, 30, 50));
  EXPECT_EQ(comp.vid.unpaired_field_store->is_used, 0);
}

TEST(FieldPairingTest, AFieldWithoutPartnerIsCompletedWithMidGrey) {
  Component comp;
  TempFile file;
  PictureFormat f = yuv_format();
  // A top field followed by a frame: the top field goes first, its bottom grey.
  output_picture_directly(&comp.vid, flat_field(comp, TOP_FIELD, 20, 30), &f, file.fd);
  StorablePicture *frame = comp.make(FRAME, 16, 16, 8, 8);
  output_picture_directly(&comp.vid, frame, &f, file.fd);
  // Two bottom fields in a row: the first is flushed with a grey top.
  output_picture_directly(&comp.vid, flat_field(comp, BOTTOM_FIELD, 60, 70), &f, file.fd);
  // This second bottom field cannot pair with the first, so it pushes that one out and takes its
  // place. It would stay unwritten without the explicit flush that follows.
  output_picture_directly(&comp.vid, flat_field(comp, BOTTOM_FIELD, 80, 90), &f, file.fd);
  flush_unpaired_field(&comp.vid, &f, file.fd);
  EXPECT_EQ(file.contents(),
            concat({interleaved_frame(20, 128, 30, 128), plane_bytes(0, 16, 16, 16, 0, 0, 0, 0),
                    plane_bytes(100, 4, 8, 8, 0, 0, 0, 0), plane_bytes(150, 4, 8, 8, 0, 0, 0, 0),
                    interleaved_frame(128, 60, 128, 70), interleaved_frame(128, 80, 128, 90)}));
  flush_unpaired_field(&comp.vid, &f, file.fd);  // nothing waits any more
  EXPECT_EQ(file.contents().size(), 4u * 384u);
}

TEST(FieldPairingTest, StoredFrameStoreWithOneFieldIsCompleted) {
  Component comp;
  TempFile file;
  PictureFormat f = yuv_format();
  FrameStore *fs = alloc_frame_store();
  fs->bottom_field = flat_field(comp, BOTTOM_FIELD, 40, 50);
  fs->bottom_field->frame_cropping_flag = 1;
  fs->bottom_field->frame_crop_bottom_offset = 1;  // two luma rows with field coding
  // is_used works as a bit mask here: 2 means only the bottom field is present, and it becomes 3
  // once the missing top field has been filled in.
  fs->is_used = 2;
  output_stored_frame(&comp.vid, fs, &f, file.fd);
  EXPECT_EQ(fs->is_output, 1);
  EXPECT_EQ(fs->is_used, 3);
  Bytes want = interleaved_frame(128, 40, 128, 50);
  // One cropping unit removes 2 * 2 * 1 = 4 luma rows and 2 chroma rows, leaving 192 luma bytes
  // and 6 * 8 = 48 bytes per chroma plane. The crop set on the bottom field therefore has to reach
  // the combined frame.
  Bytes cropped(want.begin(),
                want.begin() + 16 * 12);  // 4 luma rows, 2 chroma rows cropped
  for (int k = 0; k < 2; ++k)
    cropped.insert(cropped.end(), want.begin() + 256 + 64 * k, want.begin() + 256 + 64 * k + 48);
  EXPECT_EQ(file.contents(), cropped);
  free_frame_store(&comp.vid, fs);
}

TEST(FieldPairingTest, OutOfOrderPictureDropsTheWaitingField) {
  Component comp;
  TempFile file;
  PictureFormat f = yuv_format();
  output_picture_directly(&comp.vid, flat_field(comp, TOP_FIELD, 20, 30), &f, file.fd);
  ::testing::internal::CaptureStdout();
  output_out_of_order_picture(&comp.vid, comp.make(FRAME, 16, 16, 8, 8), &f, file.fd);
  StorablePicture *odd = comp.make(FRAME, 16, 16, 8, 8);
  // Changed only after allocation, so the picture is built as a normal frame and just the output
  // step meets the unknown structure. It prints a message and writes nothing.
  odd->structure = 7;
  output_picture_directly(&comp.vid, odd, &f, file.fd);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Warning!!! Frame can't fit in DPB. Displayed out of "
            "sequence.\ninvalid picture type\n");
  EXPECT_EQ(file.contents().size(), 384u);  // only the frame
}

TEST(FieldPairingTest, FillMissingFieldUsesTheMidValues) {
  Component comp;
  StorablePicture *p = comp.make(BOTTOM_FIELD, 16, 8, 8, 4);
  fill_missing_field(&comp.vid, p);
  // The last sample of each plane is checked, so a fill that stops early is noticed. make() had
  // left 127 and 169 there; 128 is the middle of the 8-bit range.
  EXPECT_EQ(p->imgY[7][15], 128);
  EXPECT_EQ(p->imgUV[1][3][7], 128);
  release_storable_picture(&comp.vid, p);
}

}  // namespace
