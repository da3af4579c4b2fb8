// The webcam formats against the kernel's own drivers, inside the vivid VM
// (webcam_vivid.sh boots it once for every case):
//  - vivid (/dev/video0) offers the raw formats: camcast takes each of them
//    with every I/O method, and the images show vivid's colour bars;
//  - v4l2loopback (/dev/video1) hands out the Motion-JPEG frames that
//    mjpeg_producer writes into it, with and without Huffman tables:
//    camcast -f 3 passes them through to a receiver on the guest's loopback.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/bars.h"
#include "support/files.h"
#include "support/jpeg_probe.h"
#include "support/process.h"
#include "support/receiver.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using support::readFile;
using support::received_image;
using support::slowdown;
using support::test_receiver;
using support::transport_kind;

constexpr int kWidth = 640, kHeight = 480;
constexpr int kImages = 3;
const char* const kIoFlags[] = {"-r", "-m", "-u"};
const char* const kIoNames[] = {"read", "mmap", "userptr"};

class InTheVm : public testing::Test {
 protected:
  // /dev/video0 and /dev/video1 of any other machine may be real cameras.
  void SetUp() override {
    if (std::getenv("VIVID_VM") == nullptr) GTEST_SKIP() << "runs inside the vivid VM only";
  }
  support::temp_dir folder{"camcast-webcam"};
  std::string dir = folder.path;
};

// What camcast sent, taken until `wanted` images came, camcast ended or time ran out.
struct received {
  std::vector<std::vector<uint8_t>> images;
  bool corrupt = false;
};

received receive(test_receiver& rx, support::child_process& camcast, int wanted) {
  received r;
  const auto deadline = clock_type::now() + std::chrono::seconds(20 * slowdown());
  while (static_cast<int>(r.images.size()) < wanted && clock_type::now() < deadline) {
    std::vector<received_image> images;
    if (!support::receiverPoll(rx, 100, images)) {
      if (!camcast.running()) break;
      continue;
    }
    for (received_image& image : images) {
      if (!support::isWholeJpeg(image)) r.corrupt = true;
      r.images.push_back(std::move(image.bytes));
    }
  }
  r.corrupt = r.corrupt || rx.corrupt;
  return r;
}

// Starts camcast on device, sending to rx, with the given options.
void startCamcast(support::child_process& camcast, const std::string& dir,
                  const std::string& device, const test_receiver& rx,
                  const std::vector<std::string>& options) {
  std::vector<std::string> argv = {CAMCAST_BIN,
                                   "-d",
                                   device,
                                   "-o",
                                   dir + "/frame.jpg",
                                   "-i",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(rx.port),
                                   "-t",
                                   rx.kind == transport_kind::tcp ? "1" : "0"};
  argv.insert(argv.end(), options.begin(), options.end());
  support::spawn_options streams;
  streams.stdout_path = dir + "/stdout";
  streams.stderr_path = dir + "/stderr";
  ASSERT_TRUE(camcast.start(argv, streams)) << camcast.error();
}

// --- vivid: the raw formats ---------------------------------------------------------

struct raw_case {
  const char* name;  // vivid's fourcc
  int format;        // camcast -f
  int io;            // index into kIoFlags
};

void PrintTo(const raw_case& c, std::ostream* os) { *os << c.name << " " << kIoNames[c.io]; }

class VividRaw : public InTheVm, public testing::WithParamInterface<raw_case> {};

// camcast converts vivid's frames (100% colour bars, limited-range YUV or
// full-range RGB) and every image shows the eight bars.
TEST_P(VividRaw, ImagesShowTheColourBars) {
  const raw_case& c = GetParam();
  test_receiver rx;
  ASSERT_TRUE(support::receiverOpen(rx, transport_kind::udp, "127.0.0.1", 0));
  support::child_process camcast;
  startCamcast(camcast, dir, "/dev/video0", rx,
               {"-f", std::to_string(c.format), kIoFlags[c.io], "-W", std::to_string(kWidth), "-H",
                std::to_string(kHeight)});
  const received r = receive(rx, camcast, kImages);
  ASSERT_EQ(static_cast<int>(r.images.size()), kImages) << "stderr: " << readFile(dir + "/stderr");
  EXPECT_FALSE(r.corrupt);
  for (size_t i = 0; i < r.images.size(); ++i) {
    SCOPED_TRACE("image " + std::to_string(i));
    jpeg_probe_image image;
    std::string error;
    ASSERT_TRUE(jpegProbeDecode(r.images[i].data(), r.images[i].size(), image, &error)) << error;
    EXPECT_EQ(image.width, kWidth);
    EXPECT_EQ(image.height, kHeight);
    EXPECT_EQ(support::checkBars(image, false), "");
  }
  EXPECT_TRUE(camcast.running()) << readFile(dir + "/stderr");
  camcast.kill();
  EXPECT_EQ(readFile(dir + "/stderr"), "");
  support::receiverClose(rx);
}

