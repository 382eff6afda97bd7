/*
 * Carries one macroblock from its address to its prediction data. begin_macroblock picks the
 * record, places it in the picture and resets it; the translate functions then turn the coded type
 * into internal modes and directions, after which QP changes, intra modes or raw samples are read
 * into the macroblock and its slice. close_macroblock advances the slice address and decides
 * whether the slice goes on. The coefficient and residual arrays belong to the slice and are
 * shared by its macroblocks, so a dirty mask tells begin_macroblock how much to zero. Values
 * outside the coded tables end the run through fatal_error.
 */
#include "macroblock.h"

#include <cstdio>
#include <cstring>

#include "cabac.h"
#include "fatal.h"
#include "fmo.h"
#include "mb_access.h"
#include "mv_prediction.h"
#include "quant_common.h"
#include "standins.h"
#include "vlc.h"
#include "exit_codes.h"

// The low four bits flag the luma quadrants, and 16 or 32 is the chroma part. The second half of
// the table is the first half with all luma bits set: 15, 31 and 47 are 0, 16 and 32 plus 15.
const int intra16x16_cbp[6] = {0, 16, 32, 15, 31, 47};

namespace {

constexpr int DC_PRED = 2;

inline bool is_cabac(const Slice* slice) {
  return slice->active_pps->entropy_coding_mode_flag != 0;
}

// The row chosen here maps a syntax element class to an index into partArr, so the same reading
// code serves slices with and without data partitioning.
inline const byte* partition_map(const Slice* slice) {
  return partition_of_element[slice->data_partition_mode ? 1 : 0];
}

// Does not return, and callers rely on that: set_partition_mode indexes its tables straight after
// the check.
[[noreturn]] void bad_value(const char* element, int value, const char* slice_kind) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "%s %d out of range in %s slice", element,
           value, slice_kind);
  fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
}

// memset fills bytes, so the modes and directions come out right only while both arrays have
// one-byte elements.
void set_modes(Macroblock* mb, int mode, int dir) {
  memset(mb->partition_mode, mode, sizeof mb->partition_mode);
  memset(mb->partition_dir, dir, sizeof mb->partition_dir);
}

// Intra NxN, intra 16x16 and I_PCM, by the value v relative to the slice
// type's first intra value: 0 NxN, 1..24 16x16, 25 I_PCM.
void translate_intra(Macroblock* mb, int v) {
  // Callers must pass v within 0 to 25: a negative v would index intra16x16_cbp below its start,
  // and anything above 24 is taken as I_PCM.
  mb->is_intra_mb = 1;
  if (v == 0) {
    mb->mb_type = INTRA4x4;
    set_modes(mb, INTRA_BLOCK, -1);
  } else if (v <= 24) {
    mb->mb_type = I16MB;
    // Four prediction modes share one CBP. For v = 14, (14 - 1) >> 2 = 3 gives CBP 15, and (14 -
    // 1) & 3 = 1 gives prediction mode 1.
    mb->cbp = intra16x16_cbp[(v - 1) >> 2];
    mb->intra16x16_mode = (v - 1) & 3;
    set_modes(mb, 0, -1);
  } else {
    mb->mb_type = PCM_MB;
    // No coded block pattern exists for raw samples. A negative value also makes mb_dirty_parts_of
    // answer 0, which leads to a full clear afterwards.
    mb->cbp = -1;
    mb->intra16x16_mode = 0;
    set_modes(mb, 0, -1);
  }
}

// The two partition directions of the B 16x8 and 8x16 types 4..21, by (v - 4) / 2.
constexpr int8_t b_partition_dirs[9][2] = {{0, 0}, {1, 1}, {0, 1}, {1, 0}, {0, 2},
                                           {1, 2}, {2, 0}, {2, 1}, {2, 2}};

