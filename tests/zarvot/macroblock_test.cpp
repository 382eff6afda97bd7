// Macroblock start, QP, output and end: QP clipping and the chroma QP table,
// the previous macroblock across slices and pictures, positions, the written
// macroblock, the slice end rules of every SliceMode, the roll-back of a
// macroblock that does not fit a byte-limited slice with the CAVLC skip run
// around it (checked by parsing the slices back), the statistics, and the
// switch between and merge of separately coded colour planes.
#include "macroblock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fmo.h"
#include "global.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "residual.h"
#include "slice.h"
#include "test_util.h"
#include "vlc.h"

namespace {

using ::testing::ExitedWithCode;

// Far above the byte limits the slice tests set, so a slice ends by the slice rules and not
// because its buffer is full.
constexpr int kBufferBytes = 4096;

// One partition with its own bit buffer.
struct Partition {
  Bitstream bs{};
  std::vector<byte> buffer = std::vector<byte>(kBufferBytes);
};

// A component with a w x h macroblock picture and a slice in it.
struct Bench {
  InputParams* inp;
  VideoParams* vid;
  CodingStatistics stats{};
  StorablePicture* pic;
  PicParamSet pps{};
  // vid and pic keep raw pointers into the vectors from here to slice_groups, so after the
  // constructor none of these may grow or be reassigned, and a Bench must not be copied.
  std::vector<MotionRecord> motion;
  std::vector<MotionRecord*> motion_rows;
  std::vector<byte> mb_field;
  std::vector<MbModeInfo> modes;
  std::vector<int16_t> intra_block;
  std::vector<int> slice_groups;  // one slice group
  // Null until new_slice runs, so that its first free does nothing.
  Slice* slice = nullptr;
  std::vector<SliceDataPartition> parts;
  std::vector<Partition> part_buffers;
  zartest::PositionTable positions;
  int w, h;

  // positions comes before w and h in the class and so is initialised before them; it takes the
  // parameters, not the members.
  Bench(int w_, int h_, int colour_format = YUV420) : positions(w_, h_), w(w_), h(h_) {
    inp = (InputParams*)calloc(1, sizeof(InputParams));
    vid = (VideoParams*)calloc(1, sizeof(VideoParams));
    pic = (StorablePicture*)calloc(1, sizeof(StorablePicture));
    vid->p_Inp = inp;
    vid->p_Stats = &stats;
    vid->PicWidthInMbs = w;
    vid->FrameHeightInMbs = h;
    vid->PicSizeInMbs = vid->FrameSizeInMbs = w * h;
    vid->colour_format = colour_format;
    vid->MbWidthC = colour_format == YUV444 ? 16 : 8;
    vid->MbHeightC = colour_format == YUV420 ? 8 : 16;
    // Counts the 8x8 chroma blocks of both components together: 2 for 4:2:0, 4 for 4:2:2 and 8 for
    // 4:4:4.
    vid->chroma_blocks8x8 = colour_format == YUV420 ? 2 : colour_format == YUV422 ? 4 : 8;
    // Limit for the bits of one macroblock; the statistics test exceeds it with 4000 bits to get
    // the message.
    vid->max_mb_bits = 3200;
    vid->qp = 28;
    vid->mb_data = (Macroblock*)calloc(w * h, sizeof(Macroblock));
    intra_block.assign(w * h, 0);
    vid->intra_block = intra_block.data();
    // With every macroblock in group 0, the next macroblock of the slice group is simply the next
    // address.
    slice_groups.assign(w * h, 0);
    vid->MBAmap = slice_groups.data();
    get_mem3Dint(&vid->nonzero_counts, w * h, 4, vid->chroma_blocks8x8 + 4);
    vid->get_mb_position_fn = lookup_mb_xy;
    vid->get_neighbour_position_fn = get_neighbour_position;

    // One record for each 4x4 block, 16 to a macroblock. A row of blocks is 4 x w records long, so
    // with w = 2 row 4 starts at record 32. The row pointers are taken after the resize, which may
    // move the storage.
    motion.resize(16 * w * h);
    for (int r = 0; r < 4 * h; ++r) motion_rows.push_back(&motion[r * 4 * w]);
    pic->mv_info = motion_rows.data();
    mb_field.assign(w * h, 0);
    pic->mb_field = mb_field.data();
    modes.resize(w * h);
    pic->mb_mode_info = modes.data();
    vid->recon_picture = pic;
    inp->SliceArgument = 1000;
  }
  // The arrays pic points to belong to the vectors, so pic itself needs no more than a plain free.
  // The count array goes before vid, which holds its pointer.
  ~Bench() {
    free(slice);
    free_mem3Dint(vid->nonzero_counts);
    free(vid->mb_data);
    free(pic);
    free(vid);
    free(inp);
  }

