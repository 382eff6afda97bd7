/*
 * Takes a coded picture from its first slice to the decoded picture buffer: it allocates and
 * describes the picture, sets up slices and their reference lists, runs the macroblock loop, then
 * deblocks, pads, stores and reports the result. The shared state is in VideoParams, where
 * dec_picture (with dec_picture_JV for separate colour planes) names the picture in progress.
 * init_picture comes first, because it closes a picture still open and creates the one the slices
 * write into. prepare_picture_decoding then sets the picture-wide sizes, structure and deblocking
 * mode that prepare_slice_decoding and decode_slice_data read. finish_picture clears the caller's
 * pointer on completion and leaves it set when macroblocks are still missing.
 */
#include "image.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "activation.h"
#include "cabac.h"
#include "concealment.h"
#include "direct.h"
#include "fatal.h"
#include "fmo.h"
#include "header.h"
#include "list_init.h"
#include "loopfilter.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mb_decode.h"
#include "mb_decode_inter.h"
#include "sei.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "parset.h"
#include "poc.h"
#include "slice_dispatch.h"
#include "standins.h"
#include "timing.h"
#include "vlc.h"
#include "weighted_pred.h"
#include "exit_codes.h"

namespace {

// Folds a layer value other than DEPTH_LAYER into TEXTURE_LAYER, so the result can index the
// per-layer tables.
int layer_of(int layer) { return layer == DEPTH_LAYER ? DEPTH_LAYER : TEXTURE_LAYER; }

// A slice without an active PPS counts as not CABAC.
bool is_cabac(const Slice* s) { return s->active_pps && s->active_pps->entropy_coding_mode_flag; }

// View order index of view_id for the per-view tables: 0 without a subset
// SPS; a view the active subset SPS does not list ends the run.
int view_index_of(VideoParams* p_Vid, int view_id) { return dpb_view_index(p_Vid, view_id); }

// ---------------------------------------------------------------- init_picture steps


void handle_frame_num_gap(VideoParams* p_Vid, Slice* s, InputParams* p_Inp) {
  // An unset max_frame_num becomes 1, which keeps the modulo below defined.
  const unsigned int max_frame_num = p_Vid->max_frame_num > 0 ? (unsigned)p_Vid->max_frame_num : 1;
  // The number wraps at max_frame_num: with a maximum of 16 and a previous reference number of 15,
  // the expected number is 0.
  const unsigned int expected = (p_Vid->prev_ref_frame_num + 1) % max_frame_num;
  // A repeated number is no gap, as with the second field of a frame or a picture after a
  // non-reference one. While a recovery point is pending the check is left out, since the pictures
  // before the entry point are not there to be followed.
  if (p_Vid->recovery_point_pending || s->frame_num == p_Vid->prev_ref_frame_num ||
      s->frame_num == expected)
    return;
  const SeqParamSet* sps = s->active_sps ? s->active_sps : p_Vid->active_sps;
  const int conceal = p_Inp ? p_Inp->ConcealMode : 0;
  if (!sps || !sps->gaps_in_frame_num_value_allowed_flag) {
    // With concealment off, a loss the stream does not allow for ends the run here, so the code
    // below runs with a concealment mode set.
    if (conceal == 0) fatal_error("An unintentional loss of pictures occurs! Exit\n", EXIT_MEMORY_FILE);
    // A number below the expected one means that the count wrapped inside the gap. With a maximum
    // of 16 and a previous number of 13, the expected number is 14, and an arriving 2 takes this
    // branch. Such a gap is concealed with mode 1 whatever mode was configured.
    if (s->frame_num < expected) {
      p_Vid->conceal_mode = 1;
      p_Vid->conceal_wrapped_gap = 1;
    } else {
      p_Vid->conceal_mode = conceal;
      p_Vid->conceal_wrapped_gap = 0;
    }
    conceal_frame_num_gap(p_Vid->layer_dpb[layer_of(s->layer)], s);
    // The configured mode is put back, because the override above holds for this one gap.
    p_Vid->conceal_mode = conceal;
  } else {
    // A stream that allows gaps means them: their frames are inferred, also
    // with concealment on.
    insert_gap_frames(p_Vid, s);
  }
}

// The picture's values from the first slice (and the active sets).
void fill_picture_values(VideoParams* p_Vid, StorablePicture* p, Slice* s, int v) {
  const SeqParamSet* sps = s->active_sps;
  const PicParamSet* pps = s->active_pps;
  const int layer = layer_of(s->layer);
  p->top_poc = s->top_poc;
  p->bottom_poc = s->bottom_poc;
  p->frame_poc = s->frame_poc;
  p->qp = s->qp;
  p->slice_qp_delta = s->slice_qp_delta;
  if (pps) {
    p->chroma_qp_offset[0] = pps->chroma_qp_index_offset;
    p->chroma_qp_offset[1] = pps->second_chroma_qp_index_offset;
  }
  // A field gives 1, an MBAFF frame 3 and any other frame 0.
  p->coding_type = s->structure != FRAME ? 1 : (s->MbaffFrameFlag ? 3 : 0);
  if (sps) p->sps = s->active_sps;
  p->layer = layer;
  p->view_id = s->view_id;
  p->inter_view_flag = s->inter_view_flag;
  p->anchor_pic_flag = s->anchor_pic_flag;
  p->output_file = &p_Vid->out_files[layer][v];

  if (layer == DEPTH_LAYER) {
    const Sps3dvExtension* ext = p_Vid->active_sps_3dv_ext;
    // A count outside 1 to NONLINEAR_DEPTH_MODEL_SIZE - 1 is ignored, and the picture keeps the
    // model fields its allocation gave it.
    if (ext && ext->nonlinear_depth_num > 0 &&
        ext->nonlinear_depth_num < NONLINEAR_DEPTH_MODEL_SIZE) {
      p->nonlinear_depth_num = ext->nonlinear_depth_num;
      memcpy(p->nonlinear_depth_model, ext->nonlinear_depth_model, NONLINEAR_DEPTH_MODEL_SIZE);
    }
    // The depth representation models are kept per view identifier 0..15.
    if (p->view_id >= 0 && p->view_id < MAX_NUM_VIEWS &&
        p_Vid->view_nonlinear_depth_coeffs[p->view_id]) {
      const int n = p_Vid->view_nonlinear_depth_num[p->view_id];
      if (n > 0 && n < NONLINEAR_DEPTH_MODEL_SIZE - 1) {
        p->view_nonlinear_depth_num = n;
        memcpy(p->view_nonlinear_depth_model, p_Vid->view_nonlinear_depth_coeffs[p->view_id],
               NONLINEAR_DEPTH_MODEL_SIZE);
      }
    }
    const BufferSet* set = &p_Vid->buffer_sets[DEPTH_LAYER];
    // The picture gets a resampler pointer only when depth is coded at reduced resolution;
    // otherwise the pointer is null.
    p->upsample_depth = set->reduced_resolution;
    p->resampler = set->reduced_resolution ? set->depth_resampler : nullptr;
  }

  // This value is provisional: init_picture writes slice_type again after replacing a
  // current_slice_type above SI_SLICE.
  p->slice_type = p_Vid->current_slice_type;
  p->marked_reference = s->nal_reference_idc != 0;
  p->idr_flag = s->idr_flag;
  p->no_output_of_prior_pics_flag = s->no_output_of_prior_pics_flag;
  p->long_term_reference_flag = s->long_term_reference_flag;
  p->adaptive_ref_pic_buffering_flag = s->adaptive_ref_pic_buffering_flag;
  // Ownership of the marking list moves from the slice to the picture. The slice's pointer is
  // cleared so that the list has one owner and is not freed twice; code that runs later must take
  // the list from the picture.
  p->marking_commands = s->marking_commands;
  s->marking_commands = nullptr;
  p->MbaffFrameFlag = s->MbaffFrameFlag;
  p->PicWidthInMbs = p_Vid->PicWidthInMbs;
  p->pic_num = p->frame_num = (int)s->frame_num;
  // For an IDR picture this holds, since init_picture has just set recovery_point_frame_num to its
  // frame_num.
  p->is_recovery_frame = s->frame_num == p_Vid->recovery_point_frame_num;
  p->coded_as_frame = s->structure == FRAME;
  if (sps) {
    p->chroma_format_idc = sps->chroma_format_idc;
    p->frame_mbs_only_flag = sps->frame_mbs_only_flag;
    p->frame_cropping_flag = sps->frame_cropping_flag;
    // The offsets are written only with cropping on, so they have a meaning only together with
    // frame_cropping_flag.
    if (sps->frame_cropping_flag) {
      p->frame_crop_left_offset = (int)sps->frame_cropping_rect_left_offset;
      p->frame_crop_right_offset = (int)sps->frame_cropping_rect_right_offset;
      p->frame_crop_top_offset = (int)sps->frame_cropping_rect_top_offset;
      p->frame_crop_bottom_offset = (int)sps->frame_cropping_rect_bottom_offset;
    }
  }
}

// Makes a deep copy in the same order. The tail variable holds the address of the link to fill
// next, so the first node needs no special case and an empty list gives null. The caller owns the
// copied nodes.
MarkingCommand* copy_marking_list(const MarkingCommand* m) {
  MarkingCommand* head = nullptr;
  MarkingCommand** tail = &head;
  for (; m; m = m->next) {
    MarkingCommand* c = (MarkingCommand*)malloc(sizeof(MarkingCommand));
    if (!c) exit_out_of_memory("init_picture: stored marking commands");
    *c = *m;
    c->next = nullptr;
    *tail = c;
    tail = &c->next;
  }
  return head;
}

// The first slice's header for slice-header prediction of the access unit.
void store_slice_header(VideoParams* p_Vid, const Slice* s, const MarkingCommand* marking, int v) {
  // Without the table there is nowhere to store, and the call does nothing.
  if (!p_Vid->stored_headers) return;
  // Each view has two neighbouring entries, one per layer, so the entries of view 3 start at index
  // 6.
  StoredSliceHeader* h = &p_Vid->stored_headers[v * 2 + layer_of(s->layer)];
  h->no_output_of_prior_pics_flag = s->no_output_of_prior_pics_flag;
  h->long_term_reference_flag = s->long_term_reference_flag;
  h->adaptive_ref_pic_buffering_flag = s->adaptive_ref_pic_buffering_flag;
  // The entry is reused from picture to picture, so its old list is released before the new one is
  // attached. A copy is stored because the picture owns the original and may be freed earlier than
  // this entry.
  release_marking_commands(&h->marking_commands);
  h->marking_commands = copy_marking_list(marking);
  h->first_mb_in_slice = s->first_mb_in_slice;
  h->colour_plane_id = (byte)s->colour_plane_id;
  h->frame_num = (int)s->frame_num;
  h->field_pic_flag = (int)s->field_pic_flag;
  h->bottom_field_flag = s->bottom_field_flag;
  h->structure = s->structure;
  h->MbaffFrameFlag = s->MbaffFrameFlag;
  h->idr_pic_id = (int)s->idr_pic_id;
  h->pic_order_cnt_lsb = (int)s->pic_order_cnt_lsb;
  h->delta_pic_order_cnt_bottom = s->delta_pic_order_cnt_bottom;
  h->delta_pic_order_cnt[0] = s->delta_pic_order_cnt[0];
  h->delta_pic_order_cnt[1] = s->delta_pic_order_cnt[1];
  h->redundant_pic_cnt = (int)s->redundant_pic_cnt;
  h->redundant_slice_ref_idx = s->redundant_slice_ref_idx;
  h->direct_spatial_mv_pred_flag = (byte)s->direct_spatial_mv_pred_flag;
  h->luma_log2_weight_denom = s->luma_log2_weight_denom;
  h->chroma_log2_weight_denom = s->chroma_log2_weight_denom;
  h->wp_rnd_luma = s->wp_rnd_luma;
  h->wp_rnd_chroma = s->wp_rnd_chroma;
  for (int l = 0; l < 2; ++l) {
    // The count bounds the table copies below and is stored in a byte, so it is first brought into
    // the range 0 to MAX_REFERENCE_PICTURES.
    int active = s->num_ref_idx_active[l];
    if (active < 0) active = 0;
    if (active > MAX_REFERENCE_PICTURES) active = MAX_REFERENCE_PICTURES;
    h->num_ref_idx_active[l] = (byte)active;
    if (s->pred_weight && h->pred_weight)
      for (int i = 0; i < active; ++i)
        for (int c = 0; c < 3; ++c) {
          h->pred_weight[l][i][c] = s->pred_weight[l][i][c];
          h->pred_offset[l][i][c] = s->pred_offset[l][i][c];
        }
    h->ref_pic_list_reordering_flag[l] = s->ref_pic_list_reordering_flag[l];
    if (s->reordering_of_pic_nums_idc[l]) {
      // A list modification has at most one command per active reference and then an end marker,
      // hence the extra entry. With 2 active references 3 entries are copied, cut to what the
      // slice's buffer and the stored table hold.
      int n = active + 1;
      if (n > s->reordering_buffer_size[l]) n = s->reordering_buffer_size[l];
      if (n > MAX_LIST_SIZE) n = MAX_LIST_SIZE;
      for (int i = 0; i < n; ++i) {
        h->reordering_of_pic_nums_idc[l][i] = s->reordering_of_pic_nums_idc[l][i];
        h->abs_diff_pic_num_minus1[l][i] = s->abs_diff_pic_num_minus1[l][i];
        h->long_term_pic_idx[l][i] = s->long_term_pic_idx[l][i];
      }
    }
    // Three entries are copied as a fixed block, so a smaller source buffer is skipped; the loop
    // would read past its end.
    if (s->abs_diff_view_idx_minus1[l] && s->view_idx_buffer_size[l] >= 3)
      for (int i = 0; i < 3; ++i)
        h->abs_diff_view_idx_minus1[l][i] = s->abs_diff_view_idx_minus1[l][i];
  }
  h->cabac_init_idc = s->cabac_init_idc;
  h->sp_for_switch_flag = s->sp_for_switch_flag;
  h->slice_qs_delta = s->slice_qs_delta;
  h->qs = s->qs;
  h->disable_deblocking_filter_idc = (byte)s->disable_deblocking_filter_idc;
  h->slice_alpha_c0_offset = (byte)s->slice_alpha_c0_offset;
  h->slice_beta_offset = (byte)s->slice_beta_offset;
  h->slice_group_change_cycle = (int)s->slice_group_change_cycle;
}

// Every macroblock of a buffer set (or of one colour plane) not yet decoded.
void reset_macroblocks(VideoParams* p_Vid, Macroblock* mbs, byte* intra_block, byte** modes,
                       bool constrained_intra) {
  const int n = p_Vid->PicSizeInMbs;
  if (mbs)
    for (int i = 0; i < n; ++i) {
      // The value -1 matches no slice index, and the error flag marks the macroblock as not
      // decoded, so nothing of the previous picture carries over in these reused records.
      mbs[i].slice_number = -1;
      mbs[i].mb_error_flag = 1;
    }
  // The map matters under constrained intra prediction, where inter-coded neighbours may not be
  // predicted from; other pictures skip the fill.
  if (constrained_intra && intra_block) memset(intra_block, 1, (size_t)n);
  // One memset covers the whole table, which relies on its rows lying in one block that starts at
  // modes[0]. There are 4x4 entries per macroblock: a frame of 2x2 macroblocks fills 8 * 8 = 64
  // bytes. The frame height is used for fields too, so the whole table is reset.
  if (modes)
    memset(modes[0], 2, (size_t)p_Vid->FrameHeightInMbs * 4 * (size_t)p_Vid->PicWidthInMbs * 4);
}

// ---------------------------------------------------------------- finish_picture steps

const char* const kFrameCodeTail = ")       ";

// Each code is three characters long, which keeps the report columns aligned and leaves five of
// the eight places for what is appended. A lower-case b marks a B picture that is not a reference.
const char* type_code(int slice_type, int idr_flag, int marked_reference) {
  switch (slice_type) {
    case I_SLICE:
      return idr_flag ? "IDR" : " I ";
    case P_SLICE:
      return " P ";
    case SP_SLICE:
      return "SP ";
    case SI_SLICE:
      return "SI ";
    case B_SLICE:
      return marked_reference ? " B " : " b ";
    default:
      return " ? ";
  }
}

// These codes follow the top field's three characters and close the bracket that the report line
// opens: " P " and "| P )" join to " P | P )", which is exactly eight characters.
const char* bottom_code(int slice_type, int idr_flag, int marked_reference) {
  switch (slice_type) {
    case I_SLICE:
      return idr_flag ? "|IDR)" : "| I )";
    case P_SLICE:
      return "| P )";
    case SP_SLICE:
      return "|SP )";
    case SI_SLICE:
      return "|SI )";
    case B_SLICE:
      return marked_reference ? "| B )" : "| b )";
    default:
      return "| ? )";
  }
}

// Appends until eight characters are used and keeps the ninth byte for the terminator, so code
// must already hold a terminated string. After " P " only five characters of the frame tail fit,
// which gives the bracket and four blanks and the same width as a field pair.
void append_limited(char code[9], const char* text) {
  size_t used = strlen(code);
  for (; used < 8 && *text; ++text) code[used++] = *text;
  code[used] = 0;
}

// An index outside 0 to 3 is reported as 4:2:0, so the result is a printable name for any input.
const char* chroma_format_text(int idc) {
  static const char* const kNames[4] = {"4:0:0", "4:2:0", "4:2:2", "4:4:4"};
  return idc >= 0 && idc < 4 ? kNames[idc] : "4:2:0";
}

// After macroblock mb: the whole rows of macroblocks that no macroblock
// still to be decoded predicts from (those before the one above and left of
// the next) are filtered. Intra prediction and luminance compensation read
// only the left, upper-left, upper and upper-right neighbours, unfiltered.
void deblock_behind(VideoParams* p_Vid, const Macroblock* mb) {
  // The scheme needs macroblocks in address order. The first one out of order sets the next
  // address to -1, which stops it for the rest of the picture; deblock_whole_picture then takes
  // over from deblocked_mbs.
  if (mb->mb_addr != p_Vid->deblock_behind_next) {
    p_Vid->deblock_behind_next = -1;
    return;
  }
  StorablePicture* p = p_Vid->deblock_behind_picture;
  const int decoded = ++p_Vid->deblock_behind_next;
  // This is the address of the macroblock above and left of the next one, the lowest that is still
  // needed unfiltered. With 10 macroblocks per row, finishing address 20 gives decoded = 21 and
  // ready = 10, so row 0 is filtered at that moment. Less than a full row waits.
  const int ready = decoded - p_Vid->PicWidthInMbs - 1;
  if (ready - p->deblocked_mbs < p_Vid->PicWidthInMbs) return;
  deblock_decoded_mb_range(p_Vid, p, p->deblocked_mbs, ready);
  p->deblocked_mbs = ready;
}

// MBAFF frames are deblocked as a whole once their field pairs have
// interleaved rows; the slices of other pictures may have been deblocked one
// by one already.
void deblock_whole_picture(VideoParams* p_Vid, StorablePicture* p) {
  // Bit 2 of the mask enables filtering for reference pictures and bit 1 for the others.
  const bool enabled = (p_Vid->deblock_enable_mask & (p->marked_reference ? 2 : 1)) != 0;
  const bool mbaff = p->structure == FRAME && p->MbaffFrameFlag;
  // Per-slice filtering leaves MBAFF frames out, so they are filtered here even when
  // deblock_per_slice is set.
  const bool whole = enabled && (!p_Vid->deblock_per_slice || mbaff);
  if (p_Vid->separate_colour_plane_flag && p_Vid->dec_picture_JV[0]) {
    if (whole || mbaff) {
      Slice* first = p_Vid->ppSliceList ? p_Vid->ppSliceList[0] : nullptr;
      // The loop borrows the first slice to carry the plane number, so the slice's own number is
      // saved and put back afterwards.
      const int saved = first ? first->colour_plane_id : 0;
      for (int plane = 0; plane < 3; ++plane) {
        if (first) first->colour_plane_id = plane;
        select_colour_plane_dec(p_Vid, plane, first);
        // The plane must be selected first, because the conversion works on the current
        // dec_picture and mb_data. It must also come before the filter, which needs the rows in
        // display order.
        if (mbaff) convert_mbaff_field_pairs(p_Vid);
        if (whole) deblock_decoded_picture(p_Vid, p_Vid->dec_picture);
      }
      if (first) first->colour_plane_id = saved;
    }
    // The planes are merged even when nothing was filtered, since the picture is stored as a
    // single one.
    combine_colour_planes(p_Vid);
  } else {
    if (mbaff) convert_mbaff_field_pairs(p_Vid);
    // The macroblocks filtered while the picture was decoded are not filtered again.
    if (whole) deblock_decoded_mb_range(p_Vid, p, p->deblocked_mbs, p_Vid->PicSizeInMbs);
  }
}

}  // namespace

