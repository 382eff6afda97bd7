#include "fatal.h"

#include <unistd.h>

#include <cstdio>

void terminate_process(int code) {
  fflush(nullptr);
#ifdef ZAR_FUZZ
  throw ProcessExit{code};
#else
  _exit(code);
#endif
}
