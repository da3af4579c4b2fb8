// Mapping: mmap, mmap64 and munmap of the device's buffers.
#include <sys/mman.h>

#include "interpose.h"

using namespace vcam;

// Routes mappings by descriptor, between the device and libc; munmap gets only an address, so it
// has to ask the device first.
VCAM_EXPORT void* mmap(void* addr, size_t length, int prot, int flags, int fd,
                       off_t offset) noexcept {
  if (is_device_fd(fd)) return device_mmap(addr, length, prot, flags, fd, offset);
  return libc().mmap(addr, length, prot, flags, fd, offset);
}

VCAM_EXPORT void* mmap64(void* addr, size_t length, int prot, int flags, int fd,
                         off_t offset) noexcept {
  return mmap(addr, length, prot, flags, fd, offset);
}

VCAM_EXPORT int munmap(void* addr, size_t length) noexcept {
  bool handled = false;
  // The flag, not the result, decides whether libc is called: r counts only when handled was set.
  int r = device_munmap(addr, length, handled);
  if (handled) return r;
  return libc().munmap(addr, length);
}
