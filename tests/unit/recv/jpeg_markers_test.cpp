// The JPEG marker reading: whole images and their frame size.

#include "recv/ingest/jpeg_markers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace camcast::recv;

namespace {

// Builds small JPEG headers from segments and checks that jpegDimensions finds the frame size and
// jpegComplete the start and end markers. No picture data is needed, since both look at markers
// only.
TEST(Jpeg, Dimensions) {
  const std::vector<uint8_t> app0 = {0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00};
  const std::vector<uint8_t> dht = {0xFF, 0xC4, 0x00, 0x03, 0x00};
  // Makes a frame header with one component. The length 0x0B counts its own two bytes and the nine
  // after them. Height comes before width, high byte first: 640 is 0x02, 0x80.
  auto sof = [](uint8_t marker, int w, int h) {
    return std::vector<uint8_t>{0xFF,
                                marker,
                                0x00,
                                0x0B,
                                0x08,
                                static_cast<uint8_t>(h >> 8),
                                static_cast<uint8_t>(h),
                                static_cast<uint8_t>(w >> 8),
                                static_cast<uint8_t>(w),
                                0x01,
                                0x01,
                                0x11,
                                0x00};
  };
  const std::vector<uint8_t> sos = {0xFF, 0xDA, 0x00, 0x02};
  // C4 lies among the frame header markers but is a Huffman table, so it must be skipped. Extra FF
  // bytes may stand before a marker, and the search ends at the scan, even if a frame header
  // follows.
  struct {
    const char* name;
    std::vector<std::vector<uint8_t>> parts;
    bool found;
    int width, height;
  } const cases[] = {
      {"baseline", {sof(0xC0, 640, 480)}, true, 640, 480},
      {"progressive after APP0", {app0, sof(0xC2, 1920, 1080)}, true, 1920, 1080},
      {"DHT is no frame header", {dht, sof(0xC1, 16, 8)}, true, 16, 8},
      {"fill bytes", {{0xFF, 0xFF}, sof(0xC0, 3, 2)}, true, 3, 2},
      {"scan before any frame", {sos, sof(0xC0, 3, 2)}, false, 0, 0},
      {"truncated frame header", {{0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x01}}, false, 0, 0},
      {"segment length past the end", {{0xFF, 0xE1, 0xFF, 0xFF}}, false, 0, 0},
      {"no marker", {{0x12, 0x34, 0x56, 0x78}}, false, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> v = {0xFF, 0xD8};
    for (const auto& p : c.parts) v.insert(v.end(), p.begin(), p.end());
    // Both start at 0 and must still be 0 when nothing is found.
    int w = 0, h = 0;
    EXPECT_EQ(jpegDimensions(v.data(), v.size(), w, h), c.found) << c.name;
    EXPECT_EQ(w, c.width) << c.name;
    EXPECT_EQ(h, c.height) << c.name;
  }
}

// The first two bytes must be FF D8 and the last two FF D9; what lies between is not judged. D8 D9
// at the end is not enough, and an empty vector, whose data() may be null, is simply not complete.
TEST(Jpeg, Complete) {
  struct {
    std::vector<uint8_t> bytes;
    bool complete;
  } const cases[] = {
      {{0xFF, 0xD8, 0xFF, 0xD9}, true},  {{0xFF, 0xD8, 0x00, 0xFF, 0xD9}, true},
      {{0xFF, 0xD8, 0xD9}, false},       {{0xFF, 0xD8, 0xFF, 0xD8}, false},
      {{0xD8, 0xFF, 0xFF, 0xD9}, false}, {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(jpegComplete(c.bytes.data(), c.bytes.size()), c.complete);
}

}  // namespace
