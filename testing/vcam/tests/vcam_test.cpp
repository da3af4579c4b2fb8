// vcam's own tests. The process runs with libvcam.so preloaded (see
// CMakeLists.txt), so the V4L2 calls below reach the virtual device; v4l2-ctl
// and dd run as children with the same preload.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compliance.h"
#include "vcam_fixture.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using support::readFile;
using support::run_result;
using support::runProgram;
using vcam_tests::fourcc;
using vcam_tests::lines_of;
using vcam_tests::Vcam;

// --- the documented test pattern (testing/vcam/README.md) ----------------------
// Copied from the README on purpose, not taken from pattern.cpp: vcam's
// frames are checked against the documented values.

struct colour {
  // The low byte of this word comes first in a frame, see pattern_mismatch.
  uint16_t rgb565;
  // `grey` is a value of its own for the GREY format and not a copy of `y`: the first bar has y
  // 234 but grey 254.
  uint8_t y, u, v, grey;
};

// The order is the order of the bars from left to right. Entries 0 and 7 also draw the 0 and 1
// bits of the frame number in expected_colour, so moving an entry changes both.
const colour bar_table[8] = {
    {0xffff, 234, 128, 128, 254}, {0xffe0, 209, 16, 146, 235}, {0x07ff, 168, 165, 16, 200},
    {0x07e0, 144, 54, 34, 181},   {0xf81f, 106, 201, 221, 72}, {0xf800, 81, 90, 239, 54},
    {0x001f, 40, 239, 109, 18},   {0x0000, 16, 128, 128, 0},
};

// Gives the colour of one pixel in frame `sequence`; pattern_mismatch turns it into the bytes of a
// format.
const colour& expected_colour(uint32_t x, uint32_t y, uint32_t width, uint32_t sequence) {
  // The top left block of 32 by 8 pixels carries the frame number, one bit per column with the
  // highest bit at the left: black for 1, white for 0. Sequence 5 (binary 101) is black at x=29
  // and x=31. This is how a test tells one frame from the next, as the bars themselves do not
  // change.
  if (y < 8 && x < 32) return ((sequence >> (31 - x)) & 1) ? bar_table[7] : bar_table[0];
  // Multiplying before dividing keeps the eight bars even. At width 320 a bar is 40 pixels: x=39
  // gives 312/320 = 0 and x=40 gives 320/320 = 1.
  return bar_table[x * 8 / width];
}

// Empty when the frame is the pattern of frame `sequence`, else the first difference.
std::string pattern_mismatch(const uint8_t* f, uint32_t fourcc, uint32_t width, uint32_t height,
                             uint32_t bytesperline, uint32_t sequence) {
  // Anything but GREY is taken as two bytes per pixel, and below anything but RGB565 and GREY is
  // compared as YUYV.
  uint32_t bpp = fourcc == V4L2_PIX_FMT_GREY ? 1 : 2;
  for (uint32_t y = 0; y < height; ++y) {
    // Rows start bytesperline apart, which is more than width * bpp when VCAM_PAD is set.
    const uint8_t* row = f + static_cast<size_t>(y) * bytesperline;
    for (uint32_t x = 0; x < width; ++x) {
      const colour& c = expected_colour(x, y, width, sequence);
      std::vector<uint8_t> want;
      if (fourcc == V4L2_PIX_FMT_RGB565) {
        // Low byte first: the second bar, 0xffe0, is stored as e0 ff.
        want = {static_cast<uint8_t>(c.rgb565 & 0xff), static_cast<uint8_t>(c.rgb565 >> 8)};
      } else if (fourcc == V4L2_PIX_FMT_GREY) {
        want = {c.grey};
      } else {
        // Y of this pixel, then U (even x) or V (odd x) of the pair's first pixel.
        const colour& first = expected_colour(x & ~1u, y, width, sequence);
        want = {c.y, (x & 1) ? first.v : first.u};
      }
      for (uint32_t i = 0; i < bpp; ++i) {
        if (row[x * bpp + i] != want[i]) {
          std::ostringstream why;
          // The casts to int print the bytes as numbers; an uint8_t would go into the stream as a
          // character.
          why << "x=" << x << " y=" << y << " byte " << i << ": " << int(row[x * bpp + i])
              << " != " << int(want[i]);
          return why.str();
        }
      }
    }
    // Padding bytes after the pixels must be zero. With width 320, two bytes per pixel and a line
    // of 646 bytes, these are bytes 640 to 645 of the row.
    for (uint32_t i = width * bpp; i < bytesperline; ++i)
      if (row[i] != 0) return "padding not zero in row " + std::to_string(y);
  }
  return "";
}

// --- the node ----------------------------------------------------------------------------

template <typename F>
F exported(const char* name) {
  // RTLD_DEFAULT searches the libraries in load order, so a symbol of the preloaded library is
  // found before libc's of the same name. The result is null if no library exports the name.
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

// stat must follow the link to the device while lstat still sees the link itself. The neighbour
// video1 shows that other names in the folder are not claimed.
TEST_F(Vcam, PathAndSymlinksAreACharacterDevice) {
  std::string link = dir + "/camera";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // 81 is the major number Linux gives to video4linux devices.
  EXPECT_EQ(major(st.st_rdev), 81u);
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(stat((dir + "/video1").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);

  int fd = open_device();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  int via_link = open(link.c_str(), O_RDWR);
  ASSERT_GE(via_link, 0);
  // Opened with plain open rather than open_device, so it is handed to TearDown by hand.
  fds.push_back(via_link);
  v4l2_capability cap{};
  EXPECT_EQ(xioctl(via_link, VIDIOC_QUERYCAP, &cap), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(cap.driver), "vcam");
}

// ustreamer checks the node with access() before it opens it: access and its
// kin answer for the node as for the caller's own 0660 character device, by
// path or through a symbolic link, and pass every other path on.
TEST_F(Vcam, AccessAndItsKinAnswerForTheNode) {
  std::string link = dir + "/camera";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  const std::string script = dir + "/plain";
  std::ofstream(script) << "12345";
  // The execute bit makes X_OK succeed on this file while the node refuses X_OK, so an answer
  // meant for the node cannot pass for the file's.
  ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  using faccessat2_fn = int (*)(int, const char*, int, int);
  const auto faccessat2_ = exported<faccessat2_fn>("faccessat2");
  ASSERT_NE(faccessat2_, nullptr) << "vcam exports faccessat2";
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  fds.push_back(dir_fd);
  // Brings seven ways of asking to the one form (path, mode), so that the loop below can run each
  // of them against the same cases.
  const std::vector<std::pair<const char*, std::function<int(const std::string&, int)>>> calls = {
      {"access", [](const std::string& p, int m) { return access(p.c_str(), m); }},
      {"euidaccess", [](const std::string& p, int m) { return euidaccess(p.c_str(), m); }},
      {"eaccess", [](const std::string& p, int m) { return eaccess(p.c_str(), m); }},
      {"faccessat",
       [](const std::string& p, int m) { return faccessat(AT_FDCWD, p.c_str(), m, 0); }},
      {"faccessat AT_EACCESS",
       [](const std::string& p, int m) { return faccessat(AT_FDCWD, p.c_str(), m, AT_EACCESS); }},
      {"faccessat from the folder",
       [&](const std::string& p, int m) {
         // Strips the folder and its slash, so the call gets "video0" relative to dir_fd. The
         // device has to be recognised from the descriptor and the relative name together.
         return faccessat(dir_fd, p.substr(dir.size() + 1).c_str(), m, 0);
       }},
      {"faccessat2",
       [&](const std::string& p, int m) { return faccessat2_(AT_FDCWD, p.c_str(), m, 0); }},
  };
  struct {
    std::string path;
    int mode;
    int want;  // errno, 0 for success
  } cases[] = {
      {path, F_OK, 0},
      {path, R_OK, 0},
      {path, R_OK | W_OK, 0},
      {path, X_OK, EACCES},
      {path, R_OK | X_OK, EACCES},
      {link, R_OK | W_OK, 0},
      {dir + "/video1", F_OK, ENOENT},
      {script, X_OK, 0},
      {script, F_OK, 0},
  };
  for (const auto& [name, call] : calls) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.path + " mode " + std::to_string(c.mode));
      // Cleared first, so that an errno left by an earlier call cannot pass for the expected one.
      errno = 0;
      const int r = call(c.path, c.mode);
      EXPECT_EQ(r, c.want == 0 ? 0 : -1);
      if (c.want != 0) {
        EXPECT_EQ(errno, c.want);
      }
    }
  }
  // Mode bits beyond R, W and X are refused on the node as by the kernel.
  EXPECT_EQ(access(path.c_str(), 0100), -1);
  EXPECT_EQ(errno, EINVAL);
  // By descriptor (AT_EMPTY_PATH), and the link itself with AT_SYMLINK_NOFOLLOW.
  const int fd = open_device();
  ASSERT_GE(fd, 0);
  // An empty path with AT_EMPTY_PATH asks about the descriptor itself, so the answer cannot come
  // from comparing path names.
  EXPECT_EQ(faccessat2_(fd, "", R_OK | W_OK, AT_EMPTY_PATH), 0);
  EXPECT_EQ(faccessat2_(fd, "", X_OK, AT_EMPTY_PATH), -1);
  EXPECT_EQ(errno, EACCES);
  // The link exists on disk, so asking about it without following it succeeds.
  EXPECT_EQ(faccessat(AT_FDCWD, link.c_str(), F_OK, AT_SYMLINK_NOFOLLOW), 0);
}

