#include "loopfilter.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "deblock.h"
#include "fatal.h"
#include "global.h"
#include "mb_decode_inter.h"
#include "exit_codes.h"

namespace {

// The shared filter's records of the picture being deblocked; sized to the
// largest picture seen.
std::vector<DeblockMb> mb_records;
int mbaff_set = 0;
// Records filled as their macroblocks are closed (the Macroblock still in
// the cache) carry the number of the picture being decoded; the pass before
// filtering fills every other record. Pictures of macroblock pairs or of
// separate colour planes are all filled by that pass.
std::vector<uint32_t> record_stamps;
uint32_t picture_stamp = 0;
bool records_at_close = false;

uint8_t kind_of(const Macroblock& mb) {
  switch (mb.mb_type) {
    case SKIP_OR_DIRECT:
      return mb.vsp_skip_flag ? DBK_VSP : DBK_COPY;
    case INTER16x16:
      return DBK_16x16;
    case INTER16x8:
      return DBK_16x8;
    case INTER8x16:
      return DBK_8x16;
    case INTRA4x4:
      return DBK_I4x4;
    case INTRA8x8:
      return DBK_I8x8;
    case I16MB:
      return DBK_I16x16;
    case PCM_MB:
      return DBK_IPCM;
    case DEPTH_INTRA_SKIP:
      return DBK_DEPTH_INTRA_SKIP;
    case SI_MB:
      return DBK_INTRA_OTHER;
    default:
      return mb.is_intra_mb ? DBK_INTRA_OTHER : DBK_8x8;
  }
}

// Bit 0: a 4x4 block, bit 1: an 8x8 block (its top-left 4x4 entry) predicted DC.
uint8_t depth_dc_of(VideoParams* p_Vid, const Macroblock& mb) {
  byte** modes = p_Vid->intra_pred_modes;
  if (!modes || (mb.mb_type != INTRA4x4 && mb.mb_type != INTRA8x8)) return 0;
  uint8_t dc = 0;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      if (modes[mb.block_y + j][mb.block_x + i] == 2) {
        dc |= 1;
        if (!(i & 1) && !(j & 1)) dc |= 2;
      }
  return dc;
}

void convert_mb(VideoParams* p_Vid, const Macroblock& mb, bool depth,
                DeblockMb* out) {
  const Slice* s = mb.parent_slice;
  out->slice_id = mb.slice_number;
  out->coded = (uint32_t)(mb.coded_block_bits[0] & 0xFFFF);
  out->kind = kind_of(mb);
  out->intra = mb.is_intra_mb ? 1 : 0;
  out->slice_type = (uint8_t)(s ? s->slice_type : I_SLICE);
  out->field = mb.mb_field_decoding_flag ? 1 : 0;
  out->transform_8x8 = mb.luma_transform_size_8x8_flag ? 1 : 0;
  out->disable_idc = (uint8_t)mb.deblock_idc;
  out->alpha_offset = (int8_t)mb.deblock_alpha_offset;
  out->beta_offset = (int8_t)mb.deblock_beta_offset;
  out->i16_mode = (uint8_t)mb.intra16x16_mode;
  out->depth_dc = depth ? depth_dc_of(p_Vid, mb) : 0;
  out->qp = (int8_t)mb.qp;
  out->qpc[0] = (int8_t)mb.qp_chroma[0];
  out->qpc[1] = (int8_t)mb.qp_chroma[1];
}

// Rows of a plane as one base and stride; false when they are not evenly spaced.
bool plane_layout(imgpel** rows, int height, imgpel** base, ptrdiff_t* stride) {
  if (!rows || height < 2) return false;
  *base = rows[0];
  *stride = rows[1] - rows[0];
  return rows[height - 1] - rows[0] == (ptrdiff_t)(height - 1) * *stride;
}

void bad_layout(const char* what) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "deblock_decoded_mb_range: %s rows of the picture are not evenly spaced", what);
  fatal_error(fatal_message_buffer, EXIT_STOPPED);
}

}  // namespace

void link_deblock_neighbours(VideoParams* p_Vid) {
  Macroblock* mbs = p_Vid->mb_data;
  const int w = p_Vid->PicWidthInMbs;
  const int size = p_Vid->PicSizeInMbs;
  if (!mbs || w <= 0) return;
  // Only this function writes the links, always for a whole array: when the
  // last macroblock below the first row is linked for width w, an earlier
  // pass linked every macroblock up to it for w, and nothing is written again.
  const int last = size - 1;
  if (last >= w && mbs[last].deblock_upper_mb == &mbs[last - w] &&
      mbs[last].deblock_left_mb == (last % w ? &mbs[last - 1] : nullptr))
    return;
  for (int i = 0; i < size; ++i) {
    mbs[i].deblock_upper_mb = i >= w ? &mbs[i - w] : nullptr;
    mbs[i].deblock_left_mb = i % w ? &mbs[i - 1] : nullptr;
  }
}

