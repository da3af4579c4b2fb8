// Internal interface of the virtual capture device. Nothing here is exported
// from libvcam.so: only the libc entry points in interpose_*.cpp are.
#pragma once

#include <poll.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct statx;

namespace vcam {

// The next definitions of the libc functions that vcam replaces, so that vcam's
// own use of them never comes back into vcam.
struct libc_functions {
  int (*open)(const char*, int, ...);
  int (*openat)(int, const char*, int, ...);
  int (*close)(int);
  ssize_t (*read)(int, void*, size_t);
  void* (*mmap)(void*, size_t, int, int, int, off_t);
  int (*munmap)(void*, size_t);
  int (*ioctl)(int, unsigned long, ...);
  int (*select)(int, fd_set*, fd_set*, fd_set*, struct timeval*);
  int (*pselect)(int, fd_set*, fd_set*, fd_set*, const struct timespec*, const sigset_t*);
  int (*poll)(struct pollfd*, nfds_t, int);
  int (*ppoll)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
  int (*stat)(const char*, struct stat*);
  int (*lstat)(const char*, struct stat*);
  int (*fstat)(int, struct stat*);
  int (*fstatat)(int, const char*, struct stat*, int);
  int (*statx)(int, const char*, int, unsigned, struct statx*);
  int (*fcntl)(int, int, ...);
  int (*dup)(int);
  int (*dup2)(int, int);
  int (*dup3)(int, int, int);
};
const libc_functions& libc();

// One VCAM_FAIL entry: calls of `name` numbered from..to (1-based, to = 0:
// no upper end) fail with `error`.
struct fault_rule {
  std::string name;
  int error = 0;
  uint64_t from = 1;
  uint64_t to = 0;
};

// How VCAM_MJPEG_BAD spoils a Motion-JPEG frame.
enum class mjpeg_fault {
  truncated,  // "truncated": only the first half of the frame
  no_eoi,     // "no-eoi": the frame without its end marker (FFD9)
  not_jpeg,   // "not-jpeg": the frame's size of bytes that are no JPEG (no SOI)
  zero,       // "zero": bytesused 0
  overflow,   // "overflow": bytesused one byte beyond the buffer's length
};

// The settings, as read from the environment at an open of the device path.
struct config {
  std::string path = "/dev/video0";
  uint32_t caps = 0;
  uint32_t device_caps = 0;
  std::vector<uint32_t> formats;
  bool fixed_size = false;
  uint32_t fixed_width = 0, fixed_height = 0;
  uint32_t min_width = 16, min_height = 16;
  uint32_t max_width = 3840, max_height = 2160;
  uint32_t pad = 0;
  bool zero_layout = false;
  uint32_t crop_width = 640, crop_height = 480;
  int64_t mmap_count = -1;     // -1: as asked
  int64_t userptr_count = -1;  // -1: as asked
  std::vector<fault_rule> faults;
  std::string fail_text;
  int64_t period_ns = 1000000000 / 30;  // 0: always ready
  // The frame interval as G_PARM reports it (seconds per frame), which
  // period_ns rounds: 1/30 for 30 fps, 1001/30000 for 29.97.
  uint32_t interval_num = 1, interval_den = 30;
  bool silence = false;
  uint64_t silence_after = 0;
  int64_t silence_ms = 0;
  uint64_t spurious = 0;     // 0: never
  uint64_t bad_index = 0;    // 0: never
  uint64_t bad_userptr = 0;  // 0: never
  std::string trace;
  std::string stamp;   // VCAM_STAMP: stamp frames, due times to this file
  bool scene = false;  // VCAM_PATTERN=scene, else the bars
  int mjpeg_quality = 80;
  bool mjpeg_dht = true;
  uint32_t mjpeg_pad = 0;
  // VCAM_MJPEG_BAD: frame number (1-based from the start of the stream) and fault.
  std::vector<std::pair<uint64_t, mjpeg_fault>> mjpeg_bad;
};

// Reads every VCAM_ setting. On a bad value, writes the message to stderr and
// returns false.
bool read_config(config& out);

// The emulated path (VCAM_PATH or its default), read afresh on each call.
std::string device_path();

// True when `path` names the device, directly or (with follow) through symlinks.
bool is_device_path(int dirfd, const char* path, bool follow);

// True for the name of a request the trace and VCAM_FAIL know
// ("VIDIOC_QUERYCAP").
bool known_request_name(const std::string& name);

// Symbolic errno name ("EINVAL"), or the number when it has none.
std::string errno_name(int error);
// Parses a symbolic errno name or a positive number; 0 when it is neither.
int parse_errno(const std::string& text);

uint32_t fourcc_of(const char* four);
std::string fourcc_text(uint32_t fourcc);

// The pictures, written in a raw format vcam produces (see formats.h):
// `height` rows of `bytesperline` bytes in the first plane, the chroma planes
// of NV12 and YU12 after it, padding bytes 0.

// Writes frame `sequence` of the colour bars.
void render_frame(uint8_t* out, uint32_t fourcc, uint32_t width, uint32_t height,
                  uint32_t bytesperline, uint32_t sequence);
// The bars without the counter field (the part every frame shares).
void render_bars(uint8_t* out, uint32_t fourcc, uint32_t width, uint32_t height,
                 uint32_t bytesperline);
// Draws the counter field of frame `sequence` onto a picture.
void render_counter(uint8_t* out, uint32_t fourcc, uint32_t width, uint32_t height,
                    uint32_t bytesperline, uint32_t sequence);
// Writes frame `frame` of the moving scene (without the counter field).
void render_scene(uint8_t* out, uint32_t fourcc, uint32_t width, uint32_t height,
                  uint32_t bytesperline, uint32_t frame);

// A colour in each format's terms: RGB565, limited-range Y'CbCr, grey, R'G'B'.
struct paint_colour {
  uint16_t rgb565;
  uint8_t y, u, v;
  uint8_t grey;
  uint8_t r, g, b;
};
// Fills the rectangle x0, y0, w, h (clipped to the frame) with colour c. A
// pair of 4:2:2 pixels, or a 2x2 square of 4:2:0 ones, takes the chroma of
// its top-left pixel.
void paint_rect(uint8_t* frame, uint32_t fourcc, uint32_t width, uint32_t height,
                uint32_t bytesperline, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h,
                const paint_colour& c);

// The device, entered from the interposed libc functions. Each returns the
// libc result, setting errno on failure, or `handled = false` when the
// descriptor or address is not the device's.
bool is_device_fd(int fd);
int device_open(const char* path, int flags);
int device_close(int fd);
int device_ioctl(int fd, unsigned long request, void* arg);
ssize_t device_read(int fd, void* buf, size_t count);
void* device_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int device_munmap(void* addr, size_t length, bool& handled);
// dup, dup2, dup3 and fcntl(F_DUPFD): make_copy makes the copy of oldfd,
// closing `replaced` on the way (-1: none).
int device_dup(int oldfd, int replaced, const std::function<int()>& make_copy);
void fake_stat(struct stat* st);
void fake_stat(struct stat64* st);
void fake_statx(struct statx* stx);
// access() and its kin on the node, for `mode` (F_OK or R_OK|W_OK|X_OK): 0,
// or -1 with errno (EACCES for X_OK, as for a 0660 node; EINVAL for bad bits).
int fake_access(int mode);

// Waits. `before_wait` runs once per wait that includes the device: it counts
// the wait, applies faults (returns the errno to fail with, or 0) and sets the
// descriptor's readiness. `next_change_ns` gives how long, from now, the
// readiness stays as it is (-1: until the program acts). `after_wait` traces.
int before_wait(int fd);
int64_t next_change_ns(int fd);
void refresh_readiness(int fd);
void trace_wait(const char* name, int64_t timeout_ms, int result, int error);

int64_t now_ns();

}  // namespace vcam
