// Bodies of the stand-ins declared in standins.h and of the macroblock
// engine's set-up and release calls. Each is replaced by its real code.
#include "standins.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "image.h"
#include "mc_prediction.h"
#include "memalloc.h"
#include "mode_decision.h"
#include "rdopt.h"
#include "residual.h"
#include "setup.h"
#include "slice_loop.h"
#include "umhex.h"
#include "exit_codes.h"

namespace {

// Lets the encoder run while some of its features have no code. A start-up check ends the run for
// options that cannot be honoured and prints a notice for those that are ignored. The remaining
// bodies do nothing, return a neutral value or pass data through unchanged, so their callers need
// no special case. Where a neutral result would silently falsify the coding, the body stops the
// run with a message. Notices are limited by static flags that last for the whole process.
[[noreturn]] void not_built(const char* what) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "zarvot: %s is not built yet.", what);
  fatal_error(fatal_message_buffer, EXIT_STOPPED);
}

// One notice per stand-in and run, on standard output.
void notice_once(bool* shown, const char* text) {
  // The flag belongs to the caller and must outlive the call, so callers pass a static one.
  if (*shown) return;
  *shown = true;
  printf("%s\n", text);
  // Flushed at once so that the notice is visible even if the run ends abnormally later.
  fflush(stdout);
}

// A refused run leaves no output behind: with depth, the texture set-up has
// already opened the stream and the texture reconstruction files.
void remove_started_outputs() {
  // A refusal can come before the encoder structures exist; then there is nothing to remove.
  if (!p_Enc || !p_Enc->p_Vid || !p_Enc->p_Inp) return;
  VideoParams* p_Vid = p_Enc->p_Vid;
  InputParams* p_Inp = p_Enc->p_Inp;
  // Both stream handles use the same output name, so whichever is open is closed first and the
  // file removed afterwards. Clearing the handle keeps later clean-up from closing it twice.
  for (FILE** f : {&p_Vid->f_annexb, &p_Vid->f_rtp})
    if (*f) {
      fclose(*f);
      *f = nullptr;
      remove(p_Inp->OutputFile);
    }
  for (int v = 0; v < MAX_NUM_VIEWS; ++v)
    if (p_Vid->recon_fd[v] != -1) {
      close(p_Vid->recon_fd[v]);
      p_Vid->recon_fd[v] = -1;
      remove(p_Inp->recon_file_name[v]);
    }
}

// The outputs go first, because fatal_error does not come back. The message is cut if it exceeds
// the buffer.
[[noreturn]] void refuse_option(const char* what, const char* fix) {
  remove_started_outputs();
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "zarvot: %s is not built yet; set %s.", what,
           fix);
  fatal_error(fatal_message_buffer, EXIT_STOPPED);
}

// Looks at every view slot and not just at the views in use, so a flag set for an unused view
// counts too.
bool any_view_synthesis(const InputParams* p_Inp) {
  for (int v = 0; v < MAX_NUM_VIEWS; ++v)
    if (p_Inp->VSPAtAnchor[v] || p_Inp->VSPAtNonAnchor[v]) return true;
  return false;
}

}  // namespace

