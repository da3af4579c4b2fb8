// A fixed set of camera frames, converted and written as camcast does, gives
// the same JPEG file on every architecture: the hashes below were computed on
// x86-64 (AVX2 converters) and hold under aarch64 (portable converters) too.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/settings.h"
#include "image/convert.h"
#include "image/jpeg_writer.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using bytes = std::vector<uint8_t>;

struct frame_case {
  const char* name;
  int32_t format;
  int32_t width, height;
  uint32_t padding;  // bytes at the end of each source row
  uint8_t quality;
  uint64_t hash;  // FNV-1a of the JPEG file written on x86-64
};

void PrintTo(const frame_case& c, std::ostream* os) { *os << c.name; }

// A camera-like frame: gradients in both directions with noise from a fixed
// generator, so that every byte value and every converter branch shows up.
bytes sourceFrame(const frame_case& c) {
  const size_t bpp = c.format == INPUT_GREY ? 1 : 2;
  const size_t pitch = c.width * bpp + c.padding;
  bytes frame(pitch * c.height, 0);
  uint32_t noise = 12345;
  for (int32_t y = 0; y < c.height; ++y) {
    for (size_t i = 0; i < c.width * bpp; ++i) {
      noise = noise * 1664525u + 1013904223u;
      frame[y * pitch + i] =
          static_cast<uint8_t>(i * 255 / (c.width * bpp) + y * 128 / c.height + (noise >> 26));
    }
  }
  return frame;
}

uint64_t fnv1a(const std::string& data) {
  uint64_t h = 0xcbf29ce484222325u;
  for (unsigned char b : data) {
    h ^= b;
    h *= 0x100000001b3u;
  }
  return h;
}

class FixedFrames : public ::testing::TestWithParam<frame_case> {
 protected:
  void SetUp() override {
    saved_ = settings;
    path_ = dir_.file("frame.jpg");
  }
  void TearDown() override { settings = saved_; }
  run_settings saved_;
  support::temp_dir dir_{"camcast-frames"};
  std::string path_;
};

TEST_P(FixedFrames, GiveTheSameJpegBytesOnEveryArchitecture) {
  // The encoder's output is libjpeg-turbo's; the hashes are those of the
  // release that Debian 12 ships on every architecture.
  if (LIBJPEG_TURBO_VERSION_NUMBER != 2001005)
    GTEST_SKIP() << "the hashes are of libjpeg-turbo 2.1.5's files, this is "
                 << LIBJPEG_TURBO_VERSION_NUMBER;
  const frame_case& c = GetParam();
  const bytes frame = sourceFrame(c);
  const uint32_t pitch = c.padding != 0 ? static_cast<uint32_t>(frame.size() / c.height) : 0;
  bytes rgb(static_cast<size_t>(c.width) * c.height * 3);
  const uint8_t* image = rgb.data();
  if (c.format == INPUT_RGB565)
    RGB565toRGB888(c.width, c.height, frame.data(), rgb.data(), pitch);
  else if (c.format == INPUT_YUYV)
    YUV422toRGB888(c.width, c.height, frame.data(), rgb.data(), pitch);
  else
    image = frame.data();

  settings.jpegFilename = path_.c_str();
  settings.jpegQuality = c.quality;
  settings.input_format = c.format;
  settings.width = c.width;
  settings.height = c.height;
  jpegWrite(image, c.format == INPUT_GREY ? pitch : 0);

  const std::string file = support::readFile(path_);
  ASSERT_GT(file.size(), 1000u);
  EXPECT_EQ(fnv1a(file), c.hash) << "0x" << std::hex << fnv1a(file) << ", " << std::dec
                                 << file.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FixedFrames,
    ::testing::Values(
        frame_case{"rgb565_vga", INPUT_RGB565, 640, 480, 0, 70, 0x37c6cfda2e078291},
        frame_case{"yuyv_vga", INPUT_YUYV, 640, 480, 0, 70, 0x3d3ead630dd28b7b},
        frame_case{"grey_vga", INPUT_GREY, 640, 480, 0, 70, 0x3bb920e4c9d0a010},
        frame_case{"yuyv_padded_q95", INPUT_YUYV, 322, 242, 64, 95, 0x8f7fc5548672d9c3},
        frame_case{"rgb565_padded_q30", INPUT_RGB565, 170, 98, 12, 30, 0x8ab3f4ebef74f316},
        frame_case{"grey_padded_q100", INPUT_GREY, 161, 121, 7, 100, 0x36819ad0f00e619d}),
    [](const ::testing::TestParamInfo<frame_case>& info) { return std::string(info.param.name); });

}  // namespace
