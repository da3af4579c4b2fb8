#pragma once

// Test helper: decodes a JPEG file or buffer with libjpeg and samples the
// eight vertical colour bars of the test pattern.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct jpeg_probe_image {
  int width = 0;
  int height = 0;
  int components = 0;           // as stored in the file: 3 colour, 1 grey
  std::vector<uint8_t> pixels;  // width*height*components, rows packed
};

using jpeg_probe_rgb = std::array<uint8_t, 3>;

// Both return false and set *error (if given) on anything libjpeg rejects or
// warns about (corrupt or truncated data); they never end the process.
bool jpegProbeDecode(const uint8_t* data, size_t size, jpeg_probe_image& image,
                     std::string* error = nullptr);
bool jpegProbeDecodeFile(const std::string& path, jpeg_probe_image& image,
                         std::string* error = nullptr);

// Colour of the pixel at (x, y), averaged over a small square around it that
// stays inside the image; grey images give R = G = B.
jpeg_probe_rgb jpegProbeSample(const jpeg_probe_image& image, int x, int y, int radius = 2);

// The eight bars, left to right, each sampled at mid-bar and mid-height.
std::array<jpeg_probe_rgb, 8> jpegProbeBars(const jpeg_probe_image& image);

// Largest per-channel difference between two colours.
int jpegProbeDistance(const jpeg_probe_rgb& a, const jpeg_probe_rgb& b);

// Encodes packed rows (components 3: RGB, 1: grey) into memory with libjpeg's
// defaults at the given quality, as the file writer drives the library but
// without the file. Returns the encoded size; the bytes go to *out when given.
size_t jpegProbeEncode(const uint8_t* pixels, int width, int height, int components, int quality,
                       std::vector<uint8_t>* out = nullptr);
