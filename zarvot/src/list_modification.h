// Reference list modification of the encoder: POC-ordered commands for the
// single-view lists, applying commands to the slice's own lists, and
// describing an existing list order as commands.
#pragma once

#include "slice.h"

// Installs the POC-based command generator and clears both list flags.
void set_poc_list_reordering(Slice* slice);

// Commands that order list list_index of n active entries by POC distance
// (nearest past first in list 0, nearest future first in list 1); the
// list's size becomes the number of commands.
void reorder_lists_by_poc(Slice* slice, StorablePicture** list, int n, int list_index);
// The same over the reference fields of a field slice.
void reorder_lists_by_poc_field(Slice* slice, StorablePicture** list, int n, int list_index);

// ReferenceReorder for P slices of a single view.
void reorder_p_list(Slice* slice);

// Applies the commands of list list_index to the slice's list.
void modify_ref_pic_list(Slice* slice, int list_index);

// Commands that reproduce the present order of list list_index, when the
// list carries none yet.
void encode_current_list_order(Slice* slice, int* remapping_idc, int* abs_diff_pic_num_minus1,
                               int list_index);
