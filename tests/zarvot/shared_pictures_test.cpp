// The encoder's deblocking on pictures the decoder decoded
// (tests/e2e/shared_pictures.sh): ZAR_SHARED_IN names the file zarpid's tests
// wrote. Each picture is loaded into the encoder's records and
// run_deblocking must give the decoder's deblocked picture. Skipped without
// the variable.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "global.h"
#include "loopFilter.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "slice.h"

namespace {

// Builds the value byte by byte, lowest byte first, so the host's byte order has no effect: 01 01
// 00 00 gives 257. A short read returns false and leaves *v as it was.
bool get(FILE* f, int* v) {
  uint8_t b[4];
  if (fread(b, 1, 4, f) != 4) return false;
  *v = (int)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24);
  return true;
}

// The decoder's macroblock types as the encoder's.
int16_t encoder_mb_type(int t) {
  // Only these three numbers differ between the two enumerations; every other type passes through
  // with its number unchanged.
  switch (t) {
    case 8: return MB_P8x8;
    case 12: return MB_SI4x4;
    case 15: return MB_DEPTH_INTRA_SKIP;
    default: return (int16_t)t;
  }
}

TEST(SharedPictures, DeblockingGivesTheDecodersPictures) {
  const char* in = getenv("ZAR_SHARED_IN");
  if (!in) GTEST_SKIP() << "ZAR_SHARED_IN not set";
  FILE* mbs_file = fopen(in, "rb");
  ASSERT_NE(mbs_file, nullptr);

  auto vid = std::make_unique<VideoParams>();
  auto sps = std::make_unique<SeqParamSet>();
  auto pps = std::make_unique<PicParamSet>();
  std::vector<std::unique_ptr<Slice>> slices;
  // One slice per slice_type 0..4, shared by all pictures. The vector holds owning pointers, so
  // the Slice addresses stored in macroblocks stay valid.
  for (int t = 0; t < 5; ++t) {
    slices.push_back(std::make_unique<Slice>());
    slices.back()->slice_type = (int16_t)t;
  }
  StorablePicture recon{};
  int pictures = 0, w;
  // A failed read of the width is the normal end of the file; a failed read anywhere later in a
  // picture fails the test.
  while (get(mbs_file, &w)) {
    int size = 0, mbaff = 0, format = 0, cb = 0, cr = 0, direct8x8 = 0;
    ASSERT_TRUE(get(mbs_file, &size) && get(mbs_file, &mbaff) && get(mbs_file, &format) &&
                get(mbs_file, &cb) && get(mbs_file, &cr) && get(mbs_file, &direct8x8));
    // The macroblock count must form whole rows, and the plane sizes below are worked out for
    // chroma formats 1 to 3 only.
    ASSERT_TRUE(w > 0 && size > 0 && size % w == 0 && format >= 1 && format <= 3);
    const int h = size / w;
    std::vector<Macroblock> mbs((size_t)size);
    for (int i = 0; i < size; ++i) {
      int v[14];
      for (int& x : v) ASSERT_TRUE(get(mbs_file, &x));
      Macroblock& mb = mbs[(size_t)i];
      mb.mb_addr = i;
      mb.mb_type = encoder_mb_type(v[0]);
      mb.is_intra_mb = (uint8_t)v[1];
      mb.qp = (int16_t)v[2];
      mb.chroma_qp[0] = (int16_t)v[3];
      mb.chroma_qp[1] = (int16_t)v[4];
      // Going through uint32_t keeps a value with bit 31 set from being sign-extended into the
      // upper half of the 64-bit mask.
      mb.coded_block_bits = (uint64_t)(uint32_t)v[5];
      mb.is_field_mb = (uint8_t)v[6];
      mb.luma_transform_size_8x8_flag = (uint8_t)v[7];
      mb.deblock_params[0] = (int8_t)v[8];
      mb.deblock_params[1] = (int8_t)v[9];
      mb.deblock_params[2] = (int8_t)v[10];
      mb.slice_nr = (int16_t)v[11];
      ASSERT_TRUE(v[12] >= 0 && v[12] < 5);
      mb.cur_slice = slices[(size_t)v[12]].get();
      mb.i16_mode = (uint8_t)v[13];
    }
    // Motion: references as numbered stand-in pointers, compared only.
    std::vector<MotionRecord> motion((size_t)(16 * size));
    for (MotionRecord& m : motion)
      for (int l = 0; l < 2; ++l) {
        int id, ref, x, y;
        ASSERT_TRUE(get(mbs_file, &id) && get(mbs_file, &ref) && get(mbs_file, &x) &&
                    get(mbs_file, &y));
        // Equal ids give equal pointers, which is all a comparison needs; id 0 gives the null
        // pointer.
        m.ref_pic[l] = reinterpret_cast<StorablePicture*>((uintptr_t)id * 64);
        m.ref_idx[l] = (int8_t)ref;
        m.mv[l] = Mv{(int16_t)x, (int16_t)y};
      }
    // Planes before and after the decoder's deblocking.
    const int width = 16 * w, height = 16 * h;
    // For 11 x 9 macroblocks in 4:2:0 the luma is 176 x 144 and each chroma plane 88 x 72, so a
    // frame holds 25344 + 2 * 6336 = 38016 samples.
    const int cw = format == 3 ? width : width / 2, ch = format == 1 ? height / 2 : height;
    const size_t frame_size = (size_t)(width * height + 2 * cw * ch);
    std::vector<imgpel> frame(frame_size), want(frame_size);
    // Reads one byte per sample, so the file layout relies on imgpel being one byte wide.
    ASSERT_EQ(fread(frame.data(), 1, frame_size, mbs_file), frame_size);
    ASSERT_EQ(fread(want.data(), 1, frame_size, mbs_file), frame_size);
    std::vector<imgpel*> luma_rows, cb_rows, cr_rows;
    for (int y = 0; y < height; ++y) luma_rows.push_back(&frame[(size_t)(y * width)]);
    for (int y = 0; y < ch; ++y) {
      cb_rows.push_back(&frame[(size_t)(width * height + y * cw)]);
      cr_rows.push_back(&frame[(size_t)(width * height + cw * ch + y * cw)]);
    }
    imgpel** chroma[2] = {cb_rows.data(), cr_rows.data()};
    std::vector<MotionRecord*> motion_rows;
    // Each macroblock has 4 x 4 motion records, so there are 4 * h rows of 4 * w records, stored
    // in raster order over the whole picture.
    for (int r = 0; r < 4 * h; ++r) motion_rows.push_back(&motion[(size_t)(r * 4 * w)]);
    recon.mv_info = motion_rows.data();

    vid->recon_picture = &recon;
    vid->mb_data = mbs.data();
    vid->PicWidthInMbs = w;
    vid->PicSizeInMbs = size;
    vid->colour_format = format;
    vid->structure = FRAME;
    vid->mb_aff_frame_flag = mbaff;
    sps->direct_8x8_inference_flag = direct8x8;
    pps->chroma_qp_index_offset = cb;
    pps->cr_qp_offset = cr;
    vid->active_sps = sps.get();
    vid->active_pps = pps.get();
    // The row pointers lead into frame, so the filter works in place and frame holds the result to
    // compare with want.
    run_deblocking(vid.get(), luma_rows.data(), chroma);
    for (size_t i = 0; i < frame_size; ++i)
      ASSERT_EQ(frame[i], want[i]) << "picture " << pictures << " sample " << i;
    ++pictures;
  }
  fclose(mbs_file);
  // Guards against passing on an empty input file, where the loop body would not run at all.
  EXPECT_GT(pictures, 0);
}

}  // namespace
