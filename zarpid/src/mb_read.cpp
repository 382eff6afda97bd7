/*
 * Reads one macroblock of an I, P or B slice from the bitstream into its Macroblock record and
 * into the motion records of the picture being decoded. The entry point for the slice type
 * prepares the macroblock, reads skip and field flags and the type, has the type translated, and
 * then reads sub-types, motion, intra modes and residual as the type calls for. Elements pass
 * through shared helpers that choose between CAVLC and CABAC at each read. Reference indices are
 * stored before vectors, because vector prediction looks them up. The skip-run counter lives in
 * the slice and outlasts a macroblock: it counts CAVLC skips and also tells B skip from B direct.
 */
#include "mb_read.h"

#include <cstdio>
#include <cstring>

#include "cabac.h"
#include "direct.h"
#include "fatal.h"
#include "macroblock.h"
#include "mb_partition.h"
#include "pskip_mv.h"
#include "standins.h"
#include "vlc.h"
#include "exit_codes.h"

namespace {

// The result comes back in se->value1. value2 is an input for some elements (the list of a
// reference index) and a second output for others (the cbp of the B skip flags).
typedef void (*CabacElementReader)(Macroblock* currMB, SyntaxElementData* se,
                                   ArithDecodingEnvironment* dep);

// Largest coded mb_type of any slice type (B: 48, P: 31 after the +1).
constexpr int MAX_CODED_MB_TYPE = 48;

inline bool is_cabac(const Slice* s) { return s->active_pps->entropy_coding_mode_flag != 0; }

// The table has one row for slices without data partitioning and one for slices with it, so the
// same element type can map to a different partition. Pass the element's own type here, not that
// of a neighbouring element.
inline SliceDataPartition* partition_of(Slice* s, int type) {
  return &s->partArr[partition_of_element[s->data_partition_mode ? 1 : 0][type]];
}

// CAVLC codes are read in CAVLC slices and from partitions marked erroneous.
inline bool reads_cavlc(const Slice* s, const SliceDataPartition* dp) {
  // The error flag is tested per partition, so even in a CABAC slice a flagged partition takes the
  // CAVLC path and its arithmetic decoder is left alone.
  return !is_cabac(s) || dp->bitstream->error_flag;
}

// The partition's element reader; the CABAC one called directly, so that
// the element's reader is called directly too.
inline void call_element_reader(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp) {
  if (dp->element_reader == readPartitionElement_CABAC)
    readPartitionElement_CABAC(mb, se, dp);
  else
    dp->element_reader(mb, se, dp);
}

// One read from an unflagged partition is enough to clear the macroblock's error mark. A flagged
// partition leaves the mark as it was.
inline void note_read(Macroblock* mb, const SliceDataPartition* dp) {
  if (!dp->bitstream->error_flag) mb->mb_error_flag = 0;
}

// One element: an Exp-Golomb code through `mapping`, or the CABAC reader
// (value2 may carry its input). A read past the data gives 0.
int read_element(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp,
                 void (*mapping)(int, int, int*, int*), CabacElementReader cabac) {
  // Preset because the readers report through se: one that stores nothing leaves 0 and not the
  // value of the previous element, as callers reuse the same se.
  se->value1 = 0;
  if (reads_cavlc(mb->parent_slice, dp)) {
    se->element_mapping = mapping;
    readPartitionElement_CAVLC(mb, se, dp);
  } else {
    // read_header_cavlc passes a null reader. That holds because it runs only when the slice is
    // not CABAC, so this branch is not reached from there.
    se->element_reading = cabac;
    call_element_reader(mb, se, dp);
  }
  note_read(mb, dp);
  return se->value1;
}

// A one-bit flag: u(1), or the CABAC reader.
int read_flag(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp,
              CabacElementReader cabac) {
  se->value1 = 0;
  if (reads_cavlc(mb->parent_slice, dp)) {
    // readFixedLength_CAVLC takes its bit count from se->len, which may still hold the length of
    // the previous element.
    se->len = 1;
    readFixedLength_CAVLC(se, dp->bitstream);
  } else {
    se->element_reading = cabac;
    call_element_reader(mb, se, dp);
  }
  note_read(mb, dp);
  return se->value1;
}

const char* slice_kind(const Slice* s) {
  switch (s->slice_type) {
    case P_SLICE: return "a P";
    case B_SLICE: return "a B";
    case SP_SLICE: return "an SP";
    case SI_SLICE: return "an SI";
    default: return "an I";
  }
}

// The value read for mb_type (plus the P offset), kept only when it fits
// the record; the type translation checks it against its table.
void store_mb_type(Macroblock* mb, int value, int offset) {
  // The range is tested before the offset is added, so a CAVLC P slice can store up to 48 + 1 =
  // 49. The CABAC headers also pass skip flags through here, where 0 and 1 fit trivially.
  if (value < 0 || value > MAX_CODED_MB_TYPE) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "mb_type %d out of range in %s slice",
             value, slice_kind(mb->parent_slice));
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  mb->mb_type = (int16_t)(value + offset);
}

// Fills the counts of all three planes and all sixteen 4x4 blocks. CAVLC picks its coefficient
// tables from neighbouring counts, so macroblocks without parsed residual must set them too: 0 for
// skip, 16 for I_PCM.
void set_coeff_counts(Macroblock* mb, byte value) {
  memset(mb->p_Vid->total_coeff_counts[mb->mb_addr], value, sizeof(byte[3][4][4]));
}

// Start of every reader: the pair's field flag for a bottom macroblock,
// the slice QP, and the partition of the header elements.
SliceDataPartition* start_reading(Macroblock* mb) {
  Slice* s = mb->parent_slice;
  const int n = mb->mb_addr;
  // A slice starts with a new mb_skip_run.
  if (s->decoded_mb_count == 0) s->skip_run_counter = -1;
  // A bottom macroblock starts with the flag of its top one, which must therefore be read first.
  // All others start as frame macroblocks until a flag is read or inferred.
  mb->mb_field_decoding_flag =
      s->MbaffFrameFlag && (n & 1) ? s->mb_data[n - 1].mb_field_decoding_flag : 0;
  set_mb_qp(mb, s->qp);
  // A partition lost for an earlier picture does not carry over.
  mb->lost_partition_flag = 0;
  return partition_of(s, SE_MBTYPE);
}

