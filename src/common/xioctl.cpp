/*
 * Keeps EINTR from reaching the callers of ioctl.
 */
#include "common/xioctl.h"

#include <sys/ioctl.h>

#include <cerrno>

int xioctl(int fd, unsigned long request, void* argument) {
  int r;
  // Other failures, EAGAIN included, return at once.
  do {
    r = ioctl(fd, request, argument);
  } while (r == -1 && errno == EINTR);
  return r;
}
