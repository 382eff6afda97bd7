// macroblock_layer(): the header of each slice type, intra modes, PSIP side
// information, PCM samples and motion; the texture comes from mb_writers.
#include "mb_layer.h"

#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "fmo.h"
#include "global.h"
#include "mb_access.h"
#include "mb_partition.h"
#include "mb_writers.h"
#include "motion_search.h"
#include "profiles.h"
#include "vlc.h"
#include "exit_codes.h"

namespace {

// Syntax-element classes (data partition selectors).

constexpr int CABAC = 1;

// Tests the type alone. In B slices a macroblock of these types can still carry a residual, so
// b_mb_skipped also checks the coded block patterns; the P writers take the type as enough.
inline bool is_skip_like(int mb_type) { return mb_type == MB_COPY || mb_type == MB_VSP; }

// B 16x8 and 8x16 codes by the directions of 8x8 blocks 0 and 3.
constexpr int kBPartitionCode[3][3] = {{0, 4, 8}, {6, 2, 10}, {12, 14, 16}};

// Sub-macroblock codes of B slices by block mode 0, 4, 5, 6, 7.
constexpr int kBSubBase[8] = {0, -1, -1, -1, 1, 4, 5, 10};
// The code is base + step x direction. Mode 5 gives 4, 6, 8 and mode 6 gives 5, 7, 9 for
// directions 0, 1, 2, so the two shapes interleave; mode 7 gives 10, 11, 12. The -1 bases are not
// reached, because get_sub_mb_type_code rejects those modes first.
constexpr int kBSubStep[8] = {0, 0, 0, 0, 1, 2, 2, 1};

// Offsets (column, row) of the 4x4 blocks in coding order.
constexpr int kBlock4x4Column[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
// Read together with kBlock4x4Column at the same index: block 6 lies at column 2, row 1. The four
// blocks of one 8x8 block come before those of the next.
constexpr int kBlock4x4Row[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

// The writers are function pointers held by the slice, and a null one means the slice was set up
// without that element. Because this does not return, callers use the pointer right after the test
// with no else branch.
[[noreturn]] void missing_writer(const char* element) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "The macroblock layer has no writer for %s in this slice.", element);
  fatal_error(fatal_message_buffer, EXIT_INTERNAL);
}

// The macroblock array the macroblock belongs to.
inline Macroblock* mb_array(Macroblock* mb) { return mb - mb->mb_addr; }

// Falls back to the colour format of the VideoParams while no sequence parameter set is active.
// The callers treat 0 as no chroma, 1 and 2 as chroma with its own prediction mode, and 3 as two
// more planes coded like luma.
inline int chroma_format_idc(const Macroblock* mb) {
  const SeqParamSet* sps = mb->p_Vid->active_sps;
  return sps ? (int)sps->chroma_format_idc : mb->p_Vid->colour_format;
}

// Answers 0 without an active parameter set; direct blocks then count as smaller than 8x8 in
// write_mb_remainder.
inline int direct_8x8_inference(const Macroblock* mb) {
  const SeqParamSet* sps = mb->p_Vid->active_sps;
  return sps ? (int)sps->direct_8x8_inference_flag : 0;
}

// May be null. The motion writers stop with a fatal error in that case, while mb_refs_all_zero
// answers 0.
inline MotionRecord** motion_records(const Macroblock* mb) {
  const StorablePicture* picture = mb->p_Vid->recon_picture;
  return picture ? picture->mv_info : nullptr;
}

// One element through a writer member with the macroblock; returns its bits.
int put_element(Macroblock* mb, SyntaxWriterFn writer, const char* element, int se_class,
                int value1, int value2 = 0) {
  if (!writer) missing_writer(element);
  // Value-initialised, so fields not set here reach the writer as zero. The length is filled in by
  // the writer and returned; adding it to one of the macroblock's bit counters is left to the
  // caller.
  SyntaxElementData se{};
  se.type = se_class;
  se.value1 = value1;
  se.value2 = value2;
  writer(mb, &se, coeff_partition(mb->cur_slice, se_class));
  return se.length;
}

// mb_skip_run as ue(v) into the header partition.
int put_skip_run(Macroblock* mb, int run) {
  SyntaxElementData se{};
  se.type = SE_MBTYPE;
  se.value1 = run;
  // An Exp-Golomb code, so even an empty run costs a bit: run 0 takes 1 bit, run 3 takes 5.
  writeUe_CAVLC(&se, coeff_partition(mb->cur_slice, SE_MBTYPE)->bitstream);
  return se.length;
}

// Feeds the header statistic only. The bits returned up the call chain are summed separately, so a
// caller has to add a new element to both.
inline void add_header_bits(Macroblock* mb, int bits) {
  mb->bits_header = (uint16_t)(mb->bits_header + bits);
}

// MBAFF: the field flag inferred for a macroblock pair without one: that of
// the left pair, else of the upper pair, else frame.
int inferred_field_flag(Macroblock* mb) {
  // Needs nb_addr and nb_available filled in beforehand. In MBAFF frames they name the top
  // macroblocks of the neighbouring pairs, whose flag holds for the whole pair.
  Macroblock* array = mb_array(mb);
  if (mb->nb_available[NB_A]) return array[mb->nb_addr[NB_A]].is_field_mb;
  if (mb->nb_available[NB_B]) return array[mb->nb_addr[NB_B]].is_field_mb;
  return 0;
}

// The CABAC neighbours as they are while the pair's field flag is not known.
void set_neighbours_with_inferred_field(Macroblock* mb) {
  // The real flag is saved and put back, so the inferred one affects nothing but the neighbour
  // setup. Once the flags coded under the inference are out, callers run set_cabac_neighbour_mbs
  // again to get the neighbours for the real flag.
  const uint8_t field = mb->is_field_mb;
  mb->is_field_mb = (uint8_t)inferred_field_flag(mb);
  set_cabac_neighbour_mbs(mb);
  mb->is_field_mb = field;
}

// Meaningful for MBAFF frames only, where a pair takes an even address and the odd one after it.
inline bool is_top_of_pair(const Macroblock* mb) { return (mb->mb_addr & 1) == 0; }
// Null for a macroblock that is itself the top one; for a bottom one it is the previous
// macroblock, which may also be null, so callers test the result.
inline const Macroblock* top_of_pair(Macroblock* mb) {
  return is_top_of_pair(mb) ? nullptr : mb->prev_mb;
}

// A B macroblock that is skipped: no residual in any plane.
inline bool b_mb_skipped(const Macroblock* mb) {
  // A direct B macroblock with levels shares its type with a skipped one, and only the block
  // patterns tell them apart. All three are needed, since plane_cbp holds those of the other two
  // colour planes.
  const Slice* slice = mb->cur_slice;
  return is_skip_like(mb->mb_type) && mb->cbp == 0 && slice->plane_cbp[0] == 0 &&
         slice->plane_cbp[1] == 0;
}

// The field flag is sent with the top macroblock of a pair, or with the
// bottom one when the top one was skipped.
bool field_flag_due(Macroblock* mb, int slice_type) {
  if (is_top_of_pair(mb)) return true;
  const Macroblock* top = top_of_pair(mb);
  if (!top) return false;
  if (slice_type == B_SLICE) return is_skip_like(top->mb_type) && top->cbp == 0;
  return top->mb_type == MB_COPY;
}

// Block modes whose vectors may come from the bi-predictive search sets
// (the sub-8x8 modes as the 8x8 blocks they split).
bool bipred_search_allowed(const Macroblock* mb, int block_mode) {
  return bipred_search_for(mb, block_mode > MB_SUB_8x8 ? MB_SUB_8x8 : block_mode);
}

// Returns null for a list or index out of range, and the entry itself can be null too. Callers
// read null as "nothing known about this picture" and carry on without the view or synthesis test.
inline const StorablePicture* list_picture(const Slice* slice, int list, int ref) {
  if (list < 0 || list >= NUM_SLICE_LISTS || !slice->listX[list] || ref < 0 ||
      ref >= MAX_SLICE_LIST_ENTRIES)
    return nullptr;
  return slice->listX[list][ref];
}

// ref_idx and mvd passes over the partitions of the macroblock, for lists
// 0 .. lists - 1.
int write_motion_info(Macroblock* mb, int lists) {
  // Intra, skipped and view-synthesis macroblocks have no motion syntax and leave here with 0
  // bits.
  const int type = mb->mb_type;
  if (type != MB_16x16 && type != MB_16x8 && type != MB_8x16 && type != MB_P8x8) return 0;
  // P_8x8 is walked in 8x8 steps, as reference indices belong to 8x8 blocks; the split below that
  // is handled inside write_block_mvd. A 16x8 macroblock has steps 4 and 2, so the loops visit
  // rows 0 and 2 at column 0.
  const int mode = type == MB_P8x8 ? MB_SUB_8x8 : type;
  const int step_x = partition_width_in_blocks[mode], step_y = partition_height_in_blocks[mode];
  MotionRecord** motion = motion_records(mb);
  if (!motion) fatal_error("write_motion_info: the picture has no motion records", EXIT_INTERNAL);
  // In CAVLC, get_mb_type_code gives such a macroblock the code 5 instead of 4, which already says
  // that all references are 0. The condition here must agree with the one there, or the decoder
  // would expect indices that were not sent, or the reverse.
  const bool p_8x8_ref0 =
      lists == 1 && type == MB_P8x8 && mb->cur_slice->symbol_mode != CABAC && mb_refs_all_zero(mb);

  // Mode 0 is a direct block, whose motion the decoder derives, so nothing is sent for it.
  // Direction 2 uses both lists.
  auto uses = [&](int k, int list) {
    const BlockPartInfo& b = mb->b8[k];
    return b.mode != 0 && (b.pdir == list || b.pdir == 2);
  };
  // The motion records cover the whole picture, so the macroblock's own 4x4 position is added to
  // the local row and column.
  auto ref_of = [&](int row, int column, int list) {
    return (int)motion[mb->blk4_y + row][mb->blk4_x + column].ref_idx[list];
  };

  int bits = 0;
  if (!p_8x8_ref0)
    for (int list = 0; list < lists; ++list)
      for (int j = 0; j < 4; j += step_y)
        for (int i = 0; i < 4; i += step_x)
          if (uses(j + i / 2, list))
            bits += write_block_ref_idx(mb, i, j, list, ref_of(j, i, list));
  // A second set of loops, because the syntax puts the reference indices of both lists before the
  // first vector difference. Merging the loops would change the order of the stream.
  for (int list = 0; list < lists; ++list)
    for (int j = 0; j < 4; j += step_y)
      for (int i = 0; i < 4; i += step_x) {
        // Rows and columns are 0 or 2 where 8x8 blocks start, so row 2, column 2 gives block 2 + 1
        // = 3.
        const int k = j + i / 2;
        if (uses(k, list))
          bits += write_block_mvd(mb, i, j, i + step_x, j + step_y, ref_of(j, i, list), list,
                                  mb->b8[k].mode, mb->b8[k].bipred);
      }
  return bits;
}

// The macroblock after its header (steps common to the three writers);
// header_bits are the bits written so far. Returns all bits of the
// macroblock.
int write_mb_remainder(Macroblock* mb, int trial, int* texture_bits, int header_bits, bool skipped,
                       bool inter_slice) {
  Slice* slice = mb->cur_slice;
  const InputParams* p_Inp = mb->p_Inp;
  const int type = mb->mb_type;
  const int d8x8 = direct_8x8_inference(mb);
  int bits = header_bits;

  // Whether the macroblock has no partition below 8x8.
  mb->no_sub8x8_partition = (uint8_t)(inter_slice && is_skip_like(type) && !d8x8 ? 0 : 1);
  // Only ever clears the flag. An 8x8 block keeps it if it is not split, or if it is direct and
  // direct_8x8_inference holds. In H.264 this condition decides whether an inter macroblock may
  // choose the 8x8 transform.
  auto update_no_sub8x8 = [&]() {
    for (int k = 0; k < 4; ++k) {
      const int m = mb->b8[k].mode;
      if (!((m == 0 && d8x8) || m == MB_SUB_8x8)) mb->no_sub8x8_partition = 0;
    }
  };

  if (inter_slice && mb->ivmp_flag) {
    // Modes and motion come from the partner component.
    if (type == MB_P8x8) update_no_sub8x8();
  } else {
    // PCM samples, or nothing more for depth intra skip.
    if (type == MB_IPCM) return bits + write_pcm_mb(mb, coeff_partition(slice, SE_IPCM));
    // Reached from the P and B writers; the intra writer returns before it gets here. No modes,
    // block pattern or levels follow, and texture_bits keeps the 0 stored by the caller.
    if (mb->depth_intra_skip) return bits;

    // The sub-macroblock types of P_8x8.
    if (inter_slice && type == MB_P8x8) {
      if (!slice->write_sub_mb_type) missing_writer("sub_mb_type");
      // All four types go out before any reference index or vector, since a decoder needs them to
      // know how many of those to read.
      for (int k = 0; k < 4; ++k) {
        SyntaxElementData se{};
        se.type = SE_MBTYPE;
        se.value1 = get_sub_mb_type_code(slice, mb->b8[k].mode, mb->b8[k].pdir);
        slice->write_sub_mb_type(&se, coeff_partition(slice, SE_MBTYPE));
        add_header_bits(mb, se.length);
        bits += se.length;
      }
      update_no_sub8x8();
      if (!slice->write_motion_info) missing_writer("the motion information");
      bits += slice->write_motion_info(mb);
    }

    // Transform size and intra prediction modes.
    if (type == MB_I4x4 || type == MB_I8x8) {
      // get_mb_type_code returns the same code for MB_I4x4 and MB_I8x8, so this flag tells the
      // decoder which set of modes follows. With Transform8x8Mode off it is not part of the
      // stream.
      if (p_Inp->Transform8x8Mode) {
        const int flag_bits =
            put_element(mb, slice->write_transform_size_flag, "transform_size_8x8_flag", SE_MBTYPE,
                        mb->luma_transform_size_8x8_flag);
        add_header_bits(mb, flag_bits);
        bits += flag_bits;
      }
    }
    // SI macroblocks carry intra 4x4 modes as intra 4x4 ones do.
    if (type == MB_I4x4 || type == MB_SI4x4) bits += write_intra4x4_modes(mb);
    if (type == MB_I8x8) bits += write_intra8x8_modes(mb);
    // Comes after the prediction modes because whether a block has a record depends on its mode as
    // well as on its own flag.
    if (slice->psip_enabled) {
      if (type == MB_I4x4) bits += write_psip_4x4(mb);
      if (type == MB_I16x16) bits += write_psip_16x16(mb);
      if (type == MB_I8x8) bits += write_psip_8x8(mb);
    }

    // Chroma intra mode, or the reference indices and motion of P_8x8.
    const int cfi = chroma_format_idc(mb);
    // Monochrome and 4:4:4 have no separate chroma mode. Where none is sent, the stored mode is
    // reset to 0 outside trials only, so a trial leaves it as it was.
    if (mb->is_intra_mb && (cfi == 1 || cfi == 2))
      bits += write_chroma_intra_mode(mb);
    else if (!trial)
      mb->chroma_intra_mode = 0;

    // Motion information of the 16x16, 16x8 and 8x16 partitions.
    if (inter_slice && (type == MB_16x16 || type == MB_16x8 || type == MB_8x16)) {
      if (!slice->write_motion_info) missing_writer("the motion information");
      bits += slice->write_motion_info(mb);
    }
  }

  // Coded block pattern, transform size, delta QP and the levels.
  if (skipped) return bits;
  // The coefficient writers take the intra flag of a block from its mode.
  if (type == MB_I4x4 || type == MB_SI4x4 || type == MB_I8x8)
    for (BlockPartInfo& b : mb->b8) b.mode = (int8_t)(type == MB_I8x8 ? 13 : 11);
  // The block pattern goes first, as it tells the decoder which blocks have levels. These bits are
  // collected apart from the header so that the caller gets them through texture_bits as well as
  // in the returned sum.
  int texture = write_cbp_and_delta_qp(mb);
  if (!slice->put_mb_luma_levels) missing_writer("the coefficient levels");
  texture += slice->put_mb_luma_levels(mb, 0);
  const int cfi = chroma_format_idc(mb);
  // With separate colour planes each plane is coded as a picture of its own, so no chroma belongs
  // to this macroblock. In 4:4:4 the two chroma planes go through the luma writer as planes 1 and
  // 2.
  if (cfi != 0 && !p_Inp->SeparateColourPlane) {
    if (cfi == 3) {
      texture += slice->put_mb_luma_levels(mb, 1);
      texture += slice->put_mb_luma_levels(mb, 2);
    } else {
      texture += put_mb_chroma_levels(mb);
    }
  }
  *texture_bits = texture;
  // All bits of the macroblock.
  return bits + texture;
}

// CAVLC P and B: a skipped macroblock joins the skip run, which is written
// at the end of the slice group; any other one writes the run first.
int write_skip_run_cavlc(Macroblock* mb, bool skipped) {
  // The run is kept in the VideoParams across macroblocks. There is no trial test here, so each
  // call advances or resets it, whatever pass it belongs to.
  VideoParams* p_Vid = mb->p_Vid;
  int bits = 0;
  if (skipped) {
    // Nothing is written yet. After two skipped macroblocks the run is 2, and the next coded
    // macroblock writes ue(2) in front of its type and starts again from 0.
    ++p_Vid->skip_run;
    mb->skip_flag = 1;
    // CAVLC picks coefficient tables by the counts of neighbouring blocks, so counts left from an
    // earlier pass over this macroblock must not remain.
    clear_mb_nonzero_coeff_counts(p_Vid, mb->mb_addr);
    const int last = get_last_mb_in_slice_group(
        p_Vid, get_slice_group_of_mb(p_Vid, mb->mb_addr));
    // No later macroblock of the slice group can carry the run, so it has to go out now. The last
    // address is taken per slice group because with several groups it need not be the last one of
    // the picture.
    if (mb->mb_addr == last && p_Vid->skip_run > 0) {
      bits += put_skip_run(mb, p_Vid->skip_run);
      p_Vid->skip_run = 0;
    }
  } else {
    mb->skip_flag = 0;
    // Written even when it is 0: in CAVLC P and B slices a run stands before every coded
    // macroblock.
    bits += put_skip_run(mb, p_Vid->skip_run);
    p_Vid->skip_run = 0;
  }
  return bits;
}

int emit_inter_cavlc(Macroblock* mb, int trial, int* texture_bits, bool b_slice) {
  Slice* slice = mb->cur_slice;
  const bool skipped = b_slice ? b_mb_skipped(mb) : is_skip_like(mb->mb_type);
  // Computed even for a skipped macroblock, so a type without a code in this slice stops here in
  // either case.
  const int code = get_mb_type_code(mb);
  int header = write_skip_run_cavlc(mb, skipped);
  if (!skipped) {
    if (slice->mb_aff_frame_flag && field_flag_due(mb, slice->slice_type))
      header += put_element(mb, slice->write_field_flag, "mb_field_decoding_flag", SE_MBTYPE,
                            mb->is_field_mb);
    // P codes are counted with skip included, but CAVLC signals skip by the run, so they move down
    // by one: an intra 4x4 macroblock has code 6 and is sent as 5. B codes go out unchanged, for
    // example 23 for the same type.
    header +=
        put_element(mb, slice->write_mb_type, "mb_type", SE_MBTYPE, b_slice ? code : code - 1);
  }
  add_header_bits(mb, header);
  return write_mb_remainder(mb, trial, texture_bits, header, skipped, true);
}

int emit_inter_cabac(Macroblock* mb, int trial, int* texture_bits, bool b_slice) {
  Slice* slice = mb->cur_slice;
  const int type = mb->mb_type;
  const int cbp = mb->cbp;
  const int code = get_mb_type_code(mb);
  const bool vsp_reference = slice->vsp_available != 0;
  const bool skipped = b_slice ? b_mb_skipped(mb) : is_skip_like(type);
  int header = 0;

  // MBAFF pairs infer the field flag of a skipped pair.
  if (slice->mb_aff_frame_flag) {
    // The skip flag comes before the pair's field flag, so the decoder has to parse it with the
    // inferred value. For a bottom macroblock this matters only when the top one was skipped;
    // otherwise the flag has already been sent with the top.
    const Macroblock* top = top_of_pair(mb);
    if (is_top_of_pair(mb) || (top && (top->skip_flag || top->vsp_flag)))
      set_neighbours_with_inferred_field(mb);
  }

  // Skip and view-synthesis flags.
  const int vsp_value = b_slice ? (type == MB_VSP && cbp == 0) : (type == MB_VSP);
  const bool vsp_skip = b_slice ? (type == MB_VSP && cbp == 0) : (type == MB_VSP);
  // The answer picks the order of the two flags. If true, the view-synthesis flag goes first and
  // the skip flag is left out when the macroblock is a view-synthesis skip. If false, the skip
  // flag goes first, and the other follows only when mb->skip_flag is 0 after that write and the
  // slice has a view-synthesis reference.
  if (clear_skip_flags_check_neighbours(mb)) {
    if (vsp_reference)
      header += put_element(mb, slice->write_vsp_flag, "the view-synthesis flag", SE_MBTYPE,
                            vsp_value, cbp);
    if (!vsp_skip)
      header += put_element(mb, slice->write_skip_flag, "mb_skip_flag", SE_MBTYPE, code, cbp);
  } else {
    header += put_element(mb, slice->write_skip_flag, "mb_skip_flag", SE_MBTYPE, code, cbp);
    if (!mb->skip_flag && vsp_reference)
      header += put_element(mb, slice->write_vsp_flag, "the view-synthesis flag", SE_MBTYPE,
                            vsp_value, cbp);
  }
  // The real field flag is back in place, so the neighbours chosen under the inferred one are
  // replaced before any further element takes its context from them.
  set_cabac_neighbour_mbs(mb);

  // The luminance-compensation flag of a skipped P macroblock.
  if (!b_slice && type == MB_COPY && slice->alc_enabled) {
    SyntaxElementData se{};
    se.type = SE_MBTYPE;
    se.value1 = mb->alc_flag;
    writeAlcSkipFlag_CABAC(mb, &se, coeff_partition(slice, SE_MBTYPE));
    header += se.length;
  }

  // Field, IVMP and depth intra skip flags, type and luminance compensation of a coded macroblock.
  if (!skipped) {
    if (slice->mb_aff_frame_flag && field_flag_due(mb, slice->slice_type))
      header += put_element(mb, slice->write_field_flag, "mb_field_decoding_flag", SE_MBTYPE,
                            mb->is_field_mb);
    // The candidate test answers -1 whenever the slice has no inter-view
    // motion prediction.
    if (slice->ivmp_enabled && slice->check_ivmp_candidate_fn &&
        slice->check_ivmp_candidate_fn(mb) > 0)
      header += put_element(mb, slice->write_ivmp_flag, "the IVMP flag", SE_MBTYPE, mb->ivmp_flag);
    else
      mb->ivmp_flag = 0;
    // With the IVMP flag set, neither the depth intra skip flag nor mb_type is sent, and
    // write_mb_remainder leaves out the sub-macroblock types and motion as well.
    if (!mb->ivmp_flag) {
      if (slice->is_depth && slice->depth_intra_skip_enabled) {
        mb->depth_intra_skip = type == MB_DEPTH_INTRA_SKIP;
        // The value passed is inverted: 0 for a depth intra skip macroblock, 1 for any other.
        // emit_mb_syntax_intra uses the same convention.
        header += put_element(mb, slice->write_depth_intra_skip_flag, "the depth intra skip flag",
                              SE_MBTYPE, type != MB_DEPTH_INTRA_SKIP, cbp);
        set_cabac_neighbour_mbs(mb);
      } else {
        mb->depth_intra_skip = 0;
      }
      if (b_slice) {
        if (!mb->depth_intra_skip || cbp != 0)
          header += put_element(mb, slice->write_mb_type, "mb_type", SE_MBTYPE, code);
      } else if (!mb->depth_intra_skip) {
        header += put_element(mb, slice->write_mb_type, "mb_type", SE_MBTYPE, code);
        // A skipped MB_COPY has sent its compensation flag further up through another writer; here
        // the flag follows mb_type, for types numbered up to MB_P8x8.
        if (slice->alc_enabled && type <= MB_P8x8) {
          SyntaxElementData se{};
          se.type = SE_MBTYPE;
          se.value1 = mb->alc_flag;
          writeAlcFlag_CABAC(mb, &se, coeff_partition(slice, SE_MBTYPE));
          header += se.length;
        }
      }
    }
    if (b_slice && is_skip_like(type) && vsp_reference)
      header += put_element(mb, slice->write_vsp_direct_flag, "the view-synthesis direct flag",
                            SE_MBTYPE, type == MB_VSP, cbp);
  }

  // Header bits, then the rest of the macroblock.
  add_header_bits(mb, header);
  return write_mb_remainder(mb, trial, texture_bits, header, skipped, true);
}

// PSIP of one block: the direction flag and the n deltas of its record.
int put_psip_record(Macroblock* mb, const int8_t* record, int n) {
  Slice* slice = mb->cur_slice;
  int bits = put_element(mb, slice->write_psip_flag, "the PSIP flag", SE_INTRAPREDMODE, record[0]);
  // Each value goes out with its predecessor as the second argument, and the first with 0. A
  // record therefore has n + 1 entries, and n = 4 makes five writer calls.
  for (int k = 1; k <= n; ++k)
    bits += put_element(mb, slice->write_psip_value, "a PSIP value", SE_INTRAPREDMODE, record[k],
                        k == 1 ? 0 : record[k - 1]);
  return bits;
}

// The map stores signed modes in unsigned bytes, so the cast turns 255 back into -1. Without a map
// the answer is also -1, which matches no mode the PSIP writers look for.
inline int block_mode_at(byte** map, const Macroblock* mb, int column4, int row4) {
  return map ? (int)(int8_t)map[mb->blk4_y + row4][mb->blk4_x + column4] : -1;
}

// Raises samples below the profile's minimum in the reconstruction and
// writes width x height samples of `depth` bits each.
int put_pcm_samples(Macroblock* mb, imgpel** rows, int y0, int x0, int width, int height, int depth,
                    Bitstream* bs, SyntaxElementData* se) {
  // The raised value is stored in the reconstruction itself and not just in the stream, so that
  // the encoder predicts from the same samples as the decoder.
  const int low = min_pcm_sample(mb->p_Vid);
  se->type = SE_IPCM;
  se->length = depth;
  for (int j = 0; j < height; ++j) {
    imgpel* row = rows[y0 + j] + x0;
    for (int i = 0; i < width; ++i) {
      if (row[i] < low) row[i] = (imgpel)low;
      se->bit_pattern = row[i];
      write_syntax_element_bits(se, bs);
    }
  }
  bs->write_flag = 1;
  // A 16 x 16 plane of 8-bit samples gives 2048 bits; with 4:2:0 chroma the two 8 x 8 planes add
  // 512 each.
  return width * height * depth;
}

// CABAC: every write of a macroblock starts from no motion vector
// differences and no coded blocks, so values of an earlier trial never reach
// the contexts of later elements.
void clear_cabac_block_state(Macroblock* mb) {
  memset(mb->mvd, 0, sizeof(mb->mvd));
  for (int k = 0; k < 3; ++k) mb->coded_flag_bits[k] = mb->coded_flag_bits_8x8[k] = 0;
}

// Written bits of an arithmetic coder.
int64_t arith_bits_written(const ArithEncodingEnvironment* env) {
  // Counts the bytes already out, the outstanding two-byte chunks, the pending bytes and the bits
  // in the register. With 10 bytes, one chunk, one pending byte and bits_left 16 this is 8 x 13 +
  // 24 - 16 = 112. write_pcm_mb uses the difference of two such values, so a constant offset
  // cancels.
  const int64_t bytes = env->out_pos ? *env->out_pos : 0;
  return 8 * (bytes + 2 * (int64_t)env->outstanding_chunks + env->pending_bytes) + 24 -
         env->bits_left;
}

}  // namespace