// Gives the offset into listX: 0 for frame macroblocks, 2 for a top field one, 4 for a bottom
// field one. List 1 of a bottom field macroblock is thus listX[4 + 1]. It must be set again
// whenever the field flag changes.
inline void set_field_list_base(Macroblock* mb) {
  mb->field_list_base =
      (int16_t)(mb->mb_field_decoding_flag ? ((mb->mb_addr & 1) ? 4 : 2) : 0);
}

// Common tail of a macroblock that is not depth-intra-skipped.
void coded_mb_tail(Macroblock* mb, SliceDataPartition* dp) {
  // Skipped macroblocks pass through here as well. The field flag must be final by now, since it
  // is copied to the picture and to the vector predictor.
  Slice* s = mb->parent_slice;
  s->dec_picture->motion.mb_field[mb->mb_addr] = (byte)mb->mb_field_decoding_flag;
  mb->mvp.mb_field_flag = mb->mb_field_decoding_flag;
  // In a field pair both macroblocks cover the same rows of their own field. For a pair starting
  // at block row 8, the top one gives 8 / 2 = 4 and the bottom one, at row 12, gives (12 - 4) / 2
  // = 4.
  if (s->MbaffFrameFlag && mb->mb_field_decoding_flag)
    mb->block_y_mbaff = (mb->mb_addr & 1) ? (mb->block_y - 4) / 2 : mb->block_y / 2;
  else
    mb->block_y_mbaff = mb->block_y;
  s->siblock[mb->mb_y][mb->mb_x] = 0;
  // Turns the coded number into the internal type, so comparisons with I16MB, INTER8x8 or PCM_MB
  // are valid only after this call. With ivmp_flag set no mb_type was read and there is nothing to
  // translate.
  if (!mb->ivmp_flag) s->map_mb_type(mb);
  if (s->psip_enabled && mb->mb_type == I16MB) {
    SyntaxElementData se{};
    se.type = SE_MBTYPE;
    read_element(mb, &se, dp, map_ue, readPsip16x16_CABAC);
  }
}

// transform_size_8x8_flag of an intra NxN macroblock.
void read_intra_transform_flag(Macroblock* mb) {
  // Must run before the intra modes are read, because the type decides how many there are. An
  // intra NxN macroblock arrives as INTRA4x4 and becomes INTRA8x8 when the flag is 1.
  Slice* s = mb->parent_slice;
  if (mb->mb_type == INTRA4x4 && s->transform_8x8_mode_flag) {
    SyntaxElementData se{};
    se.type = SE_MBTYPE;
    mb->luma_transform_size_8x8_flag =
        read_flag(mb, &se, partition_of(s, SE_MBTYPE), readTransformSize8x8Flag_CABAC);
    if (mb->luma_transform_size_8x8_flag) {
      mb->mb_type = INTRA8x8;
      memset(mb->partition_mode, INTRA8x8, sizeof mb->partition_mode);
      // Direction -1 matches neither list in uses_list, so no partition is taken for an inter one.
      memset(mb->partition_dir, -1, sizeof mb->partition_dir);
    }
  } else {
    mb->luma_transform_size_8x8_flag = 0;
  }
}

void read_pcm(Macroblock* mb) {
  Slice* s = mb->parent_slice;
  s->mb_buffers_clean = 0;  // the samples go to mb_coeffs
  // I_PCM samples cannot be read when the partition that carries them is missing, so defaults take
  // their place.
  if (s->data_partition_mode && s->partition_b_missing)
    fill_ipcm_defaults(mb);
  else
    read_ipcm_samples(s, partition_of(s, SE_IPCM));
  // I_PCM counts as 16 coefficients in each block when later CAVLC macroblocks derive their
  // context from it.
  if (!is_cabac(s)) set_coeff_counts(mb, 16);
}

// Intra modes (and PSIP data) of an intra macroblock other than I_PCM.
void read_intra_modes(Macroblock* mb, SliceDataPartition* dp) {
  Slice* s = mb->parent_slice;
  read_intra_pred_modes(mb);
  if (s->psip_enabled && (mb->mb_type == INTRA4x4 || mb->mb_type == INTRA8x8)) {
    SyntaxElementData se{};
    se.type = SE_MBTYPE;
    read_element(mb, &se, dp, map_ue,
                 mb->mb_type == INTRA4x4 ? readPsip4x4_CABAC : readPsip8x8_CABAC);
  }
}

// The callers return right after this, so a skipped macroblock reads no mb_type, modes or residual
// and does not go through coded_mb_tail.
void depth_intra_skip(Macroblock* mb) {
  Slice* s = mb->parent_slice;
  if (s->set_depth_intra_skip_mode)
    s->set_depth_intra_skip_mode(mb);
  else
    standin_derive_depth_intra_skip_mode(mb);
  clear_mb_motion(mb);
}

// Decides whether the flag is present in the stream at all. Callers take it as 0 when this is
// false, so a wrong answer here would shift every later element of a coded macroblock.
bool reads_ivmp_flag(Macroblock* mb) {
  Slice* s = mb->parent_slice;
  return s->layer == DEPTH_LAYER && s->ivmp_enabled && s->can_inherit_texture_motion &&
         s->can_inherit_texture_motion(mb) > 0;
}

// The order matters: the inherited motion is written over cleared records. The callers do not
// clear again on the IVMP path, which would wipe it out.
void inherit_motion(Macroblock* mb) {
  clear_mb_motion(mb);
  if (mb->parent_slice->inherit_texture_motion) mb->parent_slice->inherit_texture_motion(mb);
}

// The field flag of a top macroblock whose pair is skipped whole: from the
// left pair, else the upper pair, else frame.
void infer_skipped_pair_field_flag(Macroblock* mb) {
  Slice* s = mb->parent_slice;
  const int n = mb->mb_addr;
  const int w = s->dec_picture->PicWidthInMbs;
  // Pairs are numbered two by two, so n - 2 is the top macroblock of the left pair and n - 2w that
  // of the pair above. The modulo rejects the left picture edge: with w = 11, n = 22 starts the
  // second pair row, 22 % 22 is 0, and the pair above (n = 0) is tried.
  if (check_mb_available(n - 2, mb) && n % (2 * w) != 0)
    mb->mb_field_decoding_flag = s->mb_data[n - 2].mb_field_decoding_flag;
  else if (check_mb_available(n - 2 * w, mb))
    mb->mb_field_decoding_flag = s->mb_data[n - 2 * w].mb_field_decoding_flag;
  else
    mb->mb_field_decoding_flag = 0;
}

