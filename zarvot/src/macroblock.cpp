// Macroblock start, QP, output and end: the services the slice coder calls
// for every macroblock, with the roll-back of a macroblock that does not fit
// a size-limited slice and the CAVLC skip run around it.
#include "macroblock.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "fmo.h"
#include "global.h"
#include "motion_search.h"
#include "quant_common.h"
#include "rc_generic.h"
#include "residual.h"
#include "slice.h"
#include "vlc.h"
#include "exit_codes.h"

namespace {

// The macroblock record for which rate control gave the QP last: starting the
// same record again (trials, a rolled-back macroblock) keeps that QP.
const Macroblock* last_rate_control_mb = nullptr;

constexpr int CABAC = 1;  // Slice::symbol_mode

inline int clip(int low, int high, int v) { return v < low ? low : (v > high ? high : v); }

inline bool is_intra_mode(int mb_type) {
  return mb_type == MB_I4x4 || mb_type == MB_I16x16 || mb_type == MB_SI4x4 || mb_type == MB_I8x8 ||
         mb_type == MB_IPCM || mb_type == MB_DEPTH_INTRA_SKIP;
}

// The macroblock array of the picture being coded (with separate colour
// planes, the array of the current plane).
Macroblock* current_mb_array(VideoParams* p_Vid) {
  return p_Vid->mb_data ? p_Vid->mb_data : p_Vid->mb_data_JV[p_Vid->colour_plane_id];
}

// The data partition that carries the macroblock headers.
int header_partition_index(const Slice* slice) {
  return syntax_element_partition[slice->partition_mode ? 1 : 0][SE_MBTYPE];
}
SliceDataPartition* header_partition(Slice* slice) {
  return &slice->partArr[header_partition_index(slice)];
}

// Writes value as ue(v) into bs like a skip run; returns its bits.
int write_skip_run(Bitstream* bs, int value) {
  SyntaxElementData se{};
  se.type = SE_MBTYPE;
  se.value1 = value;
  writeUe_CAVLC(&se, bs);
  return se.length;
}

// The first macroblock of slice 0 starts a picture (of the current colour
// plane): records left over from the previous picture must not count as
// neighbours or as the previous macroblock of a slice, so their slice
// numbers are cleared; the intra count starts again.
void start_picture_records(Slice* slice, Macroblock* array) {
  VideoParams* p_Vid = slice->p_Vid;
  for (int i = 0; i < p_Vid->PicSizeInMbs; ++i) array[i].slice_nr = -1;
  p_Vid->intra_mb_count = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start and QP
// ---------------------------------------------------------------------------

void set_mb_position(Slice* slice, Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  InputParams* p_Inp = mb->p_Inp;
  p_Vid->current_mb_nr = mb->mb_addr;
  p_Vid->get_mb_position_fn(mb->mb_addr, &mb->mb_pos_x, &mb->mb_pos_y);
  mb->blk4_x = (int16_t)(4 * mb->mb_pos_x);
  mb->blk4_y = (int16_t)(4 * mb->mb_pos_y);
  mb->luma_x = (int16_t)(16 * mb->mb_pos_x);
  mb->luma_y = (int16_t)(16 * mb->mb_pos_y);

  const bool chroma = p_Vid->colour_format != YUV400;
  if (!slice->mb_aff_frame_flag || !mb->is_field_mb) {
    if (slice->mb_aff_frame_flag) {
      SourcePlanes& source = p_Vid->coding_source;
      for (int k = 0; k < (chroma ? 3 : 1); ++k) p_Vid->source_plane[k] = source.frame_planes[k];
    }
    mb->src_luma_row = mb->luma_y;
    mb->field_list_offset = 0;
  } else {
    SourcePlanes& source = p_Vid->coding_source;
    const bool top = (mb->mb_addr & 1) == 0;
    for (int k = 0; k < (chroma ? 3 : 1); ++k)
      p_Vid->source_plane[k] = top ? source.top_planes[k] : source.bottom_planes[k];
    mb->src_luma_row = (int16_t)(8 * (mb->mb_pos_y & ~1));
    mb->field_list_offset = top ? 2 : 4;
  }
  if (slice->mb_aff_frame_flag)
    p_Vid->current_source_plane =
        p_Vid->source_plane[p_Inp->SeparateColourPlane ? p_Vid->colour_plane_id : 0];

  if (chroma) {
    mb->chroma_x = (int16_t)((p_Vid->MbWidthC * mb->luma_x) >> 4);
    mb->chroma_y = (int16_t)((p_Vid->MbHeightC * mb->luma_y) >> 4);
    mb->src_chroma_row = (int16_t)((p_Vid->MbHeightC * mb->src_luma_row) >> 4);
  }
}

void derive_mb_chroma_qp(Macroblock* mb) {
  const VideoParams* p_Vid = mb->p_Vid;
  for (int c = 0; c < 2; ++c) {
    mb->chroma_qp[c] =
        (int16_t)chroma_qp_of(mb->qp, p_Vid->chroma_qp_index_offset[c], p_Vid->QpBdOffsetC);
    mb->scaled_qp[1 + c] = (int16_t)(mb->chroma_qp[c] + p_Vid->QpBdOffsetC);
  }
}

void refresh_mb_qp_state(Macroblock* mb) {
  mb->scaled_qp[0] = (int16_t)(mb->qp + mb->p_Vid->QpBdOffsetY);
  derive_mb_chroma_qp(mb);
  select_mb_residual_coders(mb);
}

void reset_mb_coding_state(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  Slice* slice = mb->cur_slice;

  StorablePicture* picture = p_Vid->recon_picture;
  if (picture && picture->mv_info) {
    for (int j = mb->blk4_y; j < mb->blk4_y + 4; ++j) {
      MotionRecord* row = picture->mv_info[j];
      for (int i = mb->blk4_x; i < mb->blk4_x + 4; ++i) {
        MotionRecord& m = row[i];
        m.ref_pic[0] = m.ref_pic[1] = nullptr;
        m.mv[0] = m.mv[1] = Mv{0, 0};
        m.ref_idx[0] = m.ref_idx[1] = -1;
      }
    }
  }

  mb->mb_type = MB_COPY;
  mb->ivmp_flag = 0;
  mb->coded_block_bits = 0;
  mb->cbp = 0;
  mb->chroma_intra_mode = 0;
  mb->depth_intra_skip = 0;
  slice->plane_cbp[0] = slice->plane_cbp[1] = 0;
  slice->plane_coded_block_bits[0] = slice->plane_coded_block_bits[1] = 0;

  for (int k = 0; k < 3; ++k) mb->coded_flag_bits[k] = mb->coded_flag_bits_8x8[k] = 0;
  memset(mb->mvd, 0, sizeof mb->mvd);

  for (int k = 0; k < 16; ++k) mb->coded_intra4x4_modes[k] = mb->coded_intra8x8_modes[k] = 2;
  for (int k = 0; k < 4; ++k) mb->b8[k].bipred = 0;
  mb->final_write = 0;

  if (mb->p_Inp->UseConstrainedIntraPred) p_Vid->intra_block[mb->mb_addr] = 1;

  mb->bits_total = 0;
  mb->bits_header = mb->bits_motion = mb->bits_cbp = mb->bits_delta_qp = 0;
  mb->bits_luma_coeff = mb->bits_chroma_coeff = mb->bits_cb_coeff = mb->bits_cr_coeff = 0;
  mb->bits_stuffing = 0;

  for (int k = 0; k < 3; ++k) mb->decision_costs[k] = INT_MAX;
  mb->decided_mode = 0;
  mb->decision_rate = 0;
  mb->decided_ivmp_flag = 0;
  mb->decided_i16_offset = 0;
  mb->decided_i16_mode = 0;
  mb->decided_chroma_mode = 0;
  mb->decided_cbp = 0;
  mb->has_best_mode = 0;
  mb->best_transform_8x8 = mb->p8x8_tried_t8 = mb->p8x8_tried_t4 = 0;
  mb->rounding_mode_class = 0;
  mb->alc_flag = 0;
  slice->alc_best_flag = 0;

  for (int k = 0; k < MAX_MB_MODES; ++k) mb->alc_mode_flags[k] = k >= 2 && k <= 8 ? 1 : 0;
}

void begin_mb_coding(Slice* slice, Macroblock** cur_mb, int mb_addr, int mb_field) {
  VideoParams* p_Vid = slice->p_Vid;
  InputParams* p_Inp = slice->p_Inp;

  // The macroblock record (and the picture's records with its first one).
  Macroblock* array = current_mb_array(p_Vid);
  if (slice->slice_nr == 0 && mb_addr == slice->start_mb_nr) start_picture_records(slice, array);
  Macroblock* mb = &array[mb_addr];
  *cur_mb = mb;
  mb->cur_slice = slice;
  mb->p_Vid = p_Vid;
  mb->p_Inp = p_Inp;
  mb->mb_addr = mb_addr;

  // Slice type and frame/field state of the macroblock.
  const int slice_type = slice->slice_type;
  mb->intra_block_context = slice_type == I_SLICE || slice_type == SI_SLICE;
  mb->is_field_mb = (uint8_t)(mb_field ? 1 : 0);
  if (p_Vid->recon_picture && p_Vid->recon_picture->mb_field)
    p_Vid->recon_picture->mb_field[mb_addr] = mb->is_field_mb;
  mb->field_coded = slice->structure != 0 || (slice->mb_aff_frame_flag && mb_field);
  mb->rolled_back = 0;
  mb->force_neighbour_position = 0;

  // Position and the previous macroblock of the slice group.
  set_mb_position(slice, mb);
  int prev_addr = get_previous_mb_in_slice_group(p_Vid, mb_addr);

  // The roll-back point of every macroblock that a size-limited slice can
  // take out again (pairs of an MBAFF slice go as a whole). A pending skip run
  // does not move the bitstream; it is remembered to be written again when
  // the macroblocks after it are taken out.
  if ((p_Inp->SliceMode == 2 || p_Inp->SliceMode == 3) &&
      (!slice->mb_aff_frame_flag || (mb_addr & 1) == 0)) {
    for (int k = 0; k < slice->max_part_nr; ++k) {
      SliceDataPartition* dp = &slice->partArr[k];
      Bitstream* bs = dp->bitstream;
      bs->mark_byte_pos = bs->byte_pos;
      bs->mark_free_bits = bs->free_bits;
      bs->mark_byte = bs->current_byte;
      if (slice->symbol_mode == CABAC) dp->encenv_saved = dp->encenv;
    }
    p_Vid->p_Stats->slice_bit_counter_mark = p_Vid->p_Stats->slice_bit_counter;
    p_Vid->skip_run_at_mark = p_Vid->skip_run;
  }

  // Slice number and the QP and delta QP of the previous macroblock.
  mb->slice_nr = slice->slice_nr;
  mb->sp_qp = (int16_t)p_Vid->qpsp;
  if (prev_addr >= 0 && array[prev_addr].slice_nr == mb->slice_nr) {
    Macroblock* prev = &array[prev_addr];
    mb->prev_mb = prev;
    mb->prev_qp = prev->qp;
    mb->prev_delta_qp = (int16_t)(prev->qp - prev->prev_qp);
  } else {
    mb->prev_mb = nullptr;
    mb->prev_qp = (int16_t)slice->qp;
    mb->prev_delta_qp = 0;
    prev_addr = -1;
  }

  // The QP, from rate control when it runs.
  int qp = p_Vid->qp;
  if (p_Inp->RateControlEnable && mb != last_rate_control_mb)
    qp = compute_mb_rate_control_qp(mb, prev_addr);
  last_rate_control_mb = mb;
  if (mb_addr == 0) p_Vid->rc_mb_qp = qp;
  qp = clip(-p_Vid->QpBdOffsetY, 51, qp);
  mb->qp = (int16_t)qp;
  p_Vid->qp = p_Vid->current_qp = qp;

  // QP-dependent state.
  refresh_mb_qp_state(mb);

  // Deblocking parameters of the slice.
  if (slice->active_pps && slice->active_pps->deblocking_filter_control_present_flag) {
    mb->deblock_params[0] = (int8_t)slice->disable_deblocking_filter_idc;
    mb->deblock_params[1] = slice->slice_alpha_c0_offset;
    mb->deblock_params[2] = slice->slice_beta_offset;
  } else {
    mb->deblock_params[0] = mb->deblock_params[1] = mb->deblock_params[2] = 0;
  }

  // Decision costs and the coded block pattern maps of the colour format.
  for (int k = 0; k < 3; ++k) mb->decision_costs[k] = INT_MAX;
  mb->i16_mode = 0;
  if (p_Vid->colour_format == YUV400 || p_Vid->colour_format == YUV444) {
    mb->intra_cbp_code_map = compute_cbp_code_intra;
    mb->inter_cbp_code_map = compute_cbp_code_inter;
  } else {
    mb->intra_cbp_code_map = compute_cbp_code_intra_other_format;
    mb->inter_cbp_code_map = compute_cbp_code_inter_other_format;
  }

  // Motion-vector prediction state of inter slices.
  if (slice_type != I_SLICE && slice_type != SI_SLICE) {
    slice->mvp_slice.is_depth = slice->is_depth;
    slice->mvp_slice.depth_based_mvp_flag = slice->depth_based_mvp_flag;
    slice->mvp_slice.view_id = slice->view_id;
    mb->mvp.slice = &slice->mvp_slice;
    mb->mvp.luma_x = mb->luma_x;
    mb->mvp.luma_y = mb->luma_y;
    mb->mvp.mb_field_flag = mb->is_field_mb;
    install_mv_predictor(&mb->mvp, slice->mb_aff_frame_flag);
    install_motion_search_fns(mb);
  }

  // Neighbours and the coding state.
  compute_mb_neighbours(mb);
  if (slice->symbol_mode == CABAC) set_cabac_neighbour_mbs(mb);
  reset_mb_coding_state(mb);
  if (p_Inp->SearchMode == 0 && p_Inp->IntraProfile == 0)
    reset_fast_full_search_flags(p_Vid);
}

// ---------------------------------------------------------------------------
// Output, end and slice size
// ---------------------------------------------------------------------------

void write_end_of_slice_flag(Slice* slice, int value) {
  SliceDataPartition* dp = header_partition(slice);
  encode_terminate_bin(&dp->encenv, value);
  dp->bitstream->write_flag = 1;
}

void emit_macroblock(Macroblock* mb, int write_pending_eos) {
  VideoParams* p_Vid = mb->p_Vid;
  Slice* slice = mb->cur_slice;
  const bool intra = is_intra_mode(mb->mb_type);

  // SP slices are inter slices like P: their inter macroblocks must not be
  // taken for intra neighbours by constrained intra prediction.
  if (mb->p_Inp->UseConstrainedIntraPred && slice->slice_type != I_SLICE &&
      slice->slice_type != SI_SLICE)
    p_Vid->intra_block[mb->mb_addr] = intra ? 1 : 0;
  if (intra) ++p_Vid->intra_mb_count;

  if (slice->symbol_mode == CABAC && write_pending_eos && mb->prev_mb)
    write_end_of_slice_flag(slice, 0);

  p_Vid->cabac_count_flag = 1;
  mb->final_write = 1;
  int texture_bits = 0;
  slice->emit_mb_syntax(mb, 0, &texture_bits);

  if ((mb->mb_type == MB_COPY || mb->mb_type == MB_VSP) &&
      (slice->slice_type != B_SLICE || mb->cbp == 0))
    clear_mb_nonzero_coeff_counts(p_Vid, mb->mb_addr);

  mb->bits_total = mb->bits_header + mb->bits_motion + mb->bits_cbp + mb->bits_delta_qp +
                   mb->bits_luma_coeff + mb->bits_chroma_coeff + mb->bits_cb_coeff +
                   mb->bits_cr_coeff;
  if (mb->p_Inp->RateControlEnable) accumulate_mb_rate_bits(mb);

  ++p_Vid->rc_mb_counter;
  p_Vid->p_Stats->slice_bit_counter += mb->bits_total;
  p_Vid->cabac_count_flag = 0;
}

int slice_exceeds_size(Slice* slice, int extra_bits) {
  const int limit = slice->p_Inp->SliceArgument;
  const int header = header_partition_index(slice);
  for (int k = 0; k < slice->max_part_nr; ++k) {
    const SliceDataPartition* dp = &slice->partArr[k];
    if (slice->symbol_mode == CABAC) {
      const ArithEncodingEnvironment& e = dp->encenv;
      const int64_t written = e.out_pos ? *e.out_pos : 0;
      const int64_t bits =
          8 * (written + 2 * (int64_t)e.outstanding_chunks + e.pending_bytes) + 24 - e.bits_left;
      if (bits > 8 * (int64_t)limit) return 1;
    } else {
      // The bits written, the whole skip-run code and the stop bit of the
      // trailing bits, in bytes.
      const Bitstream* bs = dp->bitstream;
      const int64_t bits =
          8 * (int64_t)bs->byte_pos + (8 - bs->free_bits) + (k == header ? extra_bits : 0) + 1;
      if ((bits + 7) / 8 > limit) return 1;
    }
  }
  return 0;
}

void end_mb_coding(Macroblock* mb, int* end_of_slice, int* recode_mb) {
  VideoParams* p_Vid = mb->p_Vid;
  InputParams* p_Inp = mb->p_Inp;
  Slice* slice = mb->cur_slice;
  const int mb_addr = mb->mb_addr;

  // Mode record of the picture.
  StorablePicture* picture = p_Vid->recon_picture;
  if (picture && picture->mb_mode_info) {
    MbModeInfo& info = picture->mb_mode_info[mb_addr];
    info.mb_type = mb->mb_type;
    for (int k = 0; k < 4; ++k) info.b8[k] = mb->b8[k];
  }

  // Position in the slice and the slice group.
  const bool first_in_slice = mb_addr == 0 || !mb->prev_mb || mb->prev_mb->slice_nr != mb->slice_nr;
  const bool last_in_group = mb_addr == get_last_mb_in_slice_group(
                                            p_Vid, get_slice_group_of_mb(p_Vid, mb_addr));
  *recode_mb = 0;

  // End of the slice by SliceMode.
  bool trial_run = false;  // SliceMode 2: a pending run written on trial
  Bitstream* run_bs = slice->symbol_mode == CABAC ? nullptr : header_partition(slice)->bitstream;
  switch (p_Inp->SliceMode) {
    case 0:
      ++slice->num_mb;
      if (slice->num_mb == p_Vid->PicSizeInMbs || last_in_group) *end_of_slice = 1;
      break;
    case 1:
      ++slice->num_mb;
      if (last_in_group || slice->num_mb >= p_Inp->SliceArgument) *end_of_slice = 1;
      break;
    case 2: {
      int run_bits = 0;
      if (run_bs && p_Vid->skip_run > 0) {
        const int32_t byte_pos = run_bs->byte_pos, free_bits = run_bs->free_bits;
        const uint8_t current = run_bs->current_byte;
        run_bits = write_skip_run(run_bs, p_Vid->skip_run);
        run_bs->skip_byte_pos = run_bs->byte_pos;
        run_bs->skip_free_bits = run_bs->free_bits;
        run_bs->skip_byte = run_bs->current_byte;
        run_bs->byte_pos = byte_pos;
        run_bs->free_bits = free_bits;
        run_bs->current_byte = current;
        trial_run = true;
      }
      const bool too_big = slice_exceeds_size(slice, run_bits) != 0;
      if (!first_in_slice && too_big) {
        *recode_mb = 1;
        *end_of_slice = 1;
      }
      if (!*recode_mb && last_in_group) *end_of_slice = 1;
      if (first_in_slice && too_big) *end_of_slice = 1;
      if (!*recode_mb) ++slice->num_mb;
      break;
    }
    case 3:
      if (mb_addr != 0 && !first_in_slice && slice->slice_end_hook()) {
        *recode_mb = 1;
        *end_of_slice = 1;
      }
      if (!*recode_mb && last_in_group) *end_of_slice = 1;
      if (!*recode_mb) ++slice->num_mb;
      break;
    default:
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "Slice Mode %d not supported",
               p_Inp->SliceMode);
      fatal_error(fatal_message_buffer, EXIT_INTERNAL);
  }

  // A macroblock taken out: the partitions return to the roll-back point.
  if (*recode_mb) {
    for (int k = 0; k < slice->max_part_nr; ++k) {
      SliceDataPartition* dp = &slice->partArr[k];
      Bitstream* bs = dp->bitstream;
      bs->byte_pos = bs->mark_byte_pos;
      bs->free_bits = bs->mark_free_bits;
      bs->current_byte = bs->mark_byte;
      if (slice->symbol_mode == CABAC) dp->encenv = dp->encenv_saved;
    }
    p_Vid->p_Stats->slice_bit_counter = p_Vid->p_Stats->slice_bit_counter_mark;
  }

  // The skip run under CAVLC. A macroblock taken out goes with its own
  // skip, if it was one; the skipped macroblocks before the roll-back point's
  // macroblock stay in the slice, so the run they form is written again.
  if (!run_bs) return;
  if (*recode_mb) {
    if (p_Vid->skip_run_at_mark > 0) {
      const int bits = write_skip_run(run_bs, p_Vid->skip_run_at_mark);
      mb->bits_header = (uint16_t)(mb->bits_header + bits);
      p_Vid->p_Stats->slice_bit_counter += bits;
    }
    p_Vid->skip_run = 0;
    return;
  }
  if (!*end_of_slice) return;
  if (trial_run) {
    run_bs->byte_pos = run_bs->skip_byte_pos;
    run_bs->free_bits = run_bs->skip_free_bits;
    run_bs->current_byte = run_bs->skip_byte;
    run_bs->write_flag = 1;
    p_Vid->skip_run = 0;
  } else if ((p_Inp->SliceMode == 0 || p_Inp->SliceMode == 1) && p_Vid->skip_run > 0) {
    mb->bits_header = (uint16_t)(mb->bits_header + write_skip_run(run_bs, p_Vid->skip_run));
    p_Vid->skip_run = 0;
  }
}

void accumulate_mb_statistics(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  const int t = mb->cur_slice->slice_type;
  CodingStatistics* stats = &p_Vid->recon_picture->stats;

  if (mb->bits_total > p_Vid->max_mb_bits)
    printf(
        "Warning!!! Number of bits (%d) of macroblock_layer() data seems to exceed defined "
        "limit (%d).\n",
        mb->bits_total, p_Vid->max_mb_bits);

  stats->bit_use_header[t] += mb->bits_header;
  stats->bit_use_cbp[t] += mb->bits_cbp;
  stats->bit_use_coeff_c[t] += mb->bits_chroma_coeff;
  stats->bit_use_coeff_y[t] += mb->bits_luma_coeff;
  stats->bit_use_coeff_cb[t] += mb->bits_cb_coeff;
  stats->bit_use_coeff_cr[t] += mb->bits_cr_coeff;
  stats->bit_use_delta_quant[t] += mb->bits_delta_qp;
  stats->bit_use_stuffing[t] += mb->bits_stuffing;

  const int mode = mb->mb_type;
  const int t8 = mb->luma_transform_size_8x8_flag ? 1 : 0;
  const bool luma_bits = (mb->cbp & 15) != 0;
  if (is_intra_mode(mode)) {
    if (mb->chroma_intra_mode < 4) ++stats->intra_chroma_mode[mb->chroma_intra_mode];
    if (luma_bits) ++stats->mode_use_transform[t][mode][t8];
  }
  ++stats->mode_use[t][mode];
  stats->bit_use_mode[t][mode] += mb->bits_motion;

  if (t != I_SLICE) {
    if (mode == MB_P8x8) {
      for (int k = 0; k < 4; ++k) {
        const int block_mode = mb->b8[k].mode;
        if (block_mode > 0) {
          ++stats->mode_use[t][block_mode];
        } else {
          ++stats->b8_direct_use[t][t8];
        }
        if (block_mode == MB_SUB_8x8) {
          const bool with_8x8 = (t8 && luma_bits) || mb->p_Inp->Transform8x8Mode == 2;
          ++stats->mode_use_transform[t][MB_SUB_8x8][with_8x8 ? 1 : 0];
        }
      }
    } else if (mode >= MB_COPY && mode <= MB_8x16 && luma_bits) {
      ++stats->mode_use_transform[t][mode][t8];
    }
  }

  stats->qp_sum[t] += mb->qp;
  ++stats->qp_count[t];
}

// --- Colour planes ---

// The plane's macroblock array, its source, its picture (whose luma plane
// holds the plane's samples) and its sample range.
void set_current_colour_plane(VideoParams* p_Vid, int plane) {
  if (plane < 0 || plane > 2) return;
  p_Vid->colour_plane_id = (int8_t)plane;
  if (p_Vid->mb_data_JV[plane]) p_Vid->mb_data = p_Vid->mb_data_JV[plane];
  if (p_Vid->enc_plane_picture[plane]) p_Vid->recon_picture = p_Vid->enc_plane_picture[plane];
  if (p_Vid->source_plane[plane]) p_Vid->current_source_plane = p_Vid->source_plane[plane];
  if (p_Vid->recon_picture) p_Vid->recon_picture->active_plane = p_Vid->recon_picture->imgY;
  p_Vid->max_sample_value_cur = p_Vid->max_sample_value[plane];
  p_Vid->mid_sample_value_cur = p_Vid->mid_sample_value[plane];
}

// The plane-0 picture becomes the frame's picture: a reference picture keeps
// the motion of every plane for the pictures that predict from it (an intra
// picture too, whose records say intra), and the samples of planes 1 and 2
// become its chroma planes; the other two pictures are freed.
void merge_colour_plane_pictures(VideoParams* p_Vid) {
  StorablePicture* frame = p_Vid->enc_plane_picture[0];
  const Slice* s = p_Vid->currentSlice;
  const bool keep_motion = frame && s && s->nal_reference_idc != 0;
  for (int k = 0; k < 3 && keep_motion; ++k) {
    const StorablePicture* plane = p_Vid->enc_plane_picture[k];
    if (!plane || !plane->mv_info || !frame->mv_info_JV[k]) continue;
    const int rows = std::min(frame->size_y, plane->size_y) / 4;
    const int cols = std::min(frame->size_x, plane->size_x) / 4;
    for (int y = 0; y < rows; ++y)
      memcpy(frame->mv_info_JV[k][y], plane->mv_info[y], (size_t)cols * sizeof(MotionRecord));
  }
  for (int k = 1; k < 3; ++k) {
    StorablePicture* plane = p_Vid->enc_plane_picture[k];
    if (frame && plane && frame->imgUV && plane->imgY)
      for (int y = 0; y < frame->size_y_cr && y < plane->size_y; ++y)
        for (int x = 0; x < frame->size_x_cr && x < plane->size_x; ++x)
          frame->imgUV[k - 1][y][x] = plane->imgY[y][x];
    release_storable_picture(p_Vid, plane);
    p_Vid->enc_plane_picture[k] = nullptr;
  }
  p_Vid->enc_plane_picture[0] = nullptr;
  p_Vid->enc_frame_picture[p_Vid->rd_pass] = frame;
  p_Vid->recon_picture = frame;
}
