// Buffers and I/O: the streaming buffers (REQBUFS, QUERYBUF, QBUF, DQBUF,
// STREAMON, STREAMOFF), read(), the program's mappings of buffer memory, and
// the frames written into them.
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "device.h"
#include "stamp.h"

namespace vcam {

namespace {

// Serves the device's buffers and frames: the streaming requests, read() and the program's
// mappings all work on one device_state. REQBUFS fills the buffer table, QBUF appends an index to
// a first-in, first-out queue, and DQBUF takes the oldest index, has the frame maker draw a
// picture and describes the buffer back to the program. MMAP frames go straight into memory shared
// with the program, while USERPTR and read() frames are made in a scratch buffer and copied out.
// The device_* functions take the device lock themselves; dqbuf() is handed it so that it can
// wait.
const uint32_t max_buffers = 32;  // VIDEO_MAX_FRAME

long page_size() {
  static const long size = sysconf(_SC_PAGESIZE);
  return size;
}

// Rounds n up to whole pages: with 4096-byte pages 5000 gives 8192, and 8192 stays 8192. The sum
// is done in 64 bits so that adding p - 1 cannot wrap.
uint32_t page_round(uint32_t n) {
  uint64_t p = static_cast<uint64_t>(page_size());
  return static_cast<uint32_t>((n + p - 1) / p * p);
}

// Whether the program has memory mapped at [address, address + length), as
// a driver finds when it takes hold of a USERPTR buffer at QBUF.
bool mapped(unsigned long address, size_t length) {
  // mincore() wants a page-aligned start and one result byte per page, so the range is widened:
  // with 4096-byte pages, address 0x1010 and length 0x1000 become start 0x1000 and span 0x2000,
  // two bytes. The residency bytes are ignored; only a failure of the call counts.
  uintptr_t page = static_cast<uintptr_t>(page_size());
  uintptr_t start = address / page * page;
  size_t span = (address + length - start + page - 1) / page * page;
  std::vector<unsigned char> resident(span / page);
  return mincore(reinterpret_cast<void*>(start), span, resident.data()) == 0;
}

// Copies into the program's memory as a driver does: a bad address gives
// EFAULT, not a crash inside vcam.
bool copy_out(void* to, const uint8_t* from, size_t n) {
  // Writing to its own process this way makes the kernel check the target address. A partial copy
  // counts as EFAULT too.
  iovec local{const_cast<uint8_t*>(from), n};
  iovec remote{to, n};
  ssize_t done = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
  if (done == static_cast<ssize_t>(n)) return true;
  if (done < 0 && (errno == ENOSYS || errno == EPERM)) {
    memcpy(to, from, n);
    return true;
  }
  errno = EFAULT;
  return false;
}

}  // namespace

// --- the buffer table ---------------------------------------------------------------

void buffer_queue::release() {
  for (buffer& b : buffers_) {
    // The checks let allocate() call this on a table it has only partly filled.
    if (b.memory != nullptr) libc().munmap(b.memory, page_round(b.length));
    if (b.memfd >= 0) libc().close(b.memfd);
  }
  buffers_.clear();
  queue_.clear();
  mappings_.clear();  // the program's mappings stay valid on their own
  memory_ = 0;
}

// Replaces the whole table, so earlier buffers are gone even when this call fails. USERPTR entries
// get a length but no memory, and a count of 0 leaves memory_ at 0, which the requests read as "no
// buffers".
bool buffer_queue::allocate(uint32_t memory, uint32_t count, uint32_t length) {
  release();
  uint32_t size = page_round(length);
  buffers_.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    buffer& b = buffers_[i];
    b.length = length;
    // The offset is a key for map(), not a file position: with a rounded size of 614400 the
    // buffers get 0, 614400, 1228800, while each has its own memfd mapped from 0.
    b.offset = i * size;
    if (memory != V4L2_MEMORY_MMAP) continue;
    b.memfd = memfd_create("vcam-buffer", MFD_CLOEXEC);
    if (b.memfd < 0 || ftruncate(b.memfd, size) != 0) {
      release();
      errno = ENOMEM;
      return false;
    }
    // Shared, so that frames written here show in the program's mapping of the same memfd.
    void* m = libc().mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, b.memfd, 0);
    if (m == MAP_FAILED) {
      release();
      errno = ENOMEM;
      return false;
    }
    b.memory = static_cast<uint8_t*>(m);
  }
  memory_ = count > 0 ? memory : 0;
  return true;
}

