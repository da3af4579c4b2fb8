#include "net/pipeline.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/settings.h"
#include "image/convert.h"
#include "image/jpeg_writer.h"
#include "image/mjpeg.h"
#include "net/pause.h"
#include "net/transport.h"

pipeline_state pipeline;
mjpeg_skips skips;

namespace {

struct free_deleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using heap_bytes = std::unique_ptr<uint8_t, free_deleter>;

// A file open for reading, closed on every path.
struct file_descriptor {
  int fd;
  ~file_descriptor() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The bytes read into buffer, up to count: fewer only at the end of the file
// or on an error.
size_t readFully(int fd, uint8_t* buffer, size_t count) {
  size_t got = 0;
  while (got < count) {
    const ssize_t n = read(fd, buffer + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Uninitialised on purpose: every byte is written before it is read, and
// clearing a whole frame each time costs more than the conversion.
heap_bytes takeBytes(size_t count) {
  // malloc(0) may give null; an empty image is no shortage of memory.
  return heap_bytes(static_cast<uint8_t*>(std::malloc(count > 0 ? count : 1)));
}

// Frames one fragment of the image in msg and hands it to the transport.
void sendFragment(const uint8_t* image, uint32_t index, uint32_t length) {
  uint8_t* msg = pipeline.msg;
  encode_int(static_cast<int32_t>(index), msg, 3);
  if (settings.comm_type == COMM_TCP) {
    encode_int(static_cast<int32_t>(length), msg, 7);
    std::memcpy(msg + kTcpHeader, image, length);
    send_tcp_record(msg, msg + kTcpHeader, length);
  } else {
    std::memcpy(msg + kUdpHeader, image, length);
    send_msg(settings.remote_ip, settings.remote_port, msg, static_cast<int>(length + kUdpHeader));
  }
  pacePause(settings.fragment_pause);
}

int64_t monotonicNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The count of skipped frames not yet reported, once kSkipReportSeconds have
// passed since the last line.
void reportSkips(int64_t now) {
  if (skips.unreported == 0 || now - skips.last_report_ns < kSkipReportSeconds * 1000000000LL)
    return;
  std::fprintf(stderr, "%llu more Motion-JPEG frames skipped (no whole JPEG), %llu in all\n",
               static_cast<unsigned long long>(skips.unreported),
               static_cast<unsigned long long>(skips.total));
  skips.unreported = 0;
  skips.last_report_ns = now;
}

// A Motion-JPEG frame as the camera sent it, written as the file when it is
// one whole JPEG; anything else is skipped, and the run goes on.
bool mjpegEncode(const uint8_t* frame, size_t bytesused, size_t capacity) {
  const int64_t now = monotonicNanos();
  mjpeg_frame checked;
  if (bytesused > capacity)
    checked.problem = "is longer than its buffer";
  else
    checked = mjpegCheck(frame, bytesused);
  if (!checked.whole) {
    ++skips.total;
    if (skips.total == 1) {
      std::fprintf(stderr, "Motion-JPEG frame skipped, no whole JPEG: it %s (%zu bytes)\n",
                   checked.problem, bytesused);
      skips.last_report_ns = now;
    } else {
      ++skips.unreported;
      reportSkips(now);
    }
    return false;
  }
  reportSkips(now);
  mjpegWrite(frame, checked);
  return true;
}

}  // namespace

void pacingInit() {
  // The default 50 us of timer slack would let the sleeps of the pauses end
  // late by that much, more than their closing wait on the clock covers.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

bool imageEncode(const uint8_t* frame, size_t bytesused, size_t capacity) {
  if (settings.input_format == INPUT_MJPEG) return mjpegEncode(frame, bytesused, capacity);
  const size_t pixels = static_cast<size_t>(settings.width) * static_cast<size_t>(settings.height);
  heap_bytes rgb = takeBytes(pixels * 3);
  if (!rgb) {
    std::fputs("Out of memory\n", stderr);
    return false;
  }
  switch (settings.input_format) {
    case INPUT_RGB565:
      RGB565toRGB888(settings.width, settings.height, frame, rgb.get(), settings.bytesperline);
      jpegWrite(rgb.get());
      break;
    case INPUT_YUYV:
      YUV422toRGB888(settings.width, settings.height, frame, rgb.get(), settings.bytesperline);
      jpegWrite(rgb.get());
      break;
    case INPUT_GREY: jpegWrite(frame, settings.bytesperline); break;
    case INPUT_UYVY:
      UYVYtoRGB888(settings.width, settings.height, frame, rgb.get(), settings.bytesperline);
      jpegWrite(rgb.get());
      break;
    case INPUT_NV12:
      NV12toRGB888(settings.width, settings.height, frame, rgb.get(), settings.bytesperline);
      jpegWrite(rgb.get());
      break;
    case INPUT_YU12:
      YU12toRGB888(settings.width, settings.height, frame, rgb.get(), settings.bytesperline);
      jpegWrite(rgb.get());
      break;
    case INPUT_RGB24:
      RGB24toRGB888(settings.width, settings.height, frame, rgb.get(), settings.bytesperline);
      jpegWrite(rgb.get());
      break;
    case INPUT_BGR24:
      BGR24toRGB888(settings.width, settings.height, frame, rgb.get(), settings.bytesperline);
      jpegWrite(rgb.get());
      break;
    default:
      // Nothing to encode: whatever the file already holds is sent.
      break;
  }
  return true;
}

void imageSendFile() {
  std::memset(pipeline.msg, 0, kMaxDatagram);

  if (stat(settings.jpegFilename, &pipeline.results) != 0) {
    std::fputs("cannot get the file size!\n", stderr);
    return;
  }
  const size_t size = static_cast<size_t>(pipeline.results.st_size);

  heap_bytes image = takeBytes(size);
  if (!image) {
    std::fputs("Out of memory\n", stderr);
    return;
  }
  // Read straight into the file buffer: a stdio stream would read the last
  // part of the file through a buffer of its own and copy it from there.
  file_descriptor file{open(settings.jpegFilename, O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    std::fputs("cannot open the image file!\n", stderr);
    return;
  }
  if (readFully(file.fd, image.get(), size) != size) {
    std::fputs("cannot read entire image!\n", stderr);
    return;
  }
  file.close();

  // Nothing leaves before the whole file is in memory, so a skipped frame
  // sends nothing at all.
  const uint32_t fragment_size = settings.fragment_size;
  pipeline.num_fragments = static_cast<uint32_t>(size / fragment_size);
  pipeline.remaining_bytes = static_cast<uint32_t>(size % fragment_size);
  pipeline.image_index = 0;

  for (uint32_t i = 0; i < pipeline.num_fragments; ++i) {
    sendFragment(image.get() + pipeline.image_index, i, fragment_size);
    pipeline.image_index += fragment_size;
  }
  if (pipeline.remaining_bytes != 0)
    sendFragment(image.get() + pipeline.image_index, pipeline.num_fragments,
                 pipeline.remaining_bytes);
}

void imageProcess(const uint8_t* frame, size_t bytesused, size_t capacity) {
  if (imageEncode(frame, bytesused, capacity)) imageSendFile();
}

void imageProcess(const uint8_t* frame) { imageProcess(frame, 0, 0); }
