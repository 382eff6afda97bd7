// Rounding offsets and adaptive rounding.
#include "q_offsets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "configfile.h"
#include "fatal.h"
#include "global.h"
#include "memalloc.h"
#include "params.h"
#include "q_matrix.h"
#include "exit_codes.h"

// Manages the rounding offsets added in quantisation and adapts them to measured values. Set-up
// allocates the lists, optionally reads them from a file through the parser shared with the
// scaling matrices, and spreads file or built-in values over one set or one set per QP index. The
// compute functions pick the lists of the current slice class and write them, shifted for the QP,
// into the quantisation entries. During coding, measures are kept per mode in the adjustment
// stores, and update_rounding_offsets folds those of the chosen mode into the lists. Such a change
// reaches the quantisation entries only at the next compute call.
const char* const qoffset_names_4x4[OFFSET_LIST_COUNT] = {
    "INTRA4X4_LUMA_INTRA",  "INTRA4X4_CHROMAU_INTRA",  "INTRA4X4_CHROMAV_INTRA",
    "INTRA4X4_LUMA_INTERP", "INTRA4X4_CHROMAU_INTERP", "INTRA4X4_CHROMAV_INTERP",
    "INTRA4X4_LUMA_INTERB", "INTRA4X4_CHROMAU_INTERB", "INTRA4X4_CHROMAV_INTERB",
    "INTER4X4_LUMA_INTERP", "INTER4X4_CHROMAU_INTERP", "INTER4X4_CHROMAV_INTERP",
    "INTER4X4_LUMA_INTERB", "INTER4X4_CHROMAU_INTERB", "INTER4X4_CHROMAV_INTERB",
};
// The 8x8 lists are grouped by plane, five each: intra in I, P and B slices, then inter in P and
// B. The same list of the next plane is therefore 5 further on, while in the 4x4 names it is 1
// further on.
const char* const qoffset_names_8x8[OFFSET_LIST_COUNT] = {
    "INTRA8X8_LUMA_INTRA",     "INTRA8X8_LUMA_INTERP",    "INTRA8X8_LUMA_INTERB",
    "INTER8X8_LUMA_INTERP",    "INTER8X8_LUMA_INTERB",    "INTRA8X8_CHROMAU_INTRA",
    "INTRA8X8_CHROMAU_INTERP", "INTRA8X8_CHROMAU_INTERB", "INTER8X8_CHROMAU_INTERP",
    "INTER8X8_CHROMAU_INTERB", "INTRA8X8_CHROMAV_INTRA",  "INTRA8X8_CHROMAV_INTERP",
    "INTRA8X8_CHROMAV_INTERB", "INTER8X8_CHROMAV_INTERP", "INTER8X8_CHROMAV_INTERB",
};

namespace {

// The largest value that the int16_t casts in store_offset_value can take without wrapping.
constexpr int OFFSET_FILE_MAX_VALUE = INT16_MAX;

// Field order and message placeholders must fit ListFileFormat and parse_list_items, just as for
// the matrix file.
const ListFileFormat kOffsetFormat = {
    QOFFSET_MAX_TOKENS,
    find_qoffset_name,
    {qoffset_names_4x4, qoffset_names_8x8},
    " Parsing error in quantization offset config file: Parameter Name '%s' not recognized.",
    " Parsing error in quantization offset config file: '=' expected as the second token in "
    "each item.",
    " Parsing error in quantization offset file: Expected numerical value for Parameter of %s, "
    "found '%s'.",
    " Parsing error in quantization offset file: Expected %d values for Parameter of %s, found "
    "%d.",
    " Parsing error in quantization offset config file: more than %d tokens.",
};

// Unlike the matrix reader, which replaces a bad list by its default afterwards, this one ends the
// run at the first value out of range. The context must be the QuantTables object.
void store_offset_value(void* context, int size_class, int list, int index, long value,
                        const char* token) {
  QuantTables* q = (QuantTables*)context;
  if (value < 0 || value > OFFSET_FILE_MAX_VALUE) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             " Parsing error in quantization offset file: Value '%s' for Parameter of %s is out "
             "of range (0 to %d).",
             token, size_class ? qoffset_names_8x8[list] : qoffset_names_4x4[list],
             OFFSET_FILE_MAX_VALUE);
    fatal_error(fatal_message_buffer, EXIT_CONFIG);
  }
  if (size_class == 0)
    q->offset_lists_4x4[list][index] = (int16_t)value;
  else
    q->offset_lists_8x8[list][index] = (int16_t)value;
}