// Frees the picture instead of storing it, so it does not enter the decoded picture buffer. The
// caller must have checked that dec_picture is set.
void drop_unfinished_picture(VideoParams* p_Vid) {
  StorablePicture* p = p_Vid->dec_picture;
  printf("Warning: incomplete picture (frame_num %d, POC %d) is dropped\n", p->frame_num, p->poc);
  release_current_pictures(p_Vid);
}

// Frees the planes that differ from dec_picture first and dec_picture itself once at the end;
// without the comparison a shared picture would be freed twice. Unused plane slots are null, so
// this relies on free_storable_picture_dec accepting null. The pointers are cleared, and a second
// call finds nothing left to free.
void release_current_pictures(VideoParams* p_Vid) {
  // The current picture may be any of the colour planes, or none of them.
  for (int k = 0; k < 3; ++k) {
    if (p_Vid->dec_picture_JV[k] != p_Vid->dec_picture)
      free_storable_picture_dec(p_Vid->dec_picture_JV[k]);
    p_Vid->dec_picture_JV[k] = nullptr;
  }
  free_storable_picture_dec(p_Vid->dec_picture);
  p_Vid->dec_picture = nullptr;
}

// ---------------------------------------------------------------- set-up

void init_picture(VideoParams* p_Vid, Slice* currSlice, InputParams* p_Inp) {
  Slice* s = currSlice;
  const int v = view_index_of(p_Vid, s->view_id);
  update_picture_size_from_sps(p_Vid, s);

  if (p_Vid->dec_picture) {
    // finish_picture clears the pointer when it has stored the picture, so a pointer still set
    // afterwards means that macroblocks are missing.
    finish_picture(p_Vid, &p_Vid->dec_picture);
    // A picture whose slices did not cover it can never be completed.
    if (p_Vid->dec_picture) drop_unfinished_picture(p_Vid);
  }

  const unsigned int max_frame_num = p_Vid->max_frame_num > 0 ? (unsigned)p_Vid->max_frame_num : 1;
  // The recovery point lies recovery_frame_cnt frames ahead, counted with wrap-around: a count of
  // 5 at frame_num 14 with a maximum of 16 gives 19 % 16 = 3.
  if (p_Vid->recovery_point_pending)
    p_Vid->recovery_point_frame_num =
        ((unsigned)p_Vid->recovery_frame_cnt + s->frame_num) % max_frame_num;
  // Decoding can start at an IDR picture, so it is its own recovery point and overrides the value
  // computed above.
  if (s->idr_flag) p_Vid->recovery_point_frame_num = s->frame_num;

  // The frame_num continuity is that of the slice's layer and view; it
  // starts with the view's first picture.
  unsigned int& view_prev = p_Vid->view_prev_ref_frame_num[layer_of(s->layer)][v];
  int& view_seen = p_Vid->view_frame_num_seen[layer_of(s->layer)][v];
  // A view's first picture and an IDR picture take their own number as the previous one, so
  // handle_frame_num_gap sees a repeated number and finds no gap.
  if (s->idr_flag || !view_seen) view_prev = s->frame_num;
  view_seen = 1;
  // The gap handling reads the shared prev_ref_frame_num, so the view's value is loaded into it
  // first. It is written back after the reference update below; skipping either step would mix the
  // counts of different views.
  p_Vid->prev_ref_frame_num = view_prev;
  handle_frame_num_gap(p_Vid, s, p_Inp);
  // Only reference pictures advance the count, which is why the picture after a non-reference one
  // may repeat its number.
  if (s->nal_reference_idc) p_Vid->prev_ref_frame_num = s->frame_num;
  view_prev = p_Vid->prev_ref_frame_num;

  compute_picture_order_count(p_Vid, s);
  // INT_MAX stands for a recovery point whose order count is not known yet. The first picture with
  // the matching frame_num fixes it, and mark_refs_before_random_access compares against it.
  if (s->frame_num == p_Vid->recovery_point_frame_num && p_Vid->recovery_point_poc == INT_MAX)
    p_Vid->recovery_point_poc = s->frame_poc;
  if (s->nal_reference_idc) p_Vid->latest_ref_poc = s->frame_poc;

  // A bottom field does not restart the clock, so the time reported with it runs from its top
  // field.
  if (s->structure == FRAME || s->structure == TOP_FIELD) read_timer(&p_Vid->picture_start_time);

  int poc;
  switch (s->structure) {
    case FRAME:
      poc = s->frame_poc;
      break;
    case TOP_FIELD:
      poc = s->top_poc;
      break;
    case BOTTOM_FIELD:
      poc = s->bottom_poc;
      break;
    default:
      fatal_error("p_Vid->structure not initialized", EXIT_STRUCTURE_UNSET);
  }
  StorablePicture* p = alloc_decoding_picture_dec(p_Vid, s->structure, p_Vid->width, p_Vid->height,
                                                  p_Vid->chroma_width, p_Vid->chroma_height);
  p->poc = poc;
  fill_picture_values(p_Vid, p, s, v);
  p_Vid->dec_picture = p;
  charge_picture_work(p_Vid, p_Vid->PicSizeInMbs);

  // The marking list is taken from the picture, because fill_picture_values has already moved it
  // out of the slice.
  if (p_Vid->slice_header_prediction) store_slice_header(p_Vid, s, p->marking_commands, v);

  if (p_Vid->current_slice_type > SI_SLICE) p_Vid->current_slice_type = P_SLICE;

  // The counts serve the CAVLC tables, so a CABAC picture skips the fill. The value 255 cannot be
  // mistaken for a real count, as a 4x4 block has at most 16 coefficients.
  if (!is_cabac(s) && p_Vid->total_coeff_counts)
    memset(p_Vid->total_coeff_counts, 255, (size_t)p_Vid->PicSizeInMbs * sizeof(byte[3][4][4]));

  const bool constrained = s->active_pps && s->active_pps->constrained_intra_pred_flag;
  if (p_Vid->separate_colour_plane_flag) {
    for (int k = 0; k < 3; ++k)
      reset_macroblocks(p_Vid, p_Vid->mb_data_JV[k], p_Vid->intra_block_JV[k],
                        p_Vid->intra_pred_modes_JV[k], constrained);
  } else {
    reset_macroblocks(p_Vid, p_Vid->mb_data, p_Vid->intra_block, p_Vid->intra_pred_modes,
                      constrained);
  }

  p->slice_type = p_Vid->current_slice_type;
  install_neighbour_lookup(p_Vid, s->MbaffFrameFlag);

  take_tone_mapping(p_Vid, p);

  // This comes last because copy_dec_picture_JV copies slice_type and the tone mapping, which are
  // final only now. Plane 0 is the picture itself, and the other two planes get pictures of their
  // own.
  if (p_Vid->separate_colour_plane_flag) {
    p_Vid->dec_picture_JV[0] = p;
    for (int k = 1; k < 3; ++k) {
      p_Vid->dec_picture_JV[k] =
          alloc_storable_picture_dec(p_Vid, s->structure, p_Vid->width, p_Vid->height,
                                     p_Vid->chroma_width, p_Vid->chroma_height);
      copy_dec_picture_JV(p_Vid, p_Vid->dec_picture_JV[k], p);
    }
  }
}

