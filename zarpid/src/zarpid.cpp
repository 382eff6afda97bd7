// Decoder entry, start-up, the picture loop steps and shut-down.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "annexb.h"
#include "concealment.h"
#include "dec_report.h"
#include "decoder.h"
#include "decoder_config.h"
#include "exit_codes.h"
#include "fatal.h"
#include "fmo.h"
#include "image.h"
#include "loopfilter.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "sample_output.h"
#include "nalu.h"
#include "output.h"
#include "parset.h"
#include "pilc.h"
#include "slice_dispatch.h"
#include "sei.h"
#include "standins.h"

// The one decoder instance. start_decoder creates it and stop_decoder frees it and resets it to
// null, which makes a further drain_decoder or stop_decoder call return at once.
Decoder* p_Dec = nullptr;

namespace {

OutputPictureNode* new_output_node() {
  return (OutputPictureNode*)alloc_zeroed(1, sizeof(OutputPictureNode),
                                          "alloc_video_params: output picture node");
}

// Only y is freed beside the node itself, so u and v must not own blocks of their own.
void free_output_list(OutputPictureNode* node) {
  while (node) {
    OutputPictureNode* next = node->next;
    free(node->y);
    free(node);
    node = next;
  }
}

// The arrays of all stored headers come from one block: pointer rows first,
// then the int elements, so start-up makes a few allocations, not hundreds.
constexpr int kStoredHeaders = MAX_NUM_VIEWS * NUM_LAYERS;
constexpr int kWeightInts = 2 * MAX_REFERENCE_PICTURES * 3;
// Two tables per header, weights and offsets, each with 2 list pointers followed by one row
// pointer per reference of both lists.
constexpr int kHeaderPointers = 2 * (2 + 2 * MAX_REFERENCE_PICTURES);
// The sum of what one header carves: two weight tables, three arrays of MAX_LIST_SIZE for each of
// two lists, and 3 view differences per list. A new carve needs its share added here, or the last
// header runs past the block.
constexpr int kHeaderInts = 2 * kWeightInts + 6 * MAX_LIST_SIZE + 2 * 3;

// A [2][MAX_REFERENCE_PICTURES][3] array from the block.
int*** carve_weight_table(void**& ptrs, int*& ints) {
  // The cursor's next 2 slots become the list pointers and the slots after them the row pointers;
  // entry i of list l starts at int (l * MAX_REFERENCE_PICTURES + i) * 3.
  int*** table = (int***)ptrs;
  int** rows = (int**)(ptrs + 2);
  ptrs += 2 + 2 * MAX_REFERENCE_PICTURES;
  for (int l = 0; l < 2; ++l) {
    table[l] = rows + l * MAX_REFERENCE_PICTURES;
    for (int i = 0; i < MAX_REFERENCE_PICTURES; ++i) table[l][i] = ints + (l * MAX_REFERENCE_PICTURES + i) * 3;
  }
  ints += kWeightInts;
  return table;
}

// Hands out the next n ints and moves the caller's cursor past them, so successive carves do not
// overlap.
int* carve_ints(int*& ints, int n) {
  int* a = ints;
  ints += n;
  return a;
}

void alloc_stored_slice_headers(VideoParams* p_Vid) {
  p_Vid->stored_headers = (StoredSliceHeader*)alloc_zeroed(
      kStoredHeaders, sizeof(StoredSliceHeader), "alloc_video_params: stored headers");
  p_Vid->stored_header_arrays =
      alloc_zeroed(1, (size_t)kStoredHeaders * (kHeaderPointers * sizeof(void*) + kHeaderInts * sizeof(int)),
                   "alloc_video_params: stored header arrays");
  void** ptrs = (void**)p_Vid->stored_header_arrays;
  // The ints start behind the pointers of all headers, not of each one, so the pointers keep their
  // alignment.
  int* ints = (int*)(ptrs + (size_t)kStoredHeaders * kHeaderPointers);
  for (int i = 0; i < kStoredHeaders; ++i) {
    StoredSliceHeader* h = &p_Vid->stored_headers[i];
    h->pred_weight = carve_weight_table(ptrs, ints);
    h->pred_offset = carve_weight_table(ptrs, ints);
    for (int l = 0; l < 2; ++l) {
      h->reordering_of_pic_nums_idc[l] = carve_ints(ints, MAX_LIST_SIZE);
      h->abs_diff_pic_num_minus1[l] = carve_ints(ints, MAX_LIST_SIZE);
      h->long_term_pic_idx[l] = carve_ints(ints, MAX_LIST_SIZE);
      h->abs_diff_view_idx_minus1[l] = carve_ints(ints, 3);
    }
  }
  get_mem2Dint(&p_Vid->stored_header_available, MAX_NUM_VIEWS, NUM_LAYERS);
}

// stop_decoder calls this and free_video_params_dec calls it again, so each pointer is cleared
// once its memory is gone.
void free_stored_slice_headers(VideoParams* p_Vid) {
  if (p_Vid->stored_headers) {
    for (int i = 0; i < kStoredHeaders; ++i)
      release_marking_commands(&p_Vid->stored_headers[i].marking_commands);
    free(p_Vid->stored_headers);
    p_Vid->stored_headers = nullptr;
  }
  free(p_Vid->stored_header_arrays);
  p_Vid->stored_header_arrays = nullptr;
  if (p_Vid->stored_header_available) free_mem2Dint(p_Vid->stored_header_available);
  p_Vid->stored_header_available = nullptr;
}

// Bytes of one sample of an output node.
int node_sample_bytes(const OutputPictureNode* node) { return node->bit_depth > 8 ? 2 : 1; }

// Goes row by row because the stride may be larger than the visible row; the first failed write
// ends the plane with -1.
int write_rows(int fd, const byte* plane, int rows, int row_bytes, int stride) {
  for (int r = 0; r < rows; ++r) {
    if (!write_all_bytes(fd, plane + (size_t)r * (size_t)stride, (size_t)row_bytes)) return -1;
  }
  return 0;
}

void write_output_node(const OutputPictureNode* node, int fd) {
  const int bytes = node_sample_bytes(node);
  write_rows(fd, node->y, node->height, node->width * bytes, node->luma_stride);
  if (node->colour_format == 0) return;
  // Format 3 keeps the full chroma width and only format 1 halves the height: a 1920x1080 picture
  // has 960x540 chroma in format 1 and 960x1080 in format 2.
  const int cw = node->colour_format == 3 ? node->width : node->width / 2;
  const int ch = node->colour_format == 1 ? node->height / 2 : node->height;
  write_rows(fd, node->u, ch, cw * bytes, node->chroma_stride);
  write_rows(fd, node->v, ch, cw * bytes, node->chroma_stride);
}

// A directory or an empty file is no bitstream; a name that does not exist
// is left to the reader, which reports that it cannot open it.
void check_bitstream_file(const char* name) {
  struct stat st;
  if (stat(name, &st) != 0) return;
  const char* what = S_ISDIR(st.st_mode)                    ? "is a directory"
                     : S_ISREG(st.st_mode) && st.st_size == 0 ? "is empty"
                                                              : nullptr;
  if (!what) return;
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "Bitstream file '%s' %s", name, what);
  fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
}

}  // namespace