// A node that also exists on disk, as a placeholder file or a symbolic link
// standing at VCAM_PATH (dangling or not), is still vcam's: opening it reaches
// the device, and stat and access describe the device.
TEST_F(Vcam, ANodeThatExistsOnDiskIsStillTheDevice) {
  const std::string target = dir + "/target";
  std::ofstream(target) << "12345";
  struct {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"placeholder file", [](const std::string& p) { std::ofstream(p) << "not a camera"; }},
      {"symbolic link to a file",
       [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); }},
      {"dangling symbolic link",
       [&](const std::string& p) { ASSERT_EQ(symlink((dir + "/nothing").c_str(), p.c_str()), 0); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new name for each case, because the file or link of the case before still stands in the
    // folder.
    const std::string node = dir + "/node" + std::to_string(n++);
    c.make(node);
    // Moves the device to the new node in mid-test. The checks below rely on VCAM_PATH being
    // looked up again after SetUp has already used it once.
    setenv("VCAM_PATH", node.c_str(), 1);
    struct stat st {};
    ASSERT_EQ(stat(node.c_str(), &st), 0);
    // On disk this name is a regular file, a link to one, or a link to nothing, so a character
    // device can only be vcam's answer.
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(access(node.c_str(), R_OK | W_OK), 0);
    // open_device would open `path`, which still names video0, so the node is opened directly and
    // then added to `fds`.
    const int fd = open(node.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    v4l2_capability cap{};
    EXPECT_EQ(xioctl(fd, VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(cap.driver), "vcam");
    close_device(fd);
  }
}

// What one call of the stat family reported.
struct stat_seen {
  // The call's own return value: 0 or -1.
  int result;
  bool is_device;  // a character device with vcam's major number
  bool is_plain_file_of_5_bytes;
};

// A template, because struct stat and struct stat64 are separate types.
template <typename Stat>
stat_seen seen(int result, const Stat& st) {
  // `st` must stay a reference. Callers write seen(stat64(p, &st64), st64), where the first
  // argument fills the object named by the second; the body reads it once both arguments are
  // evaluated. A copy could be made before the call had filled it.
  return {result, S_ISCHR(st.st_mode) && major(st.st_rdev) == 81u,
          S_ISREG(st.st_mode) && st.st_size == 5};
}

// The 64-bit forms and the legacy entry points (__xstat and kin, which
// programs built before glibc 2.33 call) answer for the device and hand every
// other path or descriptor to libc: the legacy ones exist there only as compat
// symbols, under versions that differ by architecture, and struct stat64 has
// a layout of its own on some targets.
TEST_F(Vcam, SixtyFourBitAndLegacyStatFormsAnswerForTheDeviceAndPassTheRestOn) {
  const std::string file = dir + "/plain";
  // Five bytes, the size that stat_seen looks for in a file that is not the device.
  std::ofstream(file) << "12345";
  const int dev_fd = open_device();
  ASSERT_GE(dev_fd, 0);
  const int file_fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(file_fd, 0);
  fds.push_back(file_fd);
#if defined(__x86_64__)
  const int ver = 1;  // _STAT_VER_LINUX
#else
  const int ver = 0;  // _STAT_VER of the generic layout (aarch64)
#endif
  using xstat_fn = int (*)(int, const char*, struct stat*);
  using xstat64_fn = int (*)(int, const char*, struct stat64*);
  using fxstat_fn = int (*)(int, int, struct stat*);
  using fxstat64_fn = int (*)(int, int, struct stat64*);
  using fxstatat_fn = int (*)(int, int, const char*, struct stat*, int);
  using fxstatat64_fn = int (*)(int, int, const char*, struct stat64*, int);
  // One pair of buffers serves all the calls below. Since the device is asked about first and the
  // plain file second, a form that returned 0 without filling its buffer would leave zeros or the
  // earlier plain file there, and the device check would fail.
  struct stat st {};
  struct stat64 st64 {};
  const std::vector<std::pair<const char*, std::function<stat_seen(const char*)>>> by_path = {
      {"stat64", [&](const char* p) { return seen(stat64(p, &st64), st64); }},
      {"lstat64", [&](const char* p) { return seen(lstat64(p, &st64), st64); }},
      {"fstatat64", [&](const char* p) { return seen(fstatat64(AT_FDCWD, p, &st64, 0), st64); }},
      {"__xstat",
       [&](const char* p) { return seen(exported<xstat_fn>("__xstat")(ver, p, &st), st); }},
      {"__lxstat",
       [&](const char* p) { return seen(exported<xstat_fn>("__lxstat")(ver, p, &st), st); }},
      {"__xstat64",
       [&](const char* p) { return seen(exported<xstat64_fn>("__xstat64")(ver, p, &st64), st64); }},
      {"__lxstat64",
       [&](const char* p) {
         return seen(exported<xstat64_fn>("__lxstat64")(ver, p, &st64), st64);
       }},
      {"__fxstatat",
       [&](const char* p) {
         return seen(exported<fxstatat_fn>("__fxstatat")(ver, AT_FDCWD, p, &st, 0), st);
       }},
      {"__fxstatat64",
       [&](const char* p) {
         return seen(exported<fxstatat64_fn>("__fxstatat64")(ver, AT_FDCWD, p, &st64, 0), st64);
       }},
  };
  for (const auto& [name, call] : by_path) {
    SCOPED_TRACE(name);
    const stat_seen device = call(path.c_str());
    EXPECT_EQ(device.result, 0);
    EXPECT_TRUE(device.is_device);
    const stat_seen plain = call(file.c_str());
    EXPECT_EQ(plain.result, 0);
    EXPECT_TRUE(plain.is_plain_file_of_5_bytes);
  }
  // The same check by descriptor, where there is no path to recognise: the device must be known by
  // its descriptor, and file_fd must go through to libc.
  const std::vector<std::pair<const char*, std::function<stat_seen(int)>>> by_fd = {
      {"fstat64", [&](int fd) { return seen(fstat64(fd, &st64), st64); }},
      {"fstatat64 AT_EMPTY_PATH",
       [&](int fd) { return seen(fstatat64(fd, "", &st64, AT_EMPTY_PATH), st64); }},
      {"__fxstat", [&](int fd) { return seen(exported<fxstat_fn>("__fxstat")(ver, fd, &st), st); }},
      {"__fxstat64",
       [&](int fd) { return seen(exported<fxstat64_fn>("__fxstat64")(ver, fd, &st64), st64); }},
  };
  for (const auto& [name, call] : by_fd) {
    SCOPED_TRACE(name);
    const stat_seen device = call(dev_fd);
    EXPECT_EQ(device.result, 0);
    EXPECT_TRUE(device.is_device);
    const stat_seen plain = call(file_fd);
    EXPECT_EQ(plain.result, 0);
    EXPECT_TRUE(plain.is_plain_file_of_5_bytes);
  }
}

TEST_F(Vcam, CapabilityWords) {
  struct {
    const char* caps;
    const char* device_caps;  // nullptr: unset
    // With device_caps unset, the device word is the capabilities word without
    // V4L2_CAP_DEVICE_CAPS, which is bit 31: 0x80000001 gives 0x1. With it set, the two words are
    // independent, as in 0x5 and 0x7.
    uint32_t want_caps, want_device_caps;
  } cases[] = {
      // Named words carry EXT_PIX_FORMAT, as the kernel adds it for every
      // driver; only the capabilities word carries DEVICE_CAPS.
      {"capture,readwrite,streaming", nullptr,
       V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT |
           V4L2_CAP_DEVICE_CAPS,
       V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT},
      {"", nullptr, V4L2_CAP_EXT_PIX_FORMAT | V4L2_CAP_DEVICE_CAPS, V4L2_CAP_EXT_PIX_FORMAT},
      {"readwrite", "capture", V4L2_CAP_READWRITE | V4L2_CAP_EXT_PIX_FORMAT | V4L2_CAP_DEVICE_CAPS,
       V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_EXT_PIX_FORMAT},
      {"capture,streaming", nullptr,
       V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT | V4L2_CAP_DEVICE_CAPS,
       V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT},
      // A number is the whole word, as given.
      {"0x5", "7", 0x5, 0x7},
      {"0x80000001", nullptr, 0x80000001, 0x1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    setenv("VCAM_CAPS", c.caps, 1);
    // An unset case has to remove the variable, or it would inherit the value of the case before:
    // "capture" from the third case would leak into the fourth.
    if (c.device_caps)
      setenv("VCAM_DEVICE_CAPS", c.device_caps, 1);
    else
      unsetenv("VCAM_DEVICE_CAPS");
    int fd = open_device();
    ASSERT_GE(fd, 0);
    v4l2_capability cap{};
    ASSERT_EQ(xioctl(fd, VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_EQ(cap.capabilities, c.want_caps);
    EXPECT_EQ(cap.device_caps, c.want_device_caps);
    close_device(fd);
  }
}

// A setting that cannot be parsed makes open fail with EINVAL and print one line; it is not
// ignored or replaced by a default. Values out of range count as bad too and are not clamped, such
// as a quality of 0 or 101.
TEST_F(Vcam, BadSettingFailsTheOpenWithAMessage) {
  struct {
    const char* var;
    const char* value;
  } cases[] = {{"VCAM_CAPS", "capture,zoom"},
               {"VCAM_FORMATS", "H264"},
               {"VCAM_FORMATS", "YUYV,NV21"},
               {"VCAM_SIZE", "640"},
               {"VCAM_FAIL", "VIDIOC_DQBUF:ENOSUCH"},
               {"VCAM_FAIL", "VIDIOC_NOPE:EIO"},
               {"VCAM_FAIL", "read:EIO@0"},
               {"VCAM_FPS", "fast"},
               {"VCAM_SILENCE", "3"},
               {"VCAM_FPS", "-30"},
               {"VCAM_PATTERN", "stripes"},
               {"VCAM_MJPEG_QUALITY", "0"},
               {"VCAM_MJPEG_QUALITY", "101"},
               {"VCAM_MJPEG_DHT", "no"},
               {"VCAM_MJPEG_PAD", "-1"},
               {"VCAM_MJPEG_PAD", "65537"},
               {"VCAM_MJPEG_BAD", "3"},
               {"VCAM_MJPEG_BAD", "0:zero"},
               {"VCAM_MJPEG_BAD", "2:mangled"},
               {"VCAM_MJPEG_BAD", "2:zero,x:truncated"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    setenv(c.var, c.value, 1);
    // Capture starts just before the open and ends in GetCapturedStderr, so the comparison sees
    // what this open printed and nothing else. The two calls must stay paired in each round.
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(open(path.c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, EINVAL);
    // Compares the whole output, so a second message or a missing newline fails as well.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("vcam: bad ") + c.var + " value '" + c.value + "'\n");
    // Without this the bad value would still be set for the next case, whose open would then fail
    // for the wrong variable.
    unsetenv(c.var);
  }
}

// --- format negotiation ------------------------------------------------------------------

TEST_F(Vcam, FormatNegotiation) {
  // The wanted values show the rules. Sizes are clamped, by default to 16x16 up to 3840x2160. YUYV
  // needs an even width, so 641 becomes 640. A format that is not offered gives the first one that
  // is, so MJPG becomes RGBP, or YUYV when VCAM_FORMATS starts with it. A fixed VCAM_SIZE replaces
  // whatever was asked.
  struct {
    std::vector<std::pair<std::string, std::string>> env;
    uint32_t width, height;
    const char* asked;
    // Width and height are clamped separately: 640x48 within 100x100 and 200x150 becomes 200x100.
    uint32_t want_width, want_height;
    const char* want_format;
    // A line is width times bytes per pixel plus VCAM_PAD, and the image is line times height: 640
    // * 2 + 64 = 1344, and 1344 * 480 = 645120. VCAM_ZERO_LAYOUT reports 0 for both.
    uint32_t want_bytesperline, want_sizeimage;
  } cases[] = {
      {{}, 640, 480, "RGBP", 640, 480, "RGBP", 1280, 614400},
      {{}, 640, 480, "YUYV", 640, 480, "YUYV", 1280, 614400},
      {{}, 640, 480, "GREY", 640, 480, "GREY", 640, 307200},
      {{}, 641, 480, "YUYV", 640, 480, "YUYV", 1280, 614400},
      {{}, 640, 480, "MJPG", 640, 480, "RGBP", 1280, 614400},
      {{}, 10, 10, "GREY", 16, 16, "GREY", 16, 256},
      {{}, 5000, 5000, "GREY", 3840, 2160, "GREY", 3840, 3840 * 2160},
      {{{"VCAM_FORMATS", "YUYV,GREY"}}, 640, 480, "RGBP", 640, 480, "YUYV", 1280, 614400},
      {{{"VCAM_SIZE", "320x240"}}, 640, 480, "RGBP", 320, 240, "RGBP", 640, 153600},
      {{{"VCAM_MIN_SIZE", "100x100"}, {"VCAM_MAX_SIZE", "200x150"}},
       640,
       48,
       "RGBP",
       200,
       100,
       "RGBP",
       400,
       40000},
      {{{"VCAM_PAD", "64"}}, 640, 480, "RGBP", 640, 480, "RGBP", 1344, 645120},
      {{{"VCAM_ZERO_LAYOUT", "1"}}, 640, 480, "GREY", 640, 480, "GREY", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.asked) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height) + (c.env.empty() ? "" : " " + c.env[0].first));
    set(c.env);
    int fd = open_device();
    ASSERT_GE(fd, 0);
    // Starts at a value that xioctl does not return, so an `error` that set_format left alone
    // would show.
    int error = -1;
    v4l2_format f = set_format(fd, c.width, c.height, fourcc(c.asked), &error);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(f.fmt.pix.width, c.want_width);
    EXPECT_EQ(f.fmt.pix.height, c.want_height);
    EXPECT_EQ(f.fmt.pix.pixelformat, fourcc(c.want_format));
    EXPECT_EQ(f.fmt.pix.bytesperline, c.want_bytesperline);
    EXPECT_EQ(f.fmt.pix.sizeimage, c.want_sizeimage);
    // set_format asked for V4L2_FIELD_INTERLACED, so this shows that the device writes its own
    // value.
    EXPECT_EQ(f.fmt.pix.field, static_cast<uint32_t>(V4L2_FIELD_NONE));
    v4l2_format g{};
    g.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(xioctl(fd, VIDIOC_G_FMT, &g), 0);
    // G_FMT has to repeat the answer of S_FMT in all fields of the struct, including those not
    // compared by name above.
    EXPECT_EQ(memcmp(&g.fmt.pix, &f.fmt.pix, sizeof g.fmt.pix), 0);
    close_device(fd);
    // The next case opens the device again and must not see these settings.
    for (const auto& kv : c.env) unsetenv(kv.first.c_str());
  }
}

TEST_F(Vcam, TryFormatLeavesTheFormatAndSetFormatIsBusyWithBuffers) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  v4l2_format t{};
  t.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  t.fmt.pix.width = 320;
  t.fmt.pix.height = 240;
  t.fmt.pix.pixelformat = fourcc("GREY");
  // TRY_FMT works out the same kind of answer as S_FMT, here 320 * 240 = 76800 bytes, but G_FMT
  // below must still report the default 640 pixel wide RGBP.
  ASSERT_EQ(xioctl(fd, VIDIOC_TRY_FMT, &t), 0);
  EXPECT_EQ(t.fmt.pix.sizeimage, 320u * 240u);
  v4l2_format g{};
  g.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(xioctl(fd, VIDIOC_G_FMT, &g), 0);
  EXPECT_EQ(g.fmt.pix.width, 640u);
  EXPECT_EQ(g.fmt.pix.pixelformat, fourcc("RGBP"));
  // Buffers are sized for the current format, so from here on the format is locked and S_FMT gets
  // EBUSY.
  ASSERT_EQ(request_buffers(fd, V4L2_MEMORY_MMAP, 2), 0);
  int error = 0;
  set_format(fd, 320, 240, fourcc("GREY"), &error);
  EXPECT_EQ(error, EBUSY);
  // A known request with a buffer type the device lacks is EINVAL, while a request it does not
  // implement at all is ENOTTY.
  g.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  EXPECT_EQ(xioctl(fd, VIDIOC_G_FMT, &g), EINVAL);
  EXPECT_EQ(xioctl(fd, VIDIOC_G_TUNER, &g), ENOTTY);
}

// An interval is reported just for a size that S_FMT would grant unchanged; nothing is rounded
// here. So 641x480 is fine for GREY but EINVAL for YUYV, which needs an even width, and with
// VCAM_SIZE set only that size is accepted.
TEST_F(Vcam, FrameIntervalsOnlyForSizesTheDeviceGrants) {
  struct {
    const char* fixed;  // VCAM_SIZE, or nullptr
    const char* format;
    uint32_t width, height;
    int want;
  } cases[] = {
      {nullptr, "RGBP", 640, 480, 0},        {nullptr, "RGBP", 16, 16, 0},
      {nullptr, "RGBP", 3840, 2160, 0},      {nullptr, "RGBP", 15, 16, EINVAL},
      {nullptr, "RGBP", 16, 15, EINVAL},     {nullptr, "GREY", 3841, 2160, EINVAL},
      {nullptr, "GREY", 641, 480, 0},        {nullptr, "YUYV", 641, 480, EINVAL},
      {nullptr, "MJPG", 640, 480, EINVAL},   {"320x240", "RGBP", 320, 240, 0},
      {"320x240", "RGBP", 640, 480, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height) + (c.fixed ? std::string(" VCAM_SIZE=") + c.fixed : ""));
    // Set or removed in each round, so that a fixed size never carries over into a case that wants
    // none.
    if (c.fixed)
      setenv("VCAM_SIZE", c.fixed, 1);
    else
      unsetenv("VCAM_SIZE");
    int fd = open_device();
    ASSERT_GE(fd, 0);
    v4l2_frmivalenum f{};
    f.pixel_format = fourcc(c.format);
    f.width = c.width;
    f.height = c.height;
    EXPECT_EQ(xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &f), c.want);
    if (c.want == 0) {
      EXPECT_EQ(f.type, static_cast<uint32_t>(V4L2_FRMIVAL_TYPE_DISCRETE));
      EXPECT_EQ(f.discrete.numerator, 1u);
      // 30 frames per second is the rate when VCAM_FPS is unset.
      EXPECT_EQ(f.discrete.denominator, 30u);
    }
    close_device(fd);
  }
}

// The frame interval as drivers report it, in lowest terms (ustreamer takes
// the rate from a numerator of 1), in G_PARM, S_PARM and ENUM_FRAMEINTERVALS.
TEST_F(Vcam, FrameIntervalIsTheRateAsDriversReportIt) {
  struct {
    const char* fps;  // VCAM_FPS, nullptr: unset
    // The interval is the inverse of the rate, in lowest terms: 12.5 frames per second is 2/25 s
    // and 0.5 is 2/1 s. Rates such as 29.97 come back as the exact broadcast fraction 1001/30000
    // and not as 100/2997. "max" has no real interval and reports 1/1000.
    uint32_t numerator, denominator;
  } cases[] = {
      {nullptr, 1, 30},       {"30", 1, 30},          {"25", 1, 25},           {"60", 1, 60},
      {"29.97", 1001, 30000}, {"59.94", 1001, 60000}, {"23.976", 1001, 24000}, {"12.5", 2, 25},
      {"7.5", 2, 15},         {"0.5", 2, 1},          {"max", 1, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps ? c.fps : "default");
    if (c.fps)
      setenv("VCAM_FPS", c.fps, 1);
    else
      unsetenv("VCAM_FPS");
    const int fd = open_device();
    ASSERT_GE(fd, 0);
    for (unsigned long request : {VIDIOC_G_PARM, VIDIOC_S_PARM}) {
      v4l2_streamparm p{};
      p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // Asks for 5 frames per second. S_PARM succeeds but does not take the wish: the reply
      // carries the rate of VCAM_FPS, the same as G_PARM.
      p.parm.capture.timeperframe = v4l2_fract{1, 5};
      ASSERT_EQ(xioctl(fd, request, &p), 0);
      EXPECT_EQ(p.parm.capture.capability, static_cast<uint32_t>(V4L2_CAP_TIMEPERFRAME));
      EXPECT_EQ(p.parm.capture.timeperframe.numerator, c.numerator);
      EXPECT_EQ(p.parm.capture.timeperframe.denominator, c.denominator);
    }
    v4l2_frmivalenum f{};
    f.pixel_format = fourcc("RGBP");
    f.width = 640;
    f.height = 480;
    ASSERT_EQ(xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &f), 0);
    EXPECT_EQ(f.discrete.numerator, c.numerator);
    EXPECT_EQ(f.discrete.denominator, c.denominator);
    close_device(fd);
  }
  setenv("VCAM_FPS", "-30", 1);
  EXPECT_LT(open_device(), 0);
  EXPECT_EQ(errno, EINVAL);
}

// The kernel takes a request as 32 bits: a request passed sign-extended to
// 64 bits, as ustreamer passes them, is the same request, and the trace names it.
TEST_F(Vcam, RequestNumbersCountOnlyTheirLow32Bits) {
  const std::string trace = dir + "/trace.log";
  setenv("VCAM_TRACE", trace.c_str(), 1);
  const int fd = open_device();
  ASSERT_GE(fd, 0);
  // VIDIOC_QUERYCAP is 0x80685600. Its top bit is set, so as an int32_t it is negative, and
  // widening it to long fills the upper half with ones.
  auto wide = [](unsigned long request) {
    return static_cast<unsigned long>(static_cast<long>(static_cast<int32_t>(request)));
  };
  ASSERT_EQ(wide(VIDIOC_QUERYCAP), 0xffffffff80685600ul);
  v4l2_capability cap{};
  EXPECT_EQ(xioctl(fd, wide(VIDIOC_QUERYCAP), &cap), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(cap.driver), "vcam");
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.width = 320;
  f.fmt.pix.height = 240;
  f.fmt.pix.pixelformat = fourcc("YUYV");
  EXPECT_EQ(xioctl(fd, wide(VIDIOC_S_FMT), &f), 0);
  v4l2_format g{};
  g.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  EXPECT_EQ(xioctl(fd, VIDIOC_G_FMT, &g), 0);
  EXPECT_EQ(g.fmt.pix.width, 320u);
  EXPECT_EQ(g.fmt.pix.pixelformat, fourcc("YUYV"));
  // Whatever the upper half holds, as the kernel truncates it.
  EXPECT_EQ(xioctl(fd, 0x1234567800000000ul | VIDIOC_G_FMT, &g), 0);
  // An unknown request must still be told apart after truncation: ENOTTY, and the trace names it
  // without the upper half.
  EXPECT_EQ(xioctl(fd, 0xffffffff00000000ul | VIDIOC_G_TUNER, &g), ENOTTY);
  // A request vcam has no name for is traced by its 32 bits.
  EXPECT_EQ(xioctl(fd, wide(_IOWR('V', 200, int)), &g), ENOTTY);
  std::vector<std::string> lines = lines_of(readFile(trace));
  // One line for the open and one for each of the six requests, so lines[n] is the n-th request.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[1], "VIDIOC_QUERYCAP -> 0");
  EXPECT_EQ(lines[2], "VIDIOC_S_FMT type=1 width=320 height=240 pixelformat=YUYV field=0 -> 0");
  EXPECT_EQ(lines[5], "VIDIOC_G_TUNER -> ENOTTY");
  // The number of _IOWR('V', 200, int): c0 for read and write, 04 for the size of int, 56 for 'V'
  // and c8 for 200.
  EXPECT_EQ(lines[6], "ioctl request=0xc00456c8 -> ENOTTY");
}

// The selection requests see the same cropping as CROPCAP, G_CROP and S_CROP.
TEST_F(Vcam, SelectionIsTheCroppingOfCropcap) {
  // Sets the bounds of the cropping, which are also its default and the rectangle in force after
  // the open.
  setenv("VCAM_CROP", "320x240", 1);
  int fd = open_device();
  ASSERT_GE(fd, 0);
  // Copies the rectangle out even if the request fails, so callers check the returned errno before
  // they use `r`.
  auto selection = [&](uint32_t type, uint32_t target, v4l2_rect& r) {
    v4l2_selection s{};
    s.type = type;
    s.target = target;
    int e = xioctl(fd, VIDIOC_G_SELECTION, &s);
    r = s.r;
    return e;
  };
  const v4l2_rect bounds{0, 0, 320, 240};
  v4l2_rect r{};
  // The selection requests accept the multiplanar capture type as another name for the same queue.
  for (uint32_t type : {V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE}) {
    SCOPED_TRACE(type);
    for (uint32_t target :
         {V4L2_SEL_TGT_CROP, V4L2_SEL_TGT_CROP_DEFAULT, V4L2_SEL_TGT_CROP_BOUNDS}) {
      ASSERT_EQ(selection(type, target, r), 0);
      EXPECT_EQ(memcmp(&r, &bounds, sizeof r), 0) << target;
    }
    // There is no compose rectangle, so that target is refused although the buffer type is right.
    EXPECT_EQ(selection(type, V4L2_SEL_TGT_COMPOSE, r), EINVAL);
  }
  EXPECT_EQ(selection(V4L2_BUF_TYPE_VIDEO_OUTPUT, V4L2_SEL_TGT_CROP, r), EINVAL);

  // The flags limit how the device may adjust a size. LE allows no result larger than asked, so
  // 1000x1000 may shrink to 320x240, but 0x0 cannot grow to the smallest size 1x1 and gets ERANGE.
  // GE allows no smaller result, so the same two requests have the opposite outcome.
  struct {
    v4l2_rect asked;
    uint32_t flags;
    int want;
    // A rectangle that fits in size but sticks out is moved and not cut: 100x100 at 300,200 ends
    // at 400,300, which is 80 and 60 past the 320x240 bounds, so it moves to 220,140.
    v4l2_rect granted;
  } cases[] = {
      {{8, 4, 100, 50}, 0, 0, {8, 4, 100, 50}},
      {{300, 200, 100, 100}, 0, 0, {220, 140, 100, 100}},  // moved inside the bounds
      {{0, 0, 1000, 1000}, V4L2_SEL_FLAG_LE, 0, {0, 0, 320, 240}},
      {{0, 0, 1000, 1000}, V4L2_SEL_FLAG_GE, ERANGE, {}},
      {{0, 0, 0, 0}, V4L2_SEL_FLAG_LE, ERANGE, {}},
      {{0, 0, 0, 0}, V4L2_SEL_FLAG_GE, 0, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.asked.width) + "x" + std::to_string(c.asked.height) + " flags " +
                 std::to_string(c.flags));
    // The cases share one open file, and each starts from the crop that the last one left. The
    // rectangle in force is therefore read first, to compare with after a refusal.
    v4l2_crop before{};
    before.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(xioctl(fd, VIDIOC_G_CROP, &before), 0);
    v4l2_selection s{};
    s.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    s.target = V4L2_SEL_TGT_CROP;
    s.flags = c.flags;
    s.r = c.asked;
    ASSERT_EQ(xioctl(fd, VIDIOC_S_SELECTION, &s), c.want);
    v4l2_crop after{};
    after.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(xioctl(fd, VIDIOC_G_CROP, &after), 0);
    const v4l2_rect& want =
        c.want == 0 ? c.granted : before.c;  // a refused rectangle changes nothing
    EXPECT_EQ(memcmp(&after.c, &want, sizeof want), 0)
        << after.c.left << "," << after.c.top << " " << after.c.width << "x" << after.c.height;
    // On success the request also writes the rectangle it granted back to the caller.
    if (c.want == 0) {
      EXPECT_EQ(memcmp(&s.r, &want, sizeof want), 0);
    }
  }
  v4l2_selection s{};
  s.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  s.target = V4L2_SEL_TGT_CROP_BOUNDS;
  EXPECT_EQ(xioctl(fd, VIDIOC_S_SELECTION, &s), EINVAL);  // only the crop rectangle can be set
}

