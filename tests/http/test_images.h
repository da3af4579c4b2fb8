#pragma once

// Images for the HTTP tests: real JPEGs that change from one to the next, and
// large marked byte blocks for the flow-control tests.

#include <cstdint>
#include <string>
#include <vector>

// A baseline JPEG of width x height. Its top-left quarter is red, green or
// blue by n % 3; a dark bar moves across the rest with n.
std::vector<uint8_t> make_test_jpeg(int width, int height, unsigned n, int quality = 80);

// size bytes that start with the JPEG start-of-image marker and "img<n>",
// end with the end-of-image marker and hold only letters in between, so no
// multipart boundary can occur inside.
std::vector<uint8_t> make_marked_image(size_t size, unsigned n);

// The n of a make_marked_image block; -1 if it is none.
long marked_image_number(const std::string& bytes);
