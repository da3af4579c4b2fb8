// UYVY, NV12, YU12, RGB24 and BGR24 to RGB888, bit for bit against a naive
// walk written here from the V4L2 layouts, apart from src/image: every pixel's
// Y, U and V picked out one by one and put through the double evaluation.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "image/convert.h"

namespace {

using bytes = std::vector<uint8_t>;

uint8_t naiveByte(double value) {
  if (value >= 255.0) return 255;
  if (value < 0) return 0;
  return static_cast<uint8_t>(value);
}

void naivePixel(int y, int u, int v, uint8_t* dst) {
  const double red = y + (v - 128) * 1.402;
  const double green = (y + (u - 128) * (-0.344)) + (v - 128) * (-0.714);
  const double blue = y + (u - 128) * 1.772;
  dst[0] = naiveByte(red);
  dst[1] = naiveByte(green);
  dst[2] = naiveByte(blue);
}

enum class fmt { uyvy, nv12, yu12, rgb24, bgr24 };

const char* fmtName(fmt f) {
  switch (f) {
    case fmt::uyvy: return "UYVY";
    case fmt::nv12: return "NV12";
    case fmt::yu12: return "YU12";
    case fmt::rgb24: return "RGB24";
    case fmt::bgr24: return "BGR24";
  }
  return "?";
}

using converter = void (*)(int32_t, int32_t, const uint8_t*, uint8_t*, uint32_t);

converter converterOf(fmt f) {
  switch (f) {
    case fmt::uyvy: return UYVYtoRGB888;
    case fmt::nv12: return NV12toRGB888;
    case fmt::yu12: return YU12toRGB888;
    case fmt::rgb24: return RGB24toRGB888;
    case fmt::bgr24: return BGR24toRGB888;
  }
  return nullptr;
}

// Where pixel (x, y) finds its samples. The first plane's rows are pitch
// bytes apart (packed: 2, 1 or 3 bytes a pixel). NV12: Y plane, then one
// row of Cb Cr pairs per two luma rows, pitch bytes apart. YU12: Y plane,
// then the Cb plane, then the Cr plane, each with one row per two luma rows,
// half the pitch (rounded up) apart. UYVY: U Y0 V Y1 per pair of pixels; the
// lone last pixel of an odd width has no V, which counts as 128.
struct sample_at {
  size_t y, u, v;  // offsets; v == SIZE_MAX: the neutral 128
};

struct naive_layout {
  size_t pitch;
  size_t width, height;
  fmt format;

  size_t row() const {
    switch (format) {
      case fmt::uyvy: return 2 * width;
      case fmt::nv12:
      case fmt::yu12: return width;
      default: return 3 * width;
    }
  }
  size_t chromaRows() const { return (height + 1) / 2; }
  size_t yu12Pitch() const { return (pitch + 1) / 2; }

  sample_at at(size_t x, size_t y) const {
    switch (format) {
      case fmt::uyvy: {
        const size_t group = y * pitch + 4 * (x / 2);
        const size_t v = x % 2 == 0 && x + 1 == width ? SIZE_MAX : group + 2;
        return {group + 1 + 2 * (x % 2), group, v};
      }
      case fmt::nv12: {
        const size_t c = pitch * height + (y / 2) * pitch + 2 * (x / 2);
        return {y * pitch + x, c, c + 1};
      }
      case fmt::yu12: {
        const size_t cb = pitch * height + (y / 2) * yu12Pitch() + x / 2;
        return {y * pitch + x, cb, cb + yu12Pitch() * chromaRows()};
      }
      default: return {y * pitch + 3 * x, 0, 0};
    }
  }

