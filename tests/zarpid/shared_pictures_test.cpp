// Writes the macroblock data of decoded pictures for the encoder's deblocking
// check (tests/e2e/shared_pictures.sh): run with ZAR_SHARED_STREAM naming a
// stream and ZAR_SHARED_OUT a prefix, it decodes the stream without
// deblocking into <prefix>V0.0000.yuv and writes the filter inputs of every
// picture's macroblocks to <prefix>.mbs. Skipped without the variables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder.h"
#include "decoder_config.h"
#include "global.h"

namespace {

void put(FILE* f, int32_t v) {
  const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  fwrite(b, 1, 4, f);
}

// Per picture: width in macroblocks, macroblock count, MBAFF flag, chroma
// format, the two chroma QP offsets; per macroblock 14 values.
void write_picture(FILE* f, VideoParams* p_Vid) {
  const Slice* first = p_Vid->ppSliceList[0];
  put(f, p_Vid->PicWidthInMbs);
  put(f, p_Vid->PicSizeInMbs);
  put(f, first->MbaffFrameFlag);
  put(f, p_Vid->yuv_format);
  put(f, first->active_pps->chroma_qp_index_offset);
  put(f, first->active_pps->second_chroma_qp_index_offset);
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
}

TEST(SharedPictures, WriteMacroblockDataOfIntraPictures) {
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
  int pictures = 0, result;
  do {
    result = decode_next_frame(&holder);
    ASSERT_TRUE(result == 0 || result == 1) << "decoding error " << result;
    write_output_picture_list(holder.head, -1, -1, 0);
    if (p_Vid->decoded_mb_count == p_Vid->PicSizeInMbs && p_Vid->PicSizeInMbs > 0) {
      write_picture(f, p_Vid);
      ++pictures;
    }
  } while (result == 0);
  fclose(f);
  drain_decoder(&holder);
  write_output_picture_list(holder.head, -1, -1, 1);
  stop_decoder();
  EXPECT_GT(pictures, 0);
}

}  // namespace
