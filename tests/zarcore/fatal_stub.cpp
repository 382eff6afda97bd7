// The program hooks the common library expects, for its own tests.
#include <cstdio>

#include "fatal.h"

char fatal_message_buffer[FATAL_MESSAGE_SIZE];

void fatal_error(const char* message, int code) {
  fprintf(stderr, "%s\n", message);
  terminate_process(code);
}