// The index must be valid and not yet queued; qbuf() checks both.
void buffer_queue::enqueue(uint32_t index, unsigned long userptr, uint32_t user_length) {
  buffer& b = buffers_[index];
  if (memory_ == V4L2_MEMORY_USERPTR) {
    b.userptr = userptr;
    b.user_length = user_length;
  }
  b.queued = true;
  queue_.push_back(index);
}

// Needs a non-empty queue, as front() of an empty one is undefined.
void buffer_queue::dequeue_oldest() {
  buffers_[queue_.front()].queued = false;
  queue_.pop_front();
}

void buffer_queue::unqueue_all() {
  for (buffer& b : buffers_) b.queued = false;
  queue_.clear();
}

// Clears the whole struct except its type, so callers must read what they need from b first and
// fill in bytesused, sequence and timestamp afterwards. index is a copy, which is why b->index may
// be passed.
void buffer_queue::describe(v4l2_buffer* b, uint32_t index) const {
  const buffer& buf = buffers_[index];
  uint32_t type = b->type;
  memset(b, 0, sizeof *b);
  b->index = index;
  b->type = type;
  b->memory = memory_;
  b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF;
  if (buf.queued) b->flags |= V4L2_BUF_FLAG_QUEUED;
  if (buf.user_maps > 0) b->flags |= V4L2_BUF_FLAG_MAPPED;
  b->field = V4L2_FIELD_NONE;
  if (memory_ == V4L2_MEMORY_MMAP) {
    b->m.offset = buf.offset;
    b->length = buf.length;
  } else {
    b->m.userptr = buf.userptr;
    // Before a buffer is queued its length is the one the queue was set up for.
    b->length = buf.userptr != 0 ? buf.user_length : buf.length;
  }
}