// Allocation, filling and updating all size or index the sets with this, so AdaptRoundingFixed and
// the bit depths must not change once the lists are allocated.
int qp_offset_set_count(const InputParams* p_Inp) {
  return p_Inp->AdaptRoundingFixed ? 1 : quant_qp_index_count(p_Inp);
}

// Slice class of a slice type: 0 I (I, SI), 1 P (P, SP), 2 B.
int slice_class(int slice_type) {
  // The class is the row index of the list tables below. Slice types other than B, P and SP fall
  // into class 0, which has no inter lists.
  switch (slice_type) {
    case B_SLICE:
      return 2;
    case P_SLICE:
    case SP_SLICE:
      return 1;
    default:
      return 0;
  }
}

// Offset list per slice class, type (0 inter, 1 intra) and plane; -1 none.
const int kLists4x4[3][2][3] = {
    {{-1, -1, -1}, {0, 1, 2}},
    {{9, 10, 11}, {3, 4, 5}},
    {{12, 13, 14}, {6, 7, 8}},
};
// The entries are positions in qoffset_names_8x8. For a P slice, inter and plane 2, [1][0][2]
// gives 13, INTER8X8_CHROMAV_INTERP.
const int kLists8x8[3][2][3] = {
    {{-1, -1, -1}, {0, 5, 10}},
    {{3, 8, 13}, {1, 6, 11}},
    {{4, 9, 14}, {2, 7, 12}},
};

// Covers every QP index in use for both types and all three planes. It needs qp_per_matrix and the
// entries from allocate_QMatrix as well as filled offset lists, and it changes only
// rounding_offset, not the scales.
void write_offsets(VideoParams* p_Vid, int size, int shift_add, const int (*lists)[3]) {
  QuantTables* q = p_Vid->p_Quant;
  const int last = last_quant_qp_index(p_Vid);
  const bool fixed = p_Vid->p_Inp->AdaptRoundingFixed != 0;
  for (int i = 0; i <= last; ++i) {
    // With fixed adaptive rounding there is a single set, which serves all QP indices and differs
    // between them only by the shift.
    const int set = fixed ? 0 : i;
    // List values are in units of 1/2048 of a quantiser step, and the shift brings them to the
    // precision of the scaled coefficient, which grows by one bit every 6 QP. For 4x4 at index 28
    // it is 4 + 4 = 8, so 682 becomes 174592, about a third of 2^19.
    const int shift = q->qp_per_matrix[i] + shift_add;
    for (int type = 0; type < 2; ++type)
      for (int plane = 0; plane < 3; ++plane) {
        const int l = lists[type][plane];
        if (l < 0) continue;
        const int16_t* list =
            size == 4 ? q->qp_offset_lists_4x4[set][l] : q->qp_offset_lists_8x8[set][l];
        QuantCoeffEntry** entries =
            size == 4 ? q->quant_entries_4x4[plane][type][i] : q->quant_entries_8x8[plane][type][i];
        for (int r = 0; r < size; ++r)
          for (int c = 0; c < size; ++c)
            entries[r][c].rounding_offset = list[r * size + c] << shift;
      }
  }
}

// The copy helpers below handle planes 1 and 2 only when all three planes are coded jointly in
// 4:4:4.
inline int adjusted_planes(const VideoParams* p_Vid) { return p_Vid->joint_444_coding ? 3 : 1; }

