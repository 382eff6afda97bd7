/*
 * Prepares the lookup data for scaling coefficients. Each buffer set owns two tables that split a
 * QP into quotient and remainder by 6, and p_Vid borrows the table pointers of the current set.
 * For a slice, the twelve list pointers are settled first, then multiplied with the base
 * coefficients into factor tables indexed by plane and QP % 6. The slice borrows its lists from
 * the parameter sets or from the constants here, so the compute functions need those pointers set
 * and their targets alive.
 */
#include "quant.h"

#include <cstdlib>

#include "memalloc.h"
#include "quant_common.h"

namespace {

// The shared lists as ints, the type of the lists in parameter sets.
struct IntLists {
  int flat4[16];
  int flat8[64];
  int intra4[16];
  int inter4[16];
  int intra8[64];
  int inter8[64];
  IntLists() {
    for (int k = 0; k < 16; ++k) {
      flat4[k] = FLAT_SCALING_WEIGHT;
      intra4[k] = default_4x4_intra[k];
      inter4[k] = default_4x4_inter[k];
    }
    for (int k = 0; k < 64; ++k) {
      flat8[k] = FLAT_SCALING_WEIGHT;
      intra8[k] = default_8x8_intra[k];
      inter8[k] = default_8x8_inter[k];
    }
  }
};

const IntLists int_lists;

int64_t init_qp_tables(VideoParams* p_Vid, BufferSet* set) {
  const int offset = p_Vid->QpBdOffsetY > p_Vid->QpBdOffsetC ? p_Vid->QpBdOffsetY : p_Vid->QpBdOffsetC;
  // One length serves luma and chroma, so the larger offset counts. Offsets 12 and 6 give 64
  // entries, the last being QP 63 with quotient 10 and remainder 3.
  const int length = 52 + (offset > 0 ? offset : 0);
  // This nulls both pointers, so the checks below allocate both tables anew. p_Vid may still point
  // at the released ones until the end of this function.
  if (set->qp_per_matrix && set->qp_table_length != length) free_qp_tables(set);
  if (!set->qp_per_matrix) {
    set->qp_per_matrix = (int*)malloc((size_t)length * sizeof(int));
    if (!set->qp_per_matrix) exit_out_of_memory("init_qp_process: p_Vid->qp_per_matrix");
  }
  if (!set->qp_rem_matrix) {
    set->qp_rem_matrix = (int*)malloc((size_t)length * sizeof(int));
    if (!set->qp_rem_matrix) exit_out_of_memory("init_qp_process: p_Vid->qp_rem_matrix");
  }
  set->qp_table_length = length;
  for (int i = 0; i < length; ++i) {
    set->qp_per_matrix[i] = i / 6;
    set->qp_rem_matrix[i] = i % 6;
  }
  if (p_Vid->current_buffer_set == set) {
    p_Vid->qp_per_matrix = set->qp_per_matrix;
    p_Vid->qp_rem_matrix = set->qp_rem_matrix;
  }
  // The size of both tables, also when existing ones were reused.
  return 2 * (int64_t)length * (int64_t)sizeof(int);
}

// List i of the fall-back rules: present in the set, or the default when its
// flag says so.
const int* present_list(int i, const int (*lists4)[16], const int (*lists8)[64],
                        const int* use_default4, const int* use_default8) {
  // Lists 0-2 are 4x4 intra, 3-5 4x4 inter; from 6 on, even is 8x8 intra and odd 8x8 inter. List 9
  // thus reads 8x8 entry 3 and defaults to inter.
  if (i < 6) {
    if (use_default4[i]) return i < 3 ? int_lists.intra4 : int_lists.inter4;
    return lists4[i];
  }
  if (use_default8[i - 6]) return (i & 1) == 0 ? int_lists.intra8 : int_lists.inter8;
  return lists8[i - 6];
}

const int* default_list(int i) {
  switch (i) {
    case 0: return int_lists.intra4;
    case 3: return int_lists.inter4;
    case 6: return int_lists.intra8;
    default: return int_lists.inter8;  // 7
  }
}

inline bool is_first_of_kind(int i) { return i == 0 || i == 3 || i == 6 || i == 7; }
// The chains are 0-1-2, 3-4-5, 6-8-10 and 7-9-11. The head of a chain has no predecessor, so test
// is_first_of_kind before calling this.
inline int previous_of_kind(int i) { return i < 6 ? i - 1 : i - 2; }

}  // namespace

const int* const flat_4x4_list = int_lists.flat4;
const int* const flat_8x8_list = int_lists.flat8;
const int* const default_4x4_intra_list = int_lists.intra4;
const int* const default_4x4_inter_list = int_lists.inter4;
const int* const default_8x8_intra_list = int_lists.intra8;
const int* const default_8x8_inter_list = int_lists.inter8;

// ---------------------------------------------------------------- QP tables

int64_t init_qp_process(VideoParams* p_Vid) {
  return init_qp_tables(p_Vid, &p_Vid->buffer_sets[TEXTURE_LAYER]);
}

int64_t init_qp_process_depth(VideoParams* p_Vid) {
  return init_qp_tables(p_Vid, &p_Vid->buffer_sets[DEPTH_LAYER]);
}

// Harmless on a set already released, but it leaves the pointers in p_Vid alone; the two callers
// below clear those.
void free_qp_tables(BufferSet* set) {
  free(set->qp_per_matrix);
  free(set->qp_rem_matrix);
  set->qp_per_matrix = nullptr;
  set->qp_rem_matrix = nullptr;
  set->qp_table_length = 0;
}

