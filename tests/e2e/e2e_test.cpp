// The real camcast, streaming to a receiver of the test over 127.0.0.1: every
// pixel format, I/O method and transport, and the start-up cases.
//
// By default the camera is vcam (LD_PRELOAD). With CAMCAST_E2E_DEVICE set
// (inside the vivid VM) the Matrix cases use that device node instead.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/bars.h"
#include "support/files.h"
#include "support/process.h"
#include "support/receiver.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using support::checkBars;
using support::env_list;
using support::isWholeJpeg;
using support::readFile;
using support::readLines;
using support::received_image;
using support::receiverClose;
using support::receiverOpen;
using support::receiverPoll;
using support::slowdown;
using support::test_receiver;
using support::transport_kind;

const char* realDevice() {
  const char* device = std::getenv("CAMCAST_E2E_DEVICE");
  return device != nullptr && *device != '\0' ? device : nullptr;
}

// One camcast run in a temporary folder of its own.
struct run {
  support::temp_dir folder{"camcast-e2e"};
  std::string dir = folder.path;
  std::string device = realDevice() != nullptr ? realDevice() : dir + "/video0";
  std::string jpeg = dir + "/frame.jpg";
  std::string trace = dir + "/trace";
  std::string out = dir + "/stdout";
  std::string err = dir + "/stderr";
  support::child_process camcast;  // ended before the folder goes

  // Starts camcast with the given options after "-d DEVICE -o JPEG".
  void start(const std::vector<std::string>& options, env_list env = {}) {
    std::vector<std::string> args = {CAMCAST_BIN, "-d", device, "-o", jpeg};
    args.insert(args.end(), options.begin(), options.end());
    if (realDevice() == nullptr) {
      env.emplace_back("LD_PRELOAD", VCAM_PRELOAD);
      env.emplace_back("VCAM_PATH", device);
      env.emplace_back("VCAM_TRACE", trace);
      bool has_fps = false;
      for (const auto& e : env) has_fps = has_fps || e.first == "VCAM_FPS";
      // A pause between frames, so that the file still holds the image just
      // received when the test looks at it.
      if (!has_fps) env.emplace_back("VCAM_FPS", "10");
    }
    support::spawn_options streams;
    streams.env = env;
    streams.stdout_path = out;
    streams.stderr_path = err;
    ASSERT_TRUE(camcast.start(args, streams)) << camcast.error();
  }

  bool running() { return camcast.running(); }
};

// What a test gathered from the images camcast sent.
struct collected {
  int images = 0;    // images received
  int compared = 0;  // images compared with the file, byte for byte
  std::string problems;
};

// Receives until `wanted` images were compared with the file (or the limit
// of images or time is reached). Each completed image is checked: a whole
// JPEG, decodable, with the bars (unless bars is false). For the last image
// of a batch camcast is held (SIGSTOP) while the file is read, so that it
// cannot rewrite it; a file caught half rewritten is not compared.
collected collect(run& r, test_receiver& rx, int wanted, bool grey, bool bars = true) {
  collected c;
  const auto deadline = clock_type::now() + std::chrono::seconds(20 * slowdown());
  while (c.compared < wanted && c.images < 3 * wanted + 3 && clock_type::now() < deadline) {
    std::vector<received_image> images;
    if (!receiverPoll(rx, 100, images)) {
      if (!r.running()) break;
      continue;
    }
    r.camcast.signal(SIGSTOP);
    const std::string file = readFile(r.jpeg);
    r.camcast.signal(SIGCONT);
    for (size_t i = 0; i < images.size(); ++i) {
      const received_image& image = images[i];
      ++c.images;
      if (!isWholeJpeg(image)) {
        c.problems += "image " + std::to_string(c.images) + " is no whole JPEG; ";
        continue;
      }
      jpeg_probe_image decoded;
      std::string error;
      if (!jpegProbeDecode(image.bytes.data(), image.bytes.size(), decoded, &error)) {
        c.problems += "image " + std::to_string(c.images) + ": " + error + "; ";
        continue;
      }
      const std::string wrong = bars ? checkBars(decoded, grey) : "";
      if (!wrong.empty()) c.problems += "image " + std::to_string(c.images) + ": " + wrong;
      if (decoded.width != 640 || decoded.height != 480)
        c.problems += "image " + std::to_string(c.images) + " is " + std::to_string(decoded.width) +
                      "x" + std::to_string(decoded.height) + "; ";
      const bool file_whole = file.size() >= 4 && file.compare(0, 2, "\xFF\xD8") == 0 &&
                              file.compare(file.size() - 2, 2, "\xFF\xD9") == 0;
      // An image of a multiple of 8500 bytes ends only when the next one
      // begins, by which time the file holds that next one.
      if (i + 1 == images.size() && file_whole && !image.ended_late) {
        ++c.compared;
        if (std::string(image.bytes.begin(), image.bytes.end()) != file)
          c.problems += "image " + std::to_string(c.images) + " (" +
                        std::to_string(image.bytes.size()) + " bytes) differs from the file (" +
                        std::to_string(file.size()) + " bytes); ";
      }
    }
  }
  return c;
}

