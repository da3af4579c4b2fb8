// The requests: ioctl and read (with its fortified form) on the device
// descriptor.
#include <stdarg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "interpose.h"

// Fortified and legacy entry points that the headers do not declare.
extern "C" {
ssize_t __read_chk(int, void*, size_t, size_t);
}

using namespace vcam;

VCAM_EXPORT ssize_t read(int fd, void* buf, size_t count) {
  if (is_device_fd(fd)) return device_read(fd, buf, count);
  return libc().read(fd, buf, count);
}

VCAM_EXPORT ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen) {
  if (is_device_fd(fd)) {
    if (count > buflen) abort();  // what glibc's __chk_fail does, without its message
    return device_read(fd, buf, count);
  }
  NEXT(ssize_t(*)(int, void*, size_t, size_t), __read_chk);
  return real___read_chk(fd, buf, count, buflen);
}

VCAM_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (is_device_fd(fd)) return device_ioctl(fd, request, arg);
  return libc().ioctl(fd, request, arg);
}