  // One past the last byte any pixel reads, and at least whole rows.
  size_t bytes() const {
    size_t end = pitch * height;
    for (size_t y = 0; y < height; ++y) {
      for (size_t x = 0; x < width; ++x) {
        const sample_at s = at(x, y);
        end = std::max(end, s.y + (format == fmt::rgb24 || format == fmt::bgr24 ? 3 : 1));
        if (format != fmt::rgb24 && format != fmt::bgr24) {
          end = std::max(end, s.u + 1);
          if (s.v != SIZE_MAX) end = std::max(end, s.v + 1);
        }
      }
    }
    return end;
  }
};

bytes naiveConvert(const naive_layout& l, const bytes& src) {
  bytes out(3 * l.width * l.height);
  uint8_t* d = out.data();
  for (size_t y = 0; y < l.height; ++y) {
    for (size_t x = 0; x < l.width; ++x, d += 3) {
      const sample_at s = l.at(x, y);
      if (l.format == fmt::rgb24) {
        d[0] = src[s.y];
        d[1] = src[s.y + 1];
        d[2] = src[s.y + 2];
      } else if (l.format == fmt::bgr24) {
        d[0] = src[s.y + 2];
        d[1] = src[s.y + 1];
        d[2] = src[s.y];
      } else {
        naivePixel(src[s.y], src[s.u], s.v == SIZE_MAX ? 128 : src[s.v], d);
      }
    }
  }
  return out;
}

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 64;

// The converter from a copy of exactly the source's size (a read past it is
// caught under AddressSanitizer) into a buffer with guard bytes behind the
// output.
bytes convert(fmt f, int32_t width, int32_t height, const bytes& src, uint32_t bytesperline,
              bool& guard_intact) {
  const size_t size = 3 * static_cast<size_t>(std::max(width, 0)) * std::max(height, 0);
  bytes dst(size + kGuardBytes, kGuard);
  const std::unique_ptr<uint8_t[]> exact(new uint8_t[src.empty() ? 1 : src.size()]);
  if (!src.empty()) std::memcpy(exact.get(), src.data(), src.size());
  converterOf(f)(width, height, exact.get(), dst.data(), bytesperline);
  guard_intact = true;
  for (size_t i = size; i < dst.size(); ++i) guard_intact &= dst[i] == kGuard;
  dst.resize(size);
  return dst;
}

const fmt kAll[] = {fmt::uyvy, fmt::nv12, fmt::yu12, fmt::rgb24, fmt::bgr24};

// Shapes around the YUYV kernel's vector steps and the converters' chunks of
// pairs, odd widths and heights, packed rows (bytesperline 0 or exactly the
// row) and padded ones.
TEST(ConvertFormats, RandomFramesOfEveryShapeEqualTheNaiveWalk) {
  std::mt19937 rng(2027);
  const int32_t widths[] = {1, 2, 3, 7, 8, 9, 16, 17, 33, 161, 511, 512, 513, 1030};
  const int32_t heights[] = {1, 2, 3, 4, 5};
  for (const fmt f : kAll) {
    for (const int32_t w : widths) {
      for (const int32_t h : heights) {
        for (const uint32_t extra : {0u, 1u, 2u, 64u}) {
          for (const bool zero : {true, false}) {
            if (zero && extra != 0) continue;
            naive_layout l{0, static_cast<size_t>(w), static_cast<size_t>(h), f};
            l.pitch = l.row() + extra;
            const uint32_t bytesperline = zero ? 0 : static_cast<uint32_t>(l.pitch);
            bytes src(l.bytes());
            for (auto& b : src) b = static_cast<uint8_t>(rng());
            bool guard = false;
            EXPECT_EQ(convert(f, w, h, src, bytesperline, guard), naiveConvert(l, src))
                << fmtName(f) << " " << w << "x" << h << " bytesperline " << bytesperline;
            EXPECT_TRUE(guard) << fmtName(f) << " " << w << "x" << h;
          }
        }
      }
    }
  }
}

TEST(ConvertFormats, NothingForAnEmptyOrNegativeSize) {
  const bytes src(64, 7);
  for (const fmt f : kAll) {
    for (const auto& [w, h] : {std::pair{0, 4}, {4, 0}, {-2, 3}, {3, -1}}) {
      bool guard = false;
      EXPECT_EQ(convert(f, w, h, src, 0, guard), bytes{}) << fmtName(f) << " " << w << "x" << h;
      EXPECT_TRUE(guard) << fmtName(f);
    }
  }
}

// Every (Y, U, V) combination through each YUV layout: one frame per U, in
// which V runs along the chroma columns and Y through all 256 values within
// each column of blocks, so every triple occurs.
TEST(ConvertFormats, EveryYuvTripleEqualsTheDoubleEvaluation) {
  for (const fmt f : {fmt::uyvy, fmt::nv12, fmt::yu12}) {
    // 512 x 128: 256 chroma columns, one V each. UYVY: 2 pixels a row in
    // each, 256 over the rows; 4:2:0: 4 pixels a block, 256 over 64 blocks.
    const size_t w = 512;
    const size_t h = 128;
    naive_layout l{0, w, h, f};
    l.pitch = l.row();
    bytes src(l.bytes());
    size_t mismatched_frames = 0;
    for (int u = 0; u < 256; ++u) {
      for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w; ++x) {
          const sample_at s = l.at(x, y);
          // The pixel's rank within its chroma column, 0 to 255, shifted by U
          // so that each Y also meets every position in the vector steps.
          const size_t k = f == fmt::uyvy ? 2 * y + x % 2 : 4 * (y / 2) + 2 * (y % 2) + x % 2;
          src[s.y] = static_cast<uint8_t>(k + u);
          src[s.u] = static_cast<uint8_t>(u);
          if (s.v != SIZE_MAX) src[s.v] = static_cast<uint8_t>(x / 2 % 256);
        }
      }
      bool guard = false;
      if (convert(f, static_cast<int32_t>(w), static_cast<int32_t>(h), src, 0, guard) !=
          naiveConvert(l, src))
        ++mismatched_frames;
    }
    EXPECT_EQ(mismatched_frames, 0u) << fmtName(f);
  }
}