// Ends a camcast that is still streaming; it has no orderly end, only the
// default action of the signal.
void expectEndsBySignal(run& r) {
  ASSERT_TRUE(r.running()) << "camcast ended early: " << readFile(r.err);
  r.camcast.signal(SIGTERM);
  ASSERT_TRUE(r.camcast.wait(std::chrono::milliseconds(5000 * slowdown())));
  EXPECT_EQ(r.camcast.termSignal(), SIGTERM) << "status " << r.camcast.status();
}

// A TCP socket bound (not listening) to an ephemeral port: nobody listens
// there, and nobody else can take the port while it is held.
int holdClosedPort(uint16_t& port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  port = ntohs(a.sin_port);
  return s;
}

const char* kIoFlags[] = {"-r", "-m", "-u"};
const char* kIoNames[] = {"read", "mmap", "userptr"};
const char* kFormatNames[] = {"RGB565", "YUYV", "GREY",  "MJPEG", "UYVY",
                              "NV12",   "YU12", "RGB24", "BGR24"};
// What vcam is told to offer for each -f value past the first three, whose
// codes it offers by default.
const char* kFourccs[] = {"RGBP", "YUYV", "GREY", "MJPG", "UYVY", "NV12", "YU12", "RGB3", "BGR3"};

constexpr int kImages = 3;

// perror's form: the text given, ": ", the system's message.
constexpr const char* kConnectRefused = "TCP cannot connect: : Connection refused\n";

// ---------------------------------------------------------------------------

class Matrix : public ::testing::TestWithParam<std::tuple<int, int, int>> {};

TEST_P(Matrix, EveryImageIsTheFileAndShowsTheBars) {
  const auto [format, io, comm] = GetParam();
  test_receiver rx;
  ASSERT_TRUE(
      receiverOpen(rx, comm == 1 ? transport_kind::tcp : transport_kind::udp, "127.0.0.1", 0));
  run r;
  ASSERT_FALSE(r.dir.empty());
  env_list env;
  if (format > 2) env.emplace_back("VCAM_FORMATS", kFourccs[format]);
  r.start({"-f", std::to_string(format), kIoFlags[io], "-i", "127.0.0.1", "-p",
           std::to_string(rx.port), "-t", std::to_string(comm)},
          env);

  const collected c = collect(r, rx, kImages, format == 2);
  EXPECT_EQ(c.problems, "");
  EXPECT_EQ(c.compared, kImages) << c.images << " images received; stderr: " << readFile(r.err);
  EXPECT_FALSE(rx.corrupt);

  // Still streaming: one more image comes.
  std::vector<received_image> more;
  const auto deadline = clock_type::now() + std::chrono::seconds(10 * slowdown());
  while (more.empty() && clock_type::now() < deadline) receiverPoll(rx, 100, more);
  EXPECT_FALSE(more.empty());
  expectEndsBySignal(r);

  const std::string expected_err =
      comm == 1 ? "Connected to 127.0.0.1:" + std::to_string(rx.port) + " (TCP)\n" : "";
  EXPECT_EQ(readFile(r.err), expected_err);
  receiverClose(rx);
}

