#include <cstdio>

#include "fatal.h"
#include "global.h"
#include "mbuffer.h"

char fatal_message_buffer[FATAL_MESSAGE_SIZE];

void fatal_error(const char* message, int code) {
  // Writing out the buffers below may fail again; a second entry ends the
  // process at once with the first code.
  static int entered = 0;
  static int first_code = 0;
  if (entered) terminate_process(first_code);
  entered = 1;
  first_code = code;
  // The exit unwinds in the fuzzing build: the next run starts afresh.
  struct Reset {
    ~Reset() { entered = 0; }
  } reset;

  print_error("%s\n", message);
  if (p_Dec && p_Dec->p_Vid && p_Dec->p_Vid->layer_dpb[TEXTURE_LAYER] &&
      p_Dec->p_Vid->layer_dpb[DEPTH_LAYER]) {
    flush_dpb_frames(p_Dec->p_Vid->layer_dpb[TEXTURE_LAYER], -1);
    flush_dpb_frames(p_Dec->p_Vid->layer_dpb[DEPTH_LAYER], -1);
  }
  terminate_process(code);
}
