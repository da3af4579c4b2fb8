// Preloaded into camcast by the latency benchmark only: notes when each
// fragment has been handed to the kernel, without changing what is sent.
// Over UDP a fragment is one datagram; over TCP one record, noted when its
// payload has gone. A line "NS LENGTH LAST\n" (CLOCK_MONOTONIC; LAST is 1
// for the short fragment that ends an image) goes to the file named by
// CAMCAST_SEND_PROBE, written after the send has returned (about 2 us).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t kFullDatagram = 8504;
constexpr size_t kFullPayload = 8500;

int probe_fd() {
  static const int fd = [] {
    const char* path = std::getenv("CAMCAST_SEND_PROBE");
    return path ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
  }();
  return fd;
}

void note(ssize_t sent, bool last) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int saved = errno;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%lld %zd %d\n",
                              static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, sent,
                              last ? 1 : 0);
  if (probe_fd() >= 0 && write(probe_fd(), line, static_cast<size_t>(n)) != n) {
    // nothing to be done; the benchmark counts the image as not sent
  }
  errno = saved;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t sendto(int fd, const void* buf,
                                                                 size_t len, int flags,
                                                                 const sockaddr* to,
                                                                 socklen_t tolen) {
  static const auto real =
      next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
  const ssize_t r = real(fd, buf, len, flags, to, tolen);
  if (r > 0) note(r, len < kFullDatagram);
  return r;
}

extern "C" __attribute__((visibility("default"))) ssize_t send(int fd, const void* buf, size_t len,
                                                               int flags) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, int)>("send");
  // camcast's one connection carries records: an 8-byte header (index and
  // payload length, big endian) in one send, then the payload, which a short
  // send may split. Follow the record to find the end of a short payload.
  static size_t payload_left = 0;
  static bool last_of_image = false;  // the record's payload is short
  const ssize_t r = real(fd, buf, len, flags);
  if (r <= 0) return r;
  const auto* b = static_cast<const unsigned char*>(buf);
  if (payload_left == 0 && len == 8 && r == 8) {
    payload_left = static_cast<size_t>(b[4]) << 24 | static_cast<size_t>(b[5]) << 16 |
                   static_cast<size_t>(b[6]) << 8 | b[7];
    last_of_image = payload_left < kFullPayload;
  } else if (payload_left > 0) {
    payload_left -= static_cast<size_t>(r) < payload_left ? static_cast<size_t>(r) : payload_left;
    if (payload_left == 0) note(r, last_of_image);
  }
  return r;
}