// mb_skip_run, the field flag and mb_type of CAVLC P and B slices; the P
// types are read plus 1 so that 0 is the skipped macroblock.
void read_header_cavlc(Macroblock* mb, SliceDataPartition* dp, bool top_skipped, int offset) {
  Slice* s = mb->parent_slice;
  const bool top = (mb->mb_addr & 1) == 0;
  SyntaxElementData se{};
  se.type = SE_MBTYPE;
  mb->vsp_skip_flag = 0;
  mb->vsp_direct_flag = 0;
  // The counter is -1 when a run must be read, 0 when the next macroblock is coded, and above 0
  // while skips remain. A run of 2 goes 2 to 1 and 1 to 0 over two skipped macroblocks; the third
  // is coded and leaves -1, so the fourth reads a new run.
  if (s->skip_run_counter == -1) s->skip_run_counter = read_element(mb, &se, dp, map_ue, nullptr);

  if (s->skip_run_counter == 0) {
    // The flag is sent once per pair. A bottom macroblock reads it only if the top one was
    // skipped; otherwise it keeps the copy made by start_reading.
    if (s->MbaffFrameFlag && (top || top_skipped))
      mb->mb_field_decoding_flag = read_flag(mb, &se, dp, nullptr);
    mb->ivmp_flag = reads_ivmp_flag(mb) ? read_flag(mb, &se, dp, nullptr) : 0;
    if (mb->ivmp_flag)
      inherit_motion(mb);
    else
      store_mb_type(mb, read_element(mb, &se, dp, map_ue, nullptr), offset);
    // Goes from 0 to -1. Besides asking for a new run, this tells read_macroblock_b_slice that a
    // type of 0 is direct and not skip.
    s->skip_run_counter--;
    mb->skip_flag = 0;
  } else {
    s->skip_run_counter--;
    // In P slices 0 is free for skip thanks to the offset. In B slices it is shared with the
    // direct type, and the counter, still 0 or more here, separates them.
    mb->mb_type = 0;
    mb->mb_error_flag = 0;
    mb->skip_flag = 1;
    if (s->MbaffFrameFlag && top) {
      // The run ended on this top macroblock, whose inferred motion depends on the field mode of
      // the pair, so the mode is needed before the bottom one is parsed.
      if (s->skip_run_counter == 0) {
        // The bottom macroblock is coded: its field flag is the next bit,
        // left in place for it to read.
        const Bitstream* bs = dp->bitstream;
        const int bit = peek_bits_at(bs->streamBuffer, bs->bit_pos, bs->length * 8 + 7, 1);
        mb->mb_field_decoding_flag = bit > 0;
      } else {
        // The run goes on, so the bottom macroblock is skipped too and no flag is sent for the
        // pair. It will copy the value inferred here.
        infer_skipped_pair_field_flag(mb);
      }
    }
  }
  set_field_list_base(mb);
}

// The field flag of a CABAC P or B pair after the skip flags (a skipped top
// macroblock peeks at its pair's flag), then the field list base.
void read_pair_field_flag_cabac(Macroblock* mb, SliceDataPartition* dp, SyntaxElementData* se,
                                bool top,
                                int (*peek)(Slice*, SyntaxElementData*, SliceDataPartition*)) {
  Slice* s = mb->parent_slice;
  if (s->MbaffFrameFlag) {
    // A coded top macroblock reads the flag, and a coded bottom one only after a skipped top. In
    // the remaining cases the inferred or copied flag stands.
    if (top ? !mb->skip_flag : (s->mb_data[mb->mb_addr - 1].skip_flag && !mb->skip_flag))
      mb->mb_field_decoding_flag = read_flag(mb, se, dp, readFieldDecodingFlag_CABAC);
    else if (top && mb->skip_flag)
      peek(s, se, dp);
  }
  set_field_list_base(mb);
  // Neighbours are chosen by field mode in MBAFF pictures, so those set up for the skip flags may
  // no longer fit once the real field flag is known.
  set_cabac_neighbours(mb);
}

// IVMP and depth intra skip of a coded CABAC P or B macroblock; true when its
// mb_type follows.
bool read_coded_type_prefix_cabac(Macroblock* mb, SliceDataPartition* dp, SyntaxElementData* se) {
  Slice* s = mb->parent_slice;
  mb->ivmp_flag = reads_ivmp_flag(mb) ? read_flag(mb, se, dp, readIvmpFlag_CABAC) : 0;
  if (mb->ivmp_flag) {
    // The motion is inherited, so no type follows and the caller keeps the nonzero mb_type left by
    // the skip flag.
    inherit_motion(mb);
    return false;
  }
  if (s->layer == DEPTH_LAYER && mb->p_Vid->depth_intra_skip_prediction) {
    set_cabac_neighbours(mb);
    // The element is inverted: a value of 0 means the macroblock is skipped. map_ue comes into
    // play only on the CAVLC path.
    mb->depth_intra_skip_flag = read_element(mb, se, dp, map_ue, readDepthIntraSkipFlag_CABAC) == 0;
  }
  return !mb->depth_intra_skip_flag;
}

// Skip and VSP flags, field flag, ALC skip, IVMP, depth intra skip and
// mb_type of CABAC P slices.
void read_header_cabac_p(Macroblock* mb, SliceDataPartition* dp, bool top_skipped) {
  Slice* s = mb->parent_slice;
  const bool top = (mb->mb_addr & 1) == 0;
  SyntaxElementData se{};
  se.type = SE_MBTYPE;
  // The skip flag comes before the field flag in the stream, yet its context depends on the field
  // mode, so a guess is put in place first.
  if (s->MbaffFrameFlag && (top || top_skipped)) infer_field_flag(mb);
  set_cabac_neighbours(mb);

  // The neighbours decide which of the two flags comes first. As soon as one signals a skip the
  // other is absent and must not be read.
  const bool vsp_first = check_neighbours_vsp_skipped(mb) != 0;
  auto read_skip = [&] {
    // The flag itself is stored as a provisional type: 0 marks a skipped macroblock, and 1 only
    // says that a real mb_type may follow.
    store_mb_type(mb, read_element(mb, &se, dp, map_ue, readSkipFlag_P_CABAC), 0);
    mb->skip_flag = se.value1 == 0;
  };
  auto read_vsp = [&] {
    store_mb_type(mb, read_element(mb, &se, dp, map_ue, readVspFlag_P_CABAC), 0);
    mb->vsp_skip_flag = se.value1 == 0;
  };
  if (vsp_first) {
    if (s->vsp_ref_present) read_vsp();
    if (!mb->vsp_skip_flag) read_skip();
  } else {
    read_skip();
    if (!mb->skip_flag && s->vsp_ref_present) read_vsp();
  }

  read_pair_field_flag_cabac(mb, dp, &se, top, peek_next_field_flag_p);

  // This form of the flag belongs to an ordinary skip. VSP skips also have type 0 and are
  // excluded; coded macroblocks read theirs later in read_alc_flag.
  if (!mb->vsp_skip_flag && s->alc_enabled && mb->mb_type == 0)
    mb->alc_flag = read_flag(mb, &se, dp, readAlcSkipFlag_CABAC);

  // Replaces the provisional 1. The offset is 0 here, unlike in the CAVLC header, so the value
  // from the CABAC reader is used as it is.
  if (mb->mb_type != 0 && read_coded_type_prefix_cabac(mb, dp, &se))
    store_mb_type(mb, read_element(mb, &se, dp, map_ue, readMbType_P_CABAC), 0);
}

