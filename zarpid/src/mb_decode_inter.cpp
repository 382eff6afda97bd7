/*
 * Predicts and reconstructs the macroblocks of P, SP and B slices, and manages the three pictures
 * of separately coded colour planes. The component functions switch on mb_type and hand intra
 * types to decode_component_i_slice. Each inter handler first sets the chroma vector adjustment,
 * then runs motion compensation into the slice's mb_prediction, then either adds the residual or
 * copies the prediction to the picture. Direct macroblocks must have their motion records in the
 * picture before prediction, because directions and block sizes are worked out from there.
 * Partitioned macroblocks with alc_flag alternate prediction and luma reconstruction instead.
 */
#include "mb_decode_inter.h"

#include <cstring>

#include "direct.h"
#include "mb_decode.h"
#include "mbuffer.h"
#include "mc.h"
#include "recon.h"

namespace {

inline bool has_chroma_420_422(const StorablePicture* picture) {
  return picture->chroma_format_idc == 1 || picture->chroma_format_idc == 2;
}

// SP reconstruction follows the type of the macroblock's own slice.
inline int sp_reconstruction(const Macroblock* mb) {
  return mb->parent_slice->slice_type == SP_SLICE ? 1 : 0;
}

// Prediction of the partition at sample offset (x, y) of the macroblock.
inline void predict(Macroblock* mb, int plane, StorablePicture* picture, int dir, int x, int y,
                    int w, int h) {
  // The offset is passed in 4x4-block units, so x and y must be multiples of 4, while w and h stay
  // in samples: (8, 4) becomes block (2, 1).
  motion_compensate_partition(mb, plane, picture, dir, x >> 2, y >> 2, w, h);
}

inline void close_coded(Macroblock* mb) {
  if (mb->cbp != 0) mb->parent_slice->mb_buffers_clean = 0;
}

// The whole prediction into the picture: 16x16 of the component, and the
// chroma blocks of 4:2:0 and 4:2:2 pictures.
void copy_prediction(Macroblock* mb, int plane, imgpel** plane_rows, StorablePicture* picture) {
  Slice* s = mb->parent_slice;
  copy_samples_16x16(&plane_rows[mb->pix_y], s->mb_prediction[plane], mb->pix_x, 0);
  if (!has_chroma_420_422(picture)) return;
  const VideoParams* p_Vid = mb->p_Vid;
  for (int uv = 0; uv < 2; ++uv)
    copy_sample_rows(&picture->chroma_planes[uv][mb->chroma_pix_y], s->mb_prediction[1 + uv],
                     mb->chroma_pix_x, 0, p_Vid->mb_chroma_width, p_Vid->mb_chroma_height);
}

// Sub-macroblock partitions of 8x8 block k: size and count by partition mode.
struct SubPartitions {
  int w, h;
};
inline SubPartitions sub_partitions(int mode) {
  // Any mode not listed counts as one undivided 8x8 block, so the steps that callers add in their
  // loops are never 0.
  switch (mode) {
    case SUB8x4: return {8, 4};
    case SUB4x8: return {4, 8};
    case SUB4x4: return {4, 4};
    default: return {8, 8};
  }
}

// Every partition of 8x8 block k with its direction.
void predict_sub_macroblock(Macroblock* mb, int plane, StorablePicture* picture, int k) {
  const SubPartitions sp = sub_partitions(mb->partition_mode[k]);
  const int x0 = 8 * (k & 1), y0 = 8 * (k >> 1);
  for (int y = y0; y < y0 + 8; y += sp.h)
    for (int x = x0; x < x0 + 8; x += sp.w)
      predict(mb, plane, picture, mb->partition_dir[k], x, y, sp.w, sp.h);
}

// ---------------------------------------------------------------- luminance compensation
//
// A luminance-compensated macroblock reads its templates from samples
// reconstructed earlier in the same macroblock, so prediction and luma
// reconstruction alternate.

void alc_transform(Macroblock* mb, int plane, int smb, int x, int y, int size) {
  if (size == 8) {
    // q is the quadrant of the 8x8 block, and exactly one of the four flags is true: (8, 0) gives
    // q = 1 and (0, 8) gives q = 2. The 4x4 call takes y before x.
    const int q = (x >> 3) + 2 * (y >> 3);
    iTransformExLuma8(mb, plane, smb, q == 0, q == 1, q == 2, q == 3);
  } else {
    iTransformExLuma4(mb, plane, smb, y, x);
  }
}

// One partition: predicted in transform-sized blocks, each right before its
// transform (per_block), or whole before its transform blocks.
void alc_partition(Macroblock* mb, int plane, StorablePicture* picture, int smb, int dir, int x0,
                   int y0, int w, int h, int per_block) {
  // w and h must be multiples of the transform size t. A 16x8 partition with t = 4 gives eight 4x4
  // blocks: with per_block each is predicted and transformed in turn, otherwise one 16x8
  // prediction comes first and eight transforms follow.
  const int t = mb->luma_transform_size_8x8_flag ? 8 : 4;
  if (!per_block) predict(mb, plane, picture, dir, x0, y0, w, h);
  for (int y = y0; y < y0 + h; y += t)
    for (int x = x0; x < x0 + w; x += t) {
      if (per_block) predict(mb, plane, picture, dir, x, y, t, t);
      alc_transform(mb, plane, smb, x, y, t);
    }
}

// Called once, after the last partition, because reconstruction of the chroma needs the chroma
// prediction of the whole macroblock.
void alc_chroma(Macroblock* mb, int plane, StorablePicture* picture, int smb) {
  if (has_chroma_420_422(picture)) reconstruct_chroma_mb(mb, plane, smb);
}

// ---------------------------------------------------------------- direct macroblocks

inline int direction_of(const MotionRecord& m) {
  // A negative index means the list is unused. {0, -1} gives 0 (list 0), {-1, 0} gives 1 (list 1)
  // and {0, 0} gives 2 (both); with both negative the answer is 0.
  return m.ref_idx[1] < 0 ? 0 : m.ref_idx[0] < 0 ? 1 : 2;
}

inline bool same_motion(const MotionRecord& a, const MotionRecord& b) {
  // Vectors of an unused list are compared too. A difference there only splits the prediction into
  // smaller blocks, so it costs time but does not change samples.
  return a.ref_idx[0] == b.ref_idx[0] && a.ref_idx[1] == b.ref_idx[1] &&
         a.mv[0].mv_x == b.mv[0].mv_x && a.mv[0].mv_y == b.mv[0].mv_y &&
         a.mv[1].mv_x == b.mv[1].mv_x && a.mv[1].mv_y == b.mv[1].mv_y;
}

inline MotionRecord& record(Macroblock* mb, StorablePicture* picture, int i, int j) {
  // Returns a reference into the picture, indexed row first, so a write through it changes the
  // picture's stored motion, not a copy.
  return picture->motion_records[mb->block_y + j][mb->block_x + i];
}

// 8x8 block k of direct motion: one prediction when its four blocks move
// alike (always so with 8x8 inference), else four 4x4 predictions. The
// direction of each block follows its reference indices.
void predict_direct_8x8(Macroblock* mb, int plane, StorablePicture* picture, int k) {
  const int i0 = 2 * (k & 1), j0 = 2 * (k >> 1);
  const MotionRecord& first = record(mb, picture, i0, j0);
  bool uniform = true;
  for (int b = 1; b < 4 && uniform; ++b)
    uniform = same_motion(first, record(mb, picture, i0 + (b & 1), j0 + (b >> 1)));
  if (uniform) {
    predict(mb, plane, picture, direction_of(first), 4 * i0, 4 * j0, 8, 8);
    return;
  }
  for (int b = 0; b < 4; ++b) {
    const int i = i0 + (b & 1), j = j0 + (b >> 1);
    predict(mb, plane, picture, direction_of(record(mb, picture, i, j)), 4 * i, 4 * j, 4, 4);
  }
}

// A direct macroblock: one 16x16 prediction when all blocks move alike,
// else by 8x8 blocks. Predicting equal motion in larger units gives the
// same samples.
void predict_direct_mb(Macroblock* mb, int plane, StorablePicture* picture) {
  const MotionRecord& first = record(mb, picture, 0, 0);
  bool uniform = true;
  // b counts blocks in raster order: b = 6 is column 2, row 1. The loop stops at the first block
  // that differs from block 0.
  for (int b = 1; b < 16 && uniform; ++b)
    uniform = same_motion(first, record(mb, picture, b & 3, b >> 2));
  if (uniform) {
    predict(mb, plane, picture, direction_of(first), 0, 0, 16, 16);
    return;
  }
  for (int k = 0; k < 4; ++k) predict_direct_8x8(mb, plane, picture, k);
}

void finish_direct_mb(Macroblock* mb, int plane, imgpel** plane_rows, StorablePicture* picture) {
  if (mb->cbp == 0) {
    copy_prediction(mb, plane, plane_rows, picture);
    return;
  }
  reconstruct_inter_mb(mb, plane, 0);
  mb->parent_slice->mb_buffers_clean = 0;
}

// Temporal direct motion of the sixteen blocks; inference: the co-located
// block of each quadrant's corner, matched across frames and fields.
void temporal_direct_mb(Macroblock* mb, StorablePicture* picture, bool inference) {
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      // The co-located lookup takes its row from block_y_mbaff, while record() stores the result
      // by block_y; the two must not be exchanged.
      int x = mb->block_x + i, y = mb->block_y_mbaff + j;
      const MotionRecord* col;
      if (inference)
        col = colocated_motion(mb, corner_block_index(x), corner_block_index(y), COLOCATED_GENERAL);
      else
        col = colocated_motion(mb, x, y, COLOCATED_DIRECT);
      temporal_direct_block(mb, col, inference ? 1 : 0, &record(mb, picture, i, j));
    }
}

