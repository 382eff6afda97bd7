/*
 * Fills each slice's function pointers for parsing and reconstruction, then decodes macroblocks
 * through them. decode_macroblock calls the slice's component decoder once, or once per colour
 * plane in joint 4:4:4 coding, where inter macroblocks first point the references at that plane.
 * The intra decoders share one pattern: predict, add the residual, and write the samples to the
 * picture, block by block where later blocks predict from earlier ones. The scratch arrays for
 * prediction, coefficients and reconstruction belong to the slice and are shared by its
 * macroblocks, and mb_buffers_clean goes to 0 when coefficients may have been left in them.
 */
#include "mb_decode.h"

#include <cstdio>
#include <cstring>

#include "direct.h"
#include "fatal.h"
#include "intra_pred.h"
#include "list_init.h"
#include "macroblock.h"
#include "mb_decode_inter.h"
#include "mb_read.h"
#include "recon.h"
#include "residual_read.h"
#include "standins.h"
#include "exit_codes.h"

namespace {

// 4x4 blocks in decoding order, as (column, row) sample offsets.
constexpr int kBlocks4x4[16][2] = {{0, 0}, {4, 0},  {0, 4},  {4, 4},  {8, 0},  {12, 0},
                                   {8, 4}, {12, 4}, {0, 8},  {4, 8},  {0, 12}, {4, 12},
                                   {8, 8}, {12, 8}, {8, 12}, {12, 12}};

// Format 0 has no chroma, and in format 3 the chroma planes are coded like luma, so neither takes
// the subsampled chroma path that this test guards.
inline bool has_chroma_420_422(const StorablePicture* picture) {
  return picture->chroma_format_idc == 1 || picture->chroma_format_idc == 2;
}

// is_no_reference is rewritten on every call, so a mark left from an earlier slice disappears once
// no_ref is 0. Planes 1 and 2 map to chroma_planes[0] and [1].
void set_plane(StorablePicture* ref, int plane, int no_ref, const StorablePicture* placeholder) {
  ref->is_no_reference = no_ref && ref == placeholder;
  ref->current_plane = plane == 0 ? ref->luma_plane : ref->chroma_planes[plane - 1];
}

}  // namespace

// ---------------------------------------------------------------- installation

void install_slice_decoders(Slice* currSlice) {
  Slice* s = currSlice;
  const bool base = s->view_id == 0;
  switch (s->slice_type) {
    case P_SLICE:
    case SP_SLICE:
      s->map_mb_type = translate_mb_type_p;
      s->read_motion_data = read_motion_info_p_slice;
      s->read_macroblock = read_macroblock_p_slice;
      s->decode_mb_component =
          s->slice_type == P_SLICE ? decode_component_p_slice : decode_component_sp_slice;
      // P slices have no direct mode. The null is stored explicitly because the Slice keeps its
      // members from one call to the next, and a preceding B slice would otherwise leave its
      // deriver here.
      s->derive_direct_motion = nullptr;
      s->build_ref_lists = base ? init_ref_lists_p_slice : init_ref_lists_p_slice_nonbase;
      break;
    case B_SLICE:
      s->map_mb_type = translate_mb_type_b;
      s->read_motion_data = read_motion_info_b_slice;
      s->read_macroblock = read_macroblock_b_slice;
      s->decode_mb_component = decode_component_b_slice;
      set_direct_deriver(s);
      s->build_ref_lists = base ? init_ref_lists_b_slice : init_ref_lists_b_slice_nonbase;
      break;
    case I_SLICE:
    case SI_SLICE:
      s->map_mb_type = s->slice_type == I_SLICE ? translate_mb_type_i : translate_mb_type_si;
      s->read_macroblock = read_macroblock_i_slice;
      s->read_motion_data = nullptr;
      s->derive_direct_motion = nullptr;
      s->decode_mb_component = decode_component_i_slice;
      s->build_ref_lists = base ? init_ref_lists_i_slice : init_ref_lists_i_slice_nonbase;
      break;
    default:
      printf("Unsupported slice type\n");
      break;
  }
  // A refused type keeps the previous slice's members; without them the
  // slice cannot be decoded.
  if (!s->read_macroblock || !s->decode_mb_component || !s->map_mb_type)
    fatal_error("install_slice_decoders: slice of an unsupported type and no decoder to keep",
                EXIT_BITSTREAM);

  s->chroma_intra_predictor =
      s->MbaffFrameFlag ? build_chroma_prediction_mbaff : build_chroma_prediction;

  // A missing SPS counts as 4:2:0, and a missing PPS as CAVLC (0). Format 3 with separate colour
  // planes is not joint and ends in the last branch of the choices below, the 4:2:0 reader.
  const SeqParamSet* sps = s->active_sps;
  const int format = sps ? (int)sps->chroma_format_idc : 1;
  const bool joint_444 = format == 3 && sps && !sps->separate_colour_plane_flag;
  s->decoders_cabac = s->active_pps ? (int)s->active_pps->entropy_coding_mode_flag : 0;
  switch (s->decoders_cabac) {
    case 0:
      s->read_residual = joint_444     ? read_residual_cavlc_444
                         : format == 2 ? read_residual_cavlc_422
                         : format == 0 ? read_residual_cavlc_400
                                       : read_residual_cavlc_420;
      break;
    case 1:
      s->read_residual = joint_444     ? read_residual_cabac_444
                         : format == 2 ? read_residual_cabac_422
                         : format == 0 ? read_residual_cabac_400
                                       : read_residual_cabac_420;
      break;
    default:
      printf("Unsupported entropy coding mode\n");
      break;
  }

  // Inter-view motion inheritance of depth slices (full or reduced depth
  // resolution) and depth intra skip.
  s->can_inherit_texture_motion = standin_test_ivmp_candidate_dec;
  s->inherit_texture_motion = standin_copy_ivmp_motion_dec;
  s->set_depth_intra_skip_mode = standin_derive_depth_intra_skip_mode;
}

