// Making the macroblock decision final: the kept best candidate back into
// the macroblock, the reconstruction and the motion records; the stored
// 8x8-partition decision during trial coding of mode 8; the QP of a
// macroblock without residual; a decision kept in the slice's RD store.
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "fatal.h"
#include "global.h"
#include "mode_decision.h"
#include "q_offsets.h"
#include "rdopt.h"
#include "slice.h"
#include "sp_coding.h"
#include "exit_codes.h"

namespace {

// These modes carry no motion: apply_decision gives them reference -1 and zero vectors, and
// restore_stored_mb_decision zeroes their vectors.
inline bool is_intra_mode(int mode) {
  return mode == MB_I4x4 || mode == MB_I16x16 || mode == MB_SI4x4 || mode == MB_I8x8 ||
         mode == MB_IPCM || mode == MB_DEPTH_INTRA_SKIP;
}

// The partition functions use this to keep the residual however small its cost, because dropping
// it would lose the exact samples.
inline bool lossless(const Macroblock* mb) {
  return mb->scaled_qp[0] == 0 && mb->p_Vid->lossless_qpprime_flag;
}

inline StorablePicture* list_entry(const Macroblock* mb, int list, int ref) {
  // A negative index means the list is unused and yields null. There is no upper check, so a
  // nonnegative index must lie inside the list.
  if (ref < 0) return nullptr;
  StorablePicture** l = mb->cur_slice->listX[mb->field_list_offset + list];
  return l ? l[ref] : nullptr;
}

// All sixteen 4x4 cells of the macroblock must lie inside the map. Callers treat a map that fails
// this as absent and skip their writes.
inline bool map_covers(const VideoParams* p_Vid, byte** map, const Macroblock* mb) {
  return map && mb->blk4_y >= 0 && mb->blk4_x >= 0 && mb->blk4_y + 4 <= p_Vid->height_in_blocks &&
         mb->blk4_x + 4 <= p_Vid->width_in_blocks;
}

inline void set_map_rows(byte** map, const Macroblock* mb, const int8_t rows[4][4]) {
  for (int j = 0; j < 4; ++j) memcpy(&map[mb->blk4_y + j][mb->blk4_x], rows[j], 4);
}
inline void fill_map_rows(byte** map, const Macroblock* mb, int8_t value) {
  for (int j = 0; j < 4; ++j) memset(&map[mb->blk4_y + j][mb->blk4_x], (byte)value, 4);
}

// The levels are copied as one run of ints, so the arrays must be contiguous. With two chroma 8x8
// blocks the size is 6 * 4 * 2 * 65 = 3120 ints.
inline size_t ac_level_ints(const VideoParams* p_Vid) {
  return (size_t)(4 + p_Vid->chroma_blocks8x8) * 4 * 2 * 65;
}
constexpr size_t kDcLevelInts = 3 * 2 * 18;

// The variants of apply_best_mb_decision.
enum class ApplyForm { General, Sp, Keep };

// Writes the winner's samples to the picture at the macroblock's position and, when a store is
// given, also to the store at its origin. Chroma is left out for 4:0:0.
void copy_best_reconstruction(Macroblock* mb, RdStore* store) {
  VideoParams* p_Vid = mb->p_Vid;
  RdoWorkspace* rdo = mb->cur_slice->p_RDO;
  StorablePicture* picture = p_Vid->recon_picture;
  copy_samples_16x16(picture->active_plane + mb->luma_y, rdo->best_rec[0], mb->luma_x, 0);
  if (store) copy_samples_16x16(store->recon[0], rdo->best_rec[0], 0, 0);
  if (p_Vid->colour_format != YUV400 && picture->imgUV)
    for (int uv = 0; uv < 2; ++uv) {
      copy_sample_rows(picture->imgUV[uv] + mb->chroma_y, rdo->best_rec[1 + uv], mb->chroma_x, 0,
                       p_Vid->MbWidthC, p_Vid->MbHeightC);
      if (store)
        copy_sample_rows(store->recon[1 + uv], rdo->best_rec[1 + uv], 0, 0, p_Vid->MbWidthC,
                         p_Vid->MbHeightC);
    }
}

void copy_best_sp_levels(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  RdoWorkspace* rdo = mb->cur_slice->p_RDO;
  // Only SP slices that are not switching pictures keep these levels, and only when both ends have
  // buffers.
  if (mb->cur_slice->slice_type != SP_SLICE || p_Vid->sp_switching_picture || !rdo->best_sp_luma ||
      !p_Vid->sp_levels)
    return;
  for (int j = 0; j < 16; ++j)
    memcpy(&p_Vid->sp_levels[mb->luma_y + j][mb->luma_x], rdo->best_sp_luma[j], 16 * sizeof(int));
  if (p_Vid->sp_levels_chroma)
    for (int uv = 0; uv < 2; ++uv)
      for (int j = 0; j < p_Vid->MbHeightC; ++j)
        memcpy(&p_Vid->sp_levels_chroma[uv][mb->chroma_y + j][mb->chroma_x], rdo->best_sp_chroma[uv][j],
               (size_t)p_Vid->MbWidthC * sizeof(int));
}

// Copies the winner kept in the RD workspace into the macroblock, picture and slice. The steps
// depend on order: levels are exchanged before they are stored, and the transform size is settled
// with the candidate's block pattern before the decided one replaces it.
void apply_decision(Macroblock* mb, ApplyForm form) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const InputParams* p_Inp = mb->p_Inp;
  RdoWorkspace* rdo = s->p_RDO;
  StorablePicture* picture = p_Vid->recon_picture;
  MotionRecord** motion = picture->mv_info;
  // Only the Keep form fills the store, and the pointer may still be null, so each use below tests
  // it.
  RdStore* store = form == ApplyForm::Keep ? s->rd_store_in_use : nullptr;

