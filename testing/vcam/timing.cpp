// Frame timing: when the next frame is due, the descriptor's readiness that
// follows from it, and the waits (select, poll, epoll) on the device.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>

#include "device.h"

namespace vcam {

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool nonblocking(int fd) {
  int flags = libc().fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

void frame_clock::start(const config& c, int64_t now) {
  sequence_ = 0;
  delivered_ = 0;
  next_due_ = now + c.period_ns;
  if (c.silence && c.silence_after == 0)
    next_due_ = std::max(next_due_, now + c.silence_ms * 1000000);
}

void frame_clock::taken(const config& c, int64_t now) {
  ++sequence_;
  ++delivered_;
  // A client that fell behind gets the frame it missed at once, not a burst.
  next_due_ += c.period_ns;
  if (next_due_ < now) next_due_ = now;
  if (c.silence && delivered_ == c.silence_after)
    next_due_ = std::max(next_due_, now + c.silence_ms * 1000000);
}

bool device_state::frame_ready(int64_t now) const { return frame_coming() && clock.due(now); }

void device_state::start_stream(int64_t now) {
  // Motion-JPEG's loop of frames is encoded before the first frame is due.
  frames.prepare(fmt);
  clock.start(cfg, std::max(now, now_ns()));
}

namespace {
// The eventfd behind descriptor fd turns readable or not.
void set_signalled(int fd, open_file& file, bool ready) {
  if (file.signalled == ready) return;
  uint64_t v = 1;
  if (ready) {
    if (write(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return;
  } else {
    if (libc().read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return;
  }
  file.signalled = ready;
}
}  // namespace

void device_state::refresh_readiness() {
  bool ready = spurious_pending || frame_ready(now_ns());
  for (const auto& [fd, file] : fds) set_signalled(fd, files[file], ready);
}

void device_state::wait_for_frame(std::unique_lock<std::mutex>& held) {
  if (!frame_coming()) {
    changed.wait(held);
    return;
  }
  // steady_clock is CLOCK_MONOTONIC, the clock of next_due.
  std::chrono::steady_clock::time_point due{std::chrono::nanoseconds(clock.next_due())};
  changed.wait_until(held, due);
}

// --- waits ---------------------------------------------------------------------------

int before_wait(int fd) {
  device_state& d = dev();
  std::lock_guard<std::mutex> g(d.lock);
  if (!d.has_fd(fd)) return 0;
  if (int e = d.faults.next("select")) return e;
  ++d.waits;
  // A wait starts read() streaming, as the kernel's read emulation does.
  if (!d.stream_active() && d.buffers.memory() == 0 && (d.cfg.caps & V4L2_CAP_READWRITE)) {
    d.fileio = true;
    d.owner = d.file_of(fd);
    d.start_stream(now_ns());
  }
  if (d.waits == d.cfg.spurious) d.spurious_pending = true;
  d.refresh_readiness();
  return 0;
}

int64_t next_change_ns(int fd) {
  device_state& d = dev();
  std::lock_guard<std::mutex> g(d.lock);
  if (!d.has_fd(fd) || d.spurious_pending || !d.frame_coming()) return -1;
  int64_t left = d.clock.next_due() - now_ns();
  return left < 0 ? 0 : left;
}

void refresh_readiness(int fd) {
  device_state& d = dev();
  std::lock_guard<std::mutex> g(d.lock);
  if (d.has_fd(fd)) d.refresh_readiness();
}

}  // namespace vcam