// ---------------------------------------------------------------------------
// Codes
// ---------------------------------------------------------------------------

int get_mb_type_code(Macroblock* mb) {
  const Slice* slice = mb->cur_slice;
  const int type = mb->mb_type;
  const int st = slice->slice_type;
  if (type == MB_COPY || (type >= MB_16x16 && type <= MB_8x16)) {
    // Outside B slices the internal type number serves as the code; the CAVLC writer lowers it by
    // one for P slices.
    if (st != B_SLICE || type == MB_COPY) return type;
    // Blocks 0 and 3 lie in different partitions of both shapes, top and bottom for 16x8, left and
    // right for 8x16, so the same pair describes either. A 16x16 macroblock needs only the first,
    // which is why the second is not checked for it.
    const int d0 = mb->b8[0].pdir, d3 = mb->b8[3].pdir;
    if (d0 < 0 || d0 > 2 || (type != MB_16x16 && (d3 < 0 || d3 > 2))) {
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
               "get_mb_type_code: B macroblock of type %d with prediction directions %d, %d", type,
               d0, d3);
      fatal_error(fatal_message_buffer, EXIT_INTERNAL);
    }
    if (type == MB_16x16) return 1 + d0;
    // Even codes are 16x8 and odd ones 8x16. Directions 0 and 1 give 4 + 4 = 8 for 16x8 and 5 + 4
    // = 9 for 8x16.
    return (type == MB_16x8 ? 4 : 5) + kBPartitionCode[d0][d3];
  }
  // Offsets of the intra types in each slice type.
  const int intra_base = st == I_SLICE ? 0 : st == SI_SLICE ? 1 : st == B_SLICE ? 23 : 6;
  switch (type) {
    case MB_P8x8:
      if (st == B_SLICE) return 22;
      // Code 5 promises that all list-0 references are 0 and exists for CAVLC only.
      // write_motion_info leaves out the indices under the same condition.
      if (st == P_SLICE || st == SP_SLICE)
        return slice->symbol_mode != CABAC && mb_refs_all_zero(mb) ? 5 : 4;
      break;
    case MB_I4x4:
    case MB_I8x8:
      return intra_base;
    case MB_I16x16:
      return intra_base + mb->i16_offset;
    case MB_SI4x4:
      if (st != B_SLICE) return 0;
      break;
    case MB_IPCM:
      return intra_base + 25;
    case MB_VSP:
      if (st == SP_SLICE) return 15;
      if (st == P_SLICE || st == B_SLICE) return 0;
      break;
    case MB_DEPTH_INTRA_SKIP:
      return st == B_SLICE ? 16 : 0;
    default:
      break;
  }
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "get_mb_type_code: macroblock type %d has no code in slice type %d", type, st);
  fatal_error(fatal_message_buffer, EXIT_INTERNAL);
}