  // Luminance compensation of the kept candidate.
  if (form == ApplyForm::General) {
    mb->alc_flag = s->alc_best_flag;
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) motion[mb->blk4_y + j][mb->blk4_x + i].lc_flag = mb->alc_flag;
  }

  // Reconstruction, rounding offsets, levels and coded blocks.
  copy_best_reconstruction(mb, store);
  if (form != ApplyForm::General) copy_best_sp_levels(mb);
  if (p_Vid->adaptive_rounding) update_rounding_offsets(mb, mb->decided_mode, mb->best_transform_8x8);
  // Exchanging the buffers avoids copying the levels, and the workspace receives the old ones for
  // reuse. A second call without a new decision would swap the stale levels back in.
  std::swap(rdo->best_cof_ac, s->coeff_lists);
  std::swap(rdo->best_cof_dc, s->dc_coeff_lists);
  mb->cbp = rdo->best_cbp;
  // In joint 4:4:4 coding an 8x8 block counts as coded if any plane has levels there: luma 1 with
  // plane patterns 4 and 0 gives 5.
  if (s->joint_444) mb->cbp |= rdo->best_plane_cbp[0] | rdo->best_plane_cbp[1];
  mb->coded_block_bits = rdo->best_coded_block_bits;
  if (s->joint_444) {
    for (int k = 0; k < 2; ++k) s->plane_coded_block_bits[k] = rdo->best_plane_coded_block_bits[k];
    s->plane_cbp[0] = s->plane_cbp[1] = mb->cbp;
  }

  // Mode and block records.
  mb->mb_type = mb->decided_mode;
  mb->ivmp_flag = mb->decided_ivmp_flag;
  memcpy(mb->b8, rdo->best_b8_info, sizeof mb->b8);
  // This must follow the exchange above, because the level copies read the slice's lists. Some
  // fields, such as cbp and the 16x16 intra mode, are written again once the decided values are in
  // place.
  if (store) {
    store->decided_mode = store->mb_type = mb->decided_mode;
    store->i16_offset = mb->i16_offset;
    store->i16_mode = mb->i16_mode;
    store->cbp = rdo->best_cbp;
    store->coded_block_bits = mb->coded_block_bits;
    store->prev_qp = mb->prev_qp;
    store->prev_delta_qp = mb->prev_delta_qp;
    store->qp = mb->qp;
    store->delta_qp_present = mb->delta_qp_present;
    memcpy(&store->ac_levels[0][0][0][0], &s->coeff_lists[0][0][0][0],
           ac_level_ints(p_Vid) * sizeof(int));
    memcpy(&store->dc_levels[0][0][0], &s->dc_coeff_lists[0][0][0], kDcLevelInts * sizeof(int));
    memcpy(store->b8, mb->b8, sizeof store->b8);
  }
  // take_partition_record saves the vector slots in table 1 before loading those of the 8x8
  // transform from table 0. When the 4x4 transform wins, the saved vectors must go back before the
  // motion records read all_mv.
  if (mb->mb_type == MB_P8x8 && !mb->best_transform_8x8 && p_Inp->Transform8x8Mode &&
      mb->p8x8_tried_t8)
    restore_best8x8_mvs(s, 1);

  // Transform size of the coded residual.
  const bool intra_nxn = mb->mb_type == MB_I4x4 || mb->mb_type == MB_I8x8;
  // Bits 0 to 3 of the pattern are the luma 8x8 blocks. A pattern of 16 has chroma levels only, so
  // 16 & 15 is 0 and the transform size is reset unless the mode is intra 4x4 or 8x8. Joint 4:4:4
  // coding counts all three planes.
  bool coded;
  if (s->joint_444)
    coded = mb->cbp != 0 || rdo->best_plane_cbp[0] != 0 || rdo->best_plane_cbp[1] != 0;
  else
    coded = (mb->cbp & 15) != 0;
  uint8_t t8 = coded || intra_nxn ? mb->best_transform_8x8 : 0;
  // Luminance compensation is the exception: it keeps the chosen transform size even when no luma
  // block is coded.
  if (form == ApplyForm::General && !s->joint_444 && mb->alc_flag && (mb->cbp & 15) == 0 &&
      p_Inp->Transform8x8Mode)
    t8 = mb->best_transform_8x8;
  mb->luma_transform_size_8x8_flag = t8;
  // This is written in every form, not just Keep, because it tests the slice's store instead of
  // the local pointer.
  if (s->rd_store_in_use) s->rd_store_in_use->luma_transform_size_8x8_flag = t8;

  // Motion records.
  const int lists = s->slice_type == B_SLICE ? 2 : 1;
  // With ivmp_flag set, the references and vectors in the motion records are left as they are;
  // only the vector differences and the skip flag are reset.
  if (mb->ivmp_flag) {
    memset(mb->mvd, 0, sizeof mb->mvd);
    mb->skip_flag = 0;
  } else {
    const bool intra = is_intra_mode(mb->mb_type);
    const bool bipred_allowed = bipred_search_allowed(p_Vid, mb->mb_type);
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        // Maps a 4x4 cell to its 8x8 block: row 3, column 1 gives 2 * 1 + 0 = 2, the lower left
        // block.
        const BlockPartInfo& b = mb->b8[2 * (j >> 1) + (i >> 1)];
        MotionRecord& m = motion[mb->blk4_y + j][mb->blk4_x + i];
        for (int list = 0; list < lists; ++list) {
          // Intra modes and lists the block does not use keep these defaults, so old motion in the
          // record is overwritten too.
          int ref = -1;
          Mv v{0, 0};
          if (!intra && (b.pdir == 2 || b.pdir == list)) {
            // Vectors of the bi-predictive search exist only for two-list blocks on reference 0,
            // so the reference is fixed at 0 here. The record's bipred value counts from 1, the
            // sets from 0.
            if (b.bipred && b.pdir == 2 && bipred_allowed && s->bipred_mv) {
              ref = 0;
              v = s->bipred_mv[b.bipred - 1][list][0][b.mode][j][i];
            } else {
              ref = rdo->best_ref[list][j][i];
              if (ref >= 0) v = s->all_mv[list][ref][b.mode][j][i];
            }
          }
          m.ref_idx[list] = (int8_t)ref;
          m.ref_pic[list] = list_entry(mb, list, ref);
          m.mv[list] = v;
          // Reference -1 is stored as 255; restoring reads it back through int8_t to recover the
          // sign.
          if (store) store->refs[list][j][i] = (byte)(int8_t)ref;
        }
      }
  }

  // Chroma and intra 16x16 modes, and the final coded block pattern.
  mb->depth_intra_skip = 0;
  // From here the values come from the decision itself and replace those copied from the
  // candidate. The pattern changes last, since the transform size above was derived from the
  // earlier one.
  mb->chroma_intra_mode = mb->decided_chroma_mode;
  mb->i16_offset = mb->decided_i16_offset;
  mb->i16_mode = mb->decided_i16_mode;
  mb->cbp = mb->decided_cbp;

  // Intra modes; other modes leave DC for their neighbours.
  byte** map4 = map_covers(p_Vid, p_Vid->intra4x4_mode_map, mb) ? p_Vid->intra4x4_mode_map : nullptr;
  byte** map8 = map_covers(p_Vid, p_Vid->intra8x8_mode_map, mb) ? p_Vid->intra8x8_mode_map : nullptr;
  if (mb->mb_type == MB_I8x8) {
    // An 8x8 intra macroblock fills the 4x4 modes as well, so code that reads modes per 4x4 block
    // finds valid entries.
    memcpy(mb->coded_intra4x4_modes, rdo->best_intra8x8_modes, 16);
    memcpy(mb->coded_intra8x8_modes, rdo->best_intra8x8_modes, 16);
    if (map4) set_map_rows(map4, mb, rdo->best_intra_mode_rows[1]);
    if (map8) set_map_rows(map8, mb, rdo->best_intra_mode_rows[1]);
  } else if (mb->mb_type == MB_I4x4 || mb->mb_type == MB_SI4x4) {
    memcpy(mb->coded_intra4x4_modes, rdo->best_intra4x4_modes, 16);
    if (map4) set_map_rows(map4, mb, rdo->best_intra_mode_rows[0]);
  } else {
    memset(mb->coded_intra4x4_modes, 2, 16);
    if (map4) fill_map_rows(map4, mb, 2);
  }
  // The second write to the store replaces the candidate's values from above with the final ones.
  if (store) {
    store->chroma_intra_mode = mb->chroma_intra_mode;
    store->i16_offset = mb->i16_offset;
    store->i16_mode = mb->i16_mode;
    store->cbp = mb->cbp;
    store->coded_block_bits = mb->coded_block_bits;
    memcpy(store->coded_intra4x4_modes, mb->coded_intra4x4_modes, 16);
    memcpy(store->coded_intra8x8_modes, mb->coded_intra8x8_modes, 16);
    // The stored rows come from the map just updated; if the map does not cover the macroblock, DC
    // is stored instead.
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        store->intra4x4_mode_rows[j][i] =
            map4 ? (int8_t)map4[mb->blk4_y + j][mb->blk4_x + i] : (int8_t)2;
  }

  // Runs last, when references, vectors and modes of the macroblock are all in place.
  s->store_mb_motion(mb);
}

