/*
 * Writes error text to standard error and ends the process through terminate_process, which
 * flushes every C stream first because _exit would drop their buffered output.
 */
#include "fatal.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

void terminate_process(int code) {
  fflush(nullptr);
#ifdef ZAR_FUZZ
  throw ProcessExit{code};
#else
  _exit(code);
#endif
}

void print_error(const char* format, ...) {
  fflush(stdout);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

void exit_with_error(int code, const char* format, ...) {
  fflush(stdout);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  terminate_process(code);
}
