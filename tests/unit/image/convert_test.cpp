#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/settings.h"
#include "image/convert.h"
#include "image/convert_kernels.h"

namespace {

using bytes = std::vector<uint8_t>;

// The straightforward per-pixel evaluation that defines the YUYV colours,
// written out here again rather than taken from src/image: the converters
// (and their vector kernels) are checked against it, so it must not share
// their code.
uint8_t referenceByte(double value) {
  if (value >= 255.0) return 255;
  if (value < 0) return 0;
  return static_cast<uint8_t>(value);
}

void referencePixel(uint8_t y, uint8_t u, uint8_t v, uint8_t* dst) {
  const double red = y + (v - 128) * 1.402;
  const double green = (y + (u - 128) * (-0.344)) + (v - 128) * (-0.714);
  const double blue = y + (u - 128) * 1.772;
  dst[0] = referenceByte(red);
  dst[1] = referenceByte(green);
  dst[2] = referenceByte(blue);
}

// The converter walked position by position. Packed frames: the luma moves
// on by 2 per pixel, U and V by 4 after every odd column, across row ends.
// Padded rows start afresh. A V past the end of the bytes (a lone pixel of an
// odd width) counts as 128.
bytes referenceYUYV(int32_t width, int32_t height, const bytes& src, uint32_t pitch) {
  bytes out;
  if (width <= 0 || height <= 0) return out;
  out.resize(3 * static_cast<size_t>(width) * height);
  uint8_t* d = out.data();
  const bool packed = pitch == 0 || pitch == 2u * width;
  size_t luma = 0, chroma = 1;
  for (int32_t row = 0; row < height; ++row) {
    size_t limit = src.size();
    if (!packed) {
      luma = row * static_cast<size_t>(pitch);
      chroma = luma + 1;
      limit = luma + 2 * width;
    }
    for (int32_t col = 0; col < width; ++col) {
      const uint8_t v = chroma + 2 < limit ? src[chroma + 2] : 128;
      referencePixel(src[luma], src[chroma], v, d);
      d += 3;
      luma += 2;
      if (col % 2 == 1) chroma += 4;
    }
  }
  return out;
}

bytes referenceRGB565(int32_t width, int32_t height, const bytes& src, uint32_t pitch) {
  bytes out;
  if (width <= 0 || height <= 0) return out;
  const size_t step = pitch ? pitch : 2 * static_cast<size_t>(width);
  for (int32_t row = 0; row < height; ++row) {
    for (int32_t col = 0; col < width; ++col) {
      const uint8_t* p = src.data() + row * step + 2 * col;
      const unsigned value = p[0] | (p[1] << 8);  // 'RGBP': low byte first
      out.push_back(static_cast<uint8_t>((value >> 11) << 3));
      out.push_back(static_cast<uint8_t>(((value >> 5) & 0x3F) << 2));
      out.push_back(static_cast<uint8_t>((value & 0x1F) << 3));
    }
  }
  return out;
}

using converter = void (*)(int32_t, int32_t, const uint8_t*, uint8_t*, uint32_t);

// Runs a converter into a buffer with guard bytes behind the expected output;
// returns the output and whether the guard survived.
constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 64;

bytes convertWithGuard(converter fn, int32_t width, int32_t height, const bytes& src,
                       uint32_t pitch, size_t expected_size, bool& guard_intact) {
  bytes dst(expected_size + kGuardBytes, kGuard);
  // A copy of exactly the source's size, so that a read past it is caught
  // under AddressSanitizer.
  const std::unique_ptr<uint8_t[]> exact(new uint8_t[src.size() ? src.size() : 1]);
  if (!src.empty()) std::memcpy(exact.get(), src.data(), src.size());
  fn(width, height, exact.get(), dst.data(), pitch);
  guard_intact = true;
  for (size_t i = expected_size; i < dst.size(); ++i) guard_intact &= dst[i] == kGuard;
  dst.resize(expected_size);
  return dst;
}

struct convert_case {
  const char* name;
  int32_t format;  // INPUT_RGB565 or INPUT_YUYV
  int32_t width, height;
  uint32_t pitch;
  bytes src;
  bytes expected;  // RGB888, nothing written beyond it
};

void PrintTo(const convert_case& c, std::ostream* os) { *os << c.name; }

class Convert : public ::testing::TestWithParam<convert_case> {};

TEST_P(Convert, GivesTheListedColours) {
  const convert_case& c = GetParam();
  const converter fn = c.format == INPUT_YUYV ? YUV422toRGB888 : RGB565toRGB888;
  bool guard_intact = false;
  const bytes out =
      convertWithGuard(fn, c.width, c.height, c.src, c.pitch, c.expected.size(), guard_intact);
  EXPECT_EQ(out, c.expected);
  EXPECT_TRUE(guard_intact) << "wrote past width*height*3 bytes";
}

const uint8_t kPad = 0x77;  // padding bytes; never part of a pixel

INSTANTIATE_TEST_SUITE_P(
    Table, Convert,
    ::testing::Values(
        // 'RGBP' is low byte first: 0xFF,0xFF / 0xF800 / 0x07E0 / 0x001F / 0x1234.
        convert_case{"rgb565_values",
                     INPUT_RGB565,
                     5,
                     1,
                     0,
                     {0xFF, 0xFF, 0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0x34, 0x12},
                     {248, 252, 248, 248, 0, 0, 0, 252, 0, 0, 0, 248, 16, 68, 160}},
        convert_case{"rgb565_odd_width_rows_continue",
                     INPUT_RGB565,
                     3,
                     2,
                     0,
                     {0xFF, 0xFF, 0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0x34, 0x12, 0x00, 0x00},
                     {248, 252, 248, 248, 0, 0, 0, 252, 0, 0, 0, 248, 16, 68, 160, 0, 0, 0}},
        convert_case{"rgb565_padded_pitch",
                     INPUT_RGB565,
                     2,
                     2,
                     6,
                     {0x00, 0xF8, 0xE0, 0x07, kPad, kPad, 0x1F, 0x00, 0x34, 0x12},
                     {248, 0, 0, 0, 252, 0, 0, 0, 248, 16, 68, 160}},
        convert_case{"rgb565_zero_width", INPUT_RGB565, 0, 4, 0, {1, 2}, {}},
        convert_case{"rgb565_zero_height", INPUT_RGB565, 4, 0, 0, {1, 2}, {}},
        convert_case{"rgb565_negative_width", INPUT_RGB565, -2, 3, 0, {1, 2}, {}},
        convert_case{"rgb565_negative_height", INPUT_RGB565, 3, -1, 0, {1, 2}, {}},
        // Pairs Y0 U Y1 V; each pair's two pixels share its U and V.
        convert_case{"yuyv_values",
                     INPUT_YUYV,
                     10,
                     1,
                     0,
                     {255, 128, 0,   128, 16,  128, 40,  128, 81,  90,
                      200, 240, 128, 128, 128, 255, 128, 0,   128, 128},
                     {255, 255, 255, 0,   0,  0,   16,  16, 16,  40,  40,  40, 238, 14,  13,
                      255, 133, 132, 255, 37, 128, 255, 37, 128, 128, 172, 0,  128, 172, 0}},
        convert_case{"yuyv_even_width_rows_continue",
                     INPUT_YUYV,
                     2,
                     2,
                     0,
                     {255, 128, 0, 128, 81, 90, 200, 240},
                     {255, 255, 255, 0, 0, 0, 238, 14, 13, 255, 133, 132}},
        // Odd width: U and V move on after odd columns only, so the second row's
        // second pixel (Y 60) still takes the U 90, V 240 of the pair before.
        convert_case{"yuyv_odd_width_rows_continue",
                     INPUT_YUYV,
                     3,
                     2,
                     0,
                     {255, 128, 0, 128, 81, 90, 200, 240, 60, 200, 150, 40},
                     {255, 255, 255, 0, 0, 0, 238, 14, 13, 255, 133, 132, 217, 0, 0, 26, 188, 255}},
        // A one-row odd frame ends on Y, U: the last pixel has no V byte.
        convert_case{"yuyv_odd_width_one_row",
                     INPUT_YUYV,
                     3,
                     1,
                     0,
                     {255, 128, 0, 128, 60, 200},
                     {255, 255, 255, 0, 0, 0, 60, 35, 187}},
        convert_case{"yuyv_padded_pitch",
                     INPUT_YUYV,
                     2,
                     2,
                     7,
                     {81, 90, 200, 240, kPad, kPad, kPad, 60, 200, 150, 40},
                     {238, 14, 13, 255, 133, 132, 0, 98, 187, 26, 188, 255}},
        convert_case{"yuyv_padded_pitch_odd_width",
                     INPUT_YUYV,
                     3,
                     2,
                     8,
                     {255, 128, 0, 128, 81, 90, kPad, kPad, 220, 128, 120, 60, 40, 128},
                     {255, 255, 255, 0, 0, 0, 81, 94, 13, 124, 255, 220, 24, 168, 120, 40, 40, 40}},
        convert_case{"yuyv_zero_width", INPUT_YUYV, 0, 4, 0, {1, 2, 3, 4}, {}},
        convert_case{"yuyv_zero_height", INPUT_YUYV, 4, 0, 0, {1, 2, 3, 4}, {}},
        convert_case{"yuyv_negative_width", INPUT_YUYV, -2, 3, 0, {1, 2, 3, 4}, {}},
        convert_case{"yuyv_negative_height", INPUT_YUYV, 2, -3, 0, {1, 2, 3, 4}, {}}),
    [](const ::testing::TestParamInfo<convert_case>& info) {
      return std::string(info.param.name);
    });

// The row kernels this build carries and this CPU runs, and the public
// converters, which pick among them.
using yuyv_kernel = void (*)(const uint8_t*, uint8_t*, size_t);

struct kernel_case {
  const char* name;
  yuyv_kernel yuyv;
  yuyv_kernel rgb565;
};

std::vector<kernel_case> kernelCases() {
  std::vector<kernel_case> cases{{"portable", yuyvPairsPortable, rgb565PixelsPortable},
                                 {"public",
                                  [](const uint8_t* s, uint8_t* d, size_t pairs) {
                                    YUV422toRGB888(static_cast<int32_t>(2 * pairs), 1, s, d);
                                  },
                                  [](const uint8_t* s, uint8_t* d, size_t pixels) {
                                    RGB565toRGB888(static_cast<int32_t>(pixels), 1, s, d);
                                  }}};
#if CAMCAST_CONVERT_AVX2
  if (convertCpuHasAVX2()) cases.push_back({"avx2", yuyvPairsAVX2, rgb565PixelsAVX2});
#endif
  return cases;
}

void PrintTo(const kernel_case& c, std::ostream* os) { *os << c.name; }

class Kernel : public ::testing::TestWithParam<kernel_case> {};

// Every (Y, U, V) combination, 2^24 pixels: one frame of 256 x 256 pixels per
// U, a row per V and a column per Y. The luma is rotated by U so that each Y
// visits every position within the vector blocks.
TEST_P(Kernel, YuyvEqualsTheDoubleEvaluationForEveryInput) {
  const yuyv_kernel kernel = GetParam().yuyv;
  constexpr size_t kPixels = 256 * 256;
  bytes src(2 * kPixels), got(3 * kPixels), want(3 * kPixels);
  size_t mismatches = 0;
  for (int u = 0; u < 256; ++u) {
    for (int v = 0; v < 256; ++v) {
      for (int x = 0; x < 256; ++x) {
        uint8_t* p = &src[2 * (256 * v + x)];
        p[0] = static_cast<uint8_t>(x + u);
        p[1] = static_cast<uint8_t>(x % 2 ? v : u);
        referencePixel(p[0], static_cast<uint8_t>(u), static_cast<uint8_t>(v),
                       &want[3 * (256 * v + x)]);
      }
    }
    kernel(src.data(), got.data(), kPixels / 2);
    if (got != want) {
      for (size_t i = 0; i < got.size() && mismatches < 5; ++i) {
        if (got[i] != want[i]) {
          ADD_FAILURE() << "U " << u << " pixel " << i / 3 << " channel " << i % 3 << ": "
                        << int{got[i]} << " != " << int{want[i]};
          ++mismatches;
        }
      }
      ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Every 16-bit value, at every position within the vector blocks.
TEST_P(Kernel, Rgb565DecodesEveryValue) {
  const yuyv_kernel kernel = GetParam().rgb565;
  for (int shift = 0; shift < 16; shift += 5) {
    constexpr size_t kPixels = 65536 + 19;  // a tail after the last full block
    bytes src(2 * kPixels), got(3 * kPixels);
    for (size_t i = 0; i < kPixels; ++i) {
      const unsigned value = static_cast<unsigned>(i + shift) & 0xFFFF;
      src[2 * i] = static_cast<uint8_t>(value);
      src[2 * i + 1] = static_cast<uint8_t>(value >> 8);
    }
    kernel(src.data(), got.data(), kPixels);
    EXPECT_EQ(got, referenceRGB565(static_cast<int32_t>(kPixels), 1, src, 0)) << "shift " << shift;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Kernel, ::testing::ValuesIn(kernelCases()),
                         [](const ::testing::TestParamInfo<kernel_case>& info) {
                           return std::string(info.param.name);
                         });

// Random frames of many shapes through the public converters: sizes around
// the vector block widths, odd widths, packed and padded rows.
TEST(ConvertFrames, RandomFramesEqualTheReferenceWalk) {
  std::mt19937 rng(12345);
  const int32_t widths[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 161, 640};
  const int32_t heights[] = {1, 2, 3, 5};
  for (const int32_t w : widths) {
    for (const int32_t h : heights) {
      for (const uint32_t extra : {0u, 2u, 5u, 64u}) {
        // 0 and exactly 2*width are both packed.
        for (const bool zero_pitch : {true, false}) {
          if (zero_pitch && extra != 0) continue;
          const uint32_t pitch = zero_pitch ? 0 : 2 * static_cast<uint32_t>(w) + extra;
          const size_t rows_apart = pitch ? pitch : 2 * static_cast<size_t>(w);
          bytes src((h - 1) * rows_apart + 2 * w);
          for (auto& b : src) b = static_cast<uint8_t>(rng());
          const size_t size = 3 * static_cast<size_t>(w) * h;
          bool guard = false;
          EXPECT_EQ(convertWithGuard(YUV422toRGB888, w, h, src, pitch, size, guard),
                    referenceYUYV(w, h, src, pitch))
              << "YUYV " << w << "x" << h << " pitch " << pitch;
          EXPECT_TRUE(guard);
          EXPECT_EQ(convertWithGuard(RGB565toRGB888, w, h, src, pitch, size, guard),
                    referenceRGB565(w, h, src, pitch))
              << "RGB565 " << w << "x" << h << " pitch " << pitch;
          EXPECT_TRUE(guard);
        }
      }
    }
  }
}

}  // namespace
