// Motion-vector prediction shared by the encoder and the decoder.
//
// The predictor does not read either program's macroblock, slice or picture
// records. Each program fills three small neutral records from its own ones:
//   MvpSlice         once per slice (and its DepthDisparitySource per picture),
//   MvpMacroblock    per macroblock, before install_mv_predictor,
//   MvpNeighbour[3]  per call: the neighbours A, B and C of the block, C already
//                    replaced by the above-left neighbour D when C is unavailable.
// The motion records are the picture's shared MotionRecord rows.
#pragma once

#include "zartypes.h"

struct MvpMacroblock;

// One neighbouring block as the predictor sees it.
struct MvpNeighbour {
  int available;  // 0: takes no part (outside the picture or slice, or filtered out)
  int mb_field;   // the neighbour's macroblock is a field macroblock (read in MBAFF frames only)
  int pos_x;      // position of the block in the picture's MotionRecord rows (4x4-block units)
  int pos_y;
};

// What the predictor needs to know of reference `ref` of list `list`.
struct MvpReference {
  int view_id;
  int is_synthesized;  // a view-synthesis reference
};

// Looks up reference `ref` of list `list` (0 or 1) of the slice; false when there
// is none, which counts as a reference of the slice's own view.
typedef bool (*MvpReferenceLookup)(const void* owner, int list, int ref, MvpReference* out);

// The co-located depth of the picture being coded and its depth-to-disparity
// tables. A missing depth picture or table gives the zero disparity.
struct DepthDisparitySource {
  const imgpel* const*
      depth_rows;   // luma rows of the partner depth picture; null when it is missing
  int depth_width;  // its luma size in samples
  int depth_height;
  const int32_t* table[2];  // quarter-sample disparities by depth value, per list; null when none
  int table_size;           // entries in each table
};

// Per-slice information.
struct MvpSlice {
  int is_depth;                         // a depth slice
  int depth_based_mvp_flag;             // depth-based motion-vector prediction of the slice header
  int view_id;                          // view of the slice
  MvpReferenceLookup reference_lookup;  // null: every reference is of this view, none synthesised
  const void* reference_owner;          // handed to reference_lookup (the program's slice)
  const DepthDisparitySource* depth;    // null when the picture has none
};

typedef void (*MvPredictorFn)(const MvpMacroblock* mb, const MvpNeighbour* nb, Mv* pred, int ref,
                              const MotionRecord* const* motion, int list, int bx, int by, int w,
                              int h, int depth_based);
typedef void (*DepthDisparityFn)(const MvpMacroblock* mb, Mv* out, int bx, int by, int w, int h,
                                 const int32_t* table);

// Per-macroblock information and the function members install_mv_predictor sets.
struct MvpMacroblock {
  const MvpSlice* slice;
  int luma_x;  // luma sample position of the macroblock in the picture
  int luma_y;
  int mb_field_flag;  // field macroblock of an MBAFF pair
  MvPredictorFn mv_predictor;
  DepthDisparityFn depth_disparity_corners_hook;  // null: none
  DepthDisparityFn depth_disparity_mean_hook;     // null: none
};

// MBAFF: mv_predictor := predict_mv_mbaff, the hooks are left as they are.
// Otherwise mv_predictor := predict_mv and, for a texture slice with
// depth_based_mvp_flag, the two hooks := the depth_disparity_ functions, else none.
void install_mv_predictor(MvpMacroblock* mb, int mbaff);

// Predicted vector of the block at (bx, by) (luma samples inside the macroblock)
// of size w x h, for reference index `ref` of list `list`. With depth_based set
// and an inter-view reference, a neighbour without that reference contributes
// the disparity of the corner-depth hook (with no hook installed the plain median
// rule applies). A view-synthesis reference gives (0, 0).
void predict_mv(const MvpMacroblock* mb, const MvpNeighbour* nb, Mv* pred, int ref,
                const MotionRecord* const* motion, int list, int bx, int by, int w, int h,
                int depth_based);
// The MBAFF form: neighbours' references and vertical components are converted
// between field and frame macroblocks; depth_based is not used.
void predict_mv_mbaff(const MvpMacroblock* mb, const MvpNeighbour* nb, Mv* pred, int ref,
                      const MotionRecord* const* motion, int list, int bx, int by, int w, int h,
                      int depth_based);

// Disparity (table[d], 0) of the block's co-located half-resolution depth area,
// d being the largest of its four corner samples.
void depth_disparity_from_corners(const MvpMacroblock* mb, Mv* out, int bx, int by, int w, int h,
                                  const int32_t* table);
// Disparity (table[m], 0), m being the rounded mean of the co-located depth
// area; (0, 0) when the samples' mean absolute deviation from m exceeds 12.
void depth_disparity_from_mean(const MvpMacroblock* mb, Mv* out, int bx, int by, int w, int h,
                               const int32_t* table);