// Indexed by the sub_mb_type value. The last entry of the P and B tables is an intra block, which
// uses no reference list and so has direction -1.
constexpr int8_t p_sub_mode[5] = {SUB8x8, SUB8x4, SUB4x8, SUB4x4, INTRA_BLOCK};
constexpr int8_t p_sub_dir[5] = {0, 0, 0, 0, -1};
// Entry 0 is the direct block: mode 0 with direction 2, the same pair that translate_mb_type_b
// sets for a whole direct macroblock. Entry 6, as another example, is SUB8x4 from list 1.
constexpr int8_t b_sub_mode[14] = {0,      SUB8x8, SUB8x8, SUB8x8, SUB8x4, SUB4x8, SUB8x4,
                                   SUB4x8, SUB8x4, SUB4x8, SUB4x4, SUB4x4, SUB4x4, INTRA_BLOCK};
constexpr int8_t b_sub_dir[14] = {2, 0, 1, 2, 0, 0, 1, 1, 2, 2, 0, 1, 2, -1};

// Zeroes mb_coeffs and mb_residual: the parts of a MB_DIRTY_KNOWN mask, else
// all. The rows of a plane are one contiguous block (row j at [pl][0] + 16 j).
void clear_mb_buffers(Slice* s, const VideoParams* p_Vid, int parts) {
  const int ch = p_Vid->mb_chroma_height, cw = p_Vid->mb_chroma_width;
  if (parts & MB_DIRTY_KNOWN) {
    // Row j of the luma planes at [0][0] + 16 j: the row pointers are not
    // reloaded after each store.
    int* coeffs = s->mb_coeffs[0][0];
    int* residual = s->mb_residual[0][0];
    // Bit q of the mask stands for one 8x8 quadrant: q = 1 starts at x 8, y 0 and q = 2 at x 0, y
    // 8.
    for (int q = 0; q < 4; ++q) {
      if (!(parts & (1 << q))) continue;
      const int x = 8 * (q & 1), y = 8 * (q >> 1);
      for (int j = y; j < y + 8; ++j) {
        memset(coeffs + 16 * j + x, 0, 8 * sizeof(int));
        memset(residual + 16 * j + x, 0, 8 * sizeof(int));
      }
    }
    if (parts & MB_DIRTY_CHROMA) {
      // The count comes from the mask and not from the current chroma height, because the rows to
      // clear are those of the macroblock that wrote them.
      const int rows = parts >> 8;
      for (int pl = 1; pl < 3; ++pl) {
        int* plane_coeffs = s->mb_coeffs[pl][0];
        // Coefficient rows are 16 ints apart, but chroma residual rows are treated as one block
        // only at width 16, so here each is reached through its own pointer.
        int* const* residual_rows = s->mb_residual[pl];
        for (int j = 0; j < rows; ++j) {
          memset(plane_coeffs + 16 * j, 0, 8 * sizeof(int));
          memset(residual_rows[j], 0, 8 * sizeof(int));
        }
      }
    }
    return;
  }
  // A mask without MB_DIRTY_KNOWN, 0 included, says nothing about what was written, so all three
  // coefficient planes are cleared in full and the residual over its chroma size.
  const size_t plane = 16 * 16 * sizeof(int);
  memset(s->mb_residual[0][0], 0, plane);
  for (int pl = 0; pl < 3; ++pl) memset(s->mb_coeffs[pl][0], 0, plane);
  for (int pl = 1; pl < 3; ++pl) {
    if (cw == 16) {
      memset(s->mb_residual[pl][0], 0, (size_t)ch * 16 * sizeof(int));
    } else {
      for (int j = 0; j < ch; ++j) memset(s->mb_residual[pl][j], 0, (size_t)cw * sizeof(int));
    }
  }
}

}  // namespace

int mb_dirty_parts_of(const Macroblock* mb) {
  const Slice* s = mb->parent_slice;
  const VideoParams* p_Vid = mb->p_Vid;
  // Each of these cases can write outside the quadrants that the CBP names, or has a layout the
  // partial clear does not handle. Answering 0 costs only time, while a mask that is too small
  // would leak old coefficients into the next macroblock.
  if (mb->is_lossless || p_Vid->separate_colour_plane_flag || s->joint_444_coding ||
      p_Vid->mb_chroma_width != 8 || mb->cbp < 0 || mb->cbp > 47)
    return 0;
  if (s->slice_type != P_SLICE && s->slice_type != B_SLICE && s->slice_type != I_SLICE) return 0;
  // Intra 16x16 must stay out of this list: its luma DC coefficients are coded even when the CBP
  // has no luma bit. For a listed type with CBP 18 and chroma height 8, the mask is 32 + 2 + 16 +
  // (8 << 8) = 2098.
  switch (mb->mb_type) {
    case SKIP_OR_DIRECT:
    case INTER16x16:
    case INTER16x8:
    case INTER8x16:
    case INTER8x8:
    case INTRA4x4:
    case INTRA8x8:
      // The chroma rows written go along: the next macroblock may take
      // another format's sizes.
      return MB_DIRTY_KNOWN | (mb->cbp & 15) |
             (mb->cbp > 15 ? MB_DIRTY_CHROMA | p_Vid->mb_chroma_height << 8 : 0);
    default:
      return 0;
  }
}