// The view-synthesis references of the slice with zero vectors for all
// sixteen blocks.
void vsp_direct_mb(Macroblock* mb, StorablePicture* picture) {
  const Slice* s = mb->parent_slice;
  // One record is derived and copied to all sixteen blocks. Only references, indices and vectors
  // are copied, so any other member of a stored record keeps its value.
  MotionRecord m;
  spatial_direct_block(mb, (int8_t)s->vsp_ref_idx_l0, (int8_t)s->vsp_ref_idx_l1, Mv{0, 0},
                       Mv{0, 0}, 1, &m);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      MotionRecord& r = record(mb, picture, i, j);
      for (int l = 0; l < 2; ++l) {
        r.ref_pic[l] = m.ref_pic[l];
        r.ref_idx[l] = m.ref_idx[l];
        r.mv[l] = m.mv[l];
      }
    }
}

// Intra types of every slice type, DEPTH_INTRA_SKIP included.
inline int decode_intra(Macroblock* mb, int plane, imgpel** plane_rows, StorablePicture* picture) {
  return decode_component_i_slice(mb, plane, plane_rows, picture);
}

inline bool is_intra_type(int mb_type) {
  return mb_type == INTRA4x4 || mb_type == I16MB || mb_type == INTRA8x8 || mb_type == PCM_MB;
}

}  // namespace