// Outside B slices the codes simply count the modes from 0 at MB_SUB_8x8 and the direction is
// ignored. In B slices mode 0, direct, has code 0 whatever its direction; other modes need a
// direction from 0 to 2. Anything else is fatal.
int get_sub_mb_type_code(const Slice* slice, int block_mode, int direction) {
  if (slice->slice_type != B_SLICE) {
    if (block_mode >= MB_SUB_8x8 && block_mode <= MB_SUB_4x4) return block_mode - MB_SUB_8x8;
  } else if (block_mode == 0) {
    return 0;
  } else if (block_mode >= MB_SUB_8x8 && block_mode <= MB_SUB_4x4 && direction >= 0 &&
             direction <= 2) {
    return kBSubBase[block_mode] + kBSubStep[block_mode] * direction;
  }
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "get_sub_mb_type_code: block mode %d with direction %d has no code in slice type %d",
           block_mode, direction, slice->slice_type);
  fatal_error(fatal_message_buffer, EXIT_INTERNAL);
}

// Looks at list 0 of all sixteen 4x4 blocks. An index of -1 counts as non-zero, and without motion
// records the answer is 0, which selects the ordinary P_8x8 code and the explicit indices.
int mb_refs_all_zero(Macroblock* mb) {
  MotionRecord** motion = motion_records(mb);
  if (!motion) return 0;
  for (int j = 0; j < 4; ++j) {
    const MotionRecord* row = motion[mb->blk4_y + j] + mb->blk4_x;
    for (int i = 0; i < 4; ++i)
      if (row[i].ref_idx[0] != 0) return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Intra modes and PSIP
// ---------------------------------------------------------------------------

int write_intra4x4_modes(Macroblock* mb) {
  Slice* slice = mb->cur_slice;
  if (!slice->write_intra_pred_mode) missing_writer("the intra prediction modes");
  mb->is_intra_mb = 1;
  SliceDataPartition* dp = coeff_partition(slice, SE_INTRAPREDMODE);
  int bits = 0;
  for (int i = 0; i < 16; ++i) {
    SyntaxElementData se{};
    se.type = SE_INTRAPREDMODE;
    se.value1 = mb->coded_intra4x4_modes[i];
    // The block number in coding order goes along as the context; write_intra8x8_modes passes the
    // number of the first 4x4 block of each 8x8 block in the same field.
    se.context = i;
    slice->write_intra_pred_mode(&se, dp);
    bits += se.length;
  }
  mb->bits_luma_coeff += bits;
  return bits;
}

// The modes are stored per 4x4 block, so 8x8 block k is found at entry 4 x k: block 2 reads entry
// 8. As with the 4x4 modes, the bits are booked under luma coefficients and not under the header.
int write_intra8x8_modes(Macroblock* mb) {
  Slice* slice = mb->cur_slice;
  if (!slice->write_intra_pred_mode) missing_writer("the intra prediction modes");
  mb->is_intra_mb = 1;
  SliceDataPartition* dp = coeff_partition(slice, SE_INTRAPREDMODE);
  int bits = 0;
  for (int k = 0; k < 4; ++k) {
    SyntaxElementData se{};
    se.type = SE_INTRAPREDMODE;
    se.value1 = mb->coded_intra8x8_modes[4 * k];
    se.context = 4 * k;
    slice->write_intra_pred_mode(&se, dp);
    bits += se.length;
  }
  mb->bits_luma_coeff += bits;
  return bits;
}

// Its bits are booked under chroma coefficients, not under the header, but are still part of the
// returned count.
int write_chroma_intra_mode(Macroblock* mb) {
  const int bits = put_element(mb, mb->cur_slice->write_chroma_intra_pred_mode,
                               "intra_chroma_pred_mode", SE_INTRAPREDMODE, mb->chroma_intra_mode);
  mb->bits_chroma_coeff += bits;
  return bits;
}

// A block sends a record only if its flag is set and the mode map holds 2 at its place. The map is
// indexed by picture position, so the block number is first turned into a column and row.
int write_psip_4x4(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  int bits = 0;
  for (int i = 0; i < 16; ++i)
    if (mb->psip_flags_4x4[i] &&
        block_mode_at(p_Vid->intra4x4_mode_map, mb, kBlock4x4Column[i], kBlock4x4Row[i]) == 2)
      bits += put_psip_record(mb, p_Vid->psip_4x4[i], 4);
  return bits;
}

// Block k starts at 4x4 column 2 x (k & 1) and row 2 x (k >> 1), so block 3 is looked up at column
// 2, row 2. Its record has one flag and 8 values.
int write_psip_8x8(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  int bits = 0;
  for (int k = 0; k < 4; ++k)
    if (mb->psip_flags_8x8[k] &&
        block_mode_at(p_Vid->intra8x8_mode_map, mb, 2 * (k & 1), 2 * (k >> 1)) == 2)
      bits += put_psip_record(mb, p_Vid->psip_8x8[k], 8);
  return bits;
}

int write_psip_16x16(Macroblock* mb) {
  if (!mb->psip_flag_16x16 || mb->i16_mode != 2) return 0;
  return put_psip_record(mb, mb->p_Vid->psip_16x16, 16);
}

// ---------------------------------------------------------------------------
// PCM
// ---------------------------------------------------------------------------

int min_pcm_sample(const VideoParams* p_Vid) {
  // H.264 does not allow the PCM sample value 0 in the Baseline, Main and Extended profiles.
  // Without an active parameter set no minimum applies.
  const SeqParamSet* sps = p_Vid->active_sps;
  if (!sps) return 0;
  const int profile = (int)sps->profile_idc;
  return is_baseline_main_extended(profile) ? 1 : 0;
}

int write_pcm_luma(Macroblock* mb, imgpel** rows, Bitstream* bs, SyntaxElementData* se,
                   int32_t* counter) {
  const int bits =
      put_pcm_samples(mb, rows, mb->luma_y, mb->luma_x, 16, 16, mb->p_Vid->BitDepthY, bs, se);
  *counter += bits;
  return bits;
}

int write_pcm_chroma(Macroblock* mb, imgpel** rows, Bitstream* bs, SyntaxElementData* se,
                     int32_t* counter) {
  const VideoParams* p_Vid = mb->p_Vid;
  const int bits = put_pcm_samples(mb, rows, mb->chroma_y, mb->chroma_x, p_Vid->MbWidthC,
                                   p_Vid->MbHeightC, p_Vid->BitDepthC, bs, se);
  *counter += bits;
  return bits;
}

int write_pcm_mb(Macroblock* mb, SliceDataPartition* dp) {
  VideoParams* p_Vid = mb->p_Vid;
  Slice* slice = mb->cur_slice;
  Bitstream* bs = dp->bitstream;
  int bits = 0;

  // CABAC: the arithmetic coder ends before the samples and restarts after them.
  if (slice->symbol_mode == CABAC) {
    ArithEncodingEnvironment* env = &dp->encenv;
    // Ending the coder flushes bits that belong to this macroblock, so the size is taken before
    // and after, and the growth is added to the count.
    const int64_t before = arith_bits_written(env);
    finish_arithmetic_encoding(mb, env);
    bits += (int)(arith_bits_written(env) - before);
    start_arithmetic_encoding(env, bs->streamBuffer, &bs->byte_pos, bs->buffer_size);
  }

  // pcm_alignment_zero_bits
  SyntaxElementData se{};
  // Samples start on a byte boundary, and 8 free bits mean the current byte is still empty. With 3
  // free bits, three zeros are written.
  if (bs->free_bits < 8) {
    se.type = SE_IPCM;
    se.length = bs->free_bits;
    se.bit_pattern = 0;
    write_syntax_element_bits(&se, bs);
    mb->bits_luma_coeff += se.length;
  }

  // A PCM neighbour counts as 16 coefficients in every block.
  if (p_Vid->nonzero_counts) {
    int** counts = p_Vid->nonzero_counts[mb->mb_addr];
    for (int x = 0; x < 4; ++x)
      for (int y = 0; y < 4 + p_Vid->chroma_blocks8x8; ++y) counts[x][y] = 16;
  }

  // The luma samples, then the chroma samples.
  StorablePicture* picture = p_Vid->recon_picture;
  if (!picture || !picture->active_plane)
    fatal_error("write_pcm_mb: there is no reconstruction to write", EXIT_INTERNAL);
  bits += write_pcm_luma(mb, picture->active_plane, bs, &se, &mb->bits_luma_coeff);
  const int cfi = chroma_format_idc(mb);
  if (cfi != 0 && !mb->p_Inp->SeparateColourPlane) {
    if (!picture->imgUV) fatal_error("write_pcm_mb: there is no chroma reconstruction", EXIT_INTERNAL);
    for (int uv = 0; uv < 2; ++uv)
      bits += write_pcm_chroma(mb, picture->imgUV[uv], bs, &se, &mb->bits_chroma_coeff);
  }
  return bits;
}

// ---------------------------------------------------------------------------
// Motion
// ---------------------------------------------------------------------------

void fetch_mvp_neighbours(Macroblock* mb, MvpNeighbour* nb, int x, int y, int width) {
  // Here x, y and width are in luma samples within the macroblock. A is to the left, B above, C
  // above and to the right, D above and to the left, each looked up at one sample just outside the
  // block.
  static constexpr int kLuma[2] = {16, 16};
  NeighbourPosition pos[4] = {};
  get_neighbour_4x4_position(mb, x - 1, y, kLuma, &pos[NB_A]);
  get_neighbour_4x4_position(mb, x, y - 1, kLuma, &pos[NB_B]);
  get_neighbour_4x4_position(mb, x + width, y - 1, kLuma, &pos[NB_C]);
  get_neighbour_4x4_position(mb, x - 1, y - 1, kLuma, &pos[NB_D]);
  // C lies in a part of the macroblock not coded yet.
  if (y > 0) {
    // At (4, 4) with width 4, C would be (8, 3), inside the second 8x8 block, which is coded
    // later. At (0, 8) with width 8 it is (8, 7), already coded, so it stays; with width 16 it
    // falls in the macroblock to the right. In the right half the same happens to any block ending
    // at 16.
    if (x < 8) {
      if (y == 8) {
        if (width == 16) pos[NB_C].available = 0;
      } else if (x + width == 8) {
        pos[NB_C].available = 0;
      }
    } else if (x + width == 16) {
      pos[NB_C].available = 0;
    }
  }
  // H.264 puts D in place of a missing C. This has to come after the tests above, which may have
  // just ruled C out; if D is missing too, the entry stays unavailable.
  if (!pos[NB_C].available) pos[NB_C] = pos[NB_D];

  Macroblock* array = mb_array(mb);
  // Only A, B and C are handed on. An unavailable neighbour gets position 0, 0, which is a real
  // place in the picture, so available must be tested before the position is used.
  for (int n = 0; n < 3; ++n) {
    const NeighbourPosition& p = pos[n];
    nb[n].available = p.available ? 1 : 0;
    nb[n].mb_field = p.available ? array[p.nb_mb_addr].is_field_mb : 0;
    nb[n].pos_x = p.available ? p.x_in_pic : 0;
    nb[n].pos_y = p.available ? p.y_in_pic : 0;
  }
}

// Drops neighbours whose vector points to another kind of picture. For a synthesized target only
// synthesized references stay; for any other target only references of the same view do. A
// neighbour that does not use the list, or whose picture is unknown, is left as it is.
void filter_mvp_neighbours_by_reference_view(Macroblock* mb, MvpNeighbour* nb,
                                             const MotionRecord* const* motion, int list, int ref) {
  const Slice* slice = mb->cur_slice;
  // Picture lists are indexed with the macroblock's field offset added, whereas the motion records
  // use the plain list number; mixing the two would read the wrong entry.
  const int lst = mb->field_list_offset + list;
  const StorablePicture* target = list_picture(slice, lst, ref);
  if (!target || !motion) return;
  for (int n = 0; n < 3; ++n) {
    if (!nb[n].available) continue;
    const int r = motion[nb[n].pos_y][nb[n].pos_x].ref_idx[list];
    if (r == -1) continue;
    const StorablePicture* other = list_picture(slice, lst, r);
    if (!other) continue;
    if (target->is_synthesized) {
      if (!other->is_synthesized) nb[n].available = 0;
    } else if (other->view_id != target->view_id) {
      nb[n].available = 0;
    }
  }
}

// The block position is stored in the macroblock, in samples (column 2 becomes 8), before the
// writer is called, since the writer gets no position itself. emit_mb_syntax_p relies on the
// writer being looked up here on each call when it replaces the one for list 0.
int write_block_ref_idx(Macroblock* mb, int column4, int row4, int list, int ref) {
  Slice* slice = mb->cur_slice;
  const int lst = mb->field_list_offset + list;
  if (lst < 0 || lst >= NUM_SLICE_LISTS || !slice->write_ref_idx[lst]) missing_writer("ref_idx");
  mb->syntax_block_x = (int16_t)(4 * column4);
  mb->syntax_block_y = (int16_t)(4 * row4);
  SyntaxElementData se{};
  se.type = SE_REFFRAME;
  se.value1 = ref;
  se.value2 = list;
  slice->write_ref_idx[lst](&se, coeff_partition(slice, SE_REFFRAME));
  mb->bits_motion = (uint16_t)(mb->bits_motion + se.length);
  return se.length;
}

int write_block_mvd(Macroblock* mb, int column0, int row0, int column_end, int row_end, int ref,
                    int list, int mode, int bipred) {
  Slice* slice = mb->cur_slice;
  const int lst = mb->field_list_offset + list;

  // No difference is written for a synthesized reference; the mode and reference are checked.
  const StorablePicture* reference = list_picture(slice, lst, ref);
  if (reference && reference->is_synthesized) return 0;
  if (mode < 0 || mode > MB_SUB_4x4 || ref < 0) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "write_block_mvd: block mode %d with reference index %d", mode, ref);
    fatal_error(fatal_message_buffer, EXIT_INTERNAL);
  }
  if (!mb->mvp.mv_predictor) fatal_error("write_block_mvd: no vector predictor is installed", EXIT_INTERNAL);

  // The motion records, or those of the trial.
  MotionRecord** motion = motion_records(mb);
  if (!motion) fatal_error("write_block_mvd: the picture has no motion records", EXIT_INTERNAL);
  Mv*** trial = nullptr;  // [block mode][4x4 row][4x4 column]
  // The final pass takes its vectors from the picture's motion records, a trial from the search
  // results. The bi-predictive sets apply only to reference 0, and bipred 1 or 2 selects set 0 or
  // 1. Otherwise the vectors found for this list and reference are used.
  if (!mb->final_write) {
    if (bipred && ref == 0 && bipred_search_allowed(mb, mode) && slice->bipred_mv)
      trial = slice->bipred_mv[bipred - 1][list][0];
    else if (slice->all_mv && ref < slice->list_capacity)
      trial = slice->all_mv[list][ref];
    if (!trial) fatal_error("write_block_mvd: no trial vectors for the reference", EXIT_INTERNAL);
  }

  // The differences of every block of the partition.
  const int step_x = partition_width_in_blocks[mode], step_y = partition_height_in_blocks[mode];
  int bits = 0;
  for (int j = row0; j < row_end; j += step_y) {
    mb->syntax_block_y = (int16_t)(4 * j);
    for (int i = column0; i < column_end; i += step_x) {
      mb->syntax_block_x = (int16_t)(4 * i);
      // The records are addressed by picture position, the trial vectors by position within the
      // macroblock.
      const Mv v =
          mb->final_write ? motion[mb->blk4_y + j][mb->blk4_x + i].mv[list] : trial[mode][j][i];
      MvpNeighbour nb[3];
      fetch_mvp_neighbours(mb, nb, 4 * i, 4 * j, 4 * step_x);
      if (slice->depth_based_mvp_flag)
        filter_mvp_neighbours_by_reference_view(mb, nb, motion, list, ref);
      Mv pred{0, 0};
      // The neighbours' vectors are read from the motion records even in a trial, and a neighbour
      // can be an earlier block of this macroblock. The records must therefore hold the vectors of
      // those blocks by now.
      mb->mvp.mv_predictor(&mb->mvp, nb, &pred, ref, motion, list, 4 * i, 4 * j, 4 * step_x,
                           4 * step_y, slice->depth_based_mvp_flag);
      const int mvd[2] = {v.mv_x - pred.mv_x, v.mv_y - pred.mv_y};
      // The difference is copied to every 4x4 block of the partition, because later CABAC contexts
      // may look at any of them.
      for (int l = 0; l < step_y; ++l)
        for (int m = 0; m < step_x; ++m) {
          mb->mvd[list][j + l][i + m][0] = (int16_t)mvd[0];
          mb->mvd[list][j + l][i + m][1] = (int16_t)mvd[1];
        }
      // Horizontal part first, then vertical. The second argument packs list and component: list 1
      // vertical gives 1 + 2 = 3.
      for (int k = 0; k < 2; ++k)
        bits += put_element(mb, slice->write_mvd, "mvd", SE_MVD, mvd[k], list + 2 * k);
    }
  }

  // Motion bits of the macroblock.
  mb->bits_motion = (uint16_t)(mb->bits_motion + bits);
  return bits;
}