// --- Options whose code is not built yet ---
void standin_check_unbuilt_options(const InputParams* p_Inp) {
  // One row per refused option: the condition, its name for the message and the setting that
  // avoids it.
  struct Refusal {
    bool set;
    const char* what;
    const char* fix;
  };
  // Some conditions need two settings. HierarchicalCoding = 3 is refused only when there are B
  // frames, and luminance compensation only with more than one view, as otherwise the setting has
  // no effect that would be missed.
  const Refusal refusals[] = {
      {p_Inp->ExplicitSeqCoding != 0, "explicit sequence coding (ExplicitSeqCoding)",
       "ExplicitSeqCoding = 0"},
      {p_Inp->NumberBFrames > 0 && p_Inp->HierarchicalCoding == 3,
       "explicit hierarchical coding (HierarchicalCoding = 3)", "HierarchicalCoding = 0"},
      {p_Inp->UseRedundantPicture != 0,
       "redundant picture coding with its list modification (UseRedundantPicture = 1)",
       "UseRedundantPicture = 0"},
      {p_Inp->NonlinearDepth != 0, "nonlinear depth representation (NonlinearDepth = 1)",
       "NonlinearDepth = 0"},
      {p_Inp->DepthRangeBasedWP != 0,
       "depth-range based weighted prediction (DepthRangeBasedWP = 1)", "DepthRangeBasedWP = 0"},
      {p_Inp->RDOptimization == 3, "the loss-aware mode decision (RDOptimization = 3)",
       "RDOptimization = 0, 1 or 2"},
      {any_view_synthesis(p_Inp), "view synthesis prediction (VSPAtAnchor, VSPAtNonAnchor)",
       "VSPAtAnchor 0 and VSPAtNonAnchor 0 in the view configuration file"},
      {p_Inp->AdaptiveLuminanceCompensation != 0 && p_Inp->NumOfViews > 1,
       "luminance compensation (AdaptiveLuminanceCompensation = 1)",
       "AdaptiveLuminanceCompensation = 0"},
      {p_Inp->IVMP != 0, "inter-view motion prediction of depth (IVMP = 1)", "IVMP = 0"},
      {p_Inp->PSIP != 0, "depth PSIP prediction (PSIP = 1)", "PSIP = 0"},
  };
  // The first row that is set ends the run, so a configuration with several such options reports
  // them one run at a time. This precedes the notices, so a refused run prints none of them.
  for (const Refusal& r : refusals)
    if (r.set) refuse_option(r.what, r.fix);

  // Flag i belongs to row i of the notices. The assertion below makes a row added without a flag
  // fail to compile.
  static bool shown[5];
  struct Notice {
    bool set;
    const char* text;
  };
  // These options leave a stream that can still be coded, so the run continues with the behaviour
  // the text describes.
  const Notice notices[] = {
      {p_Inp->WeightedPrediction == 1 || p_Inp->WeightedBiprediction == 1,
       "weighted prediction estimation is not built yet: the default weights are written"},
      {p_Inp->RDPictureDecision != 0,
       "multi-pass picture coding (RDPictureDecision) is not built yet: each picture is coded "
       "once"},
      {p_Inp->ProcessInput != 0 || p_Inp->PreJVFMode != 0 || p_Inp->InLoopJVF != 0,
       "input pre-processing and joint view filtering (ProcessInput, PreJVFMode, InLoopJVF) are "
       "not built yet: pictures are coded as read"},
      {p_Inp->NumOfViews > 1,
       "multiview reference list modification (init_view_list_modification) is not built yet: "
       "the lists keep their initial order"},
      {p_Inp->PocMemoryManagement != 0 || p_Inp->SetFirstAsLongTerm != 0,
       "explicit reference marking (PocMemoryManagement, SetFirstAsLongTerm) is not built yet: "
       "the sliding window marks the pictures"},
  };
  static_assert(sizeof notices / sizeof notices[0] == sizeof shown / sizeof shown[0]);
  for (size_t i = 0; i < sizeof notices / sizeof notices[0]; ++i)
    if (notices[i].set) notice_once(&shown[i], notices[i].text);
}

// --- Template luminance compensation ---
void standin_PiLC_Init() {}

// --- Explicit hierarchy and explicit sequence files ---
void standin_init_gop_structure(VideoParams*, InputParams*) {}
// The explicit hierarchy and sequence calls are empty; the options that need them are refused at
// start-up.
void standin_parse_explicit_hierarchy(VideoParams*, InputParams*) {}
void standin_free_gop_structure(VideoParams*) {}
void standin_open_explicit_sequence_file(VideoParams*, InputParams*) {}
void standin_close_explicit_sequence_file(VideoParams*) {}
void standin_ReadExplicitSeqFile(ExplicitSeqInfo*, FILE*, int) {}
void standin_apply_explicit_frame(ExplicitFrame*, InputParams*, CodingOrderFrame*, int) {}

// --- Picture coding: rd passes ---
void standin_run_rd_picture_passes(VideoParams* p_Vid, InputParams*) {
  // A single pass stands for the whole multi-pass decision: picture 0 is coded, becomes the chosen
  // one and rd_pass is set to 0 to match it.
  code_frame_picture(p_Vid, p_Vid->frame_pic[0], &p_Vid->coding_source, 0);
  p_Vid->chosen_frame_picture = p_Vid->frame_pic[0];
  p_Vid->rd_pass = 0;
}

// --- Nonlinear depth representation ---
void standin_build_nonlinear_depth_lut(byte* table, int, const int8_t*, int) {
  // An identity table, so a lookup returns its input. The table must have room for 256 entries.
  for (int i = 0; i < 256; ++i) table[i] = (byte)i;
}

