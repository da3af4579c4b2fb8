// camcast under vcam sending to camcast-recv, over UDP and over TCP.
//
// The oracle: a relay in this test stands on the wire between the two. It
// records every byte camcast sends, passes it on unchanged and joins the
// fragments itself, so every image camcast-recv saved must equal, byte for
// byte and in order, an image that went over the wire. vcam then falls
// silent for a minute, so camcast's own JPEG file keeps the last frame: that
// image, camcast-recv's latest file and the last image on the wire must be the
// same bytes. And each image must decode to vcam's bars: grey from a GREY
// camera, in colour from a Motion-JPEG one (without Huffman tables and
// padded, as webcams send them) and from an NV12 one.

#include <poll.h>

#include <atomic>
#include <mutex>

#include "jpeg_probe.h"
#include "support/bars.h"
#include "support/wire.h"
#include "program_util.h"

namespace {

using namespace recv_test;

constexpr int kFrames = 6;  // frames before vcam's silence

// The images the wire carried, joined by the test suite's oracle.
struct wire_images {
  std::mutex lock;
  support::image_assembler assembler;
  std::vector<std::vector<uint8_t>> images;  // complete ones
  bool problem = false;  // a fragment out of order: the oracle itself would be unsure
  size_t count() {
    std::lock_guard<std::mutex> g(lock);
    return images.size();
  }
  void fragment(const support::fragment& f) {
    std::lock_guard<std::mutex> g(lock);
    std::vector<support::received_image> done;
    assembler.feed(f, done);
    take(done);
  }
  // A record that cannot be camcast's.
  void broken() {
    std::lock_guard<std::mutex> g(lock);
    problem = true;
  }
  // Once camcast is silent, an image of a multiple of 8500 bytes is complete too.
  std::vector<std::vector<uint8_t>> all() {
    std::lock_guard<std::mutex> g(lock);
    support::image_assembler rest = assembler;
    std::vector<support::received_image> done;
    rest.finish(done);
    auto v = images;
    for (const auto& image : done) {
      if (!image.in_order) problem = true;
      v.push_back(image.bytes);
    }
    return v;
  }

 private:
  void take(const std::vector<support::received_image>& done) {
    for (const auto& image : done) {
      if (!image.in_order) problem = true;
      images.push_back(image.bytes);
    }
  }
};

struct relay {
  bool tcp = false;
  int in = -1;      // UDP socket or TCP listener that camcast sends to
  int port = 0;     // its port
  int to_port = 0;  // camcast-recv's
  std::atomic<bool> stop{false};
  std::thread worker;
  wire_images wire;

  void open(bool use_tcp) {
    tcp = use_tcp;
    port = holdPort(tcp ? SOCK_STREAM : SOCK_DGRAM, in);
  }

