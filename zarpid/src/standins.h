// Stand-ins for decoder steps that are not built yet.
//
// Each function below takes the place of the step named in its comment and
// does the least the start-up, the picture loop and the shut-down need. A
// stand-in that a stream reaches and that leaves the pictures other than the
// step would prints a notice once per run naming what is not done, and the
// run, its files written, ends with EXIT_STANDIN_SAMPLES. When
// the real step is built, its caller switches to it and the stand-in leaves
// this header and standins.cpp.
//
// Records in global.h that carry only what is used so far and grow with the
// steps that fill them: the BufferSet member disparity_tables (camera
// parameters).
#pragma once

#include <cstdint>

#include "global.h"

// Whether a stand-in that leaves the decoded samples other than the missing
// step would was reached since the flag was last cleared (at decoder start).
bool samples_changed_by_standin();
void clear_samples_changed_by_standin();

// Depth additions of init_global_buffers_depth: camera values and
// depth-to-disparity tables. Only the acquisition index of the active
// 3D-video SPS extension is taken.
int64_t standin_init_depth_tools(VideoParams* p_Vid, BufferSet* set);
void standin_free_depth_tools(BufferSet* set);

// The view-synthesis pictures of a buffer set (picture release of the
// reference picture buffer).
void standin_free_view_synthesis_pictures(BufferSet* set);

// ---------------------------------------------------------------- slice header and activation

// vsp_pictures of the slice's layer and view order index, built by
// build_view_synthesis_reference when vsp_built is 0 (view synthesis
// reference); here the layer's placeholder picture.
StorablePicture* standin_view_synthesis_reference(Slice* currSlice, int view_index);

// The four copy functions of slice-header prediction; nothing is copied yet.
void standin_copy_predicted_slice_header(Slice* currSlice, int source);
void standin_copy_predicted_ref_list_modification(Slice* currSlice, int source);
void standin_copy_predicted_pred_weight_table(Slice* currSlice, int source);
void standin_copy_predicted_dec_ref_pic_marking(Slice* currSlice, int source);

// Per-view camera values from the active depth parameter set or the SPS
// (camera parameters), and their copy into the stored frames of the order
// count latest_frame_poc (reference picture buffer).
void standin_compute_camera_values(VideoParams* p_Vid);
void standin_copy_camera_values_to_stored_frames(VideoParams* p_Vid);

// ---------------------------------------------------------------- pictures and slices


// ---------------------------------------------------------------- macroblock layer

// ---------------------------------------------------------------- macroblock prediction and reconstruction

// build_intra4x4_psip / build_intra16x16_psip (depth DC intra prediction):
// not reached until the depth tools set psip_available; report and predict nothing.
int standin_build_intra4x4_psip(Macroblock* currMB, int plane, int ioff, int joff);
int standin_build_intra16x16_psip(Macroblock* currMB, int plane);
// build_intra8x8_psip (depth DC intra prediction of 8x8 blocks): as the
// 4x4 and 16x16 forms.
int standin_build_intra8x8_psip(Macroblock* currMB, int plane, int ioff, int joff);

// ---------------------------------------------------------------- motion compensation and direct mode

// get_depth_disparity_candidate (3D-video macroblock tools): no candidate
// (*ref_idx -1, zero vector).
void standin_get_depth_disparity_candidate(Macroblock* currMB, int dx, int dy, int list,
                                           int base_view_id, int* ref_idx, Mv* mv,
                                           const NeighbourPosition* neighbours);

// ---------------------------------------------------------------- picture set-up, slices and completion

// link_other_layer_picture (texture-depth pairing): no picture is linked.
void standin_link_other_layer_picture(VideoParams* p_Vid, Slice* first_slice);
// build_depth_to_disparity_tables (camera parameters): nothing.
void standin_build_depth_to_disparity_tables(VideoParams* p_Vid);


// apply_joint_view_filter (joint view filter): nothing is filtered.
int standin_apply_joint_view_filter(VideoParams* p_Vid, StorablePicture** pictures);

// Picture output helper of the common library: apply_nonlinear_depth_lut
// (nonlinear depth tables) leaves the plane as it is.
void standin_apply_nonlinear_depth_lut(imgpel** destination, imgpel** source, int width,
                                       int height, int n, const byte* model, int direction);

// ---------------------------------------------------------------- macroblock parsing

// The 3D-video macroblock tools the parser calls: derive_depth_intra_skip_mode
// (used while no installer sets set_depth_intra_skip_mode) makes the
// macroblock DEPTH_INTRA_SKIP without residual; derive_p_skip_motion_alc and
// derive_p_skip_depth_based take the plain P skip motion; fill_mb_motion_list0
// and filter_depth_mvp_candidates change nothing; set_vsp_skip_motion leaves
// the motion cleared and cbp 0.
void standin_derive_depth_intra_skip_mode(Macroblock* currMB);
// test_ivmp_candidate_dec / _reduced_dec and copy_ivmp_motion_dec /
// _reduced_dec (3D-video macroblock tools), the slice members
// can_inherit_texture_motion and inherit_texture_motion: no texture motion
// is inherited (0) and nothing is copied.
int standin_test_ivmp_candidate_dec(Macroblock* currMB);
void standin_copy_ivmp_motion_dec(Macroblock* currMB);
void standin_derive_p_skip_motion_alc(Macroblock* currMB);
void standin_derive_p_skip_depth_based(Macroblock* currMB);
void standin_fill_mb_motion_list0(Macroblock* currMB);
void standin_set_vsp_skip_motion(Macroblock* currMB);
void standin_filter_depth_mvp_candidates(Macroblock* currMB, NeighbourPosition* block,
                                         MotionRecord** motion, int list, int ref);