// y and x are sample positions within the macroblock and apply to both source and target. The copy
// uses memcpy, so the two areas must not overlap.
void copy_area(int** dst, int** src, int y, int x, int height, int width) {
  for (int j = y; j < y + height; ++j) memcpy(dst[j] + x, src[j] + x, width * sizeof(int));
}

// list[k] += measure, clipped to 0..1024 after every addition, over a
// height x width area whose positions fold onto the block size.
void fold_measures(int16_t* list, int** measures, int height, int width, int mask, int shift) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Samples at the same place in each transform block share one list entry. With mask 3 and
      // shift 2, y = 5 and x = 6 give (1 << 2) + 2 = 6; a 16x16 area then adds 16 measures to each
      // 4x4 entry.
      const int k = ((y & mask) << shift) + (x & mask);
      const int64_t v = (int64_t)list[k] + measures[y][x];
      // Because of the clipping at every step, the scan order affects the result: from 1020,
      // adding 10 and then -10 gives 1024 and then 1014, not 1020. The sum is formed in 64 bits so
      // that a large measure cannot overflow it.
      list[k] = (int16_t)std::clamp<int64_t>(v, 0, OFFSET_MAX_VALUE);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Offset lists
// ---------------------------------------------------------------------------

void alloc_offset_tables(QuantTables* p_Quant, InputParams* p_Inp) {
  // The pointers must be null or valid on entry, as old tables are freed first. The plain lists
  // receive the file values, and the per-set lists are the ones that get used and adapted.
  release_offset_tables(p_Quant, p_Inp);
  const int sets = qp_offset_set_count(p_Inp);
  get_mem2Dshort(&p_Quant->offset_lists_4x4, OFFSET_LIST_ROOM, 16);
  get_mem2Dshort(&p_Quant->offset_lists_8x8, OFFSET_LIST_ROOM, 64);
  get_mem3Dshort(&p_Quant->qp_offset_lists_4x4, sets, OFFSET_LIST_ROOM, 16);
  get_mem3Dshort(&p_Quant->qp_offset_lists_8x8, sets, OFFSET_LIST_ROOM, 64);
}

// May be called repeatedly or on partly allocated tables, since null pointers are skipped and
// freed ones are cleared.
void release_offset_tables(QuantTables* p_Quant, InputParams*) {
  if (!p_Quant) return;
  if (p_Quant->offset_lists_4x4) free_mem2Dshort(p_Quant->offset_lists_4x4);
  if (p_Quant->offset_lists_8x8) free_mem2Dshort(p_Quant->offset_lists_8x8);
  if (p_Quant->qp_offset_lists_4x4) free_mem3Dshort(p_Quant->qp_offset_lists_4x4);
  if (p_Quant->qp_offset_lists_8x8) free_mem3Dshort(p_Quant->qp_offset_lists_8x8);
  p_Quant->offset_lists_4x4 = p_Quant->offset_lists_8x8 = nullptr;
  p_Quant->qp_offset_lists_4x4 = p_Quant->qp_offset_lists_8x8 = nullptr;
}

// Returns the list number used throughout this code, or -1 without touching size_class.
int find_qoffset_name(const char* name, int* size_class) {
  for (int n = 0; n < OFFSET_LIST_COUNT; ++n)
    if (strcmp(name, qoffset_names_4x4[n]) == 0) {
      *size_class = 0;
      return n;
    }
  for (int n = 0; n < OFFSET_LIST_COUNT; ++n)
    if (strcmp(name, qoffset_names_8x8[n]) == 0) {
      *size_class = 1;
      return n;
    }
  return -1;
}

// Fills only offset_lists_4x4 and offset_lists_8x8; set_default_qoffsets must follow to bring the
// values into the sets in use.
void parse_qoffset_file(QuantTables* p_Quant, char* text, int length) {
  parse_list_items(text, length, &kOffsetFormat, store_offset_value, p_Quant);
}