// ---------------------------------------------------------------- start and end

void begin_macroblock(Slice* currSlice, Macroblock** currMB) {
  VideoParams* p_Vid = currSlice->p_Vid;
  StorablePicture* picture = currSlice->dec_picture;
  const int n = currSlice->current_mb_addr;
  // Checked before the address is used as an index into mb_data and PicPos.
  if (n < 0 || n >= picture->PicSizeInMbs) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "macroblock address %d outside the picture of %d macroblocks", n,
             picture->PicSizeInMbs);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  Macroblock* mb = &currSlice->mb_data[n];
  *currMB = mb;
  mb->parent_slice = currSlice;
  mb->p_Vid = p_Vid;
  mb->mb_addr = n;

  // In MBAFF frames two consecutive addresses form a vertical pair. With 20 macroblocks per row,
  // address 45 gives mb_x = (45 % 40) >> 1 = 2 and mb_y = 2 * 1 + 1 = 3.
  if (currSlice->MbaffFrameFlag) {
    const int pair_row_size = 2 * picture->PicWidthInMbs;
    mb->mb_x = (int16_t)((n % pair_row_size) >> 1);
    mb->mb_y = (int16_t)(2 * (n / pair_row_size) + (n & 1));
  } else {
    mb->mb_x = p_Vid->PicPos[n][0];
    mb->mb_y = p_Vid->PicPos[n][1];
  }
  // From locals: the record's fields are not read back right after their
  // stores (mvp.luma_x and luma_y below).
  const int mb_x = mb->mb_x, mb_y = mb->mb_y;
  const int pix_x = 16 * mb_x, pix_y = 16 * mb_y;
  mb->block_x = 4 * mb_x;
  mb->block_y = mb->block_y_mbaff = 4 * mb_y;
  mb->pix_x = pix_x;
  mb->pix_y = pix_y;
  mb->chroma_pix_x = mb_x * p_Vid->mb_chroma_width;
  mb->chroma_pix_y = mb_y * p_Vid->mb_chroma_height;

  mb->is_intra_mb = 0;
  mb->slice_number = currSlice->slice_index;
  picture->mb_slice_number[mb_y][mb_x] = currSlice->slice_index;

  // Has to follow the stores of parent_slice, p_Vid, mb_addr and slice_number, since neighbour
  // availability is decided from them.
  set_mb_neighbours(mb);
  MvpSlice* mvp_slice = &currSlice->mvp_slice;
  mvp_slice->is_depth = currSlice->layer == DEPTH_LAYER;
  mvp_slice->depth_based_mvp_flag = currSlice->depth_based_mvp_flag;
  mvp_slice->view_id = currSlice->view_id;
  mb->mvp.slice = mvp_slice;
  mb->mvp.luma_x = pix_x;
  mb->mvp.luma_y = pix_y;
  install_mv_predictor(&mb->mvp, currSlice->MbaffFrameFlag);
  set_coded_block_flag_reader(mb, currSlice->active_sps->chroma_format_idc);

  mb->mb_type = 0;
  mb->mb_qp_delta_value = 0;
  mb->cbp = 0;
  mb->chroma_pred_mode = 0;
  mb->depth_intra_skip_flag = 0;
  if (currSlice->slice_type == B_SLICE)
    memset(mb->mvd, 0, sizeof mb->mvd);
  else if (currSlice->slice_type != I_SLICE)
    memset(mb->mvd[0], 0, sizeof mb->mvd[0]);
  memset(mb->coded_block_bits, 0, sizeof mb->coded_block_bits);
  memset(mb->cbf_bits, 0, sizeof mb->cbf_bits);
  memset(mb->cbf_bits_8x8, 0, sizeof mb->cbf_bits_8x8);

  // Skipped while the arrays are still zero, which saves the clear after macroblocks that wrote
  // nothing.
  if (!currSlice->mb_buffers_clean) {
    clear_mb_buffers(currSlice, p_Vid, currSlice->mb_dirty_parts);
    currSlice->mb_buffers_clean = 1;
  }
  // With the mask back at 0, the next clear is a full one unless a narrower mask is stored for
  // this macroblock.
  currSlice->mb_dirty_parts = 0;

  mb->deblock_idc = currSlice->disable_deblocking_filter_idc;
  mb->deblock_alpha_offset = currSlice->slice_alpha_c0_offset;
  mb->deblock_beta_offset = currSlice->slice_beta_offset;

  mb->field_list_base = 0;
  mb->mixedModeEdgeFlag = 0;
  mb->ivmp_flag = 0;
  mb->luma_transform_size_8x8_flag = 0;
  mb->vsp_synthesis_state = 0;
  mb->alc_flag = 0;
  for (int i = 0; i < 16; ++i) mb->alc_partition_flags[i] = i >= 2 && i <= 8;
}

