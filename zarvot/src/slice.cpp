// The slice layer: allocation, per-slice set-up, the installers of the
// slice's function members and the release of slices.
#include "slice.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "direct_mv.h"
#include "dist_scale.h"
#include "fatal.h"
#include "global.h"
#include "header.h"
#include "image.h"
#include "intra_decide.h"
#include "list_modification.h"
#include "mb_writers.h"
#include "md_partition8x8.h"
#include "memalloc.h"
#include "rdopt.h"
#include "rdoq.h"
#include "setup.h"
#include "sp_coding.h"
#include "view_config.h"
#include "vlc.h"
#include "exit_codes.h"

// ---------------------------------------------------------------------------
// Syntax-element-to-partition maps
// ---------------------------------------------------------------------------

static_assert(MAX_SLICE_LIST_ENTRIES == MAX_LIST_SIZE,
              "listX arrays of the slice and the list builders");

// These are global pointers, not slice members. Entry 1 is rewritten whenever a slice record is
// allocated, so it reflects the picture and configuration of the latest allocation.
const uint8_t* syntax_element_partition[2] = {syntax_element_partition_zero,
                                              syntax_element_partition_zero};

namespace {

// Slice types of the encoder.
bool is_intra_type(int slice_type) { return slice_type == I_SLICE || slice_type == SI_SLICE; }

// Asks the most specific record first: the current picture, then the picture in coding, then the
// coding-order entry. With none of them the picture counts as not IDR.
int picture_is_idr(const VideoParams* p_Vid) {
  if (p_Vid->currentPicture) return p_Vid->currentPicture->idr_flag != 0;
  if (p_Vid->coding_picture) return p_Vid->coding_picture->idr_flag != 0;
  return p_Vid->coding_order_frame ? p_Vid->coding_order_frame->idr_flag != 0 : 0;
}

// The data-partition map is chosen only for PartitionMode 1 outside IDR pictures. malloc_slice
// gives an IDR picture a single partition, so a map naming partitions 1 or 2 would point past its
// array there.
void set_partition_maps(const InputParams* p_Inp, int idr) {
  syntax_element_partition[0] = syntax_element_partition_zero;
  syntax_element_partition[1] = (p_Inp->PartitionMode == 1 && !idr) ? syntax_element_partition_dp
                                                                    : syntax_element_partition_zero;
}

// The view index of the slice's view (0 when the id is not configured).
int slice_view_index(const Slice* s) {
  // A failed lookup gives a negative index, which becomes 0. Such a slice is therefore treated as
  // one of the base view by the tests on this index.
  const int v = lookup_view_index(s->p_Inp, s->view_id);
  return v < 0 ? 0 : v;
}

int number_of_views(const InputParams* p_Inp) { return p_Inp->NumOfViews; }

// InputParams of the depth component (null without one).
InputParams* depth_inputs(const Slice* s) { return s->is_depth ? s->p_Inp : s->p_Vid->partner_inp; }

// The period is counted in POC units as four intra periods. With IntraPeriod 8 it is 32, so POC 64
// is a refresh point and POC 40 is not. The zero test also prevents a division by zero.
bool frame_poc_is_multiple_of_gvr_period(const Slice* s) {
  const int period = 4 * s->p_Inp->IntraPeriod;
  // Without an intra period only POC 0 counts as a refresh point.
  return period != 0 ? s->frame_poc % period == 0 : s->frame_poc == 0;
}

// The weight 32 is the neutral one for the log denominators of 5 set by alloc_slice_record, since
// 2 to the power 5 is 32. A change to either value needs the other to follow.
void alloc_wp_tables(Slice* s) {
  get_mem3Dshort(&s->wp_weight, NUM_SLICE_LISTS, MAX_WP_REFS, 3);
  get_mem3Dshort(&s->wp_offset, NUM_SLICE_LISTS, MAX_WP_REFS, 3);
  get_mem4Dshort(&s->wbp_weight, NUM_SLICE_LISTS, MAX_WP_REFS, MAX_WP_REFS, 3);
  for (int l = 0; l < NUM_SLICE_LISTS; ++l)
    for (int r = 0; r < MAX_WP_REFS; ++r)
      for (int c = 0; c < 3; ++c) {
        s->wp_weight[l][r][c] = 32;
        for (int r1 = 0; r1 < MAX_WP_REFS; ++r1) s->wbp_weight[l][r][r1][c] = 32;
      }
}

// When none of these keys is set the three tables stay null, and derive_implicit_bipred_weights
// tests for that before it touches them.
bool wp_tables_wanted(const InputParams* p_Inp) {
  return p_Inp->DepthRangeBasedWP || p_Inp->WeightedPrediction || p_Inp->WeightedBiprediction ||
         p_Inp->GenerateMultiplePPS;
}

// Fields the two allocation forms share.
Slice* alloc_slice_record(VideoParams* p_Vid, InputParams* p_Inp) {
  // The record starts zeroed, and release_slice depends on it: a pointer that no later step fills
  // is null and is passed over.
  Slice* s = (Slice*)alloc_zeroed(1, sizeof(Slice), "malloc_slice: currSlice structure");
  s->p_Vid = p_Vid;
  s->p_Inp = p_Inp;
  s->luma_log_weight_denom = 5;
  s->chroma_log_weight_denom = 5;
  const int idr = picture_is_idr(p_Vid);
  // This changes the global partition maps as a side effect, for rate-distortion pass slices as
  // well as for real ones.
  set_partition_maps(p_Inp, idr);
  if (wp_tables_wanted(p_Inp)) alloc_wp_tables(s);
  // The indices start at -1 because 0 is a valid place in a reference list.
  for (int k = 0; k < 2; ++k) s->vsp_ref_idx[k] = s->inter_view_ref_idx[k] = -1;
  return s;
}

// Pairs the null test, the release and the clearing of the pointer. The pointer is taken by
// reference so that the caller's own member becomes null.
template <class P>
void free_array(P& p, void (*release)(P)) {
  if (p) release(p);
  p = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Allocation
// ---------------------------------------------------------------------------

int slice_stream_buffer_size(const VideoParams* p_Vid, const InputParams* p_Inp) {
  // The largest macroblock: PCM samples of every colour plane and 128 bits of header.
  const int64_t w = 128 + 256 * (int64_t)p_Vid->BitDepthY +
                    (p_Inp->SeparateColourPlane ? 0 : 512 * (int64_t)p_Vid->BitDepthC);
  // Rounds the bits up to whole bytes. With 8-bit samples and joint planes the sum is 128 + 2048 +
  // 4096 = 6272 bits, which gives 784 bytes for a macroblock. The chroma term assumes full-size
  // chroma, so smaller formats get more than they need.
  const int64_t mb_bytes = (w + 7) / 8;
  // At least one macroblock is assumed, which keeps the upper bound of the clamp below from
  // falling under its lower bound of 1.
  const int64_t mbs = std::max(p_Vid->FrameSizeInMbs, 1);
  const int64_t whole = mb_bytes * mbs + SLICE_HEADER_RESERVE;
  int64_t size = whole;
  if (p_Inp->SliceMode == 1) {
    // In this mode SliceArgument counts macroblocks. At 784 bytes each, 10 macroblocks need 7840
    // bytes plus the header reserve.
    size = mb_bytes * std::clamp<int64_t>(p_Inp->SliceArgument, 1, mbs) + SLICE_HEADER_RESERVE;
  } else if (p_Inp->SliceMode == 2) {
    // Up to SliceArgument bytes, then the macroblock (or pair) that overflows.
    const int64_t n = std::clamp<int64_t>(p_Inp->SliceArgument, 0, whole);
    // The largest of three bounds wins. With n = 1500 and 784-byte macroblocks, twice n is 3000
    // while n plus a macroblock pair is 3068 before the reserve, so the last bound decides. For
    // large n the doubled value takes over.
    size = std::max({2 * n, (int64_t)764, n + 2 * mb_bytes + SLICE_HEADER_RESERVE});
    // A slice cannot hold more than the whole picture, so the generous bounds above are cut to
    // that size.
    size = std::min(size, whole);
  }
  // The sizes are kept in 64 bits up to this test so that a very large picture is caught here
  // instead of wrapping in the int that is returned.
  if (size > (int64_t)(INT32_MAX / 2)) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "malloc_slice: a slice buffer of %lld bytes is too large.", (long long)size);
    fatal_error(fatal_message_buffer, EXIT_MEMORY_FILE);
  }
  return (int)size;
}

// Extends the shared record with what real coding needs: the workspace of the mode decision, the
// CABAC contexts and the partitions with their bitstreams. It reads nothing from the slice's
// picture values, which copy_picture_values fills later.
Slice* malloc_slice(VideoParams* p_Vid, InputParams* p_Inp) {
  Slice* s = alloc_slice_record(p_Vid, p_Inp);
  s->p_RDO = (RdoWorkspace*)alloc_zeroed(1, sizeof(RdoWorkspace), "malloc_slice: p_RDO");
  // Contexts exist for CABAC only. Otherwise both pointers stay null, and release_slice still
  // hands them to their release functions.
  if (p_Inp->SymbolMode == 1) {
    s->mot_ctx = create_contexts_MotionInfo();
    s->tex_ctx = create_contexts_TextureInfo();
  }
  // Three partitions are made for a partitioned non-IDR slice and one otherwise. Later loops over
  // partArr are bounded by this member, so it must always match the allocated length.
  s->max_part_nr = (p_Inp->PartitionMode && !picture_is_idr(p_Vid)) ? 3 : 1;
  s->partArr = (SliceDataPartition*)alloc_zeroed(s->max_part_nr, sizeof(SliceDataPartition),
                                                 "malloc_slice: partArr");
  // The size is worked out once for the whole slice and given to every partition in full, not
  // divided among them.
  const int size = slice_stream_buffer_size(p_Vid, p_Inp);
  for (int k = 0; k < s->max_part_nr; ++k) {
    SliceDataPartition* dp = &s->partArr[k];
    // The back pointers let a writer that receives just the partition reach its slice, picture and
    // configuration. They are borrowed and are not freed through the partition.
    dp->slice = s;
    dp->p_Vid = p_Vid;
    dp->encenv.p_Vid = p_Vid;
    dp->p_Inp = p_Inp;
    dp->bitstream = (Bitstream*)alloc_zeroed(1, sizeof(Bitstream), "malloc_slice: Bitstream");
    dp->bitstream->streamBuffer = (byte*)alloc_zeroed(size, 1, "malloc_slice: StreamBuffer");
    dp->bitstream->buffer_size = size;
    // Eight free bits mean that the current byte is still empty.
    dp->bitstream->free_bits = 8;
  }
  return s;
}

