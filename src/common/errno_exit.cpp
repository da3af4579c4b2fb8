/*
 * Ends the process after reporting the current errno.
 */
#include "common/errno_exit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void errno_exit(const char* name) {
  // Saved first, as later library calls may overwrite it.
  const int err = errno;
  std::fprintf(stderr, "%s error %d, %s\n", name, err, std::strerror(err));
  std::exit(EXIT_FAILURE);
}