// The stored partition decision (block records, list-0/1 references,
// levels) of the current transform size; returns the record.
Best8x8Record* take_partition_record(Macroblock* mb, bool b_slice) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  RdoWorkspace* rdo = s->p_RDO;
  // The 8x8-transform record counts only if that transform was actually tried; otherwise the 4x4
  // record is used even when the flag is set.
  const bool t8 = mb->luma_transform_size_8x8_flag && mb->p8x8_tried_t8;
  Best8x8Record* record = t8 ? rdo->tr_8x8 : rdo->tr4x4;
  int***** const* cof = t8 ? rdo->b8_cof_t8 : rdo->b8_cof_t4;
  MotionRecord** motion = p_Vid->recon_picture->mv_info;
  for (int b = 0; b < 4; ++b) {
    mb->b8[b] = record->part[b];
    const BlockPartInfo& part = record->part[b];
    for (int j = 2 * (b >> 1); j < 2 * (b >> 1) + 2; ++j)
      for (int i = 2 * (b & 1); i < 2 * (b & 1) + 2; ++i) {
        MotionRecord& m = motion[mb->blk4_y + j][mb->blk4_x + i];
        if (b_slice) {
          // A list the direction does not use gets -1. For direction 0, list 0 keeps its reference
          // and list 1 becomes -1; for direction 2 both are kept.
          const int r0 = part.pdir == 1 ? -1 : part.ref[0];
          const int r1 = part.pdir == 1 || part.pdir == 2 ? part.ref[1] : -1;
          m.ref_idx[0] = (int8_t)r0;
          m.ref_pic[0] = list_entry(mb, 0, r0);
          m.ref_idx[1] = (int8_t)r1;
          m.ref_pic[1] = list_entry(mb, 1, r1);
        } else {
          // P slices have one list, so the list 1 fields of the record are left unchanged.
          m.ref_idx[0] = part.ref[0];
          m.ref_pic[0] = list_entry(mb, 0, part.ref[0]);
        }
      }
  }
  // The trial vectors of both transform sizes share the same slots in the slice. Saving to table 1
  // must come before restoring table 0, or the earlier vectors would be lost.
  if (t8) {
    save_best8x8_mvs(s, 1);
    restore_best8x8_mvs(s, 0);
  } else if (b_slice && p_Vid->p_Inp->Transform8x8Mode && mb->p8x8_tried_t8) {
    // With the 4x4 transform nothing is loaded, but table 1 is refreshed so that apply_decision
    // can later bring these vectors back.
    save_best8x8_mvs(s, 1);
  }
  // Levels of each 8x8 block: entry b of the set holds block b by plane.
  const int planes = s->joint_444 ? 3 : 1;
  for (int b = 0; b < 4; ++b) {
    // A block without a level set keeps whatever the slice's lists already hold.
    if (!cof[b]) continue;
    // Planes follow one another in groups of four 8x8 blocks, so plane 2, block 3 goes to entry
    // 11.
    for (int p = 0; p < planes; ++p)
      for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 2; ++l)
          memcpy(s->coeff_lists[4 * p + b][k][l], cof[b][b][p][k][l], 65 * sizeof(int));
  }
  return record;
}