// Known colours, the same as the YUYV ones, from each layout.
TEST(ConvertFormats, KnownColours) {
  // Y 81, U 90, V 240 gives 238, 14, 13; Y 255 with neutral chroma is white.
  const bytes uyvy = {90, 81, 240, 81, 128, 255, 128, 16};
  bool guard = false;
  EXPECT_EQ(convert(fmt::uyvy, 4, 1, uyvy, 0, guard),
            (bytes{238, 14, 13, 238, 14, 13, 255, 255, 255, 16, 16, 16}));
  // NV12 2x2: Y 81 81 / 81 81, then Cb Cr 90 240.
  const bytes nv12 = {81, 81, 81, 81, 90, 240};
  EXPECT_EQ(convert(fmt::nv12, 2, 2, nv12, 0, guard),
            (bytes{238, 14, 13, 238, 14, 13, 238, 14, 13, 238, 14, 13}));
  // YU12 2x2: Y plane, then Cb 90, then Cr 240.
  const bytes yu12 = {81, 81, 81, 81, 90, 240};
  EXPECT_EQ(convert(fmt::yu12, 2, 2, yu12, 0, guard),
            (bytes{238, 14, 13, 238, 14, 13, 238, 14, 13, 238, 14, 13}));
  EXPECT_EQ(convert(fmt::rgb24, 2, 1, {1, 2, 3, 4, 5, 6}, 0, guard), (bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(convert(fmt::bgr24, 2, 1, {1, 2, 3, 4, 5, 6}, 0, guard), (bytes{3, 2, 1, 6, 5, 4}));
  // Padding between rows is never a pixel.
  EXPECT_EQ(convert(fmt::bgr24, 1, 2, {1, 2, 3, 0x77, 4, 5, 6}, 4, guard),
            (bytes{3, 2, 1, 6, 5, 4}));
}

}  // namespace