// ---------------------------------------------------------------- per macroblock

int decode_macroblock(Macroblock* currMB, StorablePicture* picture) {
  Slice* s = currMB->parent_slice;
  if (s->joint_444_coding) {
    VideoParams* p_Vid = currMB->p_Vid;
    const bool inter = !currMB->is_intra_mb;
    // Motion compensation reads whatever current_plane the references hold, so the switch must
    // come before each component. The references are left on plane 2 afterwards, which is why an
    // inter macroblock selects plane 0 again rather than relying on it.
    if (inter) set_reference_planes(p_Vid, s, 0);
    s->decode_mb_component(currMB, 0, picture->luma_plane, picture);
    if (inter) set_reference_planes(p_Vid, s, 1);
    s->decode_mb_component(currMB, 1, picture->chroma_planes[0], picture);
    if (inter) set_reference_planes(p_Vid, s, 2);
    s->decode_mb_component(currMB, 2, picture->chroma_planes[1], picture);
    s->mb_buffers_clean = 0;
  } else {
    if (currMB->alc_flag) set_reference_luma_planes(s, currMB->p_Vid);
    s->decode_mb_component(currMB, 0, picture->luma_plane, picture);
  }
  return 0;
}

int decode_component_i_slice(Macroblock* currMB, int plane, imgpel** plane_rows,
                             StorablePicture* picture) {
  // The 16x16 prediction modes are 0 to 3, so 9 matches none of them until decode_intra16x16_mb
  // stores the real mode.
  currMB->dpcm_mode = 9;
  switch (currMB->mb_type) {
    case INTRA4x4:
      return decode_intra4x4_mb(currMB, plane, plane_rows, picture);
    case I16MB:
    case DEPTH_INTRA_SKIP:
      return decode_intra16x16_mb(currMB, plane, plane_rows, picture);
    case INTRA8x8:
      return decode_intra8x8_mb(currMB, plane, plane_rows, picture);
    case PCM_MB:
      return decode_ipcm_mb(currMB, plane, plane_rows, picture);
    case SI_MB:
      return decode_si_mb(currMB, plane, plane_rows, picture);
    default:
      return 1;
  }
}

// ---------------------------------------------------------------- intra decoders

int decode_intra4x4_mb(Macroblock* currMB, int plane, imgpel** plane_rows,
                       StorablePicture* picture) {
  Slice* s = currMB->parent_slice;
  // Chosen on each call, since reconstruct_intra_chroma overwrites inverse_4x4 with its own choice
  // at the end of a 4:2:0 or 4:2:2 macroblock.
  currMB->inverse_4x4 =
      currMB->is_lossless ? reconstruct_block_4x4_lossless_dpcm : reconstruct_block_4x4;
  imgpel** rec = s->mb_reconstruction[plane];
  for (int b = 0; b < 16; ++b) {
    // Example: block 6 has offset (8, 4), so it is predicted at picture block (block_x + 2,
    // block_y + 1).
    const int ioff = kBlocks4x4[b][0], joff = kBlocks4x4[b][1];
    if (s->psip_enabled) s->psip_block_4x4 = b;
    if (build_intra4x4_prediction(currMB, plane, ioff, joff, currMB->block_x + (ioff >> 2),
                                  currMB->block_y + (joff >> 2)) == 1)
      return 1;
    currMB->inverse_4x4(currMB, plane, ioff, joff);
    // Must happen inside the loop: intra 4x4 prediction uses the reconstructed samples of the
    // blocks to the left and above, which can lie in this same macroblock.
    copy_samples_4x4(&plane_rows[currMB->pix_y + joff], &rec[joff], currMB->pix_x + ioff, ioff);
  }
  if (has_chroma_420_422(picture)) reconstruct_intra_chroma(currMB, picture->chroma_format_idc - 1);
  if (currMB->cbp != 0) s->mb_buffers_clean = 0;
  return 1;
}