// --- Nonlinear depth ---
void standin_apply_nonlinear_depth_lut(imgpel** out, imgpel** in, int width, int height, int,
                                       const int8_t*, int) {
  // With the same row table on both sides the picture is already in place.
  if (out == in) return;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) out[y][x] = in[y][x];
}

// --- Input pre-processing and random intra refresh ---
void standin_preprocess_input_frame(VideoParams* p_Vid, InputParams*) {
  SourcePlanes& in = p_Vid->input_source;
  SourcePlanes& out = p_Vid->coding_source;
  for (int k = 0; k < 3; ++k) {
    // A plane absent on either side is passed over, so formats without chroma need no case of
    // their own.
    if (!in.frame_planes[k] || !out.frame_planes[k]) continue;
    // With separate colour planes all three have luma dimensions; otherwise planes 1 and 2 use the
    // chroma size.
    const bool luma = k == 0 || p_Vid->p_Inp->SeparateColourPlane;
    const int rows = luma ? p_Vid->height : p_Vid->chroma_height;
    const int cols = luma ? p_Vid->width : p_Vid->chroma_width;
    // Copies sample by sample, so the two pictures may have different row layouts and the input
    // stays unchanged.
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) out.frame_planes[k][y][x] = in.frame_planes[k][y][x];
  }
}
void standin_advance_random_intra_window(VideoParams*) {}
void standin_RandomIntraInit(VideoParams*, int, int, int) {}
void standin_free_random_intra(VideoParams*) {}
// Allocates nothing and returns 0, so the matching release has nothing to do.
int standin_init_input_preprocessing(VideoParams*, InputParams*) { return 0; }
void standin_free_input_preprocessing(VideoParams*) {}

// --- Weighted prediction ---
void standin_wpxInitWPXObject(VideoParams* p_Vid) { p_Vid->pWPX = nullptr; }
// Init and release both leave a null pointer, so the release may be repeated.
void standin_release_wpx_object(VideoParams* p_Vid) { p_Vid->pWPX = nullptr; }
void standin_reset_wpx_object(VideoParams*, InputParams*) {}
void standin_select_wp_estimators(VideoParams*, InputParams*, int) {}
void standin_clear_explicit_wp_tables(VideoParams*, InputParams*) {}

// --- Joint view filtering ---
int standin_apply_in_loop_joint_view_filter(VideoParams*, StorablePicture**) { return 1; }

// --- Macroblock engine: loss-aware decision ---
void standin_install_sim_concealment(VideoParams*, int) {}
void standin_install_sim_distortion(VideoParams*, int) {}
// Returns 0 because no memory is taken; the release and the picture copies below are empty to
// match.
int64_t standin_alloc_loss_sim_state(VideoParams*, InputParams*) { return 0; }
void standin_free_loss_sim_state(VideoParams*) {}
void standin_simulate_picture_losses(VideoParams*, InputParams*, StorablePicture*) {}
void standin_alloc_picture_decoder_copies(StorablePicture*, VideoParams*) {}
void standin_free_picture_decoder_copies(StorablePicture*) {}

// --- Macroblock engine: motion search ---

// Template sums of luminance compensation (the template module): the state
// that prediction reads; collecting the sums is not built.
StandinPiLCState* standin_PiLC_state() {
  // One static object for the whole run. Everyone gets the same address, so a pending value set
  // through it is seen by the query below and removed by the clear call.
  static StandinPiLCState state;
  return &state;
}
int standin_PiLC_IsPending() { return standin_PiLC_state()->pending; }
void standin_PiLC_ClearPending() { standin_PiLC_state()->pending = 0; }
// Stops the run instead of returning, since prediction would otherwise work with sums that were
// never collected.
void standin_PiLC_CollectTemplateSums(imgpel**, int, int, imgpel**, int, int, int, int, int) {
  not_built("luminance compensation (PiLC_CollectTemplateSums)");
}

// --- Called or installed by the slice layer ---

// Weighted prediction estimation.
void standin_wp_estimator_p(Slice*, int) {}
// Leaves the slice's weights as they are.
void standin_wp_estimator_b(Slice*) {}

// Reference list modification.
void standin_reorder_lists_for_wp(Slice*) {}
// The lists keep the order they had on entry.
void standin_init_view_list_modification(Slice*) {}