// The same for CABAC B slices; the flags' second value is the cbp, and a
// skipped macroblock sets the skip-run counter to 0.
void read_header_cabac_b(Macroblock* mb, SliceDataPartition* dp, bool top_skipped) {
  Slice* s = mb->parent_slice;
  const bool top = (mb->mb_addr & 1) == 0;
  SyntaxElementData se{};
  se.type = SE_MBTYPE;
  if (s->MbaffFrameFlag && (top || top_skipped)) infer_field_flag(mb);
  set_cabac_neighbours(mb);

  const bool vsp_first = check_neighbours_vsp_skipped(mb) != 0;
  bool read_any = false;
  auto read_skip = [&] {
    // The reader returns the cbp in value2, so a leftover from the preceding flag must not pass
    // for one.
    se.value2 = 0;
    store_mb_type(mb, read_element(mb, &se, dp, map_ue, readSkipFlag_B_CABAC), 0);
    mb->cbp = se.value2;
    mb->skip_flag = se.value1 == 0;
    read_any = true;
  };
  auto read_vsp = [&] {
    se.value2 = 0;
    store_mb_type(mb, read_element(mb, &se, dp, map_ue, readVspSkipFlag_B_CABAC), 0);
    mb->cbp = se.value2;
    mb->vsp_skip_flag = se.value1 == 0;
    read_any = true;
  };
  if (vsp_first) {
    if (s->vsp_ref_present) read_vsp();
    if (!mb->vsp_skip_flag) read_skip();
  } else {
    read_skip();
    if (!mb->skip_flag && s->vsp_ref_present) read_vsp();
  }
  // se holds the last flag read. A skip with cbp 0 sets the counter to 0, which
  // read_macroblock_b_slice takes as B skip. Otherwise the counter keeps its -1, and a type of 0
  // means direct with residual.
  if (read_any && se.value1 == 0 && se.value2 == 0) s->skip_run_counter = 0;

  read_pair_field_flag_cabac(mb, dp, &se, top, peek_next_field_flag_b);

  if (mb->mb_type != 0 && read_coded_type_prefix_cabac(mb, dp, &se)) {
    store_mb_type(mb, read_element(mb, &se, dp, map_ue, readMbType_B_CABAC), 0);
    // Type 0 at this point is a coded direct macroblock, as a skipped one does not enter this
    // block.
    if (mb->mb_type == 0 && s->vsp_ref_present)
      mb->vsp_direct_flag = (int8_t)read_flag(mb, &se, dp, readVspDirectFlag_B_CABAC);
  }
}

// ALC flag of a coded P macroblock and the index of its inter-view reference.
void read_alc_flag(Macroblock* mb, SliceDataPartition* dp) {
  Slice* s = mb->parent_slice;
  // The comparison uses the translated type, so this must run after coded_mb_tail. Types above
  // INTER8x8 carry no flag.
  mb->alc_flag_coded = !mb->ivmp_flag && mb->mb_type <= INTER8x8;
  if (!mb->alc_flag_coded) return;
  SyntaxElementData se{};
  se.type = SE_MBTYPE;
  mb->alc_flag = read_flag(mb, &se, dp, readAlcFlag_CABAC);
  MotionRecord** rows = s->dec_picture->motion_records;
  // The flag is copied to all sixteen 4x4 records so that it can be looked up by picture position.
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) rows[mb->block_y + j][mb->block_x + i].lc_flag = mb->alc_flag;
  if (!mb->alc_flag) return;
  mb->alc_ref_idx = 0;
  const int size = s->listXsize[0] < MAX_LIST_SIZE ? s->listXsize[0] : MAX_LIST_SIZE;
  // The last match wins: with other-view pictures at entries 1 and 3 the index becomes 3. Without
  // a match it stays 0.
  for (int i = 0; i < size; ++i)
    if (s->listX[0][i] && s->listX[0][i]->view_id != s->view_id) mb->alc_ref_idx = i;
}

// NoMbPartLessThan8x8Flag of an 8x8 macroblock from its four block modes.
int no_sub_partition_below_8x8(const Macroblock* mb) {
  // Block mode 0 is a direct sub-macroblock. It counts as undivided only when direct motion is
  // inferred per 8x8 block, since otherwise each 4x4 block may move on its own. Three SUB8x8
  // blocks and one direct block thus give the value of direct_8x8, while a single finer split
  // gives 0.
  const int direct_8x8 = mb->parent_slice->active_sps->direct_8x8_inference_flag;
  int flag = 1;
  for (int k = 0; k < 4; ++k)
    flag &= mb->partition_mode[k] == SUB8x8 || (mb->partition_mode[k] == 0 && direct_8x8);
  return flag;
}

// All four types are read before any motion, since the index and vector loops need every block's
// mode and direction.
void read_sub_mb_types(Macroblock* mb, SliceDataPartition* dp) {
  const bool b = mb->parent_slice->slice_type == B_SLICE;
  SyntaxElementData se{};
  se.type = SE_MBTYPE;
  for (int k = 0; k < 4; ++k)
    set_partition_mode(mb, read_element(mb, &se, dp, map_ue,
                                        b ? readSubMbType_B_CABAC : readSubMbType_P_CABAC),
                       k);
  mb->NoMbPartLessThan8x8Flag = no_sub_partition_below_8x8(mb);
}