// Keeps or drops the record's luma residual.
void settle_partition_residual(Macroblock* mb, const Best8x8Record* record, bool keep) {
  // Either the record's reconstruction goes into the picture together with its coded pattern, or
  // its prediction does, with an empty pattern. Samples and pattern must change together, or the
  // picture would not match what is coded.
  Slice* s = mb->cur_slice;
  StorablePicture* picture = mb->p_Vid->recon_picture;
  if (keep) {
    mb->cbp = record->cbp;
    // The cast passes through a signed 64-bit type, so a negative value is sign extended into the
    // upper bits.
    mb->coded_block_bits = (uint64_t)(int64_t)record->coded_bits;
    copy_samples_16x16(picture->active_plane + mb->luma_y, record->rec, mb->luma_x, 0);
    load_sp_levels(mb, record->sp_levels, 0, 0, 16);
    // Joint 4:4:4 chroma planes are as large as luma, which is why the luma position addresses
    // them.
    if (s->joint_444)
      for (int uv = 0; uv < 2; ++uv) {
        copy_samples_16x16(picture->imgUV[uv] + mb->luma_y, record->rec_uv[uv], mb->luma_x, 0);
        s->plane_cbp[uv] = record->plane_cbp[uv];
        s->plane_coded_block_bits[uv] = record->plane_coded_bits[uv];
      }
  } else {
    mb->cbp = 0;
    mb->coded_block_bits = 0;
    copy_samples_16x16(picture->active_plane + mb->luma_y, record->pred, mb->luma_x, 0);
    if (s->joint_444)
      for (int uv = 0; uv < 2; ++uv) {
        copy_samples_16x16(picture->imgUV[uv] + mb->luma_y, record->pred_uv[uv], mb->luma_x, 0);
        // Entries 4 to 7 belong to the first chroma plane and 8 to 11 to the second. Only the
        // first value of each 4x4 block is cleared; the luma lists stay untouched and are ruled
        // out by the zero pattern.
        for (int b = 0; b < 4; ++b)
          for (int k = 0; k < 4; ++k) s->coeff_lists[4 * (uv + 1) + b][k][0][0] = 0;
        s->plane_cbp[uv] = 0;
        s->plane_coded_block_bits[uv] = 0;
      }
  }
}

