/*
 * Formats the arguments straight to stderr, then exits, running atexit handlers.
 */
#include "common/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::exit(EXIT_FAILURE);
}
