// /stream.mjpg read by a real client: ffmpeg copies two images out of the
// stream, and they must be images the server published, byte for byte.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "http_client.h"
#include "jpeg_probe.h"
#include "test_images.h"

extern char** environ;

namespace {

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs argv with stdout and stderr into log; kills it after timeout.
// Returns the exit status, or -1 when it had to be killed.
int run_bounded(const std::vector<std::string>& args, const std::string& log, std::chrono::seconds timeout) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -2;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Publishes a new 320x240 JPEG every 40 ms on the server's thread and keeps
// every one it sent (a few hundred at most: the test is bounded in time).
struct image_source {
  test_server& server;
  boost::asio::steady_timer timer;
  std::vector<std::string> sent;  // touched on the server thread only
  unsigned n = 0;

  explicit image_source(test_server& s) : server(s), timer(s.io) {
    server.on_io([this] { tick(); });
  }
  ~image_source() {
    server.on_io([this] { timer.cancel(); });
  }
  void tick() {
    if (n >= 2000) return;
    auto jpeg = std::make_shared<const std::vector<uint8_t>>(make_test_jpeg(320, 240, n++));
    sent.emplace_back(jpeg->begin(), jpeg->end());
    camcast::recv::published_image image;
    image.jpeg = jpeg;
    image.width = 320;
    image.height = 240;
    server.hub.publish(std::move(image));
    timer.expires_after(40ms);
    timer.async_wait([this](boost::system::error_code ec) {
      if (!ec) tick();
    });
  }
};

class HttpFfmpeg : public ::testing::TestWithParam<bool> {};

TEST_P(HttpFfmpeg, ReadsTwoPublishedImagesFromTheStream) {
  const std::string ffmpeg = find_on_path("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  const bool with_login = GetParam();

  temp_file creds("viewer:pa55word\n");
  camcast::recv::http_options options;
  if (with_login) options.credentials_file = creds.path;
  test_server server(options);
  image_source source(server);

  const std::string url = std::string("http://") + (with_login ? "viewer:pa55word@" : "") + "127.0.0.1:" +
                          std::to_string(server.port) + "/stream.mjpg";
  const std::string out = creds.dir + "/frame%d.jpg";
  const std::string log = creds.dir + "/ffmpeg.log";
  const int status = run_bounded({ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-i", url, "-frames:v",
                                  "2", "-c", "copy", "-f", "image2", "-y", out},
                                 log, std::chrono::seconds(60));
  ASSERT_EQ(status, 0) << read_file(log);

  std::vector<std::string> sent;
  server.on_io([&] { sent = source.sent; });
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    const std::string path = creds.dir + "/frame" + std::to_string(i) + ".jpg";
    const std::string bytes = read_file(path);
    ASSERT_FALSE(bytes.empty());
    EXPECT_NE(std::find(sent.begin(), sent.end(), bytes), sent.end()) << "not an image that was published";
    jpeg_probe_image image;
    std::string error;
    ASSERT_TRUE(jpegProbeDecodeFile(path, image, &error)) << error;
    EXPECT_EQ(image.width, 320);
    EXPECT_EQ(image.height, 240);
  }
}

INSTANTIATE_TEST_SUITE_P(Login, HttpFfmpeg, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithLogin" : "Open"; });

}  // namespace
