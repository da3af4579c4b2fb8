#pragma once

// The little of JPEG's marker structure that the receiver reads: whether a
// reassembled image is whole, and its size from the frame header. The bytes
// come from the network, so every read is bounded by size.

#include <cstddef>
#include <cstdint>

namespace camcast::recv {

// SOI at the start and EOI at the end.
bool jpegComplete(const uint8_t* data, size_t size);

// Width and height from the first start-of-frame segment; false when there is
// none before the scan starts.
bool jpegDimensions(const uint8_t* data, size_t size, int& width, int& height);

}  // namespace camcast::recv