// ---------------------------------------------------------------- records

void init_old_slice(OldSlice* p_old_slice) {
  // INT_MAX can be no pps_id, frame_num or nal_ref_idc of a parsed header, so the first slice of a
  // stream differs from this record.
  p_old_slice->field_pic_flag = 0;
  p_old_slice->pps_id = INT_MAX;
  p_old_slice->frame_num = INT_MAX;
  p_old_slice->nal_ref_idc = INT_MAX;
  p_old_slice->idr_flag = 0;
  p_old_slice->pic_order_cnt_lsb = UINT_MAX;
  p_old_slice->delta_pic_order_cnt_bottom = INT_MAX;
  p_old_slice->delta_pic_order_cnt[0] = INT_MAX;
  p_old_slice->delta_pic_order_cnt[1] = INT_MAX;
  p_old_slice->layer = 0;
}

int alloc_decoder(Decoder** decoder, int nal_unit_capacity) {
  // Only this allocation reports failure through the return value, which start_decoder passes on
  // as a nonzero code.
  Decoder* d = (Decoder*)calloc(1, sizeof(Decoder));
  if (!d) {
    print_error("alloc_decoder: p_Dec\n");
    return -1;
  }
  *decoder = d;
  alloc_video_params_dec(&d->p_Vid, nal_unit_capacity);
  d->p_Inp = (InputParams*)alloc_zeroed(1, sizeof(InputParams), "alloc_params: p_Inp");
  // Both structures point to the same parameters; the decoder owns them, and stop_decoder frees
  // them through p_Dec.
  d->p_Vid->p_Inp = d->p_Inp;
  return 0;
}

