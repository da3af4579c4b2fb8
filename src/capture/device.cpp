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
#include "common/formats.h"
#include "common/settings.h"
#include "common/xioctl.h"

capture_state capture;

namespace {

uint32_t requestedPixelFormat() {
  const input_format_info* format = inputFormatByValue(settings.input_format);
  return format != nullptr ? format->pixelformat : 0;
}

// Bytes of one packed row of the granted width in the format asked for.
uint64_t packedRow() {
  return packedRowBytes(settings.input_format, static_cast<uint32_t>(settings.width));
}

// Returned by value, so two calls can stand in one fprintf without sharing a buffer.
struct fourcc_text {
  char text[5];
};

fourcc_text fourccText(uint32_t code) {
  fourcc_text out{};
  for (int i = 0; i < 4; ++i) {
    // The first character sits in the lowest byte, so V4L2_PIX_FMT_YUYV reads "YUYV". The fifth
    // byte stays zero and ends the string.
    const unsigned char c = static_cast<unsigned char>((code >> (8 * i)) & 0xff);
    out.text[i] = std::isprint(c) ? static_cast<char>(c) : '?';
  }
  return out;
}

// The bytes of one raw frame from its first byte, as the pipeline reads it
// straight out of a frame buffer. 0 for Motion-JPEG, whose frames differ in
// length: the pipeline checks each one against its buffer.
uint64_t frameBytes() {
  return frameLayout(settings.input_format, static_cast<uint32_t>(settings.width),
                     static_cast<uint32_t>(settings.height), settings.bytesperline)
      .bytes;
}

// The pipeline reads height rows, settings.bytesperline apart (packed when
// 0), and the chroma planes that follow them, straight out of a frame buffer:
// every buffer must hold all of them.
void checkFrameBuffers() {
  const uint64_t frame = frameBytes();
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
  // or reads past a smaller buffer. A driver's other name for the same
  // frames ('JPEG' for 'MJPG') is no substitute.
  const uint32_t granted = fmt.fmt.pix.pixelformat;
  const input_format_info* asked = inputFormatByValue(settings.input_format);
  if (requested != 0 && granted != requested && granted != asked->alternative) {
    const input_format_info* offered = inputFormatByPixelformat(granted);
    if (offered != nullptr)
      fatal("%s does not support pixel format %s (the driver offers %s: use -f %d)\n",
            settings.deviceName, fourccText(requested).text, fourccText(granted).text,
            offered->value);
    fatal("%s does not support pixel format %s (the driver offers %s)\n", settings.deviceName,
          fourccText(requested).text, fourccText(granted).text);
  }

  // The pipeline walks the frame at the driver's own row pitch; 0 keeps it
  // packed. A pitch shorter than a row cannot describe a frame.
  const uint32_t pitch = fmt.fmt.pix.bytesperline;
  const uint64_t row = packedRow();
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
  // and at least one whole frame of the formats with more than 2 bytes per
  // pixel (RGB24, BGR24, packed tight by a driver that said 0).
  const uint64_t frame = frameBytes();
  if (fmt.fmt.pix.sizeimage < frame && frame <= UINT32_MAX)
    fmt.fmt.pix.sizeimage = static_cast<uint32_t>(frame);

  switch (settings.io) {
    case IO_READ: readInit(fmt.fmt.pix.sizeimage); break;
    case IO_MMAP: mmapInit(); break;
    case IO_USERPTR: userptrInit(fmt.fmt.pix.sizeimage); break;
  }
  checkFrameBuffers();
}

void deviceClose() {
  if (close(capture.fd) == -1) errno_exit("close");
  capture.fd = -1;
}