// A rate-distortion pass gets no partitions, contexts or RDO workspace. release_slice tests for
// those, so it can release this form too.
Slice* alloc_rd_pass_slice(VideoParams* p_Vid, InputParams* p_Inp) {
  return alloc_slice_record(p_Vid, p_Inp);
}

// Sizes come from the slice, so slice_type, the block dimensions and list_capacity must be set
// before this runs. Both init functions therefore call alloc_motion_arrays first.
int64_t init_rd_store(Slice* currSlice, RdStore* store) {
  VideoParams* p_Vid = currSlice->p_Vid;
  int64_t bytes = get_mem3Dpel(&store->recon, 3, 16, 16);
  bytes += alloc_ac_coeff_levels(p_Vid, &store->ac_levels);
  bytes += alloc_dc_coeff_levels(&store->dc_levels);
  // Intra slices get no motion array, and store->mv stays null. The second dimension follows
  // list_capacity, so a reference index at or above it would be outside the array.
  if (!is_intra_type(currSlice->slice_type))
    bytes += get_mem5Dmv(&store->mv, 2, std::max<int>(currSlice->list_capacity, 1),
                         NUM_ME_BLOCK_TYPES, 4, 4);
  // One entry for each 4x4 block of the picture, with a floor of 1 so that a zero dimension never
  // reaches the allocator.
  bytes += get_mem2D(&store->intra_modes, std::max(currSlice->height_blk, 1),
                     std::max(currSlice->width_blk, 1));
  bytes += get_mem3D(&store->refs, 2, 4, 4);
  return bytes;
}

// Accepts a store that was never initialised beyond zeroing, or only partly filled. release_slice
// relies on this when it walks its six stores without knowing which were made.
void free_rd_store(RdStore* store) {
  free_array(store->recon, free_mem3Dpel);
  if (store->ac_levels) free_ac_coeff_levels(store->ac_levels);
  store->ac_levels = nullptr;
  if (store->dc_levels) free_dc_coeff_levels(store->dc_levels);
  store->dc_levels = nullptr;
  free_array(store->mv, free_mem5Dmv);
  free_array(store->intra_modes, free_mem2D);
  free_array(store->refs, free_mem3D);
}

// ---------------------------------------------------------------------------
// List-modification buffers
// ---------------------------------------------------------------------------

void alloc_ref_pic_list_reordering_buffer(Slice* s) {
  if (is_intra_type(s->slice_type)) return;
  // Buffers of an earlier call are dropped first, so the function can be repeated for one slice
  // without leaking. Intra slices have already returned and keep what they had.
  free_ref_pic_list_reordering_buffer(s);
  // One command per active reference and the closing 3, for either list.
  const int n = std::max<int>({s->num_ref_idx_active[0], s->num_ref_idx_active[1], 0}) + 1;
  // With 3 active entries in list 0 and 1 in list 1, n is 4: three commands and the terminator.
  // Both lists use the larger count, and the size is kept for code that fills the arrays.
  s->reorder_buffer_entries = n;
  s->remapping_of_pic_nums_idc_l0 = (int*)alloc_zeroed(
      n, sizeof(int), "alloc_ref_pic_list_reordering_buffer: remapping_of_pic_nums_idc_l0");
  s->abs_diff_pic_num_minus1_l0 = (int*)alloc_zeroed(
      n, sizeof(int), "alloc_ref_pic_list_reordering_buffer: abs_diff_pic_num_minus1_l0");
  s->long_term_pic_idx_l0 = (int*)alloc_zeroed(
      n, sizeof(int), "alloc_ref_pic_list_reordering_buffer: long_term_pic_idx_l0");
  // Other slice types leave the list-1 arrays null, because the call at the top has just cleared
  // them.
  if (s->slice_type == B_SLICE) {
    s->remapping_of_pic_nums_idc_l1 = (int*)alloc_zeroed(
        n, sizeof(int), "alloc_ref_pic_list_reordering_buffer: remapping_of_pic_nums_idc_l1");
    s->abs_diff_pic_num_minus1_l1 = (int*)alloc_zeroed(
        n, sizeof(int), "alloc_ref_pic_list_reordering_buffer: abs_diff_pic_num_minus1_l1");
    s->long_term_pic_idx_l1 = (int*)alloc_zeroed(
        n, sizeof(int), "alloc_ref_pic_list_reordering_buffer: long_term_pic_idx_l1");
  }
}

void free_ref_pic_list_reordering_buffer(Slice* s) {
  // Taking the addresses of the members lets one loop free and clear the six arrays, so the record
  // holds no stale pointers when they are allocated again.
  int** arrays[6] = {&s->remapping_of_pic_nums_idc_l0, &s->abs_diff_pic_num_minus1_l0,
                     &s->long_term_pic_idx_l0,         &s->remapping_of_pic_nums_idc_l1,
                     &s->abs_diff_pic_num_minus1_l1,   &s->long_term_pic_idx_l1};
  for (int** a : arrays) {
    free(*a);
    *a = nullptr;
  }
  s->reorder_buffer_entries = 0;
}

// Unlike the temporal commands, these arrays have the fixed length MAX_VIEW_REORDER_COMMANDS and
// are made for both lists whatever the slice type. Whoever fills them has to stay below that
// length.
void alloc_inter_view_reordering_buffer(Slice* s) {
  free_inter_view_reordering_buffer(s);
  s->reordering_of_interview_num_idc[0] = (int*)alloc_zeroed(
      MAX_VIEW_REORDER_COMMANDS, sizeof(int),
      "alloc_ref_pic_list_reordering_buffer:reordering_of_interview_num_idc[LIST_0]");
  s->abs_diff_view_idx_minus1[0] =
      (int*)alloc_zeroed(MAX_VIEW_REORDER_COMMANDS, sizeof(int),
                         "alloc_ref_pic_list_reordering_buffer:abs_diff_view_idx_minus1[LIST_0] ");
  s->reordering_of_interview_num_idc[1] = (int*)alloc_zeroed(
      MAX_VIEW_REORDER_COMMANDS, sizeof(int),
      "alloc_ref_pic_list_reordering_buffer:reordering_of_interview_num_idc[LIST_1]");
  s->abs_diff_view_idx_minus1[1] =
      (int*)alloc_zeroed(MAX_VIEW_REORDER_COMMANDS, sizeof(int),
                         "alloc_ref_pic_list_reordering_buffer: abs_diff_view_idx_minus1[LIST_1]");
  // Both flags start at 0, so freshly allocated commands are not taken as present until a later
  // step sets them.
  s->inter_view_reordering_flag[0] = s->inter_view_reordering_flag[1] = 0;
}

// Null members are harmless here, which lets the allocator call this first and release_slice call
// it for slices that never had inter-view commands.
void free_inter_view_reordering_buffer(Slice* s) {
  for (int k = 0; k < 2; ++k) {
    free(s->reordering_of_interview_num_idc[k]);
    free(s->abs_diff_view_idx_minus1[k]);
    s->reordering_of_interview_num_idc[k] = s->abs_diff_view_idx_minus1[k] = nullptr;
  }
}

// Follows the same release-then-allocate pattern as the inter-view buffers, with the same fixed
// length, but has no flags to reset.
void alloc_vsp_reordering_buffer(Slice* s) {
  free_vsp_reordering_buffer(s);
  s->reordering_of_vsp_num_idc[0] =
      (int*)alloc_zeroed(MAX_VIEW_REORDER_COMMANDS, sizeof(int),
                         "alloc_ref_pic_list_reordering_buffer:reordering_of_vsp_num_idc[LIST_0]");
  s->vsp_reorder_ref_idx[0] =
      (int*)alloc_zeroed(MAX_VIEW_REORDER_COMMANDS, sizeof(int),
                         "alloc_ref_pic_list_reordering_buffer:vsp_ref_idx[LIST_0]");
  s->reordering_of_vsp_num_idc[1] =
      (int*)alloc_zeroed(MAX_VIEW_REORDER_COMMANDS, sizeof(int),
                         "alloc_ref_pic_list_reordering_buffer:reordering_of_vsp_num_idc[LIST_1]");
  s->vsp_reorder_ref_idx[1] =
      (int*)alloc_zeroed(MAX_VIEW_REORDER_COMMANDS, sizeof(int),
                         "alloc_ref_pic_list_reordering_buffer: vsp_ref_idx[LIST_1]");
}