void alloc_video_params_dec(VideoParams** p_Vid_out, int nal_unit_capacity) {
  VideoParams* p_Vid =
      (VideoParams*)alloc_zeroed(1, sizeof(VideoParams), "alloc_video_params: p_Vid");
  *p_Vid_out = p_Vid;
  p_Vid->old_slice =
      (OldSlice*)alloc_zeroed(1, sizeof(OldSlice), "alloc_video_params: p_Vid->old_slice");
  p_Vid->snr = (SnrRecord*)alloc_zeroed(NUM_LAYERS * MAX_NUM_VIEWS, sizeof(SnrRecord),
                                        "alloc_video_params: p_Vid->snr");

  p_Vid->p_Dpb_legacy = (DecodedPictureBuffer*)alloc_zeroed(
      NUM_LAYERS, sizeof(DecodedPictureBuffer), "alloc_video_params: p_Vid->p_Dpb_legacy");
  for (int l = 0; l < NUM_LAYERS; ++l) {
    // The layer buffers are elements of one array, so p_Dpb_legacy alone is freed and layer_dpb
    // only points into it.
    p_Vid->layer_dpb[l] = &p_Vid->p_Dpb_legacy[l];
    p_Vid->layer_dpb[l]->p_Vid = p_Vid;
    p_Vid->layer_dpb[l]->layer_id = l;
    p_Vid->layer_dpb[l]->initialised = 0;
    p_Vid->buffer_sets[l].allocated = 0;
    p_Vid->buffer_sets[l].alloc_size = -1;
  }

  alloc_stored_slice_headers(p_Vid);

  p_Vid->seiToneMapping = (ToneMapping*)alloc_zeroed(
      1, sizeof(ToneMapping), "alloc_video_params: (*p_Vid)->seiToneMapping");

  p_Vid->ppSliceList = (Slice**)alloc_zeroed(INITIAL_SLICE_LIST_SIZE, sizeof(Slice*),
                                             "alloc_video_params: p_Vid->ppSliceList");
  p_Vid->slice_list_capacity = INITIAL_SLICE_LIST_SIZE;
  p_Vid->pending_slice = nullptr;

  p_Vid->nal_unit = AllocNALU(nal_unit_capacity);
  for (int l = 0; l < NUM_LAYERS; ++l) p_Vid->output_lists[l] = new_output_node();
  // This is a second pointer to a list head, so code that changes the head must update
  // output_lists as well.
  p_Vid->current_output_list = p_Vid->output_lists[TEXTURE_LAYER];
  p_Vid->pending_pps = AllocPPS();

  for (int v = 0; v < MAX_NUM_VIEWS; ++v) {
    p_Vid->depth_representation_type[v] = 1;
    p_Vid->view_nonlinear_depth_num[v] = 0;
    p_Vid->view_nonlinear_depth_coeffs[v] =
        (byte*)alloc_zeroed(256, 1, "alloc_video_params: p_Vid->view_nonlinear_depth_coeffs");
  }
  // Zeroed memory would read as descriptor 0, hence the explicit -1.
  p_Vid->rtp_file = -1;
}

void init_video_params_dec(VideoParams* p_Vid) {
  for (int l = 0; l < NUM_LAYERS; ++l) {
    p_Vid->buffer_sets[l].alloc_size = -1;
    p_Vid->buffer_sets[l].allocated = 0;
  }
  for (int i = 0; i < 3; ++i) p_Vid->ref_frame_planes[i] = nullptr;
  p_Vid->recovery_point_poc = INT_MAX;
  // Reads the parameters, so p_Inp must be set and filled before this call.
  p_Vid->ref_offset = p_Vid->p_Inp->RefOffset;
  p_Vid->frame_number = 0;
  p_Vid->non_ref_b_count = 0;
  p_Vid->total_picture_count = 0;
  p_Vid->current_slice_type = I_SLICE;
  p_Vid->snr[TEXTURE_LAYER * MAX_NUM_VIEWS].picture_count = 0;
  p_Vid->snr[DEPTH_LAYER * MAX_NUM_VIEWS].picture_count = 0;
  p_Vid->dec_picture = nullptr;
  p_Vid->access_unit_started = 0;
  p_Vid->nal_units_in_access_unit = 0;
  reset_tone_mapping(p_Vid);
  p_Vid->alloc_width_mbs_minus1 = 0;
  p_Vid->alloc_dpb_size = 0;
  p_Vid->luma_pad_x = 32;
  p_Vid->luma_pad_y = 12;
  p_Vid->chroma_pad_x = 16;
  p_Vid->chroma_pad_y = 8;
  p_Vid->deblock_enable_mask = 3;
  p_Vid->rtp_previous_sequence_number = -1;
  p_Vid->last_decoded_frame_num = -1;
  p_Vid->primary_refs_intact = 1;
  p_Vid->redundant_ref_intact = 1;
}

