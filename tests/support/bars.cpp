#include "support/bars.h"

#include <array>
#include <cstdio>

namespace support {

namespace {

// The pattern's bars as testing/vcam/README.md gives them, written out here
// rather than taken from vcam: they are what vcam's frames are checked against.
struct bar {
  const char* name;
  jpeg_probe_rgb colour;
  int grey;  // what a GREY camera gives for it
};

const bar kBars[8] = {
    {"white", {255, 255, 255}, 254}, {"yellow", {255, 255, 0}, 235}, {"cyan", {0, 255, 255}, 200},
    {"green", {0, 255, 0}, 181},     {"magenta", {255, 0, 255}, 72}, {"red", {255, 0, 0}, 54},
    {"blue", {0, 0, 255}, 18},       {"black", {0, 0, 0}, 0},
};

// JPEG, the 5/6-bit RGB565 channels and YUYV's limited range (16..235, taken
// as it is) leave the colours a little off.
constexpr int kColourTolerance = 28;
constexpr int kGreyTolerance = 4;

}  // namespace

std::string checkBars(const jpeg_probe_image& image, bool grey) {
  if (image.components != (grey ? 1 : 3))
    return "components " + std::to_string(image.components) + "; ";
  if (image.width < 64 || image.height < 16) return "image too small; ";
  const std::array<jpeg_probe_rgb, 8> got = jpegProbeBars(image);
  std::string problems;
  for (int i = 0; i < 8; ++i) {
    const bar& want = kBars[i];
    const jpeg_probe_rgb& c = got[static_cast<size_t>(i)];
    const jpeg_probe_rgb expected =
        grey ? jpeg_probe_rgb{static_cast<uint8_t>(want.grey), static_cast<uint8_t>(want.grey),
                              static_cast<uint8_t>(want.grey)}
             : want.colour;
    if (jpegProbeDistance(c, expected) > (grey ? kGreyTolerance : kColourTolerance)) {
      char line[160];
      std::snprintf(line, sizeof line, "%s bar is (%d,%d,%d), not (%d,%d,%d); ", want.name, c[0],
                    c[1], c[2], expected[0], expected[1], expected[2]);
      problems += line;
    }
  }
  return problems;
}

}  // namespace support