  void runUdp() {
    std::vector<uint8_t> buf(65536);
    while (!stop) {
      pollfd p{in, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      const ssize_t n = recv(in, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      buf.resize(static_cast<size_t>(n));
      sendDatagram("127.0.0.1", to_port, buf);
      support::fragment f;
      if (n > 4 && support::fromDatagram(buf.data(), static_cast<size_t>(n), f)) wire.fragment(f);
      buf.resize(65536);
    }
  }

  void runTcp() {
    pollfd p{in, POLLIN, 0};
    while (!stop && poll(&p, 1, 50) != 1) {
    }
    if (stop) return;
    const int from = accept(in, nullptr, nullptr);
    const int to = connectTo("127.0.0.1", to_port);
    if (from < 0 || to < 0) return;
    std::vector<uint8_t> buf(65536);
    support::record_reader records;
    while (!stop) {
      pollfd q{from, POLLIN, 0};
      if (poll(&q, 1, 50) != 1) continue;
      const ssize_t n = recv(from, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      sendAll(to, buf.data(), static_cast<size_t>(n));
      std::vector<support::fragment> fragments;
      if (!records.feed(buf.data(), static_cast<size_t>(n), fragments)) wire.broken();
      for (const auto& f : fragments) wire.fragment(f);
    }
    close(from);
    close(to);
  }

  void start() {
    worker = std::thread([this] { tcp ? runTcp() : runUdp(); });
  }
  ~relay() {
    stop = true;
    if (worker.joinable()) worker.join();
    if (in >= 0) close(in);
  }
};

struct camera_format {
  const char* name;
  const char* f;          // camcast's -f
  support::env_list env;  // vcam's settings for it
  bool grey;
};

const camera_format kCameraFormats[] = {
    {"Grey", "2", {}, true},
    {"MjpegWithoutTablesPadded",
     "mjpeg",
     {{"VCAM_FORMATS", "MJPG"}, {"VCAM_MJPEG_DHT", "0"}, {"VCAM_MJPEG_PAD", "512"}},
     false},
    {"Nv12", "nv12", {{"VCAM_FORMATS", "NV12"}}, false},
};

std::string barsProblem(const std::vector<uint8_t>& jpeg, bool grey) {
  jpeg_probe_image image;
  std::string error;
  if (!jpegProbeDecode(jpeg.data(), jpeg.size(), image, &error)) return "does not decode: " + error;
  if (image.width != 1920 || image.height != 1080) {
    return "size " + std::to_string(image.width) + "x" + std::to_string(image.height);
  }
  return support::checkBars(image, grey);
}

class RecvEndToEnd : public testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P(RecvEndToEnd, ImagesArriveByteForByte) {
  const bool tcp = std::get<0>(GetParam());
  const camera_format& format = kCameraFormats[std::get<1>(GetParam())];
  temp_dir t;
  receiver rx;
  rx.start({"-a", "127.0.0.1", "-p", "0", tcp ? "--no-udp" : "--no-tcp", "--no-http", "-o",
            t.path + "/latest.jpg", "-d", t.path + "/all", "-k", "0"},
           t.path, -1, "recv.err");
  relay r;
  r.to_port = rx.port(tcp ? "tcp" : "udp");
  ASSERT_GT(r.to_port, 0) << rx.err();
  r.open(tcp);
  ASSERT_GT(r.port, 0);

  receiver cam;
  cam.program = CAMCAST_BIN;
  cam.env = {{"LD_PRELOAD", VCAM_PRELOAD},
             {"VCAM_PATH", t.path + "/video0"},
             {"VCAM_FPS", "30"},
             {"VCAM_SILENCE", std::to_string(kFrames) + ":60000"}};
  cam.env.insert(cam.env.end(), format.env.begin(), format.env.end());
  std::vector<std::string> args = {"-d", t.path + "/video0",
                                   "-o", t.path + "/camcast.jpg",
                                   "-f", format.f,
                                   "-W", "1920",
                                   "-H", "1080",
                                   "-i", "127.0.0.1",
                                   "-p", std::to_string(r.port),
                                   "-t", tcp ? "1" : "0"};
  if (format.grey) args.insert(args.end(), {"-q", "100"});
  cam.start(args, t.path, -1, "camcast.err");
  r.start();

  // Bounded wait for the frames before the silence to pass the relay and reach camcast-recv.
  const auto end = clock_type::now() + 20s;
  while (clock_type::now() < end && !cam.wait(0ms) &&
         (r.wire.all().size() < kFrames ||
          savedNames(t.path + "/all/127.0.0.1").size() < r.wire.all().size()))
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(
      300ms);  // past the quiet time, for an image of a multiple of 8500 bytes
  ASSERT_FALSE(cam.ended()) << readText(t.path + "/camcast.err");
  const auto camfile =
      readBytes(t.path + "/camcast.jpg");  // the last frame, kept through the silence
  cam.stop();

  const auto wire = r.wire.all();
  ASSERT_FALSE(r.wire.problem);
  ASSERT_GE(wire.size(), static_cast<size_t>(kFrames)) << readText(t.path + "/camcast.err");
  const auto saved = waitForImages(t.path + "/all", wire.size());
  ASSERT_EQ(saved.size(), wire.size()) << rx.err();
  for (size_t i = 0; i < saved.size(); ++i) {
    EXPECT_EQ(saved[i], wire[i]) << "image " << i;
    EXPECT_EQ(barsProblem(saved[i], format.grey), "") << "image " << i;
  }
  EXPECT_EQ(saved.back(), camfile);
  EXPECT_EQ(readBytes(t.path + "/latest.jpg"), camfile);
  EXPECT_EQ(rx.stop(), 0);
  EXPECT_NE(rx.err().find(std::to_string(saved.size()) + " images, 0 dropped, 0 fragments lost"),
            std::string::npos)
      << rx.err();
}

INSTANTIATE_TEST_SUITE_P(Transports, RecvEndToEnd,
                         testing::Combine(testing::Values(false, true), testing::Range(0, 3)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Tcp" : "Udp") + "_" +
                                  kCameraFormats[std::get<1>(info.param)].name;
                         });

}  // namespace
