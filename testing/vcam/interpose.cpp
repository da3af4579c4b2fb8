// The libc entry points that libvcam.so replaces. Each one checks whether the
// call concerns the device (its path or its descriptor) and otherwise hands the
// call to the next definition, normally glibc's.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "vcam.h"

#define VCAM_EXPORT extern "C" __attribute__((visibility("default")))

// Fortified and legacy entry points that the headers do not declare.
extern "C" {
int __open_2(const char*, int);
int __open64_2(const char*, int);
int __openat_2(int, const char*, int);
int __openat64_2(int, const char*, int);
ssize_t __read_chk(int, void*, size_t, size_t);
int __poll_chk(struct pollfd*, nfds_t, int, size_t);
int __ppoll_chk(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*, size_t);
int __xstat(int, const char*, struct stat*);
int __xstat64(int, const char*, struct stat64*);
int __lxstat(int, const char*, struct stat*);
int __lxstat64(int, const char*, struct stat64*);
int __fxstat(int, int, struct stat*);
int __fxstat64(int, int, struct stat64*);
int __fxstatat(int, int, const char*, struct stat*, int);
int __fxstatat64(int, int, const char*, struct stat64*, int);
}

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

void* next(const char* name) {
  void* p = dlsym(RTLD_NEXT, name);
  for (const char* version : compat_versions) {
    if (p != nullptr) break;
    p = dlvsym(RTLD_NEXT, name, version);
  }
  return p;
}

template <typename F>
F next_as(const char* name) {
  return reinterpret_cast<F>(next(name));
}

[[noreturn]] void missing(const char* name) {
  const char text[] = "vcam: libc function missing: ";
  ssize_t n = write(2, text, sizeof text - 1);
  n = write(2, name, strlen(name));
  n = write(2, "\n", 1);
  (void)n;
  abort();
}

template <typename F>
F resolve(F& slot, const char* name) {
  if (slot == nullptr) slot = next_as<F>(name);
  if (slot == nullptr) missing(name);
  return slot;
}

#define NEXT(type, name)                  \
  using fn_##name = type;                 \
  static fn_##name next_##name = nullptr; \
  auto real_##name = resolve(next_##name, #name)

}  // namespace

