#pragma once

// Images and byte blocks made up for tests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace support {

// size bytes shaped like a JPEG image: start-of-image, a frame header with
// the given size, filler that follows from seed, end-of-image. Not
// decodable, but marked like one (for the receiver's reassembly and files).
std::vector<uint8_t> makeImage(size_t size, uint32_t seed, int width = 640, int height = 480);

// A baseline JPEG of width x height that decodes. Its top-left quarter is
// red, green or blue by n % 3; a dark bar moves across the rest with n.
std::vector<uint8_t> makeTestJpeg(int width, int height, unsigned n, int quality = 80);

// size bytes (at least 32) that start with the start-of-image marker and
// "img<n>", end with the end-of-image marker and hold only letters in
// between, so that no multipart boundary can occur inside.
std::vector<uint8_t> makeMarkedImage(size_t size, unsigned n);
// The n of a makeMarkedImage block; -1 if it is none.
long markedImageNumber(const std::string& bytes);

// Bytes that differ from fragment to fragment, so that a misplaced or
// repeated payload shows.
std::vector<uint8_t> patternBytes(size_t n);

}  // namespace support
