// The encoder's two key tables (texture and depth) and the static parameter
// images their rows point into.
#pragma once

#include "../../zarcore/src/configfile.h"
#include "params.h"

constexpr int TEXTURE_KEY_COUNT = 456;
constexpr int DEPTH_KEY_COUNT = 459;

// Largest search range whose search window (4 x range quarter samples either
// way) still fits a 16-bit vector component.
constexpr int MAX_SEARCH_RANGE = 8191;

// Static parameter images: the texture table's rows point into the first, the
// depth table's into the second.
extern InputParams texture_param_image;
extern InputParams depth_param_image;

// The key tables in their row order, each ended by a row with a null name.
extern ConfigMapEntry texture_key_map[TEXTURE_KEY_COUNT + 1];
extern ConfigMapEntry depth_key_map[DEPTH_KEY_COUNT + 1];

// Table and image of a configuration pass (0 texture, 1 depth).
ConfigMapEntry* key_map_of_pass(int pass);
InputParams* param_image_of_pass(int pass);
// Note for a key that a pass's table lacks: names the other pass's switches
// when the other table has it.
UnknownKeyNote unknown_key_note_of_pass(int pass);

// Range test of a pass: CheckConfigRanges on its table with the QP offset,
// then the limits that no single row expresses: sample bit depths above 8
// (code 500) and a depth VSDWeight and SSEWeight that are both 0 (code 400).
void check_key_ranges(int pass, const int* qp_offset);
