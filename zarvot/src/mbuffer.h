// The reference picture buffer of a component: picture allocation, storage of
// frames and field pairs, reference marking (sliding window, IDR marking,
// memory_management_control_operation 1 to 6), output in POC order, the
// current view's reference lists, and the reference list initialisation of a
// slice.
#pragma once

#include "global.h"
#include "ref_lists.h"
#include "ref_marking.h"
#include "exit_codes.h"

struct Slice;

constexpr int MAX_LIST_SIZE = 33;  // entries of each listX of a slice

enum PictureStructure { FRAME = 0, TOP_FIELD = 1, BOTTOM_FIELD = 2 };

// Exit codes of the buffer.
constexpr int DPB_OUTPUT_ERROR = EXIT_OUTPUT_ORDER;
constexpr int DPB_STREAM_ERROR = EXIT_BITSTREAM;
constexpr int DPB_SIZE_ERROR = EXIT_DPB_TOO_SMALL;

// Luma padding of a stored picture: rows above and below, columns left and right.
constexpr int IMG_PAD_Y = 18;
constexpr int IMG_PAD_X = 32;

// Where pictures leaving the buffer go; fd is the reconstruction file of the
// picture's view (-1: none). The defaults are the reconstruction output's
// output_stored_frame, output_picture_directly and output_out_of_order_picture;
// tests install their own.
struct DpbOutputFunctions {
  void (*stored_frame)(VideoParams* p_Vid, FrameStore* fs, PictureFormat* output, int fd);
  void (*picture_directly)(VideoParams* p_Vid, StorablePicture* picture, PictureFormat* output,
                           int fd);
  void (*out_of_order_picture)(VideoParams* p_Vid, StorablePicture* picture, PictureFormat* output,
                               int fd);
};
extern DpbOutputFunctions dpb_output;

// --- Buffer set-up and release ---

// Frame stores of the buffer of the active sequence parameter set (level
// table, bitstream restriction, views). Stops with 500 or 1000.
int compute_dpb_size(VideoParams* p_Vid, const SeqParamSet* sps);
void init_dpb(VideoParams* p_Vid, DecodedPictureBuffer* p_Dpb);
void release_dpb(DecodedPictureBuffer* p_Dpb);

// --- Pictures and frame stores ---

StorablePicture* alloc_storable_picture(VideoParams* p_Vid, int structure, int size_x, int size_y,
                                        int size_x_cr, int size_y_cr);
void release_storable_picture(VideoParams* p_Vid, StorablePicture* picture);
// Drops what only a reference needs: the sub-sample planes but the full-sample
// ones and the motion arrays.
void free_reference_data(StorablePicture* picture);
FrameStore* alloc_frame_store();
void free_frame_store(VideoParams* p_Vid, FrameStore* fs);
// The field pictures of the frame store's frame (none with frame_mbs_only_flag).
void split_frame_into_fields(VideoParams* p_Vid, FrameStore* fs);
// The frame of a frame store holding both fields.
void combine_fields_into_frame(VideoParams* p_Vid, FrameStore* fs);
void insert_picture_into_frame_store(VideoParams* p_Vid, FrameStore* fs, StorablePicture* p);

// --- Storing and output ---

// Stores the reconstruction of the current view: a frame, or a field that
// starts or completes a field pair.
void put_picture_into_dpb(DecodedPictureBuffer* p_Dpb, StorablePicture* picture,
                          PictureFormat* output);
// The frame kept instead of a field pair takes the place of the first field
// stored while the fields were coded.
void replace_stored_field_with_frame(DecodedPictureBuffer* p_Dpb, StorablePicture* picture,
                                     PictureFormat* output);
// Writes the unwritten frame store with the smallest POC (all views).
void output_next_dpb_frame(DecodedPictureBuffer* p_Dpb, PictureFormat* output);
void remove_frame_store(DecodedPictureBuffer* p_Dpb, int pos);
// Writes every picture still held and empties the buffer.
void empty_dpb(DecodedPictureBuffer* p_Dpb, PictureFormat* output);

// --- Marking ---

// The buffer records as the shared marking and list code reads them.
struct EncoderRefRecords {
  using Picture = StorablePicture;
  using FrameStore = ::FrameStore;
  using Buffer = DecodedPictureBuffer;
  static bool marked(const Picture* p) { return p->used_for_reference != 0; }
  static void set_mark(Picture* p, bool on) { p->used_for_reference = on ? 1 : 0; }
  static int& original_reference(FrameStore* fs) { return fs->is_orig_reference; }
  static unsigned& used_count(Buffer* b) { return b->used_size; }
  static unsigned& short_term_count(Buffer* b) { return b->ref_frames_in_buffer; }
  static unsigned& long_term_count(Buffer* b) { return b->ltref_frames_in_buffer; }
  static int& max_long_term_frame_idx(Buffer* b, const Picture*) {
    return b->max_long_term_pic_idx;
  }
  static FrameStore* first_field_store(Buffer* b) { return b->last_picture; }
  static void release_reference_data(Picture* p) { free_reference_data(p); }
  static void note(MarkingNote note, int pic_num);
};
using Marking = RefMarking<EncoderRefRecords>;
using InitialRefLists = InitialLists<EncoderRefRecords>;

// --- Reference lists of the current view ---

void update_short_term_ref_list(DecodedPictureBuffer* p_Dpb);
void update_long_term_ref_list(DecodedPictureBuffer* p_Dpb);
void check_reference_frame_count(DecodedPictureBuffer* p_Dpb);
StorablePicture* lookup_short_term_picture(Slice* currSlice, DecodedPictureBuffer* p_Dpb,
                                           int pic_num);
StorablePicture* lookup_long_term_picture(Slice* currSlice, DecodedPictureBuffer* p_Dpb,
                                          int long_term_pic_num);

// --- Reference list initialisation of a slice ---

// FrameNumWrap, pic_num and long_term_pic_num of the slice's view.
void update_pic_nums(Slice* currSlice);
// The list builders of build_ref_lists: I and SI, P and SP, B slices.
void init_lists_i(Slice* currSlice);
void init_lists_p(Slice* currSlice);
void init_lists_b(Slice* currSlice);
// Fields of the frame stores in order, alternating parity from the current
// one; short-term or long-term references.
void list_fields_from_frame_stores(FrameStore** fs_list, int count, int structure,
                                   StorablePicture** list, int8_t* size, bool long_term);
// Lists 2 to 5 of an MBAFF frame from lists 0 and 1.
void build_mbaff_field_lists(Slice* currSlice);
// fs_listinterview0 and fs_listinterview1 of a non-base view's slice.
void fill_inter_view_lists(Slice* currSlice);
// Temporal direct scale factors of a B slice.
void compute_dist_scale_factors(Slice* currSlice);
