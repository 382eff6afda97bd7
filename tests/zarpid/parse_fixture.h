// A small picture of one slice with every array the macroblock parser and
// the residual readers use, and helpers to parse macroblocks of hand-built
// bit strings through the real begin/read/close sequence.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "cavlc_writer.h"
#include "global.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mb_read.h"
#include "quant.h"
#include "residual_read.h"
#include "test_util.h"
#include "vlc.h"

namespace parsetest {

using cavlctest::BlockWriter;
using cavlctest::Bits;

using zartest::Rows;

// make() builds one linked set of decoder structures around storage held in this fixture, and the
// decoder sees plain pointers into that storage. A test calls make() first, then load() with its
// bits, then read() or read_slice(). The vectors must not be resized in between, since that would
// leave the pointers dangling.
class ParseFixture : public ::testing::Test {
 protected:
  // w x h macroblocks (pairs' rows doubled in MBAFF: h even).
  void make(int w, int h, int slice_type, int chroma_format = 1, bool mbaff = false,
            int bit_depth = 8) {
    vid_ = std::make_unique<VideoParams>();
    slice_ = std::make_unique<Slice>();
    pic_ = std::make_unique<StorablePicture>();
    sps_ = std::make_unique<SeqParamSet>();
    pps_ = std::make_unique<PicParamSet>();
    const int n = w * h;
    w_ = w;
    VideoParams* v = vid_.get();
    v->PicWidthInMbs = w;
    v->PicSizeInMbs = v->FrameSizeInMbs = n;
    v->bitdepth_luma = v->bitdepth_chroma = bit_depth;
    // Each bit above 8 shifts the QP range by 6, so 10-bit samples give an offset of 12.
    v->QpBdOffsetY = v->QpBdOffsetC = 6 * (bit_depth - 8);
    v->dc_default_value[0] = 1 << (bit_depth - 1);
    v->dc_default_value[1] = v->dc_default_value[2] = chroma_format ? 1 << (bit_depth - 1) : 0;
    v->yuv_format = chroma_format;
    v->active_sps = sps_.get();
    v->active_pps = pps_.get();
    v->mb_size[0][0] = v->mb_size[0][1] = 16;
    // Chroma macroblocks are 8x8 in 4:2:0, 8x16 in 4:2:2 and 16x16 in 4:4:4; 4:0:0 has none.
    v->mb_chroma_width = chroma_format == 0 ? 0 : chroma_format == 3 ? 16 : 8;
    v->mb_chroma_height = chroma_format == 0 ? 0 : chroma_format == 1 ? 8 : 16;
    for (int p = 1; p < 3; ++p) {
      v->mb_size[p][0] = v->mb_chroma_width;
      v->mb_size[p][1] = v->mb_chroma_height;
    }
    // Counts the 8x8 chroma blocks of both components together: 2 in 4:2:0 and 4 in 4:2:2, giving
    // 4 or 8 DC coefficients. In 4:4:4 it is 0, as in 4:0:0.
    v->chroma_blocks_8x8 = chroma_format == 1 ? 2 : chroma_format == 2 ? 4 : 0;
    v->chroma_dc_count = 2 * v->chroma_blocks_8x8;
    v->chroma_blocks_per_component = v->chroma_blocks_8x8 / 2;
    sps_->chroma_format_idc = chroma_format;
    sps_->direct_8x8_inference_flag = 1;
    // With MBAFF the table is indexed by macroblock pair, so half as many positions are filled.
    // The loop also fills one entry past the last position, for which the vector has room with its
    // n + 1 entries.
    const int positions = mbaff ? n / 2 : n;
    pic_pos_.assign(2 * ((size_t)n + 1), 0);
    for (int i = 0; i <= positions; ++i) {
      pic_pos_[2 * i] = (int16_t)(i % w);
      pic_pos_[2 * i + 1] = (int16_t)(i / w);
    }
    v->PicPos = reinterpret_cast<int16_t(*)[2]>(pic_pos_.data());
    mbs_.assign((size_t)n, Macroblock{});
    v->mb_data = mbs_.data();
    group_map_.assign((size_t)n, 0);
    v->MbToSliceGroupMap = group_map_.data();
    v->mb_to_slice_group_map_size = n;
    // There are 48 counters per macroblock: three planes of 4 x 4 blocks, viewed below as
    // [3][4][4].
    counts_.assign((size_t)n * 48, 0);
    v->total_coeff_counts = reinterpret_cast<byte(*)[3][4][4]>(counts_.data());
    qp_per_.resize(52);
    qp_rem_.resize(52);
    // Splits QP into quotient and remainder by 6: QP 28, the slice's value below, gives 4 and 4.
    for (int i = 0; i < 52; ++i) qp_per_[i] = i / 6, qp_rem_[i] = i % 6;
    v->qp_per_matrix = qp_per_.data();
    v->qp_rem_matrix = qp_rem_.data();
    install_neighbour_lookup(v, mbaff);

    StorablePicture* pic = pic_.get();
    pic->MbaffFrameFlag = mbaff;
    pic->PicWidthInMbs = w;
    pic->PicSizeInMbs = n;
    pic->chroma_format_idc = chroma_format;
    // Starting at -1 keeps an unparsed macroblock from matching slice number 0, the default that
    // at() gives.
    slice_number_.make(h, w, (int16_t)-1);
    pic->mb_slice_number = slice_number_.get();
    motion_.make(4 * h, 4 * w);
    // There is one motion record per 4x4 block, and -1 means that it uses no reference in that
    // list.
    for (MotionRecord& m : motion_.data) m.ref_idx[0] = m.ref_idx[1] = -1;
    pic->motion_records = motion_.get();
    mb_field_.assign((size_t)n, 0);
    pic->motion.mb_field = mb_field_.data();
    v->dec_picture = pic;

    Slice* s = slice_.get();
    s->p_Vid = v;
    s->active_sps = sps_.get();
    s->active_pps = pps_.get();
    s->slice_type = slice_type;
    s->MbaffFrameFlag = mbaff;
    s->mb_data = mbs_.data();
    s->dec_picture = pic;
    s->qp = 28;
    intra_block_.assign((size_t)n, 1);
    s->intra_block = intra_block_.data();
    siblock_.make(h, w);
    s->siblock = siblock_.get();
    // Mode 2 is DC prediction for 4x4 intra blocks in H.264.
    modes_.make(4 * h, 4 * w, (byte)2);
    s->intra_pred_modes = modes_.get();
    for (int p = 0; p < 3; ++p) {
      coeffs_[p].make(16, 16);
      residual_[p].make(16, 16);
      coeff_planes_[p] = coeffs_[p].get();
      residual_planes_[p] = residual_[p].get();
    }
    s->mb_coeffs = coeff_planes_;
    s->mb_residual = residual_planes_;
    s->mb_buffers_clean = 1;
    for (int p = 0; p < 3; ++p) {
      parts_[p] = SliceDataPartition{};
      streams_[p] = Bitstream{};
      parts_[p].bitstream = &streams_[p];
      parts_[p].element_reader = readPartitionElement_CAVLC;
      // An empty bit string gives each partition a defined buffer, length and position until a
      // test loads its own bits.
      load(Bits{}, p);
    }
    s->partArr = parts_;
    s->is_end_of_slice = readEndOfSlice_CAVLC;
    s->skip_run_counter = -1;
    for (int l = 0; l < 6; ++l) {
      lists_[l].assign(MAX_LIST_SIZE, nullptr);
      s->listX[l] = lists_[l].data();
    }
    for (int r = 0; r < MAX_LIST_SIZE; ++r) {
      refs_[r] = StorablePicture{};
      // Entry r of all six lists points to the same picture, so any reference index below
      // MAX_LIST_SIZE resolves to a valid one, also in the field lists of MBAFF.
      for (int l = 0; l < 6; ++l) lists_[l][r] = &refs_[r];
    }
    s->num_ref_idx_active[0] = s->num_ref_idx_active[1] = 1;
    s->map_cbp_intra = chroma_format == 1 || chroma_format == 2 ? map_cbp_intra_with_chroma
                                                                : map_cbp_intra_luma_only;
    s->map_cbp_inter = chroma_format == 1 || chroma_format == 2 ? map_cbp_inter_with_chroma
                                                                : map_cbp_inter_luma_only;
    switch (slice_type) {
      case P_SLICE:
      case SP_SLICE:
        s->read_macroblock = read_macroblock_p_slice;
        s->read_motion_data = read_motion_info_p_slice;
        s->map_mb_type = translate_mb_type_p;
        break;
      case B_SLICE:
        s->read_macroblock = read_macroblock_b_slice;
        s->read_motion_data = read_motion_info_b_slice;
        s->map_mb_type = translate_mb_type_b;
        break;
      // Neither this case nor the default sets read_motion_data, because intra macroblocks carry
      // no motion.
      case SI_SLICE:
        s->read_macroblock = read_macroblock_i_slice;
        s->map_mb_type = translate_mb_type_si;
        break;
      default:
        s->read_macroblock = read_macroblock_i_slice;
        s->map_mb_type = translate_mb_type_i;
        break;
    }
    s->read_residual = chroma_format == 3   ? read_residual_cavlc_444
                       : chroma_format == 2 ? read_residual_cavlc_422
                       : chroma_format == 0 ? read_residual_cavlc_400
                                            : read_residual_cavlc_420;
    // These two steps come last because they work from the slice with its parameter sets and QP
    // tables already attached.
    set_slice_scaling_matrices(s);
    compute_dequant_8x8(s);
  }

