// Program flow of the encoder: allocation, configuration and set-up of the
// texture component and, with 3D-video coding, of the depth component, the
// coding loop and the shut-down.
#include <cstdlib>

#include "configure.h"
#include "fatal.h"
#include "main_loop.h"
#include "setup.h"
#include "standins.h"
#include "exit_codes.h"

void link_components(Encoder* enc) {
  enc->p_Vid->partner_inp = enc->p_InpDepth;
  enc->p_Vid->partner_vid = enc->p_VidDepth;
  enc->p_VidDepth->partner_inp = enc->p_Inp;
  enc->p_VidDepth->partner_vid = enc->p_Vid;
}

void prepare_depth_configuration(const InputParams* texture, InputParams* depth) {
  if (depth->NumOfViews < 1)
    fatal_error(
        "3DVCoding is set but the depth configuration has NumberOfViews 0; at least one "
        "depth view is required.",
        EXIT_BITSTREAM);
  depth->SliceHeaderPred = texture->SliceHeaderPred;
  if (depth->SliceHeaderPred) {
    depth->PredSliceHeaderSrc = texture->PredSliceHeaderSrc;
    depth->PredRefListsSrc = texture->PredRefListsSrc;
    depth->PredWeightTableSrc = texture->PredWeightTableSrc;
    depth->PredDecRefPicMarkingSrc = texture->PredDecRefPicMarkingSrc;
  } else {
    depth->PredSliceHeaderSrc = 0;
    depth->PredRefListsSrc = 0;
    depth->PredWeightTableSrc = 0;
    depth->PredDecRefPicMarkingSrc = 0;
  }
}

namespace {

// Options whose code is not built end the run once the configuration is
// read and checked.
void refuse_unbuilt_options(const InputParams* p_Inp) {
  standin_check_unbuilt_options(p_Inp);
}

}  // namespace

int zarvot_main(int argc, char** argv) {
  alloc_encoder(&p_Enc);
  Configure(p_Enc->p_Vid, p_Enc->p_Inp, argc, argv, 0);
  const bool with_depth = p_Enc->p_Inp->ThreeDVCoding != 0;
  // With depth, both components are checked once the depth configuration
  // is read, so that its own checks come first.
  if (!with_depth) refuse_unbuilt_options(p_Enc->p_Inp);
  setup_encoder(p_Enc->p_Vid, p_Enc->p_Inp);
  standin_PiLC_Init();
  if (with_depth) {
    link_components(p_Enc);
    Configure(p_Enc->p_VidDepth, p_Enc->p_InpDepth, argc, argv, 1);
    refuse_unbuilt_options(p_Enc->p_Inp);
    refuse_unbuilt_options(p_Enc->p_InpDepth);
    prepare_depth_configuration(p_Enc->p_Inp, p_Enc->p_InpDepth);
    setup_encoder(p_Enc->p_VidDepth, p_Enc->p_InpDepth);
  } else {
    discard_depth_component();
  }
  fit_frames_to_sources(p_Enc->p_Vid, p_Enc->p_Inp, p_Enc->p_VidDepth, p_Enc->p_InpDepth);
  run_encoding_loop(p_Enc->p_Vid, p_Enc->p_Inp, p_Enc->p_VidDepth, p_Enc->p_InpDepth);
  shutdown_encoder(p_Enc->p_Vid, p_Enc->p_Inp, p_Enc->p_VidDepth, p_Enc->p_InpDepth);
  release_input_params(p_Enc->p_Inp);
  release_input_params(p_Enc->p_InpDepth);
  free(p_Enc);
  p_Enc = nullptr;
  return 0;
}