// ---------------------------------------------------------------- chroma vector adjustment

void set_chroma_vector_adjustment(Macroblock* currMB) {
  Slice* s = currMB->parent_slice;
  const VideoParams* p_Vid = currMB->p_Vid;
  // Cleared for each macroblock, because in an MBAFF frame a field macroblock may be followed by a
  // frame macroblock, which must find only zeros.
  memset(s->chroma_vector_adjustment, 0, sizeof s->chroma_vector_adjustment);
  int first_list = 0;
  int other_parity = 0;  // the reference structure that is adjusted
  int value = 0;
  // Fields of opposite parity are offset vertically by half a field line, so chroma vectors
  // pointing from one to the other are corrected: -2 when a top field reads a bottom field, +2 in
  // the opposite case. References of the same parity keep 0.
  if (!s->MbaffFrameFlag) {
    if (s->structure == TOP_FIELD) {
      other_parity = BOTTOM_FIELD;
      value = -2;
    } else if (s->structure == BOTTOM_FIELD) {
      other_parity = TOP_FIELD;
      value = 2;
    }
  } else if (currMB->mb_field_decoding_flag) {
    // Field macroblocks of an MBAFF frame use their own two lists, starting at field_list_base,
    // and take their parity from the address: even is the top macroblock of the pair, odd the
    // bottom one.
    first_list = currMB->field_list_base;
    const bool top = (currMB->mb_addr & 1) == 0;
    other_parity = top ? BOTTOM_FIELD : TOP_FIELD;
    value = top ? -2 : 2;
  }
  if (value != 0) {
    for (int l = first_list; l < first_list + 2; ++l) {
      int n = s->listXsize[l];
      if (n > MAX_LIST_SIZE) n = MAX_LIST_SIZE;
      StorablePicture* const* list = s->listX[l];
      if (!list) continue;
      for (int i = 0; i < n; ++i)
        if (list[i] && list[i]->structure == other_parity)
          s->chroma_vector_adjustment[l][i] = (int8_t)value;
    }
  }
  // Field lines are twice as far apart as frame lines, so the vertical range is halved for fields
  // and field macroblocks: 512 becomes 256.
  const bool frame = s->structure == FRAME && !currMB->mb_field_decoding_flag;
  s->max_vertical_mv = frame ? p_Vid->level_vertical_mv_range : p_Vid->level_vertical_mv_range >> 1;
}