// Explicit reference marking plans.
void standin_mark_first_as_long_term(VideoParams*, int) {}
// Marks nothing, so which pictures stay references is decided by the caller's other marking.
void standin_poc_based_ref_management(DecodedPictureBuffer*, unsigned) {}
void standin_poc_based_ref_management_field_pic(DecodedPictureBuffer*, unsigned) {}
void standin_mvc_anchor_based_ref_management_frame_pic(DecodedPictureBuffer* p_Dpb, Slice* slice,
                                                       unsigned) {
  // Remembered across pictures, so once the notice is out the buffer is no longer searched.
  static bool shown = false;
  // Looks only at the first slice of a picture and never at an IDR slice, for which no notice is
  // given.
  if (shown || slice->start_mb_nr != 0 || slice->idr_flag || !p_Dpb->fs) return;
  const VideoParams* p_Vid = slice->p_Vid;
  for (unsigned i = 0; i < p_Dpb->used_size; ++i) {
    const FrameStore* fs = p_Dpb->fs[i];
    // Searches for a short-term reference of the current view whose frame_num differs from the key
    // picture's. Only such a picture makes the notice relevant, so a run without one stays silent.
    // The marking itself is not changed.
    if (fs && fs->is_reference && !fs->is_long_term && fs->view_id == p_Vid->view_id &&
        fs->frame_num != (unsigned)p_Vid->key_frame_num) {
      notice_once(&shown,
                  "the marking of multiview anchor pictures "
                  "(mvc_anchor_based_ref_management_frame_pic) is not built yet: the sliding "
                  "window marks the pictures");
      return;
    }
  }
}
// Empty like the other marking plans: no reference is released on account of a level limit.
void standin_level_based_ref_management(VideoParams*, unsigned) {}
void standin_level_limit_ref_management(DecodedPictureBuffer*, unsigned) {}

// Mode decision members.
#define MB_MEMBER(ret, name, ...) \
  ret name(__VA_ARGS__) { not_built("the macroblock coder (" #name ")"); }

// Macroblock coding members (declared in macroblock.h).
MB_MEMBER(void, standin_copy_ivmp_motion, Macroblock*)
MB_MEMBER(void, standin_copy_ivmp_motion_reduced, Macroblock*)
#undef MB_MEMBER


// Inter-view motion prediction: without it in the slice no candidate.
int standin_check_ivmp_candidate(Macroblock* mb) {
  // Without the feature in the slice, -1 says that there is no candidate. With it the call ends
  // the run, because -1 would hide a candidate that should have been considered. not_built never
  // returns, so no value follows.
  if (!mb->cur_slice->ivmp_enabled) return -1;
  not_built("inter-view motion prediction (check_ivmp_candidate)");
}
int standin_check_ivmp_candidate_reduced(Macroblock* mb) {
  // The same rule as above for the reduced variant.
  if (!mb->cur_slice->ivmp_enabled) return -1;
  not_built("inter-view motion prediction (check_ivmp_candidate)");
}

// Steps of the decision that wait for their own code.
int standin_is_random_intra_mb(Macroblock* mb) {
  // The notice depends on the option, so a run that does not ask for refresh prints nothing. The
  // result is 0 in both cases, and the macroblock is decided like any other.
  static bool shown = false;
  if (mb->p_Inp->RandomIntraMBRefresh)
    notice_once(&shown,
                "random intra macroblock refresh (RandomIntraMBRefresh) is not built yet: no "
                "macroblock is refreshed");
  return 0;
}

// The other decision variants.
void standin_choose_mb_mode_rd_loss_aware(Macroblock*) {
  // The start-up check refuses RDOptimization = 3, so this is reached only if the function is
  // installed in some other way.
  not_built("the loss-aware mode decision (RDOptimization = 3)");
}

// Depth PSIP prediction.
void standin_predict_psip_4x4(imgpel**, Macroblock*, int, int) {
  // The three block sizes stop the run alike, as there is no prediction to write and leaving the
  // block as it was would pass for a result.
  not_built("depth PSIP prediction");
}
void standin_predict_psip_8x8(imgpel**, Macroblock*) { not_built("depth PSIP prediction"); }
void standin_predict_psip_16x16(imgpel**, Macroblock*) { not_built("depth PSIP prediction"); }

// --- Called by the slice coding loop ---

// Weighted prediction.
void standin_collect_mc_wp_statistics(Slice*) {}

