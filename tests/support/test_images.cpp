/*
 * Builds images and byte blocks by arithmetic on the arguments, with no random source, so a test
 * can rebuild what it sent and compare. markedImageNumber relies on this: it reads the number out
 * of a block, makes that block again with makeMarkedImage and accepts only an exact match.
 */
#include "support/test_images.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "jpeg_probe.h"

namespace support {

std::vector<uint8_t> makeImage(size_t size, uint32_t seed, int width, int height) {
  std::vector<uint8_t> v(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after very few steps.
    b = static_cast<uint8_t>(x >> 24);
  }
  const uint8_t head[] = {0xFF,
                          0xD8,
                          0xFF,
                          0xC0,
                          0x00,
                          0x11,
                          0x08,
                          static_cast<uint8_t>(height >> 8),
                          static_cast<uint8_t>(height),
                          static_cast<uint8_t>(width >> 8),
                          static_cast<uint8_t>(width)};
  // A small size cuts the header short, and the end marker then overwrites the last two bytes:
  // size 4 gives FF D8 FF D9, size 2 just FF D9.
  for (size_t i = 0; i < sizeof head && i < size; ++i) v[i] = head[i];
  if (size >= 2) {
    v[size - 2] = 0xFF;
    v[size - 1] = 0xD9;
  }
  return v;
}

std::vector<uint8_t> makeTestJpeg(int width, int height, unsigned n, int quality) {
  std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
  // The bar moves 16 pixels per image and wraps: at width 640, n = 39 puts it at 624 and n = 40
  // back at 0. The width must not be zero.
  const int bar = int((n * 16u) % unsigned(width));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
      if (x < width / 4 && y < height / 4) {
        p[0] = n % 3 == 0 ? 255 : 0;
        p[1] = n % 3 == 1 ? 255 : 0;
        p[2] = n % 3 == 2 ? 255 : 0;
      } else if (x >= bar && x < bar + 12) {
        p[0] = p[1] = p[2] = 20;
      } else {
        p[0] = uint8_t(x * 255 / width);
        p[1] = uint8_t(y * 255 / height);
        p[2] = 160;
      }
    }
  }

  std::vector<uint8_t> jpeg;
  jpegProbeEncode(rgb.data(), width, height, 3, quality, &jpeg);
  return jpeg;
}

std::vector<uint8_t> makeMarkedImage(size_t size, unsigned n) {
  if (size < 32) throw std::invalid_argument("marked image too small");
  std::vector<uint8_t> b(size);
  // 7 and 26 share no factor, so 26 neighbouring bytes run through the whole alphabet. Blocks
  // whose n differs by 26 have the same filler and are told apart by the mark.
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t('a' + (i * 7 + n) % 26);
  b[0] = 0xff;
  b[1] = 0xd8;
  char mark[16];
  // Eight digits at a fixed place let markedImageNumber take them from offset 5.
  std::snprintf(mark, sizeof mark, "img%08u", n % 100000000u);
  for (int i = 0; i < 11; ++i) b[size_t(2 + i)] = uint8_t(mark[i]);
  b[size - 2] = 0xff;
  b[size - 1] = 0xd9;
  return b;
}

long markedImageNumber(const std::string& bytes) {
  if (bytes.size() < 32 || uint8_t(bytes[0]) != 0xff || uint8_t(bytes[1]) != 0xd8 ||
      bytes.compare(2, 3, "img") != 0)
    return -1;
  const long n = std::strtol(bytes.substr(5, 8).c_str(), nullptr, 10);
  // Comparing the whole block means that a cut, a changed byte or a damaged number gives -1.
  const auto expected = makeMarkedImage(bytes.size(), unsigned(n));
  if (std::string(expected.begin(), expected.end()) != bytes) return -1;
  return n;
}

std::vector<uint8_t> patternBytes(size_t n) {
  std::vector<uint8_t> b(n);
  // The start value must not be zero, since shifts and xors would then yield zeros forever.
  uint32_t x = 2463534242u;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

}  // namespace support