// Copies the description of a picture, not its samples. The tone mapping table is duplicated so
// that each picture can free its own, and the marking list is not passed on, because src stays its
// one owner.
void copy_dec_picture_JV(VideoParams*, StorablePicture* dst, StorablePicture* src) {
  dst->top_poc = src->top_poc;
  dst->bottom_poc = src->bottom_poc;
  dst->frame_poc = src->frame_poc;
  dst->qp = src->qp;
  dst->slice_qp_delta = src->slice_qp_delta;
  dst->chroma_qp_offset[0] = src->chroma_qp_offset[0];
  dst->chroma_qp_offset[1] = src->chroma_qp_offset[1];
  dst->poc = src->poc;
  dst->slice_type = src->slice_type;
  dst->marked_reference = src->marked_reference;
  dst->idr_flag = src->idr_flag;
  dst->no_output_of_prior_pics_flag = src->no_output_of_prior_pics_flag;
  dst->long_term_reference_flag = src->long_term_reference_flag;
  dst->adaptive_ref_pic_buffering_flag = src->adaptive_ref_pic_buffering_flag;
  // The command list stays owned by src; dst only points at it.
  dst->marking_commands = nullptr;
  dst->MbaffFrameFlag = src->MbaffFrameFlag;
  dst->PicWidthInMbs = src->PicWidthInMbs;
  dst->pic_num = src->pic_num;
  dst->frame_num = src->frame_num;
  dst->is_recovery_frame = src->is_recovery_frame;
  dst->coded_as_frame = src->coded_as_frame;
  dst->chroma_format_idc = src->chroma_format_idc;
  dst->frame_mbs_only_flag = src->frame_mbs_only_flag;
  dst->frame_cropping_flag = src->frame_cropping_flag;
  dst->frame_crop_left_offset = src->frame_crop_left_offset;
  dst->frame_crop_right_offset = src->frame_crop_right_offset;
  dst->frame_crop_top_offset = src->frame_crop_top_offset;
  dst->frame_crop_bottom_offset = src->frame_crop_bottom_offset;
  dst->has_tone_mapping = src->has_tone_mapping;
  dst->tone_mapped_bit_depth = src->tone_mapped_bit_depth;
  dst->output_bit_depth = src->output_bit_depth;
  dst->tone_mapping_model_id = src->tone_mapping_model_id;
  // dst may hold a table already, so the old one is freed before the pointer is replaced. When src
  // has no table, dst ends with null and size 0.
  free(dst->tone_mapping_lut);
  dst->tone_mapping_lut = nullptr;
  dst->tone_mapping_lut_size = 0;
  if (src->tone_mapping_lut && src->tone_mapping_lut_size > 0) {
    const size_t n = (size_t)src->tone_mapping_lut_size;
    dst->tone_mapping_lut = (int*)malloc(n * sizeof(int));
    if (!dst->tone_mapping_lut) exit_out_of_memory("copy_dec_picture_JV: tone_mapping_lut");
    memcpy(dst->tone_mapping_lut, src->tone_mapping_lut, n * sizeof(int));
    dst->tone_mapping_lut_size = src->tone_mapping_lut_size;
  }
}

