// What a frame costs vcam, which runs inside the program that reads it: per
// format and picture at 1920x1080, the CPU time of this thread per dequeue and
// requeue (what vcam does to hand a frame out, the reader doing nothing),
// beside a plain copy of the same bytes and a libjpeg encode of a 1080p frame
// (what a reader such as camcast does with a raw frame), measured in the same
// run. Also the start of a Motion-JPEG stream (its loop of frames encoded once)
// and the sizes of the scene's JPEG frames at quality 70 and 80.
//
// The program re-runs itself with vcam preloaded (VCAM_LIB).
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jpeg_probe.h"

namespace {

const char* const kMarker = "VCAM_BENCH_PRELOADED";

int64_t thread_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "vcam_bench: %s: %s\n", what, strerror(errno));
  exit(1);
}

void xioctl(int fd, unsigned long request, void* arg, const char* what) {
  if (ioctl(fd, request, arg) != 0) die(what);
}

struct stream_cost {
  uint32_t sizeimage = 0;
  double start_ms = 0;    // STREAMON's CPU time (Motion-JPEG: the loop's encoding)
  double frame_us = 0;    // CPU per dequeue + requeue
  double mean_bytes = 0;  // bytesused
  uint32_t min_bytes = 0, max_bytes = 0;
};

// Streams `frames` frames of format `fourcc` from vcam at the given size.
stream_cost measure(const std::string& path, const char* fourcc, uint32_t w, uint32_t h,
                    const char* pattern, int quality, int frames) {
  setenv("VCAM_PATH", path.c_str(), 1);
  setenv("VCAM_FORMATS", fourcc, 1);
  setenv("VCAM_PATTERN", pattern, 1);
  setenv("VCAM_FPS", "max", 1);
  setenv("VCAM_MJPEG_QUALITY", std::to_string(quality).c_str(), 1);
  const int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) die("open");
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.width = w;
  f.fmt.pix.height = h;
  f.fmt.pix.pixelformat = v4l2_fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]);
  xioctl(fd, VIDIOC_S_FMT, &f, "S_FMT");
  v4l2_requestbuffers r{};
  r.count = 4;
  r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  r.memory = V4L2_MEMORY_MMAP;
  xioctl(fd, VIDIOC_REQBUFS, &r, "REQBUFS");
  std::vector<std::pair<void*, size_t>> maps;
  for (uint32_t i = 0; i < r.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    xioctl(fd, VIDIOC_QUERYBUF, &b, "QUERYBUF");
    void* m = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
    if (m == MAP_FAILED) die("mmap");
    maps.emplace_back(m, b.length);
    xioctl(fd, VIDIOC_QBUF, &b, "QBUF");
  }
  stream_cost c;
  c.sizeimage = f.fmt.pix.sizeimage;
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  int64_t t0 = thread_ns();
  xioctl(fd, VIDIOC_STREAMON, &type, "STREAMON");
  c.start_ms = static_cast<double>(thread_ns() - t0) / 1e6;
  // One frame first, outside the measure (first touch of the buffers).
  v4l2_buffer b{};
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_MMAP;
  xioctl(fd, VIDIOC_DQBUF, &b, "DQBUF");
  xioctl(fd, VIDIOC_QBUF, &b, "QBUF");
  double bytes = 0;
  c.min_bytes = UINT32_MAX;
  t0 = thread_ns();
  for (int i = 0; i < frames; ++i) {
    b = v4l2_buffer{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    xioctl(fd, VIDIOC_DQBUF, &b, "DQBUF");
    bytes += b.bytesused;
    c.min_bytes = std::min(c.min_bytes, b.bytesused);
    c.max_bytes = std::max(c.max_bytes, b.bytesused);
    xioctl(fd, VIDIOC_QBUF, &b, "QBUF");
  }
  c.frame_us = static_cast<double>(thread_ns() - t0) / 1e3 / frames;
  c.mean_bytes = bytes / frames;
  xioctl(fd, VIDIOC_STREAMOFF, &type, "STREAMOFF");
  for (auto& [m, n] : maps) munmap(m, n);
  close(fd);
  return c;
}