  // A new slice (CAVLC unless told) from macroblock start.
  Slice* new_slice(int slice_nr, int start, int slice_type = P_SLICE, int qp = 28,
                   int partitions = 1) {
    // The old slice and its partitions end here, so pointers to them from earlier calls are dead.
    // The macroblock records in vid->mb_data live on into the next slice.
    free(slice);
    slice = (Slice*)calloc(1, sizeof(Slice));
    slice->p_Vid = vid;
    slice->p_Inp = inp;
    slice->active_pps = &pps;
    slice->slice_nr = (int16_t)slice_nr;
    slice->start_mb_nr = start;
    slice->slice_type = (int16_t)slice_type;
    slice->qp = qp;
    slice->max_part_nr = partitions;
    // Clearing first makes resize build new, zeroed partitions instead of keeping the old bytes.
    // Both vectors get their final size before the loop takes addresses in them.
    part_buffers.clear();
    part_buffers.resize(partitions);
    parts.assign(partitions, SliceDataPartition{});
    for (int k = 0; k < partitions; ++k) {
      Bitstream& bs = part_buffers[k].bs;
      bs.buffer_size = kBufferBytes;
      // 8 free bits with byte_pos 0 mean an empty stream.
      bs.free_bits = 8;
      bs.streamBuffer = part_buffers[k].buffer.data();
      parts[k].slice = slice;
      parts[k].bitstream = &bs;
    }
    slice->partArr = parts.data();
    // A run of skipped macroblocks cannot cross a slice boundary, so the count starts afresh.
    vid->skip_run = 0;
    return slice;
  }
  Bitstream* bs() { return slice->partArr[0].bitstream; }
  // begin_mb_coding hands back the macroblock's record through its second argument; field = 1
  // starts a field macroblock of an MBAFF picture.
  Macroblock* begin(int addr, int field = 0) {
    Macroblock* mb = nullptr;
    begin_mb_coding(slice, &mb, addr, field);
    return mb;
  }
};

// Full bytes plus the used part of the current one: byte_pos 1 with 6 free bits gives 8 + 2 = 10.
int64_t bits_of(const Bitstream* bs) { return 8 * (int64_t)bs->byte_pos + 8 - bs->free_bits; }

// ---------------------------------------------------------------------------
// QP
// ---------------------------------------------------------------------------

TEST(DeriveMbChromaQp, Table) {
  // H.264 QPc for qPI 30..51; below 30 QPc = qPI.
  const int expected[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                            36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
  Bench b(1, 1);
  Macroblock mb{};
  mb.p_Vid = b.vid;
  // The chroma offsets are 0 here, so qPI is the luma QP: 39 reads expected[9] = 35. scaled_qp
  // equals the chroma QP because the bit-depth offset is 0 too.
  for (int qp = 0; qp <= 51; ++qp) {
    mb.qp = (int16_t)qp;
    derive_mb_chroma_qp(&mb);
    const int want = qp < 30 ? qp : expected[qp - 30];
    EXPECT_EQ(mb.chroma_qp[0], want) << qp;
    EXPECT_EQ(mb.chroma_qp[1], want) << qp;
    EXPECT_EQ(mb.scaled_qp[1], want) << qp;
  }
}

TEST(DeriveMbChromaQp, OffsetsAndBitDepth) {
  Bench b(1, 1);
  Macroblock mb{};
  mb.p_Vid = b.vid;
  struct Case {
    int qp, cb_offset, cr_offset, bd_offset;
    int cb, cr, scaled_cb, scaled_cr;
  };
  // qPI is qp plus offset, clipped to -bd_offset..51, and the scaled value adds bd_offset to the
  // chroma QP. The last row has 20 - 30 = -10 for Cb, clipped to -6, which scales to 0.
  const Case cases[] = {
      {45, 12, -12, 0, 39, 32, 39, 32},  // 57 clips to 51; qPI 33 gives 32
      {51, 12, 0, 0, 39, 39, 39, 39},
      {-12, -3, 0, 12, -12, -12, 0, 0},  // below -QpBdOffsetC clips; negatives stay
      {-5, 0, 2, 12, -5, -3, 7, 9},
      {20, -30, 0, 6, -6, 20, 0, 26},
  };
  for (const Case& c : cases) {
    b.vid->chroma_qp_index_offset[0] = c.cb_offset;
    b.vid->chroma_qp_index_offset[1] = c.cr_offset;
    b.vid->QpBdOffsetC = c.bd_offset;
    mb.qp = (int16_t)c.qp;
    derive_mb_chroma_qp(&mb);
    const std::string label = "qp " + std::to_string(c.qp);
    EXPECT_EQ(mb.chroma_qp[0], c.cb) << label;
    EXPECT_EQ(mb.chroma_qp[1], c.cr) << label;
    // scaled_qp keeps luma at index 0, so Cb and Cr are at 1 and 2, one above their index in
    // chroma_qp.
    EXPECT_EQ(mb.scaled_qp[1], c.scaled_cb) << label;
    EXPECT_EQ(mb.scaled_qp[2], c.scaled_cr) << label;
  }
}

TEST(BeginMbCoding, QpClip) {
  struct Case {
    int qp, bd_offset, rate_control;
    int expect;
  };
  // The allowed range is -bd_offset..51: -15 with an offset of 12 stops at -12, and -3 with none
  // stops at 0. For 60 the result is the same with rate control on.
  const Case cases[] = {
      {60, 0, 0, 51}, {60, 0, 1, 51}, {-15, 12, 0, -12}, {-3, 0, 0, 0}, {30, 6, 0, 30}};
  for (const Case& c : cases) {
    Bench b(2, 1);
    b.inp->RateControlEnable = c.rate_control;
    b.vid->QpBdOffsetY = c.bd_offset;
    b.vid->qp = c.qp;
    b.new_slice(0, 0);
    Macroblock* mb = b.begin(0);
    EXPECT_EQ(mb->qp, c.expect) << c.qp;
    // The clipped value also goes back to vid->qp, from which a macroblock takes its QP at the
    // start.
    EXPECT_EQ(b.vid->qp, c.expect) << c.qp;
    EXPECT_EQ(b.vid->current_qp, c.expect) << c.qp;
    EXPECT_EQ(mb->scaled_qp[0], c.expect + c.bd_offset) << c.qp;
    EXPECT_EQ(b.vid->rc_mb_qp, c.qp) << "the first macroblock keeps the unclipped QP";
  }
}

TEST(RefreshMbQpState, LosslessCodersFollowTheQp) {
  Bench b(1, 1);
  b.vid->lossless_qpprime_flag = 1;
  b.vid->qp = 0;
  b.new_slice(0, 0);
  Macroblock* mb = b.begin(0);
  EXPECT_EQ(mb->luma4x4_coder, code_luma4x4_residual_lossless);
  mb->qp = 10;
  // Changing mb->qp alone leaves the scaled QP and the coder pointer as they were, so this call
  // has to follow each change. The lossless coder applies when the flag is set and the scaled QP
  // is 0.
  refresh_mb_qp_state(mb);
  EXPECT_EQ(mb->scaled_qp[0], 10);
  EXPECT_EQ(mb->luma4x4_coder, code_luma4x4_residual);
  mb->qp = 0;
  refresh_mb_qp_state(mb);
  EXPECT_EQ(mb->luma4x4_coder, code_luma4x4_residual_lossless);
}

TEST(BeginMbCoding, PreviousMacroblockAcrossSlices) {
  Bench b(4, 1);
  b.new_slice(0, 0, P_SLICE, 30);
  Macroblock* mb0 = b.begin(0);
  EXPECT_EQ(mb0->prev_mb, nullptr);
  EXPECT_EQ(mb0->prev_qp, 30);
  EXPECT_EQ(mb0->prev_delta_qp, 0);
  mb0->qp = 33;  // the decision changed its QP
  Macroblock* mb1 = b.begin(1);
  EXPECT_EQ(mb1->prev_mb, mb0);
  EXPECT_EQ(mb1->prev_qp, 33);
  // Macroblock 0 went from 30 to 33, which leaves a last delta of 3.
  EXPECT_EQ(mb1->prev_delta_qp, 3);
  mb1->prev_qp = 33;
  // 31 would be inherited if the previous macroblock carried over; the new slice has to start from
  // its own QP 25 instead.
  mb1->qp = 31;

  b.new_slice(1, 2, P_SLICE, 25);
  Macroblock* mb2 = b.begin(2);
  EXPECT_EQ(mb2->prev_mb, nullptr);
  EXPECT_EQ(mb2->prev_qp, 25);
  EXPECT_EQ(mb2->prev_delta_qp, 0);
  // Macroblock 1 is the left neighbour and already coded, but it lies in slice 0, so it is not
  // available.
  EXPECT_EQ(mb2->nb_available[NB_A], 0);
  Macroblock* mb3 = b.begin(3);
  EXPECT_EQ(mb3->prev_mb, mb2);
  EXPECT_EQ(mb3->prev_qp, mb2->qp);
}

TEST(BeginMbCoding, RecordsOfTheLastPictureDoNotCount) {
  // The last picture left every record in slice 0. A picture whose first
  // slice starts at macroblock 5 (another slice group, or slices out of
  // order) must not see macroblocks 0..4 as coded.
  Bench b(3, 3);
  b.new_slice(0, 0);
  for (int i = 0; i < 9; ++i) b.begin(i);
  // Slice number 0 again means a new picture. Its first macroblock has to reset the slice numbers
  // of the whole picture; otherwise old records with number 0 would pass as parts of the current
  // slice.
  b.new_slice(0, 5);
  Macroblock* mb = b.begin(5);
  EXPECT_EQ(mb->prev_mb, nullptr);
  EXPECT_EQ(mb->prev_qp, 28);
  // In the 3 x 3 picture macroblock 5 is at column 2, row 1, so its left neighbour 4 and upper
  // neighbour 2 hold data of the last picture.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(mb->nb_available[k], 0) << k;
  for (int i = 0; i < 9; ++i)
    if (i != 5) {
      EXPECT_EQ(b.vid->mb_data[i].slice_nr, -1) << i;
    }
  // Later macroblocks of the picture see the earlier ones as usual.
  Macroblock* mb8 = b.begin(8);
  // Macroblock 5 lies directly above 8 and belongs to the current slice.
  EXPECT_EQ(mb8->nb_available[NB_B], 1);
  EXPECT_EQ(mb8->nb_available[NB_A], 0);  // 7 is not coded in this picture
}

// ---------------------------------------------------------------------------
// Start: position, members, cleared state
// ---------------------------------------------------------------------------

TEST(BeginMbCoding, FramePositionAndMembers) {
  Bench b(4, 3, YUV422);
  b.pps.deblocking_filter_control_present_flag = 1;
  b.vid->qpsp = 17;
  Slice* s = b.new_slice(0, 0, B_SLICE);
  s->disable_deblocking_filter_idc = 2;
  s->slice_alpha_c0_offset = -4;
  s->slice_beta_offset = 6;
  s->is_depth = 0;
  s->depth_based_mvp_flag = 1;
  s->view_id = 3;
  // Address 6 in a picture 4 wide is column 2, row 1. That gives 4x4 block (8, 4) and luma sample
  // (32, 16); a 4:2:2 chroma macroblock is 8 wide and 16 high, hence (16, 16).
  Macroblock* mb = b.begin(6);
  EXPECT_EQ(b.vid->current_mb_nr, 6);
  EXPECT_EQ(mb->mb_pos_x, 2);
  EXPECT_EQ(mb->mb_pos_y, 1);
  EXPECT_EQ(mb->blk4_x, 8);
  EXPECT_EQ(mb->blk4_y, 4);
  EXPECT_EQ(mb->luma_x, 32);
  EXPECT_EQ(mb->luma_y, 16);
  EXPECT_EQ(mb->chroma_x, 16);
  EXPECT_EQ(mb->chroma_y, 16);
  EXPECT_EQ(mb->src_luma_row, 16);
  EXPECT_EQ(mb->src_chroma_row, 16);
  EXPECT_EQ(mb->field_list_offset, 0);
  EXPECT_EQ(mb->field_coded, 0);
  EXPECT_EQ(mb->sp_qp, 17);
  // With the control flag set in the parameter set, the three deblocking values come from the
  // slice.
  EXPECT_EQ(mb->deblock_params[0], 2);
  EXPECT_EQ(mb->deblock_params[1], -4);
  EXPECT_EQ(mb->deblock_params[2], 6);
  EXPECT_EQ(mb->intra_cbp_code_map, compute_cbp_code_intra_other_format);
  EXPECT_EQ(mb->inter_cbp_code_map, compute_cbp_code_inter_other_format);
  EXPECT_EQ(mb->intra_block_context, 0);
  // The shared predictor: plain form with the depth hooks of a texture slice.
  EXPECT_EQ(mb->mvp.mv_predictor, predict_mv);
  EXPECT_EQ(mb->mvp.depth_disparity_corners_hook, depth_disparity_from_corners);
  // The predictor points into the slice, so it is valid no longer than the slice itself; new_slice
  // below frees that.
  EXPECT_EQ(mb->mvp.slice, &s->mvp_slice);
  EXPECT_EQ(mb->mvp.luma_x, 32);
  EXPECT_EQ(s->mvp_slice.view_id, 3);

  b.pps.deblocking_filter_control_present_flag = 0;
  b.vid->colour_format = YUV444;
  b.new_slice(0, 0, I_SLICE);
  mb = b.begin(1);
  EXPECT_EQ(mb->deblock_params[0], 0);
  EXPECT_EQ(mb->deblock_params[1], 0);
  EXPECT_EQ(mb->intra_cbp_code_map, compute_cbp_code_intra);
  EXPECT_EQ(mb->intra_block_context, 1);
}

TEST(BeginMbCoding, MbaffFieldMacroblocks) {
  Bench b(2, 4);  // 2 x 2 pairs
  b.vid->mb_aff_frame_flag = 1;
  b.vid->get_mb_position_fn = lookup_mb_xy_mbaff;
  b.vid->get_neighbour_position_fn = get_neighbour_position_mbaff;
  // Nothing reads through these addresses; they are just distinct values that show which set of
  // planes was chosen.
  imgpel** frame[3] = {(imgpel**)0x100, (imgpel**)0x200, (imgpel**)0x300};
  imgpel** top[3] = {(imgpel**)0x110, (imgpel**)0x210, (imgpel**)0x310};
  imgpel** bottom[3] = {(imgpel**)0x120, (imgpel**)0x220, (imgpel**)0x320};
  for (int k = 0; k < 3; ++k) {
    b.vid->coding_source.frame_planes[k] = frame[k];
    b.vid->coding_source.top_planes[k] = top[k];
    b.vid->coding_source.bottom_planes[k] = bottom[k];
  }
  Slice* s = b.new_slice(0, 0);
  s->mb_aff_frame_flag = 1;

  Macroblock* mb = b.begin(7, 1);  // bottom field macroblock of pair 3 (column 1, pair row 1)
  EXPECT_EQ(mb->mb_pos_x, 1);
  EXPECT_EQ(mb->mb_pos_y, 3);
  EXPECT_EQ(mb->luma_y, 48);
  EXPECT_EQ(mb->src_luma_row, 16);  // the pair's row in the field
  EXPECT_EQ(mb->src_chroma_row, 8);
  // Offset 4 leads to the reference lists of bottom field macroblocks and 2 to those of top ones;
  // frame macroblocks use offset 0.
  EXPECT_EQ(mb->field_list_offset, 4);
  EXPECT_EQ(mb->field_coded, 1);
  EXPECT_EQ(b.vid->source_plane[0], bottom[0]);
  EXPECT_EQ(b.vid->source_plane[2], bottom[2]);
  EXPECT_EQ(b.vid->current_source_plane, bottom[0]);
  EXPECT_EQ(b.mb_field[7], 1);
  EXPECT_EQ(mb->mvp.mv_predictor, predict_mv_mbaff);
  EXPECT_EQ(mb->mvp.mb_field_flag, 1);

  mb = b.begin(6, 1);
  EXPECT_EQ(mb->field_list_offset, 2);
  EXPECT_EQ(b.vid->source_plane[1], top[1]);

  // Starting the macroblock again with the other setting has to replace the source row, the list
  // offset, the planes and the picture's mb_field entry. Row 32 is 16 x 2, its place in the frame.
  mb = b.begin(6, 0);  // the same macroblock as a frame macroblock
  EXPECT_EQ(mb->src_luma_row, 32);
  EXPECT_EQ(mb->field_list_offset, 0);
  EXPECT_EQ(mb->field_coded, 0);
  EXPECT_EQ(b.vid->current_source_plane, frame[0]);
  EXPECT_EQ(b.mb_field[6], 0);
}

TEST(ResetMbCodingState, ClearsTheMacroblock) {
  Bench b(2, 2);
  b.inp->UseConstrainedIntraPred = 1;
  // Each record gets values that a reset must remove, so both a block left out and one cleared too
  // many show up.
  for (MotionRecord& m : b.motion) {
    m.ref_idx[0] = m.ref_idx[1] = 3;
    m.mv[0] = Mv{5, 6};
  }
  Slice* s = b.new_slice(0, 0);
  s->plane_cbp[1] = 7;
  s->alc_best_flag = 1;
  // begin(3) works on this same record, so the stale values set here are what it has to clear.
  Macroblock* before = &b.vid->mb_data[3];
  before->cbp = 9;
  before->bits_header = 40;
  before->alc_flag = 1;
  before->decided_mode = 4;
  before->mvd[1][2][3][0] = 8;
  Macroblock* mb = b.begin(3);
  EXPECT_EQ(mb->cbp, 0);
  EXPECT_EQ(mb->bits_header, 0);
  EXPECT_EQ(mb->alc_flag, 0);
  EXPECT_EQ(mb->decided_mode, 0);
  EXPECT_EQ(mb->mvd[1][2][3][0], 0);
  // The costs start at the largest int, so that a smaller real cost replaces them.
  EXPECT_EQ(mb->decision_costs[0], INT_MAX);
  EXPECT_EQ(s->plane_cbp[1], 0);
  EXPECT_EQ(s->alc_best_flag, 0);
  // Under constrained intra prediction a macroblock starts as intra; emit_macroblock clears the
  // mark once the final type is an inter one.
  EXPECT_EQ(b.intra_block[3], 1);
  // Mode 2 is DC prediction, which H.264 assumes where a block has no 4x4 intra mode of its own.
  for (int k = 0; k < 16; ++k) EXPECT_EQ(mb->coded_intra4x4_modes[k], 2);
  for (int k = 0; k < MAX_MB_MODES; ++k)
    EXPECT_EQ(mb->alc_mode_flags[k], k >= 2 && k <= 8 ? 1 : 0) << k;
  // Only the 4x4 blocks of macroblock 3 (rows and columns 4..7) are cleared.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      // Outside the macroblock the planted index 3 and vector 5 have to stay; inside, -1 stands
      // for no reference and the vector is 0.
      const MotionRecord& m = b.motion_rows[y][x];
      const bool inside = y >= 4 && x >= 4;
      EXPECT_EQ(m.ref_idx[0], inside ? -1 : 3) << x << "," << y;
      EXPECT_EQ(m.mv[0].mv_x, inside ? 0 : 5) << x << "," << y;
    }
}

// ---------------------------------------------------------------------------
// The written macroblock
// ---------------------------------------------------------------------------

int g_fake_bits = 0;
// Reports 3 header bits and g_fake_bits coefficient bits without writing to the stream, so the
// totals in the test come from the bookkeeping of emit_macroblock.
int write_fake_mb(Macroblock* mb, int, int* texture_bits) {
  mb->bits_header = 3;
  mb->bits_luma_coeff = g_fake_bits;
  *texture_bits = g_fake_bits;
  return 3 + g_fake_bits;
}

TEST(EmitMacroblock, ConstrainedIntraCountsAndBits) {
  struct Case {
    int slice_type, mb_type, cbp;
    int intra_block, counts_kept;
  };
  // The counts are cleared for macroblocks without coefficients: MB_VSP here, and MB_COPY with cbp
  // 0. A B-slice MB_COPY with cbp 5 does have coefficients and keeps its counts. The intra types
  // leave intra_block at 1, the others set it to 0.
  const Case cases[] = {
      {P_SLICE, MB_16x16, 0, 0, 1}, {SP_SLICE, MB_16x16, 0, 0, 1}, {SP_SLICE, MB_I4x4, 0, 1, 1},
      {P_SLICE, MB_COPY, 0, 0, 0},  {B_SLICE, MB_COPY, 5, 0, 1},   {B_SLICE, MB_COPY, 0, 0, 0},
      {P_SLICE, MB_VSP, 0, 0, 0},   {I_SLICE, MB_I16x16, 0, 1, 1},
  };
  for (const Case& c : cases) {
    Bench b(2, 1);
    b.inp->UseConstrainedIntraPred = 1;
    Slice* s = b.new_slice(0, 0, c.slice_type);
    s->emit_mb_syntax = write_fake_mb;
    g_fake_bits = 10;
    Macroblock* mb = b.begin(1);
    mb->mb_type = (int16_t)c.mb_type;
    mb->cbp = c.cbp;
    // Set after begin, so that the value found later shows what emit_macroblock did to it.
    b.vid->nonzero_counts[1][2][3] = 4;
    b.stats.slice_bit_counter = 100;
    emit_macroblock(mb, 1);
    const std::string label =
        "slice " + std::to_string(c.slice_type) + " mb_type " + std::to_string(c.mb_type);
    EXPECT_EQ(b.intra_block[1], c.intra_block) << label;
    EXPECT_EQ(b.vid->nonzero_counts[1][2][3], c.counts_kept ? 4 : 0) << label;
    EXPECT_EQ(mb->bits_total, 13) << label;
    // 3 + 10 bits are added to the 100 already counted.
    EXPECT_EQ(b.stats.slice_bit_counter, 113) << label;
    EXPECT_EQ(b.vid->rc_mb_counter, 1) << label;
    EXPECT_EQ(b.vid->intra_mb_count, c.intra_block) << label;
    EXPECT_EQ(mb->final_write, 1) << label;
    EXPECT_EQ(b.vid->cabac_count_flag, 0) << label;
  }
}

// ---------------------------------------------------------------------------
// The end of a macroblock by SliceMode, and the CAVLC skip run
// ---------------------------------------------------------------------------

// Payload bits of each macroblock of a picture; 0 marks a skipped one.
std::vector<int> g_script;

// The P-slice CAVLC layer in small: mb_skip_run before every coded
// macroblock, then ue(address) and the payload.
int write_scripted_mb(Macroblock* mb, int, int* texture_bits) {
  VideoParams* p_Vid = mb->p_Vid;
  const int payload = g_script[mb->mb_addr];
  *texture_bits = 0;
  if (payload == 0) {
    mb->mb_type = MB_COPY;
    // A skipped macroblock writes nothing; it lengthens the run that the next coded macroblock or
    // the end of the slice has to write.
    ++p_Vid->skip_run;
    return 0;
  }
  mb->mb_type = MB_16x16;
  Bitstream* bs = mb->cur_slice->partArr[0].bitstream;
  SyntaxElementData se{};
  se.type = 2;
  // The pending run goes first, even when it is 0 and takes one bit. Macroblock 0 with payload 8
  // thus has 1 + 1 + 8 = 10 bits.
  se.value1 = p_Vid->skip_run;
  writeUe_CAVLC(&se, bs);
  mb->bits_header = (uint16_t)se.length;
  p_Vid->skip_run = 0;
  // The address is a marker for parse_slice: a macroblock lost or written twice then shows up as a
  // wrong number.
  se.value1 = mb->mb_addr;
  writeUe_CAVLC(&se, bs);
  // se.length covers just the element written last, so the header has to add up both.
  mb->bits_header = (uint16_t)(mb->bits_header + se.length);
  for (int k = 0; k < payload; ++k) {
    se.value1 = k & 1;
    writeFlag_CAVLC(&se, bs);
  }
  mb->bits_luma_coeff = payload;
  *texture_bits = payload;
  return mb->bits_header + payload;
}

// A copy of a finished slice. bits counts what was written, without a stop bit, while bytes also
// has the last byte, which may be partly filled.
struct CodedSlice {
  int first;
  std::vector<byte> bytes;
  int64_t bits;
};

// The slice loop in small: codes the slice groups' single group from
// macroblock first on; returns the first macroblock of the next slice (-1
// after the last).
int code_slice(Bench& b, int slice_nr, int first, std::vector<CodedSlice>& out, int structure = 0) {
  // new_slice frees the previous slice, so results have to be copied out before the next call.
  Slice* s = b.new_slice(slice_nr, first);
  s->emit_mb_syntax = write_scripted_mb;
  s->structure = structure;
  int end_of_slice = 0;
  int next = first;
  // Each round runs start, writing and end in this order. end_mb_coding then decides whether the
  // macroblock stays, closes the slice or is taken out again.
  while (!end_of_slice) {
    Macroblock* mb = b.begin(next);
    emit_macroblock(mb, 1);
    int recode = 0;
    end_mb_coding(mb, &end_of_slice, &recode);
    if (recode) {
      // The macroblock was removed from the stream. next is not advanced, so the same address
      // opens the next slice.
      mb->rolled_back = 1;
      EXPECT_TRUE(end_of_slice);
      // Without this rule a macroblock larger than the limit would be taken out of slice after
      // slice, and the picture would not end.
      EXPECT_NE(next, first) << "the first macroblock of a slice always stays";
      break;
    }
    // Reached just by macroblocks that stay, so one that is coded again in the next slice is
    // counted once.
    accumulate_mb_statistics(mb);
    next = get_next_mb_in_slice_group(b.vid, next);
    // The last macroblock of the group has to close the slice; otherwise the loop would go on at a
    // negative address.
    if (next < 0) {
      EXPECT_TRUE(end_of_slice);
    }
  }
  const Bitstream* bs = b.bs();
  CodedSlice cs{first, {}, bits_of(bs)};
  cs.bytes.assign(bs->streamBuffer, bs->streamBuffer + bs->byte_pos + 1);
  // The open byte is still in current_byte with its bits at the low end. Shifting by free_bits
  // moves them to the top: 101 with 5 free bits becomes 10100000.
  cs.bytes.back() = (byte)(bs->current_byte << bs->free_bits);
  out.push_back(cs);
  return next;
}

struct BitReader {
  // Holds a reference, so the bytes have to outlive the reader.
  const std::vector<byte>& bytes;
  int64_t pos = 0;
  int bit() {
    const int v = (bytes[pos >> 3] >> (7 - (pos & 7))) & 1;
    ++pos;
    return v;
  }
  // Exp-Golomb code: 00101 has two leading zeros, the loop condition has consumed the 1 after
  // them, and the remaining 01 gives (1 << 2) - 1 + 1 = 4.
  int ue() {
    int zeros = 0;
    while (bit() == 0) ++zeros;
    int v = 0;
    for (int k = 0; k < zeros; ++k) v = (v << 1) | bit();
    return (1 << zeros) - 1 + v;
  }
};

// Parses a slice back: the addresses it covers, in order, or a failure.
::testing::AssertionResult parse_slice(const CodedSlice& s, std::vector<int>* covered) {
  BitReader r{s.bytes};
  int addr = s.first;
  // Each round reads a run and then a coded macroblock. The bit count ends the loop, since the
  // last byte may have padding that would read as more data.
  while (r.pos < s.bits) {
    const int run = r.ue();
    for (int k = 0; k < run; ++k) {
      if (g_script[addr] != 0)
        return ::testing::AssertionFailure() << "run covers coded macroblock " << addr;
      covered->push_back(addr++);
    }
    // A run at the very end stands for trailing skipped macroblocks; no coded one follows it.
    if (r.pos == s.bits) break;
    const int marker = r.ue();
    if (marker != addr)
      return ::testing::AssertionFailure()
             << "macroblock " << marker << " where " << addr << " was due";
    // The payload length is not in the stream and comes from the script.
    r.pos += g_script[addr];
    covered->push_back(addr++);
  }
  // An element that runs past the counted bits means that the slice was cut in the wrong place.
  if (r.pos != s.bits) return ::testing::AssertionFailure() << "slice overread";
  return ::testing::AssertionSuccess();
}

// Codes a picture and checks that every macroblock is in exactly one slice,
// in order; returns the slices.
std::vector<CodedSlice> code_picture(Bench& b) {
  std::vector<CodedSlice> slices;
  int next = 0;
  for (int n = 0; next >= 0; ++n) {
    // Each slice takes at least one macroblock, so more slices than macroblocks means no progress.
    // The check turns an endless loop into a failure.
    if (n > b.vid->PicSizeInMbs) {
      ADD_FAILURE() << "the slices do not advance";
      break;
    }
    next = code_slice(b, n, next, slices);
  }
  // The addresses are joined in slice order, so a gap, a repeat or a swap makes them differ from
  // 0, 1, 2 and so on.
  std::vector<int> covered;
  for (const CodedSlice& s : slices) EXPECT_TRUE(parse_slice(s, &covered));
  std::vector<int> all;
  for (int i = 0; i < b.vid->PicSizeInMbs; ++i) all.push_back(i);
  EXPECT_EQ(covered, all);
  return slices;
}

// RBSP bytes of a slice: its bits and the stop bit.
int64_t rbsp_bytes(const CodedSlice& s) { return (s.bits + 1 + 7) / 8; }

TEST(EndMbCoding, SliceMode0OnePerPicture) {
  Bench b(4, 2);
  b.inp->SliceMode = 0;
  // No coded macroblock follows the last two, so their run of 2 has to be written when the slice
  // is closed.
  g_script = {5, 0, 7, 7, 0, 3, 0, 0};  // ends with a skip run
  const auto slices = code_picture(b);
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(b.slice->num_mb, 8);
  EXPECT_EQ(b.vid->skip_run, 0);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(b.modes[i].mb_type, g_script[i] ? MB_16x16 : MB_COPY) << i;
  }
}

