// The stat family on the device path and descriptor: stat, lstat, fstat,
// fstatat, their 64-bit and legacy __xstat forms, and statx; and access()
// and its kin on the path. The node is a character device (see fake_stat).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "interpose.h"

// Fortified and legacy entry points that the headers do not declare.
extern "C" {
int __xstat(int, const char*, struct stat*);
int __xstat64(int, const char*, struct stat64*);
int __lxstat(int, const char*, struct stat*);
int __lxstat64(int, const char*, struct stat64*);
int __fxstat(int, int, struct stat*);
int __fxstat64(int, int, struct stat64*);
int __fxstatat(int, int, const char*, struct stat*, int);
int __fxstatat64(int, int, const char*, struct stat64*, int);
int faccessat2(int, const char*, int, int);
}

namespace vcam {
namespace {

// For struct stat and struct stat64 alike, each filled in its own layout.
template <typename Stat>
int stat_path(int dirfd, const char* path, Stat* st, bool follow) {
  if (is_device_path(dirfd, path, follow)) {
    fake_stat(st);
    return 0;
  }
  return -2;
}

}  // namespace
}  // namespace vcam

using namespace vcam;

VCAM_EXPORT int stat(const char* path, struct stat* st) noexcept {
  if (stat_path(AT_FDCWD, path, st, true) == 0) return 0;
  return libc().stat(path, st);
}

VCAM_EXPORT int lstat(const char* path, struct stat* st) noexcept {
  if (stat_path(AT_FDCWD, path, st, false) == 0) return 0;
  return libc().lstat(path, st);
}

VCAM_EXPORT int fstat(int fd, struct stat* st) noexcept {
  if (is_device_fd(fd)) {
    fake_stat(st);
    return 0;
  }
  return libc().fstat(fd, st);
}

VCAM_EXPORT int fstatat(int dirfd, const char* path, struct stat* st, int flags) noexcept {
  if ((flags & AT_EMPTY_PATH) && *path == '\0' && is_device_fd(dirfd)) {
    fake_stat(st);
    return 0;
  }
  if (stat_path(dirfd, path, st, (flags & AT_SYMLINK_NOFOLLOW) == 0) == 0) return 0;
  return libc().fstatat(dirfd, path, st, flags);
}

// The 64-bit forms fill struct stat64, which only some targets lay out like
// struct stat: each goes to its own libc function.
VCAM_EXPORT int stat64(const char* path, struct stat64* st) noexcept {
  if (stat_path(AT_FDCWD, path, st, true) == 0) return 0;
  NEXT(int (*)(const char*, struct stat64*), stat64);
  return real_stat64(path, st);
}
VCAM_EXPORT int lstat64(const char* path, struct stat64* st) noexcept {
  if (stat_path(AT_FDCWD, path, st, false) == 0) return 0;
  NEXT(int (*)(const char*, struct stat64*), lstat64);
  return real_lstat64(path, st);
}
VCAM_EXPORT int fstat64(int fd, struct stat64* st) noexcept {
  if (is_device_fd(fd)) {
    fake_stat(st);
    return 0;
  }
  NEXT(int (*)(int, struct stat64*), fstat64);
  return real_fstat64(fd, st);
}
VCAM_EXPORT int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) noexcept {
  if ((flags & AT_EMPTY_PATH) && *path == '\0' && is_device_fd(dirfd)) {
    fake_stat(st);
    return 0;
  }
  if (stat_path(dirfd, path, st, (flags & AT_SYMLINK_NOFOLLOW) == 0) == 0) return 0;
  NEXT(int (*)(int, const char*, struct stat64*, int), fstatat64);
  return real_fstatat64(dirfd, path, st, flags);
}