// Copies between the trial vectors of the 8x8 blocks of tr_8x8 and
// b8_mv_links[table].
void exchange_best8x8_mvs(Slice* s, int table, bool save) {
  // The tr_8x8 record decides which vector slots are read or written. A restore must see the same
  // partition decision as the save before it, otherwise the vectors land in slots of another mode
  // or reference.
  RdoWorkspace* rdo = s->p_RDO;
  const bool b_slice = s->slice_type == B_SLICE;
  Mv*** links = rdo->b8_mv_links[table];
  for (int b = 0; b < 4; ++b) {
    const BlockPartInfo& part = rdo->tr_8x8->part[b];
    if (part.mode == (int8_t)255) continue;  // not decided
    if (!b_slice && part.pdir < 0) continue;
    // In a B slice a decided block must have direction 0, 1 or 2, and anything else is fatal. P
    // slices just skip a negative direction.
    if (b_slice && (part.pdir < 0 || part.pdir > 2))
      fatal_error("invalid direction mode", EXIT_BAD_MODE);
    for (int list = 0; list < (b_slice ? 2 : 1); ++list) {
      if (b_slice && part.pdir != 2 && part.pdir != list) continue;
      // A negative reference cannot index the vector tables, so reference 0 stands in for it.
      const int ref = part.ref[list] < 0 ? 0 : part.ref[list];
      // P slices use the 8x8 slots for every block, whatever mode the record names.
      const int type = b_slice ? (int)part.mode : (int)MB_SUB_8x8;
      Mv** rows;
      if (b_slice && part.pdir == 2 && part.bipred && s->bipred_mv)
        rows = s->bipred_mv[part.bipred - 1][list][ref][type];
      else
        rows = s->all_mv[list][ref][type];
      // Block b covers a 2 x 2 group of cells: block 3 covers rows 2 and 3, columns 2 and 3. The
      // four blocks therefore share one 4 x 4 table per list without overlapping.
      for (int j = 2 * (b >> 1); j < 2 * (b >> 1) + 2; ++j)
        for (int i = 2 * (b & 1); i < 2 * (b & 1) + 2; ++i) {
          if (save)
            links[list][j][i] = rows[j][i];
          else
            rows[j][i] = links[list][j][i];
        }
    }
  }
}

}  // namespace

