// Stand-ins for the parts of the encoder that are not built yet.
//
// Every function below is named after the code that will replace it, with
// the standin_ prefix, and keeps its arguments; each group names what it
// waits for. A stand-in does the least the set-up and release need: nothing,
// a null result, or freeing a record that its caller allocated. When a group is built for real, its
// declarations move to their own header and the bodies leave standins.cpp.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bitstream.h"
#include "cabac.h"
#include "cabac_writers.h"
#include "img_io.h"
#include "macroblock.h"
#include "nalucommon.h"
#include "parsetcommon.h"
#include "picture_format.h"
#include "zartypes.h"

// The quality measures and the run reports are built; their callers reach
// them through this header.
#include "img_dist.h"
#include "report.h"

struct VideoParams;
struct InputParams;
struct Picture;
struct DecodedPictureBuffer;
struct CodingOrderPlan;
struct CodingOrderFrame;
struct CodingStatistics;
struct AcquisitionInfo;
struct FramePlanes;
struct Slice;
struct BlockPartInfo;
struct Macroblock;
struct SliceDataPartition;
struct StorablePicture;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// Explicit sequence file: one record per picture block, a ring of
// frame_count records.
struct ExplicitFrame {
  int seq_number;
  int slice_type;
  int idr_picture;
  int reference;
};

struct ExplicitSeqInfo {
  int frame_count;
  ExplicitFrame* frames;
};

// Template luminance compensation (the template module): the pending flag
// and the reference and current template sums that luminance-compensated
// prediction reads and clears. Collecting the sums ends the run: the module
// is not built.
struct StandinPiLCState {
  int32_t pending;
  uint32_t ref_sum, cur_sum;
};
StandinPiLCState* standin_PiLC_state();
int standin_PiLC_IsPending();
void standin_PiLC_ClearPending();
void standin_PiLC_CollectTemplateSums(imgpel** ref_plane, int ref_y, int ref_x, imgpel** cur_plane,
                                      int cur_y, int cur_x, int height, int width, int thickness);

// ---------------------------------------------------------------------------
// Functions
// ---------------------------------------------------------------------------

// Options that would write a stream other than the one configured, or stop
// in mid-run, end the run with a message naming what is not built (slice
// groups, explicit sequence files and hierarchies, redundant
// pictures, nonlinear depth, depth-range based weights,
// the loss-aware decision, view
// synthesis, luminance compensation, inter-view motion prediction and PSIP
// of depth); with depth, the texture's output files opened by then are
// removed. The others, and the stand-ins every run reaches (conformance
// checks), print a notice once per run naming what is not done.
void standin_check_unbuilt_options(const InputParams* p_Inp);

// Template luminance compensation.
void standin_PiLC_Init();

// Explicit hierarchy and explicit sequence files.
void standin_init_gop_structure(VideoParams* p_Vid, InputParams* p_Inp);
void standin_parse_explicit_hierarchy(VideoParams* p_Vid, InputParams* p_Inp);
void standin_free_gop_structure(VideoParams* p_Vid);
void standin_open_explicit_sequence_file(VideoParams* p_Vid, InputParams* p_Inp);
void standin_close_explicit_sequence_file(VideoParams* p_Vid);
// Fills the record at (frame_index mod frame_count); the stand-in reads nothing.
void standin_ReadExplicitSeqFile(ExplicitSeqInfo* info, FILE* file, int frame_index);
void standin_apply_explicit_frame(ExplicitFrame* frame, InputParams* p_Inp, CodingOrderFrame* cof,
                                  int slice_count);

// Multi-pass picture decision; the stand-in codes pass 0 only.
void standin_run_rd_picture_passes(VideoParams* p_Vid, InputParams* p_Inp);

// Nonlinear depth representation: maps a plane through the table of n
// points with deltas D (forward or backward).
void standin_apply_nonlinear_depth_lut(imgpel** out, imgpel** in, int width, int height, int n,
                                       const int8_t* D, int forward);

