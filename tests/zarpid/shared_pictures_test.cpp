// Writes decoded pictures with their macroblock data for the encoder's
// deblocking check (tests/e2e/shared_pictures.sh): run with ZAR_SHARED_STREAM
// naming a stream and ZAR_SHARED_OUT a prefix, it decodes the stream into
// <prefix>V0.0000.yuv, deblocking each reference picture itself once it is
// decoded, and writes to <prefix>.mbs for each of them the filter inputs of
// its macroblocks, its motion, and its planes before and after deblocking.
// Skipped without the variables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder.h"
#include "decoder_config.h"
#include "global.h"
#include "image.h"
#include "loopfilter.h"

namespace {

void put(FILE* f, int32_t v) {
  const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  fwrite(b, 1, 4, f);
}

// Reference pictures as small numbers (0: none).
int picture_id(std::vector<const StorablePicture*>& seen, const StorablePicture* p) {
  if (!p) return 0;
  for (size_t i = 0; i < seen.size(); ++i)
    if (seen[i] == p) return (int)i + 1;
  seen.push_back(p);
  return (int)seen.size();
}

void put_planes(FILE* f, const StorablePicture* p, int width, int height, int cw, int ch) {
  for (int y = 0; y < height; ++y) fwrite(p->luma_plane[y], 1, (size_t)width, f);
  for (int c = 0; c < 2; ++c)
    for (int y = 0; y < ch; ++y) fwrite(p->chroma_planes[c][y], 1, (size_t)cw, f);
}

// Per picture: width in macroblocks, macroblock count, MBAFF flag, chroma
// format, the two chroma QP offsets, direct_8x8_inference_flag; per
// macroblock 14 values; per 4x4 block its motion (8 values); the planes
// before and after deblocking.
void write_picture(FILE* f, VideoParams* p_Vid, StorablePicture* p,
                   std::vector<const StorablePicture*>& seen) {
  const Slice* first = p_Vid->ppSliceList[0];
  const int w = p_Vid->PicWidthInMbs, h = p_Vid->PicSizeInMbs / w;
  put(f, w);
  put(f, p_Vid->PicSizeInMbs);
  put(f, first->MbaffFrameFlag);
  put(f, p_Vid->yuv_format);
  put(f, first->active_pps->chroma_qp_index_offset);
  put(f, first->active_pps->second_chroma_qp_index_offset);
  put(f, first->active_sps->direct_8x8_inference_flag);
  for (int i = 0; i < p_Vid->PicSizeInMbs; ++i) {
    const Macroblock& mb = p_Vid->mb_data[i];
    const int values[14] = {mb.mb_type,
                            mb.is_intra_mb,
                            mb.qp,
                            mb.qp_chroma[0],
                            mb.qp_chroma[1],
                            (int)(mb.coded_block_bits[0] & 0xFFFF),
                            mb.mb_field_decoding_flag,
                            mb.luma_transform_size_8x8_flag,
                            mb.deblock_idc,
                            mb.deblock_alpha_offset,
                            mb.deblock_beta_offset,
                            mb.slice_number,
                            mb.parent_slice ? mb.parent_slice->slice_type : I_SLICE,
                            mb.intra16x16_mode};
    for (int v : values) put(f, v);
  }
  for (int y = 0; y < 4 * h; ++y)
    for (int x = 0; x < 4 * w; ++x) {
      const MotionRecord& m = p->motion_records[y][x];
      for (int l = 0; l < 2; ++l) {
        put(f, m.ref_idx[l] >= 0 ? picture_id(seen, m.ref_pic[l]) : 0);
        put(f, m.ref_idx[l]);
        put(f, m.mv[l].mv_x);
        put(f, m.mv[l].mv_y);
      }
    }
  const int cw = p_Vid->yuv_format == 3 ? 16 * w : 8 * w;
  const int ch = p_Vid->yuv_format == 1 ? 8 * h : 16 * h;
  put_planes(f, p, 16 * w, 16 * h, cw, ch);
  deblock_decoded_picture(p_Vid, p);
  pad_picture_borders(p_Vid, p);
  put_planes(f, p, 16 * w, 16 * h, cw, ch);
}

// The frame just decoded when it went to the picture buffer (reference
// pictures), else null.
StorablePicture* stored_frame(VideoParams* p_Vid) {
  const DecodedPictureBuffer* dpb = p_Vid->layer_dpb[TEXTURE_LAYER];
  const Slice* first = p_Vid->ppSliceList[0];
  if (!dpb || !first || dpb->used_count == 0) return nullptr;
  StorablePicture* p = dpb->fs[dpb->used_count - 1]->frame;
  return p && p->marked_reference && p->frame_poc == first->frame_poc ? p : nullptr;
}

TEST(SharedPictures, WriteDecodedPicturesWithMacroblockData) {
  const char* stream = getenv("ZAR_SHARED_STREAM");
  const char* prefix = getenv("ZAR_SHARED_OUT");
  if (!stream || !prefix) GTEST_SKIP() << "ZAR_SHARED_STREAM and ZAR_SHARED_OUT not set";
  const std::string out_item = std::string("OutputFileForTexture=") + prefix;
  std::vector<std::string> args = {"zarpid", "-d", "null", "-p", "OutputRecYUVFile=1",
                                   "-p", out_item, "-i", stream};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  static InputParams params;
  init_decoder_params(&params, (int)argv.size(), argv.data());
  ASSERT_EQ(start_decoder(&params), 0);
  VideoParams* p_Vid = p_Dec->p_Vid;
  p_Vid->deblock_enable_mask = 0;
  FILE* f = fopen((std::string(prefix) + ".mbs").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  DecodedPicList holder = {nullptr, &params};
  std::vector<const StorablePicture*> seen;
  int pictures = 0, result;
  do {
    result = decode_next_frame(&holder);
    ASSERT_TRUE(result == 0 || result == 1) << "decoding error " << result;
    StorablePicture* p = stored_frame(p_Vid);
    if (p && p_Vid->decoded_mb_count == p_Vid->PicSizeInMbs) {
      write_picture(f, p_Vid, p, seen);
      ++pictures;
    }
    write_output_picture_list(holder.head, -1, -1, 0);
  } while (result == 0);
  fclose(f);
  drain_decoder(&holder);
  write_output_picture_list(holder.head, -1, -1, 1);
  stop_decoder();
  EXPECT_GT(pictures, 0);
}

}  // namespace
