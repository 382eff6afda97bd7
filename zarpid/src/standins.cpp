/*
 * Supplies minimal substitutes for depth and multi-view decoding tools, so that parsing,
 * prediction and output can carry on when a stream uses them. A substitute does nothing, hands
 * back a neutral result such as a placeholder picture or 0, or falls back to the plain P skip
 * derivation. Those that report go through notice_samples_once, which raises one flag for the
 * whole file and prints its text once. That flag can be read and cleared from outside, but the
 * marks of printed texts stay set, so a text appears at most once per process.
 */
#include "standins.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "activation.h"
#include "decoder.h"
#include "fatal.h"
#include "fmo.h"
#include "image.h"
#include "list_init.h"
#include "mb_read.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "output.h"
#include "parset.h"
#include "poc.h"
#include "slice_dispatch.h"

namespace {

// One notice per missing step and run, on standard output like the warnings.
void notice_once(bool* shown, const char* text) {
  if (*shown) return;
  *shown = true;
  printf("%s\n", text);
}

// Set once a stand-in has left the decoded samples other than the missing
// step would; the run then ends with EXIT_STANDIN_SAMPLES.
bool samples_changed = false;

// The notice of a stand-in that changes the decoded samples.
void notice_samples_once(bool* shown, const char* text) {
  // Set on every call, outside the once test: after the flag has been cleared, a notice that was
  // already printed still marks the samples as changed.
  samples_changed = true;
  notice_once(shown, text);
}

// The notices of the steps that several stand-ins share.
bool header_prediction_shown = false, depth_mvp_shown = false, vsp_shown = false,
     psip_shown = false;
void notice_psip() {
  notice_samples_once(&psip_shown, "depth DC intra prediction (PSIP) is not decoded yet");
}
void notice_header_prediction() {
  notice_samples_once(&header_prediction_shown, "slice header prediction is not decoded yet: the "
                                                "predicted values are not copied");
}
void notice_depth_mvp() {
  notice_samples_once(&depth_mvp_shown, "depth-based motion vector prediction is not decoded "
                                        "yet: the plain prediction is used");
}
void notice_vsp() {
  notice_samples_once(&vsp_shown, "view synthesis prediction is not decoded yet: no synthesized "
                                  "reference is built");
}

}  // namespace

bool samples_changed_by_standin() { return samples_changed; }
void clear_samples_changed_by_standin() { samples_changed = false; }

// Without an active 3D-video extension the acquisition index becomes 0, so no value from an
// earlier sequence lingers. The tables are marked not ready because nothing here fills them.
int64_t standin_init_depth_tools(VideoParams* p_Vid, BufferSet* set) {
  const Sps3dvExtension* ext = p_Vid->active_sps_3dv_ext;
  p_Vid->acquisition_idc = ext ? ext->acquisition_idc : 0;
  set->disparity_tables_ready = 0;
  return 0;
}
// The matching init allocates nothing, so only the ready mark has to be reset.
void standin_free_depth_tools(BufferSet* set) { set->disparity_tables_ready = 0; }
void standin_free_view_synthesis_pictures(BufferSet*) {}

// ---------------------------------------------------------------- slice header and activation

StorablePicture* standin_view_synthesis_reference(Slice* currSlice, int) {
  // The result is a picture held by p_Vid, not a new one: repeated calls for a layer return the
  // same pointer while that entry is unchanged, whatever the view index. Layers other than depth
  // get the texture entry.
  notice_vsp();
  return currSlice->p_Vid->placeholder_picture[currSlice->layer == DEPTH_LAYER ? DEPTH_LAYER
                                                                              : TEXTURE_LAYER];
}

// These four share one notice, so whichever is reached first prints it. The slice is not touched,
// and its fields keep what they held before the call.
void standin_copy_predicted_slice_header(Slice*, int) { notice_header_prediction(); }
void standin_copy_predicted_ref_list_modification(Slice*, int) { notice_header_prediction(); }
void standin_copy_predicted_pred_weight_table(Slice*, int) { notice_header_prediction(); }
void standin_copy_predicted_dec_ref_pic_marking(Slice*, int) { notice_header_prediction(); }

// These two give no notice and do not raise the samples flag.
void standin_compute_camera_values(VideoParams*) {}
void standin_copy_camera_values_to_stored_frames(VideoParams*) {}

// ---------------------------------------------------------------- pictures and slices


// ---------------------------------------------------------------- macroblock layer

// ---------------------------------------------------------------- macroblock prediction and reconstruction