// --- open files: priority and the owner of the buffers
// --------------------------------------------

TEST_F(Vcam, PriorityIsTheHighestOfTheOpenFiles) {
  // Two separate opens make two files, each with a priority of its own; G_PRIORITY reports the
  // highest of them whichever file asks.
  int first = open_device();
  int second = open_device();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  uint32_t p = 0;
  ASSERT_EQ(xioctl(second, VIDIOC_G_PRIORITY, &p), 0);
  EXPECT_EQ(p, static_cast<uint32_t>(V4L2_PRIORITY_DEFAULT));
  // These are the values just outside the usable range: UNSET is 0, and 4 is one above
  // V4L2_PRIORITY_RECORD.
  for (uint32_t bad : {static_cast<uint32_t>(V4L2_PRIORITY_UNSET), 4u})
    EXPECT_EQ(xioctl(first, VIDIOC_S_PRIORITY, &bad), EINVAL);
  p = V4L2_PRIORITY_RECORD;
  ASSERT_EQ(xioctl(first, VIDIOC_S_PRIORITY, &p), 0);
  p = 0;
  ASSERT_EQ(xioctl(second, VIDIOC_G_PRIORITY, &p), 0);
  EXPECT_EQ(p, static_cast<uint32_t>(V4L2_PRIORITY_RECORD));
  // The lower file may look, but not change the device or its own priority.
  int error = 0;
  set_format(second, 320, 240, fourcc("GREY"), &error);
  EXPECT_EQ(error, EBUSY);
  EXPECT_EQ(request_buffers(second, V4L2_MEMORY_MMAP, 2), EBUSY);
  // INTERACTIVE has the same value as DEFAULT, so this would change nothing, and it is refused all
  // the same: the check is on who asks and not on what is asked.
  p = V4L2_PRIORITY_INTERACTIVE;
  EXPECT_EQ(xioctl(second, VIDIOC_S_PRIORITY, &p), EBUSY);
  v4l2_format g{};
  g.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  EXPECT_EQ(xioctl(second, VIDIOC_G_FMT, &g), 0);
  // The file that holds the highest priority is not held back by it.
  set_format(first, 320, 240, fourcc("GREY"), &error);
  EXPECT_EQ(error, 0);
  // The record priority goes with its file.
  close_device(first);
  // With the first file gone, the second's own default is the highest again, and its S_FMT works.
  ASSERT_EQ(xioctl(second, VIDIOC_G_PRIORITY, &p), 0);
  EXPECT_EQ(p, static_cast<uint32_t>(V4L2_PRIORITY_DEFAULT));
  set_format(second, 320, 240, fourcc("GREY"), &error);
  EXPECT_EQ(error, 0);
}