// Clearing the members makes repeated calls harmless, as the allocator above needs on its first
// use.
void free_vsp_reordering_buffer(Slice* s) {
  for (int k = 0; k < 2; ++k) {
    free(s->reordering_of_vsp_num_idc[k]);
    free(s->vsp_reorder_ref_idx[k]);
    s->reordering_of_vsp_num_idc[k] = s->vsp_reorder_ref_idx[k] = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Installers
// ---------------------------------------------------------------------------

void install_residual_coders(Slice* s) {
  // The test for joint 4:4:4 comes first, so it outranks the SP type for luma. Chroma below is
  // chosen by slice type alone. The members joint_444 and slice_type must have been copied from
  // the picture already.
  if (s->joint_444)
    s->code_mb_luma_residual_fn = code_mb_residual_444;
  else if (s->slice_type == SP_SLICE)
    s->code_mb_luma_residual_fn = code_mb_luma_residual_sp;
  else
    s->code_mb_luma_residual_fn = code_mb_luma_residual;
  s->code_inter_block8x8_residual_fn =
      s->joint_444 ? code_inter_block8x8_residual_444 : code_inter_block8x8_residual;
  if (s->slice_type == SP_SLICE)
    s->code_mb_chroma_residual_fn = code_mb_chroma_residual_sp;
  else if (s->slice_type == SI_SLICE)
    s->code_mb_chroma_residual_fn = code_mb_chroma_residual_si;
  else
    s->code_mb_chroma_residual_fn = code_mb_chroma_residual;
}

// Has to run before build_reference_lists, which calls the build_ref_lists member installed here.
// It reads the slice type, the view id and the active PPS, and a missing PPS means no weighting.
void set_slice_type_functions(Slice* s) {
  const PicParamSet* pps = s->active_pps;
  switch (s->slice_type) {
    case P_SLICE:
    case SP_SLICE:
      s->weighted_prediction_flag = pps ? pps->weighted_pred_flag : 0;
      s->set_modes_and_refs = set_modes_and_refs_for_blocks_p;
      s->apply_best_partition8x8 = apply_best_partition8x8_p;
      s->build_ref_lists = init_lists_p;
      s->partition8x8_decision = choose_partition8x8_modes_p;
      break;
    case B_SLICE: {
      // For B slices this member carries weighted_bipred_idc, so it can be 2 as well as 0 or 1 and
      // must not be read as a plain flag.
      s->weighted_prediction_flag = pps ? pps->weighted_bipred_idc : 0;
      s->set_modes_and_refs = set_modes_and_refs_for_blocks_b;
      s->apply_best_partition8x8 = apply_best_partition8x8_b;
      // A non-base view whose base picture of the instant is P or I lists like P.
      const CodingOrderFrame* cof = s->p_Vid->coding_order_frame;
      // For example, a B slice of view 1 whose base picture is a P picture gets init_lists_p,
      // although its modes and partition functions stay those of B slices. A single view or a
      // missing coding-order entry keeps the B lists.
      const bool p_lists = number_of_views(s->p_Inp) > 1 && slice_view_index(s) > 0 && cof &&
                           (cof->base_slice_type == P_SLICE || cof->base_slice_type == I_SLICE);
      s->build_ref_lists = p_lists ? init_lists_p : init_lists_b;
      s->partition8x8_decision = choose_partition8x8_modes_b;
      break;
    }
    default:
      s->set_modes_and_refs = set_modes_and_refs_for_blocks_i;
      s->apply_best_partition8x8 = nullptr;
      s->build_ref_lists = init_lists_i;
      s->partition8x8_decision = nullptr;
      break;
  }
}

// The reference index writers depend on the list lengths, so this has to follow every step that
// cuts or modifies the lists.
void set_cavlc_writers(Slice* s, const int8_t* list_sizes) {
  const int type = s->slice_type;
  const bool intra = is_intra_type(type);
  const bool b = type == B_SLICE;
  s->write_mb_type = writeUeMb_CAVLC<Macroblock, SliceDataPartition>;
  // Members set to null mark syntax elements with no CAVLC writer in this table; callers have to
  // avoid them. The two PSIP members get a function of their own instead of null.
  s->write_skip_flag = nullptr;
  s->write_vsp_flag = nullptr;
  s->write_vsp_direct_flag = nullptr;
  s->write_ivmp_flag = nullptr;
  s->write_depth_intra_skip_flag = nullptr;
  s->write_psip_flag = unsupported_psip_flag_CAVLC<Macroblock, SliceDataPartition>;
  s->write_psip_value = unsupported_psip_value_CAVLC<Macroblock, SliceDataPartition>;
  s->write_intra_pred_mode = writeIntraNxNPredMode_CAVLC<SliceDataPartition>;
  s->write_sub_mb_type = writeUe_CAVLC<SliceDataPartition>;
  for (int i = 0; i < NUM_SLICE_LISTS; ++i) {
    const int n = list_sizes[i];
    // The index code depends on the range. One entry needs no bits, two entries need one inverted
    // bit (index 0 is written as 1), and three or more use an Exp-Golomb code. An empty list gets
    // no writer at all.
    s->write_ref_idx[i] = n <= 0   ? nullptr
                          : n == 1 ? skip_syntax_element<SliceDataPartition>
                          : n == 2 ? writeInvertedFlag_CAVLC<SliceDataPartition>
                                   : writeUe_CAVLC<SliceDataPartition>;
  }
  // In this table SI counts as intra together with I, so neither type has motion writers. The
  // CABAC table draws that line differently.
  s->write_motion_info = intra ? nullptr : b ? write_motion_info_b : write_motion_info_p;
  s->emit_mb_syntax = intra ? emit_mb_syntax_intra : b ? emit_mb_syntax_b : emit_mb_syntax_p;
  s->write_mvd = writeSeMb_CAVLC<Macroblock, SliceDataPartition>;
  s->write_cbp = writeCodedBlockPattern_CAVLC<Macroblock, SliceDataPartition>;
  s->write_delta_qp = writeSeMb_CAVLC<Macroblock, SliceDataPartition>;
  s->write_chroma_intra_pred_mode = writeUeMb_CAVLC<Macroblock, SliceDataPartition>;
  s->write_field_flag = writeMbFlag_CAVLC<Macroblock, SliceDataPartition>;
  s->write_transform_size_flag = writeMbFlag_CAVLC<Macroblock, SliceDataPartition>;
  s->put_mb_luma_levels = put_mb_luma_levels_cavlc;
  // The 4:4:4 choice looks at the colour format alone, so it also applies when the colour planes
  // are coded separately.
  s->write_coeff_4x4_cavlc =
      s->p_Vid->colour_format == YUV444 ? writeCoeff4x4_CAVLC_yuv444 : writeCoeff4x4_CAVLC;
  s->write_coded_block_flag = nullptr;
  s->write_run_level_cabac = nullptr;
  s->get_block8x8_partition_info = intra ? get_block8x8_partition_info_i
                                   : b   ? get_block8x8_partition_info_b
                                         : get_block8x8_partition_info_p;
  s->link_partition8x8_mvs = intra ? nullptr
                             : b   ? link_partition8x8_mvs_b
                                   : link_partition8x8_mvs_p;
}

// Fills the same members as set_cavlc_writers, so the two tables have to be kept in step: a member
// left out of one would keep its old value. The list lengths must be final here as well.
void set_cabac_writers(Slice* s, const int8_t* list_sizes) {
  const int type = s->slice_type;
  const bool i_type = type == I_SLICE;  // SI slices take the P column
  const bool b = type == B_SLICE;
  s->write_mb_type = i_type ? writeMbType_I_CABAC : b ? writeMbType_B_CABAC : writeMbType_P_CABAC;
  s->write_skip_flag = i_type ? nullptr : b ? writeSkipFlag_B_CABAC : writeSkipFlag_P_CABAC;
  s->write_vsp_flag = i_type ? nullptr : b ? writeVspSkipFlag_B_CABAC : writeVspFlag_P_CABAC;
  s->write_vsp_direct_flag = b ? writeVspDirectFlag_B_CABAC : nullptr;
  s->write_ivmp_flag = i_type ? nullptr : writeIvmpFlag_CABAC;
  s->write_depth_intra_skip_flag = writeDepthIntraSkipFlag_CABAC;
  s->write_psip_flag = writePsipFlag_CABAC;
  s->write_psip_value = writePsipValue_CABAC;
  s->write_intra_pred_mode = writeIntraNxNPredMode_CABAC;
  s->write_sub_mb_type = b ? writeSubMbType_B_CABAC : writeSubMbType_P_CABAC;
  for (int i = 0; i < NUM_SLICE_LISTS; ++i) {
    const int n = list_sizes[i];
    // CABAC has no special form for two entries; a list of two already uses the ordinary index
    // writer. A single entry is still skipped because its index can only be 0.
    s->write_ref_idx[i] = (i_type || n <= 0) ? nullptr
                          : n == 1           ? skip_syntax_element<SliceDataPartition>
                          : b                ? writeRefIdx_B_CABAC
                                             : writeRefIdx_P_CABAC;
  }
  s->write_motion_info = i_type ? nullptr : b ? write_motion_info_b : write_motion_info_p;
  s->emit_mb_syntax = i_type ? emit_mb_syntax_intra : b ? emit_mb_syntax_b : emit_mb_syntax_p;
  s->write_mvd = writeMvDifference_CABAC;
  s->write_cbp = writeCodedBlockPattern_CABAC;
  s->write_delta_qp = writeDeltaQp_CABAC;
  s->write_chroma_intra_pred_mode = writeChromaIntraPredMode_CABAC;
  s->write_field_flag = writeFieldDecodingFlag_CABAC;
  s->write_transform_size_flag = writeTransformSize8x8Flag_CABAC;
  s->put_mb_luma_levels = put_mb_luma_levels_cabac;
  // The counterpart of the nulls in the CAVLC table: here the coefficient path goes through the
  // coded block flag and run-level writers instead.
  s->write_coeff_4x4_cavlc = nullptr;
  s->write_coded_block_flag =
      s->p_Vid->colour_format == YUV444 ? writeCodedBlockFlag444_CABAC : writeCodedBlockFlag_CABAC;
  s->write_run_level_cabac = writeCoeffRunLevel_CABAC;
  s->get_block8x8_partition_info = i_type ? get_block8x8_partition_info_i
                                   : b    ? get_block8x8_partition_info_b
                                          : get_block8x8_partition_info_p;
  s->link_partition8x8_mvs = i_type ? nullptr
                             : b    ? link_partition8x8_mvs_b
                                    : link_partition8x8_mvs_p;
  memset(s->cabac_levels, 0, sizeof(s->cabac_levels));
  s->cabac_level_count = 0;
  s->cabac_level_pos = 0;
}

// Runs late in init_slice because it reads depth_based_mvp_flag after that flag may have been
// cleared, along with the slice type and the MBAFF flag. It chooses functions only and allocates
// nothing.
void install_slice_coder_members(Slice* s) {
  VideoParams* p_Vid = s->p_Vid;
  InputParams* p_Inp = s->p_Inp;
  const bool mbaff = s->mb_aff_frame_flag != 0;
  s->slice_end_hook = slice_end_stub;
  // B slices, P and SP slices, and the remaining intra types each get their own form, so callers
  // need no test of the slice type.
  s->store_mb_motion = s->slice_type == B_SLICE ? store_mb_motion_b
                       : (s->slice_type == P_SLICE || s->slice_type == SP_SLICE)
                           ? store_mb_motion_p
                           : store_mb_motion_none;
  s->gather_intra4x4_neighbours_fn =
      mbaff ? gather_intra4x4_neighbours_mbaff : gather_intra4x4_neighbours;
  s->gather_intra8x8_neighbours_fn =
      mbaff ? gather_intra8x8_neighbours_mbaff : gather_intra8x8_neighbours;
  s->gather_intra16x16_neighbours_fn =
      mbaff ? gather_intra16x16_neighbours_mbaff : gather_intra16x16_neighbours;
  s->decide_chroma_intra_mode_fast_fn =
      mbaff ? decide_chroma_intra_mode_fast_mbaff : decide_chroma_intra_mode_fast;
  s->predict_chroma_intra_modes_fn =
      mbaff ? predict_chroma_intra_modes_mbaff : predict_chroma_intra_modes;
  // The order of the tests sets the priority. Temporal direct wins over everything, and MBAFF wins
  // over the depth-based form, so that form is reached only for spatial direct outside MBAFF
  // frames.
  if (!s->direct_spatial_mv_pred_flag)
    s->derive_direct_mvs = derive_temporal_direct_mvs;
  else if (mbaff)
    s->derive_direct_mvs = derive_spatial_direct_mvs_mbaff;
  else if (s->depth_based_mvp_flag)
    s->derive_direct_mvs = derive_spatial_direct_mvs_depth;
  else
    s->derive_direct_mvs = derive_spatial_direct_mvs;
  // The trial writes of the rate-distortion form need the coding snapshots,
  // which RDOptimization 0 does not keep.
  s->intra16x16_mb_decision = p_Vid->colour_format == YUV444 ? code_intra16x16_mb_444
                              : p_Inp->I16RDOpt && p_Inp->RDOptimization ? code_intra16x16_mb_rd
                                                                         : code_intra16x16_mb;
  // The reduced forms when the depth picture size differs from the texture's.
  const VideoParams* texture = s->is_depth ? p_Vid->partner_vid : p_Vid;
  // The pair is always arranged as texture and depth, whichever of them this slice belongs to, so
  // both components reach the same answer.
  const VideoParams* depth = s->is_depth ? p_Vid : p_Vid->partner_vid;
  const bool reduced =
      texture && depth && (texture->width != depth->width || texture->height != depth->height);
  // Both components must exist for the reduced forms. A 1024x768 texture with 512x384 depth
  // selects them, while equal sizes or a missing partner select the full forms.
  s->check_ivmp_candidate_fn =
      reduced ? standin_check_ivmp_candidate_reduced : standin_check_ivmp_candidate;
  s->copy_ivmp_motion_fn = reduced ? standin_copy_ivmp_motion_reduced : standin_copy_ivmp_motion;
}

// ---------------------------------------------------------------------------
// Pieces of the set-up
// ---------------------------------------------------------------------------

namespace {

// NAL header values of the picture with several views.
void set_picture_nal_header_values(Slice* s) {
  // Writes into the picture-level record, not the slice, so the values hold for whatever is
  // written next from p_Vid. Slot 1 serves structure 2, and slot 0 serves frames and structure 1.
  VideoParams* p_Vid = s->p_Vid;
  const CodingOrderFrame* cof = p_Vid->coding_order_frame;
  const int field = p_Vid->structure == 2 ? 1 : 0;
  if (field)
    p_Vid->anchor_pic_flag[1] = 0;
  else
    p_Vid->anchor_pic_flag[0] = cof ? cof->anchor_pic_flag : 0;
  p_Vid->non_idr_flag[field] = !picture_is_idr(p_Vid);
  // The base view gets priority 0 and other views get 1. The index needs view_id in the slice, so
  // copy_picture_values has to come first.
  p_Vid->priority_id = slice_view_index(s) != 0 ? 1 : 0;
  p_Vid->inter_view_flag[0] = p_Vid->inter_view_flag[1] = cof ? cof->inter_view_flag : 0;
}

// The values copied from the picture.
void copy_picture_values(Slice* s, int start_mb_nr) {
  // The first step after allocation in both init functions. Later steps read these copies, so a
  // change to p_Vid after this point does not reach the slice by itself.
  VideoParams* p_Vid = s->p_Vid;
  InputParams* p_Inp = s->p_Inp;
  const CodingOrderFrame* cof = p_Vid->coding_order_frame;
  s->active_sps = p_Vid->active_sps;
  s->active_pps = p_Vid->active_pps;
  s->active_dps = p_Vid->active_dps;
  s->p_Dpb = p_Vid->p_Dpb;
  // The coding-order entry decides the quantiser when there is one; the value in p_Vid is the
  // fallback.
  s->qp = cof ? cof->qp : p_Vid->qp;
  s->slice_type = p_Vid->slice_type;
  // A switching picture tells the decoder to reach its levels in the QS domain.
  s->sp_for_switch_flag = s->slice_type == SP_SLICE && p_Vid->sp_switching_picture;
  s->frame_num = (int32_t)p_Vid->frame_num;
  // The stored value is the logarithm less 4: a value of 4 gives 1 << 8 = 256 frame numbers.
  s->max_frame_num = (int32_t)(1u << (p_Vid->log2_max_frame_num_minus4 + 4));
  s->frame_poc = p_Vid->framepoc;
  s->ThisPOC = p_Vid->ThisPOC;
  s->slice_nr = p_Vid->current_slice_nr;
  s->colour_plane_id = p_Vid->colour_plane_id;
  s->joint_444 = p_Vid->colour_format == YUV444 && !p_Inp->SeparateColourPlane;
  s->disable_thresholding = p_Inp->DisableThresholding;
  s->transform_8x8_mode = p_Inp->Transform8x8Mode;
  s->use_rdo_quant = p_Inp->UseRDOQuant;
  s->rdoq_qp_num = p_Inp->RDOQ_QP_Num;
  const PicParamSet* pps = s->active_pps;
  // The PPS stores the count less one. These counts are provisional: they limit list building, and
  // init_slice later replaces them with the lengths the lists really have.
  s->num_ref_idx_active[0] = (int8_t)(pps ? pps->num_ref_idx_l0_active_minus1 + 1 : 1);
  s->num_ref_idx_active[1] = (int8_t)(pps ? pps->num_ref_idx_l1_active_minus1 + 1 : 1);
  s->is_depth = p_Vid->is_depth;
  s->view_id = p_Vid->view_id;
  s->vsp_available = 0;
  for (int k = 0; k < 2; ++k) s->vsp_ref_idx[k] = s->inter_view_ref_idx[k] = -1;
  s->depth_based_mvp_flag = p_Vid->depth_based_mvp_flag;
  // This tool, PSIP below and the depth-range weighting at the end need both the configuration key
  // and a depth slice, so texture slices always get 0.
  s->depth_intra_skip_enabled = s->is_depth && p_Inp->DISP;
  s->psip_enabled = s->is_depth && p_Inp->PSIP;
  // Picture sizes in 4x4 blocks, so a width of 1024 gives 256. The direct-mode arrays and the
  // stores are sized from these.
  s->width_blk = p_Vid->width / 4;
  s->height_blk = p_Vid->height / 4;
  s->structure = p_Vid->structure;
  s->mb_aff_frame_flag = p_Vid->mb_aff_frame_flag;
  s->start_mb_nr = start_mb_nr;
  s->num_mb = 0;
  s->symbol_mode = (uint8_t)p_Inp->SymbolMode;
  s->partition_mode = (int16_t)p_Inp->PartitionMode;
  s->idr_flag = (int16_t)picture_is_idr(p_Vid);
  s->frame_no = p_Vid->frame_no;
  s->pic_size_in_mbs = p_Vid->PicSizeInMbs;
  s->num_blk8x8_uv = p_Vid->chroma_blocks8x8;
  s->nal_reference_idc = p_Vid->nal_reference_idc;
  s->bitdepth_luma = (int16_t)p_Vid->BitDepthY;
  s->bitdepth_chroma = (int16_t)p_Vid->BitDepthC;
  s->direct_spatial_mv_pred_flag = (int8_t)p_Vid->direct_mode_type;
  // Non-reference pictures left unfiltered (SkipDeBlockNonRef) tell decoders so.
  s->disable_deblocking_filter_idc =
      p_Vid->rd_pass_deblocking_off || (p_Inp->SkipDeBlockNonRef && s->nal_reference_idc == 0)
          ? 1
          : p_Vid->disable_deblocking_filter_idc;
  s->slice_alpha_c0_offset = p_Vid->alpha_c0_offset;
  s->slice_beta_offset = p_Vid->beta_offset;
  s->depth_range_based_wp = s->is_depth && p_Inp->DepthRangeBasedWP;
}

// List-0 size of redundant coding.
void limit_for_redundant_pictures(Slice* s) {
  VideoParams* p_Vid = s->p_Vid;
  if (!s->p_Inp->UseRedundantPicture) return;
  if (p_Vid->redundant_coding)
    s->num_ref_idx_active[0] = 1;
  else
    s->num_ref_idx_active[0] =
        (int8_t)std::clamp(std::min(s->p_Inp->NumRefPrimary, p_Vid->frame_counter), 0, 127);
}

// Every partition starts empty.
void reset_partition_bitstreams(Slice* s) {
  // Rewinds the write position but leaves the buffer contents, since writing starts again at byte
  // 0. The loop also tests partArr, so a slice without partitions is passed over.
  for (int k = 0; k < s->max_part_nr && s->partArr; ++k) {
    Bitstream* bs = s->partArr[k].bitstream;
    bs->free_bits = 8;
    bs->byte_pos = 0;
    bs->current_byte = 0;
  }
}

// List size limits of the configuration; the direct-mode arrays of B slices.
void apply_list_limits(Slice* s) {
  InputParams* p_Inp = s->p_Inp;
  // A frame supplies two fields, so limits given in frames are doubled for field pictures.
  const int field_factor = s->structure != 0 ? 2 : 1;
  auto limit = [&](int list, int refs) {
    // A limit of 0 means no limit. With PList0References 2 and 6 active entries, a field slice is
    // cut to min(6, 4) = 4 and a frame slice to 2. Limits never lengthen a list.
    if (refs)
      s->num_ref_idx_active[list] =
          (int8_t)std::min<int>(s->num_ref_idx_active[list], refs * field_factor);
  };
  if (s->slice_type == P_SLICE || s->slice_type == SP_SLICE) {
    limit(0, p_Inp->PList0References);
  } else if (s->slice_type == B_SLICE) {
    limit(0, p_Inp->BList0References);
    limit(1, p_Inp->BList1References);
    // These two arrays hold direct-mode data for each 4x4 block and exist for B slices only.
    // release_slice frees them.
    get_mem3Dint8(&s->direct_ref_idx, std::max(s->height_blk, 1), std::max(s->width_blk, 1), 2);
    get_mem2Dint8(&s->direct_pdir, std::max(s->height_blk, 1), std::max(s->width_blk, 1));
  }
}

// The reference lists of the current view, and the inter-view ones.
void build_reference_lists(Slice* s) {
  // Order matters: the DPB's reference lists are refreshed before picture numbers are derived, and
  // the list builder comes after both. It calls the function installed by
  // set_slice_type_functions.
  DecodedPictureBuffer* p_Dpb = s->p_Dpb;
  if (p_Dpb) {
    update_short_term_ref_list(p_Dpb);
    update_long_term_ref_list(p_Dpb);
    check_reference_frame_count(p_Dpb);
  }
  update_pic_nums(s);
  s->build_ref_lists(s);
  // Inter-view entries are added after the temporal ones and only outside the base view, so they
  // extend a list that is already built.
  if (number_of_views(s->p_Inp) > 1 && slice_view_index(s) > 0) fill_inter_view_lists(s);
}

bool anchor_or_key_picture(const Slice* s) {
  const CodingOrderFrame* cof = s->p_Vid->coding_order_frame;
  if (!cof) return false;
  // Temporal level 0 counts as a key picture only with hierarchical coding; otherwise just the
  // anchor flag decides.
  return cof->anchor_pic_flag || (s->p_Inp->HierarchicalCoding && cof->temporal_id == 0);
}

// Compares the number of reference frames held with the SPS limit. Without a DPB or an SPS the
// answer is false, so the planners that depend on it do nothing.
bool buffer_full_of_short_term_frames(const Slice* s) {
  const DecodedPictureBuffer* p_Dpb = s->p_Dpb;
  return p_Dpb && s->active_sps && p_Dpb->ref_frames_in_buffer == s->active_sps->num_ref_frames;
}

// Rules 2 and 3 of the marking plans; without the PocMemoryManagement 3 case
// for the rd passes.
void plan_marking_by_keys(Slice* s, bool rd_pass) {
  VideoParams* p_Vid = s->p_Vid;
  InputParams* p_Inp = s->p_Inp;
  const unsigned frame_num = (unsigned)s->frame_num;
  // This rule outranks the PocMemoryManagement modes and ends the planning for the first frame,
  // before the test for reference pictures.
  if (p_Inp->SetFirstAsLongTerm && p_Vid->frame_counter == 0) {
    standin_mark_first_as_long_term(p_Vid, 0);
    return;
  }
  // A non-reference picture has no reference marking to plan.
  if (!s->nal_reference_idc) return;
  if (p_Inp->PocMemoryManagement == 1) {
    if (s->structure == 0) {
      // Nothing is planned while the buffer still has room; the POC-based choice is needed only
      // once another reference would go over the limit.
      if (buffer_full_of_short_term_frames(s))
        standin_poc_based_ref_management(s->p_Dpb, frame_num);
    } else if ((s->structure == 1 && buffer_full_of_short_term_frames(s)) || s->structure == 2) {
      // Fields are numbered as twice the frame number plus one, so frame_num 5 becomes 11. A slice
      // with structure 1 waits until the buffer is full, while one with structure 2 is planned
      // without that test.
      standin_poc_based_ref_management_field_pic(s->p_Dpb, 2 * frame_num + 1);
    }
  } else if (p_Inp->PocMemoryManagement == 2) {
    if (s->structure == 0) standin_level_based_ref_management(p_Vid, frame_num);
  } else if (p_Inp->PocMemoryManagement == 3 && !rd_pass) {
    if (s->structure == 0 && p_Inp->HierarchicalCoding == 3 && !p_Vid->intra_period_beyond_window)
      standin_level_limit_ref_management(s->p_Dpb, frame_num);
  }
}

// Explicit reference marking of the picture.
void plan_reference_marking(Slice* s) {
  InputParams* p_Inp = s->p_Inp;
  // Anchor and key frames of a multi-view stream are tried first. When the conditions below refuse
  // them, control falls through to the key-based rules.
  if (number_of_views(p_Inp) > 1 && s->structure == 0 && anchor_or_key_picture(s)) {
    // Without gradual view refresh, in the base view or with PocMemoryManagement 2, the anchor
    // rule applies. Otherwise it is held back at the refresh points found by
    // frame_poc_is_multiple_of_gvr_period.
    const bool allowed = p_Inp->PocMemoryManagement == 2 || p_Inp->GradualViewRefresh == 0 ||
                         slice_view_index(s) == 0 || !frame_poc_is_multiple_of_gvr_period(s);
    if (allowed) {
      standin_mvc_anchor_based_ref_management_frame_pic(s->p_Dpb, s, (unsigned)s->frame_num);
      return;
    }
  }
  plan_marking_by_keys(s, false);
}

void plan_reference_marking_rd_pass(Slice* s) {
  // With several views this form always returns here and never reaches the PocMemoryManagement
  // rules. It also leaves out the gradual-refresh exception that plan_reference_marking makes.
  if (number_of_views(s->p_Inp) > 1) {
    if (s->structure == 0 && anchor_or_key_picture(s))
      standin_mvc_anchor_based_ref_management_frame_pic(s->p_Dpb, s, (unsigned)s->frame_num);
    else if (s->nal_reference_idc && s->structure == 0 && buffer_full_of_short_term_frames(s))
      standin_poc_based_ref_management(s->p_Dpb, (unsigned)s->frame_num);
    return;
  }
  plan_marking_by_keys(s, true);
}

// Gradual view refresh keeps one list-0 entry at refresh points.
void cut_lists_for_gradual_view_refresh(Slice* s) {
  if (!s->p_Inp->GradualViewRefresh) return;
  const CodingOrderFrame* cof = s->p_Vid->coding_order_frame;
  if (!cof) return;
  if (cof->anchor_pic_flag || (s->p_Inp->HierarchicalCoding && cof->temporal_id == 0)) {
    // The active count and the list length are cut together because later steps read either of
    // them. An empty list stays empty, and list 1 is left as it is.
    s->num_ref_idx_active[0] = std::min<int8_t>(s->num_ref_idx_active[0], 1);
    s->listXsize[0] = std::min<int8_t>(s->listXsize[0], 1);
  }
}

// One view: the redundant picture's command, or the list modification.
void modify_single_view_lists(Slice* s) {
  VideoParams* p_Vid = s->p_Vid;
  InputParams* p_Inp = s->p_Inp;
  // A redundant picture refers to one chosen earlier picture, so its single command is written
  // directly and the ordinary reordering is skipped by the return below.
  if (p_Inp->UseRedundantPicture && p_Vid->redundant_coding && !is_intra_type(s->slice_type)) {
    alloc_ref_pic_list_reordering_buffer(s);
    s->ref_pic_list_reordering_flag_l0 = 1;
    s->remapping_of_pic_nums_idc_l0[0] = 0;
    // Command 0 subtracts from the current picture number, and the syntax carries the difference
    // less one. A distance of 3 is stored as 2, and a distance of 0 is raised to the smallest
    // difference the syntax can carry.
    s->abs_diff_pic_num_minus1_l0[0] = std::max(p_Vid->redundant_ref_distance - 1, 0);
    s->long_term_pic_idx_l0[0] = 0;
    // The value 3 ends the command list. modify_ref_pic_list then applies the commands to list 0,
    // so the list in use matches what the header will say.
    s->remapping_of_pic_nums_idc_l0[1] = 3;
    modify_ref_pic_list(s, 0);
    return;
  }
  const bool wp_pass = p_Inp->WPMCPrecision && p_Vid->pWPX && p_Vid->pWPX->current_pass &&
                       *p_Vid->pWPX->current_pass != 9;
  // Only P and B slices can take the weighted-prediction reordering, and only when a pass is known
  // and is not 9. SP slices and the remaining cases use reorder_p_list.
  if ((s->slice_type == P_SLICE || s->slice_type == B_SLICE) && wp_pass)
    standin_reorder_lists_for_wp(s);
  else
    reorder_p_list(s);
}

// The rd passes with several views: the lists as they are, as commands.
void describe_view_lists_for_rd_pass(Slice* s) {
  if (is_intra_type(s->slice_type)) return;
  // Writes commands that reproduce the present order instead of changing it, so the lists must be
  // in their final order already. Empty lists get no commands, and list 1 is looked at for B
  // slices only.
  alloc_ref_pic_list_reordering_buffer(s);
  if (s->listXsize[0] > 0)
    encode_current_list_order(s, s->remapping_of_pic_nums_idc_l0, s->abs_diff_pic_num_minus1_l0,
                              0);
  if (s->slice_type == B_SLICE && s->listXsize[1] > 0)
    encode_current_list_order(s, s->remapping_of_pic_nums_idc_l1, s->abs_diff_pic_num_minus1_l1,
                              1);
}

// The reference pictures use the planes of the colour plane in coding.
void select_reference_planes(Slice* s) {
  // MBAFF frames carry field lists beyond the first two, so those are walked too.
  const int lists = s->mb_aff_frame_flag ? NUM_SLICE_LISTS : 2;
  const int plane = std::clamp<int>(s->colour_plane_id, 0, 2);
  for (int l = 0; l < lists; ++l) {
    if (!s->listX[l]) continue;
    for (int j = 0; j < s->listXsize[l] && j < MAX_SLICE_LIST_ENTRIES; ++j) {
      StorablePicture* pic = s->listX[l][j];
      if (!pic) continue;
      // The active plane is stored in the shared picture, not in the slice, so coding another
      // colour plane has to run this again. A picture without that plane keeps its present choice.
      if (pic->img_planes[plane]) pic->active_plane = pic->img_planes[plane];
      if (pic->subpel_planes[plane]) pic->active_subpel_planes = pic->subpel_planes[plane];
    }
  }
}

// Implicit bi-prediction weights of every list-0/list-1 pair from the
// order counts; every list weight 32 and offset 0.
void derive_implicit_bipred_weights(Slice* s) {
  // Returns without the weight tables, which exist only when wp_tables_wanted said so at
  // allocation.
  if (!s->wp_weight || !s->wp_offset || !s->wbp_weight) return;
  for (int l = 0; l < 2; ++l)
    for (int r = 0; r < MAX_WP_REFS; ++r)
      for (int c = 0; c < 3; ++c) {
        s->wp_weight[l][r][c] = 32;
        s->wp_offset[l][r][c] = 0;
      }
  if (!s->listX[0] || !s->listX[1]) return;
  // List lengths can exceed the tables, so both counts are cut to MAX_WP_REFS. Pairs beyond that
  // get no entry here.
  const int n0 = std::min<int>(s->listXsize[0], MAX_WP_REFS);
  const int n1 = std::min<int>(s->listXsize[1], MAX_WP_REFS);
  for (int i = 0; i < n0; ++i)
    for (int j = 0; j < n1; ++j) {
      const StorablePicture* p0 = s->listX[0][i];
      const StorablePicture* p1 = s->listX[1][j];
      // Equal weights are the fallback when either reference is missing. They amount to a plain
      // average.
      int w0 = 32, w1 = 32;
      // Weights follow the distance in order count. Under the H.264 implicit rule, a picture at 4
      // between references at 0 and 16 gets 48 for the nearer and 16 for the farther one. A
      // long-term reference in the pair is reported to the function as well.
      if (p0 && p1)
        implicit_bipred_weights(s->ThisPOC, p0->poc, p1->poc,
                                p0->is_long_term || p1->is_long_term, &w0, &w1);
      for (int c = 0; c < 3; ++c) {
        // Both halves of a pair sit at the same [i][j], with the list-0 weight in the first table
        // and the list-1 weight in the second. Every colour component gets the same weight.
        s->wbp_weight[0][i][j][c] = (int16_t)w0;
        s->wbp_weight[1][i][j][c] = (int16_t)w1;
      }
    }
}

// Weight estimation of P, SP and B slices.
void estimate_weights(Slice* s) {
  if (is_intra_type(s->slice_type)) return;
  VideoParams* p_Vid = s->p_Vid;
  InputParams* p_Inp = s->p_Inp;
  const PicParamSet* pps = s->active_pps;
  const bool wanted = (pps && pps->weighted_pred_flag == 1) ||
                      (pps && pps->weighted_bipred_idc != 0 && s->slice_type == B_SLICE) ||
                      p_Inp->DepthRangeBasedWP;
  if (!wanted) return;
  // Mode 2 is the implicit one: its weights come from the order counts, so no estimator runs for
  // it. Other B slices go to the B estimator, and P and SP slices to the P one.
  if (s->slice_type == B_SLICE && pps && pps->weighted_bipred_idc == 2) {
    derive_implicit_bipred_weights(s);
  } else if (s->slice_type == B_SLICE) {
    standin_wp_estimator_b(s);
  } else {
    // The choice is 1 only when multiple PPS and picture-level decision are both on and the
    // current pass is not pass 1.
    const int select =
        p_Inp->GenerateMultiplePPS && p_Inp->RDPictureDecision && p_Vid->rd_pass != 1;
    standin_wp_estimator_p(s, select);
  }
}

// EPZS states: one, and a second for the luminance-compensation trials.
void setup_epzs_states(Slice* s) {
  // The states exist for SearchMode 3 and non-intra slices only. The reference lists must be
  // complete by now because the set-up reads the slice as it stands.
  if (s->p_Inp->SearchMode != 3 || is_intra_type(s->slice_type)) return;
  s->epzs_state = (EpzsState*)alloc_zeroed(1, sizeof(EpzsState), "init_slice: p_EPZS");
  setup_EPZS_slice_state(s);
  scale_EPZS_colocated_motion(s);
  if (!s->is_depth && slice_view_index(s) > 0) {
    s->alc_epzs_state = (EpzsState*)alloc_zeroed(1, sizeof(EpzsState), "init_slice: p_alcEPZS");
    EpzsState* first = s->epzs_state;
    // The set-up functions work on the epzs_state member, so the second state is put there for the
    // two calls and the first one is restored afterwards. Without the restore, the normal search
    // would run on the trial state.
    s->epzs_state = s->alc_epzs_state;
    setup_EPZS_slice_state(s);
    scale_EPZS_colocated_motion(s);
    s->epzs_state = first;
  }
}

// RDOQ estimates and stores, and the stores of macroblock pairs.
void setup_rdoq_and_pair_stores(Slice* s) {
  InputParams* p_Inp = s->p_Inp;
  // Must follow alloc_motion_arrays, because init_rd_store sizes its motion vectors by
  // list_capacity.
  if (p_Inp->UseRDOQuant) {
    s->estBitsCabac =
        (CabacRateEstimate*)alloc_zeroed(NUM_CABAC_BLOCK_CATEGORIES, sizeof(CabacRateEstimate),
                                         "init_slice: (*currSlice)->estBitsCabac");
    set_rdoq_norm_factors(s);
    init_rd_store(s, &s->rd_store_rdoq);
    // The extra store is needed only when more than one quantiser is tried; otherwise it stays
    // null.
    if (p_Inp->RDOQ_QP_Num > 1) init_rd_store(s, &s->rd_store_rdoq_multi_qp);
  }
  // The top frame store also serves every macroblock outside MBAFF frames.
  if (s->mb_aff_frame_flag || !p_Inp->UseRDOQuant) init_rd_store(s, &s->rd_store_top_frame);
  if (s->mb_aff_frame_flag) {
    init_rd_store(s, &s->rd_store_bottom_frame);
    // With MbInterlace 3 the two field stores are not made, so code that runs under that setting
    // must not use them.
    if (p_Inp->MbInterlace != 3) {
      init_rd_store(s, &s->rd_store_top_field);
      init_rd_store(s, &s->rd_store_bottom_field);
    }
  }
  // Points into the slice record itself, so it is never freed separately. The choice matches the
  // allocations above, so the store it names has been filled.
  s->rd_store_in_use = p_Inp->UseRDOQuant ? &s->rd_store_rdoq : &s->rd_store_top_frame;
}

// Prediction buffers and coefficient arrays.
void alloc_prediction_buffers(Slice* s) {
  // Nine slots per colour component correspond to the nine H.264 prediction modes for 4x4 blocks,
  // and likewise for 8x8 below. Each slot covers a whole 16x16 macroblock.
  get_mem4Dpel(&s->intra4x4_predictions, 3, 9, 16, 16);
  get_mem4Dpel(&s->intra8x8_predictions, 3, 9, 16, 16);
  get_mem4Dpel(&s->intra16x16_predictions, 3, 5, 16, 16);
  get_mem3Dpel(&s->mb_prediction, 3, 16, 16);
  get_mem3Dint(&s->mb_pred_error, 3, 16, 16);
  get_mem3Dint(&s->mb_residual, 3, 16, 16);
  alloc_ac_coeff_levels(s->p_Vid, &s->coeff_lists);
  alloc_dc_coeff_levels(&s->dc_coeff_lists);
  get_mem2Dint(&s->coef_block, 16, 16);
  get_mem2Dint(&s->dc_block, 4, 4);
  get_mem4Dint(&s->i16_blocks4x4, 4, 4, 4, 4);
}

// Slice-header prediction with the prediction off: the depth keys are cleared for good.
void clear_depth_prediction_keys(Slice* s) {
  // Works from a slice of either component, because depth_inputs follows the partner pointer for
  // texture. The keys are cleared in the shared configuration, so later slices see them cleared
  // too.
  InputParams* depth = depth_inputs(s);
  if (!depth) return;
  depth->PredSliceHeaderSrc = 0;
  depth->PredRefListsSrc = 0;
  depth->PredWeightTableSrc = 0;
  depth->PredDecRefPicMarkingSrc = 0;
}

// Despite the name of the buffer, this does not stop the encoder: it switches header prediction
// off for the slice and leaves the text in fatal_message_buffer without printing it.
void refuse_header_prediction(Slice* s, const char* text) {
  s->slice_header_pred_enabled = 0;
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "%s", text);
}

}  // namespace

void init_slice_header_prediction(Slice* s) {
  VideoParams* p_Vid = s->p_Vid;
  const int v = slice_view_index(s);
  const bool first_view = v == 0;
  const int value = p_Vid->slice_header_pred;
  // The first depth view resets the readiness marks of the picture for both components before a
  // later slice can consult them.
  if (first_view && s->is_depth)
    for (auto& entry : p_Vid->pred_slice_header_ready) entry[0] = entry[1] = 0;
  // The base texture view never predicts its header.
  s->slice_header_pred_enabled = (first_view && !s->is_depth) ? 0 : value;
  if (!value) {
    clear_depth_prediction_keys(s);
    return;
  }
  const int picture_sources[4] = {p_Vid->pred_slice_header_src, p_Vid->pred_ref_lists_src,
                                  p_Vid->pred_weight_table_src,
                                  p_Vid->pred_dec_ref_pic_marking_src};
  int32_t* slice_sources[4] = {&s->pre_slice_header_src, &s->pre_ref_lists_src,
                               &s->pre_pred_weight_table_src, &s->pre_dec_ref_pic_marking_src};
  for (int k = 0; k < 4; ++k) {
    int src = picture_sources[k];
    // In the first depth view, sources 1 and 3 are replaced by 2, the source from the other
    // component in the same view. Picture sources 1, 2, 0, 3 thus become 2, 2, 0, 2 in the slice.
    if (s->is_depth && first_view && (src == 1 || src == 3)) src = 2;
    *slice_sources[k] = src;
  }
  if (!s->slice_header_pred_enabled) return;
  // The check covers the sources the slice names, the converted ones included.
  bool any_two = false, any_one_or_three = false;
  for (int k = 0; k < 4; ++k) {
    any_two |= *slice_sources[k] == 2;
    any_one_or_three |= picture_sources[k] == 1 || picture_sources[k] == 3;
  }
  if (any_two) {
    const VideoParams* other = p_Vid->partner_vid;
    const int other_component = s->is_depth ? 0 : 1;
    // Readiness is looked up for the same view in the other component, with index 0 for texture
    // and 1 for depth. The bound on v is tested first so that the table is not read outside its
    // range.
    bool ok = other && v < MAX_NUM_VIEWS && p_Vid->pred_slice_header_ready[v][other_component];
    if (ok) {
      const PicParamSet* a = p_Vid->active_pps;
      const PicParamSet* b = other->active_pps;
      // Prediction is allowed only if the two components agree on the direct mode and on whether
      // deblocking control is present; otherwise the taken-over header would contradict the
      // slice's own settings.
      ok = a && b &&
           a->deblocking_filter_control_present_flag == b->deblocking_filter_control_present_flag &&
           p_Vid->direct_mode_type == other->direct_mode_type;
      // The filter settings are compared only when the PPS says that the header carries them. One
      // difference among the three is enough to refuse.
      if (ok && a->deblocking_filter_control_present_flag == 1)
        ok = p_Vid->disable_deblocking_filter_idc == other->disable_deblocking_filter_idc &&
             p_Vid->alpha_c0_offset == other->alpha_c0_offset &&
             p_Vid->beta_offset == other->beta_offset;
    }
    if (!ok)
      refuse_header_prediction(s,
                               "prediction from T/D in current view is not allowed, reset to 0\n");
  }
  if (s->is_depth && first_view && s->p_Inp->SliceHeaderPred && any_one_or_three)
    refuse_header_prediction(s, "prediction from D in current view is not allowed, reset to 0\n");
}

void cut_lists_at_open_gop(Slice* s, int intra_poc) {
  for (int list = 0; list < 2; ++list) {
    if (!s->listX[list]) continue;
    for (int i = 0; i < s->listXsize[list] && i < MAX_SLICE_LIST_ENTRIES; ++i) {
      const StorablePicture* pic = s->listX[list][i];
      // Applies to pictures after the intra picture: references from before it are dropped. With
      // intra_poc 16, ThisPOC 20 and list entries at 18, 16, 12, the third entry is the first
      // offender and the list is cut to 2.
      if (pic && pic->poc < intra_poc && s->ThisPOC > intra_poc) {
        // The cut is made at the first such entry, so anything after it goes too. If it is the
        // very first one, a single entry is still kept so that the list does not become empty.
        const int8_t n = (int8_t)std::max(i, 1);
        s->num_ref_idx_active[list] = n;
        s->listXsize[list] = n;
        break;
      }
    }
  }
}

void find_synthesis_references(Slice* s) {
  s->vsp_available = 0;
  for (int k = 0; k < 2; ++k) s->vsp_ref_idx[k] = s->inter_view_ref_idx[k] = -1;
  // An entry counts only when it has the slice's frame POC and belongs to the same component, so
  // temporal references never match.
  auto same_instant = [&](const StorablePicture* pic) {
    return pic && pic->frame_poc == s->frame_poc && pic->is_depth == s->is_depth;
  };
  if (s->listX[0])
    for (int i = 0; i < s->listXsize[0] && i < MAX_SLICE_LIST_ENTRIES; ++i) {
      const StorablePicture* pic = s->listX[0][i];
      if (!same_instant(pic)) continue;
      // The scan runs to the end of list 0, so with several matches the last one stays. A
      // synthesised picture has the slice's own view id, and any other view id makes it an
      // inter-view reference.
      if (pic->view_id == s->view_id && pic->is_synthesized) {
        s->vsp_available = 1;
        s->vsp_ref_idx[0] = i;
      } else if (pic->view_id != s->view_id) {
        s->inter_view_ref_idx[0] = i;
      }
    }
  if (s->slice_type == B_SLICE && s->listX[1])
    for (int i = 0; i < s->listXsize[1] && i < MAX_SLICE_LIST_ENTRIES; ++i) {
      const StorablePicture* pic = s->listX[1][i];
      // List 1 is searched for a synthesised picture alone and stops at the first one, so
      // inter_view_ref_idx[1] stays -1.
      if (same_instant(pic) && pic->view_id == s->view_id && pic->is_synthesized) {
        s->vsp_available = 1;
        s->vsp_ref_idx[1] = i;
        break;
      }
    }
}

int compute_list_capacity(const Slice* s) {
  const SeqParamSet* sps = s->active_sps;
  // A stream that allows field coding can address both fields of a frame, so its count doubles: 4
  // frames give 8 references.
  int capacity = sps ? (int)sps->num_ref_frames * (sps->frame_mbs_only_flag ? 1 : 2) : 1;
  // The final lists can be longer: inter-view and synthesised entries, and the
  // field lists of MBAFF frames (whose trial uses 2n + 1 references).
  for (int l = 0; l < 2; ++l) {
    capacity = std::max<int>(capacity, s->listXsize[l]);
    capacity = std::max<int>(capacity, s->num_ref_idx_active[l]);
    // Four list entries in an MBAFF frame need 2 * 4 + 1 = 9, which exceeds the 8 from four
    // reference frames.
    if (s->mb_aff_frame_flag)
      capacity =
          std::max(capacity, 2 * std::max<int>(s->listXsize[l], s->num_ref_idx_active[l]) + 1);
  }
  return std::clamp(capacity, 1, 2 * MAX_SLICE_LIST_ENTRIES + 1);
}

void alloc_motion_arrays(Slice* s) {
  InputParams* p_Inp = s->p_Inp;
  // The capacity is fixed here for the life of the slice, so list modification and the cuts have
  // to be finished. The stores made later use the same number.
  const int cap = s->list_capacity = (int16_t)compute_list_capacity(s);
  get_mem5Dmv(&s->all_mv, 2, cap, NUM_ME_BLOCK_TYPES, 4, 4);
  // Non-base texture slices keep a backup of the motion vectors next to the main array, with
  // identical dimensions so that one can be copied onto the other.
  if (!s->is_depth && slice_view_index(s) > 0) {
    get_mem5Dmv(&s->alc_mv_backup, 2, cap, NUM_ME_BLOCK_TYPES, 4, 4);
    // The size in bytes of the backup: 2 lists, cap references, the block types and 16 blocks
    // each. The product is formed in 64 bits before it is narrowed.
    s->alc_mv_backup_size = (int32_t)((int64_t)2 * cap * NUM_ME_BLOCK_TYPES * 16 * sizeof(Mv));
  }
  if (s->slice_type == B_SLICE && p_Inp->BiPredMotionEstimation)
    get_mem6Dmv(&s->bipred_mv, 2, 2, cap, NUM_ME_BLOCK_TYPES, 4, 4);
  // The copies are made only when several quantisers are tried with 8x8 transforms and RDOQ_CP_MV
  // is set. In other cases the pointers stay null, and release_slice skips them.
  if (!is_intra_type(s->slice_type) && p_Inp->UseRDOQuant && p_Inp->RDOQ_QP_Num > 1 &&
      p_Inp->Transform8x8Mode && p_Inp->RDOQ_CP_MV) {
    for (int k = 0; k < 2; ++k) {
      get_mem4Dmv(&s->rdoq_cp_mv[k], 2, cap, 4, 4);
      get_mem3Ddistblk(&s->rdoq_cp_cost[k], 2, cap, 4);
    }
  }
}

double compute_disparity_scale(const Slice* s) {
  const VideoParams* p_Vid = s->p_Vid;
  // The camera values live in the depth component, slot i holding the i-th
  // view of its CameraOrder; the slot is the position of the view id there.
  const VideoParams* depth = s->is_depth ? p_Vid : p_Vid->partner_vid;
  const InputParams* depth_inp = s->is_depth ? s->p_Inp : p_Vid->partner_inp;
  if (!depth || !depth_inp || !depth->ThreeDV_acquisition_info) return 0.0;
  const AcquisitionInfo* info = depth->ThreeDV_acquisition_info;
  // Only slots known to both the acquisition data and the configuration are searched, and never
  // more than MAX_NUM_VIEWS.
  const int views = std::clamp(std::min(info->num_views, depth_inp->NumOfViews), 0, MAX_NUM_VIEWS);
  int slot = -1;
  for (int i = 0; i < views; ++i)
    if (depth_inp->camera_order[i] == s->view_id) {
      slot = i;
      break;
    }
  // An unknown view or an incomplete set of camera values gives 0.0, as do the other cases below
  // that have no usable scale.
  if (slot < 0 || !info->depth_near_ae || !info->depth_far_ae || !info->focal_length_x_ae ||
      !info->translation_ae)
    return 0.0;
  const double zn = info->depth_near_ae->reconstructed_value[slot];
  const double zf = info->depth_far_ae->reconstructed_value[slot];
  const double f = info->focal_length_x_ae->reconstructed_value[slot];
  const double t = info->translation_ae->reconstructed_value[slot];
  const int b = depth_inp->SourceBitDepthLuma;
  // Rules out the divisions by zero: a depth plane at 0 has no reciprocal, and a bit depth of 0
  // would make the divisor 0. The upper bound keeps the shift in range.
  if (zn == 0.0 || zf == 0.0 || b <= 0 || b > 16) return 0.0;
  // Disparity change for one step of depth value. With planes at 10 and 50, t = 5, f = 1000 and 8
  // bits, it is 0.08 * 5 * 1000 / 255, about 1.57. The absolute value drops the sign of the camera
  // offset.
  const double scale = std::fabs((1.0 / zn - 1.0 / zf) * t * f / ((1 << b) - 1));
  return std::isfinite(scale) && scale > 0.0 ? scale : 0.0;
}

// ---------------------------------------------------------------------------
// init_slice and init_slice_for_rd_pass
// ---------------------------------------------------------------------------

void init_slice(VideoParams* p_Vid, Slice** currSlice, int start_mb_nr) {
  InputParams* p_Inp = p_Vid->p_Inp;
  const bool multiview = number_of_views(p_Inp) > 1;
  Picture* currPic = p_Vid->currentPicture;

  // The slice's first macroblock and its place in the picture's slices.
  p_Vid->current_mb_nr = start_mb_nr;
  // The assert vanishes in builds with NDEBUG, so the test after it covers those builds as well.
  assert(currPic != NULL);
  if (!currPic) fatal_error("init_slice: no current picture (currPic != NULL).", EXIT_STOPPED);
  // The count is raised before the slice exists, which is why the slot is slice_count - 1. At the
  // limit it is set back first, so the count never reaches MAX_NUM_SLICES.
  if (++currPic->slice_count >= MAX_NUM_SLICES) {
    currPic->slice_count = MAX_NUM_SLICES - 1;
    fatal_error("Too many slices per picture, increase MAXSLICEPERPICTURE in global.", EXIT_STOPPED);
  }
  Slice* s = malloc_slice(p_Vid, p_Inp);
  // From here on the picture owns the slice, and release_picture_slices frees it. The other two
  // pointers are just views of it.
  currPic->slices[currPic->slice_count - 1] = s;
  *currSlice = s;
  p_Vid->currentSlice = s;

  // Picture values and, with several views, the NAL header values.
  copy_picture_values(s, start_mb_nr);
  // Needs the view id copied just above. A single-view stream keeps the picture's NAL values
  // untouched.
  if (multiview) set_picture_nal_header_values(s);
  // A flag the slice header cannot carry is not used either.
  if (!depth_based_mvp_flag_signalled(s)) s->depth_based_mvp_flag = 0;

  // Slice header prediction.
  init_slice_header_prediction(s);

  // Inter-view motion prediction of depth.
  const CodingOrderFrame* cof = p_Vid->coding_order_frame;
  const StorablePicture* partner = p_Vid->partner_picture;
  // Needs a texture picture as partner, a depth slice and the configuration key. It stays off in
  // anchor pictures.
  s->ivmp_enabled =
      partner && !partner->is_depth && p_Inp->IVMP && s->is_depth && !(cof && cof->anchor_pic_flag);

  // Partitions, list limits, residual coders and the slice type's functions.
  limit_for_redundant_pictures(s);
  // Partitions are emptied before any syntax is written, and the list limits are applied before
  // the lists are built, since the builders work with the active counts.
  reset_partition_bitstreams(s);
  apply_list_limits(s);
  install_residual_coders(s);
  set_slice_type_functions(s);

  // Reference lists and luminance compensation.
  build_reference_lists(s);
  // Compensation is limited to P slices of texture outside the base view, the same views that get
  // backup vectors and a second EPZS state.
  s->alc_enabled = p_Inp->AdaptiveLuminanceCompensation == 1 && !s->is_depth &&
                   slice_view_index(s) != 0 && s->slice_type == P_SLICE;
  // From here on the active counts are the real list lengths and no longer the PPS values. The
  // cuts below then lower both together.
  s->num_ref_idx_active[0] = s->listXsize[0];
  s->num_ref_idx_active[1] = s->listXsize[1];

  // Marking, list cuts and list modification.
  plan_reference_marking(s);
  // The cuts come before the list modification, so the commands describe the shortened lists.
  if (p_Inp->EnableOpenGOP && !is_intra_type(s->slice_type))
    cut_lists_at_open_gop(s, p_Vid->open_gop_poc);
  cut_lists_for_gradual_view_refresh(s);
  set_poc_list_reordering(s);
  if (multiview)
    standin_init_view_list_modification(s);
  else
    modify_single_view_lists(s);

  // Synthesized references, motion arrays, MBAFF lists, weights and direct scaling.
  find_synthesis_references(s);
  // Placed after the list changes because the capacity is taken from the present lengths, and
  // before the RDOQ stores, which reuse it.
  alloc_motion_arrays(s);
  // The field lists are derived from the frame lists, so those must be final. Weights and direct
  // scaling follow and can then use the completed lists.
  if (s->mb_aff_frame_flag) build_mbaff_field_lists(s);
  estimate_weights(s);
  if (s->slice_type == B_SLICE) compute_dist_scale_factors(s);

  // Search states, entropy writers and reference planes.
  setup_epzs_states(s);
  if (s->symbol_mode == 1)
    set_cabac_writers(s, s->listXsize);
  else
    set_cavlc_writers(s, s->listXsize);
  // Done after the last step that can add pictures to the lists, so none of them is left with the
  // plane of another colour component.
  select_reference_planes(s);

  // RDOQ, the slice coder's members, prediction buffers and the mode decision.
  setup_rdoq_and_pair_stores(s);
  install_slice_coder_members(s);
  alloc_prediction_buffers(s);
  install_coding_snapshot_handlers(s);
  // Comes last of the coding set-up because the function members, prediction buffers and stores it
  // may rely on are in place by then.
  init_rdopt(s);

  // Disparity scale of depth-based prediction.
  if (s->depth_based_mvp_flag) s->disparity_scale = compute_disparity_scale(s);
}

// Follows init_slice in shortened form: no bitstreams, entropy writers, header prediction, weight
// estimation or prediction buffers. The slice is not entered in the picture's array or in
// currentSlice, so the caller has to release it through release_slice.
void init_slice_for_rd_pass(VideoParams* p_Vid, Slice** currSlice, int start_mb_nr) {
  InputParams* p_Inp = p_Vid->p_Inp;
  const bool multiview = number_of_views(p_Inp) > 1;
  // With several views this pass is written for frames only, as the marking and view-list steps
  // below show. The assert checks that in debug builds.
  if (multiview) assert(p_Vid->structure == 0 && "p_Vid->structure==FRAME");
  Slice* s = alloc_rd_pass_slice(p_Vid, p_Inp);
  *currSlice = s;

  copy_picture_values(s, start_mb_nr);
  if (multiview) set_picture_nal_header_values(s);
  limit_for_redundant_pictures(s);
  apply_list_limits(s);
  install_residual_coders(s);
  set_slice_type_functions(s);
  build_reference_lists(s);
  // As in init_slice, the actual lengths replace the provisional counts before marking and list
  // commands are planned.
  s->num_ref_idx_active[0] = s->listXsize[0];
  s->num_ref_idx_active[1] = s->listXsize[1];
  plan_reference_marking_rd_pass(s);
  set_poc_list_reordering(s);
  if (multiview)
    describe_view_lists_for_rd_pass(s);
  else
    modify_single_view_lists(s);
  // Motion arrays again come after the list changes and before the stores that depend on their
  // capacity.
  alloc_motion_arrays(s);
  if (s->mb_aff_frame_flag) build_mbaff_field_lists(s);
  setup_rdoq_and_pair_stores(s);
  install_coding_snapshot_handlers(s);
}

// ---------------------------------------------------------------------------
// Release
// ---------------------------------------------------------------------------

void release_slice(Slice* s) {
  // Handles both allocation forms and partly completed slices, since members that were not filled
  // are null from the zeroed record.
  if (!s) return;
  if (s->partArr) {
    for (int k = 0; k < s->max_part_nr; ++k) {
      SliceDataPartition* dp = &s->partArr[k];
      // Units already released by release_slice_nal_units are null here, which prevents a second
      // release. The stream buffer goes before the Bitstream that points to it.
      if (dp->nal_unit) ReleaseNALU(dp->nal_unit);
      if (dp->bitstream) free(dp->bitstream->streamBuffer);
      free(dp->bitstream);
    }
    free(s->partArr);
  }
  free_ref_pic_list_reordering_buffer(s);
  free_inter_view_reordering_buffer(s);
  free_vsp_reordering_buffer(s);
  if (s->p_RDO) {
    // The workspace contents are released while the record that holds them still exists. A
    // rate-distortion pass slice has none and skips both steps.
    release_rdopt(s);
    free(s->p_RDO);
  }
  RdStore* stores[6] = {&s->rd_store_rdoq,      &s->rd_store_rdoq_multi_qp,
                        &s->rd_store_top_frame, &s->rd_store_bottom_frame,
                        &s->rd_store_top_field, &s->rd_store_bottom_field};
  for (RdStore* st : stores) free_rd_store(st);
  free_array(s->intra4x4_predictions, free_mem4Dpel);
  free_array(s->intra8x8_predictions, free_mem4Dpel);
  free_array(s->intra16x16_predictions, free_mem4Dpel);
  free_array(s->mb_prediction, free_mem3Dpel);
  free_array(s->mb_pred_error, free_mem3Dint);
  free_array(s->mb_residual, free_mem3Dint);
  if (s->coeff_lists) free_ac_coeff_levels(s->coeff_lists);
  if (s->dc_coeff_lists) free_dc_coeff_levels(s->dc_coeff_lists);
  free_array(s->coef_block, free_mem2Dint);
  free_array(s->dc_block, free_mem2Dint);
  free_array(s->i16_blocks4x4, free_mem4Dint);
  // Both pointers are null unless malloc_slice ran with CABAC, so the two functions must go on
  // accepting null.
  free_contexts_MotionInfo(s->mot_ctx);
  free_contexts_TextureInfo(s->tex_ctx);
  free_array(s->wp_weight, free_mem3Dshort);
  free_array(s->wp_offset, free_mem3Dshort);
  free_array(s->wbp_weight, free_mem4Dshort);
  free(s->estBitsCabac);
  free_array(s->all_mv, free_mem5Dmv);
  free_array(s->alc_mv_backup, free_mem5Dmv);
  free_array(s->bipred_mv, free_mem6Dmv);
  for (int k = 0; k < 2; ++k) {
    free_array(s->rdoq_cp_mv[k], free_mem4Dmv);
    free_array(s->rdoq_cp_cost[k], free_mem3Ddistblk);
  }
  free_array(s->direct_ref_idx, free_mem3Dint8);
  free_array(s->direct_pdir, free_mem2Dint8);
  // The release function works on the epzs_state member, as the set-up does. The first state is
  // therefore released first, and then the second is moved into its place; the other order would
  // lose the first pointer.
  if (s->epzs_state) release_EPZS_slice_state(s);
  if (s->alc_epzs_state) {
    s->epzs_state = s->alc_epzs_state;
    s->alc_epzs_state = nullptr;
    release_EPZS_slice_state(s);
  }
  // Only the arrays of pointers are freed. The pictures in them belong to others and stay valid.
  for (StorablePicture**& list : s->listX) {
    free(list);
    list = nullptr;
  }
  // Removes the picture's view of the slice if it is this one, so currentSlice does not point to
  // freed memory.
  if (s->p_Vid && s->p_Vid->currentSlice == s) s->p_Vid->currentSlice = nullptr;
  free(s);
}

void release_slice_nal_units(Picture* picture) {
  if (!picture) return;
  // The count is clamped so that a bad value cannot take the loop outside the slices array.
  const int slices = std::clamp(picture->slice_count, 0, MAX_NUM_SLICES);
  for (int i = 0; i < slices; ++i) {
    Slice* s = picture->slices[i];
    if (!s || !s->partArr) continue;
    for (int k = 0; k < s->max_part_nr; ++k) {
      SliceDataPartition* dp = &s->partArr[k];
      // Units are released only for partitions whose bitstream was marked as written. The rest
      // stay for release_slice, and clearing the pointer tells it which ones are gone.
      if (dp->bitstream && dp->bitstream->write_flag && dp->nal_unit) {
        ReleaseNALU(dp->nal_unit);
        dp->nal_unit = nullptr;
      }
    }
  }
}

void release_picture_slices(VideoParams*, Picture* picture) {
  if (!picture) return;
  // Written units go first, then the slices with whatever they still hold. The entries and the
  // count are reset, so a second call finds nothing and the picture can take new slices.
  release_slice_nal_units(picture);
  const int slices = std::clamp(picture->slice_count, 0, MAX_NUM_SLICES);
  for (int i = 0; i < slices; ++i) {
    release_slice(picture->slices[i]);
    picture->slices[i] = nullptr;
  }
  picture->slice_count = 0;
}