int standin_build_intra4x4_psip(Macroblock*, int, int, int) {
  // No prediction samples are written and the macroblock is not changed. The three block sizes
  // share one notice.
  notice_psip();
  return 0;
}
int standin_build_intra16x16_psip(Macroblock*, int) {
  notice_psip();
  return 0;
}
int standin_build_intra8x8_psip(Macroblock*, int, int, int) {
  notice_psip();
  return 0;
}

// ---------------------------------------------------------------- motion compensation and direct mode

void standin_get_depth_disparity_candidate(Macroblock*, int, int, int, int, int* ref_idx, Mv* mv,
                                           const NeighbourPosition*) {
  // Both outputs are written on every call, so ref_idx and mv must point to valid storage. A
  // caller has to test for -1 before using the index to pick a reference.
  notice_depth_mvp();
  *ref_idx = -1;
  *mv = Mv{0, 0};
}

// ---------------------------------------------------------------- picture set-up, slices and completion

void standin_link_other_layer_picture(VideoParams*, Slice*) {}
void standin_build_depth_to_disparity_tables(VideoParams*) {}

int standin_apply_joint_view_filter(VideoParams*, StorablePicture** pictures) {
  static bool shown = false;
  // The array must have MAX_NUM_VIEWS entries, where null means no picture for that view. The
  // first picture found is enough for the notice, and an array of nulls leaves the flag alone. The
  // result is 1 either way.
  for (int v = 0; v < MAX_NUM_VIEWS; ++v)
    if (pictures[v]) {
      notice_samples_once(&shown,
                          "the joint view filter is not built yet: depth is written unfiltered");
      break;
    }
  return 1;
}

// Neither plane is written, so nothing is copied from source to destination when the two differ.
// An n of 0 or less passes without a notice.
void standin_apply_nonlinear_depth_lut(imgpel**, imgpel**, int, int, int n, const byte*, int) {
  static bool shown = false;
  if (n > 0)
    notice_samples_once(&shown, "nonlinear depth representation is not built yet: depth is "
                                "written as decoded");
}

// ---------------------------------------------------------------- macroblock parsing

void standin_derive_depth_intra_skip_mode(Macroblock* currMB) {
  static bool shown = false;
  notice_samples_once(&shown,
                      "depth intra skip is not decoded yet: the macroblock keeps no prediction");
  // The macroblock is left consistent for later readers: an intra type, no coded residual and no
  // partitions.
  currMB->mb_type = DEPTH_INTRA_SKIP;
  currMB->is_intra_mb = 1;
  currMB->cbp = 0;
  memset(currMB->partition_mode, 0, sizeof currMB->partition_mode);
  // memset fills bytes with 0xFF, which reads as -1 in a signed element of any width.
  memset(currMB->partition_dir, -1, sizeof currMB->partition_dir);
  // Clears one count per 4x4 block for three colour planes, 48 bytes. CAVLC picks its coefficient
  // tables from the counts of neighbouring blocks, so stale values here would misparse the
  // macroblocks that follow.
  memset(currMB->p_Vid->total_coeff_counts[currMB->mb_addr], 0, sizeof(byte[3][4][4]));
}
int standin_test_ivmp_candidate_dec(Macroblock*) {
  static bool shown = false;
  // The 0 tells the caller that no motion can be inherited, which agrees with the copy function
  // below doing nothing.
  notice_samples_once(&shown, "inter-view motion prediction of depth (IVMP) is not decoded yet: no "
                      "texture motion is inherited");
  return 0;
}
void standin_copy_ivmp_motion_dec(Macroblock*) {}
// This and the depth-based variant both use the ordinary P skip derivation, so the macroblock
// still gets motion, though possibly not the motion the stream intends.
void standin_derive_p_skip_motion_alc(Macroblock* currMB) {
  notice_depth_mvp();
  derive_p_skip_motion(currMB);
}
void standin_derive_p_skip_depth_based(Macroblock* currMB) {
  notice_depth_mvp();
  derive_p_skip_motion(currMB);
}
void standin_fill_mb_motion_list0(Macroblock*) {}
void standin_set_vsp_skip_motion(Macroblock* currMB) {
  notice_vsp();
  // No residual is left to parse or add. The motion fields are not written here, so they must
  // already hold usable values.
  currMB->cbp = 0;
}
void standin_filter_depth_mvp_candidates(Macroblock*, NeighbourPosition*, MotionRecord**, int,
                                         int) {
  // The neighbour blocks and motion records stay as the caller gathered them.
  notice_depth_mvp();
}

