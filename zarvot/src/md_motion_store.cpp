// Block modes, references and vectors of a candidate macroblock mode: the
// per-mode partition table, the slice-type forms that turn a mode into block
// records and reference indices, the motion store that writes a mode's
// vectors into the picture's motion records, and the small copy helpers.
#include <climits>
#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "global.h"
#include "mb_partition.h"
#include "mode_decision.h"
#include "rdopt.h"
#include "slice.h"
#include "exit_codes.h"

namespace {

// Marked as not returning, so the switches that end here need no fallback value. It stops the
// encoder.
[[noreturn]] void unsupported_mode() {
  fatal_error("Unsupported mode in set_modes_and_refs_for_blocks!\n", EXIT_UNSUPPORTED);
}

inline MotionRecord** motion_rows(const Macroblock* mb) { return mb->p_Vid->recon_picture->mv_info; }

// A negative reference means the list is unused and gives a null picture, as does a missing list.
// The upper end is not checked, so ref must lie inside the list.
inline StorablePicture* list_entry(const Macroblock* mb, int list, int ref) {
  if (ref < 0) return nullptr;
  StorablePicture** l = mb->cur_slice->listX[mb->field_list_offset + list];
  return l ? l[ref] : nullptr;
}

// Block records of a mode shared by every slice type (step 4 of the P form).
void set_block_modes(Macroblock* mb, int mode, bool intra_only) {
  // Works on records already copied from the partition table and overwrites just the fields that
  // the mode fixes. For intra_only callers every inter mode is fatal.
  BlockPartInfo* b8 = mb->b8;
  switch (mode) {
    case MB_COPY:
      if (intra_only) unsupported_mode();
      for (int k = 0; k < 4; ++k) b8[k].mode = b8[k].pdir = 0;
      break;
    case MB_16x16:
    case MB_16x8:
    case MB_8x16:
      if (intra_only) unsupported_mode();
      // Only the mode is set. The direction and references keep the values the search recorded in
      // the table.
      for (int k = 0; k < 4; ++k) b8[k].mode = (int8_t)mode;
      break;
    case MB_P8x8:
    case MB_VSP:
      if (intra_only) unsupported_mode();
      break;
    case MB_I4x4:
    case MB_SI4x4:
      // Intra blocks are marked by direction -1, which the motion code reads as no list used. The
      // block mode tells the intra kinds apart: 11 for 4x4, 13 for 8x8, 14 for IPCM and 0 for
      // 16x16.
      for (int k = 0; k < 4; ++k) b8[k].mode = 11, b8[k].pdir = -1;
      break;
    case MB_I16x16:
    case MB_DEPTH_INTRA_SKIP:
      for (int k = 0; k < 4; ++k) b8[k].mode = 0, b8[k].pdir = -1;
      break;
    case MB_I8x8:
      for (int k = 0; k < 4; ++k) b8[k].mode = 13, b8[k].pdir = -1;
      // Intra 8x8 implies the 8x8 transform, so the flag is set here and overrides what the caller
      // chose before.
      mb->luma_transform_size_8x8_flag = 1;
      break;
    case MB_IPCM:
      for (int k = 0; k < 4; ++k) b8[k].mode = 14, b8[k].pdir = -1;
      mb->luma_transform_size_8x8_flag = 0;
      break;
    default:
      unsupported_mode();
  }
}

// Mode, block records from the partition table and block modes.
bool begin_set_modes(Macroblock* mb, int mode, bool intra_only) {
  // With ivmp_flag set the macroblock keeps its present records, and the false result makes the
  // calling form return without touching the references.
  if (mb->ivmp_flag) return false;
  // The mode is an index into the partition table, so the range check must come before the row is
  // read.
  if (mode < 0 || mode > 16) unsupported_mode();
  mb->mb_type = (int16_t)mode;
  const BlockPartInfo* row = mb->p_Vid->block8x8info[mode];
  // The copy has to precede set_block_modes, which would otherwise have its changes overwritten.
  for (int k = 0; k < 4; ++k) mb->b8[k] = row[k];
  set_block_modes(mb, mode, intra_only);
  return true;
}

// Reference index and picture of list `list` for the 4x4 area.
void set_area_refs(Macroblock* mb, int list, int x0, int y0, int w, int h, int ref) {
  MotionRecord** motion = motion_rows(mb);
  // The picture is looked up once and written beside the index, so both fields of each motion
  // record stay in step. With ref -1 the picture is null.
  StorablePicture* pic = list_entry(mb, list, ref);
  for (int j = y0; j < y0 + h; ++j) {
    MotionRecord* r = &motion[mb->blk4_y + j][mb->blk4_x + x0];
    for (int i = 0; i < w; ++i) {
      r[i].ref_idx[list] = (int8_t)ref;
      r[i].ref_pic[list] = pic;
    }
  }
}

// The reference of list `list` a B partition block uses: its own when its
// direction takes the list (0 after a bi-predictive search), else -1.
inline int b_block_ref(const BlockPartInfo& b, int list) {
  // Direction 0 gives list 1 the value -1, and direction 2 uses both lists. A bi-predictive search
  // runs on reference 0, so with bipred 1 or 2 a recorded reference of 3 is ignored.
  if (b.pdir != list && b.pdir != 2) return -1;
  return b.pdir == 2 && b.bipred ? 0 : b.ref[list];
}

// Direct directions and references of each 8x8 block from the slice's
// direct tables (4x4 references per block).
void set_direct_refs(Macroblock* mb, int k) {
  Slice* s = mb->cur_slice;
  const int y0 = 2 * (k >> 1), x0 = 2 * (k & 1);
  for (int j = y0; j < y0 + 2; ++j)
    for (int i = x0; i < x0 + 2; ++i)
      for (int list = 0; list < 2; ++list) {
        // The cast makes a stored byte of 255 read as -1, the sign of an unused list. Each 4x4
        // block is set on its own, since direct references are held per 4x4 block.
        const int ref = (int8_t)s->direct_ref_idx[mb->blk4_y + j][mb->blk4_x + i][list];
        set_area_refs(mb, list, i, j, 1, 1, ref);
      }
}

inline int direct_dir(const Macroblock* mb, int k) {
  // One direction is read per 8x8 block, from its top-left 4x4 position: k = 3 reads two rows down
  // and two columns right.
  return (int8_t)mb->cur_slice->direct_pdir[mb->blk4_y + 2 * (k >> 1)][mb->blk4_x + 2 * (k & 1)];
}

// The vector source of a block: trial_vectors, the bi-predictive search set
// of its iteration, or the inter-view slot 9.
inline Mv** vector_rows(const Macroblock* mb, int list, int ref, int type, int bipred) {
  const Slice* s = mb->cur_slice;
  // The inter-view slot replaces the requested block type before either array is indexed.
  if (mb->ivmp_flag) type = 9;
  // bipred counts from 1, so value 1 selects set 0. Without a search array the ordinary trial
  // vectors are used.
  if (bipred && s->bipred_mv) return s->bipred_mv[bipred - 1][list][ref][type];
  return s->all_mv[list][ref][type];
}

// An unused list is always written as zero vector, index -1 and null picture together, so no stale
// reference from an earlier trial survives in the record.
inline void clear_list(MotionRecord& m, int list) {
  m.mv[list] = Mv{0, 0};
  m.ref_idx[list] = -1;
  m.ref_pic[list] = nullptr;
}

// Vectors of list `list` for the 4x4 area from `rows`, or the list cleared.
void store_area_vectors(Macroblock* mb, int list, int x0, int y0, int w, int h, Mv** rows) {
  MotionRecord** motion = motion_rows(mb);
  for (int j = y0; j < y0 + h; ++j) {
    MotionRecord* r = &motion[mb->blk4_y + j][mb->blk4_x];
    for (int i = x0; i < x0 + w; ++i) {
      // A null rows pointer is a request to clear the list, including its reference. With rows
      // given, only the vectors change, and the references must have been set beforehand.
      if (rows)
        r[i].mv[list] = rows[j][i];
      else
        clear_list(r[i], list);
    }
  }
}

// Copies the whole trial-vector array of the lists used into the RD store
// (MBAFF frames and multi-QP RDOQ decide before they write).
bool rd_store_keeps_vectors(const Slice* s) {
  return s->mb_aff_frame_flag || (s->use_rdo_quant && s->p_Inp->RDOQ_QP_Num > 1);
}
void copy_vectors_to_rd_store(Slice* s, int lists) {
  RdStore* store = s->rd_store_in_use;
  if (!store || !store->mv || !s->all_mv) return;
  // One memcpy covers the array, so the vectors must lie in one block with the list as outermost
  // index, and both arrays need the same capacity. With lists = 1 just list 0 is copied.
  const size_t per_list = (size_t)s->list_capacity * NUM_ME_BLOCK_TYPES * 16 * sizeof(Mv);
  memcpy(&store->mv[0][0][0][0][0], &s->all_mv[0][0][0][0][0], per_list * (size_t)lists);
}

// The area of partition p of mode t (1..3) or of 8x8 block p (other modes),
// in 4x4 units.
void partition_area(int t, int p, int* x0, int* y0, int* w, int* h) {
  // For mode 2 partition 1 starts at row 2 and is 4 wide and 2 high. For mode 3 it starts at
  // column 2. Any other mode reads p as an 8x8 block, so p = 3 starts at column 2, row 2.
  switch (t) {
    case 1: *x0 = 0, *y0 = 0, *w = 4, *h = 4; break;
    case 2: *x0 = 0, *y0 = 2 * p, *w = 4, *h = 2; break;
    case 3: *x0 = 2 * p, *y0 = 0, *w = 2, *h = 4; break;
    default: *x0 = 2 * (p & 1), *y0 = 2 * (p >> 1), *w = 2, *h = 2; break;
  }
}

// One B partition (8x8 entry k, block type t, area) by its direction.
void store_b_partition(Macroblock* mb, int k, int t, int x0, int y0, int w, int h, bool keep) {
  Slice* s = mb->cur_slice;
  // Depends on an earlier mode setup: b8[k] supplies the direction, and the motion records already
  // hold the reference indices.
  const BlockPartInfo& b = mb->b8[k];
  MotionRecord** motion = motion_rows(mb);
  const int d = b.pdir;
  for (int list = 0; list < 2; ++list) {
    // A list the direction does not take is cleared. This also covers direction values outside 0
    // to 2, such as the -1 of intra blocks.
    if (d < 0 || d > 2 || (d != 2 && d != list)) {
      store_area_vectors(mb, list, x0, y0, w, h, nullptr);
      continue;
    }
    // The reference of each 4x4 block is read back from its motion record.
    for (int j = y0; j < y0 + h; ++j)
      for (int i = x0; i < x0 + w; ++i) {
        MotionRecord& m = motion[mb->blk4_y + j][mb->blk4_x + i];
        // An index of -1 is read as 0 so that it can select a vector row. The record's own index
        // is not changed.
        const int ref = m.ref_idx[list] < 0 ? 0 : m.ref_idx[list];
        const int bipred = d == 2 ? b.bipred : 0;
        const Mv v = vector_rows(mb, list, ref, t, bipred)[j][i];
        m.mv[list] = v;
        // copy_vectors_to_rd_store saves the ordinary trial vectors only. Where a search set was
        // chosen, its vectors replace the saved ones here, so the store matches the motion
        // records.
        if (keep && bipred && s->rd_store_in_use && s->rd_store_in_use->mv)
          s->rd_store_in_use->mv[list][ref][mb->ivmp_flag ? 9 : t][j][i] = v;
      }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Partition table records
// ---------------------------------------------------------------------------

void init_best8x8_info(BlockPartInfo* info) { *info = BlockPartInfo{0, 0, {0, -1}, 0}; }

void record_partition_info(BlockPartInfo (*table)[4], int mode, int partition,
                           const BlockPartInfo* info) {
  // A partition is copied to every 8x8 entry it covers, so later code can read the row per 8x8
  // block whatever the mode.
  BlockPartInfo* row = table[mode];
  switch (mode) {
    case MB_16x16:
      for (int k = 0; k < 4; ++k) row[k] = *info;
      break;
    case MB_16x8:
      // Partition 1 of 16x8 is the lower half and fills entries 2 and 3.
      row[2 * partition] = row[2 * partition + 1] = *info;
      break;
    case MB_8x16:
      row[partition] = row[partition + 2] = *info;
      // Partition 1 of 8x16 is the right half and fills entries 1 and 3.
      break;
    default:
      row[partition] = *info;
      break;
  }
}

// Moves one 8x8 block's choice from the record to the table. The other three entries of the row
// stay as they are.
void record_b8_info(BlockPartInfo (*table)[4], int mode, int block, const Best8x8Record* record) {
  table[mode][block] = record->part[block];
}

void init_mb_decision_costs(MbDecisionCosts* costs) {
  // The costs start so high that the first real candidate is smaller. The integer best value uses
  // INT_MAX for the same purpose.
  costs->cost_a = costs->cost_b = costs->cost_c = 1e20;
  costs->first = 0;
  costs->best = INT_MAX;
  costs->second = 0;
  costs->mode = 10;
}

// ---------------------------------------------------------------------------
// Block modes and references of a mode
// ---------------------------------------------------------------------------

void set_modes_and_refs_for_blocks_i(Macroblock* mb, int mode) {
  // Tested ahead of begin_set_modes, so an inter mode is fatal even for a macroblock with
  // ivmp_flag, where that function returns early.
  if (mode != MB_I4x4 && mode != MB_SI4x4 && mode != MB_I16x16 && mode != MB_DEPTH_INTRA_SKIP &&
      mode != MB_I8x8 && mode != MB_IPCM)
    unsupported_mode();
  if (!begin_set_modes(mb, mode, true)) return;
  // Only list 0 is marked unused here; the B form does it for both lists.
  set_area_refs(mb, 0, 0, 0, 4, 4, -1);
}

void set_modes_and_refs_for_blocks_p(Macroblock* mb, int mode) {
  if (!begin_set_modes(mb, mode, false)) return;
  const BlockPartInfo* row = mb->p_Vid->block8x8info[mode];
  // For a 16x16 block, any direction other than list 0 results in reference -1.
  auto ref0 = [](const BlockPartInfo& b) { return b.pdir == 0 ? (int)b.ref[0] : -1; };
  switch (mode) {
    case MB_COPY: {
      // The index only; the picture comes with the applied decision.
      int ref = 0;
      // Skip normally uses reference 0. With depth-based prediction it takes the inter-view
      // reference, and a negative one falls back to 0. store_mb_motion_p reads this index back to
      // choose the vectors.
      if (mb->cur_slice->depth_based_mvp_flag)
        ref = mb->interview_skip_ref[0] < 0 ? 0 : mb->interview_skip_ref[0];
      MotionRecord** motion = motion_rows(mb);
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) motion[mb->blk4_y + j][mb->blk4_x + i].ref_idx[0] = (int8_t)ref;
      break;
    }
    case MB_16x16:
      set_area_refs(mb, 0, 0, 0, 4, 4, ref0(row[0]));
      break;
    case MB_16x8:
      set_area_refs(mb, 0, 0, 0, 4, 2, row[0].ref[0]);
      // The lower half is read from entry 2, where record_partition_info put partition 1. For 8x16
      // the right half is entry 1.
      set_area_refs(mb, 0, 0, 2, 4, 2, row[2].ref[0]);
      break;
    case MB_8x16:
      set_area_refs(mb, 0, 0, 0, 2, 4, row[0].ref[0]);
      set_area_refs(mb, 0, 2, 0, 2, 4, row[1].ref[0]);
      break;
    case MB_P8x8:
      for (int k = 0; k < 4; ++k)
        set_area_refs(mb, 0, 2 * (k & 1), 2 * (k >> 1), 2, 2, row[k].ref[0]);
      break;
    case MB_VSP:
      set_area_refs(mb, 0, 0, 0, 4, 4, ref0(row[0]));
      break;
    default:  // intra modes
      set_area_refs(mb, 0, 0, 0, 4, 4, -1);
      break;
  }
}

void set_modes_and_refs_for_blocks_b(Macroblock* mb, int mode) {
  if (!begin_set_modes(mb, mode, false)) return;
  const BlockPartInfo* row = mb->p_Vid->block8x8info[mode];
  switch (mode) {
    case MB_COPY:
      for (int k = 0; k < 4; ++k) {
        // set_block_modes has just put direction 0 into the blocks, which suits P skip. In a B
        // slice the real direction comes from the direct table and must be written afterwards.
        mb->b8[k].pdir = (int8_t)direct_dir(mb, k);
        set_direct_refs(mb, k);
      }
      break;
    case MB_16x16:
    case MB_16x8:
    case MB_8x16:
    case MB_P8x8:
      for (int k = 0; k < 4; ++k) {
        // A sub-block mode of 0 is a direct block, whose references come from the direct table and
        // may differ between its 4x4 blocks.
        if (mode == MB_P8x8 && mb->b8[k].mode == 0) {
          set_direct_refs(mb, k);
          continue;
        }
        // The larger partitions are handled per 8x8 block too. This works because the table
        // repeats a partition's record in each entry it covers.
        for (int list = 0; list < 2; ++list)
          set_area_refs(mb, list, 2 * (k & 1), 2 * (k >> 1), 2, 2, b_block_ref(mb->b8[k], list));
      }
      break;
    case MB_VSP:
      for (int list = 0; list < 2; ++list)
        set_area_refs(mb, list, 0, 0, 4, 4, b_block_ref(row[0], list));
      break;
    default:  // intra modes
      // Both lists are cleared, so no reference of an earlier inter trial remains.
      set_area_refs(mb, 0, 0, 0, 4, 4, -1);
      set_area_refs(mb, 1, 0, 0, 4, 4, -1);
      break;
  }
}

// ---------------------------------------------------------------------------
// Motion of one partition or 8x8 block
// ---------------------------------------------------------------------------

void set_partition8x8_motion_p(Macroblock* mb, MotionRecord** motion, const BlockPartInfo* info,
                               int block) {
  Slice* s = mb->cur_slice;
  // t gives the area and source the vectors. Modes 1 to 3 use their own number for both; an 8x8
  // block with sub-mode 6 has t = 4 for its area but takes its vectors from type 6.
  const int t = info->mode >= 1 && info->mode <= 3 ? info->mode : 4;
  // Sub-blocks take the vectors of their own sub-mode.
  const int source = t == 4 ? info->mode : t;
  int x0, y0, w, h;
  partition_area(t, block, &x0, &y0, &w, &h);
  const int ref = info->ref[0];
  StorablePicture* pic = info->pdir < 0 ? nullptr : list_entry(mb, 0, ref);
  for (int j = y0; j < y0 + h; ++j)
    for (int i = x0; i < x0 + w; ++i) {
      MotionRecord& m = motion[mb->blk4_y + j][mb->blk4_x + i];
      // An intra block clears both lists and lc_flag. An inter block of a P slice writes list 0
      // only and leaves list 1 as it was.
      if (info->pdir < 0) {
        clear_list(m, 0);
        clear_list(m, 1);
        m.lc_flag = 0;
        continue;
      }
      m.ref_pic[0] = pic;
      m.ref_idx[0] = (int8_t)ref;
      m.mv[0] = s->all_mv[0][ref][source][j][i];
      m.lc_flag = mb->alc_flag;
    }
}

void set_partition8x8_motion_b(Macroblock* mb, MotionRecord** motion, const BlockPartInfo* info,
                               int block) {
  Slice* s = mb->cur_slice;
  const int t = info->mode >= 1 && info->mode <= 3 ? info->mode : 4;
  const int source = t == 4 ? info->mode : t;
  int x0, y0, w, h;
  partition_area(t, block, &x0, &y0, &w, &h);
  const int d = info->pdir;
  for (int j = y0; j < y0 + h; ++j)
    for (int i = x0; i < x0 + w; ++i) {
      MotionRecord& m = motion[mb->blk4_y + j][mb->blk4_x + i];
      for (int list = 0; list < 2; ++list) {
        if (d < 0 || (d != 2 && d != list)) {
          clear_list(m, list);
          continue;
        }
        int ref = info->ref[list];
        const int bipred = d == 2 ? info->bipred : 0;
        // Search vectors exist for reference 0, so the recorded reference is replaced before the
        // index, picture and vector are taken from it.
        if (bipred) ref = 0;
        if (source == 0) {
          // A direct block: references from the direct table.
          const int direct_ref =
              (int8_t)s->direct_ref_idx[mb->blk4_y + j][mb->blk4_x + i][list];
          // Index, picture and vector are all taken from info, so a direct block whose list-1
          // reference disagrees with the direct table would store wrong motion. The encoder stops
          // with the numbers instead. List 0 is not compared.
          if (list == 1 && direct_ref != ref) {
            snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
                     "set_partition8x8_motion_b: macroblock %d: the list-1 reference %d of direct "
                     "block %d differs from the direct table's %d",
                     mb->mb_addr, ref, block, direct_ref);
            fatal_error(fatal_message_buffer, EXIT_UNSUPPORTED);
          }
        }
        m.ref_idx[list] = (int8_t)ref;
        m.ref_pic[list] = list_entry(mb, list, ref);
        // A negative reference cannot index the vector array, so such a list gets a zero vector.
        // Its picture is null through list_entry.
        m.mv[list] = ref < 0 ? Mv{0, 0} : vector_rows(mb, list, ref, source, bipred)[j][i];
      }
    }
}

void store_partition_motion(Macroblock* mb, int mode, const BlockPartInfo* info, int block) {
  Slice* s = mb->cur_slice;
  MotionRecord** motion = motion_rows(mb);
  int x0, y0, w, h;
  const int t = mode >= 1 && mode <= 3 ? mode : 4;
  if (t == 4)
    x0 = 2 * ((block >> 1) & 1), y0 = 2 * ((block >> 2) & 1), w = 2, h = 2;
  else
    partition_area(t, block, &x0, &y0, &w, &h);
  // P slices have no second list, so their list-1 fields are not touched.
  const int lists = s->slice_type == B_SLICE ? 2 : 1;
  for (int list = 0; list < lists; ++list) {
    const bool used = info->pdir == 2 || info->pdir == list;
    const int bipred = info->pdir == 2 ? info->bipred : 0;
    // Same rule as in b_block_ref: a block from the bi-predictive search refers to index 0.
    const int ref = bipred ? 0 : info->ref[list];
    StorablePicture* pic = used ? list_entry(mb, list, ref) : nullptr;
    // The vectors are looked up by the mode itself, not by t, so sub-block modes find their own
    // vectors while t is used for the area alone.
    Mv** rows = used ? vector_rows(mb, list, ref, mode, bipred) : nullptr;
    for (int j = y0; j < y0 + h; ++j)
      for (int i = x0; i < x0 + w; ++i) {
        MotionRecord& m = motion[mb->blk4_y + j][mb->blk4_x + i];
        if (!used) {
          clear_list(m, list);
          continue;
        }
        // A used list receives picture and vector but not its index, which has to be set
        // elsewhere. An unused list is cleared completely, index included.
        m.ref_pic[list] = pic;
        m.mv[list] = rows[j][i];
      }
  }
}

void link_partition8x8_mvs_p(Slice* slice, int table, int block, const BlockPartInfo* info) {
  Mv*** links = slice->p_RDO->b8_mv_links[table];
  // Positions are relative to the macroblock in 4x4 units: block 3 starts at row 2, column 2, and
  // block 1 at row 0, column 2.
  const int y0 = block & ~1, x0 = 2 * (block & 1);
  for (int j = y0; j < y0 + 2; ++j) {
    Mv** rows = info->pdir < 0 ? nullptr : slice->all_mv[0][info->ref[0]][info->mode];
    for (int i = x0; i < x0 + 2; ++i) {
      // Vectors are copied by value, so later searches that overwrite all_mv do not change them.
      // An intra block gets zero vectors, and so does list 1, which P slices do not use.
      links[0][j][i] = rows ? rows[j][i] : Mv{0, 0};
      links[1][j][i] = Mv{0, 0};
    }
  }
}

void link_partition8x8_mvs_b(Slice* slice, int table, int block, const BlockPartInfo* info) {
  Mv*** links = slice->p_RDO->b8_mv_links[table];
  const int y0 = block & ~1, x0 = 2 * (block & 1);
  const int d = info->pdir;
  for (int list = 0; list < 2; ++list) {
    // Direction 2 uses both lists; -1 uses neither, and both are then filled with zero vectors
    // rather than left with old ones.
    const bool used = list == 0 ? d == 0 || d == 2 : d == 1 || d == 2;
    Mv** rows = nullptr;
    if (used) {
      // The search set is taken only if the block was decided by that search and the array exists.
      // Otherwise the ordinary vectors of its sub-mode apply.
      if (info->bipred && slice->bipred_mv)
        rows = slice->bipred_mv[info->bipred - 1][list][info->ref[list]][info->mode];
      else
        rows = slice->all_mv[list][info->ref[list]][info->mode];
    }
    for (int j = y0; j < y0 + 2; ++j)
      for (int i = x0; i < x0 + 2; ++i) links[list][j][i] = rows ? rows[j][i] : Mv{0, 0};
  }
}

// ---------------------------------------------------------------------------
// Motion store
// ---------------------------------------------------------------------------

void store_mb_motion_none(Macroblock*) {}

void store_mb_motion_p(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  // Happens before the switch and for every mode, so the store holds all trial vectors of list 0,
  // whichever mode is written.
  if (rd_store_keeps_vectors(s)) copy_vectors_to_rd_store(s, 1);
  MotionRecord** motion = motion_rows(mb);
  // Reads the index that the mode setup left in the motion record, which is why
  // set_modes_and_refs_for_blocks_p has to run first. A -1 becomes 0 to stay a valid index.
  auto ref_at = [&](int j, int i) {
    const int r = motion[mb->blk4_y + j][mb->blk4_x + i].ref_idx[0];
    return r < 0 ? 0 : r;
  };
  switch (mb->mb_type) {
    case MB_COPY: {
      // Must follow the same condition as the P mode setup: only depth-based prediction can place
      // a skip reference other than 0 in the record.
      const int ref = s->depth_based_mvp_flag ? ref_at(0, 0) : 0;
      store_area_vectors(mb, 0, 0, 0, 4, 4, vector_rows(mb, 0, ref, 0, 0));
      break;
    }
    case MB_16x16:
      store_area_vectors(mb, 0, 0, 0, 4, 4, vector_rows(mb, 0, ref_at(0, 0), 1, 0));
      break;
    case MB_16x8:
      store_area_vectors(mb, 0, 0, 0, 4, 2, vector_rows(mb, 0, ref_at(0, 0), 2, 0));
      // Each half has its own reference, so it is read from the first 4x4 block of that half: row
      // 2, column 0 here, and row 0, column 2 for the right half of 8x16.
      store_area_vectors(mb, 0, 0, 2, 4, 2, vector_rows(mb, 0, ref_at(2, 0), 2, 0));
      break;
    case MB_8x16:
      store_area_vectors(mb, 0, 0, 0, 2, 4, vector_rows(mb, 0, ref_at(0, 0), 3, 0));
      store_area_vectors(mb, 0, 2, 0, 2, 4, vector_rows(mb, 0, ref_at(0, 2), 3, 0));
      break;
    case MB_P8x8:
      for (int k = 0; k < 4; ++k) {
        const int x0 = 2 * (k & 1), y0 = 2 * (k >> 1);
        // Each 8x8 block combines its own reference with the vectors of its own sub-mode, so the
        // four blocks may come from different parts of the array.
        store_area_vectors(mb, 0, x0, y0, 2, 2,
                           vector_rows(mb, 0, ref_at(y0, x0), mb->b8[k].mode, 0));
      }
      break;
    case MB_VSP:
      // This mode has zero vectors in the P form. The reference index and picture set earlier are
      // kept, so clear_list would be wrong here.
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) motion[mb->blk4_y + j][mb->blk4_x + i].mv[0] = Mv{0, 0};
      break;
    default:
      // An intra macroblock has no vectors; the null source clears the list and its references.
      store_area_vectors(mb, 0, 0, 0, 4, 4, nullptr);
      break;
  }
}

