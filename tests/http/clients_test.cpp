// /stream.mjpg read by the clients users point at a camera: ffmpeg, GStreamer
// (souphttpsrc ! multipartdemux ! jpegdec) and OpenCV (cv2.VideoCapture).
// Each reads a run of images while the server publishes at a camera's pace,
// and must see them in order at that pace: every image it shows is one that
// was published, and hardly any is skipped.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "http_client.h"
#include "jpeg_probe.h"
#include "support/files.h"
#include "support/process.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFps = 20;
constexpr int kFrames = 40;  // read by each client: two seconds at the camera's pace
constexpr std::chrono::microseconds kPeriod{1000000 / kFps};  // between two published images

// The published index of each image read, in the order read; -1 for one that
// was never published.
std::vector<int> indexesOf(const std::vector<std::string>& read,
                           const std::vector<std::string>& published) {
  std::vector<int> out;
  for (const auto& image : read) {
    const auto at = std::find(published.begin(), published.end(), image);
    out.push_back(at == published.end() ? -1 : int(at - published.begin()));
  }
  return out;
}

// In order, each one published, and at most one in ten skipped between the
// first and the last: the client kept the camera's pace.
void expectAtTheCamerasPace(const std::vector<int>& indexes) {
  ASSERT_EQ(indexes.size(), size_t(kFrames));
  for (size_t i = 0; i < indexes.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_GE(indexes[i], 0) << "not an image that was published";
    if (i > 0) {
      ASSERT_GT(indexes[i], indexes[i - 1]) << "out of order or repeated";
    }
  }
  const int span = indexes.back() - indexes.front() + 1;
  EXPECT_LE(span - kFrames, kFrames / 10)
      << kFrames << " images read over " << span << " published: too many skipped";
}

std::string streamUrl(const test_server& server) {
  return "http://127.0.0.1:" + std::to_string(server.port) + "/stream.mjpg";
}

std::vector<std::string> readNumberedFiles(const std::string& dir, const std::string& prefix,
                                           int first, int count) {
  std::vector<std::string> out;
  for (int i = first; i < first + count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%04d.jpg", prefix.c_str(), i);
    out.push_back(support::readFile(dir + "/" + name));
  }
  return out;
}

TEST(StreamClients, FfmpegReadsEveryImageAtTheCamerasPace) {
  const std::string ffmpeg = support::findOnPath("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  test_server server;
  image_source source(server, kWidth, kHeight, kPeriod, 4000);
  temp_file dir("", "unused");
  const support::run_result run =
      support::runProgram({ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "mpjpeg",
                           "-i", streamUrl(server), "-frames:v", std::to_string(kFrames), "-c",
                           "copy", "-f", "image2", "-y", dir.dir + "/ff%04d.jpg"},
                          {}, 30s);
  ASSERT_EQ(run.status(), 0) << run.error << run.out << run.err;
  expectAtTheCamerasPace(
      indexesOf(readNumberedFiles(dir.dir, "ff", 1, kFrames), source.published()));
}

TEST(StreamClients, GstreamerDemuxesAndDecodesEveryImageAtTheCamerasPace) {
  const std::string gst = support::findOnPath("gst-launch-1.0");
  if (gst.empty()) GTEST_SKIP() << "gst-launch-1.0 is not installed (gstreamer1.0-tools)";
  test_server server;
  image_source source(server, kWidth, kHeight, kPeriod, 4000);
  temp_file dir("", "unused");
  // Every part goes to a file as multipartdemux cut it and through jpegdec;
  // identity ends the stream at the part after the kFrames counted here.
  const support::run_result run = support::runProgram({gst,
                                                       "-q",
                                                       "souphttpsrc",
                                                       "location=" + streamUrl(server),
                                                       "!",
                                                       "multipartdemux",
                                                       "!",
                                                       "image/jpeg",
                                                       "!",
                                                       "identity",
                                                       "eos-after=" + std::to_string(kFrames + 1),
                                                       "!",
                                                       "tee",
                                                       "name=t",
                                                       "t.",
                                                       "!",
                                                       "queue",
                                                       "!",
                                                       "jpegdec",
                                                       "!",
                                                       "fakesink",
                                                       "sync=false",
                                                       "t.",
                                                       "!",
                                                       "queue",
                                                       "!",
                                                       "multifilesink",
                                                       "location=" + dir.dir + "/gst%04d.jpg"},
                                                      {}, 30s);
  ASSERT_EQ(run.status(), 0) << run.error << run.out << run.err;
  expectAtTheCamerasPace(
      indexesOf(readNumberedFiles(dir.dir, "gst", 0, kFrames), source.published()));
}

TEST(StreamClients, OpencvVideoCaptureReadsEveryImageAtTheCamerasPace) {
  // Debian's python3-opencv is for Debian's own python3, which another one
  // first on PATH may hide.
  std::string python;
  for (const std::string& candidate :
       {support::findOnPath("python3"), std::string("/usr/bin/python3")}) {
    if (!candidate.empty() && support::runProgram({candidate, "-c", "import cv2"}).status() == 0) {
      python = candidate;
      break;
    }
  }
  if (python.empty()) GTEST_SKIP() << "no python3 with cv2 (python3-opencv)";
  test_server server;
  image_source source(server, kWidth, kHeight, kPeriod, 4000);
  // Test image n has a dark bar 12 pixels wide at x = 16 n mod width: where
  // it stands in each decoded frame tells the image.
  const std::string script =
      "import sys, cv2\n"
      "cap = cv2.VideoCapture(sys.argv[1], cv2.CAP_FFMPEG)\n"
      "if not cap.isOpened(): sys.exit('cannot open ' + sys.argv[1])\n"
      "for i in range(int(sys.argv[2])):\n"
      "    ok, frame = cap.read()\n"
      "    if not ok: sys.exit('read failed at frame %d' % i)\n"
      "    h, w = frame.shape[:2]\n"
      "    row = frame[h * 3 // 4]\n"
      "    dark = [x for x in range(w) if int(row[x].sum()) < 3 * 50]\n"
      "    print(w, h, round(dark[0] / 16) * 16 if dark else -1, flush=True)\n";
  const support::run_result run =
      support::runProgram({python, "-c", script, streamUrl(server), std::to_string(kFrames)},
                          {{"OPENCV_LOG_LEVEL", "ERROR"}}, 30s);
  ASSERT_EQ(run.status(), 0) << run.error << run.out << run.err;
  std::istringstream lines(run.out);
  std::vector<int> bars;
  int w = 0, h = 0, bar = 0;
  while (lines >> w >> h >> bar) {
    ASSERT_EQ(w, kWidth);
    ASSERT_EQ(h, kHeight);
    ASSERT_GE(bar, 0) << "no bar in a frame";
    bars.push_back(bar);
  }
  ASSERT_EQ(bars.size(), size_t(kFrames)) << run.out;
  // The bar steps 16 pixels an image: each step (mod the width) is the number
  // of images between two frames, at least one.
  int skipped = 0;
  for (size_t i = 1; i < bars.size(); ++i) {
    SCOPED_TRACE(i);
    const int step = ((bars[i] - bars[i - 1]) % kWidth + kWidth) % kWidth;
    ASSERT_EQ(step % 16, 0) << "bar at " << bars[i] << " after " << bars[i - 1];
    ASSERT_GT(step, 0) << "the same image twice";
    skipped += step / 16 - 1;
  }
  EXPECT_LE(skipped, kFrames / 10) << "too many images skipped";
  EXPECT_GE(source.published().size(), size_t(kFrames));
}

}  // namespace
