// The waits: select, pselect, poll, ppoll (and their fortified forms),
// epoll_wait and epoll_pwait. A wait that includes the device sleeps in slices
// that end when the next frame is due, so that the descriptor turns readable in
// time.
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "interpose.h"

// Fortified and legacy entry points that the headers do not declare.
extern "C" {
// The trailing size_t is the size in bytes of the caller's array; the definitions below compare
// nfds with it before they go on to the plain waits.
int __poll_chk(struct pollfd*, nfds_t, int, size_t);
int __ppoll_chk(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*, size_t);
}

namespace vcam {

namespace {

// Milliseconds for the trace (rounded down), -1 for no timeout.
int64_t ms_of(const timespec* ts) {
  // A null timespec means wait forever. Otherwise {1 s, 500999999 ns} gives 1500, since the
  // division drops the rest.
  if (ts == nullptr) return -1;
  return static_cast<int64_t>(ts->tv_sec) * 1000 + ts->tv_nsec / 1000000;
}

// Indexes the words directly instead of using FD_ISSET, so fd may exceed FD_SETSIZE when the
// caller allocated a larger set. With 64-bit words, fd 70 is bit 6 of word 1. A null set contains
// nothing.
bool bit(const fd_set* set, int fd) {
  if (set == nullptr) return false;
  const unsigned long* words = reinterpret_cast<const unsigned long*>(set);
  const int per_word = 8 * sizeof(unsigned long);
  return (words[fd / per_word] >> (fd % per_word)) & 1ul;
}

// Touches only the word that holds fd, so it also works on a buffer shorter than a whole fd_set,
// as select_like passes it.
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

// Turns a relative timeout into a fixed point on the now_ns() clock, so that several slices
// together don't sleep longer than the caller asked. -1 stands for no deadline.
int64_t deadline_of(const timespec* ts) {
  if (ts == nullptr) return -1;
  return now_ns() + static_cast<int64_t>(ts->tv_sec) * 1000000000 + ts->tv_nsec;
}

// How long one pass may sleep: up to the caller's deadline, but never past the
// moment the next frame is due, so that the descriptor turns readable in time.
bool slice(int fd, int64_t deadline, timespec& out, bool& infinite) {
  // A deadline already passed is clamped to 0, because a negative value here would read as no
  // limit.
  int64_t left = deadline < 0 ? -1 : std::max<int64_t>(deadline - now_ns(), 0);
  int64_t change = next_change_ns(fd);
  // With 100 ms left and a frame due in 33 ms, left becomes 33001000 ns. A negative change sets no
  // limit of its own.
  if (change >= 0 && (left < 0 || change < left)) left = change + 1000;  // just past the due time
  // Endless only when there is neither a deadline nor a change to wait for; out is then left
  // unset, and callers must pass no timeout.
  infinite = left < 0;
  if (!infinite)
    out = timespec{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
  // True means the deadline passed before the sleep began, so the coming pass is the last. A zero
  // timeout therefore still gets one look at the descriptors.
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
  // Rounded up to whole words, the unit in which the sets are read and written: nfds 65 with
  // 64-bit words gives 16 bytes. Copying sizeof(fd_set) instead could overrun a smaller set or cut
  // off a larger one.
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
    // Each pselect overwrites the sets with its results, and a slice that times out leaves them
    // empty. Without this restore the next pass would watch nothing.
    if (r) memcpy(r, in_r.data(), bytes);
    if (w) memcpy(w, in_w.data(), bytes);
    if (e) memcpy(e, in_e.data(), bytes);
    timespec ts{};
    bool infinite = false;
    bool expired = slice(dev_fd, deadline, ts, infinite);
    int n = libc().pselect(nfds, r, w, e, infinite ? nullptr : &ts, mask);
    // Saved at once, since the clock and trace calls that follow may change errno.
    int err = errno;
    // Nonzero n covers both ready descriptors and failures such as EINTR, which end the wait
    // instead of being retried.
    if (n != 0 || expired || (deadline >= 0 && now_ns() >= deadline)) {
      trace_wait(name, trace_ms, n, err);
      errno = err;
      return n;
    }
    // Reached only when a slice ran out with nothing ready and time remains; readiness is brought
    // up to date before sleeping again.
    refresh_readiness(dev_fd);
  }
}

// Looks for the device itself, because ppoll calls it without checking; an array without one goes
// straight to the real ppoll.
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
  // The passes work on a copy, so the caller's events fields keep their write bits; only revents
  // is written back.
  std::vector<struct pollfd> copy(fds, fds + nfds);
  const short write_events = POLLOUT | POLLWRNORM | POLLWRBAND;
  // Covers every entry with this descriptor, since poll allows the same one to be listed more than
  // once.
  for (struct pollfd& p : copy)
    if (p.fd == dev_fd) p.events &= static_cast<short>(~write_events);
  int64_t deadline = deadline_of(timeout);
  for (;;) {
    timespec ts{};
    bool infinite = false;
    bool expired = slice(dev_fd, deadline, ts, infinite);
    int n = libc().ppoll(copy.data(), nfds, infinite ? nullptr : &ts, mask);
    int err = errno;
    // On failure the caller's revents stay as they were.
    if (n < 0) {
      trace_wait(name, trace_ms, -1, err);
      errno = err;
      return -1;
    }
    if (n > 0 || expired || (deadline >= 0 && now_ns() >= deadline)) {
      // Also done on a timeout, where n is 0, so that stale revents from an earlier call are
      // cleared.
      for (nfds_t i = 0; i < nfds; ++i) fds[i].revents = copy[i].revents;
      trace_wait(name, trace_ms, n, 0);
      return n;
    }
    refresh_readiness(dev_fd);
  }
}

// The device descriptors registered with each epoll instance. Never
// destroyed, lock included, as the device: descriptors are closed after
// static destructors have run.
struct epoll_registry {
  // Guards members; it must be held for every access, as threads may wait on and change epoll
  // instances at once.
  std::mutex lock;
  std::map<int, std::set<int>> members;
};
epoll_registry& epolls() {
  static epoll_registry* const registry = new epoll_registry;
  return *registry;
}

}  // namespace

