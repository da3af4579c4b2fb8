// The latency stamp is read back from the frame after the whole way a frame
// goes: the device's pixel format, camcast's conversion to RGB, JPEG at low
// quality, decoding.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image/convert.h"
#include "jpeg_probe.h"
#include "stamp.h"
#include "vcam.h"

namespace {

struct stamp_case {
  uint32_t fourcc;
  uint32_t width, height;
  int quality;
};

uint32_t bytes_per_pixel(uint32_t fourcc) { return fourcc == V4L2_PIX_FMT_GREY ? 1 : 2; }

std::string name_of(const stamp_case& c) {
  const char* format = c.fourcc == V4L2_PIX_FMT_YUYV   ? "YUYV"
                       : c.fourcc == V4L2_PIX_FMT_GREY ? "GREY"
                                                       : "RGBP";
  return std::string(format) + "_" + std::to_string(c.width) + "x" + std::to_string(c.height) +
         "_q" + std::to_string(c.quality);
}

void PrintTo(const stamp_case& c, std::ostream* os) { *os << name_of(c); }

class StampThroughJpeg : public testing::TestWithParam<stamp_case> {};

// The frame as vcam makes it, through RGB and JPEG, decoded again.
jpeg_probe_image through_jpeg(const stamp_case& c, uint32_t sequence) {
  const uint32_t bpp = bytes_per_pixel(c.fourcc);
  std::vector<uint8_t> frame(static_cast<size_t>(c.width) * c.height * bpp);
  vcam::render_frame(frame.data(), c.fourcc, c.width, c.height, c.width * bpp, sequence);
  vcam::stamp_draw(frame.data(), c.fourcc, c.width, c.height, c.width * bpp, sequence);
  std::vector<uint8_t> rgb(static_cast<size_t>(c.width) * c.height * 3);
  const int32_t w = static_cast<int32_t>(c.width), h = static_cast<int32_t>(c.height);
  std::vector<uint8_t> jpeg;
  if (c.fourcc == V4L2_PIX_FMT_GREY) {
    jpegProbeEncode(frame.data(), w, h, 1, c.quality, &jpeg);
  } else {
    if (c.fourcc == V4L2_PIX_FMT_YUYV) YUV422toRGB888(w, h, frame.data(), rgb.data());
    // vcam's RGBP is little endian; camcast reads it high byte first, which
    // swaps colours but keeps black black and white white.
    if (c.fourcc == V4L2_PIX_FMT_RGB565) RGB565toRGB888(w, h, frame.data(), rgb.data());
    jpegProbeEncode(rgb.data(), w, h, 3, c.quality, &jpeg);
  }
  jpeg_probe_image image;
  std::string error;
  EXPECT_TRUE(jpegProbeDecode(jpeg.data(), jpeg.size(), image, &error)) << error;
  return image;
}

TEST_P(StampThroughJpeg, SequenceReadBack) {
  const stamp_case& c = GetParam();
  for (uint32_t sequence : {0u, 1u, 2u, 0x5555u, 0xaaaau, 0xffffu, 12345u, 0x10001u}) {
    const jpeg_probe_image image = through_jpeg(c, sequence);
    const auto seen = vcam::stamp_read(image.pixels.data(), static_cast<uint32_t>(image.width),
                                       static_cast<uint32_t>(image.height),
                                       static_cast<uint32_t>(image.width * image.components),
                                       static_cast<uint32_t>(image.components));
    ASSERT_TRUE(seen.has_value()) << "sequence " << sequence;
    EXPECT_EQ(*seen, sequence & 0xffffu);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, StampThroughJpeg,
                         testing::Values(stamp_case{V4L2_PIX_FMT_YUYV, 640, 480, 30},
                                         stamp_case{V4L2_PIX_FMT_YUYV, 1280, 720, 30},
                                         stamp_case{V4L2_PIX_FMT_YUYV, 320, 240, 30},
                                         stamp_case{V4L2_PIX_FMT_YUYV, 640, 480, 95},
                                         stamp_case{V4L2_PIX_FMT_RGB565, 640, 480, 30},
                                         stamp_case{V4L2_PIX_FMT_GREY, 640, 480, 30}),
                         [](const auto& info) { return name_of(info.param); });

// Without a stamp, or with one block flipped, nothing is read: a reader never
// takes another frame's picture for a stamped one.
TEST(Stamp, UnstampedOrDamagedIsNotRead) {
  const uint32_t w = 640, h = 480;
  std::vector<uint8_t> grey(static_cast<size_t>(w) * h);
  vcam::render_frame(grey.data(), V4L2_PIX_FMT_GREY, w, h, w, 7);
  EXPECT_FALSE(vcam::stamp_read(grey.data(), w, h, w, 1).has_value());

  vcam::stamp_draw(grey.data(), V4L2_PIX_FMT_GREY, w, h, w, 7);
  ASSERT_EQ(vcam::stamp_read(grey.data(), w, h, w, 1), std::optional<uint32_t>(7));
  const uint32_t edge = vcam::stamp_block(w, h);
  for (uint32_t block : {0u, 1u, 5u, 18u, 19u}) {
    std::vector<uint8_t> damaged = grey;
    for (uint32_t y = 0; y < edge; ++y)
      for (uint32_t x = block * edge; x < (block + 1) * edge; ++x) damaged[y * w + x] ^= 0xff;
    EXPECT_FALSE(vcam::stamp_read(damaged.data(), w, h, w, 1).has_value()) << "block " << block;
  }
  // Too small for blocks of 16 pixels: nothing drawn, nothing read.
  EXPECT_EQ(vcam::stamp_block(160, 120), 0u);
}

}  // namespace
