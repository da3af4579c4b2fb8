/*
 * Checks the JPEG writer by giving it known pictures and reading back the file it leaves on disk.
 * The fixture points the global settings at a file in a temporary directory, a helper fills in
 * format and size just before the write, and the probe decodes the result for comparison with the
 * bars that were drawn. Size, file replacement and row padding are tested this way. Failures that
 * end the process run as death tests, in a child process, and the last tests cover the probe
 * itself, as a library and as a command.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/settings.h"
#include "image/jpeg_writer.h"
#include "jpeg_probe.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using bytes = std::vector<uint8_t>;

// The eight bars of the test pattern, left to right.
constexpr std::array<jpeg_probe_rgb, 8> kBars = {{{255, 255, 255},
                                                  {255, 255, 0},
                                                  {0, 255, 255},
                                                  {0, 255, 0},
                                                  {255, 0, 255},
                                                  {255, 0, 0},
                                                  {0, 0, 255},
                                                  {0, 0, 0}}};
// Even steps of 29 from 235 down to 32, so that neighbouring bars stay apart after lossy coding.
constexpr std::array<uint8_t, 8> kGreyBars = {235, 206, 177, 148, 119, 90, 61, 32};

// Bars of width/8 pixels. components 3: RGB888; 1: grey. pitch 0 = packed;
// padding bytes hold a value that would show as a stripe.
bytes barImage(int32_t width, int32_t height, int components, size_t pitch = 0) {
  const size_t row = static_cast<size_t>(width) * components;
  if (pitch == 0) pitch = row;
  bytes image(pitch * height, 0x5A);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      // Multiplying before dividing spreads the bars over widths that 8 does not divide, and x <
      // width keeps the index at 7 or below. At width 161, x = 20 gives 160 / 161 = 0, x = 21
      // gives 168 / 161 = 1, and the last column gives 1280 / 161 = 7.
      const size_t bar = static_cast<size_t>(x) * 8 / width;
      uint8_t* p = &image[y * pitch + static_cast<size_t>(x) * components];
      if (components == 1) {
        p[0] = kGreyBars[bar];
      } else {
        for (int c = 0; c < 3; ++c) p[c] = kBars[bar][c];
      }
    }
  }
  return image;
}

// A missing file gives -1, which is below any real size, so a check that the size is greater than
// 0 fails for it too.
off_t fileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class JpegWrite : public ::testing::Test {
 protected:
  // The settings are saved whole before anything changes them. They then hold a bare pointer into
  // path_, so path_ must not be reassigned during a test; TearDown puts the old settings back
  // before the string is destroyed.
  void SetUp() override {
    saved_ = settings;
    path_ = dir_.file("frame.jpg");
    settings.jpegFilename = path_.c_str();
    settings.jpegQuality = 70;
  }
  void TearDown() override { settings = saved_; }
  // jpegWrite takes just the pixels and the pitch, so format and size must be in the global
  // settings before the call.
  void write(int32_t format, int32_t width, int32_t height, const bytes& image,
             uint32_t pitch = 0) {
    settings.input_format = format;
    settings.width = width;
    settings.height = height;
    jpegWrite(image.data(), pitch);
  }
  // EXPECT, not ASSERT, because ASSERT needs a function returning void. After a failed decode the
  // test therefore goes on with whatever the probe left in the image.
  jpeg_probe_image decode() {
    jpeg_probe_image image;
    std::string error;
    EXPECT_TRUE(jpegProbeDecodeFile(path_, image, &error)) << error;
    return image;
  }

  run_settings saved_;
  support::temp_dir dir_{"camcast-jpeg"};
  std::string path_;
};

// One picture to write, and the number of components its JPEG must have.
struct format_case {
  const char* name;
  int32_t format;
  int32_t width, height;
  uint32_t extra_pitch;  // bytes of padding per row, 0 = packed
  int components;
};

// googletest finds this by argument lookup and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const format_case& c, std::ostream* os) { *os << c.name; }

class JpegWriteFormats : public JpegWrite, public ::testing::WithParamInterface<format_case> {};

TEST_P(JpegWriteFormats, DecodesBackToTheBars) {
  const format_case& c = GetParam();
  // The writer is handed RGB888 rows for RGB565 and YUYV too, so the format name does not give the
  // size of a pixel here; grey alone has one byte.
  const int in_components = c.format == INPUT_GREY ? 1 : 3;
  const size_t pitch =
      c.extra_pitch ? static_cast<size_t>(c.width) * in_components + c.extra_pitch : 0;
  write(c.format, c.width, c.height, barImage(c.width, c.height, in_components, pitch),
        static_cast<uint32_t>(pitch));
  const jpeg_probe_image image = decode();
  EXPECT_EQ(image.width, c.width);
  EXPECT_EQ(image.height, c.height);
  EXPECT_EQ(image.components, c.components);
  // JPEG is lossy, so colours are compared within a distance of 10 and not for equality.
  const auto bars = jpegProbeBars(image);
  for (size_t i = 0; i < bars.size(); ++i) {
    const jpeg_probe_rgb want = c.format == INPUT_GREY
                                    ? jpeg_probe_rgb{kGreyBars[i], kGreyBars[i], kGreyBars[i]}
                                    : kBars[i];
    EXPECT_LE(jpegProbeDistance(bars[i], want), 10) << "bar " << i << ": " << int{bars[i][0]} << ","
                                                    << int{bars[i][1]} << "," << int{bars[i][2]};
  }
  // A padded row taken as packed would shear the bars: the lowest row shows it.
  const jpeg_probe_rgb bottom = jpegProbeSample(image, c.width / 16, c.height - 3, 1);
  EXPECT_LE(jpegProbeDistance(bottom, c.format == INPUT_GREY
                                          ? jpeg_probe_rgb{kGreyBars[0], kGreyBars[0], kGreyBars[0]}
                                          : kBars[0]),
            10);
}

// The size 161 x 121 leaves incomplete blocks at the right and bottom edges. The names become part
// of the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, JpegWriteFormats,
    ::testing::Values(format_case{"rgb565", INPUT_RGB565, 640, 480, 0, 3},
                      format_case{"yuyv", INPUT_YUYV, 320, 240, 0, 3},
                      format_case{"grey", INPUT_GREY, 640, 480, 0, 1},
                      format_case{"odd_size", INPUT_YUYV, 161, 121, 0, 3},
                      format_case{"grey_padded_pitch", INPUT_GREY, 200, 64, 56, 1},
                      format_case{"rgb_padded_pitch", INPUT_RGB565, 200, 64, 9, 3}),
    [](const ::testing::TestParamInfo<format_case>& info) { return std::string(info.param.name); });

// Bars under a fine diagonal texture, so that quantisation has detail to drop.
bytes texturedImage(int32_t width, int32_t height) {
  bytes image = barImage(width, height, 3);
  for (size_t i = 0; i < image.size(); ++i) {
    const size_t pixel = i / 3;
    // Runs from -18 to 18 in steps of 6, the same for the three channels of a pixel. At width 320,
    // pixel 322 is column 2 of row 1: 3 % 7 * 6 - 18 = 0.
    const int wave = static_cast<int>((pixel % width + pixel / width) % 7) * 6 - 18;
    // The sum is an int and is clamped before the cast; otherwise black at 0 - 18 would wrap round
    // to 238.
    image[i] = static_cast<uint8_t>(std::clamp(image[i] + wave, 0, 255));
  }
  return image;
}

TEST_F(JpegWrite, HigherQualityGivesALargerFile) {
  const bytes image = texturedImage(320, 240);
  // Starting from 0 makes the first round require a file that is not empty.
  off_t previous = 0;
  for (const uint8_t quality : {10, 40, 70, 95}) {
    settings.jpegQuality = quality;
    write(INPUT_RGB565, 320, 240, image);
    const off_t size = fileSize(path_);
    EXPECT_GT(size, previous) << "quality " << int{quality};
    previous = size;
  }
}

TEST_F(JpegWrite, ReplacesTheFileOnEveryCall) {
  // Were the old content not cut off, the file would keep its 1 MiB and the size check below would
  // fail.
  ASSERT_TRUE(support::writeFile(path_, std::string(1 << 20, 'x')));  // longer than any image below
  write(INPUT_YUYV, 640, 480, texturedImage(640, 480));
  const off_t large = fileSize(path_);
  EXPECT_LT(large, 1 << 20);
  EXPECT_EQ(decode().width, 640);

  write(INPUT_GREY, 32, 16, barImage(32, 16, 1));
  const off_t small = fileSize(path_);
  EXPECT_LT(small, large);
  const jpeg_probe_image image = decode();
  EXPECT_EQ(image.width, 32);
  EXPECT_EQ(image.height, 16);
  EXPECT_EQ(image.components, 1);
}

TEST_F(JpegWrite, UnopenableFileEndsTheProcess) {
  const std::string missing = dir_.file("no-such-dir/frame.jpg");
  settings.jpegFilename = missing.c_str();
  const bytes image = barImage(16, 16, 3);
  // The child's exit status and stderr are what is tested. The anchors at both ends allow no other
  // output beside the one line.
  EXPECT_EXIT(write(INPUT_RGB565, 16, 16, image), ::testing::ExitedWithCode(1),
              "^jpeg error 2, No such file or directory\n$");
}

// Library errors go through libjpeg's standard error manager: its message,
// status 1. A device that is always full fails the writes.
TEST_F(JpegWrite, FailedWriteEndsTheProcessWithTheLibraryMessage) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  settings.jpegFilename = "/dev/full";
  const bytes image = texturedImage(320, 240);
  EXPECT_EXIT(write(INPUT_RGB565, 320, 240, image), ::testing::ExitedWithCode(1),
              "Output file write error");
}

TEST_F(JpegWrite, EmptyImageEndsTheProcessWithTheLibraryMessage) {
  // The buffer holds 16 bytes so that its pointer is valid, leaving the width of 0 as the thing
  // refused.
  const bytes image(16, 0);
  EXPECT_EXIT(write(INPUT_GREY, 0, 16, image), ::testing::ExitedWithCode(1), "Empty JPEG image");
}

// The probe that other test layers use on the files they receive.
TEST_F(JpegWrite, ProbeCommandPrintsSizeComponentsAndBars) {
  write(INPUT_RGB565, 640, 480, barImage(640, 480, 3));
  const support::run_result probe = support::runProgram({JPEGPROBE_PATH, path_});
  ASSERT_EQ(probe.error, "");
  const char* at = probe.out.c_str();
  int width = 0, height = 0, components = 0, taken = 0;
  // %n stores how many characters were read and is not counted in the result, hence 3. The next
  // scan starts that far on.
  EXPECT_EQ(std::sscanf(at, "%d %d %d\n%n", &width, &height, &components, &taken), 3);
  at += taken;
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 480);
  EXPECT_EQ(components, 3);
  for (size_t i = 0; i < kBars.size(); ++i) {
    int r = -1, g = -1, b = -1;
    // Reset for each bar, so that a scan stopping early cannot reuse the previous length.
    taken = 0;
    ASSERT_EQ(std::sscanf(at, " %d,%d,%d%n", &r, &g, &b, &taken), 3) << "bar " << i;
    at += taken;
    const jpeg_probe_rgb got{static_cast<uint8_t>(r), static_cast<uint8_t>(g),
                             static_cast<uint8_t>(b)};
    EXPECT_LE(jpegProbeDistance(got, kBars[i]), 10) << "bar " << i;
  }
  EXPECT_EQ(probe.status(), 0) << probe.err;
}

TEST_F(JpegWrite, ProbeRejectsTruncatedAndForeignFiles) {
  write(INPUT_YUYV, 320, 240, texturedImage(320, 240));
  const std::string data = support::readFile(path_);
  jpeg_probe_image image;
  // The whole file must decode first: it shows that the data is good and leaves a width in the
  // image, so the 0 expected after the failed decode below proves that the old result was cleared.
  ASSERT_TRUE(jpegProbeDecode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), image));
  std::string error;
  EXPECT_FALSE(jpegProbeDecode(reinterpret_cast<const uint8_t*>(data.data()), data.size() / 2,
                               image, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(image.width, 0);
  const std::string text = "not a jpeg";
  EXPECT_FALSE(jpegProbeDecode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), image));
  // The same cut goes to the command through the file, where the refusal must show as exit status
  // 1.
  ASSERT_TRUE(support::writeFile(path_, data.substr(0, data.size() / 2)));
  const support::run_result probe = support::runProgram({JPEGPROBE_PATH, path_});
  EXPECT_EQ(probe.status(), 1) << probe.error << probe.err;
}

}  // namespace