// Under constrained intra prediction, intra macroblocks may not predict from inter ones, so each
// inter macroblock is marked unusable. is_intra_mb must already be set for the final type.
void apply_constrained_intra(Macroblock* mb) {
  Slice* s = mb->parent_slice;
  if (s->active_pps->constrained_intra_pred_flag && !mb->is_intra_mb) s->intra_block[mb->mb_addr] = 0;
}

// The rest of a coded intra or inter macroblock of a P or B slice.
void read_coded_rest(Macroblock* mb, SliceDataPartition* dp) {
  Slice* s = mb->parent_slice;
  if (mb->mb_type == PCM_MB) {
    read_pcm(mb);
    return;
  }
  // INTER8x8 is left out because the callers have already read its motion; a second call would
  // consume bits that belong to the residual.
  if (mb->is_intra_mb)
    read_intra_modes(mb, dp);
  else if (mb->mb_type != INTER8x8)
    s->read_motion_data(mb);
  s->read_residual(mb);
}

// A field macroblock refers to single fields, two per frame, so 3 frames become 6 references. The
// counts belong to the slice, so this runs once per macroblock, ahead of any reference index: a
// second call would double them again.
void double_field_ref_counts(Macroblock* mb) {
  Slice* s = mb->parent_slice;
  if (s->MbaffFrameFlag && mb->mb_field_decoding_flag) {
    s->num_ref_idx_active[0] <<= 1;
    s->num_ref_idx_active[1] <<= 1;
  }
}

// ---------------------------------------------------------------- motion data

inline MvpNeighbour to_mvp_neighbour(const Macroblock* mb, const NeighbourPosition& p) {
  // An unavailable neighbour keeps zeroed fields, and its position must not be used to index
  // motion records.
  MvpNeighbour n{};
  n.available = p.available;
  if (p.available) {
    // The neighbour's field mode goes along because vectors and indices of frame and field
    // macroblocks are on different scales.
    n.mb_field = mb->parent_slice->mb_data[p.mb_addr].mb_field_decoding_flag;
    n.pos_x = p.picture_x;
    n.pos_y = p.picture_y;
  }
  return n;
}

inline int16_t clamp16(int v) { return (int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// Indices outside the limit end decoding, since they would later be used to index the reference
// lists.
[[noreturn]] void bad_ref_idx(int list, int value, int limit) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "ref_idx_l%d %d out of range (%d reference pictures)", list, value, limit);
  fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
}

// Reference indices reach the lists only inside the list size in force
// (already doubled for field macroblocks) and the lists' capacity.
inline int ref_idx_limit(const Slice* s, int list) {
  const int n = s->num_ref_idx_active[list];
  return n < MAX_LIST_SIZE ? n : MAX_LIST_SIZE;
}

// The reader of list `list` for the macroblock.
void choose_ref_idx_reader(Macroblock* mb, SliceDataPartition* dp, int list, bool all_zero) {
  Slice* s = mb->parent_slice;
  // With a single reference, or when all are known to be 0, no index is sent and reading one would
  // lose sync.
  mb->ref_idx_reader = read_ref_idx_zero;
  if (s->num_ref_idx_active[list] > 1 && !all_zero) {
    // CAVLC codes an index with two possible values as one bit. The count is the doubled one for
    // field macroblocks, so a single frame reference gives 2 and takes this path.
    if (reads_cavlc(s, dp) && s->num_ref_idx_active[list] == 2)
      mb->ref_idx_reader = read_ref_idx_one_bit;
    else
      mb->ref_idx_reader = read_ref_idx;
  }
}

// Turns stored indices into picture pointers, so it runs after the indices are in place. An index
// of -1, or a missing list, gives a null picture.
void set_reference_pictures(Macroblock* mb, int list) {
  Slice* s = mb->parent_slice;
  StorablePicture** pics = s->listX[mb->field_list_base + list];
  MotionRecord** rows = s->dec_picture->motion_records;
  for (int j = 0; j < 4; ++j) {
    MotionRecord* m = &rows[mb->block_y + j][mb->block_x];
    for (int i = 0; i < 4; ++i) {
      const int ref = m[i].ref_idx[list];
      m[i].ref_pic[list] = ref >= 0 && ref < MAX_LIST_SIZE && pics ? pics[ref] : nullptr;
    }
  }
}

void read_one_mvd(SyntaxElementData* se, SliceDataPartition* dp, Macroblock* mb, int list, int i,
                  int j, int bw, int bh) {
  Slice* s = mb->parent_slice;
  MotionRecord** motion = s->dec_picture->motion_records;
  // The index was stored earlier by read_ref_idx_list; the predictor compares it with those of the
  // neighbours.
  const int ref = motion[mb->block_y + j][mb->block_x + i].ref_idx[list];
  // Block units become luma samples, so a partition at i = 2, bw = 2 has x = 8 and w = 8.
  const int x = 4 * i, y = 4 * j, w = 4 * bw, h = 4 * bh;
  mb->cur_block_x = x;
  mb->cur_block_y = y;

  NeighbourPosition block[4];
  get_mvp_neighbours(mb, block, x, y, w);
  int depth_based = 0;
  if (s->layer == TEXTURE_LAYER && s->depth_based_mvp_flag) {
    standin_filter_depth_mvp_candidates(mb, block, motion, list, ref);
    depth_based = 1;
  }
  const MvpNeighbour nb[3] = {to_mvp_neighbour(mb, block[0]), to_mvp_neighbour(mb, block[1]),
                              to_mvp_neighbour(mb, block[2])};
  Mv pred{0, 0};
  mb->mvp.mv_predictor(&mb->mvp, nb, &pred, ref, motion, list, x, y, w, h, depth_based);

  StorablePicture** pics = s->listX[mb->field_list_base + list];
  const StorablePicture* ref_pic = ref >= 0 && ref < MAX_LIST_SIZE && pics ? pics[ref] : nullptr;
  int16_t mvd_x = 0, mvd_y = 0;
  // A VSP reference has no vector difference in the stream: both components stay 0 and the
  // predicted vector is used unchanged.
  if (!(ref_pic && ref_pic->is_vsp_picture)) {
    // value2 packs list and component: the list for horizontal, list + 2 for vertical. The
    // vertical component of list 1 is therefore 3.
    se->value2 = list;
    mvd_x = clamp16(read_element(mb, se, dp, map_se, readMvDifference_CABAC));
    se->value2 = list + 2;
    mvd_y = clamp16(read_element(mb, se, dp, map_se, readMvDifference_CABAC));
  }
  const Mv mv{(int16_t)(pred.mv_x + mvd_x), (int16_t)(pred.mv_y + mvd_y)};
  // Every covered 4x4 block gets the result at once, because the next partition of this macroblock
  // may predict from it. The differences are kept as well, as CABAC derives the context of later
  // ones from them.
  for (int jj = j; jj < j + bh; ++jj)
    for (int ii = i; ii < i + bw; ++ii) {
      motion[mb->block_y + jj][mb->block_x + ii].mv[list] = mv;
      mb->mvd[list][jj][ii][0] = mvd_x;
      mb->mvd[list][jj][ii][1] = mvd_y;
    }
}