// Returns 1 when the slice is finished. Except after the last macroblock of the picture,
// current_mb_addr has already moved on by then, so callers must not use it to find the macroblock
// just closed.
int close_macroblock(Slice* currSlice, int end_test_allowed) {
  VideoParams* p_Vid = currSlice->p_Vid;
  StorablePicture* picture = currSlice->dec_picture;
  const int n = currSlice->current_mb_addr;

  // Keeps types and partitions with the picture. The reference counts are stored once per picture,
  // so those of the macroblock closed last win.
  if (p_Vid->inside_view_mvp && picture->mb_motion_summary) {
    const Macroblock* mb = &currSlice->mb_data[n];
    MbMotionSummary* summary = &picture->mb_motion_summary[n];
    summary->mb_type = mb->mb_type;
    memcpy(summary->b8mode, mb->partition_mode, sizeof summary->b8mode);
    memcpy(summary->b8pdir, mb->partition_dir, sizeof summary->b8pdir);
    picture->summary_ref_idx_active[0] = currSlice->num_ref_idx_active[0];
    picture->summary_ref_idx_active[1] = currSlice->num_ref_idx_active[1];
    picture->summary_ref_idx_active[2] = 0;
  }

  ++currSlice->decoded_mb_count;
  if (n == picture->PicSizeInMbs - 1) return 1;
  currSlice->current_mb_addr = get_next_mb_in_slice_group_dec(p_Vid, n);
  // An address of -1 means the slice group has no further macroblock.
  if (currSlice->current_mb_addr == -1) return 1;
  if (!currSlice->is_end_of_slice(currSlice, end_test_allowed)) return 0;
  // Only VLC slices with skip runs can have macroblocks left once the data is used up. With a run
  // counter of 3 the result is 0 and the slice continues; at 0 or below it ends.
  if (currSlice->slice_type == I_SLICE || currSlice->slice_type == SI_SLICE || is_cabac(currSlice))
    return 1;
  // Skipped macroblocks of a run may follow the last coded bits.
  return currSlice->skip_run_counter <= 0;
}

// ---------------------------------------------------------------- QP

void update_chroma_qp(Macroblock* currMB) {
  const VideoParams* p_Vid = currMB->p_Vid;
  const StorablePicture* picture = currMB->parent_slice->dec_picture;
  const int bd_offset = p_Vid->QpBdOffsetC;
  // Takes qp as already set on the macroblock. Index i counts the two chroma planes, while
  // scaled_qp keeps luma at 0 and so holds them at 1 and 2.
  for (int i = 0; i < 2; ++i) {
    currMB->qp_chroma[i] = chroma_qp_of(currMB->qp, picture->chroma_qp_offset[i], bd_offset);
    currMB->scaled_qp[i + 1] = currMB->qp_chroma[i] + bd_offset;
  }
}

