#include "fatal.h"

#include <unistd.h>

#include <cstdio>

void terminate_process(int code) {
  fflush(nullptr);
  _exit(code);
}