// The file that requested the buffers (or started read()) owns them, as a
// driver's queue does: another file gets EBUSY until the owner frees them,
// with REQBUFS 0 or by closing its last descriptor. A dup'ed descriptor is
// the same file.
TEST_F(Vcam, TheFileThatRequestedTheBuffersOwnsThem) {
  setenv("VCAM_FPS", "max", 1);
  int owner = open_device();
  int other = open_device();
  ASSERT_GE(owner, 0);
  ASSERT_GE(other, 0);
  // From here `owner` holds the queue, and requests from `other` that would change or use it get
  // EBUSY.
  ASSERT_EQ(request_buffers(owner, V4L2_MEMORY_MMAP, 2), 0);
  EXPECT_EQ(request_buffers(other, V4L2_MEMORY_MMAP, 1), EBUSY);
  // A count of 0 frees buffers, and freeing is reserved for the owner too.
  EXPECT_EQ(request_buffers(other, V4L2_MEMORY_MMAP, 0), EBUSY);
  v4l2_buffer b{};
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_MMAP;
  EXPECT_EQ(xioctl(other, VIDIOC_QUERYBUF, &b), 0);  // looking is allowed
  EXPECT_EQ(xioctl(other, VIDIOC_QBUF, &b), EBUSY);
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  EXPECT_EQ(xioctl(other, VIDIOC_STREAMON, &type), EBUSY);
  // dequeue clears `b` and sets type and memory again, even when the request fails, so below just
  // the index has to be set.
  EXPECT_EQ(dequeue(other, V4L2_MEMORY_MMAP, b), EBUSY);
  char byte;
  errno = 0;
  EXPECT_EQ(read(other, &byte, 1), -1);
  EXPECT_EQ(errno, EBUSY);
  // dup gives a second descriptor for the same open file, so `copy` counts as the owner and may
  // queue and stream.
  int copy = dup(owner);
  ASSERT_GE(copy, 0);
  fds.push_back(copy);
  b.index = 0;
  EXPECT_EQ(xioctl(copy, VIDIOC_QBUF, &b), 0);
  EXPECT_EQ(xioctl(copy, VIDIOC_STREAMON, &type), 0);

  // REQBUFS 0 from the owner frees the buffers and the ownership.
  EXPECT_EQ(xioctl(owner, VIDIOC_STREAMOFF, &type), 0);
  ASSERT_EQ(request_buffers(owner, V4L2_MEMORY_MMAP, 0), 0);
  // Ownership does not depend on the kind of memory: `other` takes USERPTR buffers, and that locks
  // out an MMAP request from the old owner.
  ASSERT_EQ(request_buffers(other, V4L2_MEMORY_USERPTR, 2), 0);
  EXPECT_EQ(request_buffers(owner, V4L2_MEMORY_MMAP, 2), EBUSY);
  // Closing the owner's last descriptor frees them too.
  close_device(other);
  ASSERT_EQ(request_buffers(owner, V4L2_MEMORY_MMAP, 2), 0);
  int reader = open_device();
  ASSERT_GE(reader, 0);
  // The file stays open through `copy`, so the buffers are not freed yet; that happens with
  // close_device(copy).
  close_device(owner);
  EXPECT_EQ(request_buffers(reader, V4L2_MEMORY_MMAP, 2), EBUSY);  // its copy still holds the file
  close_device(copy);
  ASSERT_EQ(request_buffers(reader, V4L2_MEMORY_MMAP, 2), 0);
  ASSERT_EQ(request_buffers(reader, V4L2_MEMORY_MMAP, 0), 0);
  // read() makes its file the owner as well.
  std::vector<uint8_t> frame(640 * 480 * 2);
  // The reader has not called read yet, so the wait alone must bring a first frame. The descriptor
  // is non-blocking, and the read below must find that frame ready.
  ASSERT_EQ(wait_readable(reader, 1000), 1);
  ASSERT_GT(read(reader, frame.data(), frame.size()), 0);
  int late = open_device();
  ASSERT_GE(late, 0);
  errno = 0;
  EXPECT_EQ(read(late, frame.data(), frame.size()), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(request_buffers(late, V4L2_MEMORY_MMAP, 2), EBUSY);
  close_device(reader);
  // Closing the reader ended its claim through read(), just as it does for requested buffers.
  EXPECT_EQ(request_buffers(late, V4L2_MEMORY_MMAP, 2), 0);
}

// --- buffers ---------------------------------------------------------------------------------

TEST_F(Vcam, GrantedBufferCounts) {
  // The device grants up to 32 buffers as asked. VCAM_MMAP_COUNT and VCAM_USERPTR_COUNT replace
  // the count for their kind of memory, and the result may be above or below what was asked, or 0.
  struct {
    const char* var;
    const char* value;
    uint32_t memory, asked, want;
  } cases[] = {
      {nullptr, nullptr, V4L2_MEMORY_MMAP, 2, 2},
      {nullptr, nullptr, V4L2_MEMORY_USERPTR, 4, 4},
      {nullptr, nullptr, V4L2_MEMORY_MMAP, 100, 32},
      {"VCAM_MMAP_COUNT", "3", V4L2_MEMORY_MMAP, 2, 3},
      {"VCAM_MMAP_COUNT", "1", V4L2_MEMORY_MMAP, 2, 1},
      {"VCAM_MMAP_COUNT", "0", V4L2_MEMORY_MMAP, 2, 0},
      {"VCAM_USERPTR_COUNT", "2", V4L2_MEMORY_USERPTR, 4, 2},
      {"VCAM_USERPTR_COUNT", "6", V4L2_MEMORY_USERPTR, 4, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var ? c.var : "default") + " asked " + std::to_string(c.asked));
    if (c.var) setenv(c.var, c.value, 1);
    int fd = open_device();
    ASSERT_GE(fd, 0);
    // No case wants 99, so a count that was not written back would show.
    uint32_t granted = 99;
    ASSERT_EQ(request_buffers(fd, c.memory, c.asked, &granted), 0);
    EXPECT_EQ(granted, c.want);
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = c.memory;
    // Valid indexes run from 0 to want - 1, so this is the first bad one, and with no buffers
    // granted even index 0 is refused.
    b.index = c.want;
    EXPECT_EQ(xioctl(fd, VIDIOC_QUERYBUF, &b), EINVAL);  // one past the table
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Streaming can start before a buffer is queued, but not when none was granted.
    EXPECT_EQ(xioctl(fd, VIDIOC_STREAMON, &type), c.want == 0 ? EINVAL : 0);
    close_device(fd);
    if (c.var) unsetenv(c.var);
  }
}