// The threshold rises in steps: QP 39 gives 0, 40 to 42 give 1, 43 to 45 give 2 and 46 or more
// gives 3. A result of 0 keeps run_joint_view_filter from collecting pictures.
int jvf_threshold_for_qp(int qp) {
  if (qp < 40) return 0;
  if (qp <= 42) return 1;
  if (qp <= 45) return 2;
  return 3;
}

// Sets up what the slices of one picture share, taking it from the first collected slice; with an
// empty first slot it does nothing. It must run before prepare_slice_decoding, which reads the
// structure set here.
void prepare_picture_decoding(VideoParams* p_Vid) {
  Slice* s0 = p_Vid->ppSliceList[0];
  if (!s0) return;
  // The slice count is bounded where the slices are collected.

  PicParamSet* pending = p_Vid->pending_pps;
  const int id = s0->pic_parameter_set_id;
  // A held-back PPS takes effect here, at a picture boundary, if the first slice refers to its id.
  // Swapping leaves the replaced set in the pending slot, so whatever memory either set holds
  // keeps exactly one owner. The range test protects the table index.
  if (pending->is_valid && (int)pending->pic_parameter_set_id == id && id >= 0 && id < MAXPPS)
    std::swap(p_Vid->pps_table[id], *pending);

  // The size comes from the PPS the slices are activated with (after the
  // swap), so it is the one the buffers were set up for.
  update_picture_size_from_sps(p_Vid, s0);
  use_slice_parameter_sets(s0);

  standin_link_other_layer_picture(p_Vid, s0);

  const int v = view_index_of(p_Vid, s0->view_id);
  const int layer = layer_of(s0->layer);
  // The texture picture of view 0 opens a new access unit, so the state gathered over the views
  // starts afresh. The jvf_pictures entries are borrowed pointers to pictures handed to the
  // buffer, so they are set to null and not freed.
  if (layer == TEXTURE_LAYER && v == 0) {
    memset(p_Vid->view_decoded, 0, sizeof p_Vid->view_decoded);
    memset(p_Vid->jvf_flags, 0, sizeof p_Vid->jvf_flags);
    for (StorablePicture*& kept : p_Vid->jvf_pictures) kept = nullptr;
  } else if (layer == TEXTURE_LAYER && p_Vid->active_sps_3dv_ext && p_Vid->depth_value_count != 0) {
    standin_build_depth_to_disparity_tables(p_Vid);
  }

  if (StorablePicture* p = p_Vid->dec_picture) {
    p->focal_length = p_Vid->focal_length[v];
    p->camera_position = p_Vid->camera_position[v];
    p->z_near = p_Vid->z_near[v];
    p->z_far = p_Vid->z_far[v];
  }

  const SubsetSeqParamSet* sub = p_Vid->active_subset_sps;
  const Sps3dvExtension* ext = p_Vid->active_sps_3dv_ext;
  // The threshold comes from the QP of the first depth view and stays in force for the other views
  // of the access unit.
  if (layer == DEPTH_LAYER && ext && ext->inloop_jvf_flag == 2 && sub && sub->view_id &&
      sub->num_views_minus1 >= 0 && s0->view_id == sub->view_id[0])
    p_Vid->jvf_threshold = jvf_threshold_for_qp(s0->qp);

  // A field has half the rows of its frame: at 120x68 macroblocks the picture is 34 rows high and
  // has 4080 macroblocks, while FrameSizeInMbs stays at 8160.
  p_Vid->PicHeightInMbs = p_Vid->FrameHeightInMbs / (1 + (s0->field_pic_flag ? 1 : 0));
  p_Vid->FrameSizeInMbs = p_Vid->PicWidthInMbs * p_Vid->FrameHeightInMbs;
  p_Vid->PicSizeInMbs = p_Vid->PicWidthInMbs * p_Vid->PicHeightInMbs;
  p_Vid->structure = s0->structure;

  init_slice_groups(p_Vid, s0);
  // The reference lists are rebuilt for this slice's view before the picture numbers are computed,
  // so that the numbering sees the references of the right view.
  if (DecodedPictureBuffer* dpb = p_Vid->layer_dpb[layer]) {
    rebuild_short_term_ref_list(dpb, s0->view_id);
    rebuild_long_term_ref_list(dpb, s0->view_id);
  }
  compute_pic_nums(s0);
  init_deblocking_dec(p_Vid, s0->MbaffFrameFlag);

  // Value 0 filters across slice borders and therefore needs the neighbouring slices decoded. One
  // such slice is enough to postpone filtering for the whole picture; values 1 (off) and 2 (inside
  // the slice) can be handled slice by slice.
  p_Vid->deblock_per_slice = 1;
  for (int i = 0; i < p_Vid->slice_count; ++i)
    if (p_Vid->ppSliceList[i]->disable_deblocking_filter_idc == 0) p_Vid->deblock_per_slice = 0;
  // Pictures filtered as a whole at their end (every slice filters across
  // its borders), of one slice group, frame or field macroblocks only and one
  // colour plane are filtered while they are decoded instead.
  p_Vid->deblock_behind_picture = p_Vid->dec_picture;
  // A value of 0 or more is the address expected next, and -1 turns the scheme off. The mask must
  // be 3, which enables reference and non-reference pictures alike, because deblock_behind does
  // not test the mask itself.
  p_Vid->deblock_behind_next =
      p_Vid->dec_picture && !p_Vid->deblock_per_slice && !s0->MbaffFrameFlag &&
              !p_Vid->separate_colour_plane_flag && p_Vid->num_slice_groups == 1 &&
              p_Vid->deblock_enable_mask == 3
          ? 0
          : -1;
  if (p_Vid->deblock_per_slice) {
    for (int i = 0; i < p_Vid->slice_count; ++i) {
      const Slice* s = p_Vid->ppSliceList[i];
      Macroblock* mbs =
          p_Vid->separate_colour_plane_flag && s->colour_plane_id >= 0 && s->colour_plane_id < 3
              ? p_Vid->mb_data_JV[s->colour_plane_id]
              : p_Vid->mb_data;
      if (!mbs) continue;
      // In an MBAFF frame slice addresses count macroblock pairs, so first_mb_in_slice 10 means
      // macroblock 20.
      const int scale = 1 + s->MbaffFrameFlag;
      // The end address is exclusive and is cut to the picture size, so a slice that claims too
      // much cannot write past the records.
      int end = s->end_mb_addr * scale;
      if (end > p_Vid->PicSizeInMbs) end = p_Vid->PicSizeInMbs;
      for (int n = s->first_mb_in_slice * scale; n < end; ++n) mbs[n].slice_number = s->slice_index;
    }
  }
}

