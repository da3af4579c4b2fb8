// Real V4L2 programs on vcam: ffmpeg, GStreamer's v4l2src and µStreamer each
// run for a bounded time on the virtual camera (LD_PRELOAD), and the frames
// they hand out are checked against vcam's documented picture.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/bars.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/jpeg_probe.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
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

// vcam for a peer program: the device at path, offering one format. In a
// sanitizer build the preload brings the sanitizer's runtime into the peer
// too; the leaks it would report at exit are the peer's own libraries'
// (GLib's, for GStreamer), not vcam's, so leak checking is off there.
env_list vcamEnv(const std::string& path, const std::string& format, const env_list& more = {}) {
  env_list env = {{"LD_PRELOAD", VCAM_PRELOAD},
                  {"ASAN_OPTIONS", "detect_leaks=0"},
                  {"VCAM_PATH", path},
                  {"VCAM_FORMATS", format}};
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

// YUYV; Motion-JPEG as vcam sends it by default; and Motion-JPEG as many
// webcams send it: no Huffman tables, an AVI1 marker, zero padding after the
// end marker.
const capture_case kCases[] = {
    {"YUYV", "YUYV", {}},
    {"MJPG", "MJPG", {}},
    {"MJPG_NoDhtPadded", "MJPG", {{"VCAM_MJPEG_DHT", "0"}, {"VCAM_MJPEG_PAD", "100"}}},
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

// --- µStreamer --------------------------------------------------------------------

struct http_result {
  int status = 0;  // 0: no reply
  std::string body;
};

// GET target over HTTP/1.0 from 127.0.0.1:port, read to the end within limit.
http_result httpGet(uint16_t port, const std::string& target, std::chrono::milliseconds limit) {
  http_result result;
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return result;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string data;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(s, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    const auto deadline = clock_type::now() + limit;
    char buffer[65536];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
      if (left <= 0ms) {
        data.clear();  // cut short: no reply
        break;
      }
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
  }
  close(s);
  const size_t head_end = data.find("\r\n\r\n");
  if (data.compare(0, 9, "HTTP/1.1 ") != 0 && data.compare(0, 9, "HTTP/1.0 ") != 0) return result;
  if (head_end == std::string::npos) return result;
  result.status = std::atoi(data.c_str() + 9);
  result.body = data.substr(head_end + 4);
  return result;
}

// µStreamer's /state is JSON; its source is online once frames come.
bool stateSaysOnline(const std::string& body) {
  const size_t source = body.find("\"source\"");
  if (source == std::string::npos) return false;
  const size_t online = body.find("\"online\"", source);
  if (online == std::string::npos) return false;
  const size_t value = body.find_first_not_of(" :", online + 8);
  return value != std::string::npos && body.compare(value, 4, "true") == 0;
}

struct ustreamer_case {
  const char* name;
  const char* mode;    // -m
  const char* fourcc;  // vcam's only format
  env_list vcam;
  bool file_on_disk = false;  // a placeholder file stands at the device path, as /dev nodes do
};

void PrintTo(const ustreamer_case& c, std::ostream* os) { *os << c.name; }

class Ustreamer : public testing::TestWithParam<ustreamer_case> {
 protected:
  support::temp_dir folder{"camcast-peers"};
  std::string dir = folder.path;
  std::string device = dir + "/video0";
};

// µStreamer on vcam through the preload, bound to 127.0.0.1: /state says
// the source is online, and /snapshot is a JPEG of vcam's picture.
TEST_P(Ustreamer, OnlineAndSnapshotShowsThePicture) {
  SKIP_IN_CROSS_BUILD();
  SKIP_WITHOUT("ustreamer");
  const ustreamer_case& c = GetParam();
  const std::string log = dir + "/ustreamer.log";
  if (c.file_on_disk) {
    ASSERT_TRUE(support::writeFile(device, std::string_view()));
  }
  support::child_process ustreamer;
  uint16_t port = 0;
  // The port was free when asked for; another program may take it first,
  // and µStreamer then ends at once: a few tries.
  for (int attempt = 0; attempt < 3 && port == 0; ++attempt) {
    port = support::freeLoopbackPort();
    ASSERT_NE(port, 0);
    support::spawn_options options;
    options.env = vcamEnv(device, c.fourcc, c.vcam);
    options.stdout_path = options.stderr_path = log;
    ASSERT_TRUE(ustreamer.start({"ustreamer", "-d", device, "-m", c.mode, "-r", "640x480", "-s",
                                 "127.0.0.1", "-p", std::to_string(port)},
                                options))
        << ustreamer.error();
    // Listening (or gone) within a few seconds.
    const auto deadline = clock_type::now() + 5s;
    while (ustreamer.running() && httpGet(port, "/state", 1s).status == 0 &&
           clock_type::now() < deadline)
      std::this_thread::sleep_for(50ms);
    if (!ustreamer.running()) port = 0;
  }
  ASSERT_NE(port, 0) << "µStreamer did not start: " << readFile(log);

  http_result state;
  bool online = false;
  const auto deadline = clock_type::now() + 15s;
  while (!online && ustreamer.running() && clock_type::now() < deadline) {
    state = httpGet(port, "/state", 2s);
    online = state.status == 200 && stateSaysOnline(state.body);
    if (!online) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(online) << "/state: " << state.status << " " << state.body << "\nlog:\n"
                      << readFile(log);

  // A few snapshots in turn: each is the picture.
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE("snapshot " + std::to_string(i));
    const http_result snapshot = httpGet(port, "/snapshot", 5s);
    ASSERT_EQ(snapshot.status, 200) << readFile(log);
    EXPECT_EQ(jpegMismatch(snapshot.body), "");
  }
  EXPECT_TRUE(ustreamer.running()) << readFile(log);
  ustreamer.signal(SIGTERM);
  EXPECT_TRUE(ustreamer.wait(10s));
}

const ustreamer_case kUstreamerCases[] = {
    {"YUYV", "YUYV", "YUYV", {}},
    {"YUYV_FileAtThePath", "YUYV", "YUYV", {}, true},
    {"MJPEG", "MJPEG", "MJPG", {}},
    {"MJPEG_NoDhtPadded", "MJPEG", "MJPG", {{"VCAM_MJPEG_DHT", "0"}, {"VCAM_MJPEG_PAD", "100"}}},
};

INSTANTIATE_TEST_SUITE_P(Vcam, Ustreamer, testing::ValuesIn(kUstreamerCases),
                         [](const testing::TestParamInfo<ustreamer_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