TEST(EndMbCoding, SliceMode1MacroblockCount) {
  for (int count : {1, 3, 10}) {
    Bench b(11, 9);
    b.inp->SliceMode = 1;
    b.inp->SliceArgument = count;
    g_script.assign(99, 0);
    for (int i = 0; i < 99; i += 3) g_script[i] = 4;
    const auto slices = code_picture(b);
    // Rounded up: 99 macroblocks by 10 make 10 slices, the last one with 9.
    ASSERT_EQ((int)slices.size(), (99 + count - 1) / count) << count;
    for (size_t k = 0; k < slices.size(); ++k) EXPECT_EQ(slices[k].first, (int)k * count);
  }
}

TEST(EndMbCoding, SliceMode2FirstMacroblockAlwaysStays) {
  Bench b(3, 1);
  b.inp->SliceMode = 2;
  b.inp->SliceArgument = 2;
  // Macroblock 0 has 1 + 1 + 40 bits against a limit of 16 and still stays, as the first of its
  // slice. Macroblock 1 takes 7 bits in a slice of its own, and macroblock 2 with 34 cannot join
  // it.
  g_script = {40, 3, 30};  // the first and the last alone exceed the budget
  const auto slices = code_picture(b);
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(slices[1].first, 1);
  EXPECT_EQ(slices[2].first, 2);
}

