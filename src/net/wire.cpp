/*
 * Packs 32-bit integers into four bytes, most significant first, and unpacks them again; last is
 * the index of the lowest-order byte, so it must be at least 3.
 */
#include "net/wire.h"

void encode_int(int32_t value, uint8_t* buffer, int last) {
  // Shifting an unsigned copy keeps negative values well defined: -2 becomes FF FF FF FE.
  const uint32_t bits = static_cast<uint32_t>(value);
  buffer[last] = static_cast<uint8_t>(bits);
  buffer[last - 1] = static_cast<uint8_t>(bits >> 8);
  buffer[last - 2] = static_cast<uint8_t>(bits >> 16);
  buffer[last - 3] = static_cast<uint8_t>(bits >> 24);
}

int32_t decode_int(const uint8_t* buffer, int last) {
  // Unsigned bytes and unsigned arithmetic: no sign extension, no overflow.
  const uint32_t bits =
      static_cast<uint32_t>(buffer[last]) | static_cast<uint32_t>(buffer[last - 1]) << 8 |
      static_cast<uint32_t>(buffer[last - 2]) << 16 | static_cast<uint32_t>(buffer[last - 3]) << 24;
  return static_cast<int32_t>(bits);
}
