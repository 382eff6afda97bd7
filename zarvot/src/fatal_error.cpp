// The encoder's fatal-error exit.
#include <cstdio>

#include "fatal.h"
#include "global.h"

char fatal_message_buffer[FATAL_MESSAGE_SIZE];

EmptyDpbFn fatal_error_empty_dpb = nullptr;

namespace {

int fatal_error_entered = 0;
int fatal_error_first_code = 0;

void empty_component_dpb(VideoParams* p_Vid, InputParams* p_Inp) {
  if (!p_Vid || !p_Inp || !p_Vid->p_Dpb || !p_Vid->p_Dpb->init_done) return;
  fatal_error_empty_dpb(p_Vid->p_Dpb, &p_Inp->output_format);
}

}  // namespace

void fatal_error(const char* message, int code) {
  print_error("%s\n", message);
  // Reached again while the buffers are written out: end with the first code.
  if (fatal_error_entered) terminate_process(fatal_error_first_code);
  fatal_error_entered = 1;
  fatal_error_first_code = code;
  // The exit unwinds in the fuzzing build: the next run starts afresh.
  struct Reset {
    ~Reset() { fatal_error_entered = 0; }
  } reset;
  if (fatal_error_empty_dpb && p_Enc) {
    empty_component_dpb(p_Enc->p_Vid, p_Enc->p_Inp);
    empty_component_dpb(p_Enc->p_VidDepth, p_Enc->p_InpDepth);
  }
  terminate_process(code);
}