std::vector<raw_case> rawCases() {
  const raw_case formats[] = {
      {"UYVY", 4, 0}, {"NV12", 5, 0}, {"YU12", 6, 0}, {"RGB3", 7, 0}, {"BGR3", 8, 0}};
  std::vector<raw_case> cases;
  for (const raw_case& f : formats)
    for (int io = 0; io < 3; ++io) cases.push_back({f.name, f.format, io});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryFormatAndMethod, VividRaw, testing::ValuesIn(rawCases()),
                         [](const testing::TestParamInfo<raw_case>& info) {
                           return std::string(info.param.name) + "_" + kIoNames[info.param.io];
                         });

// --- v4l2loopback: Motion-JPEG ------------------------------------------------------

// The eight bars as RGB rows, encoded by libjpeg with its standard tables.
std::vector<uint8_t> barsJpeg(int quality) {
  static const uint8_t kColours[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                         {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      for (int k = 0; k < 3; ++k)
        pixels[(static_cast<size_t>(y) * kWidth + x) * 3 + k] = kColours[x * 8 / kWidth][k];
  std::vector<uint8_t> out;
  jpegProbeEncode(pixels.data(), kWidth, kHeight, 3, quality, &out);
  return out;
}

// The JPEG's segments from SOI up to its scan, with the scan and EOI as one
// last piece; empty when it cannot be followed.
std::vector<std::vector<uint8_t>> segments(const std::vector<uint8_t>& jpeg) {
  std::vector<std::vector<uint8_t>> out;
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return {};
  out.emplace_back(jpeg.begin(), jpeg.begin() + 2);
  size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const uint8_t marker = jpeg[at + 1];
    const size_t length = (static_cast<size_t>(jpeg[at + 2]) << 8) | jpeg[at + 3];
    if (marker == 0xDA) {
      out.emplace_back(jpeg.begin() + static_cast<long>(at), jpeg.end());
      return out;
    }
    if (at + 2 + length > jpeg.size()) return {};
    out.emplace_back(jpeg.begin() + static_cast<long>(at),
                     jpeg.begin() + static_cast<long>(at + 2 + length));
    at += 2 + length;
  }
  return {};
}

bool isDht(const std::vector<uint8_t>& segment) {
  return segment.size() > 2 && segment[0] == 0xFF && segment[1] == 0xC4;
}

// The frame as many UVC webcams send it: no DHT, an AVI1 APP0 in place of
// JFIF's, then `pad` zero bytes after the end marker.
std::vector<uint8_t> asWebcamSendsIt(const std::vector<uint8_t>& jpeg, size_t pad) {
  static const uint8_t kAvi1[] = {0xFF, 0xE0, 0x00, 0x10, 'A', 'V', 'I', '1', 0,
                                  0,    0,    0,    0,    0,   0,   0,   0,   0};
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t>& s : segments(jpeg)) {
    if (isDht(s)) continue;
    if (s.size() > 1 && s[1] == 0xE0) {
      out.insert(out.end(), std::begin(kAvi1), std::end(kAvi1));
      continue;
    }
    out.insert(out.end(), s.begin(), s.end());
  }
  out.insert(out.end(), pad, 0);
  return out;
}

// The JPEG with its DHT segments left out.
std::vector<uint8_t> withoutDht(const std::vector<uint8_t>& jpeg) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t>& s : segments(jpeg))
    if (!isDht(s)) out.insert(out.end(), s.begin(), s.end());
  return out;
}

bool hasDht(const std::vector<uint8_t>& jpeg) {
  for (const std::vector<uint8_t>& s : segments(jpeg))
    if (isDht(s)) return true;
  return false;
}