// Despite its name it also distributes the lists read from the file. Every set starts out the
// same, and later updates make them differ; calling it again discards what has been adapted.
void set_default_qoffsets(QuantTables* p_Quant, InputParams* p_Inp) {
  const int sets = qp_offset_set_count(p_Inp);
  const bool from_file = p_Inp->OffsetMatrixPresentFlag == 1;
  for (int s = 0; s < sets; ++s)
    for (int l = 0; l < OFFSET_LIST_COUNT; ++l) {
      int16_t* list4 = p_Quant->qp_offset_lists_4x4[s][l];
      int16_t* list8 = p_Quant->qp_offset_lists_8x8[s][l];
      if (from_file) {
        memcpy(list4, p_Quant->offset_lists_4x4[l], 16 * sizeof(int16_t));
        memcpy(list8, p_Quant->offset_lists_8x8[l], 64 * sizeof(int16_t));
      } else {
        // Intra lists of I slices: about a third of the step; all others a sixth.
        std::fill(list4, list4 + 16, (int16_t)(l < 3 ? 682 : 342));
        std::fill(list8, list8 + 64, (int16_t)(l == 0 || l == 5 || l == 10 ? 682 : 342));
      }
    }
}

// Must run before the first compute_rounding_offsets call, and the order inside is fixed:
// allocate, read the file, then spread the values over the sets.
void setup_rounding_offset_tables(VideoParams* p_Vid) {
  InputParams* p_Inp = p_Vid->p_Inp;
  QuantTables* q = p_Vid->p_Quant;
  alloc_offset_tables(q, p_Inp);
  if (p_Inp->OffsetMatrixPresentFlag == 1) {
    printf("Parsing Quantization Offset Matrix file %s ", p_Inp->QOffsetMatrixFile);
    char* text = GetConfigFileContent(p_Inp->QOffsetMatrixFile);
    if (!text) {
      printf("\nError: %s\nProceeding with default values for all matrices.", fatal_message_buffer);
      // Clearing the flag in the configuration makes set_default_qoffsets below use the built-in
      // values instead of lists that were never read.
      p_Inp->OffsetMatrixPresentFlag = 0;
    } else {
      parse_qoffset_file(q, text, (int)strlen(text));
    }
    printf("\n");
    free(text);
  }
  set_default_qoffsets(q, p_Inp);
}

// ---------------------------------------------------------------------------
// Offsets of the current slice class into the quantisation entries
// ---------------------------------------------------------------------------

void compute_rounding_offsets4x4(VideoParams* p_Vid) {
  // Depends on the current slice type and reference flag, so it has to be called again when either
  // changes or when the lists have been updated.
  const InputParams* p_Inp = p_Vid->p_Inp;
  const int cls = slice_class(p_Vid->slice_type);
  const bool ref = p_Vid->nal_reference_idc != 0;
  // Rows are the slice classes I, P, B; the columns are indexed by the bool ref, so the
  // non-reference weight must come first.
  static const int InputParams::*const kWeights[3][2] = {
      {&InputParams::AdaptRndWFactorINRef, &InputParams::AdaptRndWFactorIRef},
      {&InputParams::AdaptRndWFactorPNRef, &InputParams::AdaptRndWFactorPRef},
      {&InputParams::AdaptRndWFactorBNRef, &InputParams::AdaptRndWFactorBRef},
  };
  p_Vid->rounding_weight = p_Inp->*kWeights[cls][ref];
  write_offsets(p_Vid, 4, 4, kLists4x4[cls]);
}

// Leaves rounding_weight to the 4x4 version. The shift base is 5 instead of 4 because the 8x8
// transform is quantised with one more bit of precision.
void compute_rounding_offsets8x8(VideoParams* p_Vid) {
  write_offsets(p_Vid, 8, 5, kLists8x8[slice_class(p_Vid->slice_type)]);
}

// ---------------------------------------------------------------------------
// Adaptive-rounding stores
// ---------------------------------------------------------------------------