// Sets every QP-derived field together; storing qp alone would leave the chroma, scaled and
// lossless values out of step.
void set_mb_qp(Macroblock* currMB, int qp) {
  const VideoParams* p_Vid = currMB->p_Vid;
  currMB->qp = qp;
  currMB->scaled_qp[0] = qp + p_Vid->QpBdOffsetY;
  update_chroma_qp(currMB);
  const SeqParamSet* sps = p_Vid->active_sps;
  // Lossless needs the lowest possible QP as well as the sequence flag. With an offset of 12 that
  // is qp -12, not 0. Without an active SPS the macroblock counts as lossy.
  currMB->is_lossless = currMB->scaled_qp[0] == 0 && sps && sps->lossless_qpprime_flag;
}

void read_delta_qp(SyntaxElementData* se, Macroblock* currMB, const byte* partition_map, int type) {
  Slice* slice = currMB->parent_slice;
  const int bd = currMB->p_Vid->QpBdOffsetY;
  se->type = type;
  se->value1 = 0;
  SliceDataPartition* dp = &slice->partArr[partition_map[type]];
  // A partition with its error flag set is read with the VLC reader even in a CABAC slice.
  if (!is_cabac(slice) || dp->bitstream->error_flag) {
    se->element_mapping = map_se;
    readPartitionElement_CAVLC(currMB, se, dp);
  } else {
    se->element_reading = readDeltaQp_CABAC;
    dp->element_reader(currMB, se, dp);
  }
  const int delta = se->value1;
  // The range widens with bit depth: -26 to 25 at offset 0, -32 to 31 at offset 12.
  if (delta < -(26 + bd / 2) || delta > 25 + bd / 2)
    fatal_error("mb_qp_delta is out of range", EXIT_BITSTREAM);
  currMB->mb_qp_delta_value = (int16_t)delta;
  // Wraps the sum into -bd to 51; the added 52 + 2 * bd keeps the dividend positive. With bd = 0,
  // QP 50 and delta 5 give 107 % 52 = 3. With bd = 12, QP -10 and delta -5 give 61 % 64 - 12 = 49.
  // The result stays in the slice as the base for the next delta.
  slice->qp = ((slice->qp + delta + 52 + 2 * bd) % (52 + bd)) - bd;
  set_mb_qp(currMB, slice->qp);
}

// ---------------------------------------------------------------- types

void translate_mb_type_p(Macroblock* currMB) {
  const int v = currMB->mb_type;
  // Values 0 to 3 already equal the internal types, so mb_type stays as it is and doubles as the
  // partition mode, predicted from list 0.
  if (v >= 0 && v <= 3) {
    set_modes(currMB, v, 0);
  } else if (v == 4 || v == 5) {
    // Modes and directions are not set here; they come per 8x8 block from set_partition_mode.
    // Value 5 differs from 4 only in declaring all reference indices zero.
    currMB->mb_type = INTER8x8;
    currMB->parent_slice->all_refs_zero = v == 5;
  } else if (v >= 6 && v <= 31) {
    // The intra types follow the inter ones: 6 becomes NxN, 7 the first 16x16 type and 31 I_PCM.
    translate_intra(currMB, v - 6);
  } else {
    bad_value("mb_type", v, "a P");
  }
}

void translate_mb_type_i(Macroblock* currMB) {
  const int v = currMB->mb_type;
  if (v < 0 || v > 25) bad_value("mb_type", v, "an I");
  translate_intra(currMB, v);
}

void translate_mb_type_si(Macroblock* currMB) {
  const int v = currMB->mb_type;
  if (v == 0) {
    currMB->mb_type = SI_MB;
    currMB->is_intra_mb = 1;
    set_modes(currMB, INTRA_BLOCK, -1);
    // Recorded per macroblock so that intra_neighbour_counts can later turn this one down as a
    // neighbour of an INTRA4x4 macroblock.
    currMB->parent_slice->siblock[currMB->mb_y][currMB->mb_x] = 1;
  } else if (v >= 1 && v <= 26) {
    translate_intra(currMB, v - 1);
  } else {
    bad_value("mb_type", v, "an SI");
  }
}