// ---------------------------------------------------------------- component dispatch

int decode_component_p_slice(Macroblock* currMB, int plane, imgpel** plane_rows,
                             StorablePicture* picture) {
  Macroblock* mb = currMB;
  mb->dpcm_mode = 9;
  if (mb->alc_flag) {
    // decode_two_partitions reads these flags at index INTER16x8 or INTER8x16 and decode_p8x8_mb
    // at the sub-macroblock mode, so the literal indices must agree with those constants. With the
    // 4x4 transform the flag is 1 and each transform block is predicted just before it is
    // reconstructed; with the 8x8 transform it is 0.
    const int per_block = mb->luma_transform_size_8x8_flag ? 0 : 1;
    if (mb->mb_type == INTER8x16) mb->alc_partition_flags[3] = per_block;
    if (mb->mb_type == INTER16x8) mb->alc_partition_flags[2] = per_block;
    if (mb->mb_type == INTER8x8)
      for (int k = 4; k <= 8; ++k) mb->alc_partition_flags[k] = per_block;
  }
  switch (mb->mb_type) {
    case SKIP_OR_DIRECT: return decode_p_skip_mb(mb, plane, plane_rows, picture);
    case INTER16x16: return decode_p16x16_mb(mb, plane, plane_rows, picture);
    case INTER16x8: return decode_p16x8_mb(mb, plane, plane_rows, picture);
    case INTER8x16: return decode_p8x16_mb(mb, plane, plane_rows, picture);
    case DEPTH_INTRA_SKIP: return decode_intra(mb, plane, plane_rows, picture);
    default:
      if (is_intra_type(mb->mb_type)) return decode_intra(mb, plane, plane_rows, picture);
      return decode_p8x8_mb(mb, plane, plane_rows, picture);
  }
}

int decode_component_sp_slice(Macroblock* currMB, int plane, imgpel** plane_rows,
                              StorablePicture* picture) {
  Macroblock* mb = currMB;
  mb->dpcm_mode = 9;
  switch (mb->mb_type) {
    // Skipped macroblocks differ from those of P slices: in SP slices the prediction is itself
    // transformed and requantized, so it cannot be copied straight to the picture.
    case SKIP_OR_DIRECT: return decode_sp_skip_mb(mb, plane, plane_rows, picture);
    case INTER16x16: return decode_p16x16_mb(mb, plane, plane_rows, picture);
    case INTER16x8: return decode_p16x8_mb(mb, plane, plane_rows, picture);
    case INTER8x16: return decode_p8x16_mb(mb, plane, plane_rows, picture);
    default:
      if (is_intra_type(mb->mb_type)) return decode_intra(mb, plane, plane_rows, picture);
      return decode_p8x8_mb(mb, plane, plane_rows, picture);
  }
}

