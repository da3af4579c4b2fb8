#pragma once

#include <string>

#include "jpeg_probe.h"

namespace support {

// Checks the eight bars of vcam's test pattern of a decoded image (white, yellow, cyan, green,
// magenta, red, blue, black). grey: the image came from a GREY camera, so it
// must be a one-component image with the GREY values. Returns an empty text
// when they match, otherwise what differs.
std::string checkBars(const jpeg_probe_image& image, bool grey);

}  // namespace support