void store_mb_motion_b(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  const bool keep = rd_store_keeps_vectors(s);
  // Copies both lists first. store_b_partition then overwrites single entries with search vectors,
  // so the copy must not come later.
  if (keep) copy_vectors_to_rd_store(s, 2);
  switch (mb->mb_type) {
    case MB_COPY:
    case MB_P8x8:
    case MB_VSP:
      // These modes can differ per 8x8 block, so each is stored with its own mode as vector type.
      // Direct blocks have mode 0 and therefore use type 0.
      for (int k = 0; k < 4; ++k)
        store_b_partition(mb, k, mb->b8[k].mode, 2 * (k & 1), 2 * (k >> 1), 2, 2, keep);
      break;
    case MB_16x16:
      store_b_partition(mb, 0, 1, 0, 0, 4, 4, keep);
      break;
    case MB_16x8:
      store_b_partition(mb, 0, 2, 0, 0, 4, 2, keep);
      // The first 2 is the 8x8 entry that carries the lower partition, the second is the block
      // type. In the 8x16 case the right partition sits in entry 1.
      store_b_partition(mb, 2, 2, 0, 2, 4, 2, keep);
      break;
    case MB_8x16:
      store_b_partition(mb, 0, 3, 0, 0, 2, 4, keep);
      store_b_partition(mb, 1, 3, 2, 0, 2, 4, keep);
      break;
    default:
      store_area_vectors(mb, 0, 0, 0, 4, 4, nullptr);
      store_area_vectors(mb, 1, 0, 0, 4, 4, nullptr);
      break;
  }
}

// ---------------------------------------------------------------------------
// Copy helpers
// ---------------------------------------------------------------------------

void reset_best_partition8x8(VideoParams* p_Vid, Best8x8Record* record) {
  // The pass flag belongs to the video parameters, so resetting any record also resets it for the
  // other transform size.
  p_Vid->partition8x8_pass_flag = 1;
  record->total_cost = 0;
  record->cbp = 0;
  record->coded_bits = 0;
  record->cost_count = 0;
  for (int k = 0; k < 2; ++k) {
    record->plane_cbp[k] = 0;
    record->plane_coded_bits[k] = 0;
  }
  for (int k = 0; k < 4; ++k) {
    // INT_MAX lets the first evaluated candidate of each 8x8 block win. The totals above start at
    // 0 because they are sums over the blocks.
    record->cost_a[k] = record->cost_b[k] = INT_MAX;
    // Reads back as -1 in the signed field, a value none of the block modes uses, so an undecided
    // block can be told from a direct block with mode 0.
    record->part[k].mode = (int8_t)255;
  }
}