// Direction 0 or 1 names one list, 2 means both. Mode 0 is direct: its motion is derived, so
// nothing is read for it.
inline bool uses_list(const Macroblock* mb, int k, int list) {
  return (mb->partition_dir[k] == list || mb->partition_dir[k] == 2) && mb->partition_mode[k] != 0;
}

void derive_direct(Macroblock* mb) {
  Slice* s = mb->parent_slice;
  // The deriver is chosen on first use and then stays with the slice.
  if (!s->derive_direct_motion) set_direct_deriver(s);
  s->derive_direct_motion(mb);
}

}  // namespace

// ---------------------------------------------------------------- I and SI slices

void read_macroblock_i_slice(Macroblock* currMB) {
  Macroblock* mb = currMB;
  Slice* s = mb->parent_slice;
  SliceDataPartition* dp = start_reading(mb);
  const bool cabac = is_cabac(s);
  const bool bottom = s->MbaffFrameFlag && (mb->mb_addr & 1);
  const bool depth_skip_tool = s->layer == DEPTH_LAYER && mb->p_Vid->depth_intra_skip_prediction;
  SyntaxElementData se{};
  se.type = SE_MBTYPE;
  mb->skip_flag = 0;

  if (depth_skip_tool) {
    const bool top_skipped = bottom && s->mb_data[mb->mb_addr - 1].depth_intra_skip_flag;
    if (s->MbaffFrameFlag && (!bottom || top_skipped)) infer_field_flag(mb);
    set_cabac_neighbours(mb);
    // Read ahead of the field flag, which is why a field mode had to be inferred for its context
    // first.
    mb->depth_intra_skip_flag =
        read_element(mb, &se, dp, map_ue, readDepthIntraSkipFlag_CABAC) == 0;
  }
  // A top macroblock reads the field flag even when it is depth-skipped, so this must stay before
  // the early return below.
  if (s->MbaffFrameFlag && !bottom)
    mb->mb_field_decoding_flag = read_flag(mb, &se, dp, readFieldDecodingFlag_CABAC);
  if (cabac) set_cabac_neighbours(mb);
  if (mb->depth_intra_skip_flag) {
    depth_intra_skip(mb);
    return;
  }

  store_mb_type(mb, read_element(mb, &se, dp, map_ue, readMbType_I_CABAC), 0);
  coded_mb_tail(mb, dp);
  mb->NoMbPartLessThan8x8Flag = 1;
  read_intra_transform_flag(mb);
  // Intra macroblocks must not leave old motion in the picture records, where neighbours would
  // find it.
  clear_mb_motion(mb);
  if (mb->mb_type == PCM_MB) {
    read_pcm(mb);
    return;
  }
  read_intra_modes(mb, dp);
  s->read_residual(mb);
}

// ---------------------------------------------------------------- P and SP slices

void read_macroblock_p_slice(Macroblock* currMB) {
  Macroblock* mb = currMB;
  Slice* s = mb->parent_slice;
  SliceDataPartition* dp = start_reading(mb);
  const bool cabac = is_cabac(s);
  const bool bottom = s->MbaffFrameFlag && (mb->mb_addr & 1);
  // In P slices type 0 always means skipped, so the type of the top macroblock is enough here.
  const bool top_skipped = bottom && s->mb_data[mb->mb_addr - 1].mb_type == 0;

  if (cabac)
    read_header_cabac_p(mb, dp, top_skipped);
  else
    read_header_cavlc(mb, dp, top_skipped, 1);

  if (mb->depth_intra_skip_flag) {
    depth_intra_skip(mb);
    return;
  }
  coded_mb_tail(mb, dp);
  if (cabac && s->alc_enabled && mb->mb_type != 0) read_alc_flag(mb, dp);
  double_field_ref_counts(mb);
  mb->NoMbPartLessThan8x8Flag = 1;

  if (mb->ivmp_flag) {
    if (mb->mb_type == INTER8x8) mb->NoMbPartLessThan8x8Flag = no_sub_partition_below_8x8(mb);
    s->read_residual(mb);
    return;
  }
  // Clearing comes between the types and the motion, as clearing afterwards would erase what was
  // read. That is also why the later clear leaves out INTER8x8.
  if (mb->mb_type == INTER8x8) {
    read_sub_mb_types(mb, dp);
    clear_mb_motion(mb);
    s->read_motion_data(mb);
  }
  read_intra_transform_flag(mb);
  apply_constrained_intra(mb);
  if (mb->mb_type != INTER8x8) clear_mb_motion(mb);

  if (mb->mb_type == 0) {
    if (mb->vsp_skip_flag || mb->vsp_direct_flag) {
      standin_set_vsp_skip_motion(mb);
    } else if (s->layer == TEXTURE_LAYER && s->depth_based_mvp_flag) {
      if (mb->alc_flag) {
        standin_derive_p_skip_motion_alc(mb);
      } else {
        standin_derive_p_skip_depth_based(mb);
        standin_fill_mb_motion_list0(mb);
      }
    } else {
      // Writes list 0 only and relies on the clear above for list 1.
      derive_p_skip_motion(mb);
    }
  } else {
    read_coded_rest(mb, dp);
  }
  // Puts back the reader that read_motion_info_p_slice replaced. Skipped macroblocks did not go
  // through it and have nothing to restore.
  if (mb->alc_flag && mb->mb_type != 0) mb->ref_idx_reader = mb->saved_ref_idx_reader;
}

// ---------------------------------------------------------------- B slices