// P macroblocks use list 0 and B macroblocks both. The count also enables the short form without
// reference indices, which write_motion_info considers for a single list only.
int write_motion_info_p(Macroblock* mb) { return write_motion_info(mb, 1); }
int write_motion_info_b(Macroblock* mb) { return write_motion_info(mb, 2); }

// ---------------------------------------------------------------------------
// The macroblock writers
// ---------------------------------------------------------------------------

int emit_mb_syntax_intra(Macroblock* mb, int trial, int* texture_bits) {
  Slice* slice = mb->cur_slice;
  const int type = mb->mb_type;
  *texture_bits = 0;
  mb->is_intra_mb = is_intra_mb_type_code(type);
  if (slice->symbol_mode == CABAC) clear_cabac_block_state(mb);
  int header = 0;

  // The depth flag precedes even the field flag, so in MBAFF frames its context neighbours are set
  // up with the inferred field value and renewed once it is written.
  if (slice->is_depth && slice->depth_intra_skip_enabled) {
    if (slice->mb_aff_frame_flag) {
      const Macroblock* top = top_of_pair(mb);
      if (is_top_of_pair(mb) || (top && top->skip_flag)) set_neighbours_with_inferred_field(mb);
    }
    mb->depth_intra_skip = type == MB_DEPTH_INTRA_SKIP;
    header += put_element(mb, slice->write_depth_intra_skip_flag, "the depth intra skip flag",
                          SE_MBTYPE, type != MB_DEPTH_INTRA_SKIP, mb->cbp);
    set_cabac_neighbour_mbs(mb);
    // Nothing else is sent for such a macroblock, so the result is the header alone, with
    // texture_bits at 0.
    if (mb->depth_intra_skip) {
      add_header_bits(mb, header);
      return header;
    }
  } else {
    mb->depth_intra_skip = 0;
  }

  if (slice->mb_aff_frame_flag && field_flag_due(mb, slice->slice_type))
    header += put_element(mb, slice->write_field_flag, "mb_field_decoding_flag", SE_MBTYPE,
                          mb->is_field_mb);
  header += put_element(mb, slice->write_mb_type, "mb_type", SE_MBTYPE, get_mb_type_code(mb));
  add_header_bits(mb, header);
  return write_mb_remainder(mb, trial, texture_bits, header, false, false);
}