TEST(EndMbCoding, SliceMode2SkippedMacroblockOverflows) {
  // 16-bit budget. Macroblock 0 takes 10 bits; the runs ue(1)..ue(6) still fit
  // with the stop bit, ue(7) does not: macroblock 7 opens the next slice and
  // the closed slice ends with a run of 6.
  Bench b(12, 1);
  b.inp->SliceMode = 2;
  b.inp->SliceArgument = 2;
  // ue(7) takes 7 bits: 10 + 5 + 1 = 16 bits fit with a run of 6, while 10 + 7 + 1 = 18 do not
  // with a run of 7.
  g_script = {8, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0};
  const auto slices = code_picture(b);
  ASSERT_GE(slices.size(), 2u);
  EXPECT_EQ(slices[1].first, 7);
  EXPECT_EQ(slices[0].bits, 10 + 5);  // ue(6) is 5 bits
  for (const CodedSlice& s : slices) EXPECT_LE(rbsp_bytes(s), 2) << s.first;
}

TEST(EndMbCoding, SliceMode2OnlySkippedMacroblockLeavesNoRun) {
  // Macroblock 0 takes 14 bits: even ue(1) of the skipped macroblock 1 does
  // not fit; the closed slice has no run at all.
  Bench b(4, 1);
  b.inp->SliceMode = 2;
  b.inp->SliceArgument = 2;
  g_script = {12, 0, 4, 4};
  const auto slices = code_picture(b);
  ASSERT_GE(slices.size(), 2u);
  // 14 bits and the stop bit fit in two bytes; ue(1) would add 3 and make 18. After the roll-back
  // no skipped macroblock is pending, so not even a zero run is written.
  EXPECT_EQ(slices[0].bits, 14);
  EXPECT_EQ(slices[1].first, 1);
}