INSTANTIATE_TEST_SUITE_P(All, Matrix,
                         ::testing::Combine(::testing::Range(0, 3), ::testing::Range(0, 3),
                                            ::testing::Range(0, 2)),
                         [](const ::testing::TestParamInfo<Matrix::ParamType>& info) {
                           return std::string(kFormatNames[std::get<0>(info.param)]) + "_" +
                                  kIoNames[std::get<1>(info.param)] +
                                  (std::get<2>(info.param) == 1 ? "_TCP" : "_UDP");
                         });

// The formats added to the first three, apart from them so that a device that
// offers only those (the vivid matrix runs All/ alone) can leave these out.
INSTANTIATE_TEST_SUITE_P(Formats, Matrix,
                         ::testing::Combine(::testing::Range(3, 9), ::testing::Range(0, 3),
                                            ::testing::Range(0, 2)),
                         [](const ::testing::TestParamInfo<Matrix::ParamType>& info) {
                           return std::string(kFormatNames[std::get<0>(info.param)]) + "_" +
                                  kIoNames[std::get<1>(info.param)] +
                                  (std::get<2>(info.param) == 1 ? "_TCP" : "_UDP");
                         });

// ---------------------------------------------------------------------------
// Motion-JPEG frames as webcams send them: without Huffman tables, padded,
// and now and then no whole JPEG at all.

struct mjpeg_case {
  const char* name;
  env_list env;         // vcam's settings besides VCAM_FORMATS=MJPG
  const char* skipped;  // the first skipped frame's reason; nullptr: none is
};

void PrintTo(const mjpeg_case& c, std::ostream* os) { *os << c.name; }

class Mjpeg : public ::testing::TestWithParam<std::tuple<mjpeg_case, int>> {
 protected:
  void SetUp() override {
    if (realDevice() != nullptr) GTEST_SKIP() << "vcam's Motion-JPEG frames only";
  }
};

// Where the first scan starts, and whether a DHT segment comes before it.
bool tablesBeforeTheScan(const std::vector<uint8_t>& jpeg) {
  size_t pos = 2;
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
    if (jpeg[pos + 1] == 0xC4) return true;
    if (jpeg[pos + 1] == 0xDA) return false;
    pos += 2 + (static_cast<size_t>(jpeg[pos + 2]) << 8 | jpeg[pos + 3]);
  }
  return false;
}