const libc_functions& libc() {
  static const libc_functions functions = [] {
    libc_functions f{};
    f.open = next_as<decltype(f.open)>("open");
    f.openat = next_as<decltype(f.openat)>("openat");
    f.close = next_as<decltype(f.close)>("close");
    f.read = next_as<decltype(f.read)>("read");
    f.mmap = next_as<decltype(f.mmap)>("mmap");
    f.munmap = next_as<decltype(f.munmap)>("munmap");
    f.ioctl = next_as<decltype(f.ioctl)>("ioctl");
    f.select = next_as<decltype(f.select)>("select");
    f.pselect = next_as<decltype(f.pselect)>("pselect");
    f.poll = next_as<decltype(f.poll)>("poll");
    f.ppoll = next_as<decltype(f.ppoll)>("ppoll");
    f.stat = next_as<decltype(f.stat)>("stat");
    f.lstat = next_as<decltype(f.lstat)>("lstat");
    f.fstat = next_as<decltype(f.fstat)>("fstat");
    f.fstatat = next_as<decltype(f.fstatat)>("fstatat");
    f.statx = next_as<decltype(f.statx)>("statx");
    f.fcntl = next_as<decltype(f.fcntl)>("fcntl");
    f.dup = next_as<decltype(f.dup)>("dup");
    f.dup2 = next_as<decltype(f.dup2)>("dup2");
    f.dup3 = next_as<decltype(f.dup3)>("dup3");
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

namespace {

bool wants_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// --- waits ---------------------------------------------------------------------

// Milliseconds for the trace (rounded down), -1 for no timeout.
int64_t ms_of(const timespec* ts) {
  if (ts == nullptr) return -1;
  return static_cast<int64_t>(ts->tv_sec) * 1000 + ts->tv_nsec / 1000000;
}

bool bit(const fd_set* set, int fd) {
  if (set == nullptr) return false;
  const unsigned long* words = reinterpret_cast<const unsigned long*>(set);
  const int per_word = 8 * sizeof(unsigned long);
  return (words[fd / per_word] >> (fd % per_word)) & 1ul;
}

void clear_bit(fd_set* set, int fd) {
  if (set == nullptr) return;
  unsigned long* words = reinterpret_cast<unsigned long*>(set);
  const int per_word = 8 * sizeof(unsigned long);
  words[fd / per_word] &= ~(1ul << (fd % per_word));
}

// The device descriptor among the first nfds of the sets, or -1.
int device_in_sets(int nfds, const fd_set* r, const fd_set* w, const fd_set* e) {
  for (int fd = 0; fd < nfds; ++fd)
    if ((bit(r, fd) || bit(w, fd) || bit(e, fd)) && is_device_fd(fd)) return fd;
  return -1;
}

int64_t deadline_of(const timespec* ts) {
  if (ts == nullptr) return -1;
  return now_ns() + static_cast<int64_t>(ts->tv_sec) * 1000000000 + ts->tv_nsec;
}

// How long one pass may sleep: up to the caller's deadline, but never past the
// moment the next frame is due, so that the descriptor turns readable in time.
bool slice(int fd, int64_t deadline, timespec& out, bool& infinite) {
  int64_t left = deadline < 0 ? -1 : std::max<int64_t>(deadline - now_ns(), 0);
  int64_t change = next_change_ns(fd);
  if (change >= 0 && (left < 0 || change < left)) left = change + 1000;  // just past the due time
  infinite = left < 0;
  if (!infinite)
    out = timespec{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
  return deadline >= 0 && now_ns() >= deadline;
}

// select and pselect on sets that include the device.
int select_like(const char* name, int nfds, fd_set* r, fd_set* w, fd_set* e,
                const timespec* timeout, const sigset_t* mask, int dev_fd) {
  int64_t trace_ms = ms_of(timeout);
  if (int err = before_wait(dev_fd)) {
    trace_wait(name, trace_ms, -1, err);
    errno = err;
    return -1;
  }
  size_t bytes = (static_cast<size_t>(nfds) + 8 * sizeof(unsigned long) - 1) /
                 (8 * sizeof(unsigned long)) * sizeof(unsigned long);
  std::vector<unsigned char> in_r(bytes), in_w(bytes), in_e(bytes);
  if (r) memcpy(in_r.data(), r, bytes);
  if (w) memcpy(in_w.data(), w, bytes);
  if (e) memcpy(in_e.data(), e, bytes);
  // A capture device is never writable; the eventfd behind it always is.
  if (w) clear_bit(reinterpret_cast<fd_set*>(in_w.data()), dev_fd);
  int64_t deadline = deadline_of(timeout);
  for (;;) {
    if (r) memcpy(r, in_r.data(), bytes);
    if (w) memcpy(w, in_w.data(), bytes);
    if (e) memcpy(e, in_e.data(), bytes);
    timespec ts{};
    bool infinite = false;
    bool expired = slice(dev_fd, deadline, ts, infinite);
    int n = libc().pselect(nfds, r, w, e, infinite ? nullptr : &ts, mask);
    int err = errno;
    if (n != 0 || expired || (deadline >= 0 && now_ns() >= deadline)) {
      trace_wait(name, trace_ms, n, err);
      errno = err;
      return n;
    }
    refresh_readiness(dev_fd);
  }
}

int poll_like(const char* name, struct pollfd* fds, nfds_t nfds, const timespec* timeout,
              const sigset_t* mask) {
  int dev_fd = -1;
  for (nfds_t i = 0; i < nfds && dev_fd < 0; ++i)
    if (is_device_fd(fds[i].fd)) dev_fd = fds[i].fd;
  if (dev_fd < 0) return libc().ppoll(fds, nfds, timeout, mask);
  int64_t trace_ms = ms_of(timeout);
  if (int err = before_wait(dev_fd)) {
    trace_wait(name, trace_ms, -1, err);
    errno = err;
    return -1;
  }
  std::vector<struct pollfd> copy(fds, fds + nfds);
  const short write_events = POLLOUT | POLLWRNORM | POLLWRBAND;
  for (struct pollfd& p : copy)
    if (p.fd == dev_fd) p.events &= static_cast<short>(~write_events);
  int64_t deadline = deadline_of(timeout);
  for (;;) {
    timespec ts{};
    bool infinite = false;
    bool expired = slice(dev_fd, deadline, ts, infinite);
    int n = libc().ppoll(copy.data(), nfds, infinite ? nullptr : &ts, mask);
    int err = errno;
    if (n < 0) {
      trace_wait(name, trace_ms, -1, err);
      errno = err;
      return -1;
    }
    if (n > 0 || expired || (deadline >= 0 && now_ns() >= deadline)) {
      for (nfds_t i = 0; i < nfds; ++i) fds[i].revents = copy[i].revents;
      trace_wait(name, trace_ms, n, 0);
      return n;
    }
    refresh_readiness(dev_fd);
  }
}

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

// --- open ------------------------------------------------------------------------

namespace {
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

VCAM_EXPORT int open(const char* path, int flags, ...) VCAM_OPEN_BODY(AT_FDCWD) VCAM_EXPORT
    int open64(const char* path, int flags, ...) VCAM_OPEN_BODY(AT_FDCWD) VCAM_EXPORT
    int openat(int dirfd, const char* path, int flags, ...) VCAM_OPEN_BODY(dirfd) VCAM_EXPORT
    int openat64(int dirfd, const char* path, int flags, ...) VCAM_OPEN_BODY(dirfd)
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

// --- close, read, ioctl, mmap ----------------------------------------------------------

namespace {
// The device descriptors registered with each epoll instance. Never
// destroyed, lock included, as the device: descriptors are closed after
// static destructors have run.
struct epoll_registry {
  std::mutex lock;
  std::map<int, std::set<int>> members;
};
epoll_registry& epolls() {
  static epoll_registry* const registry = new epoll_registry;
  return *registry;
}

void forget_epoll(int fd) {
  epoll_registry& r = epolls();
  std::lock_guard<std::mutex> g(r.lock);
  r.members.erase(fd);
  for (auto& [epfd, members] : r.members) members.erase(fd);
}

int epoll_device(int epfd) {
  epoll_registry& r = epolls();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.members.find(epfd);
  return it == r.members.end() || it->second.empty() ? -1 : *it->second.begin();
}
}  // namespace

VCAM_EXPORT int close(int fd) {
  forget_epoll(fd);
  if (is_device_fd(fd)) return device_close(fd);
  return libc().close(fd);
}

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
  int r = device_munmap(addr, length, handled);
  if (handled) return r;
  return libc().munmap(addr, length);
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

// --- waits -------------------------------------------------------------------------------

VCAM_EXPORT int select(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* tv) {
  int dev_fd = nfds > 0 ? device_in_sets(nfds, r, w, e) : -1;
  if (dev_fd < 0) return libc().select(nfds, r, w, e, tv);
  timespec ts{};
  if (tv != nullptr) ts = timespec{tv->tv_sec, static_cast<long>(tv->tv_usec) * 1000};
  int64_t start = now_ns();
  int n = select_like("select", nfds, r, w, e, tv ? &ts : nullptr, nullptr, dev_fd);
  if (tv != nullptr) {
    // Linux select reports the time not slept.
    int err = errno;
    int64_t left = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec - (now_ns() - start);
    if (left < 0) left = 0;
    tv->tv_sec = static_cast<time_t>(left / 1000000000);
    tv->tv_usec = static_cast<suseconds_t>(left % 1000000000 / 1000);
    errno = err;
  }
  return n;
}

VCAM_EXPORT int pselect(int nfds, fd_set* r, fd_set* w, fd_set* e, const struct timespec* ts,
                        const sigset_t* mask) {
  int dev_fd = nfds > 0 ? device_in_sets(nfds, r, w, e) : -1;
  if (dev_fd < 0) return libc().pselect(nfds, r, w, e, ts, mask);
  return select_like("pselect", nfds, r, w, e, ts, mask, dev_fd);
}

VCAM_EXPORT int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  bool any = false;
  for (nfds_t i = 0; i < nfds && !any; ++i) any = is_device_fd(fds[i].fd);
  if (!any) return libc().poll(fds, nfds, timeout);
  timespec ts{timeout / 1000, static_cast<long>(timeout % 1000) * 1000000};
  return poll_like("poll", fds, nfds, timeout < 0 ? nullptr : &ts, nullptr);
}

VCAM_EXPORT int ppoll(struct pollfd* fds, nfds_t nfds, const struct timespec* ts,
                      const sigset_t* mask) {
  return poll_like("ppoll", fds, nfds, ts, mask);
}

VCAM_EXPORT int __poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t fdslen) {
  if (fdslen / sizeof *fds < nfds) abort();
  return poll(fds, nfds, timeout);
}

VCAM_EXPORT int __ppoll_chk(struct pollfd* fds, nfds_t nfds, const struct timespec* ts,
                            const sigset_t* mask, size_t fdslen) {
  if (fdslen / sizeof *fds < nfds) abort();
  return ppoll(fds, nfds, ts, mask);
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

// --- epoll ----------------------------------------------------------------------------------

VCAM_EXPORT int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) noexcept {
  NEXT(int (*)(int, int, int, struct epoll_event*), epoll_ctl);
  if (!is_device_fd(fd)) return real_epoll_ctl(epfd, op, fd, event);
  struct epoll_event masked {};
  if (event != nullptr) {
    masked = *event;
    masked.events &= ~static_cast<uint32_t>(EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND);
  }
  int r = real_epoll_ctl(epfd, op, fd, event != nullptr ? &masked : nullptr);
  if (r == 0) {
    epoll_registry& registry = epolls();
    std::lock_guard<std::mutex> g(registry.lock);
    if (op == EPOLL_CTL_DEL)
      registry.members[epfd].erase(fd);
    else
      registry.members[epfd].insert(fd);
  }
  return r;
}

namespace {
int epoll_like(const char* name, int epfd, struct epoll_event* events, int maxevents, int timeout,
               const sigset_t* mask) {
  NEXT(int (*)(int, struct epoll_event*, int, int, const sigset_t*), epoll_pwait);
  int dev_fd = epoll_device(epfd);
  if (dev_fd < 0) return real_epoll_pwait(epfd, events, maxevents, timeout, mask);
  timespec limit{timeout / 1000, static_cast<long>(timeout % 1000) * 1000000};
  const timespec* timeout_ts = timeout < 0 ? nullptr : &limit;
  int64_t trace_ms = ms_of(timeout_ts);
  if (int err = before_wait(dev_fd)) {
    trace_wait(name, trace_ms, -1, err);
    errno = err;
    return -1;
  }
  int64_t deadline = deadline_of(timeout_ts);
  for (;;) {
    timespec ts{};
    bool infinite = false;
    bool expired = slice(dev_fd, deadline, ts, infinite);
    // Rounded up to whole milliseconds, so that the frame is due when it ends.
    int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    int ms =
        infinite ? -1 : static_cast<int>(std::min<int64_t>((ns + 999999) / 1000000, INT32_MAX));
    int n = real_epoll_pwait(epfd, events, maxevents, ms, mask);
    int err = errno;
    if (n != 0 || expired || (deadline >= 0 && now_ns() >= deadline)) {
      trace_wait(name, trace_ms, n, err);
      errno = err;
      return n;
    }
    refresh_readiness(dev_fd);
  }
}
}  // namespace

VCAM_EXPORT int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout) {
  return epoll_like("epoll_wait", epfd, events, maxevents, timeout, nullptr);
}

VCAM_EXPORT int epoll_pwait(int epfd, struct epoll_event* events, int maxevents, int timeout,
                            const sigset_t* mask) {
  return epoll_like("epoll_pwait", epfd, events, maxevents, timeout, mask);
}

// --- stat family -------------------------------------------------------------------------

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
