// Streaming and the capture cycle on vcam, in this process: captureStart,
// captureStop, mainLoop and frameRead with the device, the pipeline and the
// transport as camcast has them, and faults injected through vcam's settings.
// The trace of device requests shows what was asked of the driver.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "capture/device.h"
#include "capture/streaming.h"
#include "common/settings.h"
#include "support/files.h"
#include "support/receiver.h"
#include "support/temp_dir.h"
#include "support/test_main.h"

using support::isWholeJpeg;
using support::readFile;
using support::readLines;
using support::received_image;
using support::receiverClose;
using support::receiverOpen;
using support::receiverPoll;
using support::test_receiver;
using support::transport_kind;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::KilledBySignal;

namespace {

const char* kIoNames[] = {"read", "mmap", "userptr"};

std::string ioName(const ::testing::TestParamInfo<int>& info) { return kIoNames[info.param]; }

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What a frame attempt looks like in the trace, per I/O method.
bool isTake(const std::string& line, io_method io) {
  return io == IO_READ ? startsWith(line, "read ") : startsWith(line, "VIDIOC_DQBUF ");
}
bool isWait(const std::string& line) { return startsWith(line, "select "); }
bool succeeded(const std::string& line) {
  // "-> 0" for a request, "-> <bytes>" for a read.
  const size_t arrow = line.rfind("-> ");
  return arrow != std::string::npos && std::isdigit(static_cast<unsigned char>(line[arrow + 3]));
}

class Streaming : public ::testing::Test {
 protected:
  support::temp_dir folder{"camcast-streaming"};
  std::string dir;
  std::string device;
  std::string jpeg;
  std::string trace;
  test_receiver rx;
  uint16_t rx_port = 0;  // the test's own receiver, also in a death test's run

  void SetUp() override {
    ASSERT_TRUE(receiverOpen(rx, transport_kind::udp, "127.0.0.1", 0));
    // The cycle in a death test's run sends to this test's receiver and
    // writes the JPEG file and the trace in its folder, which the test then
    // reads.
    dir = support::sharedWithDeathTests("streaming_dir", folder.path);
    rx_port = static_cast<uint16_t>(
        std::stoi(support::sharedWithDeathTests("streaming_port", std::to_string(rx.port))));
    device = dir + "/video0";
    jpeg = dir + "/frame.jpg";
    trace = dir + "/trace";
    for (const char* name :
         {"VCAM_FAIL", "VCAM_SILENCE", "VCAM_SPURIOUS", "VCAM_BAD_INDEX", "VCAM_BAD_USERPTR",
          "VCAM_MMAP_COUNT", "VCAM_USERPTR_COUNT", "VCAM_FORMATS", "VCAM_MJPEG_BAD"})
      unsetenv(name);
    setenv("VCAM_PATH", device.c_str(), 1);
    setenv("VCAM_TRACE", trace.c_str(), 1);
    setenv("VCAM_FPS", "max", 1);
  }

  void TearDown() override {
    if (capture.fd >= 0) {
      deviceUninit();
      deviceClose();
    }
    settings = run_settings{};
    receiverClose(rx);
  }

  // Opens and configures the device for io (640x480 YUYV); the trace then
  // starts empty, so that it holds only what follows.
  void openDevice(io_method io, int32_t format = INPUT_YUYV) {
    settings = run_settings{};
    settings.io = io;
    settings.deviceName = device.c_str();
    settings.jpegFilename = jpeg.c_str();
    settings.input_format = format;
    settings.remote_ip = "127.0.0.1";
    settings.remote_port = rx_port;
    deviceOpen();
    deviceInit();
    ASSERT_EQ(truncate(trace.c_str(), 0), 0) << trace;
  }

  std::vector<std::string> traceLines() const { return readLines(trace); }

  // The whole JPEG images that reached the receiver so far.
  int imagesReceived() {
    std::vector<received_image> images;
    while (receiverPoll(rx, 200, images)) {
    }
    int whole = 0;
    for (const auto& image : images) whole += isWholeJpeg(image) ? 1 : 0;
    return whole;
  }