void free_video_params_dec(VideoParams* p_Vid) {
  if (!p_Vid) return;
  free_annex_b_reader(p_Vid);
  free(p_Vid->seiToneMapping);
  free(p_Vid->bitsfile);
  p_Vid->bitsfile = nullptr;
  // The buffers are emptied before their array p_Dpb_legacy is freed below. stop_decoder has
  // already run free_dpb_dec and release_concealment_state, so both have to cope with a second
  // call.
  for (int l = 0; l < NUM_LAYERS; ++l) free_dpb_dec(p_Vid->layer_dpb[l]);
  release_concealment_state(p_Vid);
  free(p_Vid->p_Dpb_legacy);
  p_Vid->layer_dpb[0] = p_Vid->layer_dpb[1] = nullptr;
  free(p_Vid->snr);
  free(p_Vid->old_slice);
  free_slice_dec(p_Vid->pending_slice);
  // Covers the whole capacity, so slices left in slots that the last picture did not use are freed
  // too.
  for (int i = 0; i < p_Vid->slice_list_capacity; ++i) free_slice_dec(p_Vid->ppSliceList[i]);
  free(p_Vid->ppSliceList);
  free_stored_slice_headers(p_Vid);
  ReleaseNALU(p_Vid->nal_unit);
  for (int l = 0; l < NUM_LAYERS; ++l) free_output_list(p_Vid->output_lists[l]);
  if (p_Vid->pending_pps) ReleasePPS(p_Vid->pending_pps);
  p_Vid->pending_pps = nullptr;
  for (int v = 0; v < MAX_NUM_VIEWS; ++v) free(p_Vid->view_nonlinear_depth_coeffs[v]);
  free(p_Vid);
}

// ---------------------------------------------------------------- output lists

OutputPictureNode* get_free_output_node(OutputPictureNode* head) {
  OutputPictureNode* node = head;
  OutputPictureNode* last = nullptr;
  for (; node; node = node->next) {
    // The first free node is reused, so the list grows only when all its nodes are filled.
    if (node->state == 0) return node;
    last = node;
  }
  OutputPictureNode* fresh = new_output_node();
  if (last) last->next = fresh;
  return fresh;
}

OutputPictureNode* find_filled_output_node(VideoParams* p_Vid) {
  OutputPictureNode* head = p_Vid->current_output_list;
  if (!head) return nullptr;
  OutputPictureNode* prev = nullptr;
  OutputPictureNode* node = head;
  while (node && node->state == 0) {
    prev = node;
    node = node->next;
  }
  if (!node) return nullptr;  // nothing filled: the list stays as it is
  if (node != head) {
    // Move the nodes before it, in order, behind the last node.
    OutputPictureNode* last = node;
    while (last->next) last = last->next;
    // For A and B free, C filled and D behind it, prev is B and last is D: cutting after B and
    // linking D to A gives C, D, A, B.
    prev->next = nullptr;
    last->next = head;
    // The owning list must follow the new head; otherwise free_output_list would start at A and
    // miss C and D.
    for (int l = 0; l < NUM_LAYERS; ++l)
      if (p_Vid->output_lists[l] == head) p_Vid->output_lists[l] = node;
    p_Vid->current_output_list = node;
  }
  return node;
}

int write_output_picture_list(OutputPictureNode* head, int texture_fd, int depth_fd, int all) {
  // Output starts at the head, so find_filled_output_node has to have moved a filled node there
  // first.
  if (!head || head->state == 0) return 0;
  int count = 0;
  // With all set to 0 only the head is handled, so each call consumes one picture.
  for (OutputPictureNode* node = head; node; node = all ? node->next : nullptr) {
    if (node->state == 0) continue;
    const int fd = node->layer == DEPTH_LAYER ? depth_fd : texture_fd;
    // A negative descriptor drops the picture: it is not written or counted, but its node still
    // becomes free.
    if (fd >= 0) {
      write_output_node(node, fd);
      ++count;
    }
    node->state = 0;
  }
  return count;
}