void translate_mb_type_b(Macroblock* currMB) {
  const int v = currMB->mb_type;
  if (v == 0) {
    currMB->mb_type = SKIP_OR_DIRECT;
    set_modes(currMB, 0, 2);
  } else if (v <= 3 && v > 0) {
    currMB->mb_type = INTER16x16;
    // Values 1, 2 and 3 become directions 0, 1 and 2: list 0, list 1 and both.
    set_modes(currMB, 1, v - 1);
  } else if (v >= 4 && v <= 21) {
    // Each pair of values shares one row, the even one being 16x8 and the odd one 8x16. Values 8
    // and 9 both give row 2, {0, 1}: list 0 for the first partition and list 1 for the second.
    const int8_t* dirs = b_partition_dirs[(v - 4) >> 1];
    if ((v & 1) == 0) {  // 16x8: upper blocks 0 and 1, lower blocks 2 and 3
      currMB->mb_type = INTER16x8;
      memset(currMB->partition_mode, 2, sizeof currMB->partition_mode);
      currMB->partition_dir[0] = currMB->partition_dir[1] = dirs[0];
      currMB->partition_dir[2] = currMB->partition_dir[3] = dirs[1];
    } else {  // 8x16: left blocks 0 and 2, right blocks 1 and 3
      currMB->mb_type = INTER8x16;
      memset(currMB->partition_mode, 3, sizeof currMB->partition_mode);
      currMB->partition_dir[0] = currMB->partition_dir[2] = dirs[0];
      currMB->partition_dir[1] = currMB->partition_dir[3] = dirs[1];
    }
  } else if (v == 22) {
    // As in P slices, set_partition_mode supplies the modes and directions of the four blocks.
    currMB->mb_type = INTER8x8;
  } else if (v >= 23 && v <= 48) {
    translate_intra(currMB, v - 23);
  } else {
    bad_value("mb_type", v, "a B");
  }
}

// Tells only B from non-B slices. The range check must come first because the value indexes the
// tables directly.
void set_partition_mode(Macroblock* currMB, int sub_mb_type, int block) {
  if (currMB->parent_slice->slice_type == B_SLICE) {
    if (sub_mb_type < 0 || sub_mb_type > 13) bad_value("sub_mb_type", sub_mb_type, "a B");
    currMB->partition_mode[block] = b_sub_mode[sub_mb_type];
    currMB->partition_dir[block] = b_sub_dir[sub_mb_type];
  } else {
    if (sub_mb_type < 0 || sub_mb_type > 4) bad_value("sub_mb_type", sub_mb_type, "a P");
    currMB->partition_mode[block] = p_sub_mode[sub_mb_type];
    currMB->partition_dir[block] = p_sub_dir[sub_mb_type];
  }
}

// ---------------------------------------------------------------- motion and field flag

void clear_mb_motion(Macroblock* currMB) {
  // Uses block_x and block_y, so begin_macroblock must have placed the macroblock. The null
  // picture and index -1 are set together to keep both forms of "no reference" in agreement.
  MotionRecord** rows = currMB->parent_slice->dec_picture->motion_records;
  for (int j = 0; j < 4; ++j) {
    MotionRecord* m = &rows[currMB->block_y + j][currMB->block_x];
    for (int i = 0; i < 4; ++i) {
      m[i].ref_pic[0] = m[i].ref_pic[1] = nullptr;
      m[i].mv[0] = m[i].mv[1] = Mv{0, 0};
      m[i].ref_idx[0] = m[i].ref_idx[1] = -1;
    }
  }
}

void infer_field_flag(Macroblock* currMB) {
  const Macroblock* mbs = currMB->parent_slice->mb_data;
  // Availability normally ends at the slice border, so a flag is not inherited from another slice.
  // With neither neighbour the pair is taken as frame coded.
  if (currMB->mb_avail_a)
    currMB->mb_field_decoding_flag = mbs[currMB->mb_addr_a].mb_field_decoding_flag;
  else if (currMB->mb_avail_b)
    currMB->mb_field_decoding_flag = mbs[currMB->mb_addr_b].mb_field_decoding_flag;
  else
    currMB->mb_field_decoding_flag = 0;
}

// ---------------------------------------------------------------- intra modes