int decode_si_mb(Macroblock* currMB, int plane, imgpel** plane_rows, StorablePicture* picture) {
  Slice* s = currMB->parent_slice;
  imgpel** rec = s->mb_reconstruction[plane];
  for (int b = 0; b < 16; ++b) {
    const int ioff = kBlocks4x4[b][0], joff = kBlocks4x4[b][1];
    if (build_intra4x4_prediction(currMB, plane, ioff, joff, currMB->block_x + (ioff >> 2),
                                  currMB->block_y + (joff >> 2)) == 1)
      return 1;
    reconstruct_block_4x4_sp(currMB, plane, ioff, joff);
    copy_samples_4x4(&plane_rows[currMB->pix_y + joff], &rec[joff], currMB->pix_x + ioff, ioff);
  }
  if (has_chroma_420_422(picture)) {
    s->chroma_intra_predictor(currMB);
    reconstruct_chroma_mb(currMB, plane, 1);
  }
  s->mb_buffers_clean = 0;
  return 1;
}

int decode_intra8x8_mb(Macroblock* currMB, int plane, imgpel** plane_rows,
                       StorablePicture* picture) {
  Slice* s = currMB->parent_slice;
  currMB->inverse_8x8 =
      currMB->is_lossless ? reconstruct_block_8x8_lossless_dpcm : reconstruct_block_8x8;
  imgpel** rec = s->mb_reconstruction[plane];
  for (int b = 0; b < 4; ++b) {
    const int ioff = 8 * (b & 1), joff = 8 * (b >> 1);
    if (s->psip_enabled) s->psip_block_8x8 = b;
    build_intra8x8_prediction(currMB, plane, ioff, joff);
    currMB->inverse_8x8(currMB, plane, ioff, joff);
    copy_samples_8x8(&plane_rows[currMB->pix_y + joff], &rec[joff], currMB->pix_x + ioff, ioff);
  }
  if (has_chroma_420_422(picture)) reconstruct_intra_chroma(currMB, picture->chroma_format_idc - 1);
  if (currMB->cbp != 0) s->mb_buffers_clean = 0;
  return 1;
}

int decode_intra16x16_mb(Macroblock* currMB, int plane, imgpel**, StorablePicture* picture) {
  // The prediction covers the whole macroblock at once, so no block loop is needed here. The
  // plane_rows argument is unnamed, leaving the write to the picture to reconstruct_luma_mb_4x4.
  build_intra16x16_prediction(currMB, plane, currMB->intra16x16_mode);
  currMB->dpcm_mode = (int8_t)currMB->intra16x16_mode;
  reconstruct_luma_mb_4x4(currMB, plane, 0);
  if (has_chroma_420_422(picture)) reconstruct_intra_chroma(currMB, picture->chroma_format_idc - 1);
  currMB->parent_slice->mb_buffers_clean = 0;
  return 1;
}

void reconstruct_intra_chroma(Macroblock* currMB, int) {
  Slice* s = currMB->parent_slice;
  const VideoParams* p_Vid = currMB->p_Vid;
  const int w = p_Vid->mb_chroma_width;
  const int h = p_Vid->mb_chroma_height;
  s->chroma_intra_predictor(currMB);
  for (int uv = 0; uv < 2; ++uv) {
    const int pl = 1 + uv;
    imgpel** dst = &s->dec_picture->chroma_planes[uv][currMB->chroma_pix_y];
    currMB->inverse_4x4 =
        currMB->is_lossless ? reconstruct_block_4x4_lossless : reconstruct_block_4x4;
    if (currMB->is_lossless) {
      // Lossless blocks skip the transform. In modes 1 (horizontal) and 2 (vertical) the residual
      // is coded as differences along the prediction direction and must be summed up first; in the
      // other modes the coefficients already are the residual.
      if (currMB->chroma_pred_mode == 1 || currMB->chroma_pred_mode == 2) {
        reconstruct_chroma_lossless_dpcm(currMB, uv);
      } else {
        for (int j = 0; j < h; ++j)
          memcpy(s->mb_residual[pl][j], s->mb_coeffs[pl][j], (size_t)w * sizeof(int));
      }
    }
    // cbp holds the luma bits in 0 to 15 and 16 times the chroma class above them. With cbp 15
    // every luma quadrant is coded but no chroma, so the prediction is final; 16 or more means
    // chroma coefficients exist.
    if (currMB->cbp < 16) {
      copy_sample_rows(dst, s->mb_prediction[pl], currMB->chroma_pix_x, 0, w, h);
      continue;
    }
    if (!currMB->is_lossless) {
      reconstruct_chroma_blocks(currMB, uv);
      continue;
    }
    for (int joff = 0; joff < h; joff += 4)
      for (int ioff = 0; ioff < w; ioff += 4) currMB->inverse_4x4(currMB, pl, ioff, joff);
    copy_sample_rows(dst, s->mb_reconstruction[pl], currMB->chroma_pix_x, 0, w, h);
  }
}

