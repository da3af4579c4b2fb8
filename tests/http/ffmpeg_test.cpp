// /stream.mjpg read by a real client: ffmpeg copies two images out of the
// stream, and they must be images the server published, byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http_client.h"
#include "jpeg_probe.h"
#include "support/files.h"
#include "support/process.h"

namespace {

class HttpFfmpeg : public ::testing::TestWithParam<bool> {};

TEST_P(HttpFfmpeg, ReadsTwoPublishedImagesFromTheStream) {
  const std::string ffmpeg = support::findOnPath("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  const bool with_login = GetParam();

  temp_file creds("viewer:pa55word\n");
  camcast::recv::http_options options;
  if (with_login) options.credentials_file = creds.path;
  test_server server(options);
  // A new 320x240 image every 40 ms.
  image_source source(server, 320, 240, 40ms, 2000);

  const std::string url = std::string("http://") + (with_login ? "viewer:pa55word@" : "") +
                          "127.0.0.1:" + std::to_string(server.port) + "/stream.mjpg";
  const std::string out = creds.dir + "/frame%d.jpg";
  const support::run_result run =
      support::runProgram({ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-i", url,
                           "-frames:v", "2", "-c", "copy", "-f", "image2", "-y", out});
  ASSERT_EQ(run.status(), 0) << run.error << run.out << run.err;

  const std::vector<std::string> sent = source.published();
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    const std::string path = creds.dir + "/frame" + std::to_string(i) + ".jpg";
    const std::string bytes = support::readFile(path);
    ASSERT_FALSE(bytes.empty());
    EXPECT_NE(std::find(sent.begin(), sent.end(), bytes), sent.end())
        << "not an image that was published";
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
