#pragma once

// Decoding a received image and looking at its colour bars.

#include <cstdint>
#include <string>
#include <vector>

struct decoded_image {
  int width = 0;
  int height = 0;
  int components = 0;  // 1 grey, 3 RGB
  std::vector<uint8_t> pixels;
};

// Decodes with libjpeg; false (and the library's message in error) when the
// bytes are no complete JPEG image, warnings included.
bool decodeJpeg(const std::vector<uint8_t>& bytes, decoded_image& image, std::string& error);

// Checks the eight bars (white, yellow, cyan, green, magenta, red, blue,
// black), sampled in the middle of each bar, below the top rows. grey: the
// image came from a GREY camera. Returns an empty text when they match,
// otherwise what differs.
std::string checkBars(const decoded_image& image, bool grey);