int decode_ipcm_mb(Macroblock* currMB, int, imgpel**, StorablePicture* picture) {
  // PCM samples were left by the parser in mb_coeffs, luma in [0] and chroma in [1] and [2]. They
  // go to the picture without prediction or transform.
  Slice* s = currMB->parent_slice;
  VideoParams* p_Vid = currMB->p_Vid;
  for (int j = 0; j < 16; ++j) {
    imgpel* row = picture->luma_plane[currMB->pix_y + j] + currMB->pix_x;
    for (int i = 0; i < 16; ++i) row[i] = (imgpel)s->mb_coeffs[0][j][i];
  }
  if (picture->chroma_format_idc != 0 && !p_Vid->separate_colour_plane_flag) {
    for (int uv = 0; uv < 2; ++uv)
      for (int j = 0; j < p_Vid->mb_chroma_height; ++j) {
        imgpel* row = picture->chroma_planes[uv][currMB->chroma_pix_y + j] + currMB->chroma_pix_x;
        for (int i = 0; i < p_Vid->mb_chroma_width; ++i)
          row[i] = (imgpel)s->mb_coeffs[1 + uv][j][i];
      }
  }
  // The rest gives later steps the values the standard prescribes for a PCM macroblock: QP 0 for
  // deblocking, and 16 coefficients in each block for the CAVLC context of its neighbours. memset
  // writes bytes, so the fill gives 16 per count only while a count is one byte wide.
  set_mb_qp(currMB, 0);
  memset(p_Vid->total_coeff_counts[currMB->mb_addr], 16, sizeof p_Vid->total_coeff_counts[0]);
  currMB->skip_flag = 0;
  currMB->coded_block_bits[0] = 0xFFFF;
  // The CABAC context of the next mb_qp_delta treats a PCM macroblock as having delta 0.
  s->previous_qp_delta = 0;
  s->mb_buffers_clean = 0;
  return 1;
}

// ---------------------------------------------------------------- reference planes

void set_reference_planes(VideoParams* p_Vid, Slice* currSlice, int plane) {
  // With separate planes each colour is decoded as a picture of its own, through its luma plane,
  // so there is nothing to switch.
  if (p_Vid->separate_colour_plane_flag) return;
  // The placeholder is marked only for slices whose POC comes before the recovery point; at or
  // after it the mark is cleared on the references in the lists.
  const int no_ref = currSlice->frame_poc < p_Vid->recovery_point_poc;
  const StorablePicture* placeholder =
      p_Vid->placeholder_picture[currSlice->layer == DEPTH_LAYER ? DEPTH_LAYER : TEXTURE_LAYER];
  // The field lists (2..5) are built only for MBAFF frames; in other slices
  // they still name the fields of an earlier picture, which may be gone.
  const int lists = currSlice->MbaffFrameFlag ? 6 : currSlice->slice_type == B_SLICE ? 2 : 1;
  for (int l = 0; l < lists; ++l) {
    if (!currSlice->listX[l]) continue;
    for (int i = 0; i < currSlice->listXsize[l]; ++i)
      if (StorablePicture* ref = currSlice->listX[l][i]) set_plane(ref, plane, no_ref, placeholder);
  }
}

void set_reference_luma_planes(Slice* currSlice, VideoParams* p_Vid) {
  const int no_ref = currSlice->frame_poc < p_Vid->recovery_point_poc;
  const StorablePicture* placeholder =
      p_Vid->placeholder_picture[currSlice->layer == DEPTH_LAYER ? DEPTH_LAYER : TEXTURE_LAYER];
  const int lists = currSlice->MbaffFrameFlag ? 6 : currSlice->slice_type == B_SLICE ? 2 : 1;
  for (int l = 0; l < lists; ++l) {
    if (!currSlice->listX[l]) continue;
    for (int i = 0; i < MAX_LIST_SIZE; ++i)
      if (StorablePicture* ref = currSlice->listX[l][i]) set_plane(ref, 0, no_ref, placeholder);
  }
}
