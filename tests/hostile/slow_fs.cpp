// A slow file system for the hostile-load cases, as an LD_PRELOAD library:
// every write() to a file below SLOW_FS_DIR, and every rename() of a path
// below it, sleeps SLOW_FS_DELAY_MS milliseconds first (as an SD card or a
// network mount can), then does what it was asked. Everything else passes
// straight through. Without SLOW_FS_DIR it changes nothing.
// With SLOW_FS_CONTROL naming a file, the delay is the number in that file
// at each call (SLOW_FS_DELAY_MS while it is missing), so that a test can
// make the disk slow and fast again while the program runs.

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* slowDir() {
  static const char* dir = [] {
    const char* d = std::getenv("SLOW_FS_DIR");
    return d && *d ? d : nullptr;
  }();
  return dir;
}

long delayMs() {
  static const long fixed = [] {
    const char* v = std::getenv("SLOW_FS_DELAY_MS");
    return v ? std::strtol(v, nullptr, 10) : 500L;
  }();
  static const char* control = std::getenv("SLOW_FS_CONTROL");
  if (!control) return fixed;
  const int fd = open(control, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fixed;
  char text[32] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n > 0 ? std::strtol(text, nullptr, 10) : fixed;
}

void delay() {
  const long ms = delayMs();
  if (ms <= 0) return;
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Whether path lies in the slow folder (the folder itself or below it).
bool below(const char* path) {
  const char* dir = slowDir();
  if (!dir || !path) return false;
  const size_t n = std::strlen(dir);
  return std::strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

bool fdBelow(int fd) {
  if (!slowDir() || fd <= 2) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return below(path);
}

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  const int saved = errno;
  if (fdBelow(fd)) delay();
  errno = saved;
  return real(fd, data, size);
}

int rename(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  if (below(from) || below(to)) delay();
  return real(from, to);
}

}  // extern "C"