// The number is dropped both as an epoll instance and as a member of others. Otherwise a later
// descriptor that reuses it would inherit the old registration.
void forget_epoll(int fd) {
  epoll_registry& r = epolls();
  std::lock_guard<std::mutex> g(r.lock);
  r.members.erase(fd);
  for (auto& [epfd, members] : r.members) members.erase(fd);
}

namespace {
// Gives the lowest registered device descriptor, or -1 when the instance is unknown or its set has
// become empty.
int epoll_device(int epfd) {
  epoll_registry& r = epolls();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.members.find(epfd);
  return it == r.members.end() || it->second.empty() ? -1 : *it->second.begin();
}
}  // namespace
}  // namespace vcam

using namespace vcam;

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
    // With a 2 s timeout and 0.5 s spent, tv becomes {1, 500000}. An overrun is reported as zero.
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
  // 2500 ms becomes {2, 500000000}. A negative timeout also fills ts, but a null pointer is passed
  // in its place.
  timespec ts{timeout / 1000, static_cast<long>(timeout % 1000) * 1000000};
  return poll_like("poll", fds, nfds, timeout < 0 ? nullptr : &ts, nullptr);
}

VCAM_EXPORT int ppoll(struct pollfd* fds, nfds_t nfds, const struct timespec* ts,
                      const sigset_t* mask) {
  return poll_like("ppoll", fds, nfds, ts, mask);
}

VCAM_EXPORT int __poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t fdslen) {
  // Dividing the size avoids the overflow that multiplying nfds could cause. An 80-byte array of
  // 8-byte entries allows nfds up to 10.
  if (fdslen / sizeof *fds < nfds) abort();
  return poll(fds, nfds, timeout);
}

VCAM_EXPORT int __ppoll_chk(struct pollfd* fds, nfds_t nfds, const struct timespec* ts,
                            const sigset_t* mask, size_t fdslen) {
  if (fdslen / sizeof *fds < nfds) abort();
  return ppoll(fds, nfds, ts, mask);
}

// --- epoll ----------------------------------------------------------------------------------

VCAM_EXPORT int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) noexcept {
  NEXT(int (*)(int, int, int, struct epoll_event*), epoll_ctl);
  if (!is_device_fd(fd)) return real_epoll_ctl(epfd, op, fd, event);
  struct epoll_event masked {};
  // The event is masked in a copy, leaving the caller's untouched. It may be null, as
  // EPOLL_CTL_DEL permits, and is then passed on as null.
  if (event != nullptr) {
    masked = *event;
    masked.events &= ~static_cast<uint32_t>(EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND);
  }
  int r = real_epoll_ctl(epfd, op, fd, event != nullptr ? &masked : nullptr);
  // Only a successful call is recorded, so a rejected add doesn't make later waits treat the
  // instance as holding the device.
  if (r == 0) {
    epoll_registry& registry = epolls();
    std::lock_guard<std::mutex> g(registry.lock);
    // EPOLL_CTL_MOD takes the insert branch too, which changes nothing for a descriptor already in
    // the set.
    if (op == EPOLL_CTL_DEL)
      registry.members[epfd].erase(fd);
    else
      registry.members[epfd].insert(fd);
  }
  return r;
}

namespace {
// Serves both epoll waits through the real epoll_pwait; a null mask leaves the signal mask alone,
// which makes it equal to epoll_wait.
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
    // 33001000 ns becomes 34 ms, while 0 stays 0 and doesn't block. Rounding down would wake
    // before the frame and spin through short passes. A slice capped at INT32_MAX is simply
    // followed by another.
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