  void load(const Bits& bits, int partition = 0) {
    // The bytes are kept in buffers_ because the Bitstream merely points to them. Loading again
    // replaces the content and rewinds to bit 0.
    buffers_[partition] = bits.bytes();
    Bitstream* bs = &streams_[partition];
    bs->streamBuffer = buffers_[partition].data();
    bs->length = bits.length();
    bs->bit_pos = 0;
  }
  int bit_pos(int partition = 0) const { return streams_[partition].bit_pos; }

  // A macroblock of the picture in decoding state, neighbours set.
  Macroblock* at(int addr, int16_t slice_number = 0) {
    Macroblock* m = &mbs_[addr];
    m->parent_slice = slice_.get();
    m->p_Vid = vid_.get();
    m->mb_addr = addr;
    m->slice_number = slice_number;
    // The address is turned into a raster position, which is the macroblock order of a picture
    // without MBAFF. The neighbours are set last, after the address and the slice number they
    // depend on.
    m->mb_x = (int16_t)(addr % w_);
    m->mb_y = (int16_t)(addr / w_);
    m->block_x = 4 * m->mb_x;
    m->block_y = 4 * m->mb_y;
    set_mb_neighbours(m);
    return m;
  }

  // Parses the macroblock at addr as the slice loop does (without decoding).
  Macroblock* read(int addr) {
    slice_->current_mb_addr = addr;
    Macroblock* mb = parse_current();
    ++slice_->decoded_mb_count;
    return mb;
  }
  // Parses from macroblock `first` until the slice ends; returns the count.
  int read_slice(int first = 0) {
    Slice* s = slice_.get();
    s->current_mb_addr = first;
    int count = 0;
    for (;;) {
      parse_current();
      ++count;
      // The second argument is true for a macroblock that stands alone or is the bottom one of an
      // MBAFF pair, which has an odd address. Advancing the address is left to close_macroblock,
      // since this loop never does it.
      if (close_macroblock(s, !s->MbaffFrameFlag || (s->current_mb_addr & 1))) break;
    }
    return count;
  }