// ---------------------------------------------------------------- run steps

int start_decoder(InputParams* p_Inp) {
  // No NAL unit is larger than the file: the NAL unit, reader and partition
  // buffers are sized for it, so a small stream stays cheap.
  int nal_unit_capacity = MAX_CODED_FRAME_SIZE;
  struct stat st;
  const bool regular = stat(p_Inp->InputFile, &st) == 0 && S_ISREG(st.st_mode);
  // The test keeps the padded size below MAX_CODED_FRAME_SIZE, which also keeps the cast to int in
  // range. Pipes and larger files use the maximum.
  if (regular && st.st_size < MAX_CODED_FRAME_SIZE - 2 * RBSP_PADDING)
    nal_unit_capacity = (int)st.st_size + 2 * RBSP_PADDING;
  const int ret = alloc_decoder(&p_Dec, nal_unit_capacity);
  if (ret) return ret | 0x8000;
  VideoParams* p_Vid = p_Dec->p_Vid;
  p_Vid->input_file_bytes = regular ? (int64_t)st.st_size : 0;
  // The decoder works on its own copy. It has to be filled before init_video_params_dec, which
  // reads RefOffset from it.
  memcpy(p_Dec->p_Inp, p_Inp, sizeof(InputParams));
  p_Vid->conceal_mode = p_Inp->ConcealMode;
  p_Vid->ref_poc_gap = p_Inp->RefPOCGap;
  p_Vid->poc_gap = p_Inp->POCGap;
  init_concealment_state(p_Vid);
  p_Vid->num_of_views = 1;

  // No reference file unless one is named and opens.
  for (int l = 0; l < NUM_LAYERS; ++l)
    for (int v = 0; v < MAX_NUM_VIEWS; ++v) p_Vid->ref_files[l][v] = -1;
  InputParams* in = p_Dec->p_Inp;
  // The first view's name of either layer decides: without one, names given for further views are
  // not opened.
  if (in->ref_file_names[TEXTURE_LAYER][0][0] || in->ref_file_names[DEPTH_LAYER][0][0]) {
    for (int v = 0; v < MAX_NUM_VIEWS; ++v)
      for (int l = 0; l < NUM_LAYERS; ++l)
        if (in->ref_file_names[l][v][0]) p_Vid->ref_files[l][v] = open(in->ref_file_names[l][v], O_RDONLY);
  }

  check_bitstream_file(in->InputFile);
  initBitsFile(p_Vid, in->FileFormat);
  // initBitsFile has to come first, as open_file is called through p_Vid->bitsfile.
  p_Vid->bitsfile->open_file(p_Vid, in->InputFile);

  init_old_slice(p_Vid->old_slice);
  init_video_params_dec(p_Vid);
  for (int l = 0; l < NUM_LAYERS; ++l)
    for (int v = 0; v < MAX_NUM_VIEWS; ++v) p_Vid->out_files[l][v] = -1;
  p_Vid->active_sps = nullptr;
  p_Vid->active_subset_sps = nullptr;
  init_parameter_set_tables(p_Vid);
  alloc_unpaired_field_buffer(p_Vid);
  clear_samples_changed_by_standin();
  return 0;
}

int decode_next_frame(DecodedPicList* holder) {
  VideoParams* p_Vid = p_Dec->p_Vid;
  find_filled_output_node(p_Vid);
  const int ret = decode_next_picture(p_Dec);
  // The head is read after decoding, so a list that changed meanwhile is the one handed out.
  holder->head = p_Vid->current_output_list;
  // 2 means go on and 1 ends the run normally; any other code gains bit 0x8000, so even a plain 0
  // is reported as a failure.
  if (ret == 2) return 0;
  if (ret == 1) return 1;
  return ret | 0x8000;
}