void prepare_slice_decoding(VideoParams* p_Vid, Slice* currSlice) {
  Slice* s = currSlice;
  p_Vid->active_sps = s->active_sps;
  p_Vid->active_pps = s->active_pps;
  // A slice that uses neither depth tool leaves the depth parameter set of an earlier slice in
  // place.
  if (s->depth_based_mvp_flag || s->depth_range_based_wp) p_Vid->active_dps = s->active_dps;

  // The initial lists must exist before the stream's modifications are applied to them. The
  // inter-view lists are released last, when the modification step can no longer need them.
  s->build_ref_lists(s);
  if (s->svc_extension_flag == 0 || s->svc_extension_flag == 1)
    modify_and_check_ref_lists_mvc(s, s->current_poc);
  else
    reorder_and_check_ref_lists(s);
  free_inter_view_lists(s);

  // Positions of the synthesized and inter-view references.
  s->vsp_ref_present = 0;
  // A value of -1 means that list 0 holds no inter-view reference. The loop does not stop at a
  // match, so with several matches the last position is kept.
  s->inter_view_ref_idx_l0 = -1;
  for (int i = 0; i < s->listXsize[0] && i < MAX_LIST_SIZE; ++i) {
    const StorablePicture* e = s->listX[0][i];
    // Both kinds of reference belong to the same moment and layer as the slice; an entry with
    // another order count is an ordinary temporal reference.
    if (!e || e->frame_poc != s->frame_poc || e->layer != s->layer) continue;
    if (e->view_id == s->view_id && e->is_vsp_picture) {
      s->vsp_ref_present = 1;
      s->vsp_ref_idx_l0 = i;
    } else if (e->view_id != s->view_id) {
      s->inter_view_ref_idx_l0 = i;
    }
  }
  if (s->slice_type == B_SLICE)
    for (int i = 0; i < s->listXsize[1] && i < MAX_LIST_SIZE; ++i) {
      const StorablePicture* e = s->listX[1][i];
      if (e && e->frame_poc == s->frame_poc && e->layer == s->layer && e->view_id == s->view_id &&
          e->is_vsp_picture) {
        s->vsp_ref_present = 1;
        s->vsp_ref_idx_l1 = i;
        break;
      }
    }

  // The extra field lists are built from the finished frame lists, so this must follow the
  // modification above. Field pictures have no use for them.
  if (p_Vid->structure == FRAME) build_mbaff_field_ref_lists(p_Vid, s);

  // The history moves on by one place per slice, except for a redundant copy of the frame decoded
  // last, whose result replaces entry 0. The ranges overlap, so memmove is required.
  if (!(s->redundant_pic_cnt > 0 && (int)s->frame_num == p_Vid->last_decoded_frame_num))
    memmove(&s->ref_intact_history[1], &s->ref_intact_history[0],
            sizeof(int) * (REF_INTACT_HISTORY_SIZE - 1));
  s->ref_intact_history[0] =
      s->redundant_pic_cnt == 0 ? p_Vid->primary_refs_intact : p_Vid->redundant_ref_intact;

  const int format = s->active_sps ? s->active_sps->chroma_format_idc : 1;
  // Only 4:2:0 and 4:2:2 code chroma bits of their own in the coded block pattern. Monochrome and
  // 4:4:4 use the luma-only mapping, and a slice without an SPS is taken as 4:2:0.
  if (format == 1 || format == 2) {
    s->map_cbp_intra = map_cbp_intra_with_chroma;
    s->map_cbp_inter = map_cbp_inter_with_chroma;
  } else {
    s->map_cbp_intra = map_cbp_intra_luma_only;
    s->map_cbp_inter = map_cbp_inter_luma_only;
  }
}