int bipred_search_allowed(const VideoParams* p_Vid, int block_type) {
  // All sub-partition modes share the 8x8 switch. The range check below then keeps other values
  // from indexing outside the flags.
  if (block_type >= MB_SUB_8x8 && block_type <= MB_SUB_4x4) block_type = MB_SUB_8x8;
  if (block_type < 0 || block_type >= MAX_MB_MODES) return 0;
  return p_Vid->bipred_search_flags[block_type];
}

void apply_best_mb_decision(Macroblock* mb) { apply_decision(mb, ApplyForm::General); }
void apply_best_mb_decision_sp(Macroblock* mb) { apply_decision(mb, ApplyForm::Sp); }
void apply_best_mb_decision_keep(Macroblock* mb) { apply_decision(mb, ApplyForm::Keep); }

void save_best8x8_mvs(Slice* slice, int table) { exchange_best8x8_mvs(slice, table, true); }
void restore_best8x8_mvs(Slice* slice, int table) { exchange_best8x8_mvs(slice, table, false); }

void apply_best_partition8x8_p(Macroblock* mb) {
  const Best8x8Record* record = take_partition_record(mb, false);
  // A residual of little value is dropped: a cost_count of 5 is dropped, 6 is kept. Lossless
  // coding, SP slices and luminance compensation keep it regardless.
  const bool keep = record->cost_count > 5 || lossless(mb) ||
                    mb->cur_slice->slice_type == SP_SLICE || mb->alc_flag;
  settle_partition_residual(mb, record, keep);
}

