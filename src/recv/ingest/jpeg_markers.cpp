/*
 * Tests a JPEG's first and last two bytes for completeness, and walks its marker segments to find
 * the frame header's size.
 */
#include "recv/ingest/jpeg_markers.h"

namespace camcast::recv {

bool jpegComplete(const uint8_t* data, size_t size) {
  return size >= 4 && data[0] == 0xFF && data[1] == 0xD8 && data[size - 2] == 0xFF &&
         data[size - 1] == 0xD9;
}

bool jpegDimensions(const uint8_t* data, size_t size, int& width, int& height) {
  size_t pos = 2;  // after SOI
  while (pos + 4 <= size) {
    if (data[pos] != 0xFF) return false;
    const uint8_t marker = data[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;  // no length field
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return false;  // EOI or start of scan: no frame header
    const size_t length = static_cast<size_t>(data[pos + 2]) << 8 | data[pos + 3];
    if (length < 2) return false;
    // C4, C8 and CC lie in this range but start no frame.
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // The last byte read is at pos + 8, so nine must be there.
      if (length < 7 || pos + 2 + 7 > size) return false;
      height = data[pos + 5] << 8 | data[pos + 6];
      width = data[pos + 7] << 8 | data[pos + 8];
      return true;
    }
    // The length counts its own two bytes, not the marker's: from 2, length 16 leads to 20.
    pos += 2 + length;
  }
  return false;
}

}  // namespace camcast::recv
