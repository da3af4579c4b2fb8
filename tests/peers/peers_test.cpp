// Real V4L2 programs on vcam: ffmpeg and GStreamer's v4l2src each
// run for a bounded time on the virtual camera (LD_PRELOAD), and the frames
// they hand out are checked against vcam's documented picture.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/bars.h"
#include "support/files.h"
#include "support/jpeg_probe.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using support::env_list;
using support::readFile;
using support::run_result;
using support::runProgram;

constexpr int kWidth = 640, kHeight = 480;
constexpr int kFrames = 3;

// In a cross build the test runs under emulation, while ffmpeg, GStreamer and
// µStreamer are the build machine's programs, which cannot load this vcam.
#ifdef PEERS_CROSS_BUILD
#define SKIP_IN_CROSS_BUILD() \
  GTEST_SKIP() << "the peers are the build machine's programs, of another architecture"
#else
#define SKIP_IN_CROSS_BUILD() static_cast<void>(0)
#endif

#define SKIP_WITHOUT(program) \
  if (support::findOnPath(program).empty()) GTEST_SKIP() << program " is not installed"

// --- vcam's picture, as testing/vcam/README.md documents it -------------------

// The eight bars in YUYV (Y, U, V), left to right: written out from the
// README rather than taken from vcam.
struct yuv {
  uint8_t y, u, v;
};
const yuv kYuyvBars[8] = {{234, 128, 128}, {209, 16, 146}, {168, 165, 16}, {144, 54, 34},
                          {106, 201, 221}, {81, 90, 239},  {40, 239, 109}, {16, 128, 128}};

// Empty when the YUYV frame (packed rows) holds the bars everywhere outside
// the frame-number stamp at the top left (8 rows of 32 pixels, each white or
// black), else the first difference.
std::string yuyvMismatch(const uint8_t* frame) {
  for (int y = 0; y < kHeight; ++y) {
    const uint8_t* row = frame + static_cast<size_t>(y) * kWidth * 2;
    for (int x = 0; x < kWidth; ++x) {
      const uint8_t got_y = row[2 * x], got_c = row[2 * x + 1];
      const bool stamp = y < 8 && x < 32;
      const yuv& bar = kYuyvBars[x * 8 / kWidth];
      const yuv& pair = kYuyvBars[(x & ~1) * 8 / kWidth];
      bool ok;
      if (stamp) {
        ok = (got_y == kYuyvBars[0].y || got_y == kYuyvBars[7].y) && got_c == 128;
      } else {
        ok = got_y == bar.y && got_c == ((x & 1) ? pair.v : pair.u);
      }
      if (!ok) {
        std::ostringstream why;
        why << "x=" << x << " y=" << y << ": Y " << int(got_y) << " C " << int(got_c);
        return why.str();
      }
    }
  }
  return "";
}

// Empty when bytes are one JPEG of the picture at 640x480 (colours within
// the JPEG tolerance of the bars), else what is wrong.
std::string jpegMismatch(const std::string& bytes) {
  if (bytes.size() < 4 || bytes.compare(0, 2, "\xFF\xD8") != 0) return "not a JPEG";
  jpeg_probe_image image;
  std::string error;
  if (!jpegProbeDecode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), image, &error))
    return "does not decode: " + error;
  if (image.width != kWidth || image.height != kHeight)
    return "is " + std::to_string(image.width) + "x" + std::to_string(image.height);
  return support::checkBars(image, false);
}