void apply_best_partition8x8_b(Macroblock* mb) {
  const Best8x8Record* record = take_partition_record(mb, true);
  // B slices apply the same threshold, with lossless coding as the only exception.
  settle_partition_residual(mb, record, record->cost_count > 5 || lossless(mb));
}

void settle_mb_qp(Macroblock* mb, int cbp) {
  // Without coded levels no QP difference is sent, so the macroblock must carry the previous QP,
  // as a decoder will. Intra 16x16 is exempt because its syntax always includes the difference;
  // PCM never does.
  if ((cbp == 0 && mb->decided_mode != MB_I16x16) || mb->decided_mode == MB_IPCM) {
    mb->delta_qp_present = 0;
    mb->qp = mb->prev_qp;
    // The running QP is set back too, so that it agrees with the macroblock's QP. The derived
    // values are refreshed last because they follow from it.
    mb->p_Vid->current_qp = mb->prev_qp;
    refresh_mb_qp_state(mb);
  } else {
    mb->delta_qp_present = 1;
  }
}

void settle_final_mb_qp(Macroblock* mb) {
  // Uses the macroblock's final pattern, so the decision must have been applied first.
  settle_mb_qp(mb, mb->cbp);
  RdStore* store = mb->cur_slice->rd_store_in_use;
  // The store may still hold the QP from before this step; without the update a later restore
  // would bring it back.
  if (mb->p_Inp->MbInterlace && store) {
    store->qp = mb->qp;
    store->delta_qp_present = mb->delta_qp_present;
  }
}