int drain_decoder(DecodedPicList* holder) {
  if (!p_Dec) return 0;
  VideoParams* p_Vid = p_Dec->p_Vid;
  find_filled_output_node(p_Vid);
  // Both layers are flushed before the list head is read, so pictures put out by the flush are in
  // the returned list.
  flush_dpb_frames(p_Vid->layer_dpb[TEXTURE_LAYER], -1);
  flush_dpb_frames(p_Vid->layer_dpb[DEPTH_LAYER], -1);
  if (p_Vid->annex_b_reader) rewind_annex_b_reader(p_Vid->annex_b_reader);
  p_Vid->pending_slice_valid = 0;
  p_Vid->nal_unit_held = 0;
  holder->head = p_Vid->current_output_list;
  return 0;
}

int stop_decoder() {
  if (!p_Dec) return 0;
  VideoParams* p_Vid = p_Dec->p_Vid;
  report_decoding(p_Vid);

  free_global_buffers_texture(p_Vid);
  free_global_buffers_depth(p_Vid);
  free_stored_slice_headers(p_Vid);

  // Closes the input while bitsfile exists; free_video_params_dec releases that object later.
  if (p_Vid->bitsfile) p_Vid->bitsfile->close_file(p_Vid);
  for (int l = 0; l < NUM_LAYERS; ++l)
    for (int v = 0; v < MAX_NUM_VIEWS; ++v) {
      // -1 marks a slot without a file, and resetting it here prevents a second close.
      if (p_Vid->out_files[l][v] != -1) close(p_Vid->out_files[l][v]);
      p_Vid->out_files[l][v] = -1;
      if (p_Vid->ref_files[l][v] != -1) close(p_Vid->ref_files[l][v]);
      p_Vid->ref_files[l][v] = -1;
    }
  if (p_Vid->camera_log) fclose(p_Vid->camera_log);
  p_Vid->camera_log = nullptr;

  free_dpb_dec(p_Vid->layer_dpb[TEXTURE_LAYER]);
  free_dpb_dec(p_Vid->layer_dpb[DEPTH_LAYER]);
  release_concealment_state(p_Vid);
  free_storable_picture_dec(p_Vid->picture_in_store);
  p_Vid->picture_in_store = nullptr;
  free_unpaired_field_buffer(p_Vid);
  release_current_pictures(p_Vid);
  free_slice_group_maps(p_Vid);
  free_parameter_set_tables(p_Vid);

  free(p_Dec->p_Inp);
  // The shared parameters are gone, so the second pointer to them is cleared before the rest is
  // freed.
  p_Vid->p_Inp = nullptr;
  free_video_params_dec(p_Vid);
  free(p_Dec);
  p_Dec = nullptr;
  // Last: pictures freed by the steps above give their planes to the pool.
  release_picture_pool();
  release_deblocking_records();
  return 0;
}

// ---------------------------------------------------------------- main loop

int zarpid_main(int argc, char** argv) {
  static InputParams params;
  init_decoder_params(&params, argc, argv);

  const int ret = start_decoder(&params);
  if (ret) {
    print_error("Open encoder failed: 0x%x!\n", ret);
    return -1;
  }
  PiLC_InitNoBuffer();

  DecodedPicList holder = {nullptr, &params};
  int status = 0;
  int frames = 0;
  int result;
  do {
    result = decode_next_frame(&holder);
    // 0 and 1 both stand for a completed step: the output node is consumed and counted, and only 0
    // continues the loop. Any other result is reported and ends it, since the loop condition asks
    // for 0.
    if (result == 0 || result == 1) {
      write_output_picture_list(holder.head, -1, -1, 0);
      ++frames;
    } else {
      print_error("Error in decoding process: 0x%x\n", result);
      status = -1;  // the run is closed normally but reports the failure
    }
  } while (result == 0 && (p_Dec->p_Inp->DecFrmNum == 0 || frames < p_Dec->p_Inp->DecFrmNum));

  drain_decoder(&holder);
  write_output_picture_list(holder.head, -1, -1, 1);
  // A stream of parameter sets and SEI messages only is valid but says so.
  if (status == 0 && p_Dec->p_Vid->total_picture_count == 0) printf("no picture decoded\n");
  // Clears p_Dec, so the picture count above has to be read before it.
  stop_decoder();
  // Asked only when decoding succeeded, so a decoding failure keeps its own exit status.
  if (status == 0 && samples_changed_by_standin()) {
    fprintf(stderr, "The pictures written are not the stream's: steps that are not built yet "
                    "changed their samples (see the notices above).\n");
    return EXIT_STANDIN_SAMPLES;
  }
  return status;
}
