// The device's lifetime: the one device state, its open descriptors (open,
// close, dup) and what stat reports for it.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "device.h"

namespace vcam {

// Keeps the one device state, created on first use and never destroyed, and the table of
// descriptors that stand for the device. Each open gets a file number, and duplicated descriptors
// share it, so ownership of the stream belongs to the open file and not to a descriptor. The first
// open resets the device, and the owner's last close frees its buffers. The entry points hold the
// device lock while they use this state.
device_state& dev() {
  static device_state* const state = new device_state;
  return *state;
}

void device_state::release_queue() {
  buffers.release();
  streaming = false;
  fileio = false;
  owner = -1;
  changed.notify_all();
}

// With no open files the result is V4L2_PRIORITY_UNSET, the lowest value.
uint32_t device_state::max_priority() const {
  uint32_t p = V4L2_PRIORITY_UNSET;
  for (const auto& [id, file] : files) p = std::max(p, file.priority);
  return p;
}

// cfg must be in place first: the start format and the crop come from it. The 640x480 request goes
// through negotiate(), and the result becomes the current format.
void device_state::reset() {
  release_queue();
  spurious_pending = false;
  waits = dequeues = userptr_dequeues = 0;
  clock.reset();
  v4l2_pix_format p{};
  p.width = 640;
  p.height = 480;
  p.pixelformat = cfg.formats.front();
  negotiate(p);
  fmt = p;
  crop = v4l2_rect{0, 0, cfg.crop_width, cfg.crop_height};
}

// A descriptor that is not the device's is ignored, so device_dup() can pass whatever number was
// replaced.
void device_state::drop_fd(int fd) {
  auto it = fds.find(fd);
  if (it == fds.end()) return;
  int file = it->second;
  fds.erase(it);
  bool shared = false;
  for (const auto& entry : fds) shared = shared || entry.second == file;
  if (shared) return;
  files.erase(file);
  // As a driver's release: the owner's last close stops its stream and frees
  // its buffers.
  if (owner == file || fds.empty()) release_queue();
}

bool is_device_fd(int fd) {
  if (fd < 0) return false;
  device_state& d = dev();
  std::lock_guard<std::mutex> g(d.lock);
  return d.has_fd(fd);
}

int device_open(const char* path, int flags) {
  (void)path;
  device_state& d = dev();
  std::lock_guard<std::mutex> g(d.lock);
  config c;
  if (!read_config(c)) return fail(EINVAL);
  d.cfg = std::move(c);
  d.frames.configure(d.cfg);
  d.faults.configure(d.cfg);
  // Opened before the fault check, so that an injected failure is traced too.
  if (!d.trace.open(d.cfg.trace)) return -1;
  std::string what = "open flags=" + open_flags_text(flags);
  if (int e = d.faults.next("open")) {
    d.trace.line(what, errno_name(e));
    return fail(e);
  }
  // A further open takes in the new settings above but leaves the current format and buffers
  // alone.
  if (d.fds.empty()) d.reset();
  int efd_flags =
      ((flags & O_NONBLOCK) ? EFD_NONBLOCK : 0) | ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0);
  // An eventfd gives the program a real descriptor number that it can poll.
  int fd = eventfd(0, efd_flags);
  if (fd < 0) {
    int e = errno;
    d.trace.line(what, errno_name(e));
    return fail(e);
  }
  int file = d.next_file++;
  d.fds[fd] = file;
  d.files[file] = open_file{};
  d.trace.line(what, "0");
  return fd;
}

int device_close(int fd) {
  device_state& d = dev();
  std::lock_guard<std::mutex> g(d.lock);
  // An injected failure leaves the descriptor open and in the table.
  if (int e = d.faults.next("close")) {
    d.trace.line("close", errno_name(e));
    return fail(e);
  }
  d.drop_fd(fd);
  int r = libc().close(fd);
  int e = errno;
  d.trace.line("close", result_text(r, e));
  errno = e;
  return r;
}

int device_dup(int oldfd, int replaced, const std::function<int()>& make_copy) {
  device_state& d = dev();
  std::lock_guard<std::mutex> g(d.lock);
  bool old_is_device = d.has_fd(oldfd);
  // The copy is made under the lock, so is_device_fd() cannot see the new number before the table
  // knows it. The replaced entry must go before the new one is added, as dup2() gives both the
  // same number.
  int fd = make_copy();
  if (fd >= 0 && replaced >= 0 && replaced != oldfd) d.drop_fd(replaced);  // dup2 closed it
  if (fd >= 0 && old_is_device && fd != oldfd) d.fds[fd] = d.fds[oldfd];
  return fd;
}

namespace {
template <typename Stat>
void fill_fake_stat(Stat* st) {
  memset(st, 0, sizeof *st);
  st->st_mode = S_IFCHR | 0660;
  st->st_rdev = makedev(81, 0);
  st->st_nlink = 1;
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_blksize = 4096;
  st->st_ino = 0x7663616d;
  st->st_dev = makedev(0, 5);
}
}  // namespace

void fake_stat(struct stat* st) { fill_fake_stat(st); }
void fake_stat(struct stat64* st) { fill_fake_stat(st); }

// Must agree with fill_fake_stat(), so that stat and statx describe the same node.
void fake_statx(struct statx* stx) {
  memset(stx, 0, sizeof *stx);
  stx->stx_mask = STATX_BASIC_STATS;
  stx->stx_mode = S_IFCHR | 0660;
  stx->stx_nlink = 1;
  stx->stx_uid = getuid();
  stx->stx_gid = getgid();
  stx->stx_blksize = 4096;
  stx->stx_ino = 0x7663616d;
  stx->stx_rdev_major = 81;
  stx->stx_rdev_minor = 0;
  stx->stx_dev_major = 0;
  stx->stx_dev_minor = 5;
}

int fake_access(int mode) {
  if ((mode & ~(R_OK | W_OK | X_OK)) != 0) return fail(EINVAL);
  // The node is the caller's own, mode 0660: read and write, never execute.
  if ((mode & X_OK) != 0) return fail(EACCES);
  return 0;
}

}  // namespace vcam