TEST(EndMbCoding, SliceMode2CodedMacroblockAfterRunKeepsTheRun) {
  // Macroblocks 1 and 2 are skipped and fit; coded macroblock 3 does not.
  // Taking it out also takes out the run its writer put in front of it; the
  // two skipped macroblocks stay in the slice, so the run is written again.
  Bench b(6, 1);
  b.inp->SliceMode = 2;
  b.inp->SliceArgument = 2;
  // Macroblock 3 takes 3 bits of run, 5 of address and 9 of payload, which brings 10 to 27. Back
  // at 10 bits, the run makes 13, and 14 with the stop bit.
  g_script = {8, 0, 0, 9, 2, 2};
  const auto slices = code_picture(b);
  ASSERT_GE(slices.size(), 2u);
  EXPECT_EQ(slices[1].first, 3);
  EXPECT_EQ(slices[0].bits, 10 + 3);  // ue(2)
}

TEST(EndMbCoding, SliceMode2BudgetHoldsEverywhere) {
  // A pseudo-random picture: runs, small and large macroblocks.
  for (int budget : {3, 5, 9}) {
    Bench b(30, 4);
    b.inp->SliceMode = 2;
    b.inp->SliceArgument = budget;
    uint32_t x = 1;
    g_script.assign(120, 0);
    for (int& payload : g_script) {
      // The 32-bit product wraps, which is defined for unsigned values. The seed is fixed, so each
      // budget sees the same picture and a failure can be repeated.
      x = x * 214013u + 2531011u;
      const int r = (x >> 16) & 31;
      payload = r < 14 ? 0 : r - 12;  // about half skipped, payloads 2..19
    }
    const auto slices = code_picture(b);
    for (const CodedSlice& s : slices) {
      std::vector<int> covered;
      ASSERT_TRUE(parse_slice(s, &covered));
      // A slice of one macroblock may be over the limit, since the first one stays whatever its
      // size.
      if (covered.size() > 1) {
        EXPECT_LE(rbsp_bytes(s), budget) << "slice at " << s.first;
      }
    }
    // Makes sure that the budget did cut the picture; a single slice would leave the roll-back
    // untested.
    EXPECT_GT(slices.size(), 3u) << budget;
  }
}

