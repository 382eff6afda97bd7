// Reference picture lists of a slice: picture numbers, the initial lists 0
// and 1 with their inter-view references, the MBAFF field lists 2 to 5, and
// the list modification commands (list_reorder.cpp).
#pragma once

#include "global.h"

// ---------------------------------------------------------------- views

// Position of view_id in the view list of the active subset SPS, searched
// from the last entry down; -1 when absent, 0 without an active subset SPS.
int get_view_order_index(VideoParams* p_Vid, int view_id);
// num_anchor_refs_lX (anchor != 0) or num_non_anchor_refs_lX of the view in
// the active subset SPS; 0 without one or when the view is absent.
int get_num_inter_view_refs(VideoParams* p_Vid, int view_id, int anchor, int list);

// ---------------------------------------------------------------- picture numbers

// FrameNumWrap, PicNum and LongTermPicNum of the references in fs_ref and
// fs_ltref of the slice's buffer, for the slice's frame_num and structure.
void compute_pic_nums(Slice* currSlice);

// ---------------------------------------------------------------- initial lists

// Slice member build_ref_lists, by slice type and by whether view_id is 0.
void init_ref_lists_i_slice(Slice* currSlice);
void init_ref_lists_i_slice_nonbase(Slice* currSlice);
void init_ref_lists_p_slice(Slice* currSlice);
void init_ref_lists_p_slice_nonbase(Slice* currSlice);
void init_ref_lists_b_slice(Slice* currSlice);
void init_ref_lists_b_slice_nonbase(Slice* currSlice);
// Builder for any slice type, used by concealment.
void init_lists_dec(Slice* currSlice);

// Records in out (storing order) the frame stores that hold an inter-view
// reference of list list_index for a picture of view_id with order count
// poc; *count receives their number. anchor: the picture is an anchor picture.
void append_inter_view_references(DecodedPictureBuffer* p_Dpb, int structure, int list_index,
                                  FrameStore** out, int* count, int poc, int view_id, int anchor);

// Lists 2 to 5 (top/bottom field lists of lists 0 and 1) of a frame slice.
void build_mbaff_field_ref_lists(VideoParams* p_Vid, Slice* currSlice);

// Releases fs_listinterview0 and fs_listinterview1 of the slice.
void free_inter_view_lists(Slice* currSlice);

// ---------------------------------------------------------------- modification

// The slice's command arrays: list 0 for P, SP and B slices, list 1 for B
// slices (by current_slice_type), each num_ref_idx_active + 1 entries, the
// view-index arrays the same but at least 3.
void alloc_ref_pic_list_reordering_buffer_dec(Slice* currSlice);
void free_ref_pic_list_reordering_buffer_dec(Slice* currSlice);

// Base commands (codes 0 to 2) of one list.
void apply_ref_list_reordering(Slice* currSlice, int list);
// MVC / 3D-video commands of both lists, the end check of the last active
// entries, and the release of the command arrays.
void modify_and_check_ref_lists_mvc(Slice* currSlice, int current_poc);
// MVC / 3D-video commands (codes 0 to 6) of one list; anchor_refs and
// non_anchor_refs are the subset SPS tables of that list.
void apply_ref_list_modification_mvc(Slice* currSlice, int list, int** anchor_refs,
                                     int** non_anchor_refs, int view_id, int anchor_pic_flag,
                                     int poc, int list_index);
// The end check of one list: its entry num_ref_idx_active - 1 must not be
// the placeholder; listXsize becomes num_ref_idx_active.
void check_last_ref_list_entry(Slice* currSlice, int list);

// Short-term picture with that pic_num (of view_id for a frame slice, -1:
// any); the layer's placeholder when there is none.
StorablePicture* find_short_term_picture(DecodedPictureBuffer* p_Dpb, int pic_num, int view_id);
// Long-term picture with that long_term_pic_num, or null.
StorablePicture* find_long_term_picture(DecodedPictureBuffer* p_Dpb, int long_term_pic_num);
// Inter-view candidate of the list (fs_listinterview0/1) of the target view
// and POC, or null.
StorablePicture* find_inter_view_picture(VideoParams* p_Vid, Slice* currSlice, int view_id, int poc,
                                         int list_index);

// Insert the picture at *ref_idx of the list, advance *ref_idx, and remove
// the later duplicate (view_id -1: any view).
void move_short_term_to_index(Slice* currSlice, int list, int num_ref_idx_active, int pic_num,
                              int* ref_idx, int view_id);
void move_long_term_to_index(Slice* currSlice, int list, int num_ref_idx_active,
                             int long_term_pic_num, int* ref_idx, int view_id);