// Reverses the Keep form of apply_decision: what that wrote to the store returns to the
// macroblock, the slice and the picture. The store must exist, as it is read without a test.
void restore_stored_mb_decision(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const RdStore* store = s->rd_store_in_use;
  StorablePicture* picture = p_Vid->recon_picture;
  MotionRecord** motion = picture->mv_info;

  mb->mb_type = store->mb_type;
  mb->cbp = store->cbp;
  mb->coded_block_bits = store->coded_block_bits;
  mb->i16_offset = store->i16_offset;
  mb->i16_mode = store->i16_mode;
  mb->prev_qp = store->prev_qp;
  mb->prev_delta_qp = store->prev_delta_qp;
  mb->delta_qp_present = store->delta_qp_present;
  mb->qp = store->qp;
  // Must follow the QP assignment, since the derived values would otherwise belong to the QP that
  // was set before.
  refresh_mb_qp_state(mb);
  mb->chroma_intra_mode = store->chroma_intra_mode;
  memcpy(&s->coeff_lists[0][0][0][0], &store->ac_levels[0][0][0][0],
         ac_level_ints(p_Vid) * sizeof(int));
  memcpy(&s->dc_coeff_lists[0][0][0], &store->dc_levels[0][0][0], kDcLevelInts * sizeof(int));

  const int lists = s->slice_type == B_SLICE ? 2 : 1;
  for (int list = 0; list < lists; ++list)
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        MotionRecord& m = motion[mb->blk4_y + j][mb->blk4_x + i];
        // The cast turns a stored 255 back into -1, which list_entry maps to a null picture.
        const int ref = (int8_t)store->refs[list][j][i];
        m.ref_idx[list] = (int8_t)ref;
        m.ref_pic[list] = list_entry(mb, list, ref);
      }
  copy_samples_16x16(picture->active_plane + mb->luma_y, store->recon[0], mb->luma_x, 0);
  if (p_Vid->colour_format != YUV400 && picture->imgUV)
    for (int uv = 0; uv < 2; ++uv)
      copy_sample_rows(picture->imgUV[uv] + mb->chroma_y, store->recon[1 + uv], mb->chroma_x, 0,
                       p_Vid->MbWidthC, p_Vid->MbHeightC);
  memcpy(mb->b8, store->b8, sizeof mb->b8);
  mb->luma_transform_size_8x8_flag = store->luma_transform_size_8x8_flag;

  // Intra modes.
  byte** map4 = map_covers(p_Vid, p_Vid->intra4x4_mode_map, mb) ? p_Vid->intra4x4_mode_map : nullptr;
  const int decided = store->decided_mode;
  // Mode 8x8 restores its stored 4x4 modes as the intra modes do, but leaves the 8x8 modes alone.
  // Other modes are reset to DC.
  if (decided == MB_P8x8 || decided == MB_I4x4 || decided == MB_SI4x4 || decided == MB_I8x8) {
    memcpy(mb->coded_intra4x4_modes, store->coded_intra4x4_modes, 16);
    if (decided != MB_P8x8) memcpy(mb->coded_intra8x8_modes, store->coded_intra8x8_modes, 16);
    if (map4) set_map_rows(map4, mb, store->intra4x4_mode_rows);
  } else {
    memset(mb->coded_intra4x4_modes, 2, 16);
    if (map4) fill_map_rows(map4, mb, 2);
  }

  // Vectors of the kept decision.
  const bool keeps_vectors = s->mb_aff_frame_flag || (s->use_rdo_quant && s->p_Inp->RDOQ_QP_Num > 1);
  // Outside frame-adaptive field coding and multi-QP quantisation, the vectors in all_mv and in
  // the motion records stay as they are.
  if (!keeps_vectors) return;
  const bool intra_slice = s->slice_type == I_SLICE || s->slice_type == SI_SLICE;
  // Copies the vectors of both lists in one block, so both tables must be contiguous and have the
  // same dimensions.
  if (!intra_slice && store->mv && s->all_mv)
    memcpy(&s->all_mv[0][0][0][0][0], &store->mv[0][0][0][0][0],
           (size_t)2 * s->list_capacity * NUM_ME_BLOCK_TYPES * 16 * sizeof(Mv));
  if (is_intra_mode(mb->mb_type)) {
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        for (int list = 0; list < lists; ++list) motion[mb->blk4_y + j][mb->blk4_x + i].mv[list] = Mv{0, 0};
    return;
  }
  // The vectors below come from all_mv alone, so the records must no longer point to a
  // bi-predictive search set.
  for (BlockPartInfo& b : mb->b8) b.bipred = 0;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const BlockPartInfo& b = mb->b8[2 * (j >> 1) + (i >> 1)];
      MotionRecord& m = motion[mb->blk4_y + j][mb->blk4_x + i];
      for (int list = 0; list < lists; ++list) {
        // Direction 1 leaves list 0 unused and direction 0 leaves list 1 unused. These get a zero
        // vector, as does a negative reference, which could not index the table.
        const bool zero = list == 0 ? b.pdir == 1 : b.pdir == 0;
        // Reads the reference restored earlier in this function, so that loop has to run before
        // this one.
        const int ref = m.ref_idx[list];
        m.mv[list] = zero || ref < 0 ? Mv{0, 0} : s->all_mv[list][ref][b.mode][j][i];
      }
    }
}