// vcam for a child: the device at path, offering one format.
env_list vcamEnv(const std::string& path, const std::string& format, const env_list& more = {}) {
  env_list env = {{"LD_PRELOAD", VCAM_PRELOAD}, {"VCAM_PATH", path}, {"VCAM_FORMATS", format}};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// The JPEG files frame1.jpg .. frameN.jpg in dir, each checked.
void expectJpegFrames(const std::string& dir, const std::string& first_name_part, int first) {
  for (int i = first; i < first + kFrames; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const std::string bytes = readFile(dir + "/" + first_name_part + std::to_string(i) + ".jpg");
    EXPECT_EQ(jpegMismatch(bytes), "");
  }
}

// kFrames raw YUYV frames, back to back in one file, each checked.
void expectYuyvFrames(const std::string& path) {
  const std::string data = readFile(path);
  const size_t frame_size = static_cast<size_t>(kWidth) * kHeight * 2;
  ASSERT_EQ(data.size(), kFrames * frame_size) << path;
  for (int n = 0; n < kFrames; ++n) {
    SCOPED_TRACE("frame " + std::to_string(n));
    EXPECT_EQ(yuyvMismatch(reinterpret_cast<const uint8_t*>(data.data()) + n * frame_size), "");
  }
}

// --- ffmpeg and GStreamer -------------------------------------------------------

struct capture_case {
  const char* name;
  const char* fourcc;  // vcam's only format
  env_list vcam;       // more vcam settings
};

void PrintTo(const capture_case& c, std::ostream* os) { *os << c.name; }

const capture_case kCases[] = {
    {"YUYV", "YUYV", {}},
};

std::string caseName(const testing::TestParamInfo<capture_case>& info) { return info.param.name; }

bool isMjpeg(const capture_case& c) { return std::strcmp(c.fourcc, "MJPG") == 0; }

class Peer : public testing::TestWithParam<capture_case> {
 protected:
  support::temp_dir folder{"camcast-peers"};
  std::string dir = folder.path;
  std::string device = dir + "/video0";
};

class Ffmpeg : public Peer {};

// ffmpeg's v4l2 input: raw frames copied out as they came, Motion-JPEG
// frames copied out as files (-c:v copy), never decoded by ffmpeg.
TEST_P(Ffmpeg, CapturesFramesOfThePicture) {
  SKIP_IN_CROSS_BUILD();
  SKIP_WITHOUT("ffmpeg");
  const capture_case& c = GetParam();
  std::vector<std::string> argv = {"ffmpeg",      "-nostdin",      "-hide_banner",
                                   "-loglevel",   "error",         "-f",
                                   "v4l2",        "-input_format", isMjpeg(c) ? "mjpeg" : "yuyv422",
                                   "-video_size", "640x480",       "-i",
                                   device,        "-frames:v",     std::to_string(kFrames),
                                   "-c:v",        "copy"};
  if (isMjpeg(c)) {
    argv.insert(argv.end(), {"-f", "image2", "-y", dir + "/frame%d.jpg"});
  } else {
    argv.insert(argv.end(), {"-f", "rawvideo", "-y", dir + "/frames.yuv"});
  }
  const run_result r = runProgram(argv, vcamEnv(device, c.fourcc, c.vcam), 60s);
  ASSERT_EQ(r.status(), 0) << r.error << r.out << r.err;
  if (isMjpeg(c)) {
    expectJpegFrames(dir, "frame", 1);
  } else {
    expectYuyvFrames(dir + "/frames.yuv");
  }
}

INSTANTIATE_TEST_SUITE_P(Vcam, Ffmpeg, testing::ValuesIn(kCases), caseName);

class Gstreamer : public Peer {};

// GStreamer's v4l2src, raw (YUY2) into one file and Motion-JPEG (image/jpeg)
// into one file per frame.
TEST_P(Gstreamer, V4l2srcCapturesFramesOfThePicture) {
  SKIP_IN_CROSS_BUILD();
  SKIP_WITHOUT("gst-launch-1.0");
  const capture_case& c = GetParam();
  std::vector<std::string> argv = {"gst-launch-1.0",
                                   "-q",
                                   "v4l2src",
                                   "device=" + device,
                                   "num-buffers=" + std::to_string(kFrames),
                                   "!"};
  if (isMjpeg(c)) {
    argv.insert(argv.end(), {"image/jpeg,width=640,height=480", "!", "multifilesink",
                             "location=" + dir + "/frame%d.jpg"});
  } else {
    argv.insert(argv.end(), {"video/x-raw,format=YUY2,width=640,height=480", "!", "filesink",
                             "location=" + dir + "/frames.yuv"});
  }
  const run_result r = runProgram(argv, vcamEnv(device, c.fourcc, c.vcam), 60s);
  ASSERT_EQ(r.status(), 0) << r.error << r.out << r.err;
  if (isMjpeg(c)) {
    expectJpegFrames(dir, "frame", 0);
  } else {
    expectYuyvFrames(dir + "/frames.yuv");
  }
}

INSTANTIATE_TEST_SUITE_P(Vcam, Gstreamer, testing::ValuesIn(kCases), caseName);

}  // namespace
