// The next definitions of the libc functions that vcam replaces, looked up
// once, and the helpers every interpose_*.cpp uses to find them.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "interpose.h"

namespace vcam {

namespace {

// The versions under which this target's glibc keeps its old entry points
// (the __xstat family, compat symbols only since glibc 2.33, which plain
// dlsym does not find): on x86-64 the first release's, 2.2.5, and 2.4 for the
// *at forms added then; on aarch64 the port's first release, 2.17, for all.
#if defined(__x86_64__)
constexpr const char* compat_versions[] = {"GLIBC_2.2.5", "GLIBC_2.4"};
#elif defined(__aarch64__)
constexpr const char* compat_versions[] = {"GLIBC_2.17"};
#else
#error "vcam: name the glibc versions of this target's compat stat symbols"
#endif

}  // namespace

void* next_symbol(const char* name) {
  void* p = dlsym(RTLD_NEXT, name);
  for (const char* version : compat_versions) {
    if (p != nullptr) break;
    p = dlvsym(RTLD_NEXT, name, version);
  }
  return p;
}

void missing(const char* name) {
  const char text[] = "vcam: libc function missing: ";
  ssize_t n = write(2, text, sizeof text - 1);
  n = write(2, name, strlen(name));
  n = write(2, "\n", 1);
  (void)n;
  abort();
}

namespace {
template <typename F>
F as(const char* name) {
  return reinterpret_cast<F>(next_symbol(name));
}
}  // namespace

const libc_functions& libc() {
  static const libc_functions functions = [] {
    libc_functions f{};
    f.open = as<decltype(f.open)>("open");
    f.openat = as<decltype(f.openat)>("openat");
    f.close = as<decltype(f.close)>("close");
    f.read = as<decltype(f.read)>("read");
    f.mmap = as<decltype(f.mmap)>("mmap");
    f.munmap = as<decltype(f.munmap)>("munmap");
    f.ioctl = as<decltype(f.ioctl)>("ioctl");
    f.select = as<decltype(f.select)>("select");
    f.pselect = as<decltype(f.pselect)>("pselect");
    f.poll = as<decltype(f.poll)>("poll");
    f.ppoll = as<decltype(f.ppoll)>("ppoll");
    f.stat = as<decltype(f.stat)>("stat");
    f.lstat = as<decltype(f.lstat)>("lstat");
    f.fstat = as<decltype(f.fstat)>("fstat");
    f.fstatat = as<decltype(f.fstatat)>("fstatat");
    f.statx = as<decltype(f.statx)>("statx");
    f.fcntl = as<decltype(f.fcntl)>("fcntl");
    f.dup = as<decltype(f.dup)>("dup");
    f.dup2 = as<decltype(f.dup2)>("dup2");
    f.dup3 = as<decltype(f.dup3)>("dup3");
    if (f.open == nullptr || f.close == nullptr || f.read == nullptr || f.mmap == nullptr ||
        f.munmap == nullptr || f.ioctl == nullptr || f.select == nullptr || f.pselect == nullptr ||
        f.poll == nullptr || f.ppoll == nullptr || f.stat == nullptr || f.lstat == nullptr ||
        f.fstat == nullptr || f.fstatat == nullptr || f.openat == nullptr || f.fcntl == nullptr ||
        f.dup == nullptr || f.dup2 == nullptr || f.dup3 == nullptr)
      missing("open/close/read/mmap/munmap/ioctl/select/poll/stat");
    return f;
  }();
  return functions;
}

}  // namespace vcam