void* buffer_queue::map(void* addr, size_t length, int prot, int flags, off_t offset) {
  if (memory_ != V4L2_MEMORY_MMAP || !(flags & MAP_SHARED) || length == 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  buffer* found = nullptr;
  uint32_t index = 0;
  for (uint32_t i = 0; i < buffers_.size(); ++i) {
    if (static_cast<off_t>(buffers_[i].offset) == offset) {
      found = &buffers_[i];
      index = i;
    }
  }
  // The tail of the last page may be mapped too: with 4096-byte pages, a buffer of 460800 bytes
  // accepts lengths up to 462848.
  if (found == nullptr || length > page_round(found->length)) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  void* m = libc().mmap(addr, length, prot, flags, found->memfd, 0);
  if (m == MAP_FAILED) return m;
  ++found->user_maps;
  mappings_.push_back(user_mapping{m, index, found->offset});
  return m;
}

// Matches only the start address of a mapping, and leaves offset alone when nothing matches.
// Mappings from before a release() are no longer known here.
bool buffer_queue::is_mapping(void* addr, uint32_t& offset) const {
  for (const user_mapping& m : mappings_) {
    if (m.address != addr) continue;
    offset = m.offset;
    return true;
  }
  return false;
}

void buffer_queue::unmapped(void* addr) {
  for (size_t i = 0; i < mappings_.size(); ++i) {
    user_mapping m = mappings_[i];
    if (m.address != addr) continue;
    mappings_.erase(mappings_.begin() + static_cast<long>(i));
    if (m.index < buffers_.size() && buffers_[m.index].user_maps > 0) --buffers_[m.index].user_maps;
    return;
  }
}

// --- frames ----------------------------------------------------------------------------

void frame_maker::configure(const config& c) {
  stamp_file_ = c.stamp;
  scene_ = c.scene;
  quality_ = c.mjpeg_quality;
  dht_ = c.mjpeg_dht;
  pad_ = c.mjpeg_pad;
  bad_ = c.mjpeg_bad;
}

void frame_maker::prepare(const v4l2_pix_format& f) {
  if (f.pixelformat != V4L2_PIX_FMT_MJPEG) return;
  loop_.prepare(mjpeg_settings{f.width, f.height, quality_, dht_, scene_, !stamp_file_.empty()});
}

// Writes one frame and returns the byte count to report. Raw frames take f.sizeimage bytes
// whatever capacity says, so out must have that much room; only the MJPEG path limits itself to
// capacity.
uint32_t frame_maker::make(uint8_t* out, uint32_t capacity, const v4l2_pix_format& f,
                           uint32_t sequence, int64_t due_ns) {
  if (f.pixelformat == V4L2_PIX_FMT_MJPEG) return make_mjpeg(out, capacity, f, sequence, due_ns);
  if (scene_) {
    render_scene(out, f.pixelformat, f.width, f.height, f.bytesperline, sequence);
  } else {
    // The bars do not change from frame to frame, so they are rendered once per layout and copied.
    // Counter and stamp are drawn on the copy, which leaves the cached picture unmarked.
    if (format_ != f.pixelformat || width_ != f.width || height_ != f.height ||
        pitch_ != f.bytesperline || bars_.size() != f.sizeimage) {
      bars_.assign(f.sizeimage, 0);
      render_bars(bars_.data(), f.pixelformat, f.width, f.height, f.bytesperline);
      format_ = f.pixelformat;
      width_ = f.width;
      height_ = f.height;
      pitch_ = f.bytesperline;
    }
    memcpy(out, bars_.data(), f.sizeimage);
  }
  render_counter(out, f.pixelformat, f.width, f.height, f.bytesperline, sequence);
  if (!stamp_file_.empty())
    stamp_frame(stamp_file_, out, f.pixelformat, f.width, f.height, f.bytesperline, sequence,
                due_ns);
  return f.sizeimage;
}

uint32_t frame_maker::make_mjpeg(uint8_t* out, uint32_t capacity, const v4l2_pix_format& f,
                                 uint32_t sequence, int64_t due_ns) {
  prepare(f);
  // The stamp differs in every frame: the rows under it are encoded as the
  // frame is handed out.
  std::vector<uint8_t> stamped;
  if (!stamp_file_.empty()) {
    stamped = mjpeg_stamped(loop_.settings(), loop_.frame(sequence), sequence % mjpeg_loop::kFrames,
                            sequence);
    stamp_note(stamp_file_, sequence, due_ns);
  }
  const std::vector<uint8_t>& jpeg = stamp_file_.empty() ? loop_.frame(sequence) : stamped;
  bool spoiled = false;
  mjpeg_fault fault = mjpeg_fault::truncated;
  for (const auto& [n, kind] : bad_) {
    // Entries are one above the sequence number: frame 2 means sequence 1. The sum is 64-bit so
    // that the highest sequence does not wrap to 0. If a frame is listed twice, the last entry
    // wins.
    if (n != static_cast<uint64_t>(sequence) + 1) continue;
    spoiled = true;
    fault = kind;
  }
  size_t body = jpeg.size();  // bytes of the JPEG written
  size_t pad = pad_;
  if (spoiled) {
    switch (fault) {
      case mjpeg_fault::truncated:
        body = jpeg.size() / 2;
        pad = 0;
        break;
      // Takes off the two bytes of the end marker; any padding still follows.
      case mjpeg_fault::no_eoi: body = jpeg.size() - 2; break;
      case mjpeg_fault::not_jpeg: {
        // Bytes that start with no SOI marker and hold none: a noise pattern.
        const size_t n = std::min<size_t>(jpeg.size(), capacity);
        // Seeded from the sequence, so a given frame repeats its noise. The 0x7f mask keeps bytes
        // below 0x80, so the 0xff that opens a JPEG marker cannot occur.
        uint32_t s = 0x2545f491u ^ sequence;
        for (size_t i = 0; i < n; ++i) {
          s ^= s << 13;
          s ^= s >> 17;
          s ^= s << 5;
          out[i] = static_cast<uint8_t>(s >> 24) & 0x7f;
        }
        return static_cast<uint32_t>(n);
      }
      case mjpeg_fault::zero: return 0;
      case mjpeg_fault::overflow: break;
    }
  }
  // Padding after the end marker, cut where the frame would not fit.
  body = std::min<size_t>(body, capacity);
  memcpy(out, jpeg.data(), body);
  // The JPEG has first call on the space: with capacity 1000, a 900-byte frame and a pad of 200,
  // 100 zero bytes are added and 1000 is returned.
  pad = std::min<size_t>(pad, capacity - body);
  memset(out + body, 0, pad);
  if (spoiled && fault == mjpeg_fault::overflow) return capacity + 1;
  return static_cast<uint32_t>(body + pad);
}

const uint8_t* frame_maker::scratch(const v4l2_pix_format& f, uint32_t sequence, int64_t due_ns,
                                    uint32_t& bytesused) {
  // The returned pointer holds until the next call, which reuses the vector. bytesused can be
  // f.sizeimage + 1 for the overflow fault, so callers must bound it before copying.
  scratch_.resize(f.sizeimage);
  bytesused = make(scratch_.data(), f.sizeimage, f, sequence, due_ns);
  return scratch_.data();
}

// --- the streaming requests ----------------------------------------------------------------

int device_state::reqbufs(int file, v4l2_requestbuffers* r) {
  if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
  if (r->memory != V4L2_MEMORY_MMAP && r->memory != V4L2_MEMORY_USERPTR) return fail(EINVAL);
  if (busy_for(file) || stream_active() || waiting_in_dqbuf) return fail(EBUSY);
  uint32_t count = r->count;
  if (count != 0) {
    // A configured count replaces the program's, up or down: a request for 4 with 1 configured
    // gives 1. Negative means not set. A request for 0 is left alone, so buffers can still be
    // freed.
    int64_t forced = r->memory == V4L2_MEMORY_MMAP ? cfg.mmap_count : cfg.userptr_count;
    count = forced >= 0 ? static_cast<uint32_t>(forced) : std::min(count, max_buffers);
  }
  bool allocated = buffers.allocate(r->memory, count, fmt.sizeimage);
  // Freeing the buffers gives up the ownership; getting some takes it.
  owner = allocated && count > 0 ? file : -1;
  changed.notify_all();
  if (!allocated) return -1;
  r->count = count;
  r->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_USERPTR |
                    V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
  r->flags = 0;
  memset(r->reserved, 0, sizeof r->reserved);
  return 0;
}

int device_state::querybuf(v4l2_buffer* b) {
  if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= buffers.count()) return fail(EINVAL);
  buffers.describe(b, b->index);
  return 0;
}

