#include "capture/streaming.h"

#include <linux/videodev2.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/device.h"
#include "common/errno_exit.h"
#include "common/settings.h"
#include "common/xioctl.h"
#include "net/pipeline.h"

namespace {

// What the driver hands back is checked in every build, NDEBUG or not: a
// buffer outside the table must never reach the pipeline.
[[noreturn]] void consistencyFailed(const char* condition, const char* function, int line) {
  std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", __FILE__, line, function, condition);
  std::abort();
}

#define CAPTURE_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : consistencyFailed(#condition, __func__, __LINE__))

void queueBuffer(v4l2_buffer& buf) {
  if (xioctl(capture.fd, VIDIOC_QBUF, &buf) == -1) errno_exit("VIDIOC_QBUF");
}

int readFrame() {
  const capture_buffer& entry = capture.buffers[0];
  const ssize_t count = read(capture.fd, entry.address, entry.length);
  if (count == -1) {
    if (errno == EAGAIN) return 0;
    errno_exit("read");
  }
  imageProcess(static_cast<const uint8_t*>(entry.address), static_cast<size_t>(count),
               entry.length);
  return 1;
}

// Takes a filled buffer from the driver; false when none is ready yet.
bool dequeueBuffer(v4l2_buffer& buf, uint32_t memory) {
  buf = v4l2_buffer{};
  buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buf.memory = memory;
  if (xioctl(capture.fd, VIDIOC_DQBUF, &buf) == -1) {
    if (errno == EAGAIN) return false;
    // Only the memory-mapped method announces an I/O error on a line of its own.
    if (errno == EIO && memory == V4L2_MEMORY_MMAP) {
      const int saved = errno;
      std::fprintf(stderr, "\t\t\t\t\t\tEIO error!\n");
      errno = saved;
    }
    errno_exit("VIDIOC_DQBUF");
  }
  return true;
}

int mmapFrame() {
  const uint32_t n_buffers = capture.n_buffers;
  v4l2_buffer buf;
  if (!dequeueBuffer(buf, V4L2_MEMORY_MMAP)) return 0;
  CAPTURE_CHECK(buf.index < n_buffers);
  imageProcess(static_cast<const uint8_t*>(capture.buffers[buf.index].address), buf.bytesused,
               capture.buffers[buf.index].length);
  queueBuffer(buf);
  return 1;
}

int userptrFrame() {
  const uint32_t n_buffers = capture.n_buffers;
  v4l2_buffer buf;
  if (!dequeueBuffer(buf, V4L2_MEMORY_USERPTR)) return 0;
  uint32_t i = 0;
  for (; i < n_buffers; ++i) {
    if (buf.m.userptr == reinterpret_cast<unsigned long>(capture.buffers[i].address) &&
        buf.length == capture.buffers[i].length)
      break;
  }
  CAPTURE_CHECK(i < n_buffers);
  imageProcess(reinterpret_cast<const uint8_t*>(buf.m.userptr), buf.bytesused,
               capture.buffers[i].length);
  queueBuffer(buf);
  return 1;
}

void streamSwitch(unsigned long request, const char* name) {
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(capture.fd, request, &type) == -1) errno_exit(name);
}

}  // namespace

void captureStart() {
  switch (settings.io) {
    case IO_READ: return;
    case IO_MMAP:
      for (uint32_t i = 0; i < capture.n_buffers; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        queueBuffer(buf);
      }
      break;
    case IO_USERPTR:
      for (uint32_t i = 0; i < capture.n_buffers; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_USERPTR;
        buf.index = i;
        buf.m.userptr = reinterpret_cast<unsigned long>(capture.buffers[i].address);
        buf.length = capture.buffers[i].length;
        queueBuffer(buf);
      }
      break;
  }
  streamSwitch(VIDIOC_STREAMON, "VIDIOC_STREAMON");
}

void captureStop() {
  if (settings.io == IO_READ) return;
  streamSwitch(VIDIOC_STREAMOFF, "VIDIOC_STREAMOFF");
}

int frameRead() {
  switch (settings.io) {
    case IO_READ: return readFrame();
    case IO_MMAP: return mmapFrame();
    case IO_USERPTR: return userptrFrame();
  }
  return 0;
}

void mainLoop() {
  // One frame is due per cycle, plus one for every wait that timed out.
  unsigned int count = 1;
  while (count > 0) {
    --count;
    for (;;) {
      // select may change both, so they are set afresh for every wait.
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(capture.fd, &fds);
      timeval tv{};
      tv.tv_sec = 1;
      tv.tv_usec = 0;

      const int r = select(capture.fd + 1, &fds, nullptr, nullptr, &tv);
      if (r == -1) {
        if (errno == EINTR) continue;
        errno_exit("select");
      }
      if (r == 0) ++count;  // silent; a dequeue is tried all the same
      if (frameRead() == 1) break;
    }
  }
}