int decode_component_b_slice(Macroblock* currMB, int plane, imgpel** plane_rows,
                             StorablePicture* picture) {
  Macroblock* mb = currMB;
  const Slice* s = mb->parent_slice;
  mb->dpcm_mode = 9;
  switch (mb->mb_type) {
    case SKIP_OR_DIRECT: {
      const bool inference = s->active_sps && s->active_sps->direct_8x8_inference_flag;
      if (s->direct_spatial_mv_pred_flag)
        return inference ? decode_b_spatial_direct_8x8(mb, plane, plane_rows, picture)
                         : decode_b_spatial_direct_4x4(mb, plane, plane_rows, picture);
      return inference ? decode_b_temporal_direct_8x8(mb, plane, plane_rows, picture)
                       : decode_b_temporal_direct_4x4(mb, plane, plane_rows, picture);
    }
    // The P handlers also serve B partitions, as they take list 0, list 1 or both from
    // partition_dir.
    case INTER16x16: return decode_p16x16_mb(mb, plane, plane_rows, picture);
    case INTER16x8: return decode_p16x8_mb(mb, plane, plane_rows, picture);
    case INTER8x16: return decode_p8x16_mb(mb, plane, plane_rows, picture);
    case DEPTH_INTRA_SKIP: return decode_intra(mb, plane, plane_rows, picture);
    default:
      if (is_intra_type(mb->mb_type)) return decode_intra(mb, plane, plane_rows, picture);
      return decode_b8x8_mb(mb, plane, plane_rows, picture);
  }
}

// ---------------------------------------------------------------- skip

int decode_p_skip_mb(Macroblock* currMB, int plane, imgpel** plane_rows,
                     StorablePicture* picture) {
  Macroblock* mb = currMB;
  const Slice* s = mb->parent_slice;
  set_chroma_vector_adjustment(mb);
  // Compensation stays on only for a reference that is the synthesized or
  // the inter-view picture, and only when the lists hold a synthesized one.
  const int saved_alc = mb->alc_flag;
  if (s->alc_enabled == 1 && mb->alc_flag == 1) {
    // A skipped macroblock has one motion, so its first block answers for all. Example: with a
    // synthesized reference present, vsp_ref_idx_l0 = 2 and inter_view_ref_idx_l0 = 1, ref 1 or 2
    // keeps compensation and ref 0 turns it off.
    const int ref = picture->motion_records[mb->block_y][mb->block_x].ref_idx[0];
    const bool keep = s->vsp_ref_present && s->vsp_ref_idx_l0 >= 0 &&
                      (ref == s->vsp_ref_idx_l0 || ref == s->inter_view_ref_idx_l0);
    if (!keep) mb->alc_flag = 0;
  }
  predict(mb, plane, picture, 0, 0, 0, 16, 16);
  // Switched off for the prediction alone; the earlier flag is put back for code that reads the
  // macroblock later.
  mb->alc_flag = saved_alc;
  copy_prediction(mb, plane, plane_rows, picture);
  return 1;
}

int decode_sp_skip_mb(Macroblock* currMB, int plane, imgpel**, StorablePicture* picture) {
  set_chroma_vector_adjustment(currMB);
  predict(currMB, plane, picture, 0, 0, 0, 16, 16);
  reconstruct_inter_mb(currMB, plane, 1);
  return 1;
}

// ---------------------------------------------------------------- partitions

int decode_p16x16_mb(Macroblock* currMB, int plane, imgpel**, StorablePicture* picture) {
  Macroblock* mb = currMB;
  set_chroma_vector_adjustment(mb);
  const int smb = sp_reconstruction(mb);
  const int dir = mb->partition_dir[0];
  if (!mb->alc_flag) {
    predict(mb, plane, picture, dir, 0, 0, 16, 16);
    reconstruct_inter_mb(mb, plane, smb);
  } else {
    // With the 8x8 transform the whole macroblock is predicted once, then its four blocks are
    // transformed. With the 4x4 transform it goes by quadrants, each predicted as 8x8 just before
    // its own four transforms.
    if (mb->luma_transform_size_8x8_flag) {
      alc_partition(mb, plane, picture, smb, dir, 0, 0, 16, 16, 0);
    } else {
      for (int q = 0; q < 4; ++q)
        alc_partition(mb, plane, picture, smb, dir, 8 * (q & 1), 8 * (q >> 1), 8, 8, 0);
    }
    alc_chroma(mb, plane, picture, smb);
  }
  close_coded(mb);
  return 1;
}