namespace {

// Availability of a neighbouring block for intra mode prediction.
bool intra_neighbour_counts(const Macroblock* mb, const NeighbourPosition& nb) {
  if (!nb.available) return false;
  const Slice* slice = mb->parent_slice;
  // Under constrained intra prediction an inter neighbour counts as missing, which makes the
  // caller predict DC. Without that flag its entry in the mode map is used.
  if (slice->active_pps->constrained_intra_pred_flag && !slice->intra_block[nb.mb_addr])
    return false;
  // The neighbour's macroblock position from its 4x4-block position.
  if (slice->slice_type == SI_SLICE && mb->mb_type == INTRA4x4 &&
      slice->siblock[nb.picture_y >> 2][nb.picture_x >> 2])
    return false;
  return true;
}

// Reads one NxN mode value: -1 for the predicted mode, else the remaining mode.
int read_intra_mode_value(Macroblock* mb, SliceDataPartition* dp, bool cabac) {
  SyntaxElementData se = {};
  se.type = SE_INTRAPREDMODE;
  se.value1 = -1;
  if (cabac) {
    se.element_reading = readIntraNxNPredMode_CABAC;
    dp->element_reader(mb, &se, dp);
  } else {
    readIntraNxNPredMode_CAVLC(&se, dp->bitstream);
  }
  return se.value1;
}

// Mode of the block at (bx, by) (4x4 units inside the macroblock) from the
// value read; written into the intra mode map over size x size blocks.
void derive_intra_mode(Macroblock* mb, int bx, int by, int size, int value) {
  Slice* slice = mb->parent_slice;
  const int* luma = mb->p_Vid->mb_size[0];
  NeighbourPosition left, up;
  // The samples just left of and just above the block's top-left corner find the two neighbours,
  // which may lie inside this same macroblock.
  get_neighbour_4x4(mb, 4 * bx - 1, 4 * by, luma, &left);
  get_neighbour_4x4(mb, 4 * bx, 4 * by - 1, luma, &up);
  const int left_mode = intra_neighbour_counts(mb, left)
                            ? slice->intra_pred_modes[left.picture_y][left.picture_x]
                            : -1;
  const int up_mode =
      intra_neighbour_counts(mb, up) ? slice->intra_pred_modes[up.picture_y][up.picture_x] : -1;
  // One missing neighbour is enough for DC; otherwise the smaller mode number wins.
  int predicted = left_mode < 0 || up_mode < 0 ? DC_PRED
                  : left_mode < up_mode        ? left_mode
                                               : up_mode;
  if (slice->psip_enabled) predicted = DC_PRED;
  // The predicted mode is signalled by -1, so the remaining values skip it. With 2 predicted, -1
  // gives 2, 1 stays 1, 2 becomes 3 and 7 becomes 8.
  const int mode = value == -1 ? predicted : value >= predicted ? value + 1 : value;
  // An 8x8 block fills all four of its 4x4 entries, so later neighbours of either size find a mode
  // at any position.
  for (int j = 0; j < size; ++j)
    for (int i = 0; i < size; ++i)
      slice->intra_pred_modes[mb->block_y + by + j][mb->block_x + bx + i] = (byte)mode;
}

}  // namespace