TEST_P(Mjpeg, EveryImageIsTheFileDecodesAndTheRunGoesOn) {
  const auto& [c, io] = GetParam();
  test_receiver rx;
  ASSERT_TRUE(receiverOpen(rx, transport_kind::udp, "127.0.0.1", 0));
  run r;
  env_list env = c.env;
  env.emplace_back("VCAM_FORMATS", "MJPG");
  r.start({"-f", "mjpeg", kIoFlags[io], "-i", "127.0.0.1", "-p", std::to_string(rx.port)}, env);

  // Whole JPEGs, each the file byte for byte, decoded by libjpeg to the bars.
  // vcam's scene is no bars: decoded whole is what counts there.
  const bool bars =
      std::find(c.env.begin(), c.env.end(),
                std::pair<std::string, std::string>("VCAM_PATTERN", "scene")) == c.env.end();
  const collected got = collect(r, rx, kImages, false, bars);
  EXPECT_EQ(got.problems, "");
  EXPECT_EQ(got.compared, kImages) << got.images << " images; stderr: " << readFile(r.err);
  EXPECT_FALSE(rx.corrupt);
  // The file as sent carries Huffman tables, whether the camera's frame did or not.
  const std::string file = readFile(r.jpeg);
  EXPECT_TRUE(tablesBeforeTheScan(std::vector<uint8_t>(file.begin(), file.end())));
  expectEndsBySignal(r);

  const std::string err = readFile(r.err);
  if (c.skipped == nullptr) {
    EXPECT_EQ(err, "");
  } else {
    const std::string prefix =
        std::string("Motion-JPEG frame skipped, no whole JPEG: it ") + c.skipped + " (";
    EXPECT_EQ(err.substr(0, prefix.size()), prefix) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  receiverClose(rx);
}

INSTANTIATE_TEST_SUITE_P(
    Webcam, Mjpeg,
    ::testing::Combine(
        ::testing::Values(
            mjpeg_case{"WithTables", {}, nullptr},
            mjpeg_case{"WithoutTables", {{"VCAM_MJPEG_DHT", "0"}}, nullptr},
            mjpeg_case{"Padded", {{"VCAM_MJPEG_PAD", "1000"}}, nullptr},
            mjpeg_case{
                "PaddedWithoutTables", {{"VCAM_MJPEG_PAD", "7"}, {"VCAM_MJPEG_DHT", "0"}}, nullptr},
            mjpeg_case{"Scene", {{"VCAM_PATTERN", "scene"}}, nullptr},
            mjpeg_case{"Truncated",
                       {{"VCAM_MJPEG_BAD", "2:truncated,4:truncated"}},
                       "ends before its end marker"},
            mjpeg_case{
                "NoEndMarker", {{"VCAM_MJPEG_BAD", "2:no-eoi"}}, "ends before its end marker"},
            mjpeg_case{"NotAJpeg", {{"VCAM_MJPEG_BAD", "2:not-jpeg"}}, "does not start with SOI"},
            mjpeg_case{"BytesusedZero", {{"VCAM_MJPEG_BAD", "2:zero"}}, "is empty"}),
        ::testing::Range(0, 3)),
    [](const ::testing::TestParamInfo<Mjpeg::ParamType>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + kIoNames[std::get<1>(info.param)];
    });

// bytesused beyond the buffer: only the streaming methods have one to report.
INSTANTIATE_TEST_SUITE_P(
    Overflow, Mjpeg,
    ::testing::Combine(::testing::Values(mjpeg_case{"BytesusedBeyondTheBuffer",
                                                    {{"VCAM_MJPEG_BAD", "2:overflow"}},
                                                    "is longer than its buffer"}),
                       ::testing::Range(1, 3)),
    [](const ::testing::TestParamInfo<Mjpeg::ParamType>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + kIoNames[std::get<1>(info.param)];
    });

// ---------------------------------------------------------------------------
// Start-up: streaming comes first, then the receiver is looked at.

class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (realDevice() != nullptr) GTEST_SKIP() << "start-up cases run under vcam only";
  }
};

TEST_F(StartUp, TcpWithNobodyListeningEndsAfterStreamingHasStarted) {
  uint16_t port = 0;
  const int held = holdClosedPort(port);
  ASSERT_GE(held, 0);
  run r;
  r.start({"-f", "1", "-i", "127.0.0.1", "-p", std::to_string(port), "-t", "1"});
  ASSERT_TRUE(r.camcast.wait(10s));
  close(held);
  EXPECT_TRUE(r.camcast.exited() && r.camcast.exitCode() == 1) << "status " << r.camcast.status();
  EXPECT_EQ(readFile(r.err), kConnectRefused);

  // The stream was on before the connection was tried, and no frame was taken.
  const std::vector<std::string> trace = readLines(r.trace);
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), "VIDIOC_STREAMON type=1 -> 0") << readFile(r.trace);
}

// Every transport but 1 sends datagrams and opens no connection.
class UdpTransports : public ::testing::TestWithParam<const char*> {};

TEST_P(UdpTransports, SendDatagramsAndConnectNowhere) {
  if (realDevice() != nullptr) GTEST_SKIP() << "start-up cases run under vcam only";
  // A UDP receiver and a TCP listener on the same port number.
  test_receiver udp;
  test_receiver tcp;
  bool paired = false;
  for (int attempt = 0; attempt < 20 && !paired; ++attempt) {
    ASSERT_TRUE(receiverOpen(udp, transport_kind::udp, "127.0.0.1", 0));
    paired = receiverOpen(tcp, transport_kind::tcp, "127.0.0.1", udp.port);
    if (!paired) receiverClose(udp);
  }
  ASSERT_TRUE(paired);

  run r;
  std::vector<std::string> options = {"-f", "1", "-i", "127.0.0.1", "-p", std::to_string(udp.port)};
  if (*GetParam() != '\0') options.insert(options.end(), {"-t", GetParam()});
  r.start(options);
  const collected c = collect(r, udp, 2, false);
  EXPECT_EQ(c.problems, "");
  EXPECT_EQ(c.compared, 2) << readFile(r.err);

  std::vector<received_image> none;
  receiverPoll(tcp, 0, none);
  EXPECT_LT(tcp.conn, 0) << "camcast connected over TCP";
  expectEndsBySignal(r);
  EXPECT_EQ(readFile(r.err), "");
  receiverClose(udp);
  receiverClose(tcp);
}

