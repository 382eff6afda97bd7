/*
 * Converts the coding records of a finished picture into the compact records of the shared
 * deblocking filter, then lets that filter work on the reconstruction in place. prepare_deblocking
 * fills the file-level state and sets prepared last; filter_mb_edges returns at once without it.
 * The plane layout is derived on the first filter call and kept while the same plane pointers come
 * in. As this state is shared, one picture is handled at a time.
 */
#include "loopFilter.h"

#include <cstdio>
#include <vector>

#include "deblock.h"
#include "fatal.h"
#include "global.h"
#include "macroblock.h"
#include "params.h"
#include "slice.h"
#include "exit_codes.h"

namespace {

// The shared filter's records of the picture being deblocked; sized to the
// largest picture seen.
std::vector<DeblockMb> mb_records;
// Its mbs points into mb_records and its motion borrows the rows of the reconstruction, so it
// holds only while both stay in place.
DeblockPicture picture_record;
bool prepared = false;
imgpel** layout_luma = nullptr;  // the planes whose layout picture_record holds
imgpel*** layout_chroma = nullptr;

Macroblock* mb_array(VideoParams* p_Vid) {
  return p_Vid->mb_data ? p_Vid->mb_data : p_Vid->mb_data_JV[p_Vid->colour_plane_id];
}

uint8_t kind_of(const Macroblock& mb) {
  switch (mb.mb_type) {
    case MB_COPY:
      return DBK_COPY;
    case MB_16x16:
      return DBK_16x16;
    case MB_16x8:
      return DBK_16x8;
    case MB_8x16:
      return DBK_8x16;
    case MB_I4x4:
      return DBK_I4x4;
    case MB_I8x8:
      return DBK_I8x8;
    case MB_I16x16:
      return DBK_I16x16;
    case MB_IPCM:
      return DBK_IPCM;
    case MB_VSP:
      return DBK_VSP;
    case MB_DEPTH_INTRA_SKIP:
      return DBK_DEPTH_INTRA_SKIP;
    case MB_SI4x4:
      return DBK_INTRA_OTHER;
    default:
      // MB_P8x8 also lands here and becomes DBK_8x8 unless the macroblock is marked intra.
      return mb.is_intra_mb ? DBK_INTRA_OTHER : DBK_8x8;
  }
}

// Bit 0: a 4x4 block, bit 1: an 8x8 block of the macroblock predicted DC.
uint8_t depth_dc_of(VideoParams* p_Vid, const Macroblock& mb) {
  uint8_t dc = 0;
  if (mb.mb_type == MB_I4x4 && p_Vid->intra4x4_mode_map) {
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        if ((int8_t)p_Vid->intra4x4_mode_map[mb.blk4_y + j][mb.blk4_x + i] == 2) dc |= 1;
  } else if (mb.mb_type == MB_I8x8 && p_Vid->intra8x8_mode_map) {
    // The map has one entry per 4x4 block, so steps of 2 read the top-left entry of each 8x8
    // block.
    for (int j = 0; j < 4; j += 2)
      for (int i = 0; i < 4; i += 2)
        if ((int8_t)p_Vid->intra8x8_mode_map[mb.blk4_y + j][mb.blk4_x + i] == 2) dc |= 2;
  }
  return dc;
}

// Coded 4x4 luma blocks; with the 8x8 transform every block of a coded 8x8 block.
uint32_t luma_coded(const Macroblock& mb) {
  uint32_t bits = (uint32_t)(mb.coded_block_bits & 0xFFFF);
  if (!mb.luma_transform_size_8x8_flag) return bits;
  uint32_t out = 0;
  for (int b8 = 0; b8 < 4; ++b8) {
    // Bits run in raster order, four per row: b8 = 1 gives 0x33 << 2 = 0xCC (blocks 2, 3, 6, 7),
    // b8 = 3 gives 0x33 << 10 = 0xCC00.
    const uint32_t group = 0x33u << (8 * (b8 >> 1) + 2 * (b8 & 1));
    if (bits & group) out |= group;
  }
  return out;
}

// Takes the stride from the first two rows and requires the last row to lie height - 1 strides
// from the first; fewer than two rows give false.
bool plane_layout(imgpel** rows, int height, imgpel** base, ptrdiff_t* stride) {
  if (!rows || height < 2) return false;
  *base = rows[0];
  *stride = rows[1] - rows[0];
  return rows[height - 1] - rows[0] == (ptrdiff_t)(height - 1) * *stride;
}

[[noreturn]] void bad_layout(const char* what) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "run_deblocking: %s rows of the reconstruction are not evenly spaced", what);
  fatal_error(fatal_message_buffer, EXIT_STOPPED);
}

// Base and stride of the planes the filter works on.
void set_plane_layout(imgpel** luma, imgpel*** chroma) {
  DeblockPicture& pic = picture_record;
  if (!plane_layout(luma, 16 * pic.height_mbs, &pic.base[0], &pic.stride[0])) bad_layout("luma");
  if (pic.chroma_format) {
    // 4:2:0 has 8 chroma rows per macroblock, the other chroma formats 16.
    const int rows = (pic.chroma_format == 1 ? 8 : 16) * pic.height_mbs;
    for (int c = 0; c < 2; ++c)
      if (!chroma || !plane_layout(chroma[c], rows, &pic.base[1 + c], &pic.stride[1 + c]))
        bad_layout("chroma");
  }
}

}  // namespace