VCAM_EXPORT int __xstat(int ver, const char* path, struct stat* st) {
  if (stat_path(AT_FDCWD, path, st, true) == 0) return 0;
  NEXT(int (*)(int, const char*, struct stat*), __xstat);
  return real___xstat(ver, path, st);
}
VCAM_EXPORT int __xstat64(int ver, const char* path, struct stat64* st) {
  if (stat_path(AT_FDCWD, path, st, true) == 0) return 0;
  NEXT(int (*)(int, const char*, struct stat64*), __xstat64);
  return real___xstat64(ver, path, st);
}
VCAM_EXPORT int __lxstat(int ver, const char* path, struct stat* st) {
  if (stat_path(AT_FDCWD, path, st, false) == 0) return 0;
  NEXT(int (*)(int, const char*, struct stat*), __lxstat);
  return real___lxstat(ver, path, st);
}
VCAM_EXPORT int __lxstat64(int ver, const char* path, struct stat64* st) {
  if (stat_path(AT_FDCWD, path, st, false) == 0) return 0;
  NEXT(int (*)(int, const char*, struct stat64*), __lxstat64);
  return real___lxstat64(ver, path, st);
}
VCAM_EXPORT int __fxstat(int ver, int fd, struct stat* st) {
  if (is_device_fd(fd)) {
    fake_stat(st);
    return 0;
  }
  NEXT(int (*)(int, int, struct stat*), __fxstat);
  return real___fxstat(ver, fd, st);
}
VCAM_EXPORT int __fxstat64(int ver, int fd, struct stat64* st) {
  if (is_device_fd(fd)) {
    fake_stat(st);
    return 0;
  }
  NEXT(int (*)(int, int, struct stat64*), __fxstat64);
  return real___fxstat64(ver, fd, st);
}
VCAM_EXPORT int __fxstatat(int ver, int dirfd, const char* path, struct stat* st, int flags) {
  if (stat_path(dirfd, path, st, (flags & AT_SYMLINK_NOFOLLOW) == 0) == 0) return 0;
  NEXT(int (*)(int, int, const char*, struct stat*, int), __fxstatat);
  return real___fxstatat(ver, dirfd, path, st, flags);
}
VCAM_EXPORT int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* st, int flags) {
  if (stat_path(dirfd, path, st, (flags & AT_SYMLINK_NOFOLLOW) == 0) == 0) return 0;
  NEXT(int (*)(int, int, const char*, struct stat64*, int), __fxstatat64);
  return real___fxstatat64(ver, dirfd, path, st, flags);
}

VCAM_EXPORT int statx(int dirfd, const char* path, int flags, unsigned mask,
                      struct statx* stx) noexcept {
  bool by_fd = (flags & AT_EMPTY_PATH) && *path == '\0';
  if ((by_fd && is_device_fd(dirfd)) ||
      (!by_fd && is_device_path(dirfd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0))) {
    fake_statx(stx);
    return 0;
  }
  if (libc().statx == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return libc().statx(dirfd, path, flags, mask, stx);
}

// --- access and its kin --------------------------------------------------------------------

// V4L2 programs (ustreamer) check the node with access() before they open it.
// Its answer does not depend on which ids (real or effective) are checked.

VCAM_EXPORT int access(const char* path, int mode) noexcept {
  if (is_device_path(AT_FDCWD, path, true)) return fake_access(mode);
  NEXT(int (*)(const char*, int), access);
  return real_access(path, mode);
}

VCAM_EXPORT int euidaccess(const char* path, int mode) noexcept {
  if (is_device_path(AT_FDCWD, path, true)) return fake_access(mode);
  NEXT(int (*)(const char*, int), euidaccess);
  return real_euidaccess(path, mode);
}

VCAM_EXPORT int eaccess(const char* path, int mode) noexcept {
  if (is_device_path(AT_FDCWD, path, true)) return fake_access(mode);
  NEXT(int (*)(const char*, int), eaccess);
  return real_eaccess(path, mode);
}

namespace {
bool access_flags_valid(int flags) {
  return (flags & ~(AT_EACCESS | AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) == 0;
}

// faccessat and faccessat2 on the device: by path, or by descriptor with
// AT_EMPTY_PATH and an empty path. -2: not the device.
int device_faccessat(int dirfd, const char* path, int mode, int flags) {
  if (path == nullptr) return -2;
  bool by_fd = (flags & AT_EMPTY_PATH) && *path == '\0';
  if ((by_fd && is_device_fd(dirfd)) ||
      (!by_fd && is_device_path(dirfd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0))) {
    if (!access_flags_valid(flags)) {
      errno = EINVAL;
      return -1;
    }
    return fake_access(mode);
  }
  return -2;
}
}  // namespace

VCAM_EXPORT int faccessat(int dirfd, const char* path, int mode, int flags) noexcept {
  int r = device_faccessat(dirfd, path, mode, flags);
  if (r != -2) return r;
  NEXT(int (*)(int, const char*, int, int), faccessat);
  return real_faccessat(dirfd, path, mode, flags);
}

// glibc has no faccessat2 function (its faccessat makes that system call);
// programs that declare one of their own reach this, and anything but the
// device goes to the system call.
VCAM_EXPORT int faccessat2(int dirfd, const char* path, int mode, int flags) {
  int r = device_faccessat(dirfd, path, mode, flags);
  if (r != -2) return r;
  if (void* next = next_symbol("faccessat2"))
    return reinterpret_cast<int (*)(int, const char*, int, int)>(next)(dirfd, path, mode, flags);
  return static_cast<int>(syscall(SYS_faccessat2, dirfd, path, mode, flags));
}