// CPU per copy of `size` bytes from one buffer into another.
double copy_us(size_t size) {
  std::vector<uint8_t> from(size, 1), to(size, 0);
  memcpy(to.data(), from.data(), size);
  const int n = 50;
  const int64_t t0 = thread_ns();
  for (int i = 0; i < n; ++i) {
    from[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    memcpy(to.data(), from.data(), size);
  }
  const double us = static_cast<double>(thread_ns() - t0) / 1e3 / n;
  if (to[1] != 1) die("copy");
  return us;
}

// CPU per libjpeg encode (quality 80) of a 1920x1080 RGB frame with texture.
double encode_us() {
  const int w = 1920, h = 1080;
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  uint32_t s = 1;
  for (size_t i = 0; i < rgb.size(); ++i) {
    s = s * 1664525u + 1013904223u;
    rgb[i] = static_cast<uint8_t>((i / 3 % w) * 200 / w + (s >> 27));
  }
  jpegProbeEncode(rgb.data(), w, h, 3, 80);
  const int n = 5;
  const int64_t t0 = thread_ns();
  for (int i = 0; i < n; ++i) jpegProbeEncode(rgb.data(), w, h, 3, 80);
  return static_cast<double>(thread_ns() - t0) / 1e3 / n;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  if (getenv(kMarker) == nullptr) {
    setenv(kMarker, "1", 1);
    setenv("LD_PRELOAD", VCAM_LIB, 1);
    execv("/proc/self/exe", argv);
    die("re-running with vcam preloaded");
  }
  char dir[64];
  snprintf(dir, sizeof dir, "/tmp/vcam-bench-%d-XXXXXX", static_cast<int>(getpid()));
  if (mkdtemp(dir) == nullptr) die("mkdtemp");
  const std::string path = std::string(dir) + "/video0";

  const double encode = encode_us();
  printf("reference: libjpeg encode of a 1920x1080 RGB frame at quality 80: %.0f us\n\n", encode);
  printf("%-5s %-6s %9s %12s %10s %11s %13s %14s\n", "fmt", "pict", "bytes", "vcam us/frame",
         "copy us", "vcam/copy", "vcam/encode", "stream start ms");
  const char* formats[] = {"RGBP", "YUYV", "GREY", "UYVY", "NV12", "YU12", "RGB3", "BGR3", "MJPG"};
  for (const char* pattern : {"bars", "scene"}) {
    for (const char* f : formats) {
      const bool mjpeg = strcmp(f, "MJPG") == 0;
      const stream_cost c = measure(path, f, 1920, 1080, pattern, 80, mjpeg ? 300 : 60);
      const double copy = copy_us(static_cast<size_t>(c.mean_bytes));
      printf("%-5s %-6s %9.0f %12.0f %10.0f %11.2f %13.3f %14.1f\n", f, pattern, c.mean_bytes,
             c.frame_us, copy, c.frame_us / copy, c.frame_us / encode, c.start_ms);
    }
  }
  // With the latency stamp: drawn on raw frames; Motion-JPEG frames get the
  // rows of MCUs under it encoded again.
  printf("\nwith VCAM_STAMP (1920x1080, scene):\n");
  const std::string side = std::string(dir) + "/stamps";
  setenv("VCAM_STAMP", side.c_str(), 1);
  for (const char* f : {"YUYV", "NV12", "MJPG"}) {
    const stream_cost c = measure(path, f, 1920, 1080, "scene", 80, 30);
    printf("%-5s %12.0f us/frame %11.3f x encode\n", f, c.frame_us, c.frame_us / encode);
  }
  unsetenv("VCAM_STAMP");
  unlink(side.c_str());
  printf("\nscene in Motion-JPEG (the 60 frames of the loop):\n");
  printf("%-10s %4s %10s %10s %10s %6s\n", "size", "q", "mean B", "min B", "max B", "bpp");
  for (int quality : {70, 80}) {
    for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{1280, 720}, {1920, 1080}}) {
      const stream_cost c = measure(path, "MJPG", w, h, "scene", quality, 60);
      printf("%4ux%-5u %4d %10.0f %10u %10u %6.2f\n", w, h, quality, c.mean_bytes, c.min_bytes,
             c.max_bytes, c.mean_bytes * 8 / (static_cast<double>(w) * h));
    }
  }
  rmdir(dir);
  return 0;
}
