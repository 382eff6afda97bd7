// Slice header reading into the decoder Slice: the start of the header (up
// to colour_plane_id), the remainder in the full or the predicted form with
// the 3D-video elements, the three forms of the reference list modification,
// the prediction weight table and the reference picture marking.
//
// Every value is checked before it is used; a value out of range ends the run
// (500) with a message that names the element.
#pragma once

#include "global.h"

// Limits of the header values that the syntax leaves open.
constexpr int MAX_MARKING_COMMANDS = 256;  // operations of one dec_ref_pic_marking
constexpr int MAX_WEIGHT_DENOM = 7;

// Both return the decoder's running bit count after the last element read.
int read_slice_header_start(Slice* currSlice);
int read_slice_header_remainder(Slice* currSlice);

void read_ref_pic_list_reordering(Slice* currSlice);
void read_ref_pic_list_mvc_modification(Slice* currSlice);
void read_ref_pic_list_3dv_modification(Slice* currSlice);
void read_pred_weight_table(Slice* currSlice);
void read_dec_ref_pic_marking(VideoParams* p_Vid, Bitstream* currStream, Slice* pSlice);

// View order index of the slice's view: the view_id of the 3D-video header
// extension when the slice has one, else that of the MVC extension last read.
int slice_view_order_index(const Slice* currSlice);