int emit_mb_syntax_p(Macroblock* mb, int trial, int* texture_bits) {
  Slice* slice = mb->cur_slice;
  *texture_bits = 0;
  mb->is_intra_mb = is_intra_mb_type_code(mb->mb_type);
  if (slice->symbol_mode != CABAC) {
    // The CAVLC path has no depth intra skip flag. It is cleared because write_mb_remainder would
    // otherwise end early on a value left from before.
    mb->depth_intra_skip = 0;
    return emit_inter_cavlc(mb, trial, texture_bits, false);
  }
  clear_cabac_block_state(mb);
  // A luminance-compensated macroblock writes no list-0 reference indices.
  const ElementWriterFn ref_writer = slice->write_ref_idx[0];
  // The writer belongs to the slice, so the swap would also affect the macroblocks that follow; it
  // is undone as soon as this one is written.
  if (mb->alc_flag == 1) slice->write_ref_idx[0] = skip_syntax_element<SliceDataPartition>;
  const int bits = emit_inter_cabac(mb, trial, texture_bits, false);
  slice->write_ref_idx[0] = ref_writer;
  return bits;
}

// Follows the P writer, but tells the shared code to use the B rules for skip and type codes, and
// leaves the reference index writers alone.
int emit_mb_syntax_b(Macroblock* mb, int trial, int* texture_bits) {
  Slice* slice = mb->cur_slice;
  *texture_bits = 0;
  mb->is_intra_mb = is_intra_mb_type_code(mb->mb_type);
  if (slice->symbol_mode != CABAC) {
    mb->depth_intra_skip = 0;
    return emit_inter_cavlc(mb, trial, texture_bits, true);
  }
  clear_cabac_block_state(mb);
  return emit_inter_cabac(mb, trial, texture_bits, true);
}
