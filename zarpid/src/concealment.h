// Concealment of whole lost pictures (ConcealMode 1 and 2): frames missing
// in a frame_num gap of a stream that allows no gaps, and non-reference
// pictures missing between the order counts of the stored pictures. A lost
// picture is a copy of a decoded picture (ConcealMode 1) or is predicted
// from the concealment list with the motion of the co-located blocks of that
// picture (ConcealMode 2). Concealed reference frames enter the reference
// picture buffer; concealed non-reference pictures wait in their layer's
// pending list and are written between the pictures whose order counts they
// fill.
#pragma once

#include "global.h"

// A concealed non-reference picture waiting for its place in the output.
struct ConcealedPicture {
  StorablePicture* picture;
  int poc;
  ConcealedPicture* next;
};

// The concealment state of a run (VideoParams member concealment).
struct ConcealmentState {
  // Per layer: order count of the last concealed non-reference picture, the
  // order counts of the pictures the buffer took since the layer's last IDR
  // picture (stored or written at once), ascending, and the concealed
  // pictures not yet written, first in first out.
  int last_concealed_poc[NUM_LAYERS];
  int pocs_in_dpb[NUM_LAYERS][MAX_DPB_SIZE];
  int poc_count[NUM_LAYERS];
  ConcealedPicture* pending_concealed[NUM_LAYERS];
  // frame_num + 1 of the picture concealed from (the current frame_num of a
  // frame_num gap): the list builder's frame_num wrapping.
  int conceal_frame_num;
  // 0: vectors used as they are (frame_num gaps); 1: halved (non-reference pictures).
  int conceal_slice_type;
  // Lists 0 and 1 of the picture being concealed; entries past the sizes are null.
  StorablePicture* list[2][MAX_LIST_SIZE];
  int list_size[2];
  // The frame store the output copies its first frame after order count 0 into.
  FrameStore* store;
  int interpolation_scratch[(4 + 5) * (4 + 5)];
  bool no_reference_shown;
  bool frame_copy_shown;
};

// Created at the decoder's start, released with everything it holds at its stop.
void init_concealment_state(VideoParams* p_Vid);
void release_concealment_state(VideoParams* p_Vid);

// Conceals the frames whose frame_num values are missing before the slice's
// and stores them in the buffer (a gap that wraps past MaxFrameNum,
// conceal_wrapped_gap: frame_num 0 up, each an IDR picture).
void conceal_frame_num_gap(DecodedPictureBuffer* p_Dpb, Slice* currSlice);

// Fills p from the picture ref by conceal_mode: 1 a copy of its planes, 2 a
// prediction of each 4x4 block with the motion of ref's co-located block
// (list 0, halved toward zero when conceal_slice_type is 1) from the
// concealment list. 4:2:2 and 4:4:4 pictures are copied.
void conceal_lost_frame(StorablePicture* ref, StorablePicture* p, VideoParams* p_Vid);

// The concealment lists from the first `considered` frame stores of the
// buffer, short-term reference frames of view_id: P_SLICE list 0 by
// picture number (frame_num wrapped at conceal_frame_num), descending;
// B_SLICE lists 0 and 1 by order count around last_concealed_poc of the
// buffer's layer. Sizes at most num_ref_frames of the active SPS.
void build_concealment_ref_lists(DecodedPictureBuffer* p_Dpb, int slice_type, int considered,
                                 int view_id);

// The 4x4 luma block at luma sample (x, y) of p predicted from ref with the
// vector mv (quarter samples), and for 4:2:0 its 2x2 chroma blocks.
void predict_concealed_block(VideoParams* p_Vid, StorablePicture* ref, Mv mv, int x, int y,
                             StorablePicture* p);

// Plain copies of a luma plane and, when both are given, two chroma planes.
void copy_concealment_planes(imgpel** luma, imgpel** const chroma[2], imgpel** dst_luma,
                             imgpel** dst_chroma[2], int width, int height, int chroma_width,
                             int chroma_height);

// Scans the recorded order counts of the buffer's layer, sorted, for steps
// above POCGap, leaving out the last `left_out_steps` steps (those a picture
// still to come may fill), and conceals one non-reference picture per new
// step into the pending list.
void conceal_non_ref_pictures(DecodedPictureBuffer* p_Dpb, int left_out_steps);
// In a full buffer: the list keeps its largest size + 1 order counts.
void shift_concealment_poc_list(DecodedPictureBuffer* p_Dpb, StorablePicture* p);
// Records the order count of a picture the buffer takes, before it is
// stored or written at once; clears the record (at an IDR picture).
void record_concealment_poc(DecodedPictureBuffer* p_Dpb, StorablePicture* p);
void clear_concealment_poc_list(DecodedPictureBuffer* p_Dpb);
// At an IDR picture: the last concealed order count is 0 again and the
// concealed pictures that missed their place are dropped.
void clear_concealment_missing_poc(DecodedPictureBuffer* p_Dpb);

// Copies the frame of frame store pos into the concealment frame store (as
// ConcealMode 1).
void conceal_frame_from_dpb_entry(DecodedPictureBuffer* p_Dpb, int pos);
// Before the frame of order count poc is written: when poc is positive and
// more than POCGap past the last written order count, the first pending
// concealed picture of the layer is written and released if its order
// count lies between the two; pending pictures at or below the last
// written order count are released unwritten.
void output_pending_concealed_frame(DecodedPictureBuffer* p_Dpb, int poc, int descriptor);

// The concealment frame store: made when a buffer is set up with
// concealment on, released with it.
void alloc_concealment_store(VideoParams* p_Vid);
void free_concealment_store(VideoParams* p_Vid);