void read_intra_pred_modes(Macroblock* currMB) {
  Slice* slice = currMB->parent_slice;
  SliceDataPartition* dp = &slice->partArr[partition_map(slice)[SE_INTRAPREDMODE]];
  const bool cabac = is_cabac(slice) && !dp->bitstream->error_flag;
  bool any_read = false;

  // Each value is turned into a mode before the next one is read, since later blocks predict from
  // the map entries of earlier ones. Quadrant k = 3 starts at 4x4 position (2, 2).
  for (int k = 0; k < 4; ++k) {
    const int bx0 = 2 * (k & 1);
    const int by0 = k & 2;
    if (currMB->partition_mode[k] == INTRA_BLOCK) {
      for (int j = 0; j < 4; ++j) {
        const int value = read_intra_mode_value(currMB, dp, cabac);
        derive_intra_mode(currMB, bx0 + (j & 1), by0 + (j >> 1), 1, value);
      }
      any_read = true;
    } else if (currMB->partition_mode[k] == INTRA8x8) {
      const int value = read_intra_mode_value(currMB, dp, cabac);
      derive_intra_mode(currMB, bx0, by0, 2, value);
      any_read = true;
    }
  }

  const int format = slice->dec_picture->chroma_format_idc;
  // The chroma mode exists only in 4:2:0 and 4:2:2. any_read covers a macroblock that is not
  // marked intra itself but contains intra 8x8 blocks.
  if ((currMB->is_intra_mb || any_read) && (format == 1 || format == 2)) {
    SyntaxElementData se = {};
    se.type = SE_INTRAPREDMODE;
    if (cabac) {
      se.element_reading = readChromaIntraPredMode_CABAC;
      dp->element_reader(currMB, &se, dp);
    } else {
      se.element_mapping = map_ue;
      readPartitionElement_CAVLC(currMB, &se, dp);
    }
    if (se.value1 < 0 || se.value1 > 3) fatal_error("illegal chroma intra pred mode!\n", EXIT_INTERNAL);
    currMB->chroma_pred_mode = (int8_t)se.value1;
  }
}

// ---------------------------------------------------------------- I_PCM

void read_ipcm_samples(Slice* currSlice, SliceDataPartition* dp) {
  if (is_cabac(currSlice)) {
    readIpcmSamples_CABAC(currSlice, dp);
    // The raw samples interrupt the arithmetic code, so the decoders have to start afresh before
    // the next element is read.
    init_partition_decoders(currSlice);
    return;
  }
  VideoParams* p_Vid = currSlice->p_Vid;
  Bitstream* bs = dp->bitstream;
  // Samples begin on a byte boundary: at bit position 19, 19 & 7 = 3 and five bits are skipped.
  if (bs->bit_pos & 7) read_bits_element(8 - (bs->bit_pos & 7), "pcm_alignment_zero_bit", bs);
  // Samples are stored in the coefficient arrays, luma first and then each chroma plane, in raster
  // order.
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i)
      currSlice->mb_coeffs[0][j][i] =
          read_bits_element(p_Vid->bitdepth_luma, "pcm_sample_luma", bs);
  if (currSlice->dec_picture->chroma_format_idc != 0 && !p_Vid->separate_colour_plane_flag) {
    for (int pl = 1; pl < 3; ++pl)
      for (int j = 0; j < p_Vid->mb_chroma_height; ++j)
        for (int i = 0; i < p_Vid->mb_chroma_width; ++i)
          currSlice->mb_coeffs[pl][j][i] =
              read_bits_element(p_Vid->bitdepth_chroma, "pcm_sample_chroma", bs);
  }
}

void fill_ipcm_defaults(Macroblock* currMB) {
  // Fills the same area as read_ipcm_samples with each plane's default value, without consuming
  // any bits.
  Slice* slice = currMB->parent_slice;
  const VideoParams* p_Vid = currMB->p_Vid;
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) slice->mb_coeffs[0][j][i] = p_Vid->dc_default_value[0];
  if (slice->dec_picture->chroma_format_idc != 0 && !p_Vid->separate_colour_plane_flag) {
    for (int pl = 1; pl < 3; ++pl)
      for (int j = 0; j < p_Vid->mb_chroma_height; ++j)
        for (int i = 0; i < p_Vid->mb_chroma_width; ++i)
          slice->mb_coeffs[pl][j][i] = p_Vid->dc_default_value[pl];
  }
}

void init_partition_decoders(Slice* currSlice) {
  int count;
  if (currSlice->data_partition_mode == 0) {
    count = 1;
  } else if (currSlice->data_partition_mode == 1) {
    count = 3;
  } else {
    // Must not return, as count would be unset in the loop below.
    exit_with_error(EXIT_UNSUPPORTED, "Partition Mode is not supported\n");
  }
  for (int i = 0; i < count; ++i) {
    Bitstream* bs = currSlice->partArr[i].bitstream;
    // Each engine starts at its stream's current byte and also gets the address of that position,
    // so byte_pos has to be right before the call.
    start_arithmetic_decoder(&currSlice->partArr[i].engine, bs->streamBuffer, bs->byte_pos,
                             &bs->byte_pos, bs->length);
  }
}