// Waits until the loopback node offers capture (a producer holds it and has
// set its format).
bool captureOffered(const char* device, std::chrono::milliseconds limit) {
  const auto deadline = clock_type::now() + limit;
  while (clock_type::now() < deadline) {
    const int fd = open(device, O_RDWR | O_NONBLOCK);
    if (fd >= 0) {
      v4l2_format f{};
      f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      const bool ok =
          ioctl(fd, VIDIOC_G_FMT, &f) == 0 && f.fmt.pix.pixelformat == V4L2_PIX_FMT_MJPEG;
      close(fd);
      if (ok) return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

struct mjpeg_case {
  const char* name;
  bool webcam;  // frames without DHT, with an AVI1 marker and padding
  int io;       // index into kIoFlags (v4l2loopback has no user pointers)
  transport_kind transport;
};

void PrintTo(const mjpeg_case& c, std::ostream* os) { *os << c.name; }

class LoopbackMjpeg : public InTheVm, public testing::WithParamInterface<mjpeg_case> {};

// Two frames of different sizes in turn. Every image camcast sends is one of
// them: a frame that has its tables, byte for byte; a webcam's frame with
// the tables inserted, its padding trimmed and nothing else changed; and it
// decodes to the very pixels of the frame as first encoded.
TEST_P(LoopbackMjpeg, FramesArePassedThrough) {
  const mjpeg_case& c = GetParam();
  const std::vector<uint8_t> encoded[2] = {barsJpeg(70), barsJpeg(90)};
  std::vector<std::string> files;
  std::vector<std::vector<uint8_t>> written;
  for (int i = 0; i < 2; ++i) {
    written.push_back(c.webcam ? asWebcamSendsIt(encoded[i], 37 + 100 * i) : encoded[i]);
    files.push_back(dir + "/frame" + std::to_string(i) + ".jpg");
    ASSERT_TRUE(support::writeFile(files.back(), written.back()));
  }
  if (c.webcam) {
    ASSERT_FALSE(hasDht(written[0]));
    ASSERT_TRUE(hasDht(encoded[0]));
  }

  support::child_process producer;
  std::vector<std::string> argv = {
      MJPEG_PRODUCER_BIN,      "/dev/video1", std::to_string(kWidth),
      std::to_string(kHeight), "5",           std::to_string(60 * slowdown())};
  argv.insert(argv.end(), files.begin(), files.end());
  support::spawn_options producer_streams;
  producer_streams.stderr_path = dir + "/producer.err";
  ASSERT_TRUE(producer.start(argv, producer_streams)) << producer.error();
  ASSERT_TRUE(captureOffered("/dev/video1", std::chrono::seconds(10 * slowdown())))
      << "the loopback device offers no Motion-JPEG capture: " << readFile(dir + "/producer.err");

  test_receiver rx;
  ASSERT_TRUE(support::receiverOpen(rx, c.transport, "127.0.0.1", 0));
  support::child_process camcast;
  startCamcast(
      camcast, dir, "/dev/video1", rx,
      {"-f", "3", kIoFlags[c.io], "-W", std::to_string(kWidth), "-H", std::to_string(kHeight)});
  const received r = receive(rx, camcast, 2 * kImages);
  ASSERT_EQ(static_cast<int>(r.images.size()), 2 * kImages)
      << "stderr: " << readFile(dir + "/stderr");
  EXPECT_FALSE(r.corrupt);

  jpeg_probe_image first[2];
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(jpegProbeDecode(encoded[i].data(), encoded[i].size(), first[i]));
  bool seen[2] = {false, false};
  for (size_t n = 0; n < r.images.size(); ++n) {
    SCOPED_TRACE("image " + std::to_string(n) + " of " + std::to_string(r.images[n].size()) +
                 " bytes");
    const std::vector<uint8_t>& image = r.images[n];
    int which = -1;
    for (int i = 0; i < 2; ++i) {
      const bool same =
          c.webcam ? withoutDht(image) == asWebcamSendsIt(encoded[i], 0) : image == written[i];
      if (same) which = i;
    }
    // v4l2loopback may hand out, first, a buffer that no frame filled to
    // its bytesused; camcast skips what is no whole JPEG.
    ASSERT_NE(which, -1) << "not a frame that was written";
    seen[which] = true;
    EXPECT_TRUE(hasDht(image));
    jpeg_probe_image decoded;
    std::string error;
    ASSERT_TRUE(jpegProbeDecode(image.data(), image.size(), decoded, &error)) << error;
    EXPECT_EQ(decoded.pixels, first[which].pixels);
    EXPECT_EQ(support::checkBars(decoded, false), "");
  }
  EXPECT_TRUE(seen[0] && seen[1]);
  EXPECT_TRUE(camcast.running()) << readFile(dir + "/stderr");
  camcast.kill();
  producer.kill();
  // Nothing but the connection and, at most, the one frame skipped at the
  // start; every frame the producer wrote is whole.
  const std::vector<std::string> lines = support::readLines(dir + "/stderr");
  int skipped = 0;
  for (const std::string& line : lines) {
    if (line.rfind("Motion-JPEG frame skipped, no whole JPEG: ", 0) == 0) {
      ++skipped;
      continue;
    }
    EXPECT_EQ(line, c.transport == transport_kind::tcp
                        ? "Connected to 127.0.0.1:" + std::to_string(rx.port) + " (TCP)"
                        : "")
        << readFile(dir + "/stderr");
  }
  EXPECT_LE(skipped, 1);
  support::receiverClose(rx);
}

const mjpeg_case kMjpegCases[] = {
    {"Whole_mmap_UDP", false, 1, transport_kind::udp},
    {"Whole_read_TCP", false, 0, transport_kind::tcp},
    {"NoDhtPadded_mmap_TCP", true, 1, transport_kind::tcp},
    {"NoDhtPadded_read_UDP", true, 0, transport_kind::udp},
};

INSTANTIATE_TEST_SUITE_P(WithAndWithoutTables, LoopbackMjpeg, testing::ValuesIn(kMjpegCases),
                         [](const testing::TestParamInfo<mjpeg_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