void prepare_deblocking(VideoParams* p_Vid) {
  prepared = false;
  // The record is wiped below, so base and stride must be derived again even if the next call
  // passes the same plane pointers.
  layout_luma = nullptr;
  layout_chroma = nullptr;
  DeblockPicture& pic = picture_record;
  pic = DeblockPicture{};
  const StorablePicture* recon = p_Vid->recon_picture;
  Macroblock* mbs = mb_array(p_Vid);
  const int w = p_Vid->PicWidthInMbs, size = p_Vid->PicSizeInMbs;
  // Leaving here keeps prepared false, so the picture stays unfiltered; size must be whole rows of
  // w for the height below.
  if (!recon || !mbs || w <= 0 || size <= 0 || size % w || !recon->mv_info) return;
  const bool separate = p_Vid->p_Inp && p_Vid->p_Inp->SeparateColourPlane;
  // A separately coded colour plane is filtered like monochrome luma.
  pic.chroma_format = separate ? 0 : p_Vid->colour_format;
  pic.width_mbs = w;
  pic.height_mbs = size / w;
  pic.field_picture = p_Vid->structure != FRAME;
  pic.mbaff = p_Vid->mb_aff_frame_flag && p_Vid->structure == FRAME;
  pic.is_depth = p_Vid->is_depth;
  pic.direct_8x8_inference = p_Vid->active_sps ? p_Vid->active_sps->direct_8x8_inference_flag : 1;
  pic.motion = recon->mv_info;

  const PicParamSet* pps = p_Vid->active_pps;
  // The offsets serve PCM macroblocks only; the others bring their own chroma QPs.
  const int cb_offset = pps ? pps->chroma_qp_index_offset : 0;
  const int cr_offset = pps ? pps->cr_qp_offset : 0;
  // Growing may move the records, so their address is taken only after the loop.
  if ((int)mb_records.size() < size) mb_records.resize((size_t)size);
  for (int i = 0; i < size; ++i) {
    const Macroblock& mb = mbs[i];
    DeblockMb& out = mb_records[(size_t)i];
    out.slice_id = mb.slice_nr;
    out.coded = luma_coded(mb);
    out.kind = kind_of(mb);
    out.intra = mb.is_intra_mb ? 1 : 0;
    out.slice_type = (uint8_t)(mb.cur_slice ? (int)mb.cur_slice->slice_type : (int)I_SLICE);
    out.field = mb.is_field_mb ? 1 : 0;
    out.transform_8x8 = mb.luma_transform_size_8x8_flag ? 1 : 0;
    out.disable_idc = (uint8_t)mb.deblock_params[0];
    out.alpha_offset = mb.deblock_params[1];
    out.beta_offset = mb.deblock_params[2];
    out.i16_mode = mb.i16_mode;
    out.depth_dc = pic.is_depth ? depth_dc_of(p_Vid, mb) : 0;
    if (mb.mb_type == MB_IPCM) {
      out.qp = 0;
      out.qpc[0] = (int8_t)deblock_chroma_qp(0, cb_offset);
      out.qpc[1] = (int8_t)deblock_chroma_qp(0, cr_offset);
    } else {
      out.qp = (int8_t)mb.qp;
      out.qpc[0] = (int8_t)mb.chroma_qp[0];
      out.qpc[1] = (int8_t)mb.chroma_qp[1];
    }
  }
  pic.mbs = mb_records.data();
  if (pic.mbaff)
    set_mbaff_deblock_filters(&pic);
  else
    set_frame_deblock_filters(&pic);
  prepared = true;
}

void filter_mb_edges(VideoParams* p_Vid, imgpel** luma, imgpel*** chroma, int mb_addr) {
  if (!prepared || mb_addr < 0 || mb_addr >= p_Vid->PicSizeInMbs) return;
  DeblockPicture& pic = picture_record;
  if (luma != layout_luma || chroma != layout_chroma) {
    // Does not return on an uneven layout, so the pointers remembered next belong to a valid one.
    set_plane_layout(luma, chroma);
    layout_luma = luma;
    layout_chroma = chroma;
  }
  Macroblock* mb = &mb_array(p_Vid)[mb_addr];
  mb->force_neighbour_position = 1;
  // The two-argument overload of the shared filter, not a recursion.
  filter_mb_edges(&pic, mb_addr);
  mb->force_neighbour_position = 0;
}

void run_deblocking(VideoParams* p_Vid, imgpel** luma, imgpel*** chroma) {
  prepare_deblocking(p_Vid);
  if (!prepared) return;
  // Address order matters: a macroblock's left and top edges use neighbour samples that earlier
  // macroblocks have already filtered.
  for (int addr = 0; addr < p_Vid->PicSizeInMbs; ++addr) filter_mb_edges(p_Vid, luma, chroma, addr);
}