void read_macroblock_b_slice(Macroblock* currMB) {
  Macroblock* mb = currMB;
  Slice* s = mb->parent_slice;
  SliceDataPartition* dp = start_reading(mb);
  const bool cabac = is_cabac(s);
  const bool bottom = s->MbaffFrameFlag && (mb->mb_addr & 1);
  // Unlike in P slices the flags are tested and not the type, because type 0 may also be a coded
  // direct macroblock.
  const bool top_skipped =
      bottom && (s->mb_data[mb->mb_addr - 1].skip_flag || s->mb_data[mb->mb_addr - 1].vsp_skip_flag);

  if (cabac)
    read_header_cabac_b(mb, dp, top_skipped);
  else
    read_header_cavlc(mb, dp, top_skipped, 0);

  if (mb->depth_intra_skip_flag) {
    depth_intra_skip(mb);
    return;
  }
  coded_mb_tail(mb, dp);
  double_field_ref_counts(mb);
  mb->NoMbPartLessThan8x8Flag = 1;
  const int direct_8x8 = s->active_sps->direct_8x8_inference_flag;

  if (mb->ivmp_flag) {
    if (mb->mb_type == INTER8x8)
      mb->NoMbPartLessThan8x8Flag = no_sub_partition_below_8x8(mb);
    else
      mb->NoMbPartLessThan8x8Flag = !(mb->mb_type == 0 && !direct_8x8);
    s->read_residual(mb);
    return;
  }
  if (mb->mb_type == INTER8x8) {
    read_sub_mb_types(mb, dp);
    clear_mb_motion(mb);
    s->read_motion_data(mb);
  } else {
    // A direct macroblock without 8x8 inference may have different motion in each 4x4 block, so it
    // counts as split below 8x8.
    mb->NoMbPartLessThan8x8Flag = !(mb->mb_type == 0 && !direct_8x8);
  }
  read_intra_transform_flag(mb);
  apply_constrained_intra(mb);
  if (mb->mb_type != INTER8x8) clear_mb_motion(mb);

  // The counter is 0 or more only for a skip: CAVLC leaves the remaining run, and the CABAC header
  // sets 0.
  if (mb->mb_type == 0 && s->skip_run_counter >= 0) {
    // B skip: the motion is derived when the macroblock is decoded.
    mb->cbp = 0;
    // In CABAC the 0 was a mark for this macroblock alone and must not reach the next. In CAVLC
    // the counter is a live run and is kept.
    if (cabac)
      s->skip_run_counter = -1;
    else
      set_coeff_counts(mb, 0);
    return;
  }
  if (mb->mb_type == 0) {
    s->read_residual(mb);  // B_Direct_16x16
    return;
  }
  read_coded_rest(mb, dp);
}

// ---------------------------------------------------------------- motion data

void read_motion_info_p_slice(Macroblock* currMB) {
  Macroblock* mb = currMB;
  Slice* s = mb->parent_slice;
  // INTER8x8 is walked in 8x8 steps, two blocks each way. Finer splits are handled inside
  // read_mvd_list.
  const int mode = mb->mb_type == INTER8x8 ? (int)SUB8x8 : (int)mb->mb_type;
  const int step_x = partition_width_in_blocks[mode], step_y = partition_height_in_blocks[mode];
  SyntaxElementData se{};
  se.type = SE_REFFRAME;
  SliceDataPartition* dp = partition_of(s, SE_REFFRAME);
  MotionRecord** rows = &s->dec_picture->motion_records[mb->block_y];

  // Relies on the doubled reference counts, so double_field_ref_counts must have run.
  choose_ref_idx_reader(mb, dp, 0, mb->mb_type == INTER8x8 && s->all_refs_zero);
  if (mb->alc_flag) {
    mb->saved_ref_idx_reader = mb->ref_idx_reader;
    mb->ref_idx_reader = read_ref_idx_alc;
  }
  // All indices come before the first vector, both in the stream and because prediction compares
  // the indices of neighbouring blocks.
  read_ref_idx_list(&se, dp, mb, rows, 0, step_y, step_x);
  se.type = SE_MVD;
  read_mvd_list(&se, partition_of(s, SE_MVD), mb, 0, step_x, step_y);
  set_reference_pictures(mb, 0);
}

void read_motion_info_b_slice(Macroblock* currMB) {
  Macroblock* mb = currMB;
  Slice* s = mb->parent_slice;
  const int mode = mb->mb_type == INTER8x8 ? (int)SUB8x8 : (int)mb->mb_type;
  const int step_x = partition_width_in_blocks[mode], step_y = partition_height_in_blocks[mode];
  SyntaxElementData se{};
  se.type = SE_REFFRAME;
  SliceDataPartition* dp = partition_of(s, SE_REFFRAME);
  MotionRecord** rows = &s->dec_picture->motion_records[mb->block_y];

  // Deals with direct sub-macroblocks before anything is read; the loops below pass over them
  // because uses_list rejects mode 0.
  if (mb->mb_type == INTER8x8) derive_direct(mb);
  choose_ref_idx_reader(mb, dp, 0, false);
  read_ref_idx_list(&se, dp, mb, rows, 0, step_y, step_x);
  // The two lists may differ in length and share one reader field, so the choice is renewed right
  // before each list is read.
  choose_ref_idx_reader(mb, dp, 1, false);
  read_ref_idx_list(&se, dp, mb, rows, 1, step_y, step_x);
  se.type = SE_MVD;
  SliceDataPartition* mvd_dp = partition_of(s, SE_MVD);
  read_mvd_list(&se, mvd_dp, mb, 0, step_x, step_y);
  read_mvd_list(&se, mvd_dp, mb, 1, step_x, step_y);
  set_reference_pictures(mb, 0);
  set_reference_pictures(mb, 1);
}

int8_t read_ref_idx(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp,
                    int sub_block_mode, int list) {
  // Blocks of an INTER8x8 macroblock have modes from SUB8x8 up and get context 1, larger
  // partitions 0.
  se->context = sub_block_mode >= SUB8x8 ? 1 : 0;
  se->value2 = list;
  const int value = read_element(mb, se, dp, map_ue, readRefIdx_CABAC);
  const int limit = ref_idx_limit(mb->parent_slice, list);
  if (value < 0 || value >= limit) bad_ref_idx(list, value, limit);
  return (int8_t)value;
}