// --- capture in this process -------------------------------------------------------------------

TEST_F(Vcam, MmapFramesArriveInQueueOrderWithThePattern) {
  set({{"VCAM_FPS", "max"}, {"VCAM_PAD", "6"}});
  int fd = open_device();
  ASSERT_GE(fd, 0);
  // 320 YUYV pixels take 640 bytes, and VCAM_PAD adds 6, hence the 646 bytes per line given to
  // pattern_mismatch.
  v4l2_format f = set_format(fd, 320, 240, fourcc("YUYV"));
  std::vector<mapped> maps = start_mmap(fd, 2);
  ASSERT_EQ(maps.size(), 2u);
  for (uint32_t n = 0; n < 4; ++n) {
    ASSERT_EQ(wait_readable(fd, 1000), 1);
    v4l2_buffer b;
    ASSERT_EQ(dequeue(fd, V4L2_MEMORY_MMAP, b), 0);
    // Each buffer goes back to the end of the queue after its frame, so two buffers take turns: 0,
    // 1, 0, 1. Frames are numbered from 0 without gaps.
    EXPECT_EQ(b.index, n % 2);
    EXPECT_EQ(b.sequence, n);
    EXPECT_EQ(b.bytesused, f.fmt.pix.sizeimage);
    EXPECT_EQ(b.field, static_cast<uint32_t>(V4L2_FIELD_NONE));
    EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_MAPPED);
    // Compared before the buffer is queued again, because after QBUF the device may write the next
    // frame into it.
    EXPECT_EQ(pattern_mismatch(maps[b.index].address, fourcc("YUYV"), 320, 240, 646, n), "");
    ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
  }
  // The mappings belong to the test; TearDown closes descriptors but unmaps nothing.
  for (const mapped& m : maps) EXPECT_EQ(munmap(m.address, m.length), 0);
}

TEST_F(Vcam, UserptrFramesRespectTheQueuedLength) {
  setenv("VCAM_FPS", "max", 1);
  int fd = open_device();
  ASSERT_GE(fd, 0);
  v4l2_format f = set_format(fd, 640, 480, fourcc("GREY"));
  ASSERT_EQ(request_buffers(fd, V4L2_MEMORY_USERPTR, 2), 0);
  const uint32_t size = f.fmt.pix.sizeimage;
  // Each buffer has 16 bytes more than a frame, and all of it is filled with 0xaa, so a write past
  // the queued length can be seen.
  std::vector<std::vector<uint8_t>> memory(2, std::vector<uint8_t>(size + 16, 0xaa));
  v4l2_buffer b{};
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_USERPTR;
  b.m.userptr = reinterpret_cast<unsigned long>(memory[0].data());
  // One byte short of a frame. The refused QBUF must not mark buffer 0 as queued, since the loop
  // below queues it.
  b.length = size - 1;
  EXPECT_EQ(xioctl(fd, VIDIOC_QBUF, &b), EINVAL);  // too short for a frame
  for (uint32_t i = 0; i < 2; ++i) {
    b.index = i;
    b.m.userptr = reinterpret_cast<unsigned long>(memory[i].data());
    b.length = size;
    ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
  }
  // `b` still describes buffer 1, which the loop has just queued.
  EXPECT_EQ(xioctl(fd, VIDIOC_QBUF, &b), EINVAL);  // already queued
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(xioctl(fd, VIDIOC_STREAMON, &type), 0);
  for (uint32_t n = 0; n < 3; ++n) {
    ASSERT_EQ(wait_readable(fd, 1000), 1);
    ASSERT_EQ(dequeue(fd, V4L2_MEMORY_USERPTR, b), 0);
    // An ASSERT, because the index is used on `memory` in the next lines.
    ASSERT_LT(b.index, 2u);
    // The address and the full length come back from the dequeue, so the same `b` can be queued
    // again as it is.
    EXPECT_EQ(b.m.userptr, reinterpret_cast<unsigned long>(memory[b.index].data()));
    EXPECT_EQ(b.length, size);
    EXPECT_EQ(pattern_mismatch(memory[b.index].data(), fourcc("GREY"), 640, 480, 640, n), "");
    EXPECT_EQ(memory[b.index][size], 0xaa);  // nothing past the frame
    ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
  }
  ASSERT_EQ(xioctl(fd, VIDIOC_STREAMOFF, &type), 0);
  // STREAMOFF ends the stream, so a dequeue is now EINVAL and not EAGAIN: no frame is on its way.
  EXPECT_EQ(dequeue(fd, V4L2_MEMORY_USERPTR, b), EINVAL);
}

