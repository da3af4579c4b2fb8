/*
 * Sets up and releases the frame buffers for the three ways of capturing, all through the shared
 * capture table. deviceInit calls the one init function that fits settings.io, once the format is
 * granted, then compares the recorded lengths with the size of a frame. deviceUninit chooses how
 * to release by settings.io again, so that must not change in between.
 */
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "capture/device.h"
#include "common/errno_exit.h"
#include "common/fatal.h"
#include "common/settings.h"
#include "common/xioctl.h"

namespace {

[[noreturn]] void outOfMemory() { fatal("Out of memory\n"); }

capture_buffer* allocTable(uint32_t entries) {
  void* table = std::calloc(entries, sizeof(capture_buffer));
  if (table == nullptr) outOfMemory();
  return static_cast<capture_buffer*>(table);
}

}  // namespace

// Leaves n_buffers alone: checkFrameBuffers and deviceUninit take the single entry as given under
// IO_READ.
void readInit(uint32_t buffer_size) {
  capture.buffers = allocTable(1);
  capture.buffers[0].length = buffer_size;
  capture.buffers[0].address = std::malloc(buffer_size);
  if (capture.buffers[0].address == nullptr) outOfMemory();
}

void mmapInit() {
  v4l2_requestbuffers req{};
  // A request only: the driver writes the count it grants back into req, and the table and loop
  // below follow that.
  req.count = 2;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (xioctl(capture.fd, VIDIOC_REQBUFS, &req) == -1) {
    if (errno == EINVAL) {
      fatal("%s does not support memory mapping\n", settings.deviceName);
    }
    errno_exit("VIDIOC_REQBUFS");
  }
  // Without a buffer nothing is ever queued and no frame would come.
  if (req.count == 0) {
    fatal("Insufficient buffer memory on %s\n", settings.deviceName);
  }

  capture.buffers = allocTable(req.count);
  // n_buffers is both the loop counter and the shared count, so it ends as the number of mapped
  // entries that deviceUninit has to unmap.
  for (capture.n_buffers = 0; capture.n_buffers < req.count; ++capture.n_buffers) {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = capture.n_buffers;
    if (xioctl(capture.fd, VIDIOC_QUERYBUF, &buf) == -1) errno_exit("VIDIOC_QUERYBUF");

    capture_buffer& entry = capture.buffers[capture.n_buffers];
    // Kept because munmap needs the same length again.
    entry.length = buf.length;
    entry.address =
        mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, capture.fd, buf.m.offset);
    if (entry.address == MAP_FAILED) errno_exit("mmap");
  }
}

void userptrInit(uint32_t buffer_size) {
  const uint32_t page_size = static_cast<uint32_t>(getpagesize());
  // Rounds up to whole pages, relying on the page size being a power of two: with 4096-byte pages
  // 614400 stays as it is and 614401 becomes 618496.
  buffer_size = (buffer_size + page_size - 1) & ~(page_size - 1);

  v4l2_requestbuffers req{};
  req.count = 4;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_USERPTR;
  if (xioctl(capture.fd, VIDIOC_REQBUFS, &req) == -1) {
    if (errno == EINVAL) {
      fatal("%s does not support user pointer i/o\n", settings.deviceName);
    }
    errno_exit("VIDIOC_REQBUFS");
  }

  // The table always has 4 entries, whatever count the driver wrote back.
  capture.buffers = allocTable(4);
  for (capture.n_buffers = 0; capture.n_buffers < 4; ++capture.n_buffers) {
    capture_buffer& entry = capture.buffers[capture.n_buffers];
    entry.length = buffer_size;
    // posix_memalign returns its error instead of setting errno, hence no errno_exit here.
    if (posix_memalign(&entry.address, page_size, buffer_size) != 0) outOfMemory();
  }
}

void deviceUninit() {
  switch (settings.io) {
    case IO_READ: std::free(capture.buffers[0].address); break;
    case IO_MMAP:
      for (uint32_t i = 0; i < capture.n_buffers; ++i) {
        if (munmap(capture.buffers[i].address, capture.buffers[i].length) == -1)
          errno_exit("munmap");
      }
      break;
    case IO_USERPTR:
      for (uint32_t i = 0; i < capture.n_buffers; ++i) std::free(capture.buffers[i].address);
      break;
  }
  // The table goes last, since the loops above read the addresses from it.
  std::free(capture.buffers);
  capture.buffers = nullptr;
  capture.n_buffers = 0;
}