void clear_rounding_adjustments(VideoParams* p_Vid) {
  // One memset clears all planes and modes from the first element on, which relies on the store
  // being a single contiguous block of 16x16 = 256 ints per plane and mode.
  if (p_Vid->rounding_adjust_4x4)
    memset(&p_Vid->rounding_adjust_4x4[0][0][0][0], 0,
           (size_t)p_Vid->rounding_planes_4x4 * MAX_MB_MODES * 256 * sizeof(int));
  if (p_Vid->p_Inp->Transform8x8Mode && p_Vid->rounding_adjust_8x8)
    memset(&p_Vid->rounding_adjust_8x8[0][0][0][0], 0,
           (size_t)p_Vid->rounding_planes_8x8 * MAX_MB_MODES * 256 * sizeof(int));
}

// Clears only the working slot and keeps the measures saved for each mode. It goes through all
// allocated planes, not just the jointly coded ones.
void clear_working_rounding_adjustments(VideoParams* p_Vid) {
  if (p_Vid->rounding_adjust_4x4)
    for (int p = 0; p < p_Vid->rounding_planes_4x4; ++p)
      memset(&p_Vid->rounding_adjust_4x4[p][ROUNDING_WORK_SLOT][0][0], 0, 256 * sizeof(int));
  if (p_Vid->p_Inp->Transform8x8Mode && p_Vid->rounding_adjust_8x8)
    for (int p = 0; p < p_Vid->rounding_planes_8x8; ++p)
      memset(&p_Vid->rounding_adjust_8x8[p][ROUNDING_WORK_SLOT][0][0], 0, 256 * sizeof(int));
}

// The working slot is the scratch area for the block being tried. Loading brings back the measures
// of an earlier choice for one 4x4 block and leaves the other blocks alone; block_y and block_x
// count samples, not blocks.
void load_rounding_adjustments_4x4(VideoParams* p_Vid, int**** store, int mode, int block_y,
                                   int block_x) {
  for (int p = 0; p < adjusted_planes(p_Vid); ++p)
    copy_area(store[p][ROUNDING_WORK_SLOT], store[p][mode], block_y, block_x, 4, 4);
}

// The reverse of the load: keeps the working measures of this 4x4 block under the given mode,
// replacing what was there.
void save_rounding_adjustments_4x4(VideoParams* p_Vid, int**** store, int mode, int block_y,
                                   int block_x) {
  for (int p = 0; p < adjusted_planes(p_Vid); ++p)
    copy_area(store[p][mode], store[p][ROUNDING_WORK_SLOT], block_y, block_x, 4, 4);
}

// Whole-macroblock form of the 4x4 load, overwriting all 256 working measures of each handled
// plane.
void load_rounding_adjustments_mb(VideoParams* p_Vid, int**** store, int mode) {
  for (int p = 0; p < adjusted_planes(p_Vid); ++p)
    copy_area(store[p][ROUNDING_WORK_SLOT], store[p][mode], 0, 0, 16, 16);
}

// Stores the working measures under the mode, where update_rounding_offsets will look for them if
// that mode is chosen.
void save_rounding_adjustments_mb(VideoParams* p_Vid, int**** store, int mode) {
  for (int p = 0; p < adjusted_planes(p_Vid); ++p)
    copy_area(store[p][mode], store[p][ROUNDING_WORK_SLOT], 0, 0, 16, 16);
}

// Assembles the measures of a split macroblock from the slots of the modes its four 8x8 blocks
// chose. Block 3, for example, copies the quadrant at row 8, column 8.
void collect_p8x8_rounding_adjustments(VideoParams* p_Vid, InputParams* p_Inp,
                                       const BlockPartInfo* b8, int**** store) {
  if (!p_Inp->AdaptiveRounding) return;
  for (int p = 0; p < adjusted_planes(p_Vid); ++p)
    for (int k = 0; k < 4; ++k) {
      const int m = b8[k].mode;
      // A block with mode 0 or a mode outside the store is skipped, and its quadrant keeps the
      // earlier contents.
      if (m > 0 && m < MAX_MB_MODES)
        copy_area(store[p][MB_P8x8], store[p][m], 8 * (k >> 1), 8 * (k & 1), 8, 8);
    }
}