int device_state::qbuf(int file, v4l2_buffer* b) {
  if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
  if (busy_for(file)) return fail(EBUSY);
  if (buffers.memory() == 0 || b->memory != buffers.memory() || b->index >= buffers.count())
    return fail(EINVAL);
  if (buffers.at(b->index).queued) return fail(EINVAL);
  if (buffers.memory() == V4L2_MEMORY_USERPTR && (b->m.userptr == 0 || b->length < fmt.sizeimage))
    return fail(EINVAL);
  if (buffers.memory() == V4L2_MEMORY_USERPTR && !mapped(b->m.userptr, b->length))
    return fail(EFAULT);
  // enqueue() must come first: describe() clears the pointer and length in b, and reports the
  // QUEUED flag that enqueue() sets.
  buffers.enqueue(b->index, b->m.userptr, b->length);
  buffers.describe(b, b->index);
  changed.notify_all();
  return 0;
}

int device_state::dqbuf(int fd, v4l2_buffer* b, std::unique_lock<std::mutex>& held) {
  if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
  // Another thread may be asleep below with the device free; a second dequeue is refused instead
  // of joining it.
  if (busy_for(file_of(fd)) || waiting_in_dqbuf) return fail(EBUSY);
  if (buffers.memory() == 0 || b->memory != buffers.memory()) return fail(EINVAL);
  uint32_t memory = b->memory;
  for (;;) {
    // The buffers may have gone while this dequeue slept.
    if (!streaming || buffers.memory() != memory) return fail(EINVAL);
    // A one-time false wakeup: even a blocking descriptor gets EAGAIN, and neither a buffer nor a
    // frame is used up.
    if (spurious_pending) {
      spurious_pending = false;
      return fail(EAGAIN);
    }
    if (frame_ready(now_ns())) break;
    if (nonblocking(fd)) return fail(EAGAIN);
    // As a driver: wait for the frame, or for a buffer to be queued or the
    // stream to stop, with the device free for other threads meanwhile.
    waiting_in_dqbuf = true;
    wait_for_frame(held);
    waiting_in_dqbuf = false;
  }
  int64_t now = now_ns();
  uint32_t index = buffers.oldest();
  const buffer& buf = buffers.at(index);
  uint32_t used = 0;
  if (buffers.memory() == V4L2_MEMORY_MMAP) {
    used = frames.make(buf.memory, buf.length, fmt, clock.sequence(), clock.next_due());
  } else {
    const uint8_t* frame = frames.scratch(fmt, clock.sequence(), clock.next_due(), used);
    // On a bad address this returns before the dequeue, so the buffer stays queued and the clock
    // is not told of a frame.
    if (!copy_out(reinterpret_cast<void*>(buf.userptr), frame, std::min(used, fmt.sizeimage)))
      return -1;
    // Made in sizeimage bytes: a bytesused beyond them (VCAM_MJPEG_BAD's
    // overflow) is beyond the user's buffer, which may be longer.
    if (used > fmt.sizeimage) used = std::max(used, buf.user_length + 1);
  }
  // Dequeued before it is described, so that the QUEUED flag is off in the answer.
  buffers.dequeue_oldest();
  buffers.describe(b, index);
  b->bytesused = used;
  b->sequence = clock.sequence();
  // Splits nanoseconds into seconds and microseconds: 12345678901 becomes 12 and 345678.
  b->timestamp.tv_sec = static_cast<time_t>(now / 1000000000);
  b->timestamp.tv_usec = static_cast<suseconds_t>(now % 1000000000 / 1000);
  clock.taken(cfg, now);
  ++dequeues;
  // These two faults alter only what the program is told; the real buffer has already left the
  // queue. The index becomes one past the last, 4 for four buffers.
  if (dequeues == cfg.bad_index) b->index = buffers.count();
  if (buffers.memory() == V4L2_MEMORY_USERPTR && ++userptr_dequeues == cfg.bad_userptr)
    b->length -= 1;
  return 0;
}