INSTANTIATE_TEST_SUITE_P(Transports, UdpTransports, ::testing::Values("", "0", "2", "-1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           const std::string t = info.param;
                           return t.empty()   ? std::string("default")
                                  : t == "-1" ? std::string("minus1")
                                              : "t" + t;
                         });

// Only the low 16 bits of the port count: -1 is 65535, and a port plus 65536
// is that port again.
TEST_F(StartUp, PortMinusOneIsShownAndUsedAs65535) {
  test_receiver tcp;
  std::string ip;
  // 65535 is outside the ephemeral range, but something may hold it: try a
  // few loopback addresses.
  for (int host = 1; host <= 8 && ip.empty(); ++host) {
    const std::string candidate = "127.0.0." + std::to_string(host);
    if (receiverOpen(tcp, transport_kind::tcp, candidate.c_str(), 65535)) ip = candidate;
  }
  if (ip.empty()) GTEST_SKIP() << "port 65535 is taken on 127.0.0.1 to 127.0.0.8";

  run r;
  r.start({"-f", "1", "-i", ip, "-p", "-1", "-t", "1"});
  const collected c = collect(r, tcp, 1, false);
  EXPECT_EQ(c.problems, "");
  EXPECT_EQ(c.compared, 1) << readFile(r.err);
  expectEndsBySignal(r);
  EXPECT_EQ(readFile(r.err), "Connected to " + ip + ":65535 (TCP)\n");
  receiverClose(tcp);
}

TEST_F(StartUp, PortAbove65535IsTakenModulo65536) {
  test_receiver tcp;
  ASSERT_TRUE(receiverOpen(tcp, transport_kind::tcp, "127.0.0.1", 0));
  run r;
  r.start({"-f", "1", "-i", "127.0.0.1", "-p", std::to_string(65536 + tcp.port), "-t", "1"});
  const collected c = collect(r, tcp, 1, false);
  EXPECT_EQ(c.compared, 1) << readFile(r.err);
  expectEndsBySignal(r);
  EXPECT_EQ(readFile(r.err), "Connected to 127.0.0.1:" + std::to_string(tcp.port) + " (TCP)\n");
  receiverClose(tcp);
}

// 65536 is port 0, to which neither a connection nor a datagram can go.
struct port_zero_case {
  const char* transport;
  const char* message;
};

void PrintTo(const port_zero_case& c, std::ostream* os) { *os << "transport " << c.transport; }

class PortZero : public ::testing::TestWithParam<port_zero_case> {};

TEST_P(PortZero, Port65536IsPortZero) {
  if (realDevice() != nullptr) GTEST_SKIP() << "start-up cases run under vcam only";
  run r;
  r.start({"-f", "1", "-i", "127.0.0.1", "-p", "65536", "-t", GetParam().transport});
  ASSERT_TRUE(r.camcast.wait(10s));
  EXPECT_TRUE(r.camcast.exited() && r.camcast.exitCode() == 1) << "status " << r.camcast.status();
  EXPECT_EQ(readFile(r.err), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Transports, PortZero,
                         ::testing::Values(port_zero_case{"1", kConnectRefused},
                                           port_zero_case{"0",
                                                          "sendto send_msg: Invalid argument\n"}),
                         [](const ::testing::TestParamInfo<port_zero_case>& info) {
                           return std::string(*info.param.transport == '1' ? "TCP" : "UDP");
                         });

}  // namespace