void init_deblocking_dec(VideoParams* p_Vid, int mbaff) {
  // Selecting a plane makes it the current picture: only a picture set up
  // with separate planes has them.
  if (p_Vid->separate_colour_plane_flag && p_Vid->dec_picture_JV[0]) {
    for (int plane = 0; plane < 3; ++plane) {
      select_colour_plane_dec(p_Vid, plane, nullptr);
      link_deblock_neighbours(p_Vid);
    }
    select_colour_plane_dec(p_Vid, 0, nullptr);
  } else {
    link_deblock_neighbours(p_Vid);
  }
  mbaff_set = mbaff ? 1 : 0;

  if (++picture_stamp == 0) {
    std::fill(record_stamps.begin(), record_stamps.end(), 0u);
    picture_stamp = 1;
  }
  const int size = p_Vid->FrameSizeInMbs > p_Vid->PicSizeInMbs ? p_Vid->FrameSizeInMbs
                                                               : p_Vid->PicSizeInMbs;
  if (size > 0 && (int)mb_records.size() < size) {
    mb_records.resize((size_t)size);
    record_stamps.resize((size_t)size, 0u);
  }
  records_at_close = !mbaff && !p_Vid->separate_colour_plane_flag;
}

void release_deblocking_records() {
  std::vector<DeblockMb>().swap(mb_records);
  std::vector<uint32_t>().swap(record_stamps);
  picture_stamp = 0;
  records_at_close = false;
}

void record_mb_for_deblocking(VideoParams* p_Vid, const Macroblock& mb, bool depth) {
  if (!records_at_close || mb.mb_addr < 0 || (size_t)mb.mb_addr >= record_stamps.size()) return;
  convert_mb(p_Vid, mb, depth, &mb_records[(size_t)mb.mb_addr]);
  record_stamps[(size_t)mb.mb_addr] = picture_stamp;
}

void deblock_decoded_mb_range(VideoParams* p_Vid, StorablePicture* picture, int first, int end) {
  Macroblock* mbs = p_Vid->mb_data;
  if (!picture || !mbs || !picture->luma_plane) return;
  const int w = p_Vid->PicWidthInMbs;
  const int size = p_Vid->PicSizeInMbs;
  if (w <= 0 || size <= 0 || size % w) return;
  // A picture set up under another size (a damaged stream switched parameter
  // sets before the picture was finished) cannot be filtered with this one.
  if (picture->PicSizeInMbs != size || picture->luma_width != 16 * w) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "picture of %d macroblocks of width %d filtered as %d macroblocks of width %d",
             picture->PicSizeInMbs, picture->luma_width / 16, size, w);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  if (end > size) end = size;
  if (first < 0) first = 0;
  if (first >= end) return;

  DeblockPicture pic = {};
  const bool separate = p_Vid->separate_colour_plane_flag != 0;
  pic.chroma_format = separate ? 0 : p_Vid->yuv_format;
  const int height_mbs = size / w;
  if (!plane_layout(picture->luma_plane, 16 * height_mbs, &pic.base[0], &pic.stride[0]))
    bad_layout("luma");
  if (pic.chroma_format) {
    const int ch = pic.chroma_format == 1 ? 8 : 16;
    for (int c = 0; c < 2; ++c)
      if (!plane_layout(picture->chroma_planes[c], ch * height_mbs, &pic.base[1 + c],
                        &pic.stride[1 + c]))
        bad_layout("chroma");
  }
  pic.width_mbs = w;
  pic.height_mbs = height_mbs;
  pic.field_picture = picture->structure != FRAME;
  // Macroblock pairs need an even number of rows: a picture of another
  // number (a damaged stream's, finished after another picture set the flag)
  // is filtered without pairs.
  pic.mbaff = mbaff_set && picture->structure == FRAME && height_mbs % 2 == 0;
  pic.is_depth = picture->layer == DEPTH_LAYER;
  pic.direct_8x8_inference =
      p_Vid->active_sps ? p_Vid->active_sps->direct_8x8_inference_flag : 1;
  pic.motion = picture->motion_records;
  if (!pic.motion) return;

  if ((int)mb_records.size() < size) {
    mb_records.resize((size_t)size);
    record_stamps.resize((size_t)size, 0u);
  }
  const int from = first - 2 * w - 2 > 0 ? first - 2 * w - 2 : 0;
  // Records from the closing of this picture's macroblocks stand only for
  // the picture those were decoded into.
  const bool closed_here = records_at_close && !pic.mbaff && picture == p_Vid->dec_picture;
  for (int i = from; i < end; ++i)
    if (!closed_here || record_stamps[(size_t)i] != picture_stamp)
      convert_mb(p_Vid, mbs[i], pic.is_depth != 0, &mb_records[(size_t)i]);
  pic.mbs = mb_records.data();

  // The shared filter works on the records alone: the macroblocks' own
  // neighbour look-ups (deblock_mode) are not involved.
  deblock_mb_range(&pic, first, end);
}

void deblock_decoded_picture(VideoParams* p_Vid, StorablePicture* picture) {
  deblock_decoded_mb_range(p_Vid, picture, 0, p_Vid->PicSizeInMbs);
}

void deblock_decoded_mb(VideoParams* p_Vid, StorablePicture* picture, int mb_addr) {
  deblock_decoded_mb_range(p_Vid, picture, mb_addr, mb_addr + 1);
}