TEST(EndMbCoding, SliceMode2FieldPictureOddMacroblock) {
  // A field picture of an interlaced run (MbInterlace set, the picture not
  // MBAFF): an odd macroblock has its own roll-back point.
  Bench b(4, 1);
  b.inp->SliceMode = 2;
  b.inp->SliceArgument = 2;
  b.inp->MbInterlace = 1;
  g_script = {8, 12, 3, 3};
  std::vector<CodedSlice> slices;
  // Macroblock 0 leaves 10 bits, and macroblock 1 would add 1 + 3 + 12. It alone is taken out, so
  // the next slice starts at 1; treating 0 and 1 as a pair would lose macroblock 0 too.
  EXPECT_EQ(code_slice(b, 0, 0, slices, 1), 1);
  std::vector<int> covered;
  ASSERT_TRUE(parse_slice(slices[0], &covered));
  EXPECT_EQ(covered, std::vector<int>({0}));
}

TEST(EndMbCoding, SliceMode2MbaffPairGoesWhole) {
  Bench b(2, 2);
  b.inp->SliceMode = 2;
  b.inp->SliceArgument = 3;
  b.inp->MbInterlace = 1;
  // The written lengths are 6, 8, 8 and 26 bits. After macroblock 2 the slice has 22 bits and
  // still fits in 24 with the stop bit. Macroblock 3 brings it to 48, so pair 1 goes and 14 bits
  // remain.
  g_script = {4, 4, 4, 20};
  Slice* s = b.new_slice(0, 0);
  s->mb_aff_frame_flag = 1;
  s->emit_mb_syntax = write_scripted_mb;
  // The flag in vid, the one in the slice and the two look-up functions have to switch to MBAFF
  // together, since addresses then count in pairs.
  b.vid->mb_aff_frame_flag = 1;
  b.vid->get_mb_position_fn = lookup_mb_xy_mbaff;
  b.vid->get_neighbour_position_fn = get_neighbour_position_mbaff;
  int64_t after_pair0 = 0;
  for (int addr = 0; addr < 4; ++addr) {
    Macroblock* mb = b.begin(addr);
    emit_macroblock(mb, (addr & 1) == 0);
    int end_of_slice = 0, recode = 0;
    end_mb_coding(mb, &end_of_slice, &recode);
    if (addr == 1) after_pair0 = bits_of(b.bs());
    EXPECT_EQ(recode, addr == 3 ? 1 : 0) << addr;
  }
  EXPECT_EQ(bits_of(b.bs()), after_pair0);  // the top macroblock of pair 1 went too
}