void free_qp_tables_texture(VideoParams* p_Vid) {
  BufferSet* set = &p_Vid->buffer_sets[TEXTURE_LAYER];
  // Compare before the release, which nulls the set's pointers and would hide the match. If the
  // other set is current, its pointers differ and stay.
  if (p_Vid->qp_per_matrix == set->qp_per_matrix) p_Vid->qp_per_matrix = nullptr;
  if (p_Vid->qp_rem_matrix == set->qp_rem_matrix) p_Vid->qp_rem_matrix = nullptr;
  free_qp_tables(set);
}

void free_qp_tables_depth(VideoParams* p_Vid) {
  BufferSet* set = &p_Vid->buffer_sets[DEPTH_LAYER];
  if (p_Vid->qp_per_matrix == set->qp_per_matrix) p_Vid->qp_per_matrix = nullptr;
  if (p_Vid->qp_rem_matrix == set->qp_rem_matrix) p_Vid->qp_rem_matrix = nullptr;
  free_qp_tables(set);
}

// ---------------------------------------------------------------- scaling lists

void set_slice_scaling_matrices(Slice* currSlice) {
  const SeqParamSet* sps = currSlice->active_sps;
  const PicParamSet* pps = currSlice->active_pps;
  if (!sps || !pps) return;
  const int** lists = currSlice->scaling_lists;
  // Lists that no rule below reaches are never read; keep them valid.
  for (int i = 0; i < 12; ++i)
    if (!lists[i]) lists[i] = i < 6 ? int_lists.flat4 : int_lists.flat8;

  const int seq = sps->seq_scaling_matrix_present_flag;
  const int pic = pps->pic_scaling_matrix_present_flag;
  if (!seq && !pic) {
    for (int i = 0; i < 12; ++i) lists[i] = i < 6 ? int_lists.flat4 : int_lists.flat8;
  } else {
    // Lists 8-11 are for 8x8 chroma blocks, which only 4:4:4 has.
    const int n = sps->chroma_format_idc == 3 ? 12 : 8;
    if (seq) {
      // Fall-back rule A.
      for (int i = 0; i < n; ++i) {
        // Ascending order matters: an absent list copies its predecessor, which must be settled
        // already. If 1 and 2 are absent, both end up as list 0.
        if (sps->seq_scaling_list_present_flag[i])
          lists[i] = present_list(i, sps->scaling_list_4x4, sps->scaling_list_8x8,
                                  sps->use_default_4x4_flag, sps->use_default_8x8_flag);
        else
          lists[i] = is_first_of_kind(i) ? default_list(i) : lists[previous_of_kind(i)];
      }
    }
    if (pic) {
      // Fall-back rule B when the sequence has lists, else rule A.
      for (int i = 0; i < n; ++i) {
        // An absent head of a chain keeps the sequence's list from the loop above. An absent later
        // list copies the predecessor as settled in this loop, so it may replace the sequence's
        // own list.
        if (pps->pic_scaling_list_present_flag[i])
          lists[i] = present_list(i, pps->scaling_list_4x4, pps->scaling_list_8x8,
                                  pps->use_default_4x4_flag, pps->use_default_8x8_flag);
        else if (!is_first_of_kind(i))
          lists[i] = lists[previous_of_kind(i)];
        else if (!seq)
          lists[i] = default_list(i);
      }
    }
  }

  // The 4x4 factors are needed with 8x8 transforms too, since the intra 16x16 DC scaling reads
  // them. Both calls must follow the list selection.
  compute_dequant_4x4(currSlice);
  if (pps->transform_8x8_mode_flag) compute_dequant_8x8(currSlice);
}

void compute_dequant_4x4(Slice* currSlice) {
  for (int p = 0; p < 3; ++p) {
    const int* intra = currSlice->scaling_lists[p];
    const int* inter = currSlice->scaling_lists[3 + p];
    for (int k = 0; k < 6; ++k)
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
          // A coefficient of 10 with a weight of 16 is stored as 160; the QP / 6 part is left to
          // the user of the table.
          currSlice->dequant4x4_intra[p][k][r][c] = dequant_coef_4x4[k][r][c] * intra[4 * r + c];
          currSlice->dequant4x4_inter[p][k][r][c] = dequant_coef_4x4[k][r][c] * inter[4 * r + c];
        }
  }
}

void scale_dequant_8x8(int dest[8][8], const int32_t coefficients[8][8], const int* list) {
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) dest[r][c] = coefficients[r][c] * list[8 * r + c];
}

void compute_dequant_8x8(Slice* currSlice) {
  // Must agree with the list count in set_slice_scaling_matrices: planes 1 and 2 read lists 8-11,
  // which are resolved only for 4:4:4.
  const int planes = currSlice->active_sps && currSlice->active_sps->chroma_format_idc == 3 ? 3 : 1;
  for (int p = 0; p < planes; ++p) {
    const int* intra = currSlice->scaling_lists[6 + 2 * p];
    const int* inter = currSlice->scaling_lists[7 + 2 * p];
    for (int k = 0; k < 6; ++k) {
      scale_dequant_8x8(currSlice->dequant8x8_intra[p][k], dequant_coef_8x8[k], intra);
      scale_dequant_8x8(currSlice->dequant8x8_inter[p][k], dequant_coef_8x8[k], inter);
    }
  }
}