  bool jpegExists() const {
    struct stat st {};
    return stat(jpeg.c_str(), &st) == 0;
  }
};

// Runs statement in a child process (gtest's death test machinery) that
// must end with status 0 and write exactly `err`.
#define EXPECT_RUNS_AND_WRITES(statement, err) \
  EXPECT_EXIT(                                 \
      {                                        \
        statement;                             \
        std::exit(0);                          \
      },                                       \
      ExitedWithCode(0), ::testing::Eq(std::string(err)))

// --- captureStart and captureStop ------------------------------------------

class StartStop : public Streaming, public ::testing::WithParamInterface<int> {};

TEST_P(StartStop, QueuesEveryBufferInIndexOrderThenStreamsOnAndOff) {
  const auto io = static_cast<io_method>(GetParam());
  openDevice(io);
  const uint32_t n = capture.n_buffers;
  captureStart();
  captureStop();

  std::vector<std::string> expected;
  if (io != IO_READ) {
    for (uint32_t i = 0; i < n; ++i)
      expected.push_back("VIDIOC_QBUF type=1 memory=" + std::string(io == IO_MMAP ? "1" : "2") +
                         " index=" + std::to_string(i));
    expected.push_back("VIDIOC_STREAMON type=1");
    expected.push_back("VIDIOC_STREAMOFF type=1");
  }
  const std::vector<std::string> lines = traceLines();
  ASSERT_EQ(lines.size(), expected.size()) << readFile(trace);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(startsWith(lines[i], expected[i]) && endsWith(lines[i], "-> 0"))
        << lines[i] << " is not " << expected[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Io, StartStop, ::testing::Values(IO_READ, IO_MMAP, IO_USERPTR), ioName);

TEST_F(Streaming, UserPointersAreQueuedWithTheirAddressAndLength) {
  openDevice(IO_USERPTR);
  captureStart();
  // vcam refuses a null pointer or a short length; every buffer went in, so
  // a dequeue hands back one of the table's own entries.
  ASSERT_GT(capture.n_buffers, 0u);
  EXPECT_RUNS_AND_WRITES(std::exit(frameRead() == 1 ? 0 : 3), "");
  EXPECT_EQ(imagesReceived(), 1);
}

struct start_failure {
  const char* name;
  io_method io;
  const char* fail;
  const char* message;
};

void PrintTo(const start_failure& c, std::ostream* os) { *os << c.name; }

class StartFailure : public Streaming, public ::testing::WithParamInterface<start_failure> {};

TEST_P(StartFailure, EndsWithTheFailedRequest) {
  setenv("VCAM_FAIL", GetParam().fail, 1);
  openDevice(GetParam().io);
  EXPECT_EXIT(captureStart(), ExitedWithCode(1), ::testing::Eq(std::string(GetParam().message)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailure,
    ::testing::Values(start_failure{"first_qbuf_mmap", IO_MMAP, "VIDIOC_QBUF:EIO@1",
                                    "VIDIOC_QBUF error 5, Input/output error\n"},
                      start_failure{"second_qbuf_userptr", IO_USERPTR, "VIDIOC_QBUF:EINVAL@2",
                                    "VIDIOC_QBUF error 22, Invalid argument\n"},
                      start_failure{"streamon_mmap", IO_MMAP, "VIDIOC_STREAMON:EIO",
                                    "VIDIOC_STREAMON error 5, Input/output error\n"},
                      start_failure{"streamon_userptr", IO_USERPTR, "VIDIOC_STREAMON:ENOSPC",
                                    "VIDIOC_STREAMON error 28, No space left on device\n"}),
    [](const ::testing::TestParamInfo<start_failure>& info) {
      return std::string(info.param.name);
    });

TEST_F(Streaming, StreamOffFailureEnds) {
  setenv("VCAM_FAIL", "VIDIOC_STREAMOFF:EIO", 1);
  openDevice(IO_MMAP);
  captureStart();
  EXPECT_EXIT(captureStop(), ExitedWithCode(1),
              ::testing::Eq(std::string("VIDIOC_STREAMOFF error 5, Input/output error\n")));
}

// --- the capture cycle ------------------------------------------------------

class Cycle : public Streaming, public ::testing::WithParamInterface<int> {
 protected:
  io_method io() const { return static_cast<io_method>(GetParam()); }
};

TEST_P(Cycle, OneCycleTakesOneFrameAndGivesTheBufferBack) {
  openDevice(io());
  captureStart();
  ASSERT_EQ(truncate(trace.c_str(), 0), 0) << trace;
  EXPECT_RUNS_AND_WRITES(mainLoop(), "");
  EXPECT_EQ(imagesReceived(), 1);
  EXPECT_TRUE(jpegExists());

  const std::vector<std::string> lines = traceLines();
  ASSERT_GE(lines.size(), 2u) << readFile(trace);
  EXPECT_TRUE(isWait(lines[0]) && startsWith(lines[0], "select timeout_ms=1000 ")) << lines[0];
  EXPECT_TRUE(isTake(lines[1], io()) && succeeded(lines[1])) << lines[1];
  if (io() == IO_READ) {
    EXPECT_EQ(lines.size(), 2u) << readFile(trace);
  } else {
    ASSERT_EQ(lines.size(), 3u) << readFile(trace);
    EXPECT_TRUE(startsWith(lines[2], "VIDIOC_QBUF type=1 memory=") && endsWith(lines[2], "-> 0"))
        << lines[2];
  }
}

TEST_P(Cycle, ReadinessWithoutAFrameIsWaitedOutSilently) {
  setenv("VCAM_SPURIOUS", "1", 1);
  openDevice(io());
  captureStart();
  ASSERT_EQ(truncate(trace.c_str(), 0), 0) << trace;
  EXPECT_RUNS_AND_WRITES(mainLoop(), "");
  EXPECT_EQ(imagesReceived(), 1);

  // wait, attempt -> EAGAIN, wait again, attempt -> frame; and the cycle
  // ended after that one frame: an EAGAIN adds nothing to the frames due.
  std::vector<std::string> kinds;
  for (const std::string& line : traceLines()) {
    if (isWait(line)) kinds.push_back("wait");
    if (isTake(line, io()))
      kinds.push_back(succeeded(line) ? "frame" : endsWith(line, "-> EAGAIN") ? "EAGAIN" : line);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"wait", "EAGAIN", "wait", "frame"}))
      << readFile(trace);
}

TEST_P(Cycle, InterruptedWaitIsRepeatedWithAFreshTimeout) {
  setenv("VCAM_FAIL", "select:EINTR@1", 1);
  openDevice(io());
  captureStart();
  ASSERT_EQ(truncate(trace.c_str(), 0), 0) << trace;
  EXPECT_RUNS_AND_WRITES(mainLoop(), "");
  EXPECT_EQ(imagesReceived(), 1);

  const std::vector<std::string> lines = traceLines();
  ASSERT_GE(lines.size(), 3u) << readFile(trace);
  EXPECT_EQ(lines[0], "select timeout_ms=1000 -> EINTR");
  EXPECT_TRUE(startsWith(lines[1], "select timeout_ms=1000 -> ")) << lines[1];
  EXPECT_TRUE(isTake(lines[2], io()) && succeeded(lines[2])) << lines[2];
}

// A long silence: after every 1 s timeout one attempt, nothing written; every
// timeout adds a frame due, so the cycle takes that many more frames before
// it returns.
TEST_P(Cycle, SilenceGetsOneAttemptPerTimeoutAndMoreFramesDue) {
  setenv("VCAM_SILENCE", "1:2500", 1);  // after the first frame, 2.5 s of nothing
  setenv("VCAM_FPS", "10", 1);
  openDevice(io());
  captureStart();
  // The death test's run would send its own first frame again, to this
  // test's receiver: a forked copy of this process instead.
  GTEST_FLAG_SET(death_test_style, "fast");
  mainLoop();  // the first frame
  ASSERT_EQ(imagesReceived(), 1);
  ASSERT_EQ(truncate(trace.c_str(), 0), 0) << trace;

  EXPECT_RUNS_AND_WRITES(mainLoop(), "");
  EXPECT_EQ(imagesReceived(), 3);

  int waits = 0, attempts_in_silence = 0, frames = 0;
  for (const std::string& line : traceLines()) {
    if (isWait(line)) {
      ++waits;
      EXPECT_TRUE(startsWith(line, "select timeout_ms=1000 ")) << line;
    }
    if (!isTake(line, io())) continue;
    if (succeeded(line)) {
      ++frames;
    } else {
      EXPECT_EQ(frames, 0) << "an attempt failed after the silence: " << line;
      EXPECT_TRUE(endsWith(line, "-> EAGAIN")) << line;
      ++attempts_in_silence;
    }
  }
  EXPECT_EQ(attempts_in_silence, 2) << readFile(trace);
  EXPECT_EQ(frames, 3) << readFile(trace);
  EXPECT_EQ(waits, 5) << readFile(trace);
}

TEST_P(Cycle, SkippedFrameStillGivesTheBufferBack) {
  openDevice(io());
  captureStart();
  settings.input_format = INPUT_FORMAT_COUNT;  // encodes nothing, and no file exists
  ASSERT_EQ(truncate(trace.c_str(), 0), 0) << trace;
  EXPECT_RUNS_AND_WRITES(std::exit(frameRead() == 1 ? 0 : 3), "cannot get the file size!\n");
  EXPECT_EQ(imagesReceived(), 0);
  const std::vector<std::string> lines = traceLines();
  ASSERT_EQ(lines.size(), io() == IO_READ ? 1u : 2u) << readFile(trace);
  if (io() != IO_READ) {
    EXPECT_TRUE(startsWith(lines[1], "VIDIOC_QBUF ") && endsWith(lines[1], "-> 0")) << lines[1];
  }
}

// A Motion-JPEG frame that is no JPEG is skipped with its line, its buffer
// goes back to the driver, and the next frames, whole ones, are sent as the
// file: the frame's own length (bytesused, or read()'s count) reached the check.
TEST_P(Cycle, MjpegFrameThatIsNoJpegIsSkippedAndItsBufferGivenBack) {
  setenv("VCAM_FORMATS", "MJPG", 1);
  setenv("VCAM_MJPEG_BAD", "1:not-jpeg", 1);
  openDevice(io(), INPUT_MJPEG);
  captureStart();
  ASSERT_EQ(truncate(trace.c_str(), 0), 0) << trace;
  EXPECT_EXIT(std::exit(frameRead() == 1 && frameRead() == 1 && frameRead() == 1 ? 0 : 3),
              testing::ExitedWithCode(0),
              "^Motion-JPEG frame skipped, no whole JPEG: it does not start with SOI \\([0-9]+ "
              "bytes\\)\n$");
  std::vector<received_image> images;
  while (receiverPoll(rx, 200, images)) {
  }
  ASSERT_EQ(images.size(), 2u);
  EXPECT_TRUE(isWholeJpeg(images[0]));
  EXPECT_TRUE(isWholeJpeg(images[1]));
  const std::string file = readFile(jpeg);
  EXPECT_EQ(std::string(images[1].bytes.begin(), images[1].bytes.end()), file);
  // Each frame taken is given back before the next is taken, the skipped one too.
  const std::vector<std::string> lines = traceLines();
  ASSERT_EQ(lines.size(), io() == IO_READ ? 3u : 6u) << readFile(trace);
  if (io() != IO_READ) {
    for (size_t i = 1; i < lines.size(); i += 2)
      EXPECT_TRUE(startsWith(lines[i], "VIDIOC_QBUF ") && endsWith(lines[i], "-> 0")) << lines[i];
  }
}

TEST_P(Cycle, NoFrameReadyGivesZeroAndTouchesNothing) {
  setenv("VCAM_FAIL", io() == IO_READ ? "read:EAGAIN@1" : "VIDIOC_DQBUF:EAGAIN@1", 1);
  openDevice(io());
  captureStart();
  ASSERT_EQ(truncate(trace.c_str(), 0), 0) << trace;
  EXPECT_RUNS_AND_WRITES(std::exit(frameRead() == 0 ? 0 : 3), "");
  EXPECT_EQ(traceLines().size(), 1u) << readFile(trace);
  EXPECT_FALSE(jpegExists());
}

INSTANTIATE_TEST_SUITE_P(Io, Cycle, ::testing::Values(IO_READ, IO_MMAP, IO_USERPTR), ioName);

// --- failures of the cycle ---------------------------------------------------

struct cycle_failure {
  const char* name;
  io_method io;
  const char* fail;
  const char* message;
  bool image_sent;  // the frame went out before the failure
};

void PrintTo(const cycle_failure& c, std::ostream* os) { *os << c.name; }

class CycleFailure : public Streaming, public ::testing::WithParamInterface<cycle_failure> {};

TEST_P(CycleFailure, EndsWithTheFailedCall) {
  setenv("VCAM_FAIL", GetParam().fail, 1);
  openDevice(GetParam().io);
  captureStart();
  EXPECT_EXIT(mainLoop(), ExitedWithCode(1), ::testing::Eq(std::string(GetParam().message)));
  EXPECT_EQ(imagesReceived(), GetParam().image_sent ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CycleFailure,
    ::testing::Values(
        cycle_failure{"eio_mmap", IO_MMAP, "VIDIOC_DQBUF:EIO",
                      "\t\t\t\t\t\tEIO error!\nVIDIOC_DQBUF error 5, Input/output error\n", false},
        cycle_failure{"eio_userptr", IO_USERPTR, "VIDIOC_DQBUF:EIO",
                      "VIDIOC_DQBUF error 5, Input/output error\n", false},
        cycle_failure{"eio_read", IO_READ, "read:EIO", "read error 5, Input/output error\n", false},
        cycle_failure{"einval_mmap", IO_MMAP, "VIDIOC_DQBUF:EINVAL",
                      "VIDIOC_DQBUF error 22, Invalid argument\n", false},
        cycle_failure{"select_fails", IO_MMAP, "select:EBADF",
                      "select error 9, Bad file descriptor\n", false},
        // The first requeue: 2 mmap buffers (4 user pointers) went in first,
        // and the frame was sent before its buffer went back.
        cycle_failure{"requeue_mmap", IO_MMAP, "VIDIOC_QBUF:EIO@3",
                      "VIDIOC_QBUF error 5, Input/output error\n", true},
        cycle_failure{"requeue_userptr", IO_USERPTR, "VIDIOC_QBUF:EINVAL@5",
                      "VIDIOC_QBUF error 22, Invalid argument\n", true}),
    [](const ::testing::TestParamInfo<cycle_failure>& info) {
      return std::string(info.param.name);
    });

// A buffer the driver should not have: the process aborts before the frame
// is looked at.
struct bad_buffer {
  const char* name;
  io_method io;
  const char* variable;
  const char* condition;
};

void PrintTo(const bad_buffer& c, std::ostream* os) { *os << c.name; }

class BadBuffer : public Streaming, public ::testing::WithParamInterface<bad_buffer> {};

TEST_P(BadBuffer, AbortsNamingTheCheck) {
  setenv(GetParam().variable, "1", 1);
  openDevice(GetParam().io);
  captureStart();
  EXPECT_EXIT(mainLoop(), KilledBySignal(SIGABRT), HasSubstr(GetParam().condition));
  EXPECT_EQ(imagesReceived(), 0);
  EXPECT_FALSE(jpegExists());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadBuffer,
    ::testing::Values(bad_buffer{"index", IO_MMAP, "VCAM_BAD_INDEX", "buf.index < n_buffers"},
                      bad_buffer{"userptr", IO_USERPTR, "VCAM_BAD_USERPTR", "i < n_buffers"}),
    [](const ::testing::TestParamInfo<bad_buffer>& info) { return std::string(info.param.name); });

}  // namespace

// vcam has to be preloaded; when it is not, the binary starts itself again
// with it, so that it can also be run by hand.
int main(int argc, char** argv) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr || std::strstr(preload, "libvcam") == nullptr) {
    setenv("LD_PRELOAD", VCAM_PRELOAD, 1);
    execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }
  return support::testMain(argc, argv);
}