// ---------------------------------------------------------------- slices

void decode_slice_data(Slice* currSlice, int read_result) {
  Slice* s = currSlice;
  VideoParams* p_Vid = s->p_Vid;
  // The table entry of the active PPS may have been replaced since the slice
  // was activated; a set that now selects the other entropy coder than the
  // one the slice's readers were installed for is a damaged stream.
  if ((is_cabac(s) ? 1 : 0) != s->decoders_cabac) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "picture parameter set %d changed its entropy coding mode under a slice",
             s->active_pps ? (int)s->active_pps->pic_parameter_set_id : -1);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  set_entropy_readers(s);
  // CABAC slices are decodable independently, so the context states and the previous QP delta
  // start afresh here and do not continue from the slice before.
  if (is_cabac(s)) {
    load_slice_contexts(s);
    reset_previous_qp_delta(s);
  }
  const PicParamSet* pps = s->active_pps;
  const bool depth_wp = s->layer == DEPTH_LAYER && s->depth_range_based_wp == 1;
  // Any non-zero weighted_bipred_idc needs the parameters, since 1 means explicit and 2 implicit
  // weights. A depth slice with depth-range weighting computes them even when both PPS fields are
  // 0.
  if ((s->slice_type == B_SLICE && (pps->weighted_bipred_idc != 0 || depth_wp)) ||
      (s->slice_type != I_SLICE && (pps->weighted_pred_flag == 1 || depth_wp)))
    compute_weighted_prediction_params(s);

  if (read_result == 2 || read_result == 3) decode_slice_macroblocks(s);

  StorablePicture* p = p_Vid->dec_picture;
  // MBAFF frames are left to deblock_whole_picture, because their field pairs must be interleaved
  // before they are filtered.
  if (p_Vid->deblock_per_slice && p && !s->MbaffFrameFlag &&
      (p_Vid->deblock_enable_mask & (p->marked_reference ? 2 : 1))) {
    if (p_Vid->separate_colour_plane_flag)
      select_colour_plane_dec(p_Vid, s->colour_plane_id, s);
    const int scale = 1 + s->MbaffFrameFlag;
    deblock_decoded_mb_range(p_Vid, s->dec_picture ? s->dec_picture : p,
                                     s->first_mb_in_slice * scale, s->end_mb_addr * scale);
  }
}