TEST_F(Vcam, UserptrQueueRefusesMemoryThatIsNotMapped) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  v4l2_format f = set_format(fd, 640, 480, fourcc("GREY"));
  ASSERT_EQ(request_buffers(fd, V4L2_MEMORY_USERPTR, 1), 0);
  const size_t size = f.fmt.pix.sizeimage;
  // Mapping a region and unmapping it again gives a well-formed address with nothing behind it.
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  ASSERT_EQ(munmap(m, size), 0);
  v4l2_buffer b{};
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_USERPTR;
  b.m.userptr = reinterpret_cast<unsigned long>(m);
  b.length = static_cast<uint32_t>(size);
  // The memory is checked when it is queued, so the caller gets an errno here and not a crash when
  // a frame is written later.
  EXPECT_EQ(xioctl(fd, VIDIOC_QBUF, &b), EFAULT);
  std::vector<uint8_t> memory(size);
  // The same buffer index works with real memory, so the refusal left the buffer unqueued.
  b.m.userptr = reinterpret_cast<unsigned long>(memory.data());
  EXPECT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
}

TEST_F(Vcam, ReadIsNotReadyBeforeTheFirstFrameAndThenDeliversOne) {
  set({{"VCAM_FPS", "2"}, {"VCAM_FORMATS", "RGBP"}});
  int fd = open_device();
  ASSERT_GE(fd, 0);
  // 64 pixels of two bytes make lines of 128 bytes, and 32 lines make a frame of 4096.
  v4l2_format f = set_format(fd, 64, 32, fourcc("RGBP"));
  // Room for two frames, filled with 0x55, to show that one read delivers one frame and leaves the
  // rest alone.
  std::vector<uint8_t> frame(f.fmt.pix.sizeimage * 2, 0x55);
  // The first frame is due half a second after the stream starts.
  errno = 0;
  // This read starts the stream as well as reporting that nothing is ready; the wait below depends
  // on that.
  EXPECT_EQ(read(fd, frame.data(), frame.size()), -1);
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_EQ(wait_readable(fd, 5000), 1);
  ASSERT_EQ(read(fd, frame.data(), frame.size()), static_cast<ssize_t>(f.fmt.pix.sizeimage));
  EXPECT_EQ(pattern_mismatch(frame.data(), fourcc("RGBP"), 64, 32, 128, 0), "");
  EXPECT_EQ(frame[f.fmt.pix.sizeimage], 0x55);
  // Reading claims the queue even against the same file: buffers cannot be requested while the
  // device is in use through read().
  EXPECT_EQ(request_buffers(fd, V4L2_MEMORY_MMAP, 2), EBUSY);
}

TEST_F(Vcam, BlockingDequeueWaitsForTheFrame) {
  setenv("VCAM_FPS", "20", 1);
  // Opened without O_NONBLOCK, so the dequeues below wait for frames that come 50 ms apart; there
  // is no select in this test.
  int fd = open_device(O_RDWR);
  ASSERT_GE(fd, 0);
  start_mmap(fd, 2);
  v4l2_buffer b;
  EXPECT_EQ(dequeue(fd, V4L2_MEMORY_MMAP, b), 0);
  // The first buffer is not queued again, so the second of the two supplies this frame.
  EXPECT_EQ(dequeue(fd, V4L2_MEMORY_MMAP, b), 0);
  EXPECT_EQ(b.sequence, 1u);
}

// With every buffer out, a blocking dequeue waits, as a driver's does, until
// another thread queues a buffer (which then brings the next frame) or stops
// the stream (EINVAL); the device stays usable by other threads meanwhile.
TEST_F(Vcam, BlockingDequeueWithNothingQueuedWaitsForAnotherThread) {
  struct {
    const char* name;
    unsigned long request;
    int want;
  } cases[] = {{"QBUF", VIDIOC_QBUF, 0}, {"STREAMOFF", VIDIOC_STREAMOFF, EINVAL}};
  setenv("VCAM_FPS", "max", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = open_device(O_RDWR);
    ASSERT_GE(fd, 0);
    start_mmap(fd, 1);
    v4l2_buffer out;
    // Takes out the sole buffer, so the queue is empty from here on.
    ASSERT_EQ(dequeue(fd, V4L2_MEMORY_MMAP, out), 0);
    // Atomic because both threads use it while the waiter runs. `result` and `got` are plain,
    // since this thread reads them after the join.
    std::atomic<bool> done{false};
    int result = -1;
    v4l2_buffer got{};
    // Between here and the join the checks must be EXPECT. An ASSERT would return from the test
    // and destroy a thread that can still be joined, which ends the whole process.
    std::thread waiter([&] {
      result = dequeue(fd, V4L2_MEMORY_MMAP, got);
      done = true;
    });
    // Nothing is queued, so the dequeue cannot end by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Still waiting after 200 ms, although at this rate a frame would long have come if a buffer
    // had been queued.
    EXPECT_FALSE(done);
    v4l2_format g{};
    g.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(xioctl(fd, VIDIOC_G_FMT, &g), 0);  // not blocked by the waiting dequeue
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // QBUF needs the buffer that was dequeued above, and STREAMOFF needs the buffer type. The cast
    // gives both arms of the conditional the type void*.
    EXPECT_EQ(xioctl(fd, c.request, c.request == VIDIOC_QBUF ? static_cast<void*>(&out) : &type),
              0);
    // Gives the waiter up to 1000 rounds of 10 ms, about ten seconds, and goes on as soon as it is
    // done.
    for (int i = 0; i < 1000 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) xioctl(fd, VIDIOC_STREAMOFF, &type);  // frees the thread, so that the test ends
    waiter.join();
    EXPECT_EQ(result, c.want);
    if (c.want == 0) {
      // The frame that the queued buffer brought is the second of the stream; waiting skipped no
      // number.
      EXPECT_EQ(got.sequence, 1u);
    }
    close_device(fd);
  }
}

TEST_F(Vcam, PollAndEpollReportReadableButNeverWritable) {
  setenv("VCAM_FPS", "4", 1);
  int fd = open_device();
  ASSERT_GE(fd, 0);
  start_mmap(fd, 2);
  pollfd p{fd, POLLIN | POLLOUT, 0};
  // A timeout of 0 just looks: at 4 frames per second nothing is ready yet, and the POLLOUT that
  // was asked for must not end the poll either.
  EXPECT_EQ(poll(&p, 1, 0), 0);  // the first frame is 250 ms away
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  // Compared as a whole, so an extra POLLOUT or POLLERR would fail.
  EXPECT_EQ(p.revents, POLLIN);
  fd_set w;
  FD_ZERO(&w);
  FD_SET(fd, &w);
  timeval tv{0, 0};
  EXPECT_EQ(select(fd + 1, nullptr, &w, nullptr, &tv), 0);

  v4l2_buffer b;
  // Takes the frame that poll reported. If it stayed there, epoll would report the device at once
  // and the check for 0 below would fail.
  ASSERT_EQ(dequeue(fd, V4L2_MEMORY_MMAP, b), 0);
  // Queued again before the epoll part, so that a buffer is there for the next frame.
  ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(ep, 0);
  fds.push_back(ep);
  epoll_event want{};
  want.events = EPOLLIN | EPOLLOUT;
  want.data.fd = fd;
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &want), 0);
  epoll_event got{};
  EXPECT_EQ(epoll_wait(ep, &got, 1, 0), 0);  // the next frame is 250 ms away
  ASSERT_EQ(epoll_wait(ep, &got, 1, 5000), 1);
  // As with poll, EPOLLOUT was asked for and must not be reported.
  EXPECT_EQ(got.events, static_cast<uint32_t>(EPOLLIN));
  EXPECT_EQ(got.data.fd, fd);
}

TEST_F(Vcam, DuplicatedDescriptorIsTheDevice) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  int copy = dup(fd);
  ASSERT_GE(copy, 0);
  fds.push_back(copy);
  // Closing the first descriptor must not end the device while its copy is open.
  close_device(fd);
  v4l2_capability cap{};
  EXPECT_EQ(xioctl(copy, VIDIOC_QUERYCAP, &cap), 0);
}

// --- faults ----------------------------------------------------------------------------------

// The start-up and capture requests camcast makes, stopping at the first failure:
// "NAME#N ERRNO", or "ok".
std::string capture_scenario(const std::string& path, int frames) {
  // Counts the calls by name, so a failure can say which one it was, in the same numbering that
  // VCAM_FAIL uses after the @.
  std::map<std::string, int> count;
  auto failed = [&](const char* name) {
    // Taken first, before the string work below can change errno.
    int e = errno;
    return std::string(name) + "#" + std::to_string(count[name]) + " " + strerrorname_np(e);
  };
  auto call = [&](const char* name, int result) {
    // Counted before the result is judged, so the first call is #1 even if it fails.
    ++count[name];
    return result >= 0;
  };
  int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
  if (!call("open", fd)) return failed("open");
  // Closes the descriptor on each return below, so every scenario ends with its file closed and
  // the next can request buffers.
  struct closer {
    int fd;
    ~closer() { close(fd); }
  } closing{fd};
  v4l2_capability cap{};
  if (!call("QUERYCAP", ioctl(fd, VIDIOC_QUERYCAP, &cap))) return failed("QUERYCAP");
  v4l2_cropcap cc{};
  cc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (!call("CROPCAP", ioctl(fd, VIDIOC_CROPCAP, &cc))) return failed("CROPCAP");
  v4l2_crop crop{};
  crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Sets the cropping to the default rectangle that CROPCAP has just reported.
  crop.c = cc.defrect;
  if (!call("S_CROP", ioctl(fd, VIDIOC_S_CROP, &crop))) return failed("S_CROP");
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.width = 64;
  f.fmt.pix.height = 48;
  f.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB565;
  if (!call("S_FMT", ioctl(fd, VIDIOC_S_FMT, &f))) return failed("S_FMT");
  v4l2_requestbuffers r{};
  r.count = 2;
  r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  r.memory = V4L2_MEMORY_MMAP;
  if (!call("REQBUFS", ioctl(fd, VIDIOC_REQBUFS, &r))) return failed("REQBUFS");
  // Uses the granted count in r.count, which the driver may have changed from the 2 asked for.
  for (uint32_t i = 0; i < r.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (!call("QUERYBUF", ioctl(fd, VIDIOC_QUERYBUF, &b))) return failed("QUERYBUF");
    void* m = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
    if (!call("mmap", m == MAP_FAILED ? -1 : 0)) return failed("mmap");
  }
  // These are QBUF #1 and #2 when two buffers are granted, so QBUF #3 is the one that follows the
  // first frame.
  for (uint32_t i = 0; i < r.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (!call("QBUF", ioctl(fd, VIDIOC_QBUF, &b))) return failed("QBUF");
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (!call("STREAMON", ioctl(fd, VIDIOC_STREAMON, &type))) return failed("STREAMON");
  for (int n = 0; n < frames; ++n) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{1, 0};
    // A timeout returns 0 and counts as success here; the non-blocking DQBUF that follows then
    // reports EAGAIN.
    if (!call("select", select(fd + 1, &set, nullptr, nullptr, &tv))) return failed("select");
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (!call("DQBUF", ioctl(fd, VIDIOC_DQBUF, &b))) return failed("DQBUF");
    if (!call("QBUF", ioctl(fd, VIDIOC_QBUF, &b))) return failed("QBUF");
  }
  return "ok";
}