// Input pre-processing and random intra refresh. The stand-in
// standin_preprocess_input_frame copies input_source into coding_source.
void standin_preprocess_input_frame(VideoParams* p_Vid, InputParams* p_Inp);
void standin_advance_random_intra_window(VideoParams* p_Vid);
void standin_RandomIntraInit(VideoParams* p_Vid, int width_in_mbs, int height_in_mbs, int window);
void standin_free_random_intra(VideoParams* p_Vid);
int standin_init_input_preprocessing(VideoParams* p_Vid, InputParams* p_Inp);
void standin_free_input_preprocessing(VideoParams* p_Vid);

// Weighted prediction.
void standin_wpxInitWPXObject(VideoParams* p_Vid);
void standin_release_wpx_object(VideoParams* p_Vid);
void standin_reset_wpx_object(VideoParams* p_Vid, InputParams* p_Inp);
void standin_select_wp_estimators(VideoParams* p_Vid, InputParams* p_Inp, int force);
void standin_clear_explicit_wp_tables(VideoParams* p_Vid, InputParams* p_Inp);

// Nonlinear depth representation: the 256-entry mapping table of n points
// with deltas D (the stand-in gives the identity, as standin_apply_nonlinear_depth_lut
// does).
void standin_build_nonlinear_depth_lut(byte* table, int n, const int8_t* D, int forward);

// Joint view filtering of the reconstructed depth maps of an access unit
// (pictures by view index).
int standin_apply_in_loop_joint_view_filter(VideoParams* p_Vid, StorablePicture** pictures);

// The macroblock engine's set-up and release calls of the loss-aware
// decision, inter-view motion
// prediction and the loss simulation are stand-ins too; they are declared in
// macroblock.h, residual.h and mode_decision.h and defined in standins.cpp.

// ---------------------------------------------------------------------------
// Called or installed by the slice layer
// ---------------------------------------------------------------------------

// Weighted prediction estimation: the stand-ins keep the default weights.
void standin_wp_estimator_p(Slice* slice, int select);
void standin_wp_estimator_b(Slice* slice);

// Reference list modification (with several views the configuration check
// gives the notice).
void standin_reorder_lists_for_wp(Slice* slice);
void standin_init_view_list_modification(Slice* slice);

// Explicit reference marking plans. The one of multiview anchor pictures
// prints a notice once when it would unmark a picture: the sliding window
// marks the pictures instead.
void standin_mark_first_as_long_term(VideoParams* p_Vid, int long_term_idx);
void standin_poc_based_ref_management(DecodedPictureBuffer* p_Dpb, unsigned frame_num);
void standin_poc_based_ref_management_field_pic(DecodedPictureBuffer* p_Dpb, unsigned curr_pic_num);
void standin_mvc_anchor_based_ref_management_frame_pic(DecodedPictureBuffer* p_Dpb, Slice* slice,
                                                       unsigned frame_num);
void standin_level_based_ref_management(VideoParams* p_Vid, unsigned frame_num);
void standin_level_limit_ref_management(DecodedPictureBuffer* p_Dpb, unsigned frame_num);

struct ModeDecisionParams;
// Steps of the mode decision whose code is not built: random intra refresh
// (never, with a notice) and the loss-aware decision of RDOptimization 3.
// The refusing ones end the run.
int standin_is_random_intra_mb(Macroblock* mb);
void standin_choose_mb_mode_rd_loss_aware(Macroblock* mb);

// Depth PSIP prediction: the two-level prediction that replaces DC in the
// intra predictors of PSIP slices. Each stand-in ends the run.
void standin_predict_psip_4x4(imgpel** prediction, Macroblock* mb, int block_x, int block_y);
void standin_predict_psip_8x8(imgpel** prediction, Macroblock* mb);
void standin_predict_psip_16x16(imgpel** prediction, Macroblock* mb);

// ---------------------------------------------------------------------------
// Called by the slice coding loop
// ---------------------------------------------------------------------------

// Weighted prediction: the motion-compensated offsets of a reference slice
// (WPIterMC). The stand-in does nothing.
void standin_collect_mc_wp_statistics(Slice* slice);