int8_t read_ref_idx_one_bit(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp,
                            int sub_block_mode, int list) {
  se->context = sub_block_mode >= SUB8x8 ? 1 : 0;
  se->value1 = 0;
  se->len = 1;
  readFixedLength_CAVLC(se, dp->bitstream);
  note_read(mb, dp);
  // The single bit is inverted: 1 means index 0 and 0 means index 1.
  const int value = 1 - se->value1;
  const int limit = ref_idx_limit(mb->parent_slice, list);
  if (value >= limit) bad_ref_idx(list, value, limit);
  return (int8_t)value;
}

int8_t read_ref_idx_zero(Macroblock*, SyntaxElementData*, SliceDataPartition*, int, int) {
  return 0;
}

int8_t read_ref_idx_alc(Macroblock* mb, SyntaxElementData*, SliceDataPartition*, int, int) {
  return (int8_t)mb->alc_ref_idx;
}

void read_ref_idx_list(SyntaxElementData* se, SliceDataPartition* dp, Macroblock* mb,
                       MotionRecord** rows, int list, int step_y, int step_x) {
  for (int j0 = 0; j0 < 4; j0 += step_y)
    for (int i0 = 0; i0 < 4; i0 += step_x) {
      // Index of the 8x8 block holding the partition's corner. A 16x8 macroblock steps by 4 across
      // and 2 down, so it visits k = 0 and k = 2.
      const int k = 2 * (j0 >> 1) + (i0 >> 1);
      if (!uses_list(mb, k, list)) continue;
      mb->cur_block_y = 4 * j0;
      mb->cur_block_x = 4 * i0;
      se->value2 = list;
      // The index is read once and copied to every 4x4 block of the partition. rows already starts
      // at the macroblock's first row, so only block_x is added.
      const int8_t ref = mb->ref_idx_reader(mb, se, dp, mb->partition_mode[k], list);
      for (int j = j0; j < j0 + step_y; ++j)
        for (int i = i0; i < i0 + step_x; ++i) rows[j][mb->block_x + i].ref_idx[list] = ref;
    }
}

void read_mvd_list(SyntaxElementData* se, SliceDataPartition* dp, Macroblock* mb, int list,
                   int step_x, int step_y) {
  const bool sub = mb->mb_type == INTER8x8;
  for (int j0 = 0; j0 < 4; j0 += step_y)
    for (int i0 = 0; i0 < 4; i0 += step_x) {
      const int k = 2 * (j0 >> 1) + (i0 >> 1);
      if (!uses_list(mb, k, list)) continue;
      const int mode = mb->partition_mode[k];
      // Inside an 8x8 block the sub-type sets the vector size. With bw = 2 and bh = 1 the inner
      // loops read two vectors, the upper half first.
      const int bw =
          sub && mode >= SUB8x8 && mode <= SUB4x4 ? partition_width_in_blocks[mode] : step_x;
      const int bh =
          sub && mode >= SUB8x8 && mode <= SUB4x4 ? partition_height_in_blocks[mode] : step_y;
      for (int j = j0; j < j0 + step_y; j += bh)
        for (int i = i0; i < i0 + step_x; i += bw) read_one_mvd(se, dp, mb, list, i, j, bw, bh);
    }
}

void get_mvp_neighbours(Macroblock* mb, NeighbourPosition block[4], int x, int y, int w) {
  const int* luma = mb->p_Vid->mb_size[0];
  // The order is left, above, above right, above left. The last serves only to replace the third.
  get_neighbour_4x4(mb, x - 1, y, luma, &block[0]);
  get_neighbour_4x4(mb, x, y - 1, luma, &block[1]);
  get_neighbour_4x4(mb, x + w, y - 1, luma, &block[2]);
  get_neighbour_4x4(mb, x - 1, y - 1, luma, &block[3]);
  // Above right inside the macroblock: not decoded yet.
  if (y > 0) {
    // Blocks are decoded in 8x8 order. At y = 8 an 8-wide left block sees the finished upper right
    // quarter, but a 16-wide one looks into the next macroblock. At y = 4 or 12, a block ending at
    // x = 8 looks into a quarter that comes later.
    if (x < 8) {
      if (y == 8 ? w == 16 : x + w == 8) block[2].available = 0;
    } else if (x + w == 16) {
      block[2].available = 0;
    }
  }
  // The usual H.264 rule: above left stands in when above right cannot be used.
  if (!block[2].available) block[2] = block[3];
}

void get_neighbour_ref_idx(const NeighbourPosition* nb, int* ref0, int* ref1,
                           MotionRecord** motion) {
  if (!nb->available) {
    *ref0 = *ref1 = -1;
    return;
  }
  // These are the raw stored indices, with no scaling between field and frame macroblocks.
  const MotionRecord& m = motion[nb->picture_y][nb->picture_x];
  *ref0 = m.ref_idx[0];
  *ref1 = m.ref_idx[1];
}

void derive_p_skip_motion(Macroblock* mb) {
  Slice* s = mb->parent_slice;
  MotionRecord** motion = s->dec_picture->motion_records;
  const int* luma = mb->p_Vid->mb_size[0];
  NeighbourPosition block[4];
  get_neighbour_4x4(mb, -1, 0, luma, &block[0]);
  get_neighbour_4x4(mb, 0, -1, luma, &block[1]);
  // A skipped macroblock is predicted as one 16x16 block, so above right begins at x = 16.
  get_neighbour_4x4(mb, 16, -1, luma, &block[2]);
  get_neighbour_4x4(mb, -1, -1, luma, &block[3]);
  if (!block[2].available) block[2] = block[3];

  const MvpNeighbour nb[3] = {to_mvp_neighbour(mb, block[0]), to_mvp_neighbour(mb, block[1]),
                              to_mvp_neighbour(mb, block[2])};
  const Mv mv = derive_p_skip_vector(&mb->mvp, nb, motion);

  mb->cbp = 0;
  // Later CAVLC macroblocks look at these counts, so those of an earlier picture must not remain.
  if (!is_cabac(s)) set_coeff_counts(mb, 0);
  // field_list_base selects the list of the matching field parity for field macroblocks. P skip
  // refers to the first entry of list 0 in either case.
  StorablePicture** list0 = s->listX[mb->field_list_base];
  StorablePicture* ref_pic = list0 ? list0[0] : nullptr;
  for (int j = 0; j < 4; ++j) {
    MotionRecord* m = &motion[mb->block_y + j][mb->block_x];
    for (int i = 0; i < 4; ++i) {
      m[i].ref_pic[0] = ref_pic;
      m[i].ref_idx[0] = 0;
      m[i].mv[0] = mv;
    }
  }
}