// Decodes macroblocks until close_macroblock reports the end of the slice. Before the loop it
// checks that the picture and its records fit the active parameter sets, since a set switched
// inside a picture would make the loop address rows and columns the buffers do not have.
void decode_slice_macroblocks(Slice* currSlice) {
  Slice* s = currSlice;
  VideoParams* p_Vid = s->p_Vid;
  if (p_Vid->separate_colour_plane_flag) {
    // A picture set up without separate planes keeps its one picture: a
    // parameter set switched the mode under it.
    if (!p_Vid->dec_picture_JV[0]) {
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
               "slice at macroblock %d has separate colour planes in a picture coded without them",
               (int)s->first_mb_in_slice);
      fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
    }
    select_colour_plane_dec(p_Vid, s->colour_plane_id, s);
  } else {
    s->mb_data = p_Vid->mb_data;
    s->dec_picture = p_Vid->dec_picture;
    s->siblock = p_Vid->siblock;
    s->intra_pred_modes = p_Vid->intra_pred_modes;
    s->intra_block = p_Vid->intra_block;
  }
  // A slice taken as part of a picture that was never set up (or already
  // finished) has nothing to decode into.
  if (!s->dec_picture) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "slice at macroblock %d has no picture to decode into", (int)s->first_mb_in_slice);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  // Nor macroblock records when a parameter set switched the colour-plane
  // mode after the buffers were made.
  if (!s->mb_data) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "slice at macroblock %d has no macroblock records for its colour-plane mode",
             (int)s->first_mb_in_slice);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  // The picture was set up under another SPS than the slice's (a damaged
  // stream switched sets inside it): its rows and columns are not the slice's.
  const StorablePicture* pic = s->dec_picture;
  if (pic && (pic->PicSizeInMbs != p_Vid->PicSizeInMbs ||
              pic->luma_width != p_Vid->PicWidthInMbs * 16)) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "slice of %dx%d macroblocks in a picture of %d macroblocks of width %d",
             p_Vid->PicWidthInMbs, p_Vid->PicHeightInMbs, pic->PicSizeInMbs, pic->luma_width);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  // Nor are its chroma planes when the set changed the chroma format.
  if (pic && pic->chroma_format_idc != p_Vid->yuv_format) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "slice of chroma format %d in a picture of chroma format %d", p_Vid->yuv_format,
             pic->chroma_format_idc);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }

  if (s->slice_type == B_SLICE) compute_temporal_direct_scale(s);
  if (s->slice_type != I_SLICE && s->slice_type != SI_SLICE)
    mark_refs_before_random_access(s, p_Vid);

  const Sps3dvExtension* ext = p_Vid->active_sps_3dv_ext;
  const bool depth = s->layer == DEPTH_LAYER;
  // The tool draws on the picture of the other layer, so a depth slice without a linked
  // partner_picture is decoded with it off.
  s->ivmp_enabled = ext && ext->inside_view_mvp == 1 && !s->anchor_pic_flag &&
                    s->slice_type != I_SLICE && depth && s->dec_picture->partner_picture;
  s->psip_enabled = ext && depth && ext->PSIP == 1;

  // Filtering behind the decoding needs the slices in address order.
  if (p_Vid->deblock_behind_next >= 0 &&
      (p_Vid->deblock_behind_picture != s->dec_picture || s->MbaffFrameFlag ||
       (int)s->first_mb_in_slice != p_Vid->deblock_behind_next))
    p_Vid->deblock_behind_next = -1;

  for (;;) {
    Macroblock* mb = nullptr;
    begin_macroblock(s, &mb);
    s->read_macroblock(mb);
    decode_macroblock(mb, s->dec_picture);
    // The data for deblocking is recorded before deblock_behind runs, since that call may filter
    // rows at once.
    record_mb_for_deblocking(p_Vid, *mb, depth);
    if (p_Vid->deblock_behind_next >= 0) deblock_behind(p_Vid, mb);
    if (!s->mb_buffers_clean) s->mb_dirty_parts = mb_dirty_parts_of(mb);
    // A field macroblock of an MBAFF frame addresses twice as many references, each frame giving
    // two fields. The shift returns the counts to frame units before the next macroblock.
    if (s->MbaffFrameFlag && mb->mb_field_decoding_flag) {
      s->num_ref_idx_active[0] >>= 1;
      s->num_ref_idx_active[1] >>= 1;
    }
    // An MBAFF slice consists of whole pairs, so its end is tested only after the lower
    // macroblock, which has the odd address.
    const int end_test_allowed = !s->MbaffFrameFlag || (s->current_mb_addr & 1);
    if (close_macroblock(s, end_test_allowed)) break;
  }
  charge_macroblock_work(p_Vid, s->decoded_mb_count);
}

void reorder_and_check_ref_lists(Slice* currSlice) {
  Slice* s = currSlice;
  if (s->slice_type != I_SLICE && s->slice_type != SI_SLICE) {
    if (s->ref_pic_list_reordering_flag[0]) apply_ref_list_reordering(s, 0);
    check_last_ref_list_entry(s, 0);
    if (s->slice_type == B_SLICE) {
      if (s->ref_pic_list_reordering_flag[1]) apply_ref_list_reordering(s, 1);
      check_last_ref_list_entry(s, 1);
    }
  }
  free_ref_pic_list_reordering_buffer_dec(s);
}

// Flags the placeholder picture as no real reference while the slice lies before the recovery
// point in output order, and clears the flag otherwise. An MBAFF frame has six lists: two for the
// frame and two for each field parity.
void mark_refs_before_random_access(Slice* currSlice, VideoParams* p_Vid) {
  Slice* s = currSlice;
  const bool before_rap = s->frame_poc < p_Vid->recovery_point_poc;
  if (p_Vid->separate_colour_plane_flag && s->colour_plane_id != 0) return;
  // Only the lists this slice built, to their sizes: the entries after them
  // are left from earlier slices and may name pictures freed since.
  const int lists = s->MbaffFrameFlag ? 6 : s->slice_type == B_SLICE ? 2 : 1;
  const StorablePicture* placeholder = p_Vid->placeholder_picture[layer_of(s->layer)];
  for (int l = 0; l < lists; ++l) {
    if (!s->listX[l]) continue;
    const int size = s->listXsize[l] < MAX_LIST_SIZE ? s->listXsize[l] : MAX_LIST_SIZE;
    for (int i = 0; i < size; ++i) {
      StorablePicture* e = s->listX[l][i];
      if (!e) continue;
      e->is_no_reference = before_rap && e == placeholder;
      // Prediction starts with luma, so a plane left selected by earlier chroma work is reset.
      e->current_plane = e->luma_plane;
    }
  }
}

// ---------------------------------------------------------------- completion

void append_slice_type_code(char code[9], int structure, int slice_type, int idr_flag,
                            int marked_reference) {
  // A bottom field appends to the code its top field left in the buffer, while other structures
  // start a new string. The buffer must therefore stay untouched between the two fields of a
  // frame.
  if (structure == BOTTOM_FIELD) {
    append_limited(code, bottom_code(slice_type, idr_flag, marked_reference));
    return;
  }
  code[0] = 0;
  append_limited(code, type_code(slice_type, idr_flag, marked_reference));
  if (structure == FRAME) append_limited(code, kFrameCodeTail);
}

void finish_picture(VideoParams* p_Vid, StorablePicture** picture) {
  StorablePicture* p = *picture;
  if (!p) return;
  const bool planes_separate = p_Vid->separate_colour_plane_flag && p->chroma_format_idc == 3;
  // The picture stays open while macroblocks are missing, and the caller's pointer is left as it
  // was. 4:4:4 pictures with separate colour planes are not held to this count.
  if (p_Vid->decoded_mb_count != p->PicSizeInMbs && !planes_separate) return;

  deblock_whole_picture(p_Vid, p);
  // Merging the colour planes makes the plane-0 picture current again.
  if (p_Vid->separate_colour_plane_flag && p_Vid->dec_picture_JV[0]) {
    if (picture == &p_Vid->dec_picture) p_Vid->dec_picture = p_Vid->dec_picture_JV[0];
    p = *picture;
    for (StorablePicture*& plane : p_Vid->dec_picture_JV) plane = nullptr;
  }

  // Filtering changes edge samples, so both filters must run before the borders are copied from
  // them. Padding is for pictures that others predict from, and the rest skip it.
  if (p->structure == FRAME) run_joint_view_filter(p_Vid, p);

  if (p->marked_reference || p->inter_view_flag) pad_picture_borders(p_Vid, p);

  // These values are copied out now because the picture may be freed or changed once it is handed
  // over, and the report below must not touch it again.
  const int structure = p->structure;
  const int slice_type = p->slice_type;
  const int reference = p->marked_reference;
  const int idr = p->idr_flag;
  const int poc = p->frame_poc;
  const int qp = p->qp;
  const int pic_num = p->pic_num;
  const int chroma_format = p->chroma_format_idc;
  const int layer = layer_of(p->layer);
  const int v = view_index_of(p_Vid, p->view_id);

  DecodedPictureBuffer* dpb = p_Vid->layer_dpb[layer];
  *picture = nullptr;
  p_Vid->picture_in_store = p;  // released by the shut-down if the storing fails
  if (dpb && dpb->initialised)
    store_decoded_picture(dpb, p);
  else
    free_storable_picture_dec(p);
  p_Vid->picture_in_store = nullptr;
  // After memory management operation 5 the picture counts as having frame_num 0. Both the shared
  // value and the view's value are reset, otherwise the next picture would look like a gap.
  if (p_Vid->prev_pic_had_mmco5[layer]) {
    p_Vid->prev_ref_frame_num = 0;
    p_Vid->view_prev_ref_frame_num[layer][v] = 0;
  }

  // A top field leaves its type code behind and returns; the timing, report line and counters wait
  // for the bottom field, so a field pair counts once.
  if (structure == TOP_FIELD) {
    append_slice_type_code(p_Vid->slice_type_code, structure, slice_type, idr, reference);
    return;
  }
  append_slice_type_code(p_Vid->slice_type_code, structure, slice_type, idr, reference);

  TimerTicks now;
  read_timer(&now);
  const TimerTicks elapsed = timer_elapsed(p_Vid->picture_start_time, now);
  p_Vid->total_decoding_time += elapsed;
  const int ms = (int)timer_ticks_to_ms(elapsed);

  SnrRecord* snr = &p_Vid->snr[layer * MAX_NUM_VIEWS + v];
  const InputParams* p_Inp = p_Vid->p_Inp;
  // Silent runs print nothing per picture.
  if (!p_Inp || !p_Inp->Silent) {
    // The value -1 means there is no reference file to compare with, so the PSNR columns are left
    // blank and the later columns keep their place.
    if (p_Vid->ref_files[layer][v] != -1)
      printf("%05d(%s%5d %5d %5d %8.4f %8.4f %8.4f  %s %7d\n", p_Vid->output_frame_number,
             p_Vid->slice_type_code, poc, pic_num, qp, snr->psnr[0], snr->psnr[1], snr->psnr[2],
             chroma_format_text(chroma_format), ms);
    else
      printf("%05d(%s%5d %5d %5d                             %s %7d\n", p_Vid->output_frame_number,
             p_Vid->slice_type_code, poc, pic_num, qp, chroma_format_text(chroma_format), ms);
    fflush(stdout);
  }

  // The frame counters count the base view's frames, across IDR pictures:
  // they continue the reference file's frame index and are the reports'
  // picture counts.
  if (layer == TEXTURE_LAYER && v == 0) {
    // A B picture used as a reference counts with the frames; one that is not goes to the separate
    // counter.
    if (slice_type == I_SLICE || slice_type == SI_SLICE || slice_type == P_SLICE || reference)
      ++p_Vid->frame_number;
    else
      ++p_Vid->non_ref_b_count;
  }
  ++snr->picture_count;
  ++p_Vid->total_picture_count;
}

