// The emulated capture driver: device state, the V4L2 requests, read(), buffer
// memory, frame timing, fault injection and the trace.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "vcam.h"

namespace vcam {

namespace {

const uint32_t max_buffers = 32;  // VIDEO_MAX_FRAME

struct buffer {
  uint32_t length = 0;  // MMAP: the driver's size; USERPTR: sizeimage when requested
  int memfd = -1;       // MMAP only
  uint8_t* memory = nullptr;  // vcam's own mapping of memfd
  uint32_t offset = 0;
  bool queued = false;
  unsigned long userptr = 0;  // USERPTR: as queued
  uint32_t user_length = 0;
  uint32_t user_maps = 0;  // mappings the program holds
};

struct user_mapping {
  void* address;
  size_t length;
  uint32_t index;
  uint32_t offset;
};

struct device_state {
  config cfg;
  // Open descriptors of the device and the open file (eventfd) each refers
  // to: dup'ed descriptors share one eventfd counter.
  std::map<int, int> fds;
  std::map<int, bool> signalled;  // eventfd readable, per open file
  int next_file = 0;

  v4l2_pix_format fmt{};
  v4l2_rect crop{};
  uint32_t memory = 0;  // 0 while no buffers exist
  std::vector<buffer> buffers;
  std::deque<uint32_t> queue;  // queued buffer indices, oldest first
  std::vector<user_mapping> mappings;
  bool streaming = false;
  bool fileio = false;  // read() has started the stream

  int64_t next_due = 0;  // monotonic ns of the next frame
  uint32_t sequence = 0;
  uint64_t delivered = 0;
  std::vector<uint8_t> bars;  // the shared part of every frame
  std::vector<uint8_t> scratch;
  uint32_t bars_format = 0, bars_width = 0, bars_height = 0, bars_pitch = 0;

  uint64_t waits = 0;
  uint64_t dequeues = 0;
  uint64_t userptr_dequeues = 0;
  bool spurious_pending = false;