namespace {

// The two 16x8 (wide) or 8x16 partitions of a macroblock: the second at the
// lower or right half, with the direction of its first 8x8 block.
void decode_two_partitions(Macroblock* mb, int plane, StorablePicture* picture, bool wide) {
  set_chroma_vector_adjustment(mb);
  const int smb = sp_reconstruction(mb);
  const int w = wide ? 16 : 8, h = wide ? 8 : 16;
  const int x1 = wide ? 0 : 8, y1 = wide ? 8 : 0;
  // partition_dir is indexed by 8x8 block: the lower 16x8 half begins at block 2, the right 8x16
  // half at block 1.
  const int dir1 = mb->partition_dir[wide ? 2 : 1];
  if (!mb->alc_flag) {
    predict(mb, plane, picture, mb->partition_dir[0], 0, 0, w, h);
    predict(mb, plane, picture, dir1, x1, y1, w, h);
    reconstruct_inter_mb(mb, plane, smb);
  } else {
    const int per_block = mb->alc_partition_flags[wide ? INTER16x8 : INTER8x16];
    alc_partition(mb, plane, picture, smb, mb->partition_dir[0], 0, 0, w, h, per_block);
    alc_partition(mb, plane, picture, smb, dir1, x1, y1, w, h, per_block);
    alc_chroma(mb, plane, picture, smb);
  }
  close_coded(mb);
}

}  // namespace

int decode_p16x8_mb(Macroblock* currMB, int plane, imgpel**, StorablePicture* picture) {
  decode_two_partitions(currMB, plane, picture, true);
  return 1;
}

int decode_p8x16_mb(Macroblock* currMB, int plane, imgpel**, StorablePicture* picture) {
  decode_two_partitions(currMB, plane, picture, false);
  return 1;
}

int decode_p8x8_mb(Macroblock* currMB, int plane, imgpel**, StorablePicture* picture) {
  Macroblock* mb = currMB;
  set_chroma_vector_adjustment(mb);
  const int smb = sp_reconstruction(mb) && !mb->is_intra_mb;
  if (!mb->alc_flag) {
    for (int k = 0; k < 4; ++k) predict_sub_macroblock(mb, plane, picture, k);
    reconstruct_inter_mb(mb, plane, smb);
  } else {
    for (int k = 0; k < 4; ++k) {
      const int mode = mb->partition_mode[k];
      const SubPartitions sp = sub_partitions(mode);
      const int x0 = 8 * (k & 1), y0 = 8 * (k >> 1);
      // The range check guards the index: a mode outside 0 to 15 counts as 0, so its partition is
      // predicted whole before the transforms.
      const int per_block = mode >= 0 && mode < 16 ? mb->alc_partition_flags[mode] : 0;
      for (int y = y0; y < y0 + 8; y += sp.h)
        for (int x = x0; x < x0 + 8; x += sp.w)
          alc_partition(mb, plane, picture, smb, mb->partition_dir[k], x, y, sp.w, sp.h,
                        per_block);
    }
    alc_chroma(mb, plane, picture, smb);
  }
  close_coded(mb);
  return 1;
}

int decode_b8x8_mb(Macroblock* currMB, int plane, imgpel**, StorablePicture* picture) {
  Macroblock* mb = currMB;
  set_chroma_vector_adjustment(mb);
  for (int k = 0; k < 4; ++k) {
    // Mode 0 is a direct sub-macroblock: its directions come from the motion records, not from
    // partition_dir.
    if (mb->partition_mode[k] != 0)
      predict_sub_macroblock(mb, plane, picture, k);
    else
      predict_direct_8x8(mb, plane, picture, k);  // motion derived while parsing
  }
  // The SP argument is fixed at 0, as B slices never use SP reconstruction.
  reconstruct_inter_mb(mb, plane, 0);
  close_coded(mb);
  return 1;
}

// ---------------------------------------------------------------- direct macroblocks

int decode_b_spatial_direct_8x8(Macroblock* currMB, int plane, imgpel** plane_rows,
                                StorablePicture* picture) {
  set_chroma_vector_adjustment(currMB);
  // Either branch must supply the motion records that predict_direct_mb reads next, so this order
  // has to stay. The view-synthesis flags replace the spatial derivation altogether.
  if (currMB->vsp_skip_flag || currMB->vsp_direct_flag)
    vsp_direct_mb(currMB, picture);
  else
    derive_spatial_direct_8x8(currMB);
  predict_direct_mb(currMB, plane, picture);
  finish_direct_mb(currMB, plane, plane_rows, picture);
  return 1;
}