int device_state::streamon(int file, const int* type) {
  if (*type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
  if (busy_for(file)) return fail(EBUSY);
  if (buffers.memory() == 0 || buffers.empty()) return fail(EINVAL);
  if (fileio) return fail(EBUSY);
  if (streaming) return 0;
  streaming = true;
  start_stream(now_ns());
  return 0;
}

int device_state::streamoff(int file, const int* type) {
  if (*type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
  if (busy_for(file)) return fail(EBUSY);
  // Also succeeds on a stopped stream. A thread asleep in dqbuf() wakes, finds streaming false and
  // fails with EINVAL.
  streaming = false;
  buffers.unqueue_all();
  changed.notify_all();
  return 0;
}

// --- read() and mapped memory ------------------------------------------------------------------

ssize_t device_read(int fd, void* buf, size_t count) {
  device_state& d = dev();
  std::unique_lock<std::mutex> held(d.lock);
  std::string what = "read count=" + std::to_string(count);
  // The returns below go through here. errno is set last, since refreshing and tracing may change
  // it.
  auto finish = [&](ssize_t r, int e) {
    d.refresh_readiness();
    d.trace.line(what, result_text(r, e));
    errno = e;
    return r;
  };
  if (int e = d.faults.next("read")) return finish(-1, e);
  if (!(d.cfg.caps & V4L2_CAP_READWRITE)) return finish(-1, EINVAL);
  if (d.busy_for(d.file_of(fd)) || d.buffers.memory() != 0 || d.streaming) return finish(-1, EBUSY);
  if (!d.fileio) {
    d.fileio = true;
    d.owner = d.file_of(fd);
    d.start_stream(now_ns());
  }
  for (;;) {
    if (d.spurious_pending) {
      d.spurious_pending = false;
      return finish(-1, EAGAIN);
    }
    if (d.frame_ready(now_ns())) break;
    if (nonblocking(fd)) return finish(-1, EAGAIN);
    d.wait_for_frame(held);
    if (!d.fileio) return finish(-1, EINVAL);
  }
  // The frame's own size (Motion-JPEG), never more than was made.
  uint32_t used = 0;
  const uint8_t* frame = d.frames.scratch(d.fmt, d.clock.sequence(), d.clock.next_due(), used);
  // A small count loses the rest of the frame: nothing is kept for the next read. used is 0 for
  // the zero fault, so read() then returns 0, and sizeimage bounds the overflow fault.
  size_t n = std::min<size_t>({count, used, d.fmt.sizeimage});
  if (n > 0 && !copy_out(buf, frame, n)) return finish(-1, EFAULT);
  d.clock.taken(d.cfg, now_ns());
  return finish(static_cast<ssize_t>(n), 0);
}

void* device_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  device_state& d = dev();
  std::lock_guard<std::mutex> g(d.lock);
  (void)fd;  // one device: every descriptor maps the same buffers
  char what[96];
  snprintf(what, sizeof what, "mmap length=%zu offset=%lld", length,
           static_cast<long long>(offset));
  int e = d.faults.next("mmap");
  void* m = MAP_FAILED;
  if (e == 0) {
    m = d.buffers.map(addr, length, prot, flags, offset);
    if (m == MAP_FAILED) e = errno;
  }
  d.trace.line(what, e != 0 ? errno_name(e) : "0");
  if (e != 0) errno = e;
  return m;
}

int device_munmap(void* addr, size_t length, bool& handled) {
  device_state& d = dev();
  std::lock_guard<std::mutex> g(d.lock);
  uint32_t offset = 0;
  // handled tells the caller whether the address is a mapping of the device; if not, nothing is
  // unmapped, traced or checked for faults.
  handled = d.buffers.is_mapping(addr, offset);
  if (!handled) return 0;
  char what[96];
  snprintf(what, sizeof what, "munmap length=%zu offset=%u", length, offset);
  if (int e = d.faults.next("munmap")) {
    d.trace.line(what, errno_name(e));
    return fail(e);
  }
  int r = libc().munmap(addr, length);
  int e = errno;
  // Forgotten only once it is unmapped, so after a failure or an injected fault the program can
  // try again.
  if (r == 0) d.buffers.unmapped(addr);
  d.trace.line(what, result_text(r, e));
  errno = e;
  return r;
}

}  // namespace vcam