  std::map<std::string, uint64_t> calls;  // per VCAM_FAIL name
  std::string counted_fail_text;
  bool configured = false;
  int trace_fd = -1;
  std::string trace_path;
};

std::mutex lock;

// Never destroyed: programs close descriptors and unmap memory after static
// destructors have run, and every such call looks the device up.
device_state& dev() {
  static device_state* const state = new device_state;
  return *state;
}

long page_size() {
  static const long size = sysconf(_SC_PAGESIZE);
  return size;
}

uint32_t page_round(uint32_t n) {
  uint64_t p = static_cast<uint64_t>(page_size());
  return static_cast<uint32_t>((n + p - 1) / p * p);
}

struct request_name {
  unsigned long request;
  const char* name;
};

#define REQ(x) {x, #x}
const request_name request_names[] = {
    REQ(VIDIOC_QUERYCAP),       REQ(VIDIOC_ENUM_FMT),       REQ(VIDIOC_G_FMT),
    REQ(VIDIOC_S_FMT),          REQ(VIDIOC_REQBUFS),        REQ(VIDIOC_QUERYBUF),
    REQ(VIDIOC_G_FBUF),         REQ(VIDIOC_S_FBUF),         REQ(VIDIOC_OVERLAY),
    REQ(VIDIOC_QBUF),           REQ(VIDIOC_EXPBUF),         REQ(VIDIOC_DQBUF),
    REQ(VIDIOC_STREAMON),       REQ(VIDIOC_STREAMOFF),      REQ(VIDIOC_G_PARM),
    REQ(VIDIOC_S_PARM),         REQ(VIDIOC_G_STD),          REQ(VIDIOC_S_STD),
    REQ(VIDIOC_ENUMSTD),        REQ(VIDIOC_ENUMINPUT),      REQ(VIDIOC_G_CTRL),
    REQ(VIDIOC_S_CTRL),         REQ(VIDIOC_G_TUNER),        REQ(VIDIOC_S_TUNER),
    REQ(VIDIOC_G_AUDIO),        REQ(VIDIOC_S_AUDIO),        REQ(VIDIOC_QUERYCTRL),
    REQ(VIDIOC_QUERYMENU),      REQ(VIDIOC_G_INPUT),        REQ(VIDIOC_S_INPUT),
    REQ(VIDIOC_G_EDID),         REQ(VIDIOC_S_EDID),         REQ(VIDIOC_G_OUTPUT),
    REQ(VIDIOC_S_OUTPUT),       REQ(VIDIOC_ENUMOUTPUT),     REQ(VIDIOC_G_AUDOUT),
    REQ(VIDIOC_S_AUDOUT),       REQ(VIDIOC_G_MODULATOR),    REQ(VIDIOC_S_MODULATOR),
    REQ(VIDIOC_G_FREQUENCY),    REQ(VIDIOC_S_FREQUENCY),    REQ(VIDIOC_CROPCAP),
    REQ(VIDIOC_G_CROP),         REQ(VIDIOC_S_CROP),         REQ(VIDIOC_G_JPEGCOMP),
    REQ(VIDIOC_S_JPEGCOMP),     REQ(VIDIOC_QUERYSTD),       REQ(VIDIOC_TRY_FMT),
    REQ(VIDIOC_ENUMAUDIO),      REQ(VIDIOC_ENUMAUDOUT),     REQ(VIDIOC_G_PRIORITY),
    REQ(VIDIOC_S_PRIORITY),     REQ(VIDIOC_G_SLICED_VBI_CAP), REQ(VIDIOC_LOG_STATUS),
    REQ(VIDIOC_G_EXT_CTRLS),    REQ(VIDIOC_S_EXT_CTRLS),    REQ(VIDIOC_TRY_EXT_CTRLS),
    REQ(VIDIOC_ENUM_FRAMESIZES), REQ(VIDIOC_ENUM_FRAMEINTERVALS), REQ(VIDIOC_G_ENC_INDEX),
    REQ(VIDIOC_ENCODER_CMD),    REQ(VIDIOC_TRY_ENCODER_CMD), REQ(VIDIOC_S_HW_FREQ_SEEK),
    REQ(VIDIOC_CREATE_BUFS),    REQ(VIDIOC_PREPARE_BUF),    REQ(VIDIOC_G_SELECTION),
    REQ(VIDIOC_S_SELECTION),    REQ(VIDIOC_DECODER_CMD),    REQ(VIDIOC_TRY_DECODER_CMD),
    REQ(VIDIOC_ENUM_DV_TIMINGS), REQ(VIDIOC_QUERY_DV_TIMINGS), REQ(VIDIOC_DV_TIMINGS_CAP),
    REQ(VIDIOC_ENUM_FREQ_BANDS), REQ(VIDIOC_QUERY_EXT_CTRL), REQ(VIDIOC_S_DV_TIMINGS),
    REQ(VIDIOC_G_DV_TIMINGS),   REQ(VIDIOC_DQEVENT),        REQ(VIDIOC_SUBSCRIBE_EVENT),
    REQ(VIDIOC_UNSUBSCRIBE_EVENT),
};
#undef REQ

const char* name_of(unsigned long request) {
  for (const request_name& r : request_names)
    if (r.request == request) return r.name;
  return nullptr;
}

// --- the trace ---------------------------------------------------------------

void open_trace() {
  if (dev().trace_fd >= 0 && dev().trace_path == dev().cfg.trace) return;
  if (dev().trace_fd >= 0) libc().close(dev().trace_fd);
  dev().trace_fd = -1;
  dev().trace_path = dev().cfg.trace;
  if (dev().cfg.trace.empty()) return;
  dev().trace_fd = libc().open(dev().cfg.trace.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (dev().trace_fd < 0)
    fprintf(stderr, "vcam: cannot open VCAM_TRACE file '%s': %s\n", dev().cfg.trace.c_str(), strerror(errno));
}

// One line, one write: lines of several processes appending never mix.
void trace_line(const std::string& what, const std::string& result) {
  if (dev().trace_fd < 0) return;
  std::string line = what + " -> " + result + "\n";
  int saved = errno;
  ssize_t n = write(dev().trace_fd, line.data(), line.size());
  (void)n;
  errno = saved;
}

std::string result_text(long result, int error) { return result < 0 ? errno_name(error) : std::to_string(result); }

// --- faults --------------------------------------------------------------------

// Counts one call of `name` and returns the errno to inject, or 0.
int fault(const char* name) {
  uint64_t n = ++dev().calls[name];
  for (const fault_rule& r : dev().cfg.faults)
    if (r.name == name && n >= r.from && (r.to == 0 || n <= r.to)) return r.error;
  return 0;
}

// --- frame timing ----------------------------------------------------------------

bool nonblocking(int fd) {
  int flags = libc().fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

bool stream_active() { return dev().streaming || dev().fileio; }

// A frame can be handed out once it is due and, when streaming, a buffer waits for it.
bool frame_ready(int64_t now) {
  if (!stream_active()) return false;
  if (dev().streaming && dev().queue.empty()) return false;
  return now >= dev().next_due;
}

void start_stream(int64_t now) {
  dev().sequence = 0;
  dev().delivered = 0;
  dev().next_due = now + dev().cfg.period_ns;
  if (dev().cfg.silence && dev().cfg.silence_after == 0) dev().next_due = std::max(dev().next_due, now + dev().cfg.silence_ms * 1000000);
}

void frame_taken(int64_t now) {
  ++dev().sequence;
  ++dev().delivered;
  // A client that fell behind gets the frame it missed at once, not a burst.
  dev().next_due += dev().cfg.period_ns;
  if (dev().next_due < now) dev().next_due = now;
  if (dev().cfg.silence && dev().delivered == dev().cfg.silence_after)
    dev().next_due = std::max(dev().next_due, now + dev().cfg.silence_ms * 1000000);
}

void set_signalled(int fd, int file, bool ready) {
  bool& s = dev().signalled[file];
  if (s == ready) return;
  uint64_t v = 1;
  if (ready) {
    if (write(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return;
  } else {
    if (libc().read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return;
  }
  s = ready;
}

void refresh_all() {
  bool ready = dev().spurious_pending || frame_ready(now_ns());
  for (const auto& [fd, file] : dev().fds) set_signalled(fd, file, ready);
}

// Sleeps, unlocked, until the next frame is due; false if it cannot come
// without the program's help (no buffer queued).
bool sleep_until_due(std::unique_lock<std::mutex>& held) {
  if (!stream_active() || (dev().streaming && dev().queue.empty())) return false;
  int64_t due = dev().next_due;
  held.unlock();
  timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
  held.lock();
  return true;
}

// --- frames ------------------------------------------------------------------------

// Writes frame `sequence` in the current format: the shared bars, rendered
// once per format, then the counter.
void make_frame(uint8_t* out, uint32_t sequence) {
  device_state& d = dev();
  const v4l2_pix_format& f = d.fmt;
  if (d.bars_format != f.pixelformat || d.bars_width != f.width || d.bars_height != f.height ||
      d.bars_pitch != f.bytesperline || d.bars.size() != f.sizeimage) {
    d.bars.assign(f.sizeimage, 0);
    render_bars(d.bars.data(), f.pixelformat, f.width, f.height, f.bytesperline);
    d.bars_format = f.pixelformat;
    d.bars_width = f.width;
    d.bars_height = f.height;
    d.bars_pitch = f.bytesperline;
  }
  memcpy(out, d.bars.data(), f.sizeimage);
  render_counter(out, f.pixelformat, f.width, f.height, f.bytesperline, sequence);
}

// The frame in vcam's own memory, for copying into the program's.
const uint8_t* scratch_frame(uint32_t sequence) {
  dev().scratch.resize(dev().fmt.sizeimage);
  make_frame(dev().scratch.data(), sequence);
  return dev().scratch.data();
}

// Copies into the program's memory as a driver does: a bad address gives
// EFAULT, not a crash inside vcam.
bool copy_out(void* to, const uint8_t* from, size_t n) {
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

// --- format negotiation ------------------------------------------------------------

bool offered(uint32_t fourcc) {
  for (uint32_t f : dev().cfg.formats)
    if (f == fourcc) return true;
  return false;
}

void negotiate(v4l2_pix_format& p) {
  const config& c = dev().cfg;
  uint32_t fourcc = offered(p.pixelformat) ? p.pixelformat : c.formats.front();
  uint32_t w = p.width, h = p.height;
  if (c.fixed_size) {
    w = c.fixed_width;
    h = c.fixed_height;
  } else {
    w = std::min(std::max(w, c.min_width), c.max_width);
    h = std::min(std::max(h, c.min_height), c.max_height);
  }
  if (fourcc == V4L2_PIX_FMT_YUYV) w = std::max<uint32_t>(w & ~1u, 2);
  v4l2_pix_format out{};
  out.width = w;
  out.height = h;
  out.pixelformat = fourcc;
  out.field = V4L2_FIELD_NONE;
  out.bytesperline = w * bytes_per_pixel(fourcc) + c.pad;
  out.sizeimage = out.bytesperline * h;
  out.colorspace = V4L2_COLORSPACE_SRGB;
  p = out;
}

void report_format(v4l2_format* f, const v4l2_pix_format& p) {
  memset(&f->fmt, 0, sizeof f->fmt);
  f->fmt.pix = p;
  if (dev().cfg.zero_layout) {
    f->fmt.pix.bytesperline = 0;
    f->fmt.pix.sizeimage = 0;
  }
}

// --- buffers -----------------------------------------------------------------------

void release_buffers() {
  for (buffer& b : dev().buffers) {
    if (b.memory != nullptr) libc().munmap(b.memory, page_round(b.length));
    if (b.memfd >= 0) libc().close(b.memfd);
  }
  dev().buffers.clear();
  dev().queue.clear();
  dev().mappings.clear();  // the program's mappings stay valid on their own
  dev().memory = 0;
}

bool allocate_buffers(uint32_t memory, uint32_t count) {
  release_buffers();
  uint32_t length = dev().fmt.sizeimage;
  uint32_t size = page_round(length);
  dev().buffers.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    buffer& b = dev().buffers[i];
    b.length = length;
    b.offset = i * size;
    if (memory != V4L2_MEMORY_MMAP) continue;
    b.memfd = memfd_create("vcam-buffer", MFD_CLOEXEC);
    if (b.memfd < 0 || ftruncate(b.memfd, size) != 0) {
      release_buffers();
      errno = ENOMEM;
      return false;
    }
    void* m = libc().mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, b.memfd, 0);
    if (m == MAP_FAILED) {
      release_buffers();
      errno = ENOMEM;
      return false;
    }
    b.memory = static_cast<uint8_t*>(m);
  }
  dev().memory = count > 0 ? memory : 0;
  return true;
}

void fill_buffer(v4l2_buffer* b, uint32_t index) {
  const buffer& buf = dev().buffers[index];
  uint32_t type = b->type;
  memset(b, 0, sizeof *b);
  b->index = index;
  b->type = type;
  b->memory = dev().memory;
  b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF;
  if (buf.queued) b->flags |= V4L2_BUF_FLAG_QUEUED;
  if (buf.user_maps > 0) b->flags |= V4L2_BUF_FLAG_MAPPED;
  b->field = V4L2_FIELD_NONE;
  if (dev().memory == V4L2_MEMORY_MMAP) {
    b->m.offset = buf.offset;
    b->length = buf.length;
  } else {
    b->m.userptr = buf.userptr;
    // Before a buffer is queued its length is the one the queue was set up for.
    b->length = buf.userptr != 0 ? buf.user_length : buf.length;
  }
}

// --- requests ------------------------------------------------------------------------

int fail(int error) {
  errno = error;
  return -1;
}

void copy_name(uint8_t* to, size_t size, const char* name) {
  memset(to, 0, size);
  strncpy(reinterpret_cast<char*>(to), name, size - 1);
}

int querycap(v4l2_capability* cap) {
  memset(cap, 0, sizeof *cap);
  copy_name(cap->driver, sizeof cap->driver, "vcam");
  copy_name(cap->card, sizeof cap->card, "vcam");
  copy_name(cap->bus_info, sizeof cap->bus_info, "platform:vcam");
  cap->version = (6u << 16) | (1u << 8);
  cap->capabilities = dev().cfg.caps;
  cap->device_caps = dev().cfg.device_caps;
  return 0;
}

int enum_fmt(v4l2_fmtdesc* f) {
  if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index >= dev().cfg.formats.size()) return fail(EINVAL);
  uint32_t index = f->index, type = f->type, mbus = f->mbus_code;
  memset(f, 0, sizeof *f);
  f->index = index;
  f->type = type;
  f->mbus_code = mbus;
  f->pixelformat = dev().cfg.formats[index];
  const char* d = f->pixelformat == V4L2_PIX_FMT_RGB565 ? "16-bit RGB 5-6-5"
                  : f->pixelformat == V4L2_PIX_FMT_YUYV ? "YUYV 4:2:2"
                                                        : "8-bit Greyscale";
  copy_name(f->description, sizeof f->description, d);
  return 0;
}

int do_fmt(unsigned long request, v4l2_format* f) {
  if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
  if (request == VIDIOC_G_FMT) {
    report_format(f, dev().fmt);
    return 0;
  }
  if (request == VIDIOC_S_FMT && (dev().memory != 0 || stream_active())) return fail(EBUSY);
  v4l2_pix_format p = f->fmt.pix;
  negotiate(p);
  if (request == VIDIOC_S_FMT) dev().fmt = p;
  report_format(f, p);
  return 0;
}

int cropcap(v4l2_cropcap* c) {
  if (c->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
  uint32_t type = c->type;
  memset(c, 0, sizeof *c);
  c->type = type;
  c->bounds = v4l2_rect{0, 0, dev().cfg.crop_width, dev().cfg.crop_height};
  c->defrect = c->bounds;
  c->pixelaspect = v4l2_fract{1, 1};
  return 0;
}

int do_crop(unsigned long request, v4l2_crop* c) {
  if (c->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
  if (request == VIDIOC_G_CROP) {
    c->c = dev().crop;
    return 0;
  }
  int64_t bw = dev().cfg.crop_width, bh = dev().cfg.crop_height;
  int64_t w = std::min<int64_t>(std::max<int64_t>(c->c.width, 1), bw);
  int64_t h = std::min<int64_t>(std::max<int64_t>(c->c.height, 1), bh);
  int64_t l = std::min<int64_t>(std::max<int64_t>(c->c.left, 0), bw - w);
  int64_t t = std::min<int64_t>(std::max<int64_t>(c->c.top, 0), bh - h);
  dev().crop = v4l2_rect{static_cast<int32_t>(l), static_cast<int32_t>(t), static_cast<uint32_t>(w),
                       static_cast<uint32_t>(h)};
  return 0;
}

void fill_timeperframe(v4l2_fract& t) {
  if (dev().cfg.period_ns == 0) {
    t = v4l2_fract{1, 1000};
  } else {
    t = v4l2_fract{static_cast<uint32_t>(std::min<int64_t>(dev().cfg.period_ns / 1000, UINT32_MAX)), 1000000};
  }
}

int do_parm(v4l2_streamparm* p) {
  if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
  memset(&p->parm, 0, sizeof p->parm);
  p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
  fill_timeperframe(p->parm.capture.timeperframe);
  p->parm.capture.readbuffers = 2;
  return 0;
}

int enum_input(v4l2_input* in) {
  if (in->index != 0) return fail(EINVAL);
  memset(in, 0, sizeof *in);
  copy_name(in->name, sizeof in->name, "Camera 0");
  in->type = V4L2_INPUT_TYPE_CAMERA;
  return 0;
}

int enum_framesizes(v4l2_frmsizeenum* s) {
  if (!offered(s->pixel_format) || s->index != 0) return fail(EINVAL);
  uint32_t fourcc = s->pixel_format;
  memset(s, 0, sizeof *s);
  s->pixel_format = fourcc;
  const config& c = dev().cfg;
  if (c.fixed_size) {
    s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
    s->discrete = v4l2_frmsize_discrete{c.fixed_width, c.fixed_height};
  } else {
    s->type = V4L2_FRMSIZE_TYPE_STEPWISE;
    s->stepwise = v4l2_frmsize_stepwise{c.min_width, c.max_width, fourcc == V4L2_PIX_FMT_YUYV ? 2u : 1u,
                                        c.min_height, c.max_height, 1};
  }
  return 0;
}

int enum_frameintervals(v4l2_frmivalenum* f) {
  if (!offered(f->pixel_format) || f->index != 0) return fail(EINVAL);
  f->type = V4L2_FRMIVAL_TYPE_DISCRETE;
  fill_timeperframe(f->discrete);
  memset(f->reserved, 0, sizeof f->reserved);
  return 0;
}

int reqbufs(v4l2_requestbuffers* r) {
  if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
  if (r->memory != V4L2_MEMORY_MMAP && r->memory != V4L2_MEMORY_USERPTR) return fail(EINVAL);
  if (dev().streaming || dev().fileio) return fail(EBUSY);
  uint32_t count = r->count;
  if (count != 0) {
    int64_t forced = r->memory == V4L2_MEMORY_MMAP ? dev().cfg.mmap_count : dev().cfg.userptr_count;
    count = forced >= 0 ? static_cast<uint32_t>(forced) : std::min(count, max_buffers);
  }
  if (!allocate_buffers(r->memory, count)) return -1;
  r->count = count;
  r->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_USERPTR | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
  r->flags = 0;
  memset(r->reserved, 0, sizeof r->reserved);
  return 0;
}

int querybuf(v4l2_buffer* b) {
  if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= dev().buffers.size()) return fail(EINVAL);
  fill_buffer(b, b->index);
  return 0;
}

int qbuf(v4l2_buffer* b) {
  if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || dev().memory == 0 || b->memory != dev().memory ||
      b->index >= dev().buffers.size())
    return fail(EINVAL);
  buffer& buf = dev().buffers[b->index];
  if (buf.queued) return fail(EINVAL);
  if (dev().memory == V4L2_MEMORY_USERPTR) {
    if (b->m.userptr == 0 || b->length < dev().fmt.sizeimage) return fail(EINVAL);
    buf.userptr = b->m.userptr;
    buf.user_length = b->length;
  }
  buf.queued = true;
  dev().queue.push_back(b->index);
  fill_buffer(b, b->index);
  return 0;
}

int dqbuf(int fd, v4l2_buffer* b, std::unique_lock<std::mutex>& held) {
  if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || dev().memory == 0 || b->memory != dev().memory) return fail(EINVAL);
  for (;;) {
    if (!dev().streaming) return fail(EINVAL);
    if (dev().spurious_pending) {
      dev().spurious_pending = false;
      return fail(EAGAIN);
    }
    int64_t now = now_ns();
    if (frame_ready(now)) break;
    if (nonblocking(fd)) return fail(EAGAIN);
    // Blocking with nothing queued would hang for ever.
    if (!sleep_until_due(held)) return fail(EINVAL);
  }
  int64_t now = now_ns();
  uint32_t index = dev().queue.front();
  buffer& buf = dev().buffers[index];
  if (dev().memory == V4L2_MEMORY_MMAP) {
    make_frame(buf.memory, dev().sequence);
  } else if (!copy_out(reinterpret_cast<void*>(buf.userptr), scratch_frame(dev().sequence), dev().fmt.sizeimage)) {
    return -1;
  }
  dev().queue.pop_front();
  buf.queued = false;
  fill_buffer(b, index);
  b->bytesused = dev().fmt.sizeimage;
  b->sequence = dev().sequence;
  b->timestamp.tv_sec = static_cast<time_t>(now / 1000000000);
  b->timestamp.tv_usec = static_cast<suseconds_t>(now % 1000000000 / 1000);
  frame_taken(now);
  ++dev().dequeues;
  if (dev().dequeues == dev().cfg.bad_index) b->index = static_cast<uint32_t>(dev().buffers.size());
  if (dev().memory == V4L2_MEMORY_USERPTR && ++dev().userptr_dequeues == dev().cfg.bad_userptr) b->length -= 1;
  return 0;
}

int streamon(const int* type) {
  if (*type != V4L2_BUF_TYPE_VIDEO_CAPTURE || dev().memory == 0 || dev().buffers.empty()) return fail(EINVAL);
  if (dev().fileio) return fail(EBUSY);
  if (dev().streaming) return 0;
  dev().streaming = true;
  start_stream(now_ns());
  return 0;
}

int streamoff(const int* type) {
  if (*type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
  dev().streaming = false;
  for (buffer& b : dev().buffers) b.queued = false;
  dev().queue.clear();
  return 0;
}

// "NAME key=value ..." for the trace.
std::string describe(unsigned long request, const char* name, const void* arg) {
  char keys[256] = "";
  switch (request) {
    case VIDIOC_CROPCAP:
      snprintf(keys, sizeof keys, " type=%u", static_cast<const v4l2_cropcap*>(arg)->type);
      break;
    case VIDIOC_G_CROP:
      snprintf(keys, sizeof keys, " type=%u", static_cast<const v4l2_crop*>(arg)->type);
      break;
    case VIDIOC_S_CROP: {
      const v4l2_crop* c = static_cast<const v4l2_crop*>(arg);
      snprintf(keys, sizeof keys, " type=%u left=%d top=%d width=%u height=%u", c->type, c->c.left, c->c.top,
               c->c.width, c->c.height);
      break;
    }
    case VIDIOC_ENUM_FMT: {
      const v4l2_fmtdesc* f = static_cast<const v4l2_fmtdesc*>(arg);
      snprintf(keys, sizeof keys, " type=%u index=%u", f->type, f->index);
      break;
    }
    case VIDIOC_G_FMT:
      snprintf(keys, sizeof keys, " type=%u", static_cast<const v4l2_format*>(arg)->type);
      break;
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: {
      const v4l2_format* f = static_cast<const v4l2_format*>(arg);
      snprintf(keys, sizeof keys, " type=%u width=%u height=%u pixelformat=%s field=%u", f->type, f->fmt.pix.width,
               f->fmt.pix.height, fourcc_text(f->fmt.pix.pixelformat).c_str(), f->fmt.pix.field);
      break;
    }
    case VIDIOC_REQBUFS: {
      const v4l2_requestbuffers* r = static_cast<const v4l2_requestbuffers*>(arg);
      snprintf(keys, sizeof keys, " type=%u memory=%u count=%u", r->type, r->memory, r->count);
      break;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
      const v4l2_buffer* b = static_cast<const v4l2_buffer*>(arg);
      snprintf(keys, sizeof keys, " type=%u memory=%u index=%u", b->type, b->memory, b->index);
      break;
    }
    case VIDIOC_DQBUF: {
      const v4l2_buffer* b = static_cast<const v4l2_buffer*>(arg);
      snprintf(keys, sizeof keys, " type=%u memory=%u", b->type, b->memory);
      break;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF:
      snprintf(keys, sizeof keys, " type=%d", *static_cast<const int*>(arg));
      break;
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM:
      snprintf(keys, sizeof keys, " type=%u", static_cast<const v4l2_streamparm*>(arg)->type);
      break;
    case VIDIOC_ENUMINPUT:
      snprintf(keys, sizeof keys, " index=%u", static_cast<const v4l2_input*>(arg)->index);
      break;
    case VIDIOC_ENUM_FRAMESIZES: {
      const v4l2_frmsizeenum* s = static_cast<const v4l2_frmsizeenum*>(arg);
      snprintf(keys, sizeof keys, " index=%u pixelformat=%s", s->index, fourcc_text(s->pixel_format).c_str());
      break;
    }
    default:
      break;
  }
  if (name == nullptr) {
    char text[64];
    snprintf(text, sizeof text, "ioctl request=0x%08lx", request);
    return text;
  }
  return std::string(name) + keys;
}

// Requests that carry a pointer vcam reads or writes.
bool needs_argument(unsigned long request) {
  switch (request) {
    case VIDIOC_QUERYCAP: case VIDIOC_ENUM_FMT: case VIDIOC_G_FMT: case VIDIOC_S_FMT: case VIDIOC_TRY_FMT:
    case VIDIOC_CROPCAP: case VIDIOC_G_CROP: case VIDIOC_S_CROP: case VIDIOC_G_PARM: case VIDIOC_S_PARM:
    case VIDIOC_ENUMINPUT: case VIDIOC_G_INPUT: case VIDIOC_S_INPUT: case VIDIOC_ENUM_FRAMESIZES:
    case VIDIOC_ENUM_FRAMEINTERVALS: case VIDIOC_REQBUFS: case VIDIOC_QUERYBUF: case VIDIOC_QBUF:
    case VIDIOC_DQBUF: case VIDIOC_STREAMON: case VIDIOC_STREAMOFF:
      return true;
    default:
      return false;
  }
}

int handle(int fd, unsigned long request, void* arg, std::unique_lock<std::mutex>& held) {
  switch (request) {
    case VIDIOC_QUERYCAP: return querycap(static_cast<v4l2_capability*>(arg));
    case VIDIOC_ENUM_FMT: return enum_fmt(static_cast<v4l2_fmtdesc*>(arg));
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: return do_fmt(request, static_cast<v4l2_format*>(arg));
    case VIDIOC_CROPCAP: return cropcap(static_cast<v4l2_cropcap*>(arg));
    case VIDIOC_G_CROP:
    case VIDIOC_S_CROP: return do_crop(request, static_cast<v4l2_crop*>(arg));
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: return do_parm(static_cast<v4l2_streamparm*>(arg));
    case VIDIOC_ENUMINPUT: return enum_input(static_cast<v4l2_input*>(arg));
    case VIDIOC_G_INPUT: *static_cast<int*>(arg) = 0; return 0;
    case VIDIOC_S_INPUT: return *static_cast<int*>(arg) == 0 ? 0 : fail(EINVAL);
    case VIDIOC_ENUM_FRAMESIZES: return enum_framesizes(static_cast<v4l2_frmsizeenum*>(arg));
    case VIDIOC_ENUM_FRAMEINTERVALS: return enum_frameintervals(static_cast<v4l2_frmivalenum*>(arg));
    case VIDIOC_REQBUFS: return reqbufs(static_cast<v4l2_requestbuffers*>(arg));
    case VIDIOC_QUERYBUF: return querybuf(static_cast<v4l2_buffer*>(arg));
    case VIDIOC_QBUF: return qbuf(static_cast<v4l2_buffer*>(arg));
    case VIDIOC_DQBUF: return dqbuf(fd, static_cast<v4l2_buffer*>(arg), held);
    case VIDIOC_STREAMON: return streamon(static_cast<const int*>(arg));
    case VIDIOC_STREAMOFF: return streamoff(static_cast<const int*>(arg));
    default: return fail(ENOTTY);
  }
}

void reset_device() {
  release_buffers();
  dev().streaming = false;
  dev().fileio = false;
  dev().spurious_pending = false;
  dev().waits = dev().dequeues = dev().userptr_dequeues = 0;
  dev().sequence = 0;
  dev().delivered = 0;
  v4l2_pix_format p{};
  p.width = 640;
  p.height = 480;
  p.pixelformat = dev().cfg.formats.front();
  negotiate(p);
  dev().fmt = p;
  dev().crop = v4l2_rect{0, 0, dev().cfg.crop_width, dev().cfg.crop_height};
}

std::string open_flags_text(int flags) {
  int mode = flags & O_ACCMODE;
  std::string text = mode == O_RDONLY ? "O_RDONLY" : mode == O_WRONLY ? "O_WRONLY" : mode == O_RDWR ? "O_RDWR" : "3";
  int rest = flags & ~O_ACCMODE;
  if (rest & O_NONBLOCK) text += "|O_NONBLOCK";
  if (rest & O_CLOEXEC) text += "|O_CLOEXEC";
  rest &= ~(O_NONBLOCK | O_CLOEXEC);
  if (rest != 0) {
    char hex[32];
    snprintf(hex, sizeof hex, "|0x%x", static_cast<unsigned>(rest));
    text += hex;
  }
  return text;
}

bool has_fd(int fd) { return dev().fds.count(fd) != 0; }

// Forgets descriptor fd; the device is released with its last descriptor.
void drop_fd(int fd) {
  auto it = dev().fds.find(fd);
  if (it == dev().fds.end()) return;
  int file = it->second;
  dev().fds.erase(it);
  bool shared = false;
  for (const auto& entry : dev().fds) shared = shared || entry.second == file;
  if (!shared) dev().signalled.erase(file);
  if (dev().fds.empty()) {
    release_buffers();
    dev().streaming = false;
    dev().fileio = false;
  }
}

}  // namespace

bool known_request_name(const std::string& name) {
  for (const request_name& r : request_names)
    if (name == r.name) return true;
  return false;
}

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool is_device_fd(int fd) {
  if (fd < 0) return false;
  std::lock_guard<std::mutex> g(lock);
  return has_fd(fd);
}

int device_open(const char* path, int flags) {
  (void)path;
  std::lock_guard<std::mutex> g(lock);
  config c;
  if (!read_config(c)) return fail(EINVAL);
  dev().cfg = std::move(c);
  if (!dev().configured || dev().cfg.fail_text != dev().counted_fail_text) {
    dev().calls.clear();
    dev().counted_fail_text = dev().cfg.fail_text;
  }
  dev().configured = true;
  open_trace();
  if (!dev().cfg.trace.empty() && dev().trace_fd < 0) return -1;
  std::string what = "open flags=" + open_flags_text(flags);
  if (int e = fault("open")) {
    trace_line(what, errno_name(e));
    return fail(e);
  }
  if (dev().fds.empty()) reset_device();
  int efd_flags = ((flags & O_NONBLOCK) ? EFD_NONBLOCK : 0) | ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0);
  int fd = eventfd(0, efd_flags);
  if (fd < 0) {
    int e = errno;
    trace_line(what, errno_name(e));
    return fail(e);
  }
  int file = dev().next_file++;
  dev().fds[fd] = file;
  dev().signalled[file] = false;
  trace_line(what, "0");
  return fd;
}

int device_close(int fd) {
  std::lock_guard<std::mutex> g(lock);
  if (int e = fault("close")) {
    trace_line("close", errno_name(e));
    return fail(e);
  }
  drop_fd(fd);
  int r = libc().close(fd);
  int e = errno;
  trace_line("close", result_text(r, e));
  errno = e;
  return r;
}

int device_ioctl(int fd, unsigned long request, void* arg) {
  std::unique_lock<std::mutex> held(lock);
  const char* name = name_of(request);
  std::string what = describe(request, name, needs_argument(request) && arg != nullptr ? arg : nullptr);
  if (needs_argument(request) && arg == nullptr) {
    trace_line(what, "EFAULT");
    return fail(EFAULT);
  }
  if (name != nullptr) {
    if (int e = fault(name)) {
      trace_line(what, errno_name(e));
      return fail(e);
    }
  }
  int r = handle(fd, request, arg, held);
  int e = errno;
  refresh_all();
  trace_line(what, result_text(r, e));
  errno = e;
  return r;
}

ssize_t device_read(int fd, void* buf, size_t count) {
  std::unique_lock<std::mutex> held(lock);
  std::string what = "read count=" + std::to_string(count);
  auto finish = [&](ssize_t r, int e) {
    refresh_all();
    trace_line(what, result_text(r, e));
    errno = e;
    return r;
  };
  if (int e = fault("read")) return finish(-1, e);
  if (!(dev().cfg.caps & V4L2_CAP_READWRITE)) return finish(-1, EINVAL);
  if (dev().memory != 0 || dev().streaming) return finish(-1, EBUSY);
  if (!dev().fileio) {
    dev().fileio = true;
    start_stream(now_ns());
  }
  for (;;) {
    if (dev().spurious_pending) {
      dev().spurious_pending = false;
      return finish(-1, EAGAIN);
    }
    if (frame_ready(now_ns())) break;
    if (nonblocking(fd)) return finish(-1, EAGAIN);
    if (!sleep_until_due(held) || !dev().fileio) return finish(-1, EINVAL);
  }
  size_t n = std::min<size_t>(count, dev().fmt.sizeimage);
  if (n > 0 && !copy_out(buf, scratch_frame(dev().sequence), n)) return finish(-1, EFAULT);
  frame_taken(now_ns());
  return finish(static_cast<ssize_t>(n), 0);
}

void* device_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  std::lock_guard<std::mutex> g(lock);
  (void)fd;  // one device: every descriptor maps the same buffers
  char what[96];
  snprintf(what, sizeof what, "mmap length=%zu offset=%lld", length, static_cast<long long>(offset));
  auto failed = [&](int e) {
    trace_line(what, errno_name(e));
    errno = e;
    return MAP_FAILED;
  };
  if (int e = fault("mmap")) return failed(e);
  if (dev().memory != V4L2_MEMORY_MMAP || !(flags & MAP_SHARED) || length == 0) return failed(EINVAL);
  buffer* found = nullptr;
  uint32_t index = 0;
  for (uint32_t i = 0; i < dev().buffers.size(); ++i) {
    if (static_cast<off_t>(dev().buffers[i].offset) == offset) {
      found = &dev().buffers[i];
      index = i;
    }
  }
  if (found == nullptr || length > page_round(found->length)) return failed(EINVAL);
  void* m = libc().mmap(addr, length, prot, flags, found->memfd, 0);
  if (m == MAP_FAILED) return failed(errno);
  ++found->user_maps;
  dev().mappings.push_back(user_mapping{m, length, index, found->offset});
  trace_line(what, "0");
  return m;
}

int device_munmap(void* addr, size_t length, bool& handled) {
  std::lock_guard<std::mutex> g(lock);
  handled = false;
  for (size_t i = 0; i < dev().mappings.size(); ++i) {
    user_mapping m = dev().mappings[i];
    if (m.address != addr) continue;
    handled = true;
    char what[96];
    snprintf(what, sizeof what, "munmap length=%zu offset=%u", length, m.offset);
    if (int e = fault("munmap")) {
      trace_line(what, errno_name(e));
      return fail(e);
    }
    int r = libc().munmap(addr, length);
    int e = errno;
    if (r == 0) {
      dev().mappings.erase(dev().mappings.begin() + static_cast<long>(i));
      if (m.index < dev().buffers.size() && dev().buffers[m.index].user_maps > 0) --dev().buffers[m.index].user_maps;
    }
    trace_line(what, result_text(r, e));
    errno = e;
    return r;
  }
  return 0;
}

int device_dup(int oldfd, int replaced, const std::function<int()>& make_copy) {
  std::lock_guard<std::mutex> g(lock);
  bool old_is_device = has_fd(oldfd);
  int fd = make_copy();
  if (fd >= 0 && replaced >= 0 && replaced != oldfd) drop_fd(replaced);  // dup2 closed it
  if (fd >= 0 && old_is_device && fd != oldfd) dev().fds[fd] = dev().fds[oldfd];
  return fd;
}

void fake_stat(struct stat* st) {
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

int before_wait(int fd) {
  std::lock_guard<std::mutex> g(lock);
  if (!has_fd(fd)) return 0;
  if (int e = fault("select")) return e;
  ++dev().waits;
  // A wait starts read() streaming, as the kernel's read emulation does.
  if (!stream_active() && dev().memory == 0 && (dev().cfg.caps & V4L2_CAP_READWRITE)) {
    dev().fileio = true;
    start_stream(now_ns());
  }
  if (dev().waits == dev().cfg.spurious) dev().spurious_pending = true;
  refresh_all();
  return 0;
}

int64_t next_change_ns(int fd) {
  std::lock_guard<std::mutex> g(lock);
  if (!has_fd(fd) || dev().spurious_pending) return -1;
  if (!stream_active() || (dev().streaming && dev().queue.empty())) return -1;
  int64_t left = dev().next_due - now_ns();
  return left < 0 ? 0 : left;
}

void refresh_readiness(int fd) {
  std::lock_guard<std::mutex> g(lock);
  if (has_fd(fd)) refresh_all();
}

void trace_wait(const char* name, int64_t timeout_ms, int result, int error) {
  std::lock_guard<std::mutex> g(lock);
  std::string what = std::string(name) + " timeout_ms=" + (timeout_ms < 0 ? "none" : std::to_string(timeout_ms));
  trace_line(what, result_text(result, error));
}

}  // namespace vcam
