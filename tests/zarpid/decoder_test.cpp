/*
 * Drives the decoder through its life cycle on tiny streams and then checks the parts it is built
 * from. The first tests go through start, decode, drain and stop, which share the global p_Dec.
 * The others work on a local, zeroed VideoParams and cover values derived from bit depth and
 * chroma format, the separate texture and depth buffer sets, the slice record and the list of
 * output pictures. Buffer sets follow a fixed order: set the geometry, allocate, select, release.
 * Fatal paths run in death-test children and are matched on the low eight bits of the exit code.
 */
#include "decoder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fatal.h"
#include "test_util.h"

namespace {

using ::testing::ExitedWithCode;
using Bytes = std::vector<uint8_t>;

// A stream of three small units: SPS, PPS and an IDR slice header byte.
const Bytes kStream = {0, 0, 0, 1, 0x67, 0x42, 0x80, 0, 0, 0, 1, 0x68, 0xce,
                       0, 0, 0, 1, 0x65, 0x88, 0x80};

// Fields not set here stay zero, which means file format 0, the Annex B byte stream, and no
// reference file names. POCScale is filled in because the parser that would supply it is bypassed.
InputParams stream_params(const std::string& path) {
  InputParams p{};
  strcpy(p.InputFile, path.c_str());
  p.POCScale = 2;
  return p;
}

TEST(DecoderRun, OpenDecodeDrainClose) {
  zartest::ScratchDir dir;
  zartest::write_file(dir.file("s.264"), kStream);
  InputParams p = stream_params(dir.file("s.264"));
  // Set before the start because the decoder works on its own copy of the parameters, as the
  // pointer comparison below shows. A change to p afterwards would not reach ref_offset.
  p.RefOffset = 7;
  ASSERT_EQ(start_decoder(&p), 0);
  ASSERT_NE(p_Dec, nullptr);
  VideoParams* vid = p_Dec->p_Vid;
  EXPECT_EQ(vid->p_Inp, p_Dec->p_Inp);
  EXPECT_NE(p_Dec->p_Inp, &p);
  EXPECT_EQ(vid->ref_offset, 7);
  EXPECT_EQ(vid->num_of_views, 1);
  EXPECT_EQ(vid->luma_pad_x, 32);
  EXPECT_EQ(vid->chroma_pad_y, 8);
  EXPECT_EQ(vid->deblock_enable_mask, 3);
  EXPECT_EQ(vid->current_slice_type, I_SLICE);
  // The largest values of their types serve as start values. Picture parameter set ids end at 255
  // and the order count field has at most 16 bits, so a parsed slice cannot equal them by chance.
  EXPECT_EQ(vid->old_slice->pps_id, 2147483647);
  EXPECT_EQ(vid->old_slice->pic_order_cnt_lsb, 4294967295u);
  // No NAL unit is larger than the file: the buffer is sized for it.
  EXPECT_EQ(vid->nal_unit->buf_capacity, (unsigned)(kStream.size() + 2 * RBSP_PADDING));
  EXPECT_EQ(vid->slice_list_capacity, 16);
  // Size -1 marks a set that has not been allocated yet.
  EXPECT_EQ(vid->buffer_sets[0].alloc_size, -1);
  for (int l = 0; l < NUM_LAYERS; ++l) {
    // The layer pointers refer to elements of an array inside the VideoParams, not to separate
    // allocations, and each element points back to its owner.
    EXPECT_EQ(vid->layer_dpb[l], &vid->p_Dpb_legacy[l]);
    EXPECT_EQ(vid->layer_dpb[l]->p_Vid, vid);
    for (int v = 0; v < MAX_NUM_VIEWS; ++v) {
      // A closed file has to be -1, since 0 is a valid descriptor and a merely zeroed array would
      // name standard input.
      EXPECT_EQ(vid->out_files[l][v], -1);
      EXPECT_EQ(vid->ref_files[l][v], -1);  // no reference file named
    }
  }
  // The decoder fills in head with its own current list, so the list is written out before
  // stop_decoder. With -1 for both handles no file is touched.
  DecodedPicList holder{nullptr, &p};
  EXPECT_EQ(decode_next_frame(&holder), 1);
  EXPECT_EQ(holder.head, vid->current_output_list);
  EXPECT_EQ(drain_decoder(&holder), 0);
  EXPECT_EQ(write_output_picture_list(holder.head, -1, -1, 1), 0);
  EXPECT_EQ(stop_decoder(), 0);
  EXPECT_EQ(p_Dec, nullptr);
  // After the first stop p_Dec is null, and a second stop or a late drain has to return 0 without
  // using it.
  EXPECT_EQ(stop_decoder(), 0);
  EXPECT_EQ(drain_decoder(&holder), 0);
}

TEST(DecoderRun, ReferenceFilesOnlyForDepth) {
  zartest::ScratchDir dir;
  zartest::write_file(dir.file("s.264"), kStream);
  // The content does not matter, as the test only looks at whether the file was opened and never
  // decodes a picture.
  zartest::write_file(dir.file("d0.yuv"), {1, 2, 3});
  InputParams p = stream_params(dir.file("s.264"));
  strcpy(p.ref_file_names[1][0], dir.file("d0.yuv").c_str());
  strcpy(p.ref_file_names[1][1], dir.file("missing.yuv").c_str());
  ASSERT_EQ(start_decoder(&p), 0);
  VideoParams* vid = p_Dec->p_Vid;
  EXPECT_GE(vid->ref_files[1][0], 0);
  EXPECT_EQ(vid->ref_files[1][1], -1);  // cannot be opened: skipped silently
  for (int v = 0; v < MAX_NUM_VIEWS; ++v) EXPECT_EQ(vid->ref_files[0][v], -1);
  stop_decoder();
}

TEST(DecoderRun, RtpInputDrainsWithoutAnnexBReader) {
  zartest::ScratchDir dir;
  Bytes rtp = {14, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x69, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x67, 0x80};
  zartest::write_file(dir.file("s.rtp"), rtp);
  InputParams p = stream_params(dir.file("s.rtp"));
  p.FileFormat = 1;
  ASSERT_EQ(start_decoder(&p), 0);
  // With RTP input the Annex B reader stays null, so decoding and draining must not go through it.
  EXPECT_EQ(p_Dec->p_Vid->annex_b_reader, nullptr);
  DecodedPicList holder{nullptr, &p};
  EXPECT_EQ(decode_next_frame(&holder), 1);
  EXPECT_EQ(drain_decoder(&holder), 0);
  // The packet's sequence number is remembered once it has been read, which shows that the input
  // really passed through the RTP path.
  EXPECT_EQ(p_Dec->p_Vid->rtp_previous_sequence_number, 1);
  stop_decoder();
}

TEST(DecoderRun, OpenFailuresEndTheRun) {
  InputParams p = stream_params("/nonexistent/missing.264");
  EXPECT_EXIT(start_decoder(&p), ExitedWithCode(500 & 255),
              "Cannot open Annex B ByteStream file '/nonexistent/missing.264'");
  // The path still names a missing file, yet the message is about the mode: an unknown format is
  // refused before an attempt to open is reported.
  p.FileFormat = 3;
  EXPECT_EXIT(start_decoder(&p), ExitedWithCode(255), "initBitsFile: Unknown bitstream file mode");

  // A directory or an empty file is no bitstream, in either file format.
  zartest::ScratchDir dir;
  zartest::write_file(dir.file("empty.264"), {});
  for (int format : {0, 1}) {
    SCOPED_TRACE(format);
    // The scratch directory itself serves as the bitstream name. Opening a directory for reading
    // can succeed on POSIX systems, so it needs a check of its own.
    InputParams q = stream_params(dir.path());
    q.FileFormat = format;
    EXPECT_EXIT(start_decoder(&q), ExitedWithCode(500 & 255),
                "Bitstream file '.*' is a directory");
    q = stream_params(dir.file("empty.264"));
    q.FileFormat = format;
    EXPECT_EXIT(start_decoder(&q), ExitedWithCode(500 & 255),
                "Bitstream file '.*empty.264' is empty");
  }
}

TEST(FatalError, PrintsAndExitsWithTheCode) {
  // The anchors require that nothing but the message and one added newline is printed.
  EXPECT_EXIT(fatal_error("a stream error", 500), ExitedWithCode(500 & 255), "^a stream error\n$");
  EXPECT_EXIT(fatal_error("stop", -1), ExitedWithCode(255), "stop");
}

// ---------------------------------------------------------------- bit depths

TEST(BitDepthParams, ChromaFormats) {
  struct Case {
    int format;
    int blocks_8x8, dc_count, per_component, width, height, mask_x, mask_y, shift_x, shift_y,
        total_shift;
  };
  // The columns depend on each other. For 4:2:2 a component is 8 by 16 samples, which makes 2
  // blocks of 8x8, 4 for both components, and 2 * 4 = 8 DC values. Full width and height use mask
  // 3 and shift 2, halved ones mask 7 and shift 3, so 4:2:2 has a total shift of 3 + 2 = 5.
  // Without chroma everything is 0.
  const Case cases[] = {
      {1, 2, 4, 1, 8, 8, 7, 7, 3, 3, 6},
      {2, 4, 8, 2, 8, 16, 7, 3, 3, 2, 5},
      {3, 8, 16, 4, 16, 16, 3, 3, 2, 2, 4},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    VideoParams v{};
    v.bitdepth_luma = v.bitdepth_chroma = 8;
    v.yuv_format = c.format;
    set_bit_depth_params(&v);
    EXPECT_EQ(v.chroma_blocks_8x8, c.blocks_8x8);
    EXPECT_EQ(v.chroma_dc_count, c.dc_count);
    EXPECT_EQ(v.chroma_blocks_per_component, c.per_component);
    EXPECT_EQ(v.mb_chroma_width, c.width);
    EXPECT_EQ(v.mb_chroma_height, c.height);
    EXPECT_EQ(v.chroma_subpel_mask_x, c.mask_x);
    EXPECT_EQ(v.chroma_subpel_mask_y, c.mask_y);
    EXPECT_EQ(v.chroma_shift_x, c.shift_x);
    EXPECT_EQ(v.chroma_shift_y, c.shift_y);
    EXPECT_EQ(v.chroma_total_shift, c.total_shift);
    EXPECT_EQ(v.mb_size[1][0], c.width);
    EXPECT_EQ(v.mb_size[1][1], c.height);
    // Sizes in blocks count units of four samples: a chroma height of 16 gives 4.
    EXPECT_EQ(v.mb_size_in_blocks[2][1], c.height / 4);
    EXPECT_EQ(v.QpBdOffsetY, 0);
    EXPECT_EQ(v.dc_default_value[0], 128);
    EXPECT_EQ(v.max_sample_value[0], 255);
    EXPECT_EQ(v.max_sample_value[1], c.format ? 255 : 0);
    EXPECT_EQ(v.output_sample_bits, 8);
    EXPECT_EQ(v.mb_size[0][0], 16);
    EXPECT_EQ(v.mb_size_log2[0][0], 4);
    // Width 0 has no logarithm, so the format without chroma is expected to store 0.
    EXPECT_EQ(v.mb_size_log2[1][0], c.width == 8 ? 3 : (c.width == 16 ? 4 : 0));
  }
  VideoParams v{};
  v.bitdepth_luma = 8;
  // Mixed depths: the chroma QP offset is 6 * (10 - 8) = 12, the mid value is 1 << 9 = 512, and
  // the deeper component alone raises the output samples to 16 bits.
  v.bitdepth_chroma = 10;
  v.yuv_format = 1;
  set_bit_depth_params(&v);
  EXPECT_EQ(v.QpBdOffsetC, 12);
  EXPECT_EQ(v.dc_default_value[1], 512);
  EXPECT_EQ(v.output_sample_bits, 16);
  v.yuv_format = 0;  // chroma depth does not count without chroma
  set_bit_depth_params(&v);
  EXPECT_EQ(v.output_sample_bits, 8);
}

// ---------------------------------------------------------------- buffer sets

void set_geometry(VideoParams* v, int mbs_x, int mbs_y, int format, int separate = 0) {
  // Keeps the size fields consistent with each other, as the allocators read them from the record.
  // Chroma width is halved except in 4:4:4, chroma height only in 4:2:0: 5 by 3 macroblocks in
  // format 1 give 80x48 luma and 40x24 chroma.
  v->PicWidthInMbs = mbs_x;
  v->FrameHeightInMbs = mbs_y;
  v->FrameSizeInMbs = mbs_x * mbs_y;
  v->width = 16 * mbs_x;
  v->height = 16 * mbs_y;
  v->yuv_format = format;
  v->chroma_width = format == 0 ? 0 : (format == 3 ? v->width : v->width / 2);
  v->chroma_height = format == 0 ? 0 : (format == 1 ? v->height / 2 : v->height);
  v->separate_colour_plane_flag = separate;
}

TEST(BufferSets, AllocateSelectRelease) {
  VideoParams v{};
  v.buffer_sets[0].alloc_size = v.buffer_sets[1].alloc_size = -1;
  set_geometry(&v, 5, 3, 1);
  EXPECT_GT(init_global_buffers_dec(&v), 0);
  BufferSet& tex = v.buffer_sets[0];
  EXPECT_EQ(tex.allocated, 1);
  EXPECT_EQ(tex.alloc_size, 15);
  ASSERT_NE(tex.PicPos, nullptr);
  // PicPos maps a macroblock address to its column and row. With 5 columns, address 7 is column 7
  // % 5 = 2 and row 7 / 5 = 1.
  EXPECT_EQ(tex.PicPos[7][0], 2);
  EXPECT_EQ(tex.PicPos[7][1], 1);
  // The table has one entry more than there are macroblocks, so address 15, just past the end, can
  // be looked up too.
  EXPECT_EQ(tex.PicPos[15][0], 0);  // the extra entry
  EXPECT_EQ(tex.PicPos[15][1], 3);
  EXPECT_EQ(v.buffer_sets[1].allocated, 0);

  set_geometry(&v, 2, 2, 0);
  EXPECT_GT(init_global_buffers_depth(&v), 0);
  BufferSet& dep = v.buffer_sets[1];
  EXPECT_EQ(dep.alloc_size, 4);
  EXPECT_EQ(dep.ref_frame_planes[1], nullptr);  // 4:0:0
  ASSERT_NE(dep.depth_mb_scratch, nullptr);

  // Selecting makes the working members of VideoParams point at the arrays of one set. The sets
  // stay the owners, so switching between layers copies no data and loses none.
  select_buffer_set(&v, DEPTH_LAYER);
  EXPECT_EQ(v.mb_data, dep.mb_data);
  EXPECT_EQ(v.PicPos, dep.PicPos);
  EXPECT_EQ(v.total_coeff_counts, dep.total_coeff_counts);
  select_buffer_set(&v, TEXTURE_LAYER);
  EXPECT_EQ(v.mb_data, tex.mb_data);
  EXPECT_EQ(v.siblock, tex.siblock);
  EXPECT_EQ(v.ref_frame_planes[2], tex.ref_frame_planes[2]);

  // A new allocation replaces the set; releasing clears the current members.
  set_geometry(&v, 1, 1, 1);
  init_global_buffers_dec(&v);
  EXPECT_EQ(v.buffer_sets[0].alloc_size, 1);
  // The members were last taken from the earlier allocation, so the set is selected again before
  // they are used. Releasing it must then clear them, or mb_data would point at freed memory.
  select_buffer_set(&v, TEXTURE_LAYER);
  free_global_buffers_texture(&v);
  EXPECT_EQ(v.mb_data, nullptr);
  EXPECT_EQ(v.buffer_sets[0].allocated, 0);
  free_global_buffers_depth(&v);
  EXPECT_EQ(v.buffer_sets[1].allocated, 0);
  free_global_buffers_depth(&v);  // nothing left: harmless
}

TEST(BufferSets, SeparateColourPlanes) {
  VideoParams v{};
  set_geometry(&v, 2, 2, 3, 1);
  init_global_buffers_dec(&v);
  select_buffer_set(&v, TEXTURE_LAYER);
  // With separately coded colour planes each plane has its own macroblock data and block map, and
  // the shared pointer stays null.
  EXPECT_EQ(v.mb_data, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(v.mb_data_JV[i], nullptr);
    EXPECT_NE(v.siblock_JV[i], nullptr);
  }
  free_global_buffers_texture(&v);
}

// The depth set's resamplers: to the texture size (from the cropped depth
// size) when the depth size differs, to the size of the last texture
// allocation when that differs; kept while their sizes fit, released with the
// set. A texture size the input stream cannot code ends the run.
TEST(BufferSets, DepthResamplers) {
  VideoParams v{};
  SeqParamSet sps{};
  sps.frame_cropping_flag = 1;
  sps.frame_mbs_only_flag = 1;
  sps.frame_cropping_rect_bottom_offset = 4;  // 4:0:0 frames: 4 rows
  v.active_sps = &sps;
  set_geometry(&v, 2, 2, 0);
  // Depth is 32x32 and cropped by 4 rows to 32x28. The sequence texture size is 64x64 but the last
  // texture allocation is 64x48, so two resamplers are needed, one for each target size.
  v.depth_seq_width = v.depth_seq_height = 32;
  v.texture_seq_width = v.texture_seq_height = 64;
  v.alloc_width = 64;
  v.alloc_height = 48;
  init_global_buffers_depth(&v);
  BufferSet& dep = v.buffer_sets[1];
  EXPECT_EQ(dep.reduced_resolution, 1);
  ASSERT_NE(dep.depth_resampler, nullptr);
  EXPECT_EQ(std::vector<int>({dep.depth_resampler->in_width, dep.depth_resampler->in_height,
                              dep.depth_resampler->out_width, dep.depth_resampler->out_height}),
            std::vector<int>({32, 28, 64, 64}));
  ASSERT_NE(dep.depth_resampler_alloc, nullptr);
  EXPECT_EQ(dep.depth_resampler_alloc->out_height, 48);
  ResizeParams* first = dep.depth_resampler;
  // A request for the same four sizes must return the existing object, so the pointers are
  // compared and not just the sizes.
  EXPECT_EQ(depth_output_resampler(&v, 32, 28, 64, 64), first);
  // An input height of 32 in place of 28 no longer fits, so the set takes another resampler. The
  // pointer held in first is not used past this point.
  ResizeParams* other = depth_output_resampler(&v, 32, 32, 64, 64);
  EXPECT_EQ(other->in_height, 32);
  EXPECT_EQ(dep.depth_resampler, other);
  v.input_file_bytes = 1;  // 64 macroblocks at the most
  // An output of 256x128 is 16 * 8 = 128 macroblocks, twice the 64 allowed for one byte of input.
  EXPECT_EXIT(depth_output_resampler(&v, 32, 32, 256, 128), ExitedWithCode(500 & 255),
              "picture of 128 macroblocks is larger than a stream of 1 bytes can code");
  v.input_file_bytes = 0;
  // Equal sizes set none up.
  v.texture_seq_width = v.texture_seq_height = 32;
  v.alloc_width = v.alloc_height = 32;
  init_global_buffers_depth(&v);
  EXPECT_EQ(dep.reduced_resolution, 0);
  EXPECT_EQ(dep.depth_resampler, nullptr);
  EXPECT_EQ(dep.depth_resampler_alloc, nullptr);
  // Creates a resampler on request after the allocation made none, so that the release below has
  // one to free and to reset to null.
  depth_output_resampler(&v, 32, 32, 64, 64);
  free_global_buffers_depth(&v);
  EXPECT_EQ(dep.depth_resampler, nullptr);
}

TEST(BufferSets, InvalidSizeEndsTheRun) {
  VideoParams v{};
  // A width of 0 macroblocks makes the frame size 0, which has to end the run instead of leading
  // to empty buffers.
  set_geometry(&v, 0, 3, 1);
  EXPECT_EXIT(init_global_buffers_dec(&v), ExitedWithCode(500 & 255), "invalid picture size");
}

// ---------------------------------------------------------------- slices

TEST(SliceRecord, StartValuesAndPartitions) {
  InputParams p{};
  VideoParams v{};
  Slice* s = malloc_slice_dec(&p, &v);
  EXPECT_EQ(s->view_id, -1);
  EXPECT_EQ(s->inter_view_flag, 0);
  EXPECT_EQ(s->anchor_pic_flag, 0);
  EXPECT_EQ(s->max_part_nr, 3);
  for (int h : s->ref_intact_history) EXPECT_EQ(h, 1);
  for (int i = 0; i < 6; ++i) {
    ASSERT_NE(s->listX[i], nullptr);
    // Index 32 is read on purpose: each list has room for one entry beyond the 32 references, and
    // it starts as null.
    EXPECT_EQ(s->listX[i][32], nullptr);
    EXPECT_EQ(s->listXsize[i], 0);
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(s->partArr[i].bitstream, nullptr);
    ASSERT_NE(s->partArr[i].bitstream->streamBuffer, nullptr);
    // Writing the last byte touches the full promised size of each partition buffer. The writes to
    // the prediction arrays below do the same at their highest indexes, so a memory checker would
    // report an array that is too short.
    s->partArr[i].bitstream->streamBuffer[MAX_CODED_FRAME_SIZE - 1] = 1;
  }
  s->pred_weight[1][31][2] = 1;
  s->pred_offset[5][31][2] = 1;
  s->bipred_weight[5][31][31][2] = 1;
  s->mb_prediction[2][15][15] = 1;
  s->mb_coeffs[2][15][15] = 1;
  // A marking list still held is released with the slice.
  s->marking_commands = (MarkingCommand*)calloc(1, sizeof(MarkingCommand));
  s->marking_commands->next = (MarkingCommand*)calloc(1, sizeof(MarkingCommand));
  free_slice_dec(s);
  free_slice_dec(nullptr);
}

// ---------------------------------------------------------------- output lists

OutputPictureNode* node(int state, OutputPictureNode* next = nullptr) {
  // Zeroed memory leaves the sample pointers null, so a node without a picture can go through
  // free_list. It comes from calloc because it is released with free.
  OutputPictureNode* n = (OutputPictureNode*)calloc(1, sizeof(OutputPictureNode));
  n->state = state;
  n->next = next;
  return n;
}

void free_list(OutputPictureNode* n) {
  while (n) {
    OutputPictureNode* next = n->next;
    // Only y is freed: the chroma pointers set in WriteReleasesNodes point into the same block.
    // The next pointer is read beforehand because the node itself goes away.
    free(n->y);
    free(n);
    n = next;
  }
}

TEST(OutputLists, FreeNodeAndRotation) {
  OutputPictureNode* c = node(1);
  OutputPictureNode* b = node(1, c);
  OutputPictureNode* a = node(1, b);
  OutputPictureNode* fresh = get_free_output_node(a);
  EXPECT_EQ(c->next, fresh);  // all filled: a node is appended
  EXPECT_EQ(fresh->state, 0);
  b->state = 0;
  // Once b is marked free it is reused, although the node appended a moment ago is free as well:
  // the first free node from the head wins.
  EXPECT_EQ(get_free_output_node(a), b);
  free_list(a);

  VideoParams v{};
  OutputPictureNode* C = node(0);
  OutputPictureNode* B = node(1, C);
  OutputPictureNode* A = node(0, B);
  v.output_lists[0] = A;
  v.current_output_list = A;
  // Free nodes ahead of the first filled one move to the tail in their order, so A, B, C becomes
  // B, C, A. Both list pointers have to follow the new head, or B would no longer be reachable as
  // the start of the list.
  EXPECT_EQ(find_filled_output_node(&v), B);
  EXPECT_EQ(v.current_output_list, B);
  EXPECT_EQ(v.output_lists[0], B);
  EXPECT_EQ(B->next, C);
  EXPECT_EQ(C->next, A);
  EXPECT_EQ(A->next, nullptr);
  EXPECT_EQ(find_filled_output_node(&v), B);  // already the head
  B->state = 0;
  EXPECT_EQ(find_filled_output_node(&v), nullptr);
  // The list is released from B, its head since the rotation. Starting at A, now the tail, would
  // leak the other two nodes.
  free_list(B);
  v.current_output_list = nullptr;
  EXPECT_EQ(find_filled_output_node(&v), nullptr);
}

TEST(OutputLists, WriteReleasesNodes) {
  zartest::ScratchDir dir;
  // A 4x2 picture in 4:2:0: 8 luma bytes, 2 + 2 chroma bytes.
  OutputPictureNode* second = node(1);
  OutputPictureNode* head = node(1, second);
  for (OutputPictureNode* n : {head, second}) {
    n->colour_format = 1;
    n->bit_depth = 8;
    n->width = 4;
    n->height = 2;
    // The strides are wider than the visible 4 and 2 samples, so the writer has to skip padding.
    // The block holds 6 * 2 luma bytes and 3 bytes for each chroma plane, 18 in all.
    n->luma_stride = 6;
    n->chroma_stride = 3;
    n->y = (byte*)calloc(12 + 3 + 3, 1);
    // Each byte equals its own offset, so the file content shows which positions were copied: luma
    // rows 0 to 3 and 6 to 9, then 12, 13 and 15, 16.
    for (int i = 0; i < 18; ++i) n->y[i] = (byte)i;
    n->u = n->y + 12;
    n->v = n->y + 15;
  }
  second->layer = DEPTH_LAYER;
  EXPECT_EQ(write_output_picture_list(nullptr, -1, -1, 1), 0);
  const std::string path = dir.file("out.yuv");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // With a last argument of 0 only the head is handled. It becomes free once written, and the
  // filled node behind it stays as it is.
  EXPECT_EQ(write_output_picture_list(head, fd, -1, 0), 1);  // the head only
  EXPECT_EQ(head->state, 0);
  EXPECT_EQ(second->state, 1);
  close(fd);
  FILE* f = fopen(path.c_str(), "rb");
  byte got[32];
  const size_t n = fread(got, 1, sizeof got, f);
  fclose(f);
  EXPECT_EQ(Bytes(got, got + n), (Bytes{0, 1, 2, 3, 6, 7, 8, 9, 12, 13, 15, 16}));
  // A free head ends the call at once even with the last argument at 1, so second keeps its state
  // although it is filled.
  EXPECT_EQ(write_output_picture_list(head, -1, -1, 1), 0);  // head free: nothing happens
  head->state = 1;
  // With the head filled again, the same call goes on down the list and frees second as well.
  // Nothing is written without handles, and the result is 0 rather than 1.
  EXPECT_EQ(write_output_picture_list(head, -1, -1, 1), 0);  // no handles: released only
  EXPECT_EQ(second->state, 0);
  free_list(head);
}

}  // namespace
