// Report-and-exit of the source readers: the components that are set up are
// shut down (final reports, report files, release), then the run ends with -1.
#include "fatal.h"
#include "global.h"
#include "img_io.h"
#include "main_loop.h"
#include "report.h"
#include "exit_codes.h"

void abort_with_report() {
  static bool aborting = false;
  if (!aborting && p_Enc) {
    aborting = true;
    VideoParams* texture = component_is_set_up(p_Enc->p_Vid) ? p_Enc->p_Vid : nullptr;
    VideoParams* depth =
        texture && component_is_set_up(p_Enc->p_VidDepth) ? p_Enc->p_VidDepth : nullptr;
    if (texture)
      shutdown_encoder(texture, p_Enc->p_Inp, depth, depth ? p_Enc->p_InpDepth : nullptr);
  }
  terminate_process(EXIT_STOPPED);
}
