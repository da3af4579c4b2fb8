// What vcam's device tests share: the fixture, which points VCAM_PATH into a
// fresh folder with every other VCAM_ setting unset, and small helpers. The
// test processes run with libvcam.so preloaded (see CMakeLists.txt).
#pragma once

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

// Gives each test a private device path and wraps the V4L2 calls that the tests repeat. SetUp
// clears the settings and checks that the library answers for `path`, so a test sets its own VCAM_
// variables afterwards and before it opens the device. Descriptors from open_device gather in
// `fds`, which TearDown closes; close_device takes one out early. The request helpers return 0 or
// an errno value, so a result compares directly with EBUSY or EINVAL.
extern char** environ;

namespace vcam_tests {

// --- helpers -------------------------------------------------------------------------

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline uint32_t fourcc(const char* f) { return v4l2_fourcc(f[0], f[1], f[2], f[3]); }

// In a cross build these tests run under emulation, while v4l2-ctl,
// v4l2-compliance and dd are the build machine's own programs, which cannot
// load this libvcam.so.
#ifdef VCAM_CROSS_BUILD
#define SKIP_FOR_HOST_TOOLS()                                                                      \
  GTEST_SKIP() << "v4l2-ctl, v4l2-compliance and dd are the build machine's programs, of another " \
                  "architecture"
#else
// Stays a statement in a native build, so that the semicolon after the macro is valid in both. In
// a cross build GTEST_SKIP returns from the enclosing function, so the macro belongs in the test
// body itself.
#define SKIP_FOR_HOST_TOOLS() static_cast<void>(0)
#endif

// --- fixture -------------------------------------------------------------------------

class Vcam : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> names;
    // The names are copied first and unset in a second loop, because unsetenv changes the very
    // array that this loop walks.
    for (char** e = environ; *e != nullptr; ++e)
      if (strncmp(*e, "VCAM_", 5) == 0) names.emplace_back(*e, strchr(*e, '=') - *e);
    for (const std::string& n : names) unsetenv(n.c_str());
    path = dir + "/video0";
    setenv("VCAM_PATH", path.c_str(), 1);
    struct stat st {};
    // Nothing creates video0 in the fresh folder, so stat can succeed only if the preloaded
    // library answers for the path.
    ASSERT_EQ(stat(path.c_str(), &st), 0) << "vcam is not preloaded (LD_PRELOAD=" VCAM_LIBRARY ")";
    ASSERT_TRUE(S_ISCHR(st.st_mode));
  }

  void TearDown() override {
    for (int fd : fds) close(fd);
  }

  int open_device(int flags = O_RDWR | O_NONBLOCK) {
    int fd = open(path.c_str(), flags);
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }

  void close_device(int fd) {
    ASSERT_EQ(close(fd), 0);
    // Forgetting the number keeps TearDown from closing it again, when it may already belong to
    // another file.
    for (size_t i = 0; i < fds.size(); ++i)
      if (fds[i] == fd) fds.erase(fds.begin() + static_cast<long>(i));
  }

  static void set(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }

  static int xioctl(int fd, unsigned long request, void* arg) {
    int r = ioctl(fd, request, arg);
    return r < 0 ? errno : 0;
  }

  static v4l2_format set_format(int fd, uint32_t width, uint32_t height, uint32_t pixfmt,
                                int* error = nullptr) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = width;
    f.fmt.pix.height = height;
    f.fmt.pix.pixelformat = pixfmt;
    // Asks for a field order that the device is expected to replace: FormatNegotiation checks that
    // V4L2_FIELD_NONE comes back.
    f.fmt.pix.field = V4L2_FIELD_INTERLACED;
    int e = xioctl(fd, VIDIOC_S_FMT, &f);
    if (error) *error = e;
    return f;
  }

  static int request_buffers(int fd, uint32_t memory, uint32_t count, uint32_t* granted = nullptr) {
    v4l2_requestbuffers r{};
    r.count = count;
    r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r.memory = memory;
    int e = xioctl(fd, VIDIOC_REQBUFS, &r);
    // The driver writes the granted count back into the request; it can be below or above `count`,
    // so callers must not assume they got what they asked for.
    if (granted) *granted = r.count;
    return e;
  }

  // Waits up to timeout_ms for the device; returns select's result.
  static int wait_readable(int fd, int timeout_ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // Splits the milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return select(fd + 1, &set, nullptr, nullptr, &tv);
  }

  struct mapped {
    uint8_t* address;
    size_t length;
  };

  // REQBUFS, QUERYBUF, mmap, QBUF and STREAMON for `count` MMAP buffers.
  std::vector<mapped> start_mmap(int fd, uint32_t count) {
    std::vector<mapped> maps;
    uint32_t granted = 0;
    EXPECT_EQ(request_buffers(fd, V4L2_MEMORY_MMAP, count, &granted), 0);
    for (uint32_t i = 0; i < granted; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      EXPECT_EQ(xioctl(fd, VIDIOC_QUERYBUF, &b), 0);
      // Length and offset are the ones QUERYBUF has just filled in, so the query must come before
      // the mmap. The same `b` then serves for QBUF.
      void* m = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
      EXPECT_NE(m, MAP_FAILED);
      maps.push_back({static_cast<uint8_t*>(m), b.length});
      EXPECT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(xioctl(fd, VIDIOC_STREAMON, &type), 0);
    return maps;
  }

  static int dequeue(int fd, uint32_t memory, v4l2_buffer& b) {
    // Clears what an earlier dequeue left, so index, sequence and length can come only from this
    // call.
    b = v4l2_buffer{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = memory;
    return xioctl(fd, VIDIOC_DQBUF, &b);
  }

  // Members are initialised in the order of declaration, so `folder` must stay above `dir`, which
  // copies its path.
  support::temp_dir folder{"vcam-test"};
  std::string dir = folder.path;
  std::string path;
  std::vector<int> fds;
};

}  // namespace vcam_tests
