/*
 * Reports errno, read before strerror can change it, through fatal.
 */
#include "common/errno_exit.h"

#include <cerrno>
#include <cstring>

#include "common/fatal.h"

void errno_exit(const char* name) {
  const int err = errno;
  fatal("%s error %d, %s\n", name, err, std::strerror(err));
}
