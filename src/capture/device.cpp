#include "capture/device.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/errno_exit.h"
#include "common/fatal.h"
#include "common/settings.h"
#include "common/xioctl.h"

capture_state capture;

namespace {

uint32_t requestedPixelFormat() {
  switch (settings.input_format) {
    case INPUT_RGB565: return V4L2_PIX_FMT_RGB565;
    case INPUT_YUYV: return V4L2_PIX_FMT_YUYV;
    case INPUT_GREY: return V4L2_PIX_FMT_GREY;
    default: return 0;
  }
}

// Bytes of one packed row of the granted width in the granted format.
uint64_t packedRow(uint32_t pixelformat) {
  const uint64_t width = static_cast<uint32_t>(settings.width);
  return pixelformat == V4L2_PIX_FMT_GREY ? width : 2 * width;
}

struct fourcc_text {
  char text[5];
};

fourcc_text fourccText(uint32_t code) {
  fourcc_text out{};
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = static_cast<unsigned char>((code >> (8 * i)) & 0xff);
    out.text[i] = std::isprint(c) ? static_cast<char>(c) : '?';
  }
  return out;
}

// The pipeline reads height rows, settings.bytesperline apart (packed when
// 0), straight out of a frame buffer: every buffer must hold all of them.
void checkFrameBuffers(uint32_t pixelformat) {
  const uint64_t pitch =
      settings.bytesperline != 0 ? settings.bytesperline : packedRow(pixelformat);
  const uint64_t frame = pitch * static_cast<uint32_t>(settings.height);
  const uint32_t entries = settings.io == IO_READ ? 1 : capture.n_buffers;
  for (uint32_t i = 0; i < entries; ++i) {
    if (capture.buffers[i].length < frame) {
      fatal("%s: frame buffer %u holds %u bytes, less than one %dx%d frame of %llu bytes\n",
            settings.deviceName, i, capture.buffers[i].length, settings.width, settings.height,
            static_cast<unsigned long long>(frame));
    }
  }
}

}  // namespace

void deviceOpen() {
  struct stat st {};
  if (stat(settings.deviceName, &st) == -1) {
    const int err = errno;
    fatal("Cannot identify '%s': %d, %s\n", settings.deviceName, err, std::strerror(err));
  }
  if ((st.st_mode & S_IFMT) != S_IFCHR) {
    fatal("%s is no device\n", settings.deviceName);
  }
  capture.fd = open(settings.deviceName, O_RDWR | O_NONBLOCK, 0);
  if (capture.fd == -1) {
    const int err = errno;
    fatal("Cannot open '%s': %d, %s\n", settings.deviceName, err, std::strerror(err));
  }
}

void deviceInit() {
  v4l2_capability cap{};
  if (xioctl(capture.fd, VIDIOC_QUERYCAP, &cap) == -1) {
    if (errno == EINVAL) {
      fatal("%s is no V4L2 device\n", settings.deviceName);
    }
    errno_exit("VIDIOC_QUERYCAP");
  }
  if ((cap.capabilities & V4L2_CAP_VIDEO_CAPTURE) == 0) {
    fatal("%s is no video capture device\n", settings.deviceName);
  }
  switch (settings.io) {
    case IO_READ:
      if ((cap.capabilities & V4L2_CAP_READWRITE) == 0) {
        fatal("%s does not support read i/o\n", settings.deviceName);
      }
      break;
    case IO_MMAP:
    case IO_USERPTR:
      if ((cap.capabilities & V4L2_CAP_STREAMING) == 0) {
        fatal("%s does not support streaming i/o\n", settings.deviceName);
      }
      break;
  }

  // Cropping is reset to the driver's default; many devices have none, and
  // that is no reason to stop.
  v4l2_cropcap cropcap{};
  cropcap.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(capture.fd, VIDIOC_CROPCAP, &cropcap) == 0) {
    v4l2_crop crop{};
    crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    crop.c = cropcap.defrect;
    (void)xioctl(capture.fd, VIDIOC_S_CROP, &crop);
  }

  const uint32_t requested = requestedPixelFormat();
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = static_cast<uint32_t>(settings.width);
  fmt.fmt.pix.height = static_cast<uint32_t>(settings.height);
  fmt.fmt.pix.pixelformat = requested;
  fmt.fmt.pix.field = V4L2_FIELD_INTERLACED;
  if (xioctl(capture.fd, VIDIOC_S_FMT, &fmt) == -1) errno_exit("VIDIOC_S_FMT");

  settings.width = static_cast<int32_t>(fmt.fmt.pix.width);
  settings.height = static_cast<int32_t>(fmt.fmt.pix.height);

  // A substituted format would be read as the one asked for: wrong images,
  // or reads past a smaller buffer.
  if (requested != 0 && fmt.fmt.pix.pixelformat != requested) {
    fatal("%s does not support pixel format %s (the driver offers %s)\n", settings.deviceName,
          fourccText(requested).text, fourccText(fmt.fmt.pix.pixelformat).text);
  }

  // The pipeline walks the frame at the driver's own row pitch; 0 keeps it
  // packed. A pitch shorter than a row cannot describe a frame.
  const uint32_t pitch = fmt.fmt.pix.bytesperline;
  const uint64_t row = packedRow(fmt.fmt.pix.pixelformat);
  if (pitch != 0 && pitch < row) {
    fatal("%s reports rows of %u bytes, less than the %llu bytes of a %d pixel row\n",
          settings.deviceName, pitch, static_cast<unsigned long long>(row), settings.width);
  }
  settings.bytesperline = pitch;

  // Buffer sizing only: at least 2 bytes per pixel, whatever the format.
  uint32_t min = fmt.fmt.pix.width * 2;
  if (fmt.fmt.pix.bytesperline < min) fmt.fmt.pix.bytesperline = min;
  min = fmt.fmt.pix.bytesperline * fmt.fmt.pix.height;
  if (fmt.fmt.pix.sizeimage < min) fmt.fmt.pix.sizeimage = min;

  switch (settings.io) {
    case IO_READ: readInit(fmt.fmt.pix.sizeimage); break;
    case IO_MMAP: mmapInit(); break;
    case IO_USERPTR: userptrInit(fmt.fmt.pix.sizeimage); break;
  }
  checkFrameBuffers(fmt.fmt.pix.pixelformat);
}

void deviceClose() {
  if (close(capture.fd) == -1) errno_exit("close");
  capture.fd = -1;
}