// ---------------------------------------------------------------------------
// Adaptive update of the offset lists
// ---------------------------------------------------------------------------

void update_rounding_offsets(Macroblock* mb, int mode, int transform_8x8) {
  VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  QuantTables* q = p_Vid->p_Quant;
  // Nothing is folded for IPCM, whose samples are not quantised, for modes that would index
  // outside the store, or when the store was not allocated.
  if (mode == MB_IPCM || mode < 0 || mode >= MAX_MB_MODES || !p_Vid->rounding_adjust_4x4) return;
  // Keeps the column index of the tables below within their five entries.
  const int slice_type = std::clamp<int>(p_Vid->slice_type, 0, 4);
  const int t8 = transform_8x8 ? 1 : 0;
  const int inter = !(mode == MB_I4x4 || mode == MB_I16x16 || mode == MB_I8x8);

  // Rows: 4x4 intra, 8x8 intra, 4x4 inter, 8x8 inter; columns P, B, I, SP, SI.
  static const int kLumaLists[4][5] = {
      {3, 6, 0, 3, 0}, {1, 2, 0, 1, 0}, {9, 12, 9, 9, 9}, {3, 4, 3, 3, 3}};
  static const int kChromaLists[2][5] = {{4, 7, 1, 4, 1}, {10, 13, 10, 10, 10}};
  int list = kLumaLists[t8 + 2 * inter][slice_type];

  const int sets = qp_offset_set_count(p_Inp);
  // The luma bit-depth offset makes the index start at 0: at 10 bits, a QP of -12 uses set 0. This
  // is the same index by which write_offsets later picks the set.
  const int set =
      p_Inp->AdaptRoundingFixed ? 0 : std::clamp(mb->qp + p_Vid->QpBdOffsetY, 0, sets - 1);
  int16_t** lists = t8 ? q->qp_offset_lists_8x8[set] : q->qp_offset_lists_4x4[set];
  int**** store = t8 ? p_Vid->rounding_adjust_8x8 : p_Vid->rounding_adjust_4x4;
  const int mask = t8 ? 7 : 3, shift = t8 ? 3 : 2, plane_step = t8 ? 5 : 1;

  // With separately coded planes, each plane's measures are in store[0] but belong to that plane's
  // own lists. For plane 2, 8x8 intra in a P slice, 1 + 2 * 5 = 11 is INTRA8X8_CHROMAV_INTERP.
  if (p_Vid->colour_format == YUV444 && p_Inp->SeparateColourPlane)
    list += plane_step * std::clamp<int>(p_Vid->colour_plane_id, 0, 2);
  fold_measures(lists[list], store[0][mode], 16, 16, mask, shift);
  if (p_Vid->joint_444_coding)
    for (int p = 1; p < 3; ++p)
      fold_measures(lists[list + p * plane_step], store[p][mode], 16, 16, mask, shift);

  // In 4:2:0 and 4:2:2 chroma uses 4x4 transforms whatever the luma transform size, so the 4x4
  // lists and store are used here even when t8 is set. The set is the one chosen from the luma QP.
  if (p_Inp->AdaptRndChroma && (p_Vid->colour_format == YUV420 || p_Vid->colour_format == YUV422)) {
    const int chroma_list = kChromaLists[inter][slice_type];
    const int slot = (t8 && mode == MB_P8x8) ? 4 : mode;
    // Cb and Cr lists are neighbours, so uv is simply added. The area is the chroma size of a
    // macroblock: 8x8 in 4:2:0 adds 4 measures to each entry, and 16 rows of 8 in 4:2:2 add 8.
    for (int uv = 0; uv < 2; ++uv)
      fold_measures(q->qp_offset_lists_4x4[set][chroma_list + uv],
                    p_Vid->rounding_adjust_4x4[1 + uv][slot], p_Vid->MbHeightC, p_Vid->MbWidthC, 3,
                    2);
  }
}
