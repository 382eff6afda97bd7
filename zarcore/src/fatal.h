// What the common library needs from its program: each program defines these.
#pragma once

constexpr int FATAL_MESSAGE_SIZE = 300;

// Message buffer that callers format into before calling fatal_error.
extern char fatal_message_buffer[FATAL_MESSAGE_SIZE];

// Prints the message and a newline on standard error, cleans up as the
// program requires and ends the process with the given code.
[[noreturn]] void fatal_error(const char* message, int code);

// Ends the process at once with the code after flushing the C streams. Error
// exits use it instead of exit(), so no exit-time handler (leak checks of a
// sanitizer build included) runs on a path that deliberately abandons its records.
[[noreturn]] void terminate_process(int code);

// Prints on standard error after flushing standard output, so that a log
// that takes both streams keeps the order in which the lines were written.
__attribute__((format(printf, 1, 2))) void print_error(const char* format, ...);

// print_error, then terminate_process with the code: for the exits that
// bypass fatal_error.
[[noreturn]] __attribute__((format(printf, 2, 3))) void exit_with_error(int code,
                                                                        const char* format, ...);

#ifdef ZAR_FUZZ
// In the fuzzing build every exit unwinds with its code to the fuzz target,
// which releases the program's records and goes on with the next input.
struct ProcessExit {
  int code;
};
#endif
