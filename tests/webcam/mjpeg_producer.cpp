// Feeds a v4l2loopback device with Motion-JPEG frames, as a webcam's driver
// would hand them out: the output format is set with VIDIOC_S_FMT, then
// every frame is one write() of a whole file, in turn, at the given rate.
//
//   mjpeg_producer DEVICE WIDTH HEIGHT FPS SECONDS FILE...
//
// It ends after SECONDS (or at SIGTERM), so that a test that loses it does
// not leave it running.

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "mjpeg_producer: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s DEVICE WIDTH HEIGHT FPS SECONDS FILE...\n", argv[0]);
    return 2;
  }
  const unsigned width = static_cast<unsigned>(std::atoi(argv[2]));
  const unsigned height = static_cast<unsigned>(std::atoi(argv[3]));
  const double fps = std::atof(argv[4]);
  const double seconds = std::atof(argv[5]);
  if (width == 0 || height == 0 || fps <= 0 || seconds <= 0) {
    std::fprintf(stderr, "mjpeg_producer: bad size, rate or time\n");
    return 2;
  }
  std::vector<std::string> frames;
  size_t largest = 0;
  for (int i = 6; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return fail(argv[i]);
    if (bytes.empty()) {
      std::fprintf(stderr, "mjpeg_producer: %s is empty\n", argv[i]);
      return 1;
    }
    largest = std::max(largest, bytes.size());
    frames.push_back(std::move(bytes));
  }

  const int fd = open(argv[1], O_RDWR);
  if (fd < 0) return fail(argv[1]);
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  format.fmt.pix.width = width;
  format.fmt.pix.height = height;
  format.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
  format.fmt.pix.field = V4L2_FIELD_NONE;
  format.fmt.pix.sizeimage = static_cast<uint32_t>(largest);
  format.fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
  if (ioctl(fd, VIDIOC_S_FMT, &format) != 0) return fail("VIDIOC_S_FMT");
  if (format.fmt.pix.pixelformat != V4L2_PIX_FMT_MJPEG || format.fmt.pix.sizeimage < largest) {
    std::fprintf(stderr, "mjpeg_producer: the device took format %.4s with frames of %u bytes\n",
                 reinterpret_cast<const char*>(&format.fmt.pix.pixelformat),
                 format.fmt.pix.sizeimage);
    return 1;
  }

  using clock_type = std::chrono::steady_clock;
  const auto period =
      std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(1.0 / fps));
  const auto start = clock_type::now();
  const auto end = start + std::chrono::duration_cast<clock_type::duration>(
                               std::chrono::duration<double>(seconds));
  auto next = start;
  for (size_t n = 0; clock_type::now() < end; ++n) {
    const std::string& frame = frames[n % frames.size()];
    const ssize_t written = write(fd, frame.data(), frame.size());
    if (written != static_cast<ssize_t>(frame.size())) {
      if (written < 0) return fail("write");
      std::fprintf(stderr, "mjpeg_producer: wrote %zd of %zu bytes\n", written, frame.size());
      return 1;
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  close(fd);
  return 0;
}