  MotionRecord& motion(int block_y, int block_x) { return motion_.rows[block_y][block_x]; }
  byte (&counts(int addr))[3][4][4] { return vid_->total_coeff_counts[addr]; }
  byte (&counts(int addr, int plane))[4][4] { return vid_->total_coeff_counts[addr][plane]; }
  int** coeffs(int plane) { return coeff_planes_[plane]; }
  int** residual(int plane) { return residual_planes_[plane]; }

  std::unique_ptr<VideoParams> vid_;
  std::unique_ptr<Slice> slice_;
  std::unique_ptr<StorablePicture> pic_;
  std::unique_ptr<SeqParamSet> sps_;
  std::unique_ptr<PicParamSet> pps_;
  int w_ = 0;
  std::vector<int16_t> pic_pos_;
  std::vector<Macroblock> mbs_;
  std::vector<int> group_map_;
  std::vector<byte> counts_;
  std::vector<int> qp_per_, qp_rem_;
  std::vector<byte> intra_block_;
  std::vector<byte> mb_field_;
  Rows<int16_t> slice_number_;
  Rows<MotionRecord> motion_;
  Rows<int> siblock_;
  Rows<byte> modes_;
  Rows<int> coeffs_[3], residual_[3];
  int** coeff_planes_[3];
  int** residual_planes_[3];
  SliceDataPartition parts_[3];
  Bitstream streams_[3];
  std::vector<byte> buffers_[3];
  std::vector<StorablePicture*> lists_[6];
  StorablePicture refs_[MAX_LIST_SIZE];

 private:
  // Begins and reads the current macroblock; a field pair halves the lists.
  Macroblock* parse_current() {
    Slice* s = slice_.get();
    Macroblock* mb = nullptr;
    begin_macroblock(s, &mb);
    s->read_macroblock(mb);
    // Field macroblocks address single fields, two to a frame, so their active counts are twice
    // the frame counts. Halving after the read turns 2 back into 1 for the next macroblock.
    if (s->MbaffFrameFlag && mb->mb_field_decoding_flag) {
      s->num_ref_idx_active[0] >>= 1;
      s->num_ref_idx_active[1] >>= 1;
    }
    return mb;
  }
};

}  // namespace parsetest