int g_hook_answer = 0;
// The hook takes no arguments, so its answer comes from a global that the test sets.
int scripted_hook() { return g_hook_answer; }

TEST(EndMbCoding, SliceMode3Hook) {
  Bench b(4, 1);
  b.inp->SliceMode = 3;
  g_script = {4, 0, 4, 4};
  Slice* s = b.new_slice(0, 0);
  s->emit_mb_syntax = write_scripted_mb;
  s->slice_end_hook = scripted_hook;
  // An answer of 1 ends the slice before the macroblock just coded, which is why that macroblock
  // is taken out and has to be coded again.
  g_hook_answer = 1;
  Macroblock* mb = b.begin(0);
  emit_macroblock(mb, 1);
  int end_of_slice = 0, recode = 0;
  end_mb_coding(mb, &end_of_slice, &recode);
  EXPECT_EQ(recode, 0);  // the first macroblock is not asked about
  EXPECT_EQ(end_of_slice, 0);
  const int64_t after0 = bits_of(b.bs());
  mb = b.begin(1);  // skipped
  emit_macroblock(mb, 1);
  end_mb_coding(mb, &end_of_slice, &recode);
  EXPECT_EQ(recode, 1);
  EXPECT_EQ(end_of_slice, 1);
  EXPECT_EQ(bits_of(b.bs()), after0);
  // The skipped macroblock wrote no bits, but it did raise the run, and this has to be withdrawn
  // too. A leftover 1 would stand for a macroblock that is no longer in the slice.
  EXPECT_EQ(b.vid->skip_run, 0);

  g_hook_answer = 0;
  // The macroblock taken out opens this slice. With the hook answering 0, it is the last
  // macroblock of the picture that ends it.
  s = b.new_slice(1, 1);
  s->emit_mb_syntax = write_scripted_mb;
  s->slice_end_hook = scripted_hook;
  for (int addr = 1; addr < 4; ++addr) {
    mb = b.begin(addr);
    emit_macroblock(mb, 1);
    end_of_slice = 0;
    end_mb_coding(mb, &end_of_slice, &recode);
    EXPECT_EQ(recode, 0);
    EXPECT_EQ(end_of_slice, addr == 3 ? 1 : 0) << addr;
  }
  EXPECT_EQ(s->num_mb, 3);
}

TEST(EndMbCodingDeathTest, UnknownSliceMode) {
  Bench b(2, 1);
  b.inp->SliceMode = 7;
  g_script = {4, 4};
  Slice* s = b.new_slice(0, 0);
  s->emit_mb_syntax = write_scripted_mb;
  Macroblock* mb = b.begin(0);
  int end_of_slice = 0, recode = 0;
  // 600 arrives as 88, since an exit status keeps eight bits. No macroblock has to be written
  // first, as end_mb_coding itself looks at the mode.
  EXPECT_EXIT(end_mb_coding(mb, &end_of_slice, &recode), ExitedWithCode(600 & 255),
              "Slice Mode 7 not supported");
}

TEST(SliceExceedsSize, CavlcCountsTheWholeRunAndTheStopBit) {
  Bench b(1, 1);
  b.inp->SliceArgument = 2;
  b.new_slice(0, 0);
  Bitstream* bs = b.bs();
  struct Case {
    int byte_pos, free_bits, extra;
    int too_big;
  };
  const Case cases[] = {
      {0, 2, 9, 0},                 // 6 + 9 + 1 bits
      {0, 2, 11, 1},                // 6 + 11 bits need a third byte
      {1, 8, 7, 0},                 // 8 + 7 + 1
      {1, 8, 8, 1},  {2, 8, 0, 1},  // two full bytes: the stop bit needs a third
      {1, 1, 0, 0},  {1, 0 + 8, 0, 0},
  };
  for (const Case& c : cases) {
    // The size is judged from the position counters, so no bits need to be written. One free bit
    // is enough for the stop bit: 8 + 7 + 1 = 16 bits are two bytes.
    bs->byte_pos = c.byte_pos;
    bs->free_bits = c.free_bits;
    EXPECT_EQ(slice_exceeds_size(b.slice, c.extra), c.too_big)
        << c.byte_pos << " " << c.free_bits << " " << c.extra;
  }
}

TEST(SliceExceedsSize, DataPartitionsAndCabac) {
  Bench b(1, 1);
  b.inp->SliceArgument = 12;
  Slice* s = b.new_slice(0, 0, P_SLICE, 28, 3);
  s->partition_mode = 1;
  // The run counts in the header partition only.
  s->partArr[2].bitstream->byte_pos = 11;
  s->partArr[2].bitstream->free_bits = 3;
  // The last partition has 88 + 5 + 1 bits, which is 12 bytes. With the 20 extra bits it would
  // need 15, so the result 0 shows that they are not added there.
  EXPECT_EQ(slice_exceeds_size(s, 20), 0);
  s->partArr[2].bitstream->free_bits = 2;  // 88 + 6 + 1 bits: 12 bytes
  EXPECT_EQ(slice_exceeds_size(s, 0), 0);
  // 96 + 6 + 1 bits need 13 bytes. One partition over the limit is enough, although the other two
  // are empty.
  s->partArr[2].bitstream->byte_pos = 12;
  EXPECT_EQ(slice_exceeds_size(s, 0), 1);

  s = b.new_slice(0, 0);
  s->symbol_mode = 1;
  int32_t written = 10;
  ArithEncodingEnvironment& e = s->partArr[0].encenv;
  // out_pos points to the local counter, which has to live through both calls below.
  e.out_pos = &written;
  e.outstanding_chunks = 1;
  e.pending_bytes = 0;
  e.bits_left = 17;  // 8 x 12 + 24 - 17 = 103 bits
  // 103 bits need 13 bytes, so a limit of 12 is exceeded and one of 13 is not. The 500 extra bits
  // would break both limits; with CABAC they do not count.
  EXPECT_EQ(slice_exceeds_size(s, 500), 1);
  b.inp->SliceArgument = 13;
  EXPECT_EQ(slice_exceeds_size(s, 500), 0);
}

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------

