// The decoded picture buffer of a layer: its size, set-up and release, the
// storing of finished pictures (field pairing, direct output of
// non-reference pictures, bumping), output in picture order count order per
// view, frame/field conversions, frame_num gap filling, and the reference
// picture marking applied when a picture is stored (marking.cpp).
#pragma once

#include "global.h"
#include "ref_lists.h"
#include "ref_marking.h"

// The buffer records as the shared marking and list code reads them.
struct DecoderRefRecords {
  using Picture = StorablePicture;
  using FrameStore = ::FrameStore;
  using Buffer = DecodedPictureBuffer;
  static bool marked(const Picture* p) { return p->marked_reference != 0; }
  static void set_mark(Picture* p, bool on) { p->marked_reference = on ? 1 : 0; }
  static int& original_reference(FrameStore* fs) { return fs->was_reference; }
  static unsigned& used_count(Buffer* b) { return b->used_count; }
  static unsigned& short_term_count(Buffer* b) { return b->num_short_term_refs; }
  static unsigned& long_term_count(Buffer* b) { return b->num_long_term_refs; }
  // MaxLongTermFrameIdx of the picture's view (a view outside the active
  // subset SPS ends the run).
  static int& max_long_term_frame_idx(Buffer* b, const Picture* p);
  static FrameStore* first_field_store(Buffer* b) { return b->pending_field_store; }
  // A picture that is no reference keeps no field-macroblock map.
  static void release_reference_data(Picture* p) {
    free(p->motion.mb_field);
    p->motion.mb_field = nullptr;
  }
  static void note(MarkingNote note, int pic_num);
};
using Marking = RefMarking<DecoderRefRecords>;
using InitialRefLists = InitialLists<DecoderRefRecords>;

// ---------------------------------------------------------------- size, set-up, release

// Frames of the SPS's level (at least 1), or max_dec_frame_buffering of its
// VUI (at least 1). A max_dec_frame_buffering above the level's frames ends
// the run (500).
int compute_dpb_size_dec(const SeqParamSet* active_sps);
// The largest size over all valid SPS and subset SPS; 0 when none is valid.
int compute_max_dpb_size_all_sps(VideoParams* p_Vid);

void init_dpb_dec(VideoParams* p_Vid, DecodedPictureBuffer* p_Dpb);
void re_init_dpb(VideoParams* p_Vid, DecodedPictureBuffer* p_Dpb);
void free_dpb_dec(DecodedPictureBuffer* p_Dpb);

FrameStore* alloc_frame_store_dec();
void free_frame_store_dec(FrameStore* f);

// Heights are halved for a field.
StorablePicture* alloc_storable_picture_dec(VideoParams* p_Vid, int structure, int luma_width,
                                            int luma_height, int chroma_width, int chroma_height);
void free_storable_picture_dec(StorablePicture* p);
// A picture to be decoded: its planes and motion records may come uncleared
// from a released picture of the same size (every macroblock writes them).
StorablePicture* alloc_decoding_picture_dec(VideoParams* p_Vid, int structure, int luma_width,
                                            int luma_height, int chroma_width, int chroma_height);
// Frees the buffers kept for reuse (the decoder's shut-down: no run leaves
// blocks behind for the next).
void release_picture_pool();
// Pictures whose buffers the pool holds.
int pooled_picture_count();

// ---------------------------------------------------------------- storing and output

// Stores a finished picture; the buffer owns it from then on (or the output
// takes it when it is written at once).
void store_decoded_picture(DecodedPictureBuffer* p_Dpb, StorablePicture* p);
void put_picture_into_frame_store(VideoParams* p_Vid, FrameStore* fs, StorablePicture* p);

void rebuild_short_term_ref_list(DecodedPictureBuffer* p_Dpb, int view_id);
void rebuild_long_term_ref_list(DecodedPictureBuffer* p_Dpb, int view_id);

void remove_frame_store_dec(DecodedPictureBuffer* p_Dpb, int pos);
// view_id -1: any view. 1 when a frame store was removed.
int remove_unreferenced_frame(DecodedPictureBuffer* p_Dpb, int view_id);
// view_id -1: any view. 1 when a frame was written.
int output_smallest_poc_frame(DecodedPictureBuffer* p_Dpb, int view_id);
// Unmarks, removes and writes everything of the view (-1: all views).
// Nothing happens to a buffer that is not set up.
void flush_dpb_frames(DecodedPictureBuffer* p_Dpb, int view_id);

void split_frame_to_fields(VideoParams* p_Vid, FrameStore* fs);
void combine_field_planes(VideoParams* p_Vid, FrameStore* fs);
void combine_fields_to_frame(VideoParams* p_Vid, FrameStore* fs);
void copy_ref_lists_into_picture(VideoParams* p_Vid, StorablePicture* p);

// Stores non-existing frames for the frame_num values missing before the slice's.
void insert_gap_frames(VideoParams* p_Vid, Slice* currSlice);

// The frame store is no reference any more.
void clear_reference_marking(FrameStore* fs);

// Clears every link from a stored picture or the current picture to p.
void unlink_partner_picture(VideoParams* p_Vid, const StorablePicture* p);

// ---------------------------------------------------------------- reference marking

void handle_idr_marking(DecodedPictureBuffer* p_Dpb, StorablePicture* p);
void apply_sliding_window(DecodedPictureBuffer* p_Dpb, StorablePicture* p);
// Runs and frees the picture's command list.
void apply_adaptive_marking(DecodedPictureBuffer* p_Dpb, StorablePicture* p);

// The multiview rules apply: the VideoParams profile_idc, or that of the
// active subset SPS, is 118, 128, 138 or 139.
bool dpb_multiview(const VideoParams* p_Vid);

// View order index of a picture's view for the per-view tables; a view that
// the active subset SPS does not list ends the run (500).
int dpb_view_index(VideoParams* p_Vid, int view_id);
