// Device set-up against the kernel's vivid driver: every pixel format with
// every i/o method. Runs inside the vivid VM (vivid_setup.sh boots it), where
// /dev/video0 is vivid's webcam input at its defaults.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "capture/device.h"
#include "common/settings.h"
#include "common/xioctl.h"
#include "setup_report.h"

namespace {

struct vivid_case {
  const char* name;
  io_method io;
  int32_t input_format;
  int32_t width, height;  // asked for
  const char* pixelformat;
  const char* report;  // setupReport() of the finished set-up
};

std::string fourcc(uint32_t code) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((code >> (8 * i)) & 0xff);
  return out;
}

// Sets up the device, then reports what the set-up left, the format the
// driver holds now and how CROPCAP fares on this input, and releases it all.
[[noreturn]] void setUpAndReport(const vivid_case& c) {
  settings.deviceName = "/dev/video0";
  settings.io = c.io;
  settings.input_format = c.input_format;
  settings.width = c.width;
  settings.height = c.height;
  deviceOpen();
  deviceInit();

  std::string out = setupReport();
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  out += xioctl(capture.fd, VIDIOC_G_FMT, &fmt) == 0 ? "format=" + fourcc(fmt.fmt.pix.pixelformat)
                                                     : "G_FMT failed";
  v4l2_cropcap cropcap{};
  cropcap.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  const int r = xioctl(capture.fd, VIDIOC_CROPCAP, &cropcap);
  out += r == -1 && errno == ENODATA ? " cropcap=ENODATA\n" : " cropcap=other\n";

  deviceUninit();
  deviceClose();
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
  _exit(0);
}

void PrintTo(const vivid_case& c, std::ostream* os) { *os << c.name; }

class VividSetup : public testing::TestWithParam<vivid_case> {
 protected:
  // /dev/video0 of any other machine may be a real camera, or nothing.
  void SetUp() override {
    if (std::getenv("VIVID_VM") == nullptr) GTEST_SKIP() << "runs inside the vivid VM only";
  }
};

// The whole stderr of the set-up must be the report: the webcam input has
// no cropping (CROPCAP gives ENODATA), and that must pass without a word.
TEST_P(VividSetup, GrantsFormatAndBuffers) {
  const vivid_case& c = GetParam();
  const std::string expected =
      std::string(c.report) + "format=" + c.pixelformat + " cropcap=ENODATA\n";
  EXPECT_EXIT(setUpAndReport(c), testing::ExitedWithCode(0), testing::StrEq(expected));
}

// vivid at 640x480: RGBP and YUYV rows of 1280 bytes and frames of 614400;
// GREY rows of 640 and frames of 307200, whose buffer sizing is raised to
// 2 bytes per pixel for read and user-pointer i/o. mmap gets the 2 buffers
// asked for, at the driver's own size; user pointers are 150 whole pages.
const vivid_case kCases[] = {
    {"RGBP_read", IO_READ, INPUT_RGB565, 640, 480, "RGBP",
     "width=640 height=480 bytesperline=1280 n_buffers=0 lengths=614400\n"},
    {"RGBP_mmap", IO_MMAP, INPUT_RGB565, 640, 480, "RGBP",
     "width=640 height=480 bytesperline=1280 n_buffers=2 lengths=614400,614400 aligned=1\n"},
    {"RGBP_userptr", IO_USERPTR, INPUT_RGB565, 640, 480, "RGBP",
     "width=640 height=480 bytesperline=1280 n_buffers=4 lengths=614400,614400,614400,614400 "
     "aligned=1\n"},
    {"YUYV_read", IO_READ, INPUT_YUYV, 640, 480, "YUYV",
     "width=640 height=480 bytesperline=1280 n_buffers=0 lengths=614400\n"},
    {"YUYV_mmap", IO_MMAP, INPUT_YUYV, 640, 480, "YUYV",
     "width=640 height=480 bytesperline=1280 n_buffers=2 lengths=614400,614400 aligned=1\n"},
    {"YUYV_userptr", IO_USERPTR, INPUT_YUYV, 640, 480, "YUYV",
     "width=640 height=480 bytesperline=1280 n_buffers=4 lengths=614400,614400,614400,614400 "
     "aligned=1\n"},
    {"GREY_read", IO_READ, INPUT_GREY, 640, 480, "GREY",
     "width=640 height=480 bytesperline=640 n_buffers=0 lengths=614400\n"},
    {"GREY_mmap", IO_MMAP, INPUT_GREY, 640, 480, "GREY",
     "width=640 height=480 bytesperline=640 n_buffers=2 lengths=307200,307200 aligned=1\n"},
    {"GREY_userptr", IO_USERPTR, INPUT_GREY, 640, 480, "GREY",
     "width=640 height=480 bytesperline=640 n_buffers=4 lengths=614400,614400,614400,614400 "
     "aligned=1\n"},
    // The webcam input has discrete sizes only: the nearest one is granted
    // and adopted.
    {"RGBP_mmap_320x240", IO_MMAP, INPUT_RGB565, 320, 240, "RGBP",
     "width=320 height=180 bytesperline=640 n_buffers=2 lengths=115200,115200 aligned=1\n"},
};

INSTANTIATE_TEST_SUITE_P(AllFormatsAndMethods, VividSetup, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<vivid_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