TEST_F(Vcam, InjectedFailures) {
  // A rule is CALL:ERRNO, with the errno as a name or a number (9 is EBADF). @N picks the N-th
  // call, @N+ that call and those after it, and no suffix applies from the first call. Rules are
  // separated by commas and stand side by side: in the last case CROPCAP fails long before a ninth
  // DQBUF.
  struct {
    const char* fail;
    const char* want;
  } cases[] = {
      {"", "ok"},
      {"open:EACCES", "open#1 EACCES"},
      {"VIDIOC_QUERYCAP:EINVAL", "QUERYCAP#1 EINVAL"},
      {"VIDIOC_QUERYCAP:ENOTTY", "QUERYCAP#1 ENOTTY"},
      {"VIDIOC_CROPCAP:ENODATA", "CROPCAP#1 ENODATA"},
      {"VIDIOC_S_CROP:EINVAL", "S_CROP#1 EINVAL"},
      {"VIDIOC_S_FMT:EBUSY", "S_FMT#1 EBUSY"},
      {"VIDIOC_REQBUFS:EINVAL", "REQBUFS#1 EINVAL"},
      {"VIDIOC_QUERYBUF:EIO@2", "QUERYBUF#2 EIO"},
      {"mmap:ENOMEM", "mmap#1 ENOMEM"},
      {"VIDIOC_QBUF:EIO@3", "QBUF#3 EIO"},
      {"VIDIOC_STREAMON:EIO", "STREAMON#1 EIO"},
      {"select:EINTR@2", "select#2 EINTR"},
      {"select:9@1", "select#1 EBADF"},
      {"VIDIOC_DQBUF:EIO@3", "DQBUF#3 EIO"},
      {"VIDIOC_DQBUF:EAGAIN@2+", "DQBUF#2 EAGAIN"},
      {"VIDIOC_DQBUF:EIO@9,VIDIOC_CROPCAP:ENODATA", "CROPCAP#1 ENODATA"},
  };
  setenv("VCAM_FPS", "max", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    setenv("VCAM_FAIL", c.fail, 1);
    // Four frames take the capture past the highest call numbers that are wanted here, such as
    // DQBUF #3.
    EXPECT_EQ(capture_scenario(path, 4), c.want);
  }
}

TEST_F(Vcam, FailureFromTheNthCallOnAndAtEveryCall) {
  set({{"VCAM_FPS", "max"}, {"VCAM_FAIL", "VIDIOC_DQBUF:EIO@2+,VIDIOC_G_FMT:EPERM"}});
  int fd = open_device();
  ASSERT_GE(fd, 0);
  // Four buffers are queued, so the EIO below cannot come from running out of them. At the "max"
  // rate the first frame is there without a wait.
  start_mmap(fd, 4);
  v4l2_buffer b;
  EXPECT_EQ(dequeue(fd, V4L2_MEMORY_MMAP, b), 0);
  EXPECT_EQ(dequeue(fd, V4L2_MEMORY_MMAP, b), EIO);
  // The + keeps the failure going after the second call, and G_FMT below, without @, fails from
  // its first call on.
  EXPECT_EQ(dequeue(fd, V4L2_MEMORY_MMAP, b), EIO);
  v4l2_format g{};
  g.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  EXPECT_EQ(xioctl(fd, VIDIOC_G_FMT, &g), EPERM);
  EXPECT_EQ(xioctl(fd, VIDIOC_G_FMT, &g), EPERM);
}

TEST_F(Vcam, SpuriousWakeUpThenEagain) {
  set({{"VCAM_FPS", "0.5"}, {"VCAM_SPURIOUS", "1"}});
  int fd = open_device();
  ASSERT_GE(fd, 0);
  start_mmap(fd, 2);
  // Reports the device as readable with no frame behind it.
  ASSERT_EQ(wait_readable(fd, 1000), 1);  // no frame is due for two seconds
  v4l2_buffer b;
  // The dequeue finds nothing, which a caller must take as a reason to wait again and not as an
  // error of the device.
  EXPECT_EQ(dequeue(fd, V4L2_MEMORY_MMAP, b), EAGAIN);
  // One false report was set, so this wait is honest again and times out.
  EXPECT_EQ(wait_readable(fd, 20), 0);
}

TEST_F(Vcam, SilenceAfterTheNthFrame) {
  set({{"VCAM_FPS", "max"}, {"VCAM_SILENCE", "2:60000"}});
  int fd = open_device();
  ASSERT_GE(fd, 0);
  // Three buffers for the two frames that come before the silence: one is still queued, so the
  // missing third frame is not for lack of a buffer.
  start_mmap(fd, 3);
  v4l2_buffer b;
  EXPECT_EQ(dequeue(fd, V4L2_MEMORY_MMAP, b), 0);
  EXPECT_EQ(dequeue(fd, V4L2_MEMORY_MMAP, b), 0);
  // The setting reads "frames:milliseconds": after 2 frames nothing comes for 60 seconds, far
  // longer than this wait.
  EXPECT_EQ(wait_readable(fd, 100), 0);
  EXPECT_EQ(dequeue(fd, V4L2_MEMORY_MMAP, b), EAGAIN);
}

TEST_F(Vcam, SilenceFromTheStartEnds) {
  set({{"VCAM_FPS", "max"}, {"VCAM_SILENCE", "0:1000"}});
  int fd = open_device();
  ASSERT_GE(fd, 0);
  start_mmap(fd, 2);
  v4l2_buffer b;
  // "0:1000" starts the silence before the first frame and ends it after a second, so the first
  // look finds nothing even at the "max" rate.
  EXPECT_EQ(dequeue(fd, V4L2_MEMORY_MMAP, b), EAGAIN);
  // The limit is well above the second of silence, so a slow machine does not fail the test.
  ASSERT_EQ(wait_readable(fd, 10000), 1);
  EXPECT_EQ(dequeue(fd, V4L2_MEMORY_MMAP, b), 0);
}

TEST_F(Vcam, BadIndexAndBadUserptr) {
  set({{"VCAM_FPS", "max"}, {"VCAM_BAD_INDEX", "2"}});
  int fd = open_device();
  ASSERT_GE(fd, 0);
  start_mmap(fd, 3);
  v4l2_buffer b;
  // The setting names the second dequeue, so the first must still be right.
  ASSERT_EQ(dequeue(fd, V4L2_MEMORY_MMAP, b), 0);
  EXPECT_EQ(b.index, 0u);
  ASSERT_EQ(dequeue(fd, V4L2_MEMORY_MMAP, b), 0);
  // One past the valid indexes 0 to 2, which a caller has to catch before it looks the buffer up
  // in its table.
  EXPECT_EQ(b.index, 3u);  // the granted count
  close_device(fd);

  set({{"VCAM_BAD_USERPTR", "1"}});
  // The second half opens the device again and must see the bad USERPTR setting alone.
  unsetenv("VCAM_BAD_INDEX");
  fd = open_device();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(request_buffers(fd, V4L2_MEMORY_USERPTR, 1), 0);
  // 614400 bytes is one frame of the default format: 640 * 480 pixels of two bytes.
  std::vector<uint8_t> memory(614400);
  b = v4l2_buffer{};
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_USERPTR;
  b.m.userptr = reinterpret_cast<unsigned long>(memory.data());
  b.length = 614400;
  ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(xioctl(fd, VIDIOC_STREAMON, &type), 0);
  ASSERT_EQ(dequeue(fd, V4L2_MEMORY_USERPTR, b), 0);
  EXPECT_EQ(b.m.userptr, reinterpret_cast<unsigned long>(memory.data()));
  // The pointer is right but the length is one byte short, so a caller that matches just the
  // address would miss it.
  EXPECT_EQ(b.length, 614399u);
}

// --- the trace ----------------------------------------------------------------------------------

TEST_F(Vcam, TraceListsEveryRequestInOrder) {
  std::string trace = dir + "/trace.log";
  set({{"VCAM_FPS", "max"}, {"VCAM_TRACE", trace}, {"VCAM_FAIL", "VIDIOC_CROPCAP:ENODATA"}});
  int fd = open_device();
  ASSERT_GE(fd, 0);
  v4l2_capability cap{};
  // Results are not checked here or below, because the trace holds each of them, including the
  // ENODATA set for CROPCAP.
  xioctl(fd, VIDIOC_QUERYCAP, &cap);
  v4l2_cropcap cc{};
  cc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  xioctl(fd, VIDIOC_CROPCAP, &cc);
  // A pixel format of 0 has no four letters, so the trace shows it in hex. The line also shows the
  // request as asked: field=4 is V4L2_FIELD_INTERLACED, although the device grants another field.
  set_format(fd, 640, 480, 0);
  // One buffer, so QUERYBUF, mmap and QBUF appear once each in the list below.
  std::vector<mapped> maps = start_mmap(fd, 1);
  ASSERT_EQ(wait_readable(fd, 1000), 1);
  v4l2_buffer b;
  dequeue(fd, V4L2_MEMORY_MMAP, b);
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  xioctl(fd, VIDIOC_STREAMOFF, &type);
  // Unmapped before the close, in the order in which the wanted list has them.
  munmap(maps[0].address, maps[0].length);
  close_device(fd);
  std::vector<std::string> want = {
      "open flags=O_RDWR|O_NONBLOCK -> 0",
      "VIDIOC_QUERYCAP -> 0",
      "VIDIOC_CROPCAP type=1 -> ENODATA",
      "VIDIOC_S_FMT type=1 width=640 height=480 pixelformat=0x00000000 field=4 -> 0",
      "VIDIOC_REQBUFS type=1 memory=1 count=1 -> 0",
      "VIDIOC_QUERYBUF type=1 memory=1 index=0 -> 0",
      "mmap length=614400 offset=0 -> 0",
      "VIDIOC_QBUF type=1 memory=1 index=0 -> 0",
      "VIDIOC_STREAMON type=1 -> 0",
      "select timeout_ms=1000 -> 1",
      "VIDIOC_DQBUF type=1 memory=1 -> 0",
      "VIDIOC_STREAMOFF type=1 -> 0",
      "munmap length=614400 offset=0 -> 0",
      "close -> 0",
  };
  // Compares the whole list, so a line too many, too few or out of order fails.
  EXPECT_EQ(lines_of(readFile(trace)), want);
}