// Extends a plane by repeating its edge samples, so that motion vectors may point outside it. The
// buffer must have pad_y rows above and below and pad_x samples on both sides of the area that
// starts at first.
void pad_plane_borders(imgpel* first, int width, int height, int stride, int pad_x, int pad_y) {
  if (width <= 0 || height <= 0) return;
  for (int r = 0; r < height; ++r) {
    imgpel* row = first + (ptrdiff_t)r * stride;
    // Filling with memset relies on imgpel being one byte wide.
    memset(row - pad_x, row[0], (size_t)pad_x);
    memset(row + width, row[width - 1], (size_t)pad_x);
  }
  // The side borders are already filled, so copying whole widened rows up and down fills the
  // corners as well. A width of 16 with pad_x 32 copies 80 bytes per row.
  const size_t row_bytes = (size_t)width + 2 * (size_t)pad_x;
  const imgpel* top = first - pad_x;
  const imgpel* bottom = first + (ptrdiff_t)(height - 1) * stride - pad_x;
  for (int k = 1; k <= pad_y; ++k) {
    memcpy(first - pad_x - (ptrdiff_t)k * stride, top, row_bytes);
    memcpy(first + (ptrdiff_t)(height - 1 + k) * stride - pad_x, bottom, row_bytes);
  }
}

void pad_picture_borders(VideoParams*, StorablePicture* p) {
  if (!p || !p->luma_plane) return;
  pad_plane_borders(p->luma_plane[0], p->luma_width, p->luma_height, p->luma_stride, p->luma_pad_x,
                    p->luma_pad_y);
  // A monochrome picture has no chroma planes to extend.
  if (p->chroma_format_idc == 0) return;
  for (int c = 0; c < 2; ++c)
    if (p->chroma_planes[c])
      pad_plane_borders(p->chroma_planes[c][0], p->chroma_width, p->chroma_height, p->chroma_stride,
                        p->chroma_pad_x, p->chroma_pad_y);
}

// Interleaves a pair stored as two field macroblocks, the top field in the first height rows and
// the bottom field in the rest. With height 16, row 3 moves to row 6 and row 19 to row 7. The
// buffer must hold 2 * height * width samples, because the targets overlap rows not yet moved.
void swap_mb_pair_rows(imgpel** rows, imgpel* buffer, int x, int width, int height) {
  for (int i = 0; i < 2 * height; ++i) memcpy(buffer + i * width, rows[i] + x, (size_t)width);
  for (int i = 0; i < height; ++i) {
    memcpy(rows[2 * i] + x, buffer + i * width, (size_t)width);
    memcpy(rows[2 * i + 1] + x, buffer + (height + i) * width, (size_t)width);
  }
}

void convert_mbaff_field_pairs(VideoParams* p_Vid) {
  StorablePicture* p = p_Vid->dec_picture;
  const Macroblock* mbs = p_Vid->mb_data;
  if (!p || !mbs) return;
  // This is sized for a luma pair, 16 samples wide and 32 rows high; a chroma pair of up to 16x16
  // per macroblock fits too.
  imgpel buffer[32 * 16];
  const int width_mbs = p->PicWidthInMbs > 0 ? p->PicWidthInMbs : 1;
  const int cw = p_Vid->mb_chroma_width;
  const int ch = p_Vid->mb_chroma_height;
  for (int i = 0; i + 1 < p->PicSizeInMbs; i += 2) {
    // Both macroblocks of a pair share the field decision, so the flag of the upper one is enough.
    if (!mbs[i].mb_field_decoding_flag) continue;
    // MBAFF addresses run down a pair before moving right. With 10 pairs per row, i = 26 is pair
    // 13, so pair_x is 3 and pair_y is 1, and its luma starts at column 48 of row 32.
    const int pair_x = (i / 2) % width_mbs;
    const int pair_y = (i / 2) / width_mbs;
    swap_mb_pair_rows(&p->luma_plane[32 * pair_y], buffer, 16 * pair_x, 16, 16);
    // Chroma blocks larger than 16x16 would overflow the buffer, so they are skipped together with
    // absent chroma.
    if (p->chroma_format_idc == 0 || cw <= 0 || ch <= 0 || cw > 16 || ch > 16) continue;
    for (int c = 0; c < 2; ++c)
      if (p->chroma_planes[c])
        swap_mb_pair_rows(&p->chroma_planes[c][2 * ch * pair_y], buffer, cw * pair_x, cw, ch);
  }
}

// Collects the depth pictures of an access unit, one call per view, and filters them together when
// the last view arrives.
void run_joint_view_filter(VideoParams* p_Vid, StorablePicture* p) {
  if (p->layer != DEPTH_LAYER) return;
  const int v = view_index_of(p_Vid, p->view_id);
  if (p_Vid->inloop_jvf_flag && p_Vid->jvf_threshold) {
    p_Vid->jvf_pictures[v] = p;
    p_Vid->jvf_flags[DEPTH_LAYER][v] = 1;
  }
  // With three views, the calls for views 0 and 1 return here and view 2 runs the filter, so the
  // views must arrive in index order.
  if (v != p_Vid->num_of_views - 1) return;
  standin_apply_joint_view_filter(p_Vid, p_Vid->jvf_pictures);
  for (int i = 0; i < MAX_NUM_VIEWS; ++i) {
    StorablePicture* kept = p_Vid->jvf_pictures[i];
    // Earlier views were padded by finish_picture before this filter changed their samples, so
    // their borders are made again. Repeating the padding does no harm, as it reads only samples
    // inside the picture.
    if (kept && (kept->marked_reference || kept->inter_view_flag)) pad_picture_borders(p_Vid, kept);
  }
}
