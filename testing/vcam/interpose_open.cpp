// Opens and closes: open, open64, openat, openat64 and their fortified forms
// on the device path; close, dup, dup2, dup3 and fcntl (F_DUPFD) on its
// descriptor; and fopen of the node's sysfs uevent file.
#include <fcntl.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "interpose.h"

// Fortified and legacy entry points that the headers do not declare.
extern "C" {
int __open_2(const char*, int);
int __open64_2(const char*, int);
int __openat_2(int, const char*, int);
int __openat64_2(int, const char*, int);
}

using namespace vcam;

// --- open ------------------------------------------------------------------------

namespace {
bool wants_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

int open_common(int dirfd, const char* path, int flags, mode_t mode) {
  if (is_device_path(dirfd, path, (flags & O_NOFOLLOW) == 0)) return device_open(path, flags);
  if (dirfd == AT_FDCWD) return libc().open(path, flags, mode);
  return libc().openat(dirfd, path, flags, mode);
}

mode_t mode_arg(int flags, va_list& ap) {
  return wants_mode(flags) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}
}  // namespace

// The four variadic opens share one body: the mode argument is there only
// when the flags ask for one.
#define VCAM_OPEN_BODY(dirfd)                     \
  {                                               \
    va_list ap;                                   \
    va_start(ap, flags);                          \
    mode_t mode = mode_arg(flags, ap);            \
    va_end(ap);                                   \
    return open_common(dirfd, path, flags, mode); \
  }

// clang-format off
VCAM_EXPORT int open(const char* path, int flags, ...) VCAM_OPEN_BODY(AT_FDCWD)
VCAM_EXPORT int open64(const char* path, int flags, ...) VCAM_OPEN_BODY(AT_FDCWD)
VCAM_EXPORT int openat(int dirfd, const char* path, int flags, ...) VCAM_OPEN_BODY(dirfd)
VCAM_EXPORT int openat64(int dirfd, const char* path, int flags, ...) VCAM_OPEN_BODY(dirfd)
// clang-format on
#undef VCAM_OPEN_BODY

        VCAM_EXPORT int __open_2(const char* path, int flags) {
  return open_common(AT_FDCWD, path, flags, 0);
}
VCAM_EXPORT int __open64_2(const char* path, int flags) {
  return open_common(AT_FDCWD, path, flags, 0);
}
VCAM_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  return open_common(dirfd, path, flags, 0);
}
VCAM_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  return open_common(dirfd, path, flags, 0);
}

VCAM_EXPORT int close(int fd) {
  forget_epoll(fd);
  if (is_device_fd(fd)) return device_close(fd);
  return libc().close(fd);
}

// --- copies of the descriptor ------------------------------------------------------------

namespace {
// A descriptor made by dup2 or dup3 onto one of the device's has to be seen.
bool dup_concerns_device(int oldfd, int newfd) {
  return is_device_fd(oldfd) || is_device_fd(newfd);
}

int fcntl_common(int fd, int cmd, va_list& ap) {
  // Every fcntl argument is an int, a long or a pointer: one machine word.
  unsigned long arg = va_arg(ap, unsigned long);
  if ((cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && is_device_fd(fd))
    return device_dup(fd, -1, [&] { return libc().fcntl(fd, cmd, arg); });
  return libc().fcntl(fd, cmd, arg);
}
}  // namespace

VCAM_EXPORT int dup(int oldfd) noexcept {
  if (!is_device_fd(oldfd)) return libc().dup(oldfd);
  return device_dup(oldfd, -1, [&] { return libc().dup(oldfd); });
}

VCAM_EXPORT int dup2(int oldfd, int newfd) noexcept {
  if (!dup_concerns_device(oldfd, newfd)) return libc().dup2(oldfd, newfd);
  return device_dup(oldfd, newfd, [&] { return libc().dup2(oldfd, newfd); });
}

VCAM_EXPORT int dup3(int oldfd, int newfd, int flags) noexcept {
  if (!dup_concerns_device(oldfd, newfd)) return libc().dup3(oldfd, newfd, flags);
  return device_dup(oldfd, newfd, [&] { return libc().dup3(oldfd, newfd, flags); });
}

VCAM_EXPORT int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  int r = fcntl_common(fd, cmd, ap);
  va_end(ap);
  return r;
}

VCAM_EXPORT int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  int r = fcntl_common(fd, cmd, ap);
  va_end(ap);
  return r;
}

// --- sysfs -------------------------------------------------------------------------------

// V4L2 clients (v4l2-ctl) learn the kind of a node from its sysfs uevent file,
// found through the node's device number: answer for the emulated node.
namespace {
FILE* uevent_file(const char* path, const char* mode) {
  if (strcmp(path, "/sys/dev/char/81:0/uevent") != 0 || strchr(mode, 'w') || strchr(mode, 'a') ||
      strchr(mode, '+'))
    return nullptr;
  int fd = memfd_create("vcam-uevent", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  static const char text[] = "MAJOR=81\nMINOR=0\nDEVNAME=video0\n";
  if (write(fd, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    libc().close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, mode);
  if (f == nullptr) libc().close(fd);
  return f;
}
}  // namespace

VCAM_EXPORT FILE* fopen(const char* path, const char* mode) {
  if (FILE* f = uevent_file(path, mode)) return f;
  NEXT(FILE * (*)(const char*, const char*), fopen);
  return real_fopen(path, mode);
}

VCAM_EXPORT FILE* fopen64(const char* path, const char* mode) {
  if (FILE* f = uevent_file(path, mode)) return f;
  NEXT(FILE * (*)(const char*, const char*), fopen64);
  return real_fopen64(path, mode);
}