// A request without its argument fails with EFAULT, as the kernel's copy of
// the argument does, and is traced without key fields.
TEST_F(Vcam, RequestWithoutItsArgumentIsEfault) {
  std::string trace = dir + "/trace.log";
  setenv("VCAM_TRACE", trace.c_str(), 1);
  int fd = open_device();
  ASSERT_GE(fd, 0);
  const unsigned long requests[] = {VIDIOC_QUERYCAP,    VIDIOC_CROPCAP,   VIDIOC_S_FMT,
                                    VIDIOC_REQBUFS,     VIDIOC_DQBUF,     VIDIOC_STREAMON,
                                    VIDIOC_S_SELECTION, VIDIOC_S_PRIORITY};
  for (unsigned long request : requests)
    EXPECT_EQ(xioctl(fd, request, nullptr), EFAULT) << std::hex << request;
  std::vector<std::string> lines = lines_of(readFile(trace));
  ASSERT_EQ(lines.size(), 1 + std::size(requests));
  EXPECT_EQ(lines[2], "VIDIOC_CROPCAP -> EFAULT");
  EXPECT_EQ(lines[7], "VIDIOC_S_SELECTION -> EFAULT");
}

TEST_F(Vcam, TraceOfReads) {
  std::string trace = dir + "/trace.log";
  set({{"VCAM_FPS", "1"}, {"VCAM_TRACE", trace}, {"VCAM_FAIL", "read:EIO@2"}});
  int fd = open_device(O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> frame(1000);
  // Starts the stream at one frame per second, and counts as read #1 although it fails, so the
  // injected error hits the next read.
  EXPECT_EQ(read(fd, frame.data(), 1000), -1);  // not due yet
  EXPECT_EQ(read(fd, frame.data(), 1000), -1);  // injected
  ASSERT_EQ(wait_readable(fd, 5000), 1);
  // A buffer smaller than the frame gets as many bytes as it holds, and the trace shows that count
  // as the result.
  EXPECT_EQ(read(fd, frame.data(), 1000), 1000);
  std::vector<std::string> want = {
      "open flags=O_RDONLY|O_NONBLOCK|O_CLOEXEC -> 0",
      "read count=1000 -> EAGAIN",
      "read count=1000 -> EIO",
      "select timeout_ms=5000 -> 1",
      "read count=1000 -> 1000",
  };
  EXPECT_EQ(lines_of(readFile(trace)), want);
}

// The kernel's own checker of V4L2 drivers, with streaming: vcam passes all
// but at most one of its tests (Linux's vivid misses one of them too).
TEST_F(Vcam, V4l2ComplianceFindsAtMostOneFailure) {
  SKIP_FOR_HOST_TOOLS();
  if (support::findOnPath("v4l2-compliance").empty())
    GTEST_SKIP() << "v4l2-compliance (v4l-utils) is not installed";
  const run_result r = runProgram({"v4l2-compliance", "-d", path, "-s", "5"});
  // Asks only that the program ran to its end. Its exit status is not checked, as one failed test
  // is allowed; the totals decide.
  ASSERT_TRUE(r.error.empty() && !r.timed_out) << r.error << r.out << r.err;
  const vcam_tests::compliance_totals t = vcam_tests::read_compliance(r.out);
  // Without a totals line in the output, the counts below would say nothing.
  ASSERT_TRUE(t.found) << r.out << r.err;
  EXPECT_GT(t.total, 0u);
  EXPECT_LE(t.failed, 1u) << t.failures;
  // The counts must add up, which shows that the totals were read correctly.
  EXPECT_EQ(t.succeeded + t.failed, t.total);
}

// --- v4l2-ctl and dd
// ------------------------------------------------------------------------------

TEST_F(Vcam, V4l2CtlListsTheOfferedFormats) {
  SKIP_FOR_HOST_TOOLS();
  struct {
    const char* formats;
    std::vector<std::string> want;
  } cases[] = {{nullptr, {"'RGBP'", "'YUYV'", "'GREY'"}}, {"GREY,YUYV", {"'GREY'", "'YUYV'"}}};
  for (const auto& c : cases) {
    // These settings go to the child alone, so nothing has to be unset between the cases.
    support::env_list env;
    if (c.formats) env.emplace_back("VCAM_FORMATS", c.formats);
    const run_result r = runProgram({"v4l2-ctl", "-d", path, "--list-formats"}, env);
    ASSERT_EQ(r.status(), 0) << r.error << r.out << r.err;
    std::vector<std::string> found;
    for (const std::string& line : lines_of(r.out)) {
      // A format line looks like "[0]: 'RGBP' (...)". The test for "]: " passes over other lines
      // that contain a quote, and six characters from the first quote are the four letters with
      // both quotes.
      size_t q = line.find('\'');
      if (line.find("]: ") != std::string::npos && q != std::string::npos)
        found.push_back(line.substr(q, 6));
    }
    // The order counts too: formats are listed as VCAM_FORMATS gives them, so GREY comes before
    // YUYV in the second case.
    EXPECT_EQ(found, c.want);
  }
}

struct capture_case {
  const char* method;  // v4l2-ctl option, or "read" for dd
  const char* format;
};

// GoogleTest finds this function through the parameter's namespace and uses it to name the case in
// messages, in place of a dump of its bytes.
void PrintTo(const capture_case& c, std::ostream* os) { *os << c.method << " " << c.format; }

// Adds the parameter to the fixture, so that the TEST_P below has both GetParam and the fresh
// `path` and `dir`.
class VcamCapture : public Vcam, public ::testing::WithParamInterface<capture_case> {};

TEST_P(VcamCapture, ThreeFramesOfThePattern) {
  SKIP_FOR_HOST_TOOLS();
  const capture_case& c = GetParam();
  const uint32_t bpp = strcmp(c.format, "GREY") == 0 ? 1 : 2;
  const size_t frame_size = 640 * 480 * bpp;
  std::string raw = dir + "/frames.raw";
  support::env_list env = {{"VCAM_FPS", "max"}};
  run_result r;
  if (strcmp(c.method, "read") == 0) {
    // dd cannot negotiate a format, so it reads in the device's default, which is the first one
    // offered. Offering a single format makes that the one under test.
    env.emplace_back("VCAM_FORMATS", c.format);
    // The block size is exactly one frame: one read delivers one frame at most, so three blocks
    // are three frames.
    r = runProgram({"dd", "if=" + path, "of=" + raw, "bs=" + std::to_string(frame_size), "count=3"},
                   env);
  } else {
    r = runProgram({"v4l2-ctl", "-d", path,
                    std::string("--set-fmt-video=width=640,height=480,pixelformat=") + c.format,
                    c.method, "--stream-count=3", "--stream-to=" + raw},
                   env);
  }
  ASSERT_EQ(r.status(), 0) << r.error << r.out << r.err;
  std::string data = readFile(raw);
  // Checked before the loop, which reads three whole frames out of `data`.
  ASSERT_EQ(data.size(), 3 * frame_size);
  for (uint32_t n = 0; n < 3; ++n) {
    SCOPED_TRACE("frame " + std::to_string(n));
    // Frame n of the file must carry the number n in its marker, so a frame that was lost,
    // repeated or swapped fails here.
    EXPECT_EQ(pattern_mismatch(reinterpret_cast<const uint8_t*>(data.data()) + n * frame_size,
                               fourcc(c.format), 640, 480, 640 * bpp, n),
              "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllMethods, VcamCapture,
    ::testing::Values(capture_case{"--stream-mmap", "RGBP"}, capture_case{"--stream-mmap", "YUYV"},
                      capture_case{"--stream-mmap", "GREY"}, capture_case{"--stream-user", "RGBP"},
                      capture_case{"--stream-user", "YUYV"}, capture_case{"--stream-user", "GREY"},
                      capture_case{"read", "RGBP"}, capture_case{"read", "YUYV"},
                      capture_case{"read", "GREY"}),
    [](const ::testing::TestParamInfo<capture_case>& info) {
      // Test names may hold letters, digits and underscores, so the leading "--stream-", nine
      // characters, is cut off: "--stream-mmap" with RGBP becomes "mmap_RGBP".
      std::string m = info.param.method;
      return (m == "read" ? std::string("read") : m.substr(9)) + "_" + info.param.format;
    });

TEST_F(Vcam, WorksBehindThePreloadedSanitizerRuntime) {
  SKIP_FOR_HOST_TOOLS();
  std::string asan = ASAN_RUNTIME;
  // Skips unless the name is an absolute path to a readable file. The check for empty comes first
  // because the next one looks at the first character.
  if (asan.empty() || asan[0] != '/' || access(asan.c_str(), R_OK) != 0)
    GTEST_SKIP() << "no libasan.so: " << asan;
  std::string raw = dir + "/frames.raw";
  // The order is needed: the AddressSanitizer runtime stops a program in which it is not the first
  // library loaded.
  std::string preload = asan + ":" + VCAM_LIBRARY;
  // env(1) sets the preload for v4l2-ctl alone: the sanitizer runtime first, then vcam.
  const run_result r =
      runProgram({"env", "LD_PRELOAD=" + preload, "ASAN_OPTIONS=detect_leaks=0", "v4l2-ctl", "-d",
                  path, "--stream-mmap", "--stream-count=2", "--stream-to=" + raw},
                 {{"VCAM_FPS", "max"}});
  ASSERT_EQ(r.status(), 0) << r.error << r.out << r.err;
  // Two frames of the default 640x480 at two bytes per pixel, which shows that the device was
  // reached with both libraries loaded.
  EXPECT_EQ(readFile(raw).size(), 2u * 614400u);
}

}  // namespace