TEST(AccumulateMbStatistics, CountsByType) {
  Bench b(2, 1);
  Slice* s = b.new_slice(0, 0, B_SLICE);
  s->emit_mb_syntax = write_fake_mb;
  Macroblock* mb = b.begin(0);
  mb->mb_type = MB_P8x8;
  mb->cbp = 3;
  mb->luma_transform_size_8x8_flag = 1;
  mb->b8[0].mode = 4;
  mb->b8[1].mode = 0;
  mb->b8[2].mode = 5;
  mb->b8[3].mode = 4;
  mb->bits_header = 6;
  mb->bits_motion = 11;
  mb->bits_stuffing = 2;
  mb->bits_total = 50;
  mb->qp = 31;
  accumulate_mb_statistics(mb);
  // The counts go to the statistics of the picture. This is a reference, so after the second call
  // it shows that macroblock's counts as well.
  const CodingStatistics& st = b.pic->stats;
  EXPECT_EQ(st.bit_use_header[B_SLICE], 6);
  EXPECT_EQ(st.bit_use_stuffing[B_SLICE], 2);
  EXPECT_EQ(st.mode_use[B_SLICE][MB_P8x8], 1);
  EXPECT_EQ(st.bit_use_mode[B_SLICE][MB_P8x8], 11);
  // Each 8x8 block counts under its own mode, here 4, 0, 5 and 4, in addition to the one count for
  // MB_P8x8. Mode 0 is direct and counts in b8_direct_use, where index 1 stands for the 8x8
  // transform.
  EXPECT_EQ(st.mode_use[B_SLICE][4], 2);
  EXPECT_EQ(st.mode_use[B_SLICE][5], 1);
  EXPECT_EQ(st.b8_direct_use[B_SLICE][1], 1);
  EXPECT_EQ(st.mode_use_transform[B_SLICE][4][1], 2);
  EXPECT_EQ(st.qp_sum[B_SLICE], 31);
  EXPECT_EQ(st.qp_count[B_SLICE], 1);

  mb = b.begin(1);
  mb->mb_type = MB_I16x16;
  mb->chroma_intra_mode = 2;
  mb->cbp = 15;
  // Above the limit of 3200, so the message is due. It is no more than a warning: the macroblock
  // is counted all the same.
  mb->bits_total = 4000;
  testing::internal::CaptureStdout();
  accumulate_mb_statistics(mb);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Number of bits (4000) of macroblock_layer() data seems to exceed defined "
                     "limit (3200)."),
            std::string::npos);
  EXPECT_EQ(st.intra_chroma_mode[2], 1);
  EXPECT_EQ(st.mode_use_transform[B_SLICE][MB_I16x16][0], 1);
}

// ---------------------------------------------------------------------------
// Separately coded colour planes
// ---------------------------------------------------------------------------

// The three plane pictures of a 32x16 4:4:4 frame with their macroblock
// arrays and source planes.
struct PlaneBench {
  InputParams* inp = (InputParams*)calloc(1, sizeof(InputParams));
  VideoParams* vid = (VideoParams*)calloc(1, sizeof(VideoParams));
  Slice* slice = (Slice*)calloc(1, sizeof(Slice));
  // vid->enc_frame_picture points to this array, so it has to live as long as vid is in use.
  StorablePicture* frame_slots[MAX_RD_PASSES] = {};
  Macroblock mbs[3][2] = {};
  imgpel source[3][16][32] = {};
  imgpel* source_rows[3][16];

  PlaneBench() {
    inp->SeparateColourPlane = 1;
    inp->YUVFormat = YUV444;
    vid->p_Inp = inp;
    vid->colour_format = YUV444;
    vid->nal_reference_idc = 1;
    vid->currentSlice = slice;
    vid->enc_frame_picture = frame_slots;
    for (int k = 0; k < 3; ++k) {
      vid->mb_data_JV[k] = mbs[k];
      // The row pointers lead into this same object, which is why copying is deleted below.
      for (int y = 0; y < 16; ++y) source_rows[k][y] = source[k][y];
      vid->source_plane[k] = source_rows[k];
      StorablePicture* p = alloc_storable_picture(vid, FRAME, 32, 16, 32, 16);
      vid->enc_plane_picture[k] = p;
      // Samples run from 0 to 46 in plane 0, 50 to 96 in plane 1 and 100 to 146 in plane 2, so a
      // value shows which plane it came from.
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) p->imgY[y][x] = (imgpel)(50 * k + x + y);
      // One record, at block row 1 and column 3, differs by plane: reference index -1, 0, 1 and
      // horizontal vector 1, 2, 3.
      MotionRecord& m = p->mv_info[1][3];
      m.ref_idx[0] = (int8_t)(k - 1);  // plane 0 intra
      m.mv[0] = Mv{(int16_t)(k + 1), 0};
    }
  }
  ~PlaneBench() {
    // After a merge the plane pointers are null and slot 0 has the frame; without one it is the
    // other way round, so no picture is released twice. vid is passed to these calls and has to be
    // freed after them.
    for (StorablePicture* p : vid->enc_plane_picture) release_storable_picture(vid, p);
    release_storable_picture(vid, frame_slots[0]);
    free(slice);
    free(vid);
    free(inp);
  }
  PlaneBench(const PlaneBench&) = delete;
  PlaneBench& operator=(const PlaneBench&) = delete;
};

TEST(ColourPlanes, TheCurrentPlaneTakesItsArrayPictureAndSource) {
  PlaneBench b;
  // Each step of the order 2, 0, 1 changes the plane, so a value left from the call before would
  // fail.
  for (int k : {2, 0, 1}) {
    set_current_colour_plane(b.vid, k);
    EXPECT_EQ(b.vid->colour_plane_id, k);
    EXPECT_EQ(b.vid->mb_data, b.mbs[k]);
    EXPECT_EQ(b.vid->recon_picture, b.vid->enc_plane_picture[k]);
    EXPECT_EQ(b.vid->current_source_plane, b.vid->source_plane[k]);
  }
}

TEST(ColourPlanes, MergeKeepsEachPlanesMotionOfReferencePictures) {
  struct Row {
    int slice_type, nal_reference_idc;
  };
  // Intra reference pictures keep their (intra) records too; a non-reference
  // picture gets no copies.
  for (const Row r : {Row{P_SLICE, 2}, Row{I_SLICE, 1}, Row{B_SLICE, 0}}) {
    // Each row needs a new bench, as the merge uses up the plane pictures.
    PlaneBench b;
    b.slice->slice_type = (int16_t)r.slice_type;
    // This value varies by row in the slice, while the one in vid stays 1.
    b.slice->nal_reference_idc = r.nal_reference_idc;
    // Taken before the merge, which sets the plane pointers to null. Plane 0's picture itself
    // becomes the frame.
    StorablePicture* frame = b.vid->enc_plane_picture[0];
    merge_colour_plane_pictures(b.vid);
    EXPECT_EQ(b.vid->recon_picture, frame);
    EXPECT_EQ(b.vid->enc_frame_picture[0], frame);
    for (StorablePicture* p : b.vid->enc_plane_picture) EXPECT_EQ(p, nullptr);
    for (int k = 0; k < 3; ++k) {
      const MotionRecord& m = frame->mv_info_JV[k][1][3];
      // Records that were not copied read 0. Kept ones have vectors 1, 2, 3, so the two cases
      // differ in each plane, even where the reference index is 0 either way.
      const bool kept = r.nal_reference_idc != 0;
      EXPECT_EQ(m.mv[0].mv_x, kept ? k + 1 : 0) << "slice type " << r.slice_type << " plane " << k;
      EXPECT_EQ(m.ref_idx[0], kept ? k - 1 : 0) << "slice type " << r.slice_type << " plane " << k;
    }
    // The frame's Cb and Cr are the reconstructions of planes 1 and 2.
    for (int k = 1; k < 3; ++k)
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) ASSERT_EQ(frame->imgUV[k - 1][y][x], 50 * k + x + y);
  }
}

}  // namespace