int decode_b_spatial_direct_4x4(Macroblock* currMB, int plane, imgpel** plane_rows,
                                StorablePicture* picture) {
  set_chroma_vector_adjustment(currMB);
  derive_spatial_direct_4x4(currMB);
  predict_direct_mb(currMB, plane, picture);
  finish_direct_mb(currMB, plane, plane_rows, picture);
  return 1;
}

int decode_b_temporal_direct_8x8(Macroblock* currMB, int plane, imgpel** plane_rows,
                                 StorablePicture* picture) {
  set_chroma_vector_adjustment(currMB);
  temporal_direct_mb(currMB, picture, true);
  predict_direct_mb(currMB, plane, picture);
  finish_direct_mb(currMB, plane, plane_rows, picture);
  return 1;
}

int decode_b_temporal_direct_4x4(Macroblock* currMB, int plane, imgpel** plane_rows,
                                 StorablePicture* picture) {
  set_chroma_vector_adjustment(currMB);
  temporal_direct_mb(currMB, picture, false);
  predict_direct_mb(currMB, plane, picture);
  finish_direct_mb(currMB, plane, plane_rows, picture);
  return 1;
}

// ---------------------------------------------------------------- separate colour planes

void select_colour_plane_dec(VideoParams* p_Vid, int plane, Slice* currSlice) {
  // An index outside 0 to 2 leaves the previous plane selected.
  if (plane < 0 || plane > 2) return;
  p_Vid->mb_data = p_Vid->mb_data_JV[plane];
  p_Vid->dec_picture = p_Vid->dec_picture_JV[plane];
  p_Vid->siblock = p_Vid->siblock_JV[plane];
  p_Vid->intra_pred_modes = p_Vid->intra_pred_modes_JV[plane];
  p_Vid->intra_block = p_Vid->intra_block_JV[plane];
  // A null slice updates the VideoParams only. Otherwise the slice's own pointers have to follow,
  // or the slice would go on using the arrays of the plane before.
  if (!currSlice) return;
  currSlice->mb_data = p_Vid->mb_data;
  currSlice->dec_picture = p_Vid->dec_picture;
  currSlice->siblock = p_Vid->siblock;
  currSlice->intra_pred_modes = p_Vid->intra_pred_modes;
  currSlice->intra_block = p_Vid->intra_block;
}

void combine_colour_planes(VideoParams* p_Vid) {
  // The picture of plane 0 becomes the output picture. Planes 1 and 2 were decoded as luma of
  // their own pictures, and that luma moves into its two chroma planes.
  StorablePicture* p = p_Vid->dec_picture_JV[0];
  p_Vid->dec_picture = p;
  if (!p) return;
  const int block_rows = p->luma_height / 4, block_cols = p->luma_width / 4;
  // memcpy takes this as a byte count for mb_field, so it relies on one byte per macroblock.
  const size_t mbs = (size_t)p->PicSizeInMbs;
  for (int k = 0; k < 3; ++k) {
    StorablePicture* src = p_Vid->dec_picture_JV[k];
    if (!src) continue;
    // Every reference picture, intra ones too, keeps each plane's motion for
    // the direct modes of the pictures that predict from it.
    if (p->marked_reference && p->plane_motion_records[k] && src->motion_records) {
      for (int j = 0; j < block_rows; ++j)
        memcpy(p->plane_motion_records[k][j], src->motion_records[j],
               (size_t)block_cols * sizeof(MotionRecord));
      if (p->plane_motion[k].mb_field && src->motion.mb_field)
        memcpy(p->plane_motion[k].mb_field, src->motion.mb_field, mbs);
    }
    // Plane 0 is the destination itself: it needs no sample copy and must not be freed.
    if (k == 0) continue;
    const int rows = p->chroma_height < src->luma_height ? p->chroma_height : src->luma_height;
    const int cols = p->chroma_width < src->luma_width ? p->chroma_width : src->luma_width;
    if (p->chroma_planes[k - 1] && cols > 0)
      for (int j = 0; j < rows; ++j)
        memcpy(p->chroma_planes[k - 1][j], src->luma_plane[j], (size_t)cols);
    // The source is released only after its motion and samples are copied, and the null makes a
    // second call skip it.
    free_storable_picture_dec(src);
    p_Vid->dec_picture_JV[k] = nullptr;
  }
}
